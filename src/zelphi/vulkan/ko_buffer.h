// Buffers (a GPU address range bound to a buffer object, or reserved for
// sparse binding) and texel-buffer views with their descriptor.
#pragma once

#include "vulkan/runtime/vk_image.h"
#include "zelphi/layout/zpl6_view.h"
#include "zelphi/vulkan/ko_knl.h"

struct ko_buffer {
  vk_buffer vk;
  uint64_t iova;
  ko_sparse_vma vma; // sparse-binding buffers
  ko_bo *bo;         // other buffers, once bound
  uint64_t bound_size;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_buffer, vk.base, VkBuffer, VK_OBJECT_TYPE_BUFFER)

struct ko_buffer_view {
  vk_buffer_view vk;
  uint32_t descriptor[ZPL_DESCRIPTOR_WORDS];
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_buffer_view, vk.base, VkBufferView, VK_OBJECT_TYPE_BUFFER_VIEW)
