// Loads, stores and clears of render-pass attachments on every generation:
// a pass, framebuffer, views, tiling and tile-memory offsets set on a
// command buffer, and the render-pass stream replayed the way the command
// processor runs it in each render mode.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "ko_pass_fixture.h"
#include "util/format/u_format_clear.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace attachment_ops_test {

namespace {

// Opcodes that the tests look for among the decoded type 7 packets, mostly to tell which path a
// load, store or clear has taken.
constexpr uint32_t CP_DRAW = 0x38, CP_BLIT_2D = 0x2c, CP_COND = 0x47, CP_M2M = 0x73;
constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, D = VK_IMAGE_ASPECT_DEPTH_BIT,
                             S = VK_IMAGE_ASPECT_STENCIL_BIT;

// Fixture that ties attachments to a command buffer and decodes what gets recorded. A test starts
// a chip, attaches images, calls bind(), adjusts the state and then records through rec() or
// raw(). rec() replays the packets for one render mode and set of predicates, while raw() returns
// them as recorded, with the conditional blocks still in place.
class AttachmentOps : public KoPassCmd {
protected:
  // Binds pass, framebuffer and views with tiles of tw x th in `layout`.
  void bind(uint32_t w = 128, uint32_t h = 64, uint32_t layers = 1, uint32_t layout = 0, uint32_t tw = 96,
            uint32_t th = 64) {
    // The attachment count is read here, so attachments have to be added before bind().
    pass.attachment_count = pass.user_attachment_count = count;
    pass.attachments = atts;
    pass.subpass_count = 1;
    pass.subpasses = &sp;
    sp.depth_stencil_attachment = sp.shading_rate_attachment = VK_ATTACHMENT_UNUSED;
    sp.resolve_refs = refs;
    fb.width = w, fb.height = h, fb.layers = layers;
    // All tiling entries get the same tile size, so a test may switch to another layout without
    // setting it up again.
    for (auto &row : fb.tiling)
      for (ko_tiling_config &t : row) t.tile_size.width = tw, t.tile_size.height = th;
    fb.tiling_divisors = KO_TILING_DIVISORS; // the entries above stand as derived
    cmd->state.pass = &pass;
    cmd->state.subpass = &sp;
    cmd->state.framebuffer = &fb;
    cmd->state.attachments = views;
    cmd->state.clear_values = clears;
    // The render area starts out as the whole framebuffer; a test that wants a smaller one sets it
    // after bind().
    cmd->state.render_areas[0] = {{0, 0}, {w, h}};
    cmd->state.gmem_layout = layout;
    // The tiling pointer and the layout index must name the same entry, since offsets come from
    // one and tile sizes from the other.
    cmd->state.tiling = &fb.tiling[0][layout];
  }

  // The render-pass stream recorded by f, as the command processor runs it.
  template <typename F> std::vector<DecodedPacket> rec(F f, RenderMode mode = RenderMode::Tiled,
                                                       uint64_t preds = ~0ull) {
    // Each bit of preds is one predicate. The default has all bits set, so conditional blocks run
    // unless a test clears their bit.
    return walk(raw(f), mode, preds);
  }
  // Recordings pile up in one draw stream, so the packets already there are counted first and left
  // out of the result. The callable receives a tag whose type carries the chip generation, which
  // lets one lambda call the template for the running chip.
  template <typename F> std::vector<DecodedPacket> raw(F f) {
    ko_cs_end(&cmd->draw_cs);
    const size_t m = decode_stream(&cmd->draw_cs).size();
    on_gen([&](auto g) { f(g, &cmd->draw_cs); });
    ko_cs_end(&cmd->draw_cs);
    auto all = decode_stream(&cmd->draw_cs);
    // The minimum keeps the start iterator within the vector if the second decode yields fewer
    // packets than the first.
    return {all.begin() + std::min(m, all.size()), all.end()};
  }

  // Counts the events that start a blit. The event number is in the low seven bits of the first
  // payload word, so flags above them do not matter.
  uint32_t blit_events(const std::vector<DecodedPacket> &p) {
    uint32_t n = 0;
    for (const DecodedPacket &d : p) n += d.type == 7 && d.code == 0x46 && (d.payload[0] & 0x7f) == 0x1e;
    return n;
  }
  // Generic events as this generation writes them.
  std::vector<DecodedPacket> gen_events(std::initializer_list<zp_gpu_event> list) {
    // The events go into the separate out stream, which is cleared first. Expected flushes are
    // thus built by the emitter itself and need no table per generation.
    reset_stream();
    on_gen([&](auto g) {
      for (zp_gpu_event e : list) ko_emit_event_write<decltype(g)::value>(cmd, &out, e);
    });
    return written();
  }
  // Lists the low address words that counter packets write to, in recording order, for comparison
  // with global().
  static std::vector<uint32_t> m2m_targets(const std::vector<DecodedPacket> &p) {
    std::vector<uint32_t> out;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_M2M) out.push_back(d.payload[1]);
    return out;
  }
  // Cut to 32 bits because the packets carry the address as two words and the tests compare the
  // low one.
  uint32_t global(uint32_t offset) const { return uint32_t(dev->global_bo->iova + offset); }

};

// One chip for each generation the checks tell apart: A6XX, A7XX and A8XX.
const char *const GPUS[] = {"630", "740", "830"};

// ---- Layout choice ----

struct LayoutCase {
  const char *name;
  VkFormat format;
  VkRect2D area;
  // Index of the expected layout in the tiling row. 0 is the ordinary choice, 1 the one taken when
  // a store or resolve may need a fallback.
  uint32_t expect;
  bool linear_two_levels = false; // a linear image viewed above its last level
  bool resolve_source = false;
  bool store = true;
};

