// Through the Khronos loader on the simulated GPU: draws into several
// viewports, layers and views of a 16x16 R8G8B8A8 target in direct
// rendering, each layer read back and checked against the geometry: a
// rectangle sent to four viewports (each with its scissor) or four layers
// of an array or a 3D image by the vertex, geometry or tessellation
// evaluation stage, the layers cleared or loaded and partly cleared inside
// the rendering; multiview with a view mask by dynamic rendering and by a
// render pass, with only the position or every output differing per view,
// through a geometry stage, and with a viewport per view;
// clip and cull distances and point sizes written by a geometry or an
// evaluation stage. Prints "ok" or what differs and exits non-zero, and the
// simulated GPU's count of draws its bins ran and skipped. Argument: the
// scene (see main).
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "loader_draw.h"
#include "views_index_frag.h"
#include "views_pass_vert.h"
#include "views_quad_tesc.h"
#include "views_quad_vert.h"
#include "views_route_geom.h"
#include "views_route_tese.h"
#include "views_sprite_geom.h"
#include "views_view_frag.h"
#include "views_view_vert.h"
#include "views_viewindex_vert.h"

namespace {

constexpr uint32_t W = 16, H = 16, max_layers = 4;
// What the target is cleared to before the rendering and what its clear
// (load operation) writes.
constexpr uint8_t before[4] = {0x40, 0x40, 0x40, 0xff}, cleared[4] = {0x20, 0x10, 0x08, 0xff};
const float palette[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};

// The rectangle the shaders draw, in clip coordinates: pixel edges in every
// viewport and layer used here.
struct push {
  float rect[4] = {-0.5f, -0.75f, 0.25f, 0.5f};
  int32_t route = 0;
};

// With `per_view_viewports`, the device offers and enables
// VK_QCOM_multiview_per_view_viewports.
int open_device(vk &v, bool per_view_viewports) {
  CHECK(open_instance(v) == 0);
  auto gpf = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
      v.li.gipa(v.li.instance, "vkGetPhysicalDeviceFeatures2"));
  VkPhysicalDeviceVulkan11Features have11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  VkPhysicalDeviceFeatures2 have = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &have11};
  gpf(v.li.pdev, &have);
  CHECK(have11.multiview && have.features.multiViewport && have.features.shaderTessellationAndGeometryPointSize);
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
  f12.shaderOutputLayer = f12.shaderOutputViewportIndex = VK_TRUE;
  VkPhysicalDeviceVulkan11Features f11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &f12};
  f11.multiview = VK_TRUE;
  f11.multiviewGeometryShader = have11.multiviewGeometryShader;
  VkPhysicalDeviceMultiviewPerViewViewportsFeaturesQCOM pvv = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MULTIVIEW_PER_VIEW_VIEWPORTS_FEATURES_QCOM, &f11};
  pvv.multiviewPerViewViewports = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, per_view_viewports ? (void *)&pvv : &f11};
  f.features.tessellationShader = f.features.geometryShader = VK_TRUE;
  f.features.multiViewport = f.features.shaderTessellationAndGeometryPointSize = VK_TRUE;
  f.features.shaderClipDistance = f.features.shaderCullDistance = VK_TRUE;
  if (!per_view_viewports) return create_device(v, f);
  return create_device(v, f, {"VK_QCOM_multiview_per_view_viewports"});
}

// ---------------------------------------------------------------- reference

// Pixels of one layer, RGBA8.
using image = std::vector<uint8_t>;

void put(image &img, uint32_t x, uint32_t y, const float c[4]) {
  for (int k = 0; k < 4; k++) img[4 * (y * W + x) + k] = unorm8(c[k]);
}

// A viewport or scissor rectangle in pixels.
struct area {
  int32_t x, y, w, h;
  bool in(uint32_t px, uint32_t py) const {
    return int32_t(px) >= x && int32_t(px) < x + w && int32_t(py) >= y && int32_t(py) < y + h;
  }
};

