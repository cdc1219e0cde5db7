// ALU width lowering and phi scalarization: the expansions' shapes, the
// filters and widths, and vector-heavy shaders through the interpreter
// harness.
#include <random>

#include "pyr_alu_lowering_test_util.h"
#include "pyr_random_ir.h"

namespace pyr_lower_width_test {

namespace {

// Passes neither a filter nor data, so no instruction is held back by the caller, and gives
// run_pass a function that takes only the shader.
bool to_scalar(pyr_shader *s) { return pyr_lower_alu_to_scalar(s, nullptr, nullptr); }

// Does not look through movs, so the shapes checked below have to match instruction by
// instruction. Returns null for values that no ALU instruction produces.
pyr_alu_instr *alu_of(pyr_def *v)
{
  pyr_instr *i = pyr_def_instr(v);
  return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
}

// The component a one-component product reads of its first source.
unsigned product_component(pyr_def *v)
{
  // The check is not fatal, so a wrong shape returns ~0u, which matches no component and also
  // fails the caller's comparison instead of dereferencing null.
  pyr_alu_instr *p = alu_of(v);
  EXPECT_TRUE(p && p->op == pyr_op_fmul);
  return p ? p->src[0].swizzle[0] : ~0u;
}

// The store stays in place while the pass rewrites its source, so calling this after the pass
// gives the replacement value.
pyr_def *lowered_value(pyr_intrinsic_instr *store) { return store->src[0].def; }

// Covers a dot product, a plain vector add and a horizontal comparison, since the filter has to
// hold for horizontal operations as well as for those that work per component.
TEST(PyrLowerAluWidth, RejectingFilterLeavesEverything)
{
  lower_shader s;
  pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
  s.out(0, pyr_fdot4(&s.b, a, b));
  s.out(1, pyr_fadd(&s.b, a, b));
  s.out(2, pyr_b2i32(&s.b, pyr_ball_iequal4(&s.b, a, b)));
  EXPECT_FALSE(run_pass(s, [](pyr_shader *sh) {
    return pyr_lower_alu_to_scalar(sh, [](const pyr_instr *, const void *) { return false; }, nullptr);
  }));
}

TEST(PyrLowerAluWidth, SourcesFromTwoGroupsAreSplitAtWidthFour)
{
  lower_shader s;
  pyr_def *halves[2] = {s.in(0, 4), s.in(1, 4)};
  pyr_def *comps[8];
  for (unsigned i = 0; i < 8; i++)
    comps[i] = pyr_channel(&s.b, halves[i / 4], i % 4);
  pyr_def *wide = pyr_vec(&s.b, comps, 8);
  // Built by hand so that the source swizzles can be set directly. The swizzles, the flag and the
  // def are all filled in before the instruction is inserted.
  pyr_alu_instr *add = pyr_alu_instr_create(s.shader(), pyr_op_iadd);
  for (unsigned i = 0; i < 2; i++) {
    add->src[i].src = pyr_src_for_ssa(wide);
    // With groups of four, components 0 and 1 lie in the first group of the vec8 and 4 and 5 in
    // the second. The add has only four components, which is within the width, but it still has to
    // become two adds of two.
    const uint8_t swz[4] = {0, 1, 4, 5};
    memcpy(add->src[i].swizzle, swz, 4);
  }
  // Set on the original so that the test can see that the split adds do not keep it.
  add->no_unsigned_wrap = true;
  pyr_def_init(&add->instr, &add->def, 4, 32);
  pyr_builder_instr_insert(&s.b, &add->instr);
  pyr_intrinsic_instr *store = s.out(0, &add->def);
  // In one group of four: stays.
  pyr_def *inside = pyr_swizzle(&s.b, wide, (const unsigned[]){4, 5, 6, 7}, 4);
  // Components 4 to 7 are exactly the second group, so this add needs no split even though its
  // components do not start at 0.
  pyr_intrinsic_instr *store1 = s.out(1, pyr_iadd(&s.b, inside, inside));

  auto four = [](const pyr_instr *, const void *) -> uint8_t { return 4; };
  EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_alu_width(sh, four, nullptr); }));
  pyr_alu_instr *vec = alu_of(lowered_value(store));
  ASSERT_TRUE(vec && vec->op == pyr_op_vec4);
  // Sources 0 and 1 of the vec4 come from the first half and 2 and 3 from the second, so looking
  // at 0 and 2 finds both adds.
  pyr_alu_instr *lo = alu_of(vec->src[0].src.def), *hi = alu_of(vec->src[2].src.def);
  ASSERT_TRUE(lo && hi && lo != hi && lo->op == pyr_op_iadd);
  EXPECT_EQ(lo->def.num_components, 2u);
  // The upper add still reads components 4 and 5 of the wide source: splitting keeps the original
  // component numbers.
  EXPECT_EQ(hi->src[0].swizzle[0], 4u);
  EXPECT_EQ(hi->src[0].swizzle[1], 5u);
  EXPECT_FALSE(lo->no_unsigned_wrap || hi->no_unsigned_wrap);
  EXPECT_EQ(alu_of(lowered_value(store1))->op, pyr_op_iadd);
}

