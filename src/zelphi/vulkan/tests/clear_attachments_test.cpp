// vkCmdClearAttachments inside a pass set on the command buffer: what the
// render-pass stream runs when the pass is later rendered tiled and when
// it is rendered directly, and the clear draws and apron blits themselves.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "ko_pass_fixture.h"
#include "ko_test_util.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_subsampled.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace clear_attachments_test {

namespace {

// Records attachment clears and apron blits into a command buffer's draw stream, decodes the
// packets and compares them with expected registers, events and constants. A test starts a device,
// attaches views, and binds them as a one-subpass pass, in that order, since the binding copies
// the attachment count; the apron tests skip the binding. A recording helper returns just the
// packets its call added, still undecided between render modes, and a walk of that result picks
// the tiled or direct path. Pass, subpass and framebuffer are shared by pointer with the command
// state, so a test can alter them between recordings.
constexpr uint32_t CP_DRAW = 0x38, CP_COND = 0x47, CP_SET_DRAW_STATE = 0x43, CP_EVENT = 0x46, CP_WFI = 0x26;
constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, D = VK_IMAGE_ASPECT_DEPTH_BIT,
                             S = VK_IMAGE_ASPECT_STENCIL_BIT;

// Exact bits matter in the comparisons: constants are read back as raw words, and a negative zero
// must not pass for a positive one.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

// Green and blue stay zero from the empty initializer, so a cleared colour shows up in the
// constants as r, 0, 0, 1.
VkClearAttachment color_clear(uint32_t index, float r = 0.25f) {
  VkClearAttachment c = {C, index, {}};
  c.clearValue.color.float32[0] = r;
  c.clearValue.color.float32[3] = 1.0f;
  return c;
}
// Depth and stencil are both filled in whatever the aspects say, which lets a test show that the
// value of an unselected aspect is ignored.
VkClearAttachment ds_clear(VkImageAspectFlags aspects, float depth, uint32_t stencil = 0) {
  VkClearAttachment c = {aspects, 0, {}};
  c.clearValue.depthStencil = {depth, stencil};
  return c;
}
// The last two arguments are the first layer and the layer count, so box(0, 0, 4, 4, 1, 2) covers
// layers 1 and 2.
VkClearRect box(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t base = 0, uint32_t layers = 1) {
  return {{{x, y}, {w, h}}, base, layers};
}

class ClearAttachments : public KoPassCmd {
protected:
  // Colour references `colors` (attachment numbers) and the depth/stencil
  // attachment `ds` in layout `layout`.
  void bind(std::vector<uint32_t> colors, uint32_t ds = VK_ATTACHMENT_UNUSED, uint32_t layout = 0,
            uint32_t layers = 2) {
    // The count comes from the fixture, so attachments have to be in place before this runs.
    pass.attachment_count = pass.user_attachment_count = count;
    pass.attachments = atts;
    pass.subpass_count = 1;
    pass.subpasses = &sp;
    for (size_t k = 0; k < colors.size(); k++) color_refs[k].attachment = colors[k];
    sp.color_count = uint32_t(colors.size());
    sp.color_refs = color_refs;
    sp.depth_stencil_attachment = ds;
    // Zero would name attachment 0, so the absence of a shading-rate attachment has to be spelled
    // out.
    sp.shading_rate_attachment = VK_ATTACHMENT_UNUSED;
    sp.samples = 1;
    fb.width = 128, fb.height = 64, fb.layers = layers;
    // All tiling entries get the same 96x64 tile, two columns across the 128-pixel framebuffer, so
    // the choice of layout does not change the tile size.
    for (auto &row : fb.tiling)
      for (ko_tiling_config &t : row) t.tile_size.width = 96, t.tile_size.height = 64;
    fb.tiling_divisors = KO_TILING_DIVISORS;
    cmd->state.pass = &pass;
    cmd->state.subpass = &sp;
    cmd->state.framebuffer = &fb;
    cmd->state.attachments = views;
    cmd->state.render_areas[0] = {{0, 0}, {128, 64}};
    cmd->state.gmem_layout = layout;
    // Layout 2 is the unknown layout of the cases below. It has no tiling entry of its own here,
    // so the command state borrows the entry of layout 0.
    cmd->state.tiling = &fb.tiling[0][layout == 2 ? 0 : layout];
  }

