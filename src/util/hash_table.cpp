/*
 * Implements an open-addressing hash table with prime slot counts, a wrapper for 64-bit integer
 * keys, and stock hash and compare functions. Searches and inserts walk the same probe sequence,
 * worked out from a 32-bit hash that is kept in each slot, so growing and cloning never call the
 * hash function again. Removal only marks a slot deleted, since an empty slot ends a search.
 * Inserts count live and deleted slots against a quota and rehash before probing, which may
 * replace the slot array and leave earlier entry pointers stale.
 */
#include "util/hash_table.h"

#include <cstring>

#include "util/hash_sizes.h"
#include "util/ralloc.h"
#include "util/u_oom.h"
#include "util/xxh32_small.h"

// XXH32 of no input with seed 0.
static constexpr uint32_t EMPTY_XXH32 = 46947589;

// Only a slot with neither flag ends a probe. A deleted slot must be walked past, as the wanted
// key may have been placed beyond it while that slot was still in use.
static inline bool entry_is_empty(const hash_table_entry *e) { return !(e->present | e->deleted); }

static inline uint32_t hash_key(const hash_table *ht, const void *key) {
  if (ht->hash_fn == _zuna_hash_pointer)
    return hash_pointer_inline(key);
  return ht->hash_fn(key);
}

void _zuna_hash_table_init(hash_table *ht, void *owner, hash_table_hash_fn hash,
                           hash_table_equals_fn equals) {
  // The owner is the ralloc context of slot arrays allocated later by rehash or a clone.
  ht->owner = owner;
  ht->hash_fn = hash;
  ht->equals_fn = equals;
  hash_table_load_row(ht, 0);
  ht->entry_count = 0;
  ht->deleted_count = 0;
  memset(ht->inline_slots, 0, sizeof(ht->inline_slots));
  // Row 0 (19 slots, quota 16) lives inside the struct, so nothing is allocated before the first
  // rehash. As slots then points into the table itself, a plain byte copy of the struct would
  // still refer to the old one.
  ht->slots = ht->inline_slots;
}

hash_table *_zuna_hash_table_create(void *ctx, hash_table_hash_fn hash,
                                    hash_table_equals_fn equals) {
  hash_table *ht = ralloc(ctx, hash_table);
  if (!ht)
    return nullptr;
  // The table owns its own slot arrays, so freeing it through ralloc frees them as well.
  _zuna_hash_table_init(ht, ht, hash, equals);
  return ht;
}

hash_table *_zuna_pointer_hash_table_create(void *ctx) {
  return _zuna_hash_table_create(ctx, _zuna_hash_pointer, _zuna_key_pointer_equal);
}

void _zuna_pointer_hash_table_init(hash_table *ht, void *owner) {
  _zuna_hash_table_init(ht, owner, _zuna_hash_pointer, _zuna_key_pointer_equal);
}

// Calls the callback for live entries only. Slots are null after fini or after a clone that failed
// to allocate.
static void call_delete(hash_table *ht, void (*delete_function)(hash_table_entry *)) {
  if (!delete_function || !ht->slots)
    return;
  for (uint32_t i = 0; i < ht->size; i++)
    if (ht->slots[i].present)
      delete_function(&ht->slots[i]);
}

static void free_slot_array(hash_table *ht) {
  if (ht->slots != ht->inline_slots)
    ralloc_free(ht->slots);
}

void _zuna_hash_table_fini(hash_table *ht, void (*delete_function)(hash_table_entry *)) {
  if (!ht)
    return;
  call_delete(ht, delete_function);
  free_slot_array(ht);
  ht->slots = nullptr;
}

// Frees the struct too, so it suits tables from the create functions, not ones embedded in another
// object.
void _zuna_hash_table_destroy(hash_table *ht, void (*delete_function)(hash_table_entry *)) {
  if (!ht)
    return;
  _zuna_hash_table_fini(ht, delete_function);
  ralloc_free(ht);
}

void _zuna_hash_table_clear(hash_table *ht, void (*delete_function)(hash_table_entry *)) {
  if (!ht)
    return;
  call_delete(ht, delete_function);
  // The array keeps its grown size; zeroing also drops the deleted marks.
  memset(ht->slots, 0, sizeof(hash_table_entry) * ht->size);
  ht->entry_count = 0;
  ht->deleted_count = 0;
}