// Checks the order in which the products are summed, which matters because floating-point addition
// is not associative, and then the forms used when the backend has fused or paired operations.
TEST(PyrLowerAluWidth, DotProductOrders)
{
  for (bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "reassociable");
    lower_shader s;
    s.b.fp_math_ctrl = exact ? 0x38 : 0;
    pyr_intrinsic_instr *store = s.out(0, pyr_fdot3(&s.b, s.in(0, 4), s.in(1, 4)));
    // Reset right after the dot product, so that the control value applies to that instruction and
    // not to whatever is built later.
    s.b.fp_math_ctrl = 0;
    // Summing the products in another order can round differently, so the comparison before and
    // after the pass allows a small error instead of demanding equal bits.
    s.check.ulp = 2;
    s.check.shape_inputs = unit_float_inputs;
    EXPECT_TRUE(run_pass(s, to_scalar));
    // A left fold: fadd(fadd(p2, p1), p0), or p0, p1, p2 when exact.
    pyr_alu_instr *outer = alu_of(lowered_value(store));
    ASSERT_TRUE(outer && outer->op == pyr_op_fadd);
    pyr_alu_instr *inner = alu_of(outer->src[0].src.def);
    ASSERT_TRUE(inner && inner->op == pyr_op_fadd);
    // The middle product is component 1 either way; only the ends swap. An exact sum is (p0 + p1)
    // + p2, a reassociable one (p2 + p1) + p0.
    unsigned first = exact ? 0 : 2, last = exact ? 2 : 0;
    EXPECT_EQ(product_component(inner->src[0].src.def), first);
    EXPECT_EQ(product_component(inner->src[1].src.def), 1u);
    EXPECT_EQ(product_component(outer->src[1].src.def), last);
  }
  // With fused multiply-add: a chain of ffma_weak on one fmul; bfloat16
  // without bfdot2_bfadd: the same chain of bffma on a bfmul.
  {
    pyr_compiler_options fma = *pyr_test_backend_options();
    // Changed in a local copy of the backend options, which is declared before the shader and so
    // outlives it.
    fma.fused_mul_add_32 = 0x1;
    lower_shader s(&fma);
    s.out(0, pyr_fdot4(&s.b, s.in(0, 4), s.in(1, 4)));
    s.out(1, pyr_u2u32(&s.b, pyr_bfdot3(&s.b, pyr_u2u16(&s.b, s.in(2, 4)), pyr_u2u16(&s.b, s.in(3, 4)))));
    EXPECT_TRUE(run_pass(s.shader(), to_scalar, nullptr));
    // Four products give one fmul and three fused steps on top of it; the three bfloat16 products
    // give one bfmul and two bffma in the same way.
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_ffma_weak), 3u);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_fmul), 1u);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bffma), 2u);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bfmul), 1u);
  }
  // bfloat16 with bfdot2_bfadd: a pair, then the last component padded.
  pyr_compiler_options o = *pyr_test_backend_options();
  o.has_bfdot2_bfadd = 1;
  lower_shader s(&o);
  pyr_def *a = pyr_u2u16(&s.b, s.in(0, 4)), *b = pyr_u2u16(&s.b, s.in(1, 4));
  pyr_intrinsic_instr *store = s.out(0, pyr_u2u32(&s.b, pyr_bfdot3(&s.b, a, b)));
  EXPECT_TRUE(run_pass(s.shader(), to_scalar, nullptr));
  // Three components are consumed two at a time: one full pair, then the remaining component with
  // a pad, hence two instructions.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bfdot2_bfadd), 2u);
  // The stored value is the widening u2u32, so the last dot step is one source further in.
  pyr_alu_instr *last = alu_of(alu_of(lowered_value(store))->src[0].src.def);
  ASSERT_TRUE(last && last->op == pyr_op_bfdot2_bfadd);
  pyr_alu_instr *pad = alu_of(last->src[1].src.def);
  ASSERT_TRUE(pad && pad->op == pyr_op_vec2);
  // Read as bfloat16, 0xbf80 is -1.0. It fills the unused second slot of this operand, next to the
  // one real component.
  EXPECT_EQ(pyr_src_as_const_value(pad->src[1].src)[0].u16, 0xbf80u);
  pyr_alu_instr *first = alu_of(last->src[2].src.def);
  ASSERT_TRUE(first && first->op == pyr_op_bfdot2_bfadd);
  // The first step has no earlier sum to add to, so it starts from 0x8000, negative zero in
  // bfloat16. Adding -0.0 leaves every sum as it is, whereas +0.0 would turn a sum of -0.0 into
  // +0.0.
  EXPECT_EQ(pyr_src_as_const_value(first->src[2].src)[0].u16, 0x8000u);
}

