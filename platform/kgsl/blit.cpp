// The 2D blit engine and the blit event's clears of memory. A surface is
// linear or in the GPU's macrotile layout (the same element address the
// layout library's CPU copies use, with the model's bank swizzle and
// macrotile mode); pixels move unchanged between like formats and are
// converted, scaled, filtered and mirrored otherwise. Anything the engine
// is asked that is not modelled (quarter turns, formats outside the table,
// a compressed UBWC block) faults the context naming it, so a test never
// passes on memory the simulator did not write. UBWC surfaces are stored
// uncompressed with their flags marked so (ubwc.h).
#include "compute.h"
#include "gmem.h"
#include "texture.h"
#include "ubwc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

enum kind : uint8_t { unorm, snorm, uint_, sint_, float_, rgb9e5, r11g11b10 };

struct hw_format {
  uint8_t code, bytes, channels, bits[4];
  kind k;
};

// The colour and texture format codes the engine takes, channels from the
// least significant bits up.
constexpr hw_format formats[] = {
    {0x02, 1, 1, {8}, unorm},           {0x03, 1, 1, {8}, unorm},           {0x04, 1, 1, {8}, snorm},
    {0x05, 1, 1, {8}, uint_},           {0x06, 1, 1, {8}, sint_},           {0x08, 2, 4, {4, 4, 4, 4}, unorm},
    {0x0a, 2, 4, {5, 5, 5, 1}, unorm},  {0x0e, 2, 3, {5, 6, 5}, unorm},     {0x0f, 2, 2, {8, 8}, unorm},
    {0x10, 2, 2, {8, 8}, snorm},        {0x11, 2, 2, {8, 8}, uint_},        {0x12, 2, 2, {8, 8}, sint_},
    {0x15, 2, 1, {16}, unorm},          {0x16, 2, 1, {16}, snorm},          {0x17, 2, 1, {16}, float_},
    {0x18, 2, 1, {16}, uint_},          {0x19, 2, 1, {16}, sint_},          {0x30, 4, 4, {8, 8, 8, 8}, unorm},
    {0x32, 4, 4, {8, 8, 8, 8}, snorm},  {0x33, 4, 4, {8, 8, 8, 8}, uint_},  {0x34, 4, 4, {8, 8, 8, 8}, sint_},
    {0x35, 4, 3, {9, 9, 9}, rgb9e5},    {0x36, 4, 4, {10, 10, 10, 2}, unorm}, {0x37, 4, 4, {10, 10, 10, 2}, unorm},
    {0x3a, 4, 4, {10, 10, 10, 2}, uint_}, {0x42, 4, 3, {11, 11, 10}, r11g11b10}, {0x43, 4, 2, {16, 16}, unorm},
    {0x44, 4, 2, {16, 16}, snorm},      {0x45, 4, 2, {16, 16}, float_},     {0x46, 4, 2, {16, 16}, uint_},
    {0x47, 4, 2, {16, 16}, sint_},      {0x4a, 4, 1, {32}, float_},         {0x4b, 4, 1, {32}, uint_},
    {0x4c, 4, 1, {32}, sint_},          {0x60, 8, 4, {16, 16, 16, 16}, unorm}, {0x61, 8, 4, {16, 16, 16, 16}, snorm},
    {0x62, 8, 4, {16, 16, 16, 16}, float_}, {0x63, 8, 4, {16, 16, 16, 16}, uint_}, {0x64, 8, 4, {16, 16, 16, 16}, sint_},
    {0x67, 8, 2, {32, 32}, float_},     {0x68, 8, 2, {32, 32}, uint_},      {0x69, 8, 2, {32, 32}, sint_},
    {0x82, 16, 4, {32, 32, 32, 32}, float_}, {0x83, 16, 4, {32, 32, 32, 32}, uint_},
    {0x84, 16, 4, {32, 32, 32, 32}, sint_},
    // Packed 24-bit depth and 8-bit stencil as 8-bit channels, the form
    // A7XX and later give tile memory's depth when the engine copies it out.
    {0x91, 4, 4, {8, 8, 8, 8}, unorm},
};

