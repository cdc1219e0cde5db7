#include "vulkan/runtime/vk_alloc.h"

#include <cstdlib>

namespace {

// malloc's own alignment is what the default callbacks give; Vulkan objects
// never ask for more.
VKAPI_ATTR void *VKAPI_CALL vk_default_alloc(void *, size_t size, size_t, VkSystemAllocationScope) {
  return malloc(size);
}

VKAPI_ATTR void *VKAPI_CALL vk_default_realloc(void *, void *original, size_t size, size_t, VkSystemAllocationScope) {
  return realloc(original, size);
}

VKAPI_ATTR void VKAPI_CALL vk_default_free(void *, void *memory) { free(memory); }

const VkAllocationCallbacks default_alloc = {
    .pUserData = nullptr,
    .pfnAllocation = vk_default_alloc,
    .pfnReallocation = vk_default_realloc,
    .pfnFree = vk_default_free,
    .pfnInternalAllocation = nullptr,
    .pfnInternalFree = nullptr,
};

} // namespace

const VkAllocationCallbacks *vk_default_allocator(void) { return &default_alloc; }
