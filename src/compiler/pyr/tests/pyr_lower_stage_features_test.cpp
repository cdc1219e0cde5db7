// User clip planes, alpha to coverage, multiview and medium precision: the
// rewrites checked on small shaders, results by folding the lowered code
// with the inputs made constant, and multiview against the interpreter.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "pyr_interp.h"
#include "pyr_validate.h"

namespace pyr_lower_stage_features_test {

namespace {

// Builds small shaders by hand, runs one stage-feature lowering on each and checks the rewritten
// instructions, the shader info and, where it can, numeric results. Shader owns the builder and
// the options; its helpers find intrinsics, replace loads by constants and fold, so that a result
// can be read from the operand of a surviving store or demote. The order is lower, make constant,
// fold, because the loads being replaced are often created by the lowering. The multiview tests
// and the last precision test run the interpreter instead.
struct Shader {
  pyr_builder b;
  pyr_compiler_options opts = {};
  explicit Shader(zuna_shader_stage stage, bool compact = false)
  {
    glsl_type_singleton_init_or_ref();
    opts.compact_arrays = compact;
    // The shader receives the address of opts, so opts has to live as long as the shader does. It
    // also lets a test change an option after construction and have the pass see it.
    b = pyr_builder_init_simple_shader(stage, &opts, "main");
  }
  ~Shader()
  {
    // The shader goes first, because its variables point at types that the singleton reference
    // keeps alive.
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *sh() { return b.shader; }
  pyr_def *vec(std::vector<float> v)
  {
    // There is room for four components, so v may hold at most four values.
    pyr_const_value c[4];
    for (size_t i = 0; i < v.size(); i++)
      c[i] = pyr_const_value_for_float(v[i], 32);
    return pyr_build_imm(&b, unsigned(v.size()), 32, c);
  }
  // Stores all components of v at offset 0, starting at the given component of the slot. The
  // source type follows v's bit size, so a 16-bit value yields a 16-bit store. extra_sem is OR-ed
  // into the packed semantics for fields that have no parameter here.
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
  // Returns a snapshot in program order. Callers can therefore remove the instructions they loop
  // over, but must not use a removed one afterwards.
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
      // vec() builds through b, so b is swapped for a builder placed just before the load and
      // swapped back afterwards. Otherwise the constant would be emitted at the end of the shader,
      // after the uses that are to read it.
      std::swap(c, b);
      // A load may have fewer components than v; the leading values are used. v must supply at
      // least as many as the load returns.
      pyr_def *k = vec(std::vector<float>(v.begin(), v.begin() + intr->def.num_components));
      std::swap(c, b);
      pyr_def_rewrite_uses(&intr->def, k);
      pyr_instr_remove_v(&intr->instr);
    }
  }
  void fold()
  {
    // Folding comes first, since it is what leaves the old operands without uses for the dead code
    // pass to remove.
    pyr_opt_constant_folding(sh());
    pyr_opt_dce(sh());
  }
};

pyr_io_semantics sem_of(pyr_intrinsic_instr *intr)
{
  return pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS));
}

// Gives null for a value that is not constant, which tests use to detect that folding did not
// finish.
const pyr_const_value *const_of(pyr_src src)
{
  return pyr_src_is_const(src) ? pyr_src_as_const_value(src) : nullptr;
}

float f32(const pyr_const_value *v) { return float(pyr_const_value_as_float(*v, 32)); }

// --- user clip planes ---------------------------------------------------------

