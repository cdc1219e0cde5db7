// Loop reshaping for the passes after it: redundant trailing breaks and
// continues go, code after an if moves into the branch that does not jump,
// equal jumps at the ends of both branches become one jump after the if, the
// staying branch of a breaking if moves out of it, two adjacent breaking ifs
// merge, and a loop whose first if breaks on a condition known on entry gets
// its first iteration peeled. Edits that would break SSA go through
// registers; the body is rebuilt into SSA at the end.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

bool ends_in(pyr_block *block, pyr_jump_type type)
{
  pyr_jump_instr *jump = pyr_block_last_jump(block);
  return jump && jump->type == type;
}

// The target's phis become register reads with writes in the predecessors. This must come before a
// jump, or the code in front of it, is moved or removed, because a phi needs one source for each
// predecessor and the edit changes that set.
void lower_target_phis(pyr_block *block)
{
  if (block->successors[0])
    pyr_lower_phis_to_regs_block(block->successors[0], true);
}

// Without a trailing jump this is the end of the block. Either way, code cut or inserted at this
// point leaves the jump as the last instruction, where it has to stay.
pyr_cursor before_jump(pyr_block *block)
{
  pyr_instr *last = pyr_block_last_instr(block);
  return last && last->type == pyr_instr_type_jump ? pyr_before_instr(last) : pyr_after_block(block);
}

bool block_is_empty(pyr_block *block) { return pyr_list_is_empty(&block->instr_list); }

bool list_is_one_empty_block(pyr_list *list)
{
  pyr_cf_node *first = (pyr_cf_node *)pyr_list_first(list);
  return pyr_cf_node_is_last(first) && block_is_empty(pyr_cf_node_as_block(first));
}

// The node must be followed by a block, as the ifs and loops passed here are; the last node of a
// list has nothing behind it to convert.
pyr_block *block_after(pyr_cf_node *node) { return pyr_cf_node_as_block(pyr_cf_node_next(node)); }

