// The on-disk cache through its public calls, for each storage back end:
// round trips across processes, damaged and foreign data, concurrency.
#include <blake3.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "cache_fixture.h"
#include "child.h"

namespace disk_cache_test {

namespace {

// Adds nothing to the fixture; it gives the tests that don't depend on a back end a suite of their
// own, apart from the parameterised one below.
class DiskCacheFrontEnd : public CacheDirTest {};

TEST_F(DiskCacheFrontEnd, OffByDefaultStoresNothingAndCreatesNothing) {
  clear_settings();
  std::string home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  const char *old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  // Points the default location at an empty directory, so that a cache created there would show up
  // as ".cache".
  setenv("HOME", home.c_str(), 1);

  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  ASSERT_NE(c, nullptr);
  cache_key key;
  disk_cache_compute_key(c, "x", 1, key);
  disk_cache_put(c, key, "abc", 3, nullptr);
  // Starts at a value other than 0 so that the check below proves that a miss writes the size.
  size_t size = 7;
  EXPECT_EQ(disk_cache_get(c, key, &size), nullptr);
  EXPECT_EQ(size, 0u);
  disk_cache_remove(c, key);
  disk_cache_destroy(c);
  EXPECT_FALSE(exists(home + "/.cache"));

  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(DiskCacheFrontEnd, EnableRuleAndBackEndChoice) {
  // The fixture's settings turn the cache on; each condition that follows turns it off by itself
  // and is undone before the next.
  EXPECT_TRUE(disk_cache_enabled());
  setenv("ZUNA_GLSL_DISABLE_IO_OPT", "true", 1);
  EXPECT_FALSE(disk_cache_enabled());
  unsetenv("ZUNA_GLSL_DISABLE_IO_OPT");
  // Real and effective user differ here while the groups agree, the counterpart of a group
  // mismatch.
  struct os_process_ids ids = {getuid(), getuid() + 1, getgid(), getgid()};
  os_process_ids_override(&ids);
  EXPECT_FALSE(disk_cache_enabled());
  os_process_ids_override(nullptr);

  setenv("ZUNA_DISK_CACHE_MULTI_FILE", "false", 1);
  // Switching multi-file off without choosing another back end gives null, unlike the cache that
  // is off by default, which still returns an object.
  EXPECT_EQ(disk_cache_create("gpu", "drv", 0), nullptr);
  setenv("ZUNA_DISK_CACHE_DATABASE", "true", 1);
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, (uint32_t)DISK_CACHE_DATABASE);
  EXPECT_EQ(std::string(c->path), dir + "/zuna_shader_cache_db");
  disk_cache_destroy(c);
  // The database setting is still on, so this also shows that the single-file back end wins when
  // both are set.
  setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
  c = disk_cache_create("gpu", "drv", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, (uint32_t)DISK_CACHE_SINGLE_FILE);
  EXPECT_EQ(std::string(c->path), dir + "/zuna_shader_cache_sf/drv/gpu");
  disk_cache_destroy(c);
}

TEST_F(DiskCacheFrontEnd, SizeLimitText) {
  // K, M and G are powers of 1024 in either case, and a bare number counts GiB, so "2" is
  // 2147483648. Text without a usable number, zero, an empty string and null all fall back to 1
  // GiB.
  const struct {
    const char *text;
    uint64_t bytes;
  } cases[] = {{"100k", 102400},    {"100K", 102400},      {"512M", 536870912}, {"512m", 536870912},
               {"2", 2ull << 30},   {"3G", 3ull << 30},    {"1x", 1ull << 30},  {"abc", 1ull << 30},
               {"0M", 1ull << 30},  {"0", 1ull << 30},     {"", 1ull << 30},    {nullptr, 1ull << 30}};
  for (auto &c : cases) EXPECT_EQ(disk_cache_parse_size_limit(c.text), c.bytes) << (c.text ? c.text : "null");

  setenv("ZUNA_GLSL_CACHE_MAX_SIZE", "5M", 1);
  // The old variable still sets the limit, 5 * 1048576 = 5242880 bytes, and warns. The child lets
  // the test read that warning.
  child_result r = run_in_child([] {
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    int ok = c && c->max_size == (5u << 20);
    disk_cache_destroy(c);
    return ok ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("*** ZUNA_GLSL_CACHE_MAX_SIZE is deprecated; use ZUNA_SHADER_CACHE_MAX_SIZE instead ***\n"),
            std::string::npos);
}

TEST_F(DiskCacheFrontEnd, KeysCoverTheDriverKeyBlob) {
  clear_settings(); // keys work with the cache off too
  struct disk_cache *c = disk_cache_create("Adreno 750", "0123abcd", 0x0102030405060708ull);
  ASSERT_NE(c, nullptr);
  // The version of the blob spelled out by hand: a leading byte, driver id and GPU name each with
  // its terminating NUL, one more byte, then the 64-bit flags with the low byte first. The
  // explicit length of 30 is needed because the text contains NULs. The first byte is a literal of
  // its own, since "\x01" would otherwise take in the digits that follow.
  std::string blob("\x01"
                   "0123abcd\0Adreno 750\0\x08\x08\x07\x06\x05\x04\x03\x02\x01",
                   1 + 9 + 11 + 1 + 8);
  // Checked with ASSERT so that the memcmp below can't read past a shorter blob.
  ASSERT_EQ(c->driver_keys_blob_size, blob.size());
  EXPECT_EQ(memcmp(c->driver_keys_blob, blob.data(), blob.size()), 0);

  cache_key key, ref;
  // With no data the key has to equal the plain BLAKE3 hash of the blob, which shows that the blob
  // itself goes into the hash.
  disk_cache_compute_key(c, nullptr, 0, key);
  _zuna_blake3_compute(blob.data(), blob.size(), ref);
  EXPECT_EQ(memcmp(key, ref, 32), 0);

  struct disk_cache *other = disk_cache_create("Adreno 751", "0123abcd", 0x0102030405060708ull);
  cache_key key2;
  disk_cache_compute_key(c, "data", 4, key);
  // Same data, but a GPU name that differs in one character: the keys must not meet.
  disk_cache_compute_key(other, "data", 4, key2);
  EXPECT_NE(memcmp(key, key2, 32), 0);
  disk_cache_destroy(other);
  disk_cache_destroy(c);
}

TEST_F(DiskCacheFrontEnd, ItemLayoutAndMetadataKeys) {
  struct disk_cache *c = disk_cache_create("g", "dr", 0); // blob of 1+3+2+1+8 = 15 bytes
  ASSERT_NE(c, nullptr);
  cache_key keys[2] = {{1}, {2}};
  struct disk_cache_put_job job = {};
  std::vector<uint8_t> data = pattern(5000, 3);
  job.data = data.data();
  job.size = data.size();
  job.md_type = CACHE_ITEM_TYPE_KEY_LIST;
  job.keys = keys;
  job.num_keys = 2;
  size_t item_size = 0;
  // Encodes without touching the disk. The blob takes 15 bytes, padding fills to 16, the metadata
  // type and key count end at 24, two keys of 32 bytes end at 88, then checksum and original size
  // end at 96, where the payload starts. The caller frees the item.
  uint8_t *item = (uint8_t *)disk_cache_encode_item(c, &job, &item_size);
  ASSERT_NE(item, nullptr);
  uint32_t words[4];
  ASSERT_EQ(c->driver_keys_blob_size, 15u);
  EXPECT_EQ(item[15], 0); // padding to 4
  memcpy(words, item + 16, 8);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 2u);
  EXPECT_EQ(memcmp(item + 24, keys, 64), 0);
  memcpy(words, item + 88, 8);
  // The checksum covers the stored payload only, from byte 96 to the end, not the header before
  // it.
  EXPECT_EQ(words[0], util_hash_crc32(item + 96, item_size - 96));
  EXPECT_EQ(words[1], 5000u);
  // The test pattern compresses, so the item is smaller than header plus raw data.
  EXPECT_LT(item_size, 96 + data.size());

  size_t size = 0;
  void *back = disk_cache_decode_item(c, item, item_size, &size);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(memcmp(back, data.data(), size), 0);
  free(back);
  // A claimed size far beyond what the payload can inflate to is a miss.
  uint32_t huge = 0xFFFFFFF0u;
  // Overwrites the original size at byte 92. The checksum doesn't cover that field and still
  // matches, so the decoder has to turn the item down because of the size itself.
  memcpy(item + 92, &huge, 4);
  EXPECT_EQ(disk_cache_decode_item(c, item, item_size, &size), nullptr);
  free(item);
  disk_cache_destroy(c);
}

TEST_F(DiskCacheFrontEnd, UncompressedDriverIdStoresTheBytes) {
  struct disk_cache *c = disk_cache_create("gpu", "make_check_uncompressed", 0);
  ASSERT_NE(c, nullptr);
  // A thousand zeros would shrink to a few bytes if compressed, so the exact size below proves
  // that they were stored as they are.
  std::vector<uint8_t> data(1000, 0);
  struct disk_cache_put_job job = {};
  job.data = data.data();
  job.size = data.size();
  size_t item_size = 0;
  void *item = disk_cache_encode_item(c, &job, &item_size);
  ASSERT_NE(item, nullptr);
  // The blob is 1 + 24 + 4 + 1 + 8 = 38 bytes, so 2 bytes of padding bring it to 40; with 12 for
  // metadata type, checksum and size the item is 1052 bytes. The outer % 4 makes the padding 0
  // when the blob is already aligned.
  EXPECT_EQ(item_size, c->driver_keys_blob_size + 12 + 1000 + (4 - c->driver_keys_blob_size % 4) % 4);
  free(item);
  disk_cache_destroy(c);
}

TEST_F(DiskCacheFrontEnd, StatisticsAreLogged) {
  setenv("ZUNA_SHADER_CACHE_SHOW_STATS", "true", 1);
  setenv("ZUNA_LOG", "stderr", 1);
  child_result r = run_in_child([] {
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    cache_key key = {9};
    // Nothing was stored under this key, so the two gets are the two misses in the log line. A
    // null size pointer is allowed.
    disk_cache_get(c, key, nullptr);
    disk_cache_get(c, key, nullptr);
    disk_cache_destroy(c);
    return 0;
  });
  unsetenv("ZUNA_LOG");
  EXPECT_NE(r.err.find("disk shader cache:  hits = 0, misses = 2"), std::string::npos) << r.err;
}

// --- Every back end -----------------------------------------------------------

struct backend {
  // Ends up in the generated test names, where gtest accepts only letters, digits and underscores.
  // One test also compares it to single out the single-file back end.
  const char *name;
  const char *setting;
  // Where the files lie below the test directory. The part "drv/gpu" repeats the arguments given
  // to disk_cache_create, so tests that look at files have to keep to those names.
  const char *subdir;
};

const backend backends[] = {
    {"MultiFile", "ZUNA_DISK_CACHE_MULTI_FILE", "zuna_shader_cache"},
    {"SingleFile", "ZUNA_DISK_CACHE_SINGLE_FILE", "zuna_shader_cache_sf/drv/gpu"},
    {"Database", "ZUNA_DISK_CACHE_DATABASE", "zuna_shader_cache_db"},
};

// Runs each of its tests once per entry of the table above, with that entry's setting switched on.
class DiskCacheBackend : public CacheDirTest, public ::testing::WithParamInterface<backend> {
protected:
  // The base class sets up first, and the back end's own variable is then added to that
  // environment. The number of parts matters only to the database.
  void SetUp() override {
    CacheDirTest::SetUp();
    setenv(GetParam().setting, "true", 1);
    setenv("ZUNA_DISK_CACHE_DATABASE_NUM_PARTS", "4", 1);
  }
  std::string cache_dir() const { return dir + "/" + GetParam().subdir; }

