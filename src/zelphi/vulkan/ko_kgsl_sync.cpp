// The KGSL binary sync type: its operations, CPU waits through the kernel's
// timestamp wait, through sync files, or for objects not submitted yet on
// the device's submit condition, and the merge of many objects into one.
#include "zelphi/vulkan/ko_kgsl_sync.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <kgsl/kgsl_abi.h>
#include <sync/sync.h>

#include "util/log.h"
#include "util/os_file.h"
#include "util/os_time.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_knl_kgsl.h"
#include "zelphi/vulkan/ko_queue.h"

namespace {

// Absolute time-outs from here on wait without limit.
constexpr uint64_t NO_LIMIT = uint64_t(INT64_MAX);
// The longest limited kernel wait; one more means no limit.
constexpr uint32_t MAX_KERNEL_WAIT_MS = KGSL_ABI_WAIT_FOREVER - 1;

// The cast holds only while the vk_device is the first member of ko_device.
ko_device *ko_dev(vk_device *device) { return reinterpret_cast<ko_device *>(device); }

void kgsl_sync_close_fd(int fd) {
  if (fd >= 0) close(fd);
}

// Milliseconds until the deadline, 0 once it has passed.
uint64_t ms_left(uint64_t abs_timeout_ns) {
  // Both times are rounded down to whole milliseconds, so with now at 5.1 ms and the deadline at
  // 5.9 ms the result is 0. Dividing before the cast keeps even UINT64_MAX from turning negative.
  const int64_t now_ms = os_time_get_nano() / 1000000;
  const int64_t deadline_ms = int64_t(abs_timeout_ns / 1000000);
  return deadline_ms > now_ms ? uint64_t(deadline_ms - now_ms) : 0;
}

// The time-out of sync_wait and poll: -1 without limit. A limit too long
// for an int is cut to the longest one rather than wrapping around.
int poll_timeout_ms(uint64_t abs_timeout_ns) {
  // Checked before the conversion, as an unlimited deadline would otherwise become a very long but
  // finite time-out.
  if (abs_timeout_ns >= NO_LIMIT) return -1;
  const uint64_t ms = ms_left(abs_timeout_ns);
  return ms > uint64_t(INT_MAX) ? INT_MAX : int(ms);
}

// For limited waits only. The cap keeps a distant deadline from turning into
// KGSL_ABI_WAIT_FOREVER, and wait_timestamp_safe handles the unlimited case itself.
uint32_t kernel_timeout_ms(uint64_t abs_timeout_ns) {
  const uint64_t ms = ms_left(abs_timeout_ns);
  return ms > MAX_KERNEL_WAIT_MS ? MAX_KERNEL_WAIT_MS : uint32_t(ms);
}

// The state is read without a lock by a waiter's first look: it is always
// written atomically.
void set_state(kgsl_syncobj *obj, kgsl_syncobj_state state) { __atomic_store_n(&obj->state, state, __ATOMIC_RELEASE); }

// Overwrites the descriptor without closing it and leaves `queue` alone. The caller must have
// closed the file or passed it on, or use kgsl_syncobj_reset instead.
void init_unsignaled(kgsl_syncobj *obj) {
  set_state(obj, KGSL_SYNCOBJ_STATE_UNSIGNALED);
  obj->timestamp = KGSL_SYNCOBJ_NO_TIMESTAMP;
  obj->fd = -1;
}

// The result is a new descriptor. Both inputs stay open and remain the caller's to close. A
// missing input makes the result -1.
int merge_sync_files(int a, int b) {
  if (a < 0 || b < 0) return -1;
  return sync_merge("ko_sync", a, b);
}

// Sleeps on the submit condition until the object is submitted; false on
// time-out.
// A lost device submits nothing more: the wait wakes this often to ask
// whether it is lost, so that it ends.
constexpr uint64_t LOST_CHECK_NS = 100000000;

// Waits until the object is submitted and copies it out under the submit
// lock, which its writers hold.
bool wait_submitted(ko_device *device, const kgsl_syncobj *obj, uint64_t abs_timeout_ns, kgsl_syncobj *out) {
  // False covers a lost device and a failed condition wait as well as a time-out. An object
  // already submitted skips the loop, so a deadline of 0 still gets its copy.
  bool submitted = true;
  pthread_mutex_lock(&device->submit_mutex);
  while (obj->state == KGSL_SYNCOBJ_STATE_UNSIGNALED) {
    const uint64_t now = uint64_t(os_time_get_nano());
    if (now >= abs_timeout_ns) {
      submitted = false;
      break;
    }
    // The remaining time is compared by subtraction, so that a deadline of UINT64_MAX cannot
    // overflow. With now at 1.00 s and the deadline at 1.25 s, the wait wakes at 1.10, 1.20 and
    // 1.25 s.
    const uint64_t until = abs_timeout_ns - now > LOST_CHECK_NS ? now + LOST_CHECK_NS : abs_timeout_ns;
    const timespec slice = {time_t(until / 1000000000u), long(until % 1000000000u)};
    const int ret = pthread_cond_timedwait(&device->timeline_cond, &device->submit_mutex, &slice);
    if (ret == ETIMEDOUT) {
      if (vk_device_is_lost_no_report(&device->vk)) {
        submitted = false;
        break;
      }
      // The status check runs without the submit lock, so submissions can go on meanwhile. The
      // object may change in that gap, which is why the loop looks at its state again afterwards.
      pthread_mutex_unlock(&device->submit_mutex);
      const VkResult status = device->vk.check_status ? device->vk.check_status(&device->vk) : VK_SUCCESS;
      pthread_mutex_lock(&device->submit_mutex);
      if (status != VK_SUCCESS) {
        submitted = false;
        break;
      }
    } else if (ret != 0) {
      submitted = false;
      break;
    }
  }
  *out = *obj;
  pthread_mutex_unlock(&device->submit_mutex);
  return submitted;
}

// Polls the sync files for readability; the negative ones are ignored.
VkResult poll_sync_files(pollfd *fds, uint32_t count, uint64_t abs_timeout_ns) {
  bool any = false;
  for (uint32_t i = 0; i < count; i++) {
    // Callers fill in only the descriptors of an uninitialised array, so the other fields are set
    // here.
    fds[i].events = POLLIN;
    fds[i].revents = 0;
    any |= fds[i].fd >= 0;
  }
  // Nothing could ever become ready: do not sleep out an unlimited wait.
  if (!any) return VK_TIMEOUT;
  for (;;) {
    // The time-out is worked out anew on each turn, so an interrupted wait does not start over
    // with its full length.
    int ret = poll(fds, count, poll_timeout_ms(abs_timeout_ns));
    if (ret < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (ret <= 0) return VK_TIMEOUT;
    for (uint32_t i = 0; i < count; i++)
      if (fds[i].revents & (POLLERR | POLLNVAL)) return VK_TIMEOUT;
    return VK_SUCCESS;
  }
}

// The object has no earlier contents, so nothing is closed. As the type is binary, any value other
// than 0 means signalled.
VkResult vk_kgsl_sync_init(vk_device *, vk_sync *sync, uint64_t initial_value) {
  kgsl_syncobj *obj = vk_kgsl_syncobj(sync);
  init_unsignaled(obj);
  if (initial_value) set_state(obj, KGSL_SYNCOBJ_STATE_SIGNALED);
  return VK_SUCCESS;
}

void vk_kgsl_sync_finish(vk_device *, vk_sync *sync) { kgsl_syncobj_reset(vk_kgsl_syncobj(sync)); }

VkResult vk_kgsl_sync_reset(vk_device *, vk_sync *sync) {
  kgsl_syncobj_reset(vk_kgsl_syncobj(sync));
  return VK_SUCCESS;
}

VkResult vk_kgsl_sync_move(vk_device *, vk_sync *dst, vk_sync *src) {
  kgsl_syncobj *d = vk_kgsl_syncobj(dst), *s = vk_kgsl_syncobj(src);
  // The destination's own sync file has to be closed before the copy overwrites its descriptor.
  kgsl_syncobj_reset(d);
  *d = *s;
  // The sync file now belongs to the destination.
  init_unsignaled(s);
  return VK_SUCCESS;
}

VkResult vk_kgsl_sync_wait(vk_device *device, vk_sync *sync, uint64_t, uint32_t wait_flags, uint64_t abs_timeout_ns) {
  if (wait_flags & VK_SYNC_WAIT_PENDING) return VK_SUCCESS;
  return kgsl_syncobj_wait(ko_dev(device), vk_kgsl_syncobj(sync), abs_timeout_ns);
}

VkResult wait_any(ko_device *device, vk_device *vdevice, const kgsl_syncobj *objs, uint32_t count,
                  uint64_t abs_timeout_ns);

VkResult vk_kgsl_sync_wait_many(vk_device *vdevice, uint32_t count, const struct vk_sync_wait *waits, uint32_t wait_flags,
                                uint64_t abs_timeout_ns) {
  ko_device *device = ko_dev(vdevice);
  if (wait_flags & VK_SYNC_WAIT_PENDING) return VK_SUCCESS;
  if (!(wait_flags & VK_SYNC_WAIT_ANY)) {
    // One after another, but against the same absolute deadline, so the whole wait takes no longer
    // than a single one would be allowed.
    for (uint32_t i = 0; i < count; i++) {
      VkResult result = kgsl_syncobj_wait(device, vk_kgsl_syncobj(waits[i].sync), abs_timeout_ns);
      if (result != VK_SUCCESS) return result;
    }
    return VK_SUCCESS;
  }
  // Waiting for any of no objects can never succeed, while waiting for all of none, above,
  // succeeds at once.
  if (count == 0) return VK_TIMEOUT;
  if (count == 1) return kgsl_syncobj_wait(device, vk_kgsl_syncobj(waits[0].sync), abs_timeout_ns);

  // The objects as they stand, copied under the submit lock their writers
  // hold.
  auto *objs = static_cast<kgsl_syncobj *>(
      vk_alloc(&vdevice->alloc, sizeof(kgsl_syncobj) * count, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  if (!objs) return vk_error(vdevice, VK_ERROR_OUT_OF_HOST_MEMORY);
  // The lock covers only the copying. wait_any then sleeps without it and does not hold up
  // submissions.
  pthread_mutex_lock(&device->submit_mutex);
  for (uint32_t i = 0; i < count; i++) objs[i] = *vk_kgsl_syncobj(waits[i].sync);
  pthread_mutex_unlock(&device->submit_mutex);
  const VkResult result = wait_any(device, vdevice, objs, count, abs_timeout_ns);
  vk_free(&vdevice->alloc, objs);
  return result;
}

// Waits for any of the copied objects.
VkResult wait_any(ko_device *device, vk_device *vdevice, const kgsl_syncobj *objs, uint32_t count,
                  uint64_t abs_timeout_ns) {
  // `earliest` is used only while all timestamps are from one queue. Once one_queue turns false,
  // it is ignored and each timestamp gets a sync file of its own.
  uint32_t fd_count = 0, ts_count = 0, earliest = 0;
  ko_queue *queue = nullptr;
  bool one_queue = true;
  for (uint32_t i = 0; i < count; i++) {
    const kgsl_syncobj *obj = &objs[i];
    switch (obj->state) {
    case KGSL_SYNCOBJ_STATE_SIGNALED:
      return VK_SUCCESS;
    case KGSL_SYNCOBJ_STATE_FD:
      fd_count++;
      break;
    case KGSL_SYNCOBJ_STATE_TS:
      if (ts_count == 0) {
        queue = obj->queue;
        earliest = obj->timestamp;
      } else {
        one_queue &= obj->queue == queue;
        // With timestamps 7 and then 5 on the same queue, 5 is kept, since any one of them is
        // enough.
        if (kgsl_timestamp_at_or_after(earliest, obj->timestamp)) earliest = obj->timestamp;
      }
      ts_count++;
      break;
    case KGSL_SYNCOBJ_STATE_UNSIGNALED:
      break;
    }
  }
  if (fd_count == 0 && ts_count == 0) return VK_TIMEOUT;
  // The queue retires in order, so its earliest timestamp comes first.
  if (one_queue && fd_count == 0)
    return wait_timestamp_safe(device->fd, queue->msm_queue_id, earliest, abs_timeout_ns);

  // The number of sync files created here. Two timestamps of one queue beside one sync file need 1
  // new file and 2 poll entries; from two different queues they need 2 and 3.
  const uint32_t made = one_queue ? (ts_count ? 1 : 0) : ts_count;
  auto *fds = static_cast<pollfd *>(
      vk_alloc(&vdevice->alloc, sizeof(pollfd) * (made + fd_count), 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
  if (!fds) return vk_error(vdevice, VK_ERROR_OUT_OF_HOST_MEMORY);
  uint32_t n = 0;
  // Created files fill the first `made` entries and borrowed ones come after them. The closing
  // loop below relies on this order.
  if (one_queue && ts_count) fds[n++].fd = kgsl_timestamp_to_sync_file(queue, earliest);
  for (uint32_t i = 0; i < count; i++) {
    const kgsl_syncobj *obj = &objs[i];
    if (!one_queue && obj->state == KGSL_SYNCOBJ_STATE_TS)
      fds[n++].fd = kgsl_timestamp_to_sync_file(obj->queue, obj->timestamp);
  }
  for (uint32_t i = 0; i < count; i++) {
    const kgsl_syncobj *obj = &objs[i];
    if (obj->state == KGSL_SYNCOBJ_STATE_FD) fds[n++].fd = obj->fd;
  }
  VkResult result = poll_sync_files(fds, n, abs_timeout_ns);
  // Only the created files are closed. The rest still belong to their sync objects.
  for (uint32_t i = 0; i < made; i++) kgsl_sync_close_fd(fds[i].fd);
  vk_free(&vdevice->alloc, fds);
  return result;
}

VkResult vk_kgsl_sync_import_sync_file(vk_device *, vk_sync *sync, int sync_file) {
  kgsl_syncobj *obj = vk_kgsl_syncobj(sync);
  if (sync_file < 0) {
    // A held sync file is dropped, not leaked.
    kgsl_syncobj_reset(obj);
    set_state(obj, KGSL_SYNCOBJ_STATE_SIGNALED);
    return VK_SUCCESS;
  }
  // The object gets its own duplicate, so the caller keeps sync_file. Duplicating before the reset
  // leaves the object unchanged if it fails.
  int fd = os_dupfd_cloexec(sync_file);
  if (fd < 0) {
    zuna_log(ZUNA_LOG_ERROR, "KO", "vk_kgsl_sync_import_sync_file: dup failed: %s", strerror(errno));
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  kgsl_syncobj_reset(obj);
  obj->fd = fd;
  set_state(obj, KGSL_SYNCOBJ_STATE_FD);
  return VK_SUCCESS;
}

// Never fails: -1 stands for a fence that is already signalled.
VkResult vk_kgsl_sync_export_sync_file(vk_device *, vk_sync *sync, int *sync_file) {
  if (!sync_file) return VK_SUCCESS;
  const kgsl_syncobj *obj = vk_kgsl_syncobj(sync);
  // For both timestamps and sync files the caller receives a descriptor of its own to close, and
  // the object keeps its state.
  switch (obj->state) {
  case KGSL_SYNCOBJ_STATE_TS:
    *sync_file = kgsl_timestamp_to_sync_file(obj->queue, obj->timestamp);
    break;
  case KGSL_SYNCOBJ_STATE_FD:
    *sync_file = obj->fd >= 0 ? os_dupfd_cloexec(obj->fd) : -1;
    break;
  default:
    *sync_file = -1;
    break;
  }
  return VK_SUCCESS;
}

} // namespace

// Binary only, so the wait operations ignore the value they are given. There is no signal
// operation: within this table an object becomes signalled or pending through init, import or
// move, and submissions use kgsl_syncobj_publish.
const vk_sync_type vk_kgsl_sync_type = {
    .size = sizeof(vk_kgsl_sync),
    .features = VK_SYNC_FEATURE_BINARY | VK_SYNC_FEATURE_GPU_WAIT | VK_SYNC_FEATURE_GPU_MULTI_WAIT |
                VK_SYNC_FEATURE_CPU_WAIT | VK_SYNC_FEATURE_CPU_RESET | VK_SYNC_FEATURE_WAIT_ANY |
                VK_SYNC_FEATURE_WAIT_PENDING,
    .init = vk_kgsl_sync_init,
    .finish = vk_kgsl_sync_finish,
    .reset = vk_kgsl_sync_reset,
    .move = vk_kgsl_sync_move,
    .wait = vk_kgsl_sync_wait,
    .wait_many = vk_kgsl_sync_wait_many,
    .import_sync_file = vk_kgsl_sync_import_sync_file,
    .export_sync_file = vk_kgsl_sync_export_sync_file,
};

// The descriptor is owned in the FD state alone; in the other states it is expected to be -1. It
// takes no lock.
void kgsl_syncobj_reset(kgsl_syncobj *obj) {
  if (obj->state == KGSL_SYNCOBJ_STATE_FD) kgsl_sync_close_fd(obj->fd);
  init_unsignaled(obj);
}

// Takes over value.fd and does not close the old one, so callers reset or close first. The state
// is stored last, with release order, so a reader that acquires the new state also sees the fields
// written before it.
void kgsl_syncobj_publish(kgsl_syncobj *obj, const kgsl_syncobj &value) {
  obj->queue = value.queue;
  obj->timestamp = value.timestamp;
  obj->fd = value.fd;
  set_state(obj, value.state);
}

VkResult kgsl_syncobj_wait(ko_device *device, kgsl_syncobj *obj, uint64_t abs_timeout_ns) {
  // Submission changes the object under the submit lock; a status query of
  // one not yet submitted takes no lock. Otherwise the fields are read under
  // it: a submission may be writing them.
  if (abs_timeout_ns == 0 && __atomic_load_n(&obj->state, __ATOMIC_ACQUIRE) == KGSL_SYNCOBJ_STATE_UNSIGNALED)
    return VK_TIMEOUT;
  kgsl_syncobj now;
  // The waits below work on the copy, without the submit lock, so other threads can submit while
  // this one sleeps in the kernel.
  if (!wait_submitted(device, obj, abs_timeout_ns, &now)) return VK_TIMEOUT;
  switch (now.state) {
  case KGSL_SYNCOBJ_STATE_SIGNALED:
    return VK_SUCCESS;
  case KGSL_SYNCOBJ_STATE_TS:
    return wait_timestamp_safe(device->fd, now.queue->msm_queue_id, now.timestamp, abs_timeout_ns);
  case KGSL_SYNCOBJ_STATE_FD:
    // Any failure of sync_wait, not only its time-out, is reported as VK_TIMEOUT.
    return sync_wait(now.fd, poll_timeout_ms(abs_timeout_ns)) == 0 ? VK_SUCCESS : VK_TIMEOUT;
  default:
    return VK_TIMEOUT;
  }
}

// The retry is done here because the kernel takes a relative time-out, which must shrink after
// each interruption. A deadline already passed still makes one call with 0 ms, so it works as a
// status query.
VkResult wait_timestamp_safe(int fd, uint32_t context_id, uint32_t timestamp, uint64_t abs_timeout_ns) {
  const bool limited = abs_timeout_ns < NO_LIMIT;
  kgsl_abi_wait_timestamp req = {context_id, timestamp,
                                 limited ? kernel_timeout_ms(abs_timeout_ns) : KGSL_ABI_WAIT_FOREVER};
  for (;;) {
    if (ioctl(fd, KGSL_ABI_IOCTL_WAIT_TIMESTAMP, &req) == 0) return VK_SUCCESS;
    // The kernel's own time-out is among these.
    if (errno != EINTR && errno != EAGAIN) return VK_TIMEOUT;
    if (limited) {
      // A 50 ms wait interrupted after 20 ms goes on with 30 ms, not another 50.
      req.timeout_ms = kernel_timeout_ms(abs_timeout_ns);
      if (req.timeout_ms == 0) return VK_TIMEOUT;
    }
  }
}

// The caller owns the returned descriptor and must close it. It is -1 when the kernel refuses the
// request.
int kgsl_timestamp_to_sync_file(ko_queue *queue, uint32_t timestamp) {
  int32_t fd = -1;
  kgsl_abi_timestamp_event ev = {};
  ev.type = KGSL_ABI_TIMESTAMP_EVENT_FENCE;
  ev.timestamp = timestamp;
  ev.context_id = queue->msm_queue_id;
  // The kernel writes the new descriptor through this pointer.
  ev.priv_ptr = reinterpret_cast<uintptr_t>(&fd);
  ev.priv_length = sizeof(fd);
  if (kgsl_safe_ioctl(queue->device->fd, KGSL_ABI_IOCTL_TIMESTAMP_EVENT, &ev) != 0) return -1;
  return fd;
}

// Folds the objects one by one into a result that is reached when all of them are. On one queue,
// timestamps 5 and 9 give 9; adding one from a second queue turns the result into a merged sync
// file. The inputs are not changed, and the caller owns the result's descriptor.
kgsl_syncobj kgsl_syncobj_merge(const kgsl_syncobj *const *objs, uint32_t count) {
  kgsl_syncobj ret;
  init_unsignaled(&ret);
  ret.queue = nullptr;
  // Signalled is the neutral start: it is the answer for no objects, and the first pending one
  // simply replaces it.
  ret.state = KGSL_SYNCOBJ_STATE_SIGNALED;

  for (uint32_t i = 0; i < count; i++) {
    const kgsl_syncobj *obj = objs[i];
    switch (obj->state) {
    case KGSL_SYNCOBJ_STATE_UNSIGNALED:
      // One object not submitted yet makes the whole result unsignalled. The reset also closes a
      // sync file gathered so far.
      kgsl_syncobj_reset(&ret);
      return ret;
    case KGSL_SYNCOBJ_STATE_SIGNALED:
      break;
    case KGSL_SYNCOBJ_STATE_TS:
      if (ret.state == KGSL_SYNCOBJ_STATE_SIGNALED) {
        ret.state = KGSL_SYNCOBJ_STATE_TS;
        ret.queue = obj->queue;
        ret.timestamp = obj->timestamp;
      } else if (ret.state == KGSL_SYNCOBJ_STATE_TS && ret.queue == obj->queue) {
        // The later timestamp is kept, as reaching it means the earlier one has retired too.
        if (kgsl_timestamp_at_or_after(obj->timestamp, ret.timestamp)) ret.timestamp = obj->timestamp;
      } else if (ret.state == KGSL_SYNCOBJ_STATE_TS) {
        // No single timestamp can stand for two queues, so both become sync files. They are closed
        // again once merged, since the merge has its own descriptor.
        int a = kgsl_timestamp_to_sync_file(ret.queue, ret.timestamp);
        int b = kgsl_timestamp_to_sync_file(obj->queue, obj->timestamp);
        ret.state = KGSL_SYNCOBJ_STATE_FD;
        ret.timestamp = KGSL_SYNCOBJ_NO_TIMESTAMP;
        ret.fd = merge_sync_files(a, b);
        kgsl_sync_close_fd(a);
        kgsl_sync_close_fd(b);
      } else {
        int b = kgsl_timestamp_to_sync_file(obj->queue, obj->timestamp);
        // The old descriptor is replaced only after the merge has read it, then closed.
        int merged = merge_sync_files(ret.fd, b);
        kgsl_sync_close_fd(ret.fd);
        kgsl_sync_close_fd(b);
        ret.fd = merged;
      }
      break;
    case KGSL_SYNCOBJ_STATE_FD:
      if (ret.state == KGSL_SYNCOBJ_STATE_SIGNALED) {
        ret.state = KGSL_SYNCOBJ_STATE_FD;
        // Duplicated, because the result closes its descriptor on its own and the object must keep
        // its file.
        ret.fd = obj->fd >= 0 ? os_dupfd_cloexec(obj->fd) : -1;
      } else if (ret.state == KGSL_SYNCOBJ_STATE_FD) {
        int merged = merge_sync_files(ret.fd, obj->fd);
        kgsl_sync_close_fd(ret.fd);
        ret.fd = merged;
      } else {
        // The timestamp gathered so far becomes a temporary file. obj->fd is only borrowed and
        // stays open.
        int a = kgsl_timestamp_to_sync_file(ret.queue, ret.timestamp);
        ret.state = KGSL_SYNCOBJ_STATE_FD;
        ret.timestamp = KGSL_SYNCOBJ_NO_TIMESTAMP;
        ret.fd = merge_sync_files(a, obj->fd);
        kgsl_sync_close_fd(a);
      }
      break;
    }
  }
  return ret;
}

VkResult kgsl_queue_wait_fence(ko_queue *queue, uint32_t timestamp, uint64_t timeout_ns) {
  const uint64_t now = uint64_t(os_time_get_nano());
  // Turns the relative time-out into a deadline, cut to UINT64_MAX instead of wrapping. Without
  // this, a time-out of UINT64_MAX would give now - 1, a deadline already passed; with it, the
  // wait has no limit.
  const uint64_t abs_timeout = timeout_ns > UINT64_MAX - now ? UINT64_MAX : now + timeout_ns;
  return wait_timestamp_safe(queue->device->fd, queue->msm_queue_id, timestamp, abs_timeout);
}
