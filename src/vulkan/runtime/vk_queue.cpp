/*
 * Turns queue submissions, sparse binds and idle waits into submit records and carries them to
 * driver_submit. An entrypoint describes a batch in a queue_submit_desc, submit_create copies it
 * into a record, vk_queue_merge_submit joins it to the pending one where order allows, and
 * vk_queue_submit runs it at once, queues it for a device flush or hands it to the submit thread,
 * by the queue's mode. The paths meet in vk_queue_submit_final, which unwraps emulated timelines
 * just before the driver call. `lock` guards the `queued` list that callers and thread share.
 * vk_queue_submit owns the record from the call on, even when it fails.
 */
#include "vulkan/runtime/vk_queue.h"

#include <cstdio>
#include <initializer_list>
#include <cstdlib>

#include "util/log.h"
#include "util/u_debug.h"
#include "util/u_thread.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_fence.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_semaphore.h"
#include "vulkan/runtime/vk_sync_timeline.h"
#include "vulkan/runtime/vk_util.h"

namespace {

// One batch of vkQueueSubmit2 or vkQueueBindSparse.
struct queue_submit_desc {
  // The pointers here are borrowed from the application or from the entrypoint's stack;
  // submit_create copies what the record needs, so they may go away as soon as it returns.
  const void *chain;
  uint32_t command_buffer_count;
  const VkCommandBufferSubmitInfo *command_buffers;
  uint32_t wait_count;
  const VkSemaphoreSubmitInfo *waits;
  uint32_t signal_count;
  const VkSemaphoreSubmitInfo *signals;
  uint32_t buffer_bind_count;
  const VkSparseBufferMemoryBindInfo *buffer_binds;
  uint32_t image_opaque_bind_count;
  const VkSparseImageOpaqueMemoryBindInfo *image_opaque_binds;
  uint32_t image_bind_count;
  const VkSparseImageMemoryBindInfo *image_binds;
  // Set for the last batch of a call and null for the earlier ones, as the fence stands for the
  // whole call.
  vk_fence *fence;
  bool _protected;
};

} // namespace

// The flag is raised before the thread exists, because the thread leaves its loop as soon as it
// reads false: set after creation, it could come too late. A failed creation takes it back.
static int thread_start(vk_queue *queue) {
  mtx_lock(&queue->lock);
  queue->thread_running = true;
  mtx_unlock(&queue->lock);
  if (u_thread_create(&queue->thread, vk_queue_submit_thread_func, queue) != thrd_success) {
    mtx_lock(&queue->lock);
    queue->thread_running = false;
    mtx_unlock(&queue->lock);
    return thrd_error;
  }
  return thrd_success;
}

// Links the queue into the device and sets up its lock, conditions and, in threaded mode, its
// thread. A failure unwinds through the labels in reverse order, so a failed queue is neither
// linked nor holds primitives. driver_submit is zeroed here and not set, so it has to be filled in
// after this call and before the first submission.
VkResult vk_queue_init(vk_queue *queue, vk_device *device, const VkDeviceQueueCreateInfo *info,
                       uint32_t index_in_family) {
  memset(queue, 0, sizeof(*queue));
  vk_object_base_init(device, &queue->base, VK_OBJECT_TYPE_QUEUE);
  list_addtail(&queue->link, &device->queues);
  queue->create_flags = info->flags;
  queue->family_index = info->queueFamilyIndex;
  queue->queue_index = index_in_family;
  queue->internally_synchronized = (info->flags & 0x4) != 0;
  // On-demand threading is a device mode, not a queue mode: such a queue starts immediate, and
  // vk_queue_submit turns it threaded at the first wait whose signal has not been submitted yet.
  queue->submit_mode = device->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED_ON_DEMAND ? VK_QUEUE_SUBMIT_MODE_IMMEDIATE
                                                                                      : device->submit_mode;
  list_inithead(&queue->queued);

  // Declared ahead of the first goto, since C++ does not allow a jump past an initialised variable
  // into its scope.
  VkResult result = VK_SUCCESS;
  if (mtx_init(&queue->lock, mtx_plain) != thrd_success) {
    result = vk_errorf(queue, VK_ERROR_UNKNOWN, "mtx_init failed");
    goto fail_lock;
  }
  if (cnd_init(&queue->queued_cond) != thrd_success) {
    result = vk_errorf(queue, VK_ERROR_UNKNOWN, "cnd_init failed");
    goto fail_queued;
  }
  if (cnd_init(&queue->drained_cond) != thrd_success) {
    result = vk_errorf(queue, VK_ERROR_UNKNOWN, "cnd_init failed");
    goto fail_drained;
  }
  if (queue->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED && thread_start(queue) != thrd_success) {
    result = vk_errorf(queue, VK_ERROR_UNKNOWN, "thrd_create failed");
    goto fail_thread;
  }
  vk_label_stack_init(&queue->labels);
  return VK_SUCCESS;

fail_thread:
  cnd_destroy(&queue->drained_cond);
fail_drained:
  cnd_destroy(&queue->queued_cond);
fail_queued:
  mtx_destroy(&queue->lock);
fail_lock:
  list_del(&queue->link);
  vk_object_base_finish(&queue->base);
  return result;
}

// The emulating queue also points at itself. Both queues then take the same branch in
// vk_queue_submit_final, lock the same shared_use_lock and call the same driver_submit, which
// keeps their driver calls from overlapping.
void vk_queue_set_emulated(vk_queue *queue, vk_queue *emulating) {
  queue->emulated = emulating;
  emulating->emulated = emulating;
}

// Records the first loss and keeps it: later calls return at once, so file, line and message
// describe the original cause and lost_count rises once per queue. The result is
// VK_ERROR_DEVICE_LOST on both paths, which lets callers assign or return it directly. It does not
// take the queue's lock, and vk_queue_flush calls it with that lock held.
VkResult _vk_queue_set_lost(vk_queue *queue, const char *file, int line, const char *format, ...) {
  if (queue->_lost.lost) return VK_ERROR_DEVICE_LOST;
  queue->_lost.lost = true;
  queue->_lost.file = file;
  queue->_lost.line = line;
  va_list ap;
  va_start(ap, format);
  vsnprintf(queue->_lost.message, sizeof(queue->_lost.message), format, ap);
  va_end(ap);
  vk_device *device = vk_queue_device(queue);
  __atomic_add_fetch(&device->lost_count, 1, __ATOMIC_ACQ_REL);
  if (debug_get_bool_option("ZUNA_VK_ABORT_ON_DEVICE_LOSS", false)) {
    _vk_device_report_lost(device);
    abort();
  }
  return VK_ERROR_DEVICE_LOST;
}

