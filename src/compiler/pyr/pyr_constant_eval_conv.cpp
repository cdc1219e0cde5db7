// Conversions on constants. The bit size is the source's; the result's size is
// the one the opcode names.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"
#include "util/float8.h"
#include "util/softfloat.h"

#include <algorithm>
#include <bit>

namespace {

#define EVAL(name)                                                                           \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    (void)bit_size, (void)execution_mode;                                                    \
    const unsigned N = bit_size, mode = execution_mode;                                      \
    (void)N, (void)mode;                                                                     \
    for (unsigned i = 0; i < num_components; i++) {                                          \
      const pyr_const_value &a = sources[0][i];                                              \
      pyr_const_value &r = result[i];                                                        \
      (void)a, (void)r;
#define END                                                                                  \
  }                                                                                          \
  }

bool truth(const pyr_const_value &v, unsigned n) { return eval_u(v, n) != 0; }

// The source as single precision, the way f2f16 and its forms see it.
float f16_source(const pyr_const_value &a, unsigned n, unsigned mode, bool rtz)
{
  double x = eval_f(a, n, mode);
  return n == 64 ? eval_sticky_f32(x, rtz) : float(x);
}

uint16_t to_half(float f, bool rtz)
{
  return rtz ? _zuna_float_to_float16_rtz_slow(f) : _zuna_float_to_half_slow(f);
}

// f2f16_ru and f2f16_rd: a 64-bit source is first rounded to single to
// nearest even; a 16-bit source is passed through.
uint16_t half_directed(const pyr_const_value &a, unsigned n, unsigned mode, bool up)
{
  double x = eval_f(a, n, mode);
  if (n == 16)
    return eval_flush16(_zuna_float_to_half_slow(float(x)), mode);
  float f = eval_to_f32(x);
  return eval_flush16(up ? _zuna_float_to_float16_ru(f) : _zuna_float_to_float16_rd(f), mode);
}

// Plain float to integer: out of [lo, hi) (NaN included) gives 0.
uint64_t f2int(double x, double lo, double hi, bool sign)
{
  if (!(x >= lo && x < hi))
    return 0;
  return sign ? uint64_t(int64_t(x)) : uint64_t(x);
}
double p2(unsigned n) { return std::ldexp(1.0, int(n)); }
uint64_t f2i(double x, unsigned n) { return f2int(x, -p2(n - 1), p2(n - 1), true); }
uint64_t f2u(double x, unsigned n) { return f2int(x, 0, p2(n), false); }

uint64_t f2i_sat(double x, unsigned n)
{
  if (std::isnan(x))
    return 0;
  return uint64_t(int64_t(std::clamp(x, -p2(n - 1), p2(n - 1) - 1)));
}
uint64_t f2u_sat(double x, unsigned n)
{
  // NaN gives 0, a signalling one too: the host's fmax makes a signalling
  // NaN quiet rather than dropping it, and fmin would then give the bound.
  if (std::isnan(x))
    return 0;
  return uint64_t(std::fmin(std::fmax(x, 0.0), p2(n) - 1));
}

// An integer of magnitude m to single precision: to nearest even, or toward
// zero by cutting m to the 24 bits a single holds before the exact
// conversion.
float int_to_f32(uint64_t m, bool negative, bool rtz)
{
  if (rtz && m >> 24) {
    const int drop = 64 - std::countl_zero(m) - 24;
    m &= ~((uint64_t(1) << drop) - 1);
  }
  const float f = float(m);
  return negative ? -f : f;
}
float i2f32_value(int64_t v, unsigned mode)
{
  return int_to_f32(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v), v < 0, mode & PYR_FC_ROUND_TO_ZERO_32);
}
float u2f32_value(uint64_t v, unsigned mode) { return int_to_f32(v, false, mode & PYR_FC_ROUND_TO_ZERO_32); }

} // namespace

