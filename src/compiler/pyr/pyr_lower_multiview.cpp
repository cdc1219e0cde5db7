// Multiview in one vertex invocation: the entry body runs once per enabled
// view inside a loop, per-view outputs become arrays indexed by the loop.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "util/hash_table.h"

namespace {

// Runs the entry point's body once for each view in view_mask by wrapping it in a counted loop.
// pyr_can_lower_multiview gives the verdict: it refuses bodies with the listed side effects, which
// the loop would repeat, and tests on a throwaway clone whether the view index reaches anything
// besides the allowed outputs. pyr_lower_multiview makes none of these checks and relies on that
// answer. It widens the allowed outputs to arrays, moves the body into the loop, and points view
// index reads and output accesses at the current view's entries.
bool repeats_side_effect(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_image_deref_store:
  case pyr_intrinsic_shared_append_amd:
  case pyr_intrinsic_shared_atomic:
  case pyr_intrinsic_shared_atomic_swap:
  case pyr_intrinsic_shared_consume_amd:
  case pyr_intrinsic_ssbo_atomic:
  case pyr_intrinsic_ssbo_atomic_swap:
  case pyr_intrinsic_store_shared:
  case pyr_intrinsic_store_shared2_amd:
  case pyr_intrinsic_store_ssbo:
  case pyr_intrinsic_task_payload_atomic:
  case pyr_intrinsic_task_payload_atomic_swap: return true;
  default: return false;
  }
}

bool allowed(const pyr_variable *var, uint64_t mask)
{
  // The mask has one bit per location, so locations outside 0 to 63 are ruled out before the
  // shift, which would be undefined for them.
  return (var->data.mode & pyr_var_shader_out) && var->data.location >= 0 && var->data.location < 64 &&
         (mask & (1ull << var->data.location));
}

// The variable a store's chain reaches through casts, arrays and members.
pyr_variable *chain_variable(pyr_deref_instr *d)
{
  // A chain that ends without reaching a variable gives null, and both callers then leave the
  // access as it is.
  while (d && d->deref_type != pyr_deref_type_var)
    d = pyr_deref_instr_parent(d);
  return d ? d->var : nullptr;
}

bool has_intrinsic(pyr_function_impl *impl, pyr_intrinsic_op op)
{
  pyr_foreach_block(block, impl) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op)
      return true;
  }
  return false;
}

// `d`'s chain rebuilt on `root` in place of its variable, at the cursor.
pyr_deref_instr *rebase_chain(pyr_builder *b, pyr_deref_instr *d, pyr_deref_instr *root)
{
  if (d->deref_type == pyr_deref_type_var)
    return root;
  // The recursion reaches the variable first and builds the links on the way back, so each parent
  // exists before its child. An access to out[2].f with root out[i] becomes out[i][2].f. The chain
  // must end at a variable, which the caller has checked through chain_variable.
  pyr_deref_instr *parent = rebase_chain(b, pyr_deref_instr_parent(d), root);
  switch (d->deref_type) {
  case pyr_deref_type_array: return pyr_build_deref_array(b, parent, d->arr.index.def);
  case pyr_deref_type_array_wildcard: return pyr_build_deref_array_wildcard(b, parent);
  case pyr_deref_type_struct: return pyr_build_deref_struct(b, parent, d->strct.index);
  case pyr_deref_type_ptr_as_array: return pyr_build_deref_ptr_as_array(b, parent, d->arr.index.def);
  default: return pyr_build_deref_cast(b, &parent->def, d->modes, d->type, d->cast.ptr_stride);
  }
}

void remove_chain_if_unused(pyr_deref_instr *d)
{
  // Goes from the leaf upwards and stops at the first link something else still uses. The parent
  // is read before the removal, while the link is still in place.
  while (d && pyr_def_is_unused(&d->def)) {
    pyr_deref_instr *parent = pyr_deref_instr_parent(d);
    pyr_instr_remove_v(&d->instr);
    d = parent;
  }
}

} // namespace

bool pyr_can_lower_multiview(pyr_shader *shader, pyr_lower_multiview_options options)
{
  pyr_function_impl *entry = pyr_shader_last_entrypoint(shader);
  if (!entry)
    return false;
  pyr_foreach_block(block, entry) pyr_foreach_instr(instr, block)
  {
    if (instr->type == pyr_instr_type_intrinsic && repeats_side_effect(pyr_instr_as_intrinsic(instr)->intrinsic))
      return false;
  }

  // The view index may reach nothing but the allowed outputs: drop their
  // stores from a copy, clean it, and see whether the view index survives.
  pyr_shader *clone = pyr_shader_clone(nullptr, shader);
  pyr_function_impl *ce = pyr_shader_last_entrypoint(clone);
  pyr_foreach_block(block, ce) pyr_foreach_instr_safe(instr, block)
  {
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic != pyr_intrinsic_store_deref)
      continue;
    // Stores to other variables stay in the clone, so a view index that feeds one of them survives
    // the cleanup and leads to a refusal.
    pyr_variable *var = chain_variable(pyr_src_as_deref(intr->src[0]));
    if (var && allowed(var, options.allowed_per_view_outputs))
      pyr_instr_remove_v(instr);
  }
  const pyr_opt_peephole_select_options none = {};
  bool progress;
  // Removing stores leaves dead values, and removing those can empty branches whose conditions
  // then die too, so the passes repeat until none of them finds work.
  do {
    progress = pyr_opt_dead_cf(clone);
    progress |= pyr_opt_peephole_select(clone, &none);
    progress |= pyr_opt_dce(clone);
  } while (progress);
  const bool ok = !has_intrinsic(pyr_shader_last_entrypoint(clone), pyr_intrinsic_load_view_index);
  ralloc_free(clone);
  return ok;
}

