// CRC-32, compression, BLAKE3 text forms and the build-id note.
#include <gtest/gtest.h>

#include <blake3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/build_id.h"
#include "util/compress.h"
#include "util/crc32.h"
#include "util/zuna_blake3.h"

namespace cache_helpers_test {

namespace {

TEST(CacheHelpers, Crc32KnownValuesAndTableAgree) {
  // This is the usual CRC-32 of "abc", 0x352441C2, without the final inversion. For the same
  // reason empty input gives the starting value, all ones.
  EXPECT_EQ(util_hash_crc32("abc", 3), 0xCADBBE3Du);
  EXPECT_EQ(util_hash_crc32(nullptr, 0), 0xFFFFFFFFu);
  // The table behind lengths of 4 GiB and more gives the same values.
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 131 + 7);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = util_crc32_table[(crc ^ b) & 0xff] ^ (crc >> 8);
  EXPECT_EQ(util_hash_crc32(data.data(), data.size()), crc);
}

TEST(CacheHelpers, DeflateInflateRoundTripAndBound) {
  for (size_t n : {0ul, 1ul, 4096ul, 100000ul}) {
    std::vector<uint8_t> in(n);
    uint32_t x = 12345;
    for (auto &b : in) b = (uint8_t)((x = x * 1103515245 + 12345) >> 24); // incompressible
    // The bound has to hold for noise too, which deflate can only make longer.
    std::vector<uint8_t> out(util_compress_max_compressed_len(n));
    size_t len = util_compress_deflate(in.data(), n, out.data(), out.size());
    ASSERT_GT(len, 0u) << n;
    // The spare byte gives the oversized inflate below real memory to write to, so it must fail
    // for lack of data and not for lack of room.
    std::vector<uint8_t> back(n + 1);
    EXPECT_TRUE(util_compress_inflate(out.data(), len, back.data(), n));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
    // A cut stream or the wrong size fails.
    EXPECT_FALSE(util_compress_inflate(out.data(), len - 1, back.data(), n));
    EXPECT_FALSE(util_compress_inflate(out.data(), len, back.data(), n + 1));
    if (n) {
      // Noise can't be squeezed into half its size, and deflate reports the lack of room as length
      // 0.
      EXPECT_EQ(util_compress_deflate(in.data(), n, out.data(), n / 2), 0u);
    }
  }
}

TEST(CacheHelpers, Blake3TextForms) {
  blake3_hash d;
  _zuna_blake3_compute("abc", 3, d);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, "abc", 3);
  uint8_t ref[32];
  blake3_hasher_finalize(&h, ref, 32);
  EXPECT_EQ(memcmp(d, ref, 32), 0);

