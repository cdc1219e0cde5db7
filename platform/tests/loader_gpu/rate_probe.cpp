// Through the Khronos loader on the simulated GPU: the fragment shading rate
// of the pipeline (and set dynamically), of the primitives (written by the
// vertex stage) and of an attachment, under each combiner op, drawing
// triangles, lines and points into a 32x32 R8G8B8A8 target, checked against
// a CPU reference from the Vulkan rules: each pixel's rate combines the
// pipeline's with its primitive's (the provoking vertex's, 1x1 when the
// vertex stage writes none) and then with its attachment texel's (1x1
// without an attachment), each input clamped to 4x4, the result clamped to
// the largest rate the device reports that fits in it (of the nearest
// aspect, then the wider); each fragment area of that size that a primitive
// covers is shaded once, at the area's centre (its coordinate and its
// interpolated position), and that colour goes to every pixel of the area
// the primitive covers; the depth test is per pixel, each at its own depth;
// the shader reads the rate it runs at, and a point's coordinate at the
// area's centre. A clear inside the rendering is whole whatever the rate.
// Prints "ok" or what differs and exits non-zero. Argument: the scene
// (see main).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "loader_draw.h"
#include "rate_area_frag.h"
#include "rate_coord_frag.h"
#include "rate_prim_geom.h"
#include "rate_prim_vert.h"
#include "rate_rate_frag.h"
#include "rate_tri_vert.h"

namespace {

constexpr uint32_t W = 32, H = 32;

using image = std::vector<uint8_t>;

enum class kind { triangles, lines, points };

// A primitive: x, y (pixels) and depth of each vertex (a line's first two,
// a point's first), its tint, the pipeline's fragment area it is drawn
// with and the two combiner ops; the rate each vertex writes (Vulkan's
// code: log2 of the width times 4 plus log2 of the height) and a point's
// size.
struct tri {
  float v[3][3];
  float tint;
  uint32_t aw, ah;
  VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                               VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
  int32_t rate[3] = {0, 0, 0};
  float size = 1;
};

// The attachment: texels of 8x8 pixels, R8_UINT, each a Vulkan rate code.
struct rate_map {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> texels;
};

// The rates the device reports: log2 width and height, and the sample
// counts of each; the sample count drawn with.
struct device_rate {
  uint32_t w, h;
  VkSampleCountFlags samples;
};
std::vector<device_rate> g_rates;
uint32_t g_samples = 1;

int open_device(vk &v) {
  CHECK(open_instance(v) == 0);
  auto rates = reinterpret_cast<PFN_vkGetPhysicalDeviceFragmentShadingRatesKHR>(
      v.li.gipa(v.li.instance, "vkGetPhysicalDeviceFragmentShadingRatesKHR"));
  CHECK(rates);
  uint32_t n = 0;
  CHECK(rates(v.li.pdev, &n, nullptr) == VK_SUCCESS);
  std::vector<VkPhysicalDeviceFragmentShadingRateKHR> list(n, {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_KHR});
  CHECK(rates(v.li.pdev, &n, list.data()) == VK_SUCCESS);
  for (const auto &r : list)
    g_rates.push_back({uint32_t(std::countr_zero(r.fragmentSize.width)), uint32_t(std::countr_zero(r.fragmentSize.height)),
                       r.sampleCounts});
  VkPhysicalDeviceFragmentShadingRateFeaturesKHR fsr = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
  fsr.pipelineFragmentShadingRate = fsr.primitiveFragmentShadingRate = fsr.attachmentFragmentShadingRate = VK_TRUE;
  VkPhysicalDeviceVulkan14Features f14 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_4_FEATURES, &fsr};
  f14.rectangularLines = VK_TRUE;
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f14};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
  f.features.largePoints = f.features.geometryShader = VK_TRUE;
  return create_device(v, f, {"VK_KHR_fragment_shading_rate"});
}