// A vertex shader with lowered IO writing the position.
struct ClipVs : Shader {
  // The position is registered as the one existing output, so outputs added by the lowering are
  // numbered from base 1.
  explicit ClipVs(bool compact = true) : Shader(ZUNA_SHADER_VERTEX, compact)
  {
    sh()->info.io_lowered = 1;
    sh()->info.disable_output_offset_src_folding = true;
    sh()->info.outputs_written = 1ull << VARYING_SLOT_POS;
    sh()->num_outputs = 1;
  }
  // Collects stores to both clip distance slots, since up to eight distances spread over two vec4
  // slots.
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
  // size is the expected array length, stores_at_0 and stores_at_1 the number of scalar stores per
  // vec4 slot, and written the expected clip bits of outputs_written.
  struct Case {
    unsigned mask;
    bool compact;
    unsigned size, stores_at_0, stores_at_1;
    uint64_t written;
  };
  // The highest enabled plane fixes the array length. Mask 0x3F reaches plane 5, giving six
  // distances: four in the first slot and two in the second. Mask 0x30 has the same length, but
  // only the second slot is marked as written. Mask 0x01 needs a single element.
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
    // Distances are packed four to a slot, rounded up: six add (6 + 3) / 4 = 2 outputs to the
    // position, one adds 1.
    EXPECT_EQ(t.sh()->num_outputs, 1 + (c.size + 3) / 4);
    unsigned at[2] = {};
    for (pyr_intrinsic_instr *s : t.clip_stores()) {
      // Source 1 of the store is its offset in slots, here 0 or 1 from the first clip distance
      // slot.
      const uint64_t index = pyr_const_value_as_uint(*const_of(s->src[1]), 32);
      ASSERT_LT(index, 2u);
      at[index]++;
      // In compact form each store describes the whole array, so num_slots counts the scalar
      // elements and not vec4 slots.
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
      // With planes of all ones and position (1, 2, 3, 4), an enabled plane gives 1 + 2 + 3 + 4 =
      // 10. In this case the enabled planes 4 and 5 are exactly the ones in the second slot.
      for (pyr_intrinsic_instr *s : t.clip_stores())
        EXPECT_EQ(f32(const_of(s->src[0])), pyr_const_value_as_uint(*const_of(s->src[1]), 32) == 0 ? 0.0f : 10.0f);
    }
  }
}

TEST(LowerClipPlanes, VertexLeavesWrittenClipDistancesAndMaskZero)
{
  ClipVs t;
  // A shader that already writes clip distances keeps its own, whatever the mask says; the pass
  // must neither add stores nor report progress.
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
  // The position is deliberately different from the clip vertex: taking it by mistake would give
  // distances of 36 and 72.
  t.store_output(t.vec({9, 9, 9, 9}), VARYING_SLOT_POS);
  t.store_output(t.vec({1, 2}), VARYING_SLOT_CLIP_VERTEX, 0);
  t.store_output(t.vec({3, 4}), VARYING_SLOT_CLIP_VERTEX, 2);
  ASSERT_TRUE(pyr_lower_clip_vs(t.sh(), 0x3, false, true, nullptr));
  EXPECT_PYR_VALID(t.sh());
  // The clip vertex is only an input to the computation, so its stores must be gone after the
  // lowering.
  for (pyr_intrinsic_instr *s : t.intrinsics(pyr_intrinsic_store_output))
    EXPECT_NE(sem_of(s).location, unsigned(VARYING_SLOT_CLIP_VERTEX));
  for (pyr_intrinsic_instr *p : t.intrinsics(pyr_intrinsic_load_user_clip_plane)) {
    // Plane i = (1, 1, 1, 1) * (i + 1) as constants.
    const unsigned id = unsigned(pyr_intrinsic_get(p, PYR_INTRINSIC_UCP_ID));
    // make_constant gives every load the same value, whereas here each plane needs its own, so the
    // replacement is done by hand.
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
  // The merged vertex is (1, 2, 3, 4). Plane 0 is all ones and gives 10, plane 1 is all twos and
  // gives 20. A half store that got lost would lower both sums.
  EXPECT_EQ(got, (std::vector<float>{10.0f, 20.0f}));
}

TEST(LowerClipPlanes, VariableFormWritesTheArrayElements)
{
  Shader t(ZUNA_SHADER_VERTEX);
  pyr_variable *pos = pyr_variable_create(t.sh(), pyr_var_shader_out, glsl_vec_type(4), "pos");
  pos->data.location = VARYING_SLOT_POS;
  pyr_store_var(&t.b, pos, t.vec({1, 2, 3, 4}), 0xF);
  // The third argument selects the form that works on variables instead of lowered IO. Mask 0x5
  // reaches plane 2, so the array has three elements, including the disabled plane 1.
  ASSERT_TRUE(pyr_lower_clip_vs(t.sh(), 0x5, true, true, nullptr));
  EXPECT_PYR_VALID(t.sh());
  pyr_variable *dist = pyr_find_variable_with_location(t.sh(), pyr_var_shader_out, VARYING_SLOT_CLIP_DIST0);
  ASSERT_TRUE(dist);
  EXPECT_EQ(glsl_get_length(dist->type), 3u);
  EXPECT_TRUE(dist->data.compact);
  // One store for the position and one for each array element.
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
  // The rows put negative distances first on the disabled planes, which must not kill, then on
  // planes 0 and 2 in turn, which must. The last row has zeros on the enabled planes: a distance
  // of exactly zero survives, as only negative ones kill.
  for (const Case &c : cases) {
    ClipFs t;
    // The last argument chooses the kind of load: interpolated here, a plain input load in the
    // test below.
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
  // Takes effect although the shader is already built, because the shader refers to this very
  // options object. The kill must then be a demote instead of a terminate.
  t.opts.discard_is_demote = true;
  ASSERT_TRUE(pyr_lower_clip_fs(t.sh(), 0xFF, true, false));
  EXPECT_PYR_VALID(t.sh());
  // Planes 4-7 fall outside: one load, four tests, a demote.
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_load_input).size(), 1u);
  // The four plane tests are joined into one condition, so a single conditional demote is enough.
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_demote_if).size(), 1u);
  // Only the first of the two slots may be marked as read, since four distances fill it exactly.
  EXPECT_EQ(t.sh()->info.inputs_read & (3ull << VARYING_SLOT_CLIP_DIST0), 1ull << VARYING_SLOT_CLIP_DIST0);
  EXPECT_FALSE(pyr_lower_clip_fs(t.sh(), 0, true, false));
}

