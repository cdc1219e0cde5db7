// The binning pass of tiled rendering and the visibility streams it fills:
// their layout in one buffer per command buffer, the placeholders submission
// patches with the buffer's address, the overflow test that grows the
// pitches for later command buffers, and the device's bin preambles.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_autotune.h"
#include "zelphi/vulkan/ko_tiling.h"

struct ko_cmd_buffer;
struct ko_cmd_state;
struct ko_cs;
struct ko_device;

// The primitive counters run into the pass from a query begun before it.
bool ko_prim_counters_before_pass(const ko_cmd_state &s);

// Transform feedback, primitives-generated queries and vertex-stage
// statistics must count each draw once, which only the binning pass does
// (every bin runs the draws' vertex stage again): a tiled pass with any of
// them bins, and its bins keep the primitive counters stopped.
bool ko_pass_needs_binning(const ko_cmd_state &s);

// Byte offsets of one copy of a command buffer's visibility-stream buffer:
// per pipe a large stream, a small stream, a size word and a saved
// visibility-state word, each region pipe after pipe.
struct ko_vsc_layout {
  uint32_t small_pitch, large_pitch;
  uint32_t small_base, sizes_base, large_base, state_base;
  uint64_t copy_size;
};

// The layout from the command buffer's pitches.
ko_vsc_layout ko_vsc_layout_of(const ko_cmd_buffer *cmd);

// Fixes the command buffer's pitches at its first tiled pass: the device's
// pitches, first doubled (less the slack) where an earlier binning pass
// reported an overflow.
void ko_init_vsc_layout(ko_cmd_buffer *cmd);

// Writes the placeholder (offset, 0) of a visibility-stream address and
// records where submission patches it.
void ko_emit_vsc_address(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t offset);

// How far a density-map offset `o` moves the bin grid back along an axis of
// tile size `t`: in [0, t).
inline int32_t ko_fdm_grid_shift(int32_t o, int32_t t) { return int32_t(((-int64_t(o)) % t + t) % t); }

// The three stream addresses the visibility-stream unit writes to.
template <chip CHIP> void ko_emit_vsc(ko_cmd_buffer *cmd, ko_cs *cs);

// A6XX bin size of one bin: the tile size times `span`, 0 x 0 when
// `location` is not tile memory.
void ko6_emit_bin_size_gmem(ko_cmd_buffer *cmd, ko_cs *cs, VkExtent2D span, uint32_t location, bool flag);

// The binning pass: the whole render-pass body once, recording which bins
// each draw touches. The caller has written the stream addresses and the
// binning bin size. `concurrent` selects the trace points of a pass binned
// on the concurrent binning thread.
template <chip CHIP>
void ko6_emit_binning_pass(ko_cmd_buffer *cmd, ko_cs *cs, const VkOffset2D *offsets, bool concurrent,
                           ko_autotune::rp_entry *entry);

// Per pipe, writes a pitch into the device's overflow words when that
// pipe's stream reached it, so later command buffers grow it.
template <chip CHIP> void emit_vsc_overflow_test(ko_cmd_buffer *cmd, ko_cs *cs);

// Builds the device's bin preambles; the start-up error "bin restore" when
// no sub-stream is left.
VkResult ko_init_bin_preamble(ko_device *device);
template <chip CHIP> void ko_emit_bin_preamble(ko_device *device, ko_cs *cs, bool binning_thread);
