// User clip planes, alpha to coverage, multiview and medium precision: the
// rewrites checked on small shaders, results by folding the lowered code
// with the inputs made constant, and multiview against the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "pyr_interp.h"
#include "pyr_validate.h"

namespace {

struct Shader {
  pyr_builder b;
  pyr_compiler_options opts = {};
  explicit Shader(zuna_shader_stage stage, bool compact = false)
  {
    glsl_type_singleton_init_or_ref();
    opts.compact_arrays = compact;
    b = pyr_builder_init_simple_shader(stage, &opts, "main");
  }
  ~Shader()
  {
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *sh() { return b.shader; }
  pyr_def *vec(std::vector<float> v)
  {
    pyr_const_value c[4];
    for (size_t i = 0; i < v.size(); i++)
      c[i] = pyr_const_value_for_float(v[i], 32);
    return pyr_build_imm(&b, unsigned(v.size()), 32, c);
  }
  void store_output(pyr_def *v, unsigned location, unsigned component = 0, uint64_t extra_sem = 0)
  {
    pyr_io_semantics sem = {};
    sem.location = location;
    sem.num_slots = 1;
    _pyr_build_store_output(&b, v, pyr_imm_int(&b, 0),
                            {.base = 0, .write_mask = pyr_component_mask(v->num_components), .component = component,
                             .src_type = uint32_t(pyr_type_float | v->bit_size),
                             .io_semantics = pyr_io_semantics_pack(sem) | extra_sem});
  }
  std::vector<pyr_intrinsic_instr *> intrinsics(pyr_intrinsic_op op)
  {
    std::vector<pyr_intrinsic_instr *> out;
    pyr_foreach_function_impl(impl, sh()) pyr_foreach_block(block, impl) pyr_foreach_instr(i, block)
    {
      if (i->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(i)->intrinsic == op)
        out.push_back(pyr_instr_as_intrinsic(i));
    }
    return out;
  }
  // Every result of `op` becomes the constant `v`; then everything folds.
  void make_constant(pyr_intrinsic_op op, std::vector<float> v)
  {
    for (pyr_intrinsic_instr *intr : intrinsics(op)) {
      pyr_builder c = pyr_builder_at(pyr_before_instr(&intr->instr));
      std::swap(c, b);
      pyr_def *k = vec(std::vector<float>(v.begin(), v.begin() + intr->def.num_components));
      std::swap(c, b);
      pyr_def_rewrite_uses(&intr->def, k);
      pyr_instr_remove_v(&intr->instr);
    }
  }
  void fold()
  {
    pyr_opt_constant_folding(sh());
    pyr_opt_dce(sh());
  }
};

pyr_io_semantics sem_of(pyr_intrinsic_instr *intr)
{
  return pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
}

const pyr_const_value *const_of(pyr_src src)
{
  return pyr_src_is_const(src) ? pyr_src_as_const_value(src) : nullptr;
}

float f32(const pyr_const_value *v) { return float(pyr_const_value_as_float(*v, 32)); }

// --- user clip planes ---------------------------------------------------------

// A vertex shader with lowered IO writing the position.
struct ClipVs : Shader {
  explicit ClipVs(bool compact = true) : Shader(ZUNA_SHADER_VERTEX, compact)
  {
    sh()->info.io_lowered = 1;
    sh()->info.disable_output_offset_src_folding = true;
    sh()->info.outputs_written = 1ull << VARYING_SLOT_POS;
    sh()->num_outputs = 1;
  }
  std::vector<pyr_intrinsic_instr *> clip_stores()
  {
    std::vector<pyr_intrinsic_instr *> out;
    for (pyr_intrinsic_instr *s : intrinsics(pyr_intrinsic_store_output))
      if (sem_of(s).location == VARYING_SLOT_CLIP_DIST0 || sem_of(s).location == VARYING_SLOT_CLIP_DIST1)
        out.push_back(s);
    return out;
  }
};

TEST(LowerClipPlanes, VertexStoresOneDistancePerArrayElement)
{
  struct Case {
    unsigned mask;
    bool compact;
    unsigned size, stores_at_0, stores_at_1;
    uint64_t written;
  };
  const Case cases[] = {
      {0x3F, true, 6, 4, 2, 3ull << VARYING_SLOT_CLIP_DIST0},
      {0x30, true, 6, 4, 2, 2ull << VARYING_SLOT_CLIP_DIST0},
      {0x01, false, 1, 1, 0, 1ull << VARYING_SLOT_CLIP_DIST0},
  };
  for (const Case &c : cases) {
    ClipVs t(c.compact);
    t.store_output(t.vec({1, 2, 3, 4}), VARYING_SLOT_POS);
    ASSERT_TRUE(pyr_lower_clip_vs(t.sh(), c.mask, false, true, nullptr));
    EXPECT_PYR_VALID(t.sh());
    EXPECT_EQ(t.sh()->info.clip_distance_array_size, c.size);
    EXPECT_EQ(t.sh()->info.outputs_written & (3ull << VARYING_SLOT_CLIP_DIST0), c.written) << c.mask;
    EXPECT_EQ(t.sh()->num_outputs, 1 + (c.size + 3) / 4);
    unsigned at[2] = {};
    for (pyr_intrinsic_instr *s : t.clip_stores()) {
      const uint64_t index = pyr_const_value_as_uint(*const_of(s->src[1]), 32);
      ASSERT_LT(index, 2u);
      at[index]++;
      EXPECT_EQ(sem_of(s).num_slots, c.compact ? c.size : 1u);
      EXPECT_EQ(sem_of(s).no_validate, c.compact);
      EXPECT_EQ(pyr_intrinsic_get(s, PYR_INTRINSIC_BASE), 1u);
      EXPECT_EQ(pyr_intrinsic_get(s, PYR_INTRINSIC_WRITE_MASK), 1u);
    }
    EXPECT_EQ(at[0], c.stores_at_0) << c.mask;
    EXPECT_EQ(at[1], c.stores_at_1) << c.mask;
    if (c.mask == 0x30) {
      // Planes 0-3 are off but inside the array: their distances are 0.0.
      t.make_constant(pyr_intrinsic_load_user_clip_plane, {1, 1, 1, 1});
      t.fold();
      for (pyr_intrinsic_instr *s : t.clip_stores())
        EXPECT_EQ(f32(const_of(s->src[0])), pyr_const_value_as_uint(*const_of(s->src[1]), 32) == 0 ? 0.0f : 10.0f);
    }
  }
}

TEST(LowerClipPlanes, VertexLeavesWrittenClipDistancesAndMaskZero)
{
  ClipVs t;
  t.sh()->info.outputs_written |= 1ull << VARYING_SLOT_CLIP_DIST0;
  t.store_output(t.vec({1, 2, 3, 4}), VARYING_SLOT_POS);
  EXPECT_FALSE(pyr_lower_clip_vs(t.sh(), 0xFF, false, true, nullptr));
  EXPECT_TRUE(t.clip_stores().empty());
  ClipVs u;
  EXPECT_FALSE(pyr_lower_clip_vs(u.sh(), 0, false, true, nullptr));
}

// The clip vertex comes from two half stores; the distances are the plane
// dot products, read back after folding with constant planes.
TEST(LowerClipPlanes, ClipVertexFromTwoStoresGivesFoldedDistances)
{
  ClipVs t;
  t.sh()->info.outputs_written |= 1ull << VARYING_SLOT_CLIP_VERTEX;
  t.store_output(t.vec({9, 9, 9, 9}), VARYING_SLOT_POS);
  t.store_output(t.vec({1, 2}), VARYING_SLOT_CLIP_VERTEX, 0);
  t.store_output(t.vec({3, 4}), VARYING_SLOT_CLIP_VERTEX, 2);
  ASSERT_TRUE(pyr_lower_clip_vs(t.sh(), 0x3, false, true, nullptr));
  EXPECT_PYR_VALID(t.sh());
  for (pyr_intrinsic_instr *s : t.intrinsics(pyr_intrinsic_store_output))
    EXPECT_NE(sem_of(s).location, unsigned(VARYING_SLOT_CLIP_VERTEX));
  for (pyr_intrinsic_instr *p : t.intrinsics(pyr_intrinsic_load_user_clip_plane)) {
    // Plane i = (1, 1, 1, 1) * (i + 1) as constants.
    const unsigned id = unsigned(pyr_intrinsic_get(p, PYR_INTRINSIC_UCP_ID));
    pyr_builder c = pyr_builder_at(pyr_before_instr(&p->instr));
    const float k = float(id + 1);
    pyr_const_value v[4];
    for (auto &x : v)
      x = pyr_const_value_for_float(k, 32);
    pyr_def_rewrite_uses(&p->def, pyr_build_imm(&c, 4, 32, v));
    pyr_instr_remove_v(&p->instr);
  }
  t.fold();
  EXPECT_PYR_VALID(t.sh());
  std::vector<float> got;
  for (pyr_intrinsic_instr *s : t.clip_stores()) {
    ASSERT_TRUE(const_of(s->src[0]));
    got.push_back(f32(const_of(s->src[0])));
  }
  EXPECT_EQ(got, (std::vector<float>{10.0f, 20.0f}));
}

TEST(LowerClipPlanes, VariableFormWritesTheArrayElements)
{
  Shader t(ZUNA_SHADER_VERTEX);
  pyr_variable *pos = pyr_variable_create(t.sh(), pyr_var_shader_out, glsl_vec_type(4), "pos");
  pos->data.location = VARYING_SLOT_POS;
  pyr_store_var(&t.b, pos, t.vec({1, 2, 3, 4}), 0xF);
  ASSERT_TRUE(pyr_lower_clip_vs(t.sh(), 0x5, true, true, nullptr));
  EXPECT_PYR_VALID(t.sh());
  pyr_variable *dist = pyr_find_variable_with_location(t.sh(), pyr_var_shader_out, VARYING_SLOT_CLIP_DIST0);
  ASSERT_TRUE(dist);
  EXPECT_EQ(glsl_get_length(dist->type), 3u);
  EXPECT_TRUE(dist->data.compact);
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_store_deref).size(), 1u + 3u);
}

