// The cache database: entries appended to a data file with one fixed-size
// record each in an index file, shared between processes under file locks.
#include "util/zuna_cache_db.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/crc32.h"
#include "util/hash_table.h"
#include "util/os_time.h"
#include "util/ralloc.h"
#include "util/u_debug.h"
#include "util/u_qsort.h"

// Keeps cache entries in pairs of files, appending each entry to a data file and its record to an
// index file, with the records mirrored in an in-memory table. Reads, writes and removals take a
// mutex and both file locks, compare the header identifiers with the one last loaded, pick up
// records appended by other processes, then act. A write that would pass the size limit first
// compacts the pair, dropping the least recently used entries and sliding the rest down under a
// new identifier. Damage truncates both files and retires the part in this process. The multipart
// layer spreads entries over several pairs.
#define HEADER_SIZE ZUNA_CACHE_DB_HEADER_SIZE
#define ENTRY_HEADER_SIZE ZUNA_CACHE_DB_ENTRY_HEADER_SIZE
#define RECORD_SIZE ZUNA_CACHE_DB_INDEX_RECORD_SIZE

static const char db_magic[8] = "ZUNA_DB";
#define DB_VERSION 1

// In-memory form of one index record, owned by db->mem_ctx and pointed to from index_db. Dropping
// the index frees it, so no pointer to it may be kept across a reload.
struct db_entry {
  uint64_t offset;       // of the key in the data file
  uint64_t index_offset; // of the record in the index file
  uint64_t last_access;
  // Data bytes only; in the data file the entry spans size + ENTRY_HEADER_SIZE.
  uint32_t size;
  uint8_t evicted;
};

struct db_record {
  uint64_t hash_key;
  uint32_t size;
  uint64_t last_access;
  uint64_t offset;
};

