// File-system side of the on-disk cache: the cache directory, the marker and
// index files, one file per item with random LRU eviction, and the adapters
// to the archive and database back ends.
#include "util/disk_cache_os.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/rand_xor.h"

// --- Directories --------------------------------------------------------------

int find_or_create_dir(const char *path, bool create) {
  // Walks the path left to right, cutting a private copy at each slash, so missing parents are
  // made before their children. For "/a/b" it checks "/a", then "/a/b"; starting at index 1 keeps
  // the leading slash from giving an empty prefix. An empty path fails, and the first failure ends
  // the walk.
  size_t len = strlen(path);
  if (!len) return -1;
  char *prefix = strdup(path);
  if (!prefix) return -1;
  int result = 0;
  for (size_t i = 1; i <= len && result == 0; i++) {
    if (i < len && path[i] != '/') continue;
    prefix[i] = 0;
    struct stat st;
    if (stat(prefix, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "Cannot use %s for shader cache (not a directory)---disabling.\n", prefix);
        result = -1;
      }
    } else if (!create) {
      // With create false a missing component fails silently, so a mere lookup leaves the disk
      // untouched and prints nothing.
      result = -1;
    } else if (mkdir(prefix, 0700) != 0 && errno != EEXIST) {
      fprintf(stderr, "Failed to create %s for shader cache (%s)---disabling.\n", prefix,
              strerror(errno));
      result = -1;
    }
    // Puts back the character cut out above; at the end of the path this is the terminating zero.
    prefix[i] = path[i];
  }
  free(prefix);
  return result;
}

// The joined path belongs to ctx even when null is returned, so a failed attempt is released with
// the context.
static char *concatenate_and_mkdir(void *ctx, const char *path, const char *name, bool create) {
  char *joined = ralloc_asprintf(ctx, "%s/%s", path, name);
  if (!joined || find_or_create_dir(joined, create) != 0) return nullptr;
  return joined;
}

// Looks up the home directory in the user database, doubling the buffer while the call reports
// ERANGE and the size is below 1 MiB. The directory string may point into buf, hence the copy into
// ctx before buf is freed.
static char *password_home(void *ctx) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t buf_size = suggested > 0 ? (size_t)suggested : 512;
  for (;;) {
    char *buf = (char *)malloc(buf_size);
    if (!buf) return nullptr;
    struct passwd pwd, *result = nullptr;
    int err = getpwuid_r(getuid(), &pwd, buf, buf_size, &result);
    if (err == ERANGE && buf_size < (1u << 20)) {
      free(buf);
      buf_size *= 2;
      continue;
    }
    char *home = (err == 0 && result && result->pw_dir) ? ralloc_strdup(ctx, result->pw_dir) : nullptr;
    free(buf);
    return home;
  }
}

// The base is the first that is set of ZUNA_SHADER_CACHE_DIR, ZUNA_GLSL_CACHE_DIR and
// XDG_CACHE_HOME, then .cache under the home directory. If the chosen base is unusable the result
// is null; the next one is not tried. The returned string lives in mem_ctx.
char *disk_cache_generate_cache_dir(void *mem_ctx, const char *gpu_name, const char *driver_id,
                                    const char *cache_dir_name, enum disk_cache_type type,
                                    bool create) {
  if (!cache_dir_name) {
    cache_dir_name = type == DISK_CACHE_SINGLE_FILE ? "zuna_shader_cache_sf"
                     : type == DISK_CACHE_DATABASE  ? "zuna_shader_cache_db"
                                                    : "zuna_shader_cache";
  }

  // Every base names a path, so each lookup makes the identity check.
  const char *base = os_get_option_secure("ZUNA_SHADER_CACHE_DIR");
  if (!base) {
    base = os_get_option_secure("ZUNA_GLSL_CACHE_DIR");
    if (base)
      fprintf(stderr, "*** ZUNA_GLSL_CACHE_DIR is deprecated; use ZUNA_SHADER_CACHE_DIR instead ***\n");
  }
  char *path = nullptr;
  if (base) {
    path = ralloc_strdup(mem_ctx, base);
  } else if ((base = os_get_option_secure("XDG_CACHE_HOME"))) {
    path = ralloc_strdup(mem_ctx, base);
  } else {
    const char *home = os_get_option_secure("HOME");
    char *home_copy = home ? ralloc_strdup(mem_ctx, home) : password_home(mem_ctx);
    if (!home_copy) return nullptr;
    path = concatenate_and_mkdir(mem_ctx, home_copy, ".cache", create);
    ralloc_free(home_copy);
  }
  if (!path || find_or_create_dir(path, create) != 0) return nullptr;

  path = concatenate_and_mkdir(mem_ctx, path, cache_dir_name, create);
  // The single-file type nests further, as base/zuna_shader_cache_sf/driver_id/gpu_name, so each
  // driver and GPU pair has its own directory. The other types ignore both names.
  if (path && type == DISK_CACHE_SINGLE_FILE) {
    path = concatenate_and_mkdir(mem_ctx, path, driver_id, create);
    if (path) path = concatenate_and_mkdir(mem_ctx, path, gpu_name, create);
  }
  return path;
}

