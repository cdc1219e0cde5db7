// LRZ, the coarse depth buffer: one 16-bit depth bound per block of
// samples in the buffer the LRZ registers name, with its fast-clear bitmap
// and, where the GPU tracks it, a status word in the fast-clear area that
// says whether the buffer is usable and for which compare direction.
//
// Buffer layout (the one the image layout reserves): values row by row at
// the pitch register's element pitch, 2 bytes each, layers at its layer
// size. A primitive's samples use the layer of the depth view's base layer
// (the depth-view register) plus the primitive's own layer (its view in
// multiview rendering). A value covers 8x8 sample positions on A6XX and A7XX (8x8 pixels
// at one sample, 4x4 at four); on A8XX the first of the layer's stacked
// planes holds the values, each covering an eighth of the block width and
// a sixteenth of the block height that the plane count and the sample
// count give. Under a LESS direction a value is an upper bound of the
// depths in its block, under GREATER a lower bound.
//
// Fast-clear area (at the fast-clear address): the bitmap at 0, one bit per
// 128 bytes of the buffer, layer by layer at the layer's bitmap size, as
// far as the generation's bitmap reaches (clear: the block reads as
// cleared); the status word (A6XX 0x200, A7XX
// 0x800, A8XX 0x2000: 0 unusable, 1 less, 2 greater, 3 direction not yet
// known) with the depth view it was cleared for in the next word; on A7XX
// and later the clear depth at 0x838 and 0x878. A cleared block reads as
// that depth on A7XX and later and as "no bound" on A6XX, whose fast clear
// is only used for the depths 0 and 1.
//
// The test is conservative: a sample is culled only when its depth,
// quantised to 16 bits away from the bound, lies beyond the bound by a
// whole step, so that a bound rounded to the nearest step never culls what
// the depth test would pass. A draw writes the bound of every block whose
// samples it all covers (the depth of each covered sample can then only be
// at or nearer than the draw's, as long as the driver keeps writes off for
// anything that could leave a covered sample unwritten or give it the
// shader's depth). It writes where the bin control lets it: not with the
// write-off bit; in the depth-test modes the feedback mask names (bit 0
// early, bit 1 the early LRZ test with the late depth test, bit 2 late),
// and in the binning pass also in the early mode.
#pragma once

#include "compute.h"
#include "sim.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ksim {

// The LRZ of one draw, decoded from the registers at the draw.
struct lrz_draw {
  state *s = nullptr;
  uint32_t gen = 6;
  bool test = false, write = false;
  bool greater = false;
  // The buffer: its first value, the element pitch, the layer size, the
  // depth view's first layer and layer count (0: not known), the
  // sample-space size of a value in pixels.
  uint64_t base = 0, fc = 0, buffer_size = 0;
  uint32_t pitch = 0, layer_size = 0, plane_rows = 0;
  uint32_t base_layer = 0, layers = 0;
  uint32_t block_w = 8, block_h = 8, samples = 1;
  bool fast_clear = false;
  uint32_t bitmap_bytes = 0; // of a layer
  uint32_t bitmap_reach = 0; // of all layers
  uint16_t cleared = 0;      // what a cleared block reads as, for the direction
  // Values read so far, by element (layer << 32 | element of the layer);
  // and the draw's coverage of each block it writes: covered samples and
  // the farthest (LESS) or nearest depth.
  std::unordered_map<uint64_t, uint16_t> values;
  struct block_cover {
    uint32_t samples = 0;
    bool seen = false;
    double bound = 0;
  };
  std::unordered_map<uint64_t, block_cover> cover;
  struct pixel {
    uint32_t x, y, layer;
    bool operator==(const pixel &o) const { return x == o.x && y == o.y && layer == o.layer; }
  };
  struct pixel_hash {
    size_t operator()(const pixel &p) const { return (uint64_t(p.layer) << 40) ^ (uint64_t(p.y) << 20) ^ p.x; }
  };
  std::unordered_map<pixel, uint32_t, pixel_hash> pixel_masks;
};

// Decodes the LRZ registers for a draw of `samples` samples in the render
// mode given (`binning`: the binning pass, which writes but does not test);
// updates the status word the GPU tracks. False with the reason when the
// state is not modelled.
bool lrz_prepare(state &s, compute_state &cs, uint32_t chip_id, uint32_t samples, bool binning, lrz_draw &d,
                 std::string &why);
// Clears the bits of `coverage` whose samples (depths `z`) at pixel (x, y)
// of the primitive's `layer` the test culls; false with the reason on a
// fault.
bool lrz_test(lrz_draw &d, uint32_t x, uint32_t y, uint32_t layer, uint32_t &coverage, const float *z,
              std::string &why);
// The rasterizer's coverage of pixel (x, y) of `layer` for the write.
void lrz_cover(lrz_draw &d, uint32_t x, uint32_t y, uint32_t layer, uint32_t coverage, const float *z);
// Writes the bounds of the blocks the draw covered whole.
bool lrz_finish(lrz_draw &d, std::string &why);

// The LRZ clear event (0x25): with direction tracking, marks the buffer
// usable for the depth view in the register (or unusable for the invalid
// view 0xf7ff07ff); with fast clear, clears the bitmap of the view's layers
// (the first one when the register names no count) as far as it reaches
// and keeps the clear depth in the fast-clear area.
bool lrz_clear_event(state &s, compute_state &cs, uint32_t chip_id, uint64_t at, std::string &why);

} // namespace ksim
