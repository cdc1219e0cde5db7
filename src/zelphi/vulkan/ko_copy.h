// Bit-exact copies between buffers, images and host memory: the formats
// they are carried out in, the GPU copies and the CPU (host image) copies.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/format/u_format.h"
#include "zelphi/common/zp_dev_info.h"

struct ko_cmd_buffer;
struct ko_cs;
struct ko_device;
struct ko_image;

// The format in which one aspect (or plane) of `format` is copied without
// changing its bits.
pipe_format copy_format(VkFormat format, uint32_t aspect_mask);
// Texel offsets and sizes to units of the format's blocks; null pointers are
// skipped.
void copy_compressed(VkFormat format, VkOffset3D *offset, VkExtent3D *extent, uint32_t *row_length,
                     uint32_t *image_height);

template <chip CHIP>
void ko_CmdCopyBufferToImage2(VkCommandBuffer commandBuffer, const VkCopyBufferToImageInfo2 *info);
template <chip CHIP>
void ko_CmdCopyImageToBuffer2(VkCommandBuffer commandBuffer, const VkCopyImageToBufferInfo2 *info);
template <chip CHIP> void ko_CmdCopyImage2(VkCommandBuffer commandBuffer, const VkCopyImageInfo2 *info);
template <chip CHIP>
void ko_copy_image_to_image(ko_cmd_buffer *cmd, ko_image *src, ko_image *dst, const VkImageCopy2 *region);

// One region on the CPU; `memcpy_layers` copies whole layers as they lie.
void ko_copy_image_to_image_cpu(ko_device *device, ko_image *src, ko_image *dst, const VkImageCopy2 *region,
                                bool memcpy_layers);
