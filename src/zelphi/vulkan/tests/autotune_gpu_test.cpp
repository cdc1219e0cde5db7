// The autotuner's GPU side: the measurement packets of an entry, fence
// streams and batches on the simulated GPU, the fence comparison across
// wrap-around, and preemption-latency tracking with the capability forced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_autotune.h"
#include "zelphi/vulkan/ko_device.h"

namespace autotune_gpu_test {

namespace {

using at = ko_autotune;

int64_t fake_ns;
int64_t fake_now() { return fake_ns; }
constexpr int64_t SEC = 1000000000;
constexpr uint32_t FENCE_WORD = 16732;

class KoAutotuneGpu : public KoCmd {
protected:
  void TearDown() override {
    if (dev) {
      for (VkFence f : fences) d().DestroyFence(handle(), f, nullptr);
      for (VkCommandBuffer cb : cbs) d().FreeCommandBuffers(handle(), pool, 1, &cb);
    }
    fences.clear(), cbs.clear();
    if (cmd) cmd->autotune_ctx.reset(dev->autotune);
    at::now = saved_now;
    KoCmd::TearDown();
  }

  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice handle() const { return ko_device_to_handle(dev); }
  at &tuner() { return *dev->autotune; }
  uint32_t &fence_word() { return *reinterpret_cast<uint32_t *>(static_cast<char *>(dev->global_bo_map) + FENCE_WORD); }

  // An entry of `c`'s current batch measuring with `metrics`, its result
  // buffer allocated for `tiles` tiles.
  at::rp_entry *entry(ko_cmd_buffer *c, uint8_t metrics, uint64_t key, bool sysmem, uint32_t tiles) {
    auto e = std::make_unique<at::rp_entry>();
    e->device = dev;
    e->history = tuner().find_or_create_rp_history(key);
    e->config.word = uint32_t(at::PROFILED) | uint32_t(metrics) << 16;
    tuner().init_renderpass(e.get(), sysmem, tiles);
    at::rp_entry *p = e.get();
    c->autotune_ctx.current().entries.push_back(std::move(e));
    return p;
  }

  VkCommandBuffer begin_cmd(VkCommandBufferUsageFlags usage = 0) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateCommandBuffers(handle(), &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage};
    EXPECT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    cbs.push_back(cb);
    return cb;
  }

  void submit_and_wait(std::vector<VkCommandBuffer> list) {
    VkQueue queue;
    d().GetDeviceQueue(handle(), 0, 0, &queue);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence f;
    ASSERT_EQ(d().CreateFence(handle(), &fi, nullptr, &f), VK_SUCCESS);
    fences.push_back(f);
    std::vector<VkCommandBufferSubmitInfo> ci;
    for (VkCommandBuffer cb : list) ci.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0});
    VkSubmitInfo2 info = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, uint32_t(ci.size()), ci.data()};
    ASSERT_EQ(d().QueueSubmit2(queue, 1, &info, f), VK_SUCCESS);
    ASSERT_EQ(d().WaitForFences(handle(), 1, &f, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  }

  std::vector<VkFence> fences;
  std::vector<VkCommandBuffer> cbs;
  int64_t (*saved_now)() = at::now;
};

