/*
 * Exercises timeline semaphores on a device that emulates them and holds submissions back until
 * their waits can be met. Work enters through the fixture's submit(), whose batches list waits,
 * command buffers and signals in that order, or through host signals; fake::log then shows what
 * reached the driver and in which order. The small helpers wrap the runtime's common entry points
 * for one semaphore at a time. Two tests go below the API to the sync object and its time points.
 */
#include <thread>

#include "vulkan/runtime/tests/device_fixture.h"

namespace timeline_test {

using Timeline = DeviceFixture;

// The info struct points at the by-value parameters, which stay alive until the call returns. A
// timeout of 0 only polls.
static VkResult wait_value(VkDevice dev, VkSemaphore s, uint64_t value, uint64_t timeout_ns, uint32_t flags = 0) {
  VkSemaphoreWaitInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO, nullptr, flags, 1, &s, &value};
  return vk_common_WaitSemaphores(dev, &info, timeout_ns);
}

static VkResult signal_value(VkDevice dev, VkSemaphore s, uint64_t value) {
  VkSemaphoreSignalInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, s, value};
  return vk_common_SignalSemaphore(dev, &info);
}

static uint64_t counter(VkDevice dev, VkSemaphore s) {
  // Starts at the largest value, so a query that writes nothing cannot pass for a small expected
  // count.
  uint64_t v = ~0ull;
  EXPECT_EQ(vk_common_GetSemaphoreCounterValue(dev, s, &v), VK_SUCCESS);
  return v;
}

TEST_F(Timeline, DeviceRunsEmulatedTimelinesInDeferredMode) {
  EXPECT_EQ(device.timeline_mode, VK_DEVICE_TIMELINE_MODE_EMULATED);
  EXPECT_EQ(device.submit_mode, VK_QUEUE_SUBMIT_MODE_DEFERRED);
}

TEST_F(Timeline, WaitTimesOutThenHostSignalWakesIt) {
  VkSemaphore t = timeline(7);
  EXPECT_EQ(counter(dev, t), 7u);
  EXPECT_EQ(wait_value(dev, t, 0, 0), VK_SUCCESS);
  EXPECT_EQ(wait_value(dev, t, 5, 0), VK_SUCCESS); // already reached

  VkSemaphore s = timeline();
  EXPECT_EQ(wait_value(dev, s, 5, 0), VK_TIMEOUT);
  EXPECT_EQ(wait_value(dev, s, 5, 2000000), VK_TIMEOUT);

  // VK_INCOMPLETE is not a result of a semaphore wait, so it shows whether the thread stored one.
  // The main thread reads it only after join(), which orders the two accesses.
  VkResult woken = VK_INCOMPLETE;
  std::thread waiter([&] { woken = wait_value(dev, s, 5, UINT64_MAX); });
  // Gives the waiter time to block first. If it starts late it finds 5 already reached and still
  // succeeds, so the result does not hang on the sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(signal_value(dev, s, 5), VK_SUCCESS);
  waiter.join();
  EXPECT_EQ(woken, VK_SUCCESS);
  EXPECT_EQ(counter(dev, s), 5u);
}

