// Tiled copies: the element addresses the GPU uses, the block-wise path
// against an element-at-a-time reference, and linear -> tiled -> linear.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "zelphi/layout/zpl6_tile.h"
#include "zpl_test_util.h"

namespace zpl6_tile_test {

namespace {

// Any size other than 1, 2, 4 or 8 falls to the 16-byte format.
pipe_format format_for_cpp(uint32_t cpp) {
  switch (cpp) {
  case 1: return PIPE_FORMAT_R8_UNORM;
  case 2: return PIPE_FORMAT_R16_UNORM;
  case 4: return PIPE_FORMAT_R8G8B8A8_UNORM;
  case 8: return PIPE_FORMAT_R16G16B16A16_UNORM;
  default: return PIPE_FORMAT_R32G32B32A32_UINT;
  }
}

zpl_layout tiled_layout(uint32_t cpp, uint32_t w, uint32_t h) {
  const zp_dev_info info = zpl_test_gpu(A7XX);
  zpl_layout l;
  auto p = zpl_test_params(format_for_cpp(cpp), w, h);
  EXPECT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  // The addresses expected below hold only for this tile mode, so a layout that fell back to
  // another one is reported here.
  EXPECT_EQ(l.tile_mode, TILE6_3);
  return l;
}

// The element address written out from the hardware's rules, one step at
// a time.
uint64_t reference_address(const zpl_layout &l, const zpl_ubwc_config &cfg, uint32_t x, uint32_t y) {
  const uint32_t cpp = l.cpp;
  // A block holds 256 bytes at every element size: 32x8 for cpp 1, 32x4 for cpp 2, 16x4 for cpp 4,
  // 4x4 for cpp 16.
  const uint32_t wb = cpp <= 2 ? 32 : 64 / cpp, hb = cpp == 1 ? 8 : 4, hm = cpp == 1 ? 32 : 16;
  const uint32_t mw = cpp <= 2 ? 128 : 256 / cpp;
  // Macrotiles per row, each 4096 bytes: a pitch of 1024 at cpp 4 gives 1024 / (64 * 4) = 4.
  const uint64_t pm = zpl_level_pitch(&l, 0) / (mw * cpp);
  const uint32_t mask = zpl6_get_bank_mask(&l, 0, &cfg), hbb = cfg.highest_bank_bit;
  const uint32_t bx = x / wb, by = y / hb, row = y / hm;
  // t is the block's place among the eight blocks of a group two wide and four high. The XOR terms
  // give each of them a different number: down the left column 0, 6, 3, 5 and down the right one
  // 7, 1, 4, 2.
  uint32_t t = 0;
  if (bx & 1) t ^= 7;
  if ((bx & 2) && cpp != 16) t ^= 2;
  if (by & 1) t ^= 6;
  if (by & 2) t ^= 3;
  if (cfg.macrotile_mode == ZPL_MACROTILE_MODE_8CH && cpp != 16) {
    if (bx & 4) t ^= 4;
    if (by & 4) t ^= 4;
  }
  // Every two block columns advance by eight blocks. At cpp 4, x = 32 gives bx = 2 and t = 2, so
  // the block starts at (8 + 2) * 256.
  uint64_t block = ((bx >> 1) * 8 + t) * 256;
  // Bit j of the macrotile row flips address bit hbb - 1 + j. With hbb 14 and mask 1, row 1 flips
  // bit 13, which is the 8192 in the last row of the address table below.
  for (uint32_t j = 0; j < 3; j++)
    if (mask & (1u << j)) block ^= uint64_t((row >> j) & 1) << (hbb - 1 + j);
  // x0 y0 x1 y1, the remaining x bits of the block, then y2 for cpp 1.
  const uint32_t xi = x % wb, yi = y % hb;
  // Bits of x and y alternate from the lowest up: x = 2, y = 0 gives element 4, which is byte 16
  // at cpp 4.
  uint32_t e = (xi & 1) | (yi & 1) << 1 | ((xi >> 1) & 1) << 2 | ((yi >> 1) & 1) << 3;
  // Two of the block's x bits are already placed, so cpp 1 has 5 - 2 = 3 left and y2 lands in bit
  // 7.
  const uint32_t xbits = __builtin_ctz(wb) - 2;
  e |= (xi >> 2) << 4;
  if (cpp == 1) e |= ((yi >> 2) & 1) << (4 + xbits);
  return row * pm * 4096 + block + e * cpp;
}

// Where the library puts one element: copy a marked element into zeroes.
uint64_t library_address(const zpl_layout &l, const zpl_ubwc_config &cfg, uint32_t x, uint32_t y) {
  // The marker byte is nonzero, so the first nonzero byte in the zeroed image is the element's
  // address. UINT64_MAX means that nothing was written.
  std::vector<uint8_t> tiled(l.size, 0), elem(l.cpp, 0xa5);
  zpl6_memcpy_linear_to_tiled(x, y, 1, 1, tiled.data(), elem.data(), &l, 0, l.cpp, &cfg);
  for (size_t i = 0; i < tiled.size(); i++)
    if (tiled[i]) return i;
  return UINT64_MAX;
}

TEST(TiledCopy, ElementAddresses) {
  const zpl_ubwc_config plain = {14, 0, ZPL_MACROTILE_MODE_4CH}, swz = {14, 2, ZPL_MACROTILE_MODE_4CH};
  const zpl_layout l4 = tiled_layout(4, 256, 64), l16 = tiled_layout(16, 64, 32);
  // The expected address for y = 16 counts four macrotiles per row, which needs exactly this
  // pitch.
  ASSERT_EQ(l4.pitch, 1024u);
  const struct {
    const zpl_layout *l;
    const zpl_ubwc_config *cfg;
    uint32_t x, y;
    uint64_t addr;
  } rows[] = {
      {&l4, &plain, 0, 0, 0},           {&l4, &plain, 1, 0, 4},           {&l4, &plain, 0, 1, 8},
      {&l4, &plain, 2, 0, 16},          {&l4, &plain, 16, 0, 7 * 256},    {&l4, &plain, 32, 0, 10 * 256},
      {&l4, &plain, 0, 4, 6 * 256},     {&l16, &plain, 4, 0, 7 * 256},    {&l16, &plain, 8, 0, 2048},
      {&l4, &swz, 0, 16, 4 * 4096 + 8192},
  };
  // Library and reference are both held against fixed numbers, so a mistake they share cannot hide
  // in the randomized comparison further down.
  for (const auto &r : rows) {
    EXPECT_EQ(library_address(*r.l, *r.cfg, r.x, r.y), r.addr) << "cpp " << int(r.l->cpp) << " " << r.x << "," << r.y;
    EXPECT_EQ(reference_address(*r.l, *r.cfg, r.x, r.y), r.addr);
  }
  EXPECT_EQ(zpl6_get_bank_mask(&l4, 0, &plain), 0u);
  EXPECT_EQ(zpl6_get_bank_mask(&l4, 0, &swz), 1u);
  EXPECT_EQ(zpl6_get_bank_shift(&swz), 13u);
}

// Two-byte formats come in two shapes: R8G8 gets 64x32 unless the image is mutable, while mutable
// R8G8 and R16 get 128x16. Both hold 4096 bytes.
TEST(TiledCopy, MacrotileSizes) {
  const struct {
    uint32_t cpp;
    pipe_format f;
    bool is_mutable;
    uint32_t w, h;
  } rows[] = {{1, PIPE_FORMAT_R8_UNORM, false, 128, 32},   {2, PIPE_FORMAT_R8G8_UNORM, false, 64, 32},
              {2, PIPE_FORMAT_R8G8_UNORM, true, 128, 16},  {2, PIPE_FORMAT_R16_UNORM, false, 128, 16},
              {4, PIPE_FORMAT_R8G8B8A8_UNORM, false, 64, 16}, {16, PIPE_FORMAT_R32G32B32A32_UINT, false, 16, 16}};
  const zp_dev_info info = zpl_test_gpu(A7XX);
  for (const auto &r : rows) {
    auto p = zpl_test_params(r.f, 256, 64);
    p.is_mutable = r.is_mutable;
    zpl_layout l;
    ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
    uint32_t w, h;
    zpl6_get_ubwc_macrotile_size(&l, &w, &h);
    EXPECT_EQ(w, r.w) << r.f;
    EXPECT_EQ(h, r.h) << r.f;
    EXPECT_EQ(w * h * l.cpp, 4096u);
  }
}

struct rect {
  uint32_t x, y, w, h;
};

// Every cpp, macrotile mode and bank configuration; whole levels and odd
// rectangles (narrower than a block, unaligned on every side).
TEST(TiledCopy, BlockPathMatchesReferenceAndRoundTrips) {
  const zpl_ubwc_config configs[] = {{13, 0, ZPL_MACROTILE_MODE_4CH}, {14, 7, ZPL_MACROTILE_MODE_4CH},
                                     {15, 7, ZPL_MACROTILE_MODE_8CH}, {16, 6, ZPL_MACROTILE_MODE_8CH},
                                     {13, 1, ZPL_MACROTILE_MODE_8CH}};
  const rect rects[] = {{0, 0, 640, 70}, {3, 5, 77, 41}, {33, 9, 2, 3}, {1, 1, 150, 1}, {64, 32, 64, 32},
                        {317, 3, 300, 61}};
  // The fixed seed makes a failing case repeat with the same data.
  std::mt19937 rng(7);
  uint32_t swizzled = 0;
  for (uint32_t cpp : {1u, 2u, 4u, 8u, 16u}) {
    // Wide enough that every bank-swizzle level applies for some configuration.
    const zpl_layout l = tiled_layout(cpp, 1024, 70);
    for (const auto &cfg : configs) {
      if (zpl6_get_bank_mask(&l, 0, &cfg)) swizzled++;
      for (const auto &r : rects) {
        SCOPED_TRACE(::testing::Message() << "cpp " << cpp << " hbb " << cfg.highest_bank_bit << " swizzle "
                                          << cfg.bank_swizzle_levels << " mode " << cfg.macrotile_mode << " rect "
                                          << r.x << "," << r.y << " " << r.w << "x" << r.h);
        // The 24 spare bytes per row make a copy that steps by the row's width instead of the
        // stride show up.
        const uint32_t stride = r.w * cpp + 24;
        std::vector<uint8_t> linear(size_t(stride) * r.h), back(linear.size(), 0);
        for (auto &b : linear) b = uint8_t(rng());
        std::vector<uint8_t> tiled(l.size), expect(l.size);
        for (auto &b : tiled) b = uint8_t(rng());
        // Both images start from the same random bytes, so a write outside the rectangle shows up
        // as a difference as well.
        expect = tiled;
        for (uint32_t y = 0; y < r.h; y++)
          for (uint32_t x = 0; x < r.w; x++) {
            const uint64_t a = reference_address(l, cfg, r.x + x, r.y + y);
            // Stops the test before the reference copy could run past the end of the expected
            // image.
            ASSERT_LE(a + cpp, l.size);
            memcpy(&expect[a], &linear[size_t(y) * stride + x * cpp], cpp);
          }
        zpl6_memcpy_linear_to_tiled(r.x, r.y, r.w, r.h, tiled.data(), linear.data(), &l, 0, stride, &cfg);
        ASSERT_EQ(tiled, expect);
        zpl6_memcpy_tiled_to_linear(r.x, r.y, r.w, r.h, tiled.data(), back.data(), &l, 0, stride, &cfg);
        // Rows are compared without their spare bytes, which are random in linear but still zero
        // in back.
        for (uint32_t y = 0; y < r.h; y++)
          ASSERT_EQ(memcmp(&back[size_t(y) * stride], &linear[size_t(y) * stride], r.w * cpp), 0) << "row " << y;
      }
    }
  }
  // Checks that bank swizzling was really in play for at least 8 of the 25 size and configuration
  // pairs; with zero masks throughout, the comparisons would prove nothing about it.
  EXPECT_GE(swizzled, 8u);
}

TEST(TiledCopy, UnsupportedCppAndEmptyRectsWriteNothing) {
  const zpl_ubwc_config cfg = {14, 7, ZPL_MACROTILE_MODE_4CH};
  zpl_layout l = tiled_layout(4, 64, 64);
  // The source is all 0xff and the image all zero, so any byte written by either call lowers the
  // count of zeroes.
  std::vector<uint8_t> tiled(l.size, 0), linear(64 * 64 * 4, 0xff);
  zpl6_memcpy_linear_to_tiled(0, 0, 0, 5, tiled.data(), linear.data(), &l, 0, 256, &cfg);
  // The layout is built for cpp 4 and changed afterwards, so the copy meets an element size it has
  // no path for.
  l.cpp = 3;
  zpl6_memcpy_linear_to_tiled(0, 0, 4, 4, tiled.data(), linear.data(), &l, 0, 256, &cfg);
  EXPECT_EQ(std::count(tiled.begin(), tiled.end(), 0), ptrdiff_t(tiled.size()));
}

} // namespace

} // namespace zpl6_tile_test
