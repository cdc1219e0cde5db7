// Render-pass chains and secondaries without render passes: a fixture sets
// chain states and fills pass streams with memory writes; insertion at
// submission and vkCmdExecuteCommands are checked by the streams they build
// and by what the simulated GPU writes.
#include <cstring>
#include <map>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_device.h"

namespace secondary_test {

namespace {

// Hand-builds command buffers and checks how render-pass chains that span several of them are
// joined. make begins a buffer, a test sets its suspend_resume state, and piece fills its pass
// streams with tagged writes and notes each write's address in tags. called decodes a built stream
// and turns the addresses it calls back into tags, so the order of a replay can be compared with a
// list. submit runs buffers on the simulated GPU and waits, after which word and fence_word read
// the mapped memory. open has to come before make and piece, which need its device and target.
class KoChains : public KoCmd {
protected:
  // The fence and the target belong to the device, so they are destroyed while dev still exists
  // and before the base class tears it down. The null checks cover tests that never submitted or
  // never called open, and the pointers are cleared so that a second call finds nothing to
  // destroy.
  void TearDown() override {
    if (dev) {
      VkDevice d = ko_device_to_handle(dev);
      if (fence) d_().DestroyFence(d, fence, nullptr);
      if (target) ko_bo_finish(dev, target);
    }
    fence = VK_NULL_HANDLE;
    target = nullptr;
    KoCmd::TearDown();
  }
  const vk_device_dispatch_table &d_() const { return dev->vk.dispatch_table; }

  void open(const char *gpu) {
    restart(gpu);
    ASSERT_EQ(ko_bo_init_new_explicit_iova(dev, nullptr, &target, 4096, 0, 7, KO_BO_ALLOC_NO_FLAGS, nullptr, "target"),
              VK_SUCCESS);
    ASSERT_EQ(ko_bo_map(dev, target, nullptr), VK_SUCCESS);
    // The tests use tags from 1 up, so a word that still reads 0 shows that its piece never ran.
    // The 4096 bytes hold 1024 words, which bounds the tags.
    memset(target->map, 0, 4096);
  }

