// Address-range heap over a 64-bit space (GPU virtual addresses). Offset 0
// is the failure value, so heaps are set up never to contain it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/list.h"

struct util_vma_hole {
  list_head link;
  uint64_t offset;
  uint64_t size;
};

struct util_vma_heap {
  list_head holes; // free ranges, highest offset first
  uint64_t free_size;
  bool alloc_high; // take ranges from the top of the space (default)
  // When non-zero, no range crosses a 2^nospan_shift boundary if moving it
  // once avoids that.
  uint32_t nospan_shift;
};

void util_vma_heap_init(util_vma_heap *heap, uint64_t start, uint64_t size);
void util_vma_heap_finish(util_vma_heap *heap);
// A range of `size` bytes at a multiple of `alignment`, or 0 when none fits.
uint64_t util_vma_heap_alloc(util_vma_heap *heap, uint64_t size, uint64_t alignment);
// Returns a range; one that overlaps free space is refused with an error.
void util_vma_heap_free(util_vma_heap *heap, uint64_t offset, uint64_t size);
