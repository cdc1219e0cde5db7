// Lock-free radix array from 64-bit indices to zero-initialised records.
// Returned element pointers are stable until util_sparse_array_finish.
#ifndef UTIL_SPARSE_ARRAY_H
#define UTIL_SPARSE_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct util_sparse_array {
  size_t element_size;
  uint32_t node_shift;
  // Node address (64-byte aligned) with the node's level in the low 6 bits.
  uintptr_t root;
};

// node_size is a power of two: elements per leaf and references per interior node.
void util_sparse_array_init(struct util_sparse_array *arr, size_t element_size,
                            size_t node_size);
void util_sparse_array_finish(struct util_sparse_array *arr);
// Safe to call from many threads at once.
void *util_sparse_array_get(struct util_sparse_array *arr, uint64_t index);

#ifdef __cplusplus
}
#endif

#endif
