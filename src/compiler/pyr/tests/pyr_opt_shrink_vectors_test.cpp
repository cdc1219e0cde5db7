// Vector shrinking on built shaders; every run is checked by the interpreter
// harness, the validator and the printed text.
#include "pyr_opt_test_util.h"

namespace pyr_opt_shrink_vectors_test {

namespace {

// The value must be defined by an ALU instruction. The tests call this on pointers taken before
// the pass, which works because the pass resizes these values in place.
pyr_alu_instr *alu_of(pyr_def *def) { return pyr_instr_as_alu(pyr_def_instr(def)); }
// Copies the first n swizzle entries; n has to be the number of components the instruction reads
// from that source, since later entries carry no meaning.
std::vector<uint8_t> swizzle(const pyr_alu_src &src, unsigned n) { return {src.swizzle, src.swizzle + n}; }

using swz = std::vector<uint8_t>;

// The flag decides whether a load may also lose unread components at its start, which changes the
// address or component it begins at.
bool shrink(pyr_shader *sh) { return pyr_opt_shrink_vectors(sh, false); }
bool shrink_start(pyr_shader *sh) { return pyr_opt_shrink_vectors(sh, true); }

TEST(PyrOptShrinkVectors, AluDropsUnreadAndMergesEqualComponents)
{
  {
    SCOPED_TRACE("fadd read as .xz");
    opt_shader s;
    pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
    pyr_def *v = pyr_fadd(&s.b, a, b);
    // The two swizzles together read components 0 and 2 of v, so 1 and 3 can go. Old component 2
    // becomes 1, which turns {0, 2} into {0, 1} and {2, 0} into {1, 0}, while the fadd itself
    // picks .xz from its sources.
    pyr_def *r = alu2(s, pyr_op_fmul, 2, v, {0, 2}, v, {2, 0});
    s.out(0, r);
    EXPECT_TRUE(run_pass(s, shrink));
    EXPECT_EQ(v->num_components, 2u);
    EXPECT_EQ(swizzle(alu_of(v)->src[0], 2), (swz{0, 2}));
    EXPECT_EQ(swizzle(alu_of(r)->src[0], 2), (swz{0, 1}));
    EXPECT_EQ(swizzle(alu_of(r)->src[1], 2), (swz{1, 0}));
    // A second run must find nothing left to do; run_pass also checks that the printed text then
    // stays the same.
    EXPECT_FALSE(run_pass(s, shrink));
  }
  {
    SCOPED_TRACE("fmul(a.xxyy, b.xxyy)");
    opt_shader s;
    pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
    // All four components are read here, so the shrinking comes from equality alone: 0 and 1 both
    // compute a.x * b.x, 2 and 3 both compute a.y * b.y. One of each pair is kept and the reader
    // repeats it as {0, 0, 1, 1}.
    pyr_def *v = alu2(s, pyr_op_fmul, 4, a, {0, 0, 1, 1}, b, {0, 0, 1, 1});
    pyr_def *r = pyr_fadd(&s.b, v, a);
    s.out(0, r);
    EXPECT_TRUE(run_pass(s, shrink));
    EXPECT_EQ(v->num_components, 2u);
    EXPECT_EQ(swizzle(alu_of(v)->src[0], 2), (swz{0, 1}));
    EXPECT_EQ(swizzle(alu_of(v)->src[1], 2), (swz{0, 1}));
    EXPECT_EQ(swizzle(alu_of(r)->src[0], 4), (swz{0, 0, 1, 1}));
  }
  {
    SCOPED_TRACE("load_const (1, 2, 1, 3)");
    opt_shader s;
    // Component 2 repeats the 1 of component 0, leaving 1, 2, 3. The 3 moves from index 3 to index
    // 2, so the reader's identity swizzle becomes {0, 1, 0, 2}.
    const pyr_const_value vals[] = {pyr_const_value_for_float(1, 32), pyr_const_value_for_float(2, 32),
                                    pyr_const_value_for_float(1, 32), pyr_const_value_for_float(3, 32)};
    pyr_def *c = pyr_build_imm(&s.b, 4, 32, vals);
    pyr_def *r = pyr_fadd(&s.b, c, s.in(0, 4));
    s.out(0, r);
    EXPECT_TRUE(run_pass(s, shrink));
    EXPECT_EQ(c->num_components, 3u);
    const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(c));
    EXPECT_EQ(lc->value[2].f32, 3.0f);
    EXPECT_EQ(swizzle(alu_of(r)->src[0], 4), (swz{0, 1, 0, 2}));
  }
}

// Eight-component values read through single-component movs.
TEST(PyrOptShrinkVectors, CountsStayAmongTheValidOnes)
{
  struct count_case {
    const char *name;
    bool load; // the value is the load itself, not an fadd of two loads
    std::vector<unsigned> read;
    unsigned count;
  };
  // Six live components stay at 8 even when they are not contiguous, while an fadd with five or
  // three live ones shrinks to exactly that many. The load with five read keeps 8, although the
  // fadd accepts 5; with four read it drops to 4.
  const count_case cases[] = {
      {"alu, six read in place", false, {0, 1, 2, 3, 4, 5}, 8},
      {"alu, six read spread out", false, {0, 1, 3, 4, 6, 7}, 8},
      {"alu, five read", false, {0, 2, 3, 5, 7}, 5},
      {"alu, three read", false, {7, 1, 4}, 3},
      {"load, first five read", true, {0, 1, 2, 3, 4}, 8},
      {"load, first four read", true, {3, 0, 1, 2}, 4},
  };
  for (const count_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader s;
    // Eight 32-bit components fill 32 bytes, which is two input slots, so the second operand below
    // starts at slot 2 to read different words.
    pyr_def *v = s.in(0, 8);
    if (!c.load)
      v = pyr_fadd(&s.b, v, s.in(2, 8));
    std::vector<pyr_def *> movs;
    for (unsigned comp : c.read) {
      movs.push_back(pyr_channel(&s.b, v, comp));
      s.out(unsigned(movs.size() - 1), movs.back());
    }
    // The result is not compared because some rows keep all eight components; run_pass still ties
    // the reported progress to a change in the text.
    run_pass(s, shrink_start);
    EXPECT_EQ(v->num_components, c.count);
    // The interpreter compares what the movs store; here their swizzles
    // stay in range.
    for (pyr_def *m : movs)
      EXPECT_LT(alu_of(m)->src[0].swizzle[0], v->num_components);
  }
}

TEST(PyrOptShrinkVectors, LoadsDropLeadingComponentsWithShrinkStart)
{
  for (bool start : {false, true}) {
    SCOPED_TRACE(start);
    opt_shader s;
    s.check.buffers.push_back({0, 2, 0, 64});
    // The mask limits the offset to 0 or 16, so the 16-byte load stays inside the 64-byte buffer
    // while the offset remains unknown to the pass.
    pyr_def *offset = pyr_imul_imm(&s.b, pyr_iand_imm(&s.b, s.in(0), 1), 16);
    pyr_intrinsic_instr *ubo = pyr_instr_as_intrinsic(pyr_def_instr(
        _pyr_build_load_ubo(&s.b, 4, 32, s.buffer(2), offset, {.align_mul = 16, .range = 64})));
    // Only .z and .w are read. The last component is live, so there is nothing to trim at the end
    // and the plain mode must leave the load alone.
    pyr_def *r = alu2(s, pyr_op_iadd, 2, &ubo->def, {2, 3}, &ubo->def, {3, 3});
    s.out(0, r);
    EXPECT_EQ(run_pass(s, start ? shrink_start : shrink), start);
    EXPECT_EQ(ubo->def.num_components, start ? 2u : 4u);
    EXPECT_EQ(ubo->num_components, ubo->def.num_components);
    if (!start)
      continue;
    // Dropping two leading 32-bit components moves the start by 2 * 4 = 8 bytes. The load adds 8
    // to its old offset, and its alignment offset goes from 0 to 8 to stay true for the new
    // address.
    pyr_alu_instr *add = alu_of(ubo->src[1].def);
    ASSERT_EQ(add->op, pyr_op_iadd);
    EXPECT_EQ(add->src[0].src.def, offset);
    EXPECT_EQ(pyr_const_value_as_uint(*pyr_src_as_const_value(add->src[1].src), 32), 8u);
    EXPECT_EQ(pyr_intrinsic_get(ubo, PYR_INTRINSIC_ALIGN_OFFSET), 8u);
    EXPECT_EQ(swizzle(alu_of(r)->src[0], 2), (swz{0, 1}));
    EXPECT_EQ(swizzle(alu_of(r)->src[1], 2), (swz{1, 1}));
  }
  {
    SCOPED_TRACE("load_input .y");
    opt_shader s(ZUNA_SHADER_FRAGMENT);
    s.check.input_locations = {VARYING_SLOT_VAR0};
    s.check.buffers.clear();
    s.check.config.num_invocations = 8;
    pyr_def *in = _pyr_build_load_input(&s.b, 4, 32, s.imm(0), {.component = 0, .io_semantics = VARYING_SLOT_VAR0 | (1u << 7)});
    pyr_def *y = pyr_fadd(&s.b, pyr_channel(&s.b, in, 1), pyr_imm_float(&s.b, 1.0f));
    _pyr_build_store_output(&s.b, y, s.imm(0), {.write_mask = 1, .io_semantics = FRAG_RESULT_DATA0 | (1u << 7)});
    // For an input load the start moves through the component index rather than the offset:
    // reading only .y gives one component starting at component 1.
    EXPECT_TRUE(run_pass(s, shrink_start));
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(pyr_def_instr(in));
    EXPECT_EQ(in->num_components, 1u);
    EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_COMPONENT), 1u);
  }
}

