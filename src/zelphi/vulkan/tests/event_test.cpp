// Events on the simulated GPU: host set, reset and status, GPU writes of the
// state word, and the waits with their barriers; conditional rendering and
// buffer markers, whose copies and writes the simulated GPU carries out.
#include <gtest/gtest.h>

#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_barrier.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_event.h"

namespace event_test {

namespace {

// Adds events, one buffer and its memory to the device and command buffer that KoCmd provides. A
// test records commands, compares the new packets through mark() and since(), then executes the
// stream with run_cs() and reads the outcome from the event status or from mapped memory.
class KoEvents : public KoCmd {
protected:
  // The objects go before KoCmd::TearDown because destroying them needs the device. The dev check
  // covers a test that ends without having started one.
  void TearDown() override {
    if (dev) {
      for (VkEvent e : events) d().DestroyEvent(h(), e, nullptr);
      if (buffer) d().DestroyBuffer(h(), buffer, nullptr);
      if (memory) d().FreeMemory(h(), memory, nullptr);
    }
    // The handles are forgotten after being destroyed, because ConditionalRendering calls TearDown
    // halfway through and the test framework calls it again at the end. Without this the second
    // call would destroy them twice.
    events.clear();
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    KoCmd::TearDown();
  }

  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice h() const { return ko_device_to_handle(dev); }
  VkCommandBuffer cb() const { return ko_cmd_buffer_to_handle(cmd); }

  // Each event is remembered in events, so a test never destroys one itself. The check is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  VkEvent event() {
    VkEventCreateInfo ci = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    VkEvent e = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateEvent(h(), &ci, nullptr, &e), VK_SUCCESS);
    events.push_back(e);
    return e;
  }

  // Gives the host's view of the state word. It is volatile so that each read or write in a test
  // really touches memory, which the simulated GPU also writes.
  static volatile uint64_t *word(VkEvent e) {
    return static_cast<volatile uint64_t *>(ko_suballoc_bo_map(&ko_event_from_handle(e)->bo));
  }

  // A host-visible buffer of 4 KiB bound to its own memory.
  uint32_t *host_buffer() {
    // The buffer and memory members hold one pair, so call this once per device. The returned
    // pointer is indexed in 32-bit words: data[4] is byte offset 16.
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_CONDITIONAL_RENDERING_BIT_EXT;
    EXPECT_EQ(ko_CreateBuffer(h(), &bi, nullptr, &buffer), VK_SUCCESS);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4096, 0};
    VkPhysicalDeviceMemoryProperties2 mp2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp2);
    const VkPhysicalDeviceMemoryProperties &mp = mp2.memoryProperties;
    // Takes the first host-visible memory type, since MapMemory below is valid only on such
    // memory.
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
      if (mp.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        ai.memoryTypeIndex = i;
        break;
      }
    EXPECT_EQ(d().AllocateMemory(h(), &ai, nullptr, &memory), VK_SUCCESS);
    VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buffer, memory, 0};
    EXPECT_EQ(ko_BindBufferMemory2(h(), 1, &bind), VK_SUCCESS);
    void *map = nullptr;
    EXPECT_EQ(d().MapMemory(h(), memory, 0, 4096, 0, &map), VK_SUCCESS);
    return static_cast<uint32_t *>(map);
  }

  // Runs what the command buffer's main stream holds so far.
  void run_cs() {
    // Ending the stream first makes the entry list cover the packets emitted so far. The list is
    // copied from its first entry, so a second call on the same stream runs the earlier packets
    // again before the new ones.
    ko_cs_end(&cmd->cs);
    std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
    ombrel_kgsl_submission *s = run(entries);
    // A failed ASSERT here leaves run_cs() only; the calling test goes on.
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    ombrel_kgsl_submission_free(s);
  }

  // The packets written to the main stream since `mark` (a packet count).
  std::vector<DecodedPacket> since(size_t mark) {
    // The whole stream is decoded again and the first `mark` packets are dropped. The mark must
    // therefore come from the same stream with no reset in between, or it could point past the
    // end.
    ko_cs_end(&cmd->cs);
    auto all = decode_stream(&cmd->cs);
    return std::vector<DecodedPacket>(all.begin() + mark, all.end());
  }
  size_t mark() {
    ko_cs_end(&cmd->cs);
    return decode_stream(&cmd->cs).size();
  }

  std::vector<VkEvent> events;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

// The result keeps the pointer `m`, so the barrier must outlive the returned structure.
VkDependencyInfo dependency(const VkMemoryBarrier2 *m, VkDependencyFlags flags = 0) {
  VkDependencyInfo info = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  info.dependencyFlags = flags;
  info.memoryBarrierCount = 1;
  info.pMemoryBarriers = m;
  return info;
}