// The push rectangle in viewport `vp`, moved by `dx` clip units: its pixels
// inside the scissor take colour `c`. With `lower_left_only` only the
// triangle of its first three corners, and only its right of x = 0 (clip).
void rect_into(image &img, const push &p, const area &vp, const area &sc, const float c[4], float dx = 0,
               bool lower_left_only = false) {
  const auto px = [&](float ndc) { return vp.x + (ndc + dx + 1) * 0.5f * vp.w; };
  const auto py = [&](float ndc) { return vp.y + (ndc + 1) * 0.5f * vp.h; };
  const float x0 = px(p.rect[0]), y0 = py(p.rect[1]), x1 = px(p.rect[2]), y1 = py(p.rect[3]);
  const float t[3][2] = {{x0, y0}, {x1, y0}, {x0, y1}};
  for (uint32_t y = 0; y < H; y++)
    for (uint32_t x = 0; x < W; x++) {
      if (!vp.in(x, y) || !sc.in(x, y)) continue;
      const bool inside = lower_left_only ? covers(t, x, y) && x + 0.5f >= px(0) - dx * 0.5f * vp.w
                                          : x + 0.5f > x0 && x + 0.5f < x1 && y + 0.5f > y0 && y + 0.5f < y1;
      if (inside) put(img, x, y, c);
    }
}

image filled(const uint8_t c[4]) {
  image img(W * H * 4);
  for (uint32_t i = 0; i < W * H; i++) memcpy(&img[4 * i], c, 4);
  return img;
}

// ---------------------------------------------------------------- rendering

struct pipeline_desc {
  spirv vs = views_quad_vert, tcs, tes, gs, fs = views_index_frag;
  VkPrimitiveTopology topo = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  uint32_t viewports = 1;
  uint32_t view_mask = 0;
  VkRenderPass pass = VK_NULL_HANDLE;
};

// The four quadrants as viewports; scissor 3 leaves out a pixel at each
// side of its quadrant, the others are their quadrants.
const area quadrant[4] = {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}};
const area scissor[4] = {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {9, 9, 6, 6}};
const area whole = {0, 0, int32_t(W), int32_t(H)};

struct layered_target {
  uint32_t layers = 1;
  bool slices = false; // a 3D image of `layers` slices
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  buffer readback;
};

int make_layered(vk &v, uint32_t layers, bool slices, layered_target &t) {
  DFN(vkCreateImage);
  DFN(vkGetImageMemoryRequirements);
  DFN(vkAllocateMemory);
  DFN(vkBindImageMemory);
  DFN(vkCreateImageView);
  t.layers = layers;
  t.slices = slices;
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.flags = slices ? VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT : 0;
  ii.imageType = slices ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {W, H, slices ? layers : 1};
  ii.mipLevels = 1;
  ii.arrayLayers = slices ? 1 : layers;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  CHECK(vkCreateImage(v.dev, &ii, nullptr, &t.image) == VK_SUCCESS);
  VkMemoryRequirements mr;
  vkGetImageMemoryRequirements(v.dev, t.image, &mr);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex = find_type(v, mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  CHECK(ai.memoryTypeIndex != ~0u);
  VkDeviceMemory mem;
  CHECK(vkAllocateMemory(v.dev, &ai, nullptr, &mem) == VK_SUCCESS);
  OWN(vkFreeMemory, mem);
  OWN(vkDestroyImage, t.image);
  CHECK(vkBindImageMemory(v.dev, t.image, mem, 0) == VK_SUCCESS);
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = t.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
  vi.format = ii.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
  CHECK(vkCreateImageView(v.dev, &vi, nullptr, &t.view) == VK_SUCCESS);
  OWN(vkDestroyImageView, t.view);
  return make_buffer(v, VkDeviceSize(W) * H * 4 * layers, VK_BUFFER_USAGE_TRANSFER_DST_BIT, t.readback);
}

VkPipelineLayout pipeline_layout(vk &v) {
  DFN(vkCreatePipelineLayout);
  const VkPushConstantRange pcr = {VK_SHADER_STAGE_ALL_GRAPHICS, 0, sizeof(push)};
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 0, nullptr, 1, &pcr};
  VkPipelineLayout l = VK_NULL_HANDLE;
  vkCreatePipelineLayout(v.dev, &pli, nullptr, &l);
  OWN(vkDestroyPipelineLayout, l);
  return l;
}

