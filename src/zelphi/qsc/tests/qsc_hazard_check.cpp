/*
 * Decides whether a scheduled program waits long enough before its register accesses.
 * checker::step applies one instruction to a state: it drops the waits that the instruction's
 * flags satisfy, tests the reads and then the writes, and hands over to account, which records new
 * results, reads still running and elapsed cycles. qsc_hazard_check walks the blocks repeatedly,
 * with meet joining the end states of predecessors, until those end states settle; a last pass
 * then reports the first failure. Instructions of a block have to be stepped in order, since the
 * state and the alias table carry over from one to the next.
 */
#include "qsc_hazard_check.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_sched.h"

namespace {

// Two kinds of bits share a byte. P_SS, P_SY and the P_SCALAR pair mean that a result has not
// arrived, which holds back readers (and for the first two also writers). The P_WAR bits mean that
// an earlier instruction may still be reading the old value, which holds back writers only.
enum : uint8_t {
   P_SS = 1, P_SY = 2, P_WAR_SS = 4, P_WAR_EITHER = 8, P_WAR_SCALAR = 16, P_SCALAR_HALF = 32, P_SCALAR_FULL = 64,
};
const uint8_t CLEARED_BY_SS = P_SS | P_WAR_SS | P_WAR_EITHER | P_WAR_SCALAR | P_SCALAR_HALF | P_SCALAR_FULL;
// (sy) leaves P_WAR_SS and P_WAR_SCALAR set; P_WAR_EITHER is in both masks, so either flag ends
// it.
const uint8_t CLEARED_BY_SY = P_SY | P_WAR_EITHER;
// Units 0 to 383 hold the ordinary registers, 384 to 447 the shared ones and 448 to 511 the
// numbers from 224 up. A full component takes two units, a half one takes one.
const unsigned UNITS = 512, CONSTS = 2048;

struct state {
   // Counts from the start of the current block; meet rebases what the predecessors left over, so
   // ready times compare directly with it.
   uint32_t cycle = 0;
   /* cycle from which a reader of each kind may read the unit */
   uint32_t alu_full[UNITS] = {}, alu_half[UNITS] = {}, other[UNITS] = {};
   uint8_t pend[UNITS] = {};
   // Holds just P_SS and P_SY, one byte for each constant component.
   uint8_t cpend[CONSTS] = {};
   bool after_barrier = false;
};

// Keeps the settings and the alias table, while the hazards themselves live in state.
// qsc_hazard_check initializes it by position, so the order of the fields matters.
struct checker {
   const qsc_compiler *c;
   bool merged;
   // Null during the fixed-point rounds, so that fail builds no text there.
   std::string *why;
   unsigned alu, non_alu, src2;
   std::vector<const qsc_instr *> table; /* alias.tex entries before the next texture instruction */

   /* first unit and count of component num of r, or -1 */
   int unit_of(const qsc_reg *r, unsigned num, unsigned &n) const
   {
      // With merged files hr0.x and hr0.y are units 0 and 1, the same two that r0.x covers, so a
      // write in one width is seen by a read in the other. Shared component 200 gives 384 + 16 =
      // 400 and 401 as a full register.
      const bool half = (r->flags & QSC_REG_HALF) != 0;
      n = half ? 1 : 2;
      if (num < 192)
         return half ? (merged ? (int)num : 192 + (int)num) : (half ? (int)num : 2 * (int)num);
      if (num < 224)
         return 384 + (half ? (int)num - 192 : 2 * ((int)num - 192)) % 64;
      if (num < 256)
         return 448 + 2 * ((int)num - 224);
      return -1;
   }

   bool reg_operand(const qsc_reg *r) const
   {
      return r && !(r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_DUMMY));
   }

   template <typename F> void each_comp(const qsc_reg *r, unsigned comps, F f) const
   {
      // A relative access can land on any element, so the whole array counts as touched and comps
      // is ignored.
      if (r->flags & QSC_REG_RELATIV) {
         for (unsigned k = 0; k < r->size; k++)
            f((unsigned)r->array.base + k, k);
         return;
      }
      for (unsigned k = 0; k < comps; k++)
         f((unsigned)r->num + k, k);
   }

   static unsigned highest(unsigned m)
   {
      // Gaps below the top bit count as used: 0x8 gives 4. An empty mask still gives 1.
      unsigned n = 0;
      for (; m; m >>= 1)
         n++;
      return std::max(n, 1u);
   }

