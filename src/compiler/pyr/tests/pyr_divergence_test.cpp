// Divergence of small built shaders whose uniform and divergent values are
// known: per-intrinsic rules, if and loop phis, loop fixed points and the
// use-block rule.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_divergence.h"
#include "pyr_validate.h"

namespace pyr_divergence_test {

namespace {

// The constant takes the bit size of x, because both sources of an integer comparison need the
// same width.
pyr_def *ieq_imm(pyr_builder *b, pyr_def *x, uint64_t v)
{
  return pyr_ieq(b, x, pyr_imm_intN_t(b, v, x->bit_size));
}

// Owns one shader and its builder. A case builds values, calls analyze and then reads the
// divergence flags straight from the defs, blocks and loops it kept, so those pointers may be used
// only while the Shader is alive.
struct Shader {
  pyr_builder b;
  explicit Shader(zuna_shader_stage stage)
  {
    // The type singleton has to exist before the builder creates anything typed, and the
    // destructor gives it back last. Each Shader holds its own reference, so cases can follow one
    // another in a loop.
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(stage, nullptr, "div");
  }
  ~Shader()
  {
    // Checking here covers the IR after the analysis in each test that uses this struct. The
    // expectation is non-fatal, so the free and the decref below still run when it fails.
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  void analyze(uint32_t options) { pyr_custom_divergence_analysis(b.shader, options); }
  // A push constant read at constant offset 0 is uniform because it follows its offset, yet it is
  // no constant itself. Each call emits another load.
  pyr_def *uniform() { return _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0)); }
  pyr_def *divergent() { return _pyr_build_load_subgroup_invocation(&b); }
};

// One row: build appends to a fresh shader of the given stage and returns the def to inspect,
// options goes to the analysis, and divergent is the flag expected on that def.
struct intrinsic_case {
  const char *what;
  zuna_shader_stage stage;
  uint32_t options;
  std::function<pyr_def *(Shader &)> build;
  bool divergent;
};

TEST(Divergence, IntrinsicRules)
{
  const uint32_t vtx = pyr_div_vertex;
  const intrinsic_case cases[] = {
      // List A follows its sources, list B is uniform, list C is uniform
      // unless a vertex mode is set.
      {"A: ddx of uniform", ZUNA_SHADER_FRAGMENT, 0,
       [](Shader &s) { return _pyr_build_ddx(&s.b, pyr_i2f32(&s.b, s.uniform())); }, false},
      {"A: ddx of divergent", ZUNA_SHADER_FRAGMENT, 0,
       [](Shader &s) { return _pyr_build_ddx(&s.b, pyr_i2f32(&s.b, s.divergent())); }, true},
      {"A: push constant at a divergent offset", ZUNA_SHADER_VERTEX, vtx,
       [](Shader &s) { return _pyr_build_load_push_constant(&s.b, 1, 32, s.divergent()); }, true},
      {"A: push constant at a uniform offset", ZUNA_SHADER_VERTEX, vtx,
       [](Shader &s) { return _pyr_build_load_push_constant(&s.b, 1, 32, pyr_imm_int(&s.b, 4)); }, false},
      {"B: subgroup size", ZUNA_SHADER_COMPUTE, vtx,
       [](Shader &s) { return _pyr_build_load_subgroup_size(&s.b); }, false},
      {"C: ballot", ZUNA_SHADER_VERTEX, 0,
       [](Shader &s) { return _pyr_build_ballot(&s.b, 1, 32, ieq_imm(&s.b, s.divergent(), 0)); },
       false},
      {"C: ballot in vertex mode", ZUNA_SHADER_VERTEX, vtx,
       [](Shader &s) { return _pyr_build_ballot(&s.b, 1, 32, ieq_imm(&s.b, s.divergent(), 0)); },
       true},
      {"C: ballot across subgroups", ZUNA_SHADER_VERTEX, pyr_div_vertex_across_subgroups,
       [](Shader &s) { return _pyr_build_ballot(&s.b, 1, 32, pyr_imm_true(&s.b)); }, true},
      {"instance id", ZUNA_SHADER_VERTEX, 0,
       [](Shader &s) { return _pyr_build_load_instance_id(&s.b); }, true},
      {"instance id in vertex mode", ZUNA_SHADER_VERTEX, vtx,
       [](Shader &s) { return _pyr_build_load_instance_id(&s.b); }, false},
      {"read_first_invocation", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) { return _pyr_build_read_first_invocation(&s.b, s.divergent()); }, false},
      {"read_first_invocation in vertex mode", ZUNA_SHADER_VERTEX, vtx,
       [](Shader &s) { return _pyr_build_read_first_invocation(&s.b, s.divergent()); }, true},
      {"load_ubo, divergent index, uniform access", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) { return _pyr_build_load_ubo(&s.b, 1, 32, s.divergent(), s.uniform()); }, false},
      {"load_ubo, divergent index, non-uniform access", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) {
         // Same sources as the row before; the access flag alone turns the result divergent.
         // Without it the index counts as the same for all invocations, although the def that
         // supplies it is divergent.
         return _pyr_build_load_ubo(&s.b, 1, 32, s.divergent(), s.uniform(),
                                    {.access = ACCESS_NON_UNIFORM});
       },
       true},
      {"load_ubo, divergent offset", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) { return _pyr_build_load_ubo(&s.b, 1, 32, s.uniform(), s.divergent()); }, true},
      {"primitive id in fragment, single primitive", ZUNA_SHADER_FRAGMENT, pyr_div_fs_single_primitive,
       [](Shader &s) { return _pyr_build_load_primitive_id(&s.b); }, false},
      {"primitive id in fragment", ZUNA_SHADER_FRAGMENT, 0,
       [](Shader &s) { return _pyr_build_load_primitive_id(&s.b); }, true},
      {"reduce without cluster", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) { return _pyr_build_reduce(&s.b, s.divergent(), {.reduction_op = pyr_op_iadd}); },
       false},
      {"reduce with cluster, additive", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) {
         // The source is uniform, but a sum over a cluster depends on how many of its invocations
         // are active: with the value 5, four active ones give 20 and three give 15.
         return _pyr_build_reduce(&s.b, s.uniform(), {.reduction_op = pyr_op_iadd, .cluster_size = 4});
       },
       true},
      {"reduce with cluster, idempotent of uniform", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) {
         // A maximum does not depend on the number of active invocations: 5 combined with itself
         // any number of times stays 5, so clusters agree when the source is uniform.
         return _pyr_build_reduce(&s.b, s.uniform(), {.reduction_op = pyr_op_umax, .cluster_size = 4});
       },
       false},
      {"local id z with its option", ZUNA_SHADER_COMPUTE, pyr_div_local_id_z_uniform,
       [](Shader &s) { return pyr_iadd_imm(&s.b, pyr_channel(&s.b, _pyr_build_load_local_invocation_id(&s.b), 2), 1); },
       false},
      {"local id y with the z option", ZUNA_SHADER_COMPUTE, pyr_div_local_id_z_uniform,
       [](Shader &s) { return pyr_iadd_imm(&s.b, pyr_channel(&s.b, _pyr_build_load_local_invocation_id(&s.b), 1), 1); },
       true},
      {"alu of uniform and divergent", ZUNA_SHADER_COMPUTE, 0,
       [](Shader &s) { return pyr_iadd(&s.b, s.uniform(), s.divergent()); }, true},
  };
  for (const intrinsic_case &c : cases) {
    Shader s(c.stage);
    pyr_def *v = c.build(s);
    s.analyze(c.options);
    EXPECT_EQ(v->divergent, c.divergent) << c.what;
  }
}

