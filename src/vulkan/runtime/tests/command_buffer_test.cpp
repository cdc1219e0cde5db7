/*
 * Follows command buffers through their life in a pool: allocation, recording, reset, freeing into
 * the recycling lists, trimming, and an allocation that fails part way. The tests drive the common
 * entry points and then read the pool's lists, the buffer's state, and the reset counter and flags
 * that the fake driver keeps. Buffers still live at the end of a test are left to the pool's
 * destruction in the fixture's teardown.
 */
#include "vulkan/runtime/tests/device_fixture.h"

namespace command_buffer_test {

// The cast holds because the runtime's struct is the first member of the fake one. Use it only on
// buffers made by fake::cmd_ops.
static fake::command_buffer *drv(VkCommandBuffer h) {
  return reinterpret_cast<fake::command_buffer *>(vk_command_buffer_from_handle(h));
}

class CommandPool : public DeviceFixture {
protected:
  // A count of zero is expected to succeed and gives an empty vector. The pool owns the buffers,
  // so callers need not free them.
  std::vector<VkCommandBuffer> allocate(VkCommandBufferLevel level, uint32_t count) {
    std::vector<VkCommandBuffer> out(count);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool, level, count};
    EXPECT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, out.data()), VK_SUCCESS);
    return out;
  }
  vk_command_pool *p() { return vk_command_pool_from_handle(pool); }
};

TEST_F(CommandPool, RecycledBuffersComeBackClean) {
  EXPECT_TRUE(p()->recycle);
  EXPECT_TRUE(allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, 0).empty());

  VkCommandBuffer cb = allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1)[0];
  vk_command_buffer *cmd = vk_command_buffer_from_handle(cb);
  // The name, the open label and the recorded error are all left on the buffer on purpose, so the
  // checks after reuse can show that recycling wiped each of them.
  VkDebugUtilsObjectNameInfoEXT name = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT, nullptr,
                                        VK_OBJECT_TYPE_COMMAND_BUFFER, reinterpret_cast<uint64_t>(cb), "cb"};
  ASSERT_EQ(vk_common_SetDebugUtilsObjectNameEXT(dev, &name), VK_SUCCESS);
  ASSERT_NE(cmd->base.debug_name, nullptr);
  VkDebugUtilsLabelEXT label = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "pass", {}};
  vk_command_buffer_begin(cmd, nullptr);
  vk_label_stack_begin(&cmd->labels, &label);
  vk_command_buffer_set_error(cmd, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  vk_command_buffer_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(vk_command_buffer_end(cmd), VK_ERROR_OUT_OF_DEVICE_MEMORY) << "the first error wins";
  EXPECT_EQ(cmd->state, VK_COMMAND_BUFFER_STATE_INVALID);

  vk_common_FreeCommandBuffers(dev, pool, 1, &cb);
  // Freeing into a recycling pool resets the buffer rather than destroying it, which is why cmd
  // and cb can still be read here.
  EXPECT_EQ(drv(cb)->last_reset_flags, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
  EXPECT_FALSE(cmd->base.client_visible);

  // A secondary request never gets the freed primary.
  VkCommandBuffer sec = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1)[0];
  EXPECT_NE(sec, cb);
  VkCommandBuffer again = allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1)[0];
  EXPECT_EQ(again, cb) << "the freed buffer is reused";
  EXPECT_EQ(cmd->state, VK_COMMAND_BUFFER_STATE_INITIAL);
  EXPECT_EQ(cmd->recorded_error, VK_SUCCESS);
  EXPECT_EQ(cmd->base.debug_name, nullptr);
  EXPECT_EQ(vk_label_stack_size(&cmd->labels), 0u);
  EXPECT_TRUE(cmd->base.client_visible);
}

