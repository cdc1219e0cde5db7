// Binding commands on a recording command buffer: the vertex-buffer draw
// state as decoded packets, index buffers, descriptor sets with dynamic
// offsets against the descriptor writer's own words, descriptor buffers,
// push descriptors (also when growing their copy fails) and push constants.
#include <cstring>
#include <vector>

#include "ko_cmd_decode.h"
#include "ko_descriptor_fixture.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"

namespace bind_test {

namespace {

// Test fixture that keeps one primary command buffer recording, so a test can call a bind command
// and then read the driver's state and uploaded words straight away. The pipeline layouts, pools
// and set layouts made by the helpers below are collected here and destroyed in TearDown, so tests
// free none of them themselves.
class KoBind : public KoDescriptors {
protected:
  // Leaves the command buffer in the recording state. cb is the API handle passed to the commands,
  // and cmd is the same object seen from inside the driver, whose state the tests inspect.
  void start(const char *gpu) {
    open_gpu(gpu);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    ASSERT_EQ(vk_common_CreateCommandPool(device(), &pi, nullptr, &cmd_pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cmd_pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vk_common_AllocateCommandBuffers(device(), &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(ko_BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    cmd = ko_cmd_buffer_from_handle(cb);
  }
  // gtest runs SetUp and TearDown once per test, so a test that loops over several GPUs has to run
  // the pair by hand between them. All pointers taken from the previous GPU's device, such as
  // buffers, sets and cmd, are stale after this call.
  void restart(const char *gpu) {
    TearDown();
    instance = VK_NULL_HANDLE;
    SetUp();
    start(gpu);
  }
  // Everything here is destroyed through the device, so it has to go before the base class tears
  // down. The check on dev covers restart, which calls this before its first start has opened a
  // GPU. Destroying the command pool also frees cb.
  void TearDown() override {
    if (dev) {
      for (VkPipelineLayout l : layouts) ko_DestroyPipelineLayout(device(), l, nullptr);
      for (VkDescriptorPool p : pools) ko_DestroyDescriptorPool(device(), p, nullptr);
      for (ko_descriptor_set_layout *l : set_layouts) destroy(l);
      if (cmd_pool) vk_common_DestroyCommandPool(device(), cmd_pool, nullptr);
    }
    // TearDown runs again after a restart, and handles left in these lists would be destroyed a
    // second time, on a device that did not create them.
    layouts.clear(), pools.clear(), set_layouts.clear();
    cmd_pool = VK_NULL_HANDLE;
    KoDescriptors::TearDown();
  }

  // The layout belongs to the fixture from here on; a test must not destroy it.
  ko_descriptor_set_layout *layout_of(const std::vector<VkDescriptorSetLayoutBinding> &b,
                                      VkDescriptorSetLayoutCreateFlags flags = 0) {
    ko_descriptor_set_layout *l = set_layout(b, nullptr, flags);
    set_layouts.push_back(l);
    return l;
  }
  // The position in sets becomes the set number, and the same layout may be given more than once.
  // A push_size of zero yields a layout without push constants.
  VkPipelineLayout pipeline_layout(const std::vector<ko_descriptor_set_layout *> &sets, uint32_t push_size = 0) {
    std::vector<VkDescriptorSetLayout> h;
    for (auto *s : sets) h.push_back(ko_descriptor_set_layout_to_handle(s));
    VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, push_size};
    // With push_size zero the range count is zero, so the empty range that is still pointed to
    // goes unread.
    VkPipelineLayoutCreateInfo pi = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, uint32_t(h.size()),
                                     h.data(), push_size ? 1u : 0u, &range};
    VkPipelineLayout l;
    EXPECT_EQ(ko_CreatePipelineLayout(device(), &pi, nullptr, &l), VK_SUCCESS);
    layouts.push_back(l);
    return l;
  }
  // Takes a new pool for each set, so sets cannot exhaust one another's descriptors. The set
  // itself is freed along with its pool in TearDown.
  ko_descriptor_set *set_of(ko_descriptor_set_layout *l) {
    VkDescriptorPool p = pool({{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 8},
                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 8},
                               {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 8},
                               {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8}},
                              4);
    pools.push_back(p);
    return allocate(p, l);
  }
  // Writes a single array element, going through the public update call so that the driver's own
  // descriptor encoding is what the tests compare against.
  void write(ko_descriptor_set *set, uint32_t b, uint32_t element, VkDescriptorType type, ko_buffer *buf,
             uint64_t offset, uint64_t range) {
    VkDescriptorBufferInfo bi = {ko_buffer_to_handle(buf), offset, range};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, ko_descriptor_set_to_handle(set), b,
                              element, 1, type, nullptr, &bi};
    ko_UpdateDescriptorSets(device(), 1, &w, 0, nullptr);
  }
  // The offsets form one flat list, consumed set by set in binding and element order. The default
  // stages reach just the graphics bind point; pass VK_SHADER_STAGE_ALL to bind for compute as
  // well.
  void bind(VkPipelineLayout layout, uint32_t first, const std::vector<ko_descriptor_set *> &sets,
            const std::vector<uint32_t> &offsets, VkShaderStageFlags stages = VK_SHADER_STAGE_ALL_GRAPHICS) {
    std::vector<VkDescriptorSet> h;
    for (auto *s : sets) h.push_back(ko_descriptor_set_to_handle(s));
    VkBindDescriptorSetsInfo info = {VK_STRUCTURE_TYPE_BIND_DESCRIPTOR_SETS_INFO, nullptr, stages, layout, first,
                                     uint32_t(h.size()), h.data(), uint32_t(offsets.size()), offsets.data()};
    ko_CmdBindDescriptorSets2(cb, &info);
  }
  // The dynamic-descriptor area as uploaded for the bind point.
  const uint32_t *uploaded(uint32_t bind_point) {
    const ko_descriptor_state &d = cmd->state.descriptors[bind_point];
    // The two low bits of a set address are not part of it: the tests below expect a set at va to
    // be stored as va | 3. They are masked off before the address is looked up in the command
    // buffer's substream. Fetch the pointer again after another bind, since the address may have
    // moved.
    const uint64_t va = d.set_iova[pdev->reserved_set_idx] & ~uint64_t(3);
    return pool_words(&cmd->substream_cs, va);
  }