TEST_F(KoEvents, HostCommands) {
  start("740");
  VkEvent e = event();
  EXPECT_EQ(d().GetEventStatus(h(), e), VK_EVENT_RESET);
  EXPECT_EQ(d().SetEvent(h(), e), VK_SUCCESS);
  // The host writes the same value, 1, that the GPU packets in GpuSetAndReset carry, so either
  // side can set an event and the other can see it.
  EXPECT_EQ(*word(e), 1u);
  EXPECT_EQ(d().GetEventStatus(h(), e), VK_EVENT_SET);
  EXPECT_EQ(d().ResetEvent(h(), e), VK_SUCCESS);
  EXPECT_EQ(d().GetEventStatus(h(), e), VK_EVENT_RESET);
  // Only exactly 1 is set.
  *word(e) = 2;
  EXPECT_EQ(d().GetEventStatus(h(), e), VK_EVENT_RESET);
  // Vulkan allows destroying a null handle, and the call must then do nothing.
  d().DestroyEvent(h(), VK_NULL_HANDLE, nullptr);
  // Each event has its own 64-byte word.
  VkEvent f = event();
  EXPECT_EQ(ko_event_from_handle(f)->bo.iova % 64, 0u);
  EXPECT_NE(ko_event_from_handle(f)->bo.iova, ko_event_from_handle(e)->bo.iova);
  // A non-zero count marks the device as lost, and the status query must report that instead of
  // the event's state. It goes back to 0 so that teardown does not run on a lost device.
  dev->vk.lost_count = 1;
  EXPECT_EQ(d().GetEventStatus(h(), e), VK_ERROR_DEVICE_LOST);
  dev->vk.lost_count = 0;
}

// The GPU sets and resets the word: an event write after the named stages,
// a memory write at the top of the pipe.
TEST_F(KoEvents, GpuSetAndReset) {
  for (const char *gpu : {"618", "740"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    for (VkPipelineStageFlags2 stage : {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT}) {
      VkEvent e = event();
      const uint64_t iova = ko_event_from_handle(e)->bo.iova;
      // Only the source stage varies between the two rounds, and it selects the packet. Both
      // access masks are 0, so the barrier names no memory access.
      VkMemoryBarrier2 m = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, stage, 0, VK_PIPELINE_STAGE_2_HOST_BIT, 0};
      VkDependencyInfo info = dependency(&m);
      size_t at = mark();
      d().CmdSetEvent2(cb(), e, &info);
      auto p = since(at);
      ASSERT_FALSE(p.empty());
      // Only the last packet is compared, because the barrier may put others ahead of the write.
      const DecodedPacket &w = p.back();
      if (stage == VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT) {
        EXPECT_EQ(w.code, uint32_t(KO_CP_MEM_WRITE));
        EXPECT_EQ(w.payload, (std::vector<uint32_t>{uint32_t(iova), uint32_t(iova >> 32), 1}));
      } else {
        EXPECT_EQ(w.code, uint32_t(KO_CP_EVENT_WRITE));
        // The first dword differs between A6XX and the later generation. The remaining three match
        // the memory write above: low address, high address, value 1.
        EXPECT_EQ(w.payload, (std::vector<uint32_t>{gen() == A6XX ? 0x16u : 0x08000016u, uint32_t(iova),
                                                     uint32_t(iova >> 32), 1}));
      }
      run_cs();
      EXPECT_EQ(d().GetEventStatus(h(), e), VK_EVENT_SET);
      d().CmdResetEvent2(cb(), e, stage);
      // This runs the recorded set again and then the reset. The later write decides, so the word
      // ends as reset only if the packets execute in order.
      run_cs();
      EXPECT_EQ(d().GetEventStatus(h(), e), VK_EVENT_RESET);
    }
  }
}

// An asymmetric set leaves the cache work to the wait: nothing is flushed
// before the write even with maintenance due.
TEST_F(KoEvents, AsymmetricSetFlushesNothing) {
  start("740");
  VkEvent e = event();
  VkMemoryBarrier2 m = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                        VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                        VK_ACCESS_2_SHADER_READ_BIT};
  // Starting from an empty cache state makes the packets and bits checked below come from this
  // barrier alone.
  cmd->state.cache = {};
  VkDependencyInfo asym = dependency(&m, VK_DEPENDENCY_ASYMMETRIC_EVENT_BIT_KHR);
  size_t at = mark();
  d().CmdSetEvent2(cb(), e, &asym);
  EXPECT_EQ(codes(since(at)), std::vector<uint32_t>{KO_CP_EVENT_WRITE});
  // Both sets of bits stay empty, so the set has not even noted the maintenance for later. The
  // barrier has to be given again at the wait, as WaitsInEventOrder does.
  EXPECT_EQ(cmd->state.cache.pending_bits | cmd->state.cache.due_bits, 0u);

  // The symmetric set does the barrier's maintenance first (here the CCHE
  // invalidate a shader read needs), without waiting.
  VkDependencyInfo sym = dependency(&m);
  at = mark();
  d().CmdSetEvent2(cb(), e, &sym);
  EXPECT_EQ(codes(since(at)), (std::vector<uint32_t>{KO_CP_WAIT_FOR_IDLE, KO_CP_CCHE_INVALIDATE, KO_CP_EVENT_WRITE}));
  // Emitting the maintenance also clears it from the due bits, so a later command does not repeat
  // it.
  EXPECT_EQ(cmd->state.cache.due_bits, 0u);
}

