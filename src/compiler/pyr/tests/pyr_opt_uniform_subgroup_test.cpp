// Uniform subgroup simplification on small shaders run by the interpreter
// over two subgroups of four invocations, inside a divergent branch so that
// the number of active invocations differs between subgroups.
#include <cmath>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_divergence.h"
#include "compiler/pyr/pyr_lower.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_uniform_subgroup_test {

namespace {

// One case: run_row() builds a shader around `build`, runs the pass and checks the outcome against
// the other fields. The tables fill the struct by position, so a field added anywhere but at the
// end would shift the trailing values of existing rows.
struct row {
  const char *name;
  // Builds the operation from a uniform value, a second uniform value and a
  // divergent condition; returns the value to store.
  std::function<pyr_def *(opt_shader &, pyr_def *u, pyr_def *v, pyr_def *cond)> build;
  // What run_pass() must return; rows that expect false also list in `present` the intrinsic that
  // has to survive.
  bool progress;
  // Intrinsics the result must contain afterwards, and must not.
  std::vector<pyr_intrinsic_op> present, absent;
  // From here on the fields have defaults and a row names only as many as it needs. A tail of "1,
  // true" sets ballot_components and mbcnt, while "1, false, ZUNA_SHADER_COMPUTE, true" has to
  // spell out the three before it to reach float_input.
  uint8_t ballot_components = 1;
  bool mbcnt = false;
  zuna_shader_stage stage = ZUNA_SHADER_COMPUTE;
  bool float_input = false;
};

// A cluster of 0 is the default for the plain reductions; only the clustered row passes another
// size.
pyr_def *reduce(opt_shader &s, pyr_def *x, pyr_op op, unsigned cluster = 0)
{
  return _pyr_build_reduce(&s.b, x, {.reduction_op = op, .cluster_size = cluster});
}

// A uniform boolean that differs between input sets.
pyr_def *low_bit(opt_shader &s, pyr_def *x) { return pyr_ine(&s.b, pyr_iand_imm(&s.b, x, 1), s.imm(0)); }

// Every bit of a double in 32 bits.
pyr_def *bits_of(opt_shader &s, pyr_def *d)
{
  // A difference in a single bit of either half flips one bit of the result, so a product rounded
  // differently in its last place shows up in the 32-bit store. Differences at the same position
  // in both halves would cancel.
  return pyr_ixor(&s.b, pyr_unpack_64_2x32_split_x(&s.b, d), pyr_unpack_64_2x32_split_y(&s.b, d));
}

// Builds the row's operation inside a divergent branch, runs the pass through the checking
// harness, then looks at which intrinsics are left. The branch matters: with all four invocations
// active the count would be 4 in both subgroups, and a wrong count could go unseen.
void run_row(const row &r)
{
  SCOPED_TRACE(r.name);
  opt_shader s(r.stage);
  if (r.stage != ZUNA_SHADER_COMPUTE)
    s.check.config.num_invocations = 8;
  // Uniform: loads at fixed offsets; divergent: a per-invocation input.
  pyr_def *u = _pyr_build_load_ssbo(&s.b, 1, 32, s.buffer(0), s.imm(0), {.align_mul = 4});
  pyr_def *v = _pyr_build_load_ssbo(&s.b, 1, 32, s.buffer(0), s.imm(4), {.align_mul = 4});
  // The conversion happens here, ahead of the branch, so the rows get floats from 0 to 255, which
  // are exact in 32 bits and stay exact when widened to 64.
  if (r.float_input) {
    // Keep the values finite and away from NaN unless a row makes its own.
    u = pyr_u2f32(&s.b, pyr_iand_imm(&s.b, u, 0xff));
    v = pyr_u2f32(&s.b, pyr_iand_imm(&s.b, v, 0xff));
  }
  // A signed comparison, so inputs with the top bit set count as true as well.
  pyr_def *cond = pyr_ilt(&s.b, s.in(1), s.imm(0x60000000));
  // Invocations 1 and 2 of the first subgroup and 5 of the second run the
  // branch: counts of both parities.
  pyr_def *lid = s.lid();
  // True for 1 and 2 by the unsigned range test with 0 cut out, and for 5 by equality. The active
  // count is thus 2 in the first subgroup and 1 in the second.
  pyr_def *in_branch = pyr_ior(&s.b, pyr_iand(&s.b, pyr_ine(&s.b, lid, s.imm(0)), pyr_ult(&s.b, lid, s.imm(3))),
                               pyr_ieq(&s.b, lid, s.imm(5)));
  struct pyr_if *nif = pyr_push_if(&s.b, in_branch);
  // The operation and its store both have to sit between the push and the pop, so that only the
  // three chosen invocations take part in it.
  pyr_def *result = r.build(s, u, v, cond);
  // Booleans are widened to 0 or 1, since the store takes the value in 32 bits.
  s.out(0, result->bit_size == 1 ? pyr_b2i32(&s.b, result) : result);
  pyr_pop_if(&s.b, nif);

  pyr_lower_subgroups_options o = {};
  o.ballot_bit_size = 32;
  o.ballot_components = r.ballot_components;
  // With the flag, the rows expect scans to count through mbcnt_amd instead of a ballot masked by
  // the subgroup lt or le mask.
  o.flags = r.mbcnt ? uint32_t(pyr_lower_ballot_bit_count_to_mbcnt) : 0u;
  // The pass computes divergence first; computed here too, the printed
  // shader changes only with the pass's own rewrites.
  pyr_divergence_analysis(s.shader());
  // Besides the returned progress, run_pass() compares the results of the interpreter before and
  // after, so the rows need no expected values of their own.
  EXPECT_EQ(run_pass(s, [&](pyr_shader *sh) { return pyr_opt_uniform_subgroup(sh, &o); }), r.progress);
  // Instructions nobody reads any more are removed before the counting below; a replaced intrinsic
  // left behind unread would otherwise fail the `absent` check.
  pyr_opt_dce(s.shader());
  for (pyr_intrinsic_op op : r.present)
    EXPECT_FALSE(shader_intrinsics(s.shader(), op).empty()) << pyr_intrinsic_infos[op].name;
  for (pyr_intrinsic_op op : r.absent)
    EXPECT_TRUE(shader_intrinsics(s.shader(), op).empty()) << pyr_intrinsic_infos[op].name;
  // Booleans take no arithmetic: the back end has no 1-bit multiply or
  // conversion to one bit.
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_alu)
        continue;
      const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      // A count multiplied into a boolean, or narrowed to one bit, would show up here; the ixor
      // rows on booleans are the ones that could lead to it.
      EXPECT_FALSE(alu->def.bit_size == 1 && (alu->op == pyr_op_imul || alu->op == pyr_op_u2u1 || alu->op == pyr_op_i2i1))
          << pyr_op_infos[alu->op].name;
    }
  }
}

