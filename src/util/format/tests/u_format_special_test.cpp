/* Depth/stencil, special packed and packed 4:2:2 formats: their worked
 * values, bit patterns and row contracts. */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "format_test_util.h"
#include "util/format/u_format.h"
#include "util/format/u_format_other.h"
#include "util/format/u_format_zs.h"

namespace u_format_special_test {

using namespace fmt_test;

namespace {

const util_format_unpack_description_record *
rec(enum pipe_format f)
{
   return util_format_unpack_description(f);
}

// Writes each word low byte first whatever the host order, so 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t>
le32(std::initializer_list<uint32_t> words)
{
   std::vector<uint8_t> v;
   for (uint32_t w : words)
      for (int k = 0; k < 4; k++)
         v.push_back((uint8_t)(w >> (8 * k)));
   return v;
}

// Converts one pixel through the looked-up record. The depth slot is called without a check, so
// the format must have a depth channel.
uint32_t
z32(enum pipe_format f, const std::vector<uint8_t> &px)
{
   uint32_t out = 0;
   rec(f)->unpack_z_32unorm(&out, 0, px.data(), 0, 1, 1);
   return out;
}

// Returns the bits instead of the float, so that NaN payloads and the sign of zero take part in
// comparisons.
uint32_t
zf(enum pipe_format f, const std::vector<uint8_t> &px)
{
   float out = 0;
   rec(f)->unpack_z_float(&out, 0, px.data(), 0, 1, 1);
   return float_bits(out);
}

// Needs a format with a stencil channel, as the slot is called unchecked. The byte is widened to
// int so that gtest prints a number and not a character.
int
st(enum pipe_format f, const std::vector<uint8_t> &px)
{
   uint8_t out = 0;
   rec(f)->unpack_s_8uint(&out, 0, px.data(), 0, 1, 1);
   return out;
}

/* Bits of the single-precision value nearest to num / den (a double
 * division is close enough for these test values to round alike). */
uint32_t
nearest(double num, double den)
{
   return float_bits((float)(num / den));
}

} // namespace

TEST(FormatDepthStencil, SlotsFollowChannels)
{
   // Walks the whole format table, so a newly added plain depth/stencil format is covered without
   // touching this test.
   for (unsigned fi = 0; fi < PIPE_FORMAT_COUNT; fi++) {
      const enum pipe_format f = (enum pipe_format)fi;
      const util_format_description_record *d = util_format_description(f);
      if (d->colorspace != UTIL_FORMAT_COLORSPACE_ZS || d->layout != UTIL_FORMAT_LAYOUT_PLAIN)
         continue;
      SCOPED_TRACE(d->name);
      const util_format_unpack_description_record *r = rec(f);
      EXPECT_FALSE(r->unpack_rgba || r->unpack_rgba_8unorm || r->unpack_rgba_rect ||
                   r->unpack_rgba_8unorm_rect || r->fetch_rgba_8unorm);
      /* Z16_UNORM_S8_UINT is never unpacked: no slot pretends to. */
      const bool none = f == PIPE_FORMAT_Z16_UNORM_S8_UINT;
      // For these formats swizzle[0] names the depth channel and swizzle[1] the stencil channel,
      // and PIPE_SWIZZLE_NONE marks an absent one. Slots must be filled for exactly the channels
      // present, because callers can use a null slot as the sign that a part is missing.
      const bool depth = d->swizzle[0] != PIPE_SWIZZLE_NONE && !none;
      const bool stencil = d->swizzle[1] != PIPE_SWIZZLE_NONE && !none;
      EXPECT_EQ(!!r->unpack_z_float, depth);
      EXPECT_EQ(!!r->unpack_z_32unorm, depth);
      EXPECT_EQ(!!r->unpack_s_8uint, stencil);
   }
}

TEST(FormatDepthStencil, Values)
{
   /* Z16: 65535, 32768, 0. */
   EXPECT_EQ(zf(PIPE_FORMAT_Z16_UNORM, {0xff, 0xff}), float_bits(1.0f));
   EXPECT_EQ(z32(PIPE_FORMAT_Z16_UNORM, {0xff, 0xff}), 0xffffffffu);
   // The expected value is the code times the single nearest to 1/65535, not a division. Comparing
   // bits makes this choice part of the contract.
   EXPECT_EQ(zf(PIPE_FORMAT_Z16_UNORM, {0x00, 0x80}), float_bits(32768.0f * bits_float(0x37800080u)));
   EXPECT_NEAR(bits_float(zf(PIPE_FORMAT_Z16_UNORM, {0x00, 0x80})), 0.5000076, 1e-7);
   // Widening repeats the code in the low half, 0x8000 << 16 | 0x8000, so that 0 stays 0 and
   // 0xffff fills all 32 bits.
   EXPECT_EQ(z32(PIPE_FORMAT_Z16_UNORM, {0x00, 0x80}), 0x80008000u);
   EXPECT_EQ(zf(PIPE_FORMAT_Z16_UNORM, {0, 0}), 0u);

   /* The same depth d and stencil s in the four-byte Z24 layouts. */
   const uint32_t d = 0x800000, s = 0x5a;
   // The word differs only in where the parts sit: 0x5a800000 with depth in the low 24 bits,
   // 0x8000005a with depth in the high 24. Unused bytes are set to 0xff so that one leaking into
   // the depth would show.
   struct {
      enum pipe_format f;
      uint32_t word;
      bool has_s;
   } z24[] = {
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, d | s << 24, true},
      {PIPE_FORMAT_S8_UINT_Z24_UNORM, d << 8 | s, true},
      {PIPE_FORMAT_Z24X8_UNORM, d | 0xffu << 24, false},
      {PIPE_FORMAT_X8Z24_UNORM, d << 8 | 0xff, false},
   };
   for (const auto &c : z24) {
      SCOPED_TRACE(util_format_description(c.f)->name);
      EXPECT_EQ(zf(c.f, le32({c.word})), nearest(d, 16777215.0));
      EXPECT_NEAR(bits_float(zf(c.f, le32({c.word}))), 0.50000006, 1e-8);
      // Going from 24 to 32 bits appends the top byte of the depth again: 0x800000 << 8 | 0x800000
      // >> 16 = 0x80000080.
      EXPECT_EQ(z32(c.f, le32({c.word})), 0x80000080u);
      // Formats without stencil leave unpack_s_8uint null, so st must not be called for them.
      if (c.has_s) {
         EXPECT_EQ(st(c.f, le32({c.word})), (int)s);
      }
   }
   /* The X byte is ignored; 16777215 is exactly 1.0. */
   EXPECT_EQ(zf(PIPE_FORMAT_Z24X8_UNORM, le32({0xff000000u})), 0u);
   EXPECT_EQ(zf(PIPE_FORMAT_X8Z24_UNORM, le32({0x000000ffu})), 0u);
   EXPECT_EQ(zf(PIPE_FORMAT_Z24_UNORM_S8_UINT, le32({0x00ffffffu})), float_bits(1.0f));
   EXPECT_EQ(z32(PIPE_FORMAT_X8Z24_UNORM, le32({0xffffff00u})), 0xffffffffu);
   EXPECT_EQ(st(PIPE_FORMAT_X24S8_UINT, le32({0x12ffffffu})), 0x12);
   EXPECT_EQ(st(PIPE_FORMAT_S8X24_UINT, le32({0xffffff34u})), 0x34);
   EXPECT_EQ(st(PIPE_FORMAT_S8_UINT, {0x99}), 0x99);

