// Global commands and the instance-level lookup. Until instances exist, the
// lookup resolves the three global commands the HAL device hands out.
#include <cstring>

#include "vulkan/runtime/vk_icd.h"

namespace {

VKAPI_ATTR VkResult VKAPI_CALL ko_EnumerateInstanceExtensionProperties(const char *layer, uint32_t *count,
                                                                      VkExtensionProperties *props) {
  if (layer) return VK_ERROR_LAYER_NOT_PRESENT;
  *count = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc,
                                                 VkInstance *instance) {
  return VK_ERROR_INCOMPATIBLE_DRIVER;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ko_GetInstanceProcAddr(VkInstance instance, const char *name) {
  return vk_icdGetInstanceProcAddr(instance, name);
}

} // namespace

extern "C" PFN_vkVoidFunction vk_icdGetInstanceProcAddr(VkInstance instance, const char *name) {
  if (!name || instance != VK_NULL_HANDLE) return nullptr;
  if (strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0)
    return reinterpret_cast<PFN_vkVoidFunction>(ko_EnumerateInstanceExtensionProperties);
  if (strcmp(name, "vkCreateInstance") == 0) return reinterpret_cast<PFN_vkVoidFunction>(ko_CreateInstance);
  if (strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(ko_GetInstanceProcAddr);
  return nullptr;
}
