// Loop analysis of built loops: trip counts of counter loops (exact, bounded,
// guessed, none), the exits it can and cannot describe, induction variables,
// simulated multiplicative counters, costs and forced unrolling.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "pyr_random_ir.h"
#include "pyr_validate.h"

namespace pyr_loop_analyze_test {

namespace {

// Owns one compute shader and the options it points to. Tests build loops through b, call
// analyze(), then read loop->info. The shader holds the address of options, so an object must stay
// where it was constructed.
struct Shader {
  pyr_compiler_options options = {};
  pyr_builder b;
  explicit Shader(uint32_t unroll_limit = 32)
  {
    // The type tables are reference counted. They are taken before the first type is used and
    // given back only after the shader is freed.
    glsl_type_singleton_init_or_ref();
    options.unroll_iteration_limit = unroll_limit;
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, &options, "loops");
    // 8 * 8 * 1 gives 64 invocations, so the local invocation index lies in 0..63. The
    // bounded-limit cases in TripCounts rest on this.
    b.shader->info.workgroup_size[0] = b.shader->info.workgroup_size[1] = 8;
    b.shader->info.workgroup_size[2] = 1;
  }
  ~Shader()
  {
    // Runs at the end of every test that uses this type, so building and analysis must both leave
    // valid IR.
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  // A value the analysis can't know. Each call emits a new load at the cursor, which the Costs
  // cases count as one instruction.
  pyr_def *unknown() { return _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0)); }
  pyr_def *imm(int32_t v) { return pyr_imm_int(&b, v); }
  pyr_def *immf(float v) { return pyr_imm_float(&b, v); }
  // modes names the variable modes whose indirect accesses should force unrolling, and sampler is
  // the matching flag for samplers. Both are part of what makes an earlier result reusable.
  void analyze(uint32_t modes = 0, int sampler = 0)
  {
    pyr_metadata_require(b.impl, pyr_metadata_loop_analysis, modes, sampler);
  }
};

// loop {
//   i = phi(init, next)
//   [next = update(i) when update_first]
//   if (exit(i, next)) break;      -- or: if (exit) {} else break;
//   body(i)
//   [next = update(i)]
// }
struct counter_loop {
  // Runs before the loop is pushed, so its instructions land in front of the loop.
  std::function<pyr_def *(Shader &)> init;
  std::function<pyr_def *(Shader &, pyr_def *i)> update;
  // next is null unless update_first is set, so a callback may use it only then.
  std::function<pyr_def *(Shader &, pyr_def *i, pyr_def *next)> exit;
  // When set, the condition says when to stay in the loop rather than when to leave it.
  bool break_in_else = false;
  bool update_first = false;
  std::function<void(Shader &, pyr_def *i)> body;
  // Has to match the width of what init and update return, because the phi is sized before either
  // is attached to it.
  unsigned bit_size = 32;
};

struct built_loop {
  pyr_loop *loop;
  pyr_phi_instr *phi;
};

built_loop build(Shader &s, const counter_loop &c)
{
  // The phi is needed by the update before its own sources exist. It is therefore created and
  // given a definition first, used while the body is built, and completed and inserted at the end.
  pyr_builder &b = s.b;
  pyr_def *init = c.init(s);
  // Read after init has emitted its code and before the loop is pushed, so this is the predecessor
  // that enters the loop.
  pyr_block *pre = pyr_cursor_current_block(b.cursor);
  built_loop r;
  r.loop = pyr_push_loop(&b);
  r.phi = pyr_phi_instr_create(b.shader);
  pyr_def_init(&r.phi->instr, &r.phi->def, 1, c.bit_size);
  pyr_def *i = &r.phi->def;
  // Emitted ahead of the if so that the exit condition can read the updated value.
  pyr_def *next = c.update_first ? c.update(s, i) : nullptr;
  pyr_if *nif = pyr_push_if(&b, c.exit(s, i, next));
  // Moves the cursor so that the break lands in the else branch and the then branch stays empty.
  if (c.break_in_else)
    pyr_push_else(&b, nif);
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, nif);
  if (c.body)
    c.body(s, i);
  if (!c.update_first)
    next = c.update(s, i);
  // Read only after the body and the update, because a body with control flow would move the
  // cursor to a new block. The last block is the one that branches back, and the phi source must
  // name it.
  pyr_block *latch = pyr_cursor_current_block(b.cursor);
  pyr_pop_loop(&b, r.loop);
  pyr_phi_instr_add_src(r.phi, pre, init);
  pyr_phi_instr_add_src(r.phi, latch, next);
  // Phis must lead their block, so this one goes in front of the code already emitted there.
  pyr_instr_insert(pyr_before_block(pyr_loop_first_block(r.loop)), &r.phi->instr);
  return r;
}

