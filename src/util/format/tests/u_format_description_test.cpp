/*
 * Checks the table of pixel format descriptions, and the query and swizzle helpers, against
 * hand-written expectations. Some tests sweep the format values from 0 up to PIPE_FORMAT_COUNT for
 * rules such as matching names, ordered channels and two-way sRGB links. Others pin exact
 * channels, swizzles, flags and block sizes for chosen formats, through two shared helpers and
 * small local case tables. The tests share no mutable state and can run in any order. Several
 * totals and enum values are fixed numbers, so adding or reordering formats means updating them
 * here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "util/format/u_format.h"

namespace u_format_description_test {

namespace {

// Field order matters because the cases are written as bare lists: {UN, 1, 0, 8, 16} is an
// unsigned, normalized, non-integer channel, 8 bits wide, starting at bit 16.
struct channel_case {
   util_format_channel_kind kind;
   bool normalized, pure;
   unsigned size, shift;
};

// The list gives both the expected channel count and the values, lowest channel first. Padding
// inside a pixel must be listed as a VD entry with its real size, since it counts as a channel.
// Pass at most four entries, as the code treats the channel array as having four slots.
void
expect_channels(enum pipe_format f, std::initializer_list<channel_case> chans)
{
   const auto *d = util_format_description(f);
   SCOPED_TRACE(d->name);
   EXPECT_EQ(d->channel_count, chans.size());
   unsigned i = 0;
   for (const channel_case &c : chans) {
      EXPECT_EQ(d->channel[i].kind, c.kind) << "channel " << i;
      EXPECT_EQ(d->channel[i].normalized, c.normalized) << "channel " << i;
      EXPECT_EQ(d->channel[i].pure_integer, c.pure) << "channel " << i;
      EXPECT_EQ(d->channel[i].size, c.size) << "channel " << i;
      EXPECT_EQ(d->channel[i].shift, c.shift) << "channel " << i;
      i++;
   }
   // Slots past the listed ones must be empty: void, with zero size and shift. This tells them
   // apart from real padding, which is void but has a size.
   for (; i < 4; i++) {
      EXPECT_EQ(d->channel[i].kind, UTIL_FORMAT_TYPE_VOID);
      EXPECT_EQ(d->channel[i].size, 0u);
      EXPECT_EQ(d->channel[i].shift, 0u);
   }
}

// Spells the four swizzle entries as text by indexing "xyzw01_", so 0 to 3 name a channel, 4 and 5
// are the constants 0 and 1, and 6 means no source. The entries 2, 1, 0, 5 read as "zyx1". This
// relies on the numeric order of the swizzle values.
void
expect_swizzle(enum pipe_format f, const char *swz)
{
   const auto *d = util_format_description(f);
   std::string got;
   for (unsigned i = 0; i < 4; i++)
      got += "xyzw01_"[d->swizzle[i]];
   EXPECT_EQ(got, swz) << d->name;
}

constexpr auto UN = UTIL_FORMAT_TYPE_UNSIGNED;
constexpr auto SN = UTIL_FORMAT_TYPE_SIGNED;
constexpr auto FL = UTIL_FORMAT_TYPE_FLOAT;
constexpr auto VD = UTIL_FORMAT_TYPE_VOID;

} // namespace

TEST(FormatDescription, RowsAreSelfConsistent)
{
   for (unsigned i = 0; i < PIPE_FORMAT_COUNT; i++) {
      const auto *d = util_format_description((enum pipe_format)i);
      SCOPED_TRACE(d->name);
      // A row's own format field must equal its index, which catches a row that is missing or out
      // of place.
      EXPECT_EQ(d->format, i);
      std::string name = d->name;
      // "PIPE_FORMAT_" is 12 characters, which is why substr(12) below yields the bare name. The
      // check is an ASSERT because that cut makes no sense without the prefix; a failure ends the
      // whole sweep.
      ASSERT_EQ(name.rfind("PIPE_FORMAT_", 0), 0u);
      std::string lower = name.substr(12);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
      EXPECT_EQ(lower, d->short_name);
      /* Channels go upwards and fit the block. */
      unsigned end = 0;
      // The variable end holds the first bit after the previous channel, so a lower shift means
      // overlap or wrong order. For PIPE_FORMAT_Z32_FLOAT_S8X24_UINT it goes 32, 40, 64, ending at
      // the block's 64 bits. Gaps pass this check.
      for (unsigned c = 0; c < d->channel_count; c++) {
         EXPECT_GE(d->channel[c].shift, end);
         end = d->channel[c].shift + d->channel[c].size;
      }
      EXPECT_LE(end, d->block_bits);
      // Plain formats are held to more: the last channel must end exactly at the block size, and a
      // block is a single pixel. Other layouts may leave bits that no channel describes.
      if (d->layout == UTIL_FORMAT_LAYOUT_PLAIN) {
         EXPECT_EQ(end, d->block_bits);
         EXPECT_EQ(d->block_width * d->block_height * d->block_depth, 1u);
      }
   }
   EXPECT_STREQ(util_format_description(PIPE_FORMAT_ASTC_4x4)->short_name, "astc_4x4");
   // Pins numeric enum values, so inserting or reordering formats before these entries makes the
   // test fail.
   EXPECT_EQ(PIPE_FORMAT_X8B8G8R8_SINT, 478);
   EXPECT_EQ(PIPE_FORMAT_R8G8B8A8_UNORM, 84);
   EXPECT_EQ(PIPE_FORMAT_Z24_UNORM_S8_UINT, 273);
}

