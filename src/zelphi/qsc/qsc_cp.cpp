/*
 * Copy propagation: users of moves read the moves' sources (with modifiers
 * merged), constants and immediates directly when the encoding takes them,
 * or immediates from the constant file.
 */
#include <cstring>
#include <vector>

#include "util/half_float.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_passes.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

/* An instruction whose sources are being propagated: the next source and
 * whether this sweep over them changed one. */
struct cp_frame {
   struct qsc_instr *i;
   unsigned n;
   bool changed;
};

struct cp_ctx {
   struct qsc_ir *ir;
   // May be null: lower_immed then declines, and immediates that the encoding refuses stay in
   // their moves.
   struct qsc_shader_variant *v;
   // Set by a changed source, a rewrite in finish or a replaced keep; it is the result of the run.
   bool progress;
   bool lower_imm;
   /* Another run would change nothing: every instruction took its
    * producers' final forms (no phi reads a value of its own block or a
    * later one: the blocks are in an order where a value's block comes
    * before its other readers', so only such a phi closes a cycle, along
    * which a producer could change after its user took from it), each kept
    * its sources' order and no keep was replaced. */
   bool settled;
   /* An explicit stack: dependency chains are as long as programs. */
   std::vector<cp_frame> stack;
};

bool in_a0(const struct qsc_reg *r) { return r->num >= QSC_REGID_A0 && r->num <= QSC_REGID_A0 + 3; }

bool same_type_copy(const struct qsc_instr *i)
{
   if (!i->num_dsts || !i->num_srcs)
      return false;
   if (i->opc == OPC_MOV) {
      if (i->cat1.from_type != i->cat1.to_type)
         return false;
   } else if (i->opc == OPC_ABSNEG_F || i->opc == OPC_ABSNEG_S) {
      // Saturation clamps the result, and a reader of the source would get the unclamped value.
      if (i->flags & QSC_INSTR_SAT)
         return false;
   } else {
      return false;
   }
   const struct qsc_reg *d = i->dsts[0], *s = i->srcs[0];
   // A half destination with a full source, or the reverse, converts although the types agree.
   if ((d->flags & QSC_REG_HALF) != (s->flags & QSC_REG_HALF))
      return false;
   return !(d->flags & (QSC_REG_PREDICATE | QSC_REG_RELATIV | QSC_REG_ARRAY)) && !in_a0(d);
}

// The category 2 opcodes whose immediates fold_const writes as plain integers; an opcode of that
// category missing here has its immediate looked up with qsc_flut instead. An integer opcode left
// out would therefore get a table index in place of its number.
bool is_int_cat2(uint32_t opc)
{
   switch (opc) {
   case OPC_ADD_U: case OPC_ADD_S: case OPC_SUB_U: case OPC_SUB_S: case OPC_CMPS_U: case OPC_CMPS_S:
   case OPC_MIN_U: case OPC_MIN_S: case OPC_MAX_U: case OPC_MAX_S: case OPC_ABSNEG_S: case OPC_AND_B:
   case OPC_OR_B: case OPC_NOT_B: case OPC_XOR_B: case OPC_CMPV_U: case OPC_CMPV_S: case OPC_MUL_U24:
   case OPC_MUL_S24: case OPC_MULL_U: case OPC_BFREV_B: case OPC_CLZ_S: case OPC_CLZ_B: case OPC_SHL_B:
   case OPC_SHR_B: case OPC_ASHR_B: case OPC_BARY_F: case OPC_MGEN_B: case OPC_GETBIT_B: case OPC_CBITS_B:
   case OPC_FLAT_B:
      return true;
   default:
      return false;
   }
}

// Two choices hang on this list: lower_immed widens a half immediate to a 32-bit float for these
// opcodes, and fold_const keeps constants that went through a 16-bit integer move away from them.
bool is_float_alu(uint32_t opc)
{
   switch (opc) {
   case OPC_ADD_F: case OPC_MIN_F: case OPC_MAX_F: case OPC_MUL_F: case OPC_SIGN_F: case OPC_CMPS_F:
   case OPC_ABSNEG_F: case OPC_CMPV_F: case OPC_FLOOR_F: case OPC_CEIL_F: case OPC_RNDNE_F: case OPC_RNDAZ_F:
   case OPC_TRUNC_F: case OPC_MAD_F16: case OPC_MAD_F32: case OPC_SEL_F16: case OPC_SEL_F32:
      return true;
   default:
      return false;
   }
}

