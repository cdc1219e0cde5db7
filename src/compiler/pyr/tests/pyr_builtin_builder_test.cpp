// Built-in math and format builders, evaluated on constants by a small
// straight-line evaluator (the constant evaluator where its opcode families
// are done, the comparisons, selections, dot products and vectors here).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "compiler/pyr/pyr_builtin_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_validate.h"

namespace pyr_builtin_builder_test {

namespace {

using vals = std::vector<pyr_const_value>;

// Widens a constant of the given bit size to double, so the comparisons and dot products below
// need one code path for 16, 32 and 64 bits.
double as_f(pyr_const_value v, unsigned bits) { return pyr_const_value_as_float(v, bits); }

// Walks one block in order and keeps the component values of each constant and ALU result in env,
// keyed by its def. Other instruction types get no entry, so reading a value that depends on one
// throws from env.at.
struct evaluator {
  std::map<const pyr_def *, vals> env;
  // Float controls mode, passed on to pyr_eval_const_opcode; the opcodes handled by hand do not
  // look at it.
  uint32_t fc = 0;

  // Reads n components through the source's swizzle, so the opcode branches can index their
  // operands directly: swizzle {1} on {x, y} yields {y}.
  vals src_vals(const pyr_alu_instr *alu, unsigned s, unsigned n)
  {
    const vals &v = env.at(alu->src[s].src.def);
    vals r(n);
    for (unsigned c = 0; c < n; c++)
      r[c] = v[alu->src[s].swizzle[c]];
    return r;
  }

  void alu(pyr_alu_instr *alu)
  {
    const pyr_op_info &info = pyr_op_infos[alu->op];
    const unsigned nc = alu->def.num_components;
    std::vector<vals> srcs;
    // An input size of 0 marks a per-component operand, which then has as many components as the
    // result. A dot product has a fixed input size instead, since its single result says nothing
    // about the operand width.
    for (unsigned s = 0; s < info.num_inputs; s++)
      srcs.push_back(src_vals(alu, s, info.input_sizes[s] ? info.input_sizes[s] : nc));
    vals out(nc);
    const unsigned in_bits = alu->src[0].src.def->bit_size;
    // The operand width comes from the first source because a comparison's result is a boolean.
    // Working on doubles keeps the NaN rules: feq, flt and fge give false, fneu gives true.
    auto cmp = [&](auto f) {
      for (unsigned c = 0; c < nc; c++)
        out[c].b = f(as_f(srcs[0][c], in_bits), as_f(srcs[1][c], in_bits));
    };
    const char *name = info.name;
    if (!strcmp(name, "feq")) {
      cmp([](double a, double b) { return a == b; });
    } else if (!strcmp(name, "flt")) {
      cmp([](double a, double b) { return a < b; });
    } else if (!strcmp(name, "fge")) {
      cmp([](double a, double b) { return a >= b; });
    } else if (!strcmp(name, "fneu")) {
      cmp([](double a, double b) { return a != b; });
    } else if (!strcmp(name, "bcsel")) {
      for (unsigned c = 0; c < nc; c++)
        out[c] = srcs[0][c].b ? srcs[1][c] : srcs[2][c];
    } else if (!strncmp(name, "fdot", 4)) {
      // The prefix match covers the different vector lengths, and the length itself comes from
      // input_sizes. The sum is kept in double and rounded once to the result's size.
      const unsigned n = info.input_sizes[0];
      double sum = 0;
      for (unsigned c = 0; c < n; c++)
        sum += as_f(srcs[0][c], in_bits) * as_f(srcs[1][c], in_bits);
      out[0] = pyr_const_value_for_float(sum, alu->def.bit_size);
    } else if (!strcmp(name, "mov") || !strncmp(name, "vec", 3)) {
      // A mov copies its one source component by component, while a vecN takes component 0 of
      // source c for result c.
      for (unsigned c = 0; c < nc; c++)
        out[c] = info.num_inputs == 1 ? srcs[0][c] : srcs[c][0];
    } else {
      // The evaluator wants the width of the unsized operands, which differs from the result's in
      // a conversion: going from 32 to 16 bits must pass 32. The result's own width serves when no
      // input is unsized.
      unsigned bit_size = alu->def.bit_size;
      for (unsigned s = 0; s < info.num_inputs; s++)
        if (!pyr_alu_type_get_type_size(info.input_types[s])) {
          bit_size = alu->src[s].src.def->bit_size;
          break;
        }
      // These point into srcs, which must not grow or move before the call below.
      std::vector<pyr_const_value *> ptrs;
      for (vals &v : srcs)
        ptrs.push_back(v.data());
      pyr_eval_const_opcode(alu->op, out.data(), nc, bit_size, ptrs.data(), fc);
    }
    env[&alu->def] = out;
  }

