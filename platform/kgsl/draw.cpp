// Draws in direct rendering: the draw packets, index and vertex fetch, the
// vertex stage, primitive assembly, clipping in homogeneous space, the
// viewport transform, face culling, rasterization by the top-left rule at
// pixel centres with scissors, and the fragment stage in quads.
#include "draw.h"

#include "draw_stages.h"
#include "draw_prims.h"
#include "gmem.h"
#include "lrz.h"
#include "output_merger.h"
#include "shader_ops.h"
#include "stream_out.h"
#include "texture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace ksim {

namespace {

constexpr uint32_t no_reg = 0xfc;
constexpr uint32_t locations = 128;
// Vertex positions snap to this many fractional bits of a pixel.
constexpr int subpixel_bits = 8;
// Fibers of one run of a stage.
constexpr uint32_t fragment_batch = 4096;
// Vertices (over all instances) of one draw.
constexpr uint64_t max_vertices = 1u << 18;

// The registers a draw reads whose numbers differ by generation (those of
// the last stage before the rasterizer: `stage_out_of`).
struct draw_regs {
  uint32_t viewport, cull, clip, fill, discard, screen_scissor, viewport_scissor, window_scissor, restart,
      restart_index, vs_pack, fs_inputs, interp_mode, multiview, multiview_mask, view_increments,
      max_layer, depth_range, fs_varying_ctrl;
};
draw_regs regs_of(uint32_t gen) {
  if (gen == 8)
    return {.viewport = 0x82d0, .cull = 0x8209, .clip = 0x8200, .fill = 0x930e, .discard = 0x930d,
            .screen_scissor = 0x8240, .viewport_scissor = 0x8270, .window_scissor = 0x8235, .restart = 0x9b01,
            .restart_index = 0x9b15, .vs_pack = 0x9300, .fs_inputs = 0xa9c7, .interp_mode = 0x9240,
            .multiview = 0x9b09, .multiview_mask = 0x9b0d, .view_increments = 0x820c,
            .max_layer = 0x8204, .depth_range = 0x80c0, .fs_varying_ctrl = 0x9303};
  return {.viewport = 0x8010, .cull = 0x8090, .clip = 0x8000, .fill = 0x9108, .discard = 0x9107,
          .screen_scissor = 0x80b0, .viewport_scissor = 0x80d0, .window_scissor = 0x80f0, .restart = 0x9b00,
          .restart_index = 0x9803, .vs_pack = 0x9301, .fs_inputs = gen == 6 ? 0xb982u : 0xa9c7u,
          .interp_mode = 0x9200, .multiview = 0x9b07, .multiview_mask = 0x9b08,
          .view_increments = 0x8090, .max_layer = 0x8004, .depth_range = 0x8070, .fs_varying_ctrl = 0x9304};
}

// What the last stage before the rasterizer (0 vertex, 1 tessellation
// evaluation, 2 geometry) leaves it: the registers of that stage.
struct stage_out_regs {
  uint32_t pack, clip, masks, layer_loc, layer, out_ctrl;
};
stage_out_regs stage_out_of(uint32_t gen, uint32_t last) {
  static constexpr uint32_t a6[6][3] = {
      {0x9301, 0x9303, 0x9302}, {0x9101, 0x9103, 0x9102}, {0x8001, 0x8002, 0x8003},
      {0x9104, 0x9106, 0x9105}, {0x809b, 0x809d, 0x809c}, {0x9b01, 0x9b04, 0x9b02}};
  static constexpr uint32_t a8[6][3] = {
      {0x9300, 0x9302, 0x9301}, {0x9307, 0x9309, 0x9308}, {0x8201, 0x8202, 0x8203},
      {0x930a, 0x930c, 0x930b}, {0x820e, 0x8210, 0x820f}, {0x9b02, 0x9b05, 0x9b03}};
  const auto &t = gen == 8 ? a8 : a6;
  return {t[0][last], t[1][last], t[2][last], t[3][last], t[4][last], t[5][last]};
}

// The last stage before the rasterizer that the draw initiator names.
uint32_t last_stage_of(uint32_t initiator) {
  return (initiator >> 16) & 1 ? 2 : (initiator >> 17) & 1 ? 1 : 0;
}

constexpr uint32_t vfd_multiview_ctrl = 0xa008;
constexpr uint32_t vfd_fetch_ctrl = 0xa000, vfd_sysvals = 0xa001, vfd_fetch = 0xa010, vfd_index_offset = 0xa00e,
                   vfd_instance_start = 0xa00f, vfd_decode = 0xa090, vfd_dest = 0xa0d0;
constexpr uint32_t gras_per_sample = 0x8109, rb_per_sample = 0x8810, rb_fs_input_ctrl1 = 0x880a;
constexpr uint32_t sp_vs_primitive_ctrl = 0xa802, sp_vs_out = 0xa803, sp_vs_vpc_dst = 0xa813;
constexpr uint32_t sp_fs_ctrl = 0xa980, sp_fs_render_components = 0xa98b, sp_fs_output_ctrl = 0xa98c,
                   sp_fs_output_reg = 0xa98e, sp_fs_mrt = 0xa996;

topology topology_of(uint32_t prim) {
  switch (prim) {
  case 9: return topology::points;
  case 8: return topology::rects;
  case 2: return topology::lines;
  case 3: return topology::line_strip;
  case 4: return topology::triangles;
  case 6: return topology::triangle_strip;
  case 5: return topology::triangle_fan;
  case 10: return topology::lines_adj;
  case 11: return topology::line_strip_adj;
  case 12: return topology::triangles_adj;
  case 13: return topology::triangle_strip_adj;
  default: return prim > 31 && prim <= 63 ? topology::patches : topology::unknown;
  }
}

// One draw as the command processor hands it to the geometry pipeline.
struct draw_call {
  uint32_t initiator = 0, instances = 1, count = 0;
  bool indexed = false;
  uint64_t index_address = 0;
  uint32_t first_index = 0, max_index = 0;
};

// A primitive the fragment stage reads varyings of: the three vertices and
// the one that flat varyings take. A line repeats its second vertex, a
// point its only one; the lines and points of polygon modes keep their
// triangle's vertices.
struct triangle {
  uint32_t v[3], provoking;
  bool front;
  bool point = false; // point coordinates replace varyings
  bool rect = false;  // the rectangle between v[0] and v[1]
  // The render-target layer and the viewport it goes to.
  uint32_t layer = 0, viewport = 0;
  // A layer past the render targets' last or a viewport past the sixteenth
  // leaves every layer undefined: the primitive is counted, not drawn.
  bool dropped = false;
  // The shading rate its provoking vertex writes: log2 of the width and of
  // the height, two bits each, the width's first.
  uint32_t rate = 0;
};

struct vertex_io : shader_stage_io {
  const compute_state &cs;
  struct attribute {
    uint32_t reg, mask, binding, offset, format, swap, step;
    bool instanced, to_float;
  };
  std::vector<attribute> attrs;
  uint32_t vertex_id_reg = no_reg, instance_id_reg = no_reg, view_id_reg = no_reg;
  uint32_t view = 0; // the view a multiview draw runs for
  std::vector<uint32_t> vertex_ids, instance_ids;
  // Outputs: register, components and location of each.
  struct output {
    uint32_t reg, mask, loc;
  };
  std::vector<output> outs;
  uint32_t pos_loc = 0;
  std::vector<vertex_out> results;
  state &s;
  std::string fetch_fault;
  uint32_t first = 0, count = 0; // the fibers of the run
  const vertex_feed *feed = nullptr;

  vertex_io(state &st, const compute_state &c) : cs(c), s(st) {}
  uint32_t fibers() const override { return count; }
  std::vector<uint8_t> *local_memory() override { return feed ? feed->local : nullptr; }

  void inputs(uint32_t fiber, uint32_t *gpr, uint32_t gpr_count) override {
    const uint32_t vid = vertex_ids[first + fiber], iid = instance_ids[first + fiber];
    if (feed)
      for (unsigned c = 0; c < 3 && c < gpr_count; c++) gpr[c] = feed->r0[c][first + fiber];
    if (vertex_id_reg < gpr_count) gpr[vertex_id_reg] = vid;
    if (instance_id_reg < gpr_count) gpr[instance_id_reg] = iid;
    if (view_id_reg < gpr_count) gpr[view_id_reg] = view;
    for (const attribute &a : attrs) {
      const uint32_t b = a.binding;
      const uint64_t base = cs.reg(vfd_fetch + 4 * b) | (uint64_t)cs.reg(vfd_fetch + 4 * b + 1) << 32;
      const uint64_t size = cs.reg(vfd_fetch + 4 * b + 2), stride = cs.reg(vfd_fetch + 4 * b + 3);
      const uint32_t first_instance = cs.reg(vfd_instance_start);
      uint64_t index = vid;
      if (a.instanced) index = a.step ? first_instance + (iid - first_instance) / a.step : first_instance;
      const texel_format *fmt = texel_format_of(a.format);
      float f[4] = {0, 0, 0, 1};
      uint32_t i[4] = {0, 0, 0, 1};
      const uint64_t at = a.offset + stride * index;
      // Past the bound range the fetch reads zeros.
      if (fmt && at + fmt->bytes <= size) {
        uint8_t bytes[16] = {};
        std::string why;
        if (!gpu_access(s, base + at, bytes, fmt->bytes, false, why)) {
          if (fetch_fault.empty()) fetch_fault = "vertex fetch: " + why;
        } else {
          texel_value t;
          decode_texel(*fmt, a.swap, false, bytes, t);
          std::copy(t.f, t.f + 4, f);
          std::copy(t.i, t.i + 4, i);
        }
      } else if (!fmt && fetch_fault.empty()) {
        fetch_fault = text("vertex attribute format %u is not modelled", a.format);
      }
      const bool int_fmt = fmt && (fmt->kind == texel_kind::uint || fmt->kind == texel_kind::sint);
      for (unsigned c = 0; c < 4; c++) {
        if (!((a.mask >> c) & 1) || a.reg + c >= gpr_count) continue;
        uint32_t v = int_fmt ? i[c] : f_bits(f[c]);
        if (int_fmt && a.to_float) v = f_bits(fmt->kind == texel_kind::sint ? (float)(int32_t)i[c] : (float)i[c]);
        gpr[a.reg + c] = v;
      }
    }
  }

  void outputs(uint32_t fiber, const uint32_t *gpr, uint32_t gpr_count, bool) override {
    vertex_out &o = results[first + fiber];
    for (const output &e : outs)
      for (unsigned c = 0; c < 4; c++)
        if ((e.mask >> c) & 1 && e.loc + c < locations && e.reg + c < gpr_count) o.loc[e.loc + c] = gpr[e.reg + c];
    for (unsigned c = 0; c < 4; c++) o.pos[c] = pos_loc + c < locations ? as_f(o.loc[pos_loc + c]) : 0;
  }

