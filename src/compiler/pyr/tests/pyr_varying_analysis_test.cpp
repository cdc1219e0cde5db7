// The analyses behind the varying code motion and compaction: dominance
// over the use graph, and which instructions and inputs each output
// depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pyr_io_test_util.h"

namespace pyr_varying_analysis_test {

namespace {

// Builds small vertex and tessellation-evaluation shaders by hand, runs an analysis on each
// finished shader and compares the answers with ones worked out from the graph. The dominance
// tests compare instruction pointers. The dependency tests read instruction lists through
// `deps_of` and `has`, or input bitmasks through `slot_set`. Results belong to the test, which
// releases them at the end with `pyr_free_use_dominance`, `free_deps` or `delete`.
pyr_instr *instr_of(pyr_def *d) { return pyr_def_instr(d); }

TEST(PyrUseDominance, ImmediateUseDominators)
{
  // Values flow down to one store: `a` feeds `x` and `y`, which meet in `z`; `single` goes through
  // `w`; `z` and `w` meet in `sum`. An instruction's immediate use dominator is the nearest later
  // one that all its uses pass through.
  io_shader s(ZUNA_SHADER_VERTEX);
  pyr_def *a = &s.load(VERT_ATTRIB_GENERIC0, 0)->def;
  pyr_def *single = &s.load(VERT_ATTRIB_GENERIC0, 1)->def;
  pyr_def *x = pyr_fmul(&s.b, a, pyr_imm_float(&s.b, 2.0f));
  pyr_def *y = pyr_fadd(&s.b, a, pyr_imm_float(&s.b, 3.0f));
  pyr_def *z = pyr_fadd(&s.b, x, y);
  pyr_def *w = pyr_fneg(&s.b, single);
  pyr_def *sum = pyr_fadd(&s.b, z, w);
  pyr_intrinsic_instr *store = s.store(sum, VARYING_SLOT_VAR0, 0);
  pyr_def *c = pyr_flt(&s.b, &s.load(VERT_ATTRIB_GENERIC0, 2)->def, pyr_imm_float(&s.b, 0.0f));
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  s.store(a, VAR(1), 0);
  pyr_pop_if(&s.b, nif);
  // `a` is used inside the if as well: only the root covers both paths.
  pyr_use_dominance *d = pyr_calc_use_dominance_impl(s.impl(), true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(single)), instr_of(w)) << "one user";
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(x)), instr_of(z));
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(y)), instr_of(z));
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(sum)), &store->instr);
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, &store->instr), nullptr) << "a store's dominator is the root";
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(c)), nullptr) << "an if condition gives the root";
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(a)), nullptr);
  // Dominance is reflexive: a value covers its own uses.
  for (pyr_def *v : {a, x, z, sum})
    EXPECT_TRUE(pyr_instr_dominates_use(d, instr_of(v), instr_of(v)));
  EXPECT_TRUE(pyr_instr_dominates_use(d, instr_of(z), instr_of(x)));
  // Holds across several steps, since `single` reaches the store only through `w` and then `sum`.
  EXPECT_TRUE(pyr_instr_dominates_use(d, instr_of(sum), instr_of(single)));
  // `x` and `y` are siblings, and neither lies on the other's path to `z`.
  EXPECT_FALSE(pyr_instr_dominates_use(d, instr_of(x), instr_of(y)));
  EXPECT_FALSE(pyr_instr_dominates_use(d, instr_of(z), instr_of(a)));
  pyr_free_use_dominance(d);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrUseDominance, TwoUsersJoinedByAThird)
{
  io_shader s(ZUNA_SHADER_VERTEX);
  pyr_def *a = &s.load(VERT_ATTRIB_GENERIC0, 0)->def;
  // The users come in both orders, so the intersection walks both fingers.
  pyr_def *x = pyr_fmul(&s.b, a, a);
  pyr_def *y = pyr_fsub(&s.b, pyr_fneg(&s.b, a), x);
  pyr_def *z = pyr_fadd(&s.b, y, x);
  s.store(z, VARYING_SLOT_VAR0, 0);
  pyr_use_dominance *d = pyr_calc_use_dominance_impl(s.impl(), true);
  ASSERT_NE(d, nullptr);
  // a flows into x (used by y and z) and into fneg (used by y): only z
  // covers both.
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(a)), instr_of(z));
  // `x` is used by `y` and directly by `z`. Because `y` itself leads only to `z`, the two paths
  // meet there and not at `y`.
  EXPECT_EQ(pyr_get_immediate_use_dominator(d, instr_of(x)), instr_of(z));
  EXPECT_TRUE(pyr_instr_dominates_use(d, instr_of(z), instr_of(a)));
  pyr_free_use_dominance(d);
}

