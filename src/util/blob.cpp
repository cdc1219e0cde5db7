/*
 * Writes values into a growable or caller-supplied buffer and reads them back in the same order
 * with bounds checks. Writes and reservations pass through grow, which ensures capacity or sets
 * out_of_memory; the caller then advances size. Aligned writes pad first, and aligned reads skip
 * the same padding, so both sides must use the same sequence of types. The reader hands out
 * pointers into its input and records a failed read in overrun.
 */
#include "util/blob.h"

#include <cstdlib>
#include <cstring>

static constexpr size_t BLOB_INITIAL_SIZE = 4096;

// The alignment must be a power of two for the mask to work: 5 aligned to 4 is (5 + 3) & ~3 = 8.
static inline size_t align_up(size_t v, size_t alignment) {
  return (v + alignment - 1) & ~(alignment - 1);
}

// Makes room for n more bytes; the first failure sticks.
static bool grow(blob *b, size_t n) {
  // Later writes fail even if they would fit, so a record never continues after a dropped piece.
  if (b->out_of_memory)
    return false;
  if (n <= b->allocated - b->size)
    return true;
  if (b->fixed_allocation || n > SIZE_MAX - b->allocated) {
    b->out_of_memory = true;
    return false;
  }
  // Doubling keeps repeated small writes cheap, and the sum covers large ones: with 4096
  // allocated, 10 more bytes give 8192, but 10000 more give 14096.
  size_t to_allocate = b->allocated ? 2 * b->allocated : BLOB_INITIAL_SIZE;
  if (b->allocated + n > to_allocate)
    to_allocate = b->allocated + n;
  uint8_t *data = (uint8_t *)realloc(b->data, to_allocate);
  // A failed realloc leaves the old block valid, and b->data still points to it for blob_finish to
  // free.
  if (!data) {
    b->out_of_memory = true;
    return false;
  }
  b->data = data;
  b->allocated = to_allocate;
  return true;
}

void blob_init(blob *b) {
  b->data = nullptr;
  b->allocated = 0;
  b->size = 0;
  b->fixed_allocation = false;
  b->out_of_memory = false;
}

void blob_init_fixed(blob *b, void *data, size_t size) {
  b->data = (uint8_t *)data;
  b->allocated = size;
  b->size = 0;
  b->fixed_allocation = true;
  b->out_of_memory = false;
}

void blob_finish(blob *b) {
  // Fixed storage stays with the caller. The out_of_memory flag is not cleared here; only the init
  // functions do that.
  if (!b->fixed_allocation)
    free(b->data);
  b->data = nullptr;
  b->allocated = 0;
  b->size = 0;
}

bool blob_align(blob *b, size_t alignment) {
  if (b->out_of_memory)
    return false;
  const size_t new_size = align_up(b->size, alignment);
  if (new_size == b->size)
    return true;
  if (!grow(b, new_size - b->size))
    return false;
  // Zeroed padding makes equal writes give equal bytes. Null storage skips the fill but still
  // advances size.
  if (b->data)
    memset(b->data + b->size, 0, new_size - b->size);
  b->size = new_size;
  return true;
}

bool blob_write_bytes(blob *b, const void *bytes, size_t to_write) {
  if (!grow(b, to_write))
    return false;
  if (b->data && to_write > 0)
    memcpy(b->data + b->size, bytes, to_write);
  b->size += to_write;
  return true;
}

template <class T> static inline bool write_aligned(blob *b, T value) {
  return blob_align(b, sizeof(T)) && blob_write_bytes(b, &value, sizeof(T));
}

bool blob_write_uint8(blob *b, uint8_t value) { return blob_write_bytes(b, &value, 1); }
bool blob_write_uint16(blob *b, uint16_t value) { return write_aligned(b, value); }
bool blob_write_uint32(blob *b, uint32_t value) { return write_aligned(b, value); }
bool blob_write_uint64(blob *b, uint64_t value) { return write_aligned(b, value); }

bool blob_write_string(blob *b, const char *str) {
  return blob_write_bytes(b, str, strlen(str) + 1);
}

