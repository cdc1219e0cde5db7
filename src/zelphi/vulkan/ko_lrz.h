// The depth-buffer acceleration (LRZ): the command buffer's LRZ state across
// passes, secondaries and suspended passes, the per-draw registers and the
// clears of an image's LRZ buffer.
#pragma once

#include "zelphi/vulkan/ko_cmd_buffer.h"

// The depth-buffer format code of the depth and LRZ registers.
uint32_t ko_depth_format_code(VkFormat format);

struct ko_image;
struct ko_image_view;
struct ko_render_pass_attachment;

// The depth-view word that makes GPU direction tracking drop the buffer.
constexpr uint32_t KO_LRZ_INVALID_VIEW = 0xf7ff07ff;

// LRZ registers per generation.
template <chip CHIP> constexpr uint32_t KO_LRZ_CNTL = CHIP == A8XX ? 0x8212 : 0x8100;
constexpr uint32_t KO_LRZ_TRACKING = 0x810b; // A7XX+: bit 0 GPU tracking, bit 1 fast clear
constexpr uint32_t KO_LRZ_DEPTH_VIEW = 0x810a;
constexpr uint32_t KO_LRZ_TEST_ENABLE = 0x8898;
template <chip CHIP> constexpr uint32_t KO_LRZ_CLEAR_DEPTH = CHIP == A8XX ? 0x810d : 0x8111;

// Register writes of the LRZ unit: the 0x6d form on GPUs with the tracking
// quirk, plain type-4 writes otherwise.
void ko6_write_lrz_reg(ko_cmd_buffer *cmd, ko_cs *cs, ko_reg_value value);
// The LRZ buffer registers of an image; all zero without one.
template <chip CHIP> void ko6_emit_lrz_buffer(ko_cs *cs, const ko_image *image);

// Chooses the pass's LRZ buffer from a depth attachment and its view.
void ko_lrz_init_state(ko_cmd_buffer *cmd, const ko_render_pass_attachment *att, const ko_image_view *view);
template <chip CHIP> void ko_lrz_begin_renderpass(ko_cmd_buffer *cmd);
template <chip CHIP> void ko_lrz_begin_resumed_renderpass(ko_cmd_buffer *cmd);
// Turns LRZ off for the rest of the pass, keeping the reason and draw.
template <chip CHIP> void ko_lrz_disable_during_renderpass(ko_cmd_buffer *cmd, const char *reason);
// Turns LRZ writes off for the rest of the pass; the first reason stays.
void ko_lrz_disable_write_for_rp(ko_cmd_buffer *cmd, const char *reason);
template <chip CHIP> void ko_lrz_flush_valid_at_suspending_rp_boundary(ko_cmd_buffer *cmd, ko_cs *cs);
// A binning-pass block that turns LRZ writes off in both bin-size registers.
template <chip CHIP> void ko_lrz_emit_disable_write_for_rp(ko_cs *cs);
// Marks an image's LRZ buffer unusable for the GPU's direction tracking.
template <chip CHIP> void ko_disable_lrz(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image);

// The value a 2D clear of the 16-bit LRZ buffer stores for a depth.
float ko_lrz_slow_clear_value(float depth);
template <chip CHIP>
void ko_lrz_clear(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image, const VkClearValue *value, bool fast_clear);
template <chip CHIP> void ko6_clear_lrz(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image, const VkClearValue *value);
template <chip CHIP>
void ko6_clear_lrz_partial(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image, const VkClearValue *value);
template <chip CHIP> void ko6_dirty_lrz_fc(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image);

// What the replay writes around a pass from the state recording left: in
// tiled rendering at the start, after the visibility thread's work, before
// the tile loop, before each tile and at the end; in direct rendering at the
// start, before the render-backend part (A7XX+) and at the end; and at the
// start of concurrent binning (A7XX+).
template <chip CHIP> void ko_lrz_tiling_begin(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko_lrz_after_bv(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko_lrz_before_tiles(ko_cmd_buffer *cmd, ko_cs *cs, bool concurrent_binning);
template <chip CHIP> void ko_lrz_before_tile(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko_lrz_tiling_end(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko_lrz_sysmem_begin(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko_lrz_before_sysmem_br(ko_cmd_buffer *cmd, ko_cs *cs);
template <chip CHIP> void ko_lrz_sysmem_end(ko_cmd_buffer *cmd, ko_cs *cs);
void ko_lrz_cb_begin(ko_cmd_buffer *cmd, ko_cs *cs);