   /* Z24_UNORM_PACKED: byte 0 least significant, 3 bytes per pixel. */
   const std::vector<uint8_t> packed = {0x01, 0x02, 0x03, 0xff, 0xff, 0xff};
   // The third element is a guard: converting two pixels must not touch it.
   uint32_t two[3] = {0, 0, 0xdeadbeef};
   rec(PIPE_FORMAT_Z24_UNORM_PACKED)->unpack_z_32unorm(two, 0, packed.data(), 0, 2, 1);
   // Depth 0x030201 gains its own top byte 0x03 at the bottom. The second pixel starts at byte 3,
   // which fails if the reader steps by 4.
   EXPECT_EQ(two[0], 0x03020103u);
   EXPECT_EQ(two[1], 0xffffffffu);
   EXPECT_EQ(two[2], 0xdeadbeefu);
   EXPECT_EQ(zf(PIPE_FORMAT_Z24_UNORM_PACKED, packed), nearest(0x030201, 16777215.0));

   /* Z32_UNORM: 1.0 exactly at the top, copied as 32-bit depth. */
   EXPECT_EQ(zf(PIPE_FORMAT_Z32_UNORM, le32({0xffffffffu})), float_bits(1.0f));
   EXPECT_EQ(z32(PIPE_FORMAT_Z32_UNORM, le32({0x12345678u})), 0x12345678u);

