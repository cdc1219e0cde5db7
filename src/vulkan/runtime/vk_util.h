// Small shared helpers: the driver version and Vulkan chain searches.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// The build's version string as a packed Vulkan version just below the
// release it names: 7.1.3 -> 7.1.2, 7.1.0 -> 7.0.99, 7.0.0 -> 6.99.99.
uint32_t vk_get_driver_version(void);
uint32_t vk_driver_version_from_string(const char *version);

// The first structure of the given type in a pNext chain, or null.
static inline const void *vk_find_struct_const(const void *chain, VkStructureType type) {
  for (auto *s = static_cast<const VkBaseInStructure *>(chain); s; s = s->pNext)
    if (s->sType == type) return s;
  return nullptr;
}

// Typed forms of the chain search, for input and output chains.
template <typename T> const T *vk_find_in(const void *chain, VkStructureType type) {
  return static_cast<const T *>(vk_find_struct_const(chain, type));
}
template <typename T> T *vk_find_out(void *chain, VkStructureType type) {
  return static_cast<T *>(const_cast<void *>(vk_find_struct_const(chain, type)));
}
