// Arithmetic, logic, comparison, bit, derivative and matrix instructions;
// numeric conversions, integer dot products and bit-casts; the fp-math word
// of each instruction and relaxed-precision arithmetic.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// Bits of alu_row::flags, which can be combined: the ordered and unordered greater-than rows carry
// both.
enum : uint8_t {
  k_swap = 1, // the first two operands are exchanged
  k_fp6 = 2,  // preserves infinities and NaNs
};
// One opcode and the op it maps to. Sixteen bits are enough for the opcode, since SPIR-V stores it
// in half of an instruction's first word.
struct alu_row {
  uint16_t spirv;
  pyr_op op;
  uint8_t flags;
};
// The rows need only less-than and greater-or-equal ops: a > b is looked up as b < a, and a <= b
// as b >= a, through k_swap. The ordered and unordered forms of a comparison share a row op that
// does not tell them apart on NaN; vector_alu builds the forms that need more than the row before
// it gets to the table. A new opcode with different NaN behaviour needs a case there as well as a
// row.
constexpr alu_row k_alu_rows[] = {
    {SpvOpSNegate, pyr_op_ineg, 0},
    {SpvOpFNegate, pyr_op_fneg, 0},
    {SpvOpIAdd, pyr_op_iadd, 0},
    {SpvOpFAdd, pyr_op_fadd, 0},
    {SpvOpISub, pyr_op_isub, 0},
    {SpvOpFSub, pyr_op_fsub, 0},
    {SpvOpIMul, pyr_op_imul, 0},
    {SpvOpFMul, pyr_op_fmul, 0},
    {SpvOpUDiv, pyr_op_udiv, 0},
    {SpvOpSDiv, pyr_op_idiv, 0},
    {SpvOpFDiv, pyr_op_fdiv, 0},
    {SpvOpUMod, pyr_op_umod, 0},
    {SpvOpSRem, pyr_op_irem, 0},
    {SpvOpSMod, pyr_op_imod, 0},
    {SpvOpFRem, pyr_op_frem, 0},
    {SpvOpFMod, pyr_op_fmod, 0},
    {SpvOpFmaKHR, pyr_op_ffma, 0},
    {SpvOpQuantizeToF16, pyr_op_fquantize2f16, 0},
    {SpvOpPtrCastToGeneric, pyr_op_mov, 0},
    {SpvOpGenericCastToPtr, pyr_op_mov, 0},
    {SpvOpLogicalEqual, pyr_op_ieq, 0},
    {SpvOpLogicalNotEqual, pyr_op_ine, 0},
    {SpvOpLogicalOr, pyr_op_ior, 0},
    {SpvOpLogicalAnd, pyr_op_iand, 0},
    {SpvOpLogicalNot, pyr_op_inot, 0},
    {SpvOpSelect, pyr_op_bcsel, 0},
    {SpvOpIEqual, pyr_op_ieq, 0},
    {SpvOpINotEqual, pyr_op_ine, 0},
    {SpvOpULessThan, pyr_op_ult, 0},
    {SpvOpSLessThan, pyr_op_ilt, 0},
    {SpvOpUGreaterThanEqual, pyr_op_uge, 0},
    {SpvOpSGreaterThanEqual, pyr_op_ige, 0},
    {SpvOpUGreaterThan, pyr_op_ult, k_swap},
    {SpvOpSGreaterThan, pyr_op_ilt, k_swap},
    {SpvOpULessThanEqual, pyr_op_uge, k_swap},
    {SpvOpSLessThanEqual, pyr_op_ige, k_swap},
    {SpvOpIsFinite, pyr_op_fisfinite, k_fp6},
    {SpvOpIsNormal, pyr_op_fisnormal, k_fp6},
    {SpvOpLessOrGreater, pyr_op_fneu, k_fp6},
    {SpvOpFOrdEqual, pyr_op_feq, k_fp6},
    {SpvOpFUnordEqual, pyr_op_feq, k_fp6},
    {SpvOpFOrdNotEqual, pyr_op_fneu, k_fp6},
    {SpvOpFUnordNotEqual, pyr_op_fneu, k_fp6},
    {SpvOpFOrdLessThan, pyr_op_flt, k_fp6},
    {SpvOpFUnordLessThan, pyr_op_flt, k_fp6},
    {SpvOpFOrdGreaterThan, pyr_op_flt, k_fp6 | k_swap},
    {SpvOpFUnordGreaterThan, pyr_op_flt, k_fp6 | k_swap},
    {SpvOpFOrdLessThanEqual, pyr_op_fge, k_fp6 | k_swap},
    {SpvOpFUnordLessThanEqual, pyr_op_fge, k_fp6 | k_swap},
    {SpvOpFOrdGreaterThanEqual, pyr_op_fge, k_fp6},
    {SpvOpFUnordGreaterThanEqual, pyr_op_fge, k_fp6},
    {SpvOpShiftRightLogical, pyr_op_ushr, 0},
    {SpvOpShiftRightArithmetic, pyr_op_ishr, 0},
    {SpvOpShiftLeftLogical, pyr_op_ishl, 0},
    {SpvOpBitwiseOr, pyr_op_ior, 0},
    {SpvOpBitwiseXor, pyr_op_ixor, 0},
    {SpvOpBitwiseAnd, pyr_op_iand, 0},
    {SpvOpNot, pyr_op_inot, 0},
    {SpvOpBitFieldInsert, pyr_op_bitfield_insert, 0},
    {SpvOpBitFieldSExtract, pyr_op_ibitfield_extract, 0},
    {SpvOpBitFieldUExtract, pyr_op_ubitfield_extract, 0},
    {SpvOpBitReverse, pyr_op_bitfield_reverse, 0},
    {SpvOpUCountLeadingZerosINTEL, pyr_op_uclz, 0},
    {SpvOpAbsISubINTEL, pyr_op_uabs_isub, 0},
    {SpvOpAbsUSubINTEL, pyr_op_uabs_usub, 0},
    {SpvOpIAddSatINTEL, pyr_op_iadd_sat, 0},
    {SpvOpUAddSatINTEL, pyr_op_uadd_sat, 0},
    {SpvOpIAverageINTEL, pyr_op_ihadd, 0},
    {SpvOpUAverageINTEL, pyr_op_uhadd, 0},
    {SpvOpIAverageRoundedINTEL, pyr_op_irhadd, 0},
    {SpvOpUAverageRoundedINTEL, pyr_op_urhadd, 0},
    {SpvOpISubSatINTEL, pyr_op_isub_sat, 0},
    {SpvOpUSubSatINTEL, pyr_op_usub_sat, 0},
    {SpvOpIMul32x16INTEL, pyr_op_imul_32x16, 0},
    {SpvOpUMul32x16INTEL, pyr_op_umul_32x16, 0},
};

} // namespace

// Scans the table for the opcode and reports through swap whether the caller has to exchange the
// first two operands; nothing is exchanged here. Both outputs are reset before the search, and
// fp_math_bits may be null when the caller sets its own bits. An opcode without a row ends in
// xlt_fail, so no fallback op is returned.
pyr_op xlt_pyr_alu_op_for_spirv_opcode(xlt_builder *b, uint32_t opcode, bool *swap, uint32_t *fp_math_bits)
{
  *swap = false;
  if (fp_math_bits)
    *fp_math_bits = 0;
  for (const alu_row &r : k_alu_rows) {
    if (r.spirv != opcode)
      continue;
    *swap = r.flags & k_swap;
    if (fp_math_bits && (r.flags & k_fp6))
      *fp_math_bits = pyr_fp_preserve_inf | pyr_fp_preserve_nan;
    return r.op;
  }
  xlt_fail(b, "No PYR equivalent: %s (%u)", spirv_op_to_string(opcode), unsigned(opcode));
}

// ---------------------------------------------------------------------------
// Floating-point controls

