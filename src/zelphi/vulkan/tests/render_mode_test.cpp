// The choice between direct and tiled rendering, the start and end trace
// payloads of a pass, and the bin-size, window-offset and direct-rendering
// registers per generation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_trace.h"

namespace render_mode_test {

namespace {

// The reason texts are compared character by character with what the code under test stores, so
// rewording one there means changing it here too.
constexpr const char *FIT = "Can't fit attachments into gmem";
constexpr const char *XFB = "XFB is incompatible with non-hw binning GMEM rendering";
constexpr const char *PRIMS = "QUERY_TYPE_PRIMITIVES_GENERATED is incompatible with non-hw binning GMEM rendering";
constexpr const char *STATS = "Vertex-stage pipeline statistics are incompatible with non-hw binning GMEM rendering";
constexpr const char *AUTOTUNE = "Autotune selected sysmem";

// Holds a pass and a tiling configuration that the command buffer state points to. The baseline
// allows tiles with binning, so each test only has to change the condition it is about.
class KoRenderMode : public KoCmd {
protected:
  void SetUp() override {
    KoCmd::SetUp();
    start("740");
    // Zero is a valid attachment index, so a zeroed pass would name attachment 0 as its density
    // map.
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    tiling.gmem_possible = true;
    tiling.tile_size = {256, 256};
    // Six tiles in all, which is also the bin count expected in the start trace payload.
    tiling.vsc.tile_grid = {3, 2};
    tiling.vsc.binning_allowed = tiling.vsc.use_binning = true;
    fresh_pass();
  }

  // Resets the recording state of the pass but not the contents of pass or tiling. The pointers
  // are set again because a case may have cleared them.
  void fresh_pass() {
    cmd->state.rp = {};
    cmd->state.pass = &pass;
    cmd->state.tiling = &tiling;
    cmd->state.prims_generated_query_outside_pass = false;
    cmd->state.prim_counters_running = 0;
    cmd->state.per_view_render_areas = false;
    // Every area starts out non-empty, so a view's area is empty only where a case makes it so.
    for (VkRect2D &r : cmd->state.render_areas) r = {{0, 0}, {64, 64}};
  }