TEST(PyrOptShrinkVectors, VecUseGroupsAndUndefs)
{
  opt_shader s;
  pyr_def *a = s.in(0), *b = s.in(1), *c = s.in(2);
  pyr_alu_instr *vec = pyr_alu_instr_create(s.shader(), pyr_op_vec4);
  pyr_def *comps[] = {a, b, a, c};
  for (unsigned i = 0; i < 4; i++)
    vec->src[i].src = pyr_src_for_ssa(comps[i]);
  pyr_def *v = pyr_builder_alu_instr_finish_and_insert(&s.b, vec);
  // This user reads a, b, a from components 0 to 2 and the mov below reads only component 3. Each
  // user is looked at separately, so this one can get a smaller vec2(a, b) in which old component
  // 2 maps to 0, and both {0, 1, 2} and {2, 1, 0} become {0, 1, 0}.
  pyr_def *xyz = alu2(s, pyr_op_iadd, 3, v, {0, 1, 2}, v, {2, 1, 0});
  pyr_def *w = pyr_channel(&s.b, v, 3);
  // An undefined vec4 of which .y is read.
  pyr_def *u = pyr_undef(&s.b, 4, 32);
  // The and with 0 makes the stored result 0 whatever the undefined component holds, so the
  // interpreter has a defined value to compare.
  pyr_def *uy = pyr_iand(&s.b, pyr_channel(&s.b, u, 1), s.imm(0));
  s.out(0, xyz);
  s.out(1, w);
  s.out(2, uy);
  EXPECT_TRUE(run_pass(s, shrink));
  pyr_alu_instr *nv = alu_of(alu_of(xyz)->src[0].src.def);
  ASSERT_EQ(nv->op, pyr_op_vec2);
  EXPECT_EQ(nv->src[0].src.def, a);
  EXPECT_EQ(nv->src[1].src.def, b);
  EXPECT_EQ(swizzle(alu_of(xyz)->src[0], 3), (swz{0, 1, 0}));
  EXPECT_EQ(swizzle(alu_of(xyz)->src[1], 3), (swz{0, 1, 0}));
  EXPECT_EQ(alu_of(w)->src[0].src.def, v); // left to copy propagation
  // Only the components after the last one read are dropped: .x is unread too, but it stays so
  // that .y keeps its index.
  EXPECT_EQ(u->num_components, 2u);
}

