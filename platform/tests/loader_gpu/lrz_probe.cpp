// Through the Khronos loader on the simulated GPU: scenes of rectangles at
// given depths in a 64x64 R8G8B8A8 target with a D32 depth attachment,
// checked against a CPU reference that runs the same depth tests, writes and
// blends: front to back and back to front under LESS and GREATER, a compare
// direction that changes within a pass, depth writes off, shaders that can
// discard or write depth, colour writes off and blending, depth clears of
// several values (in the pass, by vkCmdClearAttachments and by
// vkCmdClearDepthStencilImage), secondary command buffers, a depth
// attachment loaded from an earlier pass and one a copy wrote in between,
// a shader that moves depth back behind a rectangle it must not hide, two
// views of a multiview rendering into the second and third layers of the
// images, whose rectangles lie in another order in each view, and a
// layered rendering into the same layers whose draws each pick one. Run
// with the driver's LRZ on and off and in each render mode, every scene
// gives the same image. With the
// argument "count" after the scene, the draws marked counted are measured
// with a pipeline-statistics query and their fragment-shader invocations
// reported on stderr as "fragment invocations: N". Prints "ok" or what
// differs and exits non-zero.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "loader_draw.h"
#include "lrz_depth_frag.h"
#include "lrz_discard_frag.h"
#include "lrz_flat_frag.h"
#include "lrz_greater_frag.h"
#include "lrz_layer_vert.h"
#include "lrz_quad_vert.h"
#include "lrz_view_vert.h"

namespace {

constexpr uint32_t W = 64, H = 64;
constexpr VkFormat depth_format = VK_FORMAT_D32_SFLOAT;

enum fs_kind { fs_flat, fs_discard, fs_greater, fs_depth };
enum color_mode { color_write, color_none, color_add };

struct quad {
  int x0, y0, x1, y1;
  float z;
  float r, g, b;
  VkCompareOp op = VK_COMPARE_OP_LESS;
  bool write = true;
  fs_kind fs = fs_flat;
  color_mode color = color_write;
  float bias = 0; // what the depth-writing shaders add to z
  bool counted = false;
  float z1 = 0;       // the depth in view 1 of a multiview rendering
  uint32_t layer = 0; // the layer of a layered rendering
};

struct push {
  float rect[4];
  float color[4];
  float z, bias;
};

bool compare_op(VkCompareOp op, float a, float b) {
  switch (op) {
  case VK_COMPARE_OP_NEVER: return false;
  case VK_COMPARE_OP_LESS: return a < b;
  case VK_COMPARE_OP_EQUAL: return a == b;
  case VK_COMPARE_OP_LESS_OR_EQUAL: return a <= b;
  case VK_COMPARE_OP_GREATER: return a > b;
  case VK_COMPARE_OP_NOT_EQUAL: return a != b;
  case VK_COMPARE_OP_GREATER_OR_EQUAL: return a >= b;
  default: return true;
  }
}

struct probe {
  // Multiview: the views, each the image layer after the one before, from
  // layer 1 of the images' `layers`; else one view of one layer. Layered:
  // the same layers, a rendering of as many layers whose draws each pick
  // one.
  uint32_t views = 1, layers = 1;
  bool layered = false;
  vk v;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::map<int, VkPipeline> pipelines; // by shader and colour mode
  VkImage color = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
  VkImageView color_view = VK_NULL_HANDLE, depth_view = VK_NULL_HANDLE;
  buffer readback;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE, rec = VK_NULL_HANDLE;
  VkQueryPool stats = VK_NULL_HANDLE;
  bool counting = false;
  uint32_t counted = 0;
  bool first_pass = true, in_pass = false;
  // The reference per view: stored colour bytes and depths.
  std::vector<std::vector<uint8_t>> ref;
  std::vector<std::vector<float>> ref_depth;
};

uint32_t view_mask(const probe &p) { return p.views > 1 && !p.layered ? (1u << p.views) - 1 : 0; }

int open_device(probe &p) {
  vk &v = p.v;
  CHECK(open_instance(v) == 0);
  VkPhysicalDeviceVulkan11Features f11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
  f11.multiview = view_mask(p) != 0;
  VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f11};
  f12.shaderOutputLayer = p.layered;
  VkPhysicalDeviceVulkan13Features f13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &f12};
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceFeatures2 f = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13};
  f.features.pipelineStatisticsQuery = VK_TRUE;
  CHECK(create_device(v, f) == 0);
  DFN(vkCreatePipelineLayout);
  DFN(vkCreateCommandPool);
  DFN(vkCreateQueryPool);
  VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push)};
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  CHECK(vkCreatePipelineLayout(v.dev, &li, nullptr, &p.layout) == VK_SUCCESS);
  OWN(vkDestroyPipelineLayout, p.layout);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(vkCreateCommandPool(v.dev, &pi, nullptr, &p.pool) == VK_SUCCESS);
  OWN(vkDestroyCommandPool, p.pool);
  VkQueryPoolCreateInfo qi = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
  qi.queryCount = 8;
  qi.pipelineStatistics = VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
  CHECK(vkCreateQueryPool(v.dev, &qi, nullptr, &p.stats) == VK_SUCCESS);
  OWN(vkDestroyQueryPool, p.stats);
  p.ref.assign(p.views, std::vector<uint8_t>(W * H * 4, 0));
  p.ref_depth.assign(p.views, std::vector<float>(W * H, 0));
  if (p.views > 1) {
    // Images of the probe's layers, viewed from layer 1 (one layer a view).
    CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                     p.color, p.color_view, VK_FORMAT_R8G8B8A8_UNORM, 0, p.layers, 1) == 0);
    CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, p.depth, p.depth_view,
                     depth_format, 0, p.layers, 1) == 0);
    return make_buffer(v, W * H * 4 * p.views, VK_BUFFER_USAGE_TRANSFER_DST_BIT, p.readback);
  }
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT,
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, p.color, p.color_view) == 0);
  CHECK(make_image(v, W, H, VK_SAMPLE_COUNT_1_BIT,
                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, p.depth,
                   p.depth_view, depth_format) == 0);
  return make_buffer(v, W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, p.readback);
}

