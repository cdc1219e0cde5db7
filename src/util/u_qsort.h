// qsort with a context argument for the comparator. Safe across threads;
// must not be nested on one thread (a comparator must not sort).
#ifndef UTIL_U_QSORT_H
#define UTIL_U_QSORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void util_tls_qsort_r(void *base, size_t nmemb, size_t size,
                      int (*compare)(const void *a, const void *b, void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