  // 64 hex digits and the terminator.
  char text[65];
  _zuna_blake3_format(text, d);
  EXPECT_STREQ(text, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  blake3_hash back;
  _zuna_blake3_hex_to_blake3(back, text);
  EXPECT_EQ(memcmp(back, d, 32), 0);

  // The other 28 bytes are zero. The text form lists bytes in order, 0a010203, while the printed
  // form reads each four bytes as a little-endian word, 0x0302010a.
  blake3_hash z = {0x0a, 0x01, 0x02, 0x03};
  _zuna_blake3_format(text, z);
  EXPECT_EQ(std::string(text, 8), "0a010203");

  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  _zuna_blake3_print(f, z);
  // Closing the stream is what makes buf and len final; the buffer then belongs to the test.
  fclose(f);
  EXPECT_STREQ(buf, "0x0302010a, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, "
                    "0x00000000, 0x00000000");
  free(buf);
  const uint32_t words[8] = {0x0302010a};
  EXPECT_TRUE(_zuna_printed_blake3_equal(z, words));
  // Only the lowest byte of the first word differs.
  const uint32_t other[8] = {0x0302010b};
  EXPECT_FALSE(_zuna_printed_blake3_equal(z, other));
}

std::string hex(const blake3_hash d) {
  char text[65];
  _zuna_blake3_format(text, d);
  return text;
}

// Gets an independent reference digest from the b3sum program. Any failure gives a string that is
// not 64 characters long, which the caller checks before comparing.
std::string b3sum_of(const std::vector<uint8_t> &bytes) {
  char path[] = "/tmp/blake3_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "no temporary file";
  const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  std::string out;
  if (FILE *p = written ? popen((std::string("b3sum --no-names ") + path).c_str(), "r") : nullptr) {
    char line[128];
    // Only the 64 digits are kept, without the line's newline.
    if (fgets(line, sizeof(line), p)) out.assign(line, strnlen(line, 64));
    pclose(p);
  }
  unlink(path);
  return out;
}

// The digest of the message form and of the one-shot form: the bytes split
// into pieces of 0 to `max_piece` bytes.
std::string message_digest(const std::vector<uint8_t> &bytes, size_t max_piece) {
  zuna_blake3_message m;
  // Seeding from the length makes the split the same on each run, so a failure can be repeated.
  uint32_t x = uint32_t(bytes.size()) * 2654435761u + 1;
  for (size_t at = 0; at < bytes.size();) {
    x = x * 1103515245 + 12345;
    // A piece may be empty: with max_piece 1 the remainder is 0 or 1. The loop still ends because
    // x changes on each pass.
    const size_t piece = std::min(bytes.size() - at, size_t(x >> 16) % (max_piece + 1));
    m.add(bytes.data() + at, piece);
    at += piece;
  }
  blake3_hash d;
  m.finish(d);
  return hex(d);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 131 * 256 is a multiple of 256, so without i >> 8 the bytes would repeat every 256 and a
  // mix-up of such blocks would go unseen. With it, byte 0 is 7 and byte 256 is 8.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + (i >> 8) + 7);
  return v;
}

// Around every block and the 1 KiB where the message form stops gathering in
// place: b3sum's digests.
TEST(CacheHelpers, Blake3FormsEqualB3sum) {
  for (size_t n : {0ul, 1ul, 31ul, 63ul, 64ul, 65ul, 128ul, 129ul, 960ul, 1023ul, 1024ul, 1025ul, 2049ul, 5000ul}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> bytes = pattern(n);
    const std::string want = b3sum_of(bytes);
    // Stops here when b3sum is not installed or could not run.
    ASSERT_EQ(want.size(), 64u);
    blake3_hash d;
    _zuna_blake3_compute(bytes.data(), n, d);
    EXPECT_EQ(hex(d), want);
    EXPECT_EQ(message_digest(bytes, 1), want);
    EXPECT_EQ(message_digest(bytes, 100), want);
    EXPECT_EQ(message_digest(bytes, 5000), want);
  }
}

// Every length up to past two chunks against the library's own hasher.
TEST(CacheHelpers, Blake3FormsEqualTheGeneralHasher) {
  // BLAKE3 chunks are 1024 bytes, so 2100 reaches into a third one.
  for (size_t n = 0; n <= 2100; n++) {
    const std::vector<uint8_t> bytes = pattern(n);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), n);
    blake3_hash want;
    blake3_hasher_finalize(&h, want, 32);
    blake3_hash d;
    _zuna_blake3_compute(bytes.data(), n, d);
    ASSERT_EQ(hex(d), hex(want)) << n;
    ASSERT_EQ(message_digest(bytes, 70), hex(want)) << n;
  }
  zuna_blake3_message m;
  // The word has to enter the hash as the little-endian bytes 01 02 03 04, and the empty add with
  // a null pointer must change nothing.
  m.add_u32(0x04030201);
  m.add(nullptr, 0);
  blake3_hash d, want;
  m.finish(d);
  _zuna_blake3_compute("\x01\x02\x03\x04", 4, want);
  EXPECT_EQ(hex(d), hex(want));
}

std::string readelf_build_id(const char *path) {
  std::string cmd = std::string("readelf -n ") + path + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[512];
  std::string id;
  while (fgets(line, sizeof(line), p)) {
    const char *at = strstr(line, "Build ID: ");
    if (at) {
      // Skips the 10 characters of "Build ID: ". If several lines match, the last one wins.
      id = at + 10;
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    }
  }
  pclose(p);
  return id;
}

TEST(CacheHelpers, BuildIdOfThisProgramMatchesReadelf) {
  // The address of a function defined here selects this program among the loaded objects.
  const build_id_note *note = build_id_find_nhdr_for_addr((const void *)&readelf_build_id);
  ASSERT_NE(note, nullptr);
  // Hides the hex() helper inside this test.
  std::string hex;
  for (unsigned i = 0; i < build_id_length(note); i++) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", build_id_data(note)[i]);
    hex += b;
  }
  char exe[4096];
  // readlink does not terminate its result, so one byte is kept free for the zero added below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string ref = readelf_build_id(exe);
  if (ref.empty()) GTEST_SKIP() << "no readelf";
  EXPECT_EQ(hex, ref);
  // A null address lies in no loaded object.
  EXPECT_EQ(build_id_find_nhdr_for_addr(nullptr), nullptr);
}

} // namespace

} // namespace cache_helpers_test
