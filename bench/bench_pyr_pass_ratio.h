// Times an IR pass on fresh clones of a shader and reports it as a ratio to
// the cloning itself ("ratio": pass time over clone time), which makes the
// figure comparable across machines.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "compiler/pyr/pyr.h"

inline void bench_pass_ratio(benchmark::State &state, const pyr_shader *shader,
                             const std::function<bool(pyr_shader *)> &pass)
{
  double clone_s = 0, pass_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pyr_shader *copy = pyr_shader_clone(nullptr, shader);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pass(copy));
    auto t2 = std::chrono::steady_clock::now();
    clone_s += std::chrono::duration<double>(t1 - t0).count();
    pass_s += std::chrono::duration<double>(t2 - t1).count();
    state.PauseTiming();
    ralloc_free(copy);
    state.ResumeTiming();
  }
  state.counters["ratio"] = clone_s > 0 ? pass_s / clone_s : 0;
}