  // The buffer comes back already recording, so tests can write its state and streams directly.
  // Those that are submitted have to be ended first.
  ko_cmd_buffer *make(VkCommandBufferLevel level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                      VkCommandBufferUsageFlags usage = 0) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool, level, 1};
    VkCommandBuffer h;
    EXPECT_EQ(d_().AllocateCommandBuffers(ko_device_to_handle(dev), &ai, &h), VK_SUCCESS);
    // Continuations inherit one colour attachment.
    static const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkCommandBufferInheritanceRenderingInfo ri = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO,
                                                  nullptr, 0, 0, 1, &format, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
                                                  VK_SAMPLE_COUNT_1_BIT};
    // The inheritance chain is passed for every level and usage. Vulkan ignores it for primaries,
    // so one path serves both kinds.
    VkCommandBufferInheritanceInfo inh = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, &ri};
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, usage, &inh};
    EXPECT_EQ(ko_BeginCommandBuffer(h, &bi), VK_SUCCESS);
    return ko_cmd_buffer_from_handle(h);
  }

  // A piece of a pass: a memory write of `tag` into word `tag` of the
  // target, so that the GPU shows which pieces ran and how often (the write
  // adds nothing on a second run, so a counter word follows it).
  void piece(ko_cs *cs, uint32_t tag) {
    ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 3);
    // Words are four bytes wide: tag 3 lands at byte 12 of the target.
    ko_cs_emit_u64(cs, target->iova + 4 * tag);
    ko_cs_emit_dword(cs, tag);
    // The stream has to be ended here, since the next line reads the entry that covers the write
    // just emitted.
    ko_cs_end(cs);
    // The key is the entry's GPU address, its buffer's iova plus the entry's offset, which is the
    // same value an indirect-buffer call carries.
    tags[cs->entries[cs->entry_count - 1].bo->iova + cs->entries[cs->entry_count - 1].offset] = tag;
  }

  // The tags of the pieces a stream calls, in call order.
  std::vector<uint32_t> called(const ko_cs &cs) {
    std::vector<uint32_t> out;
    for (const DecodedPacket &p : decode_stream(&cs))
      if (p.type == 7 && p.code == KO_CP_INDIRECT_BUFFER) {
        // The call packet holds the address as a low and a high dword.
        const uint64_t va = p.payload[0] | uint64_t(p.payload[1]) << 32;
        // Calls to streams that piece did not make are skipped. A piece called twice is listed
        // twice, so a comparison also catches repeated replays.
        if (tags.count(va)) out.push_back(tags[va]);
      }
    return out;
  }

  // The index counts dwords, not bytes: word(10) reads the four bytes at offset 40.
  uint32_t word(uint32_t i) const { return static_cast<const uint32_t *>(target->map)[i]; }
  uint32_t fence_word() const {
    return *reinterpret_cast<const uint32_t *>(static_cast<const uint8_t *>(dev->global_bo_map) +
                                               KO_GLOBAL_DYNAMIC_RENDERING_FENCE);
  }

  // Returns the submit error if there is one, otherwise the result of the wait. The fence is
  // created on first use and kept for later calls.
  VkResult submit(const std::vector<ko_cmd_buffer *> &cmds) {
    std::vector<VkCommandBufferSubmitInfo> ci;
    for (ko_cmd_buffer *c : cmds)
      ci.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, ko_cmd_buffer_to_handle(c), 0});
    VkSubmitInfo2 info = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, uint32_t(ci.size()), ci.data()};
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!fence) {
      EXPECT_EQ(d_().CreateFence(ko_device_to_handle(dev), &fi, nullptr, &fence), VK_SUCCESS);
    }
    // Vulkan wants an unsignalled fence at submission, and a kept fence is still signalled from
    // the previous call.
    d_().ResetFences(ko_device_to_handle(dev), 1, &fence);
    VkQueue q;
    d_().GetDeviceQueue(ko_device_to_handle(dev), 0, 0, &q);
    VkResult r = d_().QueueSubmit2(q, 1, &info, fence);
    // The wait has no timeout, so it is entered only after a successful submit; a fence that was
    // never queued would block it forever.
    if (r == VK_SUCCESS) r = d_().WaitForFences(ko_device_to_handle(dev), 1, &fence, VK_TRUE, UINT64_MAX);
    return r;
  }

  ko_bo *target = nullptr;
  VkFence fence = VK_NULL_HANDLE;
  // Maps the GPU address of each piece to its tag; piece fills it and called looks addresses up in
  // it.
  std::map<uint64_t, uint32_t> tags;
};

