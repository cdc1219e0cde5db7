/*
 * Checks that float colours encode to exact bit patterns, by three routes: words worked out by
 * hand, encoding back what was decoded, and comparison with small decoders written here. pack1
 * carries the hand-worked cases by sending one pixel through a rectangle packer. The round trip
 * runs the library's unpacker first and the packer second, so a failure there can come from either
 * side. The clear tests need no unpacker: they build exact inputs from codes and expect the same
 * codes again. Expected words assume a little-endian host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/format/u_format.h"
#include "util/format/u_format_clear.h"

namespace u_format_pack_test {

namespace {

using pack_fn = void (*)(uint8_t *, uint32_t, const float *, uint32_t, uint32_t, uint32_t);

// Packs a 1x1 rectangle, for which strides of 0 are enough. The word starts at zero, so a format
// narrower than 64 bits leaves the upper bits clear and a test can compare the whole value. A
// pixel of more than 8 bytes would overrun it.
uint64_t
pack1(pack_fn fn, float r, float g, float b, float a)
{
   const float src[4] = {r, g, b, a};
   uint64_t out = 0;
   fn((uint8_t *)&out, 0, src, 0, 1, 1);
   return out;
}

const float NaN = std::nanf("");

} // namespace

TEST(FormatPack, Encodings)
{
   // With one alpha bit, 0.5 * 1 is a tie and goes to the even code 0, while the next float above
   // 0.5 gives 1. The shift by 15 isolates that bit.
   EXPECT_EQ(pack1(util_format_r5g5b5a1_unorm_pack_rgba_float, 0, 0, 0, 0.5f) >> 15, 0u);
   EXPECT_EQ(pack1(util_format_r5g5b5a1_unorm_pack_rgba_float, 0, 0, 0, 0.50000006f) >> 15, 1u);
   // 0.5 * 31 = 15.5 is also a tie, and here the even neighbour is the upper one, 16.
   EXPECT_EQ(pack1(util_format_r5g5b5a1_unorm_pack_rgba_float, 0.5f, 0, 0, 0), 16u);
   // From the low byte up: 127.5 rounds to 128 (0x80), NaN and -0.0 give 0, and 2.0 is clamped to
   // 255.
   EXPECT_EQ(pack1(util_format_r8g8b8a8_unorm_pack_rgba_float, 0.5f, NaN, -0.0f, 2.0f), 0xff000080u);
   // Signed channels clamp to -127 (0x81), not -128. NaN lands on that lower bound too, unlike the
   // unsigned case where it gives 0. 0.5 * 127 = 63.5 rounds to 64 (0x40).
   EXPECT_EQ(pack1(util_format_r8g8b8a8_snorm_pack_rgba_float, -1.0f, NaN, -1.5f, 0.5f), 0x40818181u);
   EXPECT_EQ(pack1(util_format_r16g16b16a16_snorm_pack_rgba_float, -1.0f, NaN, 1.5f, -0.5f), 0xc0007fff80018001ull);
   EXPECT_EQ(pack1(util_format_r16g16b16a16_unorm_pack_rgba_float, 0.5f, NaN, 1.0f, -1.0f), 0x0000ffff00008000ull);
   // 65520 lies halfway between 65504, the largest half float, and 65536, and must stay finite as
   // 0x7bff. 1 + 2^-11 is half a step above 1.0 and drops back to 0x3c00, and -2^-25 becomes a
   // zero that keeps its sign, 0x8000.
   EXPECT_EQ(pack1(util_format_r16g16b16a16_float_pack_rgba_float, 65520.0f, 1 + 0x1p-10f, 1 + 0x1p-11f, -0x1p-25f),
             0x80003c003c017bffull);
   // 1e-8 is less than half of the smallest half-float subnormal, 2^-24 or about 6e-8, so alpha
   // becomes 0. NaN is checked only by its class, exponent all ones and mantissa not zero, since
   // its payload is not fixed.
   const uint64_t special = pack1(util_format_r16g16b16a16_float_pack_rgba_float, INFINITY, NaN, -INFINITY, 1e-8f);
   EXPECT_EQ(special & 0xffff, 0x7c00u);
   EXPECT_EQ((special >> 16 & 0x7c00), 0x7c00u);
   EXPECT_NE((special >> 16 & 0x3ff), 0u);
   EXPECT_EQ(special >> 32, 0x0000fc00u);
   // 0.5 * 1023 = 511.5 gives 512 in each colour field and 0.5 * 3 = 1.5 gives 2 in alpha: 0x200 |
   // 0x200 << 10 | 0x200 << 20 | 2 << 30.
   EXPECT_EQ(pack1(util_format_r10g10b10a2_unorm_pack_rgba_float, 0.5f, 0.5f, 0.5f, 0.5f), 0xa0080200u);
   EXPECT_EQ(pack1(util_format_r5g6b5_unorm_pack_rgba_float, 0.5f, 0.5f, 0.5f, 0.0f), 0x8410u);
   EXPECT_EQ(pack1(util_format_r4g4b4a4_unorm_pack_rgba_float, 0.5f, 1.0f, 0.0f, 0.25f), 0x40f8u);
   EXPECT_EQ(pack1(util_format_a8_unorm_pack_rgba_float, 1, 1, 1, 0.5f), 0x80u);
   /* The byte rule is one rounding of x * 255: the float nearest 0.5/255 lies above it. */
   EXPECT_EQ(pack1(util_format_a8_unorm_pack_rgba_float, 0, 0, 0, std::bit_cast<float>(0x3b008081u)), 1u);
}

