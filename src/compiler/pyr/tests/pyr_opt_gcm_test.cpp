// Global code motion on built shaders, each checked in the interpreter.
#include <functional>

#include "pyr_opt_test_util.h"

namespace pyr_opt_gcm_test {

namespace {

pyr_block *block_of(pyr_def *def) { return pyr_def_instr(def)->block; }

bool gcm(opt_shader &s, bool value_number = true, bool texture = true)
{
  return run_pass(s, [=](pyr_shader *sh) { return pyr_opt_gcm(sh, value_number, texture); });
}

// for (i = 0; i < (in0 & 3); i++) { body(i) }, with `padding` unused fadds
// making the loop longer. Returns the loop; *before is the block before it.
pyr_loop *build_loop(opt_shader &s, pyr_block **before, unsigned padding,
                     const std::function<void(pyr_def *i)> &body)
{
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
  *before = s.block();
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *exit = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, exit);
  body(&i->def);
  pyr_def *f = pyr_imm_float(&s.b, 1.0f);
  for (unsigned k = 0; k < padding; k++)
    f = pyr_fadd(&s.b, f, f);
  pyr_def *next = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, *before, zero);
  opt_shader::add_src(i, latch, next);
  return loop;
}

// An fadd of values from before the loop leaves a short loop, stays in a
// loop of 100 or more instructions and inside an if within a loop.
TEST(PyrGcm, LoopInvariantWork)
{
  struct row {
    const char *name;
    unsigned padding;
    bool in_if, leaves;
  } rows[] = {
      {"short loop", 0, false, true},
      {"long loop", 100, false, false},
      {"if in a short loop", 0, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader s;
    pyr_def *x = s.in(1), *y = s.in(2), *v = nullptr;
    pyr_block *before;
    build_loop(s, &before, r.padding, [&](pyr_def *i) {
      struct pyr_if *nif = r.in_if ? pyr_push_if(&s.b, pyr_ieq(&s.b, i, s.imm(1))) : nullptr;
      v = pyr_fadd(&s.b, x, y);
      s.out(0, v);
      if (nif)
        pyr_pop_if(&s.b, nif);
    });
    pyr_block *inside = block_of(v);
    gcm(s);
    EXPECT_EQ(block_of(v), r.leaves ? before : inside);
  }
}

// A constant used only in the else branch moves into it; an fadd does not.
TEST(PyrGcm, ConstantsSinkIntoTheBranchThatUsesThem)
{
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1);
  pyr_def *c = s.imm(0x1234), *sum = pyr_iadd(&s.b, x, y);
  pyr_block *before = s.block();
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ult(&s.b, x, y));
  s.out(1, x);
  pyr_push_else(&s.b, nif);
  pyr_block *else_block = s.block();
  s.out(1, pyr_iadd(&s.b, sum, c));
  pyr_pop_if(&s.b, nif);
  EXPECT_TRUE(gcm(s));
  EXPECT_EQ(block_of(c), else_block);
  EXPECT_EQ(block_of(sum), before);
}

// Equal fmuls: in the two branches of one if they merge under weak value
// numbering, in branches of different ifs only under full value numbering.
TEST(PyrGcm, WeakAndFullValueNumbering)
{
  for (bool same_if : {true, false}) {
    for (bool full : {true, false}) {
      SCOPED_TRACE(testing::Message() << "same if " << same_if << ", full " << full);
      opt_shader s;
      pyr_def *x = s.in(0), *y = s.in(1);
      pyr_block *before = s.block();
      struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, y));
      pyr_def *a = pyr_fmul(&s.b, x, y);
      s.out(2, a);
      if (same_if) {
        pyr_push_else(&s.b, nif);
      } else {
        pyr_pop_if(&s.b, nif);
        nif = pyr_push_if(&s.b, pyr_flt(&s.b, y, x));
      }
      pyr_def *b = pyr_fmul(&s.b, x, y);
      s.out(3, b);
      pyr_pop_if(&s.b, nif);
      gcm(s, full);
      const bool merged = full || same_if;
      EXPECT_EQ(contains(s.shader(), a) && contains(s.shader(), b), !merged);
      if (merged && same_if) {
        EXPECT_EQ(block_of(contains(s.shader(), a) ? a : b), before);
      }
    }
  }
}

// loop { out0 = x + y; break; } runs once: its work stays in it.
TEST(PyrGcm, RunOnceLoopKeepsItsCode)
{
  opt_shader s;
  pyr_def *x = s.in(1), *y = s.in(2);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_def *v = pyr_fadd(&s.b, x, y);
  s.out(0, v);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_loop(&s.b, loop);
  pyr_block *inside = block_of(v);
  gcm(s);
  EXPECT_EQ(block_of(v), inside);
}

TEST(PyrGcm, UnusedValuesAreRemoved)
{
  opt_shader s;
  pyr_def *x = s.in(1);
  pyr_def *dead = pyr_fmul(&s.b, x, x);
  s.out(0, x);
  EXPECT_TRUE(gcm(s));
  EXPECT_FALSE(contains(s.shader(), dead));
}

// A load_ssbo leaves a short loop only when its binding index is uniform by
// construction.
TEST(PyrGcm, NonUniformLoadsArePinned)
{
  for (bool uniform : {true, false}) {
    SCOPED_TRACE(uniform);
    opt_shader s;
    pyr_def *index = uniform ? s.imm(0) : pyr_iand_imm(&s.b, s.in(3), 1);
    pyr_def *desc = _pyr_build_load_vulkan_descriptor(
        &s.b, 3, 32, _pyr_build_vulkan_resource_index(&s.b, 3, 32, index, {.desc_set = 0, .binding = 0}));
    pyr_def *v = nullptr;
    pyr_block *before;
    build_loop(s, &before, 0, [&](pyr_def *) {
      v = _pyr_build_load_ssbo(&s.b, 1, 32, desc, s.imm(4), {.access = ACCESS_CAN_REORDER, .align_mul = 4});
      s.out(1, v);
    });
    pyr_block *inside = block_of(v);
    gcm(s);
    EXPECT_EQ(block_of(v), uniform ? before : inside);
  }
}

// A texture fetch on uniform coordinates leaves a long loop only with the
// texture flag.
TEST(PyrGcm, TexturesLeaveLongLoopsWithTheTextureFlag)
{
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    opt_shader s;
    pyr_variable *img = pyr_variable_create(s.shader(), pyr_var_uniform,
                                            glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT),
                                            "t");
    img->data.binding = 4;
    pyr_def *coord = pyr_vec2(&s.b, s.imm(1), s.imm(2));
    pyr_def *texel = nullptr;
    pyr_block *before;
    build_loop(s, &before, 100, [&](pyr_def *) {
      pyr_tex_builder tb = {};
      tb.coord = coord;
      tb.lod = s.imm(0);
      tb.texture_deref = pyr_build_deref_var(&s.b, img);
      tb.dim = GLSL_SAMPLER_DIM_2D;
      tb.dest_type = pyr_type_float32;
      texel = pyr_channel(&s.b, pyr_build_tex_struct(&s.b, pyr_texop_txf, tb), 0);
      s.out(2, texel);
    });
    pyr_block *inside = block_of(texel);
    pyr_instr *tex = pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(texel))->src[0].src.def);
    gcm(s, true, flag);
    EXPECT_EQ(tex->block, flag ? before : inside);
  }
}

} // namespace

} // namespace pyr_opt_gcm_test
