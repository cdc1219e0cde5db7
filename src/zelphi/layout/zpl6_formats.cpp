// Lookups of the hardware format table with their exceptions.
#include "zelphi/layout/zpl6_formats.h"

#include <cstring>

#include "zelphi/layout/zpl_layout.h"

namespace {

// Turns a pipe_format into hardware codes, component swaps and a fetch swizzle, by reading its row
// of zpl6_format_table and applying exceptions for a few formats. Code lookups answer ZP6_FMT_NONE
// for an unsupported row, and swap lookups in general fall back to WZYX. Linear and mutable images
// mostly follow the row's swap, while tiled ones use WZYX, apart from X24S8_UINT textures. The
// table is indexed without a check, so a format must be below PIPE_FORMAT_COUNT.
const zpl6_format_row &row(pipe_format f) { return zpl6_format_table[f]; }

bool linear_or_mutable(uint32_t tile_mode, bool is_mutable) { return tile_mode == TILE6_LINEAR || is_mutable; }

bool is_a1rgb5(pipe_format f) { return f == PIPE_FORMAT_A1R5G5B5_UNORM || f == PIPE_FORMAT_A1B5G5R5_UNORM; }

} // namespace

uint32_t zp6_vertex_format(pipe_format f) { return row(f).supported ? row(f).vtx : ZP6_FMT_NONE; }

uint32_t zp6_vertex_swap(pipe_format f) { return row(f).supported ? row(f).swap : uint32_t(WZYX); }

uint32_t zp6_texture_format(pipe_format f, uint32_t tile_mode, bool is_mutable) {
  if (!row(f).supported) return ZP6_FMT_NONE;
  if (linear_or_mutable(tile_mode, is_mutable)) {
    // Linear Y8 is sampled as R8; linear 1-5-5-5 through the swap.
    if (f == PIPE_FORMAT_Y8_400_UNORM) return 3;
    if (is_a1rgb5(f)) return 12;
  }
  return row(f).tex;
}

uint32_t zp6_texture_swap(pipe_format f, uint32_t tile_mode, bool is_mutable) {
  // Tested before the tiling, so X24S8 gets XYZW in tiled images too.
  if (f == PIPE_FORMAT_X24S8_UINT) return XYZW;
  if (!linear_or_mutable(tile_mode, is_mutable)) return WZYX;
  // Both 1-5-5-5 formats share texture code 12 here, so the swap is what tells them apart.
  if (f == PIPE_FORMAT_A1R5G5B5_UNORM) return WZYX;
  if (f == PIPE_FORMAT_A1B5G5R5_UNORM) return WXYZ;
  return row(f).supported ? row(f).swap : uint32_t(WZYX);
}

bool zp6_texture_format_supported(const zp_dev_info *info, pipe_format f, uint32_t tile_mode, bool is_mutable) {
  const auto *d = util_format_description(f);
  // The description's layout is the same for float and other ASTC formats, so the name decides
  // which ones need HDR support.
  if (d->layout == UTIL_FORMAT_LAYOUT_ASTC && strstr(d->name, "_FLOAT") && !info->has_astc_hdr) return false;
  if (d->layout == UTIL_FORMAT_LAYOUT_BPTC && info->is_a702) return false;
  if (!row(f).supported) return false;
  if (linear_or_mutable(tile_mode, is_mutable) && (f == PIPE_FORMAT_Y8_400_UNORM || is_a1rgb5(f))) return true;
  return zp6_texture_format(f, tile_mode, is_mutable) != ZP6_FMT_NONE;
}

uint32_t zp6_color_format(pipe_format f, uint32_t tile_mode) {
  if (!row(f).supported) return ZP6_FMT_NONE;
  if (f == PIPE_FORMAT_Y8_400_UNORM && tile_mode == TILE6_LINEAR) return 3;
  return row(f).color;
}

bool zp6_color_format_supported(const zp_dev_info *info, pipe_format f, uint32_t tile_mode) {
  // zp6_color_format takes no GPU record and returns the row's code on A6XX as well, so this
  // function has to be asked before that code is used.
  if (f == PIPE_FORMAT_R9G9B9E5_FLOAT && info->chip == A6XX) return false;
  if (!row(f).supported) return false;
  if (f == PIPE_FORMAT_Y8_400_UNORM && tile_mode == TILE6_LINEAR) return true;
  return zp6_color_format(f, tile_mode) != ZP6_FMT_NONE;
}

uint32_t zp6_color_swap(pipe_format f, uint32_t tile_mode, bool is_mutable) {
  if (!linear_or_mutable(tile_mode, is_mutable)) return WZYX;
  return row(f).supported ? row(f).swap : uint32_t(WZYX);
}

void zpl6_format_swiz(pipe_format f, bool z24_uint_s8_uint_sampling, pipe_swizzle s[4]) {
  s[0] = PIPE_SWIZZLE_X, s[1] = PIPE_SWIZZLE_Y, s[2] = PIPE_SWIZZLE_Z, s[3] = PIPE_SWIZZLE_W;
  auto set = [&](pipe_swizzle r, pipe_swizzle g, pipe_swizzle b, pipe_swizzle a) {
    s[0] = r, s[1] = g, s[2] = b, s[3] = a;
  };
  switch (f) {
  case PIPE_FORMAT_X24S8_UINT:
    // With the flag set, red comes from the second fetched component; otherwise it comes from the
    // first.
    if (z24_uint_s8_uint_sampling)
      set(PIPE_SWIZZLE_Y, PIPE_SWIZZLE_0, PIPE_SWIZZLE_Z, PIPE_SWIZZLE_W);
    else
      set(PIPE_SWIZZLE_X, PIPE_SWIZZLE_0, PIPE_SWIZZLE_0, PIPE_SWIZZLE_1);
    return;
  case PIPE_FORMAT_DXT1_RGB:
  case PIPE_FORMAT_DXT1_SRGB: s[3] = PIPE_SWIZZLE_1; return;
  case PIPE_FORMAT_G8B8_G8R8_422_UNORM:
  case PIPE_FORMAT_B8G8_R8G8_422_UNORM:
  case PIPE_FORMAT_G8_B8R8_420_UNORM:
  case PIPE_FORMAT_G8_B8_R8_420_UNORM: set(PIPE_SWIZZLE_Z, PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y, PIPE_SWIZZLE_W); return;
  default: break;
  }
  if (util_format_is_alpha(f)) {
    // A8_UNORM keeps the identity, unlike the other alpha formats, which take alpha from X.
    if (f != PIPE_FORMAT_A8_UNORM) set(PIPE_SWIZZLE_0, PIPE_SWIZZLE_0, PIPE_SWIZZLE_0, PIPE_SWIZZLE_X);
  } else if (util_format_is_luminance(f)) {
    set(PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_1);
  } else if (util_format_is_intensity(f)) {
    set(PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X);
  } else if (util_format_is_luminance_alpha(f)) {
    set(PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y);
  } else if (util_format_description(f)->channel_count >= 3 && !util_format_has_alpha(f)) {
    // A format with three channels and no alpha, such as R8G8B8, reads alpha as 1; R8G8 keeps the
    // identity swizzle.
    s[3] = PIPE_SWIZZLE_1;
  }
}