// Covers the metadata route, where the options come from the shader's compiler options instead of
// an argument. The instance id shows which were used: the table above expects it divergent with
// options 0 and uniform in vertex mode.
TEST(Divergence, RequireUsesCompilerOptions)
{
  glsl_type_singleton_init_or_ref();
  pyr_compiler_options opts = {};
  opts.divergence_analysis_options = pyr_div_vertex;
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_VERTEX, &opts, "div");
  pyr_def *iid = _pyr_build_load_instance_id(&b);
  pyr_metadata_require(b.impl, pyr_metadata_divergence);
  EXPECT_FALSE(iid->divergent);
  EXPECT_TRUE(b.impl->valid_metadata & pyr_metadata_divergence);
  // The custom run leaves the standard result marked invalid.
  pyr_custom_divergence_analysis(b.shader, pyr_div_vertex_across_subgroups);
  // The flags now on the defs belong to other options. Were the bit still set, a later
  // pyr_metadata_require would take them for the standard result.
  EXPECT_FALSE(b.impl->valid_metadata & pyr_metadata_divergence);
  ralloc_free(b.shader);
  glsl_type_singleton_decref();
}

// loop { i = phi(0, i + 1); if (i >= limit) break; x = i * 2; }
struct counted_loop {
  pyr_loop *loop;
  pyr_phi_instr *i;
  // x changes with the counter, inv is computed in the body from a value made before the loop. The
  // use-block rule has to tell the two apart.
  pyr_def *x, *inv;
  pyr_block *after;
};

