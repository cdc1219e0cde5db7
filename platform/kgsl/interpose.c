/* C-library interposition for the simulated KGSL device. A process gets these
 * definitions ahead of the C library's, by LD_PRELOAD or by linking the
 * simulator; each one lets the simulator claim the call and otherwise passes
 * it on untouched. */
#define _GNU_SOURCE
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

/* Default visibility keeps these definitions in the dynamic symbol table even in a build that
   hides symbols; without it the loader could not bind other modules' calls to them. */
#define EXPORT __attribute__((visibility("default")))

/* Filled once by resolve and read through ksim_libc(), so no caller finds it half filled. */
static struct ksim_libc libc_calls;
static pthread_once_t libc_once = PTHREAD_ONCE_INIT;

/* RTLD_NEXT searches the objects loaded after this one, so the result is the next definition and
   not the wrapper here, which would call itself. A missing symbol aborts, so every pointer in the
   table is non-null. */
static void *next_symbol(const char *name) {
  void *p = dlsym(RTLD_NEXT, name);
  if (!p) {
    fprintf(stderr, "ombrel kgsl: no C library symbol %s\n", name);
    abort();
  }
  return p;
}

static void resolve(void) {
  libc_calls.open = (int (*)(const char *, int, ...))next_symbol("open");
  libc_calls.openat = (int (*)(int, const char *, int, ...))next_symbol("openat");
  libc_calls.close = (int (*)(int))next_symbol("close");
  libc_calls.ioctl = (int (*)(int, unsigned long, ...))next_symbol("ioctl");
  libc_calls.mmap = (void *(*)(void *, size_t, int, int, int, off_t))next_symbol("mmap");
  libc_calls.fstat = (int (*)(int, struct stat *))next_symbol("fstat");
  libc_calls.lseek = (off_t (*)(int, off_t, int))next_symbol("lseek");
  libc_calls.dup = (int (*)(int))next_symbol("dup");
  libc_calls.dup2 = (int (*)(int, int))next_symbol("dup2");
  libc_calls.dup3 = (int (*)(int, int, int))next_symbol("dup3");
  libc_calls.fcntl = (int (*)(int, int, ...))next_symbol("fcntl");
}

/* Threads that race on the first call wait in pthread_once until the table is complete. Code that
   must reach the C library without passing through the wrappers below goes through this table. */
const struct ksim_libc *ksim_libc(void) {
  pthread_once(&libc_once, resolve);
  return &libc_calls;
}

/* O_TMPFILE on Linux includes the O_DIRECTORY bit, so all its bits are compared. A plain mask test
   would also match an O_DIRECTORY open and read a mode argument that the caller did not pass. */
static int needs_mode(int flags) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Declares mode in the function that uses it. This is a macro because va_start has to run in the
   variadic function itself. The mode stays 0 when the flags say that none was passed. */
#define MODE_ARG(flags, last)                                                                      \
  mode_t mode = 0;                                                                                 \
  if (needs_mode(flags)) {                                                                         \
    va_list ap;                                                                                    \
    va_start(ap, last);                                                                            \
    mode = (mode_t)va_arg(ap, int);                                                                \
    va_end(ap);                                                                                    \
  }

/* The claimed flag decides, not the descriptor: a claimed open may fail with -1 and must not then
   be tried again on the C library. */
static int do_open(const char *path, int flags, mode_t mode) {
  int claimed = 0;
  int fd = ksim_open(path, flags, &claimed);
  return claimed ? fd : ksim_libc()->open(path, flags, mode);
}

/* The hook judges by path and flags alone; dirfd matters only when the call goes on to the C
   library. */
static int do_openat(int dirfd, const char *path, int flags, mode_t mode) {
  int claimed = 0;
  int fd = ksim_open(path, flags, &claimed);
  return claimed ? fd : ksim_libc()->openat(dirfd, path, flags, mode);
}

