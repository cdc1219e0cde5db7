/*
 * Keeps compiled pipeline objects in a set keyed by their key bytes, backed by an optional disk
 * cache, and saves and restores that set as Vulkan pipeline cache data. Lookup tries the set
 * first, then the disk, and turns raw entries into the requested kind on demand. Objects are
 * reference counted: a strong cache holds one reference per entry, while a weak cache holds none
 * and is reached through the object's weak_owner when the last reference goes. Insertion consumes
 * the caller's reference and returns one to the object to use from then on. The cache lock guards
 * the set and is released before deserialising.
 */
#include "vulkan/runtime/vk_pipeline_cache.h"

#include <cstdlib>
#include <cstring>

#include "util/blob.h"
#include "util/disk_cache.h"
#include "util/hash_table.h"
#include "util/set.h"
#include "util/u_debug.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"

// --- Raw data ----------------------------------------------------------------

static bool raw_data_serialize(vk_pipeline_cache_object *object, blob *blob) {
  // The cast relies on the base object being the first member of the raw object, as do the other
  // casts between the two in this file.
  auto *raw = reinterpret_cast<vk_raw_data_cache_object *>(object);
  blob_write_bytes(blob, raw->data, raw->data_size);
  return true;
}

static vk_pipeline_cache_object *raw_data_deserialize(vk_pipeline_cache *cache, const void *key_data,
                                                      size_t key_size, blob_reader *blob) {
  // Raw data has no inner structure, so everything left in the reader becomes the payload.
  const size_t size = size_t(blob->end - blob->current);
  const void *data = blob_read_bytes(blob, size);
  vk_raw_data_cache_object *raw = vk_raw_data_cache_object_create(cache->base.device, key_data, key_size, data, size);
  return raw ? &raw->base : nullptr;
}

static void raw_data_destroy(vk_device *device, vk_pipeline_cache_object *object) {
  vk_free(&device->alloc, object);
}

const vk_pipeline_cache_object_ops vk_raw_data_cache_object_ops = {
    .serialize = raw_data_serialize,
    .deserialize = raw_data_deserialize,
    .destroy = raw_data_destroy,
};

vk_raw_data_cache_object *vk_raw_data_cache_object_create(vk_device *device, const void *key_data, size_t key_size,
                                                          const void *data, size_t data_size) {
  // The key size must fit the object's 32-bit field, and the second test keeps the sum of struct,
  // key and data from wrapping into a small allocation.
  if (key_size > UINT32_MAX || data_size > SIZE_MAX - sizeof(vk_raw_data_cache_object) - key_size) return nullptr;
  auto *raw = static_cast<vk_raw_data_cache_object *>(vk_alloc(
      &device->alloc, sizeof(vk_raw_data_cache_object) + key_size + data_size, 8, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE));
  if (!raw) return nullptr;
  // Struct, key and data lie back to back in one block: with a 32-byte key, the data begins 32
  // bytes after the struct. The object points at its own copies, so the caller may free its
  // buffers, and destroying it takes a single vk_free.
  auto *key_copy = reinterpret_cast<uint8_t *>(raw + 1);
  uint8_t *data_copy = key_copy + key_size;
  if (key_size) memcpy(key_copy, key_data, key_size);
  if (data_size) memcpy(data_copy, data, data_size);
  vk_pipeline_cache_object_init(&raw->base, &vk_raw_data_cache_object_ops, key_copy, uint32_t(key_size));
  raw->data = data_copy;
  raw->data_size = data_size;
  return raw;
}

// --- Objects -----------------------------------------------------------------

static uint32_t object_key_hash(const void *key) {
  auto *object = static_cast<const vk_pipeline_cache_object *>(key);
  return _zuna_hash_data(object->key_data, object->key_size);
}