// The last-block step; `block` follows the block as edits replace it.
bool opt_loop_last_block(pyr_block *&block, bool continue_mode, bool break_mode)
{
  // Nothing reaches this block, for example because both branches of the if before it jump. That
  // shape is left to opt_loop_one_jump_after.
  if (pyr_block_num_preds(block) == 0)
    return false;
  // A mode says what falling off the end of this block does anyway: continue_mode leads to the
  // back edge, break_mode to a break that follows. A jump of the same kind is then redundant.
  if (pyr_jump_instr *jump = pyr_block_last_jump(block)) {
    if ((jump->type == pyr_jump_break && break_mode) || (jump->type == pyr_jump_continue && continue_mode)) {
      lower_target_phis(block);
      pyr_instr_remove_v(&jump->instr);
      return true;
    }
    // Under an inherited mode, a jump of another kind means that control does not fall off the end
    // here, so the mode says nothing about the code before it.
    if (continue_mode || break_mode)
      return false;
    // Without an inherited mode the block's own jump supplies it, and earlier branches ending in
    // the same jump can be matched against it.
    break_mode = jump->type == pyr_jump_break;
    continue_mode = jump->type == pyr_jump_continue;
  }
  if (!continue_mode && !break_mode)
    return false;
  const pyr_jump_type kind = break_mode ? pyr_jump_break : pyr_jump_continue;

  bool progress = false;
  // Walks back over the ifs in front of the block. For "if (c) { A; break; } B; break;" B moves
  // into the else branch, giving "if (c) { A; break; } else { B } break;", and the recursion below
  // can then drop the inner break.
  for (pyr_cf_node *node = pyr_cf_node_prev(&block->cf_node); node;) {
    if (node->type != pyr_cf_node_if) {
      node = pyr_cf_node_prev(node);
      continue;
    }
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    bool then_jumps = ends_in(pyr_if_last_then_block(nif), kind);
    bool else_jumps = ends_in(pyr_if_last_else_block(nif), kind);
    if (then_jumps || else_jumps) {
      pyr_block *after = block_after(node);
      // With one branch jumping away, phis here have a single source. They are replaced by that
      // source, since the block's contents are about to move into the branch it comes from.
      pyr_remove_single_src_phis_block(after);
      // The moved code will no longer dominate the trailing jump, so values it hands to phis at
      // the jump's target have to travel in registers.
      lower_target_phis(block);
      pyr_cf_list moved;
      // The cut stops short of the trailing jump, which stays behind the if and serves both
      // branches.
      pyr_cf_extract(&moved, pyr_before_block(after), before_jump(block));
      pyr_cf_reinsert(&moved, pyr_after_block(else_jumps ? pyr_if_last_then_block(nif)
                                                          : pyr_if_last_else_block(nif)));
      // The cut may have split the old block, so the block now behind the if is looked up again.
      // As `block` is a reference, the caller also goes on from the new one.
      block = block_after(node);
      progress = true;
    }
    node = pyr_cf_node_prev(node);
  }

  pyr_instr *first = pyr_block_first_instr(block);
  pyr_cf_node *prev = pyr_cf_node_prev(&block->cf_node);
  // If the block is last in its list and holds at most a jump, the ends of both branches of the if
  // before it lead straight to that jump or to the end of the list. The mode is then valid inside
  // the branches as well.
  if (pyr_cf_node_is_last(&block->cf_node) && (!first || pyr_block_last_instr(block) == first) &&
      (!first || first->type == pyr_instr_type_jump) && prev && prev->type == pyr_cf_node_if) {
    struct pyr_if *nif = pyr_cf_node_as_if(prev);
    pyr_block *t = pyr_if_last_then_block(nif), *e = pyr_if_last_else_block(nif);
    // The non-short-circuit |= matters: the else branch has to be processed even when the then
    // branch has already changed.
    progress |= opt_loop_last_block(t, continue_mode, break_mode);
    progress |= opt_loop_last_block(e, continue_mode, break_mode);
  }
  return progress;
}

// I1: both branches end in the same jump and nothing follows the if.
bool opt_loop_one_jump_after(struct pyr_if *nif)
{
  pyr_block *after = block_after(&nif->cf_node);
  pyr_block *t = pyr_if_last_then_block(nif), *e = pyr_if_last_else_block(nif);
  // No predecessors means that neither branch falls through. The block must also be empty and
  // last, because the shared jump is placed in it and nothing may follow a jump.
  if (pyr_block_num_preds(after) != 0 || !pyr_cf_node_is_last(&after->cf_node) || !block_is_empty(after))
    return false;
  pyr_jump_instr *tj = pyr_block_last_jump(t), *ej = pyr_block_last_jump(e);
  if (!tj || !ej || tj->type != ej->type ||
      (tj->type != pyr_jump_break && tj->type != pyr_jump_continue))
    return false;
  const pyr_jump_type type = ej->type;
  // One call covers both branches, since equal jumps in the same loop share a target. It has to
  // run while both edges exist, because afterwards a single edge replaces them.
  lower_target_phis(t);
  // The block after the if was unreachable: the register writes of its
  // undefined phi sources must not run once the branches fall into it.
  pyr_foreach_instr_safe(instr, after) pyr_instr_remove_v(instr);
  pyr_instr_remove_v(&tj->instr);
  pyr_instr_remove_v(&ej->instr);
  pyr_instr_insert(pyr_after_block(after), &pyr_jump_instr_create(pyr_impl_shader(after->impl), type)->instr);
  return true;
}

