/*
 * Drives queue submission through a device fixture and checks what reaches the driver hook. Tests
 * build batches or whole records, submit them, and read fake::log, the shared list of records
 * handed over, comparing its length, its order and the counts inside. Some go a level lower: one
 * calls the merge function with records built by hand, one replaces the hook of a single queue
 * with a failing one, and one sets up a queue of its own with a submit thread. Because the log
 * keeps growing across submissions, a test that counts from zero after an earlier submission must
 * clear it first.
 */
#include "vulkan/runtime/tests/device_fixture.h"

namespace queue_test {

using Queue = DeviceFixture;

// Batches of one vkQueueSubmit2 call reach the driver as few records as
// the merge rules allow: a run merges until a batch that signals is
// followed by one that waits or has work.
TEST_F(Queue, SubmissionMerging) {
  // The timeline links the cases, so their order matters: the third signals value 1, the fourth
  // waits for 1 and signals 2, and the fifth signals 3 and 4. A timeline may only move forward, so
  // a new case needs a higher value.
  VkSemaphore s = binary(), t = timeline();
  VkCommandBuffer a = recorded(), b = recorded(), c = recorded();
  auto cb = [](VkCommandBuffer h) { return vk_command_buffer_from_handle(h); };
  struct expected {
    // Command buffers in batch order, which is the order a merged record must keep.
    std::vector<vk_command_buffer *> cmds;
    // Only the numbers of semaphores are compared, not which ones or their values.
    uint32_t waits, signals;
  };
  struct merge_case {
    const char *name;
    // Each batch is written as waits, command buffers, signals.
    std::vector<batch> batches;
    std::vector<expected> records;
  } cases[] = {
      {"two plain batches merge", {{{}, {a}, {}}, {{}, {b}, {}}}, {{{cb(a), cb(b)}, 0, 0}}},
      {"signal then wait split", {{{}, {a}, {sem(s)}}, {{sem(s)}, {b}, {}}}, {{{cb(a)}, 0, 1}, {{cb(b)}, 1, 0}}},
      {"signal then work split", {{{}, {a}, {sem(t, 1)}}, {{}, {b}, {}}}, {{{cb(a)}, 0, 1}, {{cb(b)}, 0, 0}}},
      // Value 1 has a submitted point (not yet collected), which is waited on.
      {"wait then work merge", {{{sem(t, 1)}, {a}, {}}, {{}, {b}, {sem(t, 2)}}}, {{{cb(a), cb(b)}, 1, 1}}},
      {"signal then signal merge", {{{}, {a}, {sem(t, 3)}}, {{}, {}, {sem(t, 4)}}, {{}, {c}, {}}},
       {{{cb(a)}, 0, 2}, {{cb(c)}, 0, 0}}},
      {"empty batches vanish", {{}, {{}, {a}, {}}, {}}, {{{cb(a)}, 0, 0}}},
  };
  // Worked through for "signal then signal merge": the first batch runs a and signals 3, the
  // second only signals 4 and so joins it, giving one record with two signals. The third has work
  // after a signal and starts a new record, so three batches become two records.
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    fake::log.clear();
    ASSERT_EQ(submit(0, k.batches), VK_SUCCESS);
    // Fatal on a mismatch, because the loop below indexes the log by the expected record count.
    ASSERT_EQ(fake::log.size(), k.records.size());
    for (size_t i = 0; i < k.records.size(); i++) {
      EXPECT_EQ(fake::log[i].command_buffers, k.records[i].cmds);
      EXPECT_EQ(fake::log[i].waits, k.records[i].waits) << "record " << i;
      EXPECT_EQ(fake::log[i].signals, k.records[i].signals) << "record " << i;
    }
  }
  // Every submitted command buffer is pending.
  EXPECT_EQ(cb(a)->state, VK_COMMAND_BUFFER_STATE_PENDING);
}

// Calls the merge step directly, with pending as the record held back between calls. A bind record
// and a work record cannot be joined, so the held one goes to the driver and the new one takes its
// place.
TEST_F(Queue, SparseBindsNeverMergeWithWork) {
  vk_queue *q = &queues[0];
  struct vk_queue_submit *binds = vk_queue_submit_alloc(q, 0, 0, 1, 0, 0, 0, 0, 0, false);
  // The allocation call takes the sizes; the counts are filled in separately, here and for the
  // work record.
  binds->buffer_bind_count = 1;
  struct vk_queue_submit *work = vk_queue_submit_alloc(q, 0, 1, 0, 0, 0, 0, 0, 0, false);
  work->command_buffer_count = 1;
  work->command_buffers[0] = vk_command_buffer_from_handle(recorded());
  struct vk_queue_submit *pending = nullptr;
  ASSERT_EQ(vk_queue_merge_submit(q, &pending, binds), VK_SUCCESS);
  ASSERT_EQ(vk_queue_merge_submit(q, &pending, work), VK_SUCCESS);
  // The work record itself is now held back, and the single log entry is the bind record, so binds
  // leave before the work that follows them.
  EXPECT_EQ(pending, work);
  ASSERT_EQ(fake::log.size(), 1u);
  EXPECT_EQ(fake::log[0].binds, 1u);
  // Merging leaves the last record with the caller, who has to submit it; only then does the log
  // reach two.
  ASSERT_EQ(vk_queue_submit(q, pending), VK_SUCCESS);
  EXPECT_EQ(fake::log.size(), 2u);
}

