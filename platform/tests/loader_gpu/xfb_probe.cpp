// Through the Khronos loader on the simulated GPU: transform feedback in
// direct and tiled rendering, checked against the CPU's expectation byte by
// byte (tiled, each draw is captured once, by the binning pass, not once
// per bin). A
// vertex stage captures its position and two values made from the vertex
// and instance into two buffers of different strides and offsets (the
// bytes it does not write keep their fill); a geometry stage captures what
// it emits; a capture paused and resumed through counter buffers continues
// where it stopped; a capture drawn again from its counter
// (vkCmdDrawIndirectByteCountEXT) gives the image of the direct draw; a
// buffer too small takes the whole primitives that fit and the query
// counts the others as needed, not written; a geometry stage writing two
// vertex streams captures each into its buffer, and the rasterizer takes
// the stream the pipeline selects. The transform-feedback and
// primitives-generated queries give what the geometry says, also a
// primitives-generated query begun before the rendering. Prints "ok" or
// what differs and exits non-zero. Argument: the scene (see main).
#include <cmath>
#include <cstdint>
#include <dlfcn.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "loader_draw.h"
#include "stages_color_frag.h"
#include "stages_pass_vert.h"
#include "xfb_capture_geom.h"
#include "xfb_capture_vert.h"
#include "xfb_raster1_geom.h"
#include "xfb_record_vert.h"
#include "xfb_streams_geom.h"

namespace {

// The scene's positions are pixels of a 32x32 grid (what the shaders take);
// the target is `zoom` times as large, so that the forced bins of every
// generation cut through the triangles.
constexpr uint32_t zoom = 4, W = 32 * zoom, H = 32 * zoom;
constexpr uint8_t fill_byte = 0xab;
constexpr VkDeviceSize buffer_bytes = 4096;

struct vertex {
  float x, y;
  float r, g, b, a;
};

// Two triangles, then a third: positions in pixels.
const vertex scene_vertices[] = {
    {2, 2, 1, 0, 0, 1},    {14, 3, 1, 0, 0, 1},  {5, 13, 1, 0, 0, 1},  {18, 4, 0, 1, 0, 1},
    {29, 10, 0, 1, 0, 1},  {20, 27, 0, 1, 0, 1}, {3, 18, 0, 0, 1, 1},  {12, 30, 0, 0, 1, 1},
    {1, 29, 0, 0, 1, 1},
};

int open_device(vk &v) {
  CHECK(open_instance(v) == 0);
  VkPhysicalDevicePrimitivesGeneratedQueryFeaturesEXT pg = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRIMITIVES_GENERATED_QUERY_FEATURES_EXT};
  pg.primitivesGeneratedQuery = VK_TRUE;
  VkPhysicalDeviceTransformFeedbackFeaturesEXT tf = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT,
                                                     &pg};
  tf.transformFeedback = VK_TRUE;
  tf.geometryStreams = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &tf};
  f12.hostQueryReset = VK_TRUE;
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f12};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
  f.features.geometryShader = VK_TRUE;
  return create_device(v, f, {"VK_EXT_transform_feedback", "VK_EXT_primitives_generated_query"});
}

// ---------------------------------------------------------------- reference

using image = std::vector<uint8_t>;

// The flat-coloured triangles of `n` scene vertices, moved `dx` pixels.
image reference(uint32_t n, float dx = 0) {
  image img(W * H * 4, 0);
  for (uint32_t t = 0; t + 3 <= n; t += 3) {
    const vertex *q = &scene_vertices[t];
    float tri[3][2];
    for (int k = 0; k < 3; k++) tri[k][0] = (q[k].x + dx) * zoom, tri[k][1] = q[k].y * zoom;
    const float color[4] = {q[0].r, q[0].g, q[0].b, q[0].a};
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++)
        if (covers(tri, x, y))
          for (int k = 0; k < 4; k++) img[4 * (y * W + x) + k] = unorm8(color[k]);
  }
  return img;
}

// Bytes of a buffer as the capture should leave them: the fill, with the
// given floats at byte offsets.
struct expected {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(buffer_bytes, fill_byte);
  void put(size_t at, std::initializer_list<float> v) {
    for (float f : v) {
      memcpy(&bytes[at], &f, 4);
      at += 4;
    }
  }
};

