// The render backend: per-sample depth bounds, stencil and depth tests and
// writes, the occlusion sample count, and per-target blending, logic ops and
// write masks, on buffers laid out as the image layouts place them (a
// pixel's samples side by side in one element of the linear or tiled
// surface).
#include "output_merger.h"

#include "compute.h"
#include "gmem.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

// A register that was never written reads as 0, so a sparse map is a valid input throughout.
uint32_t reg_of(const std::map<uint32_t, uint32_t> &regs, uint32_t r) {
  auto it = regs.find(r);
  return it == regs.end() ? 0 : it->second;
}

float as_float(uint32_t b) { return std::bit_cast<float>(b); }

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

bool fault(std::string &why, const std::string &what) {
  why = what;
  return false;
}

// Where the components of a sample of the format sit in its bits: the
// channels lie in memory order from the lowest bit, each as wide as the
// component the swap puts there; decoding one channel's bits set shows
// which component it holds (a 1-bit channel too).
void place_channels(om_target &t) {
  // Probing as uint makes decoding return the raw bits, with no normalisation or sRGB curve in
  // between.
  texel_format probe = *t.format;
  probe.kind = texel_kind::uint;
  const texel_format layout = swapped_layout(probe, t.swap);
  const uint8_t none[16] = {};
  texel_value unset;
  // Decoding zeros gives the baseline, which need not be zero: a component the format lacks may
  // decode to a default. Only a difference from this baseline shows that a channel feeds a
  // component.
  decode_texel(probe, t.swap, false, none, unset);
  // The start bit advances by each channel's width, so widths of 5, 6 and 5 are probed at bits 0,
  // 5 and 11.
  for (unsigned m = 0, at = 0; m < layout.channels; at += layout.bits[m++]) {
    uint8_t bytes[16] = {};
    for (unsigned b = at; b < at + layout.bits[m]; b++) bytes[b / 8] |= uint8_t(1u << (b % 8));
    texel_value tv;
    decode_texel(probe, t.swap, false, bytes, tv);
    for (unsigned c = 0; c < 4; c++)
      if (tv.i[c] != unset.i[c]) {
        t.channel_shift[c] = uint8_t(at);
        t.channel_bits[c] = layout.bits[m];
      }
  }
  if (t.code == 2) { // A8: its one channel is alpha
    t.channel_shift[0] = t.channel_bits[0] = 0;
    t.channel_shift[3] = 0;
    t.channel_bits[3] = 8;
  }
}

// Refuses codes 2, 3 and 0x11 to 0x13 as well as those above 0x17, so that the default of
// factor_value can only mean 0x17.
bool known_factor(uint32_t f) { return f <= 1 || (f >= 4 && f <= 0x10) || (f >= 0x14 && f <= 0x17); }

// Element offset of pixel (x, y) of one layer of a surface whose elements
// hold every sample (`cpp` bytes) of a pixel.
bool pixel_offset_in_layer(const om_state &st, const om_surface &sf, uint32_t x, uint32_t y, uint32_t cpp,
                           uint64_t &out, std::string &why) {
  if (sf.bin) {
    // The lower limits are tested first because the unsigned subtractions would wrap for a pixel
    // left of or above the bin.
    if (x < sf.origin_x || y < sf.origin_y || x - sf.origin_x >= sf.width || y - sf.origin_y >= sf.height)
      return fault(why, "a fragment at (" + std::to_string(x) + ", " + std::to_string(y) + ") outside the bin at (" +
                            std::to_string(sf.origin_x) + ", " + std::to_string(sf.origin_y) + ")");
    // Bins are linear with no padding. With the origin at (64, 32), a width of 128 and 4-byte
    // elements, pixel (66, 33) lies at 1 * 128 * 4 + 2 * 4 = 520.
    out = uint64_t(y - sf.origin_y) * sf.width * cpp + uint64_t(x - sf.origin_x) * cpp;
    return true;
  }
  if (sf.tile == 0) {
    out = uint64_t(y) * sf.pitch + uint64_t(x) * cpp;
    return true;
  }
  // The size covers all samples of a pixel, so a 16-byte format with four samples, 64 bytes, is
  // refused here.
  if (cpp != 1 && cpp != 2 && cpp != 4 && cpp != 8 && cpp != 16 && cpp != 32)
    return fault(why, "a tiled render surface of " + std::to_string(cpp) + "-byte elements is not simulated");
  out = tiled_offset(x, y, cpp, uint32_t(sf.pitch), st.tiling, sf.r8g8);
  return true;
}

