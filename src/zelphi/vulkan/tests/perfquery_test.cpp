// Performance queries: the counters each generation offers in raw and
// derived mode, passes and counter assignment, the recorded pass blocks and
// read orders, derived values on the host, and creation failures that leave
// nothing reserved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ko_query_fixture.h"
#include "util/hash_table.h"

namespace perfquery_test {

namespace {

// Fixture over KoQuery that turns counter indices into performance pools and watches what they
// reserve. Indices come from descriptions() or index_of(), pools from perf_pool(), and
// reservations() shows how many hardware counters the device holds at that moment. Raw mode is a
// bit in the global ko_env, so it outlives a single call, and the tests that turn it on turn it
// off again at their end.
class KoPerf : public KoQuery {
protected:
  // Touches one flag and leaves the other debug flags alone. The cast to 64 bits comes before the
  // complement, so the mask keeps the flags in the upper half too.
  void raw(bool on) {
    if (on)
      ko_env_set_flags(KO_DEBUG_PERFCRAW);
    else
      ko_env.debug.fetch_and(~uint64_t(KO_DEBUG_PERFCRAW));
  }

  // Uses the two-call pattern: the first call gets the count, the second fills both arrays. The
  // position in the result is the counter index an application passes at pool creation, so the
  // order must not be changed. What counters held before is replaced.
  std::vector<VkPerformanceCounterDescriptionKHR> descriptions(std::vector<VkPerformanceCounterKHR> *counters) {
    uint32_t n = 0;
    EXPECT_EQ(ko_EnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR(pdev_handle, 0, &n, nullptr, nullptr),
              VK_SUCCESS);
    // Vulkan wants sType set in output structures before the call, so the vectors are filled with
    // initialised elements and not just resized.
    counters->assign(n, {VK_STRUCTURE_TYPE_PERFORMANCE_COUNTER_KHR});
    std::vector<VkPerformanceCounterDescriptionKHR> d(n, {VK_STRUCTURE_TYPE_PERFORMANCE_COUNTER_DESCRIPTION_KHR});
    EXPECT_EQ(ko_EnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR(pdev_handle, 0, &n, counters->data(),
                                                                               d.data()),
              VK_SUCCESS);
    return d;
  }

  // The application index of a countable of a group, by name.
  uint32_t index_of(const char *group, const char *name) {
    std::vector<VkPerformanceCounterKHR> c;
    auto d = descriptions(&c);
    for (uint32_t i = 0; i < d.size(); i++)
      if (!strcmp(d[i].category, group) && !strcmp(d[i].name, name)) return i;
    // A miss records a failure but does not stop the test, so the caller carries on with counter
    // 0.
    ADD_FAILURE() << group << " " << name;
    return 0;
  }

  // Creates a pool of one query and checks the result against want. The return value is null when
  // no pool was made, so a test of a refusal passes the expected error and compares with nullptr.
  // The position in indices is what the raw entries later call app_index.
  ko_query_pool *perf_pool(const std::vector<uint32_t> &indices, VkResult want = VK_SUCCESS) {
    VkQueryPoolPerformanceCreateInfoKHR perf = {VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR, nullptr, 0,
                                                uint32_t(indices.size()), indices.data()};
    VkQueryPool p = VK_NULL_HANDLE;
    EXPECT_EQ(try_pool(VK_QUERY_TYPE_PERFORMANCE_QUERY_KHR, 1, &p, 0, &perf), want);
    return p ? ko_query_pool_from_handle(p) : nullptr;
  }

  // Counts hardware counters held on the device, whether a pool took them or a test called
  // zp_perfcntr_reserve itself.
  uint32_t reservations() const { return dev->perfcntr_state->reservations->entry_count; }