// The marker's modification time records the last use of the cache, which
// disk_cache_delete_old_cache compares with its seven-day limit. Refreshing it after more than
// 86400 seconds keeps it current enough while sparing a write on every start.
void disk_cache_touch_cache_user_marker(const char *path) {
  char *marker = nullptr;
  if (asprintf(&marker, "%s/marker", path) < 0) return;
  struct stat st;
  if (stat(marker, &st) != 0) {
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  } else if (time(nullptr) - st.st_mtime > 86400) {
    utimes(marker, nullptr);
  }
  free(marker);
}

// Maps the index file, shared between processes: an 8-byte size counter followed by the stored
// keys. DISK_CACHE_INDEX_SIZE is 2097160 bytes, which leaves 2097152 for the keys. On failure the
// cache's pointers are left as they were.
bool disk_cache_mmap_cache_index(void *mem_ctx, struct disk_cache *cache) {
  char *path = ralloc_asprintf(mem_ctx, "%s/index", cache->path);
  if (!path) return false;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ralloc_free(path);
  if (fd < 0) return false;
  bool ok = false;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    ok = true;
    if ((uint64_t)st.st_size != DISK_CACHE_INDEX_SIZE) {
      // Reserving real blocks matters because a store into a mapped hole on a full disk raises
      // SIGBUS instead of returning an error. posix_fallocate returns its error code rather than
      // setting errno; ftruncate, used where reservation is unsupported, merely sets the length.
      int err = posix_fallocate(fd, 0, DISK_CACHE_INDEX_SIZE);
      if (err == EOPNOTSUPP || err == EINVAL) err = ftruncate(fd, DISK_CACHE_INDEX_SIZE) ? errno : 0;
      ok = err == 0;
    }
  }
  if (ok) {
    void *map = mmap(nullptr, DISK_CACHE_INDEX_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ok = false;
    } else {
      cache->index_mmap = (uint8_t *)map;
      cache->index_mmap_size = DISK_CACHE_INDEX_SIZE;
      cache->size = (uint64_t *)map;
      cache->stored_keys = cache->index_mmap + sizeof(uint64_t);
    }
  }
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  return ok;
}

void disk_cache_destroy_mmap(struct disk_cache *cache) {
  // The test allows a call when the index was never mapped, or a second call. The size and
  // stored_keys pointers lead into the same mapping, so they are cleared with it.
  if (cache->index_mmap) munmap(cache->index_mmap, cache->index_mmap_size);
  cache->index_mmap = nullptr;
  cache->size = nullptr;
  cache->stored_keys = nullptr;
}

