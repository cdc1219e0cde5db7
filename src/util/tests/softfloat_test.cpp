// Soft floating point against the host FPU in its rounding modes, the
// small-float formats against their definitions, and the special cases.
#include <gtest/gtest.h>

#include <fenv.h>
#include <math.h>
#include <string.h>

#include <bit>
#include <random>
#include <vector>

#include "util/float8.h"
#include "util/half_float.h"
#include "util/softfloat.h"

namespace softfloat_test {

// The host's half type: GCC before 13 has _Float16 in C++ on x86-64 only;
// AArch64's __fp16 converts in hardware under the current rounding mode and
// computes in float, as _Float16 does there.
#if defined(__aarch64__) && !defined(__clang__) && __GNUC__ < 13
using host_f16 = __fp16;
#else
using host_f16 = _Float16;
#endif

namespace {

// Results are compared as bit patterns because == treats 0.0 and -0.0 as equal and never matches a
// NaN.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
double dbl(uint64_t u) { return std::bit_cast<double>(u); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float flt(uint32_t u) { return std::bit_cast<float>(u); }

// Finite doubles drawn to reach every path: any exponent, nearby exponents
// (cancellation, sticky bits) and tiny ones (subnormal results).
struct double_source {
  std::mt19937_64 rng{12345};
  // Draws raw bit patterns, which makes every exponent field equally likely, and redraws when the
  // field is the one for infinities and NaNs.
  double any() {
    for (;;) {
      double d = dbl(rng());
      if (isfinite(d)) return d;
    }
  }
  // Returns a value whose exponent is within spread of x's, with a random fraction. x must be
  // finite. A negative x gives a negative result, while a positive x gives either sign.
  double near(double x, int spread) {
    int e;
    frexp(x, &e);
    uint64_t u = (bits(x) & 0x800fffffffffffff) ^ (rng() & 0x000fffffffffffff);
    // frexp scales its mantissa to [0.5, 1), so the biased field is e + 1022: for 1.0, e is 1 and
    // the field 1023. The clamp stops at 2046 to stay finite, and field 0 yields subnormals or
    // zero.
    int ne = std::clamp(e + (int)(rng() % (2 * spread + 1)) - spread + 1022, 0, 2046);
    return dbl((u & 0x800fffffffffffff) | ((uint64_t)ne << 52) | ((rng() & 1) << 63));
  }
  // Spread 2 makes operands cancel, and spread 60 pushes one below the other's 53 bits so that it
  // matters only for rounding. Around 2^-1000 the field is 23, so a spread of 80 covers -57 to 103
  // and over a third of the draws clamp to 0, the subnormals.
  double pick(double other) {
    switch (rng() % 4) {
    case 0: return any();
    case 1: return near(other, 2);
    case 2: return near(other, 60);
    default: return near(ldexp(1.0, -1000), 80);
    }
  }
};

struct float_source {
  std::mt19937_64 rng{777};
  float any() {
    for (;;) {
      float f = flt((uint32_t)rng());
      if (isfinite(f)) return f;
    }
  }
  // Same scheme with the single format's numbers: 1.0 has e = 1 and field 127, and 254 is the
  // largest finite field. Unlike the double version, the sign here is random whatever the sign of
  // x.
  float near(float x, int spread) {
    int e;
    frexpf(x, &e);
    int ne = std::clamp(e + (int)(rng() % (2 * spread + 1)) - spread + 126, 0, 254);
    return flt(((uint32_t)rng() & 0x807fffff) | ((uint32_t)ne << 23));
  }
  // The last case starts at field 7 with a spread of 20, so 14 of its 41 possible offsets land on
  // field 0.
  float pick(float other) {
    switch (rng() % 4) {
    case 0: return any();
    case 1: return near(other, 2);
    case 2: return near(other, 30);
    default: return near(ldexpf(1.0f, -120), 20);
    }
  }
};

constexpr int samples = 200000;

// Host results are computed under the rounding mode with the values kept in
// memory, so the compiler cannot fold or move them.
template <class T, class F> std::vector<T> host_under(int mode, size_t n, F op) {
  std::vector<T> out(n);
  fesetround(mode);
  for (size_t i = 0; i < n; i++) {
    // The volatile store forces each result to be produced while the mode is in effect. The
    // operation must likewise read its operands through volatile pointers, or the compiler could
    // evaluate it outside the window.
    volatile T r = op(i);
    out[i] = r;
  }
  // Resets to nearest, not to the caller's earlier mode, so a test that wants another mode for the
  // soft functions must set it after its last call to this helper.
  fesetround(FE_TONEAREST);
  return out;
}

TEST(SoftFloat, DoubleArithmeticMatchesHostTowardZero) {
  double_source src;
  std::vector<double> a(samples), b(samples), c(samples);
  for (int i = 0; i < samples; i++) {
    a[i] = src.any();
    b[i] = src.pick(a[i]);
    // c near the product exercises cancellation in the fused multiply-add.
    double p = a[i] * b[i];
    // About half the time c is drawn near -p, so the sum loses its leading bits and the product's
    // low half decides the result. When p overflowed or is zero there is nothing to cancel, and c
    // is picked relative to a.
    c[i] = isfinite(p) && p != 0 && (src.rng() & 1) ? -src.near(p, 2) : src.pick(a[i]);
  }
  volatile double *va = a.data(), *vb = b.data(), *vc = c.data();
  auto add = host_under<double>(FE_TOWARDZERO, samples, [&](size_t i) { return va[i] + vb[i]; });
  auto sub = host_under<double>(FE_TOWARDZERO, samples, [&](size_t i) { return va[i] - vb[i]; });
  auto mul = host_under<double>(FE_TOWARDZERO, samples, [&](size_t i) { return va[i] * vb[i]; });
  auto fm = host_under<double>(FE_TOWARDZERO, samples, [&](size_t i) { return fma(va[i], vb[i], vc[i]); });
  // The soft results must not depend on the current mode either.
  fesetround(FE_UPWARD);
  int failures = 0;
  // Stops after ten mismatches, since one broken path could otherwise print thousands of lines.
  for (int i = 0; i < samples && failures < 10; i++) {
    bool ok = bits(_zuna_double_add_rtz(a[i], b[i])) == bits(add[i]) &&
              bits(_zuna_double_sub_rtz(a[i], b[i])) == bits(sub[i]) &&
              bits(_zuna_double_mul_rtz(a[i], b[i])) == bits(mul[i]) &&
              bits(_zuna_double_fma_rtz(a[i], b[i], c[i])) == bits(fm[i]);
    if (!ok) {
      failures++;
      // Hexadecimal floats show the exact bits, so a reported case can be replayed without decimal
      // rounding.
      ADD_FAILURE() << std::hexfloat << "a=" << a[i] << " b=" << b[i] << " c=" << c[i] << " add "
                    << _zuna_double_add_rtz(a[i], b[i]) << " vs " << add[i] << " sub "
                    << _zuna_double_sub_rtz(a[i], b[i]) << " vs " << sub[i] << " mul "
                    << _zuna_double_mul_rtz(a[i], b[i]) << " vs " << mul[i] << " fma "
                    << _zuna_double_fma_rtz(a[i], b[i], c[i]) << " vs " << fm[i];
    }
  }
  // The rounding mode belongs to the thread and would leak into the tests that run next.
  fesetround(FE_TONEAREST);
}

TEST(SoftFloat, FloatFmaAndDoubleToFloatMatchHost) {
  float_source src;
  double_source dsrc;
  std::vector<float> a(samples), b(samples), c(samples);
  std::vector<double> d(samples);
  for (int i = 0; i < samples; i++) {
    a[i] = src.any();
    b[i] = src.pick(a[i]);
    float p = a[i] * b[i];
    c[i] = isfinite(p) && p != 0 && (src.rng() & 1) ? -src.near(p, 2) : src.pick(a[i]);
    // Doubles around the single range, including its subnormals and overflow.
    d[i] = dsrc.near(ldexp(1.0, (int)(dsrc.rng() % 300) - 160), 3);
  }
  volatile float *va = a.data(), *vb = b.data(), *vc = c.data();
  volatile double *vd = d.data();
  auto fm = host_under<float>(FE_TOWARDZERO, samples, [&](size_t i) { return fmaf(va[i], vb[i], vc[i]); });
  auto rtz = host_under<float>(FE_TOWARDZERO, samples, [&](size_t i) { return (float)vd[i]; });
  auto rne = host_under<float>(FE_TONEAREST, samples, [&](size_t i) { return (float)vd[i]; });
  // Downward differs from truncation for negative values and from nearest for either sign, so a
  // soft function that leaned on the host mode would show up.
  fesetround(FE_DOWNWARD);
  int failures = 0;
  for (int i = 0; i < samples && failures < 10; i++) {
    bool ok = bits(_zuna_float_fma_rtz(a[i], b[i], c[i])) == bits(fm[i]) &&
              bits(_zuna_double_to_float_rtz(d[i])) == bits(rtz[i]) &&
              bits(_zuna_double_to_f32(d[i], false)) == bits(rne[i]);
    if (!ok) {
      failures++;
      ADD_FAILURE() << std::hexfloat << "a=" << a[i] << " b=" << b[i] << " c=" << c[i] << " fma "
                    << _zuna_float_fma_rtz(a[i], b[i], c[i]) << " vs " << fm[i] << " d=" << d[i] << " rtz "
                    << _zuna_double_to_float_rtz(d[i]) << " vs " << rtz[i] << " rne "
                    << _zuna_double_to_f32(d[i], false) << " vs " << rne[i];
    }
  }
  fesetround(FE_TONEAREST);
}

// Zero products and zero addends: the sign of an exact zero sum follows
// the rounding mode, not the addend.
TEST(SoftFloat, FmaOfZerosMatchesHostTowardZero) {
  // All 216 triples of these values are tried. The product of two 2^-1074 values is far below the
  // smallest double, so it is inexact but truncates to zero, unlike a true zero product.
  const double vals[] = {0.0, -0.0, 1.0, -1.0, 0x1p-1074, -0x1p-1074};
  std::vector<double> a, b, c;
  for (double x : vals)
    for (double y : vals)
      for (double z : vals) a.push_back(x), b.push_back(y), c.push_back(z);
  volatile double *va = a.data(), *vb = b.data(), *vc = c.data();
  auto fm = host_under<double>(FE_TOWARDZERO, a.size(), [&](size_t i) { return fma(va[i], vb[i], vc[i]); });
  auto fmf = host_under<float>(FE_TOWARDZERO, a.size(), [&](size_t i) {
    // Narrowing 2^-1074 to float gives a zero of the same sign both toward zero and to nearest.
    // The conversions here and in the comparison below therefore agree although they run under
    // different modes.
    return fmaf(float(va[i]), float(vb[i]), float(vc[i]));
  });
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(bits(_zuna_double_fma_rtz(a[i], b[i], c[i])), bits(fm[i])) << a[i] << " " << b[i] << " " << c[i];
    EXPECT_EQ(bits(_zuna_float_fma_rtz(float(a[i]), float(b[i]), float(c[i]))), bits(fmf[i]))
        << a[i] << " " << b[i] << " " << c[i];
  }
}

TEST(SoftFloat, SpecialCases) {
  const double inf = INFINITY;
  // The top fraction bit tells quiet from signalling NaNs: qnan and nnan have it set, snan has it
  // clear. The distinct low bits show which operand came back.
  const uint64_t qnan = 0x7ff8000000000123, snan = 0x7ff0000000000456, nnan = 0xfff8000000000789;
  const double max = dbl(0x7fefffffffffffff);
  // Invalid operations are expected to give a NaN with fraction 1, signed like the first operand
  // for sums and like the product for multiplications: -0 * inf gives 0xfff0000000000001. In "fma
  // x*y+0", 1.0 / 3.0 is slightly low, so the exact product is -(1 - 2^-54). Doubles just below 1
  // are 2^-53 apart, hence truncation gives -(1 - 2^-53).
  struct {
    const char *what;
    double got;
    uint64_t expected;
  } cases[] = {
      // NaNs come back unchanged, the first in operand order.
      {"nan+x", _zuna_double_add_rtz(dbl(snan), 1.0), snan},
      {"x+nan", _zuna_double_add_rtz(1.0, dbl(qnan)), qnan},
      {"nan+nan", _zuna_double_add_rtz(dbl(nnan), dbl(snan)), nnan},
      {"x-nan", _zuna_double_sub_rtz(1.0, dbl(qnan)), qnan},
      {"nan*inf", _zuna_double_mul_rtz(inf, dbl(snan)), snan},
      {"fma nan in b", _zuna_double_fma_rtz(1.0, dbl(qnan), dbl(snan)), qnan},
      {"fma nan in c", _zuna_double_fma_rtz(0.0, inf, dbl(snan)), snan},
      // Invalid operations.
      {"inf-inf", _zuna_double_add_rtz(-inf, inf), 0xfff0000000000001},
      {"inf-inf sub", _zuna_double_sub_rtz(inf, inf), 0x7ff0000000000001},
      {"0*inf", _zuna_double_mul_rtz(0.0, inf), 0x7ff0000000000001},
      {"-0*inf", _zuna_double_mul_rtz(-0.0, inf), 0xfff0000000000001},
      {"fma 0*inf", _zuna_double_fma_rtz(inf, -0.0, 1.0), 0xfff0000000000001},
      {"fma inf-inf", _zuna_double_fma_rtz(inf, 2.0, -inf), 0x7ff0000000000001},
      {"fma inf", _zuna_double_fma_rtz(-inf, 2.0, 5.0), bits(-inf)},
      {"fma c inf", _zuna_double_fma_rtz(3.0, 2.0, -inf), bits(-inf)},
      // Overflow stops at the largest finite value.
      {"max+max", _zuna_double_add_rtz(max, max), 0x7fefffffffffffff},
      {"-max*2", _zuna_double_mul_rtz(-max, 2.0), 0xffefffffffffffff},
      {"fma overflow", _zuna_double_fma_rtz(max, 2.0, max), 0x7fefffffffffffff},
      // Truncation against tiny operands.
      {"1+2^-60", _zuna_double_add_rtz(1.0, ldexp(1.0, -60)), bits(1.0)},
      {"1-2^-60", _zuna_double_sub_rtz(1.0, ldexp(1.0, -60)), 0x3fefffffffffffff},
      {"1-2^-2000", _zuna_double_add_rtz(1.0, -dbl(1)), 0x3fefffffffffffff},
      {"fma 1*1-tiny", _zuna_double_fma_rtz(1.0, 1.0, -dbl(1)), 0x3fefffffffffffff},
      // Zeros.
      {"x-x", _zuna_double_sub_rtz(-3.5, -3.5), 0},
      {"x+(-x)", _zuna_double_add_rtz(2.0, -2.0), 0},
      {"0-0", _zuna_double_sub_rtz(0.0, 0.0), 0},
      {"-0-0", _zuna_double_sub_rtz(-0.0, 0.0), bits(-0.0)},
      {"0+-0", _zuna_double_add_rtz(0.0, -0.0), 0},
      {"-0+-0", _zuna_double_add_rtz(-0.0, -0.0), bits(-0.0)},
      {"-0+x", _zuna_double_add_rtz(-0.0, 7.0), bits(7.0)},
      {"x+0", _zuna_double_add_rtz(dbl(1), 0.0), 1},
      {"0*-x", _zuna_double_mul_rtz(0.0, -4.0), bits(-0.0)},
      {"tiny*tiny", _zuna_double_mul_rtz(-dbl(1), dbl(1)), bits(-0.0)},
      {"fma 0*x+(-0)", _zuna_double_fma_rtz(0.0, 5.0, -0.0), bits(0.0)}, // +0 + -0 is +0
      {"fma x*0+c", _zuna_double_fma_rtz(5.0, 0.0, 3.0), bits(3.0)},
      {"fma x*y+0", _zuna_double_fma_rtz(-3.0, 1.0 / 3.0, 0.0), bits(-1.0 + ldexp(1.0, -53))},
      {"subnormal*", _zuna_double_mul_rtz(dbl(3), 0.5), 1},
  };
  for (const auto &c : cases) EXPECT_EQ(bits(c.got), c.expected) << c.what << std::hexfloat << " got " << c.got;

  // Narrowing does not carry a NaN's payload: the fraction 0x8000000abcdef becomes 1 with the sign
  // kept. 2^128 stops at the largest finite float when truncating but becomes infinity to nearest.
  // 2^-150 is exactly half the smallest subnormal, so the tie goes to the even code 0, and
  // anything slightly larger gives 1.
  struct {
    const char *what;
    float got;
    uint32_t expected;
  } fcases[] = {
      {"fma +0*5-0", _zuna_float_fma_rtz(0.0f, 5.0f, -0.0f), 0x00000000},
      {"fma 0*inf", _zuna_float_fma_rtz(0.0f, INFINITY, 1.0f), 0x7f800001},
      {"fma nan a", _zuna_float_fma_rtz(flt(0x7f800005), flt(0x7fc00000), 1.0f), 0x7f800005},
      {"fma overflow", _zuna_float_fma_rtz(3e38f, 3e38f, 1.0f), 0x7f7fffff},
      {"fma cancel", _zuna_float_fma_rtz(2.0f, 3.0f, -6.0f), 0},
      {"d2f 2^128 rtz", _zuna_double_to_float_rtz(ldexp(1.0, 128)), 0x7f7fffff},
      {"d2f 2^128 rne", _zuna_double_to_f32(ldexp(1.0, 128), false), 0x7f800000},
      {"d2f -2^128 rtz", _zuna_double_to_float_rtz(-ldexp(1.0, 128)), 0xff7fffff},
      {"d2f nan", _zuna_double_to_float_rtz(dbl(0xfff8000000abcdef)), 0xff800001},
      {"d2f inf", _zuna_double_to_f32(-INFINITY, false), 0xff800000},
      {"d2f -0", _zuna_double_to_f32(-0.0, true), 0x80000000},
      {"d2f tiny", _zuna_double_to_f32(ldexp(1.0, -200), false), 0},
      {"d2f half min sub", _zuna_double_to_f32(ldexp(1.0, -150), false), 0},
      {"d2f above half min sub", _zuna_double_to_f32(ldexp(1.0, -150) * 1.0000001, false), 1},
  };
  for (const auto &c : fcases) EXPECT_EQ(bits(c.got), c.expected) << c.what << std::hexfloat << " got " << c.got;
}

// Every float whose conversion to half is interesting: the whole exponent
// range that reaches half (with subnormals and overflow), every fraction
// pattern around the 13 dropped bits, and random others.
std::vector<float> half_inputs() {
  std::vector<float> in;
  std::mt19937 rng(99);
  // Exponent fields 96 to 145 cover 2^-31 up to just under 2^19. Half precision spans 2^-24 to
  // 65504, so both ends overshoot it.
  for (uint32_t e = 96; e <= 145; e++)
    for (uint32_t k = 0; k < 20000; k++) {
      // The first 64 patterns sit one float step below a multiple of 2^13: k = 1 gives 0x1fff, all
      // dropped bits set. That is the largest remainder that truncation must discard and rounding
      // to nearest must carry.
      uint32_t frac = (k < 64) ? (k << 13) - (k ? 1 : 0) : (rng() & 0x7fffff);
      if (k >= 64 && k < 128) frac = ((rng() & 0x3ff) << 13) | 0x1000; // exact ties
      in.push_back(flt((e << 23) | frac | ((k & 1) << 31)));
    }
  // Raw bit patterns include infinities and NaNs, so users of this list must be ready for both.
  for (int i = 0; i < 200000; i++) in.push_back(flt(rng()));
  return in;
}

TEST(HalfFloat, MatchesHostInEveryRoundingMode) {
  std::vector<float> in = half_inputs();
  volatile float *v = in.data();
  struct {
    int mode;
    // The four converters share one signature, so each is paired with the host mode it must
    // reproduce whatever mode is current when it runs.
    uint16_t (*fn)(float);
    const char *name;
  } modes[] = {
      {FE_TONEAREST, _zuna_float_to_half_slow, "nearest"},
      {FE_TOWARDZERO, _zuna_float_to_float16_rtz_slow, "toward zero"},
      {FE_UPWARD, _zuna_float_to_float16_ru, "up"},
      {FE_DOWNWARD, _zuna_float_to_float16_rd, "down"},
  };
  for (const auto &m : modes) {
    auto host = host_under<host_f16>(m.mode, in.size(), [&](size_t i) { return (host_f16)v[i]; });
    int failures = 0;
    for (size_t i = 0; i < in.size() && failures < 10; i++) {
      // NaN encodings are not compared with the host's; the special cases and the round trip over
      // all halves check them instead.
      if (isnan(in[i])) continue;
      uint16_t expected;
      // Copying the two bytes compares encodings, so a zero with the wrong sign counts as a
      // mismatch.
      memcpy(&expected, &host[i], 2);
      uint16_t got = m.fn(in[i]);
      if (got != expected) {
        failures++;
        ADD_FAILURE() << m.name << std::hexfloat << " x=" << in[i] << std::hex << " got 0x" << got << " want 0x"
                      << expected;
      }
    }
  }
}

// All 65536 codes are tried. A half always fits a float exactly, so converting back needs no
// rounding, and the nearest and truncating encoders must both return the original code.
TEST(HalfFloat, ToFloatIsExactForEveryHalf) {
  for (uint32_t h = 0; h < 0x10000; h++) {
    host_f16 hv;
    uint16_t h16 = (uint16_t)h;
    memcpy(&hv, &h16, 2);
    float expected = (float)hv;
    float got = _zuna_half_to_float_slow(h16);
    // A NaN is not compared bit for bit with the host's float; it is checked by class and then by
    // its round trip.
    if (isnan(expected)) {
      ASSERT_TRUE(isnan(got)) << h;
      // A NaN round-trips with its payload.
      EXPECT_EQ(_zuna_float_to_half_slow(got), h16);
    } else {
      ASSERT_EQ(bits(got), bits(expected)) << std::hex << h;
      EXPECT_EQ(_zuna_float_to_half_slow(got), h16);
      EXPECT_EQ(_zuna_float_to_float16_rtz_slow(got), h16);
    }
  }
}

TEST(HalfFloat, SpecialCases) {
  // 65520 lies midway between 65504 (0x7bff, odd) and 65536, so the tie goes up to infinity,
  // 0x7c00. Dropping 13 bits of 0x7f800001 would leave an empty fraction, which means infinity, so
  // a low bit must be set to keep it a NaN: 0x7c01. Directed rounding depends on the sign:
  // rounding -70000 up stops at the finite 0xfbff, rounding it down gives -infinity.
  struct {
    const char *what;
    uint16_t got, expected;
  } cases[] = {
      {"65504", _zuna_float_to_half_slow(65504.0f), 0x7bff},
      {"65520", _zuna_float_to_half_slow(65520.0f), 0x7c00},
      {"1e-8", _zuna_float_to_half_slow(1.0e-8f), 0x0000},
      {"2^-24", _zuna_float_to_half_slow(ldexpf(1.0f, -24)), 0x0001},
      {"-2^-25", _zuna_float_to_half_slow(-ldexpf(1.0f, -25)), 0x8000},
      {"float subnormal", _zuna_float_to_half_slow(flt(0x00400000)), 0x0000},
      {"nan with low payload", _zuna_float_to_half_slow(flt(0x7f800001)), 0x7c01},
      {"nan payload", _zuna_float_to_half_slow(flt(0xffc02000)), 0xfe01},
      {"rtz 1e6", _zuna_float_to_float16_rtz_slow(1.0e6f), 0x7bff},
      {"rtz -1e6", _zuna_float_to_float16_rtz_slow(-1.0e6f), 0xfbff},
      {"rtz inf", _zuna_float_to_float16_rtz_slow(-INFINITY), 0xfc00},
      {"rtz nan", _zuna_float_to_float16_rtz_slow(flt(0x7fc00000)), 0x7e00},
      {"ru 1e-10", _zuna_float_to_float16_ru(1.0e-10f), 0x0001},
      {"ru -1e-10", _zuna_float_to_float16_ru(-1.0e-10f), 0x8000},
      {"rd 1e-10", _zuna_float_to_float16_rd(1.0e-10f), 0x0000},
      {"rd -1e-10", _zuna_float_to_float16_rd(-1.0e-10f), 0x8001},
      {"ru 65505", _zuna_float_to_float16_ru(65505.0f), 0x7c00},
      {"rd 65505", _zuna_float_to_float16_rd(65505.0f), 0x7bff},
      {"ru -70000", _zuna_float_to_float16_ru(-70000.0f), 0xfbff},
      {"rd -70000", _zuna_float_to_float16_rd(-70000.0f), 0xfc00},
      {"ru nan", _zuna_float_to_float16_ru(flt(0x7fc00000)), 0x7e00},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The formats' definitions: sign, exponent field, fraction field, bias.
struct f8_format {
  // The exponent field takes the remaining 7 - mant_bits bits: four for e4m3, five for e5m2.
  int mant_bits, bias;
  // When set there are no infinities, and 0x7f and 0xff are the only NaNs, which leaves the rest
  // of the top exponent field to ordinary numbers.
  bool fn; // finite-and-NaN only
};
constexpr f8_format e4m3 = {3, 7, true}, e5m2 = {2, 15, false};

// NaN -> quiet NaN; infinity -> infinity; otherwise the defined value.
double f8_value(const f8_format &f, unsigned code) {
  // For e4m3, code 0x7e splits into field 15 and fraction 6, giving (8 + 6) * 2^(15 - 7 - 3) =
  // 448, the largest finite value.
  int field = (int)((code & 0x7f) >> f.mant_bits), frac = (int)(code & ((1u << f.mant_bits) - 1));
  int max_field = f.fn ? 15 : 31;
  double sign = (code & 0x80) ? -1.0 : 1.0;
  if (f.fn && (code & 0x7f) == 0x7f) return NAN;
  if (!f.fn && field == max_field) return frac ? NAN : sign * INFINITY;
  // Field 0 has no implicit leading one and uses the exponent of field 1, so e4m3 code 0x01 is
  // 2^(1 - 7 - 3) = 2^-9.
  if (field == 0) return sign * ldexp(frac, 1 - f.bias - f.mant_bits);
  return sign * ldexp((1 << f.mant_bits) + frac, field - f.bias - f.mant_bits);
}

// Nearest finite code by search, ties to the even code.
unsigned f8_nearest(const f8_format &f, double x) {
  unsigned best = 0;
  double best_err = INFINITY;
  // Only the non-negative codes are searched, against |x|, and the sign is put back at the end. x
  // must be finite: an infinity would be equally far from every candidate.
  for (unsigned code = 0; code < 0x80; code++) {
    double v = f8_value(f, code);
    if (!isfinite(v)) continue;
    double err = fabs(fabs(x) - v);
    // Codes of neighbouring values differ by one, so exactly one of two tied candidates is even. A
    // later code replaces an equally good earlier one only when it is the even one.
    if (err < best_err || (err == best_err && !(code & 1))) {
      best = code;
      best_err = err;
    }
  }
  // signbit rather than x < 0, so that -0.0 maps to 0x80.
  return best | (signbit(x) ? 0x80 : 0);
}

// Tests one format's three converters against the slow definitions above. max is the largest
// finite value and overflow_at the midpoint between it and the next step the format would have:
// for e4m3 the step after 448 is 480, giving 464.
template <class ENC, class SAT, class DEC>
void check_f8(const f8_format &f, ENC encode, SAT encode_sat, DEC decode, double max, double overflow_at) {
  // Every code decodes to its defined value and re-encodes to itself.
  for (unsigned code = 0; code < 256; code++) {
    double want = f8_value(f, code);
    float got = decode((uint8_t)code);
    // Decoding gives one fixed NaN pattern whatever the code's sign or fraction, so NaN codes
    // cannot be expected to return to themselves.
    if (isnan(want)) {
      EXPECT_EQ(bits(got), 0xffc00000u) << code;
      continue;
    }
    EXPECT_EQ((double)got, want) << code;
    EXPECT_EQ(signbit(got), (bool)(code & 0x80)) << code;
    // Infinities are left out of the round trip because the saturating encoder turns them into the
    // largest finite value.
    if (isfinite(want)) {
      EXPECT_EQ(encode(got), code) << code;
      EXPECT_EQ(encode_sat(got), code) << code;
    }
  }
  // Every midpoint between neighbours, the floats next to it, and random values.
  std::vector<float> in;
  for (unsigned code = 0; code < 0x7f; code++) {
    double lo = f8_value(f, code), hi = f8_value(f, code + 1);
    if (!isfinite(lo) || !isfinite(hi)) continue;
    float mid = (float)((lo + hi) / 2);
    // The midpoint tests the tie rule, and the floats on either side must go to different codes,
    // which catches an encoder that rounds twice.
    for (float x : {mid, nextafterf(mid, 0), nextafterf(mid, INFINITY)}) {
      in.push_back(x);
      in.push_back(-x);
    }
  }
  std::mt19937 rng(5);
  // Values from 0 up to just under 2^14: beyond the range of e4m3, and down into the subnormals of
  // both formats.
  for (int i = 0; i < 20000; i++) in.push_back(ldexpf((float)(rng() % 100000) / 1e5f, (int)(rng() % 40) - 25));
  for (float x : in) {
    // At exactly overflow_at the tie goes to the even code. For e4m3 that is 0x7e, still finite;
    // for e5m2 the neighbours are 0x7b and 0x7c, so it becomes infinity. Overflow in e4m3 gives
    // 0xff for either sign.
    unsigned want = fabs(x) > overflow_at || (fabs(x) == overflow_at && !f.fn)
                        ? (f.fn ? 0xff : (0x7c | (x < 0 ? 0x80 : 0)))
                        : f8_nearest(f, x);
    EXPECT_EQ(encode(x), want) << std::hexfloat << x;
    // Saturation starts just above max, not at overflow_at, and keeps the sign.
    unsigned want_sat = fabs(x) > max ? (f8_nearest(f, max) | (x < 0 ? 0x80 : 0)) : f8_nearest(f, x);
    EXPECT_EQ(encode_sat(x), want_sat) << std::hexfloat << x;
  }
}

TEST(Float8, E4M3FN) {
  check_f8(e4m3, _zuna_float_to_e4m3fn, _zuna_float_to_e4m3fn_sat, _zuna_e4m3fn_to_float, 448, 464);
  EXPECT_EQ(_zuna_float_to_e4m3fn(464.0f), 0x7e);
  // The midpoint rounds down to 448, and only values beyond it become NaN. The generated midpoints
  // skip this boundary because its upper neighbour, 0x7f, is not finite.
  EXPECT_EQ(_zuna_float_to_e4m3fn(464.1f), 0xff);
  EXPECT_EQ(_zuna_float_to_e4m3fn(-464.1f), 0xff);
  EXPECT_EQ(_zuna_float_to_e4m3fn_sat(464.1f), 0x7e);
  EXPECT_EQ(_zuna_float_to_e4m3fn_sat(-INFINITY), 0xfe);
  EXPECT_EQ(_zuna_float_to_e4m3fn(NAN), 0xff);
  // Saturation applies to infinities and large values but not to NaN, which stays NaN.
  EXPECT_EQ(_zuna_float_to_e4m3fn_sat(-NAN), 0xff);
  EXPECT_EQ(_zuna_float_to_e4m3fn(ldexpf(1.0f, -11)), 0x00);
  EXPECT_EQ(_zuna_float_to_e4m3fn(-ldexpf(1.0f, -11)), 0x80);
  EXPECT_EQ(_zuna_e4m3fn_to_float(0x01), ldexpf(1.0f, -9));
}

TEST(Float8, E5M2) {
  check_f8(e5m2, _zuna_float_to_e5m2, _zuna_float_to_e5m2_sat, _zuna_e5m2_to_float, 57344, 61440);
  EXPECT_EQ(_zuna_float_to_e5m2(61439.0f), 0x7b);
  // 61440 is midway between 57344 and 65536, so the tie selects the even code 0x7c, infinity,
  // while 61439 still rounds down to 0x7b.
  EXPECT_EQ(_zuna_float_to_e5m2(61440.0f), 0x7c);
  EXPECT_EQ(_zuna_float_to_e5m2(-INFINITY), 0xfc);
  EXPECT_EQ(_zuna_float_to_e5m2_sat(INFINITY), 0x7b);
  EXPECT_EQ(_zuna_float_to_e5m2_sat(-1e30f), 0xfb);
  EXPECT_EQ(_zuna_float_to_e5m2(NAN), 0xfe);
  EXPECT_EQ(_zuna_float_to_e5m2_sat(NAN), 0xfe);
  // 2^-18 is a quarter of the smallest subnormal, 2^-16, so it rounds to zero but keeps its sign.
  EXPECT_EQ(_zuna_float_to_e5m2(-ldexpf(1.0f, -18)), 0x80);
  EXPECT_EQ(_zuna_e5m2_to_float(0x01), ldexpf(1.0f, -16));
}

} // namespace

} // namespace softfloat_test
