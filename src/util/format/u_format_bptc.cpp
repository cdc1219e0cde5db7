/* BPTC decoding: BC7 (RGBA unorm) and BC6H (RGB half float), with BC7's
 * mode and weight tables of the published format (BC6H's modes and the
 * partition and anchor tables are the header's). */
#include "util/format/u_format_bptc.h"

#include <stdlib.h>

#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

// Describes how a BC7 mode divides the 128 bits of a block. Mode 6, for example, has 7 mode bits,
// 42 colour bits, 14 alpha bits, 2 p-bits and 16 * 4 - 1 = 63 index bits.
struct bptc_unorm_mode {
   int n_subsets;
   int n_partition_bits;
   bool has_rotation_bits;
   bool has_index_selection_bit;
   // Stored width of a colour component, before a p-bit is appended.
   int n_color_bits;
   // Zero means the block stores no alpha, and the decoder fills in 255.
   int n_alpha_bits;
   // Each endpoint has its own extra low bit, common to all its components.
   bool has_endpoint_pbits;
   // Both endpoints of a subset take the same extra low bit.
   bool has_shared_pbits;
   int n_index_bits;
   // Nonzero when there is a second index set, stored after the whole of the first.
   int n_secondary_index_bits;
};

// Indexed by the position of the lowest set bit in byte 0 of the block.
static const struct bptc_unorm_mode bptc_unorm_modes[8] = {
   {3, 4, false, false, 4, 0, true, false, 3, 0},
   {2, 6, false, false, 6, 0, false, true, 3, 0},
   {3, 6, false, false, 5, 0, false, false, 2, 0},
   {2, 6, false, false, 7, 0, true, false, 2, 0},
   {1, 0, true, true, 5, 6, false, false, 2, 3},
   {1, 0, true, false, 7, 8, false, false, 2, 2},
   {1, 0, false, false, 7, 7, true, false, 4, 0},
   {2, 6, false, false, 5, 5, true, false, 2, 0},
};

// Weights are in 64ths and each table runs from 0 to 64, so the first and last index reproduce the
// endpoints exactly.
static const uint8_t weights2[4] = {0, 21, 43, 64};
static const uint8_t weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
static const uint8_t weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// A width other than 2 or 3 selects the 16-entry table, so callers must pass 2, 3 or 4.
static const uint8_t *
weights_for(int n_bits)
{
   return n_bits == 2 ? weights2 : n_bits == 3 ? weights3 : weights4;
}

/* n bits (n <= 32) at bit position pos of a 16-byte block. */
static inline uint32_t
extract_bits(const uint8_t *block, int pos, int n)
{
   // Loading the block as one integer lets a field cross byte boundaries. On a little-endian host,
   // bit 0 is the lowest bit of byte 0.
   unsigned __int128 v;
   memcpy(&v, block, 16);
   // The mask is formed in 64 bits because shifting a 32-bit one by 32 would be undefined. With n
   // = 0 the result is 0, which modes without partition bits rely on.
   return (uint32_t)(v >> pos) & (uint32_t)((1ull << n) - 1);
}

// Flips the sign bit and then subtracts its weight. For n = 5, 0x1f becomes 0x0f - 16 = -1 and
// 0x0f becomes 0x1f - 16 = 15. n must lie between 1 and 31.
static inline int32_t
sign_extend(uint32_t v, int n)
{
   const uint32_t m = 1u << (n - 1);
   return (int32_t)((v & ((1u << n) - 1)) ^ m) - (int32_t)m;
}

/* The subset of texel t and whether it carries one index bit less. */
static void
texel_subset(int n_subsets, uint32_t partition, int t, int *subset, bool *anchor)
{
   // Texel 0 anchors subset 0 in every partition. The top index bit of an anchor is not stored and
   // counts as zero, so a wrong anchor would shift all indices read after it.
   if (n_subsets == 1) {
      *subset = 0;
      *anchor = t == 0;
   } else if (n_subsets == 2) {
      *subset = (partition_table1[partition] >> (2 * t)) & 3;
      *anchor = t == 0 || t == anchor_indices[0][partition];
   } else {
      *subset = (partition_table2[partition] >> (2 * t)) & 3;
      *anchor = t == 0 || t == anchor_indices[1][partition] || t == anchor_indices[2][partition];
   }
}

/* BC7 */