// The same in the fragment's layer.
bool pixel_offset(const om_state &st, const om_surface &sf, const om_fragment &f, uint64_t &out, std::string &why) {
  // Gives the offset of the pixel's first sample; callers add the sample index times the bytes of
  // one sample.
  const uint32_t cpp = sf.bytes * st.samples;
  if (!pixel_offset_in_layer(st, sf, f.x, f.y, cpp, out, why)) return false;
  // Tile memory keeps the layers of a surface one bin after the other.
  out += uint64_t(f.layer) * (sf.bin ? uint64_t(sf.width) * sf.height * cpp : sf.layer_pitch);
  return true;
}

// The incoming value is on the left and the stored one on the right. Doubles hold every 24-bit
// integer and every float exactly, so nothing is lost. A NaN passes only codes 5 and 7.
bool compare(uint32_t op, double a, double b) {
  switch (op) {
  case 0: return false;
  case 1: return a < b;
  case 2: return a == b;
  case 3: return a <= b;
  case 4: return a > b;
  case 5: return a != b;
  case 6: return a >= b;
  default: return true;
  }
}

// Codes 3 and 4 stop at the ends of the range while 6 and 7 wrap: 255 stays 255 under code 3 and
// becomes 0 under code 6.
uint8_t stencil_op(uint32_t op, uint8_t v, uint8_t ref) {
  switch (op) {
  case 0: return v;
  case 1: return 0;
  case 2: return ref;
  case 3: return v == 255 ? 255 : uint8_t(v + 1);
  case 4: return v == 0 ? 0 : uint8_t(v - 1);
  case 5: return uint8_t(~v);
  case 6: return uint8_t(v + 1);
  default: return uint8_t(v - 1);
  }
}

// Code 2 keeps 24 bits of depth but takes a 4-byte word, whose top byte can hold the stencil.
uint32_t depth_bytes(uint32_t code) { return code == 1 ? 2 : 4; }

// A depth sample as stored and as the value the tests compare.
double depth_value(uint32_t code, uint32_t raw) {
  // The masks drop whatever shares the word, such as the stencil above a 24-bit depth.
  if (code == 1) return double(raw & 0xffff) / 65535.0;
  if (code == 2) return double(raw & 0xffffff) / 16777215.0;
  return double(as_float(raw));
}

// A fragment depth in the buffer's format: fixed-point formats clamp to
// [0, 1] and round to their precision before the test.
uint32_t depth_encode(uint32_t code, float z) {
  // Float depth is stored as it comes, neither clamped nor rounded.
  if (code == 4) return std::bit_cast<uint32_t>(z);
  const double max = code == 1 ? 65535.0 : 16777215.0;
  // NaN becomes 0, since converting it to an integer would be undefined. In the default rounding
  // mode halves go to even: 0.5 at 16 bits is 32767.5 and is stored as 32768.
  const double c = std::isnan(z) ? 0.0 : std::clamp(double(z), 0.0, 1.0);
  return uint32_t(std::nearbyint(c * max));
}

float factor_value(uint32_t code, unsigned c, const float src[4], const float src1[4], const float dst[4],
                   const float k[4]) {
  switch (code) {
  case 0x0: return 0;
  case 0x1: return 1;
  case 0x4: return src[c];
  case 0x5: return 1 - src[c];
  case 0x6: return src[3];
  case 0x7: return 1 - src[3];
  case 0x8: return dst[c];
  case 0x9: return 1 - dst[c];
  case 0xa: return dst[3];
  case 0xb: return 1 - dst[3];
  case 0xc: return k[c];
  case 0xd: return 1 - k[c];
  case 0xe: return k[3];
  case 0xf: return 1 - k[3];
  // The saturate factor: 1 for alpha, and for colour the smaller of the source alpha and what the
  // destination alpha leaves. A source alpha of 0.75 over a destination alpha of 0.5 gives 0.5.
  case 0x10: return c == 3 ? 1.0f : std::min(src[3], 1 - dst[3]);
  case 0x14: return src1[c];
  case 0x15: return 1 - src1[c];
  case 0x16: return src1[3];
  default: return 1 - src1[3];
  }
}

// Minimum and maximum take the plain values and ignore both factors.
float blend_op(uint32_t op, float s, float sf, float d, float df) {
  switch (op) {
  case 0: return s * sf + d * df;
  case 1: return s * sf - d * df;
  case 2: return d * df - s * sf;
  case 3: return std::min(s, d);
  default: return std::max(s, d);
  }
}

// The inverting codes also set bits beyond the texel; bits_op copies out only the texel's bytes.
uint64_t logic(uint32_t op, uint64_t s, uint64_t d) {
  switch (op) {
  case 0: return 0;
  case 1: return s & d;
  case 2: return s & ~d;
  case 3: return s;
  case 4: return ~s & d;
  case 5: return d;
  case 6: return s ^ d;
  case 7: return s | d;
  case 8: return ~(s | d);
  case 9: return ~(s ^ d);
  case 10: return ~d;
  case 11: return s | ~d;
  case 12: return ~s;
  case 13: return ~s | d;
  case 14: return ~(s & d);
  default: return ~0ull;
  }
}

