// Continue constructs moved to the end of their loop bodies. Every path that
// continues must first reach the end of the body: continue jumps inside ifs
// become a store to a flag register, and the code after them is predicated
// on it. Phis on the edited edges go through registers meanwhile.
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

pyr_def *decl_flag(pyr_builder *b)
{
  pyr_intrinsic_instr *decl = pyr_intrinsic_instr_create(b->shader, pyr_intrinsic_decl_reg);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_NUM_COMPONENTS, 1);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_NUM_ARRAY_ELEMS, 0);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_BIT_SIZE, 1);
  pyr_intrinsic_set(decl, PYR_INTRINSIC_DIVERGENT, 1);
  // The 32 bits are the size of the register handle; the value stored in it is the single bit
  // declared above.
  pyr_def_init(&decl->instr, &decl->def, 1, 32);
  // At the top of the function the declaration dominates each load and store of the flag, however
  // deeply nested.
  pyr_instr_insert(pyr_before_cf_list(&b->impl->body), &decl->instr);
  return &decl->def;
}

void store_flag(pyr_builder *b, pyr_def *flag, bool value)
{
  _pyr_build_store_reg(b, pyr_imm_bool(b, value), flag, {.write_mask = 1});
}

// A final jump of `type` becomes a store of true to the flag.
bool lower_jump(pyr_block *block, pyr_jump_type type, pyr_def *flag)
{
  pyr_jump_instr *jump = pyr_block_last_jump(block);
  if (!jump || jump->type != type)
    return false;
  // Fetched before the removal, since a removed instruction cannot anchor the cursor. With no
  // predecessor the store goes to the start of the block.
  pyr_instr *prev = pyr_instr_prev(&jump->instr);
  pyr_instr_remove_v(&jump->instr);
  pyr_builder b = pyr_builder_at(prev ? pyr_after_instr(prev) : pyr_before_block(block));
  store_flag(&b, flag, true);
  return true;
}

// Walks the ifs of one list, recursing into their branches, and returns whether a jump was
// replaced. Nested loops are skipped because their jumps target those loops. Code behind an if is
// either moved into the branch that still reaches it or guarded by the flag.
bool lower_jumps_in_cf_list(pyr_list *list, pyr_jump_type type, pyr_def *flag)
{
  bool lowered_any = false;
  for (pyr_cf_node *node = (pyr_cf_node *)pyr_list_first(list); node;
       node = pyr_cf_node_is_last(node) ? nullptr : pyr_cf_node_next(node)) {
    if (node->type != pyr_cf_node_if)
      continue;
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    // Recorded before lowering, as lower_jump removes the evidence. Jumps of other types count
    // too: they also keep their branch from reaching the code behind the if.
    const bool then_jumps = pyr_block_ends_in_jump(pyr_if_last_then_block(nif));
    const bool else_jumps = pyr_block_ends_in_jump(pyr_if_last_else_block(nif));
    bool lowered = lower_jump(pyr_if_last_then_block(nif), type, flag);
    lowered |= lower_jump(pyr_if_last_else_block(nif), type, flag);

    pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(node));
    bool follows = !pyr_cf_node_is_last(&after->cf_node) || !pyr_list_is_empty(&after->instr_list);
    if (then_jumps)
      lowered |= lower_jumps_in_cf_list(&nif->then_list, type, flag);
    if (else_jumps)
      lowered |= lower_jumps_in_cf_list(&nif->else_list, type, flag);

    if (follows && lowered) {
      // The moves below change the predecessors of this block, which its phis could not follow.
      pyr_lower_phis_to_regs_block(after, true);
      pyr_cf_list rest;
      pyr_cf_extract(&rest, pyr_after_cf_node(node), pyr_after_cf_list(list));
      // If both branches jump, the rest is unreachable. If one jumps, the rest belongs to the
      // other: "if (c) continue; x;" becomes "if (c) flag = true; else x;" and needs no test of
      // the flag.
      if (then_jumps && else_jumps)
        pyr_cf_delete(&rest);
      else
        pyr_cf_reinsert(&rest, pyr_after_cf_list(then_jumps ? &nif->else_list : &nif->then_list));
      follows = false;
    }

    // Done after the move, so that ifs in the code just appended to this branch are processed too.
    if (!then_jumps)
      lowered |= lower_jumps_in_cf_list(&nif->then_list, type, flag);
    if (!else_jumps)
      lowered |= lower_jumps_in_cf_list(&nif->else_list, type, flag);

    if (follows && lowered) {
      after = pyr_cf_node_as_block(pyr_cf_node_next(node));
      pyr_cf_list rest;
      pyr_cf_extract(&rest, pyr_after_phis(after), pyr_after_cf_list(list));
      // The extraction may have taken `after` along, leaving its phis in a
      // new block behind the if.
      pyr_builder b = pyr_builder_at(pyr_after_phis(pyr_cf_node_as_block(pyr_cf_node_next(node))));
      // The rest goes into the else side and runs only while the flag is false. The walk reaches
      // this guard next, so jumps inside the rest are lowered as well.
      struct pyr_if *guard = pyr_push_if(&b, _pyr_build_load_reg(&b, 1, 1, flag));
      pyr_cf_reinsert(&rest, pyr_before_cf_list(&guard->else_list));
      pyr_pop_if(&b, guard);
    }
    lowered_any |= lowered;
  }
  return lowered_any;
}

