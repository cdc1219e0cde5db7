// Front end of the on-disk cache: back-end choice, settings, the driver key
// blob, the put queue and the item encoding.
#include "util/disk_cache.h"

#include <blake3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/blob.h"
#include "util/compress.h"
#include "util/crc32.h"
#include "util/disk_cache_os.h"
#include "util/log.h"
#include "util/os_misc.h"
#include "util/rand_xor.h"
#include "util/ralloc.h"
#include "util/u_debug.h"

#define CACHE_QUEUE_MAX_JOBS 32
#define CACHE_QUEUE_MAX_THREADS 4
#define DISK_CACHE_DEFAULT_MAX_SIZE (UINT64_C(1) << 30)
// Deflate cannot expand data beyond about 1032:1; a larger claimed size
// marks a forged item before anything is allocated for it.
#define DEFLATE_MAX_RATIO 1032

bool disk_cache_enabled(void) {
  // The tests run in order and the first that fails decides. ZUNA_SHADER_CACHE_DISABLE is read
  // with a default of true, so the cache stays off unless that option is set to false.
  if (!os_process_ids_match()) return false;
  if (debug_get_bool_option("ZUNA_SHADER_CACHE_DISABLE", true)) return false;
  return !debug_get_bool_option("ZUNA_GLSL_DISABLE_IO_OPT", false);
}

// Accepts decimal digits and one optional suffix letter. Null, text that does not start with a
// digit, and a value of zero all give the 1 GiB default.
uint64_t disk_cache_parse_size_limit(const char *text) {
  if (!text) return DISK_CACHE_DEFAULT_MAX_SIZE;
  uint64_t value = 0;
  const char *p = text;
  bool digits = false;
  while (*p >= '0' && *p <= '9') {
    uint64_t next = value * 10 + (uint64_t)(*p - '0');
    value = next < value ? UINT64_MAX : next;
    digits = true;
    p++;
  }
  if (!digits) return DISK_CACHE_DEFAULT_MAX_SIZE;
  // K and M pick their own unit, while anything else, including no suffix, counts as GiB: "512M"
  // is 512 << 20 bytes and "2" is 2 << 30.
  unsigned shift = (*p == 'K' || *p == 'k') ? 10 : (*p == 'M' || *p == 'm') ? 20 : 30;
  // Clamping before the shift keeps the high bits from being lost, so an oversized limit becomes a
  // very large one instead of a small one.
  if (value > (UINT64_MAX >> shift)) value = UINT64_MAX >> shift;
  value <<= shift;
  return value ? value : DISK_CACHE_DEFAULT_MAX_SIZE;
}

// Describes the driver in bytes that disk_cache_compute_key hashes ahead of the data and that each
// item starts with, so entries from another driver or GPU do not match. The terminators are
// included to keep "ab" with "c" apart from "a" with "bc". For two 3-letter names the size is 1 +
// 4 + 4 + 1 + 8 = 18.
static void build_driver_keys_blob(struct disk_cache *cache, const char *gpu_name,
                                   const char *driver_id, uint64_t driver_flags) {
  size_t id_len = strlen(driver_id), gpu_len = strlen(gpu_name);
  // Format byte, two terminated strings, pointer width, 8 flag bytes.
  size_t size = 1 + (id_len + 1) + (gpu_len + 1) + 1 + 8;
  uint8_t *blob = (uint8_t *)ralloc_size(cache, size);
  if (!blob) return;
  uint8_t *p = blob;
  *p++ = 1;
  memcpy(p, driver_id, id_len + 1);
  p += id_len + 1;
  memcpy(p, gpu_name, gpu_len + 1);
  p += gpu_len + 1;
  *p++ = 8; // pointer width
  // Lowest byte first, so the blob does not depend on the host's byte order.
  for (int i = 0; i < 8; i++) *p++ = (uint8_t)(driver_flags >> (8 * i));
  cache->driver_keys_blob = blob;
  cache->driver_keys_blob_size = size;
}

static bool cache_dir_setting_given(void) {
  return os_get_option_secure("ZUNA_SHADER_CACHE_DIR") || os_get_option_secure("ZUNA_GLSL_CACHE_DIR");
}

