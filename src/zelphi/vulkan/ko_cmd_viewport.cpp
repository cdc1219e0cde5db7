// Viewport and scissor state, and their density-map patchpoints that
// rescale and move every entry for the bin being rendered.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

uint32_t cmd_viewport_fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

uint32_t xy(uint32_t x, uint32_t y) { return (x & 0xffff) | y << 16; }

// std::ceil as an integer without the rounding call the baseline instruction
// set makes of it: exact below 2^23 in magnitude, where floats can have a
// fraction; NaN and larger values take the library's path.
int32_t ceil_int(float x) {
  if (!(std::fabs(x) < 8388608.0f)) return int32_t(std::ceil(x));
  const int32_t t = int32_t(x);
  return float(t) < x ? t + 1 : t;
}

// One axis of the guard band: a 3-bit exponent over a 6-bit mantissa of the
// smallest distance, in viewport half-sizes, from the viewport to the edge
// of the 16-bit coordinate range; 0x1ff (the widest) when there is none.
// Dividing by a positive size keeps the order, so the nearer edge is chosen
// first and divided once; every case a NaN or infinity reaches gives 0x1ff
// either way.
inline uint32_t guard_band_axis(float offset, float scale) {
  const float lo = offset + 32768.0f, hi = 32767.0f - offset;
  const float m = std::min(lo, hi) / std::fabs(scale);
  // For m in [1, 256) (its bits from those of 1.0 up to those of 256.0;
  // no NaN, infinity or negative value lies there) the bits above 1.0's are
  // the frexp exponent less one over the mantissa's top six bits.
  const uint32_t d = cmd_viewport_fbits(m) - 0x3f800000u;
  return d < 0x4000000u ? d >> 17 : 0x1ff;
}

// Register and value pairs written straight into a stream.
struct reg_pairs {
  uint32_t *p;
  void add(uint32_t reg, uint32_t value) {
    p[0] = reg;
    p[1] = value;
    p += 2;
  }
  void add_f(uint32_t reg, float value) { add(reg, cmd_viewport_fbits(value)); }
};

} // namespace

template <chip CHIP>
uint32_t ko6_viewport_size(ko_device *, const vk_viewport_state *vp, const vk_rasterization_state *) {
  const uint32_t n = vp->viewport_count;
  // Without viewports only the guard band is written.
  if (!n) return 3;
  return CHIP == A8XX ? 24 * n + 3 : 20 * n + 7;
}

template <chip CHIP> uint32_t ko6_scissor_size(ko_device *, const vk_viewport_state *vp) {
  return 2 * vp->scissor_count + 1;
}

