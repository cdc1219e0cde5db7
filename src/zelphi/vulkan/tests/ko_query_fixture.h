// Query pools on a device of the simulated GPU: pools made through the
// driver's entry points, their CPU slots, host-visible buffers, and the
// command buffer's streams run on the simulated command processor.
#pragma once

#include <cstring>
#include <vector>

#include "ko_compute_fixture.h"
#include "zelphi/vulkan/ko_query.h"
#include "zelphi/vulkan/ko_render_pass.h"

class KoQuery : public KoCompute {
protected:
  // The device check comes first because d() and h() go through `dev`, which is null if none was
  // opened. Each buffer is destroyed before the memory it is bound to.
  void TearDown() override {
    if (dev) {
      for (VkQueryPool p : pools) d().DestroyQueryPool(h(), p, nullptr);
      for (auto &[b, m] : buffers) {
        ko_DestroyBuffer(h(), b, nullptr);
        d().FreeMemory(h(), m, nullptr);
      }
    }
    pools.clear();
    buffers.clear();
    // The wait limit is shared by the whole process, so it is put back to 5 seconds here in case a
    // test shortened it.
    ko_query_wait_limit_ns.store(5000000000ull);
    KoCompute::TearDown();
  }

  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice h() const { return ko_device_to_handle(dev); }
  VkCommandBuffer cb() const { return ko_cmd_buffer_to_handle(cmd); }

  // Returns the result unchecked, for tests that expect creation to fail. Only a pool that was
  // really created is recorded for TearDown; pool() is the variant that expects success.
  VkResult try_pool(VkQueryType type, uint32_t count, VkQueryPool *out, VkQueryPipelineStatisticFlags stats = 0,
                    const void *chain = nullptr) {
    VkQueryPoolCreateInfo ci = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, chain, 0, type, count, stats};
    const VkResult r = d().CreateQueryPool(h(), &ci, nullptr, out);
    if (r == VK_SUCCESS) pools.push_back(*out);
    return r;
  }
  ko_query_pool *pool(VkQueryType type, uint32_t count, VkQueryPipelineStatisticFlags stats = 0,
                      const void *chain = nullptr) {
    VkQueryPool p = VK_NULL_HANDLE;
    EXPECT_EQ(try_pool(type, count, &p, stats, chain), VK_SUCCESS);
    return ko_query_pool_from_handle(p);
  }
  static VkQueryPool hp(ko_query_pool *p) { return ko_query_pool_to_handle(p); }

  // `offset` is in bytes and should be a multiple of 8: offset 24 is the slot's fourth 64-bit
  // word. The reference lets a test write a slot as well as read it.
  static uint64_t &word(ko_query_pool *p, uint32_t query, uint32_t offset) {
    return ko_query_slot(p, query)[offset / 8];
  }

  VkResult results(ko_query_pool *p, uint32_t first, uint32_t count, void *data, size_t stride,
                   VkQueryResultFlags flags) {
    // The data size passed is stride * count, so 3 queries at a stride of 16 need 48 bytes at
    // `data`.
    return d().GetQueryPoolResults(h(), hp(p), first, count, stride * count, data, stride, flags);
  }

  // A host-visible buffer bound to its own memory, and its mapping.
  uint8_t *host_buffer(uint64_t size, VkBuffer *out) {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateBuffer(h(), &bi, nullptr, &b), VK_SUCCESS);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, host_visible_type()};
    VkDeviceMemory m = VK_NULL_HANDLE;
    EXPECT_EQ(d().AllocateMemory(h(), &ai, nullptr, &m), VK_SUCCESS);
    VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, b, m, 0};
    EXPECT_EQ(ko_BindBufferMemory2(h(), 1, &bind), VK_SUCCESS);
    void *map = nullptr;
    EXPECT_EQ(d().MapMemory(h(), m, 0, size, 0, &map), VK_SUCCESS);
    // The memory stays mapped until TearDown frees it, which also unmaps it, so the returned
    // pointer must not be used after that.
    buffers.push_back({b, m});
    *out = b;
    return static_cast<uint8_t *>(map);
  }

  // Runs what the primary stream holds and returns the submission.
  ombrel_kgsl_submission *run_cs() {
    // The stream is ended first so that the packets recorded last are part of its entries. The
    // caller frees the returned submission, as run_ok() does.
    ko_cs_end(&cmd->cs);
    std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
    return run(entries);
  }
  void run_ok() {
    ombrel_kgsl_submission *s = run_cs();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    ombrel_kgsl_submission_free(s);
  }

  // Records as if inside a subpass with this view mask.
  void enter_pass(uint32_t view_mask = 0) {
    // The command buffer keeps pointers to this member, so it has to outlive the recording. A
    // later call overwrites the same object and so changes the mask seen through pointers set
    // earlier. A mask of 0x5 stands for views 0 and 2.
    subpass = {};
    subpass.view_mask = view_mask;
    cmd->state.pass = &subpass;
    cmd->state.subpass = &subpass;
  }

  // Ends the stream before decoding it, so call this once recording into `cs` is done.
  static std::vector<DecodedPacket> of(ko_cs *cs) {
    ko_cs_end(cs);
    return decode_stream(cs);
  }
  static std::vector<DecodedPacket> only(const std::vector<DecodedPacket> &p, uint32_t opcode) {
    std::vector<DecodedPacket> out;
    for (const auto &x : p)
      if (x.type == 7 && x.code == opcode) out.push_back(x);
    return out;
  }
  // Joins two payload words, low half first: 0x1000 followed by 0x3 gives 0x300001000. Word at + 1
  // must exist.
  static uint64_t addr(const DecodedPacket &p, size_t at) { return p.payload[at] | uint64_t(p.payload[at + 1]) << 32; }

  std::vector<VkQueryPool> pools;
  std::vector<std::pair<VkBuffer, VkDeviceMemory>> buffers;
  ko_subpass subpass = {};
};
