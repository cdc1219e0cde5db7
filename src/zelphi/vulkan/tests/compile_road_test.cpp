// The compilation road on the simulated GPU: GLSL stages through
// ko_compile_shaders into shader objects, with the linked IR kept for a look
// at what the road made of it (per-view positions, linked varyings, 16-bit
// variables, emulated alpha to coverage, zeroed shared memory).
#include <string>
#include <vector>

#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_print.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "util/blob.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_shader.h"
#include "ko_shader_fixture.h"
#include "pyr_validate.h"

namespace compile_road_test {

namespace {

// The output (or input) IO intrinsics of a lowered shader, by location.
std::vector<unsigned> io_locations(pyr_shader *s, pyr_intrinsic_op op) {
  std::vector<unsigned> out;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic) continue;
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (intr->intrinsic != op) continue;
        out.push_back(pyr_io_semantics_unpack(pyr_intrinsic_get(intr, PYR_INTRINSIC_IO_SEMANTICS)).location);
      }
    }
  }
  return out;
}

bool has(const std::vector<unsigned> &v, unsigned x) {
  for (unsigned e : v)
    if (e == x) return true;
  return false;
}

class KoRoad : public KoShaderGpu {
protected:
  void SetUp() override {
    KoShaderGpu::SetUp();
    make_layouts();
  }
  // The same fixture on another GPU.
  void switch_gpu(const char *gpu) {
    TearDown();
    KoGpu::SetUp();
    glsl_type_singleton_init_or_ref();
    open(gpu);
    make_layouts();
  }
  void make_layouts() {
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkDescriptorSetLayoutBinding bind = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_ALL, nullptr};
    VkDescriptorSetLayoutCreateInfo si = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &bind};
    ASSERT_EQ(ko_CreateDescriptorSetLayout(device(), &si, nullptr, &set_layout), VK_SUCCESS);
    li.setLayoutCount = 1;
    li.pSetLayouts = &set_layout;
    ASSERT_EQ(ko_CreatePipelineLayout(device(), &li, nullptr, &layout), VK_SUCCESS);
  }
  void TearDown() override {
    release();
    if (layout) ko_DestroyPipelineLayout(device(), layout, nullptr);
    if (set_layout) ko_DestroyDescriptorSetLayout(device(), set_layout, nullptr);
    layout = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    KoShaderGpu::TearDown();
  }
  VkDevice device() { return ko_device_to_handle(dev); }
  void release() {
    for (uint32_t s = 0; s < KO_STAGE_SLOT_COUNT; s++) {
      ko_shader_unref(dev, shaders[s]);
      ralloc_free(retained[s]);
      shaders[s] = nullptr;
      retained[s] = nullptr;
      keys[s] = {};
    }
  }

  struct Stage {
    ko_stage_slot slot;
    const char *glsl;
  };
  // Compiles the stages with `keys`; the linked IR of each stage is kept in
  // `retained`, its shader object in `shaders`.
  VkResult compile(std::vector<Stage> stages) {
    static const char *kExt[] = {"vert", "tesc", "tese", "geom", "frag", "comp"};
    static const VkShaderStageFlagBits kBit[] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                                 VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT,
                                                 VK_SHADER_STAGE_GEOMETRY_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                 VK_SHADER_STAGE_COMPUTE_BIT};
    VkPipelineShaderStageCreateInfo si[KO_STAGE_SLOT_COUNT] = {};
    const VkPipelineShaderStageCreateInfo *infos[KO_STAGE_SLOT_COUNT] = {};
    for (const Stage &st : stages) {
      const VkShaderModule m = module(compile_glsl(st.glsl, kExt[st.slot]));
      si[st.slot] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, kBit[st.slot], m, "main",
                     nullptr};
      infos[st.slot] = &si[st.slot];
    }
    pyr_shader *pyr[KO_STAGE_SLOT_COUNT] = {};
    VkPipelineCreationFeedback feedback[KO_STAGE_SLOT_COUNT] = {};
    const uint8_t digest[32] = {};
    return ko_compile_shaders(dev, 0, infos, pyr, keys, ko_pipeline_layout_from_handle(layout), digest, shaders,
                              nullptr, nullptr, retained, feedback);
  }
  // One stage through the driver's translation only.
  pyr_shader *translate(void *ctx, const char *glsl, const char *ext, zuna_shader_stage stage) {
    const std::vector<uint32_t> words = compile_glsl(glsl, ext);
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, words.size() * 4,
                                   words.data()};
    const VkPipelineShaderStageCreateInfo si = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mi, 0,
                                                VkShaderStageFlagBits(1u << stage), VK_NULL_HANDLE, "main", nullptr};
    return ko_spirv_to_pyr(dev, ctx, 0, &si, &keys[stage], stage);
  }
  std::string text(ko_stage_slot s) { return pyr_shader_as_str(retained[s], retained[s]); }

  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ko_shader_key keys[KO_STAGE_SLOT_COUNT] = {};
  ko_shader *shaders[KO_STAGE_SLOT_COUNT] = {};
  pyr_shader *retained[KO_STAGE_SLOT_COUNT] = {};
};

