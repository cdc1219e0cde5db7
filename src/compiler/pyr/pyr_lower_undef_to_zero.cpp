// Undefined values into zero constants of their shape.
#include "compiler/pyr/pyr_alu_lowering.h"

bool pyr_lower_undef_to_zero(pyr_shader *shader, pyr_undef_filter_cb filter)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress = false;
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_undef)
          continue;
        pyr_undef_instr *undef = pyr_instr_as_undef(instr);
        if (filter && !filter(undef))
          continue;
        pyr_instr *prev = pyr_instr_prev(instr);
        b.cursor = prev ? pyr_after_instr(prev) : pyr_before_block(block);
        pyr_instr_remove_v(instr);
        pyr_load_const_instr *zero =
            pyr_load_const_instr_create(shader, undef->def.num_components, undef->def.bit_size);
        pyr_builder_instr_insert(&b, &zero->instr);
        pyr_def_rewrite_uses(&undef->def, &zero->def);
        impl_progress = true;
      }
    }
    progress |= pyr_progress(impl_progress, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  return progress;
}
