// The single-file archive: headers, appends, index reading, read-only
// archives and the watched list file.
#include <thread>

#include "cache_fixture.h"
#include "util/fossilize_db.h"

namespace fossilize_db_test {

namespace {

// The literal is split after "\x81" because the F that follows is a hex digit and would be read as
// part of the escape. The length of 16 is explicit since the text holds zero bytes. The last byte,
// at index 15, is the version.
const std::string header("\x81"
                         "FOSSILIZEDB\0\0\0\x06",
                         16);

// Tests may destroy and reopen `db` themselves, and TearDown destroys it once more, so foz_destroy
// has to accept a handle that is already closed.
class FozDb : public CacheDirTest {
protected:
  struct foz_db db = {};

  void TearDown() override {
    foz_destroy(&db);
    CacheDirTest::TearDown();
  }

  // Puts n into the first four bytes in host order, so on a little-endian machine key 1 starts 01
  // 00 00 00 and the remaining bytes up to 31 are zero.
  static void key_of(uint8_t key[32], uint32_t n) {
    memset(key, 0, 32);
    memcpy(key, &n, 4);
    key[31] = 0x55; // beyond the 20 bytes the archive keeps
  }

  // Sets the variable on each call because make_archive unsets it; without it the read-write
  // archive would not be asked for.
  bool open_rw() {
    setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
    return foz_prepare(&db, dir.c_str());
  }

  // Turns a null result into "<miss>", which keeps a miss distinct from an empty payload. The
  // returned buffer belongs to the caller, hence the free.
  std::string read_back(uint32_t n) {
    uint8_t key[32];
    key_of(key, n);
    size_t size = 0;
    char *data = (char *)foz_read_entry(&db, key, &size);
    std::string s = data ? std::string(data, size) : "<miss>";
    free(data);
    return s;
  }

  bool write(uint32_t n, const std::string &s) {
    uint8_t key[32];
    key_of(key, n);
    return foz_write_entry(&db, key, s.data(), s.size());
  }

