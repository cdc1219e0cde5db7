// Per-bin emitters decoded per generation: the load/store test and the
// blit scissor.
#include <gtest/gtest.h>

#include <algorithm>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tile_select.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace tile_select_test {

namespace {

using W = std::vector<RegWrite>;

// Records what the tile select hands a patchpoint and writes its dwords.
struct Seen {
  // Only the first element of each array passed to the callback is kept, which is enough for one
  // view.
  VkOffset2D origin, hw0;
  VkRect2D bin0;
  uint32_t views;
  int calls;
};

// Has the signature of a patchpoint's apply function. It must write exactly the 3 dwords that
// add_probe declares, and their values reappear in the patch packet. The call count is read from
// the old record while the new one is built, so it survives the overwrite.
void apply_probe(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D origin, const VkOffset2D *hw, uint32_t views,
                 const ko_tile_config *, const VkRect2D *bins, bool) {
  auto *seen = static_cast<Seen *>(payload);
  *seen = {origin, hw[0], bins[0], views, seen->calls + 1};
  for (uint32_t i = 0; i < 3; i++) ko_cs_emit_dword(cs, 0xabc0 + i);
}

class KoTileSelect : public KoCmd {
protected:
  // pass, tiling and fb are members of this fixture, not objects the driver created, so the
  // command buffer must let go of them before the base class tears it down. The patchpoints are
  // dropped too, since their payload points at seen.
  void TearDown() override {
    if (cmd) {
      cmd->state.pass = cmd->state.tiling = nullptr;
      cmd->state.framebuffer = nullptr;
      util_dynarray_clear(&cmd->fdm_bin_patchpoints);
    }
    KoCmd::TearDown();
  }
  // Puts the command buffer inside a pass by setting its state directly, without recording a
  // begin. Call it after every restart, since it fills the current cmd, and because the load/store
  // test leaves cond_load_store_any false for the next generation.
  void enter_pass() {
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    pass.cond_load_store_any = true;
    tiling.tile_size = {32, 32};
    tiling.vsc.binning_allowed = true;
    fb.width = 200, fb.height = 100, fb.layers = 1;
    cmd->state.pass = &pass;
    cmd->state.tiling = &tiling;
    cmd->state.framebuffer = &fb;
    cmd->state.rp = {};
    cmd->state.prims_generated_query_outside_pass = false;
    // Two different pitches, so that the bin-data offsets, pipe index times pitch, show which one
    // was used.
    cmd->vsc_draw_strm_pitch = 0x1040, cmd->vsc_prim_strm_pitch = 0x4040;
  }
  // The growth only reserves room for one record, which the assignment then fills: target address
  // 0x1234500, 3 dwords, the payload and the callback.
  void add_probe() {
    auto *rec = static_cast<ko_fdm_bin_patchpoint *>(
        util_dynarray_grow_bytes(&cmd->fdm_bin_patchpoints, 1, sizeof(ko_fdm_bin_patchpoint)));
    *rec = {0x1234500, 3, 0, &seen, apply_probe};
  }
  // Column and row count tiles, so bin(1, 2, ...) begins at pixel (32, 64) with the 32 x 32 tiles
  // of enter_pass. slots is a bit mask within pipe 3; more than one bit stands for a merged bin.
  static ko_tile_config bin(uint32_t col, uint32_t row, uint32_t slots) {
    ko_tile_config t = {};
    t.column = col, t.row = row, t.width = t.height = 1;
    t.gmem_span = {1, 1};
    t.pipe_index = 3, t.pipe_slots = slots;
    t.visible_views = 1;
    t.frag_area[0] = {1, 1};
    return t;
  }
  // Gives the first match or null. The pointer refers into the vector, so keep the vector alive
  // while using it.
  const DecodedPacket *find(const std::vector<DecodedPacket> &p, uint32_t type, uint32_t code) {
    for (const auto &d : p)
      if (d.type == type && d.code == code) return &d;
    return nullptr;
  }
  template <chip C> std::vector<DecodedPacket> select(const ko_tile_config &t, const VkOffset2D *offsets = nullptr) {
    reset_stream();
    ko6_emit_tile_select<C>(cmd, &out, &t, offsets);
    return written();
  }

  ko_render_pass pass = {};
  ko_tiling_config tiling = {};
  ko_framebuffer fb = {};
  Seen seen = {};
};

TEST_F(KoTileSelect, LoadStoreTestPerGeneration) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    enter_pass();
    on_gen([&](auto g) {
      // The generation is carried by the argument's type, which lets it serve as a template
      // argument. An ASSERT inside the lambda leaves only the lambda, and the loop goes on to the
      // next GPU.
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
      // Pipe 5, slot 3 without binning gives 0xc38 + 5 with the slot at bit 20, 0x300c3d, on A6XX,
      // and 0x2340005 on the later ones. Only A6XX reflects the binning flag, in bit 25; the later
      // word has that bit set in all three cases.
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
      // Switched back on so that the next check depends on cond_load_store_any alone.
      tiling.vsc.binning_allowed = true;
      pass.cond_load_store_any = false;
      reset_stream();
      ko6_emit_cond_for_load_stores<C>(cmd, &out, 1, 1, true);
      EXPECT_TRUE(written().empty());
    });
  }
}

