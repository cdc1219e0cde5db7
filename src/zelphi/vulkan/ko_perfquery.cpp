// Performance queries: the counters offered (every countable in raw mode,
// the derived counters otherwise), their passes, counter assignment at pool
// creation, the begin and end sequences and the derived values on the host.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_query.h"

namespace {

// Opcodes for ko_cs_emit_pkt7. They are packet numbers and not register offsets, which go through
// ko_cs_emit_pkt4.
constexpr uint32_t CP_REG_TEST = 0x39;
constexpr uint32_t CP_PERFCNTR_ACTIVE = 0x6c;
constexpr uint32_t ACCUMULATE = 0x60000004;
// The limit init_derived enforces before it fills the counter list of a collection, whose storage
// has a fixed size whatever the count.
constexpr uint32_t MAX_DERIVED_COUNTERS = 64;

// Decides which list a counter index refers to: the flat list of countables or the list of derived
// counters. The two physical-device entry points ask this flag, while the functions that work on a
// pool go by its perf_mode.
bool raw_mode() { return ko_debug(KO_DEBUG_PERFCRAW); }

bool is_bv(const zp_perfcntr_group &g) { return strncmp(g.name, "BV_", 3) == 0; }

// Holds back two counters of the CP group from queries, so 14 would leave 12, and a group of two
// or fewer leaves none instead of wrapping below zero. Pool creation and the pass count both use
// this number, which keeps their results in step.
uint32_t usable_counters(const zp_perfcntr_group &g) {
  if (strcmp(g.name, "CP") != 0) return g.num_counters;
  return g.num_counters > 2 ? g.num_counters - 2 : 0;
}

// The flat counter index of raw mode: countables group after group, the
// BV_ groups skipped.
void perfcntr_index(const zp_perfcntr_group *groups, uint32_t group_count, uint32_t index, uint32_t *group,
                    uint32_t *countable) {
  // With groups of 10, 5 (BV_) and 20 countables, index 12 skips the first group, becomes 2,
  // passes over the BV_ group and ends as countable 2 of the third. The enumeration must walk the
  // groups in this same order. An index past the end leaves both outputs as the caller set them.
  for (uint32_t g = 0; g < group_count; g++) {
    if (is_bv(groups[g])) continue;
    if (index < groups[g].num_countables) {
      *group = g;
      *countable = index;
      return;
    }
    index -= groups[g].num_countables;
  }
}

// Orders entries by ascending pass. qsort does not keep equal elements in order, so entries of one
// pass may change places; app_index preserves the caller's position.
int compare_perfcntr_pass(const void *a, const void *b) {
  return int(static_cast<const ko_perf_query_raw_entry *>(a)->pass) -
         int(static_cast<const ko_perf_query_raw_entry *>(b)->pass);
}

// Keeps the first VK_UUID_SIZE bytes of the longer BLAKE3 digest. The UUID depends on the name
// alone, so it is the same on every run and changes when a counter is renamed.
void fill_uuid(uint8_t uuid[VK_UUID_SIZE], const char *name) {
  blake3_hash digest;
  _zuna_blake3_compute(name, strlen(name), digest);
  memcpy(uuid, digest, VK_UUID_SIZE);
}

// snprintf cuts text that is too long and still terminates it, and the "%s" keeps a percent sign
// in a counter's text from being read as a format.
void copy_text(char (&dst)[VK_MAX_DESCRIPTION_SIZE], const char *src) { snprintf(dst, sizeof dst, "%s", src); }

// Uses the same type codes as derived_storage, so the two switches must be changed together. Type
// 4, for example, is a percentage stored as a 32-bit float, and type 5 a byte count stored as a
// 64-bit integer.
VkPerformanceCounterUnitKHR derived_unit(uint32_t type) {
  switch (type) {
  case 4: return VK_PERFORMANCE_COUNTER_UNIT_PERCENTAGE_KHR;
  case 5: return VK_PERFORMANCE_COUNTER_UNIT_BYTES_KHR;
  case 7: return VK_PERFORMANCE_COUNTER_UNIT_HERTZ_KHR;
  default: return VK_PERFORMANCE_COUNTER_UNIT_GENERIC_KHR;
  }
}

VkPerformanceCounterStorageKHR derived_storage(uint32_t type) {
  switch (type) {
  case 0:
  case 5:
  case 6:
  case 7: return VK_PERFORMANCE_COUNTER_STORAGE_UINT64_KHR;
  case 1: return VK_PERFORMANCE_COUNTER_STORAGE_UINT32_KHR;
  case 3: return VK_PERFORMANCE_COUNTER_STORAGE_FLOAT64_KHR;
  default: return VK_PERFORMANCE_COUNTER_STORAGE_FLOAT32_KHR;
  }
}

// True for the storages of eight bytes. ko_perf_query_derive passes the answer on so that its
// caller knows how wide the value is.
bool storage_is_wide(VkPerformanceCounterStorageKHR s) {
  return s == VK_PERFORMANCE_COUNTER_STORAGE_INT64_KHR || s == VK_PERFORMANCE_COUNTER_STORAGE_UINT64_KHR ||
         s == VK_PERFORMANCE_COUNTER_STORAGE_FLOAT64_KHR;
}

// Fills the caller's arrays as far as they reach; false once a counter did
// not fit.
struct enumerator {
  // Points at the application's own counter count, which must be zero before the first add because
  // it also serves as the write index.
  uint32_t *count;
  VkPerformanceCounterKHR *counters;
  VkPerformanceCounterDescriptionKHR *descriptions;
  // A capacity of UINT32_MAX stands for an array the caller did not pass. Descriptions have a
  // write index of their own, because either array may be absent.
  uint32_t counter_capacity, description_capacity, descriptions_written = 0, available = 0;

