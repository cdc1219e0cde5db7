// Pipeline binding and transform feedback, per generation, as decoded
// packets: pipelines are hand-built records whose draw states live in the
// device's pipeline suballocator; a compute program stream runs on the
// simulated GPU.
#include <cstring>
#include <string>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_pipeline.h"

namespace pipeline_bind_test {

namespace {

// Packets written into a stream since `from`.
std::vector<DecodedPacket> since(const ko_cs &cs, const uint32_t *from) { return decode_words(from, cs.cur - from); }

// The write position after room for what a test records next, so that the
// words stay in one buffer.
uint32_t *mark(ko_cs &cs) {
  EXPECT_EQ(ko_cs_reserve_space(&cs, 1024), VK_SUCCESS);
  // The cursor is read after the reservation because reserving may move the stream to a new
  // buffer; a pointer taken earlier could lie in the old one, and since() subtracts the two
  // pointers.
  return cs.cur;
}

using Entry = DrawStateEntry;
std::vector<Entry> entries(const DecodedPacket &p) { return draw_state_entries(p); }

// Fixture that adds hand-filled graphics pipelines and one memory-backed buffer to the command
// fixture. A test calls start or restart first, since fill and host_buffer use the device.
class KoPipelineBind : public KoPipelineCmd {
protected:
  // Buffer and memory go while the device still exists, so this runs before the base class
  // tear-down. The device can be null when a test stopped before starting one.
  void TearDown() override {
    if (dev) {
      if (buffer) ko_DestroyBuffer(ko_device_to_handle(dev), buffer, nullptr);
      if (memory) ko_FreeMemory(ko_device_to_handle(dev), memory, nullptr);
    }
    buffer = VK_NULL_HANDLE, memory = VK_NULL_HANDLE;
    KoPipelineCmd::TearDown();
  }

  // Builds a pipeline record whose draw states can be told apart by their length. The record
  // belongs to the caller, while the shaders it points to are the fixture's and so outlive a local
  // pipeline.
  void fill(ko_graphics_pipeline *g) {
    memset(g, 0, sizeof(*g));
    ko_pipeline &p = g->base;
    p.base.type = VK_OBJECT_TYPE_PIPELINE;
    p.kind = KO_PIPELINE_GRAPHICS;
    // Group i gets 4 + i words, so group 5 has 9 and a mixed-up group shows in the size. Group 3
    // stays empty to cover the disabled case.
    for (uint32_t i = 0; i < 9; i++) p.program.groups[i] = i == 3 ? ko_draw_state{} : stream(4 + i);
    p.program.groups[0].writeable = true;
    p.prim_order.state_gmem = stream(2);
    // The mask bits and the dynamic states filled below have to agree: three groups, numbers 0, 5
    // and 6.
    p.set_state_mask = 1u << 0 | 1u << KO_DYNAMIC_GROUP_DEPTH_STENCIL | 1u << KO_DYNAMIC_GROUP_DEPTH_CONTROL;
    for (uint32_t b : {0u, 5u, 6u}) p.dynamic_state[b] = stream(3);
    p.shaders[KO_STAGE_SLOT_VERTEX] = &vs;
    p.shaders[KO_STAGE_SLOT_FRAGMENT] = &fs;
    // Comes after the memset, which would otherwise wipe the initialized state.
    vk_dynamic_graphics_state_init(&g->dynamic_state);
  }

  VkPipeline handle(ko_graphics_pipeline *g) { return ko_pipeline_to_handle(&g->base); }

  // Creates the buffer, backs it with memory bound at the given offset, and leaves both handles in
  // the fixture for TearDown. The returned pointer is borrowed, so callers must not destroy it.
  ko_buffer *host_buffer(uint32_t size, uint64_t offset = 0) {
    VkDevice d = ko_device_to_handle(dev);
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                             VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT |
                                 VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT |
                                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    EXPECT_EQ(ko_CreateBuffer(d, &bi, nullptr, &buffer), VK_SUCCESS);
    // The allocation covers the offset plus a spare page, so the buffer fits behind any offset a
    // caller passes.
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size + offset + 4096, 0};
    EXPECT_EQ(ko_AllocateMemory(d, &ai, nullptr, &memory), VK_SUCCESS);
    VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buffer, memory, offset};
    EXPECT_EQ(ko_BindBufferMemory2(ko_device_to_handle(dev), 1, &bind), VK_SUCCESS);
    return ko_buffer_from_handle(buffer);
  }

