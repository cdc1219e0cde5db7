// Plane layouts against the worked values, and invariants of random
// requests: every area inside the plane, aligned, overlapping no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zpl_test_util.h"

namespace zpl_layout_test {

namespace {

// Compares zpl6_layout_image with worked values and with rules that hold for random requests, once
// per GPU generation. The cases table pairs a request with expected fields, which WorkedValues
// checks one by one; other tests build a request, change it and lay it out again into the same
// record. RandomRequestsStayInsideAndApart collects the byte ranges of levels, layers and
// metadata, sorts them and looks for overlaps. The sparse block and dump tests run once, with no
// generation parameter.
struct layout_case {
  const char *name;
  zpl_image_params params;
  bool explicit_pitch; // explicit layout {0, pitch}
  uint32_t pitch_in;
  // Expected, or -1 for "not checked"; the 3D case differs per generation.
  bool ok;
  int64_t tile_mode, ubwc, pitch, slice0, level0_offset, size, layer_stride, mip_tail;
};

// Edits a copy, so a table entry can set fields that zpl_test_params does not take. The lambdas
// capture nothing and so convert to the plain function pointer.
zpl_image_params with(zpl_image_params p, void (*edit)(zpl_image_params &)) {
  edit(p);
  return p;
}

// In the 256x256 entry the pitch is 256 * 4 = 1024 and the slice 1024 * 256 = 262144; 4096 bytes
// of metadata come first, giving a size of 266240. The 1x1 entry is narrower than 16, so it turns
// linear, with a pitch of 256 and one row padded to four: 1024 bytes.
const layout_case cases[] = {
    {"rgba8_1x1_becomes_linear", zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 1, 1, TILE6_3, true), false, 0, true,
     0, 0, 256, 1024, 0, 4096, 4096, -1},
    {"rgba8_256_ubwc", zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 256, 256, TILE6_3, true), false, 0, true, 3, 1,
     1024, 262144, 4096, 266240, 262144, -1},
    {"narrow_depth_keeps_tiling", zpl_test_params(PIPE_FORMAT_Z24_UNORM_S8_UINT, 8, 8, TILE6_3, true), false, 0,
     true, 3, 0, 256, 4096, 0, 4096, 4096, -1},
    // 1-byte tiling: 128-byte pitch, 32-row alignment; mutable: 256 and 16.
    {"r8g8_like", zpl_test_params(PIPE_FORMAT_R8G8_UNORM, 64, 40), false, 0, true, 3, 0, 128, 128 * 64, 0, 8192,
     8192, -1},
    {"r8g8_mutable", with(zpl_test_params(PIPE_FORMAT_R8G8_UNORM, 64, 40), [](zpl_image_params &p) {
       // A mutable image loses the 1-byte treatment: the 128-byte row grows to 256 and 40 rows to
       // 48, or 12288 bytes, against 128 * 64 = 8192 above.
       p.is_mutable = true;
     }),
     false, 0, true, 3, 0, 256, 256 * 48, 0, 12288, 12288, -1},
    {"three_byte_linear", zpl_test_params(PIPE_FORMAT_R8G8B8_UNORM, 10, 3, TILE6_LINEAR), false, 0, true, 0, 0, 256,
     1024, 0, 4096, 4096, -1},
    {"sparse_mip_tail", with(zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 512, 512), [](zpl_image_params &p) {
       // The levels are 512, 256, 128 and 64 wide and the sparse block is 128x128, so the tail
       // starts at level 3.
       p.level_count = 4, p.sparse = true;
     }),
     false, 0, true, 3, 0, 2048, 2048 * 512, 0, -1, -1, 3},
    {"explicit_pitch_100_fails", zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 20, 4, TILE6_LINEAR), true, 100, false,
     -1, -1, -1, -1, -1, -1, -1, -1},
    {"explicit_pitch_128", zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 20, 4, TILE6_LINEAR), true, 128, true, 0, 0,
     128, 512, 0, 512, 4096, -1},
};

class LayoutCases : public ::testing::TestWithParam<chip> {};

TEST_P(LayoutCases, WorkedValues) {
  const zp_dev_info info = zpl_test_gpu(GetParam());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zpl_layout l;
    // Four-byte linear texels need an explicit pitch that is a multiple of 64: 100 leaves 36 and
    // is refused, 128 is accepted.
    zpl_explicit_layout e = {0, c.pitch_in};
    ASSERT_EQ(zpl6_layout_image(&l, &info, &c.params, c.explicit_pitch ? &e : nullptr), c.ok);
    if (!c.ok) continue;
    EXPECT_FALSE(l.overflow);
    auto check = [](int64_t want, uint64_t got) {
      if (want >= 0) {
        EXPECT_EQ(uint64_t(want), got);
      }
    };
    check(c.tile_mode, l.tile_mode);
    check(c.ubwc, l.ubwc);
    check(c.pitch, l.pitch);
    check(c.slice0, l.levels[0].slice_size);
    check(c.level0_offset, l.levels[0].offset);
    check(c.size, l.size);
    check(c.layer_stride, l.layer_stride);
    check(c.mip_tail, l.mip_tail_first_level);
  }
}

