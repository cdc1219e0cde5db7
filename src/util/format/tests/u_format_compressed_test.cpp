/* Block-compressed formats: differential tests against independent
 * decoders (libsquish, Android's libETC1, Pillow's BCn decoder) on random
 * blocks, the decoders' own worked values, and the rectangle contract. */
#include <gtest/gtest.h>

#include <squish.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "etc1.h"
#include "format_test_util.h"
#include "util/format/u_format.h"
#include "util/format/u_format_bptc.h"
#include "util/format/u_format_rgtc.h"
#include "util/format/u_format_s3tc.h"

namespace u_format_compressed_test {

using namespace fmt_test;

namespace {

std::vector<uint8_t>
unpack8(enum pipe_format f, const std::vector<uint8_t> &src, uint32_t w, uint32_t h)
{
   std::vector<uint8_t> out((size_t)w * h * 4);
   util_format_unpack_description(f)->unpack_rgba_8unorm_rect(out.data(), w * 4, src.data(),
                                                               src_stride_of(f, w), w, h);
   return out;
}

std::vector<float>
unpackf(enum pipe_format f, const std::vector<uint8_t> &src, uint32_t w, uint32_t h)
{
   std::vector<float> out((size_t)w * h * 4);
   util_format_unpack_description(f)->unpack_rgba_rect(out.data(), w * 16, src.data(),
                                                       src_stride_of(f, w), w, h);
   return out;
}

/* One 4x4 block as a 4x4 image. */
std::vector<uint8_t>
block8(enum pipe_format f, const uint8_t *blk)
{
   const size_t n = util_format_description(f)->block_bits / 8;
   return unpack8(f, std::vector<uint8_t>(blk, blk + n), 4, 4);
}

/* Pillow's decoding of a w x h BCn image, as RGBA. */
std::vector<uint8_t>
pillow_decode(int n, uint32_t w, uint32_t h, const std::vector<uint8_t> &blocks)
{
   /* Tests run as parallel processes: the files are per process. */
   const std::string base = testing::TempDir() + "bcn_" + std::to_string(getpid()) + "_" + std::to_string(n);
   const std::string in = base + ".in", out = base + ".out";
   FILE *fp = fopen(in.c_str(), "wb");
   EXPECT_TRUE(fp);
   if (!fp)
      return {};
   fwrite(blocks.data(), 1, blocks.size(), fp);
   fclose(fp);
   const std::string cmd = std::string(OMBREL_PIL_PYTHON) + " " OMBREL_SOURCE_DIR
                           "/src/util/format/tests/bcn_reference.py " + std::to_string(n) + " " +
                           std::to_string(w) + " " + std::to_string(h) + " < " + in + " > " + out;
   EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
   std::vector<uint8_t> rgba((size_t)w * h * 4);
   fp = fopen(out.c_str(), "rb");
   EXPECT_TRUE(fp);
   if (fp) {
      EXPECT_EQ(fread(rgba.data(), 1, rgba.size(), fp), rgba.size());
      fclose(fp);
   }
   remove(in.c_str());
   remove(out.c_str());
   return rgba;
}

/* Counts texels whose channels in mask differ, reporting the first few. */
size_t
count_diffs(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs, unsigned mask,
            const char *what)
{
   size_t diffs = 0;
   for (size_t t = 0; t < ours.size() / 4; t++) {
      bool same = true;
      for (unsigned c = 0; c < 4; c++)
         same &= !((mask >> c) & 1) || ours[4 * t + c] == theirs[4 * t + c];
      if (!same && diffs++ < 5) {
         ADD_FAILURE() << what << " texel " << t << ": ours " << (int)ours[4 * t] << ","
                       << (int)ours[4 * t + 1] << "," << (int)ours[4 * t + 2] << ","
                       << (int)ours[4 * t + 3] << " theirs " << (int)theirs[4 * t] << ","
                       << (int)theirs[4 * t + 1] << "," << (int)theirs[4 * t + 2] << ","
                       << (int)theirs[4 * t + 3];
      }
   }
   return diffs;
}

/* Random BC7 blocks cycling through the eight modes (byte 0 never 0). */
std::vector<uint8_t>
random_bc7(rng &r, size_t n)
{
   std::vector<uint8_t> v = r.bytes(16 * n);
   for (size_t b = 0; b < n; b++) {
      const unsigned mode = b % 8;
      v[16 * b] = (uint8_t)((v[16 * b] << (mode + 1)) | (1u << mode));
   }
   return v;
}

} // namespace

/* Every DXT format against libsquish, block by block. libsquish knows only
 * the punch-through DXT1, so the opaque DXT1 formats are compared on colour
 * alone; their alpha is 255 throughout. */
TEST(FormatCompressed, S3tcMatchesLibsquish)
{
   rng r{0x5173};
   static const struct {
      enum pipe_format f;
      int flags;
      unsigned mask;
   } cases[] = {
      {PIPE_FORMAT_DXT1_RGBA, squish::kDxt1, 0xf},
      {PIPE_FORMAT_DXT1_RGB, squish::kDxt1, 0x7},
      {PIPE_FORMAT_DXT3_RGBA, squish::kDxt3, 0xf},
      {PIPE_FORMAT_DXT5_RGBA, squish::kDxt5, 0xf},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(util_format_description(c.f)->name);
      const unsigned bytes = util_format_description(c.f)->block_bits / 8;
      for (int n = 0; n < 2000; n++) {
         std::vector<uint8_t> blk = r.bytes(bytes);
         if (n % 10 == 0) /* equal endpoints: three-colour mode in DXT1 */
            memcpy(blk.data() + bytes - 6, blk.data() + bytes - 8, 2);
         std::vector<uint8_t> theirs(64);
         squish::Decompress(theirs.data(), blk.data(), c.flags);
         const std::vector<uint8_t> ours = block8(c.f, blk.data());
         if (count_diffs(ours, theirs, c.mask, "squish"))
            break;
         if (c.f == PIPE_FORMAT_DXT1_RGB) {
            for (int t = 0; t < 16; t++)
               ASSERT_EQ(ours[4 * t + 3], 255);
         }
      }
   }
}

/* BC1-BC5 and BC7 against Pillow. Pillow decodes BC4 and BC5 unsigned only
 * (libsquish's Decompress does not decode them, so Pillow is their oracle). */
TEST(FormatCompressed, BcnMatchesPillow)
{
   rng r{0xb7c};
   const uint32_t w = 128, h = 64; /* 512 blocks */
   static const struct {
      int n;
      enum pipe_format f;
      unsigned mask;
   } cases[] = {
      {1, PIPE_FORMAT_DXT1_RGBA, 0xf}, {2, PIPE_FORMAT_DXT3_RGBA, 0xf},
      {3, PIPE_FORMAT_DXT5_RGBA, 0xf}, {4, PIPE_FORMAT_RGTC1_UNORM, 0x1},
      {5, PIPE_FORMAT_RGTC2_UNORM, 0x3}, {7, PIPE_FORMAT_BPTC_RGBA_UNORM, 0xf},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(util_format_description(c.f)->name);
      const std::vector<uint8_t> blocks =
         c.n == 7 ? random_bc7(r, (w / 4) * (h / 4)) : r.bytes(src_size_of(c.f, w, h));
      EXPECT_EQ(count_diffs(unpack8(c.f, blocks, w, h), pillow_decode(c.n, w, h, blocks), c.mask,
                            "pillow"),
                0u);
   }
}

/* Deliberate difference: a BC7 block whose byte 0 is 0 has no mode and is
 * decoded as transparent black (the format's rule for reserved blocks);
 * Pillow decodes it as opaque black. */
TEST(FormatCompressed, Bc7ReservedBlockIsTransparentBlack)
{
   const std::vector<uint8_t> zero(16, 0);
   std::vector<uint8_t> block(16, 0xff);
   block[0] = 0; /* reserved mode whatever the rest holds */
   for (const std::vector<uint8_t> &b : {zero, block}) {
      for (uint8_t v : unpack8(PIPE_FORMAT_BPTC_RGBA_UNORM, b, 4, 4))
         ASSERT_EQ(v, 0);
      for (float v : unpackf(PIPE_FORMAT_BPTC_RGBA_UNORM, b, 4, 4))
         ASSERT_EQ(float_bits(v), 0u);
   }
   const std::vector<uint8_t> pil = pillow_decode(7, 4, 4, zero);
   EXPECT_EQ(pil[3], 255);
}

/* ETC1 against libETC1. Deliberate difference: a differential block whose
 * base colour 2 leaves the 5-bit range (which the format does not allow)
 * wraps modulo 256 here and modulo 32 in libETC1; such blocks are checked
 * by the worked values below instead. */
TEST(FormatCompressed, Etc1MatchesLibetc1)
{
   rng r{0xe7c1};
   size_t compared = 0;
   for (int n = 0; n < 4000; n++) {
      std::vector<uint8_t> blk = r.bytes(8);
      bool valid = true;
      if (blk[3] & 2) {
         for (int k = 0; k < 3; k++) {
            const int delta = (blk[k] & 7) >= 4 ? (blk[k] & 7) - 8 : (blk[k] & 7);
            const int s = (blk[k] >> 3) + delta;
            valid &= s >= 0 && s <= 31;
         }
      }
      if (!valid)
         continue;
      compared++;
      uint8_t rgb[48];
      etc1_decode_block(blk.data(), rgb);
      std::vector<uint8_t> theirs(64);
      for (int t = 0; t < 16; t++) {
         memcpy(&theirs[4 * t], &rgb[3 * t], 3);
         theirs[4 * t + 3] = 255;
      }
      if (count_diffs(block8(PIPE_FORMAT_ETC1_RGB8, blk.data()), theirs, 0xf, "libetc1"))
         break;
   }
   EXPECT_GT(compared, 3000u);
}

/* Every rectangle slot of the block and 4:2:2 formats writes exactly the
 * requested texels, reads only the blocks they cover (the sources are sized
 * exactly), and agrees with itself across forms: the fetch slot gives the
 * 8-bit texels, and the float form is the 8-bit form converted (1/255, or
 * the sRGB float table) where the Part defines it so. */
TEST(FormatCompressed, RectanglesWriteOnlyTheirTexels)
{
   rng r{0x7e};
   static const uint32_t sizes[][2] = {{5, 5}, {7, 2}, {12, 6}, {3, 1}, {1, 9}, {0, 3}, {4, 0}};
   unsigned formats = 0;
   for (unsigned fi = 0; fi < PIPE_FORMAT_COUNT; fi++) {
      const enum pipe_format f = (enum pipe_format)fi;
      const util_format_description_record *d = util_format_description(f);
      const util_format_unpack_description_record *rec = util_format_unpack_description(f);
      if (!rec->unpack_rgba_8unorm_rect && !rec->unpack_rgba_rect)
         continue;
      SCOPED_TRACE(d->name);
      formats++;
      const bool srgb = d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
      /* Forms that differ by design: LATC's 8-bit rectangle keeps L in red only,
       * FXT1_RGB and the BC6H formats convert otherwise. */
      const bool plain_float = d->layout != UTIL_FORMAT_LAYOUT_RGTC && f != PIPE_FORMAT_FXT1_RGB &&
                               f != PIPE_FORMAT_BPTC_RGB_FLOAT && f != PIPE_FORMAT_BPTC_RGB_UFLOAT &&
                               d->colorspace != UTIL_FORMAT_COLORSPACE_YUV;
      for (const auto &s : sizes) {
         const uint32_t w = s[0], h = s[1];
         std::vector<uint8_t> src = f == PIPE_FORMAT_BPTC_RGBA_UNORM || f == PIPE_FORMAT_BPTC_SRGBA
                                       ? random_bc7(r, src_size_of(f, w, h) / 16)
                                       : r.bytes(src_size_of(f, w, h));
         const uint32_t stride = src_stride_of(f, w);
         std::vector<uint8_t> b8, bf;
         if (rec->unpack_rgba_8unorm_rect)
            b8 = canary_rect<uint8_t>(rec->unpack_rgba_8unorm_rect, src.data(), stride, w, h);
         if (rec->unpack_rgba_rect)
            bf = canary_rect<float>(rec->unpack_rgba_rect, src.data(), stride, w, h);
         if (rec->fetch_rgba_8unorm) {
            for (uint32_t y = 0; y < h; y++) {
               for (uint32_t x = 0; x < w; x++) {
                  uint8_t t[4];
                  rec->fetch_rgba_8unorm(t, src.data() + (y / 4) * stride + (x / 4) * (d->block_bits / 8),
                                         x % 4, y % 4);
                  if (d->layout == UTIL_FORMAT_LAYOUT_RGTC) /* (L, L, L, A) against (L, A, 0, 255) */
                     ASSERT_EQ(t[0], b8[4 * (y * w + x)]);
                  else
                     ASSERT_EQ(memcmp(t, &b8[4 * (y * w + x)], 4), 0) << x << "," << y;
               }
            }
         }
         if (!plain_float || b8.empty() || bf.empty())
            continue;
         /* sRGB formats decode like their linear twin, then convert. */
         const std::vector<uint8_t> enc =
            srgb ? unpack8((enum pipe_format)d->srgb_counterpart, src, w, h) : b8;
         const float *fl = (const float *)bf.data();
         for (size_t t = 0; t < (size_t)w * h; t++) {
            for (unsigned c = 0; c < 4; c++) {
               const uint8_t v = enc[4 * t + c];
               const float want = srgb && c < 3 ? util_format_srgb_8unorm_to_linear_float_table[v]
                                                : v * (1.0f / 255.0f);
               ASSERT_EQ(float_bits(fl[4 * t + c]), float_bits(want)) << t << " " << c;
               /* The 8-bit DXT sRGB forms linearize; BPTC's keeps the encoding. */
               const uint8_t want8 = srgb && c < 3 && d->layout == UTIL_FORMAT_LAYOUT_S3TC
                                        ? util_format_srgb_to_linear_8unorm_table[v]
                                        : v;
               ASSERT_EQ(b8[4 * t + c], want8) << t << " " << c;
            }
         }
      }
   }
   EXPECT_EQ(formats, 8u + 8u + 1u + 4u + 2u + 5u); /* S3TC, RGTC/LATC, ETC1, BPTC, FXT1, 4:2:2 */
}

/* S3TC worked values. */
TEST(FormatCompressed, S3tcValues)
{
   /* Colour block: c0, c1, codes 0, 1, 2, 3 in texels 0-3 of row 0. */
   auto colour = [](uint16_t c0, uint16_t c1) {
      std::vector<uint8_t> b = {(uint8_t)c0, (uint8_t)(c0 >> 8), (uint8_t)c1, (uint8_t)(c1 >> 8),
                                0xe4, 0, 0, 0};
      return b;
   };
   /* Equal endpoints: three-colour mode in DXT1, four colours in DXT3/DXT5. */
   const std::vector<uint8_t> eq = colour(0x7bef, 0x7bef); /* 15, 31, 15 -> 123, 125, 123 */
   const std::vector<uint8_t> rgba = block8(PIPE_FORMAT_DXT1_RGBA, eq.data());
   const std::vector<uint8_t> rgb = block8(PIPE_FORMAT_DXT1_RGB, eq.data());
   const uint8_t c[4] = {123, 125, 123, 255}, clear[4] = {0, 0, 0, 0}, black[4] = {0, 0, 0, 255};
   EXPECT_EQ(memcmp(&rgba[8], c, 4), 0);
   EXPECT_EQ(memcmp(&rgba[12], clear, 4), 0);
   EXPECT_EQ(memcmp(&rgb[12], black, 4), 0);
   std::vector<uint8_t> dxt5(8, 0);
   dxt5[0] = dxt5[1] = 255;
   dxt5.insert(dxt5.end(), eq.begin(), eq.end());
   EXPECT_EQ(memcmp(&block8(PIPE_FORMAT_DXT5_RGBA, dxt5.data())[12], c, 4), 0);

   /* White to black: 170 and 85. */
   const std::vector<uint8_t> wb = block8(PIPE_FORMAT_DXT1_RGB, colour(0xffff, 0).data());
   EXPECT_EQ(wb[8], 170);
   EXPECT_EQ(wb[9], 170);
   EXPECT_EQ(wb[12], 85);
   EXPECT_EQ(wb[14], 85);

   /* DXT5 alpha: codes 0-7 in texels 0-7. */
   auto alpha5 = [&](uint8_t a0, uint8_t a1) {
      std::vector<uint8_t> b(16, 0);
      b[0] = a0;
      b[1] = a1;
      for (unsigned t = 0; t < 8; t++)
         put_bits(b.data() + 2, 3 * t, 3, t);
      const std::vector<uint8_t> o = block8(PIPE_FORMAT_DXT5_RGBA, b.data());
      std::vector<int> a;
      for (unsigned t = 0; t < 8; t++)
         a.push_back(o[4 * t + 3]);
      return a;
   };
   EXPECT_EQ(alpha5(77, 77), (std::vector<int>{77, 77, 77, 77, 77, 77, 0, 255}));
   const std::vector<int> a = alpha5(255, 0);
   EXPECT_EQ(a[2], 218);
   EXPECT_EQ(a[7], 36);

   /* DXT3 nibbles. */
   std::vector<uint8_t> dxt3(16, 0);
   dxt3[0] = 0x1f; /* texel 0 nibble 0xf, texel 1 nibble 1 */
   const std::vector<uint8_t> o3 = block8(PIPE_FORMAT_DXT3_RGBA, dxt3.data());
   EXPECT_EQ(o3[3], 255);
   EXPECT_EQ(o3[7], 17);

   /* sRGB: code 3 between reds 17 (140) and 15 (123) is the encoded 128;
    * alpha is exactly 1.0. */
   const std::vector<uint8_t> red = colour(17u << 11, 15u << 11);
   uint8_t raw[4];
   dxt135_decode_imageblock(red.data(), 3, 0, 0, raw);
   ASSERT_EQ(raw[0], 128);
   const std::vector<float> fl = unpackf(PIPE_FORMAT_DXT1_SRGB, red, 4, 4);
   EXPECT_EQ(fl[15], 1.0f);
   EXPECT_EQ(fl[12], util_format_srgb_8unorm_to_linear_float_table[128]);
   EXPECT_NEAR(fl[12], 0.2159, 1e-4);
   EXPECT_EQ(block8(PIPE_FORMAT_DXT1_SRGB, red.data())[12], 55);
   uint8_t px[4];
   util_format_dxt1_srgb_fetch_rgba_8unorm(px, red.data(), 3, 0);
   EXPECT_EQ(px[0], 55);
   EXPECT_EQ(px[3], 255);

   /* The fetchers address blocks by row length. */
   std::vector<uint8_t> two(16);
   memcpy(two.data(), colour(0, 0).data(), 8);
   memcpy(two.data() + 8, colour(0xffff, 0xffff).data(), 8);
   util_format_dxt1_rgb_fetch(8, two.data(), 5, 1, px);
   EXPECT_EQ(px[0], 255);
}

/* RGTC and LATC worked values. */
TEST(FormatCompressed, RgtcValues)
{
   /* Channel block with codes 0-7 in texels 0-7 and code 7 in texels 14, 15
    * (the top bits of byte 7). */
   auto chan = [](uint8_t e0, uint8_t e1) {
      std::vector<uint8_t> b(8, 0);
      b[0] = e0;
      b[1] = e1;
      for (unsigned t = 0; t < 8; t++)
         put_bits(b.data() + 2, 3 * t, 3, t);
      put_bits(b.data() + 2, 42, 6, 0x3f);
      return b;
   };
   auto reds = [](const std::vector<uint8_t> &o) {
      std::vector<int> v;
      for (unsigned t = 0; t < 8; t++)
         v.push_back(o[4 * t]);
      return v;
   };
   const std::vector<uint8_t> eq = chan(200, 200);
   const std::vector<uint8_t> o = block8(PIPE_FORMAT_RGTC1_UNORM, eq.data());
   EXPECT_EQ(reds(o), (std::vector<int>{200, 200, 200, 200, 200, 200, 0, 255}));
   EXPECT_EQ(o[4 * 15], 255);
   EXPECT_EQ(o[1], 0);
   EXPECT_EQ(o[3], 255);
   const std::vector<int> r = reds(block8(PIPE_FORMAT_RGTC1_UNORM, chan(255, 0).data()));
   EXPECT_EQ(r[2], 218);
   EXPECT_EQ(r[7], 36);

   /* Signed: truncation toward zero, -128 and -127 both give -1.0. */
   int8_t v;
   std::vector<uint8_t> s = chan((uint8_t)-101, 0);
   util_format_signed_fetch_texel_rgtc(0, s.data(), 2, 0, &v, 1);
   EXPECT_EQ(v, -80);
   util_format_signed_fetch_texel_rgtc(0, s.data(), 2, 1, &v, 1); /* texel 6 */
   EXPECT_EQ(v, -128);
   const std::vector<float> sf = unpackf(PIPE_FORMAT_RGTC1_SNORM, s, 4, 4);
   EXPECT_EQ(sf[4 * 2], -80.0f / 127.0f);
   EXPECT_EQ(sf[4 * 6], -1.0f);
   EXPECT_EQ(sf[4 * 7], 1.0f);
   EXPECT_EQ(sf[4 * 7 + 3], 1.0f);
   s = chan(127, (uint8_t)-128);
   util_format_signed_fetch_texel_rgtc(0, s.data(), 2, 0, &v, 1);
   EXPECT_EQ(v, 90);
   EXPECT_EQ(unpackf(PIPE_FORMAT_RGTC1_SNORM, s, 4, 4)[4], -1.0f); /* code 1: -128 */
   s = chan((uint8_t)-127, 0);
   EXPECT_EQ(unpackf(PIPE_FORMAT_RGTC1_SNORM, s, 4, 4)[0], -1.0f);

   /* Two channels: the second block is green (RGTC2) or alpha (LATC2). */
   std::vector<uint8_t> two = chan(10, 10);
   const std::vector<uint8_t> second = chan(99, 99);
   two.insert(two.end(), second.begin(), second.end());
   const std::vector<uint8_t> rg = block8(PIPE_FORMAT_RGTC2_UNORM, two.data());
   EXPECT_EQ(rg[0], 10);
   EXPECT_EQ(rg[1], 99);
   EXPECT_EQ(rg[2], 0);
   const std::vector<float> la = unpackf(PIPE_FORMAT_LATC2_UNORM, two, 4, 4);
   EXPECT_EQ(la[0], 10 * (1.0f / 255.0f));
   EXPECT_EQ(la[2], la[0]);
   EXPECT_EQ(la[3], 99 * (1.0f / 255.0f));
   const std::vector<float> lasn = unpackf(PIPE_FORMAT_LATC2_SNORM, two, 4, 4);
   EXPECT_EQ(lasn[1], 10.0f / 127.0f);
   EXPECT_EQ(lasn[3], 99.0f / 127.0f);
   const std::vector<float> rgsn = unpackf(PIPE_FORMAT_RGTC2_SNORM, two, 4, 4);
   EXPECT_EQ(rgsn[1], 99.0f / 127.0f);
   EXPECT_EQ(rgsn[2], 0.0f);

   /* LATC1 luminance 77: fetch and float spread it, the 8-bit rectangle does not. */
   const std::vector<uint8_t> l = chan(77, 77);
   uint8_t px[4];
   util_format_unpack_description(PIPE_FORMAT_LATC1_UNORM)->fetch_rgba_8unorm(px, l.data(), 0, 0);
   EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{77, 77, 77, 255}));
   const std::vector<uint8_t> l8 = block8(PIPE_FORMAT_LATC1_UNORM, l.data());
   EXPECT_EQ(std::vector<int>(l8.begin(), l8.begin() + 4), (std::vector<int>{77, 0, 0, 255}));
   const std::vector<float> lf = unpackf(PIPE_FORMAT_LATC1_UNORM, l, 4, 4);
   EXPECT_EQ(std::vector<float>(lf.begin(), lf.begin() + 4),
             (std::vector<float>{77 * (1.0f / 255.0f), 77 * (1.0f / 255.0f), 77 * (1.0f / 255.0f), 1.0f}));

   /* The signed 8-bit routines would only print their names: those slots
    * are empty, so no caller mistakes them for conversions. */
   for (enum pipe_format f : {PIPE_FORMAT_RGTC1_SNORM, PIPE_FORMAT_RGTC2_SNORM,
                              PIPE_FORMAT_LATC1_SNORM, PIPE_FORMAT_LATC2_SNORM}) {
      const util_format_unpack_description_record *rec = util_format_unpack_description(f);
      EXPECT_FALSE(rec->unpack_rgba_8unorm_rect || rec->fetch_rgba_8unorm);
      EXPECT_TRUE(rec->unpack_rgba_rect);
   }
}

