// Through the Khronos loader on the simulated GPU: tessellation and geometry
// stages drawing into a 32x32 R8G8B8A8 target in direct rendering, checked
// against the geometry: a geometry stage that turns points into squares and
// one that splits a triangle into several over two invocations give exact
// pixel sets by the top-left rule; a tessellated quad and triangle cover
// their patch exactly, with the domain coordinate as colour, and the
// evaluation stage runs at exactly the domain points the levels make by the
// Vulkan tessellator rules (recorded from the shader into a buffer); the
// tessellator's winding decides culling; isolines draw their lines at the
// levels' domain points. Prints "ok" or what differs and exits
// non-zero. Argument: the scene (see main).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loader_draw.h"
#include "stages_adjacent_geom.h"
#include "stages_color_frag.h"
#include "stages_iso_tese.h"
#include "stages_levels3_tesc.h"
#include "stages_levels_tesc.h"
#include "stages_pass_geom.h"
#include "stages_pass_vert.h"
#include "stages_patchcolor_tesc.h"
#include "stages_patchcolor_tese.h"
#include "stages_plain_tese.h"
#include "stages_quad_tese.h"
#include "stages_split_geom.h"
#include "stages_sprite_geom.h"
#include "stages_tri_tese.h"

namespace {

constexpr uint32_t W = 32, H = 32;
constexpr uint32_t max_records = 4096;

struct vertex {
  float x, y;
  float r, g, b, a;
};

int open_device(vk &v) {
  CHECK(open_instance(v) == 0);
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
  f.features.tessellationShader = VK_TRUE;
  f.features.geometryShader = VK_TRUE;
  f.features.vertexPipelineStoresAndAtomics = VK_TRUE;
  return create_device(v, f);
}

// ---------------------------------------------------------------- reference

using image = std::vector<uint8_t>;

void fill(image &img, const float (*t)[2], const float color[4]) {
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++)
      if (covers(t, x, y))
        for (int k = 0; k < 4; k++) img[4 * (y * W + x) + k] = unorm8(color[k]);
}

int compare(const char *what, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int tolerance) {
  return compare_rgba8(what, got, want, W, H, tolerance);
}

// ------------------------------------------------ the tessellator's points

// An edge of level f split by the spacing (0 equal, 2 fractional odd, 3
// fractional even): the number of segments after clamping and rounding.
uint32_t segments(float f, int spacing) {
  if (spacing == 0) return uint32_t(std::ceil(std::clamp(f, 1.0f, 64.0f)));
  if (spacing == 3) {
    const uint32_t n = uint32_t(std::ceil(std::clamp(f, 2.0f, 64.0f)));
    return n + (n & 1);
  }
  const uint32_t n = uint32_t(std::ceil(std::clamp(f, 1.0f, 63.0f)));
  return n + !(n & 1);
}

using point_set = std::set<std::pair<long, long>>;
// Coordinates compared to 1/2^16.
std::pair<long, long> key(double u, double v) { return {std::lround(u * 65536), std::lround(v * 65536)}; }

// Equal spacing on a quad domain: the inner grid of the inner levels and
// the outer edges subdivided by the outer levels (u = 0, v = 0, u = 1,
// v = 1 in that order).
point_set quad_points(const float outer[4], const float inner[2]) {
  point_set s;
  uint32_t mu = segments(inner[0], 0), mv = segments(inner[1], 0);
  bool ones = mu == 1 && mv == 1;
  for (int e = 0; e < 4; e++) ones = ones && segments(outer[e], 0) == 1;
  // Unless every level is one, an inner level of one counts as a little
  // more: two segments.
  if (!ones) {
    mu = std::max(mu, 2u);
    mv = std::max(mv, 2u);
  }
  for (uint32_t i = 1; i < mu; i++)
    for (uint32_t j = 1; j < mv; j++) s.insert(key(double(i) / mu, double(j) / mv));
  for (int e = 0; e < 4; e++) {
    const uint32_t n = segments(outer[e], 0);
    for (uint32_t i = 0; i <= n; i++) {
      const double t = double(i) / n, fixed = e < 2 ? 0 : 1;
      s.insert(e == 0 || e == 2 ? key(fixed, t) : key(t, fixed));
    }
  }
  return s;
}

