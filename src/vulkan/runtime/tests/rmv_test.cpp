// The memory-trace log and its capture file, read back with the test kit's
// reader: chunks, token deltas and the bit fields of the tokens.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "rmv_reader.h"
#include "util/hash_table.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_rmv_common.h"

namespace rmv_test {

namespace {

// Fixture that gives each test a zeroed device holding a memory-trace log, a private temporary
// directory and a cpuinfo file with known contents. Tests append tokens through token_at(), then
// capture() writes the log to a file in that directory and parses it back with the reader, so
// checks run on the bytes that reached the disk. The cpuinfo path is a global of the code under
// test, so it is redirected for each test and put back in TearDown().
class VkRmv : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk_rmv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    dev = std::make_unique<vk_device>();
    // Only the trace state is initialised below. The rest of the device stays zero, so code run
    // from these tests must not rely on other device fields.
    memset(static_cast<void *>(dev.get()), 0, sizeof(vk_device));
    vk_rmv_device_desc desc = {};
    desc.memory_infos[0] = {0x100000000ull, 0x100000000ull};
    snprintf(desc.device_name, sizeof(desc.device_name), "Test GPU (0x43050a01)");
    desc.vram_type = 10;
    desc.pcie_family_id = desc.pcie_revision_id = desc.pcie_device_id = 0xffffffffu;
    desc.maximum_shader_clock = 1;
    desc.vram_operations_per_clock = desc.vram_bus_width = desc.vram_bandwidth = 1;
    desc.maximum_memory_clock = 1;
    vk_memory_trace_init(dev.get(), &desc);
    // The clock line appears four times, once per sibling, so the sum is 7200 MHz and the mean
    // over the 4 siblings is 1800.
    write_file("cpuinfo",
               "processor\t: 0\nvendor_id\t: GenuineTest\nmodel name\t: Test CPU @ 1.8GHz\ncpu MHz\t\t: 1800.000\n"
               "siblings\t: 4\ncpu cores\t: 2\ncpu MHz\t\t: 1800.000\ncpu MHz\t\t: 1800.000\ncpu MHz\t\t: 1800.000\n");
    // Kept in a member because the global takes the raw pointer from c_str(); a local string would
    // leave it dangling once SetUp() returns.
    cpuinfo = (dir + "/cpuinfo");
    vk_rmv_cpuinfo_path = cpuinfo.c_str();
  }
  void TearDown() override {
    // Restored first, since the pointer set by SetUp() dies with the fixture's string.
    vk_rmv_cpuinfo_path = "/proc/cpuinfo";
    vk_memory_trace_finish(dev.get());
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // An ASSERT here returns from this helper only. The calling test goes on, though it is marked as
  // failed.
  void write_file(const std::string &name, const char *text) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }

  vk_memory_trace_state *state() { return &dev->memory_trace_data; }

  // Appends a token at `us` microseconds.
  void token_at(uint64_t us, vk_rmv_token_type type, const void *payload) {
    // The token just emitted is the last one in the array, so its timestamp can be overwritten
    // with a chosen one. Timestamps are in nanoseconds: 10 us becomes 10123. The same 123 ns is
    // added to each token, so differences between tokens stay whole microseconds.
    vk_rmv_emit_token(state(), type, payload);
    util_dynarray_top_ptr(&state()->tokens, vk_rmv_token)->timestamp = us * 1000 + 123;
  }

  // Writing refuses a path that already exists, so a test that captures twice must pass a second
  // name. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  rmv::Capture capture(const char *name = "c.rmv") {
    const std::string path = dir + "/" + name;
    EXPECT_EQ(vk_rmv_write_capture(state(), path.c_str()), 0);
    const std::vector<uint8_t> bytes = rmv::read_file(path);
    rmv::Capture c;
    EXPECT_TRUE(rmv::read(bytes.data(), bytes.size(), &c)) << c.error;
    size = bytes.size();
    return c;
  }

  std::string dir, cpuinfo;
  std::unique_ptr<vk_device> dev;
  // Length in bytes of the file written by the latest capture().
  size_t size = 0;
};

