// Plane layouts: tile modes, pitches, level offsets and the UBWC metadata
// placement, computed in 64 bits and narrowed into the record's fields.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <iterator>

#include "zelphi/layout/zpl_layout.h"

namespace {

// Lays out an image plane: the tile mode, the pitch, the place of each level and, with UBWC, the
// metadata in front of the colour data. zpl6_layout_image first settles format facts and whether
// tiling and UBWC survive, then the pitch, then walks the levels; the helpers it calls take the
// record being built, so this order matters. Offsets are gathered in 64-bit arrays without the
// metadata and are shifted behind it at the end, once its size is known. Offsets and sizes past 32
// bits set overflow rather than failing the call.
uint32_t ceil_div(uint32_t x, uint32_t d) { return (x + d - 1) / d; }

// Bytes per block of a format (at least 1).
uint32_t block_bytes(pipe_format format) { return std::max(util_format_description(format)->block_bits / 8, 1u); }

bool is_depth_or_stencil(pipe_format format) {
  const auto *d = util_format_description(format);
  return d->colorspace == UTIL_FORMAT_COLORSPACE_ZS &&
         (d->swizzle[0] != PIPE_SWIZZLE_NONE || d->swizzle[1] != PIPE_SWIZZLE_NONE);
}

// 2-byte, two-channel formats tile and compress like 1-byte ones unless
// they may be reinterpreted.
bool is_r8g8_like(const zpl_layout *l) {
  // cpp includes the samples, so R8G8 with two samples is 4 bytes and does not qualify; R8 with
  // two samples is 2 bytes but has one channel.
  return l->cpp == 2 && util_format_description(l->format)->channel_count == 2 && !l->is_mutable;
}

struct ubwc_block {
  uint8_t w, h;
};
// Indexed by log2 of cpp: 4 bytes give 16x4, 16 bytes 4x4. The closing 0x0 entry means no UBWC for
// 64 bytes.
constexpr ubwc_block ubwc_blocks[] = {{16, 4}, {16, 4}, {16, 4}, {8, 4}, {4, 4}, {4, 2}, {0, 0}};

} // namespace

// The special cases come before the table. With 4 samples of a 2-byte format cpp is 8, and 8 / 4 =
// 2 selects 4x4 instead of the table's 8x4. A width of 0 makes zpl6_layout_image drop UBWC.
void zpl6_get_ubwc_blockwidth(const zpl_layout *l, uint32_t *width, uint32_t *height) {
  if (is_r8g8_like(l)) {
    *width = 16, *height = 8;
  } else if (l->format == PIPE_FORMAT_Y8_400_UNORM) {
    *width = 32, *height = 8;
  } else if (l->format == PIPE_FORMAT_R8_G8B8_420_UNORM && l->plane <= 1) {
    *width = l->plane == 0 ? 32 : 16, *height = 8;
  } else if (l->samples >= 2 && l->cpp / l->samples <= 2) {
    *width = l->samples == 2 ? 8 : 4;
    *height = l->samples == 2 || l->samples == 4 ? 4 : 2;
  } else if (l->cpp_log2 < std::size(ubwc_blocks)) {
    *width = ubwc_blocks[l->cpp_log2].w, *height = ubwc_blocks[l->cpp_log2].h;
  } else {
    *width = *height = 0;
  }
}

// Sizes are in format blocks: 128x64 blocks of 8 bytes fill 64 KiB. Zero means there is no shape
// for the request; 16 samples use the 8-sample shape.
void zpl_get_sparse_block_size(pipe_format format, uint32_t samples, uint32_t *width, uint32_t *height) {
  // 64 KiB blocks: the standard 2D shapes, indexed by log2 bytes and log2 samples.
  static const uint16_t shapes[5][4][2] = {
      {{256, 256}, {128, 256}, {128, 128}, {64, 128}},
      {{256, 128}, {128, 128}, {128, 64}, {64, 64}},
      {{128, 128}, {64, 128}, {64, 64}, {32, 64}},
      {{128, 64}, {64, 64}, {64, 32}, {32, 32}},
      {{64, 64}, {32, 64}, {32, 32}, {16, 32}},
  };
  const uint32_t bytes = block_bytes(format);
  *width = *height = 0;
  if (samples == 0 || !std::has_single_bit(bytes) || bytes > 16) return;
  const uint32_t b = std::countr_zero(bytes);
  const uint32_t s = std::min(std::countr_zero(samples), 3);
  *width = shapes[b][s][0];
  *height = shapes[b][s][1];
}

