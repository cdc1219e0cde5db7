// Format queries that report no features, so that clients which inspect
// every format (vulkaninfo does) run to their end. The format capabilities
// of images and buffers replace this file.
#include "zelphi/vulkan/ko_entrypoints.h"

// Format capabilities come with images and buffers; until then no format
// offers any feature and no image can be made.
VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceFormatProperties2(VkPhysicalDevice, VkFormat,
                                                                 VkFormatProperties2 *props) {
  props->formatProperties = {};
  for (auto *ext = static_cast<VkBaseOutStructure *>(props->pNext); ext; ext = ext->pNext) {
    if (ext->sType == VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3) {
      auto *p3 = reinterpret_cast<VkFormatProperties3 *>(ext);
      p3->linearTilingFeatures = p3->optimalTilingFeatures = p3->bufferFeatures = 0;
    }
  }
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetPhysicalDeviceImageFormatProperties2(VkPhysicalDevice,
                                                                          const VkPhysicalDeviceImageFormatInfo2 *,
                                                                          VkImageFormatProperties2 *props) {
  props->imageFormatProperties = {};
  return VK_ERROR_FORMAT_NOT_SUPPORTED;
}

