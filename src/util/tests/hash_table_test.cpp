/*
 * Checks a hash table with open addressing, its variant for 64-bit keys and a pointer set built on
 * the same size rows. The first tests pin down the size rows and hash functions that slot
 * positions depend on; later ones check growth, tombstones, iteration, cloning and ownership of
 * the slots. Randomised tests run the same operations on a standard container and compare the
 * results. Another compares each search with a plain walk over the slots. Many tests look straight
 * into fields such as `size`, `slots` and `deleted_count`, so a change of layout or growth policy
 * shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <xxhash.h>

#include "util/hash_sizes.h"
#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/set.h"
#include "util/xxh32_small.h"

namespace hash_table_test {

namespace {

// Makes a key out of a number. The pointer is never dereferenced, so it may be used only with hash
// and equality functions that look at the address alone.
const void *key_of(uintptr_t v) { return (const void *)v; }

// Every key collides: probing, tombstones and replacement all get exercised.
uint32_t collide_hash(const void *) { return 5; }
// A few buckets, so keys collide but not all of them.
uint32_t weak_hash(const void *k) { return (uint32_t)((uintptr_t)k % 7); }

bool is_prime(uint32_t n) {
  if (n < 2)
    return false;
  // The divisor is 64 bits wide so that d * d cannot wrap when n is near the top of the 32-bit
  // range.
  for (uint64_t d = 2; d * d <= n; d++)
    if (n % d == 0)
      return false;
  return true;
}

TEST(HashSizes, RowsArePrimePairsWithExactReciprocals) {
  std::mt19937 rng(1);
  for (uint32_t i = 0; i < hash_sizes_count; i++) {
    const hash_size_row &r = hash_sizes[i];
    // Row 0 takes 16 entries in 19 slots, and each further row doubles the limit.
    EXPECT_EQ(r.max_entries, 1u << (i + 4));
    // With more slots than permitted entries a slot stays empty, and an empty slot is what ends an
    // unsuccessful search early.
    EXPECT_GT(r.size, r.max_entries);
    // The probe step is 1 + hash % step_modulus, thus from 1 to size - 2. It is never zero and, as
    // size is prime, a probe visits every slot before it returns to its start.
    EXPECT_EQ(r.step_modulus, r.size - 2);
    EXPECT_TRUE(is_prime(r.size)) << r.size;
    EXPECT_TRUE(is_prime(r.step_modulus)) << r.step_modulus;
    // The multiply-based remainder is most likely to be off by one next to a multiple of the
    // divisor and at the top of the 32-bit range.
    for (uint32_t a : {0u, 1u, r.size - 1, r.size, r.size + 1, UINT32_MAX, UINT32_MAX - 1}) {
      EXPECT_EQ(hash_fastmod(a, r.size_magic, r.size), a % r.size);
      EXPECT_EQ(hash_fastmod(a, r.step_magic, r.step_modulus), a % r.step_modulus);
    }
    for (int k = 0; k < 2000; k++) {
      uint32_t a = rng();
      ASSERT_EQ(hash_fastmod(a, r.size_magic, r.size), a % r.size);
      ASSERT_EQ(hash_fastmod(a, r.step_magic, r.step_modulus), a % r.step_modulus);
    }
  }
}

TEST(HashFunctions, StockValues) {
  // Null data gives a fixed value whatever length is passed, so the length must not be used to
  // read from it.
  EXPECT_EQ(_zuna_hash_data(nullptr, 0), 46947589u);
  EXPECT_EQ(_zuna_hash_data(nullptr, 123), 46947589u);
  EXPECT_EQ(_zuna_hash_string_with_length(nullptr, 7), 46947589u);
  EXPECT_EQ(_zuna_hash_data("abcd", 4), XXH32("abcd", 4, 0));
  EXPECT_EQ(_zuna_hash_data_with_seed("abcd", 4, 99), XXH32("abcd", 4, 99));
  EXPECT_EQ(_zuna_hash_string("hello"), XXH32("hello", 5, 0));
  // The length bounds the hash, not the terminator: only "hel" counts.
  EXPECT_EQ(_zuna_hash_string_with_length("hello", 3), XXH32("hel", 3, 0));
  uint32_t v = 0x12345678;
  EXPECT_EQ(_zuna_hash_u32(&v), XXH32(&v, 4, 0));
  std::mt19937_64 rng(5);
  // The pointer hash folds four shifted copies and keeps the low 32 bits. The lowest two address
  // bits drop out, so keys 1, 2 and 3 hash alike; many tests use multiples of 8, 16 or 64 to
  // spread their keys.
  for (uintptr_t p : {uintptr_t(0x123456789abcdef0ull), uintptr_t(0), ~uintptr_t(0), uintptr_t(1) << 63,
                      uintptr_t(rng()), uintptr_t(rng()), uintptr_t(rng()), uintptr_t(rng())})
    EXPECT_EQ(_zuna_hash_pointer(key_of(p)), (uint32_t)((p >> 14) ^ (p >> 10) ^ (p >> 6) ^ (p >> 2))) << p;
  // Two strings with the same text in separate buffers: equal by content, different by address.
  std::string a = "same", b = "same";
  EXPECT_TRUE(_zuna_key_string_equal(a.c_str(), b.c_str()));
  EXPECT_FALSE(_zuna_key_pointer_equal(a.c_str(), b.c_str()));
}

// The inline short-input path against the library, at every length up to
// past the 16-byte switch, every alignment, edge seeds and edge bytes.
TEST(HashFunctions, InlineXxh32IsTheLibrarys) {
  std::mt19937 rng(7);
  // The longest read starts at offset 7 and covers 40 bytes, so it ends within the 72-byte buffer.
  unsigned char buf[64 + 8];
  for (unsigned char &c : buf)
    c = (unsigned char)rng();
  // 0xff would expose a byte that is sign-extended when it is mixed in.
  buf[3] = 0xff;
  buf[5] = 0x00;
  for (uint32_t seed : {0u, 1u, 0xffffffffu, 0x9e3779b1u, (uint32_t)rng()})
    for (size_t len = 0; len <= 40; len++)
      for (size_t at = 0; at < 8; at++)
        EXPECT_EQ(zuna_xxh32(buf + at, len, seed), XXH32(buf + at, len, seed))
            << "length " << len << " at offset " << at << ", seed " << seed;
}

TEST(HashTable, GrowsAtRowLimits) {
  hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
  for (uintptr_t i = 1; i <= 16; i++)
    ASSERT_NE(_zuna_hash_table_insert(ht, key_of(i * 64), nullptr), nullptr);
  // Sixteen entries are exactly the first row's limit, and they still live in the slots embedded
  // in the table.
  EXPECT_EQ(ht->size, 19u);
  EXPECT_EQ(ht->slots, ht->inline_slots);
  // The 17th entry exceeds the limit of 16, so the table moves to the next row and to allocated
  // slots. Those are a ralloc child of the table and are freed with it.
  _zuna_hash_table_insert(ht, key_of(17 * 64), nullptr);
  EXPECT_EQ(ht->size, 43u);
  EXPECT_NE(ht->slots, ht->inline_slots);
  EXPECT_EQ(ralloc_parent(ht->slots), ht);
  for (uintptr_t i = 18; i <= 33; i++)
    _zuna_hash_table_insert(ht, key_of(i * 64), nullptr);
  // The 43-slot row holds 32 entries; the 33rd causes the move to 73.
  EXPECT_EQ(ht->size, 73u);
  EXPECT_EQ(ht->entry_count, 33u);
  for (uintptr_t i = 1; i <= 33; i++)
    EXPECT_NE(_zuna_hash_table_search(ht, key_of(i * 64)), nullptr);
  _zuna_hash_table_destroy(ht, nullptr);
}

TEST(HashTable, ReservePicksRow) {
  // `count` is the number asked for, `size` the slots afterwards, `ok` the result. From a new
  // table, 16 already leaves the 19-slot row although that row's limit is 16, while 128 gets the
  // 151-slot row whose limit is 128. A request no row can hold fails and leaves the table as it
  // was.
  struct Case {
    uint32_t count;
    uint32_t size;
    bool ok;
  } cases[] = {
      {0, 19, true},      {15, 19, true},    {16, 43, true},         {100, 151, true},
      {128, 151, true},   {129, 283, true},  {5000, 9013, true},     {UINT32_MAX, 19, false},
  };
  for (const Case &c : cases) {
    hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
    EXPECT_EQ(_zuna_hash_table_reserve(ht, c.count), c.ok) << c.count;
    EXPECT_EQ(ht->size, c.size) << c.count;
    _zuna_hash_table_destroy(ht, nullptr);
  }
}

TEST(HashTable, EqualKeyReplacesKeyAndData) {
  hash_table *ht = _zuna_hash_table_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
  std::string k1 = "key", k2 = "key";
  // Only the addresses of d1 and d2 are used; their values are never read.
  int d1, d2;
  hash_table_entry *e1 = _zuna_hash_table_insert(ht, k1.c_str(), &d1);
  hash_table_entry *e2 = _zuna_hash_table_insert(ht, k2.c_str(), &d2);
  EXPECT_EQ(e1, e2);
  // The stored key pointer changes to the new one as well, so after a replacement the table refers
  // to k2's buffer and no longer to k1's.
  EXPECT_EQ(e2->key, k2.c_str());
  EXPECT_EQ(e2->data, &d2);
  EXPECT_EQ(ht->entry_count, 1u);
  EXPECT_EQ(_zuna_hash_table_search(ht, "key")->data, &d2);
  EXPECT_EQ(_zuna_hash_table_search(ht, "kex"), nullptr);
  _zuna_hash_table_destroy(ht, nullptr);
}

TEST(HashTable, RemovedSlotKeepsLaterProbesReachable) {
  // With hash 5 and 19 slots the probe starts at slot 5 and steps by 1 + 5 % 17 = 6, so key 1
  // lands in slot 5 and key 2 in slot 11.
  hash_table *ht = _zuna_hash_table_create(nullptr, collide_hash, _zuna_key_pointer_equal);
  _zuna_hash_table_insert(ht, key_of(1), nullptr);
  _zuna_hash_table_insert(ht, key_of(2), nullptr);
  _zuna_hash_table_remove_key(ht, key_of(1));
  EXPECT_EQ(_zuna_hash_table_search(ht, key_of(1)), nullptr);
  // Slot 5 must be marked deleted rather than empty; an empty slot would end the search before it
  // reached slot 11.
  ASSERT_NE(_zuna_hash_table_search(ht, key_of(2)), nullptr);
  int seen = 0;
  // Iteration has to pass over the tombstone, whose slot may still hold the old key.
  hash_table_foreach(ht, e) {
    EXPECT_EQ(e->key, key_of(2));
    seen++;
  }
  EXPECT_EQ(seen, 1);
  // Re-inserting reuses the tombstone.
  _zuna_hash_table_insert(ht, key_of(3), nullptr);
  // Key 3 probes slot 5 first and takes it over, so the tombstone count falls back to zero.
  EXPECT_EQ(ht->deleted_count, 0u);
  EXPECT_EQ(ht->entry_count, 2u);
  _zuna_hash_table_destroy(ht, nullptr);
}

TEST(HashTable, TombstonesAreDroppedAtSameSize) {
  hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
  for (uintptr_t i = 1; i <= 16; i++)
    _zuna_hash_table_insert(ht, key_of(i * 16), nullptr);
  for (uintptr_t i = 1; i <= 15; i++)
    _zuna_hash_table_remove_key(ht, key_of(i * 16));
  // Removal does not free capacity: one live entry and 15 tombstones still add up to the limit of
  // 16.
  EXPECT_EQ(ht->entry_count + ht->deleted_count, 16u);
  // Live plus deleted reach the limit: this insertion rehashes at the same size.
  _zuna_hash_table_insert(ht, key_of(1000 * 16), nullptr);
  // Only one entry is live, so the rehash has no reason to grow; it just leaves the tombstones
  // behind.
  EXPECT_EQ(ht->size, 19u);
  EXPECT_EQ(ht->deleted_count, 0u);
  EXPECT_EQ(ht->entry_count, 2u);
  EXPECT_NE(_zuna_hash_table_search(ht, key_of(16 * 16)), nullptr);
  EXPECT_NE(_zuna_hash_table_search(ht, key_of(1000 * 16)), nullptr);

  // All tombstones, nothing live: emptied without reallocating.
  hash_table *t2 = _zuna_pointer_hash_table_create(nullptr);
  for (uintptr_t i = 1; i <= 16; i++)
    _zuna_hash_table_insert(t2, key_of(i * 16), nullptr);
  for (uintptr_t i = 1; i <= 16; i++)
    _zuna_hash_table_remove_key(t2, key_of(i * 16));
  _zuna_hash_table_insert(t2, key_of(7), nullptr);
  // The slots are still the embedded ones, wiped in place.
  EXPECT_EQ(t2->slots, t2->inline_slots);
  EXPECT_EQ(t2->entry_count, 1u);
  EXPECT_EQ(t2->deleted_count, 0u);
  _zuna_hash_table_destroy(ht, nullptr);
  _zuna_hash_table_destroy(t2, nullptr);
}

TEST(HashTable, IterationIsSlotOrderAndNullKeyIsStorable) {
  hash_table *ht = _zuna_pointer_hash_table_create(nullptr);
  EXPECT_EQ(_zuna_hash_table_next_entry(ht, nullptr), nullptr);
  int data;
  // Null is an ordinary key, so whether a slot is in use has to come from its flags and not from
  // its key.
  _zuna_hash_table_insert(ht, nullptr, &data);
  for (uintptr_t i = 1; i < 40; i++)
    _zuna_hash_table_insert(ht, key_of(i * 8), nullptr);
  const hash_table_entry *prev = nullptr;
  int n = 0;
  hash_table_foreach(ht, e) {
    // Entries come in rising address order. The null start value compares below any slot.
    EXPECT_LT(prev, e);
    prev = e;
    n++;
  }
  // The null key plus keys 8 to 312 in steps of 8, 39 of them.
  EXPECT_EQ(n, 40);
  hash_table_entry *e = _zuna_hash_table_search(ht, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, &data);
  _zuna_hash_table_destroy(ht, nullptr);
}

// Counter for count_delete, which receives nothing but the entry. It is shared, so a test sets it
// to zero before each call it measures.
int delete_calls;
void count_delete(hash_table_entry *) { delete_calls++; }

TEST(HashTable, ClearFiniAndDestroyCallBackEachEntry) {
  void *ctx = ralloc_context(nullptr);
  hash_table embedded;
  // The table itself sits on the stack, so its slots need another ralloc parent; after growth they
  // hang under ctx.
  _zuna_pointer_hash_table_init(&embedded, ctx);
  for (uintptr_t i = 1; i <= 50; i++)
    _zuna_hash_table_insert(&embedded, key_of(i), nullptr);
  EXPECT_EQ(ralloc_parent(embedded.slots), ctx);
  _zuna_hash_table_remove_key(&embedded, key_of(3));
  delete_calls = 0;
  _zuna_hash_table_clear(&embedded, count_delete);
  // Fifty entries went in and one was removed before, and a removed entry gets no callback.
  EXPECT_EQ(delete_calls, 49);
  EXPECT_EQ(embedded.entry_count, 0u);
  // Clearing keeps the grown slot array, and the table is usable again at once.
  EXPECT_EQ(embedded.size, 73u);
  EXPECT_EQ(_zuna_hash_table_next_entry(&embedded, nullptr), nullptr);
  _zuna_hash_table_insert(&embedded, key_of(9), nullptr);
  delete_calls = 0;
  _zuna_hash_table_fini(&embedded, count_delete);
  EXPECT_EQ(delete_calls, 1);
  // After fini the table has no slots and needs another init before further use.
  EXPECT_EQ(embedded.slots, nullptr);
  // Null tables are accepted by destroy and clear.
  _zuna_hash_table_destroy(nullptr, count_delete);
  _zuna_hash_table_clear(nullptr, count_delete);
  ralloc_free(ctx);
}

TEST(HashTable, CloneIntoEverySizeRelation) {
  // Data is three times the key and so never null, which lets a null result below stand for a
  // missing entry.
  auto fill = [](hash_table *ht, uintptr_t n) {
    for (uintptr_t i = 1; i <= n; i++)
      _zuna_hash_table_insert(ht, key_of(i), (void *)(i * 3));
  };
  // Source size (by entry count) and destination size, in rows.
  struct Case {
    uintptr_t src_entries, dst_entries;
  } cases[] = {{10, 0}, {100, 0}, {100, 10}, {40, 40}, {10, 100}, {100, 300}};
  // The pairs cover two tables with embedded slots, a source in a larger row, both in the same
  // row, and a destination in a larger row.
  for (const Case &c : cases) {
    hash_table *src = _zuna_pointer_hash_table_create(nullptr);
    hash_table *dst = _zuna_pointer_hash_table_create(nullptr);
    fill(src, c.src_entries);
    // Leaves a tombstone in the source, so the clone must not bring key 2 back to life.
    _zuna_hash_table_remove_key(src, key_of(2));
    for (uintptr_t i = 0; i < c.dst_entries; i++)
      _zuna_hash_table_insert(dst, key_of(10000 + i), nullptr);
    ASSERT_TRUE(_zuna_hash_table_clone_into(dst, src));
    EXPECT_EQ(dst->entry_count, src->entry_count);
    EXPECT_EQ(_zuna_hash_table_search(dst, key_of(2)), nullptr);
    // Cloning replaces the destination's contents rather than merging into them.
    EXPECT_EQ(_zuna_hash_table_search(dst, key_of(10000)), nullptr);
    for (uintptr_t i = 1; i <= c.src_entries; i++) {
      hash_table_entry *e = _zuna_hash_table_search(dst, key_of(i));
      EXPECT_EQ(e ? e->data : nullptr, i == 2 ? nullptr : (void *)(i * 3)) << i;
    }
    // The copy is independent of its source.
    _zuna_hash_table_insert(dst, key_of(5555), nullptr);
    EXPECT_EQ(_zuna_hash_table_search(src, key_of(5555)), nullptr);
    _zuna_hash_table_destroy(src, nullptr);
    _zuna_hash_table_destroy(dst, nullptr);
  }
}

TEST(HashTable, U64KeysIncludingZero) {
  void *ctx = ralloc_context(nullptr);
  hash_table_u64 *ht = _zuna_hash_table_u64_create(ctx);
  int a, b;
  _zuna_hash_table_u64_insert(ht, 0, &a);
  // Both ends of the key range have to work, so neither value may be reserved as a marker for an
  // empty or deleted slot.
  _zuna_hash_table_u64_insert(ht, UINT64_MAX, &b);
  EXPECT_EQ(_zuna_hash_table_u64_search(ht, 0), &a);
  EXPECT_EQ(_zuna_hash_table_u64_search(ht, UINT64_MAX), &b);
  _zuna_hash_table_u64_insert(ht, 0, &b);
  EXPECT_EQ(_zuna_hash_table_u64_search(ht, 0), &b);
  _zuna_hash_table_u64_remove(ht, 0);
  EXPECT_EQ(_zuna_hash_table_u64_search(ht, 0), nullptr);
  // These keys differ only above bit 39; their low 32 bits are all zero.
  for (uint64_t k = 1; k < 100; k++)
    _zuna_hash_table_u64_insert(ht, k << 40, &a);
  EXPECT_EQ(_zuna_hash_table_u64_search(ht, 50ull << 40), &a);
  _zuna_hash_table_u64_clear(ht);
  EXPECT_EQ(_zuna_hash_table_u64_search(ht, 50ull << 40), nullptr);
  _zuna_hash_table_u64_destroy(ht);
  ralloc_free(ctx);
}

// Random insert/search/remove (including removal while iterating) against
// std::unordered_map, with stock, weak and fully colliding hashes.
TEST(HashTable, RandomOpsMatchUnorderedMap) {
  for (hash_table_hash_fn hash : {_zuna_hash_pointer, weak_hash, collide_hash}) {
    // The fixed seed repeats the same operations on each run, so a failure can be reproduced.
    std::mt19937 rng(42);
    // With a constant hash each lookup walks the whole chain, so the key range and the number of
    // operations are kept small.
    const uintptr_t key_range = hash == collide_hash ? 60 : 3000;
    const int ops = hash == collide_hash ? 3000 : 40000;
    hash_table *ht = _zuna_hash_table_create(nullptr, hash, _zuna_key_pointer_equal);
    std::unordered_map<uintptr_t, uintptr_t> oracle;
    for (int op = 0; op < ops; op++) {
      uintptr_t k = rng() % key_range;
      // Out of eight draws three insert, two search, two remove, and one may start a sweep, so the
      // table tends to fill while tombstones keep appearing.
      switch (rng() % 8) {
      case 0: case 1: case 2: {
        uintptr_t v = rng();
        ASSERT_NE(_zuna_hash_table_insert(ht, key_of(k), (void *)v), nullptr);
        oracle[k] = v;
        break;
      }
      case 3: case 4: {
        hash_table_entry *e = _zuna_hash_table_search(ht, key_of(k));
        auto it = oracle.find(k);
        ASSERT_EQ(e != nullptr, it != oracle.end());
        if (e) {
          ASSERT_EQ((uintptr_t)e->data, it->second);
        }
        break;
      }
      case 5: case 6:
        _zuna_hash_table_remove_key(ht, key_of(k));
        oracle.erase(k);
        break;
      case 7:
        // A sweep visits every slot, so only about one in 50 of these draws does it.
        if (rng() % 50 == 0) {
          uintptr_t m = 2 + rng() % 3;
          hash_table_foreach(ht, e) {
            if ((uintptr_t)e->key % m == 0) {
              // The key is read from the entry before the entry is removed; the reverse order
              // would rely on a removed slot keeping its key.
              oracle.erase((uintptr_t)e->key);
              // Removing the current entry during iteration works only as long as removal neither
              // moves entries nor reallocates the slots.
              _zuna_hash_table_remove(ht, e);
            }
          }
        }
        break;
      }
      ASSERT_EQ(ht->entry_count, oracle.size());
    }
    size_t seen = 0;
    hash_table_foreach(ht, e) {
      auto it = oracle.find((uintptr_t)e->key);
      ASSERT_NE(it, oracle.end());
      EXPECT_EQ((uintptr_t)e->data, it->second);
      seen++;
    }
    // Each visited entry was found in the map, so an equal count means nothing was left out or
    // visited twice.
    EXPECT_EQ(seen, oracle.size());
    _zuna_hash_table_destroy(ht, nullptr);
  }
}

// The search as the table defines it, one slot at a time with divisions.
const hash_table_entry *walk_search(const hash_table *ht, uint32_t hash, const void *key) {
  // For hash 5 and size 19 this visits 5, 11, 17, then 23 % 19 = 4, and so on.
  const uint32_t start = hash % ht->size, step = 1 + hash % (ht->size - 2);
  uint32_t i = start;
  do {
    const hash_table_entry *e = &ht->slots[i];
    if (e->present && e->hash == hash && ht->equals_fn(key, e->key))
      return e;
    // Only a slot that is neither present nor deleted ends the walk; a tombstone is stepped over,
    // since the key may lie beyond it.
    if (!e->present && !e->deleted)
      return nullptr;
    i = (i + step) % ht->size;
  } while (i != start);
  return nullptr;
}

// Identity, but not the stock function: takes the general search.
bool same_pointer(const void *a, const void *b) { return a == b; }

// Each search returns the very slot of the one-slot-at-a-time walk: stale keys
// of removed entries and of cleared slots, the null key, equal keys stored
// under another hash, and tables with no empty slot left.
TEST(HashTable, SearchReturnsTheWalksSlot) {
  // Each hash is paired with the stock pointer comparison and with same_pointer, which gives the
  // same answers but takes the other search path.
  struct Case {
    hash_table_hash_fn hash;
    hash_table_equals_fn equals;
  } cases[] = {{_zuna_hash_pointer, _zuna_key_pointer_equal}, {_zuna_hash_pointer, same_pointer},
               {weak_hash, _zuna_key_pointer_equal},          {weak_hash, same_pointer},
               {collide_hash, _zuna_key_pointer_equal},       {collide_hash, same_pointer}};
  for (const Case &c : cases) {
    std::mt19937 rng(11);
    hash_table *ht = _zuna_hash_table_create(nullptr, c.hash, c.equals);
    const uintptr_t key_range = c.hash == collide_hash ? 40 : 400;
    auto check_all = [&] {
      // The upper bound is included although the random operations never insert that key, so at
      // least one lookup is for an absent key; k = 0 gives the null key.
      for (uintptr_t k = 0; k <= key_range; k++) {
        const void *key = key_of(k * 8);
        const uint32_t h = c.hash(key);
        ASSERT_EQ(_zuna_hash_table_search(ht, key), walk_search(ht, h, key)) << k;
        ASSERT_EQ(_zuna_hash_table_search_pre_hashed(ht, h, key), walk_search(ht, h, key)) << k;
        // Under h + 1 only an entry stored with that hash may match, even if the same key also
        // exists under h.
        ASSERT_EQ(_zuna_hash_table_search_pre_hashed(ht, h + 1, key), walk_search(ht, h + 1, key)) << k;
      }
    };
    for (int round = 0; round < 30; round++) {
      for (int op = 0; op < 60; op++) {
        const void *key = key_of(rng() % key_range * 8);
        switch (rng() % 4) {
        case 0:
        case 1:
          _zuna_hash_table_insert(ht, key, nullptr);
          break;
        case 2: // the same key under another hash: a second entry
          _zuna_hash_table_insert_pre_hashed(ht, c.hash(key) + 1, key, nullptr);
          break;
        case 3:
          _zuna_hash_table_remove_key(ht, key);
          break;
        }
      }
      check_all();
      // Every tenth round the table is emptied, and the next check runs after a further 60
      // operations on the cleared slots.
      if (round % 10 == 9)
        _zuna_hash_table_clear(ht, nullptr);
    }

    // No empty slot left, as after a failed growth: searches end after one
    // full walk. Every slot is filled by hand, the last one removed.
    _zuna_hash_table_fini(ht, nullptr);
    // The table is passed as its own ralloc context, so slots allocated later would be freed with
    // it.
    _zuna_hash_table_init(ht, ht, c.hash, c.equals);
    for (uint32_t i = 0; i < ht->size; i++) {
      hash_table_entry &e = ht->slots[i];
      e.key = key_of((i + 1) * 8);
      e.hash = c.hash(e.key);
      // The last slot becomes a tombstone, so no slot is empty and an absent key is given up only
      // when the probe is back at its start.
      e.present = i + 1 < ht->size;
      e.deleted = !e.present;
    }
    // The counters are set by hand to agree with the slots: 18 live and one deleted out of 19.
    ht->entry_count = ht->size - 1;
    ht->deleted_count = 1;
    check_all();
    _zuna_hash_table_destroy(ht, nullptr);
  }
}

// --- set ----------------------------------------------------------------------

TEST(Set, AddSearchOrAddAndRemove) {
  set *s = _zuna_set_create(nullptr, collide_hash, _zuna_key_pointer_equal);
  // Starts as true so that the false expected next must have been written by the call.
  bool found = true;
  set_entry *e1 = _zuna_set_search_or_add(s, key_of(1), &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(_zuna_set_search_or_add(s, key_of(1), &found), e1);
  EXPECT_TRUE(found);
  _zuna_set_add(s, key_of(1));
  EXPECT_EQ(s->entry_count, 1u);
  _zuna_set_add(s, key_of(2));
  _zuna_set_remove_key(s, key_of(1));
  // Both keys share one probe path, so finding key 2 means stepping over the tombstone of key 1.
  EXPECT_NE(_zuna_set_search(s, key_of(2)), nullptr);
  EXPECT_EQ(_zuna_set_search(s, key_of(1)), nullptr);
  int n = 0;
  set_foreach(s, e) {
    EXPECT_EQ(e->key, key_of(2));
    n++;
  }
  EXPECT_EQ(n, 1);
  // Removing a null entry is accepted, so the result of a failed search can be passed on directly.
  _zuna_set_remove(s, nullptr);
  _zuna_set_destroy(s, nullptr);
}

TEST(Set, AddReplacesStoredKey) {
  set *s = _zuna_set_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
  std::string a = "k", b = "k";
  _zuna_set_add(s, a.c_str());
  bool found;
  // search_or_add keeps the key already stored, while add replaces it by the new pointer. This
  // matters when the two buffers have different lifetimes.
  EXPECT_EQ(_zuna_set_search_or_add(s, b.c_str(), &found)->key, a.c_str());
  EXPECT_EQ(_zuna_set_add(s, b.c_str())->key, b.c_str());
  EXPECT_EQ(s->entry_count, 1u);
  _zuna_set_destroy(s, nullptr);
}

TEST(Set, ResizeRows) {
  struct Case {
    // The row must fit both the members and the request: 100 members with a request of 10 stay at
    // 151 slots, and 3 members with a request of 17 get 43.
    uint32_t members, request, size;
  } cases[] = {{100, 10, 151}, {100, 1000, 1153}, {0, 0, 19}, {20, 0, 43}, {3, 17, 43}};
  for (const Case &c : cases) {
    set *s = _zuna_pointer_set_create(nullptr);
    for (uintptr_t i = 1; i <= c.members; i++)
      _zuna_set_add(s, key_of(i));
    // Adding and removing one more key leaves a tombstone, which the resize must drop even when
    // the size does not change.
    _zuna_set_add(s, key_of(999999));
    _zuna_set_remove_key(s, key_of(999999));
    _zuna_set_resize(s, c.request);
    EXPECT_EQ(s->size, c.size) << c.members << " " << c.request;
    EXPECT_EQ(s->deleted_count, 0u);
    for (uintptr_t i = 1; i <= c.members; i++)
      EXPECT_NE(_zuna_set_search(s, key_of(i)), nullptr);
    _zuna_set_destroy(s, nullptr);
  }
}

TEST(Set, EqualAndIntersects) {
  set *a = _zuna_pointer_set_create(nullptr);
  set *b = _zuna_pointer_set_create(nullptr);
  EXPECT_TRUE(_zuna_set_equal(a, b));
  EXPECT_FALSE(_zuna_set_intersects(a, b));
  for (uintptr_t i = 1; i <= 30; i++)
    _zuna_set_add(a, key_of(i));
  EXPECT_FALSE(_zuna_set_intersects(a, b));
  EXPECT_FALSE(_zuna_set_intersects(b, a));
  for (uintptr_t i = 31; i <= 60; i++)
    _zuna_set_add(b, key_of(i));
  // Both sets have 30 members here, so comparing counts alone would wrongly call them equal.
  EXPECT_FALSE(_zuna_set_equal(a, b));
  EXPECT_FALSE(_zuna_set_intersects(a, b));
  _zuna_set_add(b, key_of(7));
  EXPECT_TRUE(_zuna_set_intersects(a, b));
  EXPECT_TRUE(_zuna_set_intersects(b, a));
  _zuna_set_clear(b, nullptr);
  // The same members are added in reverse order, which may put them in other slots; equality must
  // not depend on that.
  for (uintptr_t i = 30; i >= 1; i--)
    _zuna_set_add(b, key_of(i));
  EXPECT_TRUE(_zuna_set_equal(a, b));
  _zuna_set_destroy(a, nullptr);
  _zuna_set_destroy(b, nullptr);
}

TEST(Set, CloneOwnsItsSlotsUnderTheContext) {
  void *ctx = ralloc_context(nullptr);
  // Five members fit the embedded slots, 200 need an allocated array, and the clone treats the two
  // differently.
  for (uintptr_t members : {5u, 200u}) {
    set *s = _zuna_pointer_set_create(nullptr);
    for (uintptr_t i = 1; i <= members; i++)
      _zuna_set_add(s, key_of(i));
    set *c = _zuna_set_clone(s, ctx);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->owner, ctx);
    EXPECT_EQ(ralloc_parent(c), ctx);
    if (members > 16) {
      // The clone's slot array is a child of the context and not of the clone itself.
      EXPECT_EQ(ralloc_parent(c->slots), ctx);
    } else {
      // The pointer must lead to the clone's own embedded slots; copying the struct as it stands
      // would leave it pointing into the source.
      EXPECT_EQ(c->slots, c->inline_slots);
    }
    // The source goes first, so the lookups that follow would fail if the clone still used its
    // slots.
    _zuna_set_destroy(s, nullptr);
    EXPECT_EQ(c->entry_count, members);
    for (uintptr_t i = 1; i <= members; i++)
      EXPECT_NE(_zuna_set_search(c, key_of(i)), nullptr);
    _zuna_set_add(c, key_of(100000));
    _zuna_set_destroy(c, nullptr);
  }
  ralloc_free(ctx);
}

TEST(Set, RandomOpsMatchUnorderedSet) {
  for (hash_table_hash_fn hash : {_zuna_hash_pointer, weak_hash, collide_hash}) {
    std::mt19937 rng(7);
    const uintptr_t key_range = hash == collide_hash ? 60 : 3000;
    const int ops = hash == collide_hash ? 3000 : 40000;
    set s;
    _zuna_set_init(&s, nullptr, hash, _zuna_key_pointer_equal);
    std::unordered_set<uintptr_t> oracle;
    for (int op = 0; op < ops; op++) {
      // Keys start at 1, so the null key does not occur in this test.
      uintptr_t k = 1 + rng() % key_range;
      switch (rng() % 8) {
      case 0: case 1: case 2: {
        bool found;
        ASSERT_NE(_zuna_set_search_or_add(&s, key_of(k), &found), nullptr);
        // insert().second is true for a new member, so its negation is what `found` should report.
        ASSERT_EQ(found, !oracle.insert(k).second);
        break;
      }
      case 3: case 4:
        ASSERT_EQ(_zuna_set_search(&s, key_of(k)) != nullptr, oracle.count(k) == 1);
        break;
      case 5: case 6:
        _zuna_set_remove_key(&s, key_of(k));
        oracle.erase(k);
        break;
      case 7:
        if (rng() % 50 == 0) {
          uintptr_t m = 2 + rng() % 3;
          set_foreach(&s, e) {
            if ((uintptr_t)e->key % m == 0) {
              oracle.erase((uintptr_t)e->key);
              _zuna_set_remove(&s, e);
            }
          }
        } else if (rng() % 100 == 0) {
          // The request may be smaller than the current membership; no member may be lost then.
          _zuna_set_resize(&s, rng() % 200);
        }
        break;
      }
      ASSERT_EQ(s.entry_count, oracle.size());
    }
    size_t seen = 0;
    set_foreach(&s, e) {
      EXPECT_EQ(oracle.count((uintptr_t)e->key), 1u);
      seen++;
    }
    EXPECT_EQ(seen, oracle.size());
    // The set is a local variable, so it ends with fini, which releases the slots but not the
    // struct.
    _zuna_set_fini(&s, nullptr);
  }
}

} // namespace

} // namespace hash_table_test
