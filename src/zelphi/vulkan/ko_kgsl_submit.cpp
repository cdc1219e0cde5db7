// The KGSL back end's submissions: command objects or sparse binds gathered
// into one kernel request (or one per bound range), all waits merged into at
// most one kernel sync point, and every signal turned into a timestamp of
// the queue's kernel context.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <kgsl/kgsl_abi.h>

#include "util/u_dynarray.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_sync.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_kgsl_sync.h"
#include "zelphi/vulkan/ko_knl_kgsl.h"
#include "zelphi/vulkan/ko_queue.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

// One constant serves the allocation, the clearing and the object size given to the kernel, so the
// three cannot differ.
constexpr uint64_t PROFILING_BUFFER_SIZE = 40;

// Gathered by kgsl_submit_add_entries or kgsl_submit_add_bind and read by kgsl_queue_submit, which
// does not free it. Once a bind command exists, the binds alone are sent.
struct kgsl_submit {
  util_dynarray commands;      // kgsl_abi_command_object
  util_dynarray bind_ranges;   // kgsl_abi_bind_range
  util_dynarray bind_commands; // kgsl_abi_aux_bind
  // Null until the first bind. It is compared with the next bind's range to decide whether that
  // bind joins the last bind command or starts a new one.
  ko_sparse_vma *current_vma;
  uint32_t first_range; // in bind_ranges, of the current bind command
  // An append could not grow its array: the submission is refused whole.
  bool out_of_memory;
};

// The returned slot is valid only until the next append to the same array, which may move the
// storage. Callers return void, so the flag is how a failure reaches kgsl_queue_submit.
template <typename T> T *append(kgsl_submit *s, util_dynarray *array) {
  T *slot = util_dynarray_grow(array, T, 1);
  if (!slot) s->out_of_memory = true;
  return slot;
}

// The count is known only when another range begins or the submission is sent, so it is filled in
// late, into the last command. With first_range 3 and 5 ranges gathered, the count is 2. Calling
// it again without new ranges gives the same result.
void close_bind_command(kgsl_submit *s) {
  if (!s->current_vma) return;
  auto *cmd = static_cast<kgsl_abi_aux_bind *>(util_dynarray_end(&s->bind_commands)) - 1;
  cmd->range_count = util_dynarray_num_elements(&s->bind_ranges, kgsl_abi_bind_range) - s->first_range;
}

// The object standing for everything the queue submitted before.
kgsl_syncobj last_submission(ko_queue *queue) {
  kgsl_syncobj obj = {};
  obj.fd = -1;
  // Pairs with the release store at the end of kgsl_queue_submit.
  const uint32_t fence = queue->fence.load(std::memory_order_acquire);
  // A fence that is negative as a signed number, such as 0xffffffff, gives a signalled object,
  // which adds nothing to a merge.
  if (int32_t(fence) < 0) {
    obj.state = KGSL_SYNCOBJ_STATE_SIGNALED;
    obj.timestamp = KGSL_SYNCOBJ_NO_TIMESTAMP;
  } else {
    obj.state = KGSL_SYNCOBJ_STATE_TS;
    obj.queue = queue;
    obj.timestamp = fence;
  }
  return obj;
}