// Fractional odd spacing on an edge of level f: n − 2 segments of length
// 1/f and two shorter equal ones beside the middle segment.
std::vector<double> odd_edge(float f) {
  const uint32_t n = segments(f, 2);
  std::vector<double> len(n, 1.0);
  if (n >= 3) len[n / 2 - 1] = len[n / 2 + 1] = (std::clamp(f, 1.0f, 63.0f) - (n - 2.0)) / 2;
  std::vector<double> p(1, 0.0);
  double total = 0;
  for (double l : len) total += l;
  for (double l : len) p.push_back(p.back() + l / total);
  return p;
}

// A triangle domain: the outer edges subdivided by the outer levels
// (u = 0, v = 0, w = 0), and the concentric triangles of the inner level,
// whose corners lie where perpendiculars to the edges through the
// subdivision points nearest the corners meet (in an equilateral triangle).
point_set triangle_points(const float outer[3], float inner) {
  point_set s;
  const int from[3] = {1, 2, 0}, to[3] = {2, 0, 1};
  const auto put = [&](int e, double t, double depth) {
    double c[3];
    c[from[e]] = 1 - t - depth / 2;
    c[to[e]] = t - depth / 2;
    c[e] = depth;
    s.insert(key(c[0], c[1]));
  };
  for (int e = 0; e < 3; e++)
    for (double t : odd_edge(outer[e])) put(e, t, 0);
  const std::vector<double> t = odd_edge(inner);
  const uint32_t n = uint32_t(t.size() - 1);
  for (uint32_t k = 1; 2 * k <= n; k++) {
    if (2 * k == n) {
      s.insert(key(1.0 / 3, 1.0 / 3));
      break;
    }
    for (int e = 0; e < 3; e++)
      for (uint32_t i = k; i <= n - k; i++) put(e, t[i], 2 * t[k] / 3);
  }
  return s;
}

// ---------------------------------------------------------------- rendering

struct pipeline_desc {
  spirv tcs, tes, gs;
  VkPrimitiveTopology topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  uint32_t control_points = 0;
  VkCullModeFlags cull = VK_CULL_MODE_NONE;
  VkFrontFace front = VK_FRONT_FACE_COUNTER_CLOCKWISE;
};

struct resources {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  buffer vertices, records;
  target t;
};

int make_resources(vk &v, resources &r) {
  DFN(vkCreateDescriptorSetLayout);
  DFN(vkCreatePipelineLayout);
  DFN(vkCreateDescriptorPool);
  DFN(vkAllocateDescriptorSets);
  DFN(vkUpdateDescriptorSets);
  const VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                          VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo sli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &b};
  CHECK(vkCreateDescriptorSetLayout(v.dev, &sli, nullptr, &r.set_layout) == VK_SUCCESS);
  OWN(vkDestroyDescriptorSetLayout, r.set_layout);
  const VkPushConstantRange pcr = {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, 0, 32};
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &r.set_layout, 1, &pcr};
  CHECK(vkCreatePipelineLayout(v.dev, &pli, nullptr, &r.layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, r.layout);
  const VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &ps};
  VkDescriptorPool pool;
  CHECK(vkCreateDescriptorPool(v.dev, &pi, nullptr, &pool) == VK_SUCCESS);
  OWN(vkDestroyDescriptorPool, pool);
  VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &r.set_layout};
  CHECK(vkAllocateDescriptorSets(v.dev, &ai, &r.set) == VK_SUCCESS);
  CHECK(make_buffer(v, 4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, r.vertices) == 0);
  CHECK(make_buffer(v, 16 + 8 * max_records, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, r.records) == 0);
  const VkDescriptorBufferInfo dbi = {r.records.handle, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = r.set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  w.pBufferInfo = &dbi;
  vkUpdateDescriptorSets(v.dev, 1, &w, 0, nullptr);
  return make_target(v, W, H, r.t);
}

