// What the fuzz targets over the two-file caches (the database, the
// single-file archive) and their seed writers share: the cache's folder in
// the working folder, and an input's form: the index's length (4 bytes,
// little-endian), the index, then the data file.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace fuzz_cache_files {

// "<working folder>/<name>", made if missing; "" if the working folder is unknown.
inline std::string folder(const char *name) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return "";
  const std::string d = std::string(cwd) + "/" + name;
  mkdir(d.c_str(), 0755);
  return d;
}

// The database: "db/zuna_cache.db" and its index.
inline std::string db_data(const std::string &d) { return d + "/zuna_cache.db"; }
inline std::string db_index(const std::string &d) { return d + "/zuna_cache.idx"; }
// The single-file archive: "foz/foz_cache.foz" and its index.
inline std::string foz_archive(const std::string &d) { return d + "/foz_cache.foz"; }
inline std::string foz_index(const std::string &d) { return d + "/foz_cache_idx.foz"; }

inline bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

struct input {
  const uint8_t *index, *file;
  size_t index_size, file_size;
};

// Splits an input and writes its two files; false if it is too short or a
// file cannot be written.
inline bool write_input(const uint8_t *data, size_t size, const std::string &index_path,
                        const std::string &file_path, input *in) {
  if (size < 4) return false;
  uint32_t index_size;
  memcpy(&index_size, data, 4);
  in->index_size = index_size % (size - 3);
  in->index = data + 4;
  in->file = in->index + in->index_size;
  in->file_size = size - 4 - in->index_size;
  return write_file(index_path, in->index, in->index_size) && write_file(file_path, in->file, in->file_size);
}

// Writes "<out>/seed<n>" from the cache's two files as they are now.
inline bool write_seed(const char *out, int n, const std::string &index_path, const std::string &file_path) {
  const std::vector<uint8_t> index = read_file(index_path), file = read_file(file_path);
  const uint32_t index_size = uint32_t(index.size());
  std::vector<uint8_t> seed(4 + index.size() + file.size());
  memcpy(seed.data(), &index_size, 4);
  memcpy(seed.data() + 4, index.data(), index.size());
  memcpy(seed.data() + 4 + index.size(), file.data(), file.size());
  return write_file(std::string(out) + "/seed" + std::to_string(n), seed.data(), seed.size());
}

// The seeds: caches of one, a few and many entries of different sizes, each
// written afresh by `fill` (false on a failure), which opens the cache and
// hands its writer of one entry to the function it is given; the keys vary
// in bytes 0 and `key_byte`.
using put_entry = std::function<bool(const uint8_t key[32], const std::string &payload)>;
inline int write_seeds(const char *out, const std::string &index_path, const std::string &file_path, int key_byte,
                       const std::function<bool(const std::function<bool(const put_entry &)> &)> &fill) {
  int n = 0;
  for (int entries : {1, 3, 12}) {
    remove(index_path.c_str());
    remove(file_path.c_str());
    const auto put_all = [&](const put_entry &put) {
      for (int e = 0; e < entries; e++) {
        uint8_t key[32] = {};
        key[0] = uint8_t(e * 17 + entries);
        key[key_byte] = uint8_t(e);
        if (!put(key, std::string(size_t(5 + 40 * e), char('a' + e)))) return false;
      }
      return true;
    };
    if (!fill(put_all) || !write_seed(out, n++, index_path, file_path)) return 1;
  }
  return 0;
}

} // namespace fuzz_cache_files