TEST(FormatPack, RectangleWalk)
{
   uint8_t dst[64];
   memset(dst, 0xee, sizeof(dst));
   const float src[64] = {1, 1, 1, 1};
   // A zero width or a zero height must leave the destination alone, even when the other dimension
   // is 3.
   util_format_r8g8b8a8_unorm_pack_rgba_float(dst, 4, src, 16, 0, 3);
   util_format_r8g8b8a8_unorm_pack_rgba_float(dst, 4, src, 16, 3, 0);
   for (uint8_t b : dst)
      ASSERT_EQ(b, 0xee);

   /* A source stride of 30 bytes advances 28 bytes (7 floats) per row. */
   float rows[21] = {};
   // Each float differs from the others, so a row that starts at the wrong place yields wrong
   // bytes. Row 1 must start at index 7: 7/32 * 255 = 55.8, stored as 56.
   for (unsigned i = 0; i < 21; i++)
      rows[i] = i / 32.0f;
   util_format_r8g8b8a8_unorm_pack_rgba_float(dst, 8, rows, 30, 1, 3);
   for (unsigned y = 0; y < 3; y++) {
      for (unsigned c = 0; c < 4; c++)
         EXPECT_EQ(dst[y * 8 + c], (uint8_t)std::rint(rows[y * 7 + c] * 255.0)) << y << " " << c;
      EXPECT_EQ(dst[y * 8 + 4], 0xee); /* untouched between rows */
   }
}

