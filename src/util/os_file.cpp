/*
 * Reads a whole file into a NUL-terminated heap buffer that the caller frees, and duplicates
 * descriptors with close-on-exec set.
 */
#include "util/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

char *os_read_file(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;

  struct stat st;
  // The spare bytes let a file of the reported size reach its end without growing the buffer.
  // Files that report size 0 start at 64 and double as needed.
  size_t cap = 64;
  if (fstat(fd, &st) == 0 && st.st_size > 0) cap += (size_t)st.st_size;
  char *buf = static_cast<char *>(malloc(cap));
  size_t len = 0;
  while (buf) {
    // One byte stays free for the NUL.
    ssize_t r = read(fd, buf + len, cap - 1 - len);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;
    len += (size_t)r;
    if (len == cap - 1) {
      char *grown = static_cast<char *>(realloc(buf, cap * 2));
      if (!grown) {
        free(buf);
        buf = nullptr;
        break;
      }
      buf = grown;
      cap *= 2;
    }
  }
  close(fd);
  if (!buf) {
    errno = ENOMEM;
    return nullptr;
  }
  // If shrinking fails, the larger buffer is still valid and is returned.
  char *shrunk = static_cast<char *>(realloc(buf, len + 1));
  if (shrunk) buf = shrunk;
  buf[len] = '\0';
  if (size) *size = len;
  return buf;
}

int os_dupfd_cloexec(int fd) {
  // The minimum of 3 keeps the duplicate off the standard streams.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup >= 0 || errno != EINVAL) return dup;
  // Kernels without F_DUPFD_CLOEXEC.
  dup = fcntl(fd, F_DUPFD, 3);
  if (dup < 0) return -1;
  int flags = fcntl(dup, F_GETFD);
  if (flags < 0 || fcntl(dup, F_SETFD, flags | FD_CLOEXEC) < 0) {
    close(dup);
    return -1;
  }
  return dup;
}