  bool varying(uint32_t, uint32_t, bool, float, float, uint32_t &, std::string &why) override {
    why = "a varying read in the vertex stage";
    return false;
  }
};

// A fragment fiber: its quad's pixel, whether it is covered, and the
// triangle and barycentrics it was made with.
struct fragment {
  uint32_t x, y;
  bool covered;
  uint32_t coverage; // a bit per sample
  // The coverage the shader reads: the rasterizer's under the pipeline's
  // sample mask, before any test.
  uint32_t mask_in;
  uint32_t sample; // the one a per-sample invocation shades, else 0
  float sample_z[8];
  uint32_t tri;
  // Weights of vertices 1 and 2 at the pixel centre, at the centroid and
  // at each sample, perspective-correct and linear.
  float persp[2], linear[2];
  float persp_c[2], linear_c[2];
  float persp_s[8][2], linear_s[8][2];
  float z, inv_w;
  float point_s, point_t; // point coordinates
  // The fragment area of the shading rate at this pixel, in pixels; when
  // coarse, the weights, depth, 1/w and point coordinates at the centres of
  // the four areas of the coarse quad holding this pixel's.
  uint32_t aw = 1, ah = 1;
  float area_persp[4][2], area_linear[4][2], area_z[4], area_inv_w[4], area_point[4][2];
};

// Where the samples of a pixel lie, in sixteenths of a pixel from its
// corner: the standard locations by count, or those the enable and
// location registers program.
struct sample_grid {
  uint32_t samples = 1;
  uint8_t x[8] = {8}, y[8] = {8};
};
sample_grid sample_grid_of(const compute_state &cs, uint32_t log2, uint32_t enable_reg, uint32_t locations_reg) {
  static constexpr uint8_t standard[4][8][2] = {
      {{8, 8}},
      {{12, 12}, {4, 4}},
      {{6, 2}, {14, 6}, {2, 10}, {10, 14}},
      {{9, 5}, {7, 11}, {13, 9}, {5, 3}, {3, 13}, {1, 7}, {11, 15}, {15, 1}},
  };
  sample_grid g;
  g.samples = 1u << log2;
  const bool programmed = (cs.reg(enable_reg) >> 1) & 1;
  const uint64_t l = cs.reg(locations_reg) | (uint64_t)cs.reg(locations_reg + 1) << 32;
  for (uint32_t i = 0; i < g.samples; i++) {
    g.x[i] = programmed ? (l >> (8 * i)) & 0xf : standard[log2][i][0];
    g.y[i] = programmed ? (l >> (8 * i + 4)) & 0xf : standard[log2][i][1];
  }
  return g;
}

struct fragment_io : shader_stage_io {
  const std::vector<vertex_out> &verts;
  const std::vector<triangle> &tris;
  const uint32_t *interp; // two bits a location: 1 flat, 2 zero, 3 one
  const uint32_t *repl;   // two bits a location: 1 point s, 2 point t
  uint32_t face_reg = no_reg, persp_reg = no_reg, linear_reg = no_reg, xy_reg = no_reg, zw_reg = no_reg;
  uint32_t sample_id_reg = no_reg, mask_in_reg = no_reg, rhw_reg = no_reg, persp_c_reg = no_reg,
           linear_c_reg = no_reg, persp_s_reg = no_reg, linear_s_reg = no_reg;
  // The locations the shader processor's sample-position reads give.
  sample_grid grid;
  uint32_t out_reg[8] = {}, out_count = 0;
  bool out_half[8] = {};
  std::vector<fragment> frags;
  uint32_t first = 0, count = 0;
  // Integer targets (SP_FS_MRT_REG bits 8 and 9) take half outputs as
  // 16-bit integers, the others as half floats.
  bool out_sint[8] = {}, out_uint[8] = {};
  uint32_t depth_reg = no_reg, mask_reg = no_reg, stencil_reg = no_reg;
  // The location where the varyings give the view index, and the view.
  uint32_t view_loc = 0xff, view = 0;
  // A coarse fragment's x and y are its area's first pixel. The rate input
  // gives log2 of the area's width and of its height, two bits each, the
  // width's first except where `rate_vk` (the Vulkan order, the height's
  // first).
  uint32_t rate_reg = no_reg;
  bool rate_vk = false;
  struct result {
    uint32_t color[8][4];
    bool killed;
    bool has_depth;
    float depth;
    uint32_t sample_mask, stencil_ref;
  };
  std::vector<result> results;

  fragment_io(const std::vector<vertex_out> &v, const std::vector<triangle> &t, const uint32_t *modes)
      : verts(v), tris(t), interp(modes), repl(modes + 8) {}
  uint32_t fibers() const override { return count; }
  bool helper(uint32_t fiber) const override { return !frags[first + fiber].covered; }

  void inputs(uint32_t fiber, uint32_t *gpr, uint32_t n) override {
    const fragment &f = frags[first + fiber];
    const auto put = [&](uint32_t r, uint32_t v) {
      if (r < n) gpr[r] = v;
    };
    if (face_reg != no_reg) {
      // A half register: zero for the front face.
      const uint32_t full = face_reg >> 1, shift = 16 * (face_reg & 1);
      if (full < n) gpr[full] = (gpr[full] & ~(0xffffu << shift)) | (tris[f.tri].front ? 0u : 1u) << shift;
    }
    if (persp_reg != no_reg) {
      put(persp_reg, f_bits(f.persp[0]));
      put(persp_reg + 1, f_bits(f.persp[1]));
    }
    if (linear_reg != no_reg) {
      put(linear_reg, f_bits(f.linear[0]));
      put(linear_reg + 1, f_bits(f.linear[1]));
    }
    // The centre of the fragment area in sixteenths of a pixel.
    if (xy_reg != no_reg) {
      put(xy_reg, f.x * 16 + 8 * f.aw);
      put(xy_reg + 1, f.y * 16 + 8 * f.ah);
    }
    if (zw_reg != no_reg) {
      put(zw_reg, f_bits(f.z));
      put(zw_reg + 1, f_bits(f.inv_w));
    }
    // Sample ids arrive in a half register; the centre's w (the inverse of
    // the interpolated 1/w) in a full one.
    if (sample_id_reg != no_reg) {
      const uint32_t full = sample_id_reg >> 1, shift = 16 * (sample_id_reg & 1);
      if (full < n) gpr[full] = (gpr[full] & ~(0xffffu << shift)) | f.sample << shift;
    }
    if (mask_in_reg != no_reg) put(mask_in_reg, f.mask_in);
    if (rate_reg != no_reg) {
      const uint32_t lw = uint32_t(std::countr_zero(f.aw)), lh = uint32_t(std::countr_zero(f.ah));
      put(rate_reg, rate_vk ? lh | lw << 2 : lw | lh << 2);
    }
    if (rhw_reg != no_reg) put(rhw_reg, f_bits(f.inv_w != 0 ? 1.0f / f.inv_w : 0.0f));
    const auto pair = [&](uint32_t r, const float *v) {
      if (r == no_reg) return;
      put(r, f_bits(v[0]));
      put(r + 1, f_bits(v[1]));
    };
    pair(persp_c_reg, f.persp_c);
    pair(linear_c_reg, f.linear_c);
    pair(persp_s_reg, f.persp_s[f.sample]);
    pair(linear_s_reg, f.linear_s[f.sample]);
  }

  // A sample the pixel does not have is at an undefined position (a shader
  // may compute interpolateAtSample of one where it does not use it): the
  // pixel centre.
  bool sample_position(uint32_t, uint32_t id, float &x, float &y, std::string &) override {
    if (id >= grid.samples) {
      x = y = 0;
      return true;
    }
    x = float(grid.x[id]) / 16 - 0.5f;
    y = float(grid.y[id]) / 16 - 0.5f;
    return true;
  }

  // A half value as its target's channel takes it.
  uint32_t widen(uint32_t t, uint16_t h) const {
    return out_sint[t] ? uint32_t(int32_t(int16_t(h))) : out_uint[t] ? uint32_t(h) : f_bits(f16_to_f32(h));
  }

  void outputs(uint32_t fiber, const uint32_t *gpr, uint32_t n, bool killed) override {
    result &r = results[first + fiber];
    r.killed = killed;
    r.has_depth = depth_reg < n;
    r.depth = r.has_depth ? as_f(gpr[depth_reg]) : 0;
    r.sample_mask = mask_reg < n ? gpr[mask_reg] : ~0u;
    r.stencil_ref = stencil_reg < n ? gpr[stencil_reg] : 0;
    for (uint32_t t = 0; t < out_count; t++)
      for (unsigned c = 0; c < 4; c++) {
        const uint32_t reg = out_reg[t] + c;
        if (out_reg[t] == no_reg) {
          r.color[t][c] = 0;
        } else if (out_half[t]) {
          const uint32_t full = reg >> 1;
          const uint16_t h = full < n ? uint16_t(gpr[full] >> (16 * (reg & 1))) : 0;
          r.color[t][c] = widen(t, h);
        } else {
          r.color[t][c] = reg < n ? gpr[reg] : 0;
        }
      }
  }

  void aliased_output(uint32_t fiber, uint32_t rt, uint32_t comp, uint32_t value, bool half) override {
    if (rt < 8) results[first + fiber].color[rt][comp] = half ? widen(rt, uint16_t(value)) : value;
  }

  bool varying(uint32_t fiber, uint32_t loc, bool flat, float i, float j, uint32_t &out, std::string &why) override {
    if (loc >= locations) {
      why = text("varying location %u", loc);
      return false;
    }
    if (loc == view_loc) {
      out = view;
      return true;
    }
    const fragment &f = frags[first + fiber];
    const triangle &t = tris[f.tri];
    const uint32_t mode = (interp[loc / 16] >> (2 * (loc % 16))) & 3;
    const uint32_t replaced = (repl[loc / 16] >> (2 * (loc % 16))) & 3;
    if (t.point && (replaced == 1 || replaced == 2)) {
      out = f_bits(replaced == 1 ? f.point_s : f.point_t);
      return true;
    }
    if (mode == 2 || mode == 3) {
      out = mode == 3 ? f_bits(1.0f) : 0;
      return true;
    }
    if (flat || mode == 1) {
      out = verts[t.provoking].loc[loc];
      return true;
    }
    const float v0 = as_f(verts[t.v[0]].loc[loc]), v1 = as_f(verts[t.v[1]].loc[loc]),
                v2 = as_f(verts[t.v[2]].loc[loc]);
    if (t.rect) {
      // A rectangle's weights are its fractions across (i) and down (j)
      // from the first vertex to the second: even components follow x and
      // odd ones y, so the (s, t) pairs of the blit shaders run from corner
      // to corner, mirrored when the corners are.
      out = f_bits(v0 + (loc % 2 ? j : i) * (v1 - v0));
      return true;
    }
    out = f_bits(v0 + i * (v1 - v0) + j * (v2 - v0));
    return true;
  }
};

// A vertex of a clipped polygon: clip-space position and its weights of
// the triangle's three vertices.
struct clip_vertex {
  float p[4];
  float b[3];
};

struct rect {
  int32_t x0, y0, x1, y1; // inclusive
};

rect rect_of(uint32_t tl, uint32_t br) {
  return {int32_t(tl & 0x7fff), int32_t((tl >> 16) & 0x7fff), int32_t(br & 0x7fff), int32_t((br >> 16) & 0x7fff)};
}

struct rasterizer {
  state &s;
  compute_state &cs;
  uint32_t chip_id, gen;
  draw_regs r;
  std::string &why;
  float vp[6] = {}; // x offset, x scale, y offset, y scale, z offset, z scale
  bool zero_to_one = true, clip_z = true, clamp_z = false;
  // The driver's clears and blits switch clipping, the viewport transform
  // and the perspective division off: their positions are window
  // coordinates.
  bool clip_off = false, transform_off = false, division_off = false;
  float z_min = 0, z_max = 1;
  uint32_t cull = 0;
  bool front_cw = false;
  rect bounds{};
  // Samples of a pixel and where they lie, in sixteenths of a pixel.
  uint32_t samples = 1;
  uint8_t sample_x[8] = {8}, sample_y[8] = {8};
  // One fragment invocation per covered sample.
  bool per_sample = false;
  // The shading rate (A7XX and later), in log2 sizes: the pipeline's,
  // combined with the primitive's (op 0) and then the attachment's (op 1);
  // each is 1x1 where the rate control does not take it. Off: every area
  // is one pixel.
  struct shading_rate {
    bool on = false, prim = false, att = false;
    uint32_t w = 0, h = 0, op0 = 0, op1 = 0;
    // The attachment: R8 texels of 8x8 pixels, linear or tiled, of layer 0;
    // `lut` turns a texel's value (the Vulkan order, the height's first)
    // into a rate, four bits each.
    uint64_t base = 0, lut = 0;
    uint32_t pitch = 0, width = 0, height = 0;
    bool tiled = false;
    tiling_config tiling;
    std::map<uint64_t, uint32_t> texels; // those read
    std::string fault;                   // the first read that failed
  } rate;
  // Points and lines: the size written at a location or the default, with
  // its limits; the width and whether lines are Bresenham's or rectangles.
  uint32_t fill_mode = 3, psize_loc = 0xff;
  float point_size = 1, psize_min = 1, psize_max = 1, line_width = 1;
  bool bresenham = false;
  // User clip and cull distances: a bit per distance, and the locations of
  // distances 0-3 and 4-7.
  uint32_t clip_mask = 0, cull_mask = 0, dist_loc[2] = {0xff, 0xff};
  // Rasterizer discard, and the primitives that clipping left.
  bool discard = false;
  uint64_t clipped_out = 0;
  std::vector<vertex_out> verts;
  std::vector<triangle> tris;
  std::vector<fragment> frags;

  // The last stage before the rasterizer, whose registers place the point
  // size and the clip and cull distances.
  uint32_t last = 0;
  rect window{};
  // Bin scaling (A7XX and later): the view's offset, in pixels, that moves
  // the scaled bin's positions and scissors to the bin's window; without
  // multiview each viewport takes the offset of the view of its index.
  int32_t bin_dx = 0, bin_dy = 0;
  int32_t slot_dx[6] = {}, slot_dy[6] = {};
  bool bin_scaling = false, slot_per_viewport = false;

  rasterizer(state &st, compute_state &c, uint32_t chip, std::string &w)
      : s(st), cs(c), chip_id(chip), gen(generation_of(chip)), r(regs_of(gen)), why(w) {}

  bool fail(const std::string &t) {
    why = t;
    return false;
  }

