// What the common runtime accepts of acceleration-structure geometry.
#pragma once

#include <vulkan/vulkan.h>

// Whether the format may be the vertex format of triangle geometry.
bool vk_acceleration_struct_vtx_format_supported(VkFormat format);
