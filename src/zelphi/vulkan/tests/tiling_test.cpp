// Tile sizes and pipe layouts of framebuffers: the tile search, the
// multi-layer alignment, pipe growth and bin merging, and the lazily derived
// smaller-tile divisors, also when many threads ask for them at once.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace tiling_test {

namespace {

constexpr uint32_t NONE = KO_TILE_SIZE_NONE;

uint32_t pipe_word(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { return x | y << 10 | w << 20 | h << 26; }

bool same(const ko_vsc_config &a, const ko_vsc_config &b) {
  return a.tile_grid.width == b.tile_grid.width && a.tile_grid.height == b.tile_grid.height &&
         a.pipe_size.width == b.pipe_size.width && a.pipe_size.height == b.pipe_size.height &&
         a.pipe_grid.width == b.pipe_grid.width && a.pipe_grid.height == b.pipe_grid.height &&
         a.binning_allowed == b.binning_allowed && a.use_binning == b.use_binning &&
         !memcmp(a.pipe_rect, b.pipe_rect, sizeof(a.pipe_rect)) &&
         !memcmp(a.pipe_data_size, b.pipe_data_size, sizeof(a.pipe_data_size));
}
bool same(const ko_tiling_config &a, const ko_tiling_config &b) {
  return a.tile_size.width == b.tile_size.width && a.tile_size.height == b.tile_size.height &&
         a.gmem_possible == b.gmem_possible && same(a.vsc, b.vsc) && same(a.vsc_fdm_offset, b.vsc_fdm_offset);
}

class KoTiling : public KoCmd {
protected:
  void SetUp() override {
    KoCmd::SetUp();
    start("740");
    zp_dev_info &info = pdev->dev_info;
    info.tile_align_h = 16;
    info.tile_max_w = info.tile_max_h = 1024;
    info.num_vsc_pipes = 32;
    info.has_bin_mask = false;
    pass.tile_align_width = 32;
    pass.min_slot_cpp = 4;
    pass.tile_pixel_budget[0] = pass.tile_pixel_budget[1] = 512 * 512;
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
  }

  const ko_tiling_config &init(uint32_t w, uint32_t h, uint32_t layers = 1, uint32_t layout = 0) {
    fb = {};
    fb.width = w, fb.height = h, fb.layers = layers;
    fb.lrz_fdm_extra = {-1, -1};
    ko_framebuffer_init_tiling_config(&fb, dev, &pass);
    return fb.tiling[0][layout];
  }
  void debug(uint64_t flags) { ko_env.debug.store(flags); }

  ko_render_pass pass = {};
  ko_framebuffer fb = {};
};

TEST_F(KoTiling, TileSearch) {
  struct Case {
    const char *what;
    uint32_t w, h, layers, views, budget;
    bool density_map;
    VkExtent2D tile, grid;
  };
  const Case cases[] = {
      // Among the 4 x 2 grids 480, 512 and 544 wide the square tile wins; the
      // later 960 x 272 tiles of the same count do not replace it.
      {"squarer tile", 1920, 1080, 1, 0, 300000, false, {544, 544}, {4, 2}},
      // 128 rows fit, but two rows of 100 cover 200 evenly: 112 after alignment.
      {"rows spread evenly", 32, 200, 1, 0, 32 * 128, false, {32, 112}, {1, 2}},
      // 1024 x 96 gives 2 tiles, but 1000 more with a density map: the
      // widest tile of at most twice its height wins instead.
      {"wide tile", 2048, 96, 1, 0, 96 * 1024, false, {1024, 96}, {2, 1}},
      {"wide tile, density map", 2048, 96, 1, 0, 96 * 1024, true, {192, 96}, {11, 1}},
      // 32 x 16 x 4 bytes is not a whole 4 KiB block: two layers (or views)
      // double the height alignment, so 100 rows round to 128, not 112.
      {"one layer", 100, 100, 1, 0, 2 * 128 * 128, false, {128, 112}, {1, 1}},
      {"two layers", 100, 100, 2, 0, 2 * 128 * 128, false, {128, 128}, {1, 1}},
      {"two views", 100, 100, 1, 2, 2 * 128 * 128, false, {128, 128}, {1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pass.tile_pixel_budget[0] = c.budget;
    pass.view_count = c.views;
    pass.uses_density_map = c.density_map;
    const ko_tiling_config &t = init(c.w, c.h, c.layers);
    EXPECT_TRUE(t.gmem_possible);
    EXPECT_EQ(t.tile_size.width, c.tile.width);
    EXPECT_EQ(t.tile_size.height, c.tile.height);
    EXPECT_EQ(t.vsc.tile_grid.width, c.grid.width);
    EXPECT_EQ(t.vsc.tile_grid.height, c.grid.height);
  }
}

TEST_F(KoTiling, NoTileFits) {
  pass.tile_pixel_budget[1] = 0;
  init(256, 256);
  for (uint32_t layout : {0u, 1u}) {
    const ko_tiling_config &t = fb.tiling[0][layout];
    EXPECT_EQ(t.gmem_possible, layout == 0);
    if (layout == 0) continue;
    EXPECT_EQ(t.tile_size.width, NONE);
    EXPECT_EQ(t.tile_size.height, NONE);
    EXPECT_EQ(t.vsc.tile_grid.width, 1u);
    EXPECT_EQ(t.vsc.tile_grid.height, 1u);
    EXPECT_FALSE(t.vsc.binning_allowed);
  }
  // A budget too small for one row of the alignment.
  pass.tile_pixel_budget[0] = 32 * 8;
  EXPECT_FALSE(init(256, 256).gmem_possible);
  // The attachments' largest tile bounds the search.
  pass.tile_pixel_budget[0] = 512 * 512;
  fb = {};
  fb.width = fb.height = 1024, fb.layers = 1;
  fb.lrz_fdm_extra = {256, 128};
  ko_framebuffer_init_tiling_config(&fb, dev, &pass);
  EXPECT_EQ(fb.tiling[0][0].tile_size.width, 256u);
  EXPECT_EQ(fb.tiling[0][0].tile_size.height, 128u);
}

TEST_F(KoTiling, BinningByTileCount) {
  struct Case {
    const char *what;
    uint32_t w, h;
    uint64_t debug;
    VkExtent2D tile, grid;
    bool use_binning;
  };
  pass.tile_pixel_budget[0] = 32 * 16;
  const Case cases[] = {
      {"2 tiles", 64, 16, 0, {32, 16}, {2, 1}, false},
      {"3 tiles", 96, 16, 0, {32, 16}, {3, 1}, true},
      {"3 rows", 32, 48, 0, {32, 16}, {1, 3}, true},
      {"nobin", 96, 16, KO_DEBUG_NOBIN, {32, 16}, {3, 1}, false},
      {"forcebin at the alignment", 32, 16, KO_DEBUG_FORCEBIN, {32, 16}, {1, 1}, true},
      {"nobin wins", 96, 16, KO_DEBUG_NOBIN | KO_DEBUG_FORCEBIN, {32, 16}, {3, 1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    debug(c.debug);
    const ko_tiling_config &t = init(c.w, c.h);
    EXPECT_EQ(t.tile_size.width, c.tile.width);
    EXPECT_EQ(t.tile_size.height, c.tile.height);
    EXPECT_EQ(t.vsc.tile_grid.width, c.grid.width);
    EXPECT_EQ(t.vsc.tile_grid.height, c.grid.height);
    EXPECT_EQ(t.vsc.use_binning, c.use_binning);
  }
  // forcebin splits a one-tile grid whose tile is wider than the alignment;
  // the height is already the alignment and stays one row.
  debug(KO_DEBUG_FORCEBIN);
  pass.tile_pixel_budget[0] = 512 * 512;
  const ko_tiling_config &t = init(64, 16);
  EXPECT_EQ(t.tile_size.width, 32u);
  EXPECT_EQ(t.tile_size.height, 16u);
  EXPECT_EQ(t.vsc.tile_grid.width, 2u);
  EXPECT_EQ(t.vsc.tile_grid.height, 1u);
  EXPECT_TRUE(t.vsc.use_binning);
}

TEST_F(KoTiling, PipeGrowth) {
  pass.tile_pixel_budget[0] = 32 * 16;
  // 17 x 17 tiles on 32 pipes: 1 x 2, 2 x 2, 2 x 3, 3 x 3, then 3 x 4 tiles.
  const ko_tiling_config &t = init(17 * 32, 17 * 16);
  ASSERT_EQ(t.vsc.tile_grid.width, 17u);
  ASSERT_EQ(t.vsc.tile_grid.height, 17u);
  EXPECT_EQ(t.vsc.pipe_size.width, 3u);
  EXPECT_EQ(t.vsc.pipe_size.height, 4u);
  EXPECT_EQ(t.vsc.pipe_grid.width, 6u);
  EXPECT_EQ(t.vsc.pipe_grid.height, 5u);
  EXPECT_TRUE(t.vsc.binning_allowed);
  EXPECT_TRUE(t.vsc.use_binning);
  EXPECT_EQ(t.vsc.pipe_rect[0], pipe_word(0, 0, 3, 4));
  EXPECT_EQ(t.vsc.pipe_data_size[0], 12u << 16);
  EXPECT_EQ(t.vsc.pipe_rect[7], pipe_word(3, 4, 3, 4)); // row 1, column 1
  // The last column holds 2 tiles, the last row 1.
  EXPECT_EQ(t.vsc.pipe_rect[5], pipe_word(15, 0, 2, 4));
  EXPECT_EQ(t.vsc.pipe_rect[29], pipe_word(15, 16, 2, 1));
  EXPECT_EQ(t.vsc.pipe_data_size[29], 2u << 16);
  EXPECT_EQ(t.vsc.pipe_rect[30], 0u);
  EXPECT_EQ(t.vsc.pipe_rect[31], 0u);

  // With 4 pipes each would cover more than 32 tiles: no binning, no words.
  pdev->dev_info.num_vsc_pipes = 4;
  const ko_tiling_config &few = init(17 * 32, 17 * 16);
  EXPECT_FALSE(few.vsc.binning_allowed);
  EXPECT_TRUE(few.vsc.use_binning);
  EXPECT_EQ(few.vsc.pipe_rect[0], 0u);
}

TEST_F(KoTiling, BinMerging) {
  pdev->dev_info.has_bin_mask = true;
  pass.uses_density_map = true;
  pass.tile_pixel_budget[0] = 32 * 32;
  const ko_tiling_config &t = init(320, 320);
  ASSERT_EQ(t.tile_size.width, 32u);
  ASSERT_EQ(t.vsc.tile_grid.width, 10u);
  ASSERT_EQ(t.vsc.tile_grid.height, 10u);
  EXPECT_EQ(t.vsc.pipe_size.width, 4u);
  EXPECT_EQ(t.vsc.pipe_size.height, 8u);
  EXPECT_EQ(t.vsc.pipe_grid.width, 3u);
  EXPECT_EQ(t.vsc.pipe_grid.height, 2u);
  EXPECT_TRUE(t.vsc.binning_allowed);
  EXPECT_EQ(t.vsc.pipe_rect[2], pipe_word(8, 0, 2, 8));
  EXPECT_EQ(t.vsc.pipe_rect[5], pipe_word(8, 8, 2, 2));
  EXPECT_EQ(t.vsc.pipe_data_size[5], 4u << 16);
  // Offsets add a column and a row: 11 x 11 in the same 3 x 2 pipes.
  EXPECT_EQ(t.vsc_fdm_offset.tile_grid.width, 11u);
  EXPECT_EQ(t.vsc_fdm_offset.tile_grid.height, 11u);
  EXPECT_EQ(t.vsc_fdm_offset.pipe_grid.width, 3u);
  EXPECT_EQ(t.vsc_fdm_offset.pipe_grid.height, 2u);
  EXPECT_EQ(t.vsc_fdm_offset.pipe_rect[5], pipe_word(8, 8, 3, 3));

  // Without merging the 100 tiles grow ordinary pipes.
  debug(KO_DEBUG_NOBINMERGING);
  const ko_tiling_config &plain = init(320, 320);
  EXPECT_EQ(plain.vsc.pipe_size.width, 2u);
  EXPECT_EQ(plain.vsc.pipe_size.height, 2u);
  EXPECT_EQ(plain.vsc.pipe_grid.width, 5u);
  EXPECT_EQ(plain.vsc.pipe_grid.height, 5u);
}

TEST_F(KoTiling, Divisors) {
  init(1024, 1024);
  ASSERT_EQ(fb.tiling[0][0].tile_size.width, 512u);
  ASSERT_EQ(fb.tiling[0][0].tile_size.height, 512u);
  EXPECT_EQ(fb.tiling_divisors, 1u);
  EXPECT_EQ(ko_framebuffer_get_tiling_config(&fb, dev, &pass, 1, 1), &fb.tiling[0][1]);

  const ko_tiling_config *t3 = ko_framebuffer_get_tiling_config(&fb, dev, &pass, 0, 3);
  EXPECT_EQ(t3, &fb.tiling[2][0]);
  EXPECT_EQ(fb.tiling_divisors, 3u);
  struct Want {
    uint32_t divisor, tile, grid;
  };
  // 512 / 3 = 170 rounds down to 160 in both alignments.
  for (const Want &w : {Want{2, 256, 4}, Want{3, 160, 7}}) {
    for (uint32_t layout : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "divisor " << w.divisor << " layout " << layout);
      const ko_tiling_config &t = fb.tiling[w.divisor - 1][layout];
      EXPECT_TRUE(t.gmem_possible);
      EXPECT_EQ(t.tile_size.width, w.tile);
      EXPECT_EQ(t.tile_size.height, w.tile);
      EXPECT_EQ(t.vsc.tile_grid.width, w.grid);
      EXPECT_EQ(t.vsc.tile_grid.height, w.grid);
      EXPECT_TRUE(t.vsc.binning_allowed);
      EXPECT_EQ(t.vsc_fdm_offset.tile_grid.width, 0xfffffffeu);
    }
  }
  // Divisor 4 is not derived until asked for.
  EXPECT_EQ(fb.tiling[3][0].tile_size.width, 0u);
  // Out-of-range requests answer the nearest divisor and layout 0.
  EXPECT_EQ(ko_framebuffer_get_tiling_config(&fb, dev, &pass, 2, 0), &fb.tiling[0][0]);
}

TEST_F(KoTiling, DerivedEntryWithTooManyTilesFallsBack) {
  // 64-pixel tiles at most: 3200 or 3232 pixels are 50 or 51 tiles, and
  // halved 100 or 101.
  pdev->dev_info.tile_max_w = 64;
  pass.tile_pixel_budget[0] = pass.tile_pixel_budget[1] = 64 * 16;
  init(3200, 16);
  const ko_tiling_config *kept = ko_framebuffer_get_tiling_config(&fb, dev, &pass, 0, 2);
  EXPECT_EQ(kept->tile_size.width, 32u);
  EXPECT_EQ(kept->vsc.tile_grid.width, 100u);
  EXPECT_TRUE(kept->vsc.binning_allowed);

  init(3232, 16);
  ASSERT_EQ(fb.tiling[0][0].vsc.tile_grid.width, 51u);
  const ko_tiling_config *back = ko_framebuffer_get_tiling_config(&fb, dev, &pass, 1, 2);
  EXPECT_TRUE(same(*back, fb.tiling[0][1]));
  EXPECT_EQ(back->tile_size.width, 64u);
}

// Eight recording threads ask one framebuffer for divisors in different
// orders; each must see the entries a single thread derives.
TEST_F(KoTiling, ConcurrentDerivation) {
  ko_framebuffer ref = {};
  ref.width = 1920, ref.height = 1080, ref.layers = 1, ref.lrz_fdm_extra = {-1, -1};
  ko_framebuffer_init_tiling_config(&ref, dev, &pass);
  ko_framebuffer_get_tiling_config(&ref, dev, &pass, 0, KO_TILING_DIVISORS);

  for (int round = 0; round < 20; round++) {
    init(1920, 1080);
    std::latch go(8);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (uint32_t i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        for (uint32_t k = 0; k < KO_TILING_DIVISORS; k++) {
          const uint32_t d = (i + k * (i % 2 ? 1 : 5)) % KO_TILING_DIVISORS + 1, l = (i + k) % 2;
          const ko_tiling_config *t = ko_framebuffer_get_tiling_config(&fb, dev, &pass, l, d);
          if (t != &fb.tiling[d - 1][l] || !same(*t, ref.tiling[d - 1][l])) bad[i]++;
        }
      });
    }
    for (std::thread &t : threads) t.join();
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(bad[i], 0) << "thread " << i << " round " << round;
    EXPECT_EQ(fb.tiling_divisors, KO_TILING_DIVISORS);
  }
}

} // namespace

} // namespace tiling_test
