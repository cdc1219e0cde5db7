// Ray-query optimizations: queries whose results nothing reads lose their
// operations and variables, and queries whose live ranges neither overlap
// nor share a loop use one variable.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Both passes find queries through this list alone, so an operation missing from it would neither
// keep a variable alive nor extend a range.
bool is_rq_op(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_rq_confirm_intersection:
  case pyr_intrinsic_rq_generate_intersection:
  case pyr_intrinsic_rq_initialize:
  case pyr_intrinsic_rq_load:
  case pyr_intrinsic_rq_proceed:
  case pyr_intrinsic_rq_terminate:
    return true;
  default:
    return false;
  }
}

pyr_intrinsic_instr *as_rq(pyr_instr *instr)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return nullptr;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  return is_rq_op(intr->intrinsic) ? intr : nullptr;
}

// The query variable of an operation (null for a cast off a non-deref);
// false when the query reaches no deref chain.
bool query_variable(pyr_intrinsic_instr *rq, pyr_variable **var)
{
  // The source is either the deref itself or an intrinsic whose first source is the deref; one
  // such intrinsic is looked through, not a chain of them.
  pyr_def *query = rq->src[0].def;
  pyr_instr *def = pyr_def_instr(query);
  if (def->type == pyr_instr_type_intrinsic)
    query = pyr_instr_as_intrinsic(def)->src[0].def;
  def = pyr_def_instr(query);
  if (def->type != pyr_instr_type_deref)
    return false;
  pyr_deref_instr *d = pyr_instr_as_deref(def);
  // Walking up to the root makes all elements of a query array count as the one array variable.
  while (d->deref_type != pyr_deref_type_var) {
    d = pyr_deref_instr_parent(d);
    if (!d) {
      *var = nullptr;
      return true;
    }
  }
  *var = d->var;
  return true;
}

// Arrays are left out because a range is tracked per variable, while each element would be a query
// with a life of its own.
bool is_ray_query_var(const pyr_variable *var)
{
  return var->data.ray_query && !glsl_type_is_array(var->type);
}

// One life of a query: it opens at an initialize, which is always ops.front(), and runs to the
// last operation seen before the variable's next initialize. A variable initialized twice has two
// ranges.
struct rq_range {
  pyr_variable *var;
  uint32_t first, last;
  std::vector<pyr_intrinsic_instr *> ops;
  std::unordered_set<const pyr_loop *> loops;
};

bool ranges_meet(const rq_range &a, const rq_range &b)
{
  if (a.first <= b.last && b.first <= a.last)
    return true;
  // Instruction indices say nothing about order across iterations: a range that ends early in a
  // loop body is live again after a later one on the next pass, so sharing a loop counts as
  // meeting.
  for (const pyr_loop *l : a.loops) {
    if (b.loops.count(l))
      return true;
  }
  return false;
}

// The walk overwrites its result at each enclosing loop, so the last one kept is the outermost.
// Operations in two sibling inner loops thus still share the loop around both.
const pyr_loop *outermost_loop(pyr_block *block)
{
  const pyr_loop *outer = nullptr;
  for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent) {
    if (n->type == pyr_cf_node_loop)
      outer = reinterpret_cast<const pyr_loop *>(n);
  }
  return outer;
}

} // namespace

bool pyr_opt_ray_queries(pyr_shader *shader)
{
  // Filled from every function before anything is removed, because a query written in one function
  // may be read in another.
  std::unordered_set<const pyr_variable *> read;
  pyr_foreach_function_impl(impl, shader)
  {
    pyr_foreach_block(block, impl)
    {
      pyr_foreach_instr(instr, block)
      {
        pyr_intrinsic_instr *rq = as_rq(instr);
        pyr_variable *var;
        if (!rq || !query_variable(rq, &var))
          continue;
        // A proceed counts as a read only if its result is used, so a query that is merely stepped
        // can still go.
        if (rq->intrinsic == pyr_intrinsic_rq_load ||
            (rq->intrinsic == pyr_intrinsic_rq_proceed && !pyr_def_is_unused(&rq->def)))
          read.insert(var);
      }
    }
  }
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
  {
    bool removed = false;
    pyr_foreach_block(block, impl)
    {
      pyr_foreach_instr_safe(instr, block)
      {
        pyr_intrinsic_instr *rq = as_rq(instr);
        pyr_variable *var;
        if (!rq || rq->intrinsic == pyr_intrinsic_rq_load || !query_variable(rq, &var) || read.count(var))
          continue;
        // No use is left dangling: a proceed with a used result would have put its variable in the
        // read set.
        pyr_instr_remove_v(instr);
        removed = true;
      }
    }
    pyr_progress(removed, impl, 0x83);
    progress |= removed;
  }
  if (progress) {
    // Derefs go first, as a leftover one would still name its variable.
    pyr_remove_dead_derefs(shader);
    pyr_remove_dead_variables(shader, pyr_var_shader_temp | pyr_var_function_temp, nullptr);
  }
  return progress;
}

