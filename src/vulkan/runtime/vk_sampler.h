// The common sampler part and its summary, the standard border colours, the
// common YCbCr conversion and the standard sample locations.
#pragma once

#include <cstdint>

#include "vulkan/runtime/vk_object.h"

struct vk_device;

// Plain values with no pointers, so it can be copied into a sampler summary and outlive the
// conversion object.
struct vk_ycbcr_conversion_state {
  uint32_t format; // VkFormat
  uint32_t ycbcr_model;
  uint32_t ycbcr_range;
  // In r, g, b, a order; all zero is the identity mapping.
  VkComponentSwizzle mapping[4];
  // X first, then Y, as VkChromaLocation values.
  uint32_t chroma_offsets[2];
  uint32_t chroma_filter;
  // True only if the format has subsampled chroma and at least one axis is cosited.
  bool cosited_chroma_samples;
};

struct vk_ycbcr_conversion {
  vk_object_base base;
  vk_ycbcr_conversion_state state;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_ycbcr_conversion, base, VkSamplerYcbcrConversion,
                               VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION)

struct vk_sampler_state {
  uint32_t flags;
  uint32_t mag_filter;
  uint32_t min_filter;
  uint32_t mipmap_mode;
  uint32_t address_mode_u;
  uint32_t address_mode_v;
  uint32_t address_mode_w;
  float mip_lod_bias;
  float max_anisotropy;
  uint32_t compare_op;
  float min_lod;
  float max_lod;
  uint32_t border_color; // VkBorderColor
  bool anisotropy_enable;
  bool compare_enable;
  bool unnormalized_coordinates;
  bool border_color_srgb;
  // `ycbcr_conversion_state` is filled in only when this is true, and is zero otherwise.
  bool has_ycbcr_conversion;
  // VK_FORMAT_UNDEFINED unless a conversion or a custom border colour supplies one.
  uint32_t format; // VkFormat
  VkClearColorValue border_color_value;
  // -1 when the create info chains no index.
  int32_t border_color_index;
  VkComponentSwizzle border_color_component_mapping[4];
  uint32_t reduction_mode;
  vk_ycbcr_conversion_state ycbcr_conversion_state;
};

// The part of the summary that is kept for the sampler's lifetime; `base` comes first and is what
// the handle casts go through.
struct vk_sampler {
  vk_object_base base;
  uint32_t create_flags;
  uint32_t address_mode_u;
  uint32_t address_mode_v;
  uint32_t address_mode_w;
  uint32_t format;
  uint32_t border_color;
  VkClearColorValue border_color_value;
  uint32_t reduction_mode;
  // Null when there is no conversion or its format has no YCbCr description.
  VkSamplerYcbcrConversion ycbcr_conversion;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_sampler, base, VkSampler, VK_OBJECT_TYPE_SAMPLER)

VkClearColorValue vk_border_color_value(VkBorderColor color);
bool vk_border_color_is_int(VkBorderColor color);

// `state` need not be initialised, and the chain is read only during the call.
void vk_sampler_state_init(vk_sampler_state *state, const VkSamplerCreateInfo *info);
void *vk_sampler_create(vk_device *device, const VkSamplerCreateInfo *info, const VkAllocationCallbacks *alloc,
                        size_t size);
void vk_sampler_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_sampler *sampler);

// Sample locations of one pixel grid.
#define VK_MAX_SAMPLE_LOCATIONS_ZUNA 32
struct vk_sample_locations_state {
  uint32_t per_pixel; // VkSampleCountFlagBits
  VkExtent2D grid_size;
  // Offsets within the pixel, from 0 up to but not including 1 in the standard tables; unused
  // entries are zero there.
  VkSampleLocationEXT locations[VK_MAX_SAMPLE_LOCATIONS_ZUNA];
};

// The standard locations of 1, 2, 4, 8 or 16 samples; null for any other count.
const vk_sample_locations_state *vk_standard_sample_locations_state(VkSampleCountFlagBits samples);