bool bits_op(const om_target &t, const uint8_t *src, const uint8_t *dst, uint8_t *out) {
  // Bytes of at most 16: two 64-bit halves.
  uint64_t s[2] = {}, d[2] = {}, r[2];
  // The source is copied out before anything is written, so the output may be the same array as
  // the source, as it is in om_color.
  memcpy(s, src, t.format->bytes);
  memcpy(d, dst, t.format->bytes);
  for (unsigned h = 0; h < 2; h++) r[h] = logic(t.logic_op, s[h], d[h]);
  memcpy(out, r, t.format->bytes);
  return true;
}

// Keeps the destination's bits of the components the write mask leaves out.
void merge_masked(const om_target &t, const uint8_t *dst, uint8_t *out) {
  // Works bit by bit because a channel can start inside a byte and cross into the next. Components
  // the format lacks have a width of 0 and are skipped.
  for (unsigned c = 0; c < 4; c++) {
    if (((t.write_mask >> c) & 1) || !t.channel_bits[c]) continue;
    for (unsigned b = t.channel_shift[c]; b < unsigned(t.channel_shift[c] + t.channel_bits[c]); b++) {
      const uint8_t bit = uint8_t(1u << (b % 8));
      out[b / 8] = uint8_t((out[b / 8] & ~bit) | (dst[b / 8] & bit));
    }
  }
}

// Only components the format has count: a mask of 0x3 is full for a target with just red and
// green, and om_color then need not read the destination.
bool full_mask(const om_target &t) {
  for (unsigned c = 0; c < 4; c++)
    if (t.channel_bits[c] && !((t.write_mask >> c) & 1)) return false;
  return true;
}

