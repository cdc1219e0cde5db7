// Threads and locks over the C11 thread interface, POSIX threads and the
// futex: monotonic condition variables, reader/writer locks, thread creation
// with a reduced signal mask, thread names, barriers and clocks by time base.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <threads.h>
#include <time.h>

// Time bases of c23_timespec_get.
#ifndef TIME_MONOTONIC
#define TIME_MONOTONIC 2
#endif
#ifndef TIME_ACTIVE
#define TIME_ACTIVE 3
#endif
#ifndef TIME_THREAD_ACTIVE
#define TIME_THREAD_ACTIVE 4
#endif
#ifndef TIME_MONOTONIC_RAW
#define TIME_MONOTONIC_RAW 5
#endif

// Returns `base` after filling *ts from the clock of that base (TIME_UTC 1,
// TIME_MONOTONIC 2, process CPU time 3, thread CPU time 4, raw monotonic 5);
// 0 for any other base, a null ts or a failed clock read.
int c23_timespec_get(struct timespec *ts, int base);

// A condition variable whose deadlines are absolute CLOCK_MONOTONIC times.
// Results are the C11 codes: thrd_success, thrd_error, thrd_timedout.
typedef struct u_cnd_monotonic {
  pthread_cond_t cond;
} u_cnd_monotonic;

int u_cnd_monotonic_init(u_cnd_monotonic *cond);
void u_cnd_monotonic_destroy(u_cnd_monotonic *cond);
int u_cnd_monotonic_broadcast(u_cnd_monotonic *cond);
int u_cnd_monotonic_timedwait(u_cnd_monotonic *cond, mtx_t *mutex, const struct timespec *deadline);

typedef pthread_rwlock_t u_rwlock;

static inline int u_rwlock_init(u_rwlock *rwl) { return pthread_rwlock_init(rwl, nullptr); }
static inline int u_rwlock_destroy(u_rwlock *rwl) { return pthread_rwlock_destroy(rwl); }
static inline int u_rwlock_rdlock(u_rwlock *rwl) { return pthread_rwlock_rdlock(rwl); }
static inline int u_rwlock_rdunlock(u_rwlock *rwl) { return pthread_rwlock_unlock(rwl); }
static inline int u_rwlock_wrlock(u_rwlock *rwl) { return pthread_rwlock_wrlock(rwl); }
static inline int u_rwlock_wrunlock(u_rwlock *rwl) { return pthread_rwlock_unlock(rwl); }

// Starts a thread with every signal blocked except SIGSYS and SIGSEGV, so
// asynchronous signals go to the application's own threads. Returns the
// thrd_create result (thrd_success on success).
int u_thread_create(thrd_t *thread, int (*routine)(void *), void *param);

// Waits for a thread of u_thread_create and takes its result (optional).
int u_thread_join(thrd_t thread, int *result);

// Names the calling thread, cutting the name to the platform's 15 characters
// when it is longer.
void u_thread_setname(const char *name);

// Thread affinity cannot be changed on this platform: always false.
bool util_set_thread_affinity(thrd_t thread, const uint32_t *mask, uint32_t *old_mask,
                              unsigned num_mask_bits);

typedef pthread_barrier_t util_barrier;

int util_barrier_init(util_barrier *barrier, unsigned count);
int util_barrier_destroy(util_barrier *barrier);
// True in exactly one of the released threads.
bool util_barrier_wait(util_barrier *barrier);
