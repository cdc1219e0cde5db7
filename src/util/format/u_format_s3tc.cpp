/* S3TC decoding: texel fetchers and the rectangle walkers of the eight
 * DXT formats. Interpolation is on the expanded 8-bit values with
 * truncating integer division. */
#include "util/format/u_format_s3tc.h"

#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"
#include "util/format/u_format_rgtc.h"

// Decodes S3TC images one texel at a time. A fetcher locates the 4x4 block of a texel, takes its
// colour from dxt135_decode_imageblock and, for the 16-byte formats, then replaces the alpha with
// the value held in the first 8 bytes. The rectangle walkers call a fetcher through a pointer for
// each texel that fmt_block_rect visits, and convert the result to the destination type. sRGB
// decoding comes last, on the interpolated bytes, and leaves alpha alone. DXTN_FORMAT ties a
// fetcher, its block size and the sRGB choice together as the public entry points of one format.
static inline uint32_t
expand5(uint32_t v)
{
   // The top bits are repeated below so that the full range is reached: 31 gives 248 | 7 = 255,
   // and 16 gives 128 | 4 = 132. A plain shift would stop at 248.
   return (v << 3) | (v >> 2);
}

static inline uint32_t
expand6(uint32_t v)
{
   // Same replication for six bits: 63 gives 252 | 3 = 255, 32 gives 128 | 2 = 130.
   return (v << 2) | (v >> 4);
}

void
dxt135_decode_imageblock(const uint8_t *block, int i, int j, unsigned variant, uint8_t *rgba)
{
   const uint32_t c0 = fmt_ld16(block), c1 = fmt_ld16(block + 2);
   // Two bits per texel and eight per row: texel (1, 2) is at bit 18. i and j must be within 0 to
   // 3, as a larger j would shift by 32 or more, which is undefined.
   const uint32_t code = (fmt_ld32(block + 4) >> (2 * i + 8 * j)) & 3;
   const uint32_t e0[3] = {expand5(c0 >> 11), expand6((c0 >> 5) & 0x3f), expand5(c0 & 0x1f)};
   const uint32_t e1[3] = {expand5(c1 >> 11), expand6((c1 >> 5) & 0x3f), expand5(c1 & 0x1f)};
   rgba[3] = 255;
   // The order of the raw 16-bit endpoints selects the mode, so they are compared before
   // expansion. Equal endpoints give the three-colour mode, except in variant 2, which ignores the
   // order.
   const bool four = variant == 2 || c0 > c1;
   for (unsigned k = 0; k < 3; k++) {
      uint32_t v;
      switch (code) {
      case 0: v = e0[k]; break;
      case 1: v = e1[k]; break;
      // With e0 = 255 and e1 = 0 the four-colour mode gives 170 here and 85 for code 3; the
      // three-colour mode gives 127 here and 0 for code 3.
      case 2: v = four ? (2 * e0[k] + e1[k]) / 3 : (e0[k] + e1[k]) / 2; break;
      default: v = four ? (e0[k] + 2 * e1[k]) / 3 : 0; break;
      }
      rgba[k] = (uint8_t)v;
   }
   // Variant 0 also gets black for this code but keeps the alpha of 255 set above.
   if (!four && code == 3 && variant == 1)
      rgba[3] = 0;
}

static const uint8_t *
dxtn_block(int row_length, const uint8_t *data, int i, int j, unsigned block_bytes)
{
   // Partial blocks at the right edge count as whole ones: with row_length 10 a row has 3 blocks,
   // so texel (5, 6) is in block 3 * 1 + 1 = 4. A row_length of 0 drops the row term, so for i
   // below 4 the result is data itself; the walkers rely on this when they pass a block pointer.
   return data + (size_t)(((row_length + 3) / 4) * (j / 4) + i / 4) * block_bytes;
}

static void
fetch_2d_texel_rgb_dxt1(int row_length, const uint8_t *data, int i, int j, uint8_t *rgba)
{
   dxt135_decode_imageblock(dxtn_block(row_length, data, i, j, 8), i & 3, j & 3, 0, rgba);
}

static void
fetch_2d_texel_rgba_dxt1(int row_length, const uint8_t *data, int i, int j, uint8_t *rgba)
{
   dxt135_decode_imageblock(dxtn_block(row_length, data, i, j, 8), i & 3, j & 3, 1, rgba);
}

static void
fetch_2d_texel_rgba_dxt3(int row_length, const uint8_t *data, int i, int j, uint8_t *rgba)
{
   const uint8_t *blk = dxtn_block(row_length, data, i, j, 16);
   const int x = i & 3, y = j & 3;
   // The colour decode must come first, because it writes 255 to rgba[3], which the alpha below
   // replaces.
   dxt135_decode_imageblock(blk + 8, x, y, 2, rgba);
   // Each row of alpha takes two bytes, with the even column in the low nibble: texel (3, 1) is
   // the high nibble of byte 3.
   const uint8_t byte = blk[2 * y + (x >> 1)];
   // Multiplying by 17 repeats the nibble, so 15 becomes 255 and 8 becomes 136.
   rgba[3] = (uint8_t)(((x & 1) ? byte >> 4 : byte & 0xf) * 17);
}

