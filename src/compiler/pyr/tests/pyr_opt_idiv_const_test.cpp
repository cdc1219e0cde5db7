// Division by constants: every 8-bit and 16-bit numerator and divisor of the
// five operations, the sequences of chosen 32-bit divisors, random 64-bit
// cases against 128-bit host arithmetic, and vector divisors in the
// interpreter.
#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>

#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_idiv_const_test {

namespace {

const pyr_op div_ops[] = {pyr_op_udiv, pyr_op_umod, pyr_op_idiv, pyr_op_irem, pyr_op_imod};

uint64_t mask_of(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
int64_t sext(uint64_t v, unsigned bits) { return bits >= 64 ? int64_t(v) : int64_t(v << (64 - bits)) >> (64 - bits); }

// C semantics cut to `bits`, with x / 0 = x % 0 = 0 and the quotient of the
// smallest value by -1 wrapping.
uint64_t host(pyr_op op, uint64_t n, uint64_t d, unsigned bits)
{
  n &= mask_of(bits);
  d &= mask_of(bits);
  if (!d)
    return 0;
  __int128 sn = sext(n, bits), sd = sext(d, bits), r;
  switch (op) {
  case pyr_op_udiv: r = n / d; break;
  case pyr_op_umod: r = n % d; break;
  case pyr_op_idiv: r = sn / sd; break;
  case pyr_op_irem: r = sn % sd; break;
  default:
    r = sn % sd;
    if (r && ((r < 0) != (sd < 0)))
      r += sd;
    break;
  }
  return uint64_t(r) & mask_of(bits);
}

// Divisions of one numerator by many constants, each read by a marker mov
// that stays after the pass; the pass's sequences lie between the markers.
struct div_block {
  opt_shader s;
  pyr_def *n;
  std::unordered_map<pyr_instr *, uint64_t> markers; // marker -> divisor
  unsigned bits;

  explicit div_block(unsigned bits) : bits(bits)
  {
    pyr_def *in = s.in(0, bits == 64 ? 2 : 1);
    n = bits == 64 ? pyr_pack_64_2x32(&s.b, in) : bits == 32 ? in : pyr_u2uN(&s.b, in, bits);
  }
  void add(pyr_op op, uint64_t d)
  {
    pyr_def *q = pyr_build_alu2(&s.b, op, n, pyr_imm_intN_t(&s.b, d, bits));
    markers[pyr_def_instr(pyr_mov(&s.b, q))] = d;
  }
  void optimize()
  {
    ASSERT_TRUE(pyr_opt_idiv_const(s.shader(), 8));
    EXPECT_PYR_VALID(s.shader());
    for (pyr_op op : div_ops)
      ASSERT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, op), 0u);
  }
  // Calls eval(instr) for every instruction of a sequence and
  // check(marker value, divisor) at each marker, then forget(); values come
  // from outside the sequence only as the numerator.
  template <typename Eval, typename Check, typename Forget>
  void walk(Eval eval, Check check, Forget forget)
  {
    for (pyr_instr *i = pyr_instr_next(pyr_def_instr(n)); i; i = pyr_instr_next(i)) {
      auto m = markers.find(i);
      if (m != markers.end()) {
        check(pyr_instr_as_alu(i)->src[0].src.def, m->second);
        forget();
      } else if (i->type == pyr_instr_type_alu || i->type == pyr_instr_type_load_const) {
        eval(i);
      }
    }
  }
};

// The bit size an opcode's unsized types take in an instruction.
unsigned eval_bit_size(pyr_alu_instr *alu)
{
  const pyr_op_info &info = pyr_op_infos[alu->op];
  if (!pyr_alu_type_get_type_size(info.output_type))
    return alu->def.bit_size;
  for (unsigned i = 0; i < info.num_inputs; i++)
    if (!pyr_alu_type_get_type_size(info.input_types[i]))
      return alu->src[i].src.def->bit_size;
  return alu->def.bit_size;
}