/* Codes whose float value is exact pack back to themselves. */
TEST(FormatPack, RoundTrips)
{
   const struct {
      enum pipe_format f;
      pack_fn pack;
   } formats[] = {
      {PIPE_FORMAT_R5G5B5A1_UNORM, util_format_r5g5b5a1_unorm_pack_rgba_float},
      {PIPE_FORMAT_R4G4B4A4_UNORM, util_format_r4g4b4a4_unorm_pack_rgba_float},
      {PIPE_FORMAT_R5G6B5_UNORM, util_format_r5g6b5_unorm_pack_rgba_float},
      {PIPE_FORMAT_R10G10B10A2_UNORM, util_format_r10g10b10a2_unorm_pack_rgba_float},
      {PIPE_FORMAT_A8_UNORM, util_format_a8_unorm_pack_rgba_float},
      {PIPE_FORMAT_R8G8B8A8_UNORM, util_format_r8g8b8a8_unorm_pack_rgba_float},
      {PIPE_FORMAT_R8G8B8A8_SNORM, util_format_r8g8b8a8_snorm_pack_rgba_float},
      {PIPE_FORMAT_R16G16B16A16_UNORM, util_format_r16g16b16a16_unorm_pack_rgba_float},
      {PIPE_FORMAT_R16G16B16A16_SNORM, util_format_r16g16b16a16_snorm_pack_rgba_float},
      {PIPE_FORMAT_R16G16B16A16_FLOAT, util_format_r16g16b16a16_float_pack_rgba_float},
   };
   for (const auto &t : formats) {
      const auto *d = util_format_description(t.f);
      const unsigned bpp = d->block_bits / 8;
      /* Each channel runs through all its codes, the others hold a rotated copy. */
      for (unsigned i = 0; i < d->channel_count; i++) {
         const util_format_channel_desc &c = d->channel[i];
         std::vector<uint8_t> px;
         for (uint32_t code = 0; code < (1u << c.size); code++) {
            if (c.kind == UTIL_FORMAT_TYPE_SIGNED && code == 1u << (c.size - 1))
               continue; /* the most negative code reads as -1.0 and packs to -(2^(n-1) - 1) */
            if (c.kind == UTIL_FORMAT_TYPE_FLOAT && (code & 0x7c00) == 0x7c00 && (code & 0x3ff))
               continue; /* NaN payloads are not preserved */
            uint64_t v = 0;
            for (unsigned k = 0; k < d->channel_count; k++) {
               const util_format_channel_desc &o = d->channel[k];
               // Other channels change along with the code, which exposes bits leaking between
               // fields. For R5G6B5 with red code 10, green gets (70 + 13) & 63 = 19 and blue gets
               // (70 + 26) & 31 = 0.
               uint64_t cv = k == i ? code : (code * 7 + k * 13) & ((1ull << o.size) - 1);
               // The most negative code does not survive a round trip, so it is replaced in the
               // companion channels just as it is skipped in the tested one.
               if (k != i && o.kind == UTIL_FORMAT_TYPE_SIGNED && cv == 1ull << (o.size - 1))
                  cv = 0;
               // The mask clears the sign and two exponent bits, leaving an exponent of at most
               // 14, so these values are neither infinite nor NaN.
               if (k != i && o.kind == UTIL_FORMAT_TYPE_FLOAT)
                  cv &= 0x3bff; /* finite */
               v |= cv << o.shift;
            }
            px.insert(px.end(), (uint8_t *)&v, (uint8_t *)&v + bpp);
         }
         // Taken from the bytes collected, not from 1 << size, because skipped codes make the row
         // shorter.
         const unsigned n = (unsigned)(px.size() / bpp);
         std::vector<float> rgba((size_t)n * 4);
         util_format_unpack_description(t.f)->unpack_rgba(rgba.data(), px.data(), n);
         std::vector<uint8_t> back(px.size(), 0);
         t.pack(back.data(), 0, rgba.data(), 0, n, 1);
         ASSERT_EQ(back, px) << d->name << " channel " << i;
      }
   }
}

namespace {

/* Independent decoders of the two packed layouts. */
double
rgb9e5_channel(uint32_t w, unsigned i)
{
   // The value is mantissa * 2^(E - 24). In 0x84020100 the exponent is 16 and red is 256, so red
   // is 256 * 2^-8 = 1.0.
   return ((w >> (9 * i)) & 0x1ff) * std::ldexp(1.0, (int)(w >> 27) - 24);
}

// Decodes an unsigned float with a 5-bit exponent biased by 15. With 6 mantissa bits, code 0x3c0
// has exponent 15 and mantissa 0 and gives 1.0, and code 1 is the subnormal 2^-20. Exponent 31
// gets no special handling, so callers must pass finite codes only.
double
small_float_value(uint32_t code, unsigned mbits)
{
   const uint32_t e = code >> mbits, m = code & ((1u << mbits) - 1);
   if (e == 0)
      return std::ldexp((double)m, -14 - (int)mbits);
   return std::ldexp(1.0 + std::ldexp((double)m, -(int)mbits), (int)e - 15);
}

} // namespace

TEST(FormatClear, Rgb9e5)
{
   // 65408 = 511 * 2^7 is the largest value, and larger or infinite inputs saturate to it;
   // negatives and NaN become 0. For 1.9999999 the mantissa rounds up to 512, which does not fit
   // in 9 bits, so the exponent rises to 17 with mantissa 256.
   const struct {
      float in[3];
      uint32_t word;
   } cases[] = {
      {{1.0f, 1.0f, 1.0f}, 0x84020100u},
      {{1.0f, 0.5f, 0.0f}, 0x80010100u},
      {{0, 0, 0}, 0},
      {{65408.0f, 0, 0}, 0xf80001ffu},
      {{1e9f, -1.0f, NaN}, 0xf80001ffu},
      {{INFINITY, -0.0f, -INFINITY}, 0xf80001ffu},
      {{1.9999999f, 0, 0}, 0x88000100u},
      {{0x1p-16f, 0, 0}, 0x00000100u},
      {{0x1p-17f, 0, 0}, 0x00000080u},
   };
   for (const auto &c : cases)
      EXPECT_EQ(float3_to_rgb9e5(c.in), c.word) << c.in[0] << " " << c.in[1] << " " << c.in[2];

   /* Words whose largest mantissa uses all 9 bits (or whose exponent is at its
    * minimum) are the canonical encodings of their values. */
   uint64_t s = 12345;
   for (unsigned k = 0; k < 20000; k++) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      // The upper half is taken because the low bits of such a linear congruential generator
      // repeat after short periods.
      uint32_t w = (uint32_t)(s >> 32);
      const uint32_t mant[3] = {w & 0x1ff, (w >> 9) & 0x1ff, (w >> 18) & 0x1ff};
      const uint32_t mx = std::max({mant[0], mant[1], mant[2]});
      // Such a word has a twin with a lower exponent and doubled mantissas, for example 128 at
      // exponent 16 and 256 at exponent 15. The encoder can return only one of them, so the word
      // is skipped.
      if (mx < 256 && (w >> 27) != 0)
         continue;
      const float in[3] = {(float)rgb9e5_channel(w, 0), (float)rgb9e5_channel(w, 1), (float)rgb9e5_channel(w, 2)};
      ASSERT_EQ(float3_to_rgb9e5(in), w) << std::hex << w;
   }
}

