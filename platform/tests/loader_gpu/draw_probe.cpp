// Through the Khronos loader on the simulated GPU: draws into a 32x32
// R8G8B8A8 target in direct rendering, read back with a copy and checked
// against a CPU reference computed from the geometry: the exact pixel set by
// the top-left rule at pixel centres (also in a target of each class of
// colour-attachment format), each depth compare op with the tests before
// and after shading, each stencil op, each stencil compare op of a state
// of each face with its masks, each blend factor (the dual-source ones
// where offered) and op, flat colours of the provoking vertex (first or
// last), a gradient within one step of 8 bits, and the same scene through
// every draw command, face
// culling, perspective, clipping, scissors, discard, fragment coordinates
// and derivatives; points of their sizes and point coordinates,
// rectangular and Bresenham lines, wide ones, strips, polygon modes, user
// clip and cull distances; and at 4 samples a pixel, resolved into the
// target: coverage of each sample at the standard and programmed locations
// (one sample at a time through the sample mask), occlusion counts of
// samples, per-sample depth, the shader's sample mask, alpha to coverage
// and to one, per-sample shading with the sample id, positions and mask,
// minSampleShading, centroid interpolation and interpolation at a sample,
// an offset and the centroid, and at an offset of perspective and
// noperspective inputs; at 2 samples a pixel the coverage of each sample at
// the standard locations and interpolation at a sample, an offset and the
// centroid; three subpasses linked by input attachments, dynamic rendering's
// local read (also of a swapped view of a mutable image), a rendering
// suspended and resumed, under a fragment density
// map the scaled bins' colours and fragment coordinates (also with the
// map's offsets, in two views and in two layers each with its own map
// layer), an image rendered subsampled and sampled across the aprons of its
// bins (also two and three columns of bins wide, where a scaled bin is
// moved away from its neighbour or loses its scaling), and two renderings
// at 4 samples into a single-sampled target, the second loading the first's
// image; a 4x image read back sample by sample by texelFetch, and as a
// multisampled input attachment. At exit it reports on stderr how many draws the simulated GPU's
// bins ran and skipped by their visibility streams, and how many binning
// passes ran on the binning thread. Prints "ok" or what differs and exits
// non-zero. Argument: the scene (see run_scene).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <dlfcn.h>
#include <cstring>
#include <string>
#include <vector>

#include "draw_clip_vert.h"
#include "draw_derivative_frag.h"
#include "draw_discard_frag.h"
#include "draw_dual_frag.h"
#include "draw_facing_frag.h"
#include "draw_fetch_frag.h"
#include "draw_flat_frag.h"
#include "draw_fragcoord_frag.h"
#include "draw_flat_uint_frag.h"
#include "draw_linear_frag.h"
#include "draw_persp_vert.h"
#include "draw_point_vert.h"
#include "draw_pointcoord_frag.h"
#include "draw_push_frag.h"
#include "draw_push_vert.h"
#include "draw_scene_vert.h"
#include "draw_smooth_frag.h"
#include "draw_subsampled_frag.h"
#include "draw_centroid_frag.h"
#include "draw_input1_frag.h"
#include "draw_input2_frag.h"
#include "draw_input_ms_frag.h"
#include "draw_input_local_frag.h"
#include "draw_interp_frag.h"
#include "draw_layer_vert.h"
#include "draw_late_frag.h"
#include "draw_offset_frag.h"
#include "draw_sample_frag.h"
#include "draw_samplemask_frag.h"
#include "draw_threshold_frag.h"
#include "draw_mrt_frag.h"
#include "loader_draw.h"

namespace {

constexpr uint32_t W = 32;
// 64 rows for the scene of two bins: the generations' bins are up to 32 rows
// high.
uint32_t H = 32;

struct vertex {
  float x, y;
  float r, g, b, a;
};
struct persp_vertex {
  float x, y, z, w;
  float r, g, b, a;
};

// The fragment density map's extension and feature are on for these scenes
// only: with the feature every pass of the driver takes its density-map road.
bool g_density = false;
// With density-map offsets (their extension and feature) and multiview.
bool g_density_offset = false, g_multiview = false, g_layered = false;
// The device offers per-view viewports: a density map's fragment sizes can
// differ between the views of a bin.
bool g_per_view_viewports = false;
// The tile-width alignment of the GPU (the 630's 32 pixels, else the 96 of
// the 740 and 830): the step by which the driver moves a scaled bin of a
// subsampled image away from a neighbour.
uint32_t g_tile_align_w = 96;

int open_device(vk &v) {
  CHECK(open_instance(v) == 0);
  auto gpp =
      reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(v.li.gipa(v.li.instance, "vkGetPhysicalDeviceProperties"));
  VkPhysicalDeviceProperties props;
  gpp(v.li.pdev, &props);
  // The device ID is the chip ID, whose top byte is the generation on A6XX.
  if (props.deviceID >> 24 == 6) g_tile_align_w = 32;
  // Wide lines where the model has them.
  auto gpf = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures>(v.li.gipa(v.li.instance, "vkGetPhysicalDeviceFeatures"));
  VkPhysicalDeviceFeatures have{};
  gpf(v.li.pdev, &have);
  v.wide_lines = have.wideLines;
  v.dual_src_blend = have.dualSrcBlend;
  VkPhysicalDeviceVulkan14Features f14 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_4_FEATURES};
  f14.bresenhamLines = f14.rectangularLines = f14.dynamicRenderingLocalRead = VK_TRUE;
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f14};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
  f12.drawIndirectCount = f12.hostQueryReset = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
  f.features.multiDrawIndirect = VK_TRUE;
  f.features.fillModeNonSolid = f.features.largePoints = f.features.pipelineStatisticsQuery = VK_TRUE;
  f.features.shaderClipDistance = f.features.shaderCullDistance = VK_TRUE;
  f.features.wideLines = v.wide_lines;
  f.features.sampleRateShading = f.features.alphaToOne = VK_TRUE;
  f.features.occlusionQueryPrecise = VK_TRUE;
  f.features.dualSrcBlend = v.dual_src_blend;
  // Programmed sample locations where the model has them.
  auto enumerate = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      v.li.gipa(v.li.instance, "vkEnumerateDeviceExtensionProperties"));
  uint32_t n = 0;
  enumerate(v.li.pdev, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> exts(n);
  enumerate(v.li.pdev, nullptr, &n, exts.data());
  bool msrtss = false;
  for (const VkExtensionProperties &e : exts) {
    v.sample_locations |= strcmp(e.extensionName, VK_EXT_SAMPLE_LOCATIONS_EXTENSION_NAME) == 0;
    msrtss |= strcmp(e.extensionName, VK_EXT_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_EXTENSION_NAME) == 0;
  }
  std::vector<const char *> on;
  if (v.sample_locations) on.push_back(VK_EXT_SAMPLE_LOCATIONS_EXTENSION_NAME);
  VkPhysicalDeviceFragmentDensityMapFeaturesEXT fdm = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_FEATURES_EXT};
  if (g_density) {
    fdm.fragmentDensityMap = VK_TRUE;
    fdm.pNext = f14.pNext;
    f14.pNext = &fdm;
    on.push_back(VK_EXT_FRAGMENT_DENSITY_MAP_EXTENSION_NAME);
  }
  VkPhysicalDeviceFragmentDensityMapOffsetFeaturesEXT fdo = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_OFFSET_FEATURES_EXT, nullptr, VK_TRUE};
  if (g_density_offset) {
    fdo.pNext = f14.pNext;
    f14.pNext = &fdo;
    on.push_back(VK_EXT_FRAGMENT_DENSITY_MAP_OFFSET_EXTENSION_NAME);
  }
  VkPhysicalDeviceMultiviewFeatures mv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_FEATURES, nullptr, VK_TRUE};
  if (g_multiview) {
    mv.pNext = f14.pNext;
    f14.pNext = &mv;
  }
  VkPhysicalDeviceFragmentDensityMapLayeredFeaturesVALVE fdl = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_DENSITY_MAP_LAYERED_FEATURES_VALVE, nullptr, VK_TRUE};
  if (g_layered) {
    fdl.pNext = f14.pNext;
    f14.pNext = &fdl;
    on.push_back(VK_VALVE_FRAGMENT_DENSITY_MAP_LAYERED_EXTENSION_NAME);
    f12.shaderOutputLayer = VK_TRUE;
  }
  for (const VkExtensionProperties &e : exts)
    g_per_view_viewports |= strcmp(e.extensionName, VK_QCOM_MULTIVIEW_PER_VIEW_VIEWPORTS_EXTENSION_NAME) == 0;
  // Multisampled rendering into single-sampled attachments.
  VkPhysicalDeviceMultisampledRenderToSingleSampledFeaturesEXT fm = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_FEATURES_EXT, nullptr, VK_TRUE};
  if (msrtss) {
    on.push_back(VK_EXT_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_EXTENSION_NAME);
    fm.pNext = f14.pNext;
    f14.pNext = &fm;
  }
  // The last vertex provoking where the model offers it.
  for (const VkExtensionProperties &e : exts)
    v.provoking_last |= strcmp(e.extensionName, VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME) == 0;
  VkPhysicalDeviceProvokingVertexFeaturesEXT pv = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT};
  pv.provokingVertexLast = VK_TRUE;
  if (v.provoking_last) {
    on.push_back(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    pv.pNext = f.pNext;
    f.pNext = &pv;
  }
  return create_device(v, f, on);
}

// ---------------------------------------------------------------- reference

bool covers(const vertex *t, uint32_t px, uint32_t py) {
  const float at[3][2] = {{t[0].x, t[0].y}, {t[1].x, t[1].y}, {t[2].x, t[2].y}};
  return ::covers(at, px, py);
}

// Screen-space barycentric interpolation (the positions have w = 1).
void interpolate(const vertex *t, float px, float py, float out[4]) {
  const float d = (t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[2].x - t[0].x) * (t[1].y - t[0].y);
  const float i = ((px - t[0].x) * (t[2].y - t[0].y) - (t[2].x - t[0].x) * (py - t[0].y)) / d;
  const float j = ((t[1].x - t[0].x) * (py - t[0].y) - (px - t[0].x) * (t[1].y - t[0].y)) / d;
  const float *c0 = &t[0].r, *c1 = &t[1].r, *c2 = &t[2].r;
  for (int k = 0; k < 4; k++) out[k] = c0[k] + i * (c1[k] - c0[k]) + j * (c2[k] - c0[k]);
}

// ---------------------------------------------------------------- rendering

struct pipeline_set {
  VkPipeline smooth = VK_NULL_HANDLE, flat = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
};

// What differs between the scenes' pipelines.
struct pipeline_desc {
  const uint32_t *fs;
  size_t fs_size;
  bool persp = false; // the 4-component position input of persp.vert
  bool push = false;  // push.vert, whose offset comes from push constants
  // Else, when set: packed vertices, 16-bit float positions at byte 4 and
  // this 4-byte colour format at byte 12 of 16.
  VkFormat packed_color = VK_FORMAT_UNDEFINED;
  VkCullModeFlags cull = VK_CULL_MODE_NONE;
  VkFrontFace front = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  VkPrimitiveTopology topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  bool restart = false;
  VkRect2D scissor = {{0, 0}, {W, H}};
  // A target of this width instead of W, the viewport and scissor over it.
  uint32_t width = 0;
  // A vertex shader of its own (with the layout of persp.vert when persp
  // is set, of scene.vert else), polygon mode and lines.
  const uint32_t *vs = nullptr;
  size_t vs_size = 0;
  VkPolygonMode polygon = VK_POLYGON_MODE_FILL;
  float line_width = 1;
  bool bresenham = false;
  bool discard = false; // rasterizer discard
  // Multisampling: the count, the pipeline's sample mask, sample shading
  // (0: off), alpha to coverage and to one.
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  uint32_t sample_mask = ~0u;
  float min_sample_shading = 0;
  bool alpha_to_coverage = false, alpha_to_one = false;
  bool depth_test = false; // with writes, into a D32 attachment
  VkCompareOp depth_op = VK_COMPARE_OP_LESS;
  // The stencil test of both faces on a D32S8 attachment, when set.
  const VkStencilOpState *stencil = nullptr;
  const VkStencilOpState *stencil_back = nullptr; // of back faces when set
  // Programmed locations of 4 samples, in sixteenths of a pixel.
  const int (*locations)[2] = nullptr;
  // A subpass of a render pass instead of dynamic rendering.
  VkRenderPass render_pass = VK_NULL_HANDLE;
  uint32_t subpass = 0;
  // Dynamic rendering into two colour attachments, with these write masks.
  bool two_colors = false;
  uint32_t masks[2] = {0xf, 0xf};
  VkFormat color = VK_FORMAT_R8G8B8A8_UNORM;
  bool density_map = false; // rendering with a fragment density map
  uint32_t view_mask = 0;    // multiview
  uint32_t density_layers = 0; // a density map per layer, of this many layers
  // Blending of the first attachment, with these constants, when set.
  const VkPipelineColorBlendAttachmentState *blend = nullptr;
  // Dynamic rendering into `mrt_count` colour attachments of these formats
  // with these blend states, when set (instead of one or two_colors).
  uint32_t mrt_count = 0;
  const VkFormat *mrt_formats = nullptr;
  const VkPipelineColorBlendAttachmentState *mrt_blend = nullptr;
  bool provoking_last = false; // the last vertex of a primitive provokes
  float blend_constants[4] = {};
};

int make_pipeline(vk &v, const pipeline_desc &pd, VkPipelineLayout layout, VkPipeline &out) {
  const uint32_t *fs = pd.fs;
  const size_t fs_size = pd.fs_size;
  DFN(vkCreateShaderModule);
  DFN(vkCreateGraphicsPipelines);
  VkShaderModule m[2];
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = pd.vs ? pd.vs_size
                : pd.persp ? sizeof draw_persp_vert
                : pd.push  ? sizeof draw_push_vert
                           : sizeof draw_scene_vert;
  mi.pCode = pd.vs ? pd.vs : pd.persp ? draw_persp_vert : pd.push ? draw_push_vert : draw_scene_vert;
  CHECK(vkCreateShaderModule(v.dev, &mi, nullptr, &m[0]) == VK_SUCCESS);
  OWN(vkDestroyShaderModule, m[0]);
  mi.codeSize = fs_size;
  mi.pCode = fs;
  CHECK(vkCreateShaderModule(v.dev, &mi, nullptr, &m[1]) == VK_SUCCESS);
  OWN(vkDestroyShaderModule, m[1]);
  VkPipelineShaderStageCreateInfo st[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, m[0], "main"},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, m[1], "main"}};
  const VkVertexInputBindingDescription bind[2] = {
      {0, pd.persp ? uint32_t(sizeof(persp_vertex)) : uint32_t(sizeof(vertex)), VK_VERTEX_INPUT_RATE_VERTEX},
      {1, sizeof(float), VK_VERTEX_INPUT_RATE_INSTANCE}};
  const VkVertexInputAttributeDescription attr[3] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                     {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8},
                                                     {2, 1, VK_FORMAT_R32_SFLOAT, 0}};
  const VkVertexInputAttributeDescription persp_attr[2] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                           {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
  const VkVertexInputBindingDescription packed_bind[2] = {{0, 16, VK_VERTEX_INPUT_RATE_VERTEX}, bind[1]};
  const VkVertexInputAttributeDescription packed_attr[3] = {{0, 0, VK_FORMAT_R16G16_SFLOAT, 4},
                                                            {1, 0, pd.packed_color, 12},
                                                            {2, 1, VK_FORMAT_R32_SFLOAT, 0}};
  const bool packed = pd.packed_color != VK_FORMAT_UNDEFINED;
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO, nullptr, 0,
                                             pd.persp ? 1u : 2u, packed ? packed_bind : bind, pd.persp ? 2u : 3u,
                                             pd.persp ? persp_attr : packed ? packed_attr : attr};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                               0, pd.topo, pd.restart};
  const uint32_t vw = pd.width ? pd.width : W;
  VkViewport vp = {0, 0, float(vw), float(H), 0, 1};
  VkRect2D sc = pd.width ? VkRect2D{{0, 0}, {vw, H}} : pd.scissor;
  VkPipelineViewportStateCreateInfo vps = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &vp,
                                           1, &sc};
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = pd.polygon;
  rs.cullMode = pd.cull;
  rs.frontFace = pd.front;
  rs.lineWidth = pd.line_width;
  rs.rasterizerDiscardEnable = pd.discard;
  VkPipelineRasterizationLineStateCreateInfo ls = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_LINE_STATE_CREATE_INFO};
  ls.lineRasterizationMode = VK_LINE_RASTERIZATION_MODE_BRESENHAM;
  if (pd.bresenham) rs.pNext = &ls;
  VkPipelineRasterizationProvokingVertexStateCreateInfoEXT pv = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_PROVOKING_VERTEX_STATE_CREATE_INFO_EXT, rs.pNext,
      VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT};
  if (pd.provoking_last) rs.pNext = &pv;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = pd.samples;
  ms.pSampleMask = &pd.sample_mask;
  ms.sampleShadingEnable = pd.min_sample_shading > 0;
  ms.minSampleShading = pd.min_sample_shading;
  ms.alphaToCoverageEnable = pd.alpha_to_coverage;
  ms.alphaToOneEnable = pd.alpha_to_one;
  VkSampleLocationEXT at[4];
  VkPipelineSampleLocationsStateCreateInfoEXT sl = {VK_STRUCTURE_TYPE_PIPELINE_SAMPLE_LOCATIONS_STATE_CREATE_INFO_EXT};
  if (pd.locations) {
    for (int k = 0; k < 4; k++) at[k] = {pd.locations[k][0] / 16.0f, pd.locations[k][1] / 16.0f};
    sl.sampleLocationsEnable = VK_TRUE;
    sl.sampleLocationsInfo = {VK_STRUCTURE_TYPE_SAMPLE_LOCATIONS_INFO_EXT, nullptr, VK_SAMPLE_COUNT_4_BIT, {1, 1}, 4, at};
    ms.pNext = &sl;
  }
  VkPipelineColorBlendAttachmentState cba[2] = {};
  cba[0].colorWriteMask = pd.masks[0];
  cba[1].colorWriteMask = pd.masks[1];
  if (pd.blend) cba[0] = *pd.blend;
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = pd.mrt_count ? pd.mrt_count : pd.two_colors ? 2 : 1;
  cb.pAttachments = pd.mrt_count ? pd.mrt_blend : cba;
  memcpy(cb.blendConstants, pd.blend_constants, sizeof cb.blendConstants);
  const VkFormat colors[2] = {pd.color, VK_FORMAT_R8G8B8A8_UNORM};
  VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = cb.attachmentCount;
  ri.pColorAttachmentFormats = pd.mrt_count ? pd.mrt_formats : colors;
  ri.viewMask = pd.view_mask;
  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = ds.depthWriteEnable = pd.depth_test;
  ds.depthCompareOp = pd.depth_op;
  if (pd.depth_test) ri.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT;
  if (pd.stencil) {
    ds.stencilTestEnable = VK_TRUE;
    ds.front = ds.back = *pd.stencil;
    if (pd.stencil_back) ds.back = *pd.stencil_back;
    ri.depthAttachmentFormat = ri.stencilAttachmentFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
  }
  VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};
  gi.stageCount = 2;
  gi.pStages = st;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vps;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pDepthStencilState = pd.depth_test || pd.stencil ? &ds : nullptr;
  gi.pColorBlendState = &cb;
  gi.layout = layout;
  if (pd.density_map) gi.flags = VK_PIPELINE_CREATE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT;
  VkPipelineFragmentDensityMapLayeredCreateInfoVALVE layered = {
      VK_STRUCTURE_TYPE_PIPELINE_FRAGMENT_DENSITY_MAP_LAYERED_CREATE_INFO_VALVE, ri.pNext, pd.density_layers};
  VkPipelineCreateFlags2CreateInfo flags2 = {VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO, &layered,
                                             VK_PIPELINE_CREATE_2_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_BIT_EXT |
                                                 VK_PIPELINE_CREATE_2_PER_LAYER_FRAGMENT_DENSITY_BIT_VALVE};
  if (pd.density_layers) ri.pNext = &flags2;
  if (pd.render_pass) {
    gi.pNext = nullptr;
    gi.renderPass = pd.render_pass;
    gi.subpass = pd.subpass;
  }
  CHECK(vkCreateGraphicsPipelines(v.dev, VK_NULL_HANDLE, 1, &gi, nullptr, &out) == VK_SUCCESS);
  OWN(vkDestroyPipeline, out);
  return 0;
}


// Everything a scene's draws read: vertices, instance shifts, indices and
// indirect arguments.
struct scene_data {
  buffer vertices, shifts, indices, indirect;
};

using record_fn = void (*)(vk &, VkCommandBuffer, const scene_data &);
VkPipelineLayout g_layout = VK_NULL_HANDLE; // of the scene that pushes constants

// Clears the target, runs the draws, copies the target out.
int render(vk &v, VkPipeline pipe, target &t, const scene_data &d, record_fn draws, std::vector<uint8_t> &out) {
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  return render_target(
      v, t,
      [&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
        const VkDeviceSize offs[2] = {0, 0};
        vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
        draws(v, cmd, d);
      },
      out);
}

// ---------------------------------------------------------------- scenes

// Triangles whose edges pass exactly through pixel centres, so that the
// top-left rule decides: a lone triangle, and a quad of two triangles
// sharing its diagonal, in three colours (every vertex of a triangle the
// same colour, so flat and smooth agree).
const vertex coverage_tris[] = {
    {2.5f, 1.5f, 1, 0, 0, 1},  {14.5f, 1.5f, 1, 0, 0, 1},  {2.5f, 13.5f, 1, 0, 0, 1},
    {18.5f, 2.5f, 0, 1, 0, 1}, {29.5f, 2.5f, 0, 1, 0, 1},  {18.5f, 13.5f, 0, 1, 0, 1},
    {29.5f, 2.5f, 0, 0, 1, 1}, {29.5f, 13.5f, 0, 0, 1, 1}, {18.5f, 13.5f, 0, 0, 1, 1},
    {3.3f, 17.7f, 1, 1, 0, 1}, {27.1f, 20.2f, 1, 1, 0, 1}, {9.9f, 30.6f, 1, 1, 0, 1},
};
// Vertices of distinct colours, for the provoking vertex and the gradient.
const vertex gradient_tris[] = {
    {0, 0, 1, 0, 0, 1},   {32, 0, 0, 1, 0, 1},   {0, 32, 0, 0, 1, 0.5f},
    {32, 0, 0, 1, 0, 1},  {32, 32, 1, 1, 1, 0},  {0, 32, 0, 0, 1, 0.5f},
};

// `provoking`: the vertex of each triangle whose colour a flat one takes;
// `w`: the width of the target.
std::vector<uint8_t> expect(const vertex *tris, uint32_t count, bool flat, uint32_t provoking = 0, uint32_t w = W) {
  std::vector<uint8_t> img(w * H * 4, 0);
  for (uint32_t t = 0; t < count; t++)
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < w; x++) {
        if (!covers(&tris[3 * t], x, y)) continue;
        float c[4];
        if (flat)
          memcpy(c, &tris[3 * t + provoking].r, sizeof c);
        else
          interpolate(&tris[3 * t], x + 0.5f, y + 0.5f, c);
        for (int k = 0; k < 4; k++) img[4 * (y * w + x) + k] = unorm8(c[k]);
      }
  return img;
}

int compare(const char *what, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int tolerance) {
  return compare_rgba8(what, got, want, W, H, tolerance);
}

const vertex *g_tris = nullptr;
uint32_t g_count = 0;

void draw_plain(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  vkCmdDraw(cmd, 3 * g_count, 1, 0, 0);
}

