// The driver's queue: the common queue with its device and kernel context.
// This is the first slice of the record, what the kernel-context operations
// read and write; the submission road adds its type, priority, slot counter
// and last fence.
#pragma once

#include <cstdint>

#include "vulkan/runtime/vk_queue.h"

struct ko_device;

struct ko_queue {
  vk_queue vk;
  ko_device *device;
  uint32_t msm_queue_id; // kernel context id; 0 until the context exists
};

VK_DEFINE_HANDLE_CASTS(ko_queue, vk.base, VkQueue, VK_OBJECT_TYPE_QUEUE)

// Whether the queue has a kernel context of its own (a queue emulated on
// another one shares that one's).
inline bool ko_queue_owns_context(const ko_queue *queue) {
  return !queue->vk.emulated || queue->vk.emulated == &queue->vk;
}
