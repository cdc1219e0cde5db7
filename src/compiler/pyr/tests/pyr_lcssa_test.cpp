// Loop-closed SSA on small loops, and on random shaders run by the
// interpreter.
#include "pyr_ssa_test_util.h"

namespace pyr_lcssa_test {

namespace {

struct Loop {
  pyr_loop *loop;
  pyr_def *inside; // defined in the loop body
};

// loop { inside = f(lid); if (c) break; }
Loop build_loop(SsaShader &s, pyr_def *c, pyr_def *(*f)(SsaShader &))
{
  // Both pointers point into the shader and stay usable after this returns, so a test can look at
  // them again once the pass has run.
  Loop l;
  l.loop = pyr_push_loop(&s.b);
  // f emits at the cursor, in the body and ahead of the if. Its value therefore dominates the
  // break and can be used after the loop.
  l.inside = f(s);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  // This is the sole way out, so a phi in the exit block needs just one source.
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_pop_loop(&s.b, l.loop);
  return l;
}

// The block that follows a loop in the control-flow list is where every break lands, and so where
// the exit phis belong.
pyr_block *exit_of(pyr_loop *l) { return pyr_cf_node_as_block(pyr_cf_node_next(&l->cf_node)); }

TEST(Lcssa, ValueLeavingTheLoopGetsOneSharedExitPhi)
{
  // The whole-shader pass, and the entry point for one loop.
  for (bool one_loop : {false, true}) {
    SsaShader s;
    pyr_def *c = s.cond();
    Loop l = build_loop(s, c, [](SsaShader &t) { return pyr_iadd_imm(&t.b, t.lid(), 1); });
    // Two uses outside the loop show whether a phi is made for the value or for each use.
    pyr_instr *u1 = s.use(l.inside), *u2 = s.use(l.inside);
    if (one_loop) {
      pyr_convert_loop_to_lcssa(l.loop);
      // This entry point gives no result to check here, so progress is reported by hand, with
      // block indices as the metadata kept.
      pyr_progress(true, s.impl(), pyr_metadata_block_index);
    } else {
      EXPECT_TRUE(pyr_convert_to_lcssa(s.b.shader, false, false));
    }
    EXPECT_PYR_VALID(s.b.shader);
    pyr_def *phi = used(u1);
    ASSERT_EQ(def_type(phi), pyr_instr_type_phi);
    EXPECT_EQ(pyr_def_instr(phi)->block, exit_of(l.loop));
    EXPECT_EQ(used(u2), phi);
    EXPECT_EQ(s.find(pyr_instr_type_phi).size(), 1u);
  }
}

TEST(Lcssa, InsideOnlyValuesStayAndConstantsMoveInFront)
{
  SsaShader s;
  pyr_def *c = s.cond();
  Loop l = build_loop(s, c, [](SsaShader &t) {
    // The sum is used only in the body and needs no phi. The returned 42 is the value that is used
    // after the loop.
    t.use(pyr_iadd_imm(&t.b, t.lid(), 1));
    return t.imm(42);
  });
  s.use(l.inside);
  EXPECT_TRUE(pyr_convert_to_lcssa(s.b.shader, false, false));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(s.find(pyr_instr_type_phi).size(), 0u);
  // From the block in front, the constant dominates the loop and the later use alike, so no phi is
  // needed.
  EXPECT_EQ(pyr_def_instr(l.inside)->block, pyr_cf_node_as_block(pyr_cf_node_prev(&l.loop->cf_node)));
}

TEST(Lcssa, SkipInvariant)
{
  // With the skip flag on, an invariant iadd gets no phi. An invariant comparison still gets one,
  // unless skip_bools is on as well.
  struct Case {
    bool compare, skip_bools;
    size_t phis;
  };
  for (Case k : {Case{false, false, 0}, {true, false, 1}, {true, true, 0}}) {
    SsaShader s;
    pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 3);
    pyr_def *c = s.cond();
    pyr_loop *loop = pyr_push_loop(&s.b);
    // Built inside the loop from values defined before it.
    pyr_def *inv = k.compare ? pyr_ieq(&s.b, x, x) : pyr_iadd(&s.b, x, x);
    struct pyr_if *nif = pyr_push_if(&s.b, c);
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, nif);
    pyr_pop_loop(&s.b, loop);
    s.use(inv);
    pyr_convert_to_lcssa(s.b.shader, true, k.skip_bools);
    EXPECT_PYR_VALID(s.b.shader);
    EXPECT_EQ(s.find(pyr_instr_type_phi).size(), k.phis) << k.compare << k.skip_bools;
  }

  // A loop that never branches back is left as it is.
  SsaShader s;
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_def *v = pyr_iadd_imm(&s.b, s.lid(), 1);
  // The break is unconditional, so the end of the body is never reached and there is no back edge.
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_loop(&s.b, loop);
  s.use(v);
  EXPECT_FALSE(pyr_convert_to_lcssa(s.b.shader, true, true));
  EXPECT_FALSE(pyr_convert_to_lcssa(s.b.shader, true, true));
}

TEST(Lcssa, NestedLoopsCloseTheInnerLoopFirst)
{
  SsaShader s;
  pyr_def *c = s.cond();
  pyr_loop *outer = pyr_push_loop(&s.b);
  Loop inner = build_loop(s, c, [](SsaShader &t) { return pyr_iadd_imm(&t.b, t.lid(), 5); });
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_pop_loop(&s.b, outer);
  // Used behind both loops, the value has to pass through two phis: inner sum, inner exit phi,
  // outer exit phi, use.
  pyr_instr *u = s.use(inner.inside);
  EXPECT_TRUE(pyr_convert_to_lcssa(s.b.shader, false, false));
  EXPECT_PYR_VALID(s.b.shader);
  pyr_def *outer_phi = used(u);
  ASSERT_EQ(def_type(outer_phi), pyr_instr_type_phi);
  EXPECT_EQ(pyr_def_instr(outer_phi)->block, exit_of(outer));
  // The outer loop has one break, so the first source is the one to follow. An empty list gives
  // null and fails the assertion below instead of being read.
  pyr_def *inner_phi = pyr_list_is_empty(&pyr_instr_as_phi(pyr_def_instr(outer_phi))->srcs)
                           ? nullptr
                           : ((pyr_phi_src *)pyr_list_first(&pyr_instr_as_phi(pyr_def_instr(outer_phi))->srcs))->src.def;
  ASSERT_TRUE(inner_phi);
  EXPECT_EQ(pyr_def_instr(inner_phi)->block, exit_of(inner.loop));
}

TEST(Lcssa, RandomShadersKeepTheirOutputs)
{
  for (unsigned seed = 1; seed <= 16; seed++) {
    std::mt19937 rng(seed);
    SsaShader s(4);
    RandomLocals(s, rng, seed % 2).build();
    // Locals must be SSA values before the pass, since it closes loops over definitions and not
    // over variable loads and stores.
    pyr_lower_vars_to_ssa(s.b.shader);
    for (bool skip : {false, true}) {
      pyr_interp_check_result r = pyr_interp_check_pass(
          s.b.shader, [skip](pyr_shader *sh) { return pyr_convert_to_lcssa(sh, skip, skip); },
          random_locals_check());
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
    }
  }
}

} // namespace

} // namespace pyr_lcssa_test
