// Compute dispatches recorded per generation, with the shader and its
// constant layout built by hand, and the unaligned indirect chain run on the
// simulated command processor.
#include <gtest/gtest.h>

#include "../../../../platform/tests/shader/assemble.h"
#include "ko6_fake_gpu.h"
#include "zelphi/vulkan/ko_tracepoints.h"
#include "ko_compute_fixture.h"

namespace dispatch_test {

namespace {

// Records compute dispatches into a command buffer, decodes the words and compares them with
// packets worked out by hand; the later tests also run the stream on the simulated GPU and compare
// registers or memory. A test changes the hand-made variant's workgroup size and constant layout,
// then dispatches, and looks at just the packets that call added. Indirect counts and parameter
// blocks live in the sub-stream pool, apart from the primary stream that is compared. The loops
// over GPU names start a turn with begin() and finish it with reopen().
struct Regs {
  // ndrange is the first register of a seven-word write whose second word is the raw x size, so
  // the run tests read ndrange + 1 for it. last is a register of its own that holds the size of
  // the last workgroup.
  uint32_t ndrange, last; // last 0: none
};
// A8XX falls into the second pair together with A7XX.
Regs regs_of(chip c) { return c == A6XX ? Regs{0xb990, 0} : Regs{0xa9d4, 0xa9df}; }

class Dispatches : public KoCompute {
protected:
  // Hides the base begin(). The width of 64 shows up in the packets as 63 << 2, since the field
  // holds the width less one; tests that need another width set it after this call.
  void begin(const char *gpu) {
    KoCompute::begin(gpu);
    v().workgroup_size[0] = 64;
  }
  qsc_shader_variant &v() { return *hand.v; }