TEST(FormatDescription, LayoutCounts)
{
   // Indexed directly by layout, so layout values must stay below 12. The expected numbers add up
   // to 479, which fits 478 being the value of PIPE_FORMAT_X8B8G8R8_SINT, pinned in the test
   // above.
   unsigned counts[12] = {};
   for (unsigned i = 0; i < PIPE_FORMAT_COUNT; i++)
      counts[util_format_description((enum pipe_format)i)->layout]++;
   const unsigned expected[12] = {302, 21, 8, 8, 11, 4, 62, 3, 28, 19, 2, 11};
   for (unsigned l = 0; l < 12; l++)
      EXPECT_EQ(counts[l], expected[l]) << "layout " << l;
}

TEST(FormatDescription, DescribedRows)
{
   // The NONE row is not blank: it describes one 8-bit unsigned channel that is neither normalized
   // nor pure integer.
   expect_channels(PIPE_FORMAT_NONE, {{UN, 0, 0, 8, 0}});
   expect_swizzle(PIPE_FORMAT_NONE, "x001");
   EXPECT_STREQ(util_format_description(PIPE_FORMAT_NONE)->name, "PIPE_FORMAT_NONE");
   EXPECT_STREQ(util_format_description(PIPE_FORMAT_NONE)->short_name, "none");
   EXPECT_EQ(util_format_description(PIPE_FORMAT_NONE)->block_bits, 8u);
   EXPECT_TRUE(util_format_description(PIPE_FORMAT_NONE)->is_array);
   EXPECT_TRUE(util_format_description(PIPE_FORMAT_NONE)->is_bitmask);

   expect_channels(PIPE_FORMAT_R8G8B8A8_UNORM, {{UN, 1, 0, 8, 0}, {UN, 1, 0, 8, 8}, {UN, 1, 0, 8, 16}, {UN, 1, 0, 8, 24}});
   expect_swizzle(PIPE_FORMAT_R8G8B8A8_UNORM, "xyzw");
   expect_channels(PIPE_FORMAT_Z24_UNORM_S8_UINT_AS_R8G8B8A8,
                   {{UN, 1, 0, 8, 0}, {UN, 1, 0, 8, 8}, {UN, 1, 0, 8, 16}, {UN, 1, 0, 8, 24}});
   expect_swizzle(PIPE_FORMAT_Z24_UNORM_S8_UINT_AS_R8G8B8A8, "xyzw");
   // Channels run from the lowest bit, so blue is channel 0 and red is channel 2 at bit 11. The
   // swizzle "zyx1" puts them back in red, green, blue order, with alpha fixed at 1.
   expect_channels(PIPE_FORMAT_B5G6R5_UNORM, {{UN, 1, 0, 5, 0}, {UN, 1, 0, 6, 5}, {UN, 1, 0, 5, 11}});
   expect_swizzle(PIPE_FORMAT_B5G6R5_UNORM, "zyx1");
   expect_channels(PIPE_FORMAT_X8B8G8R8_SNORM, {{VD, 0, 0, 8, 0}, {SN, 1, 0, 8, 8}, {SN, 1, 0, 8, 16}, {SN, 1, 0, 8, 24}});
   expect_swizzle(PIPE_FORMAT_X8B8G8R8_SNORM, "wzy1");
   expect_swizzle(PIPE_FORMAT_L8A8_SRGB, "xxxy");
   EXPECT_EQ(util_format_description(PIPE_FORMAT_L8A8_SRGB)->colorspace, UTIL_FORMAT_COLORSPACE_SRGB);
   // Padding takes up channels 0 and 2, so the swizzle has to pick y and w for the two real
   // components.
   expect_channels(PIPE_FORMAT_X6R10X6G10_UNORM, {{VD, 0, 0, 6, 0}, {UN, 1, 0, 10, 6}, {VD, 0, 0, 6, 16}, {UN, 1, 0, 10, 22}});
   expect_swizzle(PIPE_FORMAT_X6R10X6G10_UNORM, "yw01");
   // Depth sits in the first swizzle slot and stencil in the second; the other two have no source.
   expect_channels(PIPE_FORMAT_Z24_UNORM_S8_UINT, {{UN, 1, 0, 24, 0}, {UN, 0, 1, 8, 24}});
   expect_swizzle(PIPE_FORMAT_Z24_UNORM_S8_UINT, "xy__");
   expect_channels(PIPE_FORMAT_Z32_FLOAT_S8X24_UINT, {{FL, 0, 0, 32, 0}, {UN, 0, 1, 8, 32}, {VD, 0, 0, 24, 40}});
   EXPECT_EQ(util_format_description(PIPE_FORMAT_Z32_FLOAT_S8X24_UINT)->block_bits, 64u);
   expect_channels(PIPE_FORMAT_X32_S8X24_UINT, {{VD, 0, 0, 32, 0}, {UN, 0, 1, 8, 32}, {VD, 0, 0, 24, 40}});
   // The 32 depth bits are void here, so the first slot has no source, yet stencil keeps the
   // second slot as in the combined format.
   expect_swizzle(PIPE_FORMAT_X32_S8X24_UINT, "_y__");
   expect_channels(PIPE_FORMAT_Z24_UNORM_PACKED, {{UN, 1, 0, 24, 0}});
   expect_channels(PIPE_FORMAT_R10SG10SB10SA2U_NORM,
                   {{SN, 1, 0, 10, 0}, {SN, 1, 0, 10, 10}, {SN, 1, 0, 10, 20}, {UN, 1, 0, 2, 30}});
   expect_channels(PIPE_FORMAT_R9G9B9E5_FLOAT, {{FL, 0, 0, 9, 0}, {FL, 0, 0, 9, 9}, {FL, 0, 0, 9, 18}, {VD, 0, 0, 5, 27}});
   expect_channels(PIPE_FORMAT_X4G12_X4B12X4R12_420_UNORM, {{VD, 0, 0, 4, 0}, {UN, 1, 0, 12, 4}});
   expect_swizzle(PIPE_FORMAT_U10Y10V10A2_444_UNORM, "yzxw");
   expect_swizzle(PIPE_FORMAT_LATC2_SNORM, "xxxy");

   // The flags vary independently. B5G6R5 is a bitmask but not an array, while R32_FLOAT is the
   // reverse. A mixed format can still be unorm, as Z24_UNORM_S8_UINT is, whereas
   // R8SG8SB8UX8U_NORM is mixed and neither unorm nor snorm.
   struct flags_case {
      enum pipe_format f;
      bool array, bitmask, mixed, unorm, snorm;
   } flags[] = {
      {PIPE_FORMAT_R8G8B8A8_UNORM, 1, 1, 0, 1, 0},  {PIPE_FORMAT_B5G6R5_UNORM, 0, 1, 0, 1, 0},
      {PIPE_FORMAT_R32_FLOAT, 1, 0, 0, 0, 0},       {PIPE_FORMAT_Z32_FLOAT, 1, 0, 0, 0, 0},
      {PIPE_FORMAT_R32_FIXED, 1, 0, 0, 0, 0},       {PIPE_FORMAT_Z24_UNORM_S8_UINT, 0, 1, 1, 1, 0},
      {PIPE_FORMAT_S8_UINT_Z24_UNORM, 0, 1, 1, 1, 0}, {PIPE_FORMAT_Z16_UNORM_S8_UINT, 0, 0, 1, 1, 0},
      {PIPE_FORMAT_S8_UINT, 1, 1, 0, 0, 0},         {PIPE_FORMAT_Z32_FLOAT_S8X24_UINT, 0, 0, 1, 0, 0},
      {PIPE_FORMAT_R8SG8SB8UX8U_NORM, 0, 1, 1, 0, 0}, {PIPE_FORMAT_R8G8B8X8_SNORM, 1, 1, 0, 0, 1},
      {PIPE_FORMAT_DXT1_RGB, 0, 0, 0, 1, 0},        {PIPE_FORMAT_RGTC1_SNORM, 0, 0, 0, 0, 1},
      {PIPE_FORMAT_BPTC_RGB_FLOAT, 0, 0, 0, 0, 0},  {PIPE_FORMAT_R11G11B10_FLOAT, 0, 0, 0, 0, 0},
   };
   for (const flags_case &c : flags) {
      const auto *d = util_format_description(c.f);
      SCOPED_TRACE(d->name);
      EXPECT_EQ(d->is_array, c.array);
      EXPECT_EQ(d->is_bitmask, c.bitmask);
      EXPECT_EQ(d->is_mixed, c.mixed);
      EXPECT_EQ(d->is_unorm, c.unorm);
      EXPECT_EQ(d->is_snorm, c.snorm);
   }

   // Sizes are in pixels and bits are per whole block: the packed 10-bit 4:2:0 case covers 4x2
   // pixels in 120 bits, or 15 bits per pixel. The multi-plane Y8_U8V8 and Y8_U8_V8 rows expect 0
   // bits with a 1x1x1 block, so code dividing by block_bits must allow for zero.
   struct block_case {
      enum pipe_format f;
      unsigned w, h, d, bits;
      util_format_subsampling sub;
   } blocks[] = {
      {PIPE_FORMAT_ASTC_12x10, 12, 10, 1, 128, UTIL_FORMAT_SUBSAMPLING_NONE},
      {PIPE_FORMAT_ASTC_6x5x5_SRGB, 6, 5, 5, 128, UTIL_FORMAT_SUBSAMPLING_NONE},
      {PIPE_FORMAT_FXT1_RGBA, 8, 4, 1, 128, UTIL_FORMAT_SUBSAMPLING_NONE},
      {PIPE_FORMAT_R1_UNORM, 8, 1, 1, 8, UTIL_FORMAT_SUBSAMPLING_NONE},
      {PIPE_FORMAT_R10G10B10_420_UNORM_PACKED, 4, 2, 1, 120, UTIL_FORMAT_SUBSAMPLING_420},
      {PIPE_FORMAT_Y8_U8V8_420_UNORM, 1, 1, 1, 0, UTIL_FORMAT_SUBSAMPLING_420},
      {PIPE_FORMAT_Y8_400_UNORM, 1, 1, 1, 8, UTIL_FORMAT_SUBSAMPLING_400},
      {PIPE_FORMAT_Y8_U8_V8_440_UNORM, 1, 1, 1, 0, UTIL_FORMAT_SUBSAMPLING_440},
      {PIPE_FORMAT_R8G8_B8G8_422_UNORM, 2, 1, 1, 32, UTIL_FORMAT_SUBSAMPLING_422},
      {PIPE_FORMAT_R10_G10B10_422_UNORM, 4, 1, 1, 40, UTIL_FORMAT_SUBSAMPLING_422},
      {PIPE_FORMAT_R64G64B64A64_FLOAT, 1, 1, 1, 256, UTIL_FORMAT_SUBSAMPLING_NONE},
   };
   for (const block_case &c : blocks) {
      const auto *d = util_format_description(c.f);
      SCOPED_TRACE(d->name);
      EXPECT_EQ(d->block_width, c.w);
      EXPECT_EQ(d->block_height, c.h);
      EXPECT_EQ(d->block_depth, c.d);
      EXPECT_EQ(d->block_bits, c.bits);
      EXPECT_EQ(d->subsampling, (uint32_t)c.sub);
   }
}