// Carves the record and its arrays out of one allocation, so one vk_free of the record releases
// them together. The counts passed in are capacities; the record's own counts stay 0 until the
// caller has filled the entries.
struct vk_queue_submit *vk_queue_submit_alloc(vk_queue *queue, uint32_t wait_count, uint32_t command_buffer_count,
                                       uint32_t buffer_bind_count, uint32_t image_opaque_bind_count,
                                       uint32_t image_bind_count, uint32_t memory_bind_count,
                                       uint32_t image_memory_bind_count, uint32_t signal_count, bool _protected) {
  vk_device *device = vk_queue_device(queue);
  bool emulated = device->timeline_mode == VK_DEVICE_TIMELINE_MODE_EMULATED;
  VK_MULTIALLOC(ma);
  struct vk_queue_submit *submit;
  struct vk_sync_wait *waits;
  vk_command_buffer **command_buffers;
  VkSparseBufferMemoryBindInfo *buffer_binds;
  VkSparseImageOpaqueMemoryBindInfo *image_opaque_binds;
  VkSparseImageMemoryBindInfo *image_binds;
  VkSparseMemoryBind *memory_binds;
  VkSparseImageMemoryBind *image_memory_binds;
  struct vk_sync_signal *signals;
  vk_sync **owned_wait_syncs;
  vk_sync_timeline_point **wait_points = nullptr, **signal_points = nullptr;
  vk_multialloc_add(&ma, &submit, 1);
  vk_multialloc_add(&ma, &waits, wait_count);
  vk_multialloc_add(&ma, &command_buffers, command_buffer_count);
  vk_multialloc_add(&ma, &buffer_binds, buffer_bind_count);
  vk_multialloc_add(&ma, &image_opaque_binds, image_opaque_bind_count);
  vk_multialloc_add(&ma, &image_binds, image_bind_count);
  vk_multialloc_add(&ma, &memory_binds, memory_bind_count);
  vk_multialloc_add(&ma, &image_memory_binds, image_memory_bind_count);
  vk_multialloc_add(&ma, &signals, signal_count);
  vk_multialloc_add(&ma, &owned_wait_syncs, wait_count);
  // Time points are kept just where timelines are emulated. Otherwise both arrays stay null, and
  // the code that stores or releases points tests for that first.
  if (emulated) {
    vk_multialloc_add(&ma, &wait_points, wait_count);
    vk_multialloc_add(&ma, &signal_points, signal_count);
  }
  // The zeroing matters: cleanup reads a null entry in owned_wait_syncs or in the point arrays as
  // nothing to release, so a partly filled record can be destroyed.
  if (!vk_multialloc_zalloc(&ma, &device->alloc, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE)) return nullptr;
  submit->waits = waits;
  submit->command_buffers = command_buffers;
  submit->buffer_binds = buffer_binds;
  submit->image_opaque_binds = image_opaque_binds;
  submit->image_binds = image_binds;
  submit->memory_binds = memory_binds;
  submit->image_memory_binds = image_memory_binds;
  submit->signals = signals;
  submit->owned_wait_syncs = owned_wait_syncs;
  submit->wait_time_points = wait_points;
  submit->signal_time_points = signal_points;
  submit->_protected = _protected;
  return submit;
}

// Releases what the record owns, the temporary wait syncs and the point references, but not its
// memory. Permanent syncs and command buffers are borrowed and left alone. Entries are nulled as
// they go, so a second call finds nothing to release. It walks up to the record's counts, which
// must therefore cover the owned entries.
void vk_queue_submit_cleanup(vk_queue *queue, struct vk_queue_submit *submit) {
  vk_device *device = vk_queue_device(queue);
  for (uint32_t i = 0; i < submit->wait_count; i++) {
    if (submit->owned_wait_syncs[i]) {
      vk_sync_destroy(device, submit->owned_wait_syncs[i]);
      submit->owned_wait_syncs[i] = nullptr;
    }
    if (submit->wait_time_points && submit->wait_time_points[i]) {
      vk_sync_timeline_point_unref(device, submit->wait_time_points[i]);
      submit->wait_time_points[i] = nullptr;
    }
  }
  if (submit->signal_time_points) {
    for (uint32_t i = 0; i < submit->signal_count; i++) {
      if (submit->signal_time_points[i]) {
        vk_sync_timeline_point_unref(device, submit->signal_time_points[i]);
        submit->signal_time_points[i] = nullptr;
      }
    }
  }
}

// Frees the memory alone. Fit for a record that owns nothing or whose contents moved to another
// one, as after a merge; elsewhere submit_destroy is needed or the owned syncs leak.
void vk_queue_submit_free(vk_queue *queue, struct vk_queue_submit *submit) { vk_free(&vk_queue_device(queue)->alloc, submit); }

static void submit_destroy(vk_queue *queue, struct vk_queue_submit *submit) {
  vk_queue_submit_cleanup(queue, submit);
  vk_queue_submit_free(queue, submit);
}

// memcpy of `count` elements; an empty source may be null, which memcpy
// does not allow even for no bytes.
template <typename T> static void copy_elements(T *dst, const T *src, uint32_t count) {
  if (count) memcpy(dst, src, sizeof(T) * count);
}

// Copies bind infos into the record, their binds into its entry arrays.
template <typename Info, typename Bind>
static void copy_binds(Info *dst, const Info *src, uint32_t count, Bind *entries, uint32_t *used) {
  // `used` runs on across binds and across calls that share an entry array. With binds of 2 and 3
  // entries starting from 0, the second bind's pBinds points at entry 2 and `used` ends at 5.
  for (uint32_t i = 0; i < count; i++) {
    dst[i] = src[i];
    copy_elements(entries + *used, src[i].pBinds, src[i].bindCount);
    dst[i].pBinds = entries + *used;
    *used += src[i].bindCount;
  }
}