// States [3, 1, 2]: one internal command buffer before C3 renders C1's
// trailing part, C2's pass and C3's leading part, each once.
TEST_F(KoChains, OneChainAcrossThreeCommandBuffers) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    ko_cmd_buffer *c1 = make(), *c2 = make(), *c3 = make();
    c1->state.suspend_resume = KO_SR_IN_CHAIN;
    piece(&c1->draw_cs, 1);
    c2->state.suspend_resume = KO_SR_IN_PRE_CHAIN;
    piece(&c2->draw_cs, 2);
    // The epilogue is recorded in C2, before C3's draws exist, yet it has to run after them. That
    // is why tag 3 comes last in the order expected below.
    piece(&c2->draw_epilogue_cs, 3);
    c3->state.suspend_resume = KO_SR_AFTER_PRE_CHAIN;
    // C3 continues a chain begun elsewhere, so its leading part sits in pre_chain, with its own
    // stream and its own pass state, apart from C3's normal draw stream.
    piece(&c3->pre_chain.draw_cs, 4);
    c2->state.rp.draw_count = 2;
    c3->pre_chain.state.draw_count = 3;
    for (ko_cmd_buffer *c : {c1, c2, c3}) ASSERT_EQ(ko_EndCommandBuffer(ko_cmd_buffer_to_handle(c)), VK_SUCCESS);

    ko_cmd_buffer *list[3] = {c1, c2, c3};
    ko_cmd_buffer **cmds = list;
    uint32_t count = 3;
    const uint32_t fence_before = dev->dynamic_rendering_fence;
    // List and count are passed by address because insertion may swap in a longer list. Three
    // buffers and one internal one make the four expected here.
    ASSERT_EQ(ko_insert_dynamic_cmdbufs(dev, &cmds, &count), VK_SUCCESS);
    ASSERT_EQ(count, 4u);
    ASSERT_NE(cmds, list);
    EXPECT_EQ(cmds[0], c1);
    EXPECT_EQ(cmds[1], c2);
    EXPECT_EQ(cmds[3], c3);
    // The internal buffer sits directly before C3, the one that ends the chain, so the pass is
    // complete before the rest of C3 runs.
    ko_cmd_buffer *b = cmds[2];
    EXPECT_EQ(called(b->cs), (std::vector<uint32_t>{1, 2, 4, 3}));
    // The pass states are merged along with the streams: 0 draws from C1, 2 from C2 and 3 from
    // C3's leading part give 5.
    EXPECT_EQ(b->state.rp.draw_count, 5u);
    EXPECT_EQ(dev->dynamic_rendering_fence, fence_before + 1);
    // The fence write ends the replay.
    const auto packets = decode_stream(&b->cs);
    bool fence_written = false;
    for (const DecodedPacket &p : packets)
      fence_written |= p.code == KO_CP_MEM_WRITE && p.payload.size() == 3 &&
                       p.payload[0] == uint32_t(dev->global_bo->iova + KO_GLOBAL_DYNAMIC_RENDERING_FENCE) &&
                       p.payload[2] == dev->dynamic_rendering_fence;
    EXPECT_TRUE(fence_written);
    // Only the replacement array is the caller's to free. The internal command buffer stays on the
    // device's pending list until its fence value is reached.
    vk_free(&dev->vk.alloc, cmds);

    // Through the queue the pieces run and the fence word follows.
    ASSERT_EQ(submit({c1, c2, c3}), VK_SUCCESS);
    for (uint32_t t : {1u, 2u, 3u, 4u}) EXPECT_EQ(word(t), t);
    // Compared with the device's counter as it stands now, not with the value seen above, because
    // this submission goes through insertion again.
    EXPECT_EQ(fence_word(), dev->dynamic_rendering_fence);
    // Without chains the caller's own list goes out unchanged.
    ko_cmd_buffer *plain = make();
    ko_cmd_buffer *one[1] = {plain};
    cmds = one;
    count = 1;
    ASSERT_EQ(ko_insert_dynamic_cmdbufs(dev, &cmds, &count), VK_SUCCESS);
    EXPECT_EQ(cmds, one);
    EXPECT_EQ(count, 1u);
  }
}

