/*
 * Slow path of array growth: reserves bytes at the end, enlarging or replacing the storage when
 * needed, and leaves the array unchanged on every failure.
 */
#include "util/u_dynarray.h"

#include <cstring>

char util_dynarray_is_data_stack_allocated;

void *util_dynarray_grow_bytes_slow(util_dynarray *buf, uint32_t bytes) {
  if (bytes > UINT32_MAX - buf->size)
    return nullptr;
  const uint32_t old_size = buf->size;
  const uint32_t new_size = old_size + bytes;

  if (new_size > buf->capacity) {
    // Doubling in 64 bits cannot wrap: capacity 100 with 250 bytes needed gives 200, raised to
    // 250.
    uint64_t cap = 2 * (uint64_t)buf->capacity;
    if (cap < new_size)
      cap = new_size;
    if (cap < 64)
      cap = 64;
    if (cap > UINT32_MAX)
      cap = UINT32_MAX;

    void *data;
    if (buf->owner == &util_dynarray_is_data_stack_allocated) {
      data = malloc(cap);
      if (!data)
        return nullptr;
      if (old_size)
        memcpy(data, buf->data, old_size);
      // With a null owner, later growth uses realloc and util_dynarray_fini frees the block.
      buf->owner = nullptr;
    } else if (buf->owner) {
      data = reralloc_size(buf->owner, buf->data, cap);
    } else {
      data = realloc(buf->data, cap);
    }
    if (!data)
      return nullptr;
    buf->data = data;
    buf->capacity = (uint32_t)cap;
  } else if (!buf->data) {
    return nullptr;
  }

  buf->size = new_size;
  return (char *)buf->data + old_size;
}