TEST(FormatDescription, SrgbPairsAreSymmetric)
{
   unsigned linked = 0;
   for (unsigned i = 0; i < PIPE_FORMAT_COUNT; i++) {
      const auto *d = util_format_description((enum pipe_format)i);
      // Zero stands for no counterpart; the checks at the end of this test expect PIPE_FORMAT_NONE
      // for such formats.
      if (!d->srgb_counterpart)
         continue;
      linked++;
      const auto *twin = util_format_description((enum pipe_format)d->srgb_counterpart);
      EXPECT_EQ(twin->srgb_counterpart, i) << d->name;
      // Comparing the two booleans for inequality demands that exactly one of the pair is sRGB,
      // which also rules out a format linked to itself.
      EXPECT_NE(d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB, twin->colorspace == UTIL_FORMAT_COLORSPACE_SRGB)
         << d->name;
      EXPECT_EQ(d->block_bits, twin->block_bits) << d->name;
   }
   // Both members of a pair are counted, so 96 linked formats make 48 pairs.
   EXPECT_EQ(linked, 96u);
   EXPECT_EQ(util_format_description(PIPE_FORMAT_B5G6R5_SRGB)->srgb_counterpart, PIPE_FORMAT_B5G6R5_UNORM);
   EXPECT_EQ(util_format_description(PIPE_FORMAT_ASTC_6x6x6)->srgb_counterpart, PIPE_FORMAT_ASTC_6x6x6_SRGB);
   EXPECT_EQ(util_format_description(PIPE_FORMAT_BPTC_RGBA_UNORM)->srgb_counterpart, PIPE_FORMAT_BPTC_SRGBA);
   EXPECT_EQ(util_format_description(PIPE_FORMAT_ASTC_4x4_FLOAT)->srgb_counterpart, PIPE_FORMAT_NONE);
   EXPECT_EQ(util_format_description(PIPE_FORMAT_ETC1_RGB8)->srgb_counterpart, PIPE_FORMAT_NONE);
}