int pipeline_of(probe &p, fs_kind fs, color_mode cm, VkPipeline &out) {
  const int key = fs * 4 + cm;
  if (auto it = p.pipelines.find(key); it != p.pipelines.end()) return out = it->second, 0;
  vk &v = p.v;
  DFN(vkCreateShaderModule);
  DFN(vkCreateGraphicsPipelines);
  const uint32_t *code[] = {lrz_flat_frag, lrz_discard_frag, lrz_greater_frag, lrz_depth_frag};
  const size_t size[] = {sizeof lrz_flat_frag, sizeof lrz_discard_frag, sizeof lrz_greater_frag,
                         sizeof lrz_depth_frag};
  VkShaderModule m[2];
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, sizeof lrz_quad_vert,
                                 lrz_quad_vert};
  if (p.layered)
    mi.codeSize = sizeof lrz_layer_vert, mi.pCode = lrz_layer_vert;
  else if (p.views > 1)
    mi.codeSize = sizeof lrz_view_vert, mi.pCode = lrz_view_vert;
  CHECK(vkCreateShaderModule(v.dev, &mi, nullptr, &m[0]) == VK_SUCCESS);
  OWN(vkDestroyShaderModule, m[0]);
  mi.codeSize = size[fs];
  mi.pCode = code[fs];
  CHECK(vkCreateShaderModule(v.dev, &mi, nullptr, &m[1]) == VK_SUCCESS);
  OWN(vkDestroyShaderModule, m[1]);
  VkPipelineShaderStageCreateInfo st[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, m[0], "main"},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, m[1], "main"}};
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr,
                                               0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP};
  VkViewport vp = {0, 0, float(W), float(H), 0, 1};
  VkRect2D sc = {{0, 0}, {W, H}};
  VkPipelineViewportStateCreateInfo vps = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO, nullptr, 0, 1, &vp,
                                           1, &sc};
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState cba = {};
  cba.colorWriteMask = cm == color_none ? 0 : 0xf;
  if (cm == color_add) {
    cba.blendEnable = VK_TRUE;
    cba.srcColorBlendFactor = cba.dstColorBlendFactor = VK_BLEND_FACTOR_ONE;
    cba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    cba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  }
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &cba;
  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
                                VK_DYNAMIC_STATE_DEPTH_COMPARE_OP};
  VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0, 3, dyn};
  const VkFormat cf = VK_FORMAT_R8G8B8A8_UNORM;
  VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = 1;
  ri.pColorAttachmentFormats = &cf;
  ri.depthAttachmentFormat = depth_format;
  ri.viewMask = view_mask(p);
  VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};
  gi.stageCount = 2;
  gi.pStages = st;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vps;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pDepthStencilState = &ds;
  gi.pColorBlendState = &cb;
  gi.pDynamicState = &dy;
  gi.layout = p.layout;
  CHECK(vkCreateGraphicsPipelines(v.dev, VK_NULL_HANDLE, 1, &gi, nullptr, &out) == VK_SUCCESS);
  OWN(vkDestroyPipeline, out);
  p.pipelines[key] = out;
  return 0;
}

