// Subpass start and end on every generation: a two-subpass pass set on a
// command buffer, and the render-pass body walked the way the command
// processor runs it in each render mode.
#include <gtest/gtest.h>

#include <cstring>

#include "ko_image_fixture.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_subpass.h"

namespace subpass_test {

namespace {

constexpr uint32_t CP_COND = 0x47, CP_DRAW = 0x38;
const char *const GPUS[] = {"630", "740", "830"};

class Subpass : public KoImageCmd {
protected:
  static constexpr uint32_t N = 4;

  void start(const char *gpu) {
    KoImageCmd::restart(gpu);
    pass = {}, fb = {};
    memset(sps, 0, sizeof sps), memset(atts, 0, sizeof atts), memset(views, 0, sizeof views);
    memset(color, 0, sizeof color), memset(resolve, 0, sizeof resolve), memset(clears, 0, sizeof clears);
    count = 0;
  }

  ko_render_pass_attachment &attach(uint32_t i, const ImageDesc &d) {
    ko_image *img = image(d, 0x300000000ull + i * 0x1000000ull);
    views[i] = view(img, vk_format_aspects(d.format), d.layers);
    ko_render_pass_attachment &a = atts[i];
    a.format = d.format;
    a.samples = d.samples;
    a.cpp = img->layout[0].cpp;
    a.clear_redirect = a.msrtss_source = VK_ATTACHMENT_UNUSED;
    a.tile_offset[0] = 0x1000 * (i + 1), a.tile_offset[1] = 0x20000 + 0x1000 * i;
    a.in_tile_memory = true;
    a.first_subpass = 0, a.last_subpass = 1;
    count = std::max(count, i + 1);
    return a;
  }

  // Two subpasses, both drawing colour attachment 0 at location 0.
  void bind(bool gmem_possible = true, uint32_t w = 64, uint32_t h = 64) {
    pass.attachment_count = pass.user_attachment_count = count;
    pass.attachments = atts;
    pass.subpass_count = 2;
    pass.subpasses = sps;
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    for (uint32_t s = 0; s < 2; s++) {
      sps[s].depth_stencil_attachment = sps[s].shading_rate_attachment = VK_ATTACHMENT_UNUSED;
      sps[s].color_count = 1;
      sps[s].color_refs = &color[s];
      sps[s].resolve_refs = &resolve[s];
    }
    fb.width = w, fb.height = h, fb.layers = 1;
    for (auto &row : fb.tiling)
      for (ko_tiling_config &t : row) t.tile_size = {32, 32}, t.gmem_possible = gmem_possible;
    fb.tiling_divisors = KO_TILING_DIVISORS;
    cmd->state.pass = &pass;
    cmd->state.framebuffer = &fb;
    cmd->state.attachments = views;
    cmd->state.clear_values = clears;
    cmd->state.render_areas[0] = {{0, 0}, {w, h}};
    cmd->state.gmem_layout = 0;
    cmd->state.tiling = &fb.tiling[0][0];
    uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
    for (uint32_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) map[i] = uint8_t(i);
  }

