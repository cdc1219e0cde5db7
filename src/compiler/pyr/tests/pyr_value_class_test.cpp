// Floating-point classes, bits used and known low zero bits: soundness
// against the constant evaluator on random expression DAGs, the documented
// edge cases, and the rule predicates built on them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_fp_class.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "compiler/pyr/pyr_search_predicates.h"
#include "util/hash_table.h"
#include "pyr_validate.h"

namespace pyr_value_class_test {

namespace {

using namespace pyr_search;

// These are bits of a mask, so a set of possible values is written by joining them with |. NINT is
// not a range of its own: it is added to a range to say that non-integral values may occur there.
constexpr uint32_t NI = PYR_FP_CLASS_NEG_INF, LT = PYR_FP_CLASS_LT_NEG_ONE, N1 = PYR_FP_CLASS_NEG_ONE,
                   NF = PYR_FP_CLASS_NEG_FRACTION, NZ = PYR_FP_CLASS_NEG_ZERO, PZ = PYR_FP_CLASS_POS_ZERO,
                   PF = PYR_FP_CLASS_POS_FRACTION, P1 = PYR_FP_CLASS_POS_ONE, GT = PYR_FP_CLASS_GT_POS_ONE,
                   PI = PYR_FP_CLASS_POS_INF, NA = PYR_FP_CLASS_NAN, NINT = PYR_FP_CLASS_NON_INTEGRAL,
                   ANY = PYR_FP_CLASS_ANY;

// The one class of a number, written independently of the analysis.
uint32_t exact_class(double d) {
  // NaN has to be tested first, because every ordered comparison with it is false and it would
  // fall through to GT. The two zeros compare equal, so only the sign bit separates them.
  if (std::isnan(d)) return NA;
  if (d == -INFINITY) return NI;
  if (d == INFINITY) return PI;
  if (d == 0) return std::signbit(d) ? NZ : PZ;
  // As an example, -3.75 is below -1 and gives LT; it truncates to -3, which differs, so the
  // result is LT | NINT. For 2.0 the result is GT alone.
  uint32_t r = d < -1 ? LT : d == -1 ? N1 : d < 0 ? NF : d < 1 ? PF : d == 1 ? P1 : GT;
  return std::trunc(d) == d ? r : r | NINT;
}

// Owns one compute shader for the length of a test and hands out values to build with. On
// destruction it validates the shader before freeing it, so each test also checks that what it
// built is well formed. It must not be copied, since both copies would free the same shader.
struct Shader {
  pyr_compiler_options options = {};
  pyr_builder b;
  Shader() { b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, &options, "classes"); }
  ~Shader() {
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
  }
  // A push constant load stands for a value about which nothing is known while compiling, so the
  // analyses have to assume any bits.
  pyr_def *unknown(unsigned bits = 32) { return _pyr_build_load_push_constant(&b, 1, bits, pyr_imm_int(&b, 0)); }
  pyr_def *f(double x, unsigned bits = 32) { return pyr_imm_floatN_t(&b, x, bits); }
  pyr_def *i(uint64_t x, unsigned bits = 32) { return pyr_imm_intN_t(&b, x, bits); }
  // The store acts as a sink: it makes all bits of d count as used and does not narrow the result.
  void use(pyr_def *d) { _pyr_build_store_global(&b, d, i(0, 64)); }
  // The defs are numbered again before each query, because instructions may have been added since
  // the last one. A fresh state per call means that no answer comes from an earlier version of the
  // shader.
  uint32_t cls(pyr_def *d) {
    pyr_function_impl *impl = b.impl;
    pyr_index_ssa_defs(impl);
    pyr_fp_analysis_state s = pyr_create_fp_analysis_state(impl);
    uint32_t r = pyr_analyze_fp_class(&s, d);
    pyr_free_fp_analysis_state(&s);
    return r;
  }
  // Asks with a new hash table each time, so the returned count does not depend on earlier
  // queries. The same question then goes to the array cache, which makes each call of this helper
  // a check that the two caches agree.
  uint32_t lsb(pyr_def *d, unsigned comp = 0) {
    pyr_index_ssa_defs(b.impl);
    hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
    uint32_t r = pyr_def_num_lsb_zero(ht, {d, comp});
    _zuna_hash_table_destroy(ht, nullptr);
    // The array cache answers alike, the second time from what it holds.
    pyr_uub_array_cache array;
    EXPECT_EQ(pyr_def_num_lsb_zero(&array, {d, comp}), r);
    EXPECT_EQ(pyr_def_num_lsb_zero(&array, {d, comp}), r);
    return r;
  }
};

pyr_alu_instr *alu(pyr_def *d) { return pyr_instr_as_alu(pyr_def_instr(d)); }

// --- Soundness on random DAGs ------------------------------------------------

const double interesting[] = {0.0,  -0.0, 1.0,     -1.0,      0.5,      -0.5,     2.0,    -2.0,   3.75,
                              -3.75, 1e-40, -1e-40, 1e-30,    -1e-30,   7.0,      -7.0,   INFINITY, -INFINITY,
                              NAN,  1e30, -1e30,   65504.0,   -65504.0, 0.999,    -1.001, 1e-6,   123456.0};

// An opcode with the number of sources the random generator must pass to it.
struct dag_op {
  pyr_op op;
  unsigned srcs;
};
// The first source of bcsel is a boolean and not a float, so the generator replaces it after
// choosing the sources.
const dag_op float_ops[] = {
    {pyr_op_fneg, 1},   {pyr_op_fabs, 1},      {pyr_op_fadd, 2},  {pyr_op_fsub, 2},  {pyr_op_fmul, 2},
    {pyr_op_fmulz, 2},  {pyr_op_ffma, 3},      {pyr_op_ffmaz, 3}, {pyr_op_flrp, 3},  {pyr_op_fmin, 2},
    {pyr_op_fmax, 2},   {pyr_op_fceil, 1},     {pyr_op_ffloor, 1}, {pyr_op_ftrunc, 1}, {pyr_op_fround_even, 1},
    {pyr_op_ffract, 1}, {pyr_op_fsat, 1},      {pyr_op_fsign, 1}, {pyr_op_fsin, 1},  {pyr_op_fcos, 1},
    {pyr_op_fexp2, 1},  {pyr_op_flog2, 1},     {pyr_op_fpow, 2},  {pyr_op_frcp, 1},  {pyr_op_frsq, 1},
    {pyr_op_fsqrt, 1},  {pyr_op_bcsel, 3},     {pyr_op_mov, 1},
};

// One random DAG per call: every node is analysed and evaluated, and the
// evaluated value's class must lie in the analysed mask.
void check_float_dag(std::mt19937 &rng, unsigned bits, uint8_t math, uint32_t controls, std::string *failure) {
  Shader s;
  // The controls go both to the shader, where the analysis can see them, and to the evaluator
  // below. If the two differed, the comparison would mean nothing.
  s.b.shader->info.float_controls_execution_mode = controls;
  s.b.fp_math_ctrl = math;
  // Every result joins the pool, so later nodes can take earlier ones as sources and the graph
  // grows deep and shared. The condition gets a value but stays out of the pool, since no float
  // opcode may pick it.
  std::vector<pyr_def *> pool;
  std::map<pyr_def *, pyr_const_value> value;
  for (int k = 0; k < 6; k++) {
    pyr_def *d = s.f(interesting[rng() % std::size(interesting)], bits);
    // The value is read back from the instruction instead of being taken from the double, because
    // at 16 or 32 bits the stored constant may already be rounded.
    value[d] = pyr_instr_as_load_const(pyr_def_instr(d))->value[0];
    pool.push_back(d);
  }
  pyr_def *cond = pyr_imm_bool(&s.b, rng() & 1);
  value[cond] = pyr_instr_as_load_const(pyr_def_instr(cond))->value[0];
  for (int k = 0; k < 14; k++) {
    const dag_op &o = float_ops[rng() % std::size(float_ops)];
    // The zero-wins forms exist at 32 bits only.
    if (bits != 32 && (o.op == pyr_op_fmulz || o.op == pyr_op_ffmaz)) continue;
    pyr_def *src[3];
    for (unsigned j = 0; j < 3; j++) src[j] = pool[rng() % pool.size()];
    // The order of these two lines matters. If the condition were put in first, this copy could
    // place a boolean in src[1], where bcsel expects a float.
    if (rng() % 3 == 0) src[1] = src[0]; // same value: the "same" rules
    if (o.op == pyr_op_bcsel) src[0] = cond;
    pyr_def *d = pyr_build_alu(&s.b, o.op, src[0], o.srcs > 1 ? src[1] : nullptr, o.srcs > 2 ? src[2] : nullptr,
                               nullptr);
    pyr_const_value v[3], r = {};
    pyr_const_value *ptr[3];
    for (unsigned j = 0; j < o.srcs; j++) {
      v[j] = value[src[j]];
      ptr[j] = &v[j];
    }
    // Width and controls match those of the built instruction, so r is the value the node really
    // has.
    pyr_eval_const_opcode(o.op, &r, 1, bits, ptr, controls);
    value[d] = r;
    pool.push_back(d);
  }
  for (pyr_def *d : pool) {
    const double x = pyr_const_value_as_float(value[d], bits);
    const uint32_t mask = s.cls(d);
    // Only bits outside the mask are an error. The mask may be wider than needed, but 0.5 has the
    // class PF | NINT, so a mask of PF | P1 would fail on the missing NINT.
    if (exact_class(x) & ~mask) {
      char buf[512];
      int n = snprintf(buf, sizeof(buf), "%s at %u bits (math 0x%x, controls 0x%x) gave %g (class 0x%x) outside 0x%x;",
                       pyr_op_infos[alu(d)->op].name, bits, math, controls, x, exact_class(x), mask);
      // The message lists each source with its value and its own mask, which shows whether the
      // mask went wrong in this opcode or was already too narrow in a source.
      for (unsigned j = 0; j < pyr_op_infos[alu(d)->op].num_inputs; j++) {
        pyr_def *sd = alu(d)->src[j].src.def;
        // A 1-bit source is the condition of a bcsel and has no float reading, so its boolean is
        // printed.
        n += snprintf(buf + n, sizeof(buf) - n, " src%u %g (0x%x)", j,
                      sd->bit_size == 1 ? double(value[sd].b) : pyr_const_value_as_float(value[sd], bits), s.cls(sd));
      }
      *failure = buf;
      return;
    }
  }
}

TEST(PyrFpClass, SoundOnRandomConstantDags) {
  // The fixed seed makes a failure repeatable. Since all rounds draw from this one generator,
  // changing a loop or a table changes every graph that follows. Three widths, three control sets,
  // two math settings and 150 trials give 2700 graphs.
  std::mt19937 rng(1234);
  const uint32_t controls[] = {0, PYR_FC_FLUSH_DENORMS_16 | PYR_FC_FLUSH_DENORMS_32 | PYR_FC_FLUSH_DENORMS_64,
                               PYR_FC_ROUND_TO_ZERO_32 | PYR_FC_ROUND_TO_ZERO_16};
  for (unsigned bits : {16u, 32u, 64u})
    for (uint32_t c : controls)
      for (uint8_t math : {uint8_t(0), uint8_t(pyr_fp_preserve_all)})
        for (int trial = 0; trial < 150; trial++) {
          // The failure is passed out as text because an ASSERT only leaves the function it stands
          // in. Asserting here ends the whole test at the first bad graph.
          std::string failure;
          check_float_dag(rng, bits, math, c, &failure);
          ASSERT_TRUE(failure.empty()) << failure;
        }
}

TEST(PyrFpClass, ConversionsNarrowByTheirRounding) {
  // The analysis sees only the class of the input, not its number. For 70000 that is GT: a value
  // just above 1 may round to 1, and a large one may overflow to infinity unless rounding goes
  // towards zero. For 0.25 it is PF | NINT: a tiny fraction may become zero, and one close to 1
  // may round up to 1, again not when rounding towards zero. Widening to 64 bits is exact and
  // keeps the class as it is.
  struct {
    pyr_op op;
    double x;
    uint32_t controls;
    uint32_t expect;
  } cases[] = {
      {pyr_op_f2f16, 70000.0, 0, GT | P1 | PI},
      {pyr_op_f2f16, 70000.0, PYR_FC_ROUND_TO_ZERO_16, GT | P1},
      {pyr_op_f2f16, 0.25, 0, PZ | PF | P1 | NINT | NZ},
      {pyr_op_f2f16, 0.25, PYR_FC_ROUND_TO_ZERO_16, PZ | PF | NINT | NZ},
      {pyr_op_f2f16_rtz, 0.25, 0, PZ | PF | NINT | NZ},
      {pyr_op_f2f64, 0.25, 0, PF | NINT},
  };
  for (auto &t : cases) {
    Shader s;
    s.b.shader->info.float_controls_execution_mode = t.controls;
    pyr_def *d = pyr_build_alu1(&s.b, t.op, s.f(t.x));
    EXPECT_EQ(s.cls(d), t.expect) << pyr_op_infos[t.op].name << " " << t.x;
    // The evaluator agrees that the value lies inside.
    pyr_const_value v = pyr_instr_as_load_const(pyr_def_instr(alu(d)->src[0].src.def))->value[0], r = {};
    pyr_const_value *p = &v;
    // The evaluator gets the source width of 32 bits, while the result is read at the width of d,
    // which is 16 or 64.
    pyr_eval_const_opcode(t.op, &r, 1, 32, &p, t.controls);
    EXPECT_FALSE(exact_class(pyr_const_value_as_float(r, d->bit_size)) & ~t.expect);
  }
  // With signed zeros preserved the conversion keeps the zero's sign.
  Shader s;
  s.b.fp_math_ctrl = pyr_fp_preserve_signed_zero;
  EXPECT_EQ(s.cls(pyr_build_alu1(&s.b, pyr_op_f2f16, s.f(0.25))), PZ | PF | P1 | NINT);
}

TEST(PyrFpClass, DocumentedValues) {
  Shader s;
  EXPECT_EQ(s.cls(s.f(0.5)), PF | NINT);
  EXPECT_EQ(s.cls(s.f(2.0)), GT);
  EXPECT_EQ(s.cls(s.f(-0.0)), NZ);
  // 1e-40 is denormal at 32 bits and may be flushed, so positive zero joins the fraction class.
  EXPECT_EQ(s.cls(s.f(1e-40)), PF | NINT | PZ);
  const pyr_const_value vec[2] = {pyr_const_value_for_float(1.0, 32), pyr_const_value_for_float(NAN, 32)};
  // The class of a vector is the union over its components, here 1.0 and NaN.
  EXPECT_EQ(s.cls(pyr_build_imm(&s.b, 2, 32, vec)), P1 | NA);

  // With operands from {-1, 1} the possible sums are -2, 0 and 2, which are LT, PZ and GT.
  EXPECT_EQ(fadd_fp_class(N1 | P1, N1 | P1), LT | PZ | GT);
  // The second flag rules out negative results, as for x * x, and the third rules out positive
  // ones, as for x * -x. NaN stays possible in both, since infinity times zero is NaN. The first
  // flag changes that product to zero, as the last two calls of this group show.
  EXPECT_EQ(fmul_fp_class(ANY, ANY, false, true, false), PZ | PF | P1 | GT | PI | NA | NINT);
  EXPECT_EQ(fmul_fp_class(ANY, ANY, false, false, true), NI | LT | N1 | NF | NZ | NA | NINT);
  EXPECT_EQ(fmul_fp_class(PI, PZ, false, false, false), NA);
  EXPECT_EQ(fmul_fp_class(PI, PZ, true, false, false), PZ);

  // The unknown condition makes this a value that is either -1 or 1, which no constant could
  // express.
  pyr_def *pm1 = pyr_bcsel(&s.b, s.unknown(1), s.f(-1.0), s.f(1.0));
  // Without the signed-zero flag the sign of a zero result is left open, so NZ appears next to PZ.
  // Setting the flag below removes it again.
  EXPECT_EQ(s.cls(pyr_fadd(&s.b, pm1, pm1)), LT | PZ | GT | NZ);
  s.b.fp_math_ctrl = pyr_fp_preserve_signed_zero;
  EXPECT_EQ(s.cls(pyr_fadd(&s.b, pm1, pm1)), LT | PZ | GT);
  s.b.fp_math_ctrl = 0;

  pyr_def *wide = s.unknown(64);
  // At 64 bits even a square root keeps the negative classes, so nothing may be concluded from the
  // opcode at this width.
  EXPECT_EQ(s.cls(pyr_fsqrt(&s.b, wide)), ANY);
  EXPECT_EQ(s.cls(pyr_frcp(&s.b, wide)), ANY);

  EXPECT_EQ(s.cls(pyr_bcsel(&s.b, s.unknown(1), s.f(1.0), s.f(2.0))), P1 | GT);
  // The phi merges the same kind of constants as the bcsel above, yet its class is ANY: the
  // analysis does not look through phis.
  pyr_if *nif = pyr_push_if(&s.b, s.unknown(1));
  pyr_def *one = s.f(1.0);
  pyr_push_else(&s.b, nif);
  pyr_def *two = s.f(2.0);
  pyr_pop_if(&s.b, nif);
  EXPECT_EQ(s.cls(pyr_if_phi(&s.b, one, two)), ANY);
}

TEST(PyrFpClass, DeepChainsMatchShortOnes) {
  Shader s;
  pyr_def *x = s.f(0.5);
  // Adding 0.5 stops changing the class after a few steps, so a chain of 200 additions must give
  // the same mask as one of two. A result that depended on depth would show up as a difference
  // here.
  pyr_def *short_chain = pyr_fadd(&s.b, pyr_fadd(&s.b, x, x), x);
  pyr_def *d = x;
  for (int k = 0; k < 200; k++) d = pyr_fadd(&s.b, d, x);
  EXPECT_EQ(s.cls(d), s.cls(short_chain));
  // Values added after the state was made are answered, not cached.
  pyr_function_impl *impl = s.b.impl;
  // The state is made while the shader has fewer defs than it will have when asked. The 101 values
  // added afterwards get indices that this state was not created for.
  pyr_index_ssa_defs(impl);
  pyr_fp_analysis_state st = pyr_create_fp_analysis_state(impl);
  pyr_def *late = pyr_fadd(&s.b, d, x);
  for (int k = 0; k < 100; k++) late = pyr_fmul(&s.b, late, x);
  // Renumbering is needed before the query, because the new instructions have no current index
  // yet.
  pyr_index_ssa_defs(impl);
  EXPECT_EQ(pyr_analyze_fp_class(&st, late), pyr_analyze_fp_class(&st, late));
  // Invalidating also has to grow the state to the present number of defs, which the next line
  // checks.
  pyr_invalidate_fp_analysis_state(&st);
  EXPECT_GE(st.capacity, impl->ssa_alloc);
  pyr_free_fp_analysis_state(&st);
}

// --- Bits used and low zero bits -------------------------------------------

TEST(PyrBitsUsed, DocumentedMasks) {
  // Each case builds its own shader through a function that emits the uses and returns the value
  // asked about. The mask is the union over those uses.
  struct {
    const char *what;
    std::function<pyr_def *(Shader &)> build; // returns the value asked about
    uint64_t expect;
  } cases[] = {
      {"iand 0xFF and u2u8",
       [](Shader &s) {
         // Both uses read only the low byte, so their union is still 0xFF.
         pyr_def *v = s.unknown();
         s.use(pyr_iand_imm(&s.b, v, 0xFF));
         s.use(pyr_u2u8(&s.b, v));
         return v;
       },
       0xFF},
      {"ishl by 8",
       [](Shader &s) {
         // Shifting left by 8 pushes the top byte out of the value, which leaves bits 0 to 23 in
         // use.
         pyr_def *v = s.unknown();
         s.use(pyr_ishl(&s.b, v, s.i(8)));
         return v;
       },
       0x00FFFFFF},
      {"ushr by 8",
       [](Shader &s) {
         pyr_def *v = s.unknown();
         s.use(pyr_ushr(&s.b, v, s.i(8)));
         return v;
       },
       0xFFFFFF00},
      {"ishr by 8",
       [](Shader &s) {
         // The low byte is shifted out. The copies of the sign come from bit 31, which is in the
         // mask already, so the result is the same as for ushr.
         pyr_def *v = s.unknown();
         s.use(pyr_ishr(&s.b, v, s.i(8)));
         return v;
       },
       0xFFFFFF00},
      {"if condition only",
       [](Shader &s) {
         pyr_def *v = s.unknown(1);
         // The empty if reads the value as its condition and nothing else does. A condition adds
         // no bits to the mask, so the result is 0.
         pyr_pop_if(&s.b, pyr_push_if(&s.b, v));
         return v;
       },
       0},
      {"no uses", [](Shader &s) { return s.unknown(); }, 0},
      {"extract_i8 index 1",
       [](Shader &s) {
         // Byte 1 covers bits 8 to 15.
         pyr_def *v = s.unknown();
         s.use(pyr_extract_i8(&s.b, v, s.i(1)));
         return v;
       },
       0xFF00},
      {"ibfe field past the top, read by its top byte",
       [](Shader &s) {
         // The field starts at bit 20 and asks for 20 bits, but only bits 20 to 31 exist. The
         // result is those 12 bits sign-extended, so its top byte, bits 24 to 31, consists only of
         // copies of bit 31. That one bit is all that is used.
         pyr_def *v = s.unknown();
         s.use(pyr_extract_u8(&s.b, pyr_ibfe(&s.b, v, s.i(20), s.i(20)), s.i(3)));
         return v;
       },
       0x80000000},
      {"extract_u8 past the last field",
       [](Shader &s) {
         pyr_def *v = s.unknown();
         // A 32-bit value has only bytes 0 to 3. For index 7 the analysis names no byte and
         // reports all bits as used.
         s.use(pyr_extract_u8(&s.b, v, s.i(7)));
         return v;
       },
       0xFFFFFFFF},
  };
  for (auto &t : cases) {
    Shader s;
    pyr_def *v = t.build(s);
    EXPECT_EQ(pyr_def_bits_used(v, 0), t.expect) << t.what;
  }
}

TEST(PyrBitsUsed, LowZeroBitsDocumented) {
  Shader s;
  // 48 is 110000 in binary, which has four low zeros. Zero counts as the full width, so it gives
  // 32 here and 64 once it has been widened below.
  EXPECT_EQ(s.lsb(s.i(48)), 4u);
  EXPECT_EQ(s.lsb(s.i(0)), 32u);
  // The counts of the two factors add up: 0 for the unknown value and 3 for 8.
  EXPECT_EQ(s.lsb(pyr_imul(&s.b, s.unknown(), s.i(8))), 3u);
  EXPECT_EQ(s.lsb(pyr_ishl(&s.b, s.unknown(), s.i(4))), 4u);
  // 16 >> 2 is 4, which has two low zeros. With an unknown shift count, as in the last of these
  // checks, no zero can be promised.
  EXPECT_EQ(s.lsb(pyr_ushr(&s.b, s.i(16), s.i(2))), 2u);
  EXPECT_EQ(s.lsb(pyr_u2u64(&s.b, s.i(0))), 64u);
  EXPECT_EQ(s.lsb(pyr_ushr(&s.b, s.i(16), s.unknown())), 0u);
  // A phi takes the smaller count of its sources.
  pyr_def *c = s.unknown(1);
  pyr_if *nif = pyr_push_if(&s.b, c);
  // 64 has six low zeros and 48 has four, so the merged value has at least four.
  pyr_def *a = s.i(64);
  pyr_push_else(&s.b, nif);
  pyr_def *b = s.i(48);
  pyr_pop_if(&s.b, nif);
  EXPECT_EQ(s.lsb(pyr_if_phi(&s.b, a, b)), 4u);
}

TEST(PyrBitsUsed, LoopCarriedValuesCutTheirCycle) {
  Shader s;
  pyr_def *start = s.i(64);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_block *header = pyr_loop_first_block(loop);
  // The phi is created before the loop body, because the body reads its def, but inserted only
  // after the loop is closed. Its second source is computed inside the body and does not exist
  // before that.
  pyr_phi_instr *phi = pyr_phi_instr_create(s.b.shader);
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  pyr_def *next = pyr_iadd(&s.b, &phi->def, s.i(16));
  pyr_if *nif = pyr_push_if(&s.b, s.unknown(1));
  // The break gives the loop an exit; without it the code after the loop could not be reached.
  pyr_jump_instr *brk = pyr_jump_instr_create(s.b.shader, pyr_jump_break);
  pyr_builder_instr_insert(&s.b, &brk->instr);
  pyr_pop_if(&s.b, nif);
  pyr_pop_loop(&s.b, loop);
  // One source per predecessor of the header: the block before the loop supplies the start value
  // and the last block of the loop supplies the next one.
  pyr_phi_instr_add_src(phi, pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node)), start);
  pyr_phi_instr_add_src(phi, pyr_loop_last_block(loop), next);
  pyr_instr_insert(pyr_before_block(header), &phi->instr);
  s.use(next);
  // The cycle is answered with 0 while it is open.
  EXPECT_EQ(s.lsb(next), 0u);
}

