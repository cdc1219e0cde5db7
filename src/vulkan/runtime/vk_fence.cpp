/*
 * Implements VkFence creation, destruction, reset, status queries, waits and file-descriptor
 * sharing on top of vk_sync objects. Creation and temporary import both choose a sync type through
 * vk_fence_sync_type, the former from the requested export handle types and the latter from the
 * handle being imported. Status and wait calls look at the active sync, which is the temporary
 * payload while one is present. Reset drops that temporary first, so the permanent payload becomes
 * active again. Import and export pass both payload slots to the vk_sync payload helpers.
 */
#include "vulkan/runtime/vk_fence.h"

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_util.h"

static VkExternalFenceHandleTypeFlags fence_import_types(const vk_sync_type *type) {
  VkExternalFenceHandleTypeFlags types = 0;
  if (type->import_opaque_fd) types |= VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
  if (type->import_sync_file) types |= VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
  return types;
}

static VkExternalFenceHandleTypeFlags fence_export_types(const vk_sync_type *type) {
  VkExternalFenceHandleTypeFlags types = 0;
  if (type->export_opaque_fd) types |= VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
  if (type->export_sync_file) types |= VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT;
  return types;
}

// Walks the null-terminated supported_sync_types in order, so the device's ordering decides which
// of several suitable types wins. A handle type counts only if the sync type can both import and
// export it. With handle_types 0 the mask test passes trivially, and the first type with the
// needed features is returned.
const vk_sync_type *vk_fence_sync_type(const vk_physical_device *pdevice, VkExternalFenceHandleTypeFlags handle_types) {
  const uint32_t needed = VK_SYNC_FEATURE_BINARY | VK_SYNC_FEATURE_CPU_WAIT | VK_SYNC_FEATURE_CPU_RESET;
  if (!pdevice->supported_sync_types) return nullptr;
  for (const vk_sync_type *const *t = pdevice->supported_sync_types; *t; t++) {
    if (((*t)->features & needed) != needed) continue;
    VkExternalFenceHandleTypeFlags supported = fence_import_types(*t) & fence_export_types(*t);
    if ((supported & handle_types) == handle_types) return *t;
  }
  return nullptr;
}

VkResult vk_fence_create(vk_device *device, const VkFenceCreateInfo *info, const VkAllocationCallbacks *alloc,
                         vk_fence **out) {
  const auto *export_info = static_cast<const VkExportFenceCreateInfo *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO));
  VkExternalFenceHandleTypeFlags handle_types = export_info ? export_info->handleTypes : 0;
  const vk_sync_type *type = vk_fence_sync_type(device->physical, handle_types);
  if (!type)
    return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE,
                     "Combination of external handle types is unsupported for VkFence creation.");
  // The chosen type's data extends past the vk_sync member, so the size is the offset of permanent
  // plus type->size, not sizeof(vk_fence). This requires permanent to stay the last member. The
  // zeroed allocation also leaves temporary null.
  size_t size = offsetof(vk_fence, permanent) + type->size;
  auto *fence = static_cast<vk_fence *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_FENCE));
  if (!fence) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // The sync is made shareable only when export handle types were requested. The last argument is
  // the initial value, 1 for a fence created signaled and 0 otherwise.
  VkResult result = vk_sync_init(device, &fence->permanent, type, handle_types ? VK_SYNC_IS_SHAREABLE : 0,
                                 (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) ? 1u : 0u);
  if (result != VK_SUCCESS) {
    // permanent was not initialized, so only the memory is released here; vk_fence_destroy would
    // also call vk_sync_finish on it.
    vk_object_free(device, alloc, fence);
    return result;
  }
  *out = fence;
  return VK_SUCCESS;
}

void vk_fence_reset_temporary(vk_device *device, vk_fence *fence) {
  if (!fence->temporary) return;
  vk_sync_destroy(device, fence->temporary);
  // Clearing the pointer makes vk_fence_get_active_sync fall back to permanent and keeps a later
  // reset or destroy from destroying the same sync twice.
  fence->temporary = nullptr;
}

