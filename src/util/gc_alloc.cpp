// The garbage-collected allocator. Small objects live in slabs (ralloc
// children of the context) of one size class each; large objects are ralloc
// children of their own. Each object is preceded by a 4-byte header, found
// through the byte just before the object.
#include <cstring>

#include "util/ralloc.h"

namespace {

constexpr uint32_t NUM_CLASSES = 16;
constexpr uint32_t CLASS_STEP = 32;
constexpr uint32_t MAX_SLAB_BLOCK = CLASS_STEP * NUM_CLASSES;
constexpr uint32_t SLAB_BYTES = 32704;
constexpr uint8_t LARGE_BUCKET = 16;
constexpr uint8_t FLAG_USED = 1;
constexpr uint8_t FLAG_GENERATION = 2;
constexpr size_t MAX_ALIGNMENT = 16;

struct gc_block_header {
  uint16_t slab_offset;
  uint8_t bucket;
  uint8_t flags;
};
static_assert(sizeof(gc_block_header) == 4 && alignof(gc_block_header) == 2);

// Circular doubly linked list node; a list head is a node pointing to itself
// when the list is empty.
struct list_link {
  list_link *prev, *next;
};

struct gc_slab {
  gc_ctx *ctx;
  char *next_available;
  char *freelist;
  list_link link;
  list_link free_link;
  uint32_t num_allocated;
  uint32_t num_free;
};
static_assert(sizeof(gc_slab) % 16 == 0, "slab blocks start 16-byte aligned");

struct gc_context_header {
  struct {
    list_link slabs;
    list_link free_slabs;
  } classes[NUM_CLASSES];
  uint8_t current_generation;
  void *rubbish;
};

inline void list_init(list_link *head) { head->prev = head->next = head; }
inline bool list_empty(const list_link *head) { return head->next == head; }

inline void list_insert_after(list_link *pos, list_link *node) {
  node->prev = pos;
  node->next = pos->next;
  pos->next->prev = node;
  pos->next = node;
}

inline void list_remove(list_link *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}

inline gc_slab *slab_of_link(list_link *l) {
  return (gc_slab *)((char *)l - offsetof(gc_slab, link));
}
inline gc_slab *slab_of_free_link(list_link *l) {
  return (gc_slab *)((char *)l - offsetof(gc_slab, free_link));
}

inline gc_context_header *header(gc_ctx *ctx) { return (gc_context_header *)ctx; }

inline uint32_t block_size(uint32_t bucket) { return CLASS_STEP * (bucket + 1); }
inline uint32_t blocks_per_slab(uint32_t bucket) { return SLAB_BYTES / block_size(bucket); }
inline char *first_block(gc_slab *slab) { return (char *)(slab + 1); }

inline size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

gc_block_header *header_of(const void *ptr) {
  const uint8_t *p = (const uint8_t *)ptr;
  uint8_t pad = p[-1];
  if (pad & 0x80)
    p -= pad & 0x7f;
  return (gc_block_header *)(p - sizeof(gc_block_header));
}

inline gc_slab *slab_of(gc_block_header *h) { return (gc_slab *)((char *)h - h->slab_offset); }

// The free list is linked through the pointer right after each free block's header.
inline char *freelist_next(char *block) {
  char *next;
  memcpy(&next, block + sizeof(gc_block_header), sizeof(next));
  return next;
}
inline void freelist_set_next(char *block, char *next) {
  memcpy(block + sizeof(gc_block_header), &next, sizeof(next));
}

// Writes the used header and the padding byte; returns the object.
void *finish_block(gc_context_header *ctx, char *block, size_t header_area) {
  gc_block_header *h = (gc_block_header *)block;
  h->flags = ctx->current_generation | FLAG_USED;
  if (header_area != sizeof(gc_block_header))
    block[header_area - 1] = (char)(0x80 | (header_area - sizeof(gc_block_header)));
  return block + header_area;
}

// Takes a block of the slab, which has one free; returns the object.
inline void *take_block(gc_context_header *c, gc_slab *slab, uint32_t bucket, size_t header_area) {
  char *block;
  if (slab->freelist) {
    block = slab->freelist;
    slab->freelist = freelist_next(block);
  } else {
    block = slab->next_available;
    gc_block_header *h = (gc_block_header *)block;
    h->bucket = (uint8_t)bucket;
    h->slab_offset = (uint16_t)(block - (char *)slab);
    slab->next_available += block_size(bucket);
  }
  slab->num_allocated++;
  if (--slab->num_free == 0)
    list_remove(&slab->free_link);
  return finish_block(c, block, header_area);
}

gc_slab *create_slab(gc_ctx *ctx, uint32_t bucket) {
  gc_context_header *c = header(ctx);
  const uint32_t count = blocks_per_slab(bucket);
  gc_slab *slab = (gc_slab *)ralloc_size(ctx, sizeof(gc_slab) + count * block_size(bucket));
  if (!slab)
    return nullptr;
  slab->ctx = ctx;
  slab->next_available = first_block(slab);
  slab->freelist = nullptr;
  slab->num_allocated = 0;
  slab->num_free = count;
  list_insert_after(c->classes[bucket].slabs.prev, &slab->link);
  list_insert_after(c->classes[bucket].free_slabs.prev, &slab->free_link);
  return slab;
}

void free_slab(gc_slab *slab) {
  if (slab->free_link.next)
    list_remove(&slab->free_link);
  list_remove(&slab->link);
  ralloc_free(slab);
}

// Gives a slab block back. With keep_empty, the last slab with free blocks of
// its class is kept even when it empties, so alloc/free pairs do not thrash.
void return_block(gc_slab *slab, gc_block_header *h, bool keep_empty) {
  gc_context_header *c = header(slab->ctx);
  list_link *free_head = &c->classes[h->bucket].free_slabs;
  h->flags &= ~FLAG_USED;

  if (slab->num_allocated == 1) {
    bool only_free_slab = slab->free_link.next && free_head->next == &slab->free_link &&
                          free_head->prev == &slab->free_link;
    if (!keep_empty || !only_free_slab) {
      free_slab(slab);
      return;
    }
  }

  if (slab->num_free == 0) {
    list_insert_after(free_head, &slab->free_link);
  } else {
    // Keep the free list in ascending order of free blocks: allocation then
    // draws from the fullest slab and nearly empty slabs drain.
    list_link *pos = &slab->free_link;
    while (pos->next != free_head && slab_of_free_link(pos->next)->num_free < slab->num_free)
      pos = pos->next;
    if (pos != &slab->free_link) {
      list_remove(&slab->free_link);
      list_insert_after(pos, &slab->free_link);
    }
  }

  char *block = (char *)h;
  freelist_set_next(block, slab->freelist);
  slab->freelist = block;
  slab->num_allocated--;
  slab->num_free++;
}

// Every case: checks the request, creates slabs, takes large objects.
__attribute__((noinline)) void *alloc_checked(gc_ctx *ctx, size_t size, size_t alignment) {
  gc_context_header *c = header(ctx);
  if (alignment < 2)
    alignment = 2;
  // The header area and the slab blocks only guarantee 16-byte alignment.
  if (alignment > MAX_ALIGNMENT || (alignment & (alignment - 1)))
    return nullptr;
  const size_t header_area = align_up(sizeof(gc_block_header), alignment);
  if (size > SIZE_MAX - header_area - alignment)
    return nullptr;
  const size_t total = align_up(header_area + size, alignment);

  if (total > MAX_SLAB_BLOCK) {
    char *block = (char *)ralloc_size(ctx, total);
    if (!block)
      return nullptr;
    ((gc_block_header *)block)->bucket = LARGE_BUCKET;
    ((gc_block_header *)block)->slab_offset = 0;
    return finish_block(c, block, header_area);
  }

  const uint32_t bucket = (uint32_t)((total - 1) / CLASS_STEP);
  list_link *free_head = &c->classes[bucket].free_slabs;
  gc_slab *slab = list_empty(free_head) ? create_slab(ctx, bucket)
                                        : slab_of_free_link(free_head->next);
  if (!slab)
    return nullptr;

  return take_block(c, slab, bucket, header_area);
}

} // namespace