float ndc(float p) { return p / 16.0f - 1.0f; }

int compare_bytes(const char *what, const buffer &b, const expected &want) {
  const uint8_t *got = static_cast<const uint8_t *>(b.map);
  int bad = 0;
  for (size_t i = 0; i < buffer_bytes; i++)
    if (got[i] != want.bytes[i] && ++bad <= 12) {
      const size_t w = i & ~size_t(3);
      float g, e;
      memcpy(&g, got + w, 4);
      memcpy(&e, &want.bytes[w], 4);
      fprintf(stderr, "%s: byte %zu is 0x%02x, not 0x%02x (dword %zu: %g, not %g)\n", what, i, got[i],
              want.bytes[i], w / 4, g, e);
    }
  if (bad) fprintf(stderr, "%s: %d bytes differ\n", what, bad);
  return bad != 0;
}

// ---------------------------------------------------------------- rendering

struct pipeline_desc {
  spirv vs, gs;
  VkPrimitiveTopology topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  bool discard = false;
  uint32_t raster_stream = 0;
};

struct resources {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  buffer vertices, xfb[2], counters;
  VkQueryPool xfb_queries = VK_NULL_HANDLE, generated = VK_NULL_HANDLE;
  target t;
};

int make_resources(vk &v, resources &r) {
  DFN(vkCreatePipelineLayout);
  DFN(vkCreateQueryPool);
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  CHECK(vkCreatePipelineLayout(v.dev, &pli, nullptr, &r.layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, r.layout);
  CHECK(make_buffer(v, buffer_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, r.vertices) == 0);
  memcpy(r.vertices.map, scene_vertices, sizeof scene_vertices);
  for (buffer &b : r.xfb)
    CHECK(make_buffer(v, buffer_bytes,
                      VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, b) == 0);
  CHECK(make_buffer(v, 256, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT, r.counters) == 0);
  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TRANSFORM_FEEDBACK_STREAM_EXT;
  qi.queryCount = 2;
  CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &r.xfb_queries) == VK_SUCCESS);
  OWN(vkDestroyQueryPool, r.xfb_queries);
  qi.queryType = VK_QUERY_TYPE_PRIMITIVES_GENERATED_EXT;
  qi.queryCount = 1;
  CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &r.generated) == VK_SUCCESS);
  OWN(vkDestroyQueryPool, r.generated);
  return make_target(v, W, H, r.t);
}

// Fills the capture buffers and counters, resets the queries.
void reset(vk &v, resources &r) {
  DFN(vkResetQueryPool);
  for (buffer &b : r.xfb) memset(b.map, fill_byte, buffer_bytes);
  memset(r.counters.map, 0, 256);
  vkResetQueryPool(v.dev, r.xfb_queries, 0, 2);
  vkResetQueryPool(v.dev, r.generated, 0, 1);
}

int make_pipeline(vk &v, const resources &r, const pipeline_desc &pd, VkPipeline &out) {
  pipeline_state ps(W, H);
  CHECK(ps.stage(v, VK_SHADER_STAGE_VERTEX_BIT, pd.vs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_GEOMETRY_BIT, pd.gs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_FRAGMENT_BIT, stages_color_frag));
  const VkVertexInputBindingDescription bind = {0, sizeof(vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription attr[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                     {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8}};
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1,
                                             &bind, 2, attr};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                               0, pd.topo, VK_FALSE};
  VkPipelineRasterizationStateStreamCreateInfoEXT rss = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_STREAM_CREATE_INFO_EXT};
  rss.rasterizationStream = pd.raster_stream;
  ps.rs.pNext = &rss;
  ps.rs.rasterizerDiscardEnable = pd.discard;
  ps.gi.pVertexInputState = &vi;
  ps.gi.pInputAssemblyState = &ia;
  return ps.create(v, r.layout, out);
}

