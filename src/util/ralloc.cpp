/*
 * Implements a tree of malloc'd blocks, each with a hidden header in front of the caller's bytes.
 * A parent heads a doubly linked list of its children, newest first, and freeing, stealing and
 * adopting are all edits of these links. The array, zeroing, copying and printf helpers end up in
 * ralloc_size or reralloc_size, which hold the size checks and the block layout. Nothing here
 * takes a lock, so threads that share a tree must do their own locking.
 */
#include "util/ralloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The header sits right in front of the caller's bytes. Keeping it a multiple
// of 16 bytes preserves the system allocator's alignment for the user pointer.
struct alignas(16) ralloc_block_header {
  // Null for a block without a parent, which then has no siblings either.
  ralloc_block_header *parent;
  ralloc_block_header *first_child;
  ralloc_block_header *prev_sibling;
  ralloc_block_header *next_sibling;
  // Called with the user pointer once the children are gone, so it must not touch them.
  void (*destructor)(void *);
};

static_assert(sizeof(ralloc_block_header) % 16 == 0, "header keeps 16-byte alignment");

static inline ralloc_block_header *get_header(const void *ptr) {
  return (ralloc_block_header *)((char *)ptr - sizeof(ralloc_block_header));
}

static inline void *user_ptr(ralloc_block_header *h) {
  return (char *)h + sizeof(ralloc_block_header);
}

// Header plus payload rounded up to 16; false when that cannot be represented.
static inline bool alloc_size(size_t size, size_t *out) {
  // The bound leaves room for the header and the rounding, so the sum below cannot wrap. With a
  // 48-byte header, a request for 20 bytes gives 83, which is masked down to 80.
  if (size > SIZE_MAX - sizeof(ralloc_block_header) - 15)
    return false;
  *out = (sizeof(ralloc_block_header) + size + 15) & ~(size_t)15;
  return true;
}

// Puts h at the head of the child list of ctx. It does not set h's prev_sibling, which must
// already be null, as ralloc_size and detach leave it.
static inline void attach(ralloc_block_header *h, const void *ctx) {
  if (!ctx) {
    h->parent = nullptr;
    h->next_sibling = nullptr;
    return;
  }
  ralloc_block_header *p = get_header(ctx);
  h->parent = p;
  h->next_sibling = p->first_child;
  if (p->first_child)
    p->first_child->prev_sibling = h;
  p->first_child = h;
}

// Takes the block out of its parent's child list; its own links are left stale.
static inline void unlink(ralloc_block_header *h) {
  if (h->parent && h->parent->first_child == h)
    h->parent->first_child = h->next_sibling;
  if (h->prev_sibling)
    h->prev_sibling->next_sibling = h->next_sibling;
  if (h->next_sibling)
    h->next_sibling->prev_sibling = h->prev_sibling;
}

static inline void detach(ralloc_block_header *h) {
  unlink(h);
  h->parent = nullptr;
  h->prev_sibling = nullptr;
  h->next_sibling = nullptr;
}

// The payload is uninitialised. A size of 0 still gives a usable block, which is how
// ralloc_context makes a pure parent.
void *ralloc_size(const void *ctx, size_t size) {
  size_t total;
  if (!alloc_size(size, &total))
    return nullptr;
  ralloc_block_header *h = (ralloc_block_header *)malloc(total);
  if (!h)
    return nullptr;
  h->first_child = nullptr;
  h->prev_sibling = nullptr;
  h->destructor = nullptr;
  attach(h, ctx);
  return user_ptr(h);
}

void *ralloc_context(const void *ctx) { return ralloc_size(ctx, 0); }

void *rzalloc_size(const void *ctx, size_t size) {
  void *p = ralloc_size(ctx, size);
  if (p)
    memset(p, 0, size);
  return p;
}

