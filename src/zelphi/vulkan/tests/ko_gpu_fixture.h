// A device on the simulated KGSL GPU for tests of GPU memory and command
// streams: the kernel's own requests tell which objects exist, and streams
// run on the simulated command processor, which decodes every packet.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <vector>

#include <kgsl/kgsl_abi.h>
#include <ombrel/kgsl_sim.h>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "ko_test_util.h"

// Whether the simulator faults issue hazards (OMBREL_KGSL_HAZARDS=0 turns
// that off), for tests that must run with the checks on.
inline bool kgsl_hazard_checks_on() {
  const char *hazards = getenv("OMBREL_KGSL_HAZARDS");
  return !hazards || strcmp(hazards, "0") != 0;
}

class KoGpu : public ::testing::Test {
protected:
  void SetUp() override { ombrel_kgsl_reset(); }

  void TearDown() override {
    close_device();
    if (instance) ko_DestroyInstance(instance, nullptr);
    ombrel_kgsl_reset();
    unsetenv("OMBREL_KGSL_GPU");
  }

  // `debug` flags are added before the GPU is probed.
  void open_instance(const char *gpu = "740", uint64_t debug = 0) {
    setenv("OMBREL_KGSL_GPU", gpu, 1);
    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "t", 0, nullptr, 0, VK_API_VERSION_1_4};
    VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    ASSERT_EQ(ko_CreateInstance(&info, nullptr, &instance), VK_SUCCESS);
    if (debug) ko_env_set_flags(debug);
    uint32_t n = 1;
    ASSERT_EQ(vk_common_EnumeratePhysicalDevices(instance, &n, &pdev_handle), VK_SUCCESS);
    pdev = ko_physical_device_from_handle(pdev_handle);
  }

  VkResult create_device(const void *chain = nullptr, uint32_t ext_count = 0, const char *const *exts = nullptr) {
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, chain, 0, 1, &q, 0, nullptr, ext_count, exts};
    callbacks = host.callbacks();
    VkDevice handle = VK_NULL_HANDLE;
    VkResult r = ko_CreateDevice(pdev_handle, &info, &callbacks, &handle);
    if (r == VK_SUCCESS) dev = ko_device_from_handle(handle);
    return r;
  }

  void open(const char *gpu = "740") {
    open_instance(gpu);
    ASSERT_EQ(create_device(), VK_SUCCESS);
  }

  void close_device() {
    if (dev) ko_DestroyDevice(ko_device_to_handle(dev), nullptr);
    dev = nullptr;
  }

  int kfd() const { return pdev->local_fd; }

  // The first host-visible memory type.
  uint32_t host_visible_type() const {
    VkPhysicalDeviceMemoryProperties2 mp2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp2);
    for (uint32_t i = 0; i < mp2.memoryProperties.memoryTypeCount; i++)
      if (mp2.memoryProperties.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) return i;
    return 0;
  }

  // The kernel's view of a memory object; false when the id is free.
  bool kernel_info(uint32_t id, kgsl_abi_gpumem_get_info *out = nullptr) const {
    kgsl_abi_gpumem_get_info i = {};
    i.id = id;
    const bool ok = ioctl(kfd(), KGSL_ABI_IOCTL_GPUMEM_GET_INFO, &i) == 0;
    if (out) *out = i;
    return ok;
  }

public:
  // Runs the entries as one submission on a fresh context and returns what
  // the command processor did (free with ombrel_kgsl_submission_free).
  ombrel_kgsl_submission *run(const std::vector<ko_cs_entry> &entries) const {
    kgsl_abi_context_create cc = {};
    cc.flags = 0x13;
    EXPECT_EQ(ioctl(kfd(), KGSL_ABI_IOCTL_CONTEXT_CREATE, &cc), 0);
    std::vector<kgsl_abi_command_object> objs;
    for (const ko_cs_entry &e : entries)
      objs.push_back({0, e.bo->iova + e.offset, e.size, KGSL_ABI_CMDOBJ_IB, e.bo->gem_handle});
    kgsl_abi_gpu_command c = {};
    c.flags = KGSL_ABI_CMD_SUBMIT_IB_LIST;
    c.cmdlist_ptr = uint64_t(uintptr_t(objs.data()));
    c.cmd_size = sizeof(kgsl_abi_command_object);
    c.cmd_count = uint32_t(objs.size());
    c.context_id = cc.context_id;
    EXPECT_EQ(ioctl(kfd(), KGSL_ABI_IOCTL_GPU_COMMAND, &c), 0);
    kgsl_abi_wait_timestamp w = {cc.context_id, c.timestamp, KGSL_ABI_WAIT_FOREVER};
    EXPECT_EQ(ioctl(kfd(), KGSL_ABI_IOCTL_WAIT_TIMESTAMP, &w), 0);
    ombrel_kgsl_submission *s = ombrel_kgsl_submission_get(cc.context_id, c.timestamp);
    kgsl_abi_context_destroy cd = {cc.context_id};
    ioctl(kfd(), KGSL_ABI_IOCTL_CONTEXT_DESTROY, &cd);
    return s;
  }

protected:
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice pdev_handle = VK_NULL_HANDLE;
  ko_physical_device *pdev = nullptr;
  ko_device *dev = nullptr;
  CountingAllocator host;
  VkAllocationCallbacks callbacks = {};
};