TEST(PyrLowerAluWidth, WhatStays)
{
  // Five-component horizontal forms have one result component; packs whose
  // flag is clear stay even at width 1.
  lower_shader s;
  pyr_def *comps[5];
  for (unsigned i = 0; i < 5; i++)
    comps[i] = s.in(i);
  pyr_def *a = pyr_vec(&s.b, comps, 5);
  s.out(0, pyr_b2i32(&s.b, pyr_ball_fequal5(&s.b, a, a)));
  s.out(1, pyr_fdot5(&s.b, a, a));
  s.out(2, pyr_pack_64_2x32(&s.b, s.in(5, 2)));
  // The unpack has a two-component result, and it too must survive a request for scalars.
  s.out(3, pyr_unpack_64_2x32(&s.b, pyr_pack_64_2x32(&s.b, s.in(6, 2))));
  EXPECT_FALSE(run_pass(s, to_scalar));
}

// Vector work of every kind the pass expands, with packs split by their
// flags, before and after the pass.
TEST(PyrLowerAluWidth, VectorShadersKeepMeaning)
{
  pyr_compiler_options o = *pyr_test_backend_options();
  o.lower_pack_32_2x16 = o.lower_pack_64_2x32 = o.lower_pack_half_2x16 = o.lower_unpack_half_2x16 = 1;
  o.lower_pack_64_4x16 = true;
  for (bool pack_4x8 : {false, true}) {
    // The shader is rebuilt for each setting, because the options are handed over when it is
    // created.
    o.has_pack_32_4x8 = pack_4x8;
    lower_shader s(&o);
    pyr_def *a = s.in(0, 4), *b = s.in(1, 4), *c = s.in(2, 4);
    // The shifts leave fa in 0..4095 and fb in -512..511. A product is at most 4095 * 512 =
    // 2096640 in magnitude and a sum of four stays below 2^24, so 32-bit floats hold every step
    // exactly and the order of summation cannot change the result.
    pyr_def *fa = pyr_u2f32(&s.b, pyr_ushr_imm(&s.b, a, 20)), *fb = pyr_i2f32(&s.b, pyr_ishr(&s.b, b, s.imm(22)));
    unsigned slot = 0;
    // Gives each value the next output slot. One-bit booleans are first converted to 32-bit
    // integers.
    auto out = [&](pyr_def *v) { s.out(slot++, v->bit_size == 1 ? pyr_b2i32(&s.b, v) : v); };
    out(pyr_fadd(&s.b, fa, fb));
    // The reversed swizzle makes each scalar select read a different component of b than of the
    // other sources, so a pass that ignored swizzles would change the output.
    out(pyr_bcsel(&s.b, pyr_ult(&s.b, a, b), pyr_imul(&s.b, a, c), pyr_swizzle(&s.b, b, (const unsigned[]){3, 2, 1, 0}, 4)));
    out(pyr_fdot4(&s.b, fa, fb));
    out(pyr_fdot2(&s.b, pyr_trim_vector(&s.b, fa, 2), pyr_trim_vector(&s.b, fb, 2)));
    out(pyr_fdph(&s.b, pyr_trim_vector(&s.b, fa, 3), fb));
    // Masking to the lowest bit makes equal components likely, so that both outcomes of the
    // comparison can occur; with full 32-bit inputs it would almost always be false.
    out(pyr_ball_iequal3(&s.b, pyr_trim_vector(&s.b, pyr_iand_imm(&s.b, a, 1), 3), pyr_trim_vector(&s.b, pyr_iand_imm(&s.b, b, 1), 3)));
    // Multiplying by 1.0 returns the same values, so no component differs and the expected result
    // is false. The next line covers the opposite, a vector compared with itself, which is true.
    out(pyr_bany_fnequal4(&s.b, fa, pyr_fmul(&s.b, fa, pyr_imm_float(&s.b, 1.0f))));
    out(pyr_b32all_iequal2(&s.b, pyr_trim_vector(&s.b, a, 2), pyr_trim_vector(&s.b, a, 2)));
    out(pyr_pack_32_2x16(&s.b, pyr_u2u16(&s.b, pyr_trim_vector(&s.b, a, 2))));
    out(pyr_pack_64_2x32(&s.b, pyr_trim_vector(&s.b, b, 2)));
    out(pyr_pack_64_4x16(&s.b, pyr_u2u16(&s.b, c)));
    out(pyr_pack_half_2x16(&s.b, pyr_trim_vector(&s.b, fa, 2)));
    out(pyr_unpack_half_2x16(&s.b, pyr_channel(&s.b, a, 0)));
    out(pyr_pack_uvec2_to_uint(&s.b, pyr_trim_vector(&s.b, b, 2)));
    out(pyr_pack_uvec4_to_uint(&s.b, pyr_iand_imm(&s.b, c, 0xff)));
    EXPECT_TRUE(run_pass(s, to_scalar));
    // Only vecs and the unpack_32_2x16 of unpack_half_2x16 stay vectors.
    pyr_foreach_block(block, s.impl()) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu)
          continue;
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        // Anything else with more than one component is a vector operation that the pass failed to
        // split; the message names it.
        EXPECT_TRUE(alu->def.num_components == 1 || pyr_op_is_vec(alu->op) || alu->op == pyr_op_unpack_32_2x16)
            << pyr_op_infos[alu->op].name;
      }
    }
  }
}

