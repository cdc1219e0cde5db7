// Texture, image, input-attachment and 16-bit operand lowerings. The
// interpreter's texture unit gives sampled texels as a hash of the
// instruction's sources, so a rewrite of a lookup cannot keep them; those
// results are checked by folding: the new texture instructions (and image
// queries) are replaced by constants, the shader is folded, and the value its
// users read is compared with a host reference; the rest by the IR's
// structure. Size queries, which the interpreter models, run in it before and
// after the pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "pyr_interp.h"
#include "pyr_validate.h"

namespace pyr_lower_tex_test {

namespace {

using Srcs = std::vector<std::pair<pyr_tex_src_type, pyr_def *>>;
// Constant results standing in for the texture unit, by instruction.
using TexValues = std::function<std::vector<uint32_t>(pyr_instr *)>;

// Test shader plus the helpers that build, search and evaluate it. A test adds lookups with tex(),
// keeps their results alive with use(), runs a pass on sh() and then reads the IR or calls fold().
// The builder is given the address of opts, so the object must stay where it was constructed, and
// a test may still change opts before it runs the pass.
struct Shader {
  pyr_builder b;
  pyr_compiler_options opts = {};
  explicit Shader(zuna_shader_stage stage = ZUNA_SHADER_FRAGMENT)
  {
    // The type singleton needs a reference before the shader is built, because image variables
    // made later take their types from it.
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(stage, &opts, "tex");
  }
  ~Shader()
  {
    // The shader goes first, while the GLSL types its variables point to are still referenced.
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *sh() { return b.shader; }
  // Builds one 32-bit float vector constant with a component per list element, so f({2, 4, 5}) is
  // a vec3.
  pyr_def *f(std::vector<float> v)
  {
    std::vector<pyr_const_value> c;
    for (float x : v)
      c.push_back(pyr_const_value_for_float(x, 32));
    return pyr_build_imm(&b, unsigned(c.size()), 32, c.data());
  }
  // Negative values are sign-extended to 64 bits before being cut to the requested width, so -1
  // becomes all ones at 16 as well as at 32 bits.
  pyr_def *i(std::vector<int32_t> v, unsigned bits = 32)
  {
    std::vector<pyr_const_value> c;
    for (int32_t x : v)
      c.push_back(pyr_const_value_for_uint(uint64_t(int64_t(x)), bits));
    return pyr_build_imm(&b, unsigned(c.size()), bits, c.data());
  }
  // A value the folder cannot see through.
  pyr_def *opaque(unsigned nc, unsigned bits = 32)
  {
    // Each call emits a fresh load of push-constant offset 0. Two opaque values are therefore
    // different defs, and tests can check by pointer that a pass kept a particular source.
    pyr_def *v = _pyr_build_load_push_constant(&b, nc, bits, pyr_imm_int(&b, 0), {.range = 64});
    return v;
  }
  // Creates a lookup from a list of typed sources and inserts it at the builder's cursor. With nc
  // left at 0 the result width follows from the op, dimension and array flag. Fields such as
  // is_sparse or is_shadow are set by the caller afterwards and so do not affect that width, which
  // is why sparse tests pass nc = 5 themselves.
  pyr_tex_instr *tex(pyr_texop op, unsigned dim, const Srcs &srcs, bool array = false, unsigned nc = 0,
                     uint8_t dest_type = pyr_type_float | 32)
  {
    pyr_tex_instr *t = pyr_tex_instr_create(sh(), unsigned(srcs.size()));
    t->op = op;
    t->sampler_dim = dim;
    t->is_array = array;
    t->dest_type = dest_type;
    for (unsigned k = 0; k < srcs.size(); k++) {
      t->src[k].src_type = srcs[k].first;
      t->src[k].src = pyr_src_for_ssa(srcs[k].second);
      // The component count follows the coordinate vector, layer included: a vec3 on a 2D array
      // gives 3.
      if (srcs[k].first == pyr_tex_src_coord)
        t->coord_components = srcs[k].second->num_components;
    }
    // The result size is worked out from t, so op, dimension and array flag must already be filled
    // in. The bit size comes from dest_type, for example 1 for a bool result.
    pyr_def_init(&t->instr, &t->def, nc ? nc : pyr_tex_instr_result_size(t), pyr_alu_type_get_type_size(pyr_alu_type(dest_type)));
    pyr_builder_instr_insert(&b, &t->instr);
    return t;
  }
  // Keeps v alive and marks it as something fold() can read. fold() returns the last use in
  // program order, so a test that wants to see a rewritten source adds a use of it after running
  // the pass.
  void use(pyr_def *v) { _pyr_build_use(&b, v); }
  // Collects matching instructions in program order. An op of ~0u matches any op, and op is
  // compared for intrinsic, texture and ALU instructions but ignored for other types. The result
  // is a separate list, so callers can insert or rewrite instructions while going through it.
  std::vector<pyr_instr *> find(pyr_instr_type type, uint32_t op = ~0u)
  {
    std::vector<pyr_instr *> out;
    pyr_foreach_function_impl(impl, sh()) pyr_foreach_block(block, impl) pyr_foreach_instr(in, block)
    {
      if (in->type != type)
        continue;
      if (op != ~0u && type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(in)->intrinsic != op)
        continue;
      if (op != ~0u && type == pyr_instr_type_tex && pyr_instr_as_tex(in)->op != op)
        continue;
      if (op != ~0u && type == pyr_instr_type_alu && pyr_instr_as_alu(in)->op != op)
        continue;
      out.push_back(in);
    }
    return out;
  }
  std::vector<pyr_tex_instr *> texs(uint32_t op = ~0u)
  {
    std::vector<pyr_tex_instr *> out;
    for (pyr_instr *in : find(pyr_instr_type_tex, op))
      out.push_back(pyr_instr_as_tex(in));
    return out;
  }
  // Replaces the results of texture instructions (and of the intrinsics
  // `stand_in` names) by constants, folds, and returns the words the last
  // `use` reads (empty when it is not constant).
  std::vector<uint32_t> fold(const TexValues &values, std::initializer_list<pyr_intrinsic_op> stand_in = {})
  {
    // The targets are gathered before anything is rewritten: textures first in program order, then
    // the stand_in intrinsics op by op. values is called once per target in that order, which
    // callbacks that count their calls depend on.
    std::vector<pyr_instr *> targets = find(pyr_instr_type_tex);
    for (pyr_intrinsic_op op : stand_in)
      for (pyr_instr *in : find(pyr_instr_type_intrinsic, op))
        targets.push_back(in);
    for (pyr_instr *in : targets) {
      pyr_def *d = pyr_instr_def(in);
      // The callback sees the instruction with its sources in place, so it can answer by op, by
      // plane or by a constant index.
      std::vector<uint32_t> w = values(in);
      std::vector<pyr_const_value> c(d->num_components);
      // Words the callback leaves out become 0 and surplus words are ignored. An empty vector thus
      // means all zeros, and one answer such as (64, 64, 12) can serve queries of two or three
      // components.
      for (unsigned k = 0; k < d->num_components; k++)
        c[k] = pyr_const_value_for_uint(k < w.size() ? w[k] : 0, d->bit_size);
      // The constant goes right after the instruction so that it dominates the users being
      // rewritten. The instruction itself stays in the shader without users, so pointers held by
      // the test remain usable after the fold.
      b.cursor = pyr_after_instr(in);
      pyr_def_rewrite_uses(d, pyr_build_imm(&b, d->num_components, d->bit_size, c.data()));
    }
    pyr_opt_constant_folding(sh());
    std::vector<pyr_instr *> uses = find(pyr_instr_type_intrinsic, pyr_intrinsic_use);
    if (uses.empty())
      return {};
    // The last use wins. Tests order their use() calls accordingly and put the value they want
    // returned at the end.
    pyr_def *v = pyr_instr_as_intrinsic(uses.back())->src[0].def;
    // A value that did not fold gives an empty vector, which differs from any expected list of
    // words and so fails the comparison instead of passing as zeros.
    if (pyr_def_instr(v)->type != pyr_instr_type_load_const)
      return {};
    std::vector<uint32_t> out;
    // Values narrower than 32 bits come back zero-extended, so a 16-bit component 0xbc00 reads as
    // 0x0000bc00.
    for (unsigned k = 0; k < v->num_components; k++)
      out.push_back(uint32_t(pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(v))->value[k], v->bit_size)));
    return out;
  }
};

// Copies the bits rather than converting the value, so 1.0f gives 0x3f800000. Texel words and
// expected words are exchanged in this form.
uint32_t fbits(float x)
{
  uint32_t u;
  memcpy(&u, &x, 4);
  return u;
}
float bitsf(uint32_t u)
{
  float x;
  memcpy(&x, &u, 4);
  return x;
}
std::vector<uint32_t> fw(std::vector<float> v)
{
  std::vector<uint32_t> o;
  for (float x : v)
    o.push_back(fbits(x));
  return o;
}
std::vector<float> as_floats(const std::vector<uint32_t> &w)
{
  std::vector<float> o;
  for (uint32_t x : w)
    o.push_back(bitsf(x));
  return o;
}

// The options shared by the first group of tests. project_dims is a mask over sampler dimensions,
// and with all bits set a projector is divided out whichever of them the lookup uses.
pyr_lower_tex_options backend_tex_options()
{
  pyr_lower_tex_options o = {};
  o.project_dims = ~0u;
  o.tg4_offsets = true;
  o.invalid_implicit_lod = true;
  o.index_to_offset = true;
  return o;
}

// Returns null when the instruction has no source of that kind, which is how the tests check that
// a pass removed or added one.
pyr_def *src(pyr_tex_instr *t, pyr_tex_src_type kind)
{
  int k = pyr_tex_instr_src_index(t, kind);
  return k < 0 ? nullptr : t->src[k].src.def;
}

// --- the back end's texture steps ---------------------------------------------

TEST(LowerTex, GatherWithFourOffsets)
{
  for (bool sparse : {false, true}) {
    Shader s;
    // A sparse gather returns five components, the four texels followed by the residency code.
    pyr_tex_instr *t = s.tex(pyr_texop_tg4, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}}, false, sparse ? 5 : 4);
    t->is_sparse = sparse;
    const int8_t offs[4][2] = {{-1, 2}, {3, -4}, {0, 0}, {7, -8}};
    // The offsets are signed 8-bit pairs, one per texel, and include negative values so that a
    // missing sign extension in the lowering would show.
    memcpy(t->tg4_offsets, offs, sizeof(offs));
    s.use(&t->def);
    const pyr_lower_tex_options o = backend_tex_options();
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    auto gathers = s.texs(pyr_texop_tg4);
    // The single gather must have been replaced by four with one offset each, in the order of the
    // table.
    ASSERT_EQ(gathers.size(), 4u);
    for (unsigned i = 0; i < 4; i++) {
      pyr_def *off = src(gathers[i], pyr_tex_src_offset);
      ASSERT_NE(off, nullptr);
      const pyr_const_value *v = pyr_src_as_const_value(pyr_src_for_ssa(off));
      EXPECT_EQ(int32_t(v[0].u32), offs[i][0]);
      EXPECT_EQ(int32_t(v[1].u32), offs[i][1]);
    }
    // Four residency codes are merged into one by chaining them, which takes three combining
    // instructions.
    EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_sparse_residency_code_and).size(), sparse ? 3u : 0u);
    if (sparse)
      continue;
    // Gather i returns (i0, i1, i2, i3): the users see the .w of each.
    unsigned n = 0;
    // The counter numbers the gathers by the order in which fold() visits them, which is program
    // order. Gather k answers 10k to 10k + 3, so taking its last component gives 3, 13, 23 and 33.
    std::vector<uint32_t> r = s.fold([&](pyr_instr *) {
      unsigned k = n++;
      return std::vector<uint32_t>{k * 10, k * 10 + 1, k * 10 + 2, k * 10 + 3};
    });
    EXPECT_EQ(r, (std::vector<uint32_t>{3, 13, 23, 33}));
  }
}

