// Binned tiled rendering per generation: the binning pass, the visibility
// stream addresses as submission patches them and the simulated GPU uses
// them, the overflow words and the pitches they grow, density-map
// patchpoints per bin, and the device's bin preambles.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

#include "ko_image_fixture.h"
#include "zelphi/vulkan/ko_binning.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_subpass.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace binning_test {

namespace {

constexpr uint32_t CP_MEM_WRITE = 0x3d, CP_REG_TO_MEM = 0x3e, CP_COND_WRITE5 = 0x45;

// What a density-map patchpoint was handed, and the words it writes.
struct Probe {
  uint32_t size;
  int calls = 0, binning_calls = 0;
  VkRect2D last_rect = {};
};

void apply_probe(ko_cmd_buffer *, ko_cs *cs, void *payload, VkOffset2D, const VkOffset2D *, uint32_t,
                 const ko_tile_config *, const VkRect2D *rects, bool binning) {
  Probe *p = *static_cast<Probe **>(payload);
  p->calls++;
  p->binning_calls += binning;
  p->last_rect = rects[0];
  for (uint32_t i = 0; i < p->size; i++) ko_cs_emit_dword(cs, 0xbee00000 + i);
}

class Binning : public KoImageCmd {
protected:
  void TearDown() override {
    if (cmd) util_dynarray_clear(&cmd->fdm_bin_patchpoints);
    KoImageCmd::TearDown();
  }

  // A 64 x 64 pass of 2 x 2 tiles in one pipe, binned, loading and storing
  // colour attachment 0.
  void start(const char *gpu, VkCommandBufferUsageFlags usage = 0) {
    restart(gpu);
    probe_slots.clear();
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage};
    ko_cmd_buffer_begin(cmd, &bi);
    pass = {}, sub = {}, fb = {}, color = {}, att = {};
    ko_image *img = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    att_view = view(img, VK_IMAGE_ASPECT_COLOR_BIT, 1);
    att.format = VK_FORMAT_R8G8B8A8_UNORM, att.samples = 1, att.cpp = 4;
    att.clear_redirect = att.msrtss_source = VK_ATTACHMENT_UNUSED;
    att.tile_offset[0] = 0x1000, att.in_tile_memory = true;
    att.load = att.store = true;
    pass.attachment_count = pass.user_attachment_count = 1;
    pass.attachments = &att;
    pass.subpass_count = 1;
    pass.subpasses = &sub;
    pass.density_map_attachment = VK_ATTACHMENT_UNUSED;
    sub.depth_stencil_attachment = sub.shading_rate_attachment = VK_ATTACHMENT_UNUSED;
    sub.color_count = 1, sub.color_refs = &color, sub.resolve_refs = &resolve;
    fb.width = fb.height = 64, fb.layers = 1;
    for (auto &row : fb.tiling)
      for (ko_tiling_config &t : row) {
        t.tile_size = {32, 32}, t.gmem_possible = true;
        grid(t.vsc, 2, 2, 2, 2);
        grid(t.vsc_fdm_offset, 3, 3, 2, 2);
      }
    fb.tiling_divisors = KO_TILING_DIVISORS;
    cmd->state.pass = &pass;
    cmd->state.subpass = &sub;
    cmd->state.framebuffer = &fb;
    cmd->state.attachments = &att_view;
    cmd->state.clear_values = &clear;
    cmd->state.render_areas[0] = {{0, 0}, {64, 64}};
    cmd->state.gmem_layout = 0;
    cmd->state.tiling = &fb.tiling[0][0];
    uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
    for (uint32_t i = 0; i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++) map[i] = uint8_t(i);
  }

  // Tiles in pipes of `pw` x `ph`, every pipe's words filled.
  static void grid(ko_vsc_config &v, uint32_t cols, uint32_t rows, uint32_t pw, uint32_t ph) {
    v = {};
    v.tile_grid = {cols, rows}, v.pipe_size = {pw, ph};
    v.pipe_grid = {(cols + pw - 1) / pw, (rows + ph - 1) / ph};
    v.binning_allowed = v.use_binning = true;
    for (uint32_t i = 0; i < KO_MAX_VSC_PIPES; i++) v.pipe_rect[i] = 0x1000 + i, v.pipe_data_size[i] = 4u << 16;
  }

