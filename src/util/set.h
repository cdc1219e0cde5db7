// Open-addressing set of untyped keys, sharing the growth rows and probing of
// hash_table. Null and the set's private removed marker cannot be members.
#ifndef UTIL_SET_H
#define UTIL_SET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/hash_table.h"

#ifdef __cplusplus
extern "C" {
#endif

// Row 0 of hash_sizes must not have more slots than this.
#define SET_INLINE_SLOTS 19

struct set_entry {
  // Kept so that rebuilding never calls hash_fn and most unequal keys are rejected without calling
  // equals_fn.
  uint32_t hash;
  // Null in an empty slot, the removed marker in a deleted one. The set never frees keys; a
  // delete_function can.
  const void *key;
};

struct set {
  // ralloc parent of slot arrays allocated after initialisation.
  void *owner;
  // Points at inline_slots until the first rebuild, then at a ralloc array. It does not return to
  // the inline slots.
  struct set_entry *slots;
  hash_table_hash_fn hash_fn;
  hash_table_equals_fn equals_fn;
  // This and the other growth-row values change together through hash_table_load_row; setting one
  // alone would break probing.
  uint32_t size;
  uint32_t step_modulus;
  uint64_t size_magic;
  uint64_t step_magic;
  // Limit on entry_count plus deleted_count, checked before an insertion.
  uint32_t max_entries;
  uint32_t size_index;
  uint32_t entry_count;
  // Removed slots still lengthen probes, so they count towards the limit until reused or dropped
  // by a rebuild.
  uint32_t deleted_count;
  struct set_entry inline_slots[SET_INLINE_SLOTS];
};

struct set *_zuna_set_create(void *ctx, hash_table_hash_fn hash, hash_table_equals_fn equals);
void _zuna_set_init(struct set *set, void *owner, hash_table_hash_fn hash,
                    hash_table_equals_fn equals);
struct set *_zuna_pointer_set_create(void *ctx);
void _zuna_pointer_set_init(struct set *set, void *owner);
struct set *_zuna_set_clone(const struct set *set, void *ctx);

void _zuna_set_destroy(struct set *set, void (*delete_function)(struct set_entry *entry));
void _zuna_set_fini(struct set *set, void (*delete_function)(struct set_entry *entry));
void _zuna_set_clear(struct set *set, void (*delete_function)(struct set_entry *entry));

struct set_entry *_zuna_set_add(struct set *set, const void *key);
// The hash must equal what hash_fn gives for the key, or plain lookups will miss it.
struct set_entry *_zuna_set_add_pre_hashed(struct set *set, uint32_t hash, const void *key);
struct set_entry *_zuna_set_search_or_add(struct set *set, const void *key, bool *found);
// Null means no slot was free, and found may be null.
struct set_entry *_zuna_set_search_or_add_pre_hashed(struct set *set, uint32_t hash,
                                                     const void *key, bool *found);
struct set_entry *_zuna_set_search(const struct set *set, const void *key);
struct set_entry *_zuna_set_search_pre_hashed(const struct set *set, uint32_t hash,
                                              const void *key);
void _zuna_set_remove(struct set *set, struct set_entry *entry);
void _zuna_set_remove_key(struct set *set, const void *key);
// Pass null to start. The entry must belong to the current slot array, so adding while iterating
// is not allowed.
struct set_entry *_zuna_set_next_entry(const struct set *set, const struct set_entry *entry);
void _zuna_set_resize(struct set *set, uint32_t count);
bool _zuna_set_intersects(const struct set *a, const struct set *b);
bool _zuna_set_equal(const struct set *a, const struct set *b);

// Iteration in slot order; removing the current member while iterating is fine.
#define set_foreach(s, entry)                                                \
  for (struct set_entry *entry = _zuna_set_next_entry(s, NULL); entry; \
       entry = _zuna_set_next_entry(s, entry))

#ifdef __cplusplus
}
#endif

#endif
