// The start-up reading of KO_DEBUG for the flags instance creation tests.
// The full flag table and the debug-file watcher replace this.
#include "zelphi/vulkan/ko_debug.h"

#include <mutex>

#include "util/os_misc.h"
#include "util/u_debug.h"

ko_env_state ko_env;

namespace {

const debug_control ko_debug_options[] = {
    {"startup", KO_DEBUG_STARTUP},
    {"nocb", KO_DEBUG_NOCB},
    {"forcecb", KO_DEBUG_FORCECB},
    {nullptr, 0},
};

std::once_flag ko_env_once;

} // namespace

void ko_env_init(void) {
  std::call_once(ko_env_once, [] {
    uint64_t flags = parse_debug_string(os_get_option("KO_DEBUG"), ko_debug_options);
    ko_env.startup_debug = flags;
    __atomic_store_n(&ko_env.debug, flags, __ATOMIC_RELEASE);
  });
}
