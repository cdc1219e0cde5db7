// Android glue: gralloc usage of window buffers, importing a window buffer
// into an image, acquire and release with sync files, deferred images for
// hardware-buffer memory, hardware-buffer allocation and queries.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "android/hardware_buffer.h"
#include "vulkan/vk_android_native_buffer.h"

struct u_gralloc;
struct u_gralloc_buffer_handle;
struct vk_device;
struct vk_image;
struct vk_physical_device;

u_gralloc *vk_android_get_ugralloc(void);
// Destroys the gralloc of vk_android_get_ugralloc when the driver library is
// unloaded; that returns none after.
void vk_android_release_ugralloc(void);
uint64_t vk_android_get_front_buffer_usage(void);

VkResult vk_android_get_anb_layout(const VkImageCreateInfo *info, VkImageDrmFormatModifierExplicitCreateInfoEXT *out,
                                   VkSubresourceLayout *layouts, int max_planes);
VkResult vk_gralloc_to_drm_explicit_layout(const u_gralloc_buffer_handle *hnd,
                                           VkImageDrmFormatModifierExplicitCreateInfoEXT *out,
                                           VkSubresourceLayout *layouts, int max_planes);
VkResult vk_android_import_anb_memory(vk_device *device, vk_image *image, const VkNativeBufferANDROID *anb,
                                      const VkAllocationCallbacks *alloc);
VkResult vk_android_import_anb(vk_device *device, const VkImageCreateInfo *info, const VkAllocationCallbacks *alloc,
                               vk_image *image);

VkResult vk_android_init_deferred_image(vk_device *device, vk_image *image, const VkImageCreateInfo *info,
                                        const VkAllocationCallbacks *alloc);
VkResult vk_android_get_ahb_layout(AHardwareBuffer *buffer, VkImageDrmFormatModifierExplicitCreateInfoEXT *out,
                                   VkSubresourceLayout *layouts, int max_planes);
uint32_t vk_image_format_to_ahb_format(VkFormat format);
// The Vulkan format of a hardware-buffer format, VK_FORMAT_UNDEFINED for none.
VkFormat vk_ahb_format_to_image_format(uint32_t ahb_format);
// Hardware-buffer usage for an image's create flags and usage.
uint64_t vk_image_usage_to_ahb_usage(uint64_t create_flags, uint64_t usage);
AHardwareBuffer *vk_alloc_ahardware_buffer(const VkMemoryAllocateInfo *info);
VkResult vk_android_get_ahb_image_properties(vk_physical_device *pdevice, const VkPhysicalDeviceImageFormatInfo2 *info,
                                             VkImageFormatProperties2 *props);
void vk_android_get_ahb_buffer_properties(vk_physical_device *pdevice,
                                          const VkPhysicalDeviceExternalBufferInfo *info,
                                          VkExternalBufferProperties *props);
bool vk_android_rp_attachment_has_external_format(const VkAttachmentDescription2 *desc);