// Returns null only when the cache struct or its queue cannot be created. If the cache is
// disabled, or its directory, store or index fails, the caller still gets an object with
// path_init_failed set: keys can be computed with it, and disk_cache_put ignores it.
static struct disk_cache *disk_cache_type_create(const char *gpu_name, const char *driver_id,
                                                 uint64_t driver_flags,
                                                 enum disk_cache_type type, uint64_t max_size) {
  struct disk_cache *cache = (struct disk_cache *)rzalloc_size(nullptr, sizeof(*cache));
  if (!cache) return nullptr;
  // Assumed failed until the last setup step below has succeeded.
  cache->path_init_failed = true;
  simple_mtx_init(&cache->seed_lock);
  // Both before the workers exist, which read them.
  build_driver_keys_blob(cache, gpu_name, driver_id, driver_flags);
  s_rand_xorshift128plus(cache->seed_xorshift128plus, true);

  if (disk_cache_enabled()) {
    cache->path = disk_cache_generate_cache_dir(cache, gpu_name, driver_id, nullptr, type, true);
    if (cache->path) {
      cache->compression_disabled = strcmp(driver_id, "make_check_uncompressed") == 0;
      bool store_open = true;
      if (type == DISK_CACHE_DATABASE)
        store_open = disk_cache_db_load_cache_index(cache, cache);
      else if (type == DISK_CACHE_SINGLE_FILE)
        store_open = disk_cache_load_cache_index_foz(cache, cache);
      if (store_open) {
        if (!cache_dir_setting_given()) disk_cache_touch_cache_user_marker(cache->path);
        // Set only once the store is open, because disk_cache_destroy picks the store to close by
        // this field.
        cache->type = type;
        cache->stats.enabled = debug_get_bool_option("ZUNA_SHADER_CACHE_SHOW_STATS", false);
        if (disk_cache_mmap_cache_index(cache, cache)) {
          cache->max_size = max_size;
          if (type == DISK_CACHE_DATABASE)
            zuna_cache_db_multipart_set_size_limit(&cache->cache_db, max_size);
          // The queue comes last because its workers use the path, type, size limit and store set
          // up above.
          if (!util_queue_init(&cache->cache_queue, "disk$", CACHE_QUEUE_MAX_JOBS,
                               CACHE_QUEUE_MAX_THREADS,
                               UTIL_QUEUE_LOWEST_PRIORITY | UTIL_QUEUE_GROW_WHEN_FULL |
                                   UTIL_QUEUE_ANY_CPU,
                               nullptr)) {
            disk_cache_destroy(cache);
            return nullptr;
          }
          // From here on puts are accepted, and destroy must shut the queue down.
          cache->queue_ready = true;
          cache->path_init_failed = false;
        }
      }
    }
  }

  return cache;
}

struct disk_cache *disk_cache_create(const char *gpu_name, const char *driver_id,
                                     uint64_t driver_flags) {
  enum disk_cache_type type;
  // The first option that is on wins, in the order single file, database, multi file. Multi file
  // is on by default, so null comes back here only when it is switched off and neither of the
  // others is on.
  if (debug_get_bool_option("ZUNA_DISK_CACHE_SINGLE_FILE", false)) {
    type = DISK_CACHE_SINGLE_FILE;
  } else if (debug_get_bool_option("ZUNA_DISK_CACHE_DATABASE", false)) {
    type = DISK_CACHE_DATABASE;
    if (!cache_dir_setting_given() && disk_cache_enabled()) disk_cache_delete_old_cache();
  } else if (debug_get_bool_option("ZUNA_DISK_CACHE_MULTI_FILE", true)) {
    type = DISK_CACHE_MULTI_FILE;
  } else {
    return nullptr;
  }

  const char *max_text = os_get_option("ZUNA_SHADER_CACHE_MAX_SIZE");
  // The older variable is read, with its warning, only when the newer one is unset.
  if (!max_text) {
    max_text = os_get_option("ZUNA_GLSL_CACHE_MAX_SIZE");
    if (max_text)
      fprintf(stderr, "*** ZUNA_GLSL_CACHE_MAX_SIZE is deprecated; use "
                      "ZUNA_SHADER_CACHE_MAX_SIZE instead ***\n");
  }
  uint64_t max_size = disk_cache_parse_size_limit(max_text);

  struct disk_cache *cache = disk_cache_type_create(gpu_name, driver_id, driver_flags, type, max_size);
  // The second cache is only read: disk_cache_get asks it first, while disk_cache_put queues to
  // the main cache alone. A single-file main cache skips it, as both would be of the same type.
  if (cache && type != DISK_CACHE_SINGLE_FILE && !cache->path_init_failed &&
      debug_get_bool_option("ZUNA_DISK_CACHE_COMBINE_RW_WITH_RO_FOZ", false)) {
    cache->foz_ro_cache = disk_cache_type_create(gpu_name, driver_id, driver_flags,
                                                 DISK_CACHE_SINGLE_FILE, max_size);
  }
  return cache;
}

