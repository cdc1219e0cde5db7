/*
 * Collects trace events into a u_trace and later turns them into text, CSV, JSON or range
 * statistics. u_trace_appendv adds an event record and reserves device memory for its timestamp,
 * and u_trace_flush moves the whole trace into a chunk on the context's list.
 * u_trace_context_process then hands those chunks to the context's queue, where process_chunk
 * reads the values back through the driver callbacks and drives the chosen printer. Ownership
 * travels with the data: once a trace is flushed, its records and buffers belong to the chunk
 * until free_chunk releases them.
 */
#include "util/u_trace.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/hash_table.h"
#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/u_debug.h"
#include "util/u_oom.h"

namespace {

// Marks an event without captured data, and also serves as the "nothing seen yet" start value in
// loops that compare buffer indices.
constexpr uint32_t no_buffer = UINT32_MAX;
// A chunk flushed with this frame number joins whatever frame is current instead of starting
// another.
constexpr uint32_t any_frame = UINT32_MAX;
// With 8-byte timestamps a buffer is 4096 * 8 = 32768 bytes.
constexpr uint32_t slots_per_buffer = 4096;

// The print_csv and print_json entries include the plain print bit, so either one is enough to
// select a printer. The indirects and ranges entries do not include it.
const debug_flag_desc config_control[] = {
    {"print", U_TRACE_TYPE_PRINT, "Enable print"},
    {"print_csv", U_TRACE_TYPE_PRINT_CSV, "Enable print in CSV"},
    {"print_json", U_TRACE_TYPE_PRINT_JSON, "Enable print in JSON"},
    {"markers", U_TRACE_TYPE_MARKERS, "Enable marker trace"},
    {"indirects", U_TRACE_TYPE_INDIRECTS, "Enable indirect data capture"},
    {"ranges", U_TRACE_TYPE_RANGES, "Tracepoint ranges print"},
    DEBUG_NAMED_VALUE_END,
};

// Set once by init_process_state and then copied or shared by each context, so contexts that print
// write to the same stream.
uint32_t process_traces;
FILE *process_file;

// Runs at process exit. Contexts flush the stream in u_trace_context_fini but leave it open,
// because other contexts may still be using it.
void close_trace_file() {
  if (process_file && process_file != stdout) fclose(process_file);
  process_file = nullptr;
}

void init_process_state() {
  process_traces = uint32_t(debug_get_flags_option("ZUNA_GPU_TRACES", config_control, 0));
  process_file = stdout;
  // A path from the environment is honoured only for a trusted identity.
  const char *path = os_get_option_secure("ZUNA_GPU_TRACEFILE");
  // If the file cannot be opened, output stays on stdout.
  if (path && os_process_ids_match()) {
    if (FILE *f = fopen(path, "w")) {
      process_file = f;
      atexit(close_trace_file);
    }
  }
}

// Everything a flush takes out of a trace.
struct u_trace_chunk {
  // Valid while the chunk waits on flushed_chunks; it is unlinked before being queued or freed.
  list_head link;
  u_trace_context *utctx;
  // Holds the event records that the events array points to, so it must outlive any use of those
  // pointers.
  linear_ctx *mem;
  util_dynarray events;
  util_dynarray timestamp_buffers;
  util_dynarray indirect_buffers;
  util_queue_fence fence;
  // Set on the last chunk of a u_trace_context_process call when the caller ends a frame there.
  bool eof;
  uint32_t frame_nr;
  // Passed to read_timestamp for each read, so it has to stay valid until the chunk has been
  // processed.
  void *flush_data;
  bool free_flush_data;
};

// One node of the range tree. Equal ranges under the same parent share a node, while the same
// range under a different parent gets its own.
struct range_node {
  u_trace_event *key; // heap copy of the opening event
  uint64_t total_ns;
  uint32_t count;
  hash_table *children;
};

u_trace_event *event_at(const u_trace *ut, uint32_t idx) {
  return *util_dynarray_element(&ut->events, u_trace_event *, idx);
}

// The pointer aims into the array's storage, so an append to the same list can invalidate it.
// Fetch it again after allocating.
u_trace_buffer *buffer_at(const util_dynarray *list, uint32_t idx) {
  return util_dynarray_element(list, u_trace_buffer, idx);
}

void release_buffers(u_trace_context *utctx, util_dynarray *list) {
  for (uint32_t i = 0; i < util_dynarray_num_elements(list, u_trace_buffer); i++)
    utctx->delete_buffer(utctx, buffer_at(list, i)->buffer);
  util_dynarray_fini(list);
}

// Reserves `size` bytes (rounded up to 8) in the last buffer of a list,
// making a buffer of `slots_per_buffer` elements when it has no room.
void alloc_device_memory(u_trace *ut, util_dynarray *list, uint32_t size, uint32_t elt_size,
                         uint32_t *index, uint32_t *offset) {
  // For example, 12 becomes 16, which keeps each offset handed out a multiple of 8.
  size = (size + 7) & ~7u;
  uint32_t n = uint32_t(util_dynarray_num_elements(list, u_trace_buffer));
  if (n) {
    u_trace_buffer *last = buffer_at(list, n - 1);
    // The sum is done in 64 bits so that a large request cannot wrap around and appear to fit.
    if (last->used_B + uint64_t(size) <= last->size_B) {
      *index = n - 1;
      *offset = last->used_B;
      last->used_B += size;
      return;
    }
  }
  // A request larger than the usual buffer gets a buffer of exactly its own size. The clone code
  // relies on this when it asks for room for an entire source buffer.
  uint32_t bytes = std::max(size, slots_per_buffer * elt_size);
  // The new buffer starts with the request already counted as used, which is why the offset
  // returned below is 0.
  u_trace_buffer b = {ut->utctx->create_buffer(ut->utctx, bytes), size, bytes};
  util_dynarray_append(list, u_trace_buffer, b);
  *index = n;
  *offset = 0;
}

// Creates the record memory on first use, so a trace without events holds none. Only payload_size
// is filled in here; the caller must set the remaining header fields.
u_trace_event *new_event(u_trace *ut, uint32_t payload_size) {
  if (!ut->mem) {
    ut->mem = linear_context(nullptr);
    if (!ut->mem) util_out_of_memory("u_trace");
  }
  auto *e = static_cast<u_trace_event *>(
      linear_alloc_child(ut->mem, uint32_t(sizeof(u_trace_event)) + payload_size));
  if (!e) util_out_of_memory("u_trace");
  e->payload_size = payload_size;
  return e;
}

// Forgets the contents without releasing anything. Callers must already have freed them or handed
// them to another owner. The context pointer is kept, so the trace can record again straight away.
void reset_trace(u_trace *ut) {
  ut->mem = nullptr;
  util_dynarray_init(&ut->events, nullptr);
  util_dynarray_init(&ut->timestamp_buffers, nullptr);
  util_dynarray_init(&ut->indirect_buffers, nullptr);
  // A negative index tells u_trace_appendv that there is no earlier timestamp to share.
  ut->last_ts_buffer = -1;
  ut->last_ts_offset = 0;
}

// Used by the queue's cleanup callback after printing, and directly for chunks that are dropped
// unprinted. The chunk must already be off the flushed list.
void free_chunk(u_trace_chunk *chunk) {
  u_trace_context *utctx = chunk->utctx;
  if (chunk->free_flush_data && utctx->delete_flush_data)
    utctx->delete_flush_data(utctx, chunk->flush_data);
  release_buffers(utctx, &chunk->timestamp_buffers);
  release_buffers(utctx, &chunk->indirect_buffers);
  util_dynarray_fini(&chunk->events);
  // Frees all event records at once; the events array held only pointers to them.
  if (chunk->mem) linear_free_context(chunk->mem);
  util_queue_fence_destroy(&chunk->fence);
  free(chunk);
}

// Durations of the range report.
void format_duration(char *buf, size_t size, uint64_t ns) {
  if (ns <= 999)
    snprintf(buf, size, "%.2fns", double(ns));
  else if (ns < 1000000)
    snprintf(buf, size, "%.2fus", double(ns) / 1000.0);
  else if (ns < 1000000000)
    snprintf(buf, size, "%.2fms", double(ns) / 1000000.0);
  else
    snprintf(buf, size, "%.2fs", double(ns) / 1000000000.0);
}

// Events of one trace point share a hash unless the point supplies fuzzy_hash. Payloads that
// fuzzy_equals treats as equal must produce the same fuzzy_hash, or equal ranges would end up in
// separate nodes.
uint32_t range_hash(const void *key) {
  const u_trace_event *e = static_cast<const u_trace_event *>(key);
  uint32_t h = _zuna_hash_pointer(e->tp);
  if (e->tp->fuzzy_hash) h *= e->tp->fuzzy_hash(e->payload);
  return h;
}

// Without a fuzzy_equals callback, payloads are ignored and all events of the trace point count as
// the same range.
bool range_equals(const void *a, const void *b) {
  const u_trace_event *x = static_cast<const u_trace_event *>(a);
  const u_trace_event *y = static_cast<const u_trace_event *>(b);
  return x->tp == y->tp && (!x->tp->fuzzy_equals || x->tp->fuzzy_equals(x->payload, y->payload));
}

hash_table *new_range_table() {
  hash_table *t = _zuna_hash_table_create(nullptr, range_hash, range_equals);
  if (!t) util_out_of_memory("u_trace ranges");
  return t;
}

// Recurses into the children first, since each node owns its child table as well as its key copy.
void free_range_table(hash_table *t) {
  hash_table_foreach(t, entry) {
    range_node *node = static_cast<range_node *>(entry->data);
    free_range_table(node->children);
    free(node->key);
    free(node);
  }
  _zuna_hash_table_destroy(t, nullptr);
}

// Returns the node for an equal range, creating one with zero time and count if there is none.
range_node *find_range(hash_table *t, const u_trace_event *event) {
  if (hash_table_entry *entry = _zuna_hash_table_search(t, event))
    return static_cast<range_node *>(entry->data);
  auto *node = static_cast<range_node *>(calloc(1, sizeof(range_node)));
  size_t key_size = sizeof(u_trace_event) + event->payload_size;
  auto *key = static_cast<u_trace_event *>(malloc(key_size));
  if (!node || !key) util_out_of_memory("u_trace ranges");
  // The key has to be a copy, payload included, because the event itself lives in chunk memory
  // that free_chunk releases while the table lives as long as the context.
  memcpy(key, event, key_size);
  node->key = key;
  node->children = new_range_table();
  _zuna_hash_table_insert(t, key, node);
  return node;
}

// Prints siblings by descending total time, each followed by its children one level deeper. With a
// total of 6000 ns, 3 frames and 4 closes, a line shows avg/frame=2.00us and avg=1.50us.
void print_ranges(FILE *out, hash_table *t, uint32_t frames, int depth) {
  std::vector<range_node *> nodes;
  hash_table_foreach(t, entry) nodes.push_back(static_cast<range_node *>(entry->data));
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const range_node *a, const range_node *b) { return a->total_ns > b->total_ns; });
  for (range_node *node : nodes) {
    char per_frame[32], avg[32], total[32];
    format_duration(per_frame, sizeof(per_frame), frames ? node->total_ns / frames : 0);
    // The count can be 0 for a parent that was created by a nested close and has not closed yet.
    format_duration(avg, sizeof(avg), node->count ? node->total_ns / node->count : 0);
    format_duration(total, sizeof(total), node->total_ns);
    fprintf(out, "%*s%s ", 3 * depth, "", node->key->tp->name);
    if (node->key->tp->print_range) {
      node->key->tp->print_range(out, node->key->payload);
      fputc(' ', out);
    }
    fprintf(out, "(avg/frame=%s avg=%s count=%u total=%s)\n", per_frame, avg, node->count, total);
    print_ranges(out, node->children, frames, depth + 1);
  }
}

