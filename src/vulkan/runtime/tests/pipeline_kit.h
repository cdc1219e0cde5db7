// A shader-operations table for the common pipelines that records every
// compile and bind, whose shaders carry two executables each and serialize
// as their stage byte.
#pragma once

#include <cstring>
#include <vector>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_builder.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "pyr_validate.h"
#include "runtime_fixture.h"
#include "util/blob.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_pipeline.h"
#include "vulkan/runtime/vk_pipeline_cache.h"
#include "vulkan/runtime/vk_shader.h"

namespace kit {

// One stage as compile() received it. The values are copied because compile() frees the IR before
// it returns, while tests read them afterwards.
struct compiled {
  zuna_shader_stage stage;
  VkShaderCreateFlagsEXT flags;
  VkShaderStageFlags next;
  uint64_t rt_flags;
  uint32_t tess_vertices;
  int32_t push_offset; // -1: no range
  uint32_t set_layouts;
};

// One cmd_bind_shaders call: stages[i] takes shaders[i], and a null shader unbinds the stage. The
// shader pointers are borrowed.
struct bound {
  std::vector<zuna_shader_stage> stages;
  std::vector<vk_shader *> shaders;
};

// The outer vector of compiles gains one entry per compile call and the inner one an entry per
// stage, so compiles.size() counts calls and compiles[i].size() the stages compiled together in
// one.
struct recorder {
  std::vector<std::vector<compiled>> compiles;
  std::vector<bound> binds;
  std::vector<uint32_t> stack_sizes;
  int dynamic_sets = 0, rt_binds = 0;
  // Read by make() when a shader is created, so a test has to set it before creating the pipeline.
  uint64_t stack_size[16] = {}; // per IR stage, given to new shaders
  VkShaderStageFlags rt_linking = 0;
  std::vector<std::string> invalid; // validator reports on the IR handed to compiles
};
// The callbacks are plain functions without a user argument, so they reach the running test's
// recorder through this global. The fixture points it at its own member in SetUp and clears it in
// TearDown.
inline recorder *rec;

constexpr uint32_t EXECUTABLES = 2;

// The base has to stay the first member, because destroy() casts a vk_shader pointer back to this
// type.
struct shader {
  vk_shader base;
};

// Writes a single byte, which is why the binary tests expect a shader binary of size 1.
inline bool serialize(vk_device *, const vk_shader *s, blob *out) { return blob_write_uint8(out, uint8_t(s->stage)); }
inline void destroy(vk_device *, vk_shader *s, const VkAllocationCallbacks *) {
  vk_object_base_finish(&s->base);
  delete reinterpret_cast<shader *>(s);
}
inline VkResult props(vk_device *, vk_shader *s, uint32_t *count, VkPipelineExecutablePropertiesKHR *p) {
  // A null array is a count query. Otherwise *count is the capacity on entry and the number
  // written on return: a capacity of 1 gives one entry and VK_INCOMPLETE.
  if (!p) {
    *count = EXECUTABLES;
    return VK_SUCCESS;
  }
  const uint32_t n = std::min(*count, EXECUTABLES);
  for (uint32_t i = 0; i < n; i++) {
    p[i].stages = 1u << s->stage;
    // Carries the executable's index within its shader, so the two entries of one shader differ.
    p[i].subgroupSize = i;
  }
  *count = n;
  return n < EXECUTABLES ? VK_INCOMPLETE : VK_SUCCESS;
}
// One statistic naming the shader's stage and the local executable index.
inline VkResult stats(vk_device *, vk_shader *s, uint32_t index, uint32_t *count, VkPipelineExecutableStatisticKHR *st) {
  // With a capacity of 0 nothing is written, though the count still becomes 1.
  if (st && *count) {
    st[0].format = VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR;
    // Stage 4 with local index 1 gives 401, so a reader can recover both parts from the value.
    st[0].value.u64 = uint64_t(s->stage) * 100 + index;
  }
  *count = 1;
  return VK_SUCCESS;
}
// Reports one representation for whatever index it gets and fills nothing in; it serves count
// queries.
inline VkResult irs(vk_device *d, vk_shader *s, uint32_t index, uint32_t *count,
                    VkPipelineExecutableInternalRepresentationKHR *) {
  *count = 1;
  return VK_SUCCESS;
}
inline const vk_shader_ops shader_ops = {serialize, destroy, props, stats, irs};

// Allocates with new, so the result has to be released through destroy(). Braces zero the
// remaining fields, including the pipeline key.
inline vk_shader *make(vk_device *device, zuna_shader_stage stage) {
  auto *s = new shader{};
  vk_object_base_init(device, &s->base.base, VK_OBJECT_TYPE_SHADER_EXT);
  s->base.ops = &shader_ops;
  s->base.stage = stage;
  s->base.stack_size = rec ? rec->stack_size[stage] : 0;
  // Differs per stage: stage 0 gets 16 and stage 4 gets 80.
  s->base.scratch_size = 16u * (uint32_t(stage) + 1);
  s->base.ray_queries = stage == ZUNA_SHADER_CLOSEST_HIT ? 3 : 0;
  return &s->base;
}

inline const pyr_compiler_options *pyr_options(vk_device *, zuna_shader_stage, const vk_pipeline_robustness_state *) {
  // Static, so the returned pointer stays valid after the call.
  static const pyr_compiler_options o = {};
  return &o;
}
// Its address goes into driver_options(), so it lives at namespace scope rather than inside
// spirv_options().
inline Capture ignored;
inline void spirv_options(vk_device *, zuna_shader_stage, const vk_pipeline_robustness_state *,
                          xlt_translate_options *out) {
  *out = driver_options(&ignored);
}
// Hashes nothing but the stage mask, in the first four bytes. Two pipelines that differ only in
// graphics state therefore get the same state hash.
inline void hash_state(vk_device *, const vk_graphics_pipeline_state *, const vk_features *, VkShaderStageFlags stages,
                       uint8_t out[32]) {
  memset(out, 0, 32);
  memcpy(out, &stages, sizeof(stages));
}
// Takes over each IR shader: it validates and records the shader first, then makes the result and
// frees the IR.
inline VkResult compile(vk_device *device, uint32_t count, vk_shader_compile_info *infos,
                        const vk_graphics_pipeline_state *, const vk_features *, const VkAllocationCallbacks *,
                        vk_shader **out) {
  rec->compiles.emplace_back();
  for (uint32_t i = 0; i < count; i++) {
    std::string v = pyr_validate_shader(infos[i].pyr);
    if (!v.empty()) rec->invalid.push_back(v);
    rec->compiles.back().push_back({infos[i].stage, infos[i].flags, infos[i].next_stage_mask, infos[i].rt_flags,
                                    infos[i].pyr->info.tess.tcs_vertices_out,
                                    infos[i].push_constant_range ? int32_t(infos[i].push_constant_range->offset) : -1,
                                    infos[i].set_layout_count});
    out[i] = make(device, infos[i].stage);
    ralloc_free(infos[i].pyr);
  }
  return VK_SUCCESS;
}
inline VkResult deserialize(vk_device *device, blob_reader *r, uint32_t, const VkAllocationCallbacks *,
                            vk_shader **out) {
  const uint8_t stage = blob_read_uint8(r);
  // Checked before make(), so an empty reader fails without allocating a shader.
  if (r->overrun) return VK_INCOMPATIBLE_SHADER_BINARY_EXT;
  *out = make(device, zuna_shader_stage(stage));
  return VK_SUCCESS;
}
inline void bind_shaders(vk_command_buffer *, uint32_t count, const zuna_shader_stage *stages, vk_shader *const *shaders) {
  rec->binds.push_back({{stages, stages + count}, {shaders, shaders + count}});
}
inline void set_dynamic(vk_command_buffer *, const vk_dynamic_graphics_state *) { rec->dynamic_sets++; }
inline VkShaderStageFlags rt_linking(vk_device *, VkShaderStageFlags stages) { return stages & rec->rt_linking; }
// A handle is the stages of the group's shaders, one byte each.
inline void write_group(vk_device *, VkRayTracingShaderGroupTypeKHR, vk_shader *const *shaders, uint32_t count,
                        void *out) {
  auto *b = static_cast<uint8_t *>(out);
  // Slots beyond the group's shaders keep 0xee, while a null shader inside the group becomes 0xff.
  // One shader of stage 4 gives 04 ee ee ee.
  memset(b, 0xee, 4);
  for (uint32_t i = 0; i < count; i++) b[i] = shaders[i] ? uint8_t(shaders[i]->stage) : 0xff;
}
inline void bind_rt(vk_command_buffer *, vk_pipeline_layout *, uint64_t, uint32_t, const uint8_t *) { rec->rt_binds++; }
inline void set_stack(vk_command_buffer *, uint32_t size) { rec->stack_sizes.push_back(size); }

inline vk_device_shader_ops make_ops() {
  // Callbacks not assigned below stay null.
  vk_device_shader_ops o = {};
  o.get_pyr_options = pyr_options;
  o.get_spirv_options = spirv_options;
  o.get_rt_group_linking = rt_linking;
  o.hash_state = hash_state;
  o.compile = compile;
  o.deserialize = deserialize;
  o.write_rt_shader_group = write_group;
  o.write_rt_shader_group_replay_handle = [](vk_device *d, vk_shader *const *s, uint32_t n, void *out) {
    // The group type is ignored by write_group(), so replay handles carry the same bytes as
    // ordinary ones.
    write_group(d, VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, s, n, out);
  };
  o.cmd_bind_shaders = bind_shaders;
  o.cmd_set_dynamic_graphics_state = set_dynamic;
  o.cmd_bind_rt_pipeline = bind_rt;
  o.cmd_set_rt_stack_size = set_stack;
  return o;
}
inline const vk_device_shader_ops device_ops = make_ops();

// A device with the table above, a fresh pipeline cache, and an IR shader
// of any stage built directly.
class PipelineFixture : public RuntimeFixture {
protected:
  static void SetUpTestSuite() { glsl_type_singleton_init_or_ref(); }
  void SetUp() override {
    RuntimeFixture::SetUp();
    // Every byte becomes 1, which turns each boolean on; a test then clears the single feature it
    // wants absent.
    memset(&pdev.supported_features, 1, sizeof(pdev.supported_features));
    memset(&pdev.supported_extensions, 1, sizeof(pdev.supported_extensions));
    pdev.properties.apiVersion = VK_API_VERSION_1_4;
    pdev.properties.subgroupSize = pdev.properties.minSubgroupSize = pdev.properties.maxSubgroupSize = 64;
    device.shader_ops = &device_ops;
    // Has to precede pipeline creation, since compile() dereferences rec unchecked.
    rec = &r;
    cache = new_cache();
    cmd.base.device = &device;
  }
  void TearDown() override {
    // Goes first, while the device it was created on still exists.
    vk_pipeline_cache_destroy(cache, nullptr);
    rec = nullptr;
    RuntimeFixture::TearDown();
  }
  vk_pipeline_cache *new_cache() {
    vk_pipeline_cache_create_info ci = {};
    ci.force_enable = true;
    // Without the disk cache, shaders from an earlier run cannot turn an expected compile into a
    // hit.
    ci.skip_disk_cache = true;
    return vk_pipeline_cache_create(&device, &ci, nullptr);
  }
  VkDevice dev() { return vk_device_to_handle(&device); }
  VkPipelineCache cache_handle() { return vk_pipeline_cache_to_handle(cache); }
  // A stage whose code is an IR shader built here, distinct per tag.
  VkPipelineShaderStageCreateInfo ir_stage(VkShaderStageFlagBits stage, int tag = 0, uint8_t tess_vertices = 0) {
    // Turns the single stage bit into its index: the fragment bit 0x10 gives 4.
    pyr_builder b = pyr_builder_init_simple_shader(zuna_shader_stage(__builtin_ctz(stage)), nullptr, "kit_%d", tag);
    b.shader->info.tess.tcs_vertices_out = tess_vertices;
    // The fixture keeps ownership until its destructor; compile() frees what it is handed, so that
    // has to be a separate copy.
    ir.push_back(b.shader);
    // Held by pointer so that the address placed in pNext survives growth of the vector.
    pyr_infos.push_back(std::make_unique<vk_stage_pyr_create_info>(
        vk_stage_pyr_create_info{VK_STRUCTURE_TYPE_STAGE_PYR_CREATE_INFO, nullptr, b.shader}));
    return {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, pyr_infos.back().get(), 0, stage, VK_NULL_HANDLE,
            "main"};
  }
  // A stage from SPIR-V compiled by glslangValidator, passed inline.
  VkPipelineShaderStageCreateInfo glsl_stage(const char *src, const char *kind, VkShaderStageFlagBits stage) {
    // The vector itself sits on the heap, so pCode stays valid when more stages are added.
    code.push_back(std::make_unique<std::vector<uint32_t>>(compile_glsl(src, kind)));
    modules.push_back(std::make_unique<VkShaderModuleCreateInfo>(VkShaderModuleCreateInfo{
        VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, code.back()->size() * 4, code.back()->data()}));
    return {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, modules.back().get(), 0, stage, VK_NULL_HANDLE,
            "main"};
  }
  // Hides kit::destroy inside the tests, which is why they qualify that name to free a bare
  // shader.
  void destroy(VkPipeline p) { vk_common_DestroyPipeline(dev(), p, nullptr); }
  size_t compiled_stages() const {
    size_t n = 0;
    for (auto &c : r.compiles) n += c.size();
    return n;
  }

  recorder r;
  vk_pipeline_cache *cache = nullptr;
  vk_command_buffer cmd = {};
  std::vector<pyr_shader *> ir;
  std::vector<std::unique_ptr<vk_stage_pyr_create_info>> pyr_infos;
  std::vector<std::unique_ptr<std::vector<uint32_t>>> code;
  std::vector<std::unique_ptr<VkShaderModuleCreateInfo>> modules;

public:
  ~PipelineFixture() override {
    for (pyr_shader *s : ir) ralloc_free(s);
  }
};

} // namespace kit