  void run(pyr_block *block)
  {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_load_const) {
        auto *lc = pyr_instr_as_load_const(instr);
        env[&lc->def] = vals(lc->value, lc->value + lc->def.num_components);
      } else if (instr->type == pyr_instr_type_alu) {
        alu(pyr_instr_as_alu(instr));
      }
    }
  }
};

// Owns a compute shader that a test builds into and then evaluates. Tests change options after
// construction, so the member has to stay alive as long as the shader does; the destructor frees
// the shader before the members go.
struct fixture {
  pyr_compiler_options options = {};
  pyr_builder b;
  fixture() { b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, &options, "builtin"); }
  ~fixture() { ralloc_free(b.shader); }

  // Goes through the bit pattern rather than a numeric conversion, so NaN payloads and the sign of
  // -0.0 reach the shader intact.
  pyr_def *f32(std::initializer_list<float> v)
  {
    vals c;
    for (float x : v)
      c.push_back(pyr_const_value_for_uint(std::bit_cast<uint32_t>(x), 32));
    return pyr_build_imm(&b, unsigned(c.size()), 32, c.data());
  }
  pyr_def *u(std::initializer_list<uint64_t> v, unsigned bits)
  {
    vals c;
    for (uint64_t x : v)
      c.push_back(pyr_const_value_for_uint(x, bits));
    return pyr_build_imm(&b, unsigned(c.size()), bits, c.data());
  }
  // Validates the shader and evaluates the whole start block afresh on each call, so a test may
  // build more and call it again. The value must be defined in that block, and the float controls
  // are read here, so set them beforehand.
  vals eval(pyr_def *d)
  {
    EXPECT_PYR_VALID(b.shader);
    evaluator e;
    e.fc = b.shader->info.float_controls_execution_mode;
    e.run(pyr_start_block(b.impl));
    return e.env.at(d);
  }
  // Meant for 32-bit values; other widths go through pyr_const_value_as_uint or
  // pyr_const_value_as_float on the eval result.
  uint32_t bits32(pyr_def *d, unsigned c = 0) { return uint32_t(eval(d)[c].u32); }
  float f(pyr_def *d, unsigned c = 0) { return std::bit_cast<float>(bits32(d, c)); }

  // Every constant the shader loads, by bit pattern.
  std::set<uint64_t> constants(unsigned bit_size)
  {
    std::set<uint64_t> r;
    pyr_foreach_instr(instr, pyr_start_block(b.impl)) {
      if (instr->type != pyr_instr_type_load_const)
        continue;
      auto *lc = pyr_instr_as_load_const(instr);
      if (lc->def.bit_size == bit_size)
        for (unsigned c = 0; c < lc->def.num_components; c++)
          r.insert(pyr_const_value_as_uint(lc->value[c], bit_size));
    }
    return r;
  }
  // Lists the ALU opcodes in build order; constants and texture instructions leave no trace in it.
  std::vector<std::string> ops()
  {
    std::vector<std::string> r;
    pyr_foreach_instr(instr, pyr_start_block(b.impl))
      if (instr->type == pyr_instr_type_alu)
        r.push_back(pyr_op_infos[pyr_instr_as_alu(instr)->op].name);
    return r;
  }
};

float fbits(uint32_t x) { return std::bit_cast<float>(x); }