  void add(VkPerformanceCounterUnitKHR unit, VkPerformanceCounterStorageKHR storage, const char *name,
           const char *category, const char *description) {
    // Rises for every counter offered, fitting or not, so that comparing it with the count
    // afterwards shows whether some were left out.
    available++;
    // The count also rises without an array, which is how a call that only asks for the size gets
    // the full number.
    if (*count < counter_capacity) {
      if (counters) {
        VkPerformanceCounterKHR &c = counters[*count];
        c.unit = unit;
        c.scope = VK_PERFORMANCE_COUNTER_SCOPE_COMMAND_KHR;
        c.storage = storage;
        fill_uuid(c.uuid, name);
      }
      (*count)++;
    }
    if (descriptions && descriptions_written < description_capacity) {
      VkPerformanceCounterDescriptionKHR &d = descriptions[descriptions_written++];
      d.flags = 0;
      copy_text(d.name, name);
      copy_text(d.category, category);
      copy_text(d.description, description);
    }
  }
};

template <chip CHIP> uint32_t scratch_pass_reg() { return ko_scratch_reg<CHIP>(4, 0).reg; }

// A counter may have up to three select registers, with 0 marking one it lacks. All that exist get
// the same selector, each in its own packet.
void write_selectors(ko_cs *cs, const zp_perfcntr_counter *counter, uint32_t selector) {
  for (uint32_t reg : {counter->select_reg, counter->select_reg2, counter->select_reg3}) {
    if (!reg) continue;
    ko_cs_emit_pkt4(cs, reg, 1);
    ko_cs_emit_dword(cs, selector);
  }
}

void perfcntr_active(ko_cs *cs, uint32_t on) {
  ko_cs_emit_pkt7(cs, CP_PERFCNTR_ACTIVE, 1);
  ko_cs_emit_dword(cs, on);
}

// Runs `fn` on every raw entry inside the conditional block of its pass.
template <chip CHIP, typename F> void for_each_in_passes(ko_cmd_buffer *cmd, ko_cs *cs, ko_query_pool *pool, F fn) {
  // The entries must be sorted by pass, as init_raw leaves them, so that each pass gets one block:
  // passes 0, 0, 1 give two. All passes are recorded, and the GPU's test picks the one that runs.
  const bool pred = cmd->device->physical_device->info->has_pred_bit;
  const ko_perf_query_raw_entry *e = ko_perf_query_raw_entries(pool);
  // Signed and wider than a pass number, so -1 can mean that no block is open yet. With no
  // entries, nothing is emitted at all.
  int64_t pass = -1;
  for (uint32_t i = 0; i < pool->counter_index_count; i++) {
    if (e[i].pass != pass) {
      if (pass >= 0) ko_cs_cond_end(cs);
      emit_perfcntrs_pass_start<CHIP>(pred, cs, e[i].pass);
      pass = e[i].pass;
    }
    fn(e[i]);
  }
  if (pass >= 0) ko_cs_cond_end(cs);
}

// The slot starts with the 8-byte availability word, followed by one 24-byte record of result,
// begin and end per counter. Entry app_index 2 thus starts at slot + 56. Using app_index keeps the
// records in the application's order although the entries are sorted by pass.
uint64_t record_iova(uint64_t slot, const ko_perf_query_raw_entry &e) { return slot + 8 + 24 * e.app_index; }

// Enabled countable j's {result, begin, end} in a derived slot.
uint64_t derived_record(uint64_t slot, const zp_derived_counter_collection *c, uint32_t j) {
  // Between the availability word and the records lies one 8-byte value per derived counter, which
  // ko_perf_query_derive fills. With three counters, record 1 is at 8 + 24 + 24 = slot + 56.
  return slot + 8 + 8 * c->num_counters + 24 * j;
}

// Gives each requested countable a hardware counter of its group, moving to a further pass when
// the group runs out. With three usable counters, five countables get passes 0, 0, 0, 1, 1 and
// counters 0, 1, 2, 0, 1. On failure the reservations made so far have already been given back.
VkResult init_raw(ko_device *device, ko_query_pool *pool, const VkQueryPoolPerformanceCreateInfoKHR *info) {
  uint32_t group_count;
  const zp_perfcntr_group *groups = zp_perfcntrs(&device->physical_device->dev_id, &group_count);
  pool->perf_table = groups;
  pool->perf_table_count = group_count;
  pool->counter_index_count = info->counterIndexCount;
  struct assignment {
    uint32_t next = 0, pass = 0;
    std::vector<const zp_perfcntr_counter *> counters;
  };
  std::vector<assignment> assign(group_count);
  // One place per usable counter, filled during pass 0 and looked up again in later passes.
  for (uint32_t g = 0; g < group_count; g++) assign[g].counters.assign(usable_counters(groups[g]), nullptr);
  ko_perf_query_raw_entry *entries = ko_perf_query_raw_entries(pool);
  for (uint32_t i = 0; i < info->counterIndexCount; i++) {
    uint32_t g = 0, c = 0;
    perfcntr_index(groups, group_count, info->pCounterIndices[i], &g, &c);
    assignment &a = assign[g];
    const zp_perfcntr_counter *counter = nullptr;
    // A group with no usable counter skips this and fails below with a null counter.
    if (!a.counters.empty()) {
      if (a.next == a.counters.size()) {
        a.pass++;
        a.next = 0;
      }
      const uint32_t slot = a.next++;
      // Only pass 0 reserves. Later passes never run together with it, so they share its counters,
      // and the release code relies on this.
      if (a.pass == 0) a.counters[slot] = zp_perfcntr_reserve(device->perfcntr_state, &groups[g], nullptr);
      counter = a.counters[slot];
    }
    if (!counter) {
      // The entries are still in request order here, so those before i are exactly the ones filled
      // in.
      for (uint32_t k = 0; k < i; k++)
        if (entries[k].pass == 0) zp_perfcntr_release(device->perfcntr_state, entries[k].counter);
      return vk_errorf(device, VK_ERROR_FEATURE_NOT_PRESENT, "No raw perf counters available in group %s",
                       groups[g].name);
    }
    entries[i] = {counter, &groups[g].countables[c], a.pass, i};
  }
  // Must stay after the loop, whose clean-up goes by request order, and before recording, which
  // needs entries of one pass side by side.
  qsort(entries, info->counterIndexCount, sizeof(ko_perf_query_raw_entry), compare_perfcntr_pass);
  return VK_SUCCESS;
}

// Clears each pointer so that the collection no longer names a counter it has given back.
void release_derived(ko_device *device, zp_derived_counter_collection *c) {
  for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++) {
    zp_perfcntr_release(device->perfcntr_state, c->enabled_perfcntrs[j].counter);
    c->enabled_perfcntrs[j].counter = nullptr;
  }
}

