// The GLSL.std.450 extended instruction set.
#include <cmath>

#include <spirv/unified1/GLSL.std.450.h>

#include "compiler/pyr/pyr_builtin_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// Factors for changing base: e^x is 2^(x * k_log2e), and ln x is log2(x) * k_ln2.
constexpr double k_log2e = 1.4426950408889634, k_ln2 = 0.6931471805599453;
constexpr uint8_t k_inf_nan = pyr_fp_preserve_inf | pyr_fp_preserve_nan;

// The instructions that are one IR opcode of their operands.
struct direct_row {
  uint8_t number;
  pyr_op op;
};
// Each instruction number appears once, and the operand count comes from the opcode's own info, so
// a new row needs no further code. Instructions that need special float bits, several operations
// or a second result belong in the switch of xlt_handle_glsl450_instruction.
constexpr direct_row k_direct[] = {
    {GLSLstd450Round, pyr_op_fround_even},   {GLSLstd450RoundEven, pyr_op_fround_even},
    {GLSLstd450Trunc, pyr_op_ftrunc},        {GLSLstd450FAbs, pyr_op_fabs},
    {GLSLstd450SAbs, pyr_op_iabs},           {GLSLstd450FSign, pyr_op_fsign},
    {GLSLstd450SSign, pyr_op_isign},         {GLSLstd450Floor, pyr_op_ffloor},
    {GLSLstd450Ceil, pyr_op_fceil},          {GLSLstd450Fract, pyr_op_ffract},
    {GLSLstd450Sin, pyr_op_fsin},            {GLSLstd450Cos, pyr_op_fcos},
    {GLSLstd450Pow, pyr_op_fpow},            {GLSLstd450Exp2, pyr_op_fexp2},
    {GLSLstd450Log2, pyr_op_flog2},          {GLSLstd450Sqrt, pyr_op_fsqrt},
    {GLSLstd450InverseSqrt, pyr_op_frsq},    {GLSLstd450UMin, pyr_op_umin},
    {GLSLstd450SMin, pyr_op_imin},           {GLSLstd450UMax, pyr_op_umax},
    {GLSLstd450SMax, pyr_op_imax},           {GLSLstd450FMix, pyr_op_flrp},
    {GLSLstd450Fma, pyr_op_ffma_weak},       {GLSLstd450PackSnorm4x8, pyr_op_pack_snorm_4x8},
    {GLSLstd450PackUnorm4x8, pyr_op_pack_unorm_4x8}, {GLSLstd450PackSnorm2x16, pyr_op_pack_snorm_2x16},
    {GLSLstd450PackUnorm2x16, pyr_op_pack_unorm_2x16}, {GLSLstd450PackHalf2x16, pyr_op_pack_half_2x16},
    {GLSLstd450PackDouble2x32, pyr_op_pack_64_2x32}, {GLSLstd450UnpackSnorm2x16, pyr_op_unpack_snorm_2x16},
    {GLSLstd450UnpackUnorm2x16, pyr_op_unpack_unorm_2x16}, {GLSLstd450UnpackHalf2x16, pyr_op_unpack_half_2x16},
    {GLSLstd450UnpackSnorm4x8, pyr_op_unpack_snorm_4x8}, {GLSLstd450UnpackUnorm4x8, pyr_op_unpack_unorm_4x8},
    {GLSLstd450UnpackDouble2x32, pyr_op_unpack_64_2x32}, {GLSLstd450FindILsb, pyr_op_find_lsb},
    {GLSLstd450FindSMsb, pyr_op_ifind_msb},  {GLSLstd450FindUMsb, pyr_op_ufind_msb},
};

// Gives the constant the bit size of the operand it will meet, so the same formula works for 16,
// 32 and 64 bits.
pyr_def *imm(pyr_builder *nb, double v, pyr_def *like) { return pyr_imm_floatN_t(nb, v, like->bit_size); }

// For x = 1 the exponent is 1.4427, and 2^1.4427 is e.
pyr_def *exp_e(pyr_builder *nb, pyr_def *x) { return pyr_fexp2(nb, pyr_fmul(nb, x, imm(nb, k_log2e, x))); }