int make_pipeline(vk &v, const resources &r, const pipeline_desc &pd, VkPipeline &out) {
  pipeline_state ps(W, H);
  CHECK(ps.stage(v, VK_SHADER_STAGE_VERTEX_BIT, stages_pass_vert));
  CHECK(ps.stage(v, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, pd.tcs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, pd.tes));
  CHECK(ps.stage(v, VK_SHADER_STAGE_GEOMETRY_BIT, pd.gs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_FRAGMENT_BIT, stages_color_frag));
  const VkVertexInputBindingDescription bind = {0, sizeof(vertex), VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription attr[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                     {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8}};
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0, 1,
                                             &bind, 2, attr};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                               0, pd.topo, VK_FALSE};
  VkPipelineTessellationStateCreateInfo ts = {VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, nullptr, 0,
                                              pd.control_points};
  ps.rs.cullMode = pd.cull;
  ps.rs.frontFace = pd.front;
  ps.gi.pVertexInputState = &vi;
  ps.gi.pInputAssemblyState = &ia;
  ps.gi.pTessellationState = pd.tes.words ? &ts : nullptr;
  return ps.create(v, r.layout, out);
}

// Clears the target, draws `count` vertices with the levels pushed, copies
// the target out.
int render(vk &v, resources &r, VkPipeline pipe, uint32_t count, const float levels[8], image &out) {
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdPushConstants);
  DFN(vkCmdDraw);
  memset(r.records.map, 0, 16 + 8 * max_records);
  return render_target(
      v, r.t,
      [&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        const VkDeviceSize off = 0;
        vkCmdBindVertexBuffers(cmd, 0, 1, &r.vertices.handle, &off);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 0, 1, &r.set, 0, nullptr);
        vkCmdPushConstants(cmd, r.layout, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, 0, 32, levels);
        vkCmdDraw(cmd, count, 1, 0, 0);
      },
      out);
}

// Draws `count` vertices of r.vertices through a pipeline of `pd`, as render.
int draw(vk &v, resources &r, const pipeline_desc &pd, uint32_t count, const float levels[8], image &out) {
  VkPipeline p;
  CHECK(make_pipeline(v, r, pd, p) == 0);
  return render(v, r, p, count, levels, out);
}

// Patches of `control_points` through a control and an evaluation stage.
pipeline_desc patches(spirv tcs, spirv tes, uint32_t control_points) {
  pipeline_desc pd;
  pd.tcs = tcs;
  pd.tes = tes;
  pd.topo = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
  pd.control_points = control_points;
  return pd;
}

// ---------------------------------------------------------------- scenes

// Four points become squares of their colours.
// 0 when the evaluation stage recorded exactly the domain points `want`
// (each at least once); else 1, naming the missing and extra ones.
int check_domain(const char *what, const resources &r, const point_set &want) {
  const uint32_t *rec = (const uint32_t *)r.records.map;
  const float *coords = (const float *)(rec + 2);
  point_set got;
  for (uint32_t i = 0; i < std::min(rec[0], max_records); i++) got.insert(key(coords[2 * i], coords[2 * i + 1]));
  if (got == want) return 0;
  fprintf(stderr, "%s domain: %u invocations at %zu points, wanted %zu points\n", what, rec[0], got.size(), want.size());
  for (const auto &q : want)
    if (!got.count(q)) fprintf(stderr, "  missing (%g, %g)\n", q.first / 65536.0, q.second / 65536.0);
  for (const auto &q : got)
    if (!want.count(q)) fprintf(stderr, "  extra (%g, %g)\n", q.first / 65536.0, q.second / 65536.0);
  return 1;
}

int run_sprites(vk &v, resources &r) {
  const vertex pts[4] = {{6, 6, 1, 0, 0, 1}, {20, 7, 0, 1, 0, 1}, {9, 22, 0, 0, 1, 1}, {25, 25, 1, 1, 1, 1}};
  memcpy(r.vertices.map, pts, sizeof pts);
  const float levels[8] = {};
  image got;
  CHECK(draw(v, r, {.gs = stages_sprite_geom, .topo = VK_PRIMITIVE_TOPOLOGY_POINT_LIST}, 4, levels, got) == 0);
  image want(W * H * 4, 0);
  for (const vertex &q : pts) {
    const float c[4][2] = {{q.x - 3, q.y - 3}, {q.x + 3, q.y - 3}, {q.x - 3, q.y + 3}, {q.x + 3, q.y + 3}};
    const float t0[3][2] = {{c[0][0], c[0][1]}, {c[1][0], c[1][1]}, {c[2][0], c[2][1]}};
    const float t1[3][2] = {{c[1][0], c[1][1]}, {c[2][0], c[2][1]}, {c[3][0], c[3][1]}};
    fill(want, t0, &q.r);
    fill(want, t1, &q.r);
  }
  return compare("points to squares", got, want, 0);
}