  VkCommandPool cmd_pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  ko_cmd_buffer *cmd = nullptr;
  std::vector<VkPipelineLayout> layouts;
  std::vector<VkDescriptorPool> pools;
  std::vector<ko_descriptor_set_layout *> set_layouts;
};

// Rebinding two of eight vertex buffers must produce a complete new draw state for all eight,
// because the new state replaces the former one as a whole.
TEST_F(KoBind, VertexBuffersRewriteEveryBinding) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_buffer *b = buffer(4096);
    std::vector<VkBuffer> bufs(8, ko_buffer_to_handle(b));
    std::vector<VkDeviceSize> offs = {0, 16, 32, 48, 64, 80, 96, 112};
    ko_CmdBindVertexBuffers2(cb, 0, 8, bufs.data(), offs.data(), nullptr, nullptr);
    // Bindings 4 and 5 again, 5 without a buffer and 4 with a size.
    VkBuffer again[2] = {ko_buffer_to_handle(b), VK_NULL_HANDLE};
    VkDeviceSize off2[2] = {256, 0}, sizes[2] = {100, VK_WHOLE_SIZE}, strides[2] = {12, 16};
    // Cleared so that the next check proves which bits the second bind alone sets.
    cmd->state.dirty = 0;
    ko_CmdBindVertexBuffers2(cb, 4, 2, again, off2, sizes, strides);
    EXPECT_EQ(cmd->state.dirty, KO_CMD_DIRTY_VERTEX_BUFFERS);
    const ko_draw_state &ds = cmd->state.vertex_buffers;
    // Eight packets of one header and three payload words each: 8 * 4 = 32.
    ASSERT_EQ(ds.size, 32u);
    const uint32_t *w = pool_words(&cmd->substream_cs, ds.iova);
    ASSERT_NE(w, nullptr);
    auto packets = decode_words(w, ds.size);
    ASSERT_EQ(packets.size(), 8u);
    for (uint32_t i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(packets[i].type, 4u);
      // Bindings lie four registers apart, so binding 5 starts at 0xa010 + 20 = 0xa024. The three
      // payload words are the address, low half first, and the size.
      EXPECT_EQ(packets[i].code, 0xa010 + 4 * i);
      const uint64_t base = packets[i].payload[0] | uint64_t(packets[i].payload[1]) << 32;
      // Binding 4 takes the second call's offset, binding 5 has a null buffer and so address 0,
      // and the others keep what the first call gave them.
      const uint64_t want = i == 4 ? b->iova + 256 : i == 5 ? 0 : b->iova + offs[i];
      EXPECT_EQ(base, want);
      // Without an explicit size a binding runs to the end of the buffer: binding 3 at offset 48
      // gets 4096 - 48 = 4048. A null buffer gets 0 even though VK_WHOLE_SIZE was asked for.
      EXPECT_EQ(packets[i].payload[2], i == 4 ? 100u : i == 5 ? 0u : 4096u - uint32_t(offs[i]));
    }
    EXPECT_EQ(cmd->vk.dynamic_state.vertex_binding_strides[4], 12u);
    // Past the last binding is refused, not written.
    ko_CmdBindVertexBuffers2(cb, 31, 2, bufs.data(), offs.data(), nullptr, nullptr);
    // The command returns nothing, so the failure shows up as an error stored in the command
    // buffer.
    EXPECT_NE(cmd->vk.recorded_error, VK_SUCCESS);
  }
}