pyr_loop_exit *first_exit(pyr_loop *loop)
{
  // Loops from build() have a single break, so the first recorded exit is the only one. The list
  // exists once the analysis has run.
  return (pyr_loop_exit *)pyr_list_first(&loop->info->loop_terminator_list);
}

// These helpers return callbacks that capture v by value. The constant is emitted where the
// callback runs: in front of the loop for from(), in the body for plus().
auto from(int32_t v) { return [v](Shader &s) { return s.imm(v); }; }
auto plus(int32_t v) { return [v](Shader &s, pyr_def *i) { return pyr_iadd(&s.b, i, s.imm(v)); }; }
auto ilt_imm(int32_t v)
{
  // True while the counter is below v, so it leaves a loop at v only together with break_in_else.
  return [v](Shader &s, pyr_def *i, pyr_def *) { return pyr_ilt(&s.b, i, s.imm(v)); };
}

struct trip_case {
  const char *what;
  counter_loop loop;
  // Zero means that no bound was found, unless exact is set: then the loop leaves at its first
  // test.
  uint32_t max_trip_count;
  // False when the count is only an upper bound. A limit of imin(x, 4) can't exceed 4, so 4 rounds
  // bound the loop, but x may end it sooner. imax(x, 4) has no upper end and gives no bound.
  bool exact;
  bool limited; // a limiting terminator was found
  // Taken from the length of an array indexed by the counter when the limit itself is unknown.
  uint32_t guessed = 0;
  bool exit_exact_unknown = false;
};

pyr_variable *local_array(Shader &s, unsigned n)
{
  return pyr_local_variable_create(s.b.impl, glsl_array_type(glsl_ivec_type(1), n, 0), "arr");
}

