// Descriptor-heap lowering: descriptor accesses become heap offsets, heap
// descriptor loads, push-data loads or addresses by the application's
// set-and-binding mapping; samplers the mapping embeds are collected.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct pyr_shader;
struct vk_sampler_state;

// The embedded samplers of a shader, in index order; the array is the
// caller's (free()). Both 0/null when none was embedded. `out_of_memory` is
// set when the array could not be allocated: the shader must then fail.
struct vk_pyr_embedded_samplers {
  vk_sampler_state *samplers;
  uint32_t count;
  bool out_of_memory;
};

// `mapping` may be null: then only accesses through the heap variables are
// lowered. `shader_record_non_uniform`, when given and true, marks accesses
// through shader-record index mappings without an array index non-uniform.
bool vk_pyr_lower_descriptor_heaps(pyr_shader *shader, const VkShaderDescriptorSetAndBindingMappingInfoEXT *mapping,
                                   const bool *shader_record_non_uniform, vk_pyr_embedded_samplers *embedded);

// The pass on a shader the runtime translated, with the mapping found in the
// stage's chain (or none), dead resource variables and code removed after
// progress. The embedded samplers are not consumed: no heap feature is
// offered yet. VK_ERROR_OUT_OF_HOST_MEMORY when their list could not be
// allocated.
VkResult vk_pyr_lower_stage_descriptor_heaps(pyr_shader *shader, const void *stage_chain);

// BLAKE3 of the mapping's fields that shape the lowering (embedded samplers
// by their summarised state); null or empty mappings hash as empty.
void vk_hash_descriptor_heap_mappings(const VkShaderDescriptorSetAndBindingMappingInfoEXT *mapping,
                                      uint8_t digest[32]);