/* ETC1 worked values, including the out-of-range differential sums. */
TEST(FormatCompressed, Etc1Values)
{
   /* Texel (x, y) index bits: MSB at bit 16 + 4x + y, LSB at 4x + y of the
    * big-endian word in bytes 4-7. */
   auto with_indices = [](std::vector<uint8_t> b, const unsigned idx[16]) {
      uint32_t w = 0;
      for (unsigned x = 0; x < 4; x++) {
         for (unsigned y = 0; y < 4; y++) {
            const unsigned i = idx[4 * y + x];
            w |= (i >> 1) << (16 + 4 * x + y) | (i & 1) << (4 * x + y);
         }
      }
      b[4] = (uint8_t)(w >> 24);
      b[5] = (uint8_t)(w >> 16);
      b[6] = (uint8_t)(w >> 8);
      b[7] = (uint8_t)w;
      return b;
   };
   const unsigned row0[16] = {0, 1, 2, 3};
   std::vector<uint8_t> o = block8(PIPE_FORMAT_ETC1_RGB8,
                                   with_indices({0x88, 0x88, 0x88, 0x00, 0, 0, 0, 0}, row0).data());
   EXPECT_EQ((std::vector<int>{o[0], o[4], o[8], o[12], o[13], o[15]}),
             (std::vector<int>{138, 144, 134, 128, 128, 255}));

   /* Clamping: base 255 + 183 and base 0 - 183 (codeword 7 in both sub-blocks). */
   const unsigned idx13[16] = {1, 3};
   o = block8(PIPE_FORMAT_ETC1_RGB8, with_indices({0xf0, 0xf0, 0xf0, 0xfc, 0, 0, 0, 0}, idx13).data());
   EXPECT_EQ(o[0], 255);
   const unsigned idx_right[16] = {0, 0, 3, 0};
   o = block8(PIPE_FORMAT_ETC1_RGB8, with_indices({0xf0, 0xf0, 0xf0, 0xfc, 0, 0, 0, 0}, idx_right).data());
   EXPECT_EQ(o[8], 0);

   /* Differential: v = 31 with delta +3 wraps to 24, v = 0 with -4 to 255
    * (columns 2-3 use base colour 2; index 0 of codeword 0 adds 2). */
   const unsigned zero[16] = {};
   o = block8(PIPE_FORMAT_ETC1_RGB8, with_indices({0xfb, 0x04, 0x00, 0x02, 0, 0, 0, 0}, zero).data());
   EXPECT_EQ(o[0], 255); /* 255 + 2 clamped */
   EXPECT_EQ(o[8], 26);  /* 24 + 2 */
   EXPECT_EQ(o[9], 255); /* 255 + 2 clamped */
   EXPECT_EQ(o[10], 2);  /* 0 + 2 */

   /* Flip: rows 0-1 take codeword 1 even in columns 2-3. */
   o = block8(PIPE_FORMAT_ETC1_RGB8, with_indices({0x88, 0x88, 0x88, 0xe1, 0, 0, 0, 0}, zero).data());
   EXPECT_EQ(o[4 * 3], 136 + 47);       /* (3, 0): codeword 7 */
   EXPECT_EQ(o[4 * (4 * 2 + 3)], 138);  /* (3, 2): codeword 0 */
   EXPECT_EQ(unpackf(PIPE_FORMAT_ETC1_RGB8, with_indices({0x88, 0x88, 0x88, 0, 0, 0, 0, 0}, zero), 4, 4)[0],
             138 * (1.0f / 255.0f));
}