TEST(PyrLoopAnalysis, TripCounts)
{
  // The count is the number of times the exit test lets the loop go on. From 0 below 4, the tests
  // at 0, 1, 2 and 3 pass and 4 leaves: 4. Testing the incremented value passes 1, 2 and 3: 3.
  // From 1 by 3 until 10 passes 1, 4 and 7: 3. From 0 by 2 while below 9 passes 0, 2, 4, 6 and 8:
  // 5. For an unknown unsigned start with limit 10, the worst start is 0, which gives 10.
  const trip_case cases[] = {
      {"0..4 step 1, leaving when no longer below 4", {from(0), plus(1), ilt_imm(4), true}, 4, true,
       true},
      {"comparison of the incremented value",
       {from(0), plus(1), [](Shader &s, pyr_def *, pyr_def *n) { return pyr_ilt(&s.b, n, s.imm(4)); },
        true, true},
       3, true, true},
      {"break when i >= 10, step 3",
       {from(1), plus(3), [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ige(&s.b, i, s.imm(10)); }},
       3, true, true},
      {"inot of a comparison",
       {from(0), plus(2),
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_inot(&s.b, pyr_ilt(&s.b, i, s.imm(9))); }},
       5, true, true},
      {"exit on entry", {from(5), plus(1), ilt_imm(4), true}, 0, true, true},
      // 0.2 added up never equals 0.9.
      {"float counter 0.2 while != 0.9",
       {[](Shader &s) { return s.immf(0.0f); },
        [](Shader &s, pyr_def *i) { return pyr_fadd(&s.b, i, s.immf(0.2f)); },
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_fneu(&s.b, i, s.immf(0.9f)); }, true},
       0, false, false, 0, true},
      {"float counter 0.25 while < 1",
       {[](Shader &s) { return s.immf(0.0f); },
        [](Shader &s, pyr_def *i) { return pyr_fadd(&s.b, i, s.immf(0.25f)); },
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_flt(&s.b, i, s.immf(1.0f)); }, true},
       4, true, true},
      {"limit imin(x, 4)",
       {from(0), plus(1),
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ilt(&s.b, i, pyr_imin(&s.b, s.unknown(), s.imm(4))); },
        true},
       4, false, true, 0, true},
      {"limit imax(x, 4) gives nothing",
       {from(0), plus(1),
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ilt(&s.b, i, pyr_imax(&s.b, s.unknown(), s.imm(4))); },
        true},
       0, false, false, 0, true},
      {"unsigned exit from an unknown start",
       {[](Shader &s) { return s.unknown(); }, plus(1),
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_uge(&s.b, i, s.imm(10)); }},
       10, false, true, 0, true},
      // 0xFFFFFFFF + 2 could wrap past a limit of 0xFFFFFFFF.
      {"unsigned exit that may wrap",
       {[](Shader &s) { return s.unknown(); }, plus(2),
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_uge(&s.b, i, s.imm(-1)); }},
       0, false, false, 0, true},
      {"limit bounded by the local index, leaving above it",
       {from(0), plus(1),
        [](Shader &s, pyr_def *i, pyr_def *) {
          // The index is at most 63, so i = 64 leaves for every invocation and 64 bounds the
          // count. Invocations with a smaller index leave earlier, so it is not exact.
          return pyr_ult(&s.b, _pyr_build_load_local_invocation_index(&s.b), i);
        }},
       64, false, true, 0, true},
      // Leaving below a bounded limit says nothing about the latest exit.
      {"limit bounded by the local index, leaving below it",
       {from(100), plus(-1),
        [](Shader &s, pyr_def *i, pyr_def *) {
          // With index 63 the loop leaves at i = 62, after 38 rounds, but with index 0 it runs on
          // to i = -1, after 101. The upper end of the index thus gives the earliest exit, not a
          // bound on the count.
          return pyr_ilt(&s.b, i, _pyr_build_load_local_invocation_index(&s.b));
        }},
       0, false, false, 0, true},
      {"guessed from an 8-element local array",
       {from(0), plus(1), [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ilt(&s.b, i, s.unknown()); },
        true, false,
        [](Shader &s, pyr_def *i) {
          // The counter indexes all 8 elements, which is the only hint at a count because the
          // limit is unknown.
          pyr_deref_instr *d = pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, local_array(s, 8)), i);
          _pyr_build_store_deref(&s.b, &d->def, s.imm(1), {.write_mask = 1});
        }},
       0, false, false, 8, true},
      {"and of two comparisons takes the constant limit",
       {from(0), plus(1),
        [](Shader &s, pyr_def *i, pyr_def *) {
          pyr_def *a = pyr_ilt(&s.b, i, s.unknown()), *c = pyr_ilt(&s.b, i, s.imm(6));
          // The loop leaves as soon as either comparison fails. i = 6 is enough by itself, while
          // the unknown limit can only end the loop sooner: a bound of 6, not an exact count.
          return pyr_inot(&s.b, pyr_iand(&s.b, a, c));
        }},
       6, false, true, 0, true},
      {"imul counter, simulated",
       {from(1), [](Shader &s, pyr_def *i) { return pyr_imul(&s.b, i, s.imm(2)); },
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ige(&s.b, i, s.imm(64)); }},
       6, true, true},
      {"ishl counter, simulated",
       {from(1), [](Shader &s, pyr_def *i) { return pyr_ishl(&s.b, i, s.imm(1)); },
        [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ige(&s.b, i, s.imm(64)); }},
       6, true, true},
  };
  for (const trip_case &c : cases) {
    SCOPED_TRACE(c.what);
    Shader s;
    built_loop l = build(s, c.loop);
    s.analyze();
    const pyr_loop_info *info = l.loop->info;
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->complex_loop);
    EXPECT_EQ(info->max_trip_count, c.max_trip_count);
    EXPECT_EQ(info->exact_trip_count_known, c.exact);
    EXPECT_EQ(info->guessed_trip_count, c.guessed);
    pyr_loop_exit *t = first_exit(l.loop);
    ASSERT_NE(t, nullptr);
    // With a single exit, the limiting terminator is either that exit or null.
    EXPECT_EQ(info->limiting_terminator, c.limited ? t : nullptr);
    EXPECT_EQ(t->exact_trip_count_unknown, c.exit_exact_unknown);
  }
}