// A capture: transform-feedback buffer i bound at offsets[i] with sizes[i]
// bytes (VK_WHOLE_SIZE: the rest), `draws` draws of `count` vertices in
// `instances` instances, each between its own begin and end, the begins
// after the first resuming from counter buffer slots and every end saving
// to them (when `counters`).
struct capture {
  pipeline_desc pd;
  VkDeviceSize offsets[2] = {0, 0}, sizes[2] = {VK_WHOLE_SIZE, VK_WHOLE_SIZE};
  uint32_t count = 6, instances = 1, first_vertex = 0, draws = 1;
  bool counters = false;
  bool generated = true; // the primitives-generated query around the draws
  bool before = false;   // that query begun before the rendering instead
};
constexpr VkDeviceSize counter_offsets[2] = {16, 36};

int run_capture(vk &v, resources &r, const capture &c, image &out) {
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdDraw);
  auto bind = v.fn<PFN_vkCmdBindTransformFeedbackBuffersEXT>("vkCmdBindTransformFeedbackBuffersEXT");
  auto begin = v.fn<PFN_vkCmdBeginTransformFeedbackEXT>("vkCmdBeginTransformFeedbackEXT");
  auto end = v.fn<PFN_vkCmdEndTransformFeedbackEXT>("vkCmdEndTransformFeedbackEXT");
  auto begin_query = v.fn<PFN_vkCmdBeginQueryIndexedEXT>("vkCmdBeginQueryIndexedEXT");
  auto end_query = v.fn<PFN_vkCmdEndQueryIndexedEXT>("vkCmdEndQueryIndexedEXT");
  CHECK(bind && begin && end && begin_query && end_query);
  VkPipeline pipe;
  CHECK(make_pipeline(v, r, c.pd, pipe) == 0);
  reset(v, r);
  const bool inside = c.generated && !c.before;
  r.t.around = c.generated && c.before ? r.generated : VK_NULL_HANDLE;
  return render_target(
      v, r.t,
      [&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        const VkDeviceSize off = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &r.vertices.handle, &off);
        const VkBuffer xfb[2] = {r.xfb[0].handle, r.xfb[1].handle};
        bind(cmd, 0, 2, xfb, c.offsets, c.sizes);
        begin_query(cmd, r.xfb_queries, 0, 0, 0);
        begin_query(cmd, r.xfb_queries, 1, 0, 1);
        if (inside) begin_query(cmd, r.generated, 0, 0, 0);
        const VkBuffer counters[2] = {r.counters.handle, r.counters.handle};
        for (uint32_t d = 0; d < c.draws; d++) {
          begin(cmd, 0, c.counters && d ? 2 : 0, counters, counter_offsets);
          vkCmdDraw(cmd, c.count, c.instances, c.first_vertex, 0);
          end(cmd, 0, c.counters ? 2 : 0, counters, counter_offsets);
        }
        if (inside) end_query(cmd, r.generated, 0, 0);
        end_query(cmd, r.xfb_queries, 1, 1);
        end_query(cmd, r.xfb_queries, 0, 0);
      },
      out);
}