// The depth of the triangle's plane at (x, y): a screen-space linear
// function.
float plane_z(const tri &t, float x, float y) {
  const float(*p)[3] = t.v;
  const float d = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1]);
  const float a = ((x - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (y - p[0][1])) / d;
  const float b = ((p[1][0] - p[0][0]) * (y - p[0][1]) - (x - p[0][0]) * (p[1][1] - p[0][1])) / d;
  return p[0][2] + a * (p[1][2] - p[0][2]) + b * (p[2][2] - p[0][2]);
}

// Vulkan's combiner op on log2 sizes, each input clamped to 4 pixels.
void combine(VkFragmentShadingRateCombinerOpKHR op, uint32_t &w, uint32_t &h, uint32_t bw, uint32_t bh) {
  w = std::min(w, 2u), h = std::min(h, 2u), bw = std::min(bw, 2u), bh = std::min(bh, 2u);
  switch (op) {
  case VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR: w = bw, h = bh; break;
  case VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MIN_KHR: w = std::min(w, bw), h = std::min(h, bh); break;
  case VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MAX_KHR: w = std::max(w, bw), h = std::max(h, bh); break;
  case VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR: w += bw, h += bh; break;
  default: break;
  }
}

// The fragment area of primitive t at pixel (x, y) in pixels.
void area_of(const tri &t, const rate_map *att, uint32_t x, uint32_t y, uint32_t &aw, uint32_t &ah) {
  uint32_t w = uint32_t(std::countr_zero(t.aw)), h = uint32_t(std::countr_zero(t.ah));
  const uint32_t p = uint32_t(t.rate[0]);
  combine(t.ops[0], w, h, (p >> 2) & 3, p & 3);
  const uint32_t tx = x / 8, ty = y / 8;
  const uint32_t a = att && tx < att->w && ty < att->h ? att->texels[ty * att->w + tx] : 0;
  combine(t.ops[1], w, h, (a >> 2) & 3, a & 3);
  std::tuple<uint32_t, int, uint32_t> best{0, -99, 0};
  uint32_t bw = 0, bh = 0;
  for (const auto &[rw, rh, counts] : g_rates) {
    if (rw > w || rh > h || !(counts & g_samples)) continue;
    const std::tuple<uint32_t, int, uint32_t> key{rw + rh, -std::abs(int(rw) - int(rh) - (int(w) - int(h))), rw};
    if (key > best) best = key, bw = rw, bh = rh;
  }
  aw = 1u << bw, ah = 1u << bh;
}

// Whether primitive t of kind k covers the point (sx, sy) sixteenths of a
// pixel into pixel (x, y): triangles by the edge rules, lines as
// rectangles one pixel wide, points as squares of their size.
bool covers(const tri &t, kind k, uint32_t x, uint32_t y, uint32_t sx, uint32_t sy) {
  const float cx = float(x) + float(sx) / 16, cy = float(y) + float(sy) / 16;
  if (k == kind::points)
    return cx >= t.v[0][0] - t.size / 2 && cx < t.v[0][0] + t.size / 2 && cy >= t.v[0][1] - t.size / 2 &&
           cy < t.v[0][1] + t.size / 2;
  if (k == kind::lines) {
    const float dx = t.v[1][0] - t.v[0][0], dy = t.v[1][1] - t.v[0][1], len = std::sqrt(dx * dx + dy * dy);
    const float along = ((cx - t.v[0][0]) * dx + (cy - t.v[0][1]) * dy) / len,
                across = ((cx - t.v[0][0]) * dy - (cy - t.v[0][1]) * dx) / len;
    return along >= 0 && along <= len && std::fabs(across) <= 0.5f;
  }
  fixed_pt a = snap(t.v[0][0], t.v[0][1]), b = snap(t.v[1][0], t.v[1][1]), c = snap(t.v[2][0], t.v[2][1]);
  if (edge(a, b, c) < 0) std::swap(b, c);
  if (edge(a, b, c) == 0) return false;
  const fixed_pt p = {int64_t(x) * 256 + sx * 16, int64_t(y) * 256 + sy * 16};
  const fixed_pt e[3][2] = {{a, b}, {b, c}, {c, a}};
  for (const auto &s : e) {
    const int64_t d = edge(s[0], s[1], p);
    if (d < 0 || (d == 0 && !top_left(s[0], s[1]))) return false;
  }
  return true;
}

