// The trace-point glue on the simulated GPU: one-time command buffers flush
// their own events, reusable ones go through a timestamp-copy stream whose
// record is recycled, and timestamps are read once the work is done.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "ko_gpu_fixture.h"
#include "util/u_queue.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_trace.h"

namespace trace_test {

namespace {

const u_trace_point test_point = {"test_point", 0, 0, 0, 0, U_TRACE_RANGE_NONE,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};

std::mutex read_lock;
std::vector<uint64_t> reads;

uint64_t recording_read_ts(u_trace_context *utctx, void *buffer, uint64_t offset, uint32_t flags, void *data) {
  uint64_t ns = ko_trace_read_ts(utctx, buffer, offset, flags, data);
  std::lock_guard<std::mutex> g(read_lock);
  reads.push_back(ns);
  return ns;
}

class KoTrace : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open("740");
    dev->trace_context.enabled_traces = U_TRACE_TYPE_RANGES;
    // Only the test's own points: the driver's would add timestamps.
    saved_groups = ko_gpu_tracepoint;
    ko_gpu_tracepoint = 0;
    dev->trace_context.read_timestamp = recording_read_ts;
    reads.clear();
    d().GetDeviceQueue(h(), 0, 0, &queue);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(d().CreateCommandPool(h(), &pi, nullptr, &pool), VK_SUCCESS);
  }

  void TearDown() override {
    if (dev) d().DestroyCommandPool(h(), pool, nullptr);
    KoGpu::TearDown();
    ko_gpu_tracepoint = saved_groups;
  }

  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice h() const { return ko_device_to_handle(dev); }