   bool scalar(const qsc_instr *i) const { return is_scalar_alu(i, c); }
   bool counted(const qsc_instr *i) const
   {
      // An instruction for which this returns false does not advance the clock, not even by its
      // nop and repeat fields, so no distance is credited for it.
      if (qsc_opc_cat(i->opc) == 0)
         return i->opc != OPC_JUMP && i->opc != OPC_BR && i->opc != OPC_BRAO && i->opc != OPC_BRAA;
      return qsc_is_alu(i) && !scalar(i);
   }

   bool fail(const qsc_instr *i, unsigned pos, const std::string &what)
   {
      if (why)
         *why = "instruction " + std::to_string(pos) + " (" + disasm_a3xx_instr_name(i->opc) + ") " + what;
      return false;
   }

   static std::string name(const qsc_reg *r, unsigned num)
   {
      return std::string(r->flags & QSC_REG_HALF ? "hr" : "r") + std::to_string(num / 4) + "." + "xyzw"[num % 4];
   }

   /* whether component num of a texture source is bound by the alias table
    * in front of i: the instruction reads the table's register instead */
   bool aliased(const qsc_instr *i, const qsc_reg *r, unsigned num) const
   {
      if (!(r->flags & QSC_REG_ALIAS) || qsc_opc_cat(i->opc) != 5)
         return false;
      // Width has to match as well as number: an entry for r10.x does not bind hr10.x.
      for (const qsc_instr *a : table)
         if (a->dsts[0]->num == num && (a->dsts[0]->flags & QSC_REG_HALF) == (r->flags & QSC_REG_HALF))
            return true;
      return false;
   }

   // e is the cycle at which the first component is read; the caller has already added any delay
   // that belongs to the operand's position. Only the first problem is reported, as ok stops the
   // remaining components.
   bool read(state &s, const qsc_instr *i, unsigned pos, const qsc_reg *r, unsigned comps, uint32_t e)
   {
      const bool is_alu = qsc_is_alu(i), half = (r->flags & QSC_REG_HALF) != 0, sc = scalar(i);
      bool ok = true;
      each_comp(r, comps, [&](unsigned num, unsigned k) {
         unsigned n;
         int u = unit_of(r, num, n);
         if (u < 0 || !ok || aliased(i, r, num))
            return;
         // A repeated instruction reads component k at k cycles after the first, so later
         // components have more time to become ready. For a relative source k is an array index
         // and not a repetition, so it earns no extra time.
         uint32_t at = e + ((r->flags & QSC_REG_R || comps > 1) && i->repeat && !(r->flags & QSC_REG_RELATIV) ? k : 0);
         for (unsigned x = (unsigned)u; x < (unsigned)u + n && ok; x++) {
            // The scalar ALU may read its own pending results without (ss) if the widths agree:
            // P_SCALAR_HALF needs a half source, P_SCALAR_FULL a full one.
            uint8_t p = s.pend[x];
            if ((p & P_SS) && !(i->flags & QSC_INSTR_SS))
               ok = fail(i, pos, "reads " + name(r, num) + " without (ss)");
            else if ((p & P_SY) && !(i->flags & QSC_INSTR_SY))
               ok = fail(i, pos, "reads " + name(r, num) + " without (sy)");
            else if ((p & (P_SCALAR_HALF | P_SCALAR_FULL)) && !(i->flags & QSC_INSTR_SS) &&
                     !(sc && ((p & P_SCALAR_HALF) ? half : !half)))
               ok = fail(i, pos, "reads scalar result " + name(r, num) + " without (ss)");
            else {
               uint32_t ready = !is_alu ? s.other[x] : half ? s.alu_half[x] : s.alu_full[x];
               if (at < ready)
                  ok = fail(i, pos, "reads " + name(r, num) + " " + std::to_string(ready - at) + " cycles early");
            }
         }
      });
      return ok;
   }

   unsigned src_comps(const qsc_instr *i, const qsc_reg *r) const
   {
      // With (r) the source moves on with each repetition, so repeat 2 reads three components;
      // without it the same components are read again.
      if ((r->flags & QSC_REG_R) && i->repeat)
         return i->repeat + 1u;
      return highest(r->wrmask);
   }

