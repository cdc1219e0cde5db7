#include "util/u_oom.h"

#include <cstdio>
#include <cstdlib>

void util_out_of_memory(const char *where) {
  // Kept to stderr and abort so it works before logging is set up.
  fprintf(stderr, "ZUNA: error: out of memory in %s\n", where);
  fflush(stderr);
  abort();
}