EXPORT int open(const char *path, int flags, ...) {
  MODE_ARG(flags, flags);
  return do_open(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...) {
  MODE_ARG(flags, flags);
  return do_open(path, flags, mode);
}

/* Fortified builds call the _2 entry points for an open without a mode, so 0 is passed on. */
EXPORT int __open_2(const char *path, int flags) { return do_open(path, flags, 0); }
EXPORT int __open64_2(const char *path, int flags) { return do_open(path, flags, 0); }

EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  MODE_ARG(flags, flags);
  return do_openat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  MODE_ARG(flags, flags);
  return do_openat(dirfd, path, flags, mode);
}

EXPORT int __openat_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }
EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return do_openat(dirfd, path, flags, 0); }

EXPORT int close(int fd) {
  /* This comes before the real close, because afterwards another thread could be given the same
     descriptor number and its bookkeeping would be dropped instead. */
  ksim_before_close(fd);
  return ksim_libc()->close(fd);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  /* The third argument is taken as one pointer-sized value whatever the request, and goes on in
     the same form. */
  void *arg = va_arg(ap, void *);
  va_end(ap);
  int claimed = 0;
  int r = ksim_ioctl(fd, request, arg, &claimed);
  return claimed ? r : ksim_libc()->ioctl(fd, request, arg);
}

static void *do_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  /* An anonymous mapping has no file behind it, so its descriptor is not shown to the simulator. */
  if (fd >= 0 && !(flags & MAP_ANONYMOUS)) {
    int claimed = 0;
    void *p = ksim_mmap(addr, length, prot, flags, fd, offset, &claimed);
    if (claimed) return p;
  }
  return ksim_libc()->mmap(addr, length, prot, flags, fd, offset);
}

EXPORT void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return do_mmap(addr, length, prot, flags, fd, offset);
}

EXPORT void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return do_mmap(addr, length, prot, flags, fd, offset);
}

static int do_fstat(int fd, struct stat *st) {
  int claimed = 0;
  int r = ksim_fstat(fd, st, &claimed);
  return claimed ? r : ksim_libc()->fstat(fd, st);
}

EXPORT int fstat(int fd, struct stat *st) { return do_fstat(fd, st); }
/* The cast relies on both structures having the same layout, as they do on 64-bit Linux. */
EXPORT int fstat64(int fd, struct stat64 *st) { return do_fstat(fd, (struct stat *)st); }

static off_t do_lseek(int fd, off_t offset, int whence) {
  int claimed = 0;
  /* The hook gets neither offset nor whence, so a claimed result cannot depend on them. */
  off_t r = ksim_lseek(fd, &claimed);
  return claimed ? r : ksim_libc()->lseek(fd, offset, whence);
}

EXPORT off_t lseek(int fd, off_t offset, int whence) { return do_lseek(fd, offset, whence); }
EXPORT off_t lseek64(int fd, off_t offset, int whence) { return do_lseek(fd, offset, whence); }

EXPORT int dup(int fd) {
  int r = ksim_libc()->dup(fd);
  /* The copy is recorded only once it exists; a failed dup leaves the bookkeeping alone. */
  if (r >= 0) ksim_after_dup(fd, r);
  return r;
}

EXPORT int dup2(int fd, int newfd) {
  /* dup2 closes newfd silently, so the simulator has to let go of it first. With equal descriptors
     dup2 neither closes nor copies anything, and both hooks are skipped. */
  if (fd != newfd) ksim_before_close(newfd);
  int r = ksim_libc()->dup2(fd, newfd);
  if (r >= 0 && fd != newfd) ksim_after_dup(fd, r);
  return r;
}

EXPORT int dup3(int fd, int newfd, int flags) {
  if (fd != newfd) ksim_before_close(newfd);
  int r = ksim_libc()->dup3(fd, newfd, flags);
  /* No test for equal descriptors is needed here: dup3 fails with EINVAL for them, so a result of
     0 or more means a real copy. */
  if (r >= 0) ksim_after_dup(fd, r);
  return r;
}

static int do_fcntl(int fd, int cmd, void *arg) {
  int r = ksim_libc()->fcntl(fd, cmd, arg);
  /* Only these two commands return a new descriptor. The result of another command, such as the
     flags from F_GETFL, must not be taken for one. */
  if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) ksim_after_dup(fd, r);
  return r;
}

EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return do_fcntl(fd, cmd, arg);
}

EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return do_fcntl(fd, cmd, arg);
}