int fill_scene(vk &v, const vertex *tris, uint32_t count, scene_data &d) {
  if (make_buffer(v, 4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, d.vertices) ||
      make_buffer(v, 256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, d.shifts) ||
      make_buffer(v, 4096, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, d.indices) ||
      make_buffer(v, 4096, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT, d.indirect))
    return 1;
  if (count) memcpy(d.vertices.map, tris, sizeof(vertex) * 3 * count);
  g_tris = tris;
  g_count = count;
  return 0;
}

// Two instances (the second shifted right by 16 pixels) of a pair of
// triangles in the left half, drawn through each command form.
const vertex forms_tris[] = {
    {1.5f, 1.5f, 1, 0, 0, 1},   {14.5f, 3.5f, 0, 1, 0, 1},  {4.5f, 14.5f, 0, 0, 1, 1},
    {6.25f, 17.5f, 1, 1, 0, 1}, {15.0f, 30.5f, 0, 1, 1, 1}, {0.5f, 28.75f, 1, 0, 1, 1},
};
constexpr uint32_t forms_offset = 8; // a second copy of the vertices for vertex offsets

void draw_two_direct(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  vkCmdDraw(cmd, 6, 1, 0, 0);
  vkCmdDraw(cmd, 6, 1, 0, 1);
}
void draw_instanced(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  vkCmdDraw(cmd, 6, 2, 0, 0);
}
void draw_split(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  vkCmdDraw(cmd, 3, 2, 0, 0);
  vkCmdDraw(cmd, 3, 2, 3, 0);
}
// 16-bit indices from index 4 with no vertex offset.
void draw_indexed16(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdBindIndexBuffer);
  DFN(vkCmdDrawIndexed);
  vkCmdBindIndexBuffer(cmd, d.indices.handle, 0, VK_INDEX_TYPE_UINT16);
  vkCmdDrawIndexed(cmd, 6, 2, 4, 0, 0);
}
// 32-bit indices at byte 64 into the second copy of the vertices.
void draw_indexed32(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdBindIndexBuffer);
  DFN(vkCmdDrawIndexed);
  vkCmdBindIndexBuffer(cmd, d.indices.handle, 64, VK_INDEX_TYPE_UINT32);
  vkCmdDrawIndexed(cmd, 3, 1, 0, int32_t(forms_offset), 0);
  vkCmdDrawIndexed(cmd, 3, 1, 3, int32_t(forms_offset), 0);
  vkCmdDrawIndexed(cmd, 6, 1, 0, int32_t(forms_offset), 1);
}
void draw_indirect(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdDrawIndirect);
  vkCmdDrawIndirect(cmd, d.indirect.handle, 0, 2, sizeof(VkDrawIndirectCommand));
}
void draw_indexed_indirect(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdBindIndexBuffer);
  DFN(vkCmdDrawIndexedIndirect);
  vkCmdBindIndexBuffer(cmd, d.indices.handle, 0, VK_INDEX_TYPE_UINT16);
  vkCmdDrawIndexedIndirect(cmd, d.indirect.handle, 256, 2, 32);
}
// The count (2) is below the maximum (3): the third command must not run.
void draw_indirect_count(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdDrawIndirectCount);
  vkCmdDrawIndirectCount(cmd, d.indirect.handle, 0, d.indirect.handle, 1024, 3, sizeof(VkDrawIndirectCommand));
}
void draw_indexed_indirect_count(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdBindIndexBuffer);
  DFN(vkCmdDrawIndexedIndirectCount);
  vkCmdBindIndexBuffer(cmd, d.indices.handle, 0, VK_INDEX_TYPE_UINT16);
  vkCmdDrawIndexedIndirectCount(cmd, d.indirect.handle, 256, d.indirect.handle, 1024, 3, 32);
}

// The two triangles as strips of three cut by primitive restart.
VkPipeline g_strip = VK_NULL_HANDLE;
void draw_restart_strip(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindIndexBuffer);
  DFN(vkCmdDrawIndexed);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_strip);
  vkCmdBindIndexBuffer(cmd, d.indices.handle, 128, VK_INDEX_TYPE_UINT16);
  vkCmdDrawIndexed(cmd, 7, 2, 0, 0, 0);
}

int run_forms(vk &v, target &t, VkPipelineLayout layout, VkPipeline smooth) {
  pipeline_desc strip = {draw_smooth_frag, sizeof draw_smooth_frag};
  strip.topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  strip.restart = true;
  if (make_pipeline(v, strip, layout, g_strip)) return 1;
  scene_data d;
  if (fill_scene(v, forms_tris, 2, d)) return 1;
  memcpy((vertex *)d.vertices.map + forms_offset, forms_tris, sizeof forms_tris);
  float *shift = (float *)d.shifts.map;
  shift[0] = 0;
  shift[1] = 16;
  uint16_t *i16 = (uint16_t *)d.indices.map;
  for (uint16_t i = 0; i < 6; i++) i16[4 + i] = i;
  const uint16_t strips[7] = {0, 1, 2, 0xffff, 3, 4, 5};
  memcpy((uint8_t *)d.indices.map + 128, strips, sizeof strips);
  uint32_t *i32 = (uint32_t *)d.indices.map + 16;
  for (uint32_t i = 0; i < 6; i++) i32[i] = i;
  auto *ind = (VkDrawIndirectCommand *)d.indirect.map;
  ind[0] = {6, 1, 0, 0};
  ind[1] = {6, 1, 0, 1};
  ind[2] = {3, 1, 0, 0}; // past the count: would draw a third instance shift
  auto *idx = (VkDrawIndexedIndirectCommand *)((uint8_t *)d.indirect.map + 256);
  idx[0] = {6, 1, 4, 0, 0};
  *(VkDrawIndexedIndirectCommand *)((uint8_t *)idx + 32) = {6, 1, 4, 0, 1};
  *(VkDrawIndexedIndirectCommand *)((uint8_t *)idx + 64) = {3, 1, 4, 0, 0};
  ((uint32_t *)d.indirect.map)[256] = 2;
  // The third indirect command would move its copy off by 3 pixels.
  shift[2] = 3;
  ind[2] = {6, 1, 0, 2};
  *(VkDrawIndexedIndirectCommand *)((uint8_t *)idx + 64) = {6, 1, 4, 0, 2};

  std::vector<uint8_t> base;
  if (render(v, smooth, t, d, draw_two_direct, base)) return 1;
  std::vector<vertex> both(forms_tris, forms_tris + 6);
  for (const vertex &x : forms_tris) {
    vertex m = x;
    m.x += 16;
    both.push_back(m);
  }
  int bad = compare("forms direct", base, expect(both.data(), 4, false), 1);
  const struct {
    const char *name;
    record_fn fn;
  } forms[] = {{"instanced", draw_instanced},
               {"split", draw_split},
               {"indexed 16-bit", draw_indexed16},
               {"indexed 32-bit with a vertex offset", draw_indexed32},
               {"indirect", draw_indirect},
               {"indexed indirect", draw_indexed_indirect},
               {"indirect with count", draw_indirect_count},
               {"indexed indirect with count", draw_indexed_indirect_count},
               {"strips cut by primitive restart", draw_restart_strip}};
  for (const auto &f : forms) {
    std::vector<uint8_t> got;
    if (render(v, smooth, t, d, f.fn, got)) return 1;
    bad |= compare(f.name, got, base, 0);
  }
  return bad;
}

// Front or back by the sign of the area in framebuffer coordinates.
bool front_facing(const vertex *t, VkFrontFace front) {
  float a = 0;
  for (int k = 0; k < 3; k++) a += t[k].x * t[(k + 1) % 3].y - t[(k + 1) % 3].x * t[k].y;
  a = -a / 2;
  return front == VK_FRONT_FACE_COUNTER_CLOCKWISE ? a > 0 : a < 0;
}

// Two triangles of each winding.
const vertex facing_tris[] = {
    {2, 2, 0, 0, 0, 1},   {14, 2, 0, 0, 0, 1},  {2, 14, 0, 0, 0, 1},  // clockwise on screen
    {18, 2, 0, 0, 0, 1},  {18, 14, 0, 0, 0, 1}, {30, 2, 0, 0, 0, 1},  // counter-clockwise
    {2, 18, 0, 0, 0, 1},  {2, 30, 0, 0, 0, 1},  {14, 18, 0, 0, 0, 1}, // counter-clockwise
    {30, 30, 0, 0, 0, 1}, {18, 30, 0, 0, 0, 1}, {30, 18, 0, 0, 0, 1}, // clockwise
};

int run_facing(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, facing_tris, 4, d)) return 1;
  const struct {
    const char *name;
    VkCullModeFlags cull;
    VkFrontFace front;
  } cases[] = {{"no culling", VK_CULL_MODE_NONE, VK_FRONT_FACE_COUNTER_CLOCKWISE},
               {"back faces culled", VK_CULL_MODE_BACK_BIT, VK_FRONT_FACE_COUNTER_CLOCKWISE},
               {"front faces culled, clockwise front", VK_CULL_MODE_FRONT_BIT, VK_FRONT_FACE_CLOCKWISE},
               {"both culled", VK_CULL_MODE_FRONT_AND_BACK, VK_FRONT_FACE_COUNTER_CLOCKWISE}};
  int bad = 0;
  for (const auto &c : cases) {
    pipeline_desc pd = {draw_facing_frag, sizeof draw_facing_frag};
    pd.cull = c.cull;
    pd.front = c.front;
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    std::vector<vertex> tris;
    for (uint32_t k = 0; k < 4; k++) {
      const bool front = front_facing(&facing_tris[3 * k], c.front);
      if ((front && (c.cull & VK_CULL_MODE_FRONT_BIT)) || (!front && (c.cull & VK_CULL_MODE_BACK_BIT))) continue;
      for (int i = 0; i < 3; i++) {
        vertex x = facing_tris[3 * k + i];
        x.r = front ? 1 : 0;
        x.b = front ? 0 : 1;
        tris.push_back(x);
      }
    }
    bad |= compare(c.name, got, expect(tris.data(), uint32_t(tris.size() / 3), true), 0);
  }
  return bad;
}

// Perspective: one triangle whose vertices have w 1, 2 and 4; smooth
// colours are interpolated in clip space, noperspective ones on screen.
const persp_vertex persp_tri[] = {
    {1, 1, 0.25f, 1, 1, 0, 0, 1},
    {31, 3, 1.0f, 2, 0, 1, 0, 1},
    {4, 31, 2.0f, 4, 0, 0, 1, 1},
};

std::vector<uint8_t> expect_persp(const persp_vertex *pt, bool perspective) {
  vertex flat[3];
  for (int k = 0; k < 3; k++) flat[k] = {pt[k].x, pt[k].y, 0, 0, 0, 1};
  std::vector<uint8_t> img(W * H * 4, 0);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      if (!covers(flat, x, y)) continue;
      // Screen weights, then the clip-space ones.
      vertex unit[3] = {flat[0], flat[1], flat[2]};
      unit[0].r = 1, unit[1].g = 1, unit[2].b = 1;
      float wgt[4];
      interpolate(unit, x + 0.5f, y + 0.5f, wgt);
      if (perspective) {
        float sum = 0;
        for (int k = 0; k < 3; k++) sum += wgt[k] /= pt[k].w;
        for (int k = 0; k < 3; k++) wgt[k] /= sum;
      }
      for (int c = 0; c < 4; c++) {
        float val = 0;
        for (int k = 0; k < 3; k++) val += wgt[k] * (&pt[k].r)[c];
        img[4 * (y * W + x) + c] = unorm8(val);
      }
    }
  return img;
}

int run_persp(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, persp_tri, sizeof persp_tri);
  g_count = 1;
  int bad = 0;
  for (bool perspective : {true, false}) {
    pipeline_desc pd = {perspective ? draw_smooth_frag : draw_linear_frag,
                        perspective ? sizeof draw_smooth_frag : sizeof draw_linear_frag};
    pd.persp = true;
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    bad |= compare(perspective ? "perspective" : "noperspective", got, expect_persp(persp_tri, perspective), 1);
  }
  return bad;
}

// Clipping: a triangle far past the left, right and bottom edges (the
// image is what the unclipped triangle covers), and one whose depth runs
// from -0.5 to 1.5 across the target (drawn where it lies in 0..1).
int run_clip(vk &v, target &t, VkPipelineLayout layout) {
  const persp_vertex big[3] = {{-40.3f, 4.1f, 0.5f, 1, 1, 0, 0, 1},
                               {75.7f, 9.3f, 0.5f, 1, 0, 1, 0, 1},
                               {12.2f, 61.9f, 0.5f, 1, 0, 0, 1, 1}};
  const persp_vertex deep[3] = {{0.3f, 0.2f, -0.5f, 1, 1, 1, 1, 1},
                                {63.9f, 0.1f, 1.5f, 1, 1, 1, 1, 1},
                                {0.1f, 63.7f, 1.5f, 1, 1, 1, 1, 1}};
  int bad = 0;
  for (const persp_vertex *tri : {big, deep}) {
    scene_data d;
    if (fill_scene(v, nullptr, 0, d)) return 1;
    memcpy(d.vertices.map, tri, sizeof big);
    g_count = 1;
    pipeline_desc pd = {draw_smooth_frag, sizeof draw_smooth_frag};
    pd.persp = true;
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    std::vector<uint8_t> want = expect_persp(tri, false);
    vertex flat[3];
    for (int k = 0; k < 3; k++) flat[k] = {tri[k].x, tri[k].y, tri[k].z, 0, 0, 1};
    // Clipping moves an edge by up to the snapping step: pixel centres that
    // close to an edge, or to the depth range's ends, may go either way.
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        float z[4];
        interpolate(flat, x + 0.5f, y + 0.5f, z);
        const bool near_depth = std::fabs(z[0]) < 0.02f || std::fabs(z[0] - 1) < 0.02f;
        bool near_edge = false;
        for (int k = 0; k < 3; k++) {
          const vertex &a = flat[k], &b = flat[(k + 1) % 3];
          const float len = std::hypot(b.x - a.x, b.y - a.y);
          const float dist = ((b.x - a.x) * (y + 0.5f - a.y) - (b.y - a.y) * (x + 0.5f - a.x)) / len;
          near_edge |= std::fabs(dist) < 0.02f;
        }
        uint8_t *px = &want[4 * (y * W + x)];
        if (tri == deep && !near_depth && (z[0] < 0 || z[0] > 1)) memset(px, 0, 4);
        if (near_depth || near_edge) memcpy(px, &got[4 * (y * W + x)], 4);
      }
    bad |= compare(tri == big ? "clipped to the sides" : "clipped in depth", got, want, 1);
  }
  return bad;
}

// The scissor cuts the coverage scene to its rectangle.
int run_scissor(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, coverage_tris, 4, d)) return 1;
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  pd.scissor = {{5, 3}, {17, 21}};
  VkPipeline p;
  std::vector<uint8_t> got;
  if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  std::vector<uint8_t> want = expect(coverage_tris, 4, true);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++)
      if (x < 5 || x >= 22 || y < 3 || y >= 24) memset(&want[4 * (y * W + x)], 0, 4);
  return compare("scissor", got, want, 0);
}

// Fragment coordinates and discard over the whole target, and the
// derivatives of a plane across quads that the diagonal splits (helper
// fibers carry the plane on).
const vertex plane_tris[] = {
    {0, 0, 0, 0, 0, 1},  {32, 0, 1, 0, 0, 1},  {0, 32, 0, 1, 0, 1},
    {32, 0, 1, 0, 0, 1}, {32, 32, 1, 1, 0, 1}, {0, 32, 0, 1, 0, 1},
};

int run_fragment(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, plane_tris, 2, d)) return 1;
  int bad = 0;
  VkPipeline p;
  std::vector<uint8_t> got, want(W * H * 4, 0);
  if (make_pipeline(v, {draw_discard_frag, sizeof draw_discard_frag}, layout, p) ||
      render(v, p, t, d, draw_plain, got))
    return 1;
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      if ((x + y) & 1) continue;
      uint8_t *px = &want[4 * (y * W + x)];
      px[0] = unorm8((x + 0.5f) / 32), px[1] = unorm8((y + 0.5f) / 32), px[3] = 255;
    }
  bad |= compare("discard and fragment coordinates", got, want, 1);
  if (make_pipeline(v, {draw_derivative_frag, sizeof draw_derivative_frag}, layout, p) ||
      render(v, p, t, d, draw_plain, got))
    return 1;
  for (uint32_t i = 0; i < W * H; i++) {
    want[4 * i] = want[4 * i + 1] = unorm8(8.0f / 32);
    want[4 * i + 2] = 0, want[4 * i + 3] = 255;
  }
  bad |= compare("derivatives", got, want, 1);
  return bad;
}

// ---------------------------------------------------------------- points and lines

// Pixel centres nearer than this to an edge of a reference shape would make
// the expected set depend on rounding: the scenes keep clear of them.
constexpr float margin = 1.0f / 128;

struct pixel_set {
  std::vector<int> in = std::vector<int>(W * H, 0);
  bool ambiguous = false;
  void add(uint32_t x, uint32_t y) { in[y * W + x] = 1; }
};

// A point is a square of its size around its centre; a pixel is covered when
// its centre is inside.
void point_pixels(float cx, float cy, float size, pixel_set &out) {
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      const float dx = std::fabs(x + 0.5f - cx), dy = std::fabs(y + 0.5f - cy);
      const float h = size / 2;
      if ((std::fabs(dx - h) < margin && dy < h + margin) || (std::fabs(dy - h) < margin && dx < h + margin))
        out.ambiguous = true;
      if (dx < size / 2 && dy < size / 2) out.add(x, y);
    }
}

// A rectangular line covers the centres within half its width of the
// segment, between the perpendiculars through its ends.
void rect_line_pixels(float ax, float ay, float bx, float by, float width, pixel_set &out) {
  const float dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      const float px = x + 0.5f - ax, py = y + 0.5f - ay;
      const float across = std::fabs(dx * py - dy * px) / len, along = (dx * px + dy * py) / len;
      const bool near_across = std::fabs(across - width / 2) < margin && along > -margin && along < len + margin;
      const bool near_ends = (std::fabs(along) < margin || std::fabs(along - len) < margin) && across < width / 2 + margin;
      if (near_across || near_ends) out.ambiguous = true;
      if (across < width / 2 && along > 0 && along < len) out.add(x, y);
    }
}

// The L1 distance from (cx, cy) to the nearest point of the segment: the
// distance is convex and piecewise linear along it, so its least value is
// at an end or where the segment crosses x = cx or y = cy.
float l1_to_segment(float ax, float ay, float bx, float by, float cx, float cy) {
  const auto at = [&](float t) { return std::fabs(ax + t * (bx - ax) - cx) + std::fabs(ay + t * (by - ay) - cy); };
  float best = std::fmin(at(0), at(1));
  if (bx != ax) {
    const float t = (cx - ax) / (bx - ax);
    if (t > 0 && t < 1) best = std::fmin(best, at(t));
  }
  if (by != ay) {
    const float t = (cy - ay) / (by - ay);
    if (t > 0 && t < 1) best = std::fmin(best, at(t));
  }
  return best;
}

// Bresenham's lines by the diamond-exit rule: the pixels whose diamond
// |x - xc| + |y - yc| < 1/2 the segment enters, but not the one holding
// its end. Wider lines (w pixels) are that of the segment moved by
// (w - 1) / 2 against the minor axis, each pixel made a run of w along it.
void bresenham_pixels(float ax, float ay, float bx, float by, float width, pixel_set &out) {
  const int w = std::max(1, int(std::lround(width)));
  const bool x_major = std::fabs(bx - ax) >= std::fabs(by - ay);
  const float shift = (w - 1) / 2.0f;
  if (x_major)
    ay -= shift, by -= shift;
  else
    ax -= shift, bx -= shift;
  for (int y = -w; y < int(H); y++)
    for (int x = -w; x < int(W); x++) {
      const float cx = x + 0.5f, cy = y + 0.5f;
      const float d = l1_to_segment(ax, ay, bx, by, cx, cy), end = std::fabs(bx - cx) + std::fabs(by - cy);
      if (std::fabs(d - 0.5f) < margin || std::fabs(end - 0.5f) < margin) out.ambiguous = true;
      if (d >= 0.5f || end < 0.5f) continue;
      for (int k = 0; k < w; k++) {
        const int px = x_major ? x : x + k, py = x_major ? y + k : y;
        if (px >= 0 && py >= 0 && px < int(W) && py < int(H)) out.add(uint32_t(px), uint32_t(py));
      }
    }
}

// The image of pixel sets, each in one colour (later sets over earlier).
std::vector<uint8_t> paint(const std::vector<std::pair<pixel_set, const float *>> &sets) {
  std::vector<uint8_t> img(W * H * 4, 0);
  for (const auto &[set, color] : sets)
    for (uint32_t i = 0; i < W * H; i++)
      if (set.in[i])
        for (int k = 0; k < 4; k++) img[4 * i + k] = unorm8(color[k]);
  return img;
}

// Points of their own sizes, and points of the default size from a vertex
// shader that writes none; then the point coordinates across them.
const persp_vertex sized_points[] = {
    {3.3f, 4.6f, 1, 1, 1, 0, 0, 1},     {10.2f, 5.7f, 3, 1, 0, 1, 0, 1},  {20.9f, 8.1f, 6.4f, 1, 0, 0, 1, 1},
    {6.6f, 20.3f, 9, 1, 1, 1, 0, 1},    {24.4f, 24.9f, 2.4f, 1, 0, 1, 1, 1}, {30.8f, 1.1f, 5, 1, 1, 0, 1, 1},
};

