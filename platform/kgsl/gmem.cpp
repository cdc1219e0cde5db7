// Tile memory and the blit event in tile rendering. A bin's part of an
// attachment lies in tile memory row by row from the blit's tile-memory
// offset, one bin width of pixels per row and every sample of a pixel side
// by side, in the bytes memory holds for the attachment's format (component
// swap included), so that loads and stores move pixels unchanged.
#include "gmem.h"

#include "texture.h"
#include "ubwc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

constexpr uint32_t blit_scissor_tl = 0x88d1, blit_scissor_br = 0x88d2, bin_size = 0x88d3, window_offset = 0x88d4,
                   blit_samples = 0x88d5, blit_gmem_offset = 0x88d6, blit_format = 0x88d7, blit_base = 0x88d8,
                   blit_pitch = 0x88da, blit_flags = 0x88dc, blit_clear_value = 0x88df, blit_info = 0x88e3,
                   tile_rendering = 0x88e4;

enum blit_kind : uint32_t { kind_store = 0, kind_store_clear = 1, kind_clear = 2, kind_load = 3 };

constexpr uint32_t info_int_or_ds = 1u << 2, info_fields = 0xf0ffu;
constexpr uint32_t format_fields = 0x17fffu, format_ubwc = 1u << 2;
constexpr uint32_t gmem_tile_linear = 0, gmem_tile_macro = 3;
constexpr uint32_t code_z24s8 = 0xa0;

struct gmem_fault_text {
  std::string &why;
  uint64_t at;
  bool operator()(const char *item, unsigned long long v) {
    char b[220];
    snprintf(b, sizeof b, "event blit in tile memory at 0x%llx: %s (0x%llx) is not modelled", (unsigned long long)at,
             item, v);
    why = b;
    return false;
  }
};

bool two_channel_8bit(uint32_t code) { return code >= 0x0f && code <= 0x12; }

// The attachment's side in memory, as the blit's format word describes it.
struct mem_surface {
  const texel_format *f = nullptr;
  uint32_t code = 0, tile = 0, samples = 1, swap = 0;
  bool mutable_ = false;
  uint64_t base = 0, pitch = 0;
  uint32_t cpp = 0; // bytes of a pixel, all samples
  bool r8g8 = false; // tiled two-channel 8-bit: the banks of 1-byte elements
  tiling_config cfg;
  ubwc_flags flags; // a UBWC attachment's

  uint64_t address(uint32_t x, uint32_t y) const {
    if (tile == gmem_tile_linear) return base + uint64_t(y) * pitch + uint64_t(x) * cpp;
    return base + tiled_offset(x, y, cpp, uint32_t(pitch), cfg, r8g8);
  }
};

bool parse_surface(const compute_state &c, mem_surface &m, gmem_fault_text &fault) {
  const uint32_t fw = c.reg(blit_format);
  if (fw & ~format_fields) return fault("destination format word bits", fw);
  m.tile = fw & 3, m.samples = 1u << ((fw >> 3) & 3), m.swap = (fw >> 5) & 3, m.code = (fw >> 7) & 0xff;
  m.mutable_ = fw & 0x10000;
  // 55 is the render-target form of the 10/10/10/2 unorm layout.
  m.f = texel_format_of(m.code == 55 ? 54 : m.code);
  if (!m.f || m.f->bytes == 3 || m.f->bytes == 6 || m.f->bytes == 12)
    return fault("destination format", m.code);
  if (m.tile != gmem_tile_linear && m.tile != gmem_tile_macro) return fault("destination tile mode", m.tile);
  m.base = c.reg(blit_base) | uint64_t(c.reg(blit_base + 1)) << 32;
  m.pitch = uint64_t(c.reg(blit_pitch)) * 64;
  m.cpp = m.f->bytes * m.samples;
  m.cfg = tiling_of_model(c.gpu);
  if (m.tile == gmem_tile_macro) {
    if (m.cpp > 32) return fault("tiled destination pixel size", m.cpp);
    m.r8g8 = two_channel_8bit(m.code) && m.samples == 1 && !m.mutable_;
  }
  if ((fw & format_ubwc) &&
      (m.tile != gmem_tile_macro ||
       !ubwc_from_registers(m.flags, c.reg(blit_flags) | uint64_t(c.reg(blit_flags + 1)) << 32,
                            c.reg(blit_flags + 2), m.cpp, m.samples, two_channel_8bit(m.code) && !m.mutable_)))
    return fault("UBWC-compressed destination that is not tiled", fw);
  return true;
}

