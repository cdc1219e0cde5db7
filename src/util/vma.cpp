/*
 * Hands out address ranges from a list of free holes kept from highest to lowest address.
 * util_vma_heap_alloc takes the first hole where place_high or place_low finds room, and take cuts
 * the range out. util_vma_heap_free puts a range back and merges it with the holes it touches, so
 * no two holes are adjacent and each can be judged alone. free_size follows both.
 */
#include "util/vma.h"

#include <inttypes.h>
#include <stdlib.h>

#include "util/log.h"
#include "util/u_oom.h"

namespace {

util_vma_hole *hole_of(list_head *l) { return list_entry(l, util_vma_hole, link); }

// Shifting a 64-bit value by 64 or more is undefined, so such a shift treats the whole space as
// one block.
uint64_t block(uint64_t addr, uint32_t shift) { return shift >= 64 ? 0 : addr >> shift; }

util_vma_hole *new_hole(uint64_t offset, uint64_t size) {
  auto *h = static_cast<util_vma_hole *>(malloc(sizeof(util_vma_hole)));
  if (!h) util_out_of_memory("util_vma_heap");
  h->offset = offset;
  h->size = size;
  return h;
}

uint64_t take(util_vma_heap *heap, util_vma_hole *hole, uint64_t r, uint64_t n) {
  if (r == hole->offset) {
    if (hole->size == n) {
      list_del(&hole->link);
      free(hole);
    } else {
      hole->offset += n;
      hole->size -= n;
    }
  } else {
    // A cut inside the hole leaves its lower part in place and may add a hole above. Taking 0x1000
    // bytes at 0x2000 from 0x1000..0x5000 leaves 0x1000 bytes at 0x1000 and 0x2000 at 0x3000.
    uint64_t above = hole->size - (r - hole->offset) - n;
    hole->size = r - hole->offset;
    if (above) list_addtail(&new_hole(r + n, above)->link, &hole->link); // just above it
  }
  heap->free_size -= n;
  return r;
}

// Where the range goes in a hole at least n bytes long, or false.
bool place_high(const util_vma_heap *heap, const util_vma_hole *hole, uint64_t n, uint64_t a,
                uint64_t *r) {
  uint64_t c = hole->offset + (hole->size - n);
  uint32_t k = heap->nospan_shift;
  if (k && block(hole->offset + hole->size - 1, k) != block(c, k)) {
    if (c - hole->offset < n) return false;
    c -= n;
  }
  // Aligning down keeps the end inside the hole; only the start can fall out, which the next check
  // catches. The remainder works for alignments that are not powers of two.
  c -= c % a;
  if (c < hole->offset) return false;
  *r = c;
  return true;
}

bool place_low(const util_vma_heap *heap, const util_vma_hole *hole, uint64_t n, uint64_t a,
               uint64_t *r) {
  // The distance up to the next multiple of a, 0 when already aligned: offset 0x1800 with
  // alignment 0x1000 gives 0x800.
  uint64_t pad = (a - hole->offset % a) % a;
  if (pad > hole->size - n) return false;
  uint64_t c = hole->offset + pad;
  uint32_t k = heap->nospan_shift;
  // The last byte rather than the end, since the end may be 2^64 and wrap to 0.
  uint64_t last = c + n - 1;
  if (k && block(c, k) != block(last, k)) {
    c = k >= 64 ? 0 : last >> k << k;
    // A block start is aligned only for alignments up to the block size.
    c += (a - c % a) % a;
    // The first test catches an alignment step that wrapped past 2^64.
    if (c < hole->offset || c - hole->offset > hole->size - n) return false;
  }
  *r = c;
  return true;
}

} // namespace

void util_vma_heap_init(util_vma_heap *heap, uint64_t start, uint64_t size) {
  list_inithead(&heap->holes);
  heap->free_size = 0;
  heap->alloc_high = true;
  heap->nospan_shift = 0;
  // The starting range enters as an ordinary free, which also sets free_size, so the list and
  // counter must be ready first.
  if (size > 0) util_vma_heap_free(heap, start, size);
}

void util_vma_heap_finish(util_vma_heap *heap) {
  list_for_each_entry_safe(util_vma_hole, hole, &heap->holes, link) free(hole);
  list_inithead(&heap->holes);
  heap->free_size = 0;
}

uint64_t util_vma_heap_alloc(util_vma_heap *heap, uint64_t size, uint64_t alignment) {
  if (!size || !alignment) return 0;
  uint64_t r;
  if (heap->alloc_high) {
    // Walking forward meets the highest hole first; the low case walks backward from the lowest.
    for (list_head *l = heap->holes.next; l != &heap->holes; l = l->next) {
      util_vma_hole *hole = hole_of(l);
      if (hole->size >= size && place_high(heap, hole, size, alignment, &r))
        return take(heap, hole, r, size);
    }
  } else {
    for (list_head *l = heap->holes.prev; l != &heap->holes; l = l->prev) {
      util_vma_hole *hole = hole_of(l);
      if (hole->size >= size && place_low(heap, hole, size, alignment, &r))
        return take(heap, hole, r, size);
    }
  }
  return 0;
}

void util_vma_heap_free(util_vma_heap *heap, uint64_t offset, uint64_t size) {
  // The range may end exactly at 2^64, not beyond.
  if (!size || size - 1 > UINT64_MAX - offset) {
    zuna_loge("util_vma_heap_free: invalid range of %" PRIu64 " bytes at 0x%" PRIx64, size, offset);
    return;
  }
  util_vma_hole *above = nullptr, *below = nullptr;
  list_for_each_entry(util_vma_hole, hole, &heap->holes, link) {
    if (hole->offset <= offset) {
      below = hole;
      break;
    }
    above = hole;
  }
  // Freeing free space would corrupt the heap: refuse it.
  if ((below && offset - below->offset < below->size) || (above && above->offset - offset < size)) {
    zuna_loge("util_vma_heap_free: range of %" PRIu64 " bytes at 0x%" PRIx64 " is already free",
              size, offset);
    return;
  }
  bool low_adjacent = below && below->offset + below->size == offset;
  bool high_adjacent = above && offset + size == above->offset;
  if (low_adjacent && high_adjacent) {
    // Freeing 0x2000..0x3000 between holes 0x1000..0x2000 and 0x3000..0x4000 leaves one hole of
    // 0x3000 bytes at 0x1000.
    below->size += size + above->size;
    list_del(&above->link);
    free(above);
  } else if (low_adjacent) {
    below->size += size;
  } else if (high_adjacent) {
    above->offset = offset;
    above->size += size;
  } else {
    // Before the hole below, or last when there is none.
    list_addtail(&new_hole(offset, size)->link, below ? &below->link : &heap->holes);
  }
  heap->free_size += size;
}