// The break depends on limit, so a divergent limit gives a divergent break. The phi is created
// first, because the condition and the body read it, but inserted last, because its back-edge
// source exists only once the body is built.
counted_loop build_counted_loop(Shader &s, pyr_def *limit, pyr_def *outside)
{
  pyr_builder &b = s.b;
  counted_loop r;
  r.loop = pyr_push_loop(&b);
  pyr_block *header = pyr_loop_first_block(r.loop);
  pyr_block *pre = pyr_cf_node_as_block(pyr_cf_node_prev(&r.loop->cf_node));
  r.i = pyr_phi_instr_create(b.shader);
  pyr_def_init(&r.i->instr, &r.i->def, 1, 32);
  pyr_if *nif = pyr_push_if(&b, pyr_ige(&b, &r.i->def, limit));
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, nif);
  r.x = pyr_imul_imm(&b, &r.i->def, 3);
  r.inv = pyr_iadd_imm(&b, outside, 7);
  pyr_def *next = pyr_iadd_imm(&b, &r.i->def, 1);
  // The block that ends the body must be taken before pyr_pop_loop moves the cursor behind the
  // loop. It is the block after the if, not the header, and the phi needs it as a predecessor.
  pyr_block *latch = pyr_cursor_current_block(b.cursor);
  pyr_pop_loop(&b, r.loop);
  // The main cursor is already behind the loop, so a second builder puts the zero at the end of
  // the block before it, where it is available on the entry edge.
  pyr_builder pb = pyr_builder_at(pyr_after_block(pre));
  pyr_def *zero = pyr_imm_int(&pb, 0);
  pyr_phi_instr_add_src(r.i, pre, zero);
  pyr_phi_instr_add_src(r.i, latch, next);
  pyr_instr_insert(pyr_before_block(header), &r.i->instr);
  r.after = pyr_cursor_current_block(b.cursor);
  return r;
}