template <bool pointer_keys>
static inline bool is_result(const hash_table *ht, const hash_table_entry *e, uint32_t hash,
                             const void *key) {
  // Removed slots keep their old key and hash, and a zeroed slot holds a null key, so the present
  // test is what prevents false hits here.
  if (pointer_keys)
    return e->key == key && e->present && e->hash == hash;
  // The callback comes last, so it sees only live keys whose full hash already matches.
  return e->present && e->hash == hash && ht->equals_fn(key, e->key);
}

// The walk after its first slot, by entry pointer: wrapping is a compare and
// a conditional subtract, with no index to scale on every probe. The step is
// worked out only here, as most searches end at the first slot.
template <bool pointer_keys>
[[gnu::always_inline]] static inline hash_table_entry *
search_past(const hash_table *ht, uint32_t hash, const void *key, hash_table_entry *first) {
  if (entry_is_empty(first))
    return nullptr;
  const uint32_t size = ht->size;
  // The step lies between 1 and size - 2, so a single subtraction is enough to wrap. With 19 slots
  // and hash 40, the walk starts at 40 mod 19 = 2 and steps by 1 + 40 mod 17 = 7, visiting slots
  // 2, 9, 16, then 23 - 19 = 4.
  const uint32_t step = 1 + hash_fastmod(hash, ht->step_magic, ht->step_modulus);
  hash_table_entry *const end = ht->slots + size;
  hash_table_entry *e = first;
  for (;;) {
    e += step;
    if (e >= end)
      e -= size;
    if (e == first)
      return nullptr;
    if (is_result<pointer_keys>(ht, e, hash, key))
      return e;
    if (entry_is_empty(e))
      return nullptr;
  }
}

template <bool pointer_keys>
[[gnu::always_inline]] static inline hash_table_entry *search(const hash_table *ht, uint32_t hash,
                                                              const void *key) {
  hash_table_entry *first = ht->slots + hash_fastmod(hash, ht->size_magic, ht->size);
  const bool hit = is_result<pointer_keys>(ht, first, hash, key);
  if (pointer_keys ? __builtin_expect(hit, 1) : hit)
    return first;
  return search_past<pointer_keys>(ht, hash, key, first);
}

// For callers that have already tested the first slot. The table must compare keys by identity,
// and first must be the slot at hash mod size, because the walk never tests it for a match.
hash_table_entry *_zuna_hash_table_search_past(const hash_table *ht, uint32_t hash,
                                               const void *key, hash_table_entry *first) {
  return search_past<true>(ht, hash, key, first);
}

// Identity comparison is done in line: pointer tables are the hot case. The
// general search calls out and so stays out of line, keeping the pointer path
// free of register spills.
[[gnu::noinline]] static hash_table_entry *search_general(const hash_table *ht, uint32_t hash,
                                                          const void *key) {
  return search<false>(ht, hash, key);
}

// The hash must equal what the table's hash function gives for the key, since an entry with
// another stored hash is never a match.
hash_table_entry *_zuna_hash_table_search_pre_hashed(const hash_table *ht, uint32_t hash,
                                                     const void *key) {
  if (ht->equals_fn == _zuna_key_pointer_equal)
    return search<true>(ht, hash, key);
  return search_general(ht, hash, key);
}

hash_table_entry *_zuna_hash_table_search_general(const hash_table *ht, const void *key) {
  return _zuna_hash_table_search_pre_hashed(ht, ht->hash_fn(key), key);
}

// Moves the live entries into a fresh array of the given row, shedding deleted marks. If the row
// is past the last one or allocation fails, the table stays as it was, and callers have to check
// for themselves.
static void rehash(hash_table *ht, uint32_t new_index) {
  // The deleted slots alone fill the quota, for example 16 deleted and none live in row 0, so
  // zeroing in place replaces an allocation.
  if (new_index == ht->size_index && ht->deleted_count == ht->max_entries) {
    memset(ht->slots, 0, sizeof(hash_table_entry) * ht->size);
    ht->entry_count = 0;
    ht->deleted_count = 0;
    return;
  }
  if (new_index >= hash_sizes_count)
    return;

  const hash_size_row &r = hash_sizes[new_index];
  hash_table_entry *slots = rzalloc_array(ht->owner, hash_table_entry, r.size);
  if (!slots)
    return;

  hash_table_entry *old_slots = ht->slots;
  const uint32_t old_size = ht->size;
  // The new geometry must be loaded before the loop, as hash_probe reads it from the table.
  hash_table_load_row(ht, new_index);
  ht->deleted_count = 0;

  for (uint32_t j = 0; j < old_size; j++) {
    const hash_table_entry *e = &old_slots[j];
    if (!e->present)
      continue;
    hash_probe p(ht, e->hash);
    // Keys are already distinct, so the first free slot will do without comparing any.
    while (slots[p.i].present)
      p.next();
    slots[p.i] = *e;
  }

  if (old_slots != ht->inline_slots)
    ralloc_free(old_slots);
  ht->slots = slots;
}