// The standard locations of 1 and 4 samples, in sixteenths of a pixel.
constexpr uint32_t locations[2][4][2] = {{{8, 8}}, {{6, 2}, {14, 6}, {2, 10}, {10, 14}}};

// The interpolated position (in pixels) at (x, y): a triangle's is the
// point, a line's where it projects onto the line, a point's its vertex.
void position_at(const tri &t, kind k, float x, float y, float &px, float &py) {
  px = x, py = y;
  if (k == kind::points) px = t.v[0][0], py = t.v[0][1];
  if (k == kind::lines) {
    const float dx = t.v[1][0] - t.v[0][0], dy = t.v[1][1] - t.v[0][1];
    const float s = ((x - t.v[0][0]) * dx + (y - t.v[0][1]) * dy) / (dx * dx + dy * dy);
    px = t.v[0][0] + s * dx, py = t.v[0][1] + s * dy;
  }
}

// The primitives drawn in order at g_samples (1 or 4) samples a pixel with
// a LESS depth test on a depth buffer cleared to 1 (or none): the samples
// each covers, coloured as its area's centre gives, with `rate` as the
// area's size gives, or with `coord` by the point coordinate at its
// centre; a pixel is the mean of its samples.
image reference(const std::vector<tri> &tris, kind k, const rate_map *att, bool depth, bool rate, bool coord) {
  const uint32_t n = g_samples;
  std::vector<uint8_t> smp(W * H * n * 4, 0);
  std::vector<float> z(W * H, 1.0f);
  for (const tri &t : tris) {
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        uint32_t mask = 0;
        for (uint32_t i = 0; i < n; i++)
          mask |= uint32_t(covers(t, k, x, y, locations[n > 1][i][0], locations[n > 1][i][1])) << i;
        if (!mask) continue;
        if (depth) {
          const float pz = plane_z(t, x + 0.5f, y + 0.5f);
          if (!(pz < z[y * W + x])) continue;
          z[y * W + x] = pz;
        }
        uint32_t aw, ah;
        area_of(t, att, x, y, aw, ah);
        const float cx = float(x / aw * aw) + 0.5f * aw, cy = float(y / ah * ah) + 0.5f * ah;
        float px, py;
        position_at(t, k, cx, cy, px, py);
        float c[4] = {cx / 32, cy / 32, (px + py) / 64, t.tint};
        if (rate) {
          c[0] = float(std::countr_zero(ah)) / 3;
          c[1] = float(std::countr_zero(aw)) / 3;
          c[2] = 0;
        }
        if (coord) {
          c[0] = 0.5f + (cx - t.v[0][0]) / t.size;
          c[1] = 0.5f + (cy - t.v[0][1]) / t.size;
          c[2] = 0;
        }
        for (uint32_t i = 0; i < n; i++)
          if ((mask >> i) & 1)
            for (int ch = 0; ch < 4; ch++) smp[4 * ((y * W + x) * n + i) + ch] = unorm8(c[ch]);
      }
  }
  image img(W * H * 4, 0);
  for (uint32_t p = 0; p < W * H; p++)
    for (int ch = 0; ch < 4; ch++) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < n; i++) sum += smp[4 * (p * n + i) + ch];
      img[4 * p + ch] = uint8_t((sum + n / 2) / n);
    }
  return img;
}

// The rectangle vkCmdClearAttachments clears after the triangles, which no
// shading rate changes, and its colour.
constexpr uint32_t clear_rect[4] = {3, 5, 13, 9}; // x, y, width, height
constexpr uint8_t clear_color[4] = {0, 0, 255, 255};