uint32_t *xlt_fp_math_ctrl_for_base_type(xlt_builder *b, glsl_base_type type)
{
  // The result points at the builder's own default word, so a caller can change the default
  // through it as well as read it. Types without a float format give null, which has to be tested
  // before use.
  switch (type) {
  case GLSL_TYPE_FLOAT16: return &b->fp_math_defaults[XLT_FP_FLOAT16];
  case GLSL_TYPE_FLOAT: return &b->fp_math_defaults[XLT_FP_FLOAT];
  case GLSL_TYPE_DOUBLE: return &b->fp_math_defaults[XLT_FP_DOUBLE];
  case GLSL_TYPE_BFLOAT16: return &b->fp_math_defaults[XLT_FP_BFLOAT16];
  case GLSL_TYPE_FLOAT_E4M3FN: return &b->fp_math_defaults[XLT_FP_E4M3FN];
  case GLSL_TYPE_FLOAT_E5M2: return &b->fp_math_defaults[XLT_FP_E5M2];
  default: return nullptr;
  }
}

namespace {

// The default word of the float type that governs a value.
uint32_t value_fp_default(xlt_builder *b, xlt_value *v)
{
  // Values with no type, or with a type that has no GLSL form, add no guarantees.
  if (!v || !v->type || !v->type->type)
    return 0;
  const glsl_type *t = v->type->type;
  // A cooperative matrix is governed by its element type and a struct by its first member: a
  // {float, int} result takes the 32-bit float word. An empty struct is left as it is and ends
  // with 0.
  if (glsl_type_is_cmat(t))
    t = glsl_get_cmat_element(t);
  else if (glsl_type_is_struct_or_ifc(t) && glsl_get_length(t) > 0)
    t = glsl_get_struct_field(t, 0);
  const uint32_t *word = xlt_fp_math_ctrl_for_base_type(b, glsl_get_base_type(t));
  return word ? *word : 0;
}

void handle_fp_fast_math(xlt_builder *b, xlt_value *, int, const xlt_decoration *dec, void *)
{
  xlt_assert(b, dec->scope == XLT_DEC_DECORATION);
  if (dec->decoration != SpvDecorationFPFastMathMode)
    return;
  xlt_fail_if(b, dec->num_operands < 1, "%s", "FPFastMathMode needs its mode");
  const uint32_t mode = dec->operands[0];
  // Each permission the mode does not give keeps its guarantee.
  static const struct {
    uint32_t permission, bit;
  } kept[] = {{0x10000, pyr_fp_no_contract}, {0x20000, pyr_fp_no_reassoc}, {0x40000, pyr_fp_no_transform},
              {0x4, pyr_fp_preserve_signed_zero},     {0x1, pyr_fp_preserve_nan},   {0x2, pyr_fp_preserve_inf}};
  // The mode lists what may be assumed and the word lists what must be kept, so the bits are
  // inverted through the table. Mode 0x3 leaves out preserve_nan and preserve_inf and sets the
  // other four; mode 0 sets all six.
  uint32_t word = 0;
  for (const auto &k : kept)
    if (!(mode & k.permission))
      word |= k.bit;
  // This assigns the word and does not merge it, so an instruction's own mode replaces the
  // defaults of its types.
  b->nb.fp_math_ctrl = uint8_t(word);
}

} // namespace

// Prepares the builder's fp_math_ctrl for one instruction. Both the result and the operand are
// consulted because either may be the float side: a float comparison has a bool result, which adds
// 0, and takes its word from the operand. The word stays in the builder until someone changes it,
// so the caller has to clear it afterwards, as xlt_handle_alu does.
void xlt_handle_fp_fast_math(xlt_builder *b, xlt_value *result, xlt_value *operand)
{
  b->nb.fp_math_ctrl = uint8_t(value_fp_default(b, result) | value_fp_default(b, operand));
  // The order matters: the handler overwrites the whole word, so it must follow the defaults and
  // come before the exact bit, which would otherwise be lost.
  xlt_foreach_decoration(b, result, handle_fp_fast_math, nullptr);
  if (xlt_has_decoration(b, result, SpvDecorationNoContraction))
    b->nb.fp_math_ctrl |= pyr_fp_exact;
}

// Round-to-even and round-to-zero are accepted in every stage, the two directed modes only in
// kernels. Any other mode fails the translation, so undef is never returned from here.
pyr_rounding_mode xlt_rounding_mode_to_pyr(xlt_builder *b, uint32_t mode)
{
  const bool kernel = b->shader->info.stage == ZUNA_SHADER_KERNEL;
  switch (mode) {
  case SpvFPRoundingModeRTE: return pyr_rounding_mode_rtne;
  case SpvFPRoundingModeRTZ: return pyr_rounding_mode_rtz;
  case SpvFPRoundingModeRTP:
    xlt_fail_if(b, !kernel, "%s", "FPRoundingModeRTP is only supported in kernels");
    return pyr_rounding_mode_ru;
  case SpvFPRoundingModeRTN:
    xlt_fail_if(b, !kernel, "%s", "FPRoundingModeRTN is only supported in kernels");
    return pyr_rounding_mode_rd;
  default: xlt_fail(b, "Unsupported rounding mode: %s", spirv_fproundingmode_to_string(mode));
  }
}

namespace {

// The initial values stand for an undecorated conversion; convert tests for undef to tell whether
// a rounding mode was asked for.
struct conversion_opts {
  pyr_rounding_mode rounding_mode = pyr_rounding_mode_undef;
  bool saturate = false;
};

// Called for each decoration of the result, it collects the two that affect a conversion and
// passes over the rest. The stage limits are checked here, so a decoration that is not allowed
// fails even if the conversion would not have used it.
void handle_conversion_opts(xlt_builder *b, xlt_value *, int, const xlt_decoration *dec, void *data)
{
  auto *opts = static_cast<conversion_opts *>(data);
  switch (dec->decoration) {
  case SpvDecorationSaturatedConversion:
    xlt_fail_if(b, b->shader->info.stage != ZUNA_SHADER_KERNEL, "%s",
                "Saturated conversions are only allowed in kernels");
    opts->saturate = true;
    break;
  case SpvDecorationFPRoundingMode:
    xlt_fail_if(b, dec->num_operands < 1, "%s", "FPRoundingMode needs its mode");
    opts->rounding_mode = xlt_rounding_mode_to_pyr(b, dec->operands[0]);
    break;
  default: break;
  }
}

} // namespace

pyr_def *_pyr_build_convert_alu_types(xlt_builder *b, unsigned bit_size, pyr_def *src, pyr_alu_type src_type,
                                      pyr_alu_type dest_type, pyr_rounding_mode rounding, bool saturate)
{
  // Passing the inner pyr_builder selects the overload that takes an options struct, so this is
  // not a recursive call.
  return _pyr_build_convert_alu_types(&b->nb, bit_size, src,
                                      {.src_type = src_type, .dest_type = dest_type, .rounding_mode = rounding,
                                       .saturate = saturate});
}

// Narrows one 32-bit leaf and leaves values that are already 16 bits wide alone. Signed and
// unsigned integers can share a conversion because narrowing keeps the same low bits; the sign
// matters only when widening. Other base types, such as bool, pass through unchanged.
pyr_def *xlt_mediump_downconvert(xlt_builder *b, glsl_base_type type, pyr_def *def)
{
  if (def->bit_size == 16)
    return def;
  switch (type) {
  case GLSL_TYPE_UINT:
  case GLSL_TYPE_INT: return pyr_i2imp(&b->nb, def);
  case GLSL_TYPE_FLOAT: return pyr_f2fmp(&b->nb, def);
  default: return def;
  }
}

