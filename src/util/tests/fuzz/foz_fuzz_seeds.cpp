// Writes seed inputs for the single-file cache fuzz target: archives the
// cache writes with one, a few and many entries of different sizes.
#include <cstdio>
#include <string>
#include <vector>

#include "foz_fuzz_device.h"
#include "util/fossilize_db.h"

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
  const std::string d = fuzz_foz::dir();
  int n = 0;
  for (int entries : {1, 3, 12}) {
    remove(fuzz_foz::archive(d).c_str());
    remove(fuzz_foz::index(d).c_str());
    foz_db db;
    if (!foz_prepare(&db, d.c_str())) return 1;
    for (int e = 0; e < entries; e++) {
      uint8_t key[32] = {};
      key[0] = uint8_t(e * 17 + entries);
      key[19] = uint8_t(e);
      std::string payload(size_t(5 + 40 * e), char('a' + e));
      if (!foz_write_entry(&db, key, payload.data(), payload.size())) return 1;
    }
    foz_destroy(&db);
    const std::vector<uint8_t> index = read_file(fuzz_foz::index(d)), archive = read_file(fuzz_foz::archive(d));
    const uint32_t index_size = uint32_t(index.size());
    FILE *f = fopen((std::string(argv[1]) + "/seed" + std::to_string(n++)).c_str(), "wb");
    if (!f || fwrite(&index_size, 4, 1, f) != 1 || fwrite(index.data(), 1, index.size(), f) != index.size() ||
        fwrite(archive.data(), 1, archive.size(), f) != archive.size())
      return 1;
    fclose(f);
  }
  return 0;
}
