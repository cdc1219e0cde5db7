// The driver's IR lowering of descriptors, texel buffers, density maps,
// multiview and sample demotes, on small IR shaders: the printed IR shows
// the rewrite and every result is valid IR.
#include <cstring>
#include <string>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/pyr/pyr_serialize.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/shader_enums.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_sampler.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_shader.h"
#include "ko_shader_fixture.h"
#include "pyr_validate.h"

namespace shader_lower_test {

namespace {

// Builds small IR shaders, runs one or more lowering passes on them and checks the outcome in the
// printed IR or in a result folded to a constant. In the KoLower fixture, start makes a fresh
// shader, use_sets and the const_state and regions fields describe the pipeline, and lower runs
// the driver's two main passes over it. last_store_output then finds the value a test stored as
// its result. KoMultiview adds a vertex shader that writes a position. The pipeline state outlives
// start, so a test that loops has to set or clear what it depends on.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count separately:
  // \"aa\" is found twice in \"aaa\".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Owns the IR shader through b and the set layouts through sets. The pipeline description lives in
// plain members that the passes read and, for shader, also write.
class KoLower : public KoShaderGpu {
protected:
  void TearDown() override {
    ralloc_free(b.shader);
    for (void *p : sets) free(p);
    KoShaderGpu::TearDown();
  }

  // Replaces only the IR. What earlier lowering recorded in shader, layout and regions stays in
  // place.
  void start(zuna_shader_stage stage) {
    ralloc_free(b.shader);
    b = builder(stage);
  }
  // The C string is allocated under the shader's own ralloc context, so it is freed with the
  // shader, while the returned copy stays usable.
  std::string text() { return pyr_shader_as_str(b.shader, b.shader); }

  // Set layouts: null for an unknown one.
  ko_descriptor_set_layout *set(std::vector<ko_descriptor_set_binding_layout> bindings, uint16_t dynamic_size = 0) {
    // The bindings follow the struct in the same allocation, so the size covers both. Zeroed
    // memory leaves every field that is not set here at 0.
    auto *sl = static_cast<ko_descriptor_set_layout *>(
        calloc(1, sizeof(ko_descriptor_set_layout) + bindings.size() * sizeof(ko_descriptor_set_binding_layout)));
    sl->binding_count = uint32_t(bindings.size());
    sl->dynamic_offset_size = dynamic_size;
    for (size_t i = 0; i < bindings.size(); i++) sl->binding[i] = bindings[i];
    sets.push_back(sl);
    return sl;
  }
  // The dynamic sizes tell the passes what is known. A value of -1 marks an unknown set, while 0
  // is a known set without dynamic descriptors. Slots past the list are unknown too, and the list
  // may hold at most eight sets.
  void use_sets(std::vector<ko_descriptor_set_layout *> list) {
    layout.num_sets = uint32_t(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      layout.vk.set_layouts[i] = list[i] ? &list[i]->vk : nullptr;
      shader.dynamic_descriptor_sizes[i] = list[i] ? list[i]->dynamic_offset_size : -1;
    }
    for (size_t i = list.size(); i < 8; i++) shader.dynamic_descriptor_sizes[i] = -1;
  }

  // A resource of (set, binding, index) as the SPIR-V translation leaves it.
  pyr_def *resource(uint32_t s, uint32_t binding, pyr_def *index, VkDescriptorType type) {
    pyr_def *ri = _pyr_build_vulkan_resource_index(&b, 3, 32, index,
                                                    {.desc_set = s, .binding = binding, .desc_type = uint32_t(type)});
    return _pyr_build_load_vulkan_descriptor(&b, 3, 32, ri, {.desc_type = uint32_t(type)});
  }
  // The write mask covers one component, but the store keeps its whole source, so a test can store
  // a vector and read every component's constant from it.
  void store_result(pyr_def *v) {
    _pyr_build_store_output(&b, v, pyr_imm_int(&b, 0), {.write_mask = 1, .src_type = pyr_type_uint32});
  }

  // The speculation pass runs first, on the accesses as the test built them, before the second
  // pass rewrites them. The result is true if either pass changed something.
  bool lower() {
    // The state points at the fixture's members, so what the passes record, such as the used
    // descriptor sets, can be checked in shader afterwards.
    ko_lower_state st = {dev, &shader, &layout, 0, false, &regions};
    bool p = pyr_shader_instructions_pass(b.shader, ko_set_speculate_instr, pyr_metadata_all, &st);
    p |= pyr_shader_instructions_pass(b.shader, ko_lower_instr, pyr_metadata_none, &st);
    return p;
  }

  // Returns the last store in block order, or null if there is none, so callers check it before
  // reading its source.
  pyr_intrinsic_instr *last_store_output() {
    pyr_intrinsic_instr *store = nullptr;
    pyr_foreach_block(block, pyr_shader_get_entrypoint(b.shader))
      pyr_foreach_instr(instr, block) if (instr->type == pyr_instr_type_intrinsic &&
                                          pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_store_output)
        store = pyr_instr_as_intrinsic(instr);
    return store;
  }

