// Buffers, their memory requirements, external-memory properties and
// capture data, and texel-buffer views.
#include "zelphi/vulkan/ko_buffer.h"

#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_rmv.h"

namespace {

// Names the buffer as the object concerned, so debug-utils listeners can tie the range to it. It
// only reports and changes no mapping.
void report(ko_device *device, ko_buffer *buffer, uint64_t addr, uint64_t size, VkDeviceAddressBindingTypeEXT type) {
  vk_address_binding_report(&device->instance->vk, &buffer->vk.base, addr, size, type);
}

} // namespace

// This picks the replay address and the flags; ko_sparse_vma_init does the reservation and its
// result is returned unchanged. On failure the caller must dispose of its own object, as
// ko_CreateBuffer does.
VkResult ko_sparse_reserve(ko_device *device, vk_object_base *owner, const void *chain, bool replayable,
                           uint64_t capture_address, bool residency, uint64_t size, ko_sparse_vma *vma,
                           uint64_t *iova) {
  // A nonzero capture address wins. The chain is searched only when it is zero, so zero always
  // means that no address was given.
  uint64_t replay = capture_address;
  if (!replay) {
    // The opaque data is read as one 64-bit address, the form
    // ko_GetBufferOpaqueCaptureDescriptorDataEXT writes. The copy avoids assuming that the
    // application's pointer is aligned.
    if (const auto *d = vk_find_in<VkOpaqueCaptureDescriptorDataCreateInfoEXT>(
            chain, VK_STRUCTURE_TYPE_OPAQUE_CAPTURE_DESCRIPTOR_DATA_CREATE_INFO_EXT);
        d && d->opaqueCaptureDescriptorData)
      memcpy(&replay, d->opaqueCaptureDescriptorData, sizeof(replay));
  }
  // A replay address forces the replayable flag even if the caller did not ask for it:
  // `replayable` false with address 0x100000 still sets it. With neither, the flags start at 0.
  uint32_t flags = replayable || replay ? uint32_t(KO_SPARSE_VMA_REPLAYABLE) : 0;
  // Vulkan lets a residency resource be used while parts of it have no memory bound, so such a
  // range asks for the extra mapping flag.
  if (residency) flags |= KO_SPARSE_VMA_MAP_ZERO;
  return ko_sparse_vma_init(device, owner, vma, iova, ko_sparse_vma_flags(flags), size, replay);
}

// Only a sparse-binding buffer gets its address here; any other buffer waits for
// ko_BindBufferMemory2. The output handle is written only on success.
VKAPI_ATTR VkResult VKAPI_CALL ko_CreateBuffer(VkDevice _device, const VkBufferCreateInfo *info,
                                               const VkAllocationCallbacks *alloc, VkBuffer *out) {
  auto *device = ko_device_from_handle(_device);
  auto *buffer = static_cast<ko_buffer *>(vk_buffer_create(&device->vk, info, alloc, sizeof(ko_buffer)));
  if (!buffer) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);

  if (info->flags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT) {
    const auto *a = vk_find_in<VkBufferOpaqueCaptureAddressCreateInfo>(
        info->pNext, VK_STRUCTURE_TYPE_BUFFER_OPAQUE_CAPTURE_ADDRESS_CREATE_INFO);
    // Either capture-replay create flag counts as a request for a replayable range, because the
    // masked value is converted to bool.
    const VkResult r = ko_sparse_reserve(
        device, &buffer->vk.base, info->pNext,
        info->flags & (VK_BUFFER_CREATE_DEVICE_ADDRESS_CAPTURE_REPLAY_BIT |
                       VK_BUFFER_CREATE_DESCRIPTOR_BUFFER_CAPTURE_REPLAY_BIT_EXT),
        a ? a->opaqueCaptureAddress : 0, info->flags & VK_BUFFER_CREATE_SPARSE_RESIDENCY_BIT, info->size,
        &buffer->vma, &buffer->iova);
    // Nothing has been reported or logged yet, so destroying the object is all the cleanup this
    // path needs.
    if (r != VK_SUCCESS) {
      vk_buffer_destroy(&device->vk, alloc, &buffer->vk);
      return r;
    }
    // A sparse buffer's address is fixed for its lifetime, so the whole range is reported as bound
    // now, before any memory is attached to its pages.
    buffer->vk.device_address = buffer->iova;
    report(device, buffer, buffer->iova, info->size, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  }
  if (ko_rmv_enabled(device)) ko_rmv_log_buffer_create(device, buffer);
  *out = ko_buffer_to_handle(buffer);
  return VK_SUCCESS;
}

