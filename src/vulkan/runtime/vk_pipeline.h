// What every pipeline needs of one VkPipelineShaderStageCreateInfo: its IR
// shader, the 32-byte BLAKE3 hash that keys cache lookups, its robustness
// state and the subgroup-size rules.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "compiler/shader_enums.h"
#include "util/blob.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_pipeline_cache.h"

struct pyr_shader;
struct pyr_compiler_options;
struct xlt_translate_options;

// Chained by the system's own callers to hand over a ready IR shader in
// place of SPIR-V; not a Vulkan structure type.
constexpr VkStructureType VK_STRUCTURE_TYPE_STAGE_PYR_CREATE_INFO = static_cast<VkStructureType>(1000290001);
struct vk_stage_pyr_create_info {
  VkStructureType sType;
  const void *pNext;
  pyr_shader *pyr;
};

VkResult vk_pipeline_shader_stage_to_pyr(vk_device *device, uint64_t pipeline_flags,
                                         const VkPipelineShaderStageCreateInfo *info,
                                         const xlt_translate_options *spirv_options,
                                         const pyr_compiler_options *compiler_options, void *mem_ctx,
                                         pyr_shader **out);

void vk_pipeline_hash_shader_stage(uint64_t pipeline_flags, const VkPipelineShaderStageCreateInfo *info,
                                   const vk_pipeline_robustness_state *robustness, uint8_t out[32]);

void vk_pipeline_robustness_state_fill(const vk_pipeline_robustness_state *device_default,
                                       vk_pipeline_robustness_state *out, const void *pipeline_chain,
                                       const void *stage_chain);

void vk_set_subgroup_size(pyr_shader *shader, uint32_t api_subgroup_size, uint32_t min_subgroup_size,
                          uint32_t max_subgroup_size, uint32_t spirv_version, const void *chain,
                          bool allow_varying, bool require_full);

// --- Pipelines over shader objects ---------------------------------------------

struct vk_command_buffer;
struct vk_graphics_pipeline_state;
struct vk_pipeline_layout;
struct vk_descriptor_set_layout;
struct vk_pipeline;
struct vk_pipeline_binary;
struct vk_pipeline_cache;
struct vk_shader;

struct vk_pipeline_ops {
  void (*destroy)(vk_device *device, vk_pipeline *pipeline, const VkAllocationCallbacks *alloc);
  VkResult (*get_executable_properties)(vk_device *device, vk_pipeline *pipeline, uint32_t *count,
                                        VkPipelineExecutablePropertiesKHR *properties);
  VkResult (*get_executable_statistics)(vk_device *device, vk_pipeline *pipeline, uint32_t executable,
                                        uint32_t *count, VkPipelineExecutableStatisticKHR *statistics);
  VkResult (*get_internal_representations)(vk_device *device, vk_pipeline *pipeline, uint32_t executable,
                                           uint32_t *count, VkPipelineExecutableInternalRepresentationKHR *irs);
  void (*cmd_bind)(vk_command_buffer *cmd, vk_pipeline *pipeline);
  vk_shader *(*get_shader)(vk_pipeline *pipeline, zuna_shader_stage stage);
};

struct vk_pipeline {
  vk_object_base base;
  const vk_pipeline_ops *ops;
  VkPipelineBindPoint bind_point;
  uint64_t flags; // VkPipelineCreateFlags2
  uint32_t stages; // 1 << IR stage
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_pipeline, base, VkPipeline, VK_OBJECT_TYPE_PIPELINE)

// A zero-filled pipeline of `size` bytes with its head set.
vk_pipeline *vk_pipeline_zalloc(vk_device *device, const vk_pipeline_ops *ops, VkPipelineBindPoint bind_point,
                                uint64_t flags, const VkAllocationCallbacks *alloc, size_t size);

extern const vk_pipeline_ops vk_graphics_pipeline_ops;
extern const vk_pipeline_ops vk_compute_pipeline_ops;
extern const vk_pipeline_ops vk_rt_pipeline_ops;

