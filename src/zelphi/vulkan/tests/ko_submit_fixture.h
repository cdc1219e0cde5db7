// For tests that record work on a device of the simulated GPU: a queue with
// one primary command buffer and a fence, and one host-coherent buffer with
// device addresses, mapped.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "vulkan/runtime/vk_device.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

// Records work on a device, submits it and blocks until the GPU side is done, and separately
// provides memory that both the test and the GPU can address. The two structs are independent: one
// owns the queue, pool, command buffer and fence, the other a buffer bound to its own mapped
// allocation. Each must be opened before use and closed while the device still exists, since both
// call through a dispatch table inside it. A typical test writes through the mapping, passes the
// device address to commands, and reads the mapping again after the wait returns.
struct KoSubmit {
  VkDevice device = VK_NULL_HANDLE;
  const vk_device_dispatch_table *d = nullptr;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;

  void open(ko_device *dev) {
    device = ko_device_to_handle(dev);
    d = &dev->vk.dispatch_table;
    d->GetDeviceQueue(device, 0, 0, &queue);
    // The reset flag lets BeginCommandBuffer reset the command buffer implicitly, so that run can
    // record into the same one again and again.
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                  VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 0};
    ASSERT_EQ(d->CreateCommandPool(device, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                      VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    ASSERT_EQ(d->AllocateCommandBuffers(device, &ai, &cb), VK_SUCCESS);
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    ASSERT_EQ(d->CreateFence(device, &fi, nullptr, &fence), VK_SUCCESS);
  }

  // Destroying the pool also frees the command buffer. Nulling the handles makes a second close do
  // nothing.
  void close() {
    if (fence) d->DestroyFence(device, fence, nullptr);
    if (pool) d->DestroyCommandPool(device, pool, nullptr);
    fence = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
  }

  // Records with `fn`, submits and waits; the wait's result.
  VkResult run(const std::function<void(VkCommandBuffer)> &fn) {
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    EXPECT_EQ(d->BeginCommandBuffer(cb, &begin), VK_SUCCESS);
    fn(cb);
    EXPECT_EQ(d->EndCommandBuffer(cb), VK_SUCCESS);
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &cb};
    EXPECT_EQ(d->QueueSubmit(queue, 1, &si, fence), VK_SUCCESS);
    const VkResult r = d->WaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    // The fence is unsignalled again only after a successful wait, ready for the next submit;
    // after a failed wait it stays as it is.
    if (r == VK_SUCCESS) d->ResetFences(device, 1, &fence);
    return r;
  }
};

struct KoMappedBuffer {
  VkDevice device = VK_NULL_HANDLE;
  const vk_device_dispatch_table *d = nullptr;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint8_t *map = nullptr;
  uint64_t base = 0; // device address

  void open(ko_device *dev, VkPhysicalDevice pdev, VkDeviceSize size, VkBufferUsageFlags usage) {
    device = ko_device_to_handle(dev);
    d = &dev->vk.dispatch_table;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    // The address can be queried only if the buffer has this usage and its memory was allocated
    // with the matching device-address flag.
    bi.usage = usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    ASSERT_EQ(d->CreateBuffer(device, &bi, nullptr, &buffer), VK_SUCCESS);
    VkMemoryAllocateFlagsInfo flags = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, nullptr,
                                       VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    VkMemoryAllocateInfo mi = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags, size, coherent_type(pdev)};
    ASSERT_EQ(d->AllocateMemory(device, &mi, nullptr, &memory), VK_SUCCESS);
    ASSERT_EQ(d->BindBufferMemory(device, buffer, memory, 0), VK_SUCCESS);
    void *p = nullptr;
    ASSERT_EQ(d->MapMemory(device, memory, 0, size, 0, &p), VK_SUCCESS);
    map = static_cast<uint8_t *>(p);
    VkBufferDeviceAddressInfo bai = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    base = d->GetBufferDeviceAddress(device, &bai);
  }

  // Freeing the memory also unmaps it, so the map pointer and the base address must not be used
  // afterwards.
  void close() {
    if (buffer) d->DestroyBuffer(device, buffer, nullptr);
    if (memory) d->FreeMemory(device, memory, nullptr);
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
  }

  // Takes the first memory type that is both host-visible and coherent, so no flushes are needed;
  // index 0 if none matches.
  static uint32_t coherent_type(VkPhysicalDevice pdev) {
    VkPhysicalDeviceMemoryProperties2 mp = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev, &mp);
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < mp.memoryProperties.memoryTypeCount; i++)
      if ((mp.memoryProperties.memoryTypes[i].propertyFlags & want) == want) return i;
    return 0;
  }
};
