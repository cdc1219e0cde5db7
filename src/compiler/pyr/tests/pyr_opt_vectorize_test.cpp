// ALU and phi vectorization on built shaders; every run is checked by the
// interpreter harness, the validator and the printed text.
#include "pyr_opt_test_util.h"

namespace pyr_opt_vectorize_test {

namespace {

pyr_alu_instr *alu_of(pyr_def *def) { return pyr_instr_as_alu(pyr_def_instr(def)); }
std::vector<uint8_t> swizzle(const pyr_alu_src &src, unsigned n) { return {src.swizzle, src.swizzle + n}; }
using swz = std::vector<uint8_t>;

std::vector<pyr_alu_instr *> alus(pyr_shader *s, pyr_op op)
{
  std::vector<pyr_alu_instr *> r;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == op)
          r.push_back(pyr_instr_as_alu(instr));
      }
    }
  }
  return r;
}

uint8_t width_from(const pyr_instr *, const void *data) { return *(const uint8_t *)data; }
uint8_t no_fmul(const pyr_instr *instr, const void *)
{
  return instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_fmul ? 0 : 4;
}

bool vectorize(pyr_shader *sh) { return pyr_opt_vectorize(sh, nullptr, nullptr); }

TEST(PyrOptVectorize, ScalarAluMergesIntoVectors)
{
  {
    SCOPED_TRACE("four fadds of a.x..a.w and b.x..b.w, and a fifth");
    opt_shader s;
    pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
    for (unsigned c = 0; c < 4; c++)
      s.out(c, pyr_fadd(&s.b, pyr_channel(&s.b, a, c), pyr_channel(&s.b, b, c)));
    s.out(4, pyr_fadd(&s.b, pyr_channel(&s.b, a, 0), pyr_channel(&s.b, b, 1)));
    pyr_opt_copy_prop(s.shader()); // the fadds read a and b directly
    EXPECT_TRUE(run_pass(s, vectorize));
    auto adds = alus(s.shader(), pyr_op_fadd);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0]->def.num_components, 4u);
    EXPECT_EQ(adds[0]->src[0].src.def, a);
    EXPECT_EQ(swizzle(adds[0]->src[0], 4), (swz{0, 1, 2, 3}));
    EXPECT_EQ(swizzle(adds[0]->src[1], 4), (swz{0, 1, 2, 3}));
    EXPECT_EQ(adds[1]->def.num_components, 1u);
  }
  {
    SCOPED_TRACE("fmul of a.x and a.z by 2.0 and 3.0");
    opt_shader s;
    pyr_def *a = s.in(0, 4);
    s.out(0, pyr_fmul(&s.b, pyr_channel(&s.b, a, 0), pyr_imm_float(&s.b, 2.0f)));
    s.out(1, pyr_fmul(&s.b, pyr_channel(&s.b, a, 2), pyr_imm_float(&s.b, 3.0f)));
    pyr_opt_copy_prop(s.shader());
    EXPECT_TRUE(run_pass(s, vectorize));
    auto muls = alus(s.shader(), pyr_op_fmul);
    ASSERT_EQ(muls.size(), 1u);
    EXPECT_EQ(swizzle(muls[0]->src[0], 2), (swz{0, 2}));
    const pyr_const_value *c = pyr_src_as_const_value(muls[0]->src[1].src);
    ASSERT_TRUE(c);
    EXPECT_EQ(c[0].f32, 2.0f);
    EXPECT_EQ(c[1].f32, 3.0f);
  }
  {
    // Each merge leaves a wider instruction that the next one joins: it
    // stays in the set while it has room.
    SCOPED_TRACE("fmuls of a.x..a.w by 1.0 to 4.0, one after another");
    opt_shader s;
    pyr_def *a = s.in(0, 4);
    for (unsigned c = 0; c < 4; c++)
      s.out(c, pyr_fmul(&s.b, pyr_channel(&s.b, a, c), pyr_imm_float(&s.b, float(c + 1))));
    pyr_opt_copy_prop(s.shader());
    EXPECT_TRUE(run_pass(s, vectorize));
    auto muls = alus(s.shader(), pyr_op_fmul);
    ASSERT_EQ(muls.size(), 1u);
    EXPECT_EQ(muls[0]->def.num_components, 4u);
    EXPECT_EQ(swizzle(muls[0]->src[0], 4), (swz{0, 1, 2, 3}));
    const pyr_const_value *c = pyr_src_as_const_value(muls[0]->src[1].src);
    ASSERT_TRUE(c);
    for (unsigned k = 0; k < 4; k++)
      EXPECT_EQ(c[k].f32, float(k + 1));
  }
  {
    SCOPED_TRACE("crosswise fadd(a.x, b.x), fadd(b.y, a.y)");
    opt_shader s;
    pyr_def *a = s.in(0, 2), *b = s.in(1, 2);
    pyr_def *f0 = pyr_fadd(&s.b, pyr_channel(&s.b, a, 0), pyr_channel(&s.b, b, 0));
    pyr_def *f1 = pyr_fadd(&s.b, pyr_channel(&s.b, b, 1), pyr_channel(&s.b, a, 1));
    s.out(0, pyr_fmul(&s.b, f0, f1));
    pyr_opt_copy_prop(s.shader());
    EXPECT_TRUE(run_pass(s, vectorize));
    auto adds = alus(s.shader(), pyr_op_fadd);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->src[0].src.def, a);
    EXPECT_EQ(adds[0]->src[1].src.def, b);
    EXPECT_EQ(swizzle(adds[0]->src[0], 2), (swz{0, 1}));
    EXPECT_EQ(swizzle(adds[0]->src[1], 2), (swz{0, 1}));
    // The fmul reads both halves of the merged value.
    auto muls = alus(s.shader(), pyr_op_fmul);
    EXPECT_EQ(muls[0]->src[0].src.def, &adds[0]->def);
    EXPECT_EQ(muls[0]->src[1].swizzle[0], 1);
  }
}