   /* Float depth: copied bit for bit; to 32 bits clamped then truncated. */
   const uint32_t snan = 0x7fa00001u;
   for (enum pipe_format f : {PIPE_FORMAT_Z32_FLOAT, PIPE_FORMAT_Z32_FLOAT_S8X24_UINT}) {
      SCOPED_TRACE(util_format_description(f)->name);
      // Puts the depth first and then a second word whose low byte is the stencil. For the
      // four-byte format the second word is spare, since just one pixel is read.
      auto px = [&](float x) {
         std::vector<uint8_t> v = le32({float_bits(x), 0xffffff77u});
         return v;
      };
      // A signalling NaN shows that no arithmetic touches the value, because an operation on it
      // would normally set the quiet bit and change the pattern.
      EXPECT_EQ(zf(f, le32({snan, 0})), snan);
      EXPECT_EQ(zf(f, px(-0.5f)), float_bits(-0.5f));
      EXPECT_EQ(z32(f, px(-0.5f)), 0u);
      EXPECT_EQ(z32(f, px(NAN)), 0u);
      EXPECT_EQ(z32(f, px(2.0f)), 0xffffffffu);
      EXPECT_EQ(z32(f, px(1.0f)), 0xffffffffu);
      // 0.5 * 4294967295 = 2147483647.5, and truncation gives 0x7fffffff where rounding to even
      // would give 0x80000000.
      EXPECT_EQ(z32(f, px(0.5f)), 0x7fffffffu);
   }
   // Stencil is the low byte of the second word. The 24 bits above it are set here and must be
   // ignored.
   EXPECT_EQ(st(PIPE_FORMAT_Z32_FLOAT_S8X24_UINT, le32({0, 0xffffff77u})), 0x77);
   EXPECT_EQ(st(PIPE_FORMAT_X32_S8X24_UINT, le32({0xffffffffu, 0x00000042u})), 0x42);
}

/* Strides: float and 32-bit destinations step in whole elements (rounded
 * down), byte destinations and sources by bytes; nothing outside width x
 * height is written. */
TEST(FormatDepthStencil, RowsAndStrides)
{
   const std::vector<uint8_t> src = le32({0x00000001u, 0x00000002u, 0xaaaaaaaau, 0x00000003u,
                                          0x00000004u, 0xaaaaaaaau});
   std::vector<uint32_t> dst(8, 0xdeadbeefu);
   // A destination stride of 13 bytes counts as 3 whole elements, so row 1 starts at dst[3] and
   // dst[2] keeps its guard. The source stride of 12 bytes skips the 0xaaaaaaaa word that ends
   // each row.
   rec(PIPE_FORMAT_Z32_UNORM)->unpack_z_32unorm(dst.data(), 13, src.data(), 12, 2, 2);
   EXPECT_EQ(dst, (std::vector<uint32_t>{1, 2, 0xdeadbeefu, 3, 4, 0xdeadbeefu, 0xdeadbeefu, 0xdeadbeefu}));
   std::vector<float> fz(8, -7.0f);
   // 15 bytes also round down to 3 floats, so fz[3] is the first pixel of row 1, made from source
   // word 3.
   rec(PIPE_FORMAT_Z24X8_UNORM)->unpack_z_float(fz.data(), 15, src.data(), 12, 2, 2);
   EXPECT_EQ(fz[2], -7.0f);
   EXPECT_EQ(float_bits(fz[3]), nearest(3, 16777215.0));
   EXPECT_EQ(fz[6], -7.0f);
   std::vector<uint8_t> s(8, 0xee);
   // The stride of 3 is used as it is, because stencil elements are single bytes.
   rec(PIPE_FORMAT_S8_UINT_Z24_UNORM)->unpack_s_8uint(s.data(), 3, src.data(), 12, 2, 2);
   EXPECT_EQ(s, (std::vector<uint8_t>{1, 2, 0xee, 3, 4, 0xee, 0xee, 0xee}));
   rec(PIPE_FORMAT_Z24X8_UNORM)->unpack_z_float(fz.data(), 0, src.data(), 0, 0, 5);
   rec(PIPE_FORMAT_Z24X8_UNORM)->unpack_z_float(fz.data(), 0, src.data(), 0, 5, 0);
   EXPECT_EQ(fz[6], -7.0f);
}

