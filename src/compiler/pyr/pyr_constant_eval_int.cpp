// Integer arithmetic on constants: every formula is exact (128-bit where a
// 64-bit operation can overflow) and then reduced to the result's width.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"

#include <algorithm>
#include <type_traits>

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Per component: reads K sources at width n (signed or unsigned) and stores
// f(a, b, c, d) reduced to n bits.
template <unsigned K, bool Signed, class F>
void int_op(pyr_const_value *r, unsigned nc, unsigned n, pyr_const_value **s, F f)
{
  using T = std::conditional_t<Signed, int64_t, uint64_t>;
  for (unsigned i = 0; i < nc; i++) {
    // Every slot starts at zero because f takes four arguments whatever K is; the slots from K up
    // stay 0 and the formula leaves them unused.
    T v[4] = {};
    for (unsigned k = 0; k < K; k++)
      v[k] = Signed ? T(eval_i(s[k][i], n)) : T(eval_u(s[k][i], n));
    // f may return a 128-bit, signed or unsigned value. The cast keeps its low 64 bits and
    // eval_put the low n, so wrapping happens only here, after any clamp or shift in the formula.
    eval_put(r[i], n, uint64_t(f(v[0], v[1], v[2], v[3])));
  }
}

// One evaluator: k sources read signed (T int64_t) or unsigned (uint64_t) at
// width N, the formula expr over a, b, c, d.
#define INT_EVAL(k, name, T, width, expr)                                                    \
  void evaluate_##name(PYR_EVAL_ARGS)                                                        \
  {                                                                                          \
    (void)execution_mode, (void)bit_size;                                                    \
    const unsigned N = width;                                                                \
    int_op<k, std::is_signed_v<T>>(result, num_components, N, sources,                       \
                                   [N](T a, T b, T c, T d) {                                 \
                                     (void)a, (void)b, (void)c, (void)d, (void)N;            \
                                     return expr;                                            \
                                   });                                                       \
  }
#define SIGNED(k, name, expr) INT_EVAL(k, name, int64_t, bit_size, expr)
// Sources arrive zero-extended, so comparisons, divisions and right shifts in expr see the true
// unsigned value at the width.
#define UNSIGNED(k, name, expr) INT_EVAL(k, name, uint64_t, bit_size, expr)
// The 32-bit opcodes ignore the bit size.
#define SIGNED32(k, name, expr) INT_EVAL(k, name, int64_t, 32, expr)
#define UNSIGNED32(k, name, expr) INT_EVAL(k, name, uint64_t, 32, expr)

// Signed overflow is undefined in C++, so wrapping sums and products go through uint64_t. The low
// N bits are the same for either signedness.
uint64_t u(int64_t x) { return uint64_t(x); }

// The sum must be formed in 128 bits before it gets here: at 64 bits, INT64_MAX + 1 would already
// have wrapped. At 8 bits, 127 + 1 = 128 comes back as 127.
i128 clamp_s(i128 x, unsigned n) { return std::clamp<i128>(x, eval_min(n), eval_max(n)); }

// Division and remainder: by zero and MIN / -1 give 0.
bool div_defined(int64_t a, int64_t b, unsigned n) { return b != 0 && !(a == eval_min(n) && b == -1); }

// The result takes the sign of the divisor, while C++ % takes that of the dividend. The caller
// must first rule out b == 0 and MIN / -1 with div_defined.
int64_t imod(int64_t a, int64_t b)
{
  int64_t r = a % b;
  // With -7 and 3, r is -1 and the signs differ, so the result is 2; with 7 and -3, r is 1 and the
  // result is -2. An exact division keeps 0.
  return r != 0 && ((a < 0) != (b < 0)) ? r + b : r;
}

// Shift term of the agx multiply-shift-add forms: count from d's pattern.
uint64_t shl_term(int64_t c, int64_t d, unsigned n) { return u(c) << (d & (n == 64 ? 63 : 31)); }

// Sums the absolute differences of four byte pairs, at most 4 × 255 = 1020. The operands are not
// interchangeable, since a zero byte in a masks its pair.
uint32_t sad(uint32_t a, uint32_t b)
{
  uint32_t sum = 0;
  for (unsigned j = 0; j < 4; j++) {
    int x = (a >> 8 * j) & 0xff, y = (b >> 8 * j) & 0xff;
    // A byte of 0 in a adds nothing whatever b holds: 0 against 50 adds 0, while 5 against 9 adds
    // 4.
    if (x)
      sum += uint32_t(x > y ? x - y : y - x);
  }
  return sum;
}

} // namespace

