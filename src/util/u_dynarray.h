// Growable byte array. Storage comes from a ralloc context, from the system
// heap (null owner), or from caller storage that is moved to the heap on the
// first growth past it. The fast path of growth is inline.
#ifndef UTIL_U_DYNARRAY_H
#define UTIL_U_DYNARRAY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/ralloc.h"
#include "util/u_oom.h"

#ifdef __cplusplus
extern "C" {
#endif

// Address used as `owner` when `data` is caller storage never to be freed.
extern char util_dynarray_is_data_stack_allocated;

struct util_dynarray {
  void *owner;
  void *data;
  uint32_t size;
  uint32_t capacity;
};

void *util_dynarray_grow_bytes_slow(struct util_dynarray *buf, uint32_t bytes);

static inline void util_dynarray_init(struct util_dynarray *buf, void *owner) {
  buf->owner = owner;
  buf->data = NULL;
  buf->size = 0;
  buf->capacity = 0;
}

static inline void util_dynarray_init_from_stack(struct util_dynarray *buf, void *data,
                                                 uint32_t capacity) {
  buf->owner = &util_dynarray_is_data_stack_allocated;
  buf->data = data;
  buf->size = 0;
  buf->capacity = capacity;
}

static inline void util_dynarray_fini(struct util_dynarray *buf) {
  if (buf->data) {
    if (buf->owner == &util_dynarray_is_data_stack_allocated)
      ;
    else if (buf->owner)
      ralloc_free(buf->data);
    else
      free(buf->data);
  }
  buf->data = NULL;
  buf->size = 0;
  buf->capacity = 0;
}

static inline void util_dynarray_clear(struct util_dynarray *buf) { buf->size = 0; }

// Room for count more elements; null (array unchanged) when the byte count
// does not fit 32 bits or memory runs out.
static inline void *util_dynarray_grow_bytes(struct util_dynarray *buf, uint32_t count,
                                             size_t eltsize) {
  if (eltsize == 0 ? count > 0 : count > UINT32_MAX / eltsize)
    return NULL;
  uint32_t bytes = (uint32_t)(count * eltsize);
  if (bytes > UINT32_MAX - buf->size)
    return NULL;
  if (buf->capacity - buf->size >= bytes) {
    void *p = buf->data ? (char *)buf->data + buf->size : NULL;
    buf->size += bytes;
    return p;
  }
  return util_dynarray_grow_bytes_slow(buf, bytes);
}

// Growth for the appenders, which have no failure path.
static inline void *util_dynarray_append_slot(struct util_dynarray *buf, size_t eltsize) {
  void *p = util_dynarray_grow_bytes(buf, 1, eltsize);
  if (!p)
    util_out_of_memory("util_dynarray_append");
  return p;
}

#define util_dynarray_grow(buf, type, count) \
  ((type *)util_dynarray_grow_bytes(buf, count, sizeof(type)))
// The value is taken before growing, so it may come from the array itself.
#define util_dynarray_append(buf, type, value)                            \
  do {                                                                     \
    type _util_dynarray_v = (value);                                       \
    memcpy(util_dynarray_append_slot(buf, sizeof(type)), &_util_dynarray_v, \
           sizeof(type));                                                  \
  } while (0)
#define util_dynarray_pop_ptr(buf, type) \
  ((buf)->size -= sizeof(type), (type *)((char *)(buf)->data + (buf)->size))
#define util_dynarray_pop(buf, type) (*util_dynarray_pop_ptr(buf, type))
#define util_dynarray_top_ptr(buf, type) \
  ((type *)((char *)(buf)->data + (buf)->size - sizeof(type)))
#define util_dynarray_top(buf, type) (*util_dynarray_top_ptr(buf, type))
#define util_dynarray_element(buf, type, idx) ((type *)(buf)->data + (idx))
#define util_dynarray_num_elements(buf, type) ((buf)->size / sizeof(type))
#define util_dynarray_contains(buf, type) ((buf)->size >= sizeof(type))
#define util_dynarray_begin(buf) ((buf)->data)
#define util_dynarray_end(buf) ((void *)((char *)(buf)->data + (buf)->size))

#define util_dynarray_foreach(buf, type, elem)                             \
  for (type *elem = (type *)(buf)->data;                                   \
       elem && elem < (type *)((char *)(buf)->data + (buf)->size); elem++)

#ifdef __cplusplus
}
#endif

#endif
