// The records of tiling that framebuffers and density maps read: the tile
// size, the bin grid and the per-bin configuration. Tile sizing itself comes
// with render-pass execution; until then a framebuffer's configurations stay
// zeroed (no bins: every pass renders directly).
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

struct ko_device;
struct ko_framebuffer;
struct ko_render_pass;

constexpr uint32_t KO_MAX_VIEWS = 6;
// Per tile-memory layout, per tile-size divisor.
constexpr uint32_t KO_TILING_DIVISORS = 6;
constexpr uint32_t KO_TILING_CONFIG_COUNT = KO_TILING_DIVISORS * 2;

struct ko_vsc_config {
  uint32_t bins_per_row; // width of the bin grid
  uint32_t rows;
};

struct ko_tiling_config {
  uint32_t tile_width;
  uint32_t tile_height;
  ko_vsc_config vsc;
};

constexpr uint32_t KO_TILE_NOT_MERGED = 0xffffffff;

struct ko_tile_config {
  uint32_t column, row; // in bins
  uint32_t width, height; // span in bins
  uint32_t merged_into; // the bin holding this one's content, or KO_TILE_NOT_MERGED
  uint32_t visible_views;
  bool uses_frag_area;
  uint32_t scaled_views; // views with their own fragment area
  VkExtent2D frag_area[KO_MAX_VIEWS];
  VkRect2D storage[KO_MAX_VIEWS]; // where the bin's pixels sit, per view
  // The pass keeps bins scaled down at `storage` (a subsampled attachment,
  // at most 512 bins); `subsampled` adds that a custom-resolve subpass
  // writes a subsampled image, so its bins are placed there too.
  bool subsampled_layout;
  bool subsampled;
};

// Stand-in: fills nothing, so every pass has no bins until tile sizing exists.
void ko_framebuffer_init_tiling_config(ko_framebuffer *fb, const ko_device *device, const ko_render_pass *pass);
const ko_tiling_config *ko_framebuffer_get_tiling_config(const ko_framebuffer *fb, const ko_device *device,
                                                         const ko_render_pass *pass, uint32_t layout,
                                                         uint32_t divisor);