// The index count limit is the bound byte range divided by the index width: 4000 / 4 = 1000 for
// 32-bit indices over the whole buffer.
TEST_F(KoBind, IndexBuffers) {
  start("740");
  ko_buffer *b = buffer(4000);
  ko_CmdBindIndexBuffer2(cb, ko_buffer_to_handle(b), 0, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT32);
  EXPECT_EQ(cmd->state.max_index_count, 1000u);
  EXPECT_EQ(cmd->state.index_size, 2u);
  EXPECT_EQ(cmd->state.index_va, b->iova);
  // The offset moves the address, while the explicit size sets the limit: 1000 bytes / 2 = 500
  // indices.
  ko_CmdBindIndexBuffer2(cb, ko_buffer_to_handle(b), 1000, 1000, VK_INDEX_TYPE_UINT16);
  EXPECT_EQ(cmd->state.max_index_count, 500u);
  EXPECT_EQ(cmd->state.index_va, b->iova + 1000);
  ko_CmdBindIndexBuffer2(cb, ko_buffer_to_handle(b), 0, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT8);
  EXPECT_EQ(cmd->state.index_size, 0u);
  EXPECT_EQ(cmd->state.max_index_count, 4000u);
  // A null buffer resets the state whatever index type is passed. Since index_size 0 is also the
  // value for 8-bit indices, the zero address is what tells the two apart.
  ko_CmdBindIndexBuffer2(cb, VK_NULL_HANDLE, 0, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT32);
  EXPECT_EQ(cmd->state.index_size, 0u);
  EXPECT_EQ(cmd->state.index_va, 0u);
  EXPECT_EQ(cmd->state.dirty & ~uint32_t(KO_CMD_DIRTY_ALL), 0u);
}

