// libsync: waits on and merges sync files (any pollable descriptor that
// becomes readable when its work is done).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0 once the file is signalled; -1 with errno ETIME on time-out (timeout in
// milliseconds, negative waits forever) or another errno on failure.
int sync_wait(int fd, int timeout);
// A new sync file signalled once both are; -1 with errno on failure.
int sync_merge(const char *name, int fd1, int fd2);

#ifdef __cplusplus
}
#endif