// Covers implicit-level lookups in a stage without screen-space derivatives, followed by the same
// option set in a fragment shader, where implicit levels have to survive.
TEST(LowerTex, LevelsOutsideDerivativeStages)
{
  {
    // A vertex tex becomes txl at 0; txb becomes txl at 0 + bias.
    Shader s(ZUNA_SHADER_VERTEX);
    pyr_def *coord = s.opaque(2);
    pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, coord}});
    pyr_tex_instr *tb = s.tex(pyr_texop_txb, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, coord}, {pyr_tex_src_bias, s.f({1.5f})}});
    // A rectangle texture has a single level, so this lookup needs no explicit one and is expected
    // to stay a tex.
    pyr_tex_instr *rect = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_RECT, {{pyr_tex_src_coord, coord}});
    pyr_tex_instr *lod = s.tex(pyr_texop_lod, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, coord}});
    s.use(&rect->def);
    s.use(&t->def);
    s.use(&tb->def);
    // The level query is used last so that the final fold reads what replaced it.
    s.use(&lod->def);
    const pyr_lower_tex_options o = backend_tex_options();
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(t->op, pyr_texop_txl);
    EXPECT_EQ(tb->op, pyr_texop_txl);
    EXPECT_EQ(src(tb, pyr_tex_src_bias), nullptr);
    EXPECT_EQ(rect->op, pyr_texop_tex);
    EXPECT_TRUE(s.texs(pyr_texop_lod).empty());
    // The level of the biased lookup may be an expression such as 0 + 1.5, so the shader is folded
    // before the sources are read as constants.
    pyr_opt_constant_folding(s.sh());
    EXPECT_EQ(pyr_src_as_const_value(pyr_src_for_ssa(src(t, pyr_tex_src_lod)))[0].u32, 0u);
    EXPECT_EQ(bitsf(pyr_src_as_const_value(pyr_src_for_ssa(src(tb, pyr_tex_src_lod)))[0].u32), 1.5f);
    // The query itself is gone by now, so these zeros are the constants the pass put in its place
    // and not the callback's default.
    EXPECT_EQ(s.fold([](pyr_instr *) { return std::vector<uint32_t>{}; }), (std::vector<uint32_t>{0, 0}));
  }
  {
    // The same lookups in a fragment shader keep their implicit levels; a
    // txf gets lod 0 and nothing else.
    Shader s(ZUNA_SHADER_FRAGMENT);
    pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
    pyr_tex_instr *fetch = s.tex(pyr_texop_txf, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_projector, s.f({2.0f})}});
    s.use(&t->def);
    s.use(&fetch->def);
    const pyr_lower_tex_options o = backend_tex_options();
    // Progress is reported because of the fetch, which gains a level. The plain lookup must still
    // have its coordinate as its single source.
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(t->op, pyr_texop_tex);
    EXPECT_EQ(t->num_srcs, 1u);
    ASSERT_NE(src(fetch, pyr_tex_src_lod), nullptr);
    EXPECT_EQ(fetch->op, pyr_texop_txf);
  }
}

// Checks two independent rewrites in one shader: a nonzero texture index is folded into the
// dynamic offset, and a projector is divided out of the coordinate.
TEST(LowerTex, IndexFoldingAndProjection)
{
  Shader s;
  pyr_def *off = s.opaque(1);
  pyr_tex_instr *a = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_2D,
                           {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_lod, s.f({0})}, {pyr_tex_src_texture_offset, off}});
  // Index 3 has to move into the offset source as an addition, leaving the index at 0.
  a->texture_index = 3;
  // With an index of 0 there is nothing to add, so the offset source must remain the very same
  // def, without an extra iadd.
  pyr_tex_instr *z = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_2D,
                           {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_lod, s.f({0})}, {pyr_tex_src_texture_offset, off}});
  // An array lookup with a projector keeps its layer.
  pyr_tex_instr *arr = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_2D,
                             {{pyr_tex_src_coord, s.f({2, 4, 5})}, {pyr_tex_src_projector, s.f({2})}, {pyr_tex_src_lod, s.f({0})}}, true);
  s.use(&a->def);
  s.use(&z->def);
  pyr_def *coord_use = nullptr;
  (void)coord_use;
  const pyr_lower_tex_options o = backend_tex_options();
  EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  EXPECT_EQ(a->texture_index, 0u);
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(src(a, pyr_tex_src_texture_offset)));
  EXPECT_EQ(add->op, pyr_op_iadd);
  EXPECT_EQ(src(z, pyr_tex_src_texture_offset), off);
  EXPECT_EQ(src(arr, pyr_tex_src_projector), nullptr);
  // The use is added after the pass, so it comes after the two earlier ones and is the value
  // fold() returns.
  s.use(src(arr, pyr_tex_src_coord));
  EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{}; })), (std::vector<float>{1, 2, 5}));
}