// Dynamic descriptors patched by their offsets equal what the descriptor
// writer makes for the same buffer at that offset, on every generation.
TEST_F(KoBind, DynamicOffsetsMatchTheWriter) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    ko_buffer *buf = buffer(1 << 16);
    auto *dyn0 = layout_of({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2)});
    auto *dyn1 = layout_of({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1)});
    // The reference set uses ordinary descriptors in the order of the dynamic area: two uniform
    // elements, then one storage buffer. Its offsets are added in by hand, so the writer encodes
    // the final addresses itself.
    auto *plain = layout_of({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2),
                             binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1)});
    VkPipelineLayout layout = pipeline_layout({dyn0, dyn1});
    ko_descriptor_set *s0 = set_of(dyn0), *s1 = set_of(dyn1), *ref = set_of(plain);
    write(s0, 0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, buf, 0, 256);
    write(s0, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, buf, 1024, 256);
    write(s1, 0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, buf, 64, 512);
    // Offsets go to set 0's two elements, then set 1.
    const uint32_t o[3] = {256, 512, 0x1040};
    // The resulting buffer offsets are 0 + 256 = 256, 1024 + 512 = 1536 and 64 + 0x1040 = 0x1080.
    write(ref, 0, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, buf, 0 + o[0], 256);
    write(ref, 0, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, buf, 1024 + o[1], 256);
    write(ref, 1, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buf, 64 + o[2], 512);
    cmd->state.dirty = 0;
    bind(layout, 0, {s0, s1}, {o[0], o[1], o[2]}, VK_SHADER_STAGE_ALL);
    // VK_SHADER_STAGE_ALL covers both bind points, so both flags must be set, and 6 is the two
    // together.
    EXPECT_EQ(cmd->state.dirty & (KO_CMD_DIRTY_DESC_SETS | KO_CMD_DIRTY_COMPUTE_DESC_SETS), 6u);
    ASSERT_GE(pdev->reserved_set_idx, 0);
    const uint32_t ubo = plain->binding[0].size, ssbo = plain->binding[1].size;
    // 0 is the graphics bind point and 1 the compute one; each has its own state and is checked in
    // full.
    for (uint32_t bp : {0u, 1u}) {
      SCOPED_TRACE(bp);
      const uint32_t *up = uploaded(bp);
      ASSERT_NE(up, nullptr);
      const uint32_t *want = ref->mapped_ptr;
      // UBO elements: their first 64-bit word is the address.
      EXPECT_EQ(memcmp(up, want + plain->binding[0].offset / 4, 8), 0);
      EXPECT_EQ(memcmp(up + ubo / 4, want + (plain->binding[0].offset + ubo) / 4, 8), 0);
      // Set 1's storage descriptor follows set 0's two uniform elements, at byte 2 * ubo, and is
      // compared over its full size.
      EXPECT_EQ(memcmp(up + 2 * ubo / 4, want + plain->binding[1].offset / 4, ssbo), 0);
      EXPECT_EQ(cmd->state.descriptors[bp].sets[1], s1);
      EXPECT_EQ(cmd->state.descriptors[bp].set_iova[0], s0->va | 3);
    }
    // Binding set 1 alone places it after set 0's area, which stays.
    bind(layout, 1, {s1}, {0});
    const uint32_t *up = uploaded(0);
    // The second bind passed offset 0, so the reference goes back to the descriptor's own offset
    // of 64.
    write(ref, 1, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buf, 64, 512);
    EXPECT_EQ(memcmp(up + 2 * ubo / 4, ref->mapped_ptr + plain->binding[1].offset / 4, ssbo), 0);
    // The size still spans both sets although the last bind named set 1 alone.
    EXPECT_EQ(cmd->state.descriptors[0].max_dynamic_offset_size, 2 * ubo + ssbo);
  }
}

