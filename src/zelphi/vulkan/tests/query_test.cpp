// Query pools: host results and resets over slots the CPU fills, the
// commands run on the simulated command processor (resets, timestamps,
// property copies, GPU copies of results, statistics from the register
// file), and the packets each generation records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ko_query_fixture.h"
#include "vulkan/runtime/vk_acceleration_structure.h"

namespace query_test {

namespace {

// Output buffers start filled with this byte, so bytes a call should leave alone can be told from
// zeros it wrote.
constexpr uint8_t SENTINEL = 0xee;

// One row of the type matrix. The length of offsets is the number of results per query, and it
// drives both the seeding of the slots and the expected output.
struct TypeCase {
  const char *name;
  VkQueryType type;
  VkQueryPipelineStatisticFlags stats;
  std::vector<uint32_t> offsets; // of the results in the slot, A7XX
};

// Only the statistics row needs a mask: 0x7 selects three counters, hence three offsets. The
// transform feedback row has two results per query with no mask at all.
const TypeCase kTypes[] = {
    {"occlusion", VK_QUERY_TYPE_OCCLUSION, 0, {24}},
    {"timestamp", VK_QUERY_TYPE_TIMESTAMP, 0, {8}},
    {"xfb", VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, 0, {8, 16}},
    {"prims", VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT, 0, {8}},
    {"stats", VK_QUERY_TYPE_PIPELINE_STATISTICS, 0x7, {8, 16, 24}},
    {"as size", VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SIZE_KHR, 0, {8}},
};

// Gives each result a distinct value whose two halves are both nonzero. value_of(1, 2) is
// 0xa500000100000103: a 64-bit read must return all of it, a 32-bit read just 0x103. The + 1 keeps
// the low half from being zero, which is what a partial read of an unavailable query must give.
uint64_t value_of(uint32_t q, uint32_t k) { return 0xa5000000'00000000ull | uint64_t(q) << 32 | (0x100u * q + k + 1); }

class KoQueryResults : public KoQuery {};

// Every type with every flag combination over one available and one
// unavailable query, against what vkGetQueryPoolResults promises.
TEST_F(KoQueryResults, MatrixOfTypesFlagsAndAvailability) {
  begin("740");
  for (const TypeCase &t : kTypes) {
    ko_query_pool *p = pool(t.type, 2, t.stats);
    const uint32_t n = uint32_t(t.offsets.size());
    // The four flags are the bits 1, 2, 4 and 8, so 0 to 15 covers each combination once.
    for (uint32_t flags = 0; flags < 16; flags++) {
      SCOPED_TRACE(testing::Message() << t.name << " flags 0x" << std::hex << flags);
      const bool wait = flags & VK_QUERY_RESULT_WAIT_BIT, wide = flags & VK_QUERY_RESULT_64_BIT,
                 avail_flag = flags & VK_QUERY_RESULT_WITH_AVAILABILITY_BIT,
                 partial = flags & VK_QUERY_RESULT_PARTIAL_BIT;
      // Clearing both slots from the address of slot 0 relies on the slots lying p->stride bytes
      // apart without gaps.
      memset(ko_query_slot(p, 0), 0, 2 * p->stride);
      // Query 1 gets values too, although its availability word stays 0 without the wait flag. A
      // read that skipped the availability check would then return them instead of the expected
      // zeros or sentinels.
      for (uint32_t q = 0; q < 2; q++)
        for (uint32_t k = 0; k < n; k++) word(p, q, t.offsets[k]) = value_of(q, k);
      word(p, 0, 0) = 1;
      if (wait) word(p, 1, 0) = 1; // a wait for an unavailable query does not return
      const size_t stride = 64;
      // The expected buffer starts as a copy of the sentinel fill. The largest query takes 4 × 8 =
      // 32 of the 64 bytes of stride, so the final comparison also covers the gap behind each
      // query.
      std::vector<uint8_t> out(2 * stride, SENTINEL), want(out);
      bool not_ready = false;
      for (uint32_t q = 0; q < 2; q++) {
        const bool avail = q == 0 || wait;
        uint8_t *w = want.data() + q * stride;
        const size_t e = wide ? 8 : 4;
        // An unavailable query turns the return value into VK_NOT_READY only without the partial
        // flag. With the wait flag both queries are available, so this cannot happen.
        if (!avail && !partial) not_ready = true;
        for (uint32_t k = 0; k < n; k++)
          if (avail || partial) {
            // A partial result of an unavailable query is expected as 0, not as the value seeded
            // in the slot. Copying e bytes from the 64-bit value takes its low half when e is 4,
            // as the host is little endian.
            const uint64_t v = avail ? value_of(q, k) : 0;
            memcpy(w + k * e, &v, e);
          }
        // Availability follows the n results in the same width. It is expected for an unavailable
        // query as well, as 0, even when the results before it are left unwritten.
        if (avail_flag) {
          const uint64_t a = avail;
          memcpy(w + n * e, &a, e);
        }
      }
      EXPECT_EQ(results(p, 0, 2, out.data(), stride, flags), not_ready ? VK_NOT_READY : VK_SUCCESS);
      EXPECT_EQ(out, want);
    }
  }
}

TEST_F(KoQueryResults, CountZeroWritesNothing) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_OCCLUSION, 1);
  uint64_t out = 0x1234;
  // The second round adds the wait flag: with no queries there is nothing to wait for, so the call
  // must still return at once.
  for (VkQueryResultFlags f : {0u, uint32_t(VK_QUERY_RESULT_WAIT_BIT)}) EXPECT_EQ(results(p, 0, 0, &out, 8, f), VK_SUCCESS);
  EXPECT_EQ(out, 0x1234u);
}

// Three statistics in 32 bits put the availability at +12; the hardware
// order of the counters differs on A8XX.
TEST_F(KoQueryResults, StatisticsOffsetsPerGeneration) {
  struct Case {
    const char *gpu;
    uint32_t tess_control_offset;
  };
  // Bit 8, the mask 0x100 below, reads hardware counter 3 on the first two GPUs and counter 8 on
  // the last. Counters are 8 bytes each from +8, so the offsets are 8 + 3 × 8 = 32 and 8 + 8 × 8 =
  // 72.
  for (const Case &c : {Case{"618", 32}, Case{"740", 32}, Case{"830", 72}}) {
    SCOPED_TRACE(c.gpu);
    begin(c.gpu);
    // Bits 0 and 10 are the first and last statistics, at +8 and +88 on all three GPUs. The
    // results must come out packed next to each other even though 80 bytes separate them in the
    // slot.
    ko_query_pool *a = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 1, 0x401);
    word(a, 0, 8) = 11;
    word(a, 0, 88) = 22;
    word(a, 0, 0) = 1;
    uint64_t two[2] = {};
    EXPECT_EQ(results(a, 0, 1, two, 16, VK_QUERY_RESULT_64_BIT), VK_SUCCESS);
    EXPECT_EQ(two[0], 11u);
    EXPECT_EQ(two[1], 22u);

    ko_query_pool *b = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 1, 0x100);
    word(b, 0, c.tess_control_offset) = 33;
    word(b, 0, 0) = 1;
    uint64_t one = 0;
    EXPECT_EQ(results(b, 0, 1, &one, 8, VK_QUERY_RESULT_64_BIT), VK_SUCCESS);
    EXPECT_EQ(one, 33u);