const hw_format *format_of(uint32_t code) {
  for (const hw_format &f : formats)
    if (f.code == code) return &f;
  return nullptr;
}

// The texture and colour codes of one layout (R10G10B10A2 has one of each).
uint32_t same_layout(uint32_t code) { return code == 0x36 ? 0x37 : code; }

bool r8g8_code(uint32_t code) { return code >= 0x0f && code <= 0x12; }

// The component that memory channel j holds under a component swap.
uint32_t component_of(uint32_t code, uint32_t swap, uint32_t j) {
  if (code == 0x02) return 3; // alpha only
  static constexpr uint8_t order[4][4] = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};
  return order[swap & 3][j];
}

// The bits of memory channel j under a component swap: a channel keeps its
// width wherever the swap puts it (5_5_5_1 reversed holds A1B5G5R5, its one
// alpha bit lowest).
uint32_t field_bits(const hw_format &f, uint32_t swap, uint32_t j) {
  const uint32_t c = component_of(f.code, swap, j);
  return c < f.channels ? f.bits[c] : f.bits[j];
}

float half_to_float(uint32_t h) {
  const uint32_t s = (h >> 15) & 1, e = (h >> 10) & 0x1f, m = h & 0x3ff;
  float v = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(float(m | 0x400), int(e) - 25);
  return s ? -v : v;
}

// Round to nearest even, as the engine's float conversions do.
uint32_t float_to_half(float f) {
  const uint32_t b = std::bit_cast<uint32_t>(f), s = (b >> 16) & 0x8000;
  if (std::isnan(f)) return s | 0x7e00;
  const float a = std::fabs(f);
  if (a >= 65520.0f) return s | 0x7c00;
  if (a < std::ldexp(1.0f, -14)) return s | uint32_t(std::nearbyint(a * std::ldexp(1.0f, 24)));
  int e;
  const float m = std::frexp(a, &e); // a = m * 2^e, m in [0.5, 1)
  uint32_t q = uint32_t(std::nearbyint(m * 2048.0f)); // 11 significant bits
  if (q == 2048) q = 1024, e++;
  return s | uint32_t(e + 14) << 10 | (q & 0x3ff);
}

// The unsigned small floats of R11G11B10: 5 exponent bits and `mant` bits.
float small_float(uint32_t v, uint32_t mant) {
  const uint32_t e = v >> mant, m = v & ((1u << mant) - 1);
  if (e == 31) return m ? NAN : INFINITY;
  return e == 0 ? std::ldexp(float(m), -14 - int(mant)) : std::ldexp(float(m | 1u << mant), int(e) - 15 - int(mant));
}

uint32_t to_small_float(float f, uint32_t mant) {
  if (std::isnan(f)) return 31u << mant | 1;
  if (!(f > 0)) return 0;
  const uint32_t h = float_to_half(f); // same exponent range; drop mantissa bits
  if ((h & 0x7c00) == 0x7c00) return 31u << mant;
  return (h & 0x7fff) >> (10 - mant);
}

