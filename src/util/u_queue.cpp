/*
 * Runs queued jobs on worker threads that take them in order from a ring, with one mutex covering
 * the ring, its counters and the worker count. Adding a job fills the slot at write_index and
 * wakes a worker, which copies the slot out, runs the job without the lock, signals its fence and
 * then calls its cleanup. Workers stop when thread_count is lowered: one whose index is no longer
 * below it leaves its loop and is joined. A process-wide list lets the exit handler reach the
 * queues.
 */
#include "util/u_queue.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "util/u_cpu_detect.h"
#include "util/u_process.h"
#include "util/u_thread.h"

namespace {

// Every live queue, for the exit handler. exit_mutex is taken before any
// queue's lock.
once_flag exit_once = ONCE_FLAG_INIT;
mtx_t exit_mutex;
// Sentinel of a circular list: it is linked to itself when empty, so linking and unlinking need no
// special case for the ends.
util_queue_link exit_list = {&exit_list, &exit_list};

void stop_and_join(util_queue *queue, unsigned keep, bool locked);

// A queue stopped here stays linked and allocated; a later util_queue_destroy finds thread_count
// 0, joins nothing and goes on to free its arrays.
void atexit_handler(void) {
  mtx_lock(&exit_mutex);
  for (util_queue_link *l = exit_list.next; l != &exit_list; l = l->next) {
    auto *queue = reinterpret_cast<util_queue *>(reinterpret_cast<char *>(l) - offsetof(util_queue, exit_link));
    stop_and_join(queue, 0, false);
  }
  mtx_unlock(&exit_mutex);
}

void exit_init(void) {
  mtx_init(&exit_mutex, mtx_plain);
  atexit(atexit_handler);
}

void add_to_exit_list(util_queue *queue) {
  call_once(&exit_once, exit_init);
  mtx_lock(&exit_mutex);
  util_queue_link *l = &queue->exit_link;
  l->prev = exit_list.prev;
  l->next = &exit_list;
  exit_list.prev->next = l;
  exit_list.prev = l;
  mtx_unlock(&exit_mutex);
}

void remove_from_exit_list(util_queue *queue) {
  mtx_lock(&exit_mutex);
  util_queue_link *l = &queue->exit_link;
  if (l->next) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = nullptr;
  }
  mtx_unlock(&exit_mutex);
}

// Heap record handed to a new worker, which copies and frees it; create_worker frees it only when
// the thread did not start.
struct thread_input {
  util_queue *queue;
  int index;
};

int worker(void *p) {
  thread_input input = *static_cast<thread_input *>(p);
  free(p);
  util_queue *queue = input.queue;

  if (queue->flags & UTIL_QUEUE_ANY_CPU) {
    uint32_t mask[UTIL_MAX_CPUS / 32];
    memset(mask, 0xff, sizeof(mask));
    util_set_thread_affinity(thrd_current(), mask, nullptr, util_get_cpu_caps()->num_cpu_mask_bits);
  }
  // Linux keeps the nice value per thread, so passing gettid() lowers this worker alone and not
  // the whole process.
  if (queue->flags & UTIL_QUEUE_LOWEST_PRIORITY) setpriority(PRIO_PROCESS, (id_t)gettid(), 19);

  if (queue->name[0]) {
    char name[16];
    snprintf(name, sizeof(name), "%s%i", queue->name, input.index);
    u_thread_setname(name);
  }

  mtx_lock(&queue->lock);
  for (;;) {
    while ((unsigned)input.index < queue->thread_count && queue->queued_count == 0)
      cnd_wait(&queue->job_added, &queue->lock);
    // Workers with high indices leave first, even with jobs pending.
    if ((unsigned)input.index >= queue->thread_count) break;

    // The entry is copied out and cleared because its slot can be refilled once the lock is
    // released, while the job is still running.
    util_queue_job job = queue->jobs[queue->read_index];
    memset(&queue->jobs[queue->read_index], 0, sizeof(job));
    queue->read_index = (queue->read_index + 1) % queue->max_jobs;
    queue->queued_count--;
    cnd_signal(&queue->space_freed);

    if (job.job) {
      queue->queued_bytes -= job.job_size;
      mtx_unlock(&queue->lock);
      job.execute(job.job, job.shared_data, input.index);
      // The fence goes first, so a thread released by it may run while cleanup is still using the
      // job.
      if (job.fence) util_queue_fence_signal(job.fence);
      if (job.cleanup) job.cleanup(job.job, job.shared_data, input.index);
      mtx_lock(&queue->lock);
    }
  }

  // A stopped queue drops what is left, releasing anyone waiting on it.
  if (queue->thread_count == 0) {
    for (int i = queue->read_index; i != queue->write_index; i = (i + 1) % queue->max_jobs) {
      if (queue->jobs[i].job) {
        if (queue->jobs[i].fence) util_queue_fence_signal(queue->jobs[i].fence);
        queue->jobs[i].job = nullptr;
      }
    }
    queue->read_index = queue->write_index;
    queue->queued_count = 0;
  }
  mtx_unlock(&queue->lock);
  return 0;
}