TEST(FormatQueries, Classification)
{
   // In these rows pure_int is set exactly when pure_sint or pure_uint is. X32_S8X24_UINT counts
   // as pure uint although its first channel is void, and Z24_UNORM_S8_UINT counts as unorm, not
   // integer, despite its stencil. BPTC_RGB_FLOAT is expected not to be float, so the name alone
   // does not decide the answer.
   struct q {
      enum pipe_format f;
      bool is_float, pure_int, pure_sint, pure_uint, float16, unorm, snorm;
   } cases[] = {
      {PIPE_FORMAT_S8_UINT, 0, 1, 0, 1, 0, 0, 0},
      {PIPE_FORMAT_X32_S8X24_UINT, 0, 1, 0, 1, 0, 0, 0},
      {PIPE_FORMAT_Z24_UNORM_S8_UINT, 0, 0, 0, 0, 0, 1, 0},
      {PIPE_FORMAT_Z32_FLOAT_S8X24_UINT, 1, 0, 0, 0, 0, 0, 0},
      {PIPE_FORMAT_X8R8G8B8_SINT, 0, 1, 1, 0, 0, 0, 0},
      {PIPE_FORMAT_R9G9B9E5_FLOAT, 1, 0, 0, 0, 0, 0, 0},
      {PIPE_FORMAT_R11G11B10_FLOAT, 1, 0, 0, 0, 0, 0, 0},
      {PIPE_FORMAT_BPTC_RGB_FLOAT, 0, 0, 0, 0, 0, 0, 0},
      {PIPE_FORMAT_R16G16B16X16_FLOAT, 1, 0, 0, 0, 1, 0, 0},
      {PIPE_FORMAT_R16_UNORM, 0, 0, 0, 0, 0, 1, 0},
      {PIPE_FORMAT_NONE, 0, 0, 0, 0, 0, 0, 0},
      {PIPE_FORMAT_R8SG8SB8UX8U_NORM, 0, 0, 0, 0, 0, 0, 0},
      {PIPE_FORMAT_R64_SINT, 0, 1, 1, 0, 0, 0, 0},
      {PIPE_FORMAT_A2B10G10R10_UINT, 0, 1, 0, 1, 0, 0, 0},
   };
   for (const q &c : cases) {
      SCOPED_TRACE(util_format_description(c.f)->name);
      EXPECT_EQ(util_format_is_float(c.f), c.is_float);
      EXPECT_EQ(util_format_is_pure_integer(c.f), c.pure_int);
      EXPECT_EQ(util_format_is_pure_sint(c.f), c.pure_sint);
      EXPECT_EQ(util_format_is_pure_uint(c.f), c.pure_uint);
      EXPECT_EQ(util_format_is_float16(c.f), c.float16);
      EXPECT_EQ(util_format_is_unorm(c.f), c.unorm);
      EXPECT_EQ(util_format_is_snorm(c.f), c.snorm);
   }
}

