/* RGTC1/2 and LATC1/2 decoding. The signed formats have no 8-bit routines:
 * their 8-bit slots stay empty rather than pretend to convert. */
#include "util/format/u_format_rgtc.h"

#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

/* The 3-bit code of texel (i, j), reading no byte past the channel block. */
static uint32_t
rgtc_code(const uint8_t *blk, unsigned i, unsigned j)
{
   // The masks let callers pass image coordinates as well as positions within the block.
   const unsigned t = 4 * (j & 3) + (i & 3);
   const unsigned b = 3 * t;
   uint32_t v = blk[2 + (b >> 3)];
   // The sixteen codes fill bytes 2-7. Texel 13 starts at bit 39 and crosses from byte 6 into byte
   // 7, while texels 14 and 15 lie wholly in byte 7, where a second load would leave the block.
   if (t <= 13)
      v |= (uint32_t)blk[3 + (b >> 3)] << 8;
   return (v >> (b & 7)) & 7;
}

// Address of the block holding texel (i, j), with row_length in texels and rounded up to whole
// blocks. For row_length 10 and comps 1, texel (5, 4) is in block 1 * 3 + 1 = 4, at byte 32. comps
// only sets the block size, so a second channel is reached by passing data + 8.
static const uint8_t *
rgtc_block(unsigned row_length, const uint8_t *data, unsigned i, unsigned j, unsigned comps)
{
   return data + (size_t)comps * 8 * ((j / 4) * ((row_length + 3) / 4) + i / 4);
}

void
util_format_unsigned_fetch_texel_rgtc(unsigned row_length, const uint8_t *data, unsigned i,
                                      unsigned j, uint8_t *value, unsigned comps)
{
   const uint8_t *blk = rgtc_block(row_length, data, i, j, comps);
   const uint32_t e0 = blk[0], e1 = blk[1], c = rgtc_code(blk, i, j);
   uint32_t v;
   if (c == 0)
      v = e0;
   else if (c == 1)
      v = e1;
   else if (e0 > e1)
      v = ((8 - c) * e0 + (c - 1) * e1) / 7;
   else if (c <= 5)
      v = ((6 - c) * e0 + (c - 1) * e1) / 5;
   else
      v = c == 6 ? 0 : 255;
   *value = (uint8_t)v;
}

void
util_format_signed_fetch_texel_rgtc(unsigned row_length, const uint8_t *data, unsigned i,
                                    unsigned j, int8_t *value, unsigned comps)
{
   const uint8_t *blk = rgtc_block(row_length, data, i, j, comps);
   // The end points are compared and blended as signed values, so byte 0xff is -1 and ranks below
   // 0. The modes are those of the unsigned fetch.
   const int32_t e0 = (int8_t)blk[0], e1 = (int8_t)blk[1];
   const int32_t c = (int32_t)rgtc_code(blk, i, j);
   int32_t v;
   if (c == 0)
      v = e0;
   else if (c == 1)
      v = e1;
   else if (e0 > e1)
      v = ((8 - c) * e0 + (c - 1) * e1) / 7; /* C division truncates toward zero */
   else if (c <= 5)
      v = ((6 - c) * e0 + (c - 1) * e1) / 5;
   else
      v = c == 6 ? -128 : 127;
   *value = (int8_t)v;
}

// Reads one channel block directly. With row_length 0 the block offset stays 0 as long as i is
// below 4, so blk must already point at the right block and channel.
static inline uint8_t
ufetch(const uint8_t *blk, uint32_t i, uint32_t j)
{
   uint8_t v;
   util_format_unsigned_fetch_texel_rgtc(0, blk, i, j, &v, 1);
   return v;
}

static inline float
sfetch(const uint8_t *blk, uint32_t i, uint32_t j)
{
   int8_t v;
   util_format_signed_fetch_texel_rgtc(0, blk, i, j, &v, 1);
   // -128 / 127 would fall below -1, so -128 and -127 both map to -1.0.
   return v == -128 ? -1.0f : (float)v / 127.0f;
}

/* The rectangle walks of one- and two-channel formats; put(d, first,
 * second) stores one texel. */
template <typename T, typename Fetch, typename Put>
static void
rgtc_rect(T *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, uint32_t width,
          uint32_t height, unsigned comps, Fetch fetch, Put put)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 4, 4, 8 * comps,
                  [&](const uint8_t *blk, uint32_t i, uint32_t j, T *d) {
                     // The second channel is the 8 bytes after the first. It is read only when
                     // comps is 2, since in a one-channel format those bytes belong to the next
                     // block or lie past the data.
                     put(d, fetch(blk, i, j), comps == 2 ? fetch(blk + 8, i, j) : 0);
                  });
}