TEST(PyrOptVectorize, WidthsGroupsAndTheFilter)
{
  for (uint8_t width : {uint8_t(4), uint8_t(2)}) {
    SCOPED_TRACE(int(width));
    opt_shader s;
    pyr_def *a = s.in(0, 4);
    s.out(0, pyr_fneg(&s.b, pyr_channel(&s.b, a, 0)));
    s.out(1, pyr_fneg(&s.b, pyr_channel(&s.b, a, 3)));
    pyr_opt_copy_prop(s.shader());
    EXPECT_EQ(run_pass(s, [&](pyr_shader *sh) { return pyr_opt_vectorize(sh, width_from, &width); }),
              width == 4);
    EXPECT_EQ(alus(s.shader(), pyr_op_fneg).size(), width == 4 ? 1u : 2u);
  }
  {
    SCOPED_TRACE("a filter of 0 for fmul");
    opt_shader s;
    pyr_def *a = s.in(0, 2), *b = s.in(1, 2);
    for (unsigned c = 0; c < 2; c++) {
      s.out(c, pyr_fmul(&s.b, pyr_channel(&s.b, a, c), pyr_channel(&s.b, b, c)));
      s.out(2 + c, pyr_fadd(&s.b, pyr_channel(&s.b, a, c), pyr_channel(&s.b, b, c)));
    }
    pyr_opt_copy_prop(s.shader());
    EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_opt_vectorize(sh, no_fmul, nullptr); }));
    EXPECT_EQ(alus(s.shader(), pyr_op_fmul).size(), 2u);
    EXPECT_EQ(alus(s.shader(), pyr_op_fadd).size(), 1u);
  }
}