// From booleans.
EVAL(b2b1) r.u8 = truth(a, N); END
EVAL(b2b32) r.u32 = truth(a, N) ? 0xffffffffu : 0; END
EVAL(b2i1) r.u8 = truth(a, N); END
EVAL(b2i8) r.u8 = truth(a, N); END
EVAL(b2i16) r.u16 = truth(a, N); END
EVAL(b2i32) r.u32 = truth(a, N); END
EVAL(b2i64) r.u64 = truth(a, N); END
EVAL(b2f16) r.u16 = eval_half(truth(a, N) ? 1.0f : 0.0f, mode); END
EVAL(b2f32) r.u32 = truth(a, N) ? 0x3f800000u : 0; END
EVAL(b2f64) r.u64 = truth(a, N) ? 0x3ff0000000000000ull : 0; END

// Between integers.
EVAL(i2i1) eval_put(r, 1, eval_u(a, N)); END
EVAL(i2i8) eval_put(r, 8, uint64_t(eval_i(a, N))); END
EVAL(i2i16) eval_put(r, 16, uint64_t(eval_i(a, N))); END
EVAL(i2i32) eval_put(r, 32, uint64_t(eval_i(a, N))); END
EVAL(i2i64) eval_put(r, 64, uint64_t(eval_i(a, N))); END
EVAL(u2u1) eval_put(r, 1, eval_u(a, N)); END
EVAL(u2u8) eval_put(r, 8, eval_u(a, N)); END
EVAL(u2u16) eval_put(r, 16, eval_u(a, N)); END
EVAL(u2u32) eval_put(r, 32, eval_u(a, N)); END
EVAL(u2u64) eval_put(r, 64, eval_u(a, N)); END

// Integer to float: the value rounded once to the result's precision (to
// single first for half results). Single results round toward zero under
// the mode's bit 10, as the back end's conversions do, so that folding and
// running agree.
EVAL(i2f16) r.u16 = eval_half(float(eval_i(a, N)), mode); END
EVAL(u2f16) r.u16 = eval_half(float(eval_u(a, N)), mode); END
EVAL(i2fmp) r.u16 = eval_half(float(a.i32), mode); END
EVAL(u2fmp) r.u16 = eval_half(float(a.u32), mode); END
EVAL(i2f32) r.u32 = eval_flush32(eval_f32_bits(i2f32_value(eval_i(a, N), mode)), mode); END
EVAL(u2f32) r.u32 = eval_flush32(eval_f32_bits(u2f32_value(eval_u(a, N), mode)), mode); END
EVAL(i2f64) r.u64 = eval_flush64(eval_f64_bits(double(eval_i(a, N))), mode); END
EVAL(u2f64) r.u64 = eval_flush64(eval_f64_bits(double(eval_u(a, N))), mode); END

// Float to float.
EVAL(f2f16)
  bool rtz = mode & PYR_FC_ROUND_TO_ZERO_16;
  r.u16 = eval_flush16(to_half(f16_source(a, N, mode, rtz), rtz), mode);
END
EVAL(f2fmp) r.u16 = eval_half(float(eval_f(a, 32, mode)), mode); END
EVAL(f2f16_rtne) r.u16 = eval_flush16(to_half(f16_source(a, N, mode, false), false), mode); END
EVAL(f2f16_rtz) r.u16 = eval_flush16(to_half(f16_source(a, N, mode, true), true), mode); END
EVAL(f2f16_ru) r.u16 = half_directed(a, N, mode, true); END
EVAL(f2f16_rd) r.u16 = half_directed(a, N, mode, false); END
EVAL(f2f32)
  double x = eval_f(a, N, mode);
  float f = N == 64 && (mode & PYR_FC_ROUND_TO_ZERO_32) ? _zuna_double_to_float_rtz(x) : eval_to_f32(x);
  r.u32 = eval_flush32(eval_f32_bits(eval_nan(f, x)), mode);
END
EVAL(f2f64) r.u64 = eval_flush64(eval_f64_bits(eval_nan(eval_f(a, N, mode), eval_f(a, N, mode))), mode); END