// The ops are deliberately not part of equality. Objects of different kinds with the same key
// collide in the set, which is how a raw entry is found when its real kind is looked up.
static bool object_keys_equal(const void *a, const void *b) {
  auto *oa = static_cast<const vk_pipeline_cache_object *>(a);
  auto *ob = static_cast<const vk_pipeline_cache_object *>(b);
  return oa->key_size == ob->key_size && (oa->key_size == 0 || !memcmp(oa->key_data, ob->key_data, oa->key_size));
}

static void cache_lock(vk_pipeline_cache *cache) {
  // A cache created as externally synchronised skips the mutex here and in cache_unlock. Both test
  // the same flag, so flags must not change while the cache is in use.
  if (!(cache->flags & VK_PIPELINE_CACHE_CREATE_EXTERNALLY_SYNCHRONIZED_BIT)) simple_mtx_lock(&cache->lock);
}

static void cache_unlock(vk_pipeline_cache *cache) {
  if (!(cache->flags & VK_PIPELINE_CACHE_CREATE_EXTERNALLY_SYNCHRONIZED_BIT)) simple_mtx_unlock(&cache->lock);
}

static void object_destroy(vk_device *device, vk_pipeline_cache_object *object) {
  object->ops->destroy(device, object);
}

// Drops one reference and destroys the object when it was the last. An object listed in a weak
// cache must also leave that cache's set, since the set holds a bare pointer to it.
void vk_pipeline_cache_object_unref(vk_device *device, vk_pipeline_cache_object *object) {
  vk_pipeline_cache *owner = __atomic_load_n(&object->weak_owner, __ATOMIC_ACQUIRE);
  if (owner) {
    cache_lock(owner);
    // The decrement happens under the owner's lock. Otherwise a lookup could find the entry
    // between the count reaching zero and its removal, and hand out an object about to be
    // destroyed.
    const bool last = __atomic_sub_fetch(&object->ref_cnt, 1, __ATOMIC_ACQ_REL) == 0;
    if (last) {
      const uint32_t hash = object_key_hash(object);
      set_entry *entry = _zuna_set_search_pre_hashed(owner->object_cache, hash, object);
      // The search matches by key, so it may find a different object with an equal key. Only this
      // object's own entry may be removed.
      if (entry && entry->key == object) _zuna_set_remove(owner->object_cache, entry);
    }
    cache_unlock(owner);
    // Destruction reads nothing from the set, so it runs after the lock is released.
    if (last) object_destroy(device, object);
    return;
  }
  if (__atomic_sub_fetch(&object->ref_cnt, 1, __ATOMIC_ACQ_REL) == 0) object_destroy(device, object);
}

static bool cache_is_visible(const vk_pipeline_cache *cache) { return vk_object_is_client_visible(&cache->base); }

// Picks the disk cache to use: none if the cache opted out, else its own, else the physical
// device's. Callers must handle null.
static struct disk_cache *cache_disk(vk_pipeline_cache *cache) {
  if (cache->skip_disk_cache) return nullptr;
  if (cache->disk_cache) return cache->disk_cache;
  return cache->base.device->physical ? cache->base.device->physical->disk_cache : nullptr;
}

