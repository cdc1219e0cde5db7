#include "util/softfloat.h"

#include <bit>
#include <utility>

#include "util/float_pack.h"

namespace {

// A finite value split into sign, significand and exponent: value =
// (-1)^sign × mant × 2^exp. Subnormals are used as they are (exact).
struct unpacked {
  bool sign;
  int exp;
  u128 mant;
};

template <int MANT, int BIAS> unpacked unpack(uint64_t bits, int total_bits) {
  unpacked u;
  u.sign = (bits >> (total_bits - 1)) & 1;
  int field = (int)((bits >> MANT) & ((1u << (total_bits - 1 - MANT)) - 1));
  uint64_t frac = bits & ((UINT64_C(1) << MANT) - 1);
  if (field) {
    u.mant = frac | (UINT64_C(1) << MANT);
    u.exp = field - BIAS - MANT;
  } else {
    u.mant = frac;
    u.exp = 1 - BIAS - MANT;
  }
  return u;
}

unpacked unpack64(double d) { return unpack<52, 1023>(f64_bits(d), 64); }
unpacked unpack32(float f) { return unpack<23, 127>(f32_bits(f), 32); }

uint64_t max_finite(const float_format &f) {
  return ((uint64_t)f.max_exponent << f.mant_bits) | ((UINT64_C(1) << f.mant_bits) - 1);
}

// Rounds toward zero; overflow gives the largest finite value.
uint64_t pack_rtz(bool sign, u128 n, int e, const float_format &f) {
  uint64_t sign_bit = (uint64_t)sign << f.sign_bit;
  if (n == 0) return sign_bit;
  bool overflow;
  uint64_t bits = float_pack(n, e, f, false, &overflow);
  return sign_bit | (overflow ? max_finite(f) : bits);
}

// The exact sum of two non-zero finite values, as a magnitude that
// truncation rounds correctly. The larger operand is placed with its leading
// bit at bit 125, the smaller shifted against it; bits shifted out of the
// smaller one only matter when subtracting, where they lower the magnitude
// by less than one unit of the last place: taking one unit off instead
// truncates to the same result at any rounding position.
struct sum {
  bool sign;
  u128 n;
  int e;
};

sum add_magnitudes(unpacked a, unpacked b) {
  int top_a = u128_msb(a.mant) + a.exp, top_b = u128_msb(b.mant) + b.exp;
  auto place = [](unpacked &u) {
    int shift = 125 - u128_msb(u.mant);
    u.mant <<= shift;
    u.exp -= shift;
  };
  if (top_a < top_b) std::swap(a, b);
  if (top_a == top_b) {
    place(a);
    place(b);
    if (a.mant < b.mant) std::swap(a, b);
  } else {
    place(a);
  }
  // b relative to a's last place.
  int t = b.exp - a.exp;
  u128 small;
  bool lost = false;
  if (t >= 0) {
    small = b.mant << t;
  } else if (-t >= 128) {
    small = 0;
    lost = true;
  } else {
    small = b.mant >> -t;
    lost = (b.mant & (((u128)1 << -t) - 1)) != 0;
  }
  sum s;
  s.sign = a.sign;
  s.e = a.exp;
  if (a.sign == b.sign)
    s.n = a.mant + small;
  else
    s.n = a.mant - small - (lost ? 1 : 0);
  return s;
}

bool is_nan64(uint64_t u) { return (u & 0x7fffffffffffffff) > 0x7ff0000000000000; }
bool is_inf64(uint64_t u) { return (u & 0x7fffffffffffffff) == 0x7ff0000000000000; }
bool is_zero64(uint64_t u) { return (u & 0x7fffffffffffffff) == 0; }

constexpr uint64_t nan64_bits = 0x7ff0000000000001;
constexpr uint32_t nan32_bits = 0x7f800001;

double invalid64(bool sign) { return bits_f64(((uint64_t)sign << 63) | nan64_bits); }

// Both operands finite and non-zero.
double add_finite(double a, double b) {
  sum s = add_magnitudes(unpack64(a), unpack64(b));
  if (s.n == 0) return 0.0; // exact cancellation is +0
  return bits_f64(pack_rtz(s.sign, s.n, s.e, fmt_f64));
}

double add_rtz(double a, double b) {
  uint64_t ua = f64_bits(a), ub = f64_bits(b);
  if (is_nan64(ua)) return a;
  if (is_nan64(ub)) return b;
  if (is_inf64(ua)) {
    if (is_inf64(ub) && (ua >> 63) != (ub >> 63)) return invalid64(ua >> 63);
    return a;
  }
  if (is_inf64(ub)) return b;
  if (is_zero64(ua) && is_zero64(ub)) return (ua >> 63) == (ub >> 63) ? a : 0.0;
  if (is_zero64(ua)) return b;
  if (is_zero64(ub)) return a;
  return add_finite(a, b);
}

} // namespace

double _zuna_double_add_rtz(double a, double b) { return add_rtz(a, b); }

