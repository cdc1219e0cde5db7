// The common parts the driver's images, image views, buffers and buffer
// views embed first, with the values derived from their create infos, and
// the image-layout helpers of the render-pass code.
#pragma once

#include <cstdint>

#include "vulkan/runtime/vk_object.h"

// Drivers allocate structs that begin with one of these bases and pass the full size to the create
// functions, or initialize images and views in place. Views hold raw pointers to their image or
// buffer, so the resource must outlive them. Most fields are settled at creation, and later code
// reads them instead of walking the create info chain again.
struct vk_device;

// Create flag of views the driver makes for itself: aspects and format are
// taken exactly as given.
#define VK_IMAGE_VIEW_CREATE_DRIVER_INTERNAL_BIT_ZUNA 0x80000000u

#define VK_DRM_FORMAT_MOD_INVALID_ZUNA 0x00FFFFFFFFFFFFFFull

// An image has a single type even if several sources apply, and vk_image_init decides which one
// wins.
enum vk_android_buffer_type {
  VK_ANDROID_BUFFER_NONE = 0,
  VK_ANDROID_BUFFER_NATIVE = 1,
  VK_ANDROID_BUFFER_SWAPCHAIN = 2,
  VK_ANDROID_BUFFER_HARDWARE = 3,
};

// The extent is in texels at level 0, with dimensions the image type lacks set to 1.
struct vk_image {
  vk_object_base base;
  uint64_t create_flags;
  uint32_t image_type; // VkImageType
  uint32_t format;     // VkFormat
  VkExtent3D extent;
  uint32_t mip_levels;
  uint32_t array_layers;
  uint32_t samples;
  uint32_t tiling;
  uint64_t usage;
  uint32_t sharing_mode;
  uint32_t aspects;
  // Zero when the format has no stencil aspect.
  uint64_t stencil_usage;
  uint32_t external_handle_types;
  uint32_t compression_flags;
  bool wsi_scanout;
  uint64_t drm_format_modifier;
  uint32_t android_buffer_type; // vk_android_buffer_type
  // Freed by vk_image_destroy, so only memory that belongs to the image itself may be stored here.
  VkDeviceMemory owned_memory;
  uint32_t ahb_format;
  // Owned by the image and freed with it. It is null after vk_image_init.
  VkImageCreateInfo *deferred_create_info;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_image, base, VkImage, VK_OBJECT_TYPE_IMAGE)

void vk_image_init(vk_device *device, vk_image *image, const VkImageCreateInfo *info);
void *vk_image_create(vk_device *device, const VkImageCreateInfo *info, const VkAllocationCallbacks *alloc,
                      size_t size);
void vk_image_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_image *image);

struct vk_image_view {
  vk_object_base base;
  uint32_t create_flags;
  vk_image *image;
  uint32_t view_type;   // VkImageViewType
  uint32_t format;      // VkFormat
  uint32_t view_format; // the format of the selected aspects
  VkComponentSwizzle swizzle[4];
  uint32_t aspects;
  uint32_t base_mip_level;
  uint32_t level_count;
  uint32_t base_array_layer;
  uint32_t layer_count;
  uint32_t storage_slice_offset;
  uint32_t storage_slice_count;
  float min_lod;
  // Size of the base level, counted in blocks when an uncompressed view is made of a compressed
  // image.
  VkExtent3D extent;
  uint64_t usage;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_image_view, base, VkImageView, VK_OBJECT_TYPE_IMAGE_VIEW)

void vk_image_view_init(vk_device *device, vk_image_view *view, const VkImageViewCreateInfo *info);

struct vk_buffer {
  vk_object_base base;
  uint32_t create_flags;
  uint64_t size;
  uint64_t usage;
  // Zero after creation, until an address is assigned.
  uint64_t device_address;
  uint32_t address_flags;
  uint32_t memory_flags;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_buffer, base, VkBuffer, VK_OBJECT_TYPE_BUFFER)

void *vk_buffer_create(vk_device *device, const VkBufferCreateInfo *info, const VkAllocationCallbacks *alloc,
                       size_t size);
void vk_buffer_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_buffer *buffer);

struct vk_buffer_view {
  vk_object_base base;
  vk_buffer *buffer;
  uint32_t format;
  uint64_t offset;
  uint64_t range;
  // Whole elements that fit in range, rounded down.
  uint64_t elements;
};
VK_DEFINE_NONDISP_HANDLE_CASTS(vk_buffer_view, base, VkBufferView, VK_OBJECT_TYPE_BUFFER_VIEW)

void *vk_buffer_view_create(vk_device *device, const VkBufferViewCreateInfo *info,
                            const VkAllocationCallbacks *alloc, size_t size);
void vk_buffer_view_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_buffer_view *view);

// Takes one aspect because mixed depth-stencil layouts can be read-only for one aspect and
// writable for the other.
bool vk_image_layout_is_read_only(VkImageLayout layout, VkImageAspectFlagBits aspect);
VkImageLayout vk_image_layout_depth_only(VkImageLayout layout);
VkImageLayout vk_image_layout_stencil_only(VkImageLayout layout);
VkImageLayout vk_att_ref_stencil_layout(const VkAttachmentReference2 *ref, const VkAttachmentDescription2 *attachments);
VkImageLayout vk_att_desc_stencil_layout(const VkAttachmentDescription2 *desc, bool final);