namespace {

// Undoes the narrowing by the declared base type: 0xffff becomes 65535 for UINT and -1 for INT.
// Types that are 16-bit by declaration have base types of their own, so they reach the default and
// keep their width.
pyr_def *mediump_upconvert(xlt_builder *b, glsl_base_type type, pyr_def *def)
{
  if (def->bit_size != 16)
    return def;
  switch (type) {
  case GLSL_TYPE_UINT: return pyr_u2u32(&b->nb, def);
  case GLSL_TYPE_INT: return pyr_i2i32(&b->nb, def);
  case GLSL_TYPE_FLOAT: return pyr_f2f32(&b->nb, def);
  default: return def;
  }
}

// The same walk for narrowing and widening: a transposed value through its
// transpose, otherwise a copy whose leaves (or column leaves) are converted.
xlt_ssa_value *mediump_convert_value(xlt_builder *b, xlt_ssa_value *src,
                                     pyr_def *(*convert)(xlt_builder *, glsl_base_type, pyr_def *))
{
  // Null passes through, so an absent value needs no test at the call.
  if (!src)
    return nullptr;
  // Only the cached transpose is converted, and the outer value is rebuilt from it, so the
  // conversions are not emitted for both layouts.
  if (src->transposed)
    return xlt_ssa_transpose(b, mediump_convert_value(b, src->transposed, convert));
  // The copy keeps the 32-bit type even when its defs become 16 bits wide. Widening relies on
  // this, as it picks the conversion from the type and the need for it from the def's width.
  xlt_ssa_value *dst = xlt_create_ssa_value(b, src->type);
  const glsl_base_type base = glsl_get_base_type(src->type);
  if (glsl_type_is_vector_or_scalar(src->type)) {
    dst->def = convert(b, base, src->def);
  } else {
    // Apart from vectors and scalars only matrices have the column leaves this loop converts; a
    // struct must not get here.
    xlt_assert(b, glsl_type_is_matrix(src->type));
    for (unsigned i = 0; i < glsl_get_matrix_columns(src->type); i++)
      dst->elems[i]->def = convert(b, base, src->elems[i]->def);
  }
  return dst;
}

} // namespace

xlt_ssa_value *xlt_mediump_downconvert_value(xlt_builder *b, xlt_ssa_value *src)
{
  return mediump_convert_value(b, src, xlt_mediump_downconvert);
}

xlt_ssa_value *xlt_mediump_upconvert_value(xlt_builder *b, xlt_ssa_value *src)
{
  return mediump_convert_value(b, src, mediump_upconvert);
}

// Needs both the driver option and the RelaxedPrecision decoration on the result. It makes none of
// the exceptions that runs_mediump makes for derivatives, bit-field ops and shifts.
bool xlt_alu_runs_mediump(xlt_builder *b, uint32_t result_id)
{
  return b->options.relaxed_precision_alu_16bit &&
         xlt_has_decoration(b, xlt_untyped_value(b, result_id), SpvDecorationRelaxedPrecision);
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

// Source kinds then destination kinds, by opcode - SpvOpConvertFToU; the
// three other opcodes in that range have none.
constexpr uint8_t k_convert_kinds[2][12] = {
    {pyr_type_float, pyr_type_float, pyr_type_int, pyr_type_uint, pyr_type_uint, pyr_type_int, pyr_type_float, 0,
     0, pyr_type_int, pyr_type_uint, 0},
    {pyr_type_uint, pyr_type_int, pyr_type_float, pyr_type_float, pyr_type_uint, pyr_type_int, pyr_type_float, 0,
     0, pyr_type_uint, pyr_type_int, 0},
};
// The table is indexed by distance from opcode 109, so these numbers pin its columns:
// SpvOpUConvert, 113, reads column 4, unsigned to unsigned.
static_assert(SpvOpConvertFToU == 109 && SpvOpSatConvertUToS == 119 && SpvOpSatConvertSToU == 118 &&
              SpvOpFConvert == 115 && SpvOpUConvert == 113 && SpvOpSConvert == 114);

// The range test has to come first, as it keeps the index inside the table. A zero kind then rules
// out the opcodes in between that are not handled as conversions, such as SpvOpQuantizeToF16,
// which goes through k_alu_rows.
bool is_conversion(uint32_t opcode)
{
  return opcode >= SpvOpConvertFToU && opcode <= SpvOpSatConvertUToS && k_convert_kinds[0][opcode - 109] != 0;
}

// There is no range check, so the opcode must already be known as a conversion. The kind has no
// width; the caller combines it with a bit size, as convert does.
pyr_alu_type kind_of(uint32_t opcode, unsigned table)
{
  return pyr_alu_type(k_convert_kinds[table][opcode - SpvOpConvertFToU]);
}

} // namespace

pyr_alu_type xlt_convert_op_src_type(uint32_t opcode) { return kind_of(opcode, 0); }
pyr_alu_type xlt_convert_op_dst_type(uint32_t opcode) { return kind_of(opcode, 1); }

namespace {

// Emits one conversion, calling itself when a bfloat16 or 8-bit float format is involved. Those
// formats convert only to and from 32-bit float here, so bfloat16 to float16 is two steps: widen
// to float, then enter again with a float source. The recursion ends because each step makes one
// side a plain 32-bit float. The opcode can stay the same throughout, since it fixes only the
// kinds of the two sides and not their widths. A null dest_val means that there are no decorations
// to read.
pyr_def *convert(xlt_builder *b, SpvOp opcode, xlt_value *dest_val, glsl_base_type dst_base, unsigned dst_bits,
                 glsl_base_type src_base, pyr_def *src)
{
  pyr_builder *nb = &b->nb;
  // Brings the source to 32-bit float unless it is one already, then applies the narrowing op. For
  // a signed integer to bfloat16, the inner call does int to float and `to` does the rest.
  auto via_f32 = [&](pyr_def *(*to)(pyr_builder *, pyr_def *)) {
    if (src_base != GLSL_TYPE_FLOAT)
      src = convert(b, opcode, dest_val, GLSL_TYPE_FLOAT, 32, src_base, src);
    return to(nb, src);
  };
  // The second half for a widened source: a float destination is finished, anything else takes one
  // more conversion.
  auto from_f32 = [&](pyr_def *f32) {
    return dst_base == GLSL_TYPE_FLOAT ? f32 : convert(b, opcode, dest_val, dst_base, dst_bits, GLSL_TYPE_FLOAT, f32);
  };
  const bool sat8 = dest_val && xlt_has_decoration(b, dest_val, SpvDecorationSaturatedToLargestFloat8NormalConversionEXT);
  // The source format is tested before the destination in each pair, and the nested call sees a
  // float source. A bfloat16 to E5M2 conversion therefore widens here and is narrowed by the E5M2
  // case of the inner call.
  if (src_base == GLSL_TYPE_BFLOAT16)
    return from_f32(pyr_bf2f(nb, src));
  if (dst_base == GLSL_TYPE_BFLOAT16)
    return via_f32(pyr_f2bf);
  if (src_base == GLSL_TYPE_FLOAT_E4M3FN)
    return from_f32(pyr_e4m3fn2f(nb, src));
  if (dst_base == GLSL_TYPE_FLOAT_E4M3FN)
    return via_f32(sat8 ? pyr_f2e4m3fn_sat : pyr_f2e4m3fn);
  if (src_base == GLSL_TYPE_FLOAT_E5M2)
    return from_f32(pyr_e5m22f(nb, src));
  if (dst_base == GLSL_TYPE_FLOAT_E5M2)
    return via_f32(sat8 ? pyr_f2e5m2_sat : pyr_f2e5m2);

  // The source width is read from the def and not from the declared type, because a
  // relaxed-precision operand may already be narrowed to 16 bits while its type still says 32. The
  // destination width is the declared one.
  const pyr_alu_type src_type = pyr_alu_type(xlt_convert_op_src_type(opcode) | src->bit_size);
  const pyr_alu_type dst_type = pyr_alu_type(xlt_convert_op_dst_type(opcode) | dst_bits);
  conversion_opts opts;
  if (dest_val)
    xlt_foreach_decoration(b, dest_val, handle_conversion_opts, &opts);
  // These two opcodes saturate by definition and need no decoration for it.
  if (opcode == SpvOpSatConvertSToU || opcode == SpvOpSatConvertUToS)
    opts.saturate = true;
  // In kernels a rounding mode or saturation needs the general conversion builder; a conversion
  // with neither takes the plain path.
  if (b->shader->info.stage == ZUNA_SHADER_KERNEL) {
    if (opts.rounding_mode != pyr_rounding_mode_undef || opts.saturate)
      return _pyr_build_convert_alu_types(b, dst_bits, src, src_type, dst_type, opts.rounding_mode, opts.saturate);
    return pyr_type_convert(nb, src, src_type, dst_type, pyr_rounding_mode_undef);
  }
  // The comparison covers kind and width together, so outside kernels a rounding mode passes only
  // when the result is a 16-bit float, not a 16-bit integer.
  xlt_fail_if(b, opts.rounding_mode != pyr_rounding_mode_undef && dst_type != pyr_type_float16, "%s",
              "Rounding modes are only allowed on conversions to 16-bit float types");
  return pyr_type_convert(nb, src, src_type, dst_type, opts.rounding_mode);
}

} // namespace

