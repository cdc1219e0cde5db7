// Queues and the submission road: queue creation with its kernel context,
// the driver-submit hooks that turn one common submission into one kernel
// submission under the device's submit lock, and the values written at
// submission because they depend on its order (visibility-stream slots and
// concurrent-binning thread controls).
#include "zelphi/vulkan/ko_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/log.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/common/zp_rd_output.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

// The cast holds only while `vk` stays the first member of `ko_queue`, so that both pointers name
// the same address.
ko_queue *to_ko(vk_queue *queue) { return reinterpret_cast<ko_queue *>(queue); }

// Views the common array of command-buffer pointers as the driver's own type; this needs the
// common command buffer to sit at the very start of `ko_cmd_buffer`.
ko_cmd_buffer **cmd_list(struct vk_queue_submit *submit) {
  return reinterpret_cast<ko_cmd_buffer **>(submit->command_buffers);
}

// Adds `count` entries to the kernel submission and, when dumping is enabled, mirrors them into
// `dump_list`. Code that adds command streams goes through here so that the dump shows the same
// streams in the same order as the kernel gets them.
void submit_add_entries(ko_device *device, void *submit, util_dynarray *dump_list, const ko_cs_entry *entries,
                        uint32_t count) {
  ko_submit_add_entries(device, submit, const_cast<ko_cs_entry *>(entries), count);
  if (!(zp_rd_dump_env.flags & ZP_RD_DUMP_ENABLE)) return;
  // A failed growth only leaves these entries out of the dump; the submission itself already has
  // them.
  if (ko_cs_entry *dst = util_dynarray_grow(dump_list, ko_cs_entry, count))
    memcpy(dst, entries, sizeof(*entries) * count);
}

// The command-stream dump of one submission; the output decides whether
// this one is written.
void dump_submission(ko_queue *queue, const util_dynarray *dump_list) {
  // Runs under the submit lock and before the kernel submission, so `submit_count` is still the
  // number of the submission being dumped and the new work has not yet changed the buffers.
  ko_device *device = queue->device;
  zp_rd_output *output = &device->rd_output;
  if (!output->name || !zp_rd_output_begin(output, device->vk.current_frame, device->submit_count)) return;
  const bool full = zp_rd_dump_env.flags & ZP_RD_DUMP_FULL;
  if (full) {
    // Contents are read after the work before them; a hung GPU must not
    // hang the submission too, so the wait ends at the device-loss limit.
    const int64_t limit_ms = debug_get_num_option("ZUNA_VK_MAX_TIMEOUT", 0);
    // Unset, zero and negative options all fall back to 10000 ms, which is 10,000,000,000 ns. That
    // no longer fits 32 bits, hence the widening before the multiplication. A failed wait is
    // logged and the dump goes on with whatever the buffers hold.
    const uint64_t timeout_ns = uint64_t(limit_ms > 0 ? limit_ms : 10000) * 1000000u;
    VkResult r = ko_queue_wait_fence(queue, queue->fence.load(std::memory_order_acquire), timeout_ns);
    if (r != VK_SUCCESS)
      zuna_log(ZUNA_LOG_ERROR, "KO",
               "ZP_RD_DUMP_FULL: wait on previous submission for device %u and queue %d failed: %u",
               device->device_idx, int(queue->msm_queue_id), unsigned(r));
  }
  const uint64_t chip_id = device->physical_device->dev_id.chip_id;
  zp_rd_output_write_section(output, 14, &chip_id, 8);
  // The length 8 is the seven characters plus the terminating zero.
  zp_rd_output_write_section(output, 2, "ko-dump", 8);
  // The lock keeps the device's buffer list from changing while it is walked, and stays held while
  // the contents are written.
  mtx_lock(&device->bo_mutex);
  util_dynarray_foreach (&device->dump_bo_list, ko_bo *, it) {
    ko_bo *bo = *it;
    // Address low word, size, address high word: the 64-bit address is split around the size. The
    // entry descriptors below use the same order, but with the size in dwords.
    const uint32_t desc[3] = {uint32_t(bo->iova), uint32_t(bo->size), uint32_t(bo->iova >> 32)};
    zp_rd_output_write_section(output, 3, desc, sizeof(desc));
    // Each listed buffer gets its address record, but contents follow only for buffers marked for
    // dumping or in a full dump. A buffer that cannot be mapped is left with the address record
    // alone.
    if ((bo->dump || full) && ko_bo_map(device, bo, nullptr) == VK_SUCCESS)
      zp_rd_output_write_section(output, 12, bo->map, uint32_t(bo->size));
  }
  mtx_unlock(&device->bo_mutex);
  util_dynarray_foreach (dump_list, ko_cs_entry, e) {
    const uint64_t iova = e->bo->iova + e->offset;
    const uint32_t desc[3] = {uint32_t(iova), e->size / 4, uint32_t(iova >> 32)};
    zp_rd_output_write_section(output, 6, desc, sizeof(desc));
  }
  zp_rd_output_end(output);
}

