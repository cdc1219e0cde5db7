// Control-flow editing: the only code that changes the shape of a body's
// tree. It keeps the successor/predecessor graph and the phi sources in step
// with every insertion, extraction, reinsertion, deletion and jump change.
#include "compiler/pyr/pyr.h"

// ---------------------------------------------------------------------------
// Graph primitives

static void block_add_pred(pyr_block *succ, pyr_block *pred)
{
  // Duplicates are kept on purpose of the counting: a block whose two successors are the same
  // block is entered twice, and unlink_block_successors removes it twice.
  util_dynarray_append(&succ->predecessors.array, pyr_block *, pred);
}

// Fills the hole with the last entry, so the order of predecessors is not kept: removing A from
// {A, B, C} leaves {C, B}. One call drops one entry, and a block that is not listed changes
// nothing.
static void block_remove_pred(pyr_block *succ, pyr_block *pred)
{
  pyr_block **preds = pyr_block_preds_begin(succ);
  unsigned n = pyr_block_num_preds(succ);
  for (unsigned i = 0; i < n; i++) {
    if (preds[i] == pred) {
      preds[i] = preds[n - 1];
      succ->predecessors.array.size -= sizeof(pyr_block *);
      return;
    }
  }
}

// Overwrites the successor slots without telling the old successors, so a block that still has
// edges must go through unlink_block_successors first. Either successor may be null.
static void link_blocks(pyr_block *pred, pyr_block *succ0, pyr_block *succ1)
{
  pred->successors[0] = succ0;
  pred->successors[1] = succ1;
  if (succ0)
    block_add_pred(succ0, pred);
  if (succ1)
    block_add_pred(succ1, pred);
}

// Drops edges only. The successors' phis keep their sources for this block, and once the slots are
// null those phis can no longer be found from here, so remove_phi_srcs_from_succs has to run
// before it.
static void unlink_block_successors(pyr_block *block)
{
  if (block->successors[1])
    block_remove_pred(block->successors[1], block);
  if (block->successors[0])
    block_remove_pred(block->successors[0], block);
  block->successors[0] = block->successors[1] = nullptr;
}

static void remove_phi_src(pyr_block *block, pyr_block *pred)
{
  pyr_foreach_phi(phi, block) {
    pyr_foreach_phi_src_safe(src, phi) {
      if (src->pred == pred) {
        // The use is unregistered before the memory goes, or the value's list of uses would point
        // at a freed source.
        pyr_src_unregister(&src->src);
        pyr_node_remove(&src->node);
        gc_free(src);
      }
    }
  }
}

static void rekey_phis(pyr_block *block, pyr_block *old_pred, pyr_block *new_pred)
{
  pyr_foreach_phi(phi, block) {
    pyr_foreach_phi_src(src, phi) {
      if (src->pred == old_pred)
        src->pred = new_pred;
    }
  }
}

// Hands the outgoing edges of `source` to `dest`, whose own edges are dropped. Phi sources keep
// their values and only change the predecessor they are keyed to, so no undef is needed.
static void move_successors(pyr_block *source, pyr_block *dest)
{
  pyr_block *s0 = source->successors[0], *s1 = source->successors[1];
  for (pyr_block *succ : {s0, s1}) {
    if (!succ)
      continue;
    block_remove_pred(succ, source);
    rekey_phis(succ, source, dest);
  }
  source->successors[0] = source->successors[1] = nullptr;
  unlink_block_successors(dest);
  link_blocks(dest, s0, s1);
}

static void remove_phi_srcs_from_succs(pyr_block *block)
{
  for (pyr_block *succ : block->successors)
    if (succ)
      remove_phi_src(succ, block);
}

// Gives each phi of `block` a source for a new edge from `pred`. The undefs go at the very start
// of the body, where they dominate every predecessor.
void pyr_insert_phi_undef(pyr_block *block, pyr_block *pred)
{
  pyr_function_impl *impl = block->impl;
  pyr_foreach_phi(phi, block) {
    pyr_undef_instr *undef =
        pyr_undef_instr_create(pyr_impl_shader(impl), phi->def.num_components, phi->def.bit_size);
    pyr_instr_insert(pyr_before_cf_list(&impl->body), &undef->instr);
    pyr_phi_src *src = pyr_phi_instr_add_src(phi, pred, &undef->def);
    pyr_src_register(&src->src);
  }
}

