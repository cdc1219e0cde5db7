// Descriptor-set layouts, pipeline layouts, descriptor pools and sets, and
// the writers of descriptor words into set memory and descriptor buffers.
#pragma once

#include <cstdint>

#include "util/format/u_format.h"
#include "util/list.h"
#include "util/vma.h"
#include "vulkan/runtime/vk_descriptor_set_layout.h"
#include "vulkan/runtime/vk_pipeline_layout.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_sampler.h"

struct ko_bo;
struct ko_device;
struct ko_physical_device;

// Every descriptor is one or more 64-byte slots.
constexpr uint32_t KO_DESCRIPTOR_SIZE = 64;
// Subsampled-image metadata of one layer: 514 records of 16 bytes.
constexpr uint32_t KO_SUBSAMPLED_LAYER_RECORDS = 514;
constexpr uint32_t KO_SUBSAMPLED_LAYER_SIZE = KO_SUBSAMPLED_LAYER_RECORDS * 16;

struct ko_descriptor_set_binding_layout {
  uint32_t type; // VkDescriptorType
  uint32_t array_size;
  uint32_t size;   // bytes per element
  uint32_t offset; // of element 0 in set memory (non-dynamic bindings)
  uint32_t dynamic_offset_offset;
  uint32_t immutable_samplers_offset; // inside the layout object; 0: none
  uint32_t ycbcr_samplers_offset;     // inside the layout object; 0: none
  uint32_t shader_stages;
  bool may_be_unwritten;
};

struct ko_descriptor_set_layout {
  vk_descriptor_set_layout vk;
  uint32_t binding_count; // highest binding + 1
  uint32_t size;
  uint16_t shader_stages;
  uint16_t dynamic_offset_size;
  bool has_immutable_samplers;
  bool has_variable_descriptors;
  bool has_inline_uniforms;
  ko_bo *embedded_samplers;
  ko_descriptor_set_binding_layout binding[];
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_descriptor_set_layout, vk.base, VkDescriptorSetLayout,
                               VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT)

static inline const ko_sampler *ko_immutable_samplers(const ko_descriptor_set_layout *layout,
                                                      const ko_descriptor_set_binding_layout *binding) {
  if (!binding->immutable_samplers_offset) return nullptr;
  return reinterpret_cast<const ko_sampler *>(reinterpret_cast<const char *>(layout) +
                                              binding->immutable_samplers_offset);
}

static inline const vk_ycbcr_conversion_state *ko_ycbcr_samplers(const ko_descriptor_set_layout *layout,
                                                                 const ko_descriptor_set_binding_layout *binding) {
  if (!binding->ycbcr_samplers_offset) return nullptr;
  return reinterpret_cast<const vk_ycbcr_conversion_state *>(reinterpret_cast<const char *>(layout) +
                                                             binding->ycbcr_samplers_offset);
}

// Bytes of one storage-buffer element: 64 per view the GPU's storage
// widths need.
uint32_t ko_storage_buffer_descriptor_size(const zp_dev_info *info);

void ko_descriptor_set_layout_destroy(vk_device *device, vk_descriptor_set_layout *layout);

struct ko_pipeline_layout {
  vk_pipeline_layout vk; // holds the set layouts, each with a reference
  uint32_t num_sets;
  uint32_t push_constant_size;
  uint8_t digest[32];
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_pipeline_layout, vk.base, VkPipelineLayout, VK_OBJECT_TYPE_PIPELINE_LAYOUT)

static inline ko_descriptor_set_layout *ko_pipeline_layout_set(const ko_pipeline_layout *layout, uint32_t i) {
  return reinterpret_cast<ko_descriptor_set_layout *>(layout->vk.set_layouts[i]);
}

void ko_pipeline_layout_init(ko_pipeline_layout *layout);

struct ko_descriptor_pool;

struct ko_descriptor_set {
  vk_object_base base;
  list_head pool_link;
  ko_descriptor_set_layout *layout; // holds a reference
  ko_descriptor_pool *pool;
  uint32_t offset; // in pool memory
  uint32_t size;
  uint64_t va; // 0 for host-only pools
  uint32_t *mapped_ptr;
  uint32_t *dynamic_descriptors; // null without dynamic bindings
  alignas(8) uint32_t dynamic_area[0]; // sized at allocation; push sets have none
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_descriptor_set, base, VkDescriptorSet, VK_OBJECT_TYPE_DESCRIPTOR_SET)

struct ko_descriptor_pool {
  vk_object_base base;
  ko_bo *bo;
  uint64_t current_offset;
  uint64_t size;
  uint8_t *host_memory_base;
  uint8_t *host_memory_ptr;
  uint8_t *host_memory_end;
  uint8_t *host_bo;
  list_head desc_sets;
  util_vma_heap bo_heap; // pool offsets + 32: 0 is the heap's failure value
  uint32_t entry_count;
  uint32_t max_entry_count;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_descriptor_pool, base, VkDescriptorPool, VK_OBJECT_TYPE_DESCRIPTOR_POOL)

struct ko_descriptor_update_template_entry {
  uint32_t descriptor_type;
  uint32_t descriptor_count;
  uint32_t dst_offset; // words; bytes for inline uniform blocks
  uint32_t dst_stride; // words
  const ko_sampler *immutable_samplers;
  size_t src_offset;
  size_t src_stride;
  bool copy_immutable_samplers;
};

struct ko_descriptor_update_template {
  vk_object_base base;
  ko_descriptor_set_layout *layout; // holds a reference: entries point into it
  uint32_t entry_count;
  uint32_t bind_point; // push templates only
  ko_descriptor_update_template_entry entry[];
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_descriptor_update_template, base, VkDescriptorUpdateTemplate,
                               VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE)

// Writes, then copies; with `dst_set_override` (push descriptors) every
// write goes to it and immutable samplers are written too.
void ko_update_descriptor_sets(ko_device *device, ko_descriptor_set *dst_set_override, uint32_t write_count,
                               const VkWriteDescriptorSet *writes, uint32_t copy_count,
                               const VkCopyDescriptorSet *copies);
void ko_update_descriptor_set_with_template(ko_device *device, ko_descriptor_set *set,
                                            const ko_descriptor_update_template *templ, const void *data);

// A storage-buffer element from an address range: zeroed, then its views.
template <chip CHIP>
void write_buffer_descriptor_addr(const ko_device *device, uint32_t *dst, const VkDescriptorAddressInfoEXT *info);
// The 16 words of a texel buffer read as a linear 3D texture.
template <chip CHIP>
void write_emulated_texel_buffer_descriptor_common(uint32_t *dst, pipe_format format, uint64_t address,
                                                   uint64_t elements);
