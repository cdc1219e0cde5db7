// The synchronization commands of Vulkan 1.0 on top of their
// synchronization2 forms, through the device dispatch table.
#include "vulkan/runtime/vk_synchronization.h"

#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_semaphore.h"
#include "vulkan/runtime/vk_util.h"

namespace {

// Up to 8 elements on the stack, more on the heap.
template <typename T> struct stack_array {
  T local[8];
  T *data = local;
  // Call once before using data. A count of 0 to 8 keeps the local storage and cannot fail; 9 or
  // more allocates. Elements are not initialised, so callers must fill every one they pass on.
  bool init(uint32_t count) {
    if (count > 8) data = static_cast<T *>(malloc(sizeof(T) * count));
    return data != nullptr;
  }
  // After a failed init data is null, which free accepts, so callers can return early without any
  // cleanup.
  ~stack_array() {
    if (data != local) free(data);
  }
};

} // namespace

static vk_device *cmd_device(VkCommandBuffer commandBuffer) {
  return vk_command_buffer_from_handle(commandBuffer)->base.device;
}

// Moves the stage masks, which are given once for the whole call, into every barrier, because the
// newer structures carry stages per barrier. The pNext chains are passed along as they are.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdPipelineBarrier(
    VkCommandBuffer commandBuffer, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags dep_flags,
    uint32_t memory_count, const VkMemoryBarrier *memory, uint32_t buffer_count, const VkBufferMemoryBarrier *buffers,
    uint32_t image_count, const VkImageMemoryBarrier *images) {
  vk_device *device = cmd_device(commandBuffer);
  stack_array<VkMemoryBarrier2> m;
  stack_array<VkBufferMemoryBarrier2> b;
  stack_array<VkImageMemoryBarrier2> im;
  // One extra memory barrier is reserved only when all three counts are 0. With 2 buffer barriers
  // and nothing else this gives 0, since those already carry the stages.
  uint32_t mcount = memory_count ? memory_count : (buffer_count || image_count ? 0 : 1);
  if (!m.init(mcount) || !b.init(buffer_count) || !im.init(image_count)) {
    // The command returns no result, so the failure is recorded on the command buffer.
    vk_command_buffer_set_error(vk_command_buffer_from_handle(commandBuffer), VK_ERROR_OUT_OF_HOST_MEMORY);
    return;
  }
  for (uint32_t i = 0; i < memory_count; i++)
    m.data[i] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, memory[i].pNext, src, memory[i].srcAccessMask, dst,
                 memory[i].dstAccessMask};
  // No barrier at all still carries the execution dependency.
  if (mcount && !memory_count) m.data[0] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, src, 0, dst, 0};
  for (uint32_t i = 0; i < buffer_count; i++) {
    const VkBufferMemoryBarrier &x = buffers[i];
    b.data[i] = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2, x.pNext, src, x.srcAccessMask, dst, x.dstAccessMask,
                 x.srcQueueFamilyIndex, x.dstQueueFamilyIndex, x.buffer, x.offset, x.size};
  }
  for (uint32_t i = 0; i < image_count; i++) {
    const VkImageMemoryBarrier &x = images[i];
    im.data[i] = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2, x.pNext, src, x.srcAccessMask, dst, x.dstAccessMask,
                  x.oldLayout, x.newLayout, x.srcQueueFamilyIndex, x.dstQueueFamilyIndex, x.image, x.subresourceRange};
  }
  // The structure points into the temporary arrays, which are released when this function returns.
  VkDependencyInfo info = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, dep_flags, mcount, m.data, buffer_count,
                           b.data, image_count, im.data};
  device->dispatch_table.CmdPipelineBarrier2(commandBuffer, &info);
}

// The newer form takes its stages from a dependency, so the mask is wrapped in a memory barrier
// without any access. Source and destination are the same stages: the event orders only execution,
// and memory access is left to the barrier issued by vk_common_CmdWaitEvents, which must describe
// the same dependency.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdSetEvent(VkCommandBuffer commandBuffer, VkEvent event,
                                                 VkPipelineStageFlags stage_mask) {
  VkMemoryBarrier2 barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, stage_mask, 0, stage_mask, 0};
  VkDependencyInfo info = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &barrier, 0, nullptr, 0, nullptr};
  cmd_device(commandBuffer)->dispatch_table.CmdSetEvent2(commandBuffer, event, &info);
}

// The 32-bit stage mask widens to the 64-bit flags without translation, since the older stages
// keep their bit values there.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdResetEvent(VkCommandBuffer commandBuffer, VkEvent event,
                                                   VkPipelineStageFlags stage_mask) {
  cmd_device(commandBuffer)->dispatch_table.CmdResetEvent2(commandBuffer, event, stage_mask);
}