void disk_cache_destroy(struct disk_cache *cache) {
  // Accepting null lets the call for foz_ro_cache below go without a test.
  if (!cache) return;
  if (cache->stats.enabled)
    zuna_log(ZUNA_LOG_INFO, "ZUNA", "disk shader cache:  hits = %u, misses = %u\n",
             __atomic_load_n(&cache->stats.hits, __ATOMIC_RELAXED),
             __atomic_load_n(&cache->stats.misses, __ATOMIC_RELAXED));
  if (cache->queue_ready) {
    // The queue must be finished before the rest, because its jobs write through the store and the
    // mapping that are released next.
    util_queue_finish(&cache->cache_queue);
    util_queue_destroy(&cache->cache_queue);
    disk_cache_destroy(cache->foz_ro_cache);
    if (cache->type == DISK_CACHE_SINGLE_FILE) foz_destroy(&cache->foz_db);
    if (cache->type == DISK_CACHE_DATABASE) zuna_cache_db_multipart_close(&cache->cache_db);
    disk_cache_destroy_mmap(cache);
  } else {
    // A store opened before the index failed to map still owns files.
    if (cache->type == DISK_CACHE_SINGLE_FILE) foz_destroy(&cache->foz_db);
    if (cache->type == DISK_CACHE_DATABASE) zuna_cache_db_multipart_close(&cache->cache_db);
  }
  // Also frees the memory allocated under the cache, such as the driver key blob.
  ralloc_free(cache);
}

// Writes 32 bytes to key. The same data gives a different key under another driver, GPU or set of
// flags, since the key blob is hashed first.
void disk_cache_compute_key(struct disk_cache *cache, const void *data, size_t size,
                            cache_key key) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, cache->driver_keys_blob, cache->driver_keys_blob_size);
  blake3_hasher_update(&h, data, size);
  blake3_hasher_finalize(&h, key, 32);
}

// --- Items --------------------------------------------------------------------

void *disk_cache_encode_item(struct disk_cache *cache, const struct disk_cache_put_job *job,
                             size_t *item_size) {
  // The item stores the uncompressed size in 32 bits.
  if (job->size > UINT32_MAX) return nullptr;
  const void *payload = job->data;
  size_t payload_size = job->size;
  void *compressed = nullptr;
  if (!cache->compression_disabled) {
    size_t bound = util_compress_max_compressed_len(job->size);
    compressed = malloc(bound);
    if (!compressed) return nullptr;
    payload_size = util_compress_deflate(job->data, job->size, compressed, bound);
    // Zero is a failure, as even empty input compresses to some bytes. Sizes just below 4 GiB also
    // end here, because their bound no longer fits zlib's counters.
    if (!payload_size) {
      free(compressed);
      return nullptr;
    }
    payload = compressed;
  }

  // Layout: key blob, metadata type, key list if there is one, checksum, uncompressed size,
  // payload. The 32-bit fields are aligned, so after an 18-byte key blob and without a key list
  // they sit at 20, 24 and 28, and the payload starts at 32. parse_item must read in exactly this
  // order.
  struct blob b;
  blob_init(&b);
  blob_write_bytes(&b, cache->driver_keys_blob, cache->driver_keys_blob_size);
  blob_write_uint32(&b, job->md_type);
  if (job->md_type == CACHE_ITEM_TYPE_KEY_LIST) {
    blob_write_uint32(&b, job->num_keys);
    blob_write_bytes(&b, job->keys, sizeof(cache_key) * (size_t)job->num_keys);
  }
  // The checksum covers the payload as stored, so damage is found before inflating.
  blob_write_uint32(&b, util_hash_crc32(payload, payload_size));
  blob_write_uint32(&b, (uint32_t)job->size);
  blob_write_bytes(&b, payload, payload_size);
  free(compressed);
  // One test covers all the writes above, since a failed write makes the later ones fail too.
  if (b.out_of_memory) {
    blob_finish(&b);
    return nullptr;
  }
  *item_size = b.size;
  return b.data; // blob memory is malloc'ed
}

