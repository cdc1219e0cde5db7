// Push constants copied into the constant file by the preamble (push-constant
// mode 3) instead of by the driver.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_pyr.h"
#include "zelphi/qsc/qsc_shader.h"

// Puts one copy instruction at the very start of the preamble, which moves the variant's
// push-constant range into its region of the constant file, and reports progress every time.
bool qsc_pyr_lower_push_consts_to_preamble(pyr_shader *shader, qsc_shader_variant *v)
{
  const qsc_const_state *cs = qsc_variant_const_state(v);
  pyr_function_impl *pre = pyr_shader_get_preamble(shader);
  pyr_builder b = pyr_builder_at(pyr_before_block(pyr_start_block(pre)));
  // The destination counts in quarters of the region's unit: a start of 6 gives 24.
  const uint32_t dst = cs->regions.region[QSC_CONST_PUSH_CONSTS].start * 4;
  _pyr_build_copy_push_const_to_uniform_qsc(&b, pyr_imm_int(&b, int32_t(dst)),
                                            {.base = int32_t(v->variant_create_info.push_const_first),
                                             .range = v->variant_create_info.push_const_count});
  pyr_foreach_function_impl(impl, shader)
    pyr_progress(true, impl, pyr_metadata_none);
  return true;
}
