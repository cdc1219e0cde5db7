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
struct ko_render_pass;
struct ko_subpass;
struct VkOffset2D;
struct VkRect2D;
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
// Shared by both begin commands: the render area, or the per-view areas
// chained to the begin info; the register-stomp calls of the debug flags.
void ko_copy_render_areas(ko_cmd_buffer *cmd, const void *chain, const VkRect2D &area, const ko_render_pass *pass);
void ko_call_rp_stomp(ko_cmd_buffer *cmd);
// LRZ on entering subpass `sp` from `prev`.
template <chip CHIP> void ko_lrz_subpass_change(ko_cmd_buffer *cmd, const ko_subpass *prev, const ko_subpass *sp);
// The density-map offsets an end command was given (chain of its end info,
// or the debug flags' fixed ones), copied into `storage` (room for six);
// null when none were given.
const VkOffset2D *ko_fdm_offsets_at_end(const ko_cmd_buffer *cmd, const void *chain, VkOffset2D *storage);
