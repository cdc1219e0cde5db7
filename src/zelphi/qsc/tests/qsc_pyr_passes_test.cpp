// The back end's IR passes before translation, on shaders made with the IR
// builder: the generated algebraic passes (checked by the interpreter and,
// for multiplication, by constant evaluation) and the prefetch marking.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/tests/pyr_opt_test_util.h"
#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_pyr.h"

namespace qsc_pyr_passes_test {

namespace {

unsigned alu_count(pyr_shader *s, pyr_op op) { return count_instrs(s, pyr_instr_type_alu, int(op)); }

// Multiplies constants, so the sequence the pass builds can be folded down to one constant and set
// against the product the host computes.
TEST(QscPyrLowerImul, SequenceEqualsImulUnderConstantEvaluation)
{
  // The fixed seed gives the same random pairs on every run, so a failing pair comes back.
  std::mt19937 rng(79);
  // The pairs aim at the 16-bit halves: 0xffff x 0xffff uses the low halves alone, 0x10000 x
  // 0x10000 the high halves alone, whose product is 2^32 and wraps to 0. INT_MIN x 2 also wraps to
  // 0.
  std::vector<std::pair<uint32_t, uint32_t>> pairs = {
      {0, 0}, {1, 0xdeadbeef}, {0xffffffffu, 0xffffffffu}, {0xffff, 0xffff}, {0x10000, 0x10000},
      {0x10000, 0xffff}, {uint32_t(INT_MIN), 0xffffffffu}, {uint32_t(INT_MIN), 2}, {0x12345678, 0x9abcdef0}};
  for (int i = 0; i < 16; i++)
    pairs.push_back({rng(), rng()});
  for (auto [a, b] : pairs) {
    opt_shader s;
    pyr_def *y = s.imm(b);
    pyr_def *x = s.imm(a);
    // The store is kept because the passes replace what feeds it: its source is where the final
    // value is read.
    pyr_intrinsic_instr *store = s.out(0, pyr_imul(&s.b, x, y));
    EXPECT_TRUE(run_pass(s.shader(), qsc_pyr_lower_imul, nullptr));
    pyr_opt_constant_folding(s.shader());
    EXPECT_PYR_VALID(s.shader());
    // An assertion that ends the test, since the next line reads the constant and there would be
    // none to read.
    ASSERT_TRUE(pyr_src_is_const(store->src[0])) << a << " * " << b;
    // The host product is unsigned and wraps modulo 2^32, as the shader's does: 0xffffffff squared
    // gives 1.
    EXPECT_EQ(uint32_t(pyr_src_as_const_value(store->src[0])->u32), a * b) << a << " * " << b;
  }
}

// The values come from inputs, so nothing folds and the instructions themselves can be counted.
TEST(QscPyrLowerImul, RuntimeValuesAndOtherSizes)
{
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1);
  s.out(0, pyr_imul(&s.b, x, y));
  // 16-bit multiplication has its own instruction: left alone.
  pyr_def *y16 = pyr_u2u16(&s.b, y);
  pyr_def *x16 = pyr_u2u16(&s.b, x);
  s.out(1, pyr_u2u32(&s.b, pyr_imul(&s.b, x16, y16)));
  pyr_def *z = s.in(2);
  pyr_def *prod = pyr_imul24(&s.b, x, y);
  // The addition is what lets the 24-bit product become a single imad24_qsc, leaving no imul24
  // behind.
  s.out(2, pyr_iadd(&s.b, prod, z));
  EXPECT_TRUE(run_pass(s, qsc_pyr_lower_imul));
  // Takes away instructions the pass left without uses, which would otherwise still be counted.
  pyr_opt_dce(s.shader());
  EXPECT_EQ(alu_count(s.shader(), pyr_op_imul), 1u); // the 16-bit one
  EXPECT_EQ(alu_count(s.shader(), pyr_op_umul_16x16), 1u);
  // Modulo 2^32 a product needs the product of the low halves and the two cross products moved up
  // by 16; that of the high halves falls out. Hence one umul_16x16 and two of these.
  EXPECT_EQ(alu_count(s.shader(), pyr_op_imadsh_mix16), 2u);
  EXPECT_EQ(alu_count(s.shader(), pyr_op_imad24_qsc), 1u);
  EXPECT_EQ(alu_count(s.shader(), pyr_op_imul24), 0u);
  // A second run must find nothing to do, although a 16-bit imul is still there.
  EXPECT_FALSE(run_pass(s, qsc_pyr_lower_imul));
}

// By De Morgan's law not (p and q) becomes (not p) or (not q), and not (p or q) becomes (not p)
// and (not q), but only where an if reads the result.
TEST(QscPyrBranchAndOrNot, OnlyUnderBranchConditions)
{
  opt_shader s;
  pyr_def *zero = s.imm(0), *x = s.in(0);
  pyr_def *p = pyr_ilt(&s.b, x, zero);
  zero = s.imm(0);
  pyr_def *y = s.in(1);
  pyr_def *q = pyr_ilt(&s.b, y, zero);
  // The same shapes feeding a store stay as they are.
  s.out(1, pyr_b2i32(&s.b, pyr_inot(&s.b, pyr_iand(&s.b, p, q))));
  pyr_if *nif = pyr_push_if(&s.b, pyr_inot(&s.b, pyr_iand(&s.b, p, q)));
  s.out(0, s.imm(1));
  pyr_pop_if(&s.b, nif);
  nif = pyr_push_if(&s.b, pyr_inot(&s.b, pyr_ior(&s.b, p, q)));
  s.out(2, s.imm(2));
  pyr_pop_if(&s.b, nif);
  EXPECT_TRUE(run_pass(s, qsc_pyr_opt_branch_and_or_not));
  pyr_opt_dce(s.shader());
  EXPECT_PYR_VALID(s.shader());
  // Store: one inot; first branch: two inots under an ior; second: two under an iand.
  EXPECT_EQ(alu_count(s.shader(), pyr_op_inot), 5u);
  EXPECT_EQ(alu_count(s.shader(), pyr_op_ior), 1u);
  // One iand is the store's own, the other was built for the second branch. The first branch's
  // iand and the second's ior have lost their uses and are gone.
  EXPECT_EQ(alu_count(s.shader(), pyr_op_iand), 2u);
  // The conditions no longer have an inot on top, and the store's inot is not a branch condition,
  // so the pass has reached its end state.
  EXPECT_FALSE(run_pass(s, qsc_pyr_opt_branch_and_or_not));
}

TEST(QscPyrTriopsBitwise, PairsBecomeThreeSourceOps)
{
  // A row reads as outer(inner(x, y), z) turning into fused(x, y, z) in some source order; the
  // test counts the fused instruction and does not look at its sources.
  struct row {
    pyr_op outer, inner, fused;
  } rows[] = {{pyr_op_ior, pyr_op_ushr, pyr_op_shrg_qsc}, {pyr_op_ior, pyr_op_ishl, pyr_op_shlg_qsc},
              {pyr_op_ior, pyr_op_iand, pyr_op_andg_qsc}, {pyr_op_iand, pyr_op_ushr, pyr_op_shrm_qsc},
              {pyr_op_iand, pyr_op_ishl, pyr_op_shlm_qsc}};
  for (const row &r : rows) {
    opt_shader s;
    pyr_def *y = s.in(1);
    pyr_def *x = s.in(0);
    pyr_def *inner = pyr_build_alu2(&s.b, r.inner, x, y);
    s.out(0, pyr_build_alu2(&s.b, r.outer, inner, s.in(2)));
    EXPECT_TRUE(run_pass(s, qsc_pyr_opt_triops_bitwise)) << pyr_op_infos[r.fused].name;
    EXPECT_EQ(alu_count(s.shader(), r.fused), 1u);
  }
}

// The shift feeds both the ior and the iadd. Fusing it into the ior would still leave the shift in
// place for the iadd, so no instruction would be saved.
TEST(QscPyrTriopsBitwise, InnerWithAnotherUseIsLeftAlone)
{
  opt_shader s;
  pyr_def *y = s.in(1);
  pyr_def *x = s.in(0);
  pyr_def *shr = pyr_ushr(&s.b, x, y);
  s.out(0, pyr_ior(&s.b, shr, s.in(2)));
  s.out(1, pyr_iadd(&s.b, shr, s.in(3)));
  EXPECT_FALSE(run_pass(s, qsc_pyr_opt_triops_bitwise));
  EXPECT_EQ(alu_count(s.shader(), pyr_op_shrg_qsc), 0u);
}

// A fragment shader whose fetches read interpolated inputs.
struct prefetch_shader {
  pyr_builder b;
  // The type singleton is referenced before the shader is built, and the destructor undoes the two
  // steps in reverse. A copy of this struct would free the same shader twice, so it is used in
  // place.
  prefetch_shader()
  {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, "prefetch");
  }
  ~prefetch_shader()
  {
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  // Loads one 32-bit component at a constant offset of 0; the barycentric intrinsic and the mode
  // together decide which kind of interpolation the pass sees.
  pyr_def *input(pyr_intrinsic_op bary, int base, unsigned component, unsigned mode = INTERP_MODE_SMOOTH)
  {
    pyr_def *ij = pyr_load_barycentric(&b, bary, mode);
    return _pyr_build_load_interpolated_input(&b, 1, 32, ij, pyr_imm_int(&b, 0),
                                              {.base = base, .component = component});
  }
  // The components are loaded one by one, so a test can ask for a pair that is not adjacent or is
  // reversed. C++ leaves the order of the two input calls open, so nothing may depend on which
  // load comes first.
  pyr_def *coord(pyr_intrinsic_op bary, int base, unsigned c0 = 0, unsigned c1 = 1,
                 unsigned mode = INTERP_MODE_SMOOTH)
  {
    return pyr_vec2(&b, input(bary, base, c0, mode), input(bary, base, c1, mode));
  }
  // Returns the instruction rather than its value, so a test can look at its op after the pass. A
  // dim of zero counts as unset and becomes 2D.
  pyr_tex_instr *sample(pyr_def *coord, pyr_tex_builder o = {})
  {
    o.coord = coord;
    if (!o.dim) o.dim = GLSL_SAMPLER_DIM_2D;
    o.dest_type = pyr_type_float32;
    pyr_def *d = pyr_build_tex_struct(&b, pyr_texop_tex, o);
    return pyr_instr_as_tex(pyr_def_instr(d));
  }
  unsigned run(bool expect_progress)
  {
    // Starts from a value no test expects, so a pass that forgets to write its answer is noticed.
    unsigned bary = 99;
    EXPECT_EQ(qsc_pyr_lower_tex_prefetch(b.shader, &bary), expect_progress);
    EXPECT_PYR_VALID(b.shader);
    return bary;
  }
};

TEST(QscPyrTexPrefetch, MostCommonKindWinsTiesGoLower)
{
  {
    prefetch_shader s;
    pyr_tex_instr *c = s.sample(s.coord(pyr_intrinsic_load_barycentric_centroid, 1));
    pyr_tex_instr *p0 = s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0));
    pyr_tex_instr *p1 = s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 2, 2, 3));
    // The answer is a distance from SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL, so 0 means perspective
    // pixel. It wins by two fetches to one, though the centroid fetch comes first.
    EXPECT_EQ(s.run(true), 0u);
    EXPECT_EQ(p0->op, pyr_texop_tex_prefetch);
    EXPECT_EQ(p1->op, pyr_texop_tex_prefetch);
    EXPECT_EQ(c->op, pyr_texop_tex);
    EXPECT_NE(pyr_shader_as_str(s.b.shader, s.b.shader), nullptr);
    EXPECT_NE(std::string(pyr_shader_as_str(s.b.shader, s.b.shader)).find("tex (pre-dispatchable) "),
              std::string::npos);
  }
  {
    prefetch_shader s;
    pyr_tex_instr *c = s.sample(s.coord(pyr_intrinsic_load_barycentric_centroid, 1));
    pyr_tex_instr *p = s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0));
    EXPECT_EQ(s.run(true), 0u); // tie: perspective pixel
    EXPECT_EQ(p->op, pyr_texop_tex_prefetch);
    EXPECT_EQ(c->op, pyr_texop_tex);
  }
  {
    prefetch_shader s;
    // The no-perspective mode turns the sample barycentric into its linear kind; as the only fetch
    // it decides the answer.
    s.sample(s.coord(pyr_intrinsic_load_barycentric_sample, 1, 0, 1, INTERP_MODE_NOPERSPECTIVE));
    EXPECT_EQ(s.run(true), unsigned(SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE - SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL));
  }
}