TEST(PyrMathBuilders, NextafterBitPatterns)
{
  // The payload bits 0x123 show that the NaN operand itself is returned, from either side, and not
  // a default NaN.
  const float nan = fbits(0x7fc00123);
  // Away from zero the pattern grows by one and toward zero it shrinks by one: 1.0 is 0x3f800000,
  // so the step to 2.0 gives 0x3f800001. From zero the step is the smallest denormal, or with
  // flushing the smallest normal, 0x00800000.
  struct {
    float x, y;
    uint32_t expect, expect_flushed;
  } cases[] = {
      {1.0f, 2.0f, 0x3f800001, 0x3f800001},
      {1.0f, 0.0f, 0x3f7fffff, 0x3f7fffff},
      {-1.0f, -2.0f, 0xbf800001, 0xbf800001},
      {0.0f, -1.0f, 0x80000001, 0x80800000},
      {0.0f, 1.0f, 0x00000001, 0x00800000},
      {3.0f, 3.0f, 0x40400000, 0x40400000},
      {nan, 1.0f, 0x7fc00123, 0x7fc00123},
      {1.0f, nan, 0x7fc00123, 0x7fc00123},
  };
  for (bool flush : {false, true}) {
    for (const auto &c : cases) {
      fixture t;
      t.b.shader->info.float_controls_execution_mode = flush ? uint32_t(PYR_FC_FLUSH_DENORMS_32) : 0u;
      pyr_def *r = pyr_nextafter(&t.b, t.f32({c.x}), t.f32({c.y}));
      EXPECT_EQ(t.bits32(r), flush ? c.expect_flushed : c.expect)
          << c.x << " -> " << c.y << " flush " << flush;
    }
  }
}

TEST(PyrMathBuilders, CopysignForms)
{
  for (bool float_only : {false, true}) {
    fixture t;
    t.options.float_only_copysign = float_only;
    pyr_def *r = pyr_copysign(&t.b, t.f32({2.0f, 2.0f, -3.0f}), t.f32({-0.0f, -1.0f, 1.0f}));
    vals v = t.eval(r);
    // The float-only form does not see the sign of -0.0, so 2.0 stays positive there, while the
    // other form gives -2.0.
    EXPECT_EQ(v[0].u32, float_only ? 0x40000000u : 0xc0000000u);
    EXPECT_EQ(v[1].u32, 0xc0000000u);
    EXPECT_EQ(v[2].u32, 0x40400000u);
  }
}

TEST(PyrMathBuilders, NormalizeSpecialValues)
{
  const float inf = INFINITY;
  // A zero vector stays zero instead of turning into NaN. An infinite component becomes 1 or -1
  // and the finite ones 0, and {3, 0, 4} is divided by its length 5.
  struct {
    std::vector<float> in, out;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{inf, 1, 0}, {1, 0, 0}},
      {{-inf, 0, 0}, {-1, 0, 0}},
      {{3, 0, 4}, {0.6f, 0, 0.8f}},
      {{-3}, {-1}},
  };
  for (const auto &c : cases) {
    fixture t;
    vals in;
    for (float x : c.in)
      in.push_back(pyr_const_value_for_uint(std::bit_cast<uint32_t>(x), 32));
    pyr_def *r = pyr_normalize(&t.b, pyr_build_imm(&t.b, unsigned(in.size()), 32, in.data()));
    ASSERT_EQ(r->num_components, c.in.size());
    for (unsigned i = 0; i < c.out.size(); i++)
      EXPECT_NEAR(t.f(r, i), c.out[i], 1e-6) << i;
    // Holds for the zero vector alone; EXPECT_NEAR would accept -0.0, so the bits are compared.
    if (c.in[0] == 0) {
      EXPECT_EQ(t.bits32(r, 0), 0u);
    }
  }
}

