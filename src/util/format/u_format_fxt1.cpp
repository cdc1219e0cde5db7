/* FXT1 decoding: 8x4-texel blocks of 16 bytes in four modes (HI, CHROMA,
 * ALPHA, MIXED). Texel t numbers the left 4x4 half 0-15 and the right half
 * 16-31, row-major within each half. */
#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

/* round(v * 255 / 31) and round(v * 255 / 63); odd divisors leave no ties. */
static inline uint32_t scale5(uint32_t v) { return (v * 255 + 15) / 31; }
static inline uint32_t scale6(uint32_t v) { return (v * 255 + 31) / 63; }

/* The n bits at block bit pos (n <= 32). */
static inline uint32_t
fxt1_bits(const uint8_t *blk, unsigned pos, unsigned n)
{
   // Loading all 16 bytes as one integer lets a field cross any byte or 64-bit border, as the
   // 3-bit index at bit 63 does. The 1ull in the mask keeps n = 32 valid.
   unsigned __int128 v;
   memcpy(&v, blk, 16);
   return (uint32_t)(v >> pos) & (uint32_t)((1ull << n) - 1);
}

// Blends k/n of the way from a to b, rounded to nearest by the n / 2 term: lerp(6, 1, 0, 255) =
// 258 / 6 = 43. Needs k <= n, because n - k is unsigned.
static inline uint32_t
lerp(uint32_t n, uint32_t k, uint32_t a, uint32_t b)
{
   return ((n - k) * a + k * b + n / 2) / n;
}

/* 15-bit colour: blue in bits 0-4, green 5-9, red 10-14, expanded to 8 bits. */
static void
color15(uint32_t c, uint32_t out[3])
{
   out[0] = scale5((c >> 10) & 0x1f);
   out[1] = scale5((c >> 5) & 0x1f);
   out[2] = scale5(c & 0x1f);
}

static void
put(uint8_t *rgba, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
   fmt_store4b(rgba, r, g, b, a);
}

// Index of texel t in the modes other than HI. The left half fills bits 0-31 and the right half
// 32-63, so texel 17 is at bit 34.
static uint32_t
index2(const uint8_t *blk, unsigned t)
{
   return fxt1_bits(blk, (t >= 16 ? 32 : 0) + 2 * (t & 15), 2);
}

// Thirty-two 3-bit indices take bits 0-95 and the two end colours bits 96-125. Indices 0 to 6 step
// from c0 to c1 in sixths; 7 is transparent black.
static void
fxt1_decode_1HI(const uint8_t *blk, unsigned t, uint8_t *rgba)
{
   const uint32_t index = fxt1_bits(blk, 3 * t, 3);
   if (index == 7) {
      put(rgba, 0, 0, 0, 0);
      return;
   }
   uint32_t c0[3], c1[3];
   color15(fxt1_bits(blk, 96, 15), c0);
   color15(fxt1_bits(blk, 111, 15), c1);
   uint32_t c[3];
   for (unsigned k = 0; k < 3; k++)
      c[k] = index == 0 ? c0[k] : index == 6 ? c1[k] : lerp(6, index, c0[k], c1[k]);
   put(rgba, c[0], c[1], c[2], 255);
}

// Four colours fill bits 64-123 and the index picks one without blending: index 2 reads bits
// 94-108.
static void
fxt1_decode_1CHROMA(const uint8_t *blk, unsigned t, uint8_t *rgba)
{
   uint32_t c[3];
   color15(fxt1_bits(blk, 64 + 15 * index2(blk, t), 15), c);
   put(rgba, c[0], c[1], c[2], 255);
}

static void
fxt1_decode_1ALPHA(const uint8_t *blk, unsigned t, uint8_t *rgba)
{
   const uint32_t index = index2(blk, t);
   uint32_t col[3][4];
   // The three colours start at bits 64, 79 and 94, their 5-bit alphas at 109, 114 and 119.
   for (unsigned k = 0; k < 3; k++) {
      color15(fxt1_bits(blk, 64 + 15 * k, 15), col[k]);
      col[k][3] = scale5(fxt1_bits(blk, 109 + 5 * k, 5));
   }
   // With bit 124 clear the colours are a plain palette. Index 3 has to be caught first, as col
   // has only three rows.
   if (!fxt1_bits(blk, 124, 1)) {
      if (index == 3)
         put(rgba, 0, 0, 0, 0);
      else
         put(rgba, col[index][0], col[index][1], col[index][2], col[index][3]);
      return;
   }
   // With bit 124 set each half blends from its own colour, 0 on the left and 2 on the right,
   // towards the shared colour 1, alpha included.
   const uint32_t *own = col[t >= 16 ? 2 : 0];
   uint32_t c[4];
   for (unsigned k = 0; k < 4; k++)
      c[k] = index == 0 ? own[k] : index == 3 ? col[1][k] : lerp(3, index, own[k], col[1][k]);
   put(rgba, c[0], c[1], c[2], c[3]);
}