// Derived counters always run in a single pass, so every countable they need must have its own
// hardware counter at the same time. If one is missing, the whole pool fails and the reservations
// are returned.
VkResult init_derived(ko_device *device, ko_query_pool *pool, const VkQueryPoolPerformanceCreateInfoKHR *info) {
  uint32_t len;
  const zp_derived_counter *const *list = zp_derived_counters(&device->physical_device->dev_id, &len);
  pool->perf_table = list;
  pool->perf_table_count = len;
  pool->counter_index_count = info->counterIndexCount;
  if (info->counterIndexCount > MAX_DERIVED_COUNTERS)
    return vk_errorf(device, VK_ERROR_FEATURE_NOT_PRESENT, "%u derived counters asked for, at most %u fit a pool",
                     info->counterIndexCount, MAX_DERIVED_COUNTERS);
  zp_derived_counter_collection *c = ko_perf_query_collection(pool);
  c->num_counters = info->counterIndexCount;
  for (uint32_t i = 0; i < info->counterIndexCount; i++) {
    if (info->pCounterIndices[i] >= len)
      return vk_errorf(device, VK_ERROR_FEATURE_NOT_PRESENT, "no derived counter %u", info->pCounterIndices[i]);
    c->counters[i] = list[info->pCounterIndices[i]];
  }
  // Works out the enabled countables from the counters listed above, so the list must be complete
  // before this call.
  zp_reserve_derived_counter_collection(device->perfcntr_state, c);
  // Begin and end read every enabled countable, so each needs a counter.
  for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++) {
    if (c->enabled_perfcntrs[j].counter) continue;
    const char *name = "?";
    // The map goes from a table index to an enabled countable, so finding the name for the message
    // means searching it backwards.
    for (uint32_t m = 0; m < std::size(a7xx_derived_counter_perfcntrs); m++)
      if (c->enabled_perfcntrs_map[m] == j) name = a7xx_derived_counter_perfcntrs[m].countable;
    release_derived(device, c);
    return vk_errorf(device, VK_ERROR_FEATURE_NOT_PRESENT, "No perf counters available for countable %s", name);
  }
  // The number of records is known only after the reservation, so the stride is final only once
  // this function has succeeded.
  pool->stride += 24 * c->num_enabled_perfcntrs;
  return VK_SUCCESS;
}

} // namespace

