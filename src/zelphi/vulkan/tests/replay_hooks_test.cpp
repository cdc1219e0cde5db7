// What the render-pass replay writes around the recorded body, on every
// generation: the LRZ packets of each mode, trace markers, the metadata and
// aprons of subsampled attachments, and the failures that end a replay.
#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "ko_image_fixture.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_subsampled.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace replay_hooks_test {

namespace {

constexpr auto CLEAR = VK_ATTACHMENT_LOAD_OP_CLEAR;
constexpr auto LOAD = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr VkFormat DEPTH = VK_FORMAT_D32_SFLOAT, COLOR = VK_FORMAT_R8G8B8A8_UNORM;

class ReplayHooks : public KoImageCmd {
protected:
  void TearDown() override {
    if (dev) {
      VkDevice d = ko_device_to_handle(dev);
      if (fb) ko_DestroyFramebuffer(d, fb, nullptr);
      if (rp) ko_DestroyRenderPass(d, rp, nullptr);
      for (VkImageView v : views) ko_DestroyImageView(d, v, nullptr);
      for (VkImage i : images) ko_DestroyImage(d, i, nullptr);
      for (VkDeviceMemory m : memories) dev->vk.dispatch_table.FreeMemory(d, m, nullptr);
    }
    views.clear(), images.clear(), memories.clear();
    fb = VK_NULL_HANDLE, rp = VK_NULL_HANDLE;
    KoCmd::TearDown();
  }

  // Creates `img`'s host-visible memory and binds it; both are destroyed at
  // tear-down.
  void bind_memory(VkImage img) {
    VkDevice d = ko_device_to_handle(dev);
    images.push_back(img);
    VkMemoryRequirements req;
    dev->vk.dispatch_table.GetImageMemoryRequirements(d, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, host_visible_type()};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(dev->vk.dispatch_table.AllocateMemory(d, &ai, nullptr, &mem), VK_SUCCESS);
    memories.push_back(mem);
    VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, img, mem, 0};
    EXPECT_EQ(ko_BindImageMemory2(d, 1, &bind), VK_SUCCESS);
  }

