// Job queue: worker names and priority, lazy workers, destruction with jobs
// pending, growth when full, finishing.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "util/u_queue.h"
#include "util/u_thread.h"

namespace u_queue_test {

namespace {

// Drives the queue through its public calls and checks which jobs ran, in what order and on how
// many workers. Most tests first park a worker in a gate job, so that later jobs stay in the ring
// and its state can be inspected without a race. They then signal the gate and call
// util_queue_finish before reading what the jobs recorded. Tests that depend on the process name
// or on exit run in a child process.
unsigned thread_count(util_queue *q) {
  mtx_lock(&q->lock);
  unsigned n = q->thread_count;
  mtx_unlock(&q->lock);
  return n;
}

// A job that holds its worker until released.
struct gate {
  // Signalled by the test to let the worker go on.
  util_queue_fence release;
  // Signalled by the job once a worker has picked it up.
  util_queue_fence started;
};

// Signals before it waits, so occupy_worker can return while the worker is still held. The gate
// must stay alive until this job has returned.
void run_gate(void *job, void *, int) {
  auto *g = static_cast<gate *>(job);
  util_queue_fence_signal(&g->started);
  util_queue_fence_wait(&g->release);
}

// Queues the gate and waits until a worker is held in it, with the ring empty.
void occupy_worker(util_queue *q, gate *g) {
  // Both fences are reset after init because the waits depend on them being unsignalled; otherwise
  // the worker would pass straight through the gate.
  util_queue_fence_init(&g->release);
  util_queue_fence_reset(&g->release);
  util_queue_fence_init(&g->started);
  util_queue_fence_reset(&g->started);
  util_queue_add_job(q, g, nullptr, run_gate, nullptr, 0);
  // Being started means the job has left the ring, so later counts of queued jobs do not include
  // it.
  util_queue_fence_wait(&g->started);
}

struct order_log {
  std::mutex lock; // jobs may run on several workers
  std::vector<int> ran;
  std::atomic<int> cleaned{0};
};

struct order_job {
  order_log *log;
  int index;
};

// Each queue that runs this job must pass 0x5a as the last argument of util_queue_init, since the
// job expects it back as its shared pointer.
void run_order(void *job, void *shared, int) {
  auto *j = static_cast<order_job *>(job);
  std::lock_guard<std::mutex> g(j->log->lock);
  j->log->ran.push_back(j->index);
  EXPECT_EQ(shared, (void *)0x5a);
}

void cleanup_order(void *job, void *, int) { static_cast<order_job *>(job)->log->cleaned++; }

// Each worker writes only the slots of its own index, so four workers can fill the arrays without
// a lock. 16 bytes is the Linux limit for a thread name, terminator included.
struct worker_report {
  util_barrier *barrier;
  char names[4][16];
  int nice[4];
  int policy[4];
};

void report_worker(void *job, void *, int index) {
  auto *r = static_cast<worker_report *>(job);
  pthread_getname_np(pthread_self(), r->names[index], sizeof(r->names[index]));
  errno = 0;
  // Linux keeps the nice value per thread, so the thread id is passed to get this worker's own
  // value.
  r->nice[index] = getpriority(PRIO_PROCESS, (id_t)gettid());
  r->policy[index] = sched_getscheduler(0);
  // Every worker holds here until all four took one job.
  util_barrier_wait(r->barrier);
}

// The test binary runs as com.example.game.
TEST(UQueue, WorkerNamesAndPriority) {
  child_result r = run_in_child([] {
    util_queue q;
    if (!util_queue_init(&q, "disk$", 32, 4, UTIL_QUEUE_LOWEST_PRIORITY | UTIL_QUEUE_GROW_WHEN_FULL | UTIL_QUEUE_ANY_CPU, nullptr))
      return 1;
    printf("prefix=%s\n", q.name);
    // Starts all four workers up front. Workers otherwise start on demand, and with fewer than
    // four the barrier would never open.
    util_queue_adjust_num_threads(&q, 4, false);
    util_barrier barrier;
    util_barrier_init(&barrier, 4);
    worker_report rep = {&barrier, {}, {}, {}};
    for (int i = 0; i < 4; i++) util_queue_add_job(&q, &rep, nullptr, report_worker, nullptr, 0);
    // All reports must be in before the barrier is destroyed and the arrays are read.
    util_queue_finish(&q);
    util_barrier_destroy(&barrier);
    for (int i = 0; i < 4; i++) printf("%s nice=%d batch=%d\n", rep.names[i], rep.nice[i], rep.policy[i] == SCHED_BATCH);
    util_queue_destroy(&q);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "prefix=com.exa:disk$\n"
            "com.exa:disk$0 nice=19 batch=1\n"
            "com.exa:disk$1 nice=19 batch=1\n"
            "com.exa:disk$2 nice=19 batch=1\n"
            "com.exa:disk$3 nice=19 batch=1\n");
}

// The prefix holds at most 13 characters, which leaves room in 16 bytes for a two-digit index and
// the terminator. The process name fills what the queue name and a colon leave: traceq takes 6,
// the colon 1, so 6 remain for "com.ex". With 12 or more characters nothing remains, so the colon
// goes too, and a 14-character name loses its last letter.
TEST(UQueue, NamePrefixes) {
  child_result r = run_in_child([] {
    for (const char *name : {"traceq", "twelve_chars", "thirteen_char", "fourteen_chars", ""}) {
      util_queue q;
      if (!util_queue_init(&q, name, 4, 1, 0, nullptr)) return 1;
      printf("[%s]", q.name);
      util_queue_destroy(&q);
    }
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[com.ex:traceq][twelve_chars][thirteen_char][fourteen_char][com.example.:]");
}

TEST(UQueue, WorkersStartOnlyWhileJobsWait) {
  util_queue q;
  ASSERT_TRUE(util_queue_init(&q, "lazy", 8, 3, 0, (void *)0x5a));
  EXPECT_EQ(thread_count(&q), 1u);

  order_log log;
  order_job jobs[8];
  util_queue_fence fences[8];
  for (int i = 0; i < 4; i++) {
    jobs[i] = {&log, i};
    util_queue_fence_init(&fences[i]);
    util_queue_add_job(&q, &jobs[i], &fences[i], run_order, nullptr, 0);
    // Waiting for each job keeps the ring empty at the next add, so one worker is enough.
    util_queue_fence_wait(&fences[i]);
  }
  EXPECT_EQ(thread_count(&q), 1u);

  gate g;
  occupy_worker(&q, &g);
  // The worker is busy but nothing waits in the ring: no new worker.
  jobs[4] = {&log, 4};
  util_queue_add_job(&q, &jobs[4], nullptr, run_order, nullptr, 0);
  EXPECT_EQ(thread_count(&q), 1u);
  // A job arriving while another waits starts one more, up to the limit.
  jobs[5] = {&log, 5};
  util_queue_add_job(&q, &jobs[5], nullptr, run_order, nullptr, 0);
  EXPECT_GE(thread_count(&q), 2u);
  util_queue_fence_signal(&g.release);
  util_queue_finish(&q);
  // Four jobs from the loop and two added behind the gate; the gate itself is not logged.
  EXPECT_EQ(log.ran.size(), 6u);
  util_queue_destroy(&q);
}

TEST(UQueue, DestroyDropsQueuedJobsAndSignalsTheirFences) {
  util_queue q;
  ASSERT_TRUE(util_queue_init(&q, "drop", 8, 1, 0, nullptr));
  gate g;
  occupy_worker(&q, &g);

  order_log log;
  order_job jobs[3] = {{&log, 0}, {&log, 1}, {&log, 2}};
  util_queue_fence fences[3];
  for (int i = 0; i < 3; i++) {
    util_queue_fence_init(&fences[i]);
    util_queue_add_job(&q, &jobs[i], &fences[i], run_order, cleanup_order, 0);
    EXPECT_FALSE(util_queue_fence_is_signalled(&fences[i]));
  }

  // Destroying the queue waits for the held worker, so it needs its own thread; on this one the
  // release below would never be reached. Releasing too early would let the worker run the queued
  // jobs.
  std::thread destroyer([&] { util_queue_destroy(&q); });
  // Release the running job only once the queue is stopping.
  while (thread_count(&q) != 0) std::this_thread::yield();
  util_queue_fence_signal(&g.release);
  destroyer.join();

  // A signalled fence therefore does not prove that its job ran, only that waiting for it is over.
  for (auto &f : fences) EXPECT_TRUE(util_queue_fence_is_signalled(&f));
  util_queue_fence_wait(&fences[2]);
  EXPECT_TRUE(log.ran.empty());
  // Dropped jobs get no cleanup call either, so whatever their data owns stays with the caller.
  EXPECT_EQ(log.cleaned.load(), 0);
}

TEST(UQueue, GrowWhenFullKeepsOrder) {
  util_queue q;
  ASSERT_TRUE(util_queue_init(&q, "grow", 32, 1, UTIL_QUEUE_GROW_WHEN_FULL, (void *)0x5a));
  gate g;
  occupy_worker(&q, &g);

  order_log log;
  // Sized once before the loop, because the queue holds pointers to the elements and a
  // reallocation would leave them dangling.
  std::vector<order_job> jobs(45);
  for (int i = 0; i < 45; i++) {
    jobs[i] = {&log, i};
    util_queue_add_job(&q, &jobs[i], nullptr, run_order, cleanup_order, 1000);
  }
  mtx_lock(&q.lock);
  // 45 jobs do not fit in 32 slots. The ring ends at 48, so it does not simply double to 64.
  EXPECT_EQ(q.max_jobs, 48);
  EXPECT_EQ(q.queued_count, 45);
  EXPECT_EQ(q.queued_bytes, 45000u);
  mtx_unlock(&q.lock);

  util_queue_fence_signal(&g.release);
  util_queue_finish(&q);
  std::vector<int> expected(45);
  for (int i = 0; i < 45; i++) expected[i] = i;
  // With a single worker the order of running is the order of adding, so this shows that growth
  // did not reorder the ring.
  EXPECT_EQ(log.ran, expected);
  EXPECT_EQ(log.cleaned.load(), 45);
  EXPECT_EQ(q.queued_bytes, 0u);
  util_queue_destroy(&q);
}

TEST(UQueue, FullRingWithoutGrowthWaitsForSpace) {
  util_queue q;
  ASSERT_TRUE(util_queue_init(&q, "full", 2, 1, 0, (void *)0x5a));
  gate g;
  occupy_worker(&q, &g);
  order_log log;
  order_job jobs[3] = {{&log, 0}, {&log, 1}, {&log, 2}};
  util_queue_add_job(&q, &jobs[0], nullptr, run_order, nullptr, 0);
  util_queue_add_job(&q, &jobs[1], nullptr, run_order, nullptr, 0);
  std::atomic<bool> added{false};
  // The third add blocks on the full ring of two, so it has to happen on another thread while this
  // one keeps the gate.
  std::thread producer([&] {
    util_queue_add_job(&q, &jobs[2], nullptr, run_order, nullptr, 0);
    added = true;
  });
  // Gives the producer time to reach the blocking add. A producer that starts late cannot make the
  // check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(added.load());
  util_queue_fence_signal(&g.release);
  // Joined before finishing, so the third job is surely queued by then and finish covers it.
  producer.join();
  util_queue_finish(&q);
  EXPECT_EQ(log.ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.max_jobs, 2);
  util_queue_destroy(&q);
}

// The delay before counting makes an early return of util_queue_finish show up as a count that is
// too low.
void slow_count(void *job, void *, int) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  (*static_cast<std::atomic<int> *>(job))++;
}

TEST(UQueue, FinishWaitsForEveryEarlierJob) {
  util_queue q;
  ASSERT_TRUE(util_queue_init(&q, "fin", 64, 4, 0, nullptr));
  util_queue_finish(&q); // nothing queued
  util_queue_adjust_num_threads(&q, 4, false);
  EXPECT_EQ(thread_count(&q), 4u);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; i++) util_queue_add_job(&q, &done, nullptr, slow_count, nullptr, 0);
  util_queue_finish(&q);
  EXPECT_EQ(done.load(), 20);

  // Fewer workers: the high indices leave.
  util_queue_adjust_num_threads(&q, 2, false);
  EXPECT_EQ(thread_count(&q), 2u);
  // The request is clamped: 0 still leaves one worker, and 99 stops at the 4 given to
  // util_queue_init.
  util_queue_adjust_num_threads(&q, 0, false);
  EXPECT_EQ(thread_count(&q), 1u);
  util_queue_adjust_num_threads(&q, 99, false);
  EXPECT_EQ(thread_count(&q), 4u);
  for (int i = 0; i < 8; i++) util_queue_add_job(&q, &done, nullptr, slow_count, nullptr, 0);
  util_queue_finish(&q);
  // 20 earlier jobs plus 8 new ones, so the queue still works after shrinking and growing.
  EXPECT_EQ(done.load(), 28);
  util_queue_destroy(&q);
}

TEST(UQueue, ExitHandlerStopsWorkers) {
  // A queue still running at exit is stopped and joined; the child exits
  // cleanly instead of hanging or crashing in a worker.
  child_result r = run_in_child([] {
    // Static storage keeps the queue valid while the exit handlers run.
    static util_queue q;
    if (!util_queue_init(&q, "atexit", 8, 2, 0, nullptr)) return 1;
    util_queue_adjust_num_threads(&q, 2, false);
    // The queue is left undestroyed on purpose, so its two workers still exist when exit runs the
    // handlers.
    exit(0);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
}

} // namespace

} // namespace u_queue_test