void barrier(probe &p, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to) {
  vk &v = p.v;
  DFN(vkCmdPipelineBarrier);
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {aspect, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};
  vkCmdPipelineBarrier(p.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &b);
}

int start(probe &p) {
  vk &v = p.v;
  DFN(vkCmdResetQueryPool);
  if (begin_commands(v.gdpa, v.dev, p.pool, p.cmd)) return 1;
  if (p.counting) vkCmdResetQueryPool(p.cmd, p.stats, 0, 8);
  barrier(p, p.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  barrier(p, p.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  return 0;
}

// A secondary command buffer that continues the rendering; the draws go
// into it.
int open_secondary(probe &p) {
  vk &v = p.v;
  DFN(vkAllocateCommandBuffers);
  DFN(vkBeginCommandBuffer);
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, p.pool,
                                    VK_COMMAND_BUFFER_LEVEL_SECONDARY, 1};
  CHECK(vkAllocateCommandBuffers(v.dev, &ai, &p.rec) == VK_SUCCESS);
  const VkFormat cf = VK_FORMAT_R8G8B8A8_UNORM;
  VkCommandBufferInheritanceRenderingInfo ir = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO};
  ir.colorAttachmentCount = 1;
  ir.pColorAttachmentFormats = &cf;
  ir.depthAttachmentFormat = depth_format;
  ir.viewMask = view_mask(p);
  ir.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkCommandBufferInheritanceInfo ii = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO, &ir};
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                 VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT, &ii};
  CHECK(vkBeginCommandBuffer(p.rec, &bi) == VK_SUCCESS);
  return 0;
}

// A rendering over the whole target: colour cleared to black in the first
// one and loaded after; depth cleared to `clear` or (clear < 0) loaded.
// With `secondary` the draws go into a secondary command buffer.
int begin(probe &p, float clear, bool secondary = false) {
  vk &v = p.v;
  DFN(vkCmdBeginRendering);
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = p.color_view;
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.loadOp = p.first_pass ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  ca.clearValue.color = {{0, 0, 0, 1}};
  VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  da.imageView = p.depth_view;
  da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  da.loadOp = clear >= 0 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
  da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  da.clearValue.depthStencil = {clear, 0};
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.flags = secondary ? VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT : 0;
  ri.renderArea = {{0, 0}, {W, H}};
  ri.layerCount = p.layered ? p.views : 1;
  ri.viewMask = view_mask(p);
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  ri.pDepthAttachment = &da;
  vkCmdBeginRendering(p.cmd, &ri);
  for (uint32_t k = 0; k < p.views; k++) {
    if (p.first_pass)
      for (uint32_t i = 0; i < W * H; i++) p.ref[k][4 * i + 3] = 255;
    if (clear >= 0) std::fill(p.ref_depth[k].begin(), p.ref_depth[k].end(), clear);
  }
  p.first_pass = false;
  p.in_pass = true;
  p.rec = p.cmd;
  return secondary ? open_secondary(p) : 0;
}