  VkCommandBuffer cb() const { return ko_cmd_buffer_to_handle(cmd); }

  ko_shader vs = {}, fs = {};
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

TEST_F(KoPipelineBind, GraphicsGroupsPerGeneration) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_graphics_pipeline g;
    fill(&g);
    const uint32_t *from = mark(cmd->draw_cs);
    ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
    // 0x82a are the bits a bind sets even when nothing differs, as the repeated bind below shows.
    // The shader and LRZ bits come on top because this is the first pipeline bound.
    const uint32_t want_dirty = 0x82a | KO_CMD_DIRTY_VS | KO_CMD_DIRTY_FS | KO_CMD_DIRTY_LRZ;
    EXPECT_EQ(cmd->state.dirty & ~uint32_t(KO_CMD_DIRTY_PER_VIEW), want_dirty);
    auto packets = since(cmd->draw_cs, from);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].code, KO_CP_SET_DRAW_STATE);
    // Three words per entry: 30 for the nine program groups and the primitive-order state, 3 * 3
    // for the dynamic groups, 39 words for 13 entries.
    EXPECT_EQ(packets[0].header, ko_pkt7_hdr(0x43, 3 * 3 + 30));
    const auto e = entries(packets[0]);
    std::vector<uint32_t> ids;
    for (const Entry &x : e) ids.push_back(x.id());
    // The order is part of the expectation: 8 comes before 7. Dynamic groups 0, 5 and 6 show up as
    // ids 19, 24 and 25.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 8, 7, 18, 19, 24, 25}));
    // Only the tenth entry, id 18, depends on this device property; the other masks are the same
    // on the three GPUs.
    const bool coherent = pdev->info->has_coherent_ubwc_flag_caches;
    // Both tables follow the order of ids above and are not indexed by id: position 7 belongs to
    // id 8, position 8 to id 7.
    const uint32_t mask[13] = {0x700000, 0x600000, 0x100000, 0x700000, 0x700000, 0x700000, 0x100000, 0x600000,
                               0x600000, coherent ? 0x700000u : 0x200000u, 0x700000, 0x700000, 0x700000};
    const bool dirty[13] = {true, true, true, true, true, true, true, true, false, false, false, false, false};
    for (size_t i = 0; i < e.size(); i++) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(e[i].control & 0x700000, mask[i]);
      EXPECT_EQ(bool(e[i].control & 0x10000), dirty[i]);
      // An empty state is still sent, with bit 0x20000 set, no address and no length, so that
      // whatever the group held before does not stay in force.
      const bool empty = ids[i] == 3;
      EXPECT_EQ(bool(e[i].control & 0x20000), empty);
      if (empty) {
        EXPECT_EQ(e[i].iova, 0u);
      }
      if (ids[i] < 9) {
        // The low 16 bits hold the length in words, which fill derived from the id: id 8 must show
        // 12.
        EXPECT_EQ(e[i].control & 0xffff, ids[i] == 3 ? 0u : 4 + ids[i]);
      }
    }
    // The same pipeline again: only the pipeline bits, and the groups again.
    cmd->state.dirty = 0;
    from = mark(cmd->draw_cs);
    ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
    // The shaders are the ones already bound, so their dirty bits stay clear this time, and so
    // does the LRZ bit.
    EXPECT_EQ(cmd->state.dirty, 0x82au);
    EXPECT_EQ(since(cmd->draw_cs, from).size(), 1u);
    // With every group due at the next draw nothing is sent now.
    cmd->state.dirty = KO_CMD_DIRTY_DRAW_STATE;
    from = mark(cmd->draw_cs);
    ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
    EXPECT_EQ(cmd->draw_cs.cur, from);
    // The mask is still recorded although no packet went out, because the draw that sends the
    // groups later depends on it.
    EXPECT_EQ(cmd->state.pipeline_draw_states, g.base.set_state_mask);
  }
}

