// Dominance: immediate dominators by the iterative scheme of Cooper, Harvey
// and Kennedy over block indices, dominance frontiers, the dominance tree
// and its pre/post numbering for constant-time dominance tests.
#include "compiler/pyr/pyr.h"

// Dominance data is rebuilt only when its metadata is not valid. The pass first makes sure of
// block indices, then iterates immediate dominators to a fixed point and derives frontiers, child
// lists and numbering from them, in that order. During iteration the start block is its own
// dominator, so intersect, which climbs from whichever block has the larger index, always has a
// root to stop at.
static pyr_block *intersect(pyr_block *a, pyr_block *b)
{
  while (a != b) {
    while (a->index > b->index)
      a = a->imm_dom;
    while (b->index > a->index)
      b = b->imm_dom;
  }
  return a;
}

// Without recursion: the tree of a long body is as deep as the body is long.
// Until a block's post index is set, it counts the children walked.
static void calc_dfs_indices(pyr_block *start, uint32_t *counter)
{
  start->dom_pre_index = (*counter)++;
  start->dom_post_index = 0;
  for (pyr_block *b = start; b;) {
    if (b->dom_post_index < b->num_dom_children) {
      pyr_block *child = b->dom_children[b->dom_post_index++];
      child->dom_pre_index = (*counter)++;
      child->dom_post_index = 0;
      b = child;
    } else {
      b->dom_post_index = (*counter)++;
      b = b == start ? nullptr : b->imm_dom;
    }
  }
}

void pyr_calc_dominance_impl(pyr_function_impl *impl)
{
  if (impl->valid_metadata & pyr_metadata_dominance)
    return;
  pyr_metadata_require(impl, pyr_metadata_block_index);

  pyr_block *start = pyr_unstructured_start_block(impl);
  for (pyr_block *b = start; b; b = pyr_block_unstructured_next(b)) {
    b->num_dom_children = 0;
    b->dom_children = nullptr;
    b->dom_pre_index = 0xffffffffu;
    b->dom_post_index = 0;
    b->imm_dom = b == start ? b : nullptr;
    _zuna_set_clear(&b->dom_frontier, nullptr);
  }

  bool progress = true;
  while (progress) {
    progress = false;
    for (pyr_block *b = pyr_block_unstructured_next(start); b; b = pyr_block_unstructured_next(b)) {
      pyr_block *new_idom = nullptr;
      pyr_block_foreach_pred(pred, b) {
        // A predecessor without a dominator has not been reached yet, such as a back edge on the
        // first round, or is unreachable, so it takes no part in the meet.
        if (!pred->imm_dom)
          continue;
        new_idom = new_idom ? intersect(pred, new_idom) : pred;
      }
      if (new_idom != b->imm_dom) {
        b->imm_dom = new_idom;
        progress = true;
      }
    }
  }

  for (pyr_block *b = start; b; b = pyr_block_unstructured_next(b)) {
    if (pyr_block_num_preds(b) < 2)
      continue;
    pyr_block_foreach_pred(pred, b) {
      if (!pred->imm_dom || pred == b->imm_dom)
        continue;
      for (pyr_block *runner = pred; runner != b->imm_dom; runner = runner->imm_dom)
        _zuna_set_add(&runner->dom_frontier, b);
    }
  }

  // Frontier walks are done, so the root loses its self link; otherwise it would be counted as its
  // own child below.
  start->imm_dom = nullptr;

  for (pyr_block *b = start; b; b = pyr_block_unstructured_next(b))
    if (b->imm_dom)
      b->imm_dom->num_dom_children++;
  for (pyr_block *b = start; b; b = pyr_block_unstructured_next(b)) {
    if (b->num_dom_children >= 4)
      b->dom_children = ralloc_array(impl, pyr_block *, b->num_dom_children);
    else if (b->num_dom_children)
      b->dom_children = b->dom_children_inline;
    // The count has sized the array and now restarts as the insertion position for the next loop.
    b->num_dom_children = 0;
  }
  for (pyr_block *b = start; b; b = pyr_block_unstructured_next(b))
    if (b->imm_dom)
      b->imm_dom->dom_children[b->imm_dom->num_dom_children++] = b;

  uint32_t counter = 1;
  calc_dfs_indices(start, &counter);
}

bool pyr_block_dominates(const pyr_block *parent, const pyr_block *child)
{
  // A block dominates itself. An unreachable child keeps pre 0xffffffff and post 0, so every block
  // dominates it.
  return child->dom_pre_index >= parent->dom_pre_index &&
         child->dom_post_index <= parent->dom_post_index;
}

bool pyr_block_is_unreachable(const pyr_block *block)
{
  return block->index != 0 && !block->imm_dom;
}