// Values behind phis after ifs and 64-bit packs are counted without the
// engine, and one that reads a loop header's phi still goes to it after
// what was found on the way is cached: one array cache, asked first about
// the last value, answers each as a fresh engine query does.
TEST(PyrBitsUsed, LowZeroBitsThroughMergesAndALoop) {
  Shader s;
  pyr_builder &b = s.b;
  pyr_def *c = s.unknown(1);
  pyr_if *first = pyr_push_if(&b, c);
  pyr_def *a = pyr_ishl(&b, s.unknown(), s.i(4));
  pyr_push_else(&b, first);
  pyr_def *m8 = pyr_imul(&b, s.unknown(), s.i(8));
  pyr_pop_if(&b, first);
  // The branches have 4 and 3 low zeros, so m has 3.
  pyr_def *m = pyr_if_phi(&b, a, m8);
  pyr_if *second = pyr_push_if(&b, c);
  // The low half is zero and adds 32, and the high half is m shifted by one, with 4 low zeros, so
  // the pack has 36. The other branch is 32 and has 5, and the phi w takes the smaller number.
  pyr_def *wide = pyr_pack_64_2x32_split(&b, s.i(0), pyr_ishl(&b, m, s.i(1)));
  pyr_push_else(&b, second);
  pyr_def *other = pyr_u2u64(&b, s.i(32));
  pyr_pop_if(&b, second);
  pyr_def *w = pyr_if_phi(&b, wide, other);
  pyr_def *sum = pyr_iadd(&b, m, s.i(48));
  pyr_def *start = s.i(64);
  pyr_loop *loop = pyr_push_loop(&b);
  pyr_phi_instr *phi = pyr_phi_instr_create(b.shader);
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  pyr_def *next = pyr_iadd(&b, &phi->def, s.i(16));
  pyr_if *nif = pyr_push_if(&b, s.unknown(1));
  pyr_jump_instr *brk = pyr_jump_instr_create(b.shader, pyr_jump_break);
  pyr_builder_instr_insert(&b, &brk->instr);
  pyr_pop_if(&b, nif);
  pyr_pop_loop(&b, loop);
  pyr_phi_instr_add_src(phi, pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node)), start);
  pyr_phi_instr_add_src(phi, pyr_loop_last_block(loop), next);
  pyr_instr_insert(pyr_before_block(pyr_loop_first_block(loop)), &phi->instr);
  // The same two operands with 3 and 0 low zeros give different results: a sum keeps the smaller
  // count, 0, while an and keeps the larger, 3, because a zero bit in either operand clears the
  // result.
  pyr_def *with_loop = pyr_iadd(&b, sum, next), *masked = pyr_iand(&b, sum, next);
  s.use(with_loop);
  s.use(masked);
  s.use(w);
  pyr_index_ssa_defs(b.impl);
  // This cache lives through all the queries, unlike the one in lsb, so the order of the list
  // matters. The first question fills it on the way to the loop, and the last repeats that
  // question from what is stored.
  pyr_uub_array_cache array;
  const struct {
    pyr_def *def;
    uint32_t expected;
  } asked[] = {{with_loop, 0}, {masked, 3}, {w, 5}, {sum, 3}, {m, 3}, {&phi->def, 0}, {next, 0}, {with_loop, 0}};
  for (const auto &q : asked) {
    EXPECT_EQ(pyr_def_num_lsb_zero(&array, {q.def, 0}), q.expected);
    EXPECT_EQ(s.lsb(q.def), q.expected);
  }
}