TEST_F(KoPipelineBind, DynamicDepthDropsPrebuiltGroups) {
  start("740");
  ko_graphics_pipeline g;
  fill(&g);
  // Depth and stencil tests are switched on in the command buffer's own state, not in the
  // pipeline, whose record is the same as in the test above.
  cmd->vk.dynamic_state.depth_stencil.depth.test_enable = true;
  cmd->vk.dynamic_state.depth_stencil.stencil.test_enable = true;
  const uint32_t *from = mark(cmd->draw_cs);
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  auto packets = since(cmd->draw_cs, from);
  ASSERT_EQ(packets.size(), 1u);
  // Thirteen entries less the depth-stencil and depth-control groups. Only group 0 remains in the
  // mask below.
  EXPECT_EQ(entries(packets[0]).size(), 11u);
  EXPECT_EQ(cmd->state.pipeline_draw_states, 1u);
  // A pass with a depth attachment keeps the depth-control group.
  int pass_marker;
  // The bind needs a pass that is not null; the marker is never given a value, only its address
  // counts.
  cmd->state.pass = &pass_marker;
  cmd->state.vk_rp.attachments = 0x100;
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  EXPECT_EQ(cmd->state.pipeline_draw_states, 1u | 1u << KO_DYNAMIC_GROUP_DEPTH_CONTROL);
  // Cleared before the marker goes out of scope, so the command buffer keeps no pointer to a dead
  // local.
  cmd->state.pass = nullptr;
}

TEST_F(KoPipelineBind, RenderPassFlagsAndPerfWarningOnce) {
  start("740");
  ko_graphics_pipeline g;
  fill(&g);
  g.feedback_loop_may_involve_textures = true;
  g.base.prim_order.sysmem_single_prim_mode = true;
  g.base.tess_flags = 0x2;
  // The messages counted below are performance warnings, so that debug flag has to be on before
  // the first bind.
  ko_env.debug.store(saved_debug | KO_DEBUG_PERF);
  std::vector<std::string> lines;
  LogCapture log;
  log.install(&lines);
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  // The second bind finds the render-pass flags already set, which is why each message is expected
  // once and not twice.
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  log.remove();
  uint32_t gmem = 0, single = 0;
  for (const std::string &l : lines) {
    // The comparison adds 1 for a matching line and 0 otherwise, so both counters give the number
    // of lines that contain the text.
    gmem += l.find("Disabling gmem due to VK_EXT_attachment_feedback_loop_layout") != std::string::npos;
    single += l.find("single_prim_mode due to pipeline settings") != std::string::npos;
  }
  EXPECT_EQ(gmem, 1u);
  EXPECT_EQ(single, 1u);
  EXPECT_TRUE(cmd->state.rp.disable_gmem);
  EXPECT_STREQ(cmd->state.rp.tiling_disable_reason, "VK_EXT_attachment_feedback_loop_layout may involve textures");
  EXPECT_TRUE(cmd->state.rp.sysmem_single_prim_mode);
  EXPECT_TRUE(cmd->state.rp.has_tess);
  // Values the pipeline fixes mark their state once.
  g.base.lrz_blend_valid = true;
  g.base.lrz_blend_status = 3;
  g.base.fs_skip_valid = true;
  g.base.fs_skip = true;
  cmd->state.dirty = 0;
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  // The command buffer does not hold these two values yet, so both bits are raised. The next bind
  // finds them equal and leaves only 0x82a.
  EXPECT_EQ(cmd->state.dirty, 0x82au | KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_FS_SKIP);
  cmd->state.dirty = 0;
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  EXPECT_EQ(cmd->state.dirty, 0x82au);
  // A new tessellation-evaluation shader with other words.
  ko_shader tes = {};
  // Any value other than the zero in force so far would do; the changed word is what raises the
  // tessellation parameter bit next to the shader bit.
  tes.tes.tess_spacing = 2;
  g.base.shaders[KO_STAGE_SLOT_TESS_EVAL] = &tes;
  cmd->state.dirty = 0;
  ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_GRAPHICS, handle(&g));
  // The LRZ and skip values are still fixed by the pipeline but unchanged, so their bits stay away
  // even though another shader came in.
  EXPECT_EQ(cmd->state.dirty, 0x82au | KO_CMD_DIRTY_TES | KO_CMD_DIRTY_TESS_PARAMS);
}