// Evaluates the sequences through constant evaluation, numerator by
// numerator: the IR's own semantics of every opcode.
void check_with_evaluator(div_block &blk, pyr_op op, const std::vector<uint64_t> &numerators)
{
  for (uint64_t num : numerators) {
    std::unordered_map<pyr_def *, pyr_const_value> v;
    v[blk.n] = pyr_const_value_for_uint(num, blk.bits);
    unsigned failures = 0;
    blk.walk(
        [&](pyr_instr *i) {
          if (i->type == pyr_instr_type_load_const) {
            v[&pyr_instr_as_load_const(i)->def] = pyr_instr_as_load_const(i)->value[0];
            return;
          }
          pyr_alu_instr *alu = pyr_instr_as_alu(i);
          pyr_const_value srcs[4], *ptrs[4];
          for (unsigned k = 0; k < pyr_op_infos[alu->op].num_inputs; k++) {
            ASSERT_TRUE(v.count(alu->src[k].src.def)) << pyr_op_infos[alu->op].name;
            ASSERT_EQ(alu->src[k].swizzle[0], 0);
            srcs[k] = v[alu->src[k].src.def];
            ptrs[k] = &srcs[k];
          }
          pyr_const_value r = {};
          pyr_eval_const_opcode(alu->op, &r, 1, eval_bit_size(alu), ptrs, 0);
          v[&alu->def] = r;
        },
        [&](pyr_def *result, uint64_t d) {
          uint64_t got = pyr_const_value_as_uint(v[result], blk.bits);
          uint64_t want = host(op, num, d, blk.bits);
          if (got != want && failures++ < 4)
            ADD_FAILURE() << pyr_op_infos[op].name << blk.bits << "(" << num << ", " << d << ") = " << got
                          << ", want " << want;
        },
        [&] {
          pyr_const_value keep = v[blk.n];
          v.clear();
          v[blk.n] = keep;
        });
    if (failures)
      return;
  }
}

TEST(PyrOptIdivConst, Every8BitPair)
{
  std::vector<uint64_t> all;
  for (unsigned n = 0; n < 256; n++)
    all.push_back(n);
  for (pyr_op op : div_ops) {
    SCOPED_TRACE(pyr_op_infos[op].name);
    div_block blk(8);
    for (unsigned d = 0; d < 256; d++)
      blk.add(op, d);
    blk.optimize();
    check_with_evaluator(blk, op, all);
  }
}

// The lane loops run a few billion lane operations; where the host has wide
// vectors they get them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LANE_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define LANE_KERNEL
#endif

// Sixteen bits: every numerator, one lane each, through a lane evaluator of
// the opcodes the sequences use. A sequence is turned into steps over value
// slots, run block by block of lanes so that the slots stay in the cache; a
// sample of the lanes also goes through constant evaluation, which keeps the
// lane evaluator honest.
struct lanes16 {
  static constexpr unsigned N = 65536, BLK = 256;
  struct step {
    pyr_op op;
    uint8_t dst, a, b, c;
    uint16_t shift;   // constant shift count
    uint16_t result_mask;
  };
  std::vector<step> steps;
  std::vector<std::array<uint16_t, BLK>> slots; // slot 0: the numerator
  std::unordered_map<pyr_def *, unsigned> slot_of;
  std::unordered_map<pyr_def *, uint16_t> consts;

