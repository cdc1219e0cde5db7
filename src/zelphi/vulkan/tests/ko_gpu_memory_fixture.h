// A device on the simulated GPU for tests that run internal compute work:
// buffer device addresses and subgroup-size control enabled, push constants
// by the command stream unless asked otherwise, one command buffer and one
// host-coherent buffer of
// `kMemory` bytes mapped at `map` with device address `base`.
#pragma once

#include <cstring>

#include "ko_gpu_fixture.h"

// Prepares a device, one command buffer, one fence and one mapped buffer, so that a test can
// record GPU work on raw addresses and look at the bytes afterwards. After open_gpu() a test calls
// begin(), records into `cb`, calls submit() and reads `map`; since submit() waits and resets the
// fence, the round can be repeated. `map` and `base` are two views of the same bytes: what a
// shader writes at `base + 0x100` is read at `map + 0x100`. TearDown() releases the objects before
// the base class closes the device.
class KoGpuMemory : public KoGpu {
protected:
  void open_gpu(const char *gpu, bool per_stage_push_constants = true) {
    // The flag goes through open_instance() because it has to be set before the GPU is probed; 0
    // adds no flag.
    open_instance(gpu, per_stage_push_constants ? uint64_t(KO_DEBUG_PUSH_CONSTS_PER_STAGE) : 0u);
    VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.bufferDeviceAddress = VK_TRUE;
    // `f13` points at `f12`, so passing `f13` alone to create_device() enables both features.
    VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f12};
    f13.subgroupSizeControl = VK_TRUE;
    ASSERT_EQ(create_device(&f13), VK_SUCCESS);
    d().GetDeviceQueue(device(), 0, 0, &queue);
    // The reset bit allows begin() to record over a command buffer that has already run; without
    // it, beginning it a second time is not allowed.
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    ASSERT_EQ(d().CreateCommandPool(device(), &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d().AllocateCommandBuffers(device(), &ai, &cb), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d().CreateFence(device(), &fi, nullptr, &fence), VK_SUCCESS);

    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = kMemory;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
               VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
               VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
               VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
    ASSERT_EQ(d().CreateBuffer(device(), &bi, nullptr, &buffer), VK_SUCCESS);
    // Vulkan requires this allocation flag for memory bound to a buffer with device-address usage.
    VkMemoryAllocateFlagsInfo flags = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                       VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags, kMemory, coherent_type()};
    ASSERT_EQ(d().AllocateMemory(device(), &mi, nullptr, &memory), VK_SUCCESS);
    ASSERT_EQ(d().BindBufferMemory(device(), buffer, memory, 0), VK_SUCCESS);
    void *p = nullptr;
    ASSERT_EQ(d().MapMemory(device(), memory, 0, kMemory, 0, &p), VK_SUCCESS);
    map = static_cast<uint8_t *>(p);
    VkBufferDeviceAddressInfo bai = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    // The address can be asked for only now: the buffer must have its memory bound first.
    base = d().GetBufferDeviceAddress(device(), &bai);
  }
  // The command buffer goes with its pool, and freeing the memory ends the mapping behind `map`.
  void TearDown() override {
    if (dev) {
      if (buffer) d().DestroyBuffer(device(), buffer, nullptr);
      if (memory) d().FreeMemory(device(), memory, nullptr);
      if (fence) d().DestroyFence(device(), fence, nullptr);
      if (pool) d().DestroyCommandPool(device(), pool, nullptr);
    }
    KoGpu::TearDown();
  }
  const vk_device_dispatch_table &d() const { return dev->vk.dispatch_table; }
  VkDevice device() const { return ko_device_to_handle(dev); }
  // The first type that is both host-visible and coherent, so writes through `map` need no flush;
  // 0 if there is none.
  uint32_t coherent_type() const {
    VkPhysicalDeviceMemoryProperties2 mp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < mp.memoryProperties.memoryTypeCount; i++)
      if ((mp.memoryProperties.memoryTypes[i].propertyFlags & want) == want) return i;
    return 0;
  }

  // Also discards whatever `cb` held before.
  void begin() {
    VkCommandBufferBeginInfo info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    EXPECT_EQ(d().BeginCommandBuffer(cb, &info), VK_SUCCESS);
  }
  // Ends the command buffer, runs it and waits.
  void submit() {
    EXPECT_EQ(d().EndCommandBuffer(cb), VK_SUCCESS);
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
    EXPECT_EQ(d().QueueSubmit(queue, 1, &si, fence), VK_SUCCESS);
    EXPECT_EQ(d().WaitForFences(device(), 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    // Leaves the fence unsignalled, as the next submission needs it; it starts out that way too.
    d().ResetFences(device(), 1, &fence);
  }

  // 4194304 bytes (4 MiB): offsets from `map` and `base` have to stay below this.
  static constexpr VkDeviceSize kMemory = 1 << 22;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint8_t *map = nullptr;
  uint64_t base = 0;
};