// Splits the wait in two: first the events with a dependency on the source stages only, then an
// ordinary pipeline barrier from source to destination that carries the caller's barriers. The
// caller's barriers thus need not be divided among the events.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdWaitEvents(
    VkCommandBuffer commandBuffer, uint32_t event_count, const VkEvent *events, VkPipelineStageFlags src,
    VkPipelineStageFlags dst, uint32_t memory_count, const VkMemoryBarrier *memory, uint32_t buffer_count,
    const VkBufferMemoryBarrier *buffers, uint32_t image_count, const VkImageMemoryBarrier *images) {
  // Without events nothing is recorded, not even the barriers passed in.
  if (event_count == 0) return;
  vk_device *device = cmd_device(commandBuffer);
  stack_array<VkMemoryBarrier2> barriers;
  stack_array<VkDependencyInfo> infos;
  if (!barriers.init(event_count) || !infos.init(event_count)) {
    vk_command_buffer_set_error(vk_command_buffer_from_handle(commandBuffer), VK_ERROR_OUT_OF_HOST_MEMORY);
    return;
  }
  for (uint32_t i = 0; i < event_count; i++) {
    // Must match the dependency built in vk_common_CmdSetEvent, with the source stages on both
    // sides. Each info points at its own element, so the barriers array has to stay alive until
    // the call below.
    barriers.data[i] = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, src, 0, src, 0};
    infos.data[i] = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &barriers.data[i], 0, nullptr, 0, nullptr};
  }
  device->dispatch_table.CmdWaitEvents2(commandBuffer, event_count, events, infos.data);
  // The order matters: the events hold back the source stages, and this barrier then chains from
  // those stages to the destination ones. Going through the dispatch table lets a driver's own
  // version be used.
  device->dispatch_table.CmdPipelineBarrier(commandBuffer, src, dst, 0, memory_count, memory, buffer_count, buffers,
                                            image_count, images);
}

// The single stage bit is passed on unchanged as a 64-bit stage mask.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdWriteTimestamp(VkCommandBuffer commandBuffer, VkPipelineStageFlagBits stage,
                                                       VkQueryPool pool, uint32_t query) {
  cmd_device(commandBuffer)->dispatch_table.CmdWriteTimestamp2(commandBuffer, stage, pool, query);
}

// Differs from the newer form only in the width of the stage argument.
VKAPI_ATTR void VKAPI_CALL vk_common_CmdWriteBufferMarkerAMD(VkCommandBuffer commandBuffer,
                                                             VkPipelineStageFlagBits stage, VkBuffer buffer,
                                                             VkDeviceSize offset, uint32_t marker) {
  cmd_device(commandBuffer)->dispatch_table.CmdWriteBufferMarker2AMD(commandBuffer, stage, buffer, offset, marker);
}

