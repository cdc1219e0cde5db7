// Concurrent binning on A7XX and A8XX: whether a pass may bin on the BV
// thread while BR still renders earlier work, the reasons it may not, the
// packets that start it and synchronise the two threads through on-chip
// timestamps, and the control-list markers submission patches by.
#pragma once

#include "zelphi/vulkan/ko_cmd_buffer.h"

// True when the pass may bin concurrently (nothing is written then); false
// after recording the reason and writing the refusal packets.
template <chip CHIP> bool ko7_emit_concurrent_binning_start(ko_cmd_buffer *cmd, ko_cs *cs, bool disable);
// The packets that start concurrent binning for the pass.
template <chip CHIP> void ko7_emit_concurrent_binning(ko_cmd_buffer *cmd, ko_cs *cs);
// The tiled-mode sequence; true when the pass bins concurrently.
template <chip CHIP> bool ko7_emit_concurrent_binning_gmem(ko_cmd_buffer *cmd, ko_cs *cs, bool hw_binning);
// The start of direct rendering: when concurrent binning is allowed, two
// blocks of which submission keeps one (the concurrent one or the plain
// one), else the refusal and the LRZ begin.
template <chip CHIP> void ko7_emit_concurrent_binning_sysmem(ko_cmd_buffer *cmd, ko_cs *cs);
void ko7_write_and_wait_onchip_timestamp(ko_cs *cs, uint32_t slot);
