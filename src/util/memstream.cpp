/*
 * Wraps open_memstream and fclose; closing brings the caller's pointer and size up to date.
 */
#include "util/memstream.h"

bool u_memstream_open(u_memstream *mem, char **bufp, size_t *sizep) {
  mem->f = open_memstream(bufp, sizep);
  return mem->f != nullptr;
}

int u_memstream_close(u_memstream *mem) { return fclose(mem->f); }