bool is_subgroup_macro(uint32_t opc)
{
   switch (opc) {
   case OPC_BALLOT_MACRO: case OPC_ANY_MACRO: case OPC_ALL_MACRO: case OPC_ELECT_MACRO: case OPC_READ_COND_MACRO:
   case OPC_READ_FIRST_MACRO: case OPC_READ_GETLAST_MACRO: case OPC_SCAN_MACRO: case OPC_SCAN_CLUSTERS_MACRO:
      return true;
   default:
      return false;
   }
}

bool is_unsigned_type(uint32_t t)
{
   return t == QSC_TYPE_U16 || t == QSC_TYPE_U32 || t == QSC_TYPE_U8 || t == QSC_TYPE_U8_32;
}

bool is_signed_type(uint32_t t) { return t == QSC_TYPE_S16 || t == QSC_TYPE_S32; }

bool is_float_type(uint32_t t) { return t == QSC_TYPE_F16 || t == QSC_TYPE_F32; }

// Works out the flags of a source once it reads S, the copy's source, in place of R, the copy's
// result. R's modifiers apply outside those of S: |-x| drops the inner negate, -(-x) cancels
// through the xor, and -|x| keeps both. SSA and SHARED come from S alone, because they describe
// the register that is read from now on.
unsigned combine_flags(const struct qsc_reg *r, const struct qsc_reg *s, bool constant_case)
{
   unsigned sf = s->flags;
   if (r->flags & QSC_REG_FABS)
      sf &= ~QSC_REG_FNEG;
   if (r->flags & QSC_REG_SABS)
      sf &= ~QSC_REG_SNEG;
   unsigned f = r->flags & ~(QSC_REG_SSA | QSC_REG_SHARED);
   f |= sf & (QSC_REG_FABS | QSC_REG_SABS);
   f ^= sf & (QSC_REG_FNEG | QSC_REG_SNEG | QSC_REG_BNOT);
   f |= sf & (QSC_REG_SSA | QSC_REG_SHARED | QSC_REG_CONST | QSC_REG_IMMED);
   if (constant_case)
      f |= sf & QSC_REG_RELATIV;
   const struct qsc_instr *p = qsc_ssa_src_instr(s);
   // An integer comparison result is 0 or 1, so an integer absolute value on it changes nothing
   // and would only make the flags harder to encode.
   if ((sf & QSC_REG_SSA) && p && (p->opc == OPC_CMPS_F || p->opc == OPC_CMPS_U || p->opc == OPC_CMPS_S))
      f &= ~QSC_REG_SABS;
   return f;
}