TEST(PyrOptUniformSubgroup, Reductions)
{
  // A reduction of a uniform u sees n equal inputs, with n = 2 in the first subgroup and 1 in the
  // second: iadd gives 2u and u, ixor gives 0 and u. The count comes from a ballot, summed by
  // ballot_bit_count_reduce only when the ballot has four components. A clustered reduction is
  // expected to stay, even though a cluster of 4 is as large as the subgroup here.
  const row rows[] = {
      {"reduce iadd", [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, u, pyr_op_iadd); }, true,
       {pyr_intrinsic_ballot}, {pyr_intrinsic_reduce, pyr_intrinsic_ballot_bit_count_reduce}},
      {"reduce iadd, four-component ballot",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, u, pyr_op_iadd); }, true,
       {pyr_intrinsic_ballot_bit_count_reduce}, {pyr_intrinsic_reduce}, 4},
      {"reduce iadd, cluster of 4",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, u, pyr_op_iadd, 4); }, false,
       {pyr_intrinsic_reduce}, {}},
      {"reduce ixor", [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, u, pyr_op_ixor); }, true,
       {}, {pyr_intrinsic_reduce}},
      // A uniform boolean: itself where the count is odd, with no 1-bit
      // multiply or conversion left for the back end.
      {"reduce ixor of a uniform boolean",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, low_bit(s, u), pyr_op_ixor); },
       true, {}, {pyr_intrinsic_reduce}},
      {"reduce ixor of a uniform boolean vector",
       [](opt_shader &s, pyr_def *u, pyr_def *v, pyr_def *) {
         // Two independent booleans, so that a result taken from the wrong component can be
         // noticed.
         pyr_def *b[2] = {low_bit(s, u), low_bit(s, v)};
         pyr_def *r = reduce(s, pyr_vec(&s.b, b, 2), pyr_op_ixor);
         // Packs component 0 into bit 0 and component 1 into bit 1. With both inputs true this
         // stores 0 where two invocations are active and 3 where one is.
         return pyr_ior(&s.b, pyr_b2i32(&s.b, pyr_channel(&s.b, r, 0)),
                        pyr_ishl_imm(&s.b, pyr_b2i32(&s.b, pyr_channel(&s.b, r, 1)), 1));
       },
       true, {}, {pyr_intrinsic_reduce}},
      {"inclusive scan ixor of a uniform boolean",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // The inclusive counts at invocations 1, 2 and 5 are 1, 2 and 1, so the boolean comes
         // back at 1 and 5, and false at 2.
         return _pyr_build_inclusive_scan(&s.b, low_bit(s, u), {.reduction_op = pyr_op_ixor});
       },
       true, {}, {pyr_intrinsic_inclusive_scan}},
      {"exclusive scan ixor of a uniform boolean, mbcnt",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // An exclusive scan leaves out the invocation itself: the counts are 0, 1 and 0, and only
         // invocation 2 gets the value back. The others get false, the identity of ixor.
         return _pyr_build_exclusive_scan(&s.b, pyr_inot(&s.b, low_bit(s, u)), {.reduction_op = pyr_op_ixor});
       },
       true, {}, {pyr_intrinsic_exclusive_scan}, 1, true},
      {"reduce fadd",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, u, pyr_op_fadd); }, true, {},
       {pyr_intrinsic_reduce}, 1, false, ZUNA_SHADER_COMPUTE, true},
      {"exclusive scan iadd",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // The active invocations below the current one are counted through the lt mask, giving 0,
         // u and 0 at invocations 1, 2 and 5.
         return _pyr_build_exclusive_scan(&s.b, u, {.reduction_op = pyr_op_iadd});
       },
       true, {pyr_intrinsic_load_subgroup_lt_mask}, {pyr_intrinsic_exclusive_scan, pyr_intrinsic_mbcnt_amd}},
      {"exclusive scan iadd, mbcnt",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // Same sums as the row before, but with the flag set the count has to come from mbcnt_amd
         // and the lt mask must not appear.
         return _pyr_build_exclusive_scan(&s.b, u, {.reduction_op = pyr_op_iadd});
       },
       true, {pyr_intrinsic_mbcnt_amd}, {pyr_intrinsic_exclusive_scan, pyr_intrinsic_load_subgroup_lt_mask}, 1, true},
      {"inclusive scan iadd, four-component ballot",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // The le mask includes the invocation itself, so the results are u, 2u and u. Four ballot
         // components need ballot_bit_count_reduce to add up the masked words.
         return _pyr_build_inclusive_scan(&s.b, u, {.reduction_op = pyr_op_iadd});
       },
       true, {pyr_intrinsic_load_subgroup_le_mask, pyr_intrinsic_ballot_bit_count_reduce},
       {pyr_intrinsic_inclusive_scan}, 4},
      // The first invocation counted gets the identity, the others the
      // value.
      {"exclusive scan imin",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // No multiple of u is involved, only whether an active invocation precedes this one: 1
         // and 5 have none and get the largest signed integer, 2 gets u.
         return _pyr_build_exclusive_scan(&s.b, u, {.reduction_op = pyr_op_imin});
       },
       true, {pyr_intrinsic_load_subgroup_lt_mask}, {pyr_intrinsic_exclusive_scan}},
      {"exclusive scan iand of a uniform boolean vector, mbcnt",
       [](opt_shader &s, pyr_def *u, pyr_def *v, pyr_def *) {
         // The identity of iand on booleans is true, so invocations 1 and 5 store 3 whatever the
         // inputs are, and invocation 2 stores the two input bits.
         pyr_def *b[2] = {low_bit(s, u), low_bit(s, v)};
         pyr_def *r = _pyr_build_exclusive_scan(&s.b, pyr_vec(&s.b, b, 2), {.reduction_op = pyr_op_iand});
         return pyr_ior(&s.b, pyr_b2i32(&s.b, pyr_channel(&s.b, r, 0)),
                        pyr_ishl_imm(&s.b, pyr_b2i32(&s.b, pyr_channel(&s.b, r, 1)), 1));
       },
       true, {pyr_intrinsic_mbcnt_amd}, {pyr_intrinsic_exclusive_scan}, 1, true},
      {"exclusive scan fmax of a uniform double",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // Covers a 64-bit identity and value. Narrowing to 32 bits for the store loses nothing of
         // u, which is a whole number up to 255.
         return pyr_f2f32(&s.b, _pyr_build_exclusive_scan(&s.b, pyr_f2f64(&s.b, u), {.reduction_op = pyr_op_fmax}));
       },
       true, {}, {pyr_intrinsic_exclusive_scan}, 1, false, ZUNA_SHADER_COMPUTE, true},
      // 64-bit products: the value to the power of the count, one multiply
      // in a loop. A fraction of a seventh rounds at every multiply.
      {"reduce fmul of a uniform double",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // With two active invocations the result is x times x, with one it is x itself. Since x
         // is rarely exact, an extra or missing multiply changes the low bits that bits_of()
         // keeps.
         pyr_def *x = pyr_fdiv(&s.b, pyr_f2f64(&s.b, u), pyr_imm_floatN_t(&s.b, 7.0, 64));
         return bits_of(s, reduce(s, x, pyr_op_fmul));
       },
       true, {}, {pyr_intrinsic_reduce}, 1, false, ZUNA_SHADER_COMPUTE, true},
      {"inclusive and exclusive scans fmul of a uniform double vector",
       [](opt_shader &s, pyr_def *u, pyr_def *v, pyr_def *) {
         // One component is a rounded fraction and the other a whole number, raised to the same
         // power but giving different bits.
         pyr_def *c[2] = {pyr_fdiv(&s.b, pyr_f2f64(&s.b, u), pyr_imm_floatN_t(&s.b, 7.0, 64)), pyr_f2f64(&s.b, v)};
         pyr_def *x = pyr_vec(&s.b, c, 2);
         pyr_def *i = _pyr_build_inclusive_scan(&s.b, x, {.reduction_op = pyr_op_fmul});
         pyr_def *e = _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = pyr_op_fmul});
         // Both scans go into one word. The exclusive part is shifted by one so that equal bits of
         // the two scans do not simply cancel. At the first active invocation its two components
         // are both 1.0, the identity of fmul, and add up to 2.0.
         return pyr_ixor(&s.b, pyr_ixor(&s.b, bits_of(s, pyr_channel(&s.b, i, 0)), bits_of(s, pyr_channel(&s.b, i, 1))),
                         pyr_ishl_imm(&s.b, bits_of(s, pyr_fadd(&s.b, pyr_channel(&s.b, e, 0), pyr_channel(&s.b, e, 1))), 1));
       },
       true, {pyr_intrinsic_load_subgroup_le_mask, pyr_intrinsic_load_subgroup_lt_mask},
       {pyr_intrinsic_inclusive_scan, pyr_intrinsic_exclusive_scan}, 1, false, ZUNA_SHADER_COMPUTE, true},
      {"exclusive scan imul of a uniform 64-bit integer, mbcnt",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // Shifting by 20 makes u reach into the upper half, and adding 3 keeps the factor odd and
         // so never 0. For u = 0x1000 the factor is 0x100000003, whose halves fold to 2.
         pyr_def *x = pyr_iadd_imm(&s.b, pyr_ishl_imm(&s.b, pyr_u2u64(&s.b, u), 20), 3);
         pyr_def *r = _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = pyr_op_imul});
         return pyr_ixor(&s.b, pyr_unpack_64_2x32_split_x(&s.b, r), pyr_unpack_64_2x32_split_y(&s.b, r));
       },
       true, {pyr_intrinsic_mbcnt_amd}, {pyr_intrinsic_exclusive_scan}, 1, true},
      {"reduce fmul of a uniform float stays",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return reduce(s, u, pyr_op_fmul); }, false,
       {pyr_intrinsic_reduce}, {}, 1, false, ZUNA_SHADER_COMPUTE, true},
      {"inclusive scan imin",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // The minimum of equal values is the value, and the inclusive scan has at least the
         // invocation itself, so no count is needed and no ballot may appear.
         return _pyr_build_inclusive_scan(&s.b, u, {.reduction_op = pyr_op_imin});
       },
       true, {}, {pyr_intrinsic_inclusive_scan, pyr_intrinsic_ballot}},
      {"reduce umax of a divergent select",
       [](opt_shader &s, pyr_def *u, pyr_def *v, pyr_def *c) { return reduce(s, pyr_bcsel(&s.b, c, u, v), pyr_op_umax); },
       true, {pyr_intrinsic_vote_any, pyr_intrinsic_vote_all}, {pyr_intrinsic_reduce}},
      {"reduce umax of a select of divergent values",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *c) {
         // With two uniform sides, as in the row before, it is enough to know whether the
         // condition holds anywhere and everywhere: the result is u, v or the larger of both. Here
         // one side differs between invocations, so votes cannot tell the maximum and the
         // reduction stays.
         return reduce(s, pyr_bcsel(&s.b, c, u, s.in(2)), pyr_op_umax);
       },
       false, {pyr_intrinsic_reduce}, {}},
      {"reduce iadd of a divergent select",
       [](opt_shader &s, pyr_def *u, pyr_def *v, pyr_def *c) { return reduce(s, pyr_bcsel(&s.b, c, u, v), pyr_op_iadd); },
       true, {pyr_intrinsic_ballot}, {pyr_intrinsic_reduce}},
      {"inclusive scan iadd of b2i, mbcnt",
       [](opt_shader &s, pyr_def *, pyr_def *, pyr_def *c) {
         // The sum is the number of invocations up to this one where the condition holds, so the
         // scan turns into a bit count of the condition. If it holds at both 1 and 2, they get 1
         // and 2.
         return _pyr_build_inclusive_scan(&s.b, pyr_b2i32(&s.b, c), {.reduction_op = pyr_op_iadd});
       },
       true, {pyr_intrinsic_mbcnt_amd}, {pyr_intrinsic_inclusive_scan}, 1, true},
      {"exclusive scan ixor of ineg b2i",
       [](opt_shader &s, pyr_def *, pyr_def *, pyr_def *c) {
         // Each input is 0 or all ones, so the result is all ones after an odd number of true
         // conditions and 0 after an even one.
         return _pyr_build_exclusive_scan(&s.b, pyr_ineg(&s.b, pyr_b2i32(&s.b, c)), {.reduction_op = pyr_op_ixor});
       },
       true, {}, {pyr_intrinsic_exclusive_scan}},
      {"reduce fadd of fneg b2f",
       [](opt_shader &s, pyr_def *, pyr_def *, pyr_def *c) {
         // Each true condition adds -1.0, which makes the sum the negated count: -2.0 if it holds
         // at both active invocations of the first subgroup.
         return reduce(s, pyr_fneg(&s.b, pyr_b2f32(&s.b, c)), pyr_op_fadd);
       },
       true, {}, {pyr_intrinsic_reduce}},
  };
  for (const row &r : rows)
    run_row(r);
}

