// View descriptors: A6XX and A7XX share one layout (they differ in one
// render-target bit), A8XX has its own.
#include "zelphi/layout/zpl6_view.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zelphi/layout/zpl6_formats.h"

namespace {

// Packs image and buffer views into the descriptor words the GPU reads. The image function first
// derives addresses, format codes and the level's extent from the layout, then writes the sampling
// and storage descriptors in the chip's word order. Planar YUV formats have their plane addresses
// patched in and return there; others go on to the render-target, 2D-copy and depth words. The
// buffer function needs no layout and builds one linear descriptor. Fields are combined by OR, so
// a word must be masked or cleared before a new field goes in.
bool is_z24(pipe_format f) {
  return f == PIPE_FORMAT_Z24_UNORM_S8_UINT || f == PIPE_FORMAT_S8_UINT_Z24_UNORM || f == PIPE_FORMAT_X24S8_UINT ||
         f == PIPE_FORMAT_S8X24_UINT || f == PIPE_FORMAT_Z24X8_UNORM;
}

bool is_yuv_planar(pipe_format f) {
  return f == PIPE_FORMAT_R8_G8B8_420_UNORM || f == PIPE_FORMAT_G8_B8R8_420_UNORM ||
         f == PIPE_FORMAT_G8_B8_R8_420_UNORM;
}

// A stencil-only format is in the same colorspace but has no first channel, so it does not count.
bool has_depth(pipe_format f) {
  const auto *d = util_format_description(f);
  return d->colorspace == UTIL_FORMAT_COLORSPACE_ZS && d->swizzle[0] != PIPE_SWIZZLE_NONE;
}

// ceil(log2(x)), 0 for x <= 1.
uint32_t log2_ceil(uint32_t x) { return x <= 1 ? 0 : uint32_t(std::bit_width(x - 1)); }

// Packs 3 bits per channel from bit 4 up; the identity order gives 0x6880.
uint32_t a6xx_swiz(const pipe_swizzle s[4]) {
  return uint32_t(s[0] & 7) << 4 | uint32_t(s[1] & 7) << 7 | uint32_t(s[2] & 7) << 10 | uint32_t(s[3] & 7) << 13;
}

// The format's own swizzle is applied first, and the view then selects from its result, so a
// constant 0 or 1 in the view overrides the format.
void composed_swizzle(pipe_format f, bool z24s8, const pipe_swizzle view[4], pipe_swizzle out[4]) {
  pipe_swizzle fs[4];
  zpl6_format_swiz(f, z24s8, fs);
  util_format_compose_swizzles(fs, view, out);
}

// Overwrites both words whole. Fields that share the upper word must be added afterwards, or saved
// first.
void set_addr(uint32_t *w, uint64_t a) {
  w[0] = uint32_t(a);
  w[1] = uint32_t(a >> 32);
}

} // namespace

// The constants 0 and 1 take codes below the channels, so the enum values cannot be packed
// directly as they are in a6xx_swiz.
uint32_t zpl6_texswiz(const pipe_swizzle s[4]) {
  auto code = [](pipe_swizzle c) -> uint32_t {
    switch (c) {
    case PIPE_SWIZZLE_X: return 3;
    case PIPE_SWIZZLE_Y: return 4;
    case PIPE_SWIZZLE_Z: return 5;
    case PIPE_SWIZZLE_W: return 6;
    case PIPE_SWIZZLE_0: return 1;
    case PIPE_SWIZZLE_1: return 2;
    default: return 0;
    }
  };
  return code(s[0]) << 10 | code(s[1]) << 13 | code(s[2]) << 16 | code(s[3]) << 19;
}