// An equal key already present: the same kind hands that one out, another
// kind (a raw entry meeting its real kind) is replaced.
vk_pipeline_cache_object *vk_pipeline_cache_insert_object(vk_pipeline_cache *cache,
                                                          vk_pipeline_cache_object *object) {
  // With the in-memory cache disabled, the caller simply gets its own reference back.
  if (!cache->object_cache) return object;
  const uint32_t hash = object_key_hash(object);
  vk_pipeline_cache_object *drop = nullptr, *result = object;

  cache_lock(cache);
  bool found = false;
  set_entry *entry = _zuna_set_search_or_add_pre_hashed(cache->object_cache, hash, object, &found);
  if (!entry) {
    // Out of memory: the object simply stays uncached.
  } else if (!found) {
    // A strong cache takes a reference of its own besides the caller's. A weak cache only records
    // itself as owner, so the object dies with its last outside user.
    if (cache->weak_ref)
      __atomic_store_n(&object->weak_owner, cache, __ATOMIC_RELEASE);
    else
      vk_pipeline_cache_object_ref(object);
  } else {
    auto *present = static_cast<vk_pipeline_cache_object *>(const_cast<void *>(entry->key));
    if (present->ops == object->ops) {
      // The caller's object loses to the one already stored. It gets a new reference to the stored
      // object, and its own is dropped after the unlock. Two threads that built the same shader
      // thus end up sharing one.
      result = vk_pipeline_cache_object_ref(present);
      drop = object;
    } else {
      // Both objects have equal keys and therefore equal hashes, so swapping the pointer in place
      // keeps the set consistent.
      entry->key = object;
      if (cache->weak_ref) {
        __atomic_store_n(&object->weak_owner, cache, __ATOMIC_RELEASE);
        // The replaced object no longer has an entry to leave.
        __atomic_store_n(&present->weak_owner, static_cast<vk_pipeline_cache *>(nullptr), __ATOMIC_RELEASE);
      } else {
        vk_pipeline_cache_object_ref(object);
        drop = present;
      }
    }
  }
  cache_unlock(cache);

  // Done after the unlock, because the unref may take an owner's lock itself and may run a destroy
  // callback.
  if (drop) vk_pipeline_cache_object_unref(cache->base.device, drop);
  return result;
}

static void disk_key(struct disk_cache *disk, const void *key_data, size_t key_size, cache_key out) {
  disk_cache_compute_key(disk, key_data, key_size, out);
}

vk_pipeline_cache_object *vk_pipeline_cache_add_object(vk_pipeline_cache *cache, vk_pipeline_cache_object *object) {
  vk_pipeline_cache_object *inserted = vk_pipeline_cache_insert_object(cache, object);
  // Another object was already present under this key, so the disk write is skipped. Callers must
  // continue with the returned pointer, since their own reference has been consumed.
  if (inserted != object) return inserted;

  struct disk_cache *disk = cache_disk(cache);
  if (disk && object->ops->serialize) {
    blob b;
    blob_init(&b);
    // Failing to serialise only means that nothing is written to disk. The object remains usable
    // and cached in memory.
    if (object->ops->serialize(object, &b) && !b.out_of_memory) {
      cache_key key;
      disk_key(disk, object->key_data, object->key_size, key);
      disk_cache_put(disk, key, b.data, b.size, nullptr);
    }
    blob_finish(&b);
  }
  return object;
}

static vk_pipeline_cache_object *deserialize_object(vk_pipeline_cache *cache, const void *key_data,
                                                    size_t key_size, const void *data, size_t data_size,
                                                    const vk_pipeline_cache_object_ops *ops) {
  if (!ops->deserialize) {
    if (cache_is_visible(cache)) vk_logw_obj(&cache->base, "Pipeline cache object cannot be deserialized");
    return nullptr;
  }
  blob_reader reader;
  blob_reader_init(&reader, data, data_size);
  vk_pipeline_cache_object *object = ops->deserialize(cache, key_data, key_size, &reader);
  // A kind hands back its own kind or nothing; anything else is refused so
  // that no caller ever sees an object of a type it did not ask for.
  if (object && (object->ops != ops || object->key_size != key_size ||
                 (key_size && memcmp(object->key_data, key_data, key_size)))) {
    // The refused object was never inserted, so dropping its reference here releases what the
    // callback created.
    vk_pipeline_cache_object_unref(cache->base.device, object);
    return nullptr;
  }
  return object;
}