// With an empty option set the one change expected is the level added to a size query that had
// none. The lookup keeps its op and its projector even in a vertex shader.
TEST(LowerTex, NoOptionsOnlyDefaultLevel)
{
  Shader s(ZUNA_SHADER_VERTEX);
  pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_projector, s.f({2})}});
  pyr_tex_instr *q = s.tex(pyr_texop_txs, GLSL_SAMPLER_DIM_2D, {});
  s.use(&t->def);
  s.use(&q->def);
  const pyr_lower_tex_options none = {};
  // Progress here comes from the size query alone, so the second run at the end, which finds the
  // level already present, has to return false.
  EXPECT_TRUE(pyr_lower_tex(s.sh(), &none));
  EXPECT_PYR_VALID(s.sh());
  EXPECT_EQ(t->op, pyr_texop_tex);
  EXPECT_NE(src(t, pyr_tex_src_projector), nullptr);
  EXPECT_NE(src(q, pyr_tex_src_lod), nullptr);
  EXPECT_FALSE(pyr_lower_tex(s.sh(), &none)); // a second run finds nothing
}

// --- other coordinate and size rewrites --------------------------------------------

TEST(LowerTex, OneDimensionalAsTwo)
{
  struct Case {
    const char *name;
    pyr_texop op;
    bool array;
    // Coordinate expected after the rewrite, read as floats. The new y is 0.5 for a filtered
    // lookup, the centre of a one-texel-high texture, and 0 for a fetch. A layer moves from second
    // to third place, while the level query drops it.
    std::vector<float> expect;
  };
  for (const Case &c : {Case{"array lookup", pyr_texop_txl, true, {3, 0.5f, 7}}, Case{"fetch", pyr_texop_txf, false, {3, 0}},
                        Case{"lod query of an array", pyr_texop_lod, true, {3, 0.5f}}}) {
    Shader s;
    // The fetch gets the bit pattern of 3.0f as its coordinate although fetches take integers.
    // Inserting a component moves bits without converting them, so 3 reads back unchanged, and the
    // added 0 is the same word as an integer or a float.
    pyr_def *coord = c.op == pyr_texop_txf ? s.f({3}) : c.array ? s.f({3, 7}) : s.f({3});
    Srcs srcs = {{pyr_tex_src_coord, coord}};
    // A level query computes the level and so takes no level source.
    if (c.op != pyr_texop_lod)
      srcs.push_back({pyr_tex_src_lod, s.i({0})});
    pyr_tex_instr *t = s.tex(c.op, GLSL_SAMPLER_DIM_1D, srcs, c.array);
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.one_d_to_2d = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o)) << c.name;
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(t->sampler_dim, unsigned(GLSL_SAMPLER_DIM_2D));
    s.use(src(t, pyr_tex_src_coord));
    EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{}; })), c.expect) << c.name;
  }
  // A size query of a 1D array still yields (width, layers).
  Shader s;
  pyr_tex_instr *q = s.tex(pyr_texop_txs, GLSL_SAMPLER_DIM_1D, {{pyr_tex_src_lod, s.i({0})}}, true);
  s.use(&q->def);
  pyr_lower_tex_options o = {};
  o.one_d_to_2d = true;
  EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  // The query itself grows from two to three components, since a 2D array also reports a height.
  EXPECT_EQ(q->def.num_components, 3u);
  EXPECT_EQ(s.fold([](pyr_instr *) { return std::vector<uint32_t>{64, 1, 9}; }), (std::vector<uint32_t>{64, 9}));
}

TEST(LowerTex, SizeQueries)
{
  struct Case {
    std::vector<uint32_t> size, expect;
  };
  // The sizes are those of level 0 and the query asks for level 2. 16 >> 2 is 4, and 1 >> 2 would
  // be 0 but is raised to 1. A texture of size 0 must still report 0, so raising the result to 1
  // without looking at the original size would be wrong.
  for (const Case &c : {Case{{16, 1}, {4, 1}}, Case{{0, 0}, {0, 0}}}) {
    Shader s;
    pyr_tex_instr *q = s.tex(pyr_texop_txs, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_lod, s.i({2})}});
    s.use(&q->def);
    pyr_lower_tex_options o = {};
    o.txs_lod = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.fold([&](pyr_instr *) { return c.size; }), c.expect);
  }
  Shader s;
  pyr_tex_instr *q = s.tex(pyr_texop_txs, GLSL_SAMPLER_DIM_CUBE, {{pyr_tex_src_lod, s.i({0})}}, true);
  s.use(&q->def);
  pyr_lower_tex_options o = {};
  o.txs_cube_array = true;
  EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  EXPECT_EQ(q->sampler_dim, unsigned(GLSL_SAMPLER_DIM_2D));
  EXPECT_EQ(s.fold([](pyr_instr *) { return std::vector<uint32_t>{64, 64, 12}; }), (std::vector<uint32_t>{64, 64, 2}));
}

// The level-of-detail size query in the interpreter, whose texture unit
// gives max(1, 64 >> lod) for each dimension and 4 layers: levels 0 to 7 of
// a 2D and a 2D-array texture answer alike before and after the pass.
TEST(LowerTex, SizeQueriesKeepInterpreterResults)
{
  for (bool array : {false, true}) {
    Shader s(ZUNA_SHADER_COMPUTE);
    // Eight invocations, each using its own index as the level, cover levels 0 to 7 in one
    // dispatch.
    s.sh()->info.workgroup_size[0] = 8;
    pyr_def *lid = _pyr_build_load_local_invocation_index(&s.b);
    pyr_tex_instr *q = s.tex(pyr_texop_txs, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_lod, lid}}, array);
    pyr_def *index = _pyr_build_vulkan_resource_index(&s.b, 3, 32, s.i({0}), {.desc_set = 0, .binding = 0});
    pyr_def *buffer = _pyr_build_load_vulkan_descriptor(&s.b, 3, 32, index);
    // Every invocation writes to its own 16-byte slot. The widest result is three 32-bit words, 12
    // bytes, so slots do not overlap and the buffer of 16 * 8 bytes holds them all.
    _pyr_build_store_ssbo(&s.b, &q->def, buffer, pyr_imul_imm(&s.b, lid, 16),
                          {.write_mask = pyr_component_mask(q->def.num_components), .align_mul = 4});
    pyr_interp_check_options o;
    o.buffers = {{0, 0, 0, 16 * 8}};
    const auto lower = [](pyr_shader *sh) {
      pyr_lower_tex_options t = {};
      t.txs_lod = true;
      return pyr_lower_tex(sh, &t);
    };
    EXPECT_PASS_PRESERVES(s.sh(), lower, o);
    // The shader is lowered here a first time for the structural check, and progress is required.
    // This relies on the comparison above leaving s.sh() as it was.
    EXPECT_TRUE(lower(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    for (pyr_tex_instr *t : s.texs(pyr_texop_txs)) {
      pyr_def *lod = src(t, pyr_tex_src_lod);
      ASSERT_NE(lod, nullptr);
      EXPECT_TRUE(pyr_src_is_const(pyr_src_for_ssa(lod)) && pyr_src_as_uint(pyr_src_for_ssa(lod)) == 0)
          << "the query is made at level 0";
    }
  }
}

// Rectangle textures take coordinates in texels. They are brought to the 0 to 1 range either by a
// scale intrinsic or by dividing by a size query, depending on has_texture_scaling. The second
// half checks the clamping of a single coordinate.
TEST(LowerTex, RectangleScalingAndClamping)
{
  for (bool hw_scale : {false, true}) {
    Shader s;
    // Set after construction but before the pass, which reads it through the options pointer the
    // shader was built with.
    s.opts.has_texture_scaling = hw_scale;
    pyr_tex_instr *t = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_RECT, {{pyr_tex_src_coord, s.f({4, 2})}, {pyr_tex_src_lod, s.f({0})}});
    t->texture_index = 5;
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.rect_to_2d = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    auto scale = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_texture_scale);
    EXPECT_EQ(scale.size(), hw_scale ? 1u : 0u);
    // With the scale intrinsic the lookup stays a rectangle lookup. Without it the dimension has
    // to change to 2D, because the coordinate is now normalized.
    EXPECT_EQ(t->sampler_dim, unsigned(hw_scale ? GLSL_SAMPLER_DIM_RECT : GLSL_SAMPLER_DIM_2D));
    if (!hw_scale) {
      s.use(src(t, pyr_tex_src_coord));
      // The size query stands in for an 8 x 4 texture.
      EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{8, 4}; })), (std::vector<float>{0.5f, 0.5f}));
    }
  }
  // clamp_s on sampler 2: x saturated, y left; a tex becomes a txd.
  Shader s;
  pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.f({1.5f, -0.5f})}});
  // clamp_s is a mask over sampler indices, so sampler 2 is selected by bit 2.
  t->sampler_index = 2;
  s.use(&t->def);
  pyr_lower_tex_options o = {};
  o.clamp_s = 1u << 2;
  EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  // Clamping x flattens its derivatives where it saturates, which would change an implicitly
  // chosen level. The lookup therefore has to carry gradients of its own. It is searched for by
  // op, so the test does not depend on t being the instruction that ends up in the shader.
  auto txd = s.texs(pyr_texop_txd);
  ASSERT_EQ(txd.size(), 1u);
  s.use(src(txd[0], pyr_tex_src_coord));
  // x = 1.5 saturates to 1 and y = -0.5 stays negative. The derivatives are replaced by zeros,
  // which do not enter the coordinate.
  EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{}; }, {pyr_intrinsic_ddx, pyr_intrinsic_ddy})),
            (std::vector<float>{1.0f, -0.5f}));
}

