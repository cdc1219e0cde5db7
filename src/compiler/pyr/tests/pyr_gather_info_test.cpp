// Shader information gathering: per-intrinsic fixtures (patch, 16-bit and
// compact slot rules, indirect access, per-stage flags), deref-based IO,
// calls, and the clip/cull distance helpers.
#include <gtest/gtest.h>

#include "compiler/pyr/pyr_builder.h"
#include "pyr_validate.h"

namespace pyr_gather_info_test {

namespace {

// Packs the IO semantics word by hand: location in the low 7 bits, slot count from bit 7 up, flags
// ORed in where they already sit. For example sem(32, 1) is 32 | 128 = 160. Nothing is masked, so
// a location of 128 or more would spill into the slot count.
uint64_t sem(unsigned location, unsigned slots, uint64_t flags = 0)
{
  return location | uint64_t(slots) << 7 | flags;
}
// Both constants are already shifted into their final bit positions, so they go straight into the
// flags argument of sem().
constexpr uint64_t high_16bits = uint64_t(1) << 26, no_varying = uint64_t(1) << 28;

// Owns one shader for the length of a test. The builder is given the address of options, which is
// how a test can still change an option after construction, as long as it does so before gather().
// The fixture has to stay where it was built, since that address must remain good.
struct fixture {
  pyr_compiler_options options = {};
  pyr_builder b;
  explicit fixture(zuna_shader_stage stage)
  {
    b = pyr_builder_init_simple_shader(stage, &options, "gather");
  }
  ~fixture() { ralloc_free(b.shader); }
  // Validates the shader first, so a malformed fixture shows up as such and not as a wrong mask.
  // The result refers to the info inside the shader, so a second gather() changes what an earlier
  // reference reads.
  pyr_shader_info &gather()
  {
    EXPECT_PYR_VALID(b.shader);
    pyr_shader_gather_info(b.shader, b.impl);
    return b.shader->info;
  }
  pyr_def *zero() { return pyr_imm_int(&b, 0); }
  // Stores the scalar 1.0 at the cursor. A null offset becomes a constant 0, which counts as
  // direct access; passing a non-constant def is what turns the store into an indirect one.
  void store(unsigned location, unsigned slots, uint64_t flags = 0, pyr_def *offset = nullptr)
  {
    _pyr_build_store_output(&b, pyr_imm_float(&b, 1.0f), offset ? offset : zero(),
                            {.write_mask = 1, .io_semantics = sem(location, slots, flags)});
  }
  // Builds one array step of a deref chain by hand. The element type and the modes come from the
  // parent, and the def takes the parent's bit size, so the new deref can serve as the parent of
  // another one or as the source of a load or store.
  pyr_deref_instr *array_deref(pyr_deref_instr *parent, pyr_def *index)
  {
    pyr_deref_instr *d = pyr_deref_instr_create(b.shader, pyr_deref_type_array);
    d->modes = parent->modes;
    d->type = glsl_get_array_element(parent->type);
    d->parent = pyr_src_for_ssa(&parent->def);
    d->arr.index = pyr_src_for_ssa(index);
    pyr_def_init(&d->instr, &d->def, 1, parent->def.bit_size);
    pyr_builder_instr_insert(&b, &d->instr);
    return d;
  }
};

TEST(PyrGatherInfo, EmptyShaderClearsMasks)
{
  for (zuna_shader_stage stage : {ZUNA_SHADER_VERTEX, ZUNA_SHADER_FRAGMENT}) {
    fixture t(stage);
    pyr_shader_info &info = t.b.shader->info;
    // Every field is seeded with a stale value that an empty shader cannot produce, so a zero
    // afterwards proves that the gather reset it.
    info.inputs_read = info.outputs_written = ~uint64_t(0);
    info.patch_outputs_written = 5;
    info.system_values_read[1] = 1;
    info.has_transform_feedback_varyings = 1;
    info.writes_memory = 1;
    info.has_abort = 1; // only ever raised
    t.gather();
    EXPECT_EQ(info.inputs_read | info.outputs_written, 0u);
    EXPECT_EQ(info.patch_outputs_written, 0u);
    EXPECT_EQ(info.system_values_read[1], 0u);
    EXPECT_TRUE(info.writes_memory); // the xfb flag, or kept in a fragment shader
    EXPECT_TRUE(info.has_abort);
    // With the flag gone, the vertex shader recomputes writes_memory to false. The fragment shader
    // keeps the true it already had from before the first gather, so the two stages differ here.
    info.has_transform_feedback_varyings = 0;
    t.gather();
    EXPECT_EQ(bool(info.writes_memory), stage == ZUNA_SHADER_FRAGMENT);
  }
}

// Each row makes one store and names the exact contents of all three output masks, so a slot that
// lands in the wrong mask fails twice: once where it is missing and once where it is extra.
TEST(PyrGatherInfo, OutputSlotRules)
{
  // Patch slots count from PATCH0, so PATCH0 + 3 gives bit 3 of the patch mask, while the outer
  // tess level stays in the ordinary mask. Three 16-bit slots starting in the upper half of slot 2
  // cover 2 high, 3 low and 3 high, hence 0xc; one without the flag gives 0x4. Eight compact clip
  // distances are eight scalars and fill two slots, the same 3 << 17 that two ordinary slots give.
  // Location 63 tests the top bit of the mask.
  struct {
    zuna_shader_stage stage;
    bool compact;
    unsigned location, slots;
    uint64_t flags;
    uint64_t written;
    uint32_t patch;
    uint16_t bit16;
  } cases[] = {
      {ZUNA_SHADER_TESS_CTRL, false, VARYING_SLOT_PATCH0 + 3, 1, 0, 0, 1u << 3, 0},
      {ZUNA_SHADER_TESS_CTRL, false, VARYING_SLOT_TESS_LEVEL_OUTER, 1, 0, 1ull << 26, 0, 0},
      {ZUNA_SHADER_VERTEX, false, VARYING_SLOT_VAR0_16BIT + 2, 3, high_16bits, 0, 0, 0xc},
      {ZUNA_SHADER_VERTEX, false, VARYING_SLOT_VAR0_16BIT + 2, 1, 0, 0, 0, 0x4},
      {ZUNA_SHADER_VERTEX, true, VARYING_SLOT_CLIP_DIST0, 8, 0, 3ull << 17, 0, 0},
      {ZUNA_SHADER_VERTEX, false, VARYING_SLOT_CLIP_DIST0, 2, 0, 3ull << 17, 0, 0},
      {ZUNA_SHADER_VERTEX, false, 63, 1, 0, 1ull << 63, 0, 0},
      {ZUNA_SHADER_VERTEX, false, VARYING_SLOT_VAR0 + 2, 3, 0, 7ull << 34, 0, 0},
  };
  for (const auto &c : cases) {
    fixture t(c.stage);
    // The option is set after construction and before gather(), and decides whether the slot count
    // of a clip distance store means scalars or whole slots.
    t.options.compact_arrays = c.compact;
    t.store(c.location, c.slots, c.flags);
    pyr_shader_info &info = t.gather();
    EXPECT_EQ(info.outputs_written, c.written) << c.location;
    EXPECT_EQ(info.patch_outputs_written, c.patch) << c.location;
    EXPECT_EQ(info.outputs_written_16bit, c.bit16) << c.location;
    // The offset of these stores is the constant 0, so no row may report indirect access, however
    // many slots it spans.
    EXPECT_EQ(info.outputs_written_indirectly, 0u);
  }
}

// Each access uses its own slot, so every bit in the expected masks can be traced back to one
// store or load. The flags to tell apart are indirect or direct offset, own or other invocation,
// and with or without no_varying.
TEST(PyrGatherInfo, IndirectTessAndVaryingFlags)
{
  fixture t(ZUNA_SHADER_TESS_CTRL);
  // The invocation id plays two parts below. As an offset it is merely a non-constant value and
  // makes the access indirect; as a vertex index it marks the access as belonging to the running
  // invocation.
  pyr_def *id = _pyr_build_load_invocation_id(&t.b);
  // Indirect patch store without no_varying, and a direct one with it.
  t.store(VARYING_SLOT_PATCH0 + 1, 2, 0, id);
  t.store(VARYING_SLOT_PATCH0 + 5, 1, no_varying);
  // Per-vertex stores: own invocation and another one.
  pyr_def *v = pyr_imm_float(&t.b, 0.0f);
  _pyr_build_store_per_vertex_output(&t.b, v, id, t.zero(),
                                     {.write_mask = 1, .io_semantics = sem(VARYING_SLOT_VAR0, 1)});
  // Vertex index 0 is not the invocation id, so this counts as a write to another invocation's
  // output. It carries no_varying and therefore has to stay out of tcs_varying_outputs.
  _pyr_build_store_per_vertex_output(&t.b, v, t.zero(), t.zero(),
                                     {.write_mask = 1, .io_semantics = sem((VARYING_SLOT_VAR0 + 1), 1, no_varying)});
  _pyr_build_load_per_vertex_input(&t.b, 1, 32, id, t.zero(), {.io_semantics = sem((VARYING_SLOT_VAR0 + 2), 1)});
  // Vertex index 2 makes this a cross-invocation read, and the id used as the offset makes it
  // indirect as well. The load before it has the id as its vertex index and a constant offset, so
  // it is neither.
  _pyr_build_load_per_vertex_input(&t.b, 1, 32, pyr_imm_int(&t.b, 2), id,
                                   {.io_semantics = sem((VARYING_SLOT_VAR0 + 3), 1)});
  pyr_shader_info &info = t.gather();
  // Slots 1 and 2 come from the two-slot indirect store and slot 5 from the direct one: 0x2 | 0x4
  // | 0x20 = 0x26. Only the first two are indirect, and only they may be read as varyings, so both
  // masks below are 0x6.
  EXPECT_EQ(info.patch_outputs_written, 0x26u);
  EXPECT_EQ(info.patch_outputs_written_indirectly, 0x6u);
  EXPECT_EQ(info.tess.tcs_varying_patch_outputs, 0x6u);
  EXPECT_EQ(info.outputs_written, 3ull << VARYING_SLOT_VAR0);
  EXPECT_EQ(info.tess.tcs_cross_invocation_outputs_written, 1ull << (VARYING_SLOT_VAR0 + 1));
  EXPECT_EQ(info.tess.tcs_varying_outputs, 1ull << VARYING_SLOT_VAR0);
  EXPECT_EQ(info.inputs_read, 3ull << (VARYING_SLOT_VAR0 + 2));
  EXPECT_EQ(info.tess.tcs_same_invocation_inputs_read, 1ull << (VARYING_SLOT_VAR0 + 2));
  EXPECT_EQ(info.tess.tcs_cross_invocation_inputs_read, 1ull << (VARYING_SLOT_VAR0 + 3));
  // Indirectness follows the slot offset and not the vertex index: VAR0 + 2 is read with a dynamic
  // vertex index and is still absent here.
  EXPECT_EQ(info.inputs_read_indirectly, 1ull << (VARYING_SLOT_VAR0 + 3));
  // The bit number of the invocation id is not pinned down; it is enough that some word of the
  // system value set is non-zero.
  EXPECT_TRUE(info.system_values_read[0] || info.system_values_read[1] ||
              info.system_values_read[2] || info.system_values_read[3]);
}

TEST(PyrGatherInfo, CompactRuleSkipsVertexInputs)
{
  fixture t(ZUNA_SHADER_VERTEX);
  t.options.compact_arrays = true;
  // The count of 8 is taken as eight full slots, bits 17 to 24. The same count on a vertex output
  // with compact arrays gives only bits 17 and 18.
  _pyr_build_load_input(&t.b, 1, 32, t.zero(), {.io_semantics = sem(VARYING_SLOT_CLIP_DIST0, 8)});
  EXPECT_EQ(t.gather().inputs_read, 0xffull << 17);
}

TEST(PyrGatherInfo, FragmentInterpolationAndBarycentrics)
{
  // The option decides whether a barycentric of mode NONE counts as the perspective one, so both
  // settings run over the same two loads.
  for (bool none_not_persp : {false, true}) {
    fixture t(ZUNA_SHADER_FRAGMENT);
    t.options.barycentric_none_not_perspective = none_not_persp;
    pyr_def *linear = pyr_load_barycentric(&t.b, pyr_intrinsic_load_barycentric_pixel,
                                           INTERP_MODE_NOPERSPECTIVE);
    pyr_def *none = pyr_load_barycentric(&t.b, pyr_intrinsic_load_barycentric_sample,
                                         INTERP_MODE_NONE);
    _pyr_build_load_interpolated_input(&t.b, 4, 32, linear, t.zero(),
                                       {.io_semantics = sem(VARYING_SLOT_VAR0, 1)});
    _pyr_build_load_interpolated_input(&t.b, 4, 32, none, t.zero(),
                                       {.io_semantics = sem((VARYING_SLOT_VAR0 + 1), 1)});
    pyr_shader_info &info = t.gather();
    // Tests one bit in an array of 32-bit words: value 37 would be word 1, bit 5.
    auto sv = [&](unsigned v) { return bool(info.system_values_read[v / 32] >> (v % 32) & 1); };
    EXPECT_TRUE(sv(SYSTEM_VALUE_BARYCENTRIC_LINEAR_PIXEL));
    // Only the system value depends on the option. The varying read through the same barycentric
    // is expected in perspective_varyings under both settings.
    EXPECT_EQ(sv(SYSTEM_VALUE_BARYCENTRIC_PERSP_SAMPLE), !none_not_persp);
    // Raised by the sample barycentric; the other one is a pixel barycentric.
    EXPECT_TRUE(info.fs.uses_sample_qualifier);
    EXPECT_EQ(info.linear_varyings, 1ull << VARYING_SLOT_VAR0);
    EXPECT_EQ(info.perspective_varyings, 1ull << (VARYING_SLOT_VAR0 + 1));
    EXPECT_TRUE(info.known_interpolation_qualifiers);
  }
}

TEST(PyrGatherInfo, DiscardAbortAndQuadHelpers)
{
  struct {
    zuna_shader_stage stage;
    pyr_intrinsic_op op;
    // The expected flags. A fine derivative needs the full quad and so also raises the coarse
    // flag, while a coarse derivative raises the coarse flag alone.
    bool discard, coarse, full, abort;
  } cases[] = {
      {ZUNA_SHADER_FRAGMENT, pyr_intrinsic_demote, true, false, false, false},
      {ZUNA_SHADER_GEOMETRY, pyr_intrinsic_demote, false, false, false, false},
      {ZUNA_SHADER_FRAGMENT, pyr_intrinsic_demote_samples, true, false, false, false},
      // Fragment facts never land in another stage's section.
      {ZUNA_SHADER_GEOMETRY, pyr_intrinsic_demote_samples, false, false, false, false},
      {ZUNA_SHADER_FRAGMENT, pyr_intrinsic_ddy_fine, false, true, true, false},
      {ZUNA_SHADER_FRAGMENT, pyr_intrinsic_ddx_coarse, false, true, false, false},
      {ZUNA_SHADER_COMPUTE, pyr_intrinsic_abort, false, false, false, true},
  };
  for (const auto &c : cases) {
    fixture t(c.stage);
    // The instruction is built by hand because one loop serves ops with different numbers of
    // sources and with or without a result. Sources and num_components must be filled in before
    // the insert, since gather() validates the shader.
    pyr_intrinsic_instr *intr = pyr_intrinsic_instr_create(t.b.shader, c.op);
    const pyr_intrinsic_info &ii = pyr_intrinsic_infos[c.op];
    pyr_def *arg = pyr_imm_float(&t.b, 1.0f);
    // One float constant feeds all sources, except that demote_samples gets an integer zero.
    for (unsigned s = 0; s < ii.num_srcs; s++)
      intr->src[s] = pyr_src_for_ssa(c.op == pyr_intrinsic_demote_samples ? t.zero() : arg);
    intr->num_components = 1;
    if (ii.has_dest)
      pyr_def_init(&intr->instr, &intr->def, 1, 32);
    pyr_builder_instr_insert(&t.b, &intr->instr);
    pyr_shader_info &info = t.gather();
    const bool fs = c.stage == ZUNA_SHADER_FRAGMENT;
    EXPECT_EQ(bool(info.has_abort), c.abort) << ii.name;
    if (fs) {
      EXPECT_EQ(bool(info.fs.uses_discard), c.discard) << ii.name;
      EXPECT_EQ(bool(info.fs.needs_coarse_quad_helper_invocations), c.coarse) << ii.name;
      EXPECT_EQ(bool(info.fs.needs_full_quad_helper_invocations), c.full) << ii.name;
    } else if (c.stage == ZUNA_SHADER_GEOMETRY) {
      // A geometry shader has its own stage section to look at: vertices_in has to remain 0 after
      // a demote, which shows that no discard flag was written over it. The compute row is checked
      // for the abort flag alone.
      EXPECT_EQ(info.gs.vertices_in, 0u) << ii.name;
    }
  }
}

TEST(PyrGatherInfo, DerefIoAndExternalMemory)
{
  fixture t(ZUNA_SHADER_VERTEX);
  pyr_variable *arr = pyr_variable_create(t.b.shader, pyr_var_shader_out,
                                          glsl_array_type(glsl_vec_type(4), 4, 0), "arr");
  // The two arrays lie far enough apart that their masks cannot overlap: arr covers VAR0 + 1 to
  // VAR0 + 4 and single covers VAR0 + 10 to VAR0 + 13.
  arr->data.location = VARYING_SLOT_VAR0 + 1;
  pyr_variable *single = pyr_variable_create(t.b.shader, pyr_var_shader_out,
                                             glsl_array_type(glsl_vec_type(4), 4, 0), "single");
  single->data.location = (VARYING_SLOT_VAR0 + 10);
  pyr_variable *shared = pyr_variable_create(t.b.shader, pyr_var_mem_shared, glsl_vec_type(1), "s");

  // A non-constant index reads the whole array, indirectly.
  pyr_def *dyn = _pyr_build_load_invocation_id(&t.b);
  pyr_deref_instr *elem = t.array_deref(pyr_build_deref_var(&t.b, arr), dyn);
  _pyr_build_load_deref(&t.b, 4, 32, &elem->def);
  // A constant index writes one slot.
  pyr_deref_instr *one = t.array_deref(pyr_build_deref_var(&t.b, single), pyr_imm_int(&t.b, 2));
  _pyr_build_store_deref(&t.b, &one->def, pyr_imm_zero(&t.b, 4, 32), {.write_mask = 0xf});
  pyr_store_var(&t.b, shared, pyr_imm_float(&t.b, 1.0f), 1);

  pyr_shader_info &info = t.gather();
  // Four elements give 0xf, shifted to the first slot of the array. It is a load from an output
  // variable, so it belongs in outputs_read.
  EXPECT_EQ(info.outputs_read, 0xfull << (VARYING_SLOT_VAR0 + 1));
  EXPECT_EQ(info.outputs_read_indirectly, 0xfull << (VARYING_SLOT_VAR0 + 1));
  // Base slot 10 plus constant index 2: the one bit at VAR0 + 12, with its three neighbours in the
  // array left clear.
  EXPECT_EQ(info.outputs_written, 1ull << ((VARYING_SLOT_VAR0 + 10) + 2));
  EXPECT_EQ(info.outputs_written_indirectly, 0u);
  EXPECT_FALSE(info.writes_memory); // shared memory is not external

  // The shader grows after the first gather, and the second one walks it again from the start.
  // writes_memory was false a moment ago, so the SSBO store is what raises it.
  pyr_variable *ssbo = pyr_variable_create(t.b.shader, pyr_var_mem_ssbo, glsl_vec_type(1), "b");
  pyr_store_var(&t.b, ssbo, pyr_imm_float(&t.b, 1.0f), 1);
  EXPECT_TRUE(t.gather().writes_memory);
}

TEST(PyrGatherInfo, CallsWalkedOnceDeclarationsSkipped)
{
  fixture t(ZUNA_SHADER_COMPUTE);
  pyr_function *callee = pyr_function_create(t.b.shader, "callee");
  pyr_function_impl *impl = pyr_function_impl_create(callee);
  pyr_builder cb = pyr_builder_at(pyr_after_cf_list(&impl->body));
  // The 64-bit add exists only in the callee, so finding 64 in bit_sizes_int proves that the walk
  // followed the call.
  pyr_def *wide = pyr_imm_intN_t(&cb, 1, 64);
  pyr_iadd(&cb, wide, wide);
  pyr_variable *message = pyr_local_variable_create(impl, &glsl_type_builtin_uint, "abort_message");
  _pyr_build_abort(&cb, &pyr_build_deref_var(&cb, message)->def);
  pyr_function *decl = pyr_function_create(t.b.shader, "decl");
  // The callee is called twice, and decl is a function without a body, so the walk must cope with
  // a repeat and with a call that leads nowhere.
  for (pyr_function *f : {callee, callee, decl})
    pyr_builder_instr_insert(&t.b, &pyr_call_instr_create(t.b.shader, f)->instr);
  pyr_shader_info &info = t.gather();
  EXPECT_TRUE(info.has_abort);
  // The mask holds the bit size itself, and 64 is the only integer size expected. The uint message
  // variable adds nothing, as it is only addressed through a deref.
  EXPECT_EQ(info.bit_sizes_int, 64u);
  EXPECT_EQ(info.bit_sizes_float, 0u);
}

TEST(PyrGatherInfo, MeshDispatchAndTextures)
{
  fixture t(ZUNA_SHADER_TASK);
  const pyr_const_value dims[3] = {pyr_const_value_for_uint(4, 32), pyr_const_value_for_uint(2, 32),
                                   pyr_const_value_for_uint(1, 32)};
  pyr_def *c = pyr_build_imm(&t.b, 3, 32, dims);
  // The sizes are 4, a dynamic value and 1. Building the vector from separate components makes the
  // gather look at each one alone instead of giving up on the whole vector.
  pyr_def *comps[3] = {pyr_channel(&t.b, c, 0), _pyr_build_load_invocation_id(&t.b),
                       pyr_channel(&t.b, c, 2)};
  _pyr_build_launch_mesh_workgroups(&t.b, pyr_vec(&t.b, comps, 3));
  pyr_variable *tex = pyr_variable_create(
      t.b.shader, pyr_var_uniform,
      glsl_array_type(glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT), 3, 0),
      "tex");
  // Declared and never accessed: images are counted from the variables, so this one still makes
  // num_images 1. In the same way the sampler array counts as 3 textures although one gather
  // instruction uses it.
  pyr_variable *img = pyr_variable_create(
      t.b.shader, pyr_var_image, glsl_image_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT), "img");
  (void)img;
  pyr_tex_builder o = {};
  o.texture_deref = pyr_build_deref_var(&t.b, tex);
  o.coord = pyr_imm_zero(&t.b, 2, 32);
  o.dim = GLSL_SAMPLER_DIM_2D;
  o.dest_type = pyr_type_float32;
  pyr_build_tex_struct(&t.b, pyr_texop_tg4, o);
  pyr_shader_info &info = t.gather();
  EXPECT_EQ(info.mesh.mesh_dispatch_dimensions[0], 4u);
  // A dimension that is not constant is reported as 0, without disturbing the constant ones on
  // either side.
  EXPECT_EQ(info.mesh.mesh_dispatch_dimensions[1], 0u);
  EXPECT_EQ(info.mesh.mesh_dispatch_dimensions[2], 1u);
  EXPECT_EQ(info.num_textures, 3u);
  EXPECT_EQ(info.num_images, 1u);
  EXPECT_TRUE(info.uses_texture_gather);
  EXPECT_FALSE(info.uses_resource_info_query);
}