// --- alpha to coverage --------------------------------------------------------

struct A2c : Shader {
  A2c() : Shader(ZUNA_SHADER_FRAGMENT) {}
  // The demoted-sample mask's complement at pixel (x, y), folded.
  int64_t coverage(float x, float y)
  {
    // The mask depends on the pixel position as well as on alpha, so the position has to be
    // constant before folding can reach the result.
    make_constant(pyr_intrinsic_load_frag_coord, {x, y, 0.5f, 1.0f});
    fold();
    auto d = intrinsics(pyr_intrinsic_demote_samples);
    if (d.size() != 1 || !const_of(d[0]->src[0]))
      return -1;
    // The intrinsic names the samples to drop, hence the complement. The result is 64 bits wide so
    // that a full 32-bit mask cannot be mistaken for the -1 that reports failure.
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
  // Alpha times 16 gives the number of covered bits: 0.5 sets 8, 0.25 sets 4 and 0.5625 sets 9,
  // the pattern 0x5555 plus bit 7. The pattern also shifts with the pixel: at alpha 0.5, x = 1
  // turns 0x5555 into 0xAAAA, and moving y as well turns it back. With enable false, all 16 bits
  // stay set even at alpha 0.
  const Case cases[] = {
      {1.0f, 0.5f, 0.5f, true, 0xFFFF}, {0.0f, 0.5f, 0.5f, true, 0},      {0.5f, 0.5f, 0.5f, true, 0x5555},
      {0.5f, 1.5f, 0.5f, true, 0xAAAA}, {0.5f, 1.5f, 1.5f, true, 0x5555}, {0.0f, 0.5f, 0.5f, false, 0xFFFF},
      {0.25f, 0.5f, 0.5f, true, 0x4444}, {0.5625f, 0.5f, 0.5f, true, 0x5555 | 128},
  };
  for (const Case &c : cases) {
    A2c t;
    // The condition is built before the store, so it is already defined wherever the lowering adds
    // its code near the end.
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
    // Without a fourth component there is no alpha to derive a mask from.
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
    // The store sits inside an if, so it is not in the shader's last block. The pass must leave it
    // alone, even though the constant condition means that it would run.
    struct pyr_if *nif = pyr_push_if(&t.b, pyr_imm_true(&t.b));
    t.store_output(t.vec({0.1f, 0.2f, 0.3f, 0.4f}), FRAG_RESULT_DATA0);
    pyr_pop_if(&t.b, nif);
    EXPECT_FALSE(pyr_lower_alpha_to_coverage(t.sh(), false, nullptr));
    EXPECT_TRUE(t.intrinsics(pyr_intrinsic_demote_samples).empty());
  }
  {
    A2c t; // the hardware intrinsic
    t.store_output(t.vec({0.1f, 0.2f, 0.3f, 0.4f}), FRAG_RESULT_DATA0);
    // With the second argument true the pass emits the intrinsic instead of computing a mask. A
    // null enable is accepted here.
    EXPECT_TRUE(pyr_lower_alpha_to_coverage(t.sh(), true, nullptr));
    EXPECT_PYR_VALID(t.sh());
    ASSERT_EQ(t.intrinsics(pyr_intrinsic_alpha_to_coverage).size(), 1u);
    EXPECT_EQ(t.intrinsics(pyr_intrinsic_alpha_to_coverage)[0]->def.bit_size, 16u);
  }
}

} // namespace