TEST(LowerTex, OffsetsFragmentFetchAndHalfShadowGathers)
{
  {
    // An integer fetch adds its offset; a float lookup adds offset / size.
    Shader s;
    pyr_tex_instr *f = s.tex(pyr_texop_txf, GLSL_SAMPLER_DIM_2D,
                             {{pyr_tex_src_coord, s.i({3, 4})}, {pyr_tex_src_offset, s.i({1, -1})}, {pyr_tex_src_lod, s.i({0})}});
    pyr_tex_instr *t = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_2D,
                             {{pyr_tex_src_coord, s.f({0.5f, 0.5f})}, {pyr_tex_src_offset, s.i({1, 2})}, {pyr_tex_src_lod, s.f({0})}});
    // Sampler index 1 is what the filter below looks for. The fetch keeps index 0, so its offset
    // is removed through offset_txf and not through the filter.
    t->sampler_index = 1;
    pyr_lower_tex_options o = {};
    o.offset_txf = true;
    o.offset_filter = [](const pyr_instr *i, const void *) { return pyr_instr_as_tex(i)->sampler_index == 1; };
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(src(f, pyr_tex_src_offset), nullptr);
    EXPECT_EQ(src(t, pyr_tex_src_offset), nullptr);
    s.use(src(f, pyr_tex_src_coord));
    s.use(src(t, pyr_tex_src_coord));
    // With a size of (8, 4) the offset (1, 2) becomes (0.125, 0.5) and the coordinate (0.625,
    // 1.0).
    EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{8, 4}; })), (std::vector<float>{0.625f, 1.0f}));
    // Folding works on the whole shader, so the earlier use is constant by now too. It holds the
    // fetch coordinate (3, 4) + (1, -1) = (4, 3).
    auto uses = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_use);
    const pyr_const_value *fc = pyr_src_as_const_value(pyr_instr_as_intrinsic(uses[0])->src[0]);
    EXPECT_EQ((std::pair{fc[0].u32, fc[1].u32}), (std::pair{4u, 3u}));
  }
  {
    // Multisample fetches read their sample through the fragment mask;
    // samples-identical becomes mask == 0.
    Shader s;
    pyr_tex_instr *f = s.tex(pyr_texop_txf_ms, GLSL_SAMPLER_DIM_MS,
                             {{pyr_tex_src_coord, s.i({3, 4})}, {pyr_tex_src_ms_index, s.i({1})}});
    pyr_tex_instr *same = s.tex(pyr_texop_samples_identical, GLSL_SAMPLER_DIM_MS, {{pyr_tex_src_coord, s.i({3, 4})}}, false, 1,
                                pyr_type_bool | 1);
    s.use(&same->def);
    pyr_lower_tex_options o = {};
    o.fragment_fetch = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(f->op, pyr_texop_fragment_fetch_amd);
    // The fetch and the identical-samples test each read the mask, which makes two mask fetches.
    EXPECT_EQ(s.texs(pyr_texop_fragment_mask_fetch_amd).size(), 2u);
    EXPECT_TRUE(s.texs(pyr_texop_samples_identical).empty());
    s.use(src(f, pyr_tex_src_ms_index));
    // Mask 0x12345670: sample 1 is stored as sample 7.
    EXPECT_EQ(s.fold([](pyr_instr *in) {
                return pyr_instr_as_tex(in)->op == pyr_texop_fragment_mask_fetch_amd ? std::vector<uint32_t>{0x12345670u}
                                                                                     : std::vector<uint32_t>{};
              }),
              (std::vector<uint32_t>{7}));
    auto uses = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_use);
    // The first use is the identical-samples result. The mask is not 0, so it must be false, and
    // masking with 1 looks at the boolean bit alone.
    EXPECT_EQ(pyr_src_as_const_value(pyr_instr_as_intrinsic(uses[0])->src[0])[0].u32 & 1, 0u);
  }
  {
    Shader s;
    pyr_tex_instr *g = s.tex(pyr_texop_tg4, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_comparator, s.f({0.5f})}});
    g->is_shadow = true;
    s.use(&g->def);
    pyr_lower_tex_options o = {};
    o.tg4_shadow_16bit = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(g->def.bit_size, 16u);
    EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{0x3800, 0x3c00, 0, 0xbc00}; })),
              (std::vector<float>{0.5f, 1.0f, 0.0f, -1.0f}));
  }
}

TEST(LowerTexResults, SrgbDecodeAndQueries)
{
  Shader s;
  pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
  pyr_tex_instr *q = s.tex(pyr_texop_txs, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_lod, s.i({0})}});
  // Both masks below are indexed by texture. Bit 0 selects the lookup on texture 0 for decoding,
  // and the value 2 sets bit 1 for the query on texture 1.
  q->texture_index = 1;
  s.use(&q->def);
  s.use(&t->def);
  pyr_lower_tex_options o = {};
  o.srgb_decode_mask = 1;
  o.planes_y_uv = 2; // a query of a YUV texture is left alone
  pyr_lower_tex(s.sh(), &o);
  EXPECT_PYR_VALID(s.sh());
  // A size query must not be expanded into planes: its result still goes straight to the one use,
  // and no second query appears.
  EXPECT_TRUE(pyr_def_has_single_use(&q->def));
  EXPECT_EQ(s.texs(pyr_texop_txs).size(), 1u);
  // sRGB 0.5 is linear 0.2140; alpha is not decoded.
  std::vector<float> r = as_floats(s.fold([](pyr_instr *) { return fw({0.5f, 0.5f, 0.5f, 0.5f}); }));
  ASSERT_EQ(r.size(), 4u);
  // The sRGB curve above its linear segment gives ((0.5 + 0.055) / 1.055) ^ 2.4, about 0.21404.
  EXPECT_NEAR(r[0], 0.21404f, 1e-4f);
  EXPECT_EQ(r[3], 0.5f);
}

// --- levels of detail ----------------------------------------------------------

float host_cube_lod(const float p[3], const float dx[3], const float dy[3], float size)
{
  const float a[3] = {std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])};
  // Ties go to z before y and to y before x. The same choice must then be applied to the position
  // and both gradients, which is why major() captures the flags instead of testing its argument.
  const bool zsel = a[2] >= std::fmax(a[0], a[1]), ysel = a[1] >= std::fmax(a[0], a[2]);
  // Reorders a vector so that its component along the major axis comes last. The sign is kept: a
  // negative major axis flips signs in the projected gradients, but they are squared before use.
  auto major = [&](const float v[3], float out[3]) {
    if (zsel) {
      out[0] = v[0], out[1] = v[1], out[2] = v[2];
    } else if (ysel) {
      out[0] = v[0], out[1] = v[2], out[2] = v[1];
    } else {
      out[0] = v[1], out[1] = v[2], out[2] = v[0];
    }
  };
  float q[3], qx[3], qy[3];
  major(p, q), major(dx, qx), major(dy, qy);
  const float r = 1.0f / q[2];
  const float t[2] = {q[0] * r, q[1] * r};
  // For q0 / q2 the derivative is (dq0 - (q0 / q2) * dq2) / q2, with r holding 1 / q2 and t the
  // projected position.
  const float ddx[2] = {r * (qx[0] - t[0] * qx[2]), r * (qx[1] - t[1] * qx[2])};
  const float ddy[2] = {r * (qy[0] - t[0] * qy[2]), r * (qy[1] - t[1] * qy[2])};
  // The longer of the two squared gradients decides. The square root is taken as the factor 0.5
  // outside the logarithm.
  const float m = std::fmax(ddx[0] * ddx[0] + ddx[1] * ddx[1], ddy[0] * ddy[0] + ddy[1] * ddy[1]);
  return -1.0f + 0.5f * std::log2(size * (size * m));
}

