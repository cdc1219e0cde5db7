// Allocation through VkAllocationCallbacks, and the default callbacks used
// when the application gives none.
#pragma once

#include <cstring>

#include <vulkan/vulkan.h>

const VkAllocationCallbacks *vk_default_allocator(void);

static inline void *vk_alloc(const VkAllocationCallbacks *alloc, size_t size, size_t align,
                             VkSystemAllocationScope scope) {
  return alloc->pfnAllocation(alloc->pUserData, size, align, scope);
}

static inline void *vk_zalloc(const VkAllocationCallbacks *alloc, size_t size, size_t align,
                              VkSystemAllocationScope scope) {
  void *mem = vk_alloc(alloc, size, align, scope);
  if (mem) memset(mem, 0, size);
  return mem;
}

static inline void vk_free(const VkAllocationCallbacks *alloc, void *data) {
  if (data) alloc->pfnFree(alloc->pUserData, data);
}

// The object's own allocator when given, else its parent's.
static inline const VkAllocationCallbacks *vk_alloc_choose(const VkAllocationCallbacks *parent,
                                                           const VkAllocationCallbacks *alloc) {
  return alloc ? alloc : parent;
}

static inline void *vk_alloc2(const VkAllocationCallbacks *parent, const VkAllocationCallbacks *alloc,
                              size_t size, size_t align, VkSystemAllocationScope scope) {
  return vk_alloc(vk_alloc_choose(parent, alloc), size, align, scope);
}

static inline void *vk_zalloc2(const VkAllocationCallbacks *parent, const VkAllocationCallbacks *alloc,
                               size_t size, size_t align, VkSystemAllocationScope scope) {
  return vk_zalloc(vk_alloc_choose(parent, alloc), size, align, scope);
}

static inline void vk_free2(const VkAllocationCallbacks *parent, const VkAllocationCallbacks *alloc, void *data) {
  vk_free(vk_alloc_choose(parent, alloc), data);
}

static inline char *vk_strdup(const VkAllocationCallbacks *alloc, const char *s, VkSystemAllocationScope scope) {
  if (!s) return nullptr;
  size_t size = strlen(s) + 1;
  char *copy = static_cast<char *>(vk_alloc(alloc, size, 1, scope));
  if (copy) memcpy(copy, s, size);
  return copy;
}
