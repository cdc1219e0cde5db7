/*
 * Unreachable blocks, reconvergence points, the physical control-flow graph
 * and the branch-stack depth of one variant.
 */
#include <algorithm>
#include <vector>

#include "util/ralloc.h"
#include "util/rb_tree.h"
#include "util/u_worklist.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_shader.h"

// Drops blocks other than the first that have no predecessors, and works out where threads split
// by a branch meet again, which blocks follow one another physically and how deep the branch stack
// gets. Blocks are numbered in layout order and edges that jump are kept as intervals of block
// indices, so a worklist can spread reconvergence points outward from the divergent branches.
// Results land in block flags, physical edge lists and the variant's branchstack. The analysis may
// run twice on one variant, the second run overwriting the first one's block flags.
static bool block_has_end(struct qsc_block *block)
{
   qsc_foreach_instr (i, &block->instr_list)
      if (i->opc == OPC_END)
         return true;
   return false;
}

// The walk follows list order, so a removal can leave a later successor without predecessors and
// take it in the same pass. A successor already passed is caught only by another call, which the
// return value lets the caller decide on.
bool qsc_remove_unreachable(struct qsc_ir *ir)
{
   bool progress = false;
   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   for (struct qsc_list *n = ir->blocks.next, *next = n->next; n != &ir->blocks; n = next, next = n->next) {
      struct qsc_block *block = qsc_container_of(n, struct qsc_block, node);
      if (block == first || block->preds_count)
         continue;
      if (block_has_end(block)) {
         /* Emptied down to its end, which no longer reads anything. */
         qsc_foreach_instr_safe (i, &block->instr_list) {
            if (i->opc == OPC_END)
               i->num_srcs = 0;
            else
               qsc_list_del(&i->node);
         }
      } else {
         for (unsigned s = 0; s < 2; s++) {
            struct qsc_block *succ = block->succs[s];
            if (!succ)
               continue;
            // Phi sources run parallel to the predecessor list, so both get the same move: the
            // last entry fills slot p, then both shrink by one. Removing A from A, B, C leaves C,
            // B.
            const unsigned p = qsc_block_get_pred_index(succ, block);
            const unsigned last = succ->preds_count - 1;
            qsc_foreach_instr (phi, &succ->instr_list) {
               if (phi->opc != OPC_META_PHI)
                  break;
               if (p != last)
                  phi->srcs[p] = phi->srcs[last];
               phi->num_srcs--;
            }
            if (p != last)
               succ->preds[p] = succ->preds[last];
            succ->preds_count--;
         }
      }
      qsc_list_del(&block->node);
      progress = true;
   }
   return progress;
}

