// A thread that watches one file and reports when it is written, created or
// deleted, or when its directory goes away.
#pragma once

#include <stdbool.h>

typedef void (*os_file_notify_cb)(void *data, const char *path, bool created, bool deleted,
                                  bool dir_deleted);

struct os_file_notifier;

// Starts watching `path`, which need not exist yet (its directory must). The
// callback runs on the notifier thread: once at the start (deleted when the
// file is missing), then for every change. On failure returns null with a
// fixed message in *error (when given).
struct os_file_notifier *os_file_notifier_create(const char *path, os_file_notify_cb cb, void *data,
                                                 const char **error);

// Stops the thread; the callback is not called once this returns. Null is
// ignored.
void os_file_notifier_destroy(struct os_file_notifier *notifier);
