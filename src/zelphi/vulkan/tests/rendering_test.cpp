// Dynamic rendering on every generation: vkCmdBeginRendering's state and
// body, the replay its end writes (walked the way the command processor
// runs it in each mode), attachment locations and input indices, and
// passes suspended and resumed within and across command buffers, run on
// the simulated GPU.
#include <gtest/gtest.h>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "ko_hand_pipeline.h"
#include "ko_image_fixture.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace rendering_test {

namespace {

constexpr uint32_t UNUSED = VK_ATTACHMENT_UNUSED;
const char *const GPUS[] = {"630", "740", "830"};

class KoRendering : public KoImageCmd {
protected:
  void TearDown() override {
    if (dev) {
      for (ko_cmd_buffer *c : extra) {
        VkCommandBuffer h = ko_cmd_buffer_to_handle(c);
        vk_common_FreeCommandBuffers(ko_device_to_handle(dev), pool, 1, &h);
      }
      if (mem) ko_bo_finish(dev, mem);
    }
    extra.clear();
    mem = nullptr;
    KoImageCmd::TearDown();
  }

  void open(const char *gpu) {
    restart(gpu);
    ASSERT_EQ(ko_bo_init_new_explicit_iova(dev, nullptr, &mem, 32 << 20, 0, 7, KO_BO_ALLOC_NO_FLAGS, nullptr, "rt"),
              VK_SUCCESS);
    ASSERT_EQ(ko_bo_map(dev, mem, nullptr), VK_SUCCESS);
    memset(mem->map, 0, 1 << 20);
    next = mem->iova + (1 << 20);
    used = 0;
  }

  // An attachment in the test's memory.
  VkImageView att(VkFormat f, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, uint32_t size = 64) {
    ko_image *img = image({f, size, size, 1, 1, 1, samples}, next);
    next += std::max<uint64_t>(2 << 20, img->total_size);
    return ko_image_view_to_handle(view(img, vk_format_aspects(f), 1));
  }

