// The memory-trace layer: commands logged around the driver's own, put
// ahead of them in the dispatch table of a traced device.
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/wsi/wsi_entrypoints.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace {

bool traced(vk_device *device) { return device->memory_trace_data.is_enabled; }

VKAPI_ATTR VkResult VKAPI_CALL ko_rmv_QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR *info) {
  const VkResult result = wsi_QueuePresentKHR(queue, info);
  vk_device *device = vk_queue_from_handle(queue)->base.device;
  // A suboptimal present is still a success code, so it is logged like a full success; errors
  // leave no token.
  if ((result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) && traced(device))
    vk_rmv_log_misc_token(device, VK_RMV_MISC_EVENT_TYPE_PRESENT);
  return result;
}

// Flushes and invalidations of mapped ranges, logged when they succeed.
template <PFN_vkFlushMappedMemoryRanges driver, vk_rmv_misc_type kind>
VKAPI_ATTR VkResult VKAPI_CALL logged_ranges(VkDevice device, uint32_t count, const VkMappedMemoryRange *ranges) {
  // The driver runs first because its result decides whether to log. One token is written per
  // successful call, whatever the number of ranges.
  const VkResult result = driver(device, count, ranges);
  vk_device *dev = vk_device_from_handle(device);
  if (result == VK_SUCCESS && traced(dev)) vk_rmv_log_misc_token(dev, kind);
  return result;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_rmv_SetDebugUtilsObjectNameEXT(VkDevice device,
                                                                 const VkDebugUtilsObjectNameInfoEXT *info) {
  const VkResult result = vk_common_SetDebugUtilsObjectNameEXT(device, info);
  ko_device *dev = ko_device_from_handle(device);
  if (result != VK_SUCCESS || !traced(&dev->vk)) return result;
  // These are the object types for which ko_rmv.cpp has a create logger; names of other types
  // still reach the common runtime above but leave no trace token.
  switch (info->objectType) {
  case VK_OBJECT_TYPE_DEVICE_MEMORY:
  case VK_OBJECT_TYPE_BUFFER:
  case VK_OBJECT_TYPE_IMAGE:
  case VK_OBJECT_TYPE_EVENT:
  case VK_OBJECT_TYPE_QUERY_POOL:
  case VK_OBJECT_TYPE_PIPELINE:
  case VK_OBJECT_TYPE_DESCRIPTOR_POOL:
    // The handle's value is taken as the object's address, which must equal the pointer given to
    // the create logger for the name to reach the same resource id.
    ko_rmv_log_resource_name(dev, reinterpret_cast<const void *>(uintptr_t(info->objectHandle)), info->pObjectName);
    break;
  default:
    break;
  }
  return result;
}

vk_device_entrypoint_table make_table() {
  // Entries not assigned below stay null, meaning this layer has no wrapper for those commands. A
  // new wrapper must be assigned here to take effect.
  vk_device_entrypoint_table t = {};
  t.QueuePresentKHR = ko_rmv_QueuePresentKHR;
  t.FlushMappedMemoryRanges = logged_ranges<ko_FlushMappedMemoryRanges, VK_RMV_MISC_EVENT_TYPE_FLUSH_MAPPED_RANGE>;
  t.InvalidateMappedMemoryRanges =
      logged_ranges<ko_InvalidateMappedMemoryRanges, VK_RMV_MISC_EVENT_TYPE_INVALIDATE_RANGES>;
  t.SetDebugUtilsObjectNameEXT = ko_rmv_SetDebugUtilsObjectNameEXT;
  return t;
}

} // namespace

// The extern declaration in ko_rmv.h gives this const table external linkage; without it, a
// namespace-scope const would be local to this source file.
const vk_device_entrypoint_table ko_rmv_device_entrypoints = make_table();