bool pyr_lower_multiview(pyr_shader *shader, pyr_lower_multiview_options options)
{
  // n counts enabled views, not the highest one: view_mask 0b1010 gives n = 2, with elements 0 and
  // 1 standing for views 1 and 3.
  const unsigned n = unsigned(__builtin_popcount(options.view_mask));
  shader->info.view_mask = options.view_mask;
  pyr_foreach_shader_variable(var, shader)
  {
    if (!allowed(var, options.allowed_per_view_outputs))
      continue;
    var->type = glsl_array_type(var->type, n, 0);
    // This mark is how the loop setup below finds the widened outputs again.
    var->data.per_view = 1;
    shader->info.per_view_outputs |= 1ull << var->data.location;
  }

  pyr_function_impl *impl = pyr_shader_last_entrypoint(shader);
  pyr_cf_list body;
  // Taking the body out leaves the function empty, so the setup and the loop can be built in its
  // place before the body returns.
  pyr_cf_extract(&body, pyr_before_cf_list(&impl->body), pyr_after_cf_list(&impl->body));
  pyr_builder b = pyr_builder_at(pyr_after_cf_list(&impl->body));

  const glsl_type *uint_t = glsl_uvec_type(1);
  pyr_variable *loop_index = pyr_local_variable_create(impl, uint_t, "loop_index");
  pyr_store_var(&b, loop_index, pyr_imm_int(&b, 0), 1);
  // One element at least: with no view enabled it is never read.
  pyr_variable *view_index = pyr_local_variable_create(impl, glsl_array_type(uint_t, n ? n : 1, 0), "view_index");
  unsigned k = 0;
  // m &= m - 1 drops the lowest set bit, so the views are stored in ascending order: 0b1010 writes
  // 1 to element 0 and 3 to element 1.
  for (uint32_t m = options.view_mask; m; m &= m - 1, k++) {
    pyr_deref_instr *d = pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, view_index), k);
    _pyr_build_store_deref(&b, &d->def, pyr_imm_int(&b, __builtin_ctz(m)), {.write_mask = 1});
  }

  hash_table *elements = _zuna_pointer_hash_table_create(nullptr);
  pyr_loop *loop = pyr_push_loop(&b);
  pyr_def *i = pyr_load_var(&b, loop_index);
  // The test comes before the body, so with no view enabled the body does not run at all.
  struct pyr_if *done = pyr_push_if(&b, pyr_ige(&b, i, pyr_imm_int(&b, int32_t(n))));
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, done);
  pyr_deref_instr *vd = pyr_build_deref_array(&b, pyr_build_deref_var(&b, view_index), i);
  pyr_def *view = _pyr_build_load_deref(&b, 1, 32, &vd->def);
  // Marks the last instruction the body depends on. It moves along as element derefs are added, so
  // the body goes in after the view number and all of them.
  pyr_instr *body_after = pyr_def_instr(view);
  pyr_foreach_shader_variable(var, shader)
  {
    if (!var->data.per_view || !(var->data.mode & pyr_var_shader_out))
      continue;
    pyr_deref_instr *elem = pyr_build_deref_array(&b, pyr_build_deref_var(&b, var), i);
    _zuna_hash_table_insert(elements, var, elem);
    body_after = &elem->instr;
  }
  // The increment is built while the loop is still without its body; reinserting at body_after
  // then places the body ahead of it.
  pyr_store_var(&b, loop_index, pyr_iadd(&b, i, pyr_imm_intN_t(&b, 1, i->bit_size)), 1);
  pyr_pop_loop(&b, loop);
  pyr_cf_reinsert(&body, pyr_after_instr(body_after));

  pyr_foreach_block(block, impl) pyr_foreach_instr_safe(instr, block)
  {
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_view_index) {
      pyr_def_rewrite_uses(&intr->def, view);
      pyr_instr_remove_v(instr);
      continue;
    }
    if (intr->intrinsic != pyr_intrinsic_store_deref && intr->intrinsic != pyr_intrinsic_load_deref)
      continue;
    pyr_deref_instr *old = pyr_src_as_deref(intr->src[0]);
    pyr_variable *var = chain_variable(old);
    hash_table_entry *he = var ? _zuna_hash_table_search(elements, var) : nullptr;
    // An access already on the element itself is skipped, because rebasing it would add the index
    // a second time.
    if (!he || old == he->data)
      continue;
    // Every access keeps its path below the variable, now under element i.
    b.cursor = pyr_before_instr(instr);
    pyr_deref_instr *moved = rebase_chain(&b, old, static_cast<pyr_deref_instr *>(he->data));
    pyr_src_rewrite(&intr->src[0], &moved->def);
    // The old links are defined before the access that used them, so removing them can't take away
    // the instruction the walk visits next.
    remove_chain_if_unused(old);
  }
  _zuna_hash_table_destroy(elements, nullptr);
  // The body now sits inside a new loop, so no earlier block or dominance data is kept.
  pyr_progress(true, impl, pyr_metadata_none);
  return true;
}
