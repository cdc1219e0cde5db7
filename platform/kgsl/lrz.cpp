// LRZ: the coarse depth test and write of draws, and the clear event
// (layout and rules in lrz.h).
#include "lrz.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ksim {

namespace {

struct lrz_regs {
  uint32_t cntl, track, view, base, pitch, fc, clear_depth, slice, size, bin;
  uint32_t bin_write_off, bin_last, bin_feedback_shift;
};

lrz_regs lrz_regs_of(uint32_t gen) {
  if (gen == 8)
    return {.cntl = 0x8212, .track = 0x810b, .view = 0x810a, .base = 0x8104, .pitch = 0x8108, .fc = 0x8106,
            .clear_depth = 0x810d, .slice = 0x8110, .size = 0x8101, .bin = 0x8231, .bin_write_off = 1u << 31,
            .bin_last = 1u << 15, .bin_feedback_shift = 28};
  return {.cntl = 0x8100, .track = 0x810b, .view = 0x810a, .base = 0x8103, .pitch = 0x8105, .fc = 0x8106,
          .clear_depth = 0x8111, .slice = 0, .size = gen == 7 ? 0x8007u : 0u, .bin = 0x80a1,
          .bin_write_off = 1u << 21, .bin_last = 1u << 27, .bin_feedback_shift = 24};
}

constexpr uint32_t test_enable_reg = 0x8898, rb_depth_plane_cntl = 0x8870, invalid_view = 0xf7ff07ffu;
// Control-register fields.
constexpr uint32_t cntl_enable = 1, cntl_write = 2, cntl_greater = 4, cntl_fast_clear_a6 = 8, cntl_depth_write = 0x10,
                   cntl_dir_write = 0x100, cntl_tracking_a6 = 0x200;
// Status words.
constexpr uint32_t status_unusable = 0, status_unknown = 3;

uint32_t status_offset(uint32_t gen) { return gen == 6 ? 0x200 : gen == 7 ? 0x800 : 0x2000; }
// Bitmap bytes the generation's fast clear reaches.
uint32_t bitmap_reach(uint32_t gen) { return gen == 6 ? 512 : gen == 7 ? 1024 : 2048; }
constexpr uint64_t clear_depth_offset[2] = {0x838, 0x878};

uint64_t reg64(const compute_state &cs, uint32_t r) { return cs.reg(r) | uint64_t(cs.reg(r + 1)) << 32; }

// The test-only hooks that break the LRZ on purpose, so that a test shows
// it catches the fault: "direction" reads the compare direction inverted,
// as a driver that programs the wrong one would (the LRZ then culls what
// the depth test passes); "layer" gives every primitive the depth view's
// first layer, as if the layers shared one buffer; "feedback" reads a
// feedback mask that is not 0 as naming every depth-test mode, as a driver
// that asks the late mode's writes too would (a shader that moves depth
// back then leaves bounds nearer than its depths).
bool broken(const char *what) {
  static const char *const v = getenv("OMBREL_KGSL_LRZ_BREAK");
  return v && strcmp(v, what) == 0;
}

bool rw(state &s, uint64_t address, void *buf, uint64_t bytes, bool write, std::string &why) {
  if (gpu_access(s, address, buf, bytes, write, why)) return true;
  why = "LRZ: " + why;
  return false;
}

// Bitmap bytes of one layer.
uint32_t fc_layer_bytes(uint32_t layer_size) { return (layer_size / 128 + 511) / 512 * 64; }

double clamp01(double z) { return z < 0 ? 0 : z > 1 ? 1 : z; }

// A depth as a 16-bit bound: rounded up for an upper bound (LESS), down
// for a lower one.
uint16_t bound_of(double z, bool greater) {
  const double q = clamp01(z) * 65535.0;
  return uint16_t(greater ? std::floor(q) : std::ceil(q));
}

// Whether the test culls a sample of depth z against bound v: the depth
// quantised towards the bound lies a whole step beyond it.
bool culled(double z, uint16_t v, bool greater) {
  if (std::isnan(z)) return false;
  const double q = clamp01(z) * 65535.0;
  return greater ? std::ceil(q) < double(v) : std::floor(q) > double(v);
}

struct fast_clear_regs {
  bool tracking, fast;
};

fast_clear_regs fast_clear_of(const compute_state &cs, const lrz_regs &r, uint32_t gen, uint32_t cntl) {
  if (gen == 6) return {bool(cntl & cntl_tracking_a6), bool(cntl & cntl_fast_clear_a6)};
  const uint32_t t = cs.reg(r.track);
  return {bool(t & 1), bool(t & 2)};
}

// The element a pixel's samples of a primitive's layer fall in, as the
// buffer's layer << 32 | the element within it; null, or what lies outside.
const char *element_of(const lrz_draw &d, uint32_t x, uint32_t y, uint32_t layer, uint64_t &e) {
  const uint32_t bx = x / d.block_w, by = y / d.block_h;
  if (bx >= d.pitch || by >= d.plane_rows) return "the pixel lies outside the buffer's values";
  if (broken("layer")) layer = 0;
  if (d.layers && layer >= d.layers) return "the layer lies past the depth view's";
  const uint64_t l = uint64_t(d.base_layer) + layer;
  if (d.buffer_size && (l + 1) * d.layer_size > d.buffer_size) return "the layer lies past the buffer's size";
  e = l << 32 | (by * d.pitch + bx);
  return nullptr;
}

uint64_t address_of(const lrz_draw &d, uint64_t e) {
  return d.base + (e >> 32) * d.layer_size + 2 * (e & 0xffffffffu);
}

// Whether the bitmap marks the element's 128 bytes cleared; the bitmap
// byte's address in `at`.
bool is_cleared(lrz_draw &d, uint64_t e, uint64_t &at, uint8_t &byte, std::string &why, bool &ok) {
  ok = true;
  const uint32_t o = 2 * uint32_t(e), in_layer = o / 1024;
  const uint64_t offset = (e >> 32) * d.bitmap_bytes + in_layer;
  if (!d.fast_clear || in_layer >= d.bitmap_bytes || offset >= d.bitmap_reach) return false;
  at = d.fc + offset;
  if (!rw(*d.s, at, &byte, 1, false, why)) return ok = false;
  return !((byte >> (o / 128 % 8)) & 1);
}

bool value_of(lrz_draw &d, uint64_t e, uint16_t &v, std::string &why) {
  if (auto it = d.values.find(e); it != d.values.end()) return v = it->second, true;
  uint64_t at = 0;
  uint8_t byte = 0;
  bool ok = true;
  if (is_cleared(d, e, at, byte, why, ok)) {
    v = d.cleared;
  } else if (!ok || !rw(*d.s, address_of(d, e), &v, 2, false, why)) {
    return false;
  }
  d.values[e] = v;
  return true;
}

bool store(lrz_draw &d, uint64_t e, uint16_t v, std::string &why) {
  uint64_t at = 0;
  uint8_t byte = 0;
  bool ok = true;
  if (is_cleared(d, e, at, byte, why, ok)) {
    // The first write into cleared bytes fills them with the cleared
    // value and marks them stored.
    const uint64_t first = (e & ~0xffffffffull) | ((2 * (e & 0xffffffffu)) / 128 * 64);
    uint16_t chunk[64];
    std::fill(chunk, chunk + 64, d.cleared);
    if (!rw(*d.s, address_of(d, first), chunk, sizeof chunk, true, why)) return false;
    byte |= uint8_t(1u << ((2 * (e & 0xffffffffu)) / 128 % 8));
    if (!rw(*d.s, at, &byte, 1, true, why)) return false;
  } else if (!ok) {
    return false;
  }
  d.values[e] = v;
  return rw(*d.s, address_of(d, e), &v, 2, true, why);
}

// Reads or writes the tracked status and the view it is for.
bool status_rw(state &s, uint64_t fc, uint32_t gen, uint32_t st[2], bool write, std::string &why) {
  return rw(s, fc + status_offset(gen), st, 8, write, why);
}

} // namespace

