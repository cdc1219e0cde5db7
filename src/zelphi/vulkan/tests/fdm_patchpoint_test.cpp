// Density-map bin patchpoints: creation, the per-bin offset, and the
// viewport and scissor callbacks replayed over bins as tiled rendering does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ko6_fake_gpu.h"
#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace fdm_patchpoint_test {

namespace {

// Gives the bit pattern of a float, so that register words can be compared exactly; fb(1.0f) is
// 0x3f800000. memcpy avoids reading the float through a pointer of another type.
uint32_t fb(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// A bin as tile replay describes it: every view gets the same parameters.
struct Bin {
  VkOffset2D origin{0, 0};
  VkOffset2D hw[KO_MAX_VIEWS] = {};
  ko_tile_config tile{};
  VkRect2D rects[KO_MAX_VIEWS] = {};
  // Fills the slots of all KO_MAX_VIEWS views, so replay() may pass any view count up to that
  // limit. A test that needs views to differ overwrites single slots afterwards.
  Bin(VkExtent2D frag, VkRect2D rect) {
    for (uint32_t v = 0; v < KO_MAX_VIEWS; v++) {
      tile.frag_area[v] = frag;
      rects[v] = rect;
    }
  }
};

// Tests let the driver's emitters write default words and append records to the command buffer.
// They then call each record's callback through replay(), which writes to a separate array, so the
// recorded stream keeps its default words.
class FdmPatch : public KoCmd {
protected:
  void TearDown() override {
    // The pass may point into pass_mem, a member of this fixture, so it is cleared before the base
    // class tears the command buffer down.
    if (cmd) cmd->state.pass = nullptr;
    KoCmd::TearDown();
  }

  std::vector<ko_fdm_bin_patchpoint> records() const {
    const auto *p = static_cast<const ko_fdm_bin_patchpoint *>(cmd->fdm_bin_patchpoints.data);
    // The array's size is in bytes, hence the division. The records are copied, but their data
    // pointers still lead to the payloads the originals use.
    return {p, p + cmd->fdm_bin_patchpoints.size / sizeof(ko_fdm_bin_patchpoint)};
  }

  // What a record's callback writes for a bin; the count must be its size.
  std::vector<uint32_t> replay(const ko_fdm_bin_patchpoint &pp, const Bin &b, uint32_t views = 1,
                               bool binning = false) {
    // The 64 spare words take a modest overrun, so a callback that writes too much fails the count
    // below instead of damaging memory. The fill value makes skipped words stand out.
    std::vector<uint32_t> w(pp.size + 64, 0xdeadbeef);
    ko_cs cs{};
    ko_cs_init_external(&cs, dev, w.data(), w.data() + w.size(), 0x200000, false);
    pp.apply(cmd, &cs, pp.data, b.origin, b.hw, views, &b.tile, b.rects, binning);
    EXPECT_EQ(uint32_t(cs.cur - w.data()), pp.size);
    w.resize(cs.cur - w.data());
    return w;
  }

  // The words of a density-map group as recorded into the sub-stream pool.
  template <typename F> std::vector<uint32_t> record_group(F &&emit) {
    // The sub-stream starts empty and `emit` has to begin it. Callers make substream_cs writeable
    // around this call.
    ko_cs sub{};
    emit(&sub);
    const ko_cs_entry e = ko_cs_end_sub_stream(&cmd->substream_cs, &sub);
    EXPECT_NE(e.bo, nullptr);
    const auto *w = reinterpret_cast<const uint32_t *>(static_cast<const char *>(e.bo->map) + e.offset);
    // Holds the address of the latest group only, so save it before recording another one.
    group_iova = e.bo->iova + e.offset;
    return {w, w + e.size / 4};
  }

  // Leaves a pass that is all zero apart from its view count, and makes it the current one.
  void set_view_count(uint32_t n) {
    memset(pass_mem, 0, sizeof(pass_mem));
    reinterpret_cast<ko_render_pass *>(pass_mem)->view_count = n;
    cmd->state.pass = pass_mem;
  }

  uint64_t group_iova = 0;
  alignas(ko_render_pass) unsigned char pass_mem[sizeof(ko_render_pass)];
};

// Writes what it was given, so a test can read the default bin parameters.
struct Probe {
  uint32_t size, tag;
};
// Packs the parameters into eight words and repeats them until `size` words are written. It
// indexes with views - 1, so it needs at least one view.
void probe_apply(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D g, const VkOffset2D *hw, uint32_t views,
                 const ko_tile_config *tile, const VkRect2D *bins, bool binning) {
  const auto *p = static_cast<const Probe *>(payload);
  uint32_t w[8] = {p->tag, views, uint32_t(g.x) | uint32_t(g.y) << 16, uint32_t(hw[views - 1].x),
                   tile->frag_area[views - 1].width | tile->frag_area[views - 1].height << 16,
                   tile->frag_area[KO_MAX_VIEWS - 1].width, bins[views - 1].extent.width | uint32_t(bins[0].offset.x),
                   uint32_t(binning)};
  for (uint32_t i = 0; i < p->size; i++) ko_cs_emit_dword(cs, w[i % 8]);
}

TEST(FdmPerBinOffset, IntegerPartOfTheBinTransform) {
  // The bin's position divided by the fragment area is taken from the last argument: x is 10 - 96
  // / 2 = -38 and y is 20 - 64 / 4 = 4.
  const VkOffset2D o = ko_fdm_per_bin_offset({2, 4}, {{96, 64}, {32, 32}}, {10, 20});
  EXPECT_EQ(o.x, -38);
  EXPECT_EQ(o.y, 4);
}

TEST_F(FdmPatch, CreationWritesTheDefaultBinAndKeepsACopyOfThePayload) {
  start("740");
  for (uint32_t views : {0u, 3u}) {
    SCOPED_TRACE(views);
    // With 0 no view count is set, and the patchpoint must then count one view.
    if (views) set_view_count(views);
    util_dynarray_clear(&cmd->fdm_bin_patchpoints);
    uint32_t w[64];
    ko_cs cs{};
    ko_cs_init_external(&cs, dev, w, w + 64, 0x100000, false);
    // One dword goes in first so that the patchpoint does not sit at the start of the stream: its
    // address must be 0x100000 + 4, and its words begin at w + 1.
    ko_cs_emit_dword(&cs, 0);
    Probe payload = {8, 0x77};
    _ko_create_fdm_bin_patchpoint(cmd, &cs, 8, KO_PATCH_NOT_IN_BINNING, probe_apply, &payload, sizeof(payload));
    const uint32_t v = views ? views : 1;
    // The default bin has zero offsets, a 1x1 fragment area and a rectangle 0x4000 wide. The sixth
    // word reads the last possible view, which stays 0 unless that many views are in use, so slots
    // beyond the view count are not filled.
    EXPECT_EQ(std::vector<uint32_t>(w + 1, cs.cur), (std::vector<uint32_t>{0x77, v, 0, 0, 1 | 1u << 16,
                                                                          v == KO_MAX_VIEWS ? 1u : 0u, 0x4000, 0}));
    payload.tag = 0x99; // the record keeps its own copy
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].iova, 0x100004u);
    EXPECT_EQ(recs[0].size, 8u);
    EXPECT_EQ(recs[0].flags, uint32_t(KO_PATCH_NOT_IN_BINNING));
    EXPECT_NE(recs[0].data, &payload);
    EXPECT_EQ(static_cast<Probe *>(recs[0].data)->tag, 0x77u);
    Bin bin({2, 2}, {{64, 0}, {32, 32}});
    // Word 7 is the binning flag as the callback received it. replay() calls the callback directly
    // and does not look at the record's flags.
    EXPECT_EQ(replay(recs[0], bin, 2, true)[7], 1u);
  }
}

