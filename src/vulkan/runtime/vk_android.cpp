// Android window buffers and hardware buffers.
#include "vulkan/runtime/vk_android.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/log.h"
#include "util/os_file.h"
#include "vulkan/runtime/u_gralloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_queue.h"
#include "vulkan/runtime/vk_util.h"

namespace {

template <typename T>
T *find_out(void *chain, VkStructureType type) {
  for (auto *s = static_cast<VkBaseOutStructure *>(chain); s; s = s->pNext)
    if (s->sType == type) return reinterpret_cast<T *>(s);
  return nullptr;
}

template <typename T>
const T *find(const void *chain, VkStructureType type) {
  return static_cast<const T *>(vk_find_struct_const(chain, type));
}

constexpr uint32_t DRM_FORMAT_YVU420 = u_gralloc_fourcc('Y', 'V', '1', '2');
constexpr uint32_t DRM_FORMAT_NV12 = u_gralloc_fourcc('N', 'V', '1', '2');
constexpr uint32_t DRM_FORMAT_P010 = u_gralloc_fourcc('P', '0', '1', '0');
constexpr uint32_t DRM_FORMAT_XBGR8888 = u_gralloc_fourcc('X', 'B', '2', '4');

struct format_pair {
  VkFormat vk;
  uint32_t ahb;
};

const format_pair ahb_formats[] = {
    {VK_FORMAT_R5G6B5_UNORM_PACK16, AHARDWAREBUFFER_FORMAT_R5G6B5_UNORM},
    {VK_FORMAT_R8_UNORM, AHARDWAREBUFFER_FORMAT_R8_UNORM},
    {VK_FORMAT_R8G8B8_UNORM, AHARDWAREBUFFER_FORMAT_R8G8B8_UNORM},
    {VK_FORMAT_R8G8B8A8_UNORM, AHARDWAREBUFFER_FORMAT_R8G8B8A8_UNORM},
    {VK_FORMAT_B8G8R8A8_UNORM, AHARDWAREBUFFER_FORMAT_B8G8R8A8_UNORM},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, AHARDWAREBUFFER_FORMAT_R10G10B10A2_UNORM},
    {VK_FORMAT_R16G16B16A16_SFLOAT, AHARDWAREBUFFER_FORMAT_R16G16B16A16_FLOAT},
    {VK_FORMAT_D16_UNORM, AHARDWAREBUFFER_FORMAT_D16_UNORM},
    {VK_FORMAT_X8_D24_UNORM_PACK32, AHARDWAREBUFFER_FORMAT_D24_UNORM},
    {VK_FORMAT_D32_SFLOAT, AHARDWAREBUFFER_FORMAT_D32_FLOAT},
    {VK_FORMAT_S8_UINT, AHARDWAREBUFFER_FORMAT_S8_UINT},
    {VK_FORMAT_D24_UNORM_S8_UINT, AHARDWAREBUFFER_FORMAT_D24_UNORM_S8_UINT},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, AHARDWAREBUFFER_FORMAT_D32_FLOAT_S8_UINT},
};

VkResult dup_error(void) { return errno == EMFILE ? VK_ERROR_TOO_MANY_OBJECTS : VK_ERROR_OUT_OF_HOST_MEMORY; }

// CPU_WRITE_RARELY keeps a buffer whose compression is disabled uncompressed.
uint64_t compression_usage(uint32_t compression_flags, VkFormat format) {
  if (!(compression_flags & VK_IMAGE_COMPRESSION_DISABLED_EXT)) return 0;
  if (vk_format_aspects(format) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) return 0;
  return AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
}

std::once_flag ugralloc_once;
u_gralloc *ugralloc;

} // namespace

u_gralloc *vk_android_get_ugralloc(void) {
  std::call_once(ugralloc_once, [] { ugralloc = u_gralloc_create(U_GRALLOC_TYPE_AUTO); });
  return ugralloc;
}

void vk_android_release_ugralloc(void) { u_gralloc_destroy(&ugralloc); }

uint64_t vk_android_get_front_buffer_usage(void) {
  u_gralloc *gralloc = vk_android_get_ugralloc();
  uint64_t usage = 0;
  if (!gralloc || u_gralloc_get_front_rendering_usage(gralloc, &usage) != 0) return 0;
  return usage;
}