// Makes room for a source whose FLAGS are refused at position N by exchanging two sources that
// commute: the factors of a mad, or operands of a sad. The copy is not folded here. Returning true
// makes instr_cp sweep again, and the source is then tried at its new position. For a mad with a
// constant refused as source 1, the factors trade places and the next sweep can fold the constant
// into source 0.
bool try_swap_cat3_two_srcs(struct qsc_instr *i, unsigned n, unsigned flags)
{
   const bool mad = i->opc == OPC_MAD_U16 || i->opc == OPC_MAD_S16 || i->opc == OPC_MAD_U24 ||
                    i->opc == OPC_MAD_S24 || i->opc == OPC_MAD_F16 || i->opc == OPC_MAD_F32;
   const bool sad = i->opc == OPC_SAD_S16 || i->opc == OPC_SAD_S32;
   if ((!mad || n != 1) && !sad)
      return false;
   // One exchange per instruction: two sources that both want the same position would otherwise
   // trade places forever and the sweeps in instr_cp would not end.
   if (i->cat3.swapped)
      return false;
   // An immediate is tested as a constant, the form lower_immed would give it at the new position.
   const unsigned f = (flags & ~QSC_REG_IMMED) | ((flags & QSC_REG_IMMED) ? unsigned(QSC_REG_CONST) : 0u);
   if (!(f & (QSC_REG_CONST | QSC_REG_SHARED | QSC_REG_SNEG)))
      return false;
   if (n == 1) {
      std::swap(i->srcs[0], i->srcs[1]);
      if (qsc_valid_flags(i, 0, f) && qsc_valid_flags(i, 1, i->srcs[1]->flags)) {
         i->cat3.swapped = true;
         return true;
      }
      // A failed attempt is undone before the next one, so that a false return leaves the sources
      // in their old order.
      std::swap(i->srcs[0], i->srcs[1]);
      if (sad && i->num_srcs > 2) {
         std::swap(i->srcs[2], i->srcs[1]);
         if (qsc_valid_flags(i, 2, f) && qsc_valid_flags(i, 1, i->srcs[1]->flags)) {
            i->cat3.swapped = true;
            return true;
         }
         std::swap(i->srcs[2], i->srcs[1]);
      }
      return false;
   }
   std::swap(i->srcs[1], i->srcs[n]);
   if (qsc_valid_flags(i, 1, f) && qsc_valid_flags(i, n, i->srcs[n]->flags)) {
      i->cat3.swapped = true;
      return true;
   }
   std::swap(i->srcs[1], i->srcs[n]);
   return false;
}

// Replaces an immediate by a read of the constant file holding its value. Sign and absolute
// modifiers are worked into the stored value and dropped from the flags, while BNOT stays on the
// source. The source is assigned last, so a false return leaves the instruction as it was.
bool lower_immed(cp_ctx &ctx, struct qsc_instr *i, unsigned n, const struct qsc_reg *reg, unsigned flags)
{
   if (!(flags & QSC_REG_IMMED) || !ctx.lower_imm || !ctx.v)
      return false;
   unsigned f = (flags & ~QSC_REG_IMMED) | QSC_REG_CONST;
   if (!qsc_valid_flags(i, n, f))
      return false;
   struct qsc_reg *r = qsc_reg_clone(ctx.ir, reg);
   // The constant is stored as a 32-bit float: half 1.0, 0x3c00, becomes 0x3f800000. This must
   // come before the float modifiers below, which work on bit 31.
   if (is_float_alu(i->opc) && (f & QSC_REG_HALF)) {
      float x = _zuna_half_to_float(uint16_t(r->uim_val));
      memcpy(&r->uim_val, &x, 4);
   }
   // Absolute values come before negates, as a negate applies outside: -5 under both becomes 5 and
   // then -5. The unsigned arithmetic lets the smallest integer wrap to itself instead of
   // overflowing.
   if (f & QSC_REG_SABS) {
      r->iim_val = r->iim_val < 0 ? int32_t(0u - uint32_t(r->iim_val)) : r->iim_val;
      f &= ~QSC_REG_SABS;
   }
   if (f & QSC_REG_FABS) {
      r->uim_val &= ~0x80000000u;
      f &= ~QSC_REG_FABS;
   }
   if (f & QSC_REG_SNEG) {
      r->uim_val = 0u - r->uim_val;
      f &= ~QSC_REG_SNEG;
   }
   if (f & QSC_REG_FNEG) {
      r->uim_val ^= 0x80000000u;
      f &= ~QSC_REG_FNEG;
   }
   // An equal value already in the constant file is shared; a new entry is added just when there
   // is none.
   uint32_t reg_num = qsc_const_find_imm(ctx.v, r->uim_val);
   if (reg_num == QSC_NO_CONST_REG)
      reg_num = qsc_const_add_imm(ctx.v, r->uim_val);
   if (reg_num == QSC_NO_CONST_REG)
      return false; /* the constant file is full: the move stays */
   r->num = uint16_t(reg_num);
   r->flags = f;
   r->def = nullptr;
   i->srcs[n] = r;
   return true;
}

