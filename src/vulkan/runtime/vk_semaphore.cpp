/*
 * Builds Vulkan semaphores on top of vk_sync. Creation picks the first of the physical device's
 * sync types that has the needed features and external handles, and places its payload inside the
 * semaphore object. Counter reads, waits and signals act on the active payload, which is the
 * temporary one while it exists and the permanent one otherwise. Import and export hand both
 * payloads to the vk_sync helpers. The property query goes through the same type selection as
 * creation, so the two agree for a given handle type.
 */
#include "vulkan/runtime/vk_semaphore.h"

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_util.h"

// Turns the hooks a sync type provides into Vulkan handle bits, a null hook meaning that the
// handle is not supported.
static VkExternalSemaphoreHandleTypeFlags semaphore_import_types(const vk_sync_type *type, VkSemaphoreType s) {
  VkExternalSemaphoreHandleTypeFlags types = 0;
  if (type->import_opaque_fd) types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
  if (s == VK_SEMAPHORE_TYPE_BINARY && type->export_sync_file)
    types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT;
  if (type->import_win32_handle) {
    types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT;
    // A D3D12 fence holds a 64-bit counter, so the bit needs a type with timeline support as well
    // as the Win32 hook.
    if (type->features & VK_SYNC_FEATURE_TIMELINE) types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT;
  }
  return types;
}

// The export counterpart of semaphore_import_types; callers intersect the two when a handle has to
// work both ways.
static VkExternalSemaphoreHandleTypeFlags semaphore_export_types(const vk_sync_type *type, VkSemaphoreType s) {
  VkExternalSemaphoreHandleTypeFlags types = 0;
  if (type->export_opaque_fd) types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
  // A sync file only says signalled or not and has no counter value, so a timeline semaphore never
  // offers it.
  if (s == VK_SEMAPHORE_TYPE_BINARY && type->export_sync_file)
    types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT;
  if (type->export_win32_handle) {
    types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT;
    if (type->features & VK_SYNC_FEATURE_TIMELINE) types |= VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT;
  }
  return types;
}

// The order of `types` is the order of preference: the first entry that meets all conditions is
// returned, and later ones are not compared with it. Returns null if none fits.
const vk_sync_type *get_semaphore_sync_type(const vk_sync_type *const *types, VkSemaphoreType semaphore_type,
                                            VkExternalSemaphoreHandleTypeFlags handle_types) {
  // Timelines need CPU waits because vkWaitSemaphores waits for them on the host; binary
  // semaphores are waited on by queues, so a GPU wait is enough.
  const uint32_t needed = semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE
                              ? VK_SYNC_FEATURE_TIMELINE | VK_SYNC_FEATURE_GPU_WAIT | VK_SYNC_FEATURE_CPU_WAIT
                              : VK_SYNC_FEATURE_BINARY | VK_SYNC_FEATURE_GPU_WAIT;
  if (!types) return nullptr;
  for (; *types; types++) {
    if (((*types)->features & needed) != needed) continue;
    // A handle type counts only if the sync type can both import and export it.
    VkExternalSemaphoreHandleTypeFlags supported =
        semaphore_import_types(*types, semaphore_type) & semaphore_export_types(*types, semaphore_type);
    // All requested bits must be present. Asking for opaque fd and sync fd (0x1 | 0x10 = 0x11)
    // skips a type that offers only 0x1. With no handle types requested, the features alone
    // decide.
    if ((supported & handle_types) == handle_types) return *types;
  }
  return nullptr;
}