    ko_query_pool *t = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 1, 0x7);
    word(t, 0, 0) = 1;
    // Five words for a query that fills four: the last one must keep its 9, which shows that the
    // availability is written in 32 bits like the results.
    uint32_t w[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(results(t, 0, 1, w, 20, VK_QUERY_RESULT_WITH_AVAILABILITY_BIT), VK_SUCCESS);
    EXPECT_EQ(w[3], 1u);
    EXPECT_EQ(w[4], 9u);
    reopen();
  }
}

TEST_F(KoQueryResults, LostDeviceReportsLoss) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_TIMESTAMP, 1);
  word(p, 0, 0) = 1;
  uint64_t out = 7;
  // The query is available, so the error can come only from the loss count. The output must keep
  // its 7 even though a result was there to read.
  dev->vk.lost_count = 1;
  EXPECT_EQ(results(p, 0, 1, &out, 8, VK_QUERY_RESULT_64_BIT), VK_ERROR_DEVICE_LOST);
  dev->vk.lost_count = 0;
  dev->vk.lost_reported = false;
  EXPECT_EQ(out, 7u);
}

// A result the held GPU never writes: the wait gives the device up at the
// limit, having written the queries before it.
TEST_F(KoQueryResults, WaitOnHeldGpuLosesTheDeviceAtTheLimit) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_TIMESTAMP, 2);
  word(p, 0, 0) = 1;
  word(p, 0, 8) = 42;
  VkCommandBuffer c = cb();
  ko_CmdWriteTimestamp2(c, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, hp(p), 1);
  ASSERT_EQ(ko_EndCommandBuffer(c), VK_SUCCESS);
  VkQueue queue;
  d().GetDeviceQueue(h(), 0, 0, &queue);
  // The hold has to come before the submit. Otherwise the timestamp could be written and the wait
  // for query 1 would succeed.
  ombrel_kgsl_hold(1);
  VkCommandBufferSubmitInfo ci = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, c, 0};
  VkSubmitInfo2 si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &ci, 0, nullptr};
  ASSERT_EQ(d().QueueSubmit2(queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  // 30 ms, so the wait runs out quickly.
  ko_query_wait_limit_ns.store(30000000);
  uint64_t out[2] = {0, 0};
  EXPECT_EQ(results(p, 0, 2, out, 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(out[0], 42u);
  EXPECT_EQ(out[1], 0u);
  EXPECT_TRUE(vk_device_is_lost_no_report(&dev->vk));
  // The hold is lifted before waiting for the queue, so that the pending submission can finish.
  // The loss count is cleared only after that.
  ombrel_kgsl_hold(0);
  d().QueueWaitIdle(queue);
  dev->vk.lost_count = 0;
}

// The host reset clears availability and results only: begin and end
// words keep what the GPU left there.
TEST_F(KoQueryResults, HostResetKeepsBeginAndEndWords) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_OCCLUSION, 2);
  // Fills the first six words with their own offset plus 0x100, so a word that was cleared or
  // moved shows up in the comparison.
  for (uint32_t o = 0; o < 48; o += 8) word(p, 1, o) = 0x100 + o;
  ko_ResetQueryPool(h(), hp(p), 1, 1);
  // Only +0, the availability, and +24, the occlusion result, become 0. The words at +8, +16, +32
  // and +40 keep 0x108, 0x110, 0x120 and 0x128.
  const uint64_t want[6] = {0, 0x108, 0x110, 0, 0x120, 0x128};
  EXPECT_EQ(std::vector<uint64_t>(ko_query_slot(p, 1), ko_query_slot(p, 1) + 6), std::vector<uint64_t>(want, want + 6));
  // Vulkan allows destroying a null handle, so this must do nothing.
  ko_DestroyQueryPool(h(), VK_NULL_HANDLE, nullptr);
}

class KoQueryOnGpu : public KoQuery {};

// Resets, timestamps and property copies carried out by the command
// processor read back through vkGetQueryPoolResults.
TEST_F(KoQueryOnGpu, ResetTimestampsAndProperties) {
  begin("740");
  ko_query_pool *ts = pool(VK_QUERY_TYPE_TIMESTAMP, 4);
  // Availability and value start dirty, so the zeros read for query 3 at the end prove that the
  // recorded reset ran.
  for (uint32_t q = 0; q < 4; q++) word(ts, q, 0) = word(ts, q, 8) = 0xdead;
  VkCommandBuffer c = cb();
  ko_CmdResetQueryPool(c, hp(ts), 0, 4);
  // Writes three of the four queries. The last stays as the reset left it and makes the read below
  // return VK_NOT_READY.
  for (uint32_t q = 0; q < 3; q++) ko_CmdWriteTimestamp2(c, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, hp(ts), q);

  // Property queries read the header words of structures written by the CPU.
  VkBuffer hb;
  uint8_t *header = host_buffer(4096, &hb);
  const uint64_t fields[4] = {0x1111, 0x2222, 0x3333, 0x4444}; // at +48, +56, +64, +72
  memcpy(header + 256 + 48, fields, sizeof fields);
  // Only the buffer and the offset are filled in. They place the structure 256 bytes into the
  // buffer, where the header fields were just written.
  vk_acceleration_structure as = {};
  as.buffer = &ko_buffer_from_handle(hb)->vk;
  as.offset = 256;
  VkAccelerationStructureKHR ash = vk_acceleration_structure_to_handle(&as);
  // The order follows the header fields: compacted size at +48, serialization size at +56, size at
  // +64 and bottom-level pointer count at +72. Pool i must therefore return fields[i].
  const VkQueryType types[4] = {VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR,
                                VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_SIZE_KHR,
                                VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SIZE_KHR,
                                VK_QUERY_TYPE_ACCELERATION_STRUCTURE_SERIALIZATION_BOTTOM_LEVEL_POINTERS_KHR};
  ko_query_pool *props[4];
  for (int i = 0; i < 4; i++) {
    props[i] = pool(types[i], 1);
    ko_CmdWriteAccelerationStructuresPropertiesKHR(c, 1, &ash, types[i], hp(props[i]), 0);
  }
  run_ok();

  // With a stride of 16, out[2q] is the timestamp of query q and out[2q + 1] its availability. The
  // available queries are written even though the call as a whole returns VK_NOT_READY.
  uint64_t out[8] = {};
  EXPECT_EQ(results(ts, 0, 4, out, 16, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT),
            VK_NOT_READY);
  // Timestamps recorded one after the other must increase strictly.
  EXPECT_LT(out[0], out[2]);
  EXPECT_LT(out[2], out[4]);
  EXPECT_EQ(out[1] + out[3] + out[5], 3u);
  EXPECT_EQ(out[6], 0u); // reset, never written
  EXPECT_EQ(out[7], 0u);
  const uint64_t want[4] = {0x1111, 0x2222, 0x3333, 0x4444};
  for (int i = 0; i < 4; i++) {
    uint64_t v = 0;
    EXPECT_EQ(results(props[i], 0, 1, &v, 8, VK_QUERY_RESULT_64_BIT), VK_SUCCESS);
    EXPECT_EQ(v, want[i]) << i;
  }
}

// The GPU copy leaves in memory what the host read reports, for every flag
// combination; a waited copy of a query nothing makes available faults the
// simulated context instead of hanging.
TEST_F(KoQueryOnGpu, CopiesMatchHostResults) {
  begin("740");
  // Query 0 available, query 1 as a reset leaves it.
  ko_query_pool *p = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 2, 0x7);
  for (uint32_t k = 0; k < 3; k++) word(p, 0, 8 + 8 * k) = value_of(0, k);
  word(p, 0, 0) = 1;
  VkBuffer dst;
  uint8_t *mem = host_buffer(16 * 128, &dst);
  // Each flag combination owns a window of 128 bytes. Two queries at a stride of 40 end within 80
  // bytes, so no copy reaches the next window and the sentinels show any stray write.
  memset(mem, SENTINEL, 16 * 128);
  VkCommandBuffer c = cb();
  const uint32_t stride = 40;
  for (uint32_t flags = 0; flags < 16; flags++) {
    // Waited copies stop at query 0. Query 1 never becomes available, and waiting for it would
    // fault the whole submission, as the end of the test shows.
    const uint32_t count = flags & VK_QUERY_RESULT_WAIT_BIT ? 1 : 2;
    ko_CmdCopyQueryPoolResults(c, hp(p), 0, count, dst, 128 * flags, stride, flags);
  }
  run_ok();
  for (uint32_t flags = 0; flags < 16; flags++) {
    SCOPED_TRACE(flags);
    const uint32_t count = flags & VK_QUERY_RESULT_WAIT_BIT ? 1 : 2;
    std::vector<uint8_t> host(128, SENTINEL);
    // The return value is ignored because query 1 makes some combinations return VK_NOT_READY.
    // What matters here is that both paths leave the same bytes.
    results(p, 0, count, host.data(), stride, flags);
    EXPECT_EQ(std::vector<uint8_t>(mem + 128 * flags, mem + 128 * (flags + 1)), host);
  }

  reset_stream();
  ko_CmdCopyQueryPoolResults(c, hp(p), 1, 1, dst, 0, stride, VK_QUERY_RESULT_WAIT_BIT);
  ombrel_kgsl_submission *s = run_cs();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->faulted);
  // Checks the reason too, so that a fault from some other packet does not pass for the expected
  // one.
  EXPECT_NE(strstr(s->fault, "memory poll"), nullptr) << s->fault;
  ombrel_kgsl_submission_free(s);
}

