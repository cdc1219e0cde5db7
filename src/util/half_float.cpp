#include "util/half_float.h"

#include "util/float_pack.h"

namespace {

// Finite, non-zero single-precision magnitude as N × 2^E. Single subnormals
// are far below the smallest half and never reach here.
uint16_t pack_half(uint32_t u, bool nearest, bool *overflow) {
  uint32_t field = (u >> 23) & 0xff;
  uint32_t mant = (u & 0x7fffff) | 0x800000;
  return (uint16_t)float_pack(mant, (int)field - 127 - 23, fmt_f16, nearest, overflow);
}

// NaN keeps its top fraction bits, and at least one of them.
uint16_t half_nan(uint32_t u) {
  uint16_t frac = (uint16_t)((u & 0x7fffff) >> 13);
  return (uint16_t)(0x7c00 | (frac ? frac : 1));
}

} // namespace

uint16_t _zuna_float_to_half_slow(float x) {
  uint32_t u = f32_bits(x);
  uint16_t sign = (uint16_t)((u >> 16) & 0x8000);
  uint32_t field = (u >> 23) & 0xff;
  if (field == 0xff) return sign | ((u & 0x7fffff) ? half_nan(u) : 0x7c00);
  if (field == 0) return sign; // zero, or a single subnormal: far below half's range
  bool overflow;
  uint16_t bits = pack_half(u, true, &overflow);
  return sign | (overflow ? 0x7c00 : bits);
}

uint16_t _zuna_float_to_half_rtz_slow(float x) {
  uint32_t u = f32_bits(x);
  uint16_t sign = (uint16_t)((u >> 16) & 0x8000);
  uint32_t field = (u >> 23) & 0xff;
  if (field == 0xff) return sign | ((u & 0x7fffff) ? half_nan(u) : 0x7c00);
  if (field == 0) return sign;
  bool overflow;
  uint16_t bits = pack_half(u, false, &overflow);
  // Toward zero never reaches infinity.
  return sign | (overflow ? 0x7bff : bits);
}

uint16_t _zuna_float_to_float16_rtz_slow(float x) { return _zuna_float_to_half_rtz_slow(x); }

float _zuna_half_to_float_slow(uint16_t h) {
  uint32_t sign = (uint32_t)(h & 0x8000) << 16;
  uint32_t field = (h >> 10) & 0x1f;
  uint32_t frac = h & 0x3ff;
  if (field == 0x1f) return bits_f32(sign | 0x7f800000 | (frac << 13));
  if (field == 0) {
    if (!frac) return bits_f32(sign);
    // Subnormal: frac × 2^-24, exact in single precision.
    bool overflow;
    return bits_f32(sign | (uint32_t)float_pack(frac, -24, fmt_f32, false, &overflow));
  }
  return bits_f32(sign | ((field + 112) << 23) | (frac << 13));
}

uint16_t _zuna_float_to_float16_ru(float x) {
  uint16_t h = _zuna_float_to_half_slow(x);
  float back = _zuna_half_to_float_slow(h);
  // NaN and +infinity compare false, so they stand.
  if (x > back && h != 0x7c00) {
    if ((h & 0x7fff) == 0) return 0x0001;
    return (h & 0x8000) ? h - 1 : h + 1;
  }
  return h;
}

uint16_t _zuna_float_to_float16_rd(float x) {
  uint16_t h = _zuna_float_to_half_slow(x);
  float back = _zuna_half_to_float_slow(h);
  if (x < back && h != 0xfc00) {
    if ((h & 0x7fff) == 0) return 0x8001;
    return (h & 0x8000) ? h + 1 : h - 1;
  }
  return h;
}