// Null outside a loop. pyr_handle_add_jump uses the result unchecked, so break and continue jumps
// must sit inside one.
static pyr_loop *innermost_loop(pyr_block *block)
{
  for (pyr_cf_node *n = block->cf_node.parent; n; n = n->parent)
    if (n->type == pyr_cf_node_loop)
      return pyr_cf_node_as_loop(n);
  return nullptr;
}

// Links a block by its place in the tree alone, ignoring any jump it ends in. The block must
// already be in its list and have no successors; phis at the targets get undef sources for the new
// edges.
static void block_add_normal_succs(pyr_block *block)
{
  pyr_cf_node *next = pyr_cf_node_next(&block->cf_node);
  if (next) {
    if (next->type == pyr_cf_node_if) {
      struct pyr_if *nif = pyr_cf_node_as_if(next);
      pyr_block *t = pyr_if_first_then_block(nif), *e = pyr_if_first_else_block(nif);
      link_blocks(block, t, e);
      pyr_insert_phi_undef(t, block);
      pyr_insert_phi_undef(e, block);
    } else if (next->type == pyr_cf_node_loop) {
      pyr_block *header = pyr_loop_first_block(pyr_cf_node_as_loop(next));
      link_blocks(block, header, nullptr);
      pyr_insert_phi_undef(header, block);
    }
    // A plain block as next sibling gets no edge.
    return;
  }
  // Without a next sibling the block ends its list, so control goes where the enclosing construct
  // sends it.
  pyr_cf_node *parent = block->cf_node.parent;
  switch (parent->type) {
  case pyr_cf_node_if: {
    // Relies on an if always being followed by a block in its list.
    pyr_block *after = pyr_cf_node_as_block(pyr_cf_node_next(parent));
    link_blocks(block, after, nullptr);
    pyr_insert_phi_undef(after, block);
    break;
  }
  case pyr_cf_node_loop: {
    pyr_loop *loop = pyr_cf_node_as_loop(parent);
    // The end of the body goes to the continue target, while the end of the continue list goes
    // back to the header.
    pyr_block *succ = block == pyr_loop_last_block(loop) ? pyr_loop_continue_target(loop)
                                                         : pyr_loop_first_block(loop);
    link_blocks(block, succ, nullptr);
    pyr_insert_phi_undef(succ, block);
    break;
  }
  case pyr_cf_node_function:
    link_blocks(block, pyr_cf_node_as_function(parent)->end_block, nullptr);
    break;
  default:
    break;
  }
}

// Expects the jump to be the block's last instruction already, and replaces the fall-through edges
// with those of the jump. Phis at the new targets get no source here, unlike in
// block_add_normal_succs.
void pyr_handle_add_jump(pyr_block *block)
{
  pyr_jump_instr *jump = pyr_instr_as_jump(pyr_block_last_instr(block));
  pyr_function_impl *impl = block->impl;
  remove_phi_srcs_from_succs(block);
  unlink_block_successors(block);
  pyr_progress(true, impl, pyr_metadata_none);

  switch (jump->type) {
  case pyr_jump_return:
  case pyr_jump_halt:
  case pyr_jump_abort:
    link_blocks(block, impl->end_block, nullptr);
    break;
  case pyr_jump_break: {
    pyr_loop *loop = innermost_loop(block);
    // The exit of a loop is the block right after it, so a loop needs one as its next sibling.
    link_blocks(block, pyr_cf_node_as_block(pyr_cf_node_next(&loop->cf_node)), nullptr);
    break;
  }
  case pyr_jump_continue:
    link_blocks(block, pyr_loop_continue_target(innermost_loop(block)), nullptr);
    break;
  case pyr_jump_goto:
    link_blocks(block, jump->target, nullptr);
    break;
  case pyr_jump_goto_if:
    // The slots are the reverse of an if's: here slot 0 is the path not taken and slot 1 the
    // jump's target, whereas block_add_normal_succs puts the then side in slot 0.
    link_blocks(block, jump->else_target, jump->target);
    break;
  }
}

// Fall-through edges are wanted when the block lives on without its jump; cleanup_cf_node passes
// false because the block itself is going away.
static void unlink_jump(pyr_block *block, bool add_normal_successors)
{
  remove_phi_srcs_from_succs(block);
  unlink_block_successors(block);
  if (add_normal_successors)
    block_add_normal_succs(block);
}

