/* The instruction builders with decisions of their own; the per-opcode
 * families (qsc_builders_gen.cpp) call qsc_build_one and qsc_build_rpt,
 * which sit with the instruction constructors in qsc.cpp. */
#include "zelphi/qsc/qsc_builders.h"

#include "compiler/pyr/pyr_constant_eval.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_builders_gen.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_shader.h"

// The flags a source copies from the register it reads. Both sides must agree on them, while other
// flags belong to one side only.
static const unsigned value_flags = QSC_REG_HALF | QSC_REG_SHARED;

/* 8- and 16-bit types live in half registers. */
static unsigned half_for_type(uint32_t type) { return qsc_type_size(type) <= 16 ? (unsigned)QSC_REG_HALF : 0u; }

// Builds one converting move. The destination's size follows dst_type and its shared flag follows
// the source, so a shared u32 turned into u16 gives a shared half register. The source's size
// comes from its register and not from src_type, so the caller must pass a type that fits it.
struct qsc_instr *qsc_COV(struct qsc_instr_builder *b, struct qsc_instr *src, uint32_t src_type, uint32_t dst_type)
{
   struct qsc_instr *mov = qsc_build_instr(b, OPC_MOV, 1, 1);
   const unsigned f = src->dsts[0]->flags;
   qsc_ssa_dst(mov, half_for_type(dst_type) | (f & QSC_REG_SHARED));
   qsc_ssa_src(mov, src, f & value_flags);
   mov->cat1.from_type = src_type;
   mov->cat1.to_type = dst_type;
   return mov;
}

struct qsc_instr_rpt qsc_COV_rpt(struct qsc_instr_builder *b, unsigned n, struct qsc_instr_rpt src,
                                 uint32_t src_type, uint32_t dst_type)
{
   // Four slots, so n must not exceed 4.
   struct qsc_instr *out[4];
   for (unsigned i = 0; i < n; i++)
      out[i] = qsc_COV(b, src.instrs[i], src_type, dst_type);
   return qsc_instr_create_rpt(out, n);
}

struct qsc_instr_rpt qsc_MOV_rpt(struct qsc_instr_builder *b, unsigned n, struct qsc_instr_rpt src, uint32_t type)
{
   struct qsc_instr *out[4];
   for (unsigned i = 0; i < n; i++)
      out[i] = qsc_MOV(b, src.instrs[i], type);
   return qsc_instr_create_rpt(out, n);
}

// Lowest n bits set: 4 gives 0xf. Up to 16 components fit the 16-bit result.
static uint16_t mask_of(unsigned n) { return (uint16_t)((1u << n) - 1); }

struct qsc_instr *qsc_BALLOT_MACRO(struct qsc_instr_builder *b, struct qsc_instr *cond, unsigned n)
{
   struct qsc_instr *instr = qsc_build_one(b, OPC_BALLOT_MACRO, 1, 1, &cond, NULL, QSC_SHARED_ALWAYS);
   // One destination register covers n components, where the builder would otherwise leave its own
   // mask.
   instr->dsts[0]->wrmask = mask_of(n);
   return instr;
}

struct qsc_instr *qsc_MOVMSK(struct qsc_instr_builder *b, unsigned n)
{
   struct qsc_instr *instr = qsc_build_one(b, OPC_MOVMSK, 1, 0, NULL, NULL, QSC_SHARED_ALWAYS);
   instr->dsts[0]->wrmask = mask_of(n);
   // The repeat field counts the extra runs, so n = 4 stores 3 with mask 0xf. n must be at least
   // 1, as 0 would wrap to 255.
   instr->repeat = (uint8_t)(n - 1);
   return instr;
}

// All n entries point to the same move, since an immediate is equal in every component. Changing
// the instruction through one entry changes it for all of them.
struct qsc_instr_rpt create_immed_typed_shared_rpt(struct qsc_instr_builder *b, unsigned n, uint32_t value,
                                                   uint32_t type, bool shared)
{
   struct qsc_instr *mov = create_immed_typed_shared(b, value, type);
   /* u8 lives in a half register too */
   mov->dsts[0]->flags |= half_for_type(type) | (shared ? (unsigned)QSC_REG_SHARED : 0u);
   mov->srcs[0]->flags |= half_for_type(type);
   struct qsc_instr_rpt r = {};
   for (unsigned i = 0; i < n; i++)
      r.instrs[i] = mov;
   r.n = n;
   return r;
}