// Without a type structure in the chain the semaphore is binary with value 0, which is Vulkan's
// default. `initial_value` may be null for callers that need only the type, such as the property
// query.
static VkSemaphoreType semaphore_type_of(const void *chain, uint64_t *initial_value) {
  const auto *info = static_cast<const VkSemaphoreTypeCreateInfo *>(
      vk_find_struct_const(chain, VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO));
  if (initial_value) *initial_value = info ? info->initialValue : 0;
  return info ? info->semaphoreType : VK_SEMAPHORE_TYPE_BINARY;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateSemaphore(VkDevice _device, const VkSemaphoreCreateInfo *info,
                                                         const VkAllocationCallbacks *alloc, VkSemaphore *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  uint64_t initial_value;
  VkSemaphoreType semaphore_type = semaphore_type_of(info->pNext, &initial_value);
  const auto *export_info = static_cast<const VkExportSemaphoreCreateInfo *>(
      vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO));
  VkExternalSemaphoreHandleTypeFlags handle_types = export_info ? export_info->handleTypes : 0;

  const vk_sync_type *type =
      get_semaphore_sync_type(device->physical->supported_sync_types, semaphore_type, handle_types);
  // Also reached with no external handles requested, if no sync type has the needed features.
  if (!type)
    return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE,
                     "Combination of external handle types is unsupported for VkSemaphore creation.");
  // `permanent` is both the last member and the start of the chosen type's own struct, so the two
  // overlap. Measuring from its offset avoids counting the vk_sync part twice; it also means that
  // sizeof(vk_semaphore) is not the size of the object.
  size_t size = offsetof(vk_semaphore, permanent) + type->size;
  auto *semaphore = static_cast<vk_semaphore *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_SEMAPHORE));
  if (!semaphore) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  semaphore->semaphore_type = semaphore_type;
  // Sharing has to be known when the payload is made, so any requested export handle marks it
  // shareable.
  uint32_t flags = (semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE ? VK_SYNC_IS_TIMELINE : 0) |
                   (handle_types ? VK_SYNC_IS_SHAREABLE : 0);
  VkResult result = vk_sync_init(device, &semaphore->permanent, type, flags, initial_value);
  if (result != VK_SUCCESS) {
    // The payload was never set up, so only the memory is released, without vk_sync_finish.
    vk_object_free(device, alloc, semaphore);
    return result;
  }
  *out = vk_semaphore_to_handle(semaphore);
  return VK_SUCCESS;
}

// Drops a temporary import, after which the permanent payload is active again. Harmless to repeat,
// because the pointer is cleared.
void vk_semaphore_reset_temporary(vk_device *device, vk_semaphore *semaphore) {
  if (!semaphore->temporary) return;
  vk_sync_destroy(device, semaphore->temporary);
  semaphore->temporary = nullptr;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroySemaphore(VkDevice _device, VkSemaphore _semaphore,
                                                      const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_semaphore, semaphore, _semaphore);
  if (!semaphore) return;
  // The temporary payload is an object of its own and is destroyed; the permanent one is part of
  // the semaphore's memory, so it is only finished, and that has to happen before the memory is
  // freed.
  vk_semaphore_reset_temporary(device, semaphore);
  vk_sync_finish(device, &semaphore->permanent);
  vk_object_free(device, alloc, semaphore);
}