TEST_F(VkRmv, EmptyLogAndTheFixedChunks) {
  const rmv::Capture c = capture();
  EXPECT_EQ(c.chunk_offset, 56u);
  ASSERT_EQ(c.chunks.size(), 6u);
  const uint32_t types[] = {2, 4, 4, 4, 7, 3};
  // Sizes include the 16-byte chunk header. The last one, 44, leaves a payload of 28 bytes, just
  // the head that the reader skips before the tokens, so an empty log yields no tokens.
  const int32_t sizes[] = {112, 40, 40, 40, 188, 44};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(c.chunks[i].type, types[i]);
    EXPECT_EQ(c.chunks[i].size, sizes[i]);
  }
  EXPECT_EQ(size, 56u + 112 + 3 * 40 + 188 + 44);
  EXPECT_TRUE(c.tokens.empty());
  // System information from the fixture: 4 x 1800 MHz over 4 siblings.
  const auto &sys = c.chunks[0].payload;
  // The value keeps the newline of its cpuinfo line. The second string starts at a fixed offset of
  // 16, whatever the length of the first.
  EXPECT_STREQ(reinterpret_cast<const char *>(sys.data()), "GenuineTest\n");
  EXPECT_STREQ(reinterpret_cast<const char *>(sys.data() + 16), "Test CPU @ 1.8GHz\n");
  EXPECT_EQ(rmv::u32_at(sys, 72), 1000000u);
  EXPECT_EQ(rmv::u32_at(sys, 80), 1800u);
  EXPECT_EQ(rmv::u32_at(sys, 84), 4u);
  EXPECT_EQ(rmv::u32_at(sys, 88), 2u);
  // Segment 0 carries the GPU range; the others are zero.
  EXPECT_EQ(rmv::u64_at(c.chunks[1].payload, 0), 0x100000000ull);
  EXPECT_EQ(rmv::u64_at(c.chunks[1].payload, 8), 0x100000000ull);
  EXPECT_EQ(rmv::u64_at(c.chunks[2].payload, 8), 0u);
  // Offset 16 of a segment payload holds the segment's index: this is the third segment chunk,
  // hence 2.
  EXPECT_EQ(rmv::u32_at(c.chunks[3].payload, 16), 2u);
  const auto &adapter = c.chunks[4].payload;
  EXPECT_STREQ(reinterpret_cast<const char *>(adapter.data()), "Test GPU (0x43050a01)");
  EXPECT_EQ(rmv::u32_at(adapter, 128), 0xffffffffu);
  EXPECT_EQ(rmv::u32_at(adapter, 148), 10u);
  EXPECT_EQ(rmv::u32_at(adapter, 160), 953u);
  EXPECT_EQ(rmv::u32_at(adapter, 168), 1u);
  EXPECT_EQ(c.chunks[5].major, 1u);
  EXPECT_EQ(c.chunks[5].minor, 6u);
  EXPECT_EQ(rmv::u64_at(c.chunks[5].payload, 0), uint64_t(getpid()));
  EXPECT_EQ(rmv::u32_at(c.chunks[5].payload, 24), 1000000u);

  // Without the file the defaults stay.
  vk_rmv_cpuinfo_path = "/nonexistent/cpuinfo";
  // The path is read again for each capture, so changing the global between two captures of one
  // log is enough.
  const rmv::Capture d = capture("d.rmv");
  EXPECT_STREQ(reinterpret_cast<const char *>(d.chunks[0].payload.data()), "Unknown");
  EXPECT_EQ(rmv::u32_at(d.chunks[0].payload, 80), 0u);
}

