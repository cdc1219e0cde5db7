// Samplers: four hardware words built at creation, and the custom
// border-colour slot of the device's table that a custom colour occupies.
#pragma once

#include <cstdint>

#include "vulkan/runtime/vk_sampler.h"

struct ko_device;

struct ko_sampler {
  vk_sampler vk;
  uint32_t descriptor[4];
  bool has_custom_border;
  uint32_t border_color_slot; // valid with has_custom_border
  // A copy of the conversion, so that layouts holding copies of the sampler
  // do not depend on the conversion object living on.
  bool has_ycbcr;
  vk_ycbcr_conversion_state ycbcr;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_sampler, vk.base, VkSampler, VK_OBJECT_TYPE_SAMPLER)

constexpr uint32_t KO_SAMPLER_WORDS = 4;

// The hardware wrap code of a VkSamplerAddressMode.
uint32_t ko6_tex_wrap(uint32_t address_mode);

static inline bool ko_sampler_is_subsampled(const ko_sampler *s) {
  return s->vk.create_flags & VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT;
}
