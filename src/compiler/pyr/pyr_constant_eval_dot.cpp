// Dot products and horizontal sums on constants. The accumulation order and
// the places where rounding happens are fixed, since they decide the bits.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"
#include "util/float8.h"

#include <algorithm>
#include <cmath>

namespace {

// One step of the working precision: single for 16 and 32 bits, double for 64.
struct work {
  bool dbl;
  // The operands arrive as doubles, so outside the 64-bit case they are cast to float first; the
  // operation then rounds once to single and the widening back to double is exact.
  double mul(double a, double b) const { return dbl ? a * b : double(float(a) * float(b)); }
  double add(double a, double b) const { return dbl ? a + b : double(float(a) + float(b)); }
  double fma(double a, double b, double c) const
  {
    // Float arguments select the single-precision overload, so product and sum share one rounding
    // to single instead of being rounded to double first.
    return dbl ? std::fma(a, b, c) : double(std::fma(float(a), float(b), float(c)));
  }
};

// Pair N-2 is the one product rounded on its own; pair N-1 and then pairs N-3
// down to 0 are fused into the running value.
double dot_value(unsigned n, const double *a, const double *b, work w)
{
  // Needs n of at least 2. For n = 4 the order is pair 2 (rounded product), then pairs 3, 1 and 0
  // fused in turn; another order can change the last bits.
  double s = w.mul(a[n - 2], b[n - 2]);
  s = w.fma(a[n - 1], b[n - 1], s);
  // The test compares before it decrements, so k is n-3 in the first pass and the unsigned counter
  // stops after 0. With n = 2 the body is not entered.
  for (unsigned k = n - 2; k-- > 0;)
    s = w.fma(a[k], b[k], s);
  return s;
}

void read(double *out, const pyr_const_value *src, unsigned count, unsigned bs, unsigned mode)
{
  for (unsigned k = 0; k < count; k++)
    out[k] = eval_f(src[k], bs, mode);
}

// Writes the value (already in the working precision) into `count` result
// components by rule 4.
void put_all(pyr_const_value *r, unsigned count, unsigned bs, double v, unsigned mode)
{
  for (unsigned i = 0; i < count; i++)
    eval_put_f(r[i], bs, v, mode);
}

void fdot(PYR_EVAL_ARGS, unsigned n, bool replicated)
{
  // Sized for the widest form instantiated below, 16 components; a larger n would overrun both
  // arrays.
  double a[16], b[16];
  read(a, sources[0], n, bit_size, execution_mode);
  read(b, sources[1], n, bit_size, execution_mode);
  double v = dot_value(n, a, b, work{bit_size == 64});
  // The plain form writes component 0 alone, while the replicated one copies the same value to
  // num_components results.
  put_all(result, replicated ? num_components : 1, bit_size, v, execution_mode);
}

void fdph(PYR_EVAL_ARGS, bool replicated)
{
  double a[3], b[4];
  read(a, sources[0], 3, bit_size, execution_mode);
  read(b, sources[1], 4, bit_size, execution_mode);
  work w{bit_size == 64};
  // The fourth component of b is added as if a had a fourth component of 1. Pair 1 is rounded
  // alone, then pairs 0 and 2 are fused, whereas dot_value with n = 3 would take pair 2 before
  // pair 0, so the two are not interchangeable. The last addition has its own rounding.
  double v = w.add(w.fma(a[2], b[2], w.fma(a[0], b[0], w.mul(a[1], b[1]))), b[3]);
  put_all(result, replicated ? num_components : 1, bit_size, v, execution_mode);
}

void fsum(PYR_EVAL_ARGS, unsigned n)
{
  (void)num_components;
  double x[4];
  read(x, sources[0], n, bit_size, execution_mode);
  work w{bit_size == 64};
  // Starting from x[0] rather than 0 keeps the sign when all inputs are -0, since 0 + -0 gives +0.
  // The additions then run left to right, each rounded.
  double s = x[0];
  for (unsigned k = 1; k < n; k++)
    s = w.add(s, x[k]);
  eval_put_f(result[0], bit_size, s, execution_mode);
}

// --- bfloat16 ---------------------------------------------------------------

float bf16_to_float(uint16_t h) { return eval_bits_f32(uint32_t(h) << 16); }
uint16_t to_bf16(float f) { return eval_float_to_bf16(eval_f32_bits(f)); }
// An intermediate passes on to the next addition as a bf16.
float through_bf16(float f) { return bf16_to_float(to_bf16(f)); }

void bfdot(PYR_EVAL_ARGS, unsigned n)
{
  (void)num_components, (void)bit_size, (void)execution_mode;
  float p[16];
  // Each product is rounded to bf16 before any addition, unlike the fused chain in dot_value.
  for (unsigned k = 0; k < n; k++)
    p[k] = through_bf16(bf16_to_float(sources[0][k].u16) * bf16_to_float(sources[1][k].u16));
  auto add = [](float x, float y) { return through_bf16(x + y); };
  // The last addition in every case stays in single precision, because the conversion into the
  // result rounds it to bf16.
  float sum;
  switch (n) {
  case 2: sum = p[0] + p[1]; break;
  case 3: sum = p[0] + add(p[1], p[2]); break;
  // The first four products form a balanced tree and the fifth joins last.
  case 5: sum = p[4] + add(add(p[0], p[1]), add(p[2], p[3])); break;
  default: { // balanced tree over 4, 8 or 16 products
    unsigned m = n;
    while (m > 2) {
      // Halving in place works because p[k] is written after its inputs 2k and 2k+1 are read, and
      // later passes read higher indices. Eight products become four, then two.
      for (unsigned k = 0; k < m / 2; k++)
        p[k] = add(p[2 * k], p[2 * k + 1]);
      m /= 2;
    }
    sum = p[0] + p[1];
    break;
  }
  }
  result[0].u16 = to_bf16(sum);
}

// fma(a1, b1, fma(a0, b0, c)) in single precision.
float dot2_acc(const float *a, const float *b, float c)
{
  // The accumulator enters at the innermost step, so pair 0 is fused before pair 1 and there are
  // two roundings in total.
  return std::fma(a[1], b[1], std::fma(a[0], b[0], c));
}

// --- 8-bit floats -------------------------------------------------------------

void fp8_dot4(PYR_EVAL_ARGS, float (*wa)(uint8_t), float (*wb)(uint8_t))
{
  (void)num_components, (void)bit_size;
  uint32_t x = sources[0][0].u32, y = sources[1][0].u32;
  float s = float(eval_f(sources[2][0], 32, execution_mode));
  // Each source packs four 8-bit floats in one 32-bit word, lowest byte first. The sum starts from
  // the accumulator and is rounded to single after each lane, so lane order matters.
  for (unsigned k = 0; k < 4; k++)
    s = std::fma(wa(uint8_t(x >> 8 * k)), wb(uint8_t(y >> 8 * k)), s);
  eval_put_f(result[0], 32, s, execution_mode);
}

// --- packed integers ------------------------------------------------------------

enum elem { S8, U8, S16, U16 };

int64_t element(uint32_t w, elem e, unsigned k)
{
  // The narrowing cast picks the lane and its type sets the extension: byte 0xff becomes -1 as S8
  // and 255 as U8.
  switch (e) {
  case S8: return int8_t(w >> 8 * k);
  case U8: return uint8_t(w >> 8 * k);
  case S16: return int16_t(w >> 16 * k);
  default: return uint16_t(w >> 16 * k);
  }
}

enum acc { WRAP, SAT_SIGNED, SAT_UNSIGNED, SAT_UNSIGNED_WRAPPED_DOT };

void idot(PYR_EVAL_ARGS, elem ea, elem eb, acc how)
{
  (void)bit_size, (void)execution_mode;
  unsigned count = ea == S8 || ea == U8 ? 4 : 2;
  for (unsigned i = 0; i < num_components; i++) {
    // 64 bits hold every intermediate exactly; the largest dot, two products of 65535 by 65535, is
    // 8589672450.
    int64_t dot = 0;
    for (unsigned k = 0; k < count; k++)
      dot += element(sources[0][i].u32, ea, k) * element(sources[1][i].u32, eb, k);
    int64_t total;
    switch (how) {
    // Reading the accumulator as unsigned also serves the signed forms, since only the low 32 bits
    // of the total are kept.
    case WRAP: total = int64_t(sources[2][i].u32) + dot; break;
    case SAT_SIGNED: total = std::clamp<int64_t>(sources[2][i].i32 + dot, INT32_MIN, INT32_MAX); break;
    case SAT_UNSIGNED:
      // No lower bound is needed, as neither term can be negative here.
      total = std::min<int64_t>(int64_t(sources[2][i].u32) + dot, UINT32_MAX);
      break;
    default:
      // The dot is cut to 32 bits before the saturating addition. With all halves 0xffff,
      // 8589672450 wraps to 4294705154, and a zero accumulator returns that rather than
      // UINT32_MAX.
      total = std::min<int64_t>(int64_t(uint32_t(dot)) + sources[2][i].u32, UINT32_MAX);
      break;
    }
    result[i].u32 = uint32_t(total);
  }
}

} // namespace