template <bool pointer_keys>
static inline hash_table_entry *insert(hash_table *ht, uint32_t hash, const void *key,
                                       void *data) {
  // With 16 live entries in row 0 the table grows to 43 slots. With 10 live and 6 deleted it is
  // rebuilt at 19, which keeps enough empty slots to end searches early.
  if (ht->entry_count >= ht->max_entries)
    rehash(ht, ht->size_index + 1);
  else if (ht->entry_count + ht->deleted_count >= ht->max_entries)
    rehash(ht, ht->size_index);

  hash_table_entry *available = nullptr;
  hash_probe p(ht, hash);
  do {
    hash_table_entry *e = &ht->slots[p.i];
    if (!e->present) {
      // Remember the first reusable slot but keep walking past deleted ones: the key may still be
      // present further on, and stopping here would store it twice.
      if (!available)
        available = e;
      if (!e->deleted)
        break;
    } else if (e->hash == hash &&
               (pointer_keys ? e->key == key : ht->equals_fn(key, e->key))) {
      // A duplicate replaces both key and data, and the counts stay unchanged.
      e->key = key;
      e->data = data;
      return e;
    }
  } while (p.next());

  // Reached with nothing only when every slot is live, which takes a rehash that could not grow
  // the table.
  if (!available)
    return nullptr;
  if (available->deleted)
    ht->deleted_count--;
  ht->entry_count++;
  available->hash = hash;
  available->key = key;
  available->data = data;
  available->present = 1;
  available->deleted = 0;
  return available;
}

hash_table_entry *_zuna_hash_table_insert_pre_hashed(hash_table *ht, uint32_t hash,
                                                     const void *key, void *data) {
  if (ht->equals_fn == _zuna_key_pointer_equal)
    return insert<true>(ht, hash, key, data);
  return insert<false>(ht, hash, key, data);
}

hash_table_entry *_zuna_hash_table_insert(hash_table *ht, const void *key, void *data) {
  return _zuna_hash_table_insert_pre_hashed(ht, hash_key(ht, key), key, data);
}

// The entry must belong to this table. No slot moves, so a walk with _zuna_hash_table_next_entry
// can continue from the removed entry.
void _zuna_hash_table_remove(hash_table *ht, hash_table_entry *entry) {
  if (!entry)
    return;
  entry->present = 0;
  entry->deleted = 1;
  ht->entry_count--;
  ht->deleted_count++;
}

void _zuna_hash_table_remove_key(hash_table *ht, const void *key) {
  _zuna_hash_table_remove(ht, _zuna_hash_table_search(ht, key));
}

// Pass null to start, then the previous result. Order follows the slots, and an insert between
// calls may replace the array being walked.
hash_table_entry *_zuna_hash_table_next_entry(const hash_table *ht,
                                              const hash_table_entry *entry) {
  hash_table_entry *e = entry ? (hash_table_entry *)entry + 1 : ht->slots;
  hash_table_entry *end = ht->slots + ht->size;
  for (; e < end; e++)
    if (e->present)
      return e;
  return nullptr;
}

// The count is a total, not an addition to the present entries. A request for 100 from row 0 picks
// the row with quota 128 and 151 slots.
bool _zuna_hash_table_reserve(hash_table *ht, uint32_t count) {
  if (count < ht->max_entries)
    return true;
  for (uint32_t i = ht->size_index + 1; i < hash_sizes_count; i++) {
    if (hash_sizes[i].max_entries >= count) {
      rehash(ht, i);
      break;
    }
  }
  // Since rehash reports no failure, the quota itself shows whether it worked.
  return ht->max_entries >= count;
}