bool visit_cf_list(pyr_list *list);

void lower_loop_continue_construct(pyr_loop *loop)
{
  pyr_lower_phis_to_regs_block(pyr_loop_first_block(loop), true);
  pyr_lower_phis_to_regs_block(pyr_loop_first_continue_block(loop), true);

  pyr_block *last = pyr_loop_last_block(loop);
  pyr_jump_instr *jump = pyr_block_last_jump(last);
  // A continue at the very end is redundant, since falling off the body leads to the same place.
  if (jump && jump->type == pyr_jump_continue)
    pyr_instr_remove_v(&jump->instr);
  // The construct can simply be appended when its one entry is the end of the body. A final break,
  // or several continues, requires the flag first.
  if (pyr_block_ends_in_jump(pyr_loop_last_block(loop)) ||
      pyr_block_num_preds(pyr_loop_first_continue_block(loop)) != 1)
    pyr_simplify_loop(loop, pyr_jump_continue);

  pyr_cf_list construct;
  pyr_cf_extract(&construct, pyr_before_cf_list(&loop->continue_list),
                 pyr_after_cf_list(&loop->continue_list));
  // The emptied continue block still shows the edges from the body. With none, no path continues
  // and the construct is dead.
  if (pyr_block_num_preds(pyr_loop_first_continue_block(loop)) == 0)
    pyr_cf_delete(&construct);
  else
    pyr_cf_reinsert(&construct, pyr_after_cf_list(&loop->body));
  pyr_loop_remove_continue_construct(loop);
}

bool visit_cf_list(pyr_list *list)
{
  bool progress = false;
  for (pyr_cf_node *node = (pyr_cf_node *)pyr_list_first(list); node;
       node = pyr_cf_node_is_last(node) ? nullptr : pyr_cf_node_next(node)) {
    if (node->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= visit_cf_list(&nif->then_list);
      progress |= visit_cf_list(&nif->else_list);
    } else if (node->type == pyr_cf_node_loop) {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      // Inner loops go first, so the body is free of nested constructs when this loop is
      // rewritten.
      progress |= visit_cf_list(&loop->body);
      progress |= visit_cf_list(&loop->continue_list);
      if (pyr_loop_has_continue_construct(loop)) {
        lower_loop_continue_construct(loop);
        progress = true;
      }
    }
  }
  return progress;
}

} // namespace

void pyr_simplify_loop(pyr_loop *loop, pyr_jump_type type)
{
  pyr_builder b = pyr_builder_create(pyr_cf_node_get_function(&loop->cf_node));
  pyr_def *flag = decl_flag(&b);
  b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  // Reset at the top of each iteration; otherwise a true left by an earlier one would skip code.
  store_flag(&b, flag, false);
  lower_jumps_in_cf_list(&loop->body, type, flag);
}

bool pyr_lower_continue_constructs(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    if (!visit_cf_list(&impl->body)) {
      pyr_progress(false, impl, pyr_metadata_all);
      continue;
    }
    pyr_progress(true, impl, pyr_metadata_none);
    // Turns the flag and the former phis back into SSA values once all loops of the function are
    // done.
    pyr_lower_reg_intrinsics_to_ssa_impl(impl);
    // Code moved under the flag no longer dominates what follows it.
    pyr_repair_ssa_impl(impl);
    progress = true;
  }
  return progress;
}
