// Surface and swapchain commands. No physical device of this system has a
// window-system context and no surface extension but the headless one is
// offered, so no surface can be queried and no swapchain can exist: each
// command fails the way a lost surface or an out-of-date swapchain does.
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/wsi/wsi_entrypoints.h"

extern "C" {

// The support flag is not written, so a caller has to look at the result before reading it. The
// handles are not read either, which is why the parameters have no names.
VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice, uint32_t, VkSurfaceKHR,
    VkBool32*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfaceCapabilitiesKHR(VkPhysicalDevice, VkSurfaceKHR,
    VkSurfaceCapabilitiesKHR*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

// The count is left as the caller set it. The usual pair of calls, first for the count and then
// for the array, ends at the first error with no size to allocate for.
VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice, VkSurfaceKHR, uint32_t*,
    VkSurfaceFormatKHR*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice, VkSurfaceKHR, uint32_t*,
    VkPresentModeKHR*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfaceCapabilities2EXT(VkPhysicalDevice, VkSurfaceKHR,
    VkSurfaceCapabilities2EXT*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDevicePresentRectanglesKHR(VkPhysicalDevice, VkSurfaceKHR, uint32_t*,
    VkRect2D*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfaceCapabilities2KHR(VkPhysicalDevice,
    const VkPhysicalDeviceSurfaceInfo2KHR*, VkSurfaceCapabilities2KHR*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPhysicalDeviceSurfaceFormats2KHR(VkPhysicalDevice,
    const VkPhysicalDeviceSurfaceInfo2KHR*, uint32_t*, VkSurfaceFormat2KHR*) {
  return VK_ERROR_SURFACE_LOST_KHR;
}

// Creation reports a failed initialization, not a lost surface, and leaves the output handle
// unwritten. Since no handle comes from here, the commands below have no swapchain state to look
// up and ignore their swapchain arguments.
VKAPI_ATTR VkResult VKAPI_CALL wsi_CreateSwapchainKHR(VkDevice, const VkSwapchainCreateInfoKHR*,
    const VkAllocationCallbacks*, VkSwapchainKHR*) {
  return VK_ERROR_INITIALIZATION_FAILED;
}

// Nothing was allocated, so there is nothing to free. Vulkan also allows a null handle here, and
// the empty body covers that case.
VKAPI_ATTR void VKAPI_CALL wsi_DestroySwapchainKHR(VkDevice, VkSwapchainKHR, const VkAllocationCallbacks*) {
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetSwapchainImagesKHR(VkDevice, VkSwapchainKHR, uint32_t*, VkImage*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

// On this error no semaphore or fence is signaled and no image index is written, so a caller must
// not go on to wait for either of them.
VKAPI_ATTR VkResult VKAPI_CALL wsi_AcquireNextImageKHR(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence,
    uint32_t*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

// The queue must be a valid handle, because its device is read through it before the result is
// returned. The present info is not read, so a per-swapchain results array in it keeps the
// caller's values.
VKAPI_ATTR VkResult VKAPI_CALL wsi_QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR*) {
  // No swapchain is ever presented here, yet the frame is counted and the
  // memory-trace capture hook runs as on a real present.
  vk_device_trace_present(vk_queue_from_handle(queue)->base.device, queue);
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_AcquireNextImage2KHR(VkDevice, const VkAcquireNextImageInfoKHR*, uint32_t*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR void VKAPI_CALL wsi_SetHdrMetadataEXT(VkDevice, uint32_t, const VkSwapchainKHR*, const VkHdrMetadataEXT*) {
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPastPresentationTimingGOOGLE(VkDevice, VkSwapchainKHR, uint32_t*,
    VkPastPresentationTimingGOOGLE*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_WaitForPresent2KHR(VkDevice, VkSwapchainKHR, const VkPresentWait2InfoKHR*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

// The timeout plays no part: the error comes back at once even for UINT64_MAX, so a caller cannot
// block here.
VKAPI_ATTR VkResult VKAPI_CALL wsi_WaitForPresentKHR(VkDevice, VkSwapchainKHR, uint64_t, uint64_t) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_ReleaseSwapchainImagesKHR(VkDevice, const VkReleaseSwapchainImagesInfoKHR*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_SetSwapchainPresentTimingQueueSizeEXT(VkDevice, VkSwapchainKHR, uint32_t) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetSwapchainTimingPropertiesEXT(VkDevice, VkSwapchainKHR,
    VkSwapchainTimingPropertiesEXT*, uint64_t*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetSwapchainTimeDomainPropertiesEXT(VkDevice, VkSwapchainKHR,
    VkSwapchainTimeDomainPropertiesEXT*, uint64_t*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL wsi_GetPastPresentationTimingEXT(VkDevice, const VkPastPresentationTimingInfoEXT*,
    VkPastPresentationTimingPropertiesEXT*) {
  return VK_ERROR_OUT_OF_DATE_KHR;
}

// The result differs from the neighbouring swapchain commands, which report an out-of-date
// swapchain; the duration is left unwritten.
VKAPI_ATTR VkResult VKAPI_CALL wsi_GetRefreshCycleDurationGOOGLE(VkDevice, VkSwapchainKHR,
    VkRefreshCycleDurationGOOGLE*) {
  return VK_ERROR_UNKNOWN;
}

} // extern "C"