struct qsc_instr_rpt create_immed_shared_rpt(struct qsc_instr_builder *b, unsigned n, uint32_t value, bool shared)
{
   return create_immed_typed_shared_rpt(b, n, value, QSC_TYPE_U32, shared);
}

// Reads component n of the constant file into a full register. Both types are the same, so the
// move copies the bits without converting them.
struct qsc_instr *create_uniform(struct qsc_instr_builder *b, unsigned n)
{
   struct qsc_instr *mov = qsc_build_instr(b, OPC_MOV, 1, 1);
   mov->cat1.from_type = mov->cat1.to_type = QSC_TYPE_F32;
   qsc_ssa_dst(mov, 0);
   qsc_src_create(mov, n, QSC_REG_CONST);
   return mov;
}

struct qsc_instr *create_driver_param(struct qsc_context *ctx, unsigned dp)
{
   const struct qsc_const_state *cs = qsc_variant_const_state(ctx->so);
   const unsigned start = cs->regions.region[QSC_CONST_DRIVER_PARAMS].start;
   // The region's start counts groups of four components while dp counts single ones: start 5 and
   // dp 2 read component 22.
   return create_uniform(&ctx->build, 4 * start + dp);
}

/* --------------------------------------------------------------- conversions */

enum cov_family { COV_FLOAT, COV_SIGNED, COV_UNSIGNED, COV_BOOL, COV_INVALID };

// Splits a conversion into its destination type and the way its source is to be read. The signed
// 8-bit targets also give QSC_TYPE_U8, so create_cov has to look at the op again where the sign
// matters. For COV_INVALID dst_type is not written.
static cov_family family_of(pyr_op op, uint32_t *dst_type)
{
   switch (op) {
   case pyr_op_f2f16: case pyr_op_f2f16_rtne: case pyr_op_f2f16_rtz: *dst_type = QSC_TYPE_F16; return COV_FLOAT;
   case pyr_op_f2f32: *dst_type = QSC_TYPE_F32; return COV_FLOAT;
   case pyr_op_f2i8: case pyr_op_f2u8: *dst_type = QSC_TYPE_U8; return COV_FLOAT;
   case pyr_op_f2i16: *dst_type = QSC_TYPE_S16; return COV_FLOAT;
   case pyr_op_f2i32: *dst_type = QSC_TYPE_S32; return COV_FLOAT;
   case pyr_op_f2u16: *dst_type = QSC_TYPE_U16; return COV_FLOAT;
   case pyr_op_f2u32: *dst_type = QSC_TYPE_U32; return COV_FLOAT;
   case pyr_op_i2f16: *dst_type = QSC_TYPE_F16; return COV_SIGNED;
   case pyr_op_i2f32: *dst_type = QSC_TYPE_F32; return COV_SIGNED;
   case pyr_op_i2i8: *dst_type = QSC_TYPE_U8; return COV_SIGNED;
   case pyr_op_i2i16: *dst_type = QSC_TYPE_S16; return COV_SIGNED;
   case pyr_op_i2i32: *dst_type = QSC_TYPE_S32; return COV_SIGNED;
   case pyr_op_u2f16: *dst_type = QSC_TYPE_F16; return COV_UNSIGNED;
   case pyr_op_u2f32: *dst_type = QSC_TYPE_F32; return COV_UNSIGNED;
   case pyr_op_u2u8: *dst_type = QSC_TYPE_U8; return COV_UNSIGNED;
   case pyr_op_u2u16: *dst_type = QSC_TYPE_U16; return COV_UNSIGNED;
   case pyr_op_u2u32: *dst_type = QSC_TYPE_U32; return COV_UNSIGNED;
   case pyr_op_b2f16: *dst_type = QSC_TYPE_F16; return COV_BOOL;
   case pyr_op_b2f32: *dst_type = QSC_TYPE_F32; return COV_BOOL;
   case pyr_op_b2i8: *dst_type = QSC_TYPE_U8; return COV_BOOL;
   case pyr_op_b2i16: *dst_type = QSC_TYPE_S16; return COV_BOOL;
   case pyr_op_b2i32: *dst_type = QSC_TYPE_S32; return COV_BOOL;
   default: return COV_INVALID;
   }
}

