// Tiled CPU copies. A tiled level is a grid of 4096-byte macrotiles of
// 4 x 4 blocks of 256 bytes, each row of macrotiles `pitch` bytes long; the
// in-row byte offset of an element is X(x) ^ Y(y) because the block index,
// the bank swizzle and the element interleave all combine disjoint or XORed
// bits. Whole blocks move as 16-byte pieces, rows interleaved in registers;
// partial blocks go element by element.
#include "zelphi/layout/zpl6_tile.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// Copies a rectangle of elements between linear memory and one tiled level. Both public copy
// functions share one routine that drops empty rectangles and unsupported element sizes, derives
// the row pitch and bank swizzle, and picks the instance for the element size and macrotile mode.
// That instance splits the rectangle at block boundaries: whole blocks go through vector shuffles,
// the edges through a per-element loop. Both paths address memory through the same block and
// element offset functions, so the shuffles must agree with the bit order those define.
bool is_r8g8_like(const zpl_layout *l) {
  return l->cpp == 2 && util_format_description(l->format)->channel_count == 2 && !l->is_mutable;
}

// Width x height x CPP is 256 bytes for each block shape and 4096 for each macrotile shape. The
// sizes are powers of two, which the masks and shifts built from them rely on.
template <uint32_t CPP> struct geom {
  static constexpr uint32_t bw = CPP == 1 ? 32 : CPP == 2 ? 32 : CPP == 4 ? 16 : CPP == 8 ? 8 : 4;
  static constexpr uint32_t bh = CPP == 1 ? 8 : 4;
  static constexpr uint32_t mh = CPP == 1 ? 32 : 16; // macrotile height
  static constexpr uint32_t mw = 4096 / CPP / mh;    // macrotile width
  static constexpr uint32_t bw_log2 = std::countr_zero(bw);
  static constexpr uint32_t bh_log2 = std::countr_zero(bh);
  static constexpr uint32_t mh_log2 = std::countr_zero(mh);
};

// Byte offset of an element inside its block: x0 y0 x1 y1, the remaining
// x bits, then (1-byte elements) y2.
template <uint32_t CPP> constexpr uint32_t elem_x(uint32_t x) {
  x &= geom<CPP>::bw - 1;
  return ((x & 1) | ((x & 2) << 1) | ((x >> 2) << 4)) * CPP;
}
template <uint32_t CPP> constexpr uint32_t elem_y(uint32_t y) {
  y &= geom<CPP>::bh - 1;
  uint32_t e = ((y & 1) << 1) | ((y & 2) << 2);
  // Only 1-byte blocks are 8 rows high, so only they have a third y bit, placed above the five x
  // bits.
  if (CPP == 1) e |= (y >> 2) << 7;
  return e * CPP;
}

// Bits 8 to 10 of the result are a hash that the y part is later XORed into; bit 11 and up hold
// the block column divided by two. Block column 3 gives a hash of 7 ^ 2 = 5, so 2048 + 1280 =
// 3328.
template <uint32_t CPP, uint32_t MODE> constexpr uint32_t block_x(uint32_t x) {
  const uint32_t bx = x >> geom<CPP>::bw_log2;
  uint32_t t = (bx & 1) ? 7 : 0;
  if (CPP != 16) {
    if (bx & 2) t ^= 2;
    // In mode 1 bit 2 of the block column, which is the lowest bit of the macrotile column, flips
    // the hash, so neighbouring macrotiles order their blocks differently.
    if (MODE && (bx & 4)) t ^= 4;
  }
  return ((bx >> 1) << 11) | (t << 8);
}