void disk_cache_counter_sub(struct disk_cache *cache, uint64_t bytes) {
  // Other threads and processes change the counter too, so the clamped subtraction is a
  // compare-and-swap loop. A failed exchange reloads old and the new value is worked out again.
  // Taking 8192 from a counter of 4096 stores 0. The index must be mapped.
  uint64_t old = __atomic_load_n(cache->size, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(cache->size, &old, old > bytes ? old - bytes : 0, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// --- Items as files -----------------------------------------------------------

char *disk_cache_get_cache_filename(void *mem_ctx, struct disk_cache *cache, const cache_key key) {
  // The first two hex digits of the key name a subdirectory and the other 62 the file, so a key
  // starting with bytes ab cd is stored as path/ab/cd followed by the rest. Eviction relies on
  // this layout.
  if (cache->path_init_failed) return nullptr;
  char hex[65];
  _zuna_blake3_format(hex, key);
  return ralloc_asprintf(mem_ctx, "%s/%c%c/%s", cache->path, hex[0], hex[1], hex + 2);
}

// Takes over filename and frees it on every path. A missing, empty, non-regular or short file
// counts as a miss.
void *disk_cache_load_item(struct disk_cache *cache, char *filename, size_t *size) {
  void *data = nullptr;
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  ralloc_free(filename);
  if (fd < 0) return nullptr;
  struct stat st;
  uint8_t *item = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      (item = (uint8_t *)malloc((size_t)st.st_size))) {
    size_t done = 0, len = (size_t)st.st_size;
    while (done < len) {
      ssize_t n = read(fd, item + done, len - done);
      // A read may return fewer bytes than asked, or be interrupted by a signal, and is then
      // continued. Zero means the file ended before its recorded size, so the partial item is
      // dropped below.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      done += (size_t)n;
    }
    // Decoding takes ownership of item, so it must not be freed here after this call.
    if (done == len) data = disk_cache_decode_owned_item(cache, item, len, size);
    else free(item);
  }
  close(fd);
  return data;
}

// Continues after partial writes and signals. A write that returns zero counts as failure, since
// retrying it could loop forever.
static bool write_all(int fd, const void *data, size_t size) {
  const uint8_t *p = (const uint8_t *)data;
  while (size) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= (size_t)n;
  }
  return true;
}

// Writes the item to a .tmp file and renames it into place, so a reader never opens a half-written
// item under the final name. Takes over filename; tmp and dir are allocated as its children, so
// freeing it releases them as well.
void disk_cache_write_item_to_disk(struct disk_cache_put_job *job, char *filename) {
  struct disk_cache *cache = job->cache;
  char *tmp = ralloc_asprintf(filename, "%s.tmp", filename);
  if (!tmp) {
    ralloc_free(filename);
    return;
  }
  // Opened without O_TRUNC because another writer may be filling this file; it is emptied below
  // once the lock is held.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // ENOENT normally means that the two-digit subdirectory does not exist yet; it is made on first
  // use and the open is tried again.
  if (fd < 0 && errno == ENOENT) {
    char hex[65];
    _zuna_blake3_format(hex, job->key);
    char *dir = ralloc_asprintf(filename, "%s/%c%c", cache->path, hex[0], hex[1]);
    if (dir && find_or_create_dir(dir, true) == 0)
      fd = open(tmp, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    ralloc_free(filename);
    return;
  }

  // Another writer of the same item holds the lock: leave it to them.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
    close(fd);
    ralloc_free(filename);
    return;
  }

  size_t item_size = 0;
  void *item = nullptr;
  struct stat st;
  // Checked under the lock, as another writer may have finished this item since the caller decided
  // to store it. Encoding, the costly step, is then skipped.
  if (access(filename, F_OK) == 0) {
    unlink(tmp); // already stored
  } else if (!(item = disk_cache_encode_item(cache, job, &item_size)) ||
             !write_all(fd, item, item_size) || rename(tmp, filename) != 0) {
    unlink(tmp);
  } else if (fstat(fd, &st) != 0) {
    // An item whose size cannot be read could not be counted towards the limit, so it is removed
    // again.
    unlink(filename);
  } else {
    // Counts allocated blocks rather than the item's length, as eviction does, so additions and
    // subtractions match. With 4096-byte file-system blocks, a 5000-byte item typically takes 16
    // units of 512, or 8192 bytes.
    __atomic_fetch_add(cache->size, (uint64_t)st.st_blocks * 512, __ATOMIC_RELAXED);
  }
  free(item);
  // Closing the descriptor also releases the lock.
  close(fd);
  ralloc_free(filename);
}

void disk_cache_evict_item(struct disk_cache *cache, char *filename) {
  struct stat st;
  // The size must be read before the unlink. It is subtracted only if this call removed the file,
  // so two processes evicting the same item do not both count it.
  if (lstat(filename, &st) == 0 && unlink(filename) == 0 && cache->size)
    disk_cache_counter_sub(cache, (uint64_t)st.st_blocks * 512);
  ralloc_free(filename);
}

// --- Eviction -----------------------------------------------------------------

struct lru_file *choose_lru_file_matching(void *mem_ctx, const char *dir_path,
                                          bool (*predicate)(const char *dir, const char *name),
                                          unsigned *count) {
  *count = 0;
  DIR *dir = opendir(dir_path);
  if (!dir) return nullptr;
  int dfd = dirfd(dir);

  unsigned regular = 0;
  for (struct dirent *e; (e = readdir(dir));)
    if (e->d_type == DT_REG) regular++;
  // With 57 regular files there are 5 slots, with 10 or fewer there is 1. A cache directory
  // holding few regular files beside its subdirectories therefore yields a single candidate, the
  // one accessed longest ago.
  unsigned wanted = regular <= 10 ? 1 : regular / 10;

  // Zeroed memory with one spare entry gives the null terminator, and makes the ralloc_free of a
  // slot's path harmless on first use.
  struct lru_file *list = rzalloc_array(mem_ctx, struct lru_file, wanted + 1);
  if (!list) {
    closedir(dir);
    return nullptr;
  }
  unsigned n = 0;
  rewinddir(dir);
  for (struct dirent *e; (e = readdir(dir));) {
    struct stat st;
    // Links are never followed: neither their targets' times nor their sizes
    // belong to the cache.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Once a candidate exists, an entry must be older than slot 0 to be considered. This test
    // comes before the predicate, which may have to open and scan a directory.
    if (n && st.st_atime >= list[0].atime) continue;
    if (!predicate(dir_path, e->d_name)) continue;
    struct lru_file *slot = n < wanted ? &list[n++] : &list[0];
    ralloc_free(slot->path);
    // Paths are children of list, so freeing list or its context frees them too.
    slot->path = ralloc_asprintf(list, "%s/%s", dir_path, e->d_name);
    slot->atime = st.st_atime;
    slot->size = (uint64_t)st.st_blocks * 512;
  }
  closedir(dir);
  if (!n) {
    ralloc_free(list);
    return nullptr;
  }
  *count = n;
  return list;
}

// Temporary files are left out because a writer may still be filling them, and their blocks have
// not been added to the counter. Links fail the lstat test.
static bool is_regular_non_tmp_file(const char *dir, const char *name) {
  size_t len = strlen(name);
  if (len >= 4 && strcmp(name + len - 4, ".tmp") == 0) return false;
  char *path = nullptr;
  if (asprintf(&path, "%s/%s", dir, name) < 0) return false;
  struct stat st;
  bool ok = lstat(path, &st) == 0 && S_ISREG(st.st_mode);
  free(path);
  return ok;
}

// A subdirectory whose only entries are temporary files (a write in flight,
// or one left by a writer that crashed) yields nothing to evict: chosen, it
// would spend every attempt of a put and let the cache outgrow its limit.
static bool is_two_character_sub_directory(const char *dir, const char *name) {
  if (strlen(name) != 2 || strcmp(name, "..") == 0) return false;
  char *path = nullptr;
  if (asprintf(&path, "%s/%s", dir, name) < 0) return false;
  struct stat st;
  bool ok = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  if (ok) {
    ok = false;
    // The scan stops at the first evictable file, so a full subdirectory is usually accepted
    // quickly.
    if (DIR *d = opendir(path)) {
      for (struct dirent *e; !ok && (e = readdir(d));)
        ok = is_regular_non_tmp_file(path, e->d_name);
      closedir(d);
    }
  }
  free(path);
  return ok;
}

// Adds up just the files this call removed; one already deleted by another process adds nothing.
static uint64_t unlink_lru_files(struct lru_file *list, unsigned count) {
  uint64_t freed = 0;
  for (unsigned i = 0; i < count; i++)
    if (unlink(list[i].path) == 0) freed += list[i].size;
  return freed;
}

// Picks one of 256 subdirectories at random, which avoids scanning the whole cache: a draw ending
// in 0x0a selects "0a". The caller gets no result; the effect shows in the shared counter.
void disk_cache_evict_lru_item(struct disk_cache *cache) {
  void *ctx = ralloc_context(nullptr);
  if (!ctx) return;
  // The generator updates its seed in place, so concurrent draws must not overlap.
  simple_mtx_lock(&cache->seed_lock);
  uint64_t r = rand_xorshift128plus(cache->seed_xorshift128plus);
  simple_mtx_unlock(&cache->seed_lock);

  unsigned count = 0;
  char *dir = ralloc_asprintf(ctx, "%s/%02lx", cache->path, (unsigned long)(r & 0xff));
  struct lru_file *list = dir ? choose_lru_file_matching(ctx, dir, is_regular_non_tmp_file, &count) : nullptr;
  uint64_t freed = list ? unlink_lru_files(list, count) : 0;
  // The random subdirectory may be missing or hold nothing to evict, as is likely in a small
  // cache. The least recently accessed subdirectory with an evictable file is then used instead.
  if (!freed) {
    struct lru_file *dirs = choose_lru_file_matching(ctx, cache->path, is_two_character_sub_directory, &count);
    if (dirs) {
      list = choose_lru_file_matching(ctx, dirs[0].path, is_regular_non_tmp_file, &count);
      if (list) freed = unlink_lru_files(list, count);
    }
  }
  if (freed) disk_cache_counter_sub(cache, freed);
  ralloc_free(ctx);
}

// Empties the named directory but leaves the directory itself to the caller. Working from open
// descriptors with O_NOFOLLOW keeps the walk inside the tree even if a path component is replaced
// by a link meanwhile.
static void delete_dir_at(int parent, const char *name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    // After a successful fdopendir the stream owns fd and closedir closes it, so an explicit close
    // belongs to this failure path alone.
    close(fd);
    return;
  }
  for (struct dirent *e; (e = readdir(dir));) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The contents must go first, since a directory can be removed only when empty.
      delete_dir_at(fd, e->d_name);
      unlinkat(fd, e->d_name, AT_REMOVEDIR);
    } else {
      unlinkat(fd, e->d_name, 0); // a link goes, never its target
    }
  }
  closedir(dir);
}

