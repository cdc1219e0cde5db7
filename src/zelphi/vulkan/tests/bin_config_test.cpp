// Per-bin configuration of density-map passes: fragment sizes from the
// density, merging of neighbouring bins, subsampled placement and whether
// density-map offsets apply.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_bin_config.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace bin_config_test {

namespace {

// Fragment areas by tile column, sampled at the bin's centre.
struct Density {
  float area[8][2];
  uint32_t tile;
  bool per_view; // view 1 sees half of view 0's area
};

void sample(const void *ctx, int32_t x, int32_t, uint32_t view, float out[2]) {
  const auto *d = static_cast<const Density *>(ctx);
  const uint32_t c = std::min<uint32_t>(uint32_t(std::max(x, 0)) / d->tile, 7);
  const float k = d->per_view && view ? 0.5f : 1.0f;
  out[0] = d->area[c][0] * k, out[1] = d->area[c][1] * k;
}

Density uniform(float w, float h, uint32_t tile = 32) {
  Density d = {};
  for (auto &a : d.area) a[0] = w, a[1] = h;
  d.tile = tile;
  return d;
}

ko_vsc_config grid(uint32_t cols, uint32_t rows, uint32_t pw, uint32_t ph) {
  ko_vsc_config v = {};
  v.tile_grid = {cols, rows};
  v.pipe_size = {pw, ph};
  v.pipe_grid = {(cols + pw - 1) / pw, (rows + ph - 1) / ph};
  return v;
}

struct Bins {
  std::unique_ptr<ko_tile_config, decltype(&free)> p{nullptr, &free};
  const ko_tile_config &operator[](uint32_t i) const { return p.get()[i]; }
};

class BinConfig : public testing::Test {
protected:
  void SetUp() override {
    areas[0] = areas[1] = {{0, 0}, {4096, 4096}};
    in.tile_size = {32, 32};
    in.fb_width = 4096, in.fb_height = 4096;
    in.render_areas = areas;
    in.views = 1;
    in.align_w = in.align_h = 16;
    in.has_bin_mask = in.bin_merging = true;
  }
  void use(const Density &d) {
    density = d;
    in.density = sample;
    in.density_ctx = &density;
  }
  Bins calc(const ko_vsc_config &vsc, const VkOffset2D *offsets = nullptr) {
    Bins b;
    b.p.reset(ko_calc_tile_config(in, &vsc, offsets));
    EXPECT_NE(b.p, nullptr);
    return b;
  }

  VkRect2D areas[2];
  ko_bin_config_inputs in = {};
  Density density = {};
};

TEST_F(BinConfig, FragmentSizeFromDensity) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    float w, h;
    VkExtent2D tile;
    uint32_t fw, fh; // 0xffffffff: the view is invisible in the bin
  } cases[] = {
      {2.6f, 1.2f, {32, 32}, 2, 1}, // the larger fraction rounds width up to 3
      {1.2f, 2.6f, {32, 32}, 1, 2},
      {8.0f, 8.0f, {32, 32}, 4, 4}, // capped
      {8.0f, 8.0f, {48, 32}, 4, 4},
      {8.0f, 8.0f, {24, 32}, 4, 4},
      {8.0f, 8.0f, {18, 32}, 2, 4}, // halved until it divides the tile
      {3.0f, 3.0f, {32, 32}, 2, 2},
      {0.25f, 0.5f, {32, 32}, 1, 1},
      {INF, 1.0f, {32, 32}, 0xffffffff, 0xffffffff},
      {1e30f, 1e30f, {32, 32}, 0xffffffff, 0xffffffff}, // finite sides, infinite area
      {NAN, 1.0f, {32, 32}, 0xffffffff, 0xffffffff},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " tile " << c.tile.width);
    in.tile_size = c.tile;
    use(uniform(c.w, c.h));
    ko_tile_config t = {};
    t.column = 1, t.row = 1;
    ko_calc_bin_visibility(in, &t, nullptr);
    ASSERT_EQ(t.visible_views, 1u);
    ko_calc_frag_area(in, &t, nullptr);
    EXPECT_EQ(t.frag_area[0].width, c.fw);
    EXPECT_EQ(t.frag_area[0].height, c.fh);
    EXPECT_EQ(t.visible_views, c.fw == 0xffffffff ? 0u : 1u);
  }
}