// ---- swapchain gralloc usage ----

static bool swapchain_usage_supported(VkImageUsageFlags usage) {
  const VkImageUsageFlags supported = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  return usage && !(usage & ~supported);
}

static constexpr VkImageUsageFlags TEXTURE_USAGE = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                                   VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
static constexpr VkImageUsageFlags RENDER_USAGE = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
static constexpr int GRALLOC_USAGE_HW_TEXTURE = 0x100;
static constexpr int GRALLOC_USAGE_HW_RENDER = 0x200;

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetSwapchainGrallocUsageANDROID(VkDevice, VkFormat,
                                                                                   VkImageUsageFlags usage,
                                                                                   int *gralloc_usage) {
  if (!swapchain_usage_supported(usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  *gralloc_usage = (usage & TEXTURE_USAGE ? GRALLOC_USAGE_HW_TEXTURE : 0) |
                   (usage & RENDER_USAGE ? GRALLOC_USAGE_HW_RENDER : 0);
  return VK_SUCCESS;
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetSwapchainGrallocUsage2ANDROID(
    VkDevice, VkFormat, VkImageUsageFlags usage, VkSwapchainImageUsageFlagsANDROID swapchain_usage,
    uint64_t *consumer, uint64_t *producer) {
  if (!swapchain_usage_supported(usage)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
  *consumer = usage & TEXTURE_USAGE ? GRALLOC_USAGE_HW_TEXTURE : 0;
  *producer = usage & RENDER_USAGE ? GRALLOC_USAGE_HW_RENDER : 0;
  if (swapchain_usage & VK_SWAPCHAIN_IMAGE_USAGE_SHARED_BIT_ANDROID) *producer |= vk_android_get_front_buffer_usage();
  return VK_SUCCESS;
}

// ---- DRM layouts ----

VkResult vk_gralloc_to_drm_explicit_layout(const u_gralloc_buffer_handle *hnd,
                                           VkImageDrmFormatModifierExplicitCreateInfoEXT *out,
                                           VkSubresourceLayout *layouts, int max_planes) {
  u_gralloc *gralloc = vk_android_get_ugralloc();
  u_gralloc_buffer_basic_info info = {};
  if (!gralloc || u_gralloc_get_buffer_basic_info(gralloc, hnd, &info) != 0) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  if (info.num_planes < 0 || info.num_planes > max_planes || info.num_planes > 4)
    return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  // Every plane lives in the one buffer, after the first.
  for (int i = 1; i < info.num_planes; i++)
    if (info.offsets[i] == 0) return VK_ERROR_INVALID_EXTERNAL_HANDLE;

  memset(out, 0, sizeof(*out));
  memset(layouts, 0, sizeof(*layouts) * (size_t)max_planes);
  out->sType = VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT;
  out->drmFormatModifier = info.modifier;
  out->drmFormatModifierPlaneCount = (uint32_t)info.num_planes;
  out->pPlaneLayouts = layouts;
  for (int i = 0; i < info.num_planes; i++) {
    layouts[i].offset = (VkDeviceSize)(uint32_t)info.offsets[i];
    layouts[i].rowPitch = (VkDeviceSize)(uint32_t)info.strides[i];
    if (info.layer_count >= 2 && info.total_size) layouts[i].arrayPitch = info.total_size / info.layer_count;
  }
  // Vulkan's three-plane formats put Cb before Cr.
  if (info.drm_fourcc == DRM_FORMAT_YVU420 && info.num_planes >= 3) {
    VkSubresourceLayout t = layouts[1];
    layouts[1] = layouts[2];
    layouts[2] = t;
  }
  return VK_SUCCESS;
}

VkResult vk_android_get_anb_layout(const VkImageCreateInfo *info, VkImageDrmFormatModifierExplicitCreateInfoEXT *out,
                                   VkSubresourceLayout *layouts, int max_planes) {
  auto *anb = find<VkNativeBufferANDROID>(info->pNext, VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID);
  if (!anb) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  u_gralloc_buffer_handle hnd = {static_cast<const native_handle_t *>(anb->handle), anb->format, anb->stride};
  return vk_gralloc_to_drm_explicit_layout(&hnd, out, layouts, max_planes);
}

VkResult vk_android_get_ahb_layout(AHardwareBuffer *buffer, VkImageDrmFormatModifierExplicitCreateInfoEXT *out,
                                   VkSubresourceLayout *layouts, int max_planes) {
  AHardwareBuffer_Desc desc;
  AHardwareBuffer_describe(buffer, &desc);
  u_gralloc_buffer_handle hnd = {AHardwareBuffer_getNativeHandle(buffer), (int)desc.format, (int)desc.stride};
  return vk_gralloc_to_drm_explicit_layout(&hnd, out, layouts, max_planes);
}

// ---- window-buffer import ----

VkResult vk_android_import_anb_memory(vk_device *device, vk_image *image, const VkNativeBufferANDROID *anb,
                                      const VkAllocationCallbacks *alloc) {
  auto *handle = static_cast<const native_handle_t *>(anb->handle);
  if (!handle || handle->numFds < 1) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  int dma_buf = handle->data[0];
  VkDevice dev = vk_device_to_handle(device);

  VkMemoryRequirements reqs;
  device->dispatch_table.GetImageMemoryRequirements(dev, vk_image_to_handle(image), &reqs);
  VkMemoryFdPropertiesKHR fd_props = {VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR, nullptr, 0};
  VkResult result = device->dispatch_table.GetMemoryFdPropertiesKHR(
      dev, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, dma_buf, &fd_props);
  if (result != VK_SUCCESS) return result;
  uint32_t types = reqs.memoryTypeBits & fd_props.memoryTypeBits;
  if (!types) return VK_ERROR_INVALID_EXTERNAL_HANDLE;

  int dup = os_dupfd_cloexec(dma_buf);
  if (dup < 0) return dup_error();

  VkMemoryDedicatedAllocateInfo dedicated = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr,
                                             vk_image_to_handle(image), VK_NULL_HANDLE};
  VkImportMemoryFdInfoKHR import = {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR, &dedicated,
                                    VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, dup};
  VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &import, reqs.size,
                               (uint32_t)__builtin_ctz(types)};
  result = device->dispatch_table.AllocateMemory(dev, &info, alloc, &image->owned_memory);
  if (result != VK_SUCCESS) {
    close(dup);
    return result;
  }
  return VK_SUCCESS;
}

VkResult vk_android_import_anb(vk_device *device, const VkImageCreateInfo *info, const VkAllocationCallbacks *alloc,
                               vk_image *image) {
  auto *anb = find<VkNativeBufferANDROID>(info->pNext, VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID);
  if (!anb) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  VkResult result = vk_android_import_anb_memory(device, image, anb, alloc);
  if (result != VK_SUCCESS) return result;
  VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, vk_image_to_handle(image),
                                image->owned_memory, 0};
  return device->dispatch_table.BindImageMemory2(vk_device_to_handle(device), 1, &bind);
}

// ---- acquire and release ----

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_common_AcquireImageANDROID(VkDevice _device, VkImage, int fd,
                                                                        VkSemaphore semaphore, VkFence fence) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VkResult result = VK_SUCCESS;
  int semaphore_fd = -1, fence_fd = -1;
  if (fd >= 0) {
    if (semaphore == VK_NULL_HANDLE && fence == VK_NULL_HANDLE) {
      close(fd);
      return VK_SUCCESS;
    }
    if (semaphore != VK_NULL_HANDLE && fence != VK_NULL_HANDLE) {
      semaphore_fd = fd;
      fence_fd = dup(fd);
      if (fence_fd < 0) {
        VkResult err = dup_error();
        close(fd);
        return vk_errorf(&device->base, err, "failed to dup sync file for the fence");
      }
    } else if (semaphore != VK_NULL_HANDLE) {
      semaphore_fd = fd;
    } else {
      fence_fd = fd;
    }
  }

  bool semaphore_ok = true;
  if (semaphore != VK_NULL_HANDLE) {
    VkImportSemaphoreFdInfoKHR info = {VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_FD_INFO_KHR, nullptr, semaphore,
                                       VK_SEMAPHORE_IMPORT_TEMPORARY_BIT,
                                       VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, semaphore_fd};
    result = device->dispatch_table.ImportSemaphoreFdKHR(_device, &info);
    semaphore_ok = result == VK_SUCCESS;
    if (semaphore_ok) semaphore_fd = -1; // the semaphore owns it now
  }
  if (fence != VK_NULL_HANDLE && semaphore_ok) {
    VkImportFenceFdInfoKHR info = {VK_STRUCTURE_TYPE_IMPORT_FENCE_FD_INFO_KHR, nullptr, fence,
                                   VK_FENCE_IMPORT_TEMPORARY_BIT, VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT,
                                   fence_fd};
    result = device->dispatch_table.ImportFenceFdKHR(_device, &info);
    if (result == VK_SUCCESS) fence_fd = -1;
  }
  if (semaphore_fd >= 0) close(semaphore_fd);
  if (fence_fd >= 0) close(fence_fd);
  return result;
}

