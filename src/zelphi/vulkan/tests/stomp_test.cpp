// The stale-register stomper: which registers its streams write for a range
// and flags, the malformed range, and the call at the start of every primary
// command buffer, run on the simulated GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko_cmd_decode.h"
#include "ko_gpu_fixture.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_stomp.h"

namespace stomp_test {

namespace {

class KoStomp : public KoGpu {
protected:
  void TearDown() override {
    KoGpu::TearDown();
    unsetenv("KO_DEBUG_STALE_REGS_RANGE");
    unsetenv("KO_DEBUG_STALE_REGS_FLAGS");
  }

  void open_with(const char *gpu, const char *range, const char *flags) {
    close_device();
    if (instance) ko_DestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    setenv("KO_DEBUG_STALE_REGS_RANGE", range, 1);
    if (flags)
      setenv("KO_DEBUG_STALE_REGS_FLAGS", flags, 1);
    else
      unsetenv("KO_DEBUG_STALE_REGS_FLAGS");
    open_instance(gpu);
    ASSERT_EQ(create_device(), VK_SUCCESS);
  }

  // The registers a stream writes; every packet must be one 0xffffffff.
  static std::vector<uint32_t> stomped(const ko_cs *cs) {
    std::vector<uint32_t> regs;
    for (const auto &p : decode_stream(cs)) {
      EXPECT_EQ(p.type, 4u);
      EXPECT_EQ(p.payload, std::vector<uint32_t>{0xffffffff});
      regs.push_back(p.code);
    }
    return regs;
  }
};

TEST_F(KoStomp, SelectedRegisters) {
  open_with("740", "a800,a8ff", nullptr);
  ASSERT_NE(dev->cmdbuf_stomp_cs, nullptr);
  EXPECT_EQ(dev->rp_stomp_cs, nullptr);
  std::vector<uint32_t> expect = {0xa82d, 0xa82f, 0xa868};
  for (uint32_t r = 0xa8a0; r <= 0xa8af; r++) expect.push_back(r);
  EXPECT_EQ(stomped(dev->cmdbuf_stomp_cs), expect);

  // Inverse: every listed register outside the range, none of the
  // never-stomped ones.
  open_with("740", "a800,a8ff", "inverse,cmdbuf");
  auto regs = stomped(dev->cmdbuf_stomp_cs);
  EXPECT_EQ(regs.size(), 87u);
  for (uint32_t r : regs) {
    EXPECT_FALSE(r >= 0xa800 && r <= 0xa8ff) << std::hex << r;
    EXPECT_FALSE(r >= 0xc02 && r <= 0xd08) << std::hex << r;
    EXPECT_NE(r, 0xa9c5u);
    EXPECT_NE(r, 0xaa01u);
  }

  // Everything on A6XX's render-pass lists but the never-stomped registers.
  open_with("618", "0,ffff", "renderpass");
  EXPECT_EQ(dev->cmdbuf_stomp_cs, nullptr);
  ASSERT_NE(dev->rp_stomp_cs, nullptr);
  regs = stomped(dev->rp_stomp_cs);
  EXPECT_EQ(regs.size(), 864u + 51u + 61u - 8u);
  for (uint32_t never : {0x8870u, 0xa983u, 0xa984u, 0xb800u, 0xb801u, 0xb802u, 0xb803u, 0xbb10u})
    EXPECT_EQ(std::count(regs.begin(), regs.end(), never), 0) << std::hex << never;

  // A first value past the last selects nothing, or with inverse everything
  // listed that may be stomped.
  open_with("740", "a8ff,a800", nullptr);
  EXPECT_TRUE(stomped(dev->cmdbuf_stomp_cs).empty());
  open_with("740", "a8ff,a800", "inverse,cmdbuf");
  EXPECT_EQ(stomped(dev->cmdbuf_stomp_cs).size(), 106u);
}

TEST_F(KoStomp, MalformedRange) {
  std::vector<std::string> log;
  LogCapture capture;
  capture.install(&log);
  open_with("740", "a800", nullptr);
  capture.remove();
  EXPECT_TRUE(any_contains(log, "Incorrect KO_DEBUG_STALE_REGS_RANGE"));
  EXPECT_EQ(dev->cmdbuf_stomp_cs, nullptr);
  EXPECT_EQ(dev->rp_stomp_cs, nullptr);
}

// Every primary calls the stream at its start; the simulated command
// processor runs it and finds every header well formed.
TEST_F(KoStomp, PrimaryCommandBuffersCallIt) {
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open_with(gpu, "0,ffff", nullptr);
    VkDevice h = ko_device_to_handle(dev);
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool pool;
    ASSERT_EQ(dev->vk.dispatch_table.CreateCommandPool(h, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer cb;
    ASSERT_EQ(dev->vk.dispatch_table.AllocateCommandBuffers(h, &ai, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(dev->vk.dispatch_table.BeginCommandBuffer(cb, &bi), VK_SUCCESS);
    ASSERT_EQ(dev->vk.dispatch_table.EndCommandBuffer(cb), VK_SUCCESS);
    const ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(cb);
    std::vector<ko_cs_entry> entries(cmd->cs.entries, cmd->cs.entries + cmd->cs.entry_count);
    ombrel_kgsl_submission *s = run(entries);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << s->fault;
    size_t stomps = 0;
    for (size_t i = 0; i < s->packet_count; i++)
      if (s->packets[i].depth == 2 && s->packets[i].type == 4 && s->packets[i].payload[0] == 0xffffffff) stomps++;
    EXPECT_EQ(stomps, stomped(dev->cmdbuf_stomp_cs).size());
    EXPECT_GT(stomps, 0u);
    ombrel_kgsl_submission_free(s);
    dev->vk.dispatch_table.DestroyCommandPool(h, pool, nullptr);
  }
}

} // namespace

} // namespace stomp_test