  // The attachment's rate at pixel (x, y); texels past its extent give 1x1.
  uint32_t attachment_rate(uint32_t x, uint32_t y) {
    const uint32_t tx = x / 8, ty = y / 8;
    if (tx >= rate.width || ty >= rate.height) return 0;
    const uint64_t key = uint64_t(ty) << 32 | tx;
    auto it = rate.texels.find(key);
    if (it == rate.texels.end()) {
      const uint64_t at = rate.base + (rate.tiled ? tiled_offset(tx, ty, 1, rate.pitch, rate.tiling)
                                                  : uint64_t(ty) * rate.pitch + tx);
      uint8_t v = 0;
      std::string w;
      if (!gpu_access(s, at, &v, 1, false, w) && rate.fault.empty()) rate.fault = "the shading-rate attachment: " + w;
      it = rate.texels.emplace(key, uint32_t(rate.lut >> (4 * (v & 0xf))) & 0xf).first;
    }
    return it->second;
  }

  // Vulkan's combiner ops on log2 sizes, each input clamped to 4 pixels:
  // KEEP, REPLACE, MIN, MAX, MUL (the strict product).
  static void combine(uint32_t op, uint32_t &w, uint32_t &h, uint32_t bw, uint32_t bh) {
    w = std::min(w, 2u), h = std::min(h, 2u), bw = std::min(bw, 2u), bh = std::min(bh, 2u);
    switch (op) {
    case 1: w = bw, h = bh; break;
    case 2: w = std::min(w, bw), h = std::min(h, bh); break;
    case 3: w = std::max(w, bw), h = std::max(h, bh); break;
    case 4: w += bw, h += bh; break;
    default: break;
    }
  }

  // The fragment area of primitive t at pixel (x, y), in pixels: the
  // combined rate, clamped to the rate the GPU has at the sample count with
  // the largest area inside it, of the aspect nearest its own (then the
  // wider).
  void area_of(const triangle &t, uint32_t x, uint32_t y, uint32_t &aw, uint32_t &ah) {
    aw = ah = 1;
    if (!rate.on) return;
    uint32_t w = rate.w, h = rate.h;
    const uint32_t p = rate.prim ? t.rate : 0, a = rate.att ? attachment_rate(x, y) : 0;
    combine(rate.op0, w, h, p & 3, (p >> 2) & 3);
    combine(rate.op1, w, h, a & 3, (a >> 2) & 3);
    struct supported {
      uint32_t w, h, samples;
    };
    static constexpr supported rates[] = {{2, 2, 0x1}, {2, 1, 0x3}, {1, 2, 0x3}, {1, 1, 0x7},
                                          {1, 0, 0x7}, {0, 1, 0x7}, {0, 0, ~0u}};
    const int aspect = int(w) - int(h);
    const supported *best = nullptr;
    for (const supported &r : rates) {
      if (r.w > w || r.h > h || !(r.samples & samples) || (r.w == 1 && r.h == 2 && gen < 8)) continue;
      const auto key = [&](const supported &c) {
        return std::make_tuple(c.w + c.h, -std::abs(int(c.w) - int(c.h) - aspect), c.w);
      };
      if (!best || key(r) > key(*best)) best = &r;
    }
    aw = 1u << best->w, ah = 1u << best->h;
  }

  // The centres of the fragment areas of the coarse quad holding pixel
  // (x, y) of a fragment whose area is set, in fixed point.
  void area_centres(const fragment &f, int64_t cx[4], int64_t cy[4]) const {
    const int64_t one = 1 << subpixel_bits, half = one / 2;
    const int64_t aqx = f.x / (2 * f.aw) * 2, aqy = f.y / (2 * f.ah) * 2;
    for (int a = 0; a < 4; a++) {
      cx[a] = (aqx + (a & 1)) * f.aw * one + f.aw * half;
      cy[a] = (aqy + (a >> 1)) * f.ah * one + f.ah * half;
    }
  }

  void setup() {
    const uint32_t clip = cs.reg(r.clip);
    zero_to_one = (clip >> 6) & 1;
    clip_z = !((clip >> 1) & 1);
    clamp_z = (clip >> 5) & 1;
    clip_off = clip & 1;
    transform_off = (clip >> 8) & 1;
    division_off = (clip >> 9) & 1;
    const uint32_t su = cs.reg(r.cull);
    cull = su & 3;
    front_cw = (su >> 2) & 1;
    window = rect_of(cs.reg(r.window_scissor), cs.reg(r.window_scissor + 1));
    use_viewport(0);
    setup_samples();
    setup_points_and_lines(su);
  }

  // Viewport i: its transform, depth range and scissor, under the scissor
  // of the same index and the window scissor.
  void use_viewport(uint32_t i) {
    if (slot_per_viewport && i < 6) bin_dx = slot_dx[i], bin_dy = slot_dy[i];
    for (uint32_t k = 0; k < 6; k++) vp[k] = as_f(cs.reg(r.viewport + 6 * i + k));
    z_min = as_f(cs.reg(r.depth_range + 2 * i));
    z_max = as_f(cs.reg(r.depth_range + 2 * i + 1));
    const rect a = rect_of(cs.reg(r.screen_scissor + 2 * i), cs.reg(r.screen_scissor + 2 * i + 1));
    const rect b = rect_of(cs.reg(r.viewport_scissor + 2 * i), cs.reg(r.viewport_scissor + 2 * i + 1));
    const rect &c = window;
    bounds = {std::max({a.x0 + bin_dx, b.x0 + bin_dx, c.x0}), std::max({a.y0 + bin_dy, b.y0 + bin_dy, c.y0}),
              std::min({a.x1 + bin_dx, b.x1 + bin_dx, c.x1}), std::min({a.y1 + bin_dy, b.y1 + bin_dy, c.y1})};
  }

  // The density-map bin scaling of the view: with bit 6 of the scaling
  // control set, the driver's viewports and scissors describe the scaled
  // bin and the rasterizer moves them by the view's offset (A7XX: 10 bits
  // in units of 4 pixels, three views a register; A8XX: x and y in 16 bits
  // each, a register per view). The fragment sizes the control also holds
  // are the driver's to apply. `per_viewport` (no multiview): a primitive
  // takes the offset of the view its viewport index names, as the driver's
  // per-layer viewports, each made for its layer's view, expect.
  bool setup_bin_scaling(uint32_t view, bool per_viewport) {
    if (gen < 7) return true;
    const uint32_t control = cs.reg(gen == 8 ? 0x8206 : 0x8008);
    if (!(control & 0x40)) return true;
    if ((control & 0xff) != 0x40) return fail(text("bin scaling control 0x%x", control));
    if (view >= 6) return fail(text("bin scaling of view %u (six views have offsets)", view));
    bin_scaling = true;
    for (uint32_t k = 0; k < 6; k++) {
      if (gen == 8) {
        const uint32_t xy = cs.reg(0x8220 + k);
        slot_dx[k] = int32_t(xy & 0xffff), slot_dy[k] = int32_t(xy >> 16);
      } else {
        const uint32_t shift = 10 * (k % 3);
        slot_dx[k] = int32_t((cs.reg(0x8009 + k / 3) >> shift) & 0x3ff) * 4;
        slot_dy[k] = int32_t((cs.reg(0x800b + k / 3) >> shift) & 0x3ff) * 4;
      }
    }
    bin_dx = slot_dx[view], bin_dy = slot_dy[view];
    slot_per_viewport = per_viewport;
    use_viewport(0);
    return true;
  }

  // Sizes in unsigned 12.4 fixed point; the half line width with two
  // fraction bits.
  void setup_points_and_lines(uint32_t su) {
    fill_mode = cs.reg(r.fill) & 3;
    line_width = float((su >> 3) & 0xff) / 2;
    bresenham = !((su >> 13) & 1);
    const uint32_t limits = cs.reg(gen == 8 ? 0x820a : 0x8091), size = cs.reg(gen == 8 ? 0x820b : 0x8092);
    psize_min = float(limits & 0xffff) / 16;
    psize_max = float(limits >> 16) / 16;
    point_size = float(size & 0xffff) / 16;
    const stage_out_regs o = stage_out_of(gen, last);
    psize_loc = (cs.reg(o.pack) >> 16) & 0xff;
    const uint32_t masks = cs.reg(o.masks), clip = cs.reg(o.clip);
    clip_mask = masks & 0xff;
    cull_mask = (masks >> 8) & 0xff;
    dist_loc[0] = (clip >> 8) & 0xff;
    dist_loc[1] = (clip >> 16) & 0xff;
  }

  // What the point, line and distance registers ask for that cannot be
  // read; empty when nothing.
  std::string unreadable() const {
    for (uint32_t i = 0; i < 8; i++)
      if (((clip_mask | cull_mask) >> i) & 1 && dist_loc[i / 4] + i % 4 >= locations)
        return text("clip or cull distance %u at no varying location", i);
    return "";
  }

  float distance(uint32_t vertex, uint32_t i) const { return as_f(verts[vertex].loc[dist_loc[i / 4] + i % 4]); }

  // A primitive whose vertices all have one cull distance below zero is
  // dropped whole.
  bool culled_by_distance(const uint32_t *v, uint32_t n) const {
    for (uint32_t i = 0; i < 8; i++) {
      if (!((cull_mask >> i) & 1)) continue;
      bool all = true;
      for (uint32_t k = 0; k < n; k++) all = all && distance(v[k], i) < 0;
      if (all) return true;
    }
    return false;
  }

  // The clip planes: the sides of the view volume (the depth ones only with
  // depth clipping), w > 0, then the user clip distances, interpolated in
  // clip space through the vertex weights. Inside where not negative.
  static constexpr uint32_t planes = 7 + 8;
  bool plane_on(uint32_t k) const {
    if (k < 6 && clip_off) return false;
    if (k == 6 && division_off) return false;
    return k < 4 || k == 6 || (k < 6 && clip_z) || (k >= 7 && ((clip_mask >> (k - 7)) & 1));
  }
  float plane_distance(uint32_t k, const triangle &t, const clip_vertex &v) const {
    switch (k) {
    case 0: return v.p[3] + v.p[0];
    case 1: return v.p[3] - v.p[0];
    case 2: return v.p[3] + v.p[1];
    case 3: return v.p[3] - v.p[1];
    case 4: return zero_to_one ? v.p[2] : v.p[3] + v.p[2];
    case 5: return v.p[3] - v.p[2];
    case 6: return v.p[3] - 1e-30f;
    default: {
      float d = 0;
      for (int c = 0; c < 3; c++)
        if (v.b[c] != 0) d += v.b[c] * distance(t.v[c], k - 7);
      return d;
    }
    }
  }

  // The rasterizer's own copy of the sample count and locations.
  void setup_samples() {
    const sample_grid g = sample_grid_of(cs, cs.reg(gen == 8 ? 0x8232 : 0x80a2) & 3, gen == 8 ? 0x8237 : 0x80a4,
                                         gen == 8 ? 0x8238 : 0x80a5);
    samples = g.samples;
    memcpy(sample_x, g.x, sizeof sample_x);
    memcpy(sample_y, g.y, sizeof sample_y);
    per_sample = cs.reg(gras_per_sample) & 1;
  }

  // Sutherland-Hodgman against one plane: d(v) >= 0 inside.
  template <typename D> static std::vector<clip_vertex> clip_plane(const std::vector<clip_vertex> &in, D d) {
    std::vector<clip_vertex> out;
    for (size_t k = 0; k < in.size(); k++) {
      const clip_vertex &a = in[k], &b = in[(k + 1) % in.size()];
      const float da = d(a), db = d(b);
      if (da >= 0) out.push_back(a);
      if ((da >= 0) != (db >= 0)) {
        const float t = da / (da - db);
        clip_vertex m;
        for (int c = 0; c < 4; c++) m.p[c] = a.p[c] + t * (b.p[c] - a.p[c]);
        for (int c = 0; c < 3; c++) m.b[c] = a.b[c] + t * (b.b[c] - a.b[c]);
        out.push_back(m);
      }
    }
    return out;
  }

  // Vertex k of the primitive with its weights.
  clip_vertex corner(const triangle &t, int k) const {
    clip_vertex c;
    memcpy(c.p, verts[t.v[k]].pos, sizeof c.p);
    for (int i = 0; i < 3; i++) c.b[i] = i == k ? 1.0f : 0.0f;
    return c;
  }

  std::vector<clip_vertex> clip(const triangle &t) {
    std::vector<clip_vertex> poly = {corner(t, 0), corner(t, 1), corner(t, 2)};
    for (uint32_t k = 0; k < planes; k++)
      if (plane_on(k)) poly = clip_plane(poly, [&](const clip_vertex &v) { return plane_distance(k, t, v); });
    return poly;
  }

