// Timelines emulated on the CPU over a binary sync type: each submitted
// signal of a value becomes a time point, a binary sync the GPU signals.
#pragma once

#include <threads.h>

#include "util/list.h"
#include "util/u_thread.h"
#include "vulkan/runtime/vk_sync.h"

struct vk_sync_timeline_type {
  vk_sync_type sync;
  const vk_sync_type *binary_type;
};

struct vk_sync_timeline_state {
  mtx_t lock;
  u_cnd_monotonic cond;
  uint64_t reached_value;
  uint64_t submitted_value; // always >= reached_value
  int refs;                 // atomic: the timeline plus every point off the spare list
  list_head submitted_points;
  list_head spare_points;
};

struct vk_sync_timeline_point {
  vk_sync_timeline_state *state;
  list_head link;
  uint64_t value;
  int refs; // under state->lock
  bool submitted;
  vk_sync sync; // of the binary type; its payload follows
};

struct vk_sync_timeline {
  vk_sync sync;
  vk_sync_timeline_state *state;
};

vk_sync_timeline_type vk_sync_timeline_get_type(const vk_sync_type *point_type);

VkResult vk_sync_timeline_init(vk_device *device, vk_sync *sync, uint64_t initial_value);

static inline bool vk_sync_type_is_vk_sync_timeline(const vk_sync_type *type) {
  return type->init == vk_sync_timeline_init;
}

static inline vk_sync_timeline *vk_sync_as_timeline(vk_sync *sync) {
  return vk_sync_type_is_vk_sync_timeline(sync->type) ? reinterpret_cast<vk_sync_timeline *>(sync) : nullptr;
}

VkResult vk_sync_timeline_alloc_point(vk_device *device, vk_sync_timeline *timeline, uint64_t value,
                                      vk_sync_timeline_point **point);
VkResult vk_sync_timeline_point_install(vk_device *device, vk_sync_timeline_point *point);
void vk_sync_timeline_point_unref(vk_device *device, vk_sync_timeline_point *point);
// VK_SUCCESS with a null point when the value is reached; VK_NOT_READY when
// no point of that value has been submitted.
VkResult vk_sync_timeline_get_point(vk_device *device, vk_sync_timeline *timeline, uint64_t value,
                                    vk_sync_timeline_point **point);

// Rewrite a wait or signal for the driver: emulated timelines become the
// binary sync of a point (returned, owned by the caller); waits already
// satisfied are dropped (sync cleared).
VkResult vk_sync_wait_unwrap(vk_device *device, struct vk_sync_wait *wait, vk_sync_timeline_point **point);
VkResult vk_sync_signal_unwrap(vk_device *device, struct vk_sync_signal *signal, vk_sync_timeline_point **point);

// A binary sync emulated over a timeline. No type of this system is of this
// kind; unwrapping recognises it.
struct vk_sync_binary_type {
  vk_sync_type sync;
  const vk_sync_type *timeline_type;
};

struct vk_sync_binary {
  vk_sync sync;
  uint64_t next_value;
  vk_sync timeline; // of timeline_type; its payload follows
};

VkResult vk_sync_binary_init(vk_device *device, vk_sync *sync, uint64_t initial_value);