/* Folds a constant or immediate source R of the copy S into source n of I. */
bool fold_const(cp_ctx &ctx, struct qsc_instr *i, unsigned n, struct qsc_instr *s, const struct qsc_reg *R,
                unsigned f)
{
   // With the flags refused, an immediate first tries the constant file at this position; failing
   // that, or for a constant, an exchange of sources may help.
   if (!qsc_valid_flags(i, n, f)) {
      if (lower_immed(ctx, i, n, R, f))
         return true;
      return try_swap_cat3_two_srcs(i, n, f);
   }
   if (R->flags & QSC_REG_IMMED) {
      int32_t v = R->iim_val;
      // Float instructions of category 2 encode an immediate as an index into a table of float
      // values. A value outside the table gives a negative index and has to come from the constant
      // file.
      if (qsc_opc_cat(i->opc) == 2 && !is_int_cat2(i->opc)) {
         int idx = qsc_flut(R);
         if (idx < 0)
            return lower_immed(ctx, i, n, R, f);
         v = idx;
      }
      // The integer modifiers are applied to the value in the order absolute, negate, not, and
      // then leave the flags. Float modifiers stay in the flags, since V may be a table index
      // here.
      if (f & QSC_REG_SABS)
         v = v < 0 ? int32_t(0u - uint32_t(v)) : v;
      if (f & QSC_REG_SNEG)
         v = int32_t(0u - uint32_t(v));
      if (f & QSC_REG_BNOT)
         v = ~v;
      const unsigned nf = f & ~(QSC_REG_SNEG | QSC_REG_SABS | QSC_REG_BNOT);
      // The range is tested on the folded value, the one that gets encoded.
      if (qsc_valid_flags(i, n, nf) && qsc_valid_immediate(i, v)) {
         struct qsc_reg *r = qsc_reg_clone(ctx.ir, R);
         r->iim_val = v;
         r->flags = nf;
         r->def = nullptr;
         i->srcs[n] = r;
         return true;
      }
      // Passes the unfolded R with the full flags, because lower_immed applies the modifiers
      // itself and would otherwise apply them twice.
      return lower_immed(ctx, i, n, R, f);
   }
   /* A constant. */
   if (!(R->flags & QSC_REG_RELATIV)) {
      if (!qsc_valid_const(i, n, R->num))
         return false;
   } else {
      if (i->address && s->address && i->address->def != s->address->def)
         return false;
      if (is_subgroup_macro(i->opc))
         return false;
   }
   if (ctx.ir->compiler && ctx.ir->compiler->generation < 6 && (R->flags & QSC_REG_RELATIV) && R->array.offset == 0 &&
       qsc_opc_cat(i->opc) == 3 && n == 2)
      return false;
   if (s->opc == OPC_MOV) {
      const uint32_t dt = s->cat1.to_type;
      // The move took the low 16 bits as an integer, while a float reader would narrow the
      // constant as a float: 0x3f800000 gives 0 through the move but half 1.0 when read directly.
      // The F16 test below covers the reverse, an integer reader missing the float conversion.
      if (dt == QSC_TYPE_U16 || dt == QSC_TYPE_S16) {
         if (is_float_alu(i->opc) || (i->opc == OPC_MOV && is_float_type(i->cat1.from_type)))
            return false;
      }
      if (dt == QSC_TYPE_F16 && !is_float_alu(i->opc))
         return false;
   }
   struct qsc_reg *r = qsc_reg_clone(ctx.ir, R);
   r->flags = f;
   i->srcs[n] = r;
   if ((f & QSC_REG_RELATIV) && s->address && s->address->def && s->address->def->instr)
      qsc_instr_set_address(i, s->address->def->instr);
   return true;
}

/* The producer of source n of I, when it is an instruction. */
struct qsc_instr *src_producer(const struct qsc_instr *i, unsigned n)
{
   const struct qsc_reg *r = i->srcs[n];
   return r && qsc_reg_is_ssa_src(r) && r->def ? r->def->instr : nullptr;
}

/* Propagates into source n of I from its producer S, already propagated;
 * true when the source changed. */