// Which words each metric flag makes the GPU write, with and without the
// direct sample-count event: {register or opcode, value or result-buffer
// offset (events: event << 32 | offset)}.
TEST_F(KoAutotuneGpu, MeasurementPoints) {
  start("740");
  const uint32_t R = 0x10000000; // register writes
  auto E = [](uint64_t event, uint64_t offset) { return event << 32 | offset; };
  struct Case {
    const char *what;
    uint8_t metrics;
    bool direct, occlusion_in_pass;
    std::vector<std::pair<uint32_t, uint64_t>> expect;
  };
  const Case cases[] = {
      {"samples", at::SAMPLES, true, false,
       {{R | 0x8891, 2}, {0x46, E(0x1015, 0)}, {R | 0x8891, 2}, {0x46, E(0x7015, 0)}}},
      // A query's begin inside the pass left its pair open: each end adds
      // an event.
      {"samples with an occlusion query in the pass", at::SAMPLES, true, true,
       {{R | 0x8891, 2},
        {0x46, E(0x1015, 0)},
        {0x46, E(0x7015, 0)},
        {R | 0x8891, 2},
        {0x46, E(0x1015, 16)},
        {0x46, E(0x7015, 0)}}},
      {"samples through the address registers", at::SAMPLES, false, true,
       {{R | 0x8891, 2}, {R | 0x8927, 0}, {0x46, 0x15}, {R | 0x8891, 2}, {R | 0x8927, 16}, {0x46, 0x15}}},
      {"timestamps", at::TS, true, false, {{0x3e, 24}, {0x3e, 40}, {0x3e, 48}, {0x3e, 32}}},
      {"tile timestamps", at::TS_TILE, true, false, {{0x3e, 64}, {0x3e, 72}, {0x3e, 64 + 16}, {0x3e, 72 + 16}}},
  };
  const zp_dev_info *saved_info = pdev->info;
  zp_dev_info info = *saved_info;
  pdev->info = &info;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_stream();
    info.has_event_write_sample_count = c.direct;
    cmd->state.rp.has_sample_count_write = c.occlusion_in_pass;
    at::rp_entry *e = entry(cmd, c.metrics, 1, false, 2);
    ASSERT_NE(e->map, nullptr);
    tuner().begin_renderpass(cmd, &out, e);
    tuner().begin_binning(&out, e);
    tuner().end_binning(&out, e);
    for (uint32_t t = 0; t < 2; t++) {
      tuner().begin_tile(cmd, &out, e, t);
      tuner().end_tile(cmd, &out, e, t);
    }
    // A tile past the entry's count has no room in its buffer.
    tuner().begin_tile(cmd, &out, e, 2);
    tuner().end_renderpass(cmd, &out, e);
    std::vector<std::pair<uint32_t, uint64_t>> got;
    for (const DecodedPacket &p : written()) {
      if (p.type == 4) {
        const uint64_t v = p.code == 0x8927 ? (p.payload[0] | uint64_t(p.payload[1]) << 32) - e->bo.iova : p.payload[0];
        got.push_back({R | p.code, v});
      } else if (p.payload.size() < 3) {
        got.push_back({p.code, p.payload[0]});
      } else {
        const uint64_t offset = (p.payload[1] | uint64_t(p.payload[2]) << 32) - e->bo.iova;
        got.push_back({p.code, p.code == 0x46 ? E(p.payload[0], offset) : offset});
        if (p.code == 0x3e) {
          EXPECT_EQ(p.payload[0], 0x980u | 0x40080000u);
        }
      }
    }
    EXPECT_EQ(got, c.expect);
  }
  pdev->info = saved_info;
  cmd->state.rp.has_sample_count_write = false;
  // Without its buffer an entry writes nothing.
  reset_stream();
  at::rp_entry *e = entry(cmd, at::SAMPLES | at::TS | at::TS_TILE, 1, false, 1);
  e->map = nullptr;
  tuner().begin_renderpass(cmd, &out, e);
  tuner().begin_tile(cmd, &out, e, 0);
  tuner().end_renderpass(cmd, &out, e);
  tuner().begin_renderpass(cmd, &out, nullptr);
  EXPECT_TRUE(written().empty());
}

// An entry whose result buffer cannot be allocated measures nothing: no
// packets, and processing leaves its history alone.
TEST_F(KoAutotuneGpu, UnallocatedEntryIsSkipped) {
  start("740");
  tuner().config = at::config_t::make(at::PROFILED, 0).word;
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, ENOMEM, 1);
  at::rp_entry *e = entry(cmd, at::SAMPLES | at::TS, 77, true, 0);
  ombrel_kgsl_fail_request(KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, 0, 0);
  EXPECT_EQ(e->map, nullptr);
  EXPECT_EQ(e->bo.bo, nullptr);
  reset_stream();
  tuner().begin_renderpass(cmd, &out, e);
  tuner().end_renderpass(cmd, &out, e);
  EXPECT_TRUE(written().empty());
  ASSERT_NE(tuner().on_submit(&cmd, 1), nullptr);
  fence_word() = tuner().next_fence - 1;
  tuner().process_finished_batches();
  EXPECT_EQ(tuner().pending_count(), 0u);
  EXPECT_EQ(tuner().find_rp_history(77)->sysmem_time.count, 0u);
}