// Statistics recorded by the driver, with the counters set through the
// register file between begin and end: the results are the differences.
TEST_F(KoQueryOnGpu, StatisticsAccumulateCounterDifferences) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    begin(gpu);
    // Start of the counter registers, which moves on A8XX. The 22 registers written from here are
    // eleven 64-bit counters, low word first.
    const uint32_t base = gen() == A8XX ? 0x380 : 0x540;
    ko_query_pool *p = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 1, 0x7ff);
    VkCommandBuffer c = cb();
    ko_CmdResetQueryPool(c, hp(p), 0, 1);
    // Counter i is set to scale × (i + 1) plus 2^33. The added term puts bits in the upper half of
    // each counter and cancels out in the difference: (25 − 10) × (i + 1) is left.
    auto set_counters = [&](uint64_t scale) {
      ko_cs_emit_pkt4(&cmd->cs, base, 22);
      for (uint32_t i = 0; i < 11; i++) ko_cs_emit_u64(&cmd->cs, scale * (i + 1) + (1ull << 33));
    };
    set_counters(10);
    ko_CmdBeginQueryIndexedEXT(c, hp(p), 0, 0, 0);
    set_counters(25);
    ko_CmdEndQueryIndexedEXT(c, hp(p), 0, 0);
    run_ok();
    uint64_t out[11] = {};
    ASSERT_EQ(results(p, 0, 1, out, 88, VK_QUERY_RESULT_64_BIT), VK_SUCCESS);
    // Statistic bit b reads hardware counter index(b): 15 × (index + 1).
    const uint32_t a6[11] = {0, 1, 2, 5, 6, 7, 8, 9, 3, 4, 10};
    // Bit 3, for example, reads counter 5 on the 740 and must give 15 × 6 = 90, but counter 3 on
    // the 830, which gives 15 × 4 = 60.
    for (uint32_t b = 0; b < 11; b++) EXPECT_EQ(out[b], 15u * ((gen() == A8XX ? b : a6[b]) + 1)) << b;
    reopen();
  }
}

