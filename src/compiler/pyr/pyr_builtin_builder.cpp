// Built-in math and format-conversion builders.
#include "compiler/pyr/pyr_builtin_builder.h"

#include <bit>
#include <cmath>

namespace {

// The constant takes its width from `like`, so it can meet that value in one ALU instruction:
// beside a 16-bit x, the 1.0 of a formula is built as a 16-bit constant.
inline pyr_def *imm(pyr_builder *b, double v, const pyr_def *like)
{
  return pyr_imm_floatN_t(b, v, like->bit_size);
}

inline double from_bits(uint64_t bits) { return std::bit_cast<double>(bits); }

// Dot product by component count.
pyr_def *fdot(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  switch (x->num_components) {
  case 1: return pyr_fmul(b, x, y);
  case 2: return pyr_fdot2(b, x, y);
  case 3: return pyr_fdot3(b, x, y);
  case 4: return pyr_fdot4(b, x, y);
  case 5: return pyr_fdot5(b, x, y);
  case 8: return pyr_fdot8(b, x, y);
  default: return pyr_fdot16(b, x, y);
  }
}

// The result has three components whatever the size of v. Each number picks the component of v for
// that place: 1, 2, 0 turns (a, b, c) into (b, c, a).
pyr_def *swz(pyr_builder *b, pyr_def *v, unsigned x, unsigned y, unsigned z)
{
  const unsigned s[3] = {x, y, z};
  return pyr_swizzle(b, v, s, 3);
}

// True becomes 1.0 and false 0.0, so the result can serve as a factor. The destination type is the
// float base type or-ed with the width.
pyr_def *b2f(pyr_builder *b, pyr_def *v, unsigned bit_size)
{
  return pyr_type_convert(b, v, pyr_type_bool, pyr_alu_type(pyr_type_float | bit_size),
                          pyr_rounding_mode_undef);
}

// Can be null: the callers here test the pointer before they read an option from it.
const pyr_compiler_options *options(const pyr_builder *b) { return b->shader->options; }

} // namespace

pyr_def *pyr_fdot(pyr_builder *b, pyr_def *x, pyr_def *y) { return fdot(b, x, y); }

pyr_def *pyr_cross3(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  // Each operand is built in turn: the order of function arguments is unspecified.
  pyr_def *y_yzx = swz(b, y, 1, 2, 0);
  pyr_def *x_zxy = swz(b, x, 2, 0, 1);
  pyr_def *prod = pyr_fmul(b, x_zxy, y_yzx);
  pyr_def *neg_prod = pyr_fneg(b, prod);
  pyr_def *y_zxy = swz(b, y, 2, 0, 1);
  pyr_def *x_yzx = swz(b, x, 1, 2, 0);
  // Per component this is x.yzx * y.zxy - x.zxy * y.yzx. For x = (1, 0, 0) and y = (0, 1, 0) the
  // last component is 1 * 1 - 0 * 0, giving (0, 0, 1).
  return pyr_ffma_weak(b, x_yzx, y_zxy, neg_prod);
}

// Takes the cross product of the first three components and appends a constant zero of the same
// width; a fourth component of x or y is not read.
pyr_def *pyr_cross4(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  pyr_def *c = pyr_cross3(b, x, y);
  pyr_def *comps[4] = {pyr_channel(b, c, 0), pyr_channel(b, c, 1), pyr_channel(b, c, 2),
                       pyr_imm_zero(b, 1, c->bit_size)};
  return pyr_vec(b, comps, 4);
}

// The squares are summed without the scaling by the largest component that pyr_normalize does, so
// the inputs must be small enough for their squares to stay in range.
pyr_def *pyr_fast_length(pyr_builder *b, pyr_def *v) { return pyr_fsqrt(b, fdot(b, v, v)); }

// Gives x * c1 + c2. Under the option the multiply and the add are separate instructions, so that
// neither of them reads two constants.
pyr_def *pyr_ffma_weak_imm12(pyr_builder *b, pyr_def *x, double c1, double c2)
{
  pyr_def *k2 = imm(b, c2, x);
  pyr_def *k1 = imm(b, c1, x);
  if (options(b) && options(b)->avoid_ternary_with_two_constants)
    return pyr_fadd(b, pyr_fmul(b, x, k1), k2);
  return pyr_ffma_weak(b, x, k1, k2);
}