namespace {

// --- multiview ----------------------------------------------------------------

// pos = (in.x + 10 * view, 1, 2, 3); with `leak` also out32 = view, else
// out32 = in.x * 2 (stored inside an if).
struct Multiview : Shader {
  pyr_variable *pos, *vary;
  // pos depends on the view in its x component only. leak makes the second output depend on it
  // too, and ssbo adds a buffer write, whose value does not use the view index.
  explicit Multiview(bool leak = false, bool ssbo = false) : Shader(ZUNA_SHADER_VERTEX)
  {
    pyr_variable *in = pyr_variable_create(sh(), pyr_var_shader_in, glsl_vec_type(1), "in");
    in->data.location = VERT_ATTRIB_GENERIC0;
    pos = pyr_variable_create(sh(), pyr_var_shader_out, glsl_vec_type(4), "pos");
    pos->data.location = VARYING_SLOT_POS;
    vary = pyr_variable_create(sh(), pyr_var_shader_out, glsl_vec_type(1), "vary");
    vary->data.location = VARYING_SLOT_VAR0;
    pyr_def *x = pyr_load_var(&b, in);
    pyr_def *view = pyr_u2f32(&b, _pyr_build_load_view_index(&b));
    pyr_def *px = pyr_fadd(&b, x, pyr_fmul(&b, view, pyr_imm_float(&b, 10.0f)));
    pyr_store_var(&b, pos, pyr_vec4(&b, px, pyr_imm_float(&b, 1), pyr_imm_float(&b, 2), pyr_imm_float(&b, 3)), 0xF);
    // The condition holds for the inputs used here, so the store does run, but it gives the
    // lowering control flow to carry along with the body.
    struct pyr_if *nif = pyr_push_if(&b, pyr_flt(&b, pyr_imm_float(&b, -1e30f), x));
    pyr_store_var(&b, vary, leak ? view : pyr_fmul(&b, x, pyr_imm_float(&b, 2)), 1);
    pyr_pop_if(&b, nif);
    if (ssbo) {
      pyr_def *index = _pyr_build_vulkan_resource_index(&b, 3, 32, pyr_imm_int(&b, 0), {.desc_set = 0, .binding = 0});
      pyr_def *desc = _pyr_build_load_vulkan_descriptor(&b, 3, 32, index);
      _pyr_build_store_ssbo(&b, pyr_imm_int(&b, 1), desc, pyr_imm_int(&b, 0), {.write_mask = 1, .align_mul = 4});
    }
  }
};

constexpr uint64_t pos_bit = 1ull << VARYING_SLOT_POS, var0_bit = 1ull << VARYING_SLOT_VAR0;

TEST(LowerMultiview, TestAcceptsOnlyViewIndicesReachingAllowedOutputs)
{
  struct Case {
    bool leak, ssbo;
    uint64_t allowed;
    bool ok;
  };
  // The view may only reach outputs in the allowed mask: the second row is refused because vary
  // uses the view, and the third accepted once vary is allowed. The last row is refused with every
  // output allowed, so the buffer write alone is enough to rule the shader out.
  const Case cases[] = {
      {false, false, pos_bit, true},
      {true, false, pos_bit, false},
      {true, false, pos_bit | var0_bit, true},
      {false, true, ~0ull, false},
  };
  for (const Case &c : cases) {
    Multiview t(c.leak, c.ssbo);
    const std::string before = pyr_test_dump_shader(t.sh());
    EXPECT_EQ(pyr_can_lower_multiview(t.sh(), {0b11, c.allowed}), c.ok) << c.leak << c.ssbo << c.allowed;
    // The query must only look: the printed shader has to be identical before and after, whether
    // the answer is yes or no.
    EXPECT_EQ(pyr_test_dump_shader(t.sh()), before);
  }
}

// Element k of each per-view output equals the original's output with view
// index v_k; outputs that are not per view keep their value.
TEST(LowerMultiview, EachElementMatchesTheOriginalRunWithItsView)
{
  // The mask has gaps on purpose. Views 1 and 3 must land in elements 0 and 1, so code that
  // confused the element number with the view index would give wrong positions.
  const uint32_t view_mask = 0b1010;
  const unsigned views[] = {1, 3};
  Multiview lowered;
  ASSERT_TRUE(pyr_lower_multiview(lowered.sh(), {view_mask, pos_bit | var0_bit}));
  EXPECT_PYR_VALID(lowered.sh());
  EXPECT_EQ(lowered.sh()->info.view_mask, view_mask);
  // With both outputs allowed, vary becomes per view as well, although its value does not use the
  // view index.
  EXPECT_EQ(lowered.sh()->info.per_view_outputs, pos_bit | var0_bit);
  EXPECT_EQ(glsl_get_length(lowered.pos->type), 2u);
  EXPECT_TRUE(lowered.intrinsics(pyr_intrinsic_load_view_index).empty());

  pyr_interp_config cfg;
  cfg.num_invocations = 4;
  // Each run gets newly built memory, so all runs start from the same inputs. The values l + 0.25
  // differ between invocations, so a mix-up of invocations shows.
  auto memory = [] {
    pyr_interp_memory m;
    m.inputs.resize(4);
    for (unsigned l = 0; l < 4; l++)
      m.inputs[l].push_back({VERT_ATTRIB_GENERIC0, 0, std::bit_cast<uint32_t>(float(l) + 0.25f)});
    return m;
  };
  pyr_interp_memory lm = memory();
  pyr_interp_result after = pyr_interp_run(lowered.sh(), cfg, lm);
  ASSERT_TRUE(after.ok()) << after.message;
  for (unsigned k = 0; k < 2; k++) {
    // The reference is a fresh shader whose view index is replaced by the constant views[k]; it
    // runs without any lowering.
    Multiview original;
    for (pyr_intrinsic_instr *v : original.intrinsics(pyr_intrinsic_load_view_index)) {
      pyr_builder c = pyr_builder_at(pyr_before_instr(&v->instr));
      pyr_def_rewrite_uses(&v->def, pyr_imm_int(&c, int32_t(views[k])));
      pyr_instr_remove_v(&v->instr);
    }
    pyr_interp_memory om = memory();
    pyr_interp_result before = pyr_interp_run(original.sh(), cfg, om);
    ASSERT_TRUE(before.ok()) << before.message;
    for (unsigned l = 0; l < 4; l++)
      for (auto [loc, comps] : {std::pair{unsigned(VARYING_SLOT_POS), 4u}, {unsigned(VARYING_SLOT_VAR0), 1u}})
        for (unsigned c = 0; c < comps; c++) {
          uint32_t want, got;
          ASSERT_TRUE(before.output(l, loc, c, &want));
          // Element k of a per-view output is found k slots after its location. For view 3 (k = 1)
          // and invocation 2, pos.x is 2.25 + 3 * 10 = 32.25, read one slot after the position.
          ASSERT_TRUE(after.output(l, loc + k, c, &got)) << loc << " view " << k;
          EXPECT_EQ(got, want) << "invocation " << l << " slot " << loc << "." << c << " view " << views[k];
        }
  }
}

TEST(LowerMultiview, NoViewRunsTheBodyNever)
{
  Multiview t;
  ASSERT_TRUE(pyr_lower_multiview(t.sh(), {0, pos_bit}));
  EXPECT_PYR_VALID(t.sh());
  pyr_interp_memory m;
  m.inputs.resize(4);
  pyr_interp_config cfg;
  pyr_interp_result r = pyr_interp_run(t.sh(), cfg, m);
  ASSERT_TRUE(r.ok()) << r.message;
  uint32_t v;
  // output() returns false for a slot that was not written. vary is stored by the body but is not
  // in the allowed mask, so its absence shows that the body was skipped and not just the per-view
  // stores.
  EXPECT_FALSE(r.output(0, VARYING_SLOT_VAR0, 0, &v));
}

// --- medium precision -----------------------------------------------------------

pyr_alu_instr *alu_of(pyr_def *d)
{
  pyr_instr *i = pyr_def_instr(d);
  return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
}

struct Io : Shader {
  explicit Io(zuna_shader_stage stage) : Shader(stage) {}
  // Returns the load itself so that a test can inspect it after the pass, which changes the
  // instruction in place. Base 7 is a value that renumbering would visibly change.
  pyr_intrinsic_instr *load_input(unsigned location, bool mediump)
  {
    pyr_io_semantics sem = {};
    sem.location = location;
    sem.num_slots = 1;
    sem.medium_precision = mediump;
    pyr_def *v = _pyr_build_load_input(&b, 4, 32, pyr_imm_int(&b, 0),
                                       {.base = 7, .dest_type = pyr_type_float32, .io_semantics = pyr_io_semantics_pack(sem)});
    // Without a user there would be nothing to read the 32-bit value, and so no conversion to
    // check after the load is narrowed.
    pyr_def *sum = pyr_fadd(&b, v, v); // a user after the load
    (void)sum;
    return pyr_instr_as_intrinsic(pyr_def_instr(v));
  }
};

TEST(LowerMediumPrecisionIo, VaryingsNeedTheirMaskBitAndPackIntoSixteenBitSlots)
{
  struct Case {
    unsigned location;
    uint64_t mask;
    bool slots16;
    bool lowered;
    unsigned new_location;
    bool high;
  };
  // Mask bits are counted from varying 0 at bit 32, so varying 1 needs bit 33. With 16-bit slots
  // two varyings share one slot: number n goes to slot n / 2, in the high half if n is odd.
  // Varying 5 therefore lands in slot 2, high half. The first row has no mask bit and stays at 32
  // bits.
  const Case cases[] = {
      {VARYING_SLOT_VAR0 + 1, 0, false, false, VARYING_SLOT_VAR0 + 1, false},
      {VARYING_SLOT_VAR0 + 1, 1ull << 33, false, true, VARYING_SLOT_VAR0 + 1, false},
      {VARYING_SLOT_VAR0 + 1, 1ull << 33, true, true, VARYING_SLOT_VAR0_16BIT, true},
      {VARYING_SLOT_VAR0, 1ull << 32, true, true, VARYING_SLOT_VAR0_16BIT, false},
      {VARYING_SLOT_VAR0 + 5, 1ull << 37, true, true, VARYING_SLOT_VAR0_16BIT + 2, true},
  };
  for (const Case &c : cases) {
    Io t(ZUNA_SHADER_FRAGMENT);
    pyr_intrinsic_instr *load = t.load_input(c.location, true);
    EXPECT_EQ(pyr_lower_mediump_io(t.sh(), pyr_var_shader_in, c.mask, c.slots16), c.lowered) << c.location;
    EXPECT_PYR_VALID(t.sh());
    EXPECT_EQ(load->def.bit_size, c.lowered ? 16u : 32u);
    EXPECT_EQ(sem_of(load).location, c.new_location);
    EXPECT_EQ(sem_of(load).high_16bits, c.high);
    // With 16-bit slots the bases are renumbered densely.
    EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_BASE), c.lowered && c.slots16 ? 0u : 7u);
    if (c.lowered) {
      EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_DEST_TYPE), uint64_t(pyr_type_float16));
      // The old user reads the up-conversion.
      pyr_foreach_use_including_if(u, &load->def)
      {
        pyr_instr *user = pyr_src_parent_instr(u);
        ASSERT_EQ(user->type, pyr_instr_type_alu);
        EXPECT_EQ(pyr_instr_as_alu(user)->op, pyr_op_f2f32);
      }
    }
  }
}