  void add_probe(Probe *p, uint32_t flags) {
    auto *rec = static_cast<ko_fdm_bin_patchpoint *>(
        util_dynarray_grow_bytes(&cmd->fdm_bin_patchpoints, 1, sizeof(ko_fdm_bin_patchpoint)));
    probe_slots.push_back(p);
    *rec = {0xabc000 + 0x100 * probe_slots.size(), p->size, flags, &probe_slots.back(), apply_probe};
  }

  // The tiled replay of the recorded pass, as written into "cmd cs".
  std::vector<DecodedPacket> render(const VkOffset2D *offsets = nullptr) {
    ko_cs_end(&cmd->cs);
    const size_t before = decode_stream(&cmd->cs).size();
    const uint64_t debug = ko_env.debug.load();
    ko_env.debug.store(debug | KO_DEBUG_GMEM);
    on_gen([&](auto g) { ko_cmd_render<decltype(g)::value>(cmd, offsets); });
    ko_env.debug.store(debug);
    ko_cs_end(&cmd->cs);
    const auto all = decode_stream(&cmd->cs);
    return {all.begin() + before, all.end()};
  }

  std::vector<DecodedPacket> binning_pass(const VkOffset2D *offsets = nullptr) {
    ko_init_vsc_layout(cmd);
    reset_stream();
    on_gen([&](auto g) { ko6_emit_binning_pass<decltype(g)::value>(cmd, &out, offsets, false, nullptr); });
    return written();
  }

  // Ends the command buffer and runs it through the device's queue; the
  // submission as the simulated GPU ran it (free it).
  ombrel_kgsl_submission *submit(VkResult idle = VK_SUCCESS) {
    cmd->state.pass = nullptr;
    const VkCommandBuffer cb = ko_cmd_buffer_to_handle(cmd);
    EXPECT_EQ(dev->vk.dispatch_table.EndCommandBuffer(cb), VK_SUCCESS);
    VkQueue q = VK_NULL_HANDLE;
    dev->vk.dispatch_table.GetDeviceQueue(ko_device_to_handle(dev), 0, 0, &q);
    const VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    const VkSubmitInfo2 info = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &ci, 0, nullptr};
    EXPECT_EQ(dev->vk.dispatch_table.QueueSubmit2(q, 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(dev->vk.dispatch_table.QueueWaitIdle(q), idle);
    ko_queue *kq = dev->queues[0];
    return ombrel_kgsl_submission_get(kq->msm_queue_id, kq->fence.load());
  }

  uint32_t window_reg() const { return gen() == A8XX ? 0x8235 : 0x80f0; }

  // The packets before the first window-scissor write.
  std::vector<DecodedPacket> before_window(const std::vector<DecodedPacket> &p) const {
    std::vector<DecodedPacket> out;
    for (const DecodedPacket &d : p) {
      if (d.type == 4 && d.code == window_reg()) break;
      out.push_back(d);
    }
    return out;
  }

  ko_render_pass pass;
  ko_subpass sub;
  ko_subpass_attachment color, resolve;
  ko_render_pass_attachment att;
  ko_framebuffer fb;
  const ko_image_view *att_view = nullptr;
  VkClearValue clear = {};
  std::deque<Probe *> probe_slots;
};

// The pipe words follow the GPU's pipe count; the pitches their slack;
// without patchpoints nothing waits before the window; the body runs once.
TEST_F(Binning, PassRegistersPerGeneration) {
  const struct {
    const char *gpu;
    uint32_t pipes;
  } cases[] = {{"630", 32}, {"702", 16}, {"740", 32}, {"830", 32}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.gpu);
    start(c.gpu);
    const auto p = binning_pass();
    std::vector<uint32_t> pipe_words;
    for (const DecodedPacket &d : p)
      if (d.type == 4 && d.code == 0xc10) pipe_words = d.payload;
    ASSERT_EQ(pipe_words.size(), c.pipes);
    for (uint32_t i = 0; i < c.pipes; i++) EXPECT_EQ(pipe_words[i], 0x1000 + i);
    EXPECT_EQ(writes_of(p, 0xc32), std::vector<uint32_t>{16448});
    EXPECT_EQ(writes_of(p, 0xc33), std::vector<uint32_t>{16384});
    EXPECT_EQ(writes_of(p, 0xc36), std::vector<uint32_t>{4160});
    EXPECT_EQ(writes_of(p, 0xc37), std::vector<uint32_t>{4096});
    EXPECT_EQ(writes_of(p, 0xc02), std::vector<uint32_t>{0x201});
    EXPECT_EQ(writes_of(p, 0xc06), std::vector<uint32_t>{2 << 1 | 2 << 11});
    EXPECT_EQ(writes_of(p, 0xd08).size(), gen() == A6XX ? 0u : 1u);
    const auto pre = before_window(p);
    ASSERT_LT(pre.size(), p.size());
    EXPECT_EQ(count_op(pre, 0x12) + count_op(pre, 0x13), 0u);
    EXPECT_EQ(writes_of(p, window_reg()), std::vector<uint32_t>{0});
    EXPECT_EQ(writes_of(p, window_reg() + 1), std::vector<uint32_t>{63 | 63 << 16});
    EXPECT_EQ(count_op(p, 0x3f), cmd->draw_cs.entry_count);
    // Binning start and end, then the cache clean (A6XX its timestamp form).
    const auto ev = events(p);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], 0x2cu);
    EXPECT_EQ(ev[1], 0x2du);
    EXPECT_EQ(ev[2], gen() == A6XX ? 0x4u : 0x31u);
  }
}