// Raw storage grows with the counter count, while a derived collection takes the same space for
// any count.
size_t ko_perf_query_storage_size(ko_perf_query_mode mode, uint32_t counter_count) {
  return mode == KO_PERF_QUERY_RAW ? counter_count * sizeof(ko_perf_query_raw_entry)
                                   : sizeof(zp_derived_counter_collection);
}

// perf_mode must be set before this call, since it selects how the pool's extra storage is laid
// out and filled.
VkResult ko_perf_query_pool_init(ko_device *device, ko_query_pool *pool,
                                 const VkQueryPoolPerformanceCreateInfoKHR *info) {
  if (!device->perfcntr_state) return vk_errorf(device, VK_ERROR_FEATURE_NOT_PRESENT, "no performance counters");
  return pool->perf_mode == KO_PERF_QUERY_RAW ? init_raw(device, pool, info) : init_derived(device, pool, info);
}

void ko_perf_query_pool_release(ko_device *device, ko_query_pool *pool) {
  if (pool->perf_mode == KO_PERF_QUERY_DERIVED) {
    release_derived(device, ko_perf_query_collection(pool));
    return;
  }
  // Later passes reuse the counters of pass 0 and own no reservation.
  const ko_perf_query_raw_entry *e = ko_perf_query_raw_entries(pool);
  for (uint32_t i = 0; i < pool->counter_index_count; i++)
    if (e[i].pass == 0) zp_perfcntr_release(device->perfcntr_state, e[i].counter);
}