pyr_def *pyr_copysign(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  // Without integer operations the sign comes from the comparison y < 0. A y of -0.0 is not less
  // than zero, so this path gives it a positive result, where the bit path below copies its sign
  // bit.
  if (options(b) && options(b)->float_only_copysign) {
    pyr_def *abs = pyr_fabs(b, x);
    pyr_def *neg = pyr_fneg(b, abs);
    pyr_def *negative = pyr_flt(b, y, imm(b, 0.0, y));
    return pyr_bcsel(b, negative, neg, abs);
  }
  const unsigned n = x->bit_size;
  // The top bit of the width: 0x80000000 for 32 bits. The shift is done in 64 bits because n - 1
  // reaches 63.
  const uint64_t sign = uint64_t(1) << (n - 1);
  pyr_def *magnitude = pyr_iand(b, x, pyr_imm_intN_t(b, ~sign, n));
  return pyr_ior(b, magnitude, pyr_iand(b, y, pyr_imm_intN_t(b, sign, n)));
}

pyr_def *pyr_smoothstep(pyr_builder *b, pyr_def *edge0, pyr_def *edge1, pyr_def *x)
{
  pyr_def *span = pyr_fsub(b, edge1, edge0);
  pyr_def *along = pyr_fsub(b, x, edge0);
  // Clamping to 0..1 is what makes the curve flat outside the two edges.
  pyr_def *t = pyr_fsat(b, pyr_fdiv(b, along, span));
  pyr_def *three = imm(b, 3.0, x);
  pyr_def *neg_two = pyr_fneg(b, imm(b, 2.0, x));
  pyr_def *poly = pyr_ffma_weak(b, neg_two, t, three);
  // Evaluates t * t * (3 - 2 * t). With edges 0 and 4 and x = 1, t is 0.25, the inner factor 2.5
  // and the result 0.15625.
  return pyr_fmul(b, t, pyr_fmul(b, t, poly));
}

pyr_def *pyr_normalize(pyr_builder *b, pyr_def *v)
{
  // A single component has only a sign as its direction, so no division or square root is needed.
  if (v->num_components == 1)
    return pyr_fsign(b, v);

  pyr_def *zero = imm(b, 0.0, v), *one = imm(b, 1.0, v), *inf = imm(b, INFINITY, v);
  pyr_def *abs = pyr_fabs(b, v);
  // m becomes the largest magnitude. Dividing by it first keeps the squares in the dot product
  // from overflowing or vanishing: (3, 4) becomes (0.75, 1), whose dot product is 1.5625; times 1
  // / 1.25 that gives (0.6, 0.8).
  pyr_def *m = pyr_channel(b, abs, 0);
  for (unsigned i = 1; i < v->num_components; i++)
    m = pyr_fmax(b, m, pyr_channel(b, abs, i));
  pyr_def *s = pyr_fdiv(b, v, m);

  // With an infinite component only the infinities keep a direction.
  pyr_def *f = pyr_copysign(b, pyr_bcsel(b, pyr_feq(b, abs, inf), one, zero), v);
  // Infinity divided by infinity is NaN, so s cannot be used there. The vector (inf, 5, -inf) is
  // replaced by (1, 0, -1) before the normal scaling.
  pyr_def *t = pyr_bcsel(b, pyr_feq(b, m, inf), f, s);
  pyr_def *r = pyr_fmul(b, t, pyr_frsq(b, fdot(b, t, t)));
  // A zero vector comes back unchanged; the quotient by m = 0 is still built, but this select
  // drops it.
  return pyr_bcsel(b, pyr_feq(b, m, zero), v, r);
}

