// Helpers of the driver's tests on the simulated kernel.
#pragma once

#include <android/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
  int calls = 0; // allocation calls, failed ones included
  VkAllocationCallbacks callbacks() {
    VkAllocationCallbacks cb = {};
    cb.pUserData = this;
    // The driver allocates from several threads at once: the counts are
    // atomic, and a budget is spent one allocation at a time.
    cb.pfnAllocation = [](void *user, size_t size, size_t align, VkSystemAllocationScope) -> void * {
      auto *self = static_cast<CountingAllocator *>(user);
      __atomic_fetch_add(&self->calls, 1, __ATOMIC_RELAXED);
      int left = __atomic_load_n(&self->budget, __ATOMIC_RELAXED);
      do {
        if (left == 0) return nullptr;
      } while (left > 0 && !__atomic_compare_exchange_n(&self->budget, &left, left - 1, true, __ATOMIC_RELAXED,
                                                        __ATOMIC_RELAXED));
      void *p = nullptr;
      if (posix_memalign(&p, align < sizeof(void *) ? sizeof(void *) : align, size)) return nullptr;
      __atomic_fetch_add(&self->live, 1, __ATOMIC_RELAXED);
      return p;
    };
    cb.pfnReallocation = [](void *, void *, size_t, size_t, VkSystemAllocationScope) -> void * { return nullptr; };
    cb.pfnFree = [](void *user, void *p) {
      if (p) __atomic_fetch_sub(&static_cast<CountingAllocator *>(user)->live, 1, __ATOMIC_RELAXED);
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

// The lines of /proc/self/maps that overlap [addr, addr + size). The
// driver's mappings are told apart by what backs them rather than by probing
// the address: once a range is free, another thread of the process (the
// simulated GPU's, the test's) may map something else there.
struct MapsLine {
  uintptr_t start, end;
  bool prot_none;
  std::string file; // device and inode, "" for anonymous memory
};

inline std::vector<MapsLine> maps_over(const void *addr, size_t size) {
  std::vector<MapsLine> lines;
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  FILE *f = fopen("/proc/self/maps", "r");
  if (!f) {
    ADD_FAILURE() << "cannot read /proc/self/maps";
    return lines;
  }
  char buf[512];
  while (fgets(buf, sizeof(buf), f)) {
    unsigned long start, end, offset, inode;
    char perms[8], dev[32];
    if (sscanf(buf, "%lx-%lx %7s %lx %31s %lu", &start, &end, perms, &offset, dev, &inode) != 6) continue;
    if (end <= a || start >= a + size) continue;
    const bool none = !strncmp(perms, "---", 3);
    lines.push_back({start, end, none, inode ? std::string(dev) + " " + std::to_string(inode) : std::string()});
  }
  fclose(f);
  return lines;
}

// The file (a kernel object's memory) mapped over part of the range, or "".
inline std::string mapped_file(const void *addr, size_t size) {
  for (const MapsLine &l : maps_over(addr, size))
    if (!l.file.empty()) return l.file;
  return "";
}

// Whether anonymous PROT_NONE memory covers the whole range: a reservation,
// or the range of a virtual object.
inline bool range_reserved(const void *addr, size_t size) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  for (const MapsLine &l : maps_over(addr, size))
    if (l.prot_none && l.file.empty() && l.start <= a && l.end >= a + size) return true;
  return false;
}

// Whether the driver still holds the range: the file it had mapped there
// (from mapped_file while it was mapped; "" for none) or a reservation.
inline bool driver_holds(const void *addr, size_t size, const std::string &file) {
  for (const MapsLine &l : maps_over(addr, size))
    if (!file.empty() && l.file == file) return true;
  return range_reserved(addr, size);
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