TEST_F(Timeline, SignallingAValueTwiceLosesTheDevice) {
  VkSemaphore s = timeline();
  EXPECT_EQ(signal_value(dev, s, 5), VK_SUCCESS);
  // The counter already stands at 5, and a signal must exceed it; an equal value counts as a
  // violation.
  EXPECT_EQ(signal_value(dev, s, 5), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(has_message("Timeline values must only ever strictly increase. (VK_ERROR_DEVICE_LOST)"));
  EXPECT_TRUE(has_message("Timeline mode is EMULATED."));
  // Lost for good, reported once.
  size_t count = messages.size();
  // Value 1 was passed long ago by the signal of 5, so only the lost state can make this poll
  // fail.
  EXPECT_EQ(wait_value(dev, s, 1, 0), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(submit(0, {{}}), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(messages.size(), count);
}

TEST_F(Timeline, SignalOfZeroLosesTheDevice) {
  VkSemaphore s = timeline();
  // The counter is unsigned, so no strict increase can ever end at 0.
  EXPECT_EQ(signal_value(dev, s, 0), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(has_message("Tried to signal a timeline with value 0 (VK_ERROR_DEVICE_LOST)"));
}

TEST_F(Timeline, TimelineSignalOfZeroInABatchLosesTheDevice) {
  VkSemaphore s = timeline();
  EXPECT_EQ(submit(0, {{{}, {recorded()}, {sem(s, 0)}}}), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(vk_device_is_lost_no_report(&device));
  // The loss belongs to the device, not to the queue that caused it: queue 1 never received work
  // and fails too.
  EXPECT_EQ(vk_common_QueueWaitIdle(queue(1)), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(has_message("Tried to signal a timeline with value 0 (VK_ERROR_DEVICE_LOST)"));
  EXPECT_TRUE(fake::log.empty());
}

// The core of deferred submission: a wait before its signal is held, is
// released in the flush pass after the signalling queue's submission, and
// the waiting queue's later records follow it in order.
TEST_F(Timeline, WaitBeforeSignalAcrossQueuesIsReleasedInOrder) {
  VkSemaphore t = timeline();
  VkCommandBuffer a1 = recorded(), a2 = recorded(), b = recorded();
  ASSERT_EQ(submit(0, {{{sem(t, 5)}, {a1}, {}}}), VK_SUCCESS);
  // This batch has no wait of its own, yet it must stay behind a1, because submissions of one
  // queue keep their order.
  ASSERT_EQ(submit(0, {{{}, {a2}, {}}}), VK_SUCCESS);
  EXPECT_TRUE(fake::log.empty()) << "held until value 5 has a point";
  EXPECT_EQ(wait_value(dev, t, 5, 0, VK_SEMAPHORE_WAIT_ANY_BIT), VK_TIMEOUT);

  ASSERT_EQ(submit(1, {{{}, {b}, {sem(t, 5)}}}), VK_SUCCESS);
  // One submission to queue 1 yields three log entries: b itself, then a1, freed by b's signal of
  // 5, then a2 behind it.
  ASSERT_EQ(fake::log.size(), 3u);
  EXPECT_EQ(fake::log[0].queue, &queues[1]);
  EXPECT_EQ(fake::log[1].queue, &queues[0]);
  EXPECT_EQ(fake::log[1].command_buffers, std::vector<vk_command_buffer *>{vk_command_buffer_from_handle(a1)});
  EXPECT_EQ(fake::log[1].waits, 1u) << "the timeline wait became the point's binary sync";
  EXPECT_EQ(fake::log[2].command_buffers, std::vector<vk_command_buffer *>{vk_command_buffer_from_handle(a2)});
  EXPECT_EQ(wait_value(dev, t, 5, 0), VK_SUCCESS);
  EXPECT_EQ(counter(dev, t), 5u);
}

TEST_F(Timeline, HostSignalReleasesAHeldSubmission) {
  VkSemaphore t = timeline();
  VkFence f = fence();
  ASSERT_EQ(submit(2, {{{sem(t, 3)}, {recorded()}, {}}}, f), VK_SUCCESS);
  EXPECT_EQ(vk_common_GetFenceStatus(dev, f), VK_NOT_READY);
  EXPECT_EQ(signal_value(dev, t, 3), VK_SUCCESS);
  // Nothing waits between the signal and this check, so the release must be finished when
  // signal_value() returns.
  ASSERT_EQ(fake::log.size(), 1u);
  EXPECT_EQ(fake::log[0].waits, 0u) << "a reached value needs no wait";
  EXPECT_EQ(vk_common_WaitForFences(dev, 1, &f, VK_TRUE, 0), VK_SUCCESS);
}

TEST_F(Timeline, PointsAreRecycled) {
  VkSemaphore t = timeline();
  auto *tl = vk_sync_as_timeline(&vk_semaphore_from_handle(t)->permanent);
  ASSERT_TRUE(tl);
  for (uint64_t v = 1; v <= 4; v++) ASSERT_EQ(submit(0, {{{}, {}, {sem(t, v)}}}), VK_SUCCESS);
  EXPECT_EQ(counter(dev, t), 4u);
  // Collected points went to the spare list; steady submission reuses them.
  EXPECT_TRUE(list_is_empty(&tl->state->submitted_points));
  unsigned spares = list_length(&tl->state->spare_points);
  EXPECT_GE(spares, 1u);
  // Taken after four warm-up submissions, which may allocate points. The sixteen that follow, for
  // values 5 to 20, must leave the figure unchanged.
  int live = alloc.live;
  for (uint64_t v = 5; v <= 20; v++) ASSERT_EQ(submit(0, {{{}, {}, {sem(t, v)}}}), VK_SUCCESS);
  EXPECT_EQ(alloc.live, live) << "no allocation per submission once points are recycled";
  EXPECT_EQ(counter(dev, t), 20u);

  vk_sync_timeline_point *point = nullptr;
  EXPECT_EQ(vk_sync_timeline_get_point(&device, tl, 20, &point), VK_SUCCESS);
  // Value 20 is already reached, so success comes without a point to wait on. Value 21 has neither
  // been reached nor submitted, hence VK_NOT_READY below.
  EXPECT_EQ(point, nullptr);
  EXPECT_EQ(vk_sync_timeline_get_point(&device, tl, 21, &point), VK_NOT_READY);
}

TEST_F(Timeline, PendingWaitReturnsOnceAPointIsInstalled) {
  VkSemaphore t = timeline();
  vk_sync *sync = &vk_semaphore_from_handle(t)->permanent;
  auto *tl = vk_sync_as_timeline(sync);
  vk_sync_timeline_point *point;
  ASSERT_EQ(vk_sync_timeline_alloc_point(&device, tl, 2, &point), VK_SUCCESS);
  // Allocating a point does not publish it: a pending wait sees it only after installation.
  EXPECT_EQ(vk_sync_wait(&device, sync, 2, VK_SYNC_WAIT_PENDING, 0), VK_TIMEOUT);
  ASSERT_EQ(vk_sync_timeline_point_install(&device, point), VK_SUCCESS);
  EXPECT_EQ(vk_sync_wait(&device, sync, 2, VK_SYNC_WAIT_PENDING, 0), VK_SUCCESS);
  EXPECT_EQ(vk_sync_wait(&device, sync, 2, VK_SYNC_WAIT_COMPLETE, 0), VK_TIMEOUT) << "the GPU has not finished";
  // Plays the GPU finishing the point's work; only then does value 2 count as complete and the
  // counter move.
  fake::gpu_signal(&point->sync);
  EXPECT_EQ(vk_sync_wait(&device, sync, 2, VK_SYNC_WAIT_COMPLETE, 0), VK_SUCCESS);
  EXPECT_EQ(counter(dev, t), 2u);
}

// Several threads submit on their own queues, each waiting on its
// neighbour's timeline before signalling its own, so records are held and
// released by flushes running on other threads.
TEST_F(Timeline, ThreadsSubmittingAcrossQueues) {
  constexpr int rounds = 50;
  VkSemaphore t[queue_count];
  for (auto &s : t) s = timeline();
  std::vector<std::thread> threads;
  for (int q = 0; q < queue_count; q++) {
    // q is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, q] {
      VkSemaphore mine = t[q], next = t[(q + 1) % queue_count];
      for (uint64_t v = 1; v <= rounds; v++) {
        std::vector<VkSemaphoreSubmitInfo> waits;
        // The queues wait in a ring, so round 1 waits on nothing; otherwise no queue could go
        // first. Round v needs only the neighbour's v - 1, which needs v - 2, and so on down to
        // round 1.
        if (v > 1) waits.push_back(sem(next, v - 1));
        EXPECT_EQ(submit(q, {{waits, {}, {sem(mine, v)}}}), VK_SUCCESS);
      }
      EXPECT_EQ(wait_value(dev, mine, rounds, UINT64_MAX), VK_SUCCESS);
      EXPECT_EQ(vk_common_QueueWaitIdle(queue(q)), VK_SUCCESS);
    });
  }
  for (auto &th : threads) th.join();
  for (auto &s : t) EXPECT_EQ(counter(dev, s), uint64_t(rounds));
  // Each queue logs its 50 rounds plus one more submission, which comes from its QueueWaitIdle: 51
  // in all.
  EXPECT_EQ(fake::log.size(), size_t(queue_count * (rounds + 1)));
}

} // namespace timeline_test