  pyr_builder b = {};
  ko_shader shader = {};
  ko_pipeline_layout layout = {};
  qsc_const_regions regions = {};
  // Allocations made by set, released with free in TearDown. The pointers in layout refer to them,
  // so they have to last for the whole test.
  std::vector<void *> sets;
};

// Tests vary the type, array length and offsets. The size is fixed at 64 and the binding is
// visible to all stages, so neither affects a result.
ko_descriptor_set_binding_layout binding(VkDescriptorType type, uint32_t array_size = 1, uint32_t offset = 0,
                                         uint32_t dynamic_offset = 0) {
  ko_descriptor_set_binding_layout bl = {};
  bl.type = type;
  bl.array_size = array_size;
  bl.size = 64;
  bl.offset = offset;
  bl.dynamic_offset_offset = dynamic_offset;
  bl.shader_stages = VK_SHADER_STAGE_ALL;
  return bl;
}

// A dynamic storage buffer in set 2 with set 1 unknown: its offset among the
// dynamic descriptors is read from the constant file at run time.
TEST_F(KoLower, DynamicBufferAfterUnknownSet) {
  start(ZUNA_SHADER_COMPUTE);
  // Set 1 has no layout, so the dynamic sizes before set 2 cannot be summed while compiling. That
  // forces the run-time read this test looks for.
  use_sets({set({}), nullptr, set({binding(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1, 0, 128)}, 64)});
  shader.const_state.dynamic_offset_loc = 40;
  pyr_def *res = resource(2, 0, pyr_imm_int(&b, 0), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC);
  store_result(_pyr_build_load_ssbo(&b, 1, 32, res, pyr_imm_int(&b, 0), {.align_mul = 4}));
  ASSERT_TRUE(lower());
  EXPECT_PYR_VALID(b.shader);
  pyr_opt_constant_folding(b.shader);
  pyr_opt_dce(b.shader);
  const std::string t = text();
  EXPECT_NE(t.find("load_const_qsc"), std::string::npos) << t;
  EXPECT_NE(t.find("base=42"), std::string::npos) << t; // the location plus the set index
  // The descriptor is fetched through the reserved set, which holds the dynamic descriptors, and
  // not through set 2 where it was declared.
  const std::string reserved = "desc_set=" + std::to_string(pdev->reserved_set_idx);
  EXPECT_NE(t.find(reserved), std::string::npos) << t;
  // The use is still recorded under the declared set, as bit 2, although the access itself goes
  // elsewhere.
  EXPECT_EQ(shader.active_desc_sets, 1u << 2);
}

// Speculation: a constant index inside the array may be loaded ahead; one
// past it may not.
TEST_F(KoLower, SpeculationNeedsAnIndexInBounds) {
  // The array has two elements, so index 1 is the last valid one and index 5 lies past the end.
  for (uint32_t index : {1u, 5u}) {
    SCOPED_TRACE(index);
    start(ZUNA_SHADER_COMPUTE);
    use_sets({set({binding(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2)})});
    pyr_def *res = resource(0, 0, pyr_imm_int(&b, int32_t(index)), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    store_result(_pyr_build_load_ssbo(&b, 1, 32, res, pyr_imm_int(&b, 0), {.align_mul = 4}));
    ASSERT_TRUE(lower());
    EXPECT_PYR_VALID(b.shader);
    const std::string t = text();
    EXPECT_EQ(count(t, "speculatable"), index < 2 ? 1u : 0u) << t;
  }
}

// A storage buffer whose set is not a constant: one branch per set the GPU
// has, each with the bindless resource of that set.
TEST_F(KoLower, NonConstantSetBranchesPerSet) {
  start(ZUNA_SHADER_COMPUTE);
  use_sets({set({binding(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)})});
  // A load from the constant file has no value at compile time, so the pass cannot fold the set
  // number away.
  pyr_def *set_index = _pyr_build_load_const_qsc(&b, 1, 32, pyr_imm_int(&b, 0), {.base = 8});
  // The resource vector is built by hand, with the set in the first component, because resource
  // takes only a constant set number.
  pyr_def *res = pyr_vec3(&b, set_index, pyr_imm_int(&b, 3), pyr_imm_int(&b, 0));
  store_result(_pyr_build_load_ssbo(&b, 1, 32, res, pyr_imm_int(&b, 0), {.align_mul = 4}));
  ASSERT_TRUE(lower());
  EXPECT_PYR_VALID(b.shader);
  const std::string t = text();
  const uint32_t sets = pdev->info->max_sets;
  EXPECT_EQ(count(t, "bindless_resource_qsc"), sets) << t;
  // Each branch has its own load next to its own resource, so both counts equal the number of
  // sets.
  EXPECT_EQ(count(t, "load_ssbo"), sets) << t;
  for (uint32_t k = 0; k < sets; k++) EXPECT_NE(t.find("desc_set=" + std::to_string(k)), std::string::npos);
}

// Input attachments use fixed texture slots unless the `dynamic` debug flag
// sends them through bindless descriptors.
TEST_F(KoLower, InputAttachmentsBindlessUnderDynamic) {
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic);
    start(ZUNA_SHADER_FRAGMENT);
    use_sets({set({binding(VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, 128)})});
    const glsl_type *type = glsl_image_type(GLSL_SAMPLER_DIM_SUBPASS, false, GLSL_TYPE_FLOAT);
    pyr_variable *var = pyr_variable_create(b.shader, pyr_var_uniform, type, "ia");
    var->data.descriptor_set = 0;
    var->data.binding = 0;
    // Attachment index 1 picks bit 1 of the used mask and texture slots 2 * 1 and 2 * 1 + 1, which
    // gives the mask 0b1100 below.
    var->data.input_attachment_index = 1;
    pyr_tex_instr *tex = pyr_tex_instr_create(b.shader, 2);
    tex->op = pyr_texop_txf;
    tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
    tex->dest_type = pyr_type_float32;
    tex->coord_components = 2;
    tex->src[0] = {pyr_src_for_ssa(&pyr_build_deref_var(&b, var)->def), pyr_tex_src_texture_deref};
    tex->src[1] = {pyr_src_for_ssa(pyr_vec2(&b, pyr_imm_int(&b, 0), pyr_imm_int(&b, 0))), pyr_tex_src_coord};
    pyr_def_init(&tex->instr, &tex->def, 4, 32);
    pyr_builder_instr_insert(&b, &tex->instr);
    store_result(pyr_channel(&b, &tex->def, 0));
    if (dynamic) ko_env.debug.fetch_or(KO_DEBUG_DYNAMIC);
    ASSERT_TRUE(lower());
    // The debug flags are global, so this one is cleared as soon as lowering is done; otherwise
    // later shaders would be lowered with it too.
    ko_env.debug.fetch_and(~KO_DEBUG_DYNAMIC);
    EXPECT_PYR_VALID(b.shader);
    const std::string t = text();
    EXPECT_EQ(t.find("bindless_resource_qsc") != std::string::npos, dynamic) << t;
    EXPECT_EQ(t.find("texture_offset") != std::string::npos, !dynamic) << t;
    EXPECT_EQ(shader.fs.dynamic_input_attachments_used, dynamic ? 0 : 1u << 1);
    // Attachment 1 owns texture slots 2 and 3 (colour and stencil view);
    // the marks survive the IR's serialization.
    EXPECT_EQ(b.shader->info.textures_used[0], dynamic ? 0u : 0b1100u);
    blob bytes;
    blob_init(&bytes);
    pyr_serialize(&bytes, b.shader, false);
    blob_reader r;
    blob_reader_init(&r, bytes.data, bytes.size);
    // Without a parent context the copy belongs to nobody else, so it is freed by hand below.
    pyr_shader *back = pyr_deserialize(nullptr, b.shader->options, &r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->info.textures_used[0], b.shader->info.textures_used[0]);
    ralloc_free(back);
    blob_finish(&bytes);
    // start does not clear this state. The attachment bit recorded in the first round would
    // otherwise still be set in the second, which expects 0.
    shader = {};
  }
}

// Emulated texel buffers: coordinates from the descriptor's element count and
// offset, folded for known descriptor words; past the count the layer is
// 255.
TEST_F(KoLower, TexelBufferCoordinates) {
  // The three wanted values are column, row and layer of the image that stands in for the buffer.
  struct Case {
    uint32_t index, count, elem_offset;
    uint32_t want[3];
  } const cases[] = {
      {99, 100, 0, {99, 0, 0}},
      {100, 100, 0, {100, 0, 255}},
      {16380, 20000, 5, {1, 1, 0}},
      {0x7fffffff, 20000, 0, {0x3fff, 0x3fff, 255}},
  };
  // Rows hold 16384 elements. In the third case 16380 + 5 = 16385, which is row 1, column 1. In
  // the last case both coordinates are cut to 14 bits, 0x3fff, and the layer 255 marks the index
  // as out of range. Cases one and two sit on either side of the count.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.index);
    start(ZUNA_SHADER_COMPUTE);
    // The handle's value does not matter: the descriptor read made from it is replaced by
    // constants below.
    pyr_def *handle = _pyr_build_load_const_qsc(&b, 1, 32, pyr_imm_int(&b, 0), {.base = 0});
    pyr_def *coords = ko_build_texel_buffer_as_image_coords(&b, pyr_imm_int(&b, int32_t(c.index)), handle);
    store_result(coords);
    // The descriptor words as the texel-buffer descriptor holds them.
    pyr_foreach_block(block, pyr_shader_get_entrypoint(b.shader)) {
      // The safe form of the loop is needed because the body removes the instruction it stands on.
      pyr_foreach_instr_safe(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (intr->intrinsic != pyr_intrinsic_resbase_qsc) continue;
        // The constants go in front of the read they replace, so they are defined before each of
        // its uses.
        b.cursor = pyr_before_instr(instr);
        // The first word carries the element count from bit 6 up, the second the element offset
        // from bit 10 up: an offset of 5 is stored as 5120.
        pyr_def *words = pyr_vec2(&b, pyr_imm_int(&b, int32_t(c.count << 6)), pyr_imm_int(&b, int32_t(c.elem_offset << 10)));
        // Uses are moved to the constants first; only then can the read be removed without leaving
        // a dangling source.
        pyr_def_rewrite_uses(&intr->def, words);
        pyr_instr_remove_v(instr);
      }
    }
    pyr_opt_constant_folding(b.shader);
    pyr_opt_dce(b.shader);
    EXPECT_PYR_VALID(b.shader);
    pyr_intrinsic_instr *store = last_store_output();
    ASSERT_TRUE(store && pyr_src_is_const(store->src[0])) << text();
    const pyr_const_value *v = pyr_src_as_const_value(store->src[0]);
    for (int i = 0; i < 3; i++) EXPECT_EQ(v[i].u32, c.want[i]) << i;
  }
}