// States [3, 4, 2]: two chains, two internal command buffers.
TEST_F(KoChains, TwoChainsMeetInTheMiddle) {
  open("740");
  ko_cmd_buffer *c1 = make(), *c2 = make(), *c3 = make();
  c1->state.suspend_resume = KO_SR_IN_CHAIN;
  piece(&c1->draw_cs, 1);
  // C2 both ends the first chain and starts the second, so its leading part goes into pre_chain
  // and its trailing part into the ordinary draw stream.
  c2->state.suspend_resume = KO_SR_IN_CHAIN_AFTER_PRE_CHAIN;
  piece(&c2->pre_chain.draw_cs, 2);
  piece(&c2->draw_cs, 3);
  c3->state.suspend_resume = KO_SR_AFTER_PRE_CHAIN;
  piece(&c3->pre_chain.draw_cs, 4);
  ko_cmd_buffer *list[3] = {c1, c2, c3};
  ko_cmd_buffer **cmds = list;
  uint32_t count = 3;
  ASSERT_EQ(ko_insert_dynamic_cmdbufs(dev, &cmds, &count), VK_SUCCESS);
  // Three buffers plus two internal ones. Each internal buffer precedes the one that ends its
  // chain, giving C1, internal, C2, internal, C3.
  ASSERT_EQ(count, 5u);
  EXPECT_EQ(cmds[0], c1);
  EXPECT_EQ(cmds[2], c2);
  EXPECT_EQ(cmds[4], c3);
  EXPECT_EQ(called(cmds[1]->cs), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(called(cmds[3]->cs), (std::vector<uint32_t>{3, 4}));
  vk_free(&dev->vk.alloc, cmds);
}

// Internal command buffers are freed once the GPU-written fence word has
// reached their value, the others stay in order.
TEST_F(KoChains, OnlyFinishedInternalCommandBuffersAreFreed) {
  open("740");
  // Submits a chain that nothing in the list ends. An internal command buffer is made even so, and
  // each call adds one pending entry with the next fence value.
  auto start_chain = [&] {
    ko_cmd_buffer *c = make();
    c->state.suspend_resume = KO_SR_IN_CHAIN;
    ko_cmd_buffer *list[1] = {c};
    ko_cmd_buffer **cmds = list;
    uint32_t count = 1;
    EXPECT_EQ(ko_insert_dynamic_cmdbufs(dev, &cmds, &count), VK_SUCCESS);
    if (cmds != list) vk_free(&dev->vk.alloc, cmds);
  };
  for (int i = 0; i < 3; i++) start_chain(); // fences 1, 2, 3
  auto pending = [&] {
    std::vector<uint32_t> out;
    util_dynarray_foreach (&dev->dynamic_rendering_pending, ko_dynamic_rendering_pending, p) out.push_back(p->fence);
    return out;
  };
  EXPECT_EQ(pending(), (std::vector<uint32_t>{1, 2, 3}));
  *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(dev->global_bo_map) + KO_GLOBAL_DYNAMIC_RENDERING_FENCE) = 2;
  // Insertion is also what cleans up. With the fence word at 2, this call drops entries 1 and 2,
  // keeps the unfinished 3 and appends 4.
  start_chain();
  EXPECT_EQ(pending(), (std::vector<uint32_t>{3, 4}));
}

TEST_F(KoChains, MergeRebasesDrawIndices) {
  ko_render_pass_state dst = {}, src = {};
  dst.draw_count = 10;
  src.lrz_disable_reason = "R";
  // The index counts from the start of src's own draws. After the 10 draws already in dst, draw 3
  // becomes draw 13.
  src.lrz_disabled_at_draw = 3;
  src.draw_count = 5;
  src.xfb_used = true;
  src.bandwidth_per_sample_sum = 7;
  src.tiling_disable_reason = "T";
  src.concurrent_binning_disable_reason = "C";
  ko_render_pass_state_merge(&dst, &src);
  EXPECT_STREQ(dst.lrz_disable_reason, "R");
  EXPECT_EQ(dst.lrz_disabled_at_draw, 13u);
  EXPECT_EQ(dst.draw_count, 15u);
  EXPECT_TRUE(dst.xfb_used);
  EXPECT_EQ(dst.bandwidth_per_sample_sum, 7u);
  EXPECT_STREQ(dst.tiling_disable_reason, "T");
  // Unlike the LRZ and tiling reasons, the concurrent-binning reason is not carried over by a
  // merge.
  EXPECT_EQ(dst.concurrent_binning_disable_reason, nullptr);
  // A reason already held stays.
  src.lrz_disable_reason = "S";
  ko_render_pass_state_merge(&dst, &src);
  EXPECT_STREQ(dst.lrz_disable_reason, "R");
  EXPECT_EQ(dst.lrz_disabled_at_draw, 13u);
}

