/*
 * Finds a record by walking a tree of fixed-size nodes, using node_shift bits of the index at each
 * level. Each node reference carries its level in the low address bits, so one atomic load of the
 * root gives both the address and the depth. Missing nodes are built privately and published by
 * compare-and-swap, and a thread that loses the race frees its node and uses the winner's. Nodes
 * never move, and growth only adds a new root above the old one.
 */
#include "util/sparse_array.h"

#include <cstdlib>
#include <cstring>

#include "util/u_oom.h"

// Two-entry nodes need level 63 for the highest 64-bit index, which just fits in these six bits.
static constexpr uintptr_t LEVEL_MASK = 63;
static constexpr size_t NODE_ALIGN = 64;

static inline uint32_t node_level(uintptr_t node) { return (uint32_t)(node & LEVEL_MASK); }
static inline void *node_data(uintptr_t node) { return (void *)(node & ~LEVEL_MASK); }

// C++ leaves a shift by 64 or more undefined for a 64-bit value.
static inline uint64_t shift_right(uint64_t v, uint32_t bits) { return bits < 64 ? v >> bits : 0; }

static uintptr_t alloc_node(const util_sparse_array *arr, uint32_t level) {
  size_t bytes = (level ? sizeof(uintptr_t) : arr->element_size) << arr->node_shift;
  // aligned_alloc wants a multiple of the alignment: eight 12-byte records take 96 bytes, rounded
  // up to 128.
  bytes = (bytes + NODE_ALIGN - 1) & ~(NODE_ALIGN - 1);
  void *p = aligned_alloc(NODE_ALIGN, bytes);
  // Callers use the element unconditionally: there is nothing to hand back.
  if (!p)
    util_out_of_memory("util_sparse_array_get");
  memset(p, 0, bytes);
  return (uintptr_t)p | level;
}

static inline void free_node(uintptr_t node) { free(node_data(node)); }

// Installs candidate at *slot if it still holds expected; returns what ends up there.
static inline uintptr_t install(uintptr_t *slot, uintptr_t expected, uintptr_t candidate) {
  if (__atomic_compare_exchange_n(slot, &expected, candidate, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return candidate;
  // The candidate was never visible to other threads, so it can be freed at once; the failed
  // exchange has put the winner in expected.
  free_node(candidate);
  return expected;
}

void util_sparse_array_init(util_sparse_array *arr, size_t element_size, size_t node_size) {
  // The shift is the base-2 logarithm rounded down, so a node_size of 64 gives 6.
  arr->element_size = element_size;
  // One-entry nodes could never reach past index 0: use at least two.
  arr->node_shift =
      node_size < 2 ? 1 : (uint32_t)(63 - __builtin_clzll((unsigned long long)node_size));
  arr->root = 0;
}

static void finish_node(uintptr_t node, uint32_t shift) {
  // Only nodes above level 0 hold references; a leaf's bytes are records and must not be followed.
  if (node_level(node)) {
    uintptr_t *children = (uintptr_t *)node_data(node);
    for (size_t i = 0; i < ((size_t)1 << shift); i++)
      if (children[i])
        finish_node(children[i], shift);
  }
  free_node(node);
}

// No other thread may be using the array, and every element pointer becomes invalid. The array is
// then empty and can be used again.
void util_sparse_array_finish(util_sparse_array *arr) {
  if (arr->root)
    finish_node(arr->root, arr->node_shift);
  arr->root = 0;
}

void *util_sparse_array_get(util_sparse_array *arr, uint64_t index) {
  const uint32_t s = arr->node_shift;
  const uint64_t mask = ((uint64_t)1 << s) - 1;

  uintptr_t root = __atomic_load_n(&arr->root, __ATOMIC_ACQUIRE);
  if (!root) {
    uint32_t level = 0;
    // Picks the depth for this index directly: with 64-entry nodes, 5000 shifts to 78, then 1,
    // then 0, giving level 2.
    for (uint64_t i = shift_right(index, s); i; i = shift_right(i, s))
      level++;
    root = install(&arr->root, 0, alloc_node(arr, level));
  }

  // Also needed after losing the race above, since the winner's root may be too shallow for this
  // index.
  while (shift_right(index, s * node_level(root)) > mask) {
    uintptr_t grown = alloc_node(arr, node_level(root) + 1);
    ((uintptr_t *)node_data(grown))[0] = root;
    uintptr_t expected = root;
    if (__atomic_compare_exchange_n(&arr->root, &expected, grown, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      root = grown;
    } else {
      // Frees only the new node, not the old root it refers to, then tries again from the root
      // another thread installed.
      free_node(grown);
      root = expected;
    }
  }

  uintptr_t node = root;
  for (uint32_t level = node_level(root); level > 0; level--) {
    // For index 5000 and 64-entry nodes, the slots are 1 at level 2 and 14 at level 1, then record
    // 8 in the leaf.
    uintptr_t *slot = (uintptr_t *)node_data(node) + (shift_right(index, s * level) & mask);
    uintptr_t child = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!child)
      child = install(slot, 0, alloc_node(arr, level - 1));
    node = child;
  }
  return (char *)node_data(node) + arr->element_size * (index & mask);
}