int run_points(vk &v, target &t, VkPipelineLayout layout) {
  int bad = 0;
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, sized_points, sizeof sized_points);
  g_count = 2; // draw_plain draws 3 × g_count vertices
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  pd.persp = true;
  pd.vs = draw_point_vert;
  pd.vs_size = sizeof draw_point_vert;
  pd.topo = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  std::vector<std::pair<pixel_set, const float *>> sets;
  for (const persp_vertex &p : sized_points) {
    pixel_set px;
    point_pixels(p.x, p.y, p.z, px);
    CHECK(!px.ambiguous);
    sets.push_back({px, &p.r});
  }
  VkPipeline p;
  std::vector<uint8_t> got;
  if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  bad |= compare("points of their sizes", got, paint(sets), 0);

  // Point coordinates: 0.5 + (pixel centre - point centre) / size.
  pd.fs = draw_pointcoord_frag;
  pd.fs_size = sizeof draw_pointcoord_frag;
  if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  std::vector<uint8_t> want(W * H * 4, 0);
  for (uint32_t k = 0; k < 6; k++)
    for (uint32_t i = 0; i < W * H; i++) {
      if (!sets[k].first.in[i]) continue;
      const persp_vertex &q = sized_points[k];
      uint8_t *px = &want[4 * i];
      px[0] = unorm8(0.5f + (i % W + 0.5f - q.x) / q.z);
      px[1] = unorm8(0.5f + (i / W + 0.5f - q.y) / q.z);
      px[2] = 0, px[3] = 255;
    }
  bad |= compare("point coordinates", got, want, 1);

  // Without a size written the point is one pixel wide.
  if (fill_scene(v, coverage_tris, 4, d)) return 1;
  pipeline_desc dflt = {draw_flat_frag, sizeof draw_flat_frag};
  dflt.topo = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  sets.clear();
  for (const vertex &q : coverage_tris) {
    pixel_set px;
    point_pixels(q.x, q.y, 1, px);
    CHECK(!px.ambiguous);
    sets.push_back({px, &q.r});
  }
  if (make_pipeline(v, dflt, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  bad |= compare("points of the default size", got, paint(sets), 0);
  return bad;
}

// Segments in several directions and slopes, none through a tie.
const vertex line_verts[] = {
    {2.3f, 3.6f, 1, 0, 0, 1},     {27.92f, 8.76f, 0, 1, 0, 1},  // x-major, down right
    {4.75f, 28.46f, 0, 0, 1, 1},  {9.64f, 12.36f, 1, 1, 0, 1},  // y-major, up
    {29.6f, 26.95f, 1, 0, 1, 1},  {14.86f, 14.43f, 0, 1, 1, 1}, // diagonal, up left
    {3.11f, 20.43f, 1, 1, 1, 1},  {12.32f, 20.43f, 1, 0, 0, 1}, // horizontal
};

struct line_case {
  const char *name;
  VkPrimitiveTopology topo;
  bool bresenham;
  float width;
};

int run_lines(vk &v, target &t, VkPipelineLayout layout) {
  const line_case cases[] = {
      {"rectangular lines", VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false, 1},
      {"Bresenham lines", VK_PRIMITIVE_TOPOLOGY_LINE_LIST, true, 1},
      {"rectangular line strip", VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, false, 1},
      {"Bresenham line strip", VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, true, 1},
      {"wide rectangular lines", VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false, 3.5f},
      {"wide Bresenham lines", VK_PRIMITIVE_TOPOLOGY_LINE_LIST, true, 3},
  };
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, line_verts, sizeof line_verts);
  int bad = 0;
  for (const line_case &c : cases) {
    if (c.width != 1 && !v.wide_lines) continue; // the model draws lines one pixel wide only
    const bool strip = c.topo == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
    pd.topo = c.topo;
    pd.bresenham = c.bresenham;
    pd.line_width = c.width;
    // A strip's segments take the colour of their first vertex (the
    // provoking one); drawn in order, later segments over earlier.
    std::vector<std::pair<pixel_set, const float *>> sets;
    for (uint32_t k = 0; k + 1 < 8; k += strip ? 1 : 2) {
      const vertex &a = line_verts[k], &b = line_verts[k + 1];
      pixel_set px;
      if (c.bresenham)
        bresenham_pixels(a.x, a.y, b.x, b.y, c.width, px);
      else
        rect_line_pixels(a.x, a.y, b.x, b.y, c.width, px);
      if (px.ambiguous) {
        fprintf(stderr, "%s: segment %u passes a pixel centre too closely\n", c.name, k);
        return 1;
      }
      sets.push_back({px, &a.r});
    }
    VkPipeline p;
    std::vector<uint8_t> got;
    g_count = 0;
    if (make_pipeline(v, pd, layout, p)) return 1;
    if (render(v, p, t, d, [](vk &v, VkCommandBuffer cmd, const scene_data &) {
          DFN(vkCmdDraw);
          vkCmdDraw(cmd, 8, 1, 0, 0);
        }, got))
      return 1;
    bad |= compare(c.name, got, paint(sets), 0);
  }

  // A gradient along a line: the colour where the pixel centre projects
  // onto the segment.
  pipeline_desc pd = {draw_smooth_frag, sizeof draw_smooth_frag};
  pd.topo = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
  VkPipeline p;
  std::vector<uint8_t> got;
  g_count = 0;
  if (make_pipeline(v, pd, layout, p) ||
      render(v, p, t, d, [](vk &v, VkCommandBuffer cmd, const scene_data &) {
        DFN(vkCmdDraw);
        vkCmdDraw(cmd, 2, 1, 0, 0);
      }, got))
    return 1;
  pixel_set px;
  const vertex &a = line_verts[0], &b = line_verts[1];
  rect_line_pixels(a.x, a.y, b.x, b.y, 1, px);
  std::vector<uint8_t> want(W * H * 4, 0);
  const float dx = b.x - a.x, dy = b.y - a.y;
  for (uint32_t i = 0; i < W * H; i++) {
    if (!px.in[i]) continue;
    const float s = ((i % W + 0.5f - a.x) * dx + (i / W + 0.5f - a.y) * dy) / (dx * dx + dy * dy);
    for (int k = 0; k < 4; k++) want[4 * i + k] = unorm8((&a.r)[k] + s * ((&b.r)[k] - (&a.r)[k]));
  }
  bad |= compare("gradient along a line", got, want, 1);
  return bad;
}

// Polygon modes: the yellow triangle of the coverage scene as its three
// edges (rectangular lines, in the triangle's colour) and as its vertices.
int run_polygon_modes(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, coverage_tris + 9, 1, d)) return 1;
  const vertex *tri = coverage_tris + 9;
  int bad = 0;
  for (VkPolygonMode mode : {VK_POLYGON_MODE_LINE, VK_POLYGON_MODE_POINT}) {
    pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
    pd.polygon = mode;
    std::vector<std::pair<pixel_set, const float *>> sets;
    for (int k = 0; k < 3; k++) {
      pixel_set px;
      const vertex &a = tri[k], &b = tri[(k + 1) % 3];
      if (mode == VK_POLYGON_MODE_LINE)
        rect_line_pixels(a.x, a.y, b.x, b.y, 1, px);
      else
        point_pixels(a.x, a.y, 1, px);
      CHECK(!px.ambiguous);
      sets.push_back({px, &tri[0].r});
    }
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    bad |= compare(mode == VK_POLYGON_MODE_LINE ? "polygon mode line" : "polygon mode point", got, paint(sets), 0);
  }
  return bad;
}

// User clip and cull distances: a quad over the whole target keeps only
// x > 16.3 and y < 20.6; of two triangles with alpha below 0.5 at every
// vertex and at only two, the first is culled, the second drawn whole.
int run_clip_distances(vk &v, target &t, VkPipelineLayout layout) {
  int bad = 0;
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  pd.vs = draw_clip_vert;
  pd.vs_size = sizeof draw_clip_vert;
  VkPipeline p;
  if (make_pipeline(v, pd, layout, p)) return 1;
  {
    scene_data d;
    if (fill_scene(v, plane_tris, 2, d)) return 1;
    vertex *q = (vertex *)d.vertices.map;
    for (int k = 0; k < 6; k++) q[k].r = q[k].g = q[k].b = q[k].a = 1;
    std::vector<uint8_t> got, want(W * H * 4, 0);
    if (render(v, p, t, d, draw_plain, got)) return 1;
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++)
        if (x + 0.5f > 16.3f && y + 0.5f < 20.6f) memset(&want[4 * (y * W + x)], 255, 4);
    bad |= compare("clip distances", got, want, 0);
  }
  const vertex cull_tris[] = {
      {2.5f, 1.5f, 1, 0, 0, 0},   {14.5f, 1.5f, 1, 0, 0, 0.25f}, {2.5f, 13.5f, 1, 0, 0, 0.4f},
      {18.5f, 2.5f, 0, 1, 0, 0.2f}, {29.5f, 2.5f, 0, 1, 0, 1},  {18.5f, 13.5f, 0, 1, 0, 0},
  };
  scene_data d;
  if (fill_scene(v, cull_tris, 2, d)) return 1;
  std::vector<uint8_t> got;
  if (render(v, p, t, d, draw_plain, got)) return 1;
  // The second lies right of the clip plane at x = 16.3 and above y = 20.6.
  bad |= compare("cull distances", got, expect(cull_tris + 3, 1, true), 0);
  return bad;
}

// Pipeline statistics as the GPU counted them: the coverage scene's four
// triangles, four lines, and the triangles again with rasterizer discard
// (clipped and counted, not rasterized), each in a query of every
// statistic, and a fourth query around the whole rendering that counts all
// three. Tiled, the binning pass and every bin run each draw.
VkQueryPool g_stats = VK_NULL_HANDLE;
VkPipeline g_lines = VK_NULL_HANDLE, g_discard = VK_NULL_HANDLE;
scene_data g_line_data;
const scene_data *g_tri_data = nullptr;

void draw_counted(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdBeginQuery);
  DFN(vkCmdEndQuery);
  DFN(vkCmdDraw);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  vkCmdBeginQuery(cmd, g_stats, 0, 0);
  vkCmdDraw(cmd, 12, 1, 0, 0);
  vkCmdEndQuery(cmd, g_stats, 0);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_lines);
  const VkDeviceSize off = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &g_line_data.vertices.handle, &off);
  vkCmdBeginQuery(cmd, g_stats, 1, 0);
  vkCmdDraw(cmd, 8, 1, 0, 0);
  vkCmdEndQuery(cmd, g_stats, 1);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_discard);
  vkCmdBindVertexBuffers(cmd, 0, 1, &g_tri_data->vertices.handle, &off);
  vkCmdBeginQuery(cmd, g_stats, 2, 0);
  vkCmdDraw(cmd, 12, 1, 0, 0);
  vkCmdEndQuery(cmd, g_stats, 2);
}

int run_statistics(vk &v, target &t, VkPipelineLayout layout, VkPipeline flat) {
  DFN(vkCreateQueryPool);
  DFN(vkResetQueryPool);
  DFN(vkGetQueryPoolResults);
  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
  qi.queryCount = 3;
  qi.pipelineStatistics = 0x7ff;
  CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &g_stats) == VK_SUCCESS);
  OWN(vkDestroyQueryPool, g_stats);
  vkResetQueryPool(v.dev, g_stats, 0, 3);
  qi.queryCount = 1;
  CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &t.around) == VK_SUCCESS);
  OWN(vkDestroyQueryPool, t.around);
  pipeline_desc lines = {draw_flat_frag, sizeof draw_flat_frag}, discard = lines;
  lines.topo = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
  discard.discard = true;
  scene_data d;
  if (make_pipeline(v, lines, layout, g_lines) || make_pipeline(v, discard, layout, g_discard) ||
      fill_scene(v, line_verts, 0, g_line_data) || fill_scene(v, coverage_tris, 4, d))
    return 1;
  g_tri_data = &d;
  memcpy(g_line_data.vertices.map, line_verts, sizeof line_verts);
  std::vector<uint8_t> got;
  if (render(v, flat, t, d, draw_counted, got)) return 1;
  uint64_t res[4][11] = {};
  CHECK(vkGetQueryPoolResults(v.dev, g_stats, 0, 3, sizeof res, res, sizeof res[0],
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
  CHECK(vkGetQueryPoolResults(v.dev, t.around, 0, 1, sizeof res[3], res[3], sizeof res[3],
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
  t.around = VK_NULL_HANDLE;
  // Fragment invocations: one per covered pixel (no helpers).
  uint64_t tri_pixels = 0, line_pixels = 0;
  for (uint32_t k = 0; k < 4; k++)
    for (uint32_t i = 0; i < W * H; i++) tri_pixels += covers(&coverage_tris[3 * k], i % W, i / W);
  for (uint32_t k = 0; k < 8; k += 2) {
    pixel_set px;
    rect_line_pixels(line_verts[k].x, line_verts[k].y, line_verts[k + 1].x, line_verts[k + 1].y, 1, px);
    for (int in : px.in) line_pixels += in;
  }
  // In the order of the statistic bits: input vertices and primitives,
  // vertex invocations, geometry invocations and primitives, clipping
  // invocations and primitives, fragment invocations, tessellation
  // patches and invocations, compute invocations.
  const uint64_t want[4][11] = {{12, 4, 12, 0, 0, 4, 4, tri_pixels, 0, 0, 0},
                                {8, 4, 8, 0, 0, 4, 4, line_pixels, 0, 0, 0},
                                {12, 4, 12, 0, 0, 4, 4, 0, 0, 0, 0},
                                {32, 12, 32, 0, 0, 12, 12, tri_pixels + line_pixels, 0, 0, 0}};
  const char *const names[4] = {"triangles", "lines", "triangles with rasterizer discard", "whole rendering"};
  int bad = 0;
  for (int q = 0; q < 4; q++)
    for (int b = 0; b < 11; b++)
      if (res[q][b] != want[q][b] && ++bad)
        fprintf(stderr, "statistics of the %s: statistic bit %d counted %llu, not %llu\n", names[q], b,
                (unsigned long long)res[q][b], (unsigned long long)want[q][b]);
  return bad;
}

// Vertex fetch by format, stride and offset: the gradient scene from packed
// vertices with half-float positions and 8-bit normalized colours, in RGBA
// and BGRA order.
uint16_t half_of(float f) {
  // Exact for the small integers of the scene.
  if (f == 0) return 0;
  int e = 0;
  const float m = std::frexp(f, &e); // f = m * 2^e, m in [0.5, 1)
  return uint16_t((e + 14) << 10 | uint32_t((m * 2 - 1) * 1024));
}

int run_vertex_formats(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  g_count = 2;
  const uint8_t colors[6][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 128},
                                {0, 255, 0, 255}, {255, 255, 255, 0}, {0, 0, 255, 128}};
  std::vector<vertex> ref(gradient_tris, gradient_tris + 6);
  int bad = 0;
  for (bool bgra : {false, true}) {
    uint8_t *base = (uint8_t *)d.vertices.map;
    for (int k = 0; k < 6; k++) {
      uint8_t *p = base + 16 * k;
      memset(p, 0xee, 16);
      const uint16_t xy[2] = {half_of(gradient_tris[k].x), half_of(gradient_tris[k].y)};
      memcpy(p + 4, xy, 4);
      const uint8_t *c = colors[k];
      const uint8_t stored[4] = {bgra ? c[2] : c[0], c[1], bgra ? c[0] : c[2], c[3]};
      memcpy(p + 12, stored, 4);
      float *rc = &ref[k].r;
      for (int i = 0; i < 4; i++) rc[i] = c[i] / 255.0f;
    }
    pipeline_desc pd = {draw_smooth_frag, sizeof draw_smooth_frag};
    pd.packed_color = bgra ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    bad |= compare(bgra ? "B8G8R8A8 colours" : "R8G8B8A8 colours", got, expect(ref.data(), 2, false), 1);
  }
  return bad;
}

// Push constants in both stages: the coverage scene moved by an offset and
// drawn in one colour.
float g_push[8];
void draw_pushed(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdPushConstants);
  vkCmdPushConstants(cmd, g_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof g_push,
                     g_push);
  draw_plain(v, cmd, d);
}

int run_push(vk &v, target &t) {
  DFN(vkCreatePipelineLayout);
  const VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof g_push};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &g_layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, g_layout);
  scene_data d;
  if (fill_scene(v, coverage_tris, 4, d)) return 1;
  pipeline_desc pd = {draw_push_frag, sizeof draw_push_frag};
  pd.push = true;
  VkPipeline p;
  if (make_pipeline(v, pd, g_layout, p)) return 1;
  const float color[4] = {0.25f, 1, 0.5f, 1}, offset[2] = {-1, 1.25f};
  memcpy(g_push, color, sizeof color);
  memcpy(g_push + 4, offset, sizeof offset);
  std::vector<uint8_t> got;
  if (render(v, p, t, d, draw_pushed, got)) return 1;
  std::vector<vertex> moved(coverage_tris, coverage_tris + 12);
  for (vertex &x : moved) {
    x.x += offset[0], x.y += offset[1];
    memcpy(&x.r, color, sizeof color);
  }
  return compare("push constants", got, expect(moved.data(), 4, true), 0);
}

// The coverage triangles, one draw each, in a target of 64 rows (the
// viewport doubles the heights the vertices give): three in the top 32
// rows, one moved to the bottom 32, so that with bins of 32 rows each draw
// lies in one bin.
void draw_each(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  for (uint32_t k = 0; k < g_count; k++) vkCmdDraw(cmd, 3, 1, 3 * k, 0);
}

// The bins scene in a target of 64 rows (`placed`, for the reference: its
// last triangle moved into the lower bin), drawn with its rows halved; with
// `cover` one triangle over the whole target after it.
int fill_bins_scene(vk &v, std::vector<vertex> &placed, scene_data &d, bool cover = false) {
  placed.assign(coverage_tris, coverage_tris + 12);
  for (uint32_t k = 9; k < 12; k++) placed[k].y += 32;
  std::vector<vertex> data;
  for (vertex x : placed) {
    x.y /= 2;
    data.push_back(x);
  }
  if (cover) {
    data.push_back({0, 0, 0, 0, 0, 1});
    data.push_back({64, 0, 0, 0, 0, 1});
    data.push_back({0, 64, 0, 0, 0, 1});
  }
  return fill_scene(v, data.data(), cover ? 5 : 4, d);
}

// The bins scene's image over the colour `clear`.
std::vector<uint8_t> bins_over(const std::vector<vertex> &placed, const float clear[4]) {
  std::vector<uint8_t> want = expect(placed.data(), 4, true);
  for (uint32_t i = 0; i < W * H; i++) {
    bool covered = false;
    for (uint32_t k = 0; k < 4; k++) covered |= covers(&placed[3 * k], i % W, i / W);
    if (!covered)
      for (int k = 0; k < 4; k++) want[4 * i + k] = unorm8(clear[k]);
  }
  return want;
}

int run_bins(vk &v, target &t, VkPipeline flat) {
  std::vector<vertex> placed;
  scene_data d;
  std::vector<uint8_t> got;
  if (fill_bins_scene(v, placed, d) || render(v, flat, t, d, draw_each, got)) return 1;
  return compare("bins", got, expect(placed.data(), 4, true), 0);
}

// The bins scene in one rendering suspended after its first two draws and
// after its third and resumed for the next (`two_buffers`: the resumed
// parts in a second command buffer of the same submission): the same image
// as in one rendering, tiled the same way.
int run_suspended(vk &v, target &t, VkPipeline flat, bool two_buffers) {
  DFN(vkCreateCommandPool);
  DFN(vkAllocateCommandBuffers);
  DFN(vkBeginCommandBuffer);
  DFN(vkEndCommandBuffer);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdDraw);
  DFN(vkQueueSubmit);
  DFN(vkQueueWaitIdle);
  std::vector<vertex> placed;
  scene_data d;
  if (fill_bins_scene(v, placed, d)) return 1;
  VkCommandPool pool;
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(vkCreateCommandPool(v.dev, &pi, nullptr, &pool) == VK_SUCCESS);
  OWN(vkDestroyCommandPool, pool);
  VkCommandBuffer cmds[2];
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
  CHECK(vkAllocateCommandBuffers(v.dev, &ai, cmds) == VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  VkCommandBuffer cmd = cmds[0];
  CHECK(vkBeginCommandBuffer(cmd, &bi) == VK_SUCCESS);
  color_barrier(v, cmd, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = t.view;
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {t.w, t.h}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  const VkRenderingFlags flags[3] = {VK_RENDERING_SUSPENDING_BIT,
                                     VK_RENDERING_RESUMING_BIT | VK_RENDERING_SUSPENDING_BIT,
                                     VK_RENDERING_RESUMING_BIT};
  const uint32_t first[3] = {0, 2, 3}, count[3] = {2, 1, 1};
  for (uint32_t part = 0; part < 3; part++) {
    if (part == 1 && two_buffers) {
      CHECK(vkEndCommandBuffer(cmd) == VK_SUCCESS);
      cmd = cmds[1];
      CHECK(vkBeginCommandBuffer(cmd, &bi) == VK_SUCCESS);
    }
    ri.flags = flags[part];
    vkCmdBeginRendering(cmd, &ri);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, flat);
    const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
    const VkDeviceSize offs[2] = {0, 0};
    vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
    for (uint32_t k = first[part]; k < first[part] + count[part]; k++) vkCmdDraw(cmd, 3, 1, 3 * k, 0);
    vkCmdEndRendering(cmd);
  }
  color_barrier(v, cmd, t.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  copy_out(v, cmd, t.image, t.w, t.h, t.readback.handle);
  CHECK(vkEndCommandBuffer(cmd) == VK_SUCCESS);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = two_buffers ? 2 : 1;
  si.pCommandBuffers = cmds;
  CHECK(vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
  CHECK(vkQueueWaitIdle(v.queue) == VK_SUCCESS);
  const std::vector<uint8_t> got((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(t.w) * t.h * 4);
  return compare(two_buffers ? "rendering suspended into another command buffer" : "suspended rendering", got,
                 expect(placed.data(), 4, true), 0);
}

// The coverage scene in both halves of a target of 64 rows under a density
// map of one column and two rows of 32 pixels: density 1 above, 127/255
// below (fragments of 2x2 pixels). A bin takes the fragment size at its
// centre. With bins of 32 rows (`bins` 2) the top bin is exactly the scene;
// the bottom one is drawn scaled, a pixel of the scaled bin for each 2x2
// block, and stored scaled up: every block holds the colour the scene has
// at the block's centre, which is the scene of half the size (the vertices
// halved) with each pixel repeated 2x2. One bin (`bins` 1) lies in the
// bottom texel with its centre, so that all of it is scaled; in direct
// rendering (`bins` 0) the map changes nothing.
// `coords`: a plane over the target writes its fragment coordinates
// instead, which in a fragment of 2x2 pixels are those of its centre.
// `wide`: the bottom texel's green is 1, for fragments of 2x1 pixels.
// `offset`: the rendering ends with the map's offset (-8, 24). Where the
// device has per-view viewports the bins of 32 rows move by the offset on
// the grid of one more column and row (rows start at -8, 24 and 56), each
// taking the fragment size at its unmoved centre less the offset rounded up
// to whole tiles (0, 32), which is the map's texel under the moved bin:
// rows from 56 on are scaled. Without them (the viewports are shared) the
// bins stay and take the size at their centre less the offset itself, -8
// and 24, both in the dense texel: nothing is scaled.
// `views` 2: multiview into two layers, the map's second layer the first
// upside down (view 1 scaled above row 32 and not at all in one bin). Where the device has no per-view viewports a bin
// takes the smallest fragment size of its views, which here is 1x1 in every
// bin.
struct density_scene {
  int bins = 0;
  bool coords = false, wide = false, offset = false;
  uint32_t views = 1;
  bool layered = false; // the views are layers, each with its own map layer
  // Texels in a row of the map, and those of the coarse row that are coarse
  // (the others dense).
  uint32_t map_w = 1, coarse_x0 = 0, coarse_x1 = 1;
};

void draw_two_layers(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  vkCmdDraw(cmd, 3 * g_count, 2, 0, 0);
}

// The density map of `sc` for the rendering of `t`: a linear image the host
// writes, its views' layers each of a dense and a coarse texel.
int make_density_map(vk &v, target &t, const density_scene &sc) {
  DFN(vkCreateImage);
  DFN(vkGetImageMemoryRequirements);
  DFN(vkGetImageSubresourceLayout);
  DFN(vkAllocateMemory);
  DFN(vkBindImageMemory);
  DFN(vkMapMemory);
  DFN(vkCreateImageView);
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.flags = sc.offset ? VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT : 0;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8_UNORM;
  ii.extent = {sc.map_w, 2, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = sc.views;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_LINEAR;
  ii.usage = VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT;
  ii.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
  CHECK(vkCreateImage(v.dev, &ii, nullptr, &t.density) == VK_SUCCESS);
  VkMemoryRequirements mr;
  vkGetImageMemoryRequirements(v.dev, t.density, &mr);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex =
      find_type(v, mr.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  CHECK(ai.memoryTypeIndex != ~0u);
  VkDeviceMemory mem;
  CHECK(vkAllocateMemory(v.dev, &ai, nullptr, &mem) == VK_SUCCESS);
  OWN(vkFreeMemory, mem);
  OWN(vkDestroyImage, t.density);
  CHECK(vkBindImageMemory(v.dev, t.density, mem, 0) == VK_SUCCESS);
  void *map;
  CHECK(vkMapMemory(v.dev, mem, 0, VK_WHOLE_SIZE, 0, &map) == VK_SUCCESS);
  for (uint32_t l = 0; l < sc.views; l++) {
    const VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, l};
    VkSubresourceLayout sl;
    vkGetImageSubresourceLayout(v.dev, t.density, &sub, &sl);
    uint8_t *texels = (uint8_t *)map + sl.offset;
    uint8_t *dense = texels + (l ? sl.rowPitch : 0), *coarse = texels + (l ? 0 : sl.rowPitch);
    for (uint32_t x = 0; x < sc.map_w; x++) {
      dense[2 * x] = dense[2 * x + 1] = 255;
      const bool c = x >= sc.coarse_x0 && x < sc.coarse_x1;
      coarse[2 * x] = c ? 127 : 255;
      coarse[2 * x + 1] = c && !sc.wide ? 127 : 255;
    }
  }
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = t.density;
  vi.viewType = sc.views > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  vi.format = ii.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, sc.views};
  CHECK(vkCreateImageView(v.dev, &vi, nullptr, &t.density_view) == VK_SUCCESS);
  OWN(vkDestroyImageView, t.density_view);
  return 0;
}

int run_density_map(vk &v, target &t, VkPipelineLayout layout, const density_scene &sc) {
  const uint32_t fw = 2, fh = sc.wide ? 1 : 2;
  const int bins = sc.bins;
  if (make_density_map(v, t, sc)) return 1;
  if (sc.offset) {
    t.density_offset = true;
    t.density_offsets[0] = t.density_offsets[1] = {-8, 24};
  }
  if (sc.views > 1 && !sc.layered) t.view_mask = (1u << sc.views) - 1;
  t.per_layer_density = sc.layered;

  std::vector<vertex> placed(coverage_tris, coverage_tris + 12), data;
  for (uint32_t k = 0; k < 12; k++) {
    placed.push_back(coverage_tris[k]);
    placed.back().y += 32;
  }
  for (vertex x : placed) {
    x.y /= 2;
    data.push_back(x);
  }
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  if (sc.coords) pd = {draw_fragcoord_frag, sizeof draw_fragcoord_frag};
  pd.density_map = true;
  pd.view_mask = t.view_mask;
  if (sc.layered) pd.vs = draw_layer_vert, pd.vs_size = sizeof draw_layer_vert, pd.density_layers = sc.views;
  VkPipeline p;
  scene_data d;
  std::vector<uint8_t> got;
  // The plane: two triangles over the whole target (the viewport doubles
  // the heights).
  const vertex plane[6] = {{0, 0, 0, 0, 0, 1},  {32, 0, 0, 0, 0, 1},  {0, 32, 0, 0, 0, 1},
                           {32, 0, 0, 0, 0, 1}, {32, 32, 0, 0, 0, 1}, {0, 32, 0, 0, 0, 1}};
  if (make_pipeline(v, pd, layout, p) || fill_scene(v, sc.coords ? plane : data.data(), sc.coords ? 2 : 8, d) ||
      render(v, p, t, d, sc.layered ? draw_two_layers : draw_plain, got))
    return 1;
  // Whether row y of view `view` lies in a scaled bin.
  const uint32_t seam = !sc.offset ? 32 : g_per_view_viewports ? 56 : H;
  auto scaled = [&](uint32_t view, uint32_t y) {
    if (sc.views > 1 && !sc.layered && !g_per_view_viewports) return false;
    if (view == 0) return bins == 1 || (bins == 2 && y >= seam);
    return bins == 2 && y < seam;
  };
  std::vector<uint8_t> want;
  if (sc.coords) {
    for (uint32_t view = 0; view < sc.views; view++)
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
          const bool s = scaled(view, y);
          const float cx = s ? x / fw * fw + fw / 2.0f : x + 0.5f, cy = s ? y / fh * fh + fh / 2.0f : y + 0.5f;
          const uint8_t px[4] = {unorm8(cx / 32), unorm8(cy / 64), 0, 255};
          want.insert(want.end(), px, px + 4);
        }
  } else {
    const std::vector<uint8_t> full = expect(placed.data(), 8, true);
    // The scene at the scaled size, each of its pixels a block of a fragment.
    std::vector<vertex> half(placed);
    for (vertex &x : half) x.x /= float(fw), x.y /= float(fh);
    const std::vector<uint8_t> small = expect(half.data(), 8, true);
    for (uint32_t view = 0; view < sc.views; view++)
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
          const uint8_t *px = scaled(view, y) ? &small[4 * (y / fh * W + x / fw)] : &full[4 * (y * W + x)];
          want.insert(want.end(), px, px + 4);
        }
  }
  static const char *const names[] = {"density map in direct rendering", "density map, one bin scaled",
                                      "density map, the bins scaled"};
  int bad = 0;
  for (uint32_t view = 0; view < sc.views; view++) {
    const std::string what = std::string(sc.coords ? "fragment coordinates, " : "") + names[bins] +
                             (sc.offset ? ", offset" : "") + (sc.views > 1 ? (sc.layered ? ", layer " : ", view ") + std::to_string(view) : "");
    const size_t n = size_t(W) * H * 4;
    const std::vector<uint8_t> g(got.begin() + view * n, got.begin() + (view + 1) * n),
        w(want.begin() + view * n, want.begin() + (view + 1) * n);
    bad |= compare(what.c_str(), g, w, sc.coords ? 1 : 0);
  }
  return bad;
}

// A pipeline layout of one set of one descriptor of `type` for the
// fragment stage (with the immutable `sampler` if given), and that set,
// from a pool of its own, written with `image`.
int single_descriptor(vk &v, VkDescriptorType type, const VkSampler *sampler, const VkDescriptorImageInfo &image,
                      VkPipelineLayout &layout, VkDescriptorSet &set) {
  DFN(vkCreateDescriptorSetLayout);
  DFN(vkCreatePipelineLayout);
  DFN(vkCreateDescriptorPool);
  DFN(vkAllocateDescriptorSets);
  DFN(vkUpdateDescriptorSets);
  const VkDescriptorSetLayoutBinding bind = {0, type, 1, VK_SHADER_STAGE_FRAGMENT_BIT, sampler};
  VkDescriptorSetLayoutCreateInfo dli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 1, &bind};
  VkDescriptorSetLayout dsl;
  CHECK(vkCreateDescriptorSetLayout(v.dev, &dli, nullptr, &dsl) == VK_SUCCESS);
  OWN(vkDestroyDescriptorSetLayout, dsl);
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &dsl};
  CHECK(vkCreatePipelineLayout(v.dev, &pli, nullptr, &layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, layout);
  const VkDescriptorPoolSize ps = {type, 1};
  VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 1, &ps};
  VkDescriptorPool pool;
  CHECK(vkCreateDescriptorPool(v.dev, &dpi, nullptr, &pool) == VK_SUCCESS);
  OWN(vkDestroyDescriptorPool, pool);
  VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &dsl};
  CHECK(vkAllocateDescriptorSets(v.dev, &dai, &set) == VK_SUCCESS);
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = set, w.descriptorCount = 1, w.descriptorType = type, w.pImageInfo = &image;
  vkUpdateDescriptorSets(v.dev, 1, &w, 0, nullptr);
  return 0;
}