// A stream that could not grow has no address to patch: no record, and the
// failure reaches vkEndCommandBuffer.
TEST_F(FdmPatch, StreamInItsErrorStateKeepsNoRecord) {
  start("740");
  util_dynarray_clear(&cmd->fdm_bin_patchpoints);
  uint32_t w[64];
  ko_cs cs{};
  ko_cs_init_external(&cs, dev, w, w + 64, 0x100000, false);
  // The error is set on a stream local to this test, so it can reach the command buffer only
  // through the create call below.
  cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  const Probe payload = {8, 0x77};
  _ko_create_fdm_bin_patchpoint(cmd, &cs, 8, 0, probe_apply, &payload, sizeof(payload));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(dev->vk.dispatch_table.EndCommandBuffer(ko_cmd_buffer_to_handle(cmd)), VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

TEST_F(FdmPatch, DefaultGroupsEqualThePlainEmittersAndBinsRescaleThem) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    // The emitter tables are indexed by generation, with generation 6 in slot 0.
    const uint32_t ci = pdev->info->chip - 6;
    vk_viewport_state vp{};
    vp.viewport_count = vp.scissor_count = 1;
    vp.viewports[0] = {256, 0, 512, 512, 0, 1};
    vp.scissors[0] = {{300, 10}, {100, 100}};
    vk_rasterization_state rs{};
    rs.depth_clamp_enable = true;

    // Runs an ordinary emitter on the fixture's own stream, rewound first, and returns just the
    // words it wrote.
    auto plain = [&](auto emit) {
      reset_stream();
      emit(&out);
      return std::vector<uint32_t>(words, out.cur);
    };
    ko_cs_set_writeable(&cmd->substream_cs, true);
    const auto vgroup = record_group([&](ko_cs *sub) { ko6_emit_viewport_fdm(sub, cmd, &vp, &rs); });
    const uint64_t viova = group_iova;
    const auto sgroup = record_group([&](ko_cs *sub) { ko6_emit_scissor_fdm(sub, cmd, &vp); });
    ko_cs_set_writeable(&cmd->substream_cs, false);
    // The default bin has a 1x1 fragment area and no offset, so it must leave the viewport exactly
    // as the emitter without a density map writes it.
    EXPECT_EQ(vgroup, plain([&](ko_cs *cs) { ko6_emit_viewport_table[ci](cs, &vp, &rs); }));
    EXPECT_EQ(sgroup, plain([&](ko_cs *cs) { ko6_emit_scissor_table[ci](cs, &vp); }));
    EXPECT_TRUE(cmd->state.rp.shared_viewport);

    const auto recs = records();
    // Records follow the order of emission: the viewport is 0 and the scissor is 1.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].iova, viova);
    EXPECT_EQ(recs[0].size, vgroup.size());
    EXPECT_EQ(recs[1].size, sgroup.size());

    // Fragment area 2x2, bin at (256, 0): the viewport lands at the origin
    // at half size, the scissor at (22, 5) with extent (50, 50).
    Bin bin({2, 2}, {{256, 0}, {512, 512}});
    auto w = reg_writes(decode_words(replay(recs[0], bin).data(), recs[0].size));
    const uint32_t tf = pdev->info->chip == A8XX ? 0x82d0 : 0x8010;
    // x becomes (256 - 256) / 2 = 0 and the width 512 / 2 = 256. Half the size is the scale, 128,
    // and the centre is the offset, also 128; y gives the same numbers.
    EXPECT_EQ(value_of(w, tf), fb(128));
    EXPECT_EQ(value_of(w, tf + 1), fb(128));
    EXPECT_EQ(value_of(w, tf + 2), fb(128));
    EXPECT_EQ(value_of(w, tf + 3), fb(128));
    w = reg_writes(decode_words(replay(recs[1], bin).data(), recs[1].size));
    const uint32_t sc = pdev->info->chip == A8XX ? 0x8240 : 0x80b0;
    // The corners are inclusive: x runs from (300 - 256) / 2 = 22 to 22 + 50 - 1 = 71, and y from
    // 5 to 54. y sits in the upper 16 bits.
    EXPECT_EQ(w, (std::vector<RegWrite>{{sc, 22 | 5u << 16}, {sc + 1, 71 | 54u << 16}}));

    // A scissor left of the bin comes out empty.
    fdm_viewport_payload left = *static_cast<fdm_viewport_payload *>(recs[1].data);
    // The edit is made on a copy of the payload, and `pp` is a copied record pointing at it, so
    // the original record stays as recorded.
    left.vp.scissors[0] = {{0, 0}, {10, 10}};
    ko_fdm_bin_patchpoint pp = recs[1];
    pp.data = &left;
    Bin one({1, 1}, {{256, 0}, {512, 512}});
    w = reg_writes(decode_words(replay(pp, one).data(), pp.size));
    // The scissor ends at x = 10 and the bin starts at 256. The empty result is written as a
    // minimum of (1, 1) above a maximum of (0, 0).
    EXPECT_EQ(w, (std::vector<RegWrite>{{sc, 0x00010001}, {sc + 1, 0}}));
  }
}