  // The packet count is taken before recording, so packets of earlier dispatches in the same
  // command buffer are left out. An empty result therefore means that this call recorded nothing.
  std::vector<DecodedPacket> dispatch(const ko_dispatch_info &d) {
    const size_t n = primary_count();
    KO_CALL_CHIP(dev, ko_dispatch, cmd, &d);
    return primary_since(n);
  }
  // A buffer of the sub-stream pool holding `words` at `offset` bytes.
  uint64_t counts_at(uint32_t offset, std::vector<uint32_t> words) {
    // Four units of 16 dwords are the 256 bytes cleared below, and offset plus the words must stay
    // inside them. The offset picks the path under test: 16 leaves the counts aligned to a vec4, 4
    // does not.
    ko_cs_memory m;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has one to return.
    EXPECT_EQ(ko_cs_alloc(&cmd->substream_cs, 4, 16, &m), VK_SUCCESS);
    memset(m.map, 0, 256);
    memcpy(reinterpret_cast<char *>(m.map) + offset, words.data(), words.size() * 4);
    return m.iova + offset;
  }
  // Driver parameters in the constant file at vec4 `o`.
  void params_in_consts(uint32_t o, uint32_t dwords) {
    // The region is sized in whole vec4s, rounded up: 12 dwords take (12 + 3) / 4 = 3, and 8
    // dwords take 2.
    hand.layout.regions.region[QSC_CONST_DRIVER_PARAMS] = {o, (dwords + 3) / 4, 0, 0};
    hand.layout.num_driver_params = dwords;
  }
};

// The compute-stage loads (the dispatch packet shares the opcode range).
std::vector<StateLoad> loads(const std::vector<DecodedPacket> &p) {
  std::vector<StateLoad> out;
  for (const StateLoad &l : state_loads(p))
    if (l.opcode == 0x34) out.push_back(l);
  // The loads are copies, so the result may be kept when p was a temporary, as in
  // loads(expanded(p)).
  return out;
}

// Returns the first match, or null when there is none. The pointer aims into p: a caller that
// passes a temporary may use it within the same expression but must not store it.
const DecodedPacket *find(const std::vector<DecodedPacket> &p, uint32_t type, uint32_t code) {
  for (const auto &d : p)
    if (d.type == type && d.code == code) return &d;
  return nullptr;
}

TEST_F(Dispatches, DirectAlignedAndUnalignedPerGeneration) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    begin(gpu);
    const Regs R = regs_of(gen());
    // Turning the preamble off sends the parameters to the constant file, where the loads of this
    // test look for them; otherwise they could go through the parameter UBO.
    info.load_shader_consts_via_preamble = false;
    v().workgroup_size[1] = 2;
    params_in_consts(10, 12);
    auto p = dispatch({{3, 4, 5}, {7, 8, 9}, false, 0});
    const DecodedPacket *nd = find(p, 4, R.ndrange);
    ASSERT_TRUE(nd);
    // The sizes are in invocations: 3 * 64 = 192, 4 * 2 = 8 and 5 * 1 = 5. The words between them
    // stay 0 although the base is 7, 8, 9, because the base reaches the shader through the
    // parameters alone.
    EXPECT_EQ(nd->payload, (std::vector<uint32_t>{3 | 63 << 2 | 1 << 12, 192, 0, 8, 0, 5, 0}));
    if (R.last) {
      // An aligned dispatch ends in a full workgroup, so the register repeats the packed local
      // size (63 and 1) without the low bits 3.
      EXPECT_EQ(value_of(reg_writes(p), R.last), 63u << 2 | 1 << 12);
    }
    const DecodedPacket *ex = find(p, 7, 0x33);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->payload, (std::vector<uint32_t>{0, 3, 4, 5}));
    // The parameters travel inline: counts, 0, base, subgroup size, 0s, shift.
    auto l = loads(p);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].offset, 10u);
    EXPECT_EQ(l[0].block, 13u);
    EXPECT_EQ(l[0].units, 3u);
    // The subgroup size may be either of two values, so it is read back from the load and the last
    // word is checked against it: 64 goes with shift 6, 128 with shift 7.
    const uint32_t sub = l[0].payload[7];
    EXPECT_TRUE(sub == 64 || sub == 128);
    EXPECT_EQ(l[0].payload, (std::vector<uint32_t>{3, 4, 5, 0, 7, 8, 9, sub, 0, 0, 0, sub == 128 ? 7u : 6u}));
    EXPECT_EQ(find(p, 7, 0x65)->payload[0], 8u);
    EXPECT_EQ(cmd->state.dispatch_count, 1u);

    // 100 invocations in workgroups of 64: the raw count, 2 workgroups, and
    // 35 in the last-workgroup word.
    v().workgroup_size[1] = 1;
    p = dispatch({{100, 1, 1}, {0, 0, 0}, true, 0});
    // With the unaligned flag the counts are invocations. The size stays 100 and is not rounded up
    // to 128, while the dispatch packet below gets (100 + 63) / 64 = 2 workgroups. The
    // last-workgroup value is (100 - 1) % 64 = 35, again one less than the 36 invocations it
    // covers.
    EXPECT_EQ(find(p, 4, R.ndrange)->payload, (std::vector<uint32_t>{3 | 63 << 2, 100, 0, 1, 0, 1, 0}));
    EXPECT_EQ(find(p, 7, 0x33)->payload, (std::vector<uint32_t>{0, 2, 1, 1}));
    if (R.last)
      EXPECT_EQ(value_of(reg_writes(p), R.last), 35u << 2);
    else
      EXPECT_FALSE(find(p, 4, 0xa9df));
    EXPECT_EQ(cmd->state.dispatch_count, 2u);
    reopen();
  }
}

TEST_F(Dispatches, EmptyDirectDispatchRecordsNothing) {
  begin("740");
  // One zero count is enough to drop the dispatch, in the first or the last dimension and with or
  // without the unaligned flag; the dispatch counter must then stay at 0 too.
  for (ko_dispatch_info d : {ko_dispatch_info{{0, 1, 1}, {}, false, 0}, ko_dispatch_info{{4, 4, 0}, {}, true, 0}})
    EXPECT_TRUE(dispatch(d).empty());
  EXPECT_EQ(cmd->state.dispatch_count, 0u);
  // An indirect one is recorded whatever its counts will be.
  EXPECT_TRUE(find(dispatch({{}, {}, false, counts_at(0, {0, 0, 0})}), 7, 0x41));
  EXPECT_EQ(cmd->state.dispatch_count, 1u);
}