// Each target has its own group of registers, 8 apart. Fills in the target, or fails with a reason
// for a state that is not simulated.
bool prepare_target(const std::map<uint32_t, uint32_t> &regs, om_state &st, uint32_t l, std::string &why) {
  om_target &t = st.rt[l];
  const uint32_t control = reg_of(regs, 0x8820 + 8 * l), blend = reg_of(regs, 0x8821 + 8 * l);
  const uint32_t info = reg_of(regs, 0x8822 + 8 * l);
  // Four bits per target tell which components are enabled; a component is written only if the
  // target's own mask has it too.
  const uint32_t components = (reg_of(regs, 0x880d) >> (4 * l)) & 0xf;
  t.write_mask = (control >> 7) & 0xf & components;
  // A location without an attachment has an all-zero buffer group.
  if (!info && !reg_of(regs, 0x8825 + 8 * l) && !reg_of(regs, 0x8826 + 8 * l)) t.write_mask = 0;
  // Leaves before the format is looked up, so an unused target cannot fail the draw. Its format
  // stays unset, and om_color skips it by the same mask.
  if (!t.write_mask) return true;
  const std::string name = "render target " + std::to_string(l);
  t.code = info & 0xff;
  t.surface.tile = (info >> 8) & 3;
  t.swap = (info >> 13) & 3;
  const bool mutable_tiles = (info >> 16) & 1;
  // 55 is the render-target form of the 10/10/10/2 unorm layout.
  t.format = texel_format_of(t.code == 55 ? 54 : t.code);
  if (!t.format || t.format->kind == texel_kind::depth24)
    return fault(why, name + " of colour format " + std::to_string(t.code) + " is not simulated");
  if (st.tile_memory) {
    // Tile memory holds the channels in the format's own order,
    // uncompressed; stores apply the swap and the memory layout. Mutable
    // tiles keep the swap there (stores move their bytes as they are).
    t.surface = st.bin;
    t.surface.bytes = t.format->bytes;
    t.surface.base = gmem_base + reg_of(regs, 0x8827 + 8 * l);
    if (!mutable_tiles) t.swap = 0;
  } else {
    if (t.surface.tile != 0 && t.surface.tile != 3)
      return fault(why, name + " in tile mode " + std::to_string(t.surface.tile) + " is not simulated");
    t.surface.r8g8 = t.surface.tile == 3 && t.code >= 15 && t.code <= 18 && !mutable_tiles && st.samples == 1;
    // The compression bit sits with the format from generation 7 on, while generation 6 has one
    // bit per target, from bit 16, in a shared register.
    if ((st.generation >= 7 && ((info >> 11) & 1)) ||
        (st.generation == 6 && ((reg_of(regs, 0x8801) >> (16 + l)) & 1))) {
      const uint64_t flags = reg_of(regs, 0x8903 + 3 * l) | uint64_t(reg_of(regs, 0x8904 + 3 * l)) << 32;
      if (t.surface.tile != 3 ||
          !ubwc_from_registers(t.surface.flags, flags, reg_of(regs, 0x8905 + 3 * l), t.format->bytes * st.samples,
                               st.samples, t.code >= 15 && t.code <= 18 && !mutable_tiles))
        return fault(why, "UBWC-compressed " + name + " that is not tiled or has no compression block");
    }
    t.surface.bytes = t.format->bytes;
    // Pitches are in units of 64 bytes: a register value of 120 is a row of 7680 bytes.
    t.surface.pitch = uint64_t(reg_of(regs, 0x8823 + 8 * l)) * 64;
    t.surface.layer_pitch = uint64_t(reg_of(regs, 0x8824 + 8 * l)) * 64;
    t.surface.base = reg_of(regs, 0x8825 + 8 * l) | uint64_t(reg_of(regs, 0x8826 + 8 * l)) << 32;
  }
  t.srgb = (reg_of(regs, 0x880f) >> l) & 1;
  t.integer = t.format->kind == texel_kind::uint || t.format->kind == texel_kind::sint;
  t.blend = control & 1;
  // Bits 0 and 1 have to agree, both on or both off.
  if (t.blend != bool(control & 2)) return fault(why, name + " control " + hex(control) + " is not modelled");
  t.logic = (control >> 2) & 1;
  const uint32_t rop = (control >> 3) & 0xf;
  // The register numbers the logic ops with their four bits in reverse of the order logic() uses:
  // 12 (1100) becomes 3, the plain copy, and 3 becomes 12, the inverted copy.
  t.logic_op = (rop & 1) << 3 | (rop & 2) << 1 | (rop & 4) >> 1 | (rop & 8) >> 3;
  // Factors 0 and 1 are source and destination for colour, 2 and 3 the same for alpha; op 0 is for
  // colour and op 1 for alpha. om_color indexes them that way.
  t.factor[0] = blend & 0x1f, t.op[0] = (blend >> 5) & 7, t.factor[1] = (blend >> 8) & 0x1f;
  t.factor[2] = (blend >> 16) & 0x1f, t.op[1] = (blend >> 21) & 7, t.factor[3] = (blend >> 24) & 0x1f;
  if (t.logic && !t.integer && t.format->kind != texel_kind::unorm && t.format->kind != texel_kind::snorm)
    return fault(why, "logic op on " + name + " of non-integer colour format " + std::to_string(t.code));
  // A logic op takes the place of blending, so the blend fields are checked only when they will be
  // used.
  if (t.blend && !t.logic) {
    if (t.integer) return fault(why, "blending on " + name + " of integer colour format " + std::to_string(t.code));
    for (unsigned k = 0; k < 2; k++)
      if (t.op[k] > 4)
        return fault(why, "blend op " + std::to_string(t.op[k]) + " (advanced blending) is not modelled");
    for (unsigned k = 0; k < 4; k++)
      if (!known_factor(t.factor[k])) return fault(why, "blend factor code " + hex(t.factor[k]) + " is not modelled");
  }
  // Has to come last, since it needs the final swap, which tile memory may have set to 0 above.
  place_channels(t);
  return true;
}

// The samples alpha to coverage leaves of target 0's alpha: the lowest
// ones, as many as the alpha's share of the samples.
uint32_t alpha_coverage(const om_state &st, const om_fragment &f) {
  if (!st.alpha_to_coverage) return ~0u;
  const float a = as_float(f.color[0][3]);
  // With four samples an alpha of 0.6 gives 2.4, rounded to 2, so samples 0 and 1 stay. A NaN
  // keeps none. There are at most 8 samples, so the shift below stays in range.
  const uint32_t n = std::isnan(a) ? 0 : uint32_t(std::nearbyint(std::clamp(a, 0.0f, 1.0f) * float(st.samples)));
  return (1u << n) - 1;
}

} // namespace

