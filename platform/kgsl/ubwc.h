// UBWC surfaces as the simulated GPU keeps them: the data plane uncompressed
// in the same macrotile layout a tiled surface has, and one flag byte per
// compression block, row by row at the flag pitch, that every writer sets to
// `ubwc_uncompressed` for the blocks it wrote. The byte is the simulator's
// own code, not the hardware's: a reader meets no other value for a block a
// simulated writer stored, so any other flag is a really compressed block
// (or memory nobody wrote) and faults by name.
#pragma once

#include "shader.h"

#include <cstdint>
#include <string>

namespace ksim {

constexpr uint8_t ubwc_uncompressed = 0xa5;

// The flag plane of one surface.
struct ubwc_flags {
  bool on = false;
  uint64_t base = 0;        // of layer 0
  uint64_t pitch = 0;       // bytes from one row of blocks to the next
  uint64_t layer_pitch = 0; // bytes from one layer's flags (or 3D slice's) to the next
  uint32_t block_w = 0, block_h = 0; // pixels of a block
  // The flag byte last found or made uncompressed, so that the pixels of one
  // block cost one access.
  mutable uint64_t last = ~0ull;
};

// The compression block of a surface whose pixels hold `cpp` bytes over
// `samples` samples; `two_channel` for a two-channel format whose view allows
// no other format. False when such a surface has no UBWC.
bool ubwc_block(uint32_t cpp, uint32_t samples, bool two_channel, uint32_t &w, uint32_t &h);

// A flag plane from its address and the flag-pitch word the registers take
// (pitch / 64 in bits 0-6, layer pitch / 512 in bits 11-27); false when the
// surface has no UBWC block.
bool ubwc_from_registers(ubwc_flags &f, uint64_t address, uint32_t pitch_word, uint32_t cpp, uint32_t samples,
                         bool two_channel);

// A writer stores pixel (x, y) of a layer uncompressed: its block's flag.
bool ubwc_mark(shader_memory &mem, const ubwc_flags &f, uint32_t x, uint32_t y, uint32_t layer, std::string &why);
// A reader of pixel (x, y): its block must hold the mark.
bool ubwc_check(shader_memory &mem, const ubwc_flags &f, uint32_t x, uint32_t y, uint32_t layer, std::string &why);

// Blocks the writers made uncompressed, and reads that found the mark, since
// the last reset.
struct ubwc_counts {
  uint64_t blocks_written, blocks_read;
};
ubwc_counts ubwc_stats();
void ubwc_reset_stats();
// Testing the readers: a broken writer stores `ubwc_uncompressed` ^ 1.
void ubwc_break_marks(bool broken);

} // namespace ksim