  // The render-pass stream f records, undecided between the render modes.
  template <typename F> std::vector<DecodedPacket> raw(F f) {
    // Closing the stream first makes what was recorded earlier visible to the decoder, so the
    // packet count m marks where the new recording begins. After f has run, the whole stream is
    // decoded again and the first m packets are dropped.
    ko_cs_end(&cmd->draw_cs);
    const size_t m = decode_stream(&cmd->draw_cs).size();
    on_gen([&](auto g) { f(g); });
    ko_cs_end(&cmd->draw_cs);
    auto all = decode_stream(&cmd->draw_cs);
    // The minimum keeps the start iterator in range should the second decode hold fewer packets
    // than the first.
    return {all.begin() + std::min(m, all.size()), all.end()};
  }
  std::vector<DecodedPacket> clear(std::vector<VkClearAttachment> c, std::vector<VkClearRect> r) {
    // Through the device's table, as applications reach it.
    return raw([&](auto) {
      dev->vk.dispatch_table.CmdClearAttachments(cb(), uint32_t(c.size()), c.data(), uint32_t(r.size()), r.data());
    });
  }
  // Calls the clear draw directly, bypassing the choice between blits and draws that the API entry
  // point makes. The generation is a template argument, taken from the type of the tag that on_gen
  // passes.
  std::vector<DecodedPacket> draw_clear(std::vector<VkClearAttachment> c, std::vector<VkClearRect> r) {
    return raw([&](auto g) {
      ko_clear_sysmem_attachments<decltype(g)::value>(cmd, uint32_t(c.size()), c.data(), uint32_t(r.size()),
                                                      r.data());
    });
  }
  // The array belongs to the command buffer and grows over successive recordings, so tests compare
  // the count before and after a call.
  size_t patchpoints() const { return util_dynarray_num_elements(&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint); }
  // The first payload word of a conditional packet is its condition. The list keeps stream order,
  // which lets a test tell a tiled block followed by a direct one from a lone direct block.
  static std::vector<uint32_t> conds(const std::vector<DecodedPacket> &p) {
    std::vector<uint32_t> out;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_COND) out.push_back(d.payload[0]);
    return out;
  }
  // The event number sits in the low seven bits of the first word; the mask drops the flags above
  // it.
  static uint32_t blit_events(const std::vector<DecodedPacket> &p) {
    uint32_t n = 0;
    for (const DecodedPacket &d : p) n += d.type == 7 && d.code == CP_EVENT && (d.payload[0] & 0x7f) == 0x1e;
    return n;
  }
  // The vec4 constants loaded into the fragment stage.
  std::vector<uint32_t> fs_consts(const std::vector<DecodedPacket> &p) {
    std::vector<uint32_t> out;
    for (const StateLoad &s : state_loads(p)) {
      // Other state loads, such as those for the vertex stage, are passed over, leaving the
      // constants in stream order.
      if (s.opcode != 0x34 || s.block != 0xc || s.kind != 1) continue;
      // The load carries an address rather than the data, which lies in the sub-stream pool. An
      // address the pool does not know contributes nothing, and a unit is four words.
      const uint32_t *w = pool_words(&cmd->substream_cs, s.address);
      if (w) out.insert(out.end(), w, w + 4 * s.units);
    }
    return out;
  }
  // The hardware event this generation writes for `e`.
  uint32_t event_code(zp_gpu_event e) {
    // The event goes to the scratch stream, not the draw stream, so asking for its code leaves the
    // recording under test as it was.
    reset_stream();
    on_gen([&](auto g) { ko_emit_event_write<decltype(g)::value>(cmd, &out, e); });
    const auto ev = events(written());
    // With no event decoded, the marker value makes the caller's comparison fail instead of
    // reading the front of an empty vector.
    return ev.empty() ? 0xdeadbeef : ev.front();
  }
  // A register can be written several times in one recording; the final write is the one in force
  // at the end. The marker value stands for no write at all.
  uint32_t last(const std::vector<DecodedPacket> &p, uint32_t reg) {
    const auto v = writes_of(p, reg);
    return v.empty() ? 0xdeadbeef : v.back();
  }

};