float srgb_to_linear(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float x) {
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  return x < 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

struct texel {
  double f[4] = {0, 0, 0, 1};
  int64_t i[4] = {0, 0, 0, 1};
};

using u128 = unsigned __int128;

u128 load_bits(const uint8_t *p, uint32_t bytes) {
  u128 v = 0;
  for (uint32_t b = 0; b < bytes; b++) v |= u128(p[b]) << (8 * b);
  return v;
}

void store_bits(uint8_t *p, uint32_t bytes, u128 v) {
  for (uint32_t b = 0; b < bytes; b++) p[b] = uint8_t(v >> (8 * b));
}

bool integer(const hw_format &f) { return f.k == uint_ || f.k == sint_; }

texel decode(const hw_format &f, uint32_t swap, bool srgb, const uint8_t *p) {
  texel t;
  const u128 v = load_bits(p, f.bytes);
  if (f.k == rgb9e5) {
    const uint32_t w = uint32_t(v), e = w >> 27;
    for (uint32_t c = 0; c < 3; c++) t.f[c] = std::ldexp(double((w >> (9 * c)) & 0x1ff), int(e) - 24);
    return t;
  }
  uint32_t shift = 0;
  for (uint32_t j = 0; j < f.channels; j++) {
    const uint32_t n = field_bits(f, swap, j), c = component_of(f.code, swap, j);
    const uint64_t raw = uint64_t(v >> shift) & (n == 64 ? ~0ull : (1ull << n) - 1);
    shift += n;
    const int64_t sx = n < 64 && (raw >> (n - 1)) & 1 ? int64_t(raw) - (int64_t(1) << n) : int64_t(raw);
    switch (f.k) {
    case unorm: t.f[c] = double(raw) / double((1ull << n) - 1); break;
    case snorm: t.f[c] = std::max(-1.0, double(sx) / double((1ull << (n - 1)) - 1)); break;
    case uint_: t.i[c] = int64_t(raw); break;
    case sint_: t.i[c] = sx; break;
    case float_: t.f[c] = n == 16 ? half_to_float(uint32_t(raw)) : std::bit_cast<float>(uint32_t(raw)); break;
    case r11g11b10: t.f[c] = small_float(uint32_t(raw), n - 5); break;
    case rgb9e5: break;
    }
    if (srgb && c < 3 && f.k == unorm) t.f[c] = srgb_to_linear(float(t.f[c]));
  }
  return t;
}

// False when the format has no encoding here.
bool encode(const hw_format &f, uint32_t swap, bool srgb, const texel &t, uint8_t *p) {
  if (f.k == rgb9e5) return false;
  u128 v = 0;
  uint32_t shift = 0;
  for (uint32_t j = 0; j < f.channels; j++) {
    const uint32_t n = field_bits(f, swap, j), c = component_of(f.code, swap, j);
    const uint64_t mask = n == 64 ? ~0ull : (1ull << n) - 1;
    uint64_t raw = 0;
    double x = t.f[c];
    if (srgb && c < 3 && f.k == unorm) x = linear_to_srgb(float(x));
    switch (f.k) {
    case unorm: {
      const double m = double(mask);
      raw = std::isnan(x) ? 0 : uint64_t(std::floor(std::clamp(x, 0.0, 1.0) * m + 0.5));
      break;
    }
    case snorm: {
      const double m = double((1ull << (n - 1)) - 1);
      raw = uint64_t(int64_t(std::floor(std::clamp(std::isnan(x) ? 0.0 : x, -1.0, 1.0) * m + 0.5))) & mask;
      break;
    }
    case uint_:
    case sint_: raw = uint64_t(t.i[c]) & mask; break;
    case float_: raw = n == 16 ? float_to_half(float(x)) : std::bit_cast<uint32_t>(float(x)); break;
    case r11g11b10: raw = to_small_float(float(x), n - 5); break;
    case rgb9e5: break;
    }
    v |= u128(raw & mask) << shift;
    shift += n;
  }
  store_bits(p, f.bytes, v);
  return true;
}

// Tile mode 2 names a source in tile memory: rows of one bin's width.
constexpr uint32_t tile_linear = 0, tile_gmem = 2, tile_macro = 3;

struct surface {
  const hw_format *f = nullptr;
  uint32_t code = 0, swap = 0, tile = 0, samples = 1;
  bool srgb = false, mutable_ = false;
  uint64_t base = 0, pitch = 0;
  uint32_t width = 0, height = 0; // sources only
  uint32_t cpp = 0;               // bytes of a pixel, all samples
  // Macrotile layout.
  tiling_config tiling;
  bool r8g8 = false;

  // Takes the macrotile terms; false for an element size the layout does
  // not have.
  bool prepare(const tiling_config &cfg) {
    cpp = f->bytes * samples;
    if (cpp > 32) return false;
    if (tile != tile_macro) return true;
    if (cpp != 1 && cpp != 2 && cpp != 4 && cpp != 8 && cpp != 16 && cpp != 32) return false;
    tiling = cfg;
    r8g8 = cpp == 2 && samples == 1 && r8g8_code(code) && !mutable_;
    return true;
  }

  uint64_t offset(uint32_t x, uint32_t y) const {
    if (tile != tile_macro) return uint64_t(y) * pitch + uint64_t(x) * cpp;
    return tiled_offset(x, y, cpp, pitch, tiling, r8g8);
  }

  // A UBWC surface, after prepare(): its flags; false unless it is tiled.
  ubwc_flags flags;
  bool ubwc(uint64_t address, uint32_t pitch_word) {
    return tile == tile_macro &&
           ubwc_from_registers(flags, address, pitch_word, cpp, samples, r8g8_code(code) && !mutable_);
  }
};

struct fault_text {
  std::string &why;
  uint64_t at;
  const char *what;
  bool operator()(const char *item, unsigned long long v) {
    char b[220];
    snprintf(b, sizeof b, "%s at 0x%llx: %s (0x%llx) is not modelled", what, (unsigned long long)at, item, v);
    why = b;
    return false;
  }
};

// Clear words of the engine's internal class, as one texel of the
// destination format.
texel clear_texel(uint32_t cls, const hw_format &f, const uint32_t w[4]) {
  texel t;
  for (uint32_t c = 0; c < 4; c++) {
    switch (cls) {
    case 0:
    case 1:
      t.f[c] = f.k == snorm ? std::max(-1.0, int8_t(w[c]) / 127.0) : (w[c] & 0xff) / 255.0;
      break;
    case 3: t.f[c] = half_to_float(w[c] & 0xffff); break;
    case 4: t.f[c] = std::bit_cast<float>(w[c]); break;
    default: t.i[c] = f.k == sint_ ? int64_t(int32_t(w[c])) : int64_t(w[c]); break;
    }
  }
  return t;
}

} // namespace

