/*
 * Legalization: the last pass over an allocated, scheduled program. It gives
 * every instruction the (ss)/(sy) flags and nop cycles the hardware needs,
 * marks input release, fixes branches and jumps, places the end-of-memory
 * and helper-invocation marks and numbers the final program.
 */
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_sched.h"
#include "zelphi/qsc/qsc_shader.h"

// Flags the last relative access made through an address value. The variable last follows the
// newest instruction with a relative operand and gets UL when a later address write replaces the
// value or the block ends. The test for an address write comes after last is updated, so an
// instruction that both uses and writes the address flags itself. Tracking restarts in each block.
bool qsc_legalize_relative(struct qsc_ir *ir)
{
   qsc_foreach_block (b, &ir->blocks) {
      struct qsc_instr *last = NULL;
      qsc_foreach_instr (i, &b->instr_list) {
         unsigned flags = 0;
         for (unsigned k = 0; k < i->num_dsts; k++)
            if (const struct qsc_reg *r = i->dsts[k])
               flags |= r->flags;
         for (unsigned k = 0; k < i->num_srcs; k++)
            if (const struct qsc_reg *r = i->srcs[k])
               flags |= r->flags;
         if (flags & QSC_REG_RELATIV)
            last = i;
         if (last && qsc_writes_addr0(i)) {
            last->flags |= QSC_INSTR_UL;
            last = NULL;
         }
      }
      if (last)
         last->flags |= QSC_INSTR_UL;
   }
   return true;
}

namespace {

// Bookkeeping for one block, reached through pass_data while qsc_legalize runs. The end pointer
// may name the shared new state, this record's own end_state or another block's, because states
// move around by pointer swap instead of being copied.
struct block_rec {
   // False requests another processing. A block clears it for its dependents when its end state
   // changes, and the driver loop stops once a full round finds it true everywhere.
   bool valid;
   /* Whether begin_state holds anything yet: the first processing starts
    * it from the predecessors, later ones merge into what it has. */
   bool started;
   struct qsc_legalize_state begin_state;
   /* The block's end state: the pass's new state at first, later the state
    * a processing left, which trades places with the pass's spare one (the
    * first time with the block's own record). */
   struct qsc_legalize_state *end;
   struct qsc_legalize_state end_state;
};

// State shared by the steps of one qsc_legalize run. setup decides the input and preamble facts
// before the fixed point starts, and legalize_block then relies on them each time it processes a
// block.
struct legalize_ctx {
   struct qsc_compiler *compiler;
   struct qsc_shader_variant *v;
   struct qsc_ir *ir;
   uint32_t stage;
   // Highest input location read so far. It stays -1 when the program reads no input.
   int max_bary = -1;
   // Cleared by setup as soon as an input read sits outside the start block, because the release
   // point is found by counting inputs within a single block.
   bool early_input_release = true;
   bool has_inputs = false;
   bool has_tex_prefetch = false;
   struct qsc_block *start = NULL;
   /* Where a block's processing builds its end state: the one it had
    * stays for the comparison, then the two trade places. */
   struct qsc_legalize_state *spare = NULL;
   /* The end state of every block not yet processed, never written. */
   struct qsc_legalize_state *new_end = NULL;
   struct qsc_ready_extent extent = {0, 0};
   /* Instructions this pass adds itself on every processing of a block:
    * dropped when the block is processed again, so they are not doubled. */
   std::unordered_set<struct qsc_instr *> own;
};

// Valid only between the point where qsc_legalize hangs a record on each block and its end, where
// pass_data is cleared.
block_rec *rec(struct qsc_block *b) { return (block_rec *)b->pass_data; }

struct qsc_legalize_state *end_state_of(struct qsc_block *b, void *) { return rec(b)->end; }

bool is_input(uint32_t opc) { return opc == OPC_BARY_F || opc == OPC_FLAT_B || opc == OPC_LDLV; }

// The conditional branches that branch_targets can turn into a pair with opposite conditions.
// Plain jumps and the predication or election terminators are not among them.
bool is_branch(uint32_t opc)
{
   return opc == OPC_BR || opc == OPC_BRAO || opc == OPC_BRAA || opc == OPC_BANY || opc == OPC_BALL;
}

struct qsc_block *first_block(struct qsc_ir *ir)
{
   return qsc_list_is_empty(&ir->blocks) ? NULL : qsc_container_of(ir->blocks.next, struct qsc_block, node);
}

struct qsc_block *last_block(struct qsc_ir *ir)
{
   return qsc_list_is_empty(&ir->blocks) ? NULL : qsc_container_of(ir->blocks.prev, struct qsc_block, node);
}

struct qsc_block *next_block(struct qsc_block *b)
{
   return b->node.next == &b->ir->blocks ? NULL : qsc_container_of(b->node.next, struct qsc_block, node);
}

// A nop with repeat r takes r + 1 cycles, so a caller that needs d cycles passes d - 1.
struct qsc_instr *nop_at(struct qsc_insert_cursor c, unsigned repeat = 0, unsigned flags = 0)
{
   struct qsc_instr *n = qsc_instr_create_at(c, OPC_NOP, 0, 0);
   n->repeat = (uint8_t)repeat;
   n->flags = flags;
   return n;
}

/* bary.f r63.x(ei), 0, r0.x: releases the inputs without reading one. */
struct qsc_instr *dummy_bary(struct qsc_insert_cursor c)
{
   struct qsc_instr *b = qsc_instr_create_at(c, OPC_BARY_F, 1, 2);
   qsc_dst_create(b, QSC_REG_NUM(63, 0), QSC_REG_EI);
   qsc_src_create(b, 0, QSC_REG_IMMED)->iim_val = 0;
   qsc_src_create(b, 0, 0);
   return b;
}

// Tells whether an operand lives in the full or half general register file. A relative operand is
// judged by its array base, since its own num does not name the register accessed. A null operand,
// or one that has no unit in the register mask, gives false.
bool is_general(const struct qsc_compiler *c, const struct qsc_reg *r)
{
   if (!r || (r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED)))
      return false;
   unsigned cls, unit, n;
   unsigned num = (r->flags & QSC_REG_RELATIV) ? r->array.base : r->num;
   return qsc_regmask_unit(c->shared_half_full_regs, r, num, &cls, &unit, &n) &&
          (cls == QSC_RM_GPR || cls == QSC_RM_HALF);
}

/* ------------------------------------------------------------------------ */
/* Set-up                                                                   */