// Reduces the GLSL types to base types and a width for convert. The src def has to belong to
// src_type, because the base type decides whether its bits are read as bfloat16, as an 8-bit float
// or as an ordinary number.
pyr_def *xlt_handle_convert(xlt_builder *b, SpvOp opcode, xlt_value *dest_val, const glsl_type *dest_type,
                            const glsl_type *src_type, pyr_def *src)
{
  return convert(b, opcode, dest_val, glsl_get_base_type(dest_type), glsl_get_bit_size(dest_type),
                 glsl_get_base_type(src_type), src);
}

// ---------------------------------------------------------------------------
// Matrices

namespace {

// Presents a vector as a matrix with one column, so that matrix_multiply needs a single loop. The
// wrapper shares the value and keeps its vector type. Zeroed memory leaves its transposed pointer
// null, so a wrapped vector cannot trigger the double-transpose shortcut.
xlt_ssa_value *wrap_matrix(xlt_builder *b, xlt_ssa_value *v)
{
  if (glsl_type_is_matrix(v->type))
    return v;
  xlt_ssa_value *m = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  m->type = v->type;
  m->elems = linear_alloc_array(b->lin_ctx, xlt_ssa_value *, 1);
  m->elems[0] = v;
  return m;
}

} // namespace

// Builds each result column as a sum of the left operand's columns, weighted by the channels of
// the matching right column. Either operand may be a vector, which counts as one column. A left
// matrix of 3 columns and 2 rows times a right one of 4 columns and 3 rows gives 4 columns of 2
// rows.
xlt_ssa_value *matrix_multiply(xlt_builder *b, xlt_ssa_value *left, xlt_ssa_value *right)
{
  xlt_ssa_value *l = wrap_matrix(b, left), *r = wrap_matrix(b, right);
  bool transpose_result = false;
  // The shortcut needs both transposes; with only one cached, the product is built from the
  // operands as they stand.
  if (l->transposed && r->transposed) {
    // (A B) = (B^T A^T)^T from the cached transposes.
    xlt_ssa_value *t = l->transposed;
    l = r->transposed;
    r = t;
    transpose_result = true;
  }
  const unsigned rows = glsl_get_vector_elements(l->type), inner = glsl_get_matrix_columns(l->type);
  const unsigned cols = glsl_get_matrix_columns(r->type);
  // The loop reads one channel of the right column for each left column, so unequal sizes would
  // index past the vector.
  xlt_fail_if(b, glsl_get_vector_elements(r->type) != inner, "%s", "matrix product of mismatched sizes");
  const glsl_type *dest_type = glsl_simple_explicit_type(glsl_get_base_type(l->type), rows, cols, 0, false, 0);
  xlt_ssa_value *dest = xlt_create_ssa_value(b, dest_type);
  pyr_builder *nb = &b->nb;
  for (unsigned i = 0; i < cols; i++) {
    pyr_def *rc = r->elems[i]->def;
    // Terms run from the last column to the first. With three columns this is l2*r2, then l1*r1 +
    // v, then l0*r0 + v; starting from a product avoids an extra addition to zero.
    pyr_def *v = pyr_fmul(nb, l->elems[inner - 1]->def, pyr_channel(nb, rc, inner - 1));
    for (int j = int(inner) - 2; j >= 0; j--)
      v = pyr_ffma_weak(nb, l->elems[j]->def, pyr_channel(nb, rc, unsigned(j)), v);
    // A one-column result has a vector type, so its value is in def and not in elems.
    if (cols == 1)
      dest->def = v;
    else
      dest->elems[i]->def = v;
  }
  // In the swapped case dest holds the transpose of the product and has to be turned back.
  return transpose_result ? xlt_ssa_transpose(b, dest) : dest;
}

