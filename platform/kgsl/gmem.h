// Tile memory (GMEM): the on-chip memory of a context that tiled passes
// render into, seen at its GPU address window and moved to and from memory
// by the blit event one bin at a time.
#pragma once

#include "compute.h"
#include "sim.h"

#include <map>
#include <string>

namespace ksim {

// The bin in tile memory: its origin in the framebuffer (the window offset)
// and its size in pixels, encoded per generation as the bin-size registers
// take it.
struct bin_window {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The bin that the bin-size register 0x88d3 and the window offset
// `offset_reg` (0x88d4 for blits, 0x8890 for the render backend) name;
// false with the reason when none is set.
bool bin_of(const std::map<uint32_t, uint32_t> &regs, uint32_t gen, uint32_t offset_reg, bin_window &b,
            std::string &why);

// Whether `address` lies in the running context's tile-memory window.
bool in_gmem(const state &s, uint64_t address);

// Reads or writes the running context's tile memory at a byte offset; false
// with the reason when the range leaves it.
bool gmem_access(state &s, uint64_t offset, void *buf, uint64_t bytes, bool write, std::string &why);

// The blit event: in tile rendering (every event blit on A6XX; A7XX and
// later once the tile-rendering registers select it) the clears, loads,
// stores and resolves of one bin's part of an attachment; outside it the
// clears of memory.
bool run_event_blit(compute_state &c, state &s, uint32_t chip_id, uint64_t at, std::string &why);

} // namespace ksim