static bool src_type_of(cov_family fam, unsigned bits, uint32_t bool_type, uint32_t *type)
{
   // Rows follow the order of cov_family, so the first three enumerators must keep their places. A
   // signed 16-bit source is row 1, column 1, QSC_TYPE_S16. ~0u marks the missing 8-bit float.
   static const uint32_t by_size[3][3] = {
      /* 8, 16, 32 bits */
      {~0u, QSC_TYPE_F16, QSC_TYPE_F32},
      {QSC_TYPE_U8, QSC_TYPE_S16, QSC_TYPE_S32},
      {QSC_TYPE_U8, QSC_TYPE_U16, QSC_TYPE_U32},
   };
   // Must come before the lookup, as the table has no row for booleans. Their type is the
   // compiler's choice, whatever bit size was passed.
   if (fam == COV_BOOL) {
      *type = bool_type;
      return true;
   }
   // Other sizes, such as 64 bits, get column -1 and are refused.
   const int col = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : -1;
   if (col < 0 || by_size[fam][col] == ~0u)
      return false;
   *type = by_size[fam][col];
   return true;
}

static bool is_float_type(uint32_t t) { return t == QSC_TYPE_F16 || t == QSC_TYPE_F32; }

/* The mask of an 8-bit value in a wider register, made half. */
static struct qsc_instr_rpt mask_u8(struct qsc_context *ctx, unsigned n, struct qsc_instr_rpt src)
{
   const bool shared = ctx->compiler->device_info && ctx->compiler->device_info->has_scalar_alu;
   struct qsc_instr_rpt imm = create_immed_typed_shared_rpt(&ctx->build, n, 255, QSC_TYPE_U8, shared);
   // Clears what may lie above the low byte: 0x12f0 becomes 0x00f0.
   return qsc_AND_B_rpt(&ctx->build, n, src, 0, imm, 0);
}

/* An 8-bit value made a signed 16-bit one in its half register: there is no
 * signed 8-bit type, and a move from u8 zero-extends. */
static struct qsc_instr_rpt sext_u8(struct qsc_context *ctx, unsigned n, struct qsc_instr_rpt src)
{
   const bool shared = ctx->compiler->device_info && ctx->compiler->device_info->has_scalar_alu;
   struct qsc_instr_rpt eight = create_immed_typed_shared_rpt(&ctx->build, n, 8, QSC_TYPE_U16, shared);
   // Moves bit 7 up to the sign bit of a 16-bit value, and the arithmetic shift back copies it
   // down: 0x0080 becomes 0x8000 and then 0xff80, which is -128.
   struct qsc_instr_rpt r = qsc_SHL_B_rpt(&ctx->build, n, src, 0, eight, 0);
   // The first result has to be half. In a 32-bit register bit 15 would not be the sign bit, and
   // the shift back would bring in zeros.
   for (unsigned i = 0; i < n; i++)
      qsc_set_dst_type(r.instrs[i], true);
   r = qsc_ASHR_B_rpt(&ctx->build, n, r, 0, eight, 0);
   for (unsigned i = 0; i < n; i++)
      qsc_set_dst_type(r.instrs[i], true);
   return r;
}

