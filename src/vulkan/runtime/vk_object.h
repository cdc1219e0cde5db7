// The head of every Vulkan object: the loader's magic word, the object type,
// whether the application has seen the handle, the owner, private data and a
// debug name. A handle is the address of its head.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/sparse_array.h"
#include "vulkan/runtime/vk_alloc.h"

struct vk_device;
struct vk_instance;

// The first word of a dispatchable object, which the loader owns.
#define VK_LOADER_MAGIC 0x01CDC0DEull

struct vk_object_base {
  uint64_t loader_magic_word;
  VkObjectType type;
  // Set once the handle has been given to the application or passed through
  // a dispatch table; only such objects are ever named in messages.
  bool client_visible;
  vk_device *device;
  // Instance-level objects only (instance, physical device, debug callbacks).
  vk_instance *instance;
  // u64 per private-data slot index; reads 0 until written.
  util_sparse_array private_slots;
  char *debug_name;
};

void vk_object_base_init(vk_device *device, vk_object_base *base, VkObjectType type);
void vk_object_base_instance_init(vk_instance *instance, vk_object_base *base, VkObjectType type);
void vk_object_base_finish(vk_object_base *base);
// Finishes and reinitialises the head, keeping its type and device.
void vk_object_base_recycle(vk_object_base *base);

// The allocator of the object's owner: its device's, else its instance's.
const VkAllocationCallbacks *vk_object_base_allocator(const vk_object_base *base);

// Allocate with the given callbacks, else the device's, alignment 8, scope
// object, and initialise the head at the start. Null on failure, unreported.
void *vk_object_alloc(vk_device *device, const VkAllocationCallbacks *alloc, size_t size, VkObjectType type);
void *vk_object_zalloc(vk_device *device, const VkAllocationCallbacks *alloc, size_t size, VkObjectType type);
void vk_object_free(vk_device *device, const VkAllocationCallbacks *alloc, void *object);

// One allocation for an object and its variable-length arrays. Each part is
// aligned, its offset parked in the caller's pointer, and every parked
// pointer moved by the block's address once the block exists.
#define VK_MULTIALLOC_MAX_PARTS 16
struct vk_multialloc {
  uint64_t size;
  uint64_t alignment;
  uint32_t part_count;
  bool overflow;
  void **parts[VK_MULTIALLOC_MAX_PARTS];
};

#define VK_MULTIALLOC(name) vk_multialloc name = {}

void _vk_multialloc_add(vk_multialloc *ma, void **ptr, size_t size, size_t align, size_t count);

template <typename T>
static inline void vk_multialloc_add(vk_multialloc *ma, T **ptr, size_t count, size_t align = alignof(T)) {
  _vk_multialloc_add(ma, reinterpret_cast<void **>(ptr), sizeof(T), align, count);
}

// Allocates the whole block (zero-filled) and fixes every part pointer up;
// null when out of memory or when more parts were added than fit.
void *vk_multialloc_zalloc(vk_multialloc *ma, const VkAllocationCallbacks *alloc, VkSystemAllocationScope scope);
void *vk_object_multizalloc(vk_device *device, vk_multialloc *ma, const VkAllocationCallbacks *alloc,
                            VkObjectType type);

// Threads may convert one object to its handle at once, and the error
// reporter reads the flag from any thread: it is written only while still
// false, and both sides access it atomically.
static inline bool vk_object_is_client_visible(const vk_object_base *base) {
  return __atomic_load_n(&base->client_visible, __ATOMIC_RELAXED);
}
static inline void vk_object_mark_client_visible(vk_object_base *base) {
  if (!__atomic_load_n(&base->client_visible, __ATOMIC_RELAXED))
    __atomic_store_n(&base->client_visible, true, __ATOMIC_RELAXED);
}

// Conversions between driver objects and handles. Turning an object into a
// handle marks it client-visible.
#define VK_DEFINE_HANDLE_CASTS(drv, base_member, VkType, obj_type)                                 \
  static inline drv *drv##_from_handle(VkType handle) { return reinterpret_cast<drv *>(handle); }  \
  static inline VkType drv##_to_handle(drv *obj) {                                                 \
    if (obj) vk_object_mark_client_visible(&obj->base_member);                                    \
    return reinterpret_cast<VkType>(obj);                                                          \
  }

#define VK_DEFINE_NONDISP_HANDLE_CASTS(drv, base_member, VkType, obj_type)                         \
  static inline drv *drv##_from_handle(VkType handle) {                                            \
    return reinterpret_cast<drv *>(handle);                                                        \
  }                                                                                                \
  static inline VkType drv##_to_handle(drv *obj) {                                                 \
    if (obj) vk_object_mark_client_visible(&obj->base_member);                                    \
    return reinterpret_cast<VkType>(obj);                                                          \
  }

#define VK_FROM_HANDLE(drv, name, handle) drv *name = drv##_from_handle(handle)

struct vk_private_data_slot {
  vk_object_base base;
  uint32_t index;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_private_data_slot, base, VkPrivateDataSlot, VK_OBJECT_TYPE_PRIVATE_DATA_SLOT)

// The cell of (object, slot). Swapchains and surfaces are not objects of
// this runtime: their cells live in a table of the device.
VkResult vk_object_base_private_data(vk_device *device, VkObjectType type, uint64_t handle,
                                     VkPrivateDataSlot slot, uint64_t **cell);
