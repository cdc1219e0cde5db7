// Float arithmetic on constants: 16-bit and 32-bit operands in single
// precision, 64-bit ones in double; rounding toward zero only where the mode
// asks for it and the opcode honours it.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"
#include "util/softfloat.h"

#include <algorithm>

namespace {

enum addmul_kind { ADD, SUB, MUL };

double apply(addmul_kind k, double a, double b) { return k == ADD ? a + b : k == SUB ? a - b : a * b; }
float apply(addmul_kind k, float a, float b) { return k == ADD ? a + b : k == SUB ? a - b : a * b; }

double rtz64(addmul_kind k, double a, double b)
{
  return k == ADD ? _zuna_double_add_rtz(a, b) : k == SUB ? _zuna_double_sub_rtz(a, b)
                                                          : _zuna_double_mul_rtz(a, b);
}

unsigned rtz_bit(unsigned n)
{
  return n == 16 ? PYR_FC_ROUND_TO_ZERO_16 : n == 32 ? PYR_FC_ROUND_TO_ZERO_32 : PYR_FC_ROUND_TO_ZERO_64;
}

// fadd, fsub and fmul of two widened operands. Toward zero at 16 and 32 bits
// the operation is done toward zero in double precision and narrowed toward
// zero: truncations compose, so this is the single truncation of the exact
// result even when a sum of far-apart singles is inexact in double. The half
// rounding of rule 4 then follows bit 9 by itself.
void addmul(pyr_const_value &r, unsigned n, addmul_kind k, double a, double b, unsigned mode,
            bool honour_rtz = true)
{
  bool rtz = honour_rtz && (mode & rtz_bit(n));
  if (n == 64) {
    eval_put_f(r, 64, eval_nan(rtz ? rtz64(k, a, b) : apply(k, a, b), a, b), mode);
    return;
  }
  float fa = float(a), fb = float(b);
  float v = rtz ? _zuna_double_to_float_rtz(rtz64(k, a, b)) : apply(k, fa, fb);
  eval_put_f(r, n, eval_nan(v, fa, fb), mode);
}

// One rounding of a × b + c in the precision of the size, toward zero when
// asked. 16-bit: fused in double, then to single.
double fma_at(unsigned n, double a, double b, double c, unsigned mode)
{
  bool rtz = mode & rtz_bit(n);
  switch (n) {
  case 16: {
    float v = rtz ? _zuna_double_to_float_rtz(_zuna_double_fma_rtz(a, b, c)) : eval_to_f32(std::fma(a, b, c));
    return eval_nan(v, float(a), float(b), float(c));
  }
  case 32: {
    float fa = float(a), fb = float(b), fc = float(c);
    return eval_nan(rtz ? _zuna_float_fma_rtz(fa, fb, fc) : std::fma(fa, fb, fc), fa, fb, fc);
  }
  default:
    return eval_nan(rtz ? _zuna_double_fma_rtz(a, b, c) : std::fma(a, b, c), a, b, c);
  }
}

// Per component over up to three float sources of size n.
#define FLOAT_EVAL(name, n_expr)                                                             \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    const unsigned n = n_expr, mode = execution_mode;                                        \
    (void)bit_size;                                                                          \
    const unsigned ns = pyr_op_infos[pyr_op_##name].num_inputs;                              \
    for (unsigned i = 0; i < num_components; i++) {                                          \
      double a = eval_f(sources[0][i], n, mode);                                             \
      double b = ns > 1 ? eval_f(sources[1][i], n, mode) : 0;                                \
      double c = ns > 2 ? eval_f(sources[2][i], n, mode) : 0;                                \
      pyr_const_value &r = result[i];                                                        \
      (void)b, (void)c;
#define END                                                                                  \
  }                                                                                          \
  }

bool is_zero(double x) { return x == 0; }

// c + 0.0 in single precision, for the zero-factor rules.
double plus_zero(double c) { return eval_nan(float(c) + 0.0f, float(c)); }

// Sign and magnitude at the size: 64-bit values keep their bits.
double with_sign(double x, bool negative) { return std::copysign(x, negative ? -1.0 : 1.0); }

} // namespace