const char *kPassVs = R"(#version 450
layout(location = 0) in vec4 p;
layout(location = 0) out vec4 used;
layout(location = 1) out vec4 unused;
void main() { gl_Position = p; used = p * 2.0; unused = p.wzyx; }
)";
const char *kPassFs = R"(#version 450
layout(location = 0) in vec4 used;
layout(location = 0) out vec4 color;
void main() { color = used; }
)";

// A varying the fragment stage never reads is removed from the vertex stage;
// the one it reads stays on both sides.
TEST_F(KoRoad, LinkingRemovesUnreadVaryings) {
  ASSERT_EQ(compile({{KO_STAGE_SLOT_VERTEX, kPassVs}, {KO_STAGE_SLOT_FRAGMENT, kPassFs}}), VK_SUCCESS);
  ASSERT_TRUE(shaders[KO_STAGE_SLOT_VERTEX] && shaders[KO_STAGE_SLOT_FRAGMENT]);
  ASSERT_TRUE(retained[KO_STAGE_SLOT_VERTEX] && retained[KO_STAGE_SLOT_FRAGMENT]);
  EXPECT_PYR_VALID(retained[KO_STAGE_SLOT_VERTEX]);
  EXPECT_PYR_VALID(retained[KO_STAGE_SLOT_FRAGMENT]);
  const auto out = io_locations(retained[KO_STAGE_SLOT_VERTEX], pyr_intrinsic_store_output);
  EXPECT_TRUE(has(out, VARYING_SLOT_POS)) << text(KO_STAGE_SLOT_VERTEX);
  EXPECT_TRUE(has(out, VARYING_SLOT_VAR0)) << text(KO_STAGE_SLOT_VERTEX);
  EXPECT_FALSE(has(out, (VARYING_SLOT_VAR0 + 1))) << text(KO_STAGE_SLOT_VERTEX);
  EXPECT_EQ(retained[KO_STAGE_SLOT_VERTEX]->info.outputs_written & (1ull << (VARYING_SLOT_VAR0 + 1)), 0u);
  EXPECT_NE(retained[KO_STAGE_SLOT_FRAGMENT]->info.inputs_read & (1ull << VARYING_SLOT_VAR0), 0u);
}

// A multiview vertex stage without later geometry stages writes one
// position per view in one invocation; without a view mask the view index
// reads 0 and nothing is per view.
TEST_F(KoRoad, MultiviewVertexStageWritesAPositionPerView) {
  const char *vs = R"(#version 450
#extension GL_EXT_multiview : require
layout(location = 0) in vec4 p;
layout(location = 0) out vec4 c;
void main() { gl_Position = p + vec4(float(gl_ViewIndex), 0.0, 0.0, 0.0); c = p; }
)";
  keys[KO_STAGE_SLOT_VERTEX].multiview_mask = keys[KO_STAGE_SLOT_FRAGMENT].multiview_mask = 0b11;
  ASSERT_EQ(compile({{KO_STAGE_SLOT_VERTEX, vs}, {KO_STAGE_SLOT_FRAGMENT, kPassFs}}), VK_SUCCESS);
  pyr_shader *v = retained[KO_STAGE_SLOT_VERTEX];
  ASSERT_TRUE(v && shaders[KO_STAGE_SLOT_VERTEX]);
  EXPECT_PYR_VALID(v);
  EXPECT_EQ(v->info.per_view_outputs, 1ull << VARYING_SLOT_POS) << text(KO_STAGE_SLOT_VERTEX);
  EXPECT_EQ(v->info.view_mask, 0b11u);
  const std::string t = text(KO_STAGE_SLOT_VERTEX);
  EXPECT_EQ(t.find("load_view_index"), std::string::npos) << t;
  EXPECT_EQ(shaders[KO_STAGE_SLOT_VERTEX]->view_mask, 0b11u);

  // A captured position made per view is still captured (as an array).
  const char *xfb = R"(#version 450