// ctx matters only when ptr is null; an existing block keeps its parent. On failure the old block
// stays valid and linked.
void *reralloc_size(const void *ctx, void *ptr, size_t size) {
  if (!ptr)
    return ralloc_size(ctx, size);

  size_t total;
  if (!alloc_size(size, &total))
    return nullptr;
  ralloc_block_header *old_h = get_header(ptr);
  ralloc_block_header *h = (ralloc_block_header *)realloc(old_h, total);
  if (!h)
    return nullptr;

  // The header's own links moved with the block, but its parent and siblings still hold the old
  // address, which is only compared here.
  if (h != old_h) {
    if (h->parent && h->parent->first_child == old_h)
      h->parent->first_child = h;
    if (h->prev_sibling)
      h->prev_sibling->next_sibling = h;
    if (h->next_sibling)
      h->next_sibling->prev_sibling = h;
  }
  for (ralloc_block_header *c = h->first_child; c; c = c->next_sibling)
    c->parent = h;
  return user_ptr(h);
}

// Only the growth is zeroed: going from 8 to 24 bytes clears 16 bytes at offset 8. old_size is
// taken from the caller, since the header stores no size.
void *rerzalloc_size(const void *ctx, void *ptr, size_t old_size, size_t new_size) {
  if (!ptr)
    return rzalloc_size(ctx, new_size);
  void *p = reralloc_size(ctx, ptr, new_size);
  if (p && new_size > old_size)
    memset((char *)p + old_size, 0, new_size - old_size);
  return p;
}

static inline bool array_bytes(size_t size, uint32_t count, size_t *out) {
  return !__builtin_mul_overflow(size, (size_t)count, out);
}

void *ralloc_array_size(const void *ctx, size_t size, uint32_t count) {
  size_t bytes;
  return array_bytes(size, count, &bytes) ? ralloc_size(ctx, bytes) : nullptr;
}

void *rzalloc_array_size(const void *ctx, size_t size, uint32_t count) {
  size_t bytes;
  return array_bytes(size, count, &bytes) ? rzalloc_size(ctx, bytes) : nullptr;
}

void *reralloc_array_size(const void *ctx, void *ptr, size_t size, uint32_t count) {
  size_t bytes;
  return array_bytes(size, count, &bytes) ? reralloc_size(ctx, ptr, bytes) : nullptr;
}

void *rerzalloc_array_size(const void *ctx, void *ptr, size_t size, uint32_t old_count,
                           uint32_t new_count) {
  size_t bytes;
  if (!array_bytes(size, new_count, &bytes))
    return nullptr;
  // The old size only says where zeroing starts; saturate rather than wrap.
  size_t old_bytes;
  if (!array_bytes(size, old_count, &old_bytes))
    old_bytes = SIZE_MAX;
  return rerzalloc_size(ctx, ptr, old_bytes, bytes);
}

static void free_detached(ralloc_block_header *h) {
  while (ralloc_block_header *c = h->first_child) {
    // The child leaves the list before it is freed, so the list head does not point at released
    // memory. The recursion is as deep as the tree.
    h->first_child = c->next_sibling;
    free_detached(c);
  }
  if (h->destructor)
    h->destructor(user_ptr(h));
  free(h);
}

void ralloc_free(void *ptr) {
  if (!ptr)
    return;
  ralloc_block_header *h = get_header(ptr);
  // The parent's list must drop the block before destructors run and memory goes away.
  unlink(h);
  free_detached(h);
}

// A null new_ctx makes the block a root. new_ctx must not be the block itself or lie below it, or
// the tree would become a cycle.
void ralloc_steal(const void *new_ctx, void *ptr) {
  if (!ptr)
    return;
  ralloc_block_header *h = get_header(ptr);
  detach(h);
  attach(h, new_ctx);
}

