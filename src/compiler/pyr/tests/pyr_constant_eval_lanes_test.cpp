// Comparisons and selections, whole-vector comparisons, dot products and
// sums, packing and lane operations: edge cases as tables of raw bits.
#include "pyr_constant_eval_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pyr_constant_eval_lanes_test {

namespace {

// Flush and rounding controls are separate bits for each float size, so a row can combine them
// with | or set the one for another size to show that it has no effect.
constexpr unsigned FZ16 = PYR_FC_FLUSH_DENORMS_16, FZ32 = PYR_FC_FLUSH_DENORMS_32;
constexpr unsigned RTZ16 = PYR_FC_ROUND_TO_ZERO_16, RTZ32 = PYR_FC_ROUND_TO_ZERO_32;
// Sources are raw bit patterns, so one constant serves both readings: NZ32 is -0.0 to a float
// opcode and the most negative value to a 32-bit integer opcode.
constexpr uint64_t NAN32 = 0x7fc00000, INF32 = 0x7f800000, ONE32 = 0x3f800000, NZ32 = 0x80000000;
constexpr uint64_t NAN16 = 0x7e00, INF16 = 0x7c00;
constexpr uint64_t ALL = ~uint64_t(0);

// Trailing fields may be left out, which gives mode 0, the first source's component count and
// cleared result slots. Expected slots are compared over all 64 bits, so a nonzero fill shows
// which bits or slots the opcode leaves alone.
struct row {
  pyr_op op;
  unsigned bit_size;
  // Indexed by source, then by component; check has room for sixteen of each.
  std::vector<std::vector<uint64_t>> sources;
  std::vector<uint64_t> expect; // result slots, starting from component 0
  unsigned mode = 0;
  unsigned num_components = ~0u; // ~0u: that of the first source
  uint64_t fill = 0;           // what the result slots hold before the call
};

// Each row is evaluated on fresh buffers, so nothing carries over between rows. A row must list as
// many sources as its opcode reads, because the pointers after the last one listed are never set.
void check(const std::vector<row> &rows)
{
  for (const row &r : rows) {
    // Zeroed sources make a component that the row does not list read as 0.
    pyr_const_value src[16][16] = {}, out[16];
    pyr_const_value *ptrs[16];
    for (unsigned k = 0; k < r.sources.size(); k++) {
      // Whole 64-bit slots are written, which lets a row place stray bits above the operand size
      // and prove that they are ignored.
      for (unsigned c = 0; c < r.sources[k].size(); c++)
        src[k][c].u64 = r.sources[k][c];
      ptrs[k] = src[k];
    }
    for (auto &o : out)
      o.u64 = r.fill;
    // The default count comes from the first source, so opcodes whose result has another shape
    // rely on ignoring it, or the row gives a count explicitly.
    unsigned nc = r.num_components != ~0u ? r.num_components : unsigned(r.sources[0].size());
    pyr_eval_const_opcode(r.op, out, nc, r.bit_size, ptrs, r.mode);
    // Only the listed slots are compared, so a row that cares about an untouched slot must list
    // its fill value. EXPECT_EQ lets the remaining rows run after a mismatch.
    for (unsigned i = 0; i < r.expect.size(); i++)
      EXPECT_EQ(out[i].u64, r.expect[i])
          << pyr_op_infos[r.op].name << " at " << r.bit_size << " bits, mode 0x" << std::hex
          << r.mode << ", component " << i;
  }
}

// With a NaN operand the ordered forms, fneo and ford included, give false, and the unordered
// forms give true. The two zeros are equal as floats but differ under ieq, which compares bits.
TEST(PyrConstantEvalCompare, FloatComparisonsAndNaN)
{
  // 1 < 1 + 2^-52 holds only if the comparison is done in double, since both sides would round to
  // 1 in single. The filled rows show how much is written: a true feq32 sets the low 32 bits and a
  // false 16-bit _tlo clears the low 16, with the rest of the slot kept.
  check({
      {pyr_op_feq, 32, {{NAN32}, {NAN32}}, {0}},
      {pyr_op_fneo, 32, {{NAN32}, {NAN32}}, {0}},
      {pyr_op_ford, 32, {{NAN32}, {NAN32}}, {0}},
      {pyr_op_fneu, 32, {{NAN32}, {NAN32}}, {1}},
      {pyr_op_fequ, 32, {{NAN32}, {NAN32}}, {1}},
      {pyr_op_funord, 32, {{NAN32}, {ONE32}}, {1}},
      {pyr_op_flt, 32, {{NAN32}, {ONE32}}, {0}},
      {pyr_op_fge, 32, {{ONE32}, {NAN32}}, {0}},
      {pyr_op_fltu, 32, {{NAN32}, {ONE32}}, {1}},
      {pyr_op_fgeu, 32, {{ONE32}, {NAN32}}, {1}},
      {pyr_op_feq, 32, {{0}, {NZ32}}, {1}},
      {pyr_op_ieq, 32, {{0}, {NZ32}}, {0}},
      {pyr_op_flt, 32, {{0x7f7fffff}, {INF32}}, {1}},
      // Denormal flushing follows the operands' own size only.
      {pyr_op_flt, 32, {{0}, {1}}, {1}},
      {pyr_op_flt, 32, {{0}, {1}}, {0}, FZ32},
      {pyr_op_flt, 32, {{0}, {1}}, {1}, FZ16},
      {pyr_op_feq, 16, {{0x8001}, {0}}, {1}, FZ16},
      {pyr_op_fge, 64, {{f64_bits(1.0)}, {f64_bits(1.0 - 0x1p-53)}}, {1}},
      {pyr_op_flt, 64, {{f64_bits(1.0)}, {f64_bits(1.0 + 0x1p-52)}}, {1}},
      // Encodings: 32-bit booleans keep the upper half, _tlo fills the size.
      {pyr_op_feq32, 64, {{f64_bits(2.0)}, {f64_bits(2.0)}}, {0xabcdabcdffffffff}, 0, ~0u, 0xabcdabcdabcdabcd},
      {pyr_op_feq_tlo, 64, {{f64_bits(2.0)}, {f64_bits(2.0)}}, {ALL}},
      {pyr_op_feq_tlo, 16, {{0x3c00}, {0x3c00}}, {0xffff}},
      {pyr_op_fneu_tlo, 16, {{0x3c00}, {0x3c00}}, {0xffff0000}, 0, ~0u, 0xffff5555},
      {pyr_op_flt32, 16, {{0xbc00}, {0x3c00}}, {0xffffffff}},
  });
}

// Normal and denormal are told apart at the exact boundary for each size, such as 0x0400 against
// 0x03ff at 16 bits; zero and infinity are not normal either. The set-on-compare opcodes return
// 1.0 in the operand's own format, so true is 0x3c00 at 16 bits.
TEST(PyrConstantEvalCompare, ClassificationAndSetOnCompare)
{
  check({
      {pyr_op_fisfinite, 32, {{INF32, NAN32, 1, NZ32}}, {0, 0, 1, 1}},
      {pyr_op_fisfinite32, 16, {{INF16, 0x3ff}}, {0, 0xffffffff}},
      {pyr_op_fisnormal, 16, {{0x0400, 0x03ff, INF16, 0}}, {1, 0, 0, 0}},
      {pyr_op_fisnormal, 16, {{0x03ff}}, {0}, FZ16},
      {pyr_op_fisnormal, 32, {{0x00800000, 0x7f7fffff, NAN32}}, {1, 1, 0}},
      {pyr_op_fisnormal, 64, {{0x0010000000000000, 0x000fffffffffffff}}, {1, 0}},
      {pyr_op_seq, 16, {{0x4000}, {0x4000}}, {0x3c00}},
      {pyr_op_seq, 16, {{0x4000}, {0x4000}}, {0x3c00}, RTZ16},
      {pyr_op_seq, 32, {{NAN32}, {NAN32}}, {0}},
      {pyr_op_sne, 32, {{NAN32}, {NAN32}}, {ONE32}},
      {pyr_op_slt, 64, {{f64_bits(-1)}, {f64_bits(1)}}, {f64_bits(1.0)}},
      {pyr_op_sge, 32, {{NAN32}, {0}}, {0}},
  });
}

// One-bit operands follow their signedness: ilt of 1 and 0 is -1 < 0, hence true, while ult is 1 <
// 0, hence false. At 8 bits 0x80 is likewise -128 or 128, which reverses the answer against 0x7f.
TEST(PyrConstantEvalCompare, IntegerComparisons)
{
  check({
      {pyr_op_ilt, 1, {{1}, {0}}, {1}},  // true reads as -1
      {pyr_op_ult, 1, {{1}, {0}}, {0}},
      {pyr_op_ige, 1, {{0}, {1}}, {1}},
      {pyr_op_ieq_tlo, 8, {{0x7f}, {0x7f}}, {0xff}},
      {pyr_op_ieq_tlo, 1, {{1}, {1}}, {1}},
      {pyr_op_ilt, 8, {{0x80}, {0x7f}}, {1}},
      {pyr_op_ult, 8, {{0x80}, {0x7f}}, {0}},
      {pyr_op_ige32, 64, {{0x8000000000000000}, {0}}, {0}},
      {pyr_op_uge_tlo, 64, {{0x8000000000000000}, {0}}, {ALL}},
      {pyr_op_ine32, 16, {{0x10001}, {0x20001}}, {0}}, // only the low 16 bits count
  });
}

TEST(PyrConstantEvalCompare, Selections)
{
  // Bit-copying and float selections differ in what happens to the chosen value. With FZ32 set,
  // bcsel returns the denormal 1 intact while fcsel returns 0, and fcsel also quiets a signaling
  // NaN, turning 0x7f800001 into 0x7fc00001. For the integer conditions NZ32 is the minimum
  // integer, so i32csel_ge takes the third source, whereas fcsel_ge sees a zero and takes the
  // second.
  check({
      // The bit-copying selections never flush.
      {pyr_op_bcsel, 32, {{1, 0}, {1, 1}, {2, 2}}, {1, 2}, FZ32},
      {pyr_op_b32csel, 16, {{0}, {0x1111}, {0x2222}}, {0x2222}},
      {pyr_op_bcsel_tlo, 16, {{0x8000, 0x10000}, {7, 7}, {9, 9}}, {7, 9}},
      {pyr_op_icsel_eqz, 32, {{0, 5}, {7, 7}, {9, 9}}, {7, 9}},
      {pyr_op_i32csel_ge, 32, {{0, NZ32}, {7, 7}, {9, 9}}, {7, 9}},
      {pyr_op_i32csel_gt, 32, {{0, NZ32, 1}, {7, 7, 7}, {9, 9, 9}}, {9, 9, 7}},
      // fcsel: NaN counts as non-zero; -0.0 equals zero.
      {pyr_op_fcsel, 32, {{NAN32, NZ32}, {ONE32, ONE32}, {0, 0}}, {ONE32, 0}},
      {pyr_op_fcsel_ge, 32, {{NAN32, NZ32}, {ONE32, ONE32}, {0, 0}}, {0, ONE32}},
      {pyr_op_fcsel_gt, 32, {{NAN32, NZ32}, {ONE32, ONE32}, {0, 0}}, {0, 0}},
      {pyr_op_fcsel, 32, {{ONE32}, {1}, {0}}, {0}, FZ32},
      {pyr_op_fcsel, 32, {{ONE32}, {1}, {0}}, {1}},
      {pyr_op_fcsel, 32, {{ONE32, ONE32}, {0x7f800001, INF32}, {0, 0}}, {0x7fc00001, INF32}},
      {pyr_op_b32fcsel_mdg, 16, {{0xffffffff, 0}, {0x3c00, 0x3c00}, {0x4000, 0x4000}}, {0x3c00, 0x4000}},
  });
}

// One boolean covers all components. Identical NaN patterns fail a float comparison but pass an
// integer one, and zeros of opposite sign do the reverse. A denormal equals zero only when
// flushing is on for the operands' own size.
TEST(PyrConstantEvalCompare, WholeVectorComparisons)
{
  check({
      {pyr_op_ball_fequal3, 32, {{ONE32, ONE32, NAN32}, {ONE32, ONE32, NAN32}}, {0}},
      {pyr_op_bany_fnequal3, 32, {{NAN32, ONE32, ONE32}, {ONE32, ONE32, ONE32}}, {1}},
      {pyr_op_ball_fequal2, 32, {{NAN32, NAN32}, {NAN32, NAN32}}, {0}},
      {pyr_op_ball_iequal2, 32, {{NAN32, NAN32}, {NAN32, NAN32}}, {1}},
      {pyr_op_ball_fequal2, 32, {{0, ONE32}, {NZ32, ONE32}}, {1}},
      {pyr_op_ball_iequal2, 32, {{0, ONE32}, {NZ32, ONE32}}, {0}},
      {pyr_op_ball_fequal2, 32, {{1, ONE32}, {0, ONE32}}, {1}, FZ32},
      {pyr_op_ball_fequal2, 32, {{1, ONE32}, {0, ONE32}}, {0}},
      {pyr_op_ball_fequal2, 32, {{1, ONE32}, {0, ONE32}}, {0}, FZ16},
      {pyr_op_b32all_iequal4, 32, {{1, 2, 3, 4}, {1, 2, 3, 4}}, {0xffffffff}},
      {pyr_op_b32any_inequal4, 32, {{1, 2, 3, 4}, {1, 2, 3, 4}}, {0x1234000000000000}, 0, ~0u, 0x1234000055555555},
      {pyr_op_b32any_fnequal2, 64, {{f64_bits(1), f64_bits(2)}, {f64_bits(1), f64_bits(3)}}, {0xffffffff}},
      {pyr_op_ball_iequal2, 1, {{1, 0}, {1, 0}}, {1}},
      {pyr_op_bany_inequal2, 1, {{1, 0}, {1, 1}}, {1}},
      {pyr_op_bany_inequal2, 16, {{0x10001, 2}, {1, 2}}, {0}},
  });
  // Sixteen components are read and one result is written, whatever count
  // the caller passes.
  std::vector<uint64_t> v(16, 5), w(16, 5);
  // The vectors differ only in the last component, so a comparison that stopped any earlier would
  // call them equal.
  w[15] = 6;
  // Counts of 1 and 4 are passed on purpose. Slot 1 must still hold the fill value 77, which shows
  // that just one result was stored.
  check({{pyr_op_ball_iequal16, 32, {v, w}, {0, 77}, 0, 1, 77},
         {pyr_op_bany_inequal16, 32, {v, w}, {1, 77}, 0, 4, 77}});
}

// Rounding order is part of the expected result, so reordering the terms of a dot product, even
// where the mathematical sum is the same, can break these rows.
TEST(PyrConstantEvalDot, RoundingOrder)
{
  // With x = 1 + 2^-12, x * x is 1 + 2^-11 + 2^-24. Fused onto -1 it keeps the last term and gives
  // 0x3a000400; with the pairs swapped, the product rounds alone to 1 + 2^-11 and the result is
  // 0x3a000000. In the 16-bit row 65504 * 2 would overflow a half, yet subtracting 65504
  // afterwards still gives 65504. The fsum4 row loses its first 1 against 1e8 and so ends at 1,
  // not 2.
  check({
      // Pair 1 is fused into the rounded product of pair 0.
      {pyr_op_fdot2, 32, {{0xbf800000, 0x3f800800}, {0x3f800000, 0x3f800800}}, {0x3a000400}},
      {pyr_op_fdot2, 32, {{0x3f800800, 0xbf800000}, {0x3f800800, 0x3f800000}}, {0x3a000000}},
      // 16-bit intermediates stay in single precision.
      {pyr_op_fdot2, 16, {{0x7bff, 0x7bff}, {0x4000, 0xbc00}}, {0x7bff}},
      {pyr_op_fdot2, 32, {{1, 0}, {0x7f000000, 0}}, {0x34800000}},
      {pyr_op_fdot2, 32, {{1, 0}, {0x7f000000, 0}}, {0}, FZ32},
      {pyr_op_fsum3, 32, {{f32_bits(1e8f), f32_bits(-1e8f), ONE32}}, {ONE32}},
      {pyr_op_fsum4, 32, {{ONE32, f32_bits(1e8f), f32_bits(-1e8f), ONE32}}, {ONE32}},
      {pyr_op_fdph, 32, {{f32_bits(1), f32_bits(2), f32_bits(3)}, {f32_bits(4), f32_bits(5), f32_bits(6), f32_bits(7)}}, {0x421c0000}},
      {pyr_op_fdph, 64, {{f64_bits(1), f64_bits(2), f64_bits(3)}, {f64_bits(4), f64_bits(5), f64_bits(6), f64_bits(7)}}, {f64_bits(39)}},
      // The round-toward-zero bit of 32 bits is not honoured by dot products.
      {pyr_op_fsum2, 32, {{ONE32, f32_bits(0x3p-25f)}}, {0x3f800001}, RTZ32},
  });
  // fdot3 = fma(a0, b0, fma(a2, b2, a1 * b1)): only pair 1 rounds alone.
  float e = 0x1p-12f;
  std::vector<uint64_t> a = {f32_bits(-1), f32_bits(1 + e), f32_bits(1 + e)},
                        b = {f32_bits(1), f32_bits(1 + e), f32_bits(-(1 + e))};
  // Kept in a float so that the product is rounded before the fused steps use it: the exact 1 +
  // 2^-11 + 2^-24 lies halfway between two floats and goes to the even one, 1 + 2^-11.
  float p1 = (1 + e) * (1 + e);
  float want = std::fma(-1.0f, 1.0f, std::fma(1 + e, -(1 + e), p1));
  check({{pyr_op_fdot3, 32, {a, b}, {f32_bits(want)}}});
  // fdot4 and the long forms: pair N-2 rounds alone, then N-1, then N-3 down.
  for (unsigned n : {4u, 5u, 8u, 16u}) {
    std::vector<uint64_t> x(n), y(n);
    float fx[16], fy[16];
    for (unsigned k = 0; k < n; k++) {
      // Small offsets of alternating sign give the products more bits than a float can hold, so
      // the order of rounding can show in the sum.
      fx[k] = 1 + float(k + 1) * 0x1p-13f * ((k & 1) ? -1.0f : 1.0f);
      fy[k] = (k % 3 ? 1.5f : -0.75f) + float(k) * 0x1p-15f;
      x[k] = f32_bits(fx[k]);
      y[k] = f32_bits(fy[k]);
    }
    // This is the single product that rounds by itself; each later pair is fused into the running
    // sum. For n = 4 the pairs are taken in the order 2, 3, 1, 0.
    float s = fx[n - 2] * fy[n - 2];
    s = std::fma(fx[n - 1], fy[n - 1], s);
    // The decrement sits in the condition, so the body sees n - 3 down to 0 and the unsigned index
    // never wraps inside it.
    for (unsigned k = n - 2; k-- > 0;)
      s = std::fma(fx[k], fy[k], s);
    // Any length other than 4, 5 or 8 falls through to fdot16, so a length added to the loop needs
    // its own arm here.
    pyr_op op = n == 4 ? pyr_op_fdot4 : n == 5 ? pyr_op_fdot5 : n == 8 ? pyr_op_fdot8 : pyr_op_fdot16;
    check({{op, 32, {x, y}, {f32_bits(s)}}});
  }
}

// Replicated forms write the same sum to as many slots as the component count says: with a count
// of 4 the fifth slot keeps its fill of 9, and with a count of 0 nothing is written.
TEST(PyrConstantEvalDot, ReplicatedAndSmallFormats)
{
  std::vector<uint64_t> a = {ONE32, f32_bits(2), f32_bits(3)};
  // The small formats are tested with encodings of 1.0: 0x38 in E4M3FN and 0x3c in E5M2, so four
  // unit products plus 0.5 make 4.5. The 64-bit f16dot2_fadd row loses the 2^-40 of its addend, so
  // the sum does not keep double precision. Its 32-bit row shows that half sources are flushed by
  // the 16-bit control, not by that of the result size.
  check({
      {pyr_op_fdot3_replicated, 32, {a, a}, {f32_bits(14), f32_bits(14), f32_bits(14), f32_bits(14), 9}, 0, 4, 9},
      {pyr_op_fdot3_replicated, 32, {a, a}, {9}, 0, 0, 9},
      {pyr_op_fdph_replicated, 16, {{0x3c00, 0x3c00, 0x3c00}, {0x3c00, 0x3c00, 0x3c00, 0x3c00}}, {0x4400, 0x4400}, 0, 2},
      // bf16 rounding: ties to even, NaN quieted, carry into the exponent.
      {pyr_op_bfdot2, 0, {{0x3f80, 0}, {0x3f80, 0}}, {0x3f80}},
      {pyr_op_bfdot2, 0, {{0x3f80, 0x3f80}, {0x3f80, 0x3f80}}, {0x4000}},
      {pyr_op_bfdot2, 0, {{0x3f80, 0x3f80}, {0x3f80, 0x3f80}}, {0x4000}, FZ16 | FZ32 | RTZ16 | RTZ32},
      {pyr_op_bfdot2, 0, {{0x7f7f, 0x7f7f}, {0x3f80, 0x3f80}}, {0x7f80}},
      {pyr_op_bfdot2, 0, {{0x7f81, 0}, {0x3f80, 0}}, {0x7fc1}},
      // bf16 sources are never flushed (0x0001 is a bf16 denormal).
      {pyr_op_bfdot2, 0, {{0x0001, 0}, {0x3f80, 0}}, {0x0001}, FZ16 | FZ32},
      {pyr_op_bfdot4, 0, {{0x3f80, 0x3f80, 0x3f80, 0x3f80}, {0x4000, 0x4000, 0x4000, 0x4000}}, {0x4100}},
      {pyr_op_bfdot2_bfadd, 0, {{0x3f80, 0x3f80}, {0x3f80, 0x3f80}, {0x3f80}}, {0x4040}},
      {pyr_op_bfdot2_fadd, 0, {{0x3f80, 0x3f80}, {0x3f80, 0x3f80}, {f32_bits(0.5f)}}, {f32_bits(2.5f)}},
      {pyr_op_bfdot2_fadd, 0, {{0, 0}, {0, 0}, {1}}, {0}, FZ32},
      {pyr_op_e4m3fn_dot4_fadd, 0, {{0x38383838}, {0x38383838}, {f32_bits(0.5f)}}, {0x40900000}},
      {pyr_op_e5m2_dot4_fadd, 0, {{0x3c3c3c3c}, {0x3c3c3c3c}, {0}}, {0x40800000}},
      {pyr_op_e4m3fn_e5m2_dot4_fadd, 0, {{0x00000038}, {0x0000003c}, {0}}, {ONE32}},
      {pyr_op_f16dot2_fadd, 64, {{0, 0}, {0, 0}, {f64_bits(1 + 0x1p-40)}}, {0x3ff0000000000000}},
      {pyr_op_f16dot2_fadd, 16, {{0x3c00, 0x3c00}, {0x4000, 0x4000}, {0x3c00}}, {0x4500}},
      {pyr_op_f16dot2_fadd, 32, {{0x0001, 0}, {0x3c00, 0}, {0}}, {0}, FZ16},
  });
  // Called directly because check compares exact bits, while here any NaN pattern is acceptable in
  // the result.
  pyr_const_value s0[1], s1[1], s2[1], out[1] = {};
  s0[0].u32 = 0x7f, s1[0].u32 = 0x38, s2[0].u32 = 0; // E4M3FN NaN
  pyr_const_value *ptrs[3] = {s0, s1, s2};
  pyr_eval_const_opcode(pyr_op_e4m3fn_dot4_fadd, out, 1, 32, ptrs, 0);
  EXPECT_TRUE(std::isnan(bits_f32(out[0].u32)));
}

TEST(PyrConstantEvalDot, PackedIntegers)
{
  // Two products of -32768 by itself sum to 2^31, which wraps to 0x80000000 or saturates to
  // 0x7fffffff. In the unsigned 2x16 form only the final addition saturates: 2 * 65535^2 has
  // already wrapped to 0xfffc0002, and adding 0x00040000 to that then clamps to all ones. In
  // sudot, 0xff is -1 in the first source and 255 in the second, giving -255.
  check({
      {pyr_op_sdot_2x16_iadd, 0, {{0x80008000}, {0x80008000}, {0}}, {0x80000000}},
      {pyr_op_sdot_2x16_iadd_sat, 0, {{0x80008000}, {0x80008000}, {0}}, {0x7fffffff}},
      {pyr_op_udot_2x16_uadd_sat, 0, {{0xffffffff}, {0xffffffff}, {0}}, {0xfffc0002}},
      {pyr_op_udot_2x16_uadd_sat, 0, {{0xffffffff}, {0xffffffff}, {0x00040000}}, {0xffffffff}},
      {pyr_op_udot_2x16_uadd, 0, {{0xffffffff}, {0xffffffff}, {3}}, {0xfffc0005}},
      {pyr_op_sudot_4x8_iadd, 0, {{0xff}, {0xff}, {0}}, {0xffffff01}},
      {pyr_op_sdot_4x8_iadd, 0, {{0xff}, {0xff}, {0}}, {1}},
      {pyr_op_sdot_4x8_iadd_sat, 0, {{0x01010101}, {0x01010101}, {0x7ffffffe}}, {0x7fffffff}},
      {pyr_op_sdot_4x8_iadd_sat, 0, {{0x01010101}, {0xffffffff}, {0x80000001}}, {0x80000000}},
      {pyr_op_sudot_4x8_iadd_sat, 0, {{0xff}, {0xff}, {0x80000000}}, {0x80000000}},
      {pyr_op_udot_4x8_uadd, 0, {{0xffffffff, 1}, {0xffffffff, 1}, {0xffffffff, 1}}, {0x3f803, 2}},
      {pyr_op_udot_4x8_uadd_sat, 0, {{0xffffffff}, {0xffffffff}, {0xfffff000}}, {0xffffffff}},
  });
}

TEST(PyrConstantEvalPack, MovesVectorsAndIntegerPacking)
{
  // A 16-bit mov writes only the low half of a 32-bit fill, which is why 0xabcd survives. vec3
  // takes one component from each source and returns three even though the row passes a count of
  // 7. The integer packs clamp before narrowing: 40000 becomes 32767, -40000 becomes -32768 and
  // 70000 becomes 65535.
  check({
      {pyr_op_mov, 16, {{0x12345678, 0xffff}}, {0xabcd5678, 0xabcdffff}, 0, ~0u, 0xabcdabcd},
      {pyr_op_mov, 1, {{1, 0}}, {1, 0}},
      {pyr_op_vec3, 8, {{0x101}, {0x102}, {0x103}}, {1, 2, 3}, 0, 7},
      {pyr_op_pack_32_4x8_split, 0, {{1}, {2}, {3}, {0x84}}, {0x84030201}},
      {pyr_op_pack_64_2x32, 0, {{0x11111111, 0x22222222}}, {0x2222222211111111}},
      {pyr_op_unpack_64_4x16, 0, {{0x4444333322221111}}, {0x1111, 0x2222, 0x3333, 0x4444}},
      {pyr_op_pack_sint_2x16, 0, {{40000, uint32_t(-40000)}}, {0x80007fff}},
      {pyr_op_pack_uint_2x16, 0, {{70000, 5}}, {0x0005ffff}},
      {pyr_op_unpack_32_2x16_split_y, 0, {{0x12345678}}, {0x1234}},
  });
}

TEST(PyrConstantEvalPack, HalfAndNormalizedPacking)
{
  // Half floats step by 2^-10 just above 1, so this value lies three quarters of a step up:
  // rounding to nearest gives 0x3c01 and truncating gives 0x3c00.
  uint64_t tie = f32_bits(1 + 0x1p-11f + 0x1p-12f);
  // RTZ16 does not change pack_half_2x16; only the rtz opcode truncates. Normalized packing
  // clamps, scales and rounds ties to even: 0.5 * 32767 = 16383.5 becomes 0x4000, and -2 becomes
  // -32767, 0x8001. NaN packs as the lower bound, which is -1 for snorm and 0 for unorm. When
  // unpacking, the extra code 0x8000 is held at -1.
  check({
      {pyr_op_pack_half_2x16, 0, {{ONE32, f32_bits(-2)}}, {0xc0003c00}},
      {pyr_op_pack_half_2x16, 0, {{tie, 0}}, {0x3c01}},
      {pyr_op_pack_half_2x16, 0, {{tie, 0}}, {0x3c01}, RTZ16},
      {pyr_op_pack_half_2x16_split, 0, {{tie}, {ONE32}}, {0x3c003c01}},
      {pyr_op_pack_half_2x16_rtz_split, 0, {{tie}, {0}}, {0x3c00}},
      {pyr_op_pack_half_2x16, 0, {{0x00000001, NZ32 | 1}}, {0x80000000}, FZ32},
      {pyr_op_unpack_half_2x16, 0, {{0x00010001}}, {0x33800000, 0x33800000}},
      {pyr_op_unpack_half_2x16, 0, {{0x80010001}}, {0, NZ32}, FZ16},
      {pyr_op_unpack_half_x_dxil, 0, {{0xffff3c00, 0x4000}}, {ONE32, f32_bits(2)}},
      {pyr_op_pack_snorm_2x16, 32, {{f32_bits(-2), NAN32}}, {0x80018001}},
      {pyr_op_pack_snorm_2x16, 32, {{f32_bits(0.5f), ONE32}}, {0x7fff4000}},
      {pyr_op_pack_snorm_2x16, 16, {{0x3800, 0x3c00}}, {0x7fff4000}},
      {pyr_op_pack_snorm_2x16, 64, {{f64_bits(0.5), f64_bits(-1)}}, {0x80014000}},
      {pyr_op_pack_unorm_2x16, 32, {{f32_bits(0.5f), f32_bits(-1)}}, {0x00008000}},
      {pyr_op_pack_unorm_4x8, 0, {{f32_bits(0.5f), NAN32, f32_bits(2), f32_bits(-1)}}, {0x00ff0080}},
      {pyr_op_unpack_snorm_2x16, 0, {{0x80000000}}, {0, 0xbf800000}},
      {pyr_op_unpack_snorm_4x8, 0, {{0x8081007f}}, {ONE32, 0, 0xbf800000, 0xbf800000}},
      {pyr_op_unpack_unorm_4x8, 0, {{0xff00}}, {0, ONE32, 0, 0}},
      {pyr_op_unpack_unorm_2x16, 0, {{0xffff0000}}, {0, ONE32}},
  });
  // -0.5 * 127 = -63.5 rounds to the even -64 (0xc0); 1 gives 127; -7 and NaN
  // give -127 (0x81).
  check({{pyr_op_pack_snorm_4x8, 0, {{f32_bits(-0.5f), f32_bits(1), f32_bits(-7), NAN32}}, {0x81817fc0}}});
}

TEST(PyrConstantEvalPack, FieldsInterleaveAndPermutes)
{
  // An extract index past the value gives 0, but a huge one can wrap: in the u16 row 0x10000000 *
  // 16 is 2^32, so lane 0 is read, while the signed form gives 0 for the same index. Interleave
  // places the first source in the even bits and the second in the odd ones, using only the low
  // half of 32-bit operands. In byte_perm_amd, selectors 0 to 3 pick from the second source and 4
  // to 7 from the first; prmt_nv counts its two data words in the opposite order.
  check({
      {pyr_op_extract_u16, 32, {{0x12345678, 0x12345678, 0x12345678}, {1, 2, 0x10000000}}, {0x1234, 0, 0x5678}},
      {pyr_op_extract_i16, 32, {{0x12345678}, {0x10000000}}, {0}},
      {pyr_op_extract_i8, 32, {{0x12345678}, {0xffffffff}}, {0}},
      {pyr_op_extract_i8, 16, {{0x80}, {0}}, {0xff80}},
      {pyr_op_extract_u8, 64, {{0x8877665544332211}, {7}}, {0x88}},
      {pyr_op_extract_i16, 64, {{0x8877665544332211}, {3}}, {0xffffffffffff8877}},
      {pyr_op_extract_u8, 64, {{0x8877665544332211}, {0x2000000000000000}}, {0x11}}, // shift wraps to 0
      {pyr_op_extract_i16, 8, {{0x85}, {0}}, {0x85}},
      {pyr_op_insert_u16, 32, {{0x12345678}, {1}}, {0x56780000}},
      {pyr_op_insert_u8, 16, {{0x12345678}, {1}}, {0x7800}},
      {pyr_op_insert_u8, 16, {{0x1234}, {2}}, {0}},
      {pyr_op_interleave, 32, {{0xffff}, {0}}, {0x55555555}},
      {pyr_op_interleave, 32, {{0}, {0xffff}}, {0xaaaaaaaa}},
      {pyr_op_interleave, 32, {{0xffff0000}, {0x10000}}, {0}},
      {pyr_op_interleave, 1, {{1}, {1}}, {3}},
      {pyr_op_interleave, 8, {{0xff}, {0}}, {0x5555}},
      {pyr_op_byte_perm_amd, 0, {{0x80000000}, {0}, {0x0c0b0d00}}, {0x00ffff00}},
      {pyr_op_byte_perm_amd, 0, {{0x44332211}, {0x88776655}, {0x07060504}}, {0x44332211}},
      {pyr_op_byte_perm_amd, 0, {{0}, {0x8000}, {0x0a090908}}, {0x000000ff}},
      {pyr_op_prmt_nv, 0, {{0x00003210}, {0x44332211}, {0x88776655}}, {0x44332211}},
      {pyr_op_prmt_nv, 0, {{0x00007654}, {0x44332211}, {0x88776655}}, {0x88776655}},
      {pyr_op_prmt_nv, 0, {{0xffff0008}, {0x00000080}, {0}}, {0x808080ff}},
  });
}

// These packs treat NaN differently from the normalized packs above: the signed 2x8 form turns it
// into 0, not -1. Its results sit in 16-bit lanes with the sign extended, so -1 is stored as
// 0xff81.
TEST(PyrConstantEvalPack, HardwarePackingAndByteLanes)
{
  // In the r11g11b10 rows negative values become 0, and infinity and NaN keep their kind. The
  // largest half, 65504, goes to blue's largest finite code 0x3df although the next step up would
  // be infinity. The byte-lane rows show that no carry crosses lanes: 0xf0 + 0x20 stops at 0xff in
  // each byte, and 0x80 * 0x80 / 255 rounds to 0x40.
  check({
      {pyr_op_pack_2x16_to_snorm_2x8_v3d, 0, {{0x3c00bc00, 0x0000bc00}}, {0x007fff81, 0x0000ff81}},
      {pyr_op_pack_2x16_to_snorm_2x8_v3d, 0, {{0x7e00c400}}, {0x0000ff81}},
      {pyr_op_pack_2x16_to_unorm_2x8_v3d, 0, {{0x4000b800, 0x00003800}}, {0x00ff0000, 0x80}},
      {pyr_op_pack_2x16_to_unorm_2x10_v3d, 0, {{0x3c003800, 0x7e00c000}}, {0x03ff0200, 0}},
      {pyr_op_pack_2x16_to_unorm_10_2_v3d, 0, {{0x3c003800}}, {0x00030200}},
      {pyr_op_pack_4x16_to_4x8_v3d, 0, {{0x44332211}, {0x88776655}}, {0x77553311}},
      {pyr_op_pack_uint_32_to_r10g10b10a2_v3d, 0, {{0xffffffff}, {0xffffffff}}, {0xffffffff}},
      {pyr_op_pack_uint_32_to_r10g10b10a2_v3d, 0, {{0x00020001}, {0x00030002}}, {0xc0200801}},
      // r11g11b10: r in bits 0-10, g in 11-21, b in 22-31.
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0x3c00}, {0}}, {0x3c0}},
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{INF16}, {0}}, {0x7c0}},
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{NAN16}, {0}}, {0x7c1}},
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0xbc00 | 0xfc000000}, {0}}, {0}},
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0x3c000000}, {0x7bff}}, {0x3dfu << 22 | 0x3c0u << 11}},
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0x0001}, {0}}, {0}},  // 2^-24 is below half the smallest step
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0x0010}, {0}}, {1}},  // 2^-20
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0x3dff}, {0}}, {0x3e0}}, // 1.4995 rounds to 1.5
      {pyr_op_pack_32_to_r11g11b10_v3d, 0, {{0x3fff}, {0}}, {0x400}}, // the carry raises the exponent
      {pyr_op_umul_unorm_4x8_vc4, 0, {{0xff80ff01}, {0xff80ff01}}, {0xff40ff00}},
      {pyr_op_usadd_4x8_vc4, 0, {{0xf0f0f0f0}, {0x20202020}}, {0xffffffff}},
      {pyr_op_ussub_4x8_vc4, 0, {{0x10101010}, {0x20202020}}, {0}},
      {pyr_op_umax_4x8_vc4, 0, {{0x01ff02fe}, {0xff01fe02}}, {0xfffffefe}},
      {pyr_op_umin_4x8_vc4, 0, {{0x01ff02fe}, {0xff01fe02}}, {0x01010202}},
  });
}

} // namespace

} // namespace pyr_constant_eval_lanes_test