// Steps through neighbouring floats by adding or subtracting 1 on their bits, which works because,
// for one sign, the bit patterns are ordered as the magnitudes are. The 32-bit 1.0 is 0x3f800000
// and the next value up is 0x3f800001.
pyr_def *pyr_nextafter(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  const unsigned n = x->bit_size;
  pyr_def *zero = pyr_imm_intN_t(b, 0, n);
  pyr_def *one = pyr_imm_intN_t(b, 1, n);

  pyr_def *eq = pyr_feq(b, x, y);
  pyr_def *up = pyr_flt(b, x, y);
  pyr_def *x_is_zero = pyr_feq(b, x, zero);

  const uint32_t flush_bit = n == 16 ? 0x8 : n == 32 ? 0x10 : 0x20;
  uint64_t smallest = 1;
  if (b->shader->info.float_controls_execution_mode & flush_bit) {
    // When denormals are flushed, the neighbour of zero has to be the smallest normal number of
    // the width instead of the bit pattern 1, which would itself read as zero.
    smallest = n == 16 ? 0x400 : n == 32 ? 0x800000 : uint64_t(0x10000000000000);
    x = pyr_fmul(b, x, imm(b, 1.0, x)); // a denormal reads as zero
  }
  pyr_def *smallest_def = pyr_imm_intN_t(b, smallest, n);
  pyr_def *neg_smallest = pyr_imm_intN_t(b, smallest | uint64_t(1) << (n - 1), n);

  // Adding 1 to the bits increases the magnitude. That is the right direction when a non-negative
  // x goes up or a negative x goes down, hence the exclusive or.
  pyr_def *away = pyr_ixor(b, up, pyr_flt(b, x, zero));
  // Zero needs its own results, as the integer step fails there: 0 - 1 sets all the bits, which is
  // a NaN, and -0.0 + 1 is a negative number even when going up.
  pyr_def *step_away = pyr_bcsel(b, x_is_zero, smallest_def, pyr_iadd(b, x, one));
  pyr_def *step_toward = pyr_bcsel(b, x_is_zero, neg_smallest, pyr_isub(b, x, one));
  pyr_def *r = pyr_bcsel(b, eq, x, pyr_bcsel(b, away, step_away, step_toward));

  const uint8_t saved = b->fp_math_ctrl;
  // x != x holds only for a NaN. The flags are raised while the two tests are built, so that NaNs
  // are to be respected in them, then restored for whatever the caller builds next.
  b->fp_math_ctrl |= pyr_fp_preserve_inf | pyr_fp_preserve_nan;
  pyr_def *x_nan = pyr_fneu(b, x, x);
  pyr_def *y_nan = pyr_fneu(b, y, y);
  b->fp_math_ctrl = saved;
  // A NaN in x wins over one in y; without either the stepped value is returned.
  return pyr_bcsel(b, x_nan, x, pyr_bcsel(b, y_nan, y, r));
}

// Joins hi and lo component by component into values of twice the width. Both need the same number
// of components, at most 16 to fit comps.
pyr_def *pyr_upsample(pyr_builder *b, pyr_def *hi, pyr_def *lo)
{
  const unsigned n = hi->bit_size;
  pyr_def *comps[16];
  for (unsigned i = 0; i < hi->num_components; i++) {
    pyr_def *l = pyr_channel(b, lo, i), *h = pyr_channel(b, hi, i);
    if (n == 32) {
      comps[i] = pyr_pack_64_2x32(b, pyr_vec2(b, l, h));
    } else if (n == 16) {
      comps[i] = pyr_pack_32_2x16(b, pyr_vec2(b, l, h));
    } else {
      pyr_def *v = pyr_vec2(b, l, h);
      // Zero extension keeps the top bit of the low half from spreading into the high one. With n
      // = 8, hi = 0x12 and lo = 0x34 give 0x1200 | 0x34 = 0x1234.
      pyr_def *wide_lo = pyr_u2uN(b, pyr_channel(b, v, 0), 2 * n);
      pyr_def *wide_hi = pyr_u2uN(b, pyr_channel(b, v, 1), 2 * n);
      comps[i] = pyr_ior(b, wide_lo, pyr_ishl(b, wide_hi, pyr_imm_int(b, int32_t(n))));
    }
  }
  return pyr_vec(b, comps, hi->num_components);
}

