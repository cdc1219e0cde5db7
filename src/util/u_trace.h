// GPU trace points: events recorded per command buffer into GPU timestamp
// (and capture) buffers through driver callbacks, flushed into chunks at
// submission, read back and printed on the context's "traceq" worker once
// the GPU work is done.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "util/list.h"
#include "util/u_dynarray.h"
#include "util/u_queue.h"

struct hash_table;
struct linear_ctx;
struct u_trace;
struct u_trace_context;
struct u_trace_event;

// Flags of ZUNA_GPU_TRACES.
enum u_trace_type : uint32_t {
  U_TRACE_TYPE_PRINT = 0x1,
  U_TRACE_TYPE_JSON = 0x2,
  U_TRACE_TYPE_MARKERS = 0x10, // read by the driver only
  U_TRACE_TYPE_INDIRECTS = 0x20,
  U_TRACE_TYPE_CSV = 0x40,
  U_TRACE_TYPE_RANGES = 0x80,
  U_TRACE_TYPE_PRINT_JSON = U_TRACE_TYPE_PRINT | U_TRACE_TYPE_JSON,
  U_TRACE_TYPE_PRINT_CSV = U_TRACE_TYPE_PRINT | U_TRACE_TYPE_CSV,
};

// Range roles of a trace point.
enum {
  U_TRACE_RANGE_OPEN = 0,
  U_TRACE_RANGE_CLOSE = 1, // closes the innermost open range
  U_TRACE_RANGE_NONE = 2,
};

// GPU memory to capture, passed through to capture_data as given.
struct u_trace_address {
  void *bo;
  uint64_t offset;
};

// One kind of trace point, defined statically by the driver.
struct u_trace_point {
  const char *name;
  uint16_t payload_sz;
  uint16_t indirect_sz; // 0: captures nothing
  uint16_t flags;       // passed to the timestamp callbacks
  uint16_t tp_idx;
  uint32_t range_role;
  void (*print)(FILE *out, const void *payload, const void *indirect);
  void (*print_json)(FILE *out, const void *payload, const void *indirect);
  uint32_t (*fuzzy_hash)(const void *payload);           // may be null
  bool (*fuzzy_equals)(const void *a, const void *b);    // may be null
  void (*print_range)(FILE *out, const void *payload);   // may be null
};

typedef void *(*u_trace_create_buffer)(u_trace_context *utctx, uint64_t size_B);
typedef void (*u_trace_delete_buffer)(u_trace_context *utctx, void *buffer);
typedef void (*u_trace_capture_data)(u_trace *ut, void *cs, void *dst_buffer, uint64_t dst_offset_B,
                                     u_trace_address src, uint32_t size_B);
typedef const void *(*u_trace_get_data)(u_trace_context *utctx, void *buffer, uint64_t offset_B,
                                        uint32_t size_B);
// False only when the last recorded timestamp can stand for this event.
typedef bool (*u_trace_record_ts)(u_trace *ut, void *cs, void *buffer, uint64_t offset_B,
                                  uint32_t flags);
typedef uint64_t (*u_trace_read_ts)(u_trace_context *utctx, void *buffer, uint64_t offset_B,
                                    uint32_t flags, void *flush_data);
typedef void (*u_trace_delete_flush_data)(u_trace_context *utctx, void *flush_data);
typedef void (*u_trace_copy_buffer)(u_trace_context *utctx, void *cs, void *src_buffer,
                                    uint64_t src_offset_B, void *dst_buffer, uint64_t dst_offset_B,
                                    uint64_t size_B);

struct u_trace_printer {
  void (*start)(u_trace_context *utctx);
  void (*end)(u_trace_context *utctx);
  void (*start_of_frame)(u_trace_context *utctx);
  void (*end_of_frame)(u_trace_context *utctx);
  void (*start_of_batch)(u_trace_context *utctx);
  void (*end_of_batch)(u_trace_context *utctx);
  void (*event)(u_trace_context *utctx, const u_trace_event *event, uint64_t ns, int32_t delta,
                const void *indirect);
};

extern const u_trace_printer json_printer, csv_printer, txt_printer;

struct u_trace_range_entry {
  const u_trace_event *event;
  uint64_t ts;
};

