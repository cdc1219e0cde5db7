// The common part of every command buffer and its state machine, and the
// command pool that recycles freed buffers per level.
#pragma once

#include "util/list.h"
#include "vulkan/runtime/vk_cmd_queue.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_render_pass.h"
#include "vulkan/runtime/vk_meta_object_list.h"
#include "vulkan/runtime/vk_object.h"

struct vk_command_buffer;
struct vk_command_pool;

enum vk_command_buffer_state : uint32_t {
  VK_COMMAND_BUFFER_STATE_INVALID = 0,
  VK_COMMAND_BUFFER_STATE_INITIAL = 1,
  VK_COMMAND_BUFFER_STATE_RECORDING = 2,
  VK_COMMAND_BUFFER_STATE_EXECUTABLE = 3,
  VK_COMMAND_BUFFER_STATE_PENDING = 4,
};

// The driver's hooks.
struct vk_command_buffer_ops {
  // Allocates a driver command buffer, calls vk_command_buffer_init.
  VkResult (*create)(vk_command_pool *pool, VkCommandBufferLevel level, vk_command_buffer **out);
  // Returns the buffer to the initial state; calls vk_command_buffer_reset.
  // Null: the pool never recycles.
  void (*reset)(vk_command_buffer *cmd, VkCommandBufferResetFlags flags);
  // Calls vk_command_buffer_finish and frees the memory.
  void (*destroy)(vk_command_buffer *cmd);
};

struct vk_command_pool {
  vk_object_base base;
  VkCommandPoolCreateFlags create_flags;
  uint32_t queue_family;
  VkAllocationCallbacks alloc;
  const vk_command_buffer_ops *ops;
  bool recycle;
  list_head live_buffers;
  list_head free_lists[2]; // by level: primary, secondary
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_command_pool, base, VkCommandPool, VK_OBJECT_TYPE_COMMAND_POOL)

struct vk_command_buffer {
  vk_object_base base;
  vk_command_pool *pool;
  VkCommandBufferLevel level;
  const vk_command_buffer_ops *ops;
  uint32_t state; // vk_command_buffer_state
  // The first error recorded; returned by vkEndCommandBuffer.
  VkResult recorded_error;
  list_head pool_link;
  vk_cmd_queue command_list;
  vk_meta_object_list meta_objects;
  vk_label_stack labels;
  // Graphics state set while recording; the driver points its vertex-input
  // and sample-location storage into its own command buffer.
  vk_dynamic_graphics_state dynamic_state;
  // The common render pass being recorded, if any.
  vk_render_pass_pass_state pass_state;
  // Stages (VkShaderStageFlagBits) whose shaders come from bound common pipelines.
  uint32_t bound_shader_stages;
};

VK_DEFINE_HANDLE_CASTS(vk_command_buffer, base, VkCommandBuffer, VK_OBJECT_TYPE_COMMAND_BUFFER)

VkResult vk_command_buffer_init(vk_command_pool *pool, vk_command_buffer *cmd, const vk_command_buffer_ops *ops,
                                VkCommandBufferLevel level);
void vk_command_buffer_reset(vk_command_buffer *cmd);
void vk_command_buffer_begin(vk_command_buffer *cmd, const VkCommandBufferBeginInfo *info);
VkResult vk_command_buffer_end(vk_command_buffer *cmd);
void vk_command_buffer_finish(vk_command_buffer *cmd);
void vk_command_buffer_recycle(vk_command_buffer *cmd);

// Keeps the first error; later ones do not replace it.
static inline VkResult vk_command_buffer_set_error(vk_command_buffer *cmd, VkResult error) {
  if (cmd->recorded_error == VK_SUCCESS) cmd->recorded_error = error;
  return error;
}
