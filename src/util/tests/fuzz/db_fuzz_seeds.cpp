// Writes seed inputs for the cache database fuzz target: databases the cache
// writes with one, a few and many entries of different sizes.
#include <cstdio>
#include <string>
#include <vector>

#include "db_fuzz_device.h"
#include "util/zuna_cache_db.h"

static std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string d = fuzz_db::dir();
  int n = 0;
  for (int entries : {1, 3, 12}) {
    remove(fuzz_db::data(d).c_str());
    remove(fuzz_db::index(d).c_str());
    zuna_cache_db db;
    if (!zuna_cache_db_open(&db, d.c_str())) return 1;
    zuna_cache_db_set_size_limit(&db, 1 << 20);
    for (int e = 0; e < entries; e++) {
      uint8_t key[32] = {};
      key[0] = uint8_t(e * 17 + entries);
      key[31] = uint8_t(e);
      std::string payload(size_t(5 + 40 * e), char('a' + e));
      if (!zuna_cache_db_entry_write(&db, key, payload.data(), payload.size())) return 1;
    }
    zuna_cache_db_close(&db);
    const std::vector<uint8_t> index = read_file(fuzz_db::index(d)), file = read_file(fuzz_db::data(d));
    const uint32_t index_size = uint32_t(index.size());
    FILE *f = fopen((std::string(argv[1]) + "/seed" + std::to_string(n++)).c_str(), "wb");
    if (!f || fwrite(&index_size, 4, 1, f) != 1 || fwrite(index.data(), 1, index.size(), f) != index.size() ||
        fwrite(file.data(), 1, file.size(), f) != file.size())
      return 1;
    fclose(f);
  }
  return 0;
}
