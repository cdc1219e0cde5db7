// Hierarchical allocation: every block may own child blocks, and freeing a
// block frees its whole subtree (children newest first, then its destructor).
//
// Also the linear (bump) arena and the garbage-collected slab allocator, both
// of which live as ordinary blocks under a parent context.
#ifndef UTIL_RALLOC_H
#define UTIL_RALLOC_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RALLOC_PRINTF(f, a) __attribute__((format(printf, f, a)))

// --- Hierarchical blocks -------------------------------------------------

void *ralloc_context(const void *ctx);
void *ralloc_size(const void *ctx, size_t size);
void *rzalloc_size(const void *ctx, size_t size);
void *reralloc_size(const void *ctx, void *ptr, size_t size);
void *rerzalloc_size(const void *ctx, void *ptr, size_t old_size, size_t new_size);
void *ralloc_array_size(const void *ctx, size_t size, uint32_t count);
void *rzalloc_array_size(const void *ctx, size_t size, uint32_t count);
void *reralloc_array_size(const void *ctx, void *ptr, size_t size, uint32_t count);
void *rerzalloc_array_size(const void *ctx, void *ptr, size_t size, uint32_t old_count,
                           uint32_t new_count);

void ralloc_free(void *ptr);
void ralloc_steal(const void *new_ctx, void *ptr);
void ralloc_adopt(const void *new_ctx, void *old_ctx);
void *ralloc_parent(const void *ptr);
void ralloc_set_destructor(const void *ptr, void (*destructor)(void *));

void *ralloc_memdup(const void *ctx, const void *mem, size_t n);
char *ralloc_strdup(const void *ctx, const char *str);
bool ralloc_strcat(char **dest, const char *str);
char *ralloc_asprintf(const void *ctx, const char *fmt, ...) RALLOC_PRINTF(2, 3);
char *ralloc_vasprintf(const void *ctx, const char *fmt, va_list args);
bool ralloc_asprintf_append(char **str, const char *fmt, ...) RALLOC_PRINTF(2, 3);
bool ralloc_vasprintf_append(char **str, const char *fmt, va_list args);
bool ralloc_vasprintf_rewrite_tail(char **str, size_t *start, const char *fmt, va_list args);

// Characters that fmt with args formats to (args itself is not consumed).
size_t u_printf_length(const char *fmt, va_list args);

#define ralloc(ctx, type) ((type *)ralloc_size(ctx, sizeof(type)))
#define rzalloc(ctx, type) ((type *)rzalloc_size(ctx, sizeof(type)))
#define ralloc_array(ctx, type, count) ((type *)ralloc_array_size(ctx, sizeof(type), count))
#define rzalloc_array(ctx, type, count) ((type *)rzalloc_array_size(ctx, sizeof(type), count))
#define reralloc(ctx, ptr, type, count) \
  ((type *)reralloc_array_size(ctx, ptr, sizeof(type), count))
#define rerzalloc(ctx, ptr, type, old_count, new_count) \
  ((type *)rerzalloc_array_size(ctx, ptr, sizeof(type), old_count, new_count))

// --- Linear arena --------------------------------------------------------
// Bump allocation of many small objects that die together. Pointers are
// 8-byte aligned; objects cannot be freed or resized one by one.

// The arena's head, followed by its first buffer. Visible so that a request
// the current buffer holds is served in line.
typedef struct alignas(16) linear_ctx {
  uint32_t min_buffer_size;
  uint32_t offset;
  uint32_t size;
  uint32_t max_buffer_size;
  char *latest;
} linear_ctx;

// Each later buffer is twice the last, from min_buffer_size up to
// max_buffer_size (0: all are min_buffer_size): an arena that grows large
// takes few blocks, one that stays small no more memory.
typedef struct linear_opts {
  uint32_t min_buffer_size;
  uint32_t max_buffer_size;
} linear_opts;

linear_ctx *linear_context(void *parent);
linear_ctx *linear_context_with_opts(void *parent, const linear_opts *opts);
// A request that needs a new buffer or a block of its own.
void *linear_alloc_child_slow(linear_ctx *ctx, uint32_t size);

static inline void *linear_alloc_child(linear_ctx *ctx, uint32_t size) {
  if (size <= UINT32_MAX - 7) {
    const uint32_t rounded = (size + 7) & ~7u;
    if ((uint64_t)ctx->offset + rounded <= ctx->size) {
      void *p = ctx->latest + ctx->offset;
      ctx->offset += rounded;
      return p;
    }
  }
  return linear_alloc_child_slow(ctx, size);
}

static inline void *linear_zalloc_child(linear_ctx *ctx, uint32_t size) {
  void *p = linear_alloc_child(ctx, size);
  if (p)
    __builtin_memset(p, 0, size);
  return p;
}

void *linear_alloc_child_array(linear_ctx *ctx, size_t size, uint32_t count);
void *linear_zalloc_child_array(linear_ctx *ctx, size_t size, uint32_t count);
char *linear_strdup(linear_ctx *ctx, const char *str);
char *linear_asprintf(linear_ctx *ctx, const char *fmt, ...) RALLOC_PRINTF(2, 3);
void linear_free_context(linear_ctx *ctx);
void *ralloc_parent_of_linear_context(linear_ctx *ctx);

#define linear_alloc(ctx, type) ((type *)linear_alloc_child(ctx, sizeof(type)))
#define linear_zalloc(ctx, type) ((type *)linear_zalloc_child(ctx, sizeof(type)))
#define linear_alloc_array(ctx, type, count) \
  ((type *)linear_alloc_child_array(ctx, sizeof(type), count))
#define linear_zalloc_array(ctx, type, count) \
  ((type *)linear_zalloc_child_array(ctx, sizeof(type), count))

// --- Garbage-collected slabs ---------------------------------------------
// Objects up to 512 bytes (header included) come from per-size-class slabs
// and can be freed one by one; a collection frees every object not marked
// live between gc_sweep_start and gc_sweep_end. Alignments up to 16.

typedef struct gc_ctx gc_ctx;

gc_ctx *gc_context(const void *parent);
void *gc_alloc_size(gc_ctx *ctx, size_t size, size_t alignment);
void *gc_zalloc_size(gc_ctx *ctx, size_t size, size_t alignment);
void gc_free(void *ptr);
gc_ctx *gc_get_context(void *ptr);
void gc_sweep_start(gc_ctx *ctx);
void gc_mark_live(gc_ctx *ctx, const void *ptr);
void gc_sweep_end(gc_ctx *ctx);

#define gc_alloc(ctx, type, count) \
  ((type *)gc_alloc_size(ctx, sizeof(type) * (count), alignof(type)))
#define gc_zalloc(ctx, type, count) \
  ((type *)gc_zalloc_size(ctx, sizeof(type) * (count), alignof(type)))

#ifdef __cplusplus
}
#endif

#endif