// Float to integer.
EVAL(f2i1) eval_put(r, 1, f2i(eval_f(a, N, mode), 1)); END
EVAL(f2i8) eval_put(r, 8, f2i(eval_f(a, N, mode), 8)); END
EVAL(f2i16) eval_put(r, 16, f2i(eval_f(a, N, mode), 16)); END
EVAL(f2i32) eval_put(r, 32, f2i(eval_f(a, N, mode), 32)); END
EVAL(f2i64) eval_put(r, 64, f2i(eval_f(a, N, mode), 64)); END
EVAL(f2u1) eval_put(r, 1, f2u(eval_f(a, N, mode), 1)); END
EVAL(f2u8) eval_put(r, 8, f2u(eval_f(a, N, mode), 8)); END
EVAL(f2u16) eval_put(r, 16, f2u(eval_f(a, N, mode), 16)); END
EVAL(f2u32) eval_put(r, 32, f2u(eval_f(a, N, mode), 32)); END
EVAL(f2u64) eval_put(r, 64, f2u(eval_f(a, N, mode), 64)); END
EVAL(f2imp) eval_put(r, 16, f2i(eval_f(a, 32, mode), 16)); END
EVAL(f2ump) eval_put(r, 16, f2u(eval_f(a, 32, mode), 16)); END
EVAL(f2i8_sat) eval_put(r, 8, f2i_sat(eval_f(a, N, mode), 8)); END
EVAL(f2i16_sat) eval_put(r, 16, f2i_sat(eval_f(a, N, mode), 16)); END
EVAL(f2i32_sat) eval_put(r, 32, f2i_sat(eval_f(a, N, mode), 32)); END
EVAL(f2u8_sat) eval_put(r, 8, f2u_sat(eval_f(a, N, mode), 8)); END
EVAL(f2u16_sat) eval_put(r, 16, f2u_sat(eval_f(a, N, mode), 16)); END
EVAL(f2u32_sat) eval_put(r, 32, f2u_sat(eval_f(a, N, mode), 32)); END
EVAL(f2i32_rtne)
  double x = std::rint(eval_f(a, 32, mode));
  r.i32 = std::isnan(x) ? 0 : x >= p2(31) ? INT32_MAX : x < -p2(31) ? INT32_MIN : int32_t(x);
END
EVAL(f2u32_rtne)
  double x = std::rint(eval_f(a, 32, mode));
  r.u32 = !(x > 0) ? 0 : x >= p2(32) ? UINT32_MAX : uint32_t(x);
END

// 8-bit floats and bfloat16; the toward-zero bits are not read.
EVAL(f2e4m3fn) r.u8 = _zuna_float_to_e4m3fn(float(eval_f(a, 32, mode))); END
EVAL(f2e4m3fn_sat) r.u8 = _zuna_float_to_e4m3fn_sat(float(eval_f(a, 32, mode))); END
EVAL(f2e4m3fn_satfn)
  float f = float(eval_f(a, 32, mode));
  r.u8 = std::isinf(f) ? 0x7f : _zuna_float_to_e4m3fn_sat(f);
END
EVAL(f2e5m2) r.u8 = _zuna_float_to_e5m2(float(eval_f(a, 32, mode))); END
EVAL(f2e5m2_sat) r.u8 = _zuna_float_to_e5m2_sat(float(eval_f(a, 32, mode))); END
EVAL(e4m3fn2f) r.u32 = eval_flush32(eval_f32_bits(_zuna_e4m3fn_to_float(a.u8)), mode); END
EVAL(e5m22f) r.u32 = eval_flush32(eval_f32_bits(_zuna_e5m2_to_float(a.u8)), mode); END
EVAL(f2bf) r.u16 = eval_float_to_bf16(eval_flush32(a.u32, mode)); END
EVAL(bf2f) r.u32 = eval_flush32(uint32_t(a.u16) << 16, mode); END

// The v3d normalized forms, computed by the dispatch.
uint32_t eval_f2snorm_16_v3d(uint32_t bits)
{
  float x = eval_bits_f32(bits);
  int32_t v = x > 1.0f ? 32767 : x > -1.0f ? int32_t(std::rint(x * 32767.0f)) : -32767;
  return uint32_t(v) & 0xffff;
}

uint32_t eval_f2unorm_16_v3d(uint32_t bits)
{
  float x = eval_bits_f32(bits);
  return x > 1.0f ? 65535 : x > 0.0f ? uint32_t(std::rint(x * 65535.0f)) : 0;
}

uint32_t eval_norm2f_16_v3d(float value, uint32_t scale_bits)
{
  float p = value * eval_bits_f32(scale_bits);
  return !(p > 0) ? 0 : double(p) >= p2(32) ? UINT32_MAX : uint32_t(p);
}