class KoQueryRecording : public KoQuery {
protected:
  // Counts packets of one opcode by their first payload word, which for 0x46 tells the events
  // apart. Packets without a payload are skipped before that word is read.
  size_t count(const std::vector<DecodedPacket> &p, uint32_t opcode, uint32_t first_word) {
    size_t n = 0;
    for (const auto &x : only(p, opcode)) n += !x.payload.empty() && x.payload[0] == first_word;
    return n;
  }
};

// Sample-count events: a pair at begin and end outside a pass, one each
// inside; without the direct sample-count write the address registers and
// the marker poll.
TEST_F(KoQueryRecording, OcclusionSampleCountEvents) {
  for (const char *gpu : {"618", "740", "830"}) {
    for (bool direct : {false, true}) {
      for (bool in_pass : {false, true}) {
        SCOPED_TRACE(testing::Message() << gpu << " direct " << direct << " in pass " << in_pass);
        begin(gpu);
        // Overrides the device property, so both ways of recording are checked on each GPU
        // whatever it really supports.
        info.has_event_write_sample_count = direct;
        ko_query_pool *p = pool(VK_QUERY_TYPE_OCCLUSION, 1);
        const uint64_t slot = ko_query_iova(p, 0);
        if (in_pass) enter_pass();
        ko_cs *cs = in_pass ? &cmd->draw_cs : &cmd->cs;
        ko_cs_end(cs);
        // Packets already in the stream are counted first. Slicing at this index leaves in b only
        // what the begin recorded, and slicing again behind b leaves in e only what the end
        // recorded.
        const size_t before = decode_stream(cs).size();
        ko_CmdBeginQueryIndexedEXT(cb(), hp(p), 0, 0, 0);
        auto all = of(cs);
        std::vector<DecodedPacket> b(all.begin() + before, all.end());
        EXPECT_TRUE(cmd->state.occlusion_query_may_be_running);
        ko_CmdEndQueryIndexedEXT(cb(), hp(p), 0, 0);
        all = of(cs);
        std::vector<DecodedPacket> e(all.begin() + before + b.size(), all.end());
        EXPECT_FALSE(cmd->state.occlusion_query_may_be_running);
        if (direct) {
          // Either of two first words is accepted for the event, so the sum counts it whichever
          // form the GPU uses.
          EXPECT_EQ(count(b, 0x46, 0x1015) + count(b, 0x46, 0x7015), in_pass ? 1u : 2u);
          EXPECT_EQ(count(e, 0x46, 0x1015) + count(e, 0x46, 0x7015), in_pass ? 1u : 2u);
          EXPECT_EQ(cmd->state.rp.has_sample_count_write, in_pass);
          // Outside a pass the end records two events and the second one writes the end count to
          // slot + 16. Inside a pass its single event does.
          EXPECT_EQ(addr(only(e, 0x46)[in_pass ? 0 : 1], 1), slot + 16);
        } else {
          EXPECT_EQ(count(b, 0x46, 0x15), 1u);
          EXPECT_EQ(count(b, 0x46, 0x20), gen() == A7XX ? 1u : 0u);
          auto poll = only(e, 0x3c);
          ASSERT_EQ(poll.size(), 1u);
          // The poll reads slot + 32, with the address split into low and high halves.
          EXPECT_EQ(poll[0].payload, (std::vector<uint32_t>{0x14, uint32_t(slot + 32), uint32_t((slot + 32) >> 32),
                                                            0xffffffff, 0xffffffff, 16}));
          EXPECT_EQ(only(e, 0x73).size(), 1u);
        }
        // The availability lands once, in the stream that runs after the pass.
        auto closing = in_pass ? of(&cmd->draw_epilogue_cs) : e;
        // The availability word is at the start of the slot, so the write is found by the low half
        // of the slot address.
        EXPECT_EQ(count(closing, 0x3d, uint32_t(slot)), 1u);
        reopen();
      }
    }
  }
}