// The simulated GPU writes the timestamps and then the fence; the next
// submission folds the finished batch into its history.
TEST_F(KoAutotuneGpu, FenceStreamSignalsAndBatchesFold) {
  start("740");
  tuner().config = at::config_t::make(at::PROFILED, 0).word;
  const uint32_t first = tuner().next_fence;
  VkCommandBuffer cb = begin_cmd();
  ko_cmd_buffer *c = ko_cmd_buffer_from_handle(cb);
  at::rp_entry *e = entry(c, at::TS, 42, true, 0);
  tuner().begin_renderpass(c, &c->cs, e);
  tuner().end_renderpass(c, &c->cs, e);
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  submit_and_wait({cb});
  EXPECT_EQ(fence_word(), first);
  EXPECT_EQ(tuner().next_fence, first + 1);
  EXPECT_EQ(tuner().pending_count(), 1u);
  EXPECT_NE(e->word(24), 0u);
  EXPECT_GE(e->word(32), e->word(24));
  // The command buffer keeps its batch for the next submission.
  EXPECT_NE(c->autotune_ctx.batch, nullptr);

  // Nothing measured: no fence stream, the fence stays; the pending batch
  // is processed.
  VkCommandBuffer empty = begin_cmd();
  ASSERT_EQ(d().EndCommandBuffer(empty), VK_SUCCESS);
  ko_cmd_buffer *list[] = {ko_cmd_buffer_from_handle(empty)};
  EXPECT_EQ(tuner().on_submit(list, 1), nullptr);
  EXPECT_EQ(tuner().next_fence, first + 1);
  EXPECT_EQ(tuner().pending_count(), 0u);
  at::rp_history_handle h = tuner().find_rp_history(42);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sysmem_time.count, 1u);
  EXPECT_EQ(h->gmem_time.count, 0u);
}

// Batches retire in fence order with a signed difference, also where the
// fence passes 2^31 and 2^32.
TEST_F(KoAutotuneGpu, FencesRetireInOrderAcrossWrap) {
  start("740");
  tuner().config = at::config_t::make(at::PROFILED, 0).word;
  for (uint32_t start : {0x7ffffffeu, 0xfffffffeu}) {
    SCOPED_TRACE(start);
    tuner().next_fence = start;
    fence_word() = start - 1;
    std::vector<ko_cmd_buffer *> list;
    for (uint64_t k = 0; k < 3; k++) {
      ko_cmd_buffer *c = ko_cmd_buffer_from_handle(begin_cmd(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT));
      entry(c, at::TS, start + k, true, 0)->map[4] = 100;
      ASSERT_NE(tuner().on_submit(&c, 1), nullptr);
      // A one-time command buffer hands its batch over.
      EXPECT_EQ(c->autotune_ctx.batch, nullptr);
      list.push_back(c);
    }
    auto count = [&](uint64_t k) { return tuner().find_rp_history(start + k)->sysmem_time.count; };
    for (uint32_t done = 0; done < 3; done++) {
      fence_word() = start + done;
      tuner().process_finished_batches();
      EXPECT_EQ(tuner().pending_count(), 2u - done);
      for (uint64_t k = 0; k < 3; k++) EXPECT_EQ(count(k), k <= done ? 1u : 0u) << done << " " << k;
    }
    // A fence word that jumped past the wrap retires everything before it.
    for (uint64_t k = 0; k < 3; k++) {
      ko_cmd_buffer *c = ko_cmd_buffer_from_handle(begin_cmd(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT));
      entry(c, at::TS, start + k, true, 0)->map[4] = 100;
      ASSERT_NE(tuner().on_submit(&c, 1), nullptr);
    }
    fence_word() = start + 5;
    tuner().process_finished_batches();
    EXPECT_EQ(tuner().pending_count(), 0u);
    for (uint64_t k = 0; k < 3; k++) EXPECT_EQ(count(k), 2u);
  }
}

// The latency of a batch's copied words: 31 cycles of delay over 1 of
// always-count, scaled by 1000 always-on ticks, is 1614 us.
TEST_F(KoAutotuneGpu, PreemptionLatencyTrackers) {
  start("740");
  at::now = fake_now;
  fake_ns = 100 * SEC;
  struct Case {
    uint64_t words[4];
    bool high;
  } cases[] = {
      {{31, 5, 1, 1000}, true},
      {{28, 6, 1, 1000}, false}, // 1458 us
      {{31, 7, 0, 1000}, false},
      {{0, 8, 1, 1000}, false},
  };
  for (const Case &c : cases) {
    tuner().process_preempt_data(c.words);
    EXPECT_EQ(tuner().get_rp_latency_info(c.words[1], false), c.high ? 1u : 0u) << c.words[1];
  }
  // A second event within 2 s marks the key repeated; reading with clearing
  // drops the mark, not the latency.
  fake_ns += 2 * SEC;
  tuner().process_preempt_data(cases[0].words);
  EXPECT_EQ(tuner().get_rp_latency_info(5, true), 0x101u);
  EXPECT_EQ(tuner().get_rp_latency_info(5, false), 1u);
  fake_ns += 3 * SEC;
  tuner().process_preempt_data(cases[0].words);
  EXPECT_EQ(tuner().get_rp_latency_info(5, false), 1u);
}

bool capable(const ko_device *) { return true; }

