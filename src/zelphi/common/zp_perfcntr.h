// Performance counters: per-generation group tables, the per-device
// reservation state that performance queries and the autotuner share, and
// the A7XX derived counters.
#pragma once

#include <cstdint>
#include <cstring>

#include "util/simple_mtx.h"
#include "zelphi/common/zp_dev_info.h"

struct hash_table;

// Counter k of a group: its countable's selector goes into every select
// register, the 64-bit value sits at the low and high registers.
struct zp_perfcntr_counter {
  uint32_t select_reg;
  uint32_t select_reg2; // 0: none
  uint32_t select_reg3; // 0: none
  uint32_t counter_reg_lo;
  uint32_t counter_reg_hi;
  uint32_t reserved[2];
};

struct zp_perfcntr_countable {
  const char *name;
  uint32_t selector; // the countable's position in its group
  uint8_t reserved[4];
};

struct zp_perfcntr_group {
  const char *name;
  uint32_t pipe;
  uint32_t num_counters;
  const zp_perfcntr_counter *counters;
  uint32_t num_countables;
  const zp_perfcntr_countable *countables;
};

struct zp_perfcntr_state {
  futex_mutex lock;
  zp_dev_id dev_id;
  uint32_t num_groups;
  const zp_perfcntr_group *groups;
  uint32_t *reserved_masks; // per group: bit k while counter k is reserved
  hash_table *reservations; // counter address -> zp_perfcntr_reservation
};

struct zp_perfcntr_reservation {
  uint32_t group;
  uint32_t counter;
  int32_t countable; // -1: reserved without a countable, never shared
  uint32_t refcount;
};

// The group table of the device's generation, or null and 0 without one.
const zp_perfcntr_group *zp_perfcntrs(const zp_dev_id *id, uint32_t *count);

zp_perfcntr_state *zp_perfcntr_state_alloc(const zp_dev_id *id, int unused);
void zp_perfcntr_state_free(zp_perfcntr_state *state);
// A free counter of `group` (a row of the state's table), shared with an
// earlier reservation of the same countable; null when the group is full.
const zp_perfcntr_counter *zp_perfcntr_reserve(zp_perfcntr_state *state, const zp_perfcntr_group *group,
                                               const zp_perfcntr_countable *countable);
void zp_perfcntr_release(zp_perfcntr_state *state, const zp_perfcntr_counter *counter);

// Derived counters (A7XX).
struct zp_derivation_context {
  uint32_t k1; // twice the core count
  uint32_t k2; // 128
};

typedef uint64_t (*zp_derive_fn)(const zp_derivation_context *ctx, const uint64_t *values);

struct zp_derived_counter {
  const char *name;
  const char *description;
  const char *category;
  uint32_t type; // 0 uint64, 3 float64 bits, 4 float32 bits in the low word
  uint32_t num_perfcntrs;
  uint8_t perfcntrs[8]; // into a7xx_derived_counter_perfcntrs
  zp_derive_fn derive;
};

struct zp_derived_counter_countable {
  const char *group;
  const char *countable;
};

struct zp_derived_counter_collection {
  uint32_t num_counters;
  const zp_derived_counter *counters[64];
  uint8_t needs_always_count;
  uint32_t num_enabled_perfcntrs;
  struct {
    const zp_perfcntr_counter *counter;
    uint32_t countable;
  } enabled_perfcntrs[128];
  uint8_t enabled_perfcntrs_map[128]; // by countable index: enabled number, 0xff when unused
  zp_derivation_context derivation_context;
};

const zp_derived_counter *const *zp_derived_counters(const zp_dev_id *id, uint32_t *count);
void zp_reserve_derived_counter_collection(zp_perfcntr_state *state, zp_derived_counter_collection *collection);

inline uint64_t zp_derived_bits(double v) {
  uint64_t bits;
  memcpy(&bits, &v, 8);
  return bits;
}
inline uint64_t zp_derived_bits(float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  return bits;
}

extern const zp_perfcntr_group a6xx_perfcntr_groups[15];
extern const zp_perfcntr_group a7xx_perfcntr_groups[28];
extern const zp_perfcntr_group a8xx_perfcntr_groups[28];
extern const zp_derived_counter_countable a7xx_derived_counter_perfcntrs[69];
extern const zp_derived_counter *const a7xx_derived_counters[54];
