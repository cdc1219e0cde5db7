// A mutex in one 32-bit word: 0 unlocked, 1 locked, 2 locked with possible
// waiters. A zeroed word is unlocked, so zero-initialised structures need no
// init call, and nothing needs destroying. Only contention enters the kernel.
#pragma once

#include <stdint.h>

#include "util/futex.h"

typedef uint32_t futex_mutex;

static inline void futex_mutex_lock(futex_mutex *m) {
  uint32_t c = 0;
  if (__atomic_compare_exchange_n(m, &c, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;
  if (c == 2) futex_wait(m, 2, nullptr);
  // Whoever takes the lock from here keeps the word at 2: there may be others
  // asleep behind us, and the unlock must wake them.
  while (__atomic_exchange_n(m, 2, __ATOMIC_ACQ_REL) != 0) futex_wait(m, 2, nullptr);
}

static inline void futex_mutex_unlock(futex_mutex *m) {
  if (__atomic_fetch_sub(m, 1, __ATOMIC_ACQ_REL) != 1) {
    __atomic_store_n(m, 0, __ATOMIC_RELEASE);
    futex_wake(m, 1);
  }
}

// The same lock as a structure, for fields that should not be mistaken for
// plain integers.
typedef struct simple_mtx_t {
  futex_mutex val;
} simple_mtx_t;

#define SIMPLE_MTX_INITIALIZER {0}

static inline void simple_mtx_init(simple_mtx_t *m) { m->val = 0; }
static inline void simple_mtx_destroy(simple_mtx_t *m) { (void)m; }
static inline void simple_mtx_lock(simple_mtx_t *m) { futex_mutex_lock(&m->val); }
static inline void simple_mtx_unlock(simple_mtx_t *m) { futex_mutex_unlock(&m->val); }