bool bin_of(const compute_state &c, uint32_t gen, bin_window &b, gmem_fault_text &fault) {
  std::string why;
  if (!bin_of(c.regs, gen, window_offset, b, why)) return fault(why.c_str(), c.reg(bin_size));
  return true;
}

// Tile memory holds a pixel's channels in the format's own order; memory
// holds them under the format word's component swap, which loads undo and
// stores apply. Surfaces whose views may take other formats (mutable
// tiles) are held in tile memory as memory holds them, swap included, so
// that reads of tile memory through any view see the bytes memory would.
bool permute_pixel(const mem_surface &m, bool to_memory, const uint8_t *in, uint8_t *out, gmem_fault_text &fault) {
  const texel_format &f = *m.f;
  if (!m.swap || f.channels == 1) {
    memcpy(out, in, f.bytes);
    return true;
  }
  if (f.kind == texel_kind::shared_exp || f.kind == texel_kind::ufloat11_10)
    return fault("component swap of a packed-float format", m.swap);
  // Memory channel j holds channel order[swap][j] of the format.
  static constexpr uint8_t order[4][4] = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};
  unsigned __int128 v = 0, r = 0;
  for (uint32_t b = 0; b < f.bytes; b++) v |= (unsigned __int128)in[b] << (8 * b);
  // A channel keeps its width wherever the swap puts it.
  uint32_t shifts[4] = {}, shift = 0;
  for (uint32_t j = 0; j < f.channels; j++) shifts[j] = shift, shift += f.bits[j];
  shift = 0;
  for (uint32_t j = 0; j < f.channels; j++) {
    const uint32_t k = order[m.swap][j];
    if (k >= f.channels) return fault("component swap of the format", m.swap);
    const unsigned __int128 mask = ((unsigned __int128)1 << f.bits[k]) - 1;
    const uint32_t from = to_memory ? shifts[k] : shift, to = to_memory ? shift : shifts[k];
    r |= ((v >> from) & mask) << to;
    shift += f.bits[k];
  }
  for (uint32_t b = 0; b < f.bytes; b++) out[b] = uint8_t(r >> (8 * b));
  return true;
}

bool swap_pixel(const mem_surface &m, bool to_memory, const uint8_t *in, uint8_t *out, gmem_fault_text &fault) {
  if (m.mutable_) {
    memcpy(out, in, m.f->bytes);
    return true;
  }
  return permute_pixel(m, to_memory, in, out, fault);
}

// Moves a pixel of every sample between tile memory and memory.
bool swap_samples(const mem_surface &m, uint32_t samples, bool to_memory, const uint8_t *in, uint8_t *out,
                  gmem_fault_text &fault) {
  for (uint32_t k = 0; k < samples; k++)
    if (!swap_pixel(m, to_memory, in + k * m.f->bytes, out + k * m.f->bytes, fault)) return false;
  return true;
}

// Which bits of a pixel a clear writes, byte by byte: the component mask
// names the format's channels (for Z24S8, depth and stencil), packed ones
// inside their bytes too.
bool clear_bits(const mem_surface &m, uint32_t mask, uint8_t bits[16], gmem_fault_text &fault) {
  memset(bits, 0, 16);
  if (m.code == code_z24s8) {
    if (mask & 1) bits[0] = bits[1] = bits[2] = 0xff;
    if (mask & 2) bits[3] = 0xff;
    return true;
  }
  const texel_format &f = *m.f;
  if (f.kind == texel_kind::shared_exp && (mask & 7) && (mask & 7) != 7)
    return fault("component mask of a format with a shared exponent", mask);
  for (uint32_t c = 0, at = 0; c < f.channels; at += f.bits[c++]) {
    const bool whole = f.kind == texel_kind::shared_exp && (mask & 7) == 7;
    if (!(mask & (1u << c)) && !whole) continue;
    const uint32_t end = whole && c + 1 == f.channels ? 8u * f.bytes : at + f.bits[c];
    for (uint32_t b = at; b < end; b++) bits[b / 8] |= uint8_t(1u << (b % 8));
  }
  bool all = true;
  for (uint32_t b = 0; b < f.bytes; b++) all &= bits[b] == 0xff;
  if (mask >> f.channels && f.channels < 4 && !all)
    return fault("component mask naming channels the format lacks", mask);
  return true;
}