// Returns false for an explicit pitch that breaks the alignment, with the record partly filled. A
// layout too large for the 32-bit fields still returns true, so callers have to look at overflow.
bool zpl6_layout_image(zpl_layout *l, const zp_dev_info *info, const zpl_image_params *p,
                       const zpl_explicit_layout *explicit_layout) {
  *l = {};
  const auto *desc = util_format_description(p->format);
  l->width = p->width;
  l->height = p->height;
  l->depth = p->depth;
  l->level_count = std::min(p->level_count, ZPL_MAX_MIP_LEVELS);
  l->format = p->format;
  l->samples = p->samples;
  l->plane = p->plane;
  l->cpp = uint8_t(block_bytes(p->format) * p->samples);
  // This is the logarithm for powers of two alone. For cpp 3 it gives 0, which the linear branch
  // below replaces with 2.
  l->cpp_log2 = l->cpp ? uint8_t(std::countr_zero(l->cpp)) : 255;
  l->layer_major = !p->is_3d;
  l->is_mutable = p->is_mutable;
  l->ubwc = p->ubwc;
  l->tile_mode = p->tile_mode & 3;
  l->mip_tail_first_level = l->level_count;

  const uint32_t cpp = l->cpp;
  const bool cpp_pow2 = std::has_single_bit(cpp);
  uint32_t ubwc_bw = 0, ubwc_bh = 0, sparse_w = 0, sparse_h = 0;
  if (!cpp_pow2) {
    l->ubwc = false;
  } else {
    zpl6_get_ubwc_blockwidth(l, &ubwc_bw, &ubwc_bh);
    zpl_get_sparse_block_size(p->format, p->samples, &sparse_w, &sparse_h);
    if (p->depth > 1 && l->level_count > 1 && info->chip <= A7XX) l->ubwc = false;
    if (ubwc_bw == 0) l->ubwc = false;
  }

  const bool zs = is_depth_or_stencil(p->format);
  l->min_tiled_width = info->supports_linear_mipmap_threshold_in_blocks ? 16 * desc->block_width : 16;
  // Unless force_ubwc is set, narrow images lose UBWC, and colour ones also tiling, before the
  // alignments are chosen from the tile mode. Depth and stencil keep their tiling.
  if (!p->force_ubwc && p->width < l->min_tiled_width) {
    l->ubwc = false;
    if (!zs) l->tile_mode = TILE6_LINEAR;
  }
  l->all_levels_tiled =
      zs || (l->ubwc && !info->has_ubwc_linear_mipmap_fallback) || (l->tile_mode && p->tile_all_levels);

  uint32_t row_align;
  if (l->tile_mode) {
    l->base_alignment = 4096;
    const uint32_t eff_cpp = is_r8g8_like(l) ? 1 : cpp;
    if (eff_cpp == 1) {
      l->pitch_align_log2 = 7, row_align = 32;
    } else if (eff_cpp == 2) {
      l->pitch_align_log2 = 8, row_align = 16;
    } else {
      l->pitch_align_log2 = uint8_t(l->cpp_log2 + 6), row_align = 16;
    }
  } else {
    l->base_alignment = 64;
    row_align = 1;
    if (!cpp_pow2) {
      l->cpp_log2 = uint8_t(std::bit_width(cpp - 1u));
      l->pitch_align_log2 = uint8_t(l->cpp_log2 + 6);
    } else if (explicit_layout) {
      // Explicit pitches may be tighter: 8-byte texels need multiples of 128 instead of 512.
      l->pitch_align_log2 = uint8_t(cpp <= 4 ? 6 : l->cpp_log2 + 4);
    } else {
      l->pitch_align_log2 = uint8_t(l->cpp_log2 + 6);
    }
  }

  const uint64_t pitch_align = 1ull << l->pitch_align_log2;
  uint64_t pitch = zpl_align64(uint64_t(ceil_div(p->width, desc->block_width)) * cpp, pitch_align);
  uint64_t start = 0;
  if (explicit_layout) {
    if (explicit_layout->pitch % pitch_align) return false;
    pitch = explicit_layout->pitch;
    start = explicit_layout->offset;
  }
  bool overflow = pitch > UINT32_MAX;
  l->pitch = uint32_t(pitch);

  uint32_t ubwc_h = 0, ubwc_row_align = 16;
  if (l->ubwc) {
    uint32_t w0 = p->width, h0 = p->height;
    if (l->level_count > 1) {
      // Rounding to powers of two lets the metadata halve evenly from level to level: 300x200
      // counts as 512x256.
      w0 = std::bit_ceil(w0), h0 = std::bit_ceil(h0);
      ubwc_row_align = 64;
    }
    l->ubwc_pitch = uint32_t(zpl_align64(ceil_div(w0, ubwc_bw), 64));
    ubwc_h = uint32_t(zpl_align64(ceil_div(h0, ubwc_bh), ubwc_row_align));
  }

  const uint32_t array_size = std::max(p->array_size, 1u);
  uint64_t size = 0, min_3d_slice = 0, ubwc_layer_stride = 0;
  uint64_t ubwc_slices[ZPL_MAX_MIP_LEVELS] = {};
  uint64_t offsets[ZPL_MAX_MIP_LEVELS] = {}, ubwc_offsets[ZPL_MAX_MIP_LEVELS] = {};
  for (uint32_t lvl = 0; lvl < l->level_count; lvl++) {
    const uint32_t nbx = ceil_div(zpl_minify(p->width, lvl), desc->block_width);
    const uint32_t nby = ceil_div(zpl_minify(p->height, lvl), desc->block_height);
    // Set once, at the first level smaller than a sparse block in either direction; later levels
    // stay in the tail.
    if (p->sparse && l->mip_tail_first_level == l->level_count && (nbx < sparse_w || nby < sparse_h))
      l->mip_tail_first_level = lvl;

    offsets[lvl] = start + size;
    uint64_t rows = nby;
    if (zpl_level_tile_mode(l, lvl)) rows = zpl_align64(rows, row_align);
    if (lvl + 1 == l->level_count) rows = zpl_align64(rows, 4);

    const uint64_t lp = zpl_level_pitch(l, lvl);
    uint64_t slice;
    if (!p->is_3d) {
      slice = lp * rows;
    } else if (lvl == 0) {
      slice = zpl_align64(lp * rows, 4096);
    } else if (min_3d_slice) {
      slice = min_3d_slice;
    } else {
      // While the pitch halves and the rows fit, a slice is level 0's divided by 4 per level. Once
      // one needs rounding or a test fails, its size serves the remaining levels: 16384, 4096,
      // then 1024 rounded to 4096.
      const uint64_t candidate = l->levels[0].slice_size >> std::min(2 * lvl, 63u);
      const uint64_t cand = candidate ? candidate : 1;
      if (lp == zpl_level_pitch(l, lvl - 1) / 2 && cand >= lp * rows) {
        slice = zpl_align64(cand, 4096);
        if (cand % 4096) min_3d_slice = slice;
      } else {
        slice = zpl_align64(lp * rows, 4096);
        min_3d_slice = slice;
      }
    }
    overflow |= slice > UINT32_MAX;
    l->levels[lvl].slice_size = uint32_t(slice);
    size += slice * zpl_minify(p->depth, lvl) * (l->layer_major ? 1 : array_size);

    if (zpl_level_tile_mode(l, lvl) && l->ubwc) {
      size = zpl_align64(size, 4096);
      ubwc_slices[lvl] = zpl_align64(
          uint64_t(zpl_ubwc_level_pitch(l, lvl)) * zpl_align64(zpl_minify(ubwc_h, lvl), ubwc_row_align), 4096);
      ubwc_offsets[lvl] = start + ubwc_layer_stride;
      ubwc_layer_stride += ubwc_slices[lvl];
    }
  }
  l->ubwc_layer_stride = ubwc_layer_stride;

  uint64_t meta = 0;
  if (l->ubwc && !l->layer_major) {
    // In a 3D image the metadata of a level covers its depth slices, so the offsets from the loop
    // above are replaced. With 4096-byte slices and depth 4, three levels start at 0, 16384 and
    // 24576 and take 28672 bytes.
    uint64_t running = start;
    for (uint32_t lvl = 0; lvl < l->level_count; lvl++) {
      if (!ubwc_slices[lvl]) continue;
      ubwc_offsets[lvl] = running;
      running += ubwc_slices[lvl] * zpl_minify(p->depth, lvl);
      meta += ubwc_slices[lvl] * zpl_minify(p->depth, lvl);
    }
  }

  if (l->layer_major) {
    uint64_t stride = zpl_align64(size, 4096);
    // An explicit layout keeps its unpadded size, so a 512-byte plane still reports a layer stride
    // of 4096.
    if (!explicit_layout) {
      if (p->sparse) {
        if (l->mip_tail_first_level < l->level_count) {
          const uint64_t tail = stride + offsets[0] - offsets[l->mip_tail_first_level];
          // Pads the layer until the tail's length is a multiple of 64 KiB. Unsigned wrap-around
          // makes this exact: a tail of 20480 bytes gets 45056 more.
          if (tail) stride += (0 - tail) % 65536;
        } else if (l->level_count) {
          stride += (0 - uint64_t(l->levels[l->level_count - 1].slice_size)) % 65536;
        }
      }
      size = stride * array_size;
    }
    l->layer_stride = stride;
    if (l->ubwc) meta = ubwc_layer_stride * array_size;
  }

  for (uint32_t lvl = 0; lvl < l->level_count; lvl++) {
    const uint64_t off = offsets[lvl] + meta;
    // Tested on the 64-bit values, because the narrowing below drops the upper bits.
    overflow |= off > UINT32_MAX || ubwc_offsets[lvl] > UINT32_MAX || ubwc_slices[lvl] > UINT32_MAX;
    l->levels[lvl].offset = uint32_t(off);
    l->ubwc_levels[lvl] = {uint32_t(ubwc_offsets[lvl]), uint32_t(ubwc_slices[lvl])};
  }
  l->size = size + meta + start;
  l->overflow = overflow;
  return true;
}

