/* Packed 4:2:2 formats: one 32-bit block per pixel pair, one channel per
 * pixel and two shared. YUV is limited-range BT.601; the float and 8-bit
 * paths are computed independently (see the constants below). */
#include "util/format/u_format.h"
#include "util/format/u_format_pixel.h"

/* Byte positions inside the block: the two per-pixel values and the two
 * shared ones (U then V, or R then B). */
struct layout422 {
   uint8_t first, second, a, b;
};

// Here a is red and b is blue, with the two greens at the odd bytes. The positions equal those of
// UYVY; only the meaning of the values differs.
static constexpr layout422 RGBG = {1, 3, 0, 2}; /* R8G8_B8G8: R G0 B G1 */
static constexpr layout422 UYVY = {1, 3, 0, 2};
static constexpr layout422 VYUY = {1, 3, 2, 0};
static constexpr layout422 YUYV = {0, 2, 1, 3};
static constexpr layout422 YVYU = {0, 2, 3, 1};

/* Calls px(out, per-pixel value, shared a, shared b) for each pixel; an odd
 * last pixel takes the first value of the next block. */
template <typename T, typename Px>
static void
walk422(T *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, uint32_t width,
        uint32_t height, layout422 l, Px px)
{
   for (uint32_t y = 0; y < height; y++) {
      // Strides are in bytes, so the row address is formed on a byte pointer before the cast back
      // to T.
      T *d = (T *)((uint8_t *)dst + (size_t)y * dst_stride);
      const uint8_t *s = src + (size_t)y * src_stride;
      for (uint32_t x = 0; x < width; x += 2) {
         const uint8_t *blk = s + (size_t)(x / 2) * 4;
         px(d + 4 * (size_t)x, blk[l.first], blk[l.a], blk[l.b]);
         // With width 5 the last step has x = 4: it reads block 2 and writes pixel 4 only. A
         // source row therefore has to hold (width + 1) / 2 whole blocks.
         if (x + 1 < width)
            px(d + 4 * (size_t)(x + 1), blk[l.second], blk[l.a], blk[l.b]);
      }
   }
}

static inline uint8_t
clamp8(int32_t v)
{
   // The clamp has to precede the narrowing, or 256 would wrap to 0.
   return (uint8_t)std::clamp(v, 0, 255);
}

static void
yuv_to_8unorm(uint8_t *d, uint32_t Y, uint32_t U, uint32_t V)
{
   // 4640 is 298 * 16 - 128: the black level of 16 and the rounding half for the later shift by 8
   // are folded into one constant. With neutral chroma, Y = 16 gives 128 >> 8 = 0 and Y = 235
   // gives 65390 >> 8 = 255. Y = 0 gives a negative sum, which clamp8 turns into 0.
   const int32_t c = 298 * (int32_t)Y - 4640, dd = (int32_t)U - 128, e = (int32_t)V - 128;
   fmt_store4b(d, clamp8((c + 409 * e) >> 8), clamp8((c - 100 * dd - 208 * e) >> 8),
               clamp8((c + 516 * dd) >> 8), 255);
}

static void
yuv_to_float(float *d, uint32_t Y, uint32_t U, uint32_t V)
{
   // Nothing is clamped on this path, unlike the 8-bit one: Y = 255 with neutral chroma gives
   // about 1.09, and Y = 0 about -0.07.
   const float y = (float)Y - 16.0f, u = (float)U - 128.0f, v = (float)V - 128.0f;
   const float luma = 255.0f / 219.0f; /* 1.1643835 */
   // Each fma rounds once, so the nesting and operand order fix the last bits of the result.
   // Rewriting these as separate products and sums can change them.
   const float r = std::fma(luma, y, 1.596f * v);
   const float g = std::fma(-0.813f, v, std::fma(luma, y, -0.391f * u));
   const float b = std::fma(luma, y, 2.018f * u);
   fmt_store4f(d, r * fmt_k255, g * fmt_k255, b * fmt_k255, 1.0f);
}

// The lambdas take their arguments in the order in which walk422 passes them: per-pixel value,
// shared a, shared b. The layout puts U in a and V in b, so one converter serves every byte order.
#define YUV_FORMAT(name, layout)                                                                \
   void util_format_##name##_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride,              \
                                                const uint8_t *src, uint32_t src_stride,        \
                                                uint32_t width, uint32_t height)                \
   {                                                                                            \
      walk422(dst, dst_stride, src, src_stride, width, height, layout,                          \
              [](uint8_t *d, uint32_t y, uint32_t u, uint32_t v) { yuv_to_8unorm(d, y, u, v); }); \
   }                                                                                            \
   FMT_FMA_CLONES void util_format_##name##_unpack_rgba_float(float *dst, uint32_t dst_stride,  \
                                               const uint8_t *src, uint32_t src_stride,         \
                                               uint32_t width, uint32_t height)                 \
   {                                                                                            \
      walk422(dst, dst_stride, src, src_stride, width, height, layout,                          \
              [](float *d, uint32_t y, uint32_t u, uint32_t v) { yuv_to_float(d, y, u, v); });   \
   }

YUV_FORMAT(u8y8v8y8_422_unorm, UYVY)
YUV_FORMAT(v8y8u8y8_422_unorm, VYUY)
YUV_FORMAT(y8u8y8v8_422_unorm, YUYV)
YUV_FORMAT(y8v8y8u8_422_unorm, YVYU)

void
util_format_r8g8_b8g8_422_unorm_unpack_rgba_8unorm(uint8_t *dst, uint32_t dst_stride,
                                                   const uint8_t *src, uint32_t src_stride,
                                                   uint32_t width, uint32_t height)
{
   // The per-pixel value is green, so the lambda receives g first and reorders to R, G, B when
   // storing.
   walk422(dst, dst_stride, src, src_stride, width, height, RGBG,
           [](uint8_t *d, uint32_t g, uint32_t r, uint32_t b) { fmt_store4b(d, r, g, b, 255); });
}

void
util_format_r8g8_b8g8_422_unorm_unpack_rgba_float(float *dst, uint32_t dst_stride,
                                                  const uint8_t *src, uint32_t src_stride,
                                                  uint32_t width, uint32_t height)
{
   walk422(dst, dst_stride, src, src_stride, width, height, RGBG,
           [](float *d, uint32_t g, uint32_t r, uint32_t b) {
              // The stored bytes are only scaled; no colour conversion applies to this format.
              fmt_store4f(d, r * fmt_k255, g * fmt_k255, b * fmt_k255, 1.0f);
           });
}