// Computes derived counter k of one query on the host from the results the GPU accumulated, so the
// query must have finished first. The value is also stored in the slot.
uint64_t ko_perf_query_derive(ko_query_pool *pool, uint32_t query, uint32_t k, bool *wide) {
  zp_derived_counter_collection *c = ko_perf_query_collection(pool);
  const zp_derived_counter *counter = c->counters[k];
  uint64_t *slot = ko_query_slot(pool, query);
  uint64_t values[8] = {};
  for (uint32_t m = 0; m < counter->num_perfcntrs && m < 8; m++) {
    const uint32_t j = c->enabled_perfcntrs_map[counter->perfcntrs[m]];
    // Reads the result field, the first of the record. The slot is indexed in 8-byte words, hence
    // the division: three counters and j = 1 give 56 / 8 = word 7.
    values[m] = slot[(8 + 8 * c->num_counters + 24 * j) / 8];
  }
  const uint64_t v = counter->derive(&c->derivation_context, values);
  // Word 0 is the availability, so derived values start at word 1.
  slot[1 + k] = v;
  *wide = storage_is_wide(derived_storage(counter->type));
  return v;
}

// Opens a conditional block that the caller must close with ko_cs_cond_end. The pass number goes
// into five bits starting at bit 20, so pass 3 adds 0x300000 to the test word. The test and the
// condition both depend on has_pred_bit and must be given the same value.
template <chip CHIP> void emit_perfcntrs_pass_start(bool has_pred_bit, ko_cs *cs, uint32_t pass) {
  ko_cs_emit_pkt7(cs, CP_REG_TEST, 1);
  ko_cs_emit_dword(cs, (pass & 0x1f) << 20 | 0x02000000 | (has_pred_bit ? 0x04000000 : 0) | scratch_pass_reg<CHIP>());
  ko_cs_cond_begin(cs, has_pred_bit ? 0x10040000 : 0x10000000);
}

template <chip CHIP> void ko_perf_query_begin(ko_cmd_buffer *cmd, ko_cs *cs, ko_query_pool *pool, uint32_t query) {
  const uint64_t slot = ko_query_iova(pool, query);
  if (pool->perf_mode == KO_PERF_QUERY_RAW) {
    if (cmd->state.pass && !cmd->device->physical_device->info->has_pred_bit)
      cmd->state.rp.raw_perf_query_in_pass = true;
    // The GPU is drained first so that earlier work does not run into the change of selectors, and
    // again before sampling, so that the begin values are read with the new selection in place.
    ko_query_wait_for_idle<CHIP>(cs);
    if (CHIP >= A7XX) perfcntr_active(cs, 1);
    // Selection has to happen inside the pass blocks, because later passes program the same
    // counters with other countables and would overwrite pass 0.
    for_each_in_passes<CHIP>(cmd, cs, pool, [&](const ko_perf_query_raw_entry &e) {
      write_selectors(cs, e.counter, e.countable->selector);
    });
    ko_query_wait_for_idle<CHIP>(cs);
    for_each_in_passes<CHIP>(cmd, cs, pool, [&](const ko_perf_query_raw_entry &e) {
      ko_query_reg_to_mem(cs, e.counter->counter_reg_lo, record_iova(slot, e) + 8);
    });
    return;
  }
  const zp_derived_counter_collection *c = ko_perf_query_collection(pool);
  ko_query_wait_for_idle<CHIP>(cs);
  if (CHIP >= A7XX) perfcntr_active(cs, 1);
  // No pass blocks are needed here, as each enabled countable owns a counter.
  for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++)
    write_selectors(cs, c->enabled_perfcntrs[j].counter, c->enabled_perfcntrs[j].countable);
  ko_query_wait_for_idle<CHIP>(cs);
  // The always-count clock, enabled countable 0 when present, is read last
  // so that it spans the reading of every other counter.
  const uint32_t n = c->num_enabled_perfcntrs, first = c->needs_always_count ? 1 : 0;
  for (uint32_t i = 0; i < n; i++) {
    // With three countables and the clock present, the order is 1, 2, 0; without it, 0, 1, 2.
    const uint32_t j = (first + i) % n;
    ko_query_reg_to_mem(cs, c->enabled_perfcntrs[j].counter->counter_reg_lo, derived_record(slot, c, j) + 8);
  }
}