   unsigned dst_comps(const qsc_instr *i, const qsc_reg *d) const
   {
      /* swz and sct count their destinations in the repeat field: each
       * destination is one component */
      if (i->opc == OPC_SWZ || i->opc == OPC_SCT)
         return highest(d->wrmask);
      if (qsc_is_alu(i))
         return std::max(highest(d->wrmask), i->repeat + 1u);
      // Texture results are counted by mask bits: 0x5 covers two consecutive components, where
      // highest would give three.
      if (qsc_opc_cat(i->opc) == 5)
         return std::max(1, __builtin_popcount(d->wrmask));
      return highest(d->wrmask);
   }

   const qsc_reg *result(const qsc_instr *i) const
   {
      // For these atomics the third source slot stands for the result, which step and account then
      // treat as one more destination.
      if (i->opc >= OPC_ATOMIC_B_ADD && i->opc <= OPC_ATOMIC_B_XOR)
         return i->num_srcs > 2 ? i->srcs[2] : nullptr;
      return i->num_dsts ? i->dsts[0] : nullptr;
   }

   bool shared(const qsc_reg *r) const
   {
      return r && !(r->flags & (QSC_REG_CONST | QSC_REG_IMMED)) && r->num >= 192 && r->num < 224;
   }

   // Returns false at the first hazard, before account has run. A caller that wants to go on must
   // call account itself, so that each instruction is accounted exactly once.
   bool step(state &s, const qsc_instr *i, unsigned pos)
   {
      if (qsc_is_meta(i) && i->opc != OPC_META_TEX_PREFETCH)
         return fail(i, pos, "is a meta instruction");
      const bool ss = i->flags & QSC_INSTR_SS, sy = i->flags & QSC_INSTR_SY;
      if ((s.after_barrier || i->opc == OPC_SHPE) && !(ss && sy))
         return fail(i, pos, "follows a barrier without (ss)(sy)");
      // The flags act before the instruction's own accesses. Clearing has to precede account,
      // which adds this instruction's new bits; the other way round those would be lost.
      for (unsigned x = 0; x < UNITS; x++)
         s.pend[x] &= (uint8_t) ~((ss ? CLEARED_BY_SS : 0) | (sy ? CLEARED_BY_SY : 0));
      for (unsigned x = 0; x < CONSTS; x++)
         s.cpend[x] &= (uint8_t) ~((ss ? P_SS : 0) | (sy ? P_SY : 0));
      /* an alias.tex source is read by the texture instruction it precedes */
      std::vector<const qsc_reg *> srcs;
      if (!(i->opc == OPC_ALIAS && i->cat7.alias_scope == QSC_ALIAS_TEX))
         srcs.assign(i->srcs, i->srcs + i->num_srcs);
      // The texture instruction fetches the table's sources itself, so they are tested with its
      // flags and at its cycle.
      if (qsc_opc_cat(i->opc) == 5)
         for (const qsc_instr *a : table)
            srcs.push_back(a->srcs[0]);
      if (i->opc != OPC_END) {
         for (unsigned k = 0; k < srcs.size(); k++) {
            const qsc_reg *r = srcs[k];
            if (!r)
               continue;
            if (r->flags & QSC_REG_CONST) {
               // A relative constant may be any of them, so a single pending constant anywhere is
               // enough to fail.
               unsigned base = (r->flags & QSC_REG_RELATIV) ? 0 : r->num;
               unsigned n = (r->flags & QSC_REG_RELATIV) ? CONSTS : src_comps(i, r);
               for (unsigned x = base; x < base + n && x < CONSTS; x++)
                  if (((s.cpend[x] & P_SS) && !ss) || ((s.cpend[x] & P_SY) && !sy))
                     return fail(i, pos, "reads a constant still being written");
               continue;
            }
            if (!reg_operand(r))
               continue;
            uint32_t e = s.cycle;
            // Source k of these is read k cycles after the first and has that much longer to
            // become ready.
            if (i->opc == OPC_SWZ || i->opc == OPC_GAT)
               e += k;
            // The third source of a mad is read src2 cycles later than the other two, which
            // shortens the distance it needs.
            if (qsc_is_mad(i->opc) && k == 2)
               e += src2;
            if (!read(s, i, pos, r, src_comps(i, r), e))
               return false;
            // Relative addressing also reads a0.x, at issue. Stripping the flags from a copy makes
            // read treat it as one plain full component instead of an array.
            if (r->flags & QSC_REG_RELATIV) {
               qsc_reg a0 = *r;
               a0.flags &= ~(unsigned)(QSC_REG_RELATIV | QSC_REG_HALF | QSC_REG_R);
               a0.num = QSC_REGID_A0;
               if (!read(s, i, pos, &a0, 1, s.cycle))
                  return false;
            }
         }
      }
      /* writes wait for earlier results and asynchronous reads */
      const bool sc = scalar(i);
      const qsc_reg *res = result(i);
      // The extra round covers a result outside the destination list, such as the third source of
      // an atomic. If the result is dsts[0], the extra slot is null and gets skipped.
      for (unsigned k = 0; k < i->num_dsts + 1; k++) {
         const qsc_reg *d = k < i->num_dsts ? i->dsts[k] : (res && k == i->num_dsts && res != (i->num_dsts ? i->dsts[0] : nullptr) ? res : nullptr);
         if (!reg_operand(d) || (d->flags & QSC_REG_RT) || i->opc == OPC_ALIAS)
            continue;
         bool ok = true;
         each_comp(d, dst_comps(i, d), [&](unsigned num, unsigned) {
            unsigned n;
            int u = unit_of(d, num, n);
            for (unsigned x = (unsigned)u; u >= 0 && x < (unsigned)u + n && ok; x++) {
               // P_WAR_SCALAR does not hold back the scalar ALU itself: a scalar instruction may
               // overwrite what an earlier scalar one reads without (ss).
               uint8_t p = s.pend[x];
               if ((p & (P_SS | P_WAR_SS)) && !ss)
                  ok = fail(i, pos, "writes " + name(d, num) + " without (ss)");
               else if ((p & P_WAR_SCALAR) && !sc && !ss)
                  ok = fail(i, pos, "writes " + name(d, num) + " read by the scalar ALU without (ss)");
               else if ((p & P_SY) && !sy)
                  ok = fail(i, pos, "writes " + name(d, num) + " without (sy)");
               else if ((p & P_WAR_EITHER) && !ss && !sy)
                  ok = fail(i, pos, "writes " + name(d, num) + " still being read without (ss) or (sy)");
            }
         });
         if (!ok)
            return false;
      }
      account(s, i);
      return true;
   }