// Vertex-stage statistics queries in a pass start the counters only outside
// tile replays (every bin runs the draws' vertex stage again); a
// fragment-only mask leaves the counter users alone.
TEST_F(KoQueryRecording, StatisticsStartEventsInAPass) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 2, 0x7ff);
  // Bit 7 alone, the fragment shader invocations.
  ko_query_pool *frag = pool(VK_QUERY_TYPE_PIPELINE_STATISTICS, 1, 0x80);
  enter_pass();
  // Begins a query and returns the first word of the 0x47 packet directly before its start event
  // 0xb. 0 means that the event has no such guard, and ~0 that no start event was recorded.
  auto block_around_start = [&](uint32_t query) {
    const size_t before = of(&cmd->draw_cs).size();
    ko_CmdBeginQueryIndexedEXT(cb(), hp(p), query, 0, 0);
    auto all = of(&cmd->draw_cs);
    std::vector<DecodedPacket> b(all.begin() + before, all.end());
    for (size_t i = 0; i < b.size(); i++)
      if (b[i].code == 0x46 && b[i].payload[0] == 0xb) return i > 0 && b[i - 1].code == 0x47 ? b[i - 1].payload[0] : 0u;
    return ~0u;
  };
  EXPECT_EQ(block_around_start(0), 0x3a000000u);
  // The second query starts while the first still runs and must carry the same guard. Neither is
  // ended, so the running count stays at 2 for the checks below.
  EXPECT_EQ(block_around_start(1), 0x3a000000u);
  EXPECT_TRUE(cmd->state.rp.has_prim_counter_query);
  EXPECT_EQ(cmd->state.prim_counters_running, 2);

  const size_t before = of(&cmd->draw_cs).size();
  ko_CmdBeginQueryIndexedEXT(cb(), hp(frag), 0, 0, 0);
  ko_CmdEndQueryIndexedEXT(cb(), hp(frag), 0, 0);
  auto all = of(&cmd->draw_cs);
  std::vector<DecodedPacket> f(all.begin() + before, all.end());
  // The fragment counters have their own start and stop events, 0xd and 0xe. The query must use
  // just those and leave the count of the other two queries unchanged.
  EXPECT_EQ(count(f, 0x46, 0xb) + count(f, 0x46, 0xc), 0u);
  EXPECT_EQ(count(f, 0x46, 0xd), 1u);
  EXPECT_EQ(count(f, 0x46, 0xe), 1u);
  EXPECT_EQ(cmd->state.prim_counters_running, 2);
}