// Converts n components. The op and the source size give the two types, then 8-bit cases that a
// single move cannot do get their own sequences, and the rest becomes one move with a rounding
// mode. On an op or size it does not know it reports a context error and returns an empty group,
// so callers must not use the entries then.
struct qsc_instr_rpt create_cov(struct qsc_context *ctx, unsigned n, struct qsc_instr_rpt src, unsigned src_bits,
                                pyr_op op)
{
   struct qsc_instr_rpt none = {};
   uint32_t dst_type = 0, src_type = 0;
   const cov_family fam = family_of(op, &dst_type);
   if (fam == COV_INVALID) {
      qsc_context_error(ctx, "invalid conversion op: %u", (unsigned)op);
      return none;
   }
   if (!src_type_of(fam, src_bits, ctx->compiler->boolean_type, &src_type)) {
      qsc_context_error(ctx, "invalid src bit size: %u", src_bits);
      return none;
   }
   // Nothing to convert, for example u2u32 from 32 bits. The caller gets the source instructions
   // themselves, not copies.
   if (src_type == dst_type)
      return src;
   struct qsc_instr_builder *b = &ctx->build;

   if (is_float_type(src_type) && dst_type == QSC_TYPE_U8) {
      // Floats reach 8 bits through a 16-bit integer whose sign follows the op. With f2i8, -1.0
      // becomes 0xffff, whose low byte 0xff is -1 in 8 bits.
      const uint32_t mid = op == pyr_op_f2u8 ? QSC_TYPE_U16 : QSC_TYPE_S16;
      return qsc_COV_rpt(b, n, qsc_COV_rpt(b, n, src, src_type, mid), mid, QSC_TYPE_U8);
   }
   if (src_type == QSC_TYPE_U8 && fam == COV_SIGNED) {
      struct qsc_instr_rpt r = sext_u8(ctx, n, src);
      // After the sign extension the value is a proper s16, so only other targets need a further
      // move.
      return dst_type == QSC_TYPE_S16 ? r : qsc_COV_rpt(b, n, r, QSC_TYPE_S16, dst_type);
   }
   if (src_type == QSC_TYPE_U8 && (dst_type == QSC_TYPE_U16 || dst_type == QSC_TYPE_U32)) {
      // The mask already zero-extends, so no move follows. Writing the result to a full register
      // is enough for u32.
      struct qsc_instr_rpt r = mask_u8(ctx, n, src);
      for (unsigned i = 0; i < n; i++)
         qsc_set_dst_type(r.instrs[i], qsc_type_size(dst_type) <= 16);
      return r;
   }
   if (src_type == QSC_TYPE_U8 && is_float_type(dst_type)) {
      struct qsc_instr_rpt r = mask_u8(ctx, n, src);
      for (unsigned i = 0; i < n; i++)
         qsc_set_dst_type(r.instrs[i], true);
      // The masked value is a valid u16, which is why the conversion starts from that type and not
      // from u8.
      return qsc_COV_rpt(b, n, r, QSC_TYPE_U16, dst_type);
   }

   struct qsc_instr_rpt r = qsc_COV_rpt(b, n, src, src_type, dst_type);
   // -1 means no mode was asked for, and the move keeps the rounding it was built with.
   int round = -1;
   if (op == pyr_op_f2f16_rtz) {
      round = QSC_ROUND_ZERO;
   } else if (op == pyr_op_f2f16_rtne) {
      round = QSC_ROUND_EVEN;
   } else if (is_float_type(dst_type)) {
      // Reached only by ops that do not name a rounding mode themselves. The shader's float
      // controls then decide, by the width of the destination. Without a shader no control counts
      // as set, and round-to-zero wins if both bits are present.
      const uint32_t fc = ctx->s ? ctx->s->info.float_controls_execution_mode : 0;
      const bool half = dst_type == QSC_TYPE_F16;
      if (fc & (half ? PYR_FC_ROUND_TO_ZERO_16 : PYR_FC_ROUND_TO_ZERO_32))
         round = QSC_ROUND_ZERO;
      else if (fc & (half ? PYR_FC_ROUND_NEAREST_16 : PYR_FC_ROUND_NEAREST_32))
         round = QSC_ROUND_EVEN;
   }
   if (round >= 0)
      for (unsigned i = 0; i < n; i++)
         r.instrs[i]->cat1.rounding = (uint32_t)round;
   return r;
}