// The attachment as an image in its attachment layout, written by a copy.
int make_rate_image(vk &v, const rate_map &m, target &t) {
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdCopyBufferToImage);
  VkImage img;
  CHECK(make_image(v, m.w, m.h, VK_SAMPLE_COUNT_1_BIT,
                   VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR | VK_IMAGE_USAGE_TRANSFER_DST_BIT, img,
                   t.rate_view, VK_FORMAT_R8_UINT) == 0);
  buffer staging;
  CHECK(make_buffer(v, m.texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging) == 0);
  memcpy(staging.map, m.texels.data(), m.texels.size());
  VkCommandPool pool;
  VkCommandBuffer cmd;
  CHECK(open_commands(v, pool, cmd) == 0);
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = img;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {m.w, m.h, 1};
  vkCmdCopyBufferToImage(cmd, staging.handle, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR,
                       0, 0, nullptr, 0, nullptr, 1, &b);
  CHECK(submit_and_wait(v, cmd) == 0);
  return 0;
}

// How a scene draws: the primitives' kind; the rate set dynamically before
// each primitive (else the first one's in the pipeline); the vertex stage
// writing the primitives' rates, or a geometry stage doing so; the
// attachment; a depth test; a clear of the rectangle after them; the
// shader writing the rate it reads, or the point coordinate; the samples
// of a pixel.
struct setup {
  kind k = kind::triangles;
  bool dynamic = false, prim = false, geom = false, depth = false, clear = false, rate_in = false, coord = false;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  const rate_map *att = nullptr;
};

int run(vk &v, const std::vector<tri> &tris, const setup &su) {
  DFN(vkCmdClearAttachments);
  DFN(vkCreatePipelineLayout);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdPushConstants);
  DFN(vkCmdDraw);
  DFN(vkCmdSetFragmentShadingRateKHR);
  target t;
  CHECK(make_target(v, W, H, t, su.samples, su.depth) == 0);
  g_samples = su.samples;
  if (su.att) CHECK(make_rate_image(v, *su.att, t) == 0);
  const VkShaderStageFlags stages =
      VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | (su.geom ? VK_SHADER_STAGE_GEOMETRY_BIT : 0);
  const VkPushConstantRange range = {stages, 0, 64};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, layout);
  pipeline_state ps(W, H);
  ps.ms.rasterizationSamples = su.samples;
  CHECK(ps.stage(v, VK_SHADER_STAGE_VERTEX_BIT, su.prim || su.k != kind::triangles ? spirv(rate_prim_vert) : spirv(rate_tri_vert)));
  if (su.geom) CHECK(ps.stage(v, VK_SHADER_STAGE_GEOMETRY_BIT, rate_prim_geom));
  CHECK(ps.stage(v, VK_SHADER_STAGE_FRAGMENT_BIT, su.rate_in  ? spirv(rate_rate_frag)
                                           : su.coord ? spirv(rate_coord_frag)
                                                      : spirv(rate_area_frag)));
  VkPipelineFragmentShadingRateStateCreateInfoKHR rate = {
      VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR};
  rate.fragmentSize = {tris[0].aw, tris[0].ah};
  rate.combinerOps[0] = tris[0].ops[0];
  rate.combinerOps[1] = tris[0].ops[1];
  ps.ri.pNext = &rate;
  if (su.att) ps.gi.flags |= VK_PIPELINE_CREATE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
  const VkDynamicState dyn = VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR;
  VkPipelineDynamicStateCreateInfo di = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  di.dynamicStateCount = 1;
  di.pDynamicStates = &dyn;
  if (su.dynamic) ps.gi.pDynamicState = &di;
  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = ds.depthWriteEnable = VK_TRUE;
  ds.depthCompareOp = VK_COMPARE_OP_LESS;
  if (su.depth) {
    ps.gi.pDepthStencilState = &ds;
    ps.ri.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
  }
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = su.k == kind::points  ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                : su.k == kind::lines ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                      : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  ps.gi.pVertexInputState = &vi;
  ps.gi.pInputAssemblyState = &ia;
  VkPipelineRasterizationLineStateCreateInfo ls = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO};
  ls.lineRasterizationMode = VK_LINE_RASTERIZATION_MODE_RECTANGULAR;
  if (su.k == kind::lines) ps.rs.pNext = &ls;
  VkPipeline pipe;
  CHECK(ps.create(v, layout, pipe) == 0);
  const uint32_t vertices = su.k == kind::points ? 1 : su.k == kind::lines ? 2 : 3;
  image got;
  CHECK(render_target(
            v, t,
            [&](VkCommandBuffer cmd) {
              vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
              for (const tri &tr : tris) {
                if (su.dynamic) {
                  const VkExtent2D size = {tr.aw, tr.ah};
                  vkCmdSetFragmentShadingRateKHR(cmd, &size, tr.ops);
                }
                uint32_t pc[16];
                float f[12];
                for (int k = 0; k < 3; k++) {
                  f[4 * k] = tr.v[k][0];
                  f[4 * k + 1] = tr.v[k][1];
                  f[4 * k + 2] = tr.v[k][2];
                  f[4 * k + 3] = tr.tint;
                }
                if (su.k == kind::points) f[4] = tr.size;
                memcpy(pc, f, sizeof f);
                for (int k = 0; k < 3; k++) pc[12 + k] = uint32_t(tr.rate[k]);
                pc[15] = 0;
                vkCmdPushConstants(cmd, layout, stages, 0, sizeof pc, pc);
                vkCmdDraw(cmd, vertices, 1, 0, 0);
              }
              if (su.clear) {
                VkClearAttachment ca = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
                ca.clearValue.color = {{0.0f, 0.0f, 1.0f, 1.0f}};
                const VkClearRect rect = {{{int32_t(clear_rect[0]), int32_t(clear_rect[1])}, {clear_rect[2], clear_rect[3]}},
                                          0, 1};
                vkCmdClearAttachments(cmd, 1, &ca, 1, &rect);
              }
            },
            got) == 0);
  image want = reference(tris, su.k, su.att, su.depth, su.rate_in, su.coord);
  if (su.clear)
    for (uint32_t y = clear_rect[1]; y < clear_rect[1] + clear_rect[3]; y++)
      for (uint32_t x = clear_rect[0]; x < clear_rect[0] + clear_rect[2]; x++) memcpy(&want[4 * (y * W + x)], clear_color, 4);
  return compare_rgba8("shading rate", got, want, W, H, 1);
}