// Changes edges and phi sources only; the jump instruction is not touched here.
void pyr_handle_remove_jump(pyr_block *block, pyr_jump_type type)
{
  unlink_jump(block, true);
  pyr_progress(true, block->impl, pyr_metadata_none);
}

// ---------------------------------------------------------------------------
// Splitting and stitching

static pyr_block *split_block_beginning(pyr_block *block)
{
  // The new block goes in front and takes all incoming edges and the phis, while `block` keeps the
  // other instructions and its outgoing edges. The two are left unconnected for the caller to link
  // or stitch.
  pyr_block *nb = pyr_block_create(block->impl);
  nb->cf_node.parent = block->cf_node.parent;
  pyr_node_insert_before(&block->cf_node.node, &nb->cf_node.node);

  pyr_block **preds = pyr_block_preds_begin(block);
  unsigned n = pyr_block_num_preds(block);
  for (unsigned i = 0; i < n; i++) {
    pyr_block *pred = preds[i];
    // A predecessor may be `block` itself, as in a loop with a one-block body: its back edge then
    // leads to the new block.
    for (auto &s : pred->successors)
      if (s == block)
        s = nb;
    block_add_pred(nb, pred);
  }
  block->predecessors.array.size = 0;

  // Phis must stay with the predecessors they are keyed to. They lead the block, so the first
  // other instruction ends the move.
  pyr_foreach_instr_safe(instr, block) {
    if (instr->type != pyr_instr_type_phi)
      break;
    pyr_node_remove(&instr->node);
    instr->block = nb;
    pyr_list_push_tail(&nb->instr_list, &instr->node);
  }
  return nb;
}

static pyr_block *split_block_end(pyr_block *block)
{
  pyr_block *nb = pyr_block_create(block->impl);
  nb->cf_node.parent = block->cf_node.parent;
  // Placed in the list before any linking, since block_add_normal_succs reads the siblings and the
  // parent.
  pyr_node_insert_after(&block->cf_node.node, &nb->cf_node.node);
  // A jump keeps its edges with `block`, and the new empty block gets fall-through edges although
  // nothing leads to it. Otherwise the existing edges move over with their phi sources.
  if (pyr_block_ends_in_jump(block))
    block_add_normal_succs(nb);
  else
    move_successors(block, nb);
  return nb;
}

// Cuts the tree at the cursor into two neighbouring blocks with no edge between them. Either may
// be empty, and one of them is the original block: which one depends on the cursor, so callers
// holding block pointers must compare them afterwards.
static void split_block_cursor(pyr_cursor cursor, pyr_block **before, pyr_block **after)
{
  switch (cursor.option) {
  case pyr_cursor_before_block:
    *after = cursor.block;
    *before = split_block_beginning(cursor.block);
    return;
  case pyr_cursor_after_block:
    *before = cursor.block;
    *after = split_block_end(cursor.block);
    return;
  case pyr_cursor_after_instr:
    if (!pyr_instr_next(cursor.instr)) {
      *before = cursor.instr->block;
      *after = split_block_end(cursor.instr->block);
      return;
    }
    // Being after an instruction that has a successor is the same as being before that successor.
    cursor = pyr_before_instr(pyr_instr_next(cursor.instr));
    [[fallthrough]];
  case pyr_cursor_before_instr: {
    pyr_block *block = cursor.instr->block;
    pyr_block *nb = split_block_beginning(block);
    // The phis have already moved with the split, so this carries over the remaining instructions
    // up to the cursor, in order.
    pyr_foreach_instr_safe(instr, block) {
      if (instr == cursor.instr)
        break;
      pyr_node_remove(&instr->node);
      instr->block = nb;
      pyr_list_push_tail(&nb->instr_list, &instr->node);
    }
    *before = nb;
    *after = block;
    return;
  }
  }
}

static void cleanup_cf_node(pyr_cf_node *node, pyr_function_impl *impl);