// Charges the elapsed time to the innermost open range. With A opened at 100 and B at 150, a close
// at 180 adds 30 to B under A, and a later close at 200 adds 100 to A.
void close_range(u_trace_context *utctx, uint64_t ts) {
  uint32_t depth = uint32_t(util_dynarray_num_elements(&utctx->range_stack, u_trace_range_entry));
  if (!depth) return; // a close without an open range
  hash_table *table = utctx->ranges;
  range_node *node = nullptr;
  // Walks from the outermost open range inwards, so the path of open ranges picks the node and
  // missing parents are created on the way.
  for (uint32_t i = 0; i < depth; i++) {
    node = find_range(table, util_dynarray_element(&utctx->range_stack, u_trace_range_entry, i)->event);
    table = node->children;
  }
  u_trace_range_entry top = util_dynarray_pop(&utctx->range_stack, u_trace_range_entry);
  node->total_ns += ts - top.ts;
  node->count++;
}

// Ends the open frame, if one is.
void end_frame(u_trace_context *utctx) {
  if (!utctx->start_of_frame && utctx->out_printer) utctx->out_printer->end_of_frame(utctx);
  utctx->start_of_frame = true;
}

// Handles one chunk as one batch. The frame, time and indentation state in the context carries
// over between calls without a lock, so chunks of a context must be processed one at a time and in
// order.
void process_chunk(void *job, void *, int) {
  u_trace_chunk *chunk = static_cast<u_trace_chunk *>(job);
  u_trace_context *utctx = chunk->utctx;
  const u_trace_printer *printer = utctx->out_printer;
  const bool ranges = utctx->enabled_traces & U_TRACE_TYPE_RANGES;
  const bool indirects = utctx->enabled_traces & U_TRACE_TYPE_INDIRECTS;

  if (chunk->frame_nr != any_frame && chunk->frame_nr != utctx->frame_nr) {
    // The old frame must end before the number changes, because the printers read frame_nr for
    // their closing line.
    end_frame(utctx);
    utctx->frame_nr = chunk->frame_nr;
  }
  if (utctx->start_of_frame) {
    utctx->start_of_frame = false;
    utctx->batch_nr = 0;
    if (printer) printer->start_of_frame(utctx);
    utctx->frame_printed = true;
  }
  utctx->event_nr = 0;
  if (printer) printer->start_of_batch(utctx);

  uint32_t prev_buffer = no_buffer, prev_offset = 0;
  uint64_t ns = 0;
  for (uint32_t i = 0; i < util_dynarray_num_elements(&chunk->events, u_trace_event *); i++) {
    const u_trace_event *e = *util_dynarray_element(&chunk->events, u_trace_event *, i);
    // Disabled events are skipped before event_nr is touched, so JSON separators stay correct.
    if (!e->tp) continue;
    // Events that share a timestamp slot follow one another, so remembering the previous slot
    // avoids reading it again.
    if (e->ts_buffer != prev_buffer || e->ts_offset != prev_offset) {
      void *buffer = buffer_at(&chunk->timestamp_buffers, e->ts_buffer)->buffer;
      ns = utctx->read_timestamp(utctx, buffer, e->ts_offset, e->tp->flags, chunk->flush_data);
      prev_buffer = e->ts_buffer;
      prev_offset = e->ts_offset;
    }
    if (ranges) {
      if (e->tp->range_role == U_TRACE_RANGE_OPEN)
        util_dynarray_append(&utctx->range_stack, u_trace_range_entry, (u_trace_range_entry{e, ns}));
      else if (e->tp->range_role == U_TRACE_RANGE_CLOSE)
        close_range(utctx, ns);
    }
    if (!utctx->first_time_ns) utctx->first_time_ns = ns;
    // A reading of 0 counts as no timestamp: the event shows the previous time and a delta of 0.
    // Readings of 1000, 0 and 1600 are shown as 1000, 1000 and 1600 with deltas 0, 0 and 600.
    uint64_t shown = utctx->last_time_ns;
    int32_t delta = 0;
    if (ns) {
      delta = utctx->last_time_ns ? int32_t(ns - utctx->last_time_ns) : 0;
      utctx->last_time_ns = ns;
      shown = ns;
    }
    const void *indirect = nullptr;
    if (e->indirect_buffer != no_buffer && indirects) {
      void *buffer = buffer_at(&chunk->indirect_buffers, e->indirect_buffer)->buffer;
      indirect = utctx->get_data(utctx, buffer, e->indirect_offset, e->tp->indirect_sz);
    } else if (e->tp->indirect_sz) {
      // The trace point expects data but none was captured, so its print callback gets a zeroed
      // block instead of null.
      indirect = utctx->dummy_indirect_data;
    }
    if (printer) printer->event(utctx, e, shown, delta, indirect);
    utctx->event_nr++;
  }

  if (printer) printer->end_of_batch(utctx);
  // Clearing both times keeps deltas and elapsed time within one batch; the first timed event of
  // the next batch shows a delta of 0.
  utctx->first_time_ns = utctx->last_time_ns = 0;
  utctx->batch_nr++;

  if (chunk->eof) {
    end_frame(utctx);
    utctx->frame_nr++;
    if (ranges) {
      // Totals are never reset between frames, so each report covers all frames ended so far and
      // divides by this running count.
      utctx->range_frames++;
      fprintf(stderr, "TRACEPOINT RANGE STATS:\n");
      print_ranges(stderr, utctx->ranges, utctx->range_frames, 0);
    }
  }
}