// A linear search that keeps `resolve_vis_stream_patchpoints` from taking a second reference when
// a command buffer is submitted again with the same visibility buffer.
bool holds_bo(const ko_cmd_buffer *cmd, const ko_bo *bo) {
  util_dynarray_foreach (&cmd->vis_stream_bos, ko_bo *, held)
    if (*held == bo) return true;
  return false;
}

// A patch stream for a simultaneous-use command buffer: one whose earlier
// run has finished, else fresh memory for `dwords`.
VkResult get_patch_stream(ko_cmd_buffer *cmd, uint32_t dwords, ko_vis_stream_suballoc **out) {
  ko_device *device = cmd->device;
  util_dynarray_foreach (&cmd->vis_stream_suballocs, ko_vis_stream_suballoc, pair) {
    // The GPU writes 1 here at the end of the patch stream, so 1 means that the stream has run and
    // its memory may be rewritten. The read is volatile because the CPU does not make that change.
    // Setting it back to 0 claims the pair for this submission.
    auto *done = static_cast<volatile uint32_t *>(ko_suballoc_bo_map(&pair->fence));
    if (*done == 1 && pair->cs.size >= dwords * 4) {
      *done = 0;
      *out = pair;
      return VK_SUCCESS;
    }
  }
  ko_vis_stream_suballoc pair = {};
  ko_suballocator *sa = &device->vis_stream_suballoc;
  mtx_lock(&sa->lock);
  VkResult result = ko_suballoc_bo_alloc(&pair.cs, sa, dwords * 4, 4);
  // Stream and fence come from the same suballocator under one lock. If the second allocation
  // fails, the first is given back, so the caller sees either a whole pair or none.
  if (result == VK_SUCCESS) {
    result = ko_suballoc_bo_alloc(&pair.fence, sa, 4, 4);
    if (result != VK_SUCCESS) ko_suballoc_bo_free(sa, &pair.cs);
  }
  mtx_unlock(&sa->lock);
  if (result != VK_SUCCESS) return result;
  // The pair is recorded in the command buffer so that later submissions can find it. The pointer
  // handed out points into this array and is good only until the array grows again, so the caller
  // must be done with it before asking for another pair.
  auto *slot = util_dynarray_grow(&cmd->vis_stream_suballocs, ko_vis_stream_suballoc, 1);
  if (!slot) {
    mtx_lock(&sa->lock);
    ko_suballoc_bo_free(sa, &pair.cs);
    ko_suballoc_bo_free(sa, &pair.fence);
    mtx_unlock(&sa->lock);
    return vk_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  *static_cast<uint32_t *>(ko_suballoc_bo_map(&pair.fence)) = 0;
  *slot = pair;
  *out = slot;
  return VK_SUCCESS;
}

// Writes `count` dwords to `iova` from the GPU. The packet takes 3 + `count` dwords in the stream:
// one header, two for the address and the values. The stream size computed in
// `resolve_vis_stream_patchpoints` depends on this.
void emit_mem_write(ko_cs *cs, uint64_t iova, const uint32_t *values, uint32_t count) {
  ko_cs_emit_pkt7(cs, KO_CP_MEM_WRITE, 2 + count);
  ko_cs_emit_u64(cs, iova);
  for (uint32_t i = 0; i < count; i++) ko_cs_emit_dword(cs, values[i]);
}

// The buffer's size grows to at least `slot_size` × `slots`; the old one
// lives on in the command buffers that hold it.
VkResult ensure_vis_stream_bo(ko_device *device, uint32_t slot_size, uint32_t slots) {
  mtx_lock(&device->vis_stream_mtx);
  VkResult result = VK_SUCCESS;
  if (!device->vis_stream_bo || device->vis_stream_size < slot_size || device->vis_stream_count < slots) {
    // Both dimensions only grow, each on its own. With 2 slots of 64 KiB present, a request for 4
    // slots of 32 KiB gives 4 slots of 64 KiB, so alternating submissions do not keep
    // reallocating.
    device->vis_stream_count = std::max(device->vis_stream_count, slots);
    device->vis_stream_size = std::max(device->vis_stream_size, slot_size);
    // Drops the device's own reference; command buffers that hold the old buffer have taken
    // theirs.
    if (device->vis_stream_bo) ko_bo_finish(device, device->vis_stream_bo);
    device->vis_stream_bo = nullptr;
    result = ko_bo_init_new_explicit_iova(
        device, &device->vk.base, &device->vis_stream_bo, uint64_t(device->vis_stream_size) * device->vis_stream_count,
        0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        KO_BO_ALLOC_INTERNAL_RESOURCE, nullptr, "visibility stream");
    // With the pointer left null, the next submission that needs the buffer tries again, at the
    // grown dimensions.
    if (result != VK_SUCCESS) device->vis_stream_bo = nullptr;
  }
  mtx_unlock(&device->vis_stream_mtx);
  return result;
}

// Serves as the submit hook of sparse queues and as the path for binding work that arrives on
// other queues. It gathers the buffer, image and opaque image binds into one kernel submission, so
// that they share the same waits and signals.
VkResult queue_submit_sparse(vk_queue *common, struct vk_queue_submit *vk_submit) {
  ko_queue *queue = to_ko(common);
  ko_device *device = queue->device;
  pthread_mutex_lock(&device->submit_mutex);
  void *submit = ko_submit_create(device);
  if (!submit) {
    pthread_mutex_unlock(&device->submit_mutex);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  auto add_binds = [&](ko_sparse_vma *vma, const VkSparseMemoryBind *binds, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      const VkSparseMemoryBind &b = binds[i];
      ko_device_memory *mem = ko_device_memory_from_handle(b.memory);
      // A bind without memory is an unbind: it passes a null buffer and offset 0, whatever offset
      // the application gave.
      ko_submit_add_bind(device, submit, vma, b.resourceOffset, mem ? mem->bo : nullptr, mem ? b.memoryOffset : 0,
                         b.size);
    }
  };
  for (uint32_t i = 0; i < vk_submit->buffer_bind_count; i++) {
    const VkSparseBufferMemoryBindInfo &info = vk_submit->buffer_binds[i];
    add_binds(&ko_buffer_from_handle(info.buffer)->vma, info.pBinds, info.bindCount);
  }
  for (uint32_t i = 0; i < vk_submit->image_bind_count; i++) {
    const VkSparseImageMemoryBindInfo &info = vk_submit->image_binds[i];
    for (uint32_t j = 0; j < info.bindCount; j++)
      ko_bind_sparse_image(device, submit, ko_image_from_handle(info.image), &info.pBinds[j]);
  }
  for (uint32_t i = 0; i < vk_submit->image_opaque_bind_count; i++) {
    const VkSparseImageOpaqueMemoryBindInfo &info = vk_submit->image_opaque_binds[i];
    add_binds(&ko_image_from_handle(info.image)->vma, info.pBinds, info.bindCount);
  }
  VkResult result = ko_queue_submit(queue, submit, vk_submit->waits, vk_submit->wait_count, vk_submit->signals,
                                    vk_submit->signal_count, nullptr);
  if (result == VK_SUCCESS) device->submit_count++;
  pthread_mutex_unlock(&device->submit_mutex);
  // Waiters on a timeline are woken only after the lock is released, so they do not wake just to
  // block on it.
  if (result == VK_SUCCESS) pthread_cond_broadcast(&device->timeline_cond);
  ko_submit_finish(device, submit);
  return result;
}

// The order here matters: dynamic command buffers are inserted first, then the order-dependent
// values are patched, then the entries are added, dumped and submitted. The submit lock is held
// throughout, so the patched values match the order in which the kernel sees the submissions.
VkResult queue_submit(vk_queue *common, struct vk_queue_submit *vk_submit) {
  // A submission with even one bind goes wholly down the sparse path, which does not look at
  // command buffers.
  if (vk_submit->buffer_bind_count || vk_submit->image_opaque_bind_count || vk_submit->image_bind_count)
    return queue_submit_sparse(common, vk_submit);
  ko_queue *queue = to_ko(common);
  ko_device *device = queue->device;
  const bool has_pass = device->perfcntrs_pass_cs_entries != nullptr;
  const uint32_t pass = vk_submit->counter_pass_index;
  // The GMEM skip log comes with the render-pass execution that counts
  // the skips.

  pthread_mutex_lock(&device->submit_mutex);
  // Render passes suspended across command buffers bring the command
  // buffers that render them.
  ko_cmd_buffer **const listed = cmd_list(vk_submit);
  ko_cmd_buffer **cmds = listed;
  uint32_t count = vk_submit->command_buffer_count;
  // May replace `cmds` and `count` with a longer list, so everything below uses these two and not
  // the fields of `vk_submit`.
  const VkResult inserted = ko_insert_dynamic_cmdbufs(device, &cmds, &count);
  if (inserted != VK_SUCCESS) {
    pthread_mutex_unlock(&device->submit_mutex);
    return inserted;
  }
  // Frees the replacement list on each return from here on, and leaves the caller's own list alone
  // when nothing was inserted.
  struct list_owner {
    ko_device *device;
    ko_cmd_buffer **list, **listed;
    ~list_owner() {
      if (list != listed) vk_free(&device->vk.alloc, list);
    }
  } owner = {device, cmds, listed};

  bool has_trace_points = false;
  if (device->trace_context.enabled_traces & 0x85)
    for (uint32_t i = 0; i < count && !has_trace_points; i++) has_trace_points = u_trace_has_points(&cmds[i]->trace);

  void *submit = ko_submit_create(device);
  if (!submit) {
    pthread_mutex_unlock(&device->submit_mutex);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  util_dynarray dump_list;
  util_dynarray_init(&dump_list, nullptr);
  ko_u_trace_submission_data *trace = nullptr;

  // Must come before the command buffers' entries are added, because it puts its GPU patch streams
  // into `submit` and these have to run ahead of the streams they patch.
  VkResult result = resolve_vis_stream_patchpoints(queue, submit, &dump_list, cmds, count);
  if (result != VK_SUCCESS) {
    pthread_mutex_unlock(&device->submit_mutex);
    util_dynarray_fini(&dump_list);
    ko_submit_finish(device, submit);
    return result;
  }
  resolve_cb_control_patchpoints(cmds, count);
  // Tracing is optional: if its record cannot be made, the work is submitted untraced.
  if (has_trace_points && ko_u_trace_submission_data_create(device, cmds, count, &trace) != VK_SUCCESS)
    trace = nullptr;

  ko_u_trace_syncobj_copy *copy = trace ? trace->timestamp_copy_data : nullptr;
  for (uint32_t i = 0; i < count; i++) {
    // The stream that selects the counter pass goes in front of each command buffer, not once per
    // submission.
    if (has_pass) submit_add_entries(device, submit, &dump_list, &device->perfcntrs_pass_cs_entries[pass], 1);
    submit_add_entries(device, submit, &dump_list, cmds[i]->cs.entries, cmds[i]->cs.entry_count);
    if (copy) submit_add_entries(device, submit, &dump_list, copy->cs.entries, copy->cs.entry_count);
  }
  if (const ko_cs *tuned = device->autotune->on_submit(cmds, count))
    submit_add_entries(device, submit, &dump_list, tuned->entries, tuned->entry_count);

  if (count && (zp_rd_dump_env.flags & ZP_RD_DUMP_ENABLE)) dump_submission(queue, &dump_list);
  util_dynarray_fini(&dump_list);

  result = ko_queue_submit(queue, submit, vk_submit->waits, vk_submit->wait_count, vk_submit->signals,
                           vk_submit->signal_count, trace);
  if (result != VK_SUCCESS) {
    pthread_mutex_unlock(&device->submit_mutex);
    // Never flushed, so the record is ours to finish.
    if (trace) ko_u_trace_submission_data_finish(device, trace);
    // Each path after creation ends in `ko_submit_finish`, whether the kernel took the submission
    // or not.
    ko_submit_finish(device, submit);
    return result;
  }

  ko_debug_bos_print_stats(device);
  if (trace) {
    // Read before the increment below, so the record carries the same number as the dump of this
    // submission.
    trace->submission_id = device->submit_count;
    trace->queue = queue;
    trace->fence = queue->fence.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; i++) {
      if (!trace->cmd_trace_data[i]) continue;
      // Just one flush may free the record. Without a timestamp copy it is that of the last
      // command buffer with trace points; with a copy, it is the copy's own flush, which comes
      // after this loop.
      const bool free_data = int32_t(i) == trace->last_buffer_with_tracepoints && !copy;
      u_trace_flush(trace->cmd_trace_data[i], trace, device->vk.current_frame, free_data);
    }
    if (copy) u_trace_flush(&copy->trace, trace, device->vk.current_frame, true);
  }
  device->submit_count++;
  pthread_mutex_unlock(&device->submit_mutex);
  pthread_cond_broadcast(&device->timeline_cond);
  // Done after the lock is released, so that processing trace data does not hold up other
  // submissions.
  if (trace) u_trace_context_process(&device->trace_context, false);
  ko_submit_finish(device, submit);
  return VK_SUCCESS;
}

} // namespace