TEST_F(FdmPatch, PerViewViewportsUseTheirOwnViewAndCustomResolvePlacement) {
  start("740");
  set_view_count(2);
  cmd->state.program_flags_seen.per_view_viewport = true;
  vk_viewport_state vp{};
  vp.viewport_count = vp.scissor_count = 1; // replaced by the view count
  vp.viewports[0] = {0, 0, 64, 64, 0, 1};
  vp.viewports[1] = {64, 0, 128, 128, 0, 1};
  vp.scissors[0] = vp.scissors[1] = {{300, 10}, {100, 100}};
  vk_rasterization_state rs{};
  ko_cs_set_writeable(&cmd->substream_cs, true);
  const auto vgroup = record_group([&](ko_cs *sub) { ko6_emit_viewport_fdm(sub, cmd, &vp, &rs); });
  // Twenty words for each of the two views plus seven for the group, which shows that the view
  // count was used and not the viewport count of 1.
  EXPECT_EQ(vgroup.size(), 20u * 2 + 7);
  EXPECT_FALSE(cmd->state.rp.shared_viewport);
  // Set between the two groups, so the scissor is recorded with it and the viewport without.
  cmd->state.vk_rp.custom_resolve = true;
  record_group([&](ko_cs *sub) { ko6_emit_scissor_fdm(sub, cmd, &vp); });
  ko_cs_set_writeable(&cmd->substream_cs, false);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);

  Bin bin({1, 1}, {{0, 0}, {512, 512}});
  bin.tile.frag_area[1] = {2, 2};
  bin.rects[1] = {{64, 0}, {512, 512}};
  auto w = reg_writes(decode_words(replay(recs[0], bin, 2).data(), recs[0].size));
  EXPECT_EQ(value_of(w, 0x8010), fb(32)); // view 0 unchanged
  // Half of the new width 64 is 32, for both scale and offset. View 1's registers start six after
  // those of view 0.
  EXPECT_EQ(value_of(w, 0x8016), fb(32)); // view 1: x 64 -> 0, width 128 -> 64
  EXPECT_EQ(value_of(w, 0x8017), fb(32));

  // Custom resolve: a subsampled layout places the bin at its storage
  // rectangle; otherwise at the bin itself at full resolution. The
  // hardware offset is not applied.
  Bin cr({2, 2}, {{256, 0}, {512, 512}});
  for (auto &h : cr.hw) h = {5, 5};
  cr.tile.subsampled = cr.tile.subsampled_layout = true;
  cr.tile.scaled_views = 1;
  cr.tile.storage[0] = {{1000, 0}, {256, 256}};
  w = reg_writes(decode_words(replay(recs[1], cr, 1).data(), recs[1].size));
  // The storage rectangle replaces the bin's position: 1000 + (300 - 256) / 2 = 1022, and the last
  // column is 1022 + 50 - 1 = 1071. The hardware offset of 5 leaves no trace in either value.
  EXPECT_EQ(value_of(w, 0x80b0), 1022 | 5u << 16);
  EXPECT_EQ(value_of(w, 0x80b1), 1071 | 54u << 16);
  cr.tile.subsampled = false;
  w = reg_writes(decode_words(replay(recs[1], cr, 1).data(), recs[1].size));
  // At full resolution nothing moves: 256 + (300 - 256) = 300, with the last column at 300 + 100 -
  // 1 = 399.
  EXPECT_EQ(value_of(w, 0x80b0), 300 | 10u << 16);
  EXPECT_EQ(value_of(w, 0x80b1), 399 | 109u << 16);
  // The binning pass keeps the bin's fragment area.
  w = reg_writes(decode_words(replay(recs[1], cr, 1, true).data(), recs[1].size));
  // With the 2x2 area still in force, 300 / 2 = 150 less the bin's 256 / 2 = 128 gives 22.
  EXPECT_EQ(value_of(w, 0x80b0), (150u - 128) | 5u << 16);
}