// Undoes whichever way the buffer got its address. A sparse range belongs to the buffer and is
// released here; bound memory belongs to its own object and is only reported.
VKAPI_ATTR void VKAPI_CALL ko_DestroyBuffer(VkDevice _device, VkBuffer _buffer, const VkAllocationCallbacks *alloc) {
  auto *device = ko_device_from_handle(_device);
  auto *buffer = ko_buffer_from_handle(_buffer);
  if (!buffer) return;
  // Logging has to come before the destruction below, since it reads the buffer.
  if (ko_rmv_enabled(device)) ko_rmv_log_buffer_destroy(device, buffer);
  // The create flag decides, not the address, because both kinds of buffer can have a nonzero one.
  // The other branch relies on `iova` staying zero until a bind, so a buffer that was never bound
  // reports nothing.
  if (buffer->vk.create_flags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT) {
    // The report comes first, while the range is still reserved.
    report(device, buffer, buffer->iova, buffer->vk.size, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
    ko_sparse_vma_finish(device, &buffer->vma);
  } else if (buffer->iova) {
    report(device, buffer, buffer->iova, buffer->bound_size, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
  }
  vk_buffer_destroy(&device->vk, alloc, &buffer->vk);
}

// Gives each non-sparse buffer its address from the memory object plus the offset. No step here
// returns an error, so the result is always success.
VKAPI_ATTR VkResult VKAPI_CALL ko_BindBufferMemory2(VkDevice _device, uint32_t count,
                                                    const VkBindBufferMemoryInfo *infos) {
  auto *device = ko_device_from_handle(_device);
  for (uint32_t i = 0; i < count; i++) {
    auto *buffer = ko_buffer_from_handle(infos[i].buffer);
    auto *mem = ko_device_memory_from_handle(infos[i].memory);
    // The per-bind status can be written up front for the same reason: nothing later in the
    // iteration can fail.
    if (const auto *s = vk_find_in<VkBindMemoryStatus>(infos[i].pNext, VK_STRUCTURE_TYPE_BIND_MEMORY_STATUS))
      *s->pResult = VK_SUCCESS;
    ko_bo *bo = mem->bo;
    // Such memory has an address range but no buffer object, so `buffer->bo` is not set on this
    // path and later code must not count on it.
    if (!bo && mem->lazy) {
      // Lazily backed memory: the reserved range is the address.
      buffer->iova = mem->iova + infos[i].memoryOffset;
      buffer->bound_size = mem->size;
    } else {
      // A buffer object at 0x10000 with memoryOffset 0x400 gives the address 0x10400. `bound_size`
      // is the size of the whole buffer object, not of this buffer.
      buffer->bo = bo;
      buffer->iova = bo->iova + infos[i].memoryOffset;
      buffer->bound_size = bo->size;
      // Descriptor buffers hold descriptors written by the application, so their backing is marked
      // for dumping. The mark covers the whole buffer object, including other resources placed in
      // it.
      if (buffer->vk.usage & (VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT |
                              VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT))
        ko_bo_allow_dump(device, bo);
    }
    // Both fields must agree, as they do for sparse buffers in ko_CreateBuffer.
    buffer->vk.device_address = buffer->iova;
    if (ko_rmv_enabled(device)) ko_rmv_log_buffer_bind(device, buffer);
    // Taking the offset off again gives the start of the memory, 0x10400 - 0x400 = 0x10000, which
    // pairs with `bound_size` to describe the full allocation.
    report(device, buffer, buffer->iova - infos[i].memoryOffset, buffer->bound_size,
           VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  }
  return VK_SUCCESS;
}

// Works from the create info alone, so no buffer object has to exist.
VKAPI_ATTR void VKAPI_CALL ko_GetDeviceBufferMemoryRequirements(VkDevice _device,
                                                                const VkDeviceBufferMemoryRequirements *info,
                                                                VkMemoryRequirements2 *reqs) {
  auto *device = ko_device_from_handle(_device);
  // Sparse memory is bound page by page, so those buffers need page alignment. The mask arithmetic
  // below needs a power of two.
  const uint64_t alignment =
      info->pCreateInfo->flags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT ? ko_page_size() : 64;
  const uint64_t size = info->pCreateInfo->size;
  // Rounds up: size 100 with alignment 64 gives 163 & ~63 = 128. For a size near the 64-bit limit
  // the sum wraps to a small value, and the comparison below then returns the size unrounded.
  const uint64_t aligned = (size + alignment - 1) & ~(alignment - 1);
  reqs->memoryRequirements = {aligned < size ? size : aligned, alignment,
                              (1u << device->physical_device->host_visible_memory_type_count) - 1};
  // Only the dedicated-allocation structure is filled in; other chained structures are left
  // untouched.
  for (auto *s = static_cast<VkBaseOutStructure *>(reqs->pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS) {
      auto *d = reinterpret_cast<VkMemoryDedicatedRequirements *>(s);
      d->prefersDedicatedAllocation = d->requiresDedicatedAllocation = VK_FALSE;
    }
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceExternalBufferProperties(VkPhysicalDevice physicalDevice,
                                                                       const VkPhysicalDeviceExternalBufferInfo *info,
                                                                       VkExternalBufferProperties *props) {
  auto *pdev = ko_physical_device_from_handle(physicalDevice);
  auto &p = props->externalMemoryProperties;
  // Cleared first, so whatever the helpers leave alone reads as no supported feature.
  p = {};
  if (info->handleType == VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID)
    vk_android_get_ahb_buffer_properties(&pdev->vk, info, props);
  else
    p = ko_external_memory_properties(info->handleType, false);
}

// Only a sparse buffer's address can be asked for again at creation, so any other buffer returns
// 0, which ko_sparse_reserve takes as no address.
VKAPI_ATTR uint64_t VKAPI_CALL ko_GetBufferOpaqueCaptureAddress(VkDevice, const VkBufferDeviceAddressInfo *info) {
  auto *buffer = ko_buffer_from_handle(info->buffer);
  return buffer->vk.create_flags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT ? buffer->iova : 0;
}

// The capture data is the raw 64-bit address, so the caller's storage must hold at least eight
// bytes.
VKAPI_ATTR VkResult VKAPI_CALL ko_GetBufferOpaqueCaptureDescriptorDataEXT(VkDevice,
                                                                          const VkBufferCaptureDescriptorDataInfoEXT *info,
                                                                          void *data) {
  memcpy(data, &ko_buffer_from_handle(info->buffer)->iova, sizeof(uint64_t));
  return VK_SUCCESS;
}

namespace {

// The descriptor takes in the buffer's address as it is now, so the buffer must already have one;
// a view is not updated afterwards.
template <chip CHIP> void buffer_view_init(ko_buffer_view *view, ko_buffer *buffer) {
  static const pipe_swizzle identity[4] = {PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y, PIPE_SWIZZLE_Z, PIPE_SWIZZLE_W};
  zpl6_buffer_view_init<CHIP>(view->descriptor, vk_format_to_pipe_format(VkFormat(view->vk.format)), identity,
                              buffer->iova + view->vk.offset, uint32_t(view->vk.range), 1, ZPL_SSBO_EMULATION_NONE);
}

using buffer_view_init_fn = void (*)(ko_buffer_view *, ko_buffer *);
// Indexed by generation minus A6XX, so the entries must stay in enumerator order.
constexpr buffer_view_init_fn buffer_view_inits[3] = {buffer_view_init<A6XX>, buffer_view_init<A7XX>,
                                                      buffer_view_init<A8XX>};

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateBufferView(VkDevice _device, const VkBufferViewCreateInfo *info,
                                                   const VkAllocationCallbacks *alloc, VkBufferView *out) {
  auto *device = ko_device_from_handle(_device);
  auto *view = static_cast<ko_buffer_view *>(vk_buffer_view_create(&device->vk, info, alloc, sizeof(ko_buffer_view)));
  if (!view) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  const uint32_t c = device->physical_device->dev_info.chip;
  // A chip value outside the three generations falls back to the A6XX entry instead of indexing
  // past the table.
  buffer_view_inits[c >= A6XX && c <= A8XX ? c - A6XX : 0](view, ko_buffer_from_handle(info->buffer));
  *out = ko_buffer_view_to_handle(view);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyBufferView(VkDevice _device, VkBufferView _view,
                                                const VkAllocationCallbacks *alloc) {
  auto *view = ko_buffer_view_from_handle(_view);
  // Vulkan allows destroying a null handle, which must do nothing.
  if (!view) return;
  vk_buffer_view_destroy(&ko_device_from_handle(_device)->vk, alloc, &view->vk);
}
