// The on-disk shader cache: a key-value store of 32-byte BLAKE3 keys and byte
// strings, written by background workers, read synchronously. Off unless
// ZUNA_SHADER_CACHE_DISABLE is set to false.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/zuna_blake3.h"

typedef uint8_t cache_key[32];

enum cache_item_metadata_type {
  CACHE_ITEM_TYPE_UNKNOWN = 0,
  CACHE_ITEM_TYPE_KEY_LIST = 1,
};

struct cache_item_metadata {
  uint32_t type;
  cache_key *keys; // only for CACHE_ITEM_TYPE_KEY_LIST
  uint32_t num_keys;
};

struct disk_cache;

// Null when every back end is turned off; otherwise a cache, which stores
// and finds nothing when the cache is disabled or its directory is unusable.
struct disk_cache *disk_cache_create(const char *gpu_name, const char *driver_id,
                                     uint64_t driver_flags);
void disk_cache_destroy(struct disk_cache *cache);

// Queues a copy of the data; never waits for the write.
void disk_cache_put(struct disk_cache *cache, const cache_key key, const void *data, size_t size,
                    const struct cache_item_metadata *metadata);
// A malloc'ed copy of the data stored under the key, or null on a miss.
void *disk_cache_get(struct disk_cache *cache, const cache_key key, size_t *size);
void disk_cache_remove(struct disk_cache *cache, const cache_key key);
void disk_cache_compute_key(struct disk_cache *cache, const void *data, size_t size,
                            cache_key key);

bool disk_cache_enabled(void);
// The size limit a text such as "512M" gives (1 GiB by default).
uint64_t disk_cache_parse_size_limit(const char *text);