// ---- The way a clear takes ----

TEST_F(ClearAttachments, WayChoice) {
  struct Case {
    const char *name, *gpu;
    uint32_t layout = 0;
    bool predication = false, custom_resolve = false, cond_load = false;
    enum { Generic, Both, DrawOnly } way;
  };
  // An unknown layout or active conditional rendering forces a draw even where the generic clear
  // exists. A custom resolve does so on the 630 but not on the 830. In the last row the
  // conditional load is on the depth attachment alone, yet the colour clear in the same call
  // becomes a draw too.
  const Case cases[] = {
      {"A6XX, nothing special", "630", 0, false, false, false, Case::Both},
      {"A7XX without generic clear", "740", 0, false, false, false, Case::Both},
      {"generic clear", "750", 0, false, false, false, Case::Generic},
      {"generic, layout unknown", "750", 2, false, false, false, Case::DrawOnly},
      {"generic, conditional rendering", "750", 0, true, false, false, Case::DrawOnly},
      {"layout unknown", "630", 2, false, false, false, Case::DrawOnly},
      {"conditional rendering", "740", 0, true, false, false, Case::DrawOnly},
      {"custom resolve", "830", 0, false, true, false, Case::Generic},
      {"custom resolve, no generic", "630", 0, false, true, false, Case::DrawOnly},
      {"conditional load on the second", "630", 0, false, false, true, Case::DrawOnly},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart(c.gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
    attach(1, {VK_FORMAT_D24_UNORM_S8_UINT, 128, 64}).cond_load_ok = c.cond_load;
    bind({0}, 1, c.layout);
    cmd->state.predication_active = c.predication;
    sp.custom_resolve = c.custom_resolve;
    // A pending flush is planted here so that the check after the switch can tell whether the
    // clear consumed it.
    cmd->state.renderpass_cache.due_bits |= KO_FLUSH_CACHE_INVALIDATE;
    const auto p = clear({color_clear(0), ds_clear(D, 0.5f)}, {box(0, 0, 16, 16)});
    // One recording is read twice, following the conditional blocks of one mode each time, so both
    // results come from the same packets.
    const auto tiled = walk(p, RenderMode::Tiled), direct = walk(p, RenderMode::Direct);
    switch (c.way) {
    case Case::Generic:
      // The same event blits in both modes, no draw.
      EXPECT_EQ(blit_events(tiled), 2u);
      EXPECT_EQ(blit_events(direct), 2u);
      EXPECT_EQ(count_op(direct, CP_DRAW), 0u);
      // The lone conditional block is for direct rendering; the blits themselves lie outside it
      // and run in both modes.
      EXPECT_EQ(conds(p), std::vector<uint32_t>{KO_COND_SYSMEM});
      break;
    case Case::Both:
      EXPECT_EQ(conds(p), (std::vector<uint32_t>{KO_COND_GMEM, KO_COND_SYSMEM}));
      EXPECT_EQ(blit_events(tiled), 2u);
      EXPECT_EQ(count_op(tiled, CP_DRAW), 0u);
      EXPECT_EQ(blit_events(direct), 0u);
      // One draw clears colour and depth together, where the blits need one event per attachment.
      EXPECT_EQ(count_op(direct, CP_DRAW), 1u);
      break;
    case Case::DrawOnly:
      // With no condition around it the draw runs in either mode, so the undecided stream can be
      // counted directly.
      EXPECT_TRUE(conds(p).empty());
      EXPECT_EQ(blit_events(p), 0u);
      EXPECT_EQ(count_op(p, CP_DRAW), 1u);
      break;
    }
    // Only the generic clear leaves the pending flushes to the next draw.
    EXPECT_EQ(bool(cmd->state.renderpass_cache.due_bits & KO_FLUSH_CACHE_INVALIDATE), c.way == Case::Generic);
    // The depth clear ends LRZ for the pass whichever way was taken.
    EXPECT_STREQ(cmd->state.rp.lrz_disable_reason, "CmdClearAttachments");
    EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_LRZ);
  }
}