TEST(FormatDepthStencil, PackZ24x8)
{
   // The product with 16777215 is truncated, so 0.5 gives 8388607 (0x7fffff). Values above 1.0 are
   // not clamped to the top code: 2.0 gives 33554430 = 0x1fffffe, of which the low 24 bits,
   // 0xfffffe, remain. Negative values and NaN give 0.
   const struct {
      float x;
      uint32_t word;
   } cases[] = {
      {1.0f, 0x00ffffffu}, {0.5f, 0x007fffffu}, {0.0f, 0}, {-1.0f, 0},
      {NAN, 0},            {2.0f, 0x00fffffeu}, {1e30f, 0x00ffffffu},
   };
   for (const auto &c : cases) {
      // Twice the pixel size, so a write beyond the four bytes changes the 0xcc that follows.
      uint8_t out[8];
      memset(out, 0xcc, sizeof(out));
      util_format_z24x8_unorm_pack_z_float(out, 0, &c.x, 0, 1, 1);
      uint32_t w;
      memcpy(&w, out, 4);
      EXPECT_EQ(w, c.word) << c.x;
      EXPECT_EQ(out[4], 0xcc);
   }
   /* Rectangles: source stride in whole floats, destination in bytes. */
   const float src[6] = {1.0f, 0.0f, 99.0f, 0.5f, 1.0f, 99.0f};
   uint32_t dst[4] = {7, 7, 7, 7};
   // The source stride of 14 bytes rounds down to 3 floats, which steps over each 99.0f. The
   // destination stride of 8 bytes is two pixels with no gap.
   util_format_z24x8_unorm_pack_z_float((uint8_t *)dst, 8, src, 14, 2, 2);
   EXPECT_EQ(dst[0], 0x00ffffffu);
   EXPECT_EQ(dst[1], 0u);
   EXPECT_EQ(dst[2], 0x007fffffu);
   EXPECT_EQ(dst[3], 0x00ffffffu);
}

namespace {

// Unpacks a row of RGBA floats with one spare pixel behind it, checks the first spare float for an
// overrun, then drops the spare so that callers can compare whole vectors. A width of 0 yields an
// empty vector.
std::vector<float>
row_f(enum pipe_format f, const std::vector<uint8_t> &src, uint32_t width)
{
   std::vector<float> out(4 * width + 4, -9.0f);
   rec(f)->unpack_rgba(out.data(), src.data(), width);
   EXPECT_EQ(out[4 * width], -9.0f);
   out.resize(4 * width);
   return out;
}

// The byte counterpart of row_f, widened to int so that a mismatch prints as numbers.
std::vector<int>
row_8(enum pipe_format f, const std::vector<uint8_t> &src, uint32_t width)
{
   std::vector<uint8_t> out(4 * width + 4, 0xcc);
   rec(f)->unpack_rgba_8unorm(out.data(), src.data(), width);
   EXPECT_EQ(out[4 * width], 0xcc);
   return std::vector<int>(out.begin(), out.begin() + 4 * width);
}

} // namespace

TEST(FormatSpecialPacked, Rgb9e5)
{
   const enum pipe_format f = PIPE_FORMAT_R9G9B9E5_FLOAT;
   auto word = [](uint32_t r, uint32_t g, uint32_t b, uint32_t e) { return le32({r | g << 9 | b << 18 | e << 27}); };
   // 256 * 2^(15 - 24) = 0.5, and the format stores no alpha, so alpha reads as 1. As bytes the
   // same pixel gives 127.5, rounded to 128.
   EXPECT_EQ(row_f(f, word(256, 0, 0, 15), 1), (std::vector<float>{0.5f, 0, 0, 1}));
   EXPECT_EQ(row_8(f, word(256, 0, 0, 15), 1), (std::vector<int>{128, 0, 0, 255}));
   EXPECT_EQ(row_f(f, word(511, 511, 511, 31), 1), (std::vector<float>{65408, 65408, 65408, 1}));
   // Values above 1.0 saturate in the byte path, while the float path above keeps 65408.
   EXPECT_EQ(row_8(f, word(511, 511, 511, 31), 1), (std::vector<int>{255, 255, 255, 255}));
   EXPECT_EQ(row_f(f, word(1, 0, 3, 0), 1), (std::vector<float>{0x1p-24f, 0, 0x3p-24f, 1}));
   /* Every exponent and mantissa against m * 2^(E - 24). */
   for (uint32_t e = 0; e < 32; e++) {
      // The mantissas sit at both ends and around the middle of the 9-bit range. Green and blue
      // get different values from the same m, for example 255, 256 and 426, so swapped fields are
      // caught.
      for (uint32_t m : {0u, 1u, 255u, 256u, 511u}) {
         const std::vector<float> v = row_f(f, word(m, 511 - m, m ^ 0x155, e), 1);
         EXPECT_EQ(v[0], std::ldexp((float)m, (int)e - 24));
         EXPECT_EQ(v[1], std::ldexp((float)(511 - m), (int)e - 24));
         EXPECT_EQ(v[2], std::ldexp((float)(m ^ 0x155), (int)e - 24));
      }
   }
}