// Builds a record from one batch. On success the caller owns *out; on failure *out is not written
// and the record is already gone. Creating a record has side effects on the objects it names:
// temporary semaphore payloads move into it and command buffers become pending.
static VkResult submit_create(vk_queue *queue, const queue_submit_desc *desc, struct vk_queue_submit **out) {
  // Buffer and opaque image binds share the VkSparseMemoryBind array, while image binds have an
  // entry type and array of their own. Two buffer binds of 2 and 3 entries and an opaque bind of 4
  // give memory_binds = 9.
  uint32_t memory_binds = 0, image_memory_binds = 0;
  for (uint32_t i = 0; i < desc->buffer_bind_count; i++) memory_binds += desc->buffer_binds[i].bindCount;
  for (uint32_t i = 0; i < desc->image_opaque_bind_count; i++) memory_binds += desc->image_opaque_binds[i].bindCount;
  for (uint32_t i = 0; i < desc->image_bind_count; i++) image_memory_binds += desc->image_binds[i].bindCount;

  // The fence becomes one more signal, so it needs a slot beyond the batch's own semaphores.
  struct vk_queue_submit *submit = vk_queue_submit_alloc(
      queue, desc->wait_count, desc->command_buffer_count, desc->buffer_bind_count, desc->image_opaque_bind_count,
      desc->image_bind_count, memory_binds, image_memory_binds, desc->signal_count + (desc->fence ? 1 : 0),
      desc->_protected);
  if (!submit) return vk_error(queue, VK_ERROR_OUT_OF_HOST_MEMORY);

  const auto *perf = static_cast<const VkPerformanceQuerySubmitInfoKHR *>(
      vk_find_struct_const(desc->chain, VK_STRUCTURE_TYPE_PERFORMANCE_QUERY_SUBMIT_INFO_KHR));
  submit->counter_pass_index = perf ? perf->counterPassIndex : 0;

  for (uint32_t i = 0; i < desc->wait_count; i++) {
    VK_FROM_HANDLE(vk_semaphore, semaphore, desc->waits[i].semaphore);
    vk_sync *sync;
    // A temporary payload is good for one wait, so the record takes it over and the semaphore
    // falls back to its permanent one. Permanent payloads stay with the semaphore; the flag tells
    // later steps that a binary one may have to be moved out or reset.
    if (semaphore->temporary) {
      sync = submit->owned_wait_syncs[i] = semaphore->temporary;
      semaphore->temporary = nullptr;
    } else {
      sync = &semaphore->permanent;
      if (semaphore->semaphore_type == VK_SEMAPHORE_TYPE_BINARY) submit->waits_on_binary_permanent = true;
    }
    // Binary semaphores have no counter, so the application's value is ignored and 0 stored.
    uint64_t value = semaphore->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE ? desc->waits[i].value : 0;
    submit->waits[i] = {sync, desc->waits[i].stageMask, value};
  }
  // Set before the signal loop below can fail, so that submit_destroy finds the temporaries taken
  // above.
  submit->wait_count = desc->wait_count;

  for (uint32_t i = 0; i < desc->command_buffer_count; i++) {
    VK_FROM_HANDLE(vk_command_buffer, cmd, desc->command_buffers[i].commandBuffer);
    submit->command_buffers[i] = cmd;
    cmd->state = VK_COMMAND_BUFFER_STATE_PENDING;
  }
  submit->command_buffer_count = desc->command_buffer_count;

  // One counter serves the first two calls, which places the opaque binds' entries behind those of
  // the buffer binds in memory_binds.
  uint32_t used = 0, image_used = 0;
  copy_binds(submit->buffer_binds, desc->buffer_binds, desc->buffer_bind_count, submit->memory_binds, &used);
  copy_binds(submit->image_opaque_binds, desc->image_opaque_binds, desc->image_opaque_bind_count, submit->memory_binds,
             &used);
  copy_binds(submit->image_binds, desc->image_binds, desc->image_bind_count, submit->image_memory_binds, &image_used);
  submit->buffer_bind_count = desc->buffer_bind_count;
  submit->image_opaque_bind_count = desc->image_opaque_bind_count;
  submit->image_bind_count = desc->image_bind_count;
  submit->memory_bind_count = used;
  submit->image_memory_bind_count = image_used;

  for (uint32_t i = 0; i < desc->signal_count; i++) {
    VK_FROM_HANDLE(vk_semaphore, semaphore, desc->signals[i].semaphore);
    bool timeline = semaphore->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE;
    // A timeline signal must raise the counter and the counter cannot be below 0, so no valid
    // signal has the value 0.
    if (timeline && desc->signals[i].value == 0) {
      VkResult result = vk_queue_set_lost(queue, "Tried to signal a timeline with value 0");
      submit_destroy(queue, submit);
      return result;
    }
    submit->signals[i] = {vk_semaphore_get_active_sync(semaphore), desc->signals[i].stageMask,
                          timeline ? desc->signals[i].value : 0};
  }
  submit->signal_count = desc->signal_count;
  // With two semaphores and a fence, the fence lands in signals[2] and signal_count becomes 3.
  if (desc->fence)
    submit->signals[submit->signal_count++] = {vk_fence_get_active_sync(desc->fence),
                                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
  *out = submit;
  return VK_SUCCESS;
}

// The counts suffice to tell an empty record: without waits or signals it owns no syncs or time
// points, so its memory can be freed without a cleanup.
static bool submit_is_empty(const struct vk_queue_submit *s) {
  return !s->wait_count && !s->command_buffer_count && !s->signal_count && !s->buffer_bind_count &&
         !s->image_opaque_bind_count && !s->image_bind_count;
}

static bool submit_has_binds(const struct vk_queue_submit *s) {
  return s->buffer_bind_count || s->image_opaque_bind_count || s->image_bind_count;
}

template <typename T> static void append(T *dst, uint32_t *at, const T *src, uint32_t count) {
  copy_elements(dst + *at, src, count);
  *at += count;
}

// Makes one record holding the contents of `a` followed by those of `b`, so command buffers and
// binds keep submission order. Owned pointers are copied without new references: the caller must
// then free the old records with vk_queue_submit_free, not destroy them. Returns null on
// allocation failure with both inputs untouched.
static struct vk_queue_submit *submit_merged(vk_queue *queue, const struct vk_queue_submit *a, const struct vk_queue_submit *b) {
  struct vk_queue_submit *m = vk_queue_submit_alloc(
      queue, a->wait_count + b->wait_count, a->command_buffer_count + b->command_buffer_count,
      a->buffer_bind_count + b->buffer_bind_count, a->image_opaque_bind_count + b->image_opaque_bind_count,
      a->image_bind_count + b->image_bind_count, a->memory_bind_count + b->memory_bind_count,
      a->image_memory_bind_count + b->image_memory_bind_count, a->signal_count + b->signal_count, a->_protected);
  if (!m) return nullptr;
  for (const struct vk_queue_submit *s : {a, b}) {
    // Taken before the appends raise the counts, because the owned syncs and time points must land
    // at the same indices as their waits and signals. If `a` had 2 waits, the first wait of `b`
    // goes to index 2 in each parallel array.
    uint32_t wb = m->wait_count, sb = m->signal_count;
    copy_elements(m->owned_wait_syncs + wb, s->owned_wait_syncs, s->wait_count);
    if (m->wait_time_points) {
      copy_elements(m->wait_time_points + wb, s->wait_time_points, s->wait_count);
      copy_elements(m->signal_time_points + sb, s->signal_time_points, s->signal_count);
    }
    append(m->waits, &m->wait_count, s->waits, s->wait_count);
    append(m->command_buffers, &m->command_buffer_count, s->command_buffers, s->command_buffer_count);
    append(m->signals, &m->signal_count, s->signals, s->signal_count);
    // The entries are copied as well and pBinds is pointed at the new copy, since the old records'
    // arrays are freed after the merge.
    copy_binds(m->buffer_binds + m->buffer_bind_count, s->buffer_binds, s->buffer_bind_count, m->memory_binds,
               &m->memory_bind_count);
    copy_binds(m->image_opaque_binds + m->image_opaque_bind_count, s->image_opaque_binds, s->image_opaque_bind_count,
               m->memory_binds, &m->memory_bind_count);
    copy_binds(m->image_binds + m->image_bind_count, s->image_binds, s->image_bind_count, m->image_memory_binds,
               &m->image_memory_bind_count);
    m->buffer_bind_count += s->buffer_bind_count;
    m->image_opaque_bind_count += s->image_opaque_bind_count;
    m->image_bind_count += s->image_bind_count;
    // Kept if either half had such a wait; losing it would skip the move or reset of that
    // semaphore's payload.
    m->waits_on_binary_permanent |= s->waits_on_binary_permanent;
  }
  m->counter_pass_index = a->counter_pass_index;
  return m;
}

// Adds `n` to the accumulated record, or submits the accumulated one and lets `n` take its place.
// It takes over `n` in all cases. If submitting the old record fails, both are gone and *pending
// is null, so the caller can destroy a non-null *pending without freeing twice.
VkResult vk_queue_merge_submit(vk_queue *queue, struct vk_queue_submit **pending, struct vk_queue_submit *n) {
  struct vk_queue_submit *p = *pending;
  if (!p) {
    *pending = n;
    return VK_SUCCESS;
  }
  // A signal must not be held back by work that comes after it. A pending record with 1 signal
  // followed by a batch with 1 command buffer stays separate, while 2 command buffers without a
  // signal followed by 1 command buffer and 1 signal become a record of 3 and 1. A batch with
  // signals alone can still join a record that signals. Binds do not mix with other work, and a
  // record has room for one counter pass.
  bool separate = (p->signal_count && (n->command_buffer_count || submit_has_binds(n) || n->wait_count)) ||
                  submit_has_binds(p) != submit_has_binds(n) || p->counter_pass_index != n->counter_pass_index;
  if (!separate) {
    if (submit_is_empty(n)) {
      vk_queue_submit_free(queue, n);
      return VK_SUCCESS;
    }
    if (submit_is_empty(p)) {
      vk_queue_submit_free(queue, p);
      *pending = n;
      return VK_SUCCESS;
    }
    if (p->_protected == n->_protected) {
      // Failing to allocate the merged record is no error: control falls through and the two are
      // submitted one after the other, which has the same meaning.
      if (struct vk_queue_submit *m = submit_merged(queue, p, n)) {
        // Everything the old records owned now belongs to the merged one.
        vk_queue_submit_free(queue, p);
        vk_queue_submit_free(queue, n);
        *pending = m;
        return VK_SUCCESS;
      }
    }
  }
  *pending = n;
  // vk_queue_submit consumes `p` whether or not it succeeds, so just `n` is left to destroy on
  // failure.
  VkResult result = vk_queue_submit(queue, p);
  if (result != VK_SUCCESS) {
    *pending = nullptr;
    submit_destroy(queue, n);
  }
  return result;
}

// Moves the payloads of permanent binary semaphores into temporaries owned by the record, so the
// semaphores can be signalled again while the record is still outstanding. Without `force`, syncs
// that are not shared stay where they are. On an error, waits already moved remain owned by the
// record, and destroying it releases them.
VkResult vk_queue_submit_move_binary_waits_to_temps(vk_device *device, struct vk_queue_submit *submit, bool force) {
  if (!submit->waits_on_binary_permanent) return VK_SUCCESS;
  for (uint32_t i = 0; i < submit->wait_count; i++) {
    vk_sync *sync = submit->waits[i].sync;
    // Timelines are not consumed by a wait, and an owned sync is already private to this record.
    if ((sync->flags & VK_SYNC_IS_TIMELINE) || submit->owned_wait_syncs[i]) continue;
    if (!(sync->flags & VK_SYNC_IS_SHARED) && !force) continue;
    // A payload can be moved once its signal has been submitted, so this may block the calling
    // thread until then; it does not wait for the signal to complete.
    VkResult result = vk_sync_wait(device, sync, 0, VK_SYNC_WAIT_PENDING, UINT64_MAX);
    if (result != VK_SUCCESS) return result;
    vk_sync *temp;
    // Created with the type of the source, as the payload is moved between the two.
    result = vk_sync_create(device, sync->type, 0, 0, &temp);
    if (result != VK_SUCCESS) return result;
    result = vk_sync_move(device, temp, sync);
    if (result != VK_SUCCESS) {
      vk_sync_destroy(device, temp);
      return result;
    }
    // Ownership is noted beside the new sync: cleanup destroys the temporary, and the reset loop
    // in vk_queue_submit passes over it.
    submit->waits[i].sync = submit->owned_wait_syncs[i] = temp;
  }
  return VK_SUCCESS;
}

// Replaces emulated timeline waits and signals by the syncs beneath them, calls the driver, then
// installs the signalled time points. The waits must have signals submitted by now. The record
// stays the caller's on success and on failure, and its counts and arrays remain consistent for
// cleanup in both cases.
VkResult vk_queue_submit_final(vk_queue *queue, struct vk_queue_submit *submit) {
  vk_device *device = vk_queue_device(queue);
  VkResult result = VK_SUCCESS;

  uint32_t kept = 0;
  for (uint32_t i = 0; i < submit->wait_count; i++) {
    vk_sync_timeline_point *point = nullptr;
    if (vk_sync_wait_unwrap(device, &submit->waits[i], &point) != VK_SUCCESS)
      result = vk_queue_set_lost(queue, "Failed to unwrap sync wait");
    // Unwrapping leaves a null sync when there is nothing left to wait for, so the wait is dropped
    // and the rest close up. With waits A, done, B, `kept` is 1 when B is reached: B moves from
    // index 2 to 1 and wait_count becomes 2.
    if (!submit->waits[i].sync) {
      if (submit->owned_wait_syncs[i]) vk_sync_destroy(device, submit->owned_wait_syncs[i]);
      submit->owned_wait_syncs[i] = nullptr;
      continue;
    }
    submit->waits[kept] = submit->waits[i];
    submit->owned_wait_syncs[kept] = submit->owned_wait_syncs[i];
    // The sync now belongs to the lower index; leaving it here too would give it two owners.
    if (i != kept) submit->owned_wait_syncs[i] = nullptr;
    // The reference is held until cleanup, which keeps the point alive during the driver call.
    // Without an array to hold it, it is dropped at once.
    if (submit->wait_time_points) submit->wait_time_points[kept] = point;
    else if (point) vk_sync_timeline_point_unref(device, point);
    kept++;
  }
  if (submit->wait_time_points)
    for (uint32_t i = kept; i < submit->wait_count; i++) submit->wait_time_points[i] = nullptr;
  // From here on the count covers just the compacted waits, which is what the driver and cleanup
  // see.
  submit->wait_count = kept;

  for (uint32_t i = 0; i < submit->signal_count; i++) {
    vk_sync_timeline_point *point = nullptr;
    if (vk_sync_signal_unwrap(device, &submit->signals[i], &point) != VK_SUCCESS)
      result = vk_queue_set_lost(queue, "Failed to unwrap sync signal");
    if (submit->signal_time_points) submit->signal_time_points[i] = point;
    else if (point) vk_sync_timeline_point_unref(device, point);
  }
  // Never hand the driver a record whose syncs could not be rewritten.
  if (result != VK_SUCCESS) return result;

  // Emulated queues share the lock and driver entry of the emulating queue, so this test comes
  // before the queue's own synchronisation.
  if (queue->emulated) {
    futex_mutex_lock(&queue->emulated->shared_use_lock);
    result = queue->emulated->driver_submit(queue->emulated, submit);
    futex_mutex_unlock(&queue->emulated->shared_use_lock);
  } else if (queue->internally_synchronized) {
    futex_mutex_lock(&queue->shared_use_lock);
    result = queue->driver_submit(queue, submit);
    futex_mutex_unlock(&queue->shared_use_lock);
  } else {
    result = queue->driver_submit(queue, submit);
  }
  if (result != VK_SUCCESS) return result;

  // Points are installed after the driver has accepted the work, so that a waiter cannot pick up a
  // point whose signal was not submitted. After a failed submission they stay in the array and
  // cleanup drops them.
  if (submit->signal_time_points) {
    for (uint32_t i = 0; i < submit->signal_count; i++) {
      if (!submit->signal_time_points[i]) continue;
      VkResult r = vk_sync_timeline_point_install(device, submit->signal_time_points[i]);
      // Cleared even when the install fails, so cleanup does not drop the reference again. The
      // loop goes on to the remaining points and returns the first error.
      submit->signal_time_points[i] = nullptr;
      if (r != VK_SUCCESS && result == VK_SUCCESS) result = r;
    }
  }
  return result;
}

// Hands the record to the queue. Success means queued and no more: a later failure in the driver
// shows up as a lost device, not in this result.
static VkResult queue_append(vk_queue *queue, struct vk_queue_submit *submit) {
  mtx_lock(&queue->lock);
  list_addtail(&submit->link, &queue->queued);
  cnd_signal(&queue->queued_cond);
  mtx_unlock(&queue->lock);
  return VK_SUCCESS;
}

// Consumes the record and routes it by mode. In threaded mode the caller gets its result before
// the driver has seen the work; in immediate mode the driver's result is returned.
VkResult vk_queue_submit(vk_queue *queue, struct vk_queue_submit *submit) {
  vk_device *device = vk_queue_device(queue);
  VkResult result;
  if (device->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED_ON_DEMAND &&
      queue->submit_mode != VK_QUEUE_SUBMIT_MODE_THREADED) {
    // A zero timeout turns this into a question: have the signals behind these waits been
    // submitted? VK_TIMEOUT means at least one has not, and submitting now would have to block the
    // application, so the queue gets its thread. It stays threaded until vk_queue_finish.
    result = vk_sync_wait_many(device, submit->wait_count, submit->waits, VK_SYNC_WAIT_PENDING, 0);
    if (result == VK_TIMEOUT) {
      if (thread_start(queue) != thrd_success) {
        submit_destroy(queue, submit);
        return vk_errorf(queue, VK_ERROR_UNKNOWN, "thrd_create failed");
      }
      queue->submit_mode = VK_QUEUE_SUBMIT_MODE_THREADED;
    } else if (result != VK_SUCCESS) {
      submit_destroy(queue, submit);
      return result;
    }
  }

  switch (queue->submit_mode) {
  case VK_QUEUE_SUBMIT_MODE_THREADED:
    // The thread may reach the record long after this call returns, when the application may have
    // signalled the semaphore again. Forcing the move takes the payload meant for this record now.
    result = vk_queue_submit_move_binary_waits_to_temps(device, submit, true);
    if (result != VK_SUCCESS) {
      submit_destroy(queue, submit);
      return result;
    }
    return queue_append(queue, submit);
  case VK_QUEUE_SUBMIT_MODE_DEFERRED:
    // The whole device is flushed, not just this queue, because a signal in this record may be
    // what a record on another queue is held back by.
    queue_append(queue, submit);
    return vk_device_flush(device);
  default: {
    bool threaded_device = device->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED ||
                           device->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED_ON_DEMAND;
    result = threaded_device ? vk_queue_submit_move_binary_waits_to_temps(device, submit, false) : VK_SUCCESS;
    if (result == VK_SUCCESS) result = vk_queue_submit_final(queue, submit);
    if (result == VK_SUCCESS && threaded_device && submit->waits_on_binary_permanent) {
      // A binary wait consumes its payload; the threaded path's temporaries
      // already did, the permanent ones are reset here.
      for (uint32_t i = 0; i < submit->wait_count && result == VK_SUCCESS; i++) {
        vk_sync *sync = submit->waits[i].sync;
        if ((sync->flags & VK_SYNC_IS_TIMELINE) || submit->owned_wait_syncs[i]) continue;
        bool signalled = false;
        // A semaphore may be waited on and signalled by the same record. Its sync then already
        // holds the new signal, and a reset would erase it.
        for (uint32_t j = 0; j < submit->signal_count; j++) signalled |= submit->signals[j].sync == sync;
        if (!signalled) result = vk_sync_reset(device, sync);
      }
    }
    submit_destroy(queue, submit);
    return result;
  }
  }
}

// Drops every queued record: on a lost device nothing more reaches the
// driver, and the syncs the records name may be freed once they are gone.
// Called with the queue's lock held.
static void drop_queued(vk_queue *queue) {
  // The safe iterator fetches the next entry beforehand, as the body frees the current one.
  list_for_each_entry_safe(struct vk_queue_submit, submit, &queue->queued, link) {
    list_del(&submit->link);
    submit_destroy(queue, submit);
  }
  cnd_broadcast(&queue->drained_cond);
}

// Submits queued records in order without blocking and stops at the first whose timeline waits
// have no submitted signal yet. Later records stay behind it even if they are ready, since a queue
// keeps its submission order. *submit_count, when asked for, is the number that reached the
// driver, and is 0 when the device is already lost.
VkResult vk_queue_flush(vk_queue *queue, uint32_t *submit_count) {
  vk_device *device = vk_queue_device(queue);
  VkResult result = VK_SUCCESS;
  uint32_t count = 0;
  if (submit_count) *submit_count = 0;
  mtx_lock(&queue->lock);
  if (vk_device_is_lost_no_report(device)) {
    drop_queued(queue);
    mtx_unlock(&queue->lock);
    return VK_ERROR_DEVICE_LOST;
  }
  while (!list_is_empty(&queue->queued)) {
    auto *submit = list_entry(queue->queued.next, struct vk_queue_submit, link);
    bool ready = true;
    for (uint32_t i = 0; i < submit->wait_count && ready; i++) {
      vk_sync *sync = submit->waits[i].sync;
      // Just emulated timelines are polled, as their time points need to exist before
      // vk_queue_submit_final can unwrap them.
      if (!sync || !vk_sync_type_is_vk_sync_timeline(sync->type)) continue;
      VkResult r = vk_sync_wait(device, sync, submit->waits[i].wait_value, VK_SYNC_WAIT_PENDING, 0);
      if (r == VK_TIMEOUT) {
        ready = false;
      } else if (r != VK_SUCCESS) {
        result = vk_queue_set_lost(queue, "Wait for time points failed");
        goto out;
      }
    }
    if (!ready) break;
    // The failed record is still on the list at this point, so drop_queued below destroys it with
    // the others.
    if (vk_queue_submit_final(queue, submit) != VK_SUCCESS) {
      result = vk_queue_set_lost(queue, "queue::driver_submit failed");
      break;
    }
    list_del(&submit->link);
    submit_destroy(queue, submit);
    count++;
  }
out:
  // Runs after an error in either step, so no record outlives the loss.
  if (result != VK_SUCCESS) drop_queued(queue);
  if (count) cnd_broadcast(&queue->drained_cond);
  mtx_unlock(&queue->lock);
  if (submit_count) *submit_count = count;
  return result;
}

// Takes records from the head of the list, waits until their signals have been submitted, and
// passes them to the driver. The lock is held around list access and the condition wait, but not
// during sync waits or driver calls, so callers can go on appending. A failure marks the queue
// lost and ends the thread, leaving the record on the list for later removal.
int vk_queue_submit_thread_func(void *data) {
  auto *queue = static_cast<vk_queue *>(data);
  vk_device *device = vk_queue_device(queue);
  mtx_lock(&queue->lock);
  while (queue->thread_running) {
    if (list_is_empty(&queue->queued)) {
      if (cnd_wait(&queue->queued_cond, &queue->lock) != thrd_success) {
        mtx_unlock(&queue->lock);
        vk_queue_set_lost(queue, "cnd_wait failed");
        return 1;
      }
      // Goes back to test thread_running and the list again, since a wakeup may be spurious or may
      // be the request to stop.
      continue;
    }
    // The record is read but stays linked while it is worked on: an empty list then means that the
    // driver has received the work, which is what vk_queue_finish waits for.
    auto *submit = list_entry(queue->queued.next, struct vk_queue_submit, link);
    mtx_unlock(&queue->lock);
    if (vk_sync_wait_many(device, submit->wait_count, submit->waits, VK_SYNC_WAIT_PENDING, UINT64_MAX) !=
        VK_SUCCESS) {
      vk_queue_set_lost(queue, "Wait for time points failed");
      return 1;
    }
    if (vk_queue_submit_final(queue, submit) != VK_SUCCESS) {
      vk_queue_set_lost(queue, "queue::driver_submit failed");
      return 1;
    }
    // Owned syncs are released before the record leaves the list, so whoever sees the list empty
    // knows they are gone too.
    vk_queue_submit_cleanup(queue, submit);
    mtx_lock(&queue->lock);
    list_del(&submit->link);
    vk_queue_submit_free(queue, submit);
    cnd_broadcast(&queue->drained_cond);
  }
  mtx_unlock(&queue->lock);
  return 0;
}

// Signals `sync` once the queue's earlier work allows it, by way of a record with one signal and
// nothing else. It follows the queue's mode so that it cannot overtake records still queued. The
// sync is borrowed and must outlive the record.
VkResult vk_queue_signal_sync(vk_queue *queue, vk_sync *sync) {
  struct vk_queue_submit *submit = vk_queue_submit_alloc(queue, 0, 0, 0, 0, 0, 0, 0, 1, false);
  if (!submit) return vk_error(queue, VK_ERROR_OUT_OF_HOST_MEMORY);
  submit->signals[0] = {sync, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
  submit->signal_count = 1;
  switch (queue->submit_mode) {
  case VK_QUEUE_SUBMIT_MODE_THREADED:
    return queue_append(queue, submit);
  case VK_QUEUE_SUBMIT_MODE_DEFERRED:
    queue_append(queue, submit);
    return vk_device_flush(vk_queue_device(queue));
  default: {
    VkResult result = vk_queue_submit_final(queue, submit);
    submit_destroy(queue, submit);
    return result;
  }
  }
}

// Tears the queue down: drains and joins the thread, destroys leftover records, then releases the
// primitives. Nothing else may use the queue by now.
void vk_queue_finish(vk_queue *queue) {
  vk_device *device = vk_queue_device(queue);
  if (queue->submit_mode == VK_QUEUE_SUBMIT_MODE_THREADED) {
    mtx_lock(&queue->lock);
    while (!list_is_empty(&queue->queued)) {
      if (vk_device_is_lost(device)) break;
      if (cnd_wait(&queue->drained_cond, &queue->lock) != thrd_success) {
        vk_queue_set_lost(queue, "cnd_wait failed");
        break;
      }
    }
    // Changed under the lock, so the thread cannot miss it between testing the flag and starting
    // to wait. The signal wakes a thread that sleeps on an empty list.
    queue->thread_running = false;
    cnd_signal(&queue->queued_cond);
    // Released before the join, because the thread needs the lock to leave its wait and return.
    mtx_unlock(&queue->lock);
    u_thread_join(queue->thread, nullptr);
    queue->submit_mode = VK_QUEUE_SUBMIT_MODE_IMMEDIATE;
  }
  // Records may remain after a loss, or in deferred mode when the signals they waited for were not
  // submitted. They still own syncs and must go before the lock and the device link do.
  list_for_each_entry_safe(struct vk_queue_submit, submit, &queue->queued, link) {
    list_del(&submit->link);
    submit_destroy(queue, submit);
  }
  if (queue->release_semaphore) {
    vk_device_to_handle(device);
    device->dispatch_table.DestroySemaphore(vk_device_to_handle(device), queue->release_semaphore, nullptr);
  }
  cnd_destroy(&queue->drained_cond);
  cnd_destroy(&queue->queued_cond);
  mtx_destroy(&queue->lock);
  vk_label_stack_finish(&queue->labels);
  list_del(&queue->link);
  vk_object_base_finish(&queue->base);
}

static VkResult device_lost_check(vk_queue *queue) {
  return vk_device_is_lost(vk_queue_device(queue)) ? VK_ERROR_DEVICE_LOST : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_QueueSubmit2(VkQueue _queue, uint32_t count, const VkSubmitInfo2 *submits,
                                                      VkFence _fence) {
  VK_FROM_HANDLE(vk_queue, queue, _queue);
  VK_FROM_HANDLE(vk_fence, fence, _fence);
  if (device_lost_check(queue) != VK_SUCCESS) return VK_ERROR_DEVICE_LOST;
  // Without batches a fence still has to signal after earlier work, which a record holding just
  // that signal achieves.
  if (count == 0) return fence ? vk_queue_signal_sync(queue, vk_fence_get_active_sync(fence)) : VK_SUCCESS;

#ifndef NDEBUG
  // Submitting a buffer that is not executable is the application's error,
  // which validation layers report; debug builds mention it, nothing more.
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t j = 0; j < submits[i].commandBufferInfoCount; j++) {
      VK_FROM_HANDLE(vk_command_buffer, cmd, submits[i].pCommandBufferInfos[j].commandBuffer);
      if (cmd->state != VK_COMMAND_BUFFER_STATE_EXECUTABLE && cmd->state != VK_COMMAND_BUFFER_STATE_PENDING)
        zuna_logw("Command buffer submitted in state %u, not executable", unsigned(cmd->state));
    }
  }
#endif

  // Collects neighbouring batches into as few driver calls as the merge rules permit. What is left
  // after the loop is submitted at the end.
  struct vk_queue_submit *pending = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    const VkSubmitInfo2 &s = submits[i];
    queue_submit_desc desc = {};
    desc.chain = s.pNext;
    desc.command_buffer_count = s.commandBufferInfoCount;
    desc.command_buffers = s.pCommandBufferInfos;
    desc.wait_count = s.waitSemaphoreInfoCount;
    desc.waits = s.pWaitSemaphoreInfos;
    desc.signal_count = s.signalSemaphoreInfoCount;
    desc.signals = s.pSignalSemaphoreInfos;
    // With 3 batches the fence goes to index 2, so it signals behind the last one.
    desc.fence = i == count - 1 ? fence : nullptr;
    desc._protected = (s.flags & VK_SUBMIT_PROTECTED_BIT) != 0;
    struct vk_queue_submit *submit;
    VkResult result = submit_create(queue, &desc, &submit);
    if (result == VK_SUCCESS) result = vk_queue_merge_submit(queue, &pending, submit);
    if (result != VK_SUCCESS) {
      // An error drops the batches gathered so far, while those that an earlier merge step already
      // submitted stay submitted.
      if (pending) submit_destroy(queue, pending);
      return result;
    }
  }
  return pending ? vk_queue_submit(queue, pending) : VK_SUCCESS;
}