TEST_F(ClearAttachments, WarningsAndEmptyRects) {
  start("630");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  attach(1, {VK_FORMAT_D16_UNORM, 128, 64});
  bind({0}, 1);
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  ko_env.debug.store(saved_debug | KO_DEBUG_PERF);
  // The log is not emptied between calls, so these counts accumulate: the swap message stands at 0
  // after the one-rectangle clear and at 1 after the two-rectangle clear.
  auto count_lines = [&](const char *text) {
    size_t n = 0;
    for (const std::string &l : log) n += l.find(text) != std::string::npos;
    return n;
  };
  clear({color_clear(0)}, {box(0, 0, 4, 4)});
  EXPECT_EQ(count_lines("TODO: Swap"), 0u);
  clear({color_clear(0)}, {box(0, 0, 4, 4), box(8, 8, 4, 4)});
  EXPECT_EQ(count_lines("TODO: Swap"), 1u);
  // Two depth entries, two disables.
  clear({ds_clear(D, 0.0f), ds_clear(D | S, 1.0f)}, {box(0, 0, 4, 4)});
  // The colour clears before this add no such line, so both come from the two depth entries of a
  // single call.
  EXPECT_EQ(count_lines("Disabling LRZ because 'CmdClearAttachments'"), 2u);
  capture.remove();

  // Without rectangles the tiled block vanishes; the draw's state remains.
  const auto p = clear({color_clear(0)}, {});
  EXPECT_EQ(conds(p), std::vector<uint32_t>{KO_COND_SYSMEM});
  EXPECT_EQ(count_op(p, CP_DRAW), 0u);
  EXPECT_EQ(count_op(p, CP_SET_DRAW_STATE), 1u);
}

// A tiled clear with and without a density map.
TEST_F(ClearAttachments, GmemBlockScissorAndPatchpoints) {
  start("740");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64, 1, 2});
  bind({0});
  auto tiled = walk(clear({color_clear(0)}, {box(3, 5, 10, 7, 0, 2)}), RenderMode::Tiled);
  // The scissor corners are inclusive and pack x low and y high. The box at (3, 5) of size 10x7
  // ends at 3 + 10 - 1 = 12 and 5 + 7 - 1 = 11.
  EXPECT_EQ(writes_of(tiled, 0x88d1), std::vector<uint32_t>{3 | 5 << 16});
  EXPECT_EQ(writes_of(tiled, 0x88d2), std::vector<uint32_t>{12 | 11 << 16});
  EXPECT_EQ(blit_events(tiled), 2u); // two layers
  EXPECT_EQ(events(tiled).back(), 0x1fu); // the group is closed

  // The command state points at this pass, so the change takes effect without binding again.
  pass.uses_density_map = true;
  size_t before = patchpoints();
  clear({color_clear(0)}, {box(0, 0, 4, 4), box(8, 8, 4, 4)});
  // Tiled: one per rectangle; the clear draw adds one per rectangle too.
  EXPECT_EQ(patchpoints() - before, 2u + 2u);
  // Views are counted by the bits set, not by the highest one: 0b101 gives two views, hence 2 * 2
  // patchpoints for the blits and 2 * 2 for the draws.
  sp.view_mask = 0b101;
  before = patchpoints();
  clear({color_clear(0)}, {box(0, 0, 4, 4), box(8, 8, 4, 4)});
  EXPECT_EQ(patchpoints() - before, 2u * 2u + 2u * 2u);
}

// ---- The generic clear ----