TEST(PyrLoopAnalysis, FirstCaseRecords)
{
  Shader s;
  built_loop l = build(s, {from(0), plus(1), ilt_imm(4), true});
  s.analyze();
  const pyr_loop_info *info = l.loop->info;
  pyr_loop_exit *t = first_exit(l.loop);
  // The counter is the left operand of i < 4.
  EXPECT_FALSE(t->induction_rhs);
  // The break sits in the else branch here, so the then branch is the one that carries on.
  EXPECT_TRUE(t->continue_from_then);
  EXPECT_EQ(t->break_block, pyr_if_last_else_block(t->nif));
  EXPECT_EQ(t->continue_from_block, pyr_if_last_then_block(t->nif));
  EXPECT_EQ(t->conditional_instr, pyr_def_instr(t->nif->condition.def));
  // The start value is the phi source that comes from the block in front of the loop, here the
  // constant 0.
  EXPECT_EQ(t->induction_initial_src->def, pyr_phi_get_src_from_block(l.phi, pyr_cf_node_cf_tree_prev(&l.loop->cf_node))->src.def);
  // Entered under the phi and under its update.
  hash_table_entry *e = _zuna_hash_table_search(info->induction_vars, &l.phi->def);
  ASSERT_NE(e, nullptr);
  auto *iv = (pyr_induction_variable *)e->data;
  // Both keys lead to the same record, so one counter accounts for the two entries counted below.
  EXPECT_EQ(_zuna_hash_table_search(info->induction_vars, iv->update)->data, iv);
  EXPECT_EQ(info->induction_vars->entry_count, 2u);
  // The counter, its update and its test are fixed once unrolled: no cost.
  EXPECT_TRUE(info->branches_fold_when_unrolled);
  EXPECT_EQ(info->instr_cost, 0u);
  // Nothing in this loop indexes an array, so there is no access that would ask for unrolling.
  EXPECT_FALSE(info->force_unroll);
}

TEST(PyrLoopAnalysis, SimulationStopsAtTheUnrollLimit)
{
  // 1, 2, ..., 64: the exit test changes at the seventh test.
  const counter_loop doubling = {from(1), [](Shader &s, pyr_def *i) { return pyr_imul(&s.b, i, s.imm(2)); },
                                 [](Shader &s, pyr_def *i, pyr_def *) { return pyr_ige(&s.b, i, s.imm(64)); }};
  // Leaving at 64 takes six doublings. With a limit of 5 the simulation ends at i = 32 with the
  // test unchanged, and no count is given. A limit of 6 just reaches 64.
  for (uint32_t limit : {5u, 6u}) {
    SCOPED_TRACE(limit);
    Shader s(limit);
    built_loop l = build(s, doubling);
    s.analyze();
    EXPECT_EQ(l.loop->info->max_trip_count, limit == 6 ? 6u : 0u);
    EXPECT_EQ(l.loop->info->exact_trip_count_known, limit == 6);
  }
}