void delete_dir(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  delete_dir_at(AT_FDCWD, path);
  rmdir(path);
}

void disk_cache_delete_old_cache(void) {
  void *ctx = ralloc_context(nullptr);
  if (!ctx) return;
  // The multi-file type ignores the GPU and driver names, so placeholders do. Passing false for
  // create keeps this check from making the very directory it looks for.
  char *dir = disk_cache_generate_cache_dir(ctx, "delete-old-cache", "delete-old-cache", nullptr,
                                            DISK_CACHE_MULTI_FILE, false);
  char *marker = dir ? ralloc_asprintf(ctx, "%s/marker", dir) : nullptr;
  struct stat st;
  // Without a marker the age is unknown and the directory is kept; otherwise it goes once the
  // marker is 604800 seconds old.
  if (marker && stat(marker, &st) == 0 && time(nullptr) - st.st_mtime >= 7 * 86400)
    delete_dir(dir);
  ralloc_free(ctx);
}

// --- Archive and database adapters --------------------------------------------

bool disk_cache_load_cache_index_foz(void *, struct disk_cache *cache) {
  return foz_prepare(&cache->foz_db, cache->path);
}

// item_size is the length of the stored, encoded entry; the caller's size is left to the decoder,
// which also takes over the item.
void *disk_cache_load_item_foz(struct disk_cache *cache, const cache_key key, size_t *size) {
  size_t item_size = 0;
  void *item = foz_read_entry(&cache->foz_db, key, &item_size);
  if (!item) return nullptr;
  return disk_cache_decode_owned_item(cache, item, item_size, size);
}

