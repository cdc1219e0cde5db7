// The driver's image: one plane layout per plane, the LRZ and subsampled
// metadata areas after them, and the memory it is bound to.
#pragma once

#include <atomic>

#include "vulkan/runtime/vk_image.h"
#include "zelphi/layout/zpl_layout.h"

struct ko_device;
struct ko_device_memory;

struct ko_image {
  vk_image vk;
  zpl_layout layout[3];
  uint64_t total_size;
  uint64_t iova; // GPU address of the image start once bound
  ko_device_memory *mem;
  uint64_t mem_offset;
  void *map; // CPU address of the image start, for host-transfer images
  zpl_lrz_layout lrz;
  zpl_lrz_fdm_extra_size lrz_fdm_extra;
  uint64_t subsampled_metadata_offset;
  bool ubwc_enabled;
  bool force_linear_tile;
  bool is_mutable;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_image, vk.base, VkImage, VK_OBJECT_TYPE_IMAGE)

uint32_t ko6_plane_count(VkFormat format);
VkFormat ko6_plane_format(VkFormat format, uint32_t plane);

// Fills the layouts of an image whose common part is initialised;
// `modifier` is the chosen DRM format modifier (0x00ffffffffffffff: none).
VkResult ko_image_init(ko_device *device, ko_image *image, const VkImageCreateInfo *info, uint64_t modifier);
