// ralloc against malloc/free for the small blocks compiler passes allocate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "util/ralloc.h"

namespace {

// Times allocation and release for several allocators at block sizes of 16, 64 and 256 bytes,
// taken from state.range(0). The pair benchmarks free each block at once; the batch ones allocate
// 1,000 blocks before releasing them, and report blocks per second.
void BM_AllocFreePair_Ralloc(benchmark::State &state) {
  void *ctx = ralloc_context(nullptr);
  for (auto _ : state) {
    void *p = ralloc_size(ctx, state.range(0));
    benchmark::DoNotOptimize(p);
    ralloc_free(p);
  }
  ralloc_free(ctx);
}

void BM_AllocFreePair_Malloc(benchmark::State &state) {
  for (auto _ : state) {
    void *p = malloc(state.range(0));
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

// Many blocks, then all of them gone: one ralloc_free of the context against
// freeing each malloc block.
void BM_Batch_Ralloc(benchmark::State &state) {
  const int n = 1000;
  for (auto _ : state) {
    void *ctx = ralloc_context(nullptr);
    for (int i = 0; i < n; i++)
      benchmark::DoNotOptimize(ralloc_size(ctx, state.range(0)));
    // Freeing the parent releases all 1,000 children. The context is created and destroyed inside
    // the timed loop, so its cost is part of the batch.
    ralloc_free(ctx);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Batch_Malloc(benchmark::State &state) {
  const int n = 1000;
  // Allocated before the loop, so the pointer array adds no allocation to the timing.
  std::vector<void *> blocks(n);
  for (auto _ : state) {
    for (int i = 0; i < n; i++)
      benchmark::DoNotOptimize(blocks[i] = malloc(state.range(0)));
    for (int i = 0; i < n; i++)
      free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Batch_Linear(benchmark::State &state) {
  const int n = 1000;
  for (auto _ : state) {
    linear_ctx *ctx = linear_context(nullptr);
    for (int i = 0; i < n; i++)
      benchmark::DoNotOptimize(linear_alloc_child(ctx, state.range(0)));
    // Like the ralloc batch, one call drops every block; linear children are not freed singly.
    linear_free_context(ctx);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Batch_Gc(benchmark::State &state) {
  const int n = 1000;
  // This context outlives the iterations, unlike those of the ralloc and linear batches, so blocks
  // are returned to it one by one and only the final ralloc_free destroys it.
  gc_ctx *ctx = gc_context(nullptr);
  std::vector<void *> blocks(n);
  for (auto _ : state) {
    for (int i = 0; i < n; i++)
      benchmark::DoNotOptimize(blocks[i] = gc_alloc_size(ctx, state.range(0), 8));
    for (int i = 0; i < n; i++)
      gc_free(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * n);
  ralloc_free(ctx);
}

BENCHMARK(BM_AllocFreePair_Ralloc)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_AllocFreePair_Malloc)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Batch_Ralloc)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Batch_Malloc)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Batch_Linear)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(BM_Batch_Gc)->Arg(16)->Arg(64)->Arg(256);

} // namespace