// Copies the pointer array, so the vector outlives `free_deps`, though the instructions still
// belong to the shader. An output with no instructions gives an empty vector.
std::vector<pyr_instr *> deps_of(const pyr_output_deps &d, unsigned loc)
{
  return std::vector<pyr_instr *>(d.output[loc].instr, d.output[loc].instr + d.output[loc].num_instr);
}

bool has(const std::vector<pyr_instr *> &v, pyr_def *d)
{
  return std::find(v.begin(), v.end(), pyr_def_instr(d)) != v.end();
}

// Each location takes 8 bits, two per component, and only the lower bit of the pair is tested.
// Location 5, component 1 gives bit 42, which is bit 10 of word 1. `comp` must stay within 0 to 3,
// or the index runs into the next location.
bool slot_set(const uint32_t *bits, unsigned loc, unsigned comp)
{
  const unsigned s = loc * 8 + comp * 2;
  return (bits[s / 32] >> (s % 32)) & 1;
}

// Slots without an array are fine because `free(nullptr)` does nothing. The pointers aren't reset,
// so call this once, after the last read of `d`.
void free_deps(pyr_output_deps &d)
{
  for (auto &o : d.output)
    free(o.instr);
}

TEST(PyrOutputDeps, ControlDependenceOnAnIfCondition)
{
  io_shader s(ZUNA_SHADER_VERTEX);
  pyr_def *a = &s.load(VERT_ATTRIB_GENERIC0, 0)->def;
  pyr_def *b = &s.load((VERT_ATTRIB_GENERIC0 + 1), 0)->def;
  pyr_def *unrelated = &s.load((VERT_ATTRIB_GENERIC0 + 2), 0)->def;
  s.store(unrelated, VARYING_SLOT_VAR0, 0);
  // `b` never enters the arithmetic for the position. It can appear in that output's list only
  // because the store sits under a condition computed from it.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, b, pyr_imm_float(&s.b, 0.0f)));
  pyr_def *pos = pyr_fmul(&s.b, a, pyr_imm_float(&s.b, 2.0f));
  s.store(pos, VARYING_SLOT_POS, 0);
  pyr_pop_if(&s.b, nif);
  pyr_output_deps d;
  pyr_gather_output_dependencies(s.shader(), &d);
  const std::vector<pyr_instr *> p = deps_of(d, VARYING_SLOT_POS);
  EXPECT_TRUE(has(p, a) && has(p, b) && has(p, pos));
  EXPECT_FALSE(has(p, unrelated));
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](pyr_instr *x, pyr_instr *y) { return x->index < y->index; }));
  for (unsigned loc = 0; loc < VARYING_SLOT_MAX; loc++)
    for (pyr_instr *i : deps_of(d, loc))
      EXPECT_TRUE(i->type != pyr_instr_type_load_const && i->type != pyr_instr_type_undef) << "constants never listed";
  EXPECT_EQ(d.output[VAR(1)].instr, nullptr);
  free_deps(d);
}