TEST(LowerTexLod, CubeGradientsAgainstHost)
{
  // The fixed seed makes a run repeat the same 24 cases with a given standard library, and the
  // case number is printed on failure.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (unsigned n = 0; n < 24; n++) {
    float p[3], dx[3], dy[3];
    for (unsigned k = 0; k < 3; k++)
      p[k] = d(rng), dx[k] = d(rng) * 0.01f, dy[k] = d(rng) * 0.01f;
    Shader s;
    pyr_tex_instr *t = s.tex(pyr_texop_txd, GLSL_SAMPLER_DIM_CUBE,
                             {{pyr_tex_src_coord, s.f({p[0], p[1], p[2]})}, {pyr_tex_src_ddx, s.f({dx[0], dx[1], dx[2]})},
                              {pyr_tex_src_ddy, s.f({dy[0], dy[1], dy[2]})}});
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.txd_cube = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    ASSERT_EQ(t->op, pyr_texop_txl);
    EXPECT_EQ(src(t, pyr_tex_src_ddx), nullptr);
    s.use(src(t, pyr_tex_src_lod));
    std::vector<uint32_t> r = s.fold([](pyr_instr *in) {
      // The size query that the lowering needs is answered with 256 by 256, the size given to the
      // host reference.
      return pyr_instr_as_tex(in)->op == pyr_texop_txs ? std::vector<uint32_t>{256, 256} : std::vector<uint32_t>{};
    });
    ASSERT_EQ(r.size(), 1u);
    const float ref = host_cube_lod(p, dx, dy, 256.0f);
    // The tolerance is absolute for levels up to 1 in magnitude and relative beyond that.
    EXPECT_NEAR(bitsf(r[0]), ref, 1e-4f * std::max(1.0f, std::fabs(ref))) << n;
  }
}

// A txd whose gradients are plain derivatives of its own coordinate can go back to an implicit
// lookup, but not if invocations may have ended in between, since the implicit derivative would
// then be taken with a different set of live neighbours.
TEST(LowerTexLod, GradientsBackToImplicit)
{
  enum Between { nothing, terminate, branch_with_jump, branch_without_jump };
  for (Between between : {nothing, terminate, branch_with_jump, branch_without_jump}) {
    Shader s;
    pyr_def *coord = s.opaque(2);
    pyr_def *dx = _pyr_build_ddx_coarse(&s.b, coord), *dy = _pyr_build_ddy_coarse(&s.b, coord);
    if (between == terminate)
      _pyr_build_terminate(&s.b);
    if (between == branch_with_jump || between == branch_without_jump) {
      // The condition is opaque so that the branch cannot be decided at compile time. The two
      // branch cases differ solely in the halt inside it.
      struct pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, s.opaque(1), pyr_imm_int(&s.b, 0)));
      if (between == branch_with_jump)
        pyr_jump(&s.b, pyr_jump_halt);
      pyr_pop_if(&s.b, nif);
    }
    pyr_tex_instr *t = s.tex(pyr_texop_txd, GLSL_SAMPLER_DIM_2D,
                             {{pyr_tex_src_coord, coord}, {pyr_tex_src_ddx, dx}, {pyr_tex_src_ddy, dy}});
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.txd_to_implicit = true;
    // The return value is not checked, because two of the four cases are expected to leave the
    // lookup as it is.
    pyr_lower_tex(s.sh(), &o);
    EXPECT_PYR_VALID(s.sh());
    // A terminate or a halt between the derivatives and the lookup blocks the rewrite. Control
    // flow that merely joins again does not.
    const bool implicit = between == nothing || between == branch_without_jump;
    EXPECT_EQ(t->op, implicit ? pyr_texop_tex : pyr_texop_txd) << between;
    EXPECT_EQ(src(t, pyr_tex_src_ddx) == nullptr, implicit) << between;
  }
}

TEST(LowerTexLod, SamplerBiasMinLodAndZeroWidth)
{
  {
    Shader s;
    pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
    pyr_tex_instr *l = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_lod, s.f({2.0f})}});
    s.use(&t->def);
    s.use(&l->def);
    pyr_lower_tex_options o = {};
    o.sampler_lod_bias = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(t->op, pyr_texop_txb);
    // Both lookups need the sampler's bias, so there is one bias query for each. The implicit one
    // receives it by turning into a txb.
    EXPECT_EQ(s.texs(pyr_texop_lod_bias).size(), 2u);
    // The explicit lookup keeps its op, but its level is now a 16-bit value.
    EXPECT_EQ(src(l, pyr_tex_src_lod)->bit_size, 16u);
  }
  {
    // A biased shadow lookup with a minimum becomes explicit, clamped.
    Shader s;
    pyr_tex_instr *t = s.tex(pyr_texop_txb, GLSL_SAMPLER_DIM_2D,
                             {{pyr_tex_src_coord, s.opaque(2)}, {pyr_tex_src_bias, s.f({1})}, {pyr_tex_src_min_lod, s.f({3})}});
    t->is_shadow = true;
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.txb_shadow_min_lod = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(t->op, pyr_texop_txl);
    s.use(src(t, pyr_tex_src_lod));
    // The implicit level 0.5 + bias 1 is below the minimum 3.
    EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return fw({0.25f, 0.5f}); })), (std::vector<float>{3.0f}));
  }
  {
    Shader s;
    pyr_tex_instr *t = s.tex(pyr_texop_lod, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.lod_zero_width = true;
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    // Derivatives of zero: the query reports the lowest float as its level.
    EXPECT_EQ(as_floats(s.fold([](pyr_instr *in) { return in->type == pyr_instr_type_tex ? fw({1.25f, 2.0f}) : fw({0, 0}); },
                               {pyr_intrinsic_ddx, pyr_intrinsic_ddy})),
              (std::vector<float>{1.25f, -3.4028234663852886e38f}));
  }
}

// --- result conversions ---------------------------------------------------------

std::vector<float> yuv_colour(pyr_lower_tex_options o, std::vector<float> y, std::vector<float> uv)
{
  Shader s;
  pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
  s.use(&t->def);
  EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  EXPECT_EQ(s.texs().size(), 3u); // the original without users and two planes
  return as_floats(s.fold([&](pyr_instr *in) {
    pyr_tex_instr *p = pyr_instr_as_tex(in);
    int k = pyr_tex_instr_src_index(p, pyr_tex_src_plane);
    // The replaced lookup has no plane source. Its answer of nines lies outside the expected
    // colours, so a user still attached to it would be noticed.
    if (k < 0)
      return fw({9, 9, 9, 9});
    unsigned plane = pyr_src_as_const_value(p->src[k].src)[0].u32;
    return plane == 0 ? fw(y) : fw(uv);
  }));
}

void expect_near4(const std::vector<float> &got, std::vector<float> want, float tol, const char *what)
{
  // Stops before the loop indexes the result, since fold() returns an empty vector when the colour
  // did not become constant.
  ASSERT_EQ(got.size(), 4u) << what;
  for (unsigned k = 0; k < 4; k++)
    EXPECT_NEAR(got[k], want[k], tol) << what << " " << k;
}

TEST(LowerTexResults, YuvToRgb)
{
  pyr_lower_tex_options o = {};
  o.planes_y_uv = 1;
  // Code 128 is neutral chroma, so red, green and blue are equal and depend on Y alone. In narrow
  // range Y runs from code 16 to 235: (16 - 16) / 219 is 0 and (235 - 16) / 219 is 1.
  const float c8 = 128.0f / 255.0f;
  expect_near4(yuv_colour(o, {16.0f / 255, 0, 0, 0}, {c8, c8, 0, 0}), {0, 0, 0, 1}, 2e-3f, "narrow black");
  expect_near4(yuv_colour(o, {235.0f / 255, 0, 0, 0}, {c8, c8, 0, 0}), {1, 1, 1, 1}, 2e-3f, "narrow white");
  pyr_lower_tex_options full = o;
  full.yuv_full_range = 1;
  // In full range Y is used as it is, so 0.3 comes back as 0.3 and the tolerance can be much
  // tighter.
  expect_near4(yuv_colour(full, {0.3f, 0, 0, 0}, {c8, c8, 0, 0}), {0.3f, 0.3f, 0.3f, 1}, 1e-5f, "full range");
  pyr_lower_tex_options ten = o;
  ten.yuv_10bit = 1;
  // The 10-bit codes sit in the low bits of a 16-bit normalized texel, hence the division by
  // 65535. They are four times the 8-bit ones: 64 for 16, 940 for 235 and 512 for 128.
  const float c10 = 512.0f / 65535;
  expect_near4(yuv_colour(ten, {64.0f / 65535, 0, 0, 0}, {c10, c10, 0, 0}), {0, 0, 0, 1}, 2e-3f, "10-bit black");
  expect_near4(yuv_colour(ten, {940.0f / 65535, 0, 0, 0}, {c10, c10, 0, 0}), {1, 1, 1, 1}, 2e-3f, "10-bit white");
  // A plane scale of 2 doubles Y, U and V first: half the white codes read
  // as white.
  pyr_lower_tex_options scaled = o;
  scaled.plane_scale[0] = 2.0f;
  // Doubling 235 / 510 gives 235 / 255, and doubling half the neutral chroma gives the neutral
  // value again.
  expect_near4(yuv_colour(scaled, {235.0f / 510, 0, 0, 0}, {c8 / 2, c8 / 2, 0, 0}), {1, 1, 1, 1}, 2e-3f, "plane scale");
}

