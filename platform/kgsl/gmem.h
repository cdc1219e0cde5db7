// Tile memory (GMEM): the on-chip memory of a context that tiled passes
// render into, seen at its GPU address window and moved to and from memory
// by the blit event one bin at a time.
#pragma once

#include "compute.h"
#include "sim.h"

#include <string>

namespace ksim {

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