void setup(legalize_ctx &c, bool preamble_speculatable)
{
   // When the start block is also the first block there is no preamble, so both early and
   // in_preamble begin false and the operand scan below has nothing to do.
   struct qsc_block *first = first_block(c.ir);
   c.start = qsc_main_start_block(c.ir);

   const zp_dev_info *info = c.compiler->device_info;
   bool early = preamble_speculatable && c.start != first && info && info->has_early_preamble &&
                !(c.compiler->debug & QSC_DBG_NOEARLYPREAMBLE);
   /* the preamble's operands are looked at while it may still run early:
    * a general register, a relative operand or a vector predicate read
    * keeps it in place */
   bool in_preamble = c.start != first;
   qsc_foreach_block (b, &c.ir->blocks) {
      if (b == c.start)
         in_preamble = false;
      qsc_foreach_instr (i, &b->instr_list) {
         if (is_input(i->opc)) {
            c.has_inputs = true;
            // One input read in another block is enough to give up early release for the whole
            // program.
            if (b != c.start)
               c.early_input_release = false;
         }
         if (!early || !in_preamble || qsc_is_meta(i))
            continue;
         // Once early turns false the operand loops stop at their own condition, so a single
         // disqualifying operand settles the matter for the whole preamble.
         for (unsigned k = 0; k < i->num_dsts && early; k++)
            early = !is_general(c.compiler, i->dsts[k]) && !(i->dsts[k] && (i->dsts[k]->flags & QSC_REG_RELATIV));
         for (unsigned k = 0; k < i->num_srcs && early; k++) {
            const struct qsc_reg *s = i->srcs[k];
            if (s && s->wrmask)
               early = !is_general(c.compiler, s) && !(s->flags & QSC_REG_RELATIV);
         }
         // A predicate read that carries the U flag is accepted, while one without it keeps the
         // preamble from running early.
         if (i->num_srcs && i->srcs[0] && (i->srcs[0]->flags & QSC_REG_PREDICATE) && !(i->flags & QSC_INSTR_U))
            early = false;
      }
   }
   c.v->early_preamble = early;
   // Marks the blocks ahead of the start block. legalize_block reads the mark to put the U flag on
   // address writes and constant loads, so it must be set before the fixed point begins.
   if (early && c.compiler->generation >= 7)
      qsc_foreach_block (b, &c.ir->blocks) {
         if (b == c.start)
            break;
         b->early_preamble_member = true;
      }

   // Debug mode that unrolls repeated instructions before any sync or delay is computed, so the
   // fixed point sees the single instructions. It must also come before the ready extent is taken
   // in qsc_legalize.
   if (!(c.compiler->debug & QSC_DBG_EXPANDRPT))
      return;
   qsc_foreach_block (b, &c.ir->blocks)
      qsc_foreach_instr_safe (i, &b->instr_list) {
         // A nop's repeat is a cycle count and not a repeated operation, so it is left alone along
         // with the three other opcodes named here.
         if (!i->repeat || i->opc == OPC_NOP || i->opc == OPC_SWZ || i->opc == OPC_GAT || i->opc == OPC_SCT)
            continue;
         struct qsc_instr *at = i;
         for (unsigned k = 0; k <= i->repeat; k++) {
            struct qsc_instr *x = qsc_instr_clone(i);
            // The clone is relinked behind the previous copy so that the copies keep ascending
            // order. With repeat 2 and destination number 4, the copies write 4, 5 and 6 in that
            // order.
            qsc_list_del(&x->node);
            qsc_list_add_after(&x->node, &at->node);
            at = x;
            x->repeat = 0;
            for (unsigned d = 0; d < x->num_dsts; d++) {
               x->dsts[d]->wrmask = 1;
               x->dsts[d]->num = (uint16_t)(x->dsts[d]->num + k);
            }
            for (unsigned s = 0; s < x->num_srcs; s++) {
               struct qsc_reg *r = x->srcs[s];
               // A source without the R flag is the same register in every repetition and keeps
               // its number. One with the flag advances by k, and for an immediate it is the value
               // that advances.
               if (!(r->flags & QSC_REG_R))
                  continue;
               r->wrmask = 1;
               r->flags &= ~(unsigned)QSC_REG_R;
               if (r->flags & QSC_REG_IMMED)
                  r->iim_val += (int32_t)k;
               else
                  r->num = (uint16_t)(r->num + k);
            }
         }
         qsc_instr_remove(i);
      }
}

/* ------------------------------------------------------------------------ */
/* The per-block fixed point                                                */

/* Gives the sync flag to last_n when it is a nop, else to a new nop at the
 * block's end; accounts it and returns the nop. */
struct qsc_instr *sync_nop(legalize_ctx &c, struct qsc_block *b, struct qsc_legalize_state *st,
                           struct qsc_instr *last_n, unsigned flag)
{
   struct qsc_instr *nop = last_n;
   // An existing nop can take the wait at no cost, because its cycles were counted when it was
   // issued. A new nop adds one cycle, which must enter the state or later delays would come out
   // too long.
   if (nop && nop->opc == OPC_NOP) {
      nop->flags |= flag;
      sync_update(st, c.compiler, nop);
      return nop;
   }
   nop = nop_at(qsc_after_block(b), 0, flag);
   sync_update(st, c.compiler, nop);
   st->cycle += 1;
   delay_update(st, c.compiler, nop);
   return nop;
}