bool cp_source(cp_ctx &ctx, struct qsc_instr *i, unsigned n, struct qsc_instr *s)
{
   /* Only copies and collects propagate: most producers are neither. */
   if (s->opc != OPC_MOV && s->opc != OPC_ABSNEG_F && s->opc != OPC_ABSNEG_S && s->opc != OPC_META_COLLECT)
      return false;
   const struct zp_dev_info *info = ctx.ir->compiler ? ctx.ir->compiler->device_info : nullptr;
   struct qsc_reg *r = i->srcs[n];
   if ((r->flags & QSC_REG_ARRAY) && s->opc != OPC_META_PHI)
      return false;
   if (qsc_is_meta(i) && (s->opc == OPC_ABSNEG_F || s->opc == OPC_ABSNEG_S))
      return false;
   bool writes_addr = false;
   for (unsigned d = 0; d < s->num_dsts; d++)
      writes_addr |= s->dsts[d]->num == QSC_REGID_A0 || s->dsts[d]->num == QSC_REGID_A1;
   // A value in an address register must be put there by its own move, so its readers keep reading
   // that move.
   if (writes_addr)
      return false;
   if (!s->num_srcs || !s->num_dsts)
      return false;
   const struct qsc_reg *ss = s->srcs[0];

   // The copy of a register value: the source is redirected to what the copy reads, with the
   // modifiers merged.
   if (same_type_copy(s) && !(ss->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV | QSC_REG_ARRAY)) &&
       ss->def) {
      const unsigned f = combine_flags(r, ss, false);
      // On devices with this quirk, an integer narrowing move into a shared register, such as u32
      // to u16, must not end up reading a non-shared register directly.
      if (info && info->has_salu_int_narrowing_quirk && i->opc == OPC_MOV &&
          i->cat1.from_type != i->cat1.to_type && !is_float_type(i->cat1.to_type) &&
          qsc_type_size(i->cat1.to_type) < qsc_type_size(i->cat1.from_type) &&
          (i->dsts[0]->flags & QSC_REG_SHARED) && !(ss->flags & (QSC_REG_CONST | QSC_REG_SHARED)))
         return false;
      if (qsc_valid_flags(i, n, f)) {
         r->flags = f;
         if (f & QSC_REG_ARRAY)
            r->array = ss->array;
         r->def = ss->def;
         i->access_kinds |= s->access_kinds;
         i->ordered_kinds |= s->ordered_kinds;
         if (--s->use_counter <= 0) {
            s->use_counter = 0;
            s->access_kinds = s->ordered_kinds = 0;
         }
         // Keeps the counts in step with the edges: the copy lost this reader and its producer
         // gained it.
         if (ss->def->instr)
            ss->def->instr->use_counter++;
         return true;
      }
      return try_swap_cat3_two_srcs(i, n, f);
   }

   bool const_copy = false;
   if (same_type_copy(s) && (ss->flags & (QSC_REG_CONST | QSC_REG_IMMED))) {
      const_copy = true;
   } else if (s->opc == OPC_MOV && (ss->flags & QSC_REG_CONST) && !same_type_copy(s)) {
      // A converting move of a constant can be skipped when the reader can do the conversion
      // itself: same kind of type and no widening. Thus f32 to f16 and u32 to u16 qualify, u16 to
      // u32 and u32 to f32 do not.
      const uint32_t st = s->cat1.from_type, dt = s->cat1.to_type;
      const bool narrower_or_equal = qsc_type_size(dt) <= qsc_type_size(st) && dt != QSC_TYPE_U8;
      const bool kinds = (is_float_type(st) && is_float_type(dt)) || (is_unsigned_type(st) && is_unsigned_type(dt)) ||
                         (qsc_opc_cat(i->opc) != 0 && is_signed_type(st) && is_signed_type(dt));
      const_copy = narrower_or_equal && kinds;
   } else if (s->opc == OPC_META_COLLECT) {
      // A vector gathered from consecutive constants, say numbers 16, 17 and 18, can be read in
      // place as the constant starting at 16. One gap or one non-constant component rules it out.
      const_copy = s->num_srcs > 0;
      for (unsigned k = 0; k < s->num_srcs && const_copy; k++)
         const_copy = s->srcs[k] && (s->srcs[k]->flags & QSC_REG_CONST) &&
                      s->srcs[k]->num == s->srcs[0]->num + k;
   }
   if (!const_copy || qsc_opc_cat(i->opc) == 0 || (ss->flags & QSC_REG_ARRAY))
      return false;
   return fold_const(ctx, i, n, s, ss, combine_flags(r, ss, true));
}