// Loops whose exits the analysis cannot describe.
TEST(PyrLoopAnalysis, ComplexLoops)
{
  const std::function<void(Shader &)> shapes[] = {
      // if (a) { if (b) break; }
      [](Shader &s) {
        // The break belongs to an if inside another if. A recorded exit has to be an if placed
        // directly in the loop body, so this one has no terminator to stand for it.
        pyr_if *outer = pyr_push_if(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(0)));
        pyr_if *inner = pyr_push_if(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(1)));
        pyr_jump(&s.b, pyr_jump_break);
        pyr_pop_if(&s.b, inner);
        pyr_pop_if(&s.b, outer);
      },
      // if (a) break; else continue;
      [](Shader &s) {
        // Neither branch falls through, so no branch leads on into the rest of the body.
        pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(0)));
        pyr_jump(&s.b, pyr_jump_break);
        pyr_push_else(&s.b, nif);
        pyr_jump(&s.b, pyr_jump_continue);
        pyr_pop_if(&s.b, nif);
      },
  };
  for (const auto &shape : shapes) {
    Shader s;
    // A describable exit first: it is dropped again.
    pyr_loop *loop = pyr_push_loop(&s.b);
    pyr_if *first = pyr_push_if(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(5)));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, first);
    // The shape goes behind the describable exit, so finding it has to undo what was already
    // recorded.
    shape(s);
    pyr_pop_loop(&s.b, loop);
    s.analyze();
    EXPECT_TRUE(loop->info->complex_loop);
    EXPECT_TRUE(pyr_list_is_empty(&loop->info->loop_terminator_list));
  }
}

TEST(PyrLoopAnalysis, NoInductionVariables)
{
  {
    // No phi at all.
    Shader s;
    pyr_loop *loop = pyr_push_loop(&s.b);
    pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(0)));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, nif);
    // In a counter loop this load and add would be charged. Without an induction variable the cost
    // stays 0.
    pyr_iadd(&s.b, s.unknown(), s.imm(1));
    pyr_pop_loop(&s.b, loop);
    s.analyze();
    EXPECT_EQ(pyr_list_length(&loop->info->loop_terminator_list), 1u);
    EXPECT_EQ(loop->info->induction_vars->entry_count, 0u);
    EXPECT_EQ(loop->info->instr_cost, 0u);
    EXPECT_FALSE(loop->info->force_unroll);
    EXPECT_FALSE(loop->info->complex_loop);
  }
  {
    // A step that is not uniform: a push constant is no UBO load.
    Shader s;
    // The update looks like a counter, but its step is unknown. The phi is then no induction
    // variable, and i < 4 gives no trip count.
    built_loop l = build(s, {from(0), [](Shader &s, pyr_def *i) { return pyr_iadd(&s.b, i, s.unknown()); },
                             ilt_imm(4), true});
    s.analyze();
    EXPECT_EQ(l.loop->info->induction_vars->entry_count, 0u);
    EXPECT_EQ(l.loop->info->max_trip_count, 0u);
    EXPECT_EQ(l.loop->info->instr_cost, 0u);
  }
}

TEST(PyrLoopAnalysis, InnerLoopsFirstAndReanalysis)
{
  Shader s;
  pyr_builder &b = s.b;
  pyr_loop *outer = pyr_push_loop(&b);
  pyr_if *nif = pyr_push_if(&b, pyr_ieq(&b, s.unknown(), s.imm(0)));
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, nif);
  // Built at the cursor inside the outer body, so its start value and entering block also lie
  // within the outer loop.
  built_loop inner = build(s, {from(0), plus(1), ilt_imm(3), true});
  pyr_pop_loop(&b, outer);
  s.analyze(pyr_var_shader_in, 0);
  EXPECT_EQ(inner.loop->info->max_trip_count, 3u);
  ASSERT_NE(outer->info, nullptr);
  // The inner break leaves only the inner loop and must not be listed as an exit of the outer one.
  EXPECT_EQ(pyr_list_length(&outer->info->loop_terminator_list), 1u);

  // Same parameters: nothing is recomputed; others: new information.
  inner.loop->info->max_trip_count = 99;
  // The analysis would give 3, so a surviving 99 shows that the stored result was reused.
  s.analyze(pyr_var_shader_in, 0);
  EXPECT_EQ(inner.loop->info->max_trip_count, 99u);
  // Changing the sampler argument alone is enough to make the old result stale.
  s.analyze(pyr_var_shader_in, 1);
  EXPECT_EQ(inner.loop->info->max_trip_count, 3u);
}