void legalize_block(legalize_ctx &c, struct qsc_block *b)
{
   // One step of the fixed point. It builds the begin state from the predecessors, rebuilds the
   // instruction list while adding flags and nops, and compares the resulting end state with the
   // previous one. If they differ, the blocks that read this state are sent back for processing.
   block_rec *r = rec(b);
   if (r->started)
      qsc_merge_pred_legalize_states(&r->begin_state, b, end_state_of, NULL);
   else
      qsc_start_legalize_state(&r->begin_state, c.compiler, c.extent, b, end_state_of, NULL);
   r->started = true;
   /* A predicated else side runs right after the then side, in the same
    * wave and without a branch: it waits for what the then side left. */
   for (unsigned p = 0; p < b->preds_count; p++) {
      // The then side is no predecessor of the else side in the succs graph, so its end state is
      // merged by hand. Only the successor in slot 1 of a predicated head qualifies, and slot 0
      // names the then side.
      struct qsc_block *head = b->preds[p];
      struct qsc_instr *t = head ? qsc_block_get_terminator(head) : NULL;
      if (t && (t->opc == OPC_PREDT || t->opc == OPC_PREDF) && head->succs[1] == b && head->succs[0])
         qsc_merge_legalize_state(&r->begin_state, rec(head->succs[0])->end);
   }
   struct qsc_legalize_state *st = c.spare;
   *st = r->begin_state;
   // Cycles are counted from the start of the block on every processing, whatever the merged
   // predecessors had reached.
   st->cycle = 0;
   const struct qsc_compiler *comp = c.compiler;

   /* the inputs still to come, counted where early release reads them */
   unsigned inputs = 0;
   // Instructions the pass added itself are left out, because the loop below drops them. Counting
   // them would keep the counter from reaching zero at the real last input.
   if (c.early_input_release && c.has_inputs)
      qsc_foreach_instr (i, &b->instr_list)
         if (is_input(i->opc) && !c.own.count(i))
            inputs++;

   struct qsc_list todo;
   qsc_list_init(&todo);
   if (!qsc_list_is_empty(&b->instr_list)) {
      todo.next = b->instr_list.next;
      todo.prev = b->instr_list.prev;
      todo.next->prev = &todo;
      todo.prev->next = &todo;
      qsc_list_init(&b->instr_list);
   }

   struct qsc_instr *last_n = NULL, *dummy = NULL;
   // True while an ldlv result may still be outstanding. The instruction that releases the inputs
   // must then wait with (ss).
   bool last_input_needs_ss = false;
   const bool samgq_split = comp->generation >= 6 && c.stage != ZUNA_SHADER_FRAGMENT &&
                            c.stage != ZUNA_SHADER_COMPUTE && c.stage != ZUNA_SHADER_KERNEL;
   while (!qsc_list_is_empty(&todo)) {
      struct qsc_instr *n = qsc_container_of(todo.next, struct qsc_instr, node);
      qsc_list_del(&n->node);
      /* a. */
      n->flags &= ~(unsigned)(QSC_INSTR_SS | QSC_INSTR_SY);
      /* raw words are hand-written machine code: kept as they are */
      if ((qsc_is_meta(n) && n->opc != OPC_META_TEX_PREFETCH && n->opc != OPC_META_RAW) ||
          (!c.own.empty() && c.own.count(n) && n != dummy)) {
         // Dropped by not being put back into the block's list. The dummy of this processing is
         // exempt: it is already in own but has yet to be issued.
         n->block = NULL;
         continue;
      }
      if (is_input(n->opc) && n->num_srcs && n->srcs[0] && n != dummy) {
         // A repeated read with an advancing location ends at location + repeat: location 4 with
         // repeat 3 reaches 7. Without the R flag every repetition reads the same location. The
         // dummy is excluded because its location is a placeholder.
         int loc = n->srcs[0]->iim_val + ((n->srcs[0]->flags & QSC_REG_R) ? n->repeat : 0);
         c.max_bary = std::max(c.max_bary, loc);
      }
      /* b. (the state's masks have the compiler's layout: the pass makes
       * every state from a new one); the operands' words the test looks up
       * serve the instruction's own state update */
      struct qsc_instr *const issued = n;
      const bool scalar = is_scalar_alu(n, comp);
      struct qsc_operand_words words;
      bool may_wait;
      const unsigned flags = qsc_required_sync_flags_noting(st, comp, n, scalar, &words, &may_wait);
      // The dummy gets (ss) unconditionally, since it exists only to release the inputs after an
      // ldlv.
      n->flags |= flags | (n == dummy ? (unsigned)QSC_INSTR_SS : 0u);
      /* c. */
      if (b->early_preamble_member && (qsc_writes_addr1(n) || n->opc == OPC_LDC))
         n->flags |= QSC_INSTR_U;
      /* d. */
      if (comp->generation >= 8 && n->opc == OPC_SHPE && b->early_preamble_member) {
         // The wait goes on a nop ahead of the terminator when any shared register still has an
         // (sy) result pending.
         bool shared_pending = false;
         for (uint64_t w : st->pending_sy.shared)
            shared_pending |= w != 0;
         if (shared_pending)
            last_n = sync_nop(c, b, st, last_n, QSC_INSTR_SY);
      }
      /* e. category 5 and 6 cannot encode (ss) */
      const unsigned cat = qsc_opc_cat(n->opc);
      if ((cat == 5 || cat == 6 || n->opc == OPC_META_TEX_PREFETCH) && (n->flags & QSC_INSTR_SS)) {
         /* right after a barrier the nop is the instruction that must wait
          * for both */
         const unsigned moved = QSC_INSTR_SS | (st->next_needs_sy ? (n->flags & QSC_INSTR_SY) : 0u);
         n->flags &= ~moved;
         last_n = sync_nop(c, b, st, last_n, moved);
      }
      /* f. (an instruction whose sources the ready tables do not hold, such
       * as most of the preamble's, needs none) */
      if (may_wait && n->opc != OPC_END && n->opc != OPC_CHMASK && n->num_srcs) {
         unsigned d = qsc_required_delay(st, comp, n);
         while (d > 0) {
            unsigned lcat = last_n ? qsc_opc_cat(last_n->opc) : 0;
            /* a scalar instruction's nop slots do not hold back the vector pipeline */
            if (comp->generation >= 6 && last_n && (lcat == 2 || lcat == 3) && !last_n->repeat &&
                !scalar && !is_scalar_alu(last_n, comp) && last_n->nop < 3) {
               unsigned add = std::min(d, 3u - last_n->nop);
               last_n->nop = (uint8_t)(last_n->nop + add);
               st->cycle += add;
               d -= add;
               continue;
            }
            if (last_n && last_n->opc == OPC_NOP && last_n->repeat < 5) {
               unsigned add = std::min(d, 5u - last_n->repeat);
               last_n->repeat = (uint8_t)(last_n->repeat + add);
               st->cycle += add;
               d -= add;
               continue;
            }
            /* right after a barrier the nop is the first instruction to
             * run and must be the one that waits */
            const unsigned waits = (st->next_needs_ss ? (unsigned)QSC_INSTR_SS : 0u) |
                                   (st->next_needs_sy ? (unsigned)QSC_INSTR_SY : 0u);
            // Takes all that is left of d, which ends the loop. last_n can stay as it is, because
            // it is set to the current instruction at the end of the iteration.
            nop_at(qsc_after_block(b), d - 1, waits);
            st->cycle += d;
            d = 0;
         }
      }
      /* g. */
      qsc_list_add_tail(&n->node, &b->instr_list);
      n->block = b;
      // The quad gather becomes four part instructions outside the fragment and compute stages.
      // The first three are accounted in the state here, while the fourth takes the place of n and
      // is accounted in step k, so none is counted twice.
      if (comp->generation >= 6 && samgq_split && n->opc == OPC_SAMGQ) {
         static const uint32_t parts[] = {OPC_SAMGP0, OPC_SAMGP1, OPC_SAMGP2, OPC_SAMGP3};
         struct qsc_instr *x = NULL;
         for (unsigned k = 0; k < 4; k++) {
            x = qsc_instr_clone(n);
            qsc_list_del(&x->node);
            qsc_list_add_tail(&x->node, &b->instr_list);
            x->opc = parts[k];
            if (k >= 2)
               x->flags |= QSC_INSTR_SY;
            if (k < 3)
               qsc_update_legalize_state(st, comp, x);
         }
         qsc_instr_remove(n);
         n = x;
      }
      /* h. */
      if (n->opc == OPC_RESINFO && n->num_dsts && !(n->dsts[0]->flags & QSC_REG_DUMMY)) {
         qsc_update_legalize_state(st, comp, n);
         n = nop_at(qsc_after_block(b), 0, QSC_INSTR_SS);
         c.own.insert(n);
         last_input_needs_ss = false;
      }
      /* i. (the variant keeps no storage-use flag: only prefetches count) */
      if (n->opc == OPC_META_TEX_PREFETCH)
         c.has_tex_prefetch = true;
      /* j. */
      last_input_needs_ss = last_input_needs_ss && !(flags & QSC_INSTR_SS);
      if (c.early_input_release && is_input(n->opc)) {
         if (n->opc == OPC_LDLV)
            last_input_needs_ss = true;
         // Reaching zero identifies the block's last input. The first half of the test keeps the
         // counter from wrapping when the dummy, which is an input too, arrives here with the
         // count already at zero.
         if (inputs && --inputs == 0) {
            if (n->opc == OPC_LDLV) {
               /* processed next like any instruction: it reads r0.x */
               dummy = dummy_bary(qsc_after_block(b));
               qsc_list_del(&dummy->node);
               qsc_list_add_after(&dummy->node, &todo);
               c.own.insert(dummy);
            } else {
               if (n->num_dsts)
                  n->dsts[0]->flags |= QSC_REG_EI;
               if (last_input_needs_ss)
                  n->flags |= QSC_INSTR_SS;
            }
         }
      }
      /* k. */
      if (n == issued)
         qsc_update_legalize_state_noted(st, comp, n, scalar, &words);
      else
         qsc_update_legalize_state_scalar(st, comp, n, is_scalar_alu(n, comp));
      last_n = n;
   }
   // With texture prefetches but no input read, nothing in the program would release the inputs,
   // so a dummy opens the start block. It is in own and is made again on each processing.
   if (b == c.start && c.has_tex_prefetch && !c.has_inputs)
      c.own.insert(dummy_bary(qsc_before_block(b)));

   // Set before the dependents are cleared below. A block that is its own successor must end up
   // invalid again, and the opposite order would lose that request.
   r->valid = true;
   if (!qsc_legalize_state_equal(r->end, st)) {
      // The shared new state must stay unwritten because unprocessed blocks still point to it. On
      // its first change the block keeps the spare and gives its own end_state as the next spare.
      // Later changes swap the two, so one state beyond the per-block ones is enough.
      if (r->end == c.new_end) {
         r->end = c.spare;
         c.spare = &r->end_state;
      } else {
         std::swap(r->end, c.spare);
      }
      // The invalidation has to reach the blocks whose begin state may read this end state:
      // logical successors, the else side of a predicated region and physical successors. A
      // dependent left out would keep flags computed from an outdated state.
      for (struct qsc_block *s : b->succs)
         if (s)
            rec(s)->valid = false;
      /* a then side's else side */
      for (unsigned p = 0; p < b->preds_count; p++) {
         struct qsc_block *head = b->preds[p];
         struct qsc_instr *t = head ? qsc_block_get_terminator(head) : NULL;
         if (t && (t->opc == OPC_PREDT || t->opc == OPC_PREDF) && head->succs[0] == b && head->succs[1])
            rec(head->succs[1])->valid = false;
      }
      for (unsigned k = 0; k < b->physical_succs_count; k++)
         rec(b->physical_succs[k])->valid = false;
   }
}

void push_consts(legalize_ctx &c)
{
   // Looks at the first block that ends in getone, and at that block's first successor. A load
   // macro that comes first there, metas aside, becomes a store of the constants; anything else
   // ends the search. It runs after the fixed point, so the new instructions get no computed flags
   // or delays.
   qsc_foreach_block (b, &c.ir->blocks) {
      struct qsc_instr *t = qsc_block_get_terminator(b);
      if (!t || t->opc != OPC_GETONE)
         continue;
      if (!b->succs[0])
         return;
      qsc_foreach_instr (m, &b->succs[0]->instr_list) {
         if (qsc_is_meta(m) && m->opc != OPC_PUSH_CONSTS_LOAD_MACRO)
            continue;
         if (m->opc != OPC_PUSH_CONSTS_LOAD_MACRO)
            return;
         // Reads its operands from the macro, which must therefore stay alive until the last call.
         auto stsc = [&] {
            struct qsc_instr *s = qsc_instr_create_at(qsc_before_instr(m), OPC_STSC, 1, 2);
            qsc_dst_create(s, 0, 0);
            qsc_src_create(s, 0, QSC_REG_IMMED)->uim_val = m->push_consts.dst_offset;
            qsc_src_create(s, 0, QSC_REG_IMMED)->uim_val = m->push_consts.src_offset;
            s->cat6.type = QSC_TYPE_U32;
            s->cat6.immed = (int32_t)m->push_consts.src_size;
         };
         stsc();
         if (c.compiler->device_info && c.compiler->device_info->stsc_duplication_quirk) {
            // On devices with the quirk the store is issued twice, and the nop between makes the
            // second wait for the first.
            nop_at(qsc_before_instr(m), 0, QSC_INSTR_SS);
            stsc();
         }
         qsc_instr_remove(m);
         return;
      }
      return;
   }
}

