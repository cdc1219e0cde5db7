// CPU copies between linear memory and one level of a tiled plane, with the
// GPU's macrotiles and bank swizzle; the same rules place sparse tiles.
#pragma once

#include <cstdint>

#include "zelphi/layout/zpl_layout.h"

enum copy_dir : uint32_t {
  LINEAR_TO_TILED = 0,
  TILED_TO_LINEAR = 1,
};

// x, y, width, height in elements (format blocks) of the level; `tiled` is
// the level's first byte for the layer; `linear` the rectangle's first
// element. Planes whose cpp is not 1, 2, 4, 8 or 16 are not copied.
void zpl6_memcpy_linear_to_tiled(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t *tiled,
                                 const uint8_t *linear, const zpl_layout *layout, uint32_t level,
                                 uint32_t linear_stride, const zpl_ubwc_config *config);
void zpl6_memcpy_tiled_to_linear(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const uint8_t *tiled,
                                 uint8_t *linear, const zpl_layout *layout, uint32_t level,
                                 uint32_t linear_stride, const zpl_ubwc_config *config);

// The UBWC macrotile in elements.
void zpl6_get_ubwc_macrotile_size(const zpl_layout *layout, uint32_t *width, uint32_t *height);
uint32_t zpl6_get_bank_mask(const zpl_layout *layout, uint32_t level, const zpl_ubwc_config *config);
static inline uint32_t zpl6_get_bank_shift(const zpl_ubwc_config *config) { return config->highest_bank_bit - 1; }