// Two conditional writes per pipe of the layout: the small stream's size
// register against its pitch less the slack into the word at 0x4008, the
// large one's into 0x4010.
TEST_F(Binning, OverflowTestPerPipe) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    grid(fb.tiling[0][0].vsc, 5, 3, 2, 2); // 3 x 2 pipes
    const auto p = binning_pass();
    std::vector<std::vector<uint32_t>> tests;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_COND_WRITE5) tests.push_back(d.payload);
    ASSERT_EQ(tests.size(), 12u);
    const uint64_t g = dev->global_bo->iova;
    for (uint32_t i = 0; i < 6; i++) {
      const uint64_t s = g + 0x4008, l = g + 0x4010;
      EXPECT_EQ(tests[2 * i], (std::vector<uint32_t>{0x105, 0xc78 + i, 0, 4096, 0xffffffff, uint32_t(s),
                                                      uint32_t(s >> 32), 4160}));
      EXPECT_EQ(tests[2 * i + 1], (std::vector<uint32_t>{0x105, 0xc58 + i, 0, 16384, 0xffffffff, uint32_t(l),
                                                          uint32_t(l >> 32), 16448}));
    }
  }
}

// With offsets the window grows by a tile and each view's rectangle starts
// at or before the origin; patchpoints kept out of binning are skipped, the
// others written at their reserved size; a one-time command buffer without
// offsets keeps its recorded words.
TEST_F(Binning, DensityMapPatchpointsInTheBinningPass) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    Probe a{3}, b{2};
    add_probe(&a, 0);
    add_probe(&b, KO_PATCH_NOT_IN_BINNING);
    const VkOffset2D offsets[] = {{5, -40}};
    const auto p = binning_pass(offsets);
    EXPECT_EQ(writes_of(p, window_reg() + 1), std::vector<uint32_t>{95 | 95 << 16});
    EXPECT_EQ(a.binning_calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_LE(a.last_rect.offset.x, 0);
    EXPECT_LE(a.last_rect.offset.y, 0);
    EXPECT_EQ(a.last_rect.offset.x, -27);
    EXPECT_EQ(a.last_rect.offset.y, -8);
    EXPECT_EQ(a.last_rect.extent.width, 64u + 27);
    const auto pre = before_window(p);
    ASSERT_EQ(count_op(pre, CP_MEM_WRITE), 1u);
    for (const DecodedPacket &d : pre) {
      if (d.type == 7 && d.code == CP_MEM_WRITE) {
        EXPECT_EQ(d.payload, (std::vector<uint32_t>{0xabc100, 0, 0xbee00000, 0xbee00001, 0xbee00002}));
      }
    }
    EXPECT_EQ(count_op(pre, 0x12), 1u);
    EXPECT_EQ(count_op(pre, 0x13), 1u);

    start(gpu, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
    add_probe(&a, 0);
    a.calls = 0;
    EXPECT_EQ(count_op(before_window(binning_pass()), CP_MEM_WRITE), 0u);
    EXPECT_EQ(a.calls, 0);
  }
}