namespace {

// The asin/acos polynomial; constants are the 32-bit values kept as doubles.
const double asin_c3 = from_bits(0xbf932dc60be86b8full); // -0.0187293
const double asin_c2 = from_bits(0x3fb302c4d65e4606ull); // 0.074261
const double asin_c1 = from_bits(0xbfcb26908d815d63ull); // -0.2121144
const double asin_c0 = from_bits(0x3ff921b485ae2a4aull); // 1.5707288
const double half_pi_f = from_bits(0x3ff921fb60000000ull);
const double asin_small = from_bits(0x3fcb85db0b53f119ull); // 0.21502245
const double one_sixth = from_bits(0x3fc5555555555555ull);

// sign(x) * (pi/2 - sqrt(1 - |x|) * p(|x|)).
pyr_def *asin_big(pyr_builder *b, pyr_def *x, pyr_def *a)
{
  pyr_def *k0 = imm(b, asin_c0, a);
  pyr_def *k1 = imm(b, asin_c1, a);
  // Evaluated from the highest power down: ((c3 * a + c2) * a + c1) * a + c0, where a is |x|.
  pyr_def *p = pyr_ffma_weak(b, a, pyr_ffma_weak(b, a, pyr_ffma_weak_imm12(b, a, asin_c3, asin_c2), k1), k0);
  pyr_def *root = pyr_fsqrt(b, pyr_fsub(b, imm(b, 1.0, a), a));
  pyr_def *half_pi = imm(b, half_pi_f, a);
  pyr_def *arc = pyr_ffma_weak(b, pyr_fneg(b, root), p, half_pi);
  return pyr_fmul(b, pyr_fsign(b, x), arc);
}

pyr_def *asin_acos(pyr_builder *b, pyr_def *x, bool acos)
{
  // Half floats are computed in 32 bits and rounded once at the end, so the polynomial's steps do
  // not lose precision at 16 bits.
  if (x->bit_size == 16)
    return pyr_f2f16(b, asin_acos(b, pyr_f2f32(b, x), acos));
  pyr_def *a = pyr_fabs(b, x);
  pyr_def *big = asin_big(b, x, a);
  // acos(x) is pi/2 - asin(x). It uses the same rounded pi/2 as asin_big, so at x = 0, where the
  // sign factor makes big zero, the result is that constant.
  if (acos)
    return pyr_fsub(b, imm(b, half_pi_f, x), big);
  // Near zero x * (1 + x * x / 6) is used instead: for x = 0.1 it gives about 0.100167. Both forms
  // are built and a select picks one, so no control flow is added.
  pyr_def *small = pyr_fmul(b, x, pyr_ffma_weak_imm12(b, pyr_fmul(b, x, x), one_sixth, 1.0));
  return pyr_bcsel(b, pyr_flt(b, a, imm(b, asin_small, a)), small, big);
}

} // namespace

pyr_def *pyr_asin(pyr_builder *b, pyr_def *x) { return asin_acos(b, x, false); }
pyr_def *pyr_acos(pyr_builder *b, pyr_def *x) { return asin_acos(b, x, true); }

pyr_def *pyr_atan(pyr_builder *b, pyr_def *u)
{
  // Coefficients are exact 32-bit floats.
  static const float coeffs[6] = {
      std::bit_cast<float>(0x3f7ffea5u), std::bit_cast<float>(0xbeaa5476u),
      std::bit_cast<float>(0x3e468bc1u), std::bit_cast<float>(0xbdf0555du),
      std::bit_cast<float>(0x3d5be101u), std::bit_cast<float>(0xbc46c6a5u),
  };
  pyr_def *a = pyr_fabs(b, u);
  pyr_def *le1 = pyr_fge(b, imm(b, 1.0, u), a);
  // The polynomial covers magnitudes up to 1; a larger u goes in as its reciprocal, since atan(u)
  // = pi/2 - atan(1/u) for positive u.
  pyr_def *t = pyr_bcsel(b, le1, u, pyr_frcp(b, u));
  pyr_def *t2 = pyr_fmul(b, t, t);
  pyr_def *p = imm(b, coeffs[5], u);
  for (int i = 4; i >= 0; i--)
    p = pyr_ffma_weak(b, p, t2, imm(b, coeffs[i], u));
  pyr_def *neg_half_pi = imm(b, -from_bits(0x3ff921fb54442d18ull), u);
  // For |u| > 1 the sum is atan(1/|u|) - pi/2, the negated angle; the copysign then replaces its
  // sign by that of u. For u = 2 it is 0.4636 - 1.5708 = -1.1072, returned as 1.1072.
  pyr_def *bias = pyr_bcsel(b, le1, imm(b, 0.0, u), neg_half_pi);
  return pyr_copysign(b, pyr_ffma_weak(b, pyr_fabs(b, t), p, bias), u);
}