// Indirect dispatches with parameters in the constant file.
TEST_F(Dispatches, IndirectWithConstantFileParameters) {
  for (const char *gpu : {"630", "740", "830"}) {
    SCOPED_TRACE(gpu);
    begin(gpu);
    info.load_shader_consts_via_preamble = false;
    // Three vec4s from vec4 4 on: the counts go to vec4 4, the base and subgroup size to vec4 5,
    // the rest to vec4 6.
    params_in_consts(4, 12);
    // Aligned: the counts load straight into the first vec4.
    const uint64_t a16 = counts_at(16, {2, 3, 4});
    auto p = dispatch({{}, {}, false, a16});
    // Counts on a 16-byte boundary need neither a copy (0x73) nor a wait (0x26).
    EXPECT_FALSE(find(p, 7, 0x73));
    EXPECT_FALSE(find(p, 7, 0x26));
    auto l = loads(p);
    ASSERT_GE(l.size(), 2u);
    // The first load fetches one vec4 from the address of the counts; the second carries the other
    // two vec4s, 8 dwords, inline and starts one vec4 further, at 4 + 1 = 5.
    EXPECT_EQ(l[0].source, 2u);
    EXPECT_EQ(l[0].units, 1u);
    EXPECT_EQ(l[0].address, a16);
    EXPECT_EQ(l[1].offset, 5u);
    EXPECT_EQ(l[1].units, 2u);
    EXPECT_EQ(l[1].payload.size(), 8u);
    // Words 7 and 11 of the block are words 3 and 7 of this load, since the first vec4 came from
    // memory. They hold the subgroup size and its shift.
    EXPECT_EQ(l[1].payload[3] == 128 ? 7u : 6u, l[1].payload[7]);
    const DecodedPacket *ex = find(p, 7, 0x41);
    ASSERT_TRUE(ex);
    // The indirect packet carries the 64-bit address of the counts, low word first, and then the
    // packed local size without the low bits 3 of the direct form.
    EXPECT_EQ(ex->payload, (std::vector<uint32_t>{0, uint32_t(a16), uint32_t(a16 >> 32), 63 << 2}));

    // 4-aligned: wait, three copies, wait, invalidate, wait, then the area.
    const uint64_t a4 = counts_at(4, {2, 3, 4});
    p = dispatch({{}, {}, false, a4});
    // The invalidate event has another number on A6XX than on the later generations.
    const uint32_t inv = gen() == A6XX ? 0x31 : 0x33;
    std::vector<Op> seq;
    // Packets before the first wait are skipped, and just the head of what follows is compared, so
    // the loads and the dispatch packet after it are free to change.
    for (const Op &o : ops(p))
      if (o.code == 0x26 || !seq.empty()) seq.push_back(o);
    const std::vector<Op> head = {op(0x26), op(0x73), op(0x73), op(0x73), op(0x12), ev(inv), op(0x26)};
    ASSERT_GE(seq.size(), head.size());
    EXPECT_EQ(std::vector<Op>(seq.begin(), seq.begin() + head.size()), head);
    const DecodedPacket *copy = find(p, 7, 0x73);
    // Words 1 and 2 of a copy are its destination, words 3 and 4 its source. The destination must
    // be 16-byte aligned, since the vec4 load reads from there in place of the unaligned source.
    const uint64_t area = copy->payload[1] | uint64_t(copy->payload[2]) << 32;
    EXPECT_EQ(copy->payload[3] | uint64_t(copy->payload[4]) << 32, a4);
    EXPECT_EQ(area % 16, 0u);
    EXPECT_EQ(loads(p)[0].address, area);
    reopen();
  }
}

