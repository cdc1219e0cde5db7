/*
 * Manages the common head at the start of runtime objects, the memory behind them and the private
 * data attached to them. An object is allocated, its head initialised, and on release the head is
 * finished before the memory goes. Several arrays can share one block with their object by being
 * added to a vk_multialloc first. Private data is a 64-bit cell found by slot index, either in the
 * object's own sparse array or, for swapchains and surfaces, in a device-wide table behind a lock.
 */
#include "vulkan/runtime/vk_object.h"

#include "util/hash_table.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"

#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_instance.h"

void vk_object_base_init(vk_device *device, vk_object_base *base, VkObjectType type) {
  // The Vulkan loader expects this value in the first word of a dispatchable object and later
  // replaces it with its own dispatch pointer.
  base->loader_magic_word = VK_LOADER_MAGIC;
  base->type = type;
  base->client_visible = false;
  base->device = device;
  base->instance = nullptr;
  util_sparse_array_init(&base->private_slots, sizeof(uint64_t), 8);
  base->debug_name = nullptr;
}

void vk_object_base_instance_init(vk_instance *instance, vk_object_base *base, VkObjectType type) {
  vk_object_base_init(nullptr, base, type);
  // Set after the shared init, which clears the instance.
  base->instance = instance;
}

const VkAllocationCallbacks *vk_object_base_allocator(const vk_object_base *base) {
  if (base->device) return &base->device->alloc;
  return base->instance ? &base->instance->alloc : nullptr;
}

// Releases what the head owns, not the object's memory. The name is freed with the device's or
// instance's allocator, so it must be allocated with that one, even if the object used another.
void vk_object_base_finish(vk_object_base *base) {
  util_sparse_array_finish(&base->private_slots);
  if (base->debug_name) {
    const VkAllocationCallbacks *alloc = vk_object_base_allocator(base);
    if (alloc) vk_free(alloc, base->debug_name);
    base->debug_name = nullptr;
  }
}

// Drops private data and name so the object looks new. Suits device-level objects only, since init
// clears the instance.
void vk_object_base_recycle(vk_object_base *base) {
  vk_device *device = base->device;
  VkObjectType type = base->type;
  vk_object_base_finish(base);
  vk_object_base_init(device, base, type);
}

