/* Shared helpers of the decoder tests: random bytes, bit fields, and the
 * canary check that a rectangle routine writes exactly its texels. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/format/u_format.h"

namespace fmt_test {

struct rng {
   uint64_t s;
   uint32_t next()
   {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return (uint32_t)(s >> 16);
   }
   std::vector<uint8_t> bytes(size_t n)
   {
      std::vector<uint8_t> v(n);
      for (uint8_t &b : v)
         b = (uint8_t)next();
      return v;
   }
};

inline void
put_bits(uint8_t *p, unsigned pos, unsigned n, uint64_t v)
{
   for (unsigned b = 0; b < n; b++) {
      uint8_t &byte = p[(pos + b) / 8];
      const uint8_t bit = (uint8_t)(1u << ((pos + b) % 8));
      byte = ((v >> b) & 1) ? (byte | bit) : (byte & ~bit);
   }
}

inline uint32_t
float_bits(float f)
{
   uint32_t u;
   memcpy(&u, &f, 4);
   return u;
}

inline float
bits_float(uint32_t u)
{
   float f;
   memcpy(&f, &u, 4);
   return f;
}

/* Source bytes for a width x height rectangle of format f: exactly the
 * blocks it covers, rows of blocks packed. */
inline uint32_t
src_stride_of(enum pipe_format f, uint32_t width)
{
   const util_format_description_record *d = util_format_description(f);
   return (width + d->block_width - 1) / d->block_width * (d->block_bits / 8);
}

inline size_t
src_size_of(enum pipe_format f, uint32_t width, uint32_t height)
{
   const util_format_description_record *d = util_format_description(f);
   return (size_t)src_stride_of(f, width) * ((height + d->block_height - 1) / d->block_height);
}

/* Runs a rectangle routine into two destinations prefilled with different
 * canaries, with a wider stride and spare rows: texels inside the rectangle
 * must agree (they were written), every other byte must keep its canary.
 * texel_bytes is 4 (bytes) or 16 (floats); the result holds the texels. */
template <typename T, typename Fn>
std::vector<uint8_t>
canary_rect(Fn fn, const uint8_t *src, uint32_t src_stride, uint32_t width, uint32_t height)
{
   const size_t texel = 4 * sizeof(T);
   const uint32_t pitch = (uint32_t)((width + 3) * texel);
   const size_t size = (size_t)pitch * (height + 2);
   std::vector<uint8_t> a(size + 16), b(size + 16);
   memset(a.data(), 0xa5, a.size());
   memset(b.data(), 0x5a, b.size());
   /* 16-byte aligned views for float destinations. */
   auto align = [](std::vector<uint8_t> &v) {
      return (uint8_t *)(((uintptr_t)v.data() + 15) & ~(uintptr_t)15);
   };
   uint8_t *pa = align(a), *pb = align(b);
   fn((T *)pa, pitch, src, src_stride, width, height);
   fn((T *)pb, pitch, src, src_stride, width, height);
   std::vector<uint8_t> out((size_t)width * height * texel);
   size_t wrong_outside = 0, unwritten = 0;
   for (size_t off = 0; off < size; off++) {
      const size_t row = off / pitch, col = off % pitch;
      if (row < height && col < width * texel) {
         unwritten += pa[off] != pb[off];
         out[row * width * texel + col] = pa[off];
      } else {
         wrong_outside += pa[off] != 0xa5 || pb[off] != 0x5a;
      }
   }
   EXPECT_EQ(unwritten, 0u) << width << "x" << height;
   EXPECT_EQ(wrong_outside, 0u) << width << "x" << height;
   return out;
}

} // namespace fmt_test
