// The common descriptor update template.
#pragma once

#include "vulkan/runtime/vk_object.h"

struct vk_descriptor_template_entry {
  VkDescriptorType type;
  uint32_t binding;
  uint32_t array_element;
  uint32_t array_count;
  // Both are in bytes into the application's data: with offset 16 and stride 24, element 2 is read
  // at 16 + 2 * 24 = 64.
  size_t offset;
  size_t stride;
};

struct vk_descriptor_update_template {
  vk_object_base base;
  VkDescriptorUpdateTemplateType type;
  VkPipelineBindPoint bind_point;
  uint32_t entry_count;
  uint32_t ref_count;
  // Flexible array holding entry_count elements, so the template and its entries share one
  // allocation.
  vk_descriptor_template_entry entries[];
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_descriptor_update_template, base, VkDescriptorUpdateTemplate,
                               VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE)

static inline vk_descriptor_update_template *vk_descriptor_update_template_ref(vk_descriptor_update_template *t) {
  // The caller must already hold a reference; a count that reached zero cannot be revived.
  __atomic_add_fetch(&t->ref_count, 1, __ATOMIC_ACQ_REL);
  return t;
}

void vk_descriptor_update_template_unref(vk_device *device, vk_descriptor_update_template *t);
