// GPU trace-point glue: the trace context's callbacks (timestamp buffers
// from a suballocator, timestamp and copy packets, read-back), the trace
// record of one submission, the pool of timestamp-copy streams and the
// debug-utils label commands.
#include "zelphi/vulkan/ko_trace.h"

#include <cstring>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_queue.h"

namespace {

// Connects the shared GPU trace library to this driver: its callbacks allocate buffers, write
// timestamps into command streams and read them back. At submission, one-time command buffers lend
// their trace directly, while the points of reusable ones are cloned into a separate copy stream.
// The submission data owns that stream until it is finished, when the stream returns to a device
// pool or is freed. Buffers come from a lazily created suballocator guarded by trace_mutex, and
// the pool has its own mutex. Label commands add their own trace points.
constexpr uint32_t TRACE_BUFFER_SIZE = 0x80000;

ko_device *device_of(u_trace_context *utctx) { return static_cast<ko_device *>(utctx->pctx); }

// Every buffer the trace context passes back was made by ko_trace_create_buffer, so the cast to
// ko_suballoc_bo holds.
uint64_t iova_of(const void *buffer) { return static_cast<const ko_suballoc_bo *>(buffer)->iova; }

// The packet counts dwords, so `size` must be a multiple of 4: an 8-byte timestamp is a count of
// 2. The 5 payload dwords are the count and two 64-bit addresses.
void emit_copy(ko_cs *cs, uint64_t src, uint64_t dst, uint64_t size) {
  ko_cs_emit_pkt7(cs, KO_CP_MEMCPY, 5);
  ko_cs_emit_dword(cs, uint32_t(size / 4));
  ko_cs_emit_u64(cs, src);
  ko_cs_emit_u64(cs, dst);
}

void free_copy_record(ko_device *device, ko_u_trace_syncobj_copy *copy) {
  ko_cs_finish(&copy->cs);
  u_trace_fini(&copy->trace);
  vk_free(&device->vk.alloc, copy);
}

} // namespace

// The mutexes and the pool list are set up before the context whose callbacks use them. The
// timestamp size of 8 bytes must match the uint64_t that ko_trace_read_ts loads. The suballocator
// is left for the first buffer request.
void ko_trace_device_init(ko_device *device) {
  mtx_init(&device->trace_mutex, mtx_plain);
  mtx_init(&device->copy_timestamp_cs_pool_mutex, mtx_plain);
  list_inithead(&device->copy_timestamp_cs_pool);
  ko_gpu_tracepoint_config_variable();
  u_trace_context_init(&device->trace_context, device, 8, 12, ko_trace_create_buffer, ko_trace_destroy_buffer,
                       device->physical_device->info->chip == A6XX ? ko_trace_record_ts<A6XX>
                                                                   : ko_trace_record_ts<A7XX>,
                       ko_trace_read_ts, ko_trace_capture_data, ko_trace_get_data, ko_trace_delete_flush_data);
}

// The context is shut down first, while the mutexes, pool and suballocator its callbacks rely on
// still exist. Records in the pool are freed next, and the mutexes go last.
void ko_trace_device_finish(ko_device *device) {
  u_trace_context_fini(&device->trace_context);
  list_for_each_entry_safe(ko_u_trace_syncobj_copy, copy, &device->copy_timestamp_cs_pool, link) {
    list_del(&copy->link);
    free_copy_record(device, copy);
  }
  // Null when no trace buffer was ever requested.
  if (device->trace_suballoc) {
    ko_bo_suballocator_finish(device->trace_suballoc);
    mtx_destroy(&device->trace_suballoc->lock);
    vk_free(&device->vk.alloc, device->trace_suballoc);
    device->trace_suballoc = nullptr;
  }
  mtx_destroy(&device->trace_mutex);
  mtx_destroy(&device->copy_timestamp_cs_pool_mutex);
}