// Merges the waits' objects, and `extra` when given; null when out of memory.
bool merge_waits(ko_device *dev, struct vk_sync_wait *waits, uint32_t count, const kgsl_syncobj *extra,
                 kgsl_syncobj *out) {
  // Up to 16 objects fit the local array: 15 waits with an extra one still do, 16 waits with an
  // extra one need the allocation. On failure `out` is left unwritten. On success the caller owns
  // any sync file in it.
  const uint32_t n = count + (extra ? 1 : 0);
  const kgsl_syncobj *local[16];
  const kgsl_syncobj **objs = local;
  if (n > 16) {
    objs = static_cast<const kgsl_syncobj **>(
        vk_alloc(&dev->vk.alloc, sizeof(*objs) * n, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    if (!objs) return false;
  }
  for (uint32_t i = 0; i < count; i++) objs[i] = vk_kgsl_syncobj(waits[i].sync);
  if (extra) objs[count] = extra;
  *out = kgsl_syncobj_merge(objs, n);
  if (objs != local) vk_free(&dev->vk.alloc, objs);
  return true;
}

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

// No kernel request: every signal takes the merged state of the waits and
// the queue's earlier work.
VkResult submit_empty(ko_queue *queue, struct vk_sync_wait *waits, uint32_t wait_count, struct vk_sync_signal *signals,
                      uint32_t signal_count) {
  // Signals must not come before work already on this queue, so its last submission is merged in
  // as if it were one more wait.
  const kgsl_syncobj last = last_submission(queue);
  kgsl_syncobj merged;
  // The merge comes before any signal is touched: an object that is both waited on and signalled
  // would otherwise lose its state first. A failure here also leaves the signals as they were.
  if (!merge_waits(queue->device, waits, wait_count, &last, &merged)) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // A single signal takes over the merged sync file itself, which saves a duplicate. Its old file
  // is closed first, since publishing overwrites the descriptor without closing it.
  if (signal_count == 1) {
    kgsl_syncobj *obj = vk_kgsl_syncobj(signals[0].sync);
    close_fd(obj->fd);
    kgsl_syncobj_publish(obj, merged);
    return VK_SUCCESS;
  }
  for (uint32_t i = 0; i < signal_count; i++) {
    kgsl_syncobj *obj = vk_kgsl_syncobj(signals[i].sync);
    kgsl_syncobj_reset(obj);
    kgsl_syncobj value = merged;
    // Each object closes its own descriptor on reset, so none may share one with another or with
    // `merged`.
    if (merged.fd >= 0) value.fd = dup(merged.fd);
    kgsl_syncobj_publish(obj, value);
  }
  // The original is not handed to any object on this path, so it is closed here, also when there
  // are no signals.
  close_fd(merged.fd);
  return VK_SUCCESS;
}

} // namespace

// The zeroed allocation matters: it sets current_vma to null, first_range to 0 and out_of_memory
// to false. The arrays have no memory context, so kgsl_submit_finish has to release them one by
// one.
void *kgsl_submit_create(ko_device *dev) {
  auto *s = static_cast<kgsl_submit *>(
      vk_zalloc(&dev->vk.alloc, sizeof(kgsl_submit), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!s) return nullptr;
  util_dynarray_init(&s->commands, nullptr);
  util_dynarray_init(&s->bind_ranges, nullptr);
  util_dynarray_init(&s->bind_commands, nullptr);
  return s;
}

// Needed after a failed submission as well as a successful one. The submit must not be null.
void kgsl_submit_finish(ko_device *dev, void *submit) {
  auto *s = static_cast<kgsl_submit *>(submit);
  util_dynarray_fini(&s->commands);
  util_dynarray_fini(&s->bind_ranges);
  util_dynarray_fini(&s->bind_commands);
  vk_free(&dev->vk.alloc, s);
}

// Turns each entry into an indirect buffer object, in the order given. A buffer at 0x10000 with
// offset 0x200 yields the address 0x10200. If the array cannot grow, the remaining entries are
// dropped and the whole submission is refused later.
void kgsl_submit_add_entries(ko_device *, void *submit, ko_cs_entry *entries, uint32_t count) {
  auto *s = static_cast<kgsl_submit *>(submit);
  for (uint32_t i = 0; i < count; i++) {
    auto *obj = append<kgsl_abi_command_object>(s, &s->commands);
    if (!obj) return;
    *obj = {0, entries[i].bo->iova + entries[i].offset, entries[i].size, KGSL_ABI_CMDOBJ_IB,
            entries[i].bo->gem_handle};
  }
}

// Consecutive binds to the same range share one bind command, since a command names a single
// virtual buffer. Binds to A, A, B, A therefore make three commands with 2, 1 and 1 ranges, and
// their order is kept.
void kgsl_submit_add_bind(ko_device *, void *submit, ko_sparse_vma *vma, uint64_t vma_offset, ko_bo *bo,
                          uint64_t bo_offset, uint64_t size) {
  auto *s = static_cast<kgsl_submit *>(submit);
  if (vma != s->current_vma) {
    close_bind_command(s);
    auto *cmd = append<kgsl_abi_aux_bind>(s, &s->bind_commands);
    if (!cmd) return;
    // Until submission the command's ranges_ptr holds this index, not an address, because
    // bind_ranges may still move as it grows.
    s->first_range = util_dynarray_num_elements(&s->bind_ranges, kgsl_abi_bind_range);
    *cmd = {s->first_range, 0, sizeof(kgsl_abi_bind_range), vma->virtual_bo->gem_handle, 0};
    // Set only after the command exists, as close_bind_command edits the last command whenever
    // this is not null.
    s->current_vma = vma;
  }
  auto *range = append<kgsl_abi_bind_range>(s, &s->bind_ranges);
  if (!range) return;
  // Without a buffer the range is unbound, with handle 0.
  if (bo)
    *range = {bo_offset, vma_offset, size, bo->gem_handle, KGSL_ABI_BIND_OP_BIND};
  else
    *range = {bo_offset, vma_offset, size, 0, KGSL_ABI_BIND_OP_UNBIND};
}

// Running out of memory is reported before anything is sent or any signal changed, while a request
// the kernel refuses loses the device. Nothing here takes submit_mutex, under which waiters copy
// the sync objects, so the caller has to hold it.
VkResult kgsl_queue_submit(ko_queue *queue, void *submit, struct vk_sync_wait *waits, uint32_t wait_count,
                           struct vk_sync_signal *signals, uint32_t signal_count, void *trace_data) {
  ko_device *dev = queue->device;
  auto *s = static_cast<kgsl_submit *>(submit);
  auto *trace = static_cast<ko_u_trace_submission_data *>(trace_data);
  if (s->out_of_memory) return VK_ERROR_OUT_OF_HOST_MEMORY;

  const bool has_binds = s->bind_commands.size > 0;
  if (!has_binds && s->commands.size == 0) return submit_empty(queue, waits, wait_count, signals, signal_count);

  if (has_binds) {
    // The last command is still open, as no later range came to close it.
    close_bind_command(s);
    auto *ranges = static_cast<kgsl_abi_bind_range *>(s->bind_ranges.data);
    // The range array is final now, so each index becomes an address: index 3 becomes that of
    // ranges[3]. This works once per submit object, because a second pass would treat the
    // addresses as indices.
    util_dynarray_foreach (&s->bind_commands, kgsl_abi_aux_bind, cmd)
      cmd->ranges_ptr = uint64_t(uintptr_t(ranges + cmd->ranges_ptr));
  }

  // The profiling object is optional: without its buffer the work is still
  // submitted, only without kernel timestamps.
  kgsl_abi_command_object profiling = {};
  bool profiled = false;
  if (trace) {
    mtx_lock(&dev->kgsl_profiling_suballoc.lock);
    VkResult r = ko_suballoc_bo_alloc(&trace->kgsl_timestamp_bo, &dev->kgsl_profiling_suballoc,
                                      PROFILING_BUFFER_SIZE, 4);
    mtx_unlock(&dev->kgsl_profiling_suballoc.lock);
    if (r == VK_SUCCESS) {
      const ko_suballoc_bo &p = trace->kgsl_timestamp_bo;
      memset(ko_suballoc_bo_map(&p), 0, PROFILING_BUFFER_SIZE);
      // The kernel gets the buffer's base and the offset within it separately: a piece at 0x5040
      // in a buffer at 0x5000 has offset 0x40.
      profiling = {p.iova - p.bo->iova, p.bo->iova, PROFILING_BUFFER_SIZE, KGSL_ABI_OBJLIST_PROFILING,
                   p.bo->gem_handle};
      profiled = true;
    } else {
      trace->kgsl_timestamp_bo = {};
    }
  }

  kgsl_syncobj merged;
  // No extra object for the queue's earlier work, unlike submit_empty: the request goes to the
  // same kernel context, which retires in order.
  if (!merge_waits(dev, waits, wait_count, nullptr, &merged)) {
    if (profiled) {
      mtx_lock(&dev->kgsl_profiling_suballoc.lock);
      ko_suballoc_bo_free(&dev->kgsl_profiling_suballoc, &trace->kgsl_timestamp_bo);
      mtx_unlock(&dev->kgsl_profiling_suballoc.lock);
    }
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  // The request points at these structures, so they are declared outside the branches and live
  // until the ioctls are done.
  kgsl_abi_sync_point sync = {};
  kgsl_abi_sync_timestamp sync_ts = {};
  kgsl_abi_sync_fence sync_fence = {};
  uint32_t sync_count = 0;
  // A lone timestamp is passed as it is, without making a sync file. A signalled result needs no
  // sync point, so sync_count stays 0.
  if (merged.state == KGSL_SYNCOBJ_STATE_TS) {
    sync_ts = {merged.queue->msm_queue_id, merged.timestamp};
    sync = {uint64_t(uintptr_t(&sync_ts)), sizeof(sync_ts), KGSL_ABI_SYNC_TIMESTAMP, 0};
    sync_count = 1;
  } else if (merged.state != KGSL_SYNCOBJ_STATE_SIGNALED) {
    sync_fence = {merged.fd};
    sync = {uint64_t(uintptr_t(&sync_fence)), sizeof(sync_fence), KGSL_ABI_SYNC_FENCE, 0};
    sync_count = 1;
  }

  int ret;
  uint32_t timestamp = 0;
  if (!has_binds) {
    kgsl_abi_gpu_command req = {};
    req.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST | (profiled ? KGSL_ABI_CMD_PROFILING : 0);
    req.cmdlist_ptr = uint64_t(uintptr_t(s->commands.data));
    req.cmd_size = sizeof(kgsl_abi_command_object);
    req.cmd_count = util_dynarray_num_elements(&s->commands, kgsl_abi_command_object);
    if (profiled) {
      req.objlist_ptr = uint64_t(uintptr_t(&profiling));
      req.obj_size = sizeof(profiling);
      req.obj_count = 1;
    }
    req.synclist_ptr = uint64_t(uintptr_t(&sync));
    req.sync_size = sizeof(sync);
    req.sync_count = sync_count;
    req.context_id = queue->msm_queue_id;
    ret = kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPU_COMMAND, &req);
    timestamp = req.timestamp;
  } else {
    ret = 0;
    bool first = true;
    util_dynarray_foreach (&s->bind_commands, kgsl_abi_aux_bind, cmd) {
      kgsl_abi_aux_entry entry = {uint64_t(uintptr_t(cmd)), sizeof(*cmd), KGSL_ABI_AUX_ENTRY_BIND, 0};
      kgsl_abi_aux_command req = {};
      // Only the first request carries the wait. The later ones follow it in the same context.
      const bool with_sync = first && sync_count;
      req.flags = KGSL_ABI_AUX_BIND | (with_sync ? KGSL_ABI_AUX_SYNC : 0);
      req.cmdlist_ptr = uint64_t(uintptr_t(&entry));
      req.entry_size = sizeof(entry);
      req.entry_count = 1;
      req.synclist_ptr = uint64_t(uintptr_t(&sync));
      req.sync_size = sizeof(sync);
      req.sync_count = with_sync ? 1 : 0;
      req.context_id = queue->msm_queue_id;
      first = false;
      if ((ret = kgsl_safe_ioctl(dev->fd, KGSL_ABI_IOCTL_GPU_AUX_COMMAND, &req)) != 0) break;
      // Ends as the last request's timestamp, which stands for the whole series since the context
      // retires in order.
      timestamp = req.timestamp;
    }
  }
  // Not earlier: sync_fence names this descriptor and the kernel reads it during the ioctls.
  close_fd(merged.fd);

  if (ret != 0) {
    const char *text = strerror(errno);
    if (profiled) {
      mtx_lock(&dev->kgsl_profiling_suballoc.lock);
      ko_suballoc_bo_free(&dev->kgsl_profiling_suballoc, &trace->kgsl_timestamp_bo);
      mtx_unlock(&dev->kgsl_profiling_suballoc.lock);
    }
    return has_binds ? vk_device_set_lost(&dev->vk, "bind submit failed: %s\n", text)
                     : vk_device_set_lost(&dev->vk, "submit failed: %s\n", text);
  }

  // From here on submit_empty sees this work as the queue's latest.
  queue->fence.store(timestamp, std::memory_order_release);
  for (uint32_t i = 0; i < signal_count; i++) {
    kgsl_syncobj *obj = vk_kgsl_syncobj(signals[i].sync);
    // Closes a sync file the object may still hold, which publishing would overwrite. The waits
    // were merged long before, so an object in both lists is fine.
    kgsl_syncobj_reset(obj);
    kgsl_syncobj_publish(obj, {KGSL_SYNCOBJ_STATE_TS, queue, timestamp, -1});
  }
  return VK_SUCCESS;
}
