// A scratch cache directory and the settings that turn the cache on, for the
// on-disk cache tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "util/disk_cache.h"
#include "util/crc32.h"
#include "util/disk_cache_os.h"
#include "util/os_misc.h"

// SetUp and TearDown unset each name listed here. A cache setting that is left out would leak from
// the caller's environment into the tests.
inline const char *const cache_settings[] = {
    "ZUNA_SHADER_CACHE_DIR", "ZUNA_GLSL_CACHE_DIR", "ZUNA_SHADER_CACHE_DISABLE",
    "ZUNA_GLSL_DISABLE_IO_OPT", "ZUNA_DISK_CACHE_SINGLE_FILE", "ZUNA_DISK_CACHE_DATABASE",
    "ZUNA_DISK_CACHE_MULTI_FILE", "ZUNA_SHADER_CACHE_MAX_SIZE", "ZUNA_GLSL_CACHE_MAX_SIZE",
    "ZUNA_DISK_CACHE_COMBINE_RW_WITH_RO_FOZ", "ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS",
    "ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS_DYNAMIC_LIST", "ZUNA_DISK_CACHE_DATABASE_NUM_PARTS",
    "ZUNA_SHADER_CACHE_SHOW_STATS", "XDG_CACHE_HOME"};

// A file that can't be opened gives an empty string, the same as an empty file; use exists() to
// tell them apart.
inline std::string read_file(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

// A failed ASSERT returns from this helper only, so the calling test goes on unless it checks for
// the failure itself.
inline void write_file(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  close(fd);
}

inline bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Every regular file under `dir` with its bytes.
inline void snapshot(const std::string &dir, std::map<std::string, std::string> &out) {
  DIR *d = opendir(dir.c_str());
  // A missing directory adds nothing to the map, so its snapshot equals that of an empty one.
  if (!d) return;
  for (struct dirent *e; (e = readdir(d));) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // An entry that vanished since readdir is skipped. Symbolic links are neither followed nor
    // recorded.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) snapshot(path, out);
    else if (S_ISREG(st.st_mode)) out[path] = read_file(path);
  }
  closedir(d);
}

// The bytes depend only on the seed and the position, which lets get_one rebuild what put_all
// stored without keeping it.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 1;
  // Half noise, half runs: compressible like real shader binaries.
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245 + 12345;
    // Bytes 0 to 63 are all 0, 64 to 127 are noise, and the run starting at 256 holds 1. The noise
    // takes the top byte because the low bits of such a generator repeat quickly.
    v[i] = (i / 64) % 2 ? (uint8_t)(x >> 24) : (uint8_t)(i / 256);
  }
  return v;
}

class CacheDirTest : public ::testing::Test {
protected:
  std::string dir;

  void SetUp() override {
    clear_settings();
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/ombrel-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("ZUNA_SHADER_CACHE_DIR", dir.c_str(), 1);
    setenv("ZUNA_SHADER_CACHE_DISABLE", "false", 1);
  }
  void TearDown() override {
    clear_settings();
    delete_dir(dir.c_str());
  }
  static void clear_settings() {
    for (const char *s : cache_settings) unsetenv(s);
  }

  // Creates, puts and destroys, so that the writes have landed.
  static void put_all(const char *gpu, const std::vector<std::pair<uint32_t, size_t>> &items) {
    struct disk_cache *c = disk_cache_create(gpu, "drv", 0);
    ASSERT_NE(c, nullptr);
    for (auto [seed, size] : items) {
      cache_key key;
      std::vector<uint8_t> data = pattern(size, seed);
      // The key comes from the four bytes of the seed, so get_one finds the item by computing it
      // again.
      disk_cache_compute_key(c, &seed, sizeof(seed), key);
      disk_cache_put(c, key, data.data(), data.size(), nullptr);
    }
    disk_cache_destroy(c);
  }

  // Whether the item of `seed` reads back exactly; fails the test when it
  // reads back as anything else.
  static bool get_one(struct disk_cache *c, uint32_t seed, size_t size) {
    cache_key key;
    disk_cache_compute_key(c, &seed, sizeof(seed), key);
    // A value no miss should report, so that a miss has to set the size to 0 itself.
    size_t got = 123;
    void *data = disk_cache_get(c, key, &got);
    if (!data) {
      EXPECT_EQ(got, 0u);
      return false;
    }
    std::vector<uint8_t> want = pattern(size, seed);
    EXPECT_EQ(got, size);
    // The size is compared first, since std::equal would read past a shorter result.
    EXPECT_TRUE(got == size && std::equal(want.begin(), want.end(), static_cast<const uint8_t *>(data)))
        << "wrong data for " << seed;
    // The caller owns the buffer that disk_cache_get returns.
    free(data);
    return true;
  }
};
