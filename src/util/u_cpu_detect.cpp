/*
 * Works out processor counts and features once and keeps them in one record for the whole process.
 * The first caller of util_get_cpu_caps runs the detection under a once flag, and later callers
 * get a pointer to the same record. Detection fills a local record from the affinity mask, the
 * system configuration and the capacity files, then copies it into the shared one as its last
 * step.
 */
#include "util/u_cpu_detect.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <threads.h>
#include <unistd.h>

#include <algorithm>

#include "util/u_debug.h"

namespace {

util_cpu_caps_t caps;
once_flag detect_once = ONCE_FLAG_INIT;

unsigned count_cpus(void) {
  // A 128-byte mask: the processors this process may run on.
  cpu_set_t set;
  unsigned n = 0;
  // 128 bytes cover 1024 processors. The call fails if the kernel's mask is larger; n then stays 0
  // and the online count is used, or 1 at the least.
  if (sched_getaffinity(0, 128, &set) == 0) n = (unsigned)CPU_COUNT_S(128, &set);
  if (n == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? (unsigned)online : 1;
  }
  return n;
}

void dump_caps(const util_cpu_caps_t &c) {
  printf("util_cpu_caps.nr_cpus = %u\n", c.nr_cpus);
  printf("util_cpu_caps.x86_cpu_type = %u\n", c.x86_cpu_type);
  printf("util_cpu_caps.cacheline = %u\n", c.cacheline);
  // Bit-fields cannot be reached through pointers, so the table copies each one beside its name. A
  // new flag is printed only once it is added here.
  const struct {
    const char *name;
    uint64_t value;
  } flags[] = {
      {"sse", c.has_sse},         {"sse2", c.has_sse2},         {"sse3", c.has_sse3},
      {"ssse3", c.has_ssse3},     {"sse4_1", c.has_sse4_1},     {"sse4_2", c.has_sse4_2},
      {"avx", c.has_avx},         {"avx2", c.has_avx2},         {"f16c", c.has_f16c},
      {"popcnt", c.has_popcnt},   {"altivec", c.has_altivec},   {"vsx", c.has_vsx},
      {"neon", c.has_neon},       {"msa", c.has_msa},           {"daz", c.has_daz},
      {"lsx", c.has_lsx},         {"lasx", c.has_lasx},         {"rv_fd", c.has_rv_fd},
      {"rv_c", c.has_rv_c},       {"rv_v", c.has_rv_v},         {"rv_zba", c.has_rv_zba},
      {"rv_zbb", c.has_rv_zbb},   {"rv_zbs", c.has_rv_zbs},     {"avx512f", c.has_avx512f},
      {"avx512dq", c.has_avx512dq}, {"avx512ifma", c.has_avx512ifma}, {"avx512pf", c.has_avx512pf},
      {"avx512er", c.has_avx512er}, {"avx512cd", c.has_avx512cd}, {"avx512bw", c.has_avx512bw},
      {"avx512vl", c.has_avx512vl}, {"avx512vbmi", c.has_avx512vbmi}, {"clflushopt", c.has_clflushopt},
  };
  for (const auto &f : flags) printf("util_cpu_caps.has_%s = %u\n", f.name, (unsigned)f.value);
  printf("util_cpu_caps.num_L3_caches = %u\n", c.num_L3_caches);
  printf("util_cpu_caps.num_cpu_mask_bits = %u\n", c.num_cpu_mask_bits);
}

} // namespace

// Needs two passes, as the threshold is known only after the last file is read. With capacities
// 1024, 1024, 400 and 400 the threshold is 512 and the result 2.
unsigned util_count_big_cores(const char *cpu_dir, unsigned count) {
  if (count == 0) return 0;
  unsigned capacity[UTIL_MAX_CPUS];
  count = std::min(count, (unsigned)UTIL_MAX_CPUS);
  unsigned largest = 0;
  for (unsigned i = 0; i < count; i++) {
    char path[256];
    snprintf(path, sizeof(path), "%s/cpu%u/cpu_capacity", cpu_dir, i);
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    int ok = fscanf(f, "%u", &capacity[i]);
    fclose(f);
    if (ok != 1) return 0;
    largest = std::max(largest, capacity[i]);
  }
  unsigned big = 0;
  for (unsigned i = 0; i < count; i++) big += capacity[i] >= largest / 2;
  return big;
}

void _util_cpu_detect_once(void) {
  util_cpu_caps_t c;
  memset(&c, 0, sizeof(c));
  unsigned nr = count_cpus();
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  unsigned max = std::max(nr, configured > 0 ? (unsigned)configured : 1u);
  c.nr_cpus = (uint16_t)std::min(nr, 0xffffu);
  c.max_cpus = (uint16_t)std::min(max, 0xffffu);
  // Rounds up to whole 32-bit words: 8 gives 32 and 33 gives 64.
  c.num_cpu_mask_bits = (c.max_cpus + 31) / 32 * 32;
#if defined(__aarch64__)
  c.has_neon = 1;
#endif
  c.cacheline = 8;
  c.num_L3_caches = 1;
  c.max_vector_bits = 128;
  memset(c.cpu_to_L3, 0xff, sizeof(c.cpu_to_L3));
  // Read for compatibility; there is nothing to override on this processor.
  (void)debug_get_option("BORVEX_OVERRIDE_CPU_CAPS", nullptr);
  // Takes max_cpus rather than nr_cpus because the files are numbered by processor: a process
  // limited to processors 4 and 5 has nr_cpus 2, which would read only cpu0 and cpu1.
  c.nr_big_cores = (uint16_t)util_count_big_cores("/sys/devices/system/cpu", c.max_cpus);
  if (debug_get_bool_option("BORVEX_DUMP_CPU", false)) dump_caps(c);
  caps = c;
}

void util_cpu_detect(void) { call_once(&detect_once, _util_cpu_detect_once); }

const struct util_cpu_caps_t *util_get_cpu_caps(void) {
  util_cpu_detect();
  return &caps;
}