// The secondary's draws end and run in the primary.
int run_secondary(probe &p) {
  vk &v = p.v;
  DFN(vkEndCommandBuffer);
  DFN(vkCmdExecuteCommands);
  CHECK(p.rec != p.cmd);
  CHECK(vkEndCommandBuffer(p.rec) == VK_SUCCESS);
  vkCmdExecuteCommands(p.cmd, 1, &p.rec);
  return 0;
}

// The draws so far run; the next ones go into another secondary.
int next_secondary(probe &p) { return run_secondary(p) || open_secondary(p); }

int end(probe &p) {
  vk &v = p.v;
  DFN(vkCmdEndRendering);
  if (p.rec != p.cmd) CHECK(run_secondary(p) == 0);
  vkCmdEndRendering(p.cmd);
  p.in_pass = false;
  barrier(p, p.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  barrier(p, p.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  return 0;
}

int draw(probe &p, const quad &q) {
  vk &v = p.v;
  DFN(vkCmdBindPipeline);
  DFN(vkCmdSetDepthTestEnable);
  DFN(vkCmdSetDepthWriteEnable);
  DFN(vkCmdSetDepthCompareOp);
  DFN(vkCmdPushConstants);
  DFN(vkCmdDraw);
  DFN(vkCmdBeginQuery);
  DFN(vkCmdEndQuery);
  VkPipeline pipe;
  CHECK(pipeline_of(p, q.fs, q.color, pipe) == 0);
  vkCmdBindPipeline(p.rec, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
  vkCmdSetDepthTestEnable(p.rec, VK_TRUE);
  vkCmdSetDepthWriteEnable(p.rec, q.write);
  vkCmdSetDepthCompareOp(p.rec, q.op);
  CHECK(p.views == 1 || q.fs == fs_flat || q.fs == fs_discard);
  const float last = p.layered ? float(q.layer) : p.views > 1 ? q.z1 : q.bias;
  const push pc = {{float(q.x0), float(q.y0), float(q.x1), float(q.y1)}, {q.r, q.g, q.b, 1}, q.z, last};
  vkCmdPushConstants(p.rec, p.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
  const bool count = q.counted && p.counting;
  if (count) {
    CHECK(p.rec == p.cmd && p.counted < 8);
    vkCmdBeginQuery(p.cmd, p.stats, p.counted, 0);
  }
  vkCmdDraw(p.rec, 4, 1, 0, 0);
  if (count) vkCmdEndQuery(p.cmd, p.stats, p.counted++);
  // The reference: the pixel centres inside the rectangle, the depth the
  // shader leaves, the test, then the colour and depth writes.
  const float rgb[3] = {q.r, q.g, q.b};
  for (uint32_t k = 0; k < p.views; k++) {
    if (p.layered && k != q.layer) continue;
    const float z = k && !p.layered ? q.z1 : q.fs == fs_greater || q.fs == fs_depth ? q.z + q.bias : q.z;
    for (int y = std::max(q.y0, 0); y < std::min(q.y1, int(H)); y++)
      for (int x = std::max(q.x0, 0); x < std::min(q.x1, int(W)); x++) {
        const uint32_t i = y * W + x;
        if (!compare_op(q.op, z, p.ref_depth[k][i])) continue;
        if (q.write) p.ref_depth[k][i] = z;
        for (int c = 0; c < 3; c++) {
          uint8_t &px = p.ref[k][4 * i + c];
          if (q.color == color_write) px = unorm8(rgb[c]);
          if (q.color == color_add) px = unorm8(float(px) / 255.0f + rgb[c]);
        }
      }
  }
  return 0;
}

// vkCmdClearAttachments of the depth in a rectangle.
int clear_depth_rect(probe &p, int x0, int y0, int x1, int y1, float value) {
  vk &v = p.v;
  DFN(vkCmdClearAttachments);
  VkClearAttachment a = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, {}};
  a.clearValue.depthStencil = {value, 0};
  VkClearRect r = {{{x0, y0}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}}, 0, 1};
  vkCmdClearAttachments(p.rec, 1, &a, 1, &r);
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) p.ref_depth[0][y * W + x] = value;
  return 0;
}

// vkCmdClearDepthStencilImage outside a rendering.
int clear_depth_image(probe &p, float value) {
  vk &v = p.v;
  DFN(vkCmdClearDepthStencilImage);
  CHECK(!p.in_pass);
  barrier(p, p.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearDepthStencilValue c = {value, 0};
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  vkCmdClearDepthStencilImage(p.cmd, p.depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
  barrier(p, p.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  std::fill(p.ref_depth[0].begin(), p.ref_depth[0].end(), value);
  return 0;
}

// A copy of `value` into every depth of the image, outside a rendering.
int copy_depth(probe &p, float value) {
  vk &v = p.v;
  DFN(vkCmdCopyBufferToImage);
  CHECK(!p.in_pass);
  buffer src;
  CHECK(make_buffer(v, W * H * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, src) == 0);
  std::fill((float *)src.map, (float *)src.map + W * H, value);
  barrier(p, p.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.imageExtent = {W, H, 1};
  vkCmdCopyBufferToImage(p.cmd, src.handle, p.depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier(p, p.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  std::fill(p.ref_depth[0].begin(), p.ref_depth[0].end(), value);
  return 0;
}

// Submits, reads the target back and compares it with the reference.
int finish(probe &p, const char *scene) {
  vk &v = p.v;
  DFN(vkGetQueryPoolResults);
  barrier(p, p.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // The views' layers one after another.
  copy_out(v, p.cmd, p.color, W, H, p.readback.handle, p.views, p.views > 1 ? 1u : 0u);
  if (submit_and_wait(v, p.cmd)) return 1;
  if (p.counted) {
    std::vector<uint64_t> n(p.counted);
    CHECK(vkGetQueryPoolResults(v.dev, p.stats, 0, p.counted, 8 * n.size(), n.data(), 8,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS);
    uint64_t sum = 0;
    for (uint64_t k : n) sum += k;
    fprintf(stderr, "fragment invocations: %llu\n", (unsigned long long)sum);
  }
  int bad = 0;
  for (uint32_t k = 0; k < p.views; k++) {
    const uint8_t *at = (const uint8_t *)p.readback.map + W * H * 4 * k;
    const std::string what = p.views > 1 ? std::string(scene) + ", view " + std::to_string(k) : scene;
    bad |= compare_rgba8(what.c_str(), std::vector<uint8_t>(at, at + W * H * 4), p.ref[k], W, H, 1);
  }
  return bad;
}

// ---------------------------------------------------------------- scenes

constexpr VkCompareOp LESS = VK_COMPARE_OP_LESS, LEQUAL = VK_COMPARE_OP_LESS_OR_EQUAL,
                      GREATER = VK_COMPARE_OP_GREATER, GEQUAL = VK_COMPARE_OP_GREATER_OR_EQUAL;

// Three overlapping rectangles, red in front, green, blue behind (under
// `op`, "in front" is what the op passes); two edges cut 8x8 blocks.
void three(quad out[3], VkCompareOp op) {
  const bool greater = op == GREATER || op == GEQUAL;
  const float near = greater ? 0.75f : 0.25f, far = greater ? 0.25f : 0.75f;
  out[0] = {0, 0, 40, 40, near, 1, 0, 0, op};
  out[1] = {16, 16, 64, 64, 0.5f, 0, 1, 0, op};
  out[2] = {4, 4, 60, 60, far, 0, 0, 1, op};
}

int scene_order(probe &p, VkCompareOp op, bool back_to_front, bool secondary) {
  quad q[3];
  three(q, op);
  const bool greater = op == GREATER || op == GEQUAL;
  CHECK(begin(p, greater ? 0.0f : 1.0f, secondary) == 0);
  for (int k = 0; k < 3; k++) {
    CHECK(draw(p, q[back_to_front ? 2 - k : k]) == 0);
    if (secondary && k == 1) CHECK(next_secondary(p) == 0);
  }
  return end(p);
}

// LESS draws with depth writes, then GREATER with writes (LRZ must be
// off from there on), then LESS again; and LESS, GREATER without writes
// (that draw alone skips LRZ), LESS.
int scene_direction_change(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 48, 48, 0.5f, 1, 0, 0, LESS}) == 0);
  CHECK(draw(p, {8, 8, 64, 64, 0.75f, 0, 1, 0, GREATER}) == 0);
  CHECK(draw(p, {0, 24, 64, 40, 0.625f, 0, 0, 1, LESS}) == 0);
  CHECK(draw(p, {16, 0, 32, 64, 0.25f, 1, 1, 0, LEQUAL}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 32, 64, 0.25f, 1, 0, 1, LESS}) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.5f, 0, 1, 1, GREATER, false}) == 0);
  CHECK(draw(p, {16, 16, 64, 48, 0.375f, 1, 1, 1, LESS}) == 0);
  CHECK(draw(p, {0, 8, 64, 16, 0.75f, 0, 0, 1, LESS}) == 0);
  return end(p);
}

// Draws that test without writing depth, between ones that write.
int scene_no_depth_write(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 40, 40, 0.25f, 1, 0, 0, LESS}) == 0);
  CHECK(draw(p, {8, 8, 64, 64, 0.5f, 0, 1, 0, LESS, false}) == 0);
  CHECK(draw(p, {24, 24, 56, 56, 0.375f, 0, 0, 1, LESS}) == 0);
  CHECK(draw(p, {0, 32, 64, 64, 0.625f, 1, 1, 0, LESS, false}) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.875f, 1, 0, 1, LEQUAL}) == 0);
  return end(p);
}