TEST_F(Queue, BindSparseCarriesBindsAndTimelineValues) {
  VkSemaphore t = timeline();
  // Two adjacent ranges, bytes 0 to 63 and 64 to 127, belonging to one buffer entry.
  VkSparseMemoryBind mb[2] = {{0, 64, VK_NULL_HANDLE, 0, 0}, {64, 64, VK_NULL_HANDLE, 0, 0}};
  VkSparseBufferMemoryBindInfo bb = {VK_NULL_HANDLE, 2, mb};
  uint64_t value = 4;
  // The value to signal travels in this chained struct, matched by index to the signal semaphores
  // of the bind info: value 4 belongs to t.
  VkTimelineSemaphoreSubmitInfo tl = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 0, nullptr, 1, &value};
  VkBindSparseInfo info = {VK_STRUCTURE_TYPE_BIND_SPARSE_INFO, &tl, 0, nullptr, 1, &bb, 0, nullptr, 0, nullptr, 1, &t};
  ASSERT_EQ(vk_common_QueueBindSparse(queue(0), 1, &info, VK_NULL_HANDLE), VK_SUCCESS);
  ASSERT_EQ(fake::log.size(), 1u);
  // Buffer entries are counted, not memory ranges: one buffer with two ranges gives 1.
  EXPECT_EQ(fake::log[0].binds, 1u);
  uint64_t reached = 0;
  EXPECT_EQ(vk_common_GetSemaphoreCounterValue(dev, t, &reached), VK_SUCCESS);
  EXPECT_EQ(reached, 4u);
}

// A wait for idle sends a record through the driver for each queue it covers: one for queue 1,
// then one for every queue of the device, hence 1 + queue_count.
TEST_F(Queue, WaitIdleAndDeviceWaitIdle) {
  EXPECT_EQ(vk_common_QueueWaitIdle(queue(1)), VK_SUCCESS);
  EXPECT_EQ(vk_common_DeviceWaitIdle(dev), VK_SUCCESS);
  EXPECT_EQ(fake::log.size(), size_t(1 + queue_count));
}

// Submission does not check states: a command buffer reaches the driver in
// whatever state it is, and becomes pending.
TEST_F(Queue, CommandBuffersReachTheDriverInEveryState) {
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer initial, recording, invalid;
  ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &initial), VK_SUCCESS);
  ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &recording), VK_SUCCESS);
  vk_command_buffer_begin(vk_command_buffer_from_handle(recording), nullptr);
  invalid = recorded();
  // The state is written directly, which avoids having to invalidate something the command buffer
  // uses.
  vk_command_buffer_from_handle(invalid)->state = VK_COMMAND_BUFFER_STATE_INVALID;
  VkCommandBuffer pending = recorded();
  // A first submission makes this one pending, so the loop submits it a second time.
  ASSERT_EQ(submit(0, {{{}, {pending}, {}}}), VK_SUCCESS);
  fake::log.clear();
  const struct {
    const char *what;
    VkCommandBuffer cb;
  } cases[] = {{"initial", initial}, {"recording", recording}, {"executable", recorded()},
               {"pending", pending}, {"invalid", invalid}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake::log.clear();
    // A new fence for each case, so its signalled status can only come from this submission.
    VkFence f = fence();
    EXPECT_EQ(submit(0, {{{}, {c.cb}, {}}}, f), VK_SUCCESS);
    ASSERT_EQ(fake::log.size(), 1u);
    EXPECT_EQ(fake::log[0].command_buffers, std::vector<vk_command_buffer *>{vk_command_buffer_from_handle(c.cb)});
    EXPECT_EQ(vk_command_buffer_from_handle(c.cb)->state, VK_COMMAND_BUFFER_STATE_PENDING);
    EXPECT_EQ(vk_common_GetFenceStatus(dev, f), VK_SUCCESS);
  }
}