// Samples the end values, adds the differences to the results and then marks the query available.
// The availability write goes to `closing`, which may be a different stream from the one that
// reads the counters.
template <chip CHIP>
void ko_perf_query_end(ko_cmd_buffer *cmd, ko_cs *cs, ko_cs *closing, ko_query_pool *pool, uint32_t query) {
  const uint64_t slot = ko_query_iova(pool, query);
  if (pool->perf_mode == KO_PERF_QUERY_RAW) {
    ko_query_wait_for_idle<CHIP>(cs);
    for_each_in_passes<CHIP>(cmd, cs, pool, [&](const ko_perf_query_raw_entry &e) {
      ko_query_reg_to_mem(cs, e.counter->counter_reg_lo, record_iova(slot, e) + 16);
    });
    ko_query_wait_for_idle<CHIP>(cs);
    for_each_in_passes<CHIP>(cmd, cs, pool, [&](const ko_perf_query_raw_entry &e) {
      const uint64_t r = record_iova(slot, e);
      // The operands are result, result, end, begin, for result + end - begin: a begin of 100 and
      // an end of 160 add 60. Because it adds to the stored result, commands that run more than
      // once sum up their intervals.
      ko_query_accumulate(cs, ACCUMULATE, r, r, r + 16, r + 8);
    });
  } else {
    const zp_derived_counter_collection *c = ko_perf_query_collection(pool);
    ko_query_wait_for_idle<CHIP>(cs);
    // Reads upwards from countable 0, so the always-count clock, sampled last at the beginning, is
    // sampled first here.
    for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++)
      ko_query_reg_to_mem(cs, c->enabled_perfcntrs[j].counter->counter_reg_lo, derived_record(slot, c, j) + 16);
    ko_query_wait_for_idle<CHIP>(cs);
    for (uint32_t j = 0; j < c->num_enabled_perfcntrs; j++) {
      const uint64_t r = derived_record(slot, c, j);
      ko_query_accumulate(cs, ACCUMULATE, r, r, r + 16, r + 8);
    }
  }
  // The results must have reached memory before the availability word is written, or a reader
  // could see the query as available with old values.
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_MEM_WRITES, 0);
  if (CHIP >= A7XX) perfcntr_active(cs, 0);
  ko_query_write_availability(closing, slot);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_EnumeratePhysicalDeviceQueueFamilyPerformanceQueryCountersKHR(
    VkPhysicalDevice physicalDevice, uint32_t, uint32_t *pCounterCount, VkPerformanceCounterKHR *pCounters,
    VkPerformanceCounterDescriptionKHR *pCounterDescriptions) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  // The count is both input and output, so the capacity has to be saved before it is reset for the
  // enumerator.
  const uint32_t capacity = *pCounterCount;
  *pCounterCount = 0;
  enumerator e = {pCounterCount, pCounters, pCounterDescriptions, pCounters ? capacity : UINT32_MAX,
                  pCounterDescriptions ? capacity : UINT32_MAX};
  if (raw_mode()) {
    uint32_t group_count;
    const zp_perfcntr_group *groups = zp_perfcntrs(&pdev->dev_id, &group_count);
    // The position of a counter in this walk is the index an application later passes in, so order
    // and skipped groups must match perfcntr_index.
    for (uint32_t g = 0; g < group_count; g++) {
      if (is_bv(groups[g])) continue;
      for (uint32_t c = 0; c < groups[g].num_countables; c++) {
        const char *name = groups[g].countables[c].name;
        char description[VK_MAX_DESCRIPTION_SIZE];
        snprintf(description, sizeof description, "%s: %s performance counter", groups[g].name, name);
        e.add(VK_PERFORMANCE_COUNTER_UNIT_GENERIC_KHR, VK_PERFORMANCE_COUNTER_STORAGE_UINT64_KHR, name,
              groups[g].name, description);
      }
    }
  } else {
    uint32_t len;
    const zp_derived_counter *const *list = zp_derived_counters(&pdev->dev_id, &len);
    for (uint32_t i = 0; i < len; i++)
      e.add(derived_unit(list[i]->type), derived_storage(list[i]->type), list[i]->name, list[i]->category,
            list[i]->description);
  }
  // With room for 10 of 15 counters, 10 are written and the call returns VK_INCOMPLETE.
  return *pCounterCount < e.available ? VK_INCOMPLETE : VK_SUCCESS;
}