vk_pipeline_cache_object *vk_pipeline_cache_create_and_insert_object(vk_pipeline_cache *cache, const void *key_data,
                                                                     uint32_t key_size, const void *data,
                                                                     size_t data_size,
                                                                     const vk_pipeline_cache_object_ops *ops) {
  if (struct disk_cache *disk = cache_disk(cache)) {
    cache_key key;
    disk_key(disk, key_data, key_size, key);
    disk_cache_put(disk, key, data, data_size, nullptr);
  }
  // Without ops the bytes are wrapped as a raw object. A later lookup with the real ops
  // deserialises it and replaces the entry.
  if (!ops) ops = &vk_raw_data_cache_object_ops;
  vk_pipeline_cache_object *object = deserialize_object(cache, key_data, key_size, data, data_size, ops);
  return object ? vk_pipeline_cache_insert_object(cache, object) : nullptr;
}

// Takes one object out of the set, provided the entry still refers to it and not to a replacement
// another thread put there. The caller must hold its own reference, because a strong cache gives
// up its reference here.
static void remove_entry_of(vk_pipeline_cache *cache, vk_pipeline_cache_object *object, uint32_t hash) {
  bool drop = false;
  cache_lock(cache);
  set_entry *entry = _zuna_set_search_pre_hashed(cache->object_cache, hash, object);
  if (entry && entry->key == object) {
    _zuna_set_remove(cache->object_cache, entry);
    if (cache->weak_ref)
      __atomic_store_n(&object->weak_owner, static_cast<vk_pipeline_cache *>(nullptr), __ATOMIC_RELEASE);
    else
      drop = true;
  }
  cache_unlock(cache);
  if (drop) vk_pipeline_cache_object_unref(cache->base.device, object);
}

// Returns a new reference to an object of exactly the requested kind, or null. cache_hit reports
// only finds in the in-memory set, so an object loaded from disk leaves it false.
vk_pipeline_cache_object *vk_pipeline_cache_lookup_object(vk_pipeline_cache *cache, const void *key_data,
                                                          size_t key_size, const vk_pipeline_cache_object_ops *ops,
                                                          bool *cache_hit) {
  if (cache_hit) *cache_hit = false;
  if (key_size > UINT32_MAX) return nullptr;
  // A stack object that serves only as a search key for the hash and equality callbacks. It is
  // never inserted or reference counted.
  vk_pipeline_cache_object probe;
  vk_pipeline_cache_object_init(&probe, ops, key_data, uint32_t(key_size));
  const uint32_t hash = object_key_hash(&probe);

  vk_pipeline_cache_object *object = nullptr;
  if (cache->object_cache) {
    cache_lock(cache);
    set_entry *entry = _zuna_set_search_pre_hashed(cache->object_cache, hash, &probe);
    if (entry) {
      // The reference is taken while the lock is held, so the object cannot be destroyed between
      // being found and being returned.
      object = vk_pipeline_cache_object_ref(static_cast<vk_pipeline_cache_object *>(const_cast<void *>(entry->key)));
      if (cache_hit) *cache_hit = true;
    }
    cache_unlock(cache);
  }

  vk_device *device = cache->base.device;
  if (object) {
    if (object->ops == ops) return object;
    if (object->ops != &vk_raw_data_cache_object_ops) {
      // Another real kind under this key (crafted initial data can plant
      // one): a miss, never the wrong type.
      vk_pipeline_cache_object_unref(device, object);
      if (cache_hit) *cache_hit = false;
      return nullptr;
    }
    // The entry is still raw bytes, for example from initial data whose kind was not recognised.
    // It is deserialised without the lock, so several threads may do this at once, and the
    // insertion below settles on one result.
    auto *raw = reinterpret_cast<vk_raw_data_cache_object *>(object);
    vk_pipeline_cache_object *real = nullptr;
    if (ops->deserialize) {
      blob_reader reader;
      blob_reader_init(&reader, raw->data, raw->data_size);
      real = ops->deserialize(cache, key_data, key_size, &reader);
      if (real && real->ops != ops) {
        vk_pipeline_cache_object_unref(device, real);
        real = nullptr;
      }
    } else if (cache_is_visible(cache)) {
      vk_logw_obj(&cache->base, "Pipeline cache object cannot be deserialized");
    }
    if (!real) {
      if (cache_is_visible(cache)) vk_logw_obj(&cache->base, "Deserializing pipeline cache object failed");
      // The bytes are useless for this kind, so the entry is removed and later lookups do not
      // repeat the failure. The reference taken by the lookup is separate and is dropped next.
      remove_entry_of(cache, object, hash);
      vk_pipeline_cache_object_unref(device, object);
      if (cache_hit) *cache_hit = false;
      return nullptr;
    }
    vk_pipeline_cache_object_unref(device, object);
    // Insertion swaps the raw entry for the real object, or returns the one another thread has
    // meanwhile put there.
    return vk_pipeline_cache_insert_object(cache, real);
  }

  struct disk_cache *disk = cache_disk(cache);
  // The disk is consulted only when the in-memory cache is enabled, so a disabled cache always
  // misses.
  if (!disk || !cache->object_cache) return nullptr;
  cache_key key;
  disk_key(disk, key_data, key_size, key);
  size_t size = 0;
  void *data = disk_cache_get(disk, key, &size);
  if (!data) return nullptr;
  object = deserialize_object(cache, key_data, key_size, data, size, ops);
  // Freed before the result is checked, so both outcomes release the buffer returned by the disk
  // cache.
  free(data);
  if (!object) {
    // An entry that cannot be deserialised is deleted, so that the next lookup does not read and
    // reject it again.
    disk_cache_remove(disk, key);
    return nullptr;
  }
  return vk_pipeline_cache_insert_object(cache, object);
}