// Replaces the contents of dst without calling any delete callback. Both tables should use the
// same hash and compare functions, because only the first branch copies them while stored hashes
// are reused in all.
bool _zuna_hash_table_clone_into(hash_table *dst, const hash_table *src) {
  if (dst->size < src->size) {
    free_slot_array(dst);
    void *owner = dst->owner;
    hash_table_entry *own_inline = dst->inline_slots;
    // Copies everything ahead of the inline slots, including the owner and slots pointers of src,
    // so both are set again below.
    memcpy((void *)dst, (const void *)src, offsetof(hash_table, inline_slots));
    dst->owner = owner;
    if (src->slots == src->inline_slots) {
      dst->slots = own_inline;
      memcpy(dst->inline_slots, src->inline_slots, sizeof(dst->inline_slots));
      return true;
    }
    dst->slots = ralloc_array(owner, hash_table_entry, src->size);
    if (!dst->slots)
      return false;
    memcpy(dst->slots, src->slots, sizeof(hash_table_entry) * src->size);
    return true;
  }

  if (dst->size == src->size) {
    // Equal sizes give equal probe sequences, so slots can be copied in place, deleted marks
    // included.
    memcpy(dst->slots, src->slots, sizeof(hash_table_entry) * src->size);
    dst->entry_count = src->entry_count;
    dst->deleted_count = src->deleted_count;
    return true;
  }

  memset(dst->slots, 0, sizeof(hash_table_entry) * dst->size);
  dst->entry_count = 0;
  dst->deleted_count = 0;
  // A larger dst has a different geometry, so live entries are inserted anew by their stored hash.
  for (uint32_t i = 0; i < src->size; i++) {
    const hash_table_entry *e = &src->slots[i];
    if (e->present)
      _zuna_hash_table_insert_pre_hashed(dst, e->hash, e->key, e->data);
  }
  return true;
}

// --- 64-bit keys ------------------------------------------------------------

static_assert(sizeof(void *) == sizeof(uint64_t), "64-bit keys are stored in the key pointer");

// The integer is never dereferenced. Key 0 becomes a null pointer and works like any other, as the
// flags and not the key tell whether a slot is used.
static inline const void *u64_key(uint64_t key) { return (const void *)(uintptr_t)key; }

hash_table_u64 *_zuna_hash_table_u64_create(void *ctx) {
  hash_table_u64 *ht = rzalloc(ctx, hash_table_u64);
  if (!ht)
    return nullptr;
  _zuna_pointer_hash_table_init(&ht->table, ht);
  return ht;
}

void _zuna_hash_table_u64_insert(hash_table_u64 *ht, uint64_t key, void *data) {
  if (!_zuna_hash_table_insert(&ht->table, u64_key(key), data))
    util_out_of_memory("_zuna_hash_table_u64_insert");
}

// Null means either a missing key or a stored null.
void *_zuna_hash_table_u64_search(const hash_table_u64 *ht, uint64_t key) {
  hash_table_entry *e = _zuna_hash_table_search(&ht->table, u64_key(key));
  return e ? e->data : nullptr;
}

void _zuna_hash_table_u64_remove(hash_table_u64 *ht, uint64_t key) {
  _zuna_hash_table_remove_key(&ht->table, u64_key(key));
}

void _zuna_hash_table_u64_clear(hash_table_u64 *ht) {
  if (ht)
    _zuna_hash_table_clear(&ht->table, nullptr);
}

// Slot arrays are ralloc children of ht, so they go with it.
void _zuna_hash_table_u64_destroy(hash_table_u64 *ht) { ralloc_free(ht); }

// --- Stock functions --------------------------------------------------------

uint32_t _zuna_hash_data(const void *data, size_t size) {
  return data ? zuna_xxh32(data, size, 0) : EMPTY_XXH32;
}

uint32_t _zuna_hash_data_with_seed(const void *data, size_t size, uint32_t seed) {
  return zuna_xxh32(data, data ? size : 0, seed);
}

// Hashes the four bytes that key points to, not the pointer.
uint32_t _zuna_hash_u32(const void *key) { return zuna_xxh32(key, 4, 0); }

uint32_t _zuna_hash_string_with_length(const void *key, unsigned length) {
  return key ? zuna_xxh32(key, length, 0) : EMPTY_XXH32;
}

// A null string hashes like an empty one.
uint32_t _zuna_hash_string(const void *key) {
  return _zuna_hash_string_with_length(key, key ? (unsigned)strlen((const char *)key) : 0);
}

// The two lowest bits are dropped, so the 64-bit keys 0 to 3 all hash to 0 and share one probe
// sequence; the identity compare tells them apart.
uint32_t _zuna_hash_pointer(const void *pointer) { return hash_pointer_inline(pointer); }

bool _zuna_key_string_equal(const void *a, const void *b) {
  return strcmp((const char *)a, (const char *)b) == 0;
}

bool _zuna_key_pointer_equal(const void *a, const void *b) { return a == b; }