// Every callback writes exactly its size over random bins, empty ones
// included, on every generation.
TEST_F(FdmPatch, CallbacksWriteExactlyTheirSizeForEveryBin) {
  // A fixed seed gives the same bins on each run of a build, so a failing case can be repeated.
  std::mt19937 rng(111);
  // Returns 0 to n - 1; n must not be 0.
  auto u = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_cs_set_writeable(&cmd->substream_cs, true);
    for (int i = 0; i < 24; i++) {
      if (i % 3 == 0) set_view_count(u(7));
      cmd->state.program_flags_seen.per_view_viewport = u(2);
      cmd->state.program_flags_seen.layer_viewport = u(2);
      cmd->state.fdm_layer_count = uint8_t(u(7));
      cmd->state.replicate_viewport_0 = u(2);
      cmd->state.vk_rp.custom_resolve = u(2);
      vk_viewport_state vp{};
      // Counts run from 0 to 16, so empty state is covered. The loop below fills all 16 slots
      // whatever the count is.
      vp.viewport_count = uint8_t(u(17));
      vp.scissor_count = uint8_t(u(17));
      for (uint32_t k = 0; k < 16; k++) {
        // The third value, the width, runs from -2000 to 1999, so negative widths occur too.
        vp.viewports[k] = {float(u(4000)), float(u(4000)), float(u(4000)) - 2000, float(u(4000)), 0, 1};
        vp.scissors[k] = {{int32_t(u(9000)), int32_t(u(9000))}, {u(9000), u(9000)}};
      }
      vk_rasterization_state rs{};
      record_group([&](ko_cs *sub) { ko6_emit_viewport_fdm(sub, cmd, &vp, &rs); });
      record_group([&](ko_cs *sub) { ko6_emit_scissor_fdm(sub, cmd, &vp); });
    }
    ko_cs_set_writeable(&cmd->substream_cs, false);
    // Replay starts after the last recording, when the command state holds only the final round's
    // settings. A record's size must therefore agree with what was captured when it was made.
    for (const auto &pp : records())
      for (int b = 0; b < 8; b++) {
        // Fragment areas are 1, 2 or 4 on each axis, and about a third of the bins have zero
        // width.
        Bin bin({1u << u(3), 1u << u(3)}, {{int32_t(u(4096)), int32_t(u(4096))}, {u(3) ? u(1024) : 0, u(1024)}});
        bin.origin = {int32_t(u(2048)), int32_t(u(2048))};
        for (auto &h : bin.hw) h = {int32_t(u(64)), int32_t(u(64))};
        for (uint32_t v = 0; v < KO_MAX_VIEWS; v++)
          if (u(4) == 0) bin.rects[v] = {};
        bin.tile.scaled_views = u(64);
        bin.tile.subsampled = u(2);
        // The view count is drawn independently of the one used at recording. The returned words
        // are ignored because replay() itself checks the size.
        replay(pp, bin, 1 + u(KO_MAX_VIEWS), u(2));
      }
  }
}

} // namespace

} // namespace fdm_patchpoint_test
