// A stand-in output merger: colour writes of single-sampled render targets
// without blending, depth or stencil; every state it does not carry out
// faults by name. The draws reach the output merger only through draw_om.h.
#include "draw_om.h"

#include "compute.h"
#include "texture.h"

#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

// A register absent from the map reads as 0, which om_prepare takes as a test switched off or a
// target without an address.
uint32_t reg_of(const std::map<uint32_t, uint32_t> &regs, uint32_t r) {
  auto it = regs.find(r);
  return it == regs.end() ? 0 : it->second;
}

// Each render target has its own block of eight registers, so target 2 has its control at 0x8830
// and its info word at 0x8832.
constexpr uint32_t rb_mrt = 0x8822, rb_mrt_stride = 8, rb_srgb = 0x880f, rb_render_cntl = 0x8801;
constexpr uint32_t rb_depth_ctrl = 0x8871, rb_stencil_ctrl = 0x8880, rb_mrt_control = 0x8820;

} // namespace

std::unique_ptr<om_state> om_prepare(state &, const std::map<uint32_t, uint32_t> &regs, uint32_t chip_id,
                                     std::string &why) {
  auto st = std::make_unique<om_state>();
  gpu_model g{"custom", chip_id, 0, 4, 16};
  gpu_from_chip(chip_id, &g);
  const tiling_config t = tiling_of_model(g);
  st->highest_bank_bit = t.highest_bank_bit;
  st->bank_swizzle_levels = t.bank_swizzle_levels;
  st->macrotile_mode = t.macrotile_mode;
  if (reg_of(regs, rb_depth_ctrl) & 1) {
    why = "the depth test is not modelled by this output merger";
    return nullptr;
  }
  if (reg_of(regs, rb_stencil_ctrl) & 1) {
    why = "the stencil test is not modelled by this output merger";
    return nullptr;
  }
  const uint32_t srgb = reg_of(regs, rb_srgb), render = reg_of(regs, rb_render_cntl);
  for (uint32_t l = 0; l < 8; l++) {
    const uint32_t base = rb_mrt + rb_mrt_stride * l;
    const uint32_t info = reg_of(regs, base);
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t address = reg_of(regs, base + 3) | (uint64_t)reg_of(regs, base + 4) << 32;
    // A zero address leaves the target's format null, which om_color skips. Testing it first keeps
    // leftover control or format bits of an unbound target from faulting the draw.
    if (!address) continue;
    const uint32_t control = reg_of(regs, rb_mrt_control + rb_mrt_stride * l);
    if (control & 7) {
      why = "blending and logic ops of render target " + std::to_string(l) + " are not modelled by this output merger";
      return nullptr;
    }
    if ((render >> (16 + l)) & 1) {
      why = "a UBWC-compressed render target " + std::to_string(l) + " is not modelled";
      return nullptr;
    }
    om_state::target &rt = st->rt[l];
    rt.format = texel_format_of(info & 0xff);
    if (!rt.format) {
      why = "render target " + std::to_string(l) + " of colour format " + std::to_string(info & 0xff) +
            " is not modelled";
      return nullptr;
    }
    rt.tile_mode = (info >> 8) & 3;
    // om_color tells only zero from nonzero, so modes 1 and 2 must stop here or they would be
    // addressed as mode 3.
    if (rt.tile_mode != 0 && rt.tile_mode != 3) {
      why = "render target " + std::to_string(l) + " in tile mode " + std::to_string(rt.tile_mode);
      return nullptr;
    }
    rt.swap = (info >> 13) & 3;
    // The register counts units of 64 bytes: a value of 30 gives 1920 bytes a row.
    rt.pitch = reg_of(regs, base + 1) * 64;
    rt.srgb = (srgb >> l) & 1;
    rt.address = address;
    // Bits 7 to 10 hold one bit per channel, so a control word of 0x780 enables all four.
    rt.write_mask = (control >> 7) & 0xf;
  }
  return st;
}

// Coverage stays as it came, because om_prepare has already refused draws that enable either test.
bool om_depth_stencil(state &, om_state &, om_fragment &, std::string &) { return true; }

bool om_early_tests(const om_state &) { return false; }

bool om_color(state &s, om_state &st, const om_fragment &f, std::string &why) {
  // Only sample 0 counts, and a fragment without it succeeds without touching memory.
  if (!(f.coverage & 1)) return true;
  for (uint32_t l = 0; l < 8; l++) {
    const om_state::target &rt = st.rt[l];
    if (!rt.format || !rt.write_mask) continue;
    const bool integer = rt.format->kind == texel_kind::uint || rt.format->kind == texel_kind::sint;
    float fv[4];
    uint32_t iv[4];
    for (unsigned c = 0; c < 4; c++) {
      iv[c] = f.color[l][c];
      // The same output word is kept as raw bits and as a float, and encode_texel gets both.
      memcpy(&fv[c], &f.color[l][c], 4);
    }
    uint8_t texel[16] = {};
    const uint32_t cpp = rt.format->bytes;
    const tiling_config t{st.highest_bank_bit, st.bank_swizzle_levels, st.macrotile_mode};
    // Widening y and x first keeps the products from wrapping at 32 bits. In a linear target with
    // a pitch of 256 and 4-byte texels, pixel (3, 2) lies at 2 * 256 + 3 * 4 = 524.
    const uint64_t at = rt.address + (rt.tile_mode ? tiled_offset(f.x, f.y, cpp, rt.pitch, t)
                                                   : (uint64_t)f.y * rt.pitch + (uint64_t)f.x * cpp);
    if (rt.write_mask != 0xf) {
      // The masked channels keep what the target holds.
      float old_f[4];
      uint32_t old_i[4];
      if (!gpu_access(s, at, texel, cpp, false, why)) return false;
      // Decoding takes the same swap and sRGB choice as the encoding below, so kept channels
      // return to their places.
      decode_texel(*rt.format, rt.swap, rt.srgb && !integer, texel, old_f, old_i);
      for (unsigned c = 0; c < 4; c++)
        if (!((rt.write_mask >> c) & 1)) {
          fv[c] = old_f[c];
          iv[c] = old_i[c];
        }
    }
    encode_texel(*rt.format, rt.swap, rt.srgb && !integer, fv, iv, texel);
    // A failure here leaves the writes to lower-numbered targets in place.
    if (!gpu_access(s, at, texel, cpp, true, why)) return false;
  }
  return true;
}

} // namespace ksim