// One triangle becomes three over two invocations, with a strip ended by
// EndPrimitive and one left a vertex short.
int run_split(vk &v, resources &r) {
  const vertex tri[3] = {{1.5f, 1.5f, 1, 0, 0, 1}, {13.5f, 2.5f, 1, 0, 0, 1}, {3.5f, 14.5f, 1, 0, 0, 1}};
  memcpy(r.vertices.map, tri, sizeof tri);
  const float levels[8] = {};
  image got;
  CHECK(draw(v, r, {.gs = stages_split_geom}, 3, levels, got) == 0);
  image want(W * H * 4, 0);
  const float red[4] = {1, 0, 0, 1}, magenta[4] = {1, 0, 1, 1};
  const auto moved = [&](float dx, float dy, const float *c) {
    const float t[3][2] = {{tri[0].x + dx, tri[0].y + dy}, {tri[1].x + dx, tri[1].y + dy}, {tri[2].x + dx, tri[2].y + dy}};
    fill(want, t, c);
  };
  moved(0, 0, red);
  moved(0, 16, red);
  moved(16, 16, magenta);
  return compare("a triangle split", got, want, 0);
}

// A tessellated quad patch over (4, 4)-(28, 28): its exact pixel set, the
// colour (u, v, 0, 1) within two steps, and the evaluation stage run at
// exactly the points of the levels. With `cull`, back faces are culled and
// the front face is `front`: the tessellator's counter-clockwise triangles
// must stay for a counter-clockwise front face and go for a clockwise one.
int run_quad(vk &v, resources &r, const float outer[4], const float inner[2], bool geometry, VkCullModeFlags cull,
             VkFrontFace front) {
  const vertex cp[4] = {{4, 4, 0, 0, 0, 1}, {28, 4, 0, 0, 0, 1}, {4, 28, 0, 0, 0, 1}, {28, 28, 0, 0, 0, 1}};
  memcpy(r.vertices.map, cp, sizeof cp);
  pipeline_desc pd = patches(stages_levels_tesc, geometry ? spirv(stages_plain_tese) : spirv(stages_quad_tese), 4);
  if (geometry) pd.gs = stages_pass_geom;
  pd.cull = cull;
  pd.front = front;
  const float levels[8] = {outer[0], outer[1], outer[2], outer[3], inner[0], inner[1], 0, 0};
  image got;
  CHECK(draw(v, r, pd, 4, levels, got) == 0);
  image want(W * H * 4, 0);
  const bool culled = cull == VK_CULL_MODE_BACK_BIT && front == VK_FRONT_FACE_CLOCKWISE;
  if (!culled)
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        const float t0[3][2] = {{4, 4}, {28, 4}, {4, 28}}, t1[3][2] = {{28, 4}, {28, 28}, {4, 28}};
        if (!covers(t0, x, y) && !covers(t1, x, y)) continue;
        const float c[4] = {(x + 0.5f - 4) / 24, (y + 0.5f - 4) / 24, 0, 1};
        for (int k = 0; k < 4; k++) want[4 * (y * W + x) + k] = unorm8(c[k]);
      }
  if (compare("a tessellated quad", got, want, 2)) return 1;
  if (geometry) return 0;
  return check_domain("quad", r, quad_points(outer, inner));
}

