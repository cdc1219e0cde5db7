// Float functions on constants. Transcendentals come from the C library as it
// gives them; NaN results are settled in software like everywhere else.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"

#include <cmath>

namespace {

// Per component: f32 on the single-precision operands of 16-bit and 32-bit
// values, f64 on 64-bit ones; the result is stored by rule 4.
template <class F32, class F64>
void unary(pyr_const_value *r, unsigned nc, unsigned n, pyr_const_value **s, unsigned mode, F32 f32,
           F64 f64)
{
  for (unsigned i = 0; i < nc; i++) {
    double x = eval_f(s[0][i], n, mode);
    double v;
    if (n == 64) {
      v = eval_nan(double(f64(x)), x);
    } else {
      float xf = float(x);
      v = eval_nan(float(f32(xf)), xf);
    }
    eval_put_f(r[i], n, v, mode);
  }
}

template <class F32, class F64>
void binary(pyr_const_value *r, unsigned nc, unsigned n, pyr_const_value **s, unsigned mode, F32 f32,
            F64 f64)
{
  for (unsigned i = 0; i < nc; i++) {
    double x = eval_f(s[0][i], n, mode), y = eval_f(s[1][i], n, mode);
    double v;
    if (n == 64) {
      v = eval_nan(double(f64(x, y)), x, y);
    } else {
      float xf = float(x), yf = float(y);
      v = eval_nan(float(f32(xf, yf)), xf, yf);
    }
    eval_put_f(r[i], n, v, mode);
  }
}

#define UNARY(name, ...)                                                                     \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    unary(result, num_components, bit_size, sources, execution_mode, __VA_ARGS__);           \
  }
#define BINARY(name, ...)                                                                    \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    binary(result, num_components, bit_size, sources, execution_mode, __VA_ARGS__);          \
  }
// The same expression in either precision.
#define SAME1(expr) [](auto x) { return expr; }, [](auto x) { return expr; }
#define SAME2(expr) [](auto x, auto y) { return expr; }, [](auto x, auto y) { return expr; }

// 64-bit forms computed through single precision and widened back.
#define VIA_F32(expr) [](float x) { return expr; }, [](double d) { float x = eval_to_f32(d); return double(expr); }

// sin and cos of x × factor: the product in double, rounded to single.
constexpr double HALF_PI_ISH = 1.570796325;
constexpr double PI = 3.141592653589793;
constexpr double TWO_PI_ISH = 6.2831853;
float scaled(double x, double factor) { return eval_to_f32(x * factor); }
#define SCALED(fn, factor)                                                                   \
  [](float x) { return fn(scaled(x, factor)); }, [](double x) { return double(fn(scaled(x, factor))); }

// fmod and frem: q = x / y, its integral part, then one fused x - y × q. The
// 64-bit fmod takes its quotient to single precision before the floor; frem
// truncates the double quotient, as the 64-bit float-to-integer lowering
// needs for its low word.
template <class Round> float mod32(float x, float y, Round round)
{
  return std::fma(-y, round(x / y), x);
}
template <class Round> double mod64(double x, double y, Round round)
{
  return std::fma(-y, double(round(eval_to_f32(x / y))), x);
}

float floor_f(float q) { return std::floor(q); }
float trunc_f(float q) { return std::trunc(q); }

// ldexp flushes denormal results to the zero of x's sign; overflow gives the
// infinity and infinities and NaNs stay what they are.
template <class T> T ldexp_normal(T x, int e)
{
  T v = std::ldexp(x, e);
  return std::isnormal(v) || std::isinf(v) || std::isnan(v) ? v : std::copysign(T(0), x);
}

} // namespace

UNARY(ftrunc, SAME1(std::trunc(x)))
UNARY(ffloor, SAME1(std::floor(x)))
UNARY(fceil, SAME1(std::ceil(x)))
UNARY(fround_even, SAME1(std::rint(x)))
UNARY(ffract, SAME1(x - std::floor(x)))
UNARY(fsqrt, SAME1(std::sqrt(x)))
UNARY(frcp, SAME1(1 / x))
UNARY(frsq, SAME1(1 / std::sqrt(x)))
UNARY(fexp2, VIA_F32(exp2f(x)))
UNARY(flog2, VIA_F32(log2f(x)))
UNARY(fsin, [](float x) { return sinf(x); }, [](double x) { return sin(x); })
UNARY(fcos, [](float x) { return cosf(x); }, [](double x) { return cos(x); })
UNARY(fsin_agx, SCALED(sinf, HALF_PI_ISH))
UNARY(fsin_mdg, SCALED(sinf, PI))
UNARY(fcos_mdg, SCALED(cosf, PI))
UNARY(fsin_normalized_2_pi, SCALED(sinf, TWO_PI_ISH))
UNARY(fcos_normalized_2_pi, SCALED(cosf, TWO_PI_ISH))
BINARY(fpow, [](float x, float y) { return powf(x, y); }, [](double x, double y) { return pow(x, y); })
BINARY(fmod, [](float x, float y) { return mod32(x, y, floor_f); },
       [](double x, double y) { return mod64(x, y, floor_f); })
BINARY(frem, [](float x, float y) { return mod32(x, y, trunc_f); },
       [](double x, double y) { return std::fma(-y, std::trunc(x / y), x); })

void evaluate_ldexp(PYR_EVAL_ARGS)
{
  unsigned n = bit_size, mode = execution_mode;
  for (unsigned i = 0; i < num_components; i++) {
    double x = eval_f(sources[0][i], n, mode);
    int e = sources[1][i].i32;
    double v = n == 64 ? ldexp_normal(x, e) : ldexp_normal(float(x), e);
    eval_put_f(result[i], n, v, mode);
  }
}

void evaluate_ldexp16_tlo(PYR_EVAL_ARGS)
{
  (void)bit_size;
  for (unsigned i = 0; i < num_components; i++) {
    float x = float(eval_f(sources[0][i], 16, execution_mode));
    eval_put_f(result[i], 16, ldexp_normal(x, sources[1][i].i16), execution_mode);
  }
}

// The split of x widened to double: x = m × 2^e with |m| in [0.5, 1). Zeros,
// infinities and NaN give the exponent 0 and themselves as m, whatever the
// host's library does with them.
void evaluate_frexp_exp(PYR_EVAL_ARGS)
{
  for (unsigned i = 0; i < num_components; i++) {
    double x = eval_f(sources[0][i], bit_size, execution_mode);
    int e = 0;
    if (std::isfinite(x))
      std::frexp(x, &e);
    result[i].i32 = e;
  }
}

void evaluate_frexp_sig(PYR_EVAL_ARGS)
{
  for (unsigned i = 0; i < num_components; i++) {
    double x = eval_f(sources[0][i], bit_size, execution_mode);
    int e;
    double m = std::isfinite(x) ? std::frexp(x, &e) : eval_nan(x, x);
    eval_put_f(result[i], bit_size, m, execution_mode);
  }
}

void evaluate_fquantize2f16(PYR_EVAL_ARGS)
{
  (void)bit_size;
  for (unsigned i = 0; i < num_components; i++) {
    float x = float(eval_f(sources[0][i], 32, execution_mode));
    float v = std::fabs(x) < 0x1p-14f ? std::copysign(0.0f, x)
                                      : _zuna_half_to_float(_zuna_float_to_half_slow(x));
    eval_put_f(result[i], 32, v, execution_mode);
  }
}
