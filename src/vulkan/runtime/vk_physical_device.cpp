/*
 * Sets up the common part of a physical device and answers application queries from it. The older
 * feature, property, format and queue-family queries hold no data of their own: they wrap the
 * arguments in the extensible structures, call the newer query through the device's dispatch table
 * and copy the core record back. A driver therefore implements the newer form and gets the older
 * one with it. Lists that come from the driver pass through forward_list, while lists built here
 * use vk_outarray. The other answers read the extension flags and properties that
 * vk_physical_device_init copied, so it has to run first.
 */
#include "vulkan/runtime/vk_physical_device.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_outarray.h"

// The dispatch table must not be null, unlike the three records before it. The memset also clears
// the list link, the cache pointers and the sync-type list, so whatever a driver put there earlier
// is lost.
VkResult vk_physical_device_init(vk_physical_device *pdevice, vk_instance *instance,
                                 const vk_device_extension_flags *supported_extensions,
                                 const vk_features *supported_features, const vk_properties *properties,
                                 const vk_physical_device_dispatch_table *dispatch_table) {
  memset(pdevice, 0, sizeof(*pdevice));
  vk_object_base_instance_init(instance, &pdevice->base, VK_OBJECT_TYPE_PHYSICAL_DEVICE);
  pdevice->instance = instance;
  if (supported_extensions) pdevice->supported_extensions = *supported_extensions;
  if (supported_features) pdevice->supported_features = *supported_features;
  if (properties) pdevice->properties = *properties;
  pdevice->dispatch_table = *dispatch_table;
  // Has to follow the copy of the driver's table, which would overwrite entries filled in before
  // it. Passing false keeps the entries the driver set.
  vk_physical_device_dispatch_table_from_entrypoints(&pdevice->dispatch_table,
                                                     &vk_common_physical_device_entrypoints, false);
  return VK_SUCCESS;
}

// Finishes the head only. The list link, disk_cache and wsi_device are left as they are, so
// unlinking and releasing them is up to whoever set them.
void vk_physical_device_finish(vk_physical_device *pdevice) { vk_object_base_finish(&pdevice->base); }

// No device layers are offered, so a count query answers 0.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_EnumerateDeviceLayerProperties(VkPhysicalDevice, uint32_t *pPropertyCount,
                                                                       VkLayerProperties *pProperties) {
  if (pProperties) return VK_ERROR_LAYER_NOT_PRESENT;
  *pPropertyCount = 0;
  return VK_SUCCESS;
}

// An extension is listed only when the driver supports it and the Android allow list has it too.
// The layer name is ignored. Records come out in table order, so the count call and the fill call
// see the same sequence.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_EnumerateDeviceExtensionProperties(VkPhysicalDevice physicalDevice,
                                                                           const char *,
                                                                           uint32_t *pPropertyCount,
                                                                           VkExtensionProperties *pProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  vk_outarray<VkExtensionProperties> out(pProperties, pPropertyCount);
  // The loop does not stop when the array is full, because append also counts what did not fit.
  // With 3 matches and a capacity of 2, two records are written, the count ends at 2 and the
  // status is VK_INCOMPLETE.
  for (unsigned i = 0; i < VK_DEVICE_EXTENSION_COUNT; i++) {
    if (!pdevice->supported_extensions.extensions[i] || !vk_android_allowed_device_extensions.extensions[i])
      continue;
    if (VkExtensionProperties *p = out.append()) *p = vk_device_extensions[i];
  }
  return out.status();
}