// Deltas count units of 32 us and a token header has 4 bits for them, so 15 is the largest it can
// hold. The gaps here sit on both sides of that limit.
TEST_F(VkRmv, DeltasSortingAndLongGaps) {
  const vk_rmv_misc_token m = {VK_RMV_MISC_EVENT_TYPE_PRESENT};
  // Logged out of order: the capture sorts by time.
  token_at(1511, VK_RMV_TOKEN_TYPE_MISC, &m);
  token_at(1000, VK_RMV_TOKEN_TYPE_MISC, &m);
  token_at(2023, VK_RMV_TOKEN_TYPE_MISC, &m);
  token_at(2063, VK_RMV_TOKEN_TYPE_MISC, &m);
  token_at(2103, VK_RMV_TOKEN_TYPE_MISC, &m);
  const rmv::Capture c = capture();
  ASSERT_EQ(c.tokens.size(), 5u);
  EXPECT_EQ(c.tokens[0].delta, 0u);
  // 511 / 32 is 15 with 31 us left over, the longest gap that still fits the header.
  EXPECT_EQ(c.tokens[1].delta, 15u); // 511 us
  EXPECT_FALSE(c.tokens[1].after_long_delta);
  EXPECT_EQ(c.tokens[2].delta, 0u); // 512 us: a time-delta token of 16 first
  EXPECT_TRUE(c.tokens[2].after_long_delta);
  EXPECT_EQ(c.tokens[2].us - c.tokens[1].us, 512u);
  // Each delta is measured from the previous token's own time and the remainder is dropped: 40 /
  // 32 gives 1 both times. If remainders were carried, the 31 us lost at the 511 us gap would make
  // this one 71 / 32, which is 2.
  EXPECT_EQ(c.tokens[3].delta, 1u); // 40 us, then 40 us again
  EXPECT_EQ(c.tokens[4].delta, 1u);
  for (const rmv::Token &t : c.tokens) {
    EXPECT_EQ(t.code, 5u);
    EXPECT_EQ(t.bytes, std::vector<uint8_t>{3});
  }
  // A second capture holds the first's tokens and the newer ones.
  token_at(3000, VK_RMV_TOKEN_TYPE_MISC, &m);
  EXPECT_EQ(capture("second.rmv").tokens.size(), 6u);
}

