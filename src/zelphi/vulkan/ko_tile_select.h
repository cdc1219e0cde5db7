// Per-bin emitters of tiled rendering.
#pragma once

#include <cstdint>

#include "zelphi/common/zp_dev_info.h"

struct ko_cmd_buffer;
struct ko_cs;

// The load/store test of a bin: conditional loads and stores run only when
// bit `slot` of pipe `pipe`'s visibility state is set. Nothing without a
// binning-capable pipe layout or conditional loads and stores in the pass.
template <chip CHIP>
void ko6_emit_cond_for_load_stores(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t pipe, uint32_t slot, bool hw_binning);
