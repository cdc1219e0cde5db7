// The single-file archive in the Fossilize database format.
#include "util/fossilize_db.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crc32.h"
#include "util/hash_table.h"
#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/u_debug.h"
#include "util/u_thread.h"
#include "util/zuna_blake3.h"

// Stores cache entries in a pair of files, one with the payloads and one with an index of their
// offsets, and finds them through an in-memory table filled from the index. foz_prepare opens the
// archives, and load_foz_dbs checks the header and reads the index of each. The writable archive
// sits in slot 0; its index is read further on a lookup miss and before a write, which picks up
// entries appended by other processes. mtx guards the table and the stream positions, while
// flock_mtx and a file lock serialise writers and are taken before mtx. foz_destroy ends the
// list-watching thread before it frees what that thread uses.
#define FOZ_HEADER_SIZE 16
#define FOZ_NAME_SIZE 40 // hex digits of the first 20 key bytes
#define FOZ_PAYLOAD_HEADER_SIZE 16
// 40 name digits, a 16-byte header and an 8-byte payload offset make 64 bytes.
#define FOZ_INDEX_ENTRY_SIZE (FOZ_NAME_SIZE + FOZ_PAYLOAD_HEADER_SIZE + 8)
#define FOZ_VERSION 6
#define FOZ_FORMAT_RAW 1

// The last byte is the version. Loading compares the first 12 bytes with this array and checks
// byte 15 separately, accepting 5 or 6.
static const uint8_t stream_reference_magic_and_version[FOZ_HEADER_SIZE] = {
    0x81, 'F', 'O', 'S', 'S', 'I', 'L', 'I', 'Z', 'E', 'D', 'B', 0, 0, 0, FOZ_VERSION};

bool foz_archive_name_valid(const char *name) {
  // The name is pasted into a path below the cache directory, so separators and ".." are refused
  // along with the empty name.
  return name[0] && !strchr(name, '/') && !strstr(name, "..");
}

// Only the first 8 of the 32 key bytes form the table key, so two keys can collide; foz_read_entry
// compares more bytes after the search.
static uint64_t hash_key_of(const uint8_t key[32]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | key[i];
  return v;
}