TEST(FormatSpecialPacked, R11g11b10)
{
   const enum pipe_format f = PIPE_FORMAT_R11G11B10_FLOAT;
   // Takes exponent before mantissa for each channel, although the mantissa is the lower field in
   // the word. Blue has one mantissa bit fewer than red and green.
   auto word = [](uint32_t re, uint32_t rm, uint32_t ge, uint32_t gm, uint32_t be, uint32_t bm) {
      return rm | re << 6 | gm << 11 | ge << 17 | bm << 22 | be << 27;
   };
   float rgb[3];
   r11g11b10f_to_float3(word(15, 0, 0, 1, 31, 0), rgb);
   EXPECT_EQ(rgb[0], 1.0f);
   EXPECT_EQ(rgb[1], 0x1p-20f);
   EXPECT_EQ(rgb[2], INFINITY);
   r11g11b10f_to_float3(word(0, 0, 31, 0, 0, 1), rgb);
   EXPECT_EQ(rgb[1], INFINITY);
   // With 5 mantissa bits the smallest blue step is 2^-19, twice that of red and green.
   EXPECT_EQ(rgb[2], 0x1p-19f);
   r11g11b10f_to_float3(word(30, 63, 1, 0, 31, 1), rgb);
   // The largest finite red value: (1 + 63/64) * 2^15 = 65024.
   EXPECT_EQ(rgb[0], 65024.0f);
   EXPECT_EQ(rgb[1], 0x1p-14f);
   // NaN keeps its mantissa in the low bits of the float. Bits are compared because NaN is not
   // equal to itself.
   EXPECT_EQ(float_bits(rgb[2]), 0x7f800001u);

   const std::vector<uint8_t> px = le32({word(15, 0, 31, 0, 31, 1), word(14, 0, 0, 0, 0, 0)}); /* 0.5: 127.5 rounds to even */
   // The byte path saturates infinity to 255 and turns NaN into 0, while the float path below
   // passes both on.
   EXPECT_EQ(row_8(f, px, 2), (std::vector<int>{255, 255, 0, 255, 128, 0, 0, 255}));
   const std::vector<float> fl = row_f(f, px, 2);
   EXPECT_EQ(fl[1], INFINITY);
   EXPECT_TRUE(std::isnan(fl[2]));
   EXPECT_EQ(fl[3], 1.0f);
   EXPECT_EQ(fl[4], 0.5f);
   /* Every red exponent and mantissa against the small-float definition. */
   for (uint32_t e = 0; e < 31; e++) {
      for (uint32_t m = 0; m < 64; m++) {
         r11g11b10f_to_float3(word(e, m, 0, 0, 0, 0), rgb);
         const float want = e == 0 ? std::ldexp((float)m, -20) : std::ldexp(1.0f + m / 64.0f, (int)e - 15);
         ASSERT_EQ(rgb[0], want) << e << " " << m;
      }
   }
}

