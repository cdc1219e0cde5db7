// The common physical device the driver's physical device embeds first.
// Only the members the instance and the error reporter use are here so far.
#pragma once

#include "util/list.h"
#include "vulkan/runtime/vk_dispatch_table.h"
#include "vulkan/runtime/vk_object.h"

struct vk_physical_device {
  vk_object_base base;
  vk_instance *instance;
  // In the instance's physical-device list.
  list_head link;
  vk_physical_device_dispatch_table dispatch_table;
};

VK_DEFINE_HANDLE_CASTS(vk_physical_device, base, VkPhysicalDevice, VK_OBJECT_TYPE_PHYSICAL_DEVICE)