// A pre-compiled stage: its IR in serialized form, shared through pipeline
// caches under the stage hash.
struct vk_pipeline_precomp_shader {
  vk_pipeline_cache_object cache_obj;
  uint8_t cache_key[32];
  zuna_shader_stage stage;
  vk_pipeline_robustness_state rs;
  uint32_t tess; // tcs_vertices_out 0-7, primitive_mode 8-9, spacing 10-11, ccw 12, point_mode 13
  uint32_t embedded_sampler_count;
  const uint8_t *embedded_samplers; // 148-byte records after the object
  blob pyr_blob;
};

constexpr size_t VK_EMBEDDED_SAMPLER_RECORD_SIZE = 148;

extern const vk_pipeline_cache_object_ops vk_pipeline_precomp_shader_cache_ops;
extern const vk_pipeline_cache_object_ops vk_pipeline_shader_cache_ops;

enum : uint8_t {
  VK_PIPELINE_STAGE_LINKED = 1,   // compiled with other stages of its group
  VK_PIPELINE_STAGE_IMPORTED = 2, // from a pipeline library
};

struct vk_pipeline_stage {
  zuna_shader_stage stage;
  uint8_t flags;
  uint8_t precomp_key[32];
  vk_pipeline_precomp_shader *precomp;
  uint8_t shader_key[32];
  vk_shader *shader;
};

bool vk_pipeline_precomp_shader_serialize(vk_pipeline_cache_object *object, blob *out);
vk_pipeline_cache_object *vk_pipeline_precomp_shader_deserialize(vk_device *device, const void *key,
                                                                 size_t key_size, blob_reader *in);
vk_pipeline_cache_object *vk_pipeline_precomp_shader_deserialize_cb(vk_pipeline_cache *cache, const void *key,
                                                                    size_t key_size, blob_reader *in);
void vk_pipeline_precomp_shader_destroy(vk_device *device, vk_pipeline_cache_object *object);
bool vk_pipeline_shader_serialize(vk_pipeline_cache_object *object, blob *out);
vk_pipeline_cache_object *vk_pipeline_shader_deserialize_cb(vk_pipeline_cache *cache, const void *key,
                                                            size_t key_size, blob_reader *in);
void vk_pipeline_shader_destroy(vk_device *device, vk_pipeline_cache_object *object);

// Gives a new shader its cache head under the key.
void vk_shader_init_cache_obj(vk_shader *shader, const uint8_t key[32]);

vk_pipeline_precomp_shader *vk_pipeline_precomp_shader_ref(vk_pipeline_precomp_shader *s);
void vk_pipeline_precomp_shader_unref(vk_device *device, vk_pipeline_precomp_shader *s);
vk_shader *vk_shader_ref(vk_shader *s);
void vk_shader_unref(vk_device *device, vk_shader *s);

// A copy holding its own references.
vk_pipeline_stage vk_pipeline_stage_clone(const vk_pipeline_stage *in);
void vk_pipeline_stage_finish(vk_device *device, vk_pipeline_stage *stage);
int cmp_vk_pipeline_stages(const void *a, const void *b);

// The shader create flags the pipeline flags imply for one stage.
struct vk_pipeline_layout;
VkShaderCreateFlagsEXT vk_pipeline_to_shader_flags(uint64_t pipeline_flags, const vk_pipeline_layout *layout,
                                                   zuna_shader_stage stage);
uint64_t vk_graphics_pipeline_create_flags(const VkGraphicsPipelineCreateInfo *info);
uint64_t vk_compute_pipeline_create_flags(const VkComputePipelineCreateInfo *info);
uint64_t vk_rt_pipeline_create_flags(const VkRayTracingPipelineCreateInfoKHR *info);

VkResult vk_pipeline_precompile_shader(vk_device *device, vk_pipeline_cache *cache, uint64_t pipeline_flags,
                                       const void *pipeline_chain, const VkPipelineShaderStageCreateInfo *info,
                                       vk_pipeline_stage *stage);