TEST(LowerMediumPrecisionIo, VertexInputsAreNotVaryings)
{
  Io t(ZUNA_SHADER_VERTEX);
  pyr_intrinsic_instr *load = t.load_input(VERT_ATTRIB_GENERIC0 + 1, true);
  // The mask of 0 would hold back a varying, but it does not apply to vertex attributes, so the
  // load is narrowed anyway.
  EXPECT_TRUE(pyr_lower_mediump_io(t.sh(), pyr_var_shader_in, 0, false));
  EXPECT_EQ(load->def.bit_size, 16u);
}

TEST(LowerMediumPrecisionIo, FragmentOutputsFromUpConversionsNarrowButDepthStays)
{
  struct Case {
    unsigned location;
    bool mediump, from_f2f32;
    bool lowered;
  };
  // A colour is narrowed if it is marked medium precision or if its value was widened from 16
  // bits. Depth needs the mark: the same widened value leaves it at 32 bits.
  const Case cases[] = {
      {FRAG_RESULT_DATA0, false, true, true},   {FRAG_RESULT_DATA0, false, false, false},
      {FRAG_RESULT_DEPTH, false, true, false},  {FRAG_RESULT_DEPTH, true, false, true},
      {FRAG_RESULT_DATA0 + 1, true, false, true},
  };
  for (const Case &c : cases) {
    Io t(ZUNA_SHADER_FRAGMENT);
    pyr_def *v = t.vec({0.5f, 0.25f, 1, 2});
    if (c.from_f2f32)
      v = pyr_f2f32(&t.b, pyr_f2f16(&t.b, v));
    t.store_output(v, c.location, 0, c.mediump ? 1ull << 24 : 0);
    // The store is fetched before the pass runs and inspected afterwards, so the pass has to edit
    // it in place.
    pyr_intrinsic_instr *store = t.intrinsics(pyr_intrinsic_store_output)[0];
    EXPECT_EQ(pyr_lower_mediump_io(t.sh(), pyr_var_shader_out, 0, false), c.lowered) << c.location;
    EXPECT_PYR_VALID(t.sh());
    EXPECT_EQ(store->src[0].def->bit_size, c.lowered ? 16u : 32u);
    if (c.lowered) {
      EXPECT_EQ(alu_of(store->src[0].def)->op, pyr_op_f2fmp);
      EXPECT_EQ(pyr_intrinsic_get(store, PYR_INTRINSIC_SRC_TYPE), uint64_t(pyr_type_float16));
    }
  }
  // Already 16-bit: left alone.
  Io t(ZUNA_SHADER_FRAGMENT);
  // The mark alone must not cause another conversion when the stored value is already narrow.
  t.store_output(pyr_f2f16(&t.b, t.vec({1, 2, 3, 4})), FRAG_RESULT_DATA0, 0, 1ull << 24);
  EXPECT_FALSE(pyr_lower_mediump_io(t.sh(), pyr_var_shader_out, 0, false));
}