  struct screen_vertex {
    int64_t x, y; // fixed point
    float z, inv_w;
    float b[3];
  };

  // Window positions as far as 2^22 pixels keep the edge functions' products
  // within 64 bits; one past that, or not finite (a NaN position, or one
  // clipping does not bound), is not rasterized.
  static constexpr double max_window = double(1 << 22);

  // The window position of `c`; false when it lies outside the rasterizer's
  // range.
  bool project(const clip_vertex &c, screen_vertex &v) {
    const float iw = division_off ? 1.0f : 1.0f / c.p[3];
    const float x = transform_off ? c.p[0] * iw : vp[0] + vp[1] * c.p[0] * iw,
                y = transform_off ? c.p[1] * iw : vp[2] + vp[3] * c.p[1] * iw;
    if (!(std::fabs(x) < max_window) || !(std::fabs(y) < max_window)) return false;
    v.x = (int64_t)std::llround((double)x * (1 << subpixel_bits)) + ((int64_t)bin_dx << subpixel_bits);
    v.y = (int64_t)std::llround((double)y * (1 << subpixel_bits)) + ((int64_t)bin_dy << subpixel_bits);
    // The viewport's depth offset and scale hold the depth convention.
    v.z = transform_off ? c.p[2] * iw : vp[4] + vp[5] * c.p[2] * iw;
    v.inv_w = iw;
    memcpy(v.b, c.b, sizeof v.b);
    return true;
  }

  static int64_t edge(const screen_vertex &a, const screen_vertex &b, int64_t px, int64_t py) {
    return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
  }
  // Samples exactly on an edge belong to the triangle when it is a top
  // edge (horizontal, the inside below) or a left edge.
  static bool owns_edge(const screen_vertex &a, const screen_vertex &b) {
    const int64_t dx = b.x - a.x, dy = b.y - a.y;
    return (dy == 0 && dx > 0) || dy < 0;
  }

  // The weights of the triangle's vertices 1 and 2 at a point whose edge
  // functions are `e`: screen-space weights of the corners, then the
  // triangle's own, perspective-correct and linear; `den` the interpolated
  // 1/w.
  static void weights(const screen_vertex *const v[3], int64_t area, const int64_t e[3], float persp[2],
                      float linear[2], double &den) {
    const double s[3] = {(double)e[0] / area, (double)e[1] / area, (double)e[2] / area};
    double pw[3], lin[3] = {0, 0, 0}, per[3] = {0, 0, 0};
    den = 0;
    for (int c = 0; c < 3; c++) den += pw[c] = s[c] * v[c]->inv_w;
    for (int c = 0; c < 3; c++)
      for (int o = 0; o < 3; o++) {
        lin[o] += s[c] * v[c]->b[o];
        per[o] += (den != 0 ? pw[c] / den : 0) * v[c]->b[o];
      }
    persp[0] = (float)per[1];
    persp[1] = (float)per[2];
    linear[0] = (float)lin[1];
    linear[1] = (float)lin[2];
  }

  // Rasterizes one triangle of a clipped polygon into quads of fragments.
  void raster(uint32_t tri, screen_vertex v0, screen_vertex v1, screen_vertex v2) {
    int64_t area = edge(v0, v1, v2.x, v2.y);
    if (area == 0) return;
    if (area < 0) {
      std::swap(v1, v2);
      area = -area;
    }
    const screen_vertex *v[3] = {&v0, &v1, &v2};
    const int64_t one = 1 << subpixel_bits, half = one / 2;
    int64_t minx = std::min({v0.x, v1.x, v2.x}), maxx = std::max({v0.x, v1.x, v2.x});
    int64_t miny = std::min({v0.y, v1.y, v2.y}), maxy = std::max({v0.y, v1.y, v2.y});
    const int32_t x0 = (int32_t)std::max<int64_t>(bounds.x0, (minx - half) / one - 1) & ~1,
                  x1 = (int32_t)std::min<int64_t>(bounds.x1, (maxx - half) / one + 1),
                  y0 = (int32_t)std::max<int64_t>(bounds.y0, (miny - half) / one - 1) & ~1,
                  y1 = (int32_t)std::min<int64_t>(bounds.y1, (maxy - half) / one + 1);
    const bool own[3] = {owns_edge(v1, v2), owns_edge(v2, v0), owns_edge(v0, v1)};
    for (int32_t qy = std::max(y0, 0); qy <= y1; qy += 2)
      for (int32_t qx = std::max(x0, 0); qx <= x1; qx += 2) {
        fragment q[4];
        bool any = false;
        for (int k = 0; k < 4; k++) {
          const int32_t x = qx + (k & 1), y = qy + (k >> 1);
          const int64_t px = (int64_t)x * one + half, py = (int64_t)y * one + half;
          const int64_t e[3] = {edge(v1, v2, px, py), edge(v2, v0, px, py), edge(v0, v1, px, py)};
          const bool inside = x >= bounds.x0 && x <= bounds.x1 && y >= bounds.y0 && y <= bounds.y1;
          fragment &f = q[k];
          f.coverage = 0;
          f.sample = 0;
          for (uint32_t n = 0; n < samples; n++) {
            const int64_t sx = (int64_t)x * one + sample_x[n] * (one / 16),
                          sy = (int64_t)y * one + sample_y[n] * (one / 16);
            const int64_t es[3] = {edge(v1, v2, sx, sy), edge(v2, v0, sx, sy), edge(v0, v1, sx, sy)};
            bool covered = inside;
            for (int c = 0; c < 3; c++) covered = covered && (es[c] > 0 || (es[c] == 0 && own[c]));
            f.coverage |= uint32_t(covered) << n;
            float z = (float)(((double)es[0] * v0.z + (double)es[1] * v1.z + (double)es[2] * v2.z) / area);
            if (clamp_z) z = std::clamp(z, std::min(z_min, z_max), std::max(z_min, z_max));
            f.sample_z[n] = z;
            double unused;
            weights(v, area, es, f.persp_s[n], f.linear_s[n], unused);
          }
          const bool in = f.coverage != 0;
          double den = 0;
          weights(v, area, e, f.persp, f.linear, den);
          // The centroid: the centre of a fully covered pixel, else its
          // first covered sample (inside the primitive, as the centre may
          // not be).
          const uint32_t full = (1u << samples) - 1;
          const uint32_t at = f.coverage == full || !f.coverage ? ~0u : uint32_t(std::countr_zero(f.coverage));
          memcpy(f.persp_c, at == ~0u ? f.persp : f.persp_s[at], sizeof f.persp_c);
          memcpy(f.linear_c, at == ~0u ? f.linear : f.linear_s[at], sizeof f.linear_c);
          f.x = (uint32_t)x;
          f.y = (uint32_t)y;
          f.covered = in;
          f.tri = tri;
          const double s[3] = {(double)e[0] / area, (double)e[1] / area, (double)e[2] / area};
          float z = (float)(s[0] * v0.z + s[1] * v1.z + s[2] * v2.z);
          if (clamp_z) z = std::clamp(z, std::min(z_min, z_max), std::max(z_min, z_max));
          f.z = z;
          f.inv_w = (float)den;
          area_of(tris[tri], f.x, f.y, f.aw, f.ah);
          if (rate.on) {
            int64_t acx[4], acy[4];
            area_centres(f, acx, acy);
            for (int a = 0; a < 4; a++) {
              const int64_t cx = acx[a], cy = acy[a];
              const int64_t ec[3] = {edge(v1, v2, cx, cy), edge(v2, v0, cx, cy), edge(v0, v1, cx, cy)};
              double dc = 0;
              weights(v, area, ec, f.area_persp[a], f.area_linear[a], dc);
              const double sc[3] = {(double)ec[0] / area, (double)ec[1] / area, (double)ec[2] / area};
              float zc = (float)(sc[0] * v0.z + sc[1] * v1.z + sc[2] * v2.z);
              if (clamp_z) zc = std::clamp(zc, std::min(z_min, z_max), std::max(z_min, z_max));
              f.area_z[a] = zc;
              f.area_inv_w[a] = (float)dc;
            }
          }
          any |= in;
        }
        if (any) frags.insert(frags.end(), q, q + 4);
      }
  }

  // Front or back by the sign of the area in framebuffer coordinates.
  bool front_of(const std::vector<screen_vertex> &p) const {
    double a = 0;
    for (size_t k = 0; k < p.size(); k++) {
      const screen_vertex &u = p[k], &w = p[(k + 1) % p.size()];
      a += (double)u.x * w.y - (double)w.x * u.y;
    }
    a = -a;
    return front_cw ? a < 0 : a > 0;
  }

  // A clipped polygon in window space, counted as passing clipping; empty
  // when clipping left nothing, primitives are discarded after it or a
  // vertex lies outside the rasterizer's range.
  std::vector<screen_vertex> projected(const std::vector<clip_vertex> &poly) {
    std::vector<screen_vertex> sv;
    if (poly.size() < 3) return sv;
    clipped_out++;
    if (discard) return sv;
    for (const clip_vertex &c : poly)
      if (!project(c, sv.emplace_back())) return {};
    return sv;
  }

  void triangle_in(const triangle &t0) {
    use_viewport(t0.viewport);
    if (culled_by_distance(t0.v, 3)) return;
    const std::vector<screen_vertex> sv = projected(clip(t0));
    if (sv.empty()) return;
    triangle t = t0;
    t.front = front_of(sv);
    if ((t.front && (cull & 1)) || (!t.front && (cull & 2))) return;
    tris.push_back(t);
    const uint32_t id = uint32_t(tris.size() - 1);
    // Polygon modes: the triangle's edges as lines, each clipped on its own
    // (edges that clipping makes are not drawn), or its vertices as points.
    if (fill_mode == 2) {
      for (int k = 0; k < 3; k++) segment(id, corner(t, k), corner(t, (k + 1) % 3));
      return;
    }
    if (fill_mode == 1) {
      for (int k = 0; k < 3; k++) point(id, k);
      return;
    }
    for (size_t k = 1; k + 1 < sv.size(); k++) raster(id, sv[0], sv[k], sv[k + 1]);
  }

  // A rectangle of a rectangle list: its corners in window space are those
  // of its two vertices and the two that mix their coordinates; it is
  // neither clipped by distances nor culled. The corners' weights of
  // vertices 1 and 2 are the fractions across and down the rectangle
  // (vertex 2 is vertex 1 again), which the varyings read.
  void rect_in(const triangle &t0) {
    use_viewport(t0.viewport);
    clip_vertex a = corner(t0, 0), b = corner(t0, 1);
    clip_vertex c1 = a, c2 = b;
    c1.p[0] = b.p[0] / b.p[3] * a.p[3];
    c2.p[0] = a.p[0] / a.p[3] * b.p[3];
    const auto across = [](clip_vertex &c, float x, float y) {
      c.b[0] = 1 - x - y, c.b[1] = x, c.b[2] = y;
    };
    across(a, 0, 0), across(c1, 1, 0), across(b, 1, 1), across(c2, 0, 1);
    std::vector<clip_vertex> poly = {a, c1, b, c2};
    for (uint32_t k = 0; k < 7; k++)
      if (plane_on(k)) poly = clip_plane(poly, [&](const clip_vertex &v) { return plane_distance(k, t0, v); });
    const std::vector<screen_vertex> sv = projected(poly);
    if (sv.empty()) return;
    triangle t = t0;
    t.front = true;
    tris.push_back(t);
    const uint32_t id = uint32_t(tris.size() - 1);
    for (size_t k = 1; k + 1 < sv.size(); k++) raster(id, sv[0], sv[k], sv[k + 1]);
  }

  // Lines and points are always front facing.
  void line_in(const triangle &t0) {
    use_viewport(t0.viewport);
    if (culled_by_distance(t0.v, 2)) return;
    clip_vertex a = corner(t0, 0), b = corner(t0, 1);
    if (!clip_segment(t0, a, b)) return;
    clipped_out++;
    if (discard) return;
    tris.push_back(t0);
    line_pixels(uint32_t(tris.size() - 1), a, b);
  }

  void point_in(const triangle &t0) {
    use_viewport(t0.viewport);
    if (culled_by_distance(t0.v, 1) || !inside(t0, corner(t0, 0))) return;
    clipped_out++;
    if (discard) return;
    tris.push_back(t0);
    point(uint32_t(tris.size() - 1), 0);
  }

  // Pixels of one primitive and the samples of each it covers.
  struct covered_pixel {
    int32_t x, y;
    uint32_t coverage;
  };