// The coverage scene of the density-map scenes rendered into an image
// created subsampled, which keeps every bin as it was rendered, then that
// image sampled bilinearly (a subsampled sampler) into a target of its size
// a quarter pixel right of and below each pixel centre. With bins of 32 rows
// (`bins` 2) the top bin is stored where it lies and the bottom one, scaled
// 2x2, at the storage place its density gives it: at the framebuffer's
// right and bottom edge, 16x16 pixels at (16, 48). The per-layer record
// maps texture coordinates into each bin's place, and aprons 2 pixels
// thick copy each bin's first pixels beyond the edge of its neighbour (the
// scaled bin's first row, each pixel twice, below the top bin; the top
// bin's last 4 rows, every other pixel of every other row, above the scaled
// bin), so that filtering across the bins' edge reads what lies beyond it.
// One bin (`bins` 1) is all scaled and stored at (16, 32); in direct
// rendering (`bins` 0) the image is the scene as it stands.
// `columns` 2 or 3: the image is 192 or 288 pixels wide, its bins 96x32,
// the scene stretched across it with a band over each column edge of the
// bottom row, and only the bottom row's second bin scaled. With two
// columns that bin lies at the right and bottom edges, at (144, 48), and
// the aprons also run down its left edge: into the bin left of it that
// bin's first column twice, into it the left one's last 4 columns every
// other one, and 2x2 ones at the corner with the bin above on the left.
// With three the scaled bin would start where its left neighbour ends,
// too near for the filter, so the driver moves it right by the tile
// alignment where it then still lies inside its unscaled area: on the 630
// by 32 pixels to (128, 48), with aprons on both sides; on the 740 and 830
// the 96 pixels would leave it, so the bin is stored unscaled, its 2x2
// blocks where they lie, and no bin needs an apron.
// A target 36 rows high (H) has a bottom bin of 4 rows, whose scaled 16x2
// pixels would lie 2 rows below the top bin: it cannot move down by the
// tile-height alignment (16 or 32 rows) inside its area, so it is stored
// unscaled, its 2x2 blocks where they lie (one bin, `bins` 1, is not
// offered).
// The reference builds the storage the same way, samples it through the
// same record and compares every pixel whose filter reads only stored
// texels.
int run_subsampled(vk &v, target &t0, int bins, uint32_t columns) {
  DFN(vkCreateSampler);
  DFN(vkCreateCommandPool);
  DFN(vkAllocateCommandBuffers);
  DFN(vkBeginCommandBuffer);
  DFN(vkEndCommandBuffer);
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdDraw);
  DFN(vkCmdCopyImageToBuffer);
  DFN(vkQueueSubmit);
  DFN(vkQueueWaitIdle);
  const uint32_t tw = columns == 1 ? W : 96 * columns;
  target wide;
  if (columns > 1 && make_target(v, tw, H, wide)) return 1;
  target &t = columns == 1 ? t0 : wide;
  density_scene ds;
  // Texels of 32 pixels; those of the second bin of the bottom row coarse.
  if (columns > 1) ds.map_w = 3 * columns, ds.coarse_x0 = 3, ds.coarse_x1 = 6;
  if (make_density_map(v, t, ds)) return 1;
  VkImage img;
  VkImageView iv;
  CHECK(make_image(v, tw, H, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                   img, iv, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT) == 0);
  VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sci.flags = VK_SAMPLER_CREATE_SUBSAMPLED_BIT_EXT;
  sci.magFilter = sci.minFilter = VK_FILTER_LINEAR;
  sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSampler sampler;
  CHECK(vkCreateSampler(v.dev, &sci, nullptr, &sampler) == VK_SUCCESS);
  OWN(vkDestroySampler, sampler);
  VkPipelineLayout layout;
  VkDescriptorSet set;
  if (single_descriptor(v, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &sampler,
                        {VK_NULL_HANDLE, iv, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}, layout, set))
    return 1;

  pipeline_desc pd0 = {draw_flat_frag, sizeof draw_flat_frag};
  pd0.density_map = true;
  pipeline_desc pd1 = {draw_subsampled_frag, sizeof draw_subsampled_frag};
  if (columns > 1) pd0.width = pd1.width = tw;
  VkPipeline draw_img, sample_img;
  if (make_pipeline(v, pd0, layout, draw_img) || make_pipeline(v, pd1, layout, sample_img)) return 1;
  // The vertices: x in the units of a 32-pixel-wide target, y in pixels.
  std::vector<vertex> placed(coverage_tris, coverage_tris + 12), data;
  for (uint32_t k = 0; k < 12; k++) {
    placed.push_back(coverage_tris[k]);
    placed.back().y += 32;
  }
  // A band over the bins' edge, split along a diagonal, that the aprons
  // carry across it.
  const vertex band[6] = {{0, 26, 1, 0, 1, 1},  {32, 26, 1, 0, 1, 1},  {0, 38.5f, 1, 0, 1, 1},
                          {32, 26, 0, 1, 1, 1}, {32, 38.5f, 0, 1, 1, 1}, {0, 38.5f, 0, 1, 1, 1}};
  placed.insert(placed.end(), band, band + 6);
  // Wider: bands as well over the bottom row's column edges, 96 and 192
  // pixels.
  for (uint32_t c = 1; c < columns; c++) {
    const float x0 = columns == 2 ? 14 : 10.0f * c - 1, x1 = x0 + 4;
    const vertex down[6] = {{x0, 30, 1, 0.5f, 0, 1}, {x1, 30, 1, 0.5f, 0, 1}, {x0, 64, 1, 0.5f, 0, 1},
                            {x1, 30, 0, 0.5f, 1, 1}, {x1, 64, 0, 0.5f, 1, 1}, {x0, 64, 0, 0.5f, 1, 1}};
    placed.insert(placed.end(), down, down + 6);
  }
  const uint32_t tris = uint32_t(placed.size() / 3);
  for (vertex x : placed) {
    x.y /= 2;
    data.push_back(x);
  }
  const vertex plane[6] = {{0, 0, 0, 0, 0, 1},  {32, 0, 0, 0, 0, 1},  {0, 32, 0, 0, 0, 1},
                           {32, 0, 0, 0, 0, 1}, {32, 32, 0, 0, 0, 1}, {0, 32, 0, 0, 0, 1}};
  data.insert(data.end(), plane, plane + 6);
  scene_data d;
  if (fill_scene(v, data.data(), tris + 2, d)) return 1;
  // In pixels, through the viewport's transform of the vertex shader's
  // clip coordinates.
  if (columns > 1)
    for (vertex &x : placed) x.x = float(tw / 2) + float(tw / 2) * (x.x / 16.0f - 1.0f);
  if (H != 64)
    for (vertex &x : placed) x.y = float(H / 2) + float(H / 2) * (x.y / 32.0f - 1.0f);

  VkCommandPool cpool;
  VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(vkCreateCommandPool(v.dev, &cpi, nullptr, &cpool) == VK_SUCCESS);
  OWN(vkDestroyCommandPool, cpool);
  VkCommandBuffer cmd;
  VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cpool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  CHECK(vkAllocateCommandBuffers(v.dev, &cai, &cmd) == VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  CHECK(vkBeginCommandBuffer(cmd, &bi) == VK_SUCCESS);
  VkImageMemoryBarrier b[3] = {};
  for (VkImageMemoryBarrier &x : b) {
    x.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    x.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    x.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    x.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    x.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  }
  b[0].image = img, b[1].image = t.image;
  b[2].image = t.density;
  b[2].dstAccessMask = VK_ACCESS_FRAGMENT_DENSITY_MAP_READ_BIT_EXT;
  b[2].oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
  b[2].newLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_DENSITY_PROCESS_BIT_EXT,
                       0, 0, nullptr, 0, nullptr, 3, b);
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = iv;
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingFragmentDensityMapAttachmentInfoEXT fdm = {
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT, nullptr, t.density_view,
      VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO, &fdm};
  ri.renderArea = {{0, 0}, {tw, H}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  vkCmdBeginRendering(cmd, &ri);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, draw_img);
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdDraw(cmd, 3 * tris, 1, 0, 0);
  vkCmdEndRendering(cmd);
  b[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b[0].dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  b[0].oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b[0].newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b[0]);
  ca.imageView = t.view;
  ri.pNext = nullptr;
  vkCmdBeginRendering(cmd, &ri);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sample_img);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdDraw(cmd, 6, 1, 3 * tris, 0);
  vkCmdEndRendering(cmd);
  b[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b[1].oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b[1].newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b[1]);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {tw, H, 1};
  vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback.handle, 1, &region);
  CHECK(vkEndCommandBuffer(cmd) == VK_SUCCESS);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  CHECK(vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
  CHECK(vkQueueWaitIdle(v.queue) == VK_SUCCESS);
  std::vector<uint8_t> got((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(tw) * H * 4);

  // The storage: what the stores and aprons leave, and where they wrote.
  const std::vector<uint8_t> full = expect(placed.data(), tris, true, 0, tw);
  std::vector<vertex> half(placed);
  for (vertex &x : half) x.x /= 2, x.y /= 2;
  const std::vector<uint8_t> small = expect(half.data(), tris, true, 0, tw);
  std::vector<uint8_t> store(tw * H * 4, 0);
  // 1 where a bin is stored, 2 where an apron is, 3 where an apron down a
  // bin's side is.
  std::vector<uint8_t> known(tw * H, 0);
  auto put = [&](uint32_t x, uint32_t y, const uint8_t *px, uint8_t kind) {
    memcpy(&store[4 * (y * tw + x)], px, 4);
    known[y * tw + x] = kind;
  };
  // A bin of the framebuffer at (fx, fy) rendered with fragments of f x f
  // pixels, stored at (x, y), w x h: scaled when `kept`, else each
  // fragment a block of f x f pixels.
  struct stored_bin {
    uint32_t fx, fy, x, y, w, h, f;
    bool kept;
  };
  // An apron: every pixel of the destination takes the source's texel
  // nearest to where it maps.
  struct apron_rect {
    int32_t dx, dy;
    uint32_t dw, dh;
    float sx0, sy0, sx1, sy1;
    bool side; // down a bin's side, not along its top or bottom
  };
  std::vector<stored_bin> stored;
  std::vector<apron_rect> aprons;
  if (bins == 0) {
    stored = {{0, 0, 0, 0, tw, H, 1, true}};
  } else if (columns == 1 && bins == 1) {
    stored = {{0, 0, 16, 32, 16, 32, 2, true}};
  } else if (columns == 1 && H != 64) {
    stored = {{0, 0, 0, 0, W, 32, 1, true}, {0, 32, 0, 32, W, H - 32, 2, false}};
  } else if (columns == 1) {
    stored = {{0, 0, 0, 0, W, 32, 1, true}, {0, 32, 16, 48, 16, 16, 2, true}};
    aprons = {{0, 32, 32, 2, 16, 48, 32, 49, false}, {16, 46, 16, 2, 0, 28, 32, 32, false}};
  } else if (columns == 2) {
    stored = {{0, 0, 0, 0, 96, 32, 1, true},
              {96, 0, 96, 0, 96, 32, 1, true},
              {0, 32, 0, 32, 96, 32, 1, true},
              {96, 32, 144, 48, 48, 16, 2, true}};
    aprons = {{96, 32, 2, 2, 144, 48, 145, 49, false},  {142, 46, 2, 2, 92, 28, 96, 32, false},
              {96, 32, 96, 2, 144, 48, 192, 49, false}, {144, 46, 48, 2, 96, 28, 192, 32, false},
              {96, 32, 2, 32, 144, 48, 145, 64, true},  {142, 48, 2, 16, 92, 32, 96, 64, true}};
  } else if (g_tile_align_w == 32) {
    stored = {{0, 0, 0, 0, 96, 32, 1, true},   {96, 0, 96, 0, 96, 32, 1, true},
              {192, 0, 192, 0, 96, 32, 1, true}, {0, 32, 0, 32, 96, 32, 1, true},
              {96, 32, 128, 48, 48, 16, 2, true}, {192, 32, 192, 32, 96, 32, 1, true}};
    aprons = {{96, 32, 2, 2, 128, 48, 129, 49, false},  {126, 46, 2, 2, 92, 28, 96, 32, false},
              {96, 32, 96, 2, 128, 48, 176, 49, false}, {128, 46, 48, 2, 96, 28, 192, 32, false},
              {96, 32, 2, 32, 128, 48, 129, 64, true},  {126, 48, 2, 16, 92, 32, 96, 64, true},
              {176, 46, 2, 2, 192, 28, 196, 32, false}, {190, 32, 2, 2, 175, 48, 176, 49, false},
              {176, 48, 2, 16, 192, 32, 196, 64, true}, {190, 32, 2, 32, 175, 48, 176, 64, true}};
  } else {
    stored = {{0, 0, 0, 0, 96, 32, 1, true},    {96, 0, 96, 0, 96, 32, 1, true},
              {192, 0, 192, 0, 96, 32, 1, true},  {0, 32, 0, 32, 96, 32, 1, true},
              {96, 32, 96, 32, 96, 32, 2, false}, {192, 32, 192, 32, 96, 32, 1, true}};
  }
  // The record: per bin of the grid, the scale and offset of the
  // normalized coordinates into the storage.
  struct entry {
    float scale, ox, oy;
  };
  const uint32_t grid_w = columns, grid_h = bins == 2 ? 2 : 1;
  std::vector<entry> entries(grid_w * grid_h, entry{1, 0, 0});
  for (const stored_bin &s : stored) {
    for (uint32_t l = 0; l < s.h; l++)
      for (uint32_t k = 0; k < s.w; k++) {
        const uint8_t *px = s.f == 1 ? &full[4 * ((s.fy + l) * tw + s.fx + k)]
                            : s.kept ? &small[4 * ((s.fy / s.f + l) * tw + s.fx / s.f + k)]
                                     : &small[4 * ((s.fy + l) / s.f * tw + (s.fx + k) / s.f)];
        put(s.x + k, s.y + l, px, 1);
      }
    const uint32_t f = s.kept ? s.f : 1;
    entries[(bins == 2 ? s.fy / 32 : 0) * grid_w + s.fx / 96] = {1.0f / float(f), float(s.x - s.fx / f) / float(tw),
                                                                 float(s.y - s.fy / f) / float(H)};
  }
  for (const apron_rect &a : aprons)
    for (uint32_t j = 0; j < a.dh; j++)
      for (uint32_t i = 0; i < a.dw; i++) {
        const uint32_t sx = uint32_t(a.sx0 + (i + 0.5f) * (a.sx1 - a.sx0) / float(a.dw));
        const uint32_t sy = uint32_t(a.sy0 + (j + 0.5f) * (a.sy1 - a.sy0) / float(a.dh));
        CHECK(known[sy * tw + sx] == 1);
        uint8_t px[4];
        memcpy(px, &store[4 * (sy * tw + sx)], 4);
        put(uint32_t(a.dx) + i, uint32_t(a.dy) + j, px, a.side ? 3 : 2);
      }
  std::vector<uint8_t> want(tw * H * 4, 0);
  uint32_t checked = 0, across = 0, beside = 0;
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < tw; x++) {
      const float u = (x + 0.75f) / float(tw), vv = (y + 0.75f) / float(H);
      const uint32_t col = std::min(uint32_t(u * float(tw) / 96.0f), grid_w - 1);
      const entry &e = entries[(grid_h == 2 && vv * 2 >= 1 ? grid_w : 0) + (grid_w > 1 ? col : 0)];
      const float sx = (u * e.scale + e.ox) * float(tw) - 0.5f, sy = (vv * e.scale + e.oy) * float(H) - 0.5f;
      const int32_t x0 = int32_t(std::floor(sx)), y0 = int32_t(std::floor(sy));
      const float wx = sx - float(x0), wy = sy - float(y0);
      float c[4] = {};
      bool ok = true;
      uint8_t read = 0;
      for (int32_t j = 0; j < 2; j++)
        for (int32_t i = 0; i < 2; i++) {
          const float wt = (i ? wx : 1 - wx) * (j ? wy : 1 - wy);
          if (wt == 0) continue;
          const uint32_t tx = uint32_t(std::clamp(x0 + i, 0, int32_t(tw) - 1));
          const uint32_t ty = uint32_t(std::clamp(y0 + j, 0, int32_t(H) - 1));
          const uint8_t kind = known[ty * tw + tx];
          ok = ok && kind;
          read = std::max(read, kind);
          for (int k = 0; k < 4; k++) c[k] += wt * store[4 * (ty * tw + tx) + k] / 255.0f;
        }
      uint8_t *px = &want[4 * (y * tw + x)];
      if (!ok) {
        memset(&got[4 * (y * tw + x)], 0, 4);
        continue;
      }
      checked++;
      across += read >= 2;
      beside += read == 3;
      for (int k = 0; k < 4; k++) px[k] = unorm8(c[k]);
    }
  // The reference reads all but the texels no bin covers, and the aprons
  // across the bins' edges, those down the scaled bin's sides among them.
  CHECK(checked >= tw * H * 3 / 4);
  CHECK(aprons.empty() || across >= W);
  CHECK(columns == 1 || aprons.empty() || beside >= 16);
  static const char *const names[] = {"subsampled image in direct rendering", "subsampled image, one bin scaled",
                                      "subsampled image, the bottom bin scaled"};
  static const char *const widths[] = {"", "", ", two columns", ", three columns"};
  const std::string what = std::string(names[bins]) + widths[columns] + (H != 64 ? ", 36 rows" : "");
  return compare_rgba8(what.c_str(), got, want, tw, H, 2);
}