  ko_cmd_buffer *primary() {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer h;
    EXPECT_EQ(vk_common_AllocateCommandBuffers(ko_device_to_handle(dev), &ai, &h), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    EXPECT_EQ(ko_BeginCommandBuffer(h, &bi), VK_SUCCESS);
    extra.push_back(ko_cmd_buffer_from_handle(h));
    return extra.back();
  }
  ko_cmd_buffer *secondary(VkCommandBufferUsageFlags usage = 0, const void *inheritance_chain = nullptr) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
    VkCommandBuffer h;
    EXPECT_EQ(vk_common_AllocateCommandBuffers(ko_device_to_handle(dev), &ai, &h), VK_SUCCESS);
    VkCommandBufferInheritanceInfo inh = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, inheritance_chain};
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage, &inh};
    EXPECT_EQ(ko_BeginCommandBuffer(h, &bi), VK_SUCCESS);
    extra.push_back(ko_cmd_buffer_from_handle(h));
    return extra.back();
  }

  static VkRenderingAttachmentInfo target(VkImageView v, VkAttachmentLoadOp load, VkClearValue clear = {}) {
    VkRenderingAttachmentInfo a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO, nullptr, v,
                                   VK_IMAGE_LAYOUT_GENERAL};
    a.loadOp = load, a.storeOp = VK_ATTACHMENT_STORE_OP_STORE, a.clearValue = clear;
    return a;
  }
  static VkRenderingInfo rendering(uint32_t colors, const VkRenderingAttachmentInfo *c, VkRenderingFlags flags = 0,
                                   const VkRenderingAttachmentInfo *depth = nullptr,
                                   const VkRenderingAttachmentInfo *stencil = nullptr) {
    return {VK_STRUCTURE_TYPE_RENDERING_INFO, nullptr, flags, {{0, 0}, {64, 64}}, 1, 0, colors, c, depth, stencil};
  }

  // A piece of the body: adds 1 to word `tag` of the test memory each time
  // it runs.
  void count_in(ko_cmd_buffer *c, uint32_t tag) {
    uint32_t *w = static_cast<uint32_t *>(mem->map);
    w[1023] = 1;
    ko_cs *cs = &c->draw_cs;
    ko_cs_emit_pkt7(cs, 0x73, 7);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_u64(cs, mem->iova + 4 * tag);
    ko_cs_emit_u64(cs, mem->iova + 4 * tag);
    ko_cs_emit_u64(cs, mem->iova + 4 * 1023);
  }
  uint32_t word(uint32_t i) const { return static_cast<const uint32_t *>(mem->map)[i]; }
  // A piece of a pass on `c`: a rendering with `flags` around a counter.
  void piece(ko_cmd_buffer *c, const VkRenderingAttachmentInfo &ca, VkRenderingFlags flags, uint32_t tag) {
    VkRenderingInfo ri = rendering(1, &ca, flags);
    ko_CmdBeginRendering(ko_cmd_buffer_to_handle(c), &ri);
    count_in(c, tag);
    end_rendering(ko_cmd_buffer_to_handle(c));
  }
  // Runs c's primary stream on the simulated GPU, which must not fault.
  void run_clean(ko_cmd_buffer *c) {
    ombrel_kgsl_submission *s = run_cmd(c);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    ombrel_kgsl_submission_free(s);
  }

  // The words at a GPU address in any stream of the command buffers.
  const uint32_t *words_at(uint64_t iova) const {
    for (const ko_cmd_buffer *c : buffers())
      for (const ko_cs *cs : {&c->cs, &c->draw_cs, &c->draw_epilogue_cs, &c->tile_store_cs, &c->substream_cs,
                              &c->pre_chain.draw_cs, &c->pre_chain.draw_epilogue_cs})
        if (const uint32_t *w = pool_words(cs, iova)) return w;
    return nullptr;
  }
  std::vector<const ko_cmd_buffer *> buffers() const {
    std::vector<const ko_cmd_buffer *> out(extra.begin(), extra.end());
    out.push_back(cmd);
    return out;
  }
  // What the command processor runs of c's primary stream in `mode`.
  std::vector<DecodedPacket> replay(ko_cmd_buffer *c, RenderMode mode, size_t from = 0) {
    ko_cs_end(&c->cs);
    const auto all = decode_stream(&c->cs);
    const std::vector<DecodedPacket> p(all.begin() + std::min(from, all.size()), all.end());
    return walk(expand(p, [&](uint64_t va) { return words_at(va); }), mode);
  }
  size_t mark(ko_cmd_buffer *c) {
    ko_cs_end(&c->cs);
    return decode_stream(&c->cs).size();
  }

  ombrel_kgsl_submission *run_cmd(ko_cmd_buffer *c) {
    ko_cs_end(&c->cs);
    resolve_vis_streams(c);
    return run(std::vector<ko_cs_entry>(c->cs.entries, c->cs.entries + c->cs.entry_count));
  }

  const ko_dynamic_rendering *dr(const ko_cmd_buffer *c) const { return c->dynamic_rendering; }
  const ko_image_view *state_view(const ko_cmd_buffer *c, uint32_t a) const {
    return static_cast<const ko_image_view *const *>(c->state.attachments)[a];
  }
  static void end_rendering(VkCommandBuffer h) { ko_CmdEndRendering2EXT(h, nullptr); }

  // A hand pipeline whose stages end at once (see program), bound.
  void bind_pipeline() {
    ko_pipeline &p = hand.build([&](uint32_t dwords) { return program(dwords); });
    cmd->vk.dynamic_state.input_assembly.primitive_topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    cmd->vk.dynamic_state.multisample.rasterization_samples = 1;
    ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, ko_pipeline_to_handle(&p));
  }
  // The program groups of a hand pipeline: no-ops, but for the largest
  // (10 dwords), which sets a program that ends at once (see
  // hand_program_group), and the binning pass's vertex group (4 dwords),
  // which sets the same program for the vertex stage.
  ko_draw_state program(uint32_t dwords) {
    if (dwords != 10 && dwords != 4) return nops(dwords);
    constexpr uint32_t end_at = 8188; // dword of the test memory, 8-byte aligned
    uint32_t *map = static_cast<uint32_t *>(mem->map);
    std::copy(hand_end_program.begin(), hand_end_program.end(), map + end_at);
    const ko_draw_state d = nops(dwords);
    std::vector<uint32_t> w = hand_program_group(mem->iova + 4 * end_at);
    if (dwords == 4) w.resize(3); // the vertex stage's address alone, then a no-op
    std::copy(w.begin(), w.end(), map + (d.iova - mem->iova) / 4);
    return d;
  }
  ko_draw_state nops(uint32_t dwords) {
    uint32_t *w = static_cast<uint32_t *>(mem->map) + 8192 + used;
    for (uint32_t i = 0; i < dwords; i++) w[i] = ko_pkt7_hdr(KO_CP_NOP, 0);
    const uint64_t iova = mem->iova + 4 * (8192 + used);
    used += (dwords + 15) & ~15u;
    return {iova, uint16_t(dwords), false};
  }

  ko_bo *mem = nullptr;
  uint64_t next = 0;
  uint32_t used = 0;
  std::vector<ko_cmd_buffer *> extra;
  std::unique_ptr<ko_graphics_pipeline> g{new ko_graphics_pipeline{}};
  HandPipeline hand{g.get()};
};

