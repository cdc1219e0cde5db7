/*
 * Keeps one flag byte per block of a surface so that written blocks carry the uncompressed mark
 * and reads of blocks with other flags are refused. ubwc_from_registers fills the layout that
 * ubwc_mark and ubwc_check use to turn a pixel into a flag address. Both remember the last address
 * in the layout, so neighbouring pixels of a block cost one memory access, while the counters are
 * shared by all surfaces.
 */
#include "ubwc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ksim {

namespace {

std::atomic<uint64_t> blocks_written{0}, blocks_read{0};
// OMBREL_KGSL_UBWC_BREAK=1 breaks the writers' mark.
std::atomic<int> broken{-1};

// A negative state means the environment has not been read yet; threads racing here store the same
// answer. Unset, empty or starting with 0 leaves the mark intact.
uint8_t mark() {
  int b = broken.load(std::memory_order_relaxed);
  if (b < 0) {
    const char *v = getenv("OMBREL_KGSL_UBWC_BREAK");
    b = v && *v && *v != '0';
    broken.store(b, std::memory_order_relaxed);
  }
  return b ? ubwc_uncompressed ^ 1 : ubwc_uncompressed;
}

uint64_t entry(const ubwc_flags &f, uint32_t x, uint32_t y, uint32_t layer) {
  // With 16x4 blocks, pixel (20, 9) lands at column 1 of row 2: base + 2 * pitch + 1 in layer 0.
  return f.base + uint64_t(layer) * f.layer_pitch + uint64_t(y / f.block_h) * f.pitch + x / f.block_w;
}

} // namespace

bool ubwc_block(uint32_t cpp, uint32_t samples, bool two_channel, uint32_t &w, uint32_t &h) {
  w = h = 0;
  // Only powers of two up to 32 pass, which keeps the table index below within 0 to 5.
  if (!cpp || (cpp & (cpp - 1)) || cpp > 32) return false;
  if (cpp == 2 && samples == 1 && two_channel) {
    w = 16, h = 8;
  } else if (samples >= 2 && cpp / samples <= 2) {
    w = samples == 2 ? 8 : 4, h = samples <= 4 ? 4 : 2;
  } else {
    static constexpr uint8_t bw[] = {16, 16, 16, 8, 4, 4}, bh[] = {4, 4, 4, 4, 4, 2};
    const unsigned l = unsigned(__builtin_ctz(cpp));
    w = bw[l], h = bh[l];
  }
  return true;
}

bool ubwc_from_registers(ubwc_flags &f, uint64_t address, uint32_t pitch_word, uint32_t cpp, uint32_t samples,
                         bool two_channel) {
  f = {};
  if (!ubwc_block(cpp, samples, two_channel, f.block_w, f.block_h)) return false;
  f.on = true;
  f.base = address;
  // A word of 0x1002 gives a pitch of 128 bytes and a layer pitch of 1024.
  f.pitch = uint64_t(pitch_word & 0x7f) * 64;
  f.layer_pitch = uint64_t((pitch_word >> 11) & 0x1ffff) * 512;
  return true;
}

bool ubwc_mark(shader_memory &mem, const ubwc_flags &f, uint32_t x, uint32_t y, uint32_t layer, std::string &why) {
  if (!f.on) return true;
  const uint64_t at = entry(f, x, y, layer);
  if (at == f.last) return true;
  uint8_t old = 0, m = mark();
  if (!mem.rw(at, &old, 1, false, why)) return why = "the UBWC flag of a written block: " + why, false;
  // A block already marked is neither rewritten nor counted.
  if (old != m) {
    if (!mem.rw(at, &m, 1, true, why)) return why = "the UBWC flag of a written block: " + why, false;
    blocks_written.fetch_add(1, std::memory_order_relaxed);
  }
  f.last = at;
  return true;
}

bool ubwc_check(shader_memory &mem, const ubwc_flags &f, uint32_t x, uint32_t y, uint32_t layer, std::string &why) {
  if (!f.on) return true;
  const uint64_t at = entry(f, x, y, layer);
  if (at == f.last) return true;
  uint8_t flag = 0;
  if (!mem.rw(at, &flag, 1, false, why)) return why = "the UBWC flag of a read block: " + why, false;
  if (flag != ubwc_uncompressed) {
    char b[200];
    snprintf(b, sizeof b,
             "UBWC block of pixel (%u, %u) layer %u has flag 0x%02x at 0x%llx: a compressed block is not simulated", x,
             y, layer, flag, (unsigned long long)at);
    why = b;
    return false;
  }
  blocks_read.fetch_add(1, std::memory_order_relaxed);
  f.last = at;
  return true;
}

ubwc_counts ubwc_stats() { return {blocks_written.load(), blocks_read.load()}; }

void ubwc_reset_stats() {
  blocks_written = 0;
  blocks_read = 0;
  // Drops any forced setting too, so the next mark consults the environment again.
  broken = -1;
}

void ubwc_break_marks(bool b) { broken = b; }

} // namespace ksim