  // A command buffer with `points` trace points in its main stream.
  VkCommandBuffer traced(VkCommandBufferUsageFlags usage, int points) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    EXPECT_EQ(d().AllocateCommandBuffers(h(), &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage};
    EXPECT_EQ(d().BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(cb);
    for (int i = 0; i < points; i++) {
      u_trace_appendv(&cmd->trace, &cmd->cs, &test_point, 0, 0, nullptr, nullptr);
      // Something between the points, so that time passes on the GPU.
      for (int j = 0; j < 64; j++) ko_cs_emit_pkt7(&cmd->cs, KO_CP_WAIT_FOR_IDLE, 0);
    }
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    return cb;
  }

  void run(VkCommandBuffer cb) {
    VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &ci, 0, nullptr};
    ASSERT_EQ(d().QueueSubmit2(queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(d().QueueWaitIdle(queue), VK_SUCCESS);
    util_queue_finish(&dev->trace_context.queue);
  }

  uint32_t pooled() const {
    uint32_t n = 0;
    list_for_each_entry(ko_u_trace_syncobj_copy, c, &dev->copy_timestamp_cs_pool, link) n++;
    return n;
  }

  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  uint64_t saved_groups = 0;
};

TEST_F(KoTrace, OneTimeFlushesItsOwnEvents) {
  VkCommandBuffer cb = traced(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, 2);
  run(cb);
  EXPECT_FALSE(u_trace_has_points(&ko_cmd_buffer_from_handle(cb)->trace));
  EXPECT_EQ(pooled(), 0u);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_GT(reads[0], 0u);
  EXPECT_GE(reads[1], reads[0]);
}

TEST_F(KoTrace, ReusableGoesThroughARecycledCopy) {
  VkCommandBuffer cb = traced(0, 2);
  run(cb);
  // The command buffer keeps its events; the copy record went back to the pool.
  EXPECT_TRUE(u_trace_has_points(&ko_cmd_buffer_from_handle(cb)->trace));
  ASSERT_EQ(pooled(), 1u);
  const ko_u_trace_syncobj_copy *first =
      list_entry(dev->copy_timestamp_cs_pool.next, ko_u_trace_syncobj_copy, link);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_GT(reads[0], 0u);
  EXPECT_GE(reads[1], reads[0]);
  const uint64_t last = reads[1];
  run(cb);
  ASSERT_EQ(pooled(), 1u);
  EXPECT_EQ(list_entry(dev->copy_timestamp_cs_pool.next, ko_u_trace_syncobj_copy, link), first);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_GT(reads[2], last);
}

// Trace timestamps are nanoseconds of the 19.2 MHz always-on counter, the
// clock timestampPeriod describes: the simulated counter counts the host's
// monotonic clock, so the points of a run lie between the host's readings
// around it.
TEST_F(KoTrace, TimestampsAreNanosecondsOfTheTimestampPeriod) {
  const float period = pdev->vk.properties.timestampPeriod;
  void *buffer = ko_trace_create_buffer(&dev->trace_context, 64);
  ASSERT_NE(buffer, nullptr);
  auto *words = static_cast<uint64_t *>(ko_suballoc_bo_map(static_cast<ko_suballoc_bo *>(buffer)));
  for (uint64_t ticks : {1ull, 12ull, 19200000ull, 0x0000ffffffffffffull, ~0ull / 600}) {
    SCOPED_TRACE(ticks);
    words[1] = ticks;
    const double want = double(ticks) * period;
    EXPECT_NEAR(double(ko_trace_read_ts(&dev->trace_context, buffer, 8, 0, nullptr)), want, want * 1e-6 + 1);
  }
  EXPECT_EQ(ko_trace_read_ts(&dev->trace_context, buffer, 8, 0, nullptr), (~0ull / 600) / 12 * 625 +
                                                                           (~0ull / 600) % 12 * 625 / 12);
  ko_trace_destroy_buffer(&dev->trace_context, buffer);

  VkCommandBuffer cb = traced(VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, 2);
  const auto host_ns = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
  };
  const uint64_t before = host_ns();
  run(cb);
  const uint64_t after = host_ns();
  ASSERT_EQ(reads.size(), 2u);
  for (uint64_t ns : reads) {
    // One tick of slack for the counter's truncation.
    EXPECT_GE(ns + 53, before);
    EXPECT_LE(ns, after);
  }
}

// Only the first timestamp of a buffer waits for the submission.
TEST_F(KoTrace, ReadWaitsOnlyAtOffsetZero) {
  void *buffer = ko_trace_create_buffer(&dev->trace_context, 64);
  ASSERT_NE(buffer, nullptr);
  ko_cs cs;
  ko_cs_init(&cs, dev, KO_CS_MODE_GROW, 64, "ts");
  ko_trace_record_ts<A7XX>(nullptr, &cs, buffer, 0, 0);
  ko_trace_record_ts<A7XX>(nullptr, &cs, buffer, 16, 0);
  ko_cs_end(&cs);
  ko_u_trace_submission_data data = {};
  ko_queue *q = ko_queue_from_handle(queue);
  data.queue = q;
  ombrel_kgsl_hold(1);
  void *s = ko_submit_create(dev);
  ko_submit_add_entries(dev, s, cs.entries, cs.entry_count);
  ASSERT_EQ(ko_queue_submit(q, s, nullptr, 0, nullptr, 0, nullptr), VK_SUCCESS);
  ko_submit_finish(dev, s);
  data.fence = q->fence.load();
  EXPECT_EQ(ko_trace_read_ts(&dev->trace_context, buffer, 16, 0, &data), 0u);
  std::thread release([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ombrel_kgsl_hold(0);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t ns = ko_trace_read_ts(&dev->trace_context, buffer, 0, 0, &data);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
  release.join();
  EXPECT_GT(ns, 0u);
  // The capture of a null source writes nothing.
  const uint32_t *before = cs.cur;
  ko_trace_capture_data(nullptr, &cs, buffer, 0, {nullptr, 0}, 8);
  EXPECT_EQ(cs.cur, before);
  ko_cs_finish(&cs);
  ko_trace_destroy_buffer(&dev->trace_context, buffer);
}

} // namespace

} // namespace trace_test