// The state vkCmdBeginRendering sets: views and clear values of colour,
// resolve and depth/stencil targets (a depth info without a view leaves the
// stencil attachment and only its clear value), the render area, and the
// subpass begin in the body; its end replays the body once and clears it.
TEST_F(KoRendering, BeginRenderingSetsThePassAndEndReplaysIt) {
  struct Case {
    const char *name;
    bool depth_view, stencil_info, tiled;
  };
  for (const char *gpu : GPUS)
    for (const Case c : {Case{"depth and stencil", true, true, false}, Case{"stencil only", false, true, false},
                         Case{"depth only", true, false, false}, Case{"depth and stencil, tiled", true, true, true}}) {
      SCOPED_TRACE(std::string(gpu) + " " + c.name);
      open(gpu);
      const VkImageView color = att(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
      const VkImageView resolve = att(VK_FORMAT_R8G8B8A8_UNORM);
      const VkImageView ds = att(VK_FORMAT_D24_UNORM_S8_UINT, VK_SAMPLE_COUNT_4_BIT);
      VkRenderingAttachmentInfo ca = target(color, VK_ATTACHMENT_LOAD_OP_CLEAR, {{{0.25f, 0.5f, 0.75f, 1.0f}}});
      ca.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT, ca.resolveImageView = resolve;
      VkClearValue dv = {}, sv = {};
      dv.depthStencil = {0.5f, 3};
      sv.depthStencil = {0.9f, 7};
      VkRenderingAttachmentInfo da = target(c.depth_view ? ds : VK_NULL_HANDLE, VK_ATTACHMENT_LOAD_OP_CLEAR, dv);
      VkRenderingAttachmentInfo sa = target(ds, VK_ATTACHMENT_LOAD_OP_CLEAR, sv);
      VkRenderingInfo ri = rendering(1, &ca, 0, &da, c.stencil_info ? &sa : nullptr);
      ko_env.debug.store(saved_debug | (c.tiled ? KO_DEBUG_GMEM : KO_DEBUG_SYSMEM));
      ko_CmdBeginRendering(cb(), &ri);
      ASSERT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
      const ko_dynamic_rendering *d = dr(cmd);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(cmd->state.pass, &d->pass);
      EXPECT_EQ(cmd->state.subpass, &d->subpasses[0]);
      EXPECT_EQ(cmd->state.framebuffer, &d->framebuffer);
      EXPECT_EQ(cmd->state.render_areas[0].extent.width, 64u);
      EXPECT_FALSE(cmd->state.per_view_render_areas);
      EXPECT_EQ(cmd->state.suspend_resume, uint32_t(KO_SR_NONE));
      const ko_subpass &sp = d->subpasses[0];
      const uint32_t a = sp.color_refs[0].attachment, z = sp.depth_stencil_attachment;
      ASSERT_NE(a, UNUSED);
      EXPECT_EQ(state_view(cmd, a), ko_image_view_from_handle(color));
      EXPECT_EQ(state_view(cmd, sp.resolve_refs[0].attachment), ko_image_view_from_handle(resolve));
      EXPECT_EQ(memcmp(&cmd->state.clear_values[a], &ca.clearValue, sizeof(VkClearValue)), 0);
      ASSERT_NE(z, UNUSED);
      EXPECT_EQ(state_view(cmd, z), ko_image_view_from_handle(ds));
      const VkClearDepthStencilValue &got = cmd->state.clear_values[z].depthStencil;
      if (c.depth_view) EXPECT_EQ(got.depth, 0.5f);
      else EXPECT_EQ(got.depth, 0.0f); // the stencil info's depth is not taken
      EXPECT_EQ(got.stencil, c.stencil_info ? 7u : 0u);
      ASSERT_LT(cmd->state.gmem_layout, 2u);
      EXPECT_EQ(cmd->state.tiling, &d->framebuffer.tiling[0][cmd->state.gmem_layout]);

      const uint32_t count = cmd->state.renderpass_count;
      const size_t m = mark(cmd);
      end_rendering(cb());
      EXPECT_EQ(cmd->state.pass, nullptr);
      EXPECT_EQ(cmd->state.renderpass_count, count + 1);
      EXPECT_EQ(cmd->draw_cs.entry_count, 0u);
      const auto p = replay(cmd, c.tiled ? RenderMode::Tiled : RenderMode::Direct, m);
      // The body ran (its render targets), and the resolve wrote its target.
      EXPECT_FALSE(writes_of(p, 0x8822).empty());
      const uint32_t dst = uint32_t(ko_image_view_from_handle(resolve)->image->iova);
      bool resolved = false;
      for (const RegWrite &w : reg_writes(p)) resolved |= w.value == dst;
      EXPECT_TRUE(resolved);
      ko_env.debug.store(saved_debug);
    }
}

// A custom resolve: the second subpass begins with vkCmdBeginCustomResolveEXT
// and the end cleans the colour caches, outside every mode block, before
// the replay; a suspending end does not.
TEST_F(KoRendering, CustomResolveEndsWithACacheClean) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    open(gpu);
    const VkImageView color = att(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT);
    const VkImageView resolve = att(VK_FORMAT_R8G8B8A8_UNORM);
    VkRenderingAttachmentInfo ca = target(color, VK_ATTACHMENT_LOAD_OP_CLEAR);
    ca.resolveMode = VK_RESOLVE_MODE_CUSTOM_BIT_EXT, ca.resolveImageView = resolve;
    VkRenderingInfo ri = rendering(1, &ca, VK_RENDERING_CUSTOM_RESOLVE_BIT_EXT);
    ko_CmdBeginRendering(cb(), &ri);
    const ko_dynamic_rendering *d = dr(cmd);
    ASSERT_EQ(d->pass.subpass_count, 2u);
    VkBeginCustomResolveInfoEXT bi = {VK_STRUCTURE_TYPE_BEGIN_CUSTOM_RESOLVE_INFO_EXT};
    ko_CmdBeginCustomResolveEXT(cb(), &bi);
    ASSERT_EQ(cmd->state.subpass, &d->subpasses[1]);
    ko_cs_end(&cmd->draw_cs);
    const uint64_t tail = ko_cs_get_cur_iova(&cmd->draw_cs);
    const uint32_t clean = gen() == A6XX ? 0x1d : 0x21;
    const size_t m = mark(cmd);
    end_rendering(cb());
    // The body's last piece, called by the replay, holds the clean alone.
    std::vector<DecodedPacket> last;
    for (const DecodedPacket &p : replay(cmd, RenderMode::Direct, m))
      if (p.code == KO_CP_INDIRECT_BUFFER && p.type == 7 && (p.payload[0] | uint64_t(p.payload[1]) << 32) == tail)
        last = decode_words(words_at(tail), p.payload[2]);
    EXPECT_EQ(events(last), std::vector<uint32_t>{clean});
    EXPECT_EQ(count_op(last, 0x47), 0u);
  }
}

