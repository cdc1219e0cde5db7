/*
 * Carries the command buffer lifecycle and the default pool entry points built on it. A pool keeps
 * each buffer on one of three lists through the same pool_link: live, freed primary or freed
 * secondary. Allocation takes from the free list of the requested level first and calls the
 * driver's create hook only when it is empty; freeing either resets and parks a buffer or destroys
 * it. State runs from initial through recording to executable, or to invalid if an error was
 * recorded, and a reset brings it back to initial.
 */
#include "vulkan/runtime/vk_command_buffer.h"

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"

VkResult vk_command_buffer_init(vk_command_pool *pool, vk_command_buffer *cmd, const vk_command_buffer_ops *ops,
                                VkCommandBufferLevel level) {
  // Leaves command_list.ctx null, which reset and finish test before they free the queue.
  memset(cmd, 0, sizeof(*cmd));
  vk_object_base_init(pool->base.device, &cmd->base, VK_OBJECT_TYPE_COMMAND_BUFFER);
  cmd->pool = pool;
  cmd->level = level;
  cmd->ops = ops;
  cmd->state = VK_COMMAND_BUFFER_STATE_INITIAL;
  cmd->recorded_error = VK_SUCCESS;
  list_inithead(&cmd->command_list.cmds);
  vk_meta_object_list_init(&cmd->meta_objects);
  vk_label_stack_init(&cmd->labels);
  vk_dynamic_graphics_state_init(&cmd->dynamic_state);
  // The new buffer is on the live list from here on, so destroying the pool also destroys buffers
  // that were not freed one by one.
  list_add(&cmd->pool_link, &pool->live_buffers);
  return VK_SUCCESS;
}

void vk_command_buffer_reset(vk_command_buffer *cmd) {
  cmd->state = VK_COMMAND_BUFFER_STATE_INITIAL;
  cmd->recorded_error = VK_SUCCESS;
  // A null ctx means the queue was not set up, so there is nothing to free or rebuild.
  if (cmd->command_list.ctx) {
    vk_free_queue(&cmd->command_list);
    vk_cmd_queue_init(&cmd->command_list);
  }
  vk_meta_object_list_reset(cmd->base.device, &cmd->meta_objects);
  vk_label_stack_reset(&cmd->labels);
  vk_dynamic_graphics_state_clear(&cmd->dynamic_state);
  vk_command_buffer_reset_render_pass(cmd);
}

void vk_command_buffer_begin(vk_command_buffer *cmd, const VkCommandBufferBeginInfo *info) {
  (void)info;
  // Beginning a buffer that was used before resets it implicitly, without asking for its resources
  // to be released.
  if (cmd->state != VK_COMMAND_BUFFER_STATE_INITIAL && cmd->ops->reset) cmd->ops->reset(cmd, 0);
  cmd->state = VK_COMMAND_BUFFER_STATE_RECORDING;
  // Cleared here because vk_command_buffer_reset leaves this mask alone.
  cmd->bound_shader_stages = 0;
}

VkResult vk_command_buffer_end(vk_command_buffer *cmd) {
  // Errors during recording are held back until this point, as vkCmd functions return nothing.
  VkResult result = cmd->recorded_error;
  cmd->state = result == VK_SUCCESS ? VK_COMMAND_BUFFER_STATE_EXECUTABLE : VK_COMMAND_BUFFER_STATE_INVALID;
  return result;
}

void vk_command_buffer_finish(vk_command_buffer *cmd) {
  list_del(&cmd->pool_link);
  // Leaves the link pointing at itself rather than at neighbours in the pool's list.
  list_inithead(&cmd->pool_link);
  if (cmd->command_list.ctx) vk_free_queue(&cmd->command_list);
  vk_label_stack_finish(&cmd->labels);
  vk_command_buffer_reset_render_pass(cmd);
  vk_meta_object_list_finish(cmd->base.device, &cmd->meta_objects);
  vk_object_base_finish(&cmd->base);
}

