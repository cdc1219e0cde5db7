// The binning pass and the visibility streams: in the binning pass every
// draw that uses visibility runs its (position-only) vertex stage and
// rasterizes without shading, and the visibility-stream unit writes, per
// pipe, which bins of the pipe each draw and each of its primitives covers;
// a bin's rendering reads its pipe's streams back and skips what they mark
// invisible there.
//
// Stream layout (each pipe at its pitch from the stream base):
// - draw stream (the small one): a header word, the number of draws, then
//   one word per draw: the bins of the pipe it covers, bit = slot;
// - primitive stream (the large one): a header word, the number of draws
//   visible in the pipe; then for each such draw its primitive count and
//   one word per primitive, the bins of the pipe it covers;
// - size word: the bytes of the primitive stream.
// A stream that would not fit its pitch less the 64 bytes of slack holds
// only the header 0xffffffff and reads back as "everything visible"; its
// size register still reports the bytes it needed, so that the driver's
// overflow test sees it.
#pragma once

#include "compute.h"
#include "sim.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ksim {

// Coverage the rasterizer reports in the binning pass: primitive `prim` of
// the packet covers a sample of pixel (x, y).
struct bin_coverage {
  virtual ~bin_coverage() = default;
  virtual void cover(uint32_t prim, uint32_t x, uint32_t y) = 0;
};

// How a draw packet runs in the render mode the command processor is in.
struct draw_mode {
  // A bin's rendering: render targets, depth and stencil in tile memory
  // at the bin's window, unless the bin control places a draw's buffers
  // in memory (its textures still read tile memory at the bin).
  bool tile_memory = false, buffers_in_memory = false;
  // The binning pass: coverage goes here and nothing is shaded.
  bin_coverage *binning = nullptr;
  // A bin's rendering with its stream: the packet's primitives, visible or
  // not in the bin; primitives past its end are visible.
  const std::vector<bool> *visible = nullptr;
  // Primitives of the packet's earlier draws (indirect multi-draws).
  uint32_t first_primitive = 0;
};

// The visibility state kept in the command processor across packets.
struct binning_state;

// The packets of the visibility-stream unit: 0x56 (stream addresses on
// A7XX and later), 0x2e (a bin's stream data), 0x64 (visibility override).
bool vsc_packet(cp_state &cp, uint32_t opcode, const uint32_t *payload, uint32_t count, uint64_t at,
                std::string &why);
// The binning pass starts (marker 2): its streams start empty and no bin
// of any pipe is visible.
void binning_begin(cp_state &cp, compute_state &cs);

// A draw packet in the binning pass or in a bin; false with the reason.
bool binning_draw(state &s, compute_state &cs, cp_state &cp, uint32_t chip_id, uint32_t opcode,
                  const uint32_t *payload, uint32_t count, uint64_t at, std::string &why);
bool bin_draw(state &s, compute_state &cs, cp_state &cp, uint32_t chip_id, uint32_t opcode, const uint32_t *payload,
              uint32_t count, uint64_t at, std::string &why);

} // namespace ksim