// The primary's chain state after one stand-alone secondary, for every
// pair of states.
TEST_F(KoChains, ExecuteCommandsTransitions) {
  open("740");
  // Rows are the secondary's state, columns the primary's. For example table[2][3] is 0: the
  // secondary ends the chain the primary had open. table[4][3] is 3: it ends that chain and leaves
  // a new one open.
  const uint32_t table[5][5] = {{0, 1, 2, 3, 4}, {1, 1, 2, 3, 4}, {2, 2, 2, 0, 2}, {3, 4, 4, 4, 4}, {4, 4, 4, 3, 4}};
  for (uint32_t s = 0; s < 5; s++)
    for (uint32_t p = 0; p < 5; p++) {
      SCOPED_TRACE(testing::Message() << "S " << s << " P " << p);
      ko_cmd_buffer *primary = make();
      ko_cmd_buffer *sec = make(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
      primary->state.suspend_resume = p;
      sec->state.suspend_resume = s;
      piece(&sec->pre_chain.draw_cs, 10);
      piece(&sec->draw_cs, 11);
      piece(&primary->draw_cs, 12);
      VkCommandBuffer h = ko_cmd_buffer_to_handle(sec);
      ko_CmdExecuteCommands(ko_cmd_buffer_to_handle(primary), 1, &h);
      EXPECT_EQ(primary->state.suspend_resume, table[s][p]);
      // All state is marked dirty whatever the chain states, so later draws in the primary emit
      // their state again and rely on nothing left by the secondary.
      EXPECT_EQ(primary->state.dirty, 0xffffffffu);
      // A chain that began in the primary and ends now is rendered at once.
      const bool rendered = (s == 2 || s == 4) && (p == 3 || p == 4);
      const std::vector<uint32_t> calls = called(primary->cs);
      // The replay calls the primary's trailing piece 12 and then the secondary's leading piece
      // 10. Piece 11 comes after the end of that chain and must not be pulled into it.
      const std::vector<uint32_t> want_calls = rendered ? std::vector<uint32_t>{12, 10} : std::vector<uint32_t>{};
      EXPECT_EQ(calls, want_calls);
      // One begun before the primary is stashed for submission.
      if ((s == 2 || s == 4) && (p == 0 || p == 1)) {
        EXPECT_EQ(primary->pre_chain.draw_cs.entry_count, 2u);
      }
    }
}

TEST_F(KoChains, ExecuteCommandsFlushesAndResetsCacheState) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    ko_cmd_buffer *primary = make();
    primary->state.cache = {KO_FLUSH_CCU_COLOR_CLEAN | KO_FLUSH_CACHE_CLEAN, 0};
    // Reserving up front keeps the packets that follow in one contiguous block, so that from and
    // cur can be compared and subtracted.
    ASSERT_EQ(ko_cs_reserve_space(&primary->cs, 256), VK_SUCCESS);
    uint32_t *from = primary->cs.cur;
    // An empty list is enough: the flush and the reset belong to the command itself, not to a
    // secondary.
    ko_CmdExecuteCommands(ko_cmd_buffer_to_handle(primary), 0, nullptr);
    EXPECT_GT(primary->cs.cur, from);
    std::vector<uint32_t> events;
    for (const Op &o : ops(decode_words(from, primary->cs.cur - from)))
      if (o.code == 0x46) events.push_back(o.value & 0xff);
    EXPECT_FALSE(events.empty());
    // The cache state afterwards is a fixed one, with everything to invalidate still pending and
    // nothing due, whatever was pending before the call.
    EXPECT_EQ(primary->state.cache.pending_bits, uint32_t(KO_FLUSH_ALL_INVALIDATE));
    EXPECT_EQ(primary->state.cache.due_bits, 0u);
    EXPECT_EQ(primary->state.dirty, 0xffffffffu);
  }
}