// Costs: 64-bit float work under software emulation, flrp lowering, fmul
// feeding only fadds, values fixed by the counter.
TEST(PyrLoopAnalysis, Costs)
{
  // cost is what the body adds, since the counter, its update and its test are free. The options
  // are applied per case before the loop is built.
  struct cost_case {
    const char *what;
    std::function<void(pyr_compiler_options &)> options;
    std::function<void(Shader &, pyr_def *i)> body;
    uint32_t cost;
    bool soft_fp64;
  };
  const cost_case cases[] = {
      {"value fixed by the counter", {}, [](Shader &s, pyr_def *i) { pyr_imul(&s.b, i, s.imm(3)); }, 0,
       false},
      {"unknown arithmetic", {}, [](Shader &s, pyr_def *) { pyr_iadd(&s.b, s.unknown(), s.unknown()); },
       3, false}, // two loads and the add
      {"fmul only added", {},
       [](Shader &s, pyr_def *) {
         // The product reaches the fadd through a negation and still counts as only added, so it
         // is not charged.
         pyr_def *x = pyr_u2f32(&s.b, s.unknown());
         pyr_fadd(&s.b, pyr_fneg(&s.b, pyr_fmul(&s.b, x, x)), x);
       },
       4, false}, // load, u2f32, fneg, fadd
      {"flrp lowered at 32 bits", [](pyr_compiler_options &o) { o.lower_flrp32 = true; },
       [](Shader &s, pyr_def *) {
         // The load and the conversion take one each, which leaves 3 for the lowered flrp.
         pyr_def *x = pyr_u2f32(&s.b, s.unknown());
         pyr_flrp(&s.b, x, x, x);
       },
       5, false},
      {"software fp64 add", [](pyr_compiler_options &o) { o.doubles_lowering_mask = pyr_lower_fp64_full_software; },
       [](Shader &s, pyr_def *) {
         pyr_def *x = pyr_u2f64(&s.b, s.unknown());
         pyr_fadd(&s.b, x, x);
       },
       1 + 100 + 100, true}, // load; u2f64 and fadd each 100
      {"lowered 64-bit division", [](pyr_compiler_options &o) { o.int64_lowering_mask = pyr_lower_divmod64; },
       [](Shader &s, pyr_def *) {
         // The mask names division and modulo only, so the 64-bit conversion still costs 1 and the
         // division alone costs 100. Integer work leaves has_soft_fp64 unset.
         pyr_def *x = pyr_u2u64(&s.b, s.unknown());
         pyr_udiv(&s.b, x, x);
       },
       1 + 1 + 100, false},
  };
  for (const cost_case &c : cases) {
    SCOPED_TRACE(c.what);
    Shader s;
    // The shader was created with a pointer to these options, so changes made now still reach the
    // analysis. An empty std::function must not be called, hence the test.
    if (c.options)
      c.options(s.options);
    built_loop l = build(s, {from(0), plus(1), ilt_imm(4), true, false, c.body});
    s.analyze();
    EXPECT_EQ(l.loop->info->instr_cost, c.cost);
    EXPECT_EQ(l.loop->info->has_soft_fp64, c.soft_fp64);
  }
}