// Integer DAGs with random constants: evaluated results have at least the
// known trailing zeros, and flipping bits outside the used mask of a value
// changes nothing its sinks store.
TEST(PyrBitsUsed, SoundOnRandomIntegerDags) {
  std::mt19937_64 rng(99);
  const pyr_op ops[] = {pyr_op_iadd, pyr_op_iand, pyr_op_ior, pyr_op_ixor, pyr_op_imul,
                        pyr_op_ishl, pyr_op_ushr, pyr_op_ishr, pyr_op_mov,  pyr_op_bcsel};
  for (unsigned bits : {16u, 32u, 64u})
    for (int trial = 0; trial < 150; trial++) {
      Shader s;
      std::vector<pyr_def *> pool;
      std::map<pyr_def *, pyr_const_value> value;
      for (int k = 0; k < 5; k++) {
        // The right shift varies the size of the number, and the left shift adds up to 11 low
        // zeros, so that there is something to find.
        const uint64_t v = (rng() >> (rng() % 64)) << (rng() % 12);
        pyr_def *d = s.i(v, bits);
        value[d] = pyr_instr_as_load_const(pyr_def_instr(d))->value[0];
        pool.push_back(d);
      }
      pyr_def *cond = pyr_imm_bool(&s.b, rng() & 1);
      value[cond] = pyr_instr_as_load_const(pyr_def_instr(cond))->value[0];
      for (int k = 0; k < 12; k++) {
        const pyr_op op = ops[rng() % std::size(ops)];
        pyr_def *a = pool[rng() % pool.size()], *b2 = pool[rng() % pool.size()];
        pyr_def *d;
        pyr_const_value sv[3], r = {};
        pyr_const_value *p[3] = {&sv[0], &sv[1], &sv[2]};
        if (op == pyr_op_bcsel) {
          d = pyr_bcsel(&s.b, cond, a, b2);
          sv[0] = value[cond], sv[1] = value[a], sv[2] = value[b2];
        } else if (op == pyr_op_ishl || op == pyr_op_ushr || op == pyr_op_ishr) {
          // Shift counts are constants below the width and are 32 bits wide whatever the width of
          // the shifted value.
          pyr_def *sh = s.i(rng() % bits, 32);
          d = pyr_build_alu2(&s.b, op, a, sh);
          sv[0] = value[a], sv[1] = pyr_instr_as_load_const(pyr_def_instr(sh))->value[0];
        } else if (op == pyr_op_mov) {
          d = pyr_mov(&s.b, a);
          sv[0] = value[a];
        } else {
          d = pyr_build_alu2(&s.b, op, a, b2);
          sv[0] = value[a], sv[1] = value[b2];
        }
        pyr_eval_const_opcode(op, &r, 1, bits, p, 0);
        value[d] = r;
        pool.push_back(d);
      }
      for (pyr_def *d : pool) {
        const uint64_t v = pyr_const_value_as_uint(value[d], bits);
        // The builtin is undefined for 0, so zero is handled apart and counts as the full width.
        const unsigned tz = v ? unsigned(__builtin_ctzll(v)) : bits;
        ASSERT_GE(tz, s.lsb(d)) << pyr_op_infos[alu(d) ? alu(d)->op : pyr_op_mov].name << " at " << bits;
      }
    }
}

