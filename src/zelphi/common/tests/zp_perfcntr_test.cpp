/*
 * Checks the performance counter tables of three GPU generations, the counters derived from them,
 * and the bookkeeping that hands hardware counters to users. A lookup by device id gives groups,
 * each with countables (events) and counters (the registers that count them). Derived counters
 * name their input events by index and compute one value from the raw readings. Reservations live
 * in a zp_perfcntr_state: each successful reserve needs its own release, and the state is freed
 * last. Several tests compare pointers, which holds because lookups return addresses inside the
 * tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/hash_table.h"
#include "zelphi/common/zp_perfcntr.h"

namespace zp_perfcntr_test {

namespace {

// The A8XX device is named by chip id, the others by GPU id, so both ways of matching are used.
// The A5XX device stands for a generation without tables.
const zp_dev_id a6xx_id = {640, 0, 0};
const zp_dev_id a7xx_id = {740, 0, 0};
const zp_dev_id a8xx_id = {0, 0, 0x44050001};
const zp_dev_id a5xx_id = {505, 0, 0};

// Returns null when no group has the name. Most callers use the result directly, so a renamed
// group ends their test in a null access unless an assertion comes first.
const zp_perfcntr_group *find_group(const zp_perfcntr_group *groups, uint32_t n, const char *name) {
  for (uint32_t i = 0; i < n; i++)
    if (!strcmp(groups[i].name, name)) return &groups[i];
  return nullptr;
}

const zp_perfcntr_countable *find_countable(const zp_perfcntr_group *g, const char *name) {
  for (uint32_t i = 0; i < g->num_countables; i++)
    if (!strcmp(g->countables[i].name, name)) return &g->countables[i];
  return nullptr;
}

// Percentages come back as float bits in the low half of a 64-bit value, so the high half must be
// zero. Copying the bytes reinterprets them without breaking aliasing rules.
float low_float(uint64_t bits) {
  EXPECT_EQ(bits >> 32, 0u);
  float f;
  uint32_t lo = uint32_t(bits);
  memcpy(&f, &lo, 4);
  return f;
}

// Here the result fills all 64 bits, so there is no unused half to check.
double as_double(uint64_t bits) {
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// Searches the A7XX list only. An unknown name gives null, which the callers do not test for.
const zp_derived_counter *derived(const char *name) {
  uint32_t n;
  const zp_derived_counter *const *list = zp_derived_counters(&a7xx_id, &n);
  for (uint32_t i = 0; i < n; i++)
    if (!strcmp(list[i]->name, name)) return list[i];
  return nullptr;
}

} // namespace

struct GenTotals {
  const zp_dev_id *id;
  uint32_t groups, countables;
};

TEST(ZpPerfcntr, TablesPerGeneration) {
  const GenTotals totals[] = {{&a6xx_id, 15, 529}, {&a7xx_id, 28, 1565}, {&a8xx_id, 28, 2490}};
  for (const GenTotals &t : totals) {
    uint32_t n;
    const zp_perfcntr_group *groups = zp_perfcntrs(t.id, &n);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(n, t.groups);
    uint32_t total = 0;
    for (uint32_t g = 0; g < n; g++) {
      const zp_perfcntr_group &group = groups[g];
      total += group.num_countables;
      // A countable's position in the list is also its selector value, so an entry missing or out
      // of order shifts all that follow.
      for (uint32_t c = 0; c < group.num_countables; c++) EXPECT_EQ(group.countables[c].selector, c);
      // Counter k follows the register rule from counter 0.
      for (uint32_t k = 0; k < group.num_counters; k++) {
        const zp_perfcntr_counter &ctr = group.counters[k];
        EXPECT_EQ(ctr.select_reg, group.counters[0].select_reg + k);
        // Counters are 64 bits wide, a low and a high register side by side, so they advance by
        // two while the select registers advance by one. Counter 3 has its low half at base + 6
        // and its high half at base + 7.
        EXPECT_EQ(ctr.counter_reg_lo, group.counters[0].counter_reg_lo + 2 * k);
        EXPECT_EQ(ctr.counter_reg_hi, ctr.counter_reg_lo + 1);
        const uint32_t s2 = group.counters[0].select_reg2;
        // Zero means that the group has no second select register, and then no counter of it may
        // have one.
        EXPECT_EQ(ctr.select_reg2, s2 ? s2 + k : 0u);
      }
      // A BV_ group has its base group's list, on pipe 2 (BV_CP on 0).
      if (!strncmp(group.name, "BV_", 3)) {
        const zp_perfcntr_group *base = find_group(groups, n, group.name + 3);
        ASSERT_NE(base, nullptr) << group.name;
        // Compares addresses: the two groups must share one array, not hold equal copies.
        EXPECT_EQ(group.countables, base->countables);
        EXPECT_EQ(group.num_countables, base->num_countables);
        EXPECT_EQ(group.pipe, strcmp(group.name, "BV_CP") ? 2u : 0u);
      }
    }
    EXPECT_EQ(total, t.countables);
  }
  // Starts from a nonzero count so that the checks below prove the calls store 0 and do not merely
  // leave it alone.
  uint32_t n = 7;
  EXPECT_EQ(zp_perfcntrs(&a5xx_id, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zp_perfcntr_state_alloc(&a5xx_id, -1), nullptr);
  EXPECT_EQ(zp_derived_counters(&a6xx_id, &n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(ZpPerfcntr, ValuesTheTablesGive) {
  uint32_t n;
  const zp_perfcntr_group *a6 = zp_perfcntrs(&a6xx_id, &n);
  const zp_perfcntr_group *cp = find_group(a6, n, "CP");
  EXPECT_EQ(cp->num_counters, 13u);
  EXPECT_EQ(cp->counters[12].select_reg, 0x8d1u + 12);
  // Twelve counters of two registers each lie before counter 12, hence the offset of 24.
  EXPECT_EQ(cp->counters[12].counter_reg_lo, 0x402u + 24);
  EXPECT_STREQ(cp->countables[0].name, "PERF_CP_ALWAYS_COUNT");
  EXPECT_STREQ(cp->countables[49].name, "PERF_CP_SQE_INSTR_COUNTER");

  const zp_perfcntr_group *a8 = zp_perfcntrs(&a8xx_id, &n);
  const zp_perfcntr_group *vpc = find_group(a8, n, "BV_VPC");
  EXPECT_EQ(vpc->counters[5].select_reg, 0x9696u + 5);
  EXPECT_EQ(vpc->counters[5].select_reg2, 0x9756u + 5);
  EXPECT_EQ(vpc->counters[5].select_reg3, 0x9676u + 5);
  EXPECT_EQ(vpc->counters[5].counter_reg_lo, 0x348u + 10);
  // On A8XX every group starts with its never-counting event.
  for (uint32_t g = 0; g < n; g++) EXPECT_NE(strstr(a8[g].countables[0].name, "NEVER_COUNT"), nullptr) << a8[g].name;
  EXPECT_STREQ(find_group(a8, n, "CMP")->countables[0].name, "PERF_CMPDECMP_NEVER_COUNT");
  // The never-counting event takes selector 0 on this generation, which moves the always-counting
  // one to 1; on A6XX it is at 0, as checked above.
  EXPECT_EQ(find_countable(find_group(a8, n, "CP"), "PERF_CP_ALWAYS_COUNT")->selector, 1u);
}

TEST(ZpPerfcntr, DerivedCountersResolve) {
  uint32_t n;
  const zp_derived_counter *const *list = zp_derived_counters(&a7xx_id, &n);
  // Stops the test on a mismatch, because the fixed indices up to 53 below would otherwise read
  // past the list.
  ASSERT_EQ(n, 54u);
  EXPECT_STREQ(list[0]->name, "Clocks");
  EXPECT_STREQ(list[53]->name, "LRZ Tiles Killed");
  EXPECT_STREQ(list[53]->description, "");
  EXPECT_STREQ(list[51]->description, "Percentage of pixels killed by LRZ");
  uint32_t ng;
  const zp_perfcntr_group *groups = zp_perfcntrs(&a7xx_id, &ng);
  for (const zp_derived_counter_countable &row : a7xx_derived_counter_perfcntrs) {
    const zp_perfcntr_group *g = find_group(groups, ng, row.group);
    ASSERT_NE(g, nullptr) << row.group;
    EXPECT_NE(find_countable(g, row.countable), nullptr) << row.group << " " << row.countable;
  }
  // A derived counter refers to its inputs by index, and each index has to stay below 69.
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t j = 0; j < list[i]->num_perfcntrs; j++) EXPECT_LT(list[i]->perfcntrs[j], 69u);
}

TEST(ZpPerfcntr, DeriveArithmetic) {
  // The same k1 and k2 that DerivedCollections expects for this device.
  const zp_derivation_context ctx = {12, 128};
  {
    // 5 / 20 = 25 percent.
    const uint64_t v[] = {5, 20};
    EXPECT_EQ(low_float(derived("% Prims Clipped")->derive(&ctx, v)), 25.0f);
  }
  {
    // The plain ratio 10 / 40 would give 25; the expected result is twice that.
    const uint64_t v[] = {10, 40};
    EXPECT_EQ(low_float(derived("% Texture L2 Miss")->derive(&ctx, v)), 50.0f);
  }
  {
    // Less than one whole preemption.
    const uint64_t v[] = {1000, 1, 10};
    EXPECT_EQ(derived("Avg Preemption Delay")->derive(&ctx, v), 0u);
    // The value 4 stands for two preemptions, since half of it counts: 1000 / 10 / 2 = 50. With
    // the 1 above, half rounds down to none and the result is 0 instead of a division by zero.
    const uint64_t w[] = {1000, 4, 10};
    EXPECT_EQ(as_double(derived("Avg Preemption Delay")->derive(&ctx, w)), 50.0);
  }
  {
    // With no activity each counter must give all-zero bits. An unguarded 0 / 0 would give NaN,
    // whose bits are not zero.
    const uint64_t zero[8] = {};
    uint32_t n;
    const zp_derived_counter *const *list = zp_derived_counters(&a7xx_id, &n);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(list[i]->derive(&ctx, zero), 0u) << list[i]->name;
  }
  {
    // Shaders busy falls back to the texture pipes when SP reports nothing; K1 scales.
    const uint64_t v[] = {0, 6, 1};
    // 6 / (1 * 12) is one half, where 12 is k1.
    EXPECT_EQ(low_float(derived("% Shaders Busy")->derive(&ctx, v)), 50.0f);
    const uint64_t w[] = {7, 9};
    const uint64_t f[] = {1, 2, 3};
    // The last term is 3 / 2 in integer arithmetic, so the sum is 4 and the result 16.
    EXPECT_EQ(derived("Fragment Instructions")->derive(&ctx, f), (1u + 2 + 1) * 4);
    // 7 / 2 rounds down to 3.
    EXPECT_EQ(derived("Preemptions")->derive(&ctx, w), 3u);
  }
}

TEST(ZpPerfcntr, ReserveAndShare) {
  zp_perfcntr_state *state = zp_perfcntr_state_alloc(&a7xx_id, -1);
  ASSERT_NE(state, nullptr);
  const zp_perfcntr_group *vsc = find_group(state->groups, state->num_groups, "VSC");
  ASSERT_EQ(vsc->num_counters, 2u);
  const zp_perfcntr_countable *busy = &vsc->countables[0];
  // Named countables share; reservations without one never do.
  const zp_perfcntr_counter *a = zp_perfcntr_reserve(state, vsc, busy);
  const zp_perfcntr_counter *b = zp_perfcntr_reserve(state, vsc, busy);
  EXPECT_EQ(a, &vsc->counters[0]);
  EXPECT_EQ(a, b);
  const zp_perfcntr_counter *c = zp_perfcntr_reserve(state, vsc, nullptr);
  EXPECT_EQ(c, &vsc->counters[1]);
  // Both counters are taken, so an anonymous request fails with null, and so does the next one for
  // a different countable, which has nothing to share.
  EXPECT_EQ(zp_perfcntr_reserve(state, vsc, nullptr), nullptr);
  EXPECT_EQ(zp_perfcntr_reserve(state, vsc, &vsc->countables[1]), nullptr);
  // Unreserved or null counters change nothing.
  zp_perfcntr_release(state, nullptr);
  zp_perfcntr_release(state, &find_group(state->groups, state->num_groups, "CP")->counters[3]);
  // Three reservations but two entries: the table is keyed by counter, and sharing raises a count
  // in the existing entry.
  EXPECT_EQ(state->reservations->entry_count, 2u);
  zp_perfcntr_release(state, a);
  EXPECT_EQ(zp_perfcntr_reserve(state, vsc, nullptr), nullptr); // still held once
  zp_perfcntr_release(state, b);
  // Only now, after the second release, is counter 0 free again; counter 1 is still held by the
  // anonymous reservation.
  EXPECT_EQ(zp_perfcntr_reserve(state, vsc, nullptr), &vsc->counters[0]);
  // Two reservations are still open here, so freeing the state does not require that all have been
  // released.
  zp_perfcntr_state_free(state);
  zp_perfcntr_state_free(nullptr);
}

TEST(ZpPerfcntr, DerivedCollections) {
  zp_perfcntr_state *state = zp_perfcntr_state_alloc(&a7xx_id, -1);
  zp_derived_counter_collection one = {}, two = {};
  one.num_counters = 1;
  one.counters[0] = derived("% Time ALUs Working"); // SP busy, ALU working
  two.num_counters = 2;
  two.counters[0] = derived("% Time EFUs Working"); // SP busy, EFU working
  two.counters[1] = derived("Clocks");
  zp_reserve_derived_counter_collection(state, &one);
  zp_reserve_derived_counter_collection(state, &two);
  EXPECT_EQ(one.num_enabled_perfcntrs, 2u);
  EXPECT_FALSE(one.needs_always_count);
  EXPECT_TRUE(two.needs_always_count);
  EXPECT_EQ(two.num_enabled_perfcntrs, 3u);
  // The map goes from an input's index in the A7XX input list to its slot in enabled_perfcntrs;
  // 0xff marks an input that is not enabled. Index 24 is used only by the other collection.
  EXPECT_EQ(two.enabled_perfcntrs_map[0], 0u);  // always count first
  EXPECT_EQ(two.enabled_perfcntrs_map[23], 1u); // then SP busy, then EFU working
  EXPECT_EQ(two.enabled_perfcntrs_map[25], 2u);
  EXPECT_EQ(two.enabled_perfcntrs_map[24], 0xffu);
  // Both pools read SP busy cycles from one counter, held twice.
  const zp_perfcntr_counter *sp_busy = one.enabled_perfcntrs[one.enabled_perfcntrs_map[23]].counter;
  ASSERT_NE(sp_busy, nullptr);
  EXPECT_EQ(two.enabled_perfcntrs[1].counter, sp_busy);
  EXPECT_EQ(two.enabled_perfcntrs[1].countable, 0u);
  auto *rec = static_cast<zp_perfcntr_reservation *>(_zuna_hash_table_search(state->reservations, sp_busy)->data);
  EXPECT_EQ(rec->refcount, 2u);
  EXPECT_EQ(one.derivation_context.k1, 12u); // six cores
  EXPECT_EQ(one.derivation_context.k2, 128u);
  zp_perfcntr_state_free(state);

  // Other generations leave the collection untouched.
  for (const zp_dev_id *id : {&a6xx_id, &a8xx_id}) {
    zp_perfcntr_state *s = zp_perfcntr_state_alloc(id, -1);
    zp_derived_counter_collection c;
    // Filling the collection with a pattern makes a stray write visible, which a zeroed one could
    // hide if the write stored 0.
    memset(&c, 0x5a, sizeof(c));
    c.num_counters = 1;
    c.counters[0] = derived("Clocks");
    zp_derived_counter_collection before = c;
    zp_reserve_derived_counter_collection(s, &c);
    EXPECT_EQ(memcmp(&c, &before, sizeof(c)), 0);
    zp_perfcntr_state_free(s);
  }
}

TEST(ZpPerfcntr, ThreadsEndClean) {
  zp_perfcntr_state *state = zp_perfcntr_state_alloc(&a6xx_id, -1);
  const zp_perfcntr_group *sp = find_group(state->groups, state->num_groups, "SP");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // One request in three is anonymous and the rest pick among five countables. The offset by
        // thread number makes threads ask for different things at the same moment, mixing shared
        // and exclusive use.
        const zp_perfcntr_countable *c = (i + t) % 3 ? &sp->countables[(i + t) % 5] : nullptr;
        const zp_perfcntr_counter *ctr = zp_perfcntr_reserve(state, sp, c);
        // The reservation may be null when the group is full; release accepts that, so the loop
        // needs no check.
        zp_perfcntr_release(state, ctr);
      }
    });
  for (auto &th : threads) th.join();
  // Reads the state without its lock, which is fine only after the joins. Entries, masks and the
  // lock word must all be back at zero, or a reference was lost or left over.
  EXPECT_EQ(state->reservations->entry_count, 0u);
  for (uint32_t g = 0; g < state->num_groups; g++) EXPECT_EQ(state->reserved_masks[g], 0u);
  EXPECT_EQ(state->lock, 0u);
  zp_perfcntr_state_free(state);
}

} // namespace zp_perfcntr_test