TEST_F(ClearAttachments, GenericClear) {
  start("750");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  attach(1, {VK_FORMAT_D32_SFLOAT_S8_UINT, 128, 64});
  bind({0}, 1);
  const auto p = clear({color_clear(0), ds_clear(D, -1.0f)}, {box(0, 0, 16, 16)});
  const auto direct = walk(p, RenderMode::Direct), tiled = walk(p, RenderMode::Tiled);
  // Direct rendering first cleans the caches the pass's draws filled.
  EXPECT_EQ(events(direct), (std::vector<uint32_t>{0x1d, 0x1c, 0x1e, 0x1e, 0x1f}));
  EXPECT_EQ(events(tiled), (std::vector<uint32_t>{0x1e, 0x1e, 0x1f}));
  EXPECT_EQ(count_op(direct, CP_WFI) - count_op(tiled, CP_WFI), 1u);
  std::vector<uint32_t> ids;
  // Bits 12 to 15 name the blit's target: 0 for the first colour attachment, 8 for depth.
  for (uint32_t v : writes_of(p, 0x88e3)) ids.push_back((v >> 12) & 0xf);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 8}));
  // Negative depth clears to zero.
  EXPECT_EQ(writes_of(p, 0x88df).back(), 0u);

  // Density map: a patchpoint per rectangle, or per rectangle, attachment
  // and view with a view mask.
  pass.uses_density_map = true;
  size_t before = patchpoints();
  clear({color_clear(0), ds_clear(D, 0.0f)}, {box(0, 0, 4, 4), box(8, 8, 4, 4)});
  // Two rectangles times two attachments make 4 patchpoints, and the two views below double that
  // to 8. No clear draw is recorded on this path, so none are added for it.
  EXPECT_EQ(patchpoints() - before, 2u * 2u);
  sp.view_mask = 0b11;
  before = patchpoints();
  clear({color_clear(0), ds_clear(D, 0.0f)}, {box(0, 0, 4, 4), box(8, 8, 4, 4)});
  EXPECT_EQ(patchpoints() - before, 2u * 2u * 2u);
}

// ---- Clear draws ----

TEST_F(ClearAttachments, DrawStateAndDepthStencil) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
    attach(1, {VK_FORMAT_D24_UNORM_S8_UINT, 128, 64});
    bind({0}, 1);
    const bool a8 = gen() == A8XX;
    // The depth of 0.75 must have no effect because only stencil is selected, and the stencil
    // value is deliberately wider than eight bits.
    const auto p = draw_clear({ds_clear(S, 0.75f, 0x1ff)}, {box(0, 0, 8, 8)});
    // Every group but the two render-mode groups is disabled.
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_SET_DRAW_STATE) {
        const auto entries = draw_state_entries(d);
        // The two render-mode groups, 15 and 16, are absent from the list rather than disabled in
        // it.
        ASSERT_EQ(entries.size(), 30u);
        for (const DrawStateEntry &e : entries) {
          EXPECT_TRUE(e.disabled());
          EXPECT_NE(e.id(), 15u);
          EXPECT_NE(e.id(), 16u);
        }
      }
    // The clear has switched off the draw-state groups, so later draws need the flag to set them
    // up again.
    EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_DRAW_STATE);
    const uint32_t depth_base = gen() == A6XX ? 0x1c : gen() == A7XX ? 0x3c : 0x13c;
    // A stencil-only clear leaves the two low bits of this register zero; the depth clear at the
    // end of the loop sets them, giving the base plus 3.
    EXPECT_EQ(last(p, 0x8871), depth_base);
    EXPECT_EQ(last(p, 0x8880), 0x8701u);
    EXPECT_EQ(last(p, a8 ? 0x8087 : 0x8115), 1u);
    EXPECT_EQ(last(p, 0x8887), 0xffu);
    EXPECT_EQ(last(p, 0xa98b), 0u);
    EXPECT_TRUE(fs_consts(p).empty());
    const auto v = vs_consts(p, 0);
    ASSERT_EQ(v.size(), 1u);
    // A draw's two vec4s are left, top, depth, layer and then right, bottom, depth, 1. Depth is
    // zero here since the 0.75 was not selected.
    EXPECT_EQ(v[0], (std::vector<float>{0, 0, 0, 0, 8, 8, 0, 1}));
    EXPECT_EQ(count_op(p, 0x1a), 0u); // draw predication left alone
    if (a8) EXPECT_EQ(last(p, 0x8230), 0u);
    else EXPECT_EQ(last(p, 0x80a0), 2u);

    const auto z = draw_clear({ds_clear(D, 0.5f)}, {box(0, 0, 8, 8)});
    EXPECT_EQ(last(z, 0x8871), depth_base + 3);
    EXPECT_EQ(last(z, 0x8880), 0x8700u);
  }
}