namespace {

/* The BC6H endpoint layouts written out independently of the decoder's
 * table, in the published notation: fields in block order after the mode
 * bits, endpoint w x y z, a:b listing bit b first. Row index as the
 * decoder's; empty strings are the reserved rows. */
const char *const bc6h_layouts[18] = {
   "gy4 by4 bz4 rw9:0 gw9:0 bw9:0 rx4:0 gz4 gy3:0 gx4:0 bz0 gz3:0 bx4:0 bz1 by3:0 ry4:0 bz2 rz4:0 bz3",
   "gy5 gz4 gz5 rw6:0 bz0 bz1 by4 gw6:0 by5 bz2 gy4 bw6:0 bz3 bz5 bz4 rx5:0 gy3:0 gx5:0 gz3:0 bx5:0 "
   "by3:0 ry5:0 rz5:0",
   "rw9:0 gw9:0 bw9:0 rx4:0 rw10 gy3:0 gx3:0 gw10 bz0 gz3:0 bx3:0 bw10 bz1 by3:0 ry4:0 bz2 rz4:0 bz3",
   "rw9:0 gw9:0 bw9:0 rx9:0 gx9:0 bx9:0",
   "rw9:0 gw9:0 bw9:0 rx3:0 rw10 gz4 gy3:0 gx4:0 gw10 gz3:0 bx3:0 bw10 bz1 by3:0 ry3:0 bz0 bz2 rz3:0 "
   "gy4 bz3",
   "rw9:0 gw9:0 bw9:0 rx8:0 rw10 gx8:0 gw10 bx8:0 bw10",
   "rw9:0 gw9:0 bw9:0 rx3:0 rw10 by4 gy3:0 gx3:0 gw10 bz0 gz3:0 bx4:0 bw10 by3:0 ry3:0 bz1 bz2 rz3:0 "
   "bz4 bz3",
   "rw9:0 gw9:0 bw9:0 rx7:0 rw10:11 gx7:0 gw10:11 bx7:0 bw10:11",
   "rw8:0 by4 gw8:0 gy4 bw8:0 bz4 rx4:0 gz4 gy3:0 gx4:0 bz0 gz3:0 bx4:0 bz1 by3:0 ry4:0 bz2 rz4:0 bz3",
   "rw9:0 gw9:0 bw9:0 rx3:0 rw10:15 gx3:0 gw10:15 bx3:0 bw10:15",
   "rw7:0 gz4 by4 gw7:0 bz2 gy4 bw7:0 bz3 bz4 rx5:0 gy3:0 gx4:0 bz0 gz3:0 bx4:0 bz1 by3:0 ry5:0 rz5:0",
   "",
   "rw7:0 bz0 by4 gw7:0 gy5 gy4 bw7:0 gz5 bz4 rx4:0 gz4 gy3:0 gx5:0 gz3:0 bx4:0 bz1 by3:0 ry4:0 bz2 "
   "rz4:0 bz3",
   "",
   "rw7:0 bz1 by4 gw7:0 by5 gy4 bw7:0 bz5 bz4 rx4:0 gz4 gy3:0 gx4:0 bz0 gz3:0 bx5:0 by3:0 ry4:0 bz2 "
   "rz4:0 bz3",
   "",
   "rw5:0 gz4 bz0 bz1 by4 gw5:0 gy5 by5 bz2 gy4 bw5:0 gz5 bz3 bz5 bz4 rx5:0 gy3:0 gx5:0 gz3:0 bx5:0 "
   "by3:0 ry5:0 rz5:0",
   "",
};

struct endpoint_bit {
   int endpoint, channel, bit;
   bool operator==(const endpoint_bit &) const = default;
};

std::vector<endpoint_bit>
parse_layout(const char *text)
{
   std::vector<endpoint_bit> bits;
   std::string s(text);
   size_t pos = 0;
   while (pos < s.size()) {
      size_t end = s.find(' ', pos);
      if (end == std::string::npos)
         end = s.size();
      const std::string tok = s.substr(pos, end - pos);
      pos = end + 1;
      const int channel = std::string("rgb").find(tok[0]);
      const int endpoint = std::string("wxyz").find(tok[1]);
      const size_t colon = tok.find(':');
      const int a = std::stoi(tok.substr(2, colon - 2));
      const int b = colon == std::string::npos ? a : std::stoi(tok.substr(colon + 1));
      for (int k = b;; k += a > b ? 1 : -1) {
         bits.push_back({endpoint, channel, k});
         if (k == a)
            break;
      }
   }
   return bits;
}

/* A BC6H block of row `row` (mode bits from its number) with the given
 * endpoint values, partition and indices, laid out by the notation above. */
std::vector<uint8_t>
bc6h_block(int row, const uint32_t ep[4][3], uint32_t partition, const uint32_t idx[16])
{
   std::vector<uint8_t> b(16, 0);
   unsigned pos;
   if (row < 2) {
      put_bits(b.data(), 0, 2, (uint32_t)row);
      pos = 2;
   } else {
      put_bits(b.data(), 0, 2, 2 | (row & 1));
      put_bits(b.data(), 2, 3, (uint32_t)(row - 2) / 2);
      pos = 5;
   }
   for (const endpoint_bit &e : parse_layout(bc6h_layouts[row]))
      put_bits(b.data(), pos++, 1, ep[e.endpoint][e.channel] >> e.bit);
   const bool two = bptc_float_modes[row].n_partition_bits;
   if (two) {
      put_bits(b.data(), pos, 5, partition);
      pos += 5;
   }
   const unsigned ibits = bptc_float_modes[row].n_index_bits;
   for (unsigned t = 0; t < 16; t++) {
      const bool anchor = t == 0 || (two && t == anchor_indices[0][partition]);
      put_bits(b.data(), pos, ibits - anchor, idx[t]);
      pos += ibits - anchor;
   }
   EXPECT_EQ(pos, 128u);
   return b;
}

} // namespace

