/*
 * Converts single-precision floats to two 8-bit formats and back by working on their bits. The
 * encoders settle NaN and overflow first, then pass the remaining magnitude to pack8 and OR the
 * sign back in. The decoders pick off the special codes before to_float rebuilds the value
 * exactly.
 */
#include "util/float8.h"

#include "util/float_pack.h"

namespace {

constexpr float_format fmt_e4m3 = {3, 7, 15, 7};
constexpr float_format fmt_e5m2 = {2, 15, 30, 7};

// Nearest-even magnitude of a finite, non-zero single in the format; the
// callers have already sent every value that could overflow elsewhere.
uint8_t pack8(uint32_t u, const float_format &f) {
  uint32_t field = (u >> 23) & 0xff;
  uint32_t mant = u & 0x7fffff;
  int e;
  if (field) {
    mant |= 0x800000;
    e = (int)field - 127 - 23;
  } else {
    e = -126 - 23;
  }
  // float_pack counts leading zeros, so it must not be given zero.
  if (!mant) return 0;
  bool overflow;
  return (uint8_t)float_pack(mant, e, f, true, &overflow);
}

float to_float(uint8_t bits, int mant_bits, int bias) {
  uint32_t sign = (uint32_t)(bits & 0x80) << 24;
  uint32_t field = (bits & 0x7f) >> mant_bits;
  uint32_t frac = bits & ((1u << mant_bits) - 1);
  if (!field && !frac) return bits_f32(sign);
  bool overflow;
  // field 0: frac × 2^(1 - bias - mant_bits); else (frac | implicit) × 2^(field - bias - mant_bits).
  uint32_t m = field ? frac | (1u << mant_bits) : frac;
  // E4M3 code 0x7e has field 15 and fraction 6, so m = 14, e = 15 - 7 - 3 = 5 and the value is
  // 448.
  int e = (field ? (int)field : 1) - bias - mant_bits;
  return bits_f32(sign | (uint32_t)float_pack(m, e, fmt_f32, false, &overflow));
}

} // namespace

// 464 is halfway between 448 (0x7e) and 480, whose code would be the NaN 0x7f; the tie goes to the
// even 0x7e, so 464 is still packed.
uint8_t _zuna_float_to_e4m3fn(float x) {
  uint32_t u = f32_bits(x);
  uint8_t sign = (uint8_t)((u >> 24) & 0x80);
  // NaN, infinity and everything past the midpoint above 448.
  if (!((u & 0x7fffffff) <= f32_bits(464.0f))) return 0xff;
  return sign | pack8(u, fmt_e4m3);
}

uint8_t _zuna_float_to_e4m3fn_sat(float x) {
  if (x > 448.0f) return 0x7e;
  if (x < -448.0f) return 0xfe;
  return _zuna_float_to_e4m3fn(x);
}

float _zuna_e4m3fn_to_float(uint8_t bits) {
  if ((bits & 0x7f) == 0x7f) return bits_f32(0xffc00000);
  return to_float(bits, 3, 7);
}

uint8_t _zuna_float_to_e5m2(float x) {
  uint32_t u = f32_bits(x);
  uint8_t sign = (uint8_t)((u >> 24) & 0x80);
  uint32_t mag = u & 0x7fffffff;
  if (mag > 0x7f800000) return 0xfe;
  // 61440 ties between 57344 (odd code 0x7b) and 65536, so it already rounds up to infinity.
  if (mag >= f32_bits(61440.0f)) return sign | 0x7c;
  return sign | pack8(u, fmt_e5m2);
}

uint8_t _zuna_float_to_e5m2_sat(float x) {
  // NaN fails both comparisons and still becomes 0xfe; infinities clamp.
  if (x > 57344.0f) return 0x7b;
  if (x < -57344.0f) return 0xfb;
  return _zuna_float_to_e5m2(x);
}

float _zuna_e5m2_to_float(uint8_t bits) {
  if ((bits & 0x7c) == 0x7c) {
    if (bits & 0x3) return bits_f32(0xffc00000);
    return bits_f32(((uint32_t)(bits & 0x80) << 24) | 0x7f800000);
  }
  return to_float(bits, 2, 15);
}