// The amount is taken as u32 and narrowed to the width of the value being shifted. For other
// widths than 8 and 16 it is returned unchanged.
struct qsc_instr_rpt resize_shift_amount(struct qsc_context *ctx, unsigned n, struct qsc_instr_rpt src,
                                         unsigned bit_size)
{
   if (bit_size == 8)
      return qsc_COV_rpt(&ctx->build, n, src, QSC_TYPE_U32, QSC_TYPE_U8);
   if (bit_size == 16)
      return qsc_COV_rpt(&ctx->build, n, src, QSC_TYPE_U32, QSC_TYPE_U16);
   return src;
}

// Returns mov untouched unless the device has the quirk and src is a half register. Callers must
// go on with the returned instruction, as it may be a new one that follows mov.
struct qsc_instr *apply_mov_half_shared_quirk(struct qsc_context *ctx, struct qsc_instr *src, struct qsc_instr *mov)
{
   const struct zp_dev_info *info = ctx->compiler->device_info;
   if (!info || !info->mov_half_shared_quirk || !(src->dsts[0]->flags & QSC_REG_HALF))
      return mov;
   struct qsc_instr *result;
   if (mov->opc == OPC_MOVS) {
      const uint32_t old = mov->cat1.to_type;
      // The move is widened to u32 first and a second move brings the value back to the old type.
      // The half flag must be gone before qsc_COV runs, because that copies the source flags from
      // this destination.
      mov->cat1.to_type = QSC_TYPE_U32;
      mov->dsts[0]->flags &= ~QSC_REG_HALF;
      result = qsc_COV(&ctx->build, mov, QSC_TYPE_U32, old);
   } else {
      result = qsc_MOV(&ctx->build, mov, QSC_TYPE_U32);
   }
   // The new move inherited the shared flag from its source, so it is taken off here when the
   // device has no scalar ALU.
   if (!info->has_scalar_alu)
      result->dsts[0]->flags &= ~QSC_REG_SHARED;
   return result;
}

/* -------------------------------------------------------------- dot products */

static bool dot_is_unsigned(pyr_op op) { return op == pyr_op_udot_4x8_uadd || op == pyr_op_udot_4x8_uadd_sat; }
static bool dot_is_sat(pyr_op op)
{
   return op == pyr_op_udot_4x8_uadd_sat || op == pyr_op_sdot_4x8_iadd_sat || op == pyr_op_sudot_4x8_iadd_sat;
}

static struct qsc_instr *dot(struct qsc_context *ctx, uint32_t opc, pyr_op op, uint32_t pack, struct qsc_instr *a,
                             struct qsc_instr *b, struct qsc_instr *acc)
{
   // The accumulator is the third source, which lets one dot product feed the next.
   struct qsc_instr *const srcs[] = {a, b, acc};
   struct qsc_instr *i = qsc_build_one(&ctx->build, opc, 1, 3, srcs, NULL, QSC_SHARED_NEVER);
   i->cat3.signedness = dot_is_unsigned(op) ? QSC_SIGNEDNESS_UNSIGNED : QSC_SIGNEDNESS_MIXED;
   i->cat3.pack = pack;
   return i;
}

static struct qsc_instr *add_sat(struct qsc_context *ctx, uint32_t opc, struct qsc_instr *a, struct qsc_instr *b)
{
   struct qsc_instr *const srcs[] = {a, b};
   struct qsc_instr *i = qsc_build_one(&ctx->build, opc, 1, 2, srcs, NULL, QSC_SHARED_ALL);
   i->flags |= QSC_INSTR_SAT;
   return i;
}