// An immutable sampler with a YCbCr conversion: what the texture returns
// goes through the model's matrix before any use; the RGB identity model
// leaves it as sampled. The raw texel is made a constant to fold the result.
TEST_F(KoLower, YcbcrSamplerResultsBecomeRgb) {
  struct Case {
    VkSamplerYcbcrModelConversion model;
    float want[4];
  };
  // Full range, 8 bits: chroma offset -128/255; BT.709's Cr-to-R 1.5748,
  // Cr/Cb-to-G -0.46812427/-0.18732427, Cb-to-B 1.8556.
  const float cr = 1.0f - 128.0f / 255.0f, cb = 0.0f - 128.0f / 255.0f, y = 0.5f;
  // For BT.709, cr is about 0.498 and cb about -0.502, so red is about 1.284 and blue about
  // -0.431. Both lie outside 0 to 1, so the case also shows that the conversion does not clamp.
  // Alpha passes through unchanged.
  const Case cases[] = {
      {VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709,
       {y + 1.5748f * cr, y - 0.46812427f * cr - 0.18732427f * cb, y + 1.8556f * cb, 0.25f}},
      {VK_SAMPLER_YCBCR_MODEL_CONVERSION_RGB_IDENTITY, {1.0f, 0.5f, 0.0f, 0.25f}},
  };
  const VkDevice device = ko_device_to_handle(dev);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    VkSamplerYcbcrConversionCreateInfo ci = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_CREATE_INFO};
    ci.format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    ci.ycbcrModel = c.model;
    ci.ycbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_FULL;
    VkSamplerYcbcrConversion conv;
    ASSERT_EQ(vk_common_CreateSamplerYcbcrConversion(device, &ci, nullptr, &conv), VK_SUCCESS);
    VkSamplerYcbcrConversionInfo yi = {VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO, nullptr, conv};
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO, &yi};
    VkSampler sampler;
    ASSERT_EQ(ko_CreateSampler(device, &si, nullptr, &sampler), VK_SUCCESS);
    // Passing the sampler in the layout binding makes it immutable, which is how its conversion is
    // known when the shader is lowered.
    const VkDescriptorSetLayoutBinding bind = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, &sampler};
    const VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                                &bind};
    VkDescriptorSetLayout set_layout;
    ASSERT_EQ(ko_CreateDescriptorSetLayout(device, &li, nullptr, &set_layout), VK_SUCCESS);
    // Sampler and conversion are gone before any lowering starts, so the pass has to work from
    // what the set layout itself kept.
    ko_DestroySampler(device, sampler, nullptr);
    vk_common_DestroySamplerYcbcrConversion(device, conv, nullptr);
    layout.num_sets = 1;
    // This layout comes from the driver's own create call, so it is not put in sets and is
    // destroyed at the end of each round.
    layout.vk.set_layouts[0] = &ko_descriptor_set_layout_from_handle(set_layout)->vk;

    start(ZUNA_SHADER_FRAGMENT);
    pyr_variable *var = pyr_variable_create(b.shader, pyr_var_uniform,
                                            glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT), "s");
    pyr_tex_instr *tex = pyr_tex_instr_create(b.shader, 3);
    tex->op = pyr_texop_tex;
    tex->sampler_dim = GLSL_SAMPLER_DIM_2D;
    tex->dest_type = pyr_type_float32;
    tex->coord_components = 2;
    pyr_def *deref = &pyr_build_deref_var(&b, var)->def;
    // Texture and sampler use the same variable, as a combined image sampler does.
    tex->src[0] = {pyr_src_for_ssa(deref), pyr_tex_src_texture_deref};
    tex->src[1] = {pyr_src_for_ssa(deref), pyr_tex_src_sampler_deref};
    tex->src[2] = {pyr_src_for_ssa(pyr_vec2(&b, pyr_imm_float(&b, 0.5f), pyr_imm_float(&b, 0.5f))), pyr_tex_src_coord};
    pyr_def_init(&tex->instr, &tex->def, 4, 32);
    pyr_builder_instr_insert(&b, &tex->instr);
    // All four channels are compared, so the store writes all of them as floats; store_result
    // would mask out all but the first.
    _pyr_build_store_output(&b, &tex->def, pyr_imm_int(&b, 0), {.write_mask = 0xf, .src_type = pyr_type_float32});
    ASSERT_TRUE(lower());
    EXPECT_PYR_VALID(b.shader);

    // Sampled (Cr, Y, Cb, A) = (1, 0.5, 0, 0.25).
    b.cursor = pyr_before_instr(&tex->instr);
    pyr_def_rewrite_uses(&tex->def, pyr_vec4(&b, pyr_imm_float(&b, 1.0f), pyr_imm_float(&b, 0.5f),
                                             pyr_imm_float(&b, 0.0f), pyr_imm_float(&b, 0.25f)));
    pyr_opt_constant_folding(b.shader);
    pyr_opt_dce(b.shader);
    pyr_intrinsic_instr *store = last_store_output();
    ASSERT_TRUE(store && pyr_src_is_const(store->src[0])) << text();
    const pyr_const_value *v = pyr_src_as_const_value(store->src[0]);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(v[i].f32, c.want[i], 1e-5f) << i;
    ko_DestroyDescriptorSetLayout(device, set_layout, nullptr);
  }
}

