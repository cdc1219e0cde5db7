// A bare common device for the pipeline-cache fuzz target and its seeds:
// enough for caches (allocator, identity, the import list), nothing more.
#pragma once

#include <cstring>

#include "util/blob.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_pipeline_cache.h"

namespace fuzz_cache {

// A kind with a checked format: "TK" then a length byte and that many bytes.
struct object {
  // Must stay the first member, because pointers to object and to base are cast into each other.
  vk_pipeline_cache_object base;
  // One byte, so it can never exceed the 255 bytes below.
  uint8_t len;
  uint8_t bytes[255];
  uint8_t key[64];
};

// Reads a three-byte head and then the payload: 'T', 'K', 2 is followed by two bytes. Bad or short
// input returns null before anything is allocated. The key is copied into the object, so it does
// not depend on the caller's buffer.
inline vk_pipeline_cache_object *deserialize(vk_pipeline_cache *, const void *key, size_t key_size, blob_reader *r) {
  const uint8_t *magic = static_cast<const uint8_t *>(blob_read_bytes(r, 3));
  if (!magic || magic[0] != 'T' || magic[1] != 'K' || key_size > sizeof(object::key)) return nullptr;
  const void *payload = blob_read_bytes(r, magic[2]);
  if (!payload) return nullptr;
  auto *o = new object;
  o->len = magic[2];
  memcpy(o->bytes, payload, o->len);
  memcpy(o->key, key, key_size);
  // The ops pointer is null here because ops is defined further down; its deserialize callback
  // fills it in.
  vk_pipeline_cache_object_init(&o->base, nullptr, o->key, uint32_t(key_size));
  return &o->base;
}

inline const vk_pipeline_cache_object_ops ops = {
    .serialize =
        [](vk_pipeline_cache_object *po, blob *b) {
          auto *o = reinterpret_cast<object *>(po);
          const uint8_t head[3] = {'T', 'K', o->len};
          return blob_write_bytes(b, head, 3) && blob_write_bytes(b, o->bytes, o->len);
        },
    .deserialize =
        [](vk_pipeline_cache *c, const void *key, size_t key_size, blob_reader *r) {
          vk_pipeline_cache_object *o = deserialize(c, key, key_size, r);
          if (o) o->ops = &ops;
          return o;
        },
    .destroy = [](vk_device *, vk_pipeline_cache_object *o) { delete reinterpret_cast<object *>(o); },
};

// The null entry ends the list.
inline const vk_pipeline_cache_object_ops *const import_list[] = {&ops, nullptr};

struct device {
  vk_physical_device pdev = {};
  vk_device dev = {};
  device() {
    pdev.properties.vendorID = 0x5143;
    pdev.properties.deviceID = 0x43050a01;
    memset(pdev.properties.pipelineCacheUUID, 0x5a, VK_UUID_SIZE);
    pdev.pipeline_cache_import_ops = import_list;
    dev.alloc = *vk_default_allocator();
    // Points into this same struct, so a copied device would still refer to the original's pdev.
    dev.physical = &pdev;
  }
};

} // namespace fuzz_cache