// The left edge must be aligned. The right and bottom edges must be aligned or end at the image:
// on a 100 wide image an area reaching 100 keeps layout 0, and one reaching 99 does not. A linear
// image viewed above its last level loses that exception for its height. A format the fallback has
// to handle forces layout 1 even when the area is aligned.
TEST_F(AttachmentOps, LayoutChoiceAndUnalignedStores) {
  start("740");
  const zp_dev_info *info = pdev->info;
  const int32_t aw = int32_t(info->gmem_align_w), ah = int32_t(info->gmem_align_h);
  // 100 x 50 is a multiple of neither alignment.
  const LayoutCase cases[] = {
      {"aligned", VK_FORMAT_R8G8B8A8_UNORM, {{0, 0}, {uint32_t(aw * 2), uint32_t(ah * 2)}}, 0},
      {"x = 1", VK_FORMAT_R8G8B8A8_UNORM, {{1, 0}, {uint32_t(aw), uint32_t(ah)}}, 1},
      {"right edge at the width", VK_FORMAT_R8G8B8A8_UNORM, {{0, 0}, {100, uint32_t(ah)}}, 0},
      {"right edge inside", VK_FORMAT_R8G8B8A8_UNORM, {{0, 0}, {99, uint32_t(ah)}}, 1},
      {"bottom edge at the height", VK_FORMAT_R8G8B8A8_UNORM, {{0, 0}, {uint32_t(aw), 50}}, 0},
      {"bottom edge, y2 align", VK_FORMAT_R8G8B8A8_UNORM, {{0, 0}, {uint32_t(aw), 50}}, 1, true},
      {"S8 store", VK_FORMAT_S8_UINT, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 1},
      {"S8 kept, not stored", VK_FORMAT_S8_UINT, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 0, false, false, false},
      {"resolve RGBA8", VK_FORMAT_R8G8B8A8_UNORM, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 0, false, true},
      {"resolve SNORM", VK_FORMAT_R8G8B8A8_SNORM, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 1, false, true},
      {"resolve 16-bit channels", VK_FORMAT_R16G16B16A16_SFLOAT, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 1, false,
       true},
      {"resolve R8G8", VK_FORMAT_R8G8_UNORM, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 1, false, true},
      {"resolve D24S8", VK_FORMAT_D24_UNORM_S8_UINT, {{0, 0}, {uint32_t(aw), uint32_t(ah)}}, 0, false, true},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.name);
    restart("740");
    ImageDesc d = {c.format, 100, 50};
    if (c.linear_two_levels) d.tiling = VK_IMAGE_TILING_LINEAR, d.levels = 2;
    ko_render_pass_attachment &a = attach(0, d);
    a.store = c.store;
    a.is_resolve_source = c.resolve_source;
    bind(100, 50);
    // Set after bind(), which would otherwise reset the area to the full framebuffer.
    cmd->state.render_areas[0] = c.area;
    ko_choose_gmem_layout(cmd);
    EXPECT_EQ(cmd->state.gmem_layout, c.expect);
    // The choice has to move the tiling pointer along with the index.
    EXPECT_EQ(cmd->state.tiling, &fb.tiling[0][c.expect]);
  }

  // Pass-wide reasons: the debug flag, a density map, a custom resolve and
  // a resolve between views that differ in mutability.
  auto aligned_pass = [&] {
    // Two stored attachments whose area ends at the image edge, which gives layout 0 as the first
    // check shows. Each reason below is then the one thing that can turn the result to 1.
    restart("740");
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).store = true;
    attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).store = true;
    bind(64, 64);
  };
  aligned_pass();
  ko_choose_gmem_layout(cmd);
  EXPECT_EQ(cmd->state.gmem_layout, 0u);
  ko_env.debug.store(saved_debug | KO_DEBUG_UNALIGNED_STORE);
  ko_choose_gmem_layout(cmd);
  EXPECT_EQ(cmd->state.gmem_layout, 1u);
  // The debug flags are global, so they are put back before the next pass is examined.
  ko_env.debug.store(saved_debug);
  aligned_pass();
  pass.uses_density_map = true;
  ko_choose_gmem_layout(cmd);
  EXPECT_EQ(cmd->state.gmem_layout, 1u);
  aligned_pass();
  sp.custom_resolve = true;
  ko_choose_gmem_layout(cmd);
  EXPECT_EQ(cmd->state.gmem_layout, 1u);
  aligned_pass();
  // bind() points the resolve references at refs[0], so the colour reference uses refs[2] to stay
  // clear of them. The subpass then resolves attachment 0 into attachment 1.
  sp.color_count = sp.resolve_count = 1;
  sp.color_refs = &refs[2];
  refs[2].attachment = 0;
  refs[0].attachment = 1;
  ko_choose_gmem_layout(cmd);
  EXPECT_EQ(cmd->state.gmem_layout, 0u);
  // Flips one view only, so the pair differs in mutability and in nothing else that the passing
  // check before it did not already cover.
  const_cast<ko_image_view *>(views[1])->view.is_mutable = !views[0]->view.is_mutable;
  ko_choose_gmem_layout(cmd);
  EXPECT_EQ(cmd->state.gmem_layout, 1u);
}

// ---- Loads ----