// Push constants read the stage's region of the constant file, in dwords,
// less the start of the uploaded range.
TEST_F(KoLower, PushConstantsReadTheirRegion) {
  start(ZUNA_SHADER_VERTEX);
  layout.push_constant_size = 128;
  regions.region[QSC_CONST_PUSH_CONSTS].start = 2;
  // The first value is the start of the uploaded range in dwords; it is subtracted because the
  // constants before it are not uploaded.
  shader.const_state.push_consts = {4, 8, 1};
  // The base is in bytes and the region's start in units of four dwords: 20 / 4 = 5, plus 2 * 4 =
  // 8, less 4 gives 9.
  store_result(_pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0), {.base = 20, .range = 16}));
  ASSERT_TRUE(lower());
  EXPECT_PYR_VALID(b.shader);
  const std::string t = text();
  EXPECT_EQ(t.find("load_push_constant"), std::string::npos) << t;
  EXPECT_NE(t.find("base=9"), std::string::npos) << t; // 20 / 4 + 2 * 4 - 4
}

// Inline uniform blocks: in the constant file, or through the address the
// driver pushes for a variable-sized one.
TEST_F(KoLower, InlineBlocksReadTheConstantFileOrTheirAddress) {
  for (bool pushed : {false, true}) {
    SCOPED_TRACE(pushed);
    start(ZUNA_SHADER_FRAGMENT);
    use_sets({set({binding(VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK, 1, 64)})});
    shader.const_state.num_inline_ubos = 1;
    // The 6 counts units of four dwords, so both rounds look for base=24. At that place is the
    // block's data in one round and its pushed address in the other.
    shader.const_state.ubos[0] = {0, 64, pushed, 6, pushed ? 1u : 2u};
    pyr_def *res = resource(0, 0, pyr_imm_int(&b, 0), VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK);
    store_result(_pyr_build_load_ubo(&b, 1, 32, res, pyr_imm_int(&b, 8), {.align_mul = 4, .range = 32}));
    ko_lower_state st = {dev, &shader, &layout, 0, false, &regions};
    // Inline blocks have a pass of their own, run here directly on the untouched load instead of
    // through lower.
    ASSERT_TRUE(pyr_shader_intrinsics_pass(b.shader, ko_lower_inline_ubo, pyr_metadata_none, &st));
    pyr_opt_dce(b.shader);
    EXPECT_PYR_VALID(b.shader);
    const std::string t = text();
    EXPECT_EQ(t.find("load_ubo"), std::string::npos) << t;
    EXPECT_NE(t.find("base=24"), std::string::npos) << t;
    // Only the pushed address needs a memory load; a block in the constant file is read straight
    // from there.
    EXPECT_EQ(t.find("load_global_offset") != std::string::npos, pushed) << t;
  }
}

