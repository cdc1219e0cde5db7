// Image memory layout on A6XX, A7XX and A8XX: where every level, layer and
// depth slice of one image plane lives, its UBWC metadata, the LRZ area of
// depth images, and the hardware format table the descriptors take their
// codes from.
#pragma once

#include <cstdint>

#include "util/format/u_format.h"
#include "zelphi/common/zp_dev_info.h"

constexpr uint32_t ZPL_MAX_MIP_LEVELS = 15;

enum a6xx_tile_mode : uint8_t {
  TILE6_LINEAR = 0,
  TILE6_2 = 2,
  TILE6_3 = 3,
};

struct zpl_level {
  uint32_t offset;     // first layer or depth slice, from the start of the bound memory
  uint32_t slice_size; // one layer (array images) or one depth slice (3D)
};

struct zpl_layout {
  zpl_level levels[ZPL_MAX_MIP_LEVELS];
  zpl_level ubwc_levels[ZPL_MAX_MIP_LEVELS];
  uint32_t pitch;      // bytes per row of blocks of level 0
  uint32_t ubwc_pitch; // metadata blocks per row of level 0, a multiple of 64
  uint64_t layer_stride;
  uint64_t ubwc_layer_stride;
  bool ubwc;
  bool layer_major; // each array layer holds all its levels (every image but 3D)
  bool all_levels_tiled;
  bool is_mutable; // may be viewed in other formats
  uint8_t tile_mode : 2;
  uint8_t cpp;      // bytes per block times samples
  uint8_t cpp_log2; // lowest set bit of cpp, 255 for 0
  uint32_t min_tiled_width;
  uint32_t width, height, depth, level_count;
  uint32_t samples;
  uint32_t mip_tail_first_level;
  pipe_format format;
  uint64_t size;
  uint32_t base_alignment;
  uint8_t pitch_align_log2;
  uint32_t plane;
  // Set when an offset or size does not fit the 32-bit fields: the record
  // then describes no usable image.
  bool overflow;
};

struct zpl_image_params {
  pipe_format format;
  uint32_t samples;
  uint32_t width, height, depth;
  uint32_t level_count;
  uint32_t array_size;
  uint32_t tile_mode;
  bool ubwc;
  bool force_ubwc;
  bool is_3d;
  bool is_mutable;
  bool sparse;
  bool tile_all_levels;
  uint32_t plane;
};

// Imposed by the application or the window system on a one-level,
// one-layer plane.
struct zpl_explicit_layout {
  uint32_t offset;
  uint32_t pitch;
};

struct zpl_lrz_layout {
  uint32_t lrz_offset;
  uint32_t lrz_pitch; // in 2-byte LRZ elements
  uint32_t lrz_plane_size;
  uint32_t lrz_height; // 0: no LRZ
  uint32_t lrz_layer_size;
  uint32_t lrz_size;
  uint32_t lrz_fc_offset;
  uint32_t lrz_fc_size;
  uint32_t lrz_fc_total_size;
  uint32_t lrz_fc_layer_size;
  uint32_t lrz_total_size;
};

struct zpl_lrz_fdm_extra_size {
  int32_t width, height; // -1, -1: none
};

enum zpl_macrotile_mode : uint32_t {
  ZPL_MACROTILE_MODE_4CH = 0,
  ZPL_MACROTILE_MODE_8CH = 1,
};

// The GPU's UBWC configuration as the kernel reports it.
struct zpl_ubwc_config {
  uint32_t highest_bank_bit;
  uint32_t bank_swizzle_levels; // bits 0-2: the three swizzle levels
  zpl_macrotile_mode macrotile_mode;
};

constexpr uint32_t ZPL_SUBSAMPLED_METADATA_LAYER_SIZE = 8224;

static inline uint32_t zpl_minify(uint32_t x, uint32_t level) {
  return level >= 32 ? 1 : (x >> level ? x >> level : 1);
}

static inline uint64_t zpl_align64(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

static inline uint32_t zpl_level_tile_mode(const zpl_layout *l, uint32_t level) {
  if (l->tile_mode && !l->all_levels_tiled && zpl_minify(l->width, level) < l->min_tiled_width) return TILE6_LINEAR;
  return l->tile_mode;
}

static inline bool zpl_level_ubwc(const zpl_layout *l, uint32_t level) {
  return l->ubwc && zpl_level_tile_mode(l, level) != TILE6_LINEAR;
}

static inline uint32_t zpl_level_pitch(const zpl_layout *l, uint32_t level) {
  return uint32_t(zpl_align64(zpl_minify(l->pitch, level), 1ull << l->pitch_align_log2));
}

static inline uint32_t zpl_ubwc_level_pitch(const zpl_layout *l, uint32_t level) {
  return uint32_t(zpl_align64(zpl_minify(l->ubwc_pitch, level), 64));
}

// Layer (or depth slice) address of a level, relative to the bound memory.
static inline uint64_t zpl_layer_offset(const zpl_layout *l, uint32_t level, uint32_t layer) {
  return l->levels[level].offset + uint64_t(layer) * (l->layer_major ? l->layer_stride : l->levels[level].slice_size);
}

// False only when the explicit pitch is not aligned; check `overflow` too.
bool zpl6_layout_image(zpl_layout *layout, const zp_dev_info *info, const zpl_image_params *params,
                       const zpl_explicit_layout *explicit_layout);
void zpl6_get_ubwc_blockwidth(const zpl_layout *layout, uint32_t *width, uint32_t *height);
// 0x0 for block sizes and sample counts outside the table.
void zpl_get_sparse_block_size(pipe_format format, uint32_t samples, uint32_t *width, uint32_t *height);
void zpl_dump_layout(const zpl_layout *layout);

// The LRZ area of a depth image placed at `offset`; false when one of its
// 32-bit fields cannot hold the result (nothing is then reserved).
template <chip CHIP>
bool zpl6_lrz_layout_init(zpl_lrz_layout *lrz, const zp_dev_info *info, uint32_t width, uint32_t height,
                          uint32_t samples, zpl_lrz_fdm_extra_size extra, uint64_t offset, uint32_t layers);
template <chip CHIP>
zpl_lrz_fdm_extra_size zpl6_lrz_get_max_fdm_extra_size(const zp_dev_info *info, uint32_t width, uint32_t height,
                                                       uint32_t samples, uint32_t layers);

// Offset and size of the subsampled-image metadata after `size` bytes.
static inline uint64_t zpl_subsampled_metadata_offset(uint64_t size) { return zpl_align64(size, 16); }
static inline uint64_t zpl_subsampled_metadata_size(uint32_t layers) {
  return uint64_t(ZPL_SUBSAMPLED_METADATA_LAYER_SIZE) * layers;
}
