// Pipeline creation: the kind-specific pipeline objects, the keys that find
// a pipeline's shaders in the pipeline cache, and the release of what a
// pipeline holds.
#pragma once

#include <cstdint>

#include "util/zuna_blake3.h"
#include "zelphi/vulkan/ko_shader.h"

struct pyr_shader;
struct ko_pipeline_layout;

struct ko_compute_pipeline {
  ko_pipeline base;
  uint32_t local_size[3];
};

// Back-end debug flags that change generated code; printing flags are left
// out so that turning them on keeps the cache.
constexpr uint32_t KO_CODE_DEBUG_MASK = 0xff3fb700u;

// A stage's 24-byte key from its create info (null: an absent stage).
void ko_fill_stage_key(ko_shader_key *key, const ko_device *dev, const VkPipelineShaderStageCreateInfo *stage,
                       const void *pipeline_chain, uint64_t flags, int32_t version_override);

// BLAKE3 over the layout digest (when given), the stage hash, the key and
// the code-changing back-end debug flags.
void ko_hash_compute(uint8_t out[32], uint64_t flags, const VkPipelineShaderStageCreateInfo *stage,
                     const ko_pipeline_layout *layout, const ko_shader_key *key);
// Appends one stage: its stripped IR when given, else its stage hash; then
// the key.
void ko_hash_stage(zuna_blake3_message *h, uint64_t flags, const VkPipelineShaderStageCreateInfo *stage,
                   const pyr_shader *pyr, const ko_shader_key *key);

// Everything but the object memory.
void ko_pipeline_finish(ko_pipeline *pipeline, ko_device *dev, const VkAllocationCallbacks *alloc);

// ---- Graphics pipelines and libraries ----

#include <vector>

#include "vulkan/runtime/vk_graphics_state.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "vulkan/runtime/vk_pipeline_layout.h"

// Recorded in the render-pass pipeline flags: the pass uses a per-layer
// density map.
constexpr uint64_t KO_PIPELINE_PER_LAYER_FDM = 0x10000000000ull;

// The IR that link-time optimization recompiles from, kept in the pipeline
// cache under the pipeline key and 'N'; the key bytes follow the record.
struct ko_pyr_shaders {
  vk_pipeline_cache_object base;
  pyr_shader *pyr[KO_STAGE_SLOT_COUNT];
};
extern const vk_pipeline_cache_object_ops ko_pyr_shaders_ops;
bool ko_pyr_shaders_serialize(vk_pipeline_cache_object *object, blob *blob);
// Null (a miss) on truncated or corrupt data.
vk_pipeline_cache_object *ko_pyr_shaders_deserialize(vk_pipeline_cache *cache, const void *key, size_t key_size,
                                                     blob_reader *blob);
void ko_pyr_shaders_destroy(vk_device *device, vk_pipeline_cache_object *object);

struct ko_library_pipeline {
  ko_pipeline base;
  uint32_t parts;
  vk_graphics_pipeline_state state;
  void *state_data;
  uint32_t num_sets;
  vk_descriptor_set_layout *set_layouts[VK_MAX_PIPELINE_LAYOUT_SETS];
  uint32_t push_constant_size;
  ko_pyr_shaders *retained;
  pyr_shader *retained_pyr[KO_STAGE_SLOT_COUNT]; // borrowed from `retained` or an imported library
  ko_shader_key retained_keys[KO_STAGE_SLOT_COUNT];
};

// What one graphics create info is built from.
struct ko_pipeline_builder {
  ko_device *device;
  void *mem_ctx;
  vk_pipeline_cache *cache;
  const VkAllocationCallbacks *alloc;
  const VkGraphicsPipelineCreateInfo *info;
  uint64_t flags;
  ko_pipeline_layout layout;
  bool rasterizer_discard;
  uint8_t unscaled_input_fragcoord;
  std::vector<ko_library_pipeline *> libraries;
  std::vector<ko_bo *> library_bos; // one reference each
  uint32_t parts;
  uint32_t active_stages;
  bool fdm, fdm_per_layer;
  uint8_t max_fdm_layers;
  vk_render_pass_state rp;
  vk_multiview_state mv;
  vk_graphics_pipeline_state_storage storage;
  vk_graphics_pipeline_state state;
  // Per stage the IR text right after translation, when captured.
  char *initial_text[KO_STAGE_SLOT_COUNT];
};

VkResult ko_pipeline_builder_init_graphics(ko_pipeline_builder *b, ko_device *dev, vk_pipeline_cache *cache,
                                           const VkGraphicsPipelineCreateInfo *info, uint64_t flags,
                                           const VkAllocationCallbacks *alloc);
