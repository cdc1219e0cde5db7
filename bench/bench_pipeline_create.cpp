// Warm-cache vkCreateComputePipelines plus vkDestroyPipeline on the simulated
// GPU, against the least a cache hit must do: a BLAKE3 of the SPIR-V and a
// memcpy of the cached shader payload. Report the ratio of the two. The
// entry points are called directly so that a static link keeps them.
#include <benchmark/benchmark.h>

#include <blake3.h>

#include <cstring>
#include <vector>

#include "bench_device.h"
#include "util/blob.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_shader.h"

namespace {

// An empty compute shader, 8x1x1.
const uint32_t kSpirv[] = {
    0x07230203, 0x00010000, 0, 6, 0,
    (2 << 16) | 17, 1,                                  // OpCapability Shader
    (3 << 16) | 14, 0, 1,                               // OpMemoryModel Logical GLSL450
    (5 << 16) | 15, 5, 4, 0x6e69616d, 0,                // OpEntryPoint GLCompute %4 "main"
    (6 << 16) | 16, 4, 17, 8, 1, 1,                     // OpExecutionMode %4 LocalSize 8 1 1
    (2 << 16) | 19, 2,                                  // %2 = OpTypeVoid
    (3 << 16) | 33, 3, 2,                               // %3 = OpTypeFunction %2
    (5 << 16) | 54, 2, 4, 0, 3,                         // %4 = OpFunction %2 None %3
    (2 << 16) | 248, 5,                                 // OpLabel
    (1 << 16) | 253,                                    // OpReturn
    (1 << 16) | 56,                                     // OpFunctionEnd
};

struct Setup : BenchDevice {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  std::vector<uint8_t> payload;

  bool open(const char *gpu) {
    if (!BenchDevice::open(gpu)) return false;
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, sizeof(kSpirv), kSpirv};
    if (d->CreatePipelineLayout(device, &li, nullptr, &layout) != VK_SUCCESS ||
        d->CreateShaderModule(device, &mi, nullptr, &module) != VK_SUCCESS)
      return false;
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, module,
                "main", nullptr};
    ci.layout = layout;
    VkPipeline p;
    if (ko_CreateComputePipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p) != VK_SUCCESS) return false;
    blob b;
    blob_init(&b);
    ko_shader_serialize(&ko_pipeline_from_handle(p)->shaders[KO_STAGE_SLOT_COMPUTE]->base, &b);
    payload.assign(b.data, b.data + b.size);
    blob_finish(&b);
    ko_DestroyPipeline(device, p, nullptr);
    return true;
  }
  ~Setup() {
    if (module) d->DestroyShaderModule(device, module, nullptr);
    if (layout) d->DestroyPipelineLayout(device, layout, nullptr);
  }
};

void BM_WarmCreateDestroy(benchmark::State &state) {
  Setup s;
  if (!s.open("740")) {
    state.SkipWithError("no device or the shader does not compile");
    return;
  }
  for (auto _ : state) {
    VkPipeline p;
    ko_CreateComputePipelines(s.device, VK_NULL_HANDLE, 1, &s.ci, nullptr, &p);
    ko_DestroyPipeline(s.device, p, nullptr);
  }
}
BENCHMARK(BM_WarmCreateDestroy);

void BM_AnchorHashAndCopy(benchmark::State &state) {
  Setup s;
  if (!s.open("740")) {
    state.SkipWithError("no device or the shader does not compile");
    return;
  }
  std::vector<uint8_t> copy(s.payload.size());
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, kSpirv, sizeof(kSpirv));
    uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    memcpy(copy.data(), s.payload.data(), s.payload.size());
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_AnchorHashAndCopy);

} // namespace
