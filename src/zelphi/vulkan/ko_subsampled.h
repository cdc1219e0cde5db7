// Subsampled (density-map) images: the per-layer metadata that maps texture
// coordinates to where a bin's scaled-down pixels are stored, the IR shaders
// use to apply it, and the apron rectangles that keep filtering across bins
// correct.
#pragma once

#include <cstdint>

#include "compiler/pyr/pyr_builder.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_tiling.h"

struct ko_cmd_buffer;
struct ko_cs;
struct ko_framebuffer;

// A layer's record: a 32-byte header and one 16-byte entry per bin.
constexpr uint32_t KO_SUBSAMPLED_MAX_BINS = KO_SUBSAMPLED_LAYER_RECORDS - 2;

struct ko_rect2d_float {
  float x0, y0, x1, y1;
};

// Writes the metadata of attachment `a` of the current pass for every layer
// or view it covers; without bins (or with more than the record holds) the
// record maps the whole image.
void ko_emit_subsampled_metadata(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t a, const ko_tile_config *bins,
                                 const ko_tiling_config *tiling, const ko_vsc_config *vsc, const ko_framebuffer *fb,
                                 const VkOffset2D *offsets);
// The dwords of one layer's record as written (header and entries).
uint32_t ko_subsampled_metadata_dwords(uint32_t bin_count);
// How far view `view`'s density-map offset moves the bin grid, per axis.
VkOffset2D ko_subsampled_grid_shift(const VkOffset2D *offsets, uint32_t view, const ko_tiling_config *tiling);

// Storage coordinates (two components) of texture coordinates, given the
// metadata descriptor.
pyr_def *ko_get_subsampled_coordinates(pyr_builder *b, pyr_def *coords, pyr_def *descriptor, bool speculatable);

// Fills pairs of destination (storage pixels) and source rectangles for view
// `view`, at most `capacity` rectangles, and returns how many were written.
uint32_t ko_calc_subsampled_aprons(VkRect2D *dst, ko_rect2d_float *src, uint32_t capacity, uint32_t view,
                                   const ko_tile_config *bins, const ko_tiling_config *tiling,
                                   const ko_vsc_config *vsc, const VkOffset2D *offsets);