// Parameters through the driver-parameter UBO (constants loaded by the
// shader preamble).
TEST_F(Dispatches, ParameterUboInEveryForm) {
  begin("750");
  ASSERT_TRUE(info.load_shader_consts_via_preamble);
  struct Case {
    uint32_t m;
    uint32_t offset; // 0: direct
    bool copies;
    uint32_t tail;   // dwords of the memory write
  };
  // With a UBO of 4 dwords the aligned counts are the whole block and are read in place. A larger
  // one needs words after the counts, so the counts are copied even when aligned and the remaining
  // m - 4 dwords are written behind them: 8 gives 4, 12 gives 8.
  const Case cases[] = {{12, 0, false, 0}, {4, 16, false, 0}, {4, 4, true, 0}, {8, 16, true, 4}, {12, 4, true, 8}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " offset " << c.offset);
    hand.layout.driver_param_ubo = {5, c.m};
    const uint64_t at = c.offset ? counts_at(c.offset, {6, 7, 8}) : 0;
    // Direct cases pass the counts in the struct; indirect ones leave them 0 there and have 6, 7,
    // 8 in memory.
    auto p = dispatch({{c.offset ? 0u : 6u, c.offset ? 0u : 7u, c.offset ? 0u : 8u}, {1, 2, 3}, false, at});
    EXPECT_EQ(find(p, 7, 0x73) != nullptr, c.copies);
    const DecodedPacket *mw = find(p, 7, 0x3d);
    // The first two payload words are not data, hence the subtraction. Without a memory write the
    // tail is 0.
    EXPECT_EQ(mw ? mw->payload.size() - 2 : 0, c.tail);
    auto l = loads(p);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].offset, 5u);
    EXPECT_EQ(l[0].kind, 2u);
    ASSERT_EQ(l[0].payload.size(), 2u);
    // The descriptor packs two values into its second word: the low 17 bits are the upper half of
    // the address, the bits above them the size in vec4s, so 12 dwords read as 3.
    const uint64_t ubo = l[0].payload[0] | uint64_t(l[0].payload[1] & 0x1ffff) << 32;
    EXPECT_EQ(l[0].payload[1] >> 17, (c.m + 3) / 4);
    if (!c.offset) {
      const uint32_t *w = pool_words(&cmd->substream_cs, ubo);
      ASSERT_TRUE(w);
      // Counts, a zero word, then the base: the same order as in the constant file.
      EXPECT_EQ(std::vector<uint32_t>(w, w + 7), (std::vector<uint32_t>{6, 7, 8, 0, 1, 2, 3}));
    } else if (!c.copies) {
      EXPECT_EQ(ubo, at);
    } else {
      EXPECT_EQ(ubo, find(p, 7, 0x73)->payload[1] | uint64_t(find(p, 7, 0x73)->payload[2]) << 32);
    }
  }
}

// Without memory for the parameters the dispatch is still recorded and the
// error kept for the end of recording.
TEST_F(Dispatches, ParameterAllocationFailureStillDispatches) {
  begin("750");
  hand.layout.driver_param_ubo = {5, 12};
  hand.consts().push_consts = {0, 4, 2};
  // The error is planted in the pool by hand before the dispatch, so that neither the parameter
  // block nor the push-constant stream can be had. The load and the call (0x3f) are then missing,
  // while the dispatch packet keeps its counts.
  cmd->substream_cs.error = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  auto p = dispatch({{2, 2, 2}, {}, false, 0});
  EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(loads(p).empty());
  EXPECT_FALSE(find(p, 7, 0x3f));
  ASSERT_TRUE(find(p, 7, 0x33));
  EXPECT_EQ(find(p, 7, 0x33)->payload, (std::vector<uint32_t>{0, 2, 2, 2}));
  EXPECT_EQ(cmd->state.dispatch_count, 1u);
}

TEST_F(Dispatches, LongShaderEventsAndRayTracingMarker) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    begin(gpu);
    info.has_rt_workaround = true;
    // One above the instruction cache size is the smallest length that counts as long. The
    // dispatch must then begin with the length register and an event, and finish with the same
    // event.
    v().instrlen = info.instr_cache_size + 1;
    v().io_flags = QSC_IO_RAY_INTERSECTION;
    auto p = dispatch({{1, 1, 1}, {}, false, 0});
    const auto o = ops(p);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o[0], rg(0xab05, v().instrlen));
    EXPECT_EQ(o[1], ev(0x3f));
    EXPECT_EQ(o.back(), ev(0x3f));
    std::vector<uint32_t> markers;
    for (const auto &d : p)
      if (d.type == 7 && d.code == 0x65) markers.push_back(d.payload[0]);
    // The marker 8 comes first. The ray-intersection flag adds a second one, 0x200 on A7XX and 0
    // on A8XX.
    EXPECT_EQ(markers, (std::vector<uint32_t>{8, gen() == A8XX ? 0u : 0x200u}));
    // A short shader without the instruction gets neither.
    v().instrlen = 1;
    v().io_flags = 0;
    p = dispatch({{1, 1, 1}, {}, false, 0});
    EXPECT_FALSE(find(p, 7, 0x46));
    EXPECT_EQ(find(p, 4, 0xab05), nullptr);
    reopen();
  }
}