// Locations: a used colour attachment at no location writes no target and
// turns LRZ writes off once; A6XX also flushes and invalidates its caches.
// Input indices: each index k fills entry k + 1 of the nine, depth without
// an index entry 0; an index past the list is skipped.
TEST_F(KoRendering, AttachmentLocationsAndInputIndices) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    open(gpu);
    VkRenderingAttachmentInfo ca[2] = {target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD),
                                       target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD)};
    VkRenderingAttachmentInfo da = target(att(VK_FORMAT_D16_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
    VkRenderingInfo ri = rendering(2, ca, 0, &da);
    ko_CmdBeginRendering(cb(), &ri);
    const ko_dynamic_rendering *d = dr(cmd);
    const ko_subpass &sp = d->subpasses[0];
    const uint32_t c0 = sp.color_refs[0].attachment, c1 = sp.color_refs[1].attachment;
    const uint32_t z = sp.depth_stencil_attachment;
    // The begin's identity map: depth at entry 0, colour i at i + 1.
    ASSERT_EQ(sp.input_count, 3u);
    EXPECT_EQ(sp.input_refs[0].attachment, z);
    EXPECT_EQ(sp.input_refs[1].attachment, c0);
    EXPECT_EQ(sp.input_refs[2].attachment, c1);

    cmd->state.lrz.flags = KO_LRZ_VALID;
    cmd->state.renderpass_cache = {0x91, 0};
    const uint32_t loc[2] = {UNUSED, 0};
    const VkRenderingAttachmentLocationInfo li = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_LOCATION_INFO, nullptr, 2,
                                                  loc};
    ko_cs_end(&cmd->draw_cs);
    const size_t m = decode_stream(&cmd->draw_cs).size();
    ko_CmdSetRenderingAttachmentLocationsKHR(cb(), &li);
    ko_cs_end(&cmd->draw_cs);
    const auto all = decode_stream(&cmd->draw_cs);
    const std::vector<DecodedPacket> p(all.begin() + m, all.end());
    const ko_image_view *v1 = ko_image_view_from_handle(ca[1].imageView);
    EXPECT_EQ(writes_of(p, 0x8822), std::vector<uint32_t>{v1->view.rt_info}); // colour 1 at location 0
    EXPECT_EQ(writes_of(p, 0x8822 + 8), std::vector<uint32_t>{0u});          // location 1 unwritten
    EXPECT_TRUE(cmd->state.lrz.flags & KO_LRZ_DISABLE_WRITE_FOR_RP);
    EXPECT_STREQ(cmd->state.rp.lrz_write_disable_reason,
                 "CmdSetRenderingAttachmentLocations with skipped color attachments");
    if (gen() == A6XX) {
      EXPECT_EQ(cmd->state.renderpass_cache.due_bits, 0x10au | 0x91u);
      EXPECT_EQ(cmd->state.renderpass_cache.pending_bits, 0x1664u);
    } else {
      EXPECT_EQ(cmd->state.renderpass_cache.pending_bits, 0x91u);
    }
    // Once only: a second skip keeps the first record.
    cmd->state.rp.draw_count = 5;
    ko_CmdSetRenderingAttachmentLocationsKHR(cb(), &li);
    EXPECT_EQ(cmd->state.rp.lrz_write_disabled_at_draw, 0u);

    struct Case {
      const char *name;
      uint32_t colors[2];
      const uint32_t *depth, *stencil;
      uint32_t entries[9];
      uint32_t count;
    };
    const uint32_t k254 = VK_ATTACHMENT_UNUSED - 1, k3 = 3, none = VK_ATTACHMENT_UNUSED, k8 = 8;
    const uint32_t X = UNUSED;
    const Case cases[] = {
        {"swapped, depth unindexed", {1, 0}, nullptr, nullptr, {z, c1, c0, X, X, X, X, X, X}, 3},
        {"index past the list, depth at 3", {0, 8}, &k3, &none, {X, c0, X, X, z, X, X, X, X}, 5},
        {"depth and stencil unindexed", {none, none}, &k254, &k254, {z, X, X, X, X, X, X, X, X}, 1},
        {"stencil past the list", {7, none}, &none, &k8, {X, X, X, X, X, X, X, X, c0}, 9},
        {"nothing", {none, none}, &none, &none, {X, X, X, X, X, X, X, X, X}, 0},
    };
    for (const Case &t : cases) {
      SCOPED_TRACE(t.name);
      const uint32_t dirty = cmd->state.dirty &= ~uint32_t(KO_CMD_DIRTY_LRZ);
      const uint8_t depth_before = cmd->vk.dynamic_state.input_attachment_map.depth_att;
      const VkRenderingInputAttachmentIndexInfo ii = {VK_STRUCTURE_TYPE_RENDERING_INPUT_ATTACHMENT_INDEX_INFO, nullptr,
                                                      2, t.colors, t.depth, t.stencil};
      ko_CmdSetRenderingInputAttachmentIndicesKHR(cb(), &ii);
      for (uint32_t e = 0; e < 9; e++) EXPECT_EQ(sp.input_refs[e].attachment, t.entries[e]) << "entry " << e;
      EXPECT_EQ(sp.input_count, t.count);
      const bool changed = cmd->vk.dynamic_state.input_attachment_map.depth_att != depth_before;
      EXPECT_EQ(bool(cmd->state.dirty & KO_CMD_DIRTY_LRZ), changed);
      (void)dirty;
    }
    // Inputs land in the body as the two input-attachment draw states.
    ko_cs_end(&cmd->draw_cs);
    EXPECT_GE(count_op(decode_stream(&cmd->draw_cs), 0x43), 1u);
    end_rendering(cb());
    EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
  }
}