// A shader that can discard behind and in front of a rectangle that wrote
// depth (its tests run after it: LRZ is what keeps the hidden one from
// being shaded); shaders that write depth, one that says it only moves it
// back and one that says nothing.
int scene_shader_depth(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.25f, 1, 0, 0, LESS}) == 0);
  quad hidden = {8, 8, 56, 56, 0.5f, 0, 1, 0, LESS};
  hidden.fs = fs_discard;
  hidden.counted = true;
  CHECK(draw(p, hidden) == 0);
  quad front = {0, 32, 40, 64, 0.125f, 0, 0, 1, LESS};
  front.fs = fs_discard;
  CHECK(draw(p, front) == 0);
  quad back = {16, 0, 48, 64, 0.0625f, 1, 1, 0, LESS};
  back.fs = fs_greater;
  back.bias = 0.25f; // at 0.3125: behind the red, in front of the blue
  CHECK(draw(p, back) == 0);
  quad any = {0, 0, 24, 24, 0.5f, 1, 0, 1, LESS};
  any.fs = fs_depth;
  any.bias = -0.375f; // at 0.125
  CHECK(draw(p, any) == 0);
  quad late = {40, 40, 64, 64, 0.1875f, 0, 1, 1, LESS};
  late.fs = fs_depth;
  late.bias = 0.5f; // at 0.6875: hidden
  CHECK(draw(p, late) == 0);
  return end(p);
}