TEST_F(ClearAttachments, ColorSlotsAndSkips) {
  start("830");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  attach(1, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  bind({0, 1, VK_ATTACHMENT_UNUSED});
  // Only an entry whose reference is unused: nothing at all.
  EXPECT_TRUE(draw_clear({color_clear(2)}, {box(0, 0, 4, 4)}).empty());

  uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
  // Colour attachment 1 now goes to output slot 3. The write masks hold four bits per slot, so
  // slot 3 is 0xf << 12 = 0xf000.
  map[1] = 3;
  auto p = draw_clear({color_clear(1, 0.5f)}, {box(0, 0, 4, 4)});
  EXPECT_EQ(last(p, 0xa98b), 0xf000u);
  EXPECT_EQ(last(p, 0x880d), 0xf000u);
  // The constants are packed: slot 3 is the only one cleared, and its colour comes first with no
  // padding for slots 0 to 2.
  EXPECT_EQ(fs_consts(p), (std::vector<uint32_t>{fbits(0.5f), 0, 0, fbits(1.0f)}));
  // Render-target controls cover the subpass's three attachments only.
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(writes_of(p, 0x8820 + 8 * i), std::vector<uint32_t>{0}) << i;
  // 0x8838 is 0x8820 + 8 * 3, the control of a fourth target, which this three-attachment subpass
  // does not have.
  EXPECT_TRUE(writes_of(p, 0x8838).empty());
  EXPECT_EQ(writes_of(p, 0xaa04), std::vector<uint32_t>{0});

  // Slot order decides the constants' order, not entry order.
  map[1] = 1;
  p = draw_clear({color_clear(1, 0.5f), color_clear(0, 0.25f)}, {box(0, 0, 4, 4)});
  EXPECT_EQ(fs_consts(p), (std::vector<uint32_t>{fbits(0.25f), 0, 0, fbits(1.0f), fbits(0.5f), 0, 0, fbits(1.0f)}));
  // A cleared target has four bits set in its control, 7 to 10, where the uncleared ones above had
  // 0.
  EXPECT_EQ(writes_of(p, 0x8820), std::vector<uint32_t>{0x780});
  EXPECT_EQ(writes_of(p, 0x8828), std::vector<uint32_t>{0x780});

  // A location outside the eight slots clears nothing.
  for (uint8_t loc : {uint8_t(8), uint8_t(255)}) {
    // At four bits per slot a 32-bit mask ends with slot 7; slot 8 would start at bit 32.
    map[1] = loc;
    EXPECT_TRUE(draw_clear({color_clear(1)}, {box(0, 0, 4, 4)}).empty()) << int(loc);
  }
}

TEST_F(ClearAttachments, D16DepthQuantized) {
  start("740");
  attach(0, {VK_FORMAT_D16_UNORM, 128, 64});
  // There are no colour references; the depth attachment is number 0.
  bind({}, 0);
  // Depth is rounded to a step the format can store: 0.5 * 65535 = 32767.5 becomes 32768. Values
  // above 1 clamp to 1, while negative values and NaN become positive zero.
  const struct {
    float in, out;
  } cases[] = {{0.5f, float(32768.0 / 65535.0)}, {2.0f, 1.0f}, {NAN, 0.0f}, {-1.0f, 0.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const auto v = vs_consts(draw_clear({ds_clear(D, c.in)}, {box(0, 0, 4, 4)}), 0);
    ASSERT_EQ(v.size(), 1u);
    // Elements 2 and 6 are the depths of the two corners, which must agree for the rectangle to be
    // flat.
    EXPECT_EQ(fbits(v[0][2]), fbits(c.out));
    EXPECT_EQ(fbits(v[0][6]), fbits(c.out));
  }
}

TEST_F(ClearAttachments, DrawsPerRectangleAndLayer) {
  start("740");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64, 1, 4});
  bind({0}, VK_ATTACHMENT_UNUSED, 0, 4);
  auto p = draw_clear({color_clear(0)}, {box(0, 0, 4, 4, 0, 2), box(-2, 8, 4, 4, 1, 2), box(8, 8, 4, 4, 2, 2)});
  EXPECT_EQ(count_op(p, CP_DRAW), 6u);
  for (const DecodedPacket &d : p)
    if (d.type == 7 && d.code == CP_DRAW) {
      // One instance of two vertices: the rectangle is given by two opposite corners.
      EXPECT_EQ(d.payload, (std::vector<uint32_t>{0x188, 1, 2}));
    }
  auto v = vs_consts(p, 0);
  ASSERT_EQ(v.size(), 6u);
  // Rectangle 2, layer 2: signed left edge, layer as integer bits.
  EXPECT_EQ(v[3][0], -2.0f);
  EXPECT_EQ(v[3][4], 2.0f);
  EXPECT_EQ(fbits(v[3][3]), 2u);
  EXPECT_EQ(v[3][7], 1.0f);

  sp.view_mask = 0b11;
  p = draw_clear({color_clear(0)}, {box(0, 0, 4, 4, 0, 4), box(8, 8, 4, 4, 0, 4)});
  // With a view mask the views replace the layer range: two rectangles times two views make 4
  // draws, though the rectangles list four layers.
  EXPECT_EQ(count_op(p, CP_DRAW), 4u);
}