// x = a.x + b.x has users fneg(x), a store and fabs(x); y = a.y + b.y a
// store. The merged value's uses come in the order rewriting each in turn
// gives: fneg, the mov for the store of x, fabs, then the mov for y's store,
// and both movs sit right after the merged fadd, y's first.
TEST(PyrOptVectorize, MergedUsesKeepTheirOrder)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
  pyr_def *x = pyr_fadd(&s.b, pyr_channel(&s.b, a, 0), pyr_channel(&s.b, b, 0));
  pyr_def *neg = pyr_fneg(&s.b, x);
  s.out(0, x);
  pyr_def *abs = pyr_fabs(&s.b, x);
  pyr_def *y = pyr_fadd(&s.b, pyr_channel(&s.b, a, 1), pyr_channel(&s.b, b, 1));
  s.out(1, y);
  s.out(2, neg);
  s.out(3, abs);
  pyr_opt_copy_prop(s.shader());
  EXPECT_TRUE(run_pass(s, vectorize));
  auto adds = alus(s.shader(), pyr_op_fadd);
  ASSERT_EQ(adds.size(), 1u);
  pyr_def *merged = &adds[0]->def;
  ASSERT_EQ(merged->num_components, 2u);
  std::vector<pyr_instr *> users;
  pyr_foreach_use_including_if(src, merged) users.push_back(pyr_src_parent_instr(src));
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], pyr_def_instr(neg));
  EXPECT_EQ(users[2], pyr_def_instr(abs));
  pyr_alu_instr *mov_x = pyr_instr_as_alu(users[1]), *mov_y = pyr_instr_as_alu(users[3]);
  ASSERT_EQ(mov_x->op, pyr_op_mov);
  ASSERT_EQ(mov_y->op, pyr_op_mov);
  EXPECT_EQ(mov_x->src[0].swizzle[0], 0);
  EXPECT_EQ(mov_y->src[0].swizzle[0], 1);
  EXPECT_EQ(pyr_instr_next(&adds[0]->instr), &mov_y->instr);
  EXPECT_EQ(pyr_instr_next(&mov_y->instr), &mov_x->instr);
}

// Hundreds of groups g of ior(base_g.c, a.c), each merging only within
// itself, fill the candidates well past their first slots: 400 groups of
// four become whole and leave, their slots left inside the probes of the 20
// groups added after them, which must still be found; then 700 new groups
// fill the slots again, mostly removed ones, and everything must still be
// found after the slots are rebuilt. The first of the 20 and of the 700 are
// stored, for the interpreter to compare.
TEST(PyrOptVectorize, ManyCandidatesStayFoundThroughRemovalsAndGrowth)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4);
  constexpr unsigned whole = 400, kept = 20, late = 700;
  std::vector<pyr_def *> base;
  for (unsigned g = 0; g < whole + kept + late; g++)
    base.push_back(pyr_iadd_imm(&s.b, a, g + 1));
  std::vector<pyr_def *> stored;
  auto member = [&](unsigned g, unsigned c) {
    pyr_def *d = pyr_ior(&s.b, pyr_channel(&s.b, base[g], c), pyr_channel(&s.b, a, c));
    if (g == whole || g == whole + kept)
      stored.push_back(d);
  };
  for (unsigned g = 0; g < whole + kept; g++)
    member(g, 0);
  for (unsigned g = 0; g < whole; g++) {
    for (unsigned c = 1; c < 4; c++)
      member(g, c);
  }
  for (unsigned g = whole; g < whole + kept; g++)
    member(g, 1);
  for (unsigned g = whole + kept; g < whole + kept + late; g++)
    member(g, 0);
  for (unsigned g = whole; g < whole + kept + late; g++)
    member(g, g < whole + kept ? 2 : 1);
  for (unsigned i = 0; i < stored.size(); i++)
    s.out(i, stored[i]);
  pyr_opt_copy_prop(s.shader());
  EXPECT_TRUE(run_pass(s, vectorize));
  unsigned widths[5] = {};
  for (pyr_alu_instr *alu : alus(s.shader(), pyr_op_ior))
    widths[alu->def.num_components]++;
  EXPECT_EQ(widths[4], whole);
  EXPECT_EQ(widths[3], kept);
  EXPECT_EQ(widths[2], late);
  EXPECT_EQ(widths[1], 0u);
}