TEST(PyrMathBuilders, Atan2QuadrantEdges)
{
  const float inf = INFINITY, pi = float(M_PI);
  // Expected values are written out because some differ from the C library: std::atan2(+0, +0) is
  // 0, but here it is 3 * pi / 4.
  struct {
    float y, x, expect;
  } cases[] = {
      {+0.0f, -1.0f, pi},           {-0.0f, -1.0f, -pi},
      {inf, -inf, 3 * pi / 4},      {-inf, -inf, -3 * pi / 4},
      {inf, inf, pi / 4},           {-inf, inf, -pi / 4},
      {1.0f, 0.0f, pi / 2},         {-1.0f, 0.0f, -pi / 2},
      {0.0f, 1.0f, 0.0f},           {1.0f, 1.0f, pi / 4},
      {0.0f, 0.0f, 3 * pi / 4},     {-0.0f, -0.0f, -3 * pi / 4},
      {1.0f, -2.0f, std::atan2(1.0f, -2.0f)},
      {-1e30f, 3.0f, std::atan2(-1e30f, 3.0f)},
      {2.0f, 1e30f, std::atan2(2.0f, 1e30f)},
  };
  for (const auto &c : cases) {
    fixture t;
    pyr_def *r = pyr_atan2(&t.b, t.f32({c.y}), t.f32({c.x}));
    float got = t.f(r);
    EXPECT_NEAR(got, c.expect, 2e-5) << "atan2(" << c.y << ", " << c.x << ")";
    // EXPECT_NEAR cannot tell +0 from -0, which matters for y = +0, x = 1.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expect)) << c.y << ", " << c.x;
    // The builder must not leave its own float math flags set for code built after it.
    EXPECT_EQ(t.b.fp_math_ctrl, 0u);
  }
}

TEST(PyrMathBuilders, AtanAsinAcosValuesAndConstants)
{
  for (float x : {-4.0f, -1.0f, -0.3f, 0.0f, 0.5f, 1.0f, 7.0f}) {
    fixture t;
    EXPECT_NEAR(t.f(pyr_atan(&t.b, t.f32({x}))), std::atan(x), 2e-5) << x;
  }
  for (float x : {-0.9f, -0.3f, 0.1f, 0.3f, 0.7f, 1.0f}) {
    fixture t;
    pyr_def *s = pyr_asin(&t.b, t.f32({x}));
    pyr_def *c = pyr_acos(&t.b, t.f32({x}));
    EXPECT_NEAR(t.f(s), std::asin(x), 1e-4) << x;
    EXPECT_NEAR(t.f(c), std::acos(x), 1e-4) << x;
  }
  {
    // 0.1 takes x + x^3/6 exactly as built.
    fixture t;
    // The true asin(0.1) is larger by about 7.5e-7, some hundred float steps, while
    // EXPECT_FLOAT_EQ allows four, so another formula would fail here.
    EXPECT_FLOAT_EQ(t.f(pyr_asin(&t.b, t.f32({0.1f}))), 0.1f * (0.1f * 0.1f / 6.0f + 1.0f));
  }
  {
    fixture t;
    pyr_asin(&t.b, t.f32({0.5f}));
    // Only the loaded constants matter here, so the result is dropped. The listed patterns must be
    // present, and others, such as the operand 0.5, may be too.
    std::set<uint64_t> k = t.constants(32);
    for (uint64_t bits : {0xbc996e30u, 0x3d981627u, 0xbe593484u, 0x3fc90da4u, 0x3fc90fdbu,
                          0x3e5c2ed8u, 0x3e2aaaabu})
      EXPECT_TRUE(k.count(bits)) << std::hex << bits;
    pyr_atan(&t.b, t.f32({0.5f}));
    k = t.constants(32);
    for (uint64_t bits : {0xbc46c6a5u, 0x3d5be101u, 0xbdf0555du, 0x3e468bc1u, 0xbeaa5476u,
                          0x3f7ffea5u, 0xbfc90fdbu})
      EXPECT_TRUE(k.count(bits)) << std::hex << bits;
  }
  {
    fixture t;
    // At 64 bits the constants are checked as full double patterns, so a different rounding in the
    // last bits fails.
    pyr_def *x = pyr_imm_floatN_t(&t.b, 0.5, 64);
    pyr_asin(&t.b, x);
    pyr_atan2(&t.b, x, x);
    std::set<uint64_t> k = t.constants(64);
    for (uint64_t bits : {0xbf932dc60be86b8full, 0x3fb302c4d65e4606ull, 0xbfcb26908d815d63ull,
                          0x3ff921b485ae2a4aull, 0x3ff921fb60000000ull, 0x3fcb85db0b53f119ull,
                          0x3fc5555555555555ull, 0x43abc16d674ec800ull, 0x3ff921fb54442d18ull,
                          0xbff921fb54442d18ull})
      EXPECT_TRUE(k.count(bits)) << std::hex << bits;
  }
  {
    // 16-bit asin computes in 32 bits.
    fixture t;
    pyr_def *r = pyr_asin(&t.b, pyr_imm_floatN_t(&t.b, 0.3, 16));
    EXPECT_EQ(r->bit_size, 16u);
    std::vector<std::string> ops = t.ops();
    EXPECT_EQ(ops.front(), "f2f32");
    EXPECT_EQ(ops.back(), "f2f16");
    // Half floats near 0.3 are about 0.00024 apart, hence the wider tolerance.
    EXPECT_NEAR(pyr_const_value_as_float(t.eval(r)[0], 16), std::asin(0.3), 1e-3);
  }
}

