/*
 * Keeps each key beside its hash in one flat slot array, which starts inside the set and moves to
 * ralloc memory the first time it is rebuilt. Lookup, insertion and rebuilding walk the same
 * hash_probe sequence, so a key can be found only while the growth row loaded in the set matches
 * its array. Before inserting, members plus removed slots are checked against max_entries and the
 * array may be rebuilt. That moves the entries, so entry pointers last only until the next add or
 * resize.
 */
#include "util/set.h"

#include <cassert>
#include <cstring>

#include "util/hash_sizes.h"
#include "util/ralloc.h"

// Removed slots point here, so no flag bytes are needed in the entries.
static const uint32_t deleted_key_value = 0;
static const void *const deleted_key = &deleted_key_value;

static inline bool is_member(const set_entry *e) { return e->key && e->key != deleted_key; }

// Both branches must give the same value for a key, because the hash is stored in the entry and
// compared on later lookups.
static inline uint32_t hash_key(const set *s, const void *key) {
  if (s->hash_fn == _zuna_hash_pointer)
    return hash_pointer_inline(key);
  return s->hash_fn(key);
}

static inline bool keys_equal(const set *s, const void *a, const void *b) {
  return s->equals_fn == _zuna_key_pointer_equal ? a == b : s->equals_fn(a, b);
}

// Allocates nothing, so row 0 must fit the inline slots. Since slots then points into the set
// itself, a plain byte copy would still refer to the original.
void _zuna_set_init(set *s, void *owner, hash_table_hash_fn hash, hash_table_equals_fn equals) {
  s->owner = owner;
  s->hash_fn = hash;
  s->equals_fn = equals;
  hash_table_load_row(s, 0);
  s->entry_count = 0;
  s->deleted_count = 0;
  memset(s->inline_slots, 0, sizeof(s->inline_slots));
  s->slots = s->inline_slots;
}

set *_zuna_set_create(void *ctx, hash_table_hash_fn hash, hash_table_equals_fn equals) {
  set *s = ralloc(ctx, set);
  if (!s)
    return nullptr;
  // The set is its own owner here, so slot arrays allocated later become its ralloc children and
  // go when it is freed.
  _zuna_set_init(s, s, hash, equals);
  return s;
}

set *_zuna_pointer_set_create(void *ctx) {
  return _zuna_set_create(ctx, _zuna_hash_pointer, _zuna_key_pointer_equal);
}

void _zuna_pointer_set_init(set *s, void *owner) {
  _zuna_set_init(s, owner, _zuna_hash_pointer, _zuna_key_pointer_equal);
}

set *_zuna_set_clone(const set *s, void *ctx) {
  set *c = ralloc(ctx, set);
  if (!c)
    return nullptr;
  // This also copies the source's slots pointer, which is redirected below to the clone's own
  // storage. Keys are shared, not duplicated.
  memcpy((void *)c, (const void *)s, sizeof(set));
  c->owner = ctx;
  if (s->slots == s->inline_slots) {
    c->slots = c->inline_slots;
    return c;
  }
  c->slots = ralloc_array(ctx, set_entry, s->size);
  if (!c->slots) {
    ralloc_free(c);
    return nullptr;
  }
  memcpy(c->slots, s->slots, sizeof(set_entry) * s->size);
  return c;
}

static void call_delete(set *s, void (*delete_function)(set_entry *)) {
  if (!delete_function || !s->slots)
    return;
  for (uint32_t i = 0; i < s->size; i++)
    if (is_member(&s->slots[i]))
      delete_function(&s->slots[i]);
}

void _zuna_set_fini(set *s, void (*delete_function)(set_entry *)) {
  if (!s)
    return;
  call_delete(s, delete_function);
  if (s->slots != s->inline_slots)
    ralloc_free(s->slots);
  // Null slots make call_delete skip a set that is already finished.
  s->slots = nullptr;
}

void _zuna_set_destroy(set *s, void (*delete_function)(set_entry *)) {
  if (!s)
    return;
  _zuna_set_fini(s, delete_function);
  ralloc_free(s);
}

void _zuna_set_clear(set *s, void (*delete_function)(set_entry *)) {
  if (!s)
    return;
  call_delete(s, delete_function);
  memset(s->slots, 0, sizeof(set_entry) * s->size);
  s->entry_count = 0;
  s->deleted_count = 0;
}

static void rehash(set *s, uint32_t new_index) {
  // As long as used slots stay within max_entries, this many removed ones leave no room for
  // members, so wiping in place does the job without allocating.
  if (new_index == s->size_index && s->deleted_count == s->max_entries) {
    memset(s->slots, 0, sizeof(set_entry) * s->size);
    s->entry_count = 0;
    s->deleted_count = 0;
    return;
  }
  if (new_index >= hash_sizes_count)
    return;

  // On failure the set stays as it was, and the caller carries on with the old array.
  set_entry *slots = rzalloc_array(s->owner, set_entry, hash_sizes[new_index].size);
  if (!slots)
    return;

  set_entry *old_slots = s->slots;
  const uint32_t old_size = s->size;
  hash_table_load_row(s, new_index);
  s->deleted_count = 0;

  for (uint32_t j = 0; j < old_size; j++) {
    const set_entry *e = &old_slots[j];
    if (!is_member(e))
      continue;
    // Members are already distinct, so the stored hash and the first empty slot are enough and no
    // keys are compared. The new row must have room for entry_count, as this search has no end
    // test.
    hash_probe p(s, e->hash);
    while (slots[p.i].key)
      p.next();
    slots[p.i] = *e;
  }

  if (old_slots != s->inline_slots)
    ralloc_free(old_slots);
  s->slots = slots;
}

