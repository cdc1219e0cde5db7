// Intrusive doubly linked lists of the IR.
//
// pyr_list has a head and a tail sentinel; an element begins with its
// pyr_list_node, so a node pointer is the element pointer. The head
// sentinel's prev and the tail sentinel's next are null, which is how the
// walks know they reached an end.
#pragma once

#include <cstddef>

struct pyr_list_node {
  pyr_list_node *next;
  pyr_list_node *prev;
};

struct pyr_list {
  pyr_list_node head_sentinel;
  pyr_list_node tail_sentinel;
};

static inline void pyr_list_init(pyr_list *list)
{
  list->head_sentinel.next = &list->tail_sentinel;
  list->head_sentinel.prev = nullptr;
  list->tail_sentinel.next = nullptr;
  list->tail_sentinel.prev = &list->head_sentinel;
}

static inline bool pyr_list_is_empty(const pyr_list *list)
{
  return list->head_sentinel.next == &list->tail_sentinel;
}

static inline bool pyr_node_is_head_sentinel(const pyr_list_node *n) { return n->prev == nullptr; }
static inline bool pyr_node_is_tail_sentinel(const pyr_list_node *n) { return n->next == nullptr; }

// First and last element, null when empty.
static inline pyr_list_node *pyr_list_first(const pyr_list *list)
{
  return pyr_list_is_empty(list) ? nullptr : list->head_sentinel.next;
}
static inline pyr_list_node *pyr_list_last(const pyr_list *list)
{
  return pyr_list_is_empty(list) ? nullptr : list->tail_sentinel.prev;
}

// Neighbours of an element, null past the ends.
static inline pyr_list_node *pyr_node_next(const pyr_list_node *n)
{
  return pyr_node_is_tail_sentinel(n->next) ? nullptr : n->next;
}
static inline pyr_list_node *pyr_node_prev(const pyr_list_node *n)
{
  return pyr_node_is_head_sentinel(n->prev) ? nullptr : n->prev;
}
static inline bool pyr_node_is_first(const pyr_list_node *n) { return pyr_node_is_head_sentinel(n->prev); }
static inline bool pyr_node_is_last(const pyr_list_node *n) { return pyr_node_is_tail_sentinel(n->next); }

static inline void pyr_node_insert_after(pyr_list_node *at, pyr_list_node *n)
{
  n->prev = at;
  n->next = at->next;
  at->next->prev = n;
  at->next = n;
}
static inline void pyr_node_insert_before(pyr_list_node *at, pyr_list_node *n)
{
  pyr_node_insert_after(at->prev, n);
}
static inline void pyr_node_remove(pyr_list_node *n)
{
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = nullptr;
}
static inline bool pyr_node_is_linked(const pyr_list_node *n) { return n->next != nullptr; }

static inline void pyr_list_push_head(pyr_list *list, pyr_list_node *n)
{
  pyr_node_insert_after(&list->head_sentinel, n);
}
static inline void pyr_list_push_tail(pyr_list *list, pyr_list_node *n)
{
  pyr_node_insert_before(&list->tail_sentinel, n);
}
static inline pyr_list_node *pyr_list_pop_head(pyr_list *list)
{
  pyr_list_node *n = pyr_list_first(list);
  if (n)
    pyr_node_remove(n);
  return n;
}

static inline unsigned pyr_list_length(const pyr_list *list)
{
  unsigned n = 0;
  for (const pyr_list_node *it = list->head_sentinel.next; it->next; it = it->next)
    n++;
  return n;
}

// Moves every element of `src` to the end of `dst`; `src` becomes empty.
static inline void pyr_list_append(pyr_list *dst, pyr_list *src)
{
  if (pyr_list_is_empty(src))
    return;
  pyr_list_node *first = src->head_sentinel.next, *last = src->tail_sentinel.prev;
  pyr_list_node *tail_prev = dst->tail_sentinel.prev;
  tail_prev->next = first;
  first->prev = tail_prev;
  last->next = &dst->tail_sentinel;
  dst->tail_sentinel.prev = last;
  pyr_list_init(src);
}

// Walks over elements of type T; the _safe forms allow removing the current one.
#define pyr_list_foreach(T, it, list)                                                 \
  for (T *it = (T *)(list)->head_sentinel.next; ((pyr_list_node *)it)->next;          \
       it = (T *)((pyr_list_node *)it)->next)
#define pyr_list_foreach_safe(T, it, list)                                            \
  for (T *it = (T *)(list)->head_sentinel.next,                                       \
         *it##_next = (T *)((pyr_list_node *)it)->next;                               \
       ((pyr_list_node *)it)->next;                                                   \
       it = it##_next, it##_next = (T *)((pyr_list_node *)it)->next)
#define pyr_list_foreach_reverse(T, it, list)                                         \
  for (T *it = (T *)(list)->tail_sentinel.prev; ((pyr_list_node *)it)->prev;          \
       it = (T *)((pyr_list_node *)it)->prev)
#define pyr_list_foreach_reverse_safe(T, it, list)                                    \
  for (T *it = (T *)(list)->tail_sentinel.prev,                                       \
         *it##_prev = (T *)((pyr_list_node *)it)->prev;                               \
       ((pyr_list_node *)it)->prev;                                                   \
       it = it##_prev, it##_prev = (T *)((pyr_list_node *)it)->prev)