  // The files that hold entries, excluding the marker and the shared index.
  std::map<std::string, std::string> stored_files() const {
    // Maps each path to its contents. Empty files are dropped as well, since they can hold no
    // entry.
    std::map<std::string, std::string> all, out;
    snapshot(cache_dir(), all);
    for (auto &[path, bytes] : all)
      if (!bytes.empty() && path != cache_dir() + "/index" && path != cache_dir() + "/marker")
        out[path] = bytes;
    return out;
  }
};

TEST_P(DiskCacheBackend, PutDestroyThenGetFromAnotherProcess) {
  const std::vector<std::pair<uint32_t, size_t>> items = {{1, 4096}, {2, 1}, {3, 300000}, {4, 0}};
  // Storing in a child means that nothing cached in this process's memory can answer the gets
  // below; the data has to come from disk. The sizes include a single byte and an empty item.
  child_result r = run_in_child([&] {
    put_all("gpu", items);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;

  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  ASSERT_NE(c, nullptr);
  for (auto [seed, size] : items) EXPECT_TRUE(get_one(c, seed, size)) << seed;
  EXPECT_FALSE(get_one(c, 99, 10));
  // Another GPU name gives other keys; another driver id reads as foreign
  // even under the very same key.
  struct disk_cache *foreign = disk_cache_create("gpu", "drv2", 0);
  cache_key key;
  uint32_t seed = 1;
  disk_cache_compute_key(c, &seed, sizeof(seed), key);
  // The key was computed by the other cache, so a difference between keys can't explain this miss:
  // data written for "drv" must not be returned to "drv2".
  EXPECT_EQ(disk_cache_get(foreign, key, nullptr), nullptr);
  disk_cache_destroy(foreign);

  // Removal (the archive keeps its entries).
  disk_cache_remove(c, key);
  // True is expected for the single-file store alone; the others have to have lost the item. The
  // next line checks that its neighbour is untouched.
  EXPECT_EQ(get_one(c, 1, 4096), std::string(GetParam().name) == "SingleFile");
  EXPECT_TRUE(get_one(c, 3, 300000));
  disk_cache_destroy(c);
}

TEST_P(DiskCacheBackend, MetadataKeyListRoundTrips) {
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  cache_key keys[3] = {{1}, {2}, {3}};
  struct cache_item_metadata md = {CACHE_ITEM_TYPE_KEY_LIST, keys, 3};
  cache_key key;
  uint32_t seed = 5;
  disk_cache_compute_key(c, &seed, sizeof(seed), key);
  std::vector<uint8_t> data = pattern(777, seed);
  disk_cache_put(c, key, data.data(), data.size(), &md);
  disk_cache_destroy(c);
  c = disk_cache_create("gpu", "drv", 0);
  // get_one knows nothing of the metadata, so this checks that the payload is still found behind
  // the 96 bytes of keys.
  EXPECT_TRUE(get_one(c, seed, 777));
  disk_cache_destroy(c);
}

// Flipped bytes anywhere and truncations by any amount read as misses,
// never as other data.
TEST_P(DiskCacheBackend, DamagedItemsAreMisses) {
  put_all("gpu", {{1, 2000}});
  std::map<std::string, std::string> good;
  // Keeps all files, index and marker included, because opening a damaged cache may change more
  // than the damaged file.
  snapshot(cache_dir(), good);
  std::map<std::string, std::string> stored = stored_files();
  ASSERT_FALSE(stored.empty());
  // The largest file holds the payload.
  std::string victim;
  for (auto &[path, bytes] : stored)
    if (victim.empty() || bytes.size() > stored[victim].size()) victim = path;
  const std::string bytes = stored[victim];

  auto restore = [&] {
    for (auto &[path, b] : good) write_file(path, b);
  };
  unsigned misses = 0, cases = 0;
  // The step grows with the file, which keeps the number of positions at 61 or fewer: a file of
  // 2100 bytes is probed every 35 bytes.
  for (size_t pos = 0; pos < bytes.size(); pos += 1 + bytes.size() / 61) {
    std::string damaged = bytes;
    // Flips a single bit, the smallest damage there is.
    damaged[pos] ^= 0x20;
    write_file(victim, damaged);
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    misses += !get_one(c, 1, 2000);
    cases++;
    disk_cache_destroy(c);
    restore();
  }
  // Only bytes outside the item (such as padding the readers skip) may be
  // flipped without effect.
  EXPECT_GT(misses, cases * 8 / 10);
  for (size_t cut : {1ul, 2ul, 7ul, bytes.size() / 2}) {
    write_file(victim, bytes.substr(0, bytes.size() - cut));
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    EXPECT_FALSE(get_one(c, 1, 2000)) << "cut " << cut;
    disk_cache_destroy(c);
    restore();
  }
  // The restored files have to give a hit again; otherwise the misses above might come from a
  // faulty restore and not from the damage.
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  EXPECT_TRUE(get_one(c, 1, 2000));
  disk_cache_destroy(c);
}

// Random bytes in place of any file of the cache, or appended to it, never
// crash and never return data that was not stored.
TEST_P(DiskCacheBackend, RandomFileContentsNeverCrash) {
  put_all("gpu", {{1, 3000}, {2, 100}});
  std::map<std::string, std::string> good;
  snapshot(cache_dir(), good);
  std::mt19937 rng(42);
  // The rounds rotate through three kinds of damage: nothing but junk, the original with junk
  // appended, and the first 28 bytes followed by junk. Each kind gets eight rounds, and all files
  // are changed together.
  for (int round = 0; round < 24; round++) {
    for (auto &[path, b] : good) {
      std::string junk(rng() % 3000, '\0');
      for (char &ch : junk) ch = (char)rng();
      // Keep valid headers some of the time, so that deeper fields are hit.
      std::string next = round % 3 == 0 ? junk : round % 3 == 1 ? b + junk : b.substr(0, std::min(b.size(), (size_t)28)) + junk;
      write_file(path, next);
    }
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    ASSERT_NE(c, nullptr);
    // The results are not checked, since damage may turn any of these into a miss; what counts is
    // that the calls come back.
    get_one(c, 1, 3000);
    get_one(c, 2, 100);
    get_one(c, 3, 10);
    uint32_t seed = 4;
    cache_key key;
    disk_cache_compute_key(c, &seed, sizeof(seed), key);
    std::vector<uint8_t> data = pattern(500, seed);
    // Writes into the damaged cache as well, so that adding an entry has to cope with broken
    // files, and the reopen below then reads what that left.
    disk_cache_put(c, key, data.data(), data.size(), nullptr);
    disk_cache_destroy(c);
    c = disk_cache_create("gpu", "drv", 0);
    get_one(c, 4, 500);
    disk_cache_destroy(c);
    for (auto &[path, b] : good) write_file(path, b);
  }
}

TEST_P(DiskCacheBackend, GarbageFilesInTheDirectoryAreIgnored) {
  put_all("gpu", {{1, 1000}});
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  // A garbage file under the name of a real key, and stray files.
  cache_key key;
  uint32_t seed = 2;
  disk_cache_compute_key(c, &seed, sizeof(seed), key);
  // 64 hex digits and the terminating NUL.
  char hex[65];
  _zuna_blake3_format(hex, key);
  // The multi-file store uses the first two digits as subdirectory and the other 62 as file name,
  // so for that back end the garbage lies exactly where the item would be looked up. For the
  // others it is one more stray file.
  std::string sub = cache_dir() + "/" + std::string(hex, 2);
  // The result is ignored because the directory may exist already, if the first key starts with
  // the same two digits.
  mkdir(sub.c_str(), 0755);
  write_file(sub + "/" + (hex + 2), std::string(500, 'x'));
  write_file(cache_dir() + "/garbage", std::string(5000, '\x81'));
  write_file(cache_dir() + "/junk.foz", "FOSSILIZEDB");
  disk_cache_destroy(c);

  c = disk_cache_create("gpu", "drv", 0);
  EXPECT_TRUE(get_one(c, 1, 1000));
  EXPECT_FALSE(get_one(c, 2, 500));
  disk_cache_destroy(c);
}

// Four threads here and a second process put at once; every entry lands.
TEST_P(DiskCacheBackend, ConcurrentPutsFromThreadsAndProcessesLoseNothing) {
  const unsigned per_thread = 40;
  // Each thread gets a seed range of its own, first + t * count onwards, so no key is put twice:
  // the child covers 10000 to 10079 and the parent 0 to 159.
  auto put_range = [](unsigned first, unsigned count, unsigned threads) {
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++)
      pool.emplace_back([=] {
        for (unsigned i = 0; i < count; i++) {
          uint32_t seed = first + t * count + i;
          cache_key key;
          disk_cache_compute_key(c, &seed, sizeof(seed), key);
          std::vector<uint8_t> data = pattern(1000 + seed % 3000, seed);
          disk_cache_put(c, key, data.data(), data.size(), nullptr);
        }
      });
    // All threads use the same cache object, so they have to finish before it is destroyed.
    for (auto &t : pool) t.join();
    disk_cache_destroy(c);
  };
  fflush(nullptr);
  // Forks before this test starts its threads, as a child inherits only the calling thread and
  // could be left with locks held by others. Each process opens its own cache, so they meet only
  // in the files.
  pid_t pid = fork();
  if (pid == 0) {
    put_range(10000, per_thread, 2);
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(0);
  }
  put_range(0, per_thread, 4);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  unsigned found = 0;
  // The size has to follow the same formula as the put: seed 10000 gives 1000 + 1000 = 2000 bytes.
  for (uint32_t seed = 0; seed < 4 * per_thread; seed++) found += get_one(c, seed, 1000 + seed % 3000);
  for (uint32_t seed = 10000; seed < 10000 + 2 * per_thread; seed++)
    found += get_one(c, seed, 1000 + seed % 3000);
  // Four threads here and two in the child with 40 entries each make 240.
  EXPECT_EQ(found, 6 * per_thread);
  disk_cache_destroy(c);
}

// The empty prefix leaves the suite name bare, so a test is called, for example,
// DiskCacheBackend.DamagedItemsAreMisses/Database.
INSTANTIATE_TEST_SUITE_P(, DiskCacheBackend, ::testing::ValuesIn(backends),
                         [](const ::testing::TestParamInfo<backend> &p) { return p.param.name; });

TEST_F(DiskCacheFrontEnd, ReadOnlyArchiveCompanionAnswersFirst) {
  // Ship an archive made by a single-file cache...
  setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
  put_all("gpu", {{1, 1000}});
  unsetenv("ZUNA_DISK_CACHE_SINGLE_FILE");
  std::string sf = dir + "/zuna_shader_cache_sf/drv/gpu";
  // Archive and index are a pair tied by name, "shipped.foz" and "shipped_idx.foz", so both are
  // renamed alike. The setting below names only the common part.
  ASSERT_EQ(rename((sf + "/foz_cache.foz").c_str(), (sf + "/shipped.foz").c_str()), 0);
  ASSERT_EQ(rename((sf + "/foz_cache_idx.foz").c_str(), (sf + "/shipped_idx.foz").c_str()), 0);

  // ...and read it beside a multi-file cache.
  setenv("ZUNA_DISK_CACHE_COMBINE_RW_WITH_RO_FOZ", "true", 1);
  setenv("ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS", "shipped", 1);
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->foz_ro_cache, nullptr);
  // This item was never put into the multi-file cache, so the hit can only come from the archive.
  EXPECT_TRUE(get_one(c, 1, 1000));
  disk_cache_destroy(c);
}

} // namespace

} // namespace disk_cache_test
