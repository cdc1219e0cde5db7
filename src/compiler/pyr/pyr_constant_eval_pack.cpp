// Moves, vector construction, packing and unpacking, byte and half-word
// fields, interleaves and byte permutes on constants.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"
#include "util/half_float.h"

#include <algorithm>
#include <cmath>

namespace {

// k counts from the lowest byte and must stay below 8, or the shift would reach the width of w.
uint32_t byte(uint64_t w, unsigned k) { return uint32_t(w >> 8 * k) & 0xff; }
// k must stay below 4 for the same reason; 32-bit callers use 0 and 1.
uint32_t half(uint64_t w, unsigned k) { return uint32_t(w >> 16 * k) & 0xffff; }

// Rounds to nearest, ties to even (the dispatch runs in the default rounding
// mode).
float round_even(float f) { return std::nearbyint(f); }

// Normalized packing of one element, single precision.
uint32_t snorm(float v, float scale)
{
  // The test is written so that a NaN fails it and gives -scale, like anything at or below -1.
  // With scale 127, -0.5 becomes -63.5 and rounds to -64. Negative results have ones in the upper
  // bits, which the caller must mask or shift out.
  return uint32_t(int32_t(v > -1.0f ? round_even(std::min(v, 1.0f) * scale) : -scale));
}
// A NaN fails the test and gives 0. The result never exceeds scale, so callers can combine fields
// without a mask: 0.5 × 255 = 127.5 rounds to 128.
uint32_t unorm(float v, float scale) { return uint32_t(v > 0.0f ? round_even(std::min(v, 1.0f) * scale) : 0.0f); }

// A normalized element back to a float, clamped to -1 ... 1.
float unnorm(float q)
{
  // The lower clamp matters for the most negative integer: -128 / 127 lies just below -1 and must
  // read as -1.
  return q <= -1.0f ? -1.0f : q > 1.0f ? 1.0f : q;
}

// The operation decides both how the field is built and how the index is read: only EXTRACT_I
// takes a signed index.
enum field { EXTRACT_U, EXTRACT_I, INSERT };

// The index counts fields of w bits from the low end, and a field outside the value gives 0. With
// x = 0x11223344, w = 8 and index 2 the shift is 16: EXTRACT_U gives 0x22 and INSERT gives
// 0x00440000. INSERT clears all other bits.
void field_op(PYR_EVAL_ARGS, field op, unsigned w)
{
  (void)execution_mode;
  const unsigned n = bit_size;
  for (unsigned i = 0; i < num_components; i++) {
    bool signed_index = op == EXTRACT_I;
    int64_t index = signed_index ? eval_i(sources[1][i], n) : int64_t(eval_u(sources[1][i], n));
    // The width at which the product wraps decides which large indices count as in range. For
    // unsigned 32-bit, index 0x20000000 × 8 wraps to shift 0 and selects field 0; the signed form
    // does not wrap there and gives 0.
    uint64_t shift;
    if (n == 64)
      shift = uint64_t(index) * w;
    else if (n == 32 && !signed_index)
      shift = uint32_t(uint64_t(index) * w);
    else
      shift = uint64_t(index * int64_t(w)); // a negative shift is never below n
    uint64_t x = eval_u(sources[0][i], n), v = 0;
    // This also keeps the C++ shifts below defined, since n is at most 64. A negative index has
    // become a huge unsigned shift and fails here.
    if (shift < n) {
      uint64_t f = (x >> shift) & eval_mask(w);
      v = op == EXTRACT_U ? f : op == EXTRACT_I ? uint64_t(eval_sext(f, w)) : (x & eval_mask(w)) << shift;
    }
    eval_put(result[i], n, v);
  }
}

// byte_perm_amd: bytes 0 to 3 from s1, 4 to 7 from s0.
uint32_t byte_perm(uint32_t s0, uint32_t s1, uint32_t sel)
{
  uint64_t data = uint64_t(s0) << 32 | s1;
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; k++) {
    // Selectors 0 to 7 copy a byte. 8 to 11 spread the sign of a 16-bit half over the byte,
    // testing bits 15, 31, 47 and 63. 12 gives 0x00 and anything above gives 0xff.
    unsigned s = byte(sel, k), b;
    if (s < 8)
      b = byte(data, s);
    else if (s < 12)
      b = (data >> (16 * (s - 8) + 15) & 1) ? 0xff : 0;
    else
      b = s == 12 ? 0 : 0xff;
    r |= b << 8 * k;
  }
  return r;
}