TEST_F(Dispatches, ConstantsRunFromTheirSubStream) {
  begin("740");
  hand.consts().push_consts = {0, 4, 2};
  auto p = dispatch({{1, 1, 1}, {}, false, 0});
  // The constants sit behind a call whose third word is the sub-stream's size in dwords, so the
  // load itself shows up after expanded() has followed the call.
  const DecodedPacket *call = find(p, 7, 0x3f);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->payload[2], 8u);
  auto l = loads(expanded(p));
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0].block, 14u);
  EXPECT_EQ(l[0].units, 4u);
}

TEST_F(Dispatches, TracePointsAroundTheDispatchPacket) {
  begin("740");
  dev->trace_context.enabled_traces = U_TRACE_TYPE_RANGES;
  std::vector<std::string> names;
  auto record = [&](const ko_dispatch_info &d) {
    const uint32_t before = u_trace_num_events(&cmd->trace);
    dispatch(d);
    // Starts at the event count taken before the dispatch, so the names gathered belong to that
    // dispatch; names keeps growing over both calls.
    for (uint32_t i = before; i < u_trace_num_events(&cmd->trace); i++)
      names.push_back((*util_dynarray_element(&cmd->trace.events, u_trace_event *, i))->tp->name);
  };
  record({{2, 1, 1}, {}, false, 0});
  record({{}, {}, true, counts_at(0, {64, 1, 1})});
  EXPECT_EQ(names, (std::vector<std::string>{"start_compute", "end_compute", "start_compute_indirect",
                                             "end_compute_indirect"}));
}

TEST_F(Dispatches, EntryPointsAndTheDeviceHook) {
  begin("830");
  const VkCommandBuffer cb = ko_cmd_buffer_to_handle(cmd);
  const size_t n = primary_count();
  dev->vk.dispatch_table.CmdDispatch(cb, 2, 3, 4);
  // The base 1, 1, 1 does not appear in the packet, which holds just the counts 5, 1, 1.
  dev->vk.dispatch_table.CmdDispatchBase(cb, 1, 1, 1, 5, 1, 1);
  ASSERT_TRUE(dev->vk.cmd_dispatch_unaligned);
  // 130 invocations in workgroups of 64 make (130 + 63) / 64 = 3 workgroups. The indirect form
  // after it uses opcode 0x31 with a single zero word, because its counts are computed on the GPU.
  dev->vk.cmd_dispatch_unaligned(cb, 130, 1, 1);
  ko_dispatch_unaligned_indirect(cb, counts_at(0, {7, 1, 1}));
  std::vector<std::vector<uint32_t>> execs;
  for (const auto &d : primary_since(n))
    if (d.type == 7 && (d.code == 0x33 || d.code == 0x31)) execs.push_back(d.payload);
  EXPECT_EQ(execs, (std::vector<std::vector<uint32_t>>{{0, 2, 3, 4}, {0, 5, 1, 1}, {0, 3, 1, 1}, {0}}));
  EXPECT_EQ(cmd->state.dispatch_count, 4u);
}

