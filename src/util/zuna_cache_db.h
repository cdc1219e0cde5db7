// The cache database: parts of a data file and an index file each, with
// file locks shared between processes, compaction of the least recently
// used entries and rebuilding of damaged parts.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/simple_mtx.h"

struct hash_table_u64;

#define ZUNA_CACHE_DB_HEADER_SIZE 20u
#define ZUNA_CACHE_DB_ENTRY_HEADER_SIZE 40u
#define ZUNA_CACHE_DB_INDEX_RECORD_SIZE 28u

struct zuna_cache_db_file {
  int fd; // -1 unless an operation holds the part's locks
  char *path;
  uint64_t uuid; // identifier last read from the header
};

struct zuna_cache_db {
  struct hash_table_u64 *index_db;
  struct zuna_cache_db_file cache;
  struct zuna_cache_db_file index;
  uint64_t index_offset_end; // end of the index records already loaded
  simple_mtx_t mtx;
  void *mem_ctx;
  uint64_t uuid;
  bool alive;
  uint64_t max_cache_size;
};

struct zuna_cache_db_multipart {
  struct zuna_cache_db **parts;
  uint32_t num_parts;
  uint32_t last_read_part;
  uint32_t last_written_part;
  simple_mtx_t lock;
  char *cache_path;
  uint64_t max_cache_size;
};

bool zuna_cache_db_open(struct zuna_cache_db *db, const char *cache_path);
void zuna_cache_db_close(struct zuna_cache_db *db);
void zuna_cache_db_set_size_limit(struct zuna_cache_db *db, uint64_t max_cache_size);
void *zuna_cache_db_read_entry(struct zuna_cache_db *db, const uint8_t key[32], size_t *size);
bool zuna_cache_db_entry_write(struct zuna_cache_db *db, const uint8_t key[32], const void *data,
                               size_t size);
bool zuna_cache_db_entry_remove(struct zuna_cache_db *db, const uint8_t key[32]);
bool zuna_cache_db_has_space(struct zuna_cache_db *db, size_t size);
double zuna_cache_db_eviction_score(struct zuna_cache_db *db);

bool zuna_cache_db_multipart_open(struct zuna_cache_db_multipart *db, const char *cache_path);
void zuna_cache_db_multipart_close(struct zuna_cache_db_multipart *db);
void zuna_cache_db_multipart_set_size_limit(struct zuna_cache_db_multipart *db,
                                            uint64_t max_cache_size);
void *zuna_cache_db_multipart_read_entry(struct zuna_cache_db_multipart *db,
                                         const uint8_t key[32], size_t *size);
bool zuna_cache_db_multipart_entry_write(struct zuna_cache_db_multipart *db,
                                         const uint8_t key[32], const void *data, size_t size);
void zuna_cache_db_multipart_entry_remove(struct zuna_cache_db_multipart *db,
                                          const uint8_t key[32]);