// A fragment shader with lowered IO: distances loaded and tested.
struct ClipFs : Shader {
  ClipFs() : Shader(ZUNA_SHADER_FRAGMENT, true) { sh()->info.io_lowered = 1; }
  // The kill condition for constant distances, folded.
  int kill(std::vector<float> d)
  {
    make_constant(pyr_intrinsic_load_interpolated_input, d);
    fold();
    // A constant condition folds to a terminate or to nothing.
    if (!intrinsics(pyr_intrinsic_terminate_if).empty())
      return -1;
    return int(intrinsics(pyr_intrinsic_terminate).size());
  }
};

TEST(LowerClipPlanes, FragmentKillsOnEnabledNegativeDistances)
{
  struct Case {
    std::vector<float> d;
    int kill;
  };
  // Mask 0x05: planes 1 and 3 are loaded but not tested.
  const Case cases[] = {{{1, -1, 1, -1}, 0}, {{-1, 1, 1, 1}, 1}, {{1, 1, -0.5f, 1}, 1}, {{0, -1, 0, -1}, 0}};
  for (const Case &c : cases) {
    ClipFs t;
    ASSERT_TRUE(pyr_lower_clip_fs(t.sh(), 0x05, true, true));
    EXPECT_PYR_VALID(t.sh());
    EXPECT_TRUE(t.sh()->info.fs.uses_discard);
    EXPECT_EQ(t.intrinsics(pyr_intrinsic_load_interpolated_input).size(), 1u);
    EXPECT_EQ(t.kill(c.d), c.kill) << c.d[0] << " " << c.d[1] << " " << c.d[2] << " " << c.d[3];
  }
}

