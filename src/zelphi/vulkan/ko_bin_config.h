// Per-bin configuration of a density-map pass rendered in tiles: which
// views see each bin, each view's fragment size there, which neighbouring
// bins merge into one, and where a bin's scaled content is stored in a
// subsampled attachment.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "zelphi/vulkan/ko_tiling.h"

struct ko_cmd_buffer;
struct ko_image_view;

// Density at a framebuffer position for a view: the fragment area as floats.
using ko_bin_density_fn = void (*)(const void *ctx, int32_t x, int32_t y, uint32_t view, float area[2]);

// What the bin configuration reads of a command buffer and its GPU.
struct ko_bin_config_inputs {
  VkExtent2D tile_size;
  uint32_t fb_width, fb_height;
  const VkRect2D *render_areas; // one, or one per view
  bool per_view_render_areas;
  uint32_t views; // 1 to KO_MAX_VIEWS
  bool fdm_viewport; // some draw used the density-map viewport
  bool subsampled_attachments;
  bool resolve_subsampled;
  uint32_t align_w, align_h;
  bool has_bin_mask, has_abs_bin_mask;
  bool bin_merging;
  // Fragment areas come from `density` when set, else from sampling
  // `density_map`; with neither every fragment area is 1 x 1.
  const ko_image_view *density_map;
  ko_bin_density_fn density;
  const void *density_ctx;
};

// One record per tile of `vsc`, row-major, zero-filled then configured;
// the caller frees it with free(). Null when it cannot be allocated or the
// grid is empty.
ko_tile_config *ko_calc_tile_config(const ko_bin_config_inputs &in, const ko_vsc_config *vsc,
                                    const VkOffset2D *offsets);
void ko_calc_bin_visibility(const ko_bin_config_inputs &in, ko_tile_config *tile, const VkOffset2D *offsets);
void ko_calc_frag_area(const ko_bin_config_inputs &in, ko_tile_config *tile, const VkOffset2D *offsets);
// Merges `n` into `t` when their fragment sizes, extents and tile-memory
// spans allow one bin of both; returns `t`.
ko_tile_config *try_merge_tiles(ko_tile_config *t, ko_tile_config *n, uint32_t views, bool has_abs_bin_mask,
                                bool fdm_viewport);

// The view of attachment `a` of the current pass: the begin command's, else
// the framebuffer's; null for VK_ATTACHMENT_UNUSED.
const ko_image_view *ko_pass_view(const ko_cmd_buffer *cmd, uint32_t a);
bool ko_view_subsampled(const ko_image_view *v);

// The inputs of the command buffer's current pass, sampling `density_map`
// when given.
ko_bin_config_inputs ko_bin_config_inputs_of(const ko_cmd_buffer *cmd, const ko_image_view *density_map);
// As above from the current pass; records VK_ERROR_OUT_OF_HOST_MEMORY in the
// command buffer when the records cannot be allocated.
ko_tile_config *ko_calc_tile_config(ko_cmd_buffer *cmd, const ko_vsc_config *vsc, const ko_image_view *density_map,
                                    const VkOffset2D *offsets);
void ko_calc_bin_visibility(const ko_cmd_buffer *cmd, ko_tile_config *tile, const VkOffset2D *offsets);
void ko_calc_frag_area(const ko_cmd_buffer *cmd, ko_tile_config *tile, const ko_image_view *density_map,
                       const VkOffset2D *offsets);
