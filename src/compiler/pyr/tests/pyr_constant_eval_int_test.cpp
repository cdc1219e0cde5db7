// Integer arithmetic and bit operations against exact reference formulas:
// every 8-bit operand pair, and sampled 16-, 32- and 64-bit operands with
// __int128 arithmetic.
#include "pyr_constant_eval_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace pyr_constant_eval_int_test {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// How a source is read: signed or unsigned at the call's size, or a 32-bit
// count or field argument.
enum src_kind { S, U, C32, F32 };

// One row drives both sweeps. The formula receives the sources already decoded by read, and may
// return any i128 that agrees with the result modulo 2^bits, because check reduces it. An 8-bit
// iadd of 127 and 1 may return 128, which is compared as 0x80.
struct int_case {
  pyr_op op;
  std::vector<src_kind> srcs;
  // Matters for opcodes whose result is wider or narrower than their operands: find_lsb of an
  // 8-bit zero must give 0xffffffff, not 0xff.
  unsigned out_bits; // 0: the call's size
  std::function<i128(const i128 *v, unsigned n)> ref;
};

i128 p2(unsigned k) { return i128(1) << k; }
// At one bit this is -1 and max_s is 0, so a signed 1-bit true reads as -1 and the saturating
// formulas need no special case.
i128 min_s(unsigned n) { return -p2(n - 1); }
i128 max_s(unsigned n) { return p2(n - 1) - 1; }
// C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
// lowered by one: -7 / 2 gives -3 with a remainder, and becomes -4.
i128 floor_div(i128 a, i128 b)
{
  i128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
i128 clamp(i128 x, i128 lo, i128 hi) { return x < lo ? lo : x > hi ? hi : x; }
// A 1-bit value occupies a byte, so shift counts on it wrap at 8 instead of 1.
unsigned storage(unsigned n) { return n == 1 ? 8 : n; }
// Negative x is sign-extended by the shift, so decoded signed values can be tested bit by bit
// without masking them first.
i128 bit(i128 x, unsigned j) { return (x >> j) & 1; }
// The unsigned pattern of x at n bits.
i128 pat(i128 x, unsigned n) { return x & (p2(n) - 1); }
// Bits of x at or above w are ignored, and a count of zero is the identity. With w = 8 and k = 1,
// 0x81 sends bit 0 to 1 and bit 7 to 0, giving 0x03.
i128 rot_left(i128 x, unsigned k, unsigned w)
{
  i128 r = 0;
  for (unsigned j = 0; j < w; j++)
    r |= bit(x, j) << ((j + k) % w);
  return r;
}
// Rejects a zero divisor and the one signed quotient that does not fit, minimum / -1; the division
// rows return 0 for both. At one bit -1 is also the minimum, so -1 / -1 is rejected too.
bool div_ok(const i128 *v, unsigned n) { return v[1] != 0 && !(v[0] == min_s(n) && v[1] == -1); }

// Reference rotate at N = 1: the bit sits in a byte.
i128 rot(i128 a, i128 count, unsigned n, bool left)
{
  // A right rotation by k is a left rotation by w - k, and the second modulo turns w back into 0
  // when k is 0. At one bit the value moves around eight positions, so it is still in bit 0, the
  // bit check expects, only when the count is a multiple of 8.
  unsigned w = storage(n), k = unsigned(pat(count, 32) % w);
  return rot_left(pat(a, n), left ? k : (w - k) % w, w);
}

// The table is built on first use and shared by both sweeps. Each formula therefore has to hold at
// 1, 8, 16, 32 and 64 bits, and must stay inside i128 for 64-bit operands.
const std::vector<int_case> &cases()
{
  static const std::vector<int_case> c = {
      {pyr_op_iadd, {S, S}, 0, [](const i128 *v, unsigned) { return v[0] + v[1]; }},
      {pyr_op_isub, {S, S}, 0, [](const i128 *v, unsigned) { return v[0] - v[1]; }},
      {pyr_op_iadd3, {S, S, S}, 0, [](const i128 *v, unsigned) { return v[0] + v[1] + v[2]; }},
      {pyr_op_ineg, {S}, 0, [](const i128 *v, unsigned) { return -v[0]; }},
      {pyr_op_iabs, {S}, 0, [](const i128 *v, unsigned) { return v[0] < 0 ? -v[0] : v[0]; }},
      {pyr_op_isign, {S}, 0, [](const i128 *v, unsigned) { return i128((v[0] > 0) - (v[0] < 0)); }},
      {pyr_op_uabs_isub, {S, S}, 0, [](const i128 *v, unsigned) { return v[0] < v[1] ? v[1] - v[0] : v[0] - v[1]; }},
      {pyr_op_uabs_usub, {U, U}, 0, [](const i128 *v, unsigned) { return v[0] < v[1] ? v[1] - v[0] : v[0] - v[1]; }},
      {pyr_op_iadd_sat, {S, S}, 0, [](const i128 *v, unsigned n) { return clamp(v[0] + v[1], min_s(n), max_s(n)); }},
      {pyr_op_isub_sat, {S, S}, 0, [](const i128 *v, unsigned n) { return clamp(v[0] - v[1], min_s(n), max_s(n)); }},
      {pyr_op_uadd_sat, {U, U}, 0, [](const i128 *v, unsigned n) { return clamp(v[0] + v[1], 0, p2(n) - 1); }},
      {pyr_op_usub_sat, {U, U}, 0, [](const i128 *v, unsigned) { return clamp(v[0] - v[1], 0, v[0]); }},
      {pyr_op_ihadd, {S, S}, 0, [](const i128 *v, unsigned) { return floor_div(v[0] + v[1], 2); }},
      {pyr_op_irhadd, {S, S}, 0, [](const i128 *v, unsigned) { return -floor_div(-(v[0] + v[1]), 2); }},
      {pyr_op_uhadd, {U, U}, 0, [](const i128 *v, unsigned) { return (v[0] + v[1]) / 2; }},
      {pyr_op_urhadd, {U, U}, 0, [](const i128 *v, unsigned) { return (v[0] + v[1] + 1) / 2; }},
      {pyr_op_uadd_carry, {U, U}, 0, [](const i128 *v, unsigned n) { return i128(v[0] + v[1] >= p2(n)); }},
      {pyr_op_usub_borrow, {U, U}, 0, [](const i128 *v, unsigned) { return i128(v[0] < v[1]); }},
      {pyr_op_imin, {S, S}, 0, [](const i128 *v, unsigned) { return std::min(v[0], v[1]); }},
      {pyr_op_imax, {S, S}, 0, [](const i128 *v, unsigned) { return std::max(v[0], v[1]); }},
      {pyr_op_umin, {U, U}, 0, [](const i128 *v, unsigned) { return std::min(v[0], v[1]); }},
      {pyr_op_umax, {U, U}, 0, [](const i128 *v, unsigned) { return std::max(v[0], v[1]); }},
      {pyr_op_imul, {S, S}, 0, [](const i128 *v, unsigned) { return v[0] * v[1]; }},
      {pyr_op_amul, {S, S}, 0, [](const i128 *v, unsigned) { return v[0] * v[1]; }},
      {pyr_op_imul_high, {S, S}, 0, [](const i128 *v, unsigned n) { return floor_div(v[0] * v[1], p2(n)); }},
      {pyr_op_umul_high, {U, U}, 0, [](const i128 *v, unsigned n) { return i128((u128(v[0]) * u128(v[1])) >> n); }},
      {pyr_op_imad, {S, S, S}, 0, [](const i128 *v, unsigned) { return v[0] * v[1] + v[2]; }},
      {pyr_op_imadshl_agx, {S, S, S, S}, 0, [](const i128 *v, unsigned n) {
         // The count keeps five bits below 64-bit size and six at 64, so at 8 bits a count of 9
         // shifts everything out instead of wrapping to 1. It was decoded as signed, hence the pat
         // that makes it non-negative before masking.
         return v[0] * v[1] + pat(v[2] * p2(unsigned(pat(v[3], 64) & (n == 64 ? 63 : 31))), n); }},
      {pyr_op_imsubshl_agx, {S, S, S, S}, 0, [](const i128 *v, unsigned n) {
         // The shifted term is cut to n bits before subtracting. With three minimum 64-bit
         // operands and a shift of 63, the uncut expression would be 2^126 + 2^126, which i128
         // cannot hold.
         return v[0] * v[1] - pat(v[2] * p2(unsigned(pat(v[3], 64) & (n == 64 ? 63 : 31))), n); }},
      {pyr_op_idiv, {S, S}, 0, [](const i128 *v, unsigned n) { return div_ok(v, n) ? v[0] / v[1] : 0; }},
      {pyr_op_irem, {S, S}, 0, [](const i128 *v, unsigned n) {
         // The remainder follows the dividend's sign because the quotient truncates: -7 and 3 give
         // -7 - 3 * -2 = -1.
         return div_ok(v, n) ? v[0] - v[1] * (v[0] / v[1]) : 0; }},
      {pyr_op_imod, {S, S}, 0, [](const i128 *v, unsigned n) {
         // With a floored quotient the result follows the divisor's sign instead: -7 and 3 give -7
         // - 3 * -3 = 2.
         return div_ok(v, n) ? v[0] - v[1] * floor_div(v[0], v[1]) : 0; }},
      {pyr_op_udiv, {U, U}, 0, [](const i128 *v, unsigned) { return v[1] ? v[0] / v[1] : 0; }},
      {pyr_op_umod, {U, U}, 0, [](const i128 *v, unsigned) { return v[1] ? v[0] % v[1] : 0; }},
      {pyr_op_udiv_aligned_4, {U}, 0, [](const i128 *v, unsigned) { return v[0] / 4; }},
      {pyr_op_lea_nv, {U, U, C32}, 0, [](const i128 *v, unsigned n) {
         // Unsigned: 64-bit operands shifted by up to 63 overflow i128.
         return i128(u128(v[0]) + u128(v[1]) * u128(p2(unsigned(v[2] % n)))); }},

      {pyr_op_iand, {U, U}, 0, [](const i128 *v, unsigned) { return v[0] & v[1]; }},
      {pyr_op_ior, {U, U}, 0, [](const i128 *v, unsigned) { return v[0] | v[1]; }},
      {pyr_op_ixor, {U, U}, 0, [](const i128 *v, unsigned) { return v[0] ^ v[1]; }},
      {pyr_op_inot, {S}, 0, [](const i128 *v, unsigned) { return -v[0] - 1; }},
      {pyr_op_bitfield_select, {U, U, U}, 0, [](const i128 *v, unsigned n) {
         return (v[0] & v[1]) | (pat(~v[0], n) & v[2]); }},
      {pyr_op_ishl, {S, C32}, 0, [](const i128 *v, unsigned n) { return v[0] * p2(unsigned(v[1] % storage(n))); }},
      {pyr_op_ishr, {S, C32}, 0, [](const i128 *v, unsigned n) { return floor_div(v[0], p2(unsigned(v[1] % storage(n)))); }},
      {pyr_op_ushr, {U, C32}, 0, [](const i128 *v, unsigned n) { return v[0] / p2(unsigned(v[1] % storage(n))); }},
      {pyr_op_urol, {U, C32}, 0, [](const i128 *v, unsigned n) { return rot(v[0], v[1], n, true); }},
      {pyr_op_uror, {U, C32}, 0, [](const i128 *v, unsigned n) { return rot(v[0], v[1], n, false); }},
      {pyr_op_arshift_xor_tlo, {S, C32, U}, 0, [](const i128 *v, unsigned n) {
         // The count wraps at n itself, not at storage(n), so a 1-bit shift of this kind never
         // moves anything. At 32 bits a count of 0x121 keeps 0x21, which wraps to 1.
         return pat(floor_div(v[0], p2(unsigned(v[1] % 256 % n))), n) ^ v[2]; }},
      {pyr_op_lshift_or_tlo, {U, C32, U}, 0, [](const i128 *v, unsigned n) {
         return pat(v[0] * p2(unsigned(v[1] % 256 % n)), n) | v[2]; }},
      {pyr_op_rrot_and_tlo, {U, C32, U}, 0, [](const i128 *v, unsigned n) {
         unsigned k = unsigned(v[1] % 256 % n);
         // Same conversion from right to left rotation as in rot, with zero kept at zero. At 8
         // bits, 0x81 rotated right by 1 is a left rotation by 7, giving 0xc0 before the AND.
         return rot_left(v[0], (n - k) % n, n) & v[2]; }},
      {pyr_op_shrm_qsc, {U, C32, U}, 0, [](const i128 *v, unsigned n) {
         // Here the count wraps at the storage size, as in the plain shifts: a 1-bit true shifted
         // right by 1 becomes 0, whereas a _tlo shift would leave it in place.
         return (v[0] / p2(unsigned(v[1] % storage(n)))) & v[2]; }},
      {pyr_op_shlg_qsc, {U, C32, U}, 0, [](const i128 *v, unsigned n) {
         return pat(v[0] * p2(unsigned(v[1] % storage(n))), n) | v[2]; }},
      {pyr_op_bounds_agx, {S, S, S}, 0, [](const i128 *v, unsigned) { return v[1] > v[2] ? 0 : v[0]; }},
      {pyr_op_bitfield_reverse, {U}, 0, [](const i128 *v, unsigned n) {
         i128 r = 0;
         for (unsigned j = 0; j < n; j++)
           r |= bit(v[0], j) << (n - 1 - j);
         return r; }},
      {pyr_op_bit_count, {U}, 32, [](const i128 *v, unsigned n) {
         i128 r = 0;
         for (unsigned j = 0; j < n; j++)
           r += bit(v[0], j);
         return r; }},
      {pyr_op_find_lsb, {S}, 32, [](const i128 *v, unsigned n) {
         // Zero falls out of the loop to -1, which the 32-bit result width turns into 0xffffffff
         // at every operand size.
         for (unsigned j = 0; j < n; j++)
           if (bit(v[0], j))
             return i128(j);
         return i128(-1); }},
      {pyr_op_ufind_msb, {U}, 32, [](const i128 *v, unsigned n) {
         // The index is signed so that a zero operand ends the loop at -1; an unsigned index would
         // wrap and never fail the test.
         for (int j = int(n) - 1; j >= 0; j--)
           if (bit(v[0], unsigned(j)))
             return i128(j);
         return i128(-1); }},
      {pyr_op_ufind_msb_rev, {U}, 32, [](const i128 *v, unsigned n) {
         // Counts down from the top bit, so the answer is a distance from bit n - 1: 0x10 at 8
         // bits gives 3.
         for (unsigned k = 0; k < n; k++)
           if (bit(v[0], n - 1 - k))
             return i128(k);
         return i128(-1); }},
      {pyr_op_bitnz, {U, C32}, 1, [](const i128 *v, unsigned n) { return bit(v[0], unsigned(v[1] % n)); }},
      {pyr_op_bitz, {U, C32}, 1, [](const i128 *v, unsigned n) { return 1 - bit(v[0], unsigned(v[1] % n)); }},
      {pyr_op_ubitfield_extract, {U, F32, F32}, 0, [](const i128 *v, unsigned n) -> i128 {
         // A field that is empty, negative or reaches past the operand yields 0 and is not
         // clipped: offset 4 with width 5 at 8 bits ends at 9. The sum is taken in i128, so huge
         // arguments cannot wrap back into range.
         if (v[2] == 0 || v[1] < 0 || v[2] < 0 || v[1] + v[2] > n)
           return 0;
         return (v[0] >> unsigned(v[1])) & (p2(unsigned(v[2])) - 1); }},
      {pyr_op_ibitfield_extract, {S, F32, F32}, 0, [](const i128 *v, unsigned n) -> i128 {
         if (v[2] == 0 || v[1] < 0 || v[2] < 0 || v[1] + v[2] > n)
           return 0;
         i128 f = (pat(v[0], n) >> unsigned(v[1])) & (p2(unsigned(v[2])) - 1);
         // Sign-extends from the field's own top bit. Taking 4 bits at offset 4 of 0xf0 gives 15,
         // which is at least 8, so the result is 15 - 16 = -1. The width is at least 1 here, which
         // keeps the exponent non-negative.
         return f >= p2(unsigned(v[2]) - 1) ? f - p2(unsigned(v[2])) : f; }},
      {pyr_op_bitfield_insert, {U, U, F32, F32}, 0, [](const i128 *v, unsigned n) -> i128 {
         // Sizes below 32 are handled as a 32-bit insert. Inserting 0xff with offset 4 and width 8
         // into an 8-bit zero is therefore in range; it makes 0xff0, and check keeps 0xf0.
         unsigned w = n == 64 ? 64 : 32;
         // Tested before the range check, so an empty field returns the base even when its offset
         // is negative or too large.
         if (v[3] == 0)
           return v[0];
         if (v[2] < 0 || v[3] < 0 || v[2] + v[3] > w)
           return 0;
         i128 r = pat(v[0], w);
         for (unsigned j = unsigned(v[2]); j < unsigned(v[2] + v[3]); j++)
           r = (r & ~p2(j)) | (bit(v[1], j - unsigned(v[2])) << j);
         return r; }},
  };
  return c;
}

// Edge-biased random values of n bits.
uint64_t sample(std::mt19937_64 &rng, unsigned n)
{
  static const uint64_t edges[] = {0, 1, 2, ~0ull, ~0ull - 1, 0x8000000000000000ull, 0x7fffffffffffffffull};
  // Shifting an edge down keeps its shape at size n, so the last entry becomes 0x7f at 8 bits. The
  // small entries 1 and 2 shift down to 0 at narrow sizes.
  uint64_t v = rng() % 4 == 0 ? edges[rng() % 7] >> (64 - n) : rng();
  // One draw in eight replaces the value with an unshifted edge, which lets 1, 2 and
  // all-ones-but-one reach narrow sizes through the final mask.
  if (rng() % 8 == 0)
    v = edges[rng() % 7];
  return n == 64 ? v : v & ((1ull << n) - 1);
}

// Signed sources must arrive with no bits set above n, since only bit n - 1 is tested before 2^n
// is subtracted: 0xff at 8 bits becomes 255 - 256 = -1. Counts and field arguments use the low 32
// bits whatever the call's size, as unsigned and signed respectively.
i128 read(uint64_t v, src_kind k, unsigned n)
{
  switch (k) {
  case S: return n == 64 ? i128(int64_t(v)) : (v >> (n - 1) & 1) ? i128(v) - p2(n) : i128(v);
  case U: return i128(v);
  case C32: return i128(uint32_t(v));
  default: return i128(int32_t(v));
  }
}

// The raw array must have four entries even for one-source opcodes, because the failure message
// prints all of them. ASSERT_EQ leaves only this helper, so callers have to test HasFatalFailure
// themselves to stop.
void check(eval_call &e, const int_case &c, unsigned n, const uint64_t *raw)
{
  // Only the slots that srcs describes are filled, so a formula must not read beyond its own
  // source list.
  i128 v[4];
  for (unsigned k = 0; k < c.srcs.size(); k++)
    v[k] = read(raw[k], c.srcs[k], n);
  unsigned ob = c.out_bits ? c.out_bits : n;
  uint64_t want = uint64_t(pat(c.ref(v, n), ob == 1 ? 1 : ob));
  uint64_t got;
  switch (c.srcs.size()) {
  case 1: got = e.one(c.op, n, {raw[0]}); break;
  case 2: got = e.one(c.op, n, {raw[0], raw[1]}); break;
  case 3: got = e.one(c.op, n, {raw[0], raw[1], raw[2]}); break;
  default: got = e.one(c.op, n, {raw[0], raw[1], raw[2], raw[3]}); break;
  }
  // Bits above the result size are ignored, but a 1-bit result is compared over its whole byte:
  // true must be exactly 1, and 0xff would fail. The 64-bit case is separate because shifting by
  // 64 is undefined.
  got &= ob == 64 ? ~0ull : (1ull << (ob == 1 ? 8 : ob)) - 1;
  ASSERT_EQ(got, want) << pyr_op_infos[c.op].name << " @" << n << " (" << raw[0] << ", " << raw[1]
                       << ", " << raw[2] << ", " << raw[3] << ")";
}

// A value for a source of kind k at size n: counts and field arguments near
// the interesting range, others of n bits.
uint64_t gen(std::mt19937_64 &rng, src_kind k, unsigned n)
{
  // Mostly -3 to n + 2, which straddles both ends of the valid range; one draw in sixteen is
  // unrestricted. Negative values are stored as their 32-bit pattern, and read turns them back.
  if (k == F32)
    return rng() % 16 == 0 ? uint64_t(rng()) : uint64_t(uint32_t(int(rng() % (n + 6)) - 3));
  // Half of the counts lie between 0 and 2n + 1, enough to pass the wrap point twice: up to 17 at
  // 8 bits. The others use the full 32 bits.
  if (k == C32)
    return rng() % 2 ? rng() % (2 * n + 2) : uint32_t(rng());
  return sample(rng, n);
}

} // namespace