// Decodes the whole state once per draw, so the per-fragment functions read no registers. Returns
// null with the reason if any part in use is not simulated.
std::unique_ptr<om_state> om_prepare(state &, const std::map<uint32_t, uint32_t> &regs, uint32_t chip_id,
                                     bool tile_memory, std::string &why) {
  auto st = std::make_unique<om_state>();
  st->generation = generation_of(chip_id);
  st->tile_memory = tile_memory;
  gpu_model model;
  if (st->generation < 6 || st->generation > 8 || !gpu_from_chip(chip_id, &model)) {
    why = "chip id " + hex(chip_id) + " of no simulated model";
    return nullptr;
  }
  st->tiling = tiling_of_model(model);
  auto reg = [&](uint32_t r) { return reg_of(regs, r); };
  auto fail = [&](const std::string &what) {
    why = what;
    return std::unique_ptr<om_state>();
  };

  // Two bits give 1, 2, 4 or 8 samples.
  st->samples = 1u << (reg(0x8802) & 3);
  if (tile_memory) {
    // The render backend's own window offset places the bin.
    bin_window b;
    std::string what;
    if (!bin_of(regs, st->generation, 0x8890, b, what)) return fail("a draw in " + what);
    st->bin.bin = true;
    st->bin.origin_x = b.x, st->bin.origin_y = b.y, st->bin.width = b.width, st->bin.height = b.height;
  }
  st->ztest_mode = reg(0x8870) & 3;
  if (st->ztest_mode == 3) return fail("z-test mode 3 is not modelled");
  // The bit turns counting off, so a register left at 0 counts.
  st->count_samples = !(reg(0x8891) & 1);

  // Depth.
  const uint32_t dinfo = reg(0x8872), dcntl = reg(0x8871);
  st->depth_code = dinfo & 7;
  st->depth_test = dcntl & 1;
  st->depth_write = (dcntl >> 1) & 1;
  st->depth_op = (dcntl >> 2) & 7;
  st->bounds_test = (dcntl >> 7) & 1;
  st->bounds_min = as_float(reg(0x8878));
  st->bounds_max = as_float(reg(0x8879));
  // A depth buffer nobody uses is not checked, so a leftover format code cannot fail the draw.
  const bool depth_used = st->depth_test || st->bounds_test || st->depth_write;
  // Tile memory holds depth and stencil uncompressed.
  if (depth_used && st->depth_code != 1 && st->depth_code != 2 && st->depth_code != 4)
    return fail("depth buffer format code " + std::to_string(st->depth_code) + " is not simulated");
  // The layouts tile every depth and stencil plane.
  st->depth = {reg(0x8875) | uint64_t(reg(0x8876)) << 32, uint64_t(reg(0x8873)) * 64, depth_bytes(st->depth_code), 3};
  st->depth.layer_pitch = uint64_t(reg(0x8874)) * 64;
  if (!tile_memory && depth_used && ((dinfo & 0x80) || (st->generation == 6 && (reg(0x8801) & 0x4000))) &&
      !ubwc_from_registers(st->depth.flags, reg(0x8900) | uint64_t(reg(0x8901)) << 32, reg(0x8902),
                           st->depth.bytes * st->samples, st->samples, false))
    return fail("UBWC-compressed depth buffer of format code " + std::to_string(st->depth_code) +
                " has no compression block");
  if (tile_memory) {
    // Saved because assigning the bin overwrites the whole surface, with its bytes per sample.
    const uint32_t bytes = st->depth.bytes;
    st->depth = st->bin;
    st->depth.base = gmem_base + reg(0x8877), st->depth.bytes = bytes;
  }

  // Stencil.
  const uint32_t scntl = reg(0x8880), sinfo = reg(0x8881);
  // The three low bits must be equal: only all clear and all set are accepted.
  if ((scntl & 1) != ((scntl >> 1) & 1) || (scntl & 1) != ((scntl >> 2) & 1))
    return fail("stencil control " + hex(scntl) + " is not modelled");
  st->stencil_test = scntl & 1;
  st->stencil_separate = sinfo & 1;
  st->stencil = {reg(0x8884) | uint64_t(reg(0x8885)) << 32, uint64_t(reg(0x8882)) * 64, 1, 3};
  st->stencil.layer_pitch = uint64_t(reg(0x8883)) * 64;
  if (tile_memory) {
    st->stencil = st->bin;
    st->stencil.base = gmem_base + reg(0x8886), st->stencil.bytes = 1;
  }
  const uint32_t ref = reg(0x8887), mask = reg(0x8888), wmask = reg(0x8889);
  for (unsigned k = 0; k < 2; k++) {
    om_stencil_face &fc = st->face[k];
    // Each face takes 12 bits, the front from bit 8 and the back from bit 20, in four fields of 3
    // bits.
    const uint32_t ops = scntl >> (8 + 12 * k);
    fc.compare = ops & 7, fc.fail = (ops >> 3) & 7, fc.pass = (ops >> 6) & 7, fc.depth_fail = (ops >> 9) & 7;
    // Reference and masks hold the front face in bits 0 to 7 and the back face in bits 8 to 15.
    fc.ref = uint8_t(ref >> (8 * k)), fc.mask = uint8_t(mask >> (8 * k)), fc.write_mask = uint8_t(wmask >> (8 * k));
  }
  // Without a plane of its own the stencil lives in the top byte of the depth word, which only
  // format code 2 has room for.
  if (st->stencil_test && !st->stencil_separate && st->depth_code != 2)
    return fail("stencil test without a stencil buffer (depth format code " + std::to_string(st->depth_code) + ")");
  st->stencil_from_shader = (reg(0x880b) >> 3) & 1;

  // Colour.
  const uint32_t bcntl = reg(0x8865);
  st->dual_source = (bcntl >> 9) & 1;
  st->alpha_to_coverage = (bcntl >> 10) & 1;
  st->alpha_to_one = (bcntl >> 11) & 1;
  st->sample_mask = bcntl >> 16;
  for (unsigned c = 0; c < 4; c++) st->constant[c] = as_float(reg(0x8860 + c));
  if (reg(0x880e)) return fail("legacy dithering (" + hex(reg(0x880e)) + ") is not modelled");
  st->targets = reg(0x880c);
  // The per-target component masks are four bits each in a 32-bit register, which is enough for 8
  // targets.
  if (st->targets > 8) return fail("render-target count " + std::to_string(st->targets));
  for (uint32_t l = 0; l < st->targets; l++)
    if (!prepare_target(regs, *st, l, why)) return nullptr;
  return st;
}

