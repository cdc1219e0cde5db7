// A device on the simulated GPU with one command pool and command buffer,
// for the recording benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

// Opens a Vulkan device on a chosen simulated GPU and hands out its handles and dispatch table.
// open fills the members in dependency order and returns false at the first failure; the
// destructor then releases whatever had been created, so a half-opened object can simply go out of
// scope. memcpy_ns stands apart and supplies a baseline time to compare against.
struct BenchDevice {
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
    // n goes in as the capacity of pdev, so a second device gives VK_INCOMPLETE, which also counts
    // as failure.
    if (vk_common_EnumeratePhysicalDevices(instance, &n, &pdev) != VK_SUCCESS || n != 1) return false;
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q};
    if (ko_CreateDevice(pdev, &di, nullptr, &device) != VK_SUCCESS) return false;
    // Taken before the pool is created: a non-null pool therefore implies a valid d, which the
    // destructor relies on.
    d = &ko_device_from_handle(device)->vk.dispatch_table;
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    if (d->CreateCommandPool(device, &pi, nullptr, &pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    return d->AllocateCommandBuffers(device, &ai, &cb) == VK_SUCCESS;
  }

  ~BenchDevice() {
    // Destroying the pool also frees cb, so that has no call of its own.
    if (pool) d->DestroyCommandPool(device, pool, nullptr);
    if (device) ko_DestroyDevice(device, nullptr);
    if (instance) ko_DestroyInstance(instance, nullptr);
  }
};

// Nanoseconds of one memcpy of `words` dwords, the yardstick recording
// benchmarks report their ratios against.
inline double memcpy_ns(uint32_t words) {
  std::vector<uint32_t> src(words, 0x70000000u), dst(words);
  const int reps = 1000000;
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; i++) {
    memcpy(dst.data(), src.data(), words * 4);
    benchmark::ClobberMemory();
  }
  // Averaged over a million copies, so the cost of the two clock reads disappears.
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count() / reps;
}