struct u_trace_context {
  uint32_t enabled_traces;
  void *pctx; // the driver's data
  u_trace_create_buffer create_buffer;
  u_trace_delete_buffer delete_buffer;
  u_trace_capture_data capture_data;
  u_trace_get_data get_data;
  u_trace_record_ts record_timestamp;
  u_trace_read_ts read_timestamp;
  u_trace_delete_flush_data delete_flush_data;
  uint32_t timestamp_size_B;
  uint32_t max_indirect_size_B;

  FILE *out; // null with the printer when output is off
  const u_trace_printer *out_printer;
  util_queue queue;
  bool queue_ready;

  // Printing state, touched by the worker only.
  uint64_t last_time_ns, first_time_ns;
  uint32_t frame_nr, batch_nr, event_nr;
  bool start_of_frame; // a new frame is pending
  bool frame_printed;  // some frame was printed (JSON separators)
  int32_t indent;
  util_dynarray range_stack; // u_trace_range_entry
  hash_table *ranges;        // top-level ranges
  uint32_t range_frames;
  void *dummy_indirect_data;

  list_head flushed_chunks;
};

// Space in one GPU buffer of a trace.
struct u_trace_buffer {
  void *buffer;
  uint32_t used_B;
  uint32_t size_B;
};

struct u_trace {
  u_trace_context *utctx;
  linear_ctx *mem; // event records, made on first use
  util_dynarray events; // u_trace_event *
  int32_t last_ts_buffer; // -1 when none
  uint32_t last_ts_offset;
  util_dynarray timestamp_buffers; // u_trace_buffer
  util_dynarray indirect_buffers;  // u_trace_buffer
};

struct u_trace_event {
  const u_trace_point *tp; // null when disabled
  uint32_t ts_buffer, ts_offset;
  uint32_t indirect_buffer, indirect_offset; // buffer -1 when none
  uint32_t payload_size;                      // rounded up to 8
  alignas(8) uint8_t payload[];
};

struct u_trace_iterator {
  u_trace *ut;
  uint32_t event_idx;
};

void u_trace_context_init(u_trace_context *utctx, void *pctx, uint32_t timestamp_size_B,
                          uint32_t max_indirect_size_B, u_trace_create_buffer create_buffer,
                          u_trace_delete_buffer delete_buffer, u_trace_record_ts record_timestamp,
                          u_trace_read_ts read_timestamp, u_trace_capture_data capture_data,
                          u_trace_get_data get_data, u_trace_delete_flush_data delete_flush_data);
void u_trace_context_fini(u_trace_context *utctx);

// Queues the flushed chunks for processing; the last one ends a frame when
// `eof` is set.
void u_trace_context_process(u_trace_context *utctx, bool eof);

void u_trace_init(u_trace *ut, u_trace_context *utctx);
void u_trace_fini(u_trace *ut);
void u_trace_move(u_trace *dst, u_trace *src);

static inline bool u_trace_has_points(const u_trace *ut) { return ut->events.size > 0; }
static inline uint32_t u_trace_num_events(const u_trace *ut) {
  return uint32_t(util_dynarray_num_elements(&ut->events, u_trace_event *));
}
static inline u_trace_iterator u_trace_begin_iterator(u_trace *ut) { return {ut, 0}; }
static inline u_trace_iterator u_trace_end_iterator(u_trace *ut) {
  return {ut, u_trace_num_events(ut)};
}

// Records an event and returns its payload for the caller to fill.
void *u_trace_appendv(u_trace *ut, void *cs, const u_trace_point *tp, unsigned variable_sz,
                      unsigned n_indirects, const u_trace_address *addresses,
                      const uint8_t *indirect_sizes_B);

void u_trace_disable_event_range(u_trace_iterator begin, u_trace_iterator end);

// Appends copies of the events of [begin, end) to `into`, copying their GPU
// data with one copy_buffer call per run of events sharing a buffer.
void u_trace_clone_append(u_trace_iterator begin, u_trace_iterator end, u_trace *into, void *cs,
                          u_trace_copy_buffer copy_buffer);
uint32_t u_trace_clone_append_copy_count(u_trace_iterator begin, u_trace_iterator end);

// Moves the trace's content into a chunk on the context's flushed list.
void u_trace_flush(u_trace *ut, void *flush_data, uint32_t frame_nr, bool free_flush_data);