// Colour writes off and blending with depth writes, which must keep LRZ
// from being written where it would cull colour that shows.
int scene_color_modes(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.5f, 0.25f, 0, 0, LESS}) == 0);
  quad depth_only = {0, 0, 32, 64, 0.25f, 1, 1, 1, LESS};
  depth_only.color = color_none;
  CHECK(draw(p, depth_only) == 0);
  CHECK(draw(p, {0, 0, 64, 32, 0.375f, 0, 1, 0, LESS}) == 0);
  quad add = {16, 16, 48, 48, 0.125f, 0.25f, 0.25f, 0.25f, LESS};
  add.color = color_add;
  CHECK(draw(p, add) == 0);
  CHECK(draw(p, {8, 8, 56, 56, 0.1875f, 0, 0, 1, LESS}) == 0);
  CHECK(draw(p, add) == 0);
  return end(p);
}

// Depth clears of values between the ends, in passes one after another: a
// pass's LRZ never keeps what an earlier one wrote.
int scene_clears(probe &p) {
  CHECK(begin(p, 0.5f) == 0);
  CHECK(draw(p, {0, 0, 40, 40, 0.25f, 1, 0, 0, LESS}) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.75f, 0, 1, 0, LESS}) == 0);
  CHECK(draw(p, {16, 16, 64, 64, 0.4375f, 0, 0, 1, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, 0.8125f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.75f, 1, 1, 0, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, 0.3f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.625f, 1, 0, 1, GREATER}) == 0);
  CHECK(draw(p, {0, 0, 32, 32, 0.3125f, 0, 1, 1, GREATER}) == 0);
  CHECK(draw(p, {32, 32, 64, 64, 0.25f, 1, 1, 1, GREATER}) == 0);
  return end(p);
}

