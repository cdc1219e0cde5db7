// libFuzzer target over the cache database reader: any data and index files
// open (the damaged parts rebuilt) or are refused, and every entry the index
// names reads back as null or as data no larger than the data file, without
// a read outside the files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_files_fuzz.h"
#include "util/zuna_cache_db.h"

using namespace fuzz_cache_files;

static std::string dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  dir = folder("db");
  return dir.empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in;
  if (!write_input(data, size, db_index(dir), db_data(dir), &in)) return 0;
  zuna_cache_db db;
  if (!zuna_cache_db_open(&db, dir.c_str())) return 0;
  // The keys the index names: each record gives the key's place in the
  // data file, or at least its first eight bytes.
  for (size_t at = ZUNA_CACHE_DB_HEADER_SIZE; at + ZUNA_CACHE_DB_INDEX_RECORD_SIZE <= in.index_size;
       at += ZUNA_CACHE_DB_INDEX_RECORD_SIZE) {
    uint8_t key[32] = {};
    uint64_t offset;
    memcpy(&offset, in.index + at + 20, 8);
    if (offset <= in.file_size && in.file_size - offset >= 32)
      memcpy(key, in.file + offset, 32);
    else
      memcpy(key, in.index + at, 8);
    size_t got = 0;
    void *entry = zuna_cache_db_read_entry(&db, key, &got);
    if (entry && got > in.file_size) abort();
    free(entry);
  }
  zuna_cache_db_close(&db);
  return 0;
}
