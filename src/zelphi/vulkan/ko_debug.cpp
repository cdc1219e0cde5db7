/*
 * Builds one atomic word of debug flags from an environment variable and an optional file, then
 * keeps part of it in step with that file. The set-up runs once: it parses KO_DEBUG, merges the
 * file's flags and only then starts the watcher. From there the watcher's callback replaces the
 * run-time bits and leaves the rest, while other code may OR bits in. The plain startup field has
 * no lock, so it has to be final before the watcher exists, because the callback reads it.
 */
#include "zelphi/vulkan/ko_debug.h"

#include <cstdlib>
#include <mutex>

#include "util/log.h"
#include "util/os_file.h"
#include "util/os_file_notify.h"
#include "util/os_misc.h"
#include "zelphi/common/zp_rd_output.h"

ko_env_t ko_env;

// One table serves both parsing and printing; the null name ends it, so new entries go above that
// line.
const debug_control ko_debug_options[] = {
    {"startup", KO_DEBUG_STARTUP},
    {"pyr", KO_DEBUG_PYR},
    {"nobin", KO_DEBUG_NOBIN},
    {"sysmem", KO_DEBUG_SYSMEM},
    {"forcebin", KO_DEBUG_FORCEBIN},
    {"noubwc", KO_DEBUG_NOUBWC},
    {"nomultipos", KO_DEBUG_NOMULTIPOS},
    {"nolrz", KO_DEBUG_NOLRZ},
    {"perfc", KO_DEBUG_PERFC},
    {"flushall", KO_DEBUG_FLUSHALL},
    {"syncdraw", KO_DEBUG_SYNCDRAW},
    {"push_consts_per_stage", KO_DEBUG_PUSH_CONSTS_PER_STAGE},
    {"gmem", KO_DEBUG_GMEM},
    {"rast_order", KO_DEBUG_RAST_ORDER},
    {"unaligned_store", KO_DEBUG_UNALIGNED_STORE},
    {"layout", KO_DEBUG_LAYOUT},
    {"log_skip_gmem_ops", KO_DEBUG_LOG_SKIP_GMEM_OPS},
    {"perf", KO_DEBUG_PERF},
    {"nolrzfc", KO_DEBUG_NOLRZFC},
    {"dynamic", KO_DEBUG_DYNAMIC},
    {"bos", KO_DEBUG_BOS},
    {"3d_load", KO_DEBUG_3D_LOAD},
    {"fdm", KO_DEBUG_FDM},
    {"noconform", KO_DEBUG_NOCONFORM},
    {"rd", KO_DEBUG_RD},
    {"hiprio", KO_DEBUG_HIPRIO},
    {"noconcurrentresolves", KO_DEBUG_NOCONCURRENTRESOLVES},
    {"noconcurrentunresolves", KO_DEBUG_NOCONCURRENTUNRESOLVES},
    {"dumpas", KO_DEBUG_DUMPAS},
    {"nobinmerging", KO_DEBUG_NOBINMERGING},
    {"perfcraw", KO_DEBUG_PERFCRAW},
    {"fdmoffset", KO_DEBUG_FDMOFFSET},
    {"check_cmd_buffer_status", KO_DEBUG_CHECK_CMD_BUFFER_STATUS},
    {"comm", KO_DEBUG_COMM},
    {"nofdm", KO_DEBUG_NOFDM},
    {"nocb", KO_DEBUG_NOCB},
    {"forcecb", KO_DEBUG_FORCECB},
    {"computeroundrobin", KO_DEBUG_COMPUTEROUNDROBIN},
    {"deck_emu", KO_DEBUG_DECK_EMU},
    {nullptr, 0},
};

