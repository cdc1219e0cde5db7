// libsync over any pollable descriptor, and test-signalled sync files.
#include <poll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "ombrel/android_sim.h"
#include "sync/sync.h"

namespace {

// Returns 0 once poll reports an event on the descriptor, including an error or hang-up, and -1
// with errno set otherwise. A timeout of 0 only probes, and a negative one waits without limit.
int poll_ready(int fd, int timeout) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeout);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ETIME;
      return -1;
    }
    // poll counts a descriptor that isn't open as a result, not as an error, so it is turned into
    // a failure here.
    if (p.revents & POLLNVAL) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
}

} // namespace

extern "C" {

int sync_wait(int fd, int timeout) {
  if (fd < 0) {
    errno = EINVAL;
    return -1;
  }
  return poll_ready(fd, timeout);
}

int sync_merge(const char *, int fd1, int fd2) {
  if (fd1 < 0 || fd2 < 0) {
    errno = EINVAL;
    return -1;
  }
  // If both are ready, fd2 is duplicated, which is equally signalled.
  bool ready1 = poll_ready(fd1, 0) == 0, ready2 = poll_ready(fd2, 0) == 0;
  // Already signalled on one side: the other one decides.
  if (ready1 || ready2) return fcntl(ready1 ? fd2 : fd1, F_DUPFD_CLOEXEC, 0);
  int a = fcntl(fd1, F_DUPFD_CLOEXEC, 0);
  int b = a < 0 ? -1 : fcntl(fd2, F_DUPFD_CLOEXEC, 0);
  int merged = b < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
  if (merged < 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    errno = err;
    return -1;
  }
  // The thread closes merged when it is done; the caller's duplicate refers to the same eventfd
  // and stays open.
  int out = fcntl(merged, F_DUPFD_CLOEXEC, 0);
  if (out < 0) {
    int err = errno;
    close(a), close(b), close(merged);
    errno = err;
    return -1;
  }
  // Signals the merged file once both inputs are; it holds its own copies.
  try {
    std::thread([a, b, merged] {
      poll_ready(a, -1);
      poll_ready(b, -1);
      uint64_t one = 1;
      if (write(merged, &one, sizeof(one)) < 0) {
      }
      close(a), close(b), close(merged);
    }).detach();
  } catch (...) {
    close(a), close(b), close(merged), close(out);
    errno = ENOMEM;
    return -1;
  }
  return out;
}

int ombrel_sync_file_create(void) { return eventfd(0, EFD_CLOEXEC); }

// Adding 1 makes the eventfd readable, and since poll doesn't consume the counter, it stays
// signalled for later waits.
int ombrel_sync_file_signal(int fd) {
  uint64_t one = 1;
  return write(fd, &one, sizeof(one)) == sizeof(one) ? 0 : -1;
}

} // extern "C"
