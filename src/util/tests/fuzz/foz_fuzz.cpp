// libFuzzer target over the single-file cache archive reader: any archive
// and index open or are refused, and every entry the index names reads back
// as null or as data no larger than the archive, without a read outside
// the files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_files_fuzz.h"
#include "util/fossilize_db.h"
#include "util/zuna_blake3.h"

using namespace fuzz_cache_files;

static std::string dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  dir = folder("foz");
  setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
  return dir.empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input in;
  if (!write_input(data, size, foz_index(dir), foz_archive(dir), &in)) return 0;
  foz_db db;
  if (foz_prepare(&db, dir.c_str())) {
    // The keys the index names: 40 hex digits at the head of each record.
    for (size_t at = 16; at + 40 <= in.index_size; at += 64) {
      char hex[65];
      memcpy(hex, in.index + at, 40);
      memset(hex + 40, '0', 24);
      hex[64] = 0;
      uint8_t key[32];
      _zuna_blake3_hex_to_blake3(key, hex);
      size_t got = 0;
      void *entry = foz_read_entry(&db, key, &got);
      if (entry && got > in.file_size) abort();
      free(entry);
    }
  }
  foz_destroy(&db);
  return 0;
}