// Suspended and resumed in one command buffer: the first end writes
// nothing into the primary stream and keeps the body open, the resumed
// piece records no loads or clears, and the last end replays both pieces
// once, directly or per tile.
TEST_F(KoRendering, SuspendAndResumeInOneCommandBuffer) {
  on_gpu = true; // its tiled replay loads and stores the attachments
  for (const char *gpu : GPUS)
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      open(gpu);
      VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
      ko_env.debug.store(saved_debug | (tiled ? KO_DEBUG_GMEM : KO_DEBUG_SYSMEM));
      VkRenderingInfo first = rendering(1, &ca, VK_RENDERING_SUSPENDING_BIT);
      ko_CmdBeginRendering(cb(), &first);
      EXPECT_EQ(cmd->state.suspend_resume, uint32_t(KO_SR_IN_CHAIN));
      count_in(cmd, 1);
      const size_t m = mark(cmd);
      end_rendering(cb());
      EXPECT_NE(cmd->state.pass, nullptr);
      EXPECT_EQ(mark(cmd), m);
      EXPECT_EQ(cmd->state.renderpass_count, 0u);

      ko_cs_end(&cmd->draw_cs);
      const size_t body = decode_stream(&cmd->draw_cs).size();
      VkRenderingInfo second = rendering(1, &ca, VK_RENDERING_RESUMING_BIT);
      ko_CmdBeginRendering(cb(), &second);
      EXPECT_EQ(cmd->state.suspend_resume, uint32_t(KO_SR_IN_CHAIN));
      ko_cs_end(&cmd->draw_cs);
      {
        const auto all = decode_stream(&cmd->draw_cs);
        const std::vector<DecodedPacket> resumed(all.begin() + body, all.end());
        // No clear or load blocks: only target registers and input states.
        EXPECT_EQ(count_op(resumed, 0x47), gen() == A6XX && pdev->info->has_cp_reg_write ? 1u : 0u);
        EXPECT_FALSE(writes_of(resumed, 0x8822).empty());
      }
      count_in(cmd, 2);
      end_rendering(cb());
      EXPECT_EQ(cmd->state.suspend_resume, uint32_t(KO_SR_NONE));
      EXPECT_EQ(cmd->state.pass, nullptr);
      EXPECT_EQ(cmd->state.renderpass_count, 1u);
      ko_env.debug.store(saved_debug);
      run_clean(cmd);
      // Both pieces ran, equally often: once, or once per bin.
      EXPECT_GE(word(1), 1u);
      EXPECT_EQ(word(1), word(2));
      if (!tiled) {
        EXPECT_EQ(word(1), 1u);
      }
    }
}

// Across command buffers: A suspends (chain state 3), B resumes and ends
// (1, then 2 with the piece stashed and nothing rendered); submission puts
// one internal command buffer before B that renders both pieces once.
TEST_F(KoRendering, ChainAcrossCommandBuffersRendersOnce) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    open(gpu);
    VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
    ko_env.debug.store(saved_debug | KO_DEBUG_SYSMEM);
    ko_cmd_buffer *a = primary(), *b = primary();
    piece(a, ca, VK_RENDERING_SUSPENDING_BIT, 1);
    EXPECT_EQ(a->state.suspend_resume, uint32_t(KO_SR_IN_CHAIN));
    VkRenderingInfo second = rendering(1, &ca, VK_RENDERING_RESUMING_BIT);
    ko_CmdBeginRendering(ko_cmd_buffer_to_handle(b), &second);
    EXPECT_EQ(b->state.suspend_resume, uint32_t(KO_SR_IN_PRE_CHAIN));
    count_in(b, 2);
    const size_t mb = mark(b);
    end_rendering(ko_cmd_buffer_to_handle(b));
    EXPECT_EQ(b->state.suspend_resume, uint32_t(KO_SR_AFTER_PRE_CHAIN));
    EXPECT_EQ(b->state.pass, nullptr);
    EXPECT_GE(b->pre_chain.draw_cs.entry_count, 1u);
    // Only the draw-state reset: the pass is rendered elsewhere.
    const auto tail = replay(b, RenderMode::Direct, mb);
    EXPECT_EQ(count_op(tail, 0x3f), 0u);
    EXPECT_EQ(count_op(tail, 0x43), 1u);
    for (ko_cmd_buffer *c : {a, b}) ASSERT_EQ(ko_EndCommandBuffer(ko_cmd_buffer_to_handle(c)), VK_SUCCESS);

    ko_cmd_buffer *list[2] = {a, b};
    ko_cmd_buffer **cmds = list;
    uint32_t count = 2;
    ASSERT_EQ(ko_insert_dynamic_cmdbufs(dev, &cmds, &count), VK_SUCCESS);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(cmds[0], a);
    EXPECT_EQ(cmds[2], b);
    ko_cmd_buffer *joined = cmds[1];
    vk_free(&dev->vk.alloc, cmds);
    EXPECT_EQ(joined->state.pass, dr(a) ? &dr(a)->pass : nullptr);
    for (ko_cmd_buffer *c : {a, joined, b}) run_clean(c);
    EXPECT_EQ(word(1), 1u);
    EXPECT_EQ(word(2), 1u);
    ko_env.debug.store(saved_debug);
  }
}

