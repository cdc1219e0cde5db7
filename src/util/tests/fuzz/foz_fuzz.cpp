// libFuzzer target over the single-file cache archive reader: any archive
// and index open or are refused, and every entry the index names reads back
// as null or as data no larger than the archive, without a read outside
// the files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foz_fuzz_device.h"
#include "util/fossilize_db.h"
#include "util/zuna_blake3.h"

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
  folder = fuzz_foz::dir();
  return folder.empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint32_t index_size;
  memcpy(&index_size, data, 4);
  index_size = uint32_t(index_size % (size - 3));
  const uint8_t *index = data + 4, *archive = index + index_size;
  const size_t archive_size = size - 4 - index_size;
  if (!write_file(fuzz_foz::index(folder), index, index_size) ||
      !write_file(fuzz_foz::archive(folder), archive, archive_size))
    return 0;
  foz_db db;
  if (foz_prepare(&db, folder.c_str())) {
    // The keys the index names: 40 hex digits at the head of each record.
    for (size_t at = 16; at + 40 <= index_size; at += 64) {
      char hex[65];
      memcpy(hex, index + at, 40);
      memset(hex + 40, '0', 24);
      hex[64] = 0;
      uint8_t key[32];
      _zuna_blake3_hex_to_blake3(key, hex);
      size_t got = 0;
      void *entry = foz_read_entry(&db, key, &got);
      if (entry && got > archive_size) abort();
      free(entry);
    }
  }
  foz_destroy(&db);
  return 0;
}