namespace {

// The register and value pairs of `n` viewports from `w` on; the end of them.
// In line so that the common single viewport gets its own straight-line copy.
template <chip CHIP>
[[gnu::always_inline]] inline uint32_t *viewport_pairs(uint32_t *w, const vk_viewport_state *vp,
                                                       const vk_rasterization_state *rs, uint32_t n) {
  reg_pairs crb = {w};
  uint32_t gb_h = 0x1ff, gb_v = 0x1ff;
  const bool half_z = vp->depth_clip_negative_one_to_one;
  for (uint32_t i = 0; i < n; i++) {
    const VkViewport &v = vp->viewports[i];
    const uint32_t base = (CHIP == A8XX ? 0x82d0 : 0x8010) + 6 * i;
    const float xs = v.width * 0.5f, xo = v.x + xs, ys = v.height * 0.5f, yo = v.y + ys;
    float zo = v.minDepth, zs = v.maxDepth - v.minDepth;
    if (half_z) {
      zo = (v.minDepth + v.maxDepth) * 0.5f;
      zs = (v.maxDepth - v.minDepth) * 0.5f;
    }
    crb.add_f(base, xo);
    crb.add_f(base + 1, xs);
    crb.add_f(base + 2, yo);
    crb.add_f(base + 3, ys);
    crb.add_f(base + 4, zo);
    crb.add_f(base + 5, zs);
    gb_h = std::min(gb_h, guard_band_axis(xo, xs));
    gb_v = std::min(gb_v, guard_band_axis(yo, ys));
  }
  for (uint32_t i = 0; i < n; i++) {
    const VkViewport &v = vp->viewports[i];
    const float ylo = std::min(v.y, v.y + v.height), yhi = std::max(v.y, v.y + v.height);
    int32_t x0 = int32_t(v.x), x1 = ceil_int(v.x + v.width);
    int32_t y0 = int32_t(ylo), y1 = ceil_int(yhi);
    if (x0 == x1) x1++;
    if (y0 == y1) y1++;
    const uint32_t reg = (CHIP == A8XX ? 0x8270 : 0x80d0) + 2 * i;
    crb.add(reg, xy(std::max(x0, 0), std::max(y0, 0)));
    crb.add(reg + 1, xy(std::max(x1, 1) - 1, std::max(y1, 1) - 1));
  }
  if (n) {
    const bool user_range = vp->depth_clamp_mode == VK_DEPTH_CLAMP_MODE_USER_DEFINED_RANGE_EXT;
    const bool unit_range = CHIP != A6XX && !rs->depth_clamp_enable;
    auto range = [&](uint32_t i, float &lo, float &hi) {
      const VkViewport &v = vp->viewports[i];
      if (user_range) {
        lo = vp->depth_clamp_range.minDepthClamp;
        hi = vp->depth_clamp_range.maxDepthClamp;
      } else if (unit_range) {
        lo = 0.0f;
        hi = 1.0f;
      } else {
        lo = std::min(v.minDepth, v.maxDepth);
        hi = std::max(v.minDepth, v.maxDepth);
      }
    };
    float lo, hi;
    if (CHIP == A8XX) {
      for (uint32_t i = 0; i < n; i++) {
        range(i, lo, hi);
        crb.add_f(0x80c0 + 2 * i, lo);
        crb.add_f(0x80c1 + 2 * i, hi);
        crb.add_f(0x88b0 + i, lo);
        crb.add_f(0x88c0 + i, hi);
      }
    } else {
      range(0, lo, hi);
      crb.add_f(0x8070, lo);
      crb.add_f(0x8071, hi);
      crb.add_f(0x88c0, lo);
      crb.add_f(0x88c1, hi);
      for (uint32_t i = 1; i < n; i++) {
        range(i, lo, hi);
        crb.add_f(0x8070 + 2 * i, lo);
        crb.add_f(0x8071 + 2 * i, hi);
      }
    }
  }
  crb.add(CHIP == A8XX ? 0x8205 : 0x8006, gb_h | gb_v << 10);
  return crb.p;
}

} // namespace

// One register bunch, its words written in place after a single capacity
// check: a draw after a viewport change spends most of its time here.
template <chip CHIP>
void ko6_emit_viewport(ko_cs *cs, const vk_viewport_state *vp, const vk_rasterization_state *rs) {
  const uint32_t n = vp->viewport_count;
  auto regs = [](uint32_t n) { return n ? (CHIP == A8XX ? 12 * n + 1 : 10 * n + 3) : 1; };
  ko_cs_ensure_space(cs, 2 * regs(n) + 1);
  uint32_t *const header = cs->cur;
  if (n == 1) {
    cs->cur = viewport_pairs<CHIP>(header + 1, vp, rs, 1);
    *header = ko_pkt7_hdr(KO_CP_CONTEXT_REG_BUNCH, 2 * regs(1));
  } else {
    cs->cur = viewport_pairs<CHIP>(header + 1, vp, rs, n);
    *header = ko_pkt7_hdr(KO_CP_CONTEXT_REG_BUNCH, 2 * regs(n));
  }
}

template <chip CHIP> void ko6_emit_scissor(ko_cs *cs, const vk_viewport_state *vp) {
  const uint32_t s = vp->scissor_count;
  if (!s) {
    // A register write needs a value; an empty NOP keeps the size exact.
    ko_cs_emit_pkt7(cs, 0x10, 0);
    return;
  }
  // A8XX moved the screen scissors, as the 3D blit path programs them.
  ko_cs_emit_pkt4(cs, CHIP == A8XX ? 0x8240 : 0x80b0, 2 * s);
  for (uint32_t i = 0; i < s; i++) {
    const VkRect2D &r = vp->scissors[i];
    const uint32_t x = uint32_t(r.offset.x), y = uint32_t(r.offset.y), w = r.extent.width, h = r.extent.height;
    if (w && h) {
      ko_cs_emit_dword(cs, xy(std::min(x, 0x7fffu), std::min(y, 0x7fffu)));
      ko_cs_emit_dword(cs, xy(std::min(x + w - 1, 0x7fffu), std::min(y + h - 1, 0x7fffu)));
    } else {
      ko_cs_emit_dword(cs, 0x00010001);
      ko_cs_emit_dword(cs, 0);
    }
  }
}