// Secondaries inside a primary's pass: one that resumes the primary's
// suspended pass and ends it (the primary renders both pieces once at
// vkCmdExecuteCommands), and one that continues the primary's rendering
// (its body renders once at the primary's end).
TEST_F(KoRendering, SecondariesJoinThePass) {
  const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  VkCommandBufferInheritanceRenderingInfo ri = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO,
                                                nullptr, 0, 0, 1, &format, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
                                                VK_SAMPLE_COUNT_1_BIT};
  for (const char *gpu : GPUS)
    for (bool resumes : {true, false}) {
      SCOPED_TRACE(std::string(gpu) + (resumes ? " resumes" : " continues"));
      open(gpu);
      VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
      ko_env.debug.store(saved_debug | KO_DEBUG_SYSMEM);
      ko_cmd_buffer *sec = resumes ? secondary() : secondary(VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &ri);
      VkCommandBuffer h = ko_cmd_buffer_to_handle(sec);
      if (resumes) {
        piece(cmd, ca, VK_RENDERING_SUSPENDING_BIT, 1);
        piece(sec, ca, VK_RENDERING_RESUMING_BIT, 2);
        EXPECT_EQ(sec->state.suspend_resume, uint32_t(KO_SR_AFTER_PRE_CHAIN));
      } else {
        count_in(sec, 2);
      }
      ASSERT_EQ(ko_EndCommandBuffer(h), VK_SUCCESS);
      if (resumes) {
        ko_CmdExecuteCommands(cb(), 1, &h);
      } else {
        VkRenderingInfo info = rendering(1, &ca, VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT);
        ko_CmdBeginRendering(cb(), &info);
        count_in(cmd, 1);
        ko_CmdExecuteCommands(cb(), 1, &h);
        end_rendering(cb());
      }
      EXPECT_EQ(cmd->state.suspend_resume, uint32_t(KO_SR_NONE));
      EXPECT_EQ(cmd->state.pass, nullptr);
      EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
      run_clean(cmd);
      EXPECT_EQ(word(1), 1u);
      EXPECT_EQ(word(2), 1u);
      ko_env.debug.store(saved_debug);
    }
}

// Density-map offsets given at the end go with a stashed piece: none for a
// count of 0, at most six of a longer list.
TEST_F(KoRendering, EndOffsetsGoWithTheStashedPiece) {
  open("740");
  VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
  VkOffset2D offsets[8];
  for (int i = 0; i < 8; i++) offsets[i] = {16 * i, 8};
  for (uint32_t n : {8u, 0u}) {
    SCOPED_TRACE(n);
    ko_cmd_buffer *p = primary();
    VkRenderingInfo ri = rendering(1, &ca, VK_RENDERING_RESUMING_BIT);
    ko_CmdBeginRendering(ko_cmd_buffer_to_handle(p), &ri);
    VkRenderPassFragmentDensityMapOffsetEndInfoEXT oi = {
        VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_OFFSET_END_INFO_EXT, nullptr, n, offsets};
    const VkRenderingEndInfoKHR end = {VK_STRUCTURE_TYPE_RENDERING_END_INFO_KHR, &oi};
    ko_CmdEndRendering2EXT(ko_cmd_buffer_to_handle(p), &end);
    EXPECT_EQ(p->pre_chain.fdm_offset, n != 0);
    for (uint32_t i = 0; n && i < KO_MAX_RENDER_AREAS; i++) EXPECT_EQ(p->pre_chain.fdm_offsets[i].x, int32_t(16 * i));
  }
}

// The chain state after each end, for sequences of renderings in one
// command buffer (S suspends, R resumes).
TEST_F(KoRendering, ChainStatesFollowTheRenderings) {
  struct Case {
    const char *name;
    std::vector<VkRenderingFlags> flags;
    std::vector<uint32_t> states; // after each begin and end
  };
  constexpr VkRenderingFlags S = VK_RENDERING_SUSPENDING_BIT, R = VK_RENDERING_RESUMING_BIT;
  const Case cases[] = {
      {"plain", {0}, {0, 0}},
      {"suspended", {S}, {3, 3}},
      {"suspended and resumed", {S, R}, {3, 3, 3, 0}},
      {"resumed from before", {R}, {1, 2}},
      {"resumed from before, suspended", {R | S}, {1, 1}},
      {"resumed from before, then a new chain", {R, S}, {1, 2, 4, 4}},
      {"a chain through three", {S, R | S, R}, {3, 3, 3, 3, 3, 0}},
      {"after the pre-chain, a closed chain", {R, S, R}, {1, 2, 4, 4, 4, 2}},
  };
  open("740");
  VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ko_cmd_buffer *p = primary();
    std::vector<uint32_t> got;
    for (VkRenderingFlags f : c.flags) {
      VkRenderingInfo ri = rendering(1, &ca, f);
      ko_CmdBeginRendering(ko_cmd_buffer_to_handle(p), &ri);
      got.push_back(p->state.suspend_resume);
      end_rendering(ko_cmd_buffer_to_handle(p));
      got.push_back(p->state.suspend_resume);
    }
    EXPECT_EQ(got, c.states);
  }
}

// Per-view render areas: at most six are taken, a count of 0 is no
// structure at all.
TEST_F(KoRendering, PerViewRenderAreas) {
  open("740");
  VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM), VK_ATTACHMENT_LOAD_OP_LOAD);
  VkRect2D areas[8];
  for (int i = 0; i < 8; i++) areas[i] = {{i, 0}, {8, 8}};
  for (uint32_t n : {8u, 0u}) {
    SCOPED_TRACE(n);
    VkMultiviewPerViewRenderAreasRenderPassBeginInfoQCOM pv = {
        VK_STRUCTURE_TYPE_MULTIVIEW_PER_VIEW_RENDER_AREAS_RENDER_PASS_BEGIN_INFO_QCOM, nullptr, n, areas};
    VkRenderingInfo ri = rendering(1, &ca);
    ri.pNext = &pv;
    ri.viewMask = 0x3f;
    memset(cmd->state.render_areas, 0xcc, sizeof(cmd->state.render_areas));
    ko_CmdBeginRendering(cb(), &ri);
    EXPECT_EQ(cmd->state.per_view_render_areas, n != 0);
    for (uint32_t i = 0; i < KO_MAX_RENDER_AREAS; i++)
      EXPECT_EQ(cmd->state.render_areas[i].offset.x, n ? int32_t(i) : i ? int32_t(0xcccccccc) : 0) << i;
    end_rendering(cb());
  }
}