  // The pixels inside the scissors, as fragments in quads in raster order;
  // `fill` gives each its weights, depth and point coordinates at a point
  // in fixed point: its pixel's centre, and with a shading rate those of the
  // areas of its coarse quad.
  template <typename F> void emit(uint32_t prim, std::vector<covered_pixel> &px, F fill) {
    const int64_t one = 1 << subpixel_bits, half = one / 2;
    std::erase_if(px, [&](const covered_pixel &p) {
      return !p.coverage || p.x < bounds.x0 || p.x > bounds.x1 || p.y < bounds.y0 || p.y > bounds.y1;
    });
    std::sort(px.begin(), px.end(), [](const covered_pixel &a, const covered_pixel &b) {
      return std::make_tuple(a.y / 2, a.x / 2, a.y, a.x) < std::make_tuple(b.y / 2, b.x / 2, b.y, b.x);
    });
    for (size_t i = 0; i < px.size();) {
      const int32_t qx = px[i].x & ~1, qy = px[i].y & ~1;
      fragment q[4] = {};
      for (int k = 0; k < 4; k++) {
        fragment &f = q[k];
        f.x = uint32_t(qx + (k & 1));
        f.y = uint32_t(qy + (k >> 1));
        f.tri = prim;
        fill(f, int64_t(f.x) * one + half, int64_t(f.y) * one + half);
        area_of(tris[prim], f.x, f.y, f.aw, f.ah);
        if (rate.on) {
          int64_t cx[4], cy[4];
          area_centres(f, cx, cy);
          for (int a = 0; a < 4; a++) {
            fragment c = f;
            fill(c, cx[a], cy[a]);
            memcpy(f.area_persp[a], c.persp, sizeof c.persp);
            memcpy(f.area_linear[a], c.linear, sizeof c.linear);
            f.area_z[a] = c.z;
            f.area_inv_w[a] = c.inv_w;
            f.area_point[a][0] = c.point_s;
            f.area_point[a][1] = c.point_t;
          }
        }
        // Points and lines interpolate at the pixel centre for every
        // location.
        memcpy(f.persp_c, f.persp, sizeof f.persp_c);
        memcpy(f.linear_c, f.linear, sizeof f.linear_c);
        for (uint32_t n = 0; n < samples; n++) {
          f.sample_z[n] = f.z;
          memcpy(f.persp_s[n], f.persp, sizeof f.persp);
          memcpy(f.linear_s[n], f.linear, sizeof f.linear);
        }
      }
      for (; i < px.size() && (px[i].x & ~1) == qx && (px[i].y & ~1) == qy; i++) {
        fragment &f = q[(px[i].x & 1) | (px[i].y & 1) << 1];
        f.coverage |= px[i].coverage;
        f.covered = true;
      }
      frags.insert(frags.end(), q, q + 4);
    }
  }

  // Weights, depth and 1/w at a point of the segment from a to b, at
  // parameter t of window space.
  void along(fragment &f, const screen_vertex &a, const screen_vertex &b, double t) const {
    t = std::clamp(t, 0.0, 1.0);
    const double qa = (1 - t) * a.inv_w, qb = t * b.inv_w, den = qa + qb;
    double per[3], lin[3];
    for (int c = 0; c < 3; c++) {
      lin[c] = (1 - t) * a.b[c] + t * b.b[c];
      per[c] = den != 0 ? (qa * a.b[c] + qb * b.b[c]) / den : lin[c];
    }
    f.persp[0] = float(per[1]);
    f.persp[1] = float(per[2]);
    f.linear[0] = float(lin[1]);
    f.linear[1] = float(lin[2]);
    float z = float((1 - t) * a.z + t * b.z);
    if (clamp_z) z = std::clamp(z, std::min(z_min, z_max), std::max(z_min, z_max));
    f.z = z;
    f.inv_w = float(den);
  }

  // Cuts the segment to the clip volume; false when nothing is left.
  bool clip_segment(const triangle &t, clip_vertex &a, clip_vertex &b) const {
    for (uint32_t k = 0; k < planes; k++) {
      if (!plane_on(k)) continue;
      const float da = plane_distance(k, t, a), db = plane_distance(k, t, b);
      if (da < 0 && db < 0) return false;
      if ((da < 0) != (db < 0)) {
        clip_vertex &out = da < 0 ? a : b;
        const float s = da / (da - db);
        clip_vertex m;
        for (int c = 0; c < 4; c++) m.p[c] = a.p[c] + s * (b.p[c] - a.p[c]);
        for (int c = 0; c < 3; c++) m.b[c] = a.b[c] + s * (b.b[c] - a.b[c]);
        out = m;
      }
    }
    return true;
  }

  bool inside(const triangle &t, const clip_vertex &c) const {
    for (uint32_t p = 0; p < planes; p++)
      if (plane_on(p) && plane_distance(p, t, c) < 0) return false;
    return true;
  }

  // A line segment between two vertices of primitive `prim`: clipped, then
  // Bresenham's pixels or the rectangle's samples, interpolated by where
  // the pixel centre falls along the segment.
  void segment(uint32_t prim, clip_vertex a, clip_vertex b) {
    if (clip_segment(tris[prim], a, b)) line_pixels(prim, a, b);
  }

  void line_pixels(uint32_t prim, const clip_vertex &a, const clip_vertex &b) {
    screen_vertex sa, sb;
    if (!project(a, sa) || !project(b, sb)) return;
    const int64_t one = 1 << subpixel_bits;
    std::vector<covered_pixel> px;
    if (bresenham) {
      std::vector<std::pair<int32_t, int32_t>> at;
      diamond_exit_pixels(sa.x, sa.y, sb.x, sb.y, one, uint32_t(std::lround(line_width)), at);
      for (const auto &[x, y] : at) px.push_back({x, y, (1u << samples) - 1});
    } else {
      const convex_area q = line_rectangle(sa.x, sa.y, sb.x, sb.y, one, line_width);
      if (q.n == 0) return;
      int64_t x0, y0, x1, y1;
      q.bounds(x0, y0, x1, y1);
      for (int64_t y = std::max<int64_t>(bounds.y0, y0 / one - 1); y <= std::min<int64_t>(bounds.y1, y1 / one + 1); y++)
        for (int64_t x = std::max<int64_t>(bounds.x0, x0 / one - 1); x <= std::min<int64_t>(bounds.x1, x1 / one + 1);
             x++) {
          uint32_t cov = 0;
          for (uint32_t n = 0; n < samples; n++)
            cov |= uint32_t(q.contains(x * one + sample_x[n] * (one / 16), y * one + sample_y[n] * (one / 16))) << n;
          if (cov) px.push_back({int32_t(x), int32_t(y), cov});
        }
    }
    const double dx = double(sb.x - sa.x), dy = double(sb.y - sa.y), len2 = dx * dx + dy * dy;
    emit(prim, px, [&](fragment &f, int64_t at_x, int64_t at_y) {
      const double cx = double(at_x - sa.x), cy = double(at_y - sa.y);
      along(f, sa, sb, len2 > 0 ? (cx * dx + cy * dy) / len2 : 0);
    });
  }

  // Vertex k of primitive `prim` as a point: dropped when outside the clip
  // volume, else a square of its size around it.
  void point(uint32_t prim, int k) {
    const triangle &t = tris[prim];
    const clip_vertex c = corner(t, k);
    if (!inside(t, c)) return;
    screen_vertex v;
    if (!project(c, v)) return;
    float size = point_size;
    if (psize_loc < locations) size = as_f(verts[t.v[k]].loc[psize_loc]);
    size = std::isnan(size) ? psize_min : std::clamp(size, psize_min, psize_max);
    const int64_t one = 1 << subpixel_bits;
    const int64_t h = std::llround(double(size) * one / 2), x0 = v.x - h, x1 = v.x + h, y0 = v.y - h, y1 = v.y + h;
    std::vector<covered_pixel> px;
    for (int64_t y = std::max<int64_t>(bounds.y0, y0 / one - 1); y <= std::min<int64_t>(bounds.y1, y1 / one + 1); y++)
      for (int64_t x = std::max<int64_t>(bounds.x0, x0 / one - 1); x <= std::min<int64_t>(bounds.x1, x1 / one + 1); x++) {
        uint32_t cov = 0;
        for (uint32_t n = 0; n < samples; n++) {
          const int64_t sx = x * one + sample_x[n] * (one / 16), sy = y * one + sample_y[n] * (one / 16);
          cov |= uint32_t(sx >= x0 && sx < x1 && sy >= y0 && sy < y1) << n;
        }
        if (cov) px.push_back({int32_t(x), int32_t(y), cov});
      }
    emit(prim, px, [&](fragment &f, int64_t at_x, int64_t at_y) {
      along(f, v, v, 0);
      f.point_s = float(0.5 + double(at_x - v.x) / (double(size) * one));
      f.point_t = float(0.5 + double(at_y - v.y) / (double(size) * one));
    });
  }
};

// The vertex indices the draw's primitives use, in order, with restarts
// as ~0u.
bool fetch_indices(state &s, const compute_state &cs, const draw_regs &r, const draw_call &dc,
                   std::vector<uint32_t> &out, std::string &why) {
  const uint32_t base = cs.reg(vfd_index_offset);
  out.clear();
  if (!dc.indexed) {
    for (uint32_t i = 0; i < dc.count; i++) out.push_back(base + i);
    return true;
  }
  const uint32_t size_code = (dc.initiator >> 10) & 3;
  const uint32_t bytes = size_code == 0 ? 1 : size_code == 1 ? 2 : 4;
  const bool restart = cs.reg(r.restart) & 1;
  const uint32_t mask = bytes == 4 ? 0xffffffffu : (1u << (8 * bytes)) - 1;
  const uint32_t restart_index = cs.reg(r.restart_index) & mask;
  std::vector<uint8_t> data((size_t)dc.count * bytes);
  const uint64_t avail = dc.max_index > dc.first_index ? dc.max_index - dc.first_index : 0;
  const uint64_t n = std::min<uint64_t>(dc.count, avail);
  if (n && !gpu_access(s, dc.index_address + (uint64_t)dc.first_index * bytes, data.data(), n * bytes, false, why)) {
    why = "index fetch: " + why;
    return false;
  }
  for (uint32_t i = 0; i < dc.count; i++) {
    uint32_t v = 0;
    memcpy(&v, &data[(size_t)i * bytes], bytes);
    out.push_back(restart && v == restart_index ? ~0u : v + base);
  }
  return true;
}

// Triangles of the topology over one instance's vertices (fiber numbers),
// in the order the primitives are drawn.
bool assemble(topology topo, bool provoking_last, const std::vector<uint32_t> &ids, uint32_t first_fiber,
              std::vector<triangle> &out, std::string &why) {
  // Runs between restarts assemble on their own.
  size_t start = 0;
  while (start <= ids.size()) {
    size_t end = start;
    while (end < ids.size() && ids[end] != ~0u) end++;
    const uint32_t n = uint32_t(end - start);
    const auto fib = [&](uint32_t k) { return first_fiber + uint32_t(start) + k; };
    const auto add = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t first, uint32_t last) {
      out.push_back({{fib(a), fib(b), fib(c)}, provoking_last ? fib(last) : fib(first), true});
    };
    switch (topo) {
    case topology::triangles:
      for (uint32_t k = 0; k + 2 < n; k += 3) add(k, k + 1, k + 2, k, k + 2);
      break;
    case topology::triangle_strip:
      for (uint32_t k = 0; k + 2 < n; k++) {
        // Odd triangles swap their last two vertices to keep the winding.
        if (k & 1)
          add(k, k + 2, k + 1, k, k + 2);
        else
          add(k, k + 1, k + 2, k, k + 2);
      }
      break;
    case topology::triangle_fan:
      for (uint32_t k = 1; k + 1 < n; k++) add(0, k, k + 1, k, k + 1);
      break;
    case topology::triangles_adj:
      for (uint32_t k = 0; k + 5 < n; k += 6) add(k, k + 2, k + 4, k, k + 4);
      break;
    case topology::triangle_strip_adj:
      for (uint32_t k = 0; 2 * k + 5 < n; k++) {
        const uint32_t a = 2 * k;
        if (k & 1)
          add(a + 2, a, a + 4, a, a + 4);
        else
          add(a, a + 2, a + 4, a, a + 4);
      }
      break;
    case topology::points:
      for (uint32_t k = 0; k < n; k++) {
        add(k, k, k, k, k);
        out.back().point = true;
      }
      break;
    case topology::lines:
      for (uint32_t k = 0; k + 1 < n; k += 2) add(k, k + 1, k + 1, k, k + 1);
      break;
    case topology::line_strip:
      for (uint32_t k = 0; k + 1 < n; k++) add(k, k + 1, k + 1, k, k + 1);
      break;
    case topology::lines_adj:
      for (uint32_t k = 0; k + 3 < n; k += 4) add(k + 1, k + 2, k + 2, k + 1, k + 2);
      break;
    case topology::line_strip_adj:
      for (uint32_t k = 1; k + 2 < n; k++) add(k, k + 1, k + 1, k, k + 1);
      break;
    case topology::rects:
      for (uint32_t k = 0; k + 1 < n; k += 2) {
        add(k, k + 1, k + 1, k, k + 1);
        out.back().rect = true;
      }
      break;
    case topology::patches: why = "tessellation is not modelled"; return false;
    case topology::unknown: why = "an unknown primitive type"; return false;
    }
    start = end + 1;
  }
  return true;
}