// The stream addresses: placeholders (offset, 0) with one patchpoint each,
// keyed by the count of earlier binned passes.
TEST_F(Binning, StreamAddressPlaceholders) {
  for (const char *gpu : {"630", "740"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    ko_init_vsc_layout(cmd);
    cmd->state.vis_stream_count = 2;
    reset_stream();
    on_gen([&](auto g) { ko_emit_vsc<decltype(g)::value>(cmd, &out); });
    const auto p = written();
    const ko_vsc_layout v = ko_vsc_layout_of(cmd);
    EXPECT_EQ(v.small_base, 32u * 16448);
    EXPECT_EQ(v.sizes_base, 32u * (16448 + 4160));
    EXPECT_EQ(v.copy_size, 32u * (16448 + 4160) + 8 * 32);
    std::vector<uint32_t> expect;
    if (gen() == A6XX) {
      ASSERT_EQ(p.size(), 3u);
      EXPECT_EQ(writes_of(p, 0xc03), std::vector<uint32_t>{v.sizes_base});
      EXPECT_EQ(writes_of(p, 0xc30), std::vector<uint32_t>{0});
      EXPECT_EQ(writes_of(p, 0xc34), std::vector<uint32_t>{v.small_base});
      expect = {v.sizes_base, v.large_base, v.small_base};
    } else {
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0].code, 0x56u);
      EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{8, v.small_base, 0, 9, v.sizes_base, 0, 10, 0, 0}));
      expect = {v.small_base, v.sizes_base, v.large_base};
    }
    ASSERT_EQ(util_dynarray_num_elements(&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint), 3u);
    uint32_t i = 0;
    util_dynarray_foreach (&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint, pp) {
      EXPECT_EQ(pp->vsc, 2u);
      EXPECT_EQ(pp->value, expect[i]);
      uint64_t placeholder;
      memcpy(&placeholder, pp->data, sizeof(placeholder)); // only 4-byte aligned in the stream
      EXPECT_EQ(placeholder, expect[i]);
      i++;
    }
  }
}

// A 4160 poked at the small-stream overflow word grows the small pitch to
// 8256 once for the two command buffers recorded after it; the large pitch
// stays.
TEST_F(Binning, PitchGrowsOnceAfterAnOverflow) {
  start("740");
  auto *word = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(dev->global_bo->map) + 0x4008);
  *word = 4160;
  for (int i = 0; i < 2; i++) {
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ko_cmd_buffer_begin(cmd, &bi);
    ko_init_vsc_layout(cmd);
    EXPECT_EQ(cmd->vsc_draw_strm_pitch, 8256u);
    EXPECT_EQ(cmd->vsc_prim_strm_pitch, 16448u);
    EXPECT_EQ(cmd->vsc_size, 32u * (8256 + 16448) + 8 * 32);
  }
  EXPECT_EQ(dev->vsc_draw_strm_pitch, 8256u);
  EXPECT_EQ(dev->vsc_prim_strm_pitch, 16448u);
  // The pitches stay fixed for the rest of the recording.
  *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(dev->global_bo->map) + 0x4010) = 16448;
  ko_init_vsc_layout(cmd);
  EXPECT_EQ(cmd->vsc_prim_strm_pitch, 16448u);
}

// A stream size at the pitch less its slack makes the simulated GPU write
// the overflow word, which the next recording reads.
TEST_F(Binning, OverflowWordWrittenOnTheGpu) {
  for (const char *gpu : {"630", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    grid(fb.tiling[0][0].vsc, 4, 2, 2, 2); // the second of two pipes overflows
    ko_init_vsc_layout(cmd);
    ko_cs *cs = &cmd->cs;
    ko_cs_emit_pkt4(cs, 0xc78 + 1, 1);
    ko_cs_emit_dword(cs, 4096);
    ko_cs_emit_pkt4(cs, 0xc58, 1);
    ko_cs_emit_dword(cs, 16383);
    on_gen([&](auto g) { emit_vsc_overflow_test<decltype(g)::value>(cmd, cs); });
    ko_cs_end(cs);
    ombrel_kgsl_submission *s = run({cs->entries, cs->entries + cs->entry_count});
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    ombrel_kgsl_submission_free(s);
    const auto *g = static_cast<const uint8_t *>(dev->global_bo->map);
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(g + 0x4008), 4160u);
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(g + 0x4010), 0u);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ko_cmd_buffer_begin(cmd, &bi);
    ko_init_vsc_layout(cmd);
    EXPECT_EQ(cmd->vsc_draw_strm_pitch, 8256u);
  }
}