  // A view of an image bound to host-visible memory, so that replays
  // touching it run on the simulated GPU.
  ko_image_view *bound_view(VkFormat f, uint32_t w, uint32_t h, VkImageCreateFlags flags = 0, uint32_t samples = 1) {
    VkDevice d = ko_device_to_handle(dev);
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.flags = flags;
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = f;
    i.extent = {w, h, 1};
    i.mipLevels = i.arrayLayers = 1;
    i.samples = VkSampleCountFlagBits(samples);
    const bool ds = vk_format_aspects(f) & VK_IMAGE_ASPECT_DEPTH_BIT;
    i.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
              (ds ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    // Uncompressed: the simulated GPU does not model UBWC.
    VkImageCompressionControlEXT plain = {VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT, nullptr,
                                          VK_IMAGE_COMPRESSION_DISABLED_EXT, 0, nullptr};
    i.pNext = &plain;
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(d, &i, nullptr, &img), VK_SUCCESS);
    bind_memory(img);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img, VK_IMAGE_VIEW_TYPE_2D, f,
                                {}, {vk_format_aspects(f), 0, 1, 0, 1}};
    VkImageView v = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImageView(d, &vi, nullptr, &v), VK_SUCCESS);
    views.push_back(v);
    return ko_image_view_from_handle(v);
  }

  static VkAttachmentDescription2 attachment(VkFormat f, VkAttachmentLoadOp load,
                                             VkAttachmentStoreOp store = VK_ATTACHMENT_STORE_OP_STORE,
                                             uint32_t samples = 1) {
    VkAttachmentDescription2 x = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
    x.format = f;
    x.samples = VkSampleCountFlagBits(samples);
    x.loadOp = load, x.storeOp = store;
    x.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE, x.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    x.initialLayout = x.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    return x;
  }

  // Begins a pass of one subpass drawing a colour attachment and, when
  // `depth` is set, a depth attachment loaded or cleared that way; the
  // replay's packets are those written after this.
  void begin(bool depth, VkAttachmentLoadOp depth_load = CLEAR, VkAttachmentLoadOp color_load = CLEAR,
             uint32_t w = 256, uint32_t h = 256) {
    VkDevice d = ko_device_to_handle(dev);
    color_view = bound_view(COLOR, w, h);
    depth_view = depth ? bound_view(DEPTH, w, h) : nullptr;
    const VkAttachmentDescription2 a[2] = {attachment(COLOR, color_load), attachment(DEPTH, depth_load)};
    VkAttachmentReference2 refs[2] = {
        {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_ASPECT_COLOR_BIT},
        {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 1, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_ASPECT_DEPTH_BIT}};
    VkSubpassDescription2 s = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = 1, s.pColorAttachments = &refs[0];
    if (depth) s.pDepthStencilAttachment = &refs[1];
    VkRenderPassCreateInfo2 ri = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    ri.attachmentCount = depth ? 2 : 1, ri.pAttachments = a, ri.subpassCount = 1, ri.pSubpasses = &s;
    ASSERT_EQ(ko_CreateRenderPass2(d, &ri, nullptr, &rp), VK_SUCCESS);
    VkImageView vh[2] = {ko_image_view_to_handle(color_view),
                         depth ? ko_image_view_to_handle(const_cast<ko_image_view *>(depth_view)) : VK_NULL_HANDLE};
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, rp, ri.attachmentCount, vh,
                                  w, h, 1};
    ASSERT_EQ(ko_CreateFramebuffer(d, &fi, nullptr, &fb), VK_SUCCESS);
    VkClearValue clears[2] = {};
    clears[1].depthStencil.depth = 1.0f;
    VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, fb, {{0, 0}, {w, h}}, 2,
                                clears};
    const VkSubpassBeginInfo sbi = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    ko_CmdBeginRenderPass2(cb(), &bi, &sbi);
    const ko_tiling_config *t = cmd->state.tiling;
    bins = t ? t->vsc.tile_grid.width * t->vsc.tile_grid.height : 0;
    before = mark();
  }

  // Ends the pass in the given mode and returns what the replay wrote.
  std::vector<DecodedPacket> end(bool tiled) {
    ko_env.debug.store(saved_debug | (tiled ? KO_DEBUG_GMEM : KO_DEBUG_SYSMEM));
    const VkSubpassEndInfo sei = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    ko_CmdEndRenderPass2(cb(), &sei);
    ko_env.debug.store(saved_debug);
    return since(before);
  }

  // The LRZ packets among `p`: the LRZ registers (the buffer by its base),
  // LRZ events, the LRZ blocks, the 0x39 packets of LRZ (concurrent
  // binning's write the other pseudo-register, 4), fast-clear events and 2D
  // blits.
  std::vector<Op> lrz_ops(const std::vector<DecodedPacket> &p) const {
    const std::set<uint32_t> regs = {cntl(), 0x810b, KO_LRZ_DEPTH_VIEW, base(), clear_depth()};
    std::vector<Op> out;
    for (const DecodedPacket &d : p) {
      if (d.type == 7 && d.code == KO_CP_COND_REG_EXEC && (d.payload[0] == 0x10080000 || d.payload[0] == 0x10140000))
        out.push_back({0x47, d.payload[0]});
      else if (d.type == 7 && d.code == 0x39 && d.payload.size() > 1 && !(d.payload.size() == 3 && d.payload[1] == 4))
        // neither a bin's load/store test nor a concurrent-binning pseudo register
        out.push_back({0x39, d.payload.back()});
      else if (d.type == 7 && d.code == 0x46 && d.payload.size() == 1 && d.payload[0] >= 0x24 && d.payload[0] <= 0x26)
        out.push_back(ev(d.payload[0]));
      else if (d.type == 7 && d.code == 0x46 && d.payload[0] == 0x00080001)
        out.push_back({0x46, 0x00080001});
      else if (d.type == 7 && d.code == 0x2c)
        out.push_back(op(0x2c));
      else
        for (const RegWrite &w : reg_writes({d}))
          if (regs.count(w.reg)) out.push_back(rg(w.reg, w.value));
    }
    return out;
  }

  uint32_t cntl() const { return gen() == A8XX ? 0x8212 : 0x8100; }
  uint32_t base() const { return gen() == A8XX ? 0x8104 : 0x8103; }
  uint32_t clear_depth() const { return gen() == A8XX ? 0x810d : 0x8111; }
  Op buf(const ko_image_view *v) const {
    return rg(base(), v ? uint32_t(v->image->iova + v->image->lrz_layout.lrz_offset) : 0);
  }
  Op view_reg(uint32_t v) const { return rg(KO_LRZ_DEPTH_VIEW, v); }
  uint32_t word() const { return depth_view->view.depth_view_word; }
  // The control register and, on A7XX+, the tracking register.
  void control(std::vector<Op> &v, uint32_t c, uint32_t tracking) const {
    v.push_back(rg(cntl(), c));
    if (gen() != A6XX) v.push_back(rg(0x810b, tracking));
  }

  VkRenderPass rp = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
  std::vector<VkDeviceMemory> memories;
  ko_image_view *color_view = nullptr;
  const ko_image_view *depth_view = nullptr;
  uint32_t bins = 0;
  size_t before = 0;
  zp_dev_info info_copy = {}; // an altered GPU description, for the device's life
};