TEST(LowerMediumPrecisionVars, RelaxedVariablesBecomeSixteenBit)
{
  Shader t(ZUNA_SHADER_COMPUTE);
  pyr_variable *plain = pyr_variable_create(t.sh(), pyr_var_mem_shared, glsl_vec_type(1), "plain");
  pyr_variable *atomic = pyr_variable_create(t.sh(), pyr_var_mem_shared, glsl_uvec_type(1), "atomic");
  pyr_variable *cast = pyr_variable_create(t.sh(), pyr_var_mem_shared, glsl_vec_type(2), "cast");
  pyr_variable *arr = pyr_local_variable_create(t.b.impl, glsl_array_type(glsl_vec_type(1), 4, 0), "arr");
  pyr_variable *full = pyr_local_variable_create(t.b.impl, glsl_vec_type(1), "full");
  // Precision 2 is what marks a variable as relaxed in these tests; full is left unmarked as the
  // 32-bit counterpart.
  for (pyr_variable *v : {plain, atomic, cast, arr})
    v->data.precision = 2;

  pyr_store_var(&t.b, plain, pyr_imm_float(&t.b, 1.5f), 1);
  pyr_deref_instr *ad = pyr_build_deref_var(&t.b, atomic);
  // An atomic on the variable must keep it at 32 bits in spite of its mark.
  _pyr_build_deref_atomic(&t.b, 32, &ad->def, pyr_imm_int(&t.b, 1), {.atomic_op = 0});
  // Reinterpreting the variable through a cast ties its memory layout to 32-bit elements, so it
  // must keep its type too.
  pyr_deref_instr *cd = pyr_build_deref_cast_with_alignment(&t.b, pyr_build_deref_var(&t.b, cast), pyr_var_mem_shared,
                                                            glsl_vec_type(1), 0, 4, 0);
  _pyr_build_store_deref(&t.b, &cd->def, pyr_imm_float(&t.b, 2.0f), {.write_mask = 1});
  pyr_deref_instr *e = pyr_build_deref_array_imm(&t.b, pyr_build_deref_var(&t.b, arr), 2);
  _pyr_build_store_deref(&t.b, &e->def, pyr_imm_float(&t.b, 3.0f), {.write_mask = 1});
  pyr_deref_instr *e2 = pyr_build_deref_array_imm(&t.b, pyr_build_deref_var(&t.b, arr), 2);
  pyr_def *loaded = _pyr_build_load_deref(&t.b, 1, 32, &e2->def);
  // The value moves from a narrowed variable to one that stays wide, so a conversion has to appear
  // between this load and store.
  pyr_store_var(&t.b, full, loaded, 1);
  // A copy has no conversion: its relaxed source keeps 32 bits.
  pyr_variable *copied = pyr_local_variable_create(t.b.impl, glsl_vec_type(1), "copied");
  copied->data.precision = 2;
  _pyr_build_copy_deref(&t.b, &pyr_build_deref_var(&t.b, full)->def, &pyr_build_deref_var(&t.b, copied)->def);

  ASSERT_TRUE(pyr_lower_mediump_vars(t.sh(), pyr_var_mem_shared | pyr_var_function_temp | pyr_var_shader_temp));
  EXPECT_PYR_VALID(t.sh());
  EXPECT_EQ(plain->type, glsl_f16vec_type(1));
  EXPECT_EQ(atomic->type, glsl_uvec_type(1));
  EXPECT_EQ(cast->type, glsl_vec_type(2));
  EXPECT_EQ(arr->type, glsl_array_type(glsl_f16vec_type(1), 4, 0));
  EXPECT_EQ(full->type, glsl_vec_type(1));
  EXPECT_EQ(copied->type, glsl_vec_type(1));
  // The access path must change along with its variable, or the deref and the array would disagree
  // on the element type.
  EXPECT_EQ(e->type, glsl_f16vec_type(1));
  EXPECT_EQ(loaded->bit_size, 16u);
  // The 32-bit local reads the value back through f2f32.
  pyr_intrinsic_instr *last = t.intrinsics(pyr_intrinsic_store_deref).back();
  EXPECT_EQ(alu_of(last->src[1].def)->op, pyr_op_f2f32);
  // The cast store stays 32-bit.
  EXPECT_EQ(t.intrinsics(pyr_intrinsic_store_deref)[1]->src[1].def->bit_size, 32u);
}

