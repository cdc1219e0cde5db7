// Allocation callbacks that count what is outstanding, for leak checks on
// every path; a nonnegative budget fails the allocation that exceeds it.
#pragma once

#include <cstdlib>

#include <vulkan/vulkan.h>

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