// The 3D path for the debug flag, an unresolve and a density map; the
// blit event otherwise. Force-loading D32S8 loads its stencil plane too.
TEST_F(AttachmentOps, LoadPaths) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).load = true;
    attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    bind(64, 64);
    // Takes the view and the attachment separately, because an unresolve reads one image and fills
    // the tile memory of another.
    auto load = [&](uint32_t v, uint32_t a, bool force) {
      return rec([&](auto g, ko_cs *cs) {
        ko_resolve_group group = {};
        ko_load_gmem_attachment<decltype(g)::value>(cmd, cs, &group, v, a, false, false, force);
      });
    };
    auto p = load(0, 0, false);
    EXPECT_EQ(blit_events(p), 1u);
    EXPECT_EQ(count_op(p, CP_DRAW), 0u);
    // The blit goes to the attachment's own place in tile memory, so both the info word and the
    // offset are compared.
    EXPECT_EQ(writes_of(p, 0x88e3), std::vector<uint32_t>{ko_event_blit_info(VK_FORMAT_R8G8B8A8_UNORM,
                                                                              BLIT_EVENT_LOAD, 0, 0)});
    EXPECT_EQ(writes_of(p, 0x88d6), std::vector<uint32_t>{atts[0].tile_offset[0]});
    // Nothing to load, nothing recorded.
    EXPECT_TRUE(load(1, 1, false).empty());

    auto three_d = [&](const std::vector<DecodedPacket> &q, uint32_t offset) {
      // On this path a draw replaces the blit event; seeing both would mean the load ran twice.
      EXPECT_EQ(count_op(q, CP_DRAW), 1u);
      EXPECT_EQ(blit_events(q), 0u);
      // Render target 0 is the tile-memory region.
      const auto rt = writes_of(q, 0x8827);
      // Guards the back() below. A failed assertion leaves this lambda only, and the test carries
      // on.
      ASSERT_FALSE(rt.empty());
      EXPECT_EQ(rt.back(), offset);
    };
    three_d(load(1, 0, true), atts[0].tile_offset[0]); // unresolve: view 1 into attachment 0
    ko_env.debug.store(saved_debug | KO_DEBUG_3D_LOAD);
    three_d(load(0, 0, false), atts[0].tile_offset[0]);
    ko_env.debug.store(saved_debug);
    pass.uses_density_map = true;
    three_d(load(0, 0, false), atts[0].tile_offset[0]);
    pass.uses_density_map = false;

    restart(gpu);
    attach(0, {VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64});
    bind(64, 64);
    // The attachment does not ask for a load, so forcing it is what records the two blits. Depth
    // and stencil have separate tile-memory offsets, hence one blit for each.
    p = load(0, 0, true);
    EXPECT_EQ(blit_events(p), 2u);
    EXPECT_EQ(writes_of(p, 0x88d6), (std::vector<uint32_t>{atts[0].tile_offset[0], atts[0].tile_offset_stencil[0]}));
  }
}

// A clear view mask selects the layers; without one every framebuffer
// layer is loaded.
TEST_F(AttachmentOps, LoadLayers) {
  start("630");
  ko_render_pass_attachment &a = attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 3});
  a.load = true;
  a.clear_views = 0b101;
  bind(64, 64, 3);
  // Layers lie one tile apart in tile memory: 96 x 64 pixels of 4 bytes are 24576 bytes.
  const uint32_t layer = 96 * 64 * 4;
  auto load = [&] {
    return rec([&](auto g, ko_cs *cs) {
      ko_load_gmem_attachment<decltype(g)::value>(cmd, cs, nullptr, 0, 0, false, false, false);
    });
  };
  // Mask 0b101 picks layers 0 and 2, so the second offset is 0x1000 + 49152 = 0xd000 and layer 1
  // is passed over.
  EXPECT_EQ(writes_of(load(), 0x88d6), (std::vector<uint32_t>{0x1000, 0x1000 + 2 * layer}));
  a.clear_views = 0;
  EXPECT_EQ(writes_of(load(), 0x88d6), (std::vector<uint32_t>{0x1000, 0x1000 + layer, 0x1000 + 2 * layer}));
}

// A conditional load is one block on predicate bit 0 with the executed
// counter inside and the reached counter after it; bins without geometry
// skip it, and a block left empty is removed.
TEST_F(AttachmentOps, ConditionalLoad) {
  start("740");
  ko_render_pass_attachment &a = attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
  // A conditional load needs the attachment's permission as well as the argument passed below.
  a.load = a.cond_load_ok = true;
  bind(64, 64);
  ko_env.debug.store(saved_debug | KO_DEBUG_LOG_SKIP_GMEM_OPS);
  auto body = [&](auto g, ko_cs *cs) {
    ko_resolve_group group = {};
    ko_load_gmem_attachment<decltype(g)::value>(cmd, cs, &group, 0, 0, false, true, false);
  };
  // The undecided packets are kept so that the block's header can be checked and the same
  // recording replayed with different predicates.
  const auto p = raw(body);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].code, CP_COND);
  EXPECT_EQ(p[0].payload[0], 0x10000000u);
  EXPECT_EQ(count_op(p, CP_COND), 1u);
  // The executed counter comes first because it sits inside the block; the reached counter follows
  // it.
  EXPECT_EQ(m2m_targets(p), (std::vector<uint32_t>{global(0x416c), global(0x4168)}));
  EXPECT_EQ(p.back().code, CP_M2M);
  // The block holds everything but the reached counter.
  uint32_t body_dwords = 0;
  // Each packet counts one header dword plus its payload. The loop leaves out the conditional
  // packet at the front and the reached counter at the back.
  for (size_t i = 1; i + 1 < p.size(); i++) body_dwords += 1 + uint32_t(p[i].payload.size());
  // The length tells the command processor how far to skip. Too short, and part of the load would
  // run in an empty bin; too long, and the reached counter would be skipped too.
  EXPECT_EQ(p[0].payload[1], body_dwords);

  // Clears bit 0 and leaves the other predicates set, so the skip can only come from the predicate
  // the block names.
  auto skipped = walk(p, RenderMode::Tiled, ~1ull);
  EXPECT_EQ(blit_events(skipped), 0u);
  EXPECT_EQ(m2m_targets(skipped), std::vector<uint32_t>{global(0x4168)});
  EXPECT_EQ(blit_events(walk(p, RenderMode::Tiled, 1)), 1u);

  // Disallowed: no block.
  ko_env.debug.store(saved_debug);
  ko_resolve_group group = {};
  EXPECT_EQ(count_op(raw([&](auto g, ko_cs *cs) {
              ko_load_gmem_attachment<decltype(g)::value>(cmd, cs, &group, 0, 0, false, false, false);
            }),
                     CP_COND),
            0u);
  // A block with nothing inside disappears.
  (void)body;
  // The opening packet has to be taken back when the block closes with nothing in it, otherwise it
  // would remain as dead commands.
  EXPECT_TRUE(raw([&](auto, ko_cs *cs) {
                ko_begin_load_store_cond_exec(cmd, cs, false);
                ko_end_load_store_cond_exec(cmd, cs, false);
              }).empty());
}

