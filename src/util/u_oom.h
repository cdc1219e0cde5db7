// The one out-of-memory policy for allocations that have no way to report a
// failure to their caller: say where it happened and stop the process, rather
// than hand out a null pointer nobody checks.
#ifndef UTIL_U_OOM_H
#define UTIL_U_OOM_H

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void util_out_of_memory(const char *where);

#ifdef __cplusplus
}
#endif

#endif