// One single-sampled pixel from a multisampled one, as the resolve engine
// makes it: the samples' average; integer, depth and stencil formats keep
// sample 0.
bool resolve_pixel(const texel_format &f, uint32_t samples, bool sample0, const uint8_t *in, uint8_t *out,
                   gmem_fault_text &fault) {
  if (sample0 || f.kind == texel_kind::uint || f.kind == texel_kind::sint) {
    memcpy(out, in, f.bytes);
    return true;
  }
  if (f.kind == texel_kind::shared_exp || f.kind == texel_kind::depth24) return fault("resolve of format", f.code);
  texel_value sum;
  for (uint32_t c = 0; c < 4; c++) sum.f[c] = 0;
  for (uint32_t k = 0; k < samples; k++) {
    texel_value t;
    decode_texel(f, 0, false, in + k * f.bytes, t); // channels in memory order
    for (uint32_t c = 0; c < 4; c++) sum.f[c] += t.f[c];
  }
  for (uint32_t c = 0; c < 4; c++) sum.f[c] /= float(samples);
  encode_texel(f, 0, false, sum, out);
  return true;
}

bool gmem_blit(compute_state &c, state &s, uint32_t chip_id, uint64_t at, std::string &why) {
  gmem_fault_text fault{why, at};
  const uint32_t gen = generation_of(chip_id);
  const uint32_t info = c.reg(blit_info), kind = info & 3, mask = (info >> 4) & 0xf;
  if (info & ~info_fields) return fault("blit-info bits", info);
  const uint32_t sreg = c.reg(blit_samples);
  if (sreg & ~0x18u) return fault("sample-count register bits", sreg);
  const uint32_t gmem_samples = 1u << ((sreg >> 3) & 3);

  mem_surface m;
  if (!parse_surface(c, m, fault)) return false;
  bin_window bin;
  if (!bin_of(c, gen, bin, fault)) return false;
  const bool memory = kind != kind_clear;
  if (memory && (m.base & 63)) return fault("destination base not 64-byte aligned", m.base);

  // The blit covers the part of its scissor inside the bin.
  const uint32_t tl = c.reg(blit_scissor_tl), br = c.reg(blit_scissor_br);
  const uint32_t x0 = std::max(tl & 0xffff, bin.x), y0 = std::max(tl >> 16, bin.y);
  const uint32_t x1 = std::min(br & 0xffff, bin.x + bin.width - 1), y1 = std::min(br >> 16, bin.y + bin.height - 1);
  if (x1 < x0 || y1 < y0) return true;

  const uint32_t gcpp = m.f->bytes * gmem_samples;
  const uint64_t goff = c.reg(blit_gmem_offset), gpitch = uint64_t(bin.width) * gcpp;
  auto gmem_at = [&](uint32_t x, uint32_t y) { return goff + uint64_t(y - bin.y) * gpitch + uint64_t(x - bin.x) * gcpp; };

  uint8_t in[16 * 8], out[16 * 8]; // a pixel of up to eight 16-byte samples
  object_memory mem(s);
  if (kind == kind_load || kind == kind_store || kind == kind_store_clear) {
    const bool resolve = kind != kind_load && m.samples == 1 && gmem_samples > 1;
    if (m.samples != gmem_samples && !resolve)
      return fault(kind == kind_load ? "load between sample counts" : "store between sample counts",
                   uint64_t(gmem_samples) << 32 | m.samples);
    for (uint32_t y = y0; y <= y1; y++)
      for (uint32_t x = x0; x <= x1; x++) {
        if (kind == kind_load) {
          if (!ubwc_check(mem, m.flags, x, y, 0, why)) return why = "event blit load: " + why, false;
          if (!gpu_access(s, m.address(x, y), in, m.cpp, false, why) ||
              !swap_samples(m, m.samples, false, in, out, fault) || !gmem_access(s, gmem_at(x, y), out, gcpp, true, why))
            return false;
          continue;
        }
        if (!gmem_access(s, gmem_at(x, y), in, gcpp, false, why)) return false;
        if (resolve) {
          if (!resolve_pixel(*m.f, gmem_samples, info & info_int_or_ds, in, out, fault)) return false;
          memcpy(in, out, m.f->bytes);
        }
        if (!swap_samples(m, m.samples, true, in, out, fault) ||
            !gpu_access(s, m.address(x, y), out, m.cpp, true, why) || !ubwc_mark(mem, m.flags, x, y, 0, why))
          return false;
      }
    if (kind != kind_store_clear) return true;
  }

  // The packed clear value holds the channels in the format's own order.
  uint8_t px[16];
  for (uint32_t i = 0; i < 4; i++) {
    const uint32_t v = c.reg(blit_clear_value + i);
    memcpy(px + 4 * i, &v, 4);
  }
  uint8_t bits[16];
  if (!clear_bits(m, mask, bits, fault)) return false;
  if (m.mutable_) {
    uint8_t v[16], b[16];
    if (!permute_pixel(m, true, px, v, fault) || !permute_pixel(m, true, bits, b, fault)) return false;
    memcpy(px, v, m.f->bytes);
    memcpy(bits, b, m.f->bytes);
  }
  for (uint32_t y = y0; y <= y1; y++)
    for (uint32_t x = x0; x <= x1; x++) {
      if (!gmem_access(s, gmem_at(x, y), in, gcpp, false, why)) return false;
      for (uint32_t k = 0; k < gmem_samples; k++)
        for (uint32_t b = 0; b < m.f->bytes; b++) {
          uint8_t &d = in[k * m.f->bytes + b];
          d = uint8_t((d & ~bits[b]) | (px[b] & bits[b]));
        }
      if (!gmem_access(s, gmem_at(x, y), in, gcpp, true, why)) return false;
    }
  return true;
}

} // namespace