// Each half has its own colour pair and green bit; only the flag in bit 124 is common to both.
static void
fxt1_decode_1MIXED(const uint8_t *blk, unsigned t, uint8_t *rgba)
{
   const bool right = t >= 16;
   const uint32_t index = index2(blk, t);
   const uint32_t first = fxt1_bits(blk, right ? 94 : 64, 15);
   const uint32_t second = fxt1_bits(blk, right ? 109 : 79, 15);
   const uint32_t gbit = fxt1_bits(blk, right ? 126 : 125, 1);
   uint32_t a[3], b[3];
   color15(first, a);
   color15(second, b);
   // The extra bit widens green to six bits: 16 with gbit 1 gives 33, which scales to 134.
   b[1] = scale6(((second >> 5) & 0x1f) << 1 | gbit);
   if (!fxt1_bits(blk, 124, 1)) {
      // The first colour has no green bit of its own. It is gbit XOR the high index bit of the
      // half's first texel (t = 0 or 16), so that one index affects the colours of the whole half.
      const uint32_t word_bit1 = fxt1_bits(blk, right ? 33 : 1, 1);
      a[1] = scale6(((first >> 5) & 0x1f) << 1 | (gbit ^ word_bit1));
      uint32_t c[3];
      for (unsigned k = 0; k < 3; k++)
         c[k] = index == 0 ? a[k] : index == 3 ? b[k] : lerp(3, index, a[k], b[k]);
      put(rgba, c[0], c[1], c[2], 255);
      return;
   }
   // With bit 124 set, index 1 is the midpoint rounded down (255 and 0 give 127) and index 3 is
   // transparent black. Green of a keeps its 5-bit expansion here.
   switch (index) {
   case 0: put(rgba, a[0], a[1], a[2], 255); break;
   case 1: put(rgba, (a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2, 255); break;
   case 2: put(rgba, b[0], b[1], b[2], 255); break;
   default: put(rgba, 0, 0, 0, 0); break;
   }
}

typedef void (*fxt1_decode_fn)(const uint8_t *blk, unsigned t, uint8_t *rgba);

// Indexed by the top three bits of the block. HI has two entries because bit 125 is the top red
// bit of its second colour, and MIXED has four because bits 125 and 126 are its green bits.
static const fxt1_decode_fn fxt1_decode_1[8] = {
   fxt1_decode_1HI,    fxt1_decode_1HI,    fxt1_decode_1CHROMA, fxt1_decode_1ALPHA,
   fxt1_decode_1MIXED, fxt1_decode_1MIXED, fxt1_decode_1MIXED,  fxt1_decode_1MIXED,
};

static void
fxt1_texel(const uint8_t *blk, uint32_t i, uint32_t j, uint8_t *rgba)
{
   // Texel (5, 2) lies in the right half: 16 + 8 + 1 = 25.
   const unsigned t = i < 4 ? 4 * j + i : 16 + 4 * j + (i - 4);
   fxt1_decode_1[blk[15] >> 5](blk, t, rgba);
}

static void
util_format_fxtn_rgb_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                        uint32_t src_stride, uint32_t width, uint32_t height,
                                        bool alpha)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 8, 4, 16,
                  [&](const uint8_t *blk, uint32_t i, uint32_t j, uint8_t *d) {
                     fxt1_texel(blk, i, j, d);
                     // This also turns transparent black texels into opaque black.
                     if (!alpha)
                        d[3] = 255;
                  });
}

static void
util_format_fxtn_rgb_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                       uint32_t src_stride, uint32_t width, uint32_t height,
                                       bool alpha)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 8, 4, 16,
                  [&](const uint8_t *blk, uint32_t i, uint32_t j, float *d) {
                     // Decoding to bytes first keeps the float values equal to the scaled 8-bit
                     // output.
                     uint8_t t[4];
                     fxt1_texel(blk, i, j, t);
                     fmt_store4f(d, t[0] * fmt_k255, t[1] * fmt_k255, t[2] * fmt_k255,
                                 alpha ? t[3] * fmt_k255 : 1.0f);
                  });
}

void
util_format_fxt1_rgb_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                        uint32_t src_stride, uint32_t width, uint32_t height)
{
   util_format_fxtn_rgb_unpack_rgba_8unorm(dst, dst_stride, src, src_stride, width, height, false);
}

void
util_format_fxt1_rgba_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                         uint32_t src_stride, uint32_t width, uint32_t height)
{
   util_format_fxtn_rgb_unpack_rgba_8unorm(dst, dst_stride, src, src_stride, width, height, true);
}

void
util_format_fxt1_rgb_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                       uint32_t src_stride, uint32_t width, uint32_t height)
{
   util_format_fxtn_rgb_unpack_rgba_float(dst, dst_stride, src, src_stride, width, height, false);
}

void
util_format_fxt1_rgba_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                        uint32_t src_stride, uint32_t width, uint32_t height)
{
   util_format_fxtn_rgb_unpack_rgba_float(dst, dst_stride, src, src_stride, width, height, true);
}
