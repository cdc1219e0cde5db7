/*
 * Checks the legacy barrier, event, timestamp and submit entry points that are carried out through
 * their synchronization2 forms. The fixture swaps the "2" entries of the device's dispatch table
 * for captureless lambdas that write their arguments to the file-level cap, so a test calls a
 * vk_common_ function and then reads what reached the table. SetUp clears cap for each test;
 * within a test, the captured arrays hold the latest call's contents. The stage collection test
 * goes round the table and calls its two helpers directly.
 */
#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_synchronization.h"

namespace legacy_sync_test {

namespace {

// The structs are copied shallowly. Pointers inside submits, such as pWaitSemaphoreInfos, may not
// outlive the submit call, so tests read waits and signals, which hold copies of the elements.
struct captured {
  std::vector<VkMemoryBarrier2> memory;
  std::vector<VkBufferMemoryBarrier2> buffers;
  std::vector<VkImageMemoryBarrier2> images;
  VkDependencyFlags flags;
  int wait_events_calls;
  uint32_t wait_event_count;
  VkPipelineStageFlags2 stage;
  std::vector<VkSubmitInfo2> submits;
  std::vector<VkSemaphoreSubmitInfo> waits, signals;
};
captured cap;

// Using assign replaces the previous contents, so after two barriers only the second can be seen.
// A count of zero gives an empty vector.
void capture(const VkDependencyInfo *d) {
  cap.memory.assign(d->pMemoryBarriers, d->pMemoryBarriers + d->memoryBarrierCount);
  cap.buffers.assign(d->pBufferMemoryBarriers, d->pBufferMemoryBarriers + d->bufferMemoryBarrierCount);
  cap.images.assign(d->pImageMemoryBarriers, d->pImageMemoryBarriers + d->imageMemoryBarrierCount);
  cap.flags = d->dependencyFlags;
}

} // namespace

class LegacySync : public DeviceFixture {
protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    cap = {};
    auto &d = device.dispatch_table;
    d.CmdPipelineBarrier2 = [](VkCommandBuffer, const VkDependencyInfo *i) { capture(i); };
    // The dependency infos are not captured here. Whatever cap.memory holds after a wait therefore
    // came through CmdPipelineBarrier2.
    d.CmdWaitEvents2 = [](VkCommandBuffer, uint32_t n, const VkEvent *, const VkDependencyInfo *) {
      cap.wait_events_calls++;
      cap.wait_event_count = n;
    };
    d.CmdWriteTimestamp2 = [](VkCommandBuffer, VkPipelineStageFlags2 s, VkQueryPool, uint32_t) { cap.stage = s; };
    d.QueueSubmit2 = [](VkQueue, uint32_t n, const VkSubmitInfo2 *s, VkFence) {
      cap.submits.assign(s, s + n);
      cap.waits.clear();
      cap.signals.clear();
      // Semaphores of all n submits are joined into one list in submit order, so indices in waits
      // and signals run across submits.
      for (uint32_t i = 0; i < n; i++) {
        cap.waits.insert(cap.waits.end(), s[i].pWaitSemaphoreInfos, s[i].pWaitSemaphoreInfos + s[i].waitSemaphoreInfoCount);
        cap.signals.insert(cap.signals.end(), s[i].pSignalSemaphoreInfos,
                           s[i].pSignalSemaphoreInfos + s[i].signalSemaphoreInfoCount);
      }
      return VK_SUCCESS;
    };
    cb = recorded();
  }
  VkCommandBuffer cb;
};

TEST_F(LegacySync, EmptyBarrierKeepsTheExecutionDependency) {
  // With no barrier structs the two stage masks are the whole meaning of the call.
  // VkDependencyInfo has no stage masks of its own, so they have to travel in one memory barrier
  // with empty access masks, or the ordering would be lost.
  vk_common_CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               VK_DEPENDENCY_BY_REGION_BIT, 0, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_EQ(cap.memory.size(), 1u);
  EXPECT_EQ(cap.memory[0].srcStageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
  EXPECT_EQ(cap.memory[0].dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  EXPECT_EQ(cap.memory[0].srcAccessMask | cap.memory[0].dstAccessMask, 0u);
  EXPECT_EQ(cap.flags, VkDependencyFlags(VK_DEPENDENCY_BY_REGION_BIT));
}

TEST_F(LegacySync, NineBufferBarriersConvertInOrder) {
  VkBufferMemoryBarrier b[9];
  // Each barrier gets its own handle (0x100 to 0x108) and offset (0 to 128), so a swapped or
  // dropped element shows up in the comparison below.
  for (int i = 0; i < 9; i++)
    b[i] = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
            0, 1, reinterpret_cast<VkBuffer>(uintptr_t(0x100 + i)), VkDeviceSize(i * 16), 16};
  // Bit 31 tests the widening to 64 bits: through a signed int it would become 0xffffffff80000000.
  // The buffer barriers carry the stage masks here, so no extra memory barrier is expected.
  vk_common_CmdPipelineBarrier(cb, 0x80000000u, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, 0, 0, nullptr, 9, b, 0, nullptr);
  EXPECT_TRUE(cap.memory.empty());
  ASSERT_EQ(cap.buffers.size(), 9u);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(cap.buffers[i].buffer, b[i].buffer);
    EXPECT_EQ(cap.buffers[i].offset, b[i].offset);
    EXPECT_EQ(cap.buffers[i].dstQueueFamilyIndex, 1u);
    EXPECT_EQ(cap.buffers[i].srcStageMask, 0x80000000ull) << "bit 31 widens without sign extension";
  }
}

