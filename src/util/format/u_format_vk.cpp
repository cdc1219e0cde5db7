#include "util/format/u_format_vk.h"

#include "util/format/u_format.h"

/* The Vulkan-to-pixel-format map belongs to the common runtime. */
enum pipe_format vk_format_to_pipe_format(VkFormat format);

unsigned
vk_format_get_blocksizebits(VkFormat format)
{
   return util_format_description(vk_format_to_pipe_format(format))->block_bits;
}