// ---- Stores ----

// Store and clear only with generic clears; the R8G8 quirk suppresses it for
// 2-byte two-channel images only.
TEST_F(AttachmentOps, StoreAndClear) {
  struct Case {
    const char *gpu;
    VkFormat format;
    VkSampleCountFlagBits samples;
    bool clears;
  } cases[] = {
      {"740", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, false},
      {"750", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, true},
      {"750", VK_FORMAT_R8G8_UNORM, VK_SAMPLE_COUNT_1_BIT, false},
      {"750", VK_FORMAT_R8G8_UNORM, VK_SAMPLE_COUNT_4_BIT, true},
      {"750", VK_FORMAT_R16_UNORM, VK_SAMPLE_COUNT_1_BIT, true},
  };
  // R8G8 at four samples is 2 * 4 = 8 bytes a pixel and escapes the quirk. R16 is 2 bytes but has
  // a single channel, so it escapes as well.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.gpu) + " " + std::to_string(c.format) + " x" + std::to_string(c.samples));
    restart(c.gpu);
    ko_render_pass_attachment &a = attach(0, {c.format, 64, 64, 1, 1, 1, c.samples});
    a.store = true;
    a.clear_mask = C;
    bind(64, 64);
    clears[0].color.uint32[0] = 0x11223344;
    const auto p = rec([&](auto g, ko_cs *cs) {
      ko_resolve_group group = {};
      ko_store_gmem_attachment<decltype(g)::value>(cmd, cs, &group, 0, 0, 1, 0, false, false);
    });
    EXPECT_EQ(blit_events(p), 1u);
    // The clear value is written only when the store also clears.
    EXPECT_EQ(!writes_of(p, 0x88df).empty(), c.clears);
    const auto info = writes_of(p, 0x88e3);
    ASSERT_EQ(info.size(), 1u);
    // The low two bits give the kind of blit, 1 for store and clear and 0 for a plain store. Bits
    // 4 to 7 are the clear mask, which has to stay empty for a plain store.
    EXPECT_EQ(info[0] & 3, c.clears ? 1u : 0u);
    EXPECT_EQ((info[0] >> 4) & 0xf, c.clears ? 0xfu : 0u);
  }
}

// Resolves the blit event cannot do: D24S8 into S8 always falls back,
// D32S8 into S8 stores only the stencil plane; an unaligned multisampled
// store draws, with the bin-control register restored per generation; the
// 2D source is GMEM by address on A6XX/A7XX and by offset on A8XX.
TEST_F(AttachmentOps, StoreFallbacks) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    attach(0, {VK_FORMAT_D24_UNORM_S8_UINT, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    attach(1, {VK_FORMAT_S8_UINT, 64, 64}).store_stencil = true;
    attach(2, {VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    bind(64, 64);
    // The destination comes first and the source second. They differ for a resolve and are equal
    // for a plain store.
    auto store = [&](uint32_t dst, uint32_t src) {
      return rec([&](auto g, ko_cs *cs) {
        ko_resolve_group group = {};
        ko_store_gmem_attachment<decltype(g)::value>(cmd, cs, &group, dst, src, 1, 0, false, false);
      });
    };
    // Depth and stencil share each D24S8 pixel, so stencil alone has to be picked out by the 2D
    // engine.
    auto p = store(1, 0);
    EXPECT_EQ(blit_events(p), 0u);
    EXPECT_EQ(count_op(p, CP_BLIT_2D), 1u);

    atts[1].store = true; // the depth part cannot go into S8: stencil only
    p = store(1, 2);
    EXPECT_EQ(blit_events(p), 1u);
    // The info word names the source's D32S8 format although the image is S8. The stencil buffer
    // id is 9 from A7XX on and 0 on A6XX.
    EXPECT_EQ(writes_of(p, 0x88e3), std::vector<uint32_t>{ko_event_blit_info(VK_FORMAT_D32_SFLOAT_S8_UINT,
                                                                              BLIT_EVENT_STORE, 0,
                                                                              gen() == A6XX ? 0 : 9)});
    EXPECT_EQ(writes_of(p, 0x88d6), std::vector<uint32_t>{atts[2].tile_offset_stencil[0]});

    // The same store unaligned takes the 2D engine, reading tile memory.
    cmd->state.render_areas[0] = {{1, 0}, {63, 64}};
    p = store(1, 2);
    EXPECT_EQ(count_op(p, CP_BLIT_2D), 1u);
    // The source registers moved between A6XX and A7XX. The address sits at the same place within
    // the block, as words 2 and 3.
    const uint32_t src_block = gen() == A6XX ? 0xb4c0 : 0xb2c0;
    const auto lo = writes_of(p, src_block + 2), hi = writes_of(p, src_block + 3);
    ASSERT_EQ(lo.size(), 1u);
    const uint64_t expect = (gen() == A8XX ? 0 : pdev->gmem_base) + atts[2].tile_offset_stencil[0];
    // On A8XX the tile-memory base is not added, so the bare offset is expected there.
    EXPECT_EQ(lo[0] | uint64_t(hi[0]) << 32, expect);

    // A multisampled destination stored unaligned draws.
    atts[0].store = true;
    // The area is still the unaligned one from above, and the 2D engine is not used for a
    // four-sample destination.
    p = store(0, 0);
    EXPECT_EQ(count_op(p, CP_BLIT_2D), 0u);
    EXPECT_EQ(count_op(p, CP_DRAW), 1u);
    std::vector<uint32_t> saved, restored;
    // Collects the registers that are saved before the draw and restored after it, in order.
    for (const DecodedPacket &d : p) {
      if (d.type == 7 && d.code == 0x4a) saved.push_back(d.payload[0]);
      if (d.type == 7 && d.code == 0x4d) restored.push_back(d.payload[0]);
    }
    if (gen() == A6XX) {
      // The bin-control register, 0x80a1 or 0x8231 on A8XX, is restored but not saved here, so its
      // saved value has to exist before such a store runs. From A7XX on, one more register is both
      // saved and restored.
      EXPECT_EQ(saved, std::vector<uint32_t>{0x8800});
      EXPECT_EQ(restored, (std::vector<uint32_t>{0x8800, 0x80a1}));
    } else {
      EXPECT_EQ(saved, (std::vector<uint32_t>{0x8800, 0x108812}));
      EXPECT_EQ(restored, (std::vector<uint32_t>{0x8800, gen() == A8XX ? 0x8231u : 0x80a1u, 0x108812}));
    }
  }
}

// With a density map A7XX and later choose per bin between the blit event
// (bit 8) and the scaled 2D store (bit 9); A6XX always scales.
TEST_F(AttachmentOps, DensityMapStores) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64}).store = true;
    bind(64, 64);
    pass.uses_density_map = true;
    // Counted as a difference, since the command buffer's patchpoint array may already hold
    // entries.
    const size_t before = util_dynarray_num_elements(&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint);
    // Both alternatives must remain visible, so the stream is not replayed until a bin's
    // predicates are chosen below.
    const auto p = raw([&](auto g, ko_cs *cs) {
      ko_resolve_group group = {};
      ko_store_gmem_attachment<decltype(g)::value>(cmd, cs, &group, 0, 0, 1, 0, false, false);
    });
    std::vector<uint32_t> conds;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_COND) conds.push_back(d.payload[0]);
    EXPECT_EQ(util_dynarray_num_elements(&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint) - before, 1u);
    if (gen() == A6XX) {
      EXPECT_TRUE(conds.empty());
      EXPECT_EQ(blit_events(p), 0u);
      EXPECT_EQ(count_op(p, CP_BLIT_2D), 1u);
      continue;
    }
    // The predicate number starts at bit 18: 8 << 18 is 0x200000 and 9 << 18 is 0x240000, the two
    // blocks in recording order.
    EXPECT_EQ(conds, (std::vector<uint32_t>{0x10200000, 0x10240000}));
    // Each replay sets one predicate, as a bin would, and exactly one of the two stores may run.
    const auto blit_bin = walk(p, RenderMode::Tiled, 1ull << 8);
    EXPECT_EQ(blit_events(blit_bin), 1u);
    EXPECT_EQ(count_op(blit_bin, CP_BLIT_2D), 0u);
    const auto scaled_bin = walk(p, RenderMode::Tiled, 1ull << 9);
    EXPECT_EQ(blit_events(scaled_bin), 0u);
    EXPECT_EQ(count_op(scaled_bin, CP_BLIT_2D), 1u);
  }
}