   void mark(state &s, const qsc_reg *d, unsigned num, uint8_t pend, uint32_t full, uint32_t half, uint32_t other)
   {
      unsigned n;
      int u = unit_of(d, num, n);
      for (unsigned x = (unsigned)u; u >= 0 && x < (unsigned)u + n; x++) {
         // Write-after-read bits survive, because a new write does not end an older read. The
         // result bits are replaced, since the last writer decides what a reader waits for.
         s.pend[x] = (uint8_t)((s.pend[x] & (P_WAR_SS | P_WAR_EITHER | P_WAR_SCALAR)) | pend);
         s.alu_full[x] = full;
         s.alu_half[x] = half;
         s.other[x] = other;
      }
   }

   void account(state &s, const qsc_instr *i)
   {
      const bool cnt = counted(i), sc = scalar(i);
      // The issue cycle is added before wc is taken, the nop and repeat cycles only at the end.
      // With alu = 3, a full add issued at cycle 0 has wc = 1 and its result is ready for a full
      // ALU source at 4; an instruction directly behind it reads at 1, 3 cycles early.
      if (cnt)
         s.cycle += 1;
      const uint32_t wc = s.cycle;
      if (i->opc == OPC_STC)
         for (int x = i->cat6.dst_offset; x < i->cat6.dst_offset + i->cat6.immed && x < (int)CONSTS; x++)
            s.cpend[x] |= P_SS;
      // Here immed is scaled by four: offset 8 and immed 2 mark constants 8 to 15, where the case
      // above would mark 8 and 9.
      if (i->opc == OPC_LDC_K)
         for (int x = i->cat6.dst_offset; x < i->cat6.dst_offset + 4 * i->cat6.immed && x < (int)CONSTS; x++)
            s.cpend[x] |= P_SY;
      const qsc_reg *res = result(i);
      const bool shared_dst = shared(res);
      auto each_dst = [&](auto f) {
         for (unsigned k = 0; k < i->num_dsts; k++) {
            const qsc_reg *d = i->dsts[k];
            if (!reg_operand(d) || (d->flags & QSC_REG_RT) || i->opc == OPC_ALIAS)
               continue;
            const unsigned off = i->opc == OPC_SWZ || i->opc == OPC_SCT ? k : 0;
            each_comp(d, dst_comps(i, d), [&](unsigned num, unsigned c) { f(d, num, c + off); });
         }
         if (res && (i->num_dsts == 0 || res != i->dsts[0]) && reg_operand(res))
            each_comp(res, highest(res->wrmask), [&](unsigned num, unsigned c) { f(res, num, c); });
      };
      // The order of the cases matters. A scalar instruction with a shared result must not fall
      // into the P_SS case, and an ALU instruction with a shared result must be caught before the
      // plain ALU case, because such a result is waited for by (ss) and not by cycles.
      if (sc) {
         each_dst([&](const qsc_reg *d, unsigned num, unsigned) {
            mark(s, d, num, (d->flags & QSC_REG_HALF) ? P_SCALAR_HALF : P_SCALAR_FULL, 0, 0, 0);
         });
      } else if (is_sy_producer(i)) {
         /* a texture instruction taking aliases clobbers a0.x at issue */
         each_dst([&](const qsc_reg *d, unsigned num, unsigned) {
            const bool clobber = d != res && d->num == QSC_REGID_A0;
            mark(s, d, num, clobber ? 0 : (uint8_t)(P_SY | (shared_dst ? P_SS : 0)), 0, 0, 0);
         });
      } else if (is_ss_producer(i) || (shared_dst && qsc_is_alu(i))) {
         each_dst([&](const qsc_reg *d, unsigned num, unsigned) { mark(s, d, num, P_SS, 0, 0, 0); });
      } else if (qsc_is_alu(i)) {
         each_dst([&](const qsc_reg *d, unsigned num, unsigned c) {
            // With repeat 2 at cycle 0, components 0, 1 and 2 are written at cycles 1, 2 and 3.
            // The last term is limited to instructions without repeat so that c is not added
            // twice.
            const uint32_t w = wc + (i->repeat ? c : 0) + ((i->opc == OPC_SWZ || i->opc == OPC_SCT) && !i->repeat ? c : 0);
            const bool special = num >= 224, half = (d->flags & QSC_REG_HALF) != 0;
            // Only an ALU reader of the same width gets the alu delay. A reader of the other
            // width, a reader outside the ALU, and any reader of a register from 224 up get
            // non_alu.
            mark(s, d, num, 0, w + (special || half ? non_alu : alu), w + (special || !half ? non_alu : alu),
                 w + non_alu);
         });
      } else {
         each_dst([&](const qsc_reg *d, unsigned num, unsigned) { mark(s, d, num, 0, 0, 0, 0); });
      }
      /* asynchronous readers, a texture instruction also of its alias table */
      const unsigned cat = qsc_opc_cat(i->opc);
      if ((cat >= 4 && cat <= 6) || (shared_dst && !sc)) {
         const bool ss_domain = shared_dst || cat == 4 || i->opc == OPC_GETFIBERID || i->opc == OPC_LDL ||
                                i->opc == OPC_STG || i->opc == OPC_STL || i->opc == OPC_STP || i->opc == OPC_STIB ||
                                i->opc == OPC_SHFL || i->opc == OPC_STC;
         std::vector<std::pair<const qsc_instr *, const qsc_reg *>> srcs;
         for (unsigned k = 0; k < i->num_srcs; k++)
            srcs.push_back({i, i->srcs[k]});
         if (cat == 5)
            for (const qsc_instr *a : table)
               srcs.push_back({a, a->srcs[0]});
         for (auto [owner, r] : srcs) {
            // For a scalar instruction only shared sources and a0.x are recorded as still being
            // read.
            if (!reg_operand(r) || (sc && !shared(r) && r->num != QSC_REGID_A0))
               continue;
            const uint8_t bit = sc ? P_WAR_SCALAR : ss_domain ? P_WAR_SS : P_WAR_EITHER;
            each_comp(r, src_comps(owner, r), [&](unsigned num, unsigned) {
               unsigned n;
               int u = aliased(i, r, num) ? -1 : unit_of(r, num, n);
               for (unsigned x = (unsigned)u; u >= 0 && x < (unsigned)u + n; x++)
                  s.pend[x] |= bit;
            });
         }
      }
      // The table is dropped only here, since the reads recorded above still look it up. Whatever
      // is not an alias.tex ends it.
      if (i->opc == OPC_ALIAS && i->cat7.alias_scope == QSC_ALIAS_TEX)
         table.push_back(i);
      else
         table.clear();
      s.after_barrier = cat == 7 && i->opc != OPC_ALIAS;
      if (cnt)
         s.cycle += i->nop + i->repeat;
   }
};