// vkCmdClearAttachments of depth in the middle of a pass, and
// vkCmdClearDepthStencilImage between passes that load depth.
int scene_clear_commands(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.25f, 1, 0, 0, LESS}) == 0);
  CHECK(clear_depth_rect(p, 8, 8, 40, 40, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.5f, 0, 1, 0, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.125f, 0, 0, 1, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(clear_depth_image(p, 1.0f) == 0);
  CHECK(begin(p, -1) == 0);
  CHECK(draw(p, {0, 0, 64, 40, 0.75f, 1, 1, 0, LESS}) == 0);
  CHECK(draw(p, {0, 16, 64, 64, 0.875f, 1, 0, 1, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(clear_depth_image(p, 0.0f) == 0);
  CHECK(begin(p, -1) == 0);
  CHECK(draw(p, {0, 0, 48, 48, 0.5f, 0, 1, 1, GREATER}) == 0);
  CHECK(draw(p, {16, 16, 64, 64, 0.25f, 1, 1, 1, GREATER}) == 0);
  return end(p);
}

// A depth attachment that an earlier pass wrote, loaded: its rectangles
// hide and show what the next pass draws.
int scene_load(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 32, 64, 0.25f, 1, 0, 0, LESS}) == 0);
  CHECK(draw(p, {32, 0, 64, 32, 0.625f, 0, 1, 0, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, -1) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.5f, 0, 0, 1, LESS}) == 0);
  CHECK(draw(p, {8, 8, 56, 56, 0.375f, 1, 1, 0, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, -1, true) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.4375f, 1, 0, 1, LESS}) == 0);
  return end(p);
}

// A copy into the depth image between passes that load it: the copy leaves
// depths behind the earlier pass's rectangle, which must not cull what the
// next pass draws there.
int scene_copy(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.25f, 1, 0, 0, LESS}) == 0);
  CHECK(end(p) == 0);
  CHECK(begin(p, -1) == 0);
  CHECK(draw(p, {0, 0, 64, 64, 0.125f, 0, 1, 0, LESS, false}) == 0);
  CHECK(end(p) == 0);
  CHECK(copy_depth(p, 0.875f) == 0);
  CHECK(begin(p, -1) == 0);
  CHECK(draw(p, {0, 0, 64, 48, 0.5f, 0, 0, 1, LESS}) == 0);
  CHECK(draw(p, {16, 16, 64, 64, 0.75f, 1, 1, 0, LESS}) == 0);
  return end(p);
}