const Op FLUSH = ev(0x26), LRZ_CLEAR = ev(0x25), INVALIDATE = ev(0x24);

// The text of a trace marker (a no-op packet with a tag and a text), else
// empty.
std::string marker_text(const DecodedPacket &d) {
  if (d.type != 7 || d.code != KO_CP_NOP || d.payload.size() < 2) return {};
  const char *text = reinterpret_cast<const char *>(d.payload.data() + 1);
  return std::string(text, strnlen(text, (d.payload.size() - 1) * 4));
}

// Without a depth attachment nothing is bound: each tile writes the buffer
// registers as zeros and the end turns LRZ off and flushes.
TEST_F(ReplayHooks, PassWithoutLrzAttachment) {
  for (const char *gpu : {"630", "740", "830"})
    for (bool tiled : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      restart(gpu);
      begin(false);
      ASSERT_GT(bins, 0u);
      std::vector<Op> want;
      const bool a6xx = gen() == A6XX;
      if (tiled) {
        if (!a6xx) want.push_back({0x39, 0x20});
        for (uint32_t b = 0; b < bins; b++) want.push_back(buf(nullptr));
      }
      // A7XX+ end a direct pass through the tiling end as well (LRZ feedback).
      if (tiled || !a6xx) control(want, 0, 0);
      want.push_back(FLUSH);
      EXPECT_EQ(lrz_ops(end(tiled)), want);
    }
}

// The tiling end of a cleared pass: bound, enabled with the GPU's tracking
// and fast clear; a pass whose LRZ was disabled during recording also
// leaves the invalid-view marker and the clear event before the flush. A
// GPU without tracking only turns LRZ off.
TEST_F(ReplayHooks, TilingEndAfterADisable) {
  for (const char *gpu : {"630", "650", "740", "830"})
    for (bool disabled : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (disabled ? " disabled" : ""));
      restart(gpu);
      begin(true);
      ASSERT_TRUE(cmd->state.lrz.flags & KO_LRZ_VALID);
      if (disabled) on_gen([&](auto c) { ko_lrz_disable_during_renderpass<c()>(cmd, "recorded reason"); });
      const auto ops = lrz_ops(end(true));
      std::vector<Op> want;
      if (pdev->info->has_lrz_dir_tracking) {
        want = {buf(depth_view), view_reg(word())};
        if (gen() == A6XX)
          want.push_back(rg(cntl(), 1 | 8 | 0x200)); // enable, fast clear, tracking
        else
          control(want, 1, 3);
        if (disabled) want.insert(want.end(), {view_reg(KO_LRZ_INVALID_VIEW), LRZ_CLEAR});
      } else {
        control(want, 0, 0);
      }
      want.push_back(FLUSH);
      ASSERT_GE(ops.size(), want.size());
      EXPECT_EQ(std::vector<Op>(ops.end() - want.size(), ops.end()), want);
    }
}

// Kept contents: the tiling begin binds the view and clears nothing, and no
// tile forgets the buffer in the first-tile block.
TEST_F(ReplayHooks, KeptContentsAreNotCleared) {
  for (const char *gpu : {"650", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    begin(true, LOAD);
    ASSERT_TRUE(cmd->state.lrz.flags & KO_LRZ_KEEPS_CONTENTS);
    const auto ops = lrz_ops(end(true));
    std::vector<Op> want = {buf(depth_view), view_reg(word())};
    if (gen() != A6XX) want.push_back({0x39, 0x20});
    for (uint32_t b = 0; b < bins; b++) {
      want.push_back(buf(depth_view));
      if (gen() != A6XX) want.push_back({0x39, 0});
      want.push_back(view_reg(word()));
    }
    ASSERT_GE(ops.size(), want.size());
    EXPECT_EQ(std::vector<Op>(ops.begin(), ops.begin() + want.size()), want);
  }
}

// A cleared pass forgets what the buffer held in tiles where the visibility
// thread has not yet: a block in a block around the invalidate event.
TEST_F(ReplayHooks, ClearedPassTilesInvalidateInTheFirstTileBlock) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    begin(true);
    const auto ops = lrz_ops(end(true));
    const std::vector<Op> tile = {buf(depth_view), {0x47, 0x10080000}, {0x47, 0x10140000}, INVALIDATE,
                                  {0x39, 0},       view_reg(word())};
    size_t found = 0;
    for (size_t i = 0; i + tile.size() <= ops.size(); i++)
      found += std::equal(tile.begin(), tile.end(), ops.begin() + i);
    EXPECT_EQ(found, bins);
    // The begin binds, forgets in the visibility block and clears.
    ASSERT_GE(ops.size(), 5u);
    EXPECT_EQ(std::vector<Op>(ops.begin(), ops.begin() + 5),
              (std::vector<Op>{buf(depth_view), {0x47, 0x10080000}, INVALIDATE, view_reg(word()), rg(cntl(), 1)}));
  }
}