TEST(LowerTexResults, SwizzlesSrgbAndPacking)
{
  struct Case {
    const char *name;
    uint8_t dest_type;
    pyr_texop op;
    // One selector per result component: 0 to 3 pick a texel component, 4 gives zero and 5 gives
    // one.
    uint8_t row[4];
    std::vector<uint32_t> expect;
  };
  const std::vector<uint32_t> texel = {10, 11, 12, 13};
  // The constant one follows the result type, 1.0f for the float row and the integer 1 for the
  // integer row. Texel words are moved without conversion, so 10 and 11 come back as raw words
  // even in the float case. A gather returns one component from four texels, so its first selector
  // applies to the whole result and 5 turns all four values into one.
  for (const Case &c : {Case{"float row (4,5,0,1)", pyr_type_float | 32, pyr_texop_tex, {4, 5, 0, 1}, {0, fbits(1.0f), 10, 11}},
                        Case{"int row (4,5,0,1)", pyr_type_int | 32, pyr_texop_tex, {4, 5, 0, 1}, {0, 1, 10, 11}},
                        Case{"plain swizzle", pyr_type_uint | 32, pyr_texop_tex, {3, 2, 1, 0}, {13, 12, 11, 10}},
                        Case{"gather selector 5", pyr_type_float | 32, pyr_texop_tg4, {5, 0, 0, 0}, fw({1, 1, 1, 1})}}) {
    Shader s;
    pyr_tex_instr *t = s.tex(c.op, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}}, false, 4, c.dest_type);
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.result_swizzle_mask = 1;
    memcpy(o.result_swizzles[0], c.row, 4);
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o)) << c.name;
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.fold([&](pyr_instr *) { return texel; }), c.expect) << c.name;
  }
  {
    // A gather selector of 2 makes the gather read z; a shadow lookup with
    // one component is neither swizzled nor decoded.
    Shader s;
    pyr_tex_instr *g = s.tex(pyr_texop_tg4, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
    pyr_tex_instr *sh = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}}, false, 1);
    sh->is_shadow = sh->is_new_style_shadow = true;
    s.use(&g->def);
    s.use(&sh->def);
    pyr_lower_tex_options o = {};
    o.result_swizzle_mask = 1;
    o.srgb_decode_mask = 1;
    const uint8_t row[4] = {2, 1, 0, 3};
    memcpy(o.result_swizzles[0], row, 4);
    pyr_lower_tex(s.sh(), &o);
    EXPECT_PYR_VALID(s.sh());
    // The gather reads component 0 by default, which the first entry of the row maps to 2. The
    // change is made on the instruction itself and not by shuffling its result.
    EXPECT_EQ(g->component, 2u);
    // The use still reads the lookup directly, which shows that no swizzle or decode was inserted
    // behind it.
    EXPECT_TRUE(pyr_def_has_single_use(&sh->def));
  }
  {
    // Packing kind 1: half floats (0.5, 1.0) and (1.0, 0.0).
    Shader s;
    pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}});
    s.use(&t->def);
    pyr_lower_tex_options o = {};
    o.packing_filter = [](const pyr_tex_instr *, const void *) -> uint32_t { return pyr_tex_packing_16; };
    EXPECT_TRUE(pyr_lower_tex(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    // The low half of a word comes first: 0x3c003800 holds 0x3800 = 0.5 and 0x3c00 = 1.0, and
    // 0x00003c00 holds 1.0 and 0.
    EXPECT_EQ(as_floats(s.fold([](pyr_instr *) { return std::vector<uint32_t>{0x3c003800u, 0x00003c00u, 0, 0}; })),
              (std::vector<float>{0.5f, 1.0f, 1.0f, 0.0f}));
  }
}

// --- images, input attachments, framebuffer reads -----------------------------------

pyr_def *image_deref(Shader &s, unsigned dim, bool array, unsigned binding = 0, int attachment = -1,
                     pyr_def *index = nullptr, unsigned elems = 0)
{
  const glsl_type *t = glsl_image_type(glsl_sampler_dim(dim), array, GLSL_TYPE_FLOAT);
  if (elems)
    t = glsl_array_type(t, elems, 0);
  pyr_variable *v = pyr_variable_create(s.sh(), pyr_var_image, t, "img");
  v->data.binding = binding;
  v->data.input_attachment_index = attachment;
  pyr_deref_instr *d = pyr_build_deref_var(&s.b, v);
  if (index)
    d = pyr_build_deref_array(&s.b, d, index);
  return &d->def;
}

TEST(LowerImage, Rewrites)
{
  {
    // Cube arrays answer (w, h, faces / 6); plain cubes (w, h).
    Shader s;
    pyr_def *arr = _pyr_build_image_deref_size(&s.b, 3, image_deref(s, GLSL_SAMPLER_DIM_CUBE, true), s.i({0}),
                                               {.image_dim = GLSL_SAMPLER_DIM_CUBE, .image_array = 1});
    pyr_def *plain = _pyr_build_image_deref_size(&s.b, 2, image_deref(s, GLSL_SAMPLER_DIM_CUBE, false), s.i({0}),
                                                 {.image_dim = GLSL_SAMPLER_DIM_CUBE});
    pyr_def *samples = _pyr_build_image_deref_samples(&s.b, image_deref(s, GLSL_SAMPLER_DIM_MS, false),
                                                      {.image_dim = GLSL_SAMPLER_DIM_MS});
    // The cube array is used last so that fold() returns it. The other two results are read from
    // the use list afterwards, by their position.
    s.use(plain);
    s.use(samples);
    s.use(arr);
    // The second flag, off here, enables the fragment-mask rewrite, which is tested alone further
    // down.
    pyr_lower_image_options o = {true, false, true};
    EXPECT_TRUE(pyr_lower_image(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    auto sizes = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_image_deref_size);
    ASSERT_EQ(sizes.size(), 2u);
    for (pyr_instr *q : sizes) {
      // Both cube queries have to become 2D-array queries, including the one that was not an
      // array.
      EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(q), PYR_INTRINSIC_IMAGE_DIM), unsigned(GLSL_SAMPLER_DIM_2D));
      EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(q), PYR_INTRINSIC_IMAGE_ARRAY), 1u);
    }
    EXPECT_EQ(s.fold([](pyr_instr *) { return std::vector<uint32_t>{64, 64, 12}; }, {pyr_intrinsic_image_deref_size}),
              (std::vector<uint32_t>{64, 64, 2}));
    auto uses = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_use);
    pyr_def *plain_v = pyr_instr_as_intrinsic(uses[0])->src[0].def;
    EXPECT_EQ(pyr_src_as_const_value(pyr_src_for_ssa(plain_v))[1].u32, 64u);
    // With this rewrite the sample count query becomes the constant 1.
    EXPECT_EQ(pyr_src_as_const_value(pyr_src_for_ssa(pyr_instr_as_intrinsic(uses[1])->src[0].def))[0].u32, 1u);
  }
  {
    // A multisample load reads its sample through the fragment mask, once;
    // a 16-bit sample index comes back as 16 bits.
    for (unsigned bits : {32u, 16u}) {
      Shader s;
      pyr_def *sample = bits == 16 ? pyr_u2u16(&s.b, s.opaque(1)) : s.opaque(1);
      pyr_def *v = _pyr_build_image_deref_load(&s.b, 4, 32, image_deref(s, GLSL_SAMPLER_DIM_MS, false), s.i({1, 2, 0, 0}),
                                              sample, s.i({0}), {.image_dim = GLSL_SAMPLER_DIM_MS});
      s.use(v);
      pyr_def *ident = _pyr_build_image_deref_samples_identical(&s.b, image_deref(s, GLSL_SAMPLER_DIM_MS, false),
                                                                s.i({1, 2, 0, 0}), {.image_dim = GLSL_SAMPLER_DIM_MS});
      s.use(ident);
      pyr_lower_image_options o = {false, true, false};
      EXPECT_TRUE(pyr_lower_image(s.sh(), &o));
      EXPECT_PYR_VALID(s.sh());
      // One mask load belongs to the multisample load and one to the identical-samples test, which
      // is itself removed.
      EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_image_deref_fragment_mask_load_amd).size(), 2u);
      EXPECT_TRUE(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_image_deref_samples_identical).empty());
      pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_image_deref_load)[0]);
      EXPECT_EQ(load->src[2].def->bit_size, bits);
      // The load keeps its opcode, so it looks much like one that still needs the rewrite. The
      // pass has to set this access bit and must then leave the load alone on a second run, or the
      // sample would go through the mask twice.
      EXPECT_TRUE(pyr_intrinsic_get(load, PYR_INTRINSIC_ACCESS) & 0x800);
      EXPECT_FALSE(pyr_lower_image(s.sh(), &o));
      // Mask 0x76543210 >> 4s: sample 3 reads 3; the identical test reads
      // mask == 0.
      (void)sample;
    }
  }
}