// With the capability forced, the device reserves the CP counters, builds
// the reset-hash state and reports amble sizes; batches then track latency.
TEST_F(KoAutotuneGpu, ForcedPreemptionTracking) {
  auto saved = at::preemption_capable;
  at::preemption_capable = capable;
  start("740");
  at::preemption_capable = saved;
  ASSERT_TRUE(tuner().supported_mod_flags & at::PREEMPT_OPTIMIZE);
  ASSERT_NE(tuner().counters[0], nullptr);
  ASSERT_NE(tuner().counters[1], nullptr);
  EXPECT_EQ(tuner().get_switch_away_amble_size(), 32u);
  EXPECT_EQ(tuner().get_switch_back_amble_size(), 128u);
  EXPECT_NE(tuner().reset_rp_hash.iova, 0u);

  for (auto amble : {&at::emit_switch_away_amble, &at::emit_switch_back_amble}) {
    reset_stream();
    (tuner().*amble)(&out);
    const size_t n = out.cur - words;
    EXPECT_LE(n, amble == &at::emit_switch_away_amble ? 32u : 128u);
    const auto packets = written();
    ASSERT_FALSE(packets.empty());
    // One conditional block covering the rest.
    EXPECT_EQ(packets[0].code, 0x47u);
    EXPECT_EQ(packets[0].payload[0], 0x54000000u);
    EXPECT_EQ(packets[0].payload[1], n - 3);
    for (const DecodedPacket &p : packets) EXPECT_NE(p.type, 0u);
  }

  tuner().config = at::config_t::make(at::BANDWIDTH, at::PREEMPT_OPTIMIZE).word;
  cmd->autotune_ctx.reset(dev->autotune);
  reset_stream();
  EXPECT_TRUE(tuner().emit_preempt_latency_tracking_setup(cmd, &out));
  const uint64_t g = dev->global_bo->iova;
  std::vector<uint64_t> writes;
  std::vector<uint32_t> seq;
  for (const DecodedPacket &p : written()) {
    seq.push_back(p.type == 4 ? 4 : p.code);
    if (p.code == 0x3d && p.type == 7) writes.push_back((p.payload[0] | uint64_t(p.payload[1]) << 32) - g);
    if (p.code == 0x3e && p.type == 7) writes.push_back((p.payload[1] | uint64_t(p.payload[2]) << 32) - g);
  }
  EXPECT_EQ(seq, (std::vector<uint32_t>{0x3d, 0x3d, 0x3d, 0x3d, 4, 4, 0x26, 0x3e, 0x3e, 0x3e}));
  EXPECT_EQ(writes, (std::vector<uint64_t>{16848, 16856, 16864, 16872, 16792, 16816, 16832}));
  reset_stream();
  tuner().emit_reset_rp_hash_draw_state(cmd, &out);
  auto reset = written();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].payload, (std::vector<uint32_t>{0x10400005, uint32_t(tuner().reset_rp_hash.iova),
                                                      uint32_t(tuner().reset_rp_hash.iova >> 32)}));
  // The pass's key goes in front of the replay as a draw state of group 33,
  // and a batch that saw a key qualifies for a fence even without entries.
  const uint64_t next = cmd->autotune_ctx.generate_rp_key(nullptr, nullptr, cmd, false);
  ko_cs_end(&cmd->cs);
  const size_t before = decode_stream(&cmd->cs).size();
  uint64_t key = 0;
  ASSERT_TRUE(tuner().emit_preempt_latency_tracking_rp_hash(cmd, &key));
  EXPECT_EQ(key, next);
  ko_cs_end(&cmd->cs);
  const auto all = decode_stream(&cmd->cs);
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back().code, 0x43u);
  EXPECT_EQ(all.back().payload[0] >> 24 & 0x3f, 33u);
  EXPECT_EQ(all.back().payload[0] & 0xffff, 5u);
  ko_cmd_buffer *c = cmd;
  EXPECT_NE(tuner().on_submit(&c, 1), nullptr);

  // On the simulated GPU the set-up's words reach the batch's copy at the
  // end of the command buffer.
  VkCommandBuffer cb = begin_cmd();
  ASSERT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
  const at::rp_entry_batch &b = *ko_cmd_buffer_from_handle(cb)->autotune_ctx.batch;
  ASSERT_TRUE(b.preempt.enabled);
  b.preempt.map[1] = 0;
  submit_and_wait({cb});
  EXPECT_EQ(std::vector<uint64_t>(b.preempt.map, b.preempt.map + 4), (std::vector<uint64_t>{0, ~0ull, 0, 0}));
}

} // namespace

} // namespace autotune_gpu_test
