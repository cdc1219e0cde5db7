/*
 * Turns one shader stage description into an IR shader, and computes the hash under which its
 * compiled form is cached. Both paths take the code from the same places in the same order: ready
 * IR, then the module, then a chained module create info. Whatever changes the IR in
 * vk_pipeline_shader_stage_to_pyr must also enter vk_pipeline_hash_shader_stage, or two different
 * shaders could share a key. The robustness state is resolved separately and handed to the hash by
 * the caller.
 */
#include "vulkan/runtime/vk_pipeline.h"

#include <algorithm>
#include <cstring>

#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_serialize.h"
#include "util/blob.h"
#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_pyr.h"
#include "vulkan/runtime/vk_pyr_lower_descriptor_heaps.h"
#include "vulkan/runtime/vk_shader_module.h"
#include "vulkan/runtime/vk_util.h"

// A ready IR shader of the stage, by the same precedence as its code: a
// module decides alone; without one, the chained IR structure.
static const pyr_shader *stage_pyr(const VkPipelineShaderStageCreateInfo *info) {
  // A module without IR gives null even when an IR structure is chained, and the callers then go
  // on to the module's SPIR-V or hash.
  if (info->module != VK_NULL_HANDLE) return vk_shader_module_from_handle(info->module)->pyr;
  auto *p = vk_find_in<vk_stage_pyr_create_info>(info->pNext, VK_STRUCTURE_TYPE_STAGE_PYR_CREATE_INFO);
  return p ? p->pyr : nullptr;
}

// Returns 0 when the chain requires no size, which callers take as "not set".
static uint32_t required_subgroup_size(const void *chain) {
  auto *r = vk_find_in<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(
      chain, VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
  return r ? r->requiredSubgroupSize : 0;
}

// A required size wins over everything and sets all three values. Otherwise the API size is
// applied only to older SPIR-V without varying sizes; in the remaining cases the shader keeps the
// values it came with, subject to the clamp below.
void vk_set_subgroup_size(pyr_shader *shader, uint32_t api_subgroup_size, uint32_t min_subgroup_size,
                          uint32_t max_subgroup_size, uint32_t spirv_version, const void *chain,
                          bool allow_varying, bool require_full) {
  pyr_shader_info &si = shader->info;
  if (uint32_t required = required_subgroup_size(chain)) {
    si.api_subgroup_size = si.max_subgroup_size = si.min_subgroup_size = static_cast<uint8_t>(required);
  } else if (api_subgroup_size && spirv_version < 0x10600 && !allow_varying) {
    // Before SPIR-V 1.6 a fixed size is what the application observes.
    si.api_subgroup_size = si.max_subgroup_size = static_cast<uint8_t>(api_subgroup_size);
    if (require_full) si.min_subgroup_size = static_cast<uint8_t>(api_subgroup_size);
  }
  // A maximum of 0 means no device range, so nothing is clamped. With a range of 32 to 64, a
  // required size of 32 stays 32 throughout. The API size is not clamped.
  if (max_subgroup_size) {
    si.max_subgroup_size = static_cast<uint8_t>(std::min<uint32_t>(si.max_subgroup_size, max_subgroup_size));
    si.min_subgroup_size = static_cast<uint8_t>(std::max<uint32_t>(si.min_subgroup_size, min_subgroup_size));
  }
}

VkResult vk_pipeline_shader_stage_to_pyr(vk_device *device, uint64_t pipeline_flags,
                                         const VkPipelineShaderStageCreateInfo *info,
                                         const xlt_translate_options *spirv_options,
                                         const pyr_compiler_options *compiler_options, void *mem_ctx,
                                         pyr_shader **out) {
  if (const pyr_shader *ready = stage_pyr(info)) {
    // The ready shader belongs to the module or the caller and may be used again, so the options
    // are set on a copy owned by mem_ctx. The steps below apply to SPIR-V only.
    pyr_shader *clone = pyr_shader_clone(mem_ctx, ready);
    if (!clone) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
    clone->options = compiler_options;
    *out = clone;
    return VK_SUCCESS;
  }

  const uint32_t *words;
  size_t size;
  if (info->module != VK_NULL_HANDLE) {
    const vk_shader_module *module = vk_shader_module_from_handle(info->module);
    words = reinterpret_cast<const uint32_t *>(module->data);
    size = module->size;
  } else if (auto *mci = vk_find_in<VkShaderModuleCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO)) {
    words = mci->pCode;
    size = mci->codeSize;
  } else {
    return vk_errorf(device, VK_ERROR_UNKNOWN, "No shader module provided");
  }

  // The IR stage is the bit position of the Vulkan stage flag: compute, 0x20, becomes 5. Zero is
  // handled apart because __builtin_ctz is undefined for it.
  int stage_index = info->stage ? __builtin_ctz(static_cast<uint32_t>(info->stage)) : -1;
  pyr_shader *shader = vk_spirv_to_pyr(device, words, size, static_cast<zuna_shader_stage>(stage_index), info->pName,
                                       info->pSpecializationInfo, spirv_options, compiler_options, false, mem_ctx);
  if (!shader) return vk_errorf(device, VK_ERROR_UNKNOWN, "spirv_to_pyr failed");

  const vk_properties &p = device->physical->properties;
  vk_set_subgroup_size(shader, p.subgroupSize, p.minSubgroupSize, p.maxSubgroupSize, vk_spirv_version(words, size),
                       info->pNext, info->flags & VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT,
                       info->flags & VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT);
  if (pipeline_flags & VK_PIPELINE_CREATE_VIEW_INDEX_FROM_DEVICE_INDEX_BIT)
    pyr_lower_view_index_to_device_index(shader);
  if (VkResult r = vk_pyr_lower_stage_descriptor_heaps(shader, info->pNext); r != VK_SUCCESS) {
    // Frees the shader now instead of leaving it in mem_ctx until that goes; the caller's output
    // pointer is not written.
    ralloc_free(shader);
    return vk_error(device, r);
  }
  *out = shader;
  return VK_SUCCESS;
}