// With the render-pass register stomper on, every dispatch re-runs the
// compute program and re-sends the descriptor sets.
TEST_F(Dispatches, StompedRegistersAreReestablished) {
  begin("740");
  ko_cs stomp = {};
  dev->rp_stomp_cs = &stomp;
  // The address and the 12 dwords stand for the compute program's stream and must come back
  // unchanged in the first packet, a call.
  hand.shader()->state = {0x123400, 12, false};
  cmd->state.descriptors[1].max_sets_bound = 1;
  auto p = dispatch({{1, 1, 1}, {}, false, 0});
  // Cleared before the ASSERT below, which may leave the test early: the stomper is a local, and
  // the device must not keep a pointer to it.
  dev->rp_stomp_cs = nullptr;
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0].code, 0x3fu);
  EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{0x123400, 0, 12}));
  EXPECT_TRUE(find(p, 4, 0xa9e8));
  EXPECT_FALSE(cmd->state.dirty & KO_CMD_DIRTY_COMPUTE_DESC_SETS);
}

TEST_F(Dispatches, DescriptorSetsOnlyWhenDirtyThenClean) {
  begin("740");
  // Index 1 is the compute bind point. With a set bound and the dirty bit raised, the first
  // dispatch writes the sets and clears the bit, and the second finds nothing to send.
  cmd->state.descriptors[1].max_sets_bound = 1;
  cmd->state.dirty |= KO_CMD_DIRTY_COMPUTE_DESC_SETS;
  auto p = dispatch({{1, 1, 1}, {}, false, 0});
  EXPECT_TRUE(find(p, 4, 0xa9e8));
  EXPECT_FALSE(cmd->state.dirty & KO_CMD_DIRTY_COMPUTE_DESC_SETS);
  p = dispatch({{1, 1, 1}, {}, false, 0});
  EXPECT_FALSE(find(p, 4, 0xa9e8));
}

// The unaligned indirect chain on the simulated command processor.
class UnalignedIndirect : public Dispatches {
protected:
  // Points the compute stage at a program that ends at once.
  void program() {
    std::string error;
    const auto code = assemble_words(gen(), "end\n", &error);
    ASSERT_TRUE(error.empty()) << error;
    ko_cs_memory m;
    ASSERT_EQ(ko_cs_alloc(&cmd->substream_cs, 1, 16, &m), VK_SUCCESS);
    memcpy(m.map, code.data(), code.size() * 8);
    // The program address goes into the primary stream, so program() has to run before the
    // dispatch that should use it.
    ko_cs_emit_pkt4(&cmd->cs, 0xa9b4, 2);
    ko_cs_emit_u64(&cmd->cs, m.iova);
  }
};

TEST_F(UnalignedIndirect, WorkgroupCountAndLastWorkgroupFromTheCount) {
  for (const char *gpu : {"630", "740", "830"}) {
    begin(gpu);
    program();
    const Regs R = regs_of(gen());
    const uint32_t groups_reg = gen() == A6XX ? 0xb999 : 0xa9dc;
    for (uint32_t lx : {1u, 32u, 64u}) {
      for (uint32_t c : {1u, 63u, 64u, 65u, 100u}) {
        SCOPED_TRACE(testing::Message() << gpu << " count " << c << " lx " << lx);
        v().workgroup_size[0] = uint16_t(lx);
        // y and z in memory are ignored.
        const size_t n = primary_count();
        // The counts lie at offset 4, so the chain must cope with an address that is not
        // vec4-aligned.
        const ko_dispatch_info d = {{}, {}, true, counts_at(4, {c, 9, 9})};
        KO_CALL_CHIP(dev, ko_dispatch, cmd, &d);
        ko_cs_end(&cmd->cs);
        auto all = decode_stream(&cmd->cs);
        EXPECT_EQ(find({all.begin() + n, all.end()}, 7, 0x31)->payload, std::vector<uint32_t>{0});
        // The list covers the whole command buffer, so earlier dispatches of this GPU run again
        // first. The registers are read after the last packet and thus show the newest dispatch.
        std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
        ombrel_kgsl_submission *s = run(entries);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->faulted) << s->fault;
        uint32_t value = 0;
        ASSERT_EQ(ombrel_kgsl_submission_reg(s, groups_reg, &value), 0);
        // Rounded up: 65 invocations at width 64 give 2, 100 at width 32 give 4.
        EXPECT_EQ(value, (c + lx - 1) / lx);
        ASSERT_EQ(ombrel_kgsl_submission_reg(s, R.ndrange, &value), 0);
        // The same as (lx - 1) << 2 | 1: width 64 gives 253, width 1 gives 1.
        EXPECT_EQ(value, lx * 4 - 3);
        ASSERT_EQ(ombrel_kgsl_submission_reg(s, R.ndrange + 1, &value), 0);
        EXPECT_EQ(value, c);
        if (R.last) {
          ASSERT_EQ(ombrel_kgsl_submission_reg(s, R.last, &value), 0);
          // Zero-based, like the direct form: 64 at width 64 gives 63, 65 gives 0, and 100 at
          // width 32 gives 3, each shifted by 2.
          EXPECT_EQ(value, ((c - 1) % lx) << 2);
        }
        ombrel_kgsl_submission_free(s);
      }
    }
    reopen();
  }
}