// prmt_nv: bytes 0 to 3 from s1, 4 to 7 from s2, one selector nibble per byte.
uint32_t prmt(uint32_t sel, uint32_t s1, uint32_t s2)
{
  uint64_t data = uint64_t(s2) << 32 | s1;
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; k++) {
    // The low three bits pick the byte and bit 3 replaces it with its sign spread over eight bits,
    // so nibble 8 on a byte 0x90 gives 0xff. A sel of 0x3210 returns s1 unchanged; bits of sel
    // above 15 have no effect.
    unsigned nib = sel >> 4 * k & 0xf;
    unsigned b = byte(data, nib & 7);
    if (nib & 8)
      b = (b & 0x80) ? 0xff : 0;
    r |= b << 8 * k;
  }
  return r;
}

// --- v3d -------------------------------------------------------------------------

float half_value(uint32_t w, unsigned k) { return _zuna_half_to_float(uint16_t(half(w, k))); }

// -limit below -1 (or 0 below 0 for unsigned), limit above 1, a NaN gives 0.
uint32_t v3d_norm8(float h, float lo, float scale)
{
  // NaN has to leave first: it would fail both comparisons below, and converting it to an integer
  // is undefined.
  if (std::isnan(h))
    return 0;
  // The result fills a 16-bit lane with its sign extended: -0.5 at scale 127 rounds to -64 and is
  // returned as 0xffc0.
  float v = h < lo ? lo * scale : h > 1.0f ? scale : round_even(h * scale);
  return uint32_t(int32_t(v)) & 0xffff;
}

// u in 0 ... 1 times the half-precision denormal of `bits`, as half: the bits
// equal round(u * bits).
uint32_t v3d_unorm_bits(float h, uint16_t bits)
{
  float u = (std::isnan(h) || h <= 0.0f) ? 0.0f : h > 1.0f ? 1.0f : h;
  // A half denormal is its bit pattern times 2^-24, so rounding the product to half rounds u ×
  // bits to an integer, ties to even. For u = 0.5 and bits 0x3ff, 511.5 becomes 0x200. The product
  // of a half and a 10-bit integer is exact in single precision, so it rounds once.
  return _zuna_float_to_half_slow(u * _zuna_half_to_float(bits));
}

// Single precision to an unsigned 11-bit (frac_bits 6) or 10-bit (frac_bits 5)
// float.
uint32_t small_ufloat(float f, unsigned frac_bits)
{
  uint32_t u = eval_f32_bits(f);
  unsigned e = u >> 23 & 0xff;
  // The layout is a 5-bit exponent with bias 15 above frac_bits of mantissa, without a sign. max
  // is the largest finite pattern, one below infinity.
  uint32_t inf = 31u << frac_bits, max = inf - 1;
  // A NaN of either sign stays a NaN, while negative infinity becomes 0 like other negative
  // values.
  if (e == 255)
    return (u & 0x7fffff) ? inf | 1 : (u >> 31) ? 0 : inf;
  if (u >> 31)
    return 0;
  // The limits are the largest finite values, (2 - 2^-6) × 2^15 and (2 - 2^-5) × 2^15. Finite
  // inputs above them saturate instead of becoming infinity, so the rounding below cannot carry
  // into the infinity exponent.
  if (f > (frac_bits == 6 ? 65024.0f : 64512.0f))
    return max;
  uint32_t lead = 1u << frac_bits;
  // Below 2^-14 the result is a denormal in units of 2^-(14 + frac_bits): 2^-15 with 6 fraction
  // bits gives 32. Rounding up to lead is already the pattern of the smallest normal number, so no
  // exponent has to be added.
  if (e < 113) {
    uint32_t m = uint32_t(round_even(float(std::ldexp(double(f), 14 + int(frac_bits)))));
    return m >= lead ? lead : m;
  }
  // Scales f so that its leading one lands on bit frac_bits; m is then between lead and 2 × lead.
  // For 1.0 with 6 bits m is 64 and the result is 15 << 6 = 0x3c0.
  uint32_t m = uint32_t(round_even(float(std::ldexp(double(f), int(127 + frac_bits) - int(e)))));
  int exponent = int(e) - 127;
  // Rounding can carry to exactly 2 × lead, as for 1.999 with 6 bits, where m is 128. Halving m
  // and raising the exponent gives the pattern of 2.0.
  if (m > 2 * lead - 1) {
    exponent++;
    m >>= 1;
  }
  return ((uint32_t(exponent + 15) << frac_bits) + (m & (lead - 1))) & ((1u << (frac_bits + 5)) - 1);
}

// f receives all the sources and the component index, and its result is stored as a full 32-bit
// word whatever bit_size says.
template <class F> void per_component(PYR_EVAL_ARGS, F f)
{
  (void)bit_size, (void)execution_mode;
  for (unsigned i = 0; i < num_components; i++)
    result[i].u32 = f(sources, i);
}