TEST(FormatSpecialPacked, R8g8bxAndX6r10)
{
   const enum pipe_format f = PIPE_FORMAT_R8G8Bx_SNORM;
   // Blue is not stored: it is rebuilt as the third component of a unit vector, sqrt(1 - r*r -
   // g*g), so two zeros give full blue.
   EXPECT_EQ(row_8(f, {0, 0}, 1), (std::vector<int>{0, 0, 255, 255}));
   EXPECT_EQ(row_f(f, {0, 0}, 1)[2], 1.0f);
   // With r = g = 64/127 the rebuilt blue is about 0.7015, or 178.9 in bytes, which is cut to 178
   // and not rounded up.
   EXPECT_EQ(row_8(f, {64, 64}, 1), (std::vector<int>{128, 128, 178, 255}));
   // The float path takes the same truncated byte and scales it, so both outputs agree on blue.
   EXPECT_EQ(row_f(f, {64, 64}, 1)[2], 178 * (1.0f / 255.0f));
   EXPECT_EQ(row_8(f, {127, 0}, 1)[2], 0);
   EXPECT_EQ(row_8(f, {90, 90}, 1)[2], 0); /* negative radicand */
   EXPECT_EQ(row_8(f, {0x80, 0}, 1), (std::vector<int>{0, 0, 0, 255}));
   // Red is not clamped here: code -128 goes below -1.0, to -128/127.
   EXPECT_EQ(row_f(f, {0x80, 0}, 1)[0], -128 * (1.0f / 127.0f));
   EXPECT_NEAR(row_f(f, {0x80, 0}, 1)[0], -1.0078740, 1e-6);

   const enum pipe_format x = PIPE_FORMAT_X6R10X6G10X6B10X6A10_UNORM;
   // Four little-endian 16-bit words with the value in the upper 10 bits: 0xffc0 holds 1023,
   // 0x003f holds 0 with its padding set, 0x8000 holds 512 and 0x0040 holds 1.
   const std::vector<uint8_t> px = {0xc0, 0xff, 0x3f, 0x00, 0x00, 0x80, 0x40, 0x00};
   // The byte path truncates: 512 * 255 / 1023 = 127.6 gives 127.
   EXPECT_EQ(row_8(x, px, 1), (std::vector<int>{255, 0, 127, 0}));
   const std::vector<float> fl = row_f(x, px, 1);
   EXPECT_EQ(fl[0], 1.0f);
   EXPECT_EQ(fl[1], 0.0f);
   EXPECT_EQ(fl[2], 512 * (1.0f / 1023.0f));
   EXPECT_NEAR(fl[2], 0.50048876, 1e-7);
   EXPECT_EQ(fl[3], 1 * (1.0f / 1023.0f));
   EXPECT_TRUE(row_8(x, px, 0).empty());
}

namespace {

// These formats go through the rectangle slots because two neighbouring pixels share one four-byte
// block. The source vector must therefore hold whole blocks even when the width is odd.
std::vector<int>
yuv8(enum pipe_format f, const std::vector<uint8_t> &src, uint32_t width)
{
   const std::vector<uint8_t> o =
      canary_rect<uint8_t>(rec(f)->unpack_rgba_8unorm_rect, src.data(), (uint32_t)src.size(), width, 1);
   return std::vector<int>(o.begin(), o.end());
}

// The rectangle comes back as raw bytes, which are copied into floats here, so the vector has four
// floats per pixel.
std::vector<float>
yuvf(enum pipe_format f, const std::vector<uint8_t> &src, uint32_t width)
{
   const std::vector<uint8_t> o =
      canary_rect<float>(rec(f)->unpack_rgba_rect, src.data(), (uint32_t)src.size(), width, 1);
   std::vector<float> v(o.size() / 4);
   memcpy(v.data(), o.data(), o.size());
   return v;
}

} // namespace

TEST(FormatPacked422, YuvEndpoints)
{
   const enum pipe_format f = PIPE_FORMAT_Y8U8Y8V8_422_UNORM;
   // Luma runs from 16 for black to 235 for white, and chroma 128 is neutral.
   EXPECT_EQ(yuv8(f, {16, 128, 16, 128}, 2), (std::vector<int>{0, 0, 0, 255, 0, 0, 0, 255}));
   EXPECT_EQ(yuvf(f, {16, 128, 16, 128}, 1), (std::vector<float>{0, 0, 0, 1}));
   EXPECT_EQ(yuv8(f, {235, 128, 235, 128}, 1), (std::vector<int>{255, 255, 255, 255}));
   EXPECT_EQ(yuvf(f, {235, 128, 235, 128}, 1), (std::vector<float>{1, 1, 1, 1}));
   EXPECT_EQ(yuv8(f, {0, 128, 0, 128}, 1), (std::vector<int>{0, 0, 0, 255}));
   // The float path does not clamp luma below 16: (0 - 16) / 219 = -0.0730594 in each colour, next
   // to an alpha of 1. The byte path above stops at 0.
   for (float v : std::vector<float>(yuvf(f, {0, 128, 0, 128}, 1)))
      EXPECT_TRUE(v == 1.0f || std::fabs(v + 0.0730594f) < 1e-6f) << v;
   EXPECT_EQ(yuv8(f, {81, 90, 81, 240}, 1), (std::vector<int>{255, 0, 0, 255}));
   const std::vector<float> red = yuvf(f, {81, 90, 81, 240}, 1);
   EXPECT_GT(red[0], 0.99f);
   // Saturated red falls slightly outside the range: green is about -0.5/255 and blue about
   // -1/255. Bytes hide this, floats must keep it.
   EXPECT_LT(red[1], 0.0f);
   EXPECT_LT(red[2], 0.0f);

   /* Float path: chroma product, then luma and v by fused multiply-adds. */
   const float y = 81 - 16, u = 90 - 128, v = 240 - 128, k = 1.0f / 255.0f, l = 255.0f / 219.0f;
   // A fused multiply-add rounds once, so a separate multiply and add could differ in the last bit
   // and fail this exact comparison. The nesting for green matters for the same reason: u joins
   // the luma first and v is added last.
   EXPECT_EQ(red[0], std::fma(l, y, 1.596f * v) * k);
   EXPECT_EQ(red[1], std::fma(-0.813f, v, std::fma(l, y, -0.391f * u)) * k);
   EXPECT_EQ(red[2], std::fma(l, y, 2.018f * u) * k);
   EXPECT_NEAR(l, 1.1643835f, 1e-7f);
}