// Visibility-stream patchpoints of secondaries: rebased on the primary's
// count; a simultaneous-use secondary gets its value copied by the GPU.
TEST_F(KoChains, PatchpointsOfSecondaries) {
  for (const char *gpu : {"618", "740"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    ko_cmd_buffer *primary = make();
    primary->state.vis_stream_count = 2;
    ko_cmd_buffer *a = make(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    ko_cmd_buffer *b = make(VK_COMMAND_BUFFER_LEVEL_SECONDARY, VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
    uint64_t slot_a = 0, slot_b[2] = {};
    // Indices are rebased in list order. A starts at the primary's 2, so its index 1 becomes 3; B
    // starts at 2 + 3 = 5, so its index 0 stays 5; the total is 2 + 3 + 1 = 6.
    a->state.vis_stream_count = 3;
    util_dynarray_append(&a->vis_stream_patchpoints, ko_vis_stream_patchpoint,
                         (ko_vis_stream_patchpoint{1, 0, &slot_a, 0x1000, 16}));
    b->state.vis_stream_count = 1;
    util_dynarray_append(&b->vis_stream_patchpoints, ko_vis_stream_patchpoint,
                         (ko_vis_stream_patchpoint{0, 1, &slot_b[0], 0x2000, 32}));
    util_dynarray_append(&b->vis_stream_patchpoints, ko_vis_stream_patchpoint,
                         (ko_vis_stream_patchpoint{0, 1, &slot_b[1], 0x2008, 48}));
    b->vsc_size = 4096;
    ASSERT_EQ(ko_cs_reserve_space(&primary->cs, 256), VK_SUCCESS);
    uint32_t *from = primary->cs.cur;
    VkCommandBuffer hs[2] = {ko_cmd_buffer_to_handle(a), ko_cmd_buffer_to_handle(b)};
    ko_CmdExecuteCommands(ko_cmd_buffer_to_handle(primary), 2, hs);
    const auto *pp = static_cast<const ko_vis_stream_patchpoint *>(primary->vis_stream_patchpoints.data);
    ASSERT_EQ(util_dynarray_num_elements(&primary->vis_stream_patchpoints, ko_vis_stream_patchpoint), 3u);
    EXPECT_EQ(pp[0].vsc, 3u);
    // A is not simultaneous-use, so its record is passed on with its own data pointer and the
    // value is patched in the secondary itself.
    EXPECT_EQ(pp[0].data, &slot_a);
    EXPECT_EQ(pp[1].vsc, 5u);
    EXPECT_EQ(primary->state.vis_stream_count, 6u);
    EXPECT_EQ(primary->vsc_size, 4096u);
    auto packets = decode_words(from, primary->cs.cur - from);
    std::vector<uint32_t> headers;
    for (const DecodedPacket &p : packets)
      if (p.code == KO_CP_MEM_WRITE || p.code == 0x12 || p.code == 0x13 || p.code == 0x17) headers.push_back(p.header);
    // The two writes belong to B's two patchpoints; A causes none. The packets after them come
    // once for the whole batch, not once per patchpoint.
    std::vector<uint32_t> want = {0x703d0004, 0x703d0004, 0x70928000, 0x70138000};
    if (gen() >= A7XX) want.push_back(0x70970001);
    EXPECT_EQ(headers, want);
    // The primary's records point at its own packets' data words.
    for (uint32_t i = 1; i < 3; i++) {
      const DecodedPacket *mw = nullptr;
      for (const DecodedPacket &p : packets)
        if (p.code == KO_CP_MEM_WRITE && (p.payload[0] | uint64_t(p.payload[1]) << 32) == (i == 1 ? 0x2000u : 0x2008u))
          mw = &p;
      ASSERT_NE(mw, nullptr);
      // Word 0 is the header, words 1 and 2 the address, so the data starts at word 3. Patching
      // that word changes what this primary's copy writes, while B's record is not the one
      // patched.
      EXPECT_EQ(reinterpret_cast<const uint32_t *>(pp[i].data), mw->where + 3);
      EXPECT_EQ(pp[i].value, i == 1 ? 32u : 48u);
    }
  }
}

TEST_F(KoChains, EmptyTraceRangeEmitsNothing) {
  open("740");
  ASSERT_EQ(ko_cs_reserve_space(&cmd->cs, 64), VK_SUCCESS);
  uint32_t *from = cmd->cs.cur;
  u_trace empty;
  u_trace_init(&empty, &dev->trace_context);
  ko_clone_trace<A7XX>(cmd, &cmd->cs, &cmd->trace, &empty);
  EXPECT_EQ(cmd->cs.cur, from);
  u_trace_fini(&empty);
  // The wait helper's words as given.
  ko_wait_for_rb_done(&cmd->cs, 6, 9);
  // The arguments show up in both packets: 6 as a 64-bit address in two words, 6 and 0, and 9 as
  // the value written and then waited for.
  EXPECT_EQ(std::vector<uint32_t>(from, cmd->cs.cur),
            (std::vector<uint32_t>{0x70460004, 0x09000016, 6, 0, 9, 0x70bc8006, 0x33, 6, 0, 9, 0xffffffff, 2}));
}

// A stand-alone secondary's memory write runs when its primary runs; a
// continuation's pass streams join the primary's.
TEST_F(KoChains, SecondaryRunsInItsPrimary) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    ko_cmd_buffer *sec = make(VK_COMMAND_BUFFER_LEVEL_SECONDARY);
    ko_cs_emit_pkt7(&sec->cs, KO_CP_MEM_WRITE, 3);
    // Byte 40 is word 10 of the target, which is read back after the submit.
    ko_cs_emit_u64(&sec->cs, target->iova + 40);
    ko_cs_emit_dword(&sec->cs, 0x5ec0);
    // The primary has neither an index size nor a pass count of its own here, so the values
    // checked below can only have come from the secondary.
    sec->state.index_size = 1;
    sec->state.renderpass_count = 2;
    ASSERT_EQ(ko_EndCommandBuffer(ko_cmd_buffer_to_handle(sec)), VK_SUCCESS);
    ko_cmd_buffer *primary = make();
    VkCommandBuffer h = ko_cmd_buffer_to_handle(sec);
    ko_CmdExecuteCommands(ko_cmd_buffer_to_handle(primary), 1, &h);
    EXPECT_EQ(primary->state.index_size, 1u);
    EXPECT_EQ(primary->state.renderpass_count, 2u);
    ASSERT_EQ(ko_EndCommandBuffer(ko_cmd_buffer_to_handle(primary)), VK_SUCCESS);
    ASSERT_EQ(submit({primary}), VK_SUCCESS);
    EXPECT_EQ(word(10), 0x5ec0u);

    ko_cmd_buffer *cont = make(VK_COMMAND_BUFFER_LEVEL_SECONDARY, VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT);
    piece(&cont->draw_cs, 20);
    cont->state.rp.draw_count = 4;
    // The primary's flags are replaced, not combined: KO_LRZ_VALID is gone afterwards, and flags
    // and direction are the secondary's. The draw counts, by contrast, are added, 1 + 4 = 5.
    cont->state.lrz.flags = KO_LRZ_DISABLE_WRITE_FOR_RP;
    cont->state.lrz.direction = 2;
    ko_cmd_buffer *p2 = make();
    p2->state.lrz.flags = KO_LRZ_VALID;
    p2->state.rp.draw_count = 1;
    VkCommandBuffer hc = ko_cmd_buffer_to_handle(cont);
    ko_CmdExecuteCommands(ko_cmd_buffer_to_handle(p2), 1, &hc);
    // The boundary's LRZ invalidation (the secondary's LRZ is not valid),
    // then the secondary's body.
    EXPECT_EQ(p2->draw_cs.entry_count, 2u);
    EXPECT_EQ(p2->state.rp.draw_count, 5u);
    EXPECT_EQ(p2->state.lrz.flags, uint16_t(KO_LRZ_DISABLE_WRITE_FOR_RP));
    EXPECT_EQ(p2->state.lrz.direction, 2u);
  }
}

} // namespace

} // namespace secondary_test
