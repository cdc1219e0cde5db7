// The bin order of tiled rendering.
#pragma once

#include <cstdint>
#include <functional>

#include "zelphi/common/zp_dev_info.h"

struct ko_vsc_config;

// (tile column, tile row, pipe index, slot in the pipe)
using ko_bin_visitor = std::function<void(uint32_t, uint32_t, uint32_t, uint32_t)>;
// Pipes in serpentine order over the pipe grid, then the tiles of each pipe
// in serpentine order on the absolute tile row.
void ko_for_each_bin(const ko_vsc_config *vsc, const ko_bin_visitor &visit);

struct ko_cmd_buffer;
// The begin hook of both begin commands: density-map state and the dynamic
// states a new pass invalidates.
void ko_renderpass_begin(ko_cmd_buffer *cmd);
template <chip CHIP> void ko_emit_custom_resolve_end(ko_cmd_buffer *cmd);

struct ko_cs;
struct ko_tile_config;
struct ko_tiling_config;
struct VkOffset2D;
// The per-bin records of a tiled pass with a density map (freed with
// free()); null without a density map, or with the recording's error set
// when they cannot be allocated.
ko_tile_config *ko_replay_tile_configs(ko_cmd_buffer *cmd, const ko_vsc_config *vsc, const VkOffset2D *offsets);
// The metadata of every stored subsampled attachment, and with per-bin
// records the aprons around the bins; false (with the recording's error
// set) when the apron rectangles cannot be allocated.
template <chip CHIP>
bool ko_replay_subsampled(ko_cmd_buffer *cmd, ko_cs *cs, const ko_tile_config *bins, const ko_tiling_config *tiling,
                          const ko_vsc_config *vsc, const VkOffset2D *offsets);
