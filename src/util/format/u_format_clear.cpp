#include "util/format/u_format_clear.h"

#include <algorithm>
#include <bit>
#include <cmath>

/* Non-negative floats order like their bit patterns, so the clamp and the
 * maximum work on patterns. */
static uint32_t
rgb9e5_clamp(float f)
{
   const uint32_t u = std::bit_cast<uint32_t>(f);
   if (u > 0x7f800000u) /* NaN or a set sign bit */
      return 0;
   return std::min(u, 0x477f8000u); /* 65408.0 = 511 * 2^7 */
}

uint32_t
float3_to_rgb9e5(const float rgb[3])
{
   const uint32_t c[3] = {rgb9e5_clamp(rgb[0]), rgb9e5_clamp(rgb[1]), rgb9e5_clamp(rgb[2])};
   uint32_t max = std::max({c[0], c[1], c[2]});
   /* Round the maximum at its ninth significant bit; it may carry into the exponent. */
   max += max & 0x4000u;
   const uint32_t exp = std::max<uint32_t>(max >> 23, 111);
   const float scale = std::bit_cast<float>((263 - exp) << 23); /* 2^(136 - exp) */
   uint32_t word = (exp - 111) << 27;
   for (unsigned i = 0; i < 3; i++) {
      const uint32_t m = (uint32_t)(std::bit_cast<float>(c[i]) * scale);
      word |= ((m >> 1) + (m & 1)) << (9 * i);
   }
   return word;
}

static uint32_t
small_float(float x, unsigned mbits)
{
   const uint32_t u = std::bit_cast<uint32_t>(x);
   const uint32_t e = (u >> 23) & 0xffu;
   const uint32_t one = 1u << mbits;
   if (e == 0xff) {
      if (u & 0x7fffffu)
         return 31u << mbits | 1;
      return (u >> 31) ? 0 : 31u << mbits;
   }
   if (u >> 31)
      return 0;
   const float max = mbits == 6 ? 65024.0f : 64512.0f;
   if (x > max)
      return 30u << mbits | (one - 1);
   if (e < 113) {
      const uint32_t q = (uint32_t)std::rint(std::ldexp(x, 14 + mbits));
      return std::min(q, one); /* a carry gives the smallest normal value */
   }
   const uint32_t q = (uint32_t)std::rint(std::ldexp(x, (int)(127 + mbits) - (int)e));
   if (q == 2 * one)
      return (e - 111) << mbits;
   return (e - 112) << mbits | (q & (one - 1));
}

uint32_t
float3_to_r11g11b10f(const float rgb[3])
{
   return small_float(rgb[0], 6) | small_float(rgb[1], 6) << 11 | small_float(rgb[2], 5) << 22;
}