// Everything of the in-row offset that depends on y.
struct row_terms {
  uint32_t mask, shift; // bank mask and highest_bank_bit - 1
};
// Must be joined to the x part with XOR, since both set the hash bits 8 to 10 and the bank bits
// can overlap the macrotile column.
template <uint32_t CPP, uint32_t MODE> uint32_t block_y(uint32_t y, row_terms r) {
  const uint32_t by = y >> geom<CPP>::bh_log2;
  uint32_t t = ((by & 1) ? 6 : 0) ^ ((by & 2) ? 3 : 0);
  if (MODE && CPP != 16 && (by & 4)) t ^= 4;
  uint32_t off = t << 8;
  const uint32_t row = y >> geom<CPP>::mh_log2;
  // Bit j of the macrotile row flips offset bit shift + j if the mask allows it. With mask 7 and
  // shift 13, row 5 flips bits 13 and 15, which is 0xA000.
  for (uint32_t j = 0; j < 3; j++)
    if (r.mask & (1u << j)) off ^= ((row >> j) & 1) << (r.shift + j);
  return off;
}

struct level_ctx {
  uint64_t row_pitch; // bytes per macrotile row
  row_terms rt;
};

template <uint32_t CPP> uint64_t row_base(uint32_t y, const level_ctx &c) {
  return uint64_t(y >> geom<CPP>::mh_log2) * c.row_pitch;
}

// The per-element copy of the rectangle [x0, x1) x [y0, y1).
template <uint32_t CPP, copy_dir DIR, uint32_t MODE>
void memcpy_small(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint8_t *tiled, uint8_t *linear,
                  uint32_t rx, uint32_t ry, uint32_t stride, const level_ctx &c) {
  for (uint32_t y = y0; y < y1; y++) {
    uint8_t *trow = tiled + row_base<CPP>(y, c);
    uint8_t *lrow = linear + uint64_t(y - ry) * stride + uint64_t(x0 - rx) * CPP;
    const uint32_t yo = block_y<CPP, MODE>(y, c.rt) | elem_y<CPP>(y);
    // Walk the row a block at a time, carrying its part of the offset.
    for (uint32_t x = x0; x < x1;) {
      const uint32_t bo = block_x<CPP, MODE>(x) ^ yo;
      // Stops at the end of the current block or at x1, because the block part of the offset is
      // constant only inside one block.
      const uint32_t end = std::min(x1, (x | (geom<CPP>::bw - 1)) + 1);
      for (; x < end; x++, lrow += CPP) {
        uint8_t *t = trow + (bo | elem_x<CPP>(x));
        if (DIR == LINEAR_TO_TILED)
          memcpy(t, lrow, CPP);
        else
          memcpy(lrow, t, CPP);
      }
    }
  }
}

typedef uint8_t v16u8 __attribute__((vector_size(16)));
typedef uint16_t v8u16 __attribute__((vector_size(16)));
typedef uint32_t v4u32 __attribute__((vector_size(16)));
typedef uint64_t v2u64 __attribute__((vector_size(16)));

// Going through memcpy means neither pointer needs 16-byte alignment.
template <typename V> inline V load(const uint8_t *p) {
  V v;
  memcpy(&v, p, 16);
  return v;
}
template <typename V> inline void store(uint8_t *p, V v) { memcpy(p, &v, 16); }