bool lrz_prepare(state &s, compute_state &cs, uint32_t chip_id, uint32_t samples, bool binning, lrz_draw &d,
                 std::string &why) {
  d = lrz_draw{};
  d.s = &s;
  d.gen = generation_of(chip_id);
  d.samples = samples;
  const lrz_regs r = lrz_regs_of(d.gen);
  const uint32_t cntl = cs.reg(r.cntl), test_enable = cs.reg(test_enable_reg) & 1;
  if ((cntl & cntl_enable) != test_enable)
    return why = text("LRZ: control 0x%08x with the test-enable register %u", cntl, test_enable), false;
  if (!(cntl & cntl_enable)) return true;
  // A bin the tile select marks so runs without LRZ.
  const uint32_t bin = cs.reg(r.bin);
  if (bin & r.bin_last) return true;
  const fast_clear_regs f = fast_clear_of(cs, r, d.gen, cntl);
  d.base = reg64(cs, r.base);
  d.fc = reg64(cs, r.fc);
  const uint32_t pitch_word = cs.reg(r.pitch);
  d.pitch = (pitch_word & 0x3ff) << 5;
  d.layer_size = (pitch_word >> 10) << 8;
  if (!d.base || !d.pitch || !d.layer_size)
    return why = text("LRZ test at buffer 0x%llx with the pitch word 0x%08x", (unsigned long long)d.base, pitch_word),
           false;
  if ((f.tracking || f.fast) && !d.fc)
    return why = "LRZ direction tracking or fast clear without a fast-clear area", false;

  if (f.tracking) {
    const uint32_t view = cs.reg(r.view);
    uint32_t st[2];
    if (!status_rw(s, d.fc, d.gen, st, false, why)) return false;
    if (view == invalid_view) {
      st[0] = status_unusable;
      return status_rw(s, d.fc, d.gen, st, true, why);
    }
    // Unusable, or built for another view: no test, no write.
    if ((st[0] & ~3u) || st[0] == status_unusable || st[1] != view) return true;
    const uint32_t dir = (cntl >> 6) & 3;
    if (dir != 1 && dir != 2) return why = text("LRZ test without a compare direction (control 0x%08x)", cntl), false;
    if (st[0] != status_unknown && st[0] != dir) {
      // Depth written in the other direction: the bounds no longer hold.
      if (!(cntl & cntl_depth_write)) return true;
      st[0] = status_unusable;
      return status_rw(s, d.fc, d.gen, st, true, why);
    }
    if (st[0] == status_unknown && (cntl & cntl_dir_write)) {
      st[0] = dir;
      if (!status_rw(s, d.fc, d.gen, st, true, why)) return false;
    }
  }
  // The depth view's layers; a GPU that does not track the direction may
  // never write the register, which then names layer 0.
  if (const uint32_t view = cs.reg(r.view); view != invalid_view) {
    d.base_layer = view & 0x7ff;
    d.layers = (view >> 16) & 0x7ff;
  }
  if (r.size) d.buffer_size = cs.reg(r.size) & ~0xffu;

  d.greater = bool(cntl & cntl_greater) != broken("direction");
  const uint32_t index = samples == 1 ? 0 : samples == 2 ? 1 : samples == 4 ? 2 : samples == 8 ? 3 : 4;
  if (index == 4) return why = text("LRZ at %u samples", samples), false;
  if (d.gen == 8) {
    // The stacked planes: their count is the layer size over the slice
    // size; the first holds the values.
    static const uint16_t blocks[4][4][2] = {{{64, 128}, {64, 64}, {32, 64}, {32, 32}},
                                             {{128, 128}, {128, 64}, {64, 64}, {64, 32}},
                                             {{192, 128}, {192, 64}, {96, 64}, {96, 32}},
                                             {{128, 256}, {128, 128}, {64, 128}, {64, 64}}};
    const uint32_t slice = cs.reg(r.slice) & ~0xffu;
    const uint32_t planes = slice ? d.layer_size / slice : 0;
    if (!slice || d.layer_size % slice || planes < 1 || planes > 4)
      return why = text("LRZ layer of %u bytes in slices of %u", d.layer_size, slice), false;
    d.block_w = blocks[planes - 1][index][0] / 8;
    d.block_h = blocks[planes - 1][index][1] / 16;
    d.plane_rows = slice / (2 * d.pitch);
  } else {
    static const uint8_t scale[4][2] = {{1, 1}, {1, 2}, {2, 2}, {2, 4}};
    d.block_w = 8 / scale[index][0];
    d.block_h = 8 / scale[index][1];
    d.plane_rows = d.layer_size / (2 * d.pitch);
  }

  d.fast_clear = f.fast;
  if (f.fast) {
    d.bitmap_bytes = fc_layer_bytes(d.layer_size);
    d.bitmap_reach = bitmap_reach(d.gen);
    if (d.gen == 6) {
      d.cleared = d.greater ? 0 : 0xffff;
    } else {
      float c;
      if (!rw(s, d.fc + clear_depth_offset[0], &c, 4, false, why)) return false;
      d.cleared = std::isnan(c) ? (d.greater ? 0 : 0xffff) : bound_of(c, d.greater);
    }
  }
  d.test = !binning;
  // The feedback mask names the depth-test modes whose draws write:
  // bit 0 early, bit 1 the early LRZ test with the late depth test, bit 2
  // late. The binning pass writes for the early mode too.
  const uint32_t z_mode = cs.reg(rb_depth_plane_cntl) & 3;
  uint32_t feedback = (bin >> r.bin_feedback_shift) & 7;
  if (feedback && broken("feedback")) feedback = 7;
  if (binning) feedback |= 1;
  const uint32_t mode_bit = z_mode == 0 ? 1 : z_mode == 2 ? 2 : 4;
  d.write = (cntl & cntl_write) && !(bin & r.bin_write_off) && (feedback & mode_bit);
  s.lrz_draws_tested += d.test;
  s.lrz_draws_written += d.write;
  return true;
}

