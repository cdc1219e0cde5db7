// Internal: packing an exact (or sticky-corrected) magnitude N × 2^E into an
// IEEE-style binary format, shared by the soft-float and small-float code.
#pragma once

#include <stdint.h>

#include <bit>

typedef unsigned __int128 u128;

struct float_format {
  int mant_bits;    // stored fraction bits
  int bias;         // exponent bias; the smallest normal exponent is 1 - bias
  int max_exponent; // the largest biased exponent of a finite value
  int sign_bit;
};

constexpr float_format fmt_f64 = {52, 1023, 2046, 63};
constexpr float_format fmt_f32 = {23, 127, 254, 31};
constexpr float_format fmt_f16 = {10, 15, 30, 15};

static inline int u128_msb(u128 n) {
  uint64_t hi = (uint64_t)(n >> 64);
  return hi ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll((uint64_t)n);
}

// The magnitude bits of N × 2^E (N > 0) rounded toward zero or to nearest
// even. *overflow is set when the result is beyond the largest finite value;
// the bits returned then are meaningless.
static inline uint64_t float_pack(u128 n, int e, const float_format &f, bool nearest, bool *overflow) {
  int e_msb = u128_msb(n) + e;
  int emin = 1 - f.bias;
  bool normal = e_msb >= emin;
  int lsb_exp = (normal ? e_msb : emin) - f.mant_bits;
  int drop = lsb_exp - e;
  u128 mant;
  if (drop <= 0) {
    mant = n << -drop;
  } else if (drop >= 128) {
    mant = 0; // n < 2^127 here, below half of the last place
  } else {
    mant = n >> drop;
    if (nearest) {
      u128 rem = n & (((u128)1 << drop) - 1);
      u128 half = (u128)1 << (drop - 1);
      if (rem > half || (rem == half && (mant & 1))) mant++;
    }
  }
  // With the implicit bit in mant, a rounding carry moves into the exponent
  // (and a subnormal that rounds up becomes the smallest normal).
  uint64_t bits = normal ? ((uint64_t)(e_msb + f.bias - 1) << f.mant_bits) + (uint64_t)mant : (uint64_t)mant;
  *overflow = (int)(bits >> f.mant_bits) > f.max_exponent;
  return bits;
}

static inline uint64_t f64_bits(double d) { return std::bit_cast<uint64_t>(d); }
static inline double bits_f64(uint64_t u) { return std::bit_cast<double>(u); }
static inline uint32_t f32_bits(float f) { return std::bit_cast<uint32_t>(f); }
static inline float bits_f32(uint32_t u) { return std::bit_cast<float>(u); }