TEST_F(VkRmv, TokenFields) {
  // Comes from the heap and is not freed in this test; the same goes for the pool size array
  // below.
  char *name = strdup("abc");
  const vk_rmv_userdata_token u = {name, 7};
  token_at(10, VK_RMV_TOKEN_TYPE_USERDATA, &u);
  const vk_rmv_page_table_update_token p = {0x100000000ull, 0x100000000ull, 2, 4096, 0, false, 1};
  token_at(11, VK_RMV_TOKEN_TYPE_PAGE_TABLE_UPDATE, &p);
  const vk_rmv_virtual_allocate_token a = {2, 0, 0, 0x100000000ull, 4};
  token_at(12, VK_RMV_TOKEN_TYPE_VIRTUAL_ALLOCATE, &a);
  const vk_rmv_resource_bind_token b = {0x123456789000ull, 0x2000, false, 9};
  token_at(13, VK_RMV_TOKEN_TYPE_RESOURCE_BIND, &b);
  vk_rmv_resource_create_token pool = {};
  pool.resource_id = 9;
  pool.type = VK_RMV_RESOURCE_TYPE_DESCRIPTOR_POOL;
  auto *sizes = static_cast<vk_rmv_descriptor_pool_size *>(malloc(3 * sizeof(vk_rmv_descriptor_pool_size)));
  sizes[0] = {6, 70000};        // uniform buffer, count saturates
  sizes[1] = {1000351000, 4};   // not a counted type
  sizes[2] = {1000150000, 2};   // acceleration structure
  pool.descriptor_pool = {100000, 3, sizes};
  token_at(14, VK_RMV_TOKEN_TYPE_RESOURCE_CREATE, &pool);
  vk_rmv_resource_create_token image = {};
  image.resource_id = 5;
  image.type = VK_RMV_RESOURCE_TYPE_IMAGE;
  image.image = {0x10, 0x17, 1, 64, 32, 1, 37, 3, 6, 0, 2, 2, 12, 0, 12, 0x4000, {}, true};
  token_at(15, VK_RMV_TOKEN_TYPE_RESOURCE_CREATE, &image);
  const vk_rmv_resource_destroy_token d = {5};
  token_at(16, VK_RMV_TOKEN_TYPE_RESOURCE_DESTROY, &d);

  const rmv::Capture c = capture();
  ASSERT_EQ(c.tokens.size(), 7u);
  EXPECT_EQ(c.tokens[0].code, 4u);
  // The first three bytes are a little-endian field whose upper 20 bits give the length: 0x80 >> 4
  // is 8, made of "abc" with its terminator (4) and the 32-bit id 7 (4). With the field itself
  // that is 11 bytes, as token_size() computes.
  const std::vector<uint8_t> user = {0x80, 0, 0, 'a', 'b', 'c', 0, 7, 0, 0, 0};
  EXPECT_EQ(c.tokens[0].bytes, user);

  const auto &pt = c.tokens[1].bytes;
  EXPECT_EQ(c.tokens[1].code, 3u);
  // Addresses are stored as 4096-byte page numbers in 36 bits: 0x100000000 >> 12 is 0x100000.
  EXPECT_EQ(rmv::bits(pt, 0, 35), 0x100000u);
  EXPECT_EQ(rmv::bits(pt, 36, 71), 0x100000u);
  EXPECT_EQ(rmv::bits(pt, 72, 91), 2u);
  EXPECT_EQ(rmv::bits(pt, 92, 94), 1u);
  EXPECT_EQ(rmv::bits(pt, 95, 95), 0u);
  EXPECT_EQ(rmv::bits(pt, 128, 129), 1u);
  EXPECT_EQ(rmv::bits(pt, 130, 130), 1u);

  const auto &va = c.tokens[2].bytes;
  // The token's leading 2 is stored as 1, one less. The address that follows is kept in full over
  // 48 bits, not as a page number as in the page-table token.
  EXPECT_EQ(rmv::bits(va, 0, 24), 1u);
  EXPECT_EQ(rmv::bits(va, 26, 73), 0x100000000ull);
  EXPECT_EQ(rmv::bits(va, 82, 82), 1u);

  const auto &bind = c.tokens[3].bytes;
  EXPECT_EQ(rmv::bits(bind, 0, 47), 0x123456789000ull);
  EXPECT_EQ(rmv::bits(bind, 48, 91), 0x2000u);
  EXPECT_EQ(rmv::bits(bind, 96, 127), 9u);

  const auto &dp = c.tokens[4].bytes;
  // Of the three pool sizes only two are written: 6 common bytes, 3 bytes of pool head and 4 bytes
  // for each size kept. The count in dp[8] must match, since the reader derives the token's length
  // from it.
  ASSERT_EQ(dp.size(), 6u + 3 + 8);
  EXPECT_EQ(dp[5], 14u);
  // The 100000 given for the pool is clamped to the 16-bit maximum instead of wrapping to 34464.
  EXPECT_EQ(dp[6] | dp[7] << 8, 65535);
  EXPECT_EQ(dp[8], 2u);
  // Each entry packs a type code in the low 16 bits and the count in the high 16; here 70000 has
  // become 65535.
  EXPECT_EQ(rmv::u32_at(dp, 9), 9u | 65535u << 16);
  EXPECT_EQ(rmv::u32_at(dp, 13), 15u | 2u << 16);

  // The 6 bytes common to resource-create tokens are cut off, so the bit numbers below count from
  // the start of the image part.
  std::vector<uint8_t> img(c.tokens[5].bytes.begin() + 6, c.tokens[5].bytes.end());
  ASSERT_EQ(img.size(), 39u);
  EXPECT_EQ(rmv::bits(img, 5, 5), 1u);   // cube compatible
  EXPECT_EQ(rmv::bits(img, 20, 21), 1u); // sampled
  EXPECT_EQ(rmv::bits(img, 22, 23), 3u);
  // Extents are stored less one: 64 becomes 63 and, in the next field, 32 becomes 31.
  EXPECT_EQ(rmv::bits(img, 37, 50), 63u);
  EXPECT_EQ(rmv::bits(img, 51, 64), 31u);
  EXPECT_EQ(rmv::bits(img, 79, 81), 2u); // R from X
  EXPECT_EQ(rmv::bits(img, 88, 90), 5u); // A from W
  // Format 37 goes through the same mapping that the table test below checks, giving 32.
  EXPECT_EQ(rmv::bits(img, 91, 98), 32u);
  // The 3 is stored as it is, while the 6 after it is stored less one, as 5.
  EXPECT_EQ(rmv::bits(img, 99, 102), 3u);
  EXPECT_EQ(rmv::bits(img, 103, 113), 5u);
  EXPECT_EQ(rmv::bits(img, 114, 116), 2u);
  EXPECT_EQ(rmv::bits(img, 119, 119), 1u); // optimal tiling
  EXPECT_EQ(rmv::bits(img, 125, 129), 12u);
  EXPECT_EQ(rmv::bits(img, 131, 162), 0x4000u);
  EXPECT_EQ(rmv::bits(img, 291, 295), 12u);
  EXPECT_EQ(rmv::bits(img, 306, 306), 1u);

  EXPECT_EQ(c.tokens[6].code, 15u);
  EXPECT_EQ(rmv::u32_at(c.tokens[6].bytes, 0), 5u);
}

