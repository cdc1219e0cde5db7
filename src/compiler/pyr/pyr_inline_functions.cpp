// Function inlining: each call of a function with a body becomes a copy of
// that body, callees first, so that shaders reach the back end as one
// function. Returns must be lowered already: an inlined body falls off its
// end.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "util/hash_table.h"

namespace {

// A pointer parameter cast to a function-temporary deref in the callee takes
// the memory mode of the argument it was given, along the whole chain.
void fixup_cast_deref_mode(pyr_deref_instr *deref)
{
  pyr_deref_instr *parent = pyr_src_as_deref(deref->parent);
  if (!parent || !(deref->modes & pyr_var_function_temp))
    return;
  uint32_t mode = 0;
  for (uint32_t m : {pyr_var_uniform, pyr_var_image, pyr_var_mem_ubo, pyr_var_mem_ssbo}) {
    if (parent->modes & m) {
      mode = m;
      break;
    }
  }
  if (!mode)
    return;
  deref->modes = (deref->modes & ~uint32_t(pyr_var_function_temp)) | mode;
  pyr_foreach_use_including_if(use, &deref->def) {
    if (pyr_src_is_if(use))
      continue;
    pyr_instr *user = pyr_src_parent_instr(use);
    if (user->type == pyr_instr_type_deref && &pyr_instr_as_deref(user)->parent == use)
      fixup_cast_deref_mode(pyr_instr_as_deref(user));
  }
}

} // namespace

pyr_def *pyr_inline_function_impl(pyr_builder *b, const pyr_function_impl *impl, pyr_def **params,
                                  hash_table *var_map)
{
  pyr_function_impl *copy = pyr_function_impl_clone(b->shader, impl);
  pyr_list_append(&b->impl->locals, &copy->locals);

  pyr_def *result = nullptr;
  pyr_foreach_block(block, copy) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *deref = pyr_instr_as_deref(instr);
        if (deref->deref_type == pyr_deref_type_cast) {
          fixup_cast_deref_mode(deref);
        } else if (deref->deref_type == pyr_deref_type_var && var_map &&
                   !(deref->var->data.mode & pyr_var_function_temp)) {
          hash_table_entry *e = _zuna_hash_table_search(var_map, deref->var);
          if (!e) {
            pyr_variable *nv = pyr_variable_clone(deref->var, b->shader);
            pyr_shader_add_variable(b->shader, nv);
            e = _zuna_hash_table_insert(var_map, deref->var, nv);
          }
          deref->var = (pyr_variable *)e->data;
        }
        continue;
      }
      if (instr->type != pyr_instr_type_intrinsic)
        continue;
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (intr->intrinsic == pyr_intrinsic_bindgen_return) {
        if (pyr_intrinsic_infos[intr->intrinsic].num_srcs)
          result = intr->src[0].def;
        pyr_instr_remove_v(instr);
      } else if (intr->intrinsic == pyr_intrinsic_load_param) {
        pyr_def_rewrite_uses(&intr->def, params[pyr_intrinsic_get(intr, PYR_INTRINSIC_PARAM_IDX)]);
        pyr_instr_remove_v(instr);
      }
    }
  }

  // The copied values take fresh indices of the caller: the clone kept the
  // callee's, which collide with the caller's own.
  pyr_foreach_block(block, copy) {
    pyr_foreach_instr(instr, block) {
      if (pyr_def *def = pyr_instr_def(instr))
        def->index = b->impl->ssa_alloc++;
    }
  }

  pyr_cf_list body;
  pyr_cf_extract(&body, pyr_before_cf_list(&copy->body), pyr_after_cf_list(&copy->body));
  // An empty body extracts to nothing.
  if (pyr_list_is_empty(&body.list))
    return result;
  pyr_block *last = (pyr_block *)pyr_list_last(&body.list);
  if (pyr_block_ends_in_jump(last)) {
    // The jump keeps ending a branch: the body goes under an if on true.
    struct pyr_if *nif = pyr_push_if(b, pyr_imm_true(b));
    pyr_cf_reinsert(&body, pyr_after_cf_list(&nif->then_list));
    pyr_pop_if(b, nif);
  } else {
    pyr_intrinsic_instr *nop = pyr_intrinsic_instr_create(b->shader, pyr_intrinsic_nop);
    pyr_builder_instr_insert(b, &nop->instr);
    pyr_cf_reinsert(&body, pyr_before_instr(&nop->instr));
    pyr_instr *prev = pyr_instr_prev(&nop->instr);
    b->cursor = prev ? pyr_after_instr(prev) : pyr_before_block(nop->instr.block);
    pyr_instr_remove_v(&nop->instr);
  }
  return result;
}

namespace {

struct inline_state {
  set *finished;
  void *scratch; // argument arrays of calls with more than eight
  bool selective; // kernels inline only small, flagged or barrier callees
};

bool inline_function_impl(pyr_function_impl *impl, inline_state *state);

bool body_has_barrier(pyr_function_impl *impl)
{
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic &&
          pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_barrier)
        return true;
    }
  }
  return false;
}

bool body_is_small(pyr_function_impl *impl)
{
  unsigned blocks = 0;
  pyr_foreach_block(block, impl) blocks++;
  pyr_index_ssa_defs(impl);
  return impl->ssa_alloc < 46 && blocks < 3;
}

bool should_inline_call(pyr_call_instr *call, const inline_state *state)
{
  if (!state->selective)
    return true;
  pyr_function *callee = call->callee;
  return callee->should_inline || body_has_barrier(callee->impl) || body_is_small(callee->impl) ||
         !pyr_instr_next(&call->instr);
}

bool inline_function_impl(pyr_function_impl *impl, inline_state *state)
{
  if (_zuna_set_search(state->finished, impl))
    return false;
  bool progress = false;
  pyr_builder b = pyr_builder_create(impl);
  pyr_foreach_block_safe(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_call)
        continue;
      pyr_call_instr *call = pyr_instr_as_call(instr);
      if (!call->callee || !call->callee->impl || !should_inline_call(call, state))
        continue;
      inline_function_impl(call->callee->impl, state);

      pyr_instr *prev = pyr_instr_prev(instr);
      b.cursor = prev ? pyr_after_instr(prev) : pyr_before_block(instr->block);
      // Arguments are read before the call goes.
      pyr_def *stack_params[8];
      pyr_def **params = call->num_params > 8 ? ralloc_array(state->scratch, pyr_def *, call->num_params)
                                              : stack_params;
      for (unsigned i = 0; i < call->num_params; i++)
        params[i] = call->params[i].def;
      pyr_instr_remove_v(instr);
      pyr_inline_function_impl(&b, call->callee->impl, params, nullptr);
      if (params != stack_params)
        ralloc_free(params);
      progress = true;
    }
  }
  pyr_progress(progress, impl, pyr_metadata_none);
  if (progress)
    pyr_index_ssa_defs(impl);
  _zuna_set_add(state->finished, impl);
  return progress;
}

} // namespace

bool pyr_inline_functions(pyr_shader *shader)
{
  inline_state state = {};
  state.scratch = ralloc_context(nullptr);
  state.finished = _zuna_pointer_set_create(state.scratch);
  state.selective = shader->info.stage == ZUNA_SHADER_KERNEL && shader->options &&
                    shader->options->inline_kernel_calls_selectively;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= inline_function_impl(impl, &state);
  ralloc_free(state.scratch);
  return progress;
}
