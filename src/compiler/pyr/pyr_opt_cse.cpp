// Common subexpression elimination over the dominance tree, walked in
// structured order. Subgroup operations are merged only inside one block and
// while the set of active invocations cannot have changed.
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_opt.h"

#include <optional>

namespace {

// Of the intrinsics that cannot be reordered, only discards are merged with
// an equal one that dominates them.
bool allow_discard(pyr_instr *instr, void *)
{
  switch (pyr_instr_as_intrinsic(instr)->intrinsic) {
  case pyr_intrinsic_demote:
  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate:
  case pyr_intrinsic_terminate_if:
    return true;
  default:
    return false;
  }
}

bool allow_any_intrin(pyr_instr *, void *) { return true; }

bool dominates(pyr_instr *member, pyr_instr *instr)
{
  return pyr_block_dominates(member->block, instr->block);
}

bool is_derivative(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_ddx || op == pyr_intrinsic_ddx_coarse || op == pyr_intrinsic_ddx_fine ||
         op == pyr_intrinsic_ddy || op == pyr_intrinsic_ddy_coarse || op == pyr_intrinsic_ddy_fine;
}

bool is_subgroup_op(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  if (!(pyr_intrinsic_infos[intr->intrinsic].flags & PYR_INTRINSIC_SUBGROUP) ||
      is_derivative(intr->intrinsic))
    return false;
  return !pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) ||
         (pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER);
}

// Instructions after which other invocations may be active.
bool changes_active_invocations(pyr_instr *instr)
{
  if (instr->type == pyr_instr_type_call)
    return true;
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  switch (pyr_instr_as_intrinsic(instr)->intrinsic) {
  case pyr_intrinsic_demote:
  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate:
  case pyr_intrinsic_terminate_if:
  case pyr_intrinsic_execute_callable:
  case pyr_intrinsic_trace_ray:
  case pyr_intrinsic_report_ray_intersection:
    return true;
  default:
    return false;
  }
}

bool cse_impl(pyr_function_impl *impl)
{
  // Typically a third to a half of the values ever numbered are still there
  // and merge with none.
  pyr_instr_table dominance_set(impl->ssa_alloc / 2);
  pyr_metadata_require(impl, pyr_metadata_dominance);
  // Few shaders have subgroup operations: the table is made for the first.
  std::optional<pyr_instr_table> subgroup_set;

  bool progress = false;
  pyr_foreach_block(block, impl) {
    if (subgroup_set)
      subgroup_set->clear();
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_alu) {
        if (dominance_set.add_or_rewrite_alu(pyr_instr_as_alu(instr), dominates)) {
          pyr_instr_remove_v(instr);
          progress = true;
        }
        continue;
      }
      if (is_subgroup_op(instr)) {
        if (!subgroup_set)
          subgroup_set.emplace(0);
        if (subgroup_set->add_or_rewrite(instr, allow_any_intrin, nullptr, nullptr)) {
          pyr_instr_remove_v(instr);
          progress = true;
        }
        continue;
      }
      if (dominance_set.add_or_rewrite(instr, allow_discard, nullptr, dominates)) {
        pyr_instr_remove_v(instr);
        progress = true;
      } else if (subgroup_set && changes_active_invocations(instr)) {
        subgroup_set->clear();
      }
    }
  }

  return pyr_progress(progress, impl,
                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

} // namespace

bool pyr_opt_cse(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= cse_impl(impl);
  return progress;
}
