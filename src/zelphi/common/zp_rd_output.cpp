#include "zelphi/common/zp_rd_output.h"

#include <cstdio>
#include <mutex>

#include "util/os_misc.h"
#include "util/u_debug.h"

zp_rd_dump_env_t zp_rd_dump_env;

namespace {

const debug_control zp_rd_dump_options[] = {
    {"enable", ZP_RD_DUMP_ENABLE},
    {"combine", ZP_RD_DUMP_COMBINE},
    {"full", ZP_RD_DUMP_FULL},
    {"trigger", ZP_RD_DUMP_TRIGGER},
    {nullptr, 0},
};

} // namespace

void zp_rd_dump_env_init(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t flags = uint32_t(parse_debug_string(os_get_option("ZP_RD_DUMP"), zp_rd_dump_options));
    // Every other flag implies enable.
    if (flags > 1) flags |= ZP_RD_DUMP_ENABLE;
    zp_rd_dump_env.flags |= flags;
    // The dump directory is a path from the environment: honoured only for a
    // process whose real and effective ids agree.
    const char *path = os_get_option_secure("ZP_RD_DUMP_PATH");
    snprintf(zp_rd_dump_env.path, sizeof(zp_rd_dump_env.path), "%s", path ? path : "/data/local/tmp");
  });
}

bool zp_rd_output_begin(zp_rd_output *, uint32_t, uint32_t) { return false; }
void zp_rd_output_write_section(zp_rd_output *, uint32_t, const void *, uint32_t) {}
void zp_rd_output_end(zp_rd_output *) {}
