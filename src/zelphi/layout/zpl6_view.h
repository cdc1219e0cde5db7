// Texture, storage-image and texel-buffer descriptors and the attachment
// register values of a view of one to three plane layouts.
#pragma once

#include <cstdint>

#include "zelphi/layout/zpl_layout.h"

enum zpl_view_type : uint32_t {
  ZPL_VIEW_1D = 0,
  ZPL_VIEW_2D = 1,
  ZPL_VIEW_CUBE = 2,
  ZPL_VIEW_3D = 3,
};

struct zpl_view_args {
  uint64_t iova; // image start
  uint32_t base_level, level_count, base_layer, layer_count;
  float min_lod;
  pipe_swizzle swizzle[4];
  pipe_format format;
  uint32_t type; // zpl_view_type
  uint32_t chroma_offsets[2]; // x, y: 0 cosited, 1 midpoint
  // Sample-weight image views only; phase_count 0 otherwise.
  uint32_t filter_width, filter_height, filter_center_x, filter_center_y, phase_count;
};

constexpr uint32_t ZPL_DESCRIPTOR_WORDS = 16;

struct zpl6_view {
  uint64_t base_address;
  uint64_t ubwc_address;
  uint32_t layer_stride;
  uint32_t ubwc_layer_stride;
  uint32_t level_offset;
  uint32_t width, height; // renderable formats only
  bool linear_inner_level;
  bool ubwc_enabled;
  bool is_mutable;
  uint8_t color_swap;
  pipe_format format;
  uint32_t descriptor[ZPL_DESCRIPTOR_WORDS];
  uint32_t storage_descriptor[ZPL_DESCRIPTOR_WORDS];
  uint32_t pitch;
  uint32_t ubwc_pitch_word;
  uint32_t rt_info;
  uint32_t fs_output_word;
  uint32_t src_2d_info;
  uint32_t src_2d_size;
  uint32_t dst_2d_info;
  uint32_t resolve_dst_info;
  uint32_t depth_view_word;
};

enum zpl_ssbo_emulation_mode : uint32_t {
  ZPL_SSBO_EMULATION_NONE = 0,
  ZPL_SSBO_EMULATION_RAW = 1, // also the raw address and byte size
};

// `layouts` holds the plane layouts; planes 1 and 2 are read only for
// multi-planar YUV view formats.
template <chip CHIP>
void zpl6_view_init(zpl6_view *view, const zpl_layout *const layouts[3], const zpl_view_args *args,
                    bool z24_uint_s8_uint_sampling);

template <chip CHIP>
void zpl6_buffer_view_init(uint32_t descriptor[ZPL_DESCRIPTOR_WORDS], pipe_format format,
                           const pipe_swizzle swizzle[4], uint64_t iova, uint32_t size, uint32_t struct_texels,
                           zpl_ssbo_emulation_mode mode);

// The A8XX encoding of a swizzle (word-3 bits 10-21).
uint32_t zpl6_texswiz(const pipe_swizzle swizzle[4]);

static inline uint64_t zpl6_layer_address(const zpl6_view *v, uint32_t layer) {
  return v->base_address + uint64_t(layer) * v->layer_stride;
}
static inline uint64_t zpl6_layer_flag_address(const zpl6_view *v, uint32_t layer) {
  return v->ubwc_address + uint64_t(layer) * v->ubwc_layer_stride;
}
