/*
 * Reads the monotonic clock and turns relative timeouts into deadlines on it.
 */
#include "util/os_time.h"

#include "util/u_thread.h"

int64_t os_time_get_nano(void) {
  struct timespec ts;
  c23_timespec_get(&ts, TIME_MONOTONIC);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t os_time_get_absolute_timeout(int64_t timeout) {
  if (timeout < 0) return OS_TIMEOUT_INFINITE;
  int64_t now = os_time_get_nano();
  // Tested by subtraction because the sum itself could overflow.
  if (timeout > INT64_MAX - now) return OS_TIMEOUT_INFINITE;
  return now + timeout;
}