// a.x * k[5] and a.y * j[6], of two constants, merge; the result reads its
// new constant from component 0, so it must be found under that key:
// a.z * 2.0 joins it.
TEST(PyrOptVectorize, AMergedConstantIsLookedUpAnew)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4);
  pyr_const_value k[8] = {};
  for (unsigned c = 0; c < 8; c++)
    k[c].f32 = float(c + 1);
  pyr_def *kv = pyr_build_imm(&s.b, 8, 32, k), *jv = pyr_build_imm(&s.b, 8, 32, k);
  s.out(0, pyr_fmul(&s.b, pyr_channel(&s.b, a, 0), pyr_channel(&s.b, kv, 5)));
  s.out(1, pyr_fmul(&s.b, pyr_channel(&s.b, a, 1), pyr_channel(&s.b, jv, 6)));
  s.out(2, pyr_fmul(&s.b, pyr_channel(&s.b, a, 2), pyr_imm_float(&s.b, 2.0f)));
  pyr_opt_copy_prop(s.shader());
  EXPECT_TRUE(run_pass(s, vectorize));
  auto muls = alus(s.shader(), pyr_op_fmul);
  ASSERT_EQ(muls.size(), 1u);
  EXPECT_EQ(muls[0]->def.num_components, 3u);
  const pyr_const_value *c = pyr_src_as_const_value(muls[0]->src[1].src);
  ASSERT_TRUE(c);
  EXPECT_EQ(c[0].f32, 6.0f);
  EXPECT_EQ(c[1].f32, 7.0f);
  EXPECT_EQ(c[2].f32, 2.0f);
}

// if (c) out0 = a.x + b.x else { out1 = a.y + b.y; out2 = a.z + b.z }
TEST(PyrOptVectorize, OnlyADominatingInstructionMerges)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
  pyr_def *ax = pyr_channel(&s.b, a, 0), *ay = pyr_channel(&s.b, a, 1), *az = pyr_channel(&s.b, a, 2);
  pyr_def *bx = pyr_channel(&s.b, b, 0), *by = pyr_channel(&s.b, b, 1), *bz = pyr_channel(&s.b, b, 2);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ult(&s.b, s.in(2), s.in(3)));
  pyr_def *then_add = pyr_fadd(&s.b, ax, bx);
  s.out(0, then_add);
  pyr_push_else(&s.b, nif);
  s.out(1, pyr_fadd(&s.b, ay, by));
  s.out(2, pyr_fadd(&s.b, az, bz));
  pyr_pop_if(&s.b, nif);
  pyr_opt_copy_prop(s.shader());
  EXPECT_TRUE(run_pass(s, vectorize));
  auto adds = alus(s.shader(), pyr_op_fadd);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(&adds[0]->def, then_add);
  EXPECT_EQ(adds[1]->def.num_components, 2u);
  EXPECT_EQ(swizzle(adds[1]->src[0], 2), (swz{1, 2}));
}

// Header phis p = (a.y, p + x) and q = (a.x, q + y): the merged phi takes
// (a.x, a.y), so the preheader gives a itself, and the latch a vec2.
TEST(PyrOptVectorize, LoopHeaderPhisMergeInSourceOrder)
{
  opt_shader s;
  pyr_block *pre = s.block();
  pyr_def *a = s.in(0, 2), *x = s.in(1), *y = s.in(2), *zero = s.imm(0);
  pyr_def *n = pyr_iand_imm(&s.b, s.in(3), 3);
  pyr_def *ay = pyr_channel(&s.b, a, 1), *ax = pyr_channel(&s.b, a, 0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop), *p = s.header_phi(loop), *q = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *fp = pyr_fadd(&s.b, &p->def, x), *fq = pyr_fadd(&s.b, &q->def, y);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(p, pre, ay);
  opt_shader::add_src(q, pre, ax);
  opt_shader::add_src(i, latch, i2);
  opt_shader::add_src(p, latch, fp);
  opt_shader::add_src(q, latch, fq);
  s.out(0, &p->def);
  s.out(1, &q->def);

  EXPECT_TRUE(run_pass(s, vectorize));
  pyr_phi_instr *merged = nullptr;
  pyr_foreach_phi(phi, pyr_loop_first_block(loop)) {
    if (phi->def.num_components == 2)
      merged = phi;
  }
  ASSERT_TRUE(merged);
  EXPECT_EQ(pyr_phi_get_src_from_block(merged, pre)->src.def, a);
  pyr_alu_instr *vec = alu_of(pyr_phi_get_src_from_block(merged, latch)->src.def);
  ASSERT_EQ(vec->op, pyr_op_vec2);
  EXPECT_EQ(vec->src[0].src.def, fq);
  EXPECT_EQ(vec->src[1].src.def, fp);
  EXPECT_EQ(vec->instr.block, latch);
  EXPECT_FALSE(contains(s.shader(), p));
  EXPECT_FALSE(contains(s.shader(), q));
}

} // namespace

} // namespace pyr_opt_vectorize_test