// Timestamps wait for earlier work only beyond the top of the pipe; on A8XX
// every wait of query recording is followed by 0x59.
TEST_F(KoQueryRecording, TimestampWaits) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    begin(gpu);
    ko_query_pool *p = pool(VK_QUERY_TYPE_TIMESTAMP, 1);
    struct Case {
      VkPipelineStageFlags2 stage;
      bool waits;
    };
    for (const Case &c : {Case{VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, false}, Case{VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, false},
                          Case{VK_PIPELINE_STAGE_2_NONE, false}, Case{VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, true}}) {
      const size_t before = of(&cmd->cs).size();
      ko_CmdWriteTimestamp2(cb(), c.stage, hp(p), 0);
      auto all = of(&cmd->cs);
      std::vector<uint32_t> got = codes({all.begin() + before, all.end()});
      // The timestamp write 0x3e comes before the availability write 0x3d, so a query does not
      // look available ahead of its value.
      std::vector<uint32_t> want = {0x3e, 0x3d};
      if (c.waits && gen() == A8XX) want.insert(want.begin(), {0x26, 0x59});
      if (c.waits && gen() != A8XX) want.insert(want.begin(), 0x26);
      EXPECT_EQ(got, want) << std::hex << c.stage;
      // The first word differs between generations only in its low bits, which select the source
      // register.
      EXPECT_EQ(only(all, 0x3e).back().payload[0], 0x40000000u | 2 << 18 | (gen() == A8XX ? 0x8e7u : 0x980u));
    }
    // Every full wait of the other sequences, through the common forwards.
    for (VkQueryType t : {VK_QUERY_TYPE_OCCLUSION, VK_QUERY_TYPE_PIPELINE_STATISTICS,
                          VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT}) {
      ko_query_pool *q = pool(t, 1, t == VK_QUERY_TYPE_PIPELINE_STATISTICS ? 0x7ffu : 0u);
      d().CmdBeginQuery(cb(), hp(q), 0, 0);
      d().CmdEndQuery(cb(), hp(q), 0);
    }
    auto all = of(&cmd->cs);
    size_t waits = 0;
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i].type != 7 || all[i].code != 0x26) continue;
      waits++;
      // The bound check covers a wait that is the last packet of the stream, which counts as not
      // followed.
      const bool followed = i + 1 < all.size() && all[i + 1].code == 0x59 && all[i + 1].payload == std::vector<uint32_t>{1};
      EXPECT_EQ(followed, gen() == A8XX) << i;
    }
    // Without a lower bound the loop would also pass on a stream that contains no waits.
    EXPECT_GE(waits, 7u);
    reopen();
  }
}