// Direct rendering without direction tracking clears the buffer at begin
// (630: a 2D blit); with tracking and without LRZ feedback the buffer is
// invalidated and the view cleared, and the end only flushes.
TEST_F(ReplayHooks, DirectBegin) {
  for (const char *gpu : {"630", "650", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    // A description with tracking but without feedback, as a feature
    // override gives.
    info_copy = *pdev->info;
    info_copy.has_lrz_feedback = false;
    pdev->info = &info_copy;
    begin(true);
    const auto ops = lrz_ops(end(false));
    std::vector<Op> want = {buf(depth_view)};
    if (!pdev->info->has_lrz_dir_tracking) {
      want.push_back(op(0x2c));
    } else {
      want.push_back(view_reg(KO_LRZ_INVALID_VIEW));
      control(want, gen() == A6XX ? 0x201 : 1, 1);
      want.insert(want.end(), {LRZ_CLEAR, FLUSH, view_reg(0)});
    }
    want.push_back(FLUSH);
    EXPECT_EQ(ops, want);
  }
}

// The render-backend part of a direct pass on A7XX+ with kept contents
// reloads the clear depth from the fast-clear area: the 0x44 condition
// covers the first load and the no-op header, which swallows the second.
TEST_F(ReplayHooks, KeptContentsReloadTheClearDepth) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    begin(true, LOAD);
    const size_t m = mark();
    on_gen([&](auto c) {
      if constexpr (c() != A6XX) ko_lrz_before_sysmem_br<c()>(cmd, &cmd->cs);
    });
    const auto p = since(m);
    const uint64_t fc = depth_view->image->iova + depth_view->image->lrz_layout.lrz_fc_offset;
    auto lo = [](uint64_t a) { return uint32_t(a); };
    auto hi = [](uint64_t a) { return uint32_t(a >> 32); };
    ASSERT_EQ(p.size(), 9u);
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{0x00080001, lo(fc), hi(fc)}));
    EXPECT_EQ(p[1].code, uint32_t(KO_CP_CONTEXT_REG_BUNCH));
    EXPECT_EQ(reg_writes({p[2]}), (std::vector<RegWrite>{{KO_LRZ_DEPTH_VIEW, word()}}));
    EXPECT_EQ(events({p[3]}), std::vector<uint32_t>{0x31});
    EXPECT_EQ(codes({p[4], p[5]}), (std::vector<uint32_t>{0x26, 0x13}));
    const uint64_t test = fc + 0x8c0;
    EXPECT_EQ(p[6].code, 0x44u);
    EXPECT_EQ(p[6].payload, (std::vector<uint32_t>{lo(test), hi(test), lo(test), hi(test), 2, 5}));
    EXPECT_EQ(p[7].payload, (std::vector<uint32_t>{clear_depth(), lo(fc + 0x878), hi(fc + 0x878)}));
    EXPECT_EQ(p[8].code, uint32_t(KO_CP_NOP));
    // Skipping the five dwords after the condition lands on the second load.
    const auto skipped = decode_words(p[6].where + 1 + 6 + 5, 4);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].code, 0x42u);
    EXPECT_EQ(skipped[0].payload, (std::vector<uint32_t>{clear_depth(), lo(fc + 0x838), hi(fc + 0x838)}));
  }
}

