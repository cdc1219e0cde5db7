// Storage layer of the on-disk cache: the cache record, directory choice,
// marker and index files, the multi-file back end and the item encoding
// shared by every back end.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/disk_cache.h"
#include "util/fossilize_db.h"
#include "util/simple_mtx.h"
#include "util/u_queue.h"
#include "util/zuna_cache_db.h"

enum disk_cache_type {
  DISK_CACHE_NONE = 0,
  DISK_CACHE_MULTI_FILE = 1,
  DISK_CACHE_SINGLE_FILE = 2,
  DISK_CACHE_DATABASE = 3,
};

#define DISK_CACHE_INDEX_SIZE 0x200008u

struct disk_cache {
  char *path; // null when setup failed
  bool path_init_failed;
  struct util_queue cache_queue;
  bool queue_ready;
  struct foz_db foz_db;
  struct zuna_cache_db_multipart cache_db;
  uint32_t type;

  uint64_t seed_xorshift128plus[2];
  simple_mtx_t seed_lock; // one draw at a time between the workers

  uint8_t *index_mmap;
  size_t index_mmap_size;
  uint64_t *size; // shared counter of allocated item bytes
  uint8_t *stored_keys;

  uint64_t max_size;
  uint8_t *driver_keys_blob;
  size_t driver_keys_blob_size;
  bool compression_disabled;

  struct {
    bool enabled;
    uint32_t hits, misses;
  } stats;

  struct disk_cache *foz_ro_cache;
};

struct disk_cache_put_job {
  struct util_queue_fence fence;
  struct disk_cache *cache;
  cache_key key;
  void *data;
  size_t size;
  uint32_t md_type;
  cache_key *keys;
  uint32_t num_keys;
};

// The bytes every back end stores for one entry. The caller frees the
// result with free.
void *disk_cache_encode_item(struct disk_cache *cache, const struct disk_cache_put_job *job,
                             size_t *item_size);
// The data of a stored item, or null when it is damaged, truncated or was
// written by another driver.
void *disk_cache_decode_item(struct disk_cache *cache, const void *item, size_t item_size,
                             size_t *size);
// The same for a malloc'ed item, which the call takes over (and may return).
void *disk_cache_decode_owned_item(struct disk_cache *cache, void *item, size_t item_size,
                                   size_t *size);

char *disk_cache_generate_cache_dir(void *mem_ctx, const char *gpu_name, const char *driver_id,
                                    const char *cache_dir_name, enum disk_cache_type type,
                                    bool create);
int find_or_create_dir(const char *path, bool create);
void disk_cache_touch_cache_user_marker(const char *path);
bool disk_cache_mmap_cache_index(void *mem_ctx, struct disk_cache *cache);
void disk_cache_destroy_mmap(struct disk_cache *cache);

char *disk_cache_get_cache_filename(void *mem_ctx, struct disk_cache *cache, const cache_key key);
void *disk_cache_load_item(struct disk_cache *cache, char *filename, size_t *size);
void disk_cache_write_item_to_disk(struct disk_cache_put_job *job, char *filename);
void disk_cache_evict_item(struct disk_cache *cache, char *filename);
void disk_cache_evict_lru_item(struct disk_cache *cache);
void disk_cache_delete_old_cache(void);

// Candidates for eviction among the entries of `dir` the predicate accepts
// (about a tenth of its regular files, at least one), null-terminated and
// allocated in mem_ctx; null when there is none. Sizes are blocks × 512.
struct lru_file {
  char *path;
  int64_t atime;
  uint64_t size;
};
struct lru_file *choose_lru_file_matching(void *mem_ctx, const char *dir,
                                          bool (*predicate)(const char *dir, const char *name),
                                          unsigned *count);
// Deletes a tree without following symbolic links.
void delete_dir(const char *path);

// Subtracts, never below zero: a counter reset under existing files must not
// wrap around.
void disk_cache_counter_sub(struct disk_cache *cache, uint64_t bytes);

bool disk_cache_load_cache_index_foz(void *mem_ctx, struct disk_cache *cache);
void *disk_cache_load_item_foz(struct disk_cache *cache, const cache_key key, size_t *size);
bool disk_cache_write_item_to_disk_foz(struct disk_cache_put_job *job);
bool disk_cache_db_load_cache_index(void *mem_ctx, struct disk_cache *cache);
void *disk_cache_db_load_item(struct disk_cache *cache, const cache_key key, size_t *size);
bool disk_cache_db_write_item_to_disk(struct disk_cache_put_job *job);
