// Monotonic time in nanoseconds and absolute deadlines.
#pragma once

#include <stdint.h>

#define OS_TIMEOUT_INFINITE INT64_C(-1)

int64_t os_time_get_nano(void);

// now + timeout, or OS_TIMEOUT_INFINITE for a negative timeout or when the
// sum overflows.
int64_t os_time_get_absolute_timeout(int64_t timeout);
