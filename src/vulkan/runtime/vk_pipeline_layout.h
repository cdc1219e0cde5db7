// The reference-counted base of pipeline layouts.
#pragma once

#include "vulkan/runtime/vk_descriptor_set_layout.h"

#define VK_MAX_PIPELINE_LAYOUT_SETS 32
#define VK_MAX_PUSH_CONSTANT_RANGES 14

struct vk_pipeline_layout {
  vk_object_base base;
  // unref calls destroy when this drops to zero, so code that keeps a layout pointer beyond its
  // caller's reference must take its own through ref.
  uint32_t ref_count;
  VkPipelineLayoutCreateFlags create_flags;
  uint32_t set_count;
  // The last set whose layout has push descriptors, or -1.
  int32_t push_descriptor_set;
  vk_descriptor_set_layout *set_layouts[VK_MAX_PIPELINE_LAYOUT_SETS]; // each holds a reference
  // Indexed by set number, in parallel with set_layouts.
  uint32_t dynamic_offset_starts[VK_MAX_PIPELINE_LAYOUT_SETS];
  uint32_t push_range_count;
  VkPushConstantRange push_ranges[VK_MAX_PUSH_CONSTANT_RANGES];
  void (*destroy)(vk_device *device, vk_pipeline_layout *layout);
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_pipeline_layout, base, VkPipelineLayout, VK_OBJECT_TYPE_PIPELINE_LAYOUT)

void *vk_pipeline_layout_zalloc(vk_device *device, size_t size, const VkPipelineLayoutCreateInfo *info);
void vk_pipeline_layout_destroy(vk_device *device, vk_pipeline_layout *layout);

static inline vk_pipeline_layout *vk_pipeline_layout_ref(vk_pipeline_layout *layout) {
  __atomic_add_fetch(&layout->ref_count, 1, __ATOMIC_ACQ_REL);
  return layout;
}

static inline void vk_pipeline_layout_unref(vk_device *device, vk_pipeline_layout *layout) {
  // The caller whose decrement yields 0 runs destroy. When the count is 2 and two threads release
  // together, one sees 1 and the other 0, so destroy runs once. Acquire-release ordering makes the
  // other thread's earlier writes visible before teardown.
  if (__atomic_sub_fetch(&layout->ref_count, 1, __ATOMIC_ACQ_REL) == 0) layout->destroy(device, layout);
}
