// Hardware codes of Vulkan formats and the format capabilities: features per
// tiling, DRM modifiers, image limits, and whether an image may be UBWC
// compressed (image creation asks the same).
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/format/u_format.h"
#include "zelphi/common/zp_dev_info.h"

struct ko_device;
struct ko_physical_device;

constexpr uint64_t KO_DRM_FORMAT_MOD_LINEAR = 0;
constexpr uint64_t KO_DRM_FORMAT_MOD_QCOM_COMPRESSED = 0x0500000000000001ull;

// A hardware format code with its component swap.
struct ko_native_format {
  uint8_t fmt;
  uint8_t swap;
};

ko_native_format ko6_format_vtx(pipe_format format);
ko_native_format ko6_format_color(pipe_format format, uint32_t tile_mode, bool is_mutable);
ko_native_format ko6_format_texture(pipe_format format, uint32_t tile_mode, bool is_mutable);

// The UBWC compatibility class of a format, 0 for none.
uint32_t ko6_ubwc_compat_mode(const zp_dev_info *info, pipe_format format);
bool ko6_mutable_format_list_ubwc_compatible(const zp_dev_info *info, const VkImageFormatListCreateInfo *list);

// `device` may be null; it only names the performance log.
bool ubwc_possible(ko_device *device, VkFormat format, VkImageType type, VkImageCreateFlags flags,
                   VkImageUsageFlags usage, VkImageUsageFlags stencil_usage, const zp_dev_info *info,
                   VkSampleCountFlagBits samples, uint32_t levels, bool z24_uint_s8_uint_sampling);
bool tiling_possible(VkFormat format);

// Opaque-descriptor, dma-buf and host-allocation memory of buffers and
// (dedicated only) images; all zero for other handle types.
VkExternalMemoryProperties ko_external_memory_properties(VkExternalMemoryHandleTypeFlagBits type, bool image);

// Fills the three feature sets; `chain` is the VkFormatProperties2 chain
// (for the resolve performance query) or null.
void ko_physical_device_get_format_properties(ko_physical_device *pdev, VkFormat format, VkFormatProperties3 *out,
                                              void *chain);