TEST_F(ClearAttachments, DensityMapCoordinates) {
  start("740");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  bind({0});
  pass.uses_density_map = true;
  ko_tile_config tile = {};
  // A fragment area of 2x2 halves the coordinates; the bin and its hardware position both start at
  // the origin, so no offset enters the numbers below.
  tile.frag_area[0] = {2, 2};
  const VkRect2D bin = {{0, 0}, {64, 64}};
  const VkOffset2D hw[1] = {{0, 0}};
  for (bool custom : {false, true}) {
    SCOPED_TRACE(custom);
    sp.custom_resolve = custom;
    const size_t before = patchpoints();
    const auto p = draw_clear({color_clear(0)}, {box(3, 5, 10, 7)});
    ASSERT_EQ(patchpoints() - before, 1u);
    // What is recorded is the unscaled rectangle.
    const auto v = vs_consts(p, 0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], (std::vector<float>{3, 5, 0, 0, 13, 12, 0, 1}));
    const auto &pp = *util_dynarray_top_ptr(&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint);
    EXPECT_EQ(pp.size, 4u);
    EXPECT_EQ(pp.flags, 0u); // patched in the binning pass as well
    for (bool binning : {false, true}) {
      reset_stream();
      pp.apply(cmd, &out, pp.data, {0, 0}, hw, 1, &tile, &bin, binning);
      // Patching has to fill exactly the recorded size, four words, so that it can overwrite the
      // packet without touching what follows.
      ASSERT_EQ(out.cur - words, 4);
      const auto bv = vs_consts(written(), 0);
      ASSERT_EQ(bv.size(), 1u);
      // A custom resolve renders unscaled, so outside binning the rectangle stays as recorded.
      // Otherwise it is halved and rounded outwards to keep its edges covered: 3 / 2 and 5 / 2 go
      // down to 1 and 2, 13 / 2 goes up to 7, and 12 / 2 is 6.
      if (custom && !binning)
        EXPECT_EQ(bv[0], (std::vector<float>{3, 5, 0, 0, 13, 12, 0, 1}));
      else
        EXPECT_EQ(bv[0], (std::vector<float>{1, 2, 0, 0, 7, 6, 0, 1}));
    }
  }
}

TEST_F(ClearAttachments, PrimitiveCountersPaused) {
  start("740");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  bind({0});
  // A primitive query begun outside the pass is still counting, so the clear's own primitives must
  // be kept out of it: the counters stop before the draw and start again after it.
  cmd->state.prims_generated_query_outside_pass = true;
  const auto p = draw_clear({color_clear(0)}, {box(0, 0, 4, 4)});
  const auto ev = events(p);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front(), event_code(ZP_EVENT_PRIMITIVE_CTRS_STOP));
  EXPECT_EQ(ev.back(), event_code(ZP_EVENT_PRIMITIVE_CTRS_START));
  // The register is raised for the clear and put back to 0 afterwards.
  EXPECT_EQ(writes_of(p, 0x8891), (std::vector<uint32_t>{1, 0}));
}

// ---- Aprons ----

class Aprons : public ClearAttachments {};