set_entry *_zuna_set_search_pre_hashed(const set *s, uint32_t hash, const void *key) {
  hash_probe p(s, hash);
  do {
    set_entry *e = &s->slots[p.i];
    // An empty slot ends the search, but a removed one does not: the key may have been placed
    // beyond it.
    if (!e->key)
      return nullptr;
    if (e->key != deleted_key && e->hash == hash && keys_equal(s, key, e->key))
      return e;
  } while (p.next());
  return nullptr;
}

set_entry *_zuna_set_search(const set *s, const void *key) {
  return _zuna_set_search_pre_hashed(s, hash_key(s, key), key);
}

set_entry *_zuna_set_search_or_add_pre_hashed(set *s, uint32_t hash, const void *key,
                                              bool *found) {
  // These two mark empty and removed slots.
  assert(key && key != deleted_key);
  // Too many members move to the next row; too many removed slots only rebuild at the same size.
  // If max_entries were 8, 8 members would grow the set, while 5 members and 3 removed slots would
  // be rebuilt in place of growing. This runs before the lookup, so even a key already present can
  // move the entries.
  if (s->entry_count >= s->max_entries)
    rehash(s, s->size_index + 1);
  else if (s->entry_count + s->deleted_count >= s->max_entries)
    rehash(s, s->size_index);

  set_entry *available = nullptr;
  hash_probe p(s, hash);
  do {
    set_entry *e = &s->slots[p.i];
    if (!is_member(e)) {
      // The first reusable slot is remembered, but probing goes on to an empty slot, or the same
      // key could be added twice.
      if (!available)
        available = e;
      if (!e->key)
        break;
    } else if (e->hash == hash && keys_equal(s, key, e->key)) {
      if (found)
        *found = true;
      return e;
    }
  } while (p.next());

  if (found)
    *found = false;
  // Reached when the probe ends without a free slot, for instance after a rebuild could not
  // allocate.
  if (!available)
    return nullptr;
  if (available->key == deleted_key)
    s->deleted_count--;
  s->entry_count++;
  available->hash = hash;
  available->key = key;
  return available;
}

set_entry *_zuna_set_search_or_add(set *s, const void *key, bool *found) {
  return _zuna_set_search_or_add_pre_hashed(s, hash_key(s, key), key, found);
}

set_entry *_zuna_set_add_pre_hashed(set *s, uint32_t hash, const void *key) {
  set_entry *e = _zuna_set_search_or_add_pre_hashed(s, hash, key, nullptr);
  // An equal key already present is replaced by the new pointer, whereas search_or_add keeps the
  // old one.
  if (e)
    e->key = key;
  return e;
}

set_entry *_zuna_set_add(set *s, const void *key) {
  return _zuna_set_add_pre_hashed(s, hash_key(s, key), key);
}

// The entry must be a current member, or the counts drift. Its slot is marked rather than emptied
// so that probes still pass through it.
void _zuna_set_remove(set *s, set_entry *entry) {
  if (!entry)
    return;
  entry->key = deleted_key;
  s->entry_count--;
  s->deleted_count++;
}

void _zuna_set_remove_key(set *s, const void *key) {
  _zuna_set_remove(s, _zuna_set_search(s, key));
}

set_entry *_zuna_set_next_entry(const set *s, const set_entry *entry) {
  set_entry *e = entry ? (set_entry *)entry + 1 : s->slots;
  set_entry *end = s->slots + s->size;
  for (; e < end; e++)
    if (is_member(e))
      return e;
  return nullptr;
}

void _zuna_set_resize(set *s, uint32_t count) {
  // Asking for less than the current membership, even 0, shrinks only as far as the members allow.
  uint32_t want = count > s->entry_count ? count : s->entry_count;
  for (uint32_t i = 0; i < hash_sizes_count; i++) {
    if (hash_sizes[i].max_entries >= want) {
      rehash(s, i);
      return;
    }
  }
}

bool _zuna_set_intersects(const set *a, const set *b) {
  // Walks the smaller set and probes the larger. The lookup uses the probed set's functions, so
  // both sets should hash and compare alike.
  if (b->entry_count < a->entry_count) {
    const set *t = a;
    a = b;
    b = t;
  }
  set_foreach(a, e) {
    if (_zuna_set_search(b, e->key))
      return true;
  }
  return false;
}

static bool all_members_in(const set *a, const set *b) {
  set_foreach(a, e) {
    if (!_zuna_set_search(b, e->key))
      return false;
  }
  return true;
}

bool _zuna_set_equal(const set *a, const set *b) {
  if (a->entry_count != b->entry_count)
    return false;
  // With equal counts and a shared equality the first pass settles it; the second matters when the
  // sets' functions differ.
  return all_members_in(a, b) && all_members_in(b, a);
}
