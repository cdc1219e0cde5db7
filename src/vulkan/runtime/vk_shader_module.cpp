/*
 * Creates and destroys shader modules and reports their identifiers. Creation copies the
 * application's code into the tail of the module's own allocation and stores the digest of that
 * copy, so a later query on the module only copies 32 bytes. A query on a create info hashes the
 * caller's code directly through vk_shader_module_hash. Both routes hash the same bytes with the
 * same function, so a module and the create info it was made from yield the same identifier.
 */
#include "vulkan/runtime/vk_shader_module.h"

#include <cstring>

#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"

const uint8_t vk_shaderModuleIdentifierAlgorithmUUID[VK_UUID_SIZE] = {'Z', 'U', 'N', 'A', '-', 'B', 'L', 'A',
                                                                     'K', 'E', '3', 0,   0,   0,   0,   0};

void vk_shader_module_hash(const VkShaderModuleCreateInfo *info, uint8_t out[32]) {
  _zuna_blake3_compute(info->pCode, info->codeSize, out);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateShaderModule(VkDevice _device, const VkShaderModuleCreateInfo *pCreateInfo,
                                                            const VkAllocationCallbacks *pAllocator,
                                                            VkShaderModule *pShaderModule) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // The code size is a u32 in the module; larger code is no SPIR-V any
  // device could take.
  if (pCreateInfo->codeSize > UINT32_MAX) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // Head and code share one allocation, so vk_common_DestroyShaderModule releases both with a
  // single free.
  auto *module = static_cast<vk_shader_module *>(vk_object_alloc(
      device, pAllocator, sizeof(vk_shader_module) + pCreateInfo->codeSize, VK_OBJECT_TYPE_SHADER_MODULE));
  if (!module) return VK_ERROR_OUT_OF_HOST_MEMORY;
  module->pyr = nullptr;
  module->size = uint32_t(pCreateInfo->codeSize);
  // An empty module copies nothing, which also keeps a null pCode away from memcpy.
  if (module->size) memcpy(module->data, pCreateInfo->pCode, module->size);
  _zuna_blake3_compute(module->data, module->size, module->hash);
  *pShaderModule = vk_shader_module_to_handle(module);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyShaderModule(VkDevice _device, VkShaderModule _module,
                                                         const VkAllocationCallbacks *pAllocator) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_shader_module, module, _module);
  // Vulkan allows destroying VK_NULL_HANDLE, which does nothing.
  if (!module) return;
  vk_object_free(device, pAllocator, module);
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetShaderModuleIdentifierEXT(VkDevice, VkShaderModule _module,
                                                                  VkShaderModuleIdentifierEXT *pIdentifier) {
  VK_FROM_HANDLE(vk_shader_module, module, _module);
  static_assert(sizeof(module->hash) <= VK_MAX_SHADER_MODULE_IDENTIFIER_SIZE_EXT);
  pIdentifier->identifierSize = sizeof(module->hash);
  memcpy(pIdentifier->identifier, module->hash, sizeof(module->hash));
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetShaderModuleCreateInfoIdentifierEXT(
    VkDevice, const VkShaderModuleCreateInfo *pCreateInfo, VkShaderModuleIdentifierEXT *pIdentifier) {
  // The BLAKE3 digest length, equal to the sizeof(module->hash) that the module query reports.
  pIdentifier->identifierSize = 32;
  vk_shader_module_hash(pCreateInfo, pIdentifier->identifier);
}