// Random structured bodies: nothing there is a vector, so nothing changes,
// and the analyses stay valid.
TEST(PyrLowerAluWidth, RandomScalarShadersAreLeftAlone)
{
  std::mt19937 rng(152);
  for (int i = 0; i < 10; i++) {
    // These shaders are made without the fixture, so the loop takes its own reference to the type
    // singleton. It is dropped only after the shader that uses the types has been freed.
    glsl_type_singleton_init_or_ref();
    pyr_random_shader r = pyr_make_random_shader(rng, 3);
    EXPECT_FALSE(to_scalar(r.shader));
    // Computed after the ALU pass and right before the phi pass, so that the snapshot taken next
    // holds analyses that only the phi pass could invalidate.
    pyr_metadata_require(r.impl, pyr_metadata_dominance_lca | pyr_metadata_live_defs | pyr_metadata_instr_index);
    const uint32_t valid = r.impl->valid_metadata;
    EXPECT_FALSE(pyr_lower_phis_to_scalar(r.shader, nullptr, nullptr));
    // A pass that changed nothing must keep every analysis valid; otherwise later passes would
    // compute them again for no reason.
    EXPECT_EQ(r.impl->valid_metadata, valid);
    EXPECT_PYR_VALID(r.shader);
    ralloc_free(r.shader);
    glsl_type_singleton_decref();
  }
}

