// The KGSL back end's operations, shared between its files.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "zelphi/vulkan/ko_knl.h"

// One KGSL, ION or DMA-heap request, repeated while interrupted or busy.
int kgsl_safe_ioctl(int fd, unsigned long request, void *arg);

VkResult kgsl_bo_init(ko_device *dev, vk_object_base *base, ko_bo **out_bo, uint64_t size, uint64_t client_iova,
                      VkMemoryPropertyFlags mem_property, ko_bo_alloc_flags flags, ko_sparse_vma *lazy_vma,
                      const char *name);
VkResult kgsl_bo_init_dmabuf(ko_device *dev, ko_bo **out_bo, uint64_t size, ko_bo_alloc_flags flags, int fd);
int kgsl_bo_export_dmabuf(ko_device *dev, ko_bo *bo);
VkResult kgsl_bo_map(ko_device *dev, ko_bo *bo, void *placed_addr);
void kgsl_bo_allow_dump(ko_device *dev, ko_bo *bo);
void kgsl_bo_finish(ko_device *dev, ko_bo *bo);
// Maps a buffer object whose GPU address is its CPU mapping, at the client
// address when one is given; releases the buffer object on failure.
VkResult kgsl_bo_user_map(ko_device *dev, ko_bo *bo, uint64_t client_iova);
VkResult kgsl_sparse_vma_init(ko_device *dev, vk_object_base *base, ko_sparse_vma *out_vma, uint64_t *out_iova,
                              ko_sparse_vma_flags flags, uint64_t size, uint64_t client_iova);
void kgsl_sparse_vma_finish(ko_device *dev, ko_sparse_vma *vma);

// Submissions.
void *kgsl_submit_create(ko_device *dev);
void kgsl_submit_finish(ko_device *dev, void *submit);
void kgsl_submit_add_entries(ko_device *dev, void *submit, ko_cs_entry *entries, uint32_t count);
void kgsl_submit_add_bind(ko_device *dev, void *submit, ko_sparse_vma *vma, uint64_t vma_offset, ko_bo *bo,
                          uint64_t bo_offset, uint64_t size);
// Without command objects or binds no request is made; an append that
// could not grow makes it VK_ERROR_OUT_OF_HOST_MEMORY with no request.
// A failed request loses the device and leaves the signals unchanged.
VkResult kgsl_queue_submit(ko_queue *queue, void *submit, struct vk_sync_wait *waits, uint32_t wait_count,
                           struct vk_sync_signal *signals, uint32_t signal_count, void *trace_data);
