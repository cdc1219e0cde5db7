// Per-bin emitters decoded per generation: the load/store test and the
// blit scissor.
#include <gtest/gtest.h>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tile_select.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace {

class KoTileSelect : public KoCmd {
protected:
  void TearDown() override {
    if (cmd) cmd->state.pass = nullptr, cmd->state.tiling = nullptr;
    KoCmd::TearDown();
  }
  void enter_pass() {
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    pass.cond_load_store_any = true;
    tiling.vsc.binning_allowed = true;
    cmd->state.pass = &pass;
    cmd->state.tiling = &tiling;
  }
  ko_render_pass pass = {};
  ko_tiling_config tiling = {};
};

TEST_F(KoTileSelect, LoadStoreTestPerGeneration) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    enter_pass();
    on_gen([&](auto g) {
      constexpr chip C = decltype(g)::value;
      struct Case {
        uint32_t pipe, slot;
        bool binning;
        uint32_t a6xx, later;
      } cases[] = {
          {0, 0, true, 0xc38 | 1 << 25, 0x2040000},
          {5, 3, false, (0xc38 + 5) | 3 << 20, 5 | 3 << 20 | 0x2040000},
          {31, 31, true, (0xc38 + 31) | 31 << 20 | 1 << 25, 31 | 31 << 20 | 0x2040000},
      };
      for (const Case &c : cases) {
        reset_stream();
        ko6_emit_cond_for_load_stores<C>(cmd, &out, c.pipe, c.slot, c.binning);
        const auto p = written();
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].type, 7u);
        EXPECT_EQ(p[0].code, 0x39u);
        EXPECT_EQ(p[0].payload, std::vector<uint32_t>{C == A6XX ? c.a6xx : c.later});
      }
      // No test without a binning-capable layout or conditional loads and stores.
      tiling.vsc.binning_allowed = false;
      reset_stream();
      ko6_emit_cond_for_load_stores<C>(cmd, &out, 1, 1, true);
      EXPECT_TRUE(written().empty());
      tiling.vsc.binning_allowed = true;
      pass.cond_load_store_any = false;
      reset_stream();
      ko6_emit_cond_for_load_stores<C>(cmd, &out, 1, 1, true);
      EXPECT_TRUE(written().empty());
    });
  }
}

TEST_F(KoTileSelect, BlitScissorAlignsToTileMemory) {
  start("740");
  pdev->dev_info.gmem_align_w = 16;
  pdev->dev_info.gmem_align_h = 4;
  cmd->state.render_areas[0] = {{5, 7}, {10, 10}};
  struct Case {
    bool align;
    uint32_t tl, br;
  } cases[] = {{true, 0 | 4 << 16, 15 | 19 << 16}, {false, 5 | 7 << 16, 14 | 16 << 16}};
  for (const Case &c : cases) {
    reset_stream();
    ko6_emit_blit_scissor<A7XX>(cmd, &out, 0, c.align);
    EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{{0x88d1, c.tl}, {0x88d2, c.br}}));
  }
  cmd->state.render_areas[0].extent.height = 0;
  reset_stream();
  ko6_emit_blit_scissor<A7XX>(cmd, &out, 0, true);
  EXPECT_TRUE(written().empty());
}

} // namespace