/* RGTC1_UNORM and LATC1_UNORM share the 8-bit rectangle, as do the two-channel pair. */
void
util_format_rgtc1_unorm_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                           uint32_t src_stride, uint32_t width, uint32_t height)
{
   rgtc_rect(dst, dst_stride, src, src_stride, width, height, 1, ufetch,
             [](uint8_t *d, uint8_t r, uint8_t) { fmt_store4b(d, r, 0, 0, 255); });
}

void
util_format_rgtc2_unorm_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                           uint32_t src_stride, uint32_t width, uint32_t height)
{
   rgtc_rect(dst, dst_stride, src, src_stride, width, height, 2, ufetch,
             [](uint8_t *d, uint8_t r, uint8_t g) { fmt_store4b(d, r, g, 0, 255); });
}

void
util_format_latc1_unorm_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                           uint32_t src_stride, uint32_t width, uint32_t height)
{
   util_format_rgtc1_unorm_unpack_rgba_8unorm(dst, dst_stride, src, src_stride, width, height);
}

void
util_format_latc2_unorm_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                           uint32_t src_stride, uint32_t width, uint32_t height)
{
   util_format_rgtc2_unorm_unpack_rgba_8unorm(dst, dst_stride, src, src_stride, width, height);
}

// The fetch routines take a pointer to the block itself, with i and j from 0 to 3 inside it; no
// stride is involved.
void
util_format_rgtc1_unorm_fetch_rgba_8unorm(uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j)
{
   fmt_store4b(dst, ufetch(src, i, j), 0, 0, 255);
}

void
util_format_rgtc2_unorm_fetch_rgba_8unorm(uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j)
{
   fmt_store4b(dst, ufetch(src, i, j), ufetch(src + 8, i, j), 0, 255);
}

void
util_format_latc1_unorm_fetch_rgba_8unorm(uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j)
{
   const uint8_t l = ufetch(src, i, j);
   fmt_store4b(dst, l, l, l, 255);
}

// The first channel block is repeated over R, G and B, the second becomes alpha.
void
util_format_latc2_unorm_fetch_rgba_8unorm(uint8_t *dst, const uint8_t *src, uint32_t i, uint32_t j)
{
   const uint8_t l = ufetch(src, i, j);
   fmt_store4b(dst, l, l, l, ufetch(src + 8, i, j));
}

// Scales the 8-bit result, so the truncation of the integer blend carries over into the float
// formats.
static inline float
ufetchf(const uint8_t *blk, uint32_t i, uint32_t j)
{
   return ufetch(blk, i, j) * fmt_k255;
}

/* Float rectangles: (first, second) of a texel to R, G, B, A. */
#define RGTC_FLOAT(name, comps, fetch, R, G, B, A)                                               \
   void util_format_##name##_unpack_rgba_float(float *dst, uint32_t dst_stride,                  \
                                               const uint8_t *src, uint32_t src_stride,          \
                                               uint32_t width, uint32_t height)                  \
   {                                                                                             \
      rgtc_rect(dst, dst_stride, src, src_stride, width, height, comps, fetch,                   \
                [](float *d, float x, [[maybe_unused]] float y) { fmt_store4f(d, R, G, B, A); });  \
   }

// In the channel arguments x is the first channel and y the second, which is 0 in the one-channel
// formats. The unorm formats fetch through ufetchf for 0 to 1, the snorm ones through sfetch for
// -1 to 1.
RGTC_FLOAT(rgtc1_unorm, 1, ufetchf, x, 0.0f, 0.0f, 1.0f)
RGTC_FLOAT(rgtc2_unorm, 2, ufetchf, x, y, 0.0f, 1.0f)
RGTC_FLOAT(latc1_unorm, 1, ufetchf, x, x, x, 1.0f)
RGTC_FLOAT(latc2_unorm, 2, ufetchf, x, x, x, y)
RGTC_FLOAT(rgtc1_snorm, 1, sfetch, x, 0.0f, 0.0f, 1.0f)
RGTC_FLOAT(rgtc2_snorm, 2, sfetch, x, y, 0.0f, 1.0f)
RGTC_FLOAT(latc1_snorm, 1, sfetch, x, x, x, 1.0f)
RGTC_FLOAT(latc2_snorm, 2, sfetch, x, x, x, y)
