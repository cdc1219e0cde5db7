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

#ifdef __cplusplus
}
#endif

#endif