  template <typename F> std::vector<DecodedPacket> raw(F f) {
    ko_cs_end(&cmd->draw_cs);
    const size_t m = decode_stream(&cmd->draw_cs).size();
    on_gen([&](auto g) { f(g); });
    ko_cs_end(&cmd->draw_cs);
    auto all = decode_stream(&cmd->draw_cs);
    return {all.begin() + std::min(m, all.size()), all.end()};
  }
  std::vector<DecodedPacket> begin(uint32_t s) {
    cmd->state.subpass = &sps[s];
    return raw([&](auto g) { ko_emit_subpass_begin<decltype(g)::value>(cmd); });
  }
  std::vector<DecodedPacket> stores(uint32_t s) {
    return raw([&](auto g) { ko_emit_subpass_stores<decltype(g)::value>(cmd, &sps[s]); });
  }
  std::vector<DecodedPacket> gen_events(std::initializer_list<zp_gpu_event> list) {
    reset_stream();
    on_gen([&](auto g) {
      for (zp_gpu_event e : list) ko_emit_event_write<decltype(g)::value>(cmd, &out, e);
    });
    return written();
  }
  // The condition words of the blocks in a stream.
  static std::vector<uint32_t> conds(const std::vector<DecodedPacket> &p) {
    std::vector<uint32_t> out;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_COND) out.push_back(d.payload[0]);
    return out;
  }
  // The packets of the block at `index` (the n-th block of the stream).
  static std::vector<DecodedPacket> block(const std::vector<DecodedPacket> &p, uint32_t cond) {
    for (size_t i = 0; i < p.size(); i++) {
      if (p[i].type != 7 || p[i].code != CP_COND || p[i].payload[0] != cond) continue;
      std::vector<DecodedPacket> out;
      uint32_t left = p[i].payload[1];
      for (size_t j = i + 1; j < p.size() && left; j++) {
        out.push_back(p[j]);
        left -= std::min<uint32_t>(left, 1 + uint32_t(p[j].payload.size()));
      }
      return out;
    }
    return {};
  }
  static bool same_packets(const std::vector<DecodedPacket> &a, const std::vector<DecodedPacket> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i].code != b[i].code || a[i].type != b[i].type || a[i].payload != b[i].payload) return false;
    return true;
  }
  uint32_t chip() const { return pdev->info->chip; }
  // One subpass loading and storing a 64 x 64 colour attachment over 2 x 2
  // tiles in one pipe.
  void start_loaded_pass(const char *gpu) {
    start(gpu);
    ko_render_pass_attachment &a = attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    a.load = true, a.store = true, a.last_subpass = 0;
    color[0].attachment = 0;
    bind(true);
    pass.subpass_count = 1;
    for (auto &row : fb.tiling)
      for (ko_tiling_config &t : row) {
        t.vsc.tile_grid = {2, 2}, t.vsc.pipe_size = {2, 2}, t.vsc.pipe_grid = {1, 1};
        t.vsc.binning_allowed = true;
      }
  }

  ko_render_pass pass;
  ko_subpass sps[2];
  ko_subpass_attachment color[2], resolve[2];
  ko_framebuffer fb;
  ko_render_pass_attachment atts[N];
  const ko_image_view *views[N];
  VkClearValue clears[N];
  uint32_t count = 0;
};

// The mode blocks of a subpass start: a first subpass without work leaves
// none, a later one a tiled block holding only the blit-cache clean, loads
// go only into the tiled block, and the registers stand outside both.
TEST_F(Subpass, BeginBlocks) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    color[0].attachment = color[1].attachment = 0;
    bind();
    auto p = begin(0);
    for (uint32_t c : conds(p)) EXPECT_EQ(c, uint32_t(KO_COND_ANY_MODE)); // only A6XX's render control
    EXPECT_EQ(writes_of(p, 0x8827), std::vector<uint32_t>{atts[0].tile_offset[0]});
    EXPECT_EQ(writes_of(p, 0x8872), std::vector<uint32_t>{0}); // 0x8872: no depth
    p = begin(1);
    const auto g = block(p, KO_COND_GMEM);
    EXPECT_TRUE(same_packets(g, gen_events({ZP_EVENT_BLIT_CACHE_CLEAN})));
    EXPECT_TRUE(block(p, KO_COND_SYSMEM).empty());

    // A load at its first subpass: tiled only.
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).load = true;
    color[0].attachment = color[1].attachment = 0;
    bind();
    p = begin(0);
    const auto tiled = walk(p, RenderMode::Tiled, ~0ull);
    EXPECT_FALSE(writes_of(tiled, 0x88d1).empty()); // the aligned blit scissor precedes the load
    EXPECT_GT(events(tiled).size(), events(walk(p, RenderMode::Direct, 0)).size());
    // The second subpass does not load it again.
    p = begin(1);
    EXPECT_TRUE(same_packets(block(p, KO_COND_GMEM), gen_events({ZP_EVENT_BLIT_CACHE_CLEAN})));
  }
}

