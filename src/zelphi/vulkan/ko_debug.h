// The driver's process-wide debug flags: KO_DEBUG at the first instance
// creation, and the run-time subset kept in step with KO_DEBUG_FILE.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/u_debug.h"

enum ko_debug_flags : uint64_t {
  KO_DEBUG_STARTUP = 1ull << 0,
  KO_DEBUG_PYR = 1ull << 1,
  KO_DEBUG_NOBIN = 1ull << 2,
  KO_DEBUG_SYSMEM = 1ull << 3,
  KO_DEBUG_FORCEBIN = 1ull << 4,
  KO_DEBUG_NOUBWC = 1ull << 5,
  KO_DEBUG_NOMULTIPOS = 1ull << 6,
  KO_DEBUG_NOLRZ = 1ull << 7,
  KO_DEBUG_PERFC = 1ull << 8,
  KO_DEBUG_FLUSHALL = 1ull << 9,
  KO_DEBUG_SYNCDRAW = 1ull << 10,
  KO_DEBUG_PUSH_CONSTS_PER_STAGE = 1ull << 11,
  KO_DEBUG_GMEM = 1ull << 12,
  KO_DEBUG_RAST_ORDER = 1ull << 13,
  KO_DEBUG_UNALIGNED_STORE = 1ull << 14,
  KO_DEBUG_LAYOUT = 1ull << 15,
  KO_DEBUG_LOG_SKIP_GMEM_OPS = 1ull << 16,
  KO_DEBUG_PERF = 1ull << 17,
  KO_DEBUG_NOLRZFC = 1ull << 18,
  KO_DEBUG_DYNAMIC = 1ull << 19,
  KO_DEBUG_BOS = 1ull << 20,
  KO_DEBUG_3D_LOAD = 1ull << 21,
  KO_DEBUG_FDM = 1ull << 22,
  KO_DEBUG_NOCONFORM = 1ull << 23,
  KO_DEBUG_RD = 1ull << 24,
  KO_DEBUG_HIPRIO = 1ull << 25,
  KO_DEBUG_NOCONCURRENTRESOLVES = 1ull << 26,
  KO_DEBUG_NOCONCURRENTUNRESOLVES = 1ull << 27,
  KO_DEBUG_DUMPAS = 1ull << 28,
  KO_DEBUG_NOBINMERGING = 1ull << 29,
  KO_DEBUG_PERFCRAW = 1ull << 30,
  KO_DEBUG_FDMOFFSET = 1ull << 31,
  KO_DEBUG_CHECK_CMD_BUFFER_STATUS = 1ull << 32,
  KO_DEBUG_COMM = 1ull << 33,
  KO_DEBUG_NOFDM = 1ull << 34,
  KO_DEBUG_NOCB = 1ull << 35,
  KO_DEBUG_FORCECB = 1ull << 36,
  KO_DEBUG_COMPUTEROUNDROBIN = 1ull << 37,
  KO_DEBUG_DECK_EMU = 1ull << 37,
};

// The flags that follow later changes of the debug file.
constexpr uint64_t KO_DEBUG_RUNTIME_MASK = 0x2c67f69eull;

struct ko_env_t {
  std::atomic<uint64_t> debug;  // effective flags
  uint64_t startup;             // KO_DEBUG plus the file's non-run-time flags at first read
};

extern ko_env_t ko_env;
extern const debug_control ko_debug_options[];

inline uint64_t ko_debug_get() { return ko_env.debug.load(std::memory_order_acquire); }
inline bool ko_debug(uint64_t flag) { return (ko_debug_get() & flag) != 0; }

// Reads the dump settings, then KO_DEBUG and KO_DEBUG_FILE once per process.
void ko_env_init(void);
// Sets flags in the effective word without losing a concurrent update.
void ko_env_set_flags(uint64_t flags);
// The names of the effective flags joined by '|', in a per-thread buffer.
const char *ko_env_debug_as_string(void);
