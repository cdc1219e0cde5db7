// Throughput of the hashes behind cache keys (BLAKE3) and hash tables (XXH32).
#include <benchmark/benchmark.h>

#include <blake3.h>
#include <xxhash.h>

#include <cstdint>
#include <vector>

// Measures bytes hashed per second over a buffer of one repeated byte. Each BLAKE3 iteration
// includes setting up and finalising the hasher, which weighs most at 64 bytes, while XXH32 is a
// single call.
static void BM_Blake3(benchmark::State &state) {
  std::vector<uint8_t> data(state.range(0), 0x5a);
  uint8_t out[BLAKE3_OUT_LEN];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// BLAKE3 works in 1024-byte chunks, so these sizes span a partial chunk, 4 chunks and 1024 chunks.
BENCHMARK(BM_Blake3)->Arg(64)->Arg(4096)->Arg(1 << 20);

static void BM_XXH32(benchmark::State &state) {
  std::vector<uint8_t> data(state.range(0), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(XXH32(data.data(), data.size(), 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XXH32)->Arg(16)->Arg(4096);
