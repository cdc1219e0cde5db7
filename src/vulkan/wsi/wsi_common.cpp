// The window-system commands this system can reach: the headless surface and
// the device-group presentation queries of a single-GPU device.
#include "vulkan/wsi/wsi_common.h"

#include <vulkan/vk_icd.h>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_instance.h"
#include "vulkan/wsi/wsi_entrypoints.h"

// The handle is simply the address of a small host allocation. Vulkan requires a compatible
// allocator at destruction, so wsi_DestroySurfaceKHR hands the same pair, instance and caller
// allocator, to the free.
extern "C" VKAPI_ATTR VkResult VKAPI_CALL wsi_CreateHeadlessSurfaceEXT(VkInstance _instance,
                                                                       const VkHeadlessSurfaceCreateInfoEXT *,
                                                                       const VkAllocationCallbacks *alloc,
                                                                       VkSurfaceKHR *out) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  auto *surface = static_cast<VkIcdSurfaceHeadless *>(
      vk_alloc2(&instance->alloc, alloc, sizeof(VkIcdSurfaceHeadless), 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  // The output handle stays unwritten on this path.
  if (!surface) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // The platform tag tells a reader of the handle which VkIcdSurface type lies behind it, so it
  // has to be set before the handle is given out.
  surface->base.platform = VK_ICD_WSI_PLATFORM_HEADLESS;
  *out = reinterpret_cast<VkSurfaceKHR>(surface);
  return VK_SUCCESS;
}

extern "C" VKAPI_ATTR void VKAPI_CALL wsi_DestroySurfaceKHR(VkInstance _instance, VkSurfaceKHR surface,
                                                            const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_instance, instance, _instance);
  // Destroying a null handle is valid in Vulkan and does nothing.
  if (surface == VK_NULL_HANDLE) return;
  vk_free2(&instance->alloc, alloc, reinterpret_cast<void *>(surface));
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL wsi_GetDeviceGroupPresentCapabilitiesKHR(
    VkDevice, VkDeviceGroupPresentCapabilitiesKHR *caps) {
  // Entry i is the mask of devices whose images device i can present. Entry 0 is 1, device 0
  // presenting its own images; the other entries are 0 because the group has no further device.
  for (uint32_t i = 0; i < VK_MAX_DEVICE_GROUP_SIZE; i++) caps->presentMask[i] = i == 0 ? 1 : 0;
  caps->modes = VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR;
  return VK_SUCCESS;
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL wsi_GetDeviceGroupSurfacePresentModesKHR(
    VkDevice, VkSurfaceKHR, VkDeviceGroupPresentModeFlagsKHR *modes) {
  *modes = VK_DEVICE_GROUP_PRESENT_MODE_LOCAL_BIT_KHR;
  return VK_SUCCESS;
}