// One whole 256-byte block between `blk` and the linear rows at `lin`.
template <uint32_t CPP, copy_dir DIR> inline void copy_block(uint8_t *blk, uint8_t *lin, uint64_t stride) {
  constexpr uint32_t bh = geom<CPP>::bh;
  if constexpr (CPP == 16 || CPP == 8) {
    // Pieces are contiguous in both layouts.
    for (uint32_t yi = 0; yi < bh; yi++)
      for (uint32_t xi = 0; xi < geom<CPP>::bw; xi += 16 / CPP) {
        uint8_t *t = blk + (elem_x<CPP>(xi) | elem_y<CPP>(yi));
        uint8_t *l = lin + yi * stride + xi * CPP;
        if (DIR == LINEAR_TO_TILED)
          store(t, load<v16u8>(l));
        else
          store(l, load<v16u8>(t));
      }
  } else if constexpr (CPP == 4) {
    // A 16-byte tiled piece holds 2 x 2 elements: two from the upper row, then the two below them.
    // Two linear rows therefore fill two pieces, the low halves going to t0 and the high halves to
    // t1.
    for (uint32_t yi = 0; yi < bh; yi += 2)
      for (uint32_t xi = 0; xi < 16; xi += 4) {
        uint8_t *l0 = lin + yi * stride + xi * 4, *l1 = l0 + stride;
        uint8_t *t0 = blk + (elem_x<4>(xi) | elem_y<4>(yi)), *t1 = blk + (elem_x<4>(xi + 2) | elem_y<4>(yi));
        if (DIR == LINEAR_TO_TILED) {
          v2u64 a = load<v2u64>(l0), b = load<v2u64>(l1);
          store(t0, __builtin_shufflevector(a, b, 0, 2));
          store(t1, __builtin_shufflevector(a, b, 1, 3));
        } else {
          v2u64 c0 = load<v2u64>(t0), c1 = load<v2u64>(t1);
          store(l0, __builtin_shufflevector(c0, c1, 0, 2));
          store(l1, __builtin_shufflevector(c0, c1, 1, 3));
        }
      }
  } else if constexpr (CPP == 2) {
    // A piece holds 4 x 2 elements, with pairs from the two rows alternating. The shuffles work on
    // 32-bit lanes because a lane is exactly one such pair.
    for (uint32_t yi = 0; yi < bh; yi += 2)
      for (uint32_t xi = 0; xi < 32; xi += 8) {
        uint8_t *l0 = lin + yi * stride + xi * 2, *l1 = l0 + stride;
        uint8_t *t0 = blk + (elem_x<2>(xi) | elem_y<2>(yi)), *t1 = blk + (elem_x<2>(xi + 4) | elem_y<2>(yi));
        if (DIR == LINEAR_TO_TILED) {
          v4u32 a = load<v4u32>(l0), b = load<v4u32>(l1);
          store(t0, __builtin_shufflevector(a, b, 0, 4, 1, 5));
          store(t1, __builtin_shufflevector(a, b, 2, 6, 3, 7));
        } else {
          v4u32 c0 = load<v4u32>(t0), c1 = load<v4u32>(t1);
          store(l0, __builtin_shufflevector(c0, c1, 0, 2, 4, 6));
          store(l1, __builtin_shufflevector(c0, c1, 1, 3, 5, 7));
        }
      }
  } else {
    static_assert(CPP == 1);
    // A piece holds 4 x 4 elements, so four rows are combined at once.
    for (uint32_t yi = 0; yi < bh; yi += 4)
      for (uint32_t xi = 0; xi < 32; xi += 16) {
        uint8_t *l0 = lin + yi * stride + xi, *l1 = l0 + stride, *l2 = l1 + stride, *l3 = l2 + stride;
        uint8_t *t[4];
        for (uint32_t m = 0; m < 4; m++) t[m] = blk + (elem_x<1>(xi + 4 * m) | elem_y<1>(yi));
        if (DIR == LINEAR_TO_TILED) {
          v8u16 a = load<v8u16>(l0), b = load<v8u16>(l1), c = load<v8u16>(l2), d = load<v8u16>(l3);
          // The first step alternates 16-bit pairs of rows a and b, and of c and d; each 64-bit
          // half then covers 4 x 2 elements. The second step puts an ab half before the matching
          // cd half, as y1 ranks above x1 in the element offset.
          v2u64 ab_lo = (v2u64)__builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
          v2u64 ab_hi = (v2u64)__builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
          v2u64 cd_lo = (v2u64)__builtin_shufflevector(c, d, 0, 8, 1, 9, 2, 10, 3, 11);
          v2u64 cd_hi = (v2u64)__builtin_shufflevector(c, d, 4, 12, 5, 13, 6, 14, 7, 15);
          store(t[0], __builtin_shufflevector(ab_lo, cd_lo, 0, 2));
          store(t[1], __builtin_shufflevector(ab_lo, cd_lo, 1, 3));
          store(t[2], __builtin_shufflevector(ab_hi, cd_hi, 0, 2));
          store(t[3], __builtin_shufflevector(ab_hi, cd_hi, 1, 3));
        } else {
          // Undoes the steps in reverse order: first the ab and cd halves are separated, then even
          // lanes give the upper row of each pair and odd lanes the lower.
          v2u64 k0 = load<v2u64>(t[0]), k1 = load<v2u64>(t[1]), k2 = load<v2u64>(t[2]), k3 = load<v2u64>(t[3]);
          v8u16 ab_lo = (v8u16)__builtin_shufflevector(k0, k1, 0, 2), cd_lo = (v8u16)__builtin_shufflevector(k0, k1, 1, 3);
          v8u16 ab_hi = (v8u16)__builtin_shufflevector(k2, k3, 0, 2), cd_hi = (v8u16)__builtin_shufflevector(k2, k3, 1, 3);
          store(l0, __builtin_shufflevector(ab_lo, ab_hi, 0, 2, 4, 6, 8, 10, 12, 14));
          store(l1, __builtin_shufflevector(ab_lo, ab_hi, 1, 3, 5, 7, 9, 11, 13, 15));
          store(l2, __builtin_shufflevector(cd_lo, cd_hi, 0, 2, 4, 6, 8, 10, 12, 14));
          store(l3, __builtin_shufflevector(cd_lo, cd_hi, 1, 3, 5, 7, 9, 11, 13, 15));
        }
      }
  }
}

