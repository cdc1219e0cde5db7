// Processor capabilities, processor counts and big cores, detected once.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define UTIL_MAX_CPUS 1024

struct util_cpu_caps_t {
  uint16_t nr_cpus;  // processors the process may run on, at least 1
  uint16_t max_cpus; // the larger of nr_cpus and the configured processors
  uint32_t x86_cpu_type;
  uint32_t cacheline;

  uint64_t has_sse : 1;
  uint64_t has_sse2 : 1;
  uint64_t has_sse3 : 1;
  uint64_t has_ssse3 : 1;
  uint64_t has_sse4_1 : 1;
  uint64_t has_sse4_2 : 1;
  uint64_t has_popcnt : 1;
  uint64_t has_avx : 1;
  uint64_t has_avx2 : 1;
  uint64_t has_f16c : 1;
  uint64_t reserved : 1;
  uint64_t has_altivec : 1;
  uint64_t has_vsx : 1;
  uint64_t has_daz : 1;
  uint64_t has_neon : 1;
  uint64_t has_msa : 1;
  uint64_t has_lsx : 1;
  uint64_t has_lasx : 1;
  uint64_t has_avx512f : 1;
  uint64_t has_avx512dq : 1;
  uint64_t has_avx512ifma : 1;
  uint64_t has_avx512pf : 1;
  uint64_t has_avx512er : 1;
  uint64_t has_avx512cd : 1;
  uint64_t has_avx512bw : 1;
  uint64_t has_avx512vl : 1;
  uint64_t has_avx512vbmi : 1;
  uint64_t has_clflushopt : 1;
  uint64_t has_rv_fd : 1;
  uint64_t has_rv_c : 1;
  uint64_t has_rv_v : 1;
  uint64_t has_rv_zba : 1;
  uint64_t has_rv_zbb : 1;
  uint64_t has_rv_zbs : 1;

  uint32_t num_L3_caches;
  uint32_t num_cpu_mask_bits; // max_cpus rounded up to a multiple of 32
  uint32_t max_vector_bits;
  uint16_t cpu_to_L3[UTIL_MAX_CPUS]; // all ones: no cache-domain information
  uint16_t nr_big_cores;
};

// Fills the record; run once through util_cpu_detect.
void _util_cpu_detect_once(void);
void util_cpu_detect(void);

// The detected record (detecting it first when needed).
const struct util_cpu_caps_t *util_get_cpu_caps(void);

// The number of processors below `count` whose capacity, read from
// "<cpu_dir>/cpu%u/cpu_capacity", is at least half the largest; 0 when any
// of the files cannot be read.
unsigned util_count_big_cores(const char *cpu_dir, unsigned count);
