// GPU trace-point glue: the trace context's callbacks, the per-submission
// trace record, the timestamp-copy stream that lets reusable command
// buffers be traced more than once, and the debug-utils label commands.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/list.h"
#include "util/u_trace.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_suballoc.h"
#include "zelphi/vulkan/ko_tracepoints.h"

struct ko_device;
struct ko_queue;
struct ko_cmd_buffer;

// One timestamp-copy stream with the trace of the cloned events.
struct ko_u_trace_syncobj_copy {
  list_head link; // in the device's pool of free records
  ko_cs cs;
  u_trace trace;
};

struct ko_u_trace_submission_data {
  uint32_t submission_id;
  ko_queue *queue;
  uint32_t fence;
  uint32_t cmd_buffer_count;
  int32_t last_buffer_with_tracepoints; // -1: none, or the copy record frees
  u_trace **cmd_trace_data;             // per command buffer: one-time traces only
  ko_u_trace_syncobj_copy *timestamp_copy_data;
  ko_suballoc_bo kgsl_timestamp_bo; // the kernel's profiling buffer
};

// Sets up and tears down the device's trace context and copy-record pool.
void ko_trace_device_init(ko_device *device);
void ko_trace_device_finish(ko_device *device);

void *ko_trace_create_buffer(u_trace_context *utctx, uint64_t size);
void ko_trace_destroy_buffer(u_trace_context *utctx, void *buffer);
template <chip CHIP> bool ko_trace_record_ts(u_trace *ut, void *cs, void *buffer, uint64_t offset, uint32_t flags);
uint64_t ko_trace_read_ts(u_trace_context *utctx, void *buffer, uint64_t offset, uint32_t flags, void *flush_data);
void ko_trace_capture_data(u_trace *ut, void *cs, void *dst_buffer, uint64_t dst_offset, u_trace_address src,
                           uint32_t size);
const void *ko_trace_get_data(u_trace_context *utctx, void *buffer, uint64_t offset, uint32_t size);
void ko_trace_delete_flush_data(u_trace_context *utctx, void *flush_data);
void ko_copy_buffer(u_trace_context *utctx, void *cs, void *src_buffer, uint64_t src_offset, void *dst_buffer,
                    uint64_t dst_offset, uint64_t size);

VkResult ko_u_trace_submission_data_create(ko_device *device, ko_cmd_buffer **cmd_buffers, uint32_t count,
                                           ko_u_trace_submission_data **out);
void ko_create_copy_timestamp_cs(ko_u_trace_submission_data *data, ko_cmd_buffer **cmd_buffers, uint32_t count,
                                 uint32_t copy_count);
void ko_u_trace_submission_data_finish(ko_device *device, ko_u_trace_submission_data *data);
