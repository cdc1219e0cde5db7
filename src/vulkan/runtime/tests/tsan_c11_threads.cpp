// ThreadSanitizer builds only: glibc implements the C11 mutexes and
// condition variables by calling its POSIX internals directly, past the
// sanitizer's interceptors, so locks taken with mtx_lock are invisible and
// every access they protect reads as a race. These definitions take
// precedence over the C library's inside this test program and route the
// calls through the intercepted POSIX functions. (Futex-word locks remain
// invisible either way.)
#if defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <pthread.h>
#include <threads.h>

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t), "mtx_t is a POSIX mutex");
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t), "cnd_t is a POSIX condition variable");

static pthread_mutex_t *pm(mtx_t *m) { return reinterpret_cast<pthread_mutex_t *>(m); }
static pthread_cond_t *pc(cnd_t *c) { return reinterpret_cast<pthread_cond_t *>(c); }
static int result(int err) { return err == 0 ? thrd_success : err == ETIMEDOUT ? thrd_timedout
                                                            : err == EBUSY     ? thrd_busy
                                                                               : thrd_error; }

extern "C" {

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

} // extern "C"

#endif