// With the "dynamic" flag a render-pass object runs through the common
// emulation, which begins and ends dynamic rendering here.
TEST_F(KoRendering, RenderPassObjectsThroughTheEmulation) {
  for (const char *gpu : GPUS) {
    SCOPED_TRACE(gpu);
    open(gpu);
    ko_env.debug.store(saved_debug | KO_DEBUG_DYNAMIC | KO_DEBUG_SYSMEM);
    VkDevice d = ko_device_to_handle(dev);
    VkImageView v = att(VK_FORMAT_R8G8B8A8_UNORM);
    VkRenderPass rp = VK_NULL_HANDLE;
    VkFramebuffer f = VK_NULL_HANDLE;
    color_pass(ko_image_view_from_handle(v), 64, 64, VK_ATTACHMENT_LOAD_OP_LOAD, 1, &rp, &f);
    const VkRenderPassBeginInfo bi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, f, {{0, 0}, {64, 64}}};
    const VkSubpassBeginInfo sbi = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo sei = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    ko_CmdBeginRenderPass2(cb(), &bi, &sbi);
    ASSERT_NE(dr(cmd), nullptr);
    EXPECT_EQ(cmd->state.pass, &dr(cmd)->pass);
    EXPECT_EQ(state_view(cmd, 0), ko_image_view_from_handle(v));
    count_in(cmd, 3);
    ko_CmdEndRenderPass2(cb(), &sei);
    EXPECT_EQ(cmd->state.pass, nullptr);
    EXPECT_EQ(cmd->state.renderpass_count, 1u);
    EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
    run_clean(cmd);
    EXPECT_EQ(word(3), 1u);
    ko_DestroyFramebuffer(d, f, nullptr);
    ko_DestroyRenderPass(d, rp, nullptr);
    ko_env.debug.store(saved_debug);
  }
}

// Draws in a dynamic-rendering pass run on the simulated GPU once in a
// direct replay and once per bin in a tiled one, after its binning pass.
TEST_F(KoRendering, DrawsRunOnceOrPerBin) {
  on_gpu = true; // its tiled replay loads and stores the attachments
  for (const char *gpu : GPUS)
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " tiled" : " direct"));
      open(gpu);
      bind_pipeline();
      VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, 1024),
                                            VK_ATTACHMENT_LOAD_OP_LOAD);
      VkRenderingInfo ri = rendering(1, &ca);
      ri.renderArea.extent = {1024, 1024};
      ko_env.debug.store(saved_debug | (tiled ? KO_DEBUG_GMEM : KO_DEBUG_SYSMEM));
      ko_CmdBeginRendering(cb(), &ri);
      const VkViewport vp = {0, 0, 1024, 1024, 0, 1};
      vk_common_CmdSetViewportWithCount(cb(), 1, &vp);
      ko_CmdDraw(cb(), 3, 1, 0, 0);
      ko_CmdDraw(cb(), 6, 2, 0, 0);
      uint32_t bins = 0;
      const ko_vsc_config *vsc = ko_select_vsc_config(cmd, cmd->state.tiling);
      ko_for_each_bin(vsc, [&](uint32_t, uint32_t, uint32_t, uint32_t) { bins++; });
      // A binning pass runs the body once more.
      const uint32_t binning = vsc->binning_allowed && vsc->use_binning;
      end_rendering(cb());
      ko_env.debug.store(saved_debug);
      EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
      if (tiled) {
        EXPECT_GT(bins, 1u);
      }
      ombrel_kgsl_submission *s = run_cmd(cmd);
      ASSERT_NE(s, nullptr);
      uint32_t draws = 0;
      for (uint32_t i = 0; i < s->packet_count; i++) draws += s->packets[i].type == 7 && s->packets[i].code == 0x38;
      // Every bin runs the body, and a binning pass once more.
      EXPECT_FALSE(s->faulted) << s->fault;
      EXPECT_EQ(draws, tiled ? 2 * (bins + binning) : 2u);
      ombrel_kgsl_submission_free(s);
    }
}

} // namespace