pyr_def *pyr_atan2(pyr_builder *b, pyr_def *y, pyr_def *x)
{
  const uint8_t saved = b->fp_math_ctrl;
  // The sign test near the end relies on the reciprocal of -0.0 being negative infinity, so signed
  // zeros and infinities must be kept until the result is built.
  b->fp_math_ctrl |= pyr_fp_preserve_signed_zero | pyr_fp_preserve_inf;

  // The left half-plane is turned by pi/2.
  pyr_def *flip = pyr_fge(b, imm(b, 0.0, x), x);
  pyr_def *abs_x = pyr_fabs(b, x);
  // For x <= 0 the quotient is |x| / |y| and pi/2 is added later; otherwise it is |y| / |x|. With
  // y = 1 and x = -2 that is atan(2) + pi/2 = 1.1071 + 1.5708 = 2.6779.
  pyr_def *s = pyr_bcsel(b, flip, abs_x, y);
  pyr_def *t = pyr_bcsel(b, flip, y, abs_x);

  // Huge denominators are scaled so that their reciprocal stays normal.
  const double huge = x->bit_size < 32 ? 16384.0 : from_bits(0x43abc16d674ec800ull);
  pyr_def *one = imm(b, 1.0, x);
  pyr_def *quarter = imm(b, 0.25, x);
  pyr_def *huge_k = imm(b, huge, x);
  pyr_def *is_huge = pyr_fge(b, pyr_fabs(b, t), huge_k);
  // s and t get the same factor, so the quotient does not change. In 16 bits a t of 65504 becomes
  // 16376, whose reciprocal is still above 2^-14, the smallest normal half.
  pyr_def *scale = pyr_bcsel(b, is_huge, quarter, one);
  pyr_def *rcp = pyr_frcp(b, pyr_fmul(b, t, scale));
  pyr_def *abs_rcp = pyr_fabs(b, rcp);
  pyr_def *q = pyr_fmul(b, pyr_fabs(b, pyr_fmul(b, s, scale)), abs_rcp);

  // Equal magnitudes (infinities and zeros included) give exactly 1.
  pyr_def *one_again = imm(b, 1.0, x);
  pyr_def *same = pyr_feq(b, abs_x, pyr_fabs(b, y));
  pyr_def *tan = pyr_bcsel(b, same, one_again, q);
  pyr_def *angle = pyr_atan(b, tan);
  pyr_def *half_pi = imm(b, from_bits(0x3ff921fb54442d18ull), x);
  pyr_def *arc = pyr_ffma_weak(b, b2f(b, flip, x->bit_size), half_pi, angle);
  pyr_def *zero = imm(b, 0.0, x);
  // rcp has the sign of y when the plane was turned, so its minimum with y also catches y = -0.0,
  // whose reciprocal is negative infinity. Otherwise t is |x| and y alone decides.
  pyr_def *negative = pyr_flt(b, pyr_fmin(b, y, rcp), zero);
  pyr_def *result = pyr_bcsel(b, negative, pyr_fneg(b, arc), arc);
  b->fp_math_ctrl = saved;
  return result;
}

pyr_def *pyr_build_texture_query(pyr_builder *b, pyr_tex_instr *tex, pyr_texop texop,
                                 unsigned components, pyr_alu_type dest_type, bool include_coord,
                                 bool add_lod)
{
  (void)components;
  // Depends on the order of the enum: every source type from the texture deref to the sampler
  // handle is kept.
  auto kept = [&](pyr_tex_src_type t) {
    return (t >= pyr_tex_src_texture_deref && t <= pyr_tex_src_sampler_handle) ||
           (include_coord && t == pyr_tex_src_coord);
  };
  // The count must agree with the loop that fills the sources below, since the instruction is
  // created with room for exactly this many.
  unsigned num_srcs = add_lod;
  for (unsigned i = 0; i < tex->num_srcs; i++)
    num_srcs += kept(tex->src[i].src_type);

  pyr_tex_instr *query = pyr_tex_instr_create(b->shader, num_srcs);
  query->op = texop;
  query->dest_type = dest_type;
  query->sampler_dim = tex->sampler_dim;
  query->is_array = tex->is_array;
  query->is_shadow = tex->is_shadow;
  query->is_new_style_shadow = tex->is_new_style_shadow;
  query->texture_index = tex->texture_index;
  query->sampler_index = tex->sampler_index;
  query->can_speculate = tex->can_speculate;
  if (include_coord)
    query->coord_components = tex->coord_components;
  query->is_sparse = false;

  unsigned n = 0;
  for (unsigned i = 0; i < tex->num_srcs; i++) {
    if (!kept(tex->src[i].src_type))
      continue;
    query->src[n].src_type = tex->src[i].src_type;
    query->src[n].src = pyr_src_for_ssa(tex->src[i].src.def);
    n++;
  }
  if (add_lod) {
    query->src[n].src_type = pyr_tex_src_lod;
    query->src[n].src = pyr_src_for_ssa(pyr_imm_int(b, 0));
  }
  // Comes after the fields are set, because the result size is worked out from the query itself.
  pyr_def_init(&query->instr, &query->def, pyr_tex_instr_result_size(query),
               pyr_alu_type_get_type_size(dest_type));
  pyr_builder_instr_insert(b, &query->instr);
  return &query->def;
}