// Submission resolves the placeholders to the device's visibility-stream
// buffer, one copy per binned pass modulo the copy count, on the CPU or by
// GPU writes for simultaneous use; the GPU then saves and reads the streams
// there without a fault.
TEST_F(Binning, StreamAddressesResolvedAtSubmission) {
  on_gpu = true; // its tiled replay loads and stores the attachments
  const struct {
    const char *gpu;
    VkCommandBufferUsageFlags usage;
  } cases[] = {{"630", 0}, {"740", 0}, {"830", 0}, {"630", VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT},
               {"740", VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.gpu) + (c.usage ? " simultaneous" : ""));
    start(c.gpu, c.usage);
    for (int i = 0; i < 3; i++) render();
    EXPECT_EQ(cmd->state.vis_stream_count, 3u);
    dev->vis_stream_count = 2;
    dev->queues[0]->vis_stream_count = 1;
    ombrel_kgsl_submission *s = submit();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    ASSERT_NE(dev->vis_stream_bo, nullptr);
    const ko_vsc_layout v = ko_vsc_layout_of(cmd);
    const uint64_t base = dev->vis_stream_bo->iova;
    // Passes 0, 1, 2 take copies 1, 0, 1.
    std::vector<uint64_t> expect;
    for (uint64_t copy : {1, 0, 1}) expect.push_back(base + copy * v.copy_size);
    std::vector<uint64_t> saved, sizes;
    for (size_t i = 0; i < s->packet_count; i++) {
      const ombrel_kgsl_packet &k = s->packets[i];
      const uint64_t a = k.count >= 3 ? k.payload[1] | uint64_t(k.payload[2]) << 32 : 0;
      if (k.type == 7 && k.code == CP_REG_TO_MEM && k.payload[0] == 0x00800c38) saved.push_back(a);
      if (k.type == 4 && k.code == 0xc03) sizes.push_back(k.payload[0] | uint64_t(k.payload[1]) << 32);
      if (k.type == 7 && k.code == 0x56) sizes.push_back(k.payload[4] | uint64_t(k.payload[5]) << 32);
    }
    std::vector<uint64_t> expect_saved, expect_sizes;
    for (uint64_t e : expect) {
      expect_saved.push_back(gen() == A6XX ? dev->global_bo->iova + 0x40d0 : e + v.state_base);
      // A6XX writes the addresses again for each of the four bins, A7XX
      // and later once more before the bins.
      for (int n = 0; n < (gen() == A6XX ? 5 : 2); n++) expect_sizes.push_back(e + v.sizes_base);
    }
    EXPECT_EQ(saved, expect_saved);
    EXPECT_EQ(sizes, expect_sizes);
    ombrel_kgsl_submission_free(s);
  }
}

// In a replayed density-map pass every patchpoint is rewritten per bin at
// its reserved size, and in the binning pass all but those kept out of it.
TEST_F(Binning, DensityMapPatchpointsPerBin) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    pass.uses_density_map = true;
    cmd->state.rp.has_fdm = true;
    Probe a{3}, b{2};
    add_probe(&a, 0);
    add_probe(&b, KO_PATCH_NOT_IN_BINNING);
    const uint64_t debug = ko_env.debug.load();
    ko_env.debug.store(debug | KO_DEBUG_FDM);
    const auto p = render();
    ko_env.debug.store(debug);
    std::vector<uint32_t> sizes;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == CP_MEM_WRITE) {
        ASSERT_GE(d.payload.size(), 2u);
        const uint64_t iova = d.payload[0] | uint64_t(d.payload[1]) << 32;
        if (iova != 0xabc100 && iova != 0xabc200) continue; // writes of other kinds
        sizes.push_back(uint32_t(d.payload.size()) - 2);
        EXPECT_EQ(iova, sizes.back() == 3 ? 0xabc100u : 0xabc200u);
        for (uint32_t i = 0; i + 2 < d.payload.size(); i++) EXPECT_EQ(d.payload[i + 2], 0xbee00000 + i);
      }
    // The binning pass, then four bins of both.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{3, 3, 2, 3, 2, 3, 2, 3, 2}));
    EXPECT_EQ(a.binning_calls, 1);
    EXPECT_EQ(b.binning_calls, 0);
    EXPECT_EQ(b.calls, 4);
    // The same for the patchpoints the replay's own tile stores recorded.
    std::map<uint64_t, const ko_fdm_bin_patchpoint *> recorded;
    util_dynarray_foreach (&cmd->fdm_bin_patchpoints, ko_fdm_bin_patchpoint, pp) recorded[pp->iova] = pp;
    EXPECT_GT(recorded.size(), 2u);
    std::map<uint64_t, int> writes;
    for (const DecodedPacket &d : p) {
      ASSERT_NE(d.type, 0u) << "malformed stream";
      if (d.type != 7 || d.code != CP_MEM_WRITE) continue;
      const auto it = recorded.find(d.payload[0] | uint64_t(d.payload[1]) << 32);
      if (it == recorded.end()) continue;
      EXPECT_EQ(d.payload.size(), it->second->size + 2);
      writes[it->first]++;
    }
    for (const auto &[iova, pp] : recorded) EXPECT_EQ(writes[iova], pp->flags & KO_PATCH_NOT_IN_BINNING ? 4 : 5);
  }
}