/* ------------------------------------------------------------------------ */
/* Branches                                                                 */

uint32_t inverted(uint32_t opc)
{
   // Negating a two-input condition swaps OR with AND and negates both inputs, so the caller also
   // flips the two invert bits. A plain br keeps its opcode, as flipping its invert bit is enough.
   switch (opc) {
   case OPC_BRAO: return OPC_BRAA;
   case OPC_BRAA: return OPC_BRAO;
   case OPC_BANY: return OPC_BALL;
   case OPC_BALL: return OPC_BANY;
   default: return opc;
   }
}

// Places an unconditional jump behind a terminator, leaving the block with two control
// instructions at its end.
struct qsc_instr *jump_after(struct qsc_instr *t, struct qsc_block *target)
{
   struct qsc_instr *j = qsc_instr_create_at(qsc_after_instr(t), OPC_JUMP, 0, 0);
   j->cat0.target = target;
   return j;
}

void branch_targets(struct qsc_ir *ir)
{
   // Makes both ways out of a block explicit without regard to layout. optimize_jumps later
   // removes the ones that control would fall through.
   qsc_foreach_block (b, &ir->blocks) {
      struct qsc_instr *t = qsc_block_get_terminator(b);
      if (b->succs[0] && !b->succs[1]) {
         // A block without a terminator gets a jump even when its successor follows directly.
         // After shpe the jump is a separate instruction, and t then names that jump so the target
         // goes on it.
         if (!t)
            t = qsc_instr_create_at_end(b, OPC_JUMP, 0, 0);
         else if (t->opc == OPC_SHPE)
            t = jump_after(t, b->succs[0]);
         t->cat0.target = b->succs[0];
      } else if (b->succs[0] && b->succs[1] && t) {
         if (is_branch(t->opc)) {
            // The copy is taken before the inversion and so keeps the original condition. A branch
            // to A on p, otherwise to B, becomes a branch to B on not p followed by a branch to A
            // on p. Exactly one of the two is taken.
            struct qsc_instr *copy = qsc_instr_clone(t);
            qsc_list_del(&copy->node);
            qsc_list_add_after(&copy->node, &t->node);
            t->opc = inverted(t->opc);
            t->cat0.invert_first ^= 1;
            t->cat0.invert_second ^= 1;
            t->cat0.target = b->succs[1];
            copy->cat0.target = b->succs[0];
         } else if (t->opc == OPC_GETONE || t->opc == OPC_SHPS || t->opc == OPC_GETLAST) {
            // These go to the second successor by their own target, and the jump behind them leads
            // to the first.
            t->cat0.target = b->succs[1];
            jump_after(t, b->succs[0]);
         } else {
            t->cat0.target = b->succs[0];
         }
      }
   }
}

void fine_derivatives(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (i->opc != OPC_DSXPP_MACRO && i->opc != OPC_DSYPP_MACRO)
            continue;
         // The macro turns into two instructions of the same opcode, the second marked P. Its
         // flags are assigned and not merged, so it does not repeat the waits of the first.
         // need_full_quad makes helper_invocations do its work later.
         i->opc = i->opc == OPC_DSXPP_MACRO ? OPC_DSXPP_1 : OPC_DSYPP_1;
         struct qsc_instr *copy = qsc_instr_clone(i);
         qsc_list_del(&copy->node);
         qsc_list_add_after(&copy->node, &i->node);
         copy->flags = QSC_INSTR_P;
         v->need_full_quad = true;
      }
}

void unlink_block(struct qsc_block *tb)
{
   // The successors must forget the block before it leaves the list, or their predecessor lists
   // would still name it. The block's own succs stay as they were.
   for (struct qsc_block *s : tb->succs)
      if (s)
         qsc_block_remove_predecessor(s, tb);
   qsc_list_del(&tb->node);
}

void number_blocks(struct qsc_ir *ir)
{
   unsigned n = 0;
   qsc_foreach_block (b, &ir->blocks)
      b->index = n++;
}

/* One sweep of retargets over the program: every category-0 instruction
 * follows empty blocks and lone forward jumps as far as they lead. A block
 * goes once neither a predecessor nor an instruction reaches it, so none
 * that a branch still names is dropped. A sweep is linear in the program's
 * size: restarting after each change was quadratic, which a program of tens
 * of thousands of blocks (a subgroup scan per component) never got through. */
bool retarget_sweep(struct qsc_ir *ir)
{
   // These numbers stay fixed during the sweep. Unlinking leaves gaps but keeps the order, so the
   // forward test on indices remains right.
   unsigned count = 0;
   qsc_foreach_block (b, &ir->blocks)
      b->index = count++;
   // Counts how many category-0 instructions name each block. Predecessor lists alone do not tell
   // this, since an instruction may target a block that is not a successor of its own block.
   std::vector<unsigned> targeted(count);
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (qsc_opc_cat(i->opc) == 0 && i->cat0.target)
            targeted[i->cat0.target->index]++;
   struct qsc_block *entry = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   /* the first block is where the program starts, reached or not */
   auto unreached = [&](struct qsc_block *tb) {
      if (tb == entry)
         return false;
      for (unsigned k = 0; k < tb->preds_count; k++)
         if (tb->preds[k])
            return false;
      return targeted[tb->index] == 0;
   };
   bool progress = false;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         if (qsc_opc_cat(i->opc) != 0)
            continue;
         /* each step moves to another block: at most one per block */
         for (unsigned steps = 0; i->cat0.target && steps < count; steps++) {
            struct qsc_block *tb = i->cat0.target;
            // Only a block with exactly one successor other than itself can be skipped.
            if (!tb->succs[0] || tb->succs[1] || tb->succs[0] == tb)
               break;
            struct qsc_block *s = tb->succs[0];
            struct qsc_list *first = tb->instr_list.next;
            const bool empty = first == &tb->instr_list;
            // A lone jump is followed only to a higher index. If block 5 holds just a jump back to
            // block 3, branches to 5 keep their target.
            const bool only_jump = !empty && first->next == &tb->instr_list &&
                                   qsc_container_of(first, struct qsc_instr, node)->opc == OPC_JUMP &&
                                   s->index > tb->index;
            if (!empty && !only_jump)
               break;
            // One slot changes per retargeted instruction. When both successors are the same
            // block, the second branch of the pair updates the remaining slot in its turn.
            for (struct qsc_block *&slot : b->succs)
               if (slot == tb) {
                  slot = s;
                  qsc_block_add_predecessor(s, b);
                  qsc_block_remove_predecessor(tb, b);
                  break;
               }
            i->cat0.target = s;
            targeted[tb->index]--;
            targeted[s->index]++;
            progress = true;
            // The block being walked must not be unlinked under the loop. For another unreached
            // block its own branches stop counting as well, so the blocks they named can be
            // dropped later in the sweep.
            if (tb != b && unreached(tb)) {
               qsc_foreach_instr (j, &tb->instr_list)
                  if (qsc_opc_cat(j->opc) == 0 && j->cat0.target)
                     targeted[j->cat0.target->index]--;
               unlink_block(tb);
            }
         }
      }
   return progress;
}

/* Removes a branch control falls through anyway. Its (ss) and (sy) waits
 * must still happen before what runs next: the branch after it takes them,
 * or a nop in its place. */
void remove_fallthrough_branch(struct qsc_block *b, struct qsc_instr *br)
{
   const unsigned sync = br->flags & (QSC_INSTR_SS | QSC_INSTR_SY);
   // If the first branch of a pair goes, the second one follows it and takes the waits. If the
   // last instruction of the block goes, nothing follows, so a nop is put in its place.
   if (sync && br->node.next != &b->instr_list)
      qsc_container_of(br->node.next, struct qsc_instr, node)->flags |= sync;
   else if (sync)
      nop_at(qsc_before_instr(br), 0, sync);
   qsc_instr_remove(br);
}