double _zuna_double_sub_rtz(double a, double b) {
  uint64_t ua = f64_bits(a), ub = f64_bits(b);
  if (is_nan64(ua)) return a;
  if (is_nan64(ub)) return b;
  // a - a is +0, zeros included.
  if (ua == ub && !is_inf64(ua)) return 0.0;
  return add_rtz(a, bits_f64(ub ^ (UINT64_C(1) << 63)));
}

double _zuna_double_mul_rtz(double a, double b) {
  uint64_t ua = f64_bits(a), ub = f64_bits(b);
  if (is_nan64(ua)) return a;
  if (is_nan64(ub)) return b;
  bool sign = (ua ^ ub) >> 63;
  if (is_inf64(ua) || is_inf64(ub)) {
    if (is_zero64(ua) || is_zero64(ub)) return invalid64(sign);
    return bits_f64(((uint64_t)sign << 63) | 0x7ff0000000000000);
  }
  if (is_zero64(ua) || is_zero64(ub)) return bits_f64((uint64_t)sign << 63);
  unpacked x = unpack64(a), y = unpack64(b);
  return bits_f64(pack_rtz(sign, x.mant * y.mant, x.exp + y.exp, fmt_f64));
}

namespace {

// The classification and special values of one binary format, by its bits.
template <class U> struct ieee_bits;
template <> struct ieee_bits<uint64_t> {
  static constexpr uint64_t abs = 0x7fffffffffffffff, inf = 0x7ff0000000000000, invalid = nan64_bits;
  static constexpr int sign_shift = 63;
};
template <> struct ieee_bits<uint32_t> {
  static constexpr uint32_t abs = 0x7fffffff, inf = 0x7f800000, invalid = nan32_bits;
  static constexpr int sign_shift = 31;
};

// a × b + c with a single truncation: the exact product (at most 106 or 48
// bits) is added to c with the same alignment as a sum.
template <class F, class U, unpacked (*UNPACK)(F)> F fma_rtz(F a, F b, F c, const float_format &f) {
  using T = ieee_bits<U>;
  U ua = std::bit_cast<U>(a), ub = std::bit_cast<U>(b), uc = std::bit_cast<U>(c);
  auto nan = [](U u) { return (u & T::abs) > T::inf; };
  auto inf = [](U u) { return (u & T::abs) == T::inf; };
  auto zero = [](U u) { return (u & T::abs) == 0; };
  if (nan(ua)) return a;
  if (nan(ub)) return b;
  if (nan(uc)) return c;
  bool sign = (ua ^ ub) >> T::sign_shift;
  U sign_bit = (U)sign << T::sign_shift;
  if (inf(ua) || inf(ub)) {
    if (zero(ua) || zero(ub)) return std::bit_cast<F>((U)(sign_bit | T::invalid));
    if (inf(uc) && (bool)(uc >> T::sign_shift) != sign) return std::bit_cast<F>((U)(sign_bit | T::invalid));
    return std::bit_cast<F>((U)(sign_bit | T::inf));
  }
  if (inf(uc)) return c;
  if (zero(ua) || zero(ub)) {
    // An exact zero product: the sum is c, except that zeros of opposite
    // signs add to +0 when rounding toward zero.
    if (zero(uc) && (bool)(uc >> T::sign_shift) != sign) return F(0);
    return c;
  }

  unpacked x = UNPACK(a), y = UNPACK(b);
  unpacked p = {sign, x.exp + y.exp, x.mant * y.mant};
  if (zero(uc)) return std::bit_cast<F>((U)pack_rtz(p.sign, p.mant, p.exp, f));
  sum s = add_magnitudes(p, UNPACK(c));
  if (s.n == 0) return 0;
  return std::bit_cast<F>((U)pack_rtz(s.sign, s.n, s.e, f));
}

} // namespace

double _zuna_double_fma_rtz(double a, double b, double c) {
  return fma_rtz<double, uint64_t, unpack64>(a, b, c, fmt_f64);
}

float _zuna_float_fma_rtz(float a, float b, float c) {
  return fma_rtz<float, uint32_t, unpack32>(a, b, c, fmt_f32);
}

float _zuna_double_to_f32(double x, bool rtz) {
  uint64_t u = f64_bits(x);
  uint32_t sign = (uint32_t)(u >> 63) << 31;
  if (is_nan64(u)) return bits_f32(sign | nan32_bits);
  if (is_inf64(u)) return bits_f32(sign | 0x7f800000);
  if (is_zero64(u)) return bits_f32(sign);
  unpacked v = unpack64(x);
  bool overflow;
  uint64_t bits = float_pack(v.mant, v.exp, fmt_f32, !rtz, &overflow);
  if (overflow) bits = rtz ? 0x7f7fffff : 0x7f800000;
  return bits_f32(sign | (uint32_t)bits);
}

float _zuna_double_to_float_rtz(double x) { return _zuna_double_to_f32(x, true); }