// The bin preambles: static registers, then the tile-memory CCU layout and
// the reload of the saved visibility state on A6XX; the binning thread's
// on A7XX and later carries no CCU register.
TEST_F(Binning, BinPreambles) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    auto words = [&](const ko_cs_entry &e) {
      return decode_words(reinterpret_cast<const uint32_t *>(static_cast<const char *>(e.bo->map) + e.offset),
                          e.size / 4);
    };
    // The CCU register in its tile-memory layout.
    auto gmem_ccu = [&](uint32_t reg) {
      reset_stream();
      on_gen([&](auto g) { emit_rb_ccu_cntl<decltype(g)::value>(&out, dev, true); });
      const auto v = writes_of(written(), reg);
      reset_stream();
      on_gen([&](auto g) { emit_rb_ccu_cntl<decltype(g)::value>(&out, dev, false); });
      EXPECT_NE(v, writes_of(written(), reg));
      return v;
    };
    ASSERT_NE(dev->bin_preamble_entry.bo, nullptr);
    const auto tile = words(dev->bin_preamble_entry);
    ASSERT_FALSE(tile.empty());
    for (const DecodedPacket &d : tile) EXPECT_NE(d.type, 0u);
    EXPECT_EQ(dev->cmdbuf_switch_away_amble.size, 0u);
    EXPECT_EQ(dev->cmdbuf_switch_back_amble.size, 0u);
    if (gen() == A6XX) {
      EXPECT_EQ(dev->bin_preamble_bv_entry.size, 0u);
      const uint64_t va = dev->global_bo->iova + 0x40d0;
      EXPECT_EQ(tile.back().code, 0x42u);
      EXPECT_EQ(tile.back().payload, (std::vector<uint32_t>{0x01000c38, uint32_t(va), uint32_t(va >> 32)}));
      EXPECT_EQ(writes_of(tile, 0x8e07), gmem_ccu(0x8e07));
      continue;
    }
    const auto bv = words(dev->bin_preamble_bv_entry);
    EXPECT_EQ(writes_of(tile, 0x88e5), gmem_ccu(0x88e5));
    EXPECT_TRUE(writes_of(bv, 0x88e5).empty());
    EXPECT_EQ(writes_of(tile, 0x88e4), std::vector<uint32_t>{1});
    EXPECT_TRUE(writes_of(bv, 0x88e4).empty());
  }
}

// A render pass recorded through the commands with binning forced, from
// the start of the command buffer to its submission: the simulated GPU
// runs the binning pass with its overflow test and every bin, whose loads
// test the visibility the binning pass computed: without draws no pipe
// sees anything.
TEST_F(Binning, RecordedPassRunsOnTheGpu) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    const uint64_t debug = ko_env.debug.load();
    ko_env.debug.store(debug | KO_DEBUG_GMEM | KO_DEBUG_FORCEBIN);
    VkDevice d = ko_device_to_handle(dev);
    ko_image_view *iv = view(image({VK_FORMAT_R8G8B8A8_UNORM, 256, 256}), VK_IMAGE_ASPECT_COLOR_BIT, 1);
    VkRenderPass rp = VK_NULL_HANDLE;
    VkFramebuffer f = VK_NULL_HANDLE;
    color_pass(iv, 256, 256, VK_ATTACHMENT_LOAD_OP_LOAD, 1, &rp, &f);

    const VkCommandBuffer cb = ko_cmd_buffer_to_handle(cmd);
    const VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(dev->vk.dispatch_table.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    const VkClearValue clear = {{{0.25f, 0.5f, 0.75f, 1.0f}}};
    const VkRenderPassBeginInfo rbi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, f, {{0, 0}, {256, 256}},
                                       1, &clear};
    const VkSubpassBeginInfo sbi = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    const VkSubpassEndInfo sei = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    ko_CmdBeginRenderPass2(cb, &rbi, &sbi);
    ko_CmdEndRenderPass2(cb, &sei);
    ko_env.debug.store(debug);
    EXPECT_EQ(cmd->state.vis_stream_count, 1u);
    ombrel_kgsl_submission *s = submit();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    for (uint32_t pipe = 0; pipe < 32; pipe++) {
      uint32_t visible = ~0u;
      ASSERT_EQ(ombrel_kgsl_submission_reg(s, 0xc38 + pipe, &visible), 0);
      EXPECT_EQ(visible, 0u) << pipe;
    }
    size_t overflow_tests = 0, bins = 0;
    for (size_t i = 0; i < s->packet_count; i++) {
      const ombrel_kgsl_packet &k = s->packets[i];
      overflow_tests += k.type == 7 && k.code == CP_COND_WRITE5;
      bins += k.type == 7 && k.code == 0x2e;
    }
    EXPECT_GT(overflow_tests, 0u);
    EXPECT_GT(bins, 1u);
    ombrel_kgsl_submission_free(s);
    ko_DestroyFramebuffer(d, f, nullptr);
    ko_DestroyRenderPass(d, rp, nullptr);
  }
}