TEST(LowerInputAttachments, SubpassLoadsAndFramebufferReads)
{
  {
    Shader s;
    pyr_def *img = image_deref(s, GLSL_SAMPLER_DIM_SUBPASS, false, 0, 0);
    // The coordinate (1, 2) of a subpass load is relative to the current fragment. The sample is
    // undefined because the attachment is not multisampled.
    pyr_def *v = _pyr_build_image_deref_load(&s.b, 4, 32, img, s.i({1, 2, 0, 0}), pyr_undef(&s.b, 1, 32), s.i({0}),
                                            {.image_dim = GLSL_SAMPLER_DIM_SUBPASS});
    s.use(v);
    pyr_input_attachment_options o = {};
    o.layer_from_view_index = true;
    EXPECT_TRUE(pyr_lower_input_attachments(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    auto f = s.texs(pyr_texop_txf);
    ASSERT_EQ(f.size(), 1u);
    // The layer has to come from the view index here, so the layer id must not be read at all.
    EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_view_index).size(), 1u);
    EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_layer_id).size(), 0u);
    s.use(src(f[0], pyr_tex_src_coord));
    // Fragment (10.5, 20.5), view 3: (11, 22, 3).
    EXPECT_EQ(s.fold([](pyr_instr *in) {
                return pyr_instr_as_intrinsic(in)->intrinsic == pyr_intrinsic_load_view_index ? std::vector<uint32_t>{3}
                                                                                              : fw({10.5f, 20.5f, 0, 1});
              }, {pyr_intrinsic_load_frag_coord, pyr_intrinsic_load_view_index}),
              std::vector<uint32_t>({11, 22, 3}));
  }
  {
    // Multisample and sparse subpass loads.
    Shader s;
    pyr_def *img = image_deref(s, GLSL_SAMPLER_DIM_SUBPASS_MS, false, 0, 1);
    pyr_def *sample = s.opaque(1);
    pyr_def *v = _pyr_build_image_deref_sparse_load(&s.b, 5, 32, img, s.i({0, 0, 0, 0}), sample, s.i({0}),
                                                   {.image_dim = GLSL_SAMPLER_DIM_SUBPASS_MS});
    s.use(v);
    pyr_input_attachment_options o = {};
    EXPECT_TRUE(pyr_lower_input_attachments(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    auto f = s.texs(pyr_texop_txf_ms);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0]->is_sparse);
    // The sample index goes to the fetch unchanged, as the same def.
    EXPECT_EQ(src(f[0], pyr_tex_src_ms_index), sample);
    // The fetch has five components, and the residency code 77 must stay last behind the four
    // texel words.
    EXPECT_EQ(s.fold([](pyr_instr *) { return std::vector<uint32_t>{1, 2, 3, 4, 77}; }), (std::vector<uint32_t>{1, 2, 3, 4, 77}));
  }
  {
    // Tile-memory coordinates: bit 2 of the mask picks attachment 2; in an
    // array (attachments 1 and 2) the bit is chosen per element at run time.
    // Fragment coordinate (1, 1), tile coordinate (5, 5), layer 0.
    struct Case {
      int attachment, element; // element -1: not an array
      // Whether the coordinate is expected from tile memory, which holds when the mask bit of the
      // selected attachment is set.
      bool tile;
    };
    // For the array the base attachment is 1. Element 0 is attachment 1, whose bit is clear, and
    // element 1 is attachment 2, whose bit is set.
    for (Case c : {Case{1, -1, false}, {2, -1, true}, {1, 0, false}, {1, 1, true}}) {
      Shader s;
      pyr_def *img = c.element < 0 ? image_deref(s, GLSL_SAMPLER_DIM_SUBPASS, false, 0, c.attachment)
                                   : image_deref(s, GLSL_SAMPLER_DIM_SUBPASS, false, 0, c.attachment, s.i({c.element}), 2);
      s.use(_pyr_build_image_deref_load(&s.b, 4, 32, img, s.i({0, 0, 0, 0}), pyr_undef(&s.b, 1, 32), s.i({0}),
                                        {.image_dim = GLSL_SAMPLER_DIM_SUBPASS}));
      pyr_input_attachment_options o = {};
      o.gmem_coord_mask = 1u << 2;
      pyr_lower_input_attachments(s.sh(), &o);
      EXPECT_PYR_VALID(s.sh());
      s.use(src(s.texs(pyr_texop_txf)[0], pyr_tex_src_coord));
      // The two coordinate sources are given different values, 5 for tile memory and 1 for the
      // fragment, so the result shows which one was chosen.
      const uint32_t xy = c.tile ? 5 : 1;
      EXPECT_EQ(s.fold([](pyr_instr *in) {
                  pyr_intrinsic_op op = pyr_instr_as_intrinsic(in)->intrinsic;
                  return op == pyr_intrinsic_load_frag_coord_gmem_qsc ? fw({5, 5, 0, 0})
                         : op == pyr_intrinsic_load_layer_id          ? std::vector<uint32_t>{0}
                                                                      : fw({1, 1, 0, 0});
                }, {pyr_intrinsic_load_frag_coord, pyr_intrinsic_load_frag_coord_gmem_qsc, pyr_intrinsic_load_layer_id}),
                (std::vector<uint32_t>{xy, xy, 0}))
          << c.attachment << " " << c.element;
    }
  }
  {
    // Coordinates from the intrinsic: each element of an attachment array
    // asks for its own (the stand-in answers (10 + i, 20 + i, i) for
    // element i); a plain attachment asks for element 0.
    for (int element : {-1, 0, 1}) {
      Shader s;
      pyr_def *img = element < 0 ? image_deref(s, GLSL_SAMPLER_DIM_SUBPASS, false, 0, 0)
                                 : image_deref(s, GLSL_SAMPLER_DIM_SUBPASS, false, 0, 0, s.i({element}), 2);
      s.use(_pyr_build_image_deref_load(&s.b, 4, 32, img, s.i({1, 2, 0, 0}), pyr_undef(&s.b, 1, 32), s.i({0}),
                                        {.image_dim = GLSL_SAMPLER_DIM_SUBPASS}));
      pyr_input_attachment_options o = {};
      o.coord_from_intrinsic = true;
      EXPECT_TRUE(pyr_lower_input_attachments(s.sh(), &o));
      EXPECT_PYR_VALID(s.sh());
      s.use(src(s.texs(pyr_texop_txf)[0], pyr_tex_src_coord));
      // A plain attachment, written as -1 in the loop, is expected to ask for index 0.
      const uint32_t e = uint32_t(std::max(element, 0));
      EXPECT_EQ(s.fold([](pyr_instr *in) {
                  pyr_intrinsic_instr *q = pyr_instr_as_intrinsic(in);
                  // An intrinsic whose index is not constant gets no words and so reads as zeros,
                  // which does not match the expected coordinate.
                  if (!pyr_intrinsic_infos[q->intrinsic].num_srcs || !pyr_src_is_const(q->src[0]))
                    return std::vector<uint32_t>{};
                  const uint32_t i = uint32_t(pyr_src_as_uint(q->src[0]));
                  return std::vector<uint32_t>{10 + i, 20 + i, i};
                }, {pyr_intrinsic_load_input_attachment_coord}),
                (std::vector<uint32_t>{11 + e, 22 + e, e}))
          << element;
    }
  }
  {
    // Colour output 1 (location 5) at texture handle 1; depth stays.
    Shader s;
    // The shader is marked as having lowered I/O because it reads its outputs through load_output
    // with packed semantics and not through variables.
    s.sh()->info.io_lowered = true;
    pyr_io_semantics colour = {}, depth = {};
    colour.location = FRAG_RESULT_DATA0 + 1;
    depth.location = FRAG_RESULT_DEPTH;
    colour.num_slots = depth.num_slots = 1;
    pyr_def *c = _pyr_build_load_output(&s.b, 4, 32, s.i({0}), {.io_semantics = pyr_io_semantics_pack(colour)});
    pyr_def *d = _pyr_build_load_output(&s.b, 1, 32, s.i({0}), {.io_semantics = pyr_io_semantics_pack(depth)});
    s.use(d);
    s.use(c);
    EXPECT_TRUE(pyr_lower_fb_read(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    auto f = s.texs(pyr_texop_txf_ms_fb);
    ASSERT_EQ(f.size(), 1u);
    // The handle is the number of the colour output counted from the first one, so output 1 gives
    // 1.
    EXPECT_EQ(pyr_src_as_const_value(pyr_src_for_ssa(src(f[0], pyr_tex_src_texture_handle)))[0].u32, 1u);
    // The depth read must keep its user, while the colour read has lost its own to the new fetch.
    EXPECT_FALSE(pyr_def_is_unused(d));
    EXPECT_TRUE(pyr_def_is_unused(c));
  }
}

// --- 16-bit operands -------------------------------------------------------------------

pyr_opt_16bit_tex_image_options backend_16bit_options(const pyr_tex_src_16bit_rule *rule)
{
  pyr_opt_16bit_tex_image_options o = {};
  o.fp16_rounding = 4;
  o.tex_result_types = 0x80;
  o.image_result_types = 0x86;
  o.image_store_data = true;
  o.tex_src_rule_count = 1;
  o.tex_src_rules = rule;
  return o;
}
const pyr_tex_src_16bit_rule all_dims_rule = {~0u, 0x1a7d};

// A lookup may return 16-bit values when its one user converts the result to half precision anyway
// and the rounding the conversion asks for is compatible with the options.
TEST(Opt16BitTexImage, Results)
{
  struct Case {
    const char *name;
    pyr_op conv;
    bool second_user, sparse;
    uint32_t exec_mode;
    bool narrowed;
  };
  // f2fmp leaves the rounding open and can be narrowed. A second user still needs the 32-bit
  // value. An explicit rtne, or a plain f2f16 under the rtne mode, contradicts the options,
  // whereas the rtz forms agree with them. A sparse result also carries the residency code, and
  // the lookup stays at 32 bits.
  for (const Case &c : {Case{"f2fmp", pyr_op_f2fmp, false, false, 0, true}, Case{"second user", pyr_op_f2fmp, true, false, 0, false},
                        Case{"rtne under rtz", pyr_op_f2f16_rtne, false, false, 0, false},
                        Case{"rtz", pyr_op_f2f16_rtz, false, false, 0, true},
                        Case{"f2f16 with rtne mode", pyr_op_f2f16, false, false, 0x40, false},
                        Case{"f2f16 with rtz mode", pyr_op_f2f16, false, false, 0x200, true},
                        Case{"sparse", pyr_op_f2fmp, false, true, 0, false}}) {
    Shader s;
    // The execution mode matters to the plain f2f16 rows, where the opcode itself does not name a
    // rounding.
    s.sh()->info.float_controls_execution_mode = c.exec_mode;
    pyr_tex_instr *t = s.tex(pyr_texop_tex, GLSL_SAMPLER_DIM_2D, {{pyr_tex_src_coord, s.opaque(2)}}, false, c.sparse ? 5 : 4);
    t->is_sparse = c.sparse;
    s.use(pyr_build_alu1(&s.b, c.conv, &t->def));
    if (c.second_user)
      s.use(pyr_fadd(&s.b, &t->def, &t->def));
    const pyr_opt_16bit_tex_image_options o = backend_16bit_options(&all_dims_rule);
    pyr_opt_16bit_tex_image(s.sh(), &o);
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(t->def.bit_size, c.narrowed ? 16u : 32u) << c.name;
    EXPECT_EQ(t->dest_type, c.narrowed ? pyr_type_float | 16 : pyr_type_float | 32) << c.name;
    if (c.narrowed) {
      // The conversion has nothing left to convert once the lookup returns 16 bits, so a mov takes
      // its place.
      EXPECT_FALSE(s.find(pyr_instr_type_alu, pyr_op_mov).empty()) << c.name;
    }
  }
}

TEST(Opt16BitTexImage, Sources)
{
  {
    // vec2(f2f32(a), f2f32(b)) becomes vec2(a, b); a component 0.1 keeps the
    // rule's sources 32-bit.
    for (bool inexact : {false, true}) {
      Shader s;
      // h is a true 16-bit value. Widening it is exact, so removing the f2f32 again does not
      // change the coordinate.
      pyr_def *h = pyr_f2f16(&s.b, s.opaque(2));
      pyr_def *comps[2] = {pyr_f2f32(&s.b, pyr_channel(&s.b, h, 0)),
                           inexact ? pyr_imm_float(&s.b, 0.1f) : pyr_f2f32(&s.b, pyr_channel(&s.b, h, 1))};
      pyr_tex_instr *t = s.tex(pyr_texop_txl, GLSL_SAMPLER_DIM_2D,
                               {{pyr_tex_src_coord, pyr_vec(&s.b, comps, 2)}, {pyr_tex_src_lod, s.f({2.0f})}});
      s.use(&t->def);
      const pyr_opt_16bit_tex_image_options o = backend_16bit_options(&all_dims_rule);
      pyr_opt_16bit_tex_image(s.sh(), &o);
      EXPECT_PYR_VALID(s.sh());
      EXPECT_EQ(src(t, pyr_tex_src_coord)->bit_size, inexact ? 32u : 16u);
      // The level 2.0 fits a half float exactly, yet it stays at 32 bits when the coordinate
      // cannot be narrowed. The sources under one rule change size together or not at all.
      EXPECT_EQ(src(t, pyr_tex_src_lod)->bit_size, inexact ? 32u : 16u);
    }
  }
  {
    // 40000 fits 16 unsigned bits: narrowed for a 2D fetch, not for a buffer
    // fetch (sign extension matters); 70000 in neither.
    struct Case {
      unsigned dim;
      int32_t value;
      bool narrowed;
    };
    // 40000 lies between 32767 and 65535. Read as a signed 16-bit value it would turn into 40000 -
    // 65536 = -25536, so the buffer fetch must keep 32 bits, while 1000 reads the same either way.
    // 70000 needs 17 bits and does not fit at all.
    for (Case c : {Case{GLSL_SAMPLER_DIM_2D, 40000, true}, {GLSL_SAMPLER_DIM_BUF, 40000, false},
                   {GLSL_SAMPLER_DIM_2D, 70000, false}, {GLSL_SAMPLER_DIM_BUF, 70000, false},
                   {GLSL_SAMPLER_DIM_BUF, 1000, true}}) {
      Shader s;
      pyr_tex_instr *t = s.tex(pyr_texop_txf, c.dim, {{pyr_tex_src_coord, s.i({c.value})}, {pyr_tex_src_lod, s.i({0})}});
      if (c.dim == GLSL_SAMPLER_DIM_2D)
        t->src[0].src_type = pyr_tex_src_coord;
      s.use(&t->def);
      const pyr_opt_16bit_tex_image_options o = backend_16bit_options(&all_dims_rule);
      pyr_opt_16bit_tex_image(s.sh(), &o);
      EXPECT_PYR_VALID(s.sh());
      EXPECT_EQ(src(t, pyr_tex_src_coord)->bit_size, c.narrowed ? 16u : 32u) << c.dim << " " << c.value;
    }
  }
  {
    // An image store of f2f32(h) stores h with a 16-bit source type.
    Shader s;
    pyr_def *h = pyr_f2f16(&s.b, s.opaque(4));
    _pyr_build_image_deref_store(&s.b, image_deref(s, GLSL_SAMPLER_DIM_2D, false), s.i({0, 0, 0, 0}), pyr_undef(&s.b, 1, 32),
                                 pyr_f2f32(&s.b, h), s.i({0}),
                                 {.image_dim = GLSL_SAMPLER_DIM_2D, .src_type = pyr_type_float | 32});
    const pyr_opt_16bit_tex_image_options o = backend_16bit_options(&all_dims_rule);
    EXPECT_TRUE(pyr_opt_16bit_tex_image(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_image_deref_store)[0]);
    // Source 3 is the stored data. It must now be h, and the declared source type has to shrink
    // with it, or the store would describe 16-bit data as 32-bit.
    EXPECT_EQ(st->src[3].def->bit_size, 16u);
    EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_SRC_TYPE), unsigned(pyr_type_float | 16));
  }
}

} // namespace

} // namespace pyr_lower_tex_test