bool compute_state::blit_2d(state &s, uint32_t chip_id, const uint32_t *payload, uint32_t count, uint64_t at,
                            std::string &why) {
  fault_text fault{why, at, "2D blit"};
  if (count != 1 || payload[0] != 3) return fault("blit packet other than one scale dword", count ? payload[0] : 0);
  const uint32_t gen = generation_of(chip_id);
  const uint32_t rect = gen == 8 ? 0x8500 : 0x8400;
  const uint32_t src_reg = gen == 6 ? 0xb4c0 : 0xb2c0;
  const uint32_t dst_format_reg = gen == 6 ? 0xacc0 : 0xa9bf;
  const tiling_config cfg = tiling_of_model(gpu);

  const uint32_t cntl = reg(0x8c00);
  if (reg(rect) != cntl) return fault("second blit control differing from the first", reg(rect));
  // A scissored blit writes only inside the window scissor (one bin's).
  uint32_t cx0 = 0, cy0 = 0, cx1 = 0xffff, cy1 = 0xffff;
  if (cntl & 0x00010000) {
    const uint32_t window = gen == 8 ? 0x8507 : 0x840a, tl = reg(window), br = reg(window + 1);
    cx0 = tl & 0xffff, cy0 = tl >> 16, cx1 = br & 0xffff, cy1 = br >> 16;
  }
  auto scissored = [&](uint32_t x, uint32_t y) { return x < cx0 || x > cx1 || y < cy0 || y > cy1; };
  const uint32_t rotation = cntl & 7;
  if (rotation != 0 && rotation != 2 && rotation != 4 && rotation != 5) return fault("rotation by a quarter turn", rotation);
  const bool clear = cntl & 0x80;
  const uint32_t cls = cntl >> 24, F = (cntl >> 8) & 0xff;
  const uint32_t dst_fmt = reg(dst_format_reg);
  if (((dst_fmt >> 3) & 0xff) != (F == 0x37 ? 0x62 : F))
    return fault("destination-format register disagreeing with the blit control", dst_fmt);

  // Which bytes of each destination pixel are written.
  const uint32_t aspect = reg(0x8c01);
  uint32_t byte_mask = ~0u;
  if (aspect == 0x08000041)
    byte_mask = 0x7;
  else if (aspect == 0x00084001)
    byte_mask = 0x8;
  else if (aspect)
    return fault("one-aspect write mask", aspect);

  surface dst;
  const uint32_t dinfo = reg(0x8c17);
  if (dinfo & ~0x23fffu) return fault("destination surface info bits", dinfo);
  dst.code = dinfo & 0xff;
  dst.f = format_of(dst.code);
  if (!dst.f) return fault("destination colour format", dst.code);
  if (dst.code != F) return fault("destination format other than the blit's", dinfo);
  dst.tile = (dinfo >> 8) & 3, dst.swap = (dinfo >> 10) & 3, dst.srgb = dinfo & 0x2000, dst.mutable_ = dinfo & 0x20000;
  if (dst.tile != tile_linear && dst.tile != tile_macro) return fault("destination tile mode", dst.tile);
  dst.base = reg(0x8c18) | (uint64_t)reg(0x8c19) << 32;
  dst.pitch = uint64_t(reg(0x8c1a)) * 64;
  if (dst.base & 63) return fault("destination base not 64-byte aligned", dst.base);
  if (!dst.prepare(cfg)) return fault("destination pixel size", dst.cpp);
  // Bit 19 copies a packed depth/stencil destination in its UBWC form.
  if ((cntl & 0x00080000) && (!(dinfo & 0x1000) || dst.code != 0x91))
    return fault("packed depth/stencil UBWC copy into a destination other than a UBWC 0x91 one", dinfo);
  object_memory mem(s);
  if ((dinfo & 0x1000) && !dst.ubwc(reg(0x8c20) | uint64_t(reg(0x8c21)) << 32, reg(0x8c22)))
    return fault("UBWC-compressed destination that is not tiled", dinfo);

  const uint32_t d0 = reg(rect + 5), d1 = reg(rect + 6);
  const uint32_t x0 = d0 & 0xffff, y0 = d0 >> 16, x1 = d1 & 0xffff, y1 = d1 >> 16;
  if (x1 < x0 || y1 < y0) return fault("empty destination rectangle", d1);
  const uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;

  auto write_pixel = [&](uint32_t x, uint32_t y, const uint8_t *px) {
    uint8_t buf[32];
    const uint64_t a = dst.base + dst.offset(x, y);
    if (byte_mask != ~0u) {
      if (!gpu_access(s, a, buf, dst.cpp, false, why)) return false;
      for (uint32_t b = 0; b < dst.cpp; b++)
        if (byte_mask & (1u << b)) buf[b] = px[b];
      px = buf;
    }
    return gpu_access(s, a, const_cast<uint8_t *>(px), dst.cpp, true, why) && ubwc_mark(mem, dst.flags, x, y, 0, why);
  };

  if (clear) {
    uint32_t words[4];
    for (uint32_t i = 0; i < 4; i++) words[i] = reg(0x8c2c + i);
    uint8_t px[32];
    if (dst.f->k == rgb9e5) {
      if (cls != 3) return fault("shared-exponent clear outside its class", cls);
      memcpy(px, words, 4);
    } else if (cls == 2 || cls > 7) {
      return fault("internal format class", cls);
    } else if ((cls >= 5) != integer(*dst.f)) {
      return fault("clear class of the other number kind than the format", cls);
    } else {
      // Class 1 takes values already sRGB-encoded.
      encode(*dst.f, dst.swap, dst.srgb && cls != 1, clear_texel(cls, *dst.f, words), px);
    }
    for (uint32_t y = y0; y <= y1; y++)
      for (uint32_t x = x0; x <= x1; x++)
        if (!scissored(x, y) && !write_pixel(x, y, px)) return false;
    return true;
  }

  surface src;
  const uint32_t sinfo = reg(src_reg);
  if (sinfo & ~0x2055ffffu) return fault("source surface info bits", sinfo);
  src.code = sinfo & 0xff;
  src.f = format_of(src.code);
  if (!src.f) return fault("source format", src.code);
  src.tile = (sinfo >> 8) & 3, src.swap = (sinfo >> 10) & 3, src.srgb = sinfo & 0x2000;
  src.samples = 1u << ((sinfo >> 14) & 3), src.mutable_ = sinfo & 0x20000000;
  if (src.tile != tile_linear && src.tile != tile_macro && src.tile != tile_gmem)
    return fault("source tile mode", src.tile);
  const bool linear_filter = sinfo & 0x10000, average = sinfo & 0x40000;
  const uint32_t size = reg(src_reg + 1);
  src.width = size & 0x7fff, src.height = (size >> 15) & 0x7fff;
  src.base = reg(src_reg + 2) | (uint64_t)reg(src_reg + 3) << 32;
  const uint32_t pitch_word = reg(src_reg + 4);
  if (gen == 6 && (pitch_word & 0x1ff)) return fault("source pitch word with its low 9 bits set", pitch_word);
  src.pitch = pitch_word >> 3;
  if (!src.prepare(cfg)) return fault("source pixel size", src.cpp);
  const uint32_t src_flags = gen == 6 ? 0xb4ca : 0xb2ca;
  if ((sinfo & 0x1000) && !src.ubwc(reg(src_flags) | uint64_t(reg(src_flags + 1)) << 32, reg(src_flags + 2)))
    return fault("UBWC-compressed source that is not tiled", sinfo);
  // A source in tile memory is one bin of the framebuffer at the window
  // offset, its channels unswapped unless its tiles are mutable (held as
  // memory holds them); A8XX addresses it by its offset.
  uint32_t bin_x = 0, bin_y = 0;
  if (src.tile == tile_gmem) {
    if (gen == 8) src.base += gmem_base;
    if (!in_gmem(s, src.base)) return fault("tile-memory source outside tile memory", src.base);
    const uint32_t offset = reg(gen == 6 ? 0xb4d1 : 0xb2d1);
    bin_x = offset & 0xffff, bin_y = offset >> 16;
    if (!src.mutable_) src.swap = 0;
  }

  // The further control: bit 31 takes the source as it stands, at a texel
  // offset on A7XX and at its exact address on A8XX.
  uint32_t src_x_offset = 0;
  bool exact_base = false;
  if (gen >= 7) {
    const uint32_t more = reg(0xb2d2);
    if (more & ~(gen == 7 ? 0xbfff0000u : 0xa0000000u)) return fault("further 2D control", more);
    if (!(more & 0x20000000)) return fault("further 2D control without bit 29", more);
    if (more & 0x80000000) {
      if (gen == 7)
        src_x_offset = (more >> 16) & 0x1fff;
      else
        exact_base = true;
    }
  }
  if ((src.base & 63) && !exact_base) return fault("source base not 64-byte aligned", src.base);
  if (exact_base && (src.base % src.f->bytes)) return fault("source base not aligned to its pixel", src.base);
  // The texel offset starts the surface inside its first 64 bytes.
  if (src_x_offset && src.tile != tile_linear) return fault("texel offset into a tiled source", src_x_offset);
  src.base += uint64_t(src_x_offset) * src.cpp;

  const uint32_t left = reg(rect + 1), right = reg(rect + 2), top = reg(rect + 3), bottom = reg(rect + 4);
  if (right + 256 <= left || bottom + 256 <= top) return fault("empty source rectangle", right);
  const double sw = double(right - left + 256) / 256.0, sh = double(bottom - top + 256) / 256.0;
  const double sx0 = left / 256.0, sy0 = top / 256.0;
  // A scaled bin's store reads its whole bin from tile memory, also where
  // the bin passes the framebuffer the source surface ends at; the reads
  // clamp to the surface and the window scissor drops what they give.
  if (src.tile != tile_gmem && (sx0 + sw > src.width || sy0 + sh > src.height))
    return fault("source rectangle outside the source surface", uint64_t(src.width) | uint64_t(src.height) << 32);
  const bool scaled = sw != w || sh != h || (left & 0xff) || (top & 0xff);
  const bool same = same_layout(src.code) == same_layout(dst.code) && src.swap == dst.swap && src.srgb == dst.srgb;
  const bool raw = same && src.samples == 1 && !(scaled && linear_filter && !integer(*src.f));
  if (integer(*src.f) != integer(*dst.f)) return fault("conversion between integer and other formats", sinfo);
  if (!raw && src.f->k == rgb9e5 && dst.f->k == rgb9e5 && !scaled) {
    // Resolves of the shared-exponent format are not converted.
    return fault("multisampled shared-exponent source", sinfo);
  }
  if (!raw && dst.f->k == rgb9e5) return fault("conversion into the shared-exponent format", dinfo);

  auto read = [&](uint32_t x, uint32_t y, uint8_t *px) {
    x = std::min(x, src.width - 1), y = std::min(y, src.height - 1);
    if (x < bin_x || y < bin_y) return fault("tile-memory source read left of or above its bin", x | uint64_t(y) << 32);
    if (!ubwc_check(mem, src.flags, x - bin_x, y - bin_y, 0, why)) return why = "2D blit source: " + why, false;
    return gpu_access(s, src.base + src.offset(x - bin_x, y - bin_y), px, src.cpp, false, why);
  };
  // One source texel, its samples averaged (integer formats and the
  // unfiltered resolves take sample 0).
  auto fetch = [&](uint32_t x, uint32_t y, texel &t) {
    uint8_t px[32];
    if (!read(x, y, px)) return false;
    t = decode(*src.f, src.swap, src.srgb, px);
    if (src.samples > 1 && average && !integer(*src.f)) {
      for (uint32_t k = 1; k < src.samples; k++) {
        texel u = decode(*src.f, src.swap, src.srgb, px + k * src.f->bytes);
        for (uint32_t c = 0; c < 4; c++) t.f[c] += u.f[c];
      }
      for (uint32_t c = 0; c < 4; c++) t.f[c] /= src.samples;
    }
    return true;
  };

  for (uint32_t j = 0; j < h; j++) {
    const uint32_t jj = rotation == 5 || rotation == 2 ? h - 1 - j : j;
    const double v = sy0 + (jj + 0.5) * sh / h;
    for (uint32_t i = 0; i < w; i++) {
      if (scissored(x0 + i, y0 + j)) continue;
      const uint32_t ii = rotation == 4 || rotation == 2 ? w - 1 - i : i;
      const double u = sx0 + (ii + 0.5) * sw / w;
      uint8_t out[32];
      if (raw) {
        if (!read(uint32_t(u), uint32_t(v), out)) return false;
      } else {
        texel t;
        if (linear_filter && scaled && !integer(*src.f)) {
          const double fx = std::max(u - 0.5, 0.0), fy = std::max(v - 0.5, 0.0);
          const uint32_t xa = uint32_t(fx), ya = uint32_t(fy);
          const double wx = fx - xa, wy = fy - ya;
          texel q[4];
          if (!fetch(xa, ya, q[0]) || !fetch(xa + 1, ya, q[1]) || !fetch(xa, ya + 1, q[2]) ||
              !fetch(xa + 1, ya + 1, q[3]))
            return false;
          for (uint32_t c = 0; c < 4; c++)
            t.f[c] = (q[0].f[c] * (1 - wx) + q[1].f[c] * wx) * (1 - wy) + (q[2].f[c] * (1 - wx) + q[3].f[c] * wx) * wy;
        } else if (!fetch(uint32_t(u), uint32_t(v), t)) {
          return false;
        }
        encode(*dst.f, dst.swap, dst.srgb, t, out);
      }
      if (!write_pixel(x0 + i, y0 + j, out)) return false;
    }
  }
  return true;
}