TEST(VkRmvTables, FormatCodesAndBitFields) {
  struct Case {
    uint32_t format, code;
  };
  // Formats 37 and 44 differ only in channel order and share code 32. Zero is the result for the
  // depth format 126 and for 1000066014, one past the last HDR ASTC format.
  const Case cases[] = {{37, 32}, {126, 0}, {9, 21}, {15, 20}, {44, 32}, {57, 38},
                        {128, 84}, {184, 136}, {1000066013, 150}, {1000066014, 0}};
  for (const Case &c : cases) EXPECT_EQ(vk_rmv_format_code(c.format), c.code) << c.format;
  uint64_t w[2] = {};
  rmt_file_write_bits(w, 0x3ff, 60, 69); // across a word boundary
  // Ten one bits start at bit 60: the low four fill the top of the first word and the other six
  // land at the bottom of the second.
  EXPECT_EQ(w[0], 0xfull << 60);
  EXPECT_EQ(w[1], 0x3fu);
}

// An existing file or link is left as it is; the failure is reported.
TEST_F(VkRmv, NeverReplacesAFile) {
  write_file("taken.rmv", "keep");
  const std::string target = dir + "/target";
  write_file("target", "keep too");
  // The link leads to an existing file, so a writer that followed it would overwrite the target.
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link.rmv").c_str()), 0);
  EXPECT_EQ(vk_rmv_write_capture(state(), (dir + "/taken.rmv").c_str()), -1);
  EXPECT_EQ(vk_rmv_write_capture(state(), (dir + "/link.rmv").c_str()), -1);
  EXPECT_EQ(vk_rmv_write_capture(state(), (dir + "/no/such/dir.rmv").c_str()), -1);
  struct stat st;
  ASSERT_EQ(stat((dir + "/taken.rmv").c_str(), &st), 0);
  // The sizes still match the original texts, "keep" with 4 bytes and "keep too" with 8, so
  // neither file was truncated or written to.
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  // A new one is the owner's alone.
  capture("fresh.rmv");
  ASSERT_EQ(stat((dir + "/fresh.rmv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VkRmv, ResourceIds) {
  // The _locked functions expect the caller to hold the token mutex, so the whole sequence runs
  // under one lock.
  futex_mutex_lock(&state()->token_mtx);
  EXPECT_EQ(vk_rmv_get_resource_id_locked(dev.get(), 0x1000), 1u);
  EXPECT_EQ(vk_rmv_get_resource_id_locked(dev.get(), 0x2000), 2u);
  EXPECT_EQ(vk_rmv_get_resource_id_locked(dev.get(), 0x1000), 1u);
  vk_rmv_destroy_resource_id_locked(dev.get(), 0x1000);
  EXPECT_EQ(vk_rmv_get_resource_id_locked(dev.get(), 0x1000), 3u); // never reused
  vk_rmv_destroy_resource_id_locked(dev.get(), 0x1000);
  vk_rmv_destroy_resource_id_locked(dev.get(), 0x2000);
  futex_mutex_unlock(&state()->token_mtx);
  // Zero is the unlocked state of the futex word, so this shows that the id functions left the
  // lock balanced.
  EXPECT_EQ(state()->token_mtx, 0u);
}

} // namespace

} // namespace rmv_test