TEST(PyrOptUniformSubgroup, VotesMovesAndDerivatives)
{
  // On a uniform source these give the source itself or a fixed answer, apart from the cases below
  // where equal inputs do not mean an equal comparison or a zero difference.
  const row rows[] = {
      {"vote_ieq", [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return _pyr_build_vote_ieq(&s.b, u); }, true,
       {}, {pyr_intrinsic_vote_ieq}},
      {"vote_feq of NaN",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // Zero divided by zero, made from loaded values so that the NaN is not visible as a
         // constant. It is uniform yet unequal to itself, so replacing the vote by true would be
         // wrong.
         return _pyr_build_vote_feq(&s.b, pyr_fdiv(&s.b, pyr_fsub(&s.b, u, u), pyr_fsub(&s.b, u, u)));
       },
       true, {}, {pyr_intrinsic_vote_feq}, 1, false, ZUNA_SHADER_COMPUTE, true},
      {"vote_feq of a divergent value",
       [](opt_shader &s, pyr_def *, pyr_def *, pyr_def *) { return _pyr_build_vote_feq(&s.b, s.in(2)); }, false,
       {pyr_intrinsic_vote_feq}, {}},
      {"shuffle", [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return _pyr_build_shuffle(&s.b, u, s.in(2)); },
       true, {}, {pyr_intrinsic_shuffle}},
      {"read_first_invocation",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) { return _pyr_build_read_first_invocation(&s.b, u); }, true,
       {}, {pyr_intrinsic_read_first_invocation}},
      {"quad_swizzle without fetch_inactive",
       [](opt_shader &s, pyr_def *u, pyr_def *, pyr_def *) {
         // With fetch_inactive left unset the swizzle has to stay, although its source is uniform.
         return _pyr_build_quad_swizzle_amd(&s.b, u, {.swizzle_mask = 0x1b});
       },
       false, {pyr_intrinsic_quad_swizzle_amd}, {}},
      {"ddx of infinity",
       [](opt_shader &s, pyr_def *, pyr_def *, pyr_def *) {
         // The difference of two infinities is NaN, so the derivative of this uniform value must
         // not become 0.
         return _pyr_build_ddx(&s.b, pyr_imm_float(&s.b, INFINITY));
       },
       true, {}, {pyr_intrinsic_ddx}, 1, false, ZUNA_SHADER_FRAGMENT},
  };
  for (const row &r : rows)
    run_row(r);
}

