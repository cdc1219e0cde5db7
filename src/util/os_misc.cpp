/*
 * Looks up settings and answers questions about process identity, memory and page size. A setting
 * is sought in the environment and then in Android system properties. The secure variant checks
 * the process ids before looking, and the cached variant keeps its own copies in a single table
 * guarded by a mutex. The identity check compares the real ids unless an override is installed.
 */
#include "util/os_misc.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <android/log.h>

#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/simple_mtx.h"

namespace {

// Values found in system properties are returned in this buffer, so a caller
// on another thread never sees its text change underneath it.
thread_local char os_android_option_value[PROP_VALUE_MAX];

// "ZUNA_LOG_FILE" becomes the key "zuna.log.file", and "FOO_BAR" becomes "zuna.foo.bar". Null
// means that no scope had a non-empty value.
const char *get_property_option(const char *name) {
  char key[128];
  const char *prefix = strncmp(name, "ZUNA_", 5) == 0 ? "" : "zuna.";
  int n = snprintf(key, sizeof(key), "%s%s", prefix, name);
  // snprintf returns the length it needed, so 128 or more means a cut-off key that would name a
  // different property.
  if (n < 0 || (size_t)n >= sizeof(key)) return nullptr;
  for (char *c = key; *c; c++) {
    if (*c >= 'A' && *c <= 'Z')
      *c = (char)(*c - 'A' + 'a');
    else if (*c == '_')
      *c = '.';
  }
  static const char *const scopes[] = {"debug.", "vendor.", ""};
  for (const char *scope : scopes) {
    char prop[128];
    n = snprintf(prop, sizeof(prop), "%s%s", scope, key);
    // A later scope may still fit: a 122-character key is too long with "debug." (128) but fits
    // with no scope.
    if (n < 0 || (size_t)n >= sizeof(prop)) continue;
    if (__system_property_get(prop, os_android_option_value) > 0) return os_android_option_value;
  }
  return nullptr;
}

// The settings cache: name -> value (null when unset), both owned by the
// table. It is never torn down: callers keep the pointers, possibly into
// exit handlers and the threads they join.
futex_mutex options_lock;
struct hash_table *options;

bool ids_overridden;
os_process_ids id_override;

} // namespace

const char *os_get_option(const char *name) {
  const char *value = getenv(name);
  if (value) return value;
  return get_property_option(name);
}

const char *os_get_option_secure(const char *name) {
  if (!os_process_ids_match()) return nullptr;
  return os_get_option(name);
}

// The lock is held across the lookup, so two threads asking for the same new name cannot both
// insert it. Values are copied because the property buffer is reused by the next lookup.
const char *os_get_option_cached(const char *name) {
  futex_mutex_lock(&options_lock);
  const char *result = nullptr;
  if (!options) options = _zuna_hash_table_create(nullptr, _zuna_hash_string, _zuna_key_string_equal);
  if (options) {
    if (struct hash_table_entry *entry = _zuna_hash_table_search(options, name)) {
      // Null data records a setting known to be unset, which is answered without looking again.
      result = static_cast<const char *>(entry->data);
    } else if (char *key = ralloc_strdup(options, name)) {
      const char *value = os_get_option(name);
      char *copy = value ? ralloc_strdup(options, value) : nullptr;
      // A value that cannot be copied is not cached, so a later lookup retries.
      if (!value || copy) _zuna_hash_table_insert(options, key, copy);
      result = copy;
    }
  }
  futex_mutex_unlock(&options_lock);
  return result;
}

void os_release_option_cache(void) {
  futex_mutex_lock(&options_lock);
  // Pointers handed out by os_get_option_cached die with the table. A later lookup starts a new
  // one.
  if (options) _zuna_hash_table_destroy(options, nullptr); // keys and values are its children
  options = nullptr;
  futex_mutex_unlock(&options_lock);
}

bool os_process_ids_match(void) {
  os_process_ids ids;
  if (__atomic_load_n(&ids_overridden, __ATOMIC_ACQUIRE))
    ids = id_override;
  else
    ids = {getuid(), geteuid(), getgid(), getegid()};
  return ids.uid == ids.euid && ids.gid == ids.egid;
}

void os_process_ids_override(const struct os_process_ids *ids) {
  // The ids are stored before the flag is released, so a reader that sees the flag also sees them.
  if (ids) id_override = *ids;
  __atomic_store_n(&ids_overridden, ids != nullptr, __ATOMIC_RELEASE);
}

bool os_get_total_physical_memory(uint64_t *size) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure. The factors are widened before multiplying because 1048576
  // pages of 4096 bytes already exceed 32 bits.
  if (pages < 1 || page_size < 1) return false;
  *size = (uint64_t)pages * (uint64_t)page_size;
  return true;
}

bool os_get_available_system_memory(uint64_t *size) {
  FILE *f = fopen("/proc/meminfo", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof(line), f)) {
    unsigned long kb;
    if (strncmp(line, "MemAvailable:", 13) == 0) {
      if (sscanf(line, "MemAvailable: %lu", &kb) == 1) {
        *size = (uint64_t)kb * 1024;
        found = true;
      }
      // The line occurs once, so a failure to parse it ends the search and the function returns
      // false with *size untouched.
      break;
    }
  }
  fclose(f);
  return found;
}

bool os_get_page_size(uint64_t *size) {
  long page_size = sysconf(_SC_PAGE_SIZE);
  if (page_size <= 0) return false;
  *size = (uint64_t)page_size;
  return true;
}

void os_log_message(const char *message) {
  // Pending standard output goes first, so the two streams keep their order when they share a
  // destination.
  fflush(stdout);
  fputs(message, stderr);
  fflush(stderr);
  __android_log_write(ANDROID_LOG_ERROR, "ZUNA", message);
}
