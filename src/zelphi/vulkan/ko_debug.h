// The driver's process-wide debug flags (KO_DEBUG).
#pragma once

#include <cstdint>

enum ko_debug_flags : uint64_t {
  KO_DEBUG_STARTUP = 0x1,
  KO_DEBUG_NOCB = 0x800000000ull,
  KO_DEBUG_FORCECB = 0x1000000000ull,
};

struct ko_env_state {
  uint64_t debug;
  uint64_t startup_debug;
};

extern ko_env_state ko_env;

// Reads the flags once per process; later calls do nothing.
void ko_env_init(void);

static inline bool ko_debug(uint64_t flag) { return __atomic_load_n(&ko_env.debug, __ATOMIC_ACQUIRE) & flag; }