int make_pipeline(vk &v, VkPipelineLayout layout, const pipeline_desc &pd, VkPipeline &out) {
  pipeline_state ps(W, H);
  CHECK(ps.stage(v, VK_SHADER_STAGE_VERTEX_BIT, pd.vs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, pd.tcs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, pd.tes));
  CHECK(ps.stage(v, VK_SHADER_STAGE_GEOMETRY_BIT, pd.gs));
  CHECK(ps.stage(v, VK_SHADER_STAGE_FRAGMENT_BIT, pd.fs));
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                               0, pd.topo, VK_FALSE};
  VkPipelineTessellationStateCreateInfo ts = {VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO, nullptr, 0, 4};
  VkViewport vp[4];
  VkRect2D sc[4];
  for (uint32_t i = 0; i < 4; i++) {
    const area &a = pd.viewports > 1 ? quadrant[i] : whole, &s = pd.viewports > 1 ? scissor[i] : whole;
    vp[i] = {float(a.x), float(a.y), float(a.w), float(a.h), 0, 1};
    sc[i] = {{s.x, s.y}, {uint32_t(s.w), uint32_t(s.h)}};
  }
  ps.vps.viewportCount = ps.vps.scissorCount = pd.viewports;
  ps.vps.pViewports = vp;
  ps.vps.pScissors = sc;
  ps.ri.viewMask = pd.view_mask;
  ps.gi.pNext = pd.pass ? nullptr : &ps.ri;
  ps.gi.pVertexInputState = &vi;
  ps.gi.pInputAssemblyState = &ia;
  ps.gi.pTessellationState = pd.tes.words ? &ts : nullptr;
  ps.gi.renderPass = pd.pass;
  return ps.create(v, layout, out);
}

// A render pass of one colour attachment over the views of `view_mask`,
// cleared, and its framebuffer on the target.
int make_pass(vk &v, const layered_target &t, uint32_t view_mask, VkRenderPass &pass, VkFramebuffer &fb) {
  DFN(vkCreateRenderPass);
  DFN(vkCreateFramebuffer);
  VkAttachmentDescription ad = {};
  ad.format = VK_FORMAT_R8G8B8A8_UNORM;
  ad.samples = VK_SAMPLE_COUNT_1_BIT;
  ad.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  ad.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  ad.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  ad.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  ad.initialLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  ad.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  const VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sd = {};
  sd.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sd.colorAttachmentCount = 1;
  sd.pColorAttachments = &ref;
  VkRenderPassMultiviewCreateInfo mv = {VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO};
  mv.subpassCount = 1;
  mv.pViewMasks = &view_mask;
  VkRenderPassCreateInfo pi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, &mv, 0, 1, &ad, 1, &sd};
  CHECK(vkCreateRenderPass(v.dev, &pi, nullptr, &pass) == VK_SUCCESS);
  OWN(vkDestroyRenderPass, pass);
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, pass, 1, &t.view, W, H, 1};
  CHECK(vkCreateFramebuffer(v.dev, &fi, nullptr, &fb) == VK_SUCCESS);
  OWN(vkDestroyFramebuffer, fb);
  return 0;
}

struct draw_call {
  push p;
  uint32_t vertices = 6, instances = 1;
};

// What layer l holds before a rendering that loads it.
void before_layer(uint32_t l, uint8_t c[4]) {
  memcpy(c, before, 4);
  c[0] = uint8_t(before[0] + 0x20 * l);
}

// The area of layers 1 and 2 that a clear inside the rendering clears.
constexpr uint32_t inner_at = 3, inner_size = 8;