// What the draw uses that is not modelled, by name; null when nothing.
const char *unmodelled(const compute_state &cs, const draw_regs &r, bool discard) {
  if (!discard && (cs.reg(r.fill) & 3) == 0) return "fill mode 0";
  return nullptr;
}

// The vertex stage over every vertex of every instance: its attributes,
// system values and outputs as the registers place them.
bool vertex_stage(state &s, compute_state &cs, uint32_t chip_id, const draw_regs &r, const draw_call &dc,
                  const std::vector<uint32_t> &ids, std::vector<vertex_out> &out, std::string &why, uint32_t view,
                  const vertex_feed *feed = nullptr) {
  vertex_io vio(s, cs);
  vio.feed = feed;
  const uint32_t fetch = cs.reg(vfd_fetch_ctrl) & 0x3f;
  for (uint32_t j = 0; j < fetch; j++) {
    const uint32_t dest = cs.reg(vfd_dest + j), dec = cs.reg(vfd_decode + 2 * j);
    if ((dest & 0xf) == 0) continue;
    vio.attrs.push_back({(dest >> 4) & 0xff, dest & 0xf, dec & 0x1f, (dec >> 5) & 0xfff, (dec >> 20) & 0xff,
                         (dec >> 28) & 3, cs.reg(vfd_decode + 2 * j + 1), ((dec >> 17) & 1) != 0, (dec >> 31) != 0});
  }
  const uint32_t sys = cs.reg(vfd_sysvals, 0xfcfcfcfc);
  vio.vertex_id_reg = sys & 0xff;
  vio.instance_id_reg = (sys >> 8) & 0xff;
  vio.view_id_reg = sys >> 24;
  vio.view = view;
  const uint32_t outs = cs.reg(sp_vs_primitive_ctrl) & 0x3f;
  for (uint32_t k = 0; k < outs; k++) {
    const uint32_t w = cs.reg(sp_vs_out + k / 2) >> (16 * (k % 2));
    vio.outs.push_back({w & 0xff, (w >> 8) & 0xf, (cs.reg(sp_vs_vpc_dst + k / 4) >> (8 * (k % 4))) & 0xff});
  }
  vio.pos_loc = (cs.reg(r.vs_pack) >> 8) & 0xff;
  // Feeding a later stage, the vertex stage writes local memory instead.
  // A last stage that writes no position leaves it undefined: it reads as
  // zeros, whose primitives clipping removes.
  if (feed) {
    vio.vertex_ids = feed->vertex_ids;
    vio.instance_ids = feed->instance_ids;
    vio.pos_loc = 0;
  }
  const uint32_t first_instance = cs.reg(vfd_instance_start);
  for (uint32_t inst = 0; !feed && inst < dc.instances; inst++)
    for (uint32_t id : ids) {
      vio.vertex_ids.push_back(id == ~0u ? 0 : id);
      vio.instance_ids.push_back(first_instance + inst);
    }
  vio.results.resize(vio.vertex_ids.size());
  const uint32_t n = uint32_t(vio.vertex_ids.size());
  for (vio.first = 0; vio.first < n; vio.first += fragment_batch) {
    vio.count = std::min<uint32_t>(fragment_batch, n - vio.first);
    if (!cs.run_stage(s, chip_id, 0, vio, false, why)) return false;
    if (!vio.fetch_fault.empty()) return why = vio.fetch_fault, false;
  }
  out = std::move(vio.results);
  return true;
}

// The fragment stage's inputs and outputs as the registers place them;
// false naming what they ask for that is not modelled.
bool fragment_setup(const compute_state &cs, uint32_t chip_id, const draw_regs &r, fragment_io &fio,
                    std::string &why) {
  const uint32_t w1 = cs.reg(r.fs_inputs + 1), w2 = cs.reg(r.fs_inputs + 2), w3 = cs.reg(r.fs_inputs + 3);
  fio.rate_reg = (cs.reg(r.fs_inputs + 4) >> 8) & 0xff;
  if ((cs.reg(rb_fs_input_ctrl1) >> 1) & 1) return why = "post-depth coverage is not modelled", false;
  fio.face_reg = w1 & 0xff;
  fio.sample_id_reg = (w1 >> 8) & 0xff;
  fio.mask_in_reg = (w1 >> 16) & 0xff;
  fio.rhw_reg = w1 >> 24;
  fio.persp_reg = w2 & 0xff;
  fio.linear_reg = (w2 >> 8) & 0xff;
  fio.persp_c_reg = (w2 >> 16) & 0xff;
  fio.linear_c_reg = w2 >> 24;
  fio.persp_s_reg = w3 & 0xff;
  fio.linear_s_reg = (w3 >> 8) & 0xff;
  fio.xy_reg = (w3 >> 16) & 0xff;
  fio.zw_reg = (w3 >> 24) & 0xff;
  // The shader processor's copy of the sample locations (A8XX reads the
  // render backend's).
  const uint32_t gen = generation_of(chip_id);
  fio.grid = sample_grid_of(cs, cs.reg(gen == 8 ? 0x8232 : 0x80a2) & 3, gen == 8 ? 0x8804 : 0xb304,
                            gen == 8 ? 0x8805 : 0xb305);
  const uint32_t comps = cs.reg(sp_fs_render_components);
  for (uint32_t t = 0; t < 8; t++)
    if ((comps >> (4 * t)) & 0xf) fio.out_count = t + 1;
  for (uint32_t t = 0; t < fio.out_count; t++) {
    const uint32_t o = cs.reg(sp_fs_output_reg + t, no_reg), mrt = cs.reg(sp_fs_mrt + t);
    fio.out_reg[t] = o & 0xff;
    fio.out_half[t] = (o >> 8) & 1;
    fio.out_sint[t] = (mrt >> 8) & 1;
    fio.out_uint[t] = (mrt >> 9) & 1;
  }
  const uint32_t special = cs.reg(sp_fs_output_ctrl, 0xfcfcfc00);
  fio.depth_reg = (special >> 8) & 0xff;
  fio.mask_reg = (special >> 16) & 0xff;
  fio.stencil_reg = special >> 24;
  fio.view_loc = cs.reg(r.fs_varying_ctrl, 0xff000000) >> 24;
  return true;
}

// Per-sample shading: each quad of pixels runs once for every sample any
// of them covers, each invocation covering that one sample.
std::vector<fragment> per_sample_quads(const std::vector<fragment> &frags, uint32_t samples) {
  std::vector<fragment> out;
  for (size_t q = 0; q + 4 <= frags.size(); q += 4) {
    const uint32_t any = frags[q].coverage | frags[q + 1].coverage | frags[q + 2].coverage | frags[q + 3].coverage;
    for (uint32_t n = 0; n < samples; n++) {
      if (!((any >> n) & 1)) continue;
      for (size_t k = q; k < q + 4; k++) {
        fragment f = frags[k];
        f.coverage &= 1u << n;
        f.covered = f.coverage != 0;
        f.sample = n;
        out.push_back(f);
      }
    }
  }
  return out;
}

// The fragment areas of a shading rate in quads: each area of a primitive
// (of the size its pixels have) is one fragment at its first pixel,
// covered where any of its pixels is, with the weights, depth, 1/w and
// point coordinates at its centre; its centroid the centre when every
// sample of the area is covered, else its first covered pixel's. The
// shader's coverage has a bit per sample of each pixel, the pixels in row
// order. `area` gets the fragment each pixel belongs to.
std::vector<fragment> coarse_quads(const std::vector<fragment> &pixels, uint32_t samples, std::vector<uint32_t> &area) {
  std::vector<fragment> out;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t> quads;
  area.assign(pixels.size(), 0);
  const uint32_t full = (1u << samples) - 1;
  std::vector<uint32_t> full_pixels; // those with every sample covered
  for (size_t k = 0; k < pixels.size(); k++) {
    const fragment &p = pixels[k];
    const uint32_t aw = p.aw, ah = p.ah, bx = p.x / aw, by = p.y / ah;
    const auto key = std::make_tuple(p.tri, aw, ah, by / 2, bx / 2);
    auto it = quads.find(key);
    if (it == quads.end()) {
      it = quads.emplace(key, uint32_t(out.size())).first;
      for (uint32_t a = 0; a < 4; a++) {
        fragment f = p;
        f.x = (bx / 2 * 2 + (a & 1)) * aw;
        f.y = (by / 2 * 2 + (a >> 1)) * ah;
        f.covered = false;
        f.coverage = f.mask_in = 0;
        f.sample = 0;
        memcpy(f.persp, p.area_persp[a], sizeof f.persp);
        memcpy(f.linear, p.area_linear[a], sizeof f.linear);
        memcpy(f.persp_c, f.persp, sizeof f.persp_c);
        memcpy(f.linear_c, f.linear, sizeof f.linear_c);
        f.z = p.area_z[a];
        f.inv_w = p.area_inv_w[a];
        f.point_s = p.area_point[a][0];
        f.point_t = p.area_point[a][1];
        out.push_back(f);
        full_pixels.push_back(0);
      }
    }
    const uint32_t at = it->second + (bx & 1) + (by & 1) * 2;
    area[k] = at;
    fragment &f = out[at];
    const uint32_t shift = samples * ((p.y % ah) * aw + p.x % aw);
    if (shift < 32) f.mask_in |= p.mask_in << shift;
    full_pixels[at] += p.coverage == full;
    if (!p.covered) continue;
    if (!f.covered) {
      memcpy(f.persp_s, p.persp_s, sizeof f.persp_s);
      memcpy(f.linear_s, p.linear_s, sizeof f.linear_s);
      memcpy(f.persp_c, p.persp_c, sizeof f.persp_c);
      memcpy(f.linear_c, p.linear_c, sizeof f.linear_c);
    }
    f.covered = true;
    f.coverage |= p.coverage;
  }
  for (size_t at = 0; at < out.size(); at++)
    if (out[at].covered && full_pixels[at] == out[at].aw * out[at].ah) {
      memcpy(out[at].persp_c, out[at].persp, sizeof out[at].persp_c);
      memcpy(out[at].linear_c, out[at].linear, sizeof out[at].linear_c);
    }
  return out;
}

om_fragment merger_fragment(const fragment &f, const rasterizer &ras) {
  om_fragment of{};
  of.x = f.x;
  of.y = f.y;
  of.coverage = f.coverage;
  for (uint32_t n = 0; n < ras.samples; n++) of.depth[n] = f.sample_z[n];
  of.front_facing = ras.tris[f.tri].front;
  of.layer = ras.tris[f.tri].layer;
  return of;
}

// Early tests run in primitive order before the fragment stage: samples
// that fail leave the fragment, and a fragment with none left runs as a
// helper of its quad.
bool early_tests(state &s, om_state &om, const rasterizer &ras, std::vector<fragment> &frags, std::string &why) {
  for (fragment &f : frags) {
    if (!f.covered) continue;
    om_fragment of = merger_fragment(f, ras);
    if (!om_depth_stencil(s, om, of, why)) return false;
    f.coverage = of.coverage;
    f.covered = of.coverage != 0;
  }
  return true;
}

// The fragments the stage kept, with its outputs, through the output
// merger in primitive order.
// With a coarse shading rate `pixels` are the rasterizer's fragments and
// `area` the fragment each belongs to: its outputs go to every one.
bool merge(state &s, om_state &om, bool early, const rasterizer &ras, const fragment_io &fio,
           const std::vector<fragment> *pixels, const std::vector<uint32_t> &area, std::string &why) {
  const std::vector<fragment> &frags = pixels ? *pixels : fio.frags;
  for (size_t k = 0; k < frags.size(); k++) {
    const fragment &f = frags[k];
    const fragment_io::result &res = fio.results[pixels ? area[k] : k];
    if (!f.covered || res.killed) continue;
    om_fragment of = merger_fragment(f, ras);
    const fragment &a = pixels ? fio.frags[area[k]] : f;
    const uint32_t shift = ras.samples * ((f.y % a.ah) * a.aw + f.x % a.aw);
    of.coverage &= shift < 32 ? res.sample_mask >> shift : 0;
    if (res.has_depth)
      for (uint32_t n = 0; n < ras.samples; n++) of.depth[n] = res.depth;
    of.stencil_ref_export = res.stencil_ref;
    memcpy(of.color, res.color, sizeof of.color);
    if (!early && !om_depth_stencil(s, om, of, why)) return false;
    if (of.coverage && !om_color(s, om, of, why)) return false;
  }
  return true;
}