// Computes (e^t - e^-t) / (e^t + e^-t) on a clamped copy of x. Zero and NaN bypass the quotient.
pyr_def *tanh(xlt_builder *b, pyr_def *x)
{
  pyr_builder *nb = &b->nb;
  // Without the clamp a large x makes e^x infinite and the quotient inf / inf, which is NaN. Tanh
  // is already about 0.9996 at 4.2 and within 1e-8 of 1 at 10, so little is lost; 16-bit floats
  // overflow sooner and take the smaller bound.
  const double c = x->bit_size <= 16 ? 4.2 : 10;
  pyr_def *t = pyr_fmin(nb, pyr_fmax(nb, x, imm(nb, -c, x)), imm(nb, c, x));
  // False for both zeros and for NaN, which then take the x * 1 path and keep the sign of zero or
  // the NaN. The preserve bits stop the comparison from being simplified as though NaN could not
  // occur.
  pyr_def *regular = xlt_with_fp_bits(b, k_inf_nan, false, [&] { return pyr_flt(nb, imm(nb, 0, x), pyr_fabs(nb, x)); });
  pyr_def *flushed = pyr_fmul(nb, x, imm(nb, 1, x));
  pyr_def *ep = exp_e(nb, t), *en = exp_e(nb, pyr_fneg(nb, t));
  return pyr_bcsel(nb, regular, pyr_fdiv(nb, pyr_fsub(nb, ep, en), pyr_fadd(nb, ep, en)), flushed);
}

// (fraction, whole part) of modf; the sign of x survives in both.
void modf(pyr_builder *nb, pyr_def *x, pyr_def **fraction, pyr_def **whole)
{
  // The sign bit alone, for example 0x8000 for a 16-bit value. It is taken from the bits because a
  // comparison with zero cannot tell -0 from +0.
  pyr_def *s = pyr_iand(nb, x, pyr_imm_intN_t(nb, uint64_t(1) << (x->bit_size - 1), x->bit_size));
  // Both parts come from the magnitude and get the sign ORed back: -2.75 gives 0.75 and 2, then
  // -0.75 and -2. Infinity is singled out because inf - floor(inf) is NaN, while its fraction has
  // to be a zero with the sign of x.
  pyr_def *a = pyr_fabs(nb, x);
  *fraction = pyr_bcsel(nb, pyr_ieq(nb, a, imm(nb, INFINITY, x)), s, pyr_ior(nb, s, pyr_ffract(nb, a)));
  *whole = pyr_ior(nb, s, pyr_ffloor(nb, a));
}

// Drops one row from a column and closes the gap: a 4-vector without row 1 reads components 0, 2,
// 3. Both the determinant and the inverse build their minors this way.
pyr_def *swizzle_without(pyr_builder *nb, pyr_def *col, unsigned row)
{
  unsigned swiz[4];
  for (unsigned j = 0; j + 1 < col->num_components; j++)
    swiz[j] = j >= row ? j + 1 : j;
  return pyr_swizzle(nb, col, swiz, col->num_components - 1);
}

} // namespace

// Square matrices of 2 to 4 columns only (the callers check).
pyr_def *build_det(pyr_builder *nb, pyr_def *const *col, unsigned size)
{
  // Expands along column 0: each element is multiplied by the minor left after removing its row,
  // and the products are summed with alternating signs. Columns (1,2) and (3,4) give products 4
  // and 6, so the determinant is -2.
  pyr_def *cof[4] = {};
  if (size == 2) {
    cof[0] = pyr_channel(nb, col[1], 1);
    cof[1] = pyr_channel(nb, col[1], 0);
  } else {
    // The recursion shrinks the size by one per level and stops at 2, where the minors are single
    // elements.
    for (unsigned i = 0; i < size; i++) {
      pyr_def *sub[3];
      for (unsigned j = 0; j + 1 < size; j++)
        sub[j] = swizzle_without(nb, col[j + 1], i);
      cof[i] = build_det(nb, sub, size - 1);
    }
  }
  pyr_def *p = pyr_fmul(nb, col[0], pyr_vec(nb, cof, size));
  pyr_def *sum = nullptr;
  // Takes the products in pairs, so the subtraction supplies the alternating sign: size 3 gives
  // (p0 - p1) + p2, size 4 gives (p0 - p1) + (p2 - p3).
  for (unsigned i = 0; i < size; i += 2) {
    pyr_def *term = i + 1 < size ? pyr_fsub(nb, pyr_channel(nb, p, i), pyr_channel(nb, p, i + 1)) : pyr_channel(nb, p, i);
    sum = sum ? pyr_fadd(nb, sum, term) : term;
  }
  return sum;
}