// Three subpasses linked by input attachments in a target of 64 rows, so
// that bins of 32 rows split it: the first draws the bins scene into A (with
// a depth test); the second reads A at each pixel into B = (A.g, A.b, A.r,
// 1 - A.a); the third reads A and B into the target, (B.r, A.g, B.g, A.a).
// A and B are never stored, so in tiled rendering they live in tile memory
// only and every read of them is one of tile memory at the bin's place.
int run_input_attachments(vk &v, target &t) {
  DFN(vkCreateRenderPass2);
  DFN(vkCreateFramebuffer);
  DFN(vkCreateDescriptorSetLayout);
  DFN(vkCreatePipelineLayout);
  DFN(vkCreateDescriptorPool);
  DFN(vkAllocateDescriptorSets);
  DFN(vkUpdateDescriptorSets);
  DFN(vkCmdBeginRenderPass2);
  DFN(vkCmdNextSubpass2);
  DFN(vkCmdEndRenderPass2);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdDraw);
  const VkImageUsageFlags input = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  VkImage a, b, depth;
  VkImageView views[4];
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT, input, a, views[0]) == 0);
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT, input, b, views[1]) == 0);
  views[2] = t.view;
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depth, views[3],
                   VK_FORMAT_D32_SFLOAT) == 0);

  const VkAttachmentLoadOp clear = VK_ATTACHMENT_LOAD_OP_CLEAR;
  const VkAttachmentStoreOp drop = VK_ATTACHMENT_STORE_OP_DONT_CARE, store = VK_ATTACHMENT_STORE_OP_STORE;
  const VkImageLayout color = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      ds = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, undef = VK_IMAGE_LAYOUT_UNDEFINED;
  auto desc = [&](VkFormat f, VkAttachmentStoreOp st, VkImageLayout final_layout) {
    return VkAttachmentDescription2{VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, nullptr, 0, f, VK_SAMPLE_COUNT_1_BIT,
                                    clear, st, VK_ATTACHMENT_LOAD_OP_DONT_CARE, drop, undef, final_layout};
  };
  const VkAttachmentDescription2 atts[4] = {desc(VK_FORMAT_R8G8B8A8_UNORM, drop, read),
                                            desc(VK_FORMAT_R8G8B8A8_UNORM, drop, read),
                                            desc(VK_FORMAT_R8G8B8A8_UNORM, store, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL),
                                            desc(VK_FORMAT_D32_SFLOAT, drop, ds)};
  auto ref = [](uint32_t i, VkImageLayout l, VkImageAspectFlags aspect) {
    return VkAttachmentReference2{VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, i, l, aspect};
  };
  const VkImageAspectFlags c = VK_IMAGE_ASPECT_COLOR_BIT;
  const VkAttachmentReference2 out_a = ref(0, color, c), out_b = ref(1, color, c), out_c = ref(2, color, c),
                               zref = ref(3, ds, VK_IMAGE_ASPECT_DEPTH_BIT);
  const VkAttachmentReference2 in_a[1] = {ref(0, read, c)}, in_ab[2] = {ref(0, read, c), ref(1, read, c)};
  VkSubpassDescription2 subs[3] = {};
  for (VkSubpassDescription2 &sd : subs) {
    sd.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
    sd.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sd.colorAttachmentCount = 1;
  }
  subs[0].pColorAttachments = &out_a;
  subs[0].pDepthStencilAttachment = &zref;
  subs[1].pColorAttachments = &out_b;
  subs[1].inputAttachmentCount = 1;
  subs[1].pInputAttachments = in_a;
  subs[2].pColorAttachments = &out_c;
  subs[2].inputAttachmentCount = 2;
  subs[2].pInputAttachments = in_ab;
  VkSubpassDependency2 deps[3] = {};
  const uint32_t pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
  for (uint32_t i = 0; i < 3; i++) {
    deps[i] = {VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
    deps[i].srcSubpass = pairs[i][0], deps[i].dstSubpass = pairs[i][1];
    deps[i].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[i].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    deps[i].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[i].dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
    deps[i].dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  }
  VkRenderPassCreateInfo2 rci = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
  rci.attachmentCount = 4, rci.pAttachments = atts;
  rci.subpassCount = 3, rci.pSubpasses = subs;
  rci.dependencyCount = 3, rci.pDependencies = deps;
  VkRenderPass rp;
  CHECK(vkCreateRenderPass2(v.dev, &rci, nullptr, &rp) == VK_SUCCESS);
  OWN(vkDestroyRenderPass, rp);
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, rp, 4, views, W, H, 1};
  VkFramebuffer fb;
  CHECK(vkCreateFramebuffer(v.dev, &fi, nullptr, &fb) == VK_SUCCESS);
  OWN(vkDestroyFramebuffer, fb);

  const VkDescriptorSetLayoutBinding binds[2] = {
      {0, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo dli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, 2, binds};
  VkDescriptorSetLayout dsl;
  CHECK(vkCreateDescriptorSetLayout(v.dev, &dli, nullptr, &dsl) == VK_SUCCESS);
  OWN(vkDestroyDescriptorSetLayout, dsl);
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &dsl};
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(v.dev, &pli, nullptr, &layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, layout);
  const VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 4};
  VkDescriptorPoolCreateInfo dpi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 2, 1, &ps};
  VkDescriptorPool pool;
  CHECK(vkCreateDescriptorPool(v.dev, &dpi, nullptr, &pool) == VK_SUCCESS);
  OWN(vkDestroyDescriptorPool, pool);
  const VkDescriptorSetLayout two[2] = {dsl, dsl};
  VkDescriptorSetAllocateInfo dai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 2, two};
  VkDescriptorSet sets[2];
  CHECK(vkAllocateDescriptorSets(v.dev, &dai, sets) == VK_SUCCESS);
  // The second subpass reads A (its binding 1, unread, names A too); the
  // third A and B.
  const VkDescriptorImageInfo ia = {VK_NULL_HANDLE, views[0], read}, ib = {VK_NULL_HANDLE, views[1], read};
  VkWriteDescriptorSet w[4] = {};
  const VkDescriptorImageInfo *what[4] = {&ia, &ia, &ia, &ib};
  for (uint32_t i = 0; i < 4; i++) {
    w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[i].dstSet = sets[i / 2], w[i].dstBinding = i % 2, w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, w[i].pImageInfo = what[i];
  }
  vkUpdateDescriptorSets(v.dev, 4, w, 0, nullptr);

  VkPipeline p[3];
  pipeline_desc pd0 = {draw_flat_frag, sizeof draw_flat_frag};
  pd0.depth_test = true, pd0.render_pass = rp, pd0.subpass = 0;
  pipeline_desc pd1 = {draw_input1_frag, sizeof draw_input1_frag};
  pd1.render_pass = rp, pd1.subpass = 1;
  pipeline_desc pd2 = {draw_input2_frag, sizeof draw_input2_frag};
  pd2.render_pass = rp, pd2.subpass = 2;
  if (make_pipeline(v, pd0, layout, p[0]) || make_pipeline(v, pd1, layout, p[1]) ||
      make_pipeline(v, pd2, layout, p[2]))
    return 1;

  std::vector<vertex> placed;
  scene_data d;
  if (fill_bins_scene(v, placed, d, true)) return 1;

  VkCommandPool cpool;
  VkCommandBuffer cmd;
  if (open_commands(v, cpool, cmd)) return 1;
  VkClearValue clears[4] = {};
  const float ca[4] = {0.2f, 0.4f, 0.6f, 0.8f}, cb[4] = {1, 0, 1, 0}, cc[4] = {0, 1, 0, 1};
  memcpy(clears[0].color.float32, ca, sizeof ca);
  memcpy(clears[1].color.float32, cb, sizeof cb);
  memcpy(clears[2].color.float32, cc, sizeof cc);
  clears[3].depthStencil = {1, 0};
  VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, fb, {{0, 0}, {W, H}}, 4, clears};
  const VkSubpassBeginInfo sb = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
  const VkSubpassEndInfo se = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
  vkCmdBeginRenderPass2(cmd, &rb, &sb);
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p[0]);
  for (uint32_t k = 0; k < 4; k++) vkCmdDraw(cmd, 3, 1, 3 * k, 0);
  for (uint32_t i = 1; i < 3; i++) {
    vkCmdNextSubpass2(cmd, &sb, &se);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p[i]);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &sets[i - 1], 0, nullptr);
    vkCmdDraw(cmd, 3, 1, 12, 0);
  }
  vkCmdEndRenderPass2(cmd, &se);
  copy_out(v, cmd, t.image, W, H, t.readback.handle);
  if (submit_and_wait(v, cmd)) return 1;
  const std::vector<uint8_t> got((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(W) * H * 4);

  // A: the triangles over A's clear colour.
  std::vector<uint8_t> want = bins_over(placed, ca);
  // C = (B.r, A.g, B.g, A.a) = (A.g, A.g, A.b, A.a).
  for (uint32_t i = 0; i < W * H; i++) want[4 * i] = want[4 * i + 1];
  return compare("input attachments", got, want, 0);
}

// Dynamic rendering's local read in a target of 64 rows: the bins scene
// drawn into colour attachment A (never stored), a by-region barrier, then
// one triangle over the target reading A as an input attachment into the
// target, (A.g, A.b, A.r, 1 - A.a). Tiled, A is read from tile memory; in
// direct rendering the texture unit reads A in its tiled layout, which for
// a two-channel 8-bit A (`format` R8G8) is that of pairs of 1-byte elements.
// `format` B8G8R8A8: A is that view of an R8G8B8A8 image created mutable,
// whose swap holds in tile memory as in memory (the same image).
int run_local_read(vk &v, target &t, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdDraw);
  DFN(vkCreateImageView);
  VkImage a;
  VkImageView av;
  const bool swapped = format == VK_FORMAT_B8G8R8A8_UNORM;
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT,
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT, a, av,
                   swapped ? VK_FORMAT_R8G8B8A8_UNORM : format, swapped ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0) == 0);
  if (swapped) {
    const VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, a, VK_IMAGE_VIEW_TYPE_2D,
                                      format, {}, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    CHECK(vkCreateImageView(v.dev, &vi, nullptr, &av) == VK_SUCCESS);
    OWN(vkDestroyImageView, av);
  }
  const bool rg8 = format == VK_FORMAT_R8G8_UNORM;
  const VkImageLayout local = VK_IMAGE_LAYOUT_RENDERING_LOCAL_READ;
  VkPipelineLayout layout;
  VkDescriptorSet set;
  if (single_descriptor(v, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, nullptr, {VK_NULL_HANDLE, av, local}, layout, set))
    return 1;

  VkPipeline draw_a, read_a;
  pipeline_desc pd0 = {draw_flat_frag, sizeof draw_flat_frag};
  pd0.two_colors = true, pd0.masks[1] = 0, pd0.color = format;
  pipeline_desc pd1 = {draw_input_local_frag, sizeof draw_input_local_frag};
  pd1.two_colors = true, pd1.masks[0] = 0, pd1.color = format;
  if (make_pipeline(v, pd0, layout, draw_a) || make_pipeline(v, pd1, layout, read_a)) return 1;

  std::vector<vertex> placed;
  scene_data d;
  if (fill_bins_scene(v, placed, d, true)) return 1;

  VkCommandPool cpool;
  VkCommandBuffer cmd;
  if (open_commands(v, cpool, cmd)) return 1;
  for (VkImage img : {a, t.image}) color_barrier(v, cmd, img, VK_IMAGE_LAYOUT_UNDEFINED, local);
  VkRenderingAttachmentInfo ca[2] = {{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO},
                                     {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO}};
  const float clear_a[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  for (int i = 0; i < 2; i++) {
    ca[i].imageView = i ? t.view : av;
    ca[i].imageLayout = local;
    ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca[i].storeOp = i ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  }
  memcpy(ca[0].clearValue.color.float32, clear_a, sizeof clear_a);
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {W, H}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 2;
  ri.pColorAttachments = ca;
  vkCmdBeginRendering(cmd, &ri);
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, draw_a);
  for (uint32_t k = 0; k < 4; k++) vkCmdDraw(cmd, 3, 1, 3 * k, 0);
  VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        VK_ACCESS_INPUT_ATTACHMENT_READ_BIT};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_DEPENDENCY_BY_REGION_BIT, 1, &mb, 0, nullptr, 0, nullptr);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, read_a);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
  vkCmdDraw(cmd, 3, 1, 12, 0);
  vkCmdEndRendering(cmd);
  color_barrier(v, cmd, t.image, local, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  copy_out(v, cmd, t.image, W, H, t.readback.handle);
  if (submit_and_wait(v, cmd)) return 1;
  const std::vector<uint8_t> got((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(W) * H * 4);
  std::vector<uint8_t> want = bins_over(placed, clear_a);
  for (uint32_t i = 0; i < W * H; i++) {
    uint8_t *px = &want[4 * i];
    if (rg8) px[2] = 0, px[3] = 255;
    const uint8_t r = px[0];
    px[0] = px[1], px[1] = px[2], px[2] = r, px[3] = uint8_t(255 - px[3]);
  }
  return compare(rg8 ? "local read of R8G8" : swapped ? "local read of a swapped view" : "local read", got, want, 0);
}

// The bins scene with its top three triangles repeated to 6,000 in one
// draw: more primitives than the primitive stream of the device's first
// pitch holds. Rendered twice, by two command buffers: the first overflows
// and the second is recorded with the pitch the driver grew from the
// overflow word. Both images are right.
constexpr uint32_t overflow_tris = 6000;
void draw_overflow(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  vkCmdDraw(cmd, 3 * overflow_tris, 1, 0, 0);
  vkCmdDraw(cmd, 3, 1, 3 * overflow_tris, 0);
}

int run_overflow(vk &v, target &t, VkPipeline flat) {
  std::vector<vertex> placed(coverage_tris, coverage_tris + 12), data;
  for (uint32_t k = 9; k < 12; k++) placed[k].y += 32;
  for (uint32_t k = 0; k < 3 * overflow_tris + 3; k++) {
    vertex x = placed[k < 3 * overflow_tris ? k % 9 : 9 + k % 3];
    x.y /= 2;
    data.push_back(x);
  }
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  if (make_buffer(v, sizeof(vertex) * data.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, d.vertices)) return 1;
  memcpy(d.vertices.map, data.data(), sizeof(vertex) * data.size());
  for (int pass = 0; pass < 2; pass++) {
    std::vector<uint8_t> got;
    if (render(v, flat, t, d, draw_overflow, got) || compare("overflow", got, expect(placed.data(), 4, true), 0))
      return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- multisampling

// The four samples of the standard 4x pattern, in sixteenths of a pixel
// from its corner (the Vulkan standard sample locations).
constexpr int sample_count = 4;
const int standard4[sample_count][2] = {{6, 2}, {14, 6}, {2, 10}, {10, 14}};
// The two of the standard 2x pattern.
const int standard2[2][2] = {{12, 12}, {4, 4}};

// Samples nearer than this to an edge would make the reference depend on
// rounding: the scenes keep clear of them.
// (A vertex that rounds differently moves an edge by up to a snapping step.)
constexpr double sample_margin = 1.0 / 256;

// Which samples of pixel (x, y) the triangle covers at the `count`
// locations `at`, by the top-left rule; `ambiguous` is set when one lies too
// near an edge.
uint32_t sample_coverage(const vertex *t, uint32_t px, uint32_t py, const int (*at)[2], bool &ambiguous,
                         int count = sample_count) {
  fixed_pt a = snap(t[0].x, t[0].y), b = snap(t[1].x, t[1].y), c = snap(t[2].x, t[2].y);
  if (edge(a, b, c) < 0) std::swap(b, c);
  const fixed_pt e[3][2] = {{a, b}, {b, c}, {c, a}};
  uint32_t mask = 0;
  for (int n = 0; n < count; n++) {
    const fixed_pt p = {int64_t(px) * 256 + at[n][0] * 16, int64_t(py) * 256 + at[n][1] * 16};
    bool in = true;
    // The sample's distances from the edges, in pixels (inside positive).
    double dist[3];
    for (int k = 0; k < 3; k++) {
      const auto &s = e[k];
      const int64_t d = edge(s[0], s[1], p);
      dist[k] = double(d) / std::hypot(double(s[1].x - s[0].x), double(s[1].y - s[0].y)) / 256;
      if (d < 0 || (d == 0 && !top_left(s[0], s[1]))) in = false;
    }
    for (int k = 0; k < 3; k++)
      if (dist[k] != 0 && std::fabs(dist[k]) < sample_margin && dist[(k + 1) % 3] > -sample_margin &&
          dist[(k + 2) % 3] > -sample_margin)
        ambiguous = true;
    mask |= uint32_t(in) << n;
  }
  return mask;
}

// A resolve of samples that hold 1 (in `mask`) and 0 elsewhere, in 8 bits.
uint8_t resolved(uint32_t mask, int count = sample_count) {
  return unorm8(float(__builtin_popcount(mask)) / float(count));
}

// The triangles of the coverage scene in white, at 4 samples a pixel: their
// edges cross pixels between samples, so that pixels are partly covered.
// The pipeline's sample mask keeps one sample at a time, and the resolve
// shows which pixels cover it; with every sample, the resolve is the share
// of samples covered and the occlusion query counts them.
const vertex msaa_tris[] = {
    {2.09f, 1.09f, 1, 1, 1, 1},  {14.42f, 2.0f, 1, 1, 1, 1},  {3.06f, 13.24f, 1, 1, 1, 1},
    {18.3f, 2.87f, 1, 1, 1, 1},  {29.78f, 2.3f, 1, 1, 1, 1},  {18.14f, 14.02f, 1, 1, 1, 1},
    {29.78f, 2.3f, 1, 1, 1, 1},  {29.38f, 13.44f, 1, 1, 1, 1}, {18.14f, 14.02f, 1, 1, 1, 1},
    {3.15f, 17.44f, 1, 1, 1, 1}, {26.82f, 20.23f, 1, 1, 1, 1}, {9.8f, 30.89f, 1, 1, 1, 1},
};
constexpr uint32_t msaa_tri_count = 4;

// The coverage of every pixel by a set of triangles (their union: they do
// not overlap).
std::vector<uint32_t> scene_coverage(const vertex *tris, uint32_t count, const int (*at)[2],
                                     int samples = sample_count) {
  std::vector<uint32_t> cov(W * H, 0);
  bool ambiguous = false;
  for (uint32_t t = 0; t < count; t++)
    for (uint32_t i = 0; i < W * H; i++)
      cov[i] |= sample_coverage(&tris[3 * t], i % W, i / W, at, ambiguous, samples);
  if (ambiguous) fprintf(stderr, "a sample of the scene lies on an edge\n");
  return ambiguous ? std::vector<uint32_t>() : cov;
}

std::vector<uint8_t> grey_of(const std::vector<uint32_t> &cov, uint32_t keep, int samples = sample_count) {
  std::vector<uint8_t> img(W * H * 4);
  for (uint32_t i = 0; i < W * H; i++) memset(&img[4 * i], resolved(cov[i] & keep, samples), 4);
  return img;
}

// Programmed locations, none where the standard pattern has one.
const int programmed4[sample_count][2] = {{1, 2}, {13, 1}, {4, 15}, {9, 8}};

// At 2 samples a pixel (`count` 2) the same at the standard 2x locations.
int run_msaa_coverage(vk &v, target &t, VkPipelineLayout layout, const int (*at)[2] = standard4, int count = 4) {
  DFN(vkCreateQueryPool);
  DFN(vkGetQueryPoolResults);
  // The 2x pattern has samples on the scene's edges: there the scene moves
  // by a fraction of a pixel.
  vertex tris[3 * msaa_tri_count];
  memcpy(tris, msaa_tris, sizeof tris);
  if (count == 2) {
    at = standard2;
    for (vertex &q : tris) q.x += 0.03f, q.y += 0.22f;
  }
  scene_data d;
  if (fill_scene(v, tris, msaa_tri_count, d)) return 1;
  const std::vector<uint32_t> cov = scene_coverage(tris, msaa_tri_count, at, count);
  CHECK(!cov.empty());
  int bad = 0;
  const std::vector<uint32_t> keeps = count == 2 ? std::vector<uint32_t>{1, 2, 3} : std::vector<uint32_t>{1, 2, 4, 8, 0xf};
  for (uint32_t keep : keeps) {
    pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
    pd.samples = count == 2 ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_4_BIT;
    pd.sample_mask = keep;
    if (at != standard4 && at != standard2) pd.locations = at;
    VkPipeline p;
    std::vector<uint8_t> got;
    VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_OCCLUSION;
    qi.queryCount = 1;
    CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &t.occlusion) == VK_SUCCESS);
    OWN(vkDestroyQueryPool, t.occlusion);
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    uint64_t samples = 0, want = 0;
    CHECK(vkGetQueryPoolResults(v.dev, t.occlusion, 0, 1, sizeof samples, &samples, sizeof samples,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
    t.occlusion = VK_NULL_HANDLE;
    for (uint32_t c : cov) want += __builtin_popcount(c & keep);
    char name[64];
    snprintf(name, sizeof name, "%dx coverage of samples 0x%x%s", count, keep,
             pd.locations ? " at programmed locations" : "");
    bad |= compare(name, got, grey_of(cov, keep, count), 1);
    if (samples != want && ++bad)
      fprintf(stderr, "%s: the occlusion query counted %llu samples, not %llu\n", name, (unsigned long long)samples,
              (unsigned long long)want);
  }
  return bad;
}

// The coverage scene into a two-channel 8-bit target, whose tiled layout
// takes the banks of 1-byte elements: red and green as the RGBA8 image has
// them.
int run_rg8(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  pd.color = VK_FORMAT_R8G8_UNORM;
  VkPipeline p;
  std::vector<uint8_t> got;
  if (fill_scene(v, coverage_tris, 4, d) || make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got))
    return 1;
  std::vector<uint8_t> want = expect(coverage_tris, 4, true), as_rgba(W * H * 4, 0);
  for (uint32_t i = 0; i < W * H; i++) {
    as_rgba[4 * i] = got[2 * i], as_rgba[4 * i + 1] = got[2 * i + 1];
    want[4 * i + 2] = want[4 * i + 3] = 0;
  }
  return compare("two-channel 8-bit target", as_rgba, want, 0);
}

// A quad over the whole target at depth 0.5 in red, then three triangles
// of the coverage scene at depths 0.25, 0.5 and 0.75 under each compare op
// (with writes): each triangle shows where the op passes against the
// quad's 0.5. The same with a shader that may discard, whose tests run
// after it: the images agree.
VkPipeline g_second = VK_NULL_HANDLE;
void draw_quad_then_three(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  DFN(vkCmdBindPipeline);
  vkCmdDraw(cmd, 6, 1, 0, 0);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_second);
  vkCmdDraw(cmd, 9, 1, 6, 0);
}

int run_depth_ops(vk &v, target &t, VkPipelineLayout layout) {
  const float depth[3] = {0.25f, 0.5f, 0.75f}, colors[3][4] = {{0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
  const uint32_t which[3] = {0, 1, 3}; // of the coverage scene's triangles
  std::vector<persp_vertex> q = {{0, 0, 0.5f, 1, 1, 0, 0, 1},  {32, 0, 0.5f, 1, 1, 0, 0, 1}, {0, 32, 0.5f, 1, 1, 0, 0, 1},
                                 {32, 0, 0.5f, 1, 1, 0, 0, 1}, {32, 32, 0.5f, 1, 1, 0, 0, 1}, {0, 32, 0.5f, 1, 1, 0, 0, 1}};
  for (uint32_t k = 0; k < 3; k++)
    for (uint32_t j = 0; j < 3; j++) {
      const vertex &c = coverage_tris[3 * which[k] + j];
      q.push_back({c.x, c.y, depth[k], 1, colors[k][0], colors[k][1], colors[k][2], colors[k][3]});
    }
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, q.data(), q.size() * sizeof(persp_vertex));
  pipeline_desc back = {draw_smooth_frag, sizeof draw_smooth_frag};
  back.persp = back.depth_test = true;
  VkPipeline quad;
  if (make_pipeline(v, back, layout, quad)) return 1;
  const char *const ops[8] = {"never", "less", "equal", "less or equal", "greater", "not equal", "greater or equal",
                              "always"};
  int bad = 0;
  for (uint32_t op = 0; op < 8; op++) {
    const bool pass[3] = {(op & 1) != 0, (op & 2) != 0, (op & 4) != 0}; // below, equal, above 0.5
    std::vector<uint8_t> want(W * H * 4);
    for (uint32_t i = 0; i < W * H; i++) want[4 * i] = want[4 * i + 3] = 255;
    for (uint32_t k = 0; k < 3; k++)
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++)
          if (pass[k] && covers(&coverage_tris[3 * which[k]], x, y))
            for (int c = 0; c < 4; c++) want[4 * (y * W + x) + c] = unorm8(colors[k][c]);
    for (bool late : {false, true}) {
      pipeline_desc pd = {late ? draw_late_frag : draw_smooth_frag, late ? sizeof draw_late_frag : sizeof draw_smooth_frag};
      pd.persp = pd.depth_test = true;
      pd.depth_op = VkCompareOp(op);
      std::vector<uint8_t> got;
      if (make_pipeline(v, pd, layout, g_second) || render(v, quad, t, d, draw_quad_then_three, got)) return 1;
      char name[64];
      snprintf(name, sizeof name, "depth %s, %s tests", ops[op], late ? "late" : "early");
      bad |= compare(name, got, want, 0);
    }
  }
  return bad;
}

// Stencil ops: a quad over the whole target replaces the stencil with 5
// (in red), the coverage scene's triangles apply each op with reference 9
// where they pass (in blue), and a last quad draws green where the stencil
// equals what the op gives: over the triangles, and elsewhere where 5 is
// what it gives (keep).
VkPipeline g_third = VK_NULL_HANDLE;
void draw_quad_tris_quad(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  DFN(vkCmdBindPipeline);
  vkCmdDraw(cmd, 6, 1, 0, 0);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_second);
  vkCmdDraw(cmd, 12, 1, 6, 0);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_third);
  vkCmdDraw(cmd, 6, 1, 18, 0);
}