std::unique_ptr<om_state> om_prepare(state &s, const std::map<uint32_t, uint32_t> &regs, uint32_t chip_id,
                                     std::string &why) {
  return om_prepare(s, regs, chip_id, false, why);
}

bool om_early_tests(const om_state &st) { return st.ztest_mode == 0; }

// Narrows the fragment's coverage to the samples that pass and writes the new depth and stencil.
// It runs before om_color, which writes whatever coverage it leaves. On a fault the coverage stays
// as it was.
bool om_depth_stencil(state &s, om_state &st, om_fragment &f, std::string &why) {
  uint32_t cover = f.coverage & st.sample_mask & ((1u << st.samples) - 1);
  // Early tests run before the shader gives the alpha: its coverage then
  // only limits the colour writes.
  if (!om_early_tests(st)) cover &= alpha_coverage(st, f);
  const bool depth_io = st.depth_test || st.bounds_test || st.depth_write;
  const bool stencil_in_depth = st.stencil_test && !st.stencil_separate;
  // With nothing to test, every sample that is left passes and is counted without touching memory.
  if (!cover || (!depth_io && !st.stencil_test)) {
    f.coverage = cover;
    if (st.count_samples) st.samples_passed += std::popcount(cover);
    return true;
  }
  // Face 0 also serves when the stencil test is off, where its fields are not used.
  const om_stencil_face &fc = st.face[f.front_facing || !st.stencil_test ? 0 : 1];
  const uint8_t ref = st.stencil_from_shader ? uint8_t(f.stencil_ref_export) : fc.ref;
  uint64_t depth_at = 0, stencil_at = 0;
  // The offset is the same for all samples of the pixel, so it is worked out once. A stencil
  // packed into the depth word needs the depth offset even when depth itself is unused.
  if ((depth_io || stencil_in_depth) && !pixel_offset(st, st.depth, f, depth_at, why)) return false;
  if (st.stencil_test && st.stencil_separate && !pixel_offset(st, st.stencil, f, stencil_at, why))
    return false;
  object_memory mem(s);
  // A depth write whose test compares nothing reads only to keep the
  // stencil bits: a partial write, which takes the bytes it keeps as they lie.
  const bool depth_read = (st.depth_test && st.depth_op != 0 && st.depth_op != 7) || st.bounds_test;
  if ((depth_read || stencil_in_depth) && !ubwc_check(mem, st.depth.flags, f.x, f.y, f.layer, why))
    return fault(why, "depth buffer: " + why);
  for (uint32_t k = 0; k < st.samples; k++) {
    if (!((cover >> k) & 1)) continue;
    uint32_t raw = 0;
    const uint64_t da = st.depth.base + depth_at + uint64_t(k) * st.depth.bytes;
    // Read even for a plain depth write, because the word is compared with its old value below and
    // may hold stencil bits to keep.
    if ((depth_io || stencil_in_depth) && !gpu_access(s, da, &raw, st.depth.bytes, false, why)) return false;
    const uint32_t old_raw = raw;
    if (st.bounds_test) {
      const double za = depth_value(st.depth_code, raw);
      // Tests the depth already stored, not the fragment's. A sample that fails leaves here, so it
      // runs no stencil operation. Written as a negation so that a stored NaN fails.
      if (!(za >= st.bounds_min && za <= st.bounds_max)) {
        cover &= ~(1u << k);
        continue;
      }
    }
    uint8_t sv = 0;
    const uint64_t sa = st.stencil.base + stencil_at + k;
    if (st.stencil_test) {
      if (st.stencil_separate) {
        if (!gpu_access(s, sa, &sv, 1, false, why)) return false;
      } else {
        sv = uint8_t(raw >> 24);
      }
    }
    // The reference is on the left, so code 1 passes when the masked reference is less than the
    // masked stored value.
    const bool stencil_pass = !st.stencil_test || compare(fc.compare, ref & fc.mask, sv & fc.mask);
    bool depth_pass = true;
    const uint32_t zf = depth_encode(st.depth_code, f.depth[k]);
    if (stencil_pass && st.depth_test) {
      // Fixed-point depths are compared as the integers they are stored as, so a depth that rounds
      // to the stored step compares equal. Float depths compare as values.
      const double a = st.depth_code == 4 ? double(f.depth[k]) : double(zf);
      const uint32_t bits = st.depth_code == 1 ? 0xffff : 0xffffff;
      const double b = st.depth_code == 4 ? depth_value(4, raw) : double(raw & bits);
      depth_pass = compare(st.depth_op, a, b);
    }
    if (st.stencil_test) {
      // If the stencil fails, the depth test has not run, so that case is checked first. With the
      // depth test off the pass operation applies.
      const uint32_t op = !stencil_pass ? fc.fail : depth_pass ? fc.pass : fc.depth_fail;
      const uint8_t nv = stencil_op(op, sv, ref);
      // Only bits in the write mask change: stored 0xAB, new 0x12 and mask 0x0F give 0xA2.
      const uint8_t out = uint8_t((sv & ~fc.write_mask) | (nv & fc.write_mask));
      if (out != sv) {
        if (st.stencil_separate) {
          if (!gpu_access(s, sa, const_cast<uint8_t *>(&out), 1, true, why)) return false;
        } else {
          // A packed stencil goes into the word in hand and is written with the depth below, also
          // for samples that fail.
          raw = (raw & 0xffffff) | uint32_t(out) << 24;
        }
      }
    }
    const bool pass = stencil_pass && depth_pass;
    // Depth is written only while the depth test is on, even if the write bit is set.
    if (pass && st.depth_test && st.depth_write) {
      // The encoded depth is at most 0xffffff, so it cannot spill into the stencil byte that is
      // kept.
      if (st.depth_code == 2) raw = (raw & 0xff000000u) | zf;
      else raw = zf;
    }
    // An unchanged word causes neither a write nor a mark on the compression data. The mark
    // follows only after the write has succeeded.
    if (raw != old_raw && (!gpu_access(s, da, &raw, st.depth.bytes, true, why) ||
                           !ubwc_mark(mem, st.depth.flags, f.x, f.y, f.layer, why)))
      return false;
    if (!pass) cover &= ~(1u << k);
  }
  f.coverage = cover;
  // Counts what passed both tests. A fault returns earlier, so its fragment adds nothing.
  if (st.count_samples) st.samples_passed += std::popcount(cover);
  return true;
}