// Three waits in event order; an asymmetric one brings its own barrier, and
// on A7XX a command-processor consumer makes both threads wait.
TEST_F(KoEvents, WaitsInEventOrder) {
  start("740");
  VkEvent e[3] = {event(), event(), event()};
  // The three barriers share a source stage. The middle one differs in its destination, indirect
  // draws, whose arguments are read by the command processor.
  VkMemoryBarrier2 m[3] = {
      {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0},
      {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
       VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, 0},
      {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0},
  };
  VkDependencyInfo infos[3] = {dependency(&m[0]), dependency(&m[1], VK_DEPENDENCY_ASYMMETRIC_EVENT_BIT_KHR),
                               dependency(&m[2], VK_DEPENDENCY_ASYMMETRIC_EVENT_BIT_KHR)};
  cmd->state.cache = {};
  // Emptied so that the count checked at the end covers this one call.
  util_dynarray_clear(&cmd->cb_control_patchpoints);
  size_t at = mark();
  d().CmdWaitEvents2(cb(), 3, e, infos);
  auto p = since(at);
  std::vector<uint32_t> waits;
  for (const auto &pk : p)
    if (pk.code == KO_CP_WAIT_TIMED) {
      EXPECT_EQ(pk.header, 0x70bc8006u);
      // The size is an ASSERT because the checks after it index the payload up to element 5.
      ASSERT_EQ(pk.payload.size(), 6u);
      EXPECT_EQ(pk.payload[0], 0x13u);
      EXPECT_EQ(pk.payload[3], 1u);
      EXPECT_EQ(pk.payload[4], 0xffffffffu);
      EXPECT_EQ(pk.payload[5], 20u);
      waits.push_back(pk.payload[1]);
    }
  ASSERT_EQ(waits.size(), 3u);
  // Element 1 of each wait is the low half of an event's address, so comparing it with e[i] proves
  // the order of the waits and not just their number.
  for (int i = 0; i < 3; i++) EXPECT_EQ(waits[i], uint32_t(ko_event_from_handle(e[i])->bo.iova));
  // Only the second names a command-processor consumer.
  EXPECT_EQ(codes(p), (std::vector<uint32_t>{0x3c, KO_CP_THREAD_CONTROL, 0x3c, KO_CP_THREAD_CONTROL, 0x3c}));
  // One patchpoint is recorded for each of the two thread controls that enclose the second wait.
  EXPECT_EQ(util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint), 2u);
  // The asymmetric barriers: compute to indirect (wait for the micro-engine
  // pending), then compute to compute.
  EXPECT_EQ(cmd->state.cache.due_bits, 0x2100u);
  // The call emitted no maintenance packets, as the list above shows. What the two asymmetric
  // barriers need is left in the cache state for a later command.
  EXPECT_EQ(cmd->state.cache.pending_bits, 0x200u);
}