// Leaves thread_count to the caller, which must make it cover the index before the worker can take
// the lock, or the worker exits at once.
bool create_worker(util_queue *queue, int index) {
  auto *input = static_cast<thread_input *>(malloc(sizeof(thread_input)));
  if (!input) return false;
  input->queue = queue;
  input->index = index;
  if (u_thread_create(&queue->threads[index], worker, input) != thrd_success) {
    free(input);
    return false;
  }
  if (queue->flags & UTIL_QUEUE_LOWEST_PRIORITY) {
    struct sched_param param = {};
    pthread_setschedparam(queue->threads[index], SCHED_BATCH, &param);
  }
  return true;
}

// Lowers the worker count to `keep` (0 stops the queue) and joins the rest.
void stop_and_join(util_queue *queue, unsigned keep, bool locked) {
  if (!locked) mtx_lock(&queue->lock);
  if (keep >= queue->thread_count) {
    if (!locked) mtx_unlock(&queue->lock);
    return;
  }
  unsigned old = queue->thread_count;
  // The count drops first, then every sleeper is woken to compare its own index: going from 4 to 1
  // ends and joins workers 1, 2 and 3. Workers need the lock to leave, so it is released for the
  // joins, and the queue may have changed by the time it is retaken.
  queue->thread_count = keep;
  cnd_broadcast(&queue->job_added);
  mtx_unlock(&queue->lock);
  for (unsigned i = keep; i < old; i++) u_thread_join(queue->threads[i], nullptr);
  if (locked) mtx_lock(&queue->lock);
}

void add_job_locked(util_queue *queue, void *job, util_queue_fence *fence, util_queue_execute_func execute,
                    util_queue_execute_func cleanup, size_t job_size, bool barrier) {
  // Returning before the fence is reset leaves it as it was, so nobody is made to wait for a job
  // that will not run.
  if (queue->thread_count == 0) return;
  if (fence) util_queue_fence_reset(fence);

  // A job still waiting means the present workers are behind, so one more is started. Raising the
  // count never releases the lock.
  if (queue->queued_count > 0 && !barrier && queue->grow_threads_on_demand &&
      queue->thread_count < queue->max_threads)
    util_queue_adjust_num_threads(queue, queue->thread_count + 1, true);

  if (queue->queued_count == queue->max_jobs) {
    util_queue_job *grown = nullptr;
    if ((queue->flags & UTIL_QUEUE_GROW_WHEN_FULL) && queue->queued_bytes + job_size < (UINT64_C(1) << 28))
      grown = static_cast<util_queue_job *>(calloc((size_t)queue->max_jobs + 8, sizeof(util_queue_job)));
    if (grown) {
      // Unrolls the ring oldest first: with 8 full slots and read_index 5, slots 5, 6, 7 and then
      // 0 to 4 move to 0 to 7, write_index becomes 8 and max_jobs 16. When the allocation fails,
      // the other branch waits for a free slot instead.
      int n = 0;
      for (int i = queue->read_index; n < queue->queued_count; i = (i + 1) % queue->max_jobs)
        grown[n++] = queue->jobs[i];
      free(queue->jobs);
      queue->jobs = grown;
      queue->read_index = 0;
      queue->write_index = n;
      queue->max_jobs += 8;
    } else {
      while (queue->queued_count == queue->max_jobs) cnd_wait(&queue->space_freed, &queue->lock);
    }
  }

  util_queue_job *entry = &queue->jobs[queue->write_index];
  entry->job = job;
  entry->shared_data = queue->shared_data;
  entry->job_size = job_size;
  entry->fence = fence;
  entry->execute = execute;
  entry->cleanup = cleanup;
  queue->queued_bytes += job_size;
  queue->queued_count++;
  queue->write_index = (queue->write_index + 1) % queue->max_jobs;
  cnd_signal(&queue->job_added);
}

// util_queue_finish's rendezvous: every worker takes one job and waits at
// the barrier, so all earlier jobs are done once the last one arrives. A
// worker counts itself out only after leaving the wait, so once the count
// reaches zero no thread is inside the barrier and it may be destroyed.
struct finish_point {
  util_barrier barrier;
  unsigned remaining;
  util_queue_fence done;
};

void finish_job(void *job, void *, int) {
  auto *point = static_cast<finish_point *>(job);
  util_barrier_wait(&point->barrier);
  if (__atomic_sub_fetch(&point->remaining, 1, __ATOMIC_ACQ_REL) == 0) util_queue_fence_signal(&point->done);
}

} // namespace