static int
extract_unorm_endpoints(const struct bptc_unorm_mode *mode, const uint8_t *block, int bit_pos,
                        uint8_t endpoints[3][2][4])
{
   uint32_t v[3][2][4] = {};
   const int n = mode->n_subsets;
   // Values are grouped by component: red for every subset and endpoint, then green, then blue,
   // and alpha last.
   for (int c = 0; c < 3; c++) {
      for (int s = 0; s < n; s++) {
         for (int e = 0; e < 2; e++) {
            v[s][e][c] = extract_bits(block, bit_pos, mode->n_color_bits);
            bit_pos += mode->n_color_bits;
         }
      }
   }
   for (int s = 0; s < n && mode->n_alpha_bits; s++) {
      for (int e = 0; e < 2; e++) {
         v[s][e][3] = extract_bits(block, bit_pos, mode->n_alpha_bits);
         bit_pos += mode->n_alpha_bits;
      }
   }
   int color_bits = mode->n_color_bits, alpha_bits = mode->n_alpha_bits;
   if (mode->has_endpoint_pbits || mode->has_shared_pbits) {
      for (int s = 0; s < n; s++) {
         for (int e = 0; e < 2; e++) {
            // Own p-bits advance the position at each endpoint. A shared one advances it only at
            // endpoint 0, so endpoint 1 reads the same bit again at bit_pos - 1.
            if (mode->has_endpoint_pbits || e == 0)
               bit_pos++;
            const uint32_t p = extract_bits(block, bit_pos - 1, 1);
            for (int c = 0; c < (alpha_bits ? 4 : 3); c++)
               v[s][e][c] = v[s][e][c] << 1 | p;
         }
      }
      color_bits++;
      if (alpha_bits)
         alpha_bits++;
   }
   for (int s = 0; s < n; s++) {
      for (int e = 0; e < 2; e++) {
         for (int c = 0; c < 4; c++) {
            const int bits = c == 3 ? alpha_bits : color_bits;
            // Widens to 8 bits by repeating the top bits below the value, so that all ones becomes
            // 255. For 5 bits, 0x11 gives 0x88 | 0x04 = 0x8c. The right shift needs at least 4
            // bits; the mode table gives 5 to 8 here.
            endpoints[s][e][c] =
               bits ? (uint8_t)(v[s][e][c] << (8 - bits) | v[s][e][c] >> (2 * bits - 8)) : 255;
         }
      }
   }
   return bit_pos;
}

static void
decompress_rgba_unorm_block(const uint8_t *block, uint8_t out[16][4])
{
   // Without a mode bit in byte 0 the block becomes transparent black. The return also keeps zero
   // away from __builtin_ctz, whose result would be undefined.
   if (block[0] == 0) {
      memset(out, 0, 16 * 4);
      return;
   }
   // The mode number is a run of zero bits ended by a one: 0x50 has its lowest set bit at position
   // 4, so it is mode 4 and the next field starts at bit 5.
   const int mode_n = __builtin_ctz(block[0]);
   const struct bptc_unorm_mode *mode = &bptc_unorm_modes[mode_n];
   int pos = mode_n + 1;
   // From here each read starts where the previous one ended, so the order of these steps is the
   // block layout and must not change.
   const uint32_t partition = extract_bits(block, pos, mode->n_partition_bits);
   pos += mode->n_partition_bits;
   uint32_t rotation = 0, index_selection = 0;
   if (mode->has_rotation_bits) {
      rotation = extract_bits(block, pos, 2);
      pos += 2;
   }
   if (mode->has_index_selection_bit)
      index_selection = extract_bits(block, pos++, 1);

   uint8_t endpoints[3][2][4];
   pos = extract_unorm_endpoints(mode, block, pos, endpoints);

   int subset[16];
   uint32_t index[2][16] = {};
   for (int set = 0; set < (mode->n_secondary_index_bits ? 2 : 1); set++) {
      const int bits = set ? mode->n_secondary_index_bits : mode->n_index_bits;
      for (int t = 0; t < 16; t++) {
         bool anchor;
         texel_subset(mode->n_subsets, partition, t, &subset[t], &anchor);
         // The anchor flag subtracts one bit. In mode 4 the first set takes 16 * 2 - 1 = 31 bits
         // and the second 16 * 3 - 1 = 47.
         const int n = bits - anchor;
         index[set][t] = extract_bits(block, pos, n);
         pos += n;
      }
   }

   // With a single index set, colour and alpha share it. With two, colour uses the first and alpha
   // the second unless the selection bit exchanges them; in mode 4 that gives colour the 3-bit
   // indices.
   int color_set = 0, alpha_set = mode->n_secondary_index_bits ? 1 : 0;
   if (index_selection)
      std::swap(color_set, alpha_set);
   const int color_bits = color_set ? mode->n_secondary_index_bits : mode->n_index_bits;
   const int alpha_bits = alpha_set ? mode->n_secondary_index_bits : mode->n_index_bits;
   for (int t = 0; t < 16; t++) {
      const uint8_t(*ep)[4] = endpoints[subset[t]];
      for (int c = 0; c < 4; c++) {
         const uint32_t w = c == 3 ? weights_for(alpha_bits)[index[alpha_set][t]]
                                   : weights_for(color_bits)[index[color_set][t]];
         // Adding 32 rounds to nearest: endpoints 0 and 255 at weight 21 give (5355 + 32) >> 6 =
         // 84.
         out[t][c] = (uint8_t)(((64 - w) * ep[0][c] + w * ep[1][c] + 32) >> 6);
      }
      // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It has to follow
      // interpolation, because the exchanged channels may use different index sets.
      if (rotation)
         std::swap(out[t][3], out[t][rotation - 1]);
   }
}