// Clears: without the generic clear, a tiled clear and a direct clear in
// their own blocks; an empty render area writes no clear scissor.
TEST_F(Subpass, BeginClears) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).clear_mask = 1;
    color[0].attachment = color[1].attachment = 0;
    bind();
    auto p = begin(0);
    const bool generic = pdev->info->has_generic_clear;
    if (!generic) {
      EXPECT_EQ(writes_of(block(p, KO_COND_GMEM), 0x88d2), std::vector<uint32_t>{63 | 63 << 16});
      EXPECT_FALSE(block(p, KO_COND_SYSMEM).empty());
    } else {
      EXPECT_TRUE(block(p, KO_COND_GMEM).empty());
      EXPECT_FALSE(block(p, KO_COND_ANY_MODE).empty());
    }
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).clear_mask = 1;
    color[0].attachment = color[1].attachment = 0;
    bind();
    cmd->state.render_areas[0].extent.width = 0;
    p = begin(0);
    EXPECT_TRUE(writes_of(walk(p, RenderMode::Tiled, ~0ull), 0x88d1).empty());
  }
}

// Render targets: a location of 255 writes nothing, every location no
// attachment maps to is zeroed, and an empty location 0 reads 0xff.
TEST_F(Subpass, RenderTargets) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    ko_subpass_attachment two[2] = {{0, false}, {1, false}};
    bind();
    sps[0].color_refs = two;
    sps[0].color_count = 2;
    sps[0].legacy_dither = true;
    sps[0].view_mask = 0b101;
    uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
    map[0] = 255, map[1] = 2;
    const auto p = raw([&](auto g) { ko6_emit_mrt<decltype(g)::value>(cmd, &sps[0], &cmd->draw_cs); });
    EXPECT_EQ(writes_of(p, 0x8822 + 16), std::vector<uint32_t>{views[1]->view.rt_info});
    EXPECT_EQ(writes_of(p, 0x8827 + 16), std::vector<uint32_t>{atts[1].tile_offset[0]});
    for (uint32_t l : {0u, 1u, 3u, 7u}) {
      EXPECT_EQ(writes_of(p, 0x8822 + 8 * l), std::vector<uint32_t>{0}) << l;
      EXPECT_EQ(writes_of(p, 0xa996 + l), std::vector<uint32_t>{0}) << l;
      EXPECT_TRUE(writes_of(p, 0x8903 + 3 * l).empty()) << l;
    }
    EXPECT_EQ(writes_of(p, chip() == 8 ? 0x8103 : 0x8102), std::vector<uint32_t>{0xff});
    EXPECT_EQ(writes_of(p, 0x880e), std::vector<uint32_t>{0x5555});
    EXPECT_EQ(writes_of(p, chip() == 8 ? 0x8204 : 0x8004), std::vector<uint32_t>{2});
  }
}

// Depth-stencil registers by format, with the stencil plane of D32S8.
TEST_F(Subpass, DepthStencil) {
  struct Case {
    VkFormat format;
    uint32_t code;
    bool stencil;
  } cases[] = {{VK_FORMAT_D16_UNORM, 1, false},
               {VK_FORMAT_D24_UNORM_S8_UINT, 2, false},
               {VK_FORMAT_D32_SFLOAT_S8_UINT, 4, true},
               {VK_FORMAT_S8_UINT, 4, true}};
  for (const char *gpu : GPUS)
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(gpu) + " format " + std::to_string(c.format));
      start(gpu);
      attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
      ko_render_pass_attachment &d = attach(1, {c.format, 64, 64});
      d.tile_offset_stencil[0] = 0x7000;
      color[0].attachment = 0;
      bind();
      sps[0].depth_stencil_attachment = 1;
      const auto p = begin(0);
      const auto z = writes_of(p, 0x8872);
      ASSERT_EQ(z.size(), 1u);
      EXPECT_EQ(z[0] & 0x7f, c.code | 0x60);
      EXPECT_EQ(writes_of(p, 0x8877), std::vector<uint32_t>{d.tile_offset[0]});
      EXPECT_EQ(writes_of(p, chip() == 8 ? 0x808d : 0x8098), std::vector<uint32_t>{c.code});
      const auto s = writes_of(p, 0x8881);
      ASSERT_EQ(s.size(), 1u);
      if (c.stencil) {
        EXPECT_EQ(s[0], chip() == 6 ? 1u : 0xdu);
        EXPECT_EQ(writes_of(p, 0x8886),
                  std::vector<uint32_t>{c.format == VK_FORMAT_S8_UINT ? d.tile_offset[0] : 0x7000u});
      } else {
        EXPECT_EQ(s[0], 0u);
        EXPECT_TRUE(writes_of(p, 0x8886).empty());
      }
    }
}

