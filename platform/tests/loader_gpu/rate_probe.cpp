// Through the Khronos loader on the simulated GPU: the fragment shading rate
// of the pipeline (and set dynamically) with KEEP combiners, drawing
// triangles into a 32x32 R8G8B8A8 target, checked against a CPU reference
// from the Vulkan rules: each fragment area of WxH pixels that a triangle
// covers is shaded once, at the area's centre (its coordinate and its
// interpolated position), and that colour goes to every pixel of the area
// the triangle covers; the depth test is per pixel, each at its own depth;
// the shader reads the rate it runs at. A clear inside the rendering is
// whole whatever the rate.
// Prints "ok" or what differs and exits non-zero. Argument: the scene
// (see main).
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "loader_draw.h"
#include "rate_area_frag.h"
#include "rate_rate_frag.h"
#include "rate_tri_vert.h"

namespace {

constexpr uint32_t W = 32, H = 32;

using image = std::vector<uint8_t>;

// A triangle: x, y (pixels) and depth of each vertex, its tint and the
// fragment area it is drawn with.
struct tri {
  float v[3][3];
  float tint;
  uint32_t aw, ah;
};

int open_device(vk &v) {
  CHECK(open_instance(v) == 0);
  VkPhysicalDeviceFragmentShadingRateFeaturesKHR fsr = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR};
  fsr.pipelineFragmentShadingRate = VK_TRUE;
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &fsr};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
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

// The triangles drawn in order with a LESS depth test on a depth buffer
// cleared to 1 (or none): the pixels each covers, coloured as its area's
// centre gives, or with `rate` as the area's size gives.
image reference(const std::vector<tri> &tris, bool depth, bool rate) {
  image img(W * H * 4, 0);
  std::vector<float> z(W * H, 1.0f);
  for (const tri &t : tris) {
    const float corners[3][2] = {{t.v[0][0], t.v[0][1]}, {t.v[1][0], t.v[1][1]}, {t.v[2][0], t.v[2][1]}};
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        if (!covers(corners, x, y)) continue;
        if (depth) {
          const float pz = plane_z(t, x + 0.5f, y + 0.5f);
          if (!(pz < z[y * W + x])) continue;
          z[y * W + x] = pz;
        }
        const float cx = float(x / t.aw * t.aw) + 0.5f * t.aw, cy = float(y / t.ah * t.ah) + 0.5f * t.ah;
        float c[4] = {cx / 32, cy / 32, (cx + cy) / 64, t.tint};
        if (rate) {
          c[0] = float(std::countr_zero(t.ah)) / 3;
          c[1] = float(std::countr_zero(t.aw)) / 3;
          c[2] = 0;
        }
        for (int k = 0; k < 4; k++) img[4 * (y * W + x) + k] = unorm8(c[k]);
      }
  }
  return img;
}

// The rectangle vkCmdClearAttachments clears after the triangles, which no
// shading rate changes, and its colour.
constexpr uint32_t clear_rect[4] = {3, 5, 13, 9}; // x, y, width, height
constexpr uint8_t clear_color[4] = {0, 0, 255, 255};