/* The source difference after each row of blocks (see the header). */
static ptrdiff_t
row_skip(int width, int src_stride)
{
   // Width 10 needs 3 blocks, or 48 bytes per row. A stride of 64 then skips 16 bytes, while a
   // stride of 32 is below 4 * 10 and skips none.
   const ptrdiff_t row = 16 * (ptrdiff_t)((width + 3) / 4);
   return src_stride >= 4 * (ptrdiff_t)width && src_stride > row ? src_stride - row : 0;
}

/* Decodes every block of the rectangle with decode(block, texels) and
 * copies its clipped texels. */
template <typename T, typename Decode>
static void
bptc_walk(int width, int height, const uint8_t *src, int src_stride, T *dst, int dst_stride,
          Decode decode)
{
   if (width < 1 || height < 1)
      return;
   const ptrdiff_t skip = row_skip(width, src_stride);
   for (int y = 0; y < height; y += 4) {
      for (int x = 0; x < width; x += 4) {
         T texels[16][4];
         decode(src, texels);
         // The source position is carried from block to block instead of being computed from x and
         // y, so blocks must be visited in storage order.
         src += 16;
         // Edge blocks may hang over the rectangle: at width 10 the block at x = 8 copies only 2
         // texels per row.
         const int jn = std::min(4, height - y), in = std::min(4, width - x);
         for (int j = 0; j < jn; j++) {
            // The row offset is in bytes and is added before the cast back to T; the x offset
            // counts four components per texel.
            T *d = (T *)((uint8_t *)dst + (ptrdiff_t)(y + j) * dst_stride) + (ptrdiff_t)x * 4;
            memcpy(d, texels[4 * j], sizeof(T) * 4 * in);
         }
      }
      src += skip;
   }
}

void
decompress_rgba_unorm(int width, int height, const uint8_t *src, int src_stride, uint8_t *dst,
                      int dst_stride)
{
   bptc_walk(width, height, src, src_stride, dst, dst_stride, decompress_rgba_unorm_block);
}

/* BC6H */

static int32_t
unquantize(int32_t v, int n, bool is_signed)
{
   // Stretches n bits to the 16-bit range: for n = 10, 512 becomes (512 * 32768 + 16384) >> 9 =
   // 32800. Zero and the maximum are handled apart because the formula would give 32 and 65504
   // instead of the exact ends.
   if (!is_signed) {
      if (n >= 15 || v == 0)
         return v;
      if (v == (1 << n) - 1)
         return 0xffff;
      return ((v << 15) + 0x4000) >> (n - 1);
   }
   if (n >= 16 || v == 0)
      return v;
   const int32_t a = v < 0 ? -v : v;
   // The magnitude is capped, so at n = 10 both -511 and -512 end up as -0x7fff.
   const int32_t q = a >= (1 << (n - 1)) - 1 ? 0x7fff : ((a << 15) + 0x4000) >> (n - 1);
   return v < 0 ? -q : q;
}