/* Along a physical edge only (from one side of a divergent branch into the
 * other) the fibers that run on are not those that issued the predecessor's
 * instructions: hazards are per fiber, so neither the results still in
 * flight in their own registers (waited for by flags or by cycles), nor the
 * reads still going on, nor the wait owed after a barrier hold them back.
 * Shared registers and constants belong to the whole wave and still wait. */
void meet(state &into, const state &from, bool physical_only = false)
{
   // Turns an absolute ready time into the cycles still owed: ready at 13 with the predecessor
   // ending at 10 leaves 3. This relies on into starting at cycle 0.
   auto rel = [&](uint32_t v) { return v > from.cycle ? v - from.cycle : 0u; };
   for (unsigned x = 0; x < UNITS; x++) {
      const bool wave_wide = x >= 384 && x < 448;
      if (physical_only && !wave_wide)
         continue;
      into.pend[x] |= from.pend[x];
      // The maximum keeps the slowest path, and the OR above keeps a bit that is pending on any
      // path, so a block is checked against all its predecessors at once.
      into.alu_full[x] = std::max(into.alu_full[x], rel(from.alu_full[x]));
      into.alu_half[x] = std::max(into.alu_half[x], rel(from.alu_half[x]));
      into.other[x] = std::max(into.other[x], rel(from.other[x]));
   }
   for (unsigned x = 0; x < CONSTS; x++)
      into.cpend[x] |= from.cpend[x];
   if (!physical_only)
      into.after_barrier |= from.after_barrier;
}

