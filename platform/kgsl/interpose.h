/* The seam between the C-library wrappers (interpose.c) and the simulated
 * device (C++). The wrappers hand every call on a descriptor to the simulator
 * first; whatever it does not claim goes to the C library unchanged. */
#ifndef OMBREL_KGSL_INTERPOSE_H
#define OMBREL_KGSL_INTERPOSE_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The C library's own entry points, found with dlsym(RTLD_NEXT). */
struct ksim_libc {
  int (*open)(const char *, int, ...);
  int (*openat)(int, const char *, int, ...);
  int (*close)(int);
  int (*ioctl)(int, unsigned long, ...);
  void *(*mmap)(void *, size_t, int, int, int, off_t);
  int (*fstat)(int, struct stat *);
  off_t (*lseek)(int, off_t, int);
  int (*dup)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*fcntl)(int, int, ...);
};
const struct ksim_libc *ksim_libc(void);

/* Each hook sets *claimed to 1 when the call was the simulator's; the result
 * then follows the C library's convention (-1 and errno on failure). */
int ksim_open(const char *path, int flags, int *claimed);
int ksim_ioctl(int fd, unsigned long request, void *arg, int *claimed);
void *ksim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset, int *claimed);
int ksim_fstat(int fd, struct stat *st, int *claimed);
off_t ksim_lseek(int fd, int *claimed);
/* Descriptor bookkeeping around the C library's close and dup calls. */
void ksim_before_close(int fd);
void ksim_after_dup(int oldfd, int newfd);

#ifdef __cplusplus
}
#endif

#endif