// Sleeps until the value is 0. A failed exchange reloads v, so the loop sees whether the fence was
// signalled or another waiter already wrote 2. The futex sleeps only while the value is still 2,
// so a signal sent just before the call is not missed.
void _util_queue_fence_wait(struct util_queue_fence *fence) {
  uint32_t v = __atomic_load_n(&fence->val, __ATOMIC_ACQUIRE);
  while (v != 0) {
    if (v == 1) {
      // Announce the waiter so the signaller wakes us.
      if (!__atomic_compare_exchange_n(&fence->val, &v, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
    }
    futex_wait(&fence->val, 2, nullptr);
    v = __atomic_load_n(&fence->val, __ATOMIC_ACQUIRE);
  }
}

bool util_queue_init(struct util_queue *queue, const char *name, unsigned max_jobs, unsigned max_threads,
                     unsigned flags, void *shared_data) {
  memset(queue, 0, sizeof(*queue));

  const char *process = util_get_process_name();
  size_t process_len = process ? strlen(process) : 0;
  const size_t name_len = std::min(strlen(name), sizeof(queue->name) - 1);
  // Keeps prefix, colon and name within 13 characters: process "renderer" and name "shader_io"
  // give k = 3 and "ren:shader_io". A name of 12 or more characters leaves no room for a prefix.
  int k = std::min((int)process_len, 12 - (int)name_len);
  // "<process>:<name>" when a part of the process name fits, else the name cut to fit.
  size_t at = 0;
  if (k >= 1) {
    memcpy(queue->name, process, size_t(k));
    queue->name[k] = ':';
    at = size_t(k) + 1;
  }
  memcpy(queue->name + at, name, name_len);
  queue->name[at + name_len] = '\0';

  if (max_jobs == 0 || max_threads == 0) return false;
  queue->flags = flags;
  queue->grow_threads_on_demand = true;
  queue->max_threads = max_threads;
  queue->thread_count = 1;
  queue->max_jobs = (int)max_jobs;
  queue->shared_data = shared_data;

  // Each flag implies the ones before it, so the failure path destroys just what was initialised.
  bool have_lock = mtx_init(&queue->lock, mtx_plain) == thrd_success;
  bool have_added = have_lock && cnd_init(&queue->job_added) == thrd_success;
  bool have_freed = have_added && cnd_init(&queue->space_freed) == thrd_success;
  queue->jobs = static_cast<util_queue_job *>(calloc(max_jobs, sizeof(util_queue_job)));
  queue->threads = static_cast<thrd_t *>(calloc(max_threads, sizeof(thrd_t)));
  if (have_freed && queue->jobs && queue->threads && create_worker(queue, 0)) {
    add_to_exit_list(queue);
    return true;
  }

  free(queue->jobs);
  free(queue->threads);
  if (have_freed) cnd_destroy(&queue->space_freed);
  if (have_added) cnd_destroy(&queue->job_added);
  if (have_lock) mtx_destroy(&queue->lock);
  memset(queue, 0, sizeof(*queue));
  return false;
}

// Workers are joined before anything is torn down, since they use the lock, the conditions and the
// ring until they leave.
void util_queue_destroy(struct util_queue *queue) {
  stop_and_join(queue, 0, false);
  remove_from_exit_list(queue);
  cnd_destroy(&queue->space_freed);
  cnd_destroy(&queue->job_added);
  mtx_destroy(&queue->lock);
  free(queue->jobs);
  free(queue->threads);
  memset(queue, 0, sizeof(*queue));
}

void util_queue_add_job(struct util_queue *queue, void *job, struct util_queue_fence *fence,
                        util_queue_execute_func execute, util_queue_execute_func cleanup, size_t job_size) {
  mtx_lock(&queue->lock);
  add_job_locked(queue, job, fence, execute, cleanup, job_size, false);
  mtx_unlock(&queue->lock);
}

void util_queue_finish(struct util_queue *queue) {
  mtx_lock(&queue->lock);
  if (queue->thread_count == 0) {
    mtx_unlock(&queue->lock);
    return;
  }
  // The rendezvous lives on this stack: it needs no allocation, and no
  // worker touches it once the last one has signalled.
  finish_point point;
  // With 4 workers, 4 jobs are queued; a worker that takes one blocks at the barrier until all 4
  // have arrived, so none can take two.
  unsigned n = queue->thread_count;
  util_barrier_init(&point.barrier, n);
  point.remaining = n;
  util_queue_fence_init(&point.done);
  util_queue_fence_reset(&point.done);

  queue->grow_threads_on_demand = false;
  for (unsigned i = 0; i < n; i++) add_job_locked(queue, &point, nullptr, finish_job, nullptr, 0, true);
  queue->grow_threads_on_demand = true;
  mtx_unlock(&queue->lock);

  util_queue_fence_wait(&point.done);
  util_barrier_destroy(&point.barrier);
}

void util_queue_adjust_num_threads(struct util_queue *queue, unsigned num_threads, bool locked) {
  num_threads = std::max(1u, std::min(num_threads, queue->max_threads));
  if (!locked) mtx_lock(&queue->lock);
  unsigned old = queue->thread_count;
  if (num_threads < old) {
    stop_and_join(queue, num_threads, true);
  } else if (num_threads > old) {
    unsigned i = old;
    while (i < num_threads && create_worker(queue, (int)i)) i++;
    // Counts only workers that started: going from 2 to 4 with the last creation failing gives 3.
    // New workers block on the lock until this is set.
    queue->thread_count = i;
  }
  if (!locked) mtx_unlock(&queue->lock);
}