// Component `index` of a whole vector read for one of its components; an
// index outside it reads an undefined value made at the top of the function.
pyr_def *xlt_vector_component(xlt_builder *b, pyr_def *vec, pyr_src index)
{
  // Only a constant index can be judged here; one known at run time goes to the extract builder.
  if (pyr_src_is_const(index) && pyr_src_as_uint(index) >= vec->num_components)
    return xlt_undef_def(b, 1, vec->bit_size);
  return pyr_vector_extract(&b->nb, vec, index.def);
}

namespace {

pyr_def *const *matrix_columns(xlt_builder *b, xlt_ssa_value *m, unsigned *size)
{
  // The limit of 4 is what keeps the fixed arrays in build_det and matrix_inverse large enough,
  // and squareness lets one size describe both rows and columns.
  xlt_fail_if(b, !glsl_type_is_matrix(m->type) || glsl_get_matrix_columns(m->type) != glsl_get_vector_elements(m->type) ||
                     glsl_get_matrix_columns(m->type) < 2 || glsl_get_matrix_columns(m->type) > 4,
              "%s", "Determinant and MatrixInverse need a square matrix of 2 to 4 columns");
  *size = glsl_get_matrix_columns(m->type);
  pyr_def **cols = linear_alloc_array(b->lin_ctx, pyr_def *, *size);
  for (unsigned i = 0; i < *size; i++)
    cols[i] = m->elems[i]->def;
  return cols;
}

// Divides the adjugate by the determinant. Element (row, j) of the result uses the minor without
// column row and row j of the input, so the transposition is built into the indexing. Columns
// (1,2) and (3,4) have determinant -2, and the first inverse column is (4,-2) * -0.5 = (-2,1).
xlt_ssa_value *matrix_inverse(xlt_builder *b, xlt_ssa_value *m)
{
  pyr_builder *nb = &b->nb;
  unsigned n;
  pyr_def *const *c = matrix_columns(b, m, &n);
  // One reciprocal serves all columns. It is not tested for a zero determinant, as the instruction
  // set leaves the inverse of a singular matrix undefined.
  pyr_def *rcp = pyr_frcp(nb, build_det(nb, c, n));
  xlt_ssa_value *r = xlt_create_ssa_value(b, m->type);
  for (unsigned j = 0; j < n; j++) {
    pyr_def *adj[4];
    for (unsigned row = 0; row < n; row++) {
      pyr_def *e;
      // For a 2x2 matrix the minor is the single opposite element, too small for build_det, which
      // starts at size 2.
      if (n == 2) {
        e = pyr_channel(nb, c[1 - row], 1 - j);
      } else {
        // The minor without column `row` and without row j.
        pyr_def *sub[3];
        for (unsigned k = 0, s = 0; k < n; k++)
          if (k != row)
            sub[s++] = swizzle_without(nb, c[k], j);
        e = build_det(nb, sub, n - 1);
      }
      // The checkerboard sign of a cofactor: negative where row and column add up to an odd
      // number.
      adj[row] = (row + j) % 2 ? pyr_fneg(nb, e) : e;
    }
    r->elems[j]->def = pyr_fmul(nb, pyr_vec(nb, adj, n), rcp);
  }
  return r;
}

void interpolate(xlt_builder *b, uint32_t number, const uint32_t *w, unsigned count)
{
  // Indexed by the distance from InterpolateAtCentroid, so the order has to follow the consecutive
  // instruction numbers centroid, sample, offset.
  static const pyr_intrinsic_op ops[] = {pyr_intrinsic_interp_deref_at_centroid, pyr_intrinsic_interp_deref_at_sample,
                                         pyr_intrinsic_interp_deref_at_offset};
  xlt_fail_if(b, number < GLSLstd450InterpolateAtCentroid || number > GLSLstd450InterpolateAtOffset, "%s",
              "Invalid opcode");
  // Sample and offset carry one more operand in word 6; centroid has just the pointer.
  const bool has_arg = number != GLSLstd450InterpolateAtCentroid;
  xlt_fail_if(b, count < (has_arg ? 7u : 6u), "%s", "interpolation instruction without its operands");
  xlt_push_pyr_ssa(b, w[2], xlt_interpolate(b, ops[number - GLSLstd450InterpolateAtCentroid], w[5],
                                            has_arg ? xlt_get_pyr_ssa(b, w[6]) : nullptr));
}

} // namespace