TEST(Divergence, LoopCounterAndUseBlockRule)
{
  {
    Shader s(ZUNA_SHADER_COMPUTE);
    counted_loop l = build_counted_loop(s, s.uniform(), s.uniform());
    s.analyze(0);
    EXPECT_FALSE(l.i->def.divergent);
    EXPECT_FALSE(l.x->divergent);
    EXPECT_FALSE(l.loop->divergent_break);
    EXPECT_FALSE(pyr_def_is_divergent_at_use_block(l.x, l.after));
  }
  {
    Shader s(ZUNA_SHADER_COMPUTE);
    pyr_def *outside = s.uniform();
    counted_loop l = build_counted_loop(s, s.divergent(), outside);
    s.analyze(0);
    EXPECT_TRUE(l.loop->divergent_break);
    // Uniform while the loop runs, divergent once invocations left at
    // different iterations; a loop-invariant value stays uniform.
    EXPECT_FALSE(l.i->def.divergent);
    EXPECT_FALSE(l.x->divergent);
    // With limits 1 and 3, the first invocation last computes x at i = 0 and leaves with 0, the
    // second at i = 2 and leaves with 6. Inside the loop both held the same x in the same
    // iteration.
    EXPECT_TRUE(pyr_def_is_divergent_at_use_block(l.x, l.after));
    // inv is outside + 7, the same in each iteration, so it does not matter when an invocation
    // left. That is why the query below stays false despite the divergent break.
    EXPECT_TRUE(l.inv->loop_invariant);
    EXPECT_FALSE(pyr_def_is_divergent_at_use_block(l.inv, l.after));
    EXPECT_TRUE(l.after->divergent == false);
    EXPECT_TRUE(pyr_loop_first_block(l.loop)->divergent);
  }
}

// loop { a = phi(0, b + 1); b = phi(0, tid); if (uniform) break; }: a only
// turns divergent on the second walk of the body.
TEST(Divergence, LoopFixedPoint)
{
  Shader s(ZUNA_SHADER_COMPUTE);
  pyr_builder &b = s.b;
  pyr_def *lim = s.uniform();
  pyr_def *tid = s.divergent();
  pyr_def *zero = pyr_imm_int(&b, 0);
  pyr_loop *loop = pyr_push_loop(&b);
  pyr_block *header = pyr_loop_first_block(loop);
  pyr_block *pre = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  pyr_phi_instr *pa = pyr_phi_instr_create(b.shader), *pb = pyr_phi_instr_create(b.shader);
  pyr_def_init(&pa->instr, &pa->def, 1, 32);
  pyr_def_init(&pb->instr, &pb->def, 1, 32);
  // This reads b, not a, and forms the chain tid, b, next_a, a that the divergence has to travel.
  pyr_def *next_a = pyr_iadd_imm(&b, &pb->def, 1);
  pyr_if *brk = pyr_push_if(&b, ieq_imm(&b, lim, 0));
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, brk);
  pyr_block *latch = pyr_cursor_current_block(b.cursor);
  pyr_pop_loop(&b, loop);
  pyr_phi_instr_add_src(pa, pre, zero);
  pyr_phi_instr_add_src(pa, latch, next_a);
  pyr_phi_instr_add_src(pb, pre, zero);
  pyr_phi_instr_add_src(pb, latch, tid);
  // Both insertions go to the front of the header, so a ends up ahead of b. On the first walk a
  // sees next_a still unmarked and stays uniform, while b takes tid and marks next_a; the second
  // walk brings that to a.
  pyr_instr_insert(pyr_before_block(header), &pb->instr);
  pyr_instr_insert(pyr_before_block(header), &pa->instr);
  s.analyze(0);
  EXPECT_TRUE(pb->def.divergent);
  EXPECT_TRUE(next_a->divergent);
  EXPECT_TRUE(pa->def.divergent);
  EXPECT_FALSE(loop->divergent_break);
  EXPECT_FALSE(header->divergent);
}

// loop { p = phi(0 | a, b); if (divergent) continue; if (uniform) break; }
// with a and b the values the continue and the end of the body bring.
struct continue_loop {
  pyr_loop *loop;
  pyr_phi_instr *p;
  pyr_block *after_continue_if;
};