// Converts the batches in two passes: the first adds up the array sizes, the second fills shared
// arrays in which each batch owns a consecutive slice. Extension structures that the newer form
// replaces are read from the pNext chain and folded into the fields.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_QueueSubmit(VkQueue _queue, uint32_t count, const VkSubmitInfo *submits,
                                                     VkFence fence) {
  VK_FROM_HANDLE(vk_queue, queue, _queue);
  vk_device *device = vk_queue_device(queue);
  // An empty submission is still forwarded, because the fence has to be signalled.
  if (count == 0) return device->dispatch_table.QueueSubmit2(_queue, 0, nullptr, fence);

  uint32_t waits = 0, cmds = 0, signals = 0;
  for (uint32_t i = 0; i < count; i++) {
    waits += submits[i].waitSemaphoreCount;
    cmds += submits[i].commandBufferCount;
    signals += submits[i].signalSemaphoreCount;
  }
  stack_array<VkSubmitInfo2> batches;
  stack_array<VkPerformanceQuerySubmitInfoKHR> perf;
  stack_array<VkSemaphoreSubmitInfo> wait_infos, signal_infos;
  stack_array<VkCommandBufferSubmitInfo> cmd_infos;
  if (!batches.init(count) || !perf.init(count) || !wait_infos.init(waits) || !cmd_infos.init(cmds) ||
      !signal_infos.init(signals))
    return vk_error(queue, VK_ERROR_OUT_OF_HOST_MEMORY);

  // Running positions in the shared arrays, never reset between batches. If the first batch has 2
  // waits and the second has 1, the second one's slice starts at index 2.
  uint32_t w = 0, c = 0, s = 0;
  for (uint32_t i = 0; i < count; i++) {
    const VkSubmitInfo &b = submits[i];
    const auto *tl = static_cast<const VkTimelineSemaphoreSubmitInfo *>(
        vk_find_struct_const(b.pNext, VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO));
    const auto *group = static_cast<const VkDeviceGroupSubmitInfo *>(
        vk_find_struct_const(b.pNext, VK_STRUCTURE_TYPE_DEVICE_GROUP_SUBMIT_INFO));
    const auto *prot = static_cast<const VkProtectedSubmitInfo *>(
        vk_find_struct_const(b.pNext, VK_STRUCTURE_TYPE_PROTECTED_SUBMIT_INFO));
    const auto *pq = static_cast<const VkPerformanceQuerySubmitInfoKHR *>(
        vk_find_struct_const(b.pNext, VK_STRUCTURE_TYPE_PERFORMANCE_QUERY_SUBMIT_INFO_KHR));

    // Gives the timeline value for a semaphore, or 0 if there is no timeline structure, no array
    // or no entry at j. Entries for binary semaphores are ignored, as applications may leave
    // anything in them.
    auto value_of = [&](VkSemaphore sem, const uint64_t *values, uint32_t value_count, uint32_t j) -> uint64_t {
      if (!tl || !values || j >= value_count) return 0;
      return vk_semaphore_from_handle(sem)->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE ? values[j] : 0;
    };
    VkSubmitInfo2 &out = batches.data[i];
    // The slice pointers are taken here, before the loops below advance the positions past this
    // batch's elements.
    out = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, b.waitSemaphoreCount, wait_infos.data + w,
           b.commandBufferCount, cmd_infos.data + c, b.signalSemaphoreCount, signal_infos.data + s};
    if (prot && prot->protectedSubmit) out.flags = VK_SUBMIT_PROTECTED_BIT;
    if (pq) {
      perf.data[i] = *pq;
      // The copy would otherwise still point into the rest of the original chain, whose structures
      // belong to the older submit form. It is stored in perf because it must live until the
      // submission.
      perf.data[i].pNext = nullptr;
      out.pNext = &perf.data[i];
    }
    // The stage mask comes from the array parallel to the semaphores. Without a device group entry
    // the index is 0, the first device.
    for (uint32_t j = 0; j < b.waitSemaphoreCount; j++)
      wait_infos.data[w++] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, b.pWaitSemaphores[j],
                              value_of(b.pWaitSemaphores[j], tl ? tl->pWaitSemaphoreValues : nullptr,
                                       tl ? tl->waitSemaphoreValueCount : 0, j),
                              b.pWaitDstStageMask[j],
                              group && j < group->waitSemaphoreCount ? group->pWaitSemaphoreDeviceIndices[j] : 0};
    // A device mask of 0 stands for all devices of the group, so it serves as the default here.
    for (uint32_t j = 0; j < b.commandBufferCount; j++)
      cmd_infos.data[c++] = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, b.pCommandBuffers[j],
                             group && j < group->commandBufferCount ? group->pCommandBufferDeviceMasks[j] : 0};
    // The older form has no stage mask for signals: they wait for the whole batch, which is why
    // all commands are named.
    for (uint32_t j = 0; j < b.signalSemaphoreCount; j++)
      signal_infos.data[s++] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, b.pSignalSemaphores[j],
                                value_of(b.pSignalSemaphores[j], tl ? tl->pSignalSemaphoreValues : nullptr,
                                         tl ? tl->signalSemaphoreValueCount : 0, j),
                                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                group && j < group->signalSemaphoreCount ? group->pSignalSemaphoreDeviceIndices[j]
                                                                         : 0};
  }
  // The temporary arrays are freed on return, so the callee must copy whatever it needs later.
  return device->dispatch_table.QueueSubmit2(_queue, count, batches.data, fence);
}

// Combines the stages of every barrier in the dependency, from the source or the destination side.
// Without barriers the result is 0.
static VkPipelineStageFlags2 collect_stages(const VkDependencyInfo *info, bool src) {
  VkPipelineStageFlags2 stages = 0;
  for (uint32_t i = 0; i < info->memoryBarrierCount; i++)
    stages |= src ? info->pMemoryBarriers[i].srcStageMask : info->pMemoryBarriers[i].dstStageMask;
  for (uint32_t i = 0; i < info->bufferMemoryBarrierCount; i++)
    stages |= src ? info->pBufferMemoryBarriers[i].srcStageMask : info->pBufferMemoryBarriers[i].dstStageMask;
  for (uint32_t i = 0; i < info->imageMemoryBarrierCount; i++)
    stages |= src ? info->pImageMemoryBarriers[i].srcStageMask : info->pImageMemoryBarriers[i].dstStageMask;
  // Memory range barriers are not counted in the main structure but hang off its pNext chain, so
  // their stages would be missed without this lookup.
  if (const auto *ranges = static_cast<const VkMemoryRangeBarriersInfoKHR *>(
          vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_MEMORY_RANGE_BARRIERS_INFO_KHR))) {
    for (uint32_t i = 0; i < ranges->memoryRangeBarrierCount; i++)
      stages |= src ? ranges->pMemoryRangeBarriers[i].srcStageMask : ranges->pMemoryRangeBarriers[i].dstStageMask;
  }
  return stages;
}

// Source side: the stages that must finish first. A dependency with one transfer barrier and one
// compute barrier yields both bits.
VkPipelineStageFlags2 vk_collect_dependency_info_src_stages(const VkDependencyInfo *info) {
  return collect_stages(info, true);
}

// Destination side: the stages that have to wait.
VkPipelineStageFlags2 vk_collect_dependency_info_dst_stages(const VkDependencyInfo *info) {
  return collect_stages(info, false);
}