bool bin_of(const std::map<uint32_t, uint32_t> &regs, uint32_t gen, uint32_t offset_reg, bin_window &b,
            std::string &why) {
  const auto reg = [&](uint32_t r) {
    auto it = regs.find(r);
    return it == regs.end() ? 0u : it->second;
  };
  if (!regs.count(bin_size)) return why = "tile memory before any bin size", false;
  const uint32_t v = reg(bin_size);
  if (gen == 8)
    b.width = (v & 0xffff) * 32, b.height = (v >> 16) * 16;
  else
    b.width = (v & 0xff) * 32, b.height = ((v >> 8) & 0xff) * 16;
  if (gen != 8 && (v >> 16)) return why = "bin-size bits above the size", false;
  if (!b.width || !b.height) return why = "tile memory with an empty bin", false;
  const uint32_t o = reg(offset_reg);
  b.x = o & 0xffff, b.y = o >> 16;
  return true;
}

bool in_gmem(const state &s, uint64_t address) {
  return s.gmem && address >= gmem_base && address - gmem_base < s.gmem->size();
}

bool gmem_access(state &s, uint64_t offset, void *buf, uint64_t bytes, bool write, std::string &why) {
  if (!s.gmem || offset > s.gmem->size() || bytes > s.gmem->size() - offset) {
    char b[160];
    snprintf(b, sizeof b, "tile-memory %s of %llu bytes at offset 0x%llx past its 0x%llx bytes", write ? "write" : "read",
             (unsigned long long)bytes, (unsigned long long)offset,
             (unsigned long long)(s.gmem ? s.gmem->size() : 0));
    why = b;
    return false;
  }
  if (write)
    memcpy(s.gmem->data() + offset, buf, bytes);
  else
    memcpy(buf, s.gmem->data() + offset, bytes);
  return true;
}

bool run_event_blit(compute_state &c, state &s, uint32_t chip_id, uint64_t at, std::string &why) {
  if (generation_of(chip_id) == 6 || c.reg(tile_rendering) != 0) return gmem_blit(c, s, chip_id, at, why);
  const uint32_t kind = c.reg(blit_info) & 3;
  if (kind != kind_clear) {
    char b[160];
    snprintf(b, sizeof b, "event blit at 0x%llx: %s outside tile rendering is not modelled", (unsigned long long)at,
             kind == kind_load ? "a load" : "a store");
    why = b;
    return false;
  }
  return c.event_blit(s, chip_id, at, why);
}

} // namespace ksim
