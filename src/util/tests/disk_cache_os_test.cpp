// The multi-file store: directory choice, marker and index files, item
// files, eviction and removal of an abandoned cache.
#include <sys/time.h>

#include <random>

#include "cache_fixture.h"
#include "child.h"
#include "util/ralloc.h"

namespace disk_cache_os_test {

namespace {

// Adds to the shared cache fixture the path of the multi-file store under the test's own
// directory, plus helpers that age files and add up their disk use. Tests of the size counter
// compare it with allocated blocks, not file lengths, so both sides have to count in that unit.
class MultiFile : public CacheDirTest {
protected:
  std::string cache_dir() const { return dir + "/zuna_shader_cache"; }

  // Sets access and modification time alike to age seconds before now. A failed ASSERT leaves only
  // this helper; the calling test runs on with the old times.
  static void set_mtime(const std::string &path, time_t age) {
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  // A file that can't be read by stat gives 0, the epoch, so a missing marker looks very old
  // rather than fresh.
  static time_t mtime(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  // Allocated bytes of the item files, the way the counter accounts them.
  uint64_t allocated_item_bytes() const {
    std::map<std::string, std::string> all;
    snapshot(cache_dir(), all);
    uint64_t sum = 0;
    for (auto &[path, b] : all) {
      // The counter covers items only, so the two bookkeeping files stay out of the sum.
      if (path == cache_dir() + "/index" || path == cache_dir() + "/marker") continue;
      struct stat st;
      // st_blocks counts units of 512 bytes whatever the file system's block size: 3000 bytes held
      // in one 4 KiB block give 8 units, or 4096. lstat keeps a link from adding its target's
      // size.
      if (lstat(path.c_str(), &st) == 0) sum += (uint64_t)st.st_blocks * 512;
    }
    return sum;
  }
};

TEST_F(MultiFile, DirectoryUnderARegularFileDisablesTheCache) {
  write_file(dir + "/file", "x");
  // The parent of the requested directory is a regular file, so it can't be created. The message
  // checked below names that parent, not "sub".
  setenv("ZUNA_SHADER_CACHE_DIR", (dir + "/file/sub").c_str(), 1);
  child_result r = run_in_child([] {
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    // Creation still returns an object, only without a path. The result is worked out before the
    // destroy frees it, and the put in between has to do nothing without crashing, or the child's
    // status would not be 0.
    int code = c && c->path_init_failed && !c->path ? 0 : 1;
    cache_key key = {1};
    disk_cache_put(c, key, "abc", 3, nullptr);
    disk_cache_destroy(c);
    return code;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Cannot use " + dir + "/file for shader cache (not a directory)---disabling.\n"),
            std::string::npos)
      << r.err;
}

TEST_F(MultiFile, BaseDirectoryChoice) {
  void *ctx = ralloc_context(nullptr);
  unsetenv("ZUNA_SHADER_CACHE_DIR");
  setenv("XDG_CACHE_HOME", (dir + "/xdg").c_str(), 1);
  // The database directory has no levels for driver id and GPU name, while the single-file one
  // below ends in "id/gpu".
  char *p = disk_cache_generate_cache_dir(ctx, "gpu", "id", nullptr, DISK_CACHE_DATABASE, true);
  EXPECT_STREQ(p, (dir + "/xdg/zuna_shader_cache_db").c_str());
  struct stat st;
  EXPECT_EQ(stat(p, &st), 0);
  // Exactly 0700: other users get no access to the cached shaders.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  unsetenv("XDG_CACHE_HOME");
  const char *old_home = getenv("HOME");
  // Copied into a string because the pointer from getenv may go stale once setenv changes HOME.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", (dir + "/home").c_str(), 1);
  // No-create mode finds nothing; create mode makes ".cache" on the way.
  EXPECT_EQ(disk_cache_generate_cache_dir(ctx, "gpu", "id", nullptr, DISK_CACHE_MULTI_FILE, false), nullptr);
  p = disk_cache_generate_cache_dir(ctx, "gpu", "id", nullptr, DISK_CACHE_SINGLE_FILE, true);
  EXPECT_STREQ(p, (dir + "/home/.cache/zuna_shader_cache_sf/id/gpu").c_str());
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");

  setenv("ZUNA_GLSL_CACHE_DIR", (dir + "/glsl").c_str(), 1);
  // The deprecated variable still picks the directory but prints a warning. A child process runs
  // the call so that its error output can be captured.
  child_result r = run_in_child([&] {
    char *q = disk_cache_generate_cache_dir(ctx, "gpu", "id", nullptr, DISK_CACHE_MULTI_FILE, true);
    return q && std::string(q) == dir + "/glsl/zuna_shader_cache" ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("*** ZUNA_GLSL_CACHE_DIR is deprecated; use ZUNA_SHADER_CACHE_DIR instead ***\n"),
            std::string::npos);

  // A set-id process honours no path setting.
  setenv("ZUNA_SHADER_CACHE_DIR", (dir + "/setid").c_str(), 1);
  // The user ids agree and only the last group id differs, so a group mismatch alone has to be
  // enough to ignore the path setting.
  struct os_process_ids ids = {getuid(), getuid(), getgid(), getgid() + 1};
  os_process_ids_override(&ids);
  p = disk_cache_generate_cache_dir(ctx, "gpu", "id", nullptr, DISK_CACHE_MULTI_FILE, false);
  // Without create mode the fallback directory may or may not exist on the machine, so both null
  // and a path elsewhere are accepted.
  EXPECT_TRUE(p == nullptr || std::string(p).find(dir + "/setid") == std::string::npos);
  // Ends the override, which would otherwise make later tests in this process run as set-id too.
  os_process_ids_override(nullptr);
  ralloc_free(ctx);
}

TEST_F(MultiFile, IndexIsExtendedButNeverCut) {
  ASSERT_EQ(mkdir(cache_dir().c_str(), 0700), 0);
  // An index of 100 bytes, far too short, is put in place before the cache first opens the
  // directory.
  write_file(cache_dir() + "/index", std::string(100, '\0'));
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  ASSERT_NE(c->size, nullptr);
  EXPECT_EQ(read_file(cache_dir() + "/index").size(), DISK_CACHE_INDEX_SIZE);
  disk_cache_destroy(c);
  // Ten bytes more than needed have to survive the next open: the file may grow to the expected
  // size but is not truncated to it.
  write_file(cache_dir() + "/index", std::string(DISK_CACHE_INDEX_SIZE + 10, '\0'));
  c = disk_cache_create("gpu", "drv", 0);
  EXPECT_EQ(read_file(cache_dir() + "/index").size(), DISK_CACHE_INDEX_SIZE + 10);
  disk_cache_destroy(c);
}

TEST_F(MultiFile, MarkerIsTouchedOncePerDay) {
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  disk_cache_destroy(c);
  // A cache directory given by setting gets no marker.
  EXPECT_FALSE(exists(cache_dir() + "/marker"));

  std::string marker = cache_dir() + "/marker";
  write_file(marker, "");
  time_t now = time(nullptr);
  // Two seconds short of a day, so the touch has to leave the time alone: it stays near now -
  // 86398, below the now - 86000 checked. The two-second margins absorb the time the test itself
  // takes.
  set_mtime(marker, 86400 - 2);
  disk_cache_touch_cache_user_marker(cache_dir().c_str());
  EXPECT_LT(mtime(marker), now - 86000);
  // At 86403 seconds the marker is over a day old and has to be brought up to the present.
  set_mtime(marker, 86401 + 2);
  disk_cache_touch_cache_user_marker(cache_dir().c_str());
  EXPECT_GE(mtime(marker), now);
  // A missing marker is created rather than skipped.
  unlink(marker.c_str());
  disk_cache_touch_cache_user_marker(cache_dir().c_str());
  EXPECT_TRUE(exists(marker));
}

TEST_F(MultiFile, AbandonedCacheIsDeletedAfterAWeekWithoutFollowingLinks) {
  // A directory given by setting gets no marker, so the default location is used instead, steered
  // into the test directory through XDG_CACHE_HOME.
  unsetenv("ZUNA_SHADER_CACHE_DIR");
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  std::string outside = dir + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  write_file(outside + "/keep", "precious");
  // At six days the cache has to stay; at seven days and two seconds it has to go. The second pass
  // works on the directory that the first one left.
  for (time_t age : {(time_t)6 * 86400, (time_t)7 * 86400 + 2}) {
    ASSERT_EQ(find_or_create_dir((cache_dir() + "/ab").c_str(), true), 0);
    write_file(cache_dir() + "/ab/item", "x");
    // One link lies inside a subdirectory and one stands where a subdirectory would. Followed
    // during deletion, either would lead to outside/keep. On the second pass both exist already,
    // so these calls fail and the old links serve.
    symlink(outside.c_str(), (cache_dir() + "/ab/link").c_str());
    symlink(outside.c_str(), (cache_dir() + "/cd").c_str());
    write_file(cache_dir() + "/marker", "");
    set_mtime(cache_dir() + "/marker", age);

    // The multi-file directory is removed while another back end is in use: opening the database
    // cache does the check and leaves a marker in its own directory.
    setenv("ZUNA_DISK_CACHE_DATABASE", "true", 1);
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    disk_cache_destroy(c);
    EXPECT_EQ(exists(cache_dir()), age < 7 * 86400) << age;
    EXPECT_EQ(read_file(outside + "/keep"), "precious");
    EXPECT_TRUE(exists(dir + "/zuna_shader_cache_db/marker"));
  }
}

TEST_F(MultiFile, LruCandidatesAreATenthOfTheRegularFiles) {
  void *ctx = ralloc_context(nullptr);
  auto accept_regular = [](const char *d, const char *name) {
    struct stat st;
    std::string p = std::string(d) + "/" + name;
    // The length test keeps name + len - 4 from pointing before the start of a short name.
    size_t len = strlen(name);
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           !(len >= 4 && strcmp(name + len - 4, ".tmp") == 0);
  };
  // A tenth is rounded down but is at least one: 25 files give 2, 9 files give 1, 30 files give 3.
  for (auto [files, want] : {std::pair{25u, 2u}, {9u, 1u}, {10u, 1u}, {30u, 3u}}) {
    std::string d = dir + "/lru" + std::to_string(files);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    for (unsigned i = 0; i < files; i++) {
      write_file(d + "/f" + std::to_string(i), std::string(100, 'a'));
      // Higher numbers are older, so the file to evict first is the last one written, f8 of 9 or
      // f9 of 10.
      set_mtime(d + "/f" + std::to_string(i), 1000 + i); // atime follows
    }
    unsigned count = 0;
    struct lru_file *list = choose_lru_file_matching(ctx, d.c_str(), accept_regular, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, want) << files;
    if (want == 1) {
      EXPECT_EQ(std::string(list[0].path), d + "/f" + std::to_string(files - 1));
    }
  }
  // A link and a temporary file are never candidates.
  std::string d = dir + "/lrulink";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  write_file(dir + "/target", std::string(100000, 'b'));
  symlink((dir + "/target").c_str(), (d + "/link").c_str());
  write_file(d + "/x.tmp", "t");
  unsigned count = 0;
  // With no accepted file the result is null rather than an empty list.
  EXPECT_EQ(choose_lru_file_matching(ctx, d.c_str(), accept_regular, &count), nullptr);
  ralloc_free(ctx);
}

TEST_F(MultiFile, StaleTemporaryFileAndExistingItem) {
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  uint32_t seed = 7;
  cache_key key;
  disk_cache_compute_key(c, &seed, sizeof(seed), key);
  char *name = disk_cache_get_cache_filename(nullptr, c, key);
  std::string item = name;
  ralloc_free(name);
  // Cutting the name at its last slash gives the item's subdirectory, which has to exist before
  // the leftover file can be put there.
  find_or_create_dir(item.substr(0, item.rfind('/')).c_str(), true);
  // Far larger than the new item, so that writing over it without truncating would leave a long
  // tail. The limit of 5000 bytes below would catch that.
  write_file(item + ".tmp", std::string(100000, 'z')); // a writer that crashed
  std::vector<uint8_t> data = pattern(3000, seed);
  disk_cache_put(c, key, data.data(), data.size(), nullptr);
  // Puts may still be running on worker threads until destroy returns, so the files are examined
  // only after it.
  disk_cache_destroy(c);

  EXPECT_FALSE(exists(item + ".tmp"));
  std::string bytes = read_file(item);
  EXPECT_LT(bytes.size(), 5000u);
  c = disk_cache_create("gpu", "drv", 0);
  EXPECT_TRUE(get_one(c, seed, 3000));
  // The counter is read after a reopen, which shows that it is kept on disk and not just in
  // memory.
  uint64_t counted = *c->size;
  EXPECT_EQ(counted, allocated_item_bytes());
  // Putting it again changes nothing.
  disk_cache_put(c, key, data.data(), data.size(), nullptr);
  disk_cache_destroy(c);
  c = disk_cache_create("gpu", "drv", 0);
  EXPECT_EQ(*c->size, counted);
  EXPECT_EQ(read_file(item), bytes);
  // Removal subtracts what it deletes.
  disk_cache_remove(c, key);
  EXPECT_EQ(*c->size, 0u);
  EXPECT_FALSE(exists(item));
  disk_cache_destroy(c);
}

TEST_F(MultiFile, EvictionKeepsTheCacheNearItsLimit) {
  setenv("ZUNA_SHADER_CACHE_MAX_SIZE", "256K", 1);
  // A fixed seed gives the same data on every run.
  std::mt19937 rng(1);
  // The second round uses new keys (100 to 139) and starts from the counter the first left behind.
  // Together the 80 puts carry 640 KiB of payload, two and a half times the limit, so eviction has
  // to happen.
  for (int round = 0; round < 2; round++) {
    struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
    for (uint32_t i = 0; i < 40; i++) {
      uint32_t seed = round * 100 + i;
      cache_key key;
      disk_cache_compute_key(c, &seed, sizeof(seed), key);
      std::vector<uint8_t> data(8192);
      for (auto &b : data) b = (uint8_t)rng(); // stays 8 KiB after deflate
      disk_cache_put(c, key, data.data(), data.size(), nullptr);
    }
    disk_cache_destroy(c);
  }
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  uint64_t on_disk = allocated_item_bytes();
  EXPECT_EQ(*c->size, on_disk);
  // Four workers may each admit one item past the check.
  EXPECT_LE(on_disk, (256u << 10) + 4 * 16384);
  // The lower bound of 131072 bytes catches eviction that clears far more than it needs. The upper
  // one allows 262144 + 65536 = 327680.
  EXPECT_GT(on_disk, 128u << 10);
  disk_cache_destroy(c);
}

// Temporary files, left by writers that crashed or still being written, are
// no eviction candidates, and neither is a subdirectory that holds nothing
// else. Every subdirectory but one holds such a file and was last read an hour
// ago, and every item goes to that one: eviction must still find the items.
TEST_F(MultiFile, TemporaryFilesDoNotStopEviction) {
  setenv("ZUNA_SHADER_CACHE_MAX_SIZE", "256K", 1);
  struct disk_cache *c = disk_cache_create("gpu", "drv", 0);
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[1] = times[0];
  // With the usual relatime mounts on Linux, a read updates the access time only if it is not
  // later than the modification time or is over a day old. One hour against two avoids both cases,
  // so scanning these directories keeps them the oldest.
  times[0].tv_sec -= 3600; // read after its last change: reading leaves it
  times[1].tv_sec -= 7200;
  for (unsigned b = 0; b < 256; b++) {
    if (b == 0xab) continue;
    char sub[3];
    snprintf(sub, sizeof(sub), "%02x", b);
    const std::string d = cache_dir() + "/" + sub;
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // 62 digits plus the two of the directory name make the 64 hex digits of a 32-byte key, so the
    // name looks like a real item's temporary file.
    write_file(d + "/" + std::string(62, '0') + ".tmp", "");
    // Has to follow write_file, since creating a file updates the directory's modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, d.c_str(), times, 0), 0);
  }
  std::mt19937 rng(1);
  unsigned items = 0;
  for (uint32_t seed = 0; items < 60; seed++) {
    cache_key key;
    disk_cache_compute_key(c, &seed, sizeof(seed), key);
    // Roughly one key in 256 begins with this byte, so thousands of seeds are tried to get 60
    // items. Their payload of 480 KiB is nearly twice the limit.
    if (key[0] != 0xab) continue;
    std::vector<uint8_t> data(8192);
    for (auto &b : data) b = (uint8_t)rng(); // stays 8 KiB after deflate
    disk_cache_put(c, key, data.data(), data.size(), nullptr);
    items++;
  }
  disk_cache_destroy(c);
  c = disk_cache_create("gpu", "drv", 0);
  uint64_t on_disk = allocated_item_bytes();
  EXPECT_EQ(*c->size, on_disk);
  EXPECT_LE(on_disk, (256u << 10) + 4 * 16384);
  EXPECT_GT(on_disk, 128u << 10);
  disk_cache_destroy(c);
}

TEST_F(MultiFile, DeleteDirRemovesLinksNotTargets) {
  std::string tree = dir + "/tree", outside = dir + "/out";
  ASSERT_EQ(find_or_create_dir((tree + "/a/b").c_str(), true), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  write_file(outside + "/f", "1");
  write_file(tree + "/a/b/f", "2");
  // One link to a directory and one to a file, at different depths: both have to vanish with the
  // tree while what they point to stays.
  symlink(outside.c_str(), (tree + "/a/link").c_str());
  symlink((outside + "/f").c_str(), (tree + "/flink").c_str());
  delete_dir(tree.c_str());
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(read_file(outside + "/f"), "1");
  // A link given as the tree itself is left alone.
  symlink(outside.c_str(), (dir + "/tl").c_str());
  delete_dir((dir + "/tl").c_str());
  EXPECT_TRUE(exists(outside + "/f"));
}

} // namespace

} // namespace disk_cache_os_test