pyr_def *pyr_get_texture_size(pyr_builder *b, pyr_tex_instr *tex)
{
  // The builder's cursor is moved in front of tex and stays there, so what the caller builds next
  // also lands before it.
  b->cursor = pyr_before_instr(&tex->instr);
  return pyr_build_texture_query(b, tex, pyr_texop_txs, 0, pyr_type_int32, false, true);
}

pyr_def *pyr_get_texture_lod(pyr_builder *b, pyr_tex_instr *tex)
{
  b->cursor = pyr_before_instr(&tex->instr);
  pyr_def *lod = pyr_build_texture_query(b, tex, pyr_texop_lod, 0, pyr_type_float32, true, false);
  return pyr_channel(b, lod, 1);
}

// Cuts the channels out of packed from the low bit up. k is the component being read and o the bit
// offset in it; a channel must not cross from one component into the next.
pyr_def *pyr_format_unpack_int(pyr_builder *b, pyr_def *packed, const unsigned *bits,
                               unsigned num_components, bool sign_extend)
{
  const unsigned n = packed->bit_size;
  // A first channel as wide as a component means there is nothing to cut, and packed is returned
  // with its own component count.
  if (bits[0] >= n)
    return packed;

  pyr_def *channels[16];
  unsigned k = 0, o = 0;
  for (unsigned i = 0; i < num_components; i++) {
    const unsigned w = bits[i];
    if (w == 0) {
      channels[i] = pyr_imm_int(b, 0);
      continue;
    }
    // Move the field's top bit to bit n - 1, then shift it down in place.
    pyr_def *v = pyr_channel(b, packed, k);
    if (o + w != n)
      v = pyr_ishl(b, v, pyr_imm_int(b, int32_t(n - o - w)));
    if (w != n) {
      // The right shift brings in zeros or copies of the sign. With n = 32 and widths 5, 6, 5, the
      // second channel of 0x07e0 is shifted left by 21 to 0xfc000000, then right by 26 to 63.
      pyr_def *shift = pyr_imm_int(b, int32_t(n - w));
      v = sign_extend ? pyr_ishr(b, v, shift) : pyr_ushr(b, v, shift);
    }
    channels[i] = v;
    o += w;
    if (o >= n) {
      k++;
      o -= n;
    }
  }
  return pyr_vec(b, channels, num_components);
}

pyr_def *pyr_format_srgb_to_linear(pyr_builder *b, pyr_def *v)
{
  // The 32-bit constants widened, except 1/1.055, taken from 1.055 rounded
  // to 32 bits.
  pyr_def *linear = pyr_fdiv(b, v, imm(b, from_bits(0x4029d70a40000000ull), v));
  pyr_def *inv_scale = imm(b, from_bits(0x3fee54ede657d3c9ull), v);
  pyr_def *base = pyr_fmul(b, pyr_fadd(b, v, imm(b, from_bits(0x3fac28f5c0000000ull), v)), inv_scale);
  // The curved part, ((v + 0.055) / 1.055) ^ 2.4: an input of 0.5 gives about 0.214.
  pyr_def *curved = pyr_fpow(b, base, imm(b, from_bits(0x4003333340000000ull), v));
  pyr_def *is_linear = pyr_fge(b, imm(b, from_bits(0x3fa4b5dcc0000000ull), v), v);
  // Both parts are built for every component, and the select takes the linear one at or below the
  // threshold. The clamp keeps the result within 0..1.
  return pyr_fsat(b, pyr_bcsel(b, is_linear, linear, curved));
}
