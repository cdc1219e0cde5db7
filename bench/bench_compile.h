// What the compile benchmarks share: the stages by the corpus manifest's
// names, a pipeline layout read from a module's bindings, and one run of the
// driver's compile road (ko_compile_shaders, no cache) on one stage, and a
// digest of what it made.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_device.h"
#include "util/blob.h"
#include "util/zuna_blake3.h"
#include "zelphi/vulkan/ko_compile.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/tests/ko_spirv_interface.h"

inline const std::map<std::string, std::pair<VkShaderStageFlagBits, ko_stage_slot>> kBenchStages = {
    {"vert", {VK_SHADER_STAGE_VERTEX_BIT, KO_STAGE_SLOT_VERTEX}},
    {"tesc", {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, KO_STAGE_SLOT_TESS_CTRL}},
    {"tese", {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, KO_STAGE_SLOT_TESS_EVAL}},
    {"geom", {VK_SHADER_STAGE_GEOMETRY_BIT, KO_STAGE_SLOT_GEOMETRY}},
    {"frag", {VK_SHADER_STAGE_FRAGMENT_BIT, KO_STAGE_SLOT_FRAGMENT}},
    {"comp", {VK_SHADER_STAGE_COMPUTE_BIT, KO_STAGE_SLOT_COMPUTE}},
};

// A pipeline layout with the module's bindings and push constants.
inline VkPipelineLayout bench_make_layout(BenchDevice &b, const std::vector<uint32_t> &words,
                                          VkShaderStageFlags stages, std::vector<VkDescriptorSetLayout> *sets) {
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

// The BLAKE3 of every stage's cache payload, in slot order.
inline std::string payload_digest(ko_shader *const shaders[KO_STAGE_SLOT_COUNT]) {
  blob b;
  blob_init(&b);
  for (uint32_t i = 0; i < KO_STAGE_SLOT_COUNT; i++)
    if (shaders[i]) shaders[i]->base.ops->serialize(&shaders[i]->base, &b);
  blake3_hash digest;
  _zuna_blake3_compute(b.data, b.size, digest);
  blob_finish(&b);
  char text[65];
  _zuna_blake3_format(text, digest);
  return text;
}

// Compiles one stage; `compiled` sees the shaders before they are released.
inline bool bench_compile_once(ko_device *dev, const VkPipelineShaderStageCreateInfo &stage, ko_stage_slot slot,
                               VkPipelineLayout layout,
                               const std::function<void(ko_shader *const *)> &compiled = nullptr) {
  const VkPipelineShaderStageCreateInfo *infos[KO_STAGE_SLOT_COUNT] = {};
  infos[slot] = &stage;
  pyr_shader *pyr[KO_STAGE_SLOT_COUNT] = {};
  ko_shader_key keys[KO_STAGE_SLOT_COUNT] = {};
  ko_shader *shaders[KO_STAGE_SLOT_COUNT] = {};
  VkPipelineCreationFeedback feedback[KO_STAGE_SLOT_COUNT] = {};
  const uint8_t digest[32] = {};
  const VkResult r = ko_compile_shaders(dev, 0, infos, pyr, keys, ko_pipeline_layout_from_handle(layout), digest,
                                        shaders, nullptr, nullptr, nullptr, feedback);
  if (r == VK_SUCCESS && compiled) compiled(shaders);
  for (ko_shader *s : shaders)
    if (s) ko_shader_unref(dev, s);
  return r == VK_SUCCESS;
}

// The GPU the compile benchmarks build for: OMBREL_BENCH_GPU, else the 740.
inline const char *bench_compile_gpu() {
  const char *gpu = getenv("OMBREL_BENCH_GPU");
  return gpu && *gpu ? gpu : "740";
}

// Seconds of the fastest of three runs of f (OMBREL_BENCH_RUNS changes the
// count, for a profiler), or -1 when a run fails.
template <typename F> double bench_fastest_of_three(F &&f) {
  static const int runs = std::max(1, getenv("OMBREL_BENCH_RUNS") ? atoi(getenv("OMBREL_BENCH_RUNS")) : 3);
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}