// The hooks concurrent binning calls on A7XX+: after the visibility work a
// flush in the visibility block; before the tiles the fast-clear event only
// with a view and concurrent binning; at its start the LRZ buffer and the
// fast-clear area handed to the visibility thread (the buffer only when
// kept, its stored contents only when stored).
TEST_F(ReplayHooks, ConcurrentBinningHooks) {
  struct Case {
    bool depth;
    VkAttachmentLoadOp load;
    size_t cb_begin_packets;
  };
  for (const char *gpu : {"740", "830"})
    for (const Case &c : {Case{false, CLEAR, 0}, Case{true, CLEAR, 2}, Case{true, LOAD, 3}}) {
      SCOPED_TRACE(std::string(gpu) + (c.depth ? c.load == LOAD ? " kept" : " cleared" : " no depth"));
      restart(gpu);
      begin(c.depth, c.load);
      std::vector<DecodedPacket> after_bv, tiles, tiles_cb, cb;
      on_gen([&](auto g) {
        if constexpr (g() != A6XX) {
          size_t m = mark();
          ko_lrz_after_bv<g()>(cmd, &cmd->cs);
          after_bv = since(m), m = mark();
          ko_lrz_before_tiles<g()>(cmd, &cmd->cs, false);
          tiles = since(m), m = mark();
          ko_lrz_before_tiles<g()>(cmd, &cmd->cs, true);
          tiles_cb = since(m), m = mark();
          ko_lrz_cb_begin(cmd, &cmd->cs);
          cb = since(m);
        }
      });
      ASSERT_EQ(after_bv.size(), 2u);
      EXPECT_EQ(after_bv[0].payload, (std::vector<uint32_t>{0x10080000, 2}));
      EXPECT_EQ(events({after_bv[1]}), std::vector<uint32_t>{0x26});
      ASSERT_EQ(tiles.size(), 1u);
      EXPECT_EQ(tiles[0].payload, (std::vector<uint32_t>{0x82000000, 0x20, 0x20}));
      ASSERT_EQ(tiles_cb.size(), c.depth ? 2u : 1u);
      ASSERT_EQ(cb.size(), c.cb_begin_packets);
      if (!c.depth) continue;
      const ko_image *img = depth_view->image;
      const uint64_t l = img->iova + img->lrz_layout.lrz_offset, f = img->iova + img->lrz_layout.lrz_fc_offset;
      EXPECT_EQ(tiles_cb[1].payload, (std::vector<uint32_t>{0x00080001, uint32_t(f), uint32_t(f >> 32)}));
      std::vector<std::vector<uint32_t>> want;
      if (c.load == LOAD) want.push_back({1, uint32_t(l) | 1, uint32_t(l >> 32), 0});
      want.push_back({0, 0x85000001, uint32_t(l), uint32_t(l >> 32)});
      want.push_back({1, uint32_t(f), uint32_t(f >> 32) | 0x80000000, 0});
      for (size_t i = 0; i < cb.size(); i++) {
        EXPECT_EQ(cb[i].code, 0x18u);
        EXPECT_EQ(cb[i].payload, want[i]);
      }
    }
}

// Passes with LRZ replayed in both modes run on the simulated GPU without a
// fault; on A7XX+ with the render-backend reload of the clear depth, kept
// and cleared, after them. (The simulated blit engine models one-row
// surfaces only, so the passes load their attachments instead of clearing
// them.)
TEST_F(ReplayHooks, PassesWithLrzRunOnTheGpu) {
  for (const char *gpu : {"650", "740", "830"})
    for (VkAttachmentLoadOp load : {CLEAR, LOAD})
      for (bool tiled : {true, false}) {
        SCOPED_TRACE(std::string(gpu) + (load == LOAD ? " kept" : " cleared") + (tiled ? " tiled" : " direct"));
        restart(gpu);
        begin(true, LOAD, LOAD);
        ASSERT_NE(cmd->state.lrz.image_view, nullptr);
        end(tiled);
        on_gen([&](auto c) {
          if constexpr (c() != A6XX) {
            ko_lrz_state saved = cmd->state.lrz;
            cmd->state.lrz.image_view = depth_view;
            cmd->state.lrz.flags = load == LOAD ? saved.flags | KO_LRZ_KEEPS_CONTENTS
                                                : (saved.flags & ~KO_LRZ_KEEPS_CONTENTS) | KO_LRZ_FAST_CLEAR;
            ko_lrz_before_sysmem_br<c()>(cmd, &cmd->cs);
            cmd->state.lrz = saved;
          }
        });
        ko_cs_end(&cmd->cs);
        ASSERT_EQ(cmd->cs.error, VK_SUCCESS);
        resolve_vis_streams();
        std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
        ombrel_kgsl_submission *s = run(entries);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(s->faulted) << s->fault;
        ombrel_kgsl_submission_free(s);
      }
}

// The body's calls are bracketed by the draw-IB trace markers, once in a
// direct pass and once per bin in a tiled one.
TEST_F(ReplayHooks, DrawIbTraceMarkers) {
  for (const char *gpu : {"630", "740"})
    for (bool tiled : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      restart(gpu);
      dev->trace_context.enabled_traces = U_TRACE_TYPE_MARKERS;
      begin(true);
      const auto p = end(tiled);
      dev->trace_context.enabled_traces = 0;
      const std::string start = tiled ? "start_draw_ib_gmem(" : "start_draw_ib_sysmem(";
      size_t starts = 0, calls_inside = 0;
      bool open = false;
      for (const DecodedPacket &d : p) {
        const std::string t = marker_text(d);
        if (t.rfind(start, 0) == 0) starts++, open = true;
        if (t.rfind(tiled ? "end_draw_ib_gmem" : "end_draw_ib_sysmem", 0) == 0) open = false;
        if (open && d.type == 7 && d.code == KO_CP_INDIRECT_BUFFER) calls_inside++;
      }
      EXPECT_EQ(starts, tiled ? bins : 1u);
      EXPECT_GE(calls_inside, starts);
    }
}

