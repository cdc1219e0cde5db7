// Writes seed inputs for the single-file cache fuzz target: archives the
// cache writes with one, a few and many entries of different sizes.
#include "cache_files_fuzz.h"
#include "util/fossilize_db.h"

using namespace fuzz_cache_files;

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string d = folder("foz");
  setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
  return write_seeds(argv[1], foz_index(d), foz_archive(d), 19, [&](const auto &put_all) {
    foz_db db;
    if (!foz_prepare(&db, d.c_str())) return false;
    const bool ok = put_all([&](const uint8_t key[32], const std::string &payload) {
      return foz_write_entry(&db, key, payload.data(), payload.size());
    });
    foz_destroy(&db);
    return ok;
  });
}