// Fills every layer with `before`, renders over `layers` layers (or the
// views of `view_mask`, through `pass` when given) cleared to `cleared` with
// the draws, and reads every layer back into `out`. `load`: each layer
// filled with its own colour first (`before_layer`) and loaded, and the
// clear inside the rendering clears the inner area of layers 1 and 2 before
// the draws.
int render(vk &v, layered_target &t, VkPipelineLayout layout, VkPipeline pipe, uint32_t view_mask,
           VkRenderPass pass, VkFramebuffer fb, const std::vector<draw_call> &draws, std::vector<image> &out,
           bool load = false) {
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdClearColorImage);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBeginRenderPass);
  DFN(vkCmdEndRenderPass);
  DFN(vkCmdBindPipeline);
  DFN(vkCmdPushConstants);
  DFN(vkCmdDraw);
  DFN(vkCmdClearAttachments);
  DFN(vkCmdCopyImageToBuffer);
  VkCommandPool cpool;
  VkCommandBuffer cmd;
  if (open_commands(v, cpool, cmd)) return 1;
  const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, t.slices ? 1 : t.layers};
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = t.image;
  b.subresourceRange = all;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  for (uint32_t l = 0; l < (load ? t.layers : 1); l++) {
    uint8_t c[4];
    before_layer(l, c);
    VkClearColorValue first;
    for (int k = 0; k < 4; k++) first.float32[k] = (load ? c[k] : before[k]) / 255.0f;
    VkImageSubresourceRange one = all;
    if (load) one.baseArrayLayer = l, one.layerCount = 1;
    vkCmdClearColorImage(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &first, 1, &one);
  }
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = pass ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
  VkClearValue clear;
  for (int k = 0; k < 4; k++) clear.color.float32[k] = cleared[k] / 255.0f;
  if (pass) {
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass, fb, {{0, 0}, {W, H}}, 1,
                                &clear};
    vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  } else {
    VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = t.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue = clear;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {W, H}};
    ri.layerCount = view_mask ? 1 : t.layers;
    ri.viewMask = view_mask;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cmd, &ri);
  }
  if (load) {
    const VkClearAttachment ca = {VK_IMAGE_ASPECT_COLOR_BIT, 0, clear};
    const VkClearRect cr = {{{int32_t(inner_at), int32_t(inner_at)}, {inner_size, inner_size}}, 1, 2};
    vkCmdClearAttachments(cmd, 1, &ca, 1, &cr);
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
  for (const draw_call &d : draws) {
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, sizeof d.p, &d.p);
    vkCmdDraw(cmd, d.vertices, d.instances, 0, 0);
  }
  if (pass) {
    vkCmdEndRenderPass(cmd);
  } else {
    vkCmdEndRendering(cmd);
    b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  }
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, t.slices ? 1 : t.layers};
  region.imageExtent = {W, H, t.slices ? t.layers : 1};
  vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback.handle, 1, &region);
  if (submit_and_wait(v, cmd)) return 1;
  out.clear();
  for (uint32_t l = 0; l < t.layers; l++) {
    const uint8_t *at = (const uint8_t *)t.readback.map + size_t(l) * W * H * 4;
    out.emplace_back(at, at + W * H * 4);
  }
  return 0;
}

int compare_layers(const std::string &what, const std::vector<image> &got, const std::vector<image> &want) {
  int bad = 0;
  for (size_t l = 0; l < want.size(); l++)
    bad |= compare_rgba8((what + ", layer " + std::to_string(l)).c_str(), got[l], want[l], W, H, 0);
  return bad;
}

// ---------------------------------------------------------------- scenes

// Which stage routes the rectangle: the vertex stage per instance, the
// geometry stage per invocation, the evaluation stage per patch.
enum class router { vertex, geometry, tessellation };

pipeline_desc routed(router by) {
  pipeline_desc pd;
  if (by == router::geometry) {
    pd.vs = views_pass_vert;
    pd.gs = views_route_geom;
  } else if (by == router::tessellation) {
    pd.vs = views_pass_vert;
    pd.tcs = views_quad_tesc;
    pd.tes = views_route_tese;
    pd.topo = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
  }
  return pd;
}

// The draw that sends the rectangle four times along route `route` (0
// viewports, 1 layers, 2 clipped and culled).
draw_call routed_draw(router by, int32_t route, uint32_t copies) {
  draw_call d;
  d.p.route = route;
  if (by == router::vertex) d.instances = copies;
  if (by == router::tessellation) {
    d.p.route += 4;
    d.vertices = 4 * copies;
  }
  return d;
}

