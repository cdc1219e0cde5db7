/*
 * After allocation: parallel copies, collects and splits become moves and
 * swaps that act as if all copies happened at once; spill and reload macros
 * become private-memory stores and loads the hardware can encode.
 */
#include <algorithm>
#include <vector>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_shader.h"

/* ------------------------------------------------------------------------ */
/* Spill and reload macros                                                  */

static struct qsc_instr *mov_imm_before(struct qsc_insert_cursor at, const struct qsc_reg *base, uint32_t value)
{
   // The source goes in as a 32-bit immediate, and the destination keeps only the half and shared
   // bits of base, so use flags such as kill do not leak onto the definition.
   struct qsc_instr *mov = qsc_instr_create_at(at, OPC_MOV, 1, 1);
   qsc_dst_create(mov, base->num, base->flags & (QSC_REG_HALF | QSC_REG_SHARED));
   qsc_src_create(mov, 0, QSC_REG_IMMED)->uim_val = value;
   mov->cat1.from_type = mov->cat1.to_type = QSC_TYPE_U32;
   return mov;
}

static uint16_t low_bits(unsigned n) { return (uint16_t)((1u << n) - 1); }

// Works block by block: first each macro is given an offset and a size that fit, then ordering
// dependencies are added, and last the opcodes are renamed. The middle steps find their
// instructions by macro opcode, so the renaming has to stay at the end.
bool qsc_lower_spill(struct qsc_ir *ir)
{
   qsc_foreach_block (block, &ir->blocks) {
      qsc_foreach_instr_safe (instr, &block->instr_list) {
         const bool reload = instr->opc == OPC_RELOAD_MACRO, spill = instr->opc == OPC_SPILL_MACRO;
         if (!reload && !spill)
            continue;
         struct qsc_reg *base = instr->srcs[0];
         struct qsc_reg *value = reload ? instr->dsts[0] : instr->srcs[1];
         struct qsc_reg *count_reg = instr->srcs[2];
         const unsigned count = count_reg->uim_val;
         const unsigned eb = (value->flags & QSC_REG_HALF) ? 2 : 4;
         int32_t offset = reload ? instr->srcs[1]->iim_val : instr->cat6.dst_offset;
         // The end of the access is tested, not just its start: three full registers at offset
         // 4084 end at 4096 and take this path. The offset then moves into base and the encoded
         // offset becomes 0. Base is set back to 0 afterwards unless this was its last use,
         // because other macros sharing it rely on it holding zero.
         if ((unsigned)offset + count * eb > 4095) {
            mov_imm_before(qsc_before_instr(instr), base, (uint32_t)offset);
            if (!(base->flags & QSC_REG_KILL))
               mov_imm_before(qsc_after_instr(instr), base, 0);
            offset = 0;
            if (reload)
               instr->srcs[1]->iim_val = 0;
            else
               instr->cat6.dst_offset = 0;
         }
         if (count > 4) {
            const unsigned vbase = (value->flags & QSC_REG_ARRAY) ? value->array.base : value->num;
            // At most four elements fit one access, so ten full registers become pieces of 4, 4
            // and 2 at byte offsets 0, 16 and 32 and register numbers vbase, vbase + 4 and vbase +
            // 8. Offset was already zeroed above if base now carries it.
            for (unsigned g = 0; g < count; g += 4) {
               const unsigned n = count - g < 4 ? count - g : 4;
               struct qsc_instr *c = qsc_instr_clone(instr);
               // The clone is unlinked and put directly in front of the original. That keeps the
               // pieces in ascending order and between the load of base and its reset, which were
               // placed around the original.
               qsc_list_del(&c->node);
               qsc_list_add_after(&c->node, instr->node.prev);
               struct qsc_reg *cv = reload ? c->dsts[0] : c->srcs[1];
               cv->wrmask = low_bits(n);
               cv->flags &= ~QSC_REG_ARRAY;
               cv->num = (uint16_t)(vbase + g);
               c->srcs[2]->uim_val = n;
               if (reload)
                  c->srcs[1]->iim_val = offset + (int32_t)(g * eb);
               else
                  c->cat6.dst_offset = offset + (int32_t)(g * eb);
            }
            qsc_instr_remove(instr);
         } else if (value->flags & QSC_REG_ARRAY) {
            // A short array fits one access, but it still has to be turned into a plain register
            // with a component mask; a count of 3 gives mask 0x7.
            value->wrmask = low_bits(count);
            value->num = value->array.base;
            value->flags &= ~QSC_REG_ARRAY;
         }
      }

      // Forward pass: each spill or reload depends on the nearest earlier spill in the block, so a
      // reload cannot move above the store that may have written its slot.
      struct qsc_instr *last_spill = NULL;
      qsc_foreach_instr (instr, &block->instr_list) {
         if (instr->opc != OPC_SPILL_MACRO && instr->opc != OPC_RELOAD_MACRO)
            continue;
         if (last_spill)
            qsc_instr_add_dep(instr, last_spill);
         if (instr->opc == OPC_SPILL_MACRO)
            last_spill = instr;
      }
      // Backward pass: the nearest later spill depends on each access before it, so a slot is not
      // overwritten while an earlier reload still needs it. Reloads between the same two spills
      // stay unordered among themselves.
      last_spill = NULL;
      qsc_foreach_instr_rev (instr, &block->instr_list) {
         if (instr->opc != OPC_SPILL_MACRO && instr->opc != OPC_RELOAD_MACRO)
            continue;
         if (last_spill)
            qsc_instr_add_dep(last_spill, instr);
         if (instr->opc == OPC_SPILL_MACRO)
            last_spill = instr;
      }
      qsc_foreach_instr (instr, &block->instr_list) {
         if (instr->opc == OPC_SPILL_MACRO)
            instr->opc = OPC_STP;
         else if (instr->opc == OPC_RELOAD_MACRO)
            instr->opc = OPC_LDP;
      }
   }
   return true;
}