static VkResult queue_signal_release(vk_device *device, VkQueue queue, VkSemaphore *release_semaphore,
                                         uint32_t wait_count, const VkSemaphore *waits, int *out_fd) {
  if (wait_count == 0) {
    *out_fd = -1;
    return VK_SUCCESS;
  }
  VkDevice dev = vk_device_to_handle(device);
  VkResult result;
  if (*release_semaphore == VK_NULL_HANDLE) {
    VkExportSemaphoreCreateInfo export_info = {VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO, nullptr,
                                               VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
    VkSemaphoreCreateInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &export_info, 0};
    result = device->dispatch_table.CreateSemaphore(dev, &info, nullptr, release_semaphore);
    if (result != VK_SUCCESS) return result;
  }

  VkSemaphoreSubmitInfo stack_waits[8];
  VkSemaphoreSubmitInfo *infos = stack_waits;
  if (wait_count > 8) {
    infos = static_cast<VkSemaphoreSubmitInfo *>(
        vk_alloc(&device->alloc, sizeof(*infos) * wait_count, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    if (!infos) return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  for (uint32_t i = 0; i < wait_count; i++)
    infos[i] = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, waits[i], 0, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, 0};
  VkSemaphoreSubmitInfo signal = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, *release_semaphore, 0,
                                  VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, 0};
  if (device->cpu_payload_copy) {
    result = vk_device_copy_semaphore_payloads(device, wait_count, infos, 1, &signal, 0, nullptr);
  } else {
    VkSubmitInfo2 submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, wait_count, infos, 0, nullptr, 1, &signal};
    result = device->dispatch_table.QueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE);
  }
  if (infos != stack_waits) vk_free(&device->alloc, infos);
  if (result != VK_SUCCESS) return result;

  VkSemaphoreGetFdInfoKHR get = {VK_STRUCTURE_TYPE_SEMAPHORE_GET_FD_INFO_KHR, nullptr, *release_semaphore,
                                 VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT};
  return device->dispatch_table.GetSemaphoreFdKHR(dev, &get, out_fd);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_common_QueueSignalReleaseImageANDROID(VkQueue _queue,
                                                                                   uint32_t wait_count,
                                                                                   const VkSemaphore *waits, VkImage,
                                                                                   int *out_fd) {
  VK_FROM_HANDLE(vk_queue, queue, _queue);
  vk_device *device = queue->base.device;
  return queue_signal_release(device, _queue, &queue->release_semaphore, wait_count, waits, out_fd);
}

