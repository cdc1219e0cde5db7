/* Format-library answers about Vulkan formats. */
#pragma once

#include <vulkan/vulkan_core.h>

/* Block size in bits of the pixel format a VkFormat maps to; formats
 * without an equivalent map to PIPE_FORMAT_NONE (8 bits). */
unsigned vk_format_get_blocksizebits(VkFormat format);