TEST(PyrBitsUsed, FlippedUnusedBitsChangeNoStoredResult) {
  std::mt19937_64 rng(5);
  // const_other marks opcodes that take constants besides the value; the others have one source.
  struct use_kind {
    pyr_op op;
    bool const_other;
  };
  const use_kind uses[] = {{pyr_op_iand, true}, {pyr_op_ior, true}, {pyr_op_ishl, true}, {pyr_op_ushr, true},
                           {pyr_op_ishr, true}, {pyr_op_u2u8, false}, {pyr_op_i2i16, false}, {pyr_op_mov, false},
                           {pyr_op_extract_u8, true}, {pyr_op_extract_i16, true}, {pyr_op_ubfe, true},
                           {pyr_op_ibfe, true}};
  for (int trial = 0; trial < 400; trial++) {
    Shader s;
    pyr_def *v = s.unknown();
    // v -> first use -> (second use or a store).
    const use_kind u1 = uses[rng() % std::size(uses)], u2 = uses[rng() % std::size(uses)];
    // Records the opcodes and constants actually built, so that run can replay them for another
    // input.
    std::vector<std::pair<pyr_op, std::vector<uint64_t>>> chain;
    pyr_def *cur = v;
    for (const use_kind &u : {u1, u2}) {
      std::vector<uint64_t> k;
      pyr_def *next;
      const unsigned bits = cur->bit_size;
      if (u.op == pyr_op_ubfe || u.op == pyr_op_ibfe) {
        // These opcodes need 32 bits. If the first use has already narrowed the value, the loop
        // ends here and the chain stays one link long.
        if (bits != 32) break;
        // The offset goes up to 31 and the width up to 32, so fields that run past the top bit and
        // empty fields occur as well.
        k = {rng() % 32, rng() % 33};
        next = pyr_build_alu3(&s.b, u.op, cur, s.i(k[0]), s.i(k[1]));
      } else if (u.op == pyr_op_extract_u8 || u.op == pyr_op_extract_i16) {
        // At 8 bits, bits / 16 is 0, and std::max keeps the remainder from dividing by zero. The
        // index is drawn before the width check, so this line runs for 8-bit values too.
        k = {rng() % (u.op == pyr_op_extract_u8 ? bits / 8 : std::max(1u, bits / 16))};
        if (bits < 16) break;
        next = pyr_build_alu2(&s.b, u.op, cur, s.i(k[0], bits));
      } else if (u.const_other) {
        // Masks use random bits at the width of the value, while shift counts stay below that
        // width and are passed as 32-bit constants.
        k = {u.op == pyr_op_iand || u.op == pyr_op_ior ? rng() : rng() % bits};
        next = pyr_build_alu2(&s.b, u.op, cur, s.i(k[0], u.op == pyr_op_iand || u.op == pyr_op_ior ? bits : 32));
      } else {
        next = pyr_build_alu1(&s.b, u.op, cur);
      }
      chain.push_back({u.op, k});
      cur = next;
    }
    s.use(cur);
    const uint64_t used = pyr_def_bits_used(v, 0);

    // Computes what the chain stores when v has the value x, by walking from each value to its
    // user and evaluating that opcode.
    auto run = [&](uint64_t x) {
      pyr_const_value val = pyr_const_value_for_uint(x, 32);
      unsigned bits = 32;
      pyr_def *d = v;
      for (auto &[op, k] : chain) {
        pyr_def *next = nullptr;
        // Each value in the chain has a single use, so the loop leaves next at the following link.
        // The final store is not visited, because the walk ends with the recorded chain.
        pyr_foreach_use_including_if(src, d) next = &pyr_instr_as_alu(pyr_src_parent_instr(src))->def;
        pyr_const_value sv[3] = {val}, r = {};
        // Every constant is rebuilt at the bit size of the source it was passed as, which may
        // differ from the width of the value.
        for (size_t j = 0; j < k.size(); j++)
          sv[j + 1] = pyr_const_value_for_uint(k[j], alu(next)->src[j + 1].src.def->bit_size);
        pyr_const_value *p[3] = {&sv[0], &sv[1], &sv[2]};
        pyr_eval_const_opcode(op, &r, 1, bits, p, 0);
        val = r;
        // A conversion changes the width, so the next link is evaluated at the width of this
        // result.
        bits = next->bit_size;
        d = next;
      }
      return pyr_const_value_as_uint(val, bits);
    };
    const uint64_t x = rng() & 0xFFFFFFFF;
    // Only bits outside the used mask are flipped. If the mask missed a bit that matters, some
    // trial would store a different result.
    const uint64_t flip = rng() & ~used & 0xFFFFFFFF;
    ASSERT_EQ(run(x), run(x ^ flip)) << pyr_op_infos[u1.op].name << " then " << pyr_op_infos[u2.op].name
                                     << std::hex << " used 0x" << used << " flip 0x" << flip;
  }
}

