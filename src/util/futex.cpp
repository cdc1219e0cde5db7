#include "util/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The words may live in memory shared with other processes, so the
// operations are not marked private.
int futex_wake(uint32_t *addr, int count) {
  return (int)syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

int futex_wait(uint32_t *addr, int32_t value, const struct timespec *deadline) {
  // FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock.
  return (int)syscall(SYS_futex, addr, FUTEX_WAIT_BITSET, value, deadline, nullptr,
                      FUTEX_BITSET_MATCH_ANY);
}