#define ARGS result, num_components, bit_size, sources, execution_mode

#define FDOT(N)                                                                              \
  void evaluate_fdot##N(PYR_EVAL_ARGS) { fdot(ARGS, N, false); }                            \
  void evaluate_fdot##N##_replicated(PYR_EVAL_ARGS) { fdot(ARGS, N, true); }                \
  void evaluate_bfdot##N(PYR_EVAL_ARGS) { bfdot(ARGS, N); }
// A width must lie between 2 and 16, and one that is not a power of two needs its own case in
// bfdot, whose default tree halves the count evenly.
FDOT(2)
FDOT(3)
FDOT(4)
FDOT(5)
FDOT(8)
FDOT(16)

void evaluate_fdph(PYR_EVAL_ARGS) { fdph(ARGS, false); }
void evaluate_fdph_replicated(PYR_EVAL_ARGS) { fdph(ARGS, true); }
void evaluate_fsum2(PYR_EVAL_ARGS) { fsum(ARGS, 2); }
void evaluate_fsum3(PYR_EVAL_ARGS) { fsum(ARGS, 3); }
void evaluate_fsum4(PYR_EVAL_ARGS) { fsum(ARGS, 4); }

void evaluate_bfdot2_bfadd(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size, (void)execution_mode;
  float a[2], b[2];
  for (unsigned k = 0; k < 2; k++) {
    a[k] = bf16_to_float(sources[0][k].u16);
    b[k] = bf16_to_float(sources[1][k].u16);
  }
  // Unlike bfdot2, the products and partial sums stay in single precision, and bf16 rounding
  // happens once, here.
  result[0].u16 = to_bf16(dot2_acc(a, b, bf16_to_float(sources[2][0].u16)));
}

