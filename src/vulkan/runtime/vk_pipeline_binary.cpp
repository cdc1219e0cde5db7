#include "vulkan/runtime/vk_pipeline_binary.h"

#include <cstring>

#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"

VkResult vk_pipeline_binary_create(vk_device *device, const uint8_t key[32], const void *data, size_t size,
                                   const VkAllocationCallbacks *alloc, vk_pipeline_binary **out) {
  auto *b = static_cast<vk_pipeline_binary *>(
      vk_object_alloc(device, alloc, sizeof(vk_pipeline_binary) + size, VK_OBJECT_TYPE_PIPELINE_BINARY_KHR));
  if (!b) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  memcpy(b->key, key, 32);
  b->size = size;
  if (size) memcpy(b->data, data, size);
  b->base.client_visible = true;
  *out = b;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreatePipelineBinariesKHR(VkDevice _device,
                                                                  const VkPipelineBinaryCreateInfoKHR *pCreateInfo,
                                                                  const VkAllocationCallbacks *pAllocator,
                                                                  VkPipelineBinaryHandlesInfoKHR *pBinaries) {
  vk_device *device = vk_device_from_handle(_device);
  // Binaries of pipelines need the common pipelines over shader objects,
  // which this runtime does not have yet.
  if (pCreateInfo->pPipelineCreateInfo || pCreateInfo->pipeline != VK_NULL_HANDLE || !pCreateInfo->pKeysAndDataInfo)
    return vk_error(device, VK_ERROR_FEATURE_NOT_PRESENT);

  const VkPipelineBinaryKeysAndDataKHR *kd = pCreateInfo->pKeysAndDataInfo;
  const uint32_t capacity = pBinaries->pPipelineBinaries ? pBinaries->pipelineBinaryCount : UINT32_MAX;
  uint32_t count = 0;
  VkResult first = VK_SUCCESS;
  for (uint32_t i = 0; i < kd->binaryCount; i++) {
    if (i >= capacity) break;
    count++;
    if (!pBinaries->pPipelineBinaries) continue;
    pBinaries->pPipelineBinaries[i] = VK_NULL_HANDLE;
    const VkPipelineBinaryKeyKHR &k = kd->pPipelineBinaryKeys[i];
    VkResult r;
    vk_pipeline_binary *b = nullptr;
    if (k.keySize > VK_MAX_PIPELINE_BINARY_KEY_SIZE_KHR) {
      // Never copied past the key field.
      r = vk_error(device, VK_ERROR_INITIALIZATION_FAILED);
    } else {
      uint8_t key[32] = {};
      memcpy(key, k.key, k.keySize);
      const VkPipelineBinaryDataKHR &d = kd->pPipelineBinaryData[i];
      r = vk_pipeline_binary_create(device, key, d.pData, d.dataSize, pAllocator, &b);
    }
    if (r != VK_SUCCESS) {
      if (first == VK_SUCCESS) first = r;
      continue;
    }
    pBinaries->pPipelineBinaries[i] = vk_pipeline_binary_to_handle(b);
  }
  pBinaries->pipelineBinaryCount = count;
  if (first != VK_SUCCESS) return first;
  return kd->binaryCount > count ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyPipelineBinaryKHR(VkDevice _device, VkPipelineBinaryKHR pipelineBinary,
                                                             const VkAllocationCallbacks *pAllocator) {
  vk_pipeline_binary *b = vk_pipeline_binary_from_handle(pipelineBinary);
  if (b) vk_object_free(vk_device_from_handle(_device), pAllocator, b);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineKeyKHR(VkDevice _device,
                                                          const VkPipelineCreateInfoKHR *pPipelineCreateInfo,
                                                          VkPipelineBinaryKeyKHR *pPipelineKey) {
  vk_device *device = vk_device_from_handle(_device);
  if (pPipelineCreateInfo) return vk_error(device, VK_ERROR_FEATURE_NOT_PRESENT); // as above
  // One global key per device: BLAKE3 of the shader-binary UUID.
  _zuna_blake3_compute(device->physical->properties.shaderBinaryUUID, VK_UUID_SIZE, pPipelineKey->key);
  pPipelineKey->keySize = 32;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineBinaryDataKHR(VkDevice, const VkPipelineBinaryDataInfoKHR *pInfo,
                                                                 VkPipelineBinaryKeyKHR *pPipelineBinaryKey,
                                                                 size_t *pPipelineBinaryDataSize,
                                                                 void *pPipelineBinaryData) {
  const vk_pipeline_binary *b = vk_pipeline_binary_from_handle(pInfo->pipelineBinary);
  memcpy(pPipelineBinaryKey->key, b->key, 32);
  pPipelineBinaryKey->keySize = 32;
  const size_t given = *pPipelineBinaryDataSize;
  *pPipelineBinaryDataSize = b->size;
  if (!pPipelineBinaryData) return VK_SUCCESS;
  if (given < b->size) return VK_ERROR_NOT_ENOUGH_SPACE_KHR;
  memcpy(pPipelineBinaryData, b->data, b->size);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ReleaseCapturedPipelineDataKHR(VkDevice, const VkReleaseCapturedPipelineDataInfoKHR *,
                                                                       const VkAllocationCallbacks *) {
  return VK_SUCCESS;
}
