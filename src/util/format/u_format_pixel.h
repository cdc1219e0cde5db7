/* Internal helpers of the hand-written pixel decoders: little-endian loads,
 * the float-to-8-bit rule and the walk over the blocks of a rectangle. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cmath>

/* Routines with fused multiply-adds get an FMA clone on x86-64, whose
 * baseline ISA would call the C library for every one; the results are the
 * same bits either way. */
/* ThreadSanitizer builds go without: the clones' resolvers run before the
 * sanitizer's runtime is up and crash the program at load. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__FMA__) && !defined(__SANITIZE_THREAD__)
#define FMT_FMA_CLONES __attribute__((target_clones("default", "fma")))
#else
#define FMT_FMA_CLONES
#endif

static inline uint32_t fmt_ld16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static inline uint32_t fmt_ld32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline uint64_t fmt_ld64(const uint8_t *p) { uint64_t v; memcpy(&v, p, 8); return v; }

/* The product by this constant, not a division by 255, is the conversion. */
static constexpr float fmt_k255 = 1.0f / 255.0f;

/* x * 255 rounded once to nearest-even: the fused product lands in
 * [32768, 32769), whose single-precision step is 1/256. */
static inline uint32_t
fmt_float_to_unorm8(float x)
{
   /* NaN and x <= 0 clamp to 0; 1.0 lands on 32768 + 255/256. */
   const float c = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
   return std::bit_cast<uint32_t>(std::fma(c, 0.99609375f, 32768.0f)) & 0xffu;
}

/* Exact binary16 to binary32 without branches (so rows vectorize) and
 * without subnormal float operands (slow on some CPUs): normal values
 * rebias their exponent, subnormals convert their integer mantissa. */
static inline float
fmt_half_to_float(uint16_t h)
{
   const uint32_t mag = (uint32_t)(h & 0x7fffu) << 13;
   const uint32_t exp = h & 0x7c00u;
   const uint32_t normal = mag + (112u << 23);
   const uint32_t sub = std::bit_cast<uint32_t>((float)(h & 0x3ffu) * 0x1p-24f);
   const uint32_t special = mag | 0x7f800000u;
   const uint32_t is_special = 0u - (uint32_t)(exp == 0x7c00u);
   const uint32_t is_sub = 0u - (uint32_t)(exp == 0);
   const uint32_t bits = (special & is_special) | (sub & is_sub) | (normal & ~(is_special | is_sub));
   return std::bit_cast<float>(bits | (uint32_t)(h & 0x8000u) << 16);
}

static inline void
fmt_store4f(float *d, float r, float g, float b, float a)
{
   d[0] = r;
   d[1] = g;
   d[2] = b;
   d[3] = a;
}

static inline void
fmt_store4b(uint8_t *d, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
   d[0] = (uint8_t)r;
   d[1] = (uint8_t)g;
   d[2] = (uint8_t)b;
   d[3] = (uint8_t)a;
}

/* Calls texel(block, i, j, out) for every texel of a width x height
 * rectangle of bw x bh blocks; out holds four T. Texels of partial blocks
 * outside the rectangle are never visited. */
template <typename T, typename Texel>
static inline void
fmt_block_rect(T *dst, uint32_t dst_stride, const uint8_t *src, uint32_t src_stride, uint32_t width,
               uint32_t height, uint32_t bw, uint32_t bh, uint32_t block_bytes, Texel &&texel)
{
   for (uint32_t y = 0; y < height; y += bh) {
      const uint8_t *row = src + (size_t)(y / bh) * src_stride;
      const uint32_t jn = std::min(bh, height - y);
      for (uint32_t x = 0; x < width; x += bw) {
         const uint8_t *blk = row + (size_t)(x / bw) * block_bytes;
         const uint32_t in = std::min(bw, width - x);
         for (uint32_t j = 0; j < jn; j++) {
            T *d = (T *)((uint8_t *)dst + (size_t)(y + j) * dst_stride) + (size_t)x * 4;
            for (uint32_t i = 0; i < in; i++)
               texel(blk, i, j, d + 4 * i);
         }
      }
   }
}