void cleanup_chunk(void *job, void *, int) { free_chunk(static_cast<u_trace_chunk *>(job)); }

// --- Printers ---------------------------------------------------------------

void print_nothing(u_trace_context *) {}

void json_start(u_trace_context *utctx) { fputs("[\n", utctx->out); }
void json_end(u_trace_context *utctx) { fputs("\n]", utctx->out); }
void json_start_of_frame(u_trace_context *utctx) {
  // Commas are written before an element rather than after it, since the printer cannot know
  // whether another will follow. Batches and events do the same with their counters.
  if (utctx->frame_printed) fputs(",\n", utctx->out);
  fprintf(utctx->out, "{\n\"frame\": %u,\n", utctx->frame_nr);
  fputs("\"batches\": [\n", utctx->out);
}
void json_end_of_frame(u_trace_context *utctx) {
  fputs("]\n}\n", utctx->out);
  fflush(utctx->out);
}
void json_start_of_batch(u_trace_context *utctx) {
  if (utctx->batch_nr) fputs(",\n", utctx->out);
  fputs("{\n\"events\": [\n", utctx->out);
}
void json_end_of_batch(u_trace_context *utctx) {
  fputs("],\n", utctx->out);
  fprintf(utctx->out, "\"duration_ns\": %" PRIu64 "\n", utctx->last_time_ns - utctx->first_time_ns);
  fputs("}\n", utctx->out);
}
void json_event(u_trace_context *utctx, const u_trace_event *e, uint64_t ns, int32_t,
                const void *indirect) {
  if (utctx->event_nr) fputs(",\n", utctx->out);
  fprintf(utctx->out, "{\n\"event\": \"%s\",\n", e->tp->name);
  fprintf(utctx->out, "\"time_ns\": \"%016" PRIu64 "\",\n", ns);
  fputs("\"params\": {", utctx->out);
  // Without a print_json callback the params object stays empty but is still valid JSON.
  if (e->tp->print_json) e->tp->print_json(utctx->out, e->payload, indirect);
  fputs("}\n}\n", utctx->out);
}

