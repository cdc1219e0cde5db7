// Copy propagation: users of a mov or vec read its sources directly.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_census.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Points the users of each mov and vec at the values behind it, and deletes the copy once nothing
// uses it. `propagate_use` handles one use at a time: an ALU user has a swizzle and can absorb a
// reordering, while any other user, or an if condition, needs the copy to reproduce one value
// exactly, which `whole_copy_source` checks. Where a mov reads several values through a vec,
// `split_mov_of_vec` builds a narrower vec instead.
inline bool is_copy(const pyr_alu_instr *alu) { return alu->op == pyr_op_mov || pyr_op_is_vec(alu->op); }

// The value a copy reproduces whole and in order, or null.
pyr_def *whole_copy_source(const pyr_alu_instr *copy)
{
  const unsigned n = copy->def.num_components;
  if (copy->op == pyr_op_mov) {
    pyr_def *src = copy->src[0].src.def;
    // Without a swizzle at the user the widths must agree: a mov of the first two components of a
    // four-component value is not that value.
    if (src->num_components != n)
      return nullptr;
    for (unsigned i = 0; i < n; i++)
      if (copy->src[0].swizzle[i] != i)
        return nullptr;
    return src;
  }
  pyr_def *src = copy->src[0].src.def;
  if (src->num_components != n)
    return nullptr;
  for (unsigned i = 0; i < n; i++)
    if (copy->src[i].src.def != src || copy->src[i].swizzle[0] != i)
      return nullptr;
  return src;
}

// A mov reading components of a vec that come from different values: a new
// vec of exactly those components takes over the mov's uses.
void split_mov_of_vec(pyr_alu_instr *vec, pyr_alu_instr *mov)
{
  pyr_builder b = pyr_builder_at(pyr_after_instr(&mov->instr));
  const unsigned n = mov->def.num_components;
  pyr_alu_instr *nvec = pyr_alu_instr_create(b.shader, pyr_op_vec(n));
  // A mov of .yx from vec4(a, b, c, d) yields vec2(b, a); the sources keep their own swizzles.
  for (unsigned j = 0; j < n; j++)
    pyr_alu_src_copy(&nvec->src[j], &vec->src[mov->src[0].swizzle[j]]);
  pyr_def *def = pyr_builder_alu_instr_finish_and_insert(&b, nvec);
  pyr_def_rewrite_uses(&mov->def, def);
}

// Rewrites one use of `copy`; true when it changed anything.
bool propagate_use(pyr_alu_instr *copy, pyr_src *use)
{
  pyr_instr *user = pyr_src_parent_instr(use);
  // A null user means that the use is the condition of an if.
  if (!user || user->type != pyr_instr_type_alu) {
    pyr_def *whole = whole_copy_source(copy);
    if (!whole)
      return false;
    if (user)
      pyr_src_rewrite(use, whole);
    else
      pyr_if_rewrite_condition(pyr_src_parent_if(use), whole);
    return true;
  }

  pyr_alu_instr *alu = pyr_instr_as_alu(user);
  // An ALU user's `use` is the `src` member inside a `pyr_alu_src`, so stepping back by its offset
  // reaches the swizzle, and the distance from `alu->src` gives the source number.
  pyr_alu_src *asrc = (pyr_alu_src *)((char *)use - offsetof(pyr_alu_src, src));
  const unsigned k = pyr_ssa_alu_instr_src_components(alu, unsigned(asrc - alu->src));
  if (copy->op == pyr_op_mov) {
    // Composes the two swizzles: .yx read through a mov of a.zw turns [1, 0] into [3, 2], that is
    // a.wz.
    for (unsigned j = 0; j < k; j++)
      asrc->swizzle[j] = copy->src[0].swizzle[asrc->swizzle[j]];
    pyr_src_rewrite(use, copy->src[0].src.def);
    return true;
  }

  // One ALU source can name only one value, so all components read must come from the same one.
  // Reading .xz of vec4(a.x, b.x, a.z, c.x) qualifies and becomes a.xz.
  pyr_def *v = copy->src[asrc->swizzle[0]].src.def;
  bool one_value = true;
  for (unsigned j = 1; j < k; j++)
    one_value &= copy->src[asrc->swizzle[j]].src.def == v;
  if (one_value) {
    for (unsigned j = 0; j < k; j++)
      asrc->swizzle[j] = copy->src[asrc->swizzle[j]].swizzle[0];
    pyr_src_rewrite(use, v);
    return true;
  }
  if (alu->op == pyr_op_mov) {
    split_mov_of_vec(copy, alu);
    return true;
  }
  return false;
}

} // namespace

bool pyr_opt_copy_prop_impl(pyr_function_impl *impl)
{
  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_alu)
        continue;
      pyr_alu_instr *copy = pyr_instr_as_alu(instr);
      if (!is_copy(copy) || pyr_def_is_unused(&copy->def))
        continue;
      bool rewrote = false;
      // Rewriting a use takes it off this copy's list, so the loop has to be the kind that
      // tolerates removal.
      pyr_foreach_use_including_if_safe(use, &copy->def) rewrote |= propagate_use(copy, use);
      if (!rewrote)
        continue;
      progress = true;
      // The copy stays while even one user could not be rewritten.
      if (pyr_def_is_unused(&copy->def))
        pyr_instr_remove_v(instr);
    }
  }
  return pyr_progress(progress, impl,
                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

bool pyr_opt_copy_prop(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= pyr_opt_copy_prop_impl(impl);
  return progress;
}

// Only the uses of copies change.
bool pyr_opt_copy_prop_may_act(const pyr_census &c)
{
  // The list has to cover every op `is_copy` accepts; a width left out would report nothing to do
  // while such copies exist.
  for (pyr_op op : {pyr_op_mov, pyr_op_vec2, pyr_op_vec3, pyr_op_vec4, pyr_op_vec5, pyr_op_vec8, pyr_op_vec16})
    if (c.has(op))
      return true;
  return false;
}
