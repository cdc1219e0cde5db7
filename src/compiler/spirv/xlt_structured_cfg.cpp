// Structured control flow: the analysis that orders a function's blocks,
// builds its tree of constructs and classifies every branch, and the
// emission of the body as IR ifs and loops from that analysis. Breaks the IR
// nesting cannot say directly become extra IR loops and flag variables.
#include <stdlib.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/spirv/xlt_private.h"

namespace {

constexpr const char *k_missing_selection_merge =
    "An OpSelectionMerge instruction is required to precede an OpBranchConditional instruction that has "
    "different True Label and False Label operands where neither are declared merge blocks or Continue "
    "Targets.";

// A SPIR-V instruction's first word holds the opcode in its low 16 bits and the word count in its
// high 16: 0x000400FA is OpBranchConditional (250) with 4 words.
SpvOp op_of(const uint32_t *w) { return SpvOp(w[0] & SpvOpCodeMask); }
unsigned count_of(const uint32_t *w) { return w[0] >> 16; }

const char *branch_type_name(xlt_branch_type t)
{
  static const char *const names[] = {
      "none", "forward", "if_break", "switch_break", "switch_fallthrough", "loop_break", "loop_continue",
      "loop_back_edge", "discard", "terminate_invocation", "ignore_intersection", "terminate_ray",
      "emit_mesh_tasks", "return", "abort",
  };
  return t < sizeof(names) / sizeof(names[0]) ? names[t] : "unknown";
}

// Holds when the header is its own continue target. Ask it of loops only: cont_pos stays 0 in
// other constructs, so the function construct, which starts at 0, would answer true.
bool xlt_is_single_block_loop(const xlt_construct *c) { return c->first_pos == c->cont_pos; }

xlt_construct *first_of_type(xlt_construct *c, xlt_construct_type type)
{
  for (; c; c = c->parent)
    if (c->type == type)
      return c;
  return nullptr;
}

// A construct covers the positions from first up to but not including end. It comes zeroed from
// the builder's linear context, so its flags, variables and IR nodes start unset and it is not
// freed on its own.
xlt_construct *new_construct(xlt_builder *b, xlt_construct_type type, uint32_t first, uint32_t end)
{
  xlt_construct *c = linear_zalloc(b->lin_ctx, xlt_construct);
  c->type = type;
  c->first_pos = first;
  c->end_pos = end;
  return c;
}

// ---------------------------------------------------------------------------
// 1. The order

xlt_block *block_of(xlt_builder *b, uint32_t id) { return xlt_block_for_label(b, id); }

} // namespace

// The case a block of a switch case falls into, or null: the paths from
// `block` to the switch's merge are searched, true targets first and nested
// constructs skipped. Each block is searched once, so malformed cycles end;
// the walks keep their own stacks, so deep bodies cannot exhaust the
// thread's.
xlt_switch_target *xlt_find_fallthrough_target(xlt_builder *b, const uint32_t *switch_merge, xlt_block *source,
                                               xlt_block *block)
{
  xlt_block *merge_block = block_of(b, switch_merge[1]);
  std::unordered_set<xlt_block *> searched;
  std::vector<xlt_block *> pending{block};
  while (!pending.empty()) {
    block = pending.back();
    pending.pop_back();
    // A block already seen by the ordering walk ends a path too. The merge blocks and continue
    // targets of enclosing constructs are walked before any successors, so a break or continue out
    // of the switch stops here.
    while (block && !block->seen && block != merge_block && searched.insert(block).second) {
      if (block != source && block->switch_case)
        return block->switch_case;
      // A nested header counts as a single step to its merge block; whatever lies inside, the
      // cases of a nested switch included, is not searched.
      if (block->merge) {
        block = block_of(b, block->merge[1]);
        continue;
      }
      xlt_fail_if(b, !block->branch, "Block %u has no terminator", block->label_words[1]);
      const uint32_t *br = block->branch;
      switch (op_of(br)) {
      case SpvOpBranchConditional:
        pending.push_back(block_of(b, br[3]));
        block = block_of(b, br[2]);
        break;
      case SpvOpBranch: block = block_of(b, br[1]); break;
      default: block = nullptr; break;
      }
    }
  }
  return nullptr;
}

namespace {

// Fills the successors of a block whose merge and continue blocks were
// walked, and returns them in the order the walk visits them.
std::vector<xlt_block *> fill_successors(xlt_builder *b, xlt_block *block)
{
  xlt_fail_if(b, !block->branch, "%s", "branch");
  const uint32_t *br = block->branch;
  switch (op_of(br)) {
  case SpvOpBranch:
    block->successors = linear_zalloc_array(b->lin_ctx, xlt_edge, 1);
    block->successors_count = 1;
    block->successors[0].block = block_of(b, br[1]);
    return {block->successors[0].block};
  case SpvOpBranchConditional: {
    block->successors = linear_zalloc_array(b->lin_ctx, xlt_edge, 2);
    block->successors_count = 2;
    block->successors[0].block = block_of(b, br[2]);
    block->successors[1].block = block_of(b, br[3]);
    // Walked in reverse so that after the reversal the then-path comes
    // first, unless the then-path is a case that must follow the other.
    const bool then_is_case = block->successors[0].block->switch_case != nullptr;
    return {block->successors[then_is_case ? 0 : 1].block, block->successors[then_is_case ? 1 : 0].block};
  }
  case SpvOpSwitch: {
    pyr_list cases;
    pyr_list_init(&cases);
    xlt_parse_switch(b, br, count_of(br), &cases);
    xlt_switch_target *default_case =
        pyr_list_is_empty(&cases) ? nullptr : reinterpret_cast<xlt_switch_target *>(pyr_list_first(&cases));
    xlt_fail_if(b, !(default_case && default_case->is_default), "%s", "default_case && default_case->is_default");
    // The fall-through search ends at the merge block.
    xlt_fail_if(b, !block->merge, "The OpSwitch of block %u has no OpSelectionMerge", block->label_words[1]);
    // The default comes first in the list whatever it falls into. Moved beside its target, it ends
    // up next to it in the block order: if the default falls into case 2, the order becomes case
    // 1, default, case 2 instead of default, case 1, case 2.
    if (xlt_switch_target *into = xlt_find_fallthrough_target(b, block->merge, default_case->block,
                                                               default_case->block)) {
      pyr_node_remove(&default_case->node);
      pyr_node_insert_after(&into->node, &default_case->node);
    }
    block->successors = linear_zalloc_array(b->lin_ctx, xlt_edge, pyr_list_length(&cases));
    std::vector<xlt_block *> walk;
    pyr_list_foreach_reverse(xlt_switch_target, cse, &cases) {
      walk.push_back(cse->block);
      block->successors[block->successors_count++].block = cse->block;
    }
    return walk;
  }
  default:
    // The pre-pass records terminators only: the rest leave the function
    // or the invocation.
    block->successors = linear_zalloc_array(b->lin_ctx, xlt_edge, 1);
    // The single edge keeps the null block of its zeroed memory, by which classify_branches knows
    // that control goes nowhere else in this function.
    block->successors_count = 1;
    return {};
  }
}

// The depth-first walk that appends each block to block_order after
// everything it leads to: the merge block first, then a loop's continue
// target, then the successors.
void structured_post_order_traversal(xlt_builder *b, xlt_block *root)
{
  // One suspended step of the walk. next first holds the merge block and, for a loop, the continue
  // target; once these are done it is refilled with the successors, and successors_done tells the
  // two rounds apart.
  struct frame {
    xlt_block *block;
    std::vector<xlt_block *> next;
    size_t at;
    bool successors_done;
  };
  std::vector<frame> stack;
  auto enter = [&](xlt_block *block) {
    if (block->seen)
      return;
    block->seen = true;
    frame f{block, {}, 0, false};
    // Finishing the merge block before the body puts it behind the body once the list is reversed.
    // A header H with then-block T, else-block E and merge M is appended as M, E, T, H and so
    // ordered H, T, E, M, at positions 0 to 3.
    if (block->merge) {
      f.next.push_back(block_of(b, block->merge[1]));
      if (op_of(block->merge) == SpvOpLoopMerge)
        f.next.push_back(block_of(b, block->merge[2]));
    }
    stack.push_back(std::move(f));
  };
  enter(root);
  while (!stack.empty()) {
    frame &f = stack.back();
    if (f.at < f.next.size()) {
      // enter may grow the stack and move the frames, so f must not be used after this call; the
      // loop fetches it anew.
      enter(f.next[f.at++]);
      continue;
    }
    if (!f.successors_done) {
      f.successors_done = true;
      f.next = fill_successors(b, f.block);
      f.at = 0;
      continue;
    }
    xlt_block *block = f.block;
    stack.pop_back();
    xlt_function *func = b->func;
    xlt_fail_if(b, func->num_ordered >= func->num_blocks, "%s", "func->num_ordered < func->num_blocks");
    func->block_order[func->num_ordered++] = block;
  }
}

int cmp_succ_block_pos(const void *a, const void *c)
{
  const xlt_edge *x = static_cast<const xlt_edge *>(a), *y = static_cast<const xlt_edge *>(c);
  const uint32_t px = x->block ? x->block->pos : 0, py = y->block ? y->block->pos : 0;
  return px < py ? -1 : px > py ? 1 : 0;
}

} // namespace

