// The driver's trace points: the group mask, the printed text, JSON and
// marker forms of their events, and their events on a real submission.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ko_cmd_decode.h"
#include "ko_gpu_fixture.h"
#include "util/u_queue.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_trace.h"

namespace tracepoints_test {

namespace {

// Each setting edits a default mask of 0x7ffff5. A name with or without "+" adds its group, so
// both forms of draw set 0x8 and give 0x7ffffd. A "-" removes a group, an unknown name changes
// nothing, and comma, space and newline all separate names.
TEST(KoTracepoints, GroupMask) {
  struct Case {
    const char *setting;
    uint64_t mask;
  };
  // Entries apply from left to right: "-all,render_pass" first empties the mask and then leaves
  // just 0x4. In the last row two groups go, 0x7ffff5 to 0x7bfff4, while perf_warnings changes
  // nothing because the default already has it.
  const Case cases[] = {
      {nullptr, 0x7ffff5},
      {"+draw", 0x7ffffd},
      {"draw", 0x7ffffd},
      {"-all,render_pass", 0x4},
      {"all", ~uint64_t(0)},
      {"no_such_group", 0x7ffff5},
      {"-cmd_buffer perf_warnings\n-compute", 0x7bfff4},
  };
  for (const Case &c : cases) EXPECT_EQ(ko_gpu_tracepoint_mask(c.setting), c.mask) << (c.setting ? c.setting : "unset");
  uint32_t rows = 0;
  // Row n of the table must hold bit n. The counter advances inside the comparison, so a gap, a
  // duplicate or a swapped row fails here.
  for (const debug_control *r = config_control; r->string; r++) EXPECT_EQ(r->flag, uint64_t(1) << rows++);
  EXPECT_EQ(rows, 23u);
}

// Events recorded into a trace whose buffers are host memory, printed with
// the point's own printers.
class KoTracepointPrint : public ::testing::Test {
protected:
  // The callbacks ignore the trace and command stream they are given, which is why the tests below
  // can pass null streams. The memory starts zeroed, and destroy must release it with free to
  // match calloc.
  static void *create(u_trace_context *, uint64_t size) { return calloc(1, size); }
  static void destroy(u_trace_context *, void *b) { free(b); }
  static bool record(u_trace *, void *, void *, uint64_t, uint32_t) { return true; }
  static uint64_t read(u_trace_context *, void *, uint64_t, uint32_t, void *) { return 0; }
  static void capture(u_trace *, void *, void *, uint64_t, u_trace_address, uint32_t) {}
  static const void *get(u_trace_context *, void *b, uint64_t offset, uint32_t) {
    return static_cast<char *>(b) + offset;
  }

  void SetUp() override {
    // The 8 is the size of a timestamp in bytes. The 12 is the room for captured data per event,
    // enough for the three 32-bit counts of an indirect dispatch.
    u_trace_context_init(&ctx, nullptr, 8, 12, create, destroy, record, read, capture, get, nullptr);
    ctx.enabled_traces = U_TRACE_TYPE_PRINT;
    u_trace_init(&ut, &ctx);
  }
  void TearDown() override {
    // The trace was set up on the context, so it has to be finished while the context still
    // exists.
    u_trace_fini(&ut);
    u_trace_context_fini(&ctx);
  }

  // The event array holds pointers, hence the extra dereference. An empty trace gives null,
  // because n - 1 would wrap around.
  const u_trace_event *last() const {
    const uint32_t n = u_trace_num_events(&ut);
    return n ? *util_dynarray_element(&ut.events, u_trace_event *, n - 1) : nullptr;
  }

  // The text and JSON forms of the last event, with `captured` as its GPU data.
  std::pair<std::string, std::string> printed(const void *captured = nullptr) const {
    // Stands in for GPU data when a test passes none. Its 12 bytes cover the largest capture
    // printed here, so a printer does not read past the end.
    static const uint8_t zeros[12] = {};
    const u_trace_event *e = last();
    EXPECT_NE(e, nullptr);
    if (!e) return {};
    std::string out[2];
    // Pass 0 uses the text printer and pass 1 the JSON printer, both on the same payload.
    for (int json = 0; json < 2; json++) {
      char *buf = nullptr;
      size_t len = 0;
      FILE *f = open_memstream(&buf, &len);
      (json ? e->tp->print_json : e->tp->print)(f, e->payload, captured ? captured : zeros);
      // A memory stream sets buf and len only on a flush or close, so the close must come before
      // the string is built. The buffer then belongs to the caller, who frees it.
      fclose(f);
      out[json] = std::string(buf, len);
      free(buf);
    }
    return {out[0], out[1]};
  }

