// Records the window-system glue shares with the runtime and the driver.
#pragma once

#include <vulkan/vulkan.h>

// Chained to an image create info by window-system code: the image will be
// scanned out, so the driver lays it out linearly.
#define VK_STRUCTURE_TYPE_WSI_IMAGE_CREATE_INFO_ZUNA ((VkStructureType)1000001002)

struct wsi_image_create_info {
  VkStructureType sType;
  const void *pNext;
  bool scanout;
};