bool optimize_jumps(struct qsc_ir *ir)
{
   bool any = false;
   unsigned rounds = 0;
   // Removing a fallen-through jump can leave its block empty, which gives the next sweep
   // something to skip, so the two steps alternate. The round limit bounds the work, and stopping
   // early leaves correct but longer code.
   for (bool progress = true; progress && rounds < 64; rounds++) {
      progress = false;
      // Retargeting and unlinking do not maintain the physical edges, so they are dropped here.
      // qsc_calc_reconvergence builds them again before place_end_marks reads them.
      qsc_foreach_block (b, &ir->blocks)
         b->physical_succs_count = b->physical_preds_count = 0;
      progress = retarget_sweep(ir);
      number_blocks(ir);
      qsc_foreach_block (b, &ir->blocks) {
         struct qsc_block *next = next_block(b);
         if (qsc_list_is_empty(&b->instr_list))
            continue;
         struct qsc_instr *last = qsc_container_of(b->instr_list.prev, struct qsc_instr, node);
         if (last->opc == OPC_JUMP && last->cat0.target == next && next) {
            remove_fallthrough_branch(b, last);
            progress = true;
            continue;
         }
         if (last->node.prev == &b->instr_list)
            continue;
         struct qsc_instr *prev = qsc_container_of(last->node.prev, struct qsc_instr, node);
         // The two branches of a pair have opposite conditions. Removing the one that leads to the
         // next block is therefore enough: when the other is not taken, control falls through to
         // that block.
         if (is_branch(last->opc) && is_branch(prev->opc) && next) {
            if (last->cat0.target == next) {
               remove_fallthrough_branch(b, last);
               progress = true;
            } else if (prev->cat0.target == next) {
               remove_fallthrough_branch(b, prev);
               progress = true;
            }
         }
      }
      any |= progress;
   }
   return any;
}

void start_with_nop(struct qsc_block *b, unsigned repeat)
{
   // An existing leading nop is lengthened to at least the given repeat and never shortened. With
   // repeat 6 and a leading nop of repeat 2, the nop becomes 6. A null block is accepted and
   // ignored.
   struct qsc_instr *f = b ? qsc_block_get_first_instr(b) : NULL;
   if (!b)
      return;
   if (f && f->opc == OPC_NOP)
      f->repeat = (uint8_t)std::max<unsigned>(f->repeat, repeat);
   else
      nop_at(qsc_before_block(b), repeat);
}

void predicated_regions(legalize_ctx &c)
{
   const zp_dev_info *info = c.compiler->device_info;
   number_blocks(c.ir);
   qsc_foreach_block (b, &c.ir->blocks) {
      struct qsc_instr *t = qsc_block_get_terminator(b);
      if (!b->succs[0] || !b->succs[1] || !t || (t->opc != OPC_PREDT && t->opc != OPC_PREDF))
         continue;
      struct qsc_block *then = b->succs[0], *els = b->succs[1];
      // An empty else side is removed, and the region closes at the end of the then side. Its old
      // terminator gives way to prede, which inherits the flags so that any waits on it are kept.
      if (qsc_list_is_empty(&els->instr_list)) {
         struct qsc_instr *old = qsc_block_take_terminator(then);
         struct qsc_instr *pe = qsc_instr_create_at(qsc_before_terminator(then), OPC_PREDE, 0, 0);
         pe->flags = old ? old->flags : 0;
         struct qsc_block *join = then->succs[0];
         unlink_block(els);
         // next_block must be asked after the else side is unlinked, or it could still return that
         // empty block.
         if (info && info->prede_nop_quirk)
            start_with_nop(next_block(then), 6);
         // The head now leads straight to the join, so the edge is recorded at both ends.
         b->succs[1] = join;
         if (join)
            qsc_block_add_predecessor(join, b);
      } else {
         // With a real else side, prede goes at the end of that side and closes the region for
         // both.
         qsc_instr_create_at(qsc_before_terminator(els), OPC_PREDE, 0, 0);
         if (info && info->predtf_nop_quirk && qsc_block_get_terminator(then))
            start_with_nop(els, 4);
         if (info && info->prede_nop_quirk)
            start_with_nop(els->succs[0], 6);
      }
   }
}

/* Jump-point mark on a block's first instruction. */
void mark_jp(legalize_ctx &c, struct qsc_block *b)
{
   // The mark needs an instruction to sit on, so an empty block gets a nop. On generation 5 the
   // mark is not put on end, and a nop in front takes it.
   struct qsc_instr *f = qsc_block_get_first_instr(b);
   if (!f)
      f = nop_at(qsc_after_block(b));
   if (c.compiler->generation == 5 && f->opc == OPC_END)
      f = nop_at(qsc_before_instr(f));
   f->flags |= QSC_INSTR_JP;
}

void kill_branches(legalize_ctx &c)
{
   if (c.stage != ZUNA_SHADER_FRAGMENT)
      return;
   // The instruction numbers are needed below to recognise backward edges.
   qsc_count_instructions(c.ir);
   struct qsc_block *last = last_block(c.ir);
   // Stays true during the backward walk until a block is found that can jump back. Blocks after
   // the last loop run to the end anyway and need no branch at their kills.
   bool always_ends = true, added = false;
   qsc_foreach_block_rev (b, &c.ir->blocks) {
      // A successor that begins before this block ends is a backward edge, and a block looping to
      // itself counts as one.
      for (struct qsc_block *s : b->succs)
         if (s && s->ip_begin < b->ip_end)
            always_ends = false;
      if (always_ends)
         continue;
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (i->opc != OPC_KILL || !i->num_srcs)
            continue;
         // Channels that were killed inside or ahead of a loop leave for the last block at once.
         // The branch repeats the kill's condition, inversion included.
         struct qsc_instr *br = qsc_instr_create_at(qsc_after_instr(i), OPC_BR, 0, 1);
         struct qsc_reg *cond = qsc_src_create(br, i->srcs[0]->num, i->srcs[0]->flags);
         cond->wrmask = 1;
         br->cat0.target = last;
         br->cat0.invert_first = i->cat0.invert_first;
         added = true;
      }
   }
   if (added) {
      // Raised once however many kills got a branch, since they all share the last block as
      // target. That block then needs the jump-point mark.
      c.v->branchstack++;
      mark_jp(c, last);
   }
}

/* ------------------------------------------------------------------------ */
/* End-of-use marks                                                         */

/* The blocks in order, each numbered by its position. */
std::vector<struct qsc_block *> numbered_blocks(struct qsc_ir *ir)
{
   std::vector<struct qsc_block *> blocks;
   qsc_foreach_block (b, &ir->blocks) {
      b->index = (uint32_t)blocks.size();
      blocks.push_back(b);
   }
   return blocks;
}

// Describes one kind of use for place_end_marks. ends may be null, while uses and skip are called
// without a check. skip names the instructions the mark may move past in search of an existing
// nop.
struct use_scheme {
   bool (*uses)(const struct qsc_instr *);
   bool (*ends)(const struct qsc_instr *); /* a using instruction that ends the use itself */
   bool (*skip)(const struct qsc_instr *);
   unsigned flag;
};

