// Per-bin emitters of tiled rendering.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "zelphi/common/zp_dev_info.h"

struct ko_cmd_buffer;
struct ko_cs;

// The load/store test of a bin: conditional loads and stores run only when
// bit `slot` of pipe `pipe`'s visibility state is set. Nothing without a
// binning-capable pipe layout or conditional loads and stores in the pass.
template <chip CHIP>
void ko6_emit_cond_for_load_stores(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t pipe, uint32_t slot, bool hw_binning);

struct ko_tile_config;

// Points the GPU at one bin before the body is replayed for it: bin size,
// window, visibility data or override, the load/store test and the bin's
// density-map state with its patchpoints applied.
template <chip CHIP>
void ko6_emit_tile_select(ko_cmd_buffer *cmd, ko_cs *cs, const ko_tile_config *tile, const VkOffset2D *offsets);