namespace {

// Start is the end with the lower index, so for a back edge it is the loop header and not the
// branching block.
struct edge {
   uinterval_node node;
   struct qsc_block *start;
   struct qsc_block *end;
};

struct block_record {
   // Lowest block index from which divergence may still be pending here. It only falls, which
   // makes the worklist run dry.
   uint32_t first_divergent_pred;
   // The value above as of the last visit; a revisit handles only edges starting between the new
   // and the old value.
   uint32_t first_processed_divergent_pred;
   uint32_t divergence_count;
   uint32_t index; /* for the worklist */
};

void calc_reconvergence(struct qsc_shader_variant *v, bool all_branches)
{
   struct qsc_ir *ir = v->backend_ir;
   void *ctx = ralloc_context(nullptr);

   std::vector<struct qsc_block *> blocks;
   qsc_foreach_block (b, &ir->blocks) {
      b->index = uint32_t(blocks.size());
      b->reconverges = false;
      b->physical_preds_count = 0;
      b->physical_succs_count = 0;
      blocks.push_back(b);
   }
   const uint32_t n = uint32_t(blocks.size());
   std::vector<block_record> rec(n);
   std::vector<edge> edges;
   // The trees point at nodes inside this vector, so it must not reallocate. Two successors per
   // block bound its size.
   edges.reserve(2 * size_t(n));
   rb_tree forward, backward;
   rb_tree_init(&forward);
   rb_tree_init(&backward);

   /* Edges. */
   for (struct qsc_block *b : blocks) {
      rec[b->index] = {0xffffffffu, 0xffffffffu, 0, b->index};
      for (unsigned s = 0; s < 2; s++) {
         struct qsc_block *succ = b->succs[s];
         if (succ) {
            if (!all_branches)
               qsc_block_link_physical(b, succ);
            if (succ->index > b->index + 1) {
               edges.push_back({{}, b, succ});
               // Covers just the blocks jumped over: an edge from 2 to 5 covers 3 and 4. A
               // fallthrough edge skips nothing and gets no entry.
               edges.back().node.interval = {b->index + 1, succ->index - 1};
               uinterval_tree_insert(&forward, &edges.back().node);
            } else if (succ->index <= b->index) {
               edges.push_back({{}, succ, b});
               // The test keeps the unsigned subtraction from wrapping when the loop starts at
               // block 0.
               edges.back().node.interval = {succ->index ? succ->index - 1 : 0, b->index + 1};
               uinterval_tree_insert(&backward, &edges.back().node);
            }
         } else if (!all_branches) {
            struct qsc_instr *t = qsc_block_get_terminator(b);
            if (t && (t->opc == OPC_PREDT || t->opc == OPC_PREDF) && b->index + 1 < n)
               qsc_block_link_physical(b, blocks[b->index + 1]);
         }
      }
   }

   /* Seeds. */
   struct u_worklist worklist;
   u_worklist_init(&worklist, n, ctx);
   for (struct qsc_block *b : blocks) {
      struct qsc_instr *t = qsc_block_get_terminator(b);
      if (!t || t->opc == OPC_PREDT || t->opc == OPC_PREDF || !b->succs[0] || !b->succs[1])
         continue;
      if (!all_branches && !b->divergent_branch)
         continue;
      struct qsc_instr *before = t->node.prev != &b->instr_list
                                    ? qsc_container_of(t->node.prev, struct qsc_instr, node)
                                    : nullptr;
      // With two terminators both targets become reconvergence points. With one, only the target
      // later in layout does, and if both successors are the same block it is taken once, for s ==
      // 0.
      const bool both = before && qsc_opc_is_terminator(before->opc);
      for (unsigned s = 0; s < 2; s++) {
         struct qsc_block *target = b->succs[s];
         if (!both && target->index < b->succs[1 - s]->index)
            continue;
         if (!both && target->index == b->succs[1 - s]->index && s == 1)
            continue;
         target->reconverges = true;
         rec[target->index].first_divergent_pred = std::min(rec[target->index].first_divergent_pred, b->index);
         u_worklist_push_tail(&worklist, &rec[target->index], index);
      }
   }

   /* Propagation. */
   while (!u_worklist_is_empty(&worklist)) {
      block_record *r = u_worklist_pop_head(&worklist, block_record, index);
      struct qsc_block *b = blocks[r->index];
      const uint32_t f = r->first_divergent_pred;
      // Divergence inside a loop stays pending over further iterations, so the range must begin
      // before the header. With a loop of blocks 2 to 4, a divergent exit in 3 and b = 5, the
      // value drops from 3 to 1.
      for (uinterval_node *in = uinterval_tree_first(&backward, {f, f}); in;
           in = uinterval_node_next(in, {f, f})) {
         edge *e = rb_node_data(edge, in, node);
         if (e->end->index < b->index)
            r->first_divergent_pred = std::min(r->first_divergent_pred, e->start->index - 1);
      }
      const edge *prev = nullptr;
      // Edges jumping over b from inside its divergent range need a reconvergence point at their
      // own target. If block 0 diverges to 1 and 3, and 1 branches to 2 and 4, the edge from 1 to
      // 4 skips 3, so 4 is marked with 1 as its first divergent predecessor.
      for (uinterval_node *in = uinterval_tree_first(&forward, {b->index, b->index}); in;
           in = uinterval_node_next(in, {b->index, b->index})) {
         edge *e = rb_node_data(edge, in, node);
         if (e->start->index <= r->first_divergent_pred)
            continue;
         if (e->start->index > r->first_processed_divergent_pred)
            break;
         e->end->reconverges = true;
         block_record &er = rec[e->end->index];
         if (er.first_divergent_pred > e->start->index) {
            er.first_divergent_pred = e->start->index;
            u_worklist_push_tail(&worklist, &er, index);
         }
         // Nodes come sorted by interval start, so two edges of one block are neighbours and
         // comparing with prev avoids a double link.
         if (!all_branches && !(prev && prev->start == e->start) && e->start->succs[0] != b &&
             e->start->succs[1] != b)
            qsc_block_link_physical(e->start, b);
         prev = e;
      }
      r->first_processed_divergent_pred = r->first_divergent_pred;
   }

   // Charges each reconvergence point to the block where its divergence begins, so the depth walk
   // below can add there and subtract at the point itself.
   for (struct qsc_block *b : blocks)
      if (b->reconverges && rec[b->index].first_divergent_pred < n)
         rec[rec[b->index].first_divergent_pred].divergence_count++;

   /* Branch stack. */
   if (v->branchstack == 0) {
      int depth = 0, max = 0;
      for (struct qsc_block *b : blocks) {
         if (b->reconverges)
            depth--;
         qsc_foreach_instr (i, &b->instr_list) {
            // These macros need stack entries of their own on top of the current depth: one here,
            // two for a scan.
            if (i->opc == OPC_BALLOT_MACRO || i->opc == OPC_ELECT_MACRO || i->opc == OPC_READ_COND_MACRO ||
                i->opc == OPC_READ_FIRST_MACRO)
               max = std::max(max, depth + 1);
            else if (i->opc == OPC_SCAN_MACRO)
               max = std::max(max, depth + 2);
         }
         depth += int(rec[b->index].divergence_count);
         max = std::max(max, depth);
      }
      v->branchstack = uint32_t(std::max(max, 0));
   }
   u_worklist_fini(&worklist);
   ralloc_free(ctx);
}

} // namespace

void qsc_calc_reconvergence(struct qsc_shader_variant *v)
{
   v->branchstack = 0;
   const struct zp_dev_info *info = v->compiler->device_info;
   const bool multi_wave_stage =
      v->stage == ZUNA_SHADER_FRAGMENT || v->stage == ZUNA_SHADER_COMPUTE || v->stage == ZUNA_SHADER_KERNEL;
   if (info && info->has_dual_wave_dispatch && multi_wave_stage) {
      // The run over all branches comes first because the next run clears reconverges; its flags
      // are saved in reconverges_early. Its branch stack depth, if nonzero, also outlasts the
      // second run.
      calc_reconvergence(v, true);
      qsc_foreach_block (b, &v->backend_ir->blocks)
         b->reconverges_early = b->reconverges;
   }
   calc_reconvergence(v, false);
}