// The rectangle in each of the four viewports, in the viewport's colour,
// cut by the viewport's scissor.
int run_viewports(vk &v, router by) {
  layered_target t;
  CHECK(make_layered(v, 1, false, t) == 0);
  const VkPipelineLayout layout = pipeline_layout(v);
  pipeline_desc pd = routed(by);
  pd.viewports = 4;
  VkPipeline pipe;
  CHECK(make_pipeline(v, layout, pd, pipe) == 0);
  const draw_call d = routed_draw(by, 0, 4);
  std::vector<image> got;
  CHECK(render(v, t, layout, pipe, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, {d}, got) == 0);
  std::vector<image> want = {filled(cleared)};
  for (uint32_t i = 0; i < 4; i++) rect_into(want[0], d.p, quadrant[i], scissor[i], palette[i]);
  return compare_layers("viewports", got, want);
}

// The rectangle in each of four layers of an array (or slices of a 3D
// image), in the layer's colour; every layer cleared first, or, with
// `load` (arrays only), loaded with its own colour and layers 1 and 2
// cleared in their inner area.
int run_layers(vk &v, router by, bool slices, bool load = false) {
  layered_target t;
  CHECK(make_layered(v, max_layers, slices, t) == 0);
  const VkPipelineLayout layout = pipeline_layout(v);
  VkPipeline pipe;
  CHECK(make_pipeline(v, layout, routed(by), pipe) == 0);
  const draw_call d = routed_draw(by, 1, 4);
  std::vector<image> got;
  CHECK(render(v, t, layout, pipe, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, {d}, got, load) == 0);
  std::vector<image> want;
  for (uint32_t l = 0; l < max_layers; l++) {
    uint8_t c[4];
    before_layer(l, c);
    want.push_back(filled(load ? c : cleared));
    if (load && (l == 1 || l == 2))
      for (uint32_t y = inner_at; y < inner_at + inner_size; y++)
        for (uint32_t x = inner_at; x < inner_at + inner_size; x++) memcpy(&want[l][4 * (y * W + x)], cleared, 4);
    rect_into(want[l], d.p, whole, whole, palette[l]);
  }
  return compare_layers(load ? "loaded layers" : slices ? "slices" : "layers", got, want);
}

// Clip distance x and a cull distance that drops the second triangle (or
// patch): what is left of the first right of x = 0.
int run_clip(vk &v, router by) {
  layered_target t;
  CHECK(make_layered(v, 1, false, t) == 0);
  const VkPipelineLayout layout = pipeline_layout(v);
  VkPipeline pipe;
  CHECK(make_pipeline(v, layout, routed(by), pipe) == 0);
  const draw_call d = routed_draw(by, 2, 2);
  std::vector<image> got;
  CHECK(render(v, t, layout, pipe, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, {d}, got) == 0);
  std::vector<image> want = {filled(cleared)};
  if (by == router::geometry) {
    rect_into(want[0], d.p, whole, whole, palette[0], 0, true);
  } else {
    push right = d.p;
    right.rect[0] = 0;
    rect_into(want[0], right, whole, whole, palette[0]);
  }
  return compare_layers("clip and cull distances", got, want);
}

// A point of size 4 from the geometry stage at the rectangle's first
// corner: the 4x4 pixels around it.
int run_sprite(vk &v) {
  layered_target t;
  CHECK(make_layered(v, 1, false, t) == 0);
  const VkPipelineLayout layout = pipeline_layout(v);
  pipeline_desc pd;
  pd.vs = views_pass_vert;
  pd.gs = views_sprite_geom;
  VkPipeline pipe;
  CHECK(make_pipeline(v, layout, pd, pipe) == 0);
  draw_call d;
  d.p.route = 4;
  d.vertices = 3;
  std::vector<image> got;
  CHECK(render(v, t, layout, pipe, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, {d}, got) == 0);
  std::vector<image> want = {filled(cleared)};
  // The corner (-0.5, -0.75) is pixel corner (4, 2).
  for (uint32_t y = 0; y < 4; y++)
    for (uint32_t x = 2; x < 6; x++) put(want[0], x, y, palette[0]);
  return compare_layers("a point size from the geometry stage", got, want);
}