namespace {

xlt_ssa_value *matrix_alu(xlt_builder *b, SpvOp opcode, xlt_ssa_value *src0, xlt_ssa_value *src1)
{
  pyr_builder *nb = &b->nb;
  // A stray matrix operand past an op's own may bring it here: these ops
  // take their matrix first.
  xlt_fail_if(b,
              (opcode == SpvOpTranspose || opcode == SpvOpFNegate || opcode == SpvOpFAdd || opcode == SpvOpFSub ||
               opcode == SpvOpMatrixTimesScalar) &&
                  !glsl_type_is_matrix(src0->type),
              "%s of a matrix needs a matrix first operand", spirv_op_to_string(opcode));
  switch (opcode) {
  case SpvOpTranspose: return xlt_ssa_transpose(b, src0);
  case SpvOpFNegate:
  case SpvOpFAdd:
  case SpvOpFSub: {
    // Equal types also guarantee that src1 has as many columns as the loop below reads.
    xlt_fail_if(b, opcode != SpvOpFNegate && (!src1 || src1->type != src0->type), "%s",
                "matrix operands of different types");
    xlt_ssa_value *dest = xlt_create_ssa_value(b, src0->type);
    for (unsigned i = 0; i < glsl_get_matrix_columns(src0->type); i++) {
      pyr_def *a = src0->elems[i]->def;
      dest->elems[i]->def = opcode == SpvOpFNegate ? pyr_fneg(nb, a)
                            : opcode == SpvOpFAdd  ? pyr_fadd(nb, a, src1->elems[i]->def)
                                                   : pyr_fsub(nb, a, src1->elems[i]->def);
    }
    return dest;
  }
  case SpvOpMatrixTimesScalar: {
    xlt_fail_if(b, !src1 || !glsl_type_is_scalar(src1->type), "%s", "OpMatrixTimesScalar needs a scalar");
    // Scaling gives the same result in either layout, so a cached transpose is scaled instead and
    // the outer value is derived from it. Later products can then still use their transpose
    // shortcut.
    const bool transposed = src0->transposed != nullptr;
    xlt_ssa_value *m = transposed ? src0->transposed : src0;
    const glsl_base_type base = glsl_get_base_type(m->type);
    // Any base type outside this list is multiplied as an integer.
    const bool is_float = base == GLSL_TYPE_FLOAT || base == GLSL_TYPE_FLOAT16 || base == GLSL_TYPE_BFLOAT16 ||
                          base == GLSL_TYPE_FLOAT_E4M3FN || base == GLSL_TYPE_FLOAT_E5M2 ||
                          base == GLSL_TYPE_DOUBLE;
    xlt_ssa_value *dest = xlt_create_ssa_value(b, m->type);
    for (unsigned i = 0; i < glsl_get_matrix_columns(m->type); i++)
      dest->elems[i]->def = is_float ? pyr_fmul(nb, m->elems[i]->def, src1->def)
                                     : pyr_imul(nb, m->elems[i]->def, src1->def);
    return transposed ? xlt_ssa_transpose(b, dest) : dest;
  }
  case SpvOpVectorTimesMatrix:
    xlt_fail_if(b, !src1, "%s", "OpVectorTimesMatrix needs two operands");
    // v * M equals transpose(M) * v. For a 3-component v and an M of 2 columns and 3 rows, the
    // transpose has 3 columns of 2 rows, and the result has 2 components.
    return matrix_multiply(b, xlt_ssa_transpose(b, src1), src0);
  case SpvOpMatrixTimesVector:
  case SpvOpMatrixTimesMatrix:
    xlt_fail_if(b, !src1, "%s needs two operands", spirv_op_to_string(opcode));
    return matrix_multiply(b, src0, src1);
  default:
    xlt_fail(b, "%s: %s (%u)\n", "unknown matrix opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}

// ---------------------------------------------------------------------------
// The vector path

pyr_def *build_alu(xlt_builder *b, pyr_op op, pyr_def *const *src, unsigned n)
{
  // Reads only the first n sources, since the caller's array is not filled beyond them; the other
  // slots are passed as null.
  return pyr_build_alu(&b->nb, op, src[0], n > 1 ? src[1] : nullptr, n > 2 ? src[2] : nullptr,
                       n > 3 ? src[3] : nullptr);
}

// Comparisons that detect NaN by testing a value against itself need these bits: if NaN could be
// assumed absent, x != x would fold to false.
constexpr uint32_t k_inf_nan = pyr_fp_preserve_inf | pyr_fp_preserve_nan;

// Treats the value as unsigned: narrower ones are zero-extended, and a 64-bit one keeps only its
// low half.
pyr_def *to_u32(pyr_builder *nb, pyr_def *x) { return x->bit_size == 32 ? x : pyr_u2u32(nb, x); }

// The size list and the two op tables are parallel, so the position of n in sizes selects the op.
// One component has no dot op and becomes a plain multiply.
pyr_def *dot_family(xlt_builder *b, pyr_def *x, pyr_def *y, bool bf16)
{
  static const pyr_op f[] = {pyr_op_fdot2, pyr_op_fdot3, pyr_op_fdot4, pyr_op_fdot5, pyr_op_fdot8, pyr_op_fdot16};
  static const pyr_op bf[] = {pyr_op_bfdot2, pyr_op_bfdot3, pyr_op_bfdot4, pyr_op_bfdot5, pyr_op_bfdot8,
                              pyr_op_bfdot16};
  const unsigned n = x->num_components;
  if (n == 1)
    return bf16 ? pyr_bfmul(&b->nb, x, y) : pyr_fmul(&b->nb, x, y);
  static const unsigned sizes[] = {2, 3, 4, 5, 8, 16};
  const unsigned *i = std::find(std::begin(sizes), std::end(sizes), n);
  // This has to precede the lookup: a size not in the list, such as 6, leaves i at the end, and
  // the index would be past the tables.
  xlt_fail_if(b, i == std::end(sizes), "OpDot of %u components", n);
  return pyr_build_alu(&b->nb, (bf16 ? bf : f)[i - sizes], x, y, nullptr, nullptr);
}

pyr_def *any_all(xlt_builder *b, pyr_def *x, bool all)
{
  pyr_builder *nb = &b->nb;
  static const unsigned sizes[] = {2, 3, 4, 5, 8, 16};
  static const pyr_op any_ops[] = {pyr_op_bany_inequal2, pyr_op_bany_inequal3, pyr_op_bany_inequal4,
                                   pyr_op_bany_inequal5, pyr_op_bany_inequal8, pyr_op_bany_inequal16};
  static const pyr_op all_ops[] = {pyr_op_ball_iequal2, pyr_op_ball_iequal3, pyr_op_ball_iequal4,
                                   pyr_op_ball_iequal5, pyr_op_ball_iequal8, pyr_op_ball_iequal16};
  // Any asks whether some component differs from false, All whether every component equals true.
  // The constant compared against is therefore the `all` flag itself.
  pyr_def *c = pyr_imm_bool(nb, all);
  if (x->num_components == 1)
    return all ? pyr_ieq(nb, x, c) : pyr_ine(nb, x, c);
  const unsigned *i = std::find(std::begin(sizes), std::end(sizes), unsigned(x->num_components));
  xlt_fail_if(b, i == std::end(sizes), "%s of %u components", all ? "OpAll" : "OpAny", unsigned(x->num_components));
  // Sixteen entries are enough, because the size check above admits no longer vector.
  pyr_def *cs[16];
  for (unsigned k = 0; k < x->num_components; k++)
    cs[k] = c;
  return pyr_build_alu(nb, (all ? all_ops : any_ops)[i - sizes], x, pyr_vec(nb, cs, x->num_components), nullptr,
                       nullptr);
}

bool is_derivative(SpvOp op)
{
  // Relies on the nine derivative opcodes being numbered without gaps from DPdx to FwidthCoarse.
  return (op >= SpvOpDPdx && op <= SpvOpFwidthCoarse);
}

pyr_def *derivative(xlt_builder *b, SpvOp opcode, pyr_def *x)
{
  pyr_builder *nb = &b->nb;
  // A compute shader without a derivative group has no neighbouring invocations defined to
  // subtract, so each derivative is a zero of the operand's shape.
  if (b->shader->info.stage == ZUNA_SHADER_COMPUTE && b->shader->info.derivative_group == 0)
    return pyr_imm_zero(nb, x->num_components, x->bit_size);
  // The sum of absolute derivatives: -0.5 in x and 0.25 in y give 0.75.
  auto fwidth = [&](pyr_intrinsic_op dx, pyr_intrinsic_op dy) {
    return pyr_fadd(nb, pyr_fabs(nb, pyr_build_deriv(nb, x, dx)), pyr_fabs(nb, pyr_build_deriv(nb, x, dy)));
  };
  switch (opcode) {
  case SpvOpDPdx: return pyr_build_deriv(nb, x, pyr_intrinsic_ddx);
  case SpvOpDPdy: return pyr_build_deriv(nb, x, pyr_intrinsic_ddy);
  case SpvOpDPdxFine: return pyr_build_deriv(nb, x, pyr_intrinsic_ddx_fine);
  case SpvOpDPdyFine: return pyr_build_deriv(nb, x, pyr_intrinsic_ddy_fine);
  case SpvOpDPdxCoarse: return pyr_build_deriv(nb, x, pyr_intrinsic_ddx_coarse);
  case SpvOpDPdyCoarse: return pyr_build_deriv(nb, x, pyr_intrinsic_ddy_coarse);
  case SpvOpFwidth: return fwidth(pyr_intrinsic_ddx, pyr_intrinsic_ddy);
  case SpvOpFwidthFine: return fwidth(pyr_intrinsic_ddx_fine, pyr_intrinsic_ddy_fine);
  // Only FwidthCoarse is left here, as callers let through just the opcodes that is_derivative
  // accepts.
  default: return fwidth(pyr_intrinsic_ddx_coarse, pyr_intrinsic_ddy_coarse);
  }
}

// The struct result of the extended-arithmetic opcodes.
xlt_ssa_value *pair(xlt_builder *b, const glsl_type *dest_type, pyr_def *lo, pyr_def *hi)
{
  // Two members are required because both are written below: the low part, sum or difference goes
  // first, and the high part, carry or borrow second.
  xlt_fail_if(b, !glsl_type_is_struct_or_ifc(dest_type) || glsl_get_length(dest_type) != 2, "%s",
              "glsl_type_is_struct_or_ifc(dest_type)");
  xlt_ssa_value *v = xlt_create_ssa_value(b, dest_type);
  v->elems[0]->def = lo;
  v->elems[1]->def = hi;
  return v;
}

glsl_base_type base_of(const xlt_ssa_value *v) { return glsl_get_base_type(v->type); }

void check_base(xlt_builder *b, const xlt_ssa_value *v, glsl_base_type want, const char *text)
{
  if (base_of(v) != want)
    xlt_fail(b, "%s", text);
}

// Uses the `src` array of the surrounding function and turns the condition into the failure text.
// It expands to a single call, so it can also stand before a comma inside a conditional
// expression, as the mixed 8-bit case needs.
#define CHECK_BASE(b, i, T) check_base(b, src[i], T, "glsl_get_base_type(xlt_src[" #i "]->type) == " #T)

// Picks the fused dot-and-add op from the base types of the operands. The first operand chooses
// the format family and the others are then checked against it, so a mixture that has no op fails
// instead of having its bits read in the wrong format.
pyr_def *mixed_dot(xlt_builder *b, SpvOp opcode, xlt_ssa_value *const *src, pyr_def *const *d)
{
  pyr_builder *nb = &b->nb;
  switch (opcode) {
  case SpvOpFDot2MixAcc32VALVE:
    CHECK_BASE(b, 2, GLSL_TYPE_FLOAT);
    if (base_of(src[0]) == GLSL_TYPE_FLOAT16) {
      CHECK_BASE(b, 1, GLSL_TYPE_FLOAT16);
      return pyr_f16dot2_fadd(nb, d[0], d[1], d[2]);
    }
    CHECK_BASE(b, 0, GLSL_TYPE_BFLOAT16);
    CHECK_BASE(b, 1, GLSL_TYPE_BFLOAT16);
    return pyr_bfdot2_fadd(nb, d[0], d[1], d[2]);
  case SpvOpFDot2MixAcc16VALVE:
    if (base_of(src[0]) == GLSL_TYPE_FLOAT16) {
      CHECK_BASE(b, 1, GLSL_TYPE_FLOAT16);
      CHECK_BASE(b, 2, GLSL_TYPE_FLOAT16);
      return pyr_f16dot2_fadd(nb, d[0], d[1], d[2]);
    }
    CHECK_BASE(b, 0, GLSL_TYPE_BFLOAT16);
    CHECK_BASE(b, 1, GLSL_TYPE_BFLOAT16);
    CHECK_BASE(b, 2, GLSL_TYPE_BFLOAT16);
    return pyr_bfdot2_bfadd(nb, d[0], d[1], d[2]);
  default: {
    CHECK_BASE(b, 2, GLSL_TYPE_FLOAT);
    // The four-component ops take each vector as one 32-bit word, so both are packed before the
    // formats are compared.
    pyr_def *a = pyr_pack_32_4x8(nb, d[0]), *c = pyr_pack_32_4x8(nb, d[1]);
    if (base_of(src[0]) == GLSL_TYPE_FLOAT_E4M3FN)
      return base_of(src[1]) == GLSL_TYPE_FLOAT_E4M3FN ? pyr_e4m3fn_dot4_fadd(nb, a, c, d[2])
                                                       : (CHECK_BASE(b, 1, GLSL_TYPE_FLOAT_E5M2),
                                                          pyr_e4m3fn_e5m2_dot4_fadd(nb, a, c, d[2]));
    CHECK_BASE(b, 0, GLSL_TYPE_FLOAT_E5M2);
    if (base_of(src[1]) == GLSL_TYPE_FLOAT_E4M3FN)
      return pyr_e4m3fn_e5m2_dot4_fadd(nb, c, a, d[2]);
    CHECK_BASE(b, 1, GLSL_TYPE_FLOAT_E5M2);
    return pyr_e5m2_dot4_fadd(nb, a, c, d[2]);
  }
  }
}

// Builds an instruction whose operands are vectors or scalars. The return value is the result, or
// null when it has several parts and was stored in *struct_result instead. Opcodes that need more
// than one op, or NaN handling, have their own cases; the rest go through k_alu_rows. The d array
// may be changed, since operands are swapped and resized in place.
pyr_def *vector_alu(xlt_builder *b, SpvOp opcode, const glsl_type *dest_type, xlt_value *dest_val,
                    xlt_ssa_value *const *src, pyr_def **d, unsigned n, xlt_ssa_value **struct_result)
{
  pyr_builder *nb = &b->nb;
  // The caller fills only n entries of d, so a case that reads d[1] or d[2] has to call this
  // first. One operand is already guaranteed by the word count check in xlt_handle_alu.
  auto need = [&](unsigned k) {
    xlt_fail_if(b, n < k, "%s needs %u operands, has %u", spirv_op_to_string(opcode), k, n);
  };
  if (is_conversion(opcode))
    return xlt_handle_convert(b, opcode, dest_val, dest_type, src[0]->type, d[0]);
  if (is_derivative(opcode))
    return derivative(b, opcode, d[0]);
  switch (opcode) {
  case SpvOpVectorTimesScalar: need(2); return pyr_fmul(nb, d[0], d[1]);
  case SpvOpOuterProduct: {
    need(2);
    xlt_ssa_value *v = xlt_create_ssa_value(b, dest_type);
    xlt_fail_if(b, glsl_get_matrix_columns(dest_type) != d[1]->num_components, "%s",
                "OpOuterProduct result columns differ from the second operand");
    // Column i is the whole first vector scaled by component i of the second.
    for (unsigned i = 0; i < d[1]->num_components; i++)
      v->elems[i]->def = pyr_fmul(nb, d[0], pyr_channel(nb, d[1], i));
    *struct_result = v;
    return nullptr;
  }
  case SpvOpDot: need(2); return dot_family(b, d[0], d[1], glsl_get_base_type(dest_type) == GLSL_TYPE_BFLOAT16);
  case SpvOpIAddCarry:
    need(2);
    *struct_result = pair(b, dest_type, pyr_iadd(nb, d[0], d[1]), pyr_uadd_carry(nb, d[0], d[1]));
    return nullptr;
  case SpvOpISubBorrow:
    need(2);
    *struct_result = pair(b, dest_type, pyr_isub(nb, d[0], d[1]), pyr_usub_borrow(nb, d[0], d[1]));
    return nullptr;
  case SpvOpUMulExtended:
  case SpvOpSMulExtended: {
    need(2);
    xlt_fail_if(b, !glsl_type_is_struct_or_ifc(dest_type), "%s", "glsl_type_is_struct_or_ifc(dest_type)");
    const bool u = opcode == SpvOpUMulExtended;
    // For 32 bits a single widening multiply gives both halves: unsigned 0xffffffff * 2 is
    // 0x1fffffffe, so the low word is 0xfffffffe and the high word is 1. Other widths take a
    // separate multiply for each half.
    if (d[0]->bit_size == 32) {
      pyr_def *p = u ? pyr_umul_2x32_64(nb, d[0], d[1]) : pyr_imul_2x32_64(nb, d[0], d[1]);
      *struct_result = pair(b, dest_type, pyr_unpack_64_2x32_split_x(nb, p), pyr_unpack_64_2x32_split_y(nb, p));
    } else {
      *struct_result = pair(b, dest_type, pyr_imul(nb, d[0], d[1]),
                            u ? pyr_umul_high(nb, d[0], d[1]) : pyr_imul_high(nb, d[0], d[1]));
    }
    return nullptr;
  }
  case SpvOpAny: return any_all(b, d[0], false);
  case SpvOpAll: return any_all(b, d[0], true);
  // NaN is the only value that differs from itself.
  case SpvOpIsNan: return xlt_with_fp_bits(b, k_inf_nan, false, [&] { return pyr_fneu(nb, d[0], d[0]); });
  case SpvOpIsInf:
    return xlt_with_fp_bits(b, k_inf_nan, true, [&] {
      // Taking the absolute value lets one comparison catch both infinities; NaN equals nothing
      // and gives false.
      return pyr_feq(nb, pyr_fabs(nb, d[0]), pyr_imm_floatN_t(nb, INFINITY, d[0]->bit_size));
    });
  case SpvOpSignBitSet:
    // The logical shift leaves just the top bit, 0 or 1, so -0.0 and negative NaNs count as set,
    // which a comparison with zero would miss.
    return pyr_ine(nb, pyr_ushr_imm(nb, d[0], d[0]->bit_size - 1), pyr_imm_intN_t(nb, 0, d[0]->bit_size));
  // Plain fneu is true when an operand is NaN, but the ordered forms must then be false. For NaN
  // and 1, fneu gives true, NaN == NaN gives false, and the AND gives false.
  case SpvOpLessOrGreater:
  case SpvOpFOrdNotEqual:
    need(2);
    return xlt_with_fp_bits(b, k_inf_nan, false, [&] {
      return pyr_iand(nb, pyr_fneu(nb, d[0], d[1]), pyr_iand(nb, pyr_feq(nb, d[0], d[0]), pyr_feq(nb, d[1], d[1])));
    });
  case SpvOpOrdered:
    need(2);
    return xlt_with_fp_bits(b, k_inf_nan, false, [&] { return pyr_iand(nb, pyr_feq(nb, d[0], d[0]), pyr_feq(nb, d[1], d[1])); });
  case SpvOpUnordered:
    need(2);
    return xlt_with_fp_bits(b, k_inf_nan, false, [&] { return pyr_ior(nb, pyr_fneu(nb, d[0], d[0]), pyr_fneu(nb, d[1], d[1])); });
  case SpvOpFUnordEqual:
    need(2);
    return xlt_with_fp_bits(b, k_inf_nan, false, [&] {
      // The opposite case: a NaN operand must make the result true. For NaN and 1, feq is false
      // but NaN != NaN is true, so the OR is true.
      return pyr_ior(nb, pyr_feq(nb, d[0], d[1]), pyr_ior(nb, pyr_fneu(nb, d[0], d[0]), pyr_fneu(nb, d[1], d[1])));
    });
  case SpvOpFUnordLessThan:
  case SpvOpFUnordGreaterThan:
  case SpvOpFUnordLessThanEqual:
  case SpvOpFUnordGreaterThanEqual: {
    need(2);
    bool swap;
    // The row supplies the ordered op and the operand order, and the opposite comparison is then
    // negated. Unordered a > b has the row flt with swap, so it becomes !(b >= a); with a NaN the
    // inner test is false and the result true.
    const pyr_op op = xlt_pyr_alu_op_for_spirv_opcode(b, opcode, &swap);
    pyr_def *x = swap ? d[1] : d[0], *y = swap ? d[0] : d[1];
    // Unordered a < b is the negation of ordered a >= b.
    return xlt_with_fp_bits(b, k_inf_nan, false, [&] {
      return pyr_inot(nb, op == pyr_op_flt ? pyr_fge(nb, x, y) : pyr_flt(nb, x, y));
    });
  }
  case SpvOpBitCount: {
    pyr_def *c = pyr_bit_count(nb, d[0]);
    // The result type may be wider or narrower than the 32-bit count, so the count is converted to
    // its width.
    const unsigned bits = glsl_get_bit_size(dest_type);
    return bits == 32 ? c : pyr_u2uN(nb, c, bits);
  }
  // The unsigned minimum is deliberate: a find_lsb result of -1 reads as 0xffffffff and becomes
  // 32, where a signed minimum would keep -1.
  case SpvOpUCountTrailingZerosINTEL: return pyr_umin(nb, pyr_find_lsb(nb, d[0]), pyr_imm_int(nb, 32));
  case SpvOpFDot2MixAcc32VALVE:
  case SpvOpFDot2MixAcc16VALVE:
  case SpvOpFDot4MixAcc32VALVE: need(3); return mixed_dot(b, opcode, src, d);
  default: break;
  }

  bool swap;
  uint32_t fp_bits;
  const pyr_op op = xlt_pyr_alu_op_for_spirv_opcode(b, opcode, &swap, &fp_bits);
  const pyr_op_info &info = pyr_op_infos[op];
  // Together with the next check this demands the op's exact operand count, so build_alu neither
  // reads an unset entry nor drops an operand.
  need(info.num_inputs);
  xlt_fail_if(b, n > info.num_inputs, "%s has %u operands, takes %u", spirv_op_to_string(opcode), n,
              unsigned(info.num_inputs));
  // Swapping comes before the width loop, because input_types describes the operands in the op's
  // own order.
  if (swap)
    std::swap(d[0], d[1]);
  // Shift counts and bit-field offsets and counts are 32-bit in the IR.
  for (unsigned i = 0; i < n; i++) {
    // Zero means that the input takes any width, and such operands are left alone.
    const unsigned fixed = pyr_alu_type_get_type_size(info.input_types[i]);
    if (fixed && fixed != d[i]->bit_size)
      d[i] = to_u32(nb, d[i]);
  }
  return xlt_with_fp_bits(b, fp_bits, false, [&] { return build_alu(b, op, d, n); });
}

bool is_shift(SpvOp opcode)
{
  return opcode == SpvOpShiftLeftLogical || opcode == SpvOpShiftRightLogical || opcode == SpvOpShiftRightArithmetic;
}

// A 16-bit shift takes its count modulo 16: a shift by 16 or more, or by an
// amount that may be, would lose the bits the 32-bit shift keeps.
bool shift_count_below_16(xlt_builder *b, uint32_t count_id)
{
  xlt_ssa_value *count = xlt_ssa_value_for_id(b, count_id);
  // A count that is not a constant could be 16 or more at run time, so it is refused.
  if (!glsl_type_is_vector_or_scalar(count->type) || pyr_def_instr(count->def)->type != pyr_instr_type_load_const)
    return false;
  const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(count->def));
  // One large component is enough to refuse: counts of (3, 20) keep the whole shift at 32 bits.
  for (unsigned c = 0; c < count->def->num_components; c++)
    if (pyr_const_value_as_uint(lc->value[c], count->def->bit_size) >= 16)
      return false;
  return true;
}

// Decides whether the instruction may be computed in 16 bits. It needs the RelaxedPrecision
// decoration and the matching driver option, and then excludes the opcodes whose result depends on
// the full width.
bool runs_mediump(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  // Offsets and counts here can name bits 16 to 31, which a narrowed operand no longer has.
  if (opcode == SpvOpBitFieldInsert || opcode == SpvOpBitFieldSExtract || opcode == SpvOpBitFieldUExtract)
    return false;
  const uint32_t result_id = w[2];
  xlt_value *v = xlt_untyped_value(b, result_id);
  const bool on = is_derivative(opcode) ? b->options.relaxed_precision_derivatives_16bit
                                        : b->options.relaxed_precision_alu_16bit;
  if (!on || !xlt_has_decoration(b, v, SpvDecorationRelaxedPrecision))
    return false;
  // The count is operand word 4, so the length is tested before that word is read.
  return !is_shift(opcode) || (count >= 5 && shift_count_below_16(b, w[4]));
}

} // namespace

// Translates one instruction: w[1] is the result type, w[2] the result id and the operands start
// at w[3]. The fp-math word is set first, operands are narrowed if relaxed precision applies, and
// the work goes to matrix_alu or vector_alu. The result is widened again before it is pushed, so
// users of the id see the declared width.
bool xlt_handle_alu(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, count < 4, "%s has %u words, needs an operand", spirv_op_to_string(opcode), count);
  // Seven words are three fixed ones and four operands, which is the size of the src and d arrays
  // below.
  xlt_fail_if(b, count > 7, "%s has %u words, takes at most four operands", spirv_op_to_string(opcode), count);
  xlt_type *result_type = xlt_value(b, w[1], xlt_value_type_type)->type;
  xlt_value *dest_val = xlt_untyped_value(b, w[2]);
  xlt_value *src0_val = xlt_untyped_value(b, w[3]);
  const glsl_type *dest_type = result_type->type;
  xlt_fail_if(b, !dest_type, "%s has a result type without a value", spirv_op_to_string(opcode));
  // Must run before the instruction's arithmetic is built, since the builder holds the word as
  // shared state. Both normal exits set it back to 0 so that it does not reach the next
  // instruction.
  xlt_handle_fp_fast_math(b, dest_val, src0_val);
  if (glsl_type_is_cmat(dest_type)) {
    xlt_handle_cooperative_alu(b, dest_val, dest_type, opcode, w, count);
    b->nb.fp_math_ctrl = 0;
    return true;
  }
  const bool mediump = runs_mediump(b, opcode, w, count);
  const unsigned n = count - 3;
  xlt_ssa_value *src[4];
  for (unsigned i = 0; i < n; i++) {
    src[i] = xlt_ssa_value_for_id(b, w[3 + i]);
    if (mediump)
      src[i] = xlt_mediump_downconvert_value(b, src[i]);
  }

  xlt_ssa_value *result = nullptr;
  pyr_def *def = nullptr;
  // Either of the first two operands can be the matrix: OpVectorTimesMatrix has it second.
  if (glsl_type_is_matrix(src[0]->type) || (n >= 2 && glsl_type_is_matrix(src[1]->type))) {
    result = matrix_alu(b, opcode, src[0], n >= 2 ? src[1] : nullptr);
  } else {
    pyr_def *d[4];
    for (unsigned i = 0; i < n; i++) {
      // From here on only the def of each operand is used, and an aggregate keeps its values in
      // elems.
      xlt_fail_if(b, !glsl_type_is_vector_or_scalar(src[i]->type), "%s",
                  "glsl_type_is_vector_or_scalar(xlt_src[i]->type)");
      d[i] = src[i]->def;
    }
    // Either def is returned or result is filled in, so the block below is skipped for struct and
    // outer-product results.
    def = vector_alu(b, opcode, dest_type, dest_val, src, d, n, &result);
    if (def) {
      // A matrix or aggregate result needs its columns: one vector value
      // cannot stand for it.
      xlt_fail_if(b, !glsl_type_is_vector_or_scalar(dest_type), "%s of vector operands has the result type %s",
                  spirv_op_to_string(opcode), glsl_get_type_name(dest_type));
      switch (opcode) {
      case SpvOpSNegate:
      case SpvOpIAdd:
      case SpvOpISub:
      case SpvOpIMul:
      case SpvOpShiftLeftLogical: {
        // Wrap flags are fields of ALU instructions, so the producer's type is tested before the
        // cast.
        pyr_instr *instr = pyr_def_instr(def);
        if (instr->type == pyr_instr_type_alu) {
          pyr_alu_instr *alu = pyr_instr_as_alu(instr);
          alu->no_signed_wrap = xlt_has_decoration(b, dest_val, SpvDecorationNoSignedWrap);
          alu->no_unsigned_wrap = xlt_has_decoration(b, dest_val, SpvDecorationNoUnsignedWrap);
        }
        break;
      }
      default: break;
      }
      result = xlt_create_ssa_value(b, dest_type);
      result->def = def;
    }
  }
  // Works on the unchanged 32-bit type of the result. Defs that are not 16 bits wide, such as
  // those of a bool comparison, are passed through.
  if (mediump)
    result = xlt_mediump_upconvert_value(b, result);
  xlt_push_ssa_value(b, w[2], result);
  b->nb.fp_math_ctrl = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Integer dot products and bit-casts

bool xlt_handle_integer_dot(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  // The accumulating forms have a third operand, so they need at least six words where the others
  // need five.
  const bool acc = opcode == SpvOpSDotAccSat || opcode == SpvOpUDotAccSat || opcode == SpvOpSUDotAccSat;
  const unsigned num_inputs = acc ? 3 : 2;
  xlt_fail_if(b, count < num_inputs + 3, "%s", "count >= num_inputs + 3");
  const glsl_type *dest_type = xlt_value(b, w[1], xlt_value_type_type)->type->type;
  xlt_fail_if(b, !dest_type || !glsl_type_is_scalar(dest_type), "%s needs a scalar integer result",
              spirv_op_to_string(opcode));
  const unsigned dest_size = glsl_get_bit_size(dest_type);
  xlt_ssa_value *src[3];
  for (unsigned i = 0; i < num_inputs; i++) {
    src[i] = xlt_ssa_value_for_id(b, w[3 + i]);
    xlt_fail_if(b, !glsl_type_is_vector_or_scalar(src[i]->type), "%s",
                "glsl_type_is_vector_or_scalar(xlt_src[i]->type)");
  }
  pyr_def *a = src[0]->def, *c = src[1]->def, *accum = acc ? src[2]->def : nullptr;
  // Both vectors are packed or walked together, so their widths and component counts have to
  // agree.
  xlt_fail_if(b, a->bit_size != c->bit_size || a->num_components != c->num_components,
              "Vector 1 and vector 2 source of opcode %s must have the same type", spirv_op_to_string(opcode));
  xlt_fail_if(b, acc && src[2]->type != glsl_get_bare_type(dest_type),
              "Accumulator type must be the same as Result Type for opcode %s", spirv_op_to_string(opcode));
  // In the mixed form the first vector is signed and the second unsigned. It counts as signed as
  // well, because its products and sum can be negative.
  const bool su = opcode == SpvOpSUDot || opcode == SpvOpSUDotAccSat;
  const bool is_signed = opcode == SpvOpSDot || opcode == SpvOpSDotAccSat || su;
  unsigned packed_bits = 0; // 8: 4x8 packing, 16: 2x16 packing
  if (glsl_type_is_vector(src[0]->type)) {
    // The packed ops work in 32 bits, so wider results take the component loop, where products are
    // formed at the full result width.
    if (a->num_components == 4 && a->bit_size == 8 && dest_size <= 32) {
      a = pyr_pack_32_4x8(nb, a), c = pyr_pack_32_4x8(nb, c), packed_bits = 8;
    } else if (a->num_components == 2 && a->bit_size == 16 && dest_size <= 32 && !su) {
      a = pyr_pack_32_2x16(nb, a), c = pyr_pack_32_2x16(nb, c), packed_bits = 16;
    }
  } else {
    const glsl_base_type base = glsl_get_base_type(src[0]->type);
    xlt_fail_if(b, (base != GLSL_TYPE_UINT && base != GLSL_TYPE_INT && base != GLSL_TYPE_FLOAT), "%s: %s (%u)\n",
                "Invalid source types.", spirv_op_to_string(opcode), unsigned(opcode));
    // A scalar operand is an already packed word, and only then must the format word follow the
    // inputs: six words for OpSDot, seven for OpSDotAccSat. The sole format accepted is 0, four
    // 8-bit components.
    xlt_fail_if(b, count != num_inputs + 4, "%s", "count == (num_inputs + 4)");
    const uint32_t format = w[num_inputs + 3];
    xlt_fail_if(b, format != 0, "Unsupported vector packing format %d for opcode %s", int(format),
                spirv_op_to_string(opcode));
    packed_bits = 8;
  }
  // Brings a value to the result width, with sign extension or zero extension when it grows.
  auto resize = [&](pyr_def *x, bool sign) {
    if (x->bit_size == dest_size)
      return x;
    return sign ? pyr_type_convert(nb, x, pyr_type_int, pyr_alu_type(pyr_type_int | dest_size), pyr_rounding_mode_undef)
                : pyr_u2uN(nb, x, dest_size);
  };
  pyr_def *r;
  if (packed_bits) {
    pyr_op dot, dot_sat;
    if (packed_bits == 8) {
      dot = su ? pyr_op_sudot_4x8_iadd : is_signed ? pyr_op_sdot_4x8_iadd : pyr_op_udot_4x8_uadd;
      dot_sat = su ? pyr_op_sudot_4x8_iadd_sat : is_signed ? pyr_op_sdot_4x8_iadd_sat : pyr_op_udot_4x8_uadd_sat;
    } else {
      dot = is_signed ? pyr_op_sdot_2x16_iadd : pyr_op_udot_2x16_uadd;
      dot_sat = is_signed ? pyr_op_sdot_2x16_iadd_sat : pyr_op_udot_2x16_uadd_sat;
    }
    // With a 32-bit result one op does both the dot product and the saturating add.
    if (acc && dest_size == 32) {
      r = pyr_build_alu(nb, dot_sat, a, c, accum, nullptr);
    } else {
      // Otherwise the dot product starts from zero in 32 bits, where it fits: four signed 8-bit
      // products add up to at most 4 * 16384 = 65536. It is then brought to the result width, and
      // the accumulator is added with saturation at that width.
      r = resize(pyr_build_alu(nb, dot, a, c, pyr_imm_int(nb, 0), nullptr), is_signed);
      if (acc)
        r = is_signed ? pyr_iadd_sat(nb, r, accum) : pyr_uadd_sat(nb, r, accum);
    }
  } else {
    r = nullptr;
    // Components are extended before they are multiplied. In the mixed form the bytes 0xff and
    // 0xff become -1 and 255, so their product is -255; extending both alike would give the wrong
    // one.
    for (unsigned i = 0; i < a->num_components; i++) {
      pyr_def *x = resize(pyr_channel(nb, a, i), is_signed);
      pyr_def *y = resize(pyr_channel(nb, c, i), is_signed && !su);
      pyr_def *p = pyr_imul(nb, x, y);
      r = r ? pyr_iadd(nb, r, p) : p;
    }
    // Products are summed with ordinary wrapping adds; only the accumulator's add saturates.
    if (acc)
      r = opcode == SpvOpUDotAccSat ? pyr_uadd_sat(nb, r, accum) : pyr_iadd_sat(nb, r, accum);
  }
  xlt_push_pyr_ssa(b, w[2], r);
  return true;
}

bool xlt_handle_bitcast(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, count != 4, "%s", "count == 4");
  const glsl_type *dest_type = xlt_value(b, w[1], xlt_value_type_type)->type->type;
  xlt_fail_if(b, !dest_type, "%s has a result type without a value", spirv_op_to_string(opcode));
  // Cooperative matrices are not held as a single vector def, so they leave before the operand is
  // read as one.
  if (glsl_type_is_cmat(dest_type))
    return xlt_handle_cooperative_instruction(b, opcode, w, count);
  pyr_def *src = xlt_get_pyr_ssa(b, w[3]);
  xlt_fail_if(b, !glsl_type_is_vector_or_scalar(dest_type), "%s", "OpBitcast needs a vector or scalar result");
  // Only the total has to match, not the shape: two 32-bit components can become one 64-bit value.
  // This equality also lets the cast below derive the component count from the new bit size alone.
  xlt_fail_if(b, src->num_components * src->bit_size !=
                     glsl_get_vector_elements(dest_type) * glsl_get_bit_size(dest_type),
              "Source (%%%u) and destination (%%%u) of OpBitcast must have the same total number of bits", w[3],
              w[2]);
  xlt_push_pyr_ssa(b, w[2], pyr_bitcast_vector(&b->nb, src, glsl_get_bit_size(dest_type)));
  return true;
}