// --- Caches ------------------------------------------------------------------

static void put_u32(blob *b, uint32_t v) { blob_write_bytes(b, &v, sizeof(v)); }

// Records run back to back with no alignment of their own; only the key's
// end is padded, counted from the start of the data.
static bool read_u32(blob_reader *r, uint32_t *v) {
  // Comparing the remaining length, rather than computing current + 4, avoids forming a pointer
  // past the end. memcpy is used because records may begin at unaligned offsets.
  if (size_t(r->end - r->current) < sizeof(*v)) return false;
  memcpy(v, r->current, sizeof(*v));
  r->current += sizeof(*v);
  return true;
}

// Fills the cache from data in the layout vk_common_GetPipelineCacheData writes: header, record
// count, then per record a kind index, key size, data size, key, padding and payload. A malformed
// record ends the load, and the entries before it are kept.
static void load_initial_data(vk_pipeline_cache *cache, const void *data, size_t size) {
  // The whole header must match this device's, including the vendor, device and cache UUID. Data
  // from another device or driver build is ignored without an error, and the cache starts empty.
  if (size < sizeof(cache->header) + 4 || memcmp(data, &cache->header, sizeof(cache->header))) return;
  const auto *base = static_cast<const uint8_t *>(data);
  blob_reader r;
  blob_reader_init(&r, data, size);
  r.current += sizeof(cache->header);
  uint32_t count = 0;
  read_u32(&r, &count);

  const vk_pipeline_cache_object_ops *const *import = cache->base.device->physical
                                                          ? cache->base.device->physical->pipeline_cache_import_ops
                                                          : nullptr;
  uint32_t import_count = 0;
  while (import && import[import_count]) import_count++;

  for (uint32_t i = 0; i < count; i++) {
    uint32_t ops_index, key_size, data_size;
    if (!read_u32(&r, &ops_index) || !read_u32(&r, &key_size) || !read_u32(&r, &data_size)) return;
    // Every size is checked against what is left before anything is used.
    if (key_size > size_t(r.end - r.current)) return;
    const uint8_t *key = r.current;
    r.current += key_size;
    // The payload starts at a multiple of 8 from the start of the data. A key ending at offset 68
    // gives (8 - 4) & 7 = 4 bytes of padding. One ending at 80 gives (8 - 0) & 7 = 0, where the
    // outer mask turns 8 into 0.
    const size_t pos = size_t(r.current - base);
    const size_t pad = (8 - (pos & 7)) & 7;
    if (pad > size_t(r.end - r.current)) return;
    r.current += pad;
    if (data_size > size_t(r.end - r.current)) return;
    const uint8_t *payload = r.current;
    r.current += data_size;

    // The index is stored unsigned but read back as signed: 0xFFFFFFFF becomes -1, the value
    // import_index gives for a kind not in the table. Negative or out-of-range indexes yield null
    // ops, so the record is kept as raw data.
    const int32_t index = int32_t(ops_index);
    const vk_pipeline_cache_object_ops *ops =
        index >= 0 && uint32_t(index) < import_count ? import[index] : nullptr;
    vk_pipeline_cache_object *object =
        vk_pipeline_cache_create_and_insert_object(cache, key, key_size, payload, data_size, ops);
    // Only the cache should keep the object, so the reference returned by the insertion is dropped
    // at once.
    if (object) vk_pipeline_cache_object_unref(cache->base.device, object);
  }
}

