// The files of the cache database fuzz target and its seeds:
// "db/zuna_cache.db" and its index in the working folder, and an input's
// form: the index's length (4 bytes, little-endian), the index, the data file.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fuzz_db {

inline std::string dir() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return "";
  const std::string d = std::string(cwd) + "/db";
  mkdir(d.c_str(), 0755);
  return d;
}
inline std::string data(const std::string &d) { return d + "/zuna_cache.db"; }
inline std::string index(const std::string &d) { return d + "/zuna_cache.idx"; }

} // namespace fuzz_db