TEST_P(LayoutCases, UbwcMetadataAndBlocks) {
  const zp_dev_info info = zpl_test_gpu(GetParam());
  zpl_layout l;
  auto p = zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 256, 256, TILE6_3, true);
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  EXPECT_EQ(l.ubwc_pitch, 64u);
  EXPECT_EQ(l.ubwc_levels[0].offset, 0u);
  EXPECT_EQ(l.ubwc_levels[0].slice_size, 4096u);
  uint32_t w, h;
  zpl6_get_ubwc_blockwidth(&l, &w, &h);
  // Packs both sizes into one number: 1604 stands for 16x4.
  EXPECT_EQ(w * 100 + h, 1604u);

  p = zpl_test_params(PIPE_FORMAT_R8G8_UNORM, 64, 64, TILE6_3, true);
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  zpl6_get_ubwc_blockwidth(&l, &w, &h);
  EXPECT_EQ(w * 100 + h, 1608u);
  p.is_mutable = true;
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  zpl6_get_ubwc_blockwidth(&l, &w, &h);
  EXPECT_EQ(w * 100 + h, 1604u);

  // A 3D image with mipmaps keeps UBWC only on A8XX.
  p = zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 64, 64, TILE6_3, true);
  p.depth = 4, p.level_count = 3, p.is_3d = true;
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  EXPECT_EQ(l.ubwc, GetParam() == A8XX);
  EXPECT_FALSE(l.layer_major);
  EXPECT_EQ(l.layer_stride, 0u);
}

TEST_P(LayoutCases, HugeLayoutsAreReportedNotWrapped) {
  const zp_dev_info info = zpl_test_gpu(GetParam());
  zpl_layout l;
  auto p = zpl_test_params(PIPE_FORMAT_R32G32B32A32_FLOAT, 2048, 2048);
  // A slice is 32768 * 2048 = 64 MiB and fits in 32 bits, but 2048 of them put level 1 at 128 GiB.
  // The second level is needed: level 0 alone has offset 0 and would not set the flag.
  p.depth = 2048, p.level_count = 2, p.is_3d = true;
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  EXPECT_TRUE(l.overflow);
  EXPECT_GT(l.size, uint64_t(UINT32_MAX));
  // Sixteen slices take 1 GiB, so the offset of level 1 fits again.
  p.depth = 16;
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  EXPECT_FALSE(l.overflow);
}

struct area {
  uint64_t begin, end;
};