vk_pipeline_cache *vk_pipeline_cache_create(vk_device *device, const vk_pipeline_cache_create_info *info,
                                            const VkAllocationCallbacks *alloc) {
  auto *cache = static_cast<vk_pipeline_cache *>(
      vk_object_zalloc(device, alloc, sizeof(vk_pipeline_cache), VK_OBJECT_TYPE_PIPELINE_CACHE));
  if (!cache) return nullptr;
  const VkPipelineCacheCreateInfo *ci = info->pCreateInfo;
  // Internal caches may be created without a Vulkan create info. Their flags are then 0, which
  // means the mutex is used.
  cache->flags = ci ? ci->flags : 0;
  cache->weak_ref = info->weak_ref;
  cache->skip_disk_cache = info->skip_disk_cache;
  cache->disk_cache = info->disk_cache;
  simple_mtx_init(&cache->lock);

  // The identity vkGetPhysicalDeviceProperties reports, from the record it
  // is answered from.
  cache->header.headerSize = sizeof(VkPipelineCacheHeaderVersionOne);
  cache->header.headerVersion = VK_PIPELINE_CACHE_HEADER_VERSION_ONE;
  if (const vk_physical_device *pdev = device->physical) {
    cache->header.vendorID = pdev->properties.vendorID;
    cache->header.deviceID = pdev->properties.deviceID;
    memcpy(cache->header.pipelineCacheUUID, pdev->properties.pipelineCacheUUID, VK_UUID_SIZE);
  }

  // If the option disables caching or the set cannot be allocated, object_cache stays null and the
  // cache is still returned. Users of the set check for that: insertion hands the object back,
  // lookups miss, and a data query yields just the header and a zero count.
  if (info->force_enable || debug_get_bool_option("VK_ENABLE_PIPELINE_CACHE", true)) {
    cache->object_cache = _zuna_set_create(nullptr, object_key_hash, object_keys_equal);
    // Loading comes last because it compares against the header and inserts through the lock,
    // flags and disk settings set up above.
    if (cache->object_cache && ci && ci->initialDataSize && ci->pInitialData)
      load_initial_data(cache, ci->pInitialData, ci->initialDataSize);
  }
  return cache;
}

void vk_pipeline_cache_destroy(vk_pipeline_cache *cache, const VkAllocationCallbacks *alloc) {
  if (!cache) return;
  vk_device *device = cache->base.device;
  if (cache->object_cache) {
    // Objects can outlive the cache. In a weak cache they must forget their owner, or their final
    // unref would lock a destroyed cache. In a strong cache the cache's own reference is dropped
    // instead.
    set_foreach(cache->object_cache, entry) {
      auto *object = static_cast<vk_pipeline_cache_object *>(const_cast<void *>(entry->key));
      if (cache->weak_ref)
        __atomic_store_n(&object->weak_owner, static_cast<vk_pipeline_cache *>(nullptr), __ATOMIC_RELEASE);
      else
        vk_pipeline_cache_object_unref(device, object);
    }
    _zuna_set_destroy(cache->object_cache, nullptr);
  }
  simple_mtx_destroy(&cache->lock);
  vk_object_free(device, alloc, cache);
}

