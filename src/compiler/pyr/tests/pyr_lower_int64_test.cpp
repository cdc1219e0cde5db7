// 64-bit integer lowering: every sequence on edge values against host
// arithmetic, a sweep of value pairs against the unlowered operations, random
// shaders (with subgroup operations) through the interpreter harness, and
// what the pass must leave alone.
#include <bit>
#include <cmath>
#include <random>

#include "pyr_alu_lowering_test_util.h"

namespace pyr_lower_int64_test {

namespace {

// Builds small shaders around 64-bit integer operations, runs pyr_lower_int64 on them and checks
// the values that come out. Most checks go through lowered(), which evaluates a one-value shader
// before and after the pass, looks for leftover 64-bit ALU instructions and returns the lowered
// value for comparison with host arithmetic; bin, shift and un feed it constants. Tests that need
// several values at once, or a result the unlowered operation need not share, call eval_lowered
// themselves. The last two tests build whole shaders on lower_shader, one to compare memory over
// random inputs and one to see which instructions the pass leaves.
pyr_def *k64(pyr_builder *b, uint64_t v) { return pyr_imm_intN_t(b, v, 64); }
pyr_def *k32(pyr_builder *b, uint32_t v) { return pyr_imm_int(b, int32_t(v)); }

// The pass on its own, for callers that compare results or progress and do not want the leftover
// check that lowered() runs inside its callback.
bool lower_int64(pyr_shader *s) { return pyr_lower_int64(s); }

// The value after lowering, checked against the unlowered run too; no
// 64-bit ALU but packs and unpacks may be left.
uint64_t lowered(const std::function<pyr_def *(pyr_builder *)> &build,
                 const std::function<void(pyr_shader *)> &setup = {}, bool compare = true)
{
  // The leftover check sits inside the callback because the lowered shader is at hand there; what
  // eval_lowered hands back here is values, a report and the progress flag.
  lowered_eval r = eval_lowered(build, [](pyr_shader *s) {
    bool progress = pyr_lower_int64(s);
    // The exempt operations join two 32-bit words, take them apart or move the whole value. Any
    // other 64-bit ALU instruction means a sequence was lowered halfway, and the shader is printed
    // to show which.
    EXPECT_EQ(count_alu_of_size(s, 64, {pyr_op_pack_64_2x32_split, pyr_op_unpack_64_2x32_split_x,
                                        pyr_op_unpack_64_2x32_split_y, pyr_op_mov}), 0u)
        << pyr_shader_as_str(s, nullptr);
    return progress;
  }, pyr_test_backend_options(), setup);
  EXPECT_TRUE(r.report.empty()) << r.report;
  EXPECT_TRUE(r.progress);
  // A gtest ASSERT cannot be used in a function that returns a value, so the sizes are tested by
  // hand. Without the early return, the indexing below would read from an empty vector.
  if (r.after.size() != 1 || r.before.size() != 1) {
    ADD_FAILURE() << "no value";
    return 0;
  }
  // Callers pass false when the unlowered run is known to follow another rule, as with the
  // rounding modes in ConversionsRoundAsTheShaderAsks; the host value is then the one check on the
  // result.
  if (compare) {
    EXPECT_EQ(r.after[0], r.before[0]) << "lowered and unlowered differ";
  }
  return r.after[0];
}

uint64_t bin(pyr_op op, uint64_t x, uint64_t y)
{
  return lowered([&](pyr_builder *b) { return pyr_build_alu2(b, op, k64(b, x), k64(b, y)); });
}
uint64_t shift(pyr_op op, uint64_t x, uint32_t s)
{
  // The count is a 32-bit constant even though the shifted value has 64 bits.
  return lowered([&](pyr_builder *b) { return pyr_build_alu2(b, op, k64(b, x), k32(b, s)); });
}
uint64_t un(pyr_op op, uint64_t x)
{
  return lowered([&](pyr_builder *b) { return pyr_build_alu1(b, op, k64(b, x)); });
}
// Kept as unsigned bit patterns, since lowered() returns raw bits; signed expectations in the
// tests are cast to uint64_t for the same reason.
const uint64_t neg7 = uint64_t(-7), neg3 = uint64_t(-3), neg1 = ~0ull;

TEST(PyrLowerInt64, ShiftsAndBitScans)
{
  const uint64_t x = 0x8123456789abcdefull;
  // The counts sit on both sides of the word boundary at 32 and past the full width. Counts wrap
  // modulo 64, so 64 shifts by 0 and 100 by 36; the host side needs the explicit mask because C++
  // leaves a shift by 64 or more undefined.
  for (uint32_t s : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 100u}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(shift(pyr_op_ishl, x, s), x << (s & 63));
    EXPECT_EQ(shift(pyr_op_ushr, x, s), x >> (s & 63));
    // The top bit of x is set, so an arithmetic shift that filled with zeros would show at every
    // nonzero effective count.
    EXPECT_EQ(shift(pyr_op_ishr, x, s), uint64_t(int64_t(x) >> (s & 63)));
  }
  // 2^40 is a little more than 10^12, so the quotient lies between -1 and 0 and the arithmetic
  // shift rounds it down to -1, all ones.
  EXPECT_EQ(shift(pyr_op_ishr, uint64_t(-1000000000000ll), 40), uint64_t(-1000000000000ll >> 40));
  // With no bit set the scans give -1 as a 32-bit value, hence 0xffffffff here and not 64 ones.
  EXPECT_EQ(un(pyr_op_ufind_msb, 0), 0xffffffffu);
  EXPECT_EQ(un(pyr_op_find_lsb, 0), 0xffffffffu);
  // Bit 40 is bit 8 of the high word, so the scan of that word has to have 32 added: 8 + 32 = 40.
  EXPECT_EQ(un(pyr_op_ufind_msb, 1ull << 40), 40u);
  EXPECT_EQ(un(pyr_op_find_lsb, 1ull << 40), 40u);
  EXPECT_EQ(un(pyr_op_ufind_msb, 5), 2u);
  // Both words have a bit set and the low word must win, giving bit 3 and not 40.
  EXPECT_EQ(un(pyr_op_find_lsb, (1ull << 40) | 8), 3u);
  EXPECT_EQ(un(pyr_op_bit_count, x), uint64_t(__builtin_popcountll(x)));
  // Reversal has to swap the two words as well as reverse each one: bit 0 of the low word ends up
  // as bit 31 of the high word.
  EXPECT_EQ(un(pyr_op_bitfield_reverse, 1), 1ull << 63);
}

TEST(PyrLowerInt64, ExtractsAndBitfields)
{
  // The eight bytes all differ and each has its top bit set, so a wrong index gives a wrong number
  // and a missing sign extension shows. Byte 7 is 0xf1, byte 1 is 0x97, and 16-bit piece 1 is
  // 0xb5a6.
  const uint64_t x = 0xf1e2d3c4b5a69788ull;
  auto extract = [&](pyr_op op, uint32_t index) {
    return lowered([&](pyr_builder *b) { return pyr_build_alu2(b, op, k64(b, x), k32(b, index)); });
  };
  EXPECT_EQ(extract(pyr_op_extract_u16, 3), 0xf1e2u);
  EXPECT_EQ(extract(pyr_op_extract_i16, 3), uint64_t(int64_t(int16_t(0xf1e2))));
  EXPECT_EQ(extract(pyr_op_extract_u8, 7), 0xf1u);
  EXPECT_EQ(extract(pyr_op_extract_i8, 7), uint64_t(int64_t(int8_t(0xf1))));
  EXPECT_EQ(extract(pyr_op_extract_u8, 1), 0x97u);
  EXPECT_EQ(extract(pyr_op_extract_i16, 1), uint64_t(int64_t(int16_t(0xb5a6))));
  auto bfe = [&](pyr_op op, uint32_t offset, uint32_t bits) {
    return lowered([&](pyr_builder *b) { return pyr_build_alu3(b, op, k64(b, x), k32(b, offset), k32(b, bits)); });
  };
  // Bits 36 to 47 lie wholly in the high word; the field is 0xd3c.
  EXPECT_EQ(bfe(pyr_op_ubitfield_extract, 36, 12), (x >> 36) & 0xfff);
  // The field reaches the top bit, so extracting 0xf1e as signed must equal a plain arithmetic
  // shift by 52.
  EXPECT_EQ(bfe(pyr_op_ibitfield_extract, 52, 12), uint64_t(int64_t(x) >> 52));
  // A width of 0 must give 0. It is an edge of its own because counts wrap modulo 64: a right
  // shift by 64 - 0 would shift by nothing and return the value unmasked.
  EXPECT_EQ(bfe(pyr_op_ubitfield_extract, 5, 0), 0u);
}

TEST(PyrLowerInt64, ComparesAndMinMax)
{
  // Equal high words: the low words decide, unsigned.
  const uint64_t a = 0x0000000580000000ull, c = 0x000000057fffffffull;
  // Taken as signed numbers, the low words 0x80000000 and 0x7fffffff would order the other way
  // round, so a signed compare of the low half fails here.
  EXPECT_EQ(bin(pyr_op_ige, a, c), 1u);
  EXPECT_EQ(bin(pyr_op_ige, c, a), 0u);
  EXPECT_EQ(bin(pyr_op_ilt, neg1, 0), 1u);
  EXPECT_EQ(bin(pyr_op_ult, neg1, 0), 0u);
  EXPECT_EQ(bin(pyr_op_ieq, a, a), 1u);
  EXPECT_EQ(bin(pyr_op_ine, a, a ^ 1), 1u);
  // The same operands give opposite answers by signedness: -3 is the smaller one signed, but as
  // unsigned bits it is close to 2^64, so umin picks 5.
  EXPECT_EQ(bin(pyr_op_imin, neg3, 5), neg3);
  EXPECT_EQ(bin(pyr_op_umin, neg3, 5), 5u);
  EXPECT_EQ(bin(pyr_op_imax, neg3, a), a);
  EXPECT_EQ(bin(pyr_op_umax, neg3, a), neg3);
  EXPECT_EQ(un(pyr_op_iabs, neg7), 7u);
  // The low word is 0, so the 1 added after inverting must carry into the high word: ~1 + 1 gives
  // 0xffffffff above a zero low word.
  EXPECT_EQ(un(pyr_op_ineg, 1ull << 32), uint64_t(-(1ll << 32)));
  EXPECT_EQ(un(pyr_op_isign, neg7), neg1);
  // The low word is 0, so the sign and the test for nonzero both have to look at the high word.
  EXPECT_EQ(un(pyr_op_isign, 1ull << 40), 1u);
  EXPECT_EQ(un(pyr_op_isign, 0), 0u);
}

TEST(PyrLowerInt64, MultipliesAndDivisions)
{
  // As a signed number x is negative and y positive, so the signed and unsigned high halves of the
  // product differ.
  const uint64_t x = 0xfedcba9876543210ull, y = 0x0123456789abcdefull;
  EXPECT_EQ(bin(pyr_op_imul, x, y), x * y);
  EXPECT_EQ(bin(pyr_op_umul_high, x, y), uint64_t((unsigned __int128)x * y >> 64));
  EXPECT_EQ(bin(pyr_op_imul_high, x, y), uint64_t(((__int128)int64_t(x) * int64_t(y)) >> 64));
  // -1 times -1 is 1, whose high half is 0; an unsigned multiply of the same bits would leave a
  // high half of 2^64 - 2.
  EXPECT_EQ(bin(pyr_op_imul_high, neg1, neg1), 0u);
  // Nearly the largest 32-bit product, 0xfffffffd00000002, which shows whether the high word of a
  // widening multiply is right.
  EXPECT_EQ(lowered([](pyr_builder *b) { return pyr_umul_2x32_64(b, k32(b, 0xffffffff), k32(b, 0xfffffffe)); }),
            0xffffffffull * 0xfffffffeull);
  EXPECT_EQ(lowered([](pyr_builder *b) { return pyr_imul_2x32_64(b, k32(b, uint32_t(-5)), k32(b, 7)); }),
            uint64_t(-35));

  // imod takes the sign of the divisor and irem that of the dividend: -7 is -3 * 3 + 2 for the
  // first and -2 * 3 - 1 for the second.
  EXPECT_EQ(bin(pyr_op_imod, neg7, 3), 2u);
  EXPECT_EQ(bin(pyr_op_irem, neg7, 3), neg1);
  EXPECT_EQ(bin(pyr_op_imod, 7, neg3), uint64_t(-2));
  // A remainder of 0 must stay 0. Correcting by the divisor whenever the signs of the operands
  // differ would give 3.
  EXPECT_EQ(bin(pyr_op_imod, uint64_t(-9), 3), 0u);
  // Division truncates toward zero, so -7 / 2 is -3 and not the -4 an arithmetic shift would give.
  EXPECT_EQ(bin(pyr_op_idiv, neg7, 2), neg3);
  // A 32-bit divisor below the dividend's high word: both phases.
  EXPECT_EQ(bin(pyr_op_udiv, x, 12345), x / 12345);
  EXPECT_EQ(bin(pyr_op_umod, x, 12345), x % 12345);
  // A divisor of 2^40: only the second phase contributes.
  EXPECT_EQ(bin(pyr_op_udiv, x, 1ull << 40), x >> 40);
  EXPECT_EQ(bin(pyr_op_umod, x, 1ull << 40), x & ((1ull << 40) - 1));
  // Both operands have a nonzero high word and the quotient is small: 224, with a remainder of
  // 240.
  EXPECT_EQ(bin(pyr_op_udiv, x, y), x / y);
}

TEST(PyrLowerInt64, DivisionByZeroTakesEveryStep)
{
  // No special case: every subtraction fits, so the quotient is all ones
  // and the remainder the dividend.
  lowered_eval r = eval_lowered([](pyr_builder *b) { return pyr_udiv(b, k64(b, 1234567), k64(b, 0)); }, lower_int64);
  // Calls eval_lowered directly because bin() would also require the unlowered run to agree, and
  // this result comes from the lowered sequence's own steps.
  ASSERT_TRUE(r.report.empty()) << r.report;
  EXPECT_EQ(r.after, std::vector<uint64_t>{neg1});
  r = eval_lowered([](pyr_builder *b) { return pyr_umod(b, k64(b, 1234567), k64(b, 0)); }, lower_int64);
  EXPECT_EQ(r.after, std::vector<uint64_t>{1234567});
}

TEST(PyrLowerInt64, ConversionsRoundAsTheShaderAsks)
{
  // The setup callback stores the mode in the shader info, and the comparison with the unlowered
  // run is made for mode 0 alone.
  auto to_f = [](pyr_op op, uint64_t x, uint32_t mode = 0) {
    return lowered([&](pyr_builder *b) { return pyr_build_alu1(b, op, k64(b, x)); },
                   [&](pyr_shader *s) { s->info.float_controls_execution_mode = mode; },
                   // Constant evaluation of the unlowered conversion rounds to nearest.
                   mode == 0);
  };
  // 2^64 - 1 has more bits than a float can hold, and the nearest float is 2^64 itself.
  EXPECT_EQ(to_f(pyr_op_u2f32, neg1), std::bit_cast<uint32_t>(18446744073709551616.0f));
  // Under this mode the same input must stop at the float just below 2^64, so the lowered code has
  // to read the shader's mode and not round to nearest regardless.
  EXPECT_EQ(to_f(pyr_op_u2f32, neg1, 1024), 0x5f7fffffu);
  // 2^53 + 1 lies halfway between two doubles and goes to the even one, 2^53. The next line has
  // the tie at 2^53 + 3, which goes up to 2^53 + 4, so always rounding down or always up fails one
  // of them.
  EXPECT_EQ(to_f(pyr_op_u2f64, (1ull << 53) + 1), std::bit_cast<uint64_t>(9007199254740992.0));
  EXPECT_EQ(to_f(pyr_op_u2f64, (1ull << 53) + 3), std::bit_cast<uint64_t>(9007199254740996.0));
  // Zero has no leading one to normalize by and must still come out as the bits of +0.0.
  EXPECT_EQ(to_f(pyr_op_u2f64, 0), 0u);
  EXPECT_EQ(to_f(pyr_op_i2f64, neg1), std::bit_cast<uint64_t>(-1.0));
  EXPECT_EQ(to_f(pyr_op_i2f32, uint64_t(-123456789012ll)), std::bit_cast<uint32_t>(-123456789012.0f));
  // 1000 is 1.953125 * 2^9: the biased half exponent is 24 and the fraction 0x3d0, together
  // 0x63d0.
  EXPECT_EQ(to_f(pyr_op_u2f16, 1000), 0x63d0u);

  auto to_i = [](pyr_op op, pyr_def *(*value)(pyr_builder *)) {
    return lowered([&](pyr_builder *b) { return pyr_build_alu1(b, op, value(b)); });
  };
  // Conversion to integer drops the fraction toward zero, so -3.5 becomes -3; rounding down would
  // give -4.
  EXPECT_EQ(to_i(pyr_op_f2i64, [](pyr_builder *b) { return pyr_imm_float(b, -3.5f); }), uint64_t(-3));
  EXPECT_EQ(to_i(pyr_op_f2u64, [](pyr_builder *b) { return pyr_imm_floatN_t(b, 1099511627776.75, 64); }),
            1ull << 40);
  // Half floats between 512 and 1024 are 0.5 apart, so 1000.5 is exact in the source and the
  // truncation is really tested.
  EXPECT_EQ(to_i(pyr_op_f2u64, [](pyr_builder *b) { return pyr_imm_floatN_t(b, 1000.5, 16); }), 1000u);
  EXPECT_EQ(to_i(pyr_op_f2i64, [](pyr_builder *b) { return pyr_imm_floatN_t(b, -1e15, 64); }),
            uint64_t(-1000000000000000ll));
  // The source is narrow and has its top bit set: i2i64 must copy that bit through both words,
  // while u2u64 on the next line must leave the upper bits 0.
  EXPECT_EQ(to_i(pyr_op_i2i64, [](pyr_builder *b) { return pyr_imm_intN_t(b, 0x80, 8); }), uint64_t(-128));
  EXPECT_EQ(to_i(pyr_op_u2u64, [](pyr_builder *b) { return pyr_imm_intN_t(b, 0x8000, 16); }), 0x8000u);
  EXPECT_EQ(un(pyr_op_i2i16, 0x123456789abcdefull), 0xcdefu);
}

// Pairs of awkward values through every binary operation: the lowered run
// against the unlowered one.
TEST(PyrLowerInt64, ValuePairSweep)
{
  // The fixed seed gives the same values in every run, so a failing pair can be found again.
  std::mt19937_64 rng(7);
  // These sit where the two words interact: a lone bit at the top of either word, a full low word,
  // and a value with 1 in both words.
  std::vector<uint64_t> values = {0, 1, neg1, neg7, 0x80000000, 0xffffffff, (1ull << 32) + 1, 1ull << 63,
                                  0x7fffffffffffffffull};
  for (int i = 0; i < 3; i++)
    values.push_back(rng() >> (rng() & 63));
  static const pyr_op ops[] = {pyr_op_iadd, pyr_op_isub, pyr_op_imul, pyr_op_imul_high, pyr_op_umul_high,
                               pyr_op_ilt,  pyr_op_ult,  pyr_op_ige,  pyr_op_uge,       pyr_op_ieq,
                               pyr_op_imin, pyr_op_umax, pyr_op_ixor, pyr_op_udiv,      pyr_op_umod,
                               pyr_op_idiv, pyr_op_irem, pyr_op_imod};
  for (pyr_op op : ops) {
    SCOPED_TRACE(pyr_op_infos[op].name);
    bool division = op == pyr_op_udiv || op == pyr_op_umod || op == pyr_op_idiv || op == pyr_op_irem ||
                    op == pyr_op_imod;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    // Divisions are long: fewer divisors, of every width and sign.
    std::vector<uint64_t> divisors = {3, neg7, 0xffffffff, (1ull << 32) + 1, values.back(), 1ull << 63};
    for (uint64_t x : values)
      for (uint64_t y : division ? divisors : values)
        pairs.push_back({x, y});
    // Pairs are evaluated up to four at a time as the components of one vector, which saves
    // shaders and runs the lowering on several components. Twelve values give 144 pairs, or 72 for
    // divisions, so each batch has four; the smaller sizes would take up a remainder if the lists
    // changed length.
    for (size_t start = 0; start < pairs.size();) {
      size_t count = 1;
      for (size_t n : {4, 3, 2})
        if (pairs.size() - start >= n) {
          count = n;
          break;
        }
      lowered_eval r = eval_lowered([&](pyr_builder *b) {
        pyr_def *comps[16];
        for (size_t i = 0; i < count; i++) {
          pyr_def *v = pyr_build_alu2(b, op, k64(b, pairs[start + i].first), k64(b, pairs[start + i].second));
          // Comparisons yield 1-bit values, which are widened to 32-bit integers before they are
          // collected as results.
          comps[i] = v->bit_size == 1 ? pyr_b2i32(b, v) : v;
        }
        return count == 1 ? comps[0] : pyr_vec(b, comps, unsigned(count));
      }, lower_int64);
      ASSERT_TRUE(r.report.empty()) << r.report;
      EXPECT_EQ(r.after, r.before) << "pairs from " << start;
      start += count;
    }
  }
}

// Random per-invocation values through every lowered operation, subgroup
// operations included, before and after the pass.
TEST(PyrLowerInt64, RandomInputsThroughTheHarness)
{
  lower_shader s;
  // The inputs are 32-bit words, so each 64-bit value is packed from two channels of one slot.
  auto in64 = [&](unsigned slot) { return pyr_pack_64_2x32(&s.b, s.in(slot, 2)); };
  pyr_def *x = in64(0), *y = in64(1);
  pyr_def *sh = s.in(2);
  // Divisors of every width, never 0.
  pyr_def *d = pyr_ior_imm(&s.b, pyr_ushr(&s.b, y, pyr_iand_imm(&s.b, sh, 63)), 1);
  unsigned slot = 0;
  auto out = [&](pyr_def *v) { s.out_wide(slot++, v); };

  for (pyr_op op : {pyr_op_iadd, pyr_op_isub, pyr_op_imul, pyr_op_imul_high, pyr_op_umul_high, pyr_op_iand,
                    pyr_op_ior, pyr_op_imin, pyr_op_umin, pyr_op_imax, pyr_op_umax, pyr_op_ilt, pyr_op_uge})
    out(pyr_build_alu2(&s.b, op, x, y));
  for (pyr_op op : {pyr_op_udiv, pyr_op_umod, pyr_op_idiv, pyr_op_irem, pyr_op_imod})
    out(pyr_build_alu2(&s.b, op, x, d));
  // The raw random word serves as the count, so most counts are far above 63 and test the
  // wrapping.
  for (pyr_op op : {pyr_op_ishl, pyr_op_ishr, pyr_op_ushr})
    out(pyr_build_alu2(&s.b, op, x, sh));
  // Shifting x right by 0 to 31 varies the number of leading zeros, which the bit scans and the
  // float conversions depend on.
  for (pyr_op op : {pyr_op_iabs, pyr_op_ineg, pyr_op_inot, pyr_op_isign, pyr_op_ufind_msb, pyr_op_find_lsb,
                    pyr_op_bit_count, pyr_op_bitfield_reverse, pyr_op_u2f32, pyr_op_i2f32, pyr_op_u2f64,
                    pyr_op_i2f64, pyr_op_i2i32})
    out(pyr_build_alu1(&s.b, op, pyr_ushr(&s.b, x, pyr_iand_imm(&s.b, sh, 31))));
  out(pyr_bcsel(&s.b, pyr_ilt(&s.b, x, y), x, y));
  out(pyr_bitfield_select(&s.b, x, y, pyr_inot(&s.b, d)));
  out(pyr_b2i64(&s.b, pyr_ult(&s.b, x, y)));
  // Widening back to 32 bits exposes any upper bits that the narrowing failed to drop.
  out(pyr_u2u32(&s.b, pyr_u2u8(&s.b, x)));
  out(pyr_i2i32(&s.b, pyr_i2i16(&s.b, y)));
  out(pyr_imul_2x32_64(&s.b, sh, s.in(3)));
  // The product is at most 2^48 in magnitude, well inside the signed range, and not positive, so
  // the conversion has to handle the sign.
  out(pyr_f2i64(&s.b, pyr_fmul(&s.b, pyr_u2f32(&s.b, s.in(3)), pyr_imm_float(&s.b, -65536.0f))));
  out(pyr_f2u64(&s.b, pyr_u2f64(&s.b, x)));
  // Offset and width are each at most 31, so the field ends by bit 62 and stays inside the value.
  out(pyr_ubitfield_extract(&s.b, x, pyr_iand_imm(&s.b, sh, 31), pyr_iand_imm(&s.b, pyr_ushr_imm(&s.b, sh, 8), 31)));
  out(_pyr_build_reduce(&s.b, x, {.reduction_op = pyr_op_iadd}));
  out(_pyr_build_inclusive_scan(&s.b, x, {.reduction_op = pyr_op_iand}));
  out(_pyr_build_exclusive_scan(&s.b, x, {.reduction_op = pyr_op_iadd}));
  out(_pyr_build_shuffle(&s.b, x, pyr_iand_imm(&s.b, sh, 3)));
  out(_pyr_build_read_first_invocation(&s.b, x));
  out(_pyr_build_quad_swap_horizontal(&s.b, y));
  out(_pyr_build_shuffle_xor(&s.b, y, s.imm(2)));
  out(_pyr_build_inclusive_scan(&s.b, y, {.reduction_op = pyr_op_ixor}));
  // Two bits leave four possible values, so invocations agree now and then; whole random values
  // would hardly ever do so.
  out(_pyr_build_vote_ieq(&s.b, pyr_ushr_imm(&s.b, x, 62)));
  ASSERT_LE(slot, lower_shader::wide_slots);
  s.check.num_sets = 4;
  EXPECT_PYR_VALID(s.shader());
  EXPECT_PASS_PRESERVES(s.shader(), lower_int64, s.check);

  // Now the pass runs on the shader itself, so that the instructions it leaves can be counted.
  pyr_lower_int64(s.shader());
  EXPECT_PYR_VALID(s.shader());
  // pack_64_2x32 is allowed here as well, because the inputs are built with it.
  EXPECT_EQ(count_alu_of_size(s.shader(), 64, {pyr_op_pack_64_2x32_split, pyr_op_unpack_64_2x32_split_x,
                                               pyr_op_unpack_64_2x32_split_y, pyr_op_pack_64_2x32, pyr_op_mov}),
            0u);
  // One add reduction leaves three reduces, as carries between the words rule out two independent
  // 32-bit sums. Equality needs no carry, so the one vote becomes two.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_reduce), 3u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_vote_ieq), 2u);
}

TEST(PyrLowerInt64, WhatStaysAlone)
{
  // amul with a 24-bit multiply, a min reduction, and everything when the
  // mask selects nothing.
  pyr_compiler_options o = *pyr_test_backend_options();
  o.has_24bit_multiply = 1;
  lower_shader s(&o);
  pyr_def *x = pyr_pack_64_2x32(&s.b, s.in(0, 2));
  s.out(0, pyr_amul(&s.b, x, x));
  s.out(1, _pyr_build_reduce(&s.b, x, {.reduction_op = pyr_op_imin}));
  EXPECT_FALSE(run_pass(s, lower_int64));

  pyr_compiler_options none = *pyr_test_backend_options();
  // An empty mask selects no operation class, so even the multiply and the division in this shader
  // must survive.
  none.int64_lowering_mask = 0;
  lower_shader t(&none);
  pyr_def *v = pyr_pack_64_2x32(&t.b, t.in(0, 2));
  t.out(0, pyr_udiv(&t.b, pyr_imul(&t.b, v, v), v));
  EXPECT_FALSE(run_pass(t, lower_int64));
  // With only comparisons and min/max selected, imin compares by words and
  // the select stays 64-bit.
  none.int64_lowering_mask = pyr_lower_icmp64 | pyr_lower_minmax64;
  // This shader is created after the mask has changed, so it is the one that sees the new
  // selection.
  lower_shader u(&none);
  pyr_def *w = pyr_pack_64_2x32(&u.b, u.in(0, 2));
  u.out(0, pyr_imin(&u.b, w, pyr_pack_64_2x32(&u.b, u.in(1, 2))));
  EXPECT_TRUE(run_pass(u, lower_int64));
  // One signed compare is for the high words; the low words are compared unsigned and do not count
  // as ilt. Two selects would mean the 64-bit bcsel had been split as well.
  EXPECT_EQ(count_instrs(u.shader(), pyr_instr_type_alu, pyr_op_ilt), 1u);
  EXPECT_EQ(count_instrs(u.shader(), pyr_instr_type_alu, pyr_op_bcsel), 1u);
}

} // namespace

} // namespace pyr_lower_int64_test
