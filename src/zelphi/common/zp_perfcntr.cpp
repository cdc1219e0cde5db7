/*
 * Hands out the hardware counters of a GPU generation's group tables and counts their users. A
 * state object pairs one bit mask per group with a hash table from counter address to reservation,
 * and both change together under the state's lock. Derived counters build on this: a collection is
 * reduced to the distinct countables it needs, and each of those found by name in the group tables
 * is reserved through the same path.
 */
#include "zelphi/common/zp_perfcntr.h"

#include <cstdlib>
#include <cstring>

#include "util/hash_table.h"

extern const uint32_t a6xx_perfcntr_group_count, a7xx_perfcntr_group_count, a8xx_perfcntr_group_count;
extern const uint32_t a7xx_derived_counter_count, a7xx_derived_counter_perfcntr_count;

namespace {

// An identity without a record gives 0, which no generation uses, so callers fall through to their
// empty result.
uint8_t generation(const zp_dev_id *id) {
  const zp_dev_info *info = zp_dev_info_raw(id);
  return info ? info->chip : 0;
}

} // namespace

const zp_perfcntr_group *zp_perfcntrs(const zp_dev_id *id, uint32_t *count) {
  // Older generations carry no tables here: the driver never runs on them.
  switch (generation(id)) {
  case 6: *count = a6xx_perfcntr_group_count; return a6xx_perfcntr_groups;
  case 7: *count = a7xx_perfcntr_group_count; return a7xx_perfcntr_groups;
  case 8: *count = a8xx_perfcntr_group_count; return a8xx_perfcntr_groups;
  default: *count = 0; return nullptr;
  }
}

zp_perfcntr_state *zp_perfcntr_state_alloc(const zp_dev_id *id, int) {
  uint32_t count;
  const zp_perfcntr_group *groups = zp_perfcntrs(id, &count);
  if (!groups) return nullptr;
  auto *state = static_cast<zp_perfcntr_state *>(calloc(1, sizeof(zp_perfcntr_state)));
  if (!state) return nullptr;
  state->dev_id = *id;
  state->num_groups = count;
  state->groups = groups;
  state->reserved_masks = static_cast<uint32_t *>(calloc(count, sizeof(uint32_t)));
  state->reservations = _zuna_pointer_hash_table_create(nullptr);
  // The state came zeroed from calloc, so the free function can take it half built: it skips a
  // null table, and free accepts a null mask array.
  if (!state->reserved_masks || !state->reservations) {
    zp_perfcntr_state_free(state);
    return nullptr;
  }
  return state;
}

void zp_perfcntr_state_free(zp_perfcntr_state *state) {
  if (!state) return;
  if (state->reservations)
    _zuna_hash_table_destroy(state->reservations, [](hash_table_entry *e) { free(e->data); });
  free(state->reserved_masks);
  free(state);
}

const zp_perfcntr_counter *zp_perfcntr_reserve(zp_perfcntr_state *state, const zp_perfcntr_group *group,
                                               const zp_perfcntr_countable *countable) {
  // The position in the state's table picks the mask, so a group from another generation's table
  // must not be passed in.
  const uint32_t g = uint32_t(group - state->groups);
  if (g >= state->num_groups) return nullptr;
  const int32_t countable_index = countable ? int32_t(countable - group->countables) : -1;

  futex_mutex_lock(&state->lock);
  uint32_t &mask = state->reserved_masks[g];
  if (countable) {
    // Sharing is tried before a free counter is sought, so a full group can still serve a
    // countable that is already being counted.
    for (uint32_t k = 0; k < 32; k++) {
      if (!(mask & (1u << k))) continue;
      hash_table_entry *e = _zuna_hash_table_search(state->reservations, &group->counters[k]);
      auto *r = e ? static_cast<zp_perfcntr_reservation *>(e->data) : nullptr;
      if (r && r->countable >= 0 && r->countable == countable_index) {
        r->refcount++;
        futex_mutex_unlock(&state->lock);
        return &group->counters[k];
      }
    }
  }
  // The lowest clear bit is the first free counter: mask 0b0111 gives k = 3. A full mask is
  // handled apart because __builtin_ctz is undefined for 0.
  const uint32_t k = mask == ~0u ? 32 : uint32_t(__builtin_ctz(~mask));
  zp_perfcntr_reservation *r = nullptr;
  if (k < group->num_counters)
    r = static_cast<zp_perfcntr_reservation *>(malloc(sizeof(zp_perfcntr_reservation)));
  if (!r) {
    futex_mutex_unlock(&state->lock);
    return nullptr;
  }
  *r = {g, k, countable_index, 1};
  // The bit is set only once the allocation has succeeded, so a failed reservation leaves the
  // counter free.
  mask |= 1u << k;
  _zuna_hash_table_insert(state->reservations, &group->counters[k], r);
  futex_mutex_unlock(&state->lock);
  return &group->counters[k];
}