// With texel-buffer emulation a buffer image is read as a 3D image.
TEST_F(KoLower, EmulatedTexelBufferImageLoad) {
  // The option is set on the physical device and not on the shader, so it is cleared again right
  // after lowering.
  pdev->compile_options |= KO_COMPILE_TEXEL_BUFFER_EMULATION;
  start(ZUNA_SHADER_COMPUTE);
  use_sets({set({binding(VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1, 128)})});
  pyr_variable *var = pyr_variable_create(b.shader, pyr_var_image,
                                          glsl_image_type(GLSL_SAMPLER_DIM_BUF, false, GLSL_TYPE_FLOAT), "tb");
  // A buffer image has a single coordinate. The other components are undefined, and the lowering
  // has to supply real ones for the 3D image.
  pyr_def *coord = pyr_vec4(&b, pyr_imm_int(&b, 7), pyr_undef(&b, 1, 32), pyr_undef(&b, 1, 32), pyr_undef(&b, 1, 32));
  pyr_def *v = _pyr_build_image_deref_load(&b, 4, 32, &pyr_build_deref_var(&b, var)->def, coord, pyr_undef(&b, 1, 32),
                                           pyr_imm_int(&b, 0), {.image_dim = GLSL_SAMPLER_DIM_BUF, .dest_type = pyr_type_float32});
  store_result(pyr_channel(&b, v, 0));
  ASSERT_TRUE(lower());
  pdev->compile_options &= ~KO_COMPILE_TEXEL_BUFFER_EMULATION;
  EXPECT_PYR_VALID(b.shader);
  const std::string t = text();
  EXPECT_NE(t.find("bindless_image_load"), std::string::npos) << t;
  EXPECT_NE(t.find("image_dim=3D"), std::string::npos) << t;
  EXPECT_NE(t.find("resbase_qsc"), std::string::npos) << t;
  // The constant index into a single-element binding is in bounds, so the load is also marked as
  // safe to run ahead.
  EXPECT_NE(t.find("speculatable"), std::string::npos) << t;
}