TEST_F(BinConfig, SharedViewportTakesSmallestSizeOfAllViews) {
  in.views = 2;
  Density d = uniform(4, 4);
  d.per_view = true;
  use(d);
  for (bool shared : {false, true}) {
    in.fdm_viewport = shared;
    ko_tile_config t = {};
    t.visible_views = 3;
    ko_calc_frag_area(in, &t, nullptr);
    EXPECT_EQ(t.frag_area[0].width, shared ? 2u : 4u);
    EXPECT_EQ(t.frag_area[1].width, 2u);
  }
}

TEST_F(BinConfig, OffsetsMoveTheBinForVisibility) {
  // Offset -8 shifts the grid back by 8: bin 1 covers [24, 56).
  areas[0] = {{0, 0}, {25, 32}};
  const VkOffset2D off[1] = {{-8, 0}};
  ko_tile_config t = {};
  t.column = 1;
  ko_calc_bin_visibility(in, &t, nullptr);
  EXPECT_EQ(t.visible_views, 0u);
  ko_calc_bin_visibility(in, &t, off);
  EXPECT_EQ(t.visible_views, 1u);
  in.fdm_viewport = true; // the viewport already applies the offset
  ko_calc_bin_visibility(in, &t, off);
  EXPECT_EQ(t.visible_views, 0u);
}

TEST_F(BinConfig, HorizontalNeighboursMergeInPairs) {
  use(uniform(2, 2));
  Bins b = calc(grid(4, 1, 4, 1));
  EXPECT_EQ(b[0].merged_into, 1u);
  EXPECT_EQ(b[1].merged_into, KO_TILE_NOT_MERGED);
  EXPECT_EQ(b[1].column, 0u);
  EXPECT_EQ(b[1].width, 2u);
  EXPECT_EQ(b[1].pipe_slots, 0x3u);
  // The third tile cannot join a bin two tiles wide, but pairs with the fourth.
  EXPECT_EQ(b[2].merged_into, 3u);
  EXPECT_EQ(b[3].column, 2u);
  EXPECT_EQ(b[3].width, 2u);
  EXPECT_EQ(b[3].gmem_span.height, 1u);

  in.bin_merging = false;
  Bins none = calc(grid(4, 1, 4, 1));
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(none[i].merged_into, KO_TILE_NOT_MERGED);
}

TEST_F(BinConfig, BinsMergeOnlyInsideOnePipeAndTwoByTwo) {
  use(uniform(2, 2));
  Bins b = calc(grid(4, 2, 2, 2));
  // Each 2 x 2 pipe becomes one bin held by its bottom-right tile.
  for (uint32_t pipe = 0; pipe < 2; pipe++) {
    const uint32_t holder = 4 + 2 * pipe + 1;
    EXPECT_EQ(b[holder].merged_into, KO_TILE_NOT_MERGED);
    EXPECT_EQ(b[holder].column, 2 * pipe);
    EXPECT_EQ(b[holder].row, 0u);
    EXPECT_EQ(b[holder].width, 2u);
    EXPECT_EQ(b[holder].height, 2u);
    EXPECT_EQ(b[holder].pipe_index, pipe);
    EXPECT_EQ(b[holder].pipe_slots, 0xfu);
  }
}

TEST_F(BinConfig, SlotSpanLimitWithoutAbsoluteBinMask) {
  use(uniform(1, 2)); // only vertical merges fit
  struct Case {
    uint32_t pipe_width;
    bool abs;
    bool merged;
  } cases[] = {{16, false, false}, {16, true, true}, {8, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "pipe width " << c.pipe_width << " abs " << c.abs);
    in.has_abs_bin_mask = c.abs;
    Bins b = calc(grid(c.pipe_width, 2, c.pipe_width, 2));
    EXPECT_EQ(b[0].merged_into, c.merged ? c.pipe_width : KO_TILE_NOT_MERGED);
    EXPECT_EQ(b[c.pipe_width].height, c.merged ? 2u : 1u);
  }
}

TEST_F(BinConfig, ForcedDensityMapMergesVerticallyWithViews) {
  // No density: every size is 1 x 1, so only view 0's lent tile memory lets
  // two rows share a bin.
  struct Case {
    uint32_t views;
    uint32_t view1_width; // 0: view 1 sees nothing
    bool merged;
  } cases[] = {{1, 0, false}, {2, 0, true}, {2, 4096, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.views << " views, view 1 width " << c.view1_width);
    in.views = c.views;
    in.per_view_render_areas = true;
    areas[1] = {{0, 0}, {c.view1_width, 4096}};
    Bins b = calc(grid(2, 2, 2, 2));
    EXPECT_EQ(b[0].merged_into, c.merged ? 2u : KO_TILE_NOT_MERGED);
    EXPECT_EQ(b[1].merged_into, c.merged ? 3u : KO_TILE_NOT_MERGED);
    EXPECT_EQ(b[2].gmem_span.height, c.merged ? 2u : 1u);
    EXPECT_EQ(b[2].height, c.merged ? 2u : 1u);
    EXPECT_EQ(b[2].width, 1u);
  }
}