// Checks an item and finds its payload; false for a damaged, truncated or
// foreign one.
static bool parse_item(struct disk_cache *cache, const void *item, size_t item_size,
                       const uint8_t **payload, size_t *payload_size, uint32_t *data_size) {
  struct blob_reader r;
  blob_reader_init(&r, item, item_size);
  const void *keys_blob = blob_read_bytes(&r, cache->driver_keys_blob_size);
  // The overrun test comes first because keys_blob is null when the item is shorter than the key
  // blob.
  if (r.overrun || memcmp(keys_blob, cache->driver_keys_blob, cache->driver_keys_blob_size))
    return false;
  uint32_t md_type = blob_read_uint32(&r);
  if (md_type == CACHE_ITEM_TYPE_KEY_LIST) {
    uint32_t num_keys = blob_read_uint32(&r);
    // Only steps over the keys. A count larger than the item sets overrun, which is tested below.
    blob_read_bytes(&r, sizeof(cache_key) * (size_t)num_keys);
  }
  uint32_t crc = blob_read_uint32(&r);
  *data_size = blob_read_uint32(&r);
  // After an overrun the reads return 0, so nothing read above may be used before this test.
  if (r.overrun) return false;
  *payload = r.current;
  *payload_size = (size_t)(r.end - r.current);
  if (util_hash_crc32(*payload, *payload_size) != crc) return false;
  // A raw payload must have exactly the stated size, which makes it the safe length for the copy
  // in the callers. A compressed one may claim at most 1032 times its size: 100 bytes allow up to
  // 103200. The 64-bit product cannot wrap for such sizes.
  return cache->compression_disabled
             ? *payload_size == *data_size
             : (uint64_t)*data_size <= (uint64_t)*payload_size * DEFLATE_MAX_RATIO;
}

static void *inflate_payload(const uint8_t *payload, size_t payload_size, uint32_t data_size) {
  // malloc(0) may return null, which would make an empty entry look like a failure.
  void *data = malloc(data_size ? data_size : 1);
  if (data && !util_compress_inflate(payload, payload_size, data, data_size)) {
    free(data);
    data = nullptr;
  }
  return data;
}

void *disk_cache_decode_item(struct disk_cache *cache, const void *item, size_t item_size,
                             size_t *size) {
  const uint8_t *payload;
  size_t payload_size;
  uint32_t data_size;
  if (!parse_item(cache, item, item_size, &payload, &payload_size, &data_size)) return nullptr;
  void *data;
  if (cache->compression_disabled) {
    data = malloc(data_size ? data_size : 1);
    if (data) memcpy(data, payload, data_size);
  } else {
    data = inflate_payload(payload, payload_size, data_size);
  }
  // On failure the caller's size is left unchanged.
  if (data) *size = data_size;
  return data;
}

// Takes ownership of item, which must come from malloc: it is either returned as the result or
// freed before the return. The caller must not use the old pointer afterwards.
void *disk_cache_decode_owned_item(struct disk_cache *cache, void *item, size_t item_size,
                                   size_t *size) {
  const uint8_t *payload;
  size_t payload_size;
  uint32_t data_size;
  void *data = nullptr;
  if (parse_item(cache, item, item_size, &payload, &payload_size, &data_size)) {
    if (cache->compression_disabled) {
      // The payload moves to the front: one buffer for the whole read.
      memmove(item, payload, data_size);
      data = item;
      // Cleared so that the free at the end does not release the buffer being returned.
      item = nullptr;
    } else {
      data = inflate_payload(payload, payload_size, data_size);
    }
    if (data) *size = data_size;
  }
  free(item);
  return data;
}

// --- Put queue ----------------------------------------------------------------

static void cache_put(void *job_ptr, void *, int) {
  // Runs on a queue worker, not in the thread that called disk_cache_put.
  struct disk_cache_put_job *job = (struct disk_cache_put_job *)job_ptr;
  struct disk_cache *cache = job->cache;
  switch (cache->type) {
  case DISK_CACHE_MULTI_FILE: {
    char *filename = disk_cache_get_cache_filename(nullptr, cache, job->key);
    if (!filename) return;
    // Makes room by evicting one item at a time. The limit of eight ends the loop even if the
    // total does not fall, so the item may be written while the cache is still above max_size. The
    // comparison uses the uncompressed size.
    for (int i = 0; i < 8 && __atomic_load_n(cache->size, __ATOMIC_RELAXED) + job->size > cache->max_size; i++)
      disk_cache_evict_lru_item(cache);
    disk_cache_write_item_to_disk(job, filename);
    break;
  }
  case DISK_CACHE_DATABASE:
    disk_cache_db_write_item_to_disk(job);
    break;
  case DISK_CACHE_SINGLE_FILE:
    disk_cache_write_item_to_disk_foz(job);
    break;
  default:
    break;
  }
}