// ---- hardware buffers ----

uint32_t vk_image_format_to_ahb_format(VkFormat format) {
  for (const auto &f : ahb_formats)
    if (f.vk == format) return f.ahb;
  return 0;
}

VkFormat vk_ahb_format_to_image_format(uint32_t ahb_format) {
  if (ahb_format == AHARDWAREBUFFER_FORMAT_R8G8B8X8_UNORM) return VK_FORMAT_R8G8B8A8_UNORM;
  if (ahb_format == HAL_PIXEL_FORMAT_Y8) return VK_FORMAT_R8_UNORM;
  for (const auto &f : ahb_formats)
    if (f.ahb == ahb_format) return f.vk;
  return VK_FORMAT_UNDEFINED;
}

uint64_t vk_image_usage_to_ahb_usage(uint64_t create_flags, uint64_t usage) {
  uint64_t ahb = 0;
  if (usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT))
    ahb |= AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE;
  if (usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT))
    ahb |= AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER;
  if (usage & VK_IMAGE_USAGE_STORAGE_BIT) ahb |= AHARDWAREBUFFER_USAGE_GPU_DATA_BUFFER;
  if (create_flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) ahb |= AHARDWAREBUFFER_USAGE_GPU_CUBE_MAP;
  if (create_flags & VK_IMAGE_CREATE_PROTECTED_BIT) ahb |= AHARDWAREBUFFER_USAGE_PROTECTED_CONTENT;
  if (create_flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) ahb |= AHARDWAREBUFFER_USAGE_CPU_WRITE_RARELY;
  if (!ahb) ahb = AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE;
  return ahb;
}