// Input attachments: two draw-state entries, and a D24S8 input gives two
// descriptors whose second reads stencil.
TEST_F(Subpass, InputAttachments) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    attach(0, {VK_FORMAT_D24_UNORM_S8_UINT, 64, 64});
    bind();
    ko_subpass_attachment in = {0, true};
    sps[0].input_refs = &in;
    sps[0].input_count = 1;
    sps[0].color_count = 0;
    cmd->state.subpass = &sps[0];
    const auto p = raw([&](auto g) { ko_set_input_attachments<decltype(g)::value>(cmd, &sps[0]); });
    ASSERT_EQ(p.size(), 1u);
    const auto e = draw_state_entries(p[0]);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id(), uint32_t(KO_DSG_INPUT_ATTACHMENTS_GMEM));
    EXPECT_EQ(e[1].id(), uint32_t(KO_DSG_INPUT_ATTACHMENTS_SYSMEM));
    EXPECT_EQ(e[1].size(), 9u);
    const uint32_t *st = pool_words(&cmd->substream_cs, e[1].iova);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st[1], 2u << 22 | 0x124000);
    const uint32_t *desc = pool_words(&cmd->substream_cs, st[2] | uint64_t(st[3]) << 32);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(memcmp(desc, views[0]->view.descriptor, 64), 0);
    const bool z24 = pdev->info->has_z24uint_s8uint;
    if (chip() == 8) EXPECT_EQ(desc[16 + 3] & 0x3ff, z24 ? 0xeau : 0x33u);
    else EXPECT_EQ(desc[16] >> 22 & 0xff, z24 ? 0xeau : 0x33u);

    // The tiled variant reads tile memory with the tile's pitch.
    const uint32_t *gst = pool_words(&cmd->substream_cs, e[0].iova);
    ASSERT_NE(gst, nullptr);
    const uint32_t *gd = pool_words(&cmd->substream_cs, gst[2] | uint64_t(gst[3]) << 32);
    ASSERT_NE(gd, nullptr);
    if (chip() == 8) {
      EXPECT_EQ(gd[0], atts[0].tile_offset[0]);
      EXPECT_EQ(gd[6] >> 3 & 0x1fffff, atts[0].cpp * 32);
    } else {
      EXPECT_EQ(gd[4] | uint64_t(gd[5] & 0x1ffff) << 32, pdev->gmem_base + atts[0].tile_offset[0]);
      EXPECT_EQ(gd[2] >> 7 & 0x3fffff, atts[0].cpp * 32);
      EXPECT_EQ(gd[0] & 3, 2u);
    }
  }
}

