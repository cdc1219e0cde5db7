// A logical device with no queues and no GPU state, so that clients which
// open a device to inspect it (vulkaninfo does) run to their end. The
// device's real creation path replaces this file.
#include <cstring>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {
// The handle clients hold points at vk, and enabled_extensions rides behind it for
// ko_GetDeviceProcAddr. vk must stay the first member: that function casts the vk_device back to
// this type, and ko_DestroyDevice frees the whole block through the vk_device pointer.
struct ko_placeholder_device {
  vk_device vk;
  vk_device_extension_flags enabled_extensions;
};
} // namespace

// Every check on the create info comes before the allocation, so a rejected request returns with
// nothing to undo and *out untouched.
VKAPI_ATTR VkResult VKAPI_CALL ko_CreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo *info,
                                               const VkAllocationCallbacks *alloc, VkDevice *out) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  vk_device_extension_flags enabled = {};
  for (uint32_t i = 0; i < info->enabledExtensionCount; i++) {
    int idx = vk_device_extension_index(info->ppEnabledExtensionNames[i]);
    // The negative index of an unknown name must be ruled out first, since the same index then
    // reads the supported table.
    if (idx < 0 || !pdev->vk.supported_extensions.extensions[idx])
      return vk_errorf(pdev, VK_ERROR_EXTENSION_NOT_PRESENT, "%s not supported", info->ppEnabledExtensionNames[i]);
    enabled.extensions[idx] = true;
  }
  VkResult result = vk_physical_device_check_device_features(&pdev->vk, info);
  if (result != VK_SUCCESS) return result;
  // Only the family index is checked. With a queue_family_count of 1, index 0 passes and index 1
  // fails the creation; no queue is made in either case.
  for (uint32_t i = 0; i < info->queueCreateInfoCount; i++)
    if (info->pQueueCreateInfos[i].queueFamilyIndex >= pdev->queue_family_count)
      return vk_error(pdev, VK_ERROR_INITIALIZATION_FAILED);

  const VkAllocationCallbacks *a = alloc ? alloc : &pdev->instance->vk.alloc;
  // Zeroed memory leaves every dispatch slot null, which the second table fill below relies on to
  // tell the slots still open.
  auto *dev = static_cast<ko_placeholder_device *>(
      vk_zalloc(a, sizeof(ko_placeholder_device), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!dev) return vk_error(pdev, VK_ERROR_OUT_OF_HOST_MEMORY);
  vk_object_base_init(&dev->vk, &dev->vk.base, VK_OBJECT_TYPE_DEVICE);
  // The callbacks are copied by value, so ko_DestroyDevice can free with them whatever the caller
  // passes there.
  dev->vk.alloc = *a;
  dev->vk.physical = &pdev->vk;
  dev->enabled_extensions = enabled;
  // The driver's own entry points go in first and overwrite; the common ones then fill only the
  // slots still empty. Swapping the two flags or the order could let a common version replace a
  // ko_ function.
  vk_device_dispatch_table_from_entrypoints(&dev->vk.dispatch_table, &ko_device_entrypoints, true);
  vk_device_dispatch_table_from_entrypoints(&dev->vk.dispatch_table, &vk_common_device_entrypoints, false);
  *out = vk_device_to_handle(&dev->vk);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyDevice(VkDevice device, const VkAllocationCallbacks *) {
  VK_FROM_HANDLE(vk_device, dev, device);
  if (!dev) return;
  // The callbacks live inside the block about to be freed, so vk_free works from a copy on the
  // stack.
  VkAllocationCallbacks alloc = dev->alloc;
  vk_object_base_finish(&dev->base);
  vk_free(&alloc, dev);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL ko_GetDeviceProcAddr(VkDevice device, const char *name) {
  VK_FROM_HANDLE(vk_device, dev, device);
  if (!dev || !name) return nullptr;
  const vk_instance *instance = dev->physical->instance;
  auto *pdev = reinterpret_cast<ko_placeholder_device *>(dev);
  // A name resolves only if the instance's API version or an enabled instance or device extension
  // provides it, hence the three extra arguments.
  return vk_device_dispatch_table_get_if_supported(&dev->dispatch_table, name, instance->app_info.api_version,
                                                   &instance->enabled_extensions, &pdev->enabled_extensions);
}

// The device has no queues yet: an application asking for one gets a null
// handle, not a crash inside the driver.
VKAPI_ATTR void VKAPI_CALL ko_GetDeviceQueue2(VkDevice, const VkDeviceQueueInfo2 *, VkQueue *queue) {
  ko_finishme("device queues");
  *queue = VK_NULL_HANDLE;
}

// Packs the arguments into the newer structure with zero flags, so both queries give the same
// answer.
VKAPI_ATTR void VKAPI_CALL ko_GetDeviceQueue(VkDevice device, uint32_t family, uint32_t index, VkQueue *queue) {
  const VkDeviceQueueInfo2 info = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_INFO_2, nullptr, 0, family, index};
  ko_GetDeviceQueue2(device, &info, queue);
}

// Format capabilities come with images and buffers; until then no format
// offers any feature and no image can be made.
VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceFormatProperties2(VkPhysicalDevice, VkFormat,
                                                                 VkFormatProperties2 *props) {
  props->formatProperties = {};
  // Clears the 64-bit feature masks too, for a caller that chained the newer structure; other
  // chained structures are passed over unchanged.
  for (auto *ext = static_cast<VkBaseOutStructure *>(props->pNext); ext; ext = ext->pNext) {
    if (ext->sType == VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3) {
      auto *p3 = reinterpret_cast<VkFormatProperties3 *>(ext);
      p3->linearTilingFeatures = p3->optimalTilingFeatures = p3->bufferFeatures = 0;
    }
  }
}

// The output is zeroed although the call fails, so a caller that ignores the result reads zero
// limits rather than stale memory.
VKAPI_ATTR VkResult VKAPI_CALL ko_GetPhysicalDeviceImageFormatProperties2(VkPhysicalDevice,
                                                                          const VkPhysicalDeviceImageFormatInfo2 *,
                                                                          VkImageFormatProperties2 *props) {
  props->imageFormatProperties = {};
  return VK_ERROR_FORMAT_NOT_SUPPORTED;
}

