// The common semaphore, binary or timeline: a permanent payload inside the
// object and an optional temporary one from a temporary import.
#pragma once

#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_sync.h"

struct vk_semaphore {
  vk_object_base base;
  VkSemaphoreType semaphore_type;
  vk_sync *temporary;
  vk_sync permanent; // the chosen type's payload follows
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_semaphore, base, VkSemaphore, VK_OBJECT_TYPE_SEMAPHORE)

static inline vk_sync *vk_semaphore_get_active_sync(vk_semaphore *semaphore) {
  return semaphore->temporary ? semaphore->temporary : &semaphore->permanent;
}

// `types` is null-terminated.
const vk_sync_type *get_semaphore_sync_type(const vk_sync_type *const *types, VkSemaphoreType semaphore_type,
                                            VkExternalSemaphoreHandleTypeFlags handle_types);

void vk_semaphore_reset_temporary(vk_device *device, vk_semaphore *semaphore);