  ko_render_pass pass = {};
  ko_tiling_config tiling = {};
};

// What a case may change. The lambdas in the table capture nothing, so that they convert to plain
// function pointers, and get their objects through this instead.
struct Ctx {
  ko_cmd_buffer *cmd;
  zp_dev_info *info;
  ko_render_pass *pass;
  ko_tiling_config *tiling;
};

// Each row starts from the same baseline, applies its setup and debug flags, and checks both the
// choice and the recorded reason. Rows that break a rule under KO_DEBUG_GMEM show that the rule
// outranks the request for tiles.
TEST_F(KoRenderMode, Rules) {
  struct Case {
    const char *what;
    uint64_t debug;
    // May be null, which leaves the baseline as it is.
    void (*setup)(const Ctx &t);
    bool direct;
    // Expected for tiled results as well: a forced choice of tiles records KO_DEBUG(GMEM).
    const char *reason;
  };
  const Case cases[] = {
      {"sysmem wins over gmem", KO_DEBUG_SYSMEM | KO_DEBUG_GMEM, nullptr, true, "KO_DEBUG(SYSMEM)"},
      {"GPU without tiling", KO_DEBUG_GMEM, [](const Ctx &t) { t.info->disable_gmem = true; }, true,
       "Unsupported GPU"},
      {"attachments do not fit", KO_DEBUG_GMEM, [](const Ctx &t) { t.tiling->gmem_possible = false; }, true, FIT},
      {"no tiling configuration", KO_DEBUG_GMEM, [](const Ctx &t) { t.cmd->state.tiling = nullptr; }, true, FIT},
      {"empty render area", KO_DEBUG_GMEM, [](const Ctx &t) { t.cmd->state.render_areas[0].extent.width = 0; },
       true, "Render area is empty"},
      {"one empty per-view area", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         // Three views make index 2 the last one examined. The per-view flag is needed for areas
         // past the first to count.
         t.pass->view_count = 3;
         t.cmd->state.per_view_render_areas = true;
         t.cmd->state.render_areas[2].extent.height = 0;
       },
       true, "Render area is empty"},
      // Only the pass's views count.
      {"empty area beyond the views", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         // Two views use areas 0 and 1, so the empty area 2 must not matter.
         t.pass->view_count = 2;
         t.cmd->state.per_view_render_areas = true;
         t.cmd->state.render_areas[2].extent.height = 0;
       },
       false, "KO_DEBUG(GMEM)"},
      {"tessellation", KO_DEBUG_GMEM, [](const Ctx &t) { t.cmd->state.rp.has_tess = true; }, true,
       "Uses tessellation shaders"},
      {"refused while recording", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         // The reason given during recording must come through unchanged.
         t.cmd->state.rp.disable_gmem = true;
         t.cmd->state.rp.tiling_disable_reason = "Non-framebuffer-space barrier";
       },
       true, "Non-framebuffer-space barrier"},
      {"xfb without binning", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         // Transform feedback alone is accepted, as the next row shows; it takes both changes to
         // refuse tiles.
         t.cmd->state.rp.xfb_used = true;
         t.tiling->vsc.binning_allowed = false;
       },
       true, XFB},
      {"xfb with binning", KO_DEBUG_GMEM, [](const Ctx &t) { t.cmd->state.rp.xfb_used = true; }, false,
       "KO_DEBUG(GMEM)"},
      {"primitives query in the pass", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         t.cmd->state.rp.has_prim_generated_query = true;
         t.tiling->vsc.binning_allowed = false;
       },
       true, PRIMS},
      {"primitives query from before the pass", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         // Kept in the command buffer state and not in rp, for a query begun before the pass. It
         // must lead to the same refusal as one begun inside.
         t.cmd->state.prims_generated_query_outside_pass = true;
         t.tiling->vsc.binning_allowed = false;
       },
       true, PRIMS},
      // Every bin runs the vertex stage again: only the binning pass counts it.
      {"vertex statistics in the pass", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         t.cmd->state.rp.has_prim_counter_query = true;
         t.tiling->vsc.binning_allowed = false;
       },
       true, STATS},
      {"vertex statistics from before the pass", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         t.cmd->state.prim_counters_running = 1;
         t.tiling->vsc.binning_allowed = false;
       },
       true, STATS},
      {"vertex statistics with binning", KO_DEBUG_GMEM,
       [](const Ctx &t) { t.cmd->state.rp.has_prim_counter_query = true; }, false, "KO_DEBUG(GMEM)"},
      // Density-map offsets bin with the larger grid, which cannot bin here.
      {"offsets pick their pipe layout", KO_DEBUG_GMEM | KO_DEBUG_FDMOFFSET,
       [](const Ctx &t) {
         // SetUp allows binning only in tiling.vsc. Transform feedback is refused here although
         // that layout could bin, which shows that another layout was consulted.
         t.pass->uses_density_map = true;
         t.cmd->state.rp.xfb_used = true;
       },
       true, XFB},
      {"density map without offsets", KO_DEBUG_GMEM,
       [](const Ctx &t) {
         // The same state without the offset flag falls back to tiling.vsc, where binning is
         // allowed, so tiles are kept.
         t.pass->uses_density_map = true;
         t.cmd->state.rp.xfb_used = true;
       },
       false, "KO_DEBUG(GMEM)"},
      {"gmem forces tiles", KO_DEBUG_GMEM, [](const Ctx &t) { t.tiling->vsc.binning_allowed = false; }, false,
       "KO_DEBUG(GMEM)"},
      {"too many tiles", 0, [](const Ctx &t) { t.tiling->vsc.binning_allowed = false; }, true,
       "Too many tiles and HW binning is not possible"},
      {"no binning wanted", 0, [](const Ctx &t) { t.tiling->vsc.use_binning = t.tiling->vsc.binning_allowed = false; },
       true, AUTOTUNE},
      {"left to the autotuner", 0, nullptr, true, AUTOTUNE},
  };
  // Copies of the baseline. Cases edit the device info and the tiling in place, and one case's
  // change must not reach the next.
  const zp_dev_info saved = pdev->dev_info;
  const ko_tiling_config saved_tiling = tiling;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pdev->dev_info = saved;
    tiling = saved_tiling;
    // Clearing the pass also zeroes the density map index, so it has to be marked unused again.
    pass = {};
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    fresh_pass();
    // Runs after all the resets, which would otherwise undo its changes.
    if (c.setup) c.setup({cmd, &pdev->dev_info, &pass, &tiling});
    ko_env.debug.store(c.debug);
    ko_autotune::rp_entry *entry = nullptr;
    EXPECT_EQ(use_sysmem_rendering(cmd, &entry, 0), c.direct);
    ASSERT_NE(cmd->state.rp.tiling_disable_reason, nullptr);
    EXPECT_STREQ(cmd->state.rp.tiling_disable_reason, c.reason);
    // No case may hand back an autotuner entry, not even those left to the autotuner.
    EXPECT_EQ(entry, nullptr);
  }
  // The loop restores the device info only at the start of a case, so this covers whatever the
  // last case changed.
  pdev->dev_info = saved;
}

