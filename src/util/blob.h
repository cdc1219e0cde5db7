// Append-only serialization buffer and its bounds-checked reader. Values are
// native-endian and aligned to their size from the start of the buffer.
// Errors are sticky: test `out_of_memory` / `overrun` once after a record.
#ifndef UTIL_BLOB_H
#define UTIL_BLOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct blob {
  uint8_t *data;
  size_t allocated;
  size_t size;
  bool fixed_allocation;
  bool out_of_memory;
};

struct blob_reader {
  const uint8_t *data;
  const uint8_t *end;
  const uint8_t *current;
  bool overrun;
};

void blob_init(struct blob *blob);
// Over caller storage that never grows; null storage only counts the bytes.
void blob_init_fixed(struct blob *blob, void *data, size_t size);
// Frees the storage of a growable blob.
void blob_finish(struct blob *blob);

bool blob_write_bytes(struct blob *blob, const void *bytes, size_t to_write);
bool blob_write_uint8(struct blob *blob, uint8_t value);
bool blob_write_uint16(struct blob *blob, uint16_t value);
bool blob_write_uint32(struct blob *blob, uint32_t value);
bool blob_write_uint64(struct blob *blob, uint64_t value);
bool blob_write_string(struct blob *blob, const char *str);
bool blob_align(struct blob *blob, size_t alignment);
intptr_t blob_reserve_bytes(struct blob *blob, size_t to_write);
intptr_t blob_reserve_uint32(struct blob *blob);
bool blob_overwrite_bytes(struct blob *blob, size_t offset, const void *bytes, size_t to_write);
bool blob_overwrite_uint32(struct blob *blob, size_t offset, uint32_t value);

void blob_reader_init(struct blob_reader *blob, const void *data, size_t size);
void blob_reader_align(struct blob_reader *blob, size_t alignment);
const void *blob_read_bytes(struct blob_reader *blob, size_t size);
void blob_copy_bytes(struct blob_reader *blob, void *dest, size_t size);
uint8_t blob_read_uint8(struct blob_reader *blob);
uint16_t blob_read_uint16(struct blob_reader *blob);
uint32_t blob_read_uint32(struct blob_reader *blob);
uint64_t blob_read_uint64(struct blob_reader *blob);
const char *blob_read_string(struct blob_reader *blob);

#ifdef __cplusplus
}
#endif

#endif