static void put_u32(uint8_t *p, uint32_t v) {
  // Bytes are written lowest first, which makes the file format independent of the host's byte
  // order.
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t get_u32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t get_u64(const uint8_t *p) { return get_u32(p) | (uint64_t)get_u32(p + 4) << 32; }

static uint64_t file_length(FILE *f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The lock is polled rather than waited for, with a pause of about 1 ms after each busy attempt:
// 100 tries bound the wait to roughly 0.1 s. Errors other than a held lock or an interruption give
// up at once.
static bool lock_with_retries(FILE *f, int tries) {
  for (int i = 0; i < tries; i++) {
    if (flock(fileno(f), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    usleep(1000);
  }
  return false;
}

// Reads the index entries from *pos to the end of the file. A partly
// written entry at the end is left for a later call.
static void update_foz_index(struct foz_db *foz_db, FILE *db_idx, unsigned file_idx, uint64_t *pos) {
  uint64_t len = file_length(db_idx);
  if (fseeko(db_idx, (off_t)*pos, SEEK_SET) != 0) return;
  while (len - *pos >= FOZ_NAME_SIZE + FOZ_PAYLOAD_HEADER_SIZE) {
    uint8_t bytes[FOZ_INDEX_ENTRY_SIZE];
    if (fread(bytes, FOZ_NAME_SIZE + FOZ_PAYLOAD_HEADER_SIZE, 1, db_idx) != 1) break;
    const uint8_t *header = bytes + FOZ_NAME_SIZE;
    // The payload of an index entry is the 8-byte offset. Another size, or an incomplete entry,
    // ends the scan with *pos still at the start of that entry, so the next call resumes there.
    if (get_u32(header) != 8 || len - *pos < FOZ_INDEX_ENTRY_SIZE) break;
    if (fread(bytes + FOZ_NAME_SIZE + FOZ_PAYLOAD_HEADER_SIZE, 8, 1, db_idx) != 1) break;

    struct foz_db_entry *e = rzalloc(foz_db->mem_ctx, struct foz_db_entry);
    if (!e) break;
    char hex[65];
    memcpy(hex, bytes, FOZ_NAME_SIZE);
    // The index holds 40 digits, or 20 key bytes. Padding with zeros gives the converter a full
    // 64-digit string, and the last 12 bytes of e->key become zero.
    memset(hex + FOZ_NAME_SIZE, '0', 64 - FOZ_NAME_SIZE);
    hex[64] = 0;
    _zuna_blake3_hex_to_blake3(e->key, hex);
    e->file_idx = (uint8_t)file_idx;
    // This header describes the index record itself, with a size of 8; foz_read_entry replaces it
    // with the payload's header.
    e->header.stored_size = get_u32(header);
    e->header.format = get_u32(header + 4);
    e->header.crc = get_u32(header + 8);
    e->header.uncompressed_size = get_u32(header + 12);
    e->offset = get_u64(bytes + FOZ_NAME_SIZE + FOZ_PAYLOAD_HEADER_SIZE);
    _zuna_hash_table_u64_insert(foz_db->index_db, hash_key_of(e->key), e);
    *pos += FOZ_INDEX_ENTRY_SIZE;
  }
}

static bool load_foz_dbs(struct foz_db *foz_db, FILE *db_idx, unsigned file_idx) {
  FILE *db = foz_db->file[file_idx];
  bool locked = false;
  uint64_t pos = FOZ_HEADER_SIZE;
  // An index shorter than its header is new or still being created by another process, so the lock
  // is taken first.
  if (file_length(db_idx) <= FOZ_HEADER_SIZE - 1) {
    if (!lock_with_retries(db, 100)) return false;
    locked = true;
    // The length is tested again under the lock, because its previous holder may have written the
    // headers meanwhile. For an archive opened read-only the write fails, and so does the load.
    if (file_length(db_idx) == 0) {
      if (fwrite(stream_reference_magic_and_version, FOZ_HEADER_SIZE, 1, db) != 1 ||
          fwrite(stream_reference_magic_and_version, FOZ_HEADER_SIZE, 1, db_idx) != 1 ||
          fflush(db) != 0 || fflush(db_idx) != 0) {
        flock(fileno(db), LOCK_UN);
        return false;
      }
    }
  }
  uint8_t header[FOZ_HEADER_SIZE];
  // The seek is also required between writing and reading on the same stream.
  if (fseeko(db_idx, 0, SEEK_SET) != 0 || fread(header, FOZ_HEADER_SIZE, 1, db_idx) != 1 ||
      memcmp(header, stream_reference_magic_and_version, FOZ_HEADER_SIZE - 4) != 0 ||
      (header[15] != 5 && header[15] != 6)) {
    if (locked) flock(fileno(db), LOCK_UN);
    return false;
  }
  if (locked) flock(fileno(db), LOCK_UN);

  simple_mtx_lock(&foz_db->mtx);
  update_foz_index(foz_db, db_idx, file_idx, &pos);
  // Only the writable index is read again later, so only its position is kept.
  if (db_idx == foz_db->db_idx) foz_db->db_idx_pos = pos;
  foz_db->alive = true;
  simple_mtx_unlock(&foz_db->mtx);
  return true;
}

static bool open_archive(const char *dir, const char *name, const char *mode, FILE **db, FILE **idx) {
  char *db_path = nullptr, *idx_path = nullptr;
  *db = *idx = nullptr;
  if (asprintf(&db_path, "%s/%s.foz", dir, name) >= 0 &&
      asprintf(&idx_path, "%s/%s_idx.foz", dir, name) >= 0) {
    // The stream modes are of fopen; "e" asks for close-on-exec.
    *db = fopen(db_path, mode);
    *idx = fopen(idx_path, mode);
  }
  free(db_path);
  free(idx_path);
  // Both files are needed; if just one opened, it is closed again and the caller gets two null
  // pointers.
  if (*db && *idx) return true;
  if (*db) fclose(*db);
  if (*idx) fclose(*idx);
  *db = *idx = nullptr;
  return false;
}

static bool same_file_in_lower_slot(struct foz_db *foz_db, FILE *db, unsigned slot) {
  struct stat a, b;
  // Device and inode identify the file, so an archive listed again, or reached by another name, is
  // not loaded twice.
  if (fstat(fileno(db), &a) != 0) return false;
  for (unsigned i = 0; i < slot; i++)
    if (foz_db->file[i] && fstat(fileno(foz_db->file[i]), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return true;
  return false;
}

// Opens a read-only archive into `slot`; false leaves the slot free.
static bool load_read_only_archive(struct foz_db *foz_db, const char *name, unsigned slot) {
  if (!foz_archive_name_valid(name)) return false;
  FILE *db, *idx;
  if (!open_archive(foz_db->cache_path, name, "rbe", &db, &idx)) return false;
  if (same_file_in_lower_slot(foz_db, db, slot)) {
    fclose(db);
    fclose(idx);
    return false;
  }
  simple_mtx_lock(&foz_db->mtx);
  // The slot is filled before loading because load_foz_dbs takes the payload stream from it.
  foz_db->file[slot] = db;
  simple_mtx_unlock(&foz_db->mtx);
  bool ok = load_foz_dbs(foz_db, idx, slot);
  fclose(idx);
  // load_foz_dbs fails only before it inserts entries, so no entry refers to the slot that is
  // cleared here.
  if (!ok) {
    simple_mtx_lock(&foz_db->mtx);
    foz_db->file[slot] = nullptr;
    simple_mtx_unlock(&foz_db->mtx);
    fclose(db);
  }
  return ok;
}

// Fills free slots from the archive names in a text file, one per line. Names that do not load are
// skipped, and the result is true whenever the list could be opened, even if no archive was added.
static bool load_from_list_file(struct foz_db *foz_db, const char *list_filename) {
  unsigned slot = 0;
  while (slot < FOZ_MAX_DBS && foz_db->file[slot]) slot++;
  if (slot == FOZ_MAX_DBS) return false;
  FILE *list = fopen(list_filename, "re");
  if (!list) return false;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while (slot < FOZ_MAX_DBS && (len = getline(&line, &cap, list)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
    if (len == 0) continue;
    if (load_read_only_archive(foz_db, line, slot)) {
      while (slot < FOZ_MAX_DBS && foz_db->file[slot]) slot++;
    }
  }
  free(line);
  fclose(list);
  return true;
}

static int foz_dbs_list_updater_thrd(void *data) {
  struct foz_db *foz_db = (struct foz_db *)data;
  // The buffer is cast to inotify_event below, so it needs that type's alignment.
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(foz_db->inotify_fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return 0;
    }
    if (n == 0) return 0;
    for (char *p = buf; p < buf + n;) {
      const struct inotify_event *ev = (const struct inotify_event *)p;
      // IN_IGNORED arrives when foz_destroy removes the watch, and is how the blocking read gets
      // released.
      if (ev->mask & (IN_DELETE_SELF | IN_IGNORED)) return 0;
      if (ev->mask & IN_CLOSE_WRITE) load_from_list_file(foz_db, foz_db->list_filename);
      // Events vary in length: ev->len counts the name bytes that follow the fixed part.
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
}

bool foz_prepare(struct foz_db *foz_db, const char *cache_path) {
  memset(foz_db, 0, sizeof(*foz_db));
  // 0 is a valid descriptor, so the zeroed fields must become -1 before foz_destroy can run, or it
  // would close descriptor 0.
  foz_db->inotify_fd = foz_db->inotify_wd = -1;
  simple_mtx_init(&foz_db->mtx);
  simple_mtx_init(&foz_db->flock_mtx);
  foz_db->mem_ctx = ralloc_context(nullptr);
  if (!foz_db->mem_ctx) return false;
  foz_db->index_db = _zuna_hash_table_u64_create(foz_db->mem_ctx);
  foz_db->cache_path = ralloc_strdup(foz_db->mem_ctx, cache_path);
  if (!foz_db->index_db || !foz_db->cache_path) {
    foz_destroy(foz_db);
    return false;
  }

  if (debug_get_bool_option("ZUNA_DISK_CACHE_SINGLE_FILE", false)) {
    // Append mode creates missing files and sends each write to the end, whatever position a read
    // left behind. A failure here fails foz_prepare, whereas a read-only archive that does not
    // load is just skipped.
    if (!open_archive(cache_path, "foz_cache", "a+be", &foz_db->file[0], &foz_db->db_idx) ||
        !load_foz_dbs(foz_db, foz_db->db_idx, 0)) {
      foz_destroy(foz_db);
      return false;
    }
  }

  if (const char *names = os_get_option("ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS")) {
    // strtok_r writes into its input, so it works on a copy of the environment string.
    char *copy = strdup(names);
    // Slot 0 is left to the writable archive. The slot advances only on success, so a bad name
    // leaves no gap.
    unsigned slot = 1;
    char *save = nullptr;
    for (char *name = copy ? strtok_r(copy, ",", &save) : nullptr; name && slot < FOZ_MAX_DBS;
         name = strtok_r(nullptr, ",", &save)) {
      if (load_read_only_archive(foz_db, name, slot)) slot++;
    }
    free(copy);
  }

  const char *list = os_get_option_secure("ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS_DYNAMIC_LIST");
  if (list && load_from_list_file(foz_db, list)) {
    // The thread reads list_filename, so it has to be set before the thread starts.
    foz_db->list_filename = ralloc_strdup(foz_db->mem_ctx, list);
    foz_db->inotify_fd = inotify_init1(IN_CLOEXEC);
    if (foz_db->inotify_fd >= 0)
      foz_db->inotify_wd = inotify_add_watch(foz_db->inotify_fd, list, IN_CLOSE_WRITE | IN_DELETE_SELF);
    if (foz_db->list_filename && foz_db->inotify_wd >= 0 &&
        u_thread_create(&foz_db->updater_thrd, foz_dbs_list_updater_thrd, foz_db) == thrd_success) {
      foz_db->updater_running = true;
    } else if (foz_db->inotify_fd >= 0) {
      // Without a working watch the archives loaded so far stay usable; only later changes to the
      // list go unnoticed.
      close(foz_db->inotify_fd);
      foz_db->inotify_fd = foz_db->inotify_wd = -1;
    }
  }
  return true;
}

void foz_destroy(struct foz_db *foz_db) {
  if (foz_db->updater_running) {
    // Removing the watch queues IN_IGNORED, which ends the thread (if the
    // list file's deletion has not ended it already).
    inotify_rm_watch(foz_db->inotify_fd, foz_db->inotify_wd);
    // The join must precede the closing and freeing below, since the thread may still be loading
    // an archive.
    thrd_join(foz_db->updater_thrd, nullptr);
  }
  if (foz_db->inotify_fd >= 0) close(foz_db->inotify_fd);
  for (unsigned i = 0; i < FOZ_MAX_DBS; i++)
    if (foz_db->file[i]) fclose(foz_db->file[i]);
  if (foz_db->db_idx) fclose(foz_db->db_idx);
  ralloc_free(foz_db->mem_ctx);
  memset(foz_db, 0, sizeof(*foz_db));
  foz_db->inotify_fd = foz_db->inotify_wd = -1;
}

// Returns a malloc'd copy of the payload that the caller frees, or null on a miss or a failed
// check. *size is set only on success.
void *foz_read_entry(struct foz_db *foz_db, const uint8_t key[32], size_t *size) {
  uint64_t hash = hash_key_of(key);
  void *data = nullptr;
  simple_mtx_lock(&foz_db->mtx);
  if (!foz_db->alive) {
    simple_mtx_unlock(&foz_db->mtx);
    return nullptr;
  }
  struct foz_db_entry *e = (struct foz_db_entry *)_zuna_hash_table_u64_search(foz_db->index_db, hash);
  // Another process may have appended the entry since the last scan, so the writable index is read
  // on before giving up.
  if (!e && foz_db->db_idx) {
    update_foz_index(foz_db, foz_db->db_idx, 0, &foz_db->db_idx_pos);
    e = (struct foz_db_entry *)_zuna_hash_table_u64_search(foz_db->index_db, hash);
  }
  FILE *db = e ? foz_db->file[e->file_idx] : nullptr;
  uint8_t header[FOZ_PAYLOAD_HEADER_SIZE];
  // 20 bytes are compared because the index stores no more of the key. mtx stays held through the
  // seek and the reads, as the stream position is shared.
  if (db && memcmp(e->key, key, 20) == 0 && fseeko(db, (off_t)e->offset, SEEK_SET) == 0 &&
      fread(header, sizeof(header), 1, db) == 1) {
    e->header.stored_size = get_u32(header);
    e->header.format = get_u32(header + 4);
    e->header.crc = get_u32(header + 8);
    e->header.uncompressed_size = get_u32(header + 12);
    uint64_t len = file_length(db);
    // The size is checked against the file before anything is allocated.
    if (e->offset + FOZ_PAYLOAD_HEADER_SIZE <= len &&
        e->header.stored_size <= len - e->offset - FOZ_PAYLOAD_HEADER_SIZE &&
        (data = malloc(e->header.stored_size ? e->header.stored_size : 1))) {
      // An empty payload skips fread, which returns 0 for size 0 and would look like a failure;
      // the caller then gets a non-null buffer with size 0. A stored crc of 0 means the data is
      // not checked.
      if ((e->header.stored_size && fread(data, e->header.stored_size, 1, db) != 1) ||
          (e->header.crc && util_hash_crc32(data, e->header.stored_size) != e->header.crc)) {
        free(data);
        data = nullptr;
      } else {
        *size = e->header.stored_size;
      }
    }
  }
  simple_mtx_unlock(&foz_db->mtx);
  return data;
}

bool foz_write_entry(struct foz_db *foz_db, const uint8_t key[32], const void *data, size_t size) {
  // The header stores sizes in 32 bits, so larger data is refused.
  if (!foz_db->db_idx || !foz_db->alive || size > UINT32_MAX) return false;
  uint64_t hash = hash_key_of(key);
  bool ok = false;
  // A flock belongs to the open file, so threads sharing this stream would not exclude each other;
  // the mutex does that.
  simple_mtx_lock(&foz_db->flock_mtx);
  FILE *db = foz_db->file[0];
  if (!lock_with_retries(db, 1000)) {
    simple_mtx_unlock(&foz_db->flock_mtx);
    return false;
  }
  simple_mtx_lock(&foz_db->mtx);
  // Scanning again under the file lock shows entries other processes have just added. If the key's
  // hash is present, nothing is written and the result is false.
  update_foz_index(foz_db, foz_db->db_idx, 0, &foz_db->db_idx_pos);
  if (!_zuna_hash_table_u64_search(foz_db->index_db, hash)) {
    char hex[65];
    _zuna_blake3_format(hex, key);
    uint8_t header[FOZ_PAYLOAD_HEADER_SIZE];
    uint32_t crc = util_hash_crc32(data, size);
    put_u32(header, (uint32_t)size);
    put_u32(header + 4, FOZ_FORMAT_RAW);
    put_u32(header + 8, crc);
    put_u32(header + 12, (uint32_t)size);
    struct foz_db_entry *e = rzalloc(foz_db->mem_ctx, struct foz_db_entry);
    if (e && fseeko(db, 0, SEEK_END) == 0 && fwrite(hex, FOZ_NAME_SIZE, 1, db) == 1) {
      // Taken after the name was written, so it points at the payload header: 16 + 40 = 56 for the
      // first entry of a new archive.
      off_t offset = ftello(db);
      uint8_t idx_entry[FOZ_INDEX_ENTRY_SIZE];
      memcpy(idx_entry, hex, FOZ_NAME_SIZE);
      put_u32(idx_entry + 40, 8);
      put_u32(idx_entry + 44, FOZ_FORMAT_RAW);
      // A crc of 0 marks the index record as unchecked.
      put_u32(idx_entry + 48, 0);
      put_u32(idx_entry + 52, 8);
      for (int i = 0; i < 8; i++) idx_entry[56 + i] = (uint8_t)((uint64_t)offset >> (8 * i));
      uint64_t idx_end = file_length(foz_db->db_idx);
      // The payload is flushed before its index record is written. If a step fails in between, the
      // payload stays unreferenced, and no index record points at missing data.
      if (offset >= 0 && fwrite(header, sizeof(header), 1, db) == 1 &&
          (!size || fwrite(data, size, 1, db) == 1) && fflush(db) == 0 &&
          fseeko(foz_db->db_idx, 0, SEEK_END) == 0 &&
          fwrite(idx_entry, sizeof(idx_entry), 1, foz_db->db_idx) == 1 &&
          fflush(foz_db->db_idx) == 0) {
        // The other 12 bytes stay zero from rzalloc, which matches entries loaded from the index.
        memcpy(e->key, key, 20);
        e->file_idx = 0;
        e->offset = (uint64_t)offset;
        e->header = {(uint32_t)size, FOZ_FORMAT_RAW, crc, (uint32_t)size};
        _zuna_hash_table_u64_insert(foz_db->index_db, hash, e);
        // If the scan had reached the end before this append, it can step over the new record,
        // which is already in the table. Otherwise the position stays where the scan stopped.
        if (foz_db->db_idx_pos == idx_end) foz_db->db_idx_pos += FOZ_INDEX_ENTRY_SIZE;
        ok = true;
      }
    }
  }
  simple_mtx_unlock(&foz_db->mtx);
  flock(fileno(db), LOCK_UN);
  simple_mtx_unlock(&foz_db->flock_mtx);
  return ok;
}