void csv_start(u_trace_context *utctx) { fputs("frame,batch,time_ns,event,\n", utctx->out); }
void csv_end(u_trace_context *utctx) { fputs("\n", utctx->out); }
void csv_event(u_trace_context *utctx, const u_trace_event *e, uint64_t ns, int32_t,
               const void *indirect) {
  fprintf(utctx->out, "%u,%u,%" PRIu64 ",%s,", utctx->frame_nr, utctx->batch_nr, ns, e->tp->name);
  // A print callback has to end the line itself, because the newline is added only when there is
  // none.
  if (e->tp->print)
    e->tp->print(utctx->out, e->payload, indirect);
  else
    fputs("\n", utctx->out);
}

void txt_end_of_frame(u_trace_context *utctx) {
  fprintf(utctx->out, "END OF FRAME %u\n", utctx->frame_nr);
}
void txt_start_of_batch(u_trace_context *utctx) {
  fputs("+----- NS -----+ +-- \xce\x94 --+  +----- MSG -----\n", utctx->out);
}
void txt_end_of_batch(u_trace_context *utctx) {
  fprintf(utctx->out, "ELAPSED: %" PRIu64 " ns\n", utctx->last_time_ns - utctx->first_time_ns);
}
void txt_event(u_trace_context *utctx, const u_trace_event *e, uint64_t ns, int32_t delta,
               const void *indirect) {
  // Closing reduces the indentation before printing and opening raises it afterwards, so both
  // lines of a pair start in the same column. The check keeps an unmatched close from going below
  // zero.
  if (e->tp->range_role == U_TRACE_RANGE_CLOSE && utctx->indent > 0) utctx->indent--;
  fprintf(utctx->out, "%016" PRIu64 " %+9d: %*s%s ", ns, delta, 3 * utctx->indent, "", e->tp->name);
  if (e->tp->print)
    e->tp->print(utctx->out, e->payload, indirect);
  else
    fputs("\n", utctx->out);
  if (e->tp->range_role == U_TRACE_RANGE_OPEN) utctx->indent++;
}

} // namespace