// Mask and rotate cannot divide by a width that is not a power of two: such
// a dispatch is refused where the application sees it, with nothing
// recorded, in every build.
TEST_F(UnalignedIndirect, WidthThatIsNotAPowerOfTwoIsRefused) {
  for (const char *gpu : {"630", "740", "830"}) {
    begin(gpu);
    for (uint32_t lx : {3u, 48u, 96u}) {
      SCOPED_TRACE(testing::Message() << gpu << " lx " << lx);
      v().workgroup_size[0] = uint16_t(lx);
      // Made before the dispatch and in the sub-stream pool, so it cannot be mistaken for a packet
      // the refused dispatch recorded.
      const uint64_t counts = counts_at(0, {100, 1, 1});
      EXPECT_TRUE(dispatch({{}, {}, true, counts}).empty());
      EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_UNKNOWN);
      EXPECT_EQ(cmd->state.dispatch_count, 0u);
    }
    // The error kept while recording is what ending the command buffer returns.
    EXPECT_EQ(ko_EndCommandBuffer(ko_cmd_buffer_to_handle(cmd)), VK_ERROR_UNKNOWN);
    reopen();
  }
}

// A program that stores what it reads of the driver parameters loaded at
// vec4 2 (workgroup count x, base workgroup y, subgroup size) at the address
// its per-stage push constants carry.
// Programs on the simulated GPU that store what they read of the driver
// parameters (workgroup count x, base workgroup y, subgroup size) at the
// address their per-stage push constants carry.
class ParameterReads : public UnalignedIndirect {
protected:
  // Wraps the caller's text: the prologue moves the output address from the push constants into
  // r2.xy, the text must fill r3.x to r3.z, and the epilogue stores those three dwords. The code
  // is assembled for generation 7, so it suits just the A7XX devices.
  void load(const char *text) {
    std::string error;
    const auto code = assemble_words(7, std::string("mov.u32u32 r2.x, c0.x\nmov.u32u32 r2.y, c0.y\n") + text +
                                            "stg.u32 g[r2.x+0], r3.x, 3\nend\n",
                                     &error);
    ASSERT_TRUE(error.empty()) << error;
    ko_cs_memory prog;
    ASSERT_EQ(ko_cs_alloc(&cmd->substream_cs, 1, 64, &prog), VK_SUCCESS);
    memcpy(prog.map, code.data(), code.size() * 8);
    // The output comes from the writeable side of the pool because the shader stores to it. The
    // pool is switched back at once so that later allocations are read-only again.
    ko_cs_set_writeable(&cmd->substream_cs, true);
    ASSERT_EQ(ko_cs_alloc(&cmd->substream_cs, 1, 16, &out), VK_SUCCESS);
    ko_cs_set_writeable(&cmd->substream_cs, false);
    ko_cs_emit_pkt4(&cmd->cs, 0xa9b4, 2);
    ko_cs_emit_u64(&cmd->cs, prog.iova);
    auto *push = reinterpret_cast<uint32_t *>(cmd->push_constants);
    push[0] = uint32_t(out.iova);
    push[1] = uint32_t(out.iova >> 32);
    hand.consts().push_consts = {0, 4, 1};
    // With one invocation per workgroup the counts equal the invocations. They store the same
    // three values to the same place, so their order does not matter.
    v().workgroup_size[0] = 1;
  }
  // Runs the dispatch (after the earlier ones again: the last values stay).
  void check(const ko_dispatch_info &d, uint32_t x, uint32_t base_y, bool sub_read = true) {
    SCOPED_TRACE(testing::Message() << "indirect 0x" << std::hex << d.indirect);
    // The fill makes a store that did not happen read as 0xffffffff and wipes the result of the
    // check before.
    memset(out.map, 0xff, 64);
    KO_CALL_CHIP(dev, ko_dispatch, cmd, &d);
    ko_cs_end(&cmd->cs);
    std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
    ombrel_kgsl_submission *s = run(entries);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->faulted) << s->fault;
    ombrel_kgsl_submission_free(s);
    EXPECT_EQ(out.map[0], x);
    if (!sub_read) return;
    EXPECT_EQ(out.map[1], base_y);
    EXPECT_TRUE(out.map[2] == 64 || out.map[2] == 128) << out.map[2];
  }
  ko_cs_memory out = {};
};