// --- Commands ----------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreatePipelineCache(VkDevice _device,
                                                             const VkPipelineCacheCreateInfo *pCreateInfo,
                                                             const VkAllocationCallbacks *pAllocator,
                                                             VkPipelineCache *pPipelineCache) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // Application caches are strong, so a pipeline's objects stay cached after the pipeline is
  // destroyed. They obey the enable option and use the device's disk cache unless internal caching
  // is disabled.
  const vk_pipeline_cache_create_info info = {
      .pCreateInfo = pCreateInfo,
      .force_enable = false,
      .weak_ref = false,
      .skip_disk_cache = device->disable_internal_cache,
      .disk_cache = nullptr,
  };
  vk_pipeline_cache *cache = vk_pipeline_cache_create(device, &info, pAllocator);
  if (!cache) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  *pPipelineCache = vk_pipeline_cache_to_handle(cache);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyPipelineCache(VkDevice, VkPipelineCache pipelineCache,
                                                          const VkAllocationCallbacks *pAllocator) {
  vk_pipeline_cache_destroy(vk_pipeline_cache_from_handle(pipelineCache), pAllocator);
}

// Gives the position of a kind in the device's null-terminated import table, the same table
// load_initial_data indexes. Reordering the table changes the meaning of stored indexes.
static int32_t import_index(const vk_physical_device *pdev, const vk_pipeline_cache_object_ops *ops) {
  const vk_pipeline_cache_object_ops *const *import = pdev ? pdev->pipeline_cache_import_ops : nullptr;
  for (int32_t i = 0; import && import[i]; i++)
    if (import[i] == ops) return i;
  return -1;
}

// Writes the cache in the layout load_initial_data reads. Each record is either written whole or
// rolled back to its start, so a buffer that is too small still receives loadable data: if two of
// three records fit, the count is 2, the size ends after the second and the result is
// VK_INCOMPLETE.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_GetPipelineCacheData(VkDevice _device, VkPipelineCache pipelineCache,
                                                              size_t *pDataSize, void *pData) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_pipeline_cache, cache, pipelineCache);
  blob b;
  // A size query runs the same code on a null buffer with unlimited capacity, so both calls
  // compute the layout identically.
  if (pData)
    blob_init_fixed(&b, pData, *pDataSize);
  else
    blob_init_fixed(&b, nullptr, SIZE_MAX);

  blob_write_bytes(&b, &cache->header, sizeof(cache->header));
  // The number of records is not known until the loop ends, so its place is reserved now and
  // filled in afterwards.
  const intptr_t count_offset = blob_reserve_bytes(&b, sizeof(uint32_t));
  if (count_offset < 0 || b.out_of_memory) {
    *pDataSize = 0;
    return VK_INCOMPLETE;
  }

  VkResult result = VK_SUCCESS;
  uint32_t count = 0;
  if (cache->object_cache) {
    cache_lock(cache);
    set_foreach(cache->object_cache, entry) {
      auto *object = static_cast<vk_pipeline_cache_object *>(const_cast<void *>(entry->key));
      // Kinds that cannot be serialised are left out and do not affect the result code.
      if (!object->ops->serialize) continue;
      const size_t start = b.size;
      put_u32(&b, uint32_t(import_index(device->physical, object->ops)));
      put_u32(&b, object->key_size);
      // The payload size is known only after serialising, but the reader needs it ahead of the
      // key, so its slot is patched later.
      const intptr_t size_offset = blob_reserve_bytes(&b, sizeof(uint32_t));
      blob_write_bytes(&b, object->key_data, object->key_size);
      blob_align(&b, 8);
      if (b.out_of_memory) {
        b.size = start;
        result = VK_INCOMPLETE;
        break;
      }
      const size_t data_start = b.size;
      // A payload size remembered from an earlier call lets a size query reserve the bytes without
      // serialising again. Zero means not yet known, so an object with an empty payload is
      // serialised each time.
      const uint32_t known = __atomic_load_n(&object->data_size, __ATOMIC_ACQUIRE);
      bool ok;
      if (!pData && known)
        ok = blob_reserve_bytes(&b, known) >= 0;
      else
        ok = object->ops->serialize(object, &b);
      // Measured from after the alignment padding, so the stored size covers the payload alone, as
      // the reader expects.
      const size_t produced = b.size - data_start;
      if (b.out_of_memory) {
        if (cache_is_visible(cache)) vk_logw_obj(&cache->base, "Insufficient memory for pipeline cache data");
        b.size = start;
        result = VK_INCOMPLETE;
        break;
      }
      if (!ok) {
        if (cache_is_visible(cache)) vk_logw_obj(&cache->base, "Failed to serialize pipeline cache object");
        // Rewinding drops the record header and key already written. The remaining objects are
        // still tried and the result code is unchanged.
        b.size = start;
        continue;
      }
      // The record's size field has 32 bits, so a payload of 2^32 bytes would be stored as 0 and
      // misplace every record after it.
      if (produced >= (uint64_t(1) << 32)) {
        if (cache_is_visible(cache)) vk_logw_obj(&cache->base, "Skipping giant (4 GiB or larger) object");
        b.size = start;
        continue;
      }
      __atomic_store_n(&object->data_size, uint32_t(produced), __ATOMIC_RELEASE);
      const uint32_t size32 = uint32_t(produced);
      blob_overwrite_bytes(&b, size_t(size_offset), &size32, sizeof(size32));
      count++;
    }
    cache_unlock(cache);
  }
  blob_overwrite_bytes(&b, size_t(count_offset), &count, sizeof(count));
  *pDataSize = b.size;
  return result;
}

