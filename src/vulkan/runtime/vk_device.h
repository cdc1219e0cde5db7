// The common logical device the driver's device embeds first. Only the
// members the object base and the error reporter use are here so far.
#pragma once

#include <threads.h>

#include "vulkan/runtime/vk_dispatch_table.h"
#include "vulkan/runtime/vk_object.h"

struct vk_physical_device;

struct vk_device {
  vk_object_base base;
  VkAllocationCallbacks alloc;
  vk_physical_device *physical;
  vk_device_dispatch_table dispatch_table;

  // Private data: slot indices start at 1; swapchain and surface handles
  // keep theirs in swapchain_data (handle -> util_sparse_array).
  uint32_t next_private_slot;
  mtx_t swapchain_data_lock;
  struct hash_table *swapchain_data;

  // Debug names of swapchains and surfaces (handle -> name).
  mtx_t swapchain_name_lock;
  struct hash_table *swapchain_names;

  // VK_EXT_device_memory_report callbacks given at creation.
  struct vk_device_memory_report {
    PFN_vkDeviceMemoryReportCallbackEXT callback;
    void *data;
  } *memory_reports;
  uint32_t memory_report_count;
};

VK_DEFINE_HANDLE_CASTS(vk_device, base, VkDevice, VK_OBJECT_TYPE_DEVICE)