// Spreads four priorities over `levels` kernel levels, dividing by 3 and rounding up. With 3
// levels, realtime to low give 0, 1, 2, 2; with 4 they give 0, 1, 2, 3; with 1 all give 0. Low is
// always the last level, `levels` − 1. `levels` must be at least 1, as the subtraction is
// unsigned.
uint32_t ko_queue_kernel_priority(uint32_t levels, VkQueueGlobalPriority priority) {
  uint32_t t;
  switch (priority) {
  case VK_QUEUE_GLOBAL_PRIORITY_LOW: t = 3; break;
  case VK_QUEUE_GLOBAL_PRIORITY_MEDIUM: t = 2; break;
  case VK_QUEUE_GLOBAL_PRIORITY_HIGH: t = 1; break;
  case VK_QUEUE_GLOBAL_PRIORITY_REALTIME: t = 0; break;
  default: t = 3; break;
  }
  return ((levels - 1) * t + 2) / 3;
}

VkResult ko_queue_init(ko_device *device, ko_queue *queue, ko_queue_type type, VkQueueGlobalPriority priority,
                       uint32_t index_in_family, const VkDeviceQueueCreateInfo *info, ko_queue *emulate_on) {
  ko_physical_device *pdev = device->physical_device;
  // Checked before anything is initialised, so a refusal needs no cleanup. Without the feature
  // enabled, the priority is not checked here.
  if (device->vk.enabled_features.globalPriorityQuery) {
    VkQueueFamilyGlobalPriorityProperties props = {};
    ko_physical_device_get_global_priority_properties(pdev, type, &props);
    bool found = false;
    for (uint32_t i = 0; i < props.priorityCount; i++) found |= props.priorities[i] == priority;
    if (!found) return vk_startup_errorf(device->instance, VK_ERROR_INITIALIZATION_FAILED, "invalid global priority");
  }
  const int32_t kernel_priority =
      type == KO_QUEUE_SPARSE ? 0 : int32_t(ko_queue_kernel_priority(pdev->submitqueue_priority_count, priority));

  VkResult result = vk_queue_init(&queue->vk, &device->vk, info, index_in_family);
  if (result != VK_SUCCESS) return result;
  queue->device = device;
  queue->type = type;
  queue->msm_queue_id = 0;
  queue->priority = -1;
  queue->vis_stream_count = 0;
  queue->fence.store(0xffffffffu, std::memory_order_relaxed);

  // An emulated queue stops here: it gets no submit hook and no kernel context, and keeps priority
  // −1.
  if (emulate_on) {
    vk_queue_set_emulated(&queue->vk, &emulate_on->vk);
    return VK_SUCCESS;
  }
  queue->priority = kernel_priority;
  queue->vk.driver_submit = type == KO_QUEUE_SPARSE ? queue_submit_sparse : queue_submit;
  if (ko_drm_submitqueue_new(device, queue) != 0) {
    vk_queue_finish(&queue->vk);
    return vk_startup_errorf(device->instance, VK_ERROR_INITIALIZATION_FAILED, "submitqueue create failed");
  }
  return VK_SUCCESS;
}