bool lrz_test(lrz_draw &d, uint32_t x, uint32_t y, uint32_t layer, uint32_t &coverage, const float *z,
              std::string &why) {
  if (!d.test || !coverage) return true;
  uint64_t e;
  if (const char *bad = element_of(d, x, y, layer, e))
    return why = text("LRZ test of pixel (%u, %u) of layer %u in a buffer of %u x %u values from layer %u (%u layers "
                      "in the view, %llu bytes): %s",
                      x, y, layer, d.pitch, d.plane_rows, d.base_layer, d.layers, (unsigned long long)d.buffer_size,
                      bad),
           false;
  uint16_t v;
  if (!value_of(d, e, v, why)) return false;
  for (uint32_t n = 0; n < d.samples; n++)
    if ((coverage >> n) & 1 && culled(z[n], v, d.greater)) coverage &= ~(1u << n), d.s->lrz_samples_culled++;
  return true;
}

void lrz_cover(lrz_draw &d, uint32_t x, uint32_t y, uint32_t layer, uint32_t coverage, const float *z) {
  if (!d.write) return;
  uint64_t e;
  if (element_of(d, x, y, layer, e)) return;
  d.pixel_masks[{x, y, layer}] |= coverage;
  lrz_draw::block_cover &b = d.cover[e];
  if (!b.seen) b.bound = d.greater ? 2.0 : -1.0, b.seen = true;
  for (uint32_t n = 0; n < d.samples; n++) {
    if (!((coverage >> n) & 1)) continue;
    // A depth that is not a number leaves the block unwritable.
    const double v = std::isnan(z[n]) ? (d.greater ? -1.0 : 2.0) : double(z[n]);
    b.bound = d.greater ? std::min(b.bound, v) : std::max(b.bound, v);
  }
}