// The storage patch on a descriptor with a given address, per generation.
TEST_F(KoBind, StorageDescriptorPatch) {
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    restart(gpu);
    auto *l = layout_of({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1)});
    VkPipelineLayout layout = pipeline_layout({l});
    ko_descriptor_set *s = set_of(l);
    // The words are set by hand instead of through the writer, so the patch can be tried on a
    // chosen address and on marker bits that must survive it.
    uint32_t *d = s->dynamic_descriptors;
    memset(d, 0, l->binding[0].size);
    if (pdev->info->chip == A8XX) {
      // Adding 0x20 to the low word 0xfffffff0 overflows to 0x10 and carries one into the second
      // word, turning 0xabc00001 into 0xabc00002.
      d[0] = 0xfffffff0, d[1] = 0xabc00000 | 0x1;
    } else {
      d[0] = 0x18u << 22; // format 0x18: 2-byte units in d2
      d[4] = 0x10000 | 0x1f;
    }
    bind(layout, 0, {s}, {pdev->info->chip == A8XX ? 0x20u : 0x24u});
    const uint32_t *up = uploaded(0);
    if (pdev->info->chip == A8XX) {
      EXPECT_EQ(up[0], 0x10u);
      EXPECT_EQ(up[1], 0xabc00002u); // carried, the other bits kept
    } else {
      // The address is kept to 64 bytes here: 0x10000 + 0x24 rounds down to 0x10000, and the
      // remaining 0x24 bytes become 0x12 units of two bytes in bits 16 to 21 of word 2. The low
      // bits of word 4 are not address bits and have to stay as they were.
      EXPECT_EQ(up[4] & 0xffffffc0u, 0x10000u);
      EXPECT_EQ(up[4] & 0x1fu, 0x1fu);
      EXPECT_EQ((up[2] >> 16) & 0x3f, 0x12u);
    }
  }
}

TEST_F(KoBind, DescriptorBuffersAndEmbeddedSamplers) {
  start("740");
  auto *l = layout_of({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)},
                      VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT);
  VkPipelineLayout layout = pipeline_layout({l, l});
  VkDescriptorBufferBindingInfoEXT bufs[2] = {
      {VK_STRUCTURE_TYPE_DESCRIPTOR_BUFFER_BINDING_INFO_EXT, nullptr, 0x100000, 0},
      {VK_STRUCTURE_TYPE_DESCRIPTOR_BUFFER_BINDING_INFO_EXT, nullptr, 0x200000, 0}};
  ko_CmdBindDescriptorBuffersEXT(cb, 2, bufs);
  // The indices are crossed on purpose, so mixing up set number and buffer number would show. Set
  // 0 uses buffer 1, giving 0x200000 + 0x40 with the low bits 3, or 0x200043; set 1 uses buffer 0,
  // giving 0x100083.
  const uint32_t idx[2] = {1, 0};
  const VkDeviceSize offs[2] = {0x40, 0x80};
  VkSetDescriptorBufferOffsetsInfoEXT so = {VK_STRUCTURE_TYPE_SET_DESCRIPTOR_BUFFER_OFFSETS_INFO_EXT, nullptr,
                                            VK_SHADER_STAGE_COMPUTE_BIT, layout, 0, 2, idx, offs};
  cmd->state.dirty = 0;
  ko_CmdSetDescriptorBufferOffsets2EXT(cb, &so);
  EXPECT_EQ(cmd->state.descriptors[1].set_iova[0], 0x200043u);
  EXPECT_EQ(cmd->state.descriptors[1].set_iova[1], 0x100083u);
  EXPECT_EQ(cmd->state.descriptors[1].max_sets_bound, 2u);
  // Only the compute stage was named, so the graphics bind point must stay untouched.
  EXPECT_EQ(cmd->state.descriptors[0].max_sets_bound, 0u);
  EXPECT_EQ(cmd->state.dirty, KO_CMD_DIRTY_COMPUTE_DESC_SETS);
  // A set without embedded samplers is refused.
  VkBindDescriptorBufferEmbeddedSamplersInfoEXT es = {
      VK_STRUCTURE_TYPE_BIND_DESCRIPTOR_BUFFER_EMBEDDED_SAMPLERS_INFO_EXT, nullptr, VK_SHADER_STAGE_FRAGMENT_BIT,
      layout, 1};
  ko_CmdBindDescriptorBufferEmbeddedSamplers2EXT(cb, &es);
  EXPECT_NE(cmd->vk.recorded_error, VK_SUCCESS);
}