/* Returns false when no block uses. */
bool place_end_marks(legalize_ctx &c, const use_scheme &s)
{
   // Finds where a use is over and puts a flag there. begin tells that a use lies in the block or
   // after it, and end that the mark must not be placed in it. With A leading to B and C and a use
   // only in B, B is marked after the use and C at its start. The physical edges must be up to
   // date.
   std::vector<struct qsc_block *> blocks = numbered_blocks(c.ir);
   std::vector<char> begin(blocks.size()), end(blocks.size());
   bool any = false;
   for (struct qsc_block *b : blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         if (s.uses(i)) {
            begin[b->index] = 1;
            if (s.ends && s.ends(i))
               end[b->index] = 1;
         }
         // A shpe counts as a use that continues past its block, so no mark is placed in a block
         // that holds one.
         if (i->opc == OPC_SHPE)
            begin[b->index] = end[b->index] = 1;
      }
      any |= begin[b->index] != 0;
   }
   if (!any)
      return false;
   for (bool changed = true; changed;) {
      changed = false;
      // Use flows backwards through the predecessors, so walking from the last block settles
      // straight-line code in one round. Another round is needed only when a loop carries it to a
      // block already passed.
      for (size_t k = blocks.size(); k-- > 0;) {
         if (!begin[k])
            continue;
         struct qsc_block *b = blocks[k];
         for (unsigned p = 0; p < b->physical_preds_count; p++) {
            struct qsc_block *pb = b->physical_preds[p];
            end[pb->index] = 1;
            if (!begin[pb->index]) {
               begin[pb->index] = 1;
               changed = true;
            }
         }
      }
   }
   struct qsc_block *last = blocks.back();
   for (struct qsc_block *b : blocks) {
      if (end[b->index])
         continue;
      // A block without any use still needs a mark if some predecessor left the matter open,
      // because that path goes past the use without ending it.
      bool pred_end = false;
      for (unsigned p = 0; p < b->physical_preds_count; p++)
         pred_end |= end[b->physical_preds[p]->index] != 0;
      if (!begin[b->index] && !pred_end)
         continue;
      // The mark belongs right after the last use, or at the start of a block without one. f stays
      // null when the use is the last instruction or the block is empty.
      struct qsc_instr *last_use = NULL;
      qsc_foreach_instr (i, &b->instr_list)
         if (s.uses(i))
            last_use = i;
      struct qsc_instr *f = NULL;
      if (!last_use)
         f = qsc_block_get_first_instr(b);
      else if (last_use->node.next != &b->instr_list)
         f = qsc_container_of(last_use->node.next, struct qsc_instr, node);
      // Where a new nop would be needed only at the end of the block, it is left out if the first
      // successor is the last block.
      const bool to_last = b->succs[0] == last;
      if (!f) {
         if (!to_last)
            nop_at(qsc_before_terminator(b), 0, s.flag);
         continue;
      }
      // An existing nop reached across skippable instructions takes the flag for free. If another
      // instruction comes first, the new nop goes before f and not at the point reached, so the
      // use ends as early as possible.
      struct qsc_instr *i = f;
      for (; &i->node != &b->instr_list; i = qsc_container_of(i->node.next, struct qsc_instr, node))
         if (!s.skip(i))
            break;
      if (&i->node == &b->instr_list) {
         if (!to_last)
            nop_at(qsc_before_instr(f), 0, s.flag);
      } else if (i->opc == OPC_NOP) {
         i->flags |= s.flag;
      } else {
         nop_at(qsc_before_instr(f), 0, s.flag);
      }
   }
   return true;
}

bool is_prede(const struct qsc_instr *i) { return i->opc == OPC_PREDE; }

// The range test relies on the atomic opcodes being contiguous in the enumeration.
bool uses_local(const struct qsc_instr *i)
{
   return i->opc == OPC_LDL || i->opc == OPC_STL || i->opc == OPC_LDLW || i->opc == OPC_STLW ||
          (i->opc >= OPC_ATOMIC_ADD && i->opc <= OPC_ATOMIC_XOR);
}

bool uses_global(const struct qsc_instr *i) { return qsc_opc_cat(i->opc) == 5 || qsc_opc_cat(i->opc) == 6; }

bool needs_helpers(const struct qsc_instr *i) { return (i->flags & QSC_INSTR_NEEDS_HELPERS) != 0; }

// The end-of-quad mark may be delayed past these to reach a nop that is already there.
bool helper_skip(const struct qsc_instr *i)
{
   return i->opc == OPC_PREDE || qsc_is_alu(i) || qsc_is_sfu(i) || i->opc == OPC_GETFIBERID;
}

void end_of_memory(legalize_ctx &c)
{
   // Local and global memory are marked separately, and one nop can carry both flags. The result
   // of place_end_marks does not matter here, since no use means no mark.
   const zp_dev_info *info = c.compiler->device_info;
   if (!info || !info->has_eolm_eogm ||
       (c.stage != ZUNA_SHADER_FRAGMENT && c.stage != ZUNA_SHADER_COMPUTE && c.stage != ZUNA_SHADER_KERNEL))
      return;
   place_end_marks(c, {uses_local, NULL, is_prede, QSC_INSTR_EOLM});
   place_end_marks(c, {uses_global, NULL, is_prede, QSC_INSTR_EOGM});
}

/* The register set a source covers, components first..first + n. */
void mask_add(struct regmask *m, const struct qsc_reg *src, unsigned n)
{
   // Works on a copy, because the mask and flags are overwritten. With n = 3 the mask is binary
   // 111, so three consecutive components are added whatever the source's own mask says.
   struct qsc_reg r = *src;
   r.flags &= ~(unsigned)QSC_REG_RELATIV;
   r.wrmask = (uint16_t)((1u << n) - 1);
   regmask_set(m, &r);
}

/* The word of m that holds unit of class cls. */
uint64_t *mask_word(struct regmask *m, unsigned cls, unsigned unit)
{
   // Each word holds 64 units: unit 70 is in word 1 of its class. The caller must pass a unit that
   // exists in that class, as no bound is checked.
   uint64_t *w = cls == QSC_RM_GPR ? m->gpr : cls == QSC_RM_HALF ? m->half : cls == QSC_RM_SHARED ? m->shared : m->other;
   return w + unit / 64;
}

// A component covering two units sets two adjacent bits. Unit 70 with n = 2 gives bits 6 and 7 of
// its word, and such a pair must not straddle a word boundary.
uint64_t mask_bits(unsigned unit, unsigned n) { return (n == 2 ? 3ull : 1ull) << (unit % 64); }

/* Whether m holds a component of reg, the array components of a relative
 * operand taken as plain registers. */
bool any_in_mask(const struct regmask *m, const struct qsc_reg *reg)
{
   if (!(reg->flags & QSC_REG_RELATIV)) {
      /* most operands' components share a word: looked up here */
      unsigned cls, word;
      uint64_t bits;
      if (qsc_regmask_reg_word(m->mergedregs != 0, reg, ~0u, &cls, &word, &bits))
         return (*mask_word(const_cast<struct regmask *>(m), cls, word * 64) & bits) != 0;
      return regmask_get(m, reg);
   }
   // The relative flag is removed from a copy, so that the lookup treats each array component as a
   // plain register and not as an address-based operand.
   struct qsc_reg one = *reg;
   one.flags &= ~(unsigned)QSC_REG_RELATIV;
   const bool merged = m->mergedregs != 0;
   return qsc_reg_any_comp(reg, [&](unsigned num) {
      unsigned cls, unit, n;
      return qsc_regmask_unit(merged, &one, num, &cls, &unit, &n) &&
             (*mask_word(const_cast<struct regmask *>(m), cls, unit) & mask_bits(unit, n)) != 0;
   });
}