TEST(LowerMediumPrecisionVars, UntraceableAtomicLeavesTheShader)
{
  Shader t(ZUNA_SHADER_COMPUTE);
  pyr_variable *plain = pyr_variable_create(t.sh(), pyr_var_mem_shared, glsl_vec_type(1), "plain");
  plain->data.precision = 2;
  // The pointer is cast from a bare number and leads back to no variable. The atomic might touch
  // any shared variable, so none of them can be narrowed and the pass has to give up on the whole
  // shader.
  pyr_deref_instr *cd = pyr_build_deref_cast(&t.b, pyr_imm_intN_t(&t.b, 0, 32), pyr_var_mem_shared, glsl_uvec_type(1), 4);
  _pyr_build_deref_atomic(&t.b, 32, &cd->def, pyr_imm_int(&t.b, 1), {.atomic_op = 0});
  EXPECT_FALSE(pyr_lower_mediump_vars(t.sh(), pyr_var_mem_shared));
  EXPECT_EQ(plain->type, glsl_vec_type(1));
}

} // namespace

namespace {

// Values a 16-bit float holds exactly come back unchanged through relaxed
// shared and local variables: the interpreter sees the same buffer.
TEST(LowerMediumPrecisionVars, ExactValuesRoundTripInTheInterpreter)
{
  Shader t(ZUNA_SHADER_COMPUTE);
  pyr_variable *shared = pyr_variable_create(t.sh(), pyr_var_mem_shared, glsl_vec_type(2), "shared");
  pyr_variable *local = pyr_local_variable_create(t.b.impl, glsl_ivec_type(1), "local");
  shared->data.precision = local->data.precision = 2;
  // 1.5 and -0.25 are sums of few powers of two and fit a 16-bit float exactly, and -300 fits a
  // 16-bit integer, so narrowing loses nothing and the buffers can be compared exactly.
  pyr_store_var(&t.b, shared, t.vec({1.5f, -0.25f}), 3);
  pyr_store_var(&t.b, local, pyr_imm_int(&t.b, -300), 1);
  pyr_def *v = pyr_load_var(&t.b, shared);
  pyr_def *i = pyr_load_var(&t.b, local);
  pyr_def *index = _pyr_build_vulkan_resource_index(&t.b, 3, 32, pyr_imm_int(&t.b, 0), {.desc_set = 0, .binding = 0});
  pyr_def *desc = _pyr_build_load_vulkan_descriptor(&t.b, 3, 32, index);
  _pyr_build_store_ssbo(&t.b, pyr_vec3(&t.b, pyr_channel(&t.b, v, 0), pyr_channel(&t.b, v, 1), i), desc,
                        pyr_imm_int(&t.b, 0), {.write_mask = 7, .align_mul = 4});
  pyr_interp_check_options o;
  o.buffers = {{0, 0, 0, 16}};
  EXPECT_PASS_PRESERVES(t.sh(), [](pyr_shader *s) {
    return pyr_lower_mediump_vars(s, pyr_var_mem_shared | pyr_var_function_temp);
  }, o);
  // The pass is run on t itself and must still find work to do, so the check above has to leave t
  // as it was. The type checks matter because a pass that did nothing would preserve the buffer as
  // well.
  ASSERT_TRUE(pyr_lower_mediump_vars(t.sh(), pyr_var_mem_shared | pyr_var_function_temp));
  EXPECT_EQ(shared->type, glsl_f16vec_type(2));
  EXPECT_EQ(local->type, glsl_i16vec_type(1));
}

} // namespace

} // namespace pyr_lower_stage_features_test