  // Takes the first group whose name matches exactly, or null. The pointer goes into the device's
  // own array, so it can be handed to zp_perfcntr_reserve.
  const zp_perfcntr_group *group(const char *name) {
    for (uint32_t g = 0; g < dev->perfcntr_state->num_groups; g++)
      if (!strcmp(dev->perfcntr_state->groups[g].name, name)) return &dev->perfcntr_state->groups[g];
    return nullptr;
  }
};

// Gets the expected UUID text from the b3sum command line tool, which must be on the path, and so
// does not depend on the hash code under test. The name is placed between single quotes in a shell
// command and must not contain one. If the command cannot be started the result is empty and the
// comparison fails.
std::string b3sum_prefix(const char *name) {
  std::string cmd = std::string("printf '%s' '") + name + "' | b3sum --no-names";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return {};
  char hex[65] = {};
  // The tool prints 64 digits; the first 32 are the 16 bytes of a Vulkan UUID.
  const size_t n = fread(hex, 1, 32, f);
  pclose(f);
  return std::string(hex, n);
}

std::string hex(const uint8_t *b, size_t n) {
  std::string s;
  char t[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

TEST_F(KoPerf, EnumerationCounts) {
  struct Case {
    const char *gpu;
    uint32_t raw, derived;
  };
  for (const Case &c : {Case{"618", 529, 0}, Case{"740", 885, 54}, Case{"830", 1487, 0}}) {
    SCOPED_TRACE(c.gpu);
    begin(c.gpu);
    // The mode changes between enumerations on the same physical device, so the count has to
    // follow the flag at the time of the call.
    for (bool r : {true, false}) {
      raw(r);
      uint32_t n = 0;
      EXPECT_EQ(ko_EnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR(pdev_handle, 0, &n, nullptr,
                                                                                 nullptr),
                VK_SUCCESS);
      EXPECT_EQ(n, r ? c.raw : c.derived);
      // Where derived mode offers nothing, a capacity of two would not be too small, so the check
      // for an incomplete result is skipped.
      if (n < 2) continue;
      // Three elements with a stated capacity of two: the last one is a guard that shows a write
      // past the capacity.
      std::vector<VkPerformanceCounterKHR> few(3, {VK_STRUCTURE_TYPE_PERFORMANCE_COUNTER_KHR});
      uint32_t cap = 2;
      EXPECT_EQ(ko_EnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR(pdev_handle, 0, &cap, few.data(),
                                                                                 nullptr),
                VK_INCOMPLETE);
      EXPECT_EQ(cap, 2u);
      EXPECT_EQ(few[2].storage, 0u); // beyond the capacity: untouched
    }
    raw(false);
    reopen();
  }
}

TEST_F(KoPerf, RawCountersNamesAndUuids) {
  begin("740");
  raw(true);
  std::vector<VkPerformanceCounterKHR> c;
  auto d = descriptions(&c);
  for (const auto &x : d) EXPECT_NE(strncmp(x.category, "BV_", 3), 0) << x.category;
  const uint32_t i = index_of("CP", "PERF_CP_ALWAYS_COUNT");
  EXPECT_STREQ(d[i].description, "CP: PERF_CP_ALWAYS_COUNT performance counter");
  EXPECT_EQ(c[i].unit, VK_PERFORMANCE_COUNTER_UNIT_GENERIC_KHR);
  EXPECT_EQ(c[i].scope, VK_PERFORMANCE_COUNTER_SCOPE_COMMAND_KHR);
  EXPECT_EQ(c[i].storage, VK_PERFORMANCE_COUNTER_STORAGE_UINT64_KHR);
  // The UUID depends on the counter's name and nothing else. The first, the last and one known
  // counter stand for the list.
  for (uint32_t k : {0u, i, uint32_t(d.size() - 1)}) EXPECT_EQ(hex(c[k].uuid, 16), b3sum_prefix(d[k].name)) << d[k].name;

  raw(false);
  d = descriptions(&c);
  EXPECT_EQ(hex(c[5].uuid, 16), b3sum_prefix(d[5].name));
  EXPECT_STREQ(d[5].name, a7xx_derived_counters[5]->name);
  raw(false);
}

// 14 countables of "CP" with 11 usable counters: two passes, and the second
// pass reads through the counters of the first three slots.
TEST_F(KoPerf, RawAssignmentSpreadsOverPasses) {
  begin("740");
  raw(true);
  const uint32_t first = index_of("CP", "PERF_CP_ALWAYS_COUNT");
  std::vector<uint32_t> idx;
  // Relies on the countables of a group being adjacent in the enumeration. The name check further
  // down also relies on the first one being entry 0 of its group.
  for (uint32_t k = 0; k < 14; k++) idx.push_back(first + k);
  VkQueryPoolPerformanceCreateInfoKHR perf = {VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR, nullptr, 0, 14,
                                              idx.data()};
  uint32_t passes = 0;
  ko_GetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR(pdev_handle, &perf, &passes);
  EXPECT_EQ(passes, 2u);
  ko_query_pool *p = perf_pool(idx);
  ASSERT_NE(p, nullptr);
  // One leading 64-bit word, then three words for each counter: 8 + 24 * 14 = 344 bytes.
  EXPECT_EQ(p->stride, 8u + 24 * 14);
  // Fourteen countables take eleven reservations, because the second pass uses counters again that
  // the first pass already holds.
  EXPECT_EQ(reservations(), 11u);
  const ko_perf_query_raw_entry *e = ko_perf_query_raw_entries(p);
  const zp_perfcntr_counter *by_app[14] = {};
  for (uint32_t k = 0; k < 14; k++) {
    EXPECT_EQ(e[k].pass, e[k].app_index < 11 ? 0u : 1u);
    // Entries are sorted by pass, not by application index, which is why the checks go through
    // app_index.
    if (k) {
      EXPECT_LE(e[k - 1].pass, e[k].pass);
    }
    by_app[e[k].app_index] = e[k].counter;
    EXPECT_STREQ(e[k].countable->name, group("CP")->countables[e[k].app_index].name);
  }
  for (uint32_t k = 0; k < 11; k++)
    for (uint32_t j = 0; j < k; j++) EXPECT_NE(by_app[k], by_app[j]);
  // Countables 11, 12 and 13 share the counters of 0, 1 and 2. That is allowed because they run in
  // different passes.
  for (uint32_t k = 11; k < 14; k++) EXPECT_EQ(by_app[k], by_app[k - 11]);

  // Begin: selectors, then the readings, each pass in its register-tested block.
  cmd->state.pass = nullptr;
  ko_CmdBeginQueryIndexedEXT(cb(), hp(p), 0, 0, 0);
  auto b = of(&cmd->cs);
  auto tests = only(b, 0x39);
  ASSERT_EQ(tests.size(), 4u);
  // Bit 20 carries the pass, so the four tests read pass 0, 1, 0, 1: both selector blocks come
  // first, then both blocks of readings.
  for (uint32_t t = 0; t < 4; t++)
    EXPECT_EQ(tests[t].payload[0], (t & 1) << 20 | 0x02000000u | 0x04000000u | 0x887u) << t;
  uint32_t blocks = 0, in_block_reads = 0;
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i].code != 0x47 || b[i].type != 7) continue;
    EXPECT_EQ(b[i].payload[0], 0x10040000u);
    blocks++;
    // The block's count covers exactly the packets up to the next test.
    uint32_t dwords = 0;
    size_t j = i + 1;
    // A packet takes one header dword plus its payload. The sum must equal the count in the
    // block's packet, or the condition would cover too little or reach into the next block.
    for (; j < b.size() && b[j].code != 0x39 && !(b[j].type == 7 && b[j].code == 0x26); j++)
      dwords += 1 + uint32_t(b[j].payload.size());
    EXPECT_EQ(b[i].payload[1], dwords);
    for (size_t k = i + 1; k < j; k++) in_block_reads += b[k].code == 0x3e;
  }
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(in_block_reads, 14u);
  std::vector<uint64_t> begin_words;
  for (const auto &r : only(b, 0x3e)) begin_words.push_back(addr(r, 1) - ko_query_iova(p, 0));
  // The begin reading goes to the middle word of the counter's three: application index 0 lands at
  // byte 16, index 13 at byte 328, whatever the order of recording.
  for (uint32_t k = 0; k < 14; k++)
    EXPECT_EQ(begin_words[k], 8 + 24 * e[k].app_index + 8) << k;
  raw(false);
}

TEST_F(KoPerf, RawExhaustionReleasesWhatItReserved) {
  begin("740");
  raw(true);
  const zp_perfcntr_group *cp = group("CP");
  std::vector<const zp_perfcntr_counter *> held;
  // Nine of the eleven usable counters are taken, so two are left for a pool that asks for five CP
  // countables in one pass.
  for (uint32_t k = 0; k < 9; k++) held.push_back(zp_perfcntr_reserve(dev->perfcntr_state, cp, nullptr));
  const uint32_t first = index_of("CP", "PERF_CP_ALWAYS_COUNT");
  // Looks for a group other than CP that has countables and is not a BV_ one. Its countable is put
  // first in the request, so something has been reserved by the time CP runs out and must be given
  // back.
  const zp_perfcntr_group *g = dev->perfcntr_state->groups;
  while (!strcmp(g->name, "CP") || !strncmp(g->name, "BV_", 3) || !g->num_countables) g++;
  const uint32_t other = index_of(g->name, g->countables[0].name);
  EXPECT_EQ(perf_pool({other, first, first + 1, first + 2, first + 3, first + 4}, VK_ERROR_FEATURE_NOT_PRESENT),
            nullptr);
  EXPECT_EQ(reservations(), 9u);
  for (auto *c : held) zp_perfcntr_release(dev->perfcntr_state, c);
  EXPECT_EQ(reservations(), 0u);
  raw(false);
}

// A derived pool whose counters need the always-count clock reads it after
// every other counter at begin and before them at end.
TEST_F(KoPerf, DerivedAlwaysCountReadOrder) {
  begin("740");
  uint32_t with_clock = ~0u;
  for (uint32_t i = 0; i < 54 && with_clock == ~0u; i++) {
    const zp_derived_counter *c = a7xx_derived_counters[i];
    bool clock = false;
    // Countable 0 is the always-count clock. The counter must need at least one more countable, or
    // there would be no read order to see.
    for (uint32_t m = 0; m < c->num_perfcntrs; m++) clock |= c->perfcntrs[m] == 0;
    if (clock && c->num_perfcntrs > 1) with_clock = i;
  }
  ASSERT_NE(with_clock, ~0u);
  ko_query_pool *p = perf_pool({with_clock});
  ASSERT_NE(p, nullptr);
  const zp_derived_counter_collection *c = ko_perf_query_collection(p);
  ASSERT_TRUE(c->needs_always_count);
  ASSERT_GT(c->num_enabled_perfcntrs, 1u);
  // One leading word, one word for the single derived result, then three words per enabled
  // countable; with three countables that is 88 bytes.
  EXPECT_EQ(p->stride, 8 + 8 + 24 * c->num_enabled_perfcntrs);
  const uint32_t clock_reg = c->enabled_perfcntrs[0].counter->counter_reg_lo;
  ko_CmdBeginQueryIndexedEXT(cb(), hp(p), 0, 0, 0);
  auto b = only(of(&cmd->cs), 0x3e);
  ASSERT_EQ(b.size(), c->num_enabled_perfcntrs);
  EXPECT_EQ(b.back().payload[0], 0x40000000u | clock_reg);
  EXPECT_EQ(addr(b.back(), 1), ko_query_iova(p, 0) + 16 + 8);
  // The stream still holds the begin readings when the query ends, so this count is the index of
  // the first end reading. Reading the clock last at begin and first at end keeps its interval
  // inside those of the other counters.
  const size_t before = b.size();
  ko_CmdEndQueryIndexedEXT(cb(), hp(p), 0, 0);
  auto all = only(of(&cmd->cs), 0x3e);
  EXPECT_EQ(all[before].payload[0], 0x40000000u | clock_reg);
  EXPECT_EQ(addr(all[before], 1), ko_query_iova(p, 0) + 16 + 16);
  EXPECT_EQ(only(of(&cmd->cs), 0x73).size(), c->num_enabled_perfcntrs);
}

// Derived values from the accumulated countables, stored back into the
// slot and handed out in the counter's width.
TEST_F(KoPerf, DerivedValuesOverPokedSlots) {
  begin("740");
  uint32_t narrow = ~0u, wide = ~0u;
  for (uint32_t i = 0; i < 54; i++) {
    const uint32_t t = a7xx_derived_counters[i]->type;
    if (t == 4 && narrow == ~0u) narrow = i;
    if (t == 0 && wide == ~0u) wide = i;
  }
  ASSERT_NE(narrow, ~0u);
  ASSERT_NE(wide, ~0u);
  ko_query_pool *p = perf_pool({narrow, wide});
  ASSERT_NE(p, nullptr);
  const zp_derived_counter_collection *c = ko_perf_query_collection(p);
  // Plays the part of the GPU by writing distinct sums into the accumulated words. They start at
  // byte 24, after the leading word and two result words; slot 2 gets 1074.
  for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++) word(p, 0, 8 + 16 + 24 * j) = 1000 + 37 * j;
  // Marks the query as available, so that reading it back succeeds.
  word(p, 0, 0) = 1;
  uint64_t want[2];
  for (uint32_t k = 0; k < 2; k++) {
    uint64_t v[8] = {};
    // Inputs go to derive in the derived counter's own order, while the slots follow the
    // collection's order; enabled_perfcntrs_map translates between them. The array has room for
    // eight inputs.
    for (uint32_t m = 0; m < c->counters[k]->num_perfcntrs; m++)
      v[m] = 1000 + 37 * c->enabled_perfcntrs_map[c->counters[k]->perfcntrs[m]];
    want[k] = c->counters[k]->derive(&c->derivation_context, v);
  }
  // Starts as all ones, so the upper half of the first element shows that a 32-bit result writes
  // just four bytes.
  uint64_t out[2] = {~0ull, ~0ull};
  EXPECT_EQ(results(p, 0, 1, out, 16, 0), VK_SUCCESS);
  EXPECT_EQ(out[0], 0xffffffff00000000ull | uint32_t(want[0]));
  EXPECT_EQ(out[1], want[1]);
  EXPECT_EQ(word(p, 0, 8), want[0]);
  EXPECT_EQ(word(p, 0, 16), want[1]);