TEST(PyrMathBuilders, FfmaImm12AndSmallBuilders)
{
  for (bool avoid : {false, true}) {
    fixture t;
    t.options.avoid_ternary_with_two_constants = avoid;
    pyr_def *r = pyr_ffma_weak_imm12(&t.b, t.f32({2.0f}), 3.0, 0.5);
    // With two constant operands the option decides between one fused instruction and a separate
    // multiply and add. The result, 2 * 3 + 0.5 = 6.5, is exact in both forms.
    EXPECT_EQ(t.ops(), avoid ? (std::vector<std::string>{"fmul", "fadd"})
                             : (std::vector<std::string>{"ffma_weak"}));
    EXPECT_EQ(t.f(r), 6.5f);
  }
  fixture t;
  pyr_def *c3 = pyr_cross3(&t.b, t.f32({1, 2, 3}), t.f32({4, 5, 6}));
  // The two 9s in w must be ignored, and the result's w is 0.
  pyr_def *c4 = pyr_cross4(&t.b, t.f32({1, 0, 0, 9}), t.f32({0, 1, 0, 9}));
  pyr_def *len = pyr_fast_length(&t.b, t.f32({3, 4}));
  // The x values -1 and 3 lie outside the edges 0 and 2, so they clamp to 0 and 1.
  pyr_def *ss = pyr_smoothstep(&t.b, t.f32({0}), t.f32({2}), t.f32({0.5f, -1, 3}));
  vals v3 = t.eval(c3), v4 = t.eval(c4), vs = t.eval(ss);
  EXPECT_EQ(std::vector<float>({fbits(v3[0].u32), fbits(v3[1].u32), fbits(v3[2].u32)}),
            std::vector<float>({-3, 6, -3}));
  EXPECT_EQ(std::vector<float>({fbits(v4[0].u32), fbits(v4[1].u32), fbits(v4[2].u32),
                                fbits(v4[3].u32)}),
            std::vector<float>({0, 0, 1, 0}));
  EXPECT_EQ(t.f(len), 5.0f);
  EXPECT_FLOAT_EQ(fbits(vs[0].u32), 0.15625f); // t = 0.25: t^2 (3 - 2t)
  EXPECT_EQ(fbits(vs[1].u32), 0.0f);
  EXPECT_EQ(fbits(vs[2].u32), 1.0f);
}

TEST(PyrMathBuilders, Upsample)
{
  // The high half is shifted up by its own width and joined with the low half. In the 16-bit row
  // the low half 0xabcd has its top bit set, so sign-extending it would spoil the upper half.
  struct {
    unsigned bits;
    uint64_t hi, lo, expect;
  } cases[] = {
      {8, 0x12, 0x34, 0x1234},
      {8, 0xff, 0x80, 0xff80},
      {16, 0x1234, 0xabcd, 0x1234abcd},
      {32, 0x89abcdef, 0x01234567, 0x89abcdef01234567ull},
  };
  for (const auto &c : cases) {
    fixture t;
    // The second component, 1 over 2, checks that each component is joined on its own: 0x102 for 8
    // bits.
    pyr_def *r = pyr_upsample(&t.b, t.u({c.hi, 1}, c.bits), t.u({c.lo, 2}, c.bits));
    ASSERT_EQ(r->bit_size, 2 * c.bits);
    ASSERT_EQ(r->num_components, 2u);
    vals v = t.eval(r);
    EXPECT_EQ(pyr_const_value_as_uint(v[0], 2 * c.bits), c.expect) << c.bits;
    EXPECT_EQ(pyr_const_value_as_uint(v[1], 2 * c.bits), (uint64_t(1) << c.bits) | 2) << c.bits;
  }
}