TEST(PyrGatherInfo, ClipCullMergeAndSizes)
{
  fixture t(ZUNA_SHADER_VERTEX);
  pyr_variable *clip = pyr_variable_create(t.b.shader, pyr_var_shader_out,
                                           glsl_array_type(glsl_vec_type(1), 5, 0), "clip");
  clip->data.location = VARYING_SLOT_CLIP_DIST0;
  clip->data.compact = 1;
  pyr_variable *cull = pyr_variable_create(t.b.shader, pyr_var_shader_out,
                                           glsl_array_type(glsl_vec_type(1), 3, 0), "cull");
  cull->data.location = VARYING_SLOT_CULL_DIST0;
  cull->data.compact = 1;
  // The sizes are read while each variable still has a distance slot of its own; the merge below
  // moves cull into the clip slots.
  pyr_gather_clip_cull_distance_sizes_from_vars(t.b.shader);
  EXPECT_EQ(t.b.shader->info.clip_distance_array_size, 5u);
  EXPECT_EQ(t.b.shader->info.cull_distance_array_size, 3u);
  // Both bits are claimed by hand, so the check after the merge shows which metadata it preserves:
  // dominance stays and the instruction index is dropped.
  t.b.impl->valid_metadata = pyr_metadata_dominance | pyr_metadata_instr_index;
  EXPECT_TRUE(pyr_merge_clip_cull_distance_vars(t.b.shader));
  EXPECT_EQ(t.b.impl->valid_metadata, uint32_t(pyr_metadata_dominance));
  // Cull is packed directly behind the five clip scalars. Its first component is number 5, and 5 /
  // 4 = 1 with remainder 1, so it starts in the second clip slot at component 1.
  EXPECT_EQ(cull->data.location, int(VARYING_SLOT_CLIP_DIST1));
  EXPECT_EQ(cull->data.location_frac, 1u);
  EXPECT_EQ(clip->data.how_declared, 2u);
  EXPECT_EQ(cull->data.how_declared, 2u);

  // Nothing written to the distance slots: gathering zeroes both sizes.
  t.gather();
  EXPECT_EQ(t.b.shader->info.clip_distance_array_size, 0u);
  EXPECT_EQ(t.b.shader->info.cull_distance_array_size, 0u);

  // Without distance variables there is nothing to merge, and the return value reports no
  // progress.
  fixture none(ZUNA_SHADER_VERTEX);
  EXPECT_FALSE(pyr_merge_clip_cull_distance_vars(none.b.shader));
}

} // namespace