// Merges `after` into `before` and takes `after` out of the tree. Incoming edges of `after` are
// not carried over, which suits the halves split_block_cursor leaves.
static void stitch_blocks(pyr_block *before, pyr_block *after)
{
  if (pyr_block_ends_in_jump(before)) {
    // Whatever `after` holds would follow the jump and can never run; its
    // values become undefined rather than leaving dangling uses.
    if (!pyr_list_is_empty(&after->instr_list))
      cleanup_cf_node(&after->cf_node, after->impl);
    remove_phi_srcs_from_succs(after);
    unlink_block_successors(after);
    pyr_node_remove(&after->cf_node.node);
    return;
  }
  move_successors(after, before);
  // Done while the instructions are still on their own list; after the append they could not be
  // told from those of `before`.
  pyr_foreach_instr(instr, after) instr->block = before;
  pyr_list_append(&before->instr_list, &after->instr_list);
  pyr_node_remove(&after->cf_node.node);
}

// ---------------------------------------------------------------------------
// Insertion

void pyr_cf_node_insert(pyr_cursor cursor, pyr_cf_node *node)
{
  pyr_block *before, *after;
  split_block_cursor(cursor, &before, &after);
  node->parent = before->cf_node.parent;
  pyr_node_insert_after(&before->cf_node.node, &node->node);

  if (node->type == pyr_cf_node_block) {
    pyr_block *block = pyr_cf_node_as_block(node);
    // The jump's edges have to exist before stitching, which keeps them and discards `after` when
    // the block ends in a jump.
    if (pyr_block_ends_in_jump(block))
      pyr_handle_add_jump(block);
    // The back is stitched first so that the edges travel forward: if `after` leads to S, the
    // inserted block takes over that edge, then `before` takes it from the block along with the
    // instructions.
    stitch_blocks(block, after);
    stitch_blocks(before, block);
    return;
  }

  // After a jump the inserted node is unreachable, and the jump's edges stay as they are.
  if (!pyr_block_ends_in_jump(before)) {
    unlink_block_successors(before);
    if (node->type == pyr_cf_node_loop) {
      link_blocks(before, pyr_loop_first_block(pyr_cf_node_as_loop(node)), nullptr);
    } else {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      link_blocks(before, pyr_if_first_then_block(nif), pyr_if_first_else_block(nif));
    }
  }

  // Branches that do not end in a jump meet again in `after`. A loop gets no such edge, as only a
  // jump leaves it.
  if (node->type == pyr_cf_node_if) {
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    for (pyr_block *last : {pyr_if_last_then_block(nif), pyr_if_last_else_block(nif)}) {
      if (pyr_block_ends_in_jump(last))
        continue;
      unlink_block_successors(last);
      link_blocks(last, after, nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// Extraction, reinsertion and deletion

void pyr_cf_extract(pyr_cf_list *extracted, pyr_cursor begin, pyr_cursor end)
{
  pyr_list_init(&extracted->list);
  // An empty range gives an empty list with a null impl, which pyr_cf_reinsert and pyr_cf_delete
  // both accept because they then visit nothing.
  if (pyr_cursors_equal(begin, end)) {
    extracted->impl = nullptr;
    return;
  }
  pyr_block *block_before, *block_begin, *block_end, *block_after;
  split_block_cursor(begin, &block_before, &block_begin);
  // A split at the end of a block leaves the old block in front of the range. An end cursor naming
  // that block would now lie before the beginning, so it moves to the new block.
  if (end.option == pyr_cursor_after_block && end.block == block_before)
    end.block = block_begin;
  split_block_cursor(end, &block_end, &block_after);
  // Both cursors were in one block. Taking i2 and i3 out of {i1, i2, i3, i4} first leaves {i2, i3,
  // i4} in `block_begin`; the second split moves {i2, i3} to a new `block_end` and leaves {i4}
  // behind, so the range starts at `block_end`.
  if (block_begin == block_after)
    block_begin = block_end;

  extracted->impl = block_begin->impl;
  pyr_progress(true, extracted->impl, pyr_metadata_none);

  pyr_cf_node *node = &block_begin->cf_node;
  pyr_cf_node *stop = &block_end->cf_node;
  for (;;) {
    // Read before the node is unlinked and pushed onto the other list, which overwrites its links.
    pyr_cf_node *next = pyr_cf_node_next(node);
    pyr_node_remove(&node->node);
    node->parent = nullptr;
    pyr_list_push_tail(&extracted->list, &node->node);
    if (node == stop)
      break;
    node = next;
  }
  stitch_blocks(block_before, block_after);
}

static void relink_jump_halt_cf_node(pyr_cf_node *node, pyr_function_impl *impl);

static void relink_cf_list(pyr_list *list, pyr_function_impl *impl)
{
  pyr_list_foreach(pyr_cf_node, child, list) relink_jump_halt_cf_node(child, impl);
}

// Moves a subtree to another function: blocks get the new impl, memory changes owner so that it
// does not die with the old function, and halt jumps lead to the new end block.
static void relink_jump_halt_cf_node(pyr_cf_node *node, pyr_function_impl *impl)
{
  switch (node->type) {
  case pyr_cf_node_block: {
    pyr_block *block = pyr_cf_node_as_block(node);
    block->impl = impl;
    ralloc_steal(impl, block);
    pyr_jump_instr *jump = pyr_block_last_jump(block);
    if (jump && jump->type == pyr_jump_halt) {
      unlink_block_successors(block);
      link_blocks(block, impl->end_block, nullptr);
    }
    break;
  }
  case pyr_cf_node_if:
    ralloc_steal(impl, node);
    relink_cf_list(&pyr_cf_node_as_if(node)->then_list, impl);
    relink_cf_list(&pyr_cf_node_as_if(node)->else_list, impl);
    break;
  case pyr_cf_node_loop:
    ralloc_steal(impl, node);
    relink_cf_list(&pyr_cf_node_as_loop(node)->body, impl);
    relink_cf_list(&pyr_cf_node_as_loop(node)->continue_list, impl);
    break;
  default:
    break;
  }
}

void pyr_cf_reinsert(pyr_cf_list *extracted, pyr_cursor cursor)
{
  if (pyr_list_is_empty(&extracted->list))
    return;
  pyr_function_impl *target = pyr_cursor_current_block(cursor)->impl;
  // Needed only across functions; within one, the impl, the owner and the end block are already
  // right.
  if (target != extracted->impl)
    relink_cf_list(&extracted->list, target);

  pyr_block *before, *after;
  split_block_cursor(cursor, &before, &after);
  pyr_cf_node *parent = before->cf_node.parent;
  // Popping from the head and inserting just before `after` keeps the order. The list ends up
  // empty, so it can be reinserted only once.
  while (pyr_list_node *n = pyr_list_pop_head(&extracted->list)) {
    auto *node = (pyr_cf_node *)n;
    node->parent = parent;
    pyr_node_insert_before(&after->cf_node.node, &node->node);
  }
  stitch_blocks(before, pyr_cf_node_as_block(pyr_cf_node_next(&before->cf_node)));
  // The neighbour is looked up again because the first stitch may have removed it: with a single
  // extracted block, that block has merged into `before`, which is now the one next to `after`.
  stitch_blocks(pyr_cf_node_as_block(pyr_cf_node_prev(&after->cf_node)), after);
}

static void cleanup_cf_list(pyr_list *list, pyr_function_impl *impl)
{
  pyr_list_foreach(pyr_cf_node, child, list) cleanup_cf_node(child, impl);
}

// Empties a subtree so that nothing outside still refers to it: jump edges, phi sources and uses
// go, and values still in use are replaced by undefs at the start of the body.
static void cleanup_cf_node(pyr_cf_node *node, pyr_function_impl *impl)
{
  switch (node->type) {
  case pyr_cf_node_block: {
    pyr_block *block = pyr_cf_node_as_block(node);
    pyr_shader *shader = pyr_impl_shader(impl);
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_jump) {
        pyr_jump_instr *jump = pyr_instr_as_jump(instr);
        unlink_jump(block, false);
        // The condition is a use held by the jump, and has to be dropped as the jump is only taken
        // off the list here.
        if (jump->type == pyr_jump_goto_if)
          pyr_instr_clear_src(instr, &jump->condition);
        pyr_node_remove(&instr->node);
        continue;
      }
      if (pyr_def *def = pyr_instr_def(instr)) {
        // The uses may be outside the subtree or in a part of it not yet cleaned up.
        if (!pyr_def_is_unused(def)) {
          pyr_undef_instr *undef = pyr_undef_instr_create(shader, def->num_components, def->bit_size);
          pyr_instr_insert(pyr_before_cf_list(&impl->body), &undef->instr);
          pyr_def_rewrite_uses(def, &undef->def);
        }
      }
      pyr_instr_remove_v(instr);
    }
    break;
  }
  case pyr_cf_node_if: {
    struct pyr_if *nif = pyr_cf_node_as_if(node);
    cleanup_cf_list(&nif->then_list, impl);
    cleanup_cf_list(&nif->else_list, impl);
    // An if reads its condition without being an instruction, so the instruction walk does not
    // drop this use.
    pyr_src_unregister(&nif->condition);
    break;
  }
  case pyr_cf_node_loop:
    cleanup_cf_list(&pyr_cf_node_as_loop(node)->body, impl);
    cleanup_cf_list(&pyr_cf_node_as_loop(node)->continue_list, impl);
    break;
  case pyr_cf_node_function:
    cleanup_cf_list(&pyr_cf_node_as_function(node)->body, impl);
    break;
  }
}

void pyr_cf_delete(pyr_cf_list *extracted)
{
  // The nodes stay on the list, emptied; they must not be reinserted.
  pyr_list_foreach(pyr_cf_node, node, &extracted->list) cleanup_cf_node(node, extracted->impl);
}

void pyr_remove_after_cf_node(pyr_cf_node *node)
{
  pyr_function_impl *impl = pyr_cf_node_get_function(node);
  pyr_cf_node *end = node;
  while (!pyr_cf_node_is_last(end))
    end = pyr_cf_node_next(end);
  if (end == node)
    return;

  // Splitting a block leaves its phis in the front part, which extraction does not take. They are
  // replaced by undefs first, or they would survive the removal.
  if (node->type != pyr_cf_node_block) {
    pyr_block *next = pyr_cf_node_as_block(pyr_cf_node_next(node));
    pyr_shader *shader = pyr_impl_shader(impl);
    pyr_foreach_phi_safe(phi, next) {
      pyr_undef_instr *undef = pyr_undef_instr_create(shader, phi->def.num_components, phi->def.bit_size);
      pyr_instr_insert(pyr_before_cf_list(&impl->body), &undef->instr);
      pyr_def_rewrite_uses(&phi->def, &undef->def);
      pyr_instr_remove_v(&phi->instr);
    }
  }

  pyr_cf_list extracted;
  pyr_cf_extract(&extracted, pyr_after_cf_node(node), pyr_after_cf_node(end));
  pyr_cf_delete(&extracted);
}

// ---------------------------------------------------------------------------
// Continue constructs

void pyr_loop_add_continue_construct(pyr_loop *loop)
{
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *cont = pyr_block_create(header->impl);
  cont->cf_node.parent = &loop->cf_node;
  pyr_list_push_tail(&loop->continue_list, &cont->cf_node.node);

  // The block before the loop is the one predecessor that enters it from outside; every other edge
  // to the header is a back edge or a continue.
  pyr_block *entry = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  // Header predecessors {entry, A, B} become {entry, cont}, with A and B now leading to `cont`.
  // Only edges change: phi sources in the header stay keyed to A and B.
  pyr_block **preds = pyr_block_preds_begin(header);
  unsigned n = pyr_block_num_preds(header);
  unsigned kept = 0;
  for (unsigned i = 0; i < n; i++) {
    pyr_block *pred = preds[i];
    if (pred == entry) {
      // Compacts in place: `kept` never passes `i`, so no unread entry is overwritten.
      preds[kept++] = pred;
      continue;
    }
    for (auto &s : pred->successors)
      if (s == header)
        s = cont;
    block_add_pred(cont, pred);
  }
  // The cut comes before the link, which appends `cont` to this same array; the other way round,
  // the new entry would be lost.
  header->predecessors.array.size = kept * sizeof(pyr_block *);
  link_blocks(cont, header, nullptr);
}

// Sends every edge into the continue block straight to the header and removes the block. Its
// instructions are not moved, so anything it holds leaves the tree with it.
void pyr_loop_remove_continue_construct(pyr_loop *loop)
{
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *cont = pyr_loop_first_continue_block(loop);
  pyr_block **preds = pyr_block_preds_begin(cont);
  unsigned n = pyr_block_num_preds(cont);
  for (unsigned i = 0; i < n; i++) {
    pyr_block *pred = preds[i];
    for (auto &s : pred->successors)
      if (s == cont)
        s = header;
    block_add_pred(header, pred);
  }
  cont->predecessors.array.size = 0;
  block_remove_pred(header, cont);
  // Cleared by hand, as the header's entry for the block is already gone.
  cont->successors[0] = cont->successors[1] = nullptr;
  pyr_node_remove(&cont->cf_node.node);
}
