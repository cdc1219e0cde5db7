// SPIR-V to optimized IR against spirv-opt's -O recipe, over every corpus
// module in one run: the front end, the driver's post-translation sequence
// and the test optimization loop on one side, SPIRV-Tools' performance
// passes run in-process on the other. Reported as "ratio" (ours over
// spirv-opt's total); the goal is at most 1.0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spirv-tools/optimizer.hpp>

#include "bench_corpus.h"
#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "compiler/spirv/tests/spirv_driver_options.h"
#include "pyr_test_optimize_loop.h"
#include "util/ralloc.h"

namespace {

struct module {
  zuna_shader_stage stage;
  std::string entry;
  std::vector<uint32_t> words;
};

const std::vector<module> &corpus()
{
  static const std::vector<module> modules = [] {
    std::vector<module> m;
    for (const bench_corpus_module &c : bench_corpus_for_spirv_opt())
      m.push_back({stage_of(c.stage), c.entry, c.words});
    return m;
  }();
  return modules;
}

void driver_sequence(pyr_shader *s)
{
  pyr_opt_find_array_copies(s);
  pyr_opt_copy_prop_vars(s);
  pyr_split_var_copies(s);
  pyr_opt_copy_prop_vars(s);
  pyr_opt_combine_stores(s, pyr_var_all);
  pyr_remove_dead_variables(s, pyr_var_function_temp, nullptr);
}

void BM_TranslateAndOptimizeAgainstSpirvOpt(benchmark::State &state)
{
  glsl_type_singleton_init_or_ref();
  const std::vector<module> &mods = corpus();
  if (mods.empty()) {
    state.SkipWithError("no shader corpus in this build");
    return;
  }
  const xlt_translate_options o = driver_translate_options();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const module &m : mods) {
      pyr_shader *s = spirv_to_pyr(m.words.data(), m.words.size(), nullptr, m.stage, m.entry.c_str(), &o, nullptr);
      if (!s)
        continue;
      driver_sequence(s);
      pyr_test_optimize_loop(s);
      ralloc_free(s);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (const module &m : mods) {
      spvtools::Optimizer opt(SPV_ENV_VULKAN_1_3);
      opt.RegisterPerformancePasses();
      // As the command line does: modules the validator refuses are not
      // optimized.
      spvtools::OptimizerOptions options;
      options.set_run_validator(true);
      std::vector<uint32_t> out;
      benchmark::DoNotOptimize(opt.Run(m.words.data(), m.words.size(), &out, options));
    }
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["modules"] = double(mods.size());
  glsl_type_singleton_decref();
}
BENCHMARK(BM_TranslateAndOptimizeAgainstSpirvOpt)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