// The call goes through the table, not to a fixed function, so the driver's own implementation
// answers. The table entry is called without a null check and must be present.
VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceFeatures(VkPhysicalDevice physicalDevice,
                                                              VkPhysicalDeviceFeatures *pFeatures) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  VkPhysicalDeviceFeatures2 features2 = {};
  features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  pdevice->dispatch_table.GetPhysicalDeviceFeatures2(physicalDevice, &features2);
  *pFeatures = features2.features;
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceProperties(VkPhysicalDevice physicalDevice,
                                                                VkPhysicalDeviceProperties *pProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  // Zero-filling leaves pNext null, so the driver sees no chained structures and only the core
  // properties are asked for.
  VkPhysicalDeviceProperties2 props2 = {};
  props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  pdevice->dispatch_table.GetPhysicalDeviceProperties2(physicalDevice, &props2);
  *pProperties = props2.properties;
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceMemoryProperties(
    VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties *pMemoryProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  VkPhysicalDeviceMemoryProperties2 props2 = {};
  props2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  pdevice->dispatch_table.GetPhysicalDeviceMemoryProperties2(physicalDevice, &props2);
  *pMemoryProperties = props2.memoryProperties;
}

// This query has no result code. Fields the driver does not write reach the caller as zero, which
// for format features means nothing is supported.
VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceFormatProperties(VkPhysicalDevice physicalDevice,
                                                                      VkFormat format,
                                                                      VkFormatProperties *pFormatProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  VkFormatProperties2 props2 = {};
  props2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
  pdevice->dispatch_table.GetPhysicalDeviceFormatProperties2(physicalDevice, format, &props2);
  *pFormatProperties = props2.formatProperties;
}

// Gathers the loose parameters into the one input structure of the newer query.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPhysicalDeviceImageFormatProperties(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkImageTiling tiling,
    VkImageUsageFlags usage, VkImageCreateFlags flags, VkImageFormatProperties *pImageFormatProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  VkPhysicalDeviceImageFormatInfo2 info = {};
  info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
  info.format = format;
  info.type = type;
  info.tiling = tiling;
  info.usage = usage;
  info.flags = flags;
  VkImageFormatProperties2 props2 = {};
  props2.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
  // The result is passed on unchanged. The record is copied on failure as well, and is all zero if
  // the driver wrote nothing.
  VkResult result = pdevice->dispatch_table.GetPhysicalDeviceImageFormatProperties2(physicalDevice, &info, &props2);
  *pImageFormatProperties = props2.imageFormatProperties;
  return result;
}

namespace {

// The older list queries run the newer one into a temporary array of its
// records: up to 8 on the stack, more from the heap.
template <typename Wide, typename Narrow, typename Call, typename Get>
void forward_list(uint32_t *count, Narrow *out, VkStructureType stype, Call call, Get get) {
  // A count query needs no temporary records: the driver writes the total straight into the
  // caller's count.
  if (!out) {
    call(count, static_cast<Wide *>(nullptr));
    return;
  }
  Wide local[8];
  // The count is the caller's capacity here: 8 records still fit the stack array, 9 are allocated.
  Wide *wide = *count <= 8 ? local : static_cast<Wide *>(malloc(sizeof(Wide) * *count));
  if (!wide) {
    // Without memory nothing can be reported; an empty list is the honest answer.
    *count = 0;
    return;
  }
  for (uint32_t i = 0; i < *count; i++) {
    // The driver reads sType and pNext of each record before filling it, so neither may hold
    // leftover bytes.
    memset(&wide[i], 0, sizeof(Wide));
    wide[i].sType = stype;
  }
  call(count, wide);
  // The call has changed the count to the number of records written. With room for 10 and 3 queue
  // families, 10 records are prepared and 3 copied, and the rest of the caller's array stays
  // untouched.
  for (uint32_t i = 0; i < *count; i++) out[i] = get(wide[i]);
  // Compares pointers because the count may have dropped to 8 or less since the allocation.
  if (wide != local) free(wide);
}

} // namespace

VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceQueueFamilyProperties(
    VkPhysicalDevice physicalDevice, uint32_t *pQueueFamilyPropertyCount,
    VkQueueFamilyProperties *pQueueFamilyProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  forward_list<VkQueueFamilyProperties2>(
      pQueueFamilyPropertyCount, pQueueFamilyProperties, VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2,
      [&](uint32_t *count, VkQueueFamilyProperties2 *wide) {
        pdevice->dispatch_table.GetPhysicalDeviceQueueFamilyProperties2(physicalDevice, count, wide);
      },
      [](const VkQueueFamilyProperties2 &w) { return w.queueFamilyProperties; });
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceSparseImageFormatProperties(
    VkPhysicalDevice physicalDevice, VkFormat format, VkImageType type, VkSampleCountFlagBits samples,
    VkImageUsageFlags usage, VkImageTiling tiling, uint32_t *pPropertyCount, VkSparseImageFormatProperties *pProperties) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  // A driver without the newer query supports no sparse images.
  if (!pdevice->dispatch_table.GetPhysicalDeviceSparseImageFormatProperties2) {
    *pPropertyCount = 0;
    return;
  }
  // The callback below uses this by reference, which works because forward_list calls it before
  // returning.
  VkPhysicalDeviceSparseImageFormatInfo2 info = {};
  info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SPARSE_IMAGE_FORMAT_INFO_2;
  info.format = format;
  info.type = type;
  info.samples = samples;
  info.usage = usage;
  info.tiling = tiling;
  forward_list<VkSparseImageFormatProperties2>(
      pPropertyCount, pProperties, VK_STRUCTURE_TYPE_SPARSE_IMAGE_FORMAT_PROPERTIES_2,
      [&](uint32_t *count, VkSparseImageFormatProperties2 *wide) {
        pdevice->dispatch_table.GetPhysicalDeviceSparseImageFormatProperties2(physicalDevice, &info, count, wide);
      },
      [](const VkSparseImageFormatProperties2 &w) { return w.properties; });
}

namespace {

// Probes the clock by reading it once; the time itself is discarded.
bool clock_readable(clockid_t clock) {
  timespec ts;
  return clock_gettime(clock, &ts) == 0;
}

} // namespace

// The device domain is listed unconditionally, the others only when usable. With both clocks
// readable and no present timing there are 3 domains; an array of 2 gets the device and monotonic
// ones and VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPhysicalDeviceCalibrateableTimeDomainsKHR(VkPhysicalDevice physicalDevice,
                                                                                     uint32_t *pTimeDomainCount,
                                                                                     VkTimeDomainKHR *pTimeDomains) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  vk_outarray<VkTimeDomainKHR> out(pTimeDomains, pTimeDomainCount);
  if (VkTimeDomainKHR *d = out.append()) *d = VK_TIME_DOMAIN_DEVICE_KHR;
  if (clock_readable(CLOCK_MONOTONIC))
    if (VkTimeDomainKHR *d = out.append()) *d = VK_TIME_DOMAIN_CLOCK_MONOTONIC_KHR;
  if (clock_readable(CLOCK_MONOTONIC_RAW))
    if (VkTimeDomainKHR *d = out.append()) *d = VK_TIME_DOMAIN_CLOCK_MONOTONIC_RAW_KHR;
  // No query-performance-counter clock exists outside Windows.
  if (pdevice->supported_extensions.EXT_present_timing)
    if (VkTimeDomainKHR *d = out.append()) *d = VK_TIME_DOMAIN_PRESENT_STAGE_LOCAL_EXT;
  return out.status();
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPhysicalDeviceToolProperties(VkPhysicalDevice, uint32_t *pToolCount,
                                                                        VkPhysicalDeviceToolProperties *) {
  *pToolCount = 0;
  return VK_SUCCESS;
}

// Sizes come in three groups: samplers, images and buffers. Texel buffers and input attachments
// count as images, acceleration structures as buffers. A type outside the groups, such as a
// combined image sampler, yields 0.
VKAPI_ATTR VkDeviceSize VKAPI_CALL vk_common_GetPhysicalDeviceDescriptorSizeEXT(VkPhysicalDevice physicalDevice,
                                                                               VkDescriptorType descriptorType) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  const vk_properties &p = pdevice->properties;
  switch (descriptorType) {
  case VK_DESCRIPTOR_TYPE_SAMPLER:
    return p.heapSamplerDescriptorSize;
  case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
  case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
  case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
  case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
  case VK_DESCRIPTOR_TYPE_SAMPLE_WEIGHT_IMAGE_QCOM:
  case VK_DESCRIPTOR_TYPE_BLOCK_MATCH_IMAGE_QCOM:
    return p.imageDescriptorSize;
  case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
  case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR:
  case VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_NV:
    return p.bufferDescriptorSize;
  default:
    return 0;
  }
}