bool compute_state::event_blit(state &s, uint32_t chip_id, uint64_t at, std::string &why) {
  fault_text fault{why, at, "event blit"};
  const uint32_t gen = generation_of(chip_id);
  const uint32_t info = reg(0x88e3);
  // Only A7XX and later clear memory with the event outside tile
  // rendering; tile-memory loads, stores and clears are recorded only.
  if (gen < 7 || reg(0x88e4) != 0 || (info & 3) != 2) return true;
  const uint32_t fw = reg(0x88d7);
  if (fw & ~0x17fffu) return fault("destination format word bits", fw);
  surface dst;
  dst.tile = fw & 3, dst.samples = 1u << ((fw >> 3) & 3), dst.swap = (fw >> 5) & 3, dst.code = (fw >> 7) & 0xff;
  dst.mutable_ = fw & 0x10000;
  const bool z24 = dst.code == 0xa0;
  dst.f = format_of(z24 ? 0x30 : dst.code);
  if (!dst.f) return fault("destination colour format", dst.code);
  if (dst.tile != tile_linear && dst.tile != tile_macro) return fault("destination tile mode", dst.tile);
  dst.base = reg(0x88d8) | (uint64_t)reg(0x88d9) << 32;
  dst.pitch = uint64_t(reg(0x88da)) * 64;
  if (dst.base & 63) return fault("destination base not 64-byte aligned", dst.base);
  if (!dst.prepare(tiling_of_model(gpu))) return fault("destination pixel size", dst.cpp);
  if ((fw & 4) && !dst.ubwc(reg(0x88dc) | uint64_t(reg(0x88dd)) << 32, reg(0x88de)))
    return fault("UBWC-compressed destination that is not tiled", fw);
  object_memory mem(s);

  const uint32_t mask = (info >> 4) & 0xf;
  uint32_t byte_mask = (1u << dst.f->bytes) - 1;
  if (z24)
    byte_mask = (mask & 1 ? 0x7 : 0) | (mask & 2 ? 0x8 : 0);
  else if (mask != 0xf)
    return fault("component mask of a colour clear", mask);

  // The packed value holds the channels in the unswapped order.
  uint8_t packed[16], px[32];
  for (uint32_t i = 0; i < 4; i++) {
    const uint32_t v = reg(0x88df + i);
    memcpy(packed + 4 * i, &v, 4);
  }
  if (dst.swap && dst.f->k != rgb9e5 && dst.f->k != r11g11b10) {
    const u128 v = load_bits(packed, dst.f->bytes);
    u128 out = 0;
    uint32_t shift = 0, shifts[4] = {};
    for (uint32_t j = 0; j < dst.f->channels; j++) shifts[j] = shift, shift += dst.f->bits[j];
    shift = 0;
    for (uint32_t j = 0; j < dst.f->channels; j++) {
      const uint32_t c = component_of(dst.code, dst.swap, j);
      if (c >= dst.f->channels) return fault("component swap of a format with fewer channels", dst.swap);
      const uint32_t n = dst.f->bits[c];
      out |= ((v >> shifts[c]) & ((u128(1) << n) - 1)) << shift;
      shift += n;
    }
    store_bits(packed, dst.f->bytes, out);
  }
  for (uint32_t k = 0; k < dst.samples; k++) memcpy(px + k * dst.f->bytes, packed, dst.f->bytes);

  const uint32_t tl = reg(0x88d1), br = reg(0x88d2);
  const uint32_t x0 = tl & 0xffff, y0 = tl >> 16, x1 = br & 0xffff, y1 = br >> 16;
  if (x1 < x0 || y1 < y0) return true;
  uint8_t buf[32];
  for (uint32_t y = y0; y <= y1; y++)
    for (uint32_t x = x0; x <= x1; x++) {
      const uint64_t a = dst.base + dst.offset(x, y);
      if (!gpu_access(s, a, buf, dst.cpp, false, why)) return false;
      for (uint32_t k = 0; k < dst.samples; k++)
        for (uint32_t b = 0; b < dst.f->bytes; b++)
          if (byte_mask & (1u << b)) buf[k * dst.f->bytes + b] = px[k * dst.f->bytes + b];
      if (!gpu_access(s, a, buf, dst.cpp, true, why) || !ubwc_mark(mem, dst.flags, x, y, 0, why)) return false;
    }
  return true;
}

} // namespace ksim
