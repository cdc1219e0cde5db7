// The render backend of draws: depth bounds, stencil and depth tests with
// their writes, the occlusion sample count, blending, logic ops and colour
// write masks into the render targets in system memory (direct rendering) or
// in tile memory (a bin).
#pragma once

#include "sim.h"
#include "texture.h"
#include "ubwc.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ksim {

// One plane of a depth or stencil buffer, or a colour render target.
struct om_surface {
  uint64_t base = 0, pitch = 0;
  uint32_t bytes = 0; // of one sample
  uint32_t tile = 0;  // 0 linear, 3 tiled
  uint64_t layer_pitch = 0; // bytes from one layer (or 3D slice) to the next
  bool r8g8 = false;  // tiled two-channel 8-bit: the banks of 1-byte elements
  // In tile memory: the bin's window, whose origin is the surface's first
  // pixel and whose width its rows hold.
  bool bin = false;
  uint32_t origin_x = 0, origin_y = 0, width = 0, height = 0;
  ubwc_flags flags; // a UBWC surface's, in memory
};

struct om_target {
  om_surface surface;
  const texel_format *format = nullptr;
  uint32_t code = 0, swap = 0;
  bool srgb = false, integer = false;
  bool blend = false, logic = false;
  uint32_t logic_op = 3;                 // VkLogicOp
  uint32_t write_mask = 0;               // red bit 0 to alpha bit 3
  uint32_t factor[4] = {}, op[2] = {};   // colour source, destination, alpha source, destination; colour, alpha op
  uint8_t channel_shift[4] = {}, channel_bits[4] = {}; // where each component sits in a sample's bits
};

struct om_stencil_face {
  uint32_t compare = 7, fail = 0, pass = 0, depth_fail = 0;
  uint8_t ref = 0, mask = 0xff, write_mask = 0xff;
};

struct om_state {
  uint32_t generation = 0, samples = 1;
  tiling_config tiling;
  uint32_t ztest_mode = 0; // 0 early, 1 late, 2 late after an early coarse test
  // Rendering a bin: every surface lies in tile memory at its offset there,
  // rows one bin wide, the samples of a pixel side by side.
  bool tile_memory = false;
  om_surface bin;

  // Depth: format code 1 D16, 2 D24 with stencil in the top byte, 4 D32F.
  uint32_t depth_code = 0;
  om_surface depth;
  bool depth_test = false, depth_write = false, bounds_test = false;
  uint32_t depth_op = 7;
  float bounds_min = 0, bounds_max = 1;

  bool stencil_test = false, stencil_separate = false, stencil_from_shader = false;
  om_surface stencil; // the separate plane
  om_stencil_face face[2]; // front, back

  uint32_t targets = 0;
  om_target rt[8];
  float constant[4] = {};
  bool dual_source = false, alpha_to_coverage = false, alpha_to_one = false;
  uint32_t sample_mask = 0xffff;

  // Samples that passed every test while counting was on; the command
  // processor adds them to the context's sample counter after the draw.
  bool count_samples = true;
  uint64_t samples_passed = 0;
};

// Decoded once per draw from the register file; null with the reason for
// state it does not model. `tile_memory`: the draw renders into tile memory.
std::unique_ptr<om_state> om_prepare(state &s, const std::map<uint32_t, uint32_t> &regs, uint32_t chip_id,
                                     bool tile_memory, std::string &why);
// The same for a draw in direct rendering.
std::unique_ptr<om_state> om_prepare(state &s, const std::map<uint32_t, uint32_t> &regs, uint32_t chip_id,
                                     std::string &why);

struct om_fragment {
  uint32_t x, y;
  uint32_t coverage; // bit per sample
  float depth[16];   // per sample
  bool front_facing;
  // Raw 32-bit output words per render target: float bits for float and
  // normalized formats, integers for integer ones. With dual-source
  // blending, target 1's words are the second source of target 0.
  uint32_t color[8][4];
  uint32_t stencil_ref_export;
  uint32_t layer = 0; // of every surface
};

// The sample mask, alpha to coverage (from target 0's alpha; with early
// tests it limits only the colour writes), depth bounds, stencil and depth
// tests with the stencil and depth writes: clears the coverage bits of
// samples that fail and counts the samples left.
bool om_depth_stencil(state &s, om_state &st, om_fragment &f, std::string &why);
// Blends and writes the covered samples of every render target.
bool om_color(state &s, om_state &st, const om_fragment &f, std::string &why);
// Whether the registers choose early fragment tests (before shading).
bool om_early_tests(const om_state &st);

} // namespace ksim