layout(location = 0) in vec4 p;
layout(xfb_buffer = 3, xfb_offset = 16) out gl_PerVertex { layout(xfb_stride = 80) vec4 gl_Position; };
void main() { gl_Position = p; }
)";
  release();
  keys[KO_STAGE_SLOT_VERTEX].multiview_mask = 0b101;
  ASSERT_EQ(compile({{KO_STAGE_SLOT_VERTEX, xfb}}), VK_SUCCESS);
  ASSERT_TRUE(retained[KO_STAGE_SLOT_VERTEX]);
  EXPECT_NE(retained[KO_STAGE_SLOT_VERTEX]->info.per_view_outputs, 0u);

  release();
  ASSERT_EQ(compile({{KO_STAGE_SLOT_VERTEX, vs}, {KO_STAGE_SLOT_FRAGMENT, kPassFs}}), VK_SUCCESS);
  v = retained[KO_STAGE_SLOT_VERTEX];
  ASSERT_TRUE(v);
  EXPECT_EQ(v->info.per_view_outputs, 0u);
  EXPECT_EQ(text(KO_STAGE_SLOT_VERTEX).find("load_view_index"), std::string::npos);
}

// Emulated alpha to coverage: the colour's alpha, gated by the driver's
// run-time enable, becomes a sample-mask output; without the key bit the
// shader writes no sample mask.
TEST_F(KoRoad, EmulatedAlphaToCoverageWritesTheSampleMask) {
  const char *fs = R"(#version 450
layout(location = 0) in vec4 c;
layout(location = 0) out vec4 color;
void main() { color = c; }
)";
  for (bool emulate : {false, true}) {
    SCOPED_TRACE(emulate);
    release();
    if (emulate) keys[KO_STAGE_SLOT_FRAGMENT].flags = KO_KEY_CUSTOM_A2C;
    ASSERT_EQ(compile({{KO_STAGE_SLOT_VERTEX, kPassVs}, {KO_STAGE_SLOT_FRAGMENT, fs}}), VK_SUCCESS);
    pyr_shader *f = retained[KO_STAGE_SLOT_FRAGMENT];
    ASSERT_TRUE(f && shaders[KO_STAGE_SLOT_FRAGMENT]);
    EXPECT_PYR_VALID(f);
    const std::string t = text(KO_STAGE_SLOT_FRAGMENT);
    EXPECT_EQ(has(io_locations(f, pyr_intrinsic_store_output), FRAG_RESULT_SAMPLE_MASK), emulate) << t;
    EXPECT_EQ(t.find("load_alpha_to_coverage_enable_qsc") != std::string::npos, emulate) << t;
    EXPECT_EQ(t.find("demote_samples"), std::string::npos) << t;
    EXPECT_EQ((shaders[KO_STAGE_SLOT_FRAGMENT]->fs.lrz_status & KO_LRZ_FORCE_DISABLE_WRITE) != 0, emulate);
  }
}

// Where the hardware reads the shading rate only with the sample mask loaded,
// a fragment shader reading the rate keeps a sample-mask input that nothing
// reads; elsewhere it has none. That it reads the rate survives the cache.
TEST_F(KoRoad, ShadingRateReadKeepsTheSampleMask) {
  const char *fs = R"(#version 450
#extension GL_EXT_fragment_shading_rate : require
layout(location = 0) out uvec4 color;
void main() { color = uvec4(uint(gl_ShadingRateEXT)); }
)";
  const char *plain = R"(#version 450
layout(location = 0) out uvec4 color;
void main() { color = uvec4(7u); }
)";
  for (const char *gpu : {"740", "830"}) {
    switch_gpu(gpu);
    const bool quirk = dev->physical_device->info->reading_shading_rate_requires_smask_quirk;
    ASSERT_EQ(quirk, gpu[0] == '7') << gpu;
    for (const bool reads : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (reads ? " reads the rate" : " plain"));
      release();
      ASSERT_EQ(compile({{KO_STAGE_SLOT_VERTEX, kPassVs}, {KO_STAGE_SLOT_FRAGMENT, reads ? fs : plain}}),
                VK_SUCCESS);
      ko_shader *f = shaders[KO_STAGE_SLOT_FRAGMENT];
      ASSERT_TRUE(f && f->variant);
      const qsc_shader_variant *v = f->variant;
      EXPECT_EQ(v->uses_shading_rate_in, reads);
      EXPECT_FALSE(v->uses_sample_mask_in);
      EXPECT_EQ(ko6_sysval_reg(v, SYSTEM_VALUE_FRAG_SHADING_RATE) != QSC_REGID_NONE, reads);
      EXPECT_EQ(ko6_sysval_reg(v, SYSTEM_VALUE_SAMPLE_MASK_IN) != QSC_REGID_NONE, reads && quirk);

      blob b;
      blob_init(&b);
      ASSERT_TRUE(ko_shader_serialize(&f->base, &b));
      ko_shader *back = ko_shader_alloc(dev, nullptr, 0);
      blob_reader r;
      blob_reader_init(&r, b.data, b.size);
      ASSERT_TRUE(ko_shader_read(back, &r, dev->compiler));
      blob_finish(&b);
      EXPECT_EQ((back->variant->io_flags & QSC_IO_READS_SHADING_RATE) != 0, reads);
      EXPECT_EQ(ko6_sysval_reg(back->variant, SYSTEM_VALUE_SAMPLE_MASK_IN) != QSC_REGID_NONE, reads && quirk);
      ko_shader_destroy(dev, back);
    }
  }
}