FLOAT_EVAL(fadd, bit_size) addmul(r, n, ADD, a, b, mode); END
FLOAT_EVAL(fsub, bit_size) addmul(r, n, SUB, a, b, mode); END
FLOAT_EVAL(fmul, bit_size) addmul(r, n, MUL, a, b, mode); END
FLOAT_EVAL(fadd_rtne, bit_size) addmul(r, n, ADD, a, b, mode, false); END
FLOAT_EVAL(fmul_rtz, 32)
  eval_put_f(r, 32, eval_nan(_zuna_double_to_float_rtz(a * b), float(a), float(b)), mode);
END
FLOAT_EVAL(fmulz, 32)
  if (is_zero(a) || is_zero(b))
    r.u32 = 0;
  else
    addmul(r, 32, MUL, a, b, mode);
END
FLOAT_EVAL(fdiv, bit_size)
  double v = n == 64 ? eval_nan(a / b, a, b) : eval_nan(float(a) / float(b), float(a), float(b));
  eval_put_f(r, n, v, mode);
END

FLOAT_EVAL(ffma, bit_size) eval_put_f(r, n, fma_at(n, a, b, c, mode), mode); END
FLOAT_EVAL(ffma_weak, bit_size) eval_put_f(r, n, fma_at(n, a, b, c, mode), mode); END
FLOAT_EVAL(ffmaz, 32)
  eval_put_f(r, 32, is_zero(a) || is_zero(b) ? plus_zero(c) : fma_at(32, a, b, c, mode), mode);
END

namespace {
// Unfused: the product is rounded and flushed as a result of the size, then
// added as fadd adds.
void fmad(pyr_const_value &r, unsigned n, double a, double b, double c, unsigned mode)
{
  pyr_const_value p = {};
  addmul(p, n, MUL, a, b, mode);
  addmul(r, n, ADD, c, eval_f(p, n, mode), mode);
}
} // namespace

FLOAT_EVAL(fmad, bit_size) fmad(r, n, a, b, c, mode); END
FLOAT_EVAL(fmadz, 32)
  if (is_zero(a) || is_zero(b))
    eval_put_f(r, 32, plus_zero(c), mode);
  else
    fmad(r, 32, a, b, c, mode);
END
FLOAT_EVAL(flrp, bit_size)
  // a × (1 - t) + b × t, t = c: two rounded terms and one fused step.
  double v;
  if (n == 64) {
    v = eval_nan(std::fma(a, 1.0 - c, b * c), a, b, c);
  } else {
    float fa = float(a), fb = float(b), ft = float(c);
    v = eval_nan(std::fma(fa, 1.0f - ft, fb * ft), fa, fb, ft);
  }
  eval_put_f(r, n, v, mode);
END

namespace {
// minNum and maxNum; equal values (the two zeros too) combine their bits.
double fminmax(double a, double b, bool max)
{
  if (std::isnan(a))
    return std::isnan(b) ? eval_quiet(a) : b;
  if (std::isnan(b))
    return a;
  if (a == b) {
    uint64_t x = eval_f64_bits(a), y = eval_f64_bits(b);
    return eval_bits_f64(max ? x & y : x | y);
  }
  return max ? std::max(a, b) : std::min(a, b);
}
} // namespace

FLOAT_EVAL(fmin, bit_size) eval_put_f(r, n, fminmax(a, b, false), mode); END
FLOAT_EVAL(fmax, bit_size) eval_put_f(r, n, fminmax(a, b, true), mode); END
// The comparison sees flushed values; the chosen operand's own bits return.
FLOAT_EVAL(fmin_agx, 32) r.u32 = std::isnan(b) || a < b ? sources[0][i].u32 : sources[1][i].u32; END
FLOAT_EVAL(fmax_agx, 32) r.u32 = std::isnan(b) || a > b ? sources[0][i].u32 : sources[1][i].u32; END
FLOAT_EVAL(fsat, bit_size) eval_put_f(r, n, !(a > 0) ? 0.0 : a > 1 ? 1.0 : a, mode); END
FLOAT_EVAL(fsat_signed, bit_size)
  eval_put_f(r, n, std::isnan(a) || a < -1 ? -1.0 : a > 1 ? 1.0 : a, mode);
