// Helpers of the driver's tests on the simulated kernel.
#pragma once

#include <android/log.h>

#include <cerrno>
#include <mutex>
#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>
#include <kgsl/kgsl_abi.h>
#include <vulkan/vulkan.h>

#include "vulkan/runtime/vk_common_entrypoints.h"

// Allocation callbacks that count what is outstanding, for leak checks on
// every path; a nonnegative budget fails the allocation that exceeds it.

struct CountingAllocator {
  int live = 0;
  int budget = -1;
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks cb = {};
    cb.pUserData = this;
    cb.pfnAllocation = [](void *user, size_t size, size_t align, VkSystemAllocationScope) -> void * {
      auto *self = static_cast<CountingAllocator *>(user);
      if (self->budget == 0) return nullptr;
      if (self->budget > 0) self->budget--;
      void *p = nullptr;
      if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, size)) return nullptr;
      self->live++;
      return p;
    };
    cb.pfnReallocation = [](void *, void *, size_t, size_t, VkSystemAllocationScope) -> void * { return nullptr; };
    cb.pfnFree = [](void *user, void *p) {
      if (p) static_cast<CountingAllocator *>(user)->live--;
      free(p);
    };
    return cb;
  }
};

// The id the kernel hands out next (it reuses the lowest free one), to show
// that a path left no kernel object behind.
inline uint32_t next_kernel_id(int kgsl_fd) {
  kgsl_abi_gpumem_alloc_id a = {};
  a.size = 0x1000;
  EXPECT_EQ(ioctl(kgsl_fd, KGSL_ABI_IOCTL_GPUMEM_ALLOC_ID, &a), 0);
  kgsl_abi_gpumem_free_id f = {a.id, 0};
  ioctl(kgsl_fd, KGSL_ABI_IOCTL_GPUMEM_FREE_ID, &f);
  return a.id;
}

inline bool any_contains(const std::vector<std::string> &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Whether anything is mapped in [addr, addr + size). Kernels before 4.17 and
// qemu-user take MAP_FIXED_NOREPLACE as a hint and map elsewhere when the
// range is taken.
inline bool address_taken(void *addr, size_t size) {
  void *p = mmap(addr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return errno == EEXIST;
  munmap(p, size);
  return p != addr;
}

// Collects the driver's log lines while installed: start-up errors go to the
// log, errors of a device to the application's messengers.
class LogCapture {
public:
  void install(std::vector<std::string> *log) {
    target() = log;
    __android_log_set_logger([](const __android_logger_data *, const char *msg) {
      if (target()) target()->push_back(msg);
    });
  }
  void remove() {
    __android_log_set_logger(__android_log_stderr_logger);
    target() = nullptr;
  }

private:
  static std::vector<std::string> *&target() {
    static std::vector<std::string> *log;
    return log;
  }
};

// Sends the warnings and errors the driver reports to the application into
// `log` as well; messages may come from racing threads.
inline VkResult add_log_messenger(VkInstance instance, std::vector<std::string> *log) {
  VkDebugUtilsMessengerCreateInfoEXT mi = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
  mi.pUserData = log;
  mi.pfnUserCallback = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *user) -> VkBool32 {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    static_cast<std::vector<std::string> *>(user)->push_back(data->pMessage);
    return VK_FALSE;
  };
  VkDebugUtilsMessengerEXT messenger;
  return vk_common_CreateDebugUtilsMessengerEXT(instance, &mi, nullptr, &messenger);
}