// Interpolates through a deref of a scalar or whole vector. A pointer to one component is widened
// to its vector first, and the component is picked from the interpolated result.
pyr_def *xlt_interpolate(xlt_builder *b, pyr_intrinsic_op op, uint32_t ptr_id, pyr_def *arg)
{
  xlt_pointer *ptr = xlt_value(b, ptr_id, xlt_value_type_pointer)->pointer;
  pyr_deref_instr *deref = xlt_pointer_to_deref(b, ptr);
  xlt_fail_if(b, !deref, "%s", "interpolation of a pointer without a deref");
  pyr_deref_instr *vec_deref = nullptr;
  // An array deref may also select an element of a real array, which can be interpolated as it
  // stands. Only one whose parent is a vector addresses a component.
  if (deref->deref_type == pyr_deref_type_array) {
    pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
    if (parent && glsl_type_is_vector(parent->type))
      vec_deref = parent;
  }
  pyr_deref_instr *read = vec_deref ? vec_deref : deref;
  xlt_fail_if(b, !glsl_type_is_vector_or_scalar(read->type), "%s", "interpolation of a non-vector");
  // For centroid arg is null and the second source stays empty.
  pyr_def *srcs[2] = {&read->def, arg};
  const uint32_t index[PYR_INTRINSIC_MAX_CONST_INDEX] = {};
  pyr_def *r = _pyr_build_intrinsic(&b->nb, op, glsl_get_vector_elements(read->type), glsl_get_bit_size(read->type),
                                    srcs, index);
  // The component index may be dynamic, and a constant one beyond the vector reads as undefined.
  return vec_deref ? xlt_vector_component(b, r, deref->arr.index) : r;
}