/* ------------------------------------------------------------------------ */
/* Copies                                                                   */

namespace {

enum { SRC_REG = 0, SRC_CONST = 1, SRC_IMMED = 2 };

// One pending copy in units of half a register: a full entry covers units dst and dst + 1, a half
// entry only dst. Flags describe both ends of a register copy.
struct copy_entry {
   uint16_t dst;
   unsigned flags; /* half and shared */
   bool done;
   unsigned kind;
   uint32_t src; /* unit, constant number or immediate value */
};

struct copy_ctx {
   const struct qsc_compiler *compiler;
   // New code goes directly before this instruction, so successive emits appear in call order.
   struct qsc_instr *at;
};

} // namespace

static bool is_half(const copy_entry &e) { return e.flags & QSC_REG_HALF; }
static unsigned entry_size(const copy_entry &e) { return is_half(e) ? 1 : 2; }

// Half operands can name only the low part of a file. Half values above that limit must be reached
// through the full register that contains them.
static bool half_addressable(unsigned unit, unsigned flags)
{
   return unit < ((flags & QSC_REG_SHARED) ? 32u : 192u);
}

static struct qsc_reg *unit_reg(struct qsc_instr *i, bool dst, unsigned unit, unsigned flags)
{
   const unsigned num = ra_physreg_to_num(unit, flags);
   return dst ? qsc_dst_create(i, num, flags) : qsc_src_create(i, num, flags);
}

static struct qsc_instr *emit(copy_ctx *cc, uint32_t opc, unsigned nd, unsigned ns)
{
   return qsc_instr_create_at(qsc_before_instr(cc->at), opc, nd, ns);
}

static void do_swap(copy_ctx *cc, const copy_entry &e);