TEST(FormatQueries, SwizzleShapes)
{
   EXPECT_TRUE(util_format_is_luminance(PIPE_FORMAT_L8_SRGB));
   EXPECT_TRUE(util_format_is_luminance(PIPE_FORMAT_LATC1_UNORM));
   EXPECT_FALSE(util_format_is_luminance(PIPE_FORMAT_Y8_400_UNORM)); /* YUV, not RGB */
   EXPECT_TRUE(util_format_is_luminance_alpha(PIPE_FORMAT_LATC2_SNORM));
   EXPECT_TRUE(util_format_is_intensity(PIPE_FORMAT_I16_FLOAT));
   EXPECT_FALSE(util_format_is_intensity(PIPE_FORMAT_L16_FLOAT));
   EXPECT_TRUE(util_format_is_alpha(PIPE_FORMAT_A8_UNORM));
   // Having alpha is not enough: the format must carry nothing else to count as an alpha format.
   EXPECT_FALSE(util_format_is_alpha(PIPE_FORMAT_R8A8_UNORM));
   EXPECT_TRUE(util_format_has_alpha(PIPE_FORMAT_A8_UNORM));
   EXPECT_TRUE(util_format_has_alpha(PIPE_FORMAT_DXT1_RGBA));
   EXPECT_FALSE(util_format_has_alpha(PIPE_FORMAT_B8G8R8X8_UNORM));
   EXPECT_FALSE(util_format_has_alpha(PIPE_FORMAT_DXT1_RGB));
   // Depth, stencil and YUV formats must report no alpha, whatever their channels hold.
   for (unsigned i = 0; i < PIPE_FORMAT_COUNT; i++) {
      const auto *d = util_format_description((enum pipe_format)i);
      if (d->colorspace == UTIL_FORMAT_COLORSPACE_ZS || d->colorspace == UTIL_FORMAT_COLORSPACE_YUV) {
         EXPECT_FALSE(util_format_has_alpha((enum pipe_format)i)) << d->name;
      }
   }
}