static int
extract_float_endpoints(const struct bptc_float_mode *mode, const uint8_t *block, int bit_pos,
                        int32_t endpoints[4][3], bool is_signed)
{
   // Must start at zero, since a value can be split over several fields that are ORed in one bit
   // at a time.
   uint32_t raw[4][3] = {};
   for (const struct bptc_float_bitfield *f = mode->bitfields; f->endpoint >= 0; f++) {
      for (int k = 0; k < f->n_bits; k++) {
         // A reversed field with offset 10 and 2 bits sends the first block bit to bit 11 and the
         // second to bit 10.
         const int bit = f->reverse ? f->offset + f->n_bits - 1 - k : f->offset + k;
         raw[f->endpoint][f->component] |= extract_bits(block, bit_pos++, 1) << bit;
      }
   }
   const int n_endpoints = mode->n_partition_bits ? 4 : 2;
   const int n = mode->n_endpoint_bits;
   const uint32_t mask = (1u << n) - 1;
   for (int c = 0; c < 3; c++) {
      // Later endpoints are signed offsets from endpoint 0, added modulo 2^n. With n = 10, a base
      // of 1 and a 5-bit offset of 0x1e, which is -2, give 1023. Only after this wrap may the sum
      // be sign-extended and unquantized.
      for (int e = 1; e < n_endpoints && mode->transformed_endpoints; e++)
         raw[e][c] = (raw[0][c] + (uint32_t)sign_extend(raw[e][c], mode->n_delta_bits[c])) & mask;
      for (int e = 0; e < n_endpoints; e++) {
         const int32_t v = is_signed ? sign_extend(raw[e][c], n) : (int32_t)raw[e][c];
         endpoints[e][c] = unquantize(v, n, is_signed);
      }
   }
   return bit_pos;
}

// Scales so that the largest input lands on 0x7bff, the largest finite half: 0xffff * 31 >> 6 =
// 31743. The integer is then taken as the bits of a half float, which is why a negative value is
// built from its magnitude and a separate sign bit.
static float
finish_unquantize(int32_t x, bool is_signed)
{
   uint32_t h;
   if (!is_signed)
      h = (uint32_t)(x * 31) >> 6;
   else if (x < 0)
      h = 0x8000u | (uint32_t)((-x) * 31) >> 5;
   else
      h = (uint32_t)(x * 31) >> 5;
   return fmt_half_to_float((uint16_t)h);
}

static void
decompress_rgb_float_block(const uint8_t *block, float out[16][4], bool is_signed)
{
   const uint32_t b = block[0];
   // With bit 1 clear the mode takes 2 bits and selects row 0 or 1; otherwise it takes 5. Mode
   // bits 00110 give 2 + 2 * 1 = row 4.
   const int row = (b & 2) ? (int)((b & 3) + 2 * ((b >> 2) & 7)) : (int)(b & 1);
   const struct bptc_float_mode *mode = &bptc_float_modes[row];
   if (mode->reserved) {
      for (int t = 0; t < 16; t++)
         fmt_store4f(out[t], 0.0f, 0.0f, 0.0f, 1.0f);
      return;
   }
   int32_t endpoints[4][3] = {};
   int pos = extract_float_endpoints(mode, block, (b & 2) ? 5 : 2, endpoints, is_signed);
   uint32_t partition = 0;
   if (mode->n_partition_bits) {
      // Unlike in BC7, the partition number follows the endpoints, so its position is known only
      // after their fields have been consumed.
      partition = extract_bits(block, pos, mode->n_partition_bits);
      pos += mode->n_partition_bits;
   }
   const uint8_t *weights = weights_for(mode->n_index_bits);
   for (int t = 0; t < 16; t++) {
      int subset;
      bool anchor;
      texel_subset(mode->n_partition_bits ? 2 : 1, partition, t, &subset, &anchor);
      const int n = mode->n_index_bits - anchor;
      const int32_t w = weights[extract_bits(block, pos, n)];
      pos += n;
      float c[3];
      for (int k = 0; k < 3; k++) {
         // Subset s owns endpoints 2s and 2s + 1. Blending happens on the unquantized integers,
         // before they are scaled into half-float bits.
         const int32_t x = ((64 - w) * endpoints[2 * subset][k] + w * endpoints[2 * subset + 1][k] + 32) >> 6;
         c[k] = finish_unquantize(x, is_signed);
      }
      fmt_store4f(out[t], c[0], c[1], c[2], 1.0f);
   }
}

