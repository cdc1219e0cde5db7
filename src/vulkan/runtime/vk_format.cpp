/*
 * Translates VkFormat values to pipe_format, image aspects and per-plane formats, and Vulkan
 * component mappings to pipe swizzles. Core formats come from a table, and higher values go to
 * vk_format_ext_to_pipe_format. The aspect and plane queries both rely on
 * vk_format_get_ycbcr_info, whose null result makes them treat the format as not multi-planar.
 */
#include "vulkan/runtime/vk_format.h"

extern const vk_ycbcr_format_description ycbcr_infos[34];
extern const vk_ycbcr_format_description ycbcr_2plane_444_infos[4];

enum pipe_format vk_format_to_pipe_format(VkFormat format) {
  if (static_cast<uint32_t>(format) < 185) return static_cast<enum pipe_format>(vk_format_map[format]);
  return vk_format_ext_to_pipe_format(format);
}

VkImageAspectFlags vk_format_aspects(VkFormat format) {
  switch (format) {
  case VK_FORMAT_UNDEFINED:
    return 0;
  case VK_FORMAT_D16_UNORM:
  case VK_FORMAT_X8_D24_UNORM_PACK32:
  case VK_FORMAT_D32_SFLOAT:
    return VK_IMAGE_ASPECT_DEPTH_BIT;
  case VK_FORMAT_S8_UINT:
    return VK_IMAGE_ASPECT_STENCIL_BIT;
  case VK_FORMAT_D16_UNORM_S8_UINT:
  case VK_FORMAT_D24_UNORM_S8_UINT:
  case VK_FORMAT_D32_SFLOAT_S8_UINT:
    return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  default:
    break;
  }
  // A description with a single plane matches neither count and falls through to the color aspect.
  if (const vk_ycbcr_format_description *desc = vk_format_get_ycbcr_info(format)) {
    if (desc->n_planes == 3) return VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_PLANE_2_BIT;
    if (desc->n_planes == 2) return VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT;
  }
  return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Extension format values are 1000000000 + block * 1000 + index. For example, 1000156003 gives
// block 156 and index 3, hence ycbcr_infos[3]. Core formats, other blocks, indices past the tables
// and entries with zero planes give null.
const vk_ycbcr_format_description *vk_format_get_ycbcr_info(VkFormat format) {
  uint32_t f = static_cast<uint32_t>(format);
  if (f < 1000000000u) return nullptr;
  uint32_t block = (f - 1000000000u) / 1000, index = f % 1000;
  const vk_ycbcr_format_description *desc = nullptr;
  if (block == 156 && index <= 33) desc = &ycbcr_infos[index];
  else if (block == 330 && index <= 3) desc = &ycbcr_2plane_444_infos[index];
  return desc && desc->n_planes ? desc : nullptr;
}

VkFormat vk_format_get_plane_format(VkFormat format, uint32_t plane) {
  const vk_ycbcr_format_description *desc = vk_format_get_ycbcr_info(format);
  if (!desc || desc->n_planes < 2) return format;
  // A plane the format does not have is undefined, as is one out of range.
  if (plane >= 3) return VK_FORMAT_UNDEFINED;
  return static_cast<VkFormat>(desc->planes[plane].format);
}

void vk_component_mapping_to_pipe_swizzle(VkComponentMapping mapping, uint8_t swizzle[4]) {
  const VkComponentSwizzle in[4] = {mapping.r, mapping.g, mapping.b, mapping.a};
  for (unsigned i = 0; i < 4; i++) {
    // The mask limits the value to 0 to 7, and 7, which names no swizzle, takes the default.
    // Identity depends on the position: for i = 2 it gives PIPE_SWIZZLE_X + 2, the Z channel.
    switch (in[i] & 7) {
    case VK_COMPONENT_SWIZZLE_IDENTITY: swizzle[i] = PIPE_SWIZZLE_X + i; break;
    case VK_COMPONENT_SWIZZLE_ZERO: swizzle[i] = PIPE_SWIZZLE_0; break;
    case VK_COMPONENT_SWIZZLE_ONE: swizzle[i] = PIPE_SWIZZLE_1; break;
    case VK_COMPONENT_SWIZZLE_R: swizzle[i] = PIPE_SWIZZLE_X; break;
    case VK_COMPONENT_SWIZZLE_G: swizzle[i] = PIPE_SWIZZLE_Y; break;
    case VK_COMPONENT_SWIZZLE_B: swizzle[i] = PIPE_SWIZZLE_Z; break;
    case VK_COMPONENT_SWIZZLE_A: swizzle[i] = PIPE_SWIZZLE_W; break;
    default: swizzle[i] = PIPE_SWIZZLE_X; break;
    }
  }
}