static void destroy_put_job(void *job_ptr, void *, int) {
  struct disk_cache_put_job *job = (struct disk_cache_put_job *)job_ptr;
  // Null when the job has no key list. The data needs no call of its own, as it shares the job's
  // allocation.
  free(job->keys);
  free(job);
}

// Copies the key, the data and any key list, so the caller may reuse its buffers as soon as this
// returns. The write happens later on a worker, and a failure here simply drops the entry without
// a report.
void disk_cache_put(struct disk_cache *cache, const cache_key key, const void *data, size_t size,
                    const struct cache_item_metadata *metadata) {
  if (!cache || !cache->queue_ready) return;
  // Rounds the header up to a multiple of 16 so that the data behind it is aligned: a 200-byte
  // struct would put the data at 208.
  size_t data_offset = (sizeof(struct disk_cache_put_job) + 15) & ~(size_t)15;
  struct disk_cache_put_job *job = (struct disk_cache_put_job *)malloc(data_offset + size);
  if (!job) return;
  memset(job, 0, sizeof(*job));
  util_queue_fence_init(&job->fence);
  job->cache = cache;
  memcpy(job->key, key, sizeof(cache_key));
  job->data = (uint8_t *)job + data_offset;
  if (size) memcpy(job->data, data, size); // an empty entry may come without data
  job->size = size;
  if (metadata) {
    job->md_type = metadata->type;
    if (metadata->type == CACHE_ITEM_TYPE_KEY_LIST) {
      job->num_keys = metadata->num_keys;
      // The extra byte keeps the request above zero for an empty list, so null can only mean out
      // of memory.
      job->keys = (cache_key *)malloc(sizeof(cache_key) * (size_t)metadata->num_keys + 1);
      if (!job->keys) {
        free(job);
        return;
      }
      memcpy(job->keys, metadata->keys, sizeof(cache_key) * (size_t)metadata->num_keys);
    }
  }
  // The queue owns the job from here. A worker may finish and free it at once, so it must not be
  // touched after this call.
  util_queue_add_job(&cache->cache_queue, job, &job->fence, cache_put, destroy_put_job, size);
}

void *disk_cache_get(struct disk_cache *cache, const cache_key key, size_t *size) {
  // Cleared first, so a miss reports size 0.
  if (size) *size = 0;
  if (!cache) return nullptr;
  size_t got = 0;
  void *data = nullptr;
  // The second cache goes through this same function and keeps its own counters, so one lookup can
  // be a miss there and a hit here.
  if (cache->foz_ro_cache) data = disk_cache_get(cache->foz_ro_cache, key, &got);
  if (!data) {
    switch (cache->type) {
    case DISK_CACHE_MULTI_FILE: {
      char *filename = disk_cache_get_cache_filename(nullptr, cache, key);
      if (filename) data = disk_cache_load_item(cache, filename, &got);
      break;
    }
    case DISK_CACHE_DATABASE:
      data = disk_cache_db_load_item(cache, key, &got);
      break;
    case DISK_CACHE_SINGLE_FILE:
      data = disk_cache_load_item_foz(cache, key, &got);
      break;
    default:
      break;
    }
  }
  if (cache->stats.enabled)
    __atomic_fetch_add(data ? &cache->stats.hits : &cache->stats.misses, 1, __ATOMIC_RELAXED);
  if (data && size) *size = got;
  return data;
}

// Acts on the store directly in the calling thread instead of through the queue, so a put still
// waiting for the same key can write the entry again. The second cache is left as it is.
void disk_cache_remove(struct disk_cache *cache, const cache_key key) {
  if (!cache) return;
  if (cache->type == DISK_CACHE_DATABASE) {
    zuna_cache_db_multipart_entry_remove(&cache->cache_db, key);
    return;
  }
  char *filename = disk_cache_get_cache_filename(nullptr, cache, key);
  if (filename) disk_cache_evict_item(cache, filename);
}