#define KO_INSTANTIATE(C)                                                                                          \
  template uint32_t ko6_viewport_size<C>(ko_device *, const vk_viewport_state *, const vk_rasterization_state *); \
  template uint32_t ko6_scissor_size<C>(ko_device *, const vk_viewport_state *);                                  \
  template void ko6_emit_viewport<C>(ko_cs *, const vk_viewport_state *, const vk_rasterization_state *);         \
  template void ko6_emit_scissor<C>(ko_cs *, const vk_viewport_state *);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

const ko6_viewport_size_fn ko6_viewport_size_table[3] = {ko6_viewport_size<A6XX>, ko6_viewport_size<A7XX>,
                                                         ko6_viewport_size<A8XX>};
const ko6_scissor_size_fn ko6_scissor_size_table[3] = {ko6_scissor_size<A6XX>, ko6_scissor_size<A7XX>,
                                                       ko6_scissor_size<A8XX>};
const ko6_emit_viewport_fn ko6_emit_viewport_table[3] = {ko6_emit_viewport<A6XX>, ko6_emit_viewport<A7XX>,
                                                         ko6_emit_viewport<A8XX>};
const ko6_emit_scissor_fn ko6_emit_scissor_table[3] = {ko6_emit_scissor<A6XX>, ko6_emit_scissor<A7XX>,
                                                       ko6_emit_scissor<A8XX>};

namespace {

uint32_t chip_index(const ko_cmd_buffer *cmd) { return cmd->device->physical_device->info->chip - 6; }

fdm_viewport_payload make_payload(ko_cmd_buffer *cmd, const vk_viewport_state *vp, const vk_rasterization_state *rs,
                                  bool scissors) {
  const ko_cmd_state &s = cmd->state;
  const ko_program_flags &pf = s.program_flags_seen;
  fdm_viewport_payload p;
  memset(&p, 0, sizeof(p));
  p.vp = *vp;
  if (rs) p.rs = *rs;
  p.share_scale = !pf.per_view_viewport && !pf.layer_viewport;
  p.replicate_viewport_0 = s.replicate_viewport_0;
  p.custom_resolve = s.vk_rp.custom_resolve;
  uint8_t &count = scissors ? p.vp.scissor_count : p.vp.viewport_count;
  if (pf.per_view_viewport)
    count = uint8_t(ko_fdm_view_count(cmd));
  else if (pf.layer_viewport)
    count = s.fdm_layer_count;
  count = std::min<uint8_t>(count, VK_MAX_VIEWPORTS_ZUNA);
  return p;
}

// The view whose bin parameters entry i uses, and the offset and fragment
// area it is placed with.
struct bin_choice {
  uint32_t v;
  VkOffset2D o, h;
  VkExtent2D f;
  VkRect2D b;
};

bin_choice choose(const fdm_viewport_payload &p, uint32_t i, VkOffset2D g, const VkOffset2D *hw, uint32_t views,
                  const ko_tile_config *tile, const VkRect2D *bins, bool binning) {
  const uint32_t v = p.share_scale || views == 1 ? 0 : std::min(i, views - 1);
  bin_choice c = {v, g, hw[v], tile->frag_area[v], bins[v]};
  if (p.custom_resolve) {
    c.h = {0, 0};
    if (!binning) {
      c.o = tile->subsampled ? tile->storage[v].offset : c.b.offset;
      if (!((tile->scaled_views >> v) & 1) || !tile->subsampled) c.f = {1, 1};
    }
  }
  return c;
}

} // namespace

