// libFuzzer target over the cache database reader: any data and index files
// open (the damaged parts rebuilt) or are refused, and every entry the index
// names reads back as null or as data no larger than the data file, without
// a read outside the files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_fuzz_device.h"
#include "util/zuna_cache_db.h"

namespace {

std::string folder;

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  folder = fuzz_db::dir();
  return folder.empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint32_t index_size;
  memcpy(&index_size, data, 4);
  index_size = uint32_t(index_size % (size - 3));
  const uint8_t *index = data + 4, *file = index + index_size;
  const size_t file_size = size - 4 - index_size;
  if (!write_file(fuzz_db::index(folder), index, index_size) || !write_file(fuzz_db::data(folder), file, file_size))
    return 0;
  zuna_cache_db db;
  if (!zuna_cache_db_open(&db, folder.c_str())) return 0;
  // The keys the index names: each record gives the key's place in the
  // data file, or at least its first eight bytes.
  for (size_t at = ZUNA_CACHE_DB_HEADER_SIZE; at + ZUNA_CACHE_DB_INDEX_RECORD_SIZE <= index_size;
       at += ZUNA_CACHE_DB_INDEX_RECORD_SIZE) {
    uint8_t key[32] = {};
    uint64_t offset;
    memcpy(&offset, index + at + 20, 8);
    if (offset <= file_size && file_size - offset >= 32)
      memcpy(key, file + offset, 32);
    else
      memcpy(key, index + at, 8);
    size_t got = 0;
    void *entry = zuna_cache_db_read_entry(&db, key, &got);
    if (entry && got > file_size) abort();
    free(entry);
  }
  zuna_cache_db_close(&db);
  return 0;
}