/* The BC6H table against the notation: same bits in the same order, each
 * endpoint channel complete, and every mode filling the 128 bits. */
TEST(FormatCompressed, Bc6hLayoutTable)
{
   for (int row = 0; row < 18; row++) {
      SCOPED_TRACE(row);
      const bptc_float_mode &m = bptc_float_modes[row];
      EXPECT_EQ(m.reserved, !*bc6h_layouts[row]);
      if (m.reserved)
         continue;
      std::vector<endpoint_bit> table;
      for (const bptc_float_bitfield *f = m.bitfields; f->endpoint >= 0; f++) {
         for (int k = 0; k < f->n_bits; k++)
            table.push_back({f->endpoint, f->component, f->reverse ? f->offset + f->n_bits - 1 - k : f->offset + k});
      }
      const std::vector<endpoint_bit> notation = parse_layout(bc6h_layouts[row]);
      EXPECT_EQ(table, notation);
      const int endpoints = m.n_partition_bits ? 4 : 2;
      for (int e = 0; e < endpoints; e++) {
         for (int c = 0; c < 3; c++) {
            const int want = e == 0 || !m.transformed_endpoints ? m.n_endpoint_bits : m.n_delta_bits[c];
            for (int bit = 0; bit < want; bit++)
               EXPECT_EQ(std::count(notation.begin(), notation.end(), endpoint_bit{e, c, bit}), 1)
                  << e << " " << c << " " << bit;
         }
      }
      const int index_bits = endpoints == 4 ? 16 * 3 - 2 : 16 * 4 - 1;
      EXPECT_EQ((row < 2 ? 2 : 5) + notation.size() + m.n_partition_bits + index_bits, 128u);
   }
}