// The queries' results: {written, needed} of streams 0 and 1, and the
// primitives generated when asked for.
int query_results(vk &v, resources &r, uint64_t xfb[2][2], uint64_t *generated) {
  DFN(vkGetQueryPoolResults);
  CHECK(vkGetQueryPoolResults(v.dev, r.xfb_queries, 0, 2, 4 * sizeof(uint64_t), xfb, 2 * sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
  if (generated)
    CHECK(vkGetQueryPoolResults(v.dev, r.generated, 0, 1, sizeof *generated, generated, sizeof *generated,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
  return 0;
}

int check_queries(const char *what, vk &v, resources &r, uint64_t written0, uint64_t needed0, uint64_t written1,
                  uint64_t needed1, int64_t generated = -1) {
  uint64_t x[2][2], g = 0;
  CHECK(query_results(v, r, x, generated >= 0 ? &g : nullptr) == 0);
  int bad = 0;
  const auto eq = [&](const char *name, uint64_t got, uint64_t want) {
    if (got == want) return;
    fprintf(stderr, "%s: %s is %llu, not %llu\n", what, name, (unsigned long long)got, (unsigned long long)want);
    bad = 1;
  };
  eq("stream 0 primitives written", x[0][0], written0);
  eq("stream 0 primitives needed", x[0][1], needed0);
  eq("stream 1 primitives written", x[1][0], written1);
  eq("stream 1 primitives needed", x[1][1], needed1);
  if (generated >= 0) eq("primitives generated", g, uint64_t(generated));
  return bad;
}

uint32_t counter(const resources &r, int k) {
  uint32_t c;
  memcpy(&c, static_cast<const uint8_t *>(r.counters.map) + counter_offsets[k], 4);
  return c;
}

// capture.vert's records for vertex `vid` of instance `iid` at record `n`:
// buffer 0 (32 bytes) the position and cap_a, buffer 1 (12 bytes) cap_b at
// byte 4.
void vertex_records(expected &b0, expected &b1, const capture &c, uint32_t n, uint32_t vid, uint32_t iid) {
  const vertex &p = scene_vertices[vid];
  b0.put(c.offsets[0] + 32 * n, {ndc(p.x), ndc(p.y), 0.0f, 1.0f, 2 * p.x + float(vid), 2 * p.y + float(iid)});
  b1.put(c.offsets[1] + 12 * n + 4, {float(vid) + 100.0f * float(iid)});
}

// ------------------------------------------------------------------ scenes

// Two triangles in two instances, then five points with rasterizer
// discard: both buffers as the vertex stage's values place them.
int run_vertex_capture(vk &v, resources &r) {
  capture c;
  c.pd.vs = xfb_capture_vert;
  c.offsets[0] = 64;
  c.offsets[1] = 20; // not 32-byte aligned: the registers take the rest as the start
  c.instances = 2;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  expected b0, b1;
  for (uint32_t i = 0; i < 2; i++)
    for (uint32_t k = 0; k < 6; k++) vertex_records(b0, b1, c, 6 * i + k, k, i);
  int bad = compare_bytes("triangles, buffer 0", r.xfb[0], b0) | compare_bytes("triangles, buffer 1", r.xfb[1], b1);
  bad |= check_queries("triangles", v, r, 4, 4, 0, 0, 4);
  bad |= compare_rgba8("triangles", got, reference(6), W, H, 0);
  // The primitives-generated query begun before the rendering: tiled, the
  // bins stop its counters while they draw again.
  c.before = true;
  CHECK(run_capture(v, r, c, got) == 0);
  bad |= compare_bytes("query before, buffer 0", r.xfb[0], b0) | compare_bytes("query before, buffer 1", r.xfb[1], b1);
  bad |= check_queries("query before", v, r, 4, 4, 0, 0, 4);
  c.before = false;

  capture p = c;
  p.pd.topo = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  p.pd.discard = true;
  p.generated = false;
  p.count = 5;
  p.first_vertex = 2;
  p.instances = 1;
  CHECK(run_capture(v, r, p, got) == 0);
  expected q0, q1;
  for (uint32_t k = 0; k < 5; k++) vertex_records(q0, q1, p, k, 2 + k, 0);
  bad |= compare_bytes("points, buffer 0", r.xfb[0], q0) | compare_bytes("points, buffer 1", r.xfb[1], q1);
  bad |= check_queries("points", v, r, 5, 5, 0, 0);
  bad |= compare_rgba8("points with rasterizer discard", got, image(W * H * 4, 0), W, H, 0);
  return bad;
}

// A geometry stage's capture: each triangle's vertices with the primitive
// id and the vertex's place.
int run_geometry_capture(vk &v, resources &r) {
  capture c;
  c.pd.vs = stages_pass_vert;
  c.pd.gs = xfb_capture_geom;
  c.count = 9;
  c.offsets[0] = 8;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  expected b0, b1;
  for (uint32_t k = 0; k < 9; k++) {
    const vertex &p = scene_vertices[k];
    b0.put(8 + 24 * k, {ndc(p.x), ndc(p.y), 0.0f, 1.0f, float(k / 3), float(k % 3)});
  }
  return compare_bytes("geometry, buffer 0", r.xfb[0], b0) | compare_bytes("geometry, buffer 1", r.xfb[1], b1) |
         check_queries("geometry", v, r, 3, 3, 0, 0, 3) | compare_rgba8("geometry", got, reference(9), W, H, 0);
}

// Three draws of one triangle, each between a begin and an end: the ends
// save the positions to counter buffers and the later begins resume from
// them, so the records follow each other; the counters hold the bytes
// written past the bound offsets.
int run_pause(vk &v, resources &r) {
  capture c;
  c.pd.vs = xfb_capture_vert;
  c.offsets[0] = 32;
  c.offsets[1] = 52;
  c.count = 3;
  c.draws = 3;
  c.counters = true;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  expected b0, b1;
  for (uint32_t d = 0; d < 3; d++)
    for (uint32_t k = 0; k < 3; k++) vertex_records(b0, b1, c, 3 * d + k, k, 0);
  int bad = compare_bytes("resumed, buffer 0", r.xfb[0], b0) | compare_bytes("resumed, buffer 1", r.xfb[1], b1);
  bad |= check_queries("resumed", v, r, 3, 3, 0, 0, 3);
  if (counter(r, 0) != 9 * 32 || counter(r, 1) != 9 * 12) {
    fprintf(stderr, "resumed: the counters hold %u and %u, not %u and %u\n", counter(r, 0), counter(r, 1), 9 * 32,
            9 * 12);
    bad = 1;
  }
  // Without counter buffers every begin starts again at the bound offset.
  c.counters = false;
  CHECK(run_capture(v, r, c, got) == 0);
  expected a0, a1;
  for (uint32_t k = 0; k < 3; k++) vertex_records(a0, a1, c, k, k, 0);
  return bad | compare_bytes("restarted, buffer 0", r.xfb[0], a0) |
         compare_bytes("restarted, buffer 1", r.xfb[1], a1);
}

// Buffer 0 with room for 7 records: of three triangles the first two fit,
// the third is written to neither buffer; the query counts it as needed.
int run_overflow(vk &v, resources &r) {
  capture c;
  c.pd.vs = xfb_capture_vert;
  c.offsets[0] = 0;
  c.sizes[0] = 7 * 32;
  c.offsets[1] = 4;
  c.count = 9;
  c.counters = true;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  expected b0, b1;
  for (uint32_t k = 0; k < 6; k++) vertex_records(b0, b1, c, k, k, 0);
  int bad = compare_bytes("overflow, buffer 0", r.xfb[0], b0) | compare_bytes("overflow, buffer 1", r.xfb[1], b1);
  bad |= check_queries("overflow", v, r, 2, 3, 0, 0, 3);
  if (counter(r, 0) != 6 * 32 || counter(r, 1) != 6 * 12) {
    fprintf(stderr, "overflow: the counters hold %u and %u, not %u and %u\n", counter(r, 0), counter(r, 1), 6 * 32,
            6 * 12);
    bad = 1;
  }
  // The rasterizer draws every triangle all the same.
  return bad | compare_rgba8("overflow", got, reference(9), W, H, 0);
}

// The scene captured in the vertex buffer's own layout with rasterizer
// discard, then drawn from the capture's counter: the image of the direct
// draw.
int run_redraw(vk &v, resources &r) {
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdDraw);
  auto by_count = v.fn<PFN_vkCmdDrawIndirectByteCountEXT>("vkCmdDrawIndirectByteCountEXT");
  CHECK(by_count);
  capture c;
  c.pd.vs = xfb_record_vert;
  c.pd.discard = true;
  c.generated = false;
  c.count = 9;
  c.offsets[0] = 48;
  c.counters = true;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  int bad = check_queries("capture for the redraw", v, r, 3, 3, 0, 0);
  if (counter(r, 0) != 9 * sizeof(vertex)) {
    fprintf(stderr, "capture for the redraw: the counter holds %u, not %zu\n", counter(r, 0), 9 * sizeof(vertex));
    bad = 1;
  }
  if (memcmp(static_cast<uint8_t *>(r.xfb[0].map) + 48, scene_vertices, sizeof scene_vertices) != 0) {
    fprintf(stderr, "capture for the redraw: the captured vertices differ from the vertex buffer\n");
    bad = 1;
  }
  pipeline_desc pd;
  pd.vs = stages_pass_vert;
  VkPipeline pipe;
  CHECK(make_pipeline(v, r, pd, pipe) == 0);
  image direct, redrawn;
  CHECK(render_target(
            v, r.t,
            [&](VkCommandBuffer cmd) {
              vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
              const VkDeviceSize off = 0;
              vkCmdBindVertexBuffers(cmd, 0, 1, &r.vertices.handle, &off);
              vkCmdDraw(cmd, 9, 1, 0, 0);
            },
            direct) == 0);
  CHECK(render_target(
            v, r.t,
            [&](VkCommandBuffer cmd) {
              vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
              const VkDeviceSize off = 48;
              vkCmdBindVertexBuffers(cmd, 0, 1, &r.xfb[0].handle, &off);
              by_count(cmd, 1, 0, r.counters.handle, counter_offsets[0], 0, sizeof(vertex));
            },
            redrawn) == 0);
  return bad | compare_rgba8("direct draw", direct, reference(9), W, H, 0) |
         compare_rgba8("draw from the counter", redrawn, direct, W, H, 0);
}

// Stream 0 rasterized and captured into buffer 0; stream 1 captured into
// buffer 1; each stream's query counts its own triangles.
int run_streams(vk &v, resources &r) {
  capture c;
  c.pd.vs = stages_pass_vert;
  c.pd.gs = xfb_streams_geom;
  c.count = 9;
  c.offsets[1] = 16;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  expected b0, b1;
  for (uint32_t k = 0; k < 9; k++) {
    const vertex &p = scene_vertices[k];
    b0.put(16 * k, {ndc(p.x), ndc(p.y), 0.0f, 1.0f});
    b1.put(16 + 16 * k, {float(k / 3), float(k % 3), 7.0f, 9.0f});
  }
  return compare_bytes("streams, buffer 0", r.xfb[0], b0) | compare_bytes("streams, buffer 1", r.xfb[1], b1) |
         check_queries("streams", v, r, 3, 3, 3, 3, 3) | compare_rgba8("streams", got, reference(9), W, H, 0);
}

// The pipeline rasterizes stream 1, whose triangles are the scene's moved
// 8 pixels right; stream 0 is only captured.
int run_raster_stream(vk &v, resources &r) {
  capture c;
  c.pd.vs = stages_pass_vert;
  c.pd.gs = xfb_raster1_geom;
  c.pd.raster_stream = 1;
  c.generated = false;
  c.count = 6;
  image got;
  CHECK(run_capture(v, r, c, got) == 0);
  expected b0, b1;
  for (uint32_t k = 0; k < 6; k++) {
    const vertex &p = scene_vertices[k];
    b0.put(16 * k, {ndc(p.x), ndc(p.y), float(k / 3), float(k % 3)});
  }
  return compare_bytes("rasterized stream 1, buffer 0", r.xfb[0], b0) |
         compare_bytes("rasterized stream 1, buffer 1", r.xfb[1], b1) |
         compare_rgba8("rasterized stream 1", got, reference(6, 8), W, H, 0);
}

int run_scene(const std::string &s) {
  vk v;
  CHECK(open_device(v) == 0);
  resources r;
  CHECK(make_resources(v, r) == 0);
  if (s == "vertex") return run_vertex_capture(v, r);
  if (s == "geometry") return run_geometry_capture(v, r);
  if (s == "pause") return run_pause(v, r);
  if (s == "overflow") return run_overflow(v, r);
  if (s == "redraw") return run_redraw(v, r);
  if (s == "streams") return run_streams(v, r);
  if (s == "raster-stream") return run_raster_stream(v, r);
  fprintf(stderr, "unknown scene %s\n", s.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCENE\n", argv[0]);
    return 2;
  }
  const int r = run_scene(argv[1]);
  // The simulated GPU's counts that show the render mode: draws that bins
  // ran and skipped by their visibility streams, binning passes on the
  // binning thread, and draws into tile memory.
  report_bin_stats();
  struct tile_draws {
    uint64_t gmem, memory;
  };
  using tile_draws_fn = void (*)(tile_draws *);
  if (auto get = reinterpret_cast<tile_draws_fn>(dlsym(RTLD_DEFAULT, "ombrel_kgsl_tile_draws"))) {
    tile_draws n{};
    get(&n);
    fprintf(stderr, "tile-memory draws: %llu\n", (unsigned long long)n.gmem);
  }
  report_lrz_stats();
  report_ubwc_stats();
  if (r == 0) printf("ok\n");
  return r;
}
