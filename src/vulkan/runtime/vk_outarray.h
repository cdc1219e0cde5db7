// The two-call rule of listing commands: the count is the capacity on entry;
// without an array it becomes the total; with one, at most the capacity is
// written and VK_INCOMPLETE tells that more existed.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

template <typename T>
struct vk_outarray {
  T *data;
  uint32_t capacity;
  uint32_t *count;
  uint32_t wanted;

  vk_outarray(T *array, uint32_t *count_ptr) : data(array), capacity(*count_ptr), count(count_ptr), wanted(0) {
    *count = 0;
  }

  // The next slot to fill, or null when it does not fit (the record is
  // still counted).
  T *append() {
    wanted++;
    if (!data) {
      *count = wanted;
      return nullptr;
    }
    if (*count >= capacity) return nullptr;
    return &data[(*count)++];
  }

  VkResult status() const { return data && *count < wanted ? VK_INCOMPLETE : VK_SUCCESS; }
};
