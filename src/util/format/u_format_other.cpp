/* Row conversions of the colour formats whose pixels are not independent
 * plain channels: shared-exponent RGB9E5, packed small floats R11G11B10,
 * two-channel normals R8G8Bx with derived blue, and 10-bit values in the
 * high bits of 16-bit containers. */
#include "util/format/u_format_other.h"

#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

/* One unsigned small float with a 5-bit exponent of bias 15 and an m-bit
 * mantissa. Normal values rebias into single precision; denormals are
 * exact integer products. */
static inline float
other_small_float(uint32_t e, uint32_t mant, unsigned mbits)
{
   if (e == 31)
      return std::bit_cast<float>(0x7f800000u | mant);
   if (e == 0)
      return (float)mant * std::bit_cast<float>((uint32_t)(127 - 14 - mbits) << 23);
   return std::bit_cast<float>((e + 112) << 23 | mant << (23 - mbits));
}

void
r11g11b10f_to_float3(uint32_t w, float rgb[3])
{
   rgb[0] = other_small_float((w >> 6) & 0x1f, w & 0x3f, 6);
   rgb[1] = other_small_float((w >> 17) & 0x1f, (w >> 11) & 0x3f, 6);
   rgb[2] = other_small_float(w >> 27, (w >> 22) & 0x1f, 5);
}

static inline void
rgb9e5_to_float3(uint32_t w, float rgb[3])
{
   const float scale = std::bit_cast<float>((w >> 27) * (1u << 23) + 0x33800000u);
   rgb[0] = (float)(w & 0x1ff) * scale;
   rgb[1] = (float)((w >> 9) & 0x1ff) * scale;
   rgb[2] = (float)((w >> 18) & 0x1ff) * scale;
}

/* The float and 8-bit row routines of a format from its per-pixel decoder
 * into three floats plus alpha. */
#define FLOAT3_FORMAT(name, bpp, decode)                                                        \
   void util_format_##name##_unpack_rgba_float(void *dst, const uint8_t *src, uint32_t width)   \
   {                                                                                            \
      float *d = (float *)dst;                                                                  \
      for (uint32_t x = 0; x < width; x++) {                                                    \
         float c[3];                                                                            \
         decode(fmt_ld32(src + (size_t)x * bpp), c);                                            \
         fmt_store4f(d + 4 * (size_t)x, c[0], c[1], c[2], 1.0f);                                \
      }                                                                                         \
   }                                                                                            \
   FMT_FMA_CLONES void util_format_##name##_unpack_rgba_8unorm(uint8_t *dst, const uint8_t *src,  \
                                                               uint32_t width)                  \
   {                                                                                            \
      for (uint32_t x = 0; x < width; x++) {                                                    \
         float c[3];                                                                            \
         decode(fmt_ld32(src + (size_t)x * bpp), c);                                            \
         fmt_store4b(dst + 4 * (size_t)x, fmt_float_to_unorm8(c[0]), fmt_float_to_unorm8(c[1]), \
                     fmt_float_to_unorm8(c[2]), 255);                                           \
      }                                                                                         \
   }

FLOAT3_FORMAT(r9g9b9e5_float, 4, rgb9e5_to_float3)
FLOAT3_FORMAT(r11g11b10_float, 4, r11g11b10f_to_float3)

/* Blue of a unit normal from its signed red and green bytes, as 8 bits. */
static inline uint32_t
r8g8bx_blue8(int32_t r, int32_t g)
{
   const int32_t radicand = 16129 - r * r - g * g;
   const uint32_t b = radicand < 0 ? 0 : (uint32_t)std::sqrt((float)radicand);
   return b * 255 / 127;
}

void
util_format_r8g8bx_snorm_unpack_rgba_float(void *dst, const uint8_t *src, uint32_t width)
{
   const float k127 = 1.0f / 127.0f;
   float *d = (float *)dst;
   for (uint32_t x = 0; x < width; x++) {
      const int32_t r = (int8_t)src[2 * x], g = (int8_t)src[2 * x + 1];
      fmt_store4f(d + 4 * (size_t)x, (float)r * k127, (float)g * k127,
                  (float)r8g8bx_blue8(r, g) * fmt_k255, 1.0f);
   }
}

void
util_format_r8g8bx_snorm_unpack_rgba_8unorm(uint8_t *dst, const uint8_t *src, uint32_t width)
{
   for (uint32_t x = 0; x < width; x++) {
      const int32_t r = (int8_t)src[2 * x], g = (int8_t)src[2 * x + 1];
      fmt_store4b(dst + 4 * (size_t)x, (uint32_t)std::max(r, 0) * 255 / 127,
                  (uint32_t)std::max(g, 0) * 255 / 127, r8g8bx_blue8(r, g), 255);
   }
}

void
util_format_x6r10x6g10x6b10x6a10_unorm_unpack_rgba_float(void *dst, const uint8_t *src,
                                                         uint32_t width)
{
   const float k1023 = 1.0f / 1023.0f;
   float *d = (float *)dst;
   for (size_t k = 0; k < (size_t)width * 4; k++)
      d[k] = (float)(fmt_ld16(src + 2 * k) >> 6) * k1023;
}

void
util_format_x6r10x6g10x6b10x6a10_unorm_unpack_rgba_8unorm(uint8_t *dst, const uint8_t *src,
                                                          uint32_t width)
{
   for (size_t k = 0; k < (size_t)width * 4; k++)
      dst[k] = (uint8_t)((fmt_ld16(src + 2 * k) >> 6) * 255 / 1023);
}
