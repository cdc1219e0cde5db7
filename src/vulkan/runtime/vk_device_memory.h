// The common part of a device-memory object: what the allocate info asks for.
#pragma once

#include "vulkan/runtime/vk_object.h"

struct AHardwareBuffer;

struct vk_device_memory {
  vk_object_base base;
  VkMemoryAllocateFlags allocate_flags;
  uint64_t allocation_size;
  uint32_t memory_type;
  VkExternalMemoryHandleTypeFlagBits imported_handle_type; // 0 when nothing is imported
  VkExternalMemoryHandleTypeFlags exportable_handle_types;
  void *imported_host_pointer;
  AHardwareBuffer *hardware_buffer; // one reference held
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_device_memory, base, VkDeviceMemory, VK_OBJECT_TYPE_DEVICE_MEMORY)

// Null on failure; the driver reports its error.
void *vk_device_memory_create(vk_device *device, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *alloc,
                              size_t size);
void vk_device_memory_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_device_memory *mem);