// Reports how many passes init_raw will need for the same indices, which is the largest need of
// any single group.
VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceQueueFamilyPerformanceQueryPassesKHR(
    VkPhysicalDevice physicalDevice, const VkQueryPoolPerformanceCreateInfoKHR *info, uint32_t *pNumPasses) {
  VK_FROM_HANDLE(ko_physical_device, pdev, physicalDevice);
  *pNumPasses = 1;
  if (!raw_mode()) return;
  uint32_t group_count;
  const zp_perfcntr_group *groups = zp_perfcntrs(&pdev->dev_id, &group_count);
  std::vector<uint32_t> requested(group_count);
  // The test of group_count keeps the loop from indexing an empty vector on a GPU without counter
  // groups.
  for (uint32_t i = 0; i < info->counterIndexCount && group_count; i++) {
    uint32_t g = 0, c = 0;
    perfcntr_index(groups, group_count, info->pCounterIndices[i], &g, &c);
    requested[g]++;
  }
  for (uint32_t g = 0; g < group_count; g++) {
    const uint32_t usable = usable_counters(groups[g]);
    // A group without usable counters would otherwise divide by zero below. The division rounds
    // up: five countables on three counters give (5 + 2) / 3 = 2 passes.
    if (is_bv(groups[g]) || usable == 0) continue;
    *pNumPasses = std::max(*pNumPasses, (requested[g] + usable - 1) / usable);
  }
}

// The kernel needs no exclusive profiling, so there is nothing to hold.
VKAPI_ATTR VkResult VKAPI_CALL ko_AcquireProfilingLockKHR(VkDevice, const VkAcquireProfilingLockInfoKHR *) {
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_ReleaseProfilingLockKHR(VkDevice) {}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A new chip generation needs a line of its own.
#define KO_INSTANTIATE(CHIP)                                                                                      \
  template void emit_perfcntrs_pass_start<CHIP>(bool, ko_cs *, uint32_t);                                        \
  template void ko_perf_query_begin<CHIP>(ko_cmd_buffer *, ko_cs *, ko_query_pool *, uint32_t);                   \
  template void ko_perf_query_end<CHIP>(ko_cmd_buffer *, ko_cs *, ko_cs *, ko_query_pool *, uint32_t);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