// Converts the separate semaphore and value arrays of a sparse bind to the form submit_create
// reads. Up to 8 entries go into the caller's `local` array and more are allocated, so the caller
// frees *out when it differs from `local`. On failure *out is not written.
static VkResult semaphores_to_infos(vk_queue *queue, uint32_t count, const VkSemaphore *semaphores,
                                    const uint64_t *values, uint32_t value_count, VkSemaphoreSubmitInfo *local,
                                    VkSemaphoreSubmitInfo **out) {
  vk_device *device = vk_queue_device(queue);
  VkSemaphoreSubmitInfo *infos = local;
  if (count > 8) {
    infos = static_cast<VkSemaphoreSubmitInfo *>(
        vk_alloc(&device->alloc, sizeof(*infos) * count, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    if (!infos) return vk_error(queue, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  for (uint32_t i = 0; i < count; i++) {
    VK_FROM_HANDLE(vk_semaphore, semaphore, semaphores[i]);
    uint64_t value = 0;
    // Values apply to timelines and may be fewer than the semaphores: with 3 semaphores and 2
    // values, the third gets 0.
    if (semaphore->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE && values && i < value_count) value = values[i];
    infos[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, semaphores[i], value, 0, 0};
  }
  *out = infos;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_QueueBindSparse(VkQueue _queue, uint32_t count, const VkBindSparseInfo *infos,
                                                         VkFence _fence) {
  VK_FROM_HANDLE(vk_queue, queue, _queue);
  VK_FROM_HANDLE(vk_fence, fence, _fence);
  vk_device *device = vk_queue_device(queue);
  if (device_lost_check(queue) != VK_SUCCESS) return VK_ERROR_DEVICE_LOST;
  if (count == 0) return fence ? vk_queue_signal_sync(queue, vk_fence_get_active_sync(fence)) : VK_SUCCESS;

  struct vk_queue_submit *pending = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    const VkBindSparseInfo &b = infos[i];
    const auto *tl = static_cast<const VkTimelineSemaphoreSubmitInfo *>(
        vk_find_struct_const(b.pNext, VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO));
    // Both pointers start null, so the cleanup below also works when the first conversion failed
    // and the second did not run.
    VkSemaphoreSubmitInfo wait_local[8], signal_local[8], *waits = nullptr, *signals = nullptr;
    VkResult result = semaphores_to_infos(queue, b.waitSemaphoreCount, b.pWaitSemaphores,
                                          tl ? tl->pWaitSemaphoreValues : nullptr,
                                          tl ? tl->waitSemaphoreValueCount : 0, wait_local, &waits);
    if (result == VK_SUCCESS)
      result = semaphores_to_infos(queue, b.signalSemaphoreCount, b.pSignalSemaphores,
                                   tl ? tl->pSignalSemaphoreValues : nullptr, tl ? tl->signalSemaphoreValueCount : 0,
                                   signal_local, &signals);
    if (result == VK_SUCCESS) {
      queue_submit_desc desc = {};
      desc.chain = b.pNext;
      desc.wait_count = b.waitSemaphoreCount;
      desc.waits = waits;
      desc.signal_count = b.signalSemaphoreCount;
      desc.signals = signals;
      desc.buffer_bind_count = b.bufferBindCount;
      desc.buffer_binds = b.pBufferBinds;
      desc.image_opaque_bind_count = b.imageOpaqueBindCount;
      desc.image_opaque_binds = b.pImageOpaqueBinds;
      desc.image_bind_count = b.imageBindCount;
      desc.image_binds = b.pImageBinds;
      desc.fence = i == count - 1 ? fence : nullptr;
      struct vk_queue_submit *submit;
      result = submit_create(queue, &desc, &submit);
      if (result == VK_SUCCESS) result = vk_queue_merge_submit(queue, &pending, submit);
    }
    // The record holds copies by now, so the arrays can go whether or not creation succeeded; the
    // local ones are not heap memory.
    if (waits && waits != wait_local) vk_free(&device->alloc, waits);
    if (signals && signals != signal_local) vk_free(&device->alloc, signals);
    if (result != VK_SUCCESS) {
      if (pending) submit_destroy(queue, pending);
      return result;
    }
  }
  return pending ? vk_queue_submit(queue, pending) : VK_SUCCESS;
}

// Idles the queue by sending a fresh sync through it behind the earlier work and waiting on the
// CPU until that sync is signalled.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_QueueWaitIdle(VkQueue _queue) {
  VK_FROM_HANDLE(vk_queue, queue, _queue);
  vk_device *device = vk_queue_device(queue);
  if (device_lost_check(queue) != VK_SUCCESS) return VK_ERROR_DEVICE_LOST;

  const vk_sync_type *type = nullptr;
  const uint32_t needed = VK_SYNC_FEATURE_BINARY | VK_SYNC_FEATURE_CPU_WAIT;
  // The list ends with a null entry and the first match is taken. Both features are needed: the
  // sync is signalled without a value and waited on from the CPU.
  for (const vk_sync_type *const *t = device->physical->supported_sync_types; t && *t; t++) {
    if (((*t)->features & needed) == needed) {
      type = *t;
      break;
    }
  }
  if (!type) return vk_errorf(queue, VK_ERROR_FEATURE_NOT_PRESENT, "No binary sync type to wait on");
  vk_sync *sync;
  VkResult result = vk_sync_create(device, type, 0, 0, &sync);
  if (result != VK_SUCCESS) return result;
  result = vk_queue_signal_sync(queue, sync);
  if (result != VK_SUCCESS) {
    vk_sync_destroy(device, sync);
    return result;
  }
  // Waits for completion, not merely for the signal to be submitted, as idle means that the work
  // has finished.
  result = vk_sync_wait(device, sync, 0, VK_SYNC_WAIT_COMPLETE, UINT64_MAX);
  // A wait that ended with the device lost may leave the signal queued
  // behind a timeline wait; the lost device's queues drop their records
  // before the sync goes.
  if (vk_device_is_lost_no_report(device)) vk_device_flush(device);
  vk_sync_destroy(device, sync);
  if (device_lost_check(queue) != VK_SUCCESS) return VK_ERROR_DEVICE_LOST;
  // The hook is optional. An error it reports takes precedence over the result of the wait.
  if (device->check_status) {
    VkResult status = device->check_status(device);
    if (status != VK_SUCCESS) return status;
  }
  return result;
}