TEST_F(KoTileSelect, BinDataAndLoadStoreTest) {
  // The load/store test needs exactly one slot: the empty and the merged bin go without it. It
  // does not need hardware binning, as the last case shows.
  struct Case {
    const char *what;
    uint32_t slots;
    bool binning;
    bool data;      // the bin-data packet is written
    uint32_t slot;  // its slot field
    bool cond_test; // the load/store test is written
  } cases[] = {
      {"no slot", 0, true, true, 31, false},
      {"merged bin", 0x30, true, true, 4, false},
      {"one slot", 0x20, true, true, 5, true},
      {"no hardware binning", 0x20, false, false, 0, true},
  };
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    enter_pass();
    // Index 3 is the pipe that bin() assigns; the value must reappear in the first bin-data word.
    tiling.vsc.pipe_data_size[3] = 7 << 16;
    on_gen([&](auto g) {
      constexpr chip C = decltype(g)::value;
      const bool abs = pdev->info->has_abs_bin_mask;
      for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tiling.vsc.use_binning = c.binning;
        const auto p = select<C>(bin(1, 2, c.slots));
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[0].code, 0x65u);
        EXPECT_EQ(p[0].payload, std::vector<uint32_t>{C == A8XX ? 0x84u : 0x14u});
        const DecodedPacket *data = find(p, 7, 0x2e);
        ASSERT_EQ(data != nullptr, c.data);
        if (data) {
          // The slot field is the lowest set bit, or 31 for an empty mask, and the mask is shifted
          // down by it. The merged bin 0x30 gives slot 4 and mask 3: 0x70000 | 3 | 4 << 22 =
          // 0x1070003, with bit 28 added where the device takes absolute masks.
          std::vector<uint32_t> want = {7 << 16 | ((c.slots >> c.slot) & 0xffff) | c.slot << 22 | uint32_t(abs) << 28};
          // In absolute form the whole unshifted mask follows as a word of its own, ahead of the
          // stream offsets.
          if (abs) want.push_back(c.slots);
          // All three offsets scale with pipe 3: 0x30c0 into the draw streams, 12 into an array of
          // 4-byte entries, and 0xc0c0 into the primitive streams.
          want.insert(want.end(), {3 * 0x1040, 3 * 4, 3 * 0x4040});
          EXPECT_EQ(data->payload, want);
        }
        const DecodedPacket *test = find(p, 7, 0x39);
        ASSERT_EQ(test != nullptr, c.cond_test);
        // Restricted to A6XX because bit 25 does not follow the binning flag on later generations.
        if (test && C == A6XX) {
          EXPECT_EQ(test->payload[0] >> 25 & 1, uint32_t(c.binning));
        }
        const DecodedPacket *override_ = find(p, 7, 0x64);
        ASSERT_NE(override_, nullptr);
        EXPECT_EQ(override_->payload[0], c.binning ? 0u : 1u);
        // The window starts at the bin and the offset moves it to the origin.
        EXPECT_EQ(find(p, 4, C == A8XX ? 0x8235 : 0x80f0)->payload,
                  (std::vector<uint32_t>{32 | 64 << 16, 63 | 95 << 16}));
      }
    });
  }
}

// Column 511 ends at 511 x 32 + 31 = 16383 = 0x3fff, just the limit. Column 600 starts at 19200,
// beyond it, and so does row 520 at 16640: the end is clamped while the start is written as
// computed.
TEST_F(KoTileSelect, WindowEndsAtTheLastCoordinate) {
  start("740");
  enter_pass();
  for (uint32_t col : {511u, 600u}) {
    const auto p = select<A7XX>(bin(col, 520, 1));
    const uint32_t x0 = col * 32;
    EXPECT_EQ(find(p, 4, 0x80f0)->payload, (std::vector<uint32_t>{x0 | (520 * 32) << 16, 0x3fff | 0x3fffu << 16}));
  }
}