/* What I's own sources allow once they are final. */
void finish(cp_ctx &ctx, struct qsc_instr *i)
{
   // Turns a converting move of an unsigned immediate into a plain one by converting the value
   // now: 0x12345 from u32 to u16 becomes 0x2345 with u16 on both sides. The half flag follows the
   // destination so that same_type_copy accepts the move and its readers can fold the immediate.
   if (i->opc == OPC_MOV && i->num_srcs && (i->srcs[0]->flags & QSC_REG_IMMED) &&
       i->cat1.from_type != i->cat1.to_type && is_unsigned_type(i->cat1.from_type) &&
       qsc_full_type(i->cat1.to_type) == QSC_TYPE_U32) {
      if (i->cat1.to_type == QSC_TYPE_U16)
         i->srcs[0]->uim_val &= 0xffff;
      i->srcs[0]->flags = (i->srcs[0]->flags & ~QSC_REG_HALF) | (i->dsts[0]->flags & QSC_REG_HALF);
      i->cat1.from_type = i->cat1.to_type;
      ctx.progress = true;
   }

   if (qsc_opc_cat(i->opc) != 5)
      return;
   const uint64_t debug = ctx.ir->compiler ? ctx.ir->compiler->debug : 0;
   if (i->opc != OPC_TCINV && (i->flags & QSC_INSTR_S2EN) && !(i->flags & QSC_INSTR_B) &&
       !(debug & QSC_DBG_FORCES2EN) && i->num_srcs && !(i->srcs[0]->flags & QSC_REG_ALIAS)) {
      struct qsc_instr *col = qsc_ssa_src_instr(i->srcs[0]);
      // The texture and sampler numbers come as a register pair in source 0. When both are
      // immediates up to 15 they move into the instruction's own fields, component 0 as the
      // texture and 1 as the sampler, and the pair is dropped from the sources.
      if (col && col->opc == OPC_META_COLLECT && col->num_srcs == 2 && (col->srcs[0]->flags & QSC_REG_IMMED) &&
          (col->srcs[1]->flags & QSC_REG_IMMED) && col->srcs[0]->uim_val <= 15 && col->srcs[1]->uim_val <= 15) {
         i->flags &= ~QSC_INSTR_S2EN;
         i->cat5.samp = col->srcs[1]->uim_val;
         i->cat5.tex = col->srcs[0]->uim_val;
         for (unsigned k = 0; k + 1 < i->num_srcs; k++)
            i->srcs[k] = i->srcs[k + 1];
         i->num_srcs--;
         ctx.progress = true;
         /* the sources sit at other positions, which the encoding may take
          * differently */
         ctx.settled = false;
      }
   }
}

/* Each source's producer is propagated before the source takes from it; an
 * instruction sweeps its sources again while a sweep changes one. A frame
 * takes its sources in one loop, left only for a producer not propagated
 * yet. */
void instr_cp(cp_ctx &ctx, struct qsc_instr *root)
{
   // Instructions reached before, from another root or as a producer, are already in their final
   // form for this run.
   if (!root->num_srcs || (root->flags & QSC_INSTR_MARK))
      return;
   // Marked when pushed, not when done: a cycle through a phi would otherwise push the same
   // instruction without end. A producer still on the stack is then read in its current form.
   root->flags |= QSC_INSTR_MARK;
   ctx.stack.push_back({root, 0, false});
   while (!ctx.stack.empty()) {
      cp_frame &f = ctx.stack.back();
      struct qsc_instr *i = f.i;
      struct qsc_instr *next = nullptr;
      unsigned n = f.n;
      bool changed = f.changed;
      for (; n < i->num_srcs; n++) {
         struct qsc_instr *s = src_producer(i, n);
         if (!s)
            continue;
         if (s->num_srcs && !(s->flags & QSC_INSTR_MARK)) {
            next = s;
            break;
         }
         changed |= cp_source(ctx, i, n, s);
      }
      if (next) {
         /* back to this source once NEXT is done */
         f.n = n;
         f.changed = changed;
         next->flags |= QSC_INSTR_MARK;
         ctx.stack.push_back({next, 0, false});
         continue;
      }
      // A changed source can have a new producer to take from, or an exchange may have moved it.
      // With a = mov c4, b = mov a and a user of b, the stack reaches a first, then b folds c4,
      // then the user folds c4 from b, as far as the encodings allow.
      if (changed) {
         ctx.progress = true;
         f.n = 0;
         f.changed = false;
         continue;
      }
      ctx.stack.pop_back();
      // Runs before the instruction's user resumes, so the user sees the rewritten form.
      finish(ctx, i);
   }
}