// Density-map offsets move the bins by up to one tile, so the tile-memory
// source of a fallback store is one tile wider and higher than the view: the
// 2D engine's source size and the multisampled draw's texture descriptor.
TEST_F(AttachmentOps, DensityMapOffsetsGrowTheStoreSource) {
  for (const char *gpu : GPUS) {
    for (const bool offsets : {false, true}) {
      for (const bool draw : {false, true}) {
        SCOPED_TRACE(std::string(gpu) + (offsets ? " offsets" : "") + (draw ? " 3D" : " 2D"));
        restart(gpu);
        // Four samples suit the draw and one suits the 2D engine, matching the path each variant
        // calls directly.
        const VkSampleCountFlagBits samples = draw ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
        attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 32, 1, 1, 1, samples}).store = true;
        bind(64, 32, 1, 0, 96, 48);
        pass.uses_density_map = true;
        // With no map attached the debug flag decides whether offsets are enabled, and the
        // assertion below confirms it.
        pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
        if (offsets) ko_env.debug.store(saved_debug | KO_DEBUG_FDMOFFSET);
        ASSERT_EQ(ko_enable_fdm_offset(cmd), offsets);
        const VkRect2D area = {{0, 0}, {64, 32}};
        const auto p = raw([&](auto g, ko_cs *cs) {
          // Hides the colour-aspect constant of the same name within this lambda.
          constexpr chip C = decltype(g)::value;
          if (draw)
            store_3d_blit<C>(cmd, cs, views[0], views[0], samples, false, PIPE_FORMAT_R8G8B8A8_UNORM,
                             PIPE_FORMAT_R8G8B8A8_UNORM, area, 0, 0, 4);
          else
            store_cp_blit<C>(cmd, cs, views[0], views[0], samples, false, PIPE_FORMAT_R8G8B8A8_UNORM,
                             PIPE_FORMAT_R8G8B8A8_UNORM, 0, 0, 4);
        });
        ko_env.debug.store(saved_debug);
        // A 64 x 32 view with 96 x 48 tiles grows to 160 x 80 when offsets are on.
        const uint32_t w = offsets ? 64 + 96 : 64, h = offsets ? 32 + 48 : 32;
        uint32_t size = 0;
        if (draw) {
          const auto lo = writes_of(p, 0xa9e4), hi = writes_of(p, 0xa9e5);
          ASSERT_EQ(lo.size(), 1u);
          // The draw's registers hold the address of its descriptor, which is looked up in the
          // sub-stream memory. A null result means the address lies outside it.
          const uint32_t *d = pool_words(&cmd->substream_cs, lo[0] | uint64_t(hi[0]) << 32);
          ASSERT_NE(d, nullptr);
          // The size is in word 2 of the descriptor on A8XX and in word 1 before that.
          size = d[gen() == A8XX ? 2 : 1];
        } else {
          const auto words = writes_of(p, (gen() == A6XX ? 0xb4c0 : 0xb2c0) + 1);
          ASSERT_EQ(words.size(), 1u);
          size = words[0];
        }
        // The register and the descriptor pack the size alike: width in the low 15 bits, height in
        // the next 15.
        EXPECT_EQ(size & 0x7fff, w);
        EXPECT_EQ((size >> 15) & 0x7fff, h);
      }
    }
  }
}

// ---- Clears in tile memory ----

