// ThreadSanitizer builds only: glibc implements the C11 thread, mutex and
// condition calls on its POSIX internals directly, past the sanitizer's
// interceptors, so threads started by thrd_create and locks taken by
// mtx_lock are invisible and every access they order reads as a race. These
// definitions take precedence over the C library's in every program and
// library that links this one (and in the simulated GPU, which compiles this
// file itself) and route the calls through the intercepted POSIX functions.
#if defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

static_assert(sizeof(thrd_t) == sizeof(pthread_t), "thrd_t is a POSIX thread");
static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t), "mtx_t is a POSIX mutex");
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t), "cnd_t is a POSIX condition variable");
static_assert(sizeof(once_flag) == sizeof(pthread_once_t), "once_flag is a POSIX once control");

namespace {

pthread_mutex_t *pm(mtx_t *m) { return reinterpret_cast<pthread_mutex_t *>(m); }
pthread_cond_t *pc(cnd_t *c) { return reinterpret_cast<pthread_cond_t *>(c); }
int result(int err) {
  switch (err) {
  case 0: return thrd_success;
  case ETIMEDOUT: return thrd_timedout;
  case EBUSY: return thrd_busy;
  case ENOMEM:
  case EAGAIN: return thrd_nomem;
  default: return thrd_error;
  }
}

struct start {
  thrd_start_t func;
  void *arg;
};

void *run(void *p) {
  start s = *static_cast<start *>(p);
  free(p);
  return reinterpret_cast<void *>(static_cast<intptr_t>(s.func(s.arg)));
}

} // namespace

extern "C" {

int thrd_create(thrd_t *thr, thrd_start_t func, void *arg) {
  auto *s = static_cast<start *>(malloc(sizeof(start)));
  if (!s) return thrd_nomem;
  *s = {func, arg};
  pthread_t t;
  int err = pthread_create(&t, nullptr, run, s);
  if (err) {
    free(s);
    return result(err);
  }
  *thr = static_cast<thrd_t>(t);
  return thrd_success;
}
int thrd_join(thrd_t thr, int *res) {
  void *value = nullptr;
  int err = pthread_join(static_cast<pthread_t>(thr), &value);
  if (!err && res) *res = static_cast<int>(reinterpret_cast<intptr_t>(value));
  return result(err);
}
int thrd_detach(thrd_t thr) { return result(pthread_detach(static_cast<pthread_t>(thr))); }
void thrd_exit(int res) { pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(res))); }

int mtx_init(mtx_t *m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (type & mtx_recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int err = pthread_mutex_init(pm(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return result(err);
}
int mtx_lock(mtx_t *m) { return result(pthread_mutex_lock(pm(m))); }
int mtx_trylock(mtx_t *m) { return result(pthread_mutex_trylock(pm(m))); }
int mtx_timedlock(mtx_t *__restrict m, const struct timespec *__restrict ts) {
  return result(pthread_mutex_timedlock(pm(m), ts));
}
int mtx_unlock(mtx_t *m) { return result(pthread_mutex_unlock(pm(m))); }
void mtx_destroy(mtx_t *m) { pthread_mutex_destroy(pm(m)); }

int cnd_init(cnd_t *c) { return result(pthread_cond_init(pc(c), nullptr)); }
int cnd_signal(cnd_t *c) { return result(pthread_cond_signal(pc(c))); }
int cnd_broadcast(cnd_t *c) { return result(pthread_cond_broadcast(pc(c))); }
int cnd_wait(cnd_t *c, mtx_t *m) { return result(pthread_cond_wait(pc(c), pm(m))); }
int cnd_timedwait(cnd_t *__restrict c, mtx_t *__restrict m, const struct timespec *__restrict ts) {
  return result(pthread_cond_timedwait(pc(c), pm(m), ts));
}
void cnd_destroy(cnd_t *c) { pthread_cond_destroy(pc(c)); }

void call_once(once_flag *flag, void (*func)(void)) { pthread_once(reinterpret_cast<pthread_once_t *>(flag), func); }

} // extern "C"

#endif
