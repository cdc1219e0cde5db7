/*
 * ALU instructions: one back-end instruction per result component, the
 * components of one IR instruction linked as repeat groups (of at most four;
 * wider results are grouped four at a time).
 */
#include <algorithm>
#include <array>
#include <iterator>

#include "compiler/pyr/pyr_tables.h"
#include "util/hash_table.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders.h"
#include "zelphi/qsc/qsc_builders_gen.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_translate.h"

namespace {

/* The opcodes that are one instruction per component with fixed source
 * modifiers: the data of the translation table. */
struct alu_row {
   pyr_op op;
   uint16_t opc;
   // How many entries of the source array the builder is given; unary rows must keep this at 1,
   // because the later entries are not set up for them.
   uint8_t nsrc;
   int8_t cond;          /* category-2 condition, -1 none */
   // Modifiers applied per source, which lets one opcode serve several operations: fsub is an
   // ADD_F whose second source carries the negate flag, so 5 - 3 is built as 5 + (-3).
   uint32_t src_flags[3];
   bool sat;
   bool ei;              /* the halving adds mark their destinations */
   uint32_t shared;      /* qsc_shared_rule */
};

// The arguments after the source count fill the remaining fields in declaration order, starting
// with the condition, so a new field in the middle of alu_row shifts the meaning of each row.
#define ROW(op, opc, n, ...) {pyr_op_##op, OPC_##opc, n, __VA_ARGS__}

// The order of rows does not affect lookup. The comparisons share CMPS opcodes and differ in their
// condition. The boolean conversions are integer negations: 1 becomes all ones, and all ones
// becomes 1 again.
constexpr alu_row alu_rows[] = {
   ROW(fadd, ADD_F, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fsub, ADD_F, 2, -1, {0, QSC_REG_FNEG}, false, false, QSC_SHARED_ALL),
   ROW(fmul, MUL_F, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fmax, MAX_F, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fmin, MIN_F, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fabs, ABSNEG_F, 1, -1, {QSC_REG_FABS}, false, false, QSC_SHARED_ALL),
   ROW(fneg, ABSNEG_F, 1, -1, {QSC_REG_FNEG}, false, false, QSC_SHARED_ALL),
   ROW(fsign, SIGN_F, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(ffloor, FLOOR_F, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fceil, CEIL_F, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(ftrunc, TRUNC_F, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fround_even, RNDNE_F, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fsin, SIN, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fcos, COS, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(flog2, LOG2, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fexp2, EXP2, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(fsqrt, SQRT, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(frsq, RSQ, 1, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(flt, CMPS_F, 2, QSC_COND_LT, {}, false, false, QSC_SHARED_ALL),
   ROW(fge, CMPS_F, 2, QSC_COND_GE, {}, false, false, QSC_SHARED_ALL),
   ROW(feq, CMPS_F, 2, QSC_COND_EQ, {}, false, false, QSC_SHARED_ALL),
   ROW(fneu, CMPS_F, 2, QSC_COND_NE, {}, false, false, QSC_SHARED_ALL),
   ROW(ilt, CMPS_S, 2, QSC_COND_LT, {}, false, false, QSC_SHARED_ALL),
   ROW(ige, CMPS_S, 2, QSC_COND_GE, {}, false, false, QSC_SHARED_ALL),
   ROW(ieq, CMPS_S, 2, QSC_COND_EQ, {}, false, false, QSC_SHARED_ALL),
   ROW(ine, CMPS_S, 2, QSC_COND_NE, {}, false, false, QSC_SHARED_ALL),
   ROW(ult, CMPS_U, 2, QSC_COND_LT, {}, false, false, QSC_SHARED_ALL),
   ROW(uge, CMPS_U, 2, QSC_COND_GE, {}, false, false, QSC_SHARED_ALL),
   ROW(iadd, ADD_U, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(isub, SUB_U, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(iadd_sat, ADD_S, 2, -1, {}, true, false, QSC_SHARED_ALL),
   ROW(isub_sat, SUB_S, 2, -1, {}, true, false, QSC_SHARED_ALL),
   ROW(uadd_sat, ADD_U, 2, -1, {}, true, false, QSC_SHARED_ALL),
   ROW(usub_sat, SUB_U, 2, -1, {}, true, false, QSC_SHARED_ALL),
   ROW(ihadd, ADD_S, 2, -1, {}, false, true, QSC_SHARED_ALL),
   ROW(uhadd, ADD_U, 2, -1, {}, false, true, QSC_SHARED_ALL),
   ROW(imax, MAX_S, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(imin, MIN_S, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(umax, MAX_U, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(umin, MIN_U, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(iabs, ABSNEG_S, 1, -1, {QSC_REG_SABS}, false, false, QSC_SHARED_ALL),
   ROW(ineg, ABSNEG_S, 1, -1, {QSC_REG_SNEG}, false, false, QSC_SHARED_ALL),
   ROW(b2b1, ABSNEG_S, 1, -1, {QSC_REG_SNEG}, false, false, QSC_SHARED_ALL),
   ROW(b2b32, ABSNEG_S, 1, -1, {QSC_REG_SNEG}, false, false, QSC_SHARED_ALL),
   ROW(imul24, MUL_S24, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(umul24, MUL_U24, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(umul_16x16, MULL_U, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(iand, AND_B, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(ior, OR_B, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(ixor, XOR_B, 2, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(andg_qsc, ANDG, 3, -1, {}, false, false, QSC_SHARED_ALL),
   ROW(bitfield_reverse, BFREV_B, 1, -1, {}, false, false, QSC_SHARED_ALL),
};

#undef ROW

/* Each opcode's row by index, so an instruction finds its row at once
 * rather than by a walk of the table. */
constexpr uint8_t no_row = 0xff;
// Row numbers are stored in a byte and 0xff means no row, so the table must stay short enough that
// no real index reaches that value.
static_assert(std::size(alu_rows) < no_row);

// Built at compile time from the rows themselves, so adding a row needs no second edit here.
constexpr std::array<uint8_t, pyr_num_opcodes> row_of = [] {
   std::array<uint8_t, pyr_num_opcodes> t{};
   t.fill(no_row);
   // If an opcode were listed twice, the first row would win, as it would in a walk from the top.
   for (size_t i = 0; i < std::size(alu_rows); i++)
      if (t[alu_rows[i].op] == no_row)
         t[alu_rows[i].op] = (uint8_t)i;
   return t;
}();

// Null means the opcode is not table-driven and translate has to handle it elsewhere. A value
// beyond the opcode range also gives null instead of indexing past the array.
const alu_row *find_row(pyr_op op)
{
   const unsigned i = (unsigned)op < pyr_num_opcodes ? row_of[op] : no_row;
   return i == no_row ? nullptr : &alu_rows[i];
}

// Asked in two places that must agree: emit_alu keeps these operations off the scalar path, and
// translate hands them to the dot-product emitters.
bool is_dot_4x8(pyr_op op)
{
   switch (op) {
   case pyr_op_sdot_4x8_iadd:
   case pyr_op_sdot_4x8_iadd_sat:
   case pyr_op_sudot_4x8_iadd:
   case pyr_op_sudot_4x8_iadd_sat:
   case pyr_op_udot_4x8_uadd:
   case pyr_op_udot_4x8_uadd_sat: return true;
   default: return false;
   }
}

// These go to create_cov along with the source width. The medium-precision conversions are absent
// because translate replaces them with sized ones before asking.
bool is_conversion(pyr_op op)
{
   switch (op) {
   case pyr_op_b2f16: case pyr_op_b2f32: case pyr_op_b2i8: case pyr_op_b2i16: case pyr_op_b2i32:
   case pyr_op_f2f16: case pyr_op_f2f16_rtne: case pyr_op_f2f16_rtz: case pyr_op_f2f32:
   case pyr_op_f2i8: case pyr_op_f2i16: case pyr_op_f2i32: case pyr_op_f2u8: case pyr_op_f2u16: case pyr_op_f2u32:
   case pyr_op_i2f16: case pyr_op_i2f32: case pyr_op_i2i8: case pyr_op_i2i16: case pyr_op_i2i32:
   case pyr_op_u2f16: case pyr_op_u2f32: case pyr_op_u2u8: case pyr_op_u2u16: case pyr_op_u2u32: return true;
   default: return false;
   }
}

/* The 16-bit conversion a medium-precision one stands for: the late
 * algebraic rules turn them into these, but code made after them (the
 * preamble's) may still hold one. */
pyr_op sized_conversion(pyr_op op)
{
   switch (op) {
   case pyr_op_f2fmp: return pyr_op_f2f16;
   case pyr_op_f2imp: return pyr_op_f2i16;
   case pyr_op_f2ump: return pyr_op_f2u16;
   case pyr_op_i2imp: return pyr_op_i2i16;
   case pyr_op_i2fmp: return pyr_op_i2f16;
   case pyr_op_u2fmp: return pyr_op_u2f16;
   default: return op;
   }
}

/* Opcodes whose 1-bit results are booleans of their own. */
bool bool_result_ok(pyr_op op)
{
   // emit_alu consults this for 1-bit results whose declared output type is not boolean; an opcode
   // missing from both tests is reported as an error.
   switch (op) {
   case pyr_op_iand: case pyr_op_ior: case pyr_op_ixor: case pyr_op_inot: case pyr_op_mov: case pyr_op_andg_qsc:
   case pyr_op_bcsel: return true;
   default: return false;
   }
}

// What the helpers need to know about the one IR instruction being translated. emit_alu fills it
// once and passes it unchanged to each chunk; the source widths are filled only after the vector
// constructors have been dealt with.
struct alu_state {
   struct qsc_context *ctx;
   pyr_alu_instr *alu;
   struct qsc_instr_builder *b;
   bool shared;        /* scalar sources */
   uint32_t move_type; /* the result move type */
   unsigned bits[4];   /* per source */
};

// The constants follow the scalar choice of the instruction, so they sit on the same side as the
// sources they are combined with.
struct qsc_instr_rpt immeds(const alu_state &s, unsigned n, uint32_t value, uint32_t type)
{
   return create_immed_typed_shared_rpt(s.b, n, value, type, s.shared);
}

// Shorthand for building one repeat group from a braced list of source groups. The fused
// operations override the default shared rule, since they are built only for non-scalar sources.
struct qsc_instr_rpt rpt(const alu_state &s, uint32_t opc, unsigned n, std::initializer_list<struct qsc_instr_rpt> srcs,
                         const unsigned *flags = nullptr, uint32_t shared = QSC_SHARED_ALL)
{
   return qsc_build_rpt(s.b, opc, n, (unsigned)srcs.size(), srcs.begin(), flags, shared);
}

// Changes only the register flag and converts nothing, so a caller must know that the value fits
// 16 bits.
void set_half(struct qsc_instr_rpt r)
{
   for (unsigned i = 0; i < r.n; i++)
      r.instrs[i]->dsts[0]->flags |= QSC_REG_HALF;
}

/* A fused multiply-add, or on scalar sources the multiply and the add. */
struct qsc_instr_rpt mul_add(const alu_state &s, unsigned n, uint32_t mul, uint32_t add, uint32_t fused,
                             struct qsc_instr_rpt a, struct qsc_instr_rpt b, struct qsc_instr_rpt c)
{
   // The inner group is a times b and the outer one adds c. The opcodes come from the caller, so
   // iadd3 can pass an add in the multiply slot and get (a + b) + c.
   if (s.shared)
      return rpt(s, add, n, {rpt(s, mul, n, {a, b}), c});
   return rpt(s, fused, n, {a, b, c}, nullptr, QSC_SHARED_NEVER);
}

/* The condition of a select in the width of its values, converted once per
 * value and block. */
struct qsc_instr *select_condition(const alu_state &s, struct qsc_instr *a, struct qsc_instr *value)
{
   // The value argument is consulted only for its register width. Both arms of the select must
   // have that width, which the caller checks beforehand.
   struct qsc_context *ctx = s.ctx;
   struct qsc_instr *cond = qsc_get_cond_for_nonzero_compare(a);
   const bool half = cond->dsts[0]->flags & QSC_REG_HALF;
   if (half == ((value->dsts[0]->flags & QSC_REG_HALF) != 0))
      return cond;
   // Made on the first width mismatch, so a shader without one never allocates it. Later blocks
   // reuse the table after qsc_end_block_caches empties it.
   if (!ctx->sel_cond_ht)
      ctx->sel_cond_ht = _zuna_pointer_hash_table_create(ctx);
   // Keyed by the original source, not by the condition derived from it. One entry per source is
   // enough: the condition's width is fixed by the source, so a conversion can only go to the
   // other width.
   if (struct hash_table_entry *e = _zuna_hash_table_search(ctx->sel_cond_ht, a))
      return (struct qsc_instr *)e->data;
   struct qsc_instr *conv;
   if (!half) {
      conv = qsc_COV(s.b, cond, QSC_TYPE_U32, QSC_TYPE_U16);
   } else if (s.bits[0] == 8) {
      // Widening an 8-bit condition by masking keeps bits above the low byte out of the nonzero
      // test: 0x1200 becomes 0 and stays false.
      struct qsc_instr *k = create_immed_typed_shared(s.b, 255, QSC_TYPE_U8, s.shared);
      conv = qsc_AND_B(s.b, cond, k);
   } else {
      conv = qsc_COV(s.b, cond, QSC_TYPE_U16, QSC_TYPE_U32);
   }
   _zuna_hash_table_insert(ctx->sel_cond_ht, a, conv);
   return conv;
}

/* One chunk (at most four components) of the translation; false after an error. */
bool translate(const alu_state &s, unsigned n, const struct qsc_instr_rpt *src, struct qsc_instr **dst)
{
   struct qsc_context *ctx = s.ctx;
   struct qsc_instr_builder *b = s.b;
   // Replaced before both lookups below, so a medium-precision conversion takes the same path as
   // its 16-bit form.
   const pyr_op op = sized_conversion(s.alu->op);
   // Binding these references reads nothing. Entries beyond the opcode's source count are left
   // unset by emit_alu, so bb and c may be used only in cases whose opcode has them.
   const struct qsc_instr_rpt &a = src[0], &bb = src[1], &c = src[2];
   struct qsc_instr_rpt r = {};

   if (const alu_row *row = find_row(op)) {
      const unsigned flags[3] = {row->src_flags[0], row->src_flags[1], row->src_flags[2]};
      r = qsc_build_rpt(b, row->opc, n, row->nsrc, src, flags, row->shared);
      /* most rows mark nothing: each mark is asked once per group */
      if (row->cond >= 0)
         for (unsigned i = 0; i < n; i++)
            r.instrs[i]->cat2.cond = (uint32_t)row->cond;
      if (row->sat)
         for (unsigned i = 0; i < n; i++)
            r.instrs[i]->flags |= QSC_INSTR_SAT;
      if (row->ei)
         for (unsigned i = 0; i < n; i++)
            r.instrs[i]->dsts[0]->flags |= QSC_REG_EI;
      /* a half boolean's negation is half too: a 32-bit boolean is a full
       * register, all of whose bits are set for true */
      if (op == pyr_op_b2b32 && n && (r.instrs[0]->dsts[0]->flags & QSC_REG_HALF))
         r = qsc_COV_rpt(b, n, r, QSC_TYPE_S16, QSC_TYPE_S32);
   } else if (is_conversion(op)) {
      // create_cov reports failure through the context, so its result must not be used until the
      // error flag has been looked at.
      r = create_cov(ctx, n, a, s.bits[0], op);
      if (ctx->error)
         return false;
   } else {
      switch (op) {
      case pyr_op_mov: r = qsc_MOV_rpt(b, n, a, s.move_type); break;
      case pyr_op_fmad: r = mul_add(s, n, OPC_MUL_F, OPC_ADD_F, OPC_MAD_F32, a, bb, c); break;
      case pyr_op_fsat:
         // Saturating the producers in place changes what they yield for every reader, so it is
         // done only when this instruction is their sole use. A producer with another reader must
         // keep its unclamped value.
         if (all_sat_compatible(a.instrs, n) && is_unique_use(&s.alu->src[0].src)) {
            for (unsigned i = 0; i < n; i++)
               a.instrs[i]->flags |= QSC_INSTR_SAT;
            r = qsc_MOV_rpt(b, n, a, s.move_type);
         } else {
            // The maximum of a value with itself is the value, which leaves the saturate flag to
            // do the work: 1.5 becomes 1.0 and -0.25 becomes 0.
            r = rpt(s, OPC_MAX_F, n, {a, a});
            for (unsigned i = 0; i < n; i++)
               r.instrs[i]->flags |= QSC_INSTR_SAT;
         }
         break;
      case pyr_op_frcp:
         /* not a repeat group: one rcp of the first component */
         dst[0] = qsc_RCP(b, a.instrs[0]);
         // Cases that fill dst themselves return here rather than break, because the copy at the
         // end would overwrite their result from an empty group.
         return true;
      case pyr_op_iadd3: {
         const bool half = a.instrs[0]->dsts[0]->flags & QSC_REG_HALF;
         r = mul_add(s, n, OPC_ADD_U, OPC_ADD_U, half ? OPC_SAD_S16 : OPC_SAD_S32, a, bb, c);
         break;
      }
      case pyr_op_imul:
         // A 24-bit multiply gives the right low bits for 8-bit and 16-bit operands. Wider
         // products would lose the contribution of the upper source bits, so they are refused.
         if (s.alu->def.bit_size != 8 && s.alu->def.bit_size != 16) {
            qsc_context_error(ctx, "failed assert: alu->def.bit_size == 8 || alu->def.bit_size == 16\n");
            return false;
         }
         r = rpt(s, OPC_MUL_S24, n, {a, bb});
         break;
      case pyr_op_imad24_qsc: r = mul_add(s, n, OPC_MUL_S24, OPC_ADD_U, OPC_MAD_S24, a, bb, c); break;
      case pyr_op_imadsh_mix16:
         // The scalar form is spelled out as c + ((low half of a * high half of bb) << 16). With a
         // = 3, bb = 0x50000 and c = 7, the steps give 5, 15, 0xf0000 and 0xf0007.
         if (s.shared) {
            struct qsc_instr_rpt k16 = immeds(s, n, 16, QSC_TYPE_U32);
            struct qsc_instr_rpt t = rpt(s, OPC_SHR_B, n, {bb, k16});
            r = rpt(s, OPC_MULL_U, n, {a, t});
            r = rpt(s, OPC_SHL_B, n, {r, k16});
            r = rpt(s, OPC_ADD_U, n, {r, c});
         } else {
            r = rpt(s, OPC_MADSH_M16, n, {a, bb, c}, nullptr, QSC_SHARED_NEVER);
         }
         break;
      case pyr_op_inot:
         // Booleans are held as 0 or 1, so the inversion is 1 - a. A bitwise not would turn 1 into
         // 0xfffe in a half register, which is still nonzero and so still true.
         if (s.bits[0] == 1) {
            const uint32_t bt = qsc_type_size(ctx->compiler->boolean_type) <= 16 ? QSC_TYPE_U16 : QSC_TYPE_U32;
            r = rpt(s, OPC_SUB_U, n, {immeds(s, n, 1, bt), a});
         } else {
            r = rpt(s, OPC_NOT_B, n, {a});
         }
         break;
      case pyr_op_ishl:
      case pyr_op_ishr:
      case pyr_op_ushr: {
         const uint32_t opc = op == pyr_op_ishl ? OPC_SHL_B : op == pyr_op_ishr ? OPC_ASHR_B : OPC_SHR_B;
         // The amount is brought to the width of the value being shifted, since the IR may give
         // the two sources different sizes.
         r = rpt(s, opc, n, {a, resize_shift_amount(ctx, n, bb, s.bits[0])});
         break;
      }
      case pyr_op_shlg_qsc:
      case pyr_op_shlm_qsc:
      case pyr_op_shrg_qsc:
      case pyr_op_shrm_qsc: {
         const uint32_t opc = op == pyr_op_shlg_qsc   ? OPC_SHLG
                              : op == pyr_op_shlm_qsc ? OPC_SHLM
                              : op == pyr_op_shrg_qsc ? OPC_SHRG
                                                      : OPC_SHRM;
         // Here the shift amount is the first source and the shifted value the second, so the
         // width comes from bits[1], unlike the plain shifts above.
         r = rpt(s, opc, n, {resize_shift_amount(ctx, n, a, s.bits[1]), bb, c});
         break;
      }
      // Reversal turns the lowest set bit into the highest, so counting leading zeros gives its
      // index: 8 has bit 3 set, which moves to bit 28 and leaves 3 zeros above it.
      case pyr_op_find_lsb: r = rpt(s, OPC_CLZ_B, n, {rpt(s, OPC_BFREV_B, n, {a})}); break;
      case pyr_op_ufind_msb: {
         // The count runs from the top while the result is numbered from the bottom, hence 31 - k:
         // 0x100 has 23 leading zeros and gives 8. The select tests the input itself, so an input
         // of 0 returns the raw count instead of the difference.
         struct qsc_instr_rpt k = rpt(s, OPC_CLZ_B, n, {a});
         struct qsc_instr_rpt d = rpt(s, OPC_SUB_U, n, {immeds(s, n, 31, QSC_TYPE_U32), k});
         r = rpt(s, OPC_SEL_B32, n, {d, a, k});
         break;
      }
      case pyr_op_ifind_msb: {
         struct qsc_instr_rpt k = rpt(s, OPC_CLZ_S, n, {a});
         // The signed count is its own validity test: 23 passes and gives 31 - 23 = 8, while a
         // negative count skips the subtraction and is returned unchanged.
         struct qsc_instr_rpt p = rpt(s, OPC_CMPS_S, n, {k, immeds(s, n, 0, QSC_TYPE_U32)});
         for (unsigned i = 0; i < n; i++)
            p.instrs[i]->cat2.cond = QSC_COND_GE;
         struct qsc_instr_rpt d = rpt(s, OPC_SUB_U, n, {immeds(s, n, 31, QSC_TYPE_U32), k});
         r = rpt(s, OPC_SEL_B32, n, {d, p, k});
         break;
      }
      case pyr_op_bit_count:
         if (ctx->compiler->generation < 5 || (a.instrs[0]->dsts[0]->flags & QSC_REG_HALF)) {
            r = rpt(s, OPC_CBITS_B, n, {a});
         } else {
            /* the counter is 16 bits wide: count the halves */
            struct qsc_instr_rpt hi = rpt(s, OPC_SHR_B, n, {a, immeds(s, n, 16, QSC_TYPE_U32)});
            // Narrowing keeps the low 16 bits, so the upper half has to be shifted down first and
            // the lower half needs no mask. For 0xffff0001 the two counts are 16 and 1, and the
            // sum is 17.
            hi = qsc_COV_rpt(b, n, hi, QSC_TYPE_U32, QSC_TYPE_U16);
            struct qsc_instr_rpt lo = qsc_COV_rpt(b, n, a, QSC_TYPE_U32, QSC_TYPE_U16);
            hi = rpt(s, OPC_CBITS_B, n, {hi});
            lo = rpt(s, OPC_CBITS_B, n, {lo});
            // Each count is at most 16 and their sum at most 32, so half registers hold them; the
            // last conversion widens the sum to the 32-bit result.
            set_half(hi);
            set_half(lo);
            struct qsc_instr_rpt sum = rpt(s, OPC_ADD_S, n, {hi, lo});
            set_half(sum);
            r = qsc_COV_rpt(b, n, sum, QSC_TYPE_U16, QSC_TYPE_U32);
         }
         break;
      case pyr_op_bcsel:
      case pyr_op_icsel_eqz: {
         if (s.bits[1] != s.bits[2]) {
            qsc_context_error(ctx, "failed assert: bs[1] == bs[2]\n");
            return false;
         }
         struct qsc_instr_rpt t = bb, f = c, cond = {};
         // This opcode picks its second source when the first is zero, the reverse of bcsel.
         // Swapping the arms lets both share one select.
         if (op == pyr_op_icsel_eqz)
            std::swap(t, f);
         for (unsigned i = 0; i < n; i++)
            cond.instrs[i] = select_condition(s, a.instrs[i], bb.instrs[i]);
         // The group is assembled one instruction at a time, so its length must be set by hand
         // before it is used as a source.
         cond.n = n;
         const bool half = t.instrs[0]->dsts[0]->flags & QSC_REG_HALF;
         r = rpt(s, half ? OPC_SEL_B16 : OPC_SEL_B32, n, {t, cond, f});
         break;
      }
      case pyr_op_fisfinite: {
         /* finite: the exponent field is not all ones (an integer test, so
          * denormals count whatever the float mode flushes) */
         const bool half = s.bits[0] == 16;
         // Comparing the masked exponent with the mask treats infinity and NaN alike, since the
         // mantissa is dropped. In 32 bits, 0x7f800000 equals the mask and gives false; 1.0 is
         // 0x3f800000, differs and gives true.
         struct qsc_instr_rpt mask = immeds(s, n, half ? 0x7c00u : 0x7f800000u, half ? QSC_TYPE_U16 : QSC_TYPE_U32);
         struct qsc_instr_rpt e = rpt(s, OPC_AND_B, n, {a, mask});
         if (half)
            set_half(e);
         r = rpt(s, OPC_CMPS_U, n, {e, mask});
         for (unsigned i = 0; i < n; i++)
            r.instrs[i]->cat2.cond = QSC_COND_NE;
         break;
      }
      case pyr_op_fquantize2f16:
         // A round trip through 16 bits drops the precision a half cannot hold: 1.0001 comes back
         // as 1.0. The second conversion is skipped if the first failed, as its source would not
         // be valid.
         r = create_cov(ctx, n, a, 32, pyr_op_f2f16_rtne);
         if (!ctx->error)
            r = create_cov(ctx, n, r, 16, pyr_op_f2f32);
         if (ctx->error)
            return false;
         break;
      case pyr_op_pack_32_2x16_split:
      case pyr_op_pack_half_2x16_split: {
         /* both halves widened to words; the second shifted up and or-ed in */
         struct qsc_instr_rpt lo = a, hi = bb;
         if (op == pyr_op_pack_half_2x16_split) {
            lo = create_cov(ctx, n, a, 32, pyr_op_f2f16_rtne);
            if (!ctx->error)
               hi = create_cov(ctx, n, bb, 32, pyr_op_f2f16_rtne);
            if (ctx->error)
               return false;
         }
         // Widening first gives the upper half room to move and clears the bits the OR will fill:
         // 0x1234 and 0xabcd become 0xabcd1234.
         lo = qsc_COV_rpt(b, n, lo, QSC_TYPE_U16, QSC_TYPE_U32);
         hi = qsc_COV_rpt(b, n, hi, QSC_TYPE_U16, QSC_TYPE_U32);
         hi = rpt(s, OPC_SHL_B, n, {hi, immeds(s, n, 16, QSC_TYPE_U32)});
         r = rpt(s, OPC_OR_B, n, {lo, hi});
         break;
      }
      case pyr_op_unpack_32_2x16_split_x:
      case pyr_op_unpack_32_2x16_split_y:
         /* unpack_half_2x16 comes here lowered: a half, then its cov.f16f32 */
         r = op == pyr_op_unpack_32_2x16_split_y ? rpt(s, OPC_SHR_B, n, {a, immeds(s, n, 16, QSC_TYPE_U32)}) : a;
         // The conversion keeps the low 16 bits, so the x half needs no mask and only the y half
         // is shifted down: 0xabcd1234 gives 0x1234 or 0xabcd.
         r = qsc_COV_rpt(b, n, r, QSC_TYPE_U32, QSC_TYPE_U16);
         break;
      case pyr_op_u2u64: {
         // A 64-bit value is a collect of two 32-bit words, low word first, so zero extension
         // supplies a constant 0 as the second. The unpack cases below rely on this order.
         struct qsc_instr *const parts[] = {qsc_MOV(b, a.instrs[0], QSC_TYPE_U32), create_immed(b, 0)};
         dst[0] = qsc_create_collect(b, parts, 2);
         return true;
      }
      case pyr_op_pack_64_2x32_split: {
         struct qsc_instr *const parts[] = {a.instrs[0], bb.instrs[0]};
         dst[0] = qsc_create_collect(b, parts, 2);
         return true;
      }
      case pyr_op_unpack_64_2x32_split_x:
      case pyr_op_unpack_64_2x32_split_y: {
         const unsigned k = op == pyr_op_unpack_64_2x32_split_y;
         struct qsc_instr *v = a.instrs[0];
         // The wanted word is taken straight from the sources of the collect, so a 64-bit value
         // from another kind of instruction cannot be split here and ends the compile with an
         // error.
         if (v->opc != OPC_META_COLLECT || v->num_srcs <= k || !qsc_ssa_src_instr(v->srcs[k])) {
            qsc_context_error(ctx, "failed assert: src is a collect of two halves\n");
            return false;
         }
         dst[0] = qsc_MOV(b, qsc_ssa_src_instr(v->srcs[k]), QSC_TYPE_U32);
         return true;
      }
      default:
         // The emitters write dst themselves and take single instructions, not groups. The
         // four-way form is preferred when the device has both; with neither, or without device
         // information, the operation is refused.
         if (is_dot_4x8(op)) {
            const struct zp_dev_info *info = ctx->compiler->device_info;
            struct qsc_instr *const three[] = {a.instrs[0], bb.instrs[0], c.instrs[0]};
            if (info && info->has_dp4acc)
               emit_alu_dot_4x8_as_dp4acc(ctx, s.alu, dst, three);
            else if (info && info->has_dp2acc)
               emit_alu_dot_4x8_as_dp2acc(ctx, s.alu, dst, three);
            else {
               qsc_context_error(ctx, "ALU op should have been lowered: %s\n", pyr_op_infos[op].name);
               return false;
            }
            return true;
         }
         qsc_context_error(ctx, "Unhandled ALU op: %s\n", pyr_op_infos[op].name);
         return false;
      }
   }
   for (unsigned i = 0; i < n; i++)
      dst[i] = r.instrs[i];
   return true;
}

// Each source of these supplies one result component, so emit_alu turns them into moves directly
// and they never reach translate.
bool is_vec(pyr_op op)
{
   return op == pyr_op_vec2 || op == pyr_op_vec3 || op == pyr_op_vec4 || op == pyr_op_vec8 || op == pyr_op_vec16;
}

} // namespace

// To be called at the end of each block: a conversion cached in one block need not have run before
// code in another. Clearing keeps the table itself, and a context that never made one is left
// alone.
void qsc_end_block_caches(struct qsc_context *ctx)
{
   if (ctx->sel_cond_ht)
      _zuna_hash_table_clear(ctx->sel_cond_ht, nullptr);
}

// Obtains the destination slots, fills them and publishes them with qsc_put_def. An error on the
// way returns before publishing, leaving the failure recorded in the context.
void emit_alu(struct qsc_context *ctx, pyr_alu_instr *alu)
{
   const pyr_op op = alu->op;
   const pyr_op_info *info = &pyr_op_infos[op];
   const unsigned n = alu->def.num_components;
   const unsigned bs = alu->def.bit_size;
   const struct zp_dev_info *dev = ctx->compiler->device_info;

   alu_state s = {};
   s.ctx = ctx;
   s.alu = alu;
   s.b = &ctx->build;
   // The scalar path needs a result that is the same across the wave and a device that has a
   // scalar ALU; missing device information counts as not having one.
   s.shared = !alu->def.divergent && dev && dev->has_scalar_alu && !is_dot_4x8(op);
   s.move_type = bs == 1 ? (qsc_type_size(ctx->compiler->boolean_type) <= 16 ? QSC_TYPE_U16 : QSC_TYPE_U32)
                         : type_uint_size(bs);

   if (bs == 1 && pyr_alu_type_get_base_type(info->output_type) != pyr_type_bool && !bool_result_ok(op)) {
      qsc_context_error(ctx, "failed assert: alu->def.bit_size != 1 (%s)\n", info->name);
      return;
   }

   /* 64-bit floats are the driver's to emulate; there is no instruction
    * for them, and translating one word would give a wrong value */
   bool float64 = bs == 64 && pyr_alu_type_get_base_type(info->output_type) == pyr_type_float;
   // The inputs are checked as well as the result, because a comparison of 64-bit floats yields a
   // boolean and would pass a test of the output alone.
   for (unsigned i = 0; i < info->num_inputs; i++)
      float64 |= alu->src[i].src.def->bit_size == 64 &&
                 pyr_alu_type_get_base_type(info->input_types[i]) == pyr_type_float;
   if (float64) {
      qsc_context_error(ctx, "Unhandled ALU op: %s\n", info->name);
      return;
   }

   struct qsc_instr **dst = qsc_get_def(ctx, &alu->def, n);
   if (!dst)
      return;

   if (is_vec(op)) {
      for (unsigned i = 0; i < n; i++) {
         // Each source stands for a single component, so only the first swizzle entry is
         // meaningful.
         struct qsc_instr *const *v = qsc_get_src_shared(ctx, &alu->src[i].src, s.shared);
         struct qsc_instr *src = v ? v[alu->src[i].swizzle[0]] : nullptr;
         if (!src) {
            qsc_context_error(ctx, "failed assert: src\n");
            return;
         }
         dst[i] = qsc_MOV(s.b, src, s.move_type);
      }
      // Groups hold at most four instructions: a vec8 is linked as 4 + 4 and a vec3 as one group
      // of 3.
      for (unsigned c0 = 0; c0 < n; c0 += 4)
         qsc_instr_create_rpt(dst + c0, n - c0 < 4 ? n - c0 : 4);
      qsc_put_def(ctx, &alu->def);
      return;
   }

   const unsigned nsrc = info->num_inputs;
   // Fetched once per source, before the loop over chunks, so a wide instruction does not ask for
   // the same source again for each group of four.
   struct qsc_instr *const *values[4] = {};
   for (unsigned i = 0; i < nsrc && i < 4; i++) {
      values[i] = qsc_get_src_shared(ctx, &alu->src[i].src, s.shared);
      s.bits[i] = alu->src[i].src.def->bit_size;
   }
   for (unsigned c0 = 0; c0 < n; c0 += 4) {
      const unsigned m = n - c0 < 4 ? n - c0 : 4;
      /* only the sources the op has are read */
      struct qsc_instr_rpt src[4];
      for (unsigned i = 0; i < nsrc && i < 4; i++) {
         src[i] = {};
         src[i].n = m;
         /* a fixed-size source supplies only its own components */
         const unsigned fixed = info->input_sizes[i];
         // The middle test also prevents an unsigned wrap: with a fixed size of 3, the first chunk
         // reads at most 3 components, and the chunk at 4 reads none instead of computing 3 - 4.
         const unsigned kn = !fixed ? m : c0 >= fixed ? 0 : std::min(m, fixed - c0);
         struct qsc_instr *const *vi = values[i];
         // Offset by the chunk start, so k counts within the chunk while the swizzle still selects
         // from the whole source value.
         const auto *sw = &alu->src[i].swizzle[c0];
         for (unsigned k = 0; k < kn; k++) {
            struct qsc_instr *v = vi ? vi[sw[k]] : nullptr;
            // Covers both a source that could not be fetched and a single component without a
            // value; stopping here keeps null instructions out of the groups that translate
            // dereferences.
            if (!v) {
               qsc_context_error(ctx, "failed assert: src[i].rpts[rpt]\n");
               return;
            }
            src[i].instrs[k] = v;
         }
      }
      if (!translate(s, m, src, dst + c0))
         return;
   }
   qsc_put_def(ctx, &alu->def);
}
