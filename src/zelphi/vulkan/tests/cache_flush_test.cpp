// Flush emission, the CCU switch, the concurrent-binning barrier and the
// hardware set-up's register lists, decoded from the packets they write.
#include <gtest/gtest.h>

#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"

namespace cache_flush_test {

namespace {

using KoFlush = KoCmd;

void flushes(ko_cmd_buffer *cmd, ko_cs *cs, ko_cache_state *state) { KO_CALL_CHIP(cmd->device, ko6_emit_flushes, cmd, cs, state); }

TEST_F(KoFlush, FlushLists) {
  struct Case {
    const char *gpu;
    uint32_t due;
    uint64_t debug;
    std::vector<Op> expect;
  };
  const Case cases[] = {
      {"618", 0, 0, {}},
      {"618", KO_FLUSH_CCU_COLOR_INVALIDATE, 0, {ev(0x1d, true), ev(0x19)}},
      {"740", KO_FLUSH_CCU_COLOR_INVALIDATE, 0, {ev(0x21), ev(0x19)}},
      {"740", 0x60, 0, {ev(0x33)}},
      {"740", 0x40, 0, {op(0x26), op(0x3a)}},
      {"618", 0x40, 0, {}},
      {"618", KO_FLUSH_RTU_INVALIDATE, 0, {}},
      {"830", KO_FLUSH_RTU_INVALIDATE, 0, {}},
      {"740", KO_FLUSH_BINDLESS_INVALIDATE, 0, {rg(0xab1f, 0x01fffe00)}},
      {"830", KO_FLUSH_BINDLESS_INVALIDATE, 0, {rg(0xab1f, 0)}},
      {"618",
       0,
       KO_DEBUG_FLUSHALL,
       {ev(0x1d, true), ev(0x1c, true), ev(0x19), ev(0x18), ev(0x04, true), ev(0x31), rg(0xbb08, 0x0007fe00),
        op(0x12), op(0x13)}},
      {"618", 0, KO_DEBUG_SYNCDRAW, {op(0x12), op(0x26), op(0x13)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.gpu << " due 0x" << std::hex << c.due);
    restart(c.gpu);
    if (c.debug) ko_env.debug.store(saved_debug | c.debug);
    ko_cache_state state = {0, c.due};
    flushes(cmd, &out, &state);
    ko_env.debug.store(saved_debug);
    EXPECT_EQ(state.due_bits, 0u);
    EXPECT_EQ(ops(written()), c.expect);
  }
}

// The timestamp form of an event writes the device's scratch word.
TEST_F(KoFlush, TimestampEventsAddressTheScratchWord) {
  start("740");
  KO_CALL_CHIP(dev, ko_emit_event_write, cmd, &out, ZP_EVENT_RB_DONE);
  auto p = written();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].payload.size(), 4u);
  EXPECT_EQ(p[0].payload[0], 0x08000016u);
  const uint64_t address = p[0].payload[1] | uint64_t(p[0].payload[2]) << 32;
  EXPECT_EQ(address, dev->global_bo->iova + 0x4000);
}

// The CCU switch: the same mode writes no register; leaving an unknown mode
// makes the CCU cleans due.
TEST_F(KoFlush, CcuSwitch) {
  start("740");
  cmd->state.ccu_state = KO_CCU_SYSMEM;
  cmd->state.cache = {};
  KO_CALL_CHIP(dev, ko_emit_cache_flush_ccu, cmd, &out, KO_CCU_SYSMEM);
  EXPECT_TRUE(written().empty());

  cmd->state.ccu_state = KO_CCU_UNKNOWN;
  cmd->state.cache = {0x3, 0};
  KO_CALL_CHIP(dev, ko_emit_cache_flush_ccu, cmd, &out, KO_CCU_SYSMEM);
  ko_cs_end(&cmd->cs);
  EXPECT_EQ(cmd->state.ccu_state, KO_CCU_SYSMEM);
  EXPECT_EQ(cmd->state.cache.pending_bits, 0u);
  // The flushes go to cs whatever stream was given, the register to it.
  auto in_out = ops(written());
  ASSERT_FALSE(in_out.empty());
  EXPECT_EQ(in_out[0].code, 0x88e5u | 0x10000000u);
  auto all = ops(decode_stream(&cmd->cs));
  const std::vector<Op> tail = {ev(0x21), ev(0x20), ev(0x19), ev(0x18)};
  ASSERT_GE(all.size(), tail.size());
  EXPECT_EQ(std::vector<Op>(all.end() - tail.size(), all.end()), tail);
}

// The concurrent-binning barrier: a skipped no-op block whose header the
// submission patches, with a stop marker and the patch site after the last
// start marker.
TEST_F(KoFlush, ConcurrentBinningBarrier) {
  start("740");
  dev->instance->allow_concurrent_binning = false;
  cmd->state.cache = {0, KO_FLUSH_CB_BARRIER};
  KO_CALL_CHIP(dev, ko_emit_cache_flush, cmd);
  EXPECT_EQ(util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint), 0u);