// Returns an offset rather than a pointer, because a later write may move the buffer. The reserved
// bytes hold no defined value until blob_overwrite_bytes fills them.
intptr_t blob_reserve_bytes(blob *b, size_t to_write) {
  if (!grow(b, to_write))
    return -1;
  intptr_t offset = (intptr_t)b->size;
  b->size += to_write;
  return offset;
}

intptr_t blob_reserve_uint32(blob *b) {
  if (!blob_align(b, sizeof(uint32_t)))
    return -1;
  return blob_reserve_bytes(b, sizeof(uint32_t));
}

bool blob_overwrite_bytes(blob *b, size_t offset, const void *bytes, size_t to_write) {
  // The first test keeps offset + to_write from wrapping. The limit is size, not allocated, so
  // only bytes already written or reserved can be replaced.
  if (offset > SIZE_MAX - to_write || offset + to_write > b->size)
    return false;
  if (b->data && to_write > 0)
    memcpy(b->data + offset, bytes, to_write);
  return true;
}

bool blob_overwrite_uint32(blob *b, size_t offset, uint32_t value) {
  return blob_overwrite_bytes(b, offset, &value, sizeof(value));
}

// --- Reader -------------------------------------------------------------------
// Positions are compared as integers: after an alignment `current` may lie
// past `end`, and nothing is ever read from there.

void blob_reader_init(blob_reader *r, const void *data, size_t size) {
  r->data = (const uint8_t *)data;
  r->end = r->data + size;
  r->current = r->data;
  r->overrun = false;
}

void blob_reader_align(blob_reader *r, size_t alignment) {
  uintptr_t start = (uintptr_t)r->data;
  uintptr_t pos = (uintptr_t)r->current - start;
  r->current = (const uint8_t *)(start + align_up(pos, alignment));
}

static inline bool has_bytes(const blob_reader *r, size_t n) {
  uintptr_t cur = (uintptr_t)r->current, end = (uintptr_t)r->end;
  // The order matters: with current aligned to 8 and the end at 5, end - cur would wrap to a huge
  // count.
  return cur <= end && n <= end - cur;
}

const void *blob_read_bytes(blob_reader *r, size_t size) {
  if (r->overrun)
    return nullptr;
  if (!has_bytes(r, size)) {
    r->overrun = true;
    return nullptr;
  }
  const void *p = r->current;
  r->current += size;
  return p;
}

void blob_copy_bytes(blob_reader *r, void *dest, size_t size) {
  const void *p = blob_read_bytes(r, size);
  // After a failed read dest keeps its old contents, so the caller must look at overrun.
  if (p && size > 0)
    memcpy(dest, p, size);
}

template <class T> static inline T read_aligned(blob_reader *r) {
  blob_reader_align(r, sizeof(T));
  T value = 0;
  if (const void *p = blob_read_bytes(r, sizeof(T)))
    memcpy(&value, p, sizeof(T));
  return value;
}

uint8_t blob_read_uint8(blob_reader *r) {
  const uint8_t *p = (const uint8_t *)blob_read_bytes(r, 1);
  return p ? *p : 0;
}

uint16_t blob_read_uint16(blob_reader *r) { return read_aligned<uint16_t>(r); }
uint32_t blob_read_uint32(blob_reader *r) { return read_aligned<uint32_t>(r); }
uint64_t blob_read_uint64(blob_reader *r) { return read_aligned<uint64_t>(r); }

const char *blob_read_string(blob_reader *r) {
  // This also covers a current past the end, where the length given to memchr below would be
  // negative.
  if (!has_bytes(r, 1)) {
    r->overrun = true;
    return nullptr;
  }
  const uint8_t *nul = (const uint8_t *)memchr(r->current, 0, r->end - r->current);
  if (!nul) {
    r->overrun = true;
    return nullptr;
  }
  // The string is not copied and lives only as long as the reader's input.
  const char *s = (const char *)r->current;
  r->current = nul + 1;
  return s;
}