int run_stencil_ops(vk &v, target &t, VkPipelineLayout layout) {
  const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1}, green[4] = {0, 1, 0, 1};
  std::vector<vertex> q;
  const auto quad = [&](const float *c) {
    const float p[6][2] = {{0, 0}, {32, 0}, {0, 32}, {32, 0}, {32, 32}, {0, 32}};
    for (const auto &xy : p) q.push_back({xy[0], xy[1], c[0], c[1], c[2], c[3]});
  };
  quad(red);
  for (uint32_t k = 0; k < 12; k++) {
    vertex c = coverage_tris[k];
    c.r = blue[0], c.g = blue[1], c.b = blue[2];
    q.push_back(c);
  }
  quad(green);
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, q.data(), q.size() * sizeof(vertex));
  const VkStencilOpState replace = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                    VK_COMPARE_OP_ALWAYS, 0xff, 0xff, 5};
  pipeline_desc first = {draw_flat_frag, sizeof draw_flat_frag};
  first.stencil = &replace;
  VkPipeline p;
  if (make_pipeline(v, first, layout, p)) return 1;
  const uint8_t results[8] = {5, 0, 9, 6, 4, uint8_t(~5u), 6, 4}; // of each op on 5 with reference 9
  const char *const names[8] = {"keep", "zero", "replace", "increment and clamp", "decrement and clamp", "invert",
                                "increment and wrap", "decrement and wrap"};
  int bad = 0;
  for (uint32_t op = 0; op < 8; op++) {
    const VkStencilOpState apply = {VK_STENCIL_OP_KEEP, VkStencilOp(op), VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS,
                                    0xff, 0xff, 9};
    const VkStencilOpState equal = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_EQUAL,
                                    0xff, 0, results[op]};
    pipeline_desc second = first, third = first;
    second.stencil = &apply;
    third.stencil = &equal;
    if (make_pipeline(v, second, layout, g_second) || make_pipeline(v, third, layout, g_third)) return 1;
    std::vector<uint8_t> got, want(W * H * 4);
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        bool in = false;
        for (uint32_t k = 0; k < 4; k++) in |= covers(&coverage_tris[3 * k], x, y);
        const float *c = in || results[op] == 5 ? green : red;
        for (int ch = 0; ch < 4; ch++) want[4 * (y * W + x) + ch] = unorm8(c[ch]);
      }
    if (render(v, p, t, d, draw_quad_tris_quad, got)) return 1;
    char name[64];
    snprintf(name, sizeof name, "stencil op %s", names[op]);
    bad |= compare(name, got, want, 0);
  }
  return bad;
}

// Stencil compare ops: a quad over the whole target replaces the stencil
// with 0x35 (in red); the facing scene's triangles, two of each winding and
// culling off, test each compare op in blue with a state of each face whose
// reference, compare mask and write mask differ (a mask flips the
// comparison), and write that face's op where they pass or fail; the same
// triangles then draw green (into the green channel alone) where the
// stencil equals what the CPU says those ops wrote.
uint8_t stencil_write(VkStencilOp op, uint8_t s, uint8_t ref) {
  switch (op) {
  case VK_STENCIL_OP_KEEP: return s;
  case VK_STENCIL_OP_ZERO: return 0;
  case VK_STENCIL_OP_REPLACE: return ref;
  case VK_STENCIL_OP_INCREMENT_AND_CLAMP: return s == 255 ? s : uint8_t(s + 1);
  case VK_STENCIL_OP_DECREMENT_AND_CLAMP: return s == 0 ? s : uint8_t(s - 1);
  case VK_STENCIL_OP_INVERT: return uint8_t(~s);
  case VK_STENCIL_OP_INCREMENT_AND_WRAP: return uint8_t(s + 1);
  default: return uint8_t(s - 1);
  }
}

int run_stencil_compare(vk &v, target &t, VkPipelineLayout layout) {
  const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1}, green[4] = {0, 1, 0, 1};
  const uint8_t stored = 0x35;
  std::vector<vertex> q;
  const float p[6][2] = {{0, 0}, {32, 0}, {0, 32}, {32, 0}, {32, 32}, {0, 32}};
  for (const auto &xy : p) q.push_back({xy[0], xy[1], red[0], red[1], red[2], red[3]});
  for (const float *c : {blue, green})
    for (vertex x : facing_tris) {
      x.r = c[0], x.g = c[1], x.b = c[2], x.a = c[3];
      q.push_back(x);
    }
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, q.data(), q.size() * sizeof(vertex));
  const VkStencilOpState replace = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                    VK_COMPARE_OP_ALWAYS, 0xff, 0xff, stored};
  pipeline_desc first = {draw_flat_frag, sizeof draw_flat_frag};
  first.stencil = &replace;
  VkPipeline quad;
  if (make_pipeline(v, first, layout, quad)) return 1;
  // Front: 0x3a against 0x35 under 0xf0 is equal (greater unmasked); back:
  // 0x1c under 0x0f is greater (less unmasked).
  const VkStencilOpState front = {VK_STENCIL_OP_INVERT, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                  VK_COMPARE_OP_NEVER, 0xf0, 0xc3, 0x3a};
  const VkStencilOpState back = {VK_STENCIL_OP_ZERO, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_KEEP,
                                 VK_COMPARE_OP_NEVER, 0x0f, 0x3c, 0x1c};
  const char *const ops[8] = {"never", "less", "equal", "less or equal", "greater", "not equal", "greater or equal",
                              "always"};
  int bad = 0;
  for (uint32_t op = 0; op < 8; op++) {
    VkStencilOpState test[2] = {front, back}, check[2];
    uint8_t after[2];
    bool passes[2];
    for (int k = 0; k < 2; k++) {
      VkStencilOpState &st = test[k];
      st.compareOp = VkCompareOp(op);
      const uint32_t r = st.reference & st.compareMask, s = stored & st.compareMask;
      passes[k] = ((op & 1) && r < s) || ((op & 2) && r == s) || ((op & 4) && r > s);
      const uint8_t w = uint8_t(st.writeMask);
      after[k] = uint8_t((stored & ~w) | (stencil_write(passes[k] ? st.passOp : st.failOp, stored,
                                                        uint8_t(st.reference)) & w));
      check[k] = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_EQUAL, 0xff, 0, after[k]};
    }
    // Each face's op changes the stencil, so that the check sees it.
    CHECK(after[0] != stored && after[1] != stored);
    pipeline_desc second = first, third = first;
    second.stencil = &test[0];
    second.stencil_back = &test[1];
    third.stencil = &check[0];
    third.stencil_back = &check[1];
    third.masks[0] = VK_COLOR_COMPONENT_G_BIT;
    if (make_pipeline(v, second, layout, g_second) || make_pipeline(v, third, layout, g_third)) return 1;
    std::vector<uint8_t> got, want(W * H * 4);
    for (uint32_t i = 0; i < W * H; i++)
      for (int ch = 0; ch < 4; ch++) want[4 * i + ch] = unorm8(red[ch]);
    for (uint32_t k = 0; k < 4; k++) {
      const bool is_front = front_facing(&facing_tris[3 * k], VK_FRONT_FACE_COUNTER_CLOCKWISE);
      for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
          if (!covers(&facing_tris[3 * k], x, y)) continue;
          uint8_t *px = &want[4 * (y * W + x)];
          for (int ch = 0; ch < 4; ch++) px[ch] = unorm8((passes[is_front ? 0 : 1] ? blue : red)[ch]);
          px[1] = 255;
        }
    }
    if (render(v, quad, t, d,
               [](vk &v, VkCommandBuffer cmd, const scene_data &) {
                 DFN(vkCmdDraw);
                 DFN(vkCmdBindPipeline);
                 vkCmdDraw(cmd, 6, 1, 0, 0);
                 vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_second);
                 vkCmdDraw(cmd, 12, 1, 6, 0);
                 vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_third);
                 vkCmdDraw(cmd, 12, 1, 18, 0);
               },
               got))
      return 1;
    char name[64];
    snprintf(name, sizeof name, "stencil compare %s, both faces", ops[op]);
    bad |= compare(name, got, want, 0);
  }
  return bad;
}

// Blending: a quad over the whole target in one colour without blending,
// then a 4x4 square per case in another colour through a pipeline of the
// case's factors and op (the same for colour and alpha): every factor but
// the dual-source ones once as source and once as destination, and each
// op; where the device offers dual-source blending, each dual-source factor
// once as source and once as destination, the shader's second output a
// colour unlike the first. Each square holds the blend equation's result on
// the stored colour.
std::vector<VkPipeline> g_cells;
void draw_cells(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdDraw);
  DFN(vkCmdBindPipeline);
  vkCmdDraw(cmd, 6, 1, 0, 0);
  for (uint32_t k = 0; k < g_cells.size(); k++) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_cells[k]);
    vkCmdDraw(cmd, 6, 1, 6 * (k + 1), 0);
  }
}

int run_blend(vk &v, target &t, VkPipelineLayout layout) {
  const float dst[4] = {0.25f, 0.5f, 0.75f, 0.5f}, src[4] = {0.5f, 0.25f, 1.0f, 0.75f};
  const float constants[4] = {0.2f, 0.4f, 0.6f, 0.8f};
  const float src1[4] = {0.125f, 0.625f, 0.375f, 0.25f}; // dual.frag's second output
  struct blend_case {
    VkBlendFactor sf, df;
    VkBlendOp op;
  };
  std::vector<blend_case> cases;
  for (uint32_t f = 0; f < 15; f++)
    cases.push_back({VkBlendFactor(f), VkBlendFactor((f + 7) % 15), VK_BLEND_OP_ADD});
  for (uint32_t op = 0; op < 5; op++)
    cases.push_back({VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_DST_ALPHA, VkBlendOp(op)});
  if (v.dual_src_blend) {
    cases.push_back({VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, VK_BLEND_OP_ADD});
    cases.push_back({VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR, VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_OP_ADD});
    cases.push_back({VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_OP_SUBTRACT});
    cases.push_back({VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR, VK_BLEND_OP_ADD});
  } else {
    fprintf(stderr, "dual-source blending not offered: its factors not drawn\n");
  }
  std::vector<vertex> q;
  const auto square = [&](float x0, float y0, float x1, float y1, const float *c) {
    const float p[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto &xy : p) q.push_back({xy[0], xy[1], c[0], c[1], c[2], c[3]});
  };
  square(0, 0, 32, 32, dst);
  for (uint32_t k = 0; k < cases.size(); k++)
    square(float(4 * (k % 8)), float(4 * (k / 8)), float(4 * (k % 8) + 4), float(4 * (k / 8) + 4), src);
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, q.data(), q.size() * sizeof(vertex));
  VkPipeline back;
  if (make_pipeline(v, {draw_flat_frag, sizeof draw_flat_frag}, layout, back)) return 1;
  g_cells.clear();
  // The stored colour as the target holds it.
  double dq[4];
  for (int c = 0; c < 4; c++) dq[c] = unorm8(dst[c]) / 255.0;
  const auto factor = [&](VkBlendFactor f, int c) -> double {
    const double r[15] = {0, 1, src[c], 1 - src[c], dq[c], 1 - dq[c], src[3], 1 - src[3], dq[3], 1 - dq[3],
                          constants[c], 1 - constants[c], constants[3], 1 - constants[3],
                          c == 3 ? 1 : std::min<double>(src[3], 1 - dq[3])};
    const double r1[4] = {src1[c], 1 - src1[c], src1[3], 1 - src1[3]};
    return f < 15 ? r[f] : r1[f - VK_BLEND_FACTOR_SRC1_COLOR];
  };
  std::vector<uint8_t> want(W * H * 4);
  for (uint32_t i = 0; i < W * H; i++)
    for (int c = 0; c < 4; c++) want[4 * i + c] = unorm8(dst[c]);
  for (uint32_t k = 0; k < cases.size(); k++) {
    const blend_case &b = cases[k];
    VkPipelineColorBlendAttachmentState a = {VK_TRUE, b.sf, b.df, b.op, b.sf, b.df, b.op, 0xf};
    const bool dual = b.sf >= VK_BLEND_FACTOR_SRC1_COLOR;
    pipeline_desc pd = {dual ? draw_dual_frag : draw_flat_frag, dual ? sizeof draw_dual_frag : sizeof draw_flat_frag};
    pd.blend = &a;
    memcpy(pd.blend_constants, constants, sizeof constants);
    VkPipeline p;
    if (make_pipeline(v, pd, layout, p)) return 1;
    g_cells.push_back(p);
    for (int c = 0; c < 4; c++) {
      const double s = src[c] * factor(b.sf, c), dd = dq[c] * factor(b.df, c);
      const double r[5] = {s + dd, s - dd, dd - s, std::min<double>(src[c], dq[c]), std::max<double>(src[c], dq[c])};
      for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 4; x++)
          want[4 * ((4 * (k / 8) + y) * W + 4 * (k % 8) + x) + c] = unorm8(float(r[b.op]));
    }
  }
  std::vector<uint8_t> got;
  if (render(v, back, t, d, draw_cells, got)) return 1;
  return compare("blend factors and ops", got, want, 1);
}

// A colour-attachment format of each class: its texel's bytes, whether the
// shader writes integers, and for the packed normalized formats where each
// of red, green, blue and alpha sits in the texel (its lowest bit and its
// bits; no bits: absent). `optional`: a format A6XX does not render.
struct format_case {
  VkFormat format;
  const char *name;
  uint32_t texel;
  bool integer;
  uint8_t at[4][2];
  bool optional = false;
};
const format_case format_cases[] = {
    {VK_FORMAT_R8G8B8A8_SRGB, "R8G8B8A8_SRGB", 4, false, {}},
    {VK_FORMAT_B8G8R8A8_UNORM, "B8G8R8A8_UNORM", 4, false, {}},
    {VK_FORMAT_R16G16B16A16_UNORM, "R16G16B16A16_UNORM", 8, false, {}},
    {VK_FORMAT_R8G8B8A8_UINT, "R8G8B8A8_UINT", 4, true, {}},
    {VK_FORMAT_R32G32B32A32_UINT, "R32G32B32A32_UINT", 16, true, {}},
    {VK_FORMAT_R16G16B16A16_SFLOAT, "R16G16B16A16_SFLOAT", 8, false, {}},
    {VK_FORMAT_R32G32B32A32_SFLOAT, "R32G32B32A32_SFLOAT", 16, false, {}},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, "B10G11R11_UFLOAT_PACK32", 4, false, {}},
    {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, "E5B9G9R9_UFLOAT_PACK32", 4, false, {}, true},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, "A2B10G10R10_UNORM_PACK32", 4, false, {{0, 10}, {10, 10}, {20, 10}, {30, 2}}},
    {VK_FORMAT_A2R10G10B10_UNORM_PACK32, "A2R10G10B10_UNORM_PACK32", 4, false, {{20, 10}, {10, 10}, {0, 10}, {30, 2}}},
    {VK_FORMAT_R5G6B5_UNORM_PACK16, "R5G6B5_UNORM_PACK16", 2, false, {{11, 5}, {5, 6}, {0, 5}, {0, 0}}},
    {VK_FORMAT_B5G6R5_UNORM_PACK16, "B5G6R5_UNORM_PACK16", 2, false, {{0, 5}, {5, 6}, {11, 5}, {0, 0}}},
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, "A1R5G5B5_UNORM_PACK16", 2, false, {{10, 5}, {5, 5}, {0, 5}, {15, 1}}},
    {VK_FORMAT_R5G5B5A1_UNORM_PACK16, "R5G5B5A1_UNORM_PACK16", 2, false, {{11, 5}, {6, 5}, {1, 5}, {0, 1}}},
    {VK_FORMAT_B5G5R5A1_UNORM_PACK16, "B5G5R5A1_UNORM_PACK16", 2, false, {{1, 5}, {6, 5}, {11, 5}, {0, 1}}},
    {VK_FORMAT_R4G4B4A4_UNORM_PACK16, "R4G4B4A4_UNORM_PACK16", 2, false, {{12, 4}, {8, 4}, {4, 4}, {0, 4}}},
    {VK_FORMAT_B4G4R4A4_UNORM_PACK16, "B4G4R4A4_UNORM_PACK16", 2, false, {{4, 4}, {8, 4}, {12, 4}, {0, 4}}},
    {VK_FORMAT_A4R4G4B4_UNORM_PACK16, "A4R4G4B4_UNORM_PACK16", 2, false, {{8, 4}, {4, 4}, {0, 4}, {12, 4}}},
};

// A small float of `mant` mantissa bits and a 5-bit exponent.
float small_float(uint32_t bits, unsigned mant) {
  const uint32_t e = bits >> mant, m = bits & ((1u << mant) - 1);
  return e ? std::ldexp(1.0f + float(m) / float(1u << mant), int(e) - 15) : std::ldexp(float(m) / float(1u << mant), -14);
}

// A texel of the case's format as RGBA in steps of 1/255 (integers as
// they are); a format without alpha takes `alpha`.
void decode(const format_case &f, const uint8_t *p, uint8_t alpha, uint8_t out[4]) {
  uint32_t w[4] = {};
  memcpy(w, p, f.texel);
  const auto steps = [](double v) { return uint8_t(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 255)); };
  if (f.at[0][1]) {
    for (int c = 0; c < 4; c++) {
      const uint32_t bits = f.at[c][1], max = (1u << bits) - 1;
      out[c] = bits ? steps(((w[0] >> f.at[c][0]) & max) / double(max)) : alpha;
    }
    return;
  }
  switch (f.format) {
  case VK_FORMAT_B8G8R8A8_UNORM: out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = p[3]; break;
  case VK_FORMAT_R16G16B16A16_UNORM:
    for (int c = 0; c < 4; c++) out[c] = steps((p[2 * c] | p[2 * c + 1] << 8) / 65535.0);
    break;
  case VK_FORMAT_R32G32B32A32_UINT:
    for (int c = 0; c < 4; c++) out[c] = uint8_t(std::min(w[c], 255u));
    break;
  case VK_FORMAT_R16G16B16A16_SFLOAT:
    for (int c = 0; c < 4; c++) out[c] = steps(small_float((p[2 * c] | p[2 * c + 1] << 8) & 0x7fff, 10));
    break;
  case VK_FORMAT_R32G32B32A32_SFLOAT:
    for (int c = 0; c < 4; c++) {
      float v;
      memcpy(&v, &w[c], 4);
      out[c] = steps(v);
    }
    break;
  case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
    out[0] = steps(small_float(w[0] & 0x7ff, 6));
    out[1] = steps(small_float((w[0] >> 11) & 0x7ff, 6));
    out[2] = steps(small_float(w[0] >> 22, 5));
    out[3] = alpha;
    break;
  case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32:
    for (int c = 0; c < 3; c++) out[c] = steps(std::ldexp(double((w[0] >> (9 * c)) & 0x1ff), int(w[0] >> 27) - 24));
    out[3] = alpha;
    break;
  default: memcpy(out, p, 4); // 8-bit channels in RGBA order, sRGB's 0 and 1 included
  }
}

// The coverage scene's exact pixel set in a target of each class of
// colour-attachment format (sRGB, normalized, integer, float, packed),
// each covered pixel the flat colour in the format, over a clear to cyan
// with alpha 0, which tells red from blue and green from alpha in every
// packing of the clear value. The formats a generation may not render are
// drawn where it offers them as colour attachments.
int run_formats(vk &v, VkPipelineLayout layout) {
  auto gpfp = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
      v.li.gipa(v.li.instance, "vkGetPhysicalDeviceFormatProperties"));
  std::vector<uint8_t> want = expect(coverage_tris, 4, true);
  for (uint32_t i = 0; i < W * H; i++) {
    bool covered = false;
    for (uint32_t k = 0; k < 4; k++) covered |= covers(&coverage_tris[3 * k], i % W, i / W);
    if (!covered) want[4 * i + 1] = want[4 * i + 2] = 255;
  }
  int bad = 0;
  for (const format_case &f : format_cases) {
    VkFormatProperties fp;
    gpfp(v.li.pdev, f.format, &fp);
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
      if (f.optional) {
        fprintf(stderr, "%s is not a colour-attachment format here: not drawn\n", f.name);
        continue;
      }
      fprintf(stderr, "%s is not offered as a colour-attachment format\n", f.name);
      return 1;
    }
    target t;
    scene_data d;
    pipeline_desc pd = {f.integer ? draw_flat_uint_frag : draw_flat_frag,
                        f.integer ? sizeof draw_flat_uint_frag : sizeof draw_flat_frag};
    pd.color = f.format;
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_target(v, W, H, t, VK_SAMPLE_COUNT_1_BIT, false, f.format, f.texel)) return 1;
    if (f.integer)
      t.clear.uint32[1] = t.clear.uint32[2] = 255;
    else
      t.clear.float32[1] = t.clear.float32[2] = 1;
    if (fill_scene(v, coverage_tris, 4, d) || make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got))
      return 1;
    std::vector<uint8_t> rgba(W * H * 4);
    for (uint32_t i = 0; i < W * H; i++) decode(f, &got[i * f.texel], want[4 * i + 3], &rgba[4 * i]);
    char name[64];
    snprintf(name, sizeof name, "coverage in %s", f.name);
    bad |= compare(name, rgba, want, 0);
  }
  return bad;
}

