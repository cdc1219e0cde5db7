// The single-file cache archive: an append-only archive in the Fossilize
// database format with an index file of key offsets, plus up to eight
// read-only archives named by a setting or a watched list file.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <threads.h>

#include "util/simple_mtx.h"

#define FOZ_MAX_DBS 9 // slot 0 and eight more

struct hash_table_u64;

struct foz_db_entry {
  uint8_t file_idx;
  uint8_t key[32];
  uint64_t offset; // of the payload header in the archive
  struct {
    uint32_t stored_size, format, crc, uncompressed_size;
  } header;
};

struct foz_db {
  FILE *file[FOZ_MAX_DBS];
  FILE *db_idx;          // the read-write index, null without one
  uint64_t db_idx_pos;   // end of its entries already read
  simple_mtx_t mtx;      // the in-memory index, the slots and db_idx_pos
  simple_mtx_t flock_mtx; // appends of this process, one at a time
  void *mem_ctx;
  struct hash_table_u64 *index_db;
  char *cache_path;
  bool alive;

  char *list_filename;
  thrd_t updater_thrd;
  bool updater_running;
  int inotify_fd, inotify_wd;
};

bool foz_prepare(struct foz_db *foz_db, const char *cache_path);
void foz_destroy(struct foz_db *foz_db);
void *foz_read_entry(struct foz_db *foz_db, const uint8_t key[32], size_t *size);
bool foz_write_entry(struct foz_db *foz_db, const uint8_t key[32], const void *data, size_t size);

// Archive names from settings and list files are plain names in the cache
// directory.
bool foz_archive_name_valid(const char *name);
