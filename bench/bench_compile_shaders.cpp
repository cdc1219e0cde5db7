// Per corpus shader (those spirv-opt's command line gets through with -O),
// SPIR-V to machine code through the driver's compile
// road (ko_compile_shaders, no cache) against SPIRV-Tools' optimizer with
// spirv-opt's -O passes run in-process on the same words, in the same run.
// Each side takes the fastest of three runs; "ratio" is ours over
// spirv-opt's per shader, reported as the median and the 90th percentile
// over the shaders the driver compiles (counted in "shaders"); the slowest
// ten (OMBREL_BENCH_SLOWEST=<n>: n) go to standard error. With OMBREL_BENCH_DIGESTS=<file> each shader's
// cache payload (binaries and constant layout) is hashed into <file>, so that
// two builds' outputs can be compared with diff; OMBREL_BENCH_SHADER=<file>
// runs that corpus file alone (for a profiler), OMBREL_BENCH_GPU=<model>
// compiles for another GPU than the 740.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <spirv-tools/optimizer.hpp>

#include "bench_compile.h"
#include "bench_corpus.h"
#include "compiler/glsl_types.h"

namespace {

const std::vector<bench_corpus_module> &corpus() { return bench_corpus_for_spirv_opt(); }

struct shader_time {
  const bench_corpus_module *module;
  double ours, theirs;
};

void print_slowest(std::vector<shader_time> times) {
  const char *count = getenv("OMBREL_BENCH_SLOWEST");
  const size_t shown = std::min<size_t>(count ? strtoul(count, nullptr, 10) : 10, times.size());
  std::sort(times.begin(), times.end(),
            [](const shader_time &a, const shader_time &b) { return a.ours / a.theirs > b.ours / b.theirs; });
  fprintf(stderr, "slowest against spirv-opt -O (ours/theirs, ms):\n");
  for (size_t i = 0; i < shown; i++)
    fprintf(stderr, "  %5.2fx %8.3f %8.3f  %s\n", times[i].ours / times[i].theirs, times[i].ours * 1e3,
            times[i].theirs * 1e3, times[i].module->file.c_str());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void BM_CompileShadersAgainstSpirvOpt(benchmark::State &state) {
  BenchDevice b;
  if (corpus().empty() || !b.open(bench_compile_gpu())) {
    state.SkipWithError("no shader corpus in this build, or no device");
    return;
  }
  ko_device *dev = ko_device_from_handle(b.device);
  glsl_type_singleton_init_or_ref();
  std::vector<double> ratios;
  std::vector<shader_time> times;
  const char *digest_path = getenv("OMBREL_BENCH_DIGESTS");
  FILE *digests = digest_path ? fopen(digest_path, "w") : nullptr;
  const char *only = getenv("OMBREL_BENCH_SHADER");
  for (auto _ : state) {
    ratios.clear();
    times.clear();
    for (const bench_corpus_module &m : corpus()) {
      const auto it = kBenchStages.find(m.stage);
      if (it == kBenchStages.end() || (only && m.file != only)) continue;
      const auto [bit, slot] = it->second;
      std::vector<VkDescriptorSetLayout> sets;
      const VkPipelineLayout layout = bench_make_layout(b, m.words, bit, &sets);
      VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, m.words.size() * 4,
                                     m.words.data()};
      const VkPipelineShaderStageCreateInfo stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mi, 0,
                                                     bit, VK_NULL_HANDLE, m.entry.c_str(), nullptr};
      bool first = true;
      const auto record = [&](ko_shader *const *shaders) {
        if (digests && first) fprintf(digests, "%s\t%s\n", m.file.c_str(), payload_digest(shaders).c_str());
        first = false;
      };
      const double ours = bench_fastest_of_three([&] { return bench_compile_once(dev, stage, slot, layout, record); });
      const double theirs = bench_fastest_of_three([&] {
        spvtools::Optimizer opt(SPV_ENV_VULKAN_1_3);
        opt.RegisterPerformancePasses();
        spvtools::OptimizerOptions options;
        options.set_run_validator(true);
        std::vector<uint32_t> out;
        opt.Run(m.words.data(), m.words.size(), &out, options);
        benchmark::DoNotOptimize(out.data());
        return true;
      });
      b.d->DestroyPipelineLayout(b.device, layout, nullptr);
      for (VkDescriptorSetLayout s : sets) b.d->DestroyDescriptorSetLayout(b.device, s, nullptr);
      if (ours > 0 && theirs > 0) {
        ratios.push_back(ours / theirs);
        times.push_back({&m, ours, theirs});
      }
    }
  }
  if (digests) fclose(digests);
  print_slowest(times);
  state.counters["ratio_median"] = percentile(ratios, 0.5);
  state.counters["ratio_p90"] = percentile(ratios, 0.9);
  state.counters["ratio_max"] = percentile(ratios, 1.0);
  state.counters["shaders"] = double(ratios.size());
  state.counters["corpus"] = double(corpus().size());
  glsl_type_singleton_decref();
}
BENCHMARK(BM_CompileShadersAgainstSpirvOpt)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