  void reset(pyr_def *n)
  {
    steps.clear();
    slots.assign(1, {});
    slot_of.clear();
    consts.clear();
    slot_of[n] = 0;
  }
  unsigned new_slot(pyr_def *def)
  {
    slots.emplace_back();
    return slot_of[def] = unsigned(slots.size() - 1);
  }
  void add(pyr_instr *i)
  {
    if (i->type == pyr_instr_type_load_const) {
      pyr_load_const_instr *lc = pyr_instr_as_load_const(i);
      uint16_t v = uint16_t(pyr_const_value_as_uint(lc->value[0], lc->def.bit_size));
      consts[&lc->def] = v;
      unsigned k = new_slot(&lc->def);
      slots[k].fill(v);
      return;
    }
    pyr_alu_instr *alu = pyr_instr_as_alu(i);
    step st = {alu->op, 0, 0, 0, 0, 0, uint16_t(alu->def.bit_size == 1 ? 1 : 0xffff)};
    const unsigned ni = pyr_op_infos[alu->op].num_inputs;
    uint8_t *idx[3] = {&st.a, &st.b, &st.c};
    for (unsigned k = 0; k < ni; k++) {
      ASSERT_TRUE(slot_of.count(alu->src[k].src.def)) << pyr_op_infos[alu->op].name;
      *idx[k] = uint8_t(slot_of[alu->src[k].src.def]);
    }
    if (alu->op == pyr_op_ushr || alu->op == pyr_op_ishr || alu->op == pyr_op_ishl) {
      // Shift counts are constants.
      ASSERT_TRUE(consts.count(alu->src[1].src.def));
      st.shift = consts[alu->src[1].src.def] & 15;
    }
    st.dst = uint8_t(new_slot(&alu->def));
    steps.push_back(st);
  }
  // Runs the steps over every numerator; false on an opcode without a lane
  // form. `out` gets the result slot's lanes.
  LANE_KERNEL bool run(pyr_def *result, uint16_t *out)
  {
    const unsigned res = slot_of.at(result);
    for (unsigned base = 0; base < N; base += BLK) {
      for (unsigned k = 0; k < BLK; k++)
        slots[0][k] = uint16_t(base + k);
      for (const step &st : steps) {
        uint16_t *o = slots[st.dst].data();
        const uint16_t *a = slots[st.a].data(), *b = slots[st.b].data(), *c = slots[st.c].data();
        const unsigned sh = st.shift;
        const uint16_t bm = st.result_mask;
#define LANES(expr)                                                                                                    \
  for (unsigned k = 0; k < BLK; k++)                                                                                   \
    o[k] = uint16_t(expr);                                                                                             \
  break
        switch (st.op) {
        case pyr_op_mov:
        case pyr_op_b2i16: LANES(a[k]);
        case pyr_op_ushr: LANES(a[k] >> sh);
        case pyr_op_ishr: LANES(int16_t(a[k]) >> sh);
        case pyr_op_ishl: LANES(a[k] << sh);
        case pyr_op_uadd_sat: LANES(std::min(unsigned(a[k]) + b[k], 0xffffu));
        case pyr_op_umul_high: LANES((uint32_t(a[k]) * b[k]) >> 16);
        case pyr_op_imul_high: LANES((int32_t(int16_t(a[k])) * int16_t(b[k])) >> 16);
        case pyr_op_iadd: LANES(a[k] + b[k]);
        case pyr_op_isub: LANES(a[k] - b[k]);
        case pyr_op_imul: LANES(a[k] * b[k]);
        case pyr_op_ineg: LANES(-a[k]);
        case pyr_op_iabs: LANES(int16_t(a[k]) < 0 ? -a[k] : a[k]);
        case pyr_op_inot: LANES(~a[k] & bm);
        case pyr_op_iand: LANES(a[k] & b[k]);
        case pyr_op_ior: LANES(a[k] | b[k]);
        case pyr_op_ieq: LANES(a[k] == b[k]);
        case pyr_op_ult: LANES(a[k] < b[k]);
        case pyr_op_uge: LANES(a[k] >= b[k]);
        case pyr_op_ilt: LANES(int16_t(a[k]) < int16_t(b[k]));
        case pyr_op_ige: LANES(int16_t(a[k]) >= int16_t(b[k]));
        case pyr_op_bcsel: LANES(a[k] ? b[k] : c[k]);
        default: return false;
        }
#undef LANES
      }
      memcpy(out + base, slots[res].data(), BLK * sizeof(uint16_t));
    }
    return true;
  }
};

