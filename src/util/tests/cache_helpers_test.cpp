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

namespace {

TEST(CacheHelpers, Crc32KnownValuesAndTableAgree) {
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
    std::vector<uint8_t> out(util_compress_max_compressed_len(n));
    size_t len = util_compress_deflate(in.data(), n, out.data(), out.size());
    ASSERT_GT(len, 0u) << n;
    std::vector<uint8_t> back(n + 1);
    EXPECT_TRUE(util_compress_inflate(out.data(), len, back.data(), n));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
    // A cut stream or the wrong size fails.
    EXPECT_FALSE(util_compress_inflate(out.data(), len - 1, back.data(), n));
    EXPECT_FALSE(util_compress_inflate(out.data(), len, back.data(), n + 1));
    if (n) {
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

  char text[65];
  _zuna_blake3_format(text, d);
  EXPECT_STREQ(text, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  blake3_hash back;
  _zuna_blake3_hex_to_blake3(back, text);
  EXPECT_EQ(memcmp(back, d, 32), 0);

  blake3_hash z = {0x0a, 0x01, 0x02, 0x03};
  _zuna_blake3_format(text, z);
  EXPECT_EQ(std::string(text, 8), "0a010203");

  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  _zuna_blake3_print(f, z);
  fclose(f);
  EXPECT_STREQ(buf, "0x0302010a, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, "
                    "0x00000000, 0x00000000");
  free(buf);
  const uint32_t words[8] = {0x0302010a};
  EXPECT_TRUE(_zuna_printed_blake3_equal(z, words));
  const uint32_t other[8] = {0x0302010b};
  EXPECT_FALSE(_zuna_printed_blake3_equal(z, other));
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
      id = at + 10;
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    }
  }
  pclose(p);
  return id;
}

TEST(CacheHelpers, BuildIdOfThisProgramMatchesReadelf) {
  const build_id_note *note = build_id_find_nhdr_for_addr((const void *)&readelf_build_id);
  ASSERT_NE(note, nullptr);
  std::string hex;
  for (unsigned i = 0; i < build_id_length(note); i++) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", build_id_data(note)[i]);
    hex += b;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string ref = readelf_build_id(exe);
  if (ref.empty()) GTEST_SKIP() << "no readelf";
  EXPECT_EQ(hex, ref);
  EXPECT_EQ(build_id_find_nhdr_for_addr(nullptr), nullptr);
}

} // namespace