// With data capture on, the end of a pass copies the LRZ status word from
// the fast-clear area of the pass's depth image; without an LRZ buffer
// nothing is copied.
TEST_F(ReplayHooks, EndOfPassCapturesTheLrzStatus) {
  for (const char *gpu : {"650", "740", "830"})
    for (bool depth : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (depth ? "" : " no depth"));
      restart(gpu);
      dev->trace_context.enabled_traces = U_TRACE_TYPE_PRINT | U_TRACE_TYPE_INDIRECTS;
      begin(depth);
      const auto p = end(true);
      dev->trace_context.enabled_traces = 0;
      std::vector<uint64_t> sources;
      for (const DecodedPacket &d : p)
        if (d.type == 7 && d.code == 0x75 && d.payload.size() == 5 && d.payload[0] == 1)
          sources.push_back(d.payload[1] | uint64_t(d.payload[2]) << 32);
      std::vector<uint64_t> want;
      if (depth) on_gen([&](auto c) { want.push_back(ko_lrz_status_iova<c()>(depth_view)); });
      EXPECT_EQ(sources, want);
    }
}

// A lazily allocated attachment whose allocation fails ends the replay
// before it writes anything; the command buffer ends with the error.
TEST_F(ReplayHooks, LazyMemoryFailureEndsTheReplay) {
  for (const char *gpu : {"630", "740", "830"})
    for (bool tiled : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      restart(gpu);
      begin(true);
      // Memory whose first-use allocation was tried and failed.
      auto *failed = static_cast<ko_device_memory *>(calloc(1, sizeof(ko_device_memory)));
      failed->lazy = true;
      failed->lazy_initialized.store(true);
      ko_device_memory *real = color_view->image->mem;
      color_view->image->mem = failed;
      ko_env.debug.store(saved_debug | (tiled ? KO_DEBUG_GMEM : KO_DEBUG_SYSMEM));
      on_gen([&](auto c) { ko_cmd_render<c()>(cmd, nullptr); });
      ko_env.debug.store(saved_debug);
      EXPECT_TRUE(since(before).empty());
      EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_HOST_MEMORY);
      end(tiled);
      color_view->image->mem = real;
      free(failed);
      EXPECT_EQ(dev->vk.dispatch_table.EndCommandBuffer(cb()), VK_ERROR_OUT_OF_HOST_MEMORY);
    }
}

// Tiled rendering without hardware binning on A7XX+ leaves a patch site in
// the thread control for concurrent binning; when the patch list cannot
// grow (here: at its size limit) the replay ends there with the error and
// no bin is replayed.
TEST_F(ReplayHooks, PatchSiteWithoutHardwareBinning) {
  for (const char *gpu : {"740", "830"})
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (full ? " full list" : ""));
      restart(gpu);
      begin(false, CLEAR, LOAD);
      const_cast<ko_tiling_config *>(cmd->state.tiling)->vsc.binning_allowed = false;
      util_dynarray *list = &cmd->cb_control_patchpoints;
      util_dynarray_clear(list);
      // A list that cannot grow; the refusal of concurrent binning before the
      // site reads its last record, a marker of a concurrent pass.
      // The full list lies in reserved address space whose last page alone
      // is memory, holding that record at the list's end.
      const ko_cb_control_patchpoint last = {KO_CB_START_MARKER, nullptr, 0, 0};
      void *data = list->data;
      const uint32_t full_size = UINT32_MAX - 8;
      const size_t page = size_t(sysconf(_SC_PAGESIZE));
      const size_t reserved = (size_t(full_size) + page - 1) / page * page;
      char *space = nullptr;
      if (full) {
        void *m = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        space = static_cast<char *>(m);
        ASSERT_EQ(mprotect(space + reserved - page, page, PROT_READ | PROT_WRITE), 0);
        memcpy(space + reserved - sizeof(last), &last, sizeof(last));
        list->size = full_size;
        list->data = space + reserved - full_size;
      }
      const auto p = end(true);
      if (full) {
        list->size = 0;
        list->data = data;
        munmap(space, reserved);
        EXPECT_EQ(count_op(p, KO_CP_INDIRECT_BUFFER), 0u);
        EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_HOST_MEMORY);
        EXPECT_EQ(dev->vk.dispatch_table.EndCommandBuffer(cb()), VK_ERROR_OUT_OF_HOST_MEMORY);
        continue;
      }
      // After the refusal's marker.
      ASSERT_EQ(util_dynarray_num_elements(list, ko_cb_control_patchpoint), 2u);
      EXPECT_EQ(util_dynarray_element(list, ko_cb_control_patchpoint, 0)->kind, uint32_t(KO_CB_STOP_MARKER));
      const ko_cb_control_patchpoint &site = *util_dynarray_element(list, ko_cb_control_patchpoint, 1);
      EXPECT_EQ(site.kind, uint32_t(KO_CB_PATCH_SITE));
      EXPECT_EQ(site.value_start, 1u);
      EXPECT_EQ(site.value_other, 0x08000001u);
      ASSERT_NE(site.patch, nullptr);
      EXPECT_EQ(*site.patch, 0x08000001u);
      EXPECT_EQ(site.patch[-1], ko_pkt7_hdr(KO_CP_THREAD_CONTROL, 1));
      EXPECT_GT(count_op(p, KO_CP_INDIRECT_BUFFER), 0u);
      EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
    }
}

