// Dead control flow: ifs on a constant or undefined condition become the
// branch they take, ifs and loops whose work nothing outside them sees go,
// and code after a jump, after an if whose branches both jump, or after a
// loop that never exits is cut away. SSA is repaired afterwards instead of
// going through registers.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// Whatever is still inside the node is deleted with it, so a caller that wants to keep a branch
// must move it out first.
void remove_cf_node(pyr_cf_node *node)
{
  pyr_cf_list list;
  pyr_cf_extract(&list, pyr_before_cf_node(node), pyr_after_cf_node(node));
  pyr_cf_delete(&list);
}

// Moves the taken branch to just behind the if, then deletes the if along with the other branch.
// Phis behind the if name the branch's last block as a predecessor, so they have to be resolved
// before anything moves. The caller must not touch nif afterwards.
void opt_constant_if(struct pyr_if *nif, bool condition)
{
  pyr_list *taken = condition ? &nif->then_list : &nif->else_list;
  pyr_block *last = (pyr_block *)pyr_list_last(taken);
  if (pyr_block_ends_in_jump(last)) {
    // What follows the if can no longer be reached.
    pyr_remove_after_cf_node(&nif->cf_node);
  } else {
    pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(&nif->cf_node));
    // With one branch left, each phi can only have the value that arrives from that branch's last
    // block: a phi of a from then and b from else, under a true condition, becomes a. The loop
    // removes the phi it stands on, hence the safe iterator.
    pyr_foreach_phi_safe(phi, after) {
      pyr_def *value = nullptr;
      pyr_foreach_phi_src(src, phi) if (src->pred == last) value = src->src.def;
      pyr_def_rewrite_uses(&phi->def, value);
      pyr_instr_remove_v(&phi->instr);
    }
  }
  pyr_cf_list list;
  pyr_cf_extract(&list, pyr_before_cf_list(taken), pyr_after_cf_list(taken));
  // The if is still in place here because it anchors the insertion point; it can go only once the
  // branch has been put back.
  pyr_cf_reinsert(&list, pyr_after_cf_node(&nif->cf_node));
  remove_cf_node(&nif->cf_node);
}

// The block a use counts in: the user's block, or for an if condition the
// block before the if.
pyr_block *use_block(const pyr_src *src)
{
  if (pyr_src_is_if(src))
    return pyr_cf_node_as_block(pyr_cf_node_prev(&pyr_src_parent_if(src)->cf_node));
  return pyr_src_parent_instr(src)->block;
}

// Climbs from the block of each use until it meets node, node's parent or the top of the function;
// anything but node means the use lies outside. A use in the defining block needs no climb, since
// callers pass a def_block that is itself within node.
bool def_used_only_inside(pyr_def *def, pyr_block *def_block, pyr_cf_node *node)
{
  pyr_foreach_use_including_if(src, def) {
    pyr_block *block = use_block(src);
    if (block == def_block)
      continue;
    pyr_cf_node *n = block->cf_node.parent;
    while (n && n != node && n != node->parent)
      n = n->parent;
    if (n != node)
      return false;
  }
  return true;
}

bool access_can_reorder(const pyr_intrinsic_instr *intr)
{
  return pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) & ACCESS_CAN_REORDER;
}