TEST_F(ParameterReads, FromTheConstantFile) {
  begin("740");
  info.load_shader_consts_via_preamble = false;
  // c2.x is word 0 of the block, the x count; c3.y is word 5, the base y; c3.w is word 7, the
  // subgroup size.
  load("mov.u32u32 r3.x, c2.x\nmov.u32u32 r3.y, c3.y\nmov.u32u32 r3.z, c3.w\n(rpt5)nop\n");
  params_in_consts(2, 12);
  // A direct dispatch, then counts loaded in place from offset 16, then counts copied from offset
  // 4. The indirect ones have no base, so y reads 0.
  check({{3, 1, 1}, {0, 6, 0}, false, 0}, 3, 6);
  check({{}, {}, false, counts_at(16, {2, 1, 1})}, 2, 0);
  check({{}, {}, false, counts_at(4, {5, 1, 1})}, 5, 0);
}

TEST_F(ParameterReads, FromTheParameterUbo) {
  begin("750");
  ASSERT_TRUE(info.load_shader_consts_via_preamble);
  load("ldc.offset0.1.imm r3.x, 0, 0\nldc.offset1.1.imm r3.y, 1, 0\nldc.offset3.1.imm r3.z, 1, 0\n"
       "(rpt5)nop\n(sy)nop\n");
  // Slot 0 is the UBO the loads above name. They read component 0 of vec4 0 and components 1 and 3
  // of vec4 1, which are words 0, 5 and 7 of the block.
  hand.layout.driver_param_ubo = {0, 12};
  check({{3, 1, 1}, {0, 6, 0}, false, 0}, 3, 6);
  check({{}, {}, false, counts_at(16, {2, 1, 1})}, 2, 0);
  check({{}, {}, false, counts_at(4, {5, 1, 1})}, 5, 0);
  // The counts read in place: only they are in the UBO.
  hand.layout.driver_param_ubo = {0, 4};
  check({{}, {}, false, counts_at(16, {4, 1, 1})}, 4, 0, false);
}

TEST_F(UnalignedIndirect, FourAlignedCountsAreCopiedIntoTheArea) {
  begin("740");
  program();
  info.load_shader_consts_via_preamble = false;
  params_in_consts(4, 8);
  const uint64_t at = counts_at(4, {5, 6, 7});
  const size_t n = primary_count();
  const ko_dispatch_info d = {{}, {}, false, at};
  KO_CALL_CHIP(dev, ko_dispatch, cmd, &d);
  auto p = primary_since(n);
  const DecodedPacket *copy = find(p, 7, 0x73);
  ASSERT_TRUE(copy);
  const uint64_t area = copy->payload[1] | uint64_t(copy->payload[2]) << 32;
  std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
  ombrel_kgsl_submission *s = run(entries);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->faulted) << s->fault;
  ombrel_kgsl_submission_free(s);
  // The area is read after the run, so it shows what the three copies did; the fourth word, which
  // no copy touches, must be 0.
  const uint32_t *w = pool_words(&cmd->substream_cs, area);
  ASSERT_TRUE(w);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 4), (std::vector<uint32_t>{5, 6, 7, 0}));
}

} // namespace

} // namespace dispatch_test