TEST(FormatClear, R11G11B10F)
{
   // 1.9999999 shows the mantissa carrying into the exponent: 0x400 is exponent 16, mantissa 0,
   // which is 2.0. 2^-21 is halfway between 0 and the smallest red code and goes to 0. Finite
   // overflow stops at the largest finite code, 0x7bf, while positive infinity and NaN keep
   // exponent 31.
   const struct {
      float in[3];
      uint32_t word;
   } cases[] = {
      {{1.0f, 1.0f, 1.0f}, 0x781e03c0u},
      {{1.0f, 0.5f, 0.0f}, 0x001c03c0u},
      {{1.9999999f, 0, 0}, 0x00000400u},
      {{1e9f, -1.0f, NaN}, 0xf84007bfu},
      {{0x1p-21f, 0, 0}, 0},
      {{0x1p-14f * 127.9f / 128.0f, 0, 0}, 0x040u},
      {{INFINITY, -INFINITY, -0.0f}, 0x7c0u},
      {{NaN, 0, INFINITY}, 0xf80007c1u},
   };
   for (const auto &c : cases)
      EXPECT_EQ(float3_to_r11g11b10f(c.in), c.word) << std::hex << c.word;

   /* Every finite code of each field encodes its own value. */
   for (unsigned field = 0; field < 3; field++) {
      const unsigned mbits = field == 2 ? 5 : 6;
      // The bound stops short of exponent 31, whose codes are infinity and NaN and which
      // small_float_value does not decode.
      for (uint32_t code = 0; code < (31u << mbits); code++) {
         float in[3] = {0, 0, 0};
         in[field] = (float)small_float_value(code, mbits);
         ASSERT_EQ(float3_to_r11g11b10f(in), code << (11 * field)) << field << " " << code;
      }
   }
}

TEST(FormatClear, ComponentBits)
{
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_R5G6B5_UNORM, UTIL_FORMAT_COLORSPACE_RGB, 1), 6u);
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_B5G5R5A1_UNORM, UTIL_FORMAT_COLORSPACE_RGB, 1), 5u);
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_R5G6B5_UNORM, UTIL_FORMAT_COLORSPACE_RGB, 3), 0u);
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_R10G10B10A2_UNORM, UTIL_FORMAT_COLORSPACE_RGB, 3), 2u);
   // For the shared-exponent format the answer is the 9 mantissa bits; the exponent is not
   // counted.
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_R9G9B9E5_FLOAT, UTIL_FORMAT_COLORSPACE_RGB, 0), 9u);
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_R11G11B10_FLOAT, UTIL_FORMAT_COLORSPACE_RGB, 2), 10u);
   // Component 0 means red wherever it is stored. Alpha is the 2-bit field here, so an answer of 2
   // would mean storage order was used.
   EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_A2R10G10B10_UNORM, UTIL_FORMAT_COLORSPACE_RGB, 0), 10u);
   for (unsigned k = 0; k < 4; k++) {
      EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_NONE, UTIL_FORMAT_COLORSPACE_RGB, k), 0u);
      // Depth/stencil and YUV formats have channels, but none in the RGB colour space asked for,
      // so the answer is 0.
      EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_Z24_UNORM_S8_UINT, UTIL_FORMAT_COLORSPACE_RGB, k), 0u);
      EXPECT_EQ(util_format_get_component_bits(PIPE_FORMAT_U10Y10V10A2_444_UNORM, UTIL_FORMAT_COLORSPACE_RGB, k), 0u);
   }
}

} // namespace u_format_pack_test
