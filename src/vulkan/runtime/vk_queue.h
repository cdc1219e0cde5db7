// The common queue and the whole path from vkQueueSubmit2, vkQueueBindSparse
// and vkQueueWaitIdle to the driver's submit hook: submission records,
// merging, and the immediate, deferred and threaded submit modes.
#pragma once

#include <threads.h>

#include "util/list.h"
#include "util/simple_mtx.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_object.h"
#include "vulkan/runtime/vk_sync.h"

struct vk_command_buffer;
struct vk_fence;
struct vk_sync_timeline_point;

// A submission as the driver sees it, in one allocation.
struct vk_queue_submit {
  list_head link;
  uint32_t wait_count;
  uint32_t command_buffer_count;
  uint32_t signal_count;
  uint32_t buffer_bind_count;
  uint32_t image_opaque_bind_count;
  uint32_t image_bind_count;
  struct vk_sync_wait *waits;
  vk_command_buffer **command_buffers;
  struct vk_sync_signal *signals;
  VkSparseBufferMemoryBindInfo *buffer_binds;
  VkSparseImageOpaqueMemoryBindInfo *image_opaque_binds;
  VkSparseImageMemoryBindInfo *image_binds;
  uint32_t counter_pass_index;
  uint32_t memory_bind_count;
  uint32_t image_memory_bind_count;
  VkSparseMemoryBind *memory_binds;
  VkSparseImageMemoryBind *image_memory_binds;
  bool waits_on_binary_permanent;
  // Per wait: a temporary payload the record owns, or null.
  vk_sync **owned_wait_syncs;
  // Emulated timelines only.
  vk_sync_timeline_point **wait_time_points;
  vk_sync_timeline_point **signal_time_points;
  bool _protected;
};

struct vk_queue {
  vk_object_base base;
  list_head link; // in the device's queues
  VkDeviceQueueCreateFlags create_flags;
  uint32_t family_index;
  uint32_t queue_index;

  VkResult (*driver_submit)(vk_queue *queue, struct vk_queue_submit *submit);

  uint32_t submit_mode; // vk_queue_submit_mode
  mtx_t lock;
  cnd_t queued_cond;
  cnd_t drained_cond;
  list_head queued;
  bool thread_running;
  thrd_t thread;

  struct {
    bool lost;
    int line;
    const char *file;
    char message[80];
  } _lost;

  vk_label_stack labels;

  VkSemaphore release_semaphore;

  futex_mutex shared_use_lock;
  bool internally_synchronized;
  vk_queue *emulated;
};

VK_DEFINE_HANDLE_CASTS(vk_queue, base, VkQueue, VK_OBJECT_TYPE_QUEUE)

VkResult vk_queue_init(vk_queue *queue, vk_device *device, const VkDeviceQueueCreateInfo *info,
                       uint32_t index_in_family);
void vk_queue_finish(vk_queue *queue);
void vk_queue_set_emulated(vk_queue *queue, vk_queue *emulating);

VkResult _vk_queue_set_lost(vk_queue *queue, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define vk_queue_set_lost(queue, ...) _vk_queue_set_lost(queue, __FILE__, __LINE__, __VA_ARGS__)

static inline bool vk_queue_is_lost(vk_queue *queue) { return queue->_lost.lost; }

static inline vk_device *vk_queue_device(vk_queue *queue) { return queue->base.device; }

struct vk_queue_submit *vk_queue_submit_alloc(vk_queue *queue, uint32_t wait_count, uint32_t command_buffer_count,
                                       uint32_t buffer_bind_count, uint32_t image_opaque_bind_count,
                                       uint32_t image_bind_count, uint32_t memory_bind_count,
                                       uint32_t image_memory_bind_count, uint32_t signal_count, bool _protected);
void vk_queue_submit_cleanup(vk_queue *queue, struct vk_queue_submit *submit);
void vk_queue_submit_free(vk_queue *queue, struct vk_queue_submit *submit);
// Takes ownership of the record in every case.
VkResult vk_queue_submit(vk_queue *queue, struct vk_queue_submit *submit);
VkResult vk_queue_submit_final(vk_queue *queue, struct vk_queue_submit *submit);
VkResult vk_queue_merge_submit(vk_queue *queue, struct vk_queue_submit **pending, struct vk_queue_submit *submit);
VkResult vk_queue_submit_move_binary_waits_to_temps(vk_device *device, struct vk_queue_submit *submit, bool force);
// Hands over queued records whose timeline waits all have submitted points.
VkResult vk_queue_flush(vk_queue *queue, uint32_t *submit_count);
VkResult vk_queue_signal_sync(vk_queue *queue, vk_sync *sync);
int vk_queue_submit_thread_func(void *queue);