// A tessellated triangle patch with fractional odd spacing: the big
// triangle's pixel set, its barycentric colours within two steps, and the
// evaluation stage at exactly the domain points.
int run_triangle(vk &v, resources &r, const float outer[3], float inner) {
  // No pixel centre lies within 1/100 pixel of an edge, where the snapped
  // vertices of the tessellated edge may fall either side of it.
  const vertex cp[3] = {{2.3f, 3.1f, 0, 0, 0, 1}, {29.7f, 6.6f, 0, 0, 0, 1}, {8.2f, 29.4f, 0, 0, 0, 1}};
  memcpy(r.vertices.map, cp, sizeof cp);
  const float levels[8] = {outer[0], outer[1], outer[2], 0, inner, 0, 0, 0};
  image got;
  CHECK(draw(v, r, patches(stages_levels3_tesc, stages_tri_tese, 3), 3, levels, got) == 0);
  image want(W * H * 4, 0);
  const float t[3][2] = {{cp[0].x, cp[0].y}, {cp[1].x, cp[1].y}, {cp[2].x, cp[2].y}};
  const float d = (t[1][0] - t[0][0]) * (t[2][1] - t[0][1]) - (t[2][0] - t[0][0]) * (t[1][1] - t[0][1]);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      if (!covers(t, x, y)) continue;
      const float px = x + 0.5f, py = y + 0.5f;
      const float b1 = ((px - t[0][0]) * (t[2][1] - t[0][1]) - (t[2][0] - t[0][0]) * (py - t[0][1])) / d;
      const float b2 = ((t[1][0] - t[0][0]) * (py - t[0][1]) - (px - t[0][0]) * (t[1][1] - t[0][1])) / d;
      const float c[4] = {1 - b1 - b2, b1, b2, 1};
      for (int k = 0; k < 4; k++) want[4 * (y * W + x) + k] = unorm8(c[k]);
    }
  if (compare("a tessellated triangle", got, want, 2)) return 1;
  return check_domain("triangle", r, triangle_points(outer, inner));
}

// Triangles with adjacency, in a list and in a strip: the geometry stage
// draws the triangle of the adjacent vertices it is given, which the Vulkan
// tables of adjacency order say.
int run_adjacency(vk &v, resources &r, bool strip) {
  const vertex pts[8] = {{2, 2, 1, 0, 0, 1},   {14, 3, 0, 1, 0, 1}, {4, 14, 0, 0, 1, 1},  {28, 4, 1, 1, 0, 1},
                         {16, 16, 0, 1, 1, 1}, {3, 28, 1, 0, 1, 1}, {29, 18, 1, 1, 1, 1}, {18, 29, 1, 0, 0, 1}};
  memcpy(r.vertices.map, pts, sizeof pts);
  const pipeline_desc pd = {.gs = stages_adjacent_geom,
                            .topo = strip ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY
                                          : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY};
  const float levels[8] = {};
  image got;
  CHECK(draw(v, r, pd, strip ? 8 : 6, levels, got) == 0);
  // The geometry stage's six inputs of each triangle: the list's in order;
  // a strip of two triangles gives the first (0, 1, 2, 6, 4, 3) and the
  // last, odd one (4, 0, 2, 5, 6, 7).
  const uint32_t list[1][6] = {{0, 1, 2, 3, 4, 5}}, strips[2][6] = {{0, 1, 2, 6, 4, 3}, {4, 0, 2, 5, 6, 7}};
  image want(W * H * 4, 0);
  for (uint32_t t = 0; t < (strip ? 2u : 1u); t++) {
    const uint32_t *in = strip ? strips[t] : list[t];
    const float tri[3][2] = {{pts[in[1]].x, pts[in[1]].y}, {pts[in[3]].x, pts[in[3]].y}, {pts[in[5]].x, pts[in[5]].y}};
    fill(want, tri, &pts[in[0]].r);
  }
  return compare(strip ? "a strip with adjacency" : "a list with adjacency", got, want, 0);
}