// --- Predicates --------------------------------------------------------------

struct Pred : Shader {
  // The analysis data handed to a predicate. It is filled anew for each query, because adding the
  // user instruction changes the shader.
  pyr_search_analysis analysis;
  Pred() {}
  // Predicates judge a source of an ALU instruction, so d is first given a user and then tested as
  // its source 0. The choice of user matters: its input type decides whether a constant is read as
  // signed, unsigned or float.
  bool var(pyr_search_variable_cond cond, pyr_def *d, pyr_op user = pyr_op_iadd, unsigned n = 1) {
    pyr_def *other = d->bit_size == 1 ? pyr_imm_bool(&b, false) : i(0, d->bit_size);
    pyr_def *u = pyr_op_infos[user].num_inputs == 1 ? pyr_build_alu1(&b, user, d) : pyr_build_alu2(&b, user, d, other);
    // Numbering and state creation come after the user is built, so that it is covered as well.
    pyr_index_ssa_defs(b.impl);
    analysis.fp_class_state = pyr_create_fp_analysis_state(b.impl);
    analysis.range_ht = _zuna_pointer_hash_table_create(nullptr);
    const uint8_t swz[4] = {0, 1, 2, 3};
    const bool r = cond(&analysis, alu(u), 0, n, swz);
    pyr_free_fp_analysis_state(&analysis.fp_class_state);
    _zuna_hash_table_destroy(analysis.range_ht, nullptr);
    return r;
  }
};