// Holds trace_mutex throughout, so two threads cannot both create the suballocator and allocations
// from it are serialised. Returns null if any allocation fails; a suballocator created on the way
// is kept for the next call.
void *ko_trace_create_buffer(u_trace_context *utctx, uint64_t size) {
  ko_device *device = device_of(utctx);
  mtx_lock(&device->trace_mutex);
  if (!device->trace_suballoc) {
    auto *sa = static_cast<ko_suballocator *>(
        vk_zalloc(&device->vk.alloc, sizeof(ko_suballocator), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
    if (!sa) {
      mtx_unlock(&device->trace_mutex);
      return nullptr;
    }
    ko_bo_suballocator_init(sa, device, TRACE_BUFFER_SIZE, KO_BO_ALLOC_INTERNAL_RESOURCE, "utrace");
    mtx_init(&sa->lock, mtx_plain);
    device->trace_suballoc = sa;
  }
  auto *buffer = static_cast<ko_suballoc_bo *>(
      vk_zalloc(&device->vk.alloc, sizeof(ko_suballoc_bo), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  // The host record is of no use without GPU memory behind it, so it is released and the caller
  // sees null.
  if (buffer && ko_suballoc_bo_alloc(buffer, device->trace_suballoc, uint32_t(size), 1) != VK_SUCCESS) {
    vk_free(&device->vk.alloc, buffer);
    buffer = nullptr;
  }
  mtx_unlock(&device->trace_mutex);
  return buffer;
}

void ko_trace_destroy_buffer(u_trace_context *utctx, void *buffer) {
  ko_device *device = device_of(utctx);
  auto *piece = static_cast<ko_suballoc_bo *>(buffer);
  // Cleared while the piece is still owned, before the suballocator can hand the memory out again,
  // so old timestamps do not show up in a later buffer.
  memset(ko_suballoc_bo_map(piece), 0, piece->size);
  mtx_lock(&device->trace_mutex);
  ko_suballoc_bo_free(device->trace_suballoc, piece);
  mtx_unlock(&device->trace_mutex);
  vk_free(&device->vk.alloc, piece);
}

// The two generations take different event packets: A6XX has a fourth payload dword after the
// address, A7XX ends with the address. The count given to ko_cs_emit_pkt7 must match the dwords
// that follow.
template <chip CHIP> bool ko_trace_record_ts(u_trace *, void *cs_ptr, void *buffer, uint64_t offset, uint32_t) {
  auto *cs = static_cast<ko_cs *>(cs_ptr);
  const uint64_t address = iova_of(buffer) + offset;
  if (CHIP == A6XX) {
    ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 4);
    ko_cs_emit_dword(cs, 0x40000016);
    ko_cs_emit_u64(cs, address);
    ko_cs_emit_dword(cs, 0);
  } else {
    ko_cs_emit_pkt7(cs, KO_CP_EVENT_WRITE, 3);
    ko_cs_emit_dword(cs, 0x08300016);
    ko_cs_emit_u64(cs, address);
  }
  return true;
}
// The template body lives in this file, so both variants are instantiated here for use elsewhere.
template bool ko_trace_record_ts<A6XX>(u_trace *, void *, void *, uint64_t, uint32_t);
template bool ko_trace_record_ts<A7XX>(u_trace *, void *, void *, uint64_t, uint32_t);

uint64_t ko_trace_read_ts(u_trace_context *, void *buffer, uint64_t offset, uint32_t, void *flush_data) {
  auto *data = static_cast<ko_u_trace_submission_data *>(flush_data);
  // The first timestamp of a buffer waits for the submission; the rest
  // were written by then.
  if (offset == 0 && data && data->queue) ko_queue_wait_fence(data->queue, data->fence, 1000000000);
  uint64_t ticks;
  memcpy(&ticks, static_cast<const char *>(ko_suballoc_bo_map(static_cast<ko_suballoc_bo *>(buffer))) + offset,
         sizeof(ticks));
  return ko_ticks_to_ns(ticks);
}

void ko_trace_capture_data(u_trace *, void *cs, void *dst_buffer, uint64_t dst_offset, u_trace_address src,
                           uint32_t size) {
  // Nothing to capture from a null source.
  if (!src.bo && src.offset == 0) return;
  // With no source buffer, the offset is itself the GPU address.
  const uint64_t s = src.offset + (src.bo ? iova_of(src.bo) : 0);
  emit_copy(static_cast<ko_cs *>(cs), s, iova_of(dst_buffer) + dst_offset, size);
}

// Returns a pointer into the mapped buffer, not a copy, so it is valid only while the buffer
// lives. Unlike ko_trace_read_ts, it does not wait for the submission.
const void *ko_trace_get_data(u_trace_context *, void *buffer, uint64_t offset, uint32_t) {
  return static_cast<const char *>(ko_suballoc_bo_map(static_cast<ko_suballoc_bo *>(buffer))) + offset;
}

void ko_trace_delete_flush_data(u_trace_context *utctx, void *flush_data) {
  ko_u_trace_submission_data_finish(device_of(utctx), static_cast<ko_u_trace_submission_data *>(flush_data));
}

// Callback for u_trace_clone_append, which uses it to record each copy into the stream. A null
// source means src_offset is an absolute address.
void ko_copy_buffer(u_trace_context *, void *cs, void *src_buffer, uint64_t src_offset, void *dst_buffer,
                    uint64_t dst_offset, uint64_t size) {
  const uint64_t s = src_offset + (src_buffer ? iova_of(src_buffer) : 0);
  emit_copy(static_cast<ko_cs *>(cs), s, iova_of(dst_buffer) + dst_offset, size);
}

// On success the caller owns `*out` and releases it with ko_u_trace_submission_data_finish; on
// failure it stays null.
VkResult ko_u_trace_submission_data_create(ko_device *device, ko_cmd_buffer **cmds, uint32_t count,
                                           ko_u_trace_submission_data **out) {
  *out = nullptr;
  auto *data = static_cast<ko_u_trace_submission_data *>(
      vk_zalloc(&device->vk.alloc, sizeof(ko_u_trace_submission_data), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!data) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // At least one element is requested, since a zero-sized allocation may return null and look like
  // a lack of memory.
  data->cmd_trace_data = static_cast<u_trace **>(
      vk_zalloc(&device->vk.alloc, sizeof(u_trace *) * (count ? count : 1), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!data->cmd_trace_data) {
    // Works on the half-built record because it was zero-allocated: the copy and timestamp members
    // are null and skipped.
    ko_u_trace_submission_data_finish(device, data);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }
  data->cmd_buffer_count = count;
  data->last_buffer_with_tracepoints = -1;
  uint32_t copies = 0;
  for (uint32_t i = 0; i < count; i++) {
    u_trace *trace = &cmds[i]->trace;
    if (!u_trace_has_points(trace)) continue;
    data->last_buffer_with_tracepoints = int32_t(i);
    // A one-time command buffer is not submitted again, so its trace can be used in place. Others
    // may be resubmitted and overwrite their timestamps, so their points are cloned; their array
    // entry stays null.
    if (cmds[i]->usage_flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT)
      data->cmd_trace_data[i] = trace;
    else
      copies += u_trace_clone_append_copy_count(u_trace_begin_iterator(trace), u_trace_end_iterator(trace));
  }
  if (copies) ko_create_copy_timestamp_cs(data, cmds, count, copies);
  *out = data;
  return VK_SUCCESS;
}

// Called only with `copies` above 0, so cmds[0] exists. Takes a record from the pool if there is
// one and builds a new one otherwise; the lock covers just the list access.
void ko_create_copy_timestamp_cs(ko_u_trace_submission_data *data, ko_cmd_buffer **cmds, uint32_t count,
                                 uint32_t copies) {
  ko_device *device = cmds[0]->device;
  data->last_buffer_with_tracepoints = -1;
  ko_u_trace_syncobj_copy *copy = nullptr;
  mtx_lock(&device->copy_timestamp_cs_pool_mutex);
  if (!list_is_empty(&device->copy_timestamp_cs_pool)) {
    copy = list_entry(device->copy_timestamp_cs_pool.next, ko_u_trace_syncobj_copy, link);
    list_del(&copy->link);
  }
  mtx_unlock(&device->copy_timestamp_cs_pool_mutex);
  if (!copy) {
    copy = static_cast<ko_u_trace_syncobj_copy *>(
        vk_zalloc(&device->vk.alloc, sizeof(ko_u_trace_syncobj_copy), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
    // Without a record the submission goes on without trace data.
    if (!copy) return;
    list_inithead(&copy->link);
    // Sized for two emit_copy packets per counted copy, each a header and 5 dwords, plus the three
    // waits without payload: 10 copies give 123 dwords.
    ko_cs_init(&copy->cs, device, KO_CS_MODE_GROW, 12 * copies + 3, "trace copy timestamp cs");
    u_trace_init(&copy->trace, &device->trace_context);
  }
  ko_cs *cs = &copy->cs;
  ko_cs_begin(cs);
  // Earlier GPU work must finish before the copies read the timestamps it writes.
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_ME, 0);
  for (uint32_t i = 0; i < count; i++) {
    u_trace *trace = &cmds[i]->trace;
    // The same selection as in ko_u_trace_submission_data_create, so the points cloned are those
    // that were counted for the stream's size.
    if (!u_trace_has_points(trace) || (cmds[i]->usage_flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT)) continue;
    u_trace_clone_append(u_trace_begin_iterator(trace), u_trace_end_iterator(trace), &copy->trace, cs,
                         ko_copy_buffer);
  }
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
  ko_cs_end(cs);
  data->timestamp_copy_data = copy;
}

// Also accepts a partly filled record, as creation calls it on failure. The traces listed in
// cmd_trace_data belong to their command buffers, so only the array is freed.
void ko_u_trace_submission_data_finish(ko_device *device, ko_u_trace_submission_data *data) {
  if (ko_u_trace_syncobj_copy *copy = data->timestamp_copy_data) {
    // While tracing is on, the record is kept for reuse. Its stream is reset and its trace rebuilt
    // empty before it enters the pool, because the next user appends to it without clearing. With
    // tracing off it is freed at once.
    if (device->trace_context.enabled_traces) {
      ko_cs_reset(&copy->cs);
      u_trace_fini(&copy->trace);
      u_trace_init(&copy->trace, &device->trace_context);
      mtx_lock(&device->copy_timestamp_cs_pool_mutex);
      list_add(&copy->link, &device->copy_timestamp_cs_pool);
      mtx_unlock(&device->copy_timestamp_cs_pool_mutex);
    } else {
      free_copy_record(device, copy);
    }
  }
  // Unset for submissions that took no piece from the profiling suballocator, which is guarded by
  // its own lock.
  if (data->kgsl_timestamp_bo.bo) {
    mtx_lock(&device->kgsl_profiling_suballoc.lock);
    ko_suballoc_bo_free(&device->kgsl_profiling_suballoc, &data->kgsl_timestamp_bo);
    mtx_unlock(&device->kgsl_profiling_suballoc.lock);
  }
  vk_free(&device->vk.alloc, data->cmd_trace_data);
  vk_free(&device->vk.alloc, data);
}

// Labels also mark the command buffer's trace: inside a render pass on its
// body stream, else on the main stream.
VKAPI_ATTR void VKAPI_CALL ko_CmdBeginDebugUtilsLabelEXT(VkCommandBuffer commandBuffer,
                                                         const VkDebugUtilsLabelEXT *label) {
  // The runtime pushes the label before the trace point is recorded, the reverse of the order in
  // ko_CmdEndDebugUtilsLabelEXT.
  vk_common_CmdBeginDebugUtilsLabelEXT(commandBuffer, label);
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (cmd->state.pass) {
    if (ko_tracepoint_on(traces, KO_TRACEPOINT_CMD_BUFFER_ANNOTATION_RP))
      __trace_start_cmd_buffer_annotation_rp(&cmd->rp_trace, traces, &cmd->draw_cs, cmd);
  } else if (ko_tracepoint_on(traces, KO_TRACEPOINT_CMD_BUFFER_ANNOTATION)) {
    __trace_start_cmd_buffer_annotation(&cmd->trace, traces, &cmd->cs, cmd);
  }
}

VKAPI_ATTR void VKAPI_CALL ko_CmdEndDebugUtilsLabelEXT(VkCommandBuffer commandBuffer) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  // The label must be read before the runtime call at the end pops it. With two labels open, the
  // innermost is element 1. With none open no trace point is written, but the runtime call still
  // runs.
  const uint32_t depth = vk_label_stack_size(&cmd->vk.labels);
  if (depth) {
    const char *name = vk_label_stack_data(&cmd->vk.labels)[depth - 1].pLabelName;
    // strlen needs a valid string, so a null name is recorded as an empty one.
    if (!name) name = "";
    const uint32_t len = uint32_t(strlen(name));
    if (cmd->state.pass) {
      if (ko_tracepoint_on(traces, KO_TRACEPOINT_CMD_BUFFER_ANNOTATION_RP))
        __trace_end_cmd_buffer_annotation_rp(&cmd->rp_trace, traces, &cmd->draw_cs, len, name);
    } else if (ko_tracepoint_on(traces, KO_TRACEPOINT_CMD_BUFFER_ANNOTATION)) {
      __trace_end_cmd_buffer_annotation(&cmd->trace, traces, &cmd->cs, len, name);
    }
  }
  vk_common_CmdEndDebugUtilsLabelEXT(commandBuffer);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_SetDebugUtilsObjectNameEXT(VkDevice device,
                                                             const VkDebugUtilsObjectNameInfoEXT *info) {
  // Object names go to the runtime alone and leave no mark in the trace.
  return vk_common_SetDebugUtilsObjectNameEXT(device, info);
}