// The bytes reach f widened to 32 bits, so a sum such as 200 + 100 is still exact when f clamps
// it. The mask keeps a lane from spilling into its neighbour.
template <class F> uint32_t bytewise(uint32_t a, uint32_t b, F f)
{
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; k++)
    r |= (f(byte(a, k), byte(b, k)) & 0xff) << 8 * k;
  return r;
}

} // namespace

// Forwards an evaluator's own parameters to a helper that also takes PYR_EVAL_ARGS.
#define ARGS result, num_components, bit_size, sources, execution_mode

// Copies bits as integers, so NaN payloads and denormals survive whatever the float mode asks for.
void evaluate_mov(PYR_EVAL_ARGS)
{
  (void)execution_mode;
  for (unsigned i = 0; i < num_components; i++)
    eval_put(result[i], bit_size, eval_u(sources[0][i], bit_size));
}

// Each source supplies one element, its component 0. The length comes from the opcode through n,
// not from num_components.
static void vec(PYR_EVAL_ARGS, unsigned n)
{
  (void)num_components, (void)execution_mode;
  for (unsigned k = 0; k < n; k++)
    eval_put(result[k], bit_size, eval_u(sources[k][0], bit_size));
}
void evaluate_vec2(PYR_EVAL_ARGS) { vec(ARGS, 2); }
void evaluate_vec3(PYR_EVAL_ARGS) { vec(ARGS, 3); }
void evaluate_vec4(PYR_EVAL_ARGS) { vec(ARGS, 4); }
void evaluate_vec5(PYR_EVAL_ARGS) { vec(ARGS, 5); }
void evaluate_vec8(PYR_EVAL_ARGS) { vec(ARGS, 8); }
void evaluate_vec16(PYR_EVAL_ARGS) { vec(ARGS, 16); }

void evaluate_pack_32_4x8_split(PYR_EVAL_ARGS)
{
  // Source 0 becomes the lowest byte: 0x11, 0x22, 0x33, 0x44 give 0x44332211. The casts come
  // before the shifts because a u8 would otherwise promote to int, where << 24 can reach the sign
  // bit.
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    return s[0][i].u8 | uint32_t(s[1][i].u8) << 8 | uint32_t(s[2][i].u8) << 16 | uint32_t(s[3][i].u8) << 24;
  });
}

// --- half precision ----------------------------------------------------------------

// Sources flushed as 32-bit floats; always to nearest even (or always toward
// zero), whatever the mode's rounding bits. The result is an integer: no
// result flush.
static uint32_t pack_halves(const pyr_const_value &x, const pyr_const_value &y, unsigned mode, bool rtz)
{
  auto h = [&](const pyr_const_value &v) {
    float f = eval_bits_f32(eval_flush32(v.u32, mode));
    return uint32_t(rtz ? _zuna_float_to_float16_rtz_slow(f) : _zuna_float_to_half_slow(f));
  };
  // The first value takes the low half: 1.0 and -2.0 give 0xc0003c00.
  return h(x) | h(y) << 16;
}

void evaluate_pack_half_2x16(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  result[0].u32 = pack_halves(sources[0][0], sources[0][1], execution_mode, false);
}
// Takes component 0 of two sources, where the form above takes two components of one source.
void evaluate_pack_half_2x16_split(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  result[0].u32 = pack_halves(sources[0][0], sources[1][0], execution_mode, false);
}
// Rounding toward zero shows near the top of the range: 65535.0 becomes 0x7bff, the largest finite
// half, where nearest would give infinity.
void evaluate_pack_half_2x16_rtz_split(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  result[0].u32 = pack_halves(sources[0][0], sources[1][0], execution_mode, true);
}

static void unpack_half(pyr_const_value &r, uint32_t h, unsigned mode)
{
  // The half goes through a slot so that eval_f applies the 16-bit source flush. Every half
  // denormal is a normal single, so the 32-bit flush in eval_put_f does not remove it.
  pyr_const_value v = {};
  v.u16 = uint16_t(h);
  eval_put_f(r, 32, eval_f(v, 16, mode), mode);
}

void evaluate_unpack_half_2x16(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  for (unsigned k = 0; k < 2; k++)
    unpack_half(result[k], half(sources[0][0].u32, k), execution_mode);
}
// Works per component and drops the upper half of each word, while the 2x16 form spreads one word
// over two results.
void evaluate_unpack_half_x_dxil(PYR_EVAL_ARGS)
{
  (void)bit_size;
  for (unsigned i = 0; i < num_components; i++)
    unpack_half(result[i], half(sources[0][i].u32, 0), execution_mode);
}