TEST(PyrSearchPredicates, ConstantsAsTable) {
  // The first two rows differ only in the user: iadd reads 0x80 as -128 and umin reads it as 128,
  // a power of two. A bfm is one run of ones, so 0xFF0 passes while 0x101, with two runs, does
  // not. Doubled, 0x3000 is 0x6000 and fits 16 bits; 0x9000 becomes 0x12000 and does not.
  struct {
    const char *what;
    pyr_search_variable_cond cond;
    uint64_t value;
    unsigned bits;
    pyr_op user;
    bool expect;
  } cases[] = {
      {"0x80 int8 is no positive power", is_pos_power_of_two, 0x80, 8, pyr_op_iadd, false},
      {"0x80 uint8 is", is_pos_power_of_two, 0x80, 8, pyr_op_umin, true},
      {"int min is no negative power", is_neg_power_of_two, 0x80000000, 32, pyr_op_iadd, false},
      {"-8 is a negative power", is_neg_power_of_two, uint64_t(-8), 32, pyr_op_iadd, true},
      {"0 is a bitmask", is_const_bitmask, 0, 16, pyr_op_iadd, true},
      {"0xFF at 16 is a bitmask", is_const_bitmask, 0xFF, 16, pyr_op_iadd, true},
      {"0xFFFF at 16 is not", is_const_bitmask, 0xFFFF, 16, pyr_op_iadd, false},
      {"0xFF0 is a bfm", is_const_bfm, 0xFF0, 32, pyr_op_iadd, true},
      {"0 is no bfm", is_const_bfm, 0, 32, pyr_op_iadd, false},
      {"0x101 is no bfm", is_const_bfm, 0x101, 32, pyr_op_iadd, false},
      {"all ones is no bfm", is_const_bfm, 0xFFFFFFFF, 32, pyr_op_iadd, false},
      {"-1 at 64 is 16 bits", is_16_bits, ~uint64_t(0), 64, pyr_op_iadd, true},
      {"0xFFFFFFFF at 32 is not", is_16_bits, 0xFFFFFFFF, 32, pyr_op_iadd, false},
      {"0x3000 doubled fits", is_2x_16_bits, 0x3000, 32, pyr_op_iadd, true},
      {"0x9000 doubled does not", is_2x_16_bits, 0x9000, 32, pyr_op_iadd, false},
      {"3 is odd", is_odd, 3, 32, pyr_op_iadd, true},
      {"31 is below 32", is_ult_32, 31, 32, pyr_op_iadd, true},
      {"upper half zero", is_upper_half_zero, 0xFFFF, 32, pyr_op_iadd, true},
      {"lower half -1", is_lower_half_negative_one, 0x1234FFFF, 32, pyr_op_iadd, true},
      {"uint max", is_not_uint_max, 0xFFFF, 16, pyr_op_iadd, false},
  };
  for (auto &t : cases) {
    Pred p;
    EXPECT_EQ(p.var(t.cond, p.i(t.value, t.bits), t.user), t.expect) << t.what;
  }
  // Both readings at once do not fit one 16-bit register.
  Pred p;
  const pyr_const_value both[2] = {pyr_const_value_for_uint(uint64_t(-1), 32), pyr_const_value_for_uint(40000, 32)};
  EXPECT_FALSE(p.var(is_16_bits, pyr_build_imm(&p.b, 2, 64, both), pyr_op_iadd, 2));
}

