// A job queue served by worker threads: a ring of jobs under one mutex,
// workers that start one at a time as work piles up, per-job completion
// fences, and an exit handler that stops every queue's workers.
#pragma once

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <threads.h>

#include "util/futex.h"

// Each worker runs under batch scheduling at nice 19.
#define UTIL_QUEUE_LOWEST_PRIORITY (1 << 0)
// A full ring grows by 8 entries instead of blocking, while the queued bytes
// stay below 256 MiB.
#define UTIL_QUEUE_GROW_WHEN_FULL (1 << 1)
// Each worker asks to run on every processor.
#define UTIL_QUEUE_ANY_CPU (1 << 2)

// 0 signalled, 1 pending, 2 pending with a waiter.
struct util_queue_fence {
  uint32_t val;
};

static inline void util_queue_fence_init(struct util_queue_fence *fence) { fence->val = 0; }
static inline void util_queue_fence_destroy(struct util_queue_fence *fence) { (void)fence; }

static inline void util_queue_fence_reset(struct util_queue_fence *fence) {
  __atomic_store_n(&fence->val, 1, __ATOMIC_RELEASE);
}

static inline void util_queue_fence_signal(struct util_queue_fence *fence) {
  if (__atomic_exchange_n(&fence->val, 0, __ATOMIC_ACQ_REL) == 2) futex_wake(&fence->val, INT_MAX);
}

static inline bool util_queue_fence_is_signalled(struct util_queue_fence *fence) {
  return __atomic_load_n(&fence->val, __ATOMIC_ACQUIRE) == 0;
}

void _util_queue_fence_wait(struct util_queue_fence *fence);

static inline void util_queue_fence_wait(struct util_queue_fence *fence) {
  if (!util_queue_fence_is_signalled(fence)) _util_queue_fence_wait(fence);
}

typedef void (*util_queue_execute_func)(void *job, void *shared_data, int thread_index);

struct util_queue_job {
  void *job; // null: an empty or discarded entry
  void *shared_data;
  uint64_t job_size;
  struct util_queue_fence *fence;
  util_queue_execute_func execute;
  util_queue_execute_func cleanup;
};

struct util_queue_link {
  struct util_queue_link *prev, *next;
};

struct util_queue {
  char name[14]; // thread-name prefix
  mtx_t lock;    // guards every field below
  bool grow_threads_on_demand;
  cnd_t job_added;
  cnd_t space_freed;
  thrd_t *threads;
  uint32_t flags;
  int queued_count;
  uint32_t max_threads;
  uint32_t thread_count; // workers that should run; 0 once stopped
  int max_jobs;
  int write_index, read_index;
  uint64_t queued_bytes;
  struct util_queue_job *jobs;
  void *shared_data;
  struct util_queue_link exit_link;
};

bool util_queue_init(struct util_queue *queue, const char *name, unsigned max_jobs,
                     unsigned max_threads, unsigned flags, void *shared_data);
// Stops and joins the workers; jobs still queued are dropped with their
// fences signalled and their callbacks never called.
void util_queue_destroy(struct util_queue *queue);

// The fence (optional) becomes pending until the job has run. Blocks while
// the ring is full unless it may grow. A stopped queue ignores the job.
void util_queue_add_job(struct util_queue *queue, void *job, struct util_queue_fence *fence,
                        util_queue_execute_func execute, util_queue_execute_func cleanup,
                        size_t job_size);

// Returns once every job queued before the call has finished.
void util_queue_finish(struct util_queue *queue);

// Sets the number of workers (1 to max_threads).
void util_queue_adjust_num_threads(struct util_queue *queue, unsigned num_threads, bool locked);