const char *xlt_construct_type_to_string(xlt_construct_type type)
{
  static const char *const names[] = {"function", "selection", "loop", "continue", "switch", "case"};
  return type < 6 ? names[type] : "unknown";
}

namespace {

// ---------------------------------------------------------------------------
// 2. Constructs

// Makes c the innermost construct of the block, inside its previous one.
void insert_construct(xlt_block *block, xlt_construct *c)
{
  c->parent = block->parent;
  block->parent = c;
}

uint32_t pos_of(xlt_builder *b, uint32_t label) { return block_of(b, label)->pos; }

// Creates the constructs that the merge instructions declare, with ranges in block positions, and
// hangs them on header, case and continue blocks. Headers are taken in block order, so a case or
// continue block has its construct before its own merge is looked at, and that merge's construct
// goes inside. The parent links are provisional: nest_constructs resets those of loops, switches
// and declared selections.
void build_constructs(xlt_builder *b, xlt_function *func)
{
  for (uint32_t i = 0; i < func->num_ordered; i++) {
    xlt_block *block = func->block_order[i];
    if (!block->merge)
      continue;
    const uint32_t *merge = block->merge;
    const SpvOp merge_op = op_of(merge);
    const SpvOp branch_op = op_of(block->branch);
    const uint32_t end_pos = pos_of(b, merge[1]);
    xlt_fail_if(b, end_pos <= block->pos, "The merge block %u does not follow its header %u", merge[1],
                block->label_words[1]);
    if (merge_op == SpvOpLoopMerge) {
      xlt_fail_if(b, branch_op != SpvOpBranch && branch_op != SpvOpBranchConditional,
                  "A loop header must end in OpBranch or OpBranchConditional");
      xlt_construct *loop = new_construct(b, xlt_construct_type_loop, block->pos, end_pos);
      loop->cont_pos = pos_of(b, merge[2]);
      xlt_fail_if(b, loop->cont_pos < loop->first_pos || loop->cont_pos >= end_pos,
                  "The continue target %u lies outside its loop", merge[2]);
      insert_construct(block, loop);
      if (!xlt_is_single_block_loop(loop)) {
        xlt_construct *cont = new_construct(b, xlt_construct_type_continue, loop->cont_pos, end_pos);
        cont->parent = loop;
        func->block_order[loop->cont_pos]->parent = cont;
      }
      if (branch_op == SpvOpBranchConditional) {
        xlt_assert(b, block->successors_count == 2);
        const uint32_t t = block->successors[0].block->pos, f = block->successors[1].block->pos;
        // With both targets strictly inside the body, neither being the merge or the continue
        // target, the header is also an if without a declared merge. It is accepted with a
        // warning: a loop at 2 with continue target 6 and branch targets 3 and 4 gets a selection
        // 2->6 inside it, ending where the continue construct starts.
        if (t > loop->first_pos && t < loop->cont_pos && f > loop->first_pos && f < loop->cont_pos) {
          xlt_warn(b, "%s", k_missing_selection_merge);
          xlt_construct *sel = new_construct(b, xlt_construct_type_selection, loop->first_pos, loop->cont_pos);
          sel->true_pos = t;
          sel->false_pos = f;
          insert_construct(block, sel);
        }
      }
    } else if (branch_op == SpvOpSwitch) {
      xlt_assert(b, merge_op == SpvOpSelectionMerge);
      xlt_construct *swtch = new_construct(b, xlt_construct_type_switch, block->pos, end_pos);
      insert_construct(block, swtch);
      pyr_list cases;
      pyr_list_init(&cases);
      xlt_parse_switch(b, block->branch, count_of(block->branch), &cases);
      pyr_list_foreach(xlt_switch_target, cse, &cases) {
        xlt_block *case_block = cse->block;
        // A target equal to the merge block is an empty case and gets no construct, so later code
        // has to expect switch edges without one.
        if (case_block->pos < end_pos) {
          xlt_construct *c = new_construct(b, xlt_construct_type_case, case_block->pos, end_pos);
          c->parent = swtch;
          xlt_assert(b, case_block->parent == NULL || case_block->parent == swtch);
          case_block->parent = c;
        } else {
          xlt_assert(b, cse->block->pos == end_pos);
        }
      }
      // The cases were all opened up to the switch's end. Sorted by position, each now ends where
      // the next one starts: cases at 2 and 5 with the merge at 8 become 2->5 and 5->8. An edge to
      // the merge block sorts last and stops the loop.
      qsort(block->successors, block->successors_count, sizeof(xlt_edge), cmp_succ_block_pos);
      for (uint32_t s = 1; s < block->successors_count && block->successors[s].block->pos < end_pos; s++) {
        xlt_construct *prev_cse = first_of_type(block->successors[s - 1].block->parent, xlt_construct_type_case);
        xlt_assert(b, prev_cse);
        prev_cse->end_pos = block->successors[s].block->pos;
      }
    } else {
      xlt_assert(b, merge_op == SpvOpSelectionMerge);
      xlt_assert(b, branch_op == SpvOpBranchConditional);
      xlt_assert(b, block->successors_count == 2);
      xlt_construct *sel = new_construct(b, xlt_construct_type_selection, block->pos, end_pos);
      sel->true_pos = block->successors[0].block ? block->successors[0].block->pos : 0;
      sel->false_pos = block->successors[1].block ? block->successors[1].block->pos : 0;
      insert_construct(block, sel);
    }
  }
}

// ---------------------------------------------------------------------------
// 3. Nesting

void nest_constructs(xlt_builder *b, xlt_function *func)
{
  // The sweep below keeps a stack of the constructs open at the current block and appends a
  // construct to construct_list when it opens. The list thus has parents before children and start
  // positions that never fall, which check_constructs and the emission rely on.
  xlt_construct *fn = new_construct(b, xlt_construct_type_function, 0, func->num_ordered);
  pyr_list_init(&func->construct_list);
  pyr_list_push_tail(&func->construct_list, &fn->node);
  std::vector<xlt_construct *> stack{fn};
  auto top = [&] { return stack.back(); };
  auto open = [&](xlt_construct *c) {
    pyr_list_push_tail(&func->construct_list, &c->node);
    stack.push_back(c);
  };
  for (uint32_t i = 0; i < func->num_ordered; i++) {
    xlt_block *block = func->block_order[i];
    // Several constructs can end at one block. The function construct stays, as its end lies one
    // past the last block.
    while (stack.size() > 1 && top()->end_pos == block->pos)
      stack.pop_back();
    // Continue and case constructs open before the block's own merge is handled, because a block
    // that starts one of them may also be a header, and that header's construct belongs inside.
    if (top()->type == xlt_construct_type_loop && !xlt_is_single_block_loop(top()) && block->pos == top()->cont_pos) {
      xlt_construct *c = first_of_type(block->parent, xlt_construct_type_continue);
      xlt_fail_if(b, !c || c->parent != top(), "%s", "c->parent == top_construct(&stack)");
      open(c);
    }
    if (top()->type == xlt_construct_type_switch) {
      xlt_block *header = func->block_order[top()->first_pos];
      for (uint32_t s = 0; s < header->successors_count; s++) {
        if (header->successors[s].block != block)
          continue;
        if (xlt_construct *c = first_of_type(block->parent, xlt_construct_type_case)) {
          xlt_fail_if(b, c->parent != top(), "%s", "c->parent == top_construct(&stack)");
          open(c);
        }
        break;
      }
    }
    if (block->merge && op_of(block->merge) == SpvOpSelectionMerge) {
      xlt_construct *c = block->parent;
      xlt_assert(b, c && (c->type == xlt_construct_type_selection || c->type == xlt_construct_type_switch));
      c->parent = top();
      open(c);
    } else if (block->merge) {
      // A loop header that build_constructs gave an undeclared selection has that selection as its
      // innermost construct, with the loop behind it; the loop must open first.
      xlt_construct *loop = block->parent, *sel = nullptr;
      if (loop && loop->type == xlt_construct_type_selection) {
        sel = loop;
        loop = loop->parent;
      }
      xlt_assert(b, loop && loop->type == xlt_construct_type_loop);
      loop->parent = top();
      open(loop);
      if (sel)
        open(sel);
    }
    // From here on parent is the innermost construct containing the block, for plain blocks as
    // well as headers.
    block->parent = top();
  }
  // Catches ranges that overlap without nesting: with an outer 1->5 and an inner 2->7, the outer
  // one is not on top when block 5 arrives, so it is not popped there and is still on the stack
  // here.
  xlt_assert(b, stack.size() == 1);
  xlt_assert(b, top()->type == xlt_construct_type_function);
  uint32_t n = 0;
  pyr_list_foreach(xlt_construct, c, &func->construct_list) c->number = n++;
}

// ---------------------------------------------------------------------------
// 4. Checks and innermost constructs

void check_constructs(xlt_builder *b, xlt_function *func)
{
  pyr_list_foreach(xlt_construct, c, &func->construct_list) {
    c->join_pos = c->end_pos;
    if (c->type == xlt_construct_type_function) {
      xlt_assert(b, c->parent == NULL);
      continue;
    }
    xlt_assert(b, c->parent);
    if (c->type == xlt_construct_type_continue)
      xlt_assert(b, c->parent->type == xlt_construct_type_loop);
    if (c->type == xlt_construct_type_case)
      xlt_assert(b, c->parent->type == xlt_construct_type_switch);
    // Parents precede children in the list, so the innermost links can be taken from a parent that
    // is already finished.
    c->innermost_loop = c->type == xlt_construct_type_loop ? c : c->parent->innermost_loop;
    c->innermost_switch = c->type == xlt_construct_type_switch ? c : c->parent->innermost_switch;
    // In the header of a switch nested in a case, innermost_case still names the outer case, which
    // is why xlt_emit_branch compares its parent with the switch.
    c->innermost_case = c->type == xlt_construct_type_case ? c : c->parent->innermost_case;
  }
}

// ---------------------------------------------------------------------------
// 5. Early merges

void find_early_merges(xlt_builder *b, xlt_function *func)
{
  for (uint32_t i = 0; i < func->num_ordered; i++) {
    xlt_block *block = func->block_order[i];
    xlt_construct *sel = block->parent;
    if (!block->merge || block->successors_count != 2 || sel->type != xlt_construct_type_selection)
      continue;
    // The path that comes first in the order fills [first, second). If one of its blocks branches
    // to the second path's start or later, but before the merge, both paths meet there. With
    // targets 3 and 5, end 9 and block 4 branching to 7, join_pos becomes 7; a branch to 5 makes
    // it 5, an if with no else-path. When one target is the merge itself, no position qualifies
    // and join_pos stays at the end.
    const uint32_t first = std::min(sel->true_pos, sel->false_pos), second = std::max(sel->true_pos, sel->false_pos);
    for (uint32_t p = first; p < second; p++) {
      xlt_block *x = func->block_order[p];
      uint32_t found = 0, at = 0;
      for (uint32_t s = 0; s < x->successors_count; s++) {
        const xlt_block *t = x->successors[s].block;
        if (t && t->pos >= second && t->pos < sel->end_pos) {
          xlt_fail_if(b, found++ && t->pos != at, "A single selection construct cannot have multiple early merges");
          at = t->pos;
        }
      }
      if (found) {
        sel->join_pos = at;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// 6. Branch classification

void mark_relay(xlt_construct *from, xlt_construct *to, bool brk)
{
  // Marks the constructs a jump passes on its way out, without the one it aims at. relay_outward
  // looks at these marks as the constructs close and repeats the jump.
  for (xlt_construct *c = from; c && c != to; c = c->parent)
    (brk ? c->relay_break : c->relay_continue) = true;
}

// Takes the single edge with a null block that fill_successors leaves on a terminator.
// OpUnreachable is handled as a return, and with terminate_invocation_as_kill set
// OpTerminateInvocation takes the discard path of xlt_emit_branch.
xlt_branch_type classify_terminator(xlt_builder *b, xlt_block *block)
{
  xlt_assert(b, block->successors_count == 1);
  xlt_assert(b, block->successors[0].block == NULL);
  switch (op_of(block->branch)) {
  case SpvOpReturn:
  case SpvOpReturnValue:
  case SpvOpUnreachable: return xlt_branch_type_return;
  case SpvOpKill: return xlt_branch_type_discard;
  case SpvOpTerminateInvocation:
    return b->options.terminate_invocation_as_kill ? xlt_branch_type_discard : xlt_branch_type_terminate_invocation;
  case SpvOpIgnoreIntersectionKHR: return xlt_branch_type_ignore_intersection;
  case SpvOpTerminateRayKHR: return xlt_branch_type_terminate_ray;
  case SpvOpAbortKHR: return xlt_branch_type_abort;
  case SpvOpEmitMeshTasksEXT: return xlt_branch_type_emit_mesh_tasks;
  default: xlt_fail(b, "%s is not a block terminator", spirv_op_to_string(op_of(block->branch)));
  }
}

void log_construct(xlt_builder *b, const char *which, const xlt_construct *c)
{
  xlt_logf(b, XLT_DEBUG_ERROR, 0, "    %s construct '%s': %u -> %u  (merge=%u then=%u else=%u)", which,
           xlt_construct_type_to_string(c->type), c->first_pos, c->end_pos, c->join_pos, c->true_pos,
           c->false_pos);
}

// The order of the tests decides. Loop edges come first, so a branch to a block that ends both a
// loop and its continue construct is a loop break; then come edges out of the switch or into
// another case, then the end of a selection. What remains must go forward inside the innermost
// construct. Besides returning the type, this records on the constructs what the emission needs,
// such as relay marks and fall-through targets.
xlt_branch_type classify(xlt_builder *b, xlt_block *block, xlt_block *target_block)
{
  xlt_construct *inner = block->parent;
  const uint32_t pos = block->pos, target = target_block->pos;
  if (xlt_construct *innermost_loop = inner->innermost_loop) {
    // In a one-block loop the continue target is the header, so the branch is a back edge instead.
    // A block at or behind the continue target is past the body and cannot continue again.
    if (!xlt_is_single_block_loop(innermost_loop) && target == innermost_loop->cont_pos &&
        pos < innermost_loop->cont_pos) {
      mark_relay(inner, innermost_loop, false);
      return xlt_branch_type_loop_continue;
    }
    if (target == innermost_loop->end_pos) {
      mark_relay(inner, innermost_loop, true);
      return xlt_branch_type_loop_break;
    }
    if (target == innermost_loop->first_pos) {
      xlt_assert(b, inner->type == xlt_construct_type_continue || xlt_is_single_block_loop(innermost_loop));
      return xlt_branch_type_loop_back_edge;
    }
  }
  if (xlt_construct *innermost_switch = inner->innermost_switch) {
    if (target == innermost_switch->end_pos) {
      xlt_construct *cse = inner->innermost_case;
      // Leaving the case from its last block needs nothing, as control runs out of the IR if by
      // itself. From an earlier block the rest of the case must be skipped, so the case asks for
      // an IR loop to break out of: in a case 3->7, a break in block 4 asks for one and a break in
      // block 6 does not.
      if (cse && pos != cse->end_pos - 1) {
        cse->wants_loop = true;
        mark_relay(inner, cse, true);
      }
      return xlt_branch_type_switch_break;
    }
    if (inner != innermost_switch) {
      xlt_construct *innermost_cse = inner->innermost_case;
      xlt_assert(b, innermost_cse);
      xlt_assert(b, innermost_cse->parent == innermost_switch);
      if (target_block->switch_case) {
        xlt_construct *target_cse = target_block->parent ? target_block->parent->innermost_case : nullptr;
        xlt_fail_if(b, !target_cse || target_cse->parent != innermost_switch, "%s",
                    "target_cse->parent == innermost_switch");
        target_cse->fallthrough_target = true;
        return xlt_branch_type_switch_fallthrough;
      }
    }
  }
  if (inner->type == xlt_construct_type_selection) {
    if (block->merge)
      return xlt_branch_type_forward;
    if (target == inner->end_pos) {
      inner->wants_loop = pos + 1 != target &&
                          !(inner->join_pos == target && pos + 1 == std::max(inner->true_pos, inner->false_pos));
      return xlt_branch_type_if_break;
    }
  }
  // Only back edges go back; any other backward branch is no structure either.
  if (target >= inner->end_pos || target <= pos) {
    xlt_logf(b, XLT_DEBUG_ERROR, 0,
             "SPIR-V parsing FAILED:\n    Unrecognized branch from block pos %u (id=%u) to block pos %u (id=%u)",
             pos, block->label_words[1], target, target_block->label_words[1]);
    log_construct(b, "Inner", inner);
    if (inner->parent)
      log_construct(b, "Outer", inner->parent);
    xlt_fail(b, "Unable to identify branch type");
  }
  return xlt_branch_type_forward;
}

void classify_branches(xlt_builder *b, xlt_function *func)
{
  for (uint32_t i = 0; i < func->num_ordered; i++) {
    xlt_block *block = func->block_order[i];
    xlt_assert(b, block->parent);
    for (uint32_t s = 0; s < block->successors_count; s++) {
      xlt_edge &e = block->successors[s];
      e.branch_type = e.block ? classify(b, block, e.block) : classify_terminator(b, block);
    }
  }
}

// ---------------------------------------------------------------------------
// 7. Debug output

unsigned depth_of(const xlt_construct *c)
{
  unsigned d = 0;
  for (c = c->parent; c; c = c->parent)
    d++;
  return d;
}

} // namespace

// Prints one line per block: label id, position, then each edge as target position and type. Label
// 12 at position 3 branching on to 5 gives "[id=12    ]    3 -> 5/forward"; a terminator has no
// target and prints its type alone.
void print_ordered_blocks(const xlt_function *func, FILE *f)
{
  for (uint32_t i = 0; i < func->num_ordered; i++) {
    const xlt_block *block = func->block_order[i];
    fprintf(f, "[id=%-6u] %4u", block->label_words[1], block->pos);
    if (block->successors_count) {
      fprintf(f, " ->");
      for (uint32_t s = 0; s < block->successors_count; s++) {
        fprintf(f, " ");
        if (block->successors[s].block)
          fprintf(f, "%u/", block->successors[s].block->pos);
        fprintf(f, "%s", branch_type_name(block->successors[s].branch_type));
      }
    }
    if (!block->seen)
      fprintf(f, "  NOT VISITED");
    fprintf(f, "\n");
  }
}

void print_constructs(const xlt_function *func, FILE *f)
{
  pyr_list_foreach(xlt_construct, c, &func->construct_list) {
    for (unsigned d = depth_of(c); d; d--)
      fprintf(f, "    ");
    fprintf(f, "C%u/%s ", c->number, xlt_construct_type_to_string(c->type));
    fprintf(f, "  %u->%u", c->first_pos, c->end_pos);
    if (c->join_pos)
      fprintf(f, "  merge=%u", c->join_pos);
    if (c->true_pos)
      fprintf(f, "  then=%u", c->true_pos);
    if (c->false_pos)
      fprintf(f, "  else=%u", c->false_pos);
    if (c->wants_loop)
      fprintf(f, "  nloop");
    if (c->relay_break)
      fprintf(f, "  break_prop");
    if (c->relay_continue)
      fprintf(f, "  continue_prop");
    if (c->type == xlt_construct_type_loop) {
      if (xlt_is_single_block_loop(c))
        fprintf(f, "  single_block_loop");
      else
        fprintf(f, "  cont=%u", c->cont_pos);
    }
    if (c->type == xlt_construct_type_case) {
      const xlt_switch_target *t = func->block_order[c->first_pos]->switch_case;
      if (t && t->is_default) {
        fprintf(f, " [default]");
      } else if (t) {
        fprintf(f, " [values:");
        util_dynarray_foreach(&t->literals, uint64_t, v) fprintf(f, " %lu", (unsigned long)*v);
        fprintf(f, "]");
      }
    }
    fprintf(f, "\n");
  }
}

// Runs the passes in an order that must be kept. Ranges compare block positions, so the block
// order comes first; nesting needs the ranges, the innermost links need the nesting, and
// classification needs those links and join_pos. The results stay on the blocks and constructs for
// xlt_emit_cf_func_structured. Blocks the walk does not reach are not in block_order and get no
// position here.
void xlt_build_structured_cfg(xlt_builder *b, const uint32_t *, const uint32_t *)
{
  pyr_list_foreach(xlt_function, func, &b->functions) {
    b->func = func;
    func->block_order = linear_zalloc_array(b->lin_ctx, xlt_block *, func->num_blocks);
    func->num_ordered = 0;
    structured_post_order_traversal(b, func->first_block);
    // The walk appends a block after what it leads to, so reversing the list puts headers before
    // their bodies. The entry block is appended last and lands at 0.
    for (uint32_t i = 0, j = func->num_ordered - 1; i < j; i++, j--) {
      xlt_block *t = func->block_order[i];
      func->block_order[i] = func->block_order[j];
      func->block_order[j] = t;
    }
    for (uint32_t i = 0; i < func->num_ordered; i++)
      func->block_order[i]->pos = i;
    build_constructs(b, func);
    nest_constructs(b, func);
    check_constructs(b, func);
    find_early_merges(b, func);
    classify_branches(b, func);
    if (zuna_spirv_debug & XLT_DEBUG_STRUCTURED) {
      printf("\nBLOCKS (%u):\n", func->num_ordered);
      print_ordered_blocks(func, stdout);
      printf("\nCONSTRUCTS (%u):\n", pyr_list_length(&func->construct_list));
      print_constructs(func, stdout);
      printf("\n");
    }
  }
  b->func = nullptr;
}

// ---------------------------------------------------------------------------
// Emission

namespace {

pyr_variable *flag_variable(xlt_builder *b, const char *name)
{
  // The false is stored at the cursor, so the place of the call decides how often the flag is
  // reset: before an IR loop once on entry, inside one on each iteration.
  pyr_variable *var = pyr_local_variable_create(b->nb.impl, &glsl_type_builtin_bool, name);
  pyr_store_var(&b->nb, var, pyr_imm_bool(&b->nb, false), 1);
  return var;
}

void set_flag(xlt_builder *b, pyr_variable *var) { pyr_store_var(&b->nb, var, pyr_imm_true(&b->nb), 1); }

// if (flag) <jump>
void jump_if_flag(xlt_builder *b, pyr_variable *var, pyr_jump_type type)
{
  pyr_if *nif = pyr_push_if(&b->nb, pyr_load_var(&b->nb, var));
  pyr_jump(&b->nb, type);
  pyr_pop_if(&b->nb, nif);
}

// The case constructs between a block and `to` that have IR loops, whose
// break flags their inner constructs' closing code reads on the way out.
unsigned xlt_set_break_vars_between(xlt_builder *b, xlt_construct *from, xlt_construct *to)
{
  xlt_assert(b, from);
  unsigned count = 0;
  for (xlt_construct *c = from; c && c != to; c = c->parent) {
    if (c->break_var) {
      xlt_assert(b, c->nloop);
      count++;
      // The flag of from itself is not needed: the jump leaves its IR loop directly. For a loop
      // break from a selection inside a case inside a loop, each with an IR loop, this flags the
      // case and returns 2.
      if (c != from)
        set_flag(b, c->break_var);
    } else {
      xlt_assert(b, !c->nloop);
    }
  }
  return count;
}

void xlt_emit_break_for_construct(xlt_builder *b, xlt_block *block, xlt_construct *to_break)
{
  xlt_assert(b, to_break);
  xlt_assert(b, to_break->nloop);
  // With no IR loop in between, a plain break reaches to_break. Otherwise the jump leaves only the
  // innermost IR loop, and the flags let relay_outward repeat it as the constructs close, until
  // to_break is left.
  if (xlt_set_break_vars_between(b, block->parent, to_break) > 0)
    set_flag(b, to_break->break_var);
  pyr_jump(&b->nb, pyr_jump_break);
}

// Cuts a literal to the selector's width, so that both sides of the compare have the same range:
// for an 8-bit selector 0xFFFFFFFF becomes 0xFF. Width 64 is left alone because a shift by 64 is
// undefined.
pyr_def *imm_for_selector(xlt_builder *b, uint64_t value, unsigned bit_size)
{
  if (bit_size == 1)
    value = value != 0;
  else if (bit_size < 64)
    value &= (uint64_t(1) << bit_size) - 1;
  return pyr_imm_intN_t(&b->nb, value, bit_size);
}

// Builds the test for one case, true when the selector equals one of its literals. With cases {1,
// 2} and {5}, the default's test is the negated OR of the compares with 1, 2 and 5. Literals
// recorded on the default target need no compare, as the negation already covers them. The
// recursion goes one level deep, since only non-default targets are passed on.
pyr_def *xlt_switch_case_condition(xlt_builder *b, xlt_construct *swtch, pyr_def *sel, xlt_switch_target *target)
{
  xlt_assert(b, swtch->type == xlt_construct_type_switch);
  xlt_fail_if(b, !target, "A case of the switch has no target record");
  if (!target->is_default) {
    pyr_def *cond = pyr_imm_bool(&b->nb, false);
    util_dynarray_foreach(&target->literals, uint64_t, v)
      cond = pyr_ior(&b->nb, cond, pyr_ieq(&b->nb, sel, imm_for_selector(b, *v, sel->bit_size)));
    return cond;
  }
  xlt_block *header = b->func->block_order[swtch->first_pos];
  pyr_def *any = pyr_imm_bool(&b->nb, false);
  for (uint32_t s = 0; s < header->successors_count; s++) {
    xlt_switch_target *t = header->successors[s].block->switch_case;
    if (t && !t->is_default)
      any = pyr_ior(&b->nb, any, xlt_switch_case_condition(b, swtch, sel, t));
  }
  return pyr_inot(&b->nb, any);
}

// The instruction has four words, or five when w[4] names a payload. It ends its block, so a halt
// follows the launch.
void emit_mesh_tasks(xlt_builder *b, xlt_block *block)
{
  xlt_assert(b, block);
  xlt_assert(b, block->branch);
  const uint32_t *w = block->branch;
  xlt_assert(b, (w[0] & SpvOpCodeMask) == SpvOpEmitMeshTasksEXT);
  const unsigned count = count_of(w);
  xlt_fail_if(b, count != 4 && count != 5, "Invalid EmitMeshTasksEXT.");
  pyr_def *comps[3];
  for (unsigned i = 0; i < 3; i++) {
    comps[i] = xlt_get_pyr_ssa(b, w[1 + i]);
    xlt_fail_if(b, comps[i]->num_components != 1, "EmitMeshTasksEXT needs scalar group counts");
  }
  pyr_def *dims = pyr_vec(&b->nb, comps, 3);
  if (count == 5)
    _pyr_build_launch_mesh_workgroups_with_payload_deref(&b->nb, dims, &xlt_pyr_deref(b, w[4])->def);
  else
    _pyr_build_launch_mesh_workgroups(&b->nb, dims, {.base = 0, .range = 0});
  pyr_jump(&b->nb, pyr_jump_halt);
}

// Emits at the cursor whatever an edge needs beyond running into the next block. Forward edges
// need nothing because blocks are emitted in order, and back edges nothing because an IR loop
// repeats by itself. Flags stored here are read later by relay_outward or, for a fall-through, by
// the target case's condition.
void xlt_emit_branch(xlt_builder *b, xlt_block *block, const xlt_edge *succ)
{
  xlt_construct *parent = block->parent;
  switch (succ->branch_type) {
  case xlt_branch_type_none: xlt_fail(b, "%s", "!\"invalid branch type\"");
  case xlt_branch_type_forward:
  case xlt_branch_type_loop_back_edge: return;
  case xlt_branch_type_if_break: {
    xlt_construct *inner_if = parent;
    xlt_assert(b, inner_if->type == xlt_construct_type_selection);
    if (inner_if->nloop)
      xlt_emit_break_for_construct(b, block, inner_if);
    return;
  }
  case xlt_branch_type_switch_break: {
    xlt_construct *swtch = parent->innermost_switch;
    xlt_assert(b, swtch);
    xlt_construct *cse = parent->innermost_case;
    // innermost_case can belong to an outer switch, hence the parent test. A case without an IR
    // loop is left from its last block, where no jump is needed.
    if (cse && cse->parent == swtch && cse->nloop)
      xlt_emit_break_for_construct(b, block, cse);
    return;
  }
  case xlt_branch_type_switch_fallthrough: {
    xlt_construct *cse = parent->innermost_case;
    xlt_assert(b, cse);
    xlt_construct *swtch = cse->parent;
    xlt_assert(b, swtch->type == xlt_construct_type_switch);
    xlt_assert(b, succ->block->switch_case != NULL);
    xlt_construct *target = succ->block->parent ? succ->block->parent->innermost_case : nullptr;
    xlt_assert(b, target != NULL && target->type == xlt_construct_type_case);
    xlt_assert(b, target->parent == swtch);
    xlt_assert(b, target->fallthrough_var);
    // The target case ORs this flag into its condition, so it runs even though the selector
    // matches none of its literals.
    set_flag(b, target->fallthrough_var);
    if (cse->nloop)
      xlt_emit_break_for_construct(b, block, cse);
    return;
  }
  case xlt_branch_type_loop_break: {
    xlt_construct *loop = parent->innermost_loop;
    xlt_assert(b, loop);
    xlt_emit_break_for_construct(b, block, loop);
    // A break that leaves through the continue construct or a one-block loop
    // is no initial break to peel.
    if (parent->type == xlt_construct_type_continue || xlt_is_single_block_loop(loop))
      loop->nloop->disable_first_break_peel = true;
    return;
  }
  case xlt_branch_type_loop_continue: {
    xlt_construct *loop = parent->innermost_loop;
    xlt_assert(b, loop);
    xlt_construct *to_continue = loop;
    xlt_assert(b, to_continue->type == xlt_construct_type_loop);
    xlt_assert(b, to_continue->nloop);
    // With IR loops in between, an IR continue would act on the innermost of them. The code leaves
    // that one with a break instead and notes the continue in cont_var, which relay_outward tests
    // once the loop's own level is reached.
    if (xlt_set_break_vars_between(b, parent, loop) > 0) {
      set_flag(b, loop->cont_var);
      pyr_jump(&b->nb, pyr_jump_break);
    } else {
      pyr_jump(&b->nb, pyr_jump_continue);
    }
    return;
  }
  case xlt_branch_type_discard:
    if (!b->convert_discard_to_demote) {
      if (b->shader->options && b->shader->options->discard_is_demote)
        _pyr_build_demote(&b->nb);
      else
        _pyr_build_terminate(&b->nb);
    } else {
      // A demoted invocation goes on running, so inside a loop a break is emitted as well.
      _pyr_build_demote(&b->nb);
      if (parent->innermost_loop)
        xlt_emit_break_for_construct(b, block, parent->innermost_loop);
    }
    return;
  case xlt_branch_type_terminate_invocation: _pyr_build_terminate(&b->nb); return;
  case xlt_branch_type_ignore_intersection:
    _pyr_build_ignore_ray_intersection(&b->nb);
    pyr_jump(&b->nb, pyr_jump_halt);
    return;
  case xlt_branch_type_terminate_ray:
    _pyr_build_terminate_ray(&b->nb);
    pyr_jump(&b->nb, pyr_jump_halt);
    return;
  case xlt_branch_type_emit_mesh_tasks: emit_mesh_tasks(b, block); return;
  case xlt_branch_type_return:
    xlt_emit_ret_store(b, block);
    pyr_jump(&b->nb, pyr_jump_return);
    return;
  case xlt_branch_type_abort: xlt_handle_abort(b, block->branch, count_of(block->branch)); return;
  default: xlt_fail(b, "Invalid branch type");
  }
}

// Don't-unroll wins when both hints are set. Bits 2 to 8 (0x1fc) are accepted without effect, so a
// mask of 4 gives none, while a mask with only higher bits fails.
pyr_loop_control loop_control(xlt_builder *b, uint32_t mask)
{
  if (mask == 0)
    return pyr_loop_control_none;
  if (mask & SpvLoopControlDontUnrollMask)
    return pyr_loop_control_dont_unroll;
  if (mask & SpvLoopControlUnrollMask)
    return pyr_loop_control_unroll;
  if (mask & 0x1fc)
    return pyr_loop_control_none;
  xlt_fail(b, "Invalid loop control");
}

pyr_selection_control selection_control(xlt_builder *b, uint32_t mask)
{
  if (mask == 0)
    return pyr_selection_control_none;
  if (mask & SpvSelectionControlDontFlattenMask)
    return pyr_selection_control_dont_flatten;
  if (mask & SpvSelectionControlFlattenMask)
    return pyr_selection_control_flatten;
  xlt_fail(b, "Invalid selection control");
}

// Replays the analysis as IR, one block at a time. For each block the caller runs close,
// enter_path, open for the constructs starting there, the block's instructions and then branch.
// The stack holds the constructs the cursor is in, the function construct at the bottom; their nif
// and nloop are the IR nodes to be popped when they close.
struct emitter {
  xlt_builder *b;
  xlt_function *func;
  std::vector<xlt_construct *> stack;

  xlt_construct *top() { return stack.back(); }

  // Step a: closes the constructs that end (or join) at the block; true
  // when something closed.
  bool close(xlt_block *block)
  {
    bool closed = false;
    while (stack.size() > 1 && (block->pos == top()->end_pos || block->pos == top()->join_pos)) {
      closed = true;
      xlt_construct *c = top();
      // Where a construct has both nodes, the if lies inside the IR loop and so is popped first.
      if (c->nif) {
        if (c->join_pos != c->end_pos && block->pos == c->join_pos) {
          // An early merge: the paths join here, the rest runs on both.
          pyr_pop_if(&b->nb, c->nif);
          xlt_fail_if(b, !(block->pos < c->end_pos), "%s", "block->pos < top->end_pos");
          // An if (true) takes the old if's place, so the construct remains open and its end finds
          // an if to pop. With join 7 and end 9 it holds blocks 7 and 8. Setting join_pos to the
          // end keeps this step from happening twice.
          c->nif = pyr_push_if(&b->nb, pyr_imm_true(&b->nb));
          c->join_pos = c->end_pos;
          return true;
        }
        xlt_fail_if(b, !(block->pos == c->end_pos), "%s", "block->pos == top->end_pos");
        pyr_pop_if(&b->nb, c->nif);
      }
      if (c->nloop) {
        // The IR loop of a selection or case exists only to be broken out of and must run once.
        // Without a break at its end it would repeat, so one is added unless the last block
        // already jumps.
        if (c->type != xlt_construct_type_loop) {
          pyr_block *last = pyr_loop_last_block(c->nloop);
          if (!pyr_block_ends_in_jump(last)) {
            b->nb.cursor = pyr_after_block(last);
            pyr_jump(&b->nb, pyr_jump_break);
          }
        }
        pyr_pop_loop(&b->nb, c->nloop);
      }
      if (c->type == xlt_construct_type_selection || c->type == xlt_construct_type_loop ||
          c->type == xlt_construct_type_case)
        relay_outward(c);
      stack.pop_back();
    }
    return closed;
  }

  // Step a3: repeats a break or continue that left this construct's IR loop
  // (or passed by it) at the next IR loop outward.
  void relay_outward(xlt_construct *top)
  {
    xlt_construct *parent_with_nloop = top->parent;
    while (parent_with_nloop && !parent_with_nloop->nloop)
      parent_with_nloop = parent_with_nloop->parent;
    if (!parent_with_nloop)
      return;
    xlt_construct *loop = parent_with_nloop;
    // Take a continue from a selection in a case in a loop, each with an IR loop. Closing the
    // selection tests the case's break_var and breaks; closing the case finds the loop itself next
    // and tests its cont_var to continue.
    const bool at_loop = loop == top->innermost_loop;
    if (top->relay_continue && at_loop) {
      xlt_assert(b, loop != top);
      jump_if_flag(b, loop->cont_var, pyr_jump_continue);
    }
    // A continue passing an IR loop of an inner construct first leaves the
    // construct that holds it: its break flag was set on the way in.
    if (top->relay_break || (top->relay_continue && !at_loop)) {
      xlt_assert(b, parent_with_nloop->break_var);
      jump_if_flag(b, parent_with_nloop->break_var, pyr_jump_break);
    }
  }

  // Step b: the cursor enters the then- or else-path of a selection.
  void enter_path(xlt_block *block, bool closed)
  {
    xlt_construct *c = top();
    xlt_fail_if(b, !(block->pos < c->end_pos), "%s", "block->pos < top->end_pos");
    // After a close the cursor already stands where the block belongs. This matters for an early
    // merge at the else-target: the block is still false_pos, but nif is now the if (true), and
    // moving into its else-list would leave the code unreachable.
    if (closed || c->type != xlt_construct_type_selection)
      return;
    if (block->pos != c->true_pos && block->pos != c->false_pos)
      return;
    xlt_assert(b, c->nif);
    xlt_block *header = func->block_order[c->first_pos];
    xlt_fail_if(b, header->successors_count != 2, "%s", "header->successors_count == 2");
    b->nb.cursor = pyr_after_cf_list(block->pos == c->true_pos ? &c->nif->then_list : &c->nif->else_list);
  }

  // Step c: opens one construct starting at the block.
  void open(xlt_construct *c, xlt_block *block)
  {
    switch (c->type) {
    case xlt_construct_type_selection:
      // The header's own instructions go inside this IR loop too; the if is pushed later by
      // branch, once the condition is available.
      if (c->wants_loop) {
        c->break_var = flag_variable(b, "if_break");
        c->nloop = pyr_push_loop(&b->nb);
      }
      break;
    case xlt_construct_type_loop:
      c->break_var = flag_variable(b, "loop_break");
      c->nloop = pyr_push_loop(&b->nb);
      // Created inside the loop so that each iteration starts with it false; a true left from the
      // previous iteration would cause a wrong continue. break_var is set only on the way out, so
      // it is created before the loop.
      c->cont_var = flag_variable(b, "loop_continue");
      if (!xlt_is_single_block_loop(c))
        pyr_loop_add_continue_construct(c->nloop);
      xlt_fail_if(b, count_of(block->merge) < 4, "OpLoopMerge needs a loop control");
      c->nloop->control = loop_control(b, block->merge[3]);
      break;
    case xlt_construct_type_continue:
      xlt_assert(b, c->parent->nloop);
      pyr_push_continue(&b->nb, c->parent->nloop);
      break;
    case xlt_construct_type_switch:
      for (uint32_t s = 0; s < block->successors_count; s++) {
        xlt_block *target = block->successors[s].block;
        if (target->pos >= c->end_pos)
          continue;
        xlt_construct *cse = target->parent ? target->parent->innermost_case : nullptr;
        xlt_fail_if(b, !cse || cse->type != xlt_construct_type_case, "%s", "c->type == xlt_construct_type_case");
        // The flags are created in the switch header, ahead of the cases: an earlier case sets the
        // flag of a later one, and creating it when that later case opens would reset it to false.
        if (cse->fallthrough_target && !cse->fallthrough_var)
          cse->fallthrough_var = flag_variable(b, "fallthrough");
      }
      break;
    case xlt_construct_type_case: {
      xlt_construct *swtch = c->parent;
      xlt_block *header = func->block_order[swtch->first_pos];
      pyr_def *sel = xlt_get_pyr_ssa(b, header->branch[1]);
      // A switch has no IR node of its own: its cases become ifs in a row, each testing the
      // header's selector. If case 2 falls into case 3, the latter runs on sel == 3 or its
      // fall-through flag.
      pyr_def *cond = xlt_switch_case_condition(b, swtch, sel, block->switch_case);
      if (c->fallthrough_var)
        cond = pyr_ior(&b->nb, cond, pyr_load_var(&b->nb, c->fallthrough_var));
      if (c->wants_loop) {
        c->break_var = flag_variable(b, "case_break");
        c->nloop = pyr_push_loop(&b->nb);
      }
      c->nif = pyr_push_if(&b->nb, cond);
      break;
    }
    case xlt_construct_type_function: xlt_fail(b, "A second function construct");
    }
    stack.push_back(c);
  }

  // Step e: the block's branch.
  void branch(xlt_block *block)
  {
    xlt_construct *parent = block->parent;
    b->spirv_offset = size_t(block->branch - b->words) * 4;
    // The header of a switch emits no branch, as the tests sit in the case constructs that follow.
    if (parent->type == xlt_construct_type_switch) {
      xlt_fail_if(b, block->pos != parent->first_pos, "Block %u lies in a switch but in none of its cases",
                  block->label_words[1]);
      return;
    }
    if (block->successors_count == 1) {
      xlt_assert(b, block->successors[0].branch_type != xlt_branch_type_none);
      xlt_emit_branch(b, block, &block->successors[0]);
      return;
    }
    xlt_fail_if(b, block->successors_count != 2, "Block %u has %u successors", block->label_words[1],
                block->successors_count);
    const xlt_edge *s = block->successors;
    const bool same = s[0].block == s[1].block;
    pyr_def *cond;
    // Equal labels make the condition irrelevant, so it is not read and only the first edge is
    // emitted.
    if (same) {
      cond = pyr_imm_true(&b->nb);
    } else {
      cond = xlt_get_pyr_ssa(b, block->branch[1]);
      xlt_fail_if(b, cond->num_components != 1 || cond->bit_size != 1, "OpBranchConditional needs a bool condition");
    }
    pyr_if *nif = pyr_push_if(&b->nb, cond);
    xlt_emit_branch(b, block, &s[0]);
    if (!same) {
      pyr_push_else(&b->nb, nif);
      xlt_emit_branch(b, block, &s[1]);
    }
    pyr_pop_if(&b->nb, nif);
    if (parent->type == xlt_construct_type_selection && block->pos == parent->first_pos) {
      xlt_assert(b, parent->nif == NULL);
      xlt_assert(b, block->merge != NULL);
      // The if becomes the construct's own: enter_path moves the cursor between its lists, and
      // close pops it at the join or the end.
      parent->nif = nif;
      if (op_of(block->merge) == SpvOpSelectionMerge)
        nif->control = selection_control(b, block->merge[2]);
      b->nb.cursor = pyr_after_cf_list(&nif->then_list);
    } else if (s[0].branch_type == xlt_branch_type_forward) {
      // Only one side can hold the blocks that follow, so two different forward targets without a
      // construct fail.
      xlt_fail_if(b, s[1].branch_type == xlt_branch_type_forward && !same, "%s", k_missing_selection_merge);
      b->nb.cursor = pyr_after_cf_list(&nif->then_list);
    } else if (s[1].branch_type == xlt_branch_type_forward) {
      // For an if (c) break in a loop body the first edge jumps out, so the blocks that follow go
      // into the else-list.
      b->nb.cursor = pyr_after_cf_list(&nif->else_list);
    }
  }
};

} // namespace

// Emits one analysed function, opening and closing constructs as the blocks go by in order;
// handler gets the instructions between the leading phis and the merge or branch.
// xlt_build_structured_cfg must have run before, as it fills construct_list and the edge types.
void xlt_emit_cf_func_structured(xlt_builder *b, xlt_function *func, xlt_instruction_handler handler)
{
  emitter e{b, func, {}};
  // After the parameter loads of the pre-pass.
  b->nb.cursor = pyr_after_cf_list(&b->nb.impl->body);
  xlt_fail_if(b, pyr_list_is_empty(&func->construct_list), "The function was not analysed");
  xlt_construct *current = reinterpret_cast<xlt_construct *>(pyr_list_first(&func->construct_list));
  xlt_assert(b, current->type == xlt_construct_type_function);
  e.stack.push_back(current);
  pyr_list_node *next = pyr_node_next(&current->node);
  for (uint32_t i = 0; i < func->num_ordered; i++) {
    xlt_block *block = func->block_order[i];
    const bool closed = e.close(block);
    e.enter_path(block, closed);
    // The list is ordered by first_pos, so one running pointer is enough. A block may open several
    // constructs, a loop and its selection for instance, the outer one first.
    for (; next; next = pyr_node_next(next)) {
      xlt_construct *c = reinterpret_cast<xlt_construct *>(next);
      if (c->first_pos != block->pos)
        break;
      e.open(c, block);
    }
    const uint32_t *end = block->merge ? block->merge : block->branch;
    const uint32_t *w = xlt_foreach_instruction(b, block->label_words, end, xlt_handle_phis_first_pass);
    xlt_foreach_instruction(b, w, end, handler);
    // The marker goes in before branch moves the cursor into other lists, so it lies at the end of
    // the block's own code.
    block->end_marker = xlt_insert_nop(b);
    e.branch(block);
  }
  xlt_fail_if(b, e.stack.size() != 1, "%s", "count_construct_stack(&stack) == 1");
}
