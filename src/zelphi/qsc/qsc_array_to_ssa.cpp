/*
 * Register arrays to SSA: every array read gets the array's reaching
 * definition, every array write the definition it overwrites, and phis of
 * whole arrays join definitions from several predecessors.
 */
#include <algorithm>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_passes.h"

namespace {

// Analysis state of one array in one block. The two registers are the definitions reaching the
// block's start and leaving its end. A null value means that no definition is known, so
// constructed is what tells a finished null live_in from one not yet worked out.
struct cell {
   struct qsc_reg *live_in;
   struct qsc_reg *live_out;
   bool constructed;
   bool in_progress; /* a single-predecessor walk passes here */
};

// Tables shared by the steps of the pass. Cells form a matrix with one row per block and one
// column per array id, so array_count must be final before cells is sized.
struct context {
   std::vector<struct qsc_block *> blocks;
   uint32_t array_count;
   std::vector<cell> cells;

   // Relies on b->index being the block's position in blocks. With 4 array ids, block 2 and id 1
   // land in cell 2 * 4 + 1 = 9. The cast makes the product 64-bit where size_t is.
   cell &at(struct qsc_block *b, uint32_t id) { return cells[size_t(b->index) * array_count + id]; }
};

// Puts an empty phi for the whole array at the start of the block, with room for one source per
// predecessor. The sources come later through phi_add_src, so the phi can already serve as a value
// while its predecessors are still being walked.
struct qsc_reg *phi_create(struct qsc_block *block, struct qsc_array *arr)
{
   struct qsc_instr *phi = qsc_instr_create_at(qsc_before_block(block), OPC_META_PHI, 1, block->preds_count);
   unsigned flags = QSC_REG_SSA | QSC_REG_ARRAY | (arr->half ? unsigned(QSC_REG_HALF) : 0u);
   struct qsc_reg *dst = qsc_dst_create(phi, QSC_REGID_INVALID, flags);
   dst->instr = phi;
   dst->array.id = uint16_t(arr->id);
   dst->array.base = QSC_REGID_INVALID;
   dst->size = uint16_t(arr->length);
   // remove_trivial_phi takes a non-null pass_data as a finished answer, so a new phi has to start
   // with null.
   phi->pass_data = nullptr;
   return dst;
}

// Appends one source to the phi. Calls must come in predecessor order, as the source's position is
// what ties it to preds[k]. A null v still adds a source, just without a def, so the positions of
// later sources stay right.
void phi_add_src(struct qsc_instr *phi, struct qsc_array *arr, struct qsc_reg *v)
{
   unsigned flags = QSC_REG_ARRAY | QSC_REG_SSA | (arr->half ? unsigned(QSC_REG_HALF) : 0u);
   /* The first destination of the defining instruction. */
   struct qsc_reg *first = v && v->instr ? v->instr->dsts[0] : v;
   // The source takes over half and shared from its definition, so both sides agree on the kind of
   // register.
   if (first)
      flags |= first->flags & (QSC_REG_HALF | QSC_REG_SHARED);
   struct qsc_reg *src = qsc_src_create(phi, QSC_REGID_INVALID, flags);
   if (first) {
      src->def = first;
      src->wrmask = first->wrmask;
   }
   src->array.id = uint16_t(arr->id);
   src->array.base = QSC_REGID_INVALID;
   src->size = uint16_t(arr->length);
}

/* The value at the start of the block, on an explicit stack: chains of
 * blocks are as long as programs are, so no recursion per block. */
struct qsc_reg *read_value_beginning(context &ctx, struct qsc_block *start, struct qsc_array *arr)
{
   struct frame {
      struct qsc_block *block;
      unsigned next_pred; /* predecessors handled so far */
      struct qsc_reg *phi; /* multi-predecessor blocks */
   };
   std::vector<frame> stack;
   struct qsc_reg *ret = nullptr; /* the last finished frame's value */
   bool returning = false;
   stack.push_back({start, 0, nullptr});