// Stores: nothing when every attachment ends later; a resolve target that
// lives in tile memory is reloaded in the same tiled block; a framebuffer
// that cannot tile records the direct resolves without a block.
TEST_F(Subpass, Stores) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    color[0].attachment = color[1].attachment = 0;
    resolve[0].attachment = VK_ATTACHMENT_UNUSED;
    bind();
    EXPECT_TRUE(stores(0).empty());

    // Resolve 0 into 1 at subpass 0; 1 also lives in tile memory.
    sps[0].resolve_count = 1;
    resolve[0].attachment = 1;
    atts[0].is_resolve_source = true;
    atts[1].store = true;
    auto p = stores(0);
    const auto c = conds(p);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], uint32_t(KO_COND_GMEM));
    EXPECT_EQ(c[1], uint32_t(KO_COND_SYSMEM));
    const auto g = block(p, KO_COND_GMEM);
    EXPECT_FALSE(writes_of(g, 0x88d1).empty());
    // Store of the resolve, then the reload into tile memory.
    const auto offs = writes_of(g, 0x88d6);
    ASSERT_GE(offs.size(), 2u);
    EXPECT_EQ(offs.back(), atts[1].tile_offset[0]);
    EXPECT_GE(count_op(block(p, KO_COND_SYSMEM), 0x26), 1u);

    // A slot of -1 is skipped in both modes.
    resolve[0].attachment = VK_ATTACHMENT_UNUSED;
    p = stores(0);
    EXPECT_EQ(count_op(walk(p, RenderMode::Direct, 0), CP_DRAW) + writes_of(block(p, KO_COND_GMEM), 0x88d6).size(),
              0u);

    // No tiling: direct resolves only, unconditioned.
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    color[0].attachment = 0;
    bind(false);
    sps[0].resolve_count = 1;
    resolve[0].attachment = 1;
    p = stores(0);
    EXPECT_TRUE(conds(p).empty());
    EXPECT_GE(count_op(p, 0x26), 1u);
  }
}

// Bin order: serpentine over the pipes, and serpentine on the tile row
// inside each pipe.
TEST(BinOrder, FourByFourTilesInTwoByTwoPipes) {
  ko_vsc_config vsc = {};
  vsc.tile_grid = {4, 4}, vsc.pipe_size = {2, 2}, vsc.pipe_grid = {2, 2};
  struct Bin {
    uint32_t x, y, pipe, slot;
    bool operator==(const Bin &) const = default;
  };
  std::vector<Bin> bins;
  ko_for_each_bin(&vsc, [&](uint32_t x, uint32_t y, uint32_t pipe, uint32_t slot) { bins.push_back({x, y, pipe, slot}); });
  ASSERT_EQ(bins.size(), 16u);
  const std::vector<Bin> first = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 1, 0, 3}, {0, 1, 0, 2}};
  EXPECT_EQ(std::vector<Bin>(bins.begin(), bins.begin() + 4), first);
  // Pipes (0,0), (1,0), (1,1), (0,1).
  EXPECT_EQ(bins[4].pipe, 1u);
  EXPECT_EQ(bins[8].pipe, 3u);
  EXPECT_EQ(bins[12].pipe, 2u);
  // An empty pipe grid replays no bin; a last pipe column holds fewer tiles.
  bins.clear();
  vsc.pipe_grid = {0, 2};
  ko_for_each_bin(&vsc, [&](uint32_t x, uint32_t y, uint32_t pipe, uint32_t slot) { bins.push_back({x, y, pipe, slot}); });
  EXPECT_TRUE(bins.empty());
  vsc.tile_grid = {3, 1}, vsc.pipe_grid = {2, 1};
  ko_for_each_bin(&vsc, [&](uint32_t x, uint32_t y, uint32_t pipe, uint32_t slot) { bins.push_back({x, y, pipe, slot}); });
  EXPECT_EQ(bins, (std::vector<Bin>{{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 1, 0}}));
}