// Indirect accesses: temporaries and IO up to the trip count, or the modes
// and the sampler flag handed to the analysis.
TEST(PyrLoopAnalysis, ForceUnroll)
{
  // Each loop makes 4 rounds. A local array forces unrolling when its length is 4 too, and not at
  // 3. The SSBO array is forced by its mode alone, as its 16 elements don't match the count.
  struct unroll_case {
    const char *what;
    pyr_variable_mode mode;
    unsigned length;
    uint32_t modes;
    bool forced;
  };
  const unroll_case cases[] = {
      {"local array as long as the trip count", pyr_var_function_temp, 4, 0, true},
      {"local array shorter than the trip count", pyr_var_function_temp, 3, 0, false},
      {"SSBO array", pyr_var_mem_ssbo, 16, 0, false},
      {"SSBO array with its mode handed in", pyr_var_mem_ssbo, 16, pyr_var_mem_ssbo, true},
  };
  for (const unroll_case &c : cases) {
    SCOPED_TRACE(c.what);
    Shader s;
    const glsl_type *t = glsl_array_type(glsl_ivec_type(1), c.length, 0);
    // Local variables belong to the function and the others to the shader, so they are created
    // through different calls.
    pyr_variable *var = c.mode == pyr_var_function_temp ? pyr_local_variable_create(s.b.impl, t, "a")
                                                       : pyr_variable_create(s.b.shader, c.mode, t, "a");
    built_loop l = build(s, {from(0), plus(1), ilt_imm(4), true, false, [var](Shader &s, pyr_def *i) {
                               pyr_deref_instr *d =
                                   pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, var), i);
                               // The loaded value is not used. What matters is that the counter
                               // indexes the variable.
                               _pyr_build_load_deref(&s.b, 1, 32, &d->def);
                             }});
    s.analyze(c.modes, 0);
    EXPECT_EQ(l.loop->info->max_trip_count, 4u);
    EXPECT_EQ(l.loop->info->force_unroll, c.forced);
  }
}

// Random nests of ifs and loops with breaks, continues and phis: every loop
// gets information, and what it records holds.
TEST(PyrLoopAnalysis, RandomPrograms)
{
  // The seeds are fixed, so a failing one, named by the trace, builds the same program again.
  for (unsigned seed = 0; seed < 40; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    pyr_metadata_require(rs.impl, pyr_metadata_loop_analysis, 0u, 1);
    pyr_foreach_block(block, rs.impl) {
      pyr_cf_node *parent = block->cf_node.parent;
      // Picking just the first block of each loop visits every loop once, nested ones included.
      if (parent->type != pyr_cf_node_loop || block != pyr_loop_first_block(pyr_cf_node_as_loop(parent)))
        continue;
      pyr_loop *loop = pyr_cf_node_as_loop(parent);
      ASSERT_NE(loop->info, nullptr);
      const pyr_loop_info *info = loop->info;
      // Starts true when there is no limiting terminator. Otherwise one of the listed exits has to
      // turn it true.
      bool limiting_listed = !info->limiting_terminator;
      pyr_list_foreach(pyr_loop_exit, t, &info->loop_terminator_list) {
        // An exit must be an if directly in this loop's body, not in a nested if or an inner loop.
        EXPECT_EQ(t->nif->cf_node.parent, parent);
        pyr_jump_instr *j = pyr_block_last_jump(t->break_block);
        // The block must end in a jump before its type can be read.
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->type, pyr_jump_break);
        limiting_listed |= t == info->limiting_terminator;
      }
      EXPECT_TRUE(limiting_listed);
      if (info->complex_loop) {
        // Together with the check above, an empty list also means that a complex loop has no
        // limiting terminator.
        EXPECT_TRUE(pyr_list_is_empty(&info->loop_terminator_list));
      }
    }
    EXPECT_PYR_VALID(rs.shader);
    // This shader does not come from the Shader type above, so it is validated and freed by hand.
    ralloc_free(rs.shader);
  }
}

} // namespace

} // namespace pyr_loop_analyze_test