bool lrz_finish(lrz_draw &d, std::string &why) {
  if (!d.write) return true;
  const uint32_t all = d.samples >= 32 ? ~0u : (1u << d.samples) - 1;
  for (const auto &[px, mask] : d.pixel_masks) {
    uint64_t e;
    if (!element_of(d, px.x, px.y, px.layer, e)) d.cover[e].samples += uint32_t(std::popcount(mask & all));
  }
  const uint32_t whole = d.block_w * d.block_h * d.samples;
  for (const auto &[e, b] : d.cover) {
    if (b.samples != whole || b.bound < 0 || b.bound > 1) continue;
    uint16_t v;
    if (!value_of(d, e, v, why)) return false;
    const uint16_t mine = bound_of(b.bound, d.greater);
    const uint16_t nv = d.greater ? std::max(v, mine) : std::min(v, mine);
    if (nv != v && !store(d, e, nv, why)) return false;
  }
  return true;
}

bool lrz_clear_event(state &s, compute_state &cs, uint32_t chip_id, uint64_t at, std::string &why) {
  const uint32_t gen = generation_of(chip_id);
  const lrz_regs r = lrz_regs_of(gen);
  const uint32_t cntl = cs.reg(r.cntl);
  if (!(cntl & cntl_enable)) return true;
  s.lrz_clears++;
  const fast_clear_regs f = fast_clear_of(cs, r, gen, cntl);
  const uint64_t fc = reg64(cs, r.fc);
  if ((f.tracking || f.fast) && !fc)
    return why = text("LRZ clear at 0x%llx with direction tracking or fast clear but no fast-clear area",
                      (unsigned long long)at),
           false;
  if (f.tracking) {
    const uint32_t view = cs.reg(r.view);
    uint32_t st[2] = {status_unknown, view};
    if (view == invalid_view) st[0] = status_unusable;
    if (!status_rw(s, fc, gen, st, true, why)) return false;
    if (st[0] == status_unusable) return true;
  }
  if (!f.fast) return true;
  const uint32_t layer_size = (cs.reg(r.pitch) >> 10) << 8, per_layer = fc_layer_bytes(layer_size);
  const uint32_t view = cs.reg(r.view), first = view == invalid_view ? 0 : view & 0x7ff;
  const uint32_t count = view == invalid_view ? 1 : std::max(1u, (view >> 16) & 0x7ff);
  std::vector<uint8_t> zeros(per_layer, 0);
  for (uint64_t l = first, reach = bitmap_reach(gen); l < uint64_t(first) + count && l * per_layer < reach; l++)
    if (!rw(s, fc + l * per_layer, zeros.data(), std::min<uint64_t>(per_layer, reach - l * per_layer), true, why))
      return false;
  if (gen >= 7) {
    uint32_t depth = cs.reg(r.clear_depth);
    for (uint64_t o : clear_depth_offset)
      if (!rw(s, fc + o, &depth, 4, true, why)) return false;
  }
  return true;
}

} // namespace ksim
