// Analysis bookkeeping of function bodies: the valid-analysis mask.
//
// Interim: block indices, instruction indices, dominance and divergence only.
// The full protocol (common-ancestor table, live values, loop analysis)
// replaces this file when it lands.
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_divergence.h"

void pyr_metadata_require(pyr_function_impl *impl, uint32_t required, ...)
{
  if ((required & pyr_metadata_block_index) && !(impl->valid_metadata & pyr_metadata_block_index))
    pyr_index_blocks(impl);
  if ((required & pyr_metadata_instr_index) && !(impl->valid_metadata & pyr_metadata_instr_index))
    pyr_index_instrs(impl);
  if ((required & pyr_metadata_dominance) && !(impl->valid_metadata & pyr_metadata_dominance)) {
    if (!(impl->valid_metadata & pyr_metadata_block_index)) {
      pyr_index_blocks(impl);
      impl->valid_metadata |= pyr_metadata_block_index;
    }
    pyr_calc_dominance_impl(impl);
  }
  if ((required & pyr_metadata_divergence) && !(impl->valid_metadata & pyr_metadata_divergence)) {
    const pyr_compiler_options *options = pyr_impl_shader(impl)->options;
    pyr_divergence_analysis_impl(impl, options ? options->divergence_analysis_options : 0);
  }
  impl->valid_metadata |= required;
}

bool pyr_progress(bool progress, pyr_function_impl *impl, uint32_t preserved)
{
  if (progress)
    impl->valid_metadata &= preserved;
  else
    impl->valid_metadata &= ~uint32_t(pyr_metadata_not_properly_reset);
  return progress;
}

void pyr_shader_preserve_all_metadata(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader)
      impl->valid_metadata &= ~uint32_t(pyr_metadata_not_properly_reset);
}