// I2: the branch that stays moves out of a breaking if.
bool opt_loop_move_staying_branch(struct pyr_if *nif)
{
  pyr_list *other;
  // For "if (c) { break; } else { S } R" the else list is moved, giving "if (c) { break; } S R". S
  // still runs just when c is false, because the other branch leaves the loop.
  if (ends_in(pyr_if_last_then_block(nif), pyr_jump_break))
    other = &nif->else_list;
  else if (ends_in(pyr_if_last_else_block(nif), pyr_jump_break))
    other = &nif->then_list;
  else
    return false;
  // An empty staying branch has nothing to give. Moving it anyway would report progress on every
  // run.
  if (list_is_one_empty_block(other))
    return false;
  pyr_block *after = block_after(&nif->cf_node);
  pyr_block *last = (pyr_block *)pyr_list_last(other);
  // The staying branch ends in a jump of its own, which moves along with it. That works if nothing
  // follows the if, since code behind the moved jump would be cut off.
  if (pyr_block_ends_in_jump(last)) {
    if (!pyr_cf_node_is_last(&after->cf_node) || !block_is_empty(after))
      return false;
    // The jump will leave from a different block, so its target's phis must not name the old one.
    lower_target_phis(last);
  }
  pyr_remove_single_src_phis_block(after);
  pyr_cf_list moved;
  pyr_cf_extract(&moved, pyr_before_cf_list(other), pyr_after_cf_list(other));
  pyr_cf_reinsert(&moved, pyr_after_cf_node(&nif->cf_node));
  return true;
}

// Which side of an if of two one-block branches breaks, the other empty:
// 1 then, 2 else, 0 neither.
int break_side(struct pyr_if *nif)
{
  // Both branches have to be a single block, which also makes the first-block lookups below cover
  // the whole branch.
  if (!pyr_cf_node_is_last((pyr_cf_node *)pyr_list_first(&nif->then_list)) ||
      !pyr_cf_node_is_last((pyr_cf_node *)pyr_list_first(&nif->else_list)))
    return 0;
  pyr_block *t = pyr_if_first_then_block(nif), *e = pyr_if_first_else_block(nif);
  auto only_break = [](pyr_block *b) {
    pyr_instr *first = pyr_block_first_instr(b);
    return first && first == pyr_block_last_instr(b) && ends_in(b, pyr_jump_break);
  };
  if (only_break(t) && block_is_empty(e))
    return 1;
  if (only_break(e) && block_is_empty(t))
    return 2;
  return 0;
}

// The accepted instructions have no side effects and produce a value or a deref, so the merge can
// carry their results past the first if. A store, texture access or phi rejects the block.
bool merge_block_is_simple(pyr_block *block)
{
  pyr_foreach_instr(instr, block) {
    switch (instr->type) {
    case pyr_instr_type_alu:
    case pyr_instr_type_deref:
    case pyr_instr_type_load_const:
      continue;
    case pyr_instr_type_intrinsic:
      if (pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_deref)
        continue;
      return false;
    default:
      return false;
    }
  }
  return true;
}

