// Processor detection, big cores, cache-line walks and the xorshift128+ generator.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "util/cache_ops.h"
#include "util/rand_xor.h"
#include "util/u_cpu_detect.h"

namespace u_cpu_test {

namespace {

// Checks CPU detection, cache maintenance and the random generator against fixed values and
// against relations between fields. Detection runs once per process, so the dump test runs in a
// child that sets its variable first and then detects again. Big-core counting is pointed at a
// temporary directory tree, and the line walk reports addresses through a callback, so the
// expected results of both can be written down in advance.
TEST(CpuDetect, Caps) {
  const util_cpu_caps_t *caps = util_get_cpu_caps();
  EXPECT_GE(caps->nr_cpus, 1);
  EXPECT_GE(caps->max_cpus, caps->nr_cpus);
  // The mask width is max_cpus rounded up to whole 32-bit words: 8 CPUs give 32 and 33 give 64.
  // The strict upper bound rejects a spare word, such as 64 bits for 32 CPUs.
  EXPECT_EQ(caps->num_cpu_mask_bits % 32, 0u);
  EXPECT_GE(caps->num_cpu_mask_bits, caps->max_cpus);
  EXPECT_LT(caps->num_cpu_mask_bits, caps->max_cpus + 32u);
  EXPECT_EQ(caps->cacheline, 8u);
  EXPECT_EQ(caps->num_L3_caches, 1u);
  EXPECT_EQ(caps->max_vector_bits, 128u);
  EXPECT_EQ(caps->cpu_to_L3[0], 0xffff);
  EXPECT_EQ(caps->cpu_to_L3[UTIL_MAX_CPUS - 1], 0xffff);
#if defined(__aarch64__)
  EXPECT_TRUE(caps->has_neon);
#endif
  EXPECT_FALSE(caps->has_avx512f);
  EXPECT_EQ(util_get_cpu_caps(), caps);
}

TEST(CpuDetect, DumpListsEveryField) {
  child_result r = run_in_child([] {
    setenv("BORVEX_DUMP_CPU", "true", 1);
    // Detection runs once a process: an earlier test of this one may have
    // run it before the fork.
    _util_cpu_detect_once();
    return 0;
  });
  std::vector<std::string> lines;
  // Text counts as a line once a newline ends it, and the part before the equals sign is kept as
  // the field name. Adding or moving a field shifts the indices and the total below.
  for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(r.out.substr(pos, r.out.find(" = ", pos) - pos));
  ASSERT_EQ(lines.size(), 38u) << r.out;
  EXPECT_EQ(lines[0], "util_cpu_caps.nr_cpus");
  EXPECT_EQ(lines[1], "util_cpu_caps.x86_cpu_type");
  EXPECT_EQ(lines[2], "util_cpu_caps.cacheline");
  EXPECT_EQ(lines[3], "util_cpu_caps.has_sse");
  EXPECT_EQ(lines[19], "util_cpu_caps.has_lasx");
  EXPECT_EQ(lines[20], "util_cpu_caps.has_rv_fd");
  EXPECT_EQ(lines[21], "util_cpu_caps.has_rv_c");
  EXPECT_EQ(lines[35], "util_cpu_caps.has_clflushopt");
  EXPECT_EQ(lines[36], "util_cpu_caps.num_L3_caches");
  EXPECT_EQ(lines[37], "util_cpu_caps.num_cpu_mask_bits");
  EXPECT_NE(r.out.find("util_cpu_caps.cacheline = 8\n"), std::string::npos);
}

TEST(CpuDetect, BigCores) {
  // mkdtemp writes the final name into this array, so it must be writable and is copied into dir
  // only afterwards.
  char tmpl[] = "/tmp/ombrel_cpus_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto put = [&](unsigned cpu, const char *text) {
    std::string d = dir + "/cpu" + std::to_string(cpu);
    mkdir(d.c_str(), 0700);
    FILE *f = fopen((d + "/cpu_capacity").c_str(), "w");
    fputs(text, f);
    fclose(f);
  };
  put(0, "1024\n");
  put(1, "1024\n");
  put(2, "400\n");
  put(3, "512\n");
  // 512 counts as big and 400 does not, so the cut-off lies between them; 512 is exactly half of
  // the largest capacity.
  EXPECT_EQ(util_count_big_cores(dir.c_str(), 4), 3u);
  EXPECT_EQ(util_count_big_cores(dir.c_str(), 3), 2u);
  // cpu4 has no capacity file: no big-core information at all.
  EXPECT_EQ(util_count_big_cores(dir.c_str(), 5), 0u);
  put(4, "fast\n");
  EXPECT_EQ(util_count_big_cores(dir.c_str(), 5), 0u);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

void record_line(const void *line, void *data) {
  static_cast<std::vector<uintptr_t> *>(data)->push_back((uintptr_t)line);
}

TEST(CacheOps, WalkCoversEveryOverlappingLine) {
  // The alignment makes buf start on a line boundary, so expected lines can be written as offsets
  // from base.
  alignas(64) static char buf[512];
  uintptr_t base = (uintptr_t)buf;
  struct {
    size_t offset, size;
    std::vector<uintptr_t> lines;
  } cases[] = {
      {10, 100, {0, 64}},      // starts inside a line, ends inside the next
      {0, 64, {0}},            // exactly one line
      {0, 65, {0, 64}},        // one byte into the next
      {63, 2, {0, 64}},        // straddles a boundary
      {128, 1, {128}},
      {5, 0, {}},              // nothing, not even the barrier
  };
  for (const auto &c : cases) {
    std::vector<uintptr_t> seen;
    // The line size is passed as 64 rather than taken from the host, which keeps the table valid
    // on every machine.
    size_t n = util_cache_walk_range(buf + c.offset, c.size, 64, record_line, &seen);
    std::vector<uintptr_t> expected;
    for (uintptr_t l : c.lines) expected.push_back(base + l);
    EXPECT_EQ(seen, expected) << c.offset << "+" << c.size;
    EXPECT_EQ(n, expected.size());
  }

  uint32_t granule = util_cache_granularity();
  EXPECT_GE(granule, 4u);
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32.
  EXPECT_EQ(granule & (granule - 1), 0u);
  // The real maintenance on ordinary memory keeps its contents.
  for (size_t i = 0; i < sizeof(buf); i++) buf[i] = (char)i;
  // Bytes 3 to 302 begin and end inside a line, so neighbouring bytes share the affected lines.
  // The final loop therefore checks the whole buffer.
  util_flush_range(buf + 3, 300);
  util_flush_inval_range(buf + 3, 300);
  util_flush_range(buf, 0);
  for (size_t i = 0; i < sizeof(buf); i++) ASSERT_EQ(buf[i], (char)i);
}

TEST(RandXor, FixedAndRandomSeeds) {
  uint64_t s[2];
  s_rand_xorshift128plus(s, false);
  EXPECT_EQ(s[0], 0x3bffb83978e24f88u);
  EXPECT_EQ(s[1], 0x9238d5d56c71cd35u);
  // Successive draws from the same state give different values, so these two calls must stay in
  // this order.
  EXPECT_EQ(rand_xorshift128plus(s), 0x4423a98af6297121u);
  EXPECT_EQ(rand_xorshift128plus(s), 0x7ed649edf1fed266u);

  uint64_t a[2], b[2];
  s_rand_xorshift128plus(a, true);
  s_rand_xorshift128plus(b, true);
  EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
}

} // namespace

} // namespace u_cpu_test