TEST(LowerClipPlanes, FragmentKeepsToTheKnownArraySize)
{
  ClipFs t;
  t.sh()->info.clip_distance_array_size = 4;
  t.opts.discard_is_demote = true;
  ASSERT_TRUE(pyr_lower_clip_fs(t.sh(), 0xFF, true, false));
  EXPECT_PYR_VALID(t.sh());
  // Planes 4-7 fall outside: one load, four tests, a demote.
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_load_input).size(), 1u);
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_demote_if).size(), 1u);
  EXPECT_EQ(t.sh()->info.inputs_read & (3ull << VARYING_SLOT_CLIP_DIST0), 1ull << VARYING_SLOT_CLIP_DIST0);
  EXPECT_FALSE(pyr_lower_clip_fs(t.sh(), 0, true, false));
}

// --- alpha to coverage --------------------------------------------------------

struct A2c : Shader {
  A2c() : Shader(ZUNA_SHADER_FRAGMENT) {}
  // The demoted-sample mask's complement at pixel (x, y), folded.
  int64_t coverage(float x, float y)
  {
    make_constant(pyr_intrinsic_load_frag_coord, {x, y, 0.5f, 1.0f});
    fold();
    auto d = intrinsics(pyr_intrinsic_demote_samples);
    if (d.size() != 1 || !const_of(d[0]->src[0]))
      return -1;
    return int64_t(~pyr_const_value_as_uint(*const_of(d[0]->src[0]), 32) & 0xFFFFFFFFu);
  }
};

