/*
 * Builds and frees the common part of a device-memory object and answers the deferred-operation
 * commands. Creation records what the allocate info and its pNext chain ask for, then settles
 * which AHardwareBuffer, imported or newly allocated, the object holds. That one reference lives
 * until destruction, and the Android query hands out further references to the same buffer.
 * Deferred operations are bare objects with no work behind them, so their queries and joins answer
 * at once.
 */
#include "vulkan/runtime/vk_device_memory.h"

#include "android/hardware_buffer.h"
#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"

// The size is that of the caller's whole object, which must begin with vk_device_memory. The
// zeroed allocation is what makes an absent chain structure read as no flags, no import and no
// export.
void *vk_device_memory_create(vk_device *device, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *alloc,
                              size_t size) {
  auto *mem = static_cast<vk_device_memory *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_DEVICE_MEMORY));
  if (!mem) return nullptr;
  mem->allocation_size = info->allocationSize;
  mem->memory_type = info->memoryTypeIndex;
  for (auto *s = static_cast<const VkBaseInStructure *>(info->pNext); s; s = s->pNext) {
    switch (s->sType) {
    case VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO:
      mem->allocate_flags = reinterpret_cast<const VkMemoryAllocateFlagsInfo *>(s)->flags;
      break;
    case VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO:
      mem->exportable_handle_types = reinterpret_cast<const VkExportMemoryAllocateInfo *>(s)->handleTypes;
      break;
    case VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR: {
      auto *fd = reinterpret_cast<const VkImportMemoryFdInfoKHR *>(s);
      // A handle type of zero means nothing is imported. Only the type is recorded here, not the
      // descriptor.
      if (fd->handleType) mem->imported_handle_type = fd->handleType;
      break;
    }
    case VK_STRUCTURE_TYPE_IMPORT_ANDROID_HARDWARE_BUFFER_INFO_ANDROID: {
      auto *import = reinterpret_cast<const VkImportAndroidHardwareBufferInfoANDROID *>(s);
      mem->imported_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID;
      // Taking the buffer only while none is held keeps the count at one reference, matching the
      // single release in vk_device_memory_destroy.
      if (import->buffer && !mem->hardware_buffer) {
        AHardwareBuffer_acquire(import->buffer);
        mem->hardware_buffer = import->buffer;
      }
      break;
    }
    case VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT: {
      auto *host = reinterpret_cast<const VkImportMemoryHostPointerInfoEXT *>(s);
      if (host->handleType) {
        mem->imported_handle_type = host->handleType;
        mem->imported_host_pointer = host->pHostPointer;
      }
      break;
    }
    default:
      break;
    }
  }
  // Memory exported as a hardware buffer gets a new one unless it imports one.
  if ((mem->exportable_handle_types & VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID) &&
      !mem->hardware_buffer) {
    mem->hardware_buffer = vk_alloc_ahardware_buffer(info);
    if (!mem->hardware_buffer) {
      // No buffer is held at this point, so freeing the object alone undoes the creation.
      vk_object_free(device, alloc, mem);
      return nullptr;
    }
  }
  return mem;
}

// The buffer goes first because its pointer is read from the object being freed. The object must
// not be null.
void vk_device_memory_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_device_memory *mem) {
  if (mem->hardware_buffer) AHardwareBuffer_release(mem->hardware_buffer);
  vk_object_free(device, alloc, mem);
}

struct vk_deferred_operation {
  vk_object_base base;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_deferred_operation, base, VkDeferredOperationKHR,
                               VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR)

// Nothing is ever deferred: every operation completes before returning.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateDeferredOperationKHR(VkDevice _device,
                                                                    const VkAllocationCallbacks *alloc,
                                                                    VkDeferredOperationKHR *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  auto *op = static_cast<vk_deferred_operation *>(
      vk_object_zalloc(device, alloc, sizeof(vk_deferred_operation), VK_OBJECT_TYPE_DEFERRED_OPERATION_KHR));
  if (!op) return VK_ERROR_OUT_OF_HOST_MEMORY;
  *out = vk_deferred_operation_to_handle(op);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyDeferredOperationKHR(VkDevice _device, VkDeferredOperationKHR operation,
                                                                 const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // Destroying a null handle does nothing.
  if (operation) vk_object_free(device, alloc, vk_deferred_operation_from_handle(operation));
}

VKAPI_ATTR uint32_t VKAPI_CALL vk_common_GetDeferredOperationMaxConcurrencyKHR(VkDevice, VkDeferredOperationKHR) {
  // One thread is enough to join, since no work is left to share out.
  return 1;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetDeferredOperationResultKHR(VkDevice, VkDeferredOperationKHR) {
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_DeferredOperationJoinKHR(VkDevice, VkDeferredOperationKHR) {
  // Success tells the joining thread that the operation is complete, so it need not join again.
  return VK_SUCCESS;
}

#ifdef VK_USE_PLATFORM_ANDROID_KHR
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetMemoryAndroidHardwareBufferANDROID(
    VkDevice, const VkMemoryGetAndroidHardwareBufferInfoANDROID *info, struct AHardwareBuffer **out) {
  VK_FROM_HANDLE(vk_device_memory, mem, info->memory);
  // Memory that neither imported nor exported a hardware buffer has none to give.
  if (!mem->hardware_buffer) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
  AHardwareBuffer_acquire(mem->hardware_buffer); // the caller's reference
  *out = mem->hardware_buffer;
  return VK_SUCCESS;
}
#endif