// Each fetch breaks one condition, and all share a shader: if a single one were accepted, the pass
// would report progress and the test would fail.
TEST(QscPyrTexPrefetch, RefusedFetches)
{
  prefetch_shader s;
  pyr_tex_builder lod = {};
  // An explicit level is enough to refuse the fetch, even a constant 0.
  lod.lod = pyr_imm_float(&s.b, 0.0f);
  s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0), lod);
  pyr_tex_builder array = {};
  array.is_array = true;
  pyr_def *z = pyr_imm_float(&s.b, 0.0f);
  pyr_def *y = s.input(pyr_intrinsic_load_barycentric_pixel, 0, 1);
  pyr_def *x = s.input(pyr_intrinsic_load_barycentric_pixel, 0, 0);
  s.sample(pyr_vec3(&s.b, x, y, z), array);
  s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0, 0, 2)); // not adjacent
  s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0, 1, 0)); // reversed
  pyr_tex_builder high = {};
  high.texture_index = 32;
  s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0), high);
  pyr_def *flat_y = s.input(pyr_intrinsic_load_barycentric_pixel, 0, 1, INTERP_MODE_FLAT);
  pyr_def *flat_x = s.input(pyr_intrinsic_load_barycentric_pixel, 0, 0, INTERP_MODE_FLAT);
  s.sample(pyr_vec2(&s.b, flat_x, flat_y));
  EXPECT_EQ(s.run(false), QSC_BARY_NONE);
}