// The encoded item is freed whether or not the archive accepts it; false covers both a failed
// encoding and a failed write.
bool disk_cache_write_item_to_disk_foz(struct disk_cache_put_job *job) {
  size_t item_size = 0;
  void *item = disk_cache_encode_item(job->cache, job, &item_size);
  if (!item) return false;
  bool ok = foz_write_entry(&job->cache->foz_db, job->key, item, item_size);
  free(item);
  return ok;
}

bool disk_cache_db_load_cache_index(void *, struct disk_cache *cache) {
  return zuna_cache_db_multipart_open(&cache->cache_db, cache->path);
}

// Follows the same ownership path as the archive reader: the entry read passes to the decoder, and
// null means a miss or an unusable item.
void *disk_cache_db_load_item(struct disk_cache *cache, const cache_key key, size_t *size) {
  size_t item_size = 0;
  void *item = zuna_cache_db_multipart_read_entry(&cache->cache_db, key, &item_size);
  if (!item) return nullptr;
  return disk_cache_decode_owned_item(cache, item, item_size, size);
}

// Stores the same encoding as the other back ends, so entries differ in their container and not in
// their bytes.
bool disk_cache_db_write_item_to_disk(struct disk_cache_put_job *job) {
  size_t item_size = 0;
  void *item = disk_cache_encode_item(job->cache, job, &item_size);
  if (!item) return false;
  bool ok = zuna_cache_db_multipart_entry_write(&job->cache->cache_db, job->key, item, item_size);
  free(item);
  return ok;
}