void ko_pipeline_builder_parse_libraries(ko_pipeline_builder *b, ko_pipeline *pipeline);
void ko_pipeline_builder_settle_layout(ko_pipeline_builder *b, ko_pipeline *pipeline);
VkResult ko_pipeline_builder_compile_shaders(ko_pipeline_builder *b, ko_pipeline *pipeline);

// ---- The pipeline's stream, program state and static draw states ----

// Opens the pipeline's stream over a suballocation sized for the program,
// the static draw states and the descriptor load state.
VkResult ko_pipeline_allocate_cs(ko_device *dev, ko_pipeline *pipeline, const ko_pipeline_layout *layout,
                                 const ko_pipeline_builder *builder);
// A library without both the pre-rasterization and fragment-shader parts.
bool ko_pipeline_lacks_shader_part(const ko_pipeline *pipeline);
// One of the builder's libraries holds both shader parts (and the program).
bool ko_builder_imports_program(const ko_pipeline_builder *b);
// Offsets of each set's dynamic descriptors: the sizes the shaders know,
// summed over the sets before.
void ko_program_fill_dynamic_offsets(ko_program_state *program, ko_shader *const shaders[KO_STAGE_SLOT_COUNT]);
// Dwords of the descriptor load state (generation 6 prefetch of every
// descriptor the pipeline's stages can use).
uint32_t ko6_load_state_size(const ko_pipeline *pipeline, const ko_pipeline_layout *layout);
void ko6_emit_load_state(ko_device *dev, ko_pipeline *pipeline, const ko_pipeline_layout *layout);

// The program state of a pipeline that owns both shader parts: chosen
// variants, constant layouts, the configuration and varying streams, the
// stage streams and the program flags. Fails only when the tessellation
// buffer cannot be made.
VkResult ko_pipeline_emit_program(ko_pipeline_builder *b, ko_pipeline *pipeline);
// The static draw-state groups and the summaries derived from blend state.
void ko_pipeline_emit_static_states(ko_pipeline_builder *b, ko_pipeline *pipeline);
// A sub-stream of the pipeline's stream of `dwords`; ending it takes an
// overflow of the sub-stream into the pipeline stream's error, which
// creation reports.
VkResult ko_pipeline_sub_stream_begin(ko_pipeline *pipeline, uint32_t dwords, ko_cs *sub);
ko_draw_state ko_pipeline_sub_stream_end(ko_pipeline *pipeline, ko_cs *sub);

// The allocation context of the executable records and captured texts,
// made on first use.
void *ko_pipeline_executables_ctx(ko_pipeline *pipeline);
// Appends the executable record of a variant; `pyr_from_spirv` is the
// captured text of the stage's IR after translation, or null.
void ko_pipeline_add_executable(ko_pipeline *pipeline, const qsc_shader_variant *v, const char *pyr_from_spirv);
// The records of a shader's main variant and, for a vertex stage, its
// binning variant.
void ko_pipeline_add_shader_executables(ko_pipeline *pipeline, const ko_shader *shader, const char *pyr_from_spirv);

// The loop both creation commands run: a failed entry is null, the last
// failure is the result, and early return nulls the rest.
uint64_t ko_pipeline_create_flags(const void *chain, VkPipelineCreateFlags flags);
vk_pipeline_cache *ko_pipeline_cache_or_device(ko_device *dev, VkPipelineCache cache);
template <typename Info, typename Create>
VkResult ko_pipeline_create_loop(VkDevice _device, VkPipelineCache pipelineCache, uint32_t count, const Info *infos,
                                 VkPipeline *out, Create create) {
  ko_device *dev = ko_device_from_handle(_device);
  vk_pipeline_cache *cache = ko_pipeline_cache_or_device(dev, pipelineCache);
  VkResult result = VK_SUCCESS;
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t flags = ko_pipeline_create_flags(infos[i].pNext, infos[i].flags);
    VkPipeline p = VK_NULL_HANDLE;
    const VkResult r = create(dev, cache, &infos[i], flags, &p);
    if (r == VK_SUCCESS) {
      out[i] = ko_pipeline_to_handle(ko_pipeline_from_handle(p)); // visible to the client from here
      continue;
    }
    out[i] = VK_NULL_HANDLE;
    result = r;
    if (flags & VK_PIPELINE_CREATE_EARLY_RETURN_ON_FAILURE_BIT) {
      for (uint32_t j = i + 1; j < count; j++) out[j] = VK_NULL_HANDLE;
      break;
    }
  }
  return result;
}