// Writes the samples the depth and stencil step left, target by target. On a fault, targets and
// samples already written stay written.
bool om_color(state &s, om_state &st, const om_fragment &f, std::string &why) {
  uint32_t cover = f.coverage & ((1u << st.samples) - 1);
  // In the other modes om_depth_stencil has already applied the alpha coverage. Here it limits
  // only a local copy, so the fragment's own coverage does not show it.
  if (om_early_tests(st)) cover &= alpha_coverage(st, f);
  if (!cover) return true;
  object_memory mem(s);
  for (uint32_t l = 0; l < st.targets; l++) {
    const om_target &t = st.rt[l];
    // With dual-source blending the colour at location 1 is the second blend source, not the
    // output of a target.
    if (!t.write_mask || (st.dual_source && l == 1)) continue;
    texel_value src;
    for (unsigned c = 0; c < 4; c++) {
      // The shader's output is plain bits; both readings are kept because the target's format
      // decides which one is meant.
      src.i[c] = f.color[l][c];
      src.f[c] = as_float(f.color[l][c]);
    }
    if (st.alpha_to_one && !t.integer) src.f[3] = 1;
    float s1[4];
    for (unsigned c = 0; c < 4; c++) s1[c] = as_float(f.color[1][c]);
    const bool unorm = t.format->kind == texel_kind::unorm, snorm = t.format->kind == texel_kind::snorm;
    const bool blends = t.blend && !t.logic;
    // A target that neither blends, nor has a logic op, nor masks out a component it holds needs
    // no read of its old contents.
    const bool reads = blends || t.logic || !full_mask(t);
    float k[4];
    for (unsigned c = 0; c < 4; c++) k[c] = st.constant[c];
    // Normalised targets clamp the blend inputs to their range first; float targets blend with the
    // values as they are. The clamp is on this target's copies, so the next target starts from the
    // originals.
    if (blends && (unorm || snorm)) {
      const float lo = unorm ? 0.0f : -1.0f;
      for (unsigned c = 0; c < 4; c++) {
        src.f[c] = std::clamp(src.f[c], lo, 1.0f);
        s1[c] = std::clamp(s1[c], lo, 1.0f);
        k[c] = std::clamp(k[c], lo, 1.0f);
      }
    }
    uint64_t at;
    if (!pixel_offset(st, t.surface, f, at, why)) return false;
    // Write masks keep bytes as they lie; blending and logic ops read them.
    if ((blends || t.logic) && !ubwc_check(mem, t.surface.flags, f.x, f.y, f.layer, why))
      return fault(why, "render target " + std::to_string(l) + ": " + why);
    const uint32_t n = t.format->bytes;
    for (uint32_t smp = 0; smp < st.samples; smp++) {
      if (!((cover >> smp) & 1)) continue;
      const uint64_t a = t.surface.base + at + uint64_t(smp) * n;
      // If the destination is not read it stays zero, which cannot reach memory: in that case the
      // mask is full and merge_masked changes nothing.
      uint8_t dst[16] = {}, out[16] = {};
      if (reads && !gpu_access(s, a, dst, n, false, why)) return false;
      texel_value res = src;
      if (blends) {
        texel_value d;
        decode_texel(*t.format, t.swap, t.srgb, dst, d);
        for (unsigned c = 0; c < 4; c++) {
          // Colour components use the first pair of factors and the first op, alpha the second.
          const unsigned which = c == 3 ? 1 : 0;
          const float sf = factor_value(t.factor[2 * which], c, src.f, s1, d.f, k);
          const float df = factor_value(t.factor[2 * which + 1], c, src.f, s1, d.f, k);
          // A factor can leave the range even with clamped inputs: one minus a signed destination
          // of -1 is 2, clamped back to 1 here.
          res.f[c] = blend_op(t.op[which], src.f[c], (unorm || snorm) ? std::clamp(sf, unorm ? 0.f : -1.f, 1.f) : sf,
                              d.f[c], (unorm || snorm) ? std::clamp(df, unorm ? 0.f : -1.f, 1.f) : df);
        }
      }
      if (!encode_texel(*t.format, t.swap, t.srgb, res, out))
        return fault(why, "colour format " + std::to_string(t.code) + " has no encoding");
      // Runs on the encoded texel, so it combines stored bits, not colour values. The mask merge
      // has to follow, or the logic op would alter components that must stay.
      if (t.logic) bits_op(t, out, dst, out);
      merge_masked(t, dst, out);
      if (!gpu_access(s, a, out, n, true, why)) return false;
    }
    // Once per pixel is enough, as its samples share one element; a pixel with no sample left
    // returned above.
    if (!ubwc_mark(mem, t.surface.flags, f.x, f.y, f.layer, why)) return false;
  }
  return true;
}

} // namespace ksim