// The host quotient and remainder of all numerators by d, without a
// division per lane: q = n * ceil(2^32 / |d|) >> 32 is exact below 2^16,
// taken in two 16-bit halves of the factor so that it stays in 32 bits.
template <pyr_op OP> inline __attribute__((always_inline)) void host16_lanes(uint16_t d, uint16_t *want)
{
  constexpr bool is_signed = OP != pyr_op_udiv && OP != pyr_op_umod;
  const int32_t sd = is_signed ? int16_t(d) : d;
  const uint32_t ad = uint32_t(sd < 0 ? -sd : sd);
  if (!ad) {
    std::fill(want, want + lanes16::N, 0);
    return;
  }
  const uint64_t m = ((1ull << 32) + ad - 1) / ad;
  const uint32_t mh = uint32_t(m >> 16), ml = uint32_t(m & 0xffff);
  for (uint32_t k = 0; k < lanes16::N; k++) {
    const int32_t sn = is_signed ? int16_t(k) : int32_t(k);
    const uint32_t an = uint32_t(sn < 0 ? -sn : sn);
    const int32_t aq = int32_t((an * mh + ((an * ml) >> 16)) >> 16);
    const int32_t q = (sn < 0) != (sd < 0) ? -aq : aq;
    const int32_t r = sn - q * sd;
    int32_t res = OP == pyr_op_udiv || OP == pyr_op_idiv ? q : r;
    if (OP == pyr_op_imod && r && ((r < 0) != (sd < 0)))
      res = r + sd;
    want[k] = uint16_t(res);
  }
}
LANE_KERNEL void host16(pyr_op op, uint16_t d, uint16_t *want)
{
  switch (op) {
  case pyr_op_udiv: return host16_lanes<pyr_op_udiv>(d, want);
  case pyr_op_umod: return host16_lanes<pyr_op_umod>(d, want);
  case pyr_op_idiv: return host16_lanes<pyr_op_idiv>(d, want);
  case pyr_op_irem: return host16_lanes<pyr_op_irem>(d, want);
  default: return host16_lanes<pyr_op_imod>(d, want);
  }
}

// One operation and one half of the divisors per test, so that they run in
// parallel.
class PyrOptIdivConst16 : public ::testing::TestWithParam<unsigned> {};