static void
fetch_2d_texel_rgba_dxt5(int row_length, const uint8_t *data, int i, int j, uint8_t *rgba)
{
   const uint8_t *blk = dxtn_block(row_length, data, i, j, 16);
   const int x = i & 3, y = j & 3;
   // Colour goes first here too, since it overwrites rgba[3]. The alpha call then passes
   // row_length 0 and coordinates below 4, which address the block at blk itself.
   dxt135_decode_imageblock(blk + 8, x, y, 2, rgba);
   /* The alpha block is an RGTC channel block. */
   util_format_unsigned_fetch_texel_rgtc(0, blk, (unsigned)x, (unsigned)y, &rgba[3], 1);
}

// A const object has internal linkage in C++ unless it was declared extern before; the header's
// declarations are what make these four visible to other sources.
const util_format_dxtn_fetch_t util_format_dxt1_rgb_fetch = fetch_2d_texel_rgb_dxt1;
const util_format_dxtn_fetch_t util_format_dxt1_rgba_fetch = fetch_2d_texel_rgba_dxt1;
const util_format_dxtn_fetch_t util_format_dxt3_rgba_fetch = fetch_2d_texel_rgba_dxt3;
const util_format_dxtn_fetch_t util_format_dxt5_rgba_fetch = fetch_2d_texel_rgba_dxt5;

static void
dxtn_unpack_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride,
                   uint32_t width, uint32_t height, util_format_dxtn_fetch_t fetch,
                   unsigned block_bytes, bool srgb)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 4, 4, block_bytes,
                  [&](const uint8_t *blk, uint32_t i, uint32_t j, uint8_t *d) {
                     // The fetcher writes straight into the destination pixel, and the sRGB step
                     // then rewrites its colour bytes in place.
                     fetch(0, blk, (int)i, (int)j, d);
                     if (srgb) {
                        for (unsigned k = 0; k < 3; k++)
                           d[k] = util_format_srgb_to_linear_8unorm_table[d[k]];
                     }
                  });
}

void
util_format_dxtn_rgb_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                       uint32_t src_stride, uint32_t width, uint32_t height,
                                       util_format_dxtn_fetch_t fetch, unsigned block_bytes,
                                       bool srgb)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 4, 4, block_bytes,
                  [&](const uint8_t *blk, uint32_t i, uint32_t j, float *d) {
                     // Bytes are fetched first, then widened. For sRGB the byte indexes the float
                     // table directly, which avoids the loss of going through 8-bit linear values.
                     uint8_t t[4];
                     fetch(0, blk, (int)i, (int)j, t);
                     for (unsigned k = 0; k < 3; k++)
                        d[k] = srgb ? util_format_srgb_8unorm_to_linear_float_table[t[k]]
                                    : t[k] * fmt_k255;
                     d[3] = t[3] * fmt_k255;
                  });
}

static void
dxtn_fetch_8unorm(uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j,
                  util_format_dxtn_fetch_t fetch, bool srgb)
{
   // src already points at the block, so row_length is 0 and i and j are positions inside it.
   if (!srgb) {
      fetch(0, src, (int)i, (int)j, dst);
      return;
   }
   uint8_t t[4];
   fetch(0, src, (int)i, (int)j, t);
   for (unsigned k = 0; k < 3; k++)
      dst[k] = util_format_srgb_to_linear_8unorm_table[t[k]];
   dst[3] = t[3];
}

// block_bytes must agree with the size the fetcher passes to dxtn_block: 8 for a lone colour
// block, 16 where an alpha block precedes it. The walkers use it to step through src.
#define DXTN_FORMAT(name, fetch, block_bytes, srgb)                                              \
   void util_format_##name##_fetch_rgba_8unorm(uint8_t *dst, const uint8_t *src, uint32_t i,     \
                                               uint32_t j)                                       \
   {                                                                                             \
      dxtn_fetch_8unorm(dst, src, i, j, fetch, srgb);                                            \
   }                                                                                             \
   void util_format_##name##_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride,               \
                                                const uint8_t *src, uint32_t src_stride,         \
                                                uint32_t width, uint32_t height)                 \
   {                                                                                             \
      dxtn_unpack_8unorm(dst, dst_stride, src, src_stride, width, height, fetch, block_bytes,    \
                         srgb);                                                                  \
   }                                                                                             \
   void util_format_##name##_unpack_rgba_float(float *dst, uint32_t dst_stride,                  \
                                               const uint8_t *src, uint32_t src_stride,          \
                                               uint32_t width, uint32_t height)                  \
   {                                                                                             \
      util_format_dxtn_rgb_unpack_rgba_float(dst, dst_stride, src, src_stride, width, height,    \
                                             fetch, block_bytes, srgb);                          \
   }

DXTN_FORMAT(dxt1_rgb, util_format_dxt1_rgb_fetch, 8, false)
DXTN_FORMAT(dxt1_rgba, util_format_dxt1_rgba_fetch, 8, false)
DXTN_FORMAT(dxt3_rgba, util_format_dxt3_rgba_fetch, 16, false)
DXTN_FORMAT(dxt5_rgba, util_format_dxt5_rgba_fetch, 16, false)
DXTN_FORMAT(dxt1_srgb, util_format_dxt1_rgb_fetch, 8, true)
DXTN_FORMAT(dxt1_srgba, util_format_dxt1_rgba_fetch, 8, true)
DXTN_FORMAT(dxt3_srgba, util_format_dxt3_rgba_fetch, 16, true)
DXTN_FORMAT(dxt5_srgba, util_format_dxt5_rgba_fetch, 16, true)