TEST_F(AttachmentOps, GmemClears) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    attach(1, {VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64}).clear_mask = S;
    attach(2, {VK_FORMAT_D24_UNORM_S8_UINT, 64, 64}).clear_mask = D;
    bind(64, 64);
    auto clear = [&](uint32_t a) {
      return rec([&](auto g, ko_cs *cs) {
        ko_resolve_group group = {};
        ko_clear_gmem_attachment<decltype(g)::value>(cmd, cs, &group, false, a);
      });
    };
    // Without a clear mask nothing may be recorded.
    EXPECT_TRUE(clear(0).empty());
    auto p = clear(1);
    EXPECT_EQ(blit_events(p), 1u);
    EXPECT_EQ(writes_of(p, 0x88d6), std::vector<uint32_t>{atts[1].tile_offset_stencil[0]});
    // The low bits 2 mark a clear, 0xf0 is the full mask and the stencil id 9 starts at bit 12,
    // giving 0x90f2 on A7XX and 0xf2 on A6XX.
    EXPECT_EQ(writes_of(p, 0x88e3), std::vector<uint32_t>{2u | 0xf0u | (gen() == A6XX ? 0 : 9u << 12)});
    p = clear(2);
    // Depth fills 24 of the 32 bits, so three mask bits are set and the fourth stays clear to keep
    // the stencil.
    EXPECT_EQ((writes_of(p, 0x88e3).at(0) >> 4) & 0xf, 0x7u);
    EXPECT_EQ(writes_of(p, 0x88d7).at(0), (gen() == A6XX ? 0x30u : 0x91u) << 7);
  }

  // Layer 3 of a 4-sample RGBA8 attachment in layout 1 with 96 x 64 tiles.
  restart("740");
  ko_render_pass_attachment &a = attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 4, 1, VK_SAMPLE_COUNT_4_BIT});
  a.clear_mask = C;
  a.clear_views = 0b1000;
  for (uint32_t i = 1; i < 4; i++) attach(i, {i == 3 ? VK_FORMAT_D16_UNORM : VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
  bind(64, 64, 4, 1);
  // The pixel size includes the samples: 4 bytes * 4 samples.
  ASSERT_EQ(a.cpp, 16u);
  ko_resolve_group group = {};
  auto p = rec([&](auto g, ko_cs *cs) { ko_clear_gmem_attachment<decltype(g)::value>(cmd, cs, &group, false, 0); });
  // View bit 3 selects layer 3, which lies three tiles of 96 * 64 * 16 bytes past the offset for
  // layout 1: 294912 bytes in all.
  EXPECT_EQ(writes_of(p, 0x88d6), std::vector<uint32_t>{a.tile_offset[1] + 3 * 96 * 64 * 16});
  // The sample count is written as its base-2 logarithm, so 4 samples become 2.
  EXPECT_EQ(writes_of(p, 0x88d5), std::vector<uint32_t>{2u << 3});

  // Ids within one group: colour 0, 1, 2, then depth 8; still pending.
  group = {};
  std::vector<uint32_t> ids;
  // View mask 1 keeps each of these clears to one layer and so to one blit and one id.
  for (uint32_t i = 1; i < 4; i++) atts[i].clear_mask = i == 3 ? D : C, atts[i].clear_views = 1;
  p = rec([&](auto g, ko_cs *cs) {
    for (uint32_t i = 0; i < 4; i++) ko_clear_gmem_attachment<decltype(g)::value>(cmd, cs, &group, false, i);
  });
  for (uint32_t w : writes_of(p, 0x88e3)) ids.push_back(w >> 12);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 8}));
  EXPECT_TRUE(group.pending_blits);
}

// The generic clear's masks for packed depth/stencil, and its density-map
// scissor, unscaled in a custom-resolve subpass.
TEST_F(AttachmentOps, GenericClears) {
  start("750");
  attach(0, {VK_FORMAT_D24_UNORM_S8_UINT, 64, 64}).clear_mask = D;
  bind(64, 64);
  ko_resolve_group group = {};
  auto p = rec([&](auto, ko_cs *cs) { ko7_generic_clear_attachment(cmd, cs, &group, false, 0); });
  // The generic clear has one mask bit for depth, unlike the three that the tile-memory clear sets
  // for the same format.
  EXPECT_EQ((writes_of(p, 0x88e3).at(0) >> 4) & 0xf, 1u);
  EXPECT_EQ(blit_events(p), 1u);
  // The same commands run in direct rendering.
  EXPECT_EQ(blit_events(rec([&](auto, ko_cs *cs) { ko7_generic_clear_attachment(cmd, cs, &group, false, 0); },
                            RenderMode::Direct)),
            1u);

  pass.uses_density_map = true;
  cmd->state.render_areas[0] = {{3, 5}, {10, 7}};
  ko_tile_config tile = {};
  tile.frag_area[0] = {2, 2};
  const VkRect2D bin = {{0, 0}, {64, 64}};
  for (bool custom : {false, true}) {
    SCOPED_TRACE(custom);
    sp.custom_resolve = custom;
    // Recorded only for the patchpoint it adds; the packets are dropped.
    rec([&](auto, ko_cs *cs) { ko7_generic_clear_attachment(cmd, cs, &group, false, 0); });
    // The newest patchpoint belongs to the clear just recorded. The reference points into the
    // array, so it must not be used after another one is added.
    const auto &pp = *util_dynarray_top_ptr(&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint);
    reset_stream();
    pp.apply(cmd, &out, pp.data, {0, 0}, nullptr, 1, &tile, &bin, false);
    // The area covers x 3 to 12 and y 5 to 11. Scaled by 2 x 2 the last pixel 12, 11 becomes 6, 5;
    // in a custom-resolve subpass it stays as it is.
    EXPECT_EQ(writes_of(written(), 0x88d2),
              std::vector<uint32_t>{custom ? (12u | 11u << 16) : (6u | 5u << 16)});
  }
}

