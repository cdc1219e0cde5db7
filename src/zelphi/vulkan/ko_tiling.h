// Tiling of a framebuffer for a render pass: the tile size, the bin grid
// and its cover by visibility-stream pipes, per tile-memory layout and
// tile-size divisor; the per-bin configuration; the render-mode choice and
// the small register emitters shared by direct and tiled rendering.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_autotune.h"

struct ko_cmd_buffer;
struct ko_cs;
struct ko_device;
struct ko_framebuffer;
struct ko_image_view;
struct ko_render_pass;

constexpr uint32_t KO_MAX_VIEWS = 6;
// Per tile-memory layout, per tile-size divisor.
constexpr uint32_t KO_TILING_DIVISORS = 6;

constexpr uint32_t KO_MAX_VSC_PIPES = 32;
constexpr uint32_t KO_TILE_SIZE_NONE = 0xffffffff;

// How the tile grid is covered by visibility-stream pipes. Pipe n is
// row * pipe_grid.width + column.
struct ko_vsc_config {
  VkExtent2D tile_grid; // tile columns and rows
  VkExtent2D pipe_size; // tiles per pipe; the last pipe column and row may hold fewer
  VkExtent2D pipe_grid;
  bool binning_allowed; // the pipes fit the hardware: a binning pass can run
  bool use_binning;
  // First column in bits 0-9, first row 10-19, width 20-25, height 26-31.
  uint32_t pipe_rect[KO_MAX_VSC_PIPES];
  uint32_t pipe_data_size[KO_MAX_VSC_PIPES]; // tile count in bits 16-21
};

struct ko_tiling_config {
  VkExtent2D tile_size; // KO_TILE_SIZE_NONE in both when no layout fits
  bool gmem_possible;
  ko_vsc_config vsc;
  // The same tiles one column and row larger, for density-map offsets.
  ko_vsc_config vsc_fdm_offset;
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
  uint32_t tile_index; // row * columns + column of the record itself
  uint32_t pipe_index;
  uint32_t pipe_slots; // bit per tile of the pipe the bin covers
  bool at_edge;        // the stored region reaches the right or bottom edge
  // Tile-memory span in tiles: width 1; height 1 or the view count when
  // the other views lend their room to view 0.
  VkExtent2D gmem_span;
};

// Computes the divisor-1 configurations of both tile-memory layouts.
void ko_framebuffer_init_tiling_config(ko_framebuffer *fb, const ko_device *device, const ko_render_pass *pass);
const ko_tiling_config *ko_framebuffer_get_tiling_config(const ko_framebuffer *fb, const ko_device *device,
                                                         const ko_render_pass *pass, uint32_t layout,
                                                         uint32_t divisor);

// Density-map offsets apply to the current pass: its density map's image
// allows them (or, for a debug-forced density map, the fdmoffset flag).
bool ko_enable_fdm_offset(const ko_cmd_buffer *cmd);
// The pipe layout the current pass bins with.
const ko_vsc_config *ko_select_vsc_config(const ko_cmd_buffer *cmd, const ko_tiling_config *tiling);

// Render-mode choice at the end of a pass: true renders directly. Sets the
// pass's tiling_disable_reason when a rule forces direct rendering; only the
// autotuner, asked last, may set `entry`.
bool use_sysmem_rendering(ko_cmd_buffer *cmd, ko_autotune::rp_entry **entry, const uint64_t *rp_key);

// The payloads of the start_render_pass and end_render_pass trace points,
// recorded at the current end of the primary stream.
void ko_trace_start_render_pass(ko_cmd_buffer *cmd);
template <chip CHIP> void ko_trace_end_render_pass(ko_cmd_buffer *cmd, bool tiled);
// Where the GPU keeps the LRZ status word of a depth view; 0 without one.
template <chip CHIP> uint64_t ko_lrz_status_iova(const ko_image_view *depth_view);
// The subpass's attachments' UBWC use: per colour reference 'y', 'n' or '-'
// (unused), then '|' and the depth-stencil view's; at most 10 characters.
void ko_render_pass_ubwc_text(const ko_cmd_buffer *cmd, char out[11]);

struct ko_bin_size_params {
  uint32_t mode; // 0 direct rendering, 1 binning pass
  bool lrz_write_off;
  uint32_t buffers_location;
  uint32_t lrz_feedback_mask;
  bool last;
};
template <chip CHIP> void ko6_emit_bin_size(ko_cs *cs, uint32_t width, uint32_t height, const ko_bin_size_params &p);
template <chip CHIP> void ko6_emit_window_offset(ko_cs *cs, uint32_t x, uint32_t y);
// Direct rendering starts with every bin visible and no bin scaling.
template <chip CHIP> void ko7_emit_sysmem_render_begin_regs(ko_cmd_buffer *cmd, ko_cs *cs);