// Five render targets of different formats, each with its own partial write
// mask, over clears of their own colours, with a depth test (so LRZ has its
// say): the coverage scene in both halves of a target of 64 rows, its flat
// colour arranged differently per target by mrt.frag. Target 0 blends (half
// the source over half the target) and writes red and blue; target 1 green
// and alpha; target 2 (swapped channels) all but alpha; target 3 (packed
// 5/6/5 bits) green alone, inside its bytes; target 4 (integer) nothing.
// Every channel a mask leaves out keeps its clear.
int run_mrt_masks(vk &v) {
  DFN(vkCreateCommandPool);
  DFN(vkAllocateCommandBuffers);
  DFN(vkBeginCommandBuffer);
  DFN(vkEndCommandBuffer);
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdDraw);
  DFN(vkCmdCopyImageToBuffer);
  DFN(vkQueueSubmit);
  DFN(vkQueueWaitIdle);
  DFN(vkCreatePipelineLayout);
  constexpr uint32_t n = 5;
  const VkFormat formats[n] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM,
                               VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_R8G8B8A8_UINT};
  const uint32_t masks[n] = {VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_B_BIT,
                             VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_A_BIT,
                             VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT,
                             VK_COLOR_COMPONENT_G_BIT, 0};
  const float clears[4][4] = {{0.2f, 0.4f, 0.6f, 0.8f}, {0.25f, 0.5f, 0.75f, 1}, {0.6f, 0.2f, 0.4f, 0.8f}, {1, 0, 1, 1}};
  const uint32_t int_clear[4] = {10, 20, 30, 40};
  // The cases of format_cases that decode each target.
  const format_case *fc[n] = {};
  for (uint32_t k = 0; k < n; k++)
    for (const format_case &f : format_cases)
      if (f.format == formats[k]) fc[k] = &f;
  static const format_case rgba8 = {VK_FORMAT_R8G8B8A8_UNORM, "R8G8B8A8_UNORM", 4, false, {}};
  fc[0] = &rgba8;
  for (uint32_t k = 0; k < n; k++) CHECK(fc[k]);

  VkPipelineColorBlendAttachmentState cba[n] = {};
  for (uint32_t k = 0; k < n; k++) cba[k].colorWriteMask = masks[k];
  cba[0].blendEnable = VK_TRUE;
  cba[0].srcColorBlendFactor = cba[0].srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  cba[0].dstColorBlendFactor = cba[0].dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  pipeline_desc pd = {draw_mrt_frag, sizeof draw_mrt_frag};
  pd.mrt_count = n, pd.mrt_formats = formats, pd.mrt_blend = cba;
  pd.depth_test = true;
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, layout);
  VkPipeline p;
  if (make_pipeline(v, pd, layout, p)) return 1;

  std::vector<vertex> tris(coverage_tris, coverage_tris + 12);
  for (uint32_t k = 0; k < 12; k++) {
    vertex x = coverage_tris[k];
    x.y += 32;
    tris.push_back(x);
  }
  // scene.vert places 32 rows; the target has 64.
  std::vector<vertex> placed = tris;
  for (vertex &x : placed) x.y /= 2;
  scene_data d;
  if (fill_scene(v, placed.data(), 8, d)) return 1;

  target t[n];
  VkImage depth;
  VkImageView depth_view;
  for (uint32_t k = 0; k < n; k++)
    if (make_target(v, W, H, t[k], VK_SAMPLE_COUNT_1_BIT, false, formats[k], fc[k]->texel)) return 1;
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depth, depth_view,
                   VK_FORMAT_D32_SFLOAT) == 0);

  VkCommandPool cpool;
  VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(vkCreateCommandPool(v.dev, &cpi, nullptr, &cpool) == VK_SUCCESS);
  OWN(vkDestroyCommandPool, cpool);
  VkCommandBuffer cmd;
  VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, cpool,
                                     VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  CHECK(vkAllocateCommandBuffers(v.dev, &cai, &cmd) == VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  CHECK(vkBeginCommandBuffer(cmd, &bi) == VK_SUCCESS);
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED, b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  for (uint32_t k = 0; k < n; k++) {
    b.image = t[k].image;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  }
  VkImageMemoryBarrier db = b;
  db.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  db.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  db.image = depth;
  db.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &db);
  VkRenderingAttachmentInfo ca[n];
  for (uint32_t k = 0; k < n; k++) {
    ca[k] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca[k].imageView = t[k].view;
    ca[k].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca[k].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca[k].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    if (k < 4)
      memcpy(ca[k].clearValue.color.float32, clears[k], sizeof clears[k]);
    else
      memcpy(ca[k].clearValue.color.uint32, int_clear, sizeof int_clear);
  }
  VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  da.imageView = depth_view;
  da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  da.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  da.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  da.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {W, H}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = n;
  ri.pColorAttachments = ca;
  ri.pDepthAttachment = &da;
  vkCmdBeginRendering(cmd, &ri);
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
  vkCmdDraw(cmd, 24, 1, 0, 0);
  vkCmdEndRendering(cmd);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {W, H, 1};
  for (uint32_t k = 0; k < n; k++) {
    b.image = t[k].image;
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    vkCmdCopyImageToBuffer(cmd, t[k].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t[k].readback.handle, 1, &region);
  }
  CHECK(vkEndCommandBuffer(cmd) == VK_SUCCESS);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  CHECK(vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
  CHECK(vkQueueWaitIdle(v.queue) == VK_SUCCESS);

  // The reference: each target's clear in its format's steps, then per
  // covered pixel mrt.frag's output through the blend and the mask.
  const std::vector<uint8_t> flat = expect(tris.data(), 8, true);
  int bad = 0;
  for (uint32_t k = 0; k < n; k++) {
    const format_case &f = *fc[k];
    double clear[4];
    for (int c = 0; c < 4; c++) clear[c] = k < 4 ? clears[k][c] : int_clear[c];
    if (k == 3) clear[3] = 1; // no alpha: decode gives the reference's
    std::vector<uint8_t> want(W * H * 4), rgba(W * H * 4);
    const uint8_t *got = (const uint8_t *)t[k].readback.map;
    for (uint32_t i = 0; i < W * H; i++) {
      bool covered = false;
      for (uint32_t j = 0; j < 8; j++) covered |= covers(&tris[3 * j], i % W, i / W);
      const double col[3] = {flat[4 * i] / 255.0, flat[4 * i + 1] / 255.0, flat[4 * i + 2] / 255.0};
      double out[4];
      switch (k) {
      case 0:
        for (int c = 0; c < 3; c++) out[c] = 0.5 * (col[c] * 0.5) + 0.5 * (unorm8(float(clear[c])) / 255.0);
        out[3] = 0.5 * 0.5 + 0.5 * (unorm8(float(clear[3])) / 255.0);
        break;
      case 1: out[0] = col[1], out[1] = col[2], out[2] = col[0], out[3] = 0.25; break;
      case 2: out[0] = col[2], out[1] = col[0], out[2] = col[1], out[3] = 0; break;
      case 3: out[0] = 1 - col[0], out[1] = 1 - col[1], out[2] = 1 - col[2], out[3] = 1; break;
      default: out[0] = out[1] = out[2] = out[3] = 7 / 255.0;
      }
      for (int c = 0; c < 4; c++) {
        const bool written = covered && (masks[k] >> c & 1);
        const double x = written ? out[c] : k < 4 ? clear[c] : clear[c] / 255.0;
        want[4 * i + c] = k == 4 ? uint8_t(std::lround(x * 255)) : unorm8(float(x));
      }
      decode(f, got + i * f.texel, 255, &rgba[4 * i]);
    }
    char name[64];
    snprintf(name, sizeof name, "target %u (%s, mask 0x%x)", k, f.name, masks[k]);
    bad |= compare(name, rgba, want, k == 0 ? 1 : 0);
  }
  return bad;
}

// Two quads and a triangle in white at the eight standard locations: every
// pixel resolves to its share of covered samples, which the occlusion query
// counts. The multisampled image has 32-byte elements. The locations lie on
// odd sixteenths and the edges, on even sixteenths with slopes of 0, 1/2,
// 3/2 and 4/3, pass none of them.
const int standard8[8][2] = {{9, 5}, {7, 11}, {13, 9}, {5, 3}, {3, 13}, {1, 7}, {11, 15}, {15, 1}};
const vertex msaa8_tris[] = {
    {2.125f, 2.125f, 1, 1, 1, 1},   {14.125f, 2.125f, 1, 1, 1, 1},  {2.125f, 8.125f, 1, 1, 1, 1},
    {14.125f, 2.125f, 1, 1, 1, 1},  {14.125f, 8.125f, 1, 1, 1, 1},  {2.125f, 8.125f, 1, 1, 1, 1},
    {18.125f, 10.125f, 1, 1, 1, 1}, {30.125f, 10.125f, 1, 1, 1, 1}, {18.125f, 28.125f, 1, 1, 1, 1},
    {30.125f, 10.125f, 1, 1, 1, 1}, {30.125f, 28.125f, 1, 1, 1, 1}, {18.125f, 28.125f, 1, 1, 1, 1},
    {3.125f, 14.125f, 1, 1, 1, 1},  {15.125f, 14.125f, 1, 1, 1, 1}, {3.125f, 30.125f, 1, 1, 1, 1},
};

int run_msaa8(vk &v, target &t, VkPipelineLayout layout) {
  DFN(vkCreateQueryPool);
  DFN(vkGetQueryPoolResults);
  scene_data d;
  if (fill_scene(v, msaa8_tris, 5, d)) return 1;
  const std::vector<uint32_t> cov = scene_coverage(msaa8_tris, 5, standard8, 8);
  CHECK(!cov.empty());
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  pd.samples = VK_SAMPLE_COUNT_8_BIT;
  VkPipeline p;
  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_OCCLUSION;
  qi.queryCount = 1;
  CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &t.occlusion) == VK_SUCCESS);
  OWN(vkDestroyQueryPool, t.occlusion);
  std::vector<uint8_t> got;
  if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  uint64_t samples = 0, want = 0;
  CHECK(vkGetQueryPoolResults(v.dev, t.occlusion, 0, 1, sizeof samples, &samples, sizeof samples,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
  std::vector<uint8_t> img(W * H * 4);
  for (uint32_t i = 0; i < W * H; i++) {
    memset(&img[4 * i], resolved(cov[i], 8), 4);
    want += __builtin_popcount(cov[i]);
  }
  int bad = compare("8x coverage", got, img, 1);
  if (samples != want && ++bad)
    fprintf(stderr, "8x coverage: the occlusion query counted %llu samples, not %llu\n", (unsigned long long)samples,
            (unsigned long long)want);
  return bad;
}

// Per-sample depth: a red quad at depth 0.5 over the whole target, then a
// green triangle whose depth runs from 0 to 1 across it, tested per sample
// (less): at each sample the nearer one stays. The pipelines' sample mask
// keeps one sample at a time.
int run_msaa_depth(vk &v, target &t, VkPipelineLayout layout) {
  const persp_vertex scene[9] = {
      {0, 0, 0.5f, 1, 1, 0, 0, 1},   {32, 0, 0.5f, 1, 1, 0, 0, 1},   {0, 32, 0.5f, 1, 1, 0, 0, 1},
      {32, 0, 0.5f, 1, 1, 0, 0, 1},  {32, 32, 0.5f, 1, 1, 0, 0, 1},  {0, 32, 0.5f, 1, 1, 0, 0, 1},
      {0.97f, 1.81f, 0.0f, 1, 0, 1, 0, 1}, {30.42f, 10.01f, 0.851f, 1, 0, 1, 0, 1}, {6.48f, 29.18f, 0.745f, 1, 0, 1, 0, 1},
  };
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, scene, sizeof scene);
  g_count = 3;
  // The green triangle's depth at a point, and whether it covers it.
  vertex tri[3];
  for (int k = 0; k < 3; k++) tri[k] = {scene[6 + k].x, scene[6 + k].y, scene[6 + k].z, 0, 0, 1};
  int bad = 0;
  for (int n = 0; n < sample_count; n++) {
    pipeline_desc pd = {draw_smooth_frag, sizeof draw_smooth_frag};
    pd.persp = true;
    pd.samples = VK_SAMPLE_COUNT_4_BIT;
    pd.sample_mask = 1u << n;
    pd.depth_test = true;
    VkPipeline p;
    std::vector<uint8_t> got, want(W * H * 4, 0);
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    bool ambiguous = false;
    for (uint32_t i = 0; i < W * H; i++) {
      const uint32_t x = i % W, y = i / W;
      const bool in = sample_coverage(tri, x, y, standard4, ambiguous) >> n & 1;
      float z[4];
      interpolate(tri, x + standard4[n][0] / 16.0f, y + standard4[n][1] / 16.0f, z);
      if (in && std::fabs(z[0] - 0.5f) < 1e-3f) ambiguous = true;
      want[4 * i + (in && z[0] < 0.5f ? 1 : 0)] = resolved(1);
      want[4 * i + 3] = resolved(1);
    }
    CHECK(!ambiguous);
    char name[48];
    snprintf(name, sizeof name, "per-sample depth of sample %d", n);
    bad |= compare(name, got, want, 1);
  }
  return bad;
}

// The fragment shader's sample mask (samples 0 and 2 of the coverage
// scene), and alpha to coverage and to one over a quad of the whole target
// whose alpha is one half: half the samples of each pixel are written
// (which ones is the GPU's choice), and alpha to one makes their alpha 1.
int run_msaa_masks(vk &v, target &t, VkPipelineLayout layout) {
  int bad = 0;
  {
    scene_data d;
    if (fill_scene(v, msaa_tris, msaa_tri_count, d)) return 1;
    const std::vector<uint32_t> cov = scene_coverage(msaa_tris, msaa_tri_count, standard4);
    CHECK(!cov.empty());
    pipeline_desc pd = {draw_samplemask_frag, sizeof draw_samplemask_frag};
    pd.samples = VK_SAMPLE_COUNT_4_BIT;
    VkPipeline p;
    std::vector<uint8_t> got;
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    bad |= compare("the shader's sample mask", got, grey_of(cov, 0x5), 1);
  }
  for (bool one : {false, true}) {
    scene_data d;
    if (fill_scene(v, plane_tris, 2, d)) return 1;
    vertex *q = (vertex *)d.vertices.map;
    for (int k = 0; k < 6; k++) q[k].r = q[k].g = q[k].b = 1, q[k].a = 0.5f;
    pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
    pd.samples = VK_SAMPLE_COUNT_4_BIT;
    pd.alpha_to_coverage = true;
    pd.alpha_to_one = one;
    VkPipeline p;
    std::vector<uint8_t> got, want(W * H * 4);
    if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
    for (uint32_t i = 0; i < W * H; i++) {
      memset(&want[4 * i], resolved(0x3), 3);
      want[4 * i + 3] = unorm8((one ? 1.0f : 0.5f) * 2 / sample_count);
    }
    bad |= compare(one ? "alpha to coverage and to one" : "alpha to coverage", got, want, 1);
  }
  return bad;
}

// Per-sample shading by gl_SampleID: each sample of the coverage scene
// writes its own channel, so one resolve shows the coverage of every
// sample; with the sample's position (x, then y) in that channel, and
// whether gl_SampleMaskIn is that sample alone.
VkPipelineLayout g_mode_layout = VK_NULL_HANDLE;
// Multisampled rendering (4 samples) into a single-sampled target, twice in
// one command buffer: the first rendering clears it and draws a green
// rectangle, the second loads what the first stored (in a tiled pass its
// samples are copied into tile memory by draws) and draws a blue rectangle
// over part of it. The edges lie on pixel boundaries, so every pixel is
// covered whole or not at all and resolves to one colour.
const vertex msrtss_tris[] = {
    {2, 2, 0, 1, 0, 1},   {20, 2, 0, 1, 0, 1},  {2, 28, 0, 1, 0, 1},
    {20, 2, 0, 1, 0, 1},  {20, 28, 0, 1, 0, 1}, {2, 28, 0, 1, 0, 1},
    {12, 16, 0, 0, 1, 1}, {30, 16, 0, 0, 1, 1}, {12, 30, 0, 0, 1, 1},
    {30, 16, 0, 0, 1, 1}, {30, 30, 0, 0, 1, 1}, {12, 30, 0, 0, 1, 1},
};

int run_msrtss_load(vk &v, VkPipelineLayout layout) {
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdDraw);
  VkImage image;
  VkImageView view;
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT,
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, image, view,
                   VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_CREATE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_BIT_EXT) == 0);
  buffer readback;
  scene_data d;
  if (make_buffer(v, VkDeviceSize(W) * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback) ||
      fill_scene(v, msrtss_tris, 4, d))
    return 1;
  pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
  pd.samples = VK_SAMPLE_COUNT_4_BIT;
  VkPipeline pipe;
  if (make_pipeline(v, pd, layout, pipe)) return 1;

  VkCommandPool pool;
  VkCommandBuffer cmd;
  if (open_commands(v, pool, cmd)) return 1;
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
  VkMultisampledRenderToSingleSampledInfoEXT ms = {VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT,
                                                   nullptr, VK_TRUE, VK_SAMPLE_COUNT_4_BIT};
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = view;
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  ca.clearValue.color = {{1, 0, 0, 1}};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO, &ms};
  ri.renderArea = {{0, 0}, {W, H}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  for (uint32_t pass = 0; pass < 2; pass++) {
    ca.loadOp = pass ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    vkCmdBeginRendering(cmd, &ri);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
    vkCmdDraw(cmd, 6, 1, 6 * pass, 0);
    vkCmdEndRendering(cmd);
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = pass ? VK_ACCESS_TRANSFER_READ_BIT : VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                                               VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.newLayout = pass ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         pass ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  }
  copy_out(v, cmd, image, W, H, readback.handle);
  if (submit_and_wait(v, cmd)) return 1;
  const std::vector<uint8_t> got((uint8_t *)readback.map, (uint8_t *)readback.map + size_t(W) * H * 4);
  std::vector<uint8_t> want(size_t(W) * H * 4);
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      const bool blue = x >= 12 && x < 30 && y >= 16 && y < 30, green = x >= 2 && x < 20 && y >= 2 && y < 28;
      const uint8_t px[4] = {uint8_t(blue || green ? 0 : 255), uint8_t(!blue && green ? 255 : 0),
                             uint8_t(blue ? 255 : 0), 255};
      memcpy(&want[4 * (y * W + x)], px, 4);
    }
  return compare("multisampled rendering to single-sampled, loaded", got, want, 0);
}

// The triangles of the 4x coverage scene in white drawn into a
// multisampled image, which a second pass over the whole target reads by
// texelFetch: channel n of each pixel is its sample n, white where the
// triangles cover that sample and black elsewhere (tiled, the first pass's
// samples reach memory by its store).
VkPipelineLayout g_fetch_layout = VK_NULL_HANDLE;
VkDescriptorSet g_fetch_set = VK_NULL_HANDLE;
void draw_fetch(vk &v, VkCommandBuffer cmd, const scene_data &) {
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdDraw);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_fetch_layout, 0, 1, &g_fetch_set, 0, nullptr);
  vkCmdDraw(cmd, 6, 1, 0, 0);
}

int run_fetch_samples(vk &v, target &t) {
  DFN(vkCreateSampler);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdDraw);
  VkImage image;
  VkImageView view;
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_4_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                   image, view) == 0);
  VkSamplerCreateInfo sci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  VkSampler sampler;
  CHECK(vkCreateSampler(v.dev, &sci, nullptr, &sampler) == VK_SUCCESS);
  OWN(vkDestroySampler, sampler);
  if (single_descriptor(v, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr,
                        {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}, g_fetch_layout, g_fetch_set))
    return 1;
  pipeline_desc pd0 = {draw_flat_frag, sizeof draw_flat_frag};
  pd0.samples = VK_SAMPLE_COUNT_4_BIT;
  VkPipeline draw_ms, fetch;
  if (make_pipeline(v, pd0, g_fetch_layout, draw_ms) ||
      make_pipeline(v, {draw_fetch_frag, sizeof draw_fetch_frag}, g_fetch_layout, fetch))
    return 1;
  scene_data d, plane;
  if (fill_scene(v, msaa_tris, msaa_tri_count, d) || fill_scene(v, plane_tris, 2, plane)) return 1;
  const std::vector<uint32_t> cov = scene_coverage(msaa_tris, msaa_tri_count, standard4);
  CHECK(!cov.empty());

  VkCommandPool pool;
  VkCommandBuffer cmd;
  if (open_commands(v, pool, cmd)) return 1;
  color_barrier(v, cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = view;
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  ca.clearValue.color = {{0, 0, 0, 0}};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {W, H}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  vkCmdBeginRendering(cmd, &ri);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, draw_ms);
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdDraw(cmd, 3 * msaa_tri_count, 1, 0, 0);
  vkCmdEndRendering(cmd);
  color_barrier(v, cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (submit_and_wait(v, cmd)) return 1;

  std::vector<uint8_t> got, want(size_t(W) * H * 4);
  if (render(v, fetch, t, plane, draw_fetch, got)) return 1;
  for (uint32_t i = 0; i < W * H; i++)
    for (int n = 0; n < 4; n++) want[4 * i + n] = (cov[i] >> n) & 1 ? 255 : 0;
  return compare("each sample by texelFetch", got, want, 0);
}

// The same through a render pass: its first subpass draws the triangles
// into a 4x attachment that is never stored, its second reads that
// attachment's samples as a multisampled input attachment into the
// single-sampled target (tiled, from tile memory at the bin's place).
int run_input_samples(vk &v, target &t) {
  DFN(vkCreateRenderPass2);
  DFN(vkCreateFramebuffer);
  DFN(vkCmdBeginRenderPass2);
  DFN(vkCmdNextSubpass2);
  DFN(vkCmdEndRenderPass2);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdBindVertexBuffers);
  DFN(vkCmdBindDescriptorSets);
  DFN(vkCmdDraw);
  VkImage a;
  VkImageView views[2];
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_4_BIT,
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT, a, views[0]) == 0);
  views[1] = t.view;
  const VkImageLayout color = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, read = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const VkAttachmentDescription2 atts[2] = {
      {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, nullptr, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT,
       VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
       VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, read},
      {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, nullptr, 0, VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
       VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
       VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}};
  const VkAttachmentReference2 out_a = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0, color,
                                        VK_IMAGE_ASPECT_COLOR_BIT},
                               out_t = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 1, color,
                                        VK_IMAGE_ASPECT_COLOR_BIT},
                               in_a = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0, read,
                                       VK_IMAGE_ASPECT_COLOR_BIT};
  VkSubpassDescription2 subs[2] = {};
  for (VkSubpassDescription2 &sd : subs) {
    sd.sType = VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2;
    sd.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sd.colorAttachmentCount = 1;
  }
  subs[0].pColorAttachments = &out_a;
  subs[1].pColorAttachments = &out_t;
  subs[1].inputAttachmentCount = 1;
  subs[1].pInputAttachments = &in_a;
  VkSubpassDependency2 dep = {VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2};
  dep.srcSubpass = 0, dep.dstSubpass = 1;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dep.dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
  dep.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  VkRenderPassCreateInfo2 rci = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
  rci.attachmentCount = 2, rci.pAttachments = atts;
  rci.subpassCount = 2, rci.pSubpasses = subs;
  rci.dependencyCount = 1, rci.pDependencies = &dep;
  VkRenderPass rp;
  CHECK(vkCreateRenderPass2(v.dev, &rci, nullptr, &rp) == VK_SUCCESS);
  OWN(vkDestroyRenderPass, rp);
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, rp, 2, views, W, H, 1};
  VkFramebuffer fb;
  CHECK(vkCreateFramebuffer(v.dev, &fi, nullptr, &fb) == VK_SUCCESS);
  OWN(vkDestroyFramebuffer, fb);
  VkPipelineLayout layout;
  VkDescriptorSet set;
  if (single_descriptor(v, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, nullptr, {VK_NULL_HANDLE, views[0], read}, layout,
                        set))
    return 1;
  pipeline_desc pd0 = {draw_flat_frag, sizeof draw_flat_frag};
  pd0.samples = VK_SAMPLE_COUNT_4_BIT, pd0.render_pass = rp, pd0.subpass = 0;
  pipeline_desc pd1 = {draw_input_ms_frag, sizeof draw_input_ms_frag};
  pd1.render_pass = rp, pd1.subpass = 1;
  VkPipeline p[2];
  if (make_pipeline(v, pd0, layout, p[0]) || make_pipeline(v, pd1, layout, p[1])) return 1;
  // The triangles, then the plane over the target.
  vertex both[3 * msaa_tri_count + 6];
  memcpy(both, msaa_tris, sizeof msaa_tris);
  memcpy(both + 3 * msaa_tri_count, plane_tris, sizeof plane_tris);
  scene_data d;
  if (fill_scene(v, both, msaa_tri_count + 2, d)) return 1;
  const std::vector<uint32_t> cov = scene_coverage(msaa_tris, msaa_tri_count, standard4);
  CHECK(!cov.empty());

  VkCommandPool cpool;
  VkCommandBuffer cmd;
  if (open_commands(v, cpool, cmd)) return 1;
  VkClearValue clears[2] = {};
  clears[1].color.float32[2] = 0.5f;
  VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, rp, fb, {{0, 0}, {W, H}}, 2, clears};
  const VkSubpassBeginInfo sb = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
  const VkSubpassEndInfo se = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
  vkCmdBeginRenderPass2(cmd, &rb, &sb);
  const VkBuffer vbs[2] = {d.vertices.handle, d.shifts.handle};
  const VkDeviceSize offs[2] = {0, 0};
  vkCmdBindVertexBuffers(cmd, 0, 2, vbs, offs);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p[0]);
  vkCmdDraw(cmd, 3 * msaa_tri_count, 1, 0, 0);
  vkCmdNextSubpass2(cmd, &sb, &se);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p[1]);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
  vkCmdDraw(cmd, 6, 1, 3 * msaa_tri_count, 0);
  vkCmdEndRenderPass2(cmd, &se);
  copy_out(v, cmd, t.image, W, H, t.readback.handle);
  if (submit_and_wait(v, cmd)) return 1;
  const std::vector<uint8_t> got((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(W) * H * 4);
  std::vector<uint8_t> want(size_t(W) * H * 4);
  for (uint32_t i = 0; i < W * H; i++)
    for (int n = 0; n < 4; n++) want[4 * i + n] = (cov[i] >> n) & 1 ? 255 : 0;
  return compare("each sample of a multisampled input attachment", got, want, 0);
}

