// Futex mutex, monotonic condition variables, thread creation and barriers.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/os_time.h"
#include "util/simple_mtx.h"
#include "util/u_thread.h"

namespace u_thread_test {

namespace {

// Polls a condition for at most about two seconds.
template <class F> bool eventually(F cond) {
  for (int i = 0; i < 20000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The condition gets one last check after the final sleep, so a change that lands during that
  // sleep still counts.
  return cond();
}

// The lock word is 0 when free, 1 when held without contention and 2 once a thread has gone
// through the contended path. The first half checks 0 to 1 and back; the second holds the lock
// while another thread asks for it.
TEST(FutexMutex, ContentionMarksTheWordAndHandsOver) {
  futex_mutex m = 0;
  futex_mutex_lock(&m);
  EXPECT_EQ(m, 1u);
  futex_mutex_unlock(&m);
  EXPECT_EQ(m, 0u);

  futex_mutex_lock(&m);
  std::atomic<int> stage{0};
  std::thread t([&] {
    stage = 1;
    futex_mutex_lock(&m);
    stage = 2;
    // The waiter took the lock through the contended path: the word stays 2.
    EXPECT_EQ(__atomic_load_n(&m, __ATOMIC_RELAXED), 2u);
    futex_mutex_unlock(&m);
  });
  // The main thread must see 2 before it unlocks, otherwise the waiter could take a free lock and
  // leave the word at 1. Stage is still 1 at that point because the waiter cannot pass the lock
  // call.
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&m, __ATOMIC_RELAXED) == 2; }));
  EXPECT_EQ(stage.load(), 1);
  futex_mutex_unlock(&m);
  t.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(m, 0u);
}

TEST(FutexMutex, ExcludesUnderLoad) {
  simple_mtx_t m = SIMPLE_MTX_INITIALIZER;
  // A plain long on purpose: if two threads were inside the lock together, increments could be
  // lost and the sum would fall short of 4 * 50000 = 200000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int j = 0; j < 50000; j++) {
        simple_mtx_lock(&m);
        counter++;
        simple_mtx_unlock(&m);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 200000);
  EXPECT_EQ(m.val, 0u);
}