// The two fetches share coordinate and texture handle and differ only in the sampler handle: 65535
// still fits in 16 bits, 65536 does not.
TEST(QscPyrTexPrefetch, BindlessHandlesAndCoordOffset)
{
  prefetch_shader s;
  pyr_tex_builder o = {};
  o.texture_handle = _pyr_build_bindless_resource_qsc(&s.b, pyr_imm_int(&s.b, 3));
  o.sampler_handle = _pyr_build_bindless_resource_qsc(&s.b, pyr_imm_int(&s.b, 65535));
  pyr_def *coord = s.coord(pyr_intrinsic_load_barycentric_pixel, 2, 1, 2);
  pyr_tex_instr *t = s.sample(coord, o);
  pyr_tex_builder far = o;
  far.sampler_handle = _pyr_build_bindless_resource_qsc(&s.b, pyr_imm_int(&s.b, 65536));
  pyr_tex_instr *u = s.sample(coord, far);
  unsigned sv = 0;
  EXPECT_EQ(qsc_pyr_coord_offset(coord, &sv), 9); // component 1 + 4 * base 2
  EXPECT_EQ(sv, unsigned(SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL));
  // A value that is no interpolated input gives -1 and also resets the system value, so the
  // earlier answer does not linger.
  EXPECT_EQ(qsc_pyr_coord_offset(pyr_imm_float(&s.b, 1.0f), &sv), -1);
  EXPECT_EQ(sv, unsigned(SYSTEM_VALUE_MAX));
  EXPECT_EQ(s.run(true), 0u);
  EXPECT_EQ(t->op, pyr_texop_tex_prefetch);
  EXPECT_EQ(u->op, pyr_texop_tex);
}

// The fetch inside the preamble must neither be converted nor be counted. Were it counted, pixel
// and centroid would tie at one each and the answer would be 0, the pixel kind.
TEST(QscPyrTexPrefetch, BlockAfterThePreambleIf)
{
  prefetch_shader s;
  pyr_if *nif = pyr_push_if(&s.b, _pyr_build_preamble_start_qsc(&s.b));
  pyr_tex_instr *in_preamble = s.sample(s.coord(pyr_intrinsic_load_barycentric_pixel, 0));
  pyr_pop_if(&s.b, nif);
  pyr_tex_instr *after = s.sample(s.coord(pyr_intrinsic_load_barycentric_centroid, 1));
  EXPECT_EQ(s.run(true), unsigned(SYSTEM_VALUE_BARYCENTRIC_PERSP_CENTROID - SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL));
  EXPECT_EQ(after->op, pyr_texop_tex_prefetch);
  EXPECT_EQ(in_preamble->op, pyr_texop_tex);
}

} // namespace

} // namespace qsc_pyr_passes_test
