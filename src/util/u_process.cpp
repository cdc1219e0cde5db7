#include "util/u_process.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <unistd.h>

#include "util/os_misc.h"
#include "util/ucfconfig.h"

namespace {

once_flag process_name_once = ONCE_FLAG_INIT;
// Kept for the life of the process: syslog holds it as its identity, and
// exit handlers may still log.
char *process_name;

void find_process_name(void) {
  const char *name = os_get_option("ZUNA_PROCESS_NAME");
#if defined(__BIONIC__)
  if (!name) name = getprogname();
#else
  // glibc has no getprogname; this is the same name.
  if (!name) name = program_invocation_short_name;
#endif
  if (name) process_name = strdup(name);
}

} // namespace

const char *util_get_process_name(void) {
  call_once(&process_name_once, find_process_name);
  return process_name;
}

void util_release_process_caches(void) {
  free(process_name);
  process_name = nullptr;
  os_release_option_cache();
  ucfReleaseExecutableName();
}

size_t util_get_process_exec_path(char *path, size_t size) {
  static const char *const links[] = {"/proc/self/exe", "/proc/curproc/exe", "/proc/curproc/file"};
  for (const char *link : links) {
    ssize_t r = readlink(link, path, size);
    if (r <= 0) continue;
    // A path that fills the buffer may have been cut.
    if ((size_t)r >= size) return 0;
    path[r] = '\0';
    return (size_t)r;
  }
  return 0;
}