// A sparse texel fetch and a sparse bindless image load whose residency
// code (the last component) is read or not. Neither runs in the
// interpreter; the validator and the printed text check the runs.
TEST(PyrOptShrinkVectors, UnreadResidencyCodesDropTheSparseForms)
{
  for (bool read_code : {false, true}) {
    SCOPED_TRACE(read_code);
    opt_shader s;
    pyr_tex_builder o = {};
    o.coord = s.in(0, 2);
    o.texture_handle = s.in(1);
    o.dim = GLSL_SAMPLER_DIM_2D;
    o.dest_type = pyr_type_float32;
    o.is_sparse = true;
    pyr_def *tex = pyr_build_tex_struct(&s.b, pyr_texop_txf, o);
    // Five components are four texel channels plus the residency code at index 4. Reading index 3
    // in the other case keeps all four channels live, so only the code can be dropped.
    pyr_def *img = _pyr_build_bindless_image_sparse_load(&s.b, 5, 32, s.in(2), s.in(3, 4), pyr_undef(&s.b, 1, 32),
                                                         s.imm(0), {.image_dim = GLSL_SAMPLER_DIM_2D});
    for (pyr_def *v : {tex, img})
      s.out(v == img, pyr_fadd(&s.b, pyr_channel(&s.b, v, 0), pyr_channel(&s.b, v, read_code ? 4 : 3)));
    ASSERT_EQ(tex->num_components, 5u);
    // The null check options make run_pass skip the interpreter run.
    EXPECT_EQ(run_pass(s.shader(), shrink, nullptr), !read_code);
    EXPECT_EQ(tex->num_components, read_code ? 5u : 4u);
    EXPECT_EQ(pyr_instr_as_tex(pyr_def_instr(tex))->is_sparse, read_code);
    EXPECT_EQ(img->num_components, read_code ? 5u : 4u);
    EXPECT_EQ(pyr_instr_as_intrinsic(pyr_def_instr(img))->intrinsic,
              read_code ? pyr_intrinsic_bindless_image_sparse_load : pyr_intrinsic_bindless_image_load);
  }
}