void helper_invocations(legalize_ctx &c)
{
   // Nothing to do unless a fragment program asked for full quads. fine_derivatives may set that
   // request, so it has to run first.
   if (c.stage != ZUNA_SHADER_FRAGMENT || c.compiler->generation < 6 || !c.v->need_full_quad)
      return;
   const bool merged = c.compiler->shared_half_full_regs;
   std::vector<struct qsc_block *> blocks = numbered_blocks(c.ir);
   if (blocks.empty())
      return;
   std::vector<struct regmask> masks(blocks.size());
   for (auto &m : masks)
      regmask_init(&m, merged);
   std::vector<char> valid(blocks.size());
   bool some = false;
   // Walks backwards to find the last instruction that helper invocations must still run. m
   // gathers the registers read by sampling and derivatives further on, and a write to one of them
   // is such an instruction. Blocks are walked again when the set of a successor changes.
   for (bool changed = true; changed;) {
      changed = false;
      for (size_t k = blocks.size(); k-- > 0;) {
         if (valid[k])
            continue;
         struct qsc_block *b = blocks[k];
         struct regmask m;
         regmask_init(&m, merged);
         for (struct qsc_block *s : b->succs)
            if (s)
               regmask_or(&m, &masks[s->index]);
         bool ended = false;
         qsc_foreach_instr_rev (i, &b->instr_list) {
            // An instruction marked earlier ends the walk of this block, since everything in front
            // of it runs with helpers present anyway.
            if (needs_helpers(i)) {
               ended = some = true;
               break;
            }
            bool dst_live = false;
            for (unsigned d = 0; d < i->num_dsts; d++)
               if (i->dsts[d] && !(i->dsts[d]->flags & (QSC_REG_RT | QSC_REG_DUMMY)) &&
                   any_in_mask(&m, i->dsts[d]))
                  dst_live = true;
            // Besides producers of a needed register, these opcodes need the helpers by
            // themselves.
            if (dst_live || i->opc == OPC_BANY || i->opc == OPC_BALL || i->opc == OPC_MOVMSK ||
                i->opc == OPC_BRCST_ACTIVE || (i->opc >= OPC_QUAD_SHUFFLE_BRCST && i->opc <= OPC_QUAD_SHUFFLE_DIAG)) {
               i->flags |= QSC_INSTR_NEEDS_HELPERS;
               ended = some = true;
               break;
            }
            const bool sam = i->opc == OPC_SAM && i->num_dsts && !(i->dsts[0]->flags & QSC_REG_DUMMY);
            if ((sam || i->opc == OPC_SAMB || i->opc == OPC_GETLOD) && i->num_srcs) {
               // n is the number of coordinate components and s the index of the first coordinate
               // source. With S2EN the sampler operands come first: one source, or two when the
               // first of them starts an alias group.
               unsigned n = (i->flags & QSC_INSTR_3D) ? 3 : 2, s = 0;
               if (i->flags & QSC_INSTR_S2EN)
                  s = (i->srcs[0]->flags & QSC_REG_FIRST_ALIAS) ? 2 : 1;
               if (s < i->num_srcs) {
                  // In an alias group each coordinate is a source of its own and may be any
                  // register, so they are added one by one. Otherwise a single source stands for n
                  // consecutive registers.
                  if (i->srcs[s]->flags & QSC_REG_FIRST_ALIAS) {
                     for (unsigned k2 = 0; k2 < n && s + k2 < i->num_srcs; k2++)
                        if (is_general(c.compiler, i->srcs[s + k2]))
                           regmask_set(&m, i->srcs[s + k2]);
                  } else {
                     mask_add(&m, i->srcs[s], n);
                  }
               }
            }
            if ((i->opc == OPC_DSX || i->opc == OPC_DSY || i->opc == OPC_DSXPP_1 || i->opc == OPC_DSYPP_1) &&
                i->num_srcs && i->num_dsts) {
               // Number of components up to the highest one written. A write mask of binary 101
               // gives 3, which includes the unused middle component.
               unsigned hb = 0;
               for (unsigned w = i->dsts[0]->wrmask; w; w >>= 1)
                  hb++;
               mask_add(&m, i->srcs[0], hb);
            }
         }
         (void)ended;
         valid[k] = 1;
         if (memcmp(&m, &masks[k], sizeof(m)) != 0) {
            masks[k] = m;
            for (unsigned p = 0; p < b->preds_count; p++)
               if (b->preds[p]) {
                  valid[b->preds[p]->index] = 0;
                  changed = true;
               }
         }
      }
   }
   // masks[0] holds what is needed on entry. If it contains an input register, no instruction of
   // the program writes that value, so the first instruction is marked to keep the helpers that
   // far.
   bool input_needed = false;
   for (unsigned k = 0; k < c.ir->inputs_count; k++) {
      struct qsc_instr *in = c.ir->inputs[k];
      if (in && in->num_dsts && in->dsts[0] && any_in_mask(&masks[0], in->dsts[0]))
         input_needed = true;
   }
   if (input_needed) {
      struct qsc_instr *f = qsc_block_get_first_instr(blocks[0]);
      if (f) {
         f->flags |= QSC_INSTR_NEEDS_HELPERS;
         some = true;
      }
   } else if (!some) {
      // No instruction needs helpers, so they can end with the prefetches and no mark is placed in
      // the code.
      c.v->prefetch_end_of_quad = true;
      return;
   }
   if (!place_end_marks(c, {needs_helpers, [](const struct qsc_instr *i) { return qsc_opc_is_terminator(i->opc); },
                            helper_skip, QSC_INSTR_EQ}) &&
       c.v->num_sampler_prefetch)
      c.v->prefetch_end_of_quad = true;
}

void debug_sync(legalize_ctx &c)
{
   const uint64_t dbg = c.compiler->debug;
   // The nop behind each producer waits for its result at once, so no result stays pending beyond
   // the next instruction.
   if (dbg & QSC_DBG_FULLSYNC)
      qsc_foreach_block (b, &c.ir->blocks)
         qsc_foreach_instr_safe (i, &b->instr_list)
            if (is_ss_producer(i) || is_sy_producer(i))
               nop_at(qsc_after_instr(i), 0, QSC_INSTR_SS | QSC_INSTR_SY);
   // Each instruction is preceded by six idle cycles. The safe iteration keeps the new nops from
   // getting nops of their own.
   if (dbg & QSC_DBG_FULLNOP)
      qsc_foreach_block (b, &c.ir->blocks)
         qsc_foreach_instr_safe (i, &b->instr_list)
            /* the nop runs first, so it waits for what the instruction
             * waits for (after a barrier it must) */
            nop_at(qsc_before_instr(i), 5, i->flags & (QSC_INSTR_SS | QSC_INSTR_SY));
}

bool plain_reg(const struct qsc_reg *r)
{
   return r && !(r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED));
}

void last_uses(legalize_ctx &c)
{
   if (c.compiler->generation < 7)
      return;
   // Backward liveness over whole registers in the mask layout. A source whose register is not
   // live after the instruction gets the last-use flag. Nothing later in the pass may add a read
   // of such a register without setting the flags again.
   const bool merged = c.compiler->shared_half_full_regs;
   std::vector<struct qsc_block *> blocks = numbered_blocks(c.ir);
   std::vector<struct regmask> saved(blocks.size());
   for (auto &m : saved)
      regmask_init(&m, merged);
   /* A block's marks follow from its successors' live sets alone: it is
    * walked again only when one of them changed. readers[k]: the blocks
    * whose successors include block k. */
   std::vector<std::vector<uint32_t>> readers(blocks.size());
   for (size_t k = 0; k < blocks.size(); k++)
      for (struct qsc_block *s : blocks[k]->succs)
         if (s)
            readers[s->index].push_back((uint32_t)k);
   std::vector<char> valid(blocks.size());
   for (bool changed = true; changed;) {
      changed = false;
      for (size_t k = blocks.size(); k-- > 0;) {
         if (valid[k])
            continue;
         valid[k] = 1;
         struct qsc_block *b = blocks[k];
         struct regmask live;
         regmask_init(&live, merged);
         for (struct qsc_block *s : b->succs)
            if (s)
               regmask_or(&live, &saved[s->index]);
         qsc_foreach_instr_rev (i, &b->instr_list) {
            // Results leave the live set before the sources are tested. An add that writes r0.x
            // and also reads it therefore marks that read as a last use, because the old value
            // ends there.
            for (unsigned d = 0; d < i->num_dsts; d++) {
               struct qsc_reg *r = i->dsts[d];
               if (!plain_reg(r) || (r->flags & QSC_REG_RT))
                  continue;
               /* most results' components share a word */
               const bool rel = (r->flags & QSC_REG_RELATIV) != 0;
               unsigned cls, word;
               uint64_t bits;
               if (!rel && qsc_regmask_reg_word(merged, r, ~0u, &cls, &word, &bits)) {
                  *mask_word(&live, cls, word * 64) &= ~bits;
                  continue;
               }
               /* a component is dropped as a plain register of its own:
                * a relative one's unit is looked up again without the flag */
               struct qsc_reg one = *r;
               one.flags &= ~(unsigned)QSC_REG_RELATIV;
               qsc_reg_foreach_comp(r, ~0u, [&](unsigned num) {
                  unsigned cls, unit, n;
                  if (!qsc_regmask_unit(merged, r, num, &cls, &unit, &n))
                     return;
                  if (rel && !qsc_regmask_unit(merged, &one, num, &cls, &unit, &n))
                     return;
                  *mask_word(&live, cls, unit) &= ~mask_bits(unit, n);
               });
            }
            /* the first sources' words, looked up once for both walks */
            constexpr unsigned kKept = 8;
            uint64_t *src_word[kKept];
            uint64_t src_bits[kKept];
            for (unsigned s = 0; s < i->num_srcs; s++) {
               struct qsc_reg *r = i->srcs[s];
               if (!plain_reg(r))
                  continue;
               unsigned cls, word;
               uint64_t bits;
               bool last;
               if (qsc_regmask_reg_word(merged, r, ~0u, &cls, &word, &bits)) {
                  uint64_t *w = mask_word(&live, cls, word * 64);
                  last = !(*w & bits);
                  if (s < kKept)
                     src_word[s] = w, src_bits[s] = bits;
               } else {
                  last = !any_in_mask(&live, r);
                  if (s < kKept)
                     src_word[s] = NULL;
               }
               // The flag is toggled only when it differs. A block walked again can thus lose a
               // mark it got while its successors' sets were still incomplete.
               const bool had = (r->flags & QSC_REG_LAST_USE) != 0;
               if (last != had)
                  r->flags ^= QSC_REG_LAST_USE;
            }
            // Sources join the live set in a second walk, after all of them were tested. If one
            // instruction reads the same register twice, both reads get the mark; adding them in
            // the first walk would deny it to the second.
            for (unsigned s = 0; s < i->num_srcs; s++) {
               const struct qsc_reg *r = i->srcs[s];
               if (!plain_reg(r))
                  continue;
               unsigned cls, word;
               uint64_t bits;
               // The kept pointers refer into live, which has not moved since the first walk.
               // Sources beyond the first eight, and those not held in one word, are looked up
               // again.
               if (s < kKept && src_word[s])
                  *src_word[s] |= src_bits[s];
               else if (s < kKept)
                  regmask_set(&live, r);
               else if (qsc_regmask_reg_word(merged, r, ~0u, &cls, &word, &bits))
                  *mask_word(&live, cls, word * 64) |= bits;
               else
                  regmask_set(&live, r);
            }
         }
         if (memcmp(&live, &saved[k], sizeof(live)) != 0) {
            saved[k] = live;
            for (uint32_t j : readers[k]) {
               valid[j] = 0;
               changed = true;
            }
         }
      }
   }
}

