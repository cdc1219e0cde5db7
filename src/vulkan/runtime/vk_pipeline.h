// What every pipeline needs of one VkPipelineShaderStageCreateInfo: its IR
// shader, the 32-byte BLAKE3 hash that keys cache lookups, its robustness
// state and the subgroup-size rules.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "vulkan/runtime/vk_device.h"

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