// Slanted edges that cut fragment areas, so that partly covered areas show.
std::vector<tri> slanted(uint32_t aw, uint32_t ah) {
  return {{{{1.3f, 2.1f, 0.5f}, {30.7f, 5.9f, 0.5f}, {9.1f, 29.6f, 0.5f}}, 0.6f, aw, ah},
          {{{31.0f, 31.0f, 0.5f}, {14.2f, 30.3f, 0.5f}, {29.4f, 11.7f, 0.5f}}, 1.0f, aw, ah}};
}

// One triangle of each combiner op, in bands six pixels high (which cut
// the areas of four pixels): op 0 (`op0`, with the primitive's rate from
// `rates`, its other vertices writing other rates) or op 1, the other one
// KEEP.
std::vector<tri> bands(bool op0, uint32_t aw, uint32_t ah, const int32_t rates[5]) {
  std::vector<tri> t;
  for (uint32_t k = 0; k < 5; k++) {
    const float y = 6.0f * float(k) + 0.6f;
    tri b = {{{0.2f, y, 0.5f}, {31.9f, y + 1.3f, 0.5f}, {7.4f, y + 5.8f, 0.5f}}, 0.2f * float(k + 1), aw, ah};
    b.ops[op0 ? 0 : 1] = VkFragmentShadingRateCombinerOpKHR(k);
    b.rate[0] = rates[k];
    b.rate[1] = 10;
    t.push_back(b);
  }
  return t;
}

// Vulkan rate codes: 1x1, 1x2, 2x1, 2x2, 2x4, 4x2, 4x4, 4x1, 1x4.
constexpr uint8_t codes[9] = {0, 1, 4, 5, 6, 9, 10, 8, 2};

