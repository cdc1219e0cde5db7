// The reference-counted base of descriptor-set layouts, and the binding
// sorter the driver's layout code uses.
#pragma once

#include "vulkan/runtime/vk_object.h"

struct vk_descriptor_set_layout {
  vk_object_base base;
  VkDescriptorSetLayoutCreateFlags create_flags;
  uint32_t dynamic_descriptor_count; // filled by the driver
  // Digest of the layout, filled by its creator (zero when it does not).
  uint8_t layout_digest[32];
  // Called when the last reference goes.
  void (*destroy)(vk_device *device, vk_descriptor_set_layout *layout);
  uint32_t ref_count;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_descriptor_set_layout, base, VkDescriptorSetLayout,
                               VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT)

void *vk_descriptor_set_layout_zalloc(vk_device *device, size_t size, const VkDescriptorSetLayoutCreateInfo *info);
void vk_descriptor_set_layout_destroy(vk_device *device, vk_descriptor_set_layout *layout);

static inline vk_descriptor_set_layout *vk_descriptor_set_layout_ref(vk_descriptor_set_layout *layout) {
  __atomic_add_fetch(&layout->ref_count, 1, __ATOMIC_ACQ_REL);
  return layout;
}

static inline void vk_descriptor_set_layout_unref(vk_device *device, vk_descriptor_set_layout *layout) {
  if (__atomic_sub_fetch(&layout->ref_count, 1, __ATOMIC_ACQ_REL) == 0) layout->destroy(device, layout);
}

// Sorts bindings by binding number; outputs are C-heap arrays the caller
// frees (null for a count of 0). The flags output is written only when
// `flags_info` is given.
VkResult vk_create_sorted_bindings(const VkDescriptorSetLayoutBinding *bindings, uint32_t count,
                                   VkDescriptorSetLayoutBinding **sorted,
                                   const VkDescriptorSetLayoutBindingFlagsCreateInfo *flags_info,
                                   VkDescriptorBindingFlags **sorted_flags);