namespace {

// How many payload dwords each draw packet form carries: the direct draw
// by its index source, the indirect draw by its kind.
size_t draw_payload_size(const DecodedPacket &p) {
  if (p.code == 0x24) return 6;
  if (p.payload.empty()) return 0;
  if (p.code == 0x38) return ((p.payload[0] >> 6) & 3) == 0 ? 7 : 3;
  if (p.payload.size() < 2) return 0;
  switch (p.payload[1] & 0xff) {
  case 2: return 6;
  case 4: return 9;
  case 6: return 8;
  case 7: return 11;
  default: return 0;
  }
}

// Every draw command of the application's table inside a pass of every
// generation, direct and binned: the whole primary stream decodes as the
// command processor walks it (calls and groups followed, conditional
// blocks taken by mode), every draw packet's length fits its form, and
// the stream runs through the queue on the simulated GPU: direct without a
// fault, binned through the binning pass and every bin.
TEST_F(KoRendering, EveryDrawPacketFormDecodesInAWholeStream) {
  for (const char *gpu : GPUS)
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(gpu) + (tiled ? " binned" : " direct"));
      open(gpu);
      ko_pipeline &p = hand.build([&](uint32_t dwords) { return program(dwords); });
      auto &vsp = p.program.stages[KO_STAGE_SLOT_VERTEX].const_layout.regions.region[QSC_CONST_DRIVER_PARAMS];
      vsp = {5, 1, 0, 0};
      cmd->vk.dynamic_state.input_assembly.primitive_topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
      cmd->vk.dynamic_state.multisample.rasterization_samples = 1;
      const vk_device_dispatch_table &t = dev->vk.dispatch_table;
      t.CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, ko_pipeline_to_handle(&p));
      ko_buffer args = {}, index = {};
      args.iova = index.iova = mem->iova;
      args.vk.size = index.vk.size = 4096;
      const VkBuffer a = ko_buffer_to_handle(&args);
      t.CmdBindIndexBuffer(cb(), ko_buffer_to_handle(&index), 0, VK_INDEX_TYPE_UINT16);

      VkRenderingAttachmentInfo ca = target(att(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, 1024),
                                            VK_ATTACHMENT_LOAD_OP_LOAD);
      VkRenderingInfo ri = rendering(1, &ca);
      ri.renderArea.extent = {1024, 1024};
      ko_env.debug.store(saved_debug | (tiled ? KO_DEBUG_GMEM | KO_DEBUG_FORCEBIN : KO_DEBUG_SYSMEM));
      t.CmdBeginRendering(cb(), &ri);
      const VkViewport vp = {0, 0, 1024, 1024, 0, 1};
      t.CmdSetViewportWithCount(cb(), 1, &vp);
      const VkMultiDrawInfoEXT draws[2] = {{0, 3}, {3, 3}};
      const VkMultiDrawIndexedInfoEXT indexed[2] = {{0, 3, 0}, {3, 3, 0}};
      t.CmdDraw(cb(), 3, 1, 0, 0);
      t.CmdDrawMultiEXT(cb(), 2, draws, 1, 0, sizeof(draws[0]));
      t.CmdDrawIndexed(cb(), 3, 1, 0, 0, 0);
      t.CmdDrawMultiIndexedEXT(cb(), 2, indexed, 1, 0, sizeof(indexed[0]), nullptr);
      for (uint32_t n : {1u, 2u}) {
        t.CmdDrawIndirect(cb(), a, 0, n, 16);
        t.CmdDrawIndexedIndirect(cb(), a, 0, n, 20);
        t.CmdDrawIndirectCount(cb(), a, 0, a, 256, n, 16);
        t.CmdDrawIndexedIndirectCount(cb(), a, 0, a, 256, n, 20);
      }
      t.CmdDrawIndirectByteCountEXT(cb(), 1, 0, a, 0, 0, 16);
      constexpr uint32_t kDrawPackets = 6 + 8 + 1;
      uint32_t bins = 0;
      const ko_vsc_config *vsc = ko_select_vsc_config(cmd, cmd->state.tiling);
      ko_for_each_bin(vsc, [&](uint32_t, uint32_t, uint32_t, uint32_t) { bins++; });
      const uint32_t passes = tiled ? bins + (vsc->binning_allowed && vsc->use_binning) : 1;
      t.CmdEndRendering(cb());
      ko_env.debug.store(saved_debug);
      ASSERT_EQ(t.EndCommandBuffer(cb()), VK_SUCCESS);
      if (tiled) {
        EXPECT_GT(passes, 2u);
      }

      // Form: opcode, and the index source of a direct draw or the kind of
      // an indirect one.
      std::map<uint32_t, uint32_t> forms;
      for (const DecodedPacket &d : replay(cmd, tiled ? RenderMode::Tiled : RenderMode::Direct)) {
        ASSERT_NE(d.type, 0u) << std::hex << "malformed header 0x" << d.header;
        if (d.type != 7 || (d.code != 0x38 && d.code != 0x2a && d.code != 0x24)) continue;
        ASSERT_FALSE(d.payload.empty());
        EXPECT_EQ(d.payload.size(), draw_payload_size(d)) << std::hex << "opcode 0x" << d.code;
        const uint32_t sub = d.code == 0x2a ? d.payload[1] & 0xff : d.code == 0x38 ? (d.payload[0] >> 6) & 3 : 0;
        forms[d.code << 8 | sub]++;
      }
      EXPECT_EQ(forms.size(), 7u);
      uint32_t walked = 0;
      for (const auto &f : forms) walked += f.second;
      EXPECT_EQ(walked, kDrawPackets * passes);

      VkQueue q = VK_NULL_HANDLE;
      t.GetDeviceQueue(ko_device_to_handle(dev), 0, 0, &q);
      const VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb(), 0};
      const VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &ci, 0, nullptr};
      ASSERT_EQ(t.QueueSubmit2(q, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
      ASSERT_EQ(t.QueueWaitIdle(q), VK_SUCCESS);
      const ko_queue *kq = dev->queues[0];
      ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(kq->msm_queue_id, kq->fence.load());
      ASSERT_NE(s, nullptr);
      EXPECT_FALSE(s->faulted) << s->fault;
      uint32_t ran = 0;
      for (uint32_t i = 0; i < s->packet_count; i++) {
        const ombrel_kgsl_packet &k = s->packets[i];
        ran += k.type == 7 && (k.code == 0x38 || k.code == 0x2a || k.code == 0x24);
      }
      EXPECT_EQ(ran, kDrawPackets * passes);
      ombrel_kgsl_submission_free(s);
    }
}

} // namespace

} // namespace rendering_test