TEST_P(PyrOptIdivConst16, EveryPair)
{
  const pyr_op op = div_ops[GetParam() / 2];
  const unsigned half = GetParam() % 2;
  std::vector<uint16_t> want(lanes16::N), got(lanes16::N);
  std::vector<uint64_t> sample;
  for (unsigned k = 0; k < lanes16::N; k += 4099)
    sample.push_back(k);
  sample.insert(sample.end(), {0x7fff, 0x8000, 0x8001, 0xffff});
  const unsigned chunk = 4096;
  for (unsigned first = half * 0x8000; first < (half + 1) * 0x8000; first += chunk) {
    div_block blk(16);
    for (unsigned d = first; d < first + chunk; d++)
      blk.add(op, d);
    // Not validated here: the numerator's thousands of uses make the
    // validator slow, and the 8-bit test validates the same sequences.
    ASSERT_TRUE(pyr_opt_idiv_const(blk.s.shader(), 8));
    lanes16 l;
    l.reset(blk.n);
    unsigned failures = 0;
    blk.walk([&](pyr_instr *i) { l.add(i); },
             [&](pyr_def *result, uint64_t d) {
               ASSERT_TRUE(l.run(result, got.data())) << "an opcode without a lane form";
               host16(op, uint16_t(d), want.data());
               if (got == want)
                 return;
               for (unsigned k = 0; k < lanes16::N && failures < 4; k++)
                 if (got[k] != want[k])
                   ADD_FAILURE() << pyr_op_infos[op].name << "16(" << k << ", " << d << ") = " << got[k] << ", want "
                                 << want[k] << (failures++, "");
             },
             [&] { l.reset(blk.n); });
    ASSERT_EQ(failures, 0u);
    if (first % (chunk * 4) == 0)
      check_with_evaluator(blk, op, sample);
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, PyrOptIdivConst16, ::testing::Range(0u, 2u * unsigned(std::size(div_ops))),
                         [](const ::testing::TestParamInfo<unsigned> &p) {
                           return std::string(pyr_op_infos[div_ops[p.param / 2]].name) + (p.param % 2 ? "_high" : "_low");
                         });

// The printed sequence of one 32-bit division, opcodes and constants in
// order.
std::string sequence32(pyr_op op, uint32_t d)
{
  div_block blk(32);
  blk.add(op, d);
  blk.optimize();
  std::string text;
  blk.walk(
      [&](pyr_instr *i) {
        char buf[32];
        if (i->type == pyr_instr_type_load_const) {
          if (pyr_def_is_unused(&pyr_instr_as_load_const(i)->def))
            return; // the divisor
          snprintf(buf, sizeof(buf), "0x%x ", pyr_instr_as_load_const(i)->value[0].u32);
          text += buf;
        } else {
          text += std::string(pyr_op_infos[pyr_instr_as_alu(i)->op].name) + " ";
        }
      },
      [](pyr_def *, uint64_t) {}, [] {});
  if (!text.empty())
    text.pop_back();
  return text;
}

TEST(PyrOptIdivConst, Sequences32)
{
  struct row {
    pyr_op op;
    uint32_t d;
    const char *text;
  } rows[] = {
      // umul_high by ceil(2^33 / 3), then a shift by 1.
      {pyr_op_udiv, 3, "0xaaaaaaab umul_high 0x1 ushr mov"},
      // Round down: saturating increment, floor(2^33 / 7), shift by 1.
      {pyr_op_udiv, 7, "0x1 uadd_sat 0x49249249 umul_high 0x1 ushr mov"},
      // Even: the factor 2 first, then ceil(2^34 / 7) and a shift by 2.
      {pyr_op_udiv, 14, "0x1 ushr 0x92492493 umul_high 0x2 ushr mov"},
      {pyr_op_udiv, 641, "0x663d81 umul_high mov"},
      {pyr_op_udiv, 0xffffffff, "0xffffffff ieq b2i32 mov"},
      {pyr_op_udiv, 0x80000001, "0x80000001 uge b2i32 mov"},
      {pyr_op_udiv, 16, "0x4 ushr mov"},
      // ceil(2^34 / 7) is negative as 32 bits: n is added back.
      {pyr_op_idiv, 7, "0x92492493 imul_high iadd 0x2 ishr 0x1f ushr iadd mov"},
      {pyr_op_idiv, uint32_t(-3), "0x55555555 imul_high isub 0x1 ishr 0x1f ushr iadd mov"},
      {pyr_op_idiv, 6, "0x2aaaaaab imul_high 0x1f ushr iadd mov"},
      {pyr_op_idiv, 0x80000000, "0x80000000 ieq b2i32 mov"},
      {pyr_op_idiv, uint32_t(-1), "ineg mov"},
      {pyr_op_idiv, uint32_t(-4), "iabs 0x2 ushr 0x0 ilt inot ineg bcsel mov"},
      {pyr_op_imod, 8, "0x7 iand mov"},
      {pyr_op_umod, 0, "0x0 mov"},
      {pyr_op_umod, 12, "0xaaaaaaab umul_high 0x3 ushr 0xc imul isub mov"},
  };
  for (const row &r : rows)
    EXPECT_EQ(sequence32(r.op, r.d), r.text) << pyr_op_infos[r.op].name << " " << r.d;
}

std::vector<uint64_t> edge_numerators(unsigned bits, std::mt19937_64 &rng, unsigned random)
{
  const uint64_t m = mask_of(bits);
  std::vector<uint64_t> v = {0, 1, 2, 3, 4, 7, m, m - 1, m - 6, m >> 1, (m >> 1) + 1, (m >> 1) + 2, (m >> 1) - 1};
  for (unsigned i = 0; i < random; i++)
    v.push_back(rng() & m);
  return v;
}

// Every operation by each divisor, at each numerator.
void check_divisors(unsigned bits, const std::vector<uint64_t> &divisors, const std::vector<uint64_t> &numerators)
{
  for (pyr_op op : div_ops) {
    SCOPED_TRACE(pyr_op_infos[op].name);
    div_block blk(bits);
    for (uint64_t d : divisors)
      blk.add(op, d);
    blk.optimize();
    check_with_evaluator(blk, op, numerators);
  }
}

// The divisors of the sequences above and their neighbours, and the signs of
// the remainders, at edge and random numerators.
TEST(PyrOptIdivConst, Values32)
{
  std::mt19937_64 rng(32);
  const std::vector<uint64_t> divisors = {0,          1,          2,          3,          5,          6,
                                          7,          14,         641,        1000000007, 0x7fffffff, 0x80000000,
                                          0x80000001, 0xfffffffe, 0xffffffff, uint32_t(-3), uint32_t(-4),
                                          uint32_t(-7), uint32_t(-641)};
  const std::vector<uint64_t> numerators = edge_numerators(32, rng, 200);
  check_divisors(32, divisors, numerators);
  // The signs of remainders, through the host oracle the checks above use.
  EXPECT_EQ(int32_t(host(pyr_op_irem, uint32_t(-7), 4, 32)), -3);
  EXPECT_EQ(int32_t(host(pyr_op_imod, uint32_t(-7), 4, 32)), 1);
  EXPECT_EQ(int32_t(host(pyr_op_irem, 7, uint32_t(-4), 32)), 3);
  EXPECT_EQ(int32_t(host(pyr_op_imod, 7, uint32_t(-4), 32)), -1);
}

// 64-bit divisors are read in full; random ones of every magnitude against
// 128-bit host arithmetic.
TEST(PyrOptIdivConst, Random64)
{
  std::mt19937_64 rng(64);
  std::vector<uint64_t> divisors = {3, 7, 0xffffffffffffffffull, 0x8000000000000000ull, 0x8000000000000001ull,
                                    0x7fffffffffffffffull, 0x100000001ull, uint64_t(-3), uint64_t(-0x100000000ll)};
  for (unsigned i = 0; i < 60; i++)
    divisors.push_back(rng() >> (rng() % 64));
  const std::vector<uint64_t> numerators = edge_numerators(64, rng, 60);
  check_divisors(64, divisors, numerators);
}

// The multiplier helpers on their own: the quotient formula they describe
// holds for chosen and random divisors at the numerators where it breaks
// first (around multiples of the divisor and at the top).
TEST(PyrOptIdivConst, FastDivInfo)
{
  std::mt19937_64 rng(7);
  for (unsigned i = 0; i < 2000; i++) {
    const unsigned bits = i % 2 ? 32 : 64;
    // Not 1: its saturating form is one short at the largest numerator, and
    // the pass never asks for it.
    uint64_t d = (rng() >> (rng() % 63)) & (mask_of(bits) >> 1);
    if (d < 2)
      continue;
    util_fast_udiv_info u = util_compute_fast_udiv_info(d, bits, bits);
    for (uint64_t n : {uint64_t(0), d - 1, d, d + 1, mask_of(bits), mask_of(bits) - 1, (mask_of(bits) / d) * d,
                       (mask_of(bits) / d) * d - 1, rng() & mask_of(bits)}) {
      unsigned __int128 x = (n & mask_of(bits)) >> u.pre_shift;
      x = std::min<unsigned __int128>(x + u.increment, mask_of(bits));
      uint64_t q = uint64_t((x * u.multiplier) >> bits) >> u.post_shift;
      ASSERT_EQ(q, (n & mask_of(bits)) / d) << bits << " bits: " << n << " / " << d;
    }
  }
  // Signed multipliers of known divisors.
  EXPECT_EQ(util_compute_fast_sdiv_info(7, 32).multiplier, int32_t(0x92492493));
  EXPECT_EQ(util_compute_fast_sdiv_info(7, 32).shift, 2u);
  EXPECT_EQ(util_compute_fast_sdiv_info(-3, 32).multiplier, 0x55555555);
  EXPECT_EQ(util_compute_fast_sdiv_info(6, 32).multiplier, 0x2aaaaaab);
  EXPECT_EQ(util_compute_fast_sdiv_info(6, 32).shift, 0u);
}

// A vector division by (3, 4) becomes two component sequences and a vec2;
// divisions below the minimum size or by a value are left alone. The
// interpreter compares the shader before and after.
TEST(PyrOptIdivConst, VectorsAndLimits)
{
  opt_shader s;
  pyr_def *x = s.in(0, 2);
  pyr_const_value dv[2] = {pyr_const_value_for_uint(3, 32), pyr_const_value_for_uint(4, 32)};
  pyr_def *q = pyr_udiv(&s.b, x, pyr_build_imm(&s.b, 2, 32, dv));
  s.out(0, q);
  s.out(1, pyr_imod(&s.b, x, pyr_build_imm(&s.b, 2, 32, dv)));
  s.out(2, pyr_idiv(&s.b, s.in(1), s.in(2)));
  pyr_def *b1 = pyr_ine(&s.b, s.in(1), s.imm(0));
  s.out(3, pyr_b2i32(&s.b, pyr_udiv(&s.b, b1, pyr_imm_true(&s.b))));
  EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_opt_idiv_const(sh, 8); }));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_vec2), 2u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_idiv), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_udiv), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_umul_high), 1u);
  // With a minimum of 64 bits nothing more changes.
  EXPECT_FALSE(pyr_opt_idiv_const(s.shader(), 64));
}

} // namespace

} // namespace pyr_opt_idiv_const_test

// Test programs compile in batches of files: this file's macros end here.
#undef LANE_KERNEL
