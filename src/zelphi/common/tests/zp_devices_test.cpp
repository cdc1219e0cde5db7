/*
 * Checks how a device id is resolved to a row of the device tables, what selected rows contain,
 * and how the ZP_DEV_FEATURES variable changes the result. Lookups go through zp_dev_info_raw,
 * which yields a pointer into zp_dev_records, or through zp_dev_info_get, which yields a copy that
 * overrides may alter. The record numbers used here are positions in that array, so inserting or
 * reordering records means updating them. The UUID test needs the b3sum program on the path and a
 * writable temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "zelphi/common/zp_dev_info.h"

namespace zp_devices_test {

namespace {

// Subtracting the array start turns the returned pointer into its index, which works only because
// the lookup points into zp_dev_records and not at a copy.
int record_index(const zp_dev_info *info) { return info ? int(info - zp_dev_records) : -1; }

struct MatchCase {
  uint32_t gpu_id;
  uint64_t chip_id;
  int record;        // -1: no match
  const char *name;  // expected row name, or null
};

// Matching: GPU ids first when both sides have one, then exact chip ids, the
// patch wildcard (row patch 0xff) and the fuse wildcard (row fuse bits all ones).
const MatchCase match_cases[] = {
    {740, 0x12345678, 26, "ZP740"},                  // GPU id wins over an unlisted chip id
    {640, 0, 12, "ZP640"},
    {0, 0x6040001, 12, "ZP640"},                     // patch wildcard of 0x60400ff
    {0, 0x60401, -1, nullptr},                       // bits 31..8 differ from the row's
    {0, 0x43050a01, 26, "ZP740"},                    // exact
    {0, 0x0000000643050a01, 26, "ZP740"},            // fuse wildcard of 0xffff43050a01
    {0, 0x0000123443050a01, 26, "ZP740"},            // any fuse bits
    {0, 0x1234000043050a01, -1, nullptr},            // bits above the fuse field take part
    {0, 0x44050001, 32, "Adreno (TM) 830"},
    {0, 0xffff44050000, 32, "Adreno (TM) 830"},
    {0, 0x44050000, 32, "Adreno (TM) 830"},          // fuse wildcard
    {0, 0x7030002, 23, "ZP725"},
    {0, 0x43051401, 29, "ZP750"},
    {0, 0xffff44070041, 37, "Adreno (TM) X2-90"},
    {0, 0, -1, nullptr},                             // nothing to match on
    {999, 0, -1, nullptr},
};

TEST(ZpDevices, RowMatching) {
  for (const MatchCase &c : match_cases) {
    // The middle member stays 0 throughout, so that only the GPU id and the chip id decide the
    // match.
    zp_dev_id id = {c.gpu_id, 0, c.chip_id};
    SCOPED_TRACE(testing::Message() << "gpu " << c.gpu_id << " chip 0x" << std::hex << c.chip_id);
    EXPECT_EQ(record_index(zp_dev_info_raw(&id)), c.record);
    const char *name = zp_dev_name(&id);
    if (c.name)
      EXPECT_STREQ(name, c.name);
    else
      EXPECT_EQ(name, nullptr);
  }
}

// Looks up each id row by its own id and marks the record it lands on. A record left unmarked is
// one that no row leads to, for example because an earlier wildcard row takes its ids.
TEST(ZpDevices, EveryRecordIsReachable) {
  bool reached[ZP_DEV_NUM_RECORDS] = {};
  for (const zp_dev_rec &rec : zp_dev_recs) {
    int r = record_index(zp_dev_info_raw(&rec.id));
    // This has to stop the test, not just report, because a result of -1 would index in front of
    // the array on the next line.
    ASSERT_GE(r, 0) << rec.name;
    reached[r] = true;
  }
  for (int r = 0; r < ZP_DEV_NUM_RECORDS; r++) EXPECT_TRUE(reached[r]) << "record " << r;
}

TEST(ZpDevices, NoMatchGivesZeroRecord) {
  zp_dev_id none = {0, 0, 0};
  zp_dev_info info = zp_dev_info_get(&none);
  zp_dev_info zero;
  // The comparison covers the whole struct, padding included, so the reference is cleared with
  // memset, which sets the padding bytes too.
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&info, &zero, sizeof(info)), 0);
}

TEST(ZpDevices, RecordValues) {
  const zp_dev_info &a640 = zp_dev_records[12], &a702 = zp_dev_records[19], &r29 = zp_dev_records[29],
                    &r34 = zp_dev_records[34], &r37 = zp_dev_records[37];
  EXPECT_EQ(a640.chip, 6);
  EXPECT_EQ(a640.fibers_per_sp, 8192u);
  EXPECT_EQ(a640.reg_size_vec4, 96u);
  EXPECT_EQ(a640.instr_cache_size, 64u);
  EXPECT_TRUE(a640.supports_multiview_mask);
  EXPECT_FALSE(a640.tess_use_shared);
  EXPECT_EQ(a702.threadsize_base, 16u);
  EXPECT_EQ(a702.wave_granularity, 1u);
  EXPECT_TRUE(a702.is_a702);
  EXPECT_TRUE(a702.storage_16bit);
  EXPECT_EQ(a702.prim_alloc_threshold, 1u);
  EXPECT_EQ(r29.chip, 7);
  EXPECT_TRUE(r29.has_rt_workaround);
  EXPECT_EQ(r29.max_draw_states, 64u);
  EXPECT_EQ(r29.static_regs[9].reg, 0x9804u);
  EXPECT_EQ(r29.static_regs[9].value, 0x3f1fu);
  // Entry 36 still names a register and entry 37 reads 0, which pins where this record's list
  // stops.
  EXPECT_EQ(r29.static_regs[36].reg, 0xe12u);
  EXPECT_EQ(r29.static_regs[37].reg, 0u);
  EXPECT_EQ(r34.reg_size_vec4, 128u);
  EXPECT_EQ(r34.sysmem_vpc_bv_pos_buf_size, 0x6000u);
  EXPECT_EQ(r34.gmem_size, 0x200000u);
  EXPECT_EQ(r37.a8xx_unit_count, 4u);
  // Exact comparison is fine here: 127.5 has an exact binary representation.
  EXPECT_EQ(r37.line_width_max, 127.5f);
  EXPECT_EQ(zp_dev_records[6].line_width_max, 1.0f);
  // Per-record differences inside the shared A7XX list.
  EXPECT_EQ(zp_dev_records[25].static_regs[0].value, 0x0u);
  EXPECT_EQ(zp_dev_records[26].static_regs[0].value, 0x40004u);
  EXPECT_EQ(zp_dev_records[27].static_regs[2].value, 0x700u);
  EXPECT_EQ(zp_dev_records[11].reg_values[1], 0x5100000u);
}

// b3sum (an independent BLAKE3) over the bytes each UUID is defined over.
std::string b3sum_hex(const std::string &bytes) {
  std::string path = testing::TempDir() + "/uuid_input.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  std::string cmd = "b3sum --no-names " + path;
  FILE *p = popen(cmd.c_str(), "r");
  // An empty string cannot equal 32 hex digits, so a failure to run the tool shows up as a failed
  // comparison.
  if (!p) return {};
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  // BLAKE3 prints 64 hex digits by default; the first 32 are the 16 bytes that a UUID holds.
  return std::string(buf, n).substr(0, 32);
}

std::string hex(const uint8_t *b, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof(t), "%02x", b[i]);
    s += t;
  }
  return s;
}

TEST(ZpDevices, UuidsMatchB3sum) {
  uint8_t uuid[16];
  zp_dev_id id = {740, 0, 0x43050a01};
  zp_get_device_uuid(uuid, &id);
  std::string bytes = "zelphi";
  // The id as little-endian bytes: e4 02 is 0x2e4 = 740, then a zero word, then the chip id in
  // eight bytes. The explicit length is needed because the embedded zeros would otherwise end the
  // string early.
  bytes += std::string("\xe4\x02\x00\x00\x00\x00\x00\x00\x01\x0a\x05\x43\x00\x00\x00\x00", 16);
  EXPECT_EQ(hex(uuid, 16), b3sum_hex(bytes));

  zp_get_driver_uuid(uuid);
  EXPECT_EQ(hex(uuid, 16), b3sum_hex(zp_build_version_string()));
}

} // namespace

namespace {

// Sets a variable for the life of the object and then unsets it; an earlier value is not brought
// back. The name pointer is kept, so it must outlive the object.
struct ScopedEnv {
  ScopedEnv(const char *name, const char *value) : name(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name); }
  const char *name;
};

// The return value is built before env is destroyed, so the lookup still sees the variable. GPU id
// 740 selects record 26, the one the override tests compare with.
zp_dev_info a740_with(const char *features) {
  ScopedEnv env("ZP_DEV_FEATURES", features);
  zp_dev_id id = {740, 0, 0};
  return zp_dev_info_get(&id);
}

TEST(ZpDevFeatures, OverridesApplyToTheCopyOnly) {
  zp_dev_info info = a740_with("has_lrz_feedback=0:gmem_size=0x100000");
  EXPECT_FALSE(info.has_lrz_feedback);
  EXPECT_EQ(info.gmem_size, 0x100000u);
  // The table is shared by all lookups, so an override written into it would leak into later
  // tests.
  EXPECT_TRUE(zp_dev_records[26].has_lrz_feedback);
  EXPECT_EQ(zp_dev_records[26].gmem_size, 0u);
}

TEST(ZpDevFeatures, ValueForms) {
  EXPECT_EQ(a740_with("line_width_max=8").line_width_max, 8.0f);
  EXPECT_TRUE(a740_with("storage_8bit").storage_8bit);             // no value: unchanged
  EXPECT_FALSE(a740_with("storage_8bit=no").storage_8bit);
  EXPECT_TRUE(a740_with("storage_8bit=0:storage_8bit=1").storage_8bit); // later wins
  EXPECT_TRUE(a740_with("::has_sad=1::").has_sad);                 // empty tokens skipped
  EXPECT_EQ(a740_with("max_sets=012").max_sets, 10u);               // octal
}

TEST(ZpDevFeatures, BadEntriesAreSkipped) {
  // In order: an unknown name, an entry without a name, a field closed to overrides, and a valid
  // entry. The last one taking effect shows that parsing goes on past the bad ones.
  zp_dev_info info = a740_with("bogus=1:=3:ccu_control_bit2=1:max_sets=4");
  EXPECT_EQ(info.max_sets, 4u);
  EXPECT_FALSE(info.ccu_control_bit2); // not overridable
  zp_dev_info plain = a740_with("");
  EXPECT_EQ(plain.max_sets, 8u);
}

} // namespace

} // namespace zp_devices_test