/* Each anchor texel lies in its own subset, for every partition. */
TEST(FormatCompressed, BptcAnchorsLieInTheirSubsets)
{
   for (int p = 0; p < 64; p++) {
      EXPECT_EQ((partition_table1[p] >> (2 * anchor_indices[0][p])) & 3, 1u) << p;
      EXPECT_EQ((partition_table2[p] >> (2 * anchor_indices[1][p])) & 3, 1u) << p;
      EXPECT_EQ((partition_table2[p] >> (2 * anchor_indices[2][p])) & 3, 2u) << p;
      EXPECT_EQ(partition_table1[p] & 3, 0u);
      EXPECT_EQ(partition_table2[p] & 3, 0u);
      for (int t = 0; t < 16; t++)
         EXPECT_LT((partition_table1[p] >> (2 * t)) & 3, 2u);
   }
}

TEST(FormatCompressed, Bc6hValues)
{
   const uint32_t zero_idx[16] = {};
   auto decode = [](const std::vector<uint8_t> &b, bool is_signed) {
      return unpackf(is_signed ? PIPE_FORMAT_BPTC_RGB_FLOAT : PIPE_FORMAT_BPTC_RGB_UFLOAT, b, 4, 4);
   };
   auto decode8 = [](const std::vector<uint8_t> &b, bool is_signed) {
      return unpack8(is_signed ? PIPE_FORMAT_BPTC_RGB_FLOAT : PIPE_FORMAT_BPTC_RGB_UFLOAT, b, 4, 4);
   };

   /* Reserved mode bits 10011, 10111, 11011, 11111. */
   for (uint8_t mode : {0x13, 0x17, 0x1b, 0x1f}) {
      std::vector<uint8_t> b(16, 0xa5);
      b[0] = (uint8_t)((0xa5 & 0xe0) | mode);
      for (bool s : {false, true}) {
         const std::vector<float> f = decode(b, s);
         const std::vector<uint8_t> o = decode8(b, s);
         for (int t = 0; t < 16; t++) {
            EXPECT_EQ(std::vector<float>(&f[4 * t], &f[4 * t + 4]), (std::vector<float>{0, 0, 0, 1}));
            EXPECT_EQ(std::vector<int>(&o[4 * t], &o[4 * t + 4]), (std::vector<int>{0, 0, 0, 255}));
         }
      }
   }

   /* 16-bit endpoints of 0xffff: 65504.0, the largest finite half. */
   const uint32_t white[4][3] = {{0xffff, 0xffff, 0xffff}};
   const std::vector<uint8_t> w = bc6h_block(9, white, 0, zero_idx);
   EXPECT_EQ(w[0] & 0x1f, 0x0f);
   for (float v : decode(w, false))
      EXPECT_TRUE(v == 65504.0f || v == 1.0f);
   EXPECT_EQ(decode8(w, false)[0], 255);

   /* Signed 16-bit red -32768 at weight 0 finishes as negative infinity; the
    * red bit 15 comes from the reversed field. Unsigned, the same bits are
    * 32768, which finishes as 1.5. */
   const uint32_t neg[4][3] = {{0x8000, 0, 0}};
   const std::vector<uint8_t> n = bc6h_block(9, neg, 0, zero_idx);
   EXPECT_EQ(decode(n, true)[0], -INFINITY);
   EXPECT_EQ(decode(n, true)[1], 0.0f);
   EXPECT_EQ(decode8(n, true)[0], 0);
   EXPECT_EQ(decode(n, false)[0], 1.5f);

   /* Two regions (6.6.6.6, not transformed): partition 13 puts rows 2-3 in
    * subset 1, whose first endpoint's red is the maximum; index 7 of a
    * subset-0 texel reaches its second endpoint. */
   const uint32_t regions[4][3] = {{0, 0, 0}, {0, 63, 0}, {63, 0, 0}, {0, 0, 0}};
   uint32_t idx[16] = {};
   idx[1] = 7;
   const std::vector<float> r = decode(bc6h_block(16, regions, 13, idx), false);
   for (int t = 0; t < 16; t++) {
      EXPECT_EQ(r[4 * t], t >= 8 ? 65504.0f : 0.0f) << t;
      EXPECT_EQ(r[4 * t + 1], t == 1 ? 65504.0f : 0.0f) << t;
   }

   /* Transformed endpoints (11.9): endpoint 1 is endpoint 0 plus a signed
    * 9-bit delta, kept to 11 bits: red 0x7ff + 1 wraps to 0, green
    * 0x400 - 1 is 0x3ff. Unquantized, green is 32784 and 32752, finishing
    * as the halves 0x3e07 and 0x3df8. */
   const uint32_t delta[4][3] = {{0x7ff, 0x400, 0}, {1, 0x1ff, 0}};
   uint32_t last[16] = {};
   last[1] = 15;
   const std::vector<float> d = decode(bc6h_block(5, delta, 0, last), false);
   EXPECT_EQ(d[0], 65504.0f);
   EXPECT_EQ(d[4], 0.0f);
   EXPECT_EQ(d[1], std::ldexp(1.0f + 0x207 / 1024.0f, 0x3e07 / 1024 - 15));
   EXPECT_EQ(d[5], std::ldexp(1.0f + 0x1f8 / 1024.0f, 0x3df8 / 1024 - 15));

   /* A signed texel that finishes negative gives 0 as 8-bit. */
   const uint32_t minus[4][3] = {{0x7f0, 0x7f0, 0x7f0}}; /* 11-bit signed -16 */
   const std::vector<uint8_t> m = bc6h_block(5, minus, 0, zero_idx);
   EXPECT_LT(decode(m, true)[0], 0.0f);
   EXPECT_EQ(decode8(m, true)[0], 0);
}

