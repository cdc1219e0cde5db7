// What the common runtime accepts of acceleration-structure geometry.
#pragma once

#include <vulkan/vulkan.h>

// Whether the format may be the vertex format of triangle geometry.
bool vk_acceleration_struct_vtx_format_supported(VkFormat format);

#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_object.h"

// An acceleration structure: a range of a buffer, or an explicit device
// address when it has none. Only its address is read so far (by the
// property queries); creation comes with the build framework.
struct vk_acceleration_structure {
  vk_object_base base;
  vk_buffer *buffer; // may be null
  uint64_t address;  // used without a buffer
  uint64_t offset;
  uint64_t size;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_acceleration_structure, base, VkAccelerationStructureKHR,
                               VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR)

inline uint64_t vk_acceleration_structure_get_va(const vk_acceleration_structure *as) {
  return as->buffer ? as->buffer->device_address + as->offset : as->address;
}