// --- normalized ------------------------------------------------------------------------

// An element read at its own size, flushed, and rounded to single precision.
static float norm_source(const pyr_const_value &v, unsigned n, unsigned mode)
{
  // Only a 64-bit source can be rounded here; 16-bit and 32-bit values are already exact in single
  // precision.
  return eval_to_f32(eval_f(v, n, mode));
}

void evaluate_pack_snorm_2x16(PYR_EVAL_ARGS)
{
  (void)num_components;
  // The low element needs the mask because a negative value has ones above bit 15 that would
  // overwrite the high element; the shift drops those of the high one. The pair -1.0 and 1.0 gives
  // 0x7fff8001.
  result[0].u32 = (snorm(norm_source(sources[0][0], bit_size, execution_mode), 32767.0f) & 0xffff) |
                  snorm(norm_source(sources[0][1], bit_size, execution_mode), 32767.0f) << 16;
}
void evaluate_pack_unorm_2x16(PYR_EVAL_ARGS)
{
  (void)num_components;
  result[0].u32 = unorm(norm_source(sources[0][0], bit_size, execution_mode), 65535.0f) |
                  unorm(norm_source(sources[0][1], bit_size, execution_mode), 65535.0f) << 16;
}
void evaluate_pack_snorm_4x8(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  uint32_t r = 0;
  // The mask cuts the sign extension of negative elements, so -1.0 is stored as 0x81.
  for (unsigned k = 0; k < 4; k++)
    r |= (snorm(norm_source(sources[0][k], 32, execution_mode), 127.0f) & 0xff) << 8 * k;
  result[0].u32 = r;
}
void evaluate_pack_unorm_4x8(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  uint32_t r = 0;
  for (unsigned k = 0; k < 4; k++)
    r |= unorm(norm_source(sources[0][k], 32, execution_mode), 255.0f) << 8 * k;
  result[0].u32 = r;
}

void evaluate_unpack_snorm_2x16(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  // The int16_t cast restores the sign that half drops. Both 0x8000 and 0x8001 come back as -1.0,
  // the first through the clamp in unnorm.
  for (unsigned k = 0; k < 2; k++)
    eval_put_f(result[k], 32, unnorm(float(int16_t(half(sources[0][0].u32, k))) / 32767.0f), execution_mode);
}
void evaluate_unpack_unorm_2x16(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  // The quotient already lies in 0 to 1, with 0xffff giving exactly 1.0, so no clamp is needed.
  for (unsigned k = 0; k < 2; k++)
    eval_put_f(result[k], 32, float(half(sources[0][0].u32, k)) / 65535.0f, execution_mode);
}
void evaluate_unpack_snorm_4x8(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  // As with 16 bits, the cast restores the sign, and 0x80 needs the clamp to give -1.0.
  for (unsigned k = 0; k < 4; k++)
    eval_put_f(result[k], 32, unnorm(float(int8_t(byte(sources[0][0].u32, k))) / 127.0f), execution_mode);
}
void evaluate_unpack_unorm_4x8(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  for (unsigned k = 0; k < 4; k++)
    eval_put_f(result[k], 32, float(byte(sources[0][0].u32, k)) / 255.0f, execution_mode);
}

// --- fields, interleave, permutes -------------------------------------------------------------

void evaluate_extract_u8(PYR_EVAL_ARGS) { field_op(ARGS, EXTRACT_U, 8); }
void evaluate_extract_i8(PYR_EVAL_ARGS) { field_op(ARGS, EXTRACT_I, 8); }
void evaluate_extract_u16(PYR_EVAL_ARGS) { field_op(ARGS, EXTRACT_U, 16); }
void evaluate_extract_i16(PYR_EVAL_ARGS) { field_op(ARGS, EXTRACT_I, 16); }
void evaluate_insert_u8(PYR_EVAL_ARGS) { field_op(ARGS, INSERT, 8); }
void evaluate_insert_u16(PYR_EVAL_ARGS) { field_op(ARGS, INSERT, 16); }

void evaluate_interleave(PYR_EVAL_ARGS)
{
  (void)execution_mode;
  // At most 16 bits of each source fit the 32-bit result, so the upper halves of wider sources are
  // ignored.
  unsigned bits = std::min(bit_size, 16u);
  for (unsigned i = 0; i < num_components; i++) {
    uint64_t x = eval_u(sources[0][i], bit_size), y = eval_u(sources[1][i], bit_size);
    uint32_t r = 0;
    // Bits of x go to the even positions and bits of y to the odd ones: x = 3 and y = 1 give 7.
    for (unsigned j = 0; j < bits; j++)
      r |= uint32_t(x >> j & 1) << 2 * j | uint32_t(y >> j & 1) << (2 * j + 1);
    result[i].u32 = r;
  }
}