// A vec4 phi at the join of an if.
struct phi_fixture {
  lower_shader s;
  pyr_phi_instr *phi = nullptr;
  pyr_intrinsic_instr *store = nullptr;

  // Each callback runs with the cursor inside its own branch, so the instructions it builds belong
  // to that branch. The phi and the store come after the if. The condition depends on the
  // invocation id, so neither side is known in advance to be taken.
  phi_fixture(pyr_def *(*then_value)(lower_shader &), pyr_def *(*else_value)(lower_shader &), unsigned n = 4)
  {
    pyr_def *c = pyr_ine(&s.b, pyr_iand_imm(&s.b, s.lid(), 1), s.imm(0));
    struct pyr_if *nif = pyr_push_if(&s.b, c);
    pyr_def *t = then_value(s);
    pyr_push_else(&s.b, nif);
    pyr_def *e = else_value(s);
    pyr_pop_if(&s.b, nif);
    pyr_def *v = pyr_if_phi(&s.b, pyr_trim_vector(&s.b, t, n), pyr_trim_vector(&s.b, e, n));
    phi = pyr_instr_as_phi(pyr_def_instr(v));
    store = s.out(0, v);
  }
  // Counts phis of exactly this width in the shader as it is now, so it shows the result when
  // called after the pass.
  unsigned phis(unsigned components)
  {
    unsigned k = 0;
    pyr_foreach_block(block, s.impl()) {
      pyr_foreach_phi(p, block) k += p->def.num_components == components;
    }
    return k;
  }
};

// An add works per component, so this source makes a phi worth splitting.
pyr_def *fadd_of_inputs(lower_shader &s) { return pyr_fadd(&s.b, s.in(1, 4), s.in(2, 4)); }
pyr_def *undef4(lower_shader &s) { return pyr_undef(&s.b, 4, 32); }

TEST(PyrLowerPhisToScalar, DefaultFilter)
{
  {
    phi_fixture f(fadd_of_inputs, undef4);
    EXPECT_TRUE(run_pass(f.s.shader(), [](pyr_shader *sh) { return pyr_lower_phis_to_scalar(sh, nullptr, nullptr); },
                         nullptr));
    // The vec4 phi becomes four scalar phis. The add is what qualifies it: the cases below show
    // that an undef on the other side is not enough by itself.
    EXPECT_EQ(f.phis(1), 4u);
    EXPECT_EQ(f.phis(4), 0u);
    // Each undef source is a one-component undef at the top of the body.
    pyr_block *start = pyr_start_block(f.s.impl());
    unsigned undefs = 0;
    pyr_foreach_instr(instr, start) undefs += instr->type == pyr_instr_type_undef && pyr_instr_as_undef(instr)->def.num_components == 1;
    EXPECT_EQ(undefs, 4u);
    // The store still needs four components, so the scalar phis are gathered into a vec4 for it.
    EXPECT_EQ(alu_of(f.store->src[0].def)->op, pyr_op_vec4);
  }
  {
    // Fixed-size results are not built per component.
    phi_fixture f([](lower_shader &s) { return pyr_fdot4_replicated(&s.b, s.in(1, 4), s.in(2, 4)); }, undef4);
    // The replicated dot product yields all four components at once and does not qualify, and
    // neither does the undef on the other side, so the phi stays whole.
    EXPECT_FALSE(pyr_lower_phis_to_scalar(f.s.shader(), nullptr, nullptr));
  }
  {
    // A function-temporary load does not qualify; a shader input does.
    phi_fixture f(
        [](lower_shader &s) { return pyr_load_var(&s.b, pyr_local_variable_create(s.impl(), glsl_vec_type(2), "t")); },
        [](lower_shader &s) {
          return pyr_load_var(&s.b, pyr_variable_create(s.shader(), pyr_var_shader_in, glsl_vec_type(2), "i"));
        },
        2);
    // One qualifying source is enough: the shader input carries the phi even though the temporary
    // load on the other side does not qualify.
    EXPECT_TRUE(pyr_lower_phis_to_scalar(f.s.shader(), nullptr, nullptr));
    EXPECT_PYR_VALID(f.s.shader());
    phi_fixture g(
        [](lower_shader &s) { return pyr_load_var(&s.b, pyr_local_variable_create(s.impl(), glsl_vec_type(2), "t")); },
        [](lower_shader &s) { return pyr_undef(&s.b, 2, 32); }, 2);
    // The same temporary load paired with an undef has no qualifying source left, so nothing
    // changes.
    EXPECT_FALSE(pyr_lower_phis_to_scalar(g.s.shader(), nullptr, nullptr));
  }
}