// Trace payloads, read back through the points' own printers.
class KoRenderTrace : public KoRenderMode {
protected:
  // The base SetUp opens the device, so tracing can only be switched on after it.
  void SetUp() override {
    KoRenderMode::SetUp();
    dev->trace_context.enabled_traces = U_TRACE_TYPE_RANGES;
  }
  void TearDown() override {
    // The device may be missing if SetUp stopped early. Tracing is switched off before the base
    // class takes the device down.
    if (dev) dev->trace_context.enabled_traces = 0;
    KoRenderMode::TearDown();
  }

  uint32_t events() const { return u_trace_num_events(&cmd->trace); }
  // Formats the newest event with its tracepoint's own print function into a memory stream, so the
  // tests compare the text a trace would show and need not know the payload layout.
  std::string last_printed() const {
    const uint32_t n = events();
    EXPECT_GT(n, 0u);
    // EXPECT_GT does not leave the function. Without this return, n - 1 would wrap around to
    // 4294967295.
    if (!n) return {};
    const u_trace_event *e = *util_dynarray_element(&cmd->trace.events, u_trace_event *, n - 1);
    static const uint8_t zeros[16] = {};
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    e->tp->print(f, e->payload, zeros);
    // Closing the stream flushes it and settles buf and len, so the string may only be built
    // afterwards. The buffer comes from malloc and is freed here.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
};

TEST_F(KoRenderTrace, StartPayload) {
  // Colour 0 compressed, colour 1 unused, a compressed depth-stencil view;
  // then a D32S8 view whose depth is plain but whose stencil is compressed.
  ko_image image = {};
  ko_image_view color = {}, depth = {}, d32s8 = {};
  color.image = depth.image = d32s8.image = &image;
  color.view.ubwc_enabled = depth.view.ubwc_enabled = true;
  d32s8.vk.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  // The view's main flag stays false, so a y in the depth position can only come from the stencil
  // plane.
  d32s8.other_plane_view.ubwc_enabled = true;
  // Points into the same object, so d32s8 must stay where it is and not be copied.
  d32s8.stencil_view = &d32s8.other_plane_view;
  const ko_image_view *views[2] = {&color, &depth};

  ko_render_pass_attachment atts[2] = {};
  // Together the two attachments give the expected sums: only this one is cleared, for 4 bytes,
  // only the second is loaded, for 4, and both are stored, for 4 + 4 = 8.
  atts[0].format = VK_FORMAT_R8G8B8A8_UNORM, atts[0].cpp = 4, atts[0].clear_mask = 1, atts[0].store = true;
  atts[1].format = VK_FORMAT_D24_UNORM_S8_UINT, atts[1].cpp = 4, atts[1].load = true, atts[1].store = true;
  ko_subpass_attachment refs[2] = {{0, false}, {VK_ATTACHMENT_UNUSED, false}};
  ko_subpass subpasses[2] = {};
  subpasses[0].color_count = 2, subpasses[0].color_refs = refs, subpasses[0].depth_stencil_attachment = 1;
  subpasses[0].samples = 2;
  // The larger sample count is in the second subpass, so maxSamples=4 shows that the maximum goes
  // over all subpasses and not just the first.
  subpasses[1].depth_stencil_attachment = VK_ATTACHMENT_UNUSED, subpasses[1].samples = 4;
  pass.attachment_count = 2, pass.attachments = atts;
  pass.subpass_count = 2, pass.subpasses = subpasses;
  ko_framebuffer fb = {};
  fb.width = 700, fb.height = 500, fb.attachment_count = 2, fb.attachments = views;
  cmd->state.framebuffer = &fb;
  cmd->state.rp.concurrent_binning_disable_reason = nullptr;

  // Room for ten characters and the terminating zero.
  char text[11];
  ko_render_pass_ubwc_text(cmd, text);
  // One character per colour reference, with a dash for an unused one, then a bar and the
  // depth-stencil state.
  EXPECT_STREQ(text, "y-|y");
  // The framebuffer refers to this array, so replacing an element changes the attachment without
  // rebuilding anything.
  views[1] = &d32s8;
  ko_render_pass_ubwc_text(cmd, text);
  EXPECT_STREQ(text, "y-|y");
  d32s8.other_plane_view.ubwc_enabled = false;
  ko_render_pass_ubwc_text(cmd, text);
  EXPECT_STREQ(text, "y-|n");
  // Ten characters at most.
  ko_subpass_attachment many[12];
  // Twelve compressed references fill all ten characters, leaving no room for the bar and the
  // depth state.
  for (ko_subpass_attachment &r : many) r = {0, false};
  subpasses[0].color_count = 12, subpasses[0].color_refs = many;
  ko_render_pass_ubwc_text(cmd, text);
  EXPECT_STREQ(text, "yyyyyyyyyy");
  subpasses[0].color_count = 2, subpasses[0].color_refs = refs;
  views[1] = &depth;

  // Events are counted as a difference, so anything already in the trace does not matter.
  const uint32_t before = events();
  ko_trace_start_render_pass(cmd);
  ASSERT_EQ(events(), before + 1);
  const std::string s = last_printed();
  // Width and height come from the framebuffer, 700 by 500, and not from the 64 by 64 render area.
  for (const char *want : {"maxSamples=4,", "clearCPP=4,", "loadCPP=4,", "storeCPP=8,", "hasDepth=true,",
                           "ubwc=y-|y,", "msrtss=false,", "cbDisableReason=,", "width=700,", "height=500,",
                           "attachment_count=2,", "numberOfBins=6,", "binWidth=256,", "binHeight=256,"})
    EXPECT_NE(s.find(want), std::string::npos) << want << " in " << s;

  // Without an enabled output nothing is recorded.
  dev->trace_context.enabled_traces = 0;
  ko_trace_start_render_pass(cmd);
  EXPECT_EQ(events(), before + 1);
}

TEST_F(KoRenderTrace, EndPayload) {
  struct Case {
    uint32_t draws, bandwidth;
    const char *reason;
    const char *want;
  };
  // The autotuner's choice of tiles leaves no reason: an empty text.
  const Case cases[] = {
      {0, 0, nullptr, "tiledRender=true, tilingDisableReason=, drawCount=0, avgPerSampleBandwidth=0, "},
      {3, 10, "Uses tessellation shaders",
       "tiledRender=true, tilingDisableReason=Uses tessellation shaders, drawCount=3, avgPerSampleBandwidth=3, "},
  };
  // The average is an integer division: 10 over 3 draws gives 3. With no draws it must come out as
  // 0 instead of dividing by zero.
  for (const Case &c : cases) {
    cmd->state.rp.draw_count = c.draws;
    cmd->state.rp.bandwidth_per_sample_sum = c.bandwidth;
    cmd->state.rp.tiling_disable_reason = c.reason;
    // Only the write side gets a reason. The reason for disabling LRZ as a whole is left unset,
    // and its draw must then print as -1.
    cmd->state.rp.lrz_write_disable_reason = "write off";
    cmd->state.rp.lrz_write_disabled_at_draw = 2;
    // The argument carries the generation in its type, which makes it usable as a template
    // parameter.
    on_gen([&](auto g) { ko_trace_end_render_pass<decltype(g)::value>(cmd, true); });
    const std::string s = last_printed();
    // rfind from position 0 is a prefix test, so the first four fields must also come in this
    // order.
    EXPECT_EQ(s.rfind(c.want, 0), 0u) << s;
    EXPECT_NE(s.find("lrzDisableReason=, lrzDisabledAtDraw=-1, lrzWriteDisableReason=write off, "
                     "lrzWriteDisabledAtDraw=2,"),
              std::string::npos)
        << s;
  }
}

// Plain address arithmetic that needs no device. The image and fast-clear offsets add up to
// 0x104000, and the status lies a further 0x200, 0x800 or 0x2000 bytes on, depending on the
// generation. A null view gives address 0.
TEST(KoRenderModeLrz, StatusAddress) {
  ko_image image = {};
  image.iova = 0x100000;
  image.lrz_layout.lrz_fc_offset = 0x4000;
  ko_image_view view = {};
  view.image = &image;
  EXPECT_EQ(ko_lrz_status_iova<A6XX>(&view), 0x104200u);
  EXPECT_EQ(ko_lrz_status_iova<A7XX>(&view), 0x104800u);
  EXPECT_EQ(ko_lrz_status_iova<A8XX>(&view), 0x106000u);
  EXPECT_EQ(ko_lrz_status_iova<A7XX>(nullptr), 0u);
}

class KoTileRegs : public KoCmd {};

TEST_F(KoTileRegs, PerGeneration) {
  using W = std::vector<RegWrite>;
  // One GPU for each register layout checked below; the device is reopened for each.
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    on_gen([&](auto g) {
      constexpr chip C = decltype(g)::value;
      // Direct rendering: no bin, buffers in system memory.
      reset_stream();
      ko6_emit_bin_size<C>(&out, 0, 0, {0, true, 3, 0, false});
      W direct = reg_writes(written());
      // A binning bin of 96 x 48 with every flag.
      reset_stream();
      // Each emission follows a reset_stream(), so written() returns this call's packets alone.
      ko6_emit_bin_size<C>(&out, 96, 48, {1, true, 3, 2, true});
      W bin = reg_writes(written());
      reset_stream();
      ko6_emit_window_offset<C>(&out, 5, 7);
      const std::vector<DecodedPacket> offset = written();
      // Packs x into the low half and y into the high half, here 0x70005.
      const uint32_t xy = 5 | 7 << 16;
      // A plain if is enough here, because both branches compile for every generation.
      if (C != A8XX) {
        EXPECT_EQ(direct, (W{{0x80a1, 0xe00000}, {0x8800, 0xe00000}, {0x88d3, 0}}));
        // The size is stored in units: 96 / 32 = 3 in the low byte and 48 / 16 = 3 in the next,
        // giving 0x303. With the flags added, v is 0x2e40303.
        const uint32_t v = 0x303 | 1 << 18 | 1 << 21 | 3 << 22 | 2 << 24;
        // The first register takes one more bit than the second, and the last holds the size
        // without flags.
        EXPECT_EQ(bin, (W{{0x80a1, v | 1 << 27}, {0x8800, v}, {0x88d3, 0x303}}));
      } else {
        EXPECT_EQ(direct, (W{{0x8231, 0x80000000}, {0x8800, 0x80000000}, {0xb304, 0}, {0xb2d6, 0}, {0xab06, 0},
                             {0x8930, 0},     {0x8931, 0},     {0x8932, 0},     {0x8933, 0},  {0x8934, 0},
                             {0x8935, 0},     {0x8936, 0},     {0x8937, 0},     {0x8813, 0},  {0x8814, 0},
                             {0x88d3, 0}}));
        // The same units of 32 and 16, but with the height in the upper half: 3 | 3 << 16 is
        // 0x30003. Adding the flags gives 0xa0030803.
        const uint32_t v = 0x30003u | 1u << 11 | 2u << 28 | 1u << 31;
        // Stops the test on a short list, since elements up to index 15 are read next.
        ASSERT_EQ(bin.size(), 16u);
        EXPECT_EQ(bin[0], (RegWrite{0x8231, v | 1u << 15}));
        EXPECT_EQ(bin[1], (RegWrite{0x8800, v}));
        EXPECT_EQ(bin[2], (RegWrite{0xb304, 0x30003}));
        // This register takes the size in pixels and not in units.
        EXPECT_EQ(bin[13], (RegWrite{0x8813, 96 | 48 << 16}));
        EXPECT_EQ(bin[15], (RegWrite{0x88d3, 0x30003}));
      }
      // The window offset is one bunch.
      ASSERT_EQ(offset.size(), 1u);
      EXPECT_EQ(offset[0].code, uint32_t(KO_CP_CONTEXT_REG_BUNCH));
      // The later generations write five registers where A6XX writes four, and differ from each
      // other only in the third address.
      const W want_offset = C == A6XX   ? W{{0x8890, xy}, {0x88d4, xy}, {0xb4d1, xy}, {0xb307, xy}}
                            : C == A7XX ? W{{0x8890, xy}, {0x88d4, xy}, {0xab21, xy}, {0xb307, xy}, {0xb2d1, xy}}
                                        : W{{0x8890, xy}, {0x88d4, xy}, {0xab07, xy}, {0xb307, xy}, {0xb2d1, xy}};
      EXPECT_EQ(reg_writes(offset), want_offset);
      // Must be if constexpr: it keeps the A6XX version of the function from being instantiated at
      // all.
      if constexpr (C != A6XX) {
        reset_stream();
        ko7_emit_sysmem_render_begin_regs<C>(cmd, &out);
        EXPECT_EQ(reg_writes(written()), (W{{0x8812, 0x3ff}, {0x88e4, 0}}));
      }
    });
  }
}

} // namespace

} // namespace render_mode_test