TEST_F(KoQueryRecording, MultiviewMakesTheOtherViewsAvailable) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_OCCLUSION, 3);
  // Two views are enabled, 0 and 2. They use two consecutive queries from the first one on, so
  // queries 0 and 1 become available, not 0 and 2, and the third query stays untouched.
  enter_pass(0b101);
  ko_CmdBeginQueryIndexedEXT(cb(), hp(p), 0, 0, 0);
  ko_CmdEndQueryIndexedEXT(cb(), hp(p), 0, 0);
  std::vector<uint64_t> available;
  for (const auto &w : only(of(&cmd->draw_epilogue_cs), 0x3d)) available.push_back(addr(w, 0));
  EXPECT_EQ(available, (std::vector<uint64_t>{ko_query_iova(p, 0), ko_query_iova(p, 1)}));
}

TEST_F(KoQueryRecording, TransformFeedbackStreamOffsets) {
  begin("740");
  ko_query_pool *p = pool(VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT, 1);
  const uint64_t s = ko_query_iova(p, 0);
  // Stream 2 rather than 0, so that the slot offsets below depend on the stream index being
  // applied.
  ko_CmdBeginQueryIndexedEXT(cb(), hp(p), 0, 0, 2);
  EXPECT_TRUE(cmd->state.xfb_query_running_before_rp);
  ko_CmdEndQueryIndexedEXT(cb(), hp(p), 0, 2);
  EXPECT_FALSE(cmd->state.xfb_query_running_before_rp);
  auto m = only(of(&cmd->cs), 0x73);
  ASSERT_EQ(m.size(), 2u);
  // {control, destination, source 1, end, begin}
  EXPECT_EQ(addr(m[0], 1), s + 8);
  // End values lie 64 bytes behind the begin values of the same stream: 128 against 64 here, 136
  // against 72 in the second packet.
  EXPECT_EQ(addr(m[0], 5), s + 128);
  EXPECT_EQ(addr(m[0], 7), s + 64);
  EXPECT_EQ(addr(m[1], 1), s + 16);
  EXPECT_EQ(addr(m[1], 5), s + 136);
  EXPECT_EQ(addr(m[1], 7), s + 72);
}