// The wrapping forms need no width check, because the store cuts the result: at 8 bits 127 + 1 is
// stored as 0x80. The halving forms further down shift a 128-bit sum, so the carry survives and
// signed results round down: (-1 + -2) >> 1 is -2.
SIGNED(2, iadd, u(a) + u(b))
SIGNED(3, iadd3, u(a) + u(b) + u(c))
SIGNED(2, isub, u(a) - u(b))
SIGNED(1, ineg, 0 - u(a))
SIGNED(1, iabs, a < 0 ? 0 - u(a) : u(a))
SIGNED(1, isign, a < 0 ? -1 : a > 0 ? 1 : 0)
SIGNED(2, uabs_isub, a < b ? u(b) - u(a) : u(a) - u(b))
UNSIGNED(2, uabs_usub, a < b ? b - a : a - b)

SIGNED(2, iadd_sat, clamp_s(i128(a) + b, N))
SIGNED(2, isub_sat, clamp_s(i128(a) - b, N))
UNSIGNED(2, uadd_sat, std::min<u128>(u128(a) + b, eval_mask(N)))
UNSIGNED(2, usub_sat, a < b ? 0 : a - b)
SIGNED(2, ihadd, (i128(a) + b) >> 1)
SIGNED(2, irhadd, (i128(a) + b + 1) >> 1)
UNSIGNED(2, uhadd, (u128(a) + b) >> 1)
UNSIGNED(2, urhadd, (u128(a) + b + 1) >> 1)
UNSIGNED(2, uadd_carry, u128(a) + b > eval_mask(N) ? 1 : 0)
UNSIGNED(2, usub_borrow, a < b ? 1 : 0)

SIGNED(2, imin, std::min(a, b))
SIGNED(2, imax, std::max(a, b))
UNSIGNED(2, umin, std::min(a, b))
UNSIGNED(2, umax, std::max(a, b))

SIGNED(2, imul, u(a) * u(b))
SIGNED(2, amul, u(a) * u(b))
SIGNED(2, imul_high, (i128(a) * b) >> N)
UNSIGNED(2, umul_high, (u128(a) * b) >> N)
SIGNED32(2, imul24_relaxed, u(a) * u(b))

SIGNED(3, imad, u(a) * u(b) + u(c))
SIGNED32(3, imad24_qsc, u(eval_sext(u(a), 24) * eval_sext(u(b), 24)) + u(c))
UNSIGNED32(3, umad24, (a & 0xffffff) * (b & 0xffffff) + c)
UNSIGNED32(3, umad24_relaxed, a * b + c)
SIGNED32(3, imad_32x16_intel, u(a) * u(eval_sext(u(b), 16)) + u(c))
SIGNED(4, imadshl_agx, u(a) * u(b) + shl_term(c, d, N))
SIGNED(4, imsubshl_agx, u(a) * u(b) - shl_term(c, d, N))

SIGNED(2, idiv, div_defined(a, b, N) ? a / b : 0)
UNSIGNED(2, udiv, b ? a / b : 0)
SIGNED(2, irem, div_defined(a, b, N) ? a % b : 0)
SIGNED(2, imod, div_defined(a, b, N) ? imod(a, b) : 0)
UNSIGNED(2, umod, b ? a % b : 0)
UNSIGNED(1, udiv_aligned_4, a >> 2)

void evaluate_lea_nv(PYR_EVAL_ARGS)
{
  (void)execution_mode;
  unsigned n = bit_size;
  for (unsigned i = 0; i < num_components; i++) {
    // n is a power of two, so the mask takes the count modulo the width and keeps the shift
    // defined: at 32 bits a count of 33 shifts by 1.
    unsigned k = sources[2][i].u32 & (n - 1);
    eval_put(result[i], n, eval_u(sources[0][i], n) + (eval_u(sources[1][i], n) << k));
  }
}

// The sum is added to the accumulator c and wraps at 32 bits. The first source is the one whose
// zero bytes mask their pairs.
UNSIGNED32(3, msad_4x8, c + sad(uint32_t(a), uint32_t(b)))

void evaluate_mqsad_4x8(PYR_EVAL_ARGS)
{
  (void)num_components, (void)bit_size, (void)execution_mode;
  uint32_t a = sources[0][0].u32;
  // The two words of source 1 form one 8-byte window. Result k compares a with bytes k to k + 3,
  // so the last step reads bytes 3 to 6 and byte 7 is never used. Each result has its own
  // accumulator in source 2.
  uint64_t bytes = sources[1][0].u32 | uint64_t(sources[1][1].u32) << 32;
  for (unsigned k = 0; k < 4; k++)
    result[k].u32 = sources[2][k].u32 + sad(a, uint32_t(bytes >> 8 * k));
}
