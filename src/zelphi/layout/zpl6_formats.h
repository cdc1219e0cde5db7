// The A6XX+ hardware format table: per pipe_format the vertex, texture and
// render-target codes and the component swap (code 255: unusable), with the
// per-format and per-GPU exceptions the lookups apply.
#pragma once

#include <cstdint>

#include "util/format/u_format.h"
#include "zelphi/common/zp_dev_info.h"

constexpr uint32_t ZP6_FMT_NONE = 255;

enum a3xx_color_swap : uint8_t {
  WZYX = 0, // components as the name gives them
  WXYZ = 1, // B,G,R,A
  ZYXW = 2, // A,R,G,B
  XYZW = 3, // A,B,G,R
};

struct zpl6_format_row {
  uint8_t vtx, tex, color, swap, supported;
};

extern const zpl6_format_row zpl6_format_table[PIPE_FORMAT_COUNT];
// [0]: classes without ubwc_unorm_snorm_int_compatible, [1]: with it.
extern const uint8_t zpl6_ubwc_classes[2][PIPE_FORMAT_COUNT];

uint32_t zp6_vertex_format(pipe_format format);
uint32_t zp6_vertex_swap(pipe_format format);
uint32_t zp6_texture_format(pipe_format format, uint32_t tile_mode, bool is_mutable);
uint32_t zp6_texture_swap(pipe_format format, uint32_t tile_mode, bool is_mutable);
bool zp6_texture_format_supported(const zp_dev_info *info, pipe_format format, uint32_t tile_mode, bool is_mutable);
uint32_t zp6_color_format(pipe_format format, uint32_t tile_mode);
bool zp6_color_format_supported(const zp_dev_info *info, pipe_format format, uint32_t tile_mode);
uint32_t zp6_color_swap(pipe_format format, uint32_t tile_mode, bool is_mutable);

// The swizzle that turns the hardware's fetch result into the format's
// channels.
void zpl6_format_swiz(pipe_format format, bool z24_uint_s8_uint_sampling, pipe_swizzle swizzle[4]);