template <uint32_t CPP, copy_dir DIR, uint32_t MODE>
void copy_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t *tiled, uint8_t *linear, uint32_t stride,
               const level_ctx &c) {
  using g = geom<CPP>;
  const uint32_t x1 = x + w, y1 = y + h;
  // Rounds the start up and the end down to whole blocks. With 16-wide blocks, x = 5 and w = 40
  // give edges 5 to 16 and 32 to 45 and one block between. The min and max keep xa <= xb when the
  // rectangle lies inside a single block, so no element is copied twice.
  const uint32_t xa = std::min(x1, (x + g::bw - 1) & ~(g::bw - 1)), xb = std::max(xa, x1 & ~(g::bw - 1));
  const uint32_t ya = std::min(y1, (y + g::bh - 1) & ~(g::bh - 1)), yb = std::max(ya, y1 & ~(g::bh - 1));
  // Leading and trailing partial block rows, then the partial columns.
  memcpy_small<CPP, DIR, MODE>(x, x1, y, ya, tiled, linear, x, y, stride, c);
  memcpy_small<CPP, DIR, MODE>(x, x1, yb, y1, tiled, linear, x, y, stride, c);
  // Nothing lies between the partial rows, and the first two calls have already covered the full
  // height.
  if (ya == yb) return;
  memcpy_small<CPP, DIR, MODE>(x, xa, ya, yb, tiled, linear, x, y, stride, c);
  memcpy_small<CPP, DIR, MODE>(xb, x1, ya, yb, tiled, linear, x, y, stride, c);
  for (uint32_t by = ya; by < yb; by += g::bh) {
    uint8_t *trow = tiled + row_base<CPP>(by, c);
    const uint32_t yo = block_y<CPP, MODE>(by, c.rt);
    uint8_t *lrow = linear + uint64_t(by - y) * stride + uint64_t(xa - x) * CPP;
    for (uint32_t bx = xa; bx < xb; bx += g::bw, lrow += g::bw * CPP)
      copy_block<CPP, DIR>(trow + (block_x<CPP, MODE>(bx) ^ yo), lrow, stride);
  }
}