// Interpolation and matrix instructions leave early; the others load up to three operands, go
// through the direct table or the switch, and push one result at the end. New early returns have
// to clear fp_math_ctrl as the existing ones do.
bool xlt_handle_glsl450_instruction(xlt_builder *b, uint32_t number, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_fail_if(b, count < 6, "GLSL.std.450 instruction %u has %u words, needs an operand", number, count);
  // The upper bound protects s[3]: eight words minus the five leading ones leave three operands.
  xlt_fail_if(b, count > 8, "GLSL.std.450 instruction %u has %u words, takes at most three operands", number, count);
  xlt_value *dest_val = xlt_untyped_value(b, w[2]);
  // Applies the float settings of this instruction before anything is built. Clearing fp_math_ctrl
  // on the way out keeps them from reaching the next instruction.
  xlt_handle_fp_fast_math(b, dest_val, xlt_untyped_value(b, w[5]));
  // Handled before the operand loop, because the first operand is a pointer that must be
  // interpolated and not loaded.
  if (number >= GLSLstd450InterpolateAtCentroid && number <= GLSLstd450InterpolateAtOffset) {
    interpolate(b, number, w, count);
    nb->fp_math_ctrl = 0;
    return true;
  }
  const glsl_type *dest_type = xlt_value(b, w[1], xlt_value_type_type)->type->type;
  xlt_fail_if(b, !dest_type, "GLSL.std.450 instruction %u has a result type without a value", number);
  // The operand loop below rejects matrices, so these two take theirs directly.
  if (number == GLSLstd450Determinant || number == GLSLstd450MatrixInverse) {
    xlt_ssa_value *m = xlt_ssa_value_for_id(b, w[5]);
    if (number == GLSLstd450Determinant) {
      unsigned n;
      pyr_def *const *c = matrix_columns(b, m, &n);
      xlt_push_pyr_ssa(b, w[2], build_det(nb, c, n));
    } else {
      xlt_push_ssa_value(b, w[2], matrix_inverse(b, m));
    }
    nb->fp_math_ctrl = 0;
    return true;
  }

  // These stay at full precision: packing depends on exact bit layouts, and modf and frexp have a
  // second result that goes to memory or into a struct, which the single upconversion at the end
  // does not cover.
  const bool exact_precision = number == GLSLstd450Modf || number == GLSLstd450ModfStruct ||
                               number == GLSLstd450Frexp || number == GLSLstd450FrexpStruct ||
                               (number >= GLSLstd450PackSnorm4x8 && number <= GLSLstd450UnpackDouble2x32);
  const bool mediump = !exact_precision && xlt_alu_runs_mediump(b, w[2]);
  const unsigned n = count - 5;
  pyr_def *s[3] = {};
  for (unsigned i = 0; i < n; i++) {
    xlt_value *v = xlt_untyped_value(b, w[5 + i]);
    // Pointers, such as the second operand of Modf and Frexp, leave a null entry, and need()
    // rejects it where a value is required.
    if (v->value_type == xlt_value_type_pointer)
      continue;
    xlt_ssa_value *sv = xlt_ssa_value_for_id(b, w[5 + i]);
    xlt_fail_if(b, !glsl_type_is_vector_or_scalar(sv->type), "GLSL.std.450 instruction %u needs vector or scalar operands",
                number);
    s[i] = mediump ? xlt_mediump_downconvert(b, glsl_get_base_type(sv->type), sv->def) : sv->def;
  }
  // Has to run before a case touches its operands, since entries of s are null for absent operands
  // and pointers alike.
  auto need = [&](unsigned k) {
    xlt_fail_if(b, n < k, "GLSL.std.450 instruction %u needs %u operands, has %u", number, k, n);
    for (unsigned i = 0; i < k; i++)
      xlt_fail_if(b, !s[i], "GLSL.std.450 instruction %u: operand %u is a pointer", number, i + 1);
  };
  const bool nan_minmax = b->options.glsl450_minmax_flag;
  xlt_ssa_value *result = nullptr;
  pyr_def *r = nullptr;
  for (const direct_row &d : k_direct) {
    if (d.number != number)
      continue;
    // Operands beyond the opcode's inputs are ignored, and need() covers those that are read.
    const unsigned k = pyr_op_infos[d.op].num_inputs;
    need(k);
    r = pyr_build_alu(nb, d.op, s[0], k > 1 ? s[1] : nullptr, k > 2 ? s[2] : nullptr, nullptr);
  }
  // A null r means the table had no row for this number.
  if (!r) {
    pyr_def *x = s[0], *y = s[1], *z = s[2];
    switch (number) {
    case GLSLstd450Radians: need(1); r = pyr_fmul(nb, x, imm(nb, 0.017453292519943295, x)); break;
    case GLSLstd450Degrees: need(1); r = pyr_fmul(nb, x, imm(nb, 57.29577951308232, x)); break;
    case GLSLstd450Tan: need(1); r = pyr_fdiv(nb, pyr_fsin(nb, x), pyr_fcos(nb, x)); break;
    case GLSLstd450Asin: need(1); r = pyr_asin(nb, x); break;
    case GLSLstd450Acos: need(1); r = pyr_acos(nb, x); break;
    case GLSLstd450Atan: need(1); r = pyr_atan(nb, x); break;
    case GLSLstd450Sinh:
    case GLSLstd450Cosh: {
      need(1);
      pyr_def *ep = exp_e(nb, x), *en = exp_e(nb, pyr_fneg(nb, x));
      r = pyr_fmul(nb, number == GLSLstd450Sinh ? pyr_fsub(nb, ep, en) : pyr_fadd(nb, ep, en), imm(nb, 0.5, x));
      break;
    }
    case GLSLstd450Tanh: need(1); r = tanh(b, x); break;
    // Computes sign(x) * ln(|x| + sqrt(x*x + 1)). Using |x| avoids subtracting two nearly equal
    // numbers when x is large and negative.
    case GLSLstd450Asinh:
      need(1);
      r = pyr_fmul(nb, pyr_fsign(nb, x),
                   pyr_fmul(nb, pyr_flog2(nb, pyr_fadd(nb, pyr_fabs(nb, x), pyr_fsqrt(nb, pyr_ffma_weak(nb, x, x, imm(nb, 1, x))))),
                            imm(nb, k_ln2, x)));
      break;
    // Computes ln(x + sqrt(x*x - 1)), which is real from x = 1 upwards.
    case GLSLstd450Acosh:
      need(1);
      r = pyr_fmul(nb, pyr_flog2(nb, pyr_fadd(nb, x, pyr_fsqrt(nb, pyr_ffma_weak(nb, x, x, imm(nb, -1, x))))),
                   imm(nb, k_ln2, x));
      break;
    // Computes half of ln((1 + x) / (1 - x)); for x = 0.5 that is ln(3) / 2, about 0.549.
    case GLSLstd450Atanh:
      need(1);
      r = pyr_fmul(nb,
                   pyr_fmul(nb, pyr_flog2(nb, pyr_fdiv(nb, pyr_fadd(nb, x, imm(nb, 1, x)), pyr_fsub(nb, imm(nb, 1, x), x))),
                            imm(nb, k_ln2, x)),
                   imm(nb, 0.5, x));
      break;
    case GLSLstd450Atan2: need(2); r = pyr_atan2(nb, x, y); break;
    case GLSLstd450Exp: need(1); r = exp_e(nb, x); break;
    case GLSLstd450Log: need(1); r = pyr_fmul(nb, pyr_flog2(nb, x), imm(nb, k_ln2, x)); break;
    case GLSLstd450Modf:
    case GLSLstd450ModfStruct: {
      need(1);
      pyr_def *fraction, *whole;
      modf(nb, x, &fraction, &whole);
      // Modf returns the fraction and stores the whole part through its pointer, while ModfStruct
      // returns both as members 0 and 1.
      if (number == GLSLstd450Modf) {
        xlt_fail_if(b, n < 2, "%s", "Modf needs its pointer operand");
        xlt_pointer *ptr = xlt_value(b, w[6], xlt_value_type_pointer)->pointer;
        xlt_ssa_value *wv = xlt_create_ssa_value(b, glsl_simple_explicit_type(glsl_get_base_type(dest_type),
                                                                              whole->num_components, 1, 0, false, 0));
        wv->def = whole;
        xlt_variable_store(b, wv, ptr, 0);
        r = fraction;
      } else {
        xlt_fail_if(b, !glsl_type_is_struct_or_ifc(dest_type) || glsl_get_length(dest_type) != 2, "%s",
                    "glsl_type_is_struct_or_ifc(dest_type)");
        result = xlt_create_ssa_value(b, dest_type);
        result->elems[0]->def = fraction;
        result->elems[1]->def = whole;
      }
      break;
    }
    case GLSLstd450FMin:
    case GLSLstd450FMax:
      need(2);
      // Infinities are preserved in either case, NaN only when the option asks for it. The NMin,
      // NMax and NClamp cases preserve NaN unconditionally.
      r = xlt_with_fp_bits(b, nan_minmax ? k_inf_nan : uint8_t(pyr_fp_preserve_inf), false, [&] {
        return number == GLSLstd450FMin ? pyr_fmin(nb, x, y) : pyr_fmax(nb, x, y);
      });
      break;
    case GLSLstd450FClamp:
      need(3);
      r = xlt_with_fp_bits(b, nan_minmax ? k_inf_nan : uint8_t(pyr_fp_preserve_inf), true,
                  [&] { return pyr_fmin(nb, pyr_fmax(nb, x, y), z); });
      break;
    case GLSLstd450UClamp: need(3); r = pyr_umin(nb, pyr_umax(nb, x, y), z); break;
    case GLSLstd450SClamp: need(3); r = pyr_imin(nb, pyr_imax(nb, x, y), z); break;
    case GLSLstd450Step:
      need(2);
      // x is the edge and y the value: one minus (y < x). At y equal to x the comparison gives 0
      // and the result is 1, as a step needs.
      r = pyr_fsub(nb, imm(nb, 1, x), xlt_with_fp_bits(b, k_inf_nan, false, [&] { return pyr_slt(nb, y, x); }));
      break;
    case GLSLstd450SmoothStep: need(3); r = pyr_smoothstep(nb, x, y, z); break;
    case GLSLstd450Frexp:
    case GLSLstd450FrexpStruct: {
      need(1);
      pyr_def *sig = pyr_frexp_sig(nb, x), *exp = pyr_frexp_exp(nb, x);
      // The exponent takes the size of the integer it goes to (16 or 64 bits
      // as well as 32).
      auto exp_as = [&](const glsl_type *t) {
        const bool integer = t && glsl_type_is_vector_or_scalar(t) &&
                             (glsl_get_base_type(t) == GLSL_TYPE_INT || glsl_get_base_type(t) == GLSL_TYPE_UINT ||
                              glsl_get_base_type(t) == GLSL_TYPE_INT16 || glsl_get_base_type(t) == GLSL_TYPE_UINT16 ||
                              glsl_get_base_type(t) == GLSL_TYPE_INT64 || glsl_get_base_type(t) == GLSL_TYPE_UINT64);
        // Also rejects a null type, so the Frexp case can use et freely once exp_as has returned.
        xlt_fail_if(b, !integer, "%s", "The exponent of Frexp must be an integer");
        const unsigned bits = glsl_get_bit_size(t);
        // Converts as a signed integer, because exponents can be negative: 0.25 is 0.5 * 2^-1.
        return bits == exp->bit_size ? exp
                                     : pyr_type_convert(nb, exp, pyr_type_int, pyr_alu_type(pyr_type_int | bits),
                                                        pyr_rounding_mode_undef);
      };
      if (number == GLSLstd450Frexp) {
        xlt_fail_if(b, n < 2, "%s", "Frexp needs its pointer operand");
        xlt_pointer *ptr = xlt_value(b, w[6], xlt_value_type_pointer)->pointer;
        // The pointee decides the exponent's width, as the instruction's own result type describes
        // just the significand.
        const glsl_type *et = ptr->type->pointed ? ptr->type->pointed->type : nullptr;
        pyr_def *e = exp_as(et);
        xlt_ssa_value *ev = xlt_create_ssa_value(b, glsl_simple_explicit_type(glsl_get_base_type(et), e->num_components, 1, 0, false, 0));
        ev->def = e;
        xlt_variable_store(b, ev, ptr, 0);
        r = sig;
      } else {
        xlt_fail_if(b, !glsl_type_is_struct_or_ifc(dest_type) || glsl_get_length(dest_type) != 2, "%s",
                    "glsl_type_is_struct_or_ifc(dest_type)");
        result = xlt_create_ssa_value(b, dest_type);
        result->elems[0]->def = sig;
        result->elems[1]->def = exp_as(glsl_get_struct_field(dest_type, 1));
      }
      break;
    }
    case GLSLstd450Ldexp: {
      need(2);
      pyr_def *e = y;
      // Clamped before narrowing, since dropping the high half would turn an exponent of 2^32 into
      // 0 and leave x unscaled.
      if (e->bit_size == 64)
        e = pyr_imin(nb, pyr_imax(nb, e, pyr_imm_intN_t(nb, uint64_t(INT64_C(-2147483648)), 64)),
                     pyr_imm_intN_t(nb, 2147483647, 64));
      if (e->bit_size != 32)
        e = pyr_type_convert(nb, e, pyr_type_int, pyr_type_int32, pyr_rounding_mode_undef);
      r = pyr_ldexp(nb, x, e);
      break;
    }
    case GLSLstd450Length: need(1); r = pyr_fast_length(nb, x); break;
    case GLSLstd450Distance: need(2); r = pyr_fast_length(nb, pyr_fsub(nb, x, y)); break;
    case GLSLstd450Cross: need(2); r = pyr_cross3(nb, x, y); break;
    case GLSLstd450Normalize: need(1); r = pyr_fdiv(nb, x, pyr_fast_length(nb, x)); break;
    case GLSLstd450FaceForward:
      need(3);
      // x is returned when the dot product is negative and -x otherwise, including at exactly
      // zero.
      r = pyr_bcsel(nb, pyr_flt(nb, pyr_fdot(nb, z, y), imm(nb, 0, x)), x, pyr_fneg(nb, x));
      break;
    case GLSLstd450Reflect:
      need(2);
      // Computes x - 2 * dot(x, y) * y. For x = (1,-1) and y = (0,1) the dot product is -1 and the
      // result is (1,1).
      r = pyr_ffma_weak(nb, pyr_fneg(nb, y), pyr_fmul(nb, pyr_fdot(nb, x, y), imm(nb, 2, x)), x);
      break;
    case GLSLstd450Refract: {
      need(3);
      pyr_def *eta = z;
      // Eta is a scalar that may differ in width from the vectors, and the arithmetic below needs
      // one width.
      if (eta->bit_size != x->bit_size)
        eta = pyr_type_convert(nb, eta, pyr_type_float, pyr_alu_type(pyr_type_float | x->bit_size), pyr_rounding_mode_undef);
      pyr_def *d = pyr_fdot(nb, y, x);
      pyr_def *one = imm(nb, 1, x);
      // k = 1 - eta^2 * (1 - d^2). With eta = 1.5 and d = -0.5 it is -0.6875, which means total
      // internal reflection.
      pyr_def *k = pyr_ffma_weak(nb, pyr_fneg(nb, eta), pyr_fmul(nb, eta, pyr_ffma_weak(nb, pyr_fneg(nb, d), d, one)), one);
      pyr_def *rr = pyr_ffma_weak(nb, pyr_fneg(nb, pyr_ffma_weak(nb, eta, d, pyr_fsqrt(nb, k))), y, pyr_fmul(nb, eta, x));
      // A negative k selects the zero vector, which also discards the square root taken of that
      // negative number.
      r = pyr_bcsel(nb, pyr_flt(nb, k, imm(nb, 0, x)), pyr_imm_zero(nb, x->num_components, x->bit_size), rr);
      break;
    }
    case GLSLstd450NMin:
    case GLSLstd450NMax:
      need(2);
      r = xlt_with_fp_bits(b, k_inf_nan, false,
                  [&] { return number == GLSLstd450NMin ? pyr_fmin(nb, x, y) : pyr_fmax(nb, x, y); });
      break;
    case GLSLstd450NClamp:
      need(3);
      r = xlt_with_fp_bits(b, k_inf_nan, false, [&] { return pyr_fmin(nb, pyr_fmax(nb, x, y), z); });
      break;
    default: xlt_fail(b, "%s", "No PYR equivalent");
    }
  }
  if (!result) {
    // The value is a leaf: a matrix or aggregate type would read it as columns.
    xlt_fail_if(b, !glsl_type_is_vector_or_scalar(dest_type),
                "GLSL.std.450 instruction %u needs a vector or scalar result type", number);
    result = xlt_create_ssa_value(b, dest_type);
    result->def = r;
  }
  // Undoes the narrowing of the operands, so later users see the width the result type declares.
  if (mediump)
    result = xlt_mediump_upconvert_value(b, result);
  xlt_push_ssa_value(b, w[2], result);
  nb->fp_math_ctrl = 0;
  return true;
}