// The first two sources are enumerated, while later sources and field arguments are drawn at
// random. A count in second place takes each value from 0 to 255.
TEST(PyrConstantEvalInt, Every8BitPair)
{
  eval_call e;
  // A fixed seed makes the random sources repeat from run to run, so a reported failure can be
  // reproduced.
  std::mt19937_64 rng(8);
  for (const int_case &c : cases()) {
    // The inner loop still makes 256 passes at one bit. For an ordinary second source they fold
    // onto two values, so each pair recurs 128 times with fresh random values in any later source.
    for (unsigned n : {1u, 8u}) {
      for (unsigned a = 0; a < (n == 1 ? 2u : 256u); a++) {
        for (unsigned b = 0; b < 256; b++) {
          uint64_t raw[4] = {a, b, 0, 0};
          for (unsigned k = 0; k < c.srcs.size(); k++) {
            // Exhaustive over the first two n-bit (or count) sources.
            if (k >= 2 || (c.srcs[k] == F32))
              raw[k] = gen(rng, c.srcs[k], n);
            else if (c.srcs[k] != C32)
              raw[k] = raw[k] & (n == 1 ? 1 : 0xff);
          }
          // With one source the second loop has nothing to vary, so it ends after b = 0.
          if (c.srcs.size() == 1 && b)
            break;
          check(e, c, n, raw);
          if (HasFatalFailure())
            return;
        }
      }
    }
  }
}