// Emits one copy and leaves every other register as it was. The caller must already know that
// nobody still needs the old value of the destination.
static void do_copy(copy_ctx *cc, const copy_entry &e)
{
   const unsigned sh = e.flags & QSC_REG_SHARED;
   if (is_half(e) && !half_addressable(e.dst, e.flags)) {
      // The unreachable destination is swapped down into a low full register, written there and
      // swapped back. For dst 201 and src 10, units 200-201 trade places with 0-1, unit 1 is
      // written, and the second swap restores 0-1. Units 2-3 serve instead when the source lies in
      // 0-1, as the swap would move it away.
      const unsigned scratch = (e.kind == SRC_REG && e.src < 2) ? 2 : 0;
      copy_entry full = {(uint16_t)(e.dst & ~1u), sh, false, SRC_REG, scratch};
      do_swap(cc, full);
      copy_entry inner = e;
      inner.dst = (uint16_t)(scratch + (e.dst & 1));
      // If the source shares the full register with the destination, it has moved to scratch as
      // well: 200 to 201 becomes 0 to 1.
      if (e.kind == SRC_REG && (e.src & ~1u) == (e.dst & ~1u))
         inner.src = scratch + (e.src & 1);
      do_copy(cc, inner);
      do_swap(cc, full);
      return;
   }
   if (is_half(e) && e.kind == SRC_REG && !half_addressable(e.src, e.flags)) {
      struct qsc_instr *i;
      // A high source is read through its full register. The odd unit is the upper half, so src
      // 201 is unit 200 shifted right by 16; the even unit is the lower half, which a narrowing 32
      // to 16 bit move picks out.
      if (e.src & 1) {
         i = emit(cc, OPC_SHR_B, 1, 2);
         unit_reg(i, true, e.dst, e.flags);
         unit_reg(i, false, e.src & ~1u, sh);
         qsc_src_create(i, 0, QSC_REG_IMMED)->uim_val = 16;
      } else {
         i = emit(cc, OPC_MOV, 1, 1);
         unit_reg(i, true, e.dst, e.flags);
         unit_reg(i, false, e.src, sh);
         i->cat1.from_type = QSC_TYPE_U32;
         i->cat1.to_type = QSC_TYPE_U16;
      }
      return;
   }
   struct qsc_instr *mov = emit(cc, OPC_MOV, 1, 1);
   unit_reg(mov, true, e.dst, e.flags);
   if (e.kind == SRC_IMMED) {
      qsc_src_create(mov, QSC_REGID_INVALID, QSC_REG_IMMED | (e.flags & QSC_REG_HALF))->uim_val = e.src;
   } else if (e.kind == SRC_CONST) {
      qsc_src_create(mov, e.src, QSC_REG_CONST | (e.flags & QSC_REG_HALF));
   } else {
      unit_reg(mov, false, e.src, e.flags);
   }
   mov->cat1.from_type = mov->cat1.to_type = is_half(e) ? QSC_TYPE_U16 : QSC_TYPE_U32;
}

// Exchanges the registers at dst and src; the entry must be a register copy with two different
// locations.
static void do_swap(copy_ctx *cc, const copy_entry &e)
{
   const unsigned sh = e.flags & QSC_REG_SHARED;
   if (is_half(e) && !half_addressable(e.src, e.flags)) {
      // Brings the full register holding src down to a scratch that does not contain dst, swaps
      // there, then undoes the move. For dst 5 and src 201 this swaps 200-201 with 0-1, then 5
      // with 1, then 200-201 with 0-1 again.
      const unsigned scratch = e.dst < 2 ? 2 : 0;
      copy_entry full = {(uint16_t)scratch, sh, false, SRC_REG, e.src & ~1u};
      do_swap(cc, full);
      copy_entry inner = e;
      inner.src = scratch + (e.src & 1);
      // When both halves sit in the same full register, both have moved: 200 and 201 are swapped
      // as 0 and 1.
      if ((e.src & ~1u) == (e.dst & ~1u))
         inner.dst = (uint16_t)(scratch + (e.dst & 1));
      do_swap(cc, inner);
      do_swap(cc, full);
      return;
   }
   if (is_half(e) && !half_addressable(e.dst, e.flags)) {
      // A swap is symmetric, so exchanging the operands lets the high source case above deal with
      // a high destination.
      copy_entry rev = e;
      rev.dst = (uint16_t)e.src;
      rev.src = e.dst;
      do_swap(cc, rev);
      return;
   }
   const unsigned type = is_half(e) ? QSC_TYPE_U16 : QSC_TYPE_U32;
   if (!sh && cc->compiler->generation >= 5) {
      struct qsc_instr *swz = emit(cc, OPC_SWZ, 2, 2);
      unit_reg(swz, true, e.dst, e.flags);
      unit_reg(swz, true, e.src, e.flags);
      unit_reg(swz, false, e.src, e.flags);
      unit_reg(swz, false, e.dst, e.flags);
      swz->repeat = 1;
      swz->cat1.from_type = swz->cat1.to_type = type;
      return;
   }
   // Three xors swap without a temporary: 5 and 3 become 6 and 3, then 6 and 5, then 3 and 5.
   // Equal operands would be zeroed, which is why handle_copies drops copies in place before it
   // swaps.
   const unsigned order[3][2] = {{e.dst, e.src}, {e.src, e.dst}, {e.dst, e.src}};
   for (const auto &o : order) {
      struct qsc_instr *x = emit(cc, OPC_XOR_B, 1, 2);
      unit_reg(x, true, o[0], e.flags);
      unit_reg(x, false, o[0], e.flags);
      unit_reg(x, false, o[1], e.flags);
   }
}

