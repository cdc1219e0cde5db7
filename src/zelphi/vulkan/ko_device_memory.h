// Device memory on buffer objects, the heap charge, and the bookkeeping every
// buffer object goes through: the debug accounting by name ("bos") and the
// device's dump list.
#pragma once

#include <atomic>
#include <cstdint>
#include <threads.h>

#include "vulkan/runtime/vk_device_memory.h"
#include "zelphi/vulkan/ko_knl.h"

struct ko_device;
struct vk_image;

struct ko_device_memory {
  vk_device_memory vk;
  // The buffer object's address, or the reserved range's for lazy memory.
  uint64_t iova;
  uint64_t size; // as requested
  // 1 at creation; only device-internal memory takes more (ko_destroy_memory).
  std::atomic<int32_t> refcnt;
  bool lazy;
  std::atomic<bool> lazy_initialized; // the first-use allocation was tried
  ko_sparse_vma lazy_vma;
  mtx_t lazy_mutex;
  ko_bo *bo; // null for lazy memory until its first use
  vk_image *image; // the dedicated image, if any
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_device_memory, vk.base, VkDeviceMemory, VK_OBJECT_TYPE_DEVICE_MEMORY)

// Gives lazily allocated memory its buffer object; once tried, later calls
// only report whether that worked.
VkResult ko_allocate_lazy_memory(ko_device *device, ko_device_memory *mem);
// Drops one reference of a device-internal memory object; the last one frees
// it with everything it holds.
void ko_destroy_memory(ko_device *device, ko_device_memory *mem);

// The dump list, and the accounting table when "bos" is set; at device
// creation and destruction.
VkResult ko_bo_bookkeeping_init(ko_device *device);
void ko_bo_bookkeeping_finish(ko_device *device);

// The name the buffer object keeps (owned by its accounting entry), or null
// when the accounting is off.
const char *ko_debug_bos_add(ko_device *device, uint64_t size, const char *name);
void ko_debug_bos_del(ko_device *device, ko_bo *bo);
// Logs every entry and the totals, at info level.
void ko_debug_bos_print_stats(ko_device *device);

void ko_dump_bo_init(ko_device *device, ko_bo *bo);
void ko_dump_bo_del(ko_device *device, ko_bo *bo);
