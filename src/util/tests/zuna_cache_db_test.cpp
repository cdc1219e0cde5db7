// The cache database: part files, compaction, damage and sharing between
// processes.
#include "cache_fixture.h"
#include "child.h"
#include "util/zuna_cache_db.h"

namespace zuna_cache_db_test {

namespace {

// Runs one cache database in the fixture's directory. The sizes expected below follow from the
// file layout: each file starts with 20 bytes, of which bytes 12 to 19 are an identifier; an entry
// then takes 40 bytes plus its payload in the data file and 28 bytes in the index.
class CacheDb : public CacheDirTest {
protected:
  struct zuna_cache_db db = {};
  // True only while db is open. A test that closes db by hand must clear this, or TearDown would
  // close it a second time.
  bool opened = false;

  void TearDown() override {
    if (opened) zuna_cache_db_close(&db);
    CacheDirTest::TearDown();
  }
  void open_part(uint64_t limit) {
    ASSERT_TRUE(zuna_cache_db_open(&db, dir.c_str()));
    opened = true;
    zuna_cache_db_set_size_limit(&db, limit);
  }
  // Builds a key whose first 8 bytes differ for each n. Byte 7 keeps those 8 bytes from being all
  // zero when n is 0, since such a key is refused; byte 20 lies outside them.
  static void key_of(uint8_t key[32], uint32_t n) {
    memset(key, 0, 32);
    memcpy(key, &n, 4);
    key[7] = 0x80;
    key[20] = 0xee;
  }
  static std::string value(uint32_t n, size_t size) { return std::string(size, (char)('a' + n % 26)); }
  static bool put(struct zuna_cache_db *d, uint32_t n, size_t size) {
    uint8_t key[32];
    key_of(key, n);
    std::string v = value(n, size);
    return zuna_cache_db_entry_write(d, key, v.data(), v.size());
  }
  // Checks the content as well as the presence. A hit also renews the entry's access time, so
  // calling this changes which entries are evicted next.
  static bool has(struct zuna_cache_db *d, uint32_t n, size_t size) {
    uint8_t key[32];
    key_of(key, n);
    size_t got = 0;
    char *data = (char *)zuna_cache_db_read_entry(d, key, &got);
    if (!data) return false;
    EXPECT_EQ(std::string(data, got), value(n, size)) << n;
    free(data);
    return true;
  }
  static uint64_t header_id(const std::string &bytes) {
    uint64_t id = 0;
    if (bytes.size() >= 20) memcpy(&id, bytes.data() + 12, 8);
    return id;
  }
  std::string data_file() const { return read_file(dir + "/zuna_cache.db"); }
  std::string index_file() const { return read_file(dir + "/zuna_cache.idx"); }
};

TEST_F(CacheDb, MultipartCreatesPartsAsNeeded) {
  // The number of parts has to be set before the open below. The 5 parts share the limit of 500000
  // bytes, 100000 each.
  setenv("ZUNA_DISK_CACHE_DATABASE_NUM_PARTS", "5", 1);
  struct zuna_cache_db_multipart mp;
  ASSERT_TRUE(zuna_cache_db_multipart_open(&mp, dir.c_str()));
  zuna_cache_db_multipart_set_size_limit(&mp, 5 * 100000);
  // A data file directly in the directory: the first write is expected to remove it and to create
  // part0 alone.
  write_file(dir + "/zuna_cache.db", "old layout");
  uint8_t key[32];
  key_of(key, 1);
  ASSERT_TRUE(zuna_cache_db_multipart_entry_write(&mp, key, "hello", 5));
  EXPECT_FALSE(exists(dir + "/part1"));
  EXPECT_FALSE(exists(dir + "/zuna_cache.db"));
  std::string d = read_file(dir + "/part0/zuna_cache.db"), i = read_file(dir + "/part0/zuna_cache.idx");
  ASSERT_EQ(d.size(), 20u + 40u + 5u);
  ASSERT_EQ(i.size(), 20u + 28u);
  EXPECT_EQ(d.substr(0, 12), std::string("ZUNA_DB\0\x01\0\0\0", 12));
  EXPECT_NE(header_id(d), 0u);
  EXPECT_EQ(header_id(d), header_id(i));
  EXPECT_EQ(mp.parts[0]->max_cache_size, 100000u);

  size_t size = 0;
  void *got = zuna_cache_db_multipart_read_entry(&mp, key, &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string((char *)got, size), "hello");
  free(got);
  key_of(key, 2);
  // A miss has to look in every part, which creates the ones still absent.
  EXPECT_EQ(zuna_cache_db_multipart_read_entry(&mp, key, &size), nullptr);
  for (int p = 0; p < 5; p++) EXPECT_TRUE(exists(dir + "/part" + std::to_string(p))) << p;
  zuna_cache_db_multipart_close(&mp);
}

// When no part has room, the part whose entries are oldest makes it.
TEST_F(CacheDb, FullPartsEvictFromTheOldest) {
  setenv("ZUNA_DISK_CACHE_DATABASE_NUM_PARTS", "2", 1);
  struct zuna_cache_db_multipart mp;
  ASSERT_TRUE(zuna_cache_db_multipart_open(&mp, dir.c_str()));
  // Each part gets 2200 bytes, room for two entries of 1040. Entries 1 and 2 fill part0, 3 and 4
  // fill part1, and entry 5 forces an eviction.
  zuna_cache_db_multipart_set_size_limit(&mp, 2 * 2200);
  std::string v(1000, 'v');
  uint8_t key[32];
  for (uint32_t n = 1; n <= 5; n++) {
    key_of(key, n);
    ASSERT_TRUE(zuna_cache_db_multipart_entry_write(&mp, key, v.data(), v.size())) << n;
  }
  // Freeing at least 2200 / 2 - 20 = 1080 bytes takes both old entries, since one gives only 1040,
  // so part0 is left with entry 5.
  EXPECT_EQ(read_file(dir + "/part0/zuna_cache.db").size(), 20u + 1040u);
  EXPECT_EQ(read_file(dir + "/part1/zuna_cache.db").size(), 20u + 2 * 1040u);
  for (uint32_t n = 1; n <= 5; n++) {
    key_of(key, n);
    size_t size;
    void *got = zuna_cache_db_multipart_read_entry(&mp, key, &size);
    EXPECT_EQ(got != nullptr, n >= 3) << n;
    free(got);
  }
  zuna_cache_db_multipart_close(&mp);
}

TEST_F(CacheDb, WritesCompactTheLeastRecentlyUsed) {
  const uint64_t limit = 10400; // ten entries of 1000 bytes and their headers
  open_part(limit);
  for (uint32_t n = 0; n < 10; n++) ASSERT_TRUE(put(&db, n, 1000)) << n;
  EXPECT_EQ(data_file().size(), 20u + 10 * 1040u);
  EXPECT_TRUE(has(&db, 0, 1000)); // now the most recently used
  uint64_t id = header_id(data_file());

  // Frees at least limit / 2 - 20 bytes: five entries, the oldest first.
  ASSERT_TRUE(put(&db, 10, 1000));
  for (uint32_t n : {1u, 2u, 3u, 4u, 5u}) EXPECT_FALSE(has(&db, n, 1000)) << n;
  for (uint32_t n : {0u, 6u, 7u, 8u, 9u, 10u}) EXPECT_TRUE(has(&db, n, 1000)) << n;
  EXPECT_EQ(data_file().size(), 20u + 6 * 1040u);
  EXPECT_EQ(index_file().size(), 20u + 6 * 28u);
  // Compaction puts a new identifier on the part, and the two files must again agree on it.
  EXPECT_NE(header_id(data_file()), id);
  EXPECT_EQ(header_id(data_file()), header_id(index_file()));

  // An entry that could never fit is refused without touching the rest.
  EXPECT_FALSE(put(&db, 11, limit));
  EXPECT_TRUE(has(&db, 6, 1000));
}

TEST_F(CacheDb, SameLeadingBytesAndRemoval) {
  open_part(1 << 20);
  for (uint32_t n = 0; n < 5; n++) ASSERT_TRUE(put(&db, n, 100 + n));
  uint8_t key[32] = {};
  EXPECT_FALSE(zuna_cache_db_entry_write(&db, key, "x", 1)); // hash key 0 cannot be indexed
  EXPECT_TRUE(db.alive);
  key_of(key, 2);
  key[9] = 1; // same first 8 bytes as entry 2
  // The index goes by the first 8 bytes, so two such keys cannot both be stored; the write fails
  // and entry 2 stays.
  EXPECT_FALSE(zuna_cache_db_entry_write(&db, key, "x", 1));
  size_t size;
  EXPECT_EQ(zuna_cache_db_read_entry(&db, key, &size), nullptr);
  EXPECT_TRUE(has(&db, 2, 102)); // a mismatched key does not damage the part

  uint64_t id = header_id(data_file());
  key_of(key, 2);
  EXPECT_TRUE(zuna_cache_db_entry_remove(&db, key));
  EXPECT_FALSE(zuna_cache_db_entry_remove(&db, key));
  EXPECT_NE(header_id(data_file()), id);
  EXPECT_EQ(data_file().size(), 20u + 4 * 40u + 100 + 101 + 103 + 104);
  for (uint32_t n : {0u, 1u, 3u, 4u}) EXPECT_TRUE(has(&db, n, 100 + n));
  EXPECT_FALSE(has(&db, 2, 102));
}

TEST_F(CacheDb, ReadsRecordTheirAccessTime) {
  open_part(1 << 20);
  ASSERT_TRUE(put(&db, 1, 10));
  uint64_t before, after;
  // Skips the 20-byte index header and 12 bytes of the first record to reach its 8-byte access
  // time.
  memcpy(&before, index_file().data() + 20 + 12, 8);
  // Without the pause the read could get the same time as the write, and the strict comparison
  // would fail.
  usleep(1000);
  EXPECT_TRUE(has(&db, 1, 10));
  memcpy(&after, index_file().data() + 20 + 12, 8);
  EXPECT_GT(after, before);
}

TEST_F(CacheDb, TruncatedIndexRebuildsThePartEmpty) {
  open_part(1 << 20);
  for (uint32_t n = 0; n < 3; n++) ASSERT_TRUE(put(&db, n, 50));
  zuna_cache_db_close(&db);
  opened = false;
  std::string idx = index_file();
  // Three records make 20 + 3 * 28 = 104 bytes. Cutting 3 leaves the last record incomplete, and
  // the next open drops all the entries, not just that one.
  write_file(dir + "/zuna_cache.idx", idx.substr(0, idx.size() - 3));
  open_part(1 << 20);
  EXPECT_EQ(data_file().size(), 20u);
  EXPECT_EQ(index_file().size(), 20u);
  EXPECT_FALSE(has(&db, 0, 50));
  EXPECT_TRUE(put(&db, 0, 50));
  EXPECT_TRUE(has(&db, 0, 50));
}

TEST_F(CacheDb, DamagedEntryEmptiesThePart) {
  open_part(1 << 20);
  for (uint32_t n = 0; n < 3; n++) ASSERT_TRUE(put(&db, n, 50));
  std::string d = data_file();
  // Entry 0 takes 90 bytes, so the payload of entry 1 covers bytes 150 to 199; the sum here is
  // 195.
  d[20 + 40 + 90 + 40 + 5] ^= 1; // payload of entry 1
  write_file(dir + "/zuna_cache.db", d);
  EXPECT_FALSE(has(&db, 1, 50));
  EXPECT_FALSE(db.alive);
  EXPECT_EQ(data_file().size(), 0u);
  EXPECT_FALSE(put(&db, 5, 50)); // refused for the rest of the process
  zuna_cache_db_close(&db);
  opened = false;
  open_part(1 << 20); // the next user starts it empty
  EXPECT_FALSE(has(&db, 0, 50));
  EXPECT_TRUE(put(&db, 0, 50));
}

// Another process's appends and compactions are picked up.
TEST_F(CacheDb, SharedBetweenProcesses) {
  open_part(10400);
  ASSERT_TRUE(put(&db, 100, 1000));
  child_result r = run_in_child([&] {
    struct zuna_cache_db other;
    if (!zuna_cache_db_open(&other, dir.c_str())) return 1;
    zuna_cache_db_set_size_limit(&other, 10400);
    // With entry 100 already there, the write of n = 9 is the eleventh entry. It evicts 100 and 0
    // to 3, the five oldest, so 4 to 11 remain.
    for (uint32_t n = 0; n < 12; n++)
      if (!put(&other, n, 1000)) return 2; // compacts once on the way
    zuna_cache_db_close(&other);
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(has(&db, 100, 1000));
  EXPECT_TRUE(has(&db, 11, 1000));
  EXPECT_TRUE(has(&db, 6, 1000));
  // This handle was opened before the child's compaction, so it has to catch up with the rewritten
  // files before it appends.
  ASSERT_TRUE(put(&db, 50, 10));
  EXPECT_TRUE(has(&db, 50, 10));
}

// Identifiers come from the kernel's random source: two processes that
// build parts in the same second still differ.
TEST_F(CacheDb, IdentifiersDifferBetweenProcesses) {
  std::string a = dir + "/a", b = dir + "/b";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  // Opening alone writes the header that holds the identifier, so no entry is needed.
  auto make = [](const std::string &path) {
    struct zuna_cache_db d;
    if (!zuna_cache_db_open(&d, path.c_str())) return 1;
    zuna_cache_db_close(&d);
    return 0;
  };
  ASSERT_EQ(run_in_child([&] { return make(a); }).status, 0);
  ASSERT_EQ(run_in_child([&] { return make(b); }).status, 0);
  EXPECT_NE(header_id(read_file(a + "/zuna_cache.db")), header_id(read_file(b + "/zuna_cache.db")));
}

TEST_F(CacheDb, EvictionScoreGrowsWithTheOldEntries) {
  open_part(1 << 20);
  EXPECT_EQ(zuna_cache_db_eviction_score(&db), 0.0);
  ASSERT_TRUE(put(&db, 1, 1000));
  EXPECT_NEAR(zuna_cache_db_eviction_score(&db), 1040.0, 0.01); // young entries count once
  ASSERT_TRUE(put(&db, 2, 60));
  EXPECT_NEAR(zuna_cache_db_eviction_score(&db), 1140.0, 0.01);
  // Used bytes, the new payload and its 40-byte header may reach the limit exactly; one byte more
  // fails. The 20-byte file header is not counted.
  EXPECT_TRUE(zuna_cache_db_has_space(&db, (1 << 20) - 1140 - 40));
  EXPECT_FALSE(zuna_cache_db_has_space(&db, (1 << 20) - 1140 - 39));
}

} // namespace

} // namespace zuna_cache_db_test
