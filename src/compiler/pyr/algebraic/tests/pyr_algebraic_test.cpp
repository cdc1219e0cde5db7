/*
 * Checks the algebraic optimizer at three levels: the bytes and state tables of the generated
 * automata, the condition flags computed from compiler options, and whole passes run on small
 * shaders. The pass tests share a fixture that owns a compute shader. They build an expression,
 * hang a one-source user on it, run a pass and then look at what that user reads, because the
 * expression's own result may have been replaced. Expressions with constant vectors go through
 * constant folding before the pass. The matrix tests share a helper that counts multiplies in the
 * rewritten expression.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_validate.h"
#include "util/ralloc.h"

extern const pyr_algebraic_table pyr_test_one_rule_table;

namespace pyr_algebraic_test {

namespace {

TEST(PyrAlgebraicTable, OneRuleBytes)
{
  // fsin(a) at 32 bits over variable a, and the float constant 0.5.
  const uint8_t var[24] = {0x01, 0x20, 0, 0, 0xFF, 0xFF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0};
  const uint8_t fsin[24] = {0x00, 0x20, 0, 0, 0x1F, 0, 0xE5, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  // Only 16 of the 24 bytes are written out; the language zeroes the rest, and the comparison
  // below covers those zeros too.
  const uint8_t half[24] = {0x02, 0x20, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
  const pyr_algebraic_table &t = pyr_test_one_rule_table;
  EXPECT_EQ(memcmp(&t.values[0], var, 24), 0);
  EXPECT_EQ(memcmp(&t.values[1], fsin, 24), 0);
  EXPECT_EQ(memcmp(&t.values[3], half, 24), 0);
  // The transform: search 1, replacement 4, flag 0; states 0 and 1 have none.
  const uint8_t transform[8] = {0x01, 0, 0x04, 0, 0, 0, 0, 0};
  // Entry 0 is the state of fsin when its source is in the first filtered state. That state
  // number, not the opcode, then leads through transform_offsets to the list of rules to try.
  const uint16_t fsin_state = t.pass_op_table[pyr_op_fsin].table[0];
  EXPECT_EQ(memcmp(&t.transforms[t.transform_offsets[fsin_state]], transform, 8), 0);
  // A condition of all ones marks a state without rules: its offset points at such an entry
  // instead of at a real transform.
  EXPECT_EQ(t.transforms[t.transform_offsets[0]].condition, 0xFFFFFFFFu);
  EXPECT_EQ(t.transforms[t.transform_offsets[1]].condition, 0xFFFFFFFFu);
  EXPECT_EQ(t.expression_cond, nullptr);
  EXPECT_EQ(t.variable_cond, nullptr);
  // fsin's signature: a 32-bit source of any kind, no variable met twice;
  // other values have none.
  const pyr_search_signature &sig = t.signatures[1];
  EXPECT_EQ(sig.bit_size[0], 32);
  EXPECT_EQ(sig.kind[0], 0);
  EXPECT_EQ(sig.shared[0], 0xFF);
  EXPECT_EQ(sig.flags, 0);
  EXPECT_EQ(t.signatures[0].flags | t.signatures[0].bit_size[0], 0);
}

TEST(PyrAlgebraicTable, SearchOps)
{
  // Conversions to different sizes share one search opcode, so f2f16 maps to f2f and b2i8 to b2i.
  // The 1-bit i2i1 and ordinary opcodes such as fadd map to themselves.
  EXPECT_EQ(pyr_search_op_for_pyr_op(pyr_op_f2f16), pyr_search_op_f2f);
  EXPECT_EQ(pyr_search_op_for_pyr_op(pyr_op_b2i8), pyr_search_op_b2i);
  EXPECT_EQ(pyr_search_op_for_pyr_op(pyr_op_i2i1), pyr_op_i2i1);
  EXPECT_EQ(pyr_search_op_for_pyr_op(pyr_op_fadd), pyr_op_fadd);
}

// The engine reads the automaton through the by-opcode copy: every opcode,
// conversions included, must find its search opcode's entry and its own
// input count there. It queues only instructions of root opcodes: one whose
// states all lack rules must not be marked, nor one with rules go unmarked.
TEST(PyrAlgebraicTable, OpStatesFollowSearchOps)
{
  for (const pyr_algebraic_table *t : {&pyr_opt_algebraic_table, &pyr_opt_algebraic_late_table,
                                       &pyr_opt_reassociate_matrix_mul_table, &pyr_test_one_rule_table}) {
    for (unsigned op = 0; op < pyr_num_opcodes; op++) {
      // Both entries describe the same opcode by different routes: e is indexed by the search
      // opcode, o directly by the opcode.
      const pyr_pass_op_entry &e = t->pass_op_table[pyr_search_op_for_pyr_op(pyr_op(op))];
      const pyr_pass_op_entry &o = t->op_states[op];
      SCOPED_TRACE(pyr_op_infos[op].name);
      EXPECT_EQ(o.num_filtered_states, e.num_filtered_states);
      // With no filtered states the opcode takes no part in this automaton, so the remaining
      // fields are not compared.
      if (!e.num_filtered_states)
        continue;
      EXPECT_EQ(o.filter, e.filter);
      EXPECT_EQ(o.table, e.table);
      EXPECT_EQ(o.num_inputs, pyr_op_infos[op].num_inputs);
      EXPECT_EQ(o.root, e.root);
      const unsigned sop = pyr_search_op_for_pyr_op(pyr_op(op));
      // Search opcodes from pyr_search_op_i2f upward are the shared conversions, which take one
      // source. Below that the number is a real opcode and its own input count holds.
      const unsigned k = sop < pyr_search_op_i2f ? pyr_op_infos[op].num_inputs : 1;
      // The table has one dimension per input when there is a filter: 3 filtered states and 2
      // inputs give 3 * 3 = 9 entries. Without a filter the single entry 0 serves whatever the
      // sources are.
      unsigned entries = 1;
      for (unsigned i = 0; e.filter && i < k; i++)
        entries *= e.num_filtered_states;
      bool rules = false;
      for (unsigned i = 0; i < entries; i++)
        rules |= t->transforms[t->transform_offsets[e.table[i]]].condition != 0xFFFFFFFFu;
      // Equality checks both directions: a root without rules would cost needless visits, and
      // rules without the root mark would not be tried.
      EXPECT_EQ(e.root, rules);
    }
  }
}

// One row of the flag test: `set` edits zeroed options, `fc` and `stage` go to the flag functions
// as they are, and `late` picks which of the two flag arrays `flag` indexes. `what` only labels a
// failure.
struct flag_case {
  const char *what;
  std::function<void(pyr_compiler_options &)> set;
  uint32_t fc;
  unsigned stage;
  bool late;
  unsigned flag;
  bool value;
};

TEST(PyrAlgebraicFlags, FromOptions)
{
  // Rows stand in groups that change one input and expect the flag to follow. For example,
  // int64_lowering_mask 0x1 turns main flag 3 on, while 0x801 keeps that bit, adds bit 11 and
  // turns the same flag off. A flag number is a position in the generated array, so it must be
  // updated here when the conditions are renumbered.
  const flag_case cases[] = {
      {"fma16 0: split", [](auto &o) { o.fma_support16 = 0; }, 0, 4, false, 11, true},
      {"fma16 0: no ffma", [](auto &o) { o.fma_support16 = 0; }, 0, 4, false, 12, false},
      {"fma16 0: split always", [](auto &o) { o.fma_support16 = 0; }, 0, 4, false, 13, true},
      {"fma16 1: ffma", [](auto &o) { o.fma_support16 = 1; }, 0, 4, false, 12, true},
      {"fma16 1: split unless no-contract", [](auto &o) { o.fma_support16 = 1; }, 0, 4, false, 11, true},
      {"fma16 1: no unconditional split", [](auto &o) { o.fma_support16 = 1; }, 0, 4, false, 13, false},
      {"fma32 0x12: main splits", [](auto &o) { o.fma_support32 = 0x12; }, 0, 4, false, 16, true},
      {"fma32 0x12: late no ffma", [](auto &o) { o.fma_support32 = 0x12; }, 0, 4, true, 11, false},
      {"fma32 0x12: late fmad", [](auto &o) { o.fma_support32 = 0x12; }, 0, 4, true, 13, true},
      {"fma32 0x17: late no ffma", [](auto &o) { o.fma_support32 = 0x17; }, 0, 4, true, 11, false},
      {"fma32 0x17: late fmad", [](auto &o) { o.fma_support32 = 0x17; }, 0, 4, true, 13, true},
      {"rtz32: fmul_rtz", [](auto &) {}, PYR_FC_ROUND_TO_ZERO_32, 4, false, 6, true},
      {"no rtz32", [](auto &) {}, 0, 4, false, 6, false},
      {"flush32: keep fcanonicalize", [](auto &) {}, PYR_FC_FLUSH_DENORMS_32, 4, false, 48, false},
      {"no flush32: drop fcanonicalize", [](auto &) {}, 0, 4, false, 48, true},
      {"fmulz_no_denorm whatever the mode", [](auto &o) { o.has_fmulz_no_denorm = true; }, PYR_FC_PRESERVE_DENORMS_32,
       4, false, 9, true},
      {"fmulz with preserve32", [](auto &o) { o.has_fmulz = true; }, PYR_FC_PRESERVE_DENORMS_32, 4, false, 9, false},
      {"fmulz without preserve32", [](auto &o) { o.has_fmulz = true; }, 0, 4, false, 9, true},
      {"lower_bitops: no shifts", [](auto &o) { o.lower_bitops = true; }, 0, 4, false, 1, false},
      {"lower_bitops: ishl to imul", [](auto &o) { o.lower_bitops = true; }, 0, 4, false, 2, true},
      {"bitops: shifts", [](auto &) {}, 0, 4, false, 1, true},
      {"nested ffma: fragment", [](auto &) {}, 0, ZUNA_SHADER_FRAGMENT, true, 32, true},
      {"nested ffma: vertex", [](auto &) {}, 0, ZUNA_SHADER_VERTEX, true, 32, false},
      {"nested ffma: geometry", [](auto &) {}, 0, ZUNA_SHADER_GEOMETRY, true, 32, false},
      {"nested ffma: avoided", [](auto &o) { o.avoid_nested_ffma = true; }, 0, ZUNA_SHADER_FRAGMENT, true, 32, false},
      {"int64 imul by two bits", [](auto &o) { o.int64_lowering_mask = 0x1; }, 0, 4, false, 3, true},
      {"int64 imul with shifts lowered", [](auto &o) { o.int64_lowering_mask = 0x801; }, 0, 4, false, 3, false},
  };
  for (const flag_case &c : cases) {
    // Fresh options for each row, so that no setting leaks from one case into the next.
    pyr_compiler_options o = {};
    c.set(o);
    uint8_t main[176], late[53];
    // The arrays above have fixed sizes, so these must stop the test before the flag functions
    // write past their end if the number of conditions changes.
    ASSERT_EQ(pyr_opt_algebraic_num_conditions, 176u);
    ASSERT_EQ(pyr_opt_algebraic_late_num_conditions, 53u);
    pyr_opt_algebraic_condition_flags(&o, c.fc, c.stage, main);
    pyr_opt_algebraic_late_condition_flags(&o, c.fc, c.stage, late);
    // Flag 0 must be on in both arrays whatever the options, mode or stage.
    EXPECT_EQ(main[0], 1);
    EXPECT_EQ(late[0], 1);
    EXPECT_EQ((c.late ? late : main)[c.flag], c.value ? 1 : 0) << c.what;
  }
}

struct PyrAlgebraicPass : ::testing::Test {
  // The shader is built with a pointer to these options, so a test can change a field after
  // building and the next pass run sees it. They must live as long as the shader.
  pyr_compiler_options options = {};
  pyr_builder b;
  PyrAlgebraicPass() { b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, &options, "algebraic"); }
  // Freeing the shader also frees what ralloc attached to it, so instructions a test holds on to
  // are gone after this.
  ~PyrAlgebraicPass() override { ralloc_free(b.shader); }
  pyr_def *alu(pyr_op op, pyr_def *a, pyr_def *c = nullptr, pyr_def *d = nullptr, pyr_def *e = nullptr)
  {
    return pyr_build_alu(&b, op, a, c, d, e);
  }
  // The value a user of `def` reads after the pass.
  pyr_alu_instr *keep(pyr_def *def, pyr_op user = pyr_op_fabs) { return pyr_instr_as_alu(pyr_def_instr(alu(user, def))); }
  // Valid only when the user's source comes from an ALU instruction. Where a rewrite should leave
  // a constant, test producer_type instead.
  pyr_op producer(pyr_alu_instr *user) { return pyr_instr_as_alu(pyr_def_instr(user->src[0].src.def))->op; }
  pyr_instr_type producer_type(pyr_alu_instr *user) { return pyr_def_instr(user->src[0].src.def)->type; }
};

TEST_F(PyrAlgebraicPass, DotProductRows)
{
  pyr_def *a4 = pyr_undef(&b, 4, 32), *b4 = pyr_undef(&b, 4, 32);
  pyr_def *x = pyr_undef(&b, 1, 32);
  // fdot4 with a constant zero w becomes fdot3 of the xyz components.
  pyr_def *zero_w = pyr_vec4(&b, x, x, x, pyr_imm_float(&b, 0.0f));
  // The user is built right after the expression, so there is a use for the pass to redirect to
  // the replacement.
  pyr_alu_instr *k1 = keep(alu(pyr_op_fdot4, zero_w, b4));
  // fdot2(a, 0.0) [not sz/nan] becomes 0.0 only without preserve-sz or -nan.
  pyr_def *z2 = pyr_imm_floatN_t(&b, 0.0, 32);
  pyr_alu_instr *k2 = keep(alu(pyr_op_fdot2, pyr_trim_vector(&b, a4, 2), pyr_vec2(&b, z2, z2)));
  pyr_def *kept = alu(pyr_op_fdot2, pyr_trim_vector(&b, a4, 2), pyr_vec2(&b, z2, z2));
  // Zero times NaN is NaN, so folding the product to 0.0 would lose a NaN that this instruction
  // must preserve.
  pyr_instr_as_alu(pyr_def_instr(kept))->fp_math_ctrl = pyr_fp_preserve_nan;
  pyr_alu_instr *k3 = keep(kept);
  // sudot_4x8_iadd(a, 0, b) becomes b.
  pyr_def *i = pyr_undef(&b, 1, 32), *j = pyr_undef(&b, 1, 32);
  // The user is inot here because the value is an integer; the default fabs would read it as a
  // float.
  pyr_alu_instr *k4 = keep(alu(pyr_op_sudot_4x8_iadd, i, pyr_imm_int(&b, 0), j), pyr_op_inot);
  // fdot2 of a NaN constant is NaN.
  pyr_def *nan = pyr_imm_float(&b, NAN);
  pyr_alu_instr *k5 = keep(alu(pyr_op_fdot2, pyr_vec2(&b, nan, nan), pyr_trim_vector(&b, b4, 2)));

  pyr_opt_constant_folding(b.shader); // the constant vectors become constants
  EXPECT_TRUE(pyr_opt_algebraic(b.shader));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(producer(k1), pyr_op_fdot3);
  EXPECT_EQ(producer_type(k2), pyr_instr_type_load_const);
  EXPECT_EQ(producer(k3), pyr_op_fdot2);
  // Compares the definition itself: the rule must hand over j, not a copy or an equal expression.
  EXPECT_EQ(k4->src[0].src.def, j);
  // An assertion, because the next line casts the producer to a constant load.
  ASSERT_EQ(producer_type(k5), pyr_instr_type_load_const);
  EXPECT_TRUE(std::isnan(pyr_const_value_as_float(pyr_instr_as_load_const(pyr_def_instr(k5->src[0].src.def))->value[0], 32)));
}

TEST_F(PyrAlgebraicPass, ConstantsAndSourceOrder)
{
  pyr_def *a = pyr_undef(&b, 2, 32);
  pyr_def *pz = pyr_imm_floatN_t(&b, 0.0, 32), *nz = pyr_imm_floatN_t(&b, -0.0, 32);
  // A rule written with 0.0 does not match -0.0; the zero may stand first.
  pyr_alu_instr *k1 = keep(alu(pyr_op_fdot2, a, pyr_vec2(&b, nz, nz)));
  pyr_alu_instr *k2 = keep(alu(pyr_op_fdot2, pyr_vec2(&b, pz, pz), a));
  // -1 of a pattern matches all ones; a leading constant matches through the
  // source order.
  pyr_def *u = pyr_undef(&b, 1, 32), *w = pyr_undef(&b, 1, 32);
  // An unsigned maximum with all ones is all ones in every byte whatever u holds, so the result
  // becomes a constant; a maximum with zero, on the next line, is the other operand.
  pyr_alu_instr *k3 = keep(alu(pyr_op_umax_4x8_vc4, u, pyr_imm_int(&b, -1)), pyr_op_inot);
  pyr_alu_instr *k4 = keep(alu(pyr_op_umax_4x8_vc4, pyr_imm_int(&b, 0), w), pyr_op_inot);
  pyr_opt_constant_folding(b.shader);
  EXPECT_TRUE(pyr_opt_algebraic(b.shader));
  EXPECT_PYR_VALID(b.shader);
  // (-0.0 is still a zero component: the product of the other one remains.)
  EXPECT_EQ(producer(k1), pyr_op_fmul);
  EXPECT_EQ(producer_type(k2), pyr_instr_type_load_const);
  EXPECT_EQ(producer_type(k3), pyr_instr_type_load_const);
  EXPECT_EQ(k4->src[0].src.def, w);
}

TEST_F(PyrAlgebraicPass, OtherOpcodeRows)
{
  pyr_def *a = pyr_undef(&b, 1, 32), *c = pyr_undef(&b, 1, 32);
  // The two calls put the zero in different places: a * 0 + c leaves c, while a * c + 0 leaves the
  // bare 24-bit multiply.
  pyr_alu_instr *k1 = keep(alu(pyr_op_imad24_qsc, a, pyr_imm_int(&b, 0), c), pyr_op_inot);
  pyr_alu_instr *k2 = keep(alu(pyr_op_imad24_qsc, a, c, pyr_imm_int(&b, 0)), pyr_op_inot);
  // A saturating add to bytes that are already 255 stays at 255, so the result does not depend on
  // a.
  pyr_alu_instr *k3 = keep(alu(pyr_op_usadd_4x8_vc4, a, pyr_imm_int(&b, -1)), pyr_op_inot);
  pyr_def *f = pyr_undef(&b, 4, 32), *g = pyr_undef(&b, 4, 32);
  pyr_def *eq = alu(pyr_op_feq, f, g);
  pyr_def *t = pyr_imm_true(&b);
  // Asking whether four float comparisons all equal true is the same as one comparison of the
  // whole vectors, which is the opcode expected below.
  pyr_alu_instr *k4 = keep(alu(pyr_op_ball_iequal4, eq, pyr_vec4(&b, t, t, t, t)), pyr_op_inot);
  pyr_opt_constant_folding(b.shader);
  EXPECT_TRUE(pyr_opt_algebraic(b.shader));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(k1->src[0].src.def, c);
  EXPECT_EQ(producer(k2), pyr_op_imul24);
  EXPECT_EQ(producer_type(k3), pyr_instr_type_load_const);
  EXPECT_EQ(producer(k4), pyr_op_ball_fequal4);
}

TEST_F(PyrAlgebraicPass, TranscendentalRowsFollowFlags)
{
  pyr_def *a = pyr_undef(&b, 1, 32);
  pyr_alu_instr *k1 = keep(alu(pyr_op_frcp, alu(pyr_op_frsq, a)));
  // A power of 3.0 is expanded into multiplies, so the instruction that feeds the user is an fmul.
  pyr_alu_instr *k2 = keep(alu(pyr_op_fpow, a, pyr_imm_float(&b, 3.0f)));
  EXPECT_TRUE(pyr_opt_algebraic(b.shader));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(producer(k1), pyr_op_fsqrt); // not lower_fsqrt: flag 84
  EXPECT_EQ(producer(k2), pyr_op_fmul);
  // With lower_fsqrt the square root goes back to frcp(frsq(a)).
  options.lower_fsqrt = true;
  // Runs on the shader the first call already rewrote: the fsqrt it produced is now the pattern to
  // match, which shows that the flags are computed anew on every run.
  EXPECT_TRUE(pyr_opt_algebraic(b.shader));
  EXPECT_EQ(producer(k1), pyr_op_frcp);
}

TEST_F(PyrAlgebraicPass, NoProgressWithoutMatches)
{
  pyr_def *a = pyr_undef(&b, 1, 32);
  keep(alu(pyr_op_fadd, a, pyr_undef(&b, 1, 32)));
  EXPECT_FALSE(pyr_opt_algebraic(b.shader));
  EXPECT_FALSE(pyr_opt_reassociate_matrix_mul(b.shader));
  // With every flag at zero, flag 0 included, no rule may fire. The fpow below is one that the
  // default options do rewrite, so the flags alone hold it back.
  uint8_t none[176] = {};
  pyr_alu_instr *k = keep(alu(pyr_op_fpow, a, pyr_imm_float(&b, 3.0f)));
  EXPECT_FALSE(pyr_algebraic_impl(b.impl, none, &pyr_opt_algebraic_table));
  EXPECT_EQ(producer(k), pyr_op_fpow);
}

// (M * N) * v of 4x4 matrices becomes M * (N * v): the matrix product is
// never formed, so only four vector multiplies by M's columns remain.
void matrix_case(pyr_builder &b, pyr_op add, pyr_op mul, pyr_def *(*undef)(pyr_builder *), bool is_float)
{
  pyr_def *m[4], *n[4], *v = undef(&b);
  for (unsigned i = 0; i < 4; i++) {
    m[i] = undef(&b);
    n[i] = undef(&b);
  }
  // Builds cols[0] * vec.xxxx + cols[1] * vec.yyyy and so on, added from the left. The adds form a
  // chain of three with the first product at its bottom, the shape of an ordinary matrix-vector
  // product.
  auto mat_vec = [&](pyr_def **cols, pyr_def *vec) {
    pyr_def *sum = nullptr;
    for (unsigned c = 0; c < 4; c++) {
      const unsigned swz[4] = {c, c, c, c};
      pyr_def *p = pyr_build_alu(&b, mul, cols[c], pyr_swizzle(&b, vec, swz, 4), nullptr, nullptr);
      sum = sum ? pyr_build_alu(&b, add, sum, p, nullptr, nullptr) : p;
    }
    return sum;
  };
  pyr_def *mn[4];
  // Column j of the product is M * n[j]. Each takes four multiplies by columns of M, so the
  // expression starts with 4 * 4 = 16 of them and must end with 4.
  for (unsigned j = 0; j < 4; j++)
    mn[j] = mat_vec(m, n[j]);
  pyr_def *root = mat_vec(mn, v);
  pyr_alu_instr *k = pyr_instr_as_alu(pyr_def_instr(pyr_build_alu(&b, is_float ? pyr_op_fabs : pyr_op_inot, root,
                                                                   nullptr, nullptr, nullptr)));
  EXPECT_TRUE(pyr_opt_reassociate_matrix_mul(b.shader));
  EXPECT_PYR_VALID(b.shader);
  // Count the multiplies by a column of M reachable from the result.
  unsigned by_m = 0;
  // Follows sources back from the result and stops at anything that is not an ALU instruction. A
  // value used twice is walked twice, so this counts paths and not instructions; a product that
  // was still shared would raise the count.
  std::function<void(pyr_def *)> walk = [&](pyr_def *d) {
    pyr_instr *p = pyr_def_instr(d);
    if (p->type != pyr_instr_type_alu)
      return;
    pyr_alu_instr *a = pyr_instr_as_alu(p);
    for (unsigned i = 0; i < pyr_op_infos[a->op].num_inputs; i++) {
      // Either source may hold the column, so the count does not depend on the operand order the
      // rewrite chose.
      for (pyr_def *col : m)
        by_m += a->op == mul && a->src[i].src.def == col;
      walk(a->src[i].src.def);
    }
  };
  walk(k->src[0].src.def);
  EXPECT_EQ(by_m, 4u);
}

TEST_F(PyrAlgebraicPass, MatrixFloat)
{
  matrix_case(b, pyr_op_fadd, pyr_op_fmul, [](pyr_builder *bb) { return pyr_undef(bb, 4, 32); }, true);
}

TEST_F(PyrAlgebraicPass, MatrixInteger)
{
  matrix_case(b, pyr_op_iadd, pyr_op_imul, [](pyr_builder *bb) { return pyr_undef(bb, 4, 32); }, false);
}

// A body whose opcodes root no rule is left alone; a root behind such
// instructions, in a later block, is still found.
TEST_F(PyrAlgebraicPass, MatrixPastOtherOpcodesAndBlocks)
{
  const pyr_pass_op_entry *ops = pyr_opt_reassociate_matrix_mul_table.op_states;
  // The rest of the test relies on neither opcode being a root in this table; otherwise the first
  // run would not show the early way out.
  ASSERT_FALSE(ops[pyr_op_fmul].root || ops[pyr_op_fabs].root);
  pyr_def *x = pyr_undef(&b, 4, 32);
  pyr_alu_instr *k = keep(alu(pyr_op_fmul, x, x));
  // A stale mark, to check that the pass resets pass_flags even when it finds nothing to do.
  k->instr.pass_flags = 1;
  EXPECT_FALSE(pyr_opt_reassociate_matrix_mul(b.shader));
  EXPECT_EQ(k->instr.pass_flags, 0);
  EXPECT_EQ(producer(k), pyr_op_fmul);
  // The matrix expression goes inside the if, so the pass has to search beyond the first block,
  // which holds no root.
  pyr_if *nif = pyr_push_if(&b, pyr_undef(&b, 1, 1));
  matrix_case(b, pyr_op_fadd, pyr_op_fmul, [](pyr_builder *bb) { return pyr_undef(bb, 4, 32); }, true);
  pyr_pop_if(&b, nif);
}

} // namespace

} // namespace pyr_algebraic_test