// A pass whose body outgrows its first buffer (thousands of timestamps
// into queries reset on the host), followed by more passes in the same
// primary: every buffer the primary calls is still there when it runs, in
// tiled and in direct rendering.
TEST_F(Binning, LongPassBodiesOutliveTheNextPass) {
  on_gpu = true; // its tiled replay loads and stores the attachments
  for (const char *gpu : {"630", "740", "830"}) {
    for (const uint64_t mode : {uint64_t(KO_DEBUG_GMEM), uint64_t(KO_DEBUG_SYSMEM)}) {
      SCOPED_TRACE(std::string(gpu) + (mode == KO_DEBUG_GMEM ? " gmem" : " sysmem"));
      start(gpu);
      const uint64_t debug = ko_env.debug.load();
      ko_env.debug.store(debug | mode);
      VkDevice d = ko_device_to_handle(dev);
      ko_image_view *iv = view(image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64}), VK_IMAGE_ASPECT_COLOR_BIT, 1);
      VkRenderPass rp = VK_NULL_HANDLE;
      VkFramebuffer f = VK_NULL_HANDLE;
      color_pass(iv, 64, 64, VK_ATTACHMENT_LOAD_OP_LOAD, 1, &rp, &f);
      constexpr uint32_t kQueries = 256;
      VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, VK_QUERY_TYPE_TIMESTAMP,
                                  kQueries, 0};
      VkQueryPool qp = VK_NULL_HANDLE;
      ASSERT_EQ(ko_CreateQueryPool(d, &qi, nullptr, &qp), VK_SUCCESS);

      const VkCommandBuffer cb = ko_cmd_buffer_to_handle(cmd);
      const VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      ASSERT_EQ(dev->vk.dispatch_table.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
      const VkRenderPassBeginInfo rbi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, f, {{0, 0}, {64, 64}},
                                         0, nullptr};
      const VkSubpassBeginInfo sbi = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
      const VkSubpassEndInfo sei = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
      uint32_t bodies = 0;
      for (uint32_t pass = 0; pass < 3; pass++) {
        ko_ResetQueryPool(d, qp, 0, kQueries);
        ko_CmdBeginRenderPass2(cb, &rbi, &sbi);
        for (uint32_t i = 0; i < 3000; i++)
          ko_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, qp, i % kQueries);
        ko_cs_end(&cmd->draw_cs);
        bodies = std::max(bodies, cmd->draw_cs.read_only.bo_count);
        ko_CmdEndRenderPass2(cb, &sei);
      }
      ko_env.debug.store(debug);
      EXPECT_GT(bodies, 1u) << "the body stayed in one buffer";
      ombrel_kgsl_submission *s = submit();
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->executed);
      EXPECT_FALSE(s->faulted) << s->fault;
      ombrel_kgsl_submission_free(s);
      std::vector<uint64_t> stamps(kQueries);
      EXPECT_EQ(ko_GetQueryPoolResults(d, qp, 0, kQueries, kQueries * 8, stamps.data(), 8, VK_QUERY_RESULT_64_BIT),
                VK_SUCCESS);
      ko_DestroyQueryPool(d, qp, nullptr);
      ko_DestroyFramebuffer(d, f, nullptr);
      ko_DestroyRenderPass(d, rp, nullptr);
    }
  }
}