TEST_F(KoEvents, ConditionalRendering) {
  start("618");
  uint32_t *data = host_buffer();
  data[4] = 0x1234;
  VkConditionalRenderingBeginInfoEXT ci = {VK_STRUCTURE_TYPE_CONDITIONAL_RENDERING_BEGIN_INFO_EXT, nullptr, buffer,
                                           16, VK_CONDITIONAL_RENDERING_INVERTED_BIT_EXT};
  cmd->state.cache = {};
  size_t at = mark();
  ko_CmdBeginConditionalRenderingEXT(cb(), &ci);
  EXPECT_TRUE(cmd->state.predication_active);
  // `s` is the predicate in the application's buffer, 16 bytes in as ci asks. `pr` is a slot in
  // the device's global buffer that receives a copy.
  const uint64_t s = ko_buffer_from_handle(buffer)->iova + 16, pr = dev->global_bo->iova + 0x4018;
  const auto lo = [](uint64_t v) { return uint32_t(v); };
  const auto hi = [](uint64_t v) { return uint32_t(v >> 32); };
  std::vector<uint32_t> words;
  // Headers and payloads are flattened into one list, so the comparison below also fixes packet
  // lengths and order.
  for (const auto &pk : since(at)) {
    words.push_back(pk.header);
    words.insert(words.end(), pk.payload.begin(), pk.payload.end());
  }
  // The first packet names both addresses, with `pr` ahead of `s`, and the last names only `pr`.
  // The predicate is thus tested on the copy, which must be written first.
  EXPECT_EQ(words, (std::vector<uint32_t>{0x70738005, 0, lo(pr), hi(pr), lo(s), hi(s), 0x70928000, 0x70138000,
                                          0x70190001, 1, 0x70ce8003, 0x150, lo(pr), hi(pr)}));
  at = mark();
  d().CmdEndConditionalRenderingEXT(cb());
  EXPECT_FALSE(cmd->state.predication_active);
  auto end = since(at);
  ASSERT_EQ(end.size(), 1u);
  // The same header appeared in the begin sequence with payload 1; here payload 0 switches
  // predication off.
  EXPECT_EQ(end[0].header, 0x70190001u);
  EXPECT_EQ(end[0].payload, std::vector<uint32_t>{0});
  // Running the stream proves the copy itself: 0x1234 must travel from data[4] to the slot in the
  // global buffer.
  run_cs();
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(static_cast<char *>(dev->global_bo_map) + 0x4018), 0x1234u);

  // A7XX: one copy per thread block, and the thread controls only outside
  // a render pass.
  TearDown();
  SetUp();
  start("740");
  data = host_buffer();
  data[4] = 0x5678;
  // ci still holds the handle destroyed with the previous device, so it must take the new buffer
  // before it is used again.
  ci.buffer = buffer;
  ci.flags = 0;
  util_dynarray_clear(&cmd->cb_control_patchpoints);
  d().CmdBeginConditionalRenderingEXT(cb(), &ci);
  d().CmdEndConditionalRenderingEXT(cb());
  // One begin and end pair outside a render pass records two patchpoints. This is the base count
  // for the check at the end of the test.
  EXPECT_EQ(util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint), 2u);
  run_cs();
  for (uint32_t off : {0x4018u, 0x4150u})
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(static_cast<char *>(dev->global_bo_map) + off), 0x5678u) << off;

  int pass = 0;
  // A non-null pass makes the command buffer count as being inside a render pass, which sends the
  // packets to draw_cs. It is cleared straight after the two calls, before teardown could follow
  // the pointer.
  cmd->state.pass = &pass;
  ko_cs_end(&cmd->draw_cs);
  d().CmdBeginConditionalRenderingEXT(cb(), &ci);
  d().CmdEndConditionalRenderingEXT(cb());
  cmd->state.pass = nullptr;
  ko_cs_end(&cmd->draw_cs);
  for (const auto &pk : decode_stream(&cmd->draw_cs)) EXPECT_NE(pk.code, uint32_t(KO_CP_THREAD_CONTROL));
  // Still the two from the earlier pair, so the pair inside the pass added none.
  EXPECT_EQ(util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint), 2u);
}

TEST_F(KoEvents, BufferMarkers) {
  start("740");
  uint32_t *data = host_buffer();
  cmd->state.cache = {};
  size_t at = mark();
  // The markers go to byte offsets 8, 12 and 16, which the host reads back as data[2], data[3] and
  // data[4].
  d().CmdWriteBufferMarker2AMD(cb(), VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, buffer, 8, 0xabc);
  EXPECT_EQ(codes(since(at)), std::vector<uint32_t>{KO_CP_MEM_WRITE});
  // A marker leaves bits pending for its own memory write. This is how a later command knows that
  // it has to wait for that write.
  EXPECT_EQ(cmd->state.cache.pending_bits, 0x16ecu);
  // A pending clean lands before a top-of-pipe marker, with a wait.
  cmd->state.cache = {KO_FLUSH_CACHE_CLEAN, 0};
  at = mark();
  d().CmdWriteBufferMarker2AMD(cb(), VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, buffer, 12, 0xdef);
  EXPECT_EQ(codes(since(at)), (std::vector<uint32_t>{KO_CP_EVENT_WRITE, KO_CP_WAIT_FOR_IDLE, KO_CP_MEM_WRITE}));
  at = mark();
  d().CmdWriteBufferMarker2AMD(cb(), VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, buffer, 16, 0x123);
  // The earlier marker's memory write must land first.
  auto p = since(at);
  EXPECT_EQ(codes(p), (std::vector<uint32_t>{KO_CP_WAIT_MEM_WRITES, KO_CP_EVENT_WRITE}));
  // The first dword is the one a GPU event set uses on this generation, so both go through the
  // same kind of event write.
  EXPECT_EQ(p.back().payload[0], 0x08000016u);
  // The markers execute together here, so the three values also show that none of them overwrites
  // a neighbour.
  run_cs();
  EXPECT_EQ(data[2], 0xabcu);
  EXPECT_EQ(data[3], 0xdefu);
  EXPECT_EQ(data[4], 0x123u);
}

} // namespace

} // namespace event_test
