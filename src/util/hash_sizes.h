// Growth rows shared by hash_table and set: a prime slot count, a second prime
// two below it for the probe step, and 64-bit reciprocals so that every probe
// takes its remainders with two multiplications instead of a division.
#ifndef UTIL_HASH_SIZES_H
#define UTIL_HASH_SIZES_H

#include <stdint.h>

struct hash_size_row {
  uint32_t max_entries;
  uint32_t size;
  uint32_t step_modulus;
  uint64_t size_magic;
  uint64_t step_magic;
};

// floor((2^64 - 1) / d) + 1
static constexpr uint64_t hash_size_magic(uint32_t d) { return UINT64_MAX / d + 1; }

// a mod d, given m = hash_size_magic(d); exact for every 32-bit a and d.
inline uint32_t hash_fastmod(uint32_t a, uint64_t m, uint32_t d) {
  uint64_t low = m * a;
  return (uint32_t)(((unsigned __int128)low * d) >> 64);
}

#define HASH_ROW(i, size) \
  { 1u << ((i) + 4), size, size - 2, hash_size_magic(size), hash_size_magic(size - 2) }

inline constexpr hash_size_row hash_sizes[] = {
    HASH_ROW(0, 19),          HASH_ROW(1, 43),          HASH_ROW(2, 73),
    HASH_ROW(3, 151),         HASH_ROW(4, 283),         HASH_ROW(5, 571),
    HASH_ROW(6, 1153),        HASH_ROW(7, 2269),        HASH_ROW(8, 4519),
    HASH_ROW(9, 9013),        HASH_ROW(10, 18043),      HASH_ROW(11, 36109),
    HASH_ROW(12, 72091),      HASH_ROW(13, 144409),     HASH_ROW(14, 288361),
    HASH_ROW(15, 576883),     HASH_ROW(16, 1153459),    HASH_ROW(17, 2307163),
    HASH_ROW(18, 4613893),    HASH_ROW(19, 9227641),    HASH_ROW(20, 18455029),
    HASH_ROW(21, 36911011),   HASH_ROW(22, 73819861),   HASH_ROW(23, 147639589),
    HASH_ROW(24, 295279081),  HASH_ROW(25, 590559793),  HASH_ROW(26, 1181116273),
    HASH_ROW(27, 2362232233u),
};

#undef HASH_ROW

inline constexpr uint32_t hash_sizes_count = sizeof(hash_sizes) / sizeof(hash_sizes[0]);
static_assert(hash_sizes_count == 28);

// Loads a row's geometry into a table or set (same field names in both).
template <class Table> static inline void hash_table_load_row(Table *t, uint32_t i) {
  const hash_size_row &r = hash_sizes[i];
  t->size = r.size;
  t->step_modulus = r.step_modulus;
  t->size_magic = r.size_magic;
  t->step_magic = r.step_magic;
  t->max_entries = r.max_entries;
  t->size_index = i;
}

// The probe sequence of a hash: start at hash mod size, step by
// 1 + hash mod (size - 2); it visits every slot once, the size being prime.
struct hash_probe {
  uint32_t i, start, step, size;

  template <class Table> hash_probe(const Table *t, uint32_t hash) {
    size = t->size;
    start = i = hash_fastmod(hash, t->size_magic, size);
    step = 1 + hash_fastmod(hash, t->step_magic, t->step_modulus);
  }

  // Moves to the next slot; false once the walk is back at its start.
  bool next() {
    i += step;
    if (i >= size)
      i -= size;
    return i != start;
  }
};

// Inline copy of _zuna_hash_pointer for the table internals:
// (p >> 14) ^ (p >> 10) ^ (p >> 6) ^ (p >> 2), factored into three shifts.
inline uint32_t hash_pointer_inline(const void *p) {
  uintptr_t v = (uintptr_t)p >> 2;
  v ^= v >> 4;
  return (uint32_t)(v ^ (v >> 8));
}

#endif
