// Helpers of the driver's tests on the simulated kernel.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>
#include <kgsl/kgsl_abi.h>
#include <vulkan/vulkan.h>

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

// Whether anything is mapped in [addr, addr + size).
inline bool address_taken(void *addr, size_t size) {
  void *p = mmap(addr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return errno == EEXIST;
  munmap(p, size);
  return false;
}