TEST(PyrMathBuilders, TextureQueries)
{
  fixture t;
  pyr_variable *var = pyr_variable_create(
      t.b.shader, pyr_var_uniform, glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, true, GLSL_TYPE_FLOAT),
      "tex");
  pyr_tex_builder o = {};
  o.texture_deref = pyr_build_deref_var(&t.b, var);
  o.coord = t.f32({0.5f, 0.5f, 1.0f});
  o.bias = t.f32({1.0f});
  o.dim = GLSL_SAMPLER_DIM_2D;
  o.is_array = true;
  o.dest_type = pyr_type_float32;
  pyr_def *sample = pyr_build_tex_struct(&t.b, pyr_texop_txb, o);
  pyr_tex_instr *tex = pyr_instr_as_tex(pyr_def_instr(sample));

  pyr_def *lod = pyr_get_texture_lod(&t.b, tex);
  ASSERT_EQ(lod->num_components, 1u);
  pyr_alu_instr *mov = pyr_instr_as_alu(pyr_def_instr(lod));
  // The query returns a vector, and the builder moves out its second component.
  EXPECT_EQ(mov->src[0].swizzle[0], 1u);
  pyr_tex_instr *q = pyr_instr_as_tex(pyr_def_instr(mov->src[0].src.def));
  EXPECT_EQ(q->op, pyr_texop_lod);
  EXPECT_EQ(q->dest_type, pyr_type_float32);
  // The bias of the sample is not carried over; only the texture and coordinate remain.
  ASSERT_EQ(q->num_srcs, 2u);
  EXPECT_EQ(q->src[0].src_type, tex->src[0].src_type);
  std::multiset<pyr_tex_src_type> kinds{q->src[0].src_type, q->src[1].src_type};
  EXPECT_EQ(kinds, (std::multiset<pyr_tex_src_type>{pyr_tex_src_texture_deref, pyr_tex_src_coord}));
  EXPECT_EQ(q->coord_components, tex->coord_components);
  EXPECT_EQ(pyr_instr_next(&mov->instr), &tex->instr); // built before the sample

  pyr_def *size = pyr_get_texture_size(&t.b, tex);
  pyr_tex_instr *s = pyr_instr_as_tex(pyr_def_instr(size));
  EXPECT_EQ(s->op, pyr_texop_txs);
  EXPECT_EQ(s->dest_type, pyr_type_int32);
  // Width, height and layer count, as the texture is a 2D array.
  EXPECT_EQ(size->num_components, 3u);
  EXPECT_TRUE(s->is_array);
  ASSERT_EQ(s->num_srcs, 2u);
  EXPECT_EQ(s->src[0].src_type, pyr_tex_src_texture_deref);
  // The size query drops the coordinate and bias and asks for level 0 through a 32-bit constant.
  EXPECT_EQ(s->src[1].src_type, pyr_tex_src_lod);
  EXPECT_EQ(pyr_src_as_const_value(s->src[1].src)->u32, 0u);
  EXPECT_EQ(s->src[1].src.def->bit_size, 32u);
  EXPECT_PYR_VALID(t.b.shader);
}