void vk_fence_destroy(vk_device *device, vk_fence *fence, const VkAllocationCallbacks *alloc) {
  vk_fence_reset_temporary(device, fence);
  // permanent lives inside the fence's own allocation, so it is finished in place before that
  // memory is freed, while temporary is a separate object released by vk_sync_destroy.
  vk_sync_finish(device, &fence->permanent);
  vk_object_free(device, alloc, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateFence(VkDevice _device, const VkFenceCreateInfo *info,
                                                     const VkAllocationCallbacks *alloc, VkFence *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  vk_fence *fence;
  VkResult result = vk_fence_create(device, info, alloc, &fence);
  if (result != VK_SUCCESS) return result;
  *out = vk_fence_to_handle(fence);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyFence(VkDevice _device, VkFence _fence,
                                                  const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_fence, fence, _fence);
  // Vulkan allows VK_NULL_HANDLE here, and destroying it does nothing.
  if (fence) vk_fence_destroy(device, fence, alloc);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ResetFences(VkDevice _device, uint32_t count, const VkFence *fences) {
  VK_FROM_HANDLE(vk_device, device, _device);
  for (uint32_t i = 0; i < count; i++) {
    VK_FROM_HANDLE(vk_fence, fence, fences[i]);
    vk_fence_reset_temporary(device, fence);
    VkResult result = vk_sync_reset(device, &fence->permanent);
    // A failure ends the loop: earlier fences are already reset, this one has lost its temporary
    // payload, and later ones are untouched.
    if (result != VK_SUCCESS) return result;
  }
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetFenceStatus(VkDevice _device, VkFence _fence) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_fence, fence, _fence);
  if (vk_device_is_lost(device)) return VK_ERROR_DEVICE_LOST;
  // A timeout of zero turns the wait into a poll. Running out of time then just means the fence is
  // unsignaled, which is reported as VK_NOT_READY; other results pass through unchanged.
  VkResult result = vk_sync_wait(device, vk_fence_get_active_sync(fence), 0, VK_SYNC_WAIT_COMPLETE, 0);
  return result == VK_TIMEOUT ? VK_NOT_READY : result;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_WaitForFences(VkDevice _device, uint32_t count, const VkFence *fences,
                                                       VkBool32 wait_all, uint64_t timeout) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // Turns entry i of the opaque handle array into a wait on that fence's active sync. The lambda
  // captures nothing, so the array has to travel through the objects argument.
  auto sync_of = [](const void *objects, uint32_t i) -> struct vk_sync_wait {
    vk_fence *fence = vk_fence_from_handle(static_cast<const VkFence *>(objects)[i]);
    struct vk_sync_wait w = {vk_fence_get_active_sync(fence), ~0ull, 0};
    return w;
  };
  return vk_sync_wait_objects(device, count, wait_all ? VK_SYNC_WAIT_COMPLETE : VK_SYNC_WAIT_ANY, timeout, sync_of,
                              fences);
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceExternalFenceProperties(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalFenceInfo *info,
    VkExternalFenceProperties *props) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  VkExternalFenceHandleTypeFlagBits handle_type = info->handleType;
  const vk_sync_type *type = vk_fence_sync_type(pdevice, handle_type);
  if (!type) {
    props->exportFromImportedHandleTypes = 0;
    props->compatibleHandleTypes = 0;
    props->externalFenceFeatures = 0;
    return;
  }
  VkExternalFenceHandleTypeFlags import = fence_import_types(type), exp = fence_export_types(type);
  // An opaque fd is reported alongside another handle type only if a fence asking for opaque fds
  // alone would get the same sync type. If sync files select type A and opaque fds select type B,
  // the opaque bit is removed from both masks.
  if (handle_type != VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT &&
      vk_fence_sync_type(pdevice, VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT) != type) {
    import &= ~VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
    exp &= ~VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT;
  }
  props->exportFromImportedHandleTypes = exp;
  props->compatibleHandleTypes = import & exp;
  props->externalFenceFeatures = 0;
  if (exp & handle_type) props->externalFenceFeatures |= VK_EXTERNAL_FENCE_FEATURE_EXPORTABLE_BIT;
  if (import & handle_type) props->externalFenceFeatures |= VK_EXTERNAL_FENCE_FEATURE_IMPORTABLE_BIT;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ImportFenceFdKHR(VkDevice _device, const VkImportFenceFdInfoKHR *info) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_fence, fence, info->fence);
  if (info->handleType != VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT &&
      info->handleType != VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT)
    return vk_error(fence, VK_ERROR_INVALID_EXTERNAL_HANDLE);
  // Stays null for a permanent import, which has to use the sync type fixed when the fence was
  // created.
  const vk_sync_type *temporary_type = nullptr;
  if (info->flags & VK_FENCE_IMPORT_TEMPORARY_BIT) {
    temporary_type = vk_fence_sync_type(device->physical, info->handleType);
    // No type takes this handle: refuse it rather than guess.
    if (!temporary_type) return vk_error(fence, VK_ERROR_INVALID_EXTERNAL_HANDLE);
  }
  return vk_sync_import_payload(device, &fence->permanent, &fence->temporary, temporary_type,
                                info->handleType == VK_EXTERNAL_FENCE_HANDLE_TYPE_SYNC_FD_BIT, info->fd);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetFenceFdKHR(VkDevice _device, const VkFenceGetFdInfoKHR *info, int *fd) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_fence, fence, info->fence);
  return vk_sync_export_payload(device, &fence->permanent, &fence->temporary,
                                info->handleType != VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_FD_BIT, fd);
}