// An attachment of w×h texels (at least the target's 4x4) of every code.
rate_map pattern(uint32_t w, uint32_t h) {
  rate_map m;
  m.w = w, m.h = h;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) m.texels.push_back(codes[(x + 3 * y) % 9]);
  return m;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s scene\n", argv[0]);
    return 2;
  }
  vk v;
  if (open_device(v)) {
    printf("failed\n");
    return 1;
  }
  const std::string scene = argv[1];
  constexpr auto KEEP = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                 REPLACE = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR,
                 MIN = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MIN_KHR, MAX = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MAX_KHR,
                 MUL = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_MUL_KHR;
  const tri third = {{{0.0f, 31.0f, 0.5f}, {12.4f, 31.5f, 0.5f}, {2.2f, 20.3f, 0.5f}}, 0.2f, 1, 1};
  const rate_map small = pattern(4, 4), wide = pattern(16, 4);
  int bad = 0;
  if (scene == "1x1" || scene == "2x2" || scene == "4x2" || scene == "2x4") {
    const uint32_t aw = uint32_t(scene[0] - '0'), ah = uint32_t(scene[2] - '0');
    bad = run(v, slanted(aw, ah), {});
  } else if (scene == "dynamic") {
    // The rate changes between draws of one pipeline.
    std::vector<tri> t = slanted(2, 2);
    t[1].aw = 4;
    t[1].ah = 2;
    t.push_back(third);
    bad = run(v, t, {.dynamic = true});
  } else if (scene == "input") {
    // The rate the shader reads, as the rate changes: 4x2 and 2x4 tell
    // width from height.
    std::vector<tri> t = slanted(4, 2);
    t[1].aw = 2;
    t[1].ah = 4;
    t.push_back(third);
    bad = run(v, t, {.dynamic = true, .rate_in = true});
  } else if (scene == "clear") {
    bad = run(v, slanted(4, 2), {.clear = true});
  } else if (scene == "depth") {
    // A sloped triangle over a flat one: the depth test passes in part of
    // some 4x2 areas, whose centres would all pass.
    const std::vector<tri> t = {
        {{{-1.0f, -1.0f, 0.45f}, {70.0f, -1.0f, 0.45f}, {-1.0f, 70.0f, 0.45f}}, 0.2f, 4, 2},
        {{{0.0f, 0.0f, 0.0f}, {32.0f, 0.0f, 1.0f}, {0.0f, 32.0f, 0.0f}}, 1.0f, 4, 2}};
    bad = run(v, t, {.depth = true});
  } else if (scene == "primitive" || scene == "primitive_input" || scene == "geometry") {
    // The rate the vertex stage (or the geometry stage) writes replaces the
    // pipeline's: the provoking (first) vertex's, whatever the others
    // write; 1x4 and, where the device has no 2x4, 2x4 are clamped.
    std::vector<tri> t = slanted(1, 1);
    t.push_back(third);
    const int32_t rates[3][3] = {{9, 0, 10}, {6, 5, 1}, {2, 10, 9}};
    for (size_t k = 0; k < 3; k++) {
      t[k].ops[0] = REPLACE;
      memcpy(t[k].rate, rates[k], sizeof rates[k]);
    }
    bad = run(v, t, {.prim = scene != "geometry", .geom = scene == "geometry", .rate_in = scene == "primitive_input"});
  } else if (scene == "ops0") {
    // Each op between the pipeline's 2x1 and the primitive's 1x2 (2x2 for
    // MUL), whose results differ from what the other ops give.
    const int32_t rates[5] = {1, 1, 1, 1, 5};
    std::vector<tri> t = bands(true, 2, 1, rates);
    bad = run(v, t, {.dynamic = true, .prim = true});
  } else if (scene == "ops1") {
    // Each op between the pipeline's 2x1 and the attachment's texels.
    const int32_t rates[5] = {};
    bad = run(v, bands(false, 2, 1, rates), {.dynamic = true, .att = &small});
  } else if (scene == "samples4") {
    // At 4 samples a pixel the device has no 4x4 or 4x2: the pipeline's
    // 4x4 and the primitive's 4x2 are clamped to 2x2, and the resolved
    // edges show each area's covered samples.
    std::vector<tri> t = slanted(4, 4);
    t[1].ops[0] = REPLACE;
    t[1].rate[0] = 9;
    t.push_back(third);
    t[2].ops[0] = REPLACE;
    t[2].rate[0] = 1;
    bad = run(v, t, {.dynamic = true, .prim = true, .samples = VK_SAMPLE_COUNT_4_BIT});
  } else if (scene == "absent0" || scene == "absent1") {
    // Each op with the primitive's rate that the vertex stage does not
    // write, or the attachment's without an attachment: both are 1x1.
    const int32_t rates[5] = {};
    bad = run(v, bands(scene == "absent0", 2, 2, rates), {.dynamic = true});
  } else if (scene == "attachment" || scene == "attachment_tiled" || scene == "attachment_input" ||
             scene == "attachment_clear") {
    // The attachment's rate replaces the pipeline's, from a linear image of
    // the target's 4x4 texels or a tiled one of 16x4.
    std::vector<tri> t = slanted(1, 1);
    t.push_back(third);
    for (tri &tr : t) tr.ops[1] = REPLACE;
    bad = run(v, t,
              {.clear = scene == "attachment_clear", .rate_in = scene == "attachment_input",
               .att = scene == "attachment_tiled" ? &wide : &small});
  } else if (scene == "both") {
    // The primitive's rate and then the attachment's, under other ops.
    std::vector<tri> t = slanted(2, 1);
    t.push_back(third);
    const VkFragmentShadingRateCombinerOpKHR ops[3][2] = {{MUL, MIN}, {MAX, MUL}, {MIN, MAX}};
    const int32_t rates[3] = {5, 1, 9};
    for (size_t k = 0; k < 3; k++) {
      t[k].ops[0] = ops[k][0];
      t[k].ops[1] = ops[k][1];
      t[k].rate[0] = rates[k];
    }
    t[1].aw = 1, t[1].ah = 2;
    bad = run(v, t, {.dynamic = true, .prim = true, .att = &wide});
  } else if (scene == "points" || scene == "points_coord") {
    // Points of several sizes, at the primitive's rates and the pipeline's.
    std::vector<tri> t;
    const float at[5][3] = {{8.3f, 7.6f, 7.3f}, {22.6f, 9.1f, 9.4f}, {9.7f, 23.2f, 6.2f}, {24.1f, 24.4f, 8.6f},
                            {16.2f, 16.3f, 3.7f}};
    const int32_t rates[5] = {5, 10, 9, 0, 6};
    for (uint32_t k = 0; k < 5; k++) {
      tri p = {{{at[k][0], at[k][1], 0.5f}}, 0.2f * float(k + 1), k == 3 ? 2u : 1u, k == 3 ? 4u : 1u};
      p.size = at[k][2];
      p.rate[0] = rates[k];
      p.ops[0] = k == 3 ? KEEP : REPLACE;
      t.push_back(p);
    }
    bad = run(v, t, {.k = kind::points, .dynamic = true, .prim = true, .coord = scene == "points_coord"});
  } else if (scene == "lines") {
    // Lines across the target each way, one pixel wide, whose areas reach
    // past them; their centres project inside the lines.
    const float ends[5][4] = {{1.6f, 4.5f, 30.3f, 4.5f},
                              {30.3f, 13.5f, 1.6f, 13.5f},
                              {6.5f, 1.6f, 6.5f, 30.3f},
                              {25.5f, 30.3f, 25.5f, 1.6f},
                              {1.6f, 22.5f, 30.3f, 22.5f}};
    const int32_t rates[5] = {5, 0, 9, 10, 1};
    std::vector<tri> t;
    for (uint32_t k = 0; k < 5; k++) {
      tri l = {{{ends[k][0], ends[k][1], 0.5f}, {ends[k][2], ends[k][3], 0.5f}},
               0.2f * float(k + 1),
               k == 1 ? 4u : 1u,
               k == 1 ? 2u : 1u};
      l.rate[0] = rates[k];
      l.rate[1] = 10 - rates[k];
      l.ops[0] = k == 1 ? KEEP : REPLACE;
      t.push_back(l);
    }
    bad = run(v, t, {.k = kind::lines, .dynamic = true, .prim = true});
  } else {
    fprintf(stderr, "unknown scene %s\n", argv[1]);
    return 2;
  }
  if (bad) {
    printf("failed\n");
    return 1;
  }
  printf("ok\n");
  return 0;
}
