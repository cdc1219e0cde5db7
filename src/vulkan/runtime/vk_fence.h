// The common fence: a permanent payload inside the object and an optional
// temporary one from a temporary import, which is active while present.
#pragma once

#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_sync.h"

struct vk_physical_device;

struct vk_fence {
  vk_object_base base;
  vk_sync *temporary;
  vk_sync permanent; // the chosen type's payload follows
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_fence, base, VkFence, VK_OBJECT_TYPE_FENCE)

static inline vk_sync *vk_fence_get_active_sync(vk_fence *fence) {
  return fence->temporary ? fence->temporary : &fence->permanent;
}

// The first sync type usable for fences that supports every handle type.
const vk_sync_type *vk_fence_sync_type(const vk_physical_device *pdevice, VkExternalFenceHandleTypeFlags handle_types);

VkResult vk_fence_create(vk_device *device, const VkFenceCreateInfo *info, const VkAllocationCallbacks *alloc,
                         vk_fence **out);
void vk_fence_destroy(vk_device *device, vk_fence *fence, const VkAllocationCallbacks *alloc);
void vk_fence_reset_temporary(vk_device *device, vk_fence *fence);