// I3: two adjacent breaking ifs with only simple work between them.
bool opt_loop_merge_terminators(struct pyr_if *nif, pyr_loop *loop)
{
  // Merging takes away one break edge into the block after the loop. A phi there would be left
  // with a source for a predecessor that is gone, so such loops are refused.
  pyr_instr *after_loop_first = pyr_block_first_instr(block_after(&loop->cf_node));
  if (after_loop_first && after_loop_first->type == pyr_instr_type_phi)
    return false;
  const int side = break_side(nif);
  if (!side)
    return false;
  pyr_block *m = block_after(&nif->cf_node);
  pyr_cf_node *next = pyr_cf_node_next(&m->cf_node);
  if (!next || next->type != pyr_cf_node_if)
    return false;
  struct pyr_if *second = pyr_cf_node_as_if(next);
  // Both ifs must break on the same side; otherwise one "or" or "and" of the conditions could not
  // express both exits.
  if (break_side(second) != side || !merge_block_is_simple(m))
    return false;
  pyr_instr *after_second = pyr_block_first_instr(block_after(next));
  if (after_second && after_second->type == pyr_instr_type_phi)
    return false;

  pyr_shader *shader = pyr_impl_shader(m->impl);
  pyr_block *stay = side == 1 ? pyr_if_first_else_block(nif) : pyr_if_first_then_block(nif);
  pyr_block *brk = side == 1 ? pyr_if_first_then_block(nif) : pyr_if_first_else_block(nif);
  // Both ends of the moved range are noted while it is still in m, because the fixup below walks
  // it backwards in its new block.
  pyr_instr *last_moved = pyr_block_last_instr(m);
  pyr_instr *first_moved = pyr_block_first_instr(m);
  pyr_foreach_instr_safe(instr, m) pyr_instr_move(pyr_after_block(stay), instr);
  // Without its break, this branch falls into m, and the second if takes the exit for both.
  pyr_instr_remove_v(pyr_block_last_instr(brk));

  for (pyr_instr *instr = last_moved; instr;) {
    // The predecessor is read before the instruction is handled, so the walk does not depend on
    // the instruction staying in place.
    pyr_instr *prev = instr == first_moved ? nullptr : pyr_instr_prev(instr);
    if (instr->type == pyr_instr_type_deref) {
      pyr_rematerialize_deref_in_use_blocks(pyr_instr_as_deref(instr));
    } else if (pyr_def *def = pyr_instr_def(instr)) {
      pyr_phi_instr *phi = nullptr;
      pyr_foreach_use_including_if_safe(src, def) {
        if (pyr_src_get_block(src) == stay)
          continue;
        // The phi is created at the first use outside the staying branch; a value used just inside
        // that branch needs none.
        if (!phi) {
          phi = pyr_phi_instr_create(shader);
          pyr_def_init(&phi->instr, &phi->def, def->num_components, def->bit_size);
          // On the breaking path the value was not computed, and its content does not matter
          // there. With side 1 the first condition is true, so "undef or true" still breaks; with
          // side 2 it is false, so "undef and false" still takes the breaking else branch.
          pyr_undef_instr *undef = pyr_undef_instr_create(shader, def->num_components, def->bit_size);
          pyr_instr_insert(before_jump(brk), &undef->instr);
          pyr_phi_instr_add_src(phi, stay, def);
          pyr_phi_instr_add_src(phi, brk, &undef->def);
          pyr_instr_insert(pyr_before_block(m), &phi->instr);
        }
        if (pyr_src_is_if(src))
          pyr_if_rewrite_condition(pyr_src_parent_if(src), &phi->def);
        else
          pyr_src_rewrite(src, &phi->def);
      }
    }
    instr = prev;
  }

  // m now holds just the new phis, so the combined condition goes behind them and directly in
  // front of the second if.
  pyr_builder b = pyr_builder_at(pyr_after_block(m));
  pyr_def *first_cond = nif->condition.def, *second_cond = second->condition.def;
  pyr_def *cond = side == 1 ? pyr_ior(&b, second_cond, first_cond) : pyr_iand(&b, second_cond, first_cond);
  pyr_if_rewrite_condition(second, cond);
  return true;
}

// Whether a scalar is a constant on loop entry through header phis and
// scalar arithmetic.
bool can_constant_fold(pyr_scalar s, pyr_block *header, pyr_block *preheader)
{
  pyr_instr *instr = pyr_def_instr(s.def);
  switch (instr->type) {
  case pyr_instr_type_load_const:
    return true;
  case pyr_instr_type_phi: {
    // On entry a header phi has the value of its preheader source. Looking at that source alone
    // also keeps the recursion from circling through the back edge.
    if (instr->block != header)
      return false;
    pyr_phi_src *src = pyr_phi_get_src_from_block(pyr_instr_as_phi(instr), preheader);
    return src && pyr_src_is_const(src->src);
  }
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const pyr_op_info &info = pyr_op_infos[alu->op];
    for (unsigned i = 0; i < info.num_inputs; i++) {
      // Operations that read several components of an input are refused, because the walk follows
      // one component at a time. With i = phi(0, i + 1), the test "i >= 4" folds: the phi gives 0
      // and 4 is a constant.
      if (info.input_sizes[i] > 1)
        return false;
      if (!can_constant_fold({alu->src[i].src.def, alu->src[i].swizzle[s.comp]}, header, preheader))
        return false;
    }
    return true;
  }
  default:
    return false;
  }
}