// Some loads hold the node as well, though they could be eliminated when unused. A loop that spins
// on shared memory until another invocation writes it therefore stays.
bool intrinsic_keeps_node(const pyr_intrinsic_instr *intr)
{
  if (!(pyr_intrinsic_infos[intr->intrinsic].flags & PYR_INTRINSIC_CAN_ELIMINATE))
    return true;
  switch (intr->intrinsic) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_transpose_amd: {
    pyr_instr *d = pyr_def_instr(intr->src[0].def);
    // A pointer that does not come straight from a deref could point anywhere, so it is taken to
    // have every mode and the load falls under the strict test.
    uint32_t modes = d->type == pyr_instr_type_deref ? pyr_instr_as_deref(d)->modes : pyr_var_all;
    if (modes & (pyr_var_shader_out | pyr_var_mem_ssbo | pyr_var_mem_shared | pyr_var_mem_global))
      return !access_can_reorder(intr);
    return false;
  }
  case pyr_intrinsic_load_global:
  case pyr_intrinsic_load_global_bounded:
  case pyr_intrinsic_load_global_nv:
  case pyr_intrinsic_load_global_transpose_amd:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ssbo_intel:
  case pyr_intrinsic_load_ssbo_qsc:
    return !access_can_reorder(intr);
  case pyr_intrinsic_load_shared:
  case pyr_intrinsic_load_shared2_amd:
  case pyr_intrinsic_load_shared_nv:
  case pyr_intrinsic_load_output:
  case pyr_intrinsic_load_per_vertex_output:
  case pyr_intrinsic_load_per_view_output:
  case pyr_intrinsic_load_pixel_local:
    return true;
  default:
    return false;
  }
}

// Whether an instruction keeps the node whatever reads its value.
bool instr_keeps_node(const pyr_instr *instr, bool inside_loop)
{
  switch (instr->type) {
  case pyr_instr_type_jump: {
    pyr_jump_type t = pyr_instr_as_jump(instr)->type;
    // A break or continue disappears together with its loop, so it is harmless when that loop lies
    // within the node. In an if that merely sits in a larger loop it steers that outer loop and
    // must stay. Return, halt and abort reach past any loop.
    return !inside_loop || t == pyr_jump_return || t == pyr_jump_halt || t == pyr_jump_abort;
  }
  case pyr_instr_type_intrinsic:
    return intrinsic_keeps_node(pyr_instr_as_intrinsic(instr));
  case pyr_instr_type_alu:
  case pyr_instr_type_deref:
  case pyr_instr_type_tex:
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
  case pyr_instr_type_phi:
    return false;
  // Types not listed above, calls among them, are taken to have effects, so a new instruction type
  // is kept until someone adds it to the list.
  default:
    return true;
  }
}

bool node_is_dead(pyr_cf_node *node)
{
  pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(node));
  pyr_instr *first = pyr_block_first_instr(after);
  // A phi behind the node depends on which way control went through it, even if all its sources
  // are defined elsewhere.
  if (first && first->type == pyr_instr_type_phi)
    return false;

  // What keeps a node is mostly a store, late in it: all of its instructions
  // are looked at before the uses of any value are walked.
  pyr_block *first_block = pyr_cf_node_cf_tree_first(node);
  pyr_block *last = pyr_cf_node_cf_tree_last(node);
  for (pyr_block *block = first_block;; block = pyr_block_cf_tree_next(block)) {
    // A loop node encloses all its own blocks. For an if, the parents between the block and the
    // node are searched for a loop.
    bool inside_loop = node->type == pyr_cf_node_loop;
    for (pyr_cf_node *n = block->cf_node.parent; n && n != node && !inside_loop; n = n->parent)
      inside_loop = n->type == pyr_cf_node_loop;
    pyr_foreach_instr(instr, block) {
      if (instr_keeps_node(instr, inside_loop))
        return false;
    }
    if (block == last)
      break;
  }
  for (pyr_block *block = first_block;; block = pyr_block_cf_tree_next(block)) {
    pyr_foreach_instr(instr, block) {
      if (pyr_def *def = pyr_instr_def(instr))
        if (!def_used_only_inside(def, block, node))
          return false;
    }
    if (block == last)
      break;
  }
  return true;
}

bool const_truth(pyr_def *def)
{
  pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(def));
  return pyr_const_value_as_uint(lc->value[0], def->bit_size) != 0;
}

