// Cost of recording an empty primary command buffer (begin, which writes
// the hardware set-up, and end, which writes the closing flushes) on the
// simulated GPU, against a memcpy of as many words as it emits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_device.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"

namespace {

uint32_t emitted_words(VkCommandBuffer cb) {
  const ko_cs &cs = ko_cmd_buffer_from_handle(cb)->cs;
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < cs.entry_count; i++) bytes += cs.entries[i].size;
  return bytes / 4;
}

void BM_BeginEndEmptyPrimary(benchmark::State &state, const char *gpu) {
  BenchDevice dev;
  if (!dev.open(gpu)) {
    state.SkipWithError("no device on the simulated GPU");
    return;
  }
  const VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  int64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    dev.d->BeginCommandBuffer(dev.cb, &bi);
    dev.d->EndCommandBuffer(dev.cb);
    n++;
  }
  const double record_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
  const uint32_t words = emitted_words(dev.cb);

  // The same words copied with memcpy, timed the same way.
  std::vector<uint32_t> src(words, 0x70000000u), dst(words);
  const int reps = 100000;
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; i++) {
    memcpy(dst.data(), src.data(), words * 4);
    benchmark::ClobberMemory();
  }
  const double copy_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() / reps;
  state.counters["dwords"] = words;
  state.counters["x_memcpy"] = copy_ns > 0 ? record_ns / copy_ns : 0;
}

BENCHMARK_CAPTURE(BM_BeginEndEmptyPrimary, a618, "618");
BENCHMARK_CAPTURE(BM_BeginEndEmptyPrimary, a740, "740");
BENCHMARK_CAPTURE(BM_BeginEndEmptyPrimary, a830, "830");

} // namespace