// Push descriptors live in a set embedded in the command buffer's state: a host copy that is
// written first, then uploaded to GPU memory. Push constants are checked on the same command
// buffer afterwards.
TEST_F(KoBind, PushDescriptorsAndConstants) {
  start("740");
  ko_buffer *buf = buffer(4096);
  auto *small = layout_of({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1)},
                          VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT);
  auto *big =
      layout_of({binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1), binding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4)},
                VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT);
  VkPipelineLayout ls = pipeline_layout({small}, 64), lb = pipeline_layout({big});
  VkDescriptorBufferInfo bi = {ko_buffer_to_handle(buf), 0, 256};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, VK_NULL_HANDLE, 0, 0, 1,
                            VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bi};
  VkPushDescriptorSetInfo pi = {VK_STRUCTURE_TYPE_PUSH_DESCRIPTOR_SET_INFO, nullptr, VK_SHADER_STAGE_FRAGMENT_BIT,
                                ls, 0, 1, &w};
  ko_CmdPushDescriptorSet2(cb, &pi);
  ko_descriptor_state &d = cmd->state.descriptors[0];
  // The bound set is the embedded one, so d, a reference into the state, shows the result of each
  // later push.
  EXPECT_EQ(d.sets[0], &d.push_set);
  EXPECT_EQ(d.set_iova[0], d.push_set.va | 3);
  const uint32_t *gpu = pool_words(&cmd->substream_cs, d.push_set.va);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(memcmp(gpu, d.push_set.mapped_ptr, small->size), 0);
  const uint64_t first_va = d.push_set.va;
  EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);

  // Growing the copy for the larger layout fails; a second push of that
  // layout must not write past the old copy.
  const int live = host.live;
  // A budget of 0 makes host allocations fail, and -1 further down lifts the limit.
  host.budget = 0;
  VkPushDescriptorSetInfo pb = pi;
  // The same write fits both layouts, as binding 0 is a uniform buffer in each.
  pb.layout = lb;
  ko_CmdPushDescriptorSet2(cb, &pb);
  EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_HOST_MEMORY);
  // The layout has already changed although the copy did not grow. A matching layout therefore
  // says nothing about the room available; push_set_host_size is what records it.
  EXPECT_EQ(d.push_set.layout, big);
  ko_CmdPushDescriptorSet2(cb, &pb);
  EXPECT_EQ(d.push_set_host_size, small->size);
  host.budget = -1;
  ko_CmdPushDescriptorSet2(cb, &pb);
  EXPECT_EQ(d.push_set_host_size, big->size);
  // The new upload has its own address, so the words uploaded by the first push are not
  // overwritten.
  EXPECT_NE(d.push_set.va, first_va);
  EXPECT_EQ(host.live, live); // the grown copy replaced the small one

  const uint32_t values[4] = {1, 2, 3, 4};
  VkPushConstantsInfo pc = {VK_STRUCTURE_TYPE_PUSH_CONSTANTS_INFO, nullptr, ls, VK_SHADER_STAGE_ALL, 16, 16, values};
  // The stream position and entry count are saved to show that pushing constants just stores the
  // values and sets a dirty flag, emitting nothing into the main stream.
  const uint32_t before = cmd->cs.entry_count;
  uint32_t *cur = cmd->cs.cur;
  ko_CmdPushConstants2(cb, &pc);
  EXPECT_EQ(memcmp(cmd->push_constants + 16, values, 16), 0);
  EXPECT_TRUE(cmd->state.dirty & KO_CMD_DIRTY_SHADER_CONSTS);
  EXPECT_EQ(cmd->cs.cur, cur);
  EXPECT_EQ(cmd->cs.entry_count, before);
  // Reset releases the push set's copy and layout.
  vk_common_ResetCommandBuffer(cb, 0);
  // One host allocation fewer than before: the push set's copy.
  EXPECT_EQ(host.live, live - 1);
  EXPECT_EQ(cmd->state.descriptors[0].push_set.layout, nullptr);
}

} // namespace

} // namespace bind_test