// Turns a full copy into two half copies: the entry at idx keeps the low half and the high half is
// appended. The append can reallocate the vector, so callers must not hold references into it
// across this call.
static void split_entry(std::vector<copy_entry> &v, size_t idx, std::vector<int> *pending)
{
   v[idx].flags |= QSC_REG_HALF;
   copy_entry hi = v[idx];
   hi.dst = (uint16_t)(hi.dst + 1);
   hi.src += 1;
   v.push_back(hi);
   if (pending)
      (*pending)[hi.dst] = (int)v.size() - 1;
}

/* A lone copy (most splits and collects) needs no ordering: it is a move,
 * or nothing when it stays in place. A lone copy that overlaps itself
 * otherwise takes the general way. */
static bool lone_copy(copy_ctx *cc, const std::vector<copy_entry> &v)
{
   if (v.size() != 1)
      return false;
   const copy_entry &e = v[0];
   const unsigned size = entry_size(e);
   if (e.kind == SRC_REG && e.src == e.dst)
      return true;
   // Only a full copy can get here with a partial overlap, since half entries overlap only when
   // equal.
   if (e.kind == SRC_REG && e.src < e.dst + size && e.dst < e.src + size)
      return false;
   do_copy(cc, e);
   return true;
}

// Resolves one set of parallel copies in three stages: emit copies whose destination nobody still
// reads, split full copies that are only half blocked and retry, then break the remaining cycles
// with swaps. Destinations within a set must be distinct.
static void handle_copies(copy_ctx *cc, std::vector<copy_entry> &v)
{
   if (v.empty() || lone_copy(cc, v))
      return;
   /* Units are physical numbers of any file (predicates lie past the
    * general file), so the tables span what the entries name. */
   size_t units = 384 + 2;
   for (const copy_entry &e : v) {
      units = std::max<size_t>(units, size_t(e.dst) + entry_size(e));
      if (e.kind == SRC_REG)
         units = std::max<size_t>(units, size_t(e.src) + entry_size(e));
   }
   // Counts, per unit, the pending copies that still read it. Counting units rather than registers
   // lets half and full copies block each other correctly.
   std::vector<unsigned> uses(units, 0);
   std::vector<int> pending(units, -1);
   for (size_t i = 0; i < v.size(); i++) {
      for (unsigned u = 0; u < entry_size(v[i]); u++)
         pending[v[i].dst + u] = (int)i;
      if (v[i].kind == SRC_REG)
         for (unsigned u = 0; u < entry_size(v[i]); u++)
            uses[v[i].src + u]++;
   }
   for (;;) {
      bool any;
      do {
         any = false;
         for (size_t i = 0; i < v.size(); i++) {
            copy_entry &e = v[i];
            if (e.done)
               continue;
            // A destination may be overwritten only once its count is zero. With 0 to 2 and 2 to 4
            // pending, the first must wait; emitting the second drops the count of unit 2 and
            // frees it on the next round.
            bool free = true;
            for (unsigned u = 0; u < entry_size(e); u++)
               free &= uses[e.dst + u] == 0;
            if (!free)
               continue;
            do_copy(cc, e);
            e.done = true;
            if (e.kind == SRC_REG)
               for (unsigned u = 0; u < entry_size(e); u++)
                  uses[e.src + u]--;
            for (unsigned u = 0; u < entry_size(e); u++)
               pending[e.dst + u] = -1;
            any = true;
         }
      } while (any);
      bool split = false;
      for (size_t i = 0; i < v.size(); i++) {
         if (v[i].done || is_half(v[i]) || v[i].kind != SRC_REG)
            continue;
         // One half of the destination is free while the other is still read. Splitting lets the
         // free half go ahead, which may in turn release other copies. The use counts stay valid,
         // as the two halves read the same units as before.
         if (uses[v[i].dst] == 0 || uses[v[i].dst + 1] == 0) {
            split_entry(v, i, &pending);
            split = true;
         }
      }
      if (!split)
         break;
   }
   // Each remaining destination unit is still read by a pending copy. With distinct destinations
   // there are just enough readers for one each, so what is left is a permutation of registers,
   // with no constants or immediates in it.
   for (size_t i = 0; i < v.size(); i++) {
      if (v[i].done)
         continue;
      // A copy in place, either from the input or left by a closed cycle, needs no code.
      if (v[i].kind == SRC_REG && v[i].src == v[i].dst) {
         v[i].done = true;
         continue;
      }
      do_swap(cc, v[i]);
      // Taken by value because split_entry below may reallocate the vector.
      const copy_entry e = v[i];
      if (is_half(e)) {
         for (size_t j = 0; j < v.size(); j++) {
            if (v[j].done || is_half(v[j]) || v[j].kind != SRC_REG)
               continue;
            // The half swap moved only one half of this full source, so the two halves now live
            // apart and must be tracked as separate copies.
            if (v[j].src + 1 == e.dst || v[j].src == e.dst)
               split_entry(v, j, NULL);
         }
      }
      for (size_t j = 0; j < v.size(); j++) {
         if (j == i || v[j].done || v[j].kind != SRC_REG)
            continue;
         // The old content of dst now sits at src, so later readers are redirected there. For 0 to
         // 2, 2 to 4 and 4 to 0, swapping 2 with 0 turns the second copy into 0 to 4; swapping 4
         // with 0 turns the third into 0 to 0, so two swaps finish the cycle.
         if (v[j].src >= e.dst && v[j].src < e.dst + entry_size(e))
            v[j].src = v[j].src - e.dst + e.src;
      }
      v[i].done = true;
   }
}