// A shader that moves depth back: its depth test runs after it, and the
// rasterizer's depths are nearer than the ones it leaves, so it must write
// no bounds from them (as the LRZ feedback of the late mode would) that
// cull the rectangle between the two depths; the rectangle behind it,
// whose shader may discard, stays hidden.
int scene_feedback(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  quad back = {0, 0, 64, 64, 0.125f, 1, 0, 0, LESS};
  back.fs = fs_greater;
  back.bias = 0.25f; // at 0.375
  CHECK(draw(p, back) == 0);
  quad hidden = {8, 8, 56, 56, 0.5f, 0, 1, 0, LESS};
  hidden.fs = fs_discard;
  CHECK(draw(p, hidden) == 0);
  CHECK(draw(p, {16, 16, 48, 48, 0.25f, 0, 0, 1, LESS}) == 0);
  return end(p);
}

// Two views whose rectangles lie front to back in one and back to front in
// the other, and a second pass that loads both views' depth: each view's
// LRZ is its own layer's.
int scene_multiview(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  quad q[3];
  three(q, LESS);
  for (int k = 0; k < 3; k++) {
    q[k].z1 = 1.0f - q[k].z;
    CHECK(draw(p, q[k]) == 0);
  }
  CHECK(end(p) == 0);
  CHECK(begin(p, -1) == 0);
  quad late = {0, 0, 64, 64, 0.625f, 1, 1, 0, LESS};
  late.z1 = 0.375f;
  late.fs = fs_discard;
  CHECK(draw(p, late) == 0);
  return end(p);
}

// Layer 0 draws a rectangle near the front; layer 1 then draws, behind it,
// one far back, one nearer and one over the whole target nearer still:
// each layer's LRZ is its own.
int scene_layered(probe &p) {
  CHECK(begin(p, 1.0f) == 0);
  quad q[3];
  three(q, LESS);
  q[1].layer = q[2].layer = 1;
  std::swap(q[1].z, q[2].z);
  for (const quad &k : q) CHECK(draw(p, k) == 0);
  quad front = {0, 0, 64, 64, 0.375f, 1, 1, 0, LESS};
  front.layer = 1;
  CHECK(draw(p, front) == 0);
  return end(p);
}

int run_scene(probe &p, const std::string &s) {
  if (s == "front-to-back") return scene_order(p, LESS, false, false);
  if (s == "back-to-front") return scene_order(p, LESS, true, false);
  if (s == "front-to-back-lequal") return scene_order(p, LEQUAL, false, false);
  if (s == "greater-front-to-back") return scene_order(p, GREATER, false, false);
  if (s == "greater-back-to-front") return scene_order(p, GEQUAL, true, false);
  if (s == "secondary") return scene_order(p, LESS, true, true) || scene_order(p, GREATER, false, true);
  if (s == "direction-change") return scene_direction_change(p);
  if (s == "no-depth-write") return scene_no_depth_write(p);
  if (s == "shader-depth") return scene_shader_depth(p);
  if (s == "color-modes") return scene_color_modes(p);
  if (s == "clears") return scene_clears(p);
  if (s == "clear-commands") return scene_clear_commands(p);
  if (s == "load") return scene_load(p);
  if (s == "copy") return scene_copy(p);
  if (s == "multiview") return scene_multiview(p);
  if (s == "feedback") return scene_feedback(p);
  if (s == "layered") return scene_layered(p);
  fprintf(stderr, "unknown scene %s\n", s.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s scene [count]\n", argv[0]);
    return 2;
  }
  probe p;
  p.counting = argc > 2 && strcmp(argv[2], "count") == 0;
  if (strcmp(argv[1], "multiview") == 0) p.views = 2, p.layers = 3;
  if (strcmp(argv[1], "layered") == 0) p.views = 2, p.layers = 3, p.layered = true;
  const bool failed = open_device(p) || start(p) || run_scene(p, argv[1]) || finish(p, argv[1]);
  report_lrz_stats();
  report_ubwc_stats();
  if (failed) {
    printf("failed\n");
    return 1;
  }
  printf("ok\n");
  return 0;
}
