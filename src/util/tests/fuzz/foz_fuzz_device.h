// The archive files of the single-file cache fuzz target and its seeds:
// "foz/foz_cache.foz" and its index in the working folder, and an input's
// form: the index's length (4 bytes, little-endian), the index, the archive.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fuzz_foz {

inline std::string dir() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return "";
  const std::string d = std::string(cwd) + "/foz";
  mkdir(d.c_str(), 0755);
  setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
  return d;
}
inline std::string archive(const std::string &d) { return d + "/foz_cache.foz"; }
inline std::string index(const std::string &d) { return d + "/foz_cache_idx.foz"; }

} // namespace fuzz_foz