   // Each turn works on the top frame. With returning false the frame is new; with it true, ret
   // holds the value of the predecessor at next_pred, which the frame below had asked for.
   while (!stack.empty()) {
      frame &f = stack.back();
      cell &c = ctx.at(f.block, arr->id);
      if (!returning) {
         /* First visit of the frame. */
         if (c.constructed || c.in_progress) {
            ret = c.constructed ? c.live_in : nullptr;
            stack.pop_back();
            returning = true;
            continue;
         }
         // Nothing precedes an entry block, so the array has no definition there and the answer is
         // null.
         if (f.block->preds_count == 0) {
            c.live_in = nullptr;
            c.constructed = true;
            ret = nullptr;
            stack.pop_back();
            returning = true;
            continue;
         }
         if (f.block->preds_count >= 2) {
            f.phi = phi_create(f.block, arr);
            /* Constructed before visiting the predecessors: loops end here. */
            c.live_in = f.phi;
            c.constructed = true;
         } else {
            c.in_progress = true;
         }
      } else {
         /* A predecessor's value came back: it becomes that block's
          * live-out, as the block has no write of its own. */
         struct qsc_block *pred = f.block->preds[f.next_pred];
         ctx.at(pred, arr->id).live_out = ret;
         if (f.phi)
            phi_add_src(f.phi->instr, arr, ret);
         f.next_pred++;
         returning = false;
      }

      /* Handle predecessors whose value is at hand; descend into the first
       * that is not. */
      bool descended = false;
      while (f.next_pred < f.block->preds_count) {
         struct qsc_block *pred = f.block->preds[f.next_pred];
         struct qsc_reg *v = ctx.at(pred, arr->id).live_out;
         // A null live_out means the block does not write the array and has not been answered yet,
         // or was answered with null. Asking again in the second case is cheap, because its cell
         // is already constructed.
         if (!v) {
            // push_back may move the frames in memory, so f must not be used after this line. The
            // flag leads straight to the next turn, which fetches the top frame again.
            stack.push_back({pred, 0, nullptr});
            descended = true;
            break;
         }
         if (f.phi)
            phi_add_src(f.phi->instr, arr, v);
         f.next_pred++;
         if (!f.phi)
            break; /* one predecessor: its live-out is the value */
      }
      if (descended)
         continue;

      frame &g = stack.back();
      cell &gc = ctx.at(g.block, arr->id);
      if (g.phi) {
         ret = g.phi;
      } else {
         ret = ctx.at(g.block->preds[0], arr->id).live_out;
         gc.live_in = ret;
         gc.constructed = true;
         gc.in_progress = false;
      }
      stack.pop_back();
      returning = true;
   }
   return ret;
}

bool is_phi_dst(const struct qsc_reg *r) { return r && r->instr && r->instr->opc == OPC_META_PHI; }

// Returns the value a phi stands for: itself if it joins different values, otherwise the one value
// all its sources agree on. A loop phi with sources x and itself gives x. The answer is kept in
// pass_data.
struct qsc_reg *remove_trivial_phi(struct qsc_instr *phi)
{
   if (phi->pass_data)
      return (struct qsc_reg *)phi->pass_data;
   struct qsc_reg *self = phi->dsts[0];
   // Set before looking at the sources, so that a cycle of phis that leads back here gets an
   // answer at once and the recursion ends.
   phi->pass_data = self;
   // A null source is a value of its own here, hence the separate flag instead of testing value
   // for null. A phi of x and an undefined source therefore stays.
   bool any = false, same = true;
   struct qsc_reg *value = nullptr;
   for (unsigned s = 0; s < phi->num_srcs; s++) {
      struct qsc_reg *def = phi->srcs[s]->def;
      if (def == self)
         continue;
      struct qsc_reg *v = is_phi_dst(def) ? remove_trivial_phi(def->instr) : def;
      if (v == self)
         continue;
      if (!any) {
         value = v;
         any = true;
      } else if (v != value) {
         same = false;
      }
   }
   if (same) {
      phi->pass_data = value;
      return value;
   }
   return self;
}

struct qsc_reg *resolved(struct qsc_reg *r)
{
   /* A phi found trivial inside a cycle may name another phi that was found
    * trivial later: follow the chain, or the source keeps a removed phi. */
   while (is_phi_dst(r)) {
      // A phi that names itself was kept and is the answer. A null entry means the phi stands for
      // no definition, and null is returned for it.
      struct qsc_reg *v = (struct qsc_reg *)r->instr->pass_data;
      if (!v || v == r)
         return v;
      r = v;
   }
   return r;
}

} // namespace

