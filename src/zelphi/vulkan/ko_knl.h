// The kernel interface: one operations table per back end (only KGSL exists),
// and the buffer-object records every part of the driver shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

struct ko_instance;
struct ko_device;
struct ko_queue;
struct ko_cs_entry;
struct ko_physical_device;
struct vk_object_base;
struct vk_sync_wait;
struct vk_sync_signal;
struct vk_device_dispatch_table;

enum ko_bo_alloc_flags : uint32_t {
  KO_BO_ALLOC_NO_FLAGS = 0,
  KO_BO_ALLOC_ALLOW_DUMP = 0x1,
  KO_BO_ALLOC_GPU_READ_ONLY = 0x2,
  // The GPU address equals the CPU mapping (capture and replay of addresses).
  KO_BO_ALLOC_REPLAYABLE = 0x4,
  KO_BO_ALLOC_INTERNAL_RESOURCE = 0x8,
  // Allocated through the dma-buf allocator so that it can be exported.
  KO_BO_ALLOC_SHAREABLE = 0x20,
  KO_BO_ALLOC_DMABUF = 0x40,
};

enum ko_sparse_vma_flags : uint32_t {
  KO_SPARSE_VMA_NO_FLAGS = 0,
  KO_SPARSE_VMA_REPLAYABLE = 0x1,
  KO_SPARSE_VMA_MAP_ZERO = 0x2,
};

enum ko_mem_sync_op : uint32_t {
  KO_MEM_SYNC_CACHE_TO_GPU = 0,   // clean
  KO_MEM_SYNC_CACHE_FROM_GPU = 1, // clean and invalidate
};

// One buffer object. It lives in the device's table slot of its kernel id;
// the final release zeroes the record before the id returns to the kernel.
struct ko_bo {
  uint32_t gem_handle; // kernel id, also the table index
  uint64_t size;
  uint64_t iova;
  void *map;
  const char *name; // kept by the debug accounting; null when it is off
  std::atomic<int32_t> refcnt;
  uint32_t submit_bo_list_idx; // dump-list index, 0xffffffff when not listed
  int32_t shared_fd;           // owned dma-buf descriptor, -1 when none
  uint32_t never_unmap : 1;
  uint32_t cached_non_coherent : 1;
  std::atomic<bool> dump;
  vk_object_base *base; // owner of the address-binding reports
  uint64_t unique_id;
};

// One reserved GPU virtual range.
struct ko_sparse_vma {
  ko_sparse_vma_flags flags;
  ko_bo *virtual_bo;
};

// Slots in table order.
struct ko_knl {
  const char *name;
  VkResult (*device_init)(ko_device *dev);
  void (*device_finish)(ko_device *dev);
  int (*device_get_gpu_timestamp)(ko_device *dev, uint64_t *ts);
  int (*device_get_suspend_count)(ko_device *dev, uint64_t *suspend_count);
  VkResult (*device_check_status)(ko_device *dev);
  int (*submitqueue_new)(ko_device *dev, ko_queue *queue);
  void (*submitqueue_close)(ko_device *dev, ko_queue *queue);
  VkResult (*bo_init)(ko_device *dev, vk_object_base *base, ko_bo **out_bo, uint64_t size, uint64_t client_iova,
                      VkMemoryPropertyFlags mem_property, ko_bo_alloc_flags flags, ko_sparse_vma *lazy_vma,
                      const char *name);
  VkResult (*bo_init_dmabuf)(ko_device *dev, ko_bo **out_bo, uint64_t size, ko_bo_alloc_flags flags, int fd);
  int (*bo_export_dmabuf)(ko_device *dev, ko_bo *bo);
  VkResult (*bo_map)(ko_device *dev, ko_bo *bo, void *placed_addr);
  void (*bo_allow_dump)(ko_device *dev, ko_bo *bo);
  void (*bo_finish)(ko_device *dev, ko_bo *bo);
  void (*bo_set_metadata)(ko_device *dev, ko_bo *bo, void *metadata, uint32_t metadata_size);
  void *(*submit_create)(ko_device *dev);
  void (*submit_finish)(ko_device *dev, void *submit);
  void (*submit_add_entries)(ko_device *dev, void *submit, ko_cs_entry *entries, uint32_t num_entries);
  void (*submit_add_bind)(ko_device *dev, void *submit, ko_sparse_vma *vma, uint64_t vma_offset, ko_bo *bo,
                          uint64_t bo_offset, uint64_t size);
  VkResult (*queue_submit)(ko_queue *queue, void *submit, struct vk_sync_wait *waits, uint32_t wait_count,
                           struct vk_sync_signal *signals, uint32_t signal_count, void *u_trace_submission_data);
  VkResult (*queue_wait_fence)(ko_queue *queue, uint32_t fence, uint64_t timeout_ns);
  VkResult (*sparse_vma_init)(ko_device *dev, vk_object_base *base, ko_sparse_vma *out_vma, uint64_t *out_iova,
                              ko_sparse_vma_flags flags, uint64_t size, uint64_t client_iova);
  void (*sparse_vma_finish)(ko_device *dev, ko_sparse_vma *vma);
  const vk_device_dispatch_table *device_entrypoints;
};

// The CPU page size: buffer objects and ranges come in whole pages.
uint64_t ko_page_size();

// The table the KGSL probe installs.
extern const ko_knl kgsl_knl_funcs;

// Cleans, or cleans and invalidates, the CPU caches over [offset, offset +
// size) of a mapped buffer object; VK_WHOLE_SIZE runs to its end.
void ko_bo_sync_cache(ko_device *dev, ko_bo *bo, VkDeviceSize offset, VkDeviceSize size, ko_mem_sync_op op);

// Dma-buf allocator kinds of the physical device.
enum ko_dmabuf_kind : int {
  KO_DMABUF_ION_LEGACY = 0, // also when no allocator node opened
  KO_DMABUF_ION = 1,
  KO_DMABUF_DMA_HEAP = 2,
};

// The KGSL probe: fills, initialises and lists one physical device from an
// opened "/dev/kgsl-3d0". On failure the caller closes the node.
VkResult ko_knl_kgsl_load(ko_instance *instance, int fd);

// One device-property request: 0 on success, VK_ERROR_UNKNOWN's value on any
// failure. EINTR and EAGAIN repeat the request.
int get_kgsl_prop(int fd, uint32_t type, void *value, size_t size);
bool ko_kgsl_get_raytracing(int fd);
bool kgsl_is_memory_type_supported(int fd, uint64_t flags);
bool kgsl_is_virtual_bo_supported(int fd);