namespace {

TEST(PyrGatherInfo, AfterWalkVariablesAndFramebufferFetch)
{
  fixture t(ZUNA_SHADER_FRAGMENT);
  // Arrays count per element and both scopes are included: three queries here plus the one local
  // to the function make 4.
  pyr_variable *rq = pyr_variable_create(t.b.shader, pyr_var_shader_temp,
                                         glsl_array_type(glsl_vec_type(1), 3, 0), "rq");
  rq->data.ray_query = 1;
  pyr_variable *local = pyr_local_variable_create(t.b.impl, glsl_vec_type(1), "lrq");
  local->data.ray_query = 1;
  pyr_variable *prim = pyr_variable_create(t.b.shader, pyr_var_shader_in, glsl_vec_type(4), "p");
  prim->data.location = VARYING_SLOT_VAR0 + 3;
  prim->data.per_primitive = 1;
  pyr_variable *sub = pyr_variable_create(
      t.b.shader, pyr_var_image, glsl_image_type(GLSL_SAMPLER_DIM_SUBPASS, false, GLSL_TYPE_FLOAT),
      "sub");
  pyr_def *coord = pyr_imm_zero(&t.b, 4, 32);
  _pyr_build_image_deref_load(&t.b, 4, 32, &pyr_build_deref_var(&t.b, sub)->def, coord,
                              pyr_undef(&t.b, 1, 32), pyr_imm_int(&t.b, 0));
  pyr_shader_info &info = t.gather();
  EXPECT_EQ(info.ray_query_count, 4u);
  EXPECT_EQ(info.per_primitive_inputs, 1ull << (VARYING_SLOT_VAR0 + 3));
  EXPECT_TRUE(info.fs.uses_fbfetch_output);
  // Besides the flag in the info, the gather marks the variable itself, so it modifies the
  // shader's variables as well.
  EXPECT_TRUE(sub->data.fb_fetch_output);
}

} // namespace

} // namespace pyr_gather_info_test