// Draws `tris` with one pipeline: of the first triangle's rate, or the rate
// set dynamically before each triangle; then clears the rectangle when
// `clear`.
// With `rate` the shader writes the rate it reads instead.
int run(vk &v, const std::vector<tri> &tris, bool dynamic, bool depth, bool clear = false, bool rate_in = false) {
  DFN(vkCmdClearAttachments);
  DFN(vkCreatePipelineLayout);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdPushConstants);
  DFN(vkCmdDraw);
  DFN(vkCmdSetFragmentShadingRateKHR);
  target t;
  CHECK(make_target(v, W, H, t, VK_SAMPLE_COUNT_1_BIT, depth) == 0);
  const VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 48};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &layout) == VK_SUCCESS);
  pipeline_state ps(W, H);
  CHECK(ps.stage(v, VK_SHADER_STAGE_VERTEX_BIT, rate_tri_vert));
  CHECK(ps.stage(v, VK_SHADER_STAGE_FRAGMENT_BIT, rate_in ? spirv(rate_rate_frag) : spirv(rate_area_frag)));
  VkPipelineFragmentShadingRateStateCreateInfoKHR rate = {
      VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_SHADING_RATE_STATE_CREATE_INFO_KHR};
  rate.fragmentSize = {tris[0].aw, tris[0].ah};
  rate.combinerOps[0] = rate.combinerOps[1] = VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR;
  ps.ri.pNext = &rate;
  const VkDynamicState dyn = VK_DYNAMIC_STATE_FRAGMENT_SHADING_RATE_KHR;
  VkPipelineDynamicStateCreateInfo di = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  di.dynamicStateCount = 1;
  di.pDynamicStates = &dyn;
  if (dynamic) ps.gi.pDynamicState = &di;
  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = ds.depthWriteEnable = VK_TRUE;
  ds.depthCompareOp = VK_COMPARE_OP_LESS;
  if (depth) {
    ps.gi.pDepthStencilState = &ds;
    ps.ri.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
  }
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  ps.gi.pVertexInputState = &vi;
  ps.gi.pInputAssemblyState = &ia;
  VkPipeline pipe;
  CHECK(ps.create(v, layout, pipe) == 0);
  image got;
  CHECK(render_target(
            v, t,
            [&](VkCommandBuffer cmd) {
              vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
              for (const tri &tr : tris) {
                if (dynamic) {
                  const VkExtent2D size = {tr.aw, tr.ah};
                  const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                                     VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
                  vkCmdSetFragmentShadingRateKHR(cmd, &size, ops);
                }
                float pc[12];
                for (int k = 0; k < 3; k++) {
                  pc[4 * k] = tr.v[k][0];
                  pc[4 * k + 1] = tr.v[k][1];
                  pc[4 * k + 2] = tr.v[k][2];
                  pc[4 * k + 3] = tr.tint;
                }
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, pc);
                vkCmdDraw(cmd, 3, 1, 0, 0);
              }
              if (clear) {
                VkClearAttachment ca = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
                ca.clearValue.color = {{0.0f, 0.0f, 1.0f, 1.0f}};
                const VkClearRect rect = {{{int32_t(clear_rect[0]), int32_t(clear_rect[1])}, {clear_rect[2], clear_rect[3]}},
                                          0, 1};
                vkCmdClearAttachments(cmd, 1, &ca, 1, &rect);
              }
            },
            got) == 0);
  image want = reference(tris, depth, rate_in);
  if (clear)
    for (uint32_t y = clear_rect[1]; y < clear_rect[1] + clear_rect[3]; y++)
      for (uint32_t x = clear_rect[0]; x < clear_rect[0] + clear_rect[2]; x++) memcpy(&want[4 * (y * W + x)], clear_color, 4);
  return compare_rgba8("shading rate", got, want, W, H, 1);
}

// Slanted edges that cut fragment areas, so that partly covered areas show.
std::vector<tri> slanted(uint32_t aw, uint32_t ah) {
  return {{{{1.3f, 2.1f, 0.5f}, {30.7f, 5.9f, 0.5f}, {9.1f, 29.6f, 0.5f}}, 0.6f, aw, ah},
          {{{31.0f, 31.0f, 0.5f}, {14.2f, 30.3f, 0.5f}, {29.4f, 11.7f, 0.5f}}, 1.0f, aw, ah}};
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
  int bad = 0;
  if (scene == "1x1" || scene == "2x2" || scene == "4x2" || scene == "2x4") {
    const uint32_t aw = uint32_t(scene[0] - '0'), ah = uint32_t(scene[2] - '0');
    bad = run(v, slanted(aw, ah), false, false);
  } else if (scene == "dynamic") {
    // The rate changes between draws of one pipeline.
    std::vector<tri> t = slanted(2, 2);
    t[1].aw = 4;
    t[1].ah = 2;
    t.push_back({{{0.0f, 31.0f, 0.5f}, {12.4f, 31.5f, 0.5f}, {2.2f, 20.3f, 0.5f}}, 0.2f, 1, 1});
    bad = run(v, t, true, false);
  } else if (scene == "input") {
    // The rate the shader reads, as the rate changes: 4x2 and 2x4 tell
    // width from height.
    std::vector<tri> t = slanted(4, 2);
    t[1].aw = 2;
    t[1].ah = 4;
    t.push_back({{{0.0f, 31.0f, 0.5f}, {12.4f, 31.5f, 0.5f}, {2.2f, 20.3f, 0.5f}}, 0.2f, 1, 1});
    bad = run(v, t, true, false, false, true);
  } else if (scene == "clear") {
    bad = run(v, slanted(4, 2), false, false, true);
  } else if (scene == "depth") {
    // A sloped triangle over a flat one: the depth test passes in part of
    // some 4x2 areas, whose centres would all pass.
    const std::vector<tri> t = {
        {{{-1.0f, -1.0f, 0.45f}, {70.0f, -1.0f, 0.45f}, {-1.0f, 70.0f, 0.45f}}, 0.2f, 4, 2},
        {{{0.0f, 0.0f, 0.0f}, {32.0f, 0.0f, 1.0f}, {0.0f, 32.0f, 0.0f}}, 1.0f, 4, 2}};
    bad = run(v, t, false, true);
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
