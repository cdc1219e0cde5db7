// VkFormat helpers: the pipe_format of a Vulkan format, aspects, the planes
// of multi-planar (YCbCr) formats and component swizzles.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/format/u_format.h"

struct vk_ycbcr_plane_description {
  uint32_t format; // VkFormat
  uint8_t has_chroma;
  uint8_t denominator_scales[2];
  // Which YCbCr component (G = Y, B = Cb, R = Cr) each channel carries.
  uint8_t ycbcr_swizzle[4]; // VkComponentSwizzle
};

struct vk_ycbcr_format_description {
  uint8_t n_planes; // 0: no description
  vk_ycbcr_plane_description planes[3];
};

// pipe_format of each core VkFormat, 0 to 184.
extern const uint32_t vk_format_map[185];

enum pipe_format vk_format_to_pipe_format(VkFormat format);
VkImageAspectFlags vk_format_aspects(VkFormat format);
VkFormat vk_format_get_plane_format(VkFormat format, uint32_t plane);
const vk_ycbcr_format_description *vk_format_get_ycbcr_info(VkFormat format);
void vk_component_mapping_to_pipe_swizzle(VkComponentMapping mapping, uint8_t swizzle[4]);

// The extension formats' part of vk_format_to_pipe_format.
enum pipe_format vk_format_ext_to_pipe_format(VkFormat format);
