// Cost of recording one trace-point event into a command buffer's trace:
// a linear-arena append and a bump of a timestamp-buffer offset.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "util/u_trace.h"

namespace {

void *create_buffer(u_trace_context *, uint64_t size) { return calloc(1, size); }
void delete_buffer(u_trace_context *, void *b) { free(b); }
bool record_ts(u_trace *, void *, void *, uint64_t, uint32_t) { return true; }
uint64_t read_ts(u_trace_context *, void *, uint64_t, uint32_t, void *) { return 1; }
void capture(u_trace *, void *, void *, uint64_t, u_trace_address, uint32_t) {}
const void *get_data(u_trace_context *, void *b, uint64_t offset, uint32_t) {
  return static_cast<char *>(b) + offset;
}

const u_trace_point tp = {"draw", 16, 0, 0, 0, U_TRACE_RANGE_NONE, nullptr, nullptr, nullptr, nullptr, nullptr};

void BM_TraceAppend(benchmark::State &state) {
  u_trace_context ctx;
  u_trace_context_init(&ctx, nullptr, 8, 12, create_buffer, delete_buffer, record_ts, read_ts,
                       capture, get_data, nullptr);
  u_trace ut;
  u_trace_init(&ut, &ctx);
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(u_trace_appendv(&ut, nullptr, &tp, 0, 0, nullptr, nullptr));
    // Keep the trace at command-buffer sizes.
    if (++n % 65536 == 0) {
      state.PauseTiming();
      u_trace_fini(&ut);
      state.ResumeTiming();
    }
  }
  u_trace_fini(&ut);
  u_trace_context_fini(&ctx);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_TraceAppend);

} // namespace