// A pass with a density map: a subsampled colour attachment, stored, and a
// map whose left half asks for full density and right half for 2 x 2
// fragments.
class DensityReplay : public ReplayHooks {
protected:
  // A multisampled colour attachment makes the pass give the map up.
  void begin_density_pass(uint32_t w, uint32_t h, uint32_t samples = 1) {
    VkDevice d = ko_device_to_handle(dev);
    color_view = bound_view(COLOR, w, h, samples > 1 ? 0 : VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT, samples);
    map_view = bound_map(w / 64, h / 64);
    const VkAttachmentDescription2 a[2] = {
        attachment(COLOR, LOAD, VK_ATTACHMENT_STORE_OP_STORE, samples),
        attachment(VK_FORMAT_R8G8_UNORM, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE)};
    VkAttachmentReference2 ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0, VK_IMAGE_LAYOUT_GENERAL,
                                  VK_IMAGE_ASPECT_COLOR_BIT};
    VkSubpassDescription2 s = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    s.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    s.colorAttachmentCount = 1, s.pColorAttachments = &ref;
    VkRenderPassFragmentDensityMapCreateInfoEXT fdm = {
        VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT, nullptr, {1, VK_IMAGE_LAYOUT_GENERAL}};
    VkRenderPassCreateInfo2 ri = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, &fdm};
    ri.attachmentCount = 2, ri.pAttachments = a, ri.subpassCount = 1, ri.pSubpasses = &s;
    ASSERT_EQ(ko_CreateRenderPass2(d, &ri, nullptr, &rp), VK_SUCCESS);
    ASSERT_EQ(ko_render_pass_from_handle(rp)->uses_density_map, samples == 1);
    VkImageView vh[2] = {ko_image_view_to_handle(color_view), ko_image_view_to_handle(map_view)};
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, rp, 2, vh, w, h, 1};
    ASSERT_EQ(ko_CreateFramebuffer(d, &fi, nullptr, &fb), VK_SUCCESS);
    VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, fb, {{0, 0}, {w, h}}, 0,
                                nullptr};
    const VkSubpassBeginInfo sbi = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    ko_CmdBeginRenderPass2(cb(), &bi, &sbi);
    before = mark();
  }

  // An R8G8 density map of `w` x `h` texels in host-visible memory.
  ko_image_view *bound_map(uint32_t w, uint32_t h) {
    VkDevice d = ko_device_to_handle(dev);
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = VK_FORMAT_R8G8_UNORM;
    i.extent = {w, h, 1};
    i.mipLevels = i.arrayLayers = 1;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    i.tiling = VK_IMAGE_TILING_LINEAR;
    i.usage = VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT;
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(d, &i, nullptr, &img), VK_SUCCESS);
    bind_memory(img);
    ko_image *image = ko_image_from_handle(img);
    EXPECT_NE(image->map, nullptr);
    for (uint32_t y = 0; y < h && image->map; y++)
      for (uint32_t x = 0; x < w; x++) {
        uint8_t *t = static_cast<uint8_t *>(image->map) + y * image->layout[0].pitch + x * 2;
        t[0] = t[1] = x < w / 2 ? 255 : 127;
      }
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img, VK_IMAGE_VIEW_TYPE_2D,
                                i.format, {}, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    VkImageView v = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImageView(d, &vi, nullptr, &v), VK_SUCCESS);
    views.push_back(v);
    return ko_image_view_from_handle(v);
  }

  // The apron rectangles the pass's bins give in layer 0, as the replay
  // computes them.
  uint32_t expected_aprons() {
    const ko_tiling_config *t = cmd->state.tiling;
    const ko_vsc_config *vsc = ko_select_vsc_config(cmd, t);
    ko_tile_config *b = ko_replay_tile_configs(cmd, vsc, nullptr);
    if (!b) return 0;
    const uint32_t capacity = vsc->tile_grid.width * vsc->tile_grid.height * 8;
    std::vector<VkRect2D> dst(capacity);
    std::vector<ko_rect2d_float> src(capacity);
    const uint32_t n = ko_calc_subsampled_aprons(dst.data(), src.data(), capacity, 0, b, t, vsc, nullptr);
    rendered = 0;
    for (uint32_t k = 0; k < vsc->tile_grid.width * vsc->tile_grid.height; k++)
      rendered += b[k].merged_into == KO_TILE_NOT_MERGED && b[k].visible_views;
    free(b);
    return n;
  }

  ko_image_view *map_view = nullptr;
  uint32_t rendered = 0; // bins not merged into another
};