// A wait for idle that ends with the device lost, its signal still queued
// behind a timeline wait: the record goes with the device's queues before
// the sync it names is freed, and a later host signal, refused on the lost
// device, hands nothing to the driver.
TEST_F(Queue, LostDeviceDropsRecordsBeforeTheirSyncsGo) {
  // In this style the child process runs the test binary afresh instead of carrying on from a
  // fork, which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child, where failed expectations would not be counted by the parent, so the steps
  // are folded into one bool.
  auto scenario = [&] {
    // Nothing signals the timeline before the wait for idle, so that wait can end only by a time
    // limit. Setting it in the child leaves the parent's environment alone.
    setenv("ZUNA_VK_MAX_TIMEOUT", "50", 1);
    VkSemaphore t = timeline();
    // The submission succeeds yet the log stays empty: value 1 has not been signalled, so the
    // record is held back.
    bool ok = submit(0, {{{sem(t, 1)}, {recorded()}, {}}}) == VK_SUCCESS && fake::log.empty();
    ok &= vk_common_QueueWaitIdle(queue(0)) == VK_ERROR_DEVICE_LOST;
    VkSemaphoreSignalInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, t, 1};
    ok &= vk_common_SignalSemaphore(dev, &info) == VK_ERROR_DEVICE_LOST;
    ok &= fake::log.empty();
    fprintf(stderr, "records handed over: %zu\n", fake::log.size());
    return ok;
  };
  EXPECT_EXIT(_exit(scenario() ? 0 : 1),
      ::testing::ExitedWithCode(0), "records handed over: 0");
}

TEST_F(Queue, DriverFailureLosesTheQueueOnce) {
  // Only queue 2 gets the failing hook. Its error code differs from the one submit returns, which
  // shows that the runtime turns a driver failure into a lost device.
  queues[2].driver_submit = [](vk_queue *, struct vk_queue_submit *) { return VK_ERROR_UNKNOWN; };
  EXPECT_EQ(submit(2, {{{}, {recorded()}, {}}}), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(vk_queue_is_lost(&queues[2]));
  EXPECT_EQ(vk_common_QueueWaitIdle(queue(0)), VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(has_message("queue::driver_submit failed (VK_ERROR_DEVICE_LOST)"));
  EXPECT_TRUE(has_message("Timeline mode is EMULATED."));
  // The loss has been reported by now, through a wait on a queue that did not fail. A further wait
  // on another queue must return the same error without adding a message.
  size_t count = messages.size();
  EXPECT_EQ(vk_common_QueueWaitIdle(queue(1)), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(messages.size(), count) << "reported once";
}

// The submit thread (not used with the kernel's binary syncs, where every
// queue is deferred): records leave in order, binary waits move into
// temporaries so the semaphore is free again, finish drains the queue.
TEST_F(Queue, SubmitThreadRunsRecordsInOrder) {
  // Set before the queue is initialised, so that the queue is created under this mode.
  device.submit_mode = VK_QUEUE_SUBMIT_MODE_THREADED;
  vk_queue threaded;
  VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 1, 1, nullptr};
  ASSERT_EQ(vk_queue_init(&threaded, &device, &qi, 0), VK_SUCCESS);
  threaded.driver_submit = fake::submit;
  VkSemaphore s = binary();
  VkFence f = fence();
  VkCommandBuffer a = recorded(), b = recorded();
  std::vector<VkCommandBufferSubmitInfo> ca = {{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, a, 0}};
  std::vector<VkCommandBufferSubmitInfo> cbi = {{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, b, 0}};
  // The first batch signals s and the second waits for it, so they stay two records and their
  // order can be seen in the log.
  VkSemaphoreSubmitInfo sig = sem(s), wait = sem(s);
  VkSubmitInfo2 infos[2] = {{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, ca.data(), 1, &sig},
                            {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 1, &wait, 1, cbi.data(), 0, nullptr}};
  ASSERT_EQ(vk_common_QueueSubmit2(vk_queue_to_handle(&threaded), 2, infos, f), VK_SUCCESS);
  // The fence belongs to the whole call, so it signals only after both batches.
  EXPECT_EQ(vk_common_WaitForFences(dev, 1, &f, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  // Finishing comes before the log is read and before the queue, a local object, goes out of
  // scope.
  vk_queue_finish(&threaded);
  ASSERT_EQ(fake::log.size(), 2u);
  EXPECT_EQ(fake::log[0].command_buffers[0], vk_command_buffer_from_handle(a));
  EXPECT_EQ(fake::log[1].command_buffers[0], vk_command_buffer_from_handle(b));
  // A zero timeout only polls, so VK_TIMEOUT means the permanent payload is unsignalled.
  EXPECT_EQ(vk_sync_wait(&device, &vk_semaphore_from_handle(s)->permanent, 0, 0, 0), VK_TIMEOUT)
      << "the wait took the payload, leaving the semaphore unsignalled";
}

} // namespace queue_test