using namespace ksim;

extern "C" __attribute__((visibility("default"))) int
ombrel_kgsl_run_fragments(const struct ombrel_kgsl_fragments *run, struct ombrel_kgsl_fragments_result *result) {
  // Runs the fragments in array order against one register state, holding the simulator lock for
  // the whole run.
  state &s = sim();
  std::lock_guard<std::mutex> g(s.m);
  std::map<uint32_t, uint32_t> regs;
  // If a register appears twice, the later value wins.
  for (size_t i = 0; i < run->reg_count; i++) regs[run->regs[i].reg] = run->regs[i].value;
  std::string why;
  auto st = om_prepare(s, regs, run->chip_id, run->tile_memory != 0, why);
  bool ok = st != nullptr;
  // Stops at the first fault; the fragments after it are not run and keep the coverage they came
  // with.
  for (size_t i = 0; ok && i < run->count; i++) {
    ombrel_kgsl_fragment &in = run->fragments[i];
    om_fragment f{in.x, in.y, in.coverage, {}, in.front_facing != 0, {}, in.stencil_ref};
    memcpy(f.depth, in.depth, sizeof f.depth);
    memcpy(f.color, in.color, sizeof f.color);
    ok = om_depth_stencil(s, *st, f, why) && om_color(s, *st, f, why);
    // The caller's array gets the surviving coverage back, for the fragment that faulted too.
    in.coverage = f.coverage;
  }
  // Samples counted before a fault still reach the context. Context id 0 stands for none.
  if (st && run->context_id)
    if (context *c = context_by_id(s, run->context_id)) c->cp.samples_passed += st->samples_passed;
  if (result) {
    result->faulted = !ok;
    // A reason longer than the field is cut to fit and still ends in a null byte.
    snprintf(result->fault, sizeof result->fault, "%s", ok ? "" : why.c_str());
    result->samples_passed = st ? st->samples_passed : 0;
    result->early_tests = st && om_early_tests(*st);
  }
  return ok ? 0 : -1;
}