  // The host reset clears results and accumulated countables.
  ko_ResetQueryPool(h(), hp(p), 0, 1);
  for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++) EXPECT_EQ(word(p, 0, 24 + 24 * j), 0u);
  EXPECT_EQ(word(p, 0, 8), 0u);
}

TEST_F(KoPerf, DerivedCreationFailuresReserveNothing) {
  begin("740");
  // All 65 indices name counter 0, which exists, so no index is out of range. The next request
  // uses 54, one past the last derived counter.
  std::vector<uint32_t> too_many(65, 0);
  EXPECT_EQ(perf_pool(too_many, VK_ERROR_FEATURE_NOT_PRESENT), nullptr);
  EXPECT_EQ(perf_pool({54}, VK_ERROR_FEATURE_NOT_PRESENT), nullptr);
  EXPECT_EQ(reservations(), 0u);

  // Every counter of the groups a derived counter needs taken by others.
  const zp_derived_counter *d = a7xx_derived_counters[0];
  std::vector<const zp_perfcntr_counter *> held;
  // Drains each needed group until the reservation returns null. If two countables share a group,
  // the second round finds it empty and adds nothing.
  for (uint32_t m = 0; m < d->num_perfcntrs; m++) {
    const zp_perfcntr_group *g = group(a7xx_derived_counter_perfcntrs[d->perfcntrs[m]].group);
    ASSERT_NE(g, nullptr);
    while (const zp_perfcntr_counter *k = zp_perfcntr_reserve(dev->perfcntr_state, g, nullptr)) held.push_back(k);
  }
  const uint32_t taken = reservations();
  EXPECT_EQ(perf_pool({0}, VK_ERROR_FEATURE_NOT_PRESENT), nullptr);
  // Compared with the count before the attempt and not with zero, since the test itself still
  // holds the counters.
  EXPECT_EQ(reservations(), taken);
  for (auto *k : held) zp_perfcntr_release(dev->perfcntr_state, k);

  // A pool made and destroyed leaves the state as it found it.
  ko_query_pool *p = perf_pool({0, 1, 2});
  ASSERT_NE(p, nullptr);
  EXPECT_GT(reservations(), 0u);
  ko_DestroyQueryPool(h(), hp(p), nullptr);
  pools.clear();
  EXPECT_EQ(reservations(), 0u);
}