// A direct replay: bin size 0 x 0 at buffers location 3, one call per
// body entry, the last subpass's resolves, and the closing disable-all.
TEST_F(Subpass, DirectReplay) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    color[0].attachment = 0;
    bind(false);
    pass.subpass_count = 1;
    sps[0].resolve_count = 1;
    resolve[0].attachment = 1;
    begin(0);
    ko_cs_end(&cmd->cs);
    const size_t before = decode_stream(&cmd->cs).size();
    on_gen([&](auto g) { ko_cmd_render<decltype(g)::value>(cmd, nullptr); });
    ko_cs_end(&cmd->cs);
    const auto all = decode_stream(&cmd->cs);
    const std::vector<DecodedPacket> p(all.begin() + before, all.end());
    const auto bin = writes_of(p, chip() == 8 ? 0x8231 : 0x80a1);
    ASSERT_EQ(bin.size(), 1u);
    if (chip() != 8) {
      EXPECT_EQ(bin[0] & 0x3ffff, 0u);
      EXPECT_EQ(bin[0] >> 22 & 3, 3u);
    }
    EXPECT_EQ(count_op(p, 0x3f), cmd->draw_cs.entry_count + cmd->draw_epilogue_cs.entry_count);
    EXPECT_GE(count_op(p, 0x26), 1u); // the resolve's wait
    std::vector<std::vector<uint32_t>> disable;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == 0x43) disable.push_back(d.payload);
    EXPECT_EQ(disable, (std::vector<std::vector<uint32_t>>{{0x40000, 0, 0}}));
    EXPECT_TRUE(cmd->state.dirty & 0x100000);
  }
}

// A tiled replay of 2 x 2 tiles: every bin calls each body entry and the
// tile stores once, at its own window offset; both replays of the same
// body run on the simulated GPU without a fault.
TEST_F(Subpass, TiledReplayAndBothModesOnTheGpu) {
  on_gpu = true; // its tiled replay loads and stores the attachments
  for (const char *gpu : GPUS)
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      start_loaded_pass(gpu);
      ko_env.debug.store(saved_debug | (tiled ? KO_DEBUG_GMEM : KO_DEBUG_SYSMEM));
      begin(0);
      ko_cs_end(&cmd->cs);
      const size_t before = decode_stream(&cmd->cs).size();
      on_gen([&](auto g) { ko_cmd_render<decltype(g)::value>(cmd, nullptr); });
      ko_env.debug.store(saved_debug);
      ko_cs_end(&cmd->cs);
      const auto all = decode_stream(&cmd->cs);
      const std::vector<DecodedPacket> p(all.begin() + before, all.end());
      const uint32_t body = cmd->draw_cs.entry_count, epilogue = cmd->draw_epilogue_cs.entry_count;
      if (tiled) {
        EXPECT_EQ(count_op(p, 0x3f), 4 * (body + 1) + epilogue); // one tile-store entry per bin
        EXPECT_EQ(cmd->tile_store_cs.entry_count, 0u); // dropped after the replay
        EXPECT_EQ(writes_of(p, 0x0c38), std::vector<uint32_t>{0xffffffff});
      } else {
        EXPECT_EQ(count_op(p, 0x3f), body + epilogue);
      }
      resolve_vis_streams();
      std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
      ombrel_kgsl_submission *s = run(entries);
      ASSERT_NE(s, nullptr);
      EXPECT_FALSE(s->faulted) << s->fault;
      ombrel_kgsl_submission_free(s);
    }
}