// The views a draw runs for: view 0 alone without multiview; with it, the
// views below the count the controls give that the view mask (when the GPU
// has one: zero otherwise) leaves. `replay`: the stages run again for each
// view, reading its index; otherwise the vertex stage runs once and writes
// a position per view.
struct view_plan {
  std::vector<uint32_t> views{0};
  bool multiview = false, replay = true, layer_follows = false, viewport_follows = false;
};
bool plan_views(const compute_state &cs, const draw_regs &r, uint32_t gen, view_plan &p, std::string &why) {
  const uint32_t mv = cs.reg(r.multiview);
  if (!(mv & 1)) return true;
  if (cs.reg(vfd_multiview_ctrl) != mv)
    return why = text("multiview controls 0x%x of the command processor and 0x%x of the vertex fetcher", mv,
                      cs.reg(vfd_multiview_ctrl)),
           false;
  const uint32_t count = (mv >> 2) & 0x1f;
  if (!count || count > 16) return why = text("multiview of %u views", count), false;
  uint32_t mask = cs.reg(r.multiview_mask) & ((1u << count) - 1);
  if (!mask) mask = (1u << count) - 1;
  p.multiview = true;
  p.replay = (mv >> 1) & 1;
  p.views.clear();
  for (uint32_t v = 0; v < count; v++)
    if ((mask >> v) & 1) p.views.push_back(v);
  // The rasterizer adds the view to the render-target layer and, with
  // per-view viewports, to the viewport index.
  const uint32_t inc = cs.reg(r.view_increments);
  p.layer_follows = gen == 8 ? inc & 1 : (inc >> 18) & 1;
  p.viewport_follows = gen == 8 ? (inc >> 1) & 1 : (inc >> 19) & 1;
  return true;
}

// The layer and viewport of each primitive: from its provoking vertex where
// the last stage writes them, else 0; plus the view where the rasterizer
// adds it. Those out of range are dropped. Its shading rate likewise, else
// 1x1 (`rate_vk`: written in the Vulkan order, the height's first).
bool place_primitives(const compute_state &cs, const draw_regs &r, uint32_t gen, uint32_t last,
                      const view_plan &plan, uint32_t view, const std::vector<vertex_out> &verts,
                      std::vector<triangle> &prims, bool rate_vk, std::string &why) {
  const stage_out_regs o = stage_out_of(gen, last);
  const bool rate_written = (cs.reg(o.out_ctrl) >> 24) & 1;
  const uint32_t rate_loc = (cs.reg(o.layer_loc) >> 16) & 0xff;
  if (rate_written && rate_loc >= locations) return why = "a shading rate written at no varying location", false;
  const uint32_t written = cs.reg(o.layer) & 3, at = cs.reg(o.layer_loc);
  uint32_t loc[2] = {~0u, ~0u};
  for (uint32_t k = 0; k < 2; k++) {
    if (!((written >> k) & 1)) continue;
    loc[k] = (at >> (8 * k)) & 0xff;
    if (loc[k] >= locations) return why = text("a %s written at no varying location", k ? "viewport" : "layer"), false;
  }
  const uint32_t max_layer = cs.reg(r.max_layer);
  for (triangle &t : prims) {
    const vertex_out &v = verts[t.provoking];
    t.layer = (loc[0] != ~0u ? v.loc[loc[0]] : 0) + (plan.layer_follows ? view : 0);
    t.viewport = (loc[1] != ~0u ? v.loc[loc[1]] : 0) + (plan.viewport_follows ? view : 0);
    t.dropped = t.viewport >= 16 || t.layer > max_layer;
    const uint32_t rate = rate_written ? v.loc[rate_loc] & 0xf : 0;
    t.rate = rate_vk ? (rate >> 2) | (rate & 3) << 2 : rate;
  }
  return true;
}

// The shading rate's controls (A7XX and later): the pipeline's rate, the
// combiner ops and whether they take the primitive's rate and the
// attachment's; the attachment as the shading-rate registers place it and
// the table of its values. Sample shading shades every sample, so every
// area is then one pixel.
bool shading_rate_setup(const compute_state &cs, uint32_t chip_id, rasterizer &ras, std::string &why) {
  const uint32_t gen = generation_of(chip_id);
  if (gen < 7) return true;
  const uint32_t rate = cs.reg(gen == 8 ? 0x8208 : 0x80f4);
  const uint32_t pipe = rate & 1, att = (rate >> 13) & 1, prim = (rate >> 20) & 1;
  // The render backend and the shader processor keep their own copies of
  // which rates are used.
  const uint32_t rb = cs.reg(0x88f4), sp = cs.reg(0xa9ad);
  if (rb != (rate ? 4 | pipe << 4 | att << 5 | prim << 18 : 0) || sp != (pipe | att << 1 | prim << 3))
    return why = text("shading-rate controls 0x%x of the rasterizer, 0x%x of the render backend and 0x%x of the "
                      "shader processor differ",
                      rate, rb, sp),
           false;
  rasterizer::shading_rate &sr = ras.rate;
  sr.op0 = (rate >> 5) & 7;
  sr.op1 = (rate >> 8) & 7;
  if (sr.op0 > 4 || sr.op1 > 4) return why = text("shading-rate combiner ops in 0x%x", rate), false;
  if (pipe) sr.w = (rate >> 1) & 3, sr.h = (rate >> 3) & 3;
  sr.prim = prim;
  sr.att = att;
  if (att) {
    const uint32_t r0 = gen == 8 ? 0x808e : 0x80f5, r1 = gen == 8 ? 0x8092 : 0x80fa, r2 = gen == 8 ? 0x8090 : 0x80f8;
    const uint32_t ctrl = cs.reg(r0), size = cs.reg(r0 + 1), tile = (ctrl >> 1) & 3;
    if (!(ctrl & 1)) return why = "the attachment shading rate without an attachment", false;
    if (tile != 0 && tile != 3) return why = text("a shading-rate attachment of tile mode %u", tile), false;
    sr.tiled = tile == 3;
    sr.width = size & 0xffff;
    sr.height = size >> 16;
    sr.pitch = (cs.reg(r1) & 0x3ff) * 64;
    sr.base = cs.reg(r2) | uint64_t(cs.reg(r2 + 1)) << 32;
    sr.lut = cs.reg(gen == 8 ? 0x8130 : 0x8120) | uint64_t(cs.reg(gen == 8 ? 0x8131 : 0x8121)) << 32;
    gpu_model g{};
    if (!gpu_from_chip(chip_id, &g)) return why = text("no model of chip 0x%x", chip_id), false;
    sr.tiling = tiling_of_model(g);
  }
  // A test-only hook that ignores the rate, shading every pixel on its own,
  // so that a test shows it catches the fault.
  static const bool ignored = getenv("OMBREL_KGSL_RATE_BREAK") != nullptr;
  sr.on = rate && !ras.per_sample && !ignored;
  return true;
}

bool is_line_topology(topology topo) {
  return topo == topology::lines || topo == topology::line_strip || topo == topology::lines_adj ||
         topo == topology::line_strip_adj;
}

// One view of a draw from the primitives of the last stage before the
// rasterizer: clipped, culled and rasterized in order, shaded and merged;
// with rasterizer discard they are only clipped (and counted).
bool draw_view(state &s, compute_state &cs, uint32_t chip_id, uint64_t &samples_passed, const draw_regs &r,
               const view_plan &plan, uint32_t view, uint32_t last, topology topo, bool provoking_last,
               const std::vector<uint32_t> &ids, uint32_t instances, std::vector<vertex_out> &&verts, bool discard,
               std::string &why, draw_mode *mode) {
  const uint32_t gen = generation_of(chip_id);
  rasterizer ras(s, cs, chip_id, why);
  ras.last = last;
  ras.verts = std::move(verts);
  ras.setup();
  if (!ras.setup_bin_scaling(view, !plan.multiview)) return false;
  ras.discard = discard;
  if (const std::string what = ras.unreadable(); !what.empty()) return why = what, false;
  if (!shading_rate_setup(cs, chip_id, ras, why)) return false;
  // The 810 gives the rate input and takes the primitive's rate in the
  // Vulkan order.
  const bool rate_vk = chip_id == 0x44010000;
  std::vector<triangle> prims;
  for (uint32_t inst = 0; inst < instances; inst++)
    if (!assemble(topo, provoking_last, ids, inst * uint32_t(ids.size()), prims, why)) return false;
  // Discarded primitives go to no layer or viewport.
  if (!discard && !place_primitives(cs, r, gen, last, plan, view, ras.verts, prims, rate_vk, why)) return false;
  // Bin scaling holds a fragment size and offset per view. Without
  // multiview the driver sends a per-layer density map's primitives to the
  // viewport of their layer's view; which view a primitive whose layer and
  // viewport differ takes is not modelled.
  if (ras.bin_scaling && !plan.multiview)
    for (const triangle &t : prims) {
      if (t.dropped) continue;
      if (t.layer != t.viewport)
        return why = text("bin scaling of a primitive in layer %u and viewport %u without multiview is not modelled",
                          t.layer, t.viewport),
               false;
      if (t.viewport >= 6) return why = text("bin scaling of viewport %u (six views have offsets)", t.viewport), false;
      if (t.viewport) s.viewport_scaled_primitives++;
    }
  const bool points = topo == topology::points, lines = is_line_topology(topo);
  // Visibility: a bin skips the primitives its stream marks invisible; the
  // binning pass takes the coverage of each and shades nothing.
  const uint32_t first = mode ? mode->first_primitive : 0;
  if (mode) mode->first_primitive += uint32_t(prims.size());
  std::vector<uint32_t> tri_prim;
  uint64_t assembled = 0; // the primitives the visibility lets through
  for (uint32_t p = 0; p < prims.size(); p++) {
    const std::vector<bool> *vis = mode ? mode->visible : nullptr;
    if (vis && first + p < vis->size() && !(*vis)[first + p]) continue;
    assembled++;
    const size_t before = ras.tris.size();
    if (prims[p].dropped)
      continue;
    else if (points)
      ras.point_in(prims[p]);
    else if (prims[p].rect)
      ras.rect_in(prims[p]);
    else if (lines)
      ras.line_in(prims[p]);
    else
      ras.triangle_in(prims[p]);
    for (size_t t = before; t < ras.tris.size(); t++) tri_prim.push_back(first + p);
  }
  if (!ras.rate.fault.empty()) return why = ras.rate.fault, false;
  // A density map's scaled bin is rendered at its own scale, which the
  // fragment areas of a shading rate would have to follow.
  if (ras.bin_scaling && std::any_of(ras.frags.begin(), ras.frags.end(),
                                     [](const fragment &f) { return f.covered && f.aw * f.ah > 1; }))
    return why = "a coarse shading rate with bin scaling is not modelled", false;
  // The counters count wherever they run: the binning pass counts the
  // vertex stage of every draw (and shades no fragment), each bin the
  // vertex stage of the draws it runs again (the primitives its stream
  // lets through) and its own fragments.
  cs.count(chip_id, compute_state::ia_primitives, assembled);
  cs.count(chip_id, compute_state::clip_invocations, assembled);
  cs.count(chip_id, compute_state::clip_primitives, ras.clipped_out);
  // LRZ: the binning pass and the draws write it from the rasterizer's
  // coverage; the draws cull the samples it hides before any shading.
  lrz_draw lrz;
  if (!lrz_prepare(s, cs, chip_id, ras.samples, mode && mode->binning, lrz, why)) return false;
  for (const fragment &f : ras.frags)
    if (f.covered) lrz_cover(lrz, f.x, f.y, ras.tris[f.tri].layer, f.coverage, f.sample_z);
  if (mode && mode->binning) {
    for (const fragment &f : ras.frags)
      if (f.covered) mode->binning->cover(tri_prim[f.tri], f.x, f.y);
    return lrz_finish(lrz, why);
  }
  if (ras.frags.empty()) return true;

  // The fragment stage in quads between the output merger's tests.
  std::unique_ptr<om_state> om =
      om_prepare(s, cs.regs, chip_id, mode && mode->tile_memory && !mode->buffers_in_memory, why);
  if (!om) return false;
  uint32_t interp[16]; // the interpolation words, then the replacement words
  for (uint32_t i = 0; i < 16; i++) interp[i] = cs.reg(r.interp_mode + i);
  fragment_io fio(ras.verts, ras.tris, interp);
  if (!fragment_setup(cs, chip_id, r, fio, why)) return false;
  fio.view = view;
  fio.rate_vk = rate_vk;
  if (ras.per_sample != bool(cs.reg(rb_per_sample) & 1))
    return why = "per-sample shading on in only one of the rasterizer and the render backend", false;
  fio.frags = ras.per_sample && ras.samples > 1 ? per_sample_quads(ras.frags, ras.samples) : std::move(ras.frags);
  for (fragment &f : fio.frags) {
    f.mask_in = f.coverage & om->sample_mask;
    if (f.covered && !lrz_test(lrz, f.x, f.y, ras.tris[f.tri].layer, f.coverage, f.sample_z, why)) return false;
    f.covered = f.coverage != 0;
  }
  if (!lrz_finish(lrz, why)) return false;
  const bool early = om_early_tests(*om);
  if (early && !early_tests(s, *om, ras, fio.frags, why)) return false;
  // A shading rate shades the fragment areas instead, in quads of their
  // own, after the pixels' early tests.
  const bool coarse = ras.rate.on;
  std::vector<fragment> pixels;
  std::vector<uint32_t> area;
  if (coarse) {
    pixels = std::move(fio.frags);
    fio.frags = coarse_quads(pixels, ras.samples, area);
  }
  fio.results.resize(fio.frags.size());
  const bool wide = (cs.reg(sp_fs_ctrl) >> 20) & 1;
  const uint32_t n = uint32_t(fio.frags.size());
  // In a bin the texture unit reads tile memory at the bin's window offset
  // (the texture processor's own register, 0xb307).
  cs.fragment_in_bin = false;
  if (mode && mode->tile_memory) {
    bin_window b;
    if (!bin_of(cs.regs, generation_of(chip_id), 0xb307, b, why)) return false;
    cs.fragment_in_bin = true;
    cs.fragment_bin[0] = b.x, cs.fragment_bin[1] = b.y, cs.fragment_bin[2] = b.width, cs.fragment_bin[3] = b.height;
  }
  // Helpers are not invocations.
  cs.count(chip_id, compute_state::fs_invocations,
           std::count_if(fio.frags.begin(), fio.frags.end(), [](const fragment &f) { return f.covered; }));
  for (fio.first = 0; fio.first < n; fio.first += fragment_batch) {
    fio.count = std::min<uint32_t>(fragment_batch, n - fio.first);
    if (!cs.run_stage(s, chip_id, 4, fio, wide, why)) {
      cs.fragment_in_bin = false;
      return false;
    }
  }
  cs.fragment_in_bin = false;
  const bool ok = merge(s, *om, early, ras, fio, coarse ? &pixels : nullptr, area, why);
  samples_passed += om->samples_passed;
  return ok;
}