TEST(Futex, WaitTimesOutAndSeesChangedWord) {
  uint32_t word = 5;
  // The word equals the expected 5, so this wait would block; an absolute deadline of zero has
  // already passed and ends it with ETIMEDOUT.
  struct timespec past = {0, 0};
  errno = 0;
  EXPECT_EQ(futex_wait(&word, 5, &past), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  errno = 0;
  // With no deadline this call would hang if it slept. It returns at once because the word is 5
  // and not the expected 4.
  EXPECT_EQ(futex_wait(&word, 4, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(futex_wake(&word, 1), 0);
}

TEST(CndMonotonic, TimedWaitAndBroadcast) {
  u_cnd_monotonic cond;
  ASSERT_EQ(u_cnd_monotonic_init(&cond), thrd_success);
  mtx_t mutex;
  mtx_init(&mutex, mtx_plain);

  struct timespec now;
  ASSERT_EQ(c23_timespec_get(&now, TIME_MONOTONIC), TIME_MONOTONIC);
  struct timespec past = now;
  // The deadline is an absolute time on the monotonic clock, so one second before now times out at
  // once.
  past.tv_sec -= 1;
  mtx_lock(&mutex);
  EXPECT_EQ(u_cnd_monotonic_timedwait(&cond, &mutex, &past), thrd_timedout);
  mtx_unlock(&mutex);

  bool ready = false;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] {
      struct timespec deadline;
      c23_timespec_get(&deadline, TIME_MONOTONIC);
      deadline.tv_sec += 30;
      mtx_lock(&mutex);
      // The loop covers spurious wakeups and a waiter that gets the mutex after the broadcast: it
      // finds ready set and never waits. If the broadcast were lost, the 30 second deadline ends
      // the loop and ready adds 0 to woken.
      while (!ready)
        if (u_cnd_monotonic_timedwait(&cond, &mutex, &deadline) != thrd_success) break;
      woken += ready;
      mtx_unlock(&mutex);
    });
  // Setting ready under the mutex means a waiter cannot test it, find it false and then miss the
  // broadcast before it sleeps.
  mtx_lock(&mutex);
  ready = true;
  EXPECT_EQ(u_cnd_monotonic_broadcast(&cond), thrd_success);
  mtx_unlock(&mutex);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  mtx_destroy(&mutex);
  u_cnd_monotonic_destroy(&cond);
}

// Filled in by record_thread on the new thread and read by the test after the join, so it needs no
// lock.
struct created_thread {
  sigset_t mask;
  char name[32];
  void *param;
};

int record_thread(void *p) {
  auto *c = static_cast<created_thread *>(p);
  pthread_sigmask(SIG_SETMASK, nullptr, &c->mask);
  // The name has 19 characters, while Linux keeps 15 plus the terminator, which leaves
  // "twenty_characte".
  u_thread_setname("twenty_characters_x");
  pthread_getname_np(pthread_self(), c->name, sizeof(c->name));
  return 7;
}

TEST(UThread, CreateBlocksSignalsAndNamesAreCut) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  created_thread c = {};
  thrd_t t;
  ASSERT_EQ(u_thread_create(&t, record_thread, &c), thrd_success);
  int res = 0;
  u_thread_join(t, &res);
  EXPECT_EQ(res, 7);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);

  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGPIPE}) EXPECT_TRUE(sigismember(&c.mask, sig)) << sig;
  EXPECT_FALSE(sigismember(&c.mask, SIGSYS));
  EXPECT_FALSE(sigismember(&c.mask, SIGSEGV));
  // The creator's own mask is back as it was.
  for (int sig = 1; sig < 32; sig++) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;

  EXPECT_STREQ(c.name, "twenty_characte");
  EXPECT_FALSE(util_set_thread_affinity(t, nullptr, nullptr, 0));
}

// The wait returns true in one of the four threads and false in the other three, so the sum is 1.
TEST(UThread, BarrierHasOneSerialThread) {
  util_barrier barrier;
  ASSERT_EQ(util_barrier_init(&barrier, 4), 0);
  std::atomic<int> serial{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { serial += util_barrier_wait(&barrier); });
  for (auto &t : threads) t.join();
  EXPECT_EQ(serial.load(), 1);
  EXPECT_EQ(util_barrier_destroy(&barrier), 0);
}

TEST(UThread, TimespecGetBases) {
  struct timespec ts;
  for (int base = 1; base <= 5; base++) EXPECT_EQ(c23_timespec_get(&ts, base), base);
  EXPECT_EQ(c23_timespec_get(&ts, 6), 0);
  EXPECT_EQ(c23_timespec_get(&ts, 0), 0);
  EXPECT_EQ(c23_timespec_get(nullptr, TIME_MONOTONIC), 0);
  int64_t a = os_time_get_nano(), b = os_time_get_nano();
  EXPECT_LE(a, b);
}

TEST(URwlock, ReadersShareWritersExclude) {
  u_rwlock rw;
  ASSERT_EQ(u_rwlock_init(&rw), 0);
  u_rwlock_rdlock(&rw);
  // This takes a second read hold, which is why two unlocks follow; with one left over, the write
  // lock below would block.
  EXPECT_EQ(pthread_rwlock_tryrdlock(&rw), 0);
  EXPECT_EQ(pthread_rwlock_trywrlock(&rw), EBUSY);
  u_rwlock_rdunlock(&rw);
  u_rwlock_rdunlock(&rw);
  u_rwlock_wrlock(&rw);
  EXPECT_EQ(pthread_rwlock_tryrdlock(&rw), EBUSY);
  u_rwlock_wrunlock(&rw);
  EXPECT_EQ(u_rwlock_destroy(&rw), 0);
}

} // namespace

} // namespace u_thread_test