void vk_command_buffer_recycle(vk_command_buffer *cmd) {
  // Calls the hook without a null check, so callers must first have seen pool->recycle set.
  cmd->ops->reset(cmd, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
  vk_object_base_recycle(&cmd->base);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ResetCommandBuffer(VkCommandBuffer commandBuffer,
                                                            VkCommandBufferResetFlags flags) {
  VK_FROM_HANDLE(vk_command_buffer, cmd, commandBuffer);
  if (cmd->state != VK_COMMAND_BUFFER_STATE_INITIAL) cmd->ops->reset(cmd, flags);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_CmdExecuteCommands(VkCommandBuffer commandBuffer, uint32_t count,
                                                        const VkCommandBuffer *secondaries) {
  VK_FROM_HANDLE(vk_command_buffer, primary, commandBuffer);
  const vk_device_dispatch_table *disp = &primary->base.device->dispatch_table;
  for (uint32_t i = 0; i < count; i++) {
    VK_FROM_HANDLE(vk_command_buffer, secondary, secondaries[i]);
    // Replays the secondary's queued commands into the primary through the device's dispatch
    // table.
    vk_cmd_queue_execute(&secondary->command_list, commandBuffer, disp);
  }
}

// -- pools ------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateCommandPool(VkDevice _device, const VkCommandPoolCreateInfo *info,
                                                           const VkAllocationCallbacks *alloc, VkCommandPool *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  auto *pool = static_cast<vk_command_pool *>(
      vk_object_zalloc(device, alloc, sizeof(vk_command_pool), VK_OBJECT_TYPE_COMMAND_POOL));
  if (!pool) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  pool->create_flags = info->flags;
  pool->queue_family = info->queueFamilyIndex;
  pool->alloc = alloc ? *alloc : device->alloc;
  pool->ops = device->command_buffer_ops;
  // Only the common allocation function takes buffers from the free lists. With a driver's own
  // version parked buffers would pile up unused, so recycling also requires that function to be
  // installed, besides a reset hook.
  pool->recycle = device->dispatch_table.AllocateCommandBuffers == vk_common_AllocateCommandBuffers && pool->ops &&
                  pool->ops->reset;
  list_inithead(&pool->live_buffers);
  list_inithead(&pool->free_lists[0]);
  list_inithead(&pool->free_lists[1]);
  *out = vk_command_pool_to_handle(pool);
  return VK_SUCCESS;
}

static void destroy_list(list_head *list) {
  // The safe iterator is needed because destroy unlinks and frees the current entry.
  list_for_each_entry_safe(vk_command_buffer, cmd, list, pool_link) cmd->ops->destroy(cmd);
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyCommandPool(VkDevice _device, VkCommandPool commandPool,
                                                        const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_command_pool, pool, commandPool);
  if (!pool) return;
  destroy_list(&pool->live_buffers);
  destroy_list(&pool->free_lists[0]);
  destroy_list(&pool->free_lists[1]);
  vk_object_free(device, alloc, pool);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ResetCommandPool(VkDevice _device, VkCommandPool commandPool,
                                                          VkCommandPoolResetFlags flags) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_command_pool, pool, commandPool);
  // Parked buffers are skipped, since they were reset when they were freed.
  list_for_each_entry_safe(vk_command_buffer, cmd, &pool->live_buffers, pool_link) {
    // Goes through the dispatch table so that a driver's own ResetCommandBuffer is honoured. The
    // pool and buffer release flags are both bit 0, so the masked value passes straight through.
    VkResult result = device->dispatch_table.ResetCommandBuffer(
        vk_command_buffer_to_handle(cmd), flags & VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
    if (result != VK_SUCCESS) return result;
  }
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_TrimCommandPool(VkDevice, VkCommandPool commandPool, VkCommandPoolTrimFlags) {
  VK_FROM_HANDLE(vk_command_pool, pool, commandPool);
  // Only parked buffers are given up; live ones keep their handles and contents.
  destroy_list(&pool->free_lists[0]);
  destroy_list(&pool->free_lists[1]);
}

static void give_back(vk_command_pool *pool, vk_command_buffer *cmd) {
  if (pool->recycle) {
    vk_command_buffer_recycle(cmd);
    list_del(&cmd->pool_link);
    // The comparison gives index 0 for primary and 1 for secondary. Adding at the head means the
    // buffer freed last is reused first.
    list_add(&cmd->pool_link, &pool->free_lists[cmd->level == VK_COMMAND_BUFFER_LEVEL_SECONDARY]);
  } else {
    cmd->ops->destroy(cmd);
  }
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_AllocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo *info,
                                                                VkCommandBuffer *out) {
  VK_FROM_HANDLE(vk_command_pool, pool, info->commandPool);
  list_head *free_list = &pool->free_lists[info->level == VK_COMMAND_BUFFER_LEVEL_SECONDARY];
  for (uint32_t i = 0; i < info->commandBufferCount; i++) {
    vk_command_buffer *cmd;
    if (!list_is_empty(free_list)) {
      // No reset is needed, because give_back did it before parking the buffer.
      cmd = list_entry(free_list->next, vk_command_buffer, pool_link);
      list_del(&cmd->pool_link);
      list_addtail(&cmd->pool_link, &pool->live_buffers);
    } else {
      VkResult result = pool->ops->create(pool, info->level, &cmd);
      if (result != VK_SUCCESS) {
        // Undoes the buffers already handed out, newest first. If i is 2 of 4, out[1] and then
        // out[0] go back; if i is 0 the loop does not run. This must come before the next loop,
        // which overwrites all four handles with null.
        for (uint32_t j = i; j-- > 0;) give_back(pool, vk_command_buffer_from_handle(out[j]));
        for (uint32_t j = 0; j < info->commandBufferCount; j++) out[j] = VK_NULL_HANDLE;
        return result;
      }
    }
    cmd->level = info->level;
    out[i] = vk_command_buffer_to_handle(cmd);
  }
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_FreeCommandBuffers(VkDevice, VkCommandPool commandPool, uint32_t count,
                                                        const VkCommandBuffer *buffers) {
  VK_FROM_HANDLE(vk_command_pool, pool, commandPool);
  // Null handles are allowed in the array and skipped.
  for (uint32_t i = 0; i < count; i++)
    if (buffers[i]) give_back(pool, vk_command_buffer_from_handle(buffers[i]));
}
