// The driver's image: one plane layout per plane, the LRZ and subsampled
// metadata areas after them, and the memory (or sparse range) behind it.
#pragma once

#include "vulkan/runtime/vk_image.h"
#include "zelphi/layout/zpl_layout.h"
#include "zelphi/vulkan/ko_knl.h"

struct AHardwareBuffer;
struct ko_device;
struct ko_device_memory;
struct ko_image_view;

struct ko_image {
  vk_image vk;
  zpl_layout layout[3]; // plane 1 of D32_SFLOAT_S8_UINT holds the stencil
  uint64_t subsampled_metadata_offset;
  uint64_t total_size;
  uint64_t iova; // once bound, or the reserved sparse range
  ko_sparse_vma vma; // sparse-binding images
  ko_device_memory *mem;
  uint64_t mem_offset;
  void *map; // images with HOST_TRANSFER or FRAGMENT_DENSITY_MAP usage, once bound
  zpl_lrz_layout lrz_layout;
  zpl_lrz_fdm_extra_size lrz_fdm_extra;
  uint64_t id;
  bool ubwc_enabled;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(ko_image, vk.base, VkImage, VK_OBJECT_TYPE_IMAGE)

enum ko_image_id_mode : uint32_t {
  KO_IMAGE_ID_KEEP = 0,
  KO_IMAGE_ID_NEW = 1,
  KO_IMAGE_ID_NONE = 2,
};

constexpr uint64_t KO_DRM_FORMAT_MOD_INVALID = 0x00ffffffffffffffull;

uint32_t ko6_plane_count(VkFormat format);
pipe_format ko6_plane_format(VkFormat format, uint32_t plane);
uint32_t ko6_plane_index(VkFormat format, VkImageAspectFlags aspect);
pipe_format ko_format_for_aspect(pipe_format format, VkImageAspectFlags aspects);

// Fills the layouts of an image whose common part is initialised.
// `plane_layouts` (one per plane) come with explicit DRM-modifier layouts.
VkResult ko_image_init(ko_device *device, ko_image *image, const VkImageCreateInfo *info, uint64_t modifier,
                       const VkSubresourceLayout *plane_layouts, ko_image_id_mode id_mode);

// Lays an image dedicated to a hardware buffer out as the buffer is (its
// format too, for deferred images); `memory_size` bytes back the buffer.
VkResult ko_image_init_from_hardware_buffer(ko_device *device, ko_image *image, AHardwareBuffer *buffer,
                                            uint64_t memory_size);

// Records the binds of one sparse image bind on `submit`: macrotile runs,
// merged while both the GPU and the memory offsets continue.
void ko_bind_sparse_image(ko_device *device, void *submit, ko_image *image, const VkSparseImageMemoryBind *bind);

// The area (1/red, 1/green of the density-map texel) that covers pixel
// (x, y) of a framebuffer of the given size.
void ko_fragment_density_map_sample(const ko_image_view *view, int32_t x, int32_t y, uint32_t fb_width,
                                    uint32_t fb_height, uint32_t layer, float area[2]);