  // A read-only archive `name` holding entries first..first+count-1.
  void make_archive(const std::string &name, uint32_t first, uint32_t count) {
    // Entries are written through a separate handle under the default file names and renamed
    // afterwards. A failed ASSERT here leaves only this helper, not the test that called it.
    struct foz_db w = {};
    setenv("ZUNA_DISK_CACHE_SINGLE_FILE", "true", 1);
    ASSERT_TRUE(foz_prepare(&w, dir.c_str()));
    for (uint32_t i = first; i < first + count; i++) {
      uint8_t key[32];
      key_of(key, i);
      // The payload is the name followed by the number: entry 300 of "ro3" holds "ro3300".
      std::string v = name + std::to_string(i);
      ASSERT_TRUE(foz_write_entry(&w, key, v.data(), v.size()));
    }
    foz_destroy(&w);
    unsetenv("ZUNA_DISK_CACHE_SINGLE_FILE");
    // Archive and index must move as a pair, `name`.foz with `name`_idx.foz. The move also frees
    // the default names, so the next call starts an empty archive.
    ASSERT_EQ(rename((dir + "/foz_cache.foz").c_str(), (dir + "/" + name + ".foz").c_str()), 0);
    ASSERT_EQ(rename((dir + "/foz_cache_idx.foz").c_str(), (dir + "/" + name + "_idx.foz").c_str()), 0);
  }
};

TEST_F(FozDb, FreshArchiveGetsHeadersAndEntriesAppendOnce) {
  ASSERT_TRUE(open_rw());
  EXPECT_EQ(read_file(dir + "/foz_cache.foz"), header);
  EXPECT_EQ(read_file(dir + "/foz_cache_idx.foz"), header);
  EXPECT_EQ(read_back(1), "<miss>");

  EXPECT_TRUE(write(1, "first"));
  EXPECT_FALSE(write(1, "again"));
  EXPECT_EQ(read_back(1), "first");
  std::string idx = read_file(dir + "/foz_cache_idx.foz");
  // One index record is 64 bytes: 40 hex digits of key, a 16-byte entry header and an 8-byte
  // payload.
  ASSERT_EQ(idx.size(), 16u + 64u);
  EXPECT_EQ(idx.substr(16, 8), "01000000"); // the key's leading hex digits
  // The archive holds its 16-byte header, then 40 hex digits, a 16-byte entry header and the 5
  // bytes of "first": 77 in all.
  EXPECT_EQ(read_file(dir + "/foz_cache.foz").size(), 16u + 40u + 16u + 5u);

  // Keys that share their first 8 bytes: the second is dropped and misses.
  uint8_t a[32], b[32];
  key_of(a, 2);
  key_of(b, 2);
  // Byte 10 lies past the first eight bytes but within the 20 that are stored, so the lookup of b
  // can tell the two keys apart and must not return A.
  b[10] = 1;
  EXPECT_TRUE(foz_write_entry(&db, a, "A", 1));
  EXPECT_FALSE(foz_write_entry(&db, b, "B", 1));
  size_t size;
  EXPECT_EQ(foz_read_entry(&db, b, &size), nullptr);

  // Another process's appends are found by reading the index tail.
  struct foz_db other = {};
  // `db` stays open while this second handle appends, so key 3 is not yet among the entries `db`
  // has read.
  ASSERT_TRUE(foz_prepare(&other, dir.c_str()));
  uint8_t k[32];
  key_of(k, 3);
  EXPECT_TRUE(foz_write_entry(&other, k, "third", 5));
  foz_destroy(&other);
  EXPECT_EQ(read_back(3), "third");
  EXPECT_EQ(read_back(1), "first");
}

TEST_F(FozDb, HeaderVersionsFiveAndSixOnly) {
  for (int v : {4, 5, 6, 7}) {
    std::string h = header;
    h[15] = (char)v;
    write_file(dir + "/foz_cache.foz", h);
    write_file(dir + "/foz_cache_idx.foz", h);
    EXPECT_EQ(open_rw(), v == 5 || v == 6) << v;
    // Runs after refused opens too, so foz_destroy must cope with a foz_prepare that returned
    // false.
    foz_destroy(&db);
  }
  write_file(dir + "/foz_cache_idx.foz", header.substr(0, 10));
  EXPECT_FALSE(open_rw());
}

TEST_F(FozDb, DamagedEntriesAreMissesAndCrcZeroIsUnchecked) {
  ASSERT_TRUE(open_rw());
  ASSERT_TRUE(write(1, "payload"));
  ASSERT_TRUE(write(2, "second"));
  foz_destroy(&db);
  std::string arc = read_file(dir + "/foz_cache.foz");
  // Offsets within the first entry: after the file header and the 40 key digits come 16 bytes of
  // entry header, with the CRC at its byte 8. That gives 64 for the CRC and 72 for the payload.
  size_t crc_at = 16 + 40 + 8, payload_at = 16 + 40 + 16;

  std::string flipped = arc;
  // Flipping the lowest bit turns 'p' (0x70) into 'q' (0x71), which is why the unchecked read
  // further down yields "qayload".
  flipped[payload_at] ^= 1;
  write_file(dir + "/foz_cache.foz", flipped);
  ASSERT_TRUE(open_rw());
  EXPECT_EQ(read_back(1), "<miss>");
  EXPECT_EQ(read_back(2), "second");
  foz_destroy(&db);

  // CRC 0: readers take the payload as it is.
  memset(&flipped[crc_at], 0, 4);
  write_file(dir + "/foz_cache.foz", flipped);
  ASSERT_TRUE(open_rw());
  EXPECT_EQ(read_back(1), "qayload");
  foz_destroy(&db);

  // A stored size beyond the end of the archive.
  std::string big = arc;
  // The size field opens the entry header; four bytes of 0x7f make it 0x7f7f7f7f, about 2 GB.
  memset(&big[16 + 40], 0x7f, 4);
  write_file(dir + "/foz_cache.foz", big);
  ASSERT_TRUE(open_rw());
  EXPECT_EQ(read_back(1), "<miss>");
  foz_destroy(&db);

  // An index entry whose stored size is not 8 ends index reading there.
  write_file(dir + "/foz_cache.foz", arc);
  std::string idx = read_file(dir + "/foz_cache_idx.foz");
  idx[16 + 40] = 9;
  write_file(dir + "/foz_cache_idx.foz", idx);
  ASSERT_TRUE(open_rw());
  EXPECT_EQ(read_back(1), "<miss>");
  // The second record is undamaged but lies behind the bad one, so it is not reached either.
  EXPECT_EQ(read_back(2), "<miss>");
}

TEST_F(FozDb, ReadOnlyArchivesFromTheSetting) {
  std::string names;
  for (int i = 0; i < 10; i++) {
    // Archive i holds entries 100*i and 100*i+1, so each number read back identifies its archive.
    make_archive("ro" + std::to_string(i), 100 * i, 2);
    names += (i ? "," : "") + std::string("ro") + std::to_string(i);
  }
  make_archive("evil", 5000, 1);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  rename((dir + "/evil.foz").c_str(), (dir + "/sub/evil.foz").c_str());
  rename((dir + "/evil_idx.foz").c_str(), (dir + "/sub/evil_idx.foz").c_str());
  // The three names put in front must neither open nor use up a slot. The "../" path leads back to
  // this very folder, so entry 900 would be found if such a path were accepted.
  names = "missing,sub/evil,../" + dir.substr(dir.rfind('/') + 1) + "/ro9," + names;
  setenv("ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS", names.c_str(), 1);
  ASSERT_TRUE(open_rw());
  for (int i = 0; i < 8; i++) EXPECT_EQ(read_back(100 * i), "ro" + std::to_string(i) + std::to_string(100 * i)) << i;
  // Eight read-only archives are taken, in list order; ro8 and ro9 come too late.
  EXPECT_EQ(read_back(800), "<miss>");
  EXPECT_EQ(read_back(900), "<miss>");
  EXPECT_EQ(read_back(5000), "<miss>");
  // New entries still go to the read-write archive only.
  EXPECT_TRUE(write(7, "rw"));
  EXPECT_EQ(read_back(7), "rw");
  // Still the header and two entries of 56 bytes plus a 4-byte payload ("ro00", "ro01"), 136
  // bytes, so the write did not touch it.
  EXPECT_EQ(read_file(dir + "/ro0.foz").size(), 16u + 2 * (56u + 4u));

  EXPECT_TRUE(foz_archive_name_valid("foz_cache"));
  for (const char *bad : {"", "a/b", "..", "x..y", "/abs"}) EXPECT_FALSE(foz_archive_name_valid(bad)) << bad;
}

TEST_F(FozDb, WatchedListFileAddsArchives) {
  make_archive("a", 10, 1);
  make_archive("b", 20, 1);
  std::string list = dir + "/list";
  write_file(list, "a\na\n../x\n");
  setenv("ZUNA_DISK_CACHE_READ_ONLY_FOZ_DBS_DYNAMIC_LIST", list.c_str(), 1);
  // make_archive has unset the single-file setting, so here the list file alone makes foz_prepare
  // succeed.
  ASSERT_TRUE(foz_prepare(&db, dir.c_str()));
  EXPECT_TRUE(db.updater_running);
  EXPECT_EQ(read_back(10), "a10");
  // The watcher fills slots under the lock; so are they read.
  const auto slot = [&](int i) {
    simple_mtx_lock(&db.mtx);
    FILE *f = db.file[i];
    simple_mtx_unlock(&db.mtx);
    return f;
  };
  EXPECT_NE(slot(0), nullptr);
  EXPECT_EQ(slot(1), nullptr); // the same archive again takes no slot
  FILE *first = slot(0);

  write_file(list, "a\nb\n");
  std::string got;
  // Polls for up to 200 * 5 ms, about a second, since the watcher picks up the new list in its own
  // time.
  for (int i = 0; i < 200 && (got = read_back(20)) == "<miss>"; i++) usleep(5000);
  EXPECT_EQ(got, "b20");
  EXPECT_EQ(slot(0), first); // not reopened
  // The second reading adds only b, in slot 1; a repeated name takes no further slot.
  EXPECT_EQ(slot(2), nullptr);

  // Deleting the list file ends the watcher; destroying joins it.
  unlink(list.c_str());
  usleep(10000);
  foz_destroy(&db);
  EXPECT_FALSE(db.updater_running);
}

} // namespace

} // namespace fossilize_db_test
