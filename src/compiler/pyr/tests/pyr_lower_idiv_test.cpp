// Integer division lowering: every 8-bit pair and sampled 16-bit pairs through
// both float widths, 32-bit edge and random values, all against host
// arithmetic in the interpreter, with exact reciprocals and with ones a unit
// in the last place off.
#include <random>
#include <string>

#include "pyr_alu_lowering_test_util.h"

namespace pyr_lower_idiv_test {

namespace {

const pyr_op div_ops[] = {pyr_op_udiv, pyr_op_umod, pyr_op_idiv, pyr_op_irem, pyr_op_imod};

// The host result of a B-bit operation, cut to B bits.
uint32_t host(pyr_op op, uint32_t n, uint32_t d, unsigned bits)
{
  uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
  n &= mask;
  d &= mask;
  auto sext = [&](uint32_t v) { return int64_t(int32_t(v << (32 - bits)) >> (32 - bits)); };
  int64_t sn = sext(n), sd = sext(d);
  int64_t r;
  switch (op) {
  case pyr_op_udiv: r = n / d; break;
  case pyr_op_umod: r = n % d; break;
  case pyr_op_idiv: r = sn / sd; break;
  case pyr_op_irem: r = sn % sd; break;
  default: r = sn % sd; if (r && ((r < 0) != (sd < 0))) r += sd; break;
  }
  return uint32_t(r) & mask;
}

// One run of check_pairs with the special functions moved by `ulp` units.
void check_pairs_at(const std::vector<std::pair<uint32_t, uint32_t>> &pairs, unsigned bits, bool twice_width,
                    int ulp)
{
  const unsigned wg = 64, groups = unsigned((pairs.size() + wg - 1) / wg), nops = std::size(div_ops);
  lower_shader s;
  s.b.shader->info.workgroup_size[0] = wg;
  pyr_def *index = pyr_iadd(&s.b, pyr_imul_imm(&s.b, pyr_channel(&s.b, _pyr_build_load_workgroup_id(&s.b, 32), 0), wg),
                            s.lid());
  pyr_def *words = _pyr_build_load_ssbo(&s.b, 2, 32, s.buffer(0), pyr_imul_imm(&s.b, index, 8), {.align_mul = 8});
  pyr_def *n = pyr_u2uN(&s.b, pyr_channel(&s.b, words, 0), bits), *d = pyr_u2uN(&s.b, pyr_channel(&s.b, words, 1), bits);
  for (unsigned i = 0; i < nops; i++) {
    pyr_def *r = pyr_u2uN(&s.b, pyr_build_alu2(&s.b, div_ops[i], n, d), 32);
    _pyr_build_store_ssbo(&s.b, r, s.buffer(1), pyr_imul_imm(&s.b, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, index, nops), i), 4),
                          {.write_mask = 1, .align_mul = 4});
  }
  pyr_lower_idiv_options o = {twice_width};
  ASSERT_TRUE(pyr_lower_idiv(s.shader(), &o));
  ASSERT_PYR_VALID(s.shader());
  for (pyr_op op : div_ops)
    ASSERT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, op), 0u);
  ASSERT_GT(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_frcp), 0u) << "a reciprocal for the mode to move";

  pyr_interp_memory mem;
  std::vector<uint8_t> in(size_t(groups) * wg * 8);
  for (size_t i = 0; i < pairs.size(); i++) {
    memcpy(&in[i * 8], &pairs[i].first, 4);
    memcpy(&in[i * 8 + 4], &pairs[i].second, 4);
  }
  mem.buffers.push_back({0, 0, 0, 0, in});
  mem.buffers.push_back({0, 1, 0, 0, std::vector<uint8_t>(size_t(groups) * wg * nops * 4)});
  pyr_interp_config config;
  config.workgroup_count[0] = groups;
  config.step_budget = 1ull << 34;
  config.special_function_ulp = ulp;
  pyr_interp_result r = pyr_interp_run(s.shader(), config, mem);
  ASSERT_TRUE(r.ok()) << r.message;
  unsigned failures = 0;
  for (size_t i = 0; i < pairs.size() && failures < 10; i++) {
    for (unsigned k = 0; k < nops; k++) {
      uint32_t got;
      memcpy(&got, &mem.buffers[1].data[(i * nops + k) * 4], 4);
      uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1;
      uint32_t want = host(div_ops[k], pairs[i].first, pairs[i].second, bits);
      if ((got & mask) != want) {
        ADD_FAILURE() << pyr_op_infos[div_ops[k]].name << bits << "(" << pairs[i].first << ", " << pairs[i].second
                      << ") = " << (got & mask) << ", want " << want;
        failures++;
      }
    }
  }
}