TEST_F(KoTileSelect, BinScalingRegistersAndPatchpoints) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    enter_pass();
    pdev->dev_info.has_hw_bin_scaling = true;
    pdev->dev_info.load_shader_consts_via_preamble = false;
    on_gen([&](auto g) {
      constexpr chip C = decltype(g)::value;
      // The body is discarded for A6XX, so only the two generations listed above have expectations
      // here.
      if constexpr (C != A6XX) {
        const uint32_t scale_reg = C == A8XX ? 0x8206 : 0x8008;
        ko_tile_config t = bin(1, 1, 1);
        t.frag_area[0] = {2, 4};
        t.scaled_views = 1;
        // Without patchpoints the scaling is switched off.
        W off = reg_writes(select<C>(t));
        // The zeros are expected as the last two register writes of the tile select, so a write
        // added after them breaks this check.
        EXPECT_EQ(std::vector<RegWrite>(off.end() - 2, off.end()), (W{{scale_reg, 0}, {0x88f5, 0}}));

        add_probe();
        // Cleared for each generation so that the call count below starts from zero.
        seen = {};
        const auto p = select<C>(t);
        const W regs = reg_writes(p);
        // Slot 0 at 2 x 4 from (32, 32): offsets (16, 24); the other slots 1 x 1.
        const uint32_t sizes = 0x40 | 1 << 8 | 2 << 10;
        // An offset is the origin minus the scaled origin: 32 - 32 / 2 = 16 and 32 - 32 / 4 = 24.
        // A7XX takes x and y in separate registers in units of 4, hence 4 and 6; A8XX packs the
        // plain values into one. In sizes, 1 and 2 are the base-2 logarithms of 2 and 4.
        const W want = C == A7XX ? W{{0x8008, sizes}, {0x88f5, 0x40}, {0x8009, 4}, {0x800a, 0}, {0x800b, 6}, {0x800c, 0}}
                                 : W{{0x8206, sizes}, {0x88f5, 0x40}, {0x8220, 16 | 24 << 16}};
        // Searches for one unbroken run: the order of these writes is fixed, their place among the
        // others is not.
        auto at = std::search(regs.begin(), regs.end(), want.begin(), want.end());
        EXPECT_NE(at, regs.end());
        // Scaled binning covers the framebuffer and a tile more.
        EXPECT_EQ(find(p, 4, C == A8XX ? 0x8235 : 0x80f0)->payload,
                  (std::vector<uint32_t>{0, (200 + 32) | (100 + 32) << 16}));
        const DecodedPacket *patch = find(p, 7, 0x3d);
        ASSERT_NE(patch, nullptr);
        // The target address comes first, low word then high, followed by the three dwords the
        // probe wrote.
        EXPECT_EQ(patch->payload, (std::vector<uint32_t>{0x1234500, 0, 0xabc0, 0xabc1, 0xabc2}));
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.views, 1u);
        EXPECT_EQ(seen.origin.x, 32);
        EXPECT_EQ(seen.hw0.x, 16);
        EXPECT_EQ(seen.hw0.y, 24);
        // The callback gets the bin in unscaled framebuffer pixels, so its width stays 32 although
        // the area is drawn at half width.
        EXPECT_EQ(seen.bin0.offset.x, 32);
        EXPECT_EQ(seen.bin0.extent.width, 32u);
        // Predicates: every visible view scaled, not at an edge: bits 6 and 9.
        std::vector<std::vector<uint32_t>> preds;
        // The three-dword payload tells these predicates from the load/store test, which shares
        // the packet code but has a single dword.
        for (const auto &d : p)
          if (d.type == 7 && d.code == 0x39 && d.payload.size() == 3) preds.push_back(d.payload);
        EXPECT_EQ(preds, (std::vector<std::vector<uint32_t>>{{0x82000000, 0xc0, 1 << 6}, {0x82000000, 0x300, 1 << 9}}));
        EXPECT_EQ(p.back().code, 0x13u);
        // An unscaled bin without offsets tests bits 6 and 8.
        preds.clear();
        // This bin has no scaled views, and the probe is still registered. Only the second
        // predicate changes, from bit 9 to bit 8 of its mask 0x300.
        const auto q = select<C>(bin(1, 1, 1));
        for (const auto &d : q)
          if (d.type == 7 && d.code == 0x39 && d.payload.size() == 3) preds.push_back({d.payload[2]});
        EXPECT_EQ(preds, (std::vector<std::vector<uint32_t>>{{1 << 6}, {1 << 8}}));
        util_dynarray_clear(&cmd->fdm_bin_patchpoints);
      }
    });
  }
}

// Corners are inclusive: the area from (5, 7) of 10 x 10 ends at (14, 16). Aligned to 16 x 4, the
// start rounds down to (0, 4) and the exclusive end (15, 17) up to (16, 20), which is written as
// (15, 19).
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
  // An empty area has no inclusive last pixel to write, so no scissor is expected at all, even
  // with alignment on.
  cmd->state.render_areas[0].extent.height = 0;
  reset_stream();
  ko6_emit_blit_scissor<A7XX>(cmd, &out, 0, true);
  EXPECT_TRUE(written().empty());
}

} // namespace

} // namespace tile_select_test