void
decompress_rgb_float(int width, int height, const uint8_t *src, int src_stride, float *dst,
                     int dst_stride, bool is_signed)
{
   // The walker calls decode with only a block and an output array, so the lambda carries the
   // signedness.
   bptc_walk(width, height, src, src_stride, dst, dst_stride,
             [is_signed](const uint8_t *block, float out[16][4]) {
                decompress_rgb_float_block(block, out, is_signed);
             });
}

/* Slot routines. The cross-form ones decode into a temporary of exactly
 * width x height texels; when it cannot be allocated the destination is
 * left untouched. */

void
util_format_bptc_rgba_unorm_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                               uint32_t src_stride, uint32_t width, uint32_t height)
{
   decompress_rgba_unorm((int)width, (int)height, src, (int)src_stride, dst, (int)dst_stride);
}

void
util_format_bptc_srgba_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                          uint32_t src_stride, uint32_t width, uint32_t height)
{
   /* The bytes stay sRGB-encoded. */
   decompress_rgba_unorm((int)width, (int)height, src, (int)src_stride, dst, (int)dst_stride);
}

// Decodes to bytes and then converts line by line. The plain and sRGB callers differ only in the
// row converter they pass.
static void
bptc_unorm_to_float(float *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride,
                    uint32_t width, uint32_t height,
                    void (*row)(void *, const uint8_t *, uint32_t))
{
   if (!width || !height)
      return;
   uint8_t *tmp = (uint8_t *)malloc((size_t)width * height * 4);
   if (!tmp)
      return;
   // The temporary is tightly packed, so its stride is width * 4 whatever the caller's dst_stride
   // is.
   decompress_rgba_unorm((int)width, (int)height, src, (int)src_stride, tmp, (int)width * 4);
   for (uint32_t y = 0; y < height; y++)
      row((uint8_t *)dst + (size_t)y * dst_stride, tmp + (size_t)y * width * 4, width);
   free(tmp);
}

void
util_format_bptc_rgba_unorm_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                              uint32_t src_stride, uint32_t width, uint32_t height)
{
   bptc_unorm_to_float(dst, dst_stride, src, src_stride, width, height,
                       util_format_r8g8b8a8_unorm_unpack_rgba_float);
}

void
util_format_bptc_srgba_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                         uint32_t src_stride, uint32_t width, uint32_t height)
{
   bptc_unorm_to_float(dst, dst_stride, src, src_stride, width, height,
                       util_format_r8g8b8a8_srgb_unpack_rgba_float);
}

void
util_format_bptc_rgb_float_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                             uint32_t src_stride, uint32_t width, uint32_t height)
{
   decompress_rgb_float((int)width, (int)height, src, (int)src_stride, dst, (int)dst_stride, true);
}

void
util_format_bptc_rgb_ufloat_unpack_rgba_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                              uint32_t src_stride, uint32_t width, uint32_t height)
{
   decompress_rgb_float((int)width, (int)height, src, (int)src_stride, dst, (int)dst_stride, false);
}

// Goes through floats at 16 bytes per texel, because the block decoder has no byte output; the
// conversion to bytes is left to the RGBA float row routine.
static void
bptc_float_to_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride,
                     uint32_t width, uint32_t height, bool is_signed)
{
   if (!width || !height)
      return;
   float *tmp = (float *)malloc((size_t)width * height * 16);
   if (!tmp)
      return;
   decompress_rgb_float((int)width, (int)height, src, (int)src_stride, tmp, (int)width * 16, is_signed);
   for (uint32_t y = 0; y < height; y++)
      util_format_r32g32b32a32_float_unpack_rgba_8unorm(dst + (size_t)y * dst_stride,
                                                        (const uint8_t *)(tmp + (size_t)y * width * 4),
                                                        width);
   free(tmp);
}

void
util_format_bptc_rgb_float_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                              uint32_t src_stride, uint32_t width, uint32_t height)
{
   bptc_float_to_8unorm(dst, dst_stride, src, src_stride, width, height, true);
}

void
util_format_bptc_rgb_ufloat_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                               uint32_t src_stride, uint32_t width, uint32_t height)
{
   bptc_float_to_8unorm(dst, dst_stride, src, src_stride, width, height, false);
}
