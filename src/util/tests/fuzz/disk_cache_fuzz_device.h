// The disk cache the item fuzz target and its seeds use: multi-file, in the
// folder "disk-cache" of the working folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "util/disk_cache.h"
#include "util/disk_cache_os.h"

namespace fuzz_disk_cache {

inline disk_cache *create() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return nullptr;
  setenv("ZUNA_SHADER_CACHE_DISABLE", "false", 1);
  setenv("ZUNA_SHADER_CACHE_DIR", (std::string(cwd) + "/disk-cache").c_str(), 1);
  return disk_cache_create("fuzz-gpu", "fuzz-driver", 7);
}

} // namespace fuzz_disk_cache