TEST_F(BinConfig, SubsampledNeighboursKeepAGap) {
  // Bin 0 unscaled, bin 1 at half resolution. The x offset -k ends bin 0 at
  // 32 - k, while bin 1 starts at 32 (k mod the alignment adds back).
  struct Case {
    int32_t offset_x;
    uint32_t align_w;
    int32_t x;    // bin 1's stored x
    bool scaled; // bin 1 keeps its scaling
  } cases[] = {
      {-4, 16, 32, true},  // 4 pixels apart: no conflict
      {-3, 4, 36, true},   // moved by 4
      {-3, 16, 48, true},  // moved by the alignment
      {-3, 64, 32, false}, // a move would leave its area
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset_x << " align " << c.align_w);
    Density d = uniform(1, 1);
    d.area[1][0] = d.area[1][1] = 2;
    use(d);
    in.fb_width = 64, in.fb_height = 32;
    in.align_w = c.align_w;
    in.has_bin_mask = false;
    in.subsampled_attachments = in.resolve_subsampled = true;
    const VkOffset2D off[1] = {{c.offset_x, 0}};
    Bins b = calc(grid(2, 1, 2, 1), off);
    EXPECT_EQ(b[0].storage[0].offset.x, 0);
    EXPECT_EQ(b[0].storage[0].extent.width, uint32_t(32 + c.offset_x));
    EXPECT_EQ(b[0].scaled_views, 0u);
    EXPECT_EQ(b[1].storage[0].offset.x, c.x);
    EXPECT_EQ(b[1].storage[0].extent.width, c.scaled ? 16u : 32u);
    EXPECT_EQ(b[1].scaled_views, c.scaled ? 1u : 0u);
    EXPECT_TRUE(b[1].subsampled_layout);
    EXPECT_TRUE(b[1].subsampled);
    EXPECT_TRUE(b[1].at_edge); // the one row reaches the bottom edge
  }
}

TEST_F(BinConfig, LastColumnIsPlacedAgainstTheEdge) {
  use(uniform(2, 2));
  in.fb_width = 100, in.fb_height = 32;
  in.has_bin_mask = false;
  in.subsampled_attachments = true;
  Bins b = calc(grid(4, 1, 4, 1));
  EXPECT_EQ(b[0].storage[0].offset.x, 0);
  EXPECT_EQ(b[0].storage[0].extent.width, 16u);
  EXPECT_EQ(b[2].storage[0].offset.x, 64);
  EXPECT_EQ(b[2].storage[0].extent.width, 16u);
  // [96, 100) at half width: 2 pixels ending at the framebuffer's edge.
  EXPECT_EQ(b[3].storage[0].offset.x, 98);
  EXPECT_EQ(b[3].storage[0].extent.width, 2u);
  EXPECT_TRUE(b[3].at_edge);
}

TEST_F(BinConfig, PlacementOnlyUpTo512Tiles) {
  use(uniform(2, 2));
  in.subsampled_attachments = true;
  in.has_bin_mask = false;
  areas[0].extent.width = in.fb_width = 20000;
  for (uint32_t cols : {512u, 513u}) {
    Bins b = calc(grid(cols, 1, 32, 1));
    EXPECT_EQ(b[0].subsampled_layout, cols == 512);
    EXPECT_EQ(b[cols - 1].subsampled_layout, cols == 512);
    EXPECT_EQ(b[cols - 1].scaled_views, cols == 512 ? 1u : 0u);
  }
}

class BinConfigCmd : public KoCmd {};

TEST_F(BinConfigCmd, FdmOffsetNeedsAPassWithADensityMap) {
  start("740");
  cmd->state.pass = nullptr;
  EXPECT_FALSE(ko_enable_fdm_offset(cmd));
  ko_render_pass pass = {};
  pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
  cmd->state.pass = &pass;
  EXPECT_FALSE(ko_enable_fdm_offset(cmd));
  cmd->state.pass = nullptr;
}

} // namespace

} // namespace bin_config_test