// Adds the source entries to dst by sharing the objects, not copying them: each newly added entry
// takes its own reference, so the sources can be destroyed afterwards.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_MergePipelineCaches(VkDevice _device, VkPipelineCache dstCache,
                                                             uint32_t srcCacheCount,
                                                             const VkPipelineCache *pSrcCaches) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_pipeline_cache, dst, dstCache);
  // Weak caches are the driver's own and hold no references, so an entry
  // merged into one could outlive its object.
  if (!dst->object_cache || dst->weak_ref) return VK_SUCCESS;

  cache_lock(dst);
  for (uint32_t i = 0; i < srcCacheCount; i++) {
    VK_FROM_HANDLE(vk_pipeline_cache, src, pSrcCaches[i]);
    // Merging a cache into itself would lock its mutex a second time and change the set while
    // walking it.
    if (!src || src == dst || !src->object_cache) continue;
    cache_lock(src);
    set_foreach(src->object_cache, src_entry) {
      auto *object = static_cast<vk_pipeline_cache_object *>(const_cast<void *>(src_entry->key));
      bool found = false;
      // Both sets use object_key_hash, so the hash stored in the source entry is valid for dst and
      // the key need not be hashed again.
      set_entry *entry = _zuna_set_search_or_add_pre_hashed(dst->object_cache, src_entry->hash, object, &found);
      if (!entry) continue;
      if (!found) {
        vk_pipeline_cache_object_ref(object);
        continue;
      }
      auto *present = static_cast<vk_pipeline_cache_object *>(const_cast<void *>(entry->key));
      // On a duplicate key the entry in dst stays, unless it is raw and the source has a real
      // kind. The real object then replaces it, which saves a later deserialisation.
      if (present->ops == &vk_raw_data_cache_object_ops && object->ops != &vk_raw_data_cache_object_ops) {
        vk_pipeline_cache_object_unref(device, present);
        entry->key = vk_pipeline_cache_object_ref(object);
      }
    }
    cache_unlock(src);
  }
  cache_unlock(dst);
  return VK_SUCCESS;
}