// Narrow storage-buffer accesses use the binding's second descriptor where
// the GPU's storage widths ask for it.
TEST_F(KoLower, NarrowStorageAccessUsesTheSecondDescriptor) {
  // Only an 8-bit access on a GPU with 8-bit storage takes the second descriptor. Without that
  // support, or for a 32-bit access, the pass has to report no change.
  struct Case {
    bool storage_8bit;
    unsigned bits;
    bool store;
    bool second;
  } const cases[] = {{true, 8, false, true}, {true, 8, true, true}, {false, 8, false, false}, {true, 32, true, false}};
  // A reference, so the changes below reach the device info that the pass reads; the saved copy
  // puts it back at the end.
  zp_dev_info &info = pdev->dev_info;
  const zp_dev_info saved = info;
  info.storage_16bit = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.store ? " store" : " load"));
    info.storage_8bit = c.storage_8bit;
    start(ZUNA_SHADER_COMPUTE);
    pyr_def *res = _pyr_build_bindless_resource_qsc(&b, pyr_imm_int(&b, 6), {.desc_set = 1});
    if (c.store)
      _pyr_build_store_ssbo(&b, pyr_imm_intN_t(&b, 1, c.bits), res, pyr_imm_int(&b, 0), {.write_mask = 1, .align_mul = 1});
    else
      store_result(pyr_u2uN(&b, _pyr_build_load_ssbo(&b, 1, c.bits, res, pyr_imm_int(&b, 0), {.align_mul = 1}), 32));
    ko_lower_state st = {dev, &shader, &layout, 0, false, &regions};
    EXPECT_EQ(pyr_shader_intrinsics_pass(b.shader, ko_lower_ssbo_descriptor_instr, pyr_metadata_none, &st), c.second);
    pyr_opt_constant_folding(b.shader);
    pyr_opt_dce(b.shader);
    EXPECT_PYR_VALID(b.shader);
    const std::string t = text();
    // The resource is built with descriptor index 6, and the second descriptor follows it
    // directly, so a rewritten access shows index 7 in the same set.
    EXPECT_EQ(t.find("bindless_resource_qsc (%") != std::string::npos && t.find("(0x7)) (desc_set=1)") != std::string::npos,
              c.second)
        << t;
  }
  info = saved;
}

// Emulated storage buffers: the buffer address is read from the set's
// descriptor memory, whose base the driver pushes per set.
TEST_F(KoLower, EmulatedStorageBufferAddress) {
  start(ZUNA_SHADER_COMPUTE);
  // The second number is where the pushed bases start, in units of four dwords. Each set's 64-bit
  // base takes two dwords, so set 3 is read at 4 * 10 + 3 * 2 = 46.
  shader.const_state.bindless_base = {4, 10};
  pyr_def *res = _pyr_build_bindless_resource_qsc(&b, pyr_imm_int(&b, 2), {.desc_set = 3});
  pyr_def *addr = _pyr_build_load_ssbo_address(&b, res, pyr_imm_int(&b, 16));
  store_result(_pyr_build_load_global(&b, 1, 32, addr, {.align_mul = 4}));
  ko_lower_state st = {dev, &shader, &layout, 0, false, &regions};
  ASSERT_TRUE(pyr_shader_intrinsics_pass(b.shader, ko_lower_ssbo_address_size, pyr_metadata_none, &st));
  pyr_opt_dce(b.shader);
  EXPECT_PYR_VALID(b.shader);
  const std::string t = text();
  EXPECT_EQ(t.find("load_ssbo_address"), std::string::npos) << t;
  // The trailing space keeps this from matching load_global_offset, which is expected to be there.
  EXPECT_EQ(t.find("load_global "), std::string::npos) << t;
  EXPECT_EQ(count(t, "load_global_offset"), 2u) << t; // the descriptor's address word, then the data
  // The fixed place in the constant file is checked only on GPUs that do not load such constants
  // through the preamble.
  if (!pdev->info->load_shader_consts_via_preamble) {
    EXPECT_NE(t.find("base=46"), std::string::npos) << t; // 3 * 2 + 4 * 10
  }
}

// ---- density map, multiview, sample mask ----

TEST_F(KoLower, DensityMapWithOneLayerUsesViewZero) {
  start(ZUNA_SHADER_FRAGMENT);
  store_result(pyr_channel(&b, _pyr_build_load_frag_size(&b), 0));
  const ko_fdm_options o = {1, true, true, false};
  ASSERT_TRUE(ko_pyr_lower_fdm(b.shader, &o));
  EXPECT_PYR_VALID(b.shader);
  const std::string t = text();
  // The space after the name again tells the original intrinsic from the replacement, whose name
  // begins the same way.
  EXPECT_EQ(t.find("load_frag_size "), std::string::npos) << t;
  EXPECT_NE(t.find("load_frag_size_qsc"), std::string::npos) << t;
  // With a single layer there is nothing to select, so the pass must not add an input for it.
  EXPECT_EQ(pyr_find_variable_with_location(b.shader, pyr_var_shader_in, VARYING_SLOT_LAYER), nullptr);

  // With layers the view is the layer input, made flat on demand.
  start(ZUNA_SHADER_FRAGMENT);
  store_result(pyr_channel(&b, _pyr_build_load_frag_size(&b), 0));
  const ko_fdm_options layered = {3, true, true, false};
  ASSERT_TRUE(ko_pyr_lower_fdm(b.shader, &layered));
  EXPECT_PYR_VALID(b.shader);
  pyr_variable *layer = pyr_find_variable_with_location(b.shader, pyr_var_shader_in, VARYING_SLOT_LAYER);
  ASSERT_TRUE(layer);
  // Flat because a layer number is an integer that must not be interpolated. The input also has to
  // be counted, so num_inputs goes from 0 to 1.
  EXPECT_EQ(layer->data.interpolation, INTERP_MODE_FLAT);
  EXPECT_EQ(b.shader->num_inputs, 1u);
}