TEST_F(CommandPool, BeginResetsOnlyBuffersThatAreNotInitial) {
  VkCommandBuffer cb = allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1)[0];
  vk_command_buffer *cmd = vk_command_buffer_from_handle(cb);
  vk_command_buffer_begin(cmd, nullptr);
  // A fresh buffer is already in the initial state, so begin has no need of the driver's reset
  // hook.
  EXPECT_EQ(drv(cb)->resets, 0);
  EXPECT_EQ(vk_command_buffer_end(cmd), VK_SUCCESS);
  EXPECT_EQ(cmd->state, VK_COMMAND_BUFFER_STATE_EXECUTABLE);
  // Fills the field with ones, so the zero expected below can only come from the hook being called
  // with no flags.
  drv(cb)->last_reset_flags = ~0u;
  vk_command_buffer_begin(cmd, nullptr);
  EXPECT_EQ(drv(cb)->resets, 1);
  EXPECT_EQ(drv(cb)->last_reset_flags, 0u);
  EXPECT_EQ(cmd->state, VK_COMMAND_BUFFER_STATE_RECORDING);

  // The first call finds the buffer recording and resets it; the second finds it initial and must
  // not reach the hook.
  EXPECT_EQ(vk_common_ResetCommandBuffer(cb, 0), VK_SUCCESS);
  EXPECT_EQ(drv(cb)->resets, 2);
  EXPECT_EQ(vk_common_ResetCommandBuffer(cb, 0), VK_SUCCESS);
  EXPECT_EQ(drv(cb)->resets, 2) << "an initial buffer is left alone";
}

TEST_F(CommandPool, ResetTrimAndDestroy) {
  auto live = allocate(VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2);
  auto freed = allocate(VK_COMMAND_BUFFER_LEVEL_SECONDARY, 2);
  for (VkCommandBuffer cb : live) vk_command_buffer_begin(vk_command_buffer_from_handle(cb), nullptr);
  ASSERT_EQ(vk_common_ResetCommandPool(dev, pool, ~0u), VK_SUCCESS);
  for (VkCommandBuffer cb : live) {
    EXPECT_EQ(drv(cb)->last_reset_flags, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT) << "only that bit passes";
    EXPECT_EQ(vk_command_buffer_from_handle(cb)->state, VK_COMMAND_BUFFER_STATE_INITIAL);
  }
  vk_common_FreeCommandBuffers(dev, pool, 2, freed.data());
  // The free lists are indexed by level, and 1 is the secondary level.
  EXPECT_EQ(list_length(&p()->free_lists[1]), 2u);
  // Trimming gives up the parked secondaries but must leave the two live primaries alone.
  vk_common_TrimCommandPool(dev, pool, 0);
  EXPECT_TRUE(list_is_empty(&p()->free_lists[1]));
  EXPECT_EQ(list_length(&p()->live_buffers), 2u);
  // Destroying the pool destroys live buffers too (the allocator's count in
  // the fixture's teardown checks that nothing is left).
}

TEST_F(CommandPool, FailedAllocationLeavesNothing) {
  static int creates;
  // Static because the device keeps a pointer to this table until the fixture's teardown, after
  // the test body has returned. The null entry is the reset hook.
  static const vk_command_buffer_ops failing = {
      [](vk_command_pool *pool, VkCommandBufferLevel level, vk_command_buffer **out) {
        // The third of four creations fails, so two finished buffers have to be undone.
        if (++creates == 3) return VK_ERROR_OUT_OF_HOST_MEMORY;
        return fake::cmd_ops.create(pool, level, out);
      },
      nullptr, fake::cmd_ops.destroy};
  // The counter is static and would keep its old value if the test were repeated in one process.
  creates = 0;
  device.command_buffer_ops = &failing;
  VkCommandPool p2;
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
  ASSERT_EQ(vk_common_CreateCommandPool(dev, &pi, nullptr, &p2), VK_SUCCESS);
  EXPECT_FALSE(vk_command_pool_from_handle(p2)->recycle) << "no reset hook, no recycling";
  VkCommandBuffer out[4];
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, p2,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 4};
  EXPECT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, out), VK_ERROR_OUT_OF_HOST_MEMORY);
  // Every output handle must be null, including the two whose creation had succeeded.
  for (VkCommandBuffer cb : out) EXPECT_EQ(cb, VK_NULL_HANDLE);
  EXPECT_TRUE(list_is_empty(&vk_command_pool_from_handle(p2)->live_buffers));
  vk_common_DestroyCommandPool(dev, p2, nullptr);
}

} // namespace command_buffer_test
