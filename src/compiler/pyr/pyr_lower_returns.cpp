// Return jumps out of every body, so that an inlined body falls off its end:
// code after a return is predicated on a "return" flag variable, returns in
// loops become breaks followed by a test after the loop, and code after an
// if whose branch returned moves into the other branch.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

struct returns_state {
  pyr_builder b;
  pyr_list *cf_list;
  pyr_loop *loop;
  pyr_variable *flag;
  bool predicated_return;
  bool removed_unreachable;
};

bool lower_returns_in_cf_list(pyr_list *list, returns_state *state);

// The cursor after a node, past the phis of the block that follows it.
pyr_cursor after_node_and_phis(pyr_cf_node *node)
{
  return pyr_after_phis(pyr_cf_node_as_block(pyr_cf_node_next(node)));
}

void store_flag(returns_state *state, bool value)
{
  pyr_store_var(&state->b, state->flag, pyr_imm_bool(&state->b, value), 1);
}

void predicate_following(pyr_cf_node *node, returns_state *state)
{
  pyr_builder *b = &state->b;
  b->cursor = after_node_and_phis(node);
  if (!state->loop && pyr_cursors_equal(b->cursor, pyr_after_cf_list(state->cf_list)))
    return;
  struct pyr_if *nif = pyr_push_if(b, pyr_load_var(b, state->flag));
  if (state->loop) {
    pyr_jump(b, pyr_jump_break);
    pyr_block *block = pyr_cursor_current_block(b->cursor);
    pyr_insert_phi_undef(block->successors[0], block);
  } else {
    pyr_cf_list rest;
    pyr_cf_extract(&rest, pyr_after_cf_node(&nif->cf_node), pyr_after_cf_list(state->cf_list));
    pyr_cf_reinsert(&rest, pyr_before_cf_list(&nif->else_list));
  }
  pyr_pop_if(b, nif);
}

bool lower_returns_in_loop(pyr_loop *loop, returns_state *state)
{
  pyr_loop *parent = state->loop;
  state->loop = loop;
  bool lowered = lower_returns_in_cf_list(&loop->body, state);
  state->loop = parent;
  if (lowered) {
    predicate_following(&loop->cf_node, state);
    state->predicated_return = true;
  }
  return lowered;
}

bool lower_returns_in_if(struct pyr_if *nif, returns_state *state)
{
  bool predicated = state->predicated_return;
  state->predicated_return = false;
  bool then_returned = lower_returns_in_cf_list(&nif->then_list, state);
  bool else_returned = lower_returns_in_cf_list(&nif->else_list, state);
  if (!then_returned && !else_returned) {
    state->predicated_return = predicated;
    return false;
  }
  if (!state->loop) {
    if (state->predicated_return) {
      predicate_following(&nif->cf_node, state);
    } else {
      pyr_cf_list rest;
      pyr_cf_extract(&rest, pyr_after_cf_node(&nif->cf_node), pyr_after_cf_list(state->cf_list));
      if (then_returned && else_returned)
        pyr_cf_delete(&rest);
      else {
        // The moved code is walked in its new place: it may return too.
        pyr_list *other = then_returned ? &nif->else_list : &nif->then_list;
        pyr_cf_reinsert(&rest, pyr_after_cf_list(other));
        lower_returns_in_cf_list(other, state);
      }
    }
  }
  state->predicated_return = true;
  return true;
}

// Deletes an unreachable block and the rest of its list; false when the
// block is reachable.
bool remove_if_unreachable(pyr_block *block, returns_state *state)
{
  if (pyr_block_num_preds(block) != 0 || block == pyr_start_block(state->b.impl))
    return false;
  pyr_cf_list dead;
  pyr_cf_extract(&dead, pyr_before_block(block), pyr_after_cf_list(state->cf_list));
  if (!pyr_list_is_empty(&dead.list)) {
    state->removed_unreachable = true;
    pyr_cf_delete(&dead);
  }
  return true;
}

bool lower_returns_in_block(pyr_block *block, returns_state *state)
{
  pyr_jump_instr *jump = pyr_block_last_jump(block);
  if (!jump || jump->type != pyr_jump_return)
    return false;
  pyr_instr_remove_v(&jump->instr);
  if (block == pyr_impl_last_block(state->b.impl))
    return true;

  pyr_builder *b = &state->b;
  if (!state->flag) {
    state->flag = pyr_local_variable_create(b->impl, &glsl_type_builtin_bool, "return");
    b->cursor = pyr_before_cf_list(&b->impl->body);
    store_flag(state, false);
  }
  b->cursor = pyr_after_block(block);
  store_flag(state, true);
  if (state->loop) {
    pyr_jump(b, pyr_jump_break);
    pyr_insert_phi_undef(block->successors[0], block);
  }
  return true;
}

bool lower_returns_in_cf_list(pyr_list *list, returns_state *state)
{
  pyr_list *parent_list = state->cf_list;
  state->cf_list = list;
  bool lowered = false;
  // A step may move or replace what follows the current node, never the node
  // itself (but for an unreachable block, which ends the list): the next
  // node is read after each step.
  for (pyr_cf_node *node = (pyr_cf_node *)pyr_list_first(list); node;) {
    switch (node->type) {
    case pyr_cf_node_block:
      if (remove_if_unreachable(pyr_cf_node_as_block(node), state)) {
        node = nullptr;
        continue;
      }
      lowered |= lower_returns_in_block(pyr_cf_node_as_block(node), state);
      break;
    case pyr_cf_node_if:
      lowered |= lower_returns_in_if(pyr_cf_node_as_if(node), state);
      break;
    case pyr_cf_node_loop:
      lowered |= lower_returns_in_loop(pyr_cf_node_as_loop(node), state);
      break;
    default: break;
    }
    node = pyr_cf_node_is_last(node) ? nullptr : pyr_cf_node_next(node);
  }
  state->cf_list = parent_list;
  return lowered;
}

bool lower_returns_impl(pyr_function_impl *impl)
{
  returns_state state = {};
  state.b = pyr_builder_create(impl);
  bool lowered = lower_returns_in_cf_list(&impl->body, &state);
  bool progress = lowered || state.removed_unreachable;
  if (!progress) {
    pyr_progress(false, impl, pyr_metadata_all);
    return false;
  }
  pyr_progress(true, impl, pyr_metadata_none);
  pyr_rematerialize_derefs_in_use_blocks_impl(impl);
  pyr_repair_ssa_impl(impl);
  return true;
}

} // namespace

bool pyr_lower_returns(pyr_shader *shader)
{
  bool progress = pyr_opt_remove_phis(shader);
  pyr_foreach_function_impl(impl, shader) progress |= lower_returns_impl(impl);
  return progress;
}
