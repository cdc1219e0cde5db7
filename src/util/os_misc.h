// Settings lookup, process identity and system queries.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

// The value of a setting: the environment variable `name` if set (an empty
// value counts), else the first non-empty Android system property of
// debug.P, vendor.P and P, where P is `name` in lower case with '_' turned
// into '.', prefixed "zuna." unless `name` begins with "ZUNA_". Property
// values live in a per-thread buffer that the thread's next lookup reuses.
const char *os_get_option(const char *name);

// The lookup for settings that name paths or files: null unless the process
// identity is trusted (os_process_ids_match), else as os_get_option.
const char *os_get_option_secure(const char *name);

// os_get_option, remembered for the life of the process: the first lookup of
// a name fixes its value (or its absence), and the pointer stays valid.
const char *os_get_option_cached(const char *name);
// Frees the cache of os_get_option_cached; see util_release_process_caches.
void os_release_option_cache(void);

// True when the real and effective user ids are equal and the real and
// effective group ids are equal. Paths and files named by settings are
// honoured only then, so that a set-id program cannot be made to read or
// write files for whoever set its environment.
bool os_process_ids_match(void);

// Test seam: the ids os_process_ids_match compares; null restores the real ones.
struct os_process_ids {
  uid_t uid, euid;
  gid_t gid, egid;
};
void os_process_ids_override(const struct os_process_ids *ids);

// Physical pages × page size.
bool os_get_total_physical_memory(uint64_t *size);
// MemAvailable of /proc/meminfo, in bytes.
bool os_get_available_system_memory(uint64_t *size);
bool os_get_page_size(uint64_t *size);

// The fallback message writer: standard error and the Android log (error
// priority, tag "ZUNA").
void os_log_message(const char *message);
