// The option values the instance keeps, at their declared defaults. The
// option tables and per-application overrides replace this.
#include "zelphi/vulkan/ko_instance.h"

void kovra_parse_ucf_options(ko_instance *instance) {
  instance->allow_concurrent_binning = false;
  instance->autotune_algo = "";
}