TEST(FormatQueries, Swizzles)
{
   const pipe_swizzle identity[4] = {PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y, PIPE_SWIZZLE_Z, PIPE_SWIZZLE_W};
   const pipe_swizzle bgrx[4] = {PIPE_SWIZZLE_Z, PIPE_SWIZZLE_Y, PIPE_SWIZZLE_X, PIPE_SWIZZLE_1};
   const pipe_swizzle view[4] = {PIPE_SWIZZLE_Y, PIPE_SWIZZLE_0, PIPE_SWIZZLE_X, PIPE_SWIZZLE_1};
   pipe_swizzle out[4];
   util_format_compose_swizzles(identity, view, out);
   EXPECT_TRUE(std::equal(out, out + 4, view));
   // Entries of the second swizzle look up the first, while constants pass through. With view {Y,
   // 0, X, 1}, Y finds bgrx[1] = Y and X finds bgrx[0] = Z, giving {Y, 0, Z, 1}. Swapping the
   // first two arguments would give another result.
   util_format_compose_swizzles(bgrx, view, out);
   const pipe_swizzle expect[4] = {PIPE_SWIZZLE_Y, PIPE_SWIZZLE_0, PIPE_SWIZZLE_Z, PIPE_SWIZZLE_1};
   EXPECT_TRUE(std::equal(out, out + 4, expect));
   // NONE must survive composition too, and W finds bgrx[3], so a channel lookup can turn into the
   // constant 1.
   const pipe_swizzle none[4] = {PIPE_SWIZZLE_NONE, PIPE_SWIZZLE_W, PIPE_SWIZZLE_NONE, PIPE_SWIZZLE_0};
   util_format_compose_swizzles(bgrx, none, out);
   const pipe_swizzle expect2[4] = {PIPE_SWIZZLE_NONE, PIPE_SWIZZLE_1, PIPE_SWIZZLE_NONE, PIPE_SWIZZLE_0};
   EXPECT_TRUE(std::equal(out, out + 4, expect2));

   const float src[4] = {0.25f, 0.5f, 0.75f, 2.0f};
   // The 9.0 filler shows which entries get written: NONE must leave dst[2] alone instead of
   // clearing it. W copies 2.0 from src[3] unclamped.
   float dst[4] = {9.0f, 9.0f, 9.0f, 9.0f};
   const pipe_swizzle s[4] = {PIPE_SWIZZLE_W, PIPE_SWIZZLE_1, PIPE_SWIZZLE_NONE, PIPE_SWIZZLE_0};
   pipe_swizzle_4f(dst, src, s);
   EXPECT_EQ(dst[0], 2.0f);
   EXPECT_EQ(dst[1], 1.0f);
   EXPECT_EQ(dst[2], 9.0f);
   EXPECT_EQ(dst[3], 0.0f);
}

} // namespace u_format_description_test