// Inner loops are not entered, since a break or continue in them belongs to the inner loop.
bool if_holds_other_jump(pyr_list *list, pyr_block *allowed)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_block) {
      pyr_block *b = pyr_cf_node_as_block(node);
      if (b != allowed && pyr_block_ends_in_jump(b))
        return true;
    } else if (node->type == pyr_cf_node_if) {
      struct pyr_if *inner = pyr_cf_node_as_if(node);
      if (if_holds_other_jump(&inner->then_list, allowed) || if_holds_other_jump(&inner->else_list, allowed))
        return true;
    }
  }
  return false;
}

// L2: the first if of the body breaks on a condition known on entry.
bool opt_loop_peel_initial_break(pyr_loop *loop)
{
  if (pyr_loop_has_continue_construct(loop))
    return false;
  pyr_block *header = pyr_loop_first_block(loop);
  // The two predecessors are the preheader and a single back edge.
  if (pyr_block_ends_in_jump(header) || pyr_block_num_preds(header) != 2)
    return false;
  pyr_cf_node *next = pyr_cf_node_next(&header->cf_node);
  if (!next || next->type != pyr_cf_node_if || !pyr_cf_node_next(next))
    return false;
  struct pyr_if *nif = pyr_cf_node_as_if(next);
  pyr_block *brk = pyr_if_last_then_block(nif);
  if (!ends_in(brk, pyr_jump_break) || !list_is_one_empty_block(&nif->else_list) ||
      if_holds_other_jump(&nif->then_list, brk))
    return false;
  // The copy of the header goes at the end of the body: the back edge must
  // come from there, not from a continue that would skip the copy.
  pyr_block *last = pyr_loop_last_block(loop);
  if (pyr_block_ends_in_jump(last) || (pyr_block_preds_begin(header)[0] != last &&
                                       pyr_block_preds_begin(header)[1] != last))
    return false;

  pyr_block *preheader = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  // Unless unrolling was requested, peeling has to pay off: either a header phi receives a
  // constant from the latch, so the test also folds at the end of the body, or real work follows
  // the if.
  if (loop->control != pyr_loop_control_unroll) {
    if (loop->disable_first_break_peel)
      return false;
    bool constant_from_latch = false;
    pyr_foreach_phi(phi, header) {
      pyr_phi_src *src = pyr_phi_get_src_from_block(phi, last);
      constant_from_latch |= src && pyr_src_is_const(src->src);
    }
    if (!constant_from_latch && !pyr_block_contains_work(block_after(next)))
      return false;
  }
  // Example: done = phi(false on entry, true from the latch) with "if (done) break; X". The peeled
  // test is false, and inside the loop X is followed by a test that is true, so later passes can
  // remove the loop.
  if (!can_constant_fold({nif->condition.def, 0}, header, preheader))
    return false;

  pyr_remove_single_src_phis_block(block_after(next));
  // Closing the loop's values through phis behind it has to come before those phis are lowered
  // further down, so that outside uses read registers too.
  pyr_convert_loop_to_lcssa(loop);
  // Derefs are rebuilt next to their uses before the header's other values go to registers.
  pyr_foreach_instr_safe(instr, header) {
    if (instr->type == pyr_instr_type_deref)
      pyr_rematerialize_deref_in_use_blocks(pyr_instr_as_deref(instr));
  }
  pyr_lower_phis_to_regs_block(header, true);
  pyr_lower_ssa_defs_to_regs_block(header);
  pyr_lower_phis_to_regs_block(block_after(&loop->cf_node), true);

  pyr_cf_list peeled, copy;
  // The piece holds the header and its if. The clone goes to the end of the body and the original
  // in front of the loop, so the body now starts with the code that followed the if.
  pyr_cf_extract(&peeled, pyr_before_block(header), pyr_before_block(block_after(next)));
  hash_table *remap = _zuna_pointer_hash_table_create(nullptr);
  pyr_cf_list_clone(&copy, &peeled, &loop->cf_node, remap);
  _zuna_hash_table_destroy(remap, nullptr);
  pyr_cf_reinsert(&copy, pyr_after_cf_list(&loop->body));
  pyr_cf_reinsert(&peeled, pyr_before_cf_node(&loop->cf_node));

  // This break now stands outside the loop it belonged to, so it must go; its branch simply falls
  // past the loop.
  pyr_instr_remove_v(pyr_block_last_instr(pyr_if_last_then_block(nif)));
  pyr_cf_list moved;
  // The loop moves into the branch that does not break, so it runs just when the peeled test lets
  // it.
  pyr_cf_extract(&moved, pyr_before_cf_node(&loop->cf_node), pyr_after_cf_node(&loop->cf_node));
  pyr_cf_reinsert(&moved, pyr_after_block(pyr_if_last_else_block(nif)));
  loop->disable_first_break_peel = true;
  return true;
}

