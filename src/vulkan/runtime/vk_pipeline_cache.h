// Pipeline caches: thread-safe, reference-counted sets of cache objects
// keyed by byte strings, backed by the physical device's on-disk cache, with
// the data format of vkGetPipelineCacheData and initial data.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/simple_mtx.h"
#include "vulkan/runtime/vk_object.h"

struct blob;
struct blob_reader;
struct disk_cache;
struct set;
struct vk_pipeline_cache;
struct vk_pipeline_cache_object;

// One constant table per object kind.
struct vk_pipeline_cache_object_ops {
  // Appends the object's data; null for kinds that cannot be written out.
  bool (*serialize)(vk_pipeline_cache_object *object, blob *blob);
  // A new object with one reference, or null.
  vk_pipeline_cache_object *(*deserialize)(vk_pipeline_cache *cache, const void *key_data, size_t key_size,
                                           blob_reader *blob);
  void (*destroy)(vk_device *device, vk_pipeline_cache_object *object);
};

// The head of every cache object.
struct vk_pipeline_cache_object {
  const vk_pipeline_cache_object_ops *ops;
  // The weak cache holding this object without a reference; atomic.
  vk_pipeline_cache *weak_owner;
  uint32_t ref_cnt;
  // Bytes of the last successful serialization; 0 until known.
  uint32_t data_size;
  const void *key_data;
  uint32_t key_size;
};

static inline void vk_pipeline_cache_object_init(vk_pipeline_cache_object *object,
                                                 const vk_pipeline_cache_object_ops *ops, const void *key_data,
                                                 uint32_t key_size) {
  object->ops = ops;
  object->weak_owner = nullptr;
  object->ref_cnt = 1;
  object->data_size = 0;
  object->key_data = key_data;
  object->key_size = key_size;
}

static inline vk_pipeline_cache_object *vk_pipeline_cache_object_ref(vk_pipeline_cache_object *object) {
  __atomic_fetch_add(&object->ref_cnt, 1, __ATOMIC_ACQ_REL);
  return object;
}

void vk_pipeline_cache_object_unref(vk_device *device, vk_pipeline_cache_object *object);

// Data whose kind is not known or not yet asked for: one allocation holding
// the head, the key and the data.
struct vk_raw_data_cache_object {
  vk_pipeline_cache_object base;
  const void *data;
  size_t data_size;
};

extern const vk_pipeline_cache_object_ops vk_raw_data_cache_object_ops;

vk_raw_data_cache_object *vk_raw_data_cache_object_create(vk_device *device, const void *key_data, size_t key_size,
                                                          const void *data, size_t data_size);

struct vk_pipeline_cache {
  vk_object_base base;
  VkPipelineCacheCreateFlags flags;
  // Holds no references on its objects.
  bool weak_ref;
  bool skip_disk_cache;
  // Null: the physical device's.
  struct disk_cache *disk_cache;
  VkPipelineCacheHeaderVersionOne header;
  simple_mtx_t lock;
  // Objects by key; null when caching in memory is disabled.
  set *object_cache;
};

VK_DEFINE_NONDISP_HANDLE_CASTS(vk_pipeline_cache, base, VkPipelineCache, VK_OBJECT_TYPE_PIPELINE_CACHE)

struct vk_pipeline_cache_create_info {
  // May be null: flags 0, no initial data.
  const VkPipelineCacheCreateInfo *pCreateInfo;
  // Make the object set even when VK_ENABLE_PIPELINE_CACHE disables it.
  bool force_enable;
  bool weak_ref;
  bool skip_disk_cache;
  struct disk_cache *disk_cache;
};

vk_pipeline_cache *vk_pipeline_cache_create(vk_device *device, const vk_pipeline_cache_create_info *info,
                                            const VkAllocationCallbacks *alloc);
void vk_pipeline_cache_destroy(vk_pipeline_cache *cache, const VkAllocationCallbacks *alloc);

// Memory first, then disk. An object is handed out only as the kind asked
// for: a raw entry is turned into that kind, an entry of another kind is a
// miss. One reference for the caller.
vk_pipeline_cache_object *vk_pipeline_cache_lookup_object(vk_pipeline_cache *cache, const void *key_data,
                                                          size_t key_size, const vk_pipeline_cache_object_ops *ops,
                                                          bool *cache_hit);
// Consumes the caller's reference; returns a reference to the object now
// in the cache (the given one, or an equal one already there).
vk_pipeline_cache_object *vk_pipeline_cache_add_object(vk_pipeline_cache *cache, vk_pipeline_cache_object *object);
// As add, without the on-disk cache.
vk_pipeline_cache_object *vk_pipeline_cache_insert_object(vk_pipeline_cache *cache,
                                                          vk_pipeline_cache_object *object);
// Null ops: raw data.
vk_pipeline_cache_object *vk_pipeline_cache_create_and_insert_object(vk_pipeline_cache *cache, const void *key_data,
                                                                     uint32_t key_size, const void *data,
                                                                     size_t data_size,
                                                                     const vk_pipeline_cache_object_ops *ops);
