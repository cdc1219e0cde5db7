// Image views: the hardware view of the selected plane (and, for
// D32_SFLOAT_S8_UINT, of the other one) with its descriptors and register
// values, and the stream helpers that reference a view's layers.
#pragma once

#include "vulkan/runtime/vk_image.h"
#include "zelphi/layout/zpl6_view.h"

struct ko_cs;
struct ko_device;
struct ko_image;

struct ko_image_view {
  vk_image_view vk;
  ko_image *image;
  zpl6_view view;
  zpl6_view other_plane_view; // D32_SFLOAT_S8_UINT images only
  const zpl6_view *depth_view;
  const zpl6_view *stencil_view;
  pipe_swizzle swizzle[4];
};
VK_DEFINE_NONDISP_HANDLE_CASTS(ko_image_view, vk.base, VkImageView, VK_OBJECT_TYPE_IMAGE_VIEW)

void ko_image_view_init(ko_device *device, ko_image_view *view, const VkImageViewCreateInfo *info);

static inline uint64_t ko_layer_address(const zpl6_view *view, uint32_t layer) {
  return zpl6_layer_address(view, layer);
}
static inline uint64_t ko_layer_flag_address(const zpl6_view *view, uint32_t layer) {
  return zpl6_layer_flag_address(view, layer);
}

// Three words: the layer address and the pitch word of a 2D-engine source
// or destination.
template <chip CHIP> void ko_cs_image_ref_2d(ko_cs *cs, const zpl6_view *view, uint32_t layer, bool as_source);
// Three words: the layer's UBWC flag address and the flag pitch word.
void ko_cs_image_flag_ref(ko_cs *cs, const zpl6_view *view, uint32_t layer);