void fdm_apply_viewports(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D g, const VkOffset2D *hw,
                         uint32_t views, const ko_tile_config *tile, const VkRect2D *bins, bool binning) {
  const auto &p = *static_cast<const fdm_viewport_payload *>(payload);
  vk_viewport_state vp = p.vp;
  for (uint32_t i = 0; i < vp.viewport_count; i++) {
    const VkViewport &src = p.vp.viewports[p.replicate_viewport_0 ? 0 : i];
    const bin_choice c = choose(p, i, g, hw, views, tile, bins, binning);
    // The bin's own parameters decide, before custom resolve changes them.
    const VkExtent2D bf = tile->frag_area[c.v];
    if (bf.width == 1 && bf.height == 1 && bins[c.v].offset.x == g.x && bins[c.v].offset.y == g.y) {
      vp.viewports[i] = src;
      continue;
    }
    const float rx = 1.0f / float(c.f.width), ry = 1.0f / float(c.f.height);
    const int32_t cx = c.o.x - c.h.x - int32_t(uint32_t(c.b.offset.x) / c.f.width);
    const int32_t cy = c.o.y - c.h.y - int32_t(uint32_t(c.b.offset.y) / c.f.height);
    VkViewport &d = vp.viewports[i];
    d = src;
    d.x = std::fma(rx, src.x, float(cx));
    d.y = std::fma(ry, src.y, float(cy));
    d.width = src.width * rx;
    d.height = src.height * ry;
  }
  ko6_emit_viewport_table[chip_index(cmd)](cs, &vp, &p.rs);
}

void fdm_apply_scissors(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D g, const VkOffset2D *hw,
                        uint32_t views, const ko_tile_config *tile, const VkRect2D *bins, bool binning) {
  const auto &p = *static_cast<const fdm_viewport_payload *>(payload);
  vk_viewport_state vp = p.vp;
  for (uint32_t i = 0; i < vp.scissor_count; i++) {
    const VkRect2D &src = p.vp.scissors[p.replicate_viewport_0 ? 0 : i];
    const bin_choice c = choose(p, i, g, hw, views, tile, bins, binning);
    const uint32_t fw = c.f.width, fh = c.f.height;
    const int32_t bx = int32_t(uint32_t(c.b.offset.x) / fw), by = int32_t(uint32_t(c.b.offset.y) / fh);
    const int32_t ox = c.o.x - c.h.x, oy = c.o.y - c.h.y;
    const uint32_t sx = uint32_t(src.offset.x), sy = uint32_t(src.offset.y);
    int64_t x0 = int64_t(sx / fw) + (ox - bx), y0 = int64_t(sy / fh) + (oy - by);
    int64_t x1 = int64_t((uint64_t(sx) + src.extent.width + fw - 1) / fw) + (ox - bx);
    int64_t y1 = int64_t((uint64_t(sy) + src.extent.height + fh - 1) / fh) + (oy - by);
    x0 = std::max<int64_t>(x0, ox);
    y0 = std::max<int64_t>(y0, oy);
    // Signed clamps: a scissor that misses the bin must come out empty, not
    // wrap around to cover the whole bin.
    x1 = std::min<int64_t>(x1, int64_t(ox) + c.b.extent.width / fw);
    y1 = std::min<int64_t>(y1, int64_t(oy) + c.b.extent.height / fh);
    const uint32_t w = x1 > x0 ? uint32_t(x1 - x0) : 0, h = y1 > y0 ? uint32_t(y1 - y0) : 0;
    vp.scissors[i] = {{int32_t(x0), int32_t(y0)}, {w, h}};
  }
  ko6_emit_scissor_table[chip_index(cmd)](cs, &vp);
}

void ko6_emit_viewport_fdm(ko_cs *cs, ko_cmd_buffer *cmd, const vk_viewport_state *vp,
                           const vk_rasterization_state *rs) {
  const fdm_viewport_payload p = make_payload(cmd, vp, rs, false);
  const uint32_t size = ko6_viewport_size_table[chip_index(cmd)](cmd->device, &p.vp, &p.rs);
  ko_cs_begin_sub_stream_aligned(&cmd->substream_cs, size, 1, cs);
  ko_create_fdm_bin_patchpoint(cmd, cs, size, 0, fdm_apply_viewports, p);
  const ko_program_flags &pf = cmd->state.program_flags_seen;
  cmd->state.rp.shared_viewport |= !pf.per_view_viewport && !pf.layer_viewport;
}

void ko6_emit_scissor_fdm(ko_cs *cs, ko_cmd_buffer *cmd, const vk_viewport_state *vp) {
  const fdm_viewport_payload p = make_payload(cmd, vp, nullptr, true);
  const uint32_t size = ko6_scissor_size_table[chip_index(cmd)](cmd->device, &p.vp);
  ko_cs_begin_sub_stream_aligned(&cmd->substream_cs, size, 1, cs);
  ko_create_fdm_bin_patchpoint(cmd, cs, size, 0, fdm_apply_scissors, p);
}
