// Label commands of queues and command buffers, and the label stacks that
// messages about those objects carry.
#include "vulkan/runtime/tests/device_fixture.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_log.h"

namespace labels_test {

namespace {

using Labels = DeviceFixture;

// The empty braces zero the colour; these tests tell labels apart by name only.
VkDebugUtilsLabelEXT label(const char *name) { return {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, name, {}}; }

TEST_F(Labels, QueueLabelsTravelWithMessagesAboutTheQueue) {
  vk_queue *q = &queues[0];
  q->base.client_visible = true;
  VkDebugUtilsLabelEXT frame = label("frame"), a = label("a"), b = label("b");
  vk_common_QueueBeginDebugUtilsLabelEXT(queue(0), &frame);
  vk_common_QueueInsertDebugUtilsLabelEXT(queue(0), &a);
  vk_common_QueueInsertDebugUtilsLabelEXT(queue(0), &b); // replaces the inserted "a"
  // Drops whatever was logged before, so that the size check counts just the message that follows.
  messages.clear();
  vk_logw_obj(q, "about the queue");
  ASSERT_EQ(messages.size(), 1u);
  // Begin pushed "frame", the first insert put "a" on top, and the second took "a" off before
  // adding "b". An inserted label lasts only until the next label command.
  EXPECT_EQ(messages[0].queue_labels, (std::vector<std::string>{"frame", "b"}));
  EXPECT_TRUE(messages[0].cmd_labels.empty());

  vk_common_QueueEndDebugUtilsLabelEXT(queue(0)); // drops "b" and ends "frame"
  messages.clear();
  vk_logw_obj(q, "no labels left");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].queue_labels.empty());
}

// Debug-marker and debug-utils commands are mixed on purpose: both work on the same label stack of
// the command buffer, so one kind can end what the other began.
TEST_F(Labels, CommandBufferLabelsAndMarkers) {
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer cb;
  ASSERT_EQ(vk_common_AllocateCommandBuffers(dev, &ai, &cb), VK_SUCCESS);
  vk_command_buffer *cmd = vk_command_buffer_from_handle(cb);
  cmd->base.client_visible = true;

  VkDebugMarkerMarkerInfoEXT marker = {VK_STRUCTURE_TYPE_DEBUG_MARKER_MARKER_INFO_EXT, nullptr, "pass", {1, 0, 0, 1}};
  vk_common_CmdDebugMarkerBeginEXT(cb, &marker);
  VkDebugUtilsLabelEXT draw = label("draw");
  vk_common_CmdInsertDebugUtilsLabelEXT(cb, &draw);
  messages.clear();
  vk_logw_obj(cmd, "about the command buffer");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].cmd_labels, (std::vector<std::string>{"pass", "draw"}));
  // The marker's colour has to be carried over into the label along with its name.
  EXPECT_EQ(vk_label_stack_data(&cmd->labels)[0].color[0], 1.0f);

  // Begin, Insert, Insert, End leaves nothing; Insert then Begin keeps only the begun label.
  vk_common_CmdEndDebugUtilsLabelEXT(cb);
  // One End removes two entries here: the inserted "draw" on top and then "pass", which was begun
  // beneath it.
  EXPECT_EQ(vk_label_stack_size(&cmd->labels), 0u);
  vk_common_CmdInsertDebugUtilsLabelEXT(cb, &draw);
  vk_common_CmdDebugMarkerBeginEXT(cb, &marker);
  ASSERT_EQ(vk_label_stack_size(&cmd->labels), 1u);
  EXPECT_STREQ(vk_label_stack_data(&cmd->labels)[0].pLabelName, "pass");
  // Ends the label begun last, so the command buffer is freed with no label open.
  vk_common_CmdDebugMarkerEndEXT(cb);
  vk_common_FreeCommandBuffers(dev, pool, 1, &cb);
}

} // namespace

} // namespace labels_test
