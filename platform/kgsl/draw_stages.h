// The stages between the vertex stage and the rasterizer: tessellation
// (control stage, the fixed-function tessellator, evaluation stage) and the
// geometry stage, as a draw whose initiator names them runs them.
#pragma once

#include "compute.h"
#include "sim.h"

#include <functional>
#include <string>
#include <vector>

namespace ksim {

constexpr uint32_t varying_locations = 128;

// A vertex as the last stage before the rasterizer leaves it: its position
// and its varyings by location.
struct vertex_out {
  float pos[4];
  uint32_t loc[varying_locations];
};

// A primitive type of the draw initiator.
// Rectangle lists (the driver's blits and clears) give each pair of
// vertices the screen-aligned rectangle between them.
enum class topology { points, lines, line_strip, triangles, triangle_strip, triangle_fan, lines_adj,
                      line_strip_adj, triangles_adj, triangle_strip_adj, patches, rects, unknown };

// Fibers of the vertex stage run for a later stage that reads their outputs
// from local memory: each fiber's vertex and instance, and what it finds in
// r0.x, r0.y and r0.z (a header, patch or primitive ids).
struct vertex_feed {
  std::vector<uint32_t> vertex_ids, instance_ids, r0[3];
  std::vector<uint8_t> *local = nullptr;
};
using vertex_runner = std::function<bool(const vertex_feed &, std::string &why)>;

// What the draw hands the stages: its vertex indices (restarts ~0u), how
// many instances, its topology and provoking-vertex mode.
struct stage_draw {
  uint32_t initiator = 0, instances = 1, first_instance = 0;
  topology topo = topology::unknown;
  bool provoking_last = false;
  const std::vector<uint32_t> *ids = nullptr;
  uint32_t view = 0; // of a multiview draw the stages run again for
};

// What the last stage leaves on one vertex stream: `verts`, and `ids`
// (positions in `verts`, restarts ~0u) describing primitives.
struct stream_vertices {
  std::vector<vertex_out> verts;
  std::vector<uint32_t> ids;
};

// Runs the tessellation and geometry stages of the draw over all its
// instances: each of the four vertex streams then holds primitives of
// `topo`, as one instance (only a geometry stage writes streams other
// than 0).
bool pre_raster_stages(state &s, compute_state &cs, uint32_t chip_id, const stage_draw &d, const vertex_runner &vs,
                       stream_vertices (&out)[4], topology &topo, std::string &why);

// One patch of the fixed-function tessellator: domain coordinates (u, v)
// of its distinct vertices and its primitives as indices into them
// (triangles, lines or points by the output). False when the levels
// discard the patch. Domain 0 quads, 1 triangles, 2 isolines; spacing 0
// equal, 2 fractional odd, 3 fractional even; output 0 points, 1 lines,
// 2 triangles whose (u, v) area is negative, 3 positive.
struct tess_patch {
  std::vector<float> u, v;
  std::vector<uint32_t> prims; // 3, 2 or 1 indices each
};
bool tessellate(uint32_t domain, uint32_t spacing, uint32_t output, const float outer[4], const float inner[2],
                tess_patch &out);

} // namespace ksim
