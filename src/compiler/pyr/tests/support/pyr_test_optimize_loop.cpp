/*
 * Runs a fixed sequence of optimization passes over one shader again and again until a round
 * changes nothing or the hundredth round ends. Each pass reports whether it changed the shader,
 * and those reports are merged into one flag per round that decides whether another round follows.
 * The passes share no state but the shader itself, so their order matters: each works on what the
 * ones before it left behind.
 */
#include "pyr_test_optimize_loop.h"

#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/u_debug.h"

unsigned pyr_test_optimize_loop(pyr_shader *shader, int gcm, const std::function<void(pyr_shader *)> &after_round)
{
  // Initialized on the first call, even when that call passes its own `gcm`, so later changes to
  // the setting have no effect in this process.
  static const int64_t gcm_setting = debug_get_num_option("GCM", 0);
  if (gcm < 0)
    gcm = int(gcm_setting);
  // Passes that have not landed keep their places in the order as comments.
  for (unsigned round = 1;; round++) {
    // Passes are merged with |=, not ||, because || would skip the remaining passes once one had
    // reported progress.
    bool progress = false;
    // Variables to SSA.
    progress |= pyr_lower_alu_to_scalar(shader, nullptr, nullptr);
    progress |= pyr_lower_phis_to_scalar(shader, nullptr, nullptr);
    progress |= pyr_opt_copy_prop(shader);
    progress |= pyr_opt_deref(shader);
    progress |= pyr_opt_dce(shader);
    progress |= pyr_opt_cse(shader);
    progress |= pyr_opt_find_array_copies(shader);
    progress |= pyr_opt_copy_prop_vars(shader);
    progress |= pyr_opt_dead_write_vars(shader);
    progress |= pyr_split_struct_vars(shader, pyr_var_function_temp);
    progress |= pyr_opt_shrink_stores(shader, true);
    progress |= pyr_shrink_vec_array_vars(shader, pyr_var_function_temp | pyr_var_mem_shared);
    // Global code motion as the back end's setting "GCM" asks: 1 with full,
    // 2 with weak value numbering.
    if (gcm == 1 || gcm == 2)
      progress |= pyr_opt_gcm(shader, gcm == 1, true);
    const pyr_opt_peephole_select_options select = {.instr_limit = 16, .allow_indirect_loads = true,
                                                    .allow_expensive_alu = true};
    progress |= pyr_opt_peephole_select(shader, &select);
    progress |= pyr_opt_intrinsics(shader);
    const uint8_t stage = shader->info.stage;
    if (stage == ZUNA_SHADER_FRAGMENT || stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL)
      progress |= pyr_opt_phi_precision(shader);
    // Algebraic rewriting.
    progress |= pyr_lower_alu(shader);
    // The enabled bit sizes are or-ed into one mask; 16-bit and 64-bit lowering together give 16 |
    // 64 = 80.
    if (const pyr_compiler_options *o = shader->options)
      progress |= pyr_lower_flrp(shader, (o->lower_flrp16 ? 16 : 0) | (o->lower_flrp32 ? 32 : 0) |
                                             (o->lower_flrp64 ? 64 : 0),
                                 false);
    progress |= pyr_lower_pack(shader);
    progress |= pyr_opt_constant_folding(shader);
    const pyr_opt_uub_options uub = {};
    progress |= pyr_opt_uub(shader, &uub);
    progress |= pyr_opt_shrink_vectors(shader, true);
    const pyr_opt_offsets_options offsets = {.max_uniform_offset = 511, .max_shared_offset = 4095};
    progress |= pyr_opt_offsets(shader, &offsets);
    progress |= pyr_opt_dead_cf(shader);
    // A change here is followed at once by copy propagation and dead-code removal. Their results
    // can be dropped because progress is already true.
    if (pyr_opt_loop(shader)) {
      progress = true;
      pyr_opt_copy_prop(shader);
      pyr_opt_dce(shader);
    }
    progress |= pyr_opt_if(shader, pyr_opt_if_phi_to_condition);
    progress |= pyr_opt_loop_unroll(shader);
    progress |= pyr_opt_remove_phis(shader);
    progress |= pyr_opt_undef(shader);
    // Bit-size widening (with the back end's callback).
    if (after_round)
      after_round(shader);
    // Checked after the callback, so `after_round` also sees the final round, but changes the
    // callback makes don't count as progress.
    if (!progress || round == 100)
      return round;
  }
}
