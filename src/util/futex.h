// Linux futex wait and wake on a 32-bit word.
#pragma once

#include <stdint.h>
#include <time.h>

// Wakes at most `count` waiters on `addr`; returns the system call's result.
int futex_wake(uint32_t *addr, int count);

// Sleeps while *addr == value, until woken or the absolute CLOCK_MONOTONIC
// deadline passes (null: no deadline). Returns 0, or -1 with errno set
// (ETIMEDOUT, EINTR, EAGAIN when the word changed).
int futex_wait(uint32_t *addr, int32_t value, const struct timespec *deadline);
