// Cost of recording an empty primary command buffer (begin, which writes
// the hardware set-up, and end, which writes the closing flushes) on the
// simulated GPU, against a memcpy of as many words as it emits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

namespace {

struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  const vk_device_dispatch_table *d = nullptr;

  bool open(const char *gpu) {
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "bench", 0, nullptr, 0, VK_API_VERSION_1_4};
    VkInstanceCreateInfo ii = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app};
    if (ko_CreateInstance(&ii, nullptr, &instance) != VK_SUCCESS) return false;
    uint32_t n = 1;
    VkPhysicalDevice pdev;
    if (vk_common_EnumeratePhysicalDevices(instance, &n, &pdev) != VK_SUCCESS || n != 1) return false;
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q};
    if (ko_CreateDevice(pdev, &di, nullptr, &device) != VK_SUCCESS) return false;
    d = &ko_device_from_handle(device)->vk.dispatch_table;
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    if (d->CreateCommandPool(device, &pi, nullptr, &pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    return d->AllocateCommandBuffers(device, &ai, &cb) == VK_SUCCESS;
  }

  ~Device() {
    if (pool) d->DestroyCommandPool(device, pool, nullptr);
    if (device) ko_DestroyDevice(device, nullptr);
    if (instance) ko_DestroyInstance(instance, nullptr);
  }
};

uint32_t emitted_words(VkCommandBuffer cb) {
  const ko_cs &cs = ko_cmd_buffer_from_handle(cb)->cs;
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < cs.entry_count; i++) bytes += cs.entries[i].size;
  return bytes / 4;
}

void BM_BeginEndEmptyPrimary(benchmark::State &state, const char *gpu) {
  Device dev;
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