// A compute pipeline's program is called from cs and runs: here a stream
// that writes a word into a buffer.
TEST_F(KoPipelineBind, ComputeProgramRunsFromTheCommandStream) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_buffer *b = host_buffer(64);
    // A zeroed shader has a program state of length 0, which is the empty case tried first.
    ko_shader cs = {};
    ko_pipeline p = {};
    p.kind = KO_PIPELINE_COMPUTE;
    p.shaders[KO_STAGE_SLOT_COMPUTE] = &cs;
    // Empty program: nothing emitted.
    uint32_t *from = mark(cmd->cs);
    ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_COMPUTE, ko_pipeline_to_handle(&p));
    EXPECT_EQ(cmd->cs.cur, from);
    // Four words: the packet header, the low and high half of the buffer's address, and the value
    // to store. The bind calls this stream by address, so it lives in GPU memory and not in cs
    // itself.
    cs.state = stream(4, {ko_pkt7_hdr(KO_CP_MEM_WRITE, 3), uint32_t(b->iova), uint32_t(b->iova >> 32), 0xc0ffee});
    p.load_state = stream(1);
    ko_CmdBindPipeline(cb(), VK_PIPELINE_BIND_POINT_COMPUTE, ko_pipeline_to_handle(&p));
    // The mark from before the first bind still holds, since that bind wrote nothing.
    auto packets = since(cmd->cs, from);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header, 0x70bf8003u);
    // The last payload word is the length of the called stream, 4 words as built above.
    EXPECT_EQ(packets[0].payload[2], 4u);
    // The load state is kept in the command buffer and not emitted by the bind, which is why there
    // is only one packet.
    EXPECT_EQ(cmd->state.compute_load_state.iova, p.load_state.iova);
    EXPECT_EQ(cmd->state.dirty, 0u);
    ASSERT_EQ(ko_EndCommandBuffer(cb()), VK_SUCCESS);
    // The recorded entries go to the simulated GPU directly. The submission it returns belongs to
    // the test, and memory is read only after the run.
    ombrel_kgsl_submission *s = run({cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count});
    ASSERT_NE(s, nullptr);
    ombrel_kgsl_submission_free(s);
    void *map = nullptr;
    VkMemoryMapInfo mi = {VK_STRUCTURE_TYPE_MEMORY_MAP_INFO, nullptr, 0, memory, 0, VK_WHOLE_SIZE};
    ASSERT_EQ(ko_MapMemory2KHR(ko_device_to_handle(dev), &mi, &map), VK_SUCCESS);
    EXPECT_EQ(*static_cast<uint32_t *>(map), 0xc0ffeeu);
  }
}