void zpl_dump_layout(const zpl_layout *l) {
  const char *name = l->format < PIPE_FORMAT_COUNT ? util_format_description(l->format)->name : nullptr;
  // zpl6_layout_image zeroes the record before filling it, so a zero slice ends the loop after the
  // last level.
  for (uint32_t lvl = 0; lvl < ZPL_MAX_MIP_LEVELS && l->levels[lvl].slice_size; lvl++) {
    const uint32_t w = zpl_minify(l->width, lvl), pitch = zpl_level_pitch(l, lvl);
    const char *kind = l->ubwc && (l->all_levels_tiled || w >= l->min_tiled_width) ? "UBWC"
                       : zpl_level_tile_mode(l, lvl)                                ? "tiled"
                                                                                    : "linear";
    fprintf(stderr,
            "%s: %ux%ux%u@%ux%u:\t%2u: stride=%4u, size=%6u,%6u, aligned_height=%3u, offset=0x%x,0x%x, "
            "layersz %5lu,%5lu %s %s\n",
            name ? name : "PIPE_FORMAT_???", w, zpl_minify(l->height, lvl), zpl_minify(l->depth, lvl), l->cpp,
            l->samples, lvl, pitch, l->levels[lvl].slice_size, l->ubwc_levels[lvl].slice_size,
            pitch ? l->levels[lvl].slice_size / pitch : 0, l->levels[lvl].offset, l->ubwc_levels[lvl].offset,
            (unsigned long)l->layer_stride, (unsigned long)l->ubwc_layer_stride, kind,
            l->is_mutable ? "mutable" : "");
  }
}