// The replacements are what the operations gave: NaN for the derivative of
// an infinity, false for a vote on NaN.
TEST(PyrOptUniformSubgroup, ReplacementValues)
{
  // Uses no branch and no run_pass(): the sources are constants, so the replacements can be folded
  // and read directly from the shader.
  opt_shader s;
  pyr_def *inf = pyr_imm_float(&s.b, INFINITY);
  pyr_def *nan = pyr_imm_float(&s.b, NAN);
  s.out(0, _pyr_build_ddx(&s.b, inf));
  s.out(1, pyr_b2i32(&s.b, _pyr_build_vote_feq(&s.b, nan)));
  pyr_lower_subgroups_options o = {};
  o.ballot_bit_size = 32;
  o.ballot_components = 1;
  ASSERT_TRUE(pyr_opt_uniform_subgroup(s.shader(), &o));
  // Folds what the pass left, including the b2i32 on the vote, until the stores read constants.
  // Without this the lookups below would find no constant value.
  ASSERT_TRUE(pyr_opt_constant_folding(s.shader()));
  auto stores = shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo);
  ASSERT_EQ(stores.size(), 2u);
  // The stores are taken in shader order, so the first is the derivative and the second the vote.
  const pyr_const_value *d = pyr_src_as_const_value(stores[0]->src[0]);
  const pyr_const_value *e = pyr_src_as_const_value(stores[1]->src[0]);
  ASSERT_TRUE(d && e);
  // NaN compares unequal to everything, itself included, so it needs isnan() and not an equality
  // check.
  EXPECT_TRUE(std::isnan(d->f32));
  EXPECT_EQ(e->u32, 0u);
}

} // namespace

} // namespace pyr_opt_uniform_subgroup_test