TEST_P(LayoutCases, RandomRequestsStayInsideAndApart) {
  const zp_dev_info info = zpl_test_gpu(GetParam());
  const pipe_format formats[] = {PIPE_FORMAT_R8_UNORM,          PIPE_FORMAT_R8G8_UNORM,    PIPE_FORMAT_R16_UINT,
                                 PIPE_FORMAT_R8G8B8A8_UNORM,    PIPE_FORMAT_R16G16B16A16_FLOAT,
                                 PIPE_FORMAT_R32G32B32A32_UINT, PIPE_FORMAT_Z24_UNORM_S8_UINT, PIPE_FORMAT_DXT1_RGBA,
                                 PIPE_FORMAT_R8G8B8_UNORM};
  // The fixed seed repeats the same requests on each run with a given standard library.
  std::mt19937 rng(1234);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  for (int iter = 0; iter < 400; iter++) {
    zpl_image_params p = zpl_test_params(formats[pick(0, std::size(formats) - 1)], pick(1, 700), pick(1, 300),
                                         pick(0, 1) ? TILE6_3 : TILE6_LINEAR, pick(0, 1));
    p.is_3d = pick(0, 3) == 0;
    p.depth = p.is_3d ? pick(1, 20) : 1;
    p.array_size = p.is_3d ? 1 : pick(1, 4);
    p.samples = p.is_3d ? 1 : 1u << pick(0, 2);
    // The bit length of the largest side is the length of a full mip chain: 700 gives 10.
    const uint32_t max_levels = 32 - __builtin_clz(std::max({p.width, p.height, p.depth}));
    p.level_count = pick(1, max_levels);
    p.is_mutable = pick(0, 1);
    p.sparse = !p.is_3d && pick(0, 1);
    SCOPED_TRACE(::testing::Message() << "format " << p.format << " " << p.width << "x" << p.height << "x"
                                      << p.depth << " levels " << p.level_count << " layers " << p.array_size
                                      << " samples " << p.samples << " ubwc " << p.ubwc);
    zpl_layout l;
    ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
    ASSERT_FALSE(l.overflow);
    EXPECT_EQ(l.pitch % (1u << l.pitch_align_log2), 0u);
    std::vector<area> areas;
    for (uint32_t lvl = 0; lvl < l.level_count; lvl++) {
      const auto &lv = l.levels[lvl];
      ASSERT_NE(lv.slice_size, 0u);
      EXPECT_EQ(lv.offset % 64, 0u);
      // An array image adds one range per layer. A 3D image adds one range per level that spans
      // its depth slices, whose number shrinks with the level.
      const uint32_t slices = l.layer_major ? 1 : zpl_minify(p.depth, lvl);
      for (uint32_t k = 0; k < (l.layer_major ? p.array_size : 1); k++)
        areas.push_back({zpl_layer_offset(&l, lvl, k), zpl_layer_offset(&l, lvl, k) + uint64_t(lv.slice_size) * slices});
      const auto &mv = l.ubwc_levels[lvl];
      if (!mv.slice_size) continue;
      EXPECT_TRUE(zpl_level_ubwc(&l, lvl));
      EXPECT_EQ(mv.offset % 4096, 0u);
      for (uint32_t k = 0; k < (l.layer_major ? p.array_size : 1); k++) {
        const uint64_t b = mv.offset + k * l.ubwc_layer_stride;
        areas.push_back({b, b + uint64_t(mv.slice_size) * slices});
      }
    }
    std::sort(areas.begin(), areas.end(), [](area a, area b) { return a.begin < b.begin; });
    // After sorting by start, comparing neighbours is enough: if no range runs into the next one,
    // no two ranges overlap.
    for (size_t i = 0; i < areas.size(); i++) {
      EXPECT_LE(areas[i].end, l.size);
      if (i) {
        EXPECT_LE(areas[i - 1].end, areas[i].begin) << "area " << i;
      }
    }
    if (p.sparse && l.mip_tail_first_level < l.level_count) {
      // The bytes from the start of the tail to the end of the layer have to fill whole 64 KiB
      // blocks. Level 0's offset is added back because both offsets include the metadata in front.
      EXPECT_EQ((l.layer_stride - l.levels[l.mip_tail_first_level].offset + l.levels[0].offset) % 65536, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gen, LayoutCases, ::testing::Values(A6XX, A7XX, A8XX),
                         [](const auto &i) { return "A" + std::to_string(int(i.param)) + "XX"; });

TEST(SparseBlock, TableAndOutsideIt) {
  // The zero rows have 3-byte blocks, 32-byte blocks and no samples. The 16-sample row gets the
  // 8-sample shape.
  const struct {
    pipe_format f;
    uint32_t samples, w, h;
  } rows[] = {
      {PIPE_FORMAT_R8_UNORM, 1, 256, 256},          {PIPE_FORMAT_R8G8B8A8_UNORM, 1, 128, 128},
      {PIPE_FORMAT_R8G8B8A8_UNORM, 4, 64, 64},      {PIPE_FORMAT_R32G32B32A32_UINT, 8, 16, 32},
      {PIPE_FORMAT_R32G32B32A32_UINT, 16, 16, 32}, {PIPE_FORMAT_DXT1_RGBA, 1, 128, 64},
      {PIPE_FORMAT_R8G8B8_UNORM, 1, 0, 0},          {PIPE_FORMAT_R64G64B64A64_UINT, 1, 0, 0},
      {PIPE_FORMAT_R8_UNORM, 0, 0, 0},
  };
  for (const auto &r : rows) {
    // Both start at 1, so the zero rows show that the function writes zeros itself.
    uint32_t w = 1, h = 1;
    zpl_get_sparse_block_size(r.f, r.samples, &w, &h);
    EXPECT_EQ(w, r.w) << r.f << " x" << r.samples;
    EXPECT_EQ(h, r.h) << r.f << " x" << r.samples;
  }
}

TEST(LayoutDump, OneLinePerLevel) {
  const zp_dev_info info = zpl_test_gpu(A7XX);
  zpl_layout l;
  auto p = zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 256, 256, TILE6_3, true);
  p.level_count = 2;
  ASSERT_TRUE(zpl6_layout_image(&l, &info, &p, nullptr));
  ::testing::internal::CaptureStderr();
  zpl_dump_layout(&l);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The dump stops at the first level with a zero slice, so two levels give two lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_NE(out.find("PIPE_FORMAT_R8G8B8A8_UNORM: 256x256x1@4x1:\t 0: stride=1024"), std::string::npos) << out;
  EXPECT_NE(out.find(" UBWC "), std::string::npos) << out;
}

} // namespace

} // namespace zpl_layout_test