int32_t g_mode = 0;
void draw_with_mode(vk &v, VkCommandBuffer cmd, const scene_data &d) {
  DFN(vkCmdPushConstants);
  vkCmdPushConstants(cmd, g_mode_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof g_mode, &g_mode);
  draw_plain(v, cmd, d);
}

int make_mode_layout(vk &v) {
  DFN(vkCreatePipelineLayout);
  const VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof g_mode};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &g_mode_layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, g_mode_layout);
  return 0;
}

int run_sample_shading(vk &v, target &t) {
  if (make_mode_layout(v)) return 1;
  scene_data d;
  if (fill_scene(v, msaa_tris, msaa_tri_count, d)) return 1;
  const std::vector<uint32_t> cov = scene_coverage(msaa_tris, msaa_tri_count, standard4);
  CHECK(!cov.empty());
  pipeline_desc pd = {draw_sample_frag, sizeof draw_sample_frag};
  pd.samples = VK_SAMPLE_COUNT_4_BIT;
  VkPipeline p;
  if (make_pipeline(v, pd, g_mode_layout, p)) return 1;
  const char *const names[] = {"per-sample coverage by gl_SampleID", "gl_SamplePosition.x", "gl_SamplePosition.y",
                               "gl_SampleMaskIn"};
  int bad = 0;
  for (g_mode = 0; g_mode < 4; g_mode++) {
    std::vector<uint8_t> got, want(W * H * 4);
    if (render(v, p, t, d, draw_with_mode, got)) return 1;
    for (uint32_t i = 0; i < W * H; i++)
      for (int n = 0; n < sample_count; n++) {
        const float value = g_mode == 1 ? standard4[n][0] / 16.0f : g_mode == 2 ? standard4[n][1] / 16.0f : 1.0f;
        want[4 * i + n] = (cov[i] >> n) & 1 ? unorm8(value / sample_count) : 0;
      }
    bad |= compare(names[g_mode], got, want, 1);
  }
  return bad;
}

// minSampleShading 1: a shader that only thresholds a smooth input runs at
// every sample, so pixels that the threshold line crosses resolve to the
// share of their samples past it. The red input is (x + 0.33 y - 0.11) / 32
// over a quad of the whole target (no sample nearer than 1/1000 of a
// pixel to the threshold).
int run_min_sample_shading(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  if (fill_scene(v, plane_tris, 2, d)) return 1;
  const auto red = [](double x, double y) { return (x + 0.33 * y - 0.11) / 32; };
  vertex *q = (vertex *)d.vertices.map;
  for (int k = 0; k < 6; k++) q[k].r = float(red(q[k].x, q[k].y));
  std::vector<uint8_t> want(W * H * 4);
  for (uint32_t i = 0; i < W * H; i++) {
    uint32_t mask = 0;
    for (int n = 0; n < sample_count; n++) {
      const double r = red(i % W + standard4[n][0] / 16.0, i / W + standard4[n][1] / 16.0);
      CHECK(std::fabs(r - 0.5) > 1e-3 / 32);
      mask |= uint32_t(r >= 0.5) << n;
    }
    memset(&want[4 * i], resolved(mask), 3);
    want[4 * i + 3] = 255;
  }
  pipeline_desc pd = {draw_threshold_frag, sizeof draw_threshold_frag};
  pd.samples = VK_SAMPLE_COUNT_4_BIT;
  pd.min_sample_shading = 1;
  VkPipeline p;
  std::vector<uint8_t> got;
  if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  return compare("minSampleShading 1", got, want, 1);
}

// Centroid interpolation of an input that carries the window position, on
// the yellow triangle of the coverage scene: where all samples are covered
// it reads the pixel centre, elsewhere a point inside the triangle and the
// pixel; the plain input reads the centre everywhere. The resolve averages
// the covered samples with the cleared ones: the value is the resolve times
// the samples over those covered.
int run_centroid(vk &v, target &t, VkPipelineLayout layout) {
  scene_data d;
  const vertex *tri = msaa_tris + 9;
  if (fill_scene(v, tri, 1, d)) return 1;
  vertex *q = (vertex *)d.vertices.map;
  for (int k = 0; k < 3; k++) q[k].r = q[k].x, q[k].g = q[k].y;
  pipeline_desc pd = {draw_centroid_frag, sizeof draw_centroid_frag};
  pd.samples = VK_SAMPLE_COUNT_4_BIT;
  VkPipeline p;
  std::vector<uint8_t> got;
  if (make_pipeline(v, pd, layout, p) || render(v, p, t, d, draw_plain, got)) return 1;
  const std::vector<uint32_t> cov = scene_coverage(tri, 1, standard4);
  CHECK(!cov.empty());
  // Inside the triangle (by the edges, to within the error of 8 bits).
  const auto inside = [&](double x, double y, double slack) {
    double area = (tri[1].x - tri[0].x) * (tri[2].y - tri[0].y) - (tri[2].x - tri[0].x) * (tri[1].y - tri[0].y);
    for (int k = 0; k < 3; k++) {
      const vertex &a = tri[k], &b = tri[(k + 1) % 3];
      const double e = ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) * (area > 0 ? 1 : -1);
      if (e < -slack * std::hypot(b.x - a.x, b.y - a.y)) return false;
    }
    return true;
  };
  int bad = 0, partial = 0, off_centre = 0;
  for (uint32_t i = 0; i < W * H; i++) {
    const uint32_t x = i % W, y = i / W, k = __builtin_popcount(cov[i]);
    const uint8_t *px = &got[4 * i];
    if (!k) {
      for (int c = 0; c < 4; c++)
        if (px[c] && ++bad) fprintf(stderr, "centroid: pixel (%u, %u) is not covered but has %u\n", x, y, px[c]);
      continue;
    }
    // Each channel with its error: 8 bits of the resolve, scaled up.
    double at[4];
    const double error = (0.5 / 255 + 1e-3) * sample_count / k;
    for (int c = 0; c < 4; c++) at[c] = px[c] / 255.0 * sample_count / k;
    const bool centre = std::fabs(at[0] - 0.5) <= error && std::fabs(at[1] - 0.5) <= error;
    if (std::fabs(at[2] - 0.5) > error || std::fabs(at[3] - 0.5) > error) {
      fprintf(stderr, "centroid: the plain input at pixel (%u, %u) was read at (%.3f, %.3f), not its centre\n", x, y,
              at[2], at[3]);
      bad++;
    }
    if (cov[i] == 0xf) {
      if (!centre && ++bad)
        fprintf(stderr, "centroid: fully covered pixel (%u, %u) read at (%.3f, %.3f), not its centre\n", x, y, at[0],
                at[1]);
      continue;
    }
    partial++;
    off_centre += !centre;
    if (at[0] < -error || at[0] > 1 + error || at[1] < -error || at[1] > 1 + error ||
        !inside(x + at[0], y + at[1], error)) {
      fprintf(stderr, "centroid: pixel (%u, %u) (samples 0x%x) read at (%.3f, %.3f), outside the triangle\n", x, y,
              cov[i], at[0], at[1]);
      bad++;
    }
  }
  // The scene has edge pixels whose centre lies outside the triangle.
  CHECK(partial > 0);
  if (!off_centre && ++bad) fprintf(stderr, "centroid: every partly covered pixel read its centre\n");
  return bad;
}

// Whether the samples of pixel i lie on both sides of the diagonal x + y =
// 32 of a quad over the whole target: each of its triangles covers some.
bool across_diagonal(uint32_t i, const int (*at)[2], int count) {
  bool below = false, above = false;
  for (int n = 0; n < count; n++) {
    const int sum = int(i % W + i / W) * 16 + at[n][0] + at[n][1];
    below |= sum < 32 * 16;
    above |= sum > 32 * 16;
  }
  return below && above;
}

// interpolateAtSample (the last sample), interpolateAtOffset and
// interpolateAtCentroid of an input carrying the window position, over a
// quad of the whole target: the offsets from the centre they read at. The
// pixels that the quad's diagonal crosses are partly covered by each of its
// triangles, whose centroids differ: the centroid is checked at the others.
// At 4 samples a pixel (`count` 4) or at 2.
int run_interpolate_at(vk &v, target &t, int count = sample_count) {
  if (make_mode_layout(v)) return 1;
  scene_data d;
  if (fill_scene(v, plane_tris, 2, d)) return 1;
  vertex *q = (vertex *)d.vertices.map;
  for (int k = 0; k < 6; k++) q[k].r = q[k].x, q[k].g = q[k].y;
  pipeline_desc pd = {draw_interp_frag, sizeof draw_interp_frag};
  pd.samples = count == 2 ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_4_BIT;
  const int (*at)[2] = count == 2 ? standard2 : standard4;
  VkPipeline p;
  if (make_pipeline(v, pd, g_mode_layout, p)) return 1;
  const float last[2] = {at[count - 1][0] / 16.0f - 0.5f, at[count - 1][1] / 16.0f - 0.5f};
  const float offsets[3][2] = {{last[0], last[1]}, {-0.25f, 0.375f}, {0, 0}};
  const char *const names[] = {"interpolateAtSample", "interpolateAtOffset", "interpolateAtCentroid"};
  int bad = 0;
  for (int k = 0; k < 3; k++) {
    // The shader's mode 0 reads sample 3, mode 3 sample 1.
    g_mode = k == 0 && count == 2 ? 3 : k;
    std::vector<uint8_t> got, want(W * H * 4);
    if (render(v, p, t, d, draw_with_mode, got)) return 1;
    for (uint32_t i = 0; i < W * H; i++) {
      want[4 * i] = unorm8(offsets[k][0] + 0.5f);
      want[4 * i + 1] = unorm8(offsets[k][1] + 0.5f);
      want[4 * i + 2] = 0, want[4 * i + 3] = 255;
      if (k == 2 && across_diagonal(i, at, count)) memcpy(&want[4 * i], &got[4 * i], 4);
    }
    char name[64];
    snprintf(name, sizeof name, "%s at %d samples", names[k], count);
    bad |= compare(name, got, want, 1);
  }
  return bad;
}

// interpolateAtOffset of a perspective and a noperspective input, at 4
// samples a pixel, over a quad of the whole target whose corners have w 1,
// 3, 2 and 4: each reads its input interpolated in clip space or on the
// screen at (-0.25, 0.375) from the pixel centre. Pixels the diagonal
// crosses resolve two triangles' fragments and are not checked.
int run_offset_perspective(vk &v, target &t) {
  if (make_mode_layout(v)) return 1;
  const persp_vertex c[4] = {{0, 0, 0.5f, 1, 0, 0, 1, 1},
                             {32, 0, 0.5f, 3, 1, 0, 0, 1},
                             {0, 32, 0.5f, 2, 0, 1, 0, 1},
                             {32, 32, 0.5f, 4, 1, 1, 1, 1}};
  const persp_vertex quad[6] = {c[0], c[1], c[2], c[1], c[3], c[2]};
  scene_data d;
  if (fill_scene(v, nullptr, 0, d)) return 1;
  memcpy(d.vertices.map, quad, sizeof quad);
  g_count = 2;
  pipeline_desc pd = {draw_offset_frag, sizeof draw_offset_frag};
  pd.persp = true;
  pd.samples = VK_SAMPLE_COUNT_4_BIT;
  VkPipeline p;
  if (make_pipeline(v, pd, g_mode_layout, p)) return 1;
  // The reference at (px, py) in triangle `tri`, and the same at the centre.
  const auto value = [&](const persp_vertex *tri, float px, float py, bool perspective, float out[3]) {
    vertex unit[3];
    for (int k = 0; k < 3; k++) unit[k] = {tri[k].x, tri[k].y, float(k == 0), float(k == 1), float(k == 2), 0};
    float wgt[4];
    interpolate(unit, px, py, wgt);
    if (perspective) {
      float sum = 0;
      for (int k = 0; k < 3; k++) sum += wgt[k] /= tri[k].w;
      for (int k = 0; k < 3; k++) wgt[k] /= sum;
    }
    for (int ch = 0; ch < 3; ch++) {
      out[ch] = 0;
      for (int k = 0; k < 3; k++) out[ch] += wgt[k] * (&tri[k].r)[ch];
    }
  };
  int bad = 0;
  for (g_mode = 0; g_mode < 2; g_mode++) {
    const bool perspective = g_mode == 0;
    std::vector<uint8_t> got, want(W * H * 4);
    if (render(v, p, t, d, draw_with_mode, got)) return 1;
    unsigned moved = 0; // pixels whose value at the offset is not the centre's
    for (uint32_t i = 0; i < W * H; i++) {
      const uint32_t x = i % W, y = i / W;
      if (across_diagonal(i, standard4, sample_count)) {
        memcpy(&want[4 * i], &got[4 * i], 4);
        continue;
      }
      const persp_vertex *tri = x + y < 32 ? quad : quad + 3;
      float at[3], centre[3];
      value(tri, x + 0.25f, y + 0.875f, perspective, at);
      value(tri, x + 0.5f, y + 0.5f, perspective, centre);
      for (int ch = 0; ch < 3; ch++) {
        want[4 * i + ch] = unorm8(at[ch]);
        moved += std::abs(int(unorm8(at[ch])) - int(unorm8(centre[ch]))) > 1;
      }
      want[4 * i + 3] = 255;
    }
    CHECK(moved > W * H / 2);
    bad |= compare(perspective ? "interpolateAtOffset in perspective" : "interpolateAtOffset without perspective", got,
                   want, 1);
  }
  return bad;
}

int run_scene(const char *scene) {
  vk v;
  g_density = strncmp(scene, "density-map", 11) == 0;
  g_density_offset = g_density && strstr(scene, "-offset");
  g_multiview = g_density && strstr(scene, "-views");
  g_layered = g_density && strstr(scene, "-layers");
  if (open_device(v)) return 1;
  DFN(vkCreatePipelineLayout);
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, layout);
  const std::string s = scene;
  // Density-map scenes: the map's form, then -subsampled (with -columns or
  // -moved, two or three columns of bins, or -short, 36 rows), or -offset,
  // -views, -wide and -coords.
  std::string base = s;
  auto suffix = [&](const char *x) {
    const size_t n = strlen(x);
    if (base.size() <= n || base.compare(base.size() - n, n, x) != 0) return false;
    base.resize(base.size() - n);
    return true;
  };
  density_scene ds;
  const uint32_t columns = suffix("-columns") ? 2 : suffix("-moved") ? 3 : 1;
  const bool short_rows = columns == 1 && suffix("-short");
  ds.coords = suffix("-coords");
  ds.wide = suffix("-wide");
  if (suffix("-views")) ds.views = 2;
  if (suffix("-layers")) ds.views = 2, ds.layered = true;
  ds.offset = suffix("-offset");
  const bool subsampled = suffix("-subsampled");
  const bool density = base == "density-map" || base == "density-map-one-bin" || base == "density-map-direct";
  const bool suspended = s == "suspended" || s == "suspended-two-buffers";
  if (s == "bins" || s == "overflow" || s == "input-attachments" || s.rfind("local-read", 0) == 0 ||
      s == "mrt-masks" || density || suspended)
    H = short_rows ? 36 : 64;
  target t;
  t.stencil = s == "stencil-ops" || s == "stencil-compare";
  if (density) {
    t.layers = ds.views;
    if (ds.offset) t.flags = VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT;
  }
  const bool msaa = s.rfind("msaa-", 0) == 0, msaa2 = s.rfind("msaa2-", 0) == 0;
  const VkSampleCountFlagBits samples = s == "msaa8-resolve" ? VK_SAMPLE_COUNT_8_BIT
                                        : msaa                ? VK_SAMPLE_COUNT_4_BIT
                                        : msaa2               ? VK_SAMPLE_COUNT_2_BIT
                                                              : VK_SAMPLE_COUNT_1_BIT;
  if (make_target(v, W, H, t, samples, s == "msaa-depth" || s == "depth-ops" || t.stencil,
                  s == "rg8-target" ? VK_FORMAT_R8G8_UNORM : VK_FORMAT_R8G8B8A8_UNORM))
    return 1;
  VkPipeline smooth, flat;
  if (make_pipeline(v, {draw_smooth_frag, sizeof draw_smooth_frag}, layout, smooth) ||
      make_pipeline(v, {draw_flat_frag, sizeof draw_flat_frag}, layout, flat))
    return 1;
  scene_data d;
  std::vector<uint8_t> got;
  if (s == "coverage") {
    if (fill_scene(v, coverage_tris, 4, d) || render(v, flat, t, d, draw_plain, got)) return 1;
    return compare("coverage", got, expect(coverage_tris, 4, true), 0);
  }
  if (s == "bins") return run_bins(v, t, flat);
  if (suspended) return run_suspended(v, t, flat, s == "suspended-two-buffers");
  if (s == "input-attachments") return run_input_attachments(v, t);
  if (s == "local-read") return run_local_read(v, t);
  if (s == "local-read-rg8") return run_local_read(v, t, VK_FORMAT_R8G8_UNORM);
  if (s == "local-read-swapped") return run_local_read(v, t, VK_FORMAT_B8G8R8A8_UNORM);
  if (s == "overflow") return run_overflow(v, t, flat);
  if (s == "flat") {
    if (fill_scene(v, gradient_tris, 2, d) || render(v, flat, t, d, draw_plain, got)) return 1;
    return compare("flat", got, expect(gradient_tris, 2, true), 0);
  }
  if (s == "flat-last") {
    CHECK(v.provoking_last);
    pipeline_desc pd = {draw_flat_frag, sizeof draw_flat_frag};
    pd.provoking_last = true;
    VkPipeline last;
    if (make_pipeline(v, pd, layout, last) || fill_scene(v, gradient_tris, 2, d) || render(v, last, t, d, draw_plain, got))
      return 1;
    return compare("flat, the last vertex provoking", got, expect(gradient_tris, 2, true, 2), 0);
  }
  if (s == "gradient") {
    if (fill_scene(v, gradient_tris, 2, d) || render(v, smooth, t, d, draw_plain, got)) return 1;
    return compare("gradient", got, expect(gradient_tris, 2, false), 1);
  }
  if (s == "forms") return run_forms(v, t, layout, smooth);
  if (s == "facing") return run_facing(v, t, layout);
  if (s == "perspective") return run_persp(v, t, layout);
  if (s == "clip") return run_clip(v, t, layout);
  if (s == "scissor") return run_scissor(v, t, layout);
  if (s == "fragment") return run_fragment(v, t, layout);
  if (s == "vertex-formats") return run_vertex_formats(v, t, layout);
  if (s == "push-constants") return run_push(v, t);
  if (s == "points") return run_points(v, t, layout);
  if (s == "lines") return run_lines(v, t, layout);
  if (s == "polygon-modes") return run_polygon_modes(v, t, layout);
  if (s == "clip-distances") return run_clip_distances(v, t, layout);
  if (s == "statistics") return run_statistics(v, t, layout, flat);
  if (s == "msaa-coverage") return run_msaa_coverage(v, t, layout);
  if (s == "msaa2-coverage") return run_msaa_coverage(v, t, layout, standard2, 2);
  if (s == "msaa-masks") return run_msaa_masks(v, t, layout);
  if (s == "msaa-depth") return run_msaa_depth(v, t, layout);
  if (s == "msaa8-resolve") return run_msaa8(v, t, layout);
  if (s == "fetch-samples") return run_fetch_samples(v, t);
  if (s == "input-samples") return run_input_samples(v, t);
  if (s == "rg8-target") return run_rg8(v, t, layout);
  if (density) {
    ds.bins = base == "density-map" ? 2 : base == "density-map-one-bin" ? 1 : 0;
    if ((columns > 1 || short_rows) && (!subsampled || ds.bins == 1)) {
      fprintf(stderr, "unknown scene %s\n", scene);
      return 1;
    }
    return subsampled ? run_subsampled(v, t, ds.bins, columns) : run_density_map(v, t, layout, ds);
  }
  if (s == "formats") return run_formats(v, layout);
  if (s == "mrt-masks") return run_mrt_masks(v);
  if (s == "depth-ops") return run_depth_ops(v, t, layout);
  if (s == "blend") return run_blend(v, t, layout);
  if (s == "stencil-ops") return run_stencil_ops(v, t, layout);
  if (s == "stencil-compare") return run_stencil_compare(v, t, layout);
  if (s == "msaa-locations") {
    CHECK(v.sample_locations);
    return run_msaa_coverage(v, t, layout, programmed4);
  }
  if (s == "msaa-sample-shading") return run_sample_shading(v, t);
  if (s == "msaa-min-sample-shading") return run_min_sample_shading(v, t, layout);
  if (s == "msaa-centroid") return run_centroid(v, t, layout);
  if (s == "msaa-interpolate-at") return run_interpolate_at(v, t);
  if (s == "msrtss-load") return run_msrtss_load(v, layout);
  if (s == "msaa2-interpolate-at") return run_interpolate_at(v, t, 2);
  if (s == "msaa-offset-perspective") return run_offset_perspective(v, t);
  fprintf(stderr, "unknown scene %s\n", scene);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCENE\n", argv[0]);
    return 2;
  }
  const int r = run_scene(argv[1]);
  report_bin_stats();
  // And of primitives that bin scaling moved by the offset of the view
  // their viewport names (a per-layer density map).
  using count_fn = uint64_t (*)();
  if (auto get = reinterpret_cast<count_fn>(dlsym(RTLD_DEFAULT, "ombrel_kgsl_viewport_scaled_primitives")))
    fprintf(stderr, "viewport-scaled primitives: %llu\n", (unsigned long long)get());
  report_lrz_stats();
  report_ubwc_stats();
  if (r == 0) printf("ok\n");
  return r;
}
