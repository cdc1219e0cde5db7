// Common subexpression elimination over the dominance tree, walked in
// structured order. Subgroup operations are merged only inside one block and
// while the set of active invocations cannot have changed.
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_opt.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "util/u_oom.h"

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

// A value read by one source alone.
inline bool one_use(const pyr_def *def)
{
  const pyr_use_link *first = def->uses.next;
  return first != &def->uses && first->next == &def->uses;
}

// The instructions the walk passes over, by value: each reads a value that
// it alone reads, so that no other instruction can equal it until that
// value gains uses; only a merge into the value gives it more, and that
// merge first takes the instruction into the table. Most values have one
// reader, and testing their readers' sources is far cheaper than hashing.
struct passed_set {
  uint64_t *bits = nullptr;
  uint32_t words = 0;
  ~passed_set() { free(bits); }
  void reset(uint32_t values)
  {
    const uint32_t n = (values + 63) / 64;
    if (n > words) {
      free(bits);
      words = n;
      bits = (uint64_t *)malloc(n * sizeof(uint64_t));
      if (!bits)
        util_out_of_memory("pyr_opt_cse");
    }
    if (n)
      memset(bits, 0, n * sizeof(uint64_t));
  }
  void add(const pyr_def *def) { bits[def->index / 64] |= uint64_t(1) << (def->index % 64); }
  // Whether def was passed over, which it then no longer is.
  bool take(const pyr_def *def)
  {
    uint64_t &w = bits[def->index / 64];
    const uint64_t bit = uint64_t(1) << (def->index % 64);
    const bool was = w & bit;
    w &= ~bit;
    return was;
  }
};
thread_local passed_set passed;

// Of a value an instruction reads: it has one use when its list of uses
// starts and ends at the same link.
inline bool read_once(const pyr_def *def)
{
  return def->uses.next == def->uses.prev;
}

[[gnu::always_inline]] inline bool may_pass_over(const pyr_alu_instr *alu)
{
  const pyr_alu_src *src = alu->src;
  switch (pyr_op_infos[alu->op].num_inputs) {
  case 3:
    if (read_once(src[2].src.def))
      return true;
    [[fallthrough]];
  case 2:
    if (read_once(src[1].src.def))
      return true;
    [[fallthrough]];
  case 1:
    return read_once(src[0].src.def);
  case 0:
    return false;
  default:
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      if (read_once(src[i].src.def))
        return true;
    return false;
  }
}

// The same for the other instructions with a value that the walk puts in
// the dominance table; equality asks each of them for the same sources.
bool may_pass_over_other(pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_intrinsic: {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
    if (!info.has_dest)
      return false;
    for (unsigned i = 0; i < info.num_srcs; i++)
      if (read_once(intr->src[i].def))
        return true;
    return false;
  }
  case pyr_instr_type_tex: {
    const pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    for (unsigned i = 0; i < tex->num_srcs; i++)
      if (read_once(tex->src[i].src.def))
        return true;
    return false;
  }
  case pyr_instr_type_deref: {
    const pyr_deref_instr *d = pyr_instr_as_deref(instr);
    return d->deref_type != pyr_deref_type_var && read_once(d->parent.def);
  }
  default:
    return false;
  }
}

// Before a merge into `match`: the instruction passed over for reading it
// alone, if any, joins the table, which it then is the first to enter with
// its value.
void take_reader(pyr_instr_table &set, pyr_instr *match)
{
  const pyr_def *def = pyr_instr_def(match);
  if (!def || !one_use(def))
    return;
  pyr_instr *reader = pyr_src_parent_instr(pyr_src_from_use_link(def->uses.next));
  if (!reader || reader->type == pyr_instr_type_phi)
    return;
  const pyr_def *reader_def = pyr_instr_def(reader);
  if (!reader_def || !passed.take(reader_def))
    return;
  [[maybe_unused]] pyr_instr *m =
      reader->type == pyr_instr_type_alu ? set.find_or_add_alu(pyr_instr_as_alu(reader), dominates)
                                         : set.find_or_add(reader, allow_discard, nullptr, dominates);
  assert(!m);
}

void merge(pyr_instr_table &set, pyr_instr *match, pyr_instr *instr)
{
  take_reader(set, match);
  pyr_instr_merge_into(match, instr);
  pyr_instr_remove_v(instr);
}

bool cse_impl(pyr_function_impl *impl)
{
  // Typically a third to a half of the values ever numbered are still there
  // and merge with none.
  pyr_instr_table dominance_set(impl->ssa_alloc / 2);
  pyr_metadata_require(impl, pyr_metadata_dominance);
  passed.reset(impl->ssa_alloc);
  // Few shaders have subgroup operations: the table is made for the first.
  std::optional<pyr_instr_table> subgroup_set;

  bool progress = false;
  pyr_foreach_block(block, impl) {
    if (subgroup_set)
      subgroup_set->clear();
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_alu) {
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        if (may_pass_over(alu)) {
          passed.add(&alu->def);
          continue;
        }
        if (pyr_instr *match = dominance_set.find_or_add_alu(alu, dominates)) {
          merge(dominance_set, match, instr);
          progress = true;
        }
        continue;
      }
      if (is_subgroup_op(instr)) {
        if (!subgroup_set)
          subgroup_set.emplace(0);
        if (pyr_instr *match = subgroup_set->find_or_add(instr, allow_any_intrin, nullptr, nullptr)) {
          merge(dominance_set, match, instr);
          progress = true;
        }
        continue;
      }
      if (may_pass_over_other(instr)) {
        passed.add(pyr_instr_def(instr));
      } else if (pyr_instr *match = dominance_set.find_or_add(instr, allow_discard, nullptr, dominates)) {
        merge(dominance_set, match, instr);
        progress = true;
        continue;
      }
      if (subgroup_set && changes_active_invocations(instr))
        subgroup_set->clear();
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