gc_ctx *gc_context(const void *parent) {
  gc_context_header *c = (gc_context_header *)ralloc_size(parent, sizeof(gc_context_header));
  if (!c)
    return nullptr;
  for (auto &cls : c->classes) {
    list_init(&cls.slabs);
    list_init(&cls.free_slabs);
  }
  c->current_generation = 0;
  c->rubbish = nullptr;
  return (gc_ctx *)c;
}

// Most requests are small, of an alignment the slabs give, and of a class
// with a slab that has room: those take a block here, as alloc_checked
// would, without its checks and the saving of registers it needs for them.
void *gc_alloc_size(gc_ctx *ctx, size_t size, size_t alignment) {
  if (size <= MAX_SLAB_BLOCK && alignment - 2 <= MAX_ALIGNMENT - 2 && !(alignment & (alignment - 1))) {
    gc_context_header *c = header(ctx);
    const size_t header_area = align_up(sizeof(gc_block_header), alignment);
    const size_t total = align_up(header_area + size, alignment);
    if (total <= MAX_SLAB_BLOCK) {
      const uint32_t bucket = (uint32_t)((total - 1) / CLASS_STEP);
      list_link *free_head = &c->classes[bucket].free_slabs;
      if (!list_empty(free_head))
        return take_block(c, slab_of_free_link(free_head->next), bucket, header_area);
    }
  }
  return alloc_checked(ctx, size, alignment);
}