// Groups copies by register file, as unit numbers can only conflict within one file. When half and
// full registers overlap they must be resolved together; otherwise the same unit number means
// different storage and they are handled apart.
static void handle_entries(copy_ctx *cc, std::vector<copy_entry> &all, bool merged)
{
   if (all.size() == 1) {
      handle_copies(cc, all);
      return;
   }
   std::vector<copy_entry> shared, half, full;
   for (const copy_entry &e : all) {
      if (e.flags & QSC_REG_SHARED)
         shared.push_back(e);
      else if (merged || !(e.flags & QSC_REG_HALF))
         full.push_back(e);
      else
         half.push_back(e);
   }
   handle_copies(cc, shared);
   if (!merged)
      handle_copies(cc, half);
   handle_copies(cc, full);
}

// Size and file come from the destination flags. The offset is in units and applies only to
// register sources.
static copy_entry entry_from(const struct qsc_reg *src, unsigned dst_unit, unsigned dst_flags, unsigned offset)
{
   copy_entry e = {(uint16_t)dst_unit, dst_flags & (QSC_REG_HALF | QSC_REG_SHARED), false, SRC_REG, 0};
   if (src->flags & QSC_REG_IMMED) {
      e.kind = SRC_IMMED;
      e.src = src->uim_val;
   } else if (src->flags & QSC_REG_CONST) {
      e.kind = SRC_CONST;
      e.src = src->num;
   } else {
      e.src = ra_num_to_physreg(src->num, src->flags) + offset;
   }
   return e;
}

static unsigned reg_unit(const struct qsc_reg *r) { return ra_num_to_physreg(r->num, r->flags); }