  u_trace_context ctx;
  u_trace ut;
};

TEST_F(KoTracepointPrint, TextAndJson) {
  // The null command buffer is what prints as command_buffer_handle=0.
  __trace_start_gmem_load(&ut, ctx.enabled_traces, nullptr, nullptr, VK_FORMAT_R8G8B8A8_UNORM, 1);
  auto [text, json] = printed();
  EXPECT_EQ(text, "format=r8g8b8a8_unorm, force_load=1, command_buffer_handle=0, \n");
  EXPECT_EQ(json, "\"format\": \"r8g8b8a8_unorm\", \"force_load\": \"1\", \"command_buffer_handle\": \"0\"");
  EXPECT_STREQ(last()->tp->name, "start_gmem_load");
  EXPECT_EQ(last()->tp->tp_idx, 26u);
  EXPECT_EQ(last()->tp->range_role, uint32_t(U_TRACE_RANGE_NONE));

  // The group counts are stored in 16 bits: 70000 - 65536 = 4464, which is the num_groups_x
  // expected below.
  __trace_start_compute(&ut, ctx.enabled_traces, nullptr, nullptr, 1, 0, 64, 1, 1, 70000, 2, 3, "abc");
  EXPECT_EQ(printed().first, "indirect=1, unaligned=0, local_size_x=64, local_size_y=1, local_size_z=1, "
                             "num_groups_x=4464, num_groups_y=2, num_groups_z=3, cs_sha1=abc, command_buffer_handle=0, \n");

  // Without captured data the counts print as 0.
  __trace_end_compute_indirect(&ut, ctx.enabled_traces, nullptr, 0x1000);
  // Three 32-bit counts of 4 bytes each are captured from the indirect address.
  EXPECT_EQ(last()->tp->indirect_sz, 12u);
  EXPECT_EQ(printed().first, "size=0x0x0, \n");
  const uint32_t counts[3] = {3, 4, 5};
  EXPECT_EQ(printed(counts).first, "size=3x4x5, \n");
  EXPECT_EQ(printed(counts).second, "\"size\": \"3x4x5\"");

  // A point without fields has no printers.
  __trace_end_draw(&ut, ctx.enabled_traces, nullptr);
  // Since printed() calls the printers without checking them, it must not be used on an event of
  // such a point.
  EXPECT_EQ(last()->tp->print, nullptr);
  EXPECT_EQ(last()->tp->print_json, nullptr);
  EXPECT_EQ(last()->tp->fuzzy_hash, nullptr);
}

TEST_F(KoTracepointPrint, LrzStatus) {
  struct Case {
    uint32_t status;
    const char *text;
  };
  // Status 0x100 prints like 0, so bit 8 does not take part in the choice, while 0x80 still counts
  // and is INVALID.
  const Case cases[] = {{0, "DISABLED"}, {1, "DIR_LESS"},  {2, "DIR_GREATER"}, {3, "DIR_NOT_SET"},
                        {4, "INVALID"},  {0x80, "INVALID"}, {0x100, "DISABLED"}};
  // The two null reasons must print as empty text, and the draw index -1 must keep its sign.
  __trace_end_render_pass(&ut, ctx.enabled_traces, nullptr, true, nullptr, 12, 34, false, "no depth", -1, nullptr, 7,
                          0x2000);
  EXPECT_EQ(last()->tp->indirect_sz, 4u);
  for (const Case &c : cases) {
    const std::string want = std::string("tiledRender=true, tilingDisableReason=, drawCount=12, avgPerSampleBandwidth=34, "
                                         "lrz=false, lrzDisableReason=no depth, lrzDisabledAtDraw=-1, "
                                         "lrzWriteDisableReason=, lrzWriteDisabledAtDraw=7, lrzStatus=") +
                             c.text + ", binInfo=binInfo, \n";
    // The event is recorded once. Only the captured word changes between cases, so the status text
    // is chosen when printing, not when recording.
    EXPECT_EQ(printed(&c.status).first, want) << c.status;
  }
}

TEST_F(KoTracepointPrint, Labels) {
  __trace_end_cmd_buffer_annotation(&ut, ctx.enabled_traces, nullptr, 5, "hello");
  EXPECT_EQ(printed().first, "str=hello, \n");
  // The label does not start at the front of the payload: the first byte would otherwise be 'h'.
  EXPECT_EQ(last()->payload[0], 0);
  __trace_end_cmd_buffer_annotation_rp(&ut, ctx.enabled_traces, nullptr, 0, "");
  EXPECT_EQ(printed().first, "str=, \n");
  EXPECT_EQ(printed().second, "\"str\": \"\"");
  // The length bounds the copy.
  __trace_end_cmd_buffer_annotation(&ut, ctx.enabled_traces, nullptr, 3, "abcdef");
  EXPECT_EQ(printed().first, "str=abc, \n");
}

// No appending output: nothing is recorded.
TEST_F(KoTracepointPrint, MarkersOnlyAppendNothing) {
  // The mask passed to the call decides, not the one in the context, which has printing enabled
  // throughout.
  __trace_end_fill_buffer(&ut, U_TRACE_TYPE_INDIRECTS, nullptr, 64, true);
  EXPECT_EQ(u_trace_num_events(&ut), 0u);
  __trace_end_fill_buffer(&ut, U_TRACE_TYPE_RANGES, nullptr, 64, true);
  EXPECT_EQ(u_trace_num_events(&ut), 1u);
}

// Runs trace points on a real device of the simulated GPU. A test calls print_to_memory() before
// recording, then either submits and reads the text with report(), or decodes the recorded stream
// with markers(). The output stream and its buffer belong to the fixture and outlive the device's
// use of them.
class KoTracepointGpu : public KoGpu {
protected:
  void SetUp() override {
    KoGpu::SetUp();
    open("740");
    const auto &d = dev->vk.dispatch_table;
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(d.CreateCommandPool(ko_device_to_handle(dev), &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d.AllocateCommandBuffers(ko_device_to_handle(dev), &ai, &cb), VK_SUCCESS);
    d.GetDeviceQueue(ko_device_to_handle(dev), 0, 0, &queue);
  }
  void TearDown() override {
    // SetUp can stop before there is a device. The output is detached first, so that nothing
    // during the device's teardown prints to it, and the stream is closed only after that.
    // Destroying the pool also frees the command buffer.
    if (dev) {
      dev->trace_context.out = nullptr;
      dev->trace_context.out_printer = nullptr;
      dev->vk.dispatch_table.DestroyCommandPool(ko_device_to_handle(dev), pool, nullptr);
    }
    KoGpu::TearDown();
    if (out) fclose(out);
    free(buf);
  }

  // Output through the text report into memory.
  void print_to_memory(uint32_t extra = 0) {
    out = open_memstream(&buf, &len);
    // This replaces the whole mask, so a test that also wants markers has to pass them in extra.
    dev->trace_context.enabled_traces = U_TRACE_TYPE_PRINT | extra;
    dev->trace_context.out = out;
    dev->trace_context.out_printer = &txt_printer;
  }

  // Call it after the GPU work is done. Events are printed by a worker queue, so that is drained
  // first, and the flush then brings buf and len up to date while the stream stays open.
  std::string report() {
    util_queue_finish(&dev->trace_context.queue);
    fflush(out);
    return std::string(buf, len);
  }

  // The marker texts of a stream, by tag.
  static std::vector<std::pair<uint32_t, std::string>> markers(const ko_cs *cs) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const DecodedPacket &p : decode_stream(cs)) {
      // A marker's first payload word is its tag and the rest is text. Skipping empty payloads
      // also keeps size() - 1 below from wrapping.
      if (p.type != 7 || p.code != 0x10 || p.payload.empty()) continue;
      const char *text = reinterpret_cast<const char *>(p.payload.data() + 1);
      // The text may fill its words without a terminator, so the length is bounded: a payload of 5
      // words holds at most 4 * 4 = 16 characters.
      out.push_back({p.payload[0], std::string(text, strnlen(text, (p.payload.size() - 1) * 4))});
    }
    return out;
  }

  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  FILE *out = nullptr;
  char *buf = nullptr;
  size_t len = 0;
};

TEST_F(KoTracepointGpu, EventsOfARealSubmission) {
  print_to_memory();
  const auto &d = dev->vk.dispatch_table;
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                 VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
  ASSERT_EQ(d.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
  VkDebugUtilsLabelEXT label = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "shadows", {}};
  d.CmdBeginDebugUtilsLabelEXT(cb, &label);
  d.CmdEndDebugUtilsLabelEXT(cb);
  ASSERT_EQ(d.EndCommandBuffer(cb), VK_SUCCESS);
  // The four are the start and end of the command buffer and of the label. They are counted before
  // the submission, since a one-time command buffer gives up its events when it is submitted.
  EXPECT_EQ(u_trace_num_events(&ko_cmd_buffer_from_handle(cb)->trace), 4u);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
  ASSERT_EQ(d.QueueSubmit(queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  ASSERT_EQ(d.QueueWaitIdle(queue), VK_SUCCESS);
  const std::string text = report();
  const unsigned long handle = (unsigned long)uintptr_t(cb);
  char want[512];
  snprintf(want, sizeof(want),
           "start_cmd_buffer KOdebugFlags=%s, QSCdebugFlags=%s, command_buffer_handle=%lu, appName=t, "
           "engineName=Unknown, oneTimeSubmit=1, simultaneousUse=0, \n",
           ko_env_debug_as_string(), qsc_shader_debug_as_string(), handle);
  // A search rather than an exact match, because the report holds more than these lines.
  EXPECT_NE(text.find(want), std::string::npos) << text;
  snprintf(want, sizeof(want), "start_cmd_buffer_annotation command_buffer_handle=%lu, \n", handle);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("end_cmd_buffer_annotation str=shadows, \n"), std::string::npos) << text;
  // Captures are off: the preemption values print as zeros.
  EXPECT_NE(text.find("end_cmd_buffer preempt_latency=0, preempt_latency_rp_hash=0x0, renderpasses=0, dispatches=0, \n"),
            std::string::npos)
      << text;
}

// Marker and event output are selected separately by the mask of each call. The test mixes both in
// one command buffer, then compares the decoded markers and prints one chosen event.
TEST_F(KoTracepointGpu, MarkersAndFlagTexts) {
  print_to_memory(U_TRACE_TYPE_MARKERS);
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(cb);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                 VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT};
  ASSERT_EQ(dev->vk.dispatch_table.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
  const std::string long_flags(120, 'k');
  __trace_start_cmd_buffer(&cmd->trace, U_TRACE_TYPE_PRINT, &cmd->cs, cmd, long_flags.c_str(), "q");
  // Markers alone: the marker and no event.
  const uint32_t events = u_trace_num_events(&cmd->trace);
  __trace_start_gmem_load(&cmd->trace, U_TRACE_TYPE_MARKERS, &cmd->cs, cmd, VK_FORMAT_R8G8B8A8_UNORM, 1);
  __trace_end_gmem_load(&cmd->trace, U_TRACE_TYPE_MARKERS, &cmd->cs);
  __trace_warning_lrz_disabled(&cmd->trace, U_TRACE_TYPE_MARKERS, &cmd->cs, cmd, "feedback loop");
  __trace_end_cmd_buffer_annotation(&cmd->trace, U_TRACE_TYPE_MARKERS, &cmd->cs, 2, "xy");
  EXPECT_EQ(u_trace_num_events(&cmd->trace), events);
  // Indirects alone record nothing either, yet the command buffer becomes client-visible.
  cmd->vk.base.client_visible = false;
  __trace_start_binning_ib(&cmd->trace, U_TRACE_TYPE_INDIRECTS, &cmd->cs, cmd);
  EXPECT_TRUE(cmd->vk.base.client_visible);
  ASSERT_EQ(dev->vk.dispatch_table.EndCommandBuffer(cb), VK_SUCCESS);

  const unsigned long handle = (unsigned long)uintptr_t(cb);
  char expect[256];
  std::vector<std::pair<uint32_t, std::string>> want;
  snprintf(expect, sizeof(expect), "start_gmem_load(format=r8g8b8a8_unorm,force_load=1,command_buffer_handle=%lu)",
           handle);
  // Starts, ends and warnings each have their own tag. The list follows recording order, and
  // start_binning_ib is absent because its mask asked for indirects alone.
  want.push_back({0x4245474e, expect});
  want.push_back({0x454e4400, "end_gmem_load()"});
  snprintf(expect, sizeof(expect), "warning_lrz_disabled(reason=feedback loop,command_buffer_handle=%lu)", handle);
  want.push_back({0x4d455347, expect});
  // The marker leaves out the label "xy", which only the event form prints.
  want.push_back({0x454e4400, "end_cmd_buffer_annotation()"});
  // This one is written by EndCommandBuffer. The captured preemption values are not known while
  // recording, so the marker has nothing before its first comma.
  want.push_back({0x454e4400, "end_cmd_buffer(,renderpasses=0,dispatches=0)"});
  auto got = markers(&cmd->cs);
  // The begin's own start_cmd_buffer comes first (the one above wrote no marker).
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(got[0].first, 0x4245474eu);
  // Finding the text at position 0 makes this a prefix test, as the flag values that follow depend
  // on the environment.
  EXPECT_EQ(got[0].second.rfind("start_cmd_buffer(KOdebugFlags=", 0), 0u);
  // The usage bit itself is printed, so simultaneous use shows as 4 rather than 1.
  EXPECT_NE(got[0].second.find(",simultaneousUse=4)"), std::string::npos) << got[0].second;
  got.erase(got.begin());
  EXPECT_EQ(got, want);

  // The debug-flag text is cut to 96 characters.
  const u_trace_event *e = *util_dynarray_element(&cmd->trace.events, u_trace_event *, events - 1);
  char *text = nullptr;
  size_t n = 0;
  FILE *f = open_memstream(&text, &n);
  // This point captures no GPU data, so null is enough here.
  e->tp->print(f, e->payload, nullptr);
  fclose(f);
  EXPECT_EQ(std::string(text).rfind("KOdebugFlags=" + std::string(96, 'k') + ", QSCdebugFlags=q, ", 0), 0u) << text;
  EXPECT_NE(std::string(text).find("simultaneousUse=4, \n"), std::string::npos);
  free(text);
}

} // namespace

} // namespace tracepoints_test