TEST(PyrSearchPredicates, FloatsAndClasses) {
  // 65504 is the largest finite half float. 65520 lies halfway between it and 65536, so it cannot
  // be stored exactly, and 1e-7 falls between two denormal steps of 2^-24.
  struct {
    const char *what;
    pyr_search_variable_cond cond;
    double value;
    bool expect;
  } cases[] = {
      {"65504 as f16", is_representable_as_f16, 65504.0, true},
      {"inf as f16", is_representable_as_f16, INFINITY, true},
      {"65520 as f16", is_representable_as_f16, 65520.0, false},
      {"1e-7 as f16", is_representable_as_f16, 1e-7, false},
      {"NaN as f16", is_representable_as_f16, NAN, false},
      {"0.5 gt0 lt1", is_a_number_gt_0_and_lt_1, 0.5, true},
      {"1.0 gt0 lt1", is_a_number_gt_0_and_lt_1, 1.0, false},
      {"-0 not const zero", is_not_const_zero, -0.0, false},
      {"2 integral", is_integral, 2.0, true},
      {"NaN is nan", is_nan, NAN, true},
  };
  for (auto &t : cases) {
    Pred p;
    // Preserving everything keeps the NaN and infinity rows meaningful, since without these flags
    // a predicate may assume that such values do not occur.
    p.b.fp_math_ctrl = pyr_fp_preserve_all;
    EXPECT_EQ(p.var(t.cond, p.f(t.value), pyr_op_fadd), t.expect) << t.what;
  }
  // Without preserve-nan and preserve-inf, is_finite needs no analysis.
  Pred p;
  EXPECT_TRUE(p.var(is_finite, p.unknown(), pyr_op_fadd));
  Pred q;
  q.b.fp_math_ctrl = pyr_fp_preserve_nan;
  EXPECT_FALSE(q.var(is_finite, q.unknown(), pyr_op_fadd));
  Pred r;
  r.b.fp_math_ctrl = pyr_fp_preserve_nan;
  // fsat clamps to the range 0 to 1, so the result is finite even though its input is unknown.
  EXPECT_TRUE(r.var(is_finite, pyr_fsat(&r.b, r.unknown()), pyr_op_fadd));
  // n = 0: every per-component test is true, but nothing is any NaN.
  Pred z;
  pyr_def *nan = z.f(NAN);
  pyr_def *u = pyr_fadd(&z.b, nan, nan);
  pyr_index_ssa_defs(z.b.impl);
  // With no components there is nothing to read, so null can be passed for the analysis and the
  // swizzle.
  EXPECT_TRUE(is_nan(nullptr, alu(u), 0, 0, nullptr));
  EXPECT_FALSE(is_any_comp_nan(nullptr, alu(u), 0, 0, nullptr));
}