// Moves all children of old_ctx in one splice, ahead of those new_ctx already has: A, B joining C
// gives A, B, C. old_ctx itself stays where it is. new_ctx must not be null when there are
// children to move.
void ralloc_adopt(const void *new_ctx, void *old_ctx) {
  // Adopting one's own children would link the list into a cycle.
  if (!old_ctx || old_ctx == new_ctx)
    return;
  ralloc_block_header *old_h = get_header(old_ctx);
  ralloc_block_header *first = old_h->first_child;
  if (!first)
    return;
  ralloc_block_header *new_h = get_header(new_ctx);
  ralloc_block_header *last = first;
  // Each child needs its new parent, and the walk also finds the tail for the splice.
  for (ralloc_block_header *c = first; c; c = c->next_sibling) {
    c->parent = new_h;
    last = c;
  }
  last->next_sibling = new_h->first_child;
  if (new_h->first_child)
    new_h->first_child->prev_sibling = last;
  new_h->first_child = first;
  old_h->first_child = nullptr;
}

void *ralloc_parent(const void *ptr) {
  if (!ptr)
    return nullptr;
  ralloc_block_header *p = get_header(ptr)->parent;
  return p ? user_ptr(p) : nullptr;
}

void ralloc_set_destructor(const void *ptr, void (*destructor)(void *)) {
  get_header(ptr)->destructor = destructor;
}

void *ralloc_memdup(const void *ctx, const void *mem, size_t n) {
  void *p = ralloc_size(ctx, n);
  if (p && n)
    memcpy(p, mem, n);
  return p;
}

char *ralloc_strdup(const void *ctx, const char *str) {
  if (!str)
    return nullptr;
  size_t n = strlen(str);
  char *p = (char *)ralloc_size(ctx, n + 1);
  if (p) {
    memcpy(p, str, n);
    p[n] = '\0';
  }
  return p;
}

// Needs a non-null *dest, unlike the printf append functions. str must not point into *dest, which
// may move before the copy. On failure *dest is unchanged.
bool ralloc_strcat(char **dest, const char *str) {
  size_t old_len = strlen(*dest);
  size_t add_len = strlen(str);
  char *p = (char *)reralloc_size(nullptr, *dest, old_len + add_len + 1);
  if (!p)
    return false;
  memcpy(p + old_len, str, add_len);
  p[old_len + add_len] = '\0';
  *dest = p;
  return true;
}

size_t u_printf_length(const char *fmt, va_list args) {
  char c;
  va_list copy;
  // vsnprintf uses up its va_list, and callers such as ralloc_vasprintf format with args again
  // after measuring.
  va_copy(copy, args);
  int n = vsnprintf(&c, 1, fmt, copy);
  va_end(copy);
  return n > 0 ? (size_t)n : 0;
}

char *ralloc_vasprintf(const void *ctx, const char *fmt, va_list args) {
  size_t len = u_printf_length(fmt, args);
  char *p = (char *)ralloc_size(ctx, len + 1);
  if (p)
    vsnprintf(p, len + 1, fmt, args);
  return p;
}

char *ralloc_asprintf(const void *ctx, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *p = ralloc_vasprintf(ctx, fmt, args);
  va_end(args);
  return p;
}

// Overwrites the string from *start and moves *start to the new end, so repeated calls need no
// strlen. With "abcdef", *start 3 and new text "xy", the block is resized to 6 bytes, the result
// is "abcxy" and *start becomes 5.
bool ralloc_vasprintf_rewrite_tail(char **str, size_t *start, const char *fmt, va_list args) {
  if (!*str) {
    // With no string yet, the incoming *start is ignored and the new string has no parent.
    char *p = ralloc_vasprintf(nullptr, fmt, args);
    if (!p)
      return false;
    *str = p;
    *start = strlen(p);
    return true;
  }
  size_t n = u_printf_length(fmt, args);
  char *p = (char *)reralloc_size(nullptr, *str, *start + n + 1);
  if (!p)
    return false;
  vsnprintf(p + *start, n + 1, fmt, args);
  *str = p;
  *start += n;
  return true;
}

bool ralloc_vasprintf_append(char **str, const char *fmt, va_list args) {
  size_t start = *str ? strlen(*str) : 0;
  return ralloc_vasprintf_rewrite_tail(str, &start, fmt, args);
}

bool ralloc_asprintf_append(char **str, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  bool ok = ralloc_vasprintf_append(str, fmt, args);
  va_end(args);
  return ok;
}