TEST_F(Aprons, OneDrawPerLayer) {
  start("740");
  attach(0, {VK_FORMAT_R8G8B8A8_UNORM, 128, 64});
  // Destinations are an offset and a size, while sources are two corners. The second destination
  // starts at a negative x, so signed offsets have to survive the upload.
  const VkRect2D dst[3] = {{{0, 0}, {4, 2}}, {{-1, 8}, {2, 3}}, {{16, 0}, {1, 64}}};
  const ko_rect2d_float src[3] = {{0, 2, 4, 3}, {1, 8, 2, 11}, {15, 0, 16, 64}};
  const auto p = raw([&](auto g) {
    ko_blit_subsampled_apron<decltype(g)::value>(cmd, &cmd->draw_cs, views[0], false, false, 0, dst, src, 3);
  });
  ASSERT_EQ(count_op(p, CP_DRAW), 1u);
  for (const DecodedPacket &d : p)
    if (d.type == 7 && d.code == CP_DRAW) {
      // All three rectangles share one draw at two vertices apiece.
      EXPECT_EQ(d.payload[2], 6u);
    }
  // The rectangle list: one inline uniform-buffer descriptor.
  const DecodedPacket *ubo = nullptr;
  for (const DecodedPacket &d : p)
    if (d.type == 7 && d.code == 0x32 && d.payload.size() == 5) ubo = &d;
  ASSERT_NE(ubo, nullptr);
  EXPECT_EQ(ubo->payload[0], 0x00608000u);
  // The last word is split: bits 18 and up hold a size of 3, matching the three rectangles, and
  // the bits below are the high part of the address.
  EXPECT_EQ(ubo->payload[4] >> 18, 3u);
  const uint64_t va = ubo->payload[3] | uint64_t(ubo->payload[4] & 0x3ffff) << 32;
  const uint32_t *w = pool_words(&cmd->substream_cs, va);
  ASSERT_NE(w, nullptr);
  float f[24];
  memcpy(f, w, sizeof f);
  // A rectangle takes eight floats: destination start, source start, destination end, source end.
  // For the second, the destination ends at -1 + 2 = 1 and 8 + 3 = 11.
  EXPECT_EQ(std::vector<float>(f + 8, f + 16), (std::vector<float>{-1, 8, 1, 8, 1, 11, 2, 11}));
  EXPECT_EQ(std::vector<float>(f, f + 8), (std::vector<float>{0, 0, 0, 2, 4, 2, 4, 3}));
  EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);

  // A failed upload is the recording's error, and no rectangle list is loaded.
  cmd->substream_cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  const auto q = raw([&](auto g) {
    ko_blit_subsampled_apron<decltype(g)::value>(cmd, &cmd->draw_cs, views[0], false, false, 0, dst, src, 3);
  });
  EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  for (const DecodedPacket &d : q) EXPECT_FALSE(d.type == 7 && d.code == 0x32 && d.payload.size() == 5);
}

TEST_F(Aprons, SeparateStencilPlane) {
  start("740");
  attach(0, {VK_FORMAT_D32_SFLOAT_S8_UINT, 128, 64});
  const VkRect2D dst[1] = {{{0, 0}, {4, 2}}};
  const ko_rect2d_float src[1] = {{0, 2, 4, 3}};
  auto blit = [&](bool depth, bool stencil) {
    return raw([&](auto g) {
      ko_blit_subsampled_apron<decltype(g)::value>(cmd, &cmd->draw_cs, views[0], depth, stencil, 0, dst, src, 1);
    });
  };
  // Depth and stencil lie in separate planes of this format, so storing both takes one draw for
  // each.
  EXPECT_EQ(count_op(blit(true, true), CP_DRAW), 2u);
  // Only the stencil stored: one blit into the stencil plane.
  const auto p = blit(false, true);
  EXPECT_EQ(count_op(p, CP_DRAW), 1u);
  bool stencil_base = false, depth_base = false;
  for (const RegWrite &w : reg_writes(p)) {
    // The plane is recognised by the low 32 bits of its base address in any register write,
    // without relying on a particular register.
    stencil_base |= w.value == uint32_t(views[0]->stencil_view->base_address);
    depth_base |= w.value == uint32_t(views[0]->depth_view->base_address);
  }
  EXPECT_FALSE(depth_base);
  EXPECT_TRUE(stencil_base);
}

} // namespace

} // namespace clear_attachments_test