const u_trace_printer json_printer = {json_start,        json_end,          json_start_of_frame,
                                      json_end_of_frame, json_start_of_batch, json_end_of_batch,
                                      json_event};
const u_trace_printer csv_printer = {csv_start,     csv_end,       print_nothing, print_nothing,
                                     print_nothing, print_nothing, csv_event};
const u_trace_printer txt_printer = {print_nothing,    print_nothing,      print_nothing,
                                     txt_end_of_frame, txt_start_of_batch, txt_end_of_batch,
                                     txt_event};

void u_trace_context_init(u_trace_context *utctx, void *pctx, uint32_t timestamp_size_B,
                          uint32_t max_indirect_size_B, u_trace_create_buffer create_buffer,
                          u_trace_delete_buffer delete_buffer, u_trace_record_ts record_timestamp,
                          u_trace_read_ts read_timestamp, u_trace_capture_data capture_data,
                          u_trace_get_data get_data, u_trace_delete_flush_data delete_flush_data) {
  static std::once_flag once;
  // Settings are read once per process, by whichever context is initialised first.
  std::call_once(once, init_process_state);

  // Everything not assigned below starts at zero, including the printer, so output is off unless
  // it is selected further down.
  memset(utctx, 0, sizeof(*utctx));
  utctx->enabled_traces = process_traces;
  utctx->pctx = pctx;
  utctx->create_buffer = create_buffer;
  utctx->delete_buffer = delete_buffer;
  utctx->capture_data = capture_data;
  utctx->get_data = get_data;
  utctx->record_timestamp = record_timestamp;
  utctx->read_timestamp = read_timestamp;
  utctx->delete_flush_data = delete_flush_data;
  utctx->timestamp_size_B = timestamp_size_B;
  utctx->max_indirect_size_B = max_indirect_size_B;
  utctx->start_of_frame = true;
  util_dynarray_init(&utctx->range_stack, nullptr);
  utctx->ranges = new_range_table();
  // Allocates at least one byte, because calloc may return null for a size of zero and that would
  // be mistaken for a failure.
  utctx->dummy_indirect_data = calloc(1, max_indirect_size_B ? max_indirect_size_B : 1);
  if (!utctx->dummy_indirect_data) util_out_of_memory("u_trace_context_init");
  list_inithead(&utctx->flushed_chunks);

  if (utctx->enabled_traces & U_TRACE_TYPE_PRINT) {
    utctx->out = process_file;
    // JSON wins when both format bits are set.
    if (utctx->enabled_traces & U_TRACE_TYPE_JSON)
      utctx->out_printer = &json_printer;
    else if (utctx->enabled_traces & U_TRACE_TYPE_CSV)
      utctx->out_printer = &csv_printer;
    else
      utctx->out_printer = &txt_printer;
  }

  // A single worker thread keeps chunks in submission order, which the printing state depends on.
  utctx->queue_ready = util_queue_init(&utctx->queue, "traceq", 256, 1,
                                       UTIL_QUEUE_LOWEST_PRIORITY | UTIL_QUEUE_GROW_WHEN_FULL,
                                       nullptr);
  if (!utctx->queue_ready) {
    // Without a worker nothing can be printed, so the printer is dropped before it writes a
    // header. Chunks are then freed by u_trace_context_process.
    utctx->out = nullptr;
    utctx->out_printer = nullptr;
  }
  if (utctx->out_printer) utctx->out_printer->start(utctx);
}