// The tiled replay renders only bins not merged into others, writes the
// metadata of the stored subsampled attachment, one entry per bin, and one
// apron draw of every rectangle the bins give. A direct replay maps the
// whole image with one entry and draws no aprons.
TEST_F(DensityReplay, MetadataAndAprons) {
  for (const char *gpu : {"630", "740", "830"})
    for (bool tiled : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      restart(gpu);
      begin_density_pass(1024, 1024);
      const ko_vsc_config *vsc = ko_select_vsc_config(cmd, cmd->state.tiling);
      const uint32_t columns = vsc->tile_grid.width, count = columns * vsc->tile_grid.height;
      ASSERT_GE(columns, 2u);
      const uint32_t aprons = tiled ? expected_aprons() : 0;
      if (tiled) {
        EXPECT_GT(aprons, 0u);
      }
      const auto p = end(tiled);
      const ko_image *image = color_view->image;
      std::vector<const DecodedPacket *> metadata;
      for (const DecodedPacket &d : p)
        if (d.type == 7 && d.code == KO_CP_MEM_WRITE &&
            (d.payload[0] | uint64_t(d.payload[1]) << 32) == image->iova + image->subsampled_metadata_offset)
          metadata.push_back(&d);
      ASSERT_EQ(metadata.size(), 1u);
      const uint32_t entries = tiled ? count : 1;
      EXPECT_EQ(metadata[0]->payload.size(), 2 + ko_subsampled_metadata_dwords(entries));
      EXPECT_EQ(metadata[0]->payload[6], tiled ? columns : 1u);
      std::vector<uint32_t> draws;
      for (const DecodedPacket &d : p)
        if (d.type == 7 && d.code == 0x38) draws.push_back(d.payload[2]);
      EXPECT_EQ(draws, tiled ? std::vector<uint32_t>{2 * aprons} : std::vector<uint32_t>{});
      size_t bin_ends = 0;
      for (const DecodedPacket &d : p)
        bin_ends += d.type == 7 && d.code == 0x65 && d.payload == std::vector<uint32_t>{7};
      if (tiled) {
        EXPECT_EQ(bin_ends, rendered);
      }
      EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
    }
}

// Allocation callbacks that refuse every new allocation and hand the rest
// to the callbacks they replace.
struct RefusingAllocator {
  VkAllocationCallbacks real;
  static void *alloc(void *, size_t, size_t, VkSystemAllocationScope) { return nullptr; }
  static void *realloc(void *, void *, size_t, size_t, VkSystemAllocationScope) { return nullptr; }
  static void free(void *user, void *mem) {
    const auto *self = static_cast<const RefusingAllocator *>(user);
    self->real.pfnFree(self->real.pUserData, mem);
  }
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks c = real;
    c.pUserData = this, c.pfnAllocation = alloc, c.pfnReallocation = realloc, c.pfnFree = free;
    return c;
  }
};

// Without room for the apron rectangles the replay records the error and
// draws no apron; the command buffer ends with it.
TEST_F(DensityReplay, ApronAllocationFailureEndsTheReplay) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    begin_density_pass(1024, 512);
    RefusingAllocator refusing = {cmd->vk.pool->alloc};
    cmd->vk.pool->alloc = refusing.callbacks();
    const auto p = end(true);
    cmd->vk.pool->alloc = refusing.real;
    EXPECT_EQ(count_op(p, 0x38), 0u);
    EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(dev->vk.dispatch_table.EndCommandBuffer(cb()), VK_ERROR_OUT_OF_HOST_MEMORY);
  }
}

// A pass that gave its density map up says so at begin, with the warning
// trace point.
TEST_F(DensityReplay, RefusedDensityMapWarnsAtBegin) {
  for (uint32_t samples : {1u, 4u}) {
    SCOPED_TRACE(samples);
    restart("740");
    dev->trace_context.enabled_traces = U_TRACE_TYPE_MARKERS;
    begin_density_pass(256, 256, samples);
    dev->trace_context.enabled_traces = 0;
    size_t warnings = 0;
    ko_cs_end(&cmd->cs);
    for (const DecodedPacket &d : decode_stream(&cmd->cs))
      warnings += marker_text(d).rfind("warning_fdm_force_disabled(", 0) == 0;
    EXPECT_EQ(warnings, samples > 1 ? 1u : 0u);
  }
}

} // namespace

} // namespace replay_hooks_test