void ko_queue_finish(ko_queue *queue) {
  // Must be read before the common queue is finished, since the answer comes from its `emulated`
  // field. An emulated queue must not close the context it shares.
  const bool owns = ko_queue_owns_context(queue);
  vk_queue_finish(&queue->vk);
  if (owns) ko_drm_submitqueue_close(queue->device, queue);
}

// Gives each binning pass a slot of the shared visibility buffer, in submission order. Needs the
// submit lock, because it reads and advances the queue's running count and may replace the
// device's buffer.
VkResult resolve_vis_stream_patchpoints(ko_queue *queue, void *submit, util_dynarray *dump_list,
                                        ko_cmd_buffer **cmds, uint32_t count) {
  if (count == 0) return VK_SUCCESS;
  ko_device *device = queue->device;
  uint32_t size = 0, used = 0;
  for (uint32_t i = 0; i < count; i++) {
    size = std::max(size, uint32_t(cmds[i]->vsc_size));
    used += cmds[i]->state.vis_stream_count;
  }
  // No command buffer here uses a visibility stream, so no buffer is needed.
  if (size == 0) return VK_SUCCESS;

  uint32_t slots = 1;
  // One slot per pass, between 1 and 4: six passes get 4 slots and reuse them in turn. Without
  // concurrent binning a single slot is asked for.
  if (ko_concurrent_binning_allowed(device) && device->physical_device->info->chip >= A7XX)
    slots = std::min(std::max(used, 1u), 4u);
  VkResult result = ensure_vis_stream_bo(device, size, slots);
  if (result != VK_SUCCESS) return result;
  ko_bo *bo = device->vis_stream_bo;
  // The device may have more slots than were asked for, left from an earlier submission; the
  // modulo and the patched count must both use the real number.
  const uint32_t slot_count = device->vis_stream_count;

  for (uint32_t i = 0; i < count; i++) {
    if (holds_bo(cmds[i], bo)) continue;
    auto *slot = util_dynarray_grow(&cmds[i]->vis_stream_bos, ko_bo *, 1);
    if (!slot) return vk_error(cmds[i], VK_ERROR_OUT_OF_HOST_MEMORY);
    // The reference is taken only once there is a place to record it, so a failed growth leaks
    // none.
    bo->refcnt.fetch_add(1, std::memory_order_acq_rel);
    *slot = bo;
  }

  // A local copy, stored back only at the end: a failure on the way leaves the queue's count as it
  // was.
  uint32_t e = queue->vis_stream_count;
  for (uint32_t i = 0; i < count; i++) {
    ko_cmd_buffer *cmd = cmds[i];
    const bool simultaneous = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    const uint32_t k = util_dynarray_num_elements(&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint);
    ko_vis_stream_suballoc *pair = nullptr;
    ko_cs pool, sub;
    if (simultaneous) {
      // Five dwords per patch point (header, address, 64-bit value) and ten fixed: four for the
      // slot count, two waits of one each and four for the fence. Three patch points need 25
      // dwords. Change this together with what is emitted below.
      const uint32_t dwords = 5 * k + 10;
      result = get_patch_stream(cmd, dwords, &pair);
      if (result != VK_SUCCESS) return result;
      ko_cs_init_suballoc(&pool, device, &pair->cs);
      result = ko_cs_begin_sub_stream_aligned(&pool, dwords, 1, &sub);
      if (result != VK_SUCCESS) {
        ko_cs_finish(&pool);
        return result;
      }
    }
    util_dynarray_foreach (&cmd->vis_stream_patchpoints, ko_vis_stream_patchpoint, p) {
      // With a running count of 5, a pass index of 1 and 4 slots, the pass gets slot 6 % 4 = 2,
      // which starts 2 × `size` into the buffer; `p->value` is then added on top.
      const uint64_t v = bo->iova + p->value + uint64_t(uint32_t(((e + p->vsc) % slot_count) * size));
      if (simultaneous) {
        const uint32_t words[2] = {uint32_t(v), uint32_t(v >> 32)};
        // A simultaneous-use command buffer may still be running from an earlier submission, so
        // the CPU must not write into its stream; the GPU does it in queue order instead.
        emit_mem_write(&sub, p->iova, words, 2);
      } else {
        memcpy(p->data, &v, sizeof(v));
      }
    }
    if (cmd->state.vis_stream_count_patch) {
      if (simultaneous)
        emit_mem_write(&sub, cmd->state.vis_stream_count_patch_iova, &slot_count, 1);
      else
        *cmd->state.vis_stream_count_patch = slot_count;
    }
    if (simultaneous) {
      // The waits stand between the patches and the fence write, so the fence turns 1 only after
      // the patches have landed.
      ko_cs_emit_pkt7(&sub, KO_CP_WAIT_MEM_WRITES, 0);
      ko_cs_emit_pkt7(&sub, KO_CP_WAIT_FOR_ME, 0);
      const uint32_t one = 1;
      emit_mem_write(&sub, pair->fence.iova, &one, 1);
      ko_cs_entry entry = ko_cs_end_sub_stream(&pool, &sub);
      if (entry.bo) submit_add_entries(device, submit, dump_list, &entry, 1);
      // Finished before the check below, so the pool is released whether or not the stream could
      // be closed.
      ko_cs_finish(&pool);
      if (!entry.bo) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    e += cmd->state.vis_stream_count;
  }
  queue->vis_stream_count = e;
  return VK_SUCCESS;
}

// Walks command buffers and their points backwards, so that at each patch `start_follows` already
// tells whether the next marker is a start. For patch, stop, start the patch sees the stop and
// takes `value_other`; for patch, start it takes `value_start`.
void resolve_cb_control_patchpoints(ko_cmd_buffer **cmds, uint32_t count) {
  bool start_follows = false;
  for (uint32_t i = count; i-- > 0;) {
    ko_cmd_buffer *cmd = cmds[i];
    if (cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT) {
      // These are not patched, and their markers are not read; patches in front of them are
      // treated as if no start follows.
      start_follows = false;
      continue;
    }
    const bool one_time = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    auto *points = static_cast<ko_cb_control_patchpoint *>(cmd->cb_control_patchpoints.data);
    for (uint32_t j = util_dynarray_num_elements(&cmd->cb_control_patchpoints, ko_cb_control_patchpoint); j-- > 0;) {
      ko_cb_control_patchpoint &p = points[j];
      switch (p.kind) {
      case KO_CB_START_MARKER: start_follows = true; break;
      case KO_CB_STOP_MARKER: start_follows = false; break;
      default:
        if (start_follows)
          *p.patch = p.value_start;
        else if (!one_time)
          *p.patch = p.value_other;
        break;
      }
    }
  }
}
