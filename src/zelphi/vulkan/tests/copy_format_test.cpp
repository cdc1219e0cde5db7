/*
 * Checks how copies pick a format that moves texels as plain bits, and how their rectangles are
 * turned from texels into blocks. The format choice is tested against fixed pairs first, then by a
 * sweep over format numbers that looks for signed normalized results. The same sweep test walks
 * the signed-to-unsigned mapping itself and compares the layouts of both sides. The tests share no
 * state and need no device.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zelphi/vulkan/ko_copy.h"
#include "zelphi/vulkan/ko_copy_format_twins.h"

namespace copy_format_test {

namespace {

// Compressed formats go by block size: 8 bytes become two 32-bit channels, 16 bytes four. The
// aspect matters too: the stencil of D32S8 is a format of its own, while that of D24S8 keeps the
// packed one.
TEST(CopyFormat, Table) {
  struct Case {
    VkFormat format;
    uint32_t aspect;
    pipe_format want;
  } cases[] = {
      {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32G32_UINT},
      {VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32G32_UINT},
      {VK_FORMAT_BC7_SRGB_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32G32B32A32_UINT},
      {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32G32B32A32_UINT},
      {VK_FORMAT_R8_SNORM, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R8_UNORM},
      {VK_FORMAT_R8G8B8A8_SNORM, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R8G8B8A8_UNORM},
      {VK_FORMAT_R16G16_SNORM, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R16G16_UNORM},
      {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32_UINT},
      {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, PIPE_FORMAT_Z32_FLOAT},
      {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, PIPE_FORMAT_S8_UINT},
      {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, PIPE_FORMAT_Z24_UNORM_S8_UINT},
      {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_0_BIT, PIPE_FORMAT_Y8_400_UNORM},
      {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_1_BIT, PIPE_FORMAT_R8G8_UNORM},
      {VK_FORMAT_R64_UINT, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32G32_UINT},
      {VK_FORMAT_R64_SINT, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R32G32_UINT},
      {VK_FORMAT_R64_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R64_FLOAT},
      {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, PIPE_FORMAT_R8G8B8A8_UNORM},
  };
  for (const Case &c : cases)
    EXPECT_EQ(copy_format(c.format, c.aspect), c.want) << c.format << " aspect " << c.aspect;
}

// Every SNORM format the copies may take maps to a format of the same
// block size and channel widths, so its bits pass unchanged.
TEST(CopyFormat, SnormTwinsKeepTheChannels) {
  uint32_t twins = 0;
  // Covers the core format numbers, starting after the undefined format; extension formats have
  // far larger numbers.
  for (uint32_t v = 1; v < VK_FORMAT_ASTC_12x12_SRGB_BLOCK; v++) {
    const pipe_format f = copy_format(VkFormat(v), VK_IMAGE_ASPECT_COLOR_BIT);
    // No copy format for this one, so there is no name to check.
    if (f == PIPE_FORMAT_NONE) continue;
    const auto *d = util_format_description(f);
    EXPECT_EQ(strstr(d->name, "SNORM"), nullptr) << d->name;
  }
  for (uint32_t p = 1; p < PIPE_FORMAT_COUNT; p++) {
    const auto *s = util_format_description(pipe_format(p));
    if (!strstr(s->name, "_SNORM")) continue;
    const pipe_format t = ko_snorm_to_unorm(pipe_format(p));
    // A format mapped to itself has no twin and is not counted.
    if (t == pipe_format(p)) continue;
    twins++;
    const auto *u = util_format_description(t);
    EXPECT_EQ(s->block_bits, u->block_bits) << s->name;
    EXPECT_EQ(s->channel_count, u->channel_count) << s->name;
    for (uint32_t c = 0; c < s->channel_count; c++) {
      EXPECT_EQ(s->channel[c].size, u->channel[c].size) << s->name;
      // Equal sizes are not enough: each channel must also sit at the same bit position, or the
      // copied bits would change meaning.
      EXPECT_EQ(s->channel[c].shift, u->channel[c].shift) << s->name;
    }
  }
  // The exact count keeps the loop from passing without comparing anything, and changes when a
  // mapping is added or dropped.
  EXPECT_EQ(twins, 43u);
}

// Offsets are divided by the block size, while extents, row length and height round up so that a
// partial block still counts. With 4x4 blocks, offset (4, 8) becomes (1, 2) and 10 texels become 3
// blocks. Depth is left alone.
TEST(CopyFormat, CompressedUnits) {
  VkOffset3D off = {4, 8, 3};
  VkExtent3D ext = {10, 10, 2};
  uint32_t row = 10, height = 10;
  copy_compressed(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, &off, &ext, &row, &height);
  EXPECT_EQ(off.x, 1);
  EXPECT_EQ(off.y, 2);
  EXPECT_EQ(off.z, 3);
  EXPECT_EQ(ext.width, 3u);
  EXPECT_EQ(ext.height, 3u);
  EXPECT_EQ(ext.depth, 2u);
  EXPECT_EQ(row, 3u);
  EXPECT_EQ(height, 3u);
  // Non-square blocks, and null pointers skipped.
  VkOffset3D o2 = {10, 10, 0};
  VkExtent3D e2 = {11, 9, 1};
  // Width and height use their own divisor: 11 / 10 and 9 / 8 both round up to 2, while offset 10
  // / 8 rounds down to 1.
  copy_compressed(VK_FORMAT_ASTC_10x8_UNORM_BLOCK, &o2, &e2, nullptr, nullptr);
  EXPECT_EQ(o2.x, 1);
  EXPECT_EQ(o2.y, 1);
  EXPECT_EQ(e2.width, 2u);
  EXPECT_EQ(e2.height, 2u);
  // One-texel blocks are untouched.
  VkOffset3D o3 = {5, 7, 1};
  VkExtent3D e3 = {9, 3, 1};
  uint32_t r3 = 13, h3 = 5;
  copy_compressed(VK_FORMAT_R8G8B8A8_UNORM, &o3, &e3, &r3, &h3);
  EXPECT_EQ(o3.x, 5);
  EXPECT_EQ(o3.y, 7);
  EXPECT_EQ(e3.width, 9u);
  EXPECT_EQ(e3.height, 3u);
  EXPECT_EQ(r3, 13u);
  EXPECT_EQ(h3, 5u);
}

} // namespace

} // namespace copy_format_test