// Four patches in one draw, one per quadrant: the control stage's
// per-patch mean of its control points' colours, read across invocations
// after its barrier, colours each.
int run_patches(vk &v, resources &r) {
  std::vector<vertex> cp;
  const float colors[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  for (uint32_t q = 0; q < 4; q++) {
    const float x = float(2 + 16 * (q % 2)), y = float(2 + 16 * (q / 2));
    // Corner colours whose mean is the quadrant's colour.
    for (uint32_t k = 0; k < 4; k++) {
      const float d = (k & 1) ? 0.25f : -0.25f;
      vertex c = {x + 12 * (k & 1), y + 12 * (k >> 1), colors[q][0], colors[q][1], colors[q][2], colors[q][3]};
      c.r = std::fmin(std::fmax(c.r + d * ((k >> 1) ? -1 : 1), 0.0f), 1.0f);
      cp.push_back(c);
    }
  }
  // The mean of each patch's colours, the colour of its quadrant.
  float mean[4][4] = {};
  for (uint32_t q = 0; q < 4; q++)
    for (uint32_t k = 0; k < 4; k++) {
      const float *c = &cp[4 * q + k].r;
      for (int i = 0; i < 4; i++) mean[q][i] += c[i] / 4;
    }
  memcpy(r.vertices.map, cp.data(), cp.size() * sizeof(vertex));
  const float levels[8] = {};
  image got;
  CHECK(draw(v, r, patches(stages_patchcolor_tesc, stages_patchcolor_tese, 4), 16, levels, got) == 0);
  image want(W * H * 4, 0);
  for (uint32_t q = 0; q < 4; q++) {
    const float x = float(2 + 16 * (q % 2)), y = float(2 + 16 * (q / 2));
    const float t0[3][2] = {{x, y}, {x + 12, y}, {x, y + 12}}, t1[3][2] = {{x + 12, y}, {x + 12, y + 12}, {x, y + 12}};
    fill(want, t0, mean[q]);
    fill(want, t1, mean[q]);
  }
  return compare("four patches", got, want, 1);
}

// Isolines: two lines (v = 0 and 1/2) of three segments each, drawn
// across the patch at y = 4.3 and 16.1. Every pixel of those rows strictly
// between the ends is drawn and nothing else (the end pixels depend on the
// line form, which the draw tests check), and the evaluation stage runs at
// exactly the eight domain points.
int run_isolines(vk &v, resources &r) {
  const vertex cp[4] = {{4.3f, 4.3f, 0, 0, 0, 1}, {27.7f, 4.3f, 0, 0, 0, 1}, {4.3f, 27.9f, 0, 0, 0, 1},
                        {27.7f, 27.9f, 0, 0, 0, 1}};
  memcpy(r.vertices.map, cp, sizeof cp);
  const float levels[8] = {2, 3, 1, 1, 1, 1, 0, 0};
  image got;
  CHECK(draw(v, r, patches(stages_levels_tesc, stages_iso_tese, 4), 4, levels, got) == 0);
  int bad = 0;
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      const bool row = y == 4 || y == 16, inside = row && x > 4 && x < 27, end = row && (x == 4 || x == 27);
      const uint8_t px = got[4 * (y * W + x)];
      if (end || (inside ? px == 255 : px == 0)) continue;
      if (++bad <= 12) fprintf(stderr, "isolines: pixel (%u, %u) is %u\n", x, y, px);
    }
  if (bad) return 1;
  point_set want;
  for (int line = 0; line < 2; line++)
    for (int k = 0; k <= 3; k++) want.insert(key(k / 3.0, line / 2.0));
  return check_domain("isolines", r, want);
}

int run_scene(const std::string &s) {
  vk v;
  CHECK(open_device(v) == 0);
  resources r;
  CHECK(make_resources(v, r) == 0);
  if (s == "sprites") return run_sprites(v, r);
  if (s == "split") return run_split(v, r);
  if (s == "quad") {
    // Every level different, and inner levels of 1 that count as more.
    const float o1[4] = {2, 3, 4, 5}, i1[2] = {3, 4}, o2[4] = {1, 2, 1, 3}, i2[2] = {1, 1}, o3[4] = {1, 1, 1, 1};
    const float i3[2] = {6, 2}, i4[2] = {1, 1}, o5[4] = {2.5f, 0.2f, 3.7f, 1}, i5[2] = {2.2f, 3.01f};
    return run_quad(v, r, o1, i1, false, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE) ||
           run_quad(v, r, o2, i2, false, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE) ||
           run_quad(v, r, o3, i3, false, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE) ||
           run_quad(v, r, o3, i4, false, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE) ||
           run_quad(v, r, o5, i5, false, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  }
  if (s == "winding") {
    const float o[4] = {2, 3, 2, 3}, i[2] = {2, 3};
    return run_quad(v, r, o, i, false, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE) ||
           run_quad(v, r, o, i, false, VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_CLOCKWISE);
  }
  if (s == "quad-geometry") {
    const float o[4] = {3, 2, 4, 1}, i[2] = {2, 5};
    return run_quad(v, r, o, i, true, VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  }
  if (s == "triangle") {
    const float o1[3] = {1.5f, 3.0f, 4.7f}, o2[3] = {2, 2, 2};
    return run_triangle(v, r, o1, 3.5f) || run_triangle(v, r, o2, 6.2f);
  }
  if (s == "isolines") return run_isolines(v, r);
  if (s == "adjacency") return run_adjacency(v, r, false) || run_adjacency(v, r, true);
  if (s == "patches") return run_patches(v, r);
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
  if (r == 0) printf("ok\n");
  return r;
}