void emit_alu_dot_4x8_as_dp4acc(struct qsc_context *ctx, pyr_alu_instr *alu, struct qsc_instr **dst,
                                struct qsc_instr *const *src)
{
   const pyr_op op = alu->op;
   // Here one instruction does the whole job, and saturation is just a flag on it.
   if (ctx->compiler->device_info->has_compliant_dp4acc) {
      const bool sdot = op == pyr_op_sdot_4x8_iadd || op == pyr_op_sdot_4x8_iadd_sat;
      dst[0] = dot(ctx, OPC_DP4ACC, op, sdot ? QSC_PACK_HIGH : QSC_PACK_LOW, src[0], src[1], src[2]);
      if (dot_is_sat(op))
         dst[0]->flags |= QSC_INSTR_SAT;
      return;
   }
   // For the unsigned saturating form the product sum starts from zero and the real accumulator is
   // added afterwards by a saturating add. Four products of at most 255 * 255 make 260100, so only
   // that last add can exceed 32 bits.
   struct qsc_instr *acc =
      op == pyr_op_udot_4x8_uadd_sat ? create_immed_typed_shared(&ctx->build, 0, QSC_TYPE_U32) : src[2];
   dst[0] = dot(ctx, OPC_DP4ACC, op, QSC_PACK_LOW, src[0], src[1], acc);
   if (op == pyr_op_sudot_4x8_iadd_sat)
      dst[0]->flags |= QSC_INSTR_SAT;
   else if (op == pyr_op_udot_4x8_uadd_sat)
      dst[0] = add_sat(ctx, OPC_ADD_U, dst[0], src[2]);
}

void emit_alu_dot_4x8_as_dp2acc(struct qsc_context *ctx, pyr_alu_instr *alu, struct qsc_instr **dst,
                                struct qsc_instr *const *src)
{
   const pyr_op op = alu->op;
   const bool zero_acc = op == pyr_op_udot_4x8_uadd_sat || op == pyr_op_sudot_4x8_iadd_sat;
   struct qsc_instr *acc = zero_acc ? create_immed_typed_shared(&ctx->build, 0, QSC_TYPE_U32) : src[2];
   // Each instruction handles one half of the packed bytes. The first result is the accumulator of
   // the second, so the order of the two calls is a data dependency.
   struct qsc_instr *lo = dot(ctx, OPC_DP2ACC, op, QSC_PACK_LOW, src[0], src[1], acc);
   dst[0] = dot(ctx, OPC_DP2ACC, op, QSC_PACK_HIGH, src[0], src[1], lo);
   // Clamping happens once, on the full sum. The add has to match the op: unsigned for udot,
   // signed for sudot.
   if (op == pyr_op_udot_4x8_uadd_sat)
      dst[0] = add_sat(ctx, OPC_ADD_U, dst[0], src[2]);
   else if (op == pyr_op_sudot_4x8_iadd_sat)
      dst[0] = add_sat(ctx, OPC_ADD_S, dst[0], src[2]);
}

/* ---------------------------------------------------------------- predicates */

bool all_sat_compatible(struct qsc_instr *const *instrs, unsigned n)
{
   // Only categories 2 and 3 qualify, less the listed interpolation and select opcodes. One misfit
   // rejects the whole set, and an empty set passes.
   for (unsigned i = 0; i < n; i++) {
      const uint32_t opc = instrs[i]->opc;
      const unsigned cat = qsc_opc_cat(opc);
      if ((cat != 2 && cat != 3) || opc == OPC_BARY_F || opc == OPC_FLAT_B || opc == OPC_SEL_B16 ||
          opc == OPC_SEL_B32 || opc == OPC_SEL_S16 || opc == OPC_SEL_S32 || opc == OPC_SEL_F16 || opc == OPC_SEL_F32)
         return false;
   }
   return true;
}

bool is_unique_use(pyr_src *src)
{
   pyr_def *def = src->def;
   if (pyr_def_has_single_use(def))
      return true;
   // Several uses can still count as unique when they read different components: x here (mask 1)
   // and yz elsewhere (mask 6) do not overlap. Uses as an if condition are left out of the
   // comparison.
   const uint32_t read = pyr_src_components_read(src);
   pyr_foreach_use_including_if(use, def) {
      if (use == src || pyr_src_is_if(use))
         continue;
      if (pyr_src_components_read(use) & read)
         return false;
   }
   return true;
}

bool pyr_src_as_bool(pyr_src src)
{
   // The source must be a constant, since the value pointer is dereferenced directly. Only the
   // first component is read, and any nonzero value counts as true, so both 1 and -1 do.
   return pyr_const_value_as_int(*pyr_src_as_const_value(src), src.def->bit_size) != 0;
}