// A pass the autotuner decides measures itself: the render-pass timestamps
// around the replay and, tiled, one pair per bin at the bin's own tile
// index in serpentine order; the simulated GPU fills the result buffer.
TEST_F(Subpass, TunedReplayWritesItsMeasurements) {
  on_gpu = true; // its tiled replay loads and stores the attachments
  for (const char *gpu : GPUS)
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      start_loaded_pass(gpu);
      ko_autotune *tuner = dev->autotune;
      const uint32_t saved_config = tuner->config.load();
      tuner->config = (tiled ? ko_autotune::PREFER_GMEM : ko_autotune::PREFER_SYSMEM) |
                      uint32_t(ko_autotune::TS | ko_autotune::TS_TILE) << 16;
      begin(0);
      cmd->state.rp.draw_count = 5;
      ko_cs_end(&cmd->cs);
      const size_t before = decode_stream(&cmd->cs).size();
      on_gen([&](auto g) { ko_cmd_render<decltype(g)::value>(cmd, nullptr); });
      tuner->config = saved_config;
      ko_cs_end(&cmd->cs);
      const auto all = decode_stream(&cmd->cs);
      ASSERT_FALSE(cmd->autotune_ctx.current().entries.empty());
      const ko_autotune::rp_entry &e = *cmd->autotune_ctx.current().entries.back();
      ASSERT_NE(e.map, nullptr);
      EXPECT_EQ(e.sysmem, !tiled);
      EXPECT_EQ(e.tile_count, tiled ? 4u : 0u);
      std::vector<uint64_t> offsets;
      for (size_t i = before; i < all.size(); i++) {
        const DecodedPacket &d = all[i];
        if (d.type != 7 || d.code != 0x3e || d.payload.size() != 3) continue;
        const uint64_t address = d.payload[1] | uint64_t(d.payload[2]) << 32;
        if (address >= e.bo.iova && address < e.bo.iova + e.size()) offsets.push_back(address - e.bo.iova);
      }
      const std::vector<uint64_t> want =
          tiled ? std::vector<uint64_t>{24, 64, 72, 80, 88, 112, 120, 96, 104, 32} : std::vector<uint64_t>{24, 32};
      EXPECT_EQ(offsets, want);
      resolve_vis_streams();
      std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
      ombrel_kgsl_submission *s = run(entries);
      ASSERT_NE(s, nullptr);
      EXPECT_FALSE(s->faulted) << s->fault;
      ombrel_kgsl_submission_free(s);
      for (uint64_t o : want) EXPECT_NE(e.word(uint32_t(o)), 0u) << o;
      for (uint32_t t = 0; t < e.tile_count; t++) EXPECT_GE(e.word(72 + 16 * t), e.word(64 + 16 * t));
    }
}

// The commands on a created pass: two subpasses, the clear value reaches
// the attachment, the body replays at the end and the pass state is gone.
TEST_F(Subpass, BeginNextEndCommands) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    start(gpu);
    VkDevice d = ko_device_to_handle(dev);
    ko_image *img = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    ko_image_view *iv = view(img, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    VkRenderPass rp = VK_NULL_HANDLE;
    VkFramebuffer f = VK_NULL_HANDLE;
    color_pass(iv, 64, 64, VK_ATTACHMENT_LOAD_OP_CLEAR, 2, &rp, &f);

    const VkClearValue clear = {{{0.25f, 0.5f, 0.75f, 1.0f}}};
    VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, f, {{0, 0}, {64, 64}}, 1,
                                &clear};
    const VkSubpassBeginInfo sbi = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo sei = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    ko_CmdBeginRenderPass2(cb(), &bi, &sbi);
    ASSERT_EQ(cmd->state.pass, ko_render_pass_from_handle(rp));
    EXPECT_EQ(memcmp(&cmd->state.clear_values[0], &clear, sizeof clear), 0);
    EXPECT_EQ(static_cast<const ko_image_view *const *>(cmd->state.attachments)[0], iv);
    const ko_render_pass *pass_obj = ko_render_pass_from_handle(rp);
    ko_CmdNextSubpass2(cb(), &sbi, &sei);
    EXPECT_EQ(cmd->state.subpass, &pass_obj->subpasses[1]);
    const uint32_t count_before = cmd->state.renderpass_count;
    ko_CmdEndRenderPass2(cb(), &sei);
    EXPECT_EQ(cmd->state.pass, nullptr);
    EXPECT_EQ(cmd->state.attachments, nullptr);
    EXPECT_EQ(cmd->state.renderpass_count, count_before + 1);
    EXPECT_EQ(cmd->draw_cs.entry_count, 0u);
    ko_cs_end(&cmd->cs);
    const auto p = decode_stream(&cmd->cs);
    ASSERT_FALSE(p.empty());
    EXPECT_GE(count_op(p, 0x3f), 1u);
    EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
    ko_DestroyFramebuffer(d, f, nullptr);
    ko_DestroyRenderPass(d, rp, nullptr);
  }
}

} // namespace

} // namespace subpass_test
