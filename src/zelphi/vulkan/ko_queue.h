// The driver's queue: the common queue with its device, type, kernel
// priority and kernel context, and the submission road from the common
// queue's driver-submit hook to the kernel.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/u_dynarray.h"
#include "vulkan/runtime/vk_queue.h"
#include "zelphi/vulkan/ko_physical_device.h"

struct ko_device;
struct ko_cmd_buffer;

struct ko_queue {
  vk_queue vk;
  ko_device *device;
  ko_queue_type type;
  uint32_t msm_queue_id; // kernel context id; 0 until the context exists
  int32_t priority;      // kernel priority, 0 the most urgent; -1 when emulated
  // Where the next submission's first binning pass writes its visibility
  // stream; only grows, taken modulo the device's slot count.
  uint32_t vis_stream_count;
  // Kernel timestamp of the last submission; all ones before any. Stored
  // with release order at submission, read without the submit lock.
  std::atomic<uint32_t> fence;
};

VK_DEFINE_HANDLE_CASTS(ko_queue, vk.base, VkQueue, VK_OBJECT_TYPE_QUEUE)

// Whether the queue has a kernel context of its own (a queue emulated on
// another one shares that one's).
inline bool ko_queue_owns_context(const ko_queue *queue) {
  return !queue->vk.emulated || queue->vk.emulated == &queue->vk;
}

// The kernel priority of a global priority with `levels` kernel levels.
uint32_t ko_queue_kernel_priority(uint32_t levels, VkQueueGlobalPriority priority);

VkResult ko_queue_init(ko_device *device, ko_queue *queue, ko_queue_type type, VkQueueGlobalPriority priority,
                       uint32_t index_in_family, const VkDeviceQueueCreateInfo *info, ko_queue *emulate_on);
void ko_queue_finish(ko_queue *queue);

// Values that depend on the order of submission, written into the command
// buffers (or, for simultaneous-use ones, by small GPU patch streams added
// to `submit` and `dump_list`).
VkResult resolve_vis_stream_patchpoints(ko_queue *queue, void *submit, util_dynarray *dump_list,
                                        ko_cmd_buffer **cmd_buffers, uint32_t count);
void resolve_cb_control_patchpoints(ko_cmd_buffer **cmd_buffers, uint32_t count);