// The whole binned replay of 2 x 2 tiles in one pipe with conditional
// loads and stores, decoded per generation from the first packet after the
// CCU set-up: the stream addresses, the binning pass, the visibility state
// saved, then per bin in order the tile select, the body, the stores and
// the bin's end, and the end of the pass.
TEST_F(Binning, GoldenTiledReplays) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    start(gpu);
    pass.cond_load_store_any = true;
    on_gen([&](auto g) { ko_emit_subpass_begin<decltype(g)::value>(cmd); });
    const auto p = render();
    ASSERT_EQ(cmd->draw_cs.entry_count, 1u);
    const bool a6 = gen() == A6XX, a8 = gen() == A8XX;
    const ko_vsc_layout v = ko_vsc_layout_of(cmd);
    const uint32_t w1 = window_reg(), w2 = a8 ? 0x8507 : 0x840a, scale = a8 ? 0x8206 : 0x8008;
    auto bin_size = [&](uint32_t value) -> std::vector<Op> {
      if (a8) return {rg(0x8231, value), rg(0x8800, value), op(0x5c), rg(0x88d3, 0x20001)};
      return {rg(0x80a1, value), rg(0x8800, value), rg(0x88d3, 0x201)};
    };
    const std::vector<Op> vsc6 = {rg(0xc03, v.sizes_base), rg(0xc30, 0), rg(0xc34, v.small_base)};
    std::vector<Op> expect = {op(0x1d)};
    auto add = [&](const std::vector<Op> &more) { expect.insert(expect.end(), more.begin(), more.end()); };
    if (a6) {
      add(vsc6);
      add(bin_size(0x40201));
      add({op(0x6d)});
    } else {
      add({rg(scale, 0), rg(0x88f5, 0), op(0x56)});
      add(bin_size(a8 ? 0x20020801 : 0x2040201));
    }
    add({rg(w1, 0), rg(w2, 0), op(0x65), op(0x64), op(0x63), op(0x26), rg(0xa007, 1), rg(0xc02, 0x201),
         rg(0xc06, 0x1004), rg(0xc10, 0x1000), rg(0xc32, 16448), rg(0xc36, 4160)});
    if (!a6) add({rg(0xd08, 0)});
    add({ev(0x2c), rg(0x8890, 0), rg(0xb307, 0), op(0x3f), op(0x43), ev(0x2d), a6 ? ev(0x4, true) : ev(0x31),
         op(0x26), op(0x13), op(0x45), op(0x45), op(0x12), op(0x64), op(0x63), op(0x3e)});
    // The LRZ hooks of a pass without depth: after the visibility thread,
    // before the tiles and (A6XX) before each tile.
    if (!a6) add({op(0x12), op(0x13), op(0x17), op(0x47), ev(0x26), ev(0x1), op(0x65), op(0x17), op(0x1b), op(0x56),
                  op(0x49), op(0x39)});
    for (uint32_t origin : {0x0u, 0x20u, 0x200020u, 0x200000u}) {
      add({op(0x65)});
      if (a6) add(vsc6);
      add(bin_size(a6 ? 0x200201 : a8 ? 0x30020001 : 0x3000201));
      add({rg(0xa007, 0), rg(w1, origin), rg(w2, origin), op(0x5c), op(0x13), op(0x63), op(0x2e), op(0x39),
           op(0x64), op(0x63)});
      if (!a6) add({rg(scale, 0), rg(0x88f5, 0)});
      add({op(0x5c), op(0x3f), op(0x65), op(0x3f), op(0x26), op(0x65)}); // the tile's LRZ, body, stores
    }
    // The LRZ tiling end, then the end of the pass.
    if (a6)
      add({rg(0x8100, 0), ev(0x26), ev(0x1a, true), op(0x43)});
    else
      add({rg(a8 ? 0x8212 : 0x8100, 0), rg(0x810b, 0), ev(0x26), ev(0x1, true), ev(0x1a), op(0x43)});
    const auto got = ops(p);
    const auto first = std::find(got.begin(), got.end(), op(0x1d));
    EXPECT_EQ(std::vector<Op>(first, got.end()), expect);
    // The resource-list marks: binning, (A7XX and later: the bins' thread),
    // then per bin the tile select, the end of the body and the bin's end.
    std::vector<uint32_t> marks;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == 0x65) marks.push_back(d.payload[0]);
    std::vector<uint32_t> expect_marks = {2};
    if (!a6) expect_marks.push_back(0xf);
    for (int b = 0; b < 4; b++) expect_marks.insert(expect_marks.end(), {a8 ? 0x84u : 0x14u, a8 ? 0x85u : 0x15u, 7});
    EXPECT_EQ(marks, expect_marks);
  }
}

} // namespace

} // namespace binning_test
