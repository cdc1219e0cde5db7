/*
 * Applies a cache operation to each line of an address range and then issues one barrier. The line
 * size comes from a CPU register on AArch64 and from CPUID or sysconf elsewhere, and is kept in a
 * static after the first read. The public flush calls differ only in the per-line operation they
 * pass to flush.
 */
#include "util/cache_ops.h"

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Zero means not read yet in both slots, so a read function must never return 0.
uint32_t cached_granule;
uint32_t cached_dmin_line;

#if defined(__aarch64__)

uint64_t read_ctr_el0(void) {
  uint64_t ctr;
  __asm__ volatile("mrs %0, ctr_el0" : "=r"(ctr));
  return ctr;
}

// The register field is a power of two counted in 4-byte words: a field of 4 gives 4 << 4 = 64
// bytes.
uint32_t read_granule(void) { return 4u << ((read_ctr_el0() >> 24) & 0xf); }
uint32_t read_dmin_line(void) { return 4u << ((read_ctr_el0() >> 16) & 0xf); }

void clean_line(const void *p, void *) { __asm__ volatile("dc cvac, %0" ::"r"(p) : "memory"); }
void clean_inval_line(const void *p, void *) { __asm__ volatile("dc civac, %0" ::"r"(p) : "memory"); }
void full_barrier(void) { __asm__ volatile("dsb sy" ::: "memory"); }

#else

// The host's line size: the CLFLUSH line size from CPUID, else the L1 data
// cache line, else 64.
uint32_t host_line_size(void) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  // CPUID reports the CLFLUSH size in units of 8 bytes, so a field of 8 means 64.
  if (__get_cpuid(1, &a, &b, &c, &d) && ((b >> 8) & 0xff)) return ((b >> 8) & 0xff) * 8;
#endif
  long line = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
  return line > 0 ? (uint32_t)line : 64;
}

uint32_t read_granule(void) { return host_line_size(); }
uint32_t read_dmin_line(void) { return host_line_size(); }

#if defined(__x86_64__) || defined(__i386__)
// CLFLUSH writes back and invalidates; x86 has no clean-only form everywhere.
void clean_line(const void *p, void *) { _mm_clflush(p); }
void clean_inval_line(const void *p, void *) { _mm_clflush(p); }
void full_barrier(void) { _mm_mfence(); }
#else
void clean_line(const void *, void *) {}
void clean_inval_line(const void *, void *) {}
void full_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif

#endif

// Two threads may both read the register the first time; they store the
// same value.
uint32_t cached(uint32_t *slot, uint32_t (*read)(void)) {
  uint32_t v = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!v) {
    v = read();
    __atomic_store_n(slot, v, __ATOMIC_RELEASE);
  }
  return v;
}

void flush(void *addr, size_t size, void (*op)(const void *, void *)) {
  if (!size) return;
  util_cache_walk_range(addr, size, cached(&cached_dmin_line, read_dmin_line), op, nullptr);
  // One barrier after the whole walk is enough to wait for all its lines.
  full_barrier();
}

} // namespace

uint32_t util_cache_granularity(void) { return cached(&cached_granule, read_granule); }

size_t util_cache_walk_range(const void *addr, size_t size, uint32_t line_size,
                             void (*op)(const void *line, void *data), void *data) {
  // Without this test an empty range at address 100 would round down to 64 and still visit one
  // line.
  if (!size) return 0;
  // The mask needs a power-of-two line size. For address 100, size 60 and 64-byte lines the walk
  // covers 64 up to 160, calling op on 64 and 128 and returning 2.
  uintptr_t start = (uintptr_t)addr & ~(uintptr_t)(line_size - 1);
  uintptr_t end = (uintptr_t)addr + size;
  size_t lines = 0;
  for (uintptr_t p = start; p < end; p += line_size, lines++) op((const void *)p, data);
  return lines;
}

void util_flush_range(void *addr, size_t size) { flush(addr, size, clean_line); }

void util_flush_inval_range(void *addr, size_t size) { flush(addr, size, clean_inval_line); }