// In a bin the bin control places the draw's buffers: in tile memory, or
// (the 3D path's copies out of it, which read tile memory as a texture at
// the bin) in memory as direct rendering has them. A6XX and A7XX name the
// place; A8XX renders to memory with a bin size of zero.
bool buffers_in_tile_memory(const compute_state &cs, uint32_t gen) {
  const uint32_t v = cs.reg(0x8800);
  return gen == 8 ? (v & 0x0fff07ff) != 0 : ((v >> 22) & 3) != 3;
}

bool run_draw(state &s, compute_state &cs, uint32_t chip_id, uint64_t &samples_passed, const draw_call &dc,
              std::string &why, draw_mode *mode) {
  // A draw of nothing reads no state.
  if (!dc.count || !dc.instances) return true;
  const uint32_t gen = generation_of(chip_id);
  if (mode && mode->tile_memory) {
    mode->buffers_in_memory = !buffers_in_tile_memory(cs, gen);
    (mode->buffers_in_memory ? s.tile_draws_memory : s.tile_draws_gmem)++;
  }
  const draw_regs r = regs_of(gen);
  const bool discard = cs.reg(r.discard) & 4;
  if (const char *what = unmodelled(cs, r, discard)) return why = text("%s: not modelled", what), false;
  if ((uint64_t)dc.count * dc.instances > max_vertices)
    return why = text("a draw of %u vertices in %u instances is more than the simulator runs", dc.count,
                      dc.instances),
           false;
  std::vector<uint32_t> in;
  if (!fetch_indices(s, cs, r, dc, in, why)) return false;
  // The vertex shader runs once per index; restarts are no vertices.
  const uint64_t vertices = uint64_t(in.size() - std::count(in.begin(), in.end(), ~0u)) * dc.instances;
  const bool provoking_last = (cs.reg(r.restart) >> 1) & 1;
  const uint32_t last = last_stage_of(dc.initiator);
  view_plan plan;
  if (!plan_views(cs, r, gen, plan, why)) return false;
  if (plan.multiview && !plan.replay && last != 0)
    return why = "per-view positions of a vertex stage before tessellation or geometry: not modelled", false;

  // The vertices of each vertex stream; those of the stream the rasterizer
  // takes go on, stream output captures the primitives of each.
  stream_vertices streams[4];
  topology topo = topology_of(dc.initiator & 0x3f);
  uint32_t instances = dc.instances;
  const uint32_t raster_stream = cs.reg(r.discard) & 3;
  const bool capture = stream_out_on(cs, chip_id);
  if (capture && topo == topology::rects) return why = "stream output of a rectangle list: not modelled", false;
  // Vulkan allows no transform feedback in a multiview pass.
  if (capture && plan.views.size() > 1) return why = "transform-feedback writes of several views", false;
  for (size_t vi = 0; vi < plan.views.size(); vi++) {
    const uint32_t view = plan.views[vi];
    if (vi == 0 || plan.replay) {
      topo = topology_of(dc.initiator & 0x3f);
      instances = dc.instances;
      if (dc.initiator & (3u << 16)) {
        // Tessellation or geometry: the vertex stage runs for them.
        const vertex_runner vs = [&](const vertex_feed &f, std::string &w) {
          std::vector<vertex_out> unused;
          return vertex_stage(s, cs, chip_id, r, dc, in, unused, w, view, &f);
        };
        stage_draw sd;
        sd.initiator = dc.initiator;
        sd.instances = dc.instances;
        sd.first_instance = cs.reg(vfd_instance_start);
        sd.topo = topo;
        sd.provoking_last = provoking_last;
        sd.ids = &in;
        sd.view = view;
        if (!pre_raster_stages(s, cs, chip_id, sd, vs, streams, topo, why)) return false;
        instances = 1;
      } else {
        streams[0] = {};
        if (!vertex_stage(s, cs, chip_id, r, dc, in, streams[0].verts, why, view)) return false;
        streams[0].ids = in;
      }
      cs.count(chip_id, compute_state::ia_vertices, vertices);
      cs.count(chip_id, compute_state::vs_invocations, vertices);
      if (capture) {
        const uint32_t n = topo == topology::points ? 1 : is_line_topology(topo) ? 2 : 3;
        for (uint32_t k = 0; k < 4; k++) {
          const std::vector<uint32_t> &sid = streams[k].ids;
          std::vector<triangle> p;
          for (uint32_t inst = 0; inst < instances; inst++)
            if (!assemble(topo, provoking_last, sid, inst * uint32_t(sid.size()), p, why)) return false;
          std::vector<uint32_t> flat;
          for (const triangle &t : p) flat.insert(flat.end(), t.v, t.v + n);
          if (!stream_out(s, cs, chip_id, k, n, flat, streams[k].verts, why)) return false;
        }
      }
    }
    std::vector<vertex_out> &verts = streams[raster_stream].verts;
    const std::vector<uint32_t> &ids = streams[raster_stream].ids;
    std::vector<vertex_out> placed;
    if (!plan.replay) {
      // The view's own position, which the vertex stage wrote after the
      // first one's.
      const uint32_t pack = cs.reg(r.vs_pack), pos_loc = (pack >> 8) & 0xff, extra = pack >> 24;
      if (view > extra) return why = text("view %u of a vertex stage writing %u positions", view, extra + 1), false;
      if (pos_loc + 4 * view + 3 >= locations) return why = text("the position of view %u at no location", view), false;
      placed = verts;
      for (vertex_out &v : placed)
        for (unsigned c = 0; c < 4; c++) v.pos[c] = as_f(v.loc[pos_loc + 4 * view + c]);
    }
    if (!draw_view(s, cs, chip_id, samples_passed, r, plan, view, last, topo, provoking_last, ids, instances,
                   std::move(plan.replay ? verts : placed), discard, why, mode))
      return false;
  }
  return true;
}

} // namespace

bool draw_packet(state &s, compute_state &cs, uint32_t chip_id, uint64_t &samples_passed, uint32_t opcode,
                 const uint32_t *payload, uint32_t count, uint64_t at, std::string &why, draw_mode *mode) {
  const auto bad = [&](const char *what) {
    why = text("%s with %u dwords at 0x%llx", what, count, (unsigned long long)at);
    return false;
  };
  const auto where = [&](bool ok) {
    if (!ok) why = text("draw at 0x%llx: ", (unsigned long long)at) + why;
    return ok;
  };
  if (opcode == 0x24) {
    // {initiator, instances, counter address, counter offset, stride}: the
    // vertices are what the counter's bytes past the offset hold (the
    // stride in bytes on generation 6, in dwords later).
    if (count != 6) return bad("transform-feedback count draw");
    uint32_t bytes = 0;
    if (!gpu_access(s, payload[2] | (uint64_t)payload[3] << 32, &bytes, 4, false, why)) return where(false);
    const uint32_t stride = generation_of(chip_id) == 6 ? payload[5] : payload[5] * 4;
    draw_call dc;
    dc.initiator = payload[0];
    dc.instances = payload[1];
    dc.count = stride && bytes > payload[4] ? (bytes - payload[4]) / stride : 0;
    return where(run_draw(s, cs, chip_id, samples_passed, dc, why, mode));
  }
  if (opcode == 0x38) {
    if (count != 3 && count != 7) return bad("draw packet");
    draw_call dc;
    dc.initiator = payload[0];
    dc.instances = payload[1];
    dc.count = payload[2];
    dc.indexed = count == 7;
    if (dc.indexed) {
      dc.first_index = payload[3];
      dc.index_address = payload[4] | (uint64_t)payload[5] << 32;
      dc.max_index = payload[6];
    }
    return where(run_draw(s, cs, chip_id, samples_passed, dc, why, mode));
  }
  // The indirect forms: {initiator, kind | parameter offset << 8, draws,
  // [index address, index count], arguments, [count address], stride}.
  if (count < 6) return bad("indirect draw");
  const uint32_t kind = payload[1] & 0xff, param = (payload[1] >> 8) & 0x3fff;
  const bool indexed = kind == 4 || kind == 7, counted = kind == 6 || kind == 7;
  if (kind != 2 && kind != 4 && kind != 6 && kind != 7) return where((why = text("indirect draw kind %u", kind), false));
  if (count != 6u + 3 * indexed + 2 * counted) return bad("indirect draw");
  uint32_t at_word = 3;
  draw_call base;
  base.initiator = payload[0];
  base.indexed = indexed;
  if (indexed) {
    base.index_address = payload[3] | (uint64_t)payload[4] << 32;
    base.max_index = payload[5];
    at_word = 6;
  }
  const uint64_t args = payload[at_word] | (uint64_t)payload[at_word + 1] << 32;
  uint32_t draws = payload[2];
  if (counted) {
    const uint64_t ca = payload[at_word + 2] | (uint64_t)payload[at_word + 3] << 32;
    uint32_t n = 0;
    if (!gpu_access(s, ca, &n, 4, false, why)) return where(false);
    draws = std::min(draws, n);
  }
  const uint32_t stride = payload[count - 1];
  for (uint32_t i = 0; i < draws; i++) {
    uint32_t a[5] = {};
    if (!gpu_access(s, args + (uint64_t)i * stride, a, indexed ? 20 : 16, false, why)) return where(false);
    draw_call dc = base;
    dc.count = a[0];
    dc.instances = a[1];
    uint32_t offset, first_instance;
    if (indexed) {
      dc.first_index = a[2];
      offset = a[3];
      first_instance = a[4];
    } else {
      offset = a[2];
      first_instance = a[3];
    }
    // The command processor sets the vertex parameters itself, and the
    // vertex stage's copy of them when it reads them.
    cs.regs[vfd_index_offset] = offset;
    cs.regs[vfd_instance_start] = first_instance;
    if (param && param * 4 + 3 < cs.stage_consts[0].size()) {
      cs.stage_consts[0][param * 4] = i;
      cs.stage_consts[0][param * 4 + 1] = offset;
      cs.stage_consts[0][param * 4 + 2] = first_instance;
    }
    if (!run_draw(s, cs, chip_id, samples_passed, dc, why, mode)) return where(false);
  }
  return true;
}

} // namespace ksim