// Runs in fixed steps: record the last write per block, build phis backwards from the uses, find
// the trivial phis, then rewrite registers and drop those phis. Returns false only when there are
// no arrays.
bool qsc_array_to_ssa(struct qsc_ir *ir)
{
   context ctx;
   ctx.array_count = 0;
   // Ids may have gaps, so the highest one sets the width: ids 1 and 5 give 6 columns.
   qsc_foreach_array (a, &ir->arrays)
      ctx.array_count = std::max(ctx.array_count, a->id + 1);
   if (!ctx.array_count)
      return false;

   qsc_foreach_block (b, &ir->blocks) {
      b->index = uint32_t(ctx.blocks.size());
      ctx.blocks.push_back(b);
   }
   ctx.cells.assign(ctx.blocks.size() * ctx.array_count, cell{});

   // Later writes replace earlier ones, which leaves the last write of each block as its live_out.
   for (struct qsc_block *b : ctx.blocks)
      qsc_foreach_instr (i, &b->instr_list)
         for (unsigned d = 0; d < i->num_dsts; d++)
            if (i->dsts[d]->flags & QSC_REG_ARRAY)
               ctx.at(b, i->dsts[d]->array.id).live_out = i->dsts[d];

   // Phis present before this pass may carry stale pass_data, which would be read as a finished
   // answer.
   for (struct qsc_block *b : ctx.blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (i->opc == OPC_META_PHI)
            i->pass_data = nullptr;

   for (struct qsc_block *b : ctx.blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc == OPC_META_PHI)
            continue;
         for (unsigned d = 0; d < i->num_dsts; d++) {
            struct qsc_reg *dst = i->dsts[d];
            // A tied destination already names the definition it overwrites and needs no lookup.
            if ((dst->flags & QSC_REG_ARRAY) && !dst->tied)
               if (struct qsc_array *arr = qsc_lookup_array(ir, dst->array.id))
                  read_value_beginning(ctx, b, arr);
         }
         for (unsigned s = 0; s < i->num_srcs; s++) {
            struct qsc_reg *src = i->srcs[s];
            if ((src->flags & QSC_REG_ARRAY) && !src->def)
               if (struct qsc_array *arr = qsc_lookup_array(ir, src->array.id))
                  read_value_beginning(ctx, b, arr);
         }
      }
   }

   for (struct qsc_block *b : ctx.blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         // Phis stand at the front of a block, so the first other instruction ends the search.
         if (i->opc != OPC_META_PHI)
            break;
         if (i->num_dsts && (i->dsts[0]->flags & QSC_REG_ARRAY))
            remove_trivial_phi(i);
      }

   for (struct qsc_block *b : ctx.blocks) {
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (i->opc == OPC_META_PHI && i->num_dsts && (i->dsts[0]->flags & QSC_REG_ARRAY)) {
            if (i->pass_data != i->dsts[0]) {
               // The phi is only unlinked. Cells and sources may still point to it, and resolved
               // goes on reading its pass_data.
               qsc_list_del(&i->node);
               continue;
            }
            for (unsigned s = 0; s < i->num_srcs; s++)
               i->srcs[s]->def = resolved(i->srcs[s]->def);
            continue;
         }
         const unsigned num_dsts = i->num_dsts;
         for (unsigned d = 0; d < num_dsts; d++) {
            struct qsc_reg *dst = i->dsts[d];
            if (!(dst->flags & QSC_REG_ARRAY))
               continue;
            if (!dst->tied && dst->array.id < ctx.array_count) {
               struct qsc_reg *prev = resolved(ctx.at(b, dst->array.id).live_in);
               if (prev)
                  qsc_reg_set_last_array(i, dst, prev);
            }
            dst->flags |= QSC_REG_SSA;
         }
         for (unsigned s = 0; s < i->num_srcs; s++) {
            struct qsc_reg *src = i->srcs[s];
            if (!(src->flags & QSC_REG_ARRAY))
               continue;
            // This is the value at the start of the block, so a read that follows a write in the
            // same block must arrive with its def already set.
            if (!src->def && src->array.id < ctx.array_count)
               src->def = resolved(ctx.at(b, src->array.id).live_in);
            src->flags |= QSC_REG_SSA;
         }
      }
   }
   return true;
}
