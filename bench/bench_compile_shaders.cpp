// Per corpus shader (those spirv-opt's command line gets through with -O),
// SPIR-V to machine code through the driver's compile
// road (ko_compile_shaders, no cache) against SPIRV-Tools' optimizer with
// spirv-opt's -O passes run in-process on the same words, in the same run.
// Each side takes the fastest of three runs; "ratio" is ours over
// spirv-opt's per shader, reported as the median and the 90th percentile
// over the shaders the driver compiles (counted in "shaders").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <spirv-tools/optimizer.hpp>

#include "bench_corpus.h"
#include "bench_device.h"
#include "compiler/glsl_types.h"
#include "util/ralloc.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/tests/ko_spirv_interface.h"

namespace {

const std::vector<bench_corpus_module> &corpus() { return bench_corpus_for_spirv_opt(); }

const std::map<std::string, std::pair<VkShaderStageFlagBits, ko_stage_slot>> kStages = {
    {"vert", {VK_SHADER_STAGE_VERTEX_BIT, KO_STAGE_SLOT_VERTEX}},
    {"tesc", {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, KO_STAGE_SLOT_TESS_CTRL}},
    {"tese", {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, KO_STAGE_SLOT_TESS_EVAL}},
    {"geom", {VK_SHADER_STAGE_GEOMETRY_BIT, KO_STAGE_SLOT_GEOMETRY}},
    {"frag", {VK_SHADER_STAGE_FRAGMENT_BIT, KO_STAGE_SLOT_FRAGMENT}},
    {"comp", {VK_SHADER_STAGE_COMPUTE_BIT, KO_STAGE_SLOT_COMPUTE}},
};

// A pipeline layout with the module's bindings and push constants.
VkPipelineLayout make_layout(BenchDevice &b, const std::vector<uint32_t> &words, VkShaderStageFlags stages,
                             std::vector<VkDescriptorSetLayout> *sets) {
  const SpirvInterface io = read_spirv_interface(words);
  uint32_t num_sets = 0;
  for (const auto &[key, binding] : io.bindings) num_sets = std::max(num_sets, key.first + 1);
  sets->assign(num_sets, VK_NULL_HANDLE);
  for (uint32_t set = 0; set < num_sets; set++) {
    std::vector<VkDescriptorSetLayoutBinding> list;
    for (const auto &[key, binding] : io.bindings)
      if (key.first == set) list.push_back({key.second, binding.type, binding.count, stages, nullptr});
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                          uint32_t(list.size()), list.data()};
    b.d->CreateDescriptorSetLayout(b.device, &li, nullptr, &(*sets)[set]);
  }
  const VkPushConstantRange range = {stages, 0, 256};
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, num_sets,
                                    sets->data(), io.push_constants ? 1u : 0u, &range};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  b.d->CreatePipelineLayout(b.device, &pli, nullptr, &layout);
  return layout;
}

template <typename F> double fastest_of_three(F &&f) {
  double best = 1e30;
  for (int i = 0; i < 3; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void BM_CompileShadersAgainstSpirvOpt(benchmark::State &state) {
  BenchDevice b;
  if (corpus().empty() || !b.open("740")) {
    state.SkipWithError("no shader corpus in this build, or no device");
    return;
  }
  ko_device *dev = ko_device_from_handle(b.device);
  glsl_type_singleton_init_or_ref();
  std::vector<double> ratios;
  for (auto _ : state) {
    ratios.clear();
    for (const bench_corpus_module &m : corpus()) {
      const auto it = kStages.find(m.stage);
      if (it == kStages.end()) continue;
      const auto [bit, slot] = it->second;
      std::vector<VkDescriptorSetLayout> sets;
      const VkPipelineLayout layout = make_layout(b, m.words, bit, &sets);
      VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, m.words.size() * 4,
                                     m.words.data()};
      const VkPipelineShaderStageCreateInfo stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, &mi, 0,
                                                     bit, VK_NULL_HANDLE, m.entry.c_str(), nullptr};
      const double ours = fastest_of_three([&] {
        const VkPipelineShaderStageCreateInfo *infos[KO_STAGE_SLOT_COUNT] = {};
        infos[slot] = &stage;
        pyr_shader *pyr[KO_STAGE_SLOT_COUNT] = {};
        ko_shader_key keys[KO_STAGE_SLOT_COUNT] = {};
        ko_shader *shaders[KO_STAGE_SLOT_COUNT] = {};
        VkPipelineCreationFeedback feedback[KO_STAGE_SLOT_COUNT] = {};
        const uint8_t digest[32] = {};
        const VkResult r = ko_compile_shaders(dev, 0, infos, pyr, keys, ko_pipeline_layout_from_handle(layout),
                                              digest, shaders, nullptr, nullptr, nullptr, feedback);
        for (ko_shader *s : shaders)
          if (s) ko_shader_unref(dev, s);
        return r == VK_SUCCESS;
      });
      const double theirs = fastest_of_three([&] {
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
      if (ours > 0 && theirs > 0) ratios.push_back(ours / theirs);
    }
  }
  state.counters["ratio_median"] = percentile(ratios, 0.5);
  state.counters["ratio_p90"] = percentile(ratios, 0.9);
  state.counters["shaders"] = double(ratios.size());
  state.counters["corpus"] = double(corpus().size());
  glsl_type_singleton_decref();
}
BENCHMARK(BM_CompileShadersAgainstSpirvOpt)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
