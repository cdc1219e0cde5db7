/*
 * Passes a comparator's extra argument through plain qsort by parking it and the comparator in
 * thread-local variables that a two-argument trampoline reads back.
 */
#include "util/u_qsort.h"

#include <cstdlib>

static thread_local int (*tls_compare)(const void *, const void *, void *);
static thread_local void *tls_arg;

static int compare_with_tls_arg(const void *a, const void *b) { return tls_compare(a, b, tls_arg); }

void util_tls_qsort_r(void *base, size_t nmemb, size_t size,
                      int (*compare)(const void *a, const void *b, void *arg), void *arg) {
  tls_compare = compare;
  tls_arg = arg;
  qsort(base, nmemb, size, compare_with_tls_arg);
}
