// VK_ANDROID_native_buffer: the interface between the Android Vulkan loader
// and drivers that implements the window-system extensions. The registry
// keeps it out of the standard headers; these declarations follow vk.xml.
#pragma once

#include <vulkan/vulkan.h>

// This extension is declared by hand, so the header also supplies the name and version macros that
// vulkan.h would normally bring.
#define VK_ANDROID_native_buffer 1
#define VK_ANDROID_NATIVE_BUFFER_SPEC_VERSION 8
#define VK_ANDROID_NATIVE_BUFFER_EXTENSION_NAME "VK_ANDROID_native_buffer"

// Extension values follow 1000000000 + (extension number - 1) * 1000 + offset, so number 11 gives
// 1000010000 onwards. The casts are needed because the values are no enumerators of
// VkStructureType, and C++ does not convert an integer to an enum implicitly.
#define VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID ((VkStructureType)1000010000)
#define VK_STRUCTURE_TYPE_SWAPCHAIN_IMAGE_CREATE_INFO_ANDROID ((VkStructureType)1000010001)
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENTATION_PROPERTIES_ANDROID ((VkStructureType)1000010002)

typedef enum VkSwapchainImageUsageFlagBitsANDROID {
  VK_SWAPCHAIN_IMAGE_USAGE_SHARED_BIT_ANDROID = 0x00000001,
  // Keeps the enum 32 bits wide, the width of the VkFlags that carry its bits.
  VK_SWAPCHAIN_IMAGE_USAGE_FLAG_BITS_MAX_ENUM = 0x7FFFFFFF
} VkSwapchainImageUsageFlagBitsANDROID;
typedef VkFlags VkSwapchainImageUsageFlagsANDROID;

typedef struct VkNativeBufferUsage2ANDROID {
  uint64_t consumer;
  uint64_t producer;
} VkNativeBufferUsage2ANDROID;

// Extends VkImageCreateInfo through pNext to back an image with an existing gralloc buffer. The
// handle is a plain pointer, so no Android header is needed.
typedef struct VkNativeBufferANDROID {
  VkStructureType sType;
  const void *pNext;
  const void *handle;
  int stride;
  int format;
  int usage;
  VkNativeBufferUsage2ANDROID usage2;
} VkNativeBufferANDROID;

typedef struct VkSwapchainImageCreateInfoANDROID {
  VkStructureType sType;
  const void *pNext;
  VkSwapchainImageUsageFlagsANDROID usage;
} VkSwapchainImageCreateInfoANDROID;

// An output structure, hence the non-const pNext: the driver fills in sharedImage.
typedef struct VkPhysicalDevicePresentationPropertiesANDROID {
  VkStructureType sType;
  void *pNext;
  VkBool32 sharedImage;
} VkPhysicalDevicePresentationPropertiesANDROID;

typedef VkResult(VKAPI_PTR *PFN_vkGetSwapchainGrallocUsageANDROID)(VkDevice device, VkFormat format,
                                                                   VkImageUsageFlags imageUsage, int *grallocUsage);
// Returns separate 64-bit consumer and producer masks, where the older query has one int for both.
typedef VkResult(VKAPI_PTR *PFN_vkGetSwapchainGrallocUsage2ANDROID)(
    VkDevice device, VkFormat format, VkImageUsageFlags imageUsage,
    VkSwapchainImageUsageFlagsANDROID swapchainImageUsage, uint64_t *grallocConsumerUsage,
    uint64_t *grallocProducerUsage);
// The driver takes ownership of nativeFenceFd; -1 means there is nothing to wait for.
typedef VkResult(VKAPI_PTR *PFN_vkAcquireImageANDROID)(VkDevice device, VkImage image, int nativeFenceFd,
                                                       VkSemaphore semaphore, VkFence fence);
typedef VkResult(VKAPI_PTR *PFN_vkQueueSignalReleaseImageANDROID)(VkQueue queue, uint32_t waitSemaphoreCount,
                                                                  const VkSemaphore *pWaitSemaphores, VkImage image,
                                                                  int *pNativeFenceFd);
