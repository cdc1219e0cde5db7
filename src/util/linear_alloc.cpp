// The linear arena: a ralloc block holding the linear_ctx head and the first buffer;
// later buffers (and oversized requests) are ralloc children of it.
#include <cstdio>
#include <cstring>

#include "util/ralloc.h"

// Serves requests by advancing an offset through the current buffer, which the head describes by
// start, size and bytes used. When it lacks room, linear_alloc_child_slow takes another block as a
// ralloc child of the head, so freeing the head releases everything at once. The array and string
// helpers check that their byte count fits in 32 bits before they allocate.
static constexpr uint32_t LINEAR_MIN_BUFFER = 2048;

static_assert(sizeof(linear_ctx) % 16 == 0, "the first buffer starts 16-byte aligned");

static linear_ctx *create(void *parent, uint32_t min_buffer_size, uint32_t max_buffer_size) {
  auto *h = (linear_ctx *)ralloc_size(parent, sizeof(linear_ctx) + min_buffer_size);
  if (!h)
    return nullptr;
  h->min_buffer_size = min_buffer_size;
  h->offset = 0;
  h->size = min_buffer_size;
  // A maximum of 0, or one below the minimum, becomes the minimum, so later buffers keep one size.
  h->max_buffer_size = max_buffer_size > min_buffer_size ? max_buffer_size : min_buffer_size;
  h->latest = (char *)(h + 1);
  return h;
}

linear_ctx *linear_context(void *parent) { return create(parent, LINEAR_MIN_BUFFER, 0); }

static uint32_t round_to_buffer(uint32_t size) {
  // Rounds up to a multiple of 2048, so 5000 gives 6144. The 64-bit sum cannot wrap, and 0 reports
  // a size too close to UINT32_MAX.
  uint64_t rounded = ((uint64_t)size + LINEAR_MIN_BUFFER - 1) & ~(uint64_t)(LINEAR_MIN_BUFFER - 1);
  return rounded > UINT32_MAX - LINEAR_MIN_BUFFER ? 0 : (uint32_t)rounded;
}

linear_ctx *linear_context_with_opts(void *parent, const linear_opts *opts) {
  uint32_t min = LINEAR_MIN_BUFFER;
  if (opts && opts->min_buffer_size > LINEAR_MIN_BUFFER) {
    min = round_to_buffer(opts->min_buffer_size);
    if (!min)
      return nullptr;
  }
  uint32_t max = 0;
  if (opts && opts->max_buffer_size > min) {
    max = round_to_buffer(opts->max_buffer_size);
    if (!max)
      return nullptr;
  }
  return create(parent, min, max);
}

void *linear_alloc_child_slow(linear_ctx *h, uint32_t size) {
  // Without this check the rounding below could wrap: UINT32_MAX - 6 plus 7 is 0.
  if (size > UINT32_MAX - 7)
    return nullptr;
  size = (size + 7) & ~7u;

  if ((uint64_t)h->offset + size <= h->size) {
    void *p = h->latest + h->offset;
    h->offset += size;
    return p;
  }

  uint32_t buffer = h->min_buffer_size;
  // Doubles up to the maximum: with limits 2048 and 8192 the buffers are 2048, 4096, 8192, 8192.
  // Comparing with half the maximum also keeps the doubling from overflowing.
  if (h->max_buffer_size > buffer)
    buffer = h->size >= h->max_buffer_size / 2 ? h->max_buffer_size : h->size * 2;
  const uint32_t block_size = size > buffer ? size : buffer;
  char *block = (char *)ralloc_size(h, block_size);
  if (!block)
    return nullptr;
  // Oversized requests get their own block; the current buffer stays.
  if (size < buffer) {
    // Whatever was left in the old buffer is given up. A request of exactly `buffer` bytes stays
    // out of this branch, as its block would have no room left.
    h->latest = block;
    h->size = buffer;
    h->offset = size;
  }
  return block;
}

// Arrays are limited to what one 32-bit request can hold.
static inline bool array_bytes(size_t size, uint32_t count, uint32_t *out) {
  size_t bytes;
  if (__builtin_mul_overflow(size, (size_t)count, &bytes) || bytes > UINT32_MAX)
    return false;
  *out = (uint32_t)bytes;
  return true;
}

void *linear_alloc_child_array(linear_ctx *ctx, size_t size, uint32_t count) {
  uint32_t bytes;
  return array_bytes(size, count, &bytes) ? linear_alloc_child(ctx, bytes) : nullptr;
}

void *linear_zalloc_child_array(linear_ctx *ctx, size_t size, uint32_t count) {
  uint32_t bytes;
  return array_bytes(size, count, &bytes) ? linear_zalloc_child(ctx, bytes) : nullptr;
}

char *linear_strdup(linear_ctx *ctx, const char *str) {
  if (!str)
    return nullptr;
  size_t n = strlen(str);
  // The length plus its NUL must fit the 32-bit request.
  if (n >= UINT32_MAX)
    return nullptr;
  char *p = (char *)linear_alloc_child(ctx, (uint32_t)n + 1);
  if (p) {
    memcpy(p, str, n);
    p[n] = '\0';
  }
  return p;
}

char *linear_asprintf(linear_ctx *ctx, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  size_t n = u_printf_length(fmt, args);
  char *p = n < UINT32_MAX ? (char *)linear_alloc_child(ctx, (uint32_t)n + 1) : nullptr;
  if (p)
    vsnprintf(p, n + 1, fmt, args);
  va_end(args);
  return p;
}

void linear_free_context(linear_ctx *ctx) { ralloc_free(ctx); }

void *ralloc_parent_of_linear_context(linear_ctx *ctx) { return ralloc_parent(ctx); }