// Views 0 and 2 of three layers: each view's rectangle moved right by a
// quarter of the target per view, in the view's colour; layer 1 is not
// rendered (it keeps what it had). `all_outputs`: the vertex stage also
// passes the view as a varying, so the stages run once per view; else only
// its position differs per view. `pass`: through a render pass, else
// dynamic rendering. `geometry`: through a geometry stage as well.
// `viewports`: each view in its own viewport (the quadrants).
int run_multiview(vk &v, bool all_outputs, bool pass, bool geometry = false, bool viewports = false) {
  constexpr uint32_t mask = 0b101;
  layered_target t;
  CHECK(make_layered(v, 3, false, t) == 0);
  const VkPipelineLayout layout = pipeline_layout(v);
  pipeline_desc pd;
  pd.vs = all_outputs ? spirv(views_viewindex_vert) : spirv(views_view_vert);
  pd.fs = all_outputs ? spirv(views_index_frag) : spirv(views_view_frag);
  pd.view_mask = mask;
  if (geometry) pd.gs = views_route_geom;
  if (viewports) pd.viewports = 3;
  VkFramebuffer fb = VK_NULL_HANDLE;
  if (pass) CHECK(make_pass(v, t, mask, pd.pass, fb) == 0);
  VkPipeline pipe;
  CHECK(make_pipeline(v, layout, pd, pipe) == 0);
  draw_call d;
  // Through the geometry stage the rectangle takes the colour of its last
  // invocation.
  d.p.route = 3;
  std::vector<image> got;
  CHECK(render(v, t, layout, pipe, mask, pd.pass, fb, {d}, got) == 0);
  std::vector<image> want;
  for (uint32_t l = 0; l < 3; l++) {
    const bool on = (mask >> l) & 1;
    want.push_back(filled(on ? cleared : before));
    if (on)
      rect_into(want[l], d.p, viewports ? quadrant[l] : whole, viewports ? scissor[l] : whole,
                palette[geometry ? 3 : l], 0.5f * l);
  }
  return compare_layers(pass ? "multiview render pass" : "multiview", got, want);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string scene = argv[1];
  vk v;
  if (open_device(v, scene == "multiview-viewports")) return 1;
  int bad = -1;
  if (scene == "viewports") bad = run_viewports(v, router::vertex);
  if (scene == "viewports-geometry") bad = run_viewports(v, router::geometry);
  if (scene == "viewports-tessellation") bad = run_viewports(v, router::tessellation);
  if (scene == "layers") bad = run_layers(v, router::vertex, false);
  if (scene == "layers-geometry") bad = run_layers(v, router::geometry, false);
  if (scene == "layers-tessellation") bad = run_layers(v, router::tessellation, false);
  if (scene == "slices") bad = run_layers(v, router::vertex, true);
  if (scene == "load-layers") bad = run_layers(v, router::vertex, false, true);
  if (scene == "clip-geometry") bad = run_clip(v, router::geometry);
  if (scene == "clip-tessellation") bad = run_clip(v, router::tessellation);
  if (scene == "sprite-geometry") bad = run_sprite(v);
  if (scene == "multiview") bad = run_multiview(v, false, false);
  if (scene == "multiview-replay") bad = run_multiview(v, true, false);
  if (scene == "multiview-pass") bad = run_multiview(v, false, true);
  if (scene == "multiview-pass-replay") bad = run_multiview(v, true, true);
  if (scene == "multiview-geometry") bad = run_multiview(v, true, false, true);
  if (scene == "multiview-viewports") bad = run_multiview(v, false, false, false, true);
  if (bad < 0) {
    printf("unknown scene %s\n", scene.c_str());
    return 2;
  }
  report_bin_stats();
  report_lrz_stats();
  report_ubwc_stats();
  if (bad) {
    printf("%s differs\n", scene.c_str());
    return 1;
  }
  printf("ok\n");
  return 0;
}
