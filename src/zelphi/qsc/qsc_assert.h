/*
 * Internal-consistency checks of the back end.
 *
 * A failed check never takes the process down: it logs, then either jumps
 * back to the innermost armed recovery point of this thread or, when none is
 * armed, records the failure and returns so the caller can fail the compile.
 *
 *    struct qsc_assert_recovery r;
 *    qsc_assert_push(&r);
 *    if (setjmp(r.env) == 0) {
 *       ... work that may fail a check ...
 *       qsc_assert_pop(&r);
 *    } else {
 *       ... a check failed; r is already popped ...
 *    }
 *
 * The code between push and pop must hold no resources that a jump would
 * leak (allocate under a ralloc context the recovery path frees).
 */
#pragma once

#include <setjmp.h>

struct qsc_assert_recovery {
   jmp_buf env;
   struct qsc_assert_recovery *prev;
};

void qsc_assert_handler(const char *expr, const char *file, unsigned line, const char *func);

void qsc_assert_push(struct qsc_assert_recovery *r);
void qsc_assert_pop(struct qsc_assert_recovery *r);

/* Whether a check failed on this thread since the last reset. */
bool qsc_assert_failed(void);
void qsc_assert_reset(void);

#define qsc_assert(expr) \
   ((expr) ? (void)0 : qsc_assert_handler(#expr, __FILE__, __LINE__, __func__))