TEST(FormatCompressed, Bc7SrgbAndStrides)
{
   /* Mode 6 with every endpoint 0x80 (7 bits 64, p-bit 0) decodes to 128. */
   std::vector<uint8_t> b(16, 0);
   b[0] = 0x40;
   unsigned pos = 7;
   for (int k = 0; k < 8; k++, pos += 7)
      put_bits(b.data(), pos, 7, 64);
   const std::vector<uint8_t> o = unpack8(PIPE_FORMAT_BPTC_SRGBA, b, 4, 4);
   EXPECT_EQ(std::vector<int>(o.begin(), o.begin() + 4), (std::vector<int>{128, 128, 128, 128}));
   const std::vector<float> f = unpackf(PIPE_FORMAT_BPTC_SRGBA, b, 4, 4);
   EXPECT_EQ(f[0], util_format_srgb_8unorm_to_linear_float_table[128]);
   EXPECT_EQ(f[2], f[0]);
   EXPECT_EQ(f[3], 128 * (1.0f / 255.0f));

   /* Width 5: stride 32 and 12 read consecutive rows of blocks, 48 skips 16
    * bytes after each. Blocks are tagged by their mode-6 colour. */
   std::vector<uint8_t> src(16 * 8);
   for (int k = 0; k < 8; k++) {
      std::vector<uint8_t> blk = b;
      for (int e = 0; e < 2; e++)
         put_bits(blk.data(), 7 + 7 * e, 7, 8 * k + 1); /* red of both endpoints */
      memcpy(&src[16 * k], blk.data(), 16);
   }
   auto red_at = [&](int stride, uint32_t x, uint32_t y) {
      std::vector<uint8_t> out(5 * 5 * 4);
      decompress_rgba_unorm(5, 5, src.data(), stride, out.data(), 5 * 4);
      return out[4 * (5 * y + x)];
   };
   auto tag = [](int k) { return (8 * k + 1) << 1; };
   EXPECT_EQ(red_at(32, 4, 4), tag(3)); /* blocks 0 1 / 2 3 */
   EXPECT_EQ(red_at(12, 4, 4), tag(3));
   EXPECT_EQ(red_at(48, 0, 4), tag(3)); /* blocks 0 1 (skip) / 3 4 */
   EXPECT_EQ(red_at(48, 4, 4), tag(4));
}