continue_loop build_continue_loop(Shader &s, bool same_values)
{
  pyr_builder &b = s.b;
  pyr_def *five = pyr_imm_int(&b, 5);
  // Reusing the def of five, rather than building a second constant 5, gives the phi the same
  // source on all its edges.
  pyr_def *six = same_values ? five : pyr_imm_int(&b, 6);
  pyr_def *lim = s.uniform();
  pyr_def *tid = s.divergent();
  continue_loop r;
  r.loop = pyr_push_loop(&b);
  pyr_block *header = pyr_loop_first_block(r.loop);
  pyr_block *pre = pyr_cf_node_as_block(pyr_cf_node_prev(&r.loop->cf_node));
  r.p = pyr_phi_instr_create(b.shader);
  pyr_def_init(&r.p->instr, &r.p->def, 1, 32);
  pyr_if *c = pyr_push_if(&b, ieq_imm(&b, tid, 0));
  // The block holding the continue is a predecessor of the header too, so the phi needs a source
  // for it besides those for the entry and the end of the body.
  pyr_block *cont = pyr_cursor_current_block(b.cursor);
  pyr_jump(&b, pyr_jump_continue);
  pyr_pop_if(&b, c);
  r.after_continue_if = pyr_cursor_current_block(b.cursor);
  pyr_if *brk = pyr_push_if(&b, ieq_imm(&b, lim, 0));
  pyr_jump(&b, pyr_jump_break);
  pyr_pop_if(&b, brk);
  pyr_block *latch = pyr_cursor_current_block(b.cursor);
  pyr_pop_loop(&b, r.loop);
  pyr_phi_instr_add_src(r.p, pre, five);
  pyr_phi_instr_add_src(r.p, cont, five);
  pyr_phi_instr_add_src(r.p, latch, six);
  pyr_instr_insert(pyr_before_block(header), &r.p->instr);
  return r;
}

TEST(Divergence, DivergentContinue)
{
  for (bool same : {true, false}) {
    Shader s(ZUNA_SHADER_COMPUTE);
    continue_loop l = build_continue_loop(s, same);
    s.analyze(0);
    EXPECT_TRUE(l.loop->divergent_continue);
    // From the second iteration on, the invocation with tid 0 arrives through the continue with 5
    // and the others through the end of the body with 5 or 6. Only the 6 makes the phi differ
    // between them.
    EXPECT_EQ(l.p->def.divergent, !same) << same;
    // Everything after the continue runs divergently, so the uniform break
    // after it is divergent too.
    EXPECT_TRUE(l.after_continue_if->divergent);
    EXPECT_TRUE(l.loop->divergent_break);
  }
}

TEST(Divergence, IfPhisAndHalt)
{
  for (uint32_t opts : {0u, uint32_t(pyr_div_skip_undef_if_phi_srcs)}) {
    for (unsigned bits : {32u, 1u}) {
      Shader s(ZUNA_SHADER_COMPUTE);
      pyr_def *x = bits == 1 ? ieq_imm(&s.b, s.uniform(), 3) : s.uniform();
      pyr_if *nif = pyr_push_if(&s.b, ieq_imm(&s.b, s.divergent(), 0));
      pyr_push_else(&s.b, nif);
      pyr_def *u = pyr_undef(&s.b, 1, bits);
      pyr_pop_if(&s.b, nif);
      pyr_def *phi = pyr_if_phi(&s.b, x, u);
      s.analyze(opts);
      // With options 0 both widths are expected divergent. With the skip option the 32-bit phi of
      // x and an undef counts as uniform x, while the 1-bit phi stays divergent.
      EXPECT_EQ(phi->divergent, !(opts && bits > 1)) << opts << " " << bits;
    }
  }
  {
    Shader s(ZUNA_SHADER_COMPUTE);
    pyr_if *nif = pyr_push_if(&s.b, ieq_imm(&s.b, s.divergent(), 0));
    pyr_jump(&s.b, pyr_jump_halt);
    pyr_pop_if(&s.b, nif);
    pyr_def *after = pyr_iadd_imm(&s.b, s.uniform(), 1);
    s.analyze(0);
    // Invocations that took the branch have halted and do not come back, so those that reach this
    // point run it together, although the if itself was divergent.
    EXPECT_FALSE(after->divergent);
    EXPECT_FALSE(pyr_cursor_current_block(s.b.cursor)->divergent);
    EXPECT_TRUE(pyr_if_first_then_block(nif)->divergent);
  }
}

} // namespace

} // namespace pyr_divergence_test