bool pyr_opt_ray_query_ranges(pyr_shader *shader)
{
  pyr_function_impl *impl = nullptr;
  unsigned functions = 0;
  pyr_foreach_function(func, shader)
  {
    functions++;
    impl = func->impl;
  }
  // Ranges are compared by instruction index within one body, so the pass gives up unless the
  // shader has exactly one function and that function has a body.
  if (functions != 1 || !impl) {
    pyr_shader_preserve_all_metadata(shader);
    return false;
  }
  std::vector<pyr_variable *> candidates;
  pyr_foreach_shader_variable(var, shader)
  {
    if (is_ray_query_var(var))
      candidates.push_back(var);
  }
  pyr_foreach_variable(var, &impl->locals)
  {
    if (is_ray_query_var(var))
      candidates.push_back(var);
  }
  if (candidates.size() < 2) {
    pyr_progress(false, impl, 0);
    return false;
  }
  pyr_metadata_require(impl, pyr_metadata_instr_index | pyr_metadata_dominance);

  std::vector<rq_range> ranges;
  // Holds positions rather than pointers, because the ranges vector reallocates as it grows.
  std::unordered_map<const pyr_variable *, size_t> current;
  std::unordered_set<const pyr_variable *> dropped;
  pyr_foreach_block(block, impl)
  {
    const pyr_loop *loop = outermost_loop(block);
    pyr_foreach_instr(instr, block)
    {
      pyr_intrinsic_instr *rq = as_rq(instr);
      pyr_deref_instr *d = rq ? pyr_src_as_deref(rq->src[0]) : nullptr;
      if (!d || d->deref_type != pyr_deref_type_var)
        continue;
      pyr_variable *var = d->var;
      if (rq->intrinsic == pyr_intrinsic_rq_initialize) {
        current[var] = ranges.size();
        ranges.push_back({var, instr->index, instr->index, {}, {}});
      }
      auto it = current.find(var);
      // An operation met before any initialize belongs to no known range, so its variable is
      // excluded from merging.
      if (it == current.end()) {
        dropped.insert(var);
        continue;
      }
      rq_range &r = ranges[it->second];
      // The initialize must dominate each later operation of its range. If a query is set up
      // before an if and again in one branch, an operation after the if lands in the branch's
      // range, which does not dominate it, and the variable is dropped. The test on initialize
      // comes first because ops is still empty then and front() would be invalid.
      if (rq->intrinsic != pyr_intrinsic_rq_initialize && !pyr_block_dominates(r.ops.front()->instr.block, block))
        dropped.insert(var);
      r.last = std::max(r.last, instr->index);
      r.ops.push_back(rq);
      if (loop)
        r.loops.insert(loop);
    }
  }
  candidates.erase(
      std::remove_if(candidates.begin(), candidates.end(), [&](pyr_variable *v) { return dropped.count(v) != 0; }),
      candidates.end());

  // The variable each range ends up on.
  std::unordered_map<const pyr_variable *, pyr_variable *> owner;
  for (pyr_variable *v : candidates)
    owner[v] = v;
  // Dropped variables have no owner entry, so their ranges stay on their own variable and are
  // never rewritten.
  auto owned_by = [&](const rq_range &r) {
    auto it = owner.find(r.var);
    return it == owner.end() ? r.var : it->second;
  };
  // Each variable moves onto the earliest candidate that none of its ranges meets. With A at 0..5,
  // B at 6..9 and C at 7..12, B joins A; C then meets B's range, now owned by A, and stays
  // separate.
  for (size_t g = 1; g < candidates.size(); g++) {
    pyr_variable *G = candidates[g];
    for (size_t o = 0; o < g; o++) {
      pyr_variable *O = candidates[o];
      // A variable already merged away cannot take others; its ranges are checked through its
      // owner.
      if (owner[O] != O)
        continue;
      bool meet = false;
      for (const rq_range &a : ranges) {
        if (owned_by(a) != G)
          continue;
        for (const rq_range &b : ranges) {
          if (owned_by(b) == O && ranges_meet(a, b))
            meet = true;
        }
      }
      if (meet)
        continue;
      for (auto &[v, own] : owner) {
        if (own == G)
          own = O;
      }
      break;
    }
  }
  bool changed = false;
  for (const rq_range &r : ranges) {
    pyr_variable *to = owned_by(r);
    for (pyr_intrinsic_instr *rq : r.ops) {
      pyr_deref_instr *d = pyr_src_as_deref(rq->src[0]);
      // Several operations can share one deref, which needs retargeting only once.
      if (d->var == to)
        continue;
      // Mode and type must follow the variable, since a function local may move onto a
      // shader-level variable.
      d->var = to;
      d->modes = uint32_t(to->data.mode);
      d->type = to->type;
      changed = true;
    }
  }
  pyr_progress(false, impl, pyr_metadata_instr_index | pyr_metadata_dominance);
  if (!changed)
    return false;
  pyr_remove_dead_derefs(shader);
  pyr_remove_dead_variables(shader, pyr_var_shader_temp | pyr_var_function_temp, nullptr);
  return true;
}