TEST(PyrFormatBuilders, UnpackInt)
{
  {
    fixture t;
    // Fields are packed from the lowest bit up. The left shift is 32 minus the field's end, so the
    // fields ending at bits 10, 20 and 30 shift by 22, 12 and 2, and the one ending at 32 needs
    // none.
    const unsigned bits[4] = {10, 10, 10, 2};
    const uint32_t p = 0xdeadbeef;
    pyr_def *r = pyr_format_unpack_int(&t.b, t.u({p}, 32), bits, 4, false);
    vals v = t.eval(r);
    EXPECT_EQ(v[0].u32, p & 0x3ff);
    EXPECT_EQ(v[1].u32, (p >> 10) & 0x3ff);
    EXPECT_EQ(v[2].u32, (p >> 20) & 0x3ff);
    EXPECT_EQ(v[3].u32, p >> 30);
    // Shifts: left 22, 12, 2 each followed by a right shift of 22; the last
    // a right shift by 30 alone.
    std::vector<uint64_t> shifts;
    // Records a left shift as 100 plus its amount and a logical right shift as the amount alone,
    // so one list checks both kind and order.
    pyr_foreach_instr(instr, pyr_start_block(t.b.impl)) {
      if (instr->type == pyr_instr_type_alu) {
        auto *alu = pyr_instr_as_alu(instr);
        if (alu->op == pyr_op_ishl || alu->op == pyr_op_ushr)
          shifts.push_back((alu->op == pyr_op_ishl ? 100 : 0) +
                           pyr_src_as_const_value(alu->src[1].src)->u32);
      }
    }
    EXPECT_EQ(shifts, (std::vector<uint64_t>{122, 22, 112, 22, 102, 22, 30}));
  }
  {
    fixture t;
    const unsigned bits[4] = {16, 16, 16, 16};
    // Two fields come from each 32-bit word, low half first. Sign extension turns 0xfffe into
    // 0xfffffffe, while 0x7fff stays positive.
    pyr_def *r = pyr_format_unpack_int(&t.b, t.u({0x8001fffe, 0x12347fff}, 32), bits, 4, true);
    vals v = t.eval(r);
    EXPECT_EQ(std::vector<uint32_t>({v[0].u32, v[1].u32, v[2].u32, v[3].u32}),
              std::vector<uint32_t>({0xfffffffe, 0xffff8001, 0x7fff, 0x1234}));
  }
  {
    fixture t;
    const unsigned bits[2] = {32, 32};
    pyr_def *packed = t.u({1, 2}, 32);
    // Fields that already fill their words need no work, so the very same def comes back.
    EXPECT_EQ(pyr_format_unpack_int(&t.b, packed, bits, 2, false), packed);
  }
  {
    fixture t;
    // A zero-width field reads as 0 and uses up no bits, so the third field starts at bit 8.
    const unsigned bits[3] = {8, 0, 8};
    pyr_def *r = pyr_format_unpack_int(&t.b, t.u({0xa1b2}, 32), bits, 3, false);
    vals v = t.eval(r);
    EXPECT_EQ(std::vector<uint32_t>({v[0].u32, v[1].u32, v[2].u32}),
              std::vector<uint32_t>({0xb2, 0, 0xa1}));
  }
}

TEST(PyrFormatBuilders, SrgbToLinear)
{
  // An input exactly at the threshold still takes the linear part, a plain division, and a
  // negative input clamps to 0.
  const float threshold = fbits(0x3d25aee6);
  struct {
    float in, expect;
  } cases[] = {
      {threshold, threshold / fbits(0x414eb852)},
      {1.0f, 1.0f},
      {-0.5f, 0.0f},
      {0.5f, 0.21404114f},
      {0.0f, 0.0f},
  };
  for (const auto &c : cases) {
    fixture t;
    EXPECT_NEAR(t.f(pyr_format_srgb_to_linear(&t.b, t.f32({c.in}))), c.expect, 2e-6) << c.in;
  }
  fixture t;
  pyr_format_srgb_to_linear(&t.b, t.f32({0.5f}));
  // Set equality makes an extra constant fail as much as a missing one; 0x3f000000 is the input
  // 0.5 itself.
  EXPECT_EQ(t.constants(32),
            (std::set<uint64_t>{0x3f000000, 0x414eb852, 0x3d6147ae, 0x3f72a76f, 0x4019999a,
                                0x3d25aee6}));
  // Building into the same shader is fine, because constants() filters by bit size and the 32-bit
  // loads stay out of the 64-bit set.
  pyr_format_srgb_to_linear(&t.b, pyr_imm_floatN_t(&t.b, 0.5, 64));
  EXPECT_EQ(t.constants(64),
            (std::set<uint64_t>{0x3fe0000000000000, 0x4029d70a40000000, 0x3fac28f5c0000000,
                                0x3fee54ede657d3c9, 0x4003333340000000, 0x3fa4b5dcc0000000}));
}

} // namespace

} // namespace pyr_builtin_builder_test