END
FLOAT_EVAL(fclamp_pos, bit_size) eval_put_f(r, n, a > 0 ? a : 0.0, mode); END

FLOAT_EVAL(fsign, bit_size)
  eval_put_f(r, n, std::isnan(a) ? 0.0 : a == 0 ? a : a < 0 ? -1.0 : 1.0, mode);
END
FLOAT_EVAL(fabs, bit_size) eval_put_f(r, n, std::fabs(a), mode); END
FLOAT_EVAL(fneg, bit_size) eval_put_f(r, n, -a, mode); END
FLOAT_EVAL(fcopysign_hwx, bit_size) eval_put_f(r, n, with_sign(a, std::signbit(b)), mode); END
FLOAT_EVAL(fcanonicalize, bit_size) eval_put_f(r, n, a, mode); END

namespace {
float bf_to_float(uint16_t h) { return eval_bits_f32(uint32_t(h) << 16); }
uint16_t float_to_bf(float f) { return eval_float_to_bf16(eval_f32_bits(f)); }
} // namespace

// bfloat16: one single-precision operation, rounded like f2bf, never flushed.
#define BF_EVAL(name)                                                                        \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    (void)bit_size;                                                                          \
    const unsigned mode = execution_mode;                                                    \
    (void)mode;                                                                              \
    for (unsigned i = 0; i < num_components; i++) {                                          \
      pyr_const_value **s = sources;                                                         \
      pyr_const_value &r = result[i];
BF_EVAL(bfmul)
  float a = bf_to_float(s[0][i].u16), b = bf_to_float(s[1][i].u16);
  r.u16 = float_to_bf(eval_nan(a * b, a, b));
END
BF_EVAL(bffma)
  float a = bf_to_float(s[0][i].u16), b = bf_to_float(s[1][i].u16), c = bf_to_float(s[2][i].u16);
  r.u16 = float_to_bf(eval_nan(std::fma(a, b, c), a, b, c));
END
BF_EVAL(bfmul_mixed_intel)
  float a = bf_to_float(s[0][i].u16), b = float(eval_f(s[1][i], 32, mode));
  r.u16 = float_to_bf(eval_nan(a * b, a, b));
END
BF_EVAL(bffma_mixed_intel)
  float a = float(eval_f(s[0][i], 32, mode)), b = bf_to_float(s[1][i].u16), c = bf_to_float(s[2][i].u16);
  r.u16 = float_to_bf(eval_nan(std::fma(a, b, c), a, b, c));
END

void evaluate_cube_amd(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  unsigned mode = execution_mode;
  float x = float(eval_f(sources[0][0], 32, mode));
  float y = float(eval_f(sources[0][1], 32, mode));
  float z = float(eval_f(sources[0][2], 32, mode));
  float out[4] = {0, 0, 0, 0};
  if (!std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
    float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    if (az >= ax && az >= ay) {
      bool pos = z >= 0;
      out[0] = -y, out[1] = pos ? x : -x, out[2] = 2 * z, out[3] = pos ? 4 : 5;
    } else if (ay >= ax && ay >= az) {
      bool pos = y >= 0;
      out[0] = pos ? z : -z, out[1] = x, out[2] = 2 * y, out[3] = pos ? 2 : 3;
    } else {
      bool pos = x >= 0;
      out[0] = -y, out[1] = pos ? -z : z, out[2] = 2 * x, out[3] = pos ? 0 : 1;
    }
  }
  for (unsigned k = 0; k < 4; k++)
    eval_put_f(result[k], 32, out[k], mode);
}
