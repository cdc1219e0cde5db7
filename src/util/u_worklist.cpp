/*
 * Keeps a ring of pointers to item numbers beside a bitset of the numbers now queued. Both pushes
 * return early when the item's bit is set, so the ring holds at most ring_size entries. Popping
 * clears the bit, after which the item can be queued again.
 */
#include "util/u_worklist.h"

#include <cassert>

#include "util/ralloc.h"
#include "util/u_oom.h"

static inline bool test_bit(const uint32_t *bits, uint32_t i) { return bits[i / 32] & (1u << (i % 32)); }

void u_worklist_init(u_worklist *w, uint32_t num_items, void *ctx) {
  w->ring_size = num_items;
  w->count = 0;
  w->front = 0;
  w->present_bits = rzalloc_array(ctx, uint32_t, (uint32_t)(((uint64_t)num_items + 31) / 32));
  w->ring = rzalloc_array(ctx, uint32_t *, num_items);
  if (!w->present_bits || !w->ring)
    util_out_of_memory("u_worklist_init");
}

void u_worklist_fini(u_worklist *w) {
  ralloc_free(w->present_bits);
  ralloc_free(w->ring);
  w->present_bits = nullptr;
  w->ring = nullptr;
}

void u_worklist_push_head_index(u_worklist *w, uint32_t *index) {
  assert(*index < w->ring_size);
  if (test_bit(w->present_bits, *index))
    return;
  w->front = w->front ? w->front - 1 : w->ring_size - 1;
  w->ring[w->front] = index;
  w->count++;
  w->present_bits[*index / 32] |= 1u << (*index % 32);
}

void u_worklist_push_tail_index(u_worklist *w, uint32_t *index) {
  assert(*index < w->ring_size);
  if (test_bit(w->present_bits, *index))
    return;
  // Summed in 64 bits because front + count can pass 2^32. With ring_size 4, front 3 and count 2
  // the slot is 5 % 4 = 1.
  w->ring[(uint32_t)(((uint64_t)w->front + w->count) % w->ring_size)] = index;
  w->count++;
  w->present_bits[*index / 32] |= 1u << (*index % 32);
}

uint32_t *u_worklist_pop_head_index(u_worklist *w) {
  assert(w->count > 0);
  uint32_t *index = w->ring[w->front];
  w->count--;
  w->front = w->front + 1 == w->ring_size ? 0 : w->front + 1;
  // The number is read again through the pointer, so it must not change while the item is queued.
  w->present_bits[*index / 32] &= ~(1u << (*index % 32));
  return index;
}