void vk_pipeline_hash_shader_stage(uint64_t pipeline_flags, const VkPipelineShaderStageCreateInfo *info,
                                   const vk_pipeline_robustness_state *robustness, uint8_t out[32]) {
  // Ready IR is keyed by its serialized form alone; none of the inputs below take part.
  if (const pyr_shader *ready = stage_pyr(info)) {
    blob b;
    blob_init(&b);
    pyr_serialize(&b, ready, false);
    _zuna_blake3_compute(b.data, b.size, out);
    blob_finish(&b);
    return;
  }

  zuna_blake3_message h;
  // Only these two create flags change what the stage compiles to.
  uint64_t flags = pipeline_flags & 0x20000000008ull;
  uint8_t le[8];
  // Written least significant byte first: with both flags set the bytes are 08 00 00 00 00 02 00
  // 00.
  for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(flags >> (8 * i));
  h.add(le, sizeof(le));
  h.add(&info->flags, 4);
  h.add(&info->stage, 4);

  if (info->module != VK_NULL_HANDLE) {
    h.add(vk_shader_module_from_handle(info->module)->hash, 32);
  } else if (auto *mci = vk_find_in<VkShaderModuleCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO)) {
    uint8_t digest[32];
    vk_shader_module_hash(mci, digest);
    h.add(digest, 32);
  } else if (auto *id = vk_find_in<VkPipelineShaderStageModuleIdentifierCreateInfoEXT>(
                 info->pNext, VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_MODULE_IDENTIFIER_CREATE_INFO_EXT)) {
    // A stage known only by its identifier can be hashed and looked up, but holds no code:
    // vk_pipeline_shader_stage_to_pyr returns an error for it.
    h.add(id->pIdentifier, id->identifierSize);
  }

  if (robustness) h.add(robustness, sizeof(*robustness));
  h.add(info->pName, strlen(info->pName));
  if (const VkSpecializationInfo *spec = info->pSpecializationInfo) {
    h.add(spec->pMapEntries, spec->mapEntryCount * sizeof(VkSpecializationMapEntry));
    h.add(spec->pData, spec->dataSize);
  }
  if (auto *mapping = vk_find_in<VkShaderDescriptorSetAndBindingMappingInfoEXT>(
          info->pNext, VK_STRUCTURE_TYPE_SHADER_DESCRIPTOR_SET_AND_BINDING_MAPPING_INFO_EXT)) {
    uint8_t digest[32];
    vk_hash_descriptor_heap_mappings(mapping, digest);
    h.add(digest, 32);
  }
  // Part of the key because it sets the shader's subgroup sizes. A stage without a requirement
  // adds 0.
  uint32_t required = required_subgroup_size(info->pNext);
  h.add(&required, 4);
  h.finish(out);
}

// The stage's structure replaces the pipeline's as a whole; the two are not merged. If the stage
// sets only images, the other three fields keep the device default even when the pipeline sets
// them. A zero field is Vulkan's "device default" value, so it is skipped.
void vk_pipeline_robustness_state_fill(const vk_pipeline_robustness_state *device_default,
                                       vk_pipeline_robustness_state *out, const void *pipeline_chain,
                                       const void *stage_chain) {
  *out = *device_default;
  auto *r = vk_find_in<VkPipelineRobustnessCreateInfo>(stage_chain, VK_STRUCTURE_TYPE_PIPELINE_ROBUSTNESS_CREATE_INFO);
  if (!r) r = vk_find_in<VkPipelineRobustnessCreateInfo>(pipeline_chain, VK_STRUCTURE_TYPE_PIPELINE_ROBUSTNESS_CREATE_INFO);
  if (!r) return;
  if (r->storageBuffers) out->storage_buffers = r->storageBuffers;
  if (r->uniformBuffers) out->uniform_buffers = r->uniformBuffers;
  if (r->vertexInputs) out->vertex_inputs = r->vertexInputs;
  if (r->images) out->images = r->images;
}