bool same(const state &a, const state &b)
{
   // Compared field by field, because padding bytes in the struct have no defined contents.
   return a.cycle == b.cycle && a.after_barrier == b.after_barrier && !memcmp(a.alu_full, b.alu_full, sizeof(a.alu_full)) &&
          !memcmp(a.alu_half, b.alu_half, sizeof(a.alu_half)) && !memcmp(a.other, b.other, sizeof(a.other)) &&
          !memcmp(a.pend, b.pend, sizeof(a.pend)) && !memcmp(a.cpend, b.cpend, sizeof(a.cpend));
}

} // namespace

bool qsc_hazard_check(struct qsc_ir *ir, const struct qsc_compiler *compiler, std::string *why)
{
   checker ck{compiler, compiler->shared_half_full_regs, nullptr, compiler->delay_alu, compiler->delay_non_alu,
              compiler->delay_third_src_cut};
   std::map<qsc_block *, std::unique_ptr<state>> ends;
   std::vector<qsc_block *> blocks;
   qsc_foreach_block (b, &ir->blocks) {
      blocks.push_back(b);
      // Blocks start with nothing pending at their end, so a back edge adds its hazards only after
      // its source block has been walked once.
      ends[b] = std::make_unique<state>();
   }
   auto begin_of = [&](qsc_block *b) {
      auto s = std::make_unique<state>();
      for (unsigned p = 0; p < b->preds_count; p++)
         if (b->preds[p] && ends.count(b->preds[p]))
            meet(*s, *ends[b->preds[p]]);
      // A block that is in both lists is met twice, which changes nothing, since OR and maximum
      // give the same result again.
      for (unsigned p = 0; p < b->physical_preds_count; p++) {
         qsc_block *pp = b->physical_preds[p];
         if (pp && ends.count(pp))
            meet(*s, *ends[pp], std::find(b->preds, b->preds + b->preds_count, pp) == b->preds + b->preds_count);
      }
      return s;
   };
   /* states only grow: iterate to the fixed point, then check */
   for (unsigned round = 0; round < 64; round++) {
      bool changed = false;
      for (qsc_block *b : blocks) {
         auto s = begin_of(b);
      // Alias entries do not carry over from one block to the next.
      ck.table.clear();
         qsc_foreach_instr (i, &b->instr_list) {
            // A failing step has skipped account, so it is made up for here to keep the end state
            // complete; reporting is left to the last pass.
            if (!ck.step(*s, i, 0))
               ck.account(*s, i);
         }
         if (!same(*s, *ends[b])) {
            *ends[b] = *s;
            changed = true;
         }
      }
      if (!changed)
         break;
   }
   ck.why = why;
   // Runs on across the blocks in list order and gives the number in the message. If no hazard is
   // found, why is left untouched.
   unsigned pos = 0;
   for (qsc_block *b : blocks) {
      auto s = begin_of(b);
      ck.table.clear();
      qsc_foreach_instr (i, &b->instr_list) {
         if (!ck.step(*s, i, pos))
            return false;
         pos++;
      }
   }
   return true;
}
