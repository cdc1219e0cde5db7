/* Depth and stencil formats: rows of stored pixels into float depth,
 * 32-bit unsigned normalized depth and 8-bit stencil. Z16_UNORM_S8_UINT is
 * never unpacked on the CPU: its slots stay empty. */
#include "util/format/u_format_zs.h"

#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

/* Float and 32-bit destinations advance in whole elements. */
template <typename T, typename Px>
static inline void
zs_rows(T *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, uint32_t width,
        uint32_t height, unsigned bpp, Px px)
{
   // For 4-byte elements the stride is rounded down to whole elements: 10 bytes become a step of
   // 2, or 8 bytes.
   const size_t step = sizeof(T) == 1 ? dst_stride : dst_stride / sizeof(T);
   for (uint32_t y = 0; y < height; y++) {
      // __restrict promises that source and destination rows do not overlap, so unpacking in place
      // is not allowed.
      T *__restrict d = dst;
      const uint8_t *__restrict s = src;
      for (uint32_t x = 0; x < width; x++)
         d[x] = px(s + (size_t)x * bpp);
      dst += step;
      src += src_stride;
   }
}

static inline float
z16_to_float(uint32_t d)
{
   // A 16-bit integer fits a float exactly, so only the multiplication rounds.
   return (float)d * std::bit_cast<float>(0x37800080u);
}

static inline float
z24_to_float(uint32_t d)
{
   // The product is formed in double and narrowed at the end; the factor is given as a bit
   // pattern, and changing it changes result bits.
   return (float)((double)d * std::bit_cast<double>(0x3E70000010000010ull));
}

static inline float
z32_to_float(uint32_t d)
{
   // A 32-bit value does not fit the 24-bit significand of a float, but a double holds it exactly,
   // so no precision is lost before the scaling.
   return (float)((double)d * std::bit_cast<double>(0x3DF0000000100000ull));
}

static inline uint32_t
z24_to_z32(uint32_t d)
{
   // Repeating the top byte below maps the full range: 0xffffff becomes 0xffffffff and 0x800000
   // becomes 0x80000080.
   return d << 8 | d >> 16;
}

static inline uint32_t
float_to_z32(float x)
{
   // NaN fails the first comparison and becomes 0, as do negative values. The range must be 0 to 1
   // here, since converting an out-of-range double to uint32_t is undefined.
   const float c = x > 0.0f ? (x > 1.0f ? 1.0f : x) : 0.0f;
   // Double is needed because 4294967295 would round up to 2^32 as a float, and 1.0 would then
   // overflow. The result is truncated: 0.5 gives 2147483647.
   return (uint32_t)((double)c * 4294967295.0);
}

static inline float
ld_float(const uint8_t *p)
{
   return std::bit_cast<float>(fmt_ld32(p));
}

static inline uint32_t
ld24(const uint8_t *p)
{
   // Built from three single bytes, since a 32-bit load would read past the last pixel of a row.
   return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
}

/* Whole-row copies for the formats stored as their working form. */
static void
copy_rows(uint8_t *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride,
          size_t row_bytes, uint32_t height)
{
   for (uint32_t y = 0; y < height; y++) {
      memcpy(dst, src, row_bytes);
      dst += dst_stride;
      src += src_stride;
   }
}

// expr sees p, the first byte of the stored pixel, and its value is converted to T by the lambda's
// return type.
#define ZS_ROUTINE(fn, T, bpp, expr)                                                             \
   void fn(T *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, uint32_t width, \
           uint32_t height)                                                                      \
   {                                                                                             \
      zs_rows(dst, dst_stride, src, src_stride, width, height, bpp,                              \
              [](const uint8_t *p) -> T { return expr; });                                       \
   }

/* S8_UINT, Z32_UNORM and Z32_FLOAT move whole rows. */
void
util_format_s8_uint_unpack_s_8uint(uint8_t *dst, uint32_t dst_stride, const uint8_t *src,
                                   uint32_t src_stride, uint32_t width, uint32_t height)
{
   if (width)
      copy_rows(dst, dst_stride, src, src_stride, width, height);
}

void
util_format_z32_unorm_unpack_z_32unorm(uint32_t *dst, uint32_t dst_stride, const uint8_t *src,
                                       uint32_t src_stride, uint32_t width, uint32_t height)
{
   // The mask rounds the stride down to whole elements, in step with what zs_rows does for 4-byte
   // types.
   if (width)
      copy_rows((uint8_t *)dst, dst_stride & ~3u, src, src_stride, (size_t)width * 4, height);
}

void
util_format_z32_float_unpack_z_float(float *dst, uint32_t dst_stride, const uint8_t *src,
                                     uint32_t src_stride, uint32_t width, uint32_t height)
{
   if (width)
      copy_rows((uint8_t *)dst, dst_stride & ~3u, src, src_stride, (size_t)width * 4, height);
}

