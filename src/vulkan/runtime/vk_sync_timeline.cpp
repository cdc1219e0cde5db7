/*
 * Tracks a 64-bit counter in a state shared by the timeline and its points, all of it guarded by
 * one lock. A signal allocates a point and installs it on the submitted list; when its binary sync
 * completes, the point is retired, the reached value rises and the point goes to the spare list
 * for reuse. CPU waits first sleep until a large enough value is submitted, then wait on the
 * points in list order. The unwrap functions at the end swap timelines in a wait or signal for the
 * binary sync of a point. Points must be installed in increasing value order, because searches and
 * collection walk the list from the front.
 */
#include "vulkan/runtime/vk_sync_timeline.h"

#include <cstring>

#include "util/os_time.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"

// The cast holds because the vk_sync_type is the first member, and only for a sync whose type came
// from vk_sync_timeline_get_type.
static const vk_sync_timeline_type *timeline_type_of(const vk_sync *sync) {
  return reinterpret_cast<const vk_sync_timeline_type *>(sync->type);
}

// Frees the state with its last reference. Since that also destroys the lock, a caller that holds
// the lock must know that another reference remains.
static void state_unref(vk_device *device, vk_sync_timeline_state *state) {
  if (__atomic_sub_fetch(&state->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  list_for_each_entry_safe(vk_sync_timeline_point, point, &state->spare_points, link) {
    vk_sync_finish(device, &point->sync);
    vk_free(&device->alloc, point);
  }
  list_for_each_entry_safe(vk_sync_timeline_point, point, &state->submitted_points, link) {
    vk_sync_finish(device, &point->sync);
    vk_free(&device->alloc, point);
  }
  u_cnd_monotonic_destroy(&state->cond);
  mtx_destroy(&state->lock);
  vk_free(&device->alloc, state);
}

// Drops one reference of a point with the state locked; the last one moves it
// to the spare list (most recently freed first) and releases its hold on the
// state, which the timeline's own reference keeps alive meanwhile.
static void point_unref_locked(vk_device *device, vk_sync_timeline_point *point) {
  if (--point->refs > 0) return;
  list_add(&point->link, &point->state->spare_points);
  state_unref(device, point->state);
}

// Takes a completed point off the submitted list and drops the reference that list held. The
// unlink comes first because the same link may be used for the spare list right after. A thread
// still waiting on the point keeps it off that list and learns from the cleared flag that the
// retiring is done.
static void point_retire_locked(vk_device *device, vk_sync_timeline_state *state, vk_sync_timeline_point *point) {
  list_del(&point->link);
  point->submitted = false;
  if (point->value > state->reached_value) state->reached_value = point->value;
  point_unref_locked(device, point);
}

// Retires completed points from the front and stops at the first one still pending, so the reached
// value never passes an unfinished point. With drop_referenced false it also stops at a point
// somebody else holds (more than the list's one reference); with true it retires that point too,
// and the holder's reference keeps its sync from being reused.
static VkResult gc_locked(vk_device *device, vk_sync_timeline_state *state, bool drop_referenced) {
  list_for_each_entry_safe(vk_sync_timeline_point, point, &state->submitted_points, link) {
    if (point->value > state->submitted_value) return VK_SUCCESS;
    if (!drop_referenced && point->refs > 1) return VK_SUCCESS;
    // A zero timeout only polls, so the lock is not held across a blocking wait; VK_TIMEOUT just
    // means not finished yet.
    VkResult result = vk_sync_wait(device, &point->sync, 0, VK_SYNC_WAIT_COMPLETE, 0);
    if (result == VK_TIMEOUT) return VK_SUCCESS;
    if (result != VK_SUCCESS) return result;
    if (point->submitted) point_retire_locked(device, state, point);
  }
  return VK_SUCCESS;
}

// Starts with both values equal and one reference, the timeline's own. Each failure undoes the
// steps before it, and timeline->state is set only on success.
VkResult vk_sync_timeline_init(vk_device *device, vk_sync *sync, uint64_t initial_value) {
  auto *timeline = reinterpret_cast<vk_sync_timeline *>(sync);
  auto *state = static_cast<vk_sync_timeline_state *>(
      vk_zalloc(&device->alloc, sizeof(vk_sync_timeline_state), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!state) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  if (mtx_init(&state->lock, mtx_plain) != thrd_success) {
    vk_free(&device->alloc, state);
    return vk_errorf(device, VK_ERROR_UNKNOWN, "mtx_init failed");
  }
  if (u_cnd_monotonic_init(&state->cond) != thrd_success) {
    mtx_destroy(&state->lock);
    vk_free(&device->alloc, state);
    return vk_errorf(device, VK_ERROR_UNKNOWN, "cnd_init failed");
  }
  state->reached_value = state->submitted_value = initial_value;
  list_inithead(&state->submitted_points);
  list_inithead(&state->spare_points);
  state->refs = 1;
  timeline->state = state;
  return VK_SUCCESS;
}

// Drops the timeline's reference after a last collection whose result is ignored. Points still off
// the spare list hold their own references, so the state can outlive the timeline.
static void timeline_finish(vk_device *device, vk_sync *sync) {
  vk_sync_timeline_state *state = reinterpret_cast<vk_sync_timeline *>(sync)->state;
  mtx_lock(&state->lock);
  gc_locked(device, state, true);
  mtx_unlock(&state->lock);
  state_unref(device, state);
}

// Returns a point with one reference, owned by the caller and not yet visible to waits. Collecting
// first refills the spare list, so a new point is allocated only when none can be reused.
VkResult vk_sync_timeline_alloc_point(vk_device *device, vk_sync_timeline *timeline, uint64_t value,
                                      vk_sync_timeline_point **out) {
  vk_sync_timeline_state *state = timeline->state;
  const vk_sync_type *binary = timeline_type_of(&timeline->sync)->binary_type;
  mtx_lock(&state->lock);
  VkResult result = gc_locked(device, state, false);
  if (result != VK_SUCCESS) {
    mtx_unlock(&state->lock);
    return result;
  }
  vk_sync_timeline_point *point;
  if (list_is_empty(&state->spare_points)) {
    // The binary type's size already counts its vk_sync header, so it is added to the offset of
    // sync and not to the size of the point. An offset of 40 and a binary size of 64 give 104
    // bytes.
    size_t size = offsetof(vk_sync_timeline_point, sync) + binary->size;
    point = static_cast<vk_sync_timeline_point *>(vk_zalloc(&device->alloc, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
    if (!point) {
      mtx_unlock(&state->lock);
      return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
    }
    point->state = state;
    result = vk_sync_init(device, &point->sync, binary, 0, 0);
    if (result != VK_SUCCESS) {
      mtx_unlock(&state->lock);
      vk_free(&device->alloc, point);
      return result;
    }
  } else {
    // The point is unlinked only after the reset succeeds; on failure it stays on the spare list,
    // still owned by the state.
    point = list_entry(state->spare_points.next, vk_sync_timeline_point, link);
    if (binary->reset) {
      result = vk_sync_reset(device, &point->sync);
      if (result != VK_SUCCESS) {
        mtx_unlock(&state->lock);
        return result;
      }
    }
    list_del(&point->link);
  }
  point->value = value;
  point->refs = 1;
  point->submitted = false;
  // Matches the state_unref made when the point returns to the spare list.
  __atomic_add_fetch(&state->refs, 1, __ATOMIC_ACQ_REL);
  mtx_unlock(&state->lock);
  *out = point;
  return VK_SUCCESS;
}

// Hands the caller's reference over to the submitted list and publishes the value. The broadcast
// wakes threads waiting for this submission; if it fails, the point is installed all the same.
VkResult vk_sync_timeline_point_install(vk_device *device, vk_sync_timeline_point *point) {
  vk_sync_timeline_state *state = point->state;
  mtx_lock(&state->lock);
  list_addtail(&point->link, &state->submitted_points);
  point->submitted = true;
  state->submitted_value = point->value;
  int ret = u_cnd_monotonic_broadcast(&state->cond);
  mtx_unlock(&state->lock);
  return ret == thrd_success ? VK_SUCCESS : vk_errorf(device, VK_ERROR_UNKNOWN, "cnd_broadcast failed");
}

// Unlike point_unref_locked, this may drop the last reference to the state if the timeline is
// already finished. The lock is therefore released before state_unref, which could destroy it.
void vk_sync_timeline_point_unref(vk_device *device, vk_sync_timeline_point *point) {
  vk_sync_timeline_state *state = point->state;
  mtx_lock(&state->lock);
  bool last = --point->refs <= 0;
  if (last) list_add(&point->link, &state->spare_points);
  mtx_unlock(&state->lock);
  if (last) state_unref(device, state);
}

// Picks the first submitted point at or above the value: with points 3, 5 and 8, asking for 4
// returns 5. The added reference is the caller's to drop with vk_sync_timeline_point_unref.
VkResult vk_sync_timeline_get_point(vk_device *device, vk_sync_timeline *timeline, uint64_t value,
                                    vk_sync_timeline_point **out) {
  (void)device;
  vk_sync_timeline_state *state = timeline->state;
  VkResult result = VK_NOT_READY;
  mtx_lock(&state->lock);
  if (state->reached_value >= value) {
    *out = nullptr;
    result = VK_SUCCESS;
  } else {
    list_for_each_entry(vk_sync_timeline_point, point, &state->submitted_points, link) {
      if (point->value >= value) {
        point->refs++;
        *out = point;
        result = VK_SUCCESS;
        break;
      }
    }
  }
  mtx_unlock(&state->lock);
  return result;
}

// Signals from the CPU without a point, moving both values at once. Finished points are collected
// first so that the comparison uses the current reached value; with 5 reached, signalling 5 again
// loses the device.
static VkResult timeline_signal(vk_device *device, vk_sync *sync, uint64_t value) {
  vk_sync_timeline_state *state = reinterpret_cast<vk_sync_timeline *>(sync)->state;
  mtx_lock(&state->lock);
  VkResult result = gc_locked(device, state, true);
  if (result == VK_SUCCESS) {
    if (value > state->reached_value) {
      state->reached_value = state->submitted_value = value;
      if (u_cnd_monotonic_broadcast(&state->cond) != thrd_success)
        result = vk_errorf(device, VK_ERROR_UNKNOWN, "cnd_broadcast failed");
    } else {
      result = VK_ERROR_DEVICE_LOST;
    }
  }
  mtx_unlock(&state->lock);
  if (result == VK_ERROR_DEVICE_LOST)
    return vk_device_set_lost(device, "Timeline values must only ever strictly increase.");
  return result;
}

// Collects first, because the reached value moves only when somebody retires points. On failure
// *value is left untouched.
static VkResult timeline_get_value(vk_device *device, vk_sync *sync, uint64_t *value) {
  vk_sync_timeline_state *state = reinterpret_cast<vk_sync_timeline *>(sync)->state;
  mtx_lock(&state->lock);
  VkResult result = gc_locked(device, state, true);
  if (result == VK_SUCCESS) *value = state->reached_value;
  mtx_unlock(&state->lock);
  return result;
}

static timespec deadline_of(uint64_t abs_timeout_ns) {
  // UINT64_MAX (no limit) becomes a deadline centuries away.
  uint64_t ns = abs_timeout_ns > static_cast<uint64_t>(INT64_MAX) ? static_cast<uint64_t>(INT64_MAX) : abs_timeout_ns;
  // The cap keeps the seconds positive in a signed 64-bit time_t: UINT64_MAX becomes 9223372036 s
  // and 854775807 ns.
  return timespec{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

// A value may wait for a submission that a lost device never makes: the
// wait wakes this often to ask whether the device is lost, so that it ends.
static constexpr uint64_t LOST_CHECK_NS = 100000000;

// Called with the state's lock held; the device's status check runs without.
static VkResult lost_check_locked(vk_device *device, vk_sync_timeline_state *state) {
  if (vk_device_is_lost_no_report(device)) return VK_ERROR_DEVICE_LOST;
  if (!device->check_status) return VK_SUCCESS;
  // Other threads may change the state while the lock is free, so the caller has to test its
  // condition again afterwards, as the wait loop does.
  mtx_unlock(&state->lock);
  VkResult result = device->check_status(device);
  mtx_lock(&state->lock);
  return result;
}

// Waits in two stages, for the value to be submitted and then for its points to complete. The lock
// is held on entry and on return but released while sleeping.
static VkResult timeline_wait_locked(vk_device *device, vk_sync_timeline_state *state, uint64_t value,
                                     uint32_t flags, uint64_t abs_timeout) {
  while (state->submitted_value < value) {
    const uint64_t now = static_cast<uint64_t>(os_time_get_nano());
    if (now >= abs_timeout) return VK_TIMEOUT;
    // The check above rules out wrapping in the subtraction. With 250 ms left the thread sleeps
    // 100, 100 and then 50 ms; an abs_timeout of 0 never gets here and acts as a poll.
    timespec slice = deadline_of(abs_timeout - now > LOST_CHECK_NS ? now + LOST_CHECK_NS : abs_timeout);
    int ret = u_cnd_monotonic_timedwait(&state->cond, &state->lock, &slice);
    if (ret == thrd_timedout) {
      VkResult lost = lost_check_locked(device, state);
      if (lost != VK_SUCCESS) return lost;
    } else if (ret != thrd_success) {
      return vk_errorf(device, VK_ERROR_UNKNOWN, "cnd_timedwait failed");
    }
  }
  if (flags & VK_SYNC_WAIT_PENDING) return VK_SUCCESS;

  VkResult result = gc_locked(device, state, false);
  if (result != VK_SUCCESS) return result;

  // Waits for points one by one from the front. With 3, 5 and 8 submitted, a wait for 6 goes
  // through all three and ends with 8 reached.
  while (state->reached_value < value) {
    if (list_is_empty(&state->submitted_points))
      return vk_errorf(device, VK_ERROR_UNKNOWN, "Time point >= %lu not found", static_cast<unsigned long>(value));
    auto *point = list_entry(state->submitted_points.next, vk_sync_timeline_point, link);
    // Keeps the point from being recycled while the lock is released for the blocking wait.
    point->refs++;
    mtx_unlock(&state->lock);
    result = vk_sync_wait(device, &point->sync, 0, VK_SYNC_WAIT_COMPLETE, abs_timeout);
    mtx_lock(&state->lock);
    // Read before the reference is dropped, since another thread may have retired the point
    // meanwhile. Retiring it twice would unlink it again and drop a reference that is no longer
    // held.
    bool still_submitted = point->submitted;
    point_unref_locked(device, point);
    if (result != VK_SUCCESS) return result;
    if (still_submitted) point_retire_locked(device, state, point);
  }
  return VK_SUCCESS;
}

static VkResult timeline_wait(vk_device *device, vk_sync *sync, uint64_t value, uint32_t flags,
                              uint64_t abs_timeout) {
  // The counter is unsigned, so 0 is reached from the start.
  if (value == 0) return VK_SUCCESS;
  vk_sync_timeline_state *state = reinterpret_cast<vk_sync_timeline *>(sync)->state;
  mtx_lock(&state->lock);
  VkResult result = timeline_wait_locked(device, state, value, flags, abs_timeout);
  mtx_unlock(&state->lock);
  return result;
}

// The init pointer set here is also how vk_sync_as_timeline recognises the type. point_type is
// kept by pointer and must outlive the returned type.
vk_sync_timeline_type vk_sync_timeline_get_type(const vk_sync_type *point_type) {
  vk_sync_timeline_type type = {};
  type.sync.size = sizeof(vk_sync_timeline);
  type.sync.features = VK_SYNC_FEATURE_TIMELINE | VK_SYNC_FEATURE_GPU_WAIT | VK_SYNC_FEATURE_CPU_WAIT |
                       VK_SYNC_FEATURE_CPU_SIGNAL | VK_SYNC_FEATURE_WAIT_ANY | VK_SYNC_FEATURE_WAIT_PENDING;
  type.sync.init = vk_sync_timeline_init;
  type.sync.finish = timeline_finish;
  type.sync.signal = timeline_signal;
  type.sync.get_value = timeline_get_value;
  type.sync.wait = timeline_wait;
  type.binary_type = point_type;
  return type;
}

VkResult vk_sync_binary_init(vk_device *device, vk_sync *sync, uint64_t initial_value) {
  auto *binary = reinterpret_cast<vk_sync_binary *>(sync);
  const auto *type = reinterpret_cast<const vk_sync_binary_type *>(sync->type);
  // The timeline starts at 0, so a signalled sync waits for 0, which is already reached, and an
  // unsignalled one waits for 1, which is not.
  binary->next_value = initial_value ? 0 : 1;
  return vk_sync_init(device, &binary->timeline, type->timeline_type, VK_SYNC_IS_TIMELINE, 0);
}

static vk_sync_binary *as_binary(vk_sync *sync) {
  return sync->type->init == vk_sync_binary_init ? reinterpret_cast<vk_sync_binary *>(sync) : nullptr;
}

// An emulated binary takes a fresh value for each signal and is then handled as its timeline.
// Other syncs pass through with a null point.
VkResult vk_sync_signal_unwrap(vk_device *device, struct vk_sync_signal *signal, vk_sync_timeline_point **point) {
  *point = nullptr;
  if (vk_sync_binary *binary = as_binary(signal->sync)) {
    signal->sync = &binary->timeline;
    signal->signal_value = ++binary->next_value;
  }
  vk_sync_timeline *timeline = vk_sync_as_timeline(signal->sync);
  if (!timeline) return VK_SUCCESS;
  VkResult result = vk_sync_timeline_alloc_point(device, timeline, signal->signal_value, point);
  if (result != VK_SUCCESS) return result;
  // The point's sync is binary, so the value no longer matters; the point itself remembers it.
  signal->sync = &(*point)->sync;
  signal->signal_value = 0;
  return VK_SUCCESS;
}

static void drop_wait(struct vk_sync_wait *wait) { memset(wait, 0, sizeof(*wait)); }

// Reduces a wait step by step: binary to timeline, timeline to a point's sync. An emulated binary
// waits for the value of its latest signal. The point's value must already be submitted, otherwise
// the call fails instead of blocking.
VkResult vk_sync_wait_unwrap(vk_device *device, struct vk_sync_wait *wait, vk_sync_timeline_point **point) {
  *point = nullptr;
  if (vk_sync_binary *binary = as_binary(wait->sync)) {
    wait->sync = &binary->timeline;
    wait->wait_value = binary->next_value;
  }
  if ((wait->sync->flags & VK_SYNC_IS_TIMELINE) && wait->wait_value == 0) {
    drop_wait(wait);
    return VK_SUCCESS;
  }
  if (vk_sync_timeline *timeline = vk_sync_as_timeline(wait->sync)) {
    VkResult result = vk_sync_timeline_get_point(device, timeline, wait->wait_value, point);
    if (result != VK_SUCCESS)
      return vk_errorf(device, VK_ERROR_UNKNOWN, "Time point >= %lu not found",
                       static_cast<unsigned long>(wait->wait_value));
    if (!*point) {
      drop_wait(wait);
      return VK_SUCCESS;
    }
    wait->sync = &(*point)->sync;
    wait->wait_value = 0;
  }
  // Checked last so that it also covers a point whose sync is of the dummy type; the point is then
  // released here, as the caller gets none.
  if (vk_sync_type_is_dummy(wait->sync->type)) {
    if (*point) vk_sync_timeline_point_unref(device, *point);
    *point = nullptr;
    drop_wait(wait);
  }
  return VK_SUCCESS;
}