// Replaces a half to shared half move by narrowing moves from full registers, one per repeat. A
// narrowing move yields the lower half, so for an odd source such as 7, halves 6 and 7 are swapped
// first, full register 3 is read, and a swap after the move restores them. Ascending order
// matters: half 6 is read before the swap for 7 displaces it.
static void lower_half_shared_mov(struct qsc_instr *mov)
{
   const struct qsc_reg *dst = mov->dsts[0], *src = mov->srcs[0];
   for (unsigned k = 0; k <= mov->repeat; k++) {
      const unsigned s = src->num + k;
      if (s & 1) {
         for (int after = 0; after < 2; after++) {
            struct qsc_instr *swz = qsc_instr_create_at(after ? qsc_after_instr(mov) : qsc_before_instr(mov),
                                                        OPC_SWZ, 2, 2);
            qsc_dst_create(swz, s - 1, QSC_REG_HALF);
            qsc_dst_create(swz, s, QSC_REG_HALF);
            qsc_src_create(swz, s, QSC_REG_HALF);
            qsc_src_create(swz, s - 1, QSC_REG_HALF);
            swz->repeat = 1;
            swz->cat1.from_type = swz->cat1.to_type = QSC_TYPE_U16;
         }
      }
      struct qsc_instr *m = qsc_instr_create_at(qsc_before_instr(mov), OPC_MOV, 1, 1);
      qsc_dst_create(m, dst->num + k, QSC_REG_HALF | QSC_REG_SHARED);
      qsc_src_create(m, s / 2, 0);
      m->cat1.from_type = QSC_TYPE_U32;
      m->cat1.to_type = QSC_TYPE_U16;
   }
   qsc_instr_remove(mov);
}

// Gathers the copies each pseudo instruction stands for, emits them in front of it and then
// removes it, so the code must be emitted while the instruction is still linked.
void qsc_lower_copies(struct qsc_shader_variant *v)
{
   struct qsc_ir *ir = v->backend_ir;
   const struct qsc_compiler *c = v->compiler;
   const bool merged = c->shared_half_full_regs;
   const bool quirk = c->device_info && c->device_info->mov_half_shared_quirk;
   copy_ctx cc = {c, NULL};
   std::vector<copy_entry> entries;
   qsc_foreach_block (block, &ir->blocks) {
      qsc_foreach_instr_safe (instr, &block->instr_list) {
         entries.clear();
         cc.at = instr;
         switch (instr->opc) {
         case OPC_META_PARALLEL_COPY:
            for (unsigned i = 0; i < instr->num_dsts; i++) {
               const struct qsc_reg *d = instr->dsts[i];
               const unsigned es = qsc_reg_elem_size(d);
               // Each element becomes its own entry, so elements of different operands can be
               // ordered freely against each other.
               for (unsigned k = 0; k < qsc_reg_elems(d); k++)
                  entries.push_back(entry_from(instr->srcs[i], reg_unit(d) + k * es, d->flags, k * es));
            }
            break;
         case OPC_META_COLLECT: {
            const struct qsc_reg *d = instr->dsts[0];
            for (unsigned j = 0; j < instr->num_srcs; j++) {
               const struct qsc_reg *s = instr->srcs[j];
               // An undefined component has no source register, so its part of the destination is
               // left unwritten.
               if (!(s->flags & (QSC_REG_IMMED | QSC_REG_CONST)) && s->num == QSC_REGID_INVALID)
                  continue;
               entries.push_back(entry_from(s, ra_num_to_physreg(d->num + j, d->flags), d->flags, 0));
            }
            break;
         }
         case OPC_META_SPLIT: {
            const struct qsc_reg *d = instr->dsts[0], *s = instr->srcs[0];
            // The offset selects one element of the source: element 2 of a full vector starts 4
            // units after its base.
            copy_entry e = entry_from(s, reg_unit(d), s->flags, instr->split.off * qsc_reg_elem_size(d));
            entries.push_back(e);
            break;
         }
         case OPC_META_PHI:
            // Phis emit no code and are simply dropped.
            qsc_instr_remove(instr);
            continue;
         case OPC_MOV:
            if (quirk && instr->num_dsts && (instr->dsts[0]->flags & QSC_REG_HALF) &&
                (instr->dsts[0]->flags & QSC_REG_SHARED) &&
                (instr->srcs[0]->flags & QSC_REG_HALF) &&
                !(instr->srcs[0]->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED)))
               lower_half_shared_mov(instr);
            continue;
         default:
            continue;
         }
         handle_entries(&cc, entries, merged);
         qsc_instr_remove(instr);
      }
   }
}