TEST(PyrOutputDeps, LoopCarriedValueReportsEveryInputAfterReWalks)
{
  // p1 <- p2 <- p3 <- c across iterations: c reaches p1 only on the third
  // walk of the body.
  io_shader s(ZUNA_SHADER_VERTEX);
  pyr_def *c = &s.load(VERT_ATTRIB_GENERIC0, 0)->def;
  pyr_def *stop = &s.load((VERT_ATTRIB_GENERIC0 + 1), 0)->def;
  pyr_def *zero = pyr_imm_float(&s.b, 0.0f);
  // Taken before the loop is pushed, because the phis need this block as their entry predecessor
  // and the cursor moves into the loop next.
  pyr_block *pre = pyr_cursor_current_block(s.b.cursor);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *phis[3];
  // The phis go in without sources, since the values and the block for the back edge don't exist
  // yet.
  for (pyr_phi_instr *&p : phis) {
    p = pyr_phi_instr_create(s.shader());
    pyr_def_init(&p->instr, &p->def, 1, 32);
    pyr_instr_insert(pyr_before_block(pyr_cursor_current_block(s.b.cursor)), &p->instr);
  }
  // Phis must lead their block, so the rest of the body is built behind them.
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, stop, &phis[0]->def));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  // `c` enters only `next[2]`. Walk one taints `next[2]`, walk two carries it through `phis[2]` to
  // `next[1]`, and walk three through `phis[1]` to `next[0]`. An analysis that stopped after one
  // or two walks would miss it.
  pyr_def *next[3] = {pyr_fadd(&s.b, &phis[1]->def, zero), pyr_fadd(&s.b, &phis[2]->def, zero),
                      pyr_fadd(&s.b, c, zero)};
  // The block after the `if` is the one that jumps back to the loop header, so it must be read
  // before the loop is popped.
  pyr_block *end = pyr_cursor_current_block(s.b.cursor);
  pyr_pop_loop(&s.b, loop);
  // One source per predecessor: zero on entry, the new value on the back edge. The phis are
  // already in the block, so each added source is registered by hand.
  for (unsigned i = 0; i < 3; i++) {
    pyr_src_register(&pyr_phi_instr_add_src(phis[i], pre, zero)->src);
    pyr_src_register(&pyr_phi_instr_add_src(phis[i], end, next[i])->src);
  }
  s.store(&phis[0]->def, VARYING_SLOT_VAR0, 0);
  ASSERT_PYR_VALID(s.shader());
  pyr_input_to_output_deps *io = new pyr_input_to_output_deps;
  pyr_gather_input_to_output_dependencies(s.shader(), io);
  EXPECT_TRUE(io->output[VARYING_SLOT_VAR0].defined);
  EXPECT_TRUE(slot_set(io->output[VARYING_SLOT_VAR0].inputs, VERT_ATTRIB_GENERIC0, 0));
  EXPECT_FALSE(io->output[VARYING_SLOT_POS].defined);
  delete io;
}

TEST(PyrOutputDeps, ClipperGroupsAndReadFlags)
{
  io_shader s(ZUNA_SHADER_TESS_EVAL);
  pyr_def *both = &s.load(VAR(0), 0)->def;
  pyr_def *clip = &s.load(VAR(1), 0)->def;
  pyr_def *var = &s.load(VAR(2), 1)->def;
  // `both` feeds the position and the varyings, `clip` only the position, and `var` only a
  // varying, so each should land in exactly one group.
  s.store(pyr_fadd(&s.b, both, clip), VARYING_SLOT_POS, 0);
  s.store(pyr_fadd(&s.b, both, var), VAR(5), 0);
  s.store(pyr_fadd(&s.b, both, _pyr_build_load_ssbo(&s.b, 1, 32, s.buffer(0), s.imm(0), {.align_mul = 4})), VAR(6), 0);
  pyr_output_clipper_var_groups g;
  pyr_gather_output_clipper_var_groups(s.shader(), &g);
  EXPECT_TRUE(slot_set(g.both, VAR(0), 0));
  EXPECT_FALSE(slot_set(g.clipper_only, VAR(0), 0) || slot_set(g.vars_only, VAR(0), 0));
  EXPECT_TRUE(slot_set(g.clipper_only, VAR(1), 0));
  EXPECT_TRUE(slot_set(g.vars_only, VAR(2), 1));
  // Groups are kept per component: component 1 of this location was loaded, component 0 was not.
  EXPECT_FALSE(slot_set(g.vars_only, VAR(2), 0));
  pyr_input_to_output_deps *io = new pyr_input_to_output_deps;
  pyr_gather_input_to_output_dependencies(s.shader(), io);
  // The flag belongs to the output whose value uses the buffer load. `VAR(5)` shares the input
  // `both` with `VAR(6)` but stays clear.
  EXPECT_TRUE(io->output[VAR(6)].uses_ssbo_reads);
  EXPECT_FALSE(io->output[VAR(5)].uses_ssbo_reads);
  delete io;
}

} // namespace

} // namespace pyr_varying_analysis_test