/* FXT1 worked values. */
TEST(FormatCompressed, Fxt1Values)
{
   auto texels = [](const std::vector<uint8_t> &b, enum pipe_format f) { return unpack8(f, b, 8, 4); };
   auto at = [](const std::vector<uint8_t> &o, unsigned x, unsigned y) {
      return std::vector<int>(&o[4 * (8 * y + x)], &o[4 * (8 * y + x) + 4]);
   };

   /* HI: colour 0 white, colour 1 black; indices 1, 3, 5, 7, 0, 6 in
    * texels 0-5 (row 0, then (0, 1) and (1, 1)). */
   std::vector<uint8_t> hi(16, 0);
   put_bits(hi.data(), 96, 15, 0x7fff);
   const unsigned hi_idx[6] = {1, 3, 5, 7, 0, 6};
   for (unsigned t = 0; t < 6; t++)
      put_bits(hi.data(), 3 * t, 3, hi_idx[t]);
   const std::vector<uint8_t> o = texels(hi, PIPE_FORMAT_FXT1_RGBA);
   EXPECT_EQ(at(o, 0, 0), (std::vector<int>{213, 213, 213, 255}));
   EXPECT_EQ(at(o, 1, 0), (std::vector<int>{128, 128, 128, 255}));
   EXPECT_EQ(at(o, 2, 0), (std::vector<int>{43, 43, 43, 255}));
   EXPECT_EQ(at(o, 3, 0), (std::vector<int>{0, 0, 0, 0}));
   EXPECT_EQ(at(o, 0, 1), (std::vector<int>{255, 255, 255, 255}));
   EXPECT_EQ(at(o, 1, 1), (std::vector<int>{0, 0, 0, 255}));
   EXPECT_EQ(at(texels(hi, PIPE_FORMAT_FXT1_RGB), 3, 0), (std::vector<int>{0, 0, 0, 255}));

   /* CHROMA: 5-bit 3 expands to 25 (rounding, not replication); colour k at
    * bit 64 + 15k, right-half indices in word 1. */
   std::vector<uint8_t> ch(16, 0);
   put_bits(ch.data(), 125, 3, 2);
   put_bits(ch.data(), 64 + 15 * 2, 15, 3u << 10 | 31u << 5 | 1);
   put_bits(ch.data(), 32 + 2 * 5, 2, 2); /* texel 21: right half (5, 1) */
   const std::vector<uint8_t> c = texels(ch, PIPE_FORMAT_FXT1_RGBA);
   EXPECT_EQ(at(c, 5, 1), (std::vector<int>{25, 255, 8, 255}));
   EXPECT_EQ(at(c, 1, 1), (std::vector<int>{0, 0, 0, 255}));

   /* ALPHA, lerp flag clear: index 3 is transparent black, opaque as FXT1_RGB. */
   std::vector<uint8_t> al(16, 0);
   put_bits(al.data(), 125, 3, 3);
   put_bits(al.data(), 64, 15, 0x7fff);
   put_bits(al.data(), 0, 2, 3);
   put_bits(al.data(), 2, 2, 0);
   put_bits(al.data(), 109, 5, 16); /* alpha 0: 132 */
   const std::vector<uint8_t> a = texels(al, PIPE_FORMAT_FXT1_RGBA);
   EXPECT_EQ(at(a, 0, 0), (std::vector<int>{0, 0, 0, 0}));
   EXPECT_EQ(at(a, 1, 0), (std::vector<int>{255, 255, 255, 132}));
   const std::vector<float> af = unpackf(PIPE_FORMAT_FXT1_RGB, al, 8, 4);
   EXPECT_EQ(std::vector<float>(af.begin(), af.begin() + 4), (std::vector<float>{0, 0, 0, 1}));
   /* Lerp flag set: the left half runs from colour 0 to colour 1. */
   put_bits(al.data(), 124, 1, 1);
   put_bits(al.data(), 4, 2, 1); /* texel 2: index 1 */
   const std::vector<uint8_t> al2 = texels(al, PIPE_FORMAT_FXT1_RGBA);
   EXPECT_EQ(at(al2, 2, 0), (std::vector<int>{170, 170, 170, 88})); /* (2 * 255 + 0 + 1) / 3, (2 * 132 + 1) / 3 */

   /* MIXED, alpha flag clear: the second colour's 6-bit green is its 5 bits
    * and the half's green bit (11 expands to 45). */
   std::vector<uint8_t> mx(16, 0);
   put_bits(mx.data(), 127, 1, 1);
   put_bits(mx.data(), 79, 15, 5u << 5);
   put_bits(mx.data(), 125, 1, 1);
   put_bits(mx.data(), 2, 2, 3); /* texel 1: index 3 */
   EXPECT_EQ(at(texels(mx, PIPE_FORMAT_FXT1_RGBA), 1, 0), (std::vector<int>{0, 45, 0, 255}));
   /* Alpha flag set: index 1 is the truncated average, 3 transparent black. */
   std::vector<uint8_t> ma(16, 0);
   put_bits(ma.data(), 127, 1, 1);
   put_bits(ma.data(), 124, 1, 1);
   put_bits(ma.data(), 64, 15, 31u << 10 | 3u << 5);  /* first: 255, 25, 0 */
   put_bits(ma.data(), 79, 15, 0u << 10 | 10u << 5 | 31); /* second: 0, green 6-bit 20 -> 81, 255 */
   put_bits(ma.data(), 0, 2, 1);
   put_bits(ma.data(), 2, 2, 3);
   put_bits(ma.data(), 4, 2, 2);
   const std::vector<uint8_t> m = texels(ma, PIPE_FORMAT_FXT1_RGBA);
   EXPECT_EQ(at(m, 0, 0), (std::vector<int>{127, 53, 127, 255}));
   EXPECT_EQ(at(m, 1, 0), (std::vector<int>{0, 0, 0, 0}));
   EXPECT_EQ(at(m, 2, 0), (std::vector<int>{0, 81, 255, 255}));
}

} // namespace u_format_compressed_test