// The per-bin scissor of clears: scaled by the fragment area, and empty
// for an empty bin.
TEST_F(AttachmentOps, GmemClearScissor) {
  start("740");
  ko_tile_config tile = {};
  tile.frag_area[0] = {2, 2};
  ko_gmem_clear_coords_payload payload = {0, {{3, 5}, {10, 7}}, false};
  const VkRect2D bins[2] = {{{0, 0}, {64, 64}}, {{0, 0}, {0, 0}}};
  reset_stream();
  fdm_apply_gmem_clear_coords(cmd, &out, &payload, {0, 0}, nullptr, 1, &tile, &bins[0], false);
  // The corners are inclusive and halved rounding down: 3, 5 becomes 1, 2 and 12, 11 becomes 6, 5.
  EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{{0x88d1, 1 | 2 << 16}, {0x88d2, 6 | 5 << 16}}));
  reset_stream();
  fdm_apply_gmem_clear_coords(cmd, &out, &payload, {0, 0}, nullptr, 1, &tile, &bins[1], false);
  // A minimum of 1, 1 above a maximum of 0, 0 describes an empty scissor, so the clear touches no
  // pixel.
  EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{{0x88d1, 0x00010001}, {0x88d2, 0}}));
}

// The per-bin scissor of event-blit loads and stores, widened to the
// tile-memory alignment, and the scaled 2D store of one bin.
TEST_F(AttachmentOps, DensityMapBinRectangles) {
  start("740");
  const uint32_t aw = pdev->info->gmem_align_w, ah = pdev->info->gmem_align_h;
  // Rounds up to a multiple by division, so the alignment need not be a power of two.
  auto up = [](uint32_t v, uint32_t a) { return (v + a - 1) / a * a; };
  ko_tile_config tile = {};
  tile.frag_area[0] = {2, 2};
  // One bit per view: view 0 is scaled by its fragment area.
  tile.scaled_views = 1;
  const VkOffset2D hw = {};
  const VkRect2D bins[2] = {{{0, 0}, {64, 64}}, {}};
  ko_layer_area_payload area = {0, {{0, 0}, {101, 51}}};
  reset_stream();
  fdm_apply_blit_scissor(cmd, &out, &area, {16, 32}, &hw, 1, &tile, &bins[0], false);
  // 101 x 51 halves to 51 x 26 rounding up, is widened to the alignment and then made inclusive by
  // subtracting one. The last register takes the bin's place in tile memory, 16, 32.
  EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{{0x88d1, 0},
                                                          {0x88d2, (up(51, aw) - 1) | (up(26, ah) - 1) << 16},
                                                          {0x88d4, 16 | 32 << 16}}));
  reset_stream();
  fdm_apply_blit_scissor(cmd, &out, &area, {16, 32}, &hw, 1, &tile, &bins[1], false);
  EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{{0x88d1, 0x00010001}, {0x88d2, 0}, {0x88d4, 0}}));

  // The bin's 32 x 32 scaled pixels at the origin stretch over the bin.
  ko_store_coords_payload store = {0, false};
  // The bin lies at x = 64 in the framebuffer while its pixels sit at 16, 32 in tile memory, so a
  // mix-up of the two positions shows.
  const VkRect2D bin = {{64, 0}, {64, 64}};
  reset_stream();
  fdm_apply_store_coords<A7XX>(cmd, &out, &store, {16, 32}, &hw, 1, &tile, &bin, false);
  // The target is the unscaled bin, 64 to 127 by 0 to 63. The source is half as large, 16 to 47 by
  // 32 to 63, written in units of 1/256 pixel.
  EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{{0x8405, 64},
                                                          {0x8406, 127 | 63 << 16},
                                                          {0x8401, 16 * 256},
                                                          {0x8402, 47 * 256},
                                                          {0x8403, 32 * 256},
                                                          {0x8404, 63 * 256}}));
  reset_stream();
  fdm_apply_store_coords<A7XX>(cmd, &out, &store, {16, 32}, &hw, 1, &tile, &bins[1], false);
  // For an empty bin both rectangles are inverted; the source minimum of 0x100 is one pixel in the
  // same units.
  EXPECT_EQ(reg_writes(written()), (std::vector<RegWrite>{
                                       {0x8405, 0x00010001}, {0x8406, 0}, {0x8401, 0x100}, {0x8402, 0},
                                       {0x8403, 0x100}, {0x8404, 0}}));
}

// ---- Clears in memory ----

TEST_F(AttachmentOps, SysmemClears) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    attach(1, {VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64}).clear_mask = S;
    attach(2, {VK_FORMAT_D24_UNORM_S8_UINT, 64, 64}).clear_mask = D;
    attach(3, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT}).clear_mask = C;
    bind(64, 64);
    auto clear = [&](uint32_t a) {
      // Replayed as direct rendering, the mode in which attachments are cleared in memory.
      return rec([&](auto g, ko_cs *cs) { ko_clear_sysmem_attachment<decltype(g)::value>(cmd, cs, a); },
                 RenderMode::Direct);
    };
    // Returns the last n operations, or all of them when there are fewer, so a short stream fails
    // the comparison instead of running out of range.
    auto tail = [](const std::vector<DecodedPacket> &p, size_t n) {
      const std::vector<Op> all = ops(p);
      return std::vector<Op>(all.end() - std::min(n, all.size()), all.end());
    };
    EXPECT_TRUE(clear(0).empty());

    auto p = clear(1);
    EXPECT_EQ(count_op(p, CP_BLIT_2D), 1u);
    // A depth/stencil clear through the 2D engine has to write back the colour and depth caches
    // and then drop the depth cache's old contents. The packet added at the end must follow these
    // events.
    auto flush = ops(gen_events({ZP_EVENT_CCU_COLOR_CLEAN, ZP_EVENT_CCU_DEPTH_CLEAN, ZP_EVENT_CCU_DEPTH_INVALIDATE}));
    flush.push_back(op(0x26));
    EXPECT_EQ(tail(p, flush.size()), flush);
    // The stencil plane is cleared as S8 at the stencil view's address.
    EXPECT_EQ(writes_of(p, 0x8c18), std::vector<uint32_t>{uint32_t(ko_layer_address(views[1]->stencil_view, 0))});
    bool found = false;

    p = clear(2);
    // Searches the writes for the value alone, whatever register it goes to.
    for (const RegWrite &w : reg_writes(p)) found |= w.value == 0x08000041;
    EXPECT_TRUE(found);

    // Attachment 0 was skipped above for lack of a mask. Now it shows the colour flush, which
    // cleans and invalidates the colour cache alone.
    atts[0].clear_mask = C;
    p = clear(0);
    flush = ops(gen_events({ZP_EVENT_CCU_COLOR_CLEAN, ZP_EVENT_CCU_COLOR_INVALIDATE}));
    flush.push_back(op(0x26));
    EXPECT_EQ(tail(p, flush.size()), flush);

    p = clear(3);
    // A four-sample image is cleared by a draw instead of the 2D engine.
    EXPECT_EQ(count_op(p, CP_BLIT_2D), 0u);
    EXPECT_EQ(count_op(p, CP_DRAW), 1u);
  }
}