TEST(PyrLowerPhisToScalar, BackEdgePhi)
{
  // A loop-header vec2 phi whose entry source does not qualify (a subgroup
  // read) and whose back-edge source is the merge phi of an if in the body.
  lower_shader s;
  // Kept before the loop is opened, because it is the predecessor through which both header phis
  // get their entry values.
  pyr_block *pre = s.block();
  // Masking with 3 bounds the loop to at most three iterations, so the interpreter run always
  // ends.
  pyr_def *in = s.in(0, 2), *n = pyr_iand_imm(&s.b, s.in(1), 3), *zero = s.imm(0);
  pyr_def *init = _pyr_build_read_first_invocation(&s.b, in);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop);
  pyr_phi_instr *v = pyr_phi_instr_create(s.shader());
  pyr_def_init(&v->instr, &v->def, 2, 32);
  // Placed directly after the other phi, since phis have to come first in a block. The cursor is
  // then moved behind both before the body is built.
  pyr_instr_insert(pyr_after_instr(&i->instr), &v->instr);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, brk);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, s.lid(), 1), zero));
  pyr_def *added = pyr_iadd(&s.b, &v->def, in);
  pyr_pop_if(&s.b, nif);
  // Without an else branch the other value is v itself. The two phis therefore refer to each
  // other, and the pass has to cope with that cycle when it decides whether v qualifies.
  pyr_def *merged = pyr_if_phi(&s.b, added, &v->def);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  // Taken at the end of the body, before the loop is closed, as this is the block that jumps back
  // to the header.
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  // The sources are added last because the latch block and the values that come from it exist only
  // once the body has been built.
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(i, latch, i2);
  opt_shader::add_src(v, pre, init);
  opt_shader::add_src(v, latch, merged);
  s.out(0, &v->def);
  EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_lower_phis_to_scalar(sh, nullptr, nullptr); }));
  unsigned header_phis = 0;
  pyr_foreach_phi(p, pyr_loop_first_block(loop)) {
    EXPECT_EQ(p->def.num_components, 1u);
    header_phis++;
  }
  // One phi is the counter, which was scalar from the start, and the other two are the halves of
  // v.
  EXPECT_EQ(header_phis, 3u);
}

TEST(PyrLowerPhisToScalar, FilterWidths)
{
  for (uint8_t width : {uint8_t(2), uint8_t(3)}) {
    SCOPED_TRACE(int(width));
    phi_fixture f(fadd_of_inputs, fadd_of_inputs);
    unsigned calls = 0;
    struct data {
      uint8_t width;
      unsigned *calls;
    } d = {width, &calls};
    EXPECT_TRUE(run_pass(f.s.shader(), [&](pyr_shader *sh) {
      // The filter captures nothing and gets the width and the counter through the data pointer.
      return pyr_lower_phis_to_scalar(sh, [](const pyr_phi_instr *phi, const void *p) -> uint8_t {
        const data *dd = static_cast<const data *>(p);
        // Scalar phis have nothing to split, so the filter must not be asked about them.
        EXPECT_GT(phi->def.num_components, 1u);
        (*dd->calls)++;
        return dd->width;
      }, &d);
    }, &f.s.check));
    // Width 2 cuts the vec4 into two equal parts. Width 3 does not divide it, so one phi of three
    // components and a scalar one for the rest are expected.
    if (width == 2) {
      EXPECT_EQ(f.phis(2), 2u);
    } else {
      EXPECT_EQ(f.phis(3), 1u);
      EXPECT_EQ(f.phis(1), 1u);
    }
    EXPECT_EQ(alu_of(f.store->src[0].def)->op, pyr_op_vec4);
  }
}

} // namespace

} // namespace pyr_lower_width_test