  dev->instance->allow_concurrent_binning = true;
  uint32_t sink[2];
  for (uint32_t k : {KO_CB_START_MARKER, KO_CB_PATCH_SITE, KO_CB_STOP_MARKER, KO_CB_PATCH_SITE})
    util_dynarray_append(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint,
                         (ko_cb_control_patchpoint{k, k == KO_CB_PATCH_SITE ? sink : nullptr, 0, 0}));
  cmd->state.cache = {0, KO_FLUSH_CB_BARRIER};
  KO_CALL_CHIP(dev, ko_emit_cache_flush, cmd);
  dev->instance->allow_concurrent_binning = false;
  ASSERT_EQ(util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint), 3u);
  auto *p = static_cast<ko_cb_control_patchpoint *>(cmd->cb_control_patchpoints.data);
  EXPECT_EQ(p[0].kind, uint32_t(KO_CB_START_MARKER));
  EXPECT_EQ(p[1].kind, uint32_t(KO_CB_STOP_MARKER));
  EXPECT_EQ(p[2].kind, uint32_t(KO_CB_PATCH_SITE));
  EXPECT_EQ(*p[2].patch, 0x7010802bu);
  EXPECT_EQ(p[2].value_start, 0x70108000u);
  EXPECT_EQ(p[2].value_other, 0x7010802bu);
  // The block is well formed once unskipped.
  *p[2].patch = 0x70108000u;
  auto block = decode_words(p[2].patch, 44);
  for (const auto &pk : block) EXPECT_NE(pk.type, 0u);
  EXPECT_EQ(block.size(), 13u);
}

// Static registers: the description's list, with three bits taken from the
// description, stops at the first empty entry.
TEST_F(KoFlush, StaticRegisterBits) {
  start("740");
  struct Case {
    uint32_t value;
    bool flag;
    uint32_t expect;
  };
  const Case cases[] = {{0x10001400, true, 0x10001402}, {0x10001400, false, 0x10001400},
                        {0x10001402, false, 0x10001400}};
  for (const Case &c : cases) {
    zp_dev_info &info = pdev->dev_info;
    memset(info.static_regs, 0, sizeof(info.static_regs));
    info.static_regs[0] = {0xae03, c.value};
    info.static_regs[2] = {0xbeef, 1}; // after the end of the list
    info.has_eolm_eogm = c.flag;
    info.has_attachment_shading_rate = false;
    reset_stream();
    ko6_init_static_regs<A7XX>(dev, &out);
    auto got = ops(written());
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], rg(0x8e07, 0x68 | (info.has_gmem_fast_clear ? 0 : 1)));
    EXPECT_EQ(got[1], rg(0xae03, c.expect));
    EXPECT_EQ(got[2], rg(0xae04, 0));
    for (const Op &o : got) EXPECT_NE(o.code, 0xbeefu | 0x10000000u);
  }
  // Tex-coord rounding sets bit 2 of 0xb309.
  dev->instance->options.use_tex_coord_round_nearest_even_mode = true;
  reset_stream();
  ko6_init_static_regs<A7XX>(dev, &out);
  bool found = false;
  for (const Op &o : ops(written())) found |= o == rg(0xb309, 0xa6);
  EXPECT_TRUE(found);
  dev->instance->options.use_tex_coord_round_nearest_even_mode = false;
  // A6XX has no shading-rate or vertex-buffer registers to write.
  restart("618");
  pdev->dev_info.has_attachment_shading_rate = pdev->dev_info.has_gmem_vpc_attr_buf = true;
  ko6_init_static_regs<A6XX>(dev, &out);
  for (const auto &pk : written()) EXPECT_NE(pk.type, 0u);
  for (const Op &o : ops(written())) EXPECT_NE(o.code, 0x8120u | 0x10000000u);
  reset_stream();
  emit_vpc_attr_buf<A6XX>(&out, dev, true);
  EXPECT_TRUE(written().empty());
  // The render-pass reset writes nothing on A6XX.
  reset_stream();
  ko_init_hw_rp<A6XX>(&out);
  EXPECT_TRUE(written().empty());
}