// The 32-bit depth results repeat the top bits of the depth below it. For 16 bits, 0x8000 * 65537
// is 0x80008000. With depth in the low 24 bits, the shift by 8 pushes the top byte out and bits 16
// to 23 fill the gap: 0x7f800000 gives 0x80000080. With depth in the high 24 bits, the low byte is
// masked off and replaced by the top one: 0x8000007f also gives 0x80000080.
ZS_ROUTINE(util_format_z16_unorm_unpack_z_float, float, 2, z16_to_float(fmt_ld16(p)))
ZS_ROUTINE(util_format_z16_unorm_unpack_z_32unorm, uint32_t, 2, fmt_ld16(p) * 65537u)
ZS_ROUTINE(util_format_z32_unorm_unpack_z_float, float, 4, z32_to_float(fmt_ld32(p)))
ZS_ROUTINE(util_format_z32_float_unpack_z_32unorm, uint32_t, 4, float_to_z32(ld_float(p)))

ZS_ROUTINE(util_format_z24_unorm_s8_uint_unpack_z_float, float, 4, z24_to_float(fmt_ld32(p) & 0xffffffu))
ZS_ROUTINE(util_format_z24_unorm_s8_uint_unpack_z_32unorm, uint32_t, 4,
           fmt_ld32(p) << 8 | ((fmt_ld32(p) >> 16) & 0xffu))
ZS_ROUTINE(util_format_z24_unorm_s8_uint_unpack_s_8uint, uint8_t, 4, p[3])
ZS_ROUTINE(util_format_s8_uint_z24_unorm_unpack_z_float, float, 4, z24_to_float(fmt_ld32(p) >> 8))
ZS_ROUTINE(util_format_s8_uint_z24_unorm_unpack_z_32unorm, uint32_t, 4,
           (fmt_ld32(p) & 0xffffff00u) | fmt_ld32(p) >> 24)
ZS_ROUTINE(util_format_s8_uint_z24_unorm_unpack_s_8uint, uint8_t, 4, p[0])

ZS_ROUTINE(util_format_z24x8_unorm_unpack_z_float, float, 4, z24_to_float(fmt_ld32(p) & 0xffffffu))
ZS_ROUTINE(util_format_z24x8_unorm_unpack_z_32unorm, uint32_t, 4,
           fmt_ld32(p) << 8 | ((fmt_ld32(p) >> 16) & 0xffu))
ZS_ROUTINE(util_format_x8z24_unorm_unpack_z_float, float, 4, z24_to_float(fmt_ld32(p) >> 8))
ZS_ROUTINE(util_format_x8z24_unorm_unpack_z_32unorm, uint32_t, 4,
           (fmt_ld32(p) & 0xffffff00u) | fmt_ld32(p) >> 24)
ZS_ROUTINE(util_format_x24s8_uint_unpack_s_8uint, uint8_t, 4, p[3])
ZS_ROUTINE(util_format_s8x24_uint_unpack_s_8uint, uint8_t, 4, p[0])

ZS_ROUTINE(util_format_z24_unorm_packed_unpack_z_float, float, 3, z24_to_float(ld24(p)))
ZS_ROUTINE(util_format_z24_unorm_packed_unpack_z_32unorm, uint32_t, 3, z24_to_z32(ld24(p)))

ZS_ROUTINE(util_format_z32_float_s8x24_uint_unpack_z_float, float, 8, ld_float(p))
ZS_ROUTINE(util_format_z32_float_s8x24_uint_unpack_z_32unorm, uint32_t, 8, float_to_z32(ld_float(p)))
ZS_ROUTINE(util_format_z32_float_s8x24_uint_unpack_s_8uint, uint8_t, 8, p[4])
ZS_ROUTINE(util_format_x32_s8x24_uint_unpack_s_8uint, uint8_t, 8, p[4])

void
util_format_z24x8_unorm_pack_z_float(uint8_t *dst, uint32_t dst_stride, const float *src,
                                     uint32_t src_stride, uint32_t width, uint32_t height)
{
   for (uint32_t y = 0; y < height; y++) {
      for (uint32_t x = 0; x < width; x++) {
         // Double keeps the product exact enough for 1.0 to give 16777215, or 0xffffff.
         const double p = (double)src[x] * 16777215.0;
         /* Negative and NaN give 0, beyond 32 bits saturates; then the low 24 bits. */
         const uint32_t z = !(p > 0.0) ? 0 : p >= 4294967296.0 ? 0xffffffffu : (uint32_t)p;
         // Depth above 1 wraps instead of saturating: 2.0 gives 0x1fffffe, stored as 0xfffffe. The
         // mask also leaves the unused top byte 0.
         const uint32_t w = z & 0xffffffu;
         memcpy(dst + (size_t)x * 4, &w, 4);
      }
      dst += dst_stride;
      src += src_stride / 4;
   }
}