// The adjusted fragment coordinate: unscaled, less the bin's offset, times
// the fragment size; with preamble constants the density-map values come
// from the driver UBO.
TEST_F(KoLower, DensityMapFragmentCoordinate) {
  start(ZUNA_SHADER_FRAGMENT);
  store_result(pyr_channel(&b, _pyr_build_load_frag_coord(&b), 0));
  const ko_fdm_options o = {2, false, true, false};
  ASSERT_TRUE(ko_pyr_lower_fdm(b.shader, &o));
  EXPECT_PYR_VALID(b.shader);
  std::string t = text();
  for (const char *want : {"load_frag_coord_unscaled_qsc", "load_frag_offset_qsc", "load_frag_size_qsc", "i2f32"})
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  // With these options the view comes from the view-index input, where the layered case above
  // reads the layer.
  EXPECT_TRUE(pyr_find_variable_with_location(b.shader, pyr_var_shader_in, VARYING_SLOT_VIEW_INDEX));

  const bool had = pdev->dev_info.load_shader_consts_via_preamble;
  // Forced on so that the driver-UBO path is tested whatever the GPU's own setting is, which is
  // restored right after lowering.
  pdev->dev_info.load_shader_consts_via_preamble = true;
  // A binding of -1 means that no UBO is assigned yet; lowering gives it one when the first
  // density-map value is needed, hence the check for 0 or more.
  shader.const_state.fdm_ubo = {-1, 0};
  lower();
  pdev->dev_info.load_shader_consts_via_preamble = had;
  EXPECT_PYR_VALID(b.shader);
  t = text();
  EXPECT_EQ(t.find("load_frag_offset_qsc"), std::string::npos) << t;
  EXPECT_EQ(t.find("load_frag_size_qsc"), std::string::npos) << t;
  EXPECT_GE(shader.const_state.fdm_ubo.binding, 0);
}

class KoMultiview : public KoLower {
protected:
  // Belongs to the current shader, so each call of vertex replaces it along with the shader.
  pyr_variable *pos = nullptr;
  void vertex() {
    start(ZUNA_SHADER_VERTEX);
    pos = pyr_variable_create(b.shader, pyr_var_shader_out, glsl_vector_type(GLSL_TYPE_FLOAT, 4), "pos");
    pos->data.location = VARYING_SLOT_POS;
    pyr_def *v = pyr_vec4(&b, pyr_imm_float(&b, 1), pyr_imm_float(&b, 2), pyr_imm_float(&b, 3), pyr_imm_float(&b, 1));
    pyr_store_var(&b, pos, v, 0xf);
  }
};

// A mask with gaps is widened to every view up to its highest; the views
// added write a zero position.
TEST_F(KoMultiview, MaskWithGapsIsFilled) {
  vertex();
  // The highest view is 2, so the mask becomes 0b111. View 1 is the one added, and the select in
  // the printed IR gives it the zero position.
  uint32_t mask = 0b101;
  ASSERT_TRUE(ko_lower_multiview_mask(b.shader, &mask));
  EXPECT_EQ(mask, 0b111u);
  EXPECT_PYR_VALID(b.shader);
  const std::string t = text();
  EXPECT_NE(t.find("load_view_index"), std::string::npos) << t;
  EXPECT_NE(t.find("bcsel"), std::string::npos) << t;

  vertex();
  const std::string before = text();
  // A mask without gaps needs no work: the pass reports no change and leaves both the mask and the
  // shader text alone.
  mask = 0b0111;
  EXPECT_FALSE(ko_lower_multiview_mask(b.shader, &mask));
  EXPECT_EQ(mask, 0b0111u);
  EXPECT_EQ(text(), before);
}

// Eleven views on a GPU without mask support: the position-only lowering is
// refused after the mask was widened.
TEST_F(KoMultiview, ElevenViewsRefusedWithoutMaskSupport) {
  pdev->dev_info.supports_multiview_mask = false;
  vertex();
  // Bits 0 and 10 span eleven views once the gap is filled. The result is true because the
  // widening changed the shader, even though the position stays a single output, as the one
  // remaining store shows.
  EXPECT_TRUE(ko_pyr_lower_multiview(b.shader, (1u << 10) | 1, dev, true));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(count(text(), "store_deref"), 1u);
}