// The set-up: two thread patch sites on A7XX, the slot-count word in the
// writeable list only for simultaneous use, the bin preambles installed.
TEST_F(KoFlush, HardwareSetUp) {
  start("740");
  for (bool simultaneous : {false, true}) {
    SCOPED_TRACE(simultaneous);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                   simultaneous ? VkCommandBufferUsageFlags(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT)
                                                : 0u};
    ASSERT_EQ(dev->vk.dispatch_table.BeginCommandBuffer(ko_cmd_buffer_to_handle(cmd), &bi), VK_SUCCESS);
    ASSERT_EQ(util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint), 2u);
    util_dynarray_foreach (&cmd->cb_control_patchpoints, ko_cb_control_patchpoint, p) {
      EXPECT_EQ(p->kind, uint32_t(KO_CB_PATCH_SITE));
      EXPECT_EQ(*p->patch, 0x08000001u);
      EXPECT_EQ(p->value_start, 1u);
      EXPECT_EQ(p->value_other, 0x08000001u);
    }
    EXPECT_EQ(cmd->state.ccu_state, KO_CCU_SYSMEM);
    EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_DRAW_STATE);
    EXPECT_EQ(cmd->state.cache.pending_bits, uint32_t(KO_FLUSH_ALL_INVALIDATE) & ~0x120u);
    ASSERT_NE(cmd->state.vis_stream_count_patch, nullptr);
    const bool in_rw = cmd->cs.read_write.bo_count > 0 &&
                       cmd->state.vis_stream_count_patch >= static_cast<uint32_t *>(cmd->cs.read_write.bos[0]->map);
    EXPECT_EQ(in_rw, simultaneous);
    ASSERT_EQ(dev->vk.dispatch_table.EndCommandBuffer(ko_cmd_buffer_to_handle(cmd)), VK_SUCCESS);
    auto all = decode_stream(&cmd->cs);
    std::vector<std::vector<uint32_t>> ambles;
    for (const auto &p : all)
      if (p.type == 7 && p.code == KO_CP_SET_AMBLE) ambles.push_back(p.payload);
    // The two bin preambles, then the absent switch ambles.
    auto amble = [](const ko_cs_entry &e) {
      const uint64_t va = e.bo->iova + e.offset;
      return std::vector<uint32_t>{uint32_t(va), uint32_t(va >> 32), e.size / 4 | 0x00100000};
    };
    const std::vector<std::vector<uint32_t>> expect = {
        amble(dev->bin_preamble_entry), amble(dev->bin_preamble_bv_entry), {0, 0, 0}, {0, 0, 0x00200000}};
    EXPECT_EQ(ambles, expect);
  }
}

} // namespace

} // namespace cache_flush_test
