// A C stream writing into a growing memory buffer. After u_memstream_close the
// buffer pointer and size hold the text; the buffer is the caller's to free.
#ifndef UTIL_MEMSTREAM_H
#define UTIL_MEMSTREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct u_memstream {
  FILE *f;
};

bool u_memstream_open(struct u_memstream *mem, char **bufp, size_t *sizep);
int u_memstream_close(struct u_memstream *mem);

static inline FILE *u_memstream_get(const struct u_memstream *mem) { return mem->f; }

#ifdef __cplusplus
}
#endif

#endif
