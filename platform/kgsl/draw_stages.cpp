// Tessellation and geometry stages. The stage in front of a control or
// geometry stage writes its outputs to local memory at offsets its header
// gives (the primitive's place in the batch, the vertex's place in the
// primitive); the control stage writes the patch's outputs and levels to the
// tessellation buffers in memory, the tessellator reads the levels from
// there and the evaluation stage runs once per domain point it makes; each
// geometry fiber produces one output vertex (its header names which) with a
// flags word that starts strips, and the output vertices become strips or
// points for the rasterizer.
#include "draw_stages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace ksim {

namespace {

constexpr uint32_t draw_stages_no_reg = 0xfc;
// Fibers of one run of a stage (a primitive's or patch's fibers are never
// split between runs).
constexpr uint32_t stage_batch = 4096;
// Primitives of one batch: the local primitive id is six bits.
constexpr uint32_t local_primitives = 64;
// Local memory the stages of one batch share.
constexpr size_t local_bytes = 1u << 20;
// Fibers of the tessellation evaluation or geometry stage over one draw.
constexpr uint64_t max_fibers = 1u << 18;
constexpr float max_level = 64;

float as_float(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
uint32_t bits_of(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// The registers these stages read whose numbers differ by generation.
struct stage_regs {
  uint32_t gs_prim, tess_cntl, tess_count, tess_base, ds_pack, gs_pack;
};
stage_regs draw_stages_regs_of(uint32_t gen) {
  if (gen == 8)
    return {0x9b13, 0x9b12, 0x9b10, 0x9816, 0x9302, 0x9301};
  return {0x9b05, 0x9802, 0x9800, gen == 6 ? 0x9e08u : 0x9810u, 0x9303, 0x9302};
}
constexpr uint32_t vfd_hs_sysvals = 0xa002, vfd_ds_sysvals = 0xa003, vfd_ds_view = 0xa004, vfd_gs_sysvals = 0xa005;
constexpr uint32_t sp_ds_primitive_ctrl = 0xa842, sp_gs_primitive_ctrl = 0xa873;
constexpr unsigned stage_tcs = 1, stage_tes = 2, stage_gs = 3;

// Where the last stage before the rasterizer leaves its outputs: output
// registers to locations, the position's location, the flags register of
// a geometry stage.
struct out_map {
  struct entry {
    uint32_t reg, mask, loc;
  };
  std::vector<entry> outs;
  uint32_t pos_loc = 0, flags_reg = draw_stages_no_reg;

  // From SP_xS_PRIMITIVE_CTRL and the output and location registers after it.
  void read(const compute_state &cs, uint32_t prim_ctrl, uint32_t pack, bool geometry) {
    const uint32_t ctrl = cs.reg(prim_ctrl), n = ctrl & 0x3f;
    for (uint32_t k = 0; k < n; k++) {
      const uint32_t w = cs.reg(prim_ctrl + 1 + k / 2) >> (16 * (k % 2));
      outs.push_back({w & 0xff, (w >> 8) & 0xf, (cs.reg(prim_ctrl + 0x11 + k / 4) >> (8 * (k % 4))) & 0xff});
    }
    pos_loc = (cs.reg(pack) >> 8) & 0xff;
    flags_reg = geometry ? (ctrl >> 6) & 0xff : draw_stages_no_reg;
  }

  void apply(const uint32_t *gpr, uint32_t n, vertex_out &o, uint32_t &flags) const {
    memset(&o, 0, sizeof o);
    for (const entry &e : outs)
      for (unsigned c = 0; c < 4; c++)
        if ((e.mask >> c) & 1 && e.loc + c < varying_locations && e.reg + c < n) o.loc[e.loc + c] = gpr[e.reg + c];
    for (unsigned c = 0; c < 4; c++) o.pos[c] = pos_loc + c < varying_locations ? as_float(o.loc[pos_loc + c]) : 0;
    flags = flags_reg < n ? gpr[flags_reg] : 0;
  }
};

// Fibers of a stage that start with given values in given registers.
struct stage_io : shader_stage_io {
  uint32_t per = 0; // (register, value) pairs a fiber
  std::vector<uint32_t> in;
  std::vector<uint8_t> *local = nullptr;
  const out_map *map = nullptr;
  std::vector<vertex_out> out;
  std::vector<uint32_t> flags;
  std::vector<uint8_t> killed;

  explicit stage_io(uint32_t pairs) : per(pairs) {}
  uint32_t count() const { return uint32_t(in.size() / (2 * per)); }
  uint32_t fibers() const override { return count(); }
  std::vector<uint8_t> *local_memory() override { return local; }
  void add(std::initializer_list<uint32_t> pairs) { in.insert(in.end(), pairs.begin(), pairs.end()); }

  void inputs(uint32_t fiber, uint32_t *gpr, uint32_t n) override {
    const uint32_t *p = &in[(size_t)fiber * 2 * per];
    for (uint32_t k = 0; k < per; k++)
      if (p[2 * k] < n) gpr[p[2 * k]] = p[2 * k + 1];
  }
  void outputs(uint32_t fiber, const uint32_t *gpr, uint32_t n, bool k) override {
    killed[fiber] = k;
    if (map) map->apply(gpr, n, out[fiber], flags[fiber]);
  }
  bool varying(uint32_t, uint32_t, bool, float, float, uint32_t &, std::string &why) override {
    why = "a varying read outside the fragment stage";
    return false;
  }
};

// Calls f(start, end) for each run of an index list between restarts (~0u),
// empty runs included: primitives and patches never span a restart.
template <class F> void for_each_strip(const std::vector<uint32_t> &ids, F &&f) {
  for (size_t start = 0; start <= ids.size();) {
    size_t end = start;
    while (end < ids.size() && ids[end] != ~0u) end++;
    f(start, end);
    start = end + 1;
  }
}

// The primitives of each vertex stream: positions in its `verts` with
// restarts between strips.
struct raster_out {
  stream_vertices (&streams)[4];
  void vertex(const vertex_out &v, uint32_t stream = 0) {
    stream_vertices &o = streams[stream];
    o.verts.push_back(v);
    o.ids.push_back(uint32_t(o.verts.size() - 1));
  }
  void restart(uint32_t stream) {
    stream_vertices &o = streams[stream];
    if (o.ids.empty() || o.ids.back() == ~0u) return;
    o.verts.emplace_back();
    o.ids.push_back(~0u);
  }
  void restart() {
    for (uint32_t k = 0; k < 4; k++) restart(k);
  }
};

struct stages {
  state &s;
  compute_state &cs;
  uint32_t chip_id, gen;
  stage_regs r;
  const stage_draw &d;
  const vertex_runner &vs;
  std::string &why;
  std::vector<uint8_t> local;

  stages(state &st, compute_state &c, uint32_t chip, const stage_draw &dr, const vertex_runner &v, std::string &w)
      : s(st), cs(c), chip_id(chip), gen(generation_of(chip)), r(draw_stages_regs_of(gen)), d(dr), vs(v), why(w) {}

  bool fail(const std::string &t) {
    why = t;
    return false;
  }

  bool run(unsigned stage, stage_io &io) {
    if (!io.count()) return true;
    io.local = &local;
    io.killed.assign(io.count(), 0);
    if (io.map) {
      io.out.resize(io.count());
      io.flags.assign(io.count(), 0);
    }
    return cs.run_stage(s, chip_id, stage, io, false, why);
  }

  // ------------------------------------------------------------ geometry

  // A primitive the geometry stage reads: its vertices as references the
  // stage in front of it resolves, and its primitive id.
  struct gs_prim {
    uint32_t src[6];
    uint32_t id;
  };
  // Runs the stage in front of the geometry stage for vertex `ref` of the
  // listed primitives' vertices, each with its header and primitive id,
  // into local memory.
  using producer = std::function<bool(const std::vector<uint32_t> &refs, const std::vector<uint32_t> &headers,
                                      const std::vector<uint32_t> &prim_ids)>;

  bool geometry(uint32_t V, const std::vector<gs_prim> &prims, const producer &front, raster_out &ro,
                topology &topo) {
    const uint32_t ctrl = cs.reg(r.gs_prim);
    const uint32_t max_out = (ctrl & 0x3ff) + 1, invocations = ((ctrl >> 10) & 0x1f) + 1, kind = (ctrl >> 16) & 3;
    if (kind == 3) return fail(text("geometry output primitive %u", kind));
    topo = kind == 0 ? topology::points : kind == 1 ? topology::line_strip : topology::triangle_strip;
    if ((uint64_t)prims.size() * invocations * max_out > max_fibers)
      return fail(text("a geometry stage of %zu primitives, %u invocations and %u vertices is more than the "
                       "simulator runs",
                       prims.size(), invocations, max_out));
    out_map map;
    map.read(cs, sp_gs_primitive_ctrl, r.gs_pack, true);
    const uint32_t sys = cs.reg(vfd_gs_sysvals, 0xfcfc);
    const uint32_t header_reg = sys & 0xff, view_reg = (sys >> 8) & 0xff;
    const uint32_t per_prim = invocations * max_out;
    const uint32_t batch = std::max<uint32_t>(1, std::min<uint32_t>(local_primitives, stage_batch / per_prim));
    for (size_t first = 0; first < prims.size(); first += batch) {
      const uint32_t n = uint32_t(std::min<size_t>(batch, prims.size() - first));
      local.assign(local_bytes, 0);
      std::vector<uint32_t> refs, headers, ids;
      for (uint32_t p = 0; p < n; p++)
        for (uint32_t j = 0; j < V; j++) {
          refs.push_back(prims[first + p].src[j]);
          headers.push_back(p | j << 6);
          ids.push_back(prims[first + p].id);
        }
      if (!front(refs, headers, ids)) return false;
      // The header: local primitive, invocation, and the output vertex the
      // fiber makes; the primitive id follows it.
      stage_io io(3);
      io.map = &map;
      for (uint32_t p = 0; p < n; p++)
        for (uint32_t i = 0; i < invocations; i++)
          for (uint32_t k = 0; k < max_out; k++)
            io.add({header_reg, p | i << 11 | k << 16, 1, prims[first + p].id, view_reg, d.view});
      if (!run(stage_gs, io)) return false;
      for (uint32_t f = 0; f < io.count(); f++) {
        if (f % max_out == 0) ro.restart();
        if (io.killed[f]) continue;
        // The flags: the vertex's stream, and bit 2 starting a strip on it.
        const uint32_t stream = io.flags[f] & 3;
        if (io.flags[f] & 4) ro.restart(stream);
        ro.vertex(io.out[f], stream);
      }
    }
    ro.restart();
    return true;
  }

  // Vertices of the draw's primitives in the order the geometry stage reads
  // them, as positions in the instance's index list (of `n` entries).
  bool gs_inputs(uint32_t &V, std::vector<gs_prim> &out) {
    const std::vector<uint32_t> &ids = *d.ids;
    switch (d.topo) {
    case topology::points: V = 1; break;
    case topology::lines: case topology::line_strip: V = 2; break;
    case topology::lines_adj: case topology::line_strip_adj: V = 4; break;
    case topology::triangles: case topology::triangle_strip: case topology::triangle_fan: V = 3; break;
    case topology::triangles_adj: case topology::triangle_strip_adj: V = 6; break;
    default: return fail("a geometry stage reading patches without tessellation");
    }
    const bool last = d.provoking_last;
    const uint32_t size = uint32_t(ids.size());
    for (uint32_t inst = 0; inst < d.instances; inst++) {
      uint32_t id = 0;
      for_each_strip(ids, [&](size_t start, size_t end) {
        const uint32_t n = uint32_t(end - start), base = inst * size + uint32_t(start);
        const auto add = [&](std::initializer_list<uint32_t> v) {
          gs_prim p{};
          uint32_t k = 0;
          for (uint32_t x : v) p.src[k++] = base + x;
          p.id = id++;
          out.push_back(p);
        };
        switch (d.topo) {
        case topology::points: for (uint32_t i = 0; i < n; i++) add({i}); break;
        case topology::lines: for (uint32_t i = 0; i + 1 < n; i += 2) add({i, i + 1}); break;
        case topology::line_strip: for (uint32_t i = 0; i + 1 < n; i++) add({i, i + 1}); break;
        case topology::lines_adj: for (uint32_t i = 0; i + 3 < n; i += 4) add({i, i + 1, i + 2, i + 3}); break;
        case topology::line_strip_adj: for (uint32_t i = 0; i + 3 < n; i++) add({i, i + 1, i + 2, i + 3}); break;
        case topology::triangles: for (uint32_t i = 0; i + 2 < n; i += 3) add({i, i + 1, i + 2}); break;
        case topology::triangle_strip:
          for (uint32_t i = 0; i + 2 < n; i++) {
            if (!(i & 1))
              add({i, i + 1, i + 2});
            else if (last)
              add({i + 1, i, i + 2});
            else
              add({i, i + 2, i + 1});
          }
          break;
        case topology::triangle_fan:
          for (uint32_t i = 0; i + 2 < n; i++) {
            if (last)
              add({0, i + 1, i + 2});
            else
              add({i + 1, i + 2, 0});
          }
          break;
        case topology::triangles_adj:
          for (uint32_t i = 0; i + 5 < n; i += 6) add({i, i + 1, i + 2, i + 3, i + 4, i + 5});
          break;
        case topology::triangle_strip_adj: {
          // Vertices 1st, 2nd, 3rd and the ones adjacent to their edges,
          // as the geometry stage reads them: 1st, adj, 2nd, adj, 3rd, adj.
          const uint32_t tris = n >= 6 ? n / 2 - 2 : 0;
          for (uint32_t i = 0; i < tris; i++) {
            const uint32_t a = 2 * i;
            if (tris == 1)
              add({0, 1, 2, 5, 4, 3});
            else if (i == 0)
              add({0, 1, 2, 6, 4, 3});
            else if (i + 1 < tris)
              (i & 1) ? add({a + 2, a - 2, a, a + 3, a + 4, a + 6}) : add({a, a - 2, a + 2, a + 6, a + 4, a + 3});
            else
              (i & 1) ? add({a + 2, a - 2, a, a + 3, a + 4, a + 5}) : add({a, a - 2, a + 2, a + 5, a + 4, a + 3});
          }
          break;
        }
        default: break;
        }
      });
    }
    return true;
  }

  // The vertex stage for the geometry stage: reference = instance × the
  // index count + position in the index list.
  bool vertex_for_geometry(const std::vector<uint32_t> &refs, const std::vector<uint32_t> &headers,
                           const std::vector<uint32_t> &prim_ids) {
    const std::vector<uint32_t> &ids = *d.ids;
    vertex_feed f;
    f.local = &local;
    for (size_t k = 0; k < refs.size(); k++) {
      const uint32_t inst = refs[k] / uint32_t(ids.size()), pos = refs[k] % uint32_t(ids.size());
      f.vertex_ids.push_back(ids[pos]);
      f.instance_ids.push_back(d.first_instance + inst);
      // The geometry header, the primitive id and the view.
      f.r0[0].push_back(headers[k]);
      f.r0[1].push_back(prim_ids[k]);
      f.r0[2].push_back(0);
    }
    return vs(f, why);
  }

  bool geometry_only(raster_out &ro, topology &topo) {
    uint32_t V = 0;
    std::vector<gs_prim> prims;
    if (!gs_inputs(V, prims)) return false;
    return geometry(V, prims, [this](auto &a, auto &b, auto &c) { return vertex_for_geometry(a, b, c); }, ro, topo);
  }

  // ------------------------------------------------------------ tessellation

  bool tessellation(bool with_geometry, raster_out &ro, topology &topo) {
    const std::vector<uint32_t> &ids = *d.ids;
    const uint32_t prim = d.initiator & 0x3f;
    if (d.topo != topology::patches) return fail(text("tessellation of primitive type %u", prim));
    const uint32_t P = prim - 31, domain = (d.initiator >> 12) & 3;
    if (domain == 3) return fail("tessellation patch type 3");
    const uint32_t m = domain + 1; // 1 quads, 2 triangles, 3 isolines
    const uint32_t factor_words = 9 - 2 * m, outer_count = 5 - m, inner_count = 3 - m;
    const uint32_t cntl = cs.reg(r.tess_cntl), spacing = cntl & 3, output = (cntl >> 2) & 3;
    if (spacing == 1) return fail("tessellation spacing 1");
    if (output == 1 && domain != 2) return fail("line output of a tessellated triangle or quad domain");
    topo = output == 0 ? topology::points : output == 1 ? topology::lines : topology::triangles;
    if (with_geometry) {
      const uint32_t kind = (cs.reg(r.gs_prim) >> 16) & 3;
      topo = kind == 0 ? topology::points : kind == 1 ? topology::line_strip : topology::triangle_strip;
    }
    const uint64_t factors = cs.reg(r.tess_base) | (uint64_t)cs.reg(r.tess_base + 1) << 32;
    if (!factors) return fail("a tessellated draw without the tessellation buffer address");
    const uint32_t factor_area = gen == 8 ? 0x4040 : 0x2000;
    const uint32_t out_vertices = cs.reg(r.tess_count) & 0x3f;
    // Patches of one subdraw: what the tessellation buffer holds of them.
    uint32_t per_subdraw = cs.subdraw_vertices / P;
    const uint32_t fit = factor_area / (4 * factor_words);
    if (!per_subdraw || per_subdraw > fit) per_subdraw = fit;
    const uint32_t hs = cs.reg(vfd_hs_sysvals, 0xfcfc), ds = cs.reg(vfd_ds_sysvals, 0xfcfcfcfc);
    const uint32_t hs_patch = hs & 0xff, hs_header = (hs >> 8) & 0xff;
    const uint32_t ds_prim = ds & 0xff, ds_patch = (ds >> 8) & 0xff, ds_u = (ds >> 16) & 0xff, ds_v = ds >> 24;
    const uint32_t ds_view = cs.reg(vfd_ds_view, draw_stages_no_reg) & 0xff;
    out_map map;
    if (!with_geometry) map.read(cs, sp_ds_primitive_ctrl, r.ds_pack, false);

    // The patches of every instance: the position of their first control
    // point in the instance's index list, the instance and the patch id.
    struct patch {
      uint32_t first, instance, id;
    };
    std::vector<patch> patches;
    for (uint32_t inst = 0; inst < d.instances; inst++) {
      uint32_t id = 0;
      for_each_strip(ids, [&](size_t start, size_t end) {
        for (size_t k = start; k + P <= end; k += P) patches.push_back({uint32_t(k), inst, id++});
      });
    }
    uint64_t evaluated = 0;
    for (size_t sub = 0; sub < patches.size(); sub += per_subdraw) {
      const uint32_t n = uint32_t(std::min<size_t>(per_subdraw, patches.size() - sub));
      // The vertex and control stages, a batch of patches at a time: the
      // patch's place in the subdraw is its relative id, in the batch its
      // local primitive id.
      const uint32_t batch =
          std::max<uint32_t>(1, std::min<uint32_t>(local_primitives, stage_batch / std::max(P, out_vertices)));
      for (uint32_t b0 = 0; b0 < n; b0 += batch) {
        const uint32_t bn = std::min(batch, n - b0);
        local.assign(local_bytes, 0);
        vertex_feed f;
        f.local = &local;
        for (uint32_t b = 0; b < bn; b++) {
          const patch &p = patches[sub + b0 + b];
          for (uint32_t j = 0; j < P; j++) {
            f.vertex_ids.push_back(ids[p.first + j]);
            f.instance_ids.push_back(d.first_instance + p.instance);
            f.r0[0].push_back(b | j << 6);
            f.r0[1].push_back(b0 + b);
            f.r0[2].push_back(p.id);
          }
        }
        if (!vs(f, why)) return false;
        // The control header: the local primitive (at bit 0, and at bit 16
        // where the control stage reads it from there) and the invocation.
        stage_io tcs(3);
        for (uint32_t b = 0; b < bn; b++)
          for (uint32_t i = 0; i < out_vertices; i++)
            tcs.add({hs_header, b | i << 11 | b << 16, hs_patch, b0 + b, 2, patches[sub + b0 + b].id});
        if (!run(stage_tcs, tcs)) return false;
      }
      // The tessellator over the levels the control stage wrote.
      std::vector<tess_patch> tp(n);
      std::vector<uint8_t> kept(n);
      for (uint32_t b = 0; b < n; b++) {
        uint32_t w[7] = {};
        if (!gpu_access(s, factors + 4ull * factor_words * b, w, 4 * factor_words, false, why))
          return fail("tessellation factors: " + why);
        float outer[4] = {}, inner[2] = {};
        for (uint32_t k = 0; k < outer_count; k++) outer[k] = as_float(w[1 + k]);
        for (uint32_t k = 0; k < inner_count; k++) inner[k] = as_float(w[1 + outer_count + k]);
        kept[b] = tessellate(domain, spacing, output, outer, inner, tp[b]);
        evaluated += tp[b].u.size();
        if (evaluated > max_fibers)
          return fail(text("tessellation into more than %llu vertices is more than the simulator runs",
                           (unsigned long long)max_fibers));
      }
      const uint32_t per_prim = output == 0 ? 1 : output == 1 ? 2 : 3;
      if (with_geometry) {
        // Each tessellated primitive goes to the geometry stage; the
        // evaluation stage runs for its vertices with geometry headers.
        std::vector<gs_prim> prims;
        std::vector<std::pair<uint32_t, uint32_t>> where; // (patch, vertex) of each reference
        for (uint32_t b = 0; b < n; b++) {
          if (!kept[b]) continue;
          for (size_t q = 0; q + per_prim <= tp[b].prims.size(); q += per_prim) {
            gs_prim g{};
            for (uint32_t k = 0; k < per_prim; k++) {
              g.src[k] = uint32_t(where.size());
              where.push_back({b, tp[b].prims[q + k]});
            }
            g.id = patches[sub + b].id;
            prims.push_back(g);
          }
        }
        const producer eval = [&](const std::vector<uint32_t> &refs, const std::vector<uint32_t> &headers,
                                  const std::vector<uint32_t> &prim_ids) {
          stage_io io(7);
          for (size_t k = 0; k < refs.size(); k++) {
            const auto [b, v] = where[refs[k]];
            io.add({0, headers[k], 1, prim_ids[k], ds_prim, prim_ids[k], ds_patch, b, ds_u, bits_of(tp[b].u[v]), ds_v,
                    bits_of(tp[b].v[v]), ds_view, d.view});
          }
          return run(stage_tes, io);
        };
        if (!geometry(per_prim, prims, eval, ro, topo)) return false;
        continue;
      }
      // The evaluation stage once per distinct vertex of each patch.
      for (uint32_t b0 = 0; b0 < n;) {
        stage_io io(5);
        io.map = &map;
        std::vector<uint32_t> base;
        uint32_t b = b0;
        for (; b < n && (b == b0 || io.count() + tp[b].u.size() <= stage_batch); b++) {
          base.push_back(io.count());
          const patch &p = patches[sub + b];
          if (!kept[b]) continue;
          for (size_t v = 0; v < tp[b].u.size(); v++)
            io.add({ds_prim, p.id, ds_patch, b, ds_u, bits_of(tp[b].u[v]), ds_v, bits_of(tp[b].v[v]), ds_view, d.view});
        }
        if (!run(stage_tes, io)) return false;
        for (uint32_t k = b0; k < b; k++) {
          if (!kept[k]) continue;
          for (size_t q = 0; q + per_prim <= tp[k].prims.size(); q += per_prim)
            for (uint32_t c = 0; c < per_prim; c++) ro.vertex(io.out[base[k - b0] + tp[k].prims[q + c]]);
        }
        b0 = b;
      }
    }
    return true;
  }
};

// ---------------------------------------------------------------- tessellator

// A level clamped and rounded by the spacing: the segments of the edge and
// the clamped level.
struct level {
  uint32_t n;
  float f;
};
level spaced(float f, uint32_t spacing) {
  if (spacing == 0) {
    // Equal spacing: n equal segments whatever the fraction.
    const uint32_t n = uint32_t(std::ceil(std::clamp(f, 1.0f, max_level)));
    return {n, float(n)};
  }
  if (spacing == 3) { // fractional even
    f = std::clamp(f, 2.0f, max_level);
    uint32_t n = uint32_t(std::ceil(f));
    return {n + (n & 1), f};
  }
  f = std::clamp(f, 1.0f, max_level - 1); // fractional odd
  uint32_t n = uint32_t(std::ceil(f));
  return {n + !(n & 1), f};
}

// The n + 1 points of an edge of the level: n − 2 equal segments and two
// shorter ones of equal length placed symmetrically about the middle, so
// that an edge reads the same from either end.
std::vector<double> subdivide(level l) {
  const uint32_t n = l.n;
  std::vector<double> len(n, 1.0);
  if (n >= 2 && (double)l.f < n) {
    const double s = ((double)l.f - (n - 2)) / 2;
    if (n % 2 == 0) {
      len[n / 2 - 1] = len[n / 2] = s;
    } else {
      // Odd: the middle segment stays whole, the two beside it shrink.
      len[n / 2 - 1] = len[n / 2 + 1] = s;
    }
  }
  double total = 0;
  for (double x : len) total += x;
  std::vector<double> p(n + 1, 0.0);
  double acc = 0;
  for (uint32_t i = 0; i < n; i++) {
    acc += len[i];
    p[i + 1] = acc / total;
  }
  p[n] = 1.0;
  // Mirror the second half onto the first so that both ends agree exactly.
  for (uint32_t i = 0; i <= n / 2; i++) p[n - i] = 1.0 - p[i];
  return p;
}

// Vertices of a patch by their coordinates, each once.
struct vertex_set {
  tess_patch &t;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> index;
  uint32_t at(double u, double v) {
    const float fu = (float)u, fv = (float)v;
    const auto key = std::make_pair(bits_of(fu == 0 ? 0.0f : fu), bits_of(fv == 0 ? 0.0f : fv));
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    t.u.push_back(fu);
    t.v.push_back(fv);
    return index[key] = uint32_t(t.u.size() - 1);
  }
};

// A polyline of vertices with the parameter along its edge of each.
struct chain {
  std::vector<uint32_t> v;
  std::vector<double> t;
};

// Fills the band between two chains along the same direction (one of them
// may be a single vertex) with triangles: two vertices adjacent on one
// chain, the third on the other, advancing along the parameter.
void stitch(const chain &a, const chain &b, std::vector<uint32_t> &tris) {
  size_t i = 0, j = 0;
  while (i + 1 < a.v.size() || j + 1 < b.v.size()) {
    const bool step_a = j + 1 >= b.v.size() || (i + 1 < a.v.size() && a.t[i + 1] <= b.t[j + 1]);
    if (step_a) {
      tris.insert(tris.end(), {a.v[i], a.v[i + 1], b.v[j]});
      i++;
    } else {
      tris.insert(tris.end(), {a.v[i], b.v[j + 1], b.v[j]});
      j++;
    }
  }
}

// Quads: an inner grid of the inner levels, and the band between it and the
// outer edges subdivided by the outer levels.
void quads(uint32_t spacing, const float outer[4], const float inner[2], vertex_set &vs, std::vector<uint32_t> &tris) {
  level o[4], in[2];
  for (int k = 0; k < 4; k++) o[k] = spaced(outer[k], spacing);
  for (int k = 0; k < 2; k++) in[k] = spaced(inner[k], spacing);
  if (in[0].n == 1 && in[1].n == 1 && o[0].n == 1 && o[1].n == 1 && o[2].n == 1 && o[3].n == 1) {
    const uint32_t a = vs.at(0, 0), b = vs.at(1, 0), c = vs.at(1, 1), e = vs.at(0, 1);
    tris.insert(tris.end(), {a, b, c, a, c, e});
    return;
  }
  // A level of one is taken as a little more than one.
  for (int k = 0; k < 2; k++)
    if (in[k].n == 1) in[k] = spaced(1.0f + 1e-6f, spacing);
  const std::vector<double> pu = subdivide(in[0]), pv = subdivide(in[1]);
  const uint32_t mu = in[0].n, mv = in[1].n;
  // The inner grid's cells.
  for (uint32_t i = 1; i + 2 <= mu; i++)
    for (uint32_t j = 1; j + 2 <= mv; j++) {
      const uint32_t a = vs.at(pu[i], pv[j]), b = vs.at(pu[i + 1], pv[j]), c = vs.at(pu[i + 1], pv[j + 1]),
                     e = vs.at(pu[i], pv[j + 1]);
      tris.insert(tris.end(), {a, b, c, a, c, e});
    }
  // Each side: the outer edge (u = 0, v = 0, u = 1, v = 1 by the outer
  // levels in that order) against the inner rectangle's edge.
  for (int side = 0; side < 4; side++) {
    const std::vector<double> po = subdivide(o[side]);
    const bool along_v = side == 0 || side == 2; // the edge runs along v
    const double fixed_outer = side < 2 ? 0.0 : 1.0;
    const double fixed_inner = side == 0 ? pu[1] : side == 1 ? pv[1] : side == 2 ? pu[mu - 1] : pv[mv - 1];
    const std::vector<double> &pi = along_v ? pv : pu;
    const uint32_t mi = along_v ? mv : mu;
    chain a, b;
    for (double t : po) {
      a.v.push_back(along_v ? vs.at(fixed_outer, t) : vs.at(t, fixed_outer));
      a.t.push_back(t);
    }
    for (uint32_t k = 1; k <= mi - 1; k++) {
      b.v.push_back(along_v ? vs.at(fixed_inner, pi[k]) : vs.at(pi[k], fixed_inner));
      b.t.push_back(pi[k]);
    }
    stitch(a, b, tris);
  }
}

// Triangles: concentric triangles of the inner level, the band between the
// outer edges and the first of them subdivided by the outer levels.
void triangles(uint32_t spacing, const float outer[4], const float inner[2], vertex_set &vs,
               std::vector<uint32_t> &tris) {
  level o[3], in = spaced(inner[0], spacing);
  for (int k = 0; k < 3; k++) o[k] = spaced(outer[k], spacing);
  // Corners (u, v, w): U = (1, 0, 0), V = (0, 1, 0), W = (0, 0, 1). Edge k
  // is where coordinate k is 0: u = 0 runs V to W, v = 0 W to U, w = 0 U
  // to V.
  static constexpr int from[3] = {1, 2, 0}, to[3] = {2, 0, 1};
  const auto point = [&](int edge, double s, double depth) {
    // On the triangle `depth` in from edge `edge`, at parameter s along it
    // (the foot of the perpendicular in an equilateral triangle).
    double c[3];
    c[from[edge]] = 1 - s - depth / 2;
    c[to[edge]] = s - depth / 2;
    c[edge] = depth;
    return vs.at(c[0], c[1]);
  };
  if (in.n == 1 && o[0].n == 1 && o[1].n == 1 && o[2].n == 1) {
    tris.insert(tris.end(), {vs.at(0, 0), vs.at(1, 0), vs.at(0, 1)});
    return;
  }
  if (in.n == 1) in = spaced(1.0f + 1e-6f, spacing);
  const std::vector<double> t = subdivide(in);
  const uint32_t n = in.n;
  // Ring k is the triangle whose corners lie on the perpendiculars through
  // point k of the temporary edge subdivision; a ring of no segments is the
  // centre.
  const auto ring_edge = [&](uint32_t k, int edge) {
    chain c;
    if (2 * k == n) {
      c.v.push_back(vs.at(1.0 / 3, 1.0 / 3));
      c.t.push_back(0.5);
      return c;
    }
    const double depth = 2 * t[k] / 3;
    // Corners are made one way whichever edge meets them.
    const auto corner = [&](int at) {
      double q[3] = {depth, depth, depth};
      q[at] = 1 - 2 * depth;
      return vs.at(q[0], q[1]);
    };
    for (uint32_t i = k; i <= n - k; i++) {
      c.v.push_back(i == k ? corner(from[edge]) : i == n - k ? corner(to[edge]) : point(edge, t[i], depth));
      c.t.push_back(t[i]);
    }
    return c;
  };
  for (int edge = 0; edge < 3; edge++) {
    chain outer_edge;
    for (double s : subdivide(o[edge])) {
      outer_edge.v.push_back(point(edge, s, 0));
      outer_edge.t.push_back(s);
    }
    stitch(outer_edge, ring_edge(1, edge), tris);
    for (uint32_t k = 1; 2 * (k + 1) <= n; k++) stitch(ring_edge(k, edge), ring_edge(k + 1, edge), tris);
  }
  // An innermost ring of one segment a side is a triangle of its own.
  if (n % 2 == 1) {
    const uint32_t k = n / 2;
    tris.insert(tris.end(), {ring_edge(k, 1).v[0], ring_edge(k, 2).v[0], ring_edge(k, 0).v[0]});
  }
}

} // namespace

bool tessellate(uint32_t domain, uint32_t spacing, uint32_t output, const float outer[4], const float inner[2],
                tess_patch &out) {
  out = tess_patch{};
  const uint32_t outer_count = domain == 0 ? 4 : domain == 1 ? 3 : 2;
  // A patch with an outer level that is not positive is discarded.
  for (uint32_t k = 0; k < outer_count; k++)
    if (!(outer[k] > 0)) return false;
  vertex_set vs{out, {}};
  std::vector<uint32_t> prims;
  if (domain == 2) {
    // Isolines: lines of constant v (equal spacing by the first outer
    // level, none at v = 1), each subdivided by the second.
    const uint32_t lines = spaced(outer[0], 0).n;
    const std::vector<double> pu = subdivide(spaced(outer[1], spacing));
    for (uint32_t j = 0; j < lines; j++)
      for (size_t i = 0; i + 1 < pu.size(); i++) {
        const uint32_t a = vs.at(pu[i], double(j) / lines), b = vs.at(pu[i + 1], double(j) / lines);
        if (output != 0) prims.insert(prims.end(), {a, b});
      }
  } else if (domain == 0) {
    quads(spacing, outer, inner, vs, prims);
  } else {
    triangles(spacing, outer, inner, vs, prims);
  }
  if (output == 0) {
    // Points: each distinct vertex once.
    for (uint32_t k = 0; k < out.u.size(); k++) out.prims.push_back(k);
    return true;
  }
  if (domain == 2) {
    out.prims = std::move(prims);
    return true;
  }
  // Triangles in the winding the output asks for, by the sign of their
  // area in (u, v); degenerate ones (vertices on an edge) are kept as made.
  for (size_t q = 0; q + 2 < prims.size(); q += 3) {
    uint32_t a = prims[q], b = prims[q + 1], c = prims[q + 2];
    const double area = (double)out.u[a] * out.v[b] - (double)out.u[b] * out.v[a] + (double)out.u[b] * out.v[c] -
                        (double)out.u[c] * out.v[b] + (double)out.u[c] * out.v[a] - (double)out.u[a] * out.v[c];
    if ((output == 3 && area < 0) || (output == 2 && area > 0)) std::swap(b, c);
    out.prims.insert(out.prims.end(), {a, b, c});
  }
  return true;
}

bool pre_raster_stages(state &s, compute_state &cs, uint32_t chip_id, const stage_draw &d, const vertex_runner &vs,
                       stream_vertices (&out)[4], topology &topo, std::string &why) {
  stages st(s, cs, chip_id, d, vs, why);
  for (stream_vertices &o : out) o = {};
  raster_out ro{out};
  const bool tess = (d.initiator >> 17) & 1, geometry = (d.initiator >> 16) & 1;
  const bool ok = tess ? st.tessellation(geometry, ro, topo) : st.geometry_only(ro, topo);
  for (stream_vertices &o : out)
    if (ok && !o.ids.empty() && o.ids.back() == ~0u) {
      o.ids.pop_back();
      o.verts.pop_back();
    }
  return ok;
}

} // namespace ksim

extern "C" __attribute__((visibility("default"))) int
ombrel_kgsl_tessellate(uint32_t domain, uint32_t spacing, uint32_t output, const float outer[4], const float inner[2],
                       float *uv, uint32_t uv_capacity, uint32_t *vertex_count, uint32_t *indices,
                       uint32_t index_capacity, uint32_t *index_count) {
  ksim::tess_patch t;
  if (domain > 2 || spacing > 3 || spacing == 1 || output > 3) return -1;
  if (!ksim::tessellate(domain, spacing, output, outer, inner, t)) return 1;
  *vertex_count = uint32_t(t.u.size());
  *index_count = uint32_t(t.prims.size());
  if (t.u.size() > uv_capacity || t.prims.size() > index_capacity) return -1;
  for (size_t k = 0; k < t.u.size(); k++) {
    uv[2 * k] = t.u[k];
    uv[2 * k + 1] = t.v[k];
  }
  std::copy(t.prims.begin(), t.prims.end(), indices);
  return 0;
}