template <chip CHIP>
void zpl6_view_init(zpl6_view *v, const zpl_layout *const layouts[3], const zpl_view_args *a, bool z24s8) {
  *v = {};
  const zpl_layout *l = layouts[0];
  const uint32_t lvl = a->base_level;
  const pipe_format f = a->format;
  const auto *d = util_format_description(f);
  const auto *ld = util_format_description(l->format);
  const bool weights = a->phase_count != 0;

  // In a layer-major layout a layer holds all its levels, so one stride serves each level;
  // otherwise layers of a level are adjacent and the stride is that level's slice size.
  const uint64_t layer_stride = l->layer_major ? l->layer_stride : l->levels[lvl].slice_size;
  const uint64_t ubwc_stride = l->layer_major ? l->ubwc_layer_stride : l->ubwc_levels[lvl].slice_size;
  const uint64_t level_offset = l->levels[lvl].offset + a->base_layer * layer_stride;
  v->level_offset = uint32_t(level_offset);
  v->base_address = a->iova + level_offset;
  v->ubwc_address = a->iova + l->ubwc_levels[lvl].offset + a->base_layer * ubwc_stride;
  v->layer_stride = uint32_t(layer_stride);
  v->ubwc_layer_stride = uint32_t(ubwc_stride);
  v->format = f;
  v->pitch = zpl_level_pitch(l, lvl);

  const uint32_t tm = zpl_level_tile_mode(l, lvl);
  // A linear level of a compressed image is treated as uncompressed unless the layout tiles all
  // levels.
  const bool U = l->ubwc && (l->all_levels_tiled || tm != TILE6_LINEAR);
  const bool M = tm == TILE6_3 && l->is_mutable;
  const bool srgb = d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
  // A sample count of 0 is read as 1; 4 samples give 2.
  const uint32_t log2s = uint32_t(std::countr_zero(std::max(l->samples, 1u)));

  uint32_t tex, swap;
  if (f == PIPE_FORMAT_X24S8_UINT && z24s8) {
    tex = 234, swap = 0;
  } else {
    tex = zp6_texture_format(f, l->tile_mode, l->is_mutable);
    swap = zp6_texture_swap(f, l->tile_mode, l->is_mutable);
    // Code 145 is kept only while the level is compressed, so this must come after U is known.
    if (tex == 145) tex = U ? 145 : 48;
  }
  const uint32_t fmt2d = f == PIPE_FORMAT_R64_UINT || f == PIPE_FORMAT_R64_SINT ? 104 : is_z24(f) ? (U ? 145 : 48) : tex;
  const uint32_t color_swap = zp6_color_swap(f, l->tile_mode, l->is_mutable);

  // The base level's extent, in the view format's blocks.
  uint32_t width = zpl_minify(l->width, lvl), height = zpl_minify(l->height, lvl);
  const bool layout_blocks = ld->block_width > 1 || ld->block_height > 1;
  const bool view_blocks = d->block_width > 1 || d->block_height > 1;
  // Viewing a block-compressed image through a plain format makes each block one element. The
  // level is minified before rounding up: a width of 10 with 4-wide blocks is 5 at level 1, hence
  // 2 elements.
  if (layout_blocks && !view_blocks) {
    width = (width + ld->block_width - 1) / ld->block_width;
    height = (height + ld->block_height - 1) / ld->block_height;
  } else if (!layout_blocks && view_blocks) {
    width *= d->block_width;
    height *= d->block_height;
  }
  const uint32_t depth = a->type == ZPL_VIEW_3D ? zpl_minify(l->depth, lvl) : a->layer_count;
  // Sampling counts whole cubes while storage access counts faces: 12 layers become 2 cubes for
  // one and stay 12 layers of a 2D view for the other.
  const uint32_t tex_depth = a->type == ZPL_VIEW_CUBE ? depth / 6 : depth;
  const uint32_t mpitch = zpl_ubwc_level_pitch(l, lvl);
  uint32_t mbw, mbh;
  zpl6_get_ubwc_blockwidth(l, &mbw, &mbh);
  // A zero block width would divide by zero, so it yields 0. A width of 1920 with 16-wide blocks
  // is 120 blocks, which gives 7.
  const uint32_t logw = mbw ? log2_ceil((width + mbw - 1) / mbw) : 0;
  const uint32_t logh = mbh ? log2_ceil((height + mbh - 1) / mbh) : 0;
  // Fixed point with 8 fraction bits, relative to the view's first level: a minimum of 2.5 on base
  // level 1 gives 384.
  const float lod = (a->min_lod - float(a->base_level)) * 256.0f;
  const uint32_t minlod = lod > 0 ? uint32_t(lod) & 0xfff : 0; // a negative bias clamps to the base level
  pipe_swizzle swz[4];
  composed_swizzle(f, z24s8, a->swizzle, swz);
  const uint32_t last_slice = l->level_count ? l->levels[l->level_count - 1].slice_size : 0;
  const uint32_t slice_bits = a->type == ZPL_VIEW_3D ? (last_slice / 4096) & 0xf : 0;
  // Halves the exponent, as for a square grid of phases: 16 phases give 2.
  const uint32_t phase_log = a->phase_count >= 2 ? log2_ceil(a->phase_count) / 2 : 0;
  const uint32_t storage_type = a->type == ZPL_VIEW_CUBE ? ZPL_VIEW_2D : a->type;
  uint32_t *t = v->descriptor, *s = v->storage_descriptor;

  if constexpr (CHIP == A8XX) {
    t[0] = uint32_t(v->base_address) & ~0x3fu;
    t[1] = uint32_t(v->base_address >> 32) & 0x1ffff;
    t[2] = (width & 0x7fff) | (height & 0x7fff) << 15 | log2s << 30;
    t[3] = tex | swap << 8 | (weights ? 0 : zpl6_texswiz(swz));
    // The flags occupy only the low 6 bits, which leaves room for the 64-byte aligned compression
    // address added to the same word below.
    t[4] = tm | uint32_t(U) << 2 | uint32_t(l->all_levels_tiled) << 4 | uint32_t(srgb) << 5;
    t[5] = uint32_t(M) << 31;
    if (U) {
      t[4] |= uint32_t(v->ubwc_address) & ~0x3fu;
      t[5] |= (uint32_t(v->ubwc_address >> 32) & 0x1ffff) | ((mpitch / 64) & 0xff) << 17;
    }
    if (weights)
      t[5] |= (a->filter_width & 0x7f) | (a->filter_height & 0x7f) << 7 | (a->filter_center_x & 0x3f) << 19 |
              (a->filter_center_y & 0x3f) << 25;
    t[6] = (v->pitch & 0x1fffff) << 3 | uint32_t(l->pitch_align_log2 - 6) << 24 | ((a->level_count - 1) & 0xf) << 28;
    t[7] = uint32_t(layer_stride / 4096) & 0xffffff;
    if (a->type == ZPL_VIEW_3D) t[7] |= slice_bits << 24;
    if (weights) t[7] |= 1u << 24 | phase_log << 28;
    if (U) t[8] = (uint32_t(ubwc_stride / 4096) & 0x7fff) | logw << 24 | logh << 28;
    t[9] = minlod << 19;
    // Storage starts as a copy; words 1 and 3 are then replaced to give it its own view type, full
    // layer count, format and swap.
    for (uint32_t i = 0; i < ZPL_DESCRIPTOR_WORDS; i++) s[i] = t[i];
    s[1] = (t[1] & 0x1ffff) | storage_type << 17 | (depth & 0xfff) << 20;
    s[3] = fmt2d | color_swap << 8 | (weights ? 0 : zpl6_texswiz(swz));
    t[1] |= a->type << 17 | (tex_depth & 0xfff) << 20;
  } else {
    t[0] = tm | uint32_t(srgb) << 2 | (weights ? 0 : a6xx_swiz(swz)) | ((a->level_count - 1) & 0xf) << 16 |
           log2s << 20 | tex << 22 | swap << 30;
    t[1] = (width & 0x7fff) | (height & 0x7fff) << 15 | uint32_t(M) << 31;
    t[2] = (uint32_t(l->pitch_align_log2 - 6) & 0xf) | (v->pitch & 0x3fffff) << 7 | a->type << 29;
    t[3] = (uint32_t(layer_stride / 4096) & 0x7fffff) | slice_bits << 23 | uint32_t(l->all_levels_tiled) << 27 |
           uint32_t(U) << 28;
    set_addr(&t[4], v->base_address);
    // Keeps 17 address bits, since the depth field starts at bit 17.
    t[5] &= 0x1ffff;
    t[6] = weights ? 0x100 | phase_log : minlod;
    if (U) {
      set_addr(&t[7], v->ubwc_address);
      t[9] = uint32_t(l->ubwc_layer_stride / 64) & 0x1ffff;
      t[10] = ((mpitch / 64) & 0x7f) | logw << 8 | logh << 12;
    }
    if (weights) {
      // These fields start at bit 17, above the high part of the compression address that may
      // already be in this word, hence the OR.
      t[8] |= (a->filter_width & 0x7f) << 17 | (a->filter_height & 0x7f) << 24;
      t[10] |= (a->filter_center_x & 0x3f) << 17 | (a->filter_center_y & 0x3f) << 23;
    }
    s[0] = tm | uint32_t(srgb) << 2 | (weights ? 0 : a6xx_swiz(swz)) | fmt2d << 22 | color_swap << 30;
    s[1] = t[1];
    s[2] = (v->pitch & 0x3fffff) << 7 | storage_type << 29;
    s[3] = t[3];
    s[4] = t[4];
    // Has to precede the OR into t[5] below. For a cube view of 12 layers, the storage depth 12
    // would otherwise be merged with the sampling depth 2 and read as 14.
    s[5] = t[5] | (depth & 0x1fff) << 17;
    for (uint32_t i = 6; i <= 10; i++) s[i] = t[i];
    t[5] |= (tex_depth & 0x1fff) << 17;
  }

  if (is_yuv_planar(f)) {
    uint64_t addr[3];
    for (uint32_t p = 0; p < 3; p++) {
      // A missing plane layout falls back to the first one. U also comes from the first plane, so
      // one choice of compressed or plain addresses applies to all three.
      const zpl_layout *pl = layouts[p] ? layouts[p] : l;
      if (U)
        addr[p] = a->iova + pl->ubwc_levels[lvl].offset +
                  a->base_layer * (pl->layer_major ? pl->ubwc_layer_stride : pl->ubwc_levels[lvl].slice_size);
      else
        addr[p] = a->iova + pl->levels[lvl].offset +
                  a->base_layer * (pl->layer_major ? pl->layer_stride : pl->levels[lvl].slice_size);
    }
    const zpl_layout *p1 = layouts[1] ? layouts[1] : l;
    const uint32_t p1_pitch = zpl_level_pitch(p1, lvl);
    if constexpr (CHIP == A8XX) {
      // Swaps in the second plane's address while keeping the six flag bits below it.
      t[4] = (t[4] & 0x3f) | (uint32_t(addr[1]) & ~0x3fu);
      t[5] = (t[5] & ~0x1ffffu) | (uint32_t(addr[1] >> 32) & 0x1ffff);
      t[7] |= a->chroma_offsets[0] << 24 | a->chroma_offsets[1] << 26;
      t[8] = uint32_t(addr[2]) & ~0x3fu;
      t[9] = (uint32_t(addr[2] >> 32) & 0x1ffff) | ((p1_pitch / 64) & 0x3ff) << 17;
    } else {
      // These offsets share bits 16 to 19 with the level count field, which is zero only for a
      // view of one level.
      t[0] |= a->chroma_offsets[0] << 16 | a->chroma_offsets[1] << 18;
      // set_addr replaces the whole upper word, so the depth field is saved here and put back
      // after it.
      const uint32_t depth_field = t[5] & ~0x1ffffu;
      set_addr(&t[4], addr[0]);
      t[5] = (t[5] & 0x1ffff) | depth_field;
      t[6] = p1_pitch << 8;
      set_addr(&t[7], addr[1]);
      set_addr(&t[9], addr[2]);
    }
    // Planar views get no storage access, and the render-target and 2D words keep the zeros set on
    // entry.
    for (uint32_t i = 0; i < ZPL_DESCRIPTOR_WORDS; i++) s[i] = 0;
    return;
  }

  const uint32_t ubwc_layer = l->layer_major ? uint32_t(l->ubwc_layer_stride) : l->ubwc_levels[lvl].slice_size;
  v->ubwc_pitch_word = ((mpitch / 64) & 0x7f) | ((ubwc_layer / 512) & 0x1ffff) << 11;
  const uint32_t color = zp6_color_format(f, l->tile_mode);
  // Without a color format the render-target fields stay zero, including the width and height.
  if (color != ZP6_FMT_NONE) {
    const bool z24 = is_z24(f) || color == 145;
    const uint32_t rf = z24 ? (U ? 145 : 48) : color;
    v->width = width, v->height = height;
    // True for a linear level that has a further level after it; the last level does not count.
    v->linear_inner_level = tm == TILE6_LINEAR && lvl + 1 < l->level_count;
    v->ubwc_enabled = U;
    v->is_mutable = l->is_mutable;
    v->color_swap = uint8_t(color_swap);
    v->rt_info = rf | tm << 8 | (CHIP >= A7XX ? uint32_t(U) << 11 : 0) | color_swap << 13 | uint32_t(M) << 16;
    v->fs_output_word = rf | uint32_t(util_format_is_pure_sint(f)) << 8 | uint32_t(util_format_is_pure_uint(f)) << 9;
    v->dst_2d_info = rf | tm << 8 | color_swap << 10 | uint32_t(U) << 12 | uint32_t(srgb) << 13 | uint32_t(M) << 17;
    v->resolve_dst_info = tm | uint32_t(U) << 2 | log2s << 3 | color_swap << 5 | (z24 ? 160u : color) << 7 |
                          uint32_t(M) << 16;
  }
  // Integer and depth/stencil samples are left out of filtering even when the image is
  // multisampled.
  const bool msaa_filtered = l->samples > 1 && !util_format_is_pure_integer(f) &&
                             d->colorspace != UTIL_FORMAT_COLORSPACE_ZS;
  v->src_2d_info = fmt2d | tm << 8 | swap << 10 | uint32_t(U) << 12 | uint32_t(srgb) << 13 | log2s << 14 |
                   uint32_t(msaa_filtered) << 18 | 1u << 20 | 1u << 22 | uint32_t(M) << 29;
  v->src_2d_size = (width & 0x7fff) | (height & 0x7fff) << 15;
  // Base layer 2, three layers and level 1 pack to 0x10030002; formats without depth leave the
  // word zero.
  if (has_depth(f))
    v->depth_view_word = (a->base_layer & 0x7ff) | (a->layer_count & 0x7ff) << 16 | (a->base_level & 0xf) << 28;
}

