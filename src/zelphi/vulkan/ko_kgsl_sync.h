// KGSL sync objects. The kernel has none of its own, so a binary sync is
// one of: not yet submitted, signalled, a timestamp of one queue's kernel
// context, or a sync file. Fences, binary semaphores and the points of the
// emulated timelines all use this payload.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "vulkan/runtime/vk_sync.h"

struct ko_device;
struct ko_queue;

enum kgsl_syncobj_state : uint32_t {
  KGSL_SYNCOBJ_STATE_UNSIGNALED = 0, // not submitted
  KGSL_SYNCOBJ_STATE_SIGNALED = 1,
  KGSL_SYNCOBJ_STATE_TS = 2,
  KGSL_SYNCOBJ_STATE_FD = 3,
};

constexpr uint32_t KGSL_SYNCOBJ_NO_TIMESTAMP = 0xffffffffu;

struct kgsl_syncobj {
  kgsl_syncobj_state state;
  ko_queue *queue;    // KGSL_SYNCOBJ_STATE_TS: whose kernel context the timestamp is on
  uint32_t timestamp; // KGSL_SYNCOBJ_STATE_TS; KGSL_SYNCOBJ_NO_TIMESTAMP otherwise
  int32_t fd;         // KGSL_SYNCOBJ_STATE_FD: the owned sync file; -1 when none
};

struct vk_kgsl_sync {
  vk_sync vk;
  kgsl_syncobj syncobj;
};

extern const vk_sync_type vk_kgsl_sync_type;

static inline kgsl_syncobj *vk_kgsl_syncobj(vk_sync *sync) { return &reinterpret_cast<vk_kgsl_sync *>(sync)->syncobj; }

// Whether timestamp b is at or after a, with wrap-around.
static inline bool kgsl_timestamp_at_or_after(uint32_t b, uint32_t a) { return int32_t(b - a) >= 0; }

// Closes an owned sync file and leaves the object unsubmitted.
void kgsl_syncobj_reset(kgsl_syncobj *obj);
// Gives the object the value for waiters that look without the submit lock:
// the fields first, then the state with release ordering. Submission calls
// it under the submit lock.
void kgsl_syncobj_publish(kgsl_syncobj *obj, const kgsl_syncobj &value);

// Absolute time-outs are nanoseconds of the monotonic clock; from
// 0x7fffffffffffffff on there is no limit. Failures are reported as
// VK_TIMEOUT; device loss is the check-status hook's to find.
VkResult kgsl_syncobj_wait(ko_device *device, kgsl_syncobj *obj, uint64_t abs_timeout_ns);
VkResult wait_timestamp_safe(int fd, uint32_t context_id, uint32_t timestamp, uint64_t abs_timeout_ns);

// A new sync file that signals when `timestamp` of the queue retires; -1
// when the kernel refuses one.
int kgsl_timestamp_to_sync_file(ko_queue *queue, uint32_t timestamp);

// One object that is signalled once all of them are; the result owns its
// sync file. A failed conversion or merge gives a sync-file object holding
// -1, which never reads as signalled.
kgsl_syncobj kgsl_syncobj_merge(const kgsl_syncobj *const *objs, uint32_t count);

// The queue_wait_fence slot: a relative time-out, saturating into no limit.
VkResult kgsl_queue_wait_fence(ko_queue *queue, uint32_t timestamp, uint64_t timeout_ns);