// Position-only multiview: the position becomes one element per view inside
// a loop over the views, the other outputs stay single; a shader whose view
// index reaches another output is refused.
TEST_F(KoMultiview, PositionPerView) {
  vertex();
  pyr_variable *color = pyr_variable_create(b.shader, pyr_var_shader_out, glsl_vector_type(GLSL_TYPE_FLOAT, 4), "c");
  color->data.location = VARYING_SLOT_VAR0;
  pyr_store_var(&b, color, pyr_vec4(&b, pyr_imm_float(&b, 0), pyr_imm_float(&b, 0), pyr_imm_float(&b, 0), pyr_imm_float(&b, 1)), 0xf);
  // The highest view is 3, so the mask 0b1010 becomes 0b1111 and the position turns into an array
  // of four.
  ASSERT_TRUE(ko_pyr_lower_multiview(b.shader, 0b1010, dev, true));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(b.shader->info.per_view_outputs, 1ull << VARYING_SLOT_POS);
  EXPECT_EQ(b.shader->info.view_mask, 0b1111u) << "a mask with gaps is filled";
  EXPECT_TRUE(glsl_type_is_array(pos->type));
  EXPECT_EQ(glsl_get_length(pos->type), 4u);
  EXPECT_FALSE(glsl_type_is_array(color->type));
  EXPECT_NE(text().find("loop"), std::string::npos) << text();

  vertex();
  color = pyr_variable_create(b.shader, pyr_var_shader_out, glsl_vector_type(GLSL_TYPE_UINT, 1), "v");
  color->data.location = VARYING_SLOT_VAR0;
  // The stored value differs from view to view, so a single copy of this output could not be right
  // for every view.
  pyr_store_var(&b, color, _pyr_build_load_view_index(&b), 1);
  // The mask has no gaps, so the refusal leaves the shader untouched, and the same shader can be
  // lowered again below.
  EXPECT_FALSE(ko_pyr_lower_multiview(b.shader, 0b11, dev, true));
  EXPECT_EQ(text().find("loop"), std::string::npos) << text();
  EXPECT_FALSE(glsl_type_is_array(pos->type));

  // With later geometry stages every output goes per view.
  ASSERT_TRUE(ko_pyr_lower_multiview(b.shader, 0b11, dev, false));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(b.shader->info.per_view_outputs, (1ull << VARYING_SLOT_POS) | (1ull << VARYING_SLOT_VAR0));
}

TEST_F(KoLower, DemotesBecomeASampleMaskOutput) {
  start(ZUNA_SHADER_FRAGMENT);
  // Two outputs are taken already, so the sample mask has to get base 2 and raise the count to 3;
  // a fixed base would collide with one of them.
  b.shader->num_outputs = 2;
  _pyr_build_demote_samples(&b, pyr_imm_int(&b, 0b10));
  ASSERT_TRUE(ko_pyr_lower_demote_samples(b.shader));
  EXPECT_PYR_VALID(b.shader);
  EXPECT_EQ(b.shader->num_outputs, 3u);
  const std::string t = text();
  EXPECT_EQ(t.find("demote_samples"), std::string::npos) << t;
  pyr_intrinsic_instr *store = last_store_output();
  ASSERT_TRUE(store) << t;
  EXPECT_EQ(pyr_intrinsic_get(store, PYR_INTRINSIC_BASE), 2u);
  EXPECT_EQ(pyr_io_semantics_unpack(pyr_intrinsic_get(store, PYR_INTRINSIC_IO_SEMANTICS)).location,
            unsigned(FRAG_RESULT_SAMPLE_MASK));

  // Interpreted through the local variable: all samples but the demoted one.
  pyr_lower_vars_to_ssa(b.shader);
  pyr_opt_constant_folding(b.shader);
  ASSERT_TRUE(pyr_src_is_const(store->src[0])) << text();
  // Bit 1 stands for the demoted sample and every other bit stays set, which makes 0xfffffffd.
  EXPECT_EQ(pyr_src_as_const_value(store->src[0])[0].u32, ~0b10u);
}

TEST_F(KoLower, EveryLayerWriteFeedsTheViewport) {
  start(ZUNA_SHADER_VERTEX);
  pyr_variable *layer = pyr_variable_create(b.shader, pyr_var_shader_out, glsl_vector_type(GLSL_TYPE_INT, 1), "layer");
  layer->data.location = VARYING_SLOT_LAYER;
  // The layer is written twice on purpose, since a pass that handled only one of the writes would
  // leave the viewport out of step with the layer.
  pyr_store_var(&b, layer, pyr_imm_int(&b, 1), 1);
  pyr_store_var(&b, layer, pyr_imm_int(&b, 2), 1);
  ASSERT_TRUE(ko_pyr_lower_layered_fdm(b.shader));
  EXPECT_PYR_VALID(b.shader);
  pyr_variable *vp = pyr_find_variable_with_location(b.shader, pyr_var_shader_out, VARYING_SLOT_VIEWPORT);
  ASSERT_TRUE(vp);
  // Two layer stores, each joined by a viewport store, make four.
  EXPECT_EQ(count(text(), "store_deref"), 4u) << text();

  // View index without multiview reads as 0.
  start(ZUNA_SHADER_VERTEX);
  store_result(_pyr_build_load_view_index(&b));
  ASSERT_TRUE(ko_pyr_lower_view_to_zero(b.shader));
  EXPECT_EQ(text().find("load_view_index"), std::string::npos);
}

} // namespace

} // namespace shader_lower_test