void *vk_object_alloc(vk_device *device, const VkAllocationCallbacks *alloc, size_t size, VkObjectType type) {
  void *obj = vk_alloc2(&device->alloc, alloc, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  if (obj) vk_object_base_init(device, static_cast<vk_object_base *>(obj), type);
  return obj;
}

void *vk_object_zalloc(vk_device *device, const VkAllocationCallbacks *alloc, size_t size, VkObjectType type) {
  void *obj = vk_alloc2(&device->alloc, alloc, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  if (!obj) return nullptr;
  // Must come before the head is initialised, or it would wipe the head.
  memset(obj, 0, size);
  vk_object_base_init(device, static_cast<vk_object_base *>(obj), type);
  return obj;
}

void vk_object_free(vk_device *device, const VkAllocationCallbacks *alloc, void *object) {
  if (!object) return;
  vk_object_base_finish(static_cast<vk_object_base *>(object));
  vk_free2(&device->alloc, alloc, object);
}

// Reserves a part and stores its offset in *ptr, which is no usable pointer until
// vk_multialloc_zalloc has run. With size 20 so far, 3 elements of 4 bytes aligned to 8 start at
// 24 and raise the size to 36.
void _vk_multialloc_add(vk_multialloc *ma, void **ptr, size_t size, size_t align, size_t count) {
  if (count == 0) {
    *ptr = nullptr;
    return;
  }
  if (ma->part_count >= VK_MULTIALLOC_MAX_PARTS) {
    // Only recorded here; vk_multialloc_zalloc then returns null, so callers can add parts without
    // checking each one.
    ma->overflow = true;
    *ptr = nullptr;
    return;
  }
  uint64_t offset = (ma->size + align - 1) / align * align;
  ma->size = offset + uint64_t(size) * count;
  if (align > ma->alignment) ma->alignment = align;
  *ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(offset));
  ma->parts[ma->part_count++] = ptr;
}

void *vk_multialloc_zalloc(vk_multialloc *ma, const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope) {
  if (ma->overflow || ma->part_count == 0) return nullptr;
  void *block = vk_alloc(alloc, ma->size, ma->alignment, scope);
  if (!block) return nullptr;
  // Turns the stored offsets into addresses. The pointer variables passed to _vk_multialloc_add
  // must therefore still exist.
  for (uint32_t i = 0; i < ma->part_count; i++)
    *ma->parts[i] = static_cast<char *>(block) + reinterpret_cast<uintptr_t>(*ma->parts[i]);
  memset(block, 0, ma->size);
  return block;
}

void *vk_object_multizalloc(vk_device *device, vk_multialloc *ma, const VkAllocationCallbacks *alloc,
                            VkObjectType type) {
  void *obj = vk_multialloc_zalloc(ma, vk_alloc_choose(&device->alloc, alloc), VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
  // The head is written at the start of the block, so the object has to be the first part added.
  if (obj) vk_object_base_init(device, static_cast<vk_object_base *>(obj), type);
  return obj;
}

VkResult vk_object_base_private_data(vk_device *device, VkObjectType type, uint64_t handle, VkPrivateDataSlot _slot,
                                     uint64_t **cell) {
  VK_FROM_HANDLE(vk_private_data_slot, slot, _slot);
  if (type != VK_OBJECT_TYPE_SWAPCHAIN_KHR && type != VK_OBJECT_TYPE_SURFACE_KHR) {
    auto *obj = reinterpret_cast<vk_object_base *>(static_cast<uintptr_t>(handle));
    *cell = static_cast<uint64_t *>(util_sparse_array_get(&obj->private_slots, slot->index));
    return *cell ? VK_SUCCESS : VK_ERROR_OUT_OF_HOST_MEMORY;
  }

  const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(handle));
  VkResult result = VK_SUCCESS;
  // Covers creation of the table, the search and the insert, so two threads cannot both add an
  // array for one handle. The path above takes no lock.
  mtx_lock(&device->swapchain_data_lock);
  if (!device->swapchain_data) device->swapchain_data = _zuna_pointer_hash_table_create(nullptr);
  if (!device->swapchain_data) {
    result = VK_ERROR_OUT_OF_HOST_MEMORY;
  } else {
    hash_table_entry *entry = _zuna_hash_table_search(device->swapchain_data, key);
    util_sparse_array *array = entry ? static_cast<util_sparse_array *>(entry->data) : nullptr;
    if (!array) {
      // A ralloc child of the table, so its memory goes with the table; it is freed by hand only
      // if the insert fails.
      array = ralloc(device->swapchain_data, util_sparse_array);
      if (array) {
        util_sparse_array_init(array, sizeof(uint64_t), 8);
        if (!_zuna_hash_table_insert(device->swapchain_data, key, array)) {
          ralloc_free(array);
          array = nullptr;
        }
      }
    }
    *cell = array ? static_cast<uint64_t *>(util_sparse_array_get(array, slot->index)) : nullptr;
    if (!*cell) result = VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  mtx_unlock(&device->swapchain_data_lock);
  return result;
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreatePrivateDataSlot(VkDevice _device, const VkPrivateDataSlotCreateInfo *,
                                                               const VkAllocationCallbacks *allocator,
                                                               VkPrivateDataSlot *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  auto *slot = static_cast<vk_private_data_slot *>(
      vk_alloc2(&device->alloc, allocator, sizeof(vk_private_data_slot), 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!slot) return VK_ERROR_OUT_OF_HOST_MEMORY;
  vk_object_base_init(device, &slot->base, VK_OBJECT_TYPE_PRIVATE_DATA_SLOT);
  // Takes the new counter value, so a counter at 4 yields index 5. Indices are not handed back on
  // destroy, which keeps a new slot from seeing data left under an old one.
  slot->index = __atomic_add_fetch(&device->next_private_slot, 1, __ATOMIC_ACQ_REL);
  *out = vk_private_data_slot_to_handle(slot);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyPrivateDataSlot(VkDevice _device, VkPrivateDataSlot _slot,
                                                            const VkAllocationCallbacks *allocator) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_private_data_slot, slot, _slot);
  if (!slot) return;
  vk_object_base_finish(&slot->base);
  vk_free2(&device->alloc, allocator, slot);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_SetPrivateData(VkDevice _device, VkObjectType type, uint64_t handle,
                                                        VkPrivateDataSlot slot, uint64_t data) {
  VK_FROM_HANDLE(vk_device, device, _device);
  uint64_t *cell;
  if (vk_object_base_private_data(device, type, handle, slot, &cell) != VK_SUCCESS)
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  *cell = data;
  return VK_SUCCESS;
}

// Uses the same lookup as the setter, so a read may also allocate the cell. Having no result to
// return, it reports a failed lookup as 0.
VKAPI_ATTR void VKAPI_CALL vk_common_GetPrivateData(VkDevice _device, VkObjectType type, uint64_t handle,
                                                    VkPrivateDataSlot slot, uint64_t *data) {
  VK_FROM_HANDLE(vk_device, device, _device);
  uint64_t *cell;
  *data = vk_object_base_private_data(device, type, handle, slot, &cell) == VK_SUCCESS ? *cell : 0;
}
