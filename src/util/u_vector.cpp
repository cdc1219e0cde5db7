/*
 * Grows, fills and drains a ring addressed by byte counters. u_vector_add hands out the slot at
 * head and u_vector_remove the one at tail, leaving the element's bytes to the caller. When the
 * counters differ by the full size, adding doubles the buffer and frees the old one, so slot
 * pointers handed out earlier go stale.
 */
#include "util/u_vector.h"

#include <cstring>

bool u_vector_init_pow2(u_vector *v, uint32_t initial_element_count, uint32_t element_size) {
  v->head = 0;
  v->tail = 0;
  v->element_size = element_size;
  v->size = initial_element_count * element_size;
  v->data = malloc(v->size);
  return v->data != nullptr;
}

void *u_vector_add(u_vector *v) {
  if (v->head - v->tail == v->size) {
    const uint32_t old_size = v->size;
    const uint32_t new_size = 2 * old_size;
    if (new_size == 0)
      return nullptr;
    char *old_data = (char *)v->data;
    char *data = (char *)malloc(new_size);
    if (!data)
      return nullptr;
    // Counters keep their meaning under the new size: place each run of bytes
    // where its counters now map to.
    if ((v->tail & (old_size - 1)) == 0) {
      memcpy(data + (v->tail & (new_size - 1)), old_data, old_size);
    } else {
      // The counter at which the old ring wrapped. With old_size 16, tail 8 and head 24 it is 16:
      // eight bytes stay at offset 8 and the eight at old offset 0 move to 16.
      const uint32_t split = (v->head - 1) & ~(old_size - 1);
      memcpy(data + (v->tail & (new_size - 1)), old_data + (v->tail & (old_size - 1)),
             split - v->tail);
      memcpy(data + (split & (new_size - 1)), old_data, v->head - split);
    }
    free(old_data);
    v->data = data;
    v->size = new_size;
  }
  void *slot = (char *)v->data + (v->head & (v->size - 1));
  v->head += v->element_size;
  return slot;
}

void *u_vector_remove(u_vector *v) {
  if (v->head == v->tail)
    return nullptr;
  void *elem = (char *)v->data + (v->tail & (v->size - 1));
  v->tail += v->element_size;
  return elem;
}