TEST_F(LegacySync, WaitEventsWithoutEventsRecordsNothing) {
  vk_common_CmdWaitEvents(cb, 0, nullptr, 1, 2, 0, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(cap.wait_events_calls, 0);
  EXPECT_TRUE(cap.memory.empty());
  VkEvent ev[2] = {};
  // Two events give one wait call with a count of 2 and then a barrier call. The single entry in
  // cap.memory proves the second call, as the wait stub leaves that vector alone.
  vk_common_CmdWaitEvents(cb, 2, ev, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, nullptr, 0,
                          nullptr, 0, nullptr);
  EXPECT_EQ(cap.wait_event_count, 2u);
  ASSERT_EQ(cap.memory.size(), 1u) << "followed by the pipeline barrier";
  vk_common_CmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_NULL_HANDLE, 0);
  EXPECT_EQ(cap.stage, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
}

TEST_F(LegacySync, QueueSubmitCarriesTimelineValues) {
  VkSemaphore t = timeline(), b = binary();
  VkSemaphore waits[2] = {t, b};
  VkPipelineStageFlags stages[2] = {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  // The 77 sits in the binary semaphore's slot and must be dropped, while the 9 belongs to the
  // timeline semaphore. The signal side reads the same array with a count of 1, so it gets 9 too.
  uint64_t values[2] = {9, 77};
  VkTimelineSemaphoreSubmitInfo tl = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 2, values, 1, values};
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &tl, 2, waits, stages, 1, &cb, 1, &t};
  ASSERT_EQ(vk_common_QueueSubmit(queue(0), 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  ASSERT_EQ(cap.waits.size(), 2u);
  EXPECT_EQ(cap.waits[0].value, 9u);
  EXPECT_EQ(cap.waits[1].value, 0u) << "binary semaphores carry no value";
  EXPECT_EQ(cap.waits[0].stageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
  EXPECT_EQ(cap.signals[0].value, 9u);
  // VkSubmitInfo has no stage mask for signals, so the converted signal has to cover all commands.
  EXPECT_EQ(cap.signals[0].stageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  si.pNext = nullptr;
  ASSERT_EQ(vk_common_QueueSubmit(queue(0), 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  EXPECT_EQ(cap.waits[0].value, 0u) << "no timeline info, no value";
}

TEST_F(LegacySync, StageCollection) {
  // Each source uses its own bit, so a skipped one is visible: 0x1 and 0x4 make 0x5, 0x100 and
  // 0x400 make 0x500. Bits 40 and 41 come from the range barrier on the pNext chain and would
  // vanish if the result were cut to 32 bits.
  VkMemoryBarrier2 m = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, 0x1, 0, 0x100, 0};
  VkImageMemoryBarrier2 im = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  im.srcStageMask = 0x4;
  im.dstStageMask = 0x400;
  VkMemoryRangeBarrierKHR range = {};
  range.srcStageMask = 1ull << 40;
  range.dstStageMask = 1ull << 41;
  VkMemoryRangeBarriersInfoKHR ranges = {VK_STRUCTURE_TYPE_MEMORY_RANGE_BARRIERS_INFO_KHR, nullptr, 1, &range};
  VkDependencyInfo d = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO, &ranges, 0, 1, &m, 0, nullptr, 1, &im};
  EXPECT_EQ(vk_collect_dependency_info_src_stages(&d), 0x5ull | 1ull << 40);
  EXPECT_EQ(vk_collect_dependency_info_dst_stages(&d), 0x500ull | 1ull << 41);
}

} // namespace legacy_sync_test