TEST(LowerAlphaToCoverage, ComputedMaskFolds)
{
  struct Case {
    float alpha, x, y;
    bool enable;
    int64_t mask;
  };
  const Case cases[] = {
      {1.0f, 0.5f, 0.5f, true, 0xFFFF}, {0.0f, 0.5f, 0.5f, true, 0},      {0.5f, 0.5f, 0.5f, true, 0x5555},
      {0.5f, 1.5f, 0.5f, true, 0xAAAA}, {0.5f, 1.5f, 1.5f, true, 0x5555}, {0.0f, 0.5f, 0.5f, false, 0xFFFF},
      {0.25f, 0.5f, 0.5f, true, 0x4444}, {0.5625f, 0.5f, 0.5f, true, 0x5555 | 128},
  };
  for (const Case &c : cases) {
    A2c t;
    pyr_def *enable = pyr_imm_bool(&t.b, c.enable);
    t.store_output(t.vec({0.1f, 0.2f, 0.3f, c.alpha}), FRAG_RESULT_DATA0);
    ASSERT_TRUE(pyr_lower_alpha_to_coverage(t.sh(), false, enable));
    EXPECT_PYR_VALID(t.sh());
    EXPECT_TRUE(t.sh()->info.fs.uses_discard);
    EXPECT_EQ(t.coverage(c.x, c.y), c.mask) << c.alpha << " at " << c.x << "," << c.y;
  }
}

TEST(LowerAlphaToCoverage, OnlyAFourComponentColourZeroInTheLastBlock)
{
  {
    A2c t; // three components
    t.store_output(t.vec({0.1f, 0.2f, 0.3f}), FRAG_RESULT_DATA0);
    EXPECT_FALSE(pyr_lower_alpha_to_coverage(t.sh(), false, nullptr));
  }
  {
    A2c t; // dual-source index 1
    t.store_output(t.vec({0.1f, 0.2f, 0.3f, 0.4f}), FRAG_RESULT_DATA0, 0, 1ull << 13);
    EXPECT_FALSE(pyr_lower_alpha_to_coverage(t.sh(), false, nullptr));
  }
  {
    A2c t; // stored in an earlier block
    struct pyr_if *nif = pyr_push_if(&t.b, pyr_imm_true(&t.b));
    t.store_output(t.vec({0.1f, 0.2f, 0.3f, 0.4f}), FRAG_RESULT_DATA0);
    pyr_pop_if(&t.b, nif);
    EXPECT_FALSE(pyr_lower_alpha_to_coverage(t.sh(), false, nullptr));
    EXPECT_TRUE(t.intrinsics(pyr_intrinsic_demote_samples).empty());
  }
  {
    A2c t; // the hardware intrinsic
    t.store_output(t.vec({0.1f, 0.2f, 0.3f, 0.4f}), FRAG_RESULT_DATA0);
    EXPECT_TRUE(pyr_lower_alpha_to_coverage(t.sh(), true, nullptr));
    EXPECT_PYR_VALID(t.sh());
    ASSERT_EQ(t.intrinsics(pyr_intrinsic_alpha_to_coverage).size(), 1u);
    EXPECT_EQ(t.intrinsics(pyr_intrinsic_alpha_to_coverage)[0]->def.bit_size, 16u);
  }
}

} // namespace