void zp_perfcntr_release(zp_perfcntr_state *state, const zp_perfcntr_counter *counter) {
  if (!counter) return;
  futex_mutex_lock(&state->lock);
  // A counter that is not reserved has no entry here and is ignored.
  hash_table_entry *e = _zuna_hash_table_search(state->reservations, counter);
  if (e) {
    auto *r = static_cast<zp_perfcntr_reservation *>(e->data);
    if (--r->refcount == 0) {
      // The entry and the mask bit go before the free, since the group and counter numbers are
      // read from the reservation.
      _zuna_hash_table_remove(state->reservations, e);
      state->reserved_masks[r->group] &= ~(1u << r->counter);
      free(r);
    }
  }
  futex_mutex_unlock(&state->lock);
}

const zp_derived_counter *const *zp_derived_counters(const zp_dev_id *id, uint32_t *count) {
  if (generation(id) == 7) {
    *count = a7xx_derived_counter_count;
    return a7xx_derived_counters;
  }
  *count = 0;
  return nullptr;
}

// The caller fills num_counters and counters beforehand. Each counter reserved here holds a
// reference until it is passed to zp_perfcntr_release.
void zp_reserve_derived_counter_collection(zp_perfcntr_state *state, zp_derived_counter_collection *collection) {
  if (generation(&state->dev_id) != 7) return;
  collection->num_enabled_perfcntrs = 0;
  // The map is used twice: 0xff means unused and 0 marks an index as needed, then the second loop
  // replaces the marks with dense numbers. Indices 0, 5 and 9 become 0, 1 and 2. An index named by
  // several derived counters is marked once and so reserved once.
  memset(collection->enabled_perfcntrs_map, 0xff, sizeof(collection->enabled_perfcntrs_map));
  for (uint32_t i = 0; i < collection->num_counters; i++) {
    const zp_derived_counter *c = collection->counters[i];
    for (uint32_t j = 0; j < c->num_perfcntrs; j++) collection->enabled_perfcntrs_map[c->perfcntrs[j]] = 0;
  }
  collection->needs_always_count = collection->num_counters > 0 && collection->enabled_perfcntrs_map[0] == 0;

  for (uint32_t i = 0; i < 128; i++) {
    if (collection->enabled_perfcntrs_map[i] == 0xff) continue;
    const uint32_t n = collection->num_enabled_perfcntrs++;
    collection->enabled_perfcntrs_map[i] = uint8_t(n);
    auto &slot = collection->enabled_perfcntrs[n];
    slot = {nullptr, 0};
    // An index beyond the countable table keeps its number but has an empty slot.
    if (i >= a7xx_derived_counter_perfcntr_count) continue;
    const zp_derived_counter_countable &want = a7xx_derived_counter_perfcntrs[i];
    for (uint32_t g = 0; g < state->num_groups; g++) {
      const zp_perfcntr_group &group = state->groups[g];
      if (strcmp(group.name, want.group) != 0) continue;
      for (uint32_t c = 0; c < group.num_countables; c++) {
        if (strcmp(group.countables[c].name, want.countable) != 0) continue;
        // Leaves the slot without a counter when the group is full.
        slot = {zp_perfcntr_reserve(state, &group, &group.countables[c]), group.countables[c].selector};
        break;
      }
      break;
    }
  }
  const zp_dev_info *info = zp_dev_info_raw(&state->dev_id);
  collection->derivation_context = {2 * (info ? info->num_sp_cores : 1), 128};
}