TEST_F(KoPerf, PassesAndProfilingLock) {
  begin("740");
  const uint32_t idx[3] = {0, 1, 2};
  VkQueryPoolPerformanceCreateInfoKHR perf = {VK_STRUCTURE_TYPE_QUERY_POOL_PERFORMANCE_CREATE_INFO_KHR, nullptr, 0, 3,
                                              idx};
  // Through the instance's trampoline, as the loader calls it.
  auto passes_fn = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR>(
      ko_GetInstanceProcAddr(instance, "vkGetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR"));
  ASSERT_NE(passes_fn, nullptr);
  uint32_t passes = 0;
  passes_fn(pdev_handle, &perf, &passes);
  EXPECT_EQ(passes, 1u);
  VkAcquireProfilingLockInfoKHR li = {VK_STRUCTURE_TYPE_ACQUIRE_PROFILING_LOCK_INFO_KHR, nullptr, 0, 0};
  EXPECT_EQ(ko_AcquireProfilingLockKHR(h(), &li), VK_SUCCESS);
  // A second acquire with a zero timeout and no release in between has to succeed as well, and one
  // release follows both.
  EXPECT_EQ(ko_AcquireProfilingLockKHR(h(), &li), VK_SUCCESS);
  ko_ReleaseProfilingLockKHR(h());
}

} // namespace

} // namespace perfquery_test