// Relaxed-precision temporaries and shared variables become 16-bit right
// after translation; a full-precision one keeps 32 bits.
TEST_F(KoRoad, MediumPrecisionVariablesBecome16Bit) {
  const char *cs = R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) buffer B { float o[]; };
shared mediump float low[8];
shared highp float full[8];
void main() {
  uint i = gl_LocalInvocationID.x;
  low[i] = float(i) * 0.5;
  full[i] = float(i);
  barrier();
  o[i] = low[7u - i] + full[7u - i];
}
)";
  void *ctx = ralloc_context(nullptr);
  pyr_shader *s = translate(ctx, cs, "comp", ZUNA_SHADER_COMPUTE);
  ASSERT_TRUE(s);
  EXPECT_PYR_VALID(s);
  const glsl_type *low = nullptr, *full = nullptr;
  pyr_foreach_shader_variable(var, s) {
    if (!(var->data.mode & pyr_var_mem_shared)) continue;
    if (!strcmp(var->name, "low")) low = var->type;
    if (!strcmp(var->name, "full")) full = var->type;
  }
  ASSERT_TRUE(low && full) << pyr_shader_as_str(s, ctx);
  EXPECT_EQ(glsl_without_array(low)->base_type, GLSL_TYPE_FLOAT16);
  EXPECT_EQ(glsl_get_length(low), 8u);
  EXPECT_EQ(glsl_without_array(full)->base_type, GLSL_TYPE_FLOAT);
  const std::string t = pyr_shader_as_str(s, ctx);
  EXPECT_NE(t.find("f2fmp"), std::string::npos) << t;
  EXPECT_NE(t.find("f2f32"), std::string::npos) << t;
  ralloc_free(ctx);
}

// Workgroup memory declared with a null initializer is zeroed by the whole
// workgroup before its first use, then a barrier; without it no store of
// zeros is added. Checked on the driver's lowering of the stage (the back
// end's compile is not needed to see it).
TEST_F(KoRoad, ZeroInitialisedSharedMemory) {
  const char *zeroed = R"(#version 450
#extension GL_EXT_null_initializer : require
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) buffer B { uint o[]; };
shared uint s[8] = {};
void main() { o[gl_LocalInvocationID.x] = s[7u - gl_LocalInvocationID.x]; }
)";
  const char *plain = R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 0) buffer B { uint o[]; };
shared uint s[8];
void main() { o[gl_LocalInvocationID.x] = s[7u - gl_LocalInvocationID.x]; }
)";
  for (const char *src : {plain, zeroed}) {
    const bool zero = src == zeroed;
    SCOPED_TRACE(zero);
    void *ctx = ralloc_context(nullptr);
    pyr_shader *c = translate(ctx, src, "comp", ZUNA_SHADER_COMPUTE);
    ASSERT_TRUE(c);
    qsc_shader_key bkey = {};
    ko_shader_info info = {};
    ko_lower_pyr(dev, c, &keys[KO_STAGE_SLOT_COMPUTE], &bkey, &info);
    EXPECT_PYR_VALID(c);
    const std::string t = pyr_shader_as_str(c, ctx);
    // 32 bytes in 16-byte chunks: invocations 0 and 1 store a zero vec4.
    EXPECT_EQ(t.find("store_shared") != std::string::npos, zero) << t;
    EXPECT_EQ(t.find("barrier") != std::string::npos, zero) << t;
    // Without the initializer nothing writes the array: the optimization
    // loop after translation drops it.
    EXPECT_EQ(c->info.shared_size, zero ? 32u : 0u);
    ralloc_free(ctx);
  }
}

} // namespace

} // namespace compile_road_test
