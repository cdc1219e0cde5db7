// Ring queue of fixed-size elements over a power-of-two buffer. head and tail
// are free-running byte counters; an element's address is data + (c mod size).
#ifndef UTIL_U_VECTOR_H
#define UTIL_U_VECTOR_H

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct u_vector {
  uint32_t head;
  uint32_t tail;
  uint32_t element_size;
  uint32_t size;
  void *data;
};

// Both counts must be powers of two.
bool u_vector_init_pow2(struct u_vector *vector, uint32_t initial_element_count,
                        uint32_t element_size);
// A new slot at the head; null (vector unchanged) when a needed growth fails.
void *u_vector_add(struct u_vector *vector);
// The oldest element, valid until the next add; null when empty.
void *u_vector_remove(struct u_vector *vector);

static inline uint32_t u_vector_length(const struct u_vector *vector) {
  return (vector->head - vector->tail) / vector->element_size;
}

static inline void u_vector_finish(struct u_vector *vector) {
  free(vector->data);
  vector->data = NULL;
}

// Oldest to newest.
#define u_vector_foreach(elem, vector)                                                   \
  for (uint32_t _u_vector_c = (vector)->tail;                                            \
       _u_vector_c != (vector)->head &&                                                  \
       ((elem) = (__typeof__(elem))((char *)(vector)->data + (_u_vector_c & ((vector)->size - 1))), \
        1);                                                                              \
       _u_vector_c += (vector)->element_size)

#ifdef __cplusplus
}
#endif

#endif