// The order matters: the queue is drained and destroyed first, so no worker still uses the printer
// or range table when they are finished and freed below.
void u_trace_context_fini(u_trace_context *utctx) {
  if (utctx->queue_ready) {
    util_queue_finish(&utctx->queue);
    util_queue_destroy(&utctx->queue);
    utctx->queue_ready = false;
  }
  // Chunks that were flushed but never passed to u_trace_context_process are released without
  // being printed.
  list_for_each_entry_safe(u_trace_chunk, chunk, &utctx->flushed_chunks, link) {
    list_del(&chunk->link);
    free_chunk(chunk);
  }
  if (utctx->out_printer) {
    // A frame left open by the last chunk is closed here, so that the end text follows a complete
    // frame.
    if (!utctx->start_of_frame) utctx->out_printer->end_of_frame(utctx);
    utctx->out_printer->end(utctx);
    fflush(utctx->out);
  }
  util_dynarray_fini(&utctx->range_stack);
  free_range_table(utctx->ranges);
  utctx->ranges = nullptr;
  free(utctx->dummy_indirect_data);
  utctx->dummy_indirect_data = nullptr;
}

void u_trace_context_process(u_trace_context *utctx, bool eof) {
  // On an empty list, prev would be the list head itself and not a chunk.
  if (list_is_empty(&utctx->flushed_chunks)) return;
  // Must be set before the loop, because a queued chunk belongs to the worker and may already be
  // freed.
  list_entry(utctx->flushed_chunks.prev, u_trace_chunk, link)->eof = eof;
  list_for_each_entry_safe(u_trace_chunk, chunk, &utctx->flushed_chunks, link) {
    // Unlinked before it is queued, since the worker may free the chunk as soon as it has the job.
    list_del(&chunk->link);
    if (utctx->queue_ready)
      util_queue_add_job(&utctx->queue, chunk, &chunk->fence, process_chunk, cleanup_chunk, 4096);
    else
      free_chunk(chunk); // no worker to print it
  }
  list_inithead(&utctx->flushed_chunks);
}

