// Open-addressing hash map from untyped keys to untyped data, with
// caller-supplied hash and equality functions. Small tables live entirely in
// the inline slots; larger slot arrays are allocated under the owner context.
// Entry pointers stay valid until the next insertion, clear or free.
#ifndef UTIL_HASH_TABLE_H
#define UTIL_HASH_TABLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include "util/hash_sizes.h"

extern "C" {
#endif

#define HASH_TABLE_INLINE_SLOTS 19

struct hash_table_entry {
  uint32_t hash;
  uint8_t present;
  uint8_t deleted;
  const void *key;
  void *data;
};

typedef uint32_t (*hash_table_hash_fn)(const void *key);
// Called with the key being looked up first and the stored key second.
typedef bool (*hash_table_equals_fn)(const void *a, const void *b);

struct hash_table {
  void *owner;
  struct hash_table_entry *slots;
  hash_table_hash_fn hash_fn;
  hash_table_equals_fn equals_fn;
  uint32_t size;
  uint32_t step_modulus;
  uint64_t size_magic;
  uint64_t step_magic;
  uint32_t max_entries;
  uint32_t size_index;
  uint32_t entry_count;
  uint32_t deleted_count;
  struct hash_table_entry inline_slots[HASH_TABLE_INLINE_SLOTS];
};

struct hash_table *_zuna_hash_table_create(void *ctx, hash_table_hash_fn hash,
                                           hash_table_equals_fn equals);
void _zuna_hash_table_init(struct hash_table *ht, void *owner, hash_table_hash_fn hash,
                           hash_table_equals_fn equals);
struct hash_table *_zuna_pointer_hash_table_create(void *ctx);
void _zuna_pointer_hash_table_init(struct hash_table *ht, void *owner);

void _zuna_hash_table_destroy(struct hash_table *ht,
                              void (*delete_function)(struct hash_table_entry *entry));
void _zuna_hash_table_fini(struct hash_table *ht,
                           void (*delete_function)(struct hash_table_entry *entry));
void _zuna_hash_table_clear(struct hash_table *ht,
                            void (*delete_function)(struct hash_table_entry *entry));

struct hash_table_entry *_zuna_hash_table_insert(struct hash_table *ht, const void *key,
                                                 void *data);
struct hash_table_entry *_zuna_hash_table_insert_pre_hashed(struct hash_table *ht,
                                                            uint32_t hash, const void *key,
                                                            void *data);
struct hash_table_entry *_zuna_hash_table_search_pre_hashed(const struct hash_table *ht,
                                                            uint32_t hash, const void *key);
void _zuna_hash_table_remove(struct hash_table *ht, struct hash_table_entry *entry);
void _zuna_hash_table_remove_key(struct hash_table *ht, const void *key);
struct hash_table_entry *_zuna_hash_table_next_entry(const struct hash_table *ht,
                                                     const struct hash_table_entry *entry);
bool _zuna_hash_table_reserve(struct hash_table *ht, uint32_t count);
bool _zuna_hash_table_clone_into(struct hash_table *dst, const struct hash_table *src);

// Iteration in slot order; removing the current entry while iterating is fine.
#define hash_table_foreach(ht, entry)                                              \
  for (struct hash_table_entry *entry = _zuna_hash_table_next_entry(ht, NULL); entry; \
       entry = _zuna_hash_table_next_entry(ht, entry))

// A table keyed by 64-bit integers; every value, 0 included, is a valid key.
struct hash_table_u64 {
  struct hash_table table;
};

struct hash_table_u64 *_zuna_hash_table_u64_create(void *ctx);
void _zuna_hash_table_u64_insert(struct hash_table_u64 *ht, uint64_t key, void *data);
void *_zuna_hash_table_u64_search(const struct hash_table_u64 *ht, uint64_t key);
void _zuna_hash_table_u64_remove(struct hash_table_u64 *ht, uint64_t key);
void _zuna_hash_table_u64_clear(struct hash_table_u64 *ht);
void _zuna_hash_table_u64_destroy(struct hash_table_u64 *ht);

// Stock hash and equality functions.
uint32_t _zuna_hash_data(const void *data, size_t size);
uint32_t _zuna_hash_data_with_seed(const void *data, size_t size, uint32_t seed);
uint32_t _zuna_hash_u32(const void *key);
uint32_t _zuna_hash_string(const void *key);
uint32_t _zuna_hash_string_with_length(const void *key, unsigned length);
uint32_t _zuna_hash_pointer(const void *pointer);
bool _zuna_key_string_equal(const void *a, const void *b);
bool _zuna_key_pointer_equal(const void *a, const void *b);

// The search of a pointer table past its first slot, and the search of any
// other table: the out-of-line parts of _zuna_hash_table_search.
struct hash_table_entry *_zuna_hash_table_search_past(const struct hash_table *ht, uint32_t hash,
                                                      const void *key,
                                                      struct hash_table_entry *first);
struct hash_table_entry *_zuna_hash_table_search_general(const struct hash_table *ht,
                                                         const void *key);

#ifdef __cplusplus
// Pointer tables are the hot case and most of their searches end at the
// first slot: that much is done in line, as a template map's find would be,
// with no call and no taken branch on a hit. The key goes first, as it rarely
// matches by chance; a removed entry keeps its key, so the flag still decides.
inline struct hash_table_entry *_zuna_hash_table_search(const struct hash_table *ht,
                                                        const void *key) {
  if (__builtin_expect(ht->equals_fn == _zuna_key_pointer_equal, 1) &&
      __builtin_expect(ht->hash_fn == _zuna_hash_pointer, 1)) {
    const uint32_t hash = hash_pointer_inline(key);
    struct hash_table_entry *first = ht->slots + hash_fastmod(hash, ht->size_magic, ht->size);
    if (__builtin_expect(first->key == key && first->present && first->hash == hash, 1))
      return first;
    return _zuna_hash_table_search_past(ht, hash, key, first);
  }
  return _zuna_hash_table_search_general(ht, key);
}
#endif

#ifdef __cplusplus
}
#endif

#endif