// Each row runs 3000 times at each wider size, with sources drawn by kind. The single generator
// runs through the whole table, so adding or moving a row changes the operands of the rows after
// it.
TEST(PyrConstantEvalInt, SampledWideOperands)
{
  eval_call e;
  std::mt19937_64 rng(64);
  for (const int_case &c : cases()) {
    for (unsigned n : {16u, 32u, 64u}) {
      for (unsigned t = 0; t < 3000; t++) {
        // Cleared for each draw so that sources the opcode does not take print as 0 in a failure
        // message.
        uint64_t raw[4] = {};
        for (unsigned k = 0; k < c.srcs.size(); k++)
          raw[k] = gen(rng, c.srcs[k], n);
        check(e, c, n, raw);
        if (HasFatalFailure())
          return;
      }
    }
  }
}

// The values the fixed-size and vector-shaped opcodes are known by.
TEST(PyrConstantEvalInt, FixedSizeAndShapedOpcodes)
{
  // Several rows show which operand bits count. The 24-bit signed multiply reads 0x00800000 as
  // -2^23, so times 2 it gives 0xff000000, and the unsigned one drops bit 24 of 0x01000001, giving
  // 3. The msad row skips zero bytes of its first source: |16 - 5| + |255 - 5| + 7 = 268.
  run_rows({
      {pyr_op_imul24, 32, {0x00800000, 2}, 0, 0xff000000},
      {pyr_op_umul24, 32, {0x01000001, 3}, 0, 3},
      {pyr_op_imul24_relaxed, 32, {0x01000000, 2}, 0, 0x02000000},
      {pyr_op_imadsh_mix16, 32, {0x00030002, 0x00050007, 1}, 0, 0x000a0001},
      {pyr_op_imad24_qsc, 32, {0x00ffffff, 0x00ffffff, 5}, 0, 6},
      {pyr_op_umad24, 32, {0x01000002, 0xff000003, 1}, 0, 7},
      {pyr_op_imad_32x16_intel, 32, {3, 0x0001ffff, 10}, 0, 7},
      {pyr_op_umad_32x16_intel, 32, {3, 0x0001ffff, 10}, 0, 196615},
      {pyr_op_imul_32x16, 32, {5, 0x0000fffe}, 0, uint32_t(-10)},
      {pyr_op_umul_16x16, 32, {0x00120003, 0x00340005}, 0, 15},
      {pyr_op_imul_2x32_64, 32, {0xffffffff, 0x80000000}, 0, 0x80000000ull},
      {pyr_op_umul_2x32_64, 32, {0xffffffff, 0xffffffff}, 0, 0xfffffffe00000001ull},
      {pyr_op_msad_4x8, 32, {0x00ff0010, 0x05050505, 7}, 0, 268},
      {pyr_op_ilea_agx, 64, {0x1000, 0xffffffff, 4}, 0, 0xff0},
      {pyr_op_ulea_agx, 64, {0x1000, 0xffffffff, 68}, 0, 0xffffffff0ull + 0x1000},
      {pyr_op_bfm, 32, {4, 8}, 0, 0xf00},
      {pyr_op_bfm, 32, {32, 0}, 0, 0},
      {pyr_op_shfr, 32, {1, 0, 1}, 0, 0x80000000},
      {pyr_op_alignbyte_amd, 32, {0x11223344, 0x55667788, 1}, 0, 0x44556677},
      {pyr_op_alignbyte_amd, 32, {0x11223344, 0x55667788, 5}, 0, 0x44556677},
      {pyr_op_bfi, 32, {0x0000ff00, 0x12, 0xaaaaaaaa}, 0, 0xaaaa12aa},
      {pyr_op_bfi, 32, {0, 0x12, 0xaaaaaaaa}, 0, 0xaaaaaaaa},
      {pyr_op_ibfe, 32, {0x80000000, 28, 8}, 0, 0xfffffff8},
      {pyr_op_ubfe, 32, {0x80000000, 28, 8}, 0, 8},
      {pyr_op_ubfe, 32, {0xffffffff, 0, 32}, 0, 0},
      {pyr_op_ibfe, 32, {0x000000f0, 4, 4}, 0, 0xffffffff},
      {pyr_op_extr_agx, 32, {0x89abcdef, 0x01234567, 8, 0}, 0, 0x6789abcd},
      {pyr_op_extr_agx, 32, {0x89abcdef, 0x01234567, 8, 4}, 0, 0xd},
      {pyr_op_extr_agx, 32, {0x89abcdef, 0x01234567, 64, 0}, 0, 0},
      {pyr_op_extr_agx, 32, {0x89abcdef, 0x01234567, 128, 0}, 0, 0x89abcdef},
      {pyr_op_extr_agx, 32, {0x89abcdef, 0x01234567, 8, 32}, 0, 0},
      {pyr_op_ifind_msb, 32, {0xfffffffe}, 0, 0},
      {pyr_op_ifind_msb, 32, {0x7fffffff}, 0, 30},
      {pyr_op_ifind_msb, 32, {0}, 0, 0xffffffff},
      {pyr_op_ifind_msb, 32, {0xffffffff}, 0, 0xffffffff},
      {pyr_op_ifind_msb_rev, 32, {1}, 0, 31},
      {pyr_op_ifind_msb_rev, 32, {0x40000000}, 0, 1},
      {pyr_op_ifind_msb_rev, 32, {0xfffffffe}, 0, 31},
      {pyr_op_ifind_msb_rev, 32, {0}, 0, 0xffffffff},
      {pyr_op_uclz, 32, {0}, 0, 32},
      {pyr_op_uclz, 32, {1}, 0, 31},
      {pyr_op_uclz, 32, {0x80000000}, 0, 0},
      {pyr_op_i32csel_ge, 32, {0, 7, 9}, 0, 7},
      {pyr_op_i32csel_ge, 32, {0x80000000, 7, 9}, 0, 9},
      {pyr_op_i32csel_gt, 32, {0, 7, 9}, 0, 9},
      {pyr_op_i32csel_gt, 32, {1, 7, 9}, 0, 7},
      // Spot checks at the sizes the exhaustive sweep leaves to sampling.
      {pyr_op_ishl, 32, {1, 33}, 0, 2},
      {pyr_op_ishr, 8, {0x80, 9}, 0, 0xc0},
      {pyr_op_urol, 8, {0x81, 8}, 0, 0x81},
      {pyr_op_arshift_and_tlo, 8, {0x80, 1, 0xf0}, 0, 0xc0},
      {pyr_op_lrot_xor_tlo, 8, {0x81, 1, 0xff}, 0, 0xfc},
      {pyr_op_lshift_or_tlo, 32, {1, 0x121, 0}, 0, 2},
      {pyr_op_shlg_qsc, 32, {1, 33, 0x100}, 0, 0x102},
      {pyr_op_andg_qsc, 8, {0xf0, 0x3c, 1}, 0, 0x31},
      {pyr_op_bitfield_insert, 32, {0xffffffff, 0, 4, 8}, 0, 0xfffff00f},
      {pyr_op_bitfield_insert, 32, {0xffffffff, 0, 28, 8}, 0, 0},
      {pyr_op_bitfield_insert, 32, {0xffffffff, 0, 4, 0}, 0, 0xffffffff},
      {pyr_op_bitfield_insert, 32, {0xffffffff, 0, 1, 0x7fffffff}, 0, 0},
      {pyr_op_bitfield_insert, 8, {0, 0xff, 4, 8}, 0, 0xf0},
      {pyr_op_ubitfield_extract, 8, {0xff, 4, 5}, 0, 0},
      {pyr_op_ibitfield_extract, 32, {0xf0, 4, 4}, 0, 0xffffffff},
      {pyr_op_bitnz, 32, {0x10, 36}, 0, 1},
      {pyr_op_iadd_sat, 1, {1, 0}, 0, 1},
      {pyr_op_isub_sat, 1, {0, 1}, 0, 0},
      {pyr_op_imul_high, 16, {0x8000, 0x8000}, 0, 0x4000},
      {pyr_op_umul_high, 32, {0xffffffff, 0xffffffff}, 0, 0xfffffffe},
      {pyr_op_imod, 32, {uint32_t(-7), 3}, 0, 2},
      {pyr_op_irem, 32, {uint32_t(-7), 3}, 0, uint32_t(-1)},
      {pyr_op_imod, 32, {7, uint32_t(-3)}, 0, uint32_t(-2)},
      {pyr_op_idiv, 64, {0x8000000000000000ull, ~0ull}, 0, 0},
      {pyr_op_uabs_isub, 8, {0x80, 127}, 0, 255},
  });
  // Vector-shaped results.
  eval_call e;
  // 0xffffffff squared is 0xfffffffe00000001; adding 1 makes the low word 2 and leaves the high
  // word, returned second, at 0xfffffffe.
  EXPECT_EQ(e.run(pyr_op_umad64_32, 32, {{0xffffffff}, {0xffffffff}, {1}, {0}}),
            (std::vector<uint64_t>{2, 0xfffffffe}));
  // The two words form 2^64 - 1, so adding 1 carries through both and out of the top, where the
  // carry is lost.
  EXPECT_EQ(e.run(pyr_op_uadd64_32, 32, {{0xffffffff}, {0xffffffff}, {1}}),
            (std::vector<uint64_t>{0, 0}));
  // The four results compare the same four bytes with windows one byte further along each time.
  // Every byte then differs by 0, 1, 2 and 3, which sums to 0, 4, 8 and 12.
  EXPECT_EQ(e.run(pyr_op_mqsad_4x8, 32, {{0x04030201}, {0x04030201, 0x08070605}, {0, 0, 0, 0}}, 0, 1),
            (std::vector<uint64_t>{0, 4, 8, 12}));
  // The offset and width pair of bitfield_insert_rulo serves every component.
  EXPECT_EQ(e.run(pyr_op_bitfield_insert_rulo, 32,
                   {{0, 0xffffffff}, {0xff, 0x0}, {4, 8}}),
            (std::vector<uint64_t>{0xff0, 0xfffff00f}));
  // An offset of 32 puts the field past the word, so the base comes back unchanged, unlike
  // bitfield_insert, which gives 0 for a field out of range.
  EXPECT_EQ(e.run(pyr_op_bitfield_insert_rulo, 32, {{0x12345678}, {0xff}, {32, 8}}, 0, 1),
            (std::vector<uint64_t>{0x12345678}));
  // A width beyond the word is cut at its top, so width 40 at offset 0 replaces all 32 bits.
  EXPECT_EQ(e.run(pyr_op_bitfield_insert_rulo, 32, {{0}, {0xffffffff}, {0, 40}}, 0, 1),
            (std::vector<uint64_t>{0xffffffff}));
}

} // namespace pyr_constant_eval_int_test