void u_trace_init(u_trace *ut, u_trace_context *utctx) {
  ut->utctx = utctx;
  reset_trace(ut);
}

// Releases everything the trace owns and leaves it empty, so it can be used again or finished a
// second time.
void u_trace_fini(u_trace *ut) {
  release_buffers(ut->utctx, &ut->timestamp_buffers);
  release_buffers(ut->utctx, &ut->indirect_buffers);
  util_dynarray_fini(&ut->events);
  if (ut->mem) linear_free_context(ut->mem);
  reset_trace(ut);
}

void u_trace_move(u_trace *dst, u_trace *src) {
  if (dst == src) return;
  // Drops what dst held, so dst must be initialised. After the plain struct copy src is only
  // reset, not finished, because its buffers and records now belong to dst.
  u_trace_fini(dst);
  *dst = *src;
  reset_trace(src);
}

void *u_trace_appendv(u_trace *ut, void *cs, const u_trace_point *tp, unsigned variable_sz,
                      unsigned n_indirects, const u_trace_address *addresses,
                      const uint8_t *indirect_sizes_B) {
  u_trace_context *utctx = ut->utctx;
  // A fixed part of 20 bytes plus 5 variable bytes gives 25, rounded up to 32.
  uint32_t payload_size = (uint32_t(tp->payload_sz) + variable_sz + 7) & ~7u;
  u_trace_event *e = new_event(ut, payload_size);
  e->tp = tp;

  // The slot is reserved before asking the driver, which needs a location to write to and may then
  // report that it did not need one.
  alloc_device_memory(ut, &ut->timestamp_buffers, utctx->timestamp_size_B, utctx->timestamp_size_B,
                      &e->ts_buffer, &e->ts_offset);
  u_trace_buffer *ts = buffer_at(&ut->timestamp_buffers, e->ts_buffer);
  // The first event keeps its own slot whatever the callback returns, as there is no earlier one
  // to refer to.
  if (utctx->record_timestamp(ut, cs, ts->buffer, e->ts_offset, tp->flags) || ut->last_ts_buffer < 0) {
    ut->last_ts_buffer = int32_t(e->ts_buffer);
    ut->last_ts_offset = e->ts_offset;
  } else {
    // The last timestamp stands for this event; give the slot back.
    ts->used_B = e->ts_offset;
    // Several events can therefore point at the same slot, which process_chunk reads once for a
    // run of them.
    e->ts_buffer = uint32_t(ut->last_ts_buffer);
    e->ts_offset = ut->last_ts_offset;
  }

  e->indirect_buffer = no_buffer;
  e->indirect_offset = 0;
  if ((utctx->enabled_traces & U_TRACE_TYPE_INDIRECTS) && n_indirects && utctx->max_indirect_size_B) {
    // Each capturing event reserves a full block, whatever its sources add up to.
    alloc_device_memory(ut, &ut->indirect_buffers, utctx->max_indirect_size_B,
                        utctx->max_indirect_size_B, &e->indirect_buffer, &e->indirect_offset);
    void *buffer = buffer_at(&ut->indirect_buffers, e->indirect_buffer)->buffer;
    // Sources beyond the block would write past it; they are left out.
    uint32_t used = 0;
    // Sources are packed back to back, and the loop stops at the first that does not fit. With a
    // limit of 16 and sizes 12 and 8, only the first is captured, since 12 + 8 is 20.
    for (unsigned i = 0; i < n_indirects && used + indirect_sizes_B[i] <= utctx->max_indirect_size_B; i++) {
      utctx->capture_data(ut, cs, buffer, e->indirect_offset + used, addresses[i], indirect_sizes_B[i]);
      used += indirect_sizes_B[i];
    }
  }

  util_dynarray_append(&ut->events, u_trace_event *, e);
  return e->payload;
}

// Takes the events of begin's trace up to but not including end. The records and their slots stay
// in place, so indices held by other iterators remain valid.
void u_trace_disable_event_range(u_trace_iterator begin, u_trace_iterator end) {
  for (uint32_t i = begin.event_idx; i < end.event_idx; i++) event_at(begin.ut, i)->tp = nullptr;
}

