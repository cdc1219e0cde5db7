// Writes seed inputs for the cache database fuzz target: databases the cache
// writes with one, a few and many entries of different sizes.
#include "cache_files_fuzz.h"
#include "util/zuna_cache_db.h"

using namespace fuzz_cache_files;

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string d = folder("db");
  return write_seeds(argv[1], db_index(d), db_data(d), 31, [&](const auto &put_all) {
    zuna_cache_db db;
    if (!zuna_cache_db_open(&db, d.c_str())) return false;
    zuna_cache_db_set_size_limit(&db, 1 << 20);
    const bool ok = put_all([&](const uint8_t key[32], const std::string &payload) {
      return zuna_cache_db_entry_write(&db, key, payload.data(), payload.size());
    });
    zuna_cache_db_close(&db);
    return ok;
  });
}