// The shared-exponent format goes through the engine as R32_UINT, and
// each view's render area is cleared in its own layer.
TEST_F(AttachmentOps, SysmemClearFormsAndViews) {
  start("630");
  attach(0, {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 64, 64}).clear_mask = C;
  bind(64, 64);
  clears[0].color.float32[0] = clears[0].color.float32[1] = clears[0].color.float32[2] = 0.5f;
  auto bl = blits(rec([&](auto g, ko_cs *cs) { ko_clear_sysmem_attachment<decltype(g)::value>(cmd, cs, 0); },
                      RenderMode::Direct));
  ASSERT_EQ(bl.size(), 1u);
  // The engine sees a plain 32-bit integer, so the colour must already be packed into the
  // shared-exponent form.
  EXPECT_EQ(bl[0][0x8c2c], float3_to_rgb9e5(clears[0].color.float32));
  EXPECT_EQ(bl[0][0x8c17] & 0xff, 0x4bu);

  restart("630");
  ko_render_pass_attachment &a = attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 2});
  a.clear_mask = C;
  a.clear_views = 0b11;
  // One framebuffer layer is bound on purpose: the two blits below can then come only from the
  // view mask.
  bind(64, 64, 1);
  cmd->state.per_view_render_areas = true;
  cmd->state.render_areas[0] = {{0, 0}, {16, 8}};
  cmd->state.render_areas[1] = {{32, 16}, {8, 4}};
  bl = blits(rec([&](auto g, ko_cs *cs) { ko_clear_sysmem_attachment<decltype(g)::value>(cmd, cs, 0); },
                 RenderMode::Direct));
  ASSERT_EQ(bl.size(), 2u);
  EXPECT_EQ(bl[0][0x8405], 0u);
  // Corners are inclusive: 16 x 8 at the origin ends at 15, 7, and 8 x 4 at 32, 16 ends at 39, 19.
  EXPECT_EQ(bl[0][0x8406], 15u | 7u << 16);
  EXPECT_EQ(bl[1][0x8405], 32u | 16u << 16);
  EXPECT_EQ(bl[1][0x8406], 39u | 19u << 16);
  // The second view has to land in layer 1 of the image, not just use the second area.
  EXPECT_EQ(bl[1][0x8c18], uint32_t(ko_layer_address(&views[0]->view, 1)));
}

// ---- Density-map callbacks ----

// Every callback writes exactly the dwords its patchpoint reserves, for
// bins with and without pixels, scaled or not, subsampled or not.
TEST_F(AttachmentOps, DensityMapCallbacksWriteTheirSize) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    // Pairs a callback with the number of dwords reserved for it and a payload it understands.
    struct Callback {
      ko_fdm_bin_apply apply;
      uint32_t size;
      const void *payload;
    };
    // The payloads name layer 1, the one whose bin may be empty and whose scaling is switched on
    // below.
    const ko_layer_payload layer = {1};
    const ko_layer_area_payload area = {1, {{3, 5}, {101, 51}}};
    const ko_store_coords_payload store[2] = {{1, false}, {1, true}};
    const ko_gmem_clear_coords_payload clear = {1, {{3, 5}, {10, 7}}, false};
    std::vector<Callback> callbacks = {
        {fdm_apply_load_coords, 4, &layer},       {fdm_apply_blit_scissor, 5, &area},
        {fdm_apply_gmem_clear_coords, 3, &clear},
    };
    // These callbacks are templates on the chip, so they are added for the running generation.
    on_gen([&](auto g) {
      constexpr chip CHIP = decltype(g)::value;
      callbacks.push_back({fdm_apply_render_area<CHIP>, 3, &area});
      callbacks.push_back({fdm_apply_store_coords<CHIP>, 8, &store[0]});
      callbacks.push_back({fdm_apply_store_coords<CHIP>, 8, &store[1]});
    });
    const VkOffset2D hw[2] = {};
    for (bool empty : {false, true})
      for (bool subsampled : {false, true}) {
        ko_tile_config tile = {};
        tile.frag_area[0] = tile.frag_area[1] = {2, 2};
        // Only view 1 is scaled, so a callback that looks at the wrong view takes another branch.
        tile.scaled_views = 0b10;
        tile.subsampled_layout = subsampled;
        tile.storage[1] = {{8, 8}, {32, 32}};
        const VkRect2D bins[2] = {{{0, 0}, {64, 64}}, empty ? VkRect2D{} : VkRect2D{{64, 0}, {64, 64}}};
        for (const Callback &c : callbacks) {
          reset_stream();
          c.apply(cmd, &out, const_cast<void *>(c.payload), {16, 32}, hw, 2, &tile, bins, false);
          // Patches are written over space reserved in a recorded stream. One dword too many would
          // overwrite the next packet, and one too few would leave stale data to be read as
          // commands.
          EXPECT_EQ(uint32_t(out.cur - words), c.size);
        }
      }
  }
}

} // namespace

} // namespace attachment_ops_test