// Must follow the same rules as u_trace_clone_append, so that the count matches its copy_buffer
// calls. Timestamp buffers 0, 0, 1 count as two copies, but 0, 1, 0 count as three.
uint32_t u_trace_clone_append_copy_count(u_trace_iterator begin, u_trace_iterator end) {
  uint32_t count = 0, last_ts = no_buffer, last_indirect = no_buffer;
  for (uint32_t i = begin.event_idx; i < end.event_idx; i++) {
    const u_trace_event *e = event_at(begin.ut, i);
    if (e->ts_buffer != last_ts) count++;
    last_ts = e->ts_buffer;
    if (e->indirect_buffer != no_buffer && e->indirect_buffer != last_indirect) {
      count++;
      last_indirect = e->indirect_buffer;
    }
  }
  return count;
}

void u_trace_clone_append(u_trace_iterator begin, u_trace_iterator end, u_trace *into, void *cs,
                          u_trace_copy_buffer copy_buffer) {
  u_trace *from = begin.ut;
  u_trace_context *utctx = into->utctx;
  uint32_t src_ts = no_buffer, dst_ts = 0, dst_ts_offset = 0;
  uint32_t src_indirect = no_buffer, dst_indirect = 0, dst_indirect_offset = 0;

  // One copy of a whole source buffer into fresh space of `into`.
  auto copy_whole = [&](util_dynarray *src_list, util_dynarray *dst_list, uint32_t src, uint32_t elt,
                        uint32_t *dst, uint32_t *dst_offset) {
    // Taken by value, so an append to the destination list cannot move it out from under the copy.
    const u_trace_buffer s = *buffer_at(src_list, src);
    alloc_device_memory(into, dst_list, s.size_B, elt, dst, dst_offset);
    copy_buffer(utctx, cs, s.buffer, 0, buffer_at(dst_list, *dst)->buffer, *dst_offset, s.size_B);
  };

  for (uint32_t i = begin.event_idx; i < end.event_idx; i++) {
    const u_trace_event *e = event_at(from, i);
    if (e->ts_buffer != src_ts) {
      src_ts = e->ts_buffer;
      copy_whole(&from->timestamp_buffers, &into->timestamp_buffers, src_ts, utctx->timestamp_size_B,
                 &dst_ts, &dst_ts_offset);
    }
    u_trace_event *copy = new_event(into, e->payload_size);
    memcpy(copy, e, sizeof(u_trace_event) + e->payload_size);
    copy->ts_buffer = dst_ts;
    // Whole buffers are copied, so an event keeps its position relative to the start: a slot at 24
    // in a source copied to offset 0 is still at 24.
    copy->ts_offset = dst_ts_offset + e->ts_offset;
    if (e->indirect_buffer != no_buffer) {
      if (e->indirect_buffer != src_indirect) {
        src_indirect = e->indirect_buffer;
        copy_whole(&from->indirect_buffers, &into->indirect_buffers, src_indirect,
                   utctx->max_indirect_size_B, &dst_indirect, &dst_indirect_offset);
      }
      copy->indirect_buffer = dst_indirect;
      copy->indirect_offset = dst_indirect_offset + e->indirect_offset;
    }
    util_dynarray_append(&into->events, u_trace_event *, copy);
  }
}

// Ownership of records, buffers and, if free_flush_data is set, flush_data passes to the chunk.
// Neither this nor u_trace_context_process locks the list, so callers must not run them at the
// same time on one context.
void u_trace_flush(u_trace *ut, void *flush_data, uint32_t frame_nr, bool free_flush_data) {
  auto *chunk = static_cast<u_trace_chunk *>(calloc(1, sizeof(u_trace_chunk)));
  if (!chunk) util_out_of_memory("u_trace_flush");
  chunk->utctx = ut->utctx;
  chunk->mem = ut->mem;
  chunk->events = ut->events;
  chunk->timestamp_buffers = ut->timestamp_buffers;
  chunk->indirect_buffers = ut->indirect_buffers;
  util_queue_fence_init(&chunk->fence);
  chunk->frame_nr = frame_nr;
  chunk->flush_data = flush_data;
  chunk->free_flush_data = free_flush_data;
  list_addtail(&chunk->link, &ut->utctx->flushed_chunks);
  // The chunk now holds the same pointers, so the trace must forget them without freeing them.
  reset_trace(ut);
}