TEST(FormatPacked422, ByteOrdersAndOddWidths)
{
   /* Y 81 / 82, U 90, V 240 in every byte order, then a second block whose
    * second luma (99) is never used at width 3. */
   const struct {
      enum pipe_format f;
      std::vector<uint8_t> bytes;
   } cases[] = {
      {PIPE_FORMAT_U8Y8V8Y8_422_UNORM, {90, 81, 240, 82, 128, 16, 128, 99}},
      {PIPE_FORMAT_V8Y8U8Y8_422_UNORM, {240, 81, 90, 82, 128, 16, 128, 99}},
      {PIPE_FORMAT_Y8U8Y8V8_422_UNORM, {81, 90, 82, 240, 16, 128, 99, 128}},
      {PIPE_FORMAT_Y8V8Y8U8_422_UNORM, {81, 240, 82, 90, 16, 128, 99, 128}},
   };
   // The reference comes from cases[2], so that entry must remain the Y8U8Y8V8 one if the table is
   // reordered.
   const std::vector<int> want8 = yuv8(PIPE_FORMAT_Y8U8Y8V8_422_UNORM, cases[2].bytes, 3);
   const std::vector<float> wantf = yuvf(PIPE_FORMAT_Y8U8Y8V8_422_UNORM, cases[2].bytes, 3);
   EXPECT_EQ(std::vector<int>(want8.begin(), want8.begin() + 4), (std::vector<int>{255, 0, 0, 255}));
   // The third pixel comes from the second block, luma 16 with neutral chroma, and must be black.
   // Red chroma carried over from the first block would show here.
   EXPECT_EQ(std::vector<int>(want8.begin() + 8, want8.end()), (std::vector<int>{0, 0, 0, 255}));
   for (const auto &c : cases) {
      SCOPED_TRACE(util_format_description(c.f)->name);
      EXPECT_EQ(yuv8(c.f, c.bytes, 3), want8);
      EXPECT_EQ(yuvf(c.f, c.bytes, 3), wantf);
   }
   /* Pixel 1 has its own luma. */
   EXPECT_NE(std::vector<int>(want8.begin(), want8.begin() + 4), std::vector<int>(want8.begin() + 4, want8.begin() + 8));

   // Each block is R, G0, B, G1. Both pixels share red 10 and blue 30 and take green 20 and 40 in
   // turn. At width 3 the last green, 80, goes unused.
   const std::vector<uint8_t> rgbg = {10, 20, 30, 40, 50, 60, 70, 80};
   EXPECT_EQ(yuv8(PIPE_FORMAT_R8G8_B8G8_422_UNORM, rgbg, 3),
             (std::vector<int>{10, 20, 30, 255, 10, 40, 30, 255, 50, 60, 70, 255}));
   const std::vector<float> rf = yuvf(PIPE_FORMAT_R8G8_B8G8_422_UNORM, rgbg, 1);
   EXPECT_EQ(rf, (std::vector<float>{10 * (1.0f / 255.0f), 20 * (1.0f / 255.0f), 30 * (1.0f / 255.0f), 1}));
}

} // namespace u_format_special_test