// The node of `owner`'s list that holds `node` now.
pyr_cf_node *top_node(pyr_cf_node *node, pyr_cf_node *owner)
{
  // Peeling may have put the loop inside an if. Climbing to the child of `owner` yields that if,
  // so the list walk goes on behind it. `node` must lie somewhere below `owner`.
  while (node->parent != owner)
    node = node->parent;
  return node;
}

bool opt_loop_cf_list(pyr_list *list, pyr_loop *loop)
{
  bool progress = false;
  pyr_cf_node *owner = ((pyr_cf_node *)pyr_list_first(list))->parent;
  for (pyr_cf_node *node = (pyr_cf_node *)pyr_list_first(list); node; node = pyr_cf_node_next(node)) {
    switch (node->type) {
    case pyr_cf_node_block: {
      pyr_block *block = pyr_cf_node_as_block(node);
      progress |= opt_loop_last_block(block, false, false);
      node = &block->cf_node;
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *inner = pyr_cf_node_as_loop(node);
      progress |= opt_loop_cf_list(&inner->body, inner);
      // The last block is fetched after the walk over the body, which may have replaced it. In
      // continue mode a trailing continue is redundant, since the end of the body goes to the
      // header anyway.
      pyr_block *last = pyr_loop_last_block(inner);
      progress |= opt_loop_last_block(last, true, false);
      progress |= opt_loop_peel_initial_break(inner);
      node = top_node(node, owner);
      break;
    }
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= opt_loop_cf_list(&nif->then_list, loop);
      progress |= opt_loop_cf_list(&nif->else_list, loop);
      progress |= opt_loop_one_jump_after(nif);
      // This runs before the merge because it empties the staying branch, which break_side
      // demands.
      progress |= opt_loop_move_staying_branch(nif);
      if (loop)
        progress |= opt_loop_merge_terminators(nif, loop);
      break;
    }
    default:
      break;
    }
  }
  return progress;
}

} // namespace

bool pyr_opt_loop(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    if (!impl->structured) // goto form: no ifs and loops to work on
      continue;
    bool progress = opt_loop_cf_list(&impl->body, nullptr);
    pyr_progress(progress, impl, pyr_metadata_none);
    // The edits that put phis into registers all report progress, so without progress there is
    // nothing to convert back.
    if (progress)
      pyr_lower_reg_intrinsics_to_ssa_impl(impl);
    any |= progress;
  }
  return any;
}
