// Shader objects: the binary format that vkGetShaderBinaryDataEXT writes and
// vkCreateShadersEXT reads back, over the driver's shader operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "compiler/shader_enums.h"
#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_pipeline_cache.h"

struct blob;
struct blob_reader;
struct vk_device;
struct vk_properties;
struct vk_shader;
struct vk_command_buffer;
struct vk_descriptor_set_layout;
struct vk_dynamic_graphics_state;
struct vk_features;
struct vk_graphics_pipeline_state;
struct vk_pipeline_layout;
struct vk_pipeline_robustness_state;

struct vk_shader_ops {
  // False when the payload cannot be written.
  bool (*serialize)(vk_device *device, const vk_shader *shader, blob *out);
  void (*destroy)(vk_device *device, vk_shader *shader, const VkAllocationCallbacks *alloc);
  VkResult (*get_executable_properties)(vk_device *device, vk_shader *shader, uint32_t *count,
                                        VkPipelineExecutablePropertiesKHR *properties);
  VkResult (*get_executable_statistics)(vk_device *device, vk_shader *shader, uint32_t executable, uint32_t *count,
                                        VkPipelineExecutableStatisticKHR *statistics);
  VkResult (*get_executable_internal_representations)(vk_device *device, vk_shader *shader, uint32_t executable,
                                                      uint32_t *count,
                                                      VkPipelineExecutableInternalRepresentationKHR *irs);
};

struct pyr_shader;
struct pyr_compiler_options;
struct xlt_translate_options;

// One stage handed to the driver's compile.
struct vk_shader_compile_info {
  zuna_shader_stage stage;
  VkShaderCreateFlagsEXT flags;
  uint64_t rt_flags; // ray-tracing pipeline flags
  VkShaderStageFlags next_stage_mask;
  pyr_shader *pyr; // owned by the compile from then on
  const vk_pipeline_robustness_state *robustness;
  uint32_t set_layout_count;
  vk_descriptor_set_layout *const *set_layouts;
  uint32_t embedded_sampler_count;
  const void *embedded_samplers; // 148-byte records
  uint32_t push_constant_range_count; // 0 or 1
  const VkPushConstantRange *push_constant_range;
};

// What a driver offering VK_EXT_shader_object supplies.
struct vk_device_shader_ops {
  const pyr_compiler_options *(*get_pyr_options)(vk_device *device, zuna_shader_stage stage,
                                                 const vk_pipeline_robustness_state *robustness);
  void (*get_spirv_options)(vk_device *device, zuna_shader_stage stage,
                            const vk_pipeline_robustness_state *robustness, xlt_translate_options *out);
  // May be null.
  void (*preprocess_pyr)(vk_device *device, pyr_shader *pyr, const vk_pipeline_robustness_state *robustness);
  // The ray-tracing stages of a group that must be compiled together; null: none.
  VkShaderStageFlags (*get_rt_group_linking)(vk_device *device, VkShaderStageFlags stages);
  // 32 bytes of whatever graphics state the stages' code depends on.
  void (*hash_state)(vk_device *device, const vk_graphics_pipeline_state *state, const vk_features *features,
                     VkShaderStageFlags stages, uint8_t out[32]);
  // Takes the IR shaders, freed whatever the result; linked stages come
  // together, in the stage order below.
  VkResult (*compile)(vk_device *device, uint32_t count, vk_shader_compile_info *infos,
                      const vk_graphics_pipeline_state *state, const vk_features *features,
                      const VkAllocationCallbacks *alloc, vk_shader **out);
  VkResult (*deserialize)(vk_device *device, blob_reader *payload, uint32_t binary_version,
                          const VkAllocationCallbacks *alloc, vk_shader **out);
  void (*write_rt_shader_group)(vk_device *device, VkRayTracingShaderGroupTypeKHR type, vk_shader *const *shaders,
                                uint32_t count, void *out);
  void (*write_rt_shader_group_replay_handle)(vk_device *device, vk_shader *const *shaders, uint32_t count, void *out);
  void (*replay_rt_shader_group)(vk_device *device, VkRayTracingShaderGroupTypeKHR type, uint32_t count,
                                 vk_shader *const *shaders, const void *replay_handle);
  void (*cmd_bind_shaders)(vk_command_buffer *cmd, uint32_t count, const zuna_shader_stage *stages,
                           vk_shader *const *shaders);
  void (*cmd_set_dynamic_graphics_state)(vk_command_buffer *cmd, const vk_dynamic_graphics_state *state);
  void (*cmd_bind_rt_pipeline)(vk_command_buffer *cmd, vk_pipeline_layout *layout, uint64_t scratch_size,
                               uint32_t ray_queries, const uint8_t *dynamic_descriptor_starts);
  void (*cmd_set_rt_stack_size)(vk_command_buffer *cmd, uint32_t size);
};

struct vk_shader {
  vk_object_base base;
  const vk_shader_ops *ops;
  zuna_shader_stage stage;
  uint64_t stack_size;
  uint64_t scratch_size;
  uint32_t ray_queries;
  // As a pipeline-cache object, keyed by `pipeline_key`.
  vk_pipeline_cache_object pipeline;
  uint8_t pipeline_key[32];
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_shader, base, VkShaderEXT, VK_OBJECT_TYPE_SHADER_EXT)

constexpr size_t VK_SHADER_BINARY_HEADER_SIZE = 80;

// The 80-byte header, the payload, then the size and digest filled in.
// VK_INCOMPLETE when the payload cannot be written or does not fit.
VkResult vk_shader_serialize(vk_device *device, const vk_shader *shader, blob *out);

// VK_SUCCESS when the bytes are a whole binary of this device, its version
// stored in *version; VK_INCOMPATIBLE_SHADER_BINARY_EXT otherwise.
VkResult vk_shader_binary_check(const vk_properties *props, const void *data, size_t size, uint32_t *version);

// The check, reported through the device, then the driver's deserialize.
VkResult vk_shader_deserialize(vk_device *device, size_t size, const void *data, const VkAllocationCallbacks *alloc,
                               vk_shader **out);

// The driver's compile; with ZUNA_VK_VALIDATE_SHADER_BINARIES each result
// is replaced by its own serialized and deserialized copy.
VkResult vk_compile_shaders(vk_device *device, uint32_t count, vk_shader_compile_info *infos,
                            const vk_graphics_pipeline_state *state, const vk_features *features,
                            const VkAllocationCallbacks *alloc, vk_shader **out);

// Orders linked stages: compute, vertex, tessellation control and
// evaluation, geometry, task, mesh, fragment.
int vk_shader_cmp_graphics_stages(zuna_shader_stage a, zuna_shader_stage b);