AHardwareBuffer *vk_alloc_ahardware_buffer(const VkMemoryAllocateInfo *info) {
  AHardwareBuffer_Desc desc = {};
  auto *dedicated = find<VkMemoryDedicatedAllocateInfo>(info->pNext, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
  if (dedicated && dedicated->image != VK_NULL_HANDLE) {
    VK_FROM_HANDLE(vk_image, image, dedicated->image);
    if (!image->ahb_format) return nullptr;
    desc.format = image->ahb_format;
    desc.width = image->extent.width;
    desc.height = image->extent.height;
    desc.layers = image->array_layers;
    desc.usage = vk_image_usage_to_ahb_usage(image->create_flags, image->usage) |
                 compression_usage(image->compression_flags, (VkFormat)image->format);
  } else {
    desc.format = AHARDWAREBUFFER_FORMAT_BLOB;
    desc.width = (uint32_t)info->allocationSize;
    desc.height = 1;
    desc.layers = 1;
    desc.usage = AHARDWAREBUFFER_USAGE_GPU_DATA_BUFFER | AHARDWAREBUFFER_USAGE_CPU_READ_OFTEN |
                 AHARDWAREBUFFER_USAGE_CPU_WRITE_OFTEN;
  }
  AHardwareBuffer *buffer = nullptr;
  if (AHardwareBuffer_allocate(&desc, &buffer) != 0) return nullptr;
  return buffer;
}

static VkFormat external_drm_format(uint32_t fourcc) {
  switch (fourcc) {
  case DRM_FORMAT_P010: return VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16;
  case DRM_FORMAT_NV12: return VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  case DRM_FORMAT_YVU420: return VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;
  case DRM_FORMAT_XBGR8888: return VK_FORMAT_R8G8B8A8_UNORM;
  default: return VK_FORMAT_UNDEFINED;
  }
}

// RGBA8 resolves formats whose green channel is 8 bits; wider ones need 16.
static VkFormat resolve_format(VkFormat external) {
  enum pipe_format p = vk_format_to_pipe_format(external);
  if (p != PIPE_FORMAT_NONE) {
    const util_format_description_record *d = util_format_description(p);
    if ((d->colorspace == UTIL_FORMAT_COLORSPACE_RGB || d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB) &&
        d->swizzle[1] <= PIPE_SWIZZLE_W && d->channel[d->swizzle[1]].size == 8)
      return VK_FORMAT_R8G8B8A8_UNORM;
  }
  return VK_FORMAT_R16G16B16A16_UNORM;
}

static VkResult ahb_format_properties(vk_device *device, const AHardwareBuffer *buffer,
                                      VkAndroidHardwareBufferFormatProperties2ANDROID *p) {
  AHardwareBuffer_Desc desc;
  AHardwareBuffer_describe(buffer, &desc);
  const uint64_t gpu_usage = AHARDWAREBUFFER_USAGE_GPU_SAMPLED_IMAGE | AHARDWAREBUFFER_USAGE_GPU_FRAMEBUFFER |
                             AHARDWAREBUFFER_USAGE_GPU_DATA_BUFFER;
  if (!(desc.usage & gpu_usage) || desc.layers > 1) return VK_ERROR_INVALID_EXTERNAL_HANDLE;

  p->samplerYcbcrConversionComponents = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                         VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  p->suggestedYcbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_RGB_IDENTITY;
  p->suggestedYcbcrRange = VK_SAMPLER_YCBCR_RANGE_ITU_FULL;
  p->suggestedXChromaOffset = VK_CHROMA_LOCATION_MIDPOINT;
  p->suggestedYChromaOffset = VK_CHROMA_LOCATION_MIDPOINT;

  VkFormat format = vk_ahb_format_to_image_format(desc.format);
  VkFormat external = format;
  p->format = format;
  if (format == VK_FORMAT_UNDEFINED) {
    u_gralloc *gralloc = vk_android_get_ugralloc();
    u_gralloc_buffer_handle hnd = {AHardwareBuffer_getNativeHandle(buffer), (int)desc.format, (int)desc.stride};
    u_gralloc_buffer_basic_info info;
    if (!gralloc || u_gralloc_get_buffer_basic_info(gralloc, &hnd, &info) != 0) {
      zuna_loge("Failed to get u_gralloc_buffer_basic_info");
      return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    external = external_drm_format(info.drm_fourcc);
    if (external == VK_FORMAT_UNDEFINED) {
      zuna_loge("Unsupported external DRM format: %d", (int)info.drm_fourcc);
      return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    u_gralloc_buffer_color_info color;
    if (u_gralloc_get_buffer_color_info(gralloc, &hnd, &color) != 0) {
      zuna_loge("Failed to get u_gralloc_buffer_color_info");
      return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    switch (color.yuv_color_space) {
    case U_GRALLOC_ITU_REC601: p->suggestedYcbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_601; break;
    case U_GRALLOC_ITU_REC709: p->suggestedYcbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_709; break;
    case U_GRALLOC_ITU_REC2020: p->suggestedYcbcrModel = VK_SAMPLER_YCBCR_MODEL_CONVERSION_YCBCR_2020; break;
    default: break;
    }
    p->suggestedYcbcrRange = color.sample_range == U_GRALLOC_YUV_NARROW_RANGE ? VK_SAMPLER_YCBCR_RANGE_ITU_NARROW
                                                                              : VK_SAMPLER_YCBCR_RANGE_ITU_FULL;
    p->suggestedXChromaOffset = color.horizontal_siting == U_GRALLOC_CHROMA_SITING_0_5
                                    ? VK_CHROMA_LOCATION_MIDPOINT
                                    : VK_CHROMA_LOCATION_COSITED_EVEN;
    p->suggestedYChromaOffset = color.vertical_siting == U_GRALLOC_CHROMA_SITING_0_5
                                    ? VK_CHROMA_LOCATION_MIDPOINT
                                    : VK_CHROMA_LOCATION_COSITED_EVEN;
  }
  p->externalFormat = (uint64_t)external;

  VkFormatProperties2 fp = {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, nullptr, {}};
  device->physical->dispatch_table.GetPhysicalDeviceFormatProperties2(
      vk_physical_device_to_handle(device->physical), external, &fp);
  p->formatFeatures = fp.formatProperties.optimalTilingFeatures | VK_FORMAT_FEATURE_2_MIDPOINT_CHROMA_SAMPLES_BIT;
  return VK_SUCCESS;
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetAndroidHardwareBufferPropertiesANDROID(
    VkDevice _device, const struct AHardwareBuffer *buffer, VkAndroidHardwareBufferPropertiesANDROID *props) {
  VK_FROM_HANDLE(vk_device, device, _device);
  auto *fp1 = find_out<VkAndroidHardwareBufferFormatPropertiesANDROID>(
      props->pNext, VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_FORMAT_PROPERTIES_ANDROID);
  auto *fp2 = find_out<VkAndroidHardwareBufferFormatProperties2ANDROID>(
      props->pNext, VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_FORMAT_PROPERTIES_2_ANDROID);
  auto *resolve = find_out<VkAndroidHardwareBufferFormatResolvePropertiesANDROID>(
      props->pNext, VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_FORMAT_RESOLVE_PROPERTIES_ANDROID);

  if (fp1 || fp2 || resolve) {
    VkAndroidHardwareBufferFormatProperties2ANDROID local = {};
    VkAndroidHardwareBufferFormatProperties2ANDROID *p = fp2 ? fp2 : &local;
    VkResult result = ahb_format_properties(device, buffer, p);
    if (result != VK_SUCCESS) return result;
    if (resolve) {
      if (device->enabled_extensions.ANDROID_external_format_resolve) {
        resolve->colorAttachmentFormat = resolve_format((VkFormat)p->externalFormat);
        p->formatFeatures |= VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT;
      } else {
        resolve->colorAttachmentFormat = VK_FORMAT_UNDEFINED;
      }
    }
    if (fp1) {
      fp1->format = p->format;
      fp1->externalFormat = p->externalFormat;
      fp1->formatFeatures = (VkFormatFeatureFlags)(p->formatFeatures & 0x7fffffff);
      fp1->samplerYcbcrConversionComponents = p->samplerYcbcrConversionComponents;
      fp1->suggestedYcbcrModel = p->suggestedYcbcrModel;
      fp1->suggestedYcbcrRange = p->suggestedYcbcrRange;
      fp1->suggestedXChromaOffset = p->suggestedXChromaOffset;
      fp1->suggestedYChromaOffset = p->suggestedYChromaOffset;
    }
  }

  const native_handle_t *handle = AHardwareBuffer_getNativeHandle(buffer);
  if (!handle || handle->numFds < 1) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  int fd = handle->data[0];
  // The buffer's size is its end offset; the descriptor is shared with the
  // buffer's owner, so its position is put back.
  off_t pos = lseek(fd, 0, SEEK_CUR);
  off_t size = lseek(fd, 0, SEEK_END);
  if (pos >= 0) lseek(fd, pos, SEEK_SET);
  props->allocationSize = size < 0 ? 0 : (VkDeviceSize)size;
  VkMemoryFdPropertiesKHR fd_props = {VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR, nullptr, 0};
  VkResult result = device->dispatch_table.GetMemoryFdPropertiesKHR(
      _device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, fd, &fd_props);
  if (result == VK_SUCCESS) props->memoryTypeBits = fd_props.memoryTypeBits;
  return result;
}

VkResult vk_android_get_ahb_image_properties(vk_physical_device *pdevice, const VkPhysicalDeviceImageFormatInfo2 *info,
                                             VkImageFormatProperties2 *props) {
  if (info->type != VK_IMAGE_TYPE_2D)
    return vk_errorf(&pdevice->base, VK_ERROR_FORMAT_NOT_SUPPORTED, "type (%u) unsupported for AHB", info->type);
  uint32_t ahb_format = vk_image_format_to_ahb_format(info->format);
  uint64_t ahb_usage = vk_image_usage_to_ahb_usage(info->flags, info->usage);
  AHardwareBuffer_Desc desc = {16, 16, 1, ahb_format, ahb_usage, 0, 0, 0};
  if (!ahb_format || !AHardwareBuffer_isSupported(&desc))
    return vk_errorf(&pdevice->base, VK_ERROR_FORMAT_NOT_SUPPORTED,
                     "format (%u) flags (0x%x) usage (0x%x) unsupported for AHB", info->format, info->flags,
                     info->usage);

  if (auto *ext = find_out<VkExternalImageFormatProperties>(props->pNext,
                                                            VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES)) {
    ext->externalMemoryProperties = {VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT |
                                         VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT |
                                         VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT,
                                     VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID,
                                     VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID};
  }
  if (auto *usage = find_out<VkAndroidHardwareBufferUsageANDROID>(
          props->pNext, VK_STRUCTURE_TYPE_ANDROID_HARDWARE_BUFFER_USAGE_ANDROID)) {
    auto *f2 =
        find<VkImageCreateFlags2CreateInfoKHR>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_CREATE_FLAGS_2_CREATE_INFO_KHR);
    auto *u2 =
        find<VkImageUsageFlags2CreateInfoKHR>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_USAGE_FLAGS_2_CREATE_INFO_KHR);
    auto *cc = find<VkImageCompressionControlEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT);
    usage->androidHardwareBufferUsage =
        vk_image_usage_to_ahb_usage(f2 ? f2->flags : info->flags, u2 ? u2->usage : info->usage) |
        compression_usage(cc ? cc->flags : 0, info->format);
  }
  return VK_SUCCESS;
}

void vk_android_get_ahb_buffer_properties(vk_physical_device *, const VkPhysicalDeviceExternalBufferInfo *,
                                          VkExternalBufferProperties *props) {
  props->externalMemoryProperties = {
      VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT,
      VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID,
      VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID};
}

bool vk_android_rp_attachment_has_external_format(const VkAttachmentDescription2 *desc) {
  return desc->format == VK_FORMAT_UNDEFINED &&
         vk_find_struct_const(desc->pNext, VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID) != nullptr;
}

// ---- deferred images ----

VkResult vk_android_init_deferred_image(vk_device *device, vk_image *image, const VkImageCreateInfo *info,
                                        const VkAllocationCallbacks *alloc) {
  auto *list = find<VkImageFormatListCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
  auto *cc = find<VkImageCompressionControlEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT);
  uint32_t qf_count = info->sharingMode == VK_SHARING_MODE_CONCURRENT ? info->queueFamilyIndexCount : 0;
  uint32_t view_count = list ? list->viewFormatCount : 0;
  bool explicit_rate = cc && (cc->flags & VK_IMAGE_COMPRESSION_FIXED_RATE_EXPLICIT_EXT);
  uint32_t rate_count = explicit_rate ? cc->compressionControlPlaneCount : 0;

  struct head {
    VkImageCreateInfo create;
    VkImageFormatListCreateInfo list;
    VkImageStencilUsageCreateInfo stencil;
    VkImageCompressionControlEXT compression;
  };
  size_t size = sizeof(head) + sizeof(uint32_t) * (size_t)qf_count + sizeof(VkFormat) * (size_t)view_count +
                sizeof(VkImageCompressionFixedRateFlagsEXT) * (size_t)rate_count;
  auto *h = static_cast<head *>(vk_zalloc2(&device->alloc, alloc, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!h) return VK_ERROR_OUT_OF_HOST_MEMORY;
  auto *qfs = reinterpret_cast<uint32_t *>(h + 1);
  auto *views = reinterpret_cast<VkFormat *>(qfs + qf_count);
  auto *rates = reinterpret_cast<VkImageCompressionFixedRateFlagsEXT *>(views + view_count);

  h->create = *info;
  h->create.pNext = nullptr;
  h->create.format = (VkFormat)image->format;
  h->create.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  image->tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  if (qf_count) {
    memcpy(qfs, info->pQueueFamilyIndices, sizeof(uint32_t) * qf_count);
    h->create.pQueueFamilyIndices = qfs;
  } else {
    h->create.queueFamilyIndexCount = 0;
    h->create.pQueueFamilyIndices = nullptr;
  }

  const void **tail = &h->create.pNext;
  auto append = [&tail](auto *s) {
    *tail = s;
    tail = const_cast<const void **>(&s->pNext);
  };
  h->list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
  if (view_count) {
    memcpy(views, list->pViewFormats, sizeof(VkFormat) * view_count);
    h->list.viewFormatCount = view_count;
    h->list.pViewFormats = views;
    append(&h->list);
  } else if (image->create_flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) {
    h->list.viewFormatCount = 1;
    h->list.pViewFormats = &h->create.format;
    append(&h->list);
  }
  if (image->stencil_usage) {
    h->stencil.sType = VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO;
    h->stencil.stencilUsage = (VkImageUsageFlags)image->stencil_usage;
    append(&h->stencil);
  }
  if (cc) {
    h->compression = *cc;
    h->compression.pNext = nullptr;
    if (explicit_rate && rate_count && cc->pFixedRateFlags) {
      memcpy(rates, cc->pFixedRateFlags, sizeof(*rates) * rate_count);
      h->compression.pFixedRateFlags = rates;
    } else {
      h->compression.compressionControlPlaneCount = 0;
      h->compression.pFixedRateFlags = nullptr;
    }
    append(&h->compression);
  }
  image->deferred_create_info = &h->create;
  return VK_SUCCESS;
}