TEST_F(KoPipelineBind, TransformFeedbackPerGeneration) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    const bool a8 = gen() == A8XX;
    // Register numbers moved on A8XX. The registers of buffer j start at first + 7 * j, with the
    // write position at +4 and the flush address at +5.
    const uint32_t first = a8 ? 0x9184 : 0x921a, control = a8 ? 0x9305 : 0x9306, scratch = a8 ? 0x82a : 0x883;
    ko_buffer *b = host_buffer(4096);
    VkBuffer h = ko_buffer_to_handle(b);
    // Buffer 2 at an address ending in 0x14, 100 bytes; buffer 1 at +8.
    const VkDeviceSize off[2] = {0x14, 0x208}, size[2] = {100, VK_WHOLE_SIZE};
    const VkBuffer hs[2] = {h, h};
    uint32_t *from = mark(cmd->draw_cs);
    // First binding 2 and count 1, so only the first element of the arrays is read, and it lands
    // in buffer 2.
    ko_CmdBindTransformFeedbackBuffersEXT(cb(), 2, 1, hs, off, size);
    auto p = since(cmd->draw_cs, from);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].code, KO_CP_COND_REG_EXEC);
    // The 4 is the number of words under the condition: the next packet's header and its three
    // payload words.
    EXPECT_EQ(p[0].payload, (std::vector<uint32_t>{0x3a000000, 4}));
    EXPECT_EQ(p[1].code, first + 14);
    const uint64_t va = b->iova + 0x14;
    // The base register takes an address rounded down to 32 bytes. The 0x14 bytes cut off are
    // added to the size, 100 + 20 = 120, so the end of the range stays where it was.
    EXPECT_EQ(p[1].payload, (std::vector<uint32_t>{uint32_t(va) & ~0x1fu, uint32_t(va >> 32), 120}));
    // The cut-off bytes are remembered, because Begin has to start writing at that distance from
    // the rounded base.
    EXPECT_EQ(cmd->state.so_offset_low_bits[2], 0x14);
    // Offset 0x208 leaves 8 below the 32-byte boundary, the value expected for buffer 1 from here
    // on.
    ko_CmdBindTransformFeedbackBuffersEXT(cb(), 1, 1, hs + 1, off + 1, size + 1);
    // No bindings: the empty block disappears.
    from = mark(cmd->draw_cs);
    ko_CmdBindTransformFeedbackBuffersEXT(cb(), 0, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(cmd->draw_cs.cur, from);

    // Begin without counters: control 0, then every write position.
    ko_CmdBeginTransformFeedbackEXT(cb(), 0, 0, nullptr, nullptr);
    p = since(cmd->draw_cs, from);
    // One condition packet, one control write and four write positions.
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[1].code, control);
    EXPECT_EQ(p[1].payload[0], 0u);
    for (uint32_t j = 0; j < 4; j++) {
      EXPECT_EQ(p[2 + j].code, first + 4 + 7 * j);
      // The low bits saved at bind time: 0x14 for buffer 2, 8 for buffer 1, and 0 for the two
      // buffers that were not bound.
      EXPECT_EQ(p[2 + j].payload[0], j == 2 ? 0x14u : j == 1 ? 8u : 0u);
    }
    // Counters for buffers 0 (null) and 1: buffer 1 loads its position and
    // adds its 8 low bits.
    const VkBuffer counters[2] = {VK_NULL_HANDLE, h};
    const VkDeviceSize coffs[2] = {0, 64};
    from = mark(cmd->draw_cs);
    ko_CmdBeginTransformFeedbackEXT(cb(), 0, 2, counters, coffs);
    p = since(cmd->draw_cs, from);
    // The six packets from before plus a load and an add for buffer 1. The null counter adds none,
    // so buffer 0 starts at its plain position.
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[6].code, 0x42u);
    EXPECT_EQ(p[6].payload, (std::vector<uint32_t>{0x80080000u | (first + 4 + 7), uint32_t(b->iova + 64),
                                                   uint32_t((b->iova + 64) >> 32)}));
    EXPECT_EQ(p[7].code, 0x21u);
    // A stored counter is relative to the address the application bound, while the register counts
    // from the rounded base. A counter of 96 therefore has to become 104.
    EXPECT_EQ(p[7].payload, (std::vector<uint32_t>{0x20000000u | (first + 4 + 7), 0xffffffff, 8}));

    // End flushes all four buffers, then stores buffer 1's position.
    from = mark(cmd->draw_cs);
    ko_CmdEndTransformFeedbackEXT(cb(), 0, 2, counters, coffs);
    p = since(cmd->draw_cs, from);
    // Condition and control, then an address and an event for each of the four buffers, then three
    // packets that store one counter. The null counter of buffer 0 gets no store.
    ASSERT_EQ(p.size(), 2u + 8u + 3u);
    EXPECT_EQ(p[1].code, control);
    EXPECT_EQ(p[1].payload[0], 1u);
    // The flush writes positions into slots of the device's global buffer, 32 bytes apart, so
    // buffer 1 uses the slot at +32.
    const uint64_t slots = dev->global_bo->iova + 0x4020;
    for (uint32_t j = 0; j < 4; j++) {
      EXPECT_EQ(p[2 + 2 * j].code, first + 5 + 7 * j);
      EXPECT_EQ(p[2 + 2 * j].payload,
                (std::vector<uint32_t>{uint32_t(slots + 32 * j), uint32_t((slots + 32 * j) >> 32)}));
      EXPECT_EQ(ops({p[3 + 2 * j]})[0], ev(0x11 + j));
    }
    const uint32_t mem_to_scratch = gen() == A6XX ? 0xc00c0883 : a8 ? 0x800c082a : 0x800c0883;
    EXPECT_EQ(p[10].payload[0], mem_to_scratch);
    EXPECT_EQ(p[10].payload[1], uint32_t(slots + 32));
    // Takes off the 8 bytes that Begin added, so the counter goes back to being relative to the
    // bound address and a later Begin can resume from it.
    EXPECT_EQ(p[11].payload, (std::vector<uint32_t>{0x20000000u | scratch, 0xffffffff, uint32_t(-8)}));
    EXPECT_EQ(p[12].code, 0x3eu);
    EXPECT_EQ(p[12].payload[0], 0x00040000u | scratch);
    // The corrected value goes from the scratch register to the same counter address that Begin
    // loaded from.
    EXPECT_EQ(p[12].payload[1], uint32_t(b->iova + 64));
    EXPECT_TRUE(cmd->state.rp.xfb_used);
  }
}

} // namespace

} // namespace pipeline_bind_test
