/*
 * Checks that older Vulkan commands reach the newer dispatch-table hooks with their arguments
 * translated as expected. The fixture installs hooks that copy what they are given into one
 * file-wide recorder, and each test calls a common entry point and then reads that recorder. The
 * recorder is cleared once per test, not between calls, so an expectation speaks only for the
 * latest call that wrote the field.
 */
#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_image.h"

namespace cmd_forward_test {

namespace {

// The newer form each older command reached, as the driver saw it.
struct seen {
  uint32_t regions = 0;
  VkDeviceSize first_size = 0, index_size = 0;
  uint32_t base[3] = {}, groups[3] = {};
  VkShaderStageFlags stages = 0;
  // Starts as a non-null dummy, so the later nullptr expectation passes only if the
  // end-render-pass hook ran and stored a real chain pointer.
  const void *end_chain = reinterpret_cast<const void *>(1);
  VkDeviceAddressRangeKHR range = {};
  VkAddressCommandFlagsKHR flags = 0;
  VkStridedDeviceAddressRangeKHR strided = {};
};
// Lives at namespace scope because the hooks are plain function pointers: their lambdas cannot
// capture the fixture.
seen s;

class Forwarding : public DeviceFixture {
protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    s = {};
    // The hooks go in after the base SetUp, since that is what initialises the device holding this
    // table.
    auto &d = device.dispatch_table;
    d.CmdCopyBuffer2 = [](VkCommandBuffer, const VkCopyBufferInfo2 *i) {
      s.regions = i->regionCount;
      s.first_size = i->pRegions[0].size;
      // Looks at the last region, index 19 for a count of 20, to show that the conversion reached
      // the end of the array. It needs at least one region.
      EXPECT_EQ(i->pRegions[i->regionCount - 1].sType, VK_STRUCTURE_TYPE_BUFFER_COPY_2);
    };
    d.CmdBindIndexBuffer2 = [](VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize size, VkIndexType) {
      s.index_size = size;
    };
    d.CmdDispatchBase = [](VkCommandBuffer, uint32_t bx, uint32_t by, uint32_t bz, uint32_t x, uint32_t y, uint32_t z) {
      s.base[0] = bx, s.base[1] = by, s.base[2] = bz, s.groups[0] = x, s.groups[1] = y, s.groups[2] = z;
    };
    d.CmdBindDescriptorSets2 = [](VkCommandBuffer, const VkBindDescriptorSetsInfo *i) { s.stages = i->stageFlags; };
    d.CmdEndRenderPass2 = [](VkCommandBuffer, const VkSubpassEndInfo *e) {
      EXPECT_EQ(e->sType, VK_STRUCTURE_TYPE_SUBPASS_END_INFO);
      s.end_chain = e->pNext;
    };
    d.CmdBindIndexBuffer3KHR = [](VkCommandBuffer, const VkBindIndexBuffer3InfoKHR *i) {
      s.range = i->addressRange;
      s.flags = i->addressFlags;
    };
    d.CmdDrawIndirect2KHR = [](VkCommandBuffer, const VkDrawIndirect2InfoKHR *i) { s.strided = i->addressRange; };
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
    buffer.base.type = VK_OBJECT_TYPE_BUFFER;
    buffer.size = 4096;
    buffer.device_address = 0x100000;
    buffer.address_flags = 0x4;
  }
  VkBuffer buf() { return reinterpret_cast<VkBuffer>(&buffer); }

  VkCommandBuffer cb = VK_NULL_HANDLE;
  vk_buffer buffer = {};
};

TEST_F(Forwarding, OlderFormsReachTheNewerOnes) {
  for (uint32_t n : {1u, 8u, 9u, 20u}) {
    std::vector<VkBufferCopy> regions(n, VkBufferCopy{0, 16, 64});
    vk_common_CmdCopyBuffer(cb, buf(), buf(), n, regions.data());
    EXPECT_EQ(s.regions, n);
    EXPECT_EQ(s.first_size, 64u);
  }
  vk_common_CmdBindIndexBuffer(cb, buf(), 64, VK_INDEX_TYPE_UINT16);
  // The old command has no size parameter, so the newer one must be told to use the whole buffer.
  EXPECT_EQ(s.index_size, VK_WHOLE_SIZE);
  vk_common_CmdDispatch(cb, 3, 4, 5);
  // The OR is zero only when all three base values are zero.
  EXPECT_EQ(s.base[0] | s.base[1] | s.base[2], 0u);
  EXPECT_EQ(s.groups[2], 5u);
  vk_common_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0, 0, nullptr, 0, nullptr);
  // 0xdf is the five classic graphics stages (0x1f) plus task (0x40) and mesh (0x80). The compute
  // bit, 0x20, is left out.
  EXPECT_EQ(s.stages, 0xdfu);
  vk_common_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, VK_NULL_HANDLE, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(s.stages, 0x20u);
  vk_common_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, VK_NULL_HANDLE, 0, 0, nullptr, 0,
                                  nullptr);
  // The six ray tracing stages, raygen 0x100 through callable 0x2000, add up to 0x3f00.
  EXPECT_EQ(s.stages, 0x3f00u);
  vk_common_CmdEndRenderPass(cb);
  EXPECT_EQ(s.end_chain, nullptr);
}

TEST_F(Forwarding, BufferFormsBecomeAddressRanges) {
  vk_common_CmdBindIndexBuffer2(cb, buf(), 256, VK_WHOLE_SIZE, VK_INDEX_TYPE_UINT32);
  EXPECT_EQ(s.range.address, 0x100100u);
  EXPECT_EQ(s.range.size, 4096u - 256u) << "the rest of the buffer";
  EXPECT_EQ(s.flags, 0x4u);
  // With a null buffer the offset 256 and the size 100 are both dropped, and the range and flags
  // come out as zero.
  vk_common_CmdBindIndexBuffer2(cb, VK_NULL_HANDLE, 256, 100, VK_INDEX_TYPE_UINT32);
  EXPECT_EQ(s.range.address, 0u);
  EXPECT_EQ(s.range.size, 0u);
  EXPECT_EQ(s.flags, 0u);
  // Offset 16 gives address 0x100000 + 16 and size 4096 - 16 = 4080. The range runs to the end of
  // the buffer and is not narrowed to the 2 * 32 bytes the draws span.
  vk_common_CmdDrawIndirect(cb, buf(), 16, 2, 32);
  EXPECT_EQ(s.strided.address, 0x100010u);
  EXPECT_EQ(s.strided.size, 4080u);
  EXPECT_EQ(s.strided.stride, 32u);
}

} // namespace

} // namespace cmd_forward_test
