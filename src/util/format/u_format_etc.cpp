/* ETC1 decoding. Only ETC1 is decoded; the ETC2 and EAC formats have no
 * CPU conversion. */
#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

// Turns 8-byte blocks of 4x4 texels into opaque RGBA rectangles, as bytes or as floats. Both entry
// points hand fmt_block_rect a callback that decodes one texel at a time with etc1_texel, so
// nothing is kept between texels and the block header is read again for each. The float routine
// scales the finished bytes, so both outputs hold the same colours.
static const int etc1_modifier_tables[8][4] = {
   {2, 8, -2, -8},       {5, 17, -5, -17},     {9, 29, -9, -29},     {13, 42, -13, -42},
   {18, 60, -18, -60},   {24, 80, -24, -80},   {33, 106, -33, -106}, {47, 183, -47, -183},
};

static const int etc1_base_color_diff_lo[8] = {0, 1, 2, 3, -4, -3, -2, -1};

/* Base colours and sub-block of one texel, decoded straight from the block. */
static void
etc1_texel(const uint8_t *blk, uint32_t x, uint32_t y, uint8_t rgb[3])
{
   const bool diff = blk[3] & 2, flip = blk[3] & 1;
   // With flip set the halves lie one above the other, otherwise side by side; each half has its
   // own base colour and modifier row.
   const bool second = flip ? y >= 2 : x >= 2;
   const unsigned table = second ? (blk[3] >> 2) & 7 : blk[3] >> 5;
   const uint32_t idx_word = (uint32_t)blk[4] << 24 | (uint32_t)blk[5] << 16 |
                             (uint32_t)blk[6] << 8 | blk[7];
   // Indices run down the columns: texel (1, 2) has its low bit at 6 and its high bit at 22. A set
   // high bit selects the negative modifiers.
   const unsigned bit = 4 * x + y;
   const unsigned index = ((idx_word >> (16 + bit)) & 1) << 1 | ((idx_word >> bit) & 1);
   const int m = etc1_modifier_tables[table][index];
   for (unsigned k = 0; k < 3; k++) {
      int base;
      if (!diff) {
         base = (second ? blk[k] & 0xf : blk[k] >> 4) * 17;
      } else {
         uint32_t v = blk[k] >> 3;
         if (second) /* not range-checked: out-of-range sums wrap */
            v = (v + (uint32_t)etc1_base_color_diff_lo[blk[k] & 7]) & 0xff;
         // Repeating the top three bits below the value fills the byte, so 31 becomes 248 | 7 =
         // 255.
         base = (int)(((v << 3) | (v >> 2)) & 0xff);
      }
      rgb[k] = (uint8_t)std::clamp(base + m, 0, 255);
   }
}

void
util_format_etc1_rgb8_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                         uint32_t src_stride, uint32_t width, uint32_t height)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 4, 4, 8,
                  [](const uint8_t *blk, uint32_t i, uint32_t j, uint8_t *d) {
                     etc1_texel(blk, i, j, d);
                     d[3] = 255;
                  });
}

void
util_format_etc1_rgb8_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                        uint32_t src_stride, uint32_t width, uint32_t height)
{
   fmt_block_rect(dst, dst_stride, src, src_stride, width, height, 4, 4, 8,
                  [](const uint8_t *blk, uint32_t i, uint32_t j, float *d) {
                     uint8_t t[3];
                     etc1_texel(blk, i, j, t);
                     fmt_store4f(d, t[0] * fmt_k255, t[1] * fmt_k255, t[2] * fmt_k255, 1.0f);
                  });
}