namespace {

os_file_notifier *ko_debug_notifier;

uint64_t read_debug_file(const char *path) {
  char *text = os_read_file(path, nullptr);
  // A file that cannot be read counts as empty and adds no flags.
  if (!text) return 0;
  uint64_t flags = parse_debug_string(text, ko_debug_options);
  free(text);
  return flags;
}

// The file's run-time flags replace the previous ones. A compare-exchange
// keeps bits that device creation ORs in concurrently.
void ko_env_notify(void *data, const char *path, bool created, bool deleted, bool dir_deleted) {
  // Deleting the file clears what it had set; run-time flags from KO_DEBUG stay, since they are
  // ORed back in below.
  uint64_t file = deleted ? 0 : read_debug_file(path) & KO_DEBUG_RUNTIME_MASK;
  // With debug at 0x5 (startup, nobin), startup at 0x1 and a file that now says sysmem, the result
  // is 0x1 | 0x8 = 0x9: nobin goes, startup stays. A failed exchange reloads old, so each try
  // starts from the current word.
  uint64_t old = ko_env.debug.load(std::memory_order_acquire);
  uint64_t desired;
  do {
    // Bits outside the run-time set stay as they are (start-up flags and
    // whatever device creation added); the run-time bits come from the file
    // and from KO_DEBUG.
    desired = (old & ~KO_DEBUG_RUNTIME_MASK) | (ko_env.startup & KO_DEBUG_RUNTIME_MASK) | file;
  } while (!ko_env.debug.compare_exchange_weak(old, desired, std::memory_order_acq_rel, std::memory_order_acquire));
  if (dir_deleted)
    zuna_log(ZUNA_LOG_WARNING, "KO", "Directory containing KO_DEBUG_FILE (%s) was deleted, stopping watching", path);
}

void ko_env_deinit(void) {
  os_file_notifier_destroy(ko_debug_notifier);
  ko_debug_notifier = nullptr;
}

void ko_env_init_once(void) {
  uint64_t flags = parse_debug_string(os_get_option("KO_DEBUG"), ko_debug_options);
  ko_env.startup = flags;
  ko_env.debug.store(flags, std::memory_order_release);

  if (flags & KO_DEBUG_STARTUP) zuna_log(ZUNA_LOG_INFO, "KO", "KO_DEBUG=0x%lx", (unsigned long)flags);
  if (flags & KO_DEBUG_RD) zp_rd_dump_env.flags |= ZP_RD_DUMP_ENABLE;

  // A path from the environment: only for a process whose ids agree.
  const char *path = os_get_option_secure("KO_DEBUG_FILE");
  if (path && *path) {
    if (flags & KO_DEBUG_RUNTIME_MASK)
      zuna_log(ZUNA_LOG_WARNING, "KO",
               "KO_DEBUG_FILE is set (%s), but KO_DEBUG is also set. Any runtime options (0x%lx) set in "
               "KO_DEBUG cannot be changed at runtime.",
               path, (unsigned long)(flags & KO_DEBUG_RUNTIME_MASK));

    uint64_t file = read_debug_file(path);
    // Only the file's start-up bits join startup. Its run-time bits stay out, or the callback
    // would OR them back in after they had been removed from the file.
    uint64_t startup = ko_env.startup;
    ko_env.startup = startup | (file & ~KO_DEBUG_RUNTIME_MASK);
    ko_env.debug.store(startup | file, std::memory_order_release);

    if (flags & KO_DEBUG_STARTUP) zuna_log(ZUNA_LOG_INFO, "KO", "Watching KO_DEBUG_FILE: %s", path);
    const char *error = "Unknown error";
    // If watching fails, the flags read above still apply; only later changes are missed.
    ko_debug_notifier = os_file_notifier_create(path, ko_env_notify, nullptr, &error);
    if (!ko_debug_notifier)
      zuna_log(ZUNA_LOG_WARNING, "KO", "Failed to watch KO_DEBUG_FILE (%s): %s", path, error);
  }
  atexit(ko_env_deinit);
}

} // namespace

void ko_env_init(void) {
  // Comes first because the set-up below ORs a bit into zp_rd_dump_env.flags.
  zp_rd_dump_env_init();
  static std::once_flag once;
  std::call_once(once, ko_env_init_once);
}

void ko_env_set_flags(uint64_t flags) { ko_env.debug.fetch_or(flags, std::memory_order_acq_rel); }

const char *ko_env_debug_as_string(void) {
  // Each thread has its own buffer, so the text lasts until the same thread calls again.
  static thread_local char buf[96];
  buf[0] = '\0';
  dump_debug_control_string(buf, sizeof(buf), ko_debug_options, ko_debug_get());
  return buf;
}