// Runs the lowered operations over (n, d) pairs, one invocation per pair,
// and compares every result with the host's, once with exact special
// functions and once each with reciprocals one unit in the last place low
// and high, as a hardware unit may give them. Divisors of 0 and the signed
// overflow of the smallest value by -1 have no defined result and are not
// given.
void check_pairs(const std::vector<std::pair<uint32_t, uint32_t>> &pairs, unsigned bits, bool twice_width)
{
  for (int ulp : {0, -1, 1}) {
    SCOPED_TRACE("reciprocal moved by " + std::to_string(ulp) + " ulp");
    check_pairs_at(pairs, bits, twice_width, ulp);
  }
}

bool defined_pair(uint32_t n, uint32_t d, unsigned bits)
{
  uint32_t mask = bits == 32 ? ~0u : (1u << bits) - 1, smin = 1u << (bits - 1);
  return (d & mask) && !((n & mask) == smin && (d & mask) == mask);
}

TEST(PyrLowerIdiv, EveryEightBitPair)
{
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t n = 0; n < 256; n++)
    for (uint32_t d = 0; d < 256; d++)
      if (defined_pair(n, d, 8))
        pairs.push_back({n, d});
  for (bool twice : {true, false}) {
    SCOPED_TRACE(twice ? "through 16-bit floats" : "through 32-bit floats");
    check_pairs(pairs, 8, twice);
  }
}

TEST(PyrLowerIdiv, SampledSixteenBitPairs)
{
  std::mt19937 rng(16);
  std::vector<std::pair<uint32_t, uint32_t>> pairs = {{65535, 3}, {65535, 1}, {65535, 65535}, {32768, 1},
                                                      {1, 65535}, {65534, 2}, {40000, 200}};
  while (pairs.size() < 6000) {
    uint32_t n = rng() & 0xffff, d = rng() & (0xffff >> (rng() % 16));
    if (defined_pair(n, d, 16))
      pairs.push_back({n, d});
  }
  for (bool twice : {true, false}) {
    SCOPED_TRACE(twice ? "twice width" : "32-bit floats");
    check_pairs(pairs, 16, twice);
  }
}

TEST(PyrLowerIdiv, ThirtyTwoBitEdgesAndRandomValues)
{
  std::vector<std::pair<uint32_t, uint32_t>> pairs = {
      {0xffffffff, 1}, {7, 0xffffffff}, {0xfffffffe, 0xffffffff}, {uint32_t(-7), 2}, {7, uint32_t(-2)},
      {uint32_t(-8), 2}, {0x80000000, 1}, {0x80000000, 0x80000000}, {0x7fffffff, 0x7fffffff}, {0, 5},
      {0xffffffff, 0x10001}, {123456789, 10}};
  std::mt19937 rng(32);
  while (pairs.size() < 4000) {
    uint32_t n = rng() >> (rng() % 32), d = rng() >> (rng() % 32);
    if (defined_pair(n, d, 32))
      pairs.push_back({n, d});
  }
  check_pairs(pairs, 32, true);
}

TEST(PyrLowerIdiv, SixtyFourBitDivisionIsNotTouched)
{
  lower_shader s;
  pyr_def *x = pyr_pack_64_2x32(&s.b, s.in(0, 2));
  s.out(0, pyr_udiv(&s.b, x, pyr_iadd_imm(&s.b, x, 1)));
  pyr_lower_idiv_options o = {true};
  EXPECT_FALSE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_idiv(sh, &o); }));
}

} // namespace

} // namespace pyr_lower_idiv_test