// vec2 p = a; loop { if (i >= n) break; out1 = p.x * p.x; p = p + p; i++ }
TEST(PyrOptShrinkVectors, LoopPhiKeepsWhatLeavesTheLoop)
{
  opt_shader s;
  // Taken before the loop is pushed, because the phis need this block as their predecessor for the
  // entry edge.
  pyr_block *pre = s.block();
  // The mask bounds n to 0..3, so the loop ends after at most three iterations for whatever the
  // input holds.
  pyr_def *a = s.in(0, 2), *n = pyr_iand_imm(&s.b, s.in(1), 3), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop);
  // Built by hand because header_phi makes one-component phis. It goes right after i so that the
  // phis stay together at the top of the header.
  pyr_phi_instr *p = pyr_phi_instr_create(s.shader());
  pyr_def_init(&p->instr, &p->def, 2, 32);
  pyr_instr_insert(pyr_after_instr(&i->instr), &p->instr);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  // Only p.x reaches a store. p.y is read by the fadd alone, whose .y feeds p.y again, so that
  // cycle must not count as a use that keeps the component.
  pyr_def *x = pyr_channel(&s.b, &p->def, 0);
  s.out(1, pyr_fmul(&s.b, x, x));
  pyr_def *f = pyr_fadd(&s.b, &p->def, &p->def);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  // Taken after the if and before the loop is popped, so this is the block that holds the back
  // edge to the header.
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(p, pre, a);
  opt_shader::add_src(i, latch, i2);
  opt_shader::add_src(p, latch, f);

  EXPECT_TRUE(run_pass(s, shrink));
  // The phi narrows first, and each incoming vec2 gets a mov that picks its .x, since a phi source
  // must have as many components as the phi.
  EXPECT_EQ(p->def.num_components, 1u);
  pyr_foreach_phi_src(ps, p) {
    pyr_alu_instr *mov = alu_of(ps->src.def);
    ASSERT_EQ(mov->op, pyr_op_mov);
    EXPECT_EQ(mov->src[0].src.def, ps->pred == pre ? a : f);
    EXPECT_EQ(mov->src[0].swizzle[0], 0);
  }
  // The fadd now only feeds the mov of its .x.
  EXPECT_TRUE(run_pass(s, shrink));
  EXPECT_EQ(f->num_components, 1u);
}

} // namespace

} // namespace pyr_opt_shrink_vectors_test