// One edit on a block and what follows it, or false.
bool dead_cf_block(pyr_block *block)
{
  pyr_cf_node *next = pyr_cf_node_next(&block->cf_node);
  if (pyr_block_ends_in_jump(block) && next) {
    pyr_remove_after_cf_node(&block->cf_node);
    return true;
  }
  if (!next)
    return false;
  if (next->type == pyr_cf_node_if) {
    struct pyr_if *nif = pyr_cf_node_as_if(next);
    pyr_instr *cond = pyr_def_instr(nif->condition.def);
    if (cond->type == pyr_instr_type_load_const) {
      opt_constant_if(nif, const_truth(nif->condition.def));
      return true;
    }
    // Either branch would be a valid choice for an undefined condition; the else branch is the one
    // kept.
    if (cond->type == pyr_instr_type_undef) {
      opt_constant_if(nif, false);
      return true;
    }
  }
  if (node_is_dead(next)) {
    remove_cf_node(next);
    return true;
  }
  return false;
}

// Cleans one list of nodes, recursing into ifs and loops. ends_in_jump tells the caller that the
// list finishes with a jump, directly or through an if whose branches both do, which is how an
// enclosing if learns that nothing reaches the code behind it.
bool dead_cf_list(pyr_list *list, bool *ends_in_jump)
{
  bool progress = false;
  *ends_in_jump = false;
  pyr_cf_node *prev = nullptr;
  for (pyr_cf_node *cur = (pyr_cf_node *)pyr_list_first(list); cur;
       prev = cur, cur = pyr_cf_node_next(cur)) {
    switch (cur->type) {
    case pyr_cf_node_block: {
      // Each edit puts something new behind the block, so edits repeat until none applies. The
      // node before the block is not touched by them, which makes prev a reliable place to find
      // the block again.
      while (dead_cf_block(pyr_cf_node_as_block(cur))) {
        progress = true;
        // The edit may have replaced the block.
        cur = prev ? pyr_cf_node_next(prev) : (pyr_cf_node *)pyr_list_first(list);
      }
      if (pyr_block_ends_in_jump(pyr_cf_node_as_block(cur)))
        *ends_in_jump = true;
      break;
    }
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(cur);
      bool then_jumps, else_jumps;
      progress |= dead_cf_list(&nif->then_list, &then_jumps);
      progress |= dead_cf_list(&nif->else_list, &else_jumps);
      if (then_jumps && else_jumps) {
        *ends_in_jump = true;
        pyr_cf_node *after = pyr_cf_node_next(cur);
        // An empty block that closes the list is left alone. Counting its removal as an edit would
        // report progress on a function where nothing changes.
        if (!pyr_list_is_empty(&pyr_cf_node_as_block(after)->instr_list) || !pyr_cf_node_is_last(after)) {
          pyr_remove_after_cf_node(cur);
          return true;
        }
      }
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(cur);
      bool ignored;
      progress |= dead_cf_list(&loop->body, &ignored);
      progress |= dead_cf_list(&loop->continue_list, &ignored);
      pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(cur));
      // No predecessors means that no break leaves the loop, so everything behind it is
      // unreachable. As above, a lone empty block does not count.
      if (pyr_block_num_preds(after) == 0 &&
          (!pyr_list_is_empty(&after->instr_list) || !pyr_cf_node_is_last(&after->cf_node))) {
        pyr_remove_after_cf_node(cur);
        return true;
      }
      break;
    }
    default:
      break;
    }
  }
  return progress;
}

} // namespace

bool pyr_opt_dead_cf(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    if (!impl->structured) // goto form: no ifs and loops to work on
      continue;
    bool ignored;
    bool progress = dead_cf_list(&impl->body, &ignored);
    // A return in the last block goes where control would go anyway.
    if (pyr_jump_instr *jump = pyr_block_last_jump(pyr_impl_last_block(impl))) {
      if (jump->type == pyr_jump_return || (jump->type == pyr_jump_halt && impl_func->is_entrypoint)) {
        pyr_instr_remove_v(&jump->instr);
        progress = true;
      }
    }
    pyr_progress(progress, impl, pyr_metadata_none);
    if (progress) {
      // Cutting and moving blocks can leave a value that no longer dominates its uses. Derefs are
      // rebuilt next to their uses first, so that the SSA repair need not carry them across
      // blocks.
      pyr_rematerialize_derefs_in_use_blocks_impl(impl);
      pyr_repair_ssa_impl(impl);
    }
    any |= progress;
  }
  return any;
}