void evaluate_byte_perm_amd(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    return byte_perm(s[0][i].u32, s[1][i].u32, s[2][i].u32);
  });
}
void evaluate_prmt_nv(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) { return prmt(s[0][i].u32, s[1][i].u32, s[2][i].u32); });
}

// --- v3d ---------------------------------------------------------------------------------

void evaluate_pack_2x16_to_snorm_2x8_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    // Both lanes hold half floats and each result stays in its 16-bit lane: 1.0 in the low lane
    // and -1.0 in the high one give 0xff81007f.
    uint32_t w = s[0][i].u32;
    return v3d_norm8(half_value(w, 0), -1.0f, 127.0f) | v3d_norm8(half_value(w, 1), -1.0f, 127.0f) << 16;
  });
}
void evaluate_pack_2x16_to_unorm_2x8_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    // The lower bound of 0 turns negative inputs into 0, and 1.0 gives 0x00ff in its lane.
    uint32_t w = s[0][i].u32;
    return v3d_norm8(half_value(w, 0), 0.0f, 255.0f) | v3d_norm8(half_value(w, 1), 0.0f, 255.0f) << 16;
  });
}
void evaluate_pack_2x16_to_unorm_2x10_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    uint32_t w = s[0][i].u32;
    return v3d_unorm_bits(half_value(w, 0), 0x03ff) | v3d_unorm_bits(half_value(w, 1), 0x03ff) << 16;
  });
}
void evaluate_pack_2x16_to_unorm_10_2_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    uint32_t w = s[0][i].u32;
    // The lanes differ in range, 10 bits for the low one and 2 for the high one, where 0.5 × 3 =
    // 1.5 rounds to 2.
    return v3d_unorm_bits(half_value(w, 0), 0x03ff) | v3d_unorm_bits(half_value(w, 1), 0x0003) << 16;
  });
}
void evaluate_pack_4x16_to_4x8_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    uint32_t a = s[0][i].u32, b = s[1][i].u32;
    // Keeps the low byte of each 16-bit lane without saturating, so a lane of 0x0180 contributes
    // 0x80. Inputs 0x00220011 and 0x00440033 give 0x44332211.
    return byte(a, 0) | byte(a, 2) << 8 | byte(b, 0) << 16 | byte(b, 2) << 24;
  });
}
void evaluate_pack_uint_32_to_r10g10b10a2_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    uint32_t a = s[0][i].u32, b = s[1][i].u32;
    // Each lane is cut to its field width, not clamped: 0x400 in a 10-bit lane gives 0.
    return (a & 0x3ff) | (a >> 16 & 0x3ff) << 10 | (b & 0x3ff) << 20 | (b >> 16 & 0x3) << 30;
  });
}
void evaluate_pack_32_to_r11g11b10_v3d(PYR_EVAL_ARGS)
{
  per_component(ARGS, [](pyr_const_value **s, unsigned i) {
    uint32_t a = s[0][i].u32, b = s[1][i].u32;
    // The fields start at bits 0, 11 and 22, and the upper half of b is not read. Three inputs of
    // 1.0 give 0x3c0, 0x3c0 and 0x1e0, packed as 0x781e03c0.
    return small_ufloat(half_value(a, 0), 6) | small_ufloat(half_value(a, 1), 6) << 11 |
           small_ufloat(half_value(b, 0), 5) << 22;
  });
}

// --- vc4 byte lanes ---------------------------------------------------------------------------

#define VC4(name, expr)                                                                        \
  void evaluate_##name(PYR_EVAL_ARGS)                                                          \
  {                                                                                            \
    per_component(ARGS, [](pyr_const_value **s, unsigned i) {                                  \
      return bytewise(s[0][i].u32, s[1][i].u32, [](uint32_t x, uint32_t y) { return expr; });  \
    });                                                                                        \
  }
// Each expression sees one pair of unsigned bytes. The subtraction compares first, because an
// unsigned difference would wrap instead of stopping at 0. The product divides by 255 and
// truncates: 255 × 255 gives 255, and 128 × 128 gives 64.
VC4(umax_4x8_vc4, std::max(x, y))
VC4(umin_4x8_vc4, std::min(x, y))
VC4(usadd_4x8_vc4, std::min(x + y, 255u))
VC4(ussub_4x8_vc4, x > y ? x - y : 0u)
VC4(umul_unorm_4x8_vc4, x * y / 255)
