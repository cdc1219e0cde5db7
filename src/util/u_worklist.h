// Duplicate-free work queue over items numbered 0..n-1. An item is named by
// the address of the u32 field inside it that holds its number.
#ifndef UTIL_U_WORKLIST_H
#define UTIL_U_WORKLIST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct u_worklist {
  uint32_t ring_size;
  uint32_t count;
  uint32_t front;
  uint32_t *present_bits;
  uint32_t **ring;
};

// Both arrays are allocated under ctx.
void u_worklist_init(struct u_worklist *w, uint32_t num_items, void *ctx);
void u_worklist_fini(struct u_worklist *w);
void u_worklist_push_head_index(struct u_worklist *w, uint32_t *index);
void u_worklist_push_tail_index(struct u_worklist *w, uint32_t *index);
// The worklist must not be empty.
uint32_t *u_worklist_pop_head_index(struct u_worklist *w);

static inline bool u_worklist_is_empty(const struct u_worklist *w) { return w->count == 0; }

#define u_worklist_push_head(w, item, field) u_worklist_push_head_index(w, &(item)->field)
#define u_worklist_push_tail(w, item, field) u_worklist_push_tail_index(w, &(item)->field)
#define u_worklist_pop_head(w, type, field) \
  ((type *)((char *)u_worklist_pop_head_index(w) - offsetof(type, field)))

#ifdef __cplusplus
}
#endif

#endif
