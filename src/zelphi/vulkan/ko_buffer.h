// Buffers (a GPU address range bound to a buffer object, or reserved for
// sparse binding) and texel-buffer views with their descriptor.
#pragma once

#include "vulkan/runtime/vk_image.h"
#include "zelphi/layout/zpl6_view.h"
#include "zelphi/vulkan/ko_knl.h"

struct ko_device;

struct ko_buffer {
  vk_buffer vk;
  uint64_t iova;
  ko_sparse_vma vma; // sparse-binding buffers
  ko_bo *bo;         // other buffers, once bound
  uint64_t bound_size;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_buffer, vk.base, VkBuffer, VK_OBJECT_TYPE_BUFFER)

// Reserves the GPU range of a sparse resource. The address is replayed from
// a capture address (nonzero `capture_address`) or the opaque capture data
// in `chain`; `replayable` asks for a replayable range without one.
VkResult ko_sparse_reserve(ko_device *device, vk_object_base *owner, const void *chain, bool replayable,
                           uint64_t capture_address, bool residency, uint64_t size, ko_sparse_vma *vma,
                           uint64_t *iova);

struct ko_buffer_view {
  vk_buffer_view vk;
  uint32_t descriptor[ZPL_DESCRIPTOR_WORDS];
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_buffer_view, vk.base, VkBufferView, VK_OBJECT_TYPE_BUFFER_VIEW)