// The stop of the primitive counters after a primitives-generated query in
// a secondary is guarded when the primary may run a statistics query.
TEST_F(KoQueryRecording, PrimitivesGeneratedStopGuard) {
  for (const char *gpu : {"618", "740"}) {
    SCOPED_TRACE(gpu);
    begin(gpu);
    ko_query_pool *p = pool(VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT, 1);
    cmd->vk.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
    // As a secondary, the command buffer cannot see whether the primary has a statistics query
    // running. The inherited flags only say that it may, so the decision is left to the command
    // processor.
    cmd->inherited_pipeline_statistics = VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT;
    ko_CmdBeginQueryIndexedEXT(cb(), hp(p), 0, 0, 0);
    EXPECT_TRUE(cmd->state.prims_generated_query_outside_pass);
    ko_CmdEndQueryIndexedEXT(cb(), hp(p), 0, 0);
    EXPECT_FALSE(cmd->state.prims_generated_query_outside_pass);
    auto all = of(&cmd->cs);
    size_t stop = 0;
    while (stop < all.size() && !(all[stop].code == 0x46 && all[stop].payload[0] == 0xc)) stop++;
    // Stops here if no stop event was found, since the checks below index from it. The guard must
    // be the packet directly before the stop.
    ASSERT_LT(stop, all.size());
    if (gen() == A6XX) {
      EXPECT_EQ(all[stop - 1].code, 0x44u);
      EXPECT_EQ(all[stop - 1].payload[5], 2u);
    } else {
      EXPECT_EQ(all[stop - 1].code, 0x47u);
      EXPECT_EQ(all[stop - 1].payload, (std::vector<uint32_t>{0x10100000, 2}));
    }
    cmd->vk.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    reopen();
  }
}

TEST_F(KoQueryRecording, CopyFromPerformancePoolRecordsNothing) {
  begin("740");
  const uint32_t index = 0;
  VkQueryPoolPerformanceCreateInfoKHR perf = {VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR, nullptr, 0, 1,
                                              &index};
  ko_query_pool *p = pool(VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR, 1, 0, &perf);
  // A bare buffer with only an address and a size is enough, because nothing recorded here is
  // submitted.
  ko_buffer b = {};
  b.iova = 0x10000;
  b.vk.size = 4096;
  const size_t before = of(&cmd->cs).size();
  ko_CmdCopyQueryPoolResults(cb(), hp(p), 0, 1, ko_buffer_to_handle(&b), 0, 8, 0);
  EXPECT_EQ(of(&cmd->cs).size(), before);
}

} // namespace

} // namespace query_test