// The bf16 sources are never flushed; the single-precision accumulator and
// result are.
void evaluate_bfdot2_fadd(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size;
  float a[2], b[2];
  for (unsigned k = 0; k < 2; k++) {
    a[k] = bf16_to_float(sources[0][k].u16);
    b[k] = bf16_to_float(sources[1][k].u16);
  }
  float c = float(eval_f(sources[2][0], 32, execution_mode));
  eval_put_f(result[0], 32, dot2_acc(a, b, c), execution_mode);
}

void evaluate_e4m3fn_dot4_fadd(PYR_EVAL_ARGS) { fp8_dot4(ARGS, _zuna_e4m3fn_to_float, _zuna_e4m3fn_to_float); }
void evaluate_e5m2_dot4_fadd(PYR_EVAL_ARGS) { fp8_dot4(ARGS, _zuna_e5m2_to_float, _zuna_e5m2_to_float); }
void evaluate_e4m3fn_e5m2_dot4_fadd(PYR_EVAL_ARGS)
{
  // The formats follow source order: the first source is decoded as e4m3fn and the second as e5m2.
  fp8_dot4(ARGS, _zuna_e4m3fn_to_float, _zuna_e5m2_to_float);
}

// Always single precision: a 64-bit accumulator is first rounded to single and
// the result widened back exactly.
void evaluate_f16dot2_fadd(PYR_EVAL_ARGS)
{
  (void)num_components;
  float a[2], b[2];
  for (unsigned k = 0; k < 2; k++) {
    // Every half is exact in single precision, so this cast loses nothing.
    a[k] = float(eval_f(sources[0][k], 16, execution_mode));
    b[k] = float(eval_f(sources[1][k], 16, execution_mode));
  }
  float c = eval_to_f32(eval_f(sources[2][0], bit_size, execution_mode));
  eval_put_f(result[0], bit_size, dot2_acc(a, b, c), execution_mode);
}

void evaluate_sdot_4x8_iadd(PYR_EVAL_ARGS) { idot(ARGS, S8, S8, WRAP); }
void evaluate_sdot_4x8_iadd_sat(PYR_EVAL_ARGS) { idot(ARGS, S8, S8, SAT_SIGNED); }
// The first source is signed and the second unsigned, so swapping them changes the result. The dot
// can be negative, hence the signed clamp in the saturating form.
void evaluate_sudot_4x8_iadd(PYR_EVAL_ARGS) { idot(ARGS, S8, U8, WRAP); }
void evaluate_sudot_4x8_iadd_sat(PYR_EVAL_ARGS) { idot(ARGS, S8, U8, SAT_SIGNED); }
void evaluate_udot_4x8_uadd(PYR_EVAL_ARGS) { idot(ARGS, U8, U8, WRAP); }
// Four byte products reach at most 260100, so this dot cannot wrap before the clamp, unlike the
// 2x16 form.
void evaluate_udot_4x8_uadd_sat(PYR_EVAL_ARGS) { idot(ARGS, U8, U8, SAT_UNSIGNED); }
void evaluate_sdot_2x16_iadd(PYR_EVAL_ARGS) { idot(ARGS, S16, S16, WRAP); }
void evaluate_sdot_2x16_iadd_sat(PYR_EVAL_ARGS) { idot(ARGS, S16, S16, SAT_SIGNED); }
void evaluate_udot_2x16_uadd(PYR_EVAL_ARGS) { idot(ARGS, U16, U16, WRAP); }
void evaluate_udot_2x16_uadd_sat(PYR_EVAL_ARGS) { idot(ARGS, U16, U16, SAT_UNSIGNED_WRAPPED_DOT); }
