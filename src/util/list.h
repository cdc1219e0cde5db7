// Intrusive circular doubly linked list: a list_head in each element, one as
// the list's head. An empty list's head points at itself.
#pragma once

#include <stddef.h>

struct list_head {
  list_head *prev;
  list_head *next;
};

static inline void list_inithead(list_head *item) {
  item->prev = item;
  item->next = item;
}

static inline bool list_is_empty(const list_head *list) { return list->next == list; }

static inline void list_addtail(list_head *item, list_head *list) {
  item->next = list;
  item->prev = list->prev;
  list->prev->next = item;
  list->prev = item;
}

static inline void list_add(list_head *item, list_head *list) {
  item->prev = list;
  item->next = list->next;
  list->next->prev = item;
  list->next = item;
}

// Unlinks the item; it must be relinked or reinitialised before reuse.
static inline void list_del(list_head *item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->prev = item->next = nullptr;
}

static inline unsigned list_length(const list_head *list) {
  unsigned n = 0;
  for (const list_head *i = list->next; i != list; i = i->next) n++;
  return n;
}

#define list_entry(ptr, type, member) reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

#define list_for_each_entry(type, pos, head, member)                                               \
  for (type *pos = list_entry((head)->next, type, member); &pos->member != (head);                 \
       pos = list_entry(pos->member.next, type, member))

// Safe against removal of the current entry.
#define list_for_each_entry_safe(type, pos, head, member)                                          \
  for (type *pos = list_entry((head)->next, type, member),                                         \
            *pos##__next = list_entry(pos->member.next, type, member);                             \
       &pos->member != (head); pos = pos##__next, pos##__next = list_entry(pos##__next->member.next, type, member))