TEST(PyrSearchPredicates, UsesAndProducers) {
  {
    Shader s;
    pyr_def *v = pyr_ine(&s.b, s.unknown(), s.i(0));
    s.use(pyr_b2i32(&s.b, v));
    EXPECT_TRUE(is_used_once(alu(v)));
    EXPECT_TRUE(is_not_used_by_if(alu(v)));
    // The empty if adds a second use, and that use is a condition, so both predicates change at
    // once.
    pyr_pop_if(&s.b, pyr_push_if(&s.b, v));
    EXPECT_FALSE(is_used_once(alu(v)));
    EXPECT_FALSE(is_not_used_by_if(alu(v)));
  }
  {
    // fadd through fneg and fabs at any depth; no use passes.
    Shader s;
    pyr_def *v = pyr_fmul(&s.b, s.unknown(), s.unknown());
    EXPECT_TRUE(is_only_used_by_fadd(alu(v)));
    EXPECT_FALSE(is_not_only_used_by_fadd(alu(v)));
    pyr_def *d = v;
    // The 100 alternating fabs and fneg layers show that the search has no small depth limit,
    // unlike the float-use test further down.
    for (int k = 0; k < 100; k++) d = k % 2 ? pyr_fneg(&s.b, d) : pyr_fabs(&s.b, d);
    s.use(pyr_fadd(&s.b, d, s.f(1.0)));
    EXPECT_TRUE(is_only_used_by_fadd(alu(v)));
    // One different user at the far end of the chain is enough to make the predicate false for v.
    s.use(pyr_fmul(&s.b, d, d));
    EXPECT_FALSE(is_only_used_by_fadd(alu(v)));
  }
  {
    // The float-use test follows movs 8 levels deep; past that the user's
    // own source type decides.
    for (int depth : {7, 8, 9}) {
      Shader s;
      pyr_def *v = pyr_fadd(&s.b, s.unknown(), s.unknown());
      pyr_def *d = v;
      for (int k = 0; k < depth; k++) d = pyr_mov(&s.b, d);
      s.use(pyr_fadd(&s.b, d, d));
      EXPECT_EQ(is_only_used_as_float(alu(v)), depth <= 8) << depth;
    }
    Shader s;
    pyr_def *v = pyr_fadd(&s.b, s.unknown(), s.unknown());
    // fsat reads its source as a float and is also the one user that is_used_by_non_fsat ignores.
    // The iadd added below reverses both answers.
    s.use(pyr_fsat(&s.b, v));
    EXPECT_TRUE(is_only_used_as_float(alu(v)));
    EXPECT_FALSE(is_used_by_non_fsat(alu(v)));
    s.use(pyr_iadd(&s.b, v, v));
    EXPECT_FALSE(is_only_used_as_float(alu(v)));
    EXPECT_TRUE(is_used_by_non_fsat(alu(v)));
  }
  {
    Pred p;
    // The predicate looks through both negations to the multiplication underneath.
    EXPECT_TRUE(p.var(is_fmul, pyr_fneg(&p.b, pyr_fneg(&p.b, pyr_fmul(&p.b, p.unknown(), p.unknown()))), pyr_op_fadd));
    Pred q;
    EXPECT_TRUE(q.var(is_not_fmul, pyr_fneg(&q.b, q.unknown()), pyr_op_fadd));
    Pred r;
    // The fsign is found behind the negation, which makes the combined test false.
    EXPECT_FALSE(r.var(is_not_const_and_not_fsign, pyr_fneg(&r.b, pyr_fsign(&r.b, r.unknown())), pyr_op_fadd));
    Pred t;
    // The value comes from a load and not from an ALU instruction, so there is no place for an
    // output modifier.
    EXPECT_TRUE(t.var(cannot_add_output_modifier, t.unknown(), pyr_op_fadd));
    Pred w;
    // Shifting left by 4 proves four low zeros, which is enough for a multiple of 16 but not for
    // the multiple of 32 asked for next, which would need five.
    EXPECT_TRUE(w.var(is_unsigned_multiple_of_16, pyr_ishl(&w.b, w.unknown(), w.i(4))));
    Pred x;
    EXPECT_FALSE(x.var(is_unsigned_multiple_of_32, pyr_ishl(&x.b, x.unknown(), x.i(4))));
  }
}

} // namespace

} // namespace pyr_value_class_test