template <chip CHIP>
void zpl6_buffer_view_init(uint32_t w[ZPL_DESCRIPTOR_WORDS], pipe_format format, const pipe_swizzle swizzle[4],
                           uint64_t iova, uint32_t size, uint32_t struct_texels, zpl_ssbo_emulation_mode mode) {
  // A 64-bit integer is read as two 32-bit channels. The substitution comes first so that the
  // size, format code and swizzle below all follow the replacement.
  if (format == PIPE_FORMAT_R64_UINT || format == PIPE_FORMAT_R64_SINT) format = PIPE_FORMAT_R32G32_UINT;
  const auto *d = util_format_description(format);
  const uint32_t e = std::max(d->block_bits / 8, 1u);
  // A trailing partial element is dropped: 100 bytes of 16-byte elements give 6. The lower bound
  // on e avoids a division by zero.
  const uint32_t n = (size / e) & 0x3fffffff;
  const uint32_t fmt = zp6_texture_format(format, TILE6_LINEAR, false);
  const uint32_t swap = zp6_texture_swap(format, TILE6_LINEAR, false);
  pipe_swizzle swz[4];
  composed_swizzle(format, false, swizzle, swz);
  const bool srgb = d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
  for (uint32_t i = 0; i < ZPL_DESCRIPTOR_WORDS; i++) w[i] = 0;
  if constexpr (CHIP == A8XX) {
    (void)mode;
    w[0] = uint32_t(iova);
    w[1] = struct_texels << 20 | (uint32_t(iova >> 32) & 0x1ffff) | 1u << 19;
    w[2] = n;
    w[3] = (fmt & 0xff) | swap << 8 | zpl6_texswiz(swz);
    w[4] = uint32_t(srgb) << 5;
  } else {
    w[0] = uint32_t(srgb) << 2 | a6xx_swiz(swz) | (fmt & 0xff) << 22 | swap << 30;
    w[1] = n;
    // The base address is rounded down to 64 bytes and the rest is stored here in elements: 48
    // bytes past the boundary with 4-byte elements gives 12. An address that is not a multiple of
    // the element size would lose its remainder.
    w[2] = (struct_texels & 0xfff) << 4 | (uint32_t(iova % 64) / e & 0x3f) << 16 | 1u << 31;
    w[4] = uint32_t(iova) & ~0x3fu;
    w[5] = uint32_t(iova >> 32);
    if (mode == ZPL_SSBO_EMULATION_RAW) {
      // A range shorter than one element would give a count of 0, so raw mode raises it to 1.
      if (n == 0) w[1] = 1;
      // Unlike words 4 and 5, this pair carries the exact byte address, without rounding.
      w[11] = uint32_t(iova);
      w[12] = uint32_t(iova >> 32);
      w[7] = (size & 0x1fffff) << 6;
      w[8] = size >> 20;
    }
  }
}

// The templates are defined in this source file, so other sources can link only against the chips
// instantiated below.
#define ZPL_VIEW_INSTANCE(C)                                                                                           \
  template void zpl6_view_init<C>(zpl6_view *, const zpl_layout *const[3], const zpl_view_args *, bool);             \
  template void zpl6_buffer_view_init<C>(uint32_t[ZPL_DESCRIPTOR_WORDS], pipe_format, const pipe_swizzle[4],          \
                                         uint64_t, uint32_t, uint32_t, zpl_ssbo_emulation_mode);
ZPL_VIEW_INSTANCE(A6XX)
ZPL_VIEW_INSTANCE(A7XX)
ZPL_VIEW_INSTANCE(A8XX)