/* The use counts and the cleared marks in one walk; true when a phi (they
 * lead their blocks) reads a value of its own block or a later one. */
bool count_uses(struct qsc_ir *ir)
{
   // Relies on block indices rising in list order: a phi in block 2 reading a value of block 5, or
   // of block 2 itself, sets this.
   bool back = false;
   qsc_foreach_block (b, &ir->blocks) {
      if (!back)
         qsc_foreach_instr (i, &b->instr_list) {
            if (i->opc != OPC_META_PHI)
               break;
            for (unsigned s = 0; s < i->num_srcs; s++)
               if (const struct qsc_instr *d = qsc_ssa_src_instr(i->srcs[s]))
                  back |= d->block->index >= b->index;
         }
      qsc_foreach_instr (i, &b->instr_list) {
         // Adds to the counters without zeroing them first. A value read twice by one instruction
         // counts twice, matching cp_source, which takes one off per redirected source.
         for (unsigned s = 0; s < i->num_srcs; s++)
            if (struct qsc_instr *d = qsc_ssa_src_instr(i->srcs[s]))
               d->use_counter++;
         // Dependencies count as uses too, so a copy that something still depends on does not
         // reach zero and keeps its access kinds.
         for (uint32_t k = 0; k < i->deps_count; k++)
            if (i->deps[k])
               i->deps[k]->use_counter++;
         i->flags &= ~QSC_INSTR_MARK;
      }
   }
   return back;
}

} // namespace

// Also clears the marks of the instructions it walks, and drops the answer about phis.
void qsc_cp_count_uses(struct qsc_ir *ir)
{
   count_uses(ir);
}

bool qsc_cp(struct qsc_ir *ir, struct qsc_shader_variant *v, bool lower_imm)
{
   bool settled;
   return qsc_cp_settling(ir, v, lower_imm, &settled);
}

// Propagation starts from the terminator and the keeps of each block and follows sources from
// there; an instruction that no root reaches this way is left as it is.
bool qsc_cp_settling(struct qsc_ir *ir, struct qsc_shader_variant *v, bool lower_imm, bool *settled)
{
   cp_ctx ctx = {ir, v, false, lower_imm, true, {}};
   // Must come before the first instr_cp, which needs cleared marks and complete use counts.
   ctx.settled = !count_uses(ir);
   qsc_foreach_block (b, &ir->blocks) {
      if (struct qsc_instr *t = qsc_block_get_terminator(b))
         instr_cp(ctx, t);
      for (uint32_t k = 0; k < b->keeps_count; k++) {
         struct qsc_instr *keep = b->keeps[k];
         instr_cp(ctx, keep);
         // A keep that is a bare copy is replaced by the producer of its source, so that the list
         // no longer holds on to the copy. Modifiers rule this out, since the producer's value
         // would differ from the kept one.
         if (same_type_copy(keep) && keep->num_srcs) {
            const struct qsc_reg *s = keep->srcs[0];
            if (!(s->flags & (QSC_REG_MODIFIERS | QSC_REG_RELATIV | QSC_REG_ARRAY)) && (s->flags & QSC_REG_SSA) && s->def &&
                s->def->instr) {
               b->keeps[k] = s->def->instr;
               ctx.progress = true;
               /* the new keep may be such a copy too */
               ctx.settled = false;
            }
         }
      }
   }
   *settled = ctx.settled;
   return ctx.progress;
}
