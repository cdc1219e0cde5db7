/*
 * Adapts POSIX threads, condition variables, barriers and clocks to the C11 thread types, relying
 * on those types being the POSIX ones underneath. Thread and condition calls turn POSIX errors
 * into thrd_ codes, while barrier setup returns them unchanged. A new thread gets its routine and
 * argument through a heap record that it copies and frees.
 */
#include "util/u_thread.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int c23_timespec_get(struct timespec *ts, int base) {
  clockid_t clock;
  switch (base) {
  case TIME_UTC: clock = CLOCK_REALTIME; break;
  case TIME_MONOTONIC: clock = CLOCK_MONOTONIC; break;
  case TIME_ACTIVE: clock = CLOCK_PROCESS_CPUTIME_ID; break;
  case TIME_THREAD_ACTIVE: clock = CLOCK_THREAD_CPUTIME_ID; break;
  case TIME_MONOTONIC_RAW: clock = CLOCK_MONOTONIC_RAW; break;
  default: return 0;
  }
  if (!ts || clock_gettime(clock, ts) != 0) return 0;
  return base;
}

int u_cnd_monotonic_init(u_cnd_monotonic *cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return thrd_error;
  int ret = thrd_success;
  // Condition variables measure deadlines against CLOCK_REALTIME by default, and the clock is
  // fixed at init, so the attribute has to be set first.
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 ||
      pthread_cond_init(&cond->cond, &attr) != 0)
    ret = thrd_error;
  pthread_condattr_destroy(&attr);
  return ret;
}

void u_cnd_monotonic_destroy(u_cnd_monotonic *cond) { pthread_cond_destroy(&cond->cond); }

int u_cnd_monotonic_broadcast(u_cnd_monotonic *cond) {
  return pthread_cond_broadcast(&cond->cond) == 0 ? thrd_success : thrd_error;
}

int u_cnd_monotonic_timedwait(u_cnd_monotonic *cond, mtx_t *mutex, const struct timespec *deadline) {
  // The C library's mtx_t is a POSIX mutex underneath.
  int ret = pthread_cond_timedwait(&cond->cond, reinterpret_cast<pthread_mutex_t *>(mutex), deadline);
  // Success may also be a spurious wakeup, so the caller, who must hold the mutex, has to test its
  // condition again.
  if (ret == 0) return thrd_success;
  return ret == ETIMEDOUT ? thrd_timedout : thrd_error;
}

static_assert(sizeof(thrd_t) == sizeof(pthread_t), "thrd_t is a pthread_t");

namespace {

struct thread_start {
  int (*routine)(void *);
  void *param;
};

// A thrd_t is a POSIX thread underneath (glibc and bionic alike), and its
// result travels as the thread's pointer result, as thrd_join expects.
void *thread_entry(void *p) {
  thread_start start = *static_cast<thread_start *>(p);
  free(p);
  return (void *)(intptr_t)start.routine(start.param);
}

} // namespace

int u_thread_create(thrd_t *thread, int (*routine)(void *), void *param) {
  auto *start = static_cast<thread_start *>(malloc(sizeof(thread_start)));
  if (!start) return thrd_nomem;
  start->routine = routine;
  start->param = param;

  // A new thread inherits its creator's signal mask, so the mask is changed around pthread_create
  // and then restored. Setting it inside the thread would leave a moment in which a signal could
  // arrive.
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGSYS);
  sigdelset(&all, SIGSEGV);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t handle;
  int err = pthread_create(&handle, nullptr, thread_entry, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The record belongs to the new thread only if that thread started.
  if (err) {
    free(start);
    return err == EAGAIN || err == ENOMEM ? thrd_nomem : thrd_error;
  }
  *thread = handle;
  return thrd_success;
}

int u_thread_join(thrd_t thread, int *result) {
  void *ret = nullptr;
  if (pthread_join((pthread_t)thread, &ret) != 0) return thrd_error;
  // The int was widened to pointer size by thread_entry, so narrowing restores it, negative values
  // included.
  if (result) *result = (int)(intptr_t)ret;
  return thrd_success;
}

void u_thread_setname(const char *name) {
  // Linux answers ERANGE when the name exceeds 15 characters; "texture-uploader-1" is then retried
  // as "texture-uploade".
  if (pthread_setname_np(pthread_self(), name) == ERANGE) {
    char cut[16];
    snprintf(cut, sizeof(cut), "%s", name);
    pthread_setname_np(pthread_self(), cut);
  }
}

bool util_set_thread_affinity(thrd_t thread, const uint32_t *mask, uint32_t *old_mask,
                              unsigned num_mask_bits) {
  return false;
}

int util_barrier_init(util_barrier *barrier, unsigned count) {
  return pthread_barrier_init(barrier, nullptr, count);
}

int util_barrier_destroy(util_barrier *barrier) { return pthread_barrier_destroy(barrier); }

bool util_barrier_wait(util_barrier *barrier) {
  return pthread_barrier_wait(barrier) == PTHREAD_BARRIER_SERIAL_THREAD;
}
