// The process name and executable path.
#pragma once

#include <stddef.h>

// ZUNA_PROCESS_NAME if set, else the program name; made once per process.
// Null when there is none.
const char *util_get_process_name(void);

// The executable's path, NUL-terminated, and its length; 0 when it cannot be
// read or does not fit in `size` bytes with its NUL.
size_t util_get_process_exec_path(char *path, size_t size);

// Frees the process-lifetime caches of the utilities (process name, setting
// cache, executable name of the option tables). Only for a library that is
// being unloaded: nothing may use them afterwards.
void util_release_process_caches(void);