VkResult vk_pipeline_load_shader_from_binary(vk_device *device, vk_pipeline_stage *stage,
                                             const vk_pipeline_binary *binary);
// IR of a pre-compiled shader, with the stage's IR options; null on failure.
pyr_shader *vk_pipeline_precomp_shader_get_pyr(vk_device *device, const vk_pipeline_precomp_shader *precomp,
                                               void *mem_ctx);

// Fills each record's IR, robustness and samplers from its stage's
// pre-compiled shader, compiles them together, and gives each stage without
// a shader the result under its shader key (added to the cache when given).
struct vk_shader_compile_info;
VkResult vk_pipeline_compile_stages(vk_device *device, vk_pipeline_cache *cache, vk_pipeline_stage *const *stages,
                                    vk_shader_compile_info *records, uint32_t count,
                                    const vk_graphics_pipeline_state *state);
// Every stage's executables in turn; stops at the first result other than success.
VkResult vk_pipeline_stages_executable_properties(vk_device *device, const vk_pipeline_stage *stages, uint32_t n,
                                                  uint32_t *count, VkPipelineExecutablePropertiesKHR *props);
// Found shader objects by key; *hit tells whether it was in memory.
vk_shader *vk_pipeline_cache_lookup_shader(vk_pipeline_cache *cache, const uint8_t key[32], bool *hit);

// The layout's last push-constant range that includes the stage.
const VkPushConstantRange *vk_pipeline_layout_push_range(const vk_pipeline_layout *layout, zuna_shader_stage stage);

struct vk_graphics_pipeline_compile_info {
  vk_pipeline_stage stages[8];
  uint32_t stage_count;
  uint32_t stage_to_index[8];
  uint32_t set_layout_count;
  vk_descriptor_set_layout *set_layouts[32];
  vk_graphics_pipeline_state *state;
  bool retain_precomp;
  bool optimize;
  uint32_t partition_count;
  uint32_t partition[3]; // start indices, then the stage count
  VkShaderStageFlags partition_stages[2];
  uint8_t layout_digest[32];
};

struct vk_graphics_pipeline_state_storage;
VkResult vk_get_graphics_pipeline_compile_info(vk_graphics_pipeline_compile_info *info, vk_device *device,
                                               vk_graphics_pipeline_state *state,
                                               vk_graphics_pipeline_state_storage *storage,
                                               const VkGraphicsPipelineCreateInfo *create_info);
void vk_release_graphics_pipeline_compile_info(vk_graphics_pipeline_compile_info *info, vk_device *device);
void vk_get_compute_pipeline_compile_info(vk_pipeline_stage *stage, vk_device *device,
                                          const VkComputePipelineCreateInfo *create_info);

// Null handles and an error, for devices without shader operations.
VkResult vk_pipelines_unsupported(vk_device *device, uint32_t count, VkPipeline *out);

void vk_cmd_unbind_pipelines_for_stages(vk_command_buffer *cmd, VkShaderStageFlags stages);

struct vk_graphics_pipeline;
struct vk_compute_pipeline;
struct vk_rt_pipeline;

// Pipelines as pipeline binaries see them.
struct vk_pipeline_stage_list {
  uint32_t count;
  const vk_pipeline_stage *stages;
};
bool vk_graphics_pipeline_retains_precomp(const vk_pipeline *pipeline);
vk_pipeline_stage_list vk_graphics_pipeline_stages(const vk_pipeline *pipeline);
const vk_pipeline_stage *vk_compute_pipeline_stage(const vk_pipeline *pipeline);

// Ray tracing.
struct vk_rt_stage_list_visitor {
  void *data;
  void (*visit)(void *data, const vk_pipeline_stage *stage);
};
// Every own stage record, then every linked stage of every group.
void vk_rt_pipeline_visit_stages(const vk_pipeline *pipeline, const vk_rt_stage_list_visitor *v);
VkResult vk_rt_create_info_visit_stages(vk_device *device, const VkRayTracingPipelineCreateInfoKHR *info,
                                        const vk_rt_stage_list_visitor *v);