// The idle cycles that can be split off into separate nops: a nop's repeat count, or the nop field
// of another instruction.
unsigned delay_field(const struct qsc_instr *i) { return i->opc == OPC_NOP ? i->repeat : i->nop; }

void alias_tables(legalize_ctx &c)
{
   if (c.compiler->generation < 7)
      return;
   // An instruction that has idle cycles to give, with the number of nops that may still be
   // inserted behind it on account of a later table.
   struct cand {
      struct qsc_instr *instr;
      unsigned limit;
   };
   const unsigned unbounded = ~0u;
   std::vector<cand> stack;
   bool in_table = false;
   // Position in the final program, counted in instructions. Prefetches are not counted, and the
   // alignment below depends on this count matching the layout.
   unsigned p = 0;
   qsc_foreach_block (b, &c.ir->blocks)
      qsc_foreach_instr_safe (i, &b->instr_list) {
         if (i->opc == OPC_META_TEX_PREFETCH)
            continue;
         if (i->opc != OPC_ALIAS) {
            if (delay_field(i))
               stack.push_back({i, unbounded});
            else
               in_table = false;
            p++;
            continue;
         }
         if (i->cat7.alias_scope != 0 || in_table) {
            if (i->cat7.alias_scope != 0)
               in_table = false;
            p++;
            continue;
         }
         const unsigned size = i->cat7.alias_table_size_minus_one + 1;
         // The table and the instruction after it must lie in the same group of 16. With p = 13
         // and size 4 the sum is 17, which crosses, and pad = 4 - 1 = 3 moves the table to 16.
         if (p / 16 != (p + size) / 16) {
            unsigned pad = size - ((p + size) % 16);
            unsigned running = unbounded;
            // Padding is taken first from idle cycles already in the program, newest instruction
            // first. Turning a nop field of 2 into two separate nops moves the code by two places
            // but keeps the cycle count.
            while (pad && !stack.empty()) {
               cand &top = stack.back();
               running = std::min(running, top.limit);
               unsigned t = std::min({pad, delay_field(top.instr), running});
               for (unsigned k = 0; k < t; k++)
                  nop_at(qsc_after_instr(top.instr));
               if (top.instr->opc == OPC_NOP)
                  top.instr->repeat = (uint8_t)(top.instr->repeat - t);
               else
                  top.instr->nop = (uint8_t)(top.instr->nop - t);
               pad -= t;
               p += t;
               if (running != unbounded)
                  running -= t;
               if (!delay_field(top.instr)) {
                  stack.pop_back();
               } else if (running != unbounded) {
                  top.limit = running;
               }
               if (running == 0) {
                  stack.clear();
                  break;
               }
               if (t == 0)
                  break;
            }
            // What the earlier idle cycles could not supply is padded with new nops right before
            // the table, and these do cost cycles.
            for (; pad; pad--, p++)
               nop_at(qsc_before_instr(i));
         }
         // Room left in the group behind the table: with p = 4 and size 3 it is 15 - 7 = 8.
         // Splitting off more nops than that ahead of the table would push it over the boundary,
         // and with no room the candidates are discarded.
         const unsigned s = 15 - ((p + size) % 16);
         if (s == 0)
            stack.clear();
         else if (!stack.empty())
            stack.back().limit = std::min(stack.back().limit, s);
         in_table = true;
         p++;
      }
}

void branch_offsets(legalize_ctx &c)
{
   // Numbers are taken here because the earlier steps added and removed instructions.
   qsc_count_instructions(c.ir);
   qsc_foreach_block (b, &c.ir->blocks)
      qsc_foreach_instr (i, &b->instr_list)
         if (qsc_opc_cat(i->opc) == 0 && i->cat0.target) {
            struct qsc_instr *f = qsc_block_get_first_instr(i->cat0.target);
            // An empty target block has no first instruction, so its starting position is used,
            // which is where the following code begins.
            const unsigned at = f ? f->ip : i->cat0.target->ip_begin;
            // The offset is relative to the branch itself: a branch at 10 to an instruction at 4
            // gets -6.
            i->cat0.immed = (int32_t)at - (int32_t)i->ip;
         }
   qsc_foreach_block (b, &c.ir->blocks)
      if (b->reconverges || b->reconverges_early)
         mark_jp(c, b);
}

} // namespace

// Runs the fixed point over all blocks and then the steps that depend on the final code, in an
// order that matters: targets before jump removal, the physical graph before the end marks, and
// offsets last. pass_data is taken over for the duration and left null. max_bary may be null.
bool qsc_legalize(struct qsc_ir *ir, struct qsc_shader_variant *v, int *max_bary, bool preamble_speculatable)
{
   legalize_ctx c;
   c.compiler = ir->compiler;
   c.v = v;
   c.ir = ir;
   c.stage = v->stage;
   // Owns the block records and the loose states, all released together at the end.
   void *mem = ralloc_context(NULL);
   qsc_foreach_block (b, &ir->blocks) {
      block_rec *r = ralloc(mem, block_rec);
      r->valid = false;
      b->pass_data = r;
   }
   setup(c, preamble_speculatable);
   /* the records are not zeroed: every block's end state starts as one
    * new state, and a begin state starts at its block's first processing;
    * the extents cover what setup added */
   c.extent = qsc_ir_ready_extent(ir);
   c.new_end = ralloc(mem, struct qsc_legalize_state);
   qsc_init_legalize_state_kept(c.new_end, c.compiler, c.extent);
   qsc_foreach_block (b, &ir->blocks) {
      rec(b)->started = false;
      rec(b)->end = c.new_end;
   }
   c.spare = ralloc(mem, struct qsc_legalize_state);

   // Blocks are visited in program order, so most predecessors are done before their successors
   // and loops are what calls for further rounds. A last round without any invalid block ends it.
   for (bool all_valid = false; !all_valid;) {
      all_valid = true;
      qsc_foreach_block (b, &ir->blocks)
         if (!rec(b)->valid) {
            all_valid = false;
            legalize_block(c, b);
         }
   }
   if (max_bary)
      *max_bary = c.max_bary;
   push_consts(c);

   branch_targets(ir);
   fine_derivatives(ir, v);
   optimize_jumps(ir);
   predicated_regions(c);
   /* step 3 dropped the physical graph: always rebuild it for the marks */
   qsc_calc_reconvergence(v);
   // The extra branches change neither the block list nor the physical graph just built, but they
   // come before the marks and the final numbering so that both take them into account.
   kill_branches(c);
   end_of_memory(c);
   helper_invocations(c);
   debug_sync(c);
   last_uses(c);
   // Adds the alias instructions whose placement the next step then aligns, so the two cannot
   // change places.
   qsc_insert_alias_tex(ir);
   alias_tables(c);
   branch_offsets(c);

   // The records are about to be freed, so no block may keep a pointer to one.
   qsc_foreach_block (b, &ir->blocks)
      b->pass_data = NULL;
   ralloc_free(mem);
   return true;
}