void *gc_zalloc_size(gc_ctx *ctx, size_t size, size_t alignment) {
  void *p = gc_alloc_size(ctx, size, alignment);
  if (p)
    memset(p, 0, size);
  return p;
}

void gc_free(void *ptr) {
  if (!ptr)
    return;
  gc_block_header *h = header_of(ptr);
  if (h->bucket == LARGE_BUCKET) {
    ralloc_free(h);
    return;
  }
  return_block(slab_of(h), h, true);
}

gc_ctx *gc_get_context(void *ptr) {
  gc_block_header *h = header_of(ptr);
  if (h->bucket == LARGE_BUCKET)
    return (gc_ctx *)ralloc_parent(h);
  return slab_of(h)->ctx;
}

void gc_sweep_start(gc_ctx *ctx) {
  gc_context_header *c = header(ctx);
  c->current_generation ^= FLAG_GENERATION;
  // Without a temporary context large objects simply survive this collection.
  c->rubbish = ralloc_context(nullptr);
  if (c->rubbish)
    ralloc_adopt(c->rubbish, ctx);
}

void gc_mark_live(gc_ctx *ctx, const void *ptr) {
  gc_block_header *h = header_of(ptr);
  if (h->bucket == LARGE_BUCKET)
    ralloc_steal(ctx, h);
  else
    h->flags ^= FLAG_GENERATION;
}

void gc_sweep_end(gc_ctx *ctx) {
  gc_context_header *c = header(ctx);
  for (uint32_t bucket = 0; bucket < NUM_CLASSES; bucket++) {
    list_link *head = &c->classes[bucket].slabs;
    const uint32_t size = block_size(bucket);
    for (list_link *l = head->next, *next; l != head; l = next) {
      next = l->next;
      gc_slab *slab = slab_of_link(l);
      if (slab->num_allocated == 0) {
        free_slab(slab);
        continue;
      }
      // The slab may be freed by the return of its last block: stop there.
      char *end = slab->next_available;
      bool slab_freed = false;
      for (char *block = first_block(slab); block < end && !slab_freed; block += size) {
        gc_block_header *h = (gc_block_header *)block;
        if ((h->flags & FLAG_USED) && (h->flags & FLAG_GENERATION) != c->current_generation) {
          slab_freed = slab->num_allocated == 1;
          return_block(slab, h, false);
        }
      }
    }
    for (list_link *l = head->next; l != head; l = l->next)
      ralloc_steal(ctx, slab_of_link(l));
  }
  ralloc_free(c->rubbish);
  c->rubbish = nullptr;
}
