// The output merger as the draws call it: the per-draw state it decodes
// from the register file, the depth and stencil tests on a fragment's
// samples, and the colour writes of the samples that stay covered.
#pragma once

#include "sim.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ksim {

struct texel_format;

// What the colour writes need of the render targets.
struct om_state {
  struct target {
    const texel_format *format = nullptr; // null: no target at this location
    uint32_t swap = 0, tile_mode = 0, pitch = 0, write_mask = 0;
    bool srgb = false;
    uint64_t address = 0;
  } rt[8];
  uint32_t highest_bank_bit = 16, bank_swizzle_levels = 6, macrotile_mode = 0;
};

// Decoded once per draw; null with the reason when it faults the context.
std::unique_ptr<om_state> om_prepare(state &s, const std::map<uint32_t, uint32_t> &regs, uint32_t chip_id,
                                     std::string &why);

struct om_fragment {
  uint32_t x, y;
  uint32_t coverage; // a bit per sample
  float depth[16];
  bool front_facing;
  uint32_t color[8][4]; // the fragment stage's output words per render target
  uint32_t stencil_ref_export;
};

// Clears the coverage bits of the samples that fail.
bool om_depth_stencil(state &s, om_state &st, om_fragment &f, std::string &why);
// Writes the covered samples.
bool om_color(state &s, om_state &st, const om_fragment &f, std::string &why);
// Whether the registers choose the tests before the fragment stage.
bool om_early_tests(const om_state &st);

} // namespace ksim