// The files are little-endian on every host: 0x1234 in 4 bytes is stored as 34 12 00 00, and
// get_le folds the bytes from the last to the first to get it back.
static void put_le(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}
static uint64_t get_le(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The table and the index file know an entry only by the first 8 bytes of its key, so two keys can
// collide. Reading and removing therefore compare all 32 bytes with the copy in the entry header.
static uint64_t hash_key_of(const uint8_t key[32]) { return get_le(key, 8); }

// pread or pwrite of the whole range, retrying short and interrupted calls.
template <class Byte, class Op>
static bool transfer_all(Op op, int fd, Byte *p, size_t size, uint64_t offset) {
  while (size) {
    ssize_t n = op(fd, p, size, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    // pread returns 0 at the end of the file, so a range that reaches past it fails here instead
    // of looping forever.
    if (n <= 0) return false;
    p += n;
    size -= (size_t)n;
    offset += (uint64_t)n;
  }
  return true;
}

static bool pread_all(int fd, void *buf, size_t size, uint64_t offset) {
  return transfer_all(pread, fd, (uint8_t *)buf, size, offset);
}

static bool pwrite_all(int fd, const void *buf, size_t size, uint64_t offset) {
  return transfer_all(pwrite, fd, (const uint8_t *)buf, size, offset);
}

static bool file_size(int fd, uint64_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *size = (uint64_t)st.st_size;
  return true;
}

static uint64_t now_ns(void) { return (uint64_t)os_time_get_nano(); }

// Other processes take a changed identifier as the sign to reload, so two
// processes must never draw the same one: the low half comes from getrandom.
static uint64_t new_uuid(void) {
  uint32_t r = 0;
  while (getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r) && errno == EINTR) {
  }
  uint64_t id = (uint64_t)(uint32_t)(now_ns() / 1000000000u) << 32 | r;
  // 0 is reserved: read_header rejects it, and compaction stores it while the files are in flux.
  return id ? id : 1;
}

static bool read_header(int fd, uint64_t *uuid) {
  uint8_t h[HEADER_SIZE];
  *uuid = 0;
  if (!pread_all(fd, h, sizeof(h), 0)) return false;
  if (memcmp(h, db_magic, 8) != 0 || get_le(h + 8, 4) != DB_VERSION) return false;
  *uuid = get_le(h + 12, 8);
  return *uuid != 0;
}

static bool write_header(int fd, uint64_t uuid) {
  uint8_t h[HEADER_SIZE];
  memcpy(h, db_magic, 8);
  put_le(h + 8, DB_VERSION, 4);
  put_le(h + 12, uuid, 8);
  return pwrite_all(fd, h, sizeof(h), 0);
}

// Fields are packed on disk, with the key at byte 0, size at 8, last access at 12 and offset at
// 20, ending at 28. They are converted one by one because the struct has padding after size.
static bool read_record(int fd, uint64_t offset, struct db_record *r) {
  uint8_t b[RECORD_SIZE];
  if (!pread_all(fd, b, sizeof(b), offset)) return false;
  r->hash_key = get_le(b, 8);
  r->size = (uint32_t)get_le(b + 8, 4);
  r->last_access = get_le(b + 12, 8);
  r->offset = get_le(b + 20, 8);
  return true;
}

static bool write_record(int fd, uint64_t offset, const struct db_record *r) {
  uint8_t b[RECORD_SIZE];
  put_le(b, r->hash_key, 8);
  put_le(b + 8, r->size, 4);
  put_le(b + 12, r->last_access, 8);
  put_le(b + 20, r->offset, 8);
  return pwrite_all(fd, b, sizeof(b), offset);
}

// A record agrees with the entry it indexes.
static bool record_matches(const struct db_record *r, const struct db_entry *e) {
  return r->size && r->hash_key && r->offset >= HEADER_SIZE && r->offset == e->offset &&
         r->size == e->size;
}

// --- Locking and loading ------------------------------------------------------

static bool open_locked(struct zuna_cache_db_file *f) {
  if (f->fd < 0) f->fd = open(f->path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (f->fd < 0) return false;
  int r;
  while ((r = flock(f->fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

static void unlock_close(struct zuna_cache_db_file *f) {
  if (f->fd < 0) return;
  while (flock(f->fd, LOCK_UN) != 0 && errno == EINTR) {
  }
  close(f->fd);
  f->fd = -1;
}

// The mutex keeps apart threads of this process, which share the descriptors in db; the file locks
// keep processes apart. The data file is locked before the index file, so two processes cannot
// each hold one and wait for the other.
static bool zuna_db_lock(struct zuna_cache_db *db) {
  simple_mtx_lock(&db->mtx);
  if (open_locked(&db->cache) && open_locked(&db->index)) return true;
  unlock_close(&db->cache);
  unlock_close(&db->index);
  simple_mtx_unlock(&db->mtx);
  return false;
}

static void zuna_db_unlock(struct zuna_cache_db *db) {
  unlock_close(&db->cache);
  unlock_close(&db->index);
  simple_mtx_unlock(&db->mtx);
}

static void drop_index(struct zuna_cache_db *db) {
  // The table goes first because its values point into mem_ctx. If the new context cannot be made,
  // mem_ctx stays null and zuna_db_update_index reports failure.
  _zuna_hash_table_u64_clear(db->index_db);
  ralloc_free(db->mem_ctx);
  db->mem_ctx = ralloc_context(nullptr);
}

// Reads only the records added since index_offset_end, in batches: 600 new ones take reads of 256,
// 256 and 88. An index shorter than what was already read, an invalid record or a partial one at
// the end gives false. Changes inside records read earlier go unnoticed; only a reload sees them.
static bool zuna_db_update_index(struct zuna_cache_db *db) {
  uint64_t end;
  if (!db->mem_ctx || !file_size(db->index.fd, &end) || db->index_offset_end > end) return false;
  uint64_t pos = db->index_offset_end;
  uint8_t buf[RECORD_SIZE * 256];
  while (end - pos >= RECORD_SIZE) {
    uint64_t whole = (end - pos) / RECORD_SIZE;
    size_t n = (size_t)(whole < 256 ? whole : 256);
    if (!pread_all(db->index.fd, buf, n * RECORD_SIZE, pos)) break;
    for (size_t i = 0; i < n; i++) {
      const uint8_t *b = buf + i * RECORD_SIZE;
      uint64_t hash_key = get_le(b, 8), offset = get_le(b + 20, 8);
      uint32_t size = (uint32_t)get_le(b + 8, 4);
      if (!hash_key || !size || offset < HEADER_SIZE) {
        db->index_offset_end = pos;
        return false;
      }
      struct db_entry *e = rzalloc(db->mem_ctx, struct db_entry);
      if (!e) {
        db->index_offset_end = pos;
        return false;
      }
      e->offset = offset;
      e->index_offset = pos;
      e->last_access = get_le(b + 12, 8);
      e->size = size;
      _zuna_hash_table_u64_insert(db->index_db, hash_key, e);
      pos += RECORD_SIZE;
    }
  }
  db->index_offset_end = pos;
  return pos == end;
}

static bool rebuild_files(struct zuna_cache_db *db) {
  // The new identifier makes other processes reload. If this one dies between the two header
  // writes, the identifiers differ and the next load rebuilds again.
  db->uuid = new_uuid();
  return write_header(db->cache.fd, db->uuid) && ftruncate(db->cache.fd, HEADER_SIZE) == 0 &&
         write_header(db->index.fd, db->uuid) && ftruncate(db->index.fd, HEADER_SIZE) == 0;
}

// With the locks held.
static bool zuna_db_load(struct zuna_cache_db *db, bool reload) {
  bool cache_ok = read_header(db->cache.fd, &db->cache.uuid);
  bool index_ok = read_header(db->index.fd, &db->index.uuid);
  if (cache_ok && index_ok && db->cache.uuid == db->index.uuid) {
    db->uuid = db->cache.uuid;
  } else if (!rebuild_files(db)) {
    return false;
  } else {
    db->cache.uuid = db->index.uuid = db->uuid;
    reload = true;
  }
  // After a rebuild the table describes contents that are gone, so it is dropped before the scan
  // restarts behind the header.
  if (reload || db->index_offset_end < HEADER_SIZE) drop_index(db);
  db->index_offset_end = HEADER_SIZE;
  if (!zuna_db_update_index(db)) {
    drop_index(db);
    // An index that cannot be read through costs the whole part: both files are cut back to their
    // headers and scanned again as empty.
    if (!rebuild_files(db)) return false;
    db->cache.uuid = db->index.uuid = db->uuid;
    db->index_offset_end = HEADER_SIZE;
    if (!zuna_db_update_index(db)) return false;
  }
  db->alive = true;
  return true;
}

// Unreadable or differing headers count as a change too, which leads zuna_db_refresh into
// zuna_db_load and its rebuild.
static bool zuna_db_uuid_changed(struct zuna_cache_db *db) {
  uint64_t a, b;
  if (!read_header(db->cache.fd, &a) || !read_header(db->index.fd, &b)) return true;
  return a != b || a != db->uuid;
}

// Damaged data: this process stops using the part and the next one to open
// it finds invalid headers and starts it empty.
static void zuna_db_empty(struct zuna_cache_db *db) {
  db->alive = false;
  // A failed truncation is ignored, since clearing alive has already stopped this process from
  // using the part.
  if (db->cache.fd >= 0 && ftruncate(db->cache.fd, 0) != 0) {
  }
  if (db->index.fd >= 0 && ftruncate(db->index.fd, 0) != 0) {
  }
}

// Brings the in-memory index up to date with the files, with the locks held.
static bool zuna_db_refresh(struct zuna_cache_db *db) {
  if (zuna_db_uuid_changed(db) && !zuna_db_load(db, true)) return false;
  return zuna_db_update_index(db);
}

// Takes the locks and brings the index up to date; false, with the locks
// released, when the part cannot be used.
static bool zuna_db_lock_current(struct zuna_cache_db *db) {
  if (!zuna_db_lock(db)) return false;
  if (db->alive && zuna_db_refresh(db)) return true;
  // Only a part that was alive until now is emptied. For one retired earlier, another process may
  // have rebuilt the files since, and truncating them would lose its entries.
  if (db->alive) zuna_db_empty(db);
  zuna_db_unlock(db);
  return false;
}

// --- Compaction ---------------------------------------------------------------

static int cmp_last_access(const void *a, const void *b, void *) {
  const struct db_entry *x = *(struct db_entry *const *)a, *y = *(struct db_entry *const *)b;
  // Compared rather than subtracted, as a 64-bit difference does not fit the int result.
  return x->last_access < y->last_access ? -1 : x->last_access > y->last_access;
}

static int cmp_offset(const void *a, const void *b, void *) {
  const struct db_entry *x = *(struct db_entry *const *)a, *y = *(struct db_entry *const *)b;
  return x->offset < y->offset ? -1 : x->offset > y->offset;
}

// Lists the entries, least recently used first. The array belongs to ctx but the entries still
// belong to db->mem_ctx, so the list is dead after a reload.
static struct db_entry **sorted_entries(struct zuna_cache_db *db, void *ctx, unsigned *count) {
  unsigned n = db->index_db->table.entry_count;
  *count = n;
  struct db_entry **list = ralloc_array(ctx, struct db_entry *, n ? n : 1);
  if (!list) return nullptr;
  unsigned i = 0;
  hash_table_foreach(&db->index_db->table, he) {
    if (i < n) list[i++] = (struct db_entry *)he->data;
  }
  *count = i;
  util_tls_qsort_r(list, i, sizeof(*list), cmp_last_access, nullptr);
  return list;
}

// Source and destination may overlap, so `to` must lie below `from`: going forward, each write
// then covers only bytes already read. 100000 bytes move as 65536 and then 34464.
static bool copy_range(int fd, uint64_t from, uint64_t to, uint64_t size) {
  uint8_t buf[65536];
  while (size) {
    size_t n = size < sizeof(buf) ? (size_t)size : sizeof(buf);
    if (!pread_all(fd, buf, n, from) || !pwrite_all(fd, buf, n, to)) return false;
    from += n;
    to += n;
    size -= n;
  }
  return true;
}

static bool zuna_db_compact(struct zuna_cache_db *db, int64_t bytes_to_free,
                            struct db_entry *remove_entry) {
  // Other processes stamp last_access in place, which zuna_db_update_index does not reread, so
  // eviction reloads to get the true order. A removal must not reload here, as that would free
  // remove_entry.
  if (!remove_entry && !zuna_db_load(db, true)) return false;
  if (db->index_db->table.entry_count == 0) return true;

  uint64_t a, b;
  if (!read_header(db->cache.fd, &a) || !read_header(db->index.fd, &b) || a != db->uuid ||
      b != db->uuid)
    return false;

  void *ctx = ralloc_context(nullptr);
  unsigned count = 0;
  struct db_entry **list = ctx ? sorted_entries(db, ctx, &count) : nullptr;
  bool ok = list != nullptr;
  if (ok) {
    if (remove_entry) remove_entry->evicted = true;
    // To free 1000 bytes from entries spanning 600, 700 and 300, oldest first, the first two are
    // marked: 1000 falls to 400, then to -300. A removal passes 0 and marks nothing more here.
    for (unsigned i = 0; i < count && bytes_to_free > 0; i++) {
      list[i]->evicted = true;
      bytes_to_free -= (int64_t)list[i]->size + ENTRY_HEADER_SIZE;
    }
    // Back to file order, so that one pass can slide entries down without overwriting any not yet
    // read. Two entries at one offset mean damage, caught before the files are touched.
    util_tls_qsort_r(list, count, sizeof(*list), cmp_offset, nullptr);
    for (unsigned i = 1; i < count && ok; i++) ok = list[i]->offset != list[i - 1]->offset;
  }
  // Identifier 0 while the files are rewritten: a crash here makes every
  // process rebuild the part.
  ok = ok && write_header(db->cache.fd, 0) && write_header(db->index.fd, 0);

  uint64_t read_pos = HEADER_SIZE, write_pos = HEADER_SIZE, index_write_pos = HEADER_SIZE;
  bool skipped = false;
  for (unsigned i = 0; i < count && ok; i++) {
    struct db_entry *e = list[i];
    uint64_t span = (uint64_t)e->size + ENTRY_HEADER_SIZE;
    // Entries must lie back to back: after spans of 100 and 200 the third has to start at
    // HEADER_SIZE + 300. A gap or an overlap ends the compaction as failed.
    if (e->offset != read_pos) {
      ok = false;
      break;
    }
    read_pos += span;
    if (e->evicted) {
      skipped = true;
      continue;
    }
    struct db_record r;
    if (!read_record(db->index.fd, e->index_offset, &r) || !record_matches(&r, e)) {
      ok = false;
      break;
    }
    // Once something was dropped, each survivor moves. With spans 100, 200 and 300 and the second
    // evicted, the third goes from HEADER_SIZE + 300 to HEADER_SIZE + 100, and its record moves up
    // one slot with the new offset.
    if (skipped) {
      uint8_t h[ENTRY_HEADER_SIZE];
      ok = pread_all(db->cache.fd, h, sizeof(h), e->offset) && get_le(h + 32, 4) != 0 &&
           get_le(h + 36, 4) == e->size && copy_range(db->cache.fd, e->offset, write_pos, span);
      r.offset = write_pos;
      ok = ok && write_record(db->index.fd, index_write_pos, &r);
    } else {
      // Nothing dropped yet: the entry and its record stay where they are.
      ok = write_pos == e->offset && index_write_pos == e->index_offset;
    }
    write_pos += span;
    index_write_pos += RECORD_SIZE;
  }

  ok = ok && ftruncate(db->cache.fd, (off_t)write_pos) == 0 &&
       ftruncate(db->index.fd, (off_t)index_write_pos) == 0;
  if (ok) {
    // A valid identifier returns only after both files have their final length. The reload then
    // replaces the table, so db_entry pointers taken before the compaction, remove_entry included,
    // are dangling.
    db->uuid = new_uuid();
    ok = write_header(db->cache.fd, db->uuid) && write_header(db->index.fd, db->uuid) &&
         zuna_db_load(db, true);
  }
  ralloc_free(ctx);
  return ok;
}

// --- One part -----------------------------------------------------------------

bool zuna_cache_db_open(struct zuna_cache_db *db, const char *cache_path) {
  memset(db, 0, sizeof(*db));
  db->cache.fd = db->index.fd = -1;
  simple_mtx_init(&db->mtx);
  db->mem_ctx = ralloc_context(nullptr);
  db->index_db = _zuna_hash_table_u64_create(nullptr);
  db->cache.path = db->mem_ctx ? ralloc_asprintf(nullptr, "%s/zuna_cache.db", cache_path) : nullptr;
  // Allocated as a child of cache.path, so the single ralloc_free of cache.path on closing
  // releases both strings.
  db->index.path = db->cache.path ? ralloc_asprintf(db->cache.path, "%s/zuna_cache.idx", cache_path) : nullptr;
  if (!db->index_db || !db->index.path || !zuna_db_lock(db)) {
    zuna_cache_db_close(db);
    return false;
  }
  bool ok = zuna_db_load(db, false);
  zuna_db_unlock(db);
  if (!ok) zuna_cache_db_close(db);
  return ok;
}

// Also cleans up after a partly failed open. It takes no lock, so no other thread may still be
// using db.
void zuna_cache_db_close(struct zuna_cache_db *db) {
  if (db->index_db) _zuna_hash_table_u64_destroy(db->index_db);
  ralloc_free(db->mem_ctx);
  if (db->cache.fd >= 0) close(db->cache.fd);
  if (db->index.fd >= 0) close(db->index.fd);
  ralloc_free(db->cache.path);
  memset(db, 0, sizeof(*db));
  db->cache.fd = db->index.fd = -1;
}

void zuna_cache_db_set_size_limit(struct zuna_cache_db *db, uint64_t max_cache_size) {
  db->max_cache_size = max_cache_size;
}

// Returns a malloc'ed copy that the caller frees, or null for a miss or damage; size is set only
// on success. A hit also writes to the index file, to record the access time.
void *zuna_cache_db_read_entry(struct zuna_cache_db *db, const uint8_t key[32], size_t *size) {
  if (!zuna_db_lock_current(db)) return nullptr;
  void *data = nullptr;
  {
    struct db_entry *e = (struct db_entry *)_zuna_hash_table_u64_search(db->index_db, hash_key_of(key));
    if (!e) goto out;
    uint8_t h[ENTRY_HEADER_SIZE] = {0};
    uint64_t len = 0;
    struct db_record r;
    bool ok = file_size(db->cache.fd, &len) && pread_all(db->cache.fd, h, sizeof(h), e->offset);
    uint32_t crc = (uint32_t)get_le(h + 32, 4), stored = (uint32_t)get_le(h + 36, 4);
    // entry_write stores neither a zero checksum nor a zero size, so either one means damage and
    // empties the part, while a differing key is a plain miss.
    ok = ok && crc && stored && stored == e->size;
    if (ok && memcmp(h, key, 32) != 0) goto out; // another key with the same first 8 bytes
    // The size is checked against the file before anything is allocated.
    ok = ok && e->offset + ENTRY_HEADER_SIZE + stored <= len && (data = malloc(stored)) &&
         pread_all(db->cache.fd, data, stored, e->offset + ENTRY_HEADER_SIZE) &&
         util_hash_crc32(data, stored) == crc && read_record(db->index.fd, e->index_offset, &r) &&
         record_matches(&r, e);
    if (ok) {
      // The record is rewritten in place and the identifier stays the same, so other processes
      // learn the new time only when they reload.
      r.last_access = e->last_access = now_ns();
      ok = write_record(db->index.fd, e->index_offset, &r);
    }
    if (!ok) {
      free(data);
      data = nullptr;
      zuna_db_empty(db);
    } else {
      *size = stored;
    }
  }
out:
  zuna_db_unlock(db);
  return data;
}

bool zuna_cache_db_entry_write(struct zuna_cache_db *db, const uint8_t key[32], const void *data,
                               size_t size) {
  // An entry that could not fit even in an empty part is never written, nor
  // one whose hash key would read back as the end of the index.
  if (!hash_key_of(key) || !size || size > UINT32_MAX || size + ENTRY_HEADER_SIZE > db->max_cache_size) return false;
  if (!zuna_db_lock(db)) return false;
  bool ok = false;
  uint64_t len = 0, index_len = 0;
  if (!db->alive) goto out;
  if (zuna_db_uuid_changed(db) && !zuna_db_load(db, true)) {
    zuna_db_empty(db);
    goto out;
  }
  if (!file_size(db->cache.fd, &len) || len < HEADER_SIZE) {
    zuna_db_empty(db);
    goto out;
  }
  {
    uint64_t used = len - HEADER_SIZE;
    bool ready;
    if (used + ENTRY_HEADER_SIZE + size > db->max_cache_size) {
      // Aims to free about half the limit, so that a full part is not compacted again for each
      // following write. With a limit of 1000000 that is nearly 500000 bytes, or the size of the
      // new data if larger.
      int64_t half = (int64_t)(db->max_cache_size / 2) - (int64_t)HEADER_SIZE;
      ready = zuna_db_compact(db, (int64_t)size > half ? (int64_t)size : half, nullptr);
    } else {
      // Compaction reloads the index itself; here the records appended by others are enough. They
      // are needed for the duplicate check below and to bring index_offset_end to the end of the
      // file.
      ready = zuna_db_update_index(db);
    }
    if (!ready) {
      zuna_db_empty(db);
      goto out;
    }
  }
  // A hash key already present leaves the stored entry as it is and returns false, even if the
  // full keys differ.
  if (_zuna_hash_table_u64_search(db->index_db, hash_key_of(key))) goto out;
  {
    // Allocated after the compaction, whose reload replaces mem_ctx and would have freed it.
    struct db_entry *e = rzalloc(db->mem_ctx, struct db_entry);
    uint8_t h[ENTRY_HEADER_SIZE];
    memcpy(h, key, 32);
    uint32_t crc = util_hash_crc32(data, size);
    put_le(h + 32, crc, 4);
    put_le(h + 36, size, 4);
    struct db_record r = {hash_key_of(key), (uint32_t)size, now_ns(), 0};
    // Both lengths are taken again because compaction may have shortened the files. Data whose
    // checksum is 0 is refused, since reading would take it for damage.
    ok = e && crc && file_size(db->cache.fd, &len) && file_size(db->index.fd, &index_len);
    if (ok) {
      r.offset = len;
      // The record goes last: a process that dies midway leaves data without a record, not a
      // record that points at missing data.
      ok = pwrite_all(db->cache.fd, h, sizeof(h), len) &&
           pwrite_all(db->cache.fd, data, size, len + ENTRY_HEADER_SIZE) &&
           write_record(db->index.fd, index_len, &r);
    }
    if (ok) {
      e->offset = len;
      e->index_offset = index_len;
      e->last_access = r.last_access;
      e->size = (uint32_t)size;
      // Steps over the record just written, so the next update does not read it back and insert it
      // a second time.
      db->index_offset_end = index_len + RECORD_SIZE;
      _zuna_hash_table_u64_insert(db->index_db, r.hash_key, e);
    } else if (e && crc) {
      // Part of the append may have reached the files, so they are given up. Without an entry or
      // with a zero checksum nothing was written, and the part stays in use.
      zuna_db_empty(db);
    }
  }
out:
  zuna_db_unlock(db);
  return ok;
}

bool zuna_cache_db_entry_remove(struct zuna_cache_db *db, const uint8_t key[32]) {
  if (!zuna_db_lock_current(db)) return false;
  bool ok = false;
  {
    struct db_entry *e = (struct db_entry *)_zuna_hash_table_u64_search(db->index_db, hash_key_of(key));
    if (!e) goto out;
    uint8_t h[ENTRY_HEADER_SIZE];
    if (!pread_all(db->cache.fd, h, sizeof(h), e->offset) || !get_le(h + 32, 4) ||
        !get_le(h + 36, 4)) {
      zuna_db_empty(db);
      goto out;
    }
    if (memcmp(h, key, 32) != 0) goto out;
    // Removing one entry rewrites the files behind it. On success the reload inside has freed e,
    // so it must not be used afterwards.
    ok = zuna_db_compact(db, 0, e);
    if (!ok) zuna_db_empty(db);
  }
out:
  zuna_db_unlock(db);
  return ok;
}

// The answer can be out of date once the locks are released; zuna_cache_db_entry_write checks the
// space again under its own lock.
bool zuna_cache_db_has_space(struct zuna_cache_db *db, size_t size) {
  if (!zuna_db_lock(db)) return false;
  uint64_t len;
  bool ok = db->alive && file_size(db->cache.fd, &len) && len >= HEADER_SIZE &&
            len - HEADER_SIZE + ENTRY_HEADER_SIZE + size <= db->max_cache_size;
  zuna_db_unlock(db);
  return ok;
}

static uint64_t score_period_ns(void) {
  static uint64_t period;
  static bool read;
  // Threads racing here may each read the option and store the period. Setting read last, with
  // release order, guarantees that a thread seeing it true also sees the period.
  if (!__atomic_load_n(&read, __ATOMIC_ACQUIRE)) {
    int64_t s = debug_get_num_option("ZUNA_DISK_CACHE_DATABASE_EVICTION_SCORE_2X_PERIOD", 2592000);
    __atomic_store_n(&period, (uint64_t)(s > 0 ? s : 1) * 1000000000u, __ATOMIC_RELAXED);
    __atomic_store_n(&read, true, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&period, __ATOMIC_RELAXED);
}

// Ages are taken against one given instant, so that parts scored one after
// the other compare fairly however long loading each of them takes.
static double eviction_score_at(struct zuna_cache_db *db, uint64_t now) {
  if (!zuna_db_lock(db)) return 0;
  double score = 0;
  if (db->alive && zuna_db_load(db, true)) {
    void *ctx = ralloc_context(nullptr);
    unsigned count = 0;
    struct db_entry **list = ctx ? sorted_entries(db, ctx, &count) : nullptr;
    uint64_t period = score_period_ns();
    // The same half of the limit that a write to a full part aims to evict, so the score covers
    // roughly the entries that would be lost.
    int64_t budget = (int64_t)(db->max_cache_size / 2) - (int64_t)HEADER_SIZE;
    for (unsigned i = 0; list && i < count && budget > 0; i++) {
      // The instant is taken before waiting for the locks, so an entry may have been stamped later
      // than it; its age is then 0 rather than a huge wrapped value.
      uint64_t age = now > list[i]->last_access ? now - list[i]->last_access : 0;
      double weight = (double)list[i]->size + ENTRY_HEADER_SIZE;
      // An entry counts its full span when fresh, twice that after one period unused and three
      // times after two. Large, old contents thus score highest.
      score += ((double)age / (double)period + 1) * weight;
      budget -= (int64_t)list[i]->size + ENTRY_HEADER_SIZE;
    }
    ralloc_free(ctx);
  }
  zuna_db_unlock(db);
  return score;
}

double zuna_cache_db_eviction_score(struct zuna_cache_db *db) { return eviction_score_at(db, now_ns()); }

// --- Parts --------------------------------------------------------------------

bool zuna_cache_db_multipart_open(struct zuna_cache_db_multipart *db, const char *cache_path) {
  memset(db, 0, sizeof(*db));
  int64_t parts = debug_get_num_option("ZUNA_DISK_CACHE_DATABASE_NUM_PARTS", 50);
  if (parts < 1 || parts > 4096) parts = 50;
  db->num_parts = (uint32_t)parts;
  db->parts = (struct zuna_cache_db **)calloc(db->num_parts, sizeof(*db->parts));
  db->cache_path = strdup(cache_path);
  simple_mtx_init(&db->lock);
  if (!db->parts || !db->cache_path) {
    zuna_cache_db_multipart_close(db);
    return false;
  }
  return true;
}

void zuna_cache_db_multipart_close(struct zuna_cache_db_multipart *db) {
  // The test of db->parts covers a failed calloc, where num_parts is already set but there is no
  // array to walk.
  for (uint32_t i = db->num_parts; db->parts && i-- > 0;) {
    if (db->parts[i]) {
      zuna_cache_db_close(db->parts[i]);
      free(db->parts[i]);
    }
  }
  free(db->parts);
  free(db->cache_path);
  memset(db, 0, sizeof(*db));
}

void zuna_cache_db_multipart_set_size_limit(struct zuna_cache_db_multipart *db,
                                            uint64_t max_cache_size) {
  simple_mtx_lock(&db->lock);
  db->max_cache_size = max_cache_size;
  // Open parts get an equal share: 1 GiB over 50 parts is 21474836 bytes each. Parts opened later
  // take theirs in zuna_cache_db_multipart_init_part, which holds the same lock, so none misses
  // the change.
  for (uint32_t i = 0; i < db->num_parts; i++) {
    struct zuna_cache_db *part = __atomic_load_n(&db->parts[i], __ATOMIC_ACQUIRE);
    if (part) {
      simple_mtx_lock(&part->mtx);
      zuna_cache_db_set_size_limit(part, max_cache_size / db->num_parts);
      simple_mtx_unlock(&part->mtx);
    }
  }
  simple_mtx_unlock(&db->lock);
}

static struct zuna_cache_db *zuna_cache_db_multipart_init_part(struct zuna_cache_db_multipart *db,
                                                               uint32_t i) {
  struct zuna_cache_db *part = __atomic_load_n(&db->parts[i], __ATOMIC_ACQUIRE);
  if (part) return part;
  simple_mtx_lock(&db->lock);
  // Checked again under the lock, because another thread may have opened the part since the first
  // look.
  part = db->parts[i];
  if (!part) {
    char *dir = nullptr;
    if (asprintf(&dir, "%s/part%u", db->cache_path, i) >= 0 &&
        (mkdir(dir, 0755) == 0 || errno == EEXIST) &&
        (part = (struct zuna_cache_db *)calloc(1, sizeof(*part)))) {
      if (zuna_cache_db_open(part, dir)) {
        if (db->max_cache_size) zuna_cache_db_set_size_limit(part, db->max_cache_size / db->num_parts);
        // A database of the single-part layout is superseded.
        char *old = nullptr;
        if (asprintf(&old, "%s/zuna_cache.db", db->cache_path) >= 0) unlink(old);
        free(old);
        if (asprintf(&old, "%s/zuna_cache.idx", db->cache_path) >= 0) unlink(old);
        free(old);
        // Published only when fully opened and given its limit, as the fast path above uses the
        // pointer without the lock. After a failure the slot stays null and a later call tries
        // again.
        __atomic_store_n(&db->parts[i], part, __ATOMIC_SEQ_CST);
      } else {
        free(part);
        part = nullptr;
      }
    }
    free(dir);
  }
  simple_mtx_unlock(&db->lock);
  return part;
}

void *zuna_cache_db_multipart_read_entry(struct zuna_cache_db_multipart *db, const uint8_t key[32],
                                         size_t *size) {
  // The search starts at the part of the last hit and wraps around: from 48 of 50 it goes 48, 49,
  // 0, 1. The value is only a hint, so relaxed order is enough.
  uint32_t start = __atomic_load_n(&db->last_read_part, __ATOMIC_RELAXED);
  for (uint32_t n = 0; n < db->num_parts; n++) {
    uint32_t i = (start + n) % db->num_parts;
    struct zuna_cache_db *part = zuna_cache_db_multipart_init_part(db, i);
    if (!part) return nullptr;
    void *data = zuna_cache_db_read_entry(part, key, size);
    if (data) {
      __atomic_store_n(&db->last_read_part, i, __ATOMIC_RELAXED);
      return data;
    }
  }
  return nullptr;
}

static struct zuna_cache_db *choose_part_for_write(struct zuna_cache_db_multipart *db, size_t size,
                                                   uint32_t *chosen) {
  // Starting at the part last written fills one part before moving to the next.
  uint32_t start = __atomic_load_n(&db->last_written_part, __ATOMIC_RELAXED);
  for (uint32_t n = 0; n < db->num_parts; n++) {
    uint32_t i = (start + n) % db->num_parts;
    struct zuna_cache_db *part = zuna_cache_db_multipart_init_part(db, i);
    if (!part) break;
    if (zuna_cache_db_has_space(part, size)) {
      *chosen = i;
      return part;
    }
  }
  // No part with room was found, so the one with the highest score is taken and the write will
  // compact it. If all score 0, part 0 is used.
  double best = 0;
  uint32_t best_i = 0;
  uint64_t now = now_ns();
  for (uint32_t i = 0; i < db->num_parts; i++) {
    struct zuna_cache_db *part = zuna_cache_db_multipart_init_part(db, i);
    if (!part) continue;
    double score = eviction_score_at(part, now);
    if (score > best) {
      best = score;
      best_i = i;
    }
  }
  *chosen = best_i;
  return zuna_cache_db_multipart_init_part(db, best_i);
}

bool zuna_cache_db_multipart_entry_write(struct zuna_cache_db_multipart *db,
                                         const uint8_t key[32], const void *data, size_t size) {
  uint32_t i = 0;
  struct zuna_cache_db *part = choose_part_for_write(db, size, &i);
  if (!part) return false;
  __atomic_store_n(&db->last_written_part, i, __ATOMIC_RELAXED);
  return zuna_cache_db_entry_write(part, key, data, size);
}

void zuna_cache_db_multipart_entry_remove(struct zuna_cache_db_multipart *db,
                                          const uint8_t key[32]) {
  // Every part is visited, because writes pick a part by its space without looking for the key
  // elsewhere, so several parts may hold it.
  for (uint32_t i = 0; i < db->num_parts; i++) {
    struct zuna_cache_db *part = zuna_cache_db_multipart_init_part(db, i);
    if (part) zuna_cache_db_entry_remove(part, key);
  }
}
