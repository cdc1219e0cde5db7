// Events: creation from the event suballocator, the host commands, and the
// command-buffer set, reset and wait.
#include "zelphi/vulkan/ko_event.h"

#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_synchronization.h"
#include "zelphi/vulkan/ko_barrier.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace {

// Serves as both size and alignment of the suballocation, so each event starts on its own 64-byte
// boundary.
constexpr uint32_t EVENT_SIZE = 64;
// Poll a memory word until it equals the reference under the mask.
constexpr uint32_t WAIT_MEM_EQUAL = 0x13;
constexpr uint32_t WAIT_POLL_DELAY = 20;

// The host's view of the word the GPU writes and polls: 1 is set, 0 is reset. It is volatile
// because the GPU can change it between two host reads.
volatile uint64_t *state_word(const ko_event *event) {
  return static_cast<volatile uint64_t *>(ko_suballoc_bo_map(&event->bo));
}

// Set and wait both branch on this flag, and exactly one of them does the barrier: the wait when
// it is given, the set when it is not. Both calls must therefore carry the same flag.
bool asymmetric(const VkDependencyInfo &info) {
  return info.dependencyFlags & VK_DEPENDENCY_ASYMMETRIC_EVENT_BIT_KHR;
}

template <chip CHIP> void set_event(ko_cmd_buffer *cmd, ko_event *event, const VkDependencyInfo *info) {
  const VkPipelineStageFlags2 stages = vk_collect_dependency_info_src_stages(info);
  // An asymmetric set leaves the cache work to the wait.
  if (!asymmetric(*info)) {
    ko_barrier(cmd, 1, info, true);
    // The flush is emitted before the event write, so the cache work stands ahead of the 1 that
    // releases a waiter.
    ko_emit_cache_flush<CHIP>(cmd);
  }
  ko_write_event<CHIP>(cmd, event, stages, 1);
}

template <chip CHIP>
void wait_events(ko_cmd_buffer *cmd, uint32_t count, const VkEvent *events, const VkDependencyInfo *infos) {
  // Inside a render pass the wait has to sit among the draws it holds back, so it goes into the
  // draw stream; outside a pass it goes into the main one.
  ko_cs *cs = cmd->state.pass ? &cmd->draw_cs : &cmd->cs;
  for (uint32_t i = 0; i < count; i++) {
    const ko_event *event = ko_event_from_handle(events[i]);
    // Command-processor and geometry consumers run on the binning thread
    // too, so both threads wait.
    const bool both = CHIP >= A7XX &&
                      vk2ko_dst_stage(cmd->device, vk_collect_dependency_info_dst_stages(&infos[i])) <=
                          KO_STAGE_GEOMETRY;
    if (both) ko7_set_thread_both_patchpoint(cmd, cs);
    // The six dwords are the compare mode, the address in two, the reference 1, a full 32-bit mask
    // and the poll delay. The count must match what is emitted below, or the command processor
    // would misread the packets that follow.
    ko_cs_emit_pkt7(cs, KO_CP_WAIT_TIMED, 6);
    ko_cs_emit_dword(cs, WAIT_MEM_EQUAL);
    ko_cs_emit_u64(cs, event->bo.iova);
    ko_cs_emit_dword(cs, 1);
    ko_cs_emit_dword(cs, 0xffffffff);
    ko_cs_emit_dword(cs, WAIT_POLL_DELAY);
    // Ends the both-threads section opened above; without it the commands after the wait would
    // stay on both threads.
    if (both) ko7_set_thread_br_patchpoint(cmd, cs, false);
    // Comes after the wait packet, so the cache work the set left out happens only once the event
    // is seen as set.
    if (asymmetric(infos[i])) ko_barrier(cmd, 1, &infos[i], false);
  }
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateEvent(VkDevice _device, const VkEventCreateInfo *info,
                                              const VkAllocationCallbacks *alloc, VkEvent *out) {
  VK_FROM_HANDLE(ko_device, device, _device);
  auto *event = static_cast<ko_event *>(vk_object_alloc(&device->vk, alloc, sizeof(ko_event), VK_OBJECT_TYPE_EVENT));
  if (!event) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // The suballocator is shared by all events of the device, and this lock is what keeps concurrent
  // creates and destroys apart, so it surrounds the alloc here and the free in ko_DestroyEvent.
  mtx_lock(&device->event_suballoc.lock);
  const VkResult result = ko_suballoc_bo_alloc(&event->bo, &device->event_suballoc, EVENT_SIZE, EVENT_SIZE);
  mtx_unlock(&device->event_suballoc.lock);
  // Whatever the suballocator reports, the caller gets a host out-of-memory error, and the event
  // object is released first.
  if (result != VK_SUCCESS) {
    vk_object_free(&device->vk, alloc, event);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  *state_word(event) = 0;
  if (ko_rmv_enabled(device)) ko_rmv_log_event_create(device, info, event);
  *out = ko_event_to_handle(event);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyEvent(VkDevice _device, VkEvent _event, const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_event, event, _event);
  if (!event) return;
  // Logged while the event and its memory still exist; the free below ends both.
  if (ko_rmv_enabled(device)) ko_rmv_log_resource_destroy(device, event);
  mtx_lock(&device->event_suballoc.lock);
  ko_suballoc_bo_free(&device->event_suballoc, &event->bo);
  mtx_unlock(&device->event_suballoc.lock);
  vk_object_free(&device->vk, alloc, event);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetEventStatus(VkDevice _device, VkEvent _event) {
  VK_FROM_HANDLE(ko_device, device, _device);
  VK_FROM_HANDLE(ko_event, event, _event);
  // Checked first, because on a lost device the GPU may never write the word, and an application
  // polling for the set state would loop forever.
  if (vk_device_is_lost(&device->vk)) return VK_ERROR_DEVICE_LOST;
  // Only the exact value 1 counts as set, the same value the GPU wait compares with.
  return *state_word(event) == 1 ? VK_EVENT_SET : VK_EVENT_RESET;
}

// A plain host store with no lock and no GPU command; a wait already polling the word sees the 1
// and goes on.
VKAPI_ATTR VkResult VKAPI_CALL ko_SetEvent(VkDevice, VkEvent _event) {
  VK_FROM_HANDLE(ko_event, event, _event);
  *state_word(event) = 1;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_ResetEvent(VkDevice, VkEvent _event) {
  VK_FROM_HANDLE(ko_event, event, _event);
  *state_word(event) = 0;
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdSetEvent2(VkCommandBuffer commandBuffer, VkEvent _event,
                                           const VkDependencyInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, set_event, cmd, ko_event_from_handle(_event), info);
}

// Needs no barrier or flush of its own: it writes 0 at the given stages through the same function
// set_event uses to write 1.
VKAPI_ATTR void VKAPI_CALL ko_CmdResetEvent2(VkCommandBuffer commandBuffer, VkEvent _event,
                                             VkPipelineStageFlags2 stages) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, ko_write_event, cmd, ko_event_from_handle(_event), stages, 0);
}

// infos holds one entry per event, matched by index, and the waits are emitted in array order.
VKAPI_ATTR void VKAPI_CALL ko_CmdWaitEvents2(VkCommandBuffer commandBuffer, uint32_t count, const VkEvent *events,
                                             const VkDependencyInfo *infos) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, wait_events, cmd, count, events, infos);
}