// Answers for one handle type by choosing a sync type just as vk_common_CreateSemaphore would,
// then reporting what that type can do.
VKAPI_ATTR void VKAPI_CALL vk_common_GetPhysicalDeviceExternalSemaphoreProperties(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceExternalSemaphoreInfo *info,
    VkExternalSemaphoreProperties *props) {
  VK_FROM_HANDLE(vk_physical_device, pdevice, physicalDevice);
  VkExternalSemaphoreHandleTypeFlagBits t = info->handleType;
  VkSemaphoreType s = semaphore_type_of(info->pNext, nullptr);
  const vk_sync_type *const *types = pdevice->supported_sync_types;
  const vk_sync_type *type = get_semaphore_sync_type(types, s, t);
  // Cleared before the early return, so an unsupported handle type reads as having no features.
  props->exportFromImportedHandleTypes = 0;
  props->compatibleHandleTypes = 0;
  props->externalSemaphoreFeatures = 0;
  if (!type) return;
  VkExternalSemaphoreHandleTypeFlags import = semaphore_import_types(type, s), exp = semaphore_export_types(type, s);
  const VkExternalSemaphoreHandleTypeFlagBits others[] = {VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT,
                                                          VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT};
  // An opaque handle can be exchanged only between semaphores of the same sync type. If asking for
  // the opaque handle alone would select a different type, its bit is dropped. For example, when a
  // sync fd query selects the second type in the list but an opaque fd query selects the first,
  // opaque fd is not reported as compatible.
  for (VkExternalSemaphoreHandleTypeFlagBits other : others) {
    if (t != other && get_semaphore_sync_type(types, s, other) != type) {
      import &= ~other;
      exp &= ~other;
    }
  }
  props->exportFromImportedHandleTypes = exp;
  // Compatible handles must survive in both directions, hence the intersection.
  props->compatibleHandleTypes = import & exp;
  if (exp & t) props->externalSemaphoreFeatures |= VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT;
  if (import & t) props->externalSemaphoreFeatures |= VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetSemaphoreCounterValue(VkDevice _device, VkSemaphore _semaphore,
                                                                  uint64_t *value) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_semaphore, semaphore, _semaphore);
  // Checked first, so a lost device is reported instead of a counter that may never advance.
  if (vk_device_is_lost(device)) return VK_ERROR_DEVICE_LOST;
  return vk_sync_get_value(device, vk_semaphore_get_active_sync(semaphore), value);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_WaitSemaphores(VkDevice _device, const VkSemaphoreWaitInfo *info,
                                                        uint64_t timeout) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // Called back with an index to build each wait entry on demand, so no array is allocated.
  // `objects` is the `info` pointer given as the last argument below, which ties the cast here to
  // that argument.
  auto sync_of = [](const void *objects, uint32_t i) -> struct vk_sync_wait {
    const auto *wi = static_cast<const VkSemaphoreWaitInfo *>(objects);
    vk_semaphore *semaphore = vk_semaphore_from_handle(wi->pSemaphores[i]);
    struct vk_sync_wait w = {vk_semaphore_get_active_sync(semaphore), ~0ull, wi->pValues[i]};
    return w;
  };
  // Without the ANY flag the wait ends only once every semaphore has reached its value.
  uint32_t flags = (info->flags & VK_SEMAPHORE_WAIT_ANY_BIT) ? VK_SYNC_WAIT_ANY : VK_SYNC_WAIT_COMPLETE;
  return vk_sync_wait_objects(device, info->semaphoreCount, flags, timeout, sync_of, info);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_SignalSemaphore(VkDevice _device, const VkSemaphoreSignalInfo *info) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_semaphore, semaphore, info->semaphore);
  if (vk_device_is_lost(device)) return VK_ERROR_DEVICE_LOST;
  // A timeline may only move to a greater value, and it starts at 0 or above, so signalling 0 can
  // never be valid. It is treated as a device loss.
  if (info->value == 0) return vk_device_set_lost(device, "Tried to signal a timeline with value 0");
  VkResult result = vk_sync_signal(device, vk_semaphore_get_active_sync(semaphore), info->value);
  // The flush below must not run after a failed signal, since the value it would release work for
  // was not reached.
  if (result != VK_SUCCESS) return result;
  // Submissions held back for this value may go now.
  if (device->submit_mode == VK_QUEUE_SUBMIT_MODE_DEFERRED) return vk_device_flush(device);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_ImportSemaphoreFdKHR(VkDevice _device,
                                                              const VkImportSemaphoreFdInfoKHR *info) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_semaphore, semaphore, info->semaphore);
  if (info->handleType != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT &&
      info->handleType != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT)
    return vk_error(semaphore, VK_ERROR_INVALID_EXTERNAL_HANDLE);
  // Stays null for a permanent import; only a temporary import needs a type for a new payload.
  const vk_sync_type *temporary_type = nullptr;
  if (info->flags & VK_SEMAPHORE_IMPORT_TEMPORARY_BIT) {
    // Vulkan allows temporary imports for binary semaphores only.
    if (semaphore->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE)
      return vk_errorf(semaphore, VK_ERROR_UNKNOWN, "Cannot temporarily import into a timeline semaphore");
    // Chosen from the handle alone, so it may differ from the permanent payload's type. That works
    // because the temporary payload is reached by pointer and is not embedded.
    temporary_type =
        get_semaphore_sync_type(device->physical->supported_sync_types, VK_SEMAPHORE_TYPE_BINARY, info->handleType);
    // No type takes this handle: refuse it rather than guess.
    if (!temporary_type) return vk_error(semaphore, VK_ERROR_INVALID_EXTERNAL_HANDLE);
  }
  return vk_sync_import_payload(device, &semaphore->permanent, &semaphore->temporary, temporary_type,
                                info->handleType == VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_SYNC_FD_BIT, info->fd);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetSemaphoreFdKHR(VkDevice _device, const VkSemaphoreGetFdInfoKHR *info,
                                                           int *fd) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_semaphore, semaphore, info->semaphore);
  // Anything other than an opaque fd is handled as a sync file.
  bool sync_file = info->handleType != VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
  // A sync file could not carry the timeline's value, so this is refused before any payload is
  // touched.
  if (sync_file && semaphore->semaphore_type == VK_SEMAPHORE_TYPE_TIMELINE)
    return vk_errorf(semaphore, VK_ERROR_INVALID_EXTERNAL_HANDLE, "Cannot export a timeline semaphore as SYNC_FD");
  return vk_sync_export_payload(device, &semaphore->permanent, &semaphore->temporary, sync_file, fd);
}
