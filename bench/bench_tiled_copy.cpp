// A 4096x4096 RGBA8 level copied linear -> tiled and tiled -> linear, next
// to memcpy of the same bytes; the counter "vs_memcpy" is the time ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/layout/zpl6_tile.h"

namespace {

// Lays out a square image, then times tiled copies in one direction per benchmark argument against
// a plain memcpy of the linear bytes. Both are timed in the same iteration, so they run under the
// same conditions.
constexpr uint32_t N = 4096;

zpl_layout level() {
  zp_dev_id id = {740, 0, 0x43050a01};
  const zp_dev_info info = zp_dev_info_get(&id);
  zpl_image_params p = {};
  p.format = PIPE_FORMAT_R8G8B8A8_UNORM;
  p.samples = 1, p.width = N, p.height = N, p.depth = 1, p.level_count = 1, p.array_size = 1;
  p.tile_mode = TILE6_3;
  zpl_layout l;
  zpl6_layout_image(&l, &info, &p, nullptr);
  return l;
}

template <typename F> double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TiledCopy(benchmark::State &state) {
  const zpl_layout l = level();
  const zpl_ubwc_config cfg = {16, 6, ZPL_MACROTILE_MODE_8CH};
  // The linear image takes 4096 * 4096 * 4 = 67,108,864 bytes; the tiled size comes from the
  // layout. Filling the vectors here touches their pages before timing starts.
  std::vector<uint8_t> linear(size_t(N) * N * 4, 1), tiled(l.size, 2), copy(linear.size());
  double t_tiled = 0, t_memcpy = 0;
  for (auto _ : state) {
    t_tiled += seconds([&] {
      // Argument 0 writes the tiled buffer and 1 reads it. N * 4 is the linear row pitch, 16,384
      // bytes.
      if (state.range(0) == 0)
        zpl6_memcpy_linear_to_tiled(0, 0, N, N, tiled.data(), linear.data(), &l, 0, N * 4, &cfg);
      else
        zpl6_memcpy_tiled_to_linear(0, 0, N, N, tiled.data(), linear.data(), &l, 0, N * 4, &cfg);
      // Makes the compiler treat the copied bytes as observed, so the stores cannot be dropped.
      benchmark::ClobberMemory();
    });
    t_memcpy += seconds([&] {
      memcpy(copy.data(), linear.data(), linear.size());
      benchmark::ClobberMemory();
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(linear.size()));
  // A ratio of totals over all iterations; 2 means the tiled copy took twice as long as memcpy.
  state.counters["vs_memcpy"] = t_tiled / t_memcpy;
}
BENCHMARK(BM_TiledCopy)->Arg(0)->Arg(1)->ArgName("tiled_to_linear")->Unit(benchmark::kMillisecond);

} // namespace