template <copy_dir DIR>
void copy(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t *tiled, uint8_t *linear, const zpl_layout *l,
          uint32_t level, uint32_t stride, const zpl_ubwc_config *cfg) {
  if (!w || !h) return;
  const uint32_t cpp = l->cpp;
  if (cpp != 1 && cpp != 2 && cpp != 4 && cpp != 8 && cpp != 16) return;
  // Bytes per row of macrotiles (cpp x width x height = 4096).
  const uint32_t mw = cpp == 1 ? 128 : cpp == 2 ? 128 : 256 / cpp;
  level_ctx c;
  // Pitch covers one row of elements, so this scales it to a full row of macrotiles: at 4 bytes
  // per element a pitch of 1024 spans 4 macrotiles, or 16384 bytes.
  c.row_pitch = uint64_t(zpl_level_pitch(l, level)) / (mw * cpp) * 4096;
  c.rt = {zpl6_get_bank_mask(l, level, cfg), zpl6_get_bank_shift(cfg)};
  const bool mode1 = cfg->macrotile_mode == ZPL_MACROTILE_MODE_8CH;
#define ZPL_COPY(CPP)                                                                                                \
  case CPP:                                                                                                          \
    if (mode1)                                                                                                       \
      copy_rect<CPP, DIR, 1>(x, y, w, h, tiled, linear, stride, c);                                                  \
    else                                                                                                             \
      copy_rect<CPP, DIR, 0>(x, y, w, h, tiled, linear, stride, c);                                                  \
    break;
  switch (cpp) {
    ZPL_COPY(1)
    ZPL_COPY(2)
    ZPL_COPY(4)
    ZPL_COPY(8)
    ZPL_COPY(16)
  }
#undef ZPL_COPY
}

} // namespace

// Each of these shapes covers 4096 bytes at its element size; the default is for 64-byte elements.
void zpl6_get_ubwc_macrotile_size(const zpl_layout *l, uint32_t *width, uint32_t *height) {
  switch (l->cpp_log2) {
  case 0: *width = 128, *height = 32; break;
  case 1:
    if (is_r8g8_like(l))
      *width = 64, *height = 32;
    else
      *width = 128, *height = 16;
    break;
  case 2: *width = 64, *height = 16; break;
  case 3: *width = 32, *height = 16; break;
  case 4: *width = 16, *height = 16; break;
  case 5: *width = 16, *height = 8; break;
  default: *width = 8, *height = 8; break;
  }
}

// A bank bit may be flipped only if the row pitch is a multiple of twice that bit's value;
// otherwise the XOR could move an offset past the end of its row.
uint32_t zpl6_get_bank_mask(const zpl_layout *l, uint32_t level, const zpl_ubwc_config *cfg) {
  // Doubles the multiple required below. For the two-channel format this makes up for a macrotile
  // half as wide, which doubles P.
  const int e = l->cpp == 1 || is_r8g8_like(l) ? 1 : 0;
  uint32_t mw, mh;
  zpl6_get_ubwc_macrotile_size(l, &mw, &mh);
  const uint64_t P = uint64_t(zpl_level_pitch(l, level)) / (uint64_t(mw) * std::max<uint32_t>(l->cpp, 1));
  const int h = int(cfg->highest_bank_bit);
  auto multiple = [&](int log2) { return log2 <= 0 || (log2 < 64 && P % (1ull << log2) == 0); };
  uint32_t mask = 0;
  // With highest_bank_bit 14, e = 0 and all three levels enabled, the tests need P to be a
  // multiple of 4, 8 and 16: P = 8 gives mask 3. An exponent of zero or less accepts any P.
  if ((cfg->bank_swizzle_levels & 2) && multiple(h + e - 12)) mask |= 1;
  if ((cfg->bank_swizzle_levels & 4) && multiple(h + e - 11)) mask |= 2;
  if ((cfg->bank_swizzle_levels & 1) && multiple(h + e - 10)) mask |= 4;
  return mask;
}

void zpl6_memcpy_linear_to_tiled(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t *tiled,
                                 const uint8_t *linear, const zpl_layout *layout, uint32_t level,
                                 uint32_t linear_stride, const zpl_ubwc_config *config) {
  // The cast only fits the shared signature; in this direction the linear side is read and never
  // written.
  copy<LINEAR_TO_TILED>(x, y, width, height, tiled, const_cast<uint8_t *>(linear), layout, level, linear_stride,
                        config);
}

void zpl6_memcpy_tiled_to_linear(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const uint8_t *tiled,
                                 uint8_t *linear, const zpl_layout *layout, uint32_t level,
                                 uint32_t linear_stride, const zpl_ubwc_config *config) {
  copy<TILED_TO_LINEAR>(x, y, width, height, const_cast<uint8_t *>(tiled), linear, layout, level, linear_stride,
                        config);
}
