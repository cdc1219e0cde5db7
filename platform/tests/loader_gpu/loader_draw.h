// What the drawing probes share: the device with its memory types, mapped
// host-visible buffers, and the fixed-point edge tests of their references.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "loader_probe.h"

// The instance and device of a probe; going out of scope, it waits until the
// device is idle and destroys what the probe made on it (OWN), last made
// first, then the device and the instance.
struct vk {
  loader_instance li;
  VkDevice dev = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties mp{};
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
  bool wide_lines = false, sample_locations = false, provoking_last = false, dual_src_blend = false;
  std::vector<std::function<void()>> made;

  vk() = default;
  // The objects it destroys are its alone.
  vk(const vk &) = delete;
  vk &operator=(const vk &) = delete;
  ~vk() {
    if (dev) {
      fn<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle")(dev);
      for (auto d = made.rbegin(); d != made.rend(); ++d) (*d)();
      fn<PFN_vkDestroyDevice>("vkDestroyDevice")(dev, nullptr);
    }
    if (li.instance)
      reinterpret_cast<PFN_vkDestroyInstance>(li.gipa(li.instance, "vkDestroyInstance"))(li.instance, nullptr);
  }
  template <typename T> T fn(const char *name) { return reinterpret_cast<T>(gdpa(dev, name)); }
  // `destroy` (a vkDestroy* or vkFreeMemory) destroys `h` when the device
  // closes.
  template <typename H> void own(void(VKAPI_PTR *destroy)(VkDevice, H, const VkAllocationCallbacks *), H h) {
    made.push_back([this, destroy, h] { destroy(dev, h, nullptr); });
  }
};

#define DFN(name) auto name = v.fn<PFN_##name>(#name)
// The device of `v` destroys `handle` through `destroy` when it closes.
#define OWN(destroy, handle) v.own(v.fn<PFN_##destroy>(#destroy), handle)

struct buffer {
  VkBuffer handle = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  void *map = nullptr;
};

// A zeroed, mapped buffer in host-visible coherent memory, which the device
// destroys.
inline int make_buffer(vk &v, VkDeviceSize size, VkBufferUsageFlags usage, buffer &out) {
  DFN(vkCreateBuffer);
  DFN(vkGetBufferMemoryRequirements);
  DFN(vkAllocateMemory);
  DFN(vkBindBufferMemory);
  DFN(vkMapMemory);
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = usage;
  CHECK(vkCreateBuffer(v.dev, &bi, nullptr, &out.handle) == VK_SUCCESS);
  VkMemoryRequirements mr;
  vkGetBufferMemoryRequirements(v.dev, out.handle, &mr);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex =
      find_type(v, mr.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  CHECK(ai.memoryTypeIndex != ~0u);
  CHECK(vkAllocateMemory(v.dev, &ai, nullptr, &out.mem) == VK_SUCCESS);
  OWN(vkFreeMemory, out.mem);
  OWN(vkDestroyBuffer, out.handle);
  CHECK(vkBindBufferMemory(v.dev, out.handle, out.mem, 0) == VK_SUCCESS);
  CHECK(vkMapMemory(v.dev, out.mem, 0, VK_WHOLE_SIZE, 0, &out.map) == VK_SUCCESS);
  memset(out.map, 0, size);
  return 0;
}

// An R8G8B8A8 colour target of w×h pixels with a buffer to read it back;
// a multisampled one has a single-sampled image that the rendering
// resolves into (the average of the samples), which is what is read back.
struct target {
  uint32_t w = 0, h = 0;
  // The colour format and the bytes of its texel in the read-back image.
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  uint32_t texel = 4;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  VkClearColorValue clear = {}; // what the rendering clears the target to
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkImage resolved = VK_NULL_HANDLE;
  VkImageView resolved_view = VK_NULL_HANDLE;
  // A D32 depth buffer of the same samples, cleared to 1, when made; with
  // `stencil` a D32S8 one whose stencil is cleared to 0.
  VkImage depth = VK_NULL_HANDLE;
  VkImageView depth_view = VK_NULL_HANDLE;
  bool stencil = false;
  buffer readback;
  // Queried around the recorded draws when set (an occlusion query pool).
  VkQueryPool occlusion = VK_NULL_HANDLE;
  // Queried around the whole rendering when set (query 0 of the pool).
  VkQueryPool around = VK_NULL_HANDLE;
  // The rendering's fragment density map when set (a linear image the host
  // wrote).
  VkImage density = VK_NULL_HANDLE;
  VkImageView density_view = VK_NULL_HANDLE;
  // Offsets of the density map given at the end of the rendering (one per
  // view) when set.
  bool density_offset = false;
  VkOffset2D density_offsets[2] = {};
  // Array layers of the images, all read back one after the other; the
  // rendering's view mask (multiview) when not 0; the colour image's create
  // flags.
  uint32_t layers = 1, view_mask = 0;
  VkImageCreateFlags flags = 0;
  // Without a view mask: every layer rendered, each with its own layer of
  // the density map.
  bool per_layer_density = false;
  // The rendering's fragment shading-rate attachment of 8x8-pixel texels
  // when set (in its attachment layout).
  VkImageView rate_view = VK_NULL_HANDLE;
};

// A w×h image of `layers` layers in device-local memory and its view of the
// layers from `view_base` on, which the device destroys.
inline int make_image(vk &v, uint32_t w, uint32_t h, VkSampleCountFlagBits samples, VkImageUsageFlags usage,
                      VkImage &image, VkImageView &view, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM,
                      VkImageCreateFlags flags = 0, uint32_t layers = 1, uint32_t view_base = 0) {
  const VkImageAspectFlags aspect = format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT
                                    : format == VK_FORMAT_D32_SFLOAT_S8_UINT
                                        ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                        : VK_IMAGE_ASPECT_COLOR_BIT;
  DFN(vkCreateImage);
  DFN(vkGetImageMemoryRequirements);
  DFN(vkAllocateMemory);
  DFN(vkBindImageMemory);
  DFN(vkCreateImageView);
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.flags = flags;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {w, h, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = layers;
  ii.samples = samples;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  CHECK(vkCreateImage(v.dev, &ii, nullptr, &image) == VK_SUCCESS);
  VkMemoryRequirements mr;
  vkGetImageMemoryRequirements(v.dev, image, &mr);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex = find_type(v, mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  CHECK(ai.memoryTypeIndex != ~0u);
  VkDeviceMemory mem;
  CHECK(vkAllocateMemory(v.dev, &ai, nullptr, &mem) == VK_SUCCESS);
  OWN(vkFreeMemory, mem);
  OWN(vkDestroyImage, image);
  CHECK(vkBindImageMemory(v.dev, image, mem, 0) == VK_SUCCESS);
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  vi.format = ii.format;
  vi.subresourceRange = {aspect, 0, 1, view_base, layers - view_base};
  CHECK(vkCreateImageView(v.dev, &vi, nullptr, &view) == VK_SUCCESS);
  OWN(vkDestroyImageView, view);
  return 0;
}

// `texel`: the bytes of a texel of `format` where it is neither 4 nor
// R8G8's 2.
inline int make_target(vk &v, uint32_t w, uint32_t h, target &t,
                       VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, bool depth = false,
                       VkFormat format = VK_FORMAT_R8G8B8A8_UNORM, uint32_t texel = 0) {
  t.w = w;
  t.h = h;
  t.samples = samples;
  t.format = format;
  t.texel = texel ? texel : format == VK_FORMAT_R8G8_UNORM ? 2 : 4;
  const VkImageUsageFlags read = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (samples == VK_SAMPLE_COUNT_1_BIT) {
    CHECK(make_image(v, w, h, samples, read, t.image, t.view, format, t.flags, t.layers) == 0);
  } else {
    CHECK(make_image(v, w, h, samples, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, t.image, t.view, format) == 0);
    CHECK(make_image(v, w, h, VK_SAMPLE_COUNT_1_BIT, read, t.resolved, t.resolved_view, format) == 0);
  }
  if (depth)
    CHECK(make_image(v, w, h, samples, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, t.depth, t.depth_view,
                     t.stencil ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT) == 0);
  return make_buffer(v, VkDeviceSize(w) * h * t.layers * (t.texel > 4 ? t.texel : 4), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                     t.readback);
}

// A command pool of its own and its one primary command buffer, begun; the
// device destroys the pool.
inline int open_commands(vk &v, VkCommandPool &pool, VkCommandBuffer &cmd) {
  DFN(vkCreateCommandPool);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(vkCreateCommandPool(v.dev, &pi, nullptr, &pool) == VK_SUCCESS);
  OWN(vkDestroyCommandPool, pool);
  return begin_commands(v.gdpa, v.dev, pool, cmd);
}

inline int submit_and_wait(vk &v, VkCommandBuffer cmd) { return submit_and_wait(v.gdpa, v.dev, v.queue, cmd); }

// Records a barrier of the colour image `image` (one level, its first
// `layers` layers) from layout `from` to `to`, each undefined (only
// `from`), one it is rendered in (a colour attachment or its local read), a
// transfer source or sampled by fragment shaders (only `to`).
inline void color_barrier(vk &v, VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                          uint32_t layers = 1) {
  DFN(vkCmdPipelineBarrier);
  const bool undefined = from == VK_IMAGE_LAYOUT_UNDEFINED, copied = to == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
             sampled = to == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = undefined ? 0 : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.dstAccessMask = copied    ? VK_ACCESS_TRANSFER_READ_BIT
                    : sampled ? VK_ACCESS_SHADER_READ_BIT
                              : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
  const VkPipelineStageFlagBits rendered = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  vkCmdPipelineBarrier(cmd, undefined ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : rendered,
                       copied    ? VK_PIPELINE_STAGE_TRANSFER_BIT
                       : sampled ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
                                 : rendered,
                       0, 0, nullptr, 0, nullptr, 1, &b);
}

// Records the copy of `layers` layers from `base` of the w×h colour image
// `image`, a transfer source, into the buffer `to`, one after another.
inline void copy_out(vk &v, VkCommandBuffer cmd, VkImage image, uint32_t w, uint32_t h, VkBuffer to,
                     uint32_t layers = 1, uint32_t base = 0) {
  DFN(vkCmdCopyImageToBuffer);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, base, layers};
  region.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to, 1, &region);
}

// Clears the target, runs what `record(cmd)` records inside a rendering over
// the whole target, and copies the target out to `out`.
template <typename F> int render_target(vk &v, const target &t, F &&record, std::vector<uint8_t> &out) {
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdBeginQuery);
  DFN(vkCmdEndQuery);
  DFN(vkCmdResetQueryPool);
  const VkImage out_image = t.resolved ? t.resolved : t.image;
  VkCommandPool pool;
  VkCommandBuffer cmd;
  if (open_commands(v, pool, cmd)) return 1;
  for (VkImage image : {t.image, t.resolved})
    if (image) color_barrier(v, cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, t.layers);
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (t.depth) {
    VkImageMemoryBarrier db = b;
    db.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    db.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    db.image = t.depth;
    db.subresourceRange = {VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | (t.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0)),
                           0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &db);
  }
  if (t.density) {
    VkImageMemoryBarrier fb = b;
    fb.dstAccessMask = VK_ACCESS_FRAGMENT_DENSITY_MAP_READ_BIT_EXT;
    fb.oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    fb.newLayout = VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT;
    fb.image = t.density;
    fb.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_FRAGMENT_DENSITY_PROCESS_BIT_EXT, 0, 0,
                         nullptr, 0, nullptr, 1, &fb);
  }
  if (t.occlusion) vkCmdResetQueryPool(cmd, t.occlusion, 0, 1);
  if (t.around) {
    vkCmdResetQueryPool(cmd, t.around, 0, 1);
    vkCmdBeginQuery(cmd, t.around, 0, 0);
  }
  VkRenderingAttachmentInfo ca = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = t.view;
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  ca.clearValue.color = t.clear;
  if (t.resolved) {
    ca.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    ca.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
    ca.resolveImageView = t.resolved_view;
    ca.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  }
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {t.w, t.h}};
  ri.layerCount = t.view_mask ? 1 : t.layers;
  ri.viewMask = t.view_mask;
  if (t.per_layer_density) ri.flags = VK_RENDERING_PER_LAYER_FRAGMENT_DENSITY_BIT_VALVE;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  VkRenderingAttachmentInfo da = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  da.imageView = t.depth_view;
  da.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  da.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  da.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  da.clearValue.depthStencil = {1.0f, 0};
  if (t.depth) ri.pDepthAttachment = &da;
  VkRenderingFragmentDensityMapAttachmentInfoEXT fdm = {
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_DENSITY_MAP_ATTACHMENT_INFO_EXT, nullptr, t.density_view,
      VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT};
  if (t.density) ri.pNext = &fdm;
  VkRenderingFragmentShadingRateAttachmentInfoKHR fsr = {
      VK_STRUCTURE_TYPE_RENDERING_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR, ri.pNext, t.rate_view,
      VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR, {8, 8}};
  if (t.rate_view) ri.pNext = &fsr;
  if (t.stencil) ri.pStencilAttachment = &da;
  vkCmdBeginRendering(cmd, &ri);
  if (t.occlusion) vkCmdBeginQuery(cmd, t.occlusion, 0, VK_QUERY_CONTROL_PRECISE_BIT);
  record(cmd);
  if (t.occlusion) vkCmdEndQuery(cmd, t.occlusion, 0);
  if (t.density_offset) {
    DFN(vkCmdEndRendering2EXT);
    const VkRenderPassFragmentDensityMapOffsetEndInfoEXT oi = {
        VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_OFFSET_END_INFO_EXT, nullptr,
        t.view_mask ? uint32_t(__builtin_popcount(t.view_mask)) : 1u, t.density_offsets};
    const VkRenderingEndInfoEXT ei = {VK_STRUCTURE_TYPE_RENDERING_END_INFO_EXT, &oi};
    vkCmdEndRendering2EXT(cmd, &ei);
  } else {
    vkCmdEndRendering(cmd);
  }
  if (t.around) vkCmdEndQuery(cmd, t.around, 0);
  color_barrier(v, cmd, out_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                t.layers);
  copy_out(v, cmd, out_image, t.w, t.h, t.readback.handle, t.layers);
  if (submit_and_wait(v, cmd)) return 1;
  out.assign((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(t.w) * t.h * t.layers * t.texel);
  return 0;
}

// The loader's instance and the memory types of its one physical device.
inline int open_instance(vk &v) {
  CHECK(open_loader_instance(v.li) == 0);
  auto gpmp = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      v.li.gipa(v.li.instance, "vkGetPhysicalDeviceMemoryProperties"));
  gpmp(v.li.pdev, &v.mp);
  return 0;
}

// The device with the features of `features` (a VkPhysicalDeviceFeatures2
// chain) and its one queue.
inline int create_device(vk &v, const VkPhysicalDeviceFeatures2 &features,
                         const std::vector<const char *> &extensions = {}) {
  float prio = 1;
  VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features, 0, 1, &qi};
  di.enabledExtensionCount = uint32_t(extensions.size());
  di.ppEnabledExtensionNames = extensions.data();
  auto create = reinterpret_cast<PFN_vkCreateDevice>(v.li.gipa(v.li.instance, "vkCreateDevice"));
  CHECK(create(v.li.pdev, &di, nullptr, &v.dev) == VK_SUCCESS);
  v.gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(v.li.gipa(v.li.instance, "vkGetDeviceProcAddr"));
  DFN(vkGetDeviceQueue);
  vkGetDeviceQueue(v.dev, 0, 0, &v.queue);
  return 0;
}

// A shader stage's SPIR-V words, none where empty.
struct spirv {
  const uint32_t *words = nullptr;
  size_t size = 0;
  spirv() = default;
  template <size_t N> spirv(const uint32_t (&w)[N]) : words(w), size(sizeof w) {}
};

// What the probes' graphics pipelines share, which a probe changes where it
// tests something else before create(): the stages, one viewport and
// scissor over a w×h target, filled polygons without culling, one sample,
// and for dynamic rendering one R8G8B8A8 colour attachment written whole.
struct pipeline_state {
  std::vector<VkPipelineShaderStageCreateInfo> stages;
  VkViewport vp;
  VkRect2D sc;
  VkPipelineViewportStateCreateInfo vps = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  VkPipelineColorBlendAttachmentState cba = {};
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  const VkFormat color = VK_FORMAT_R8G8B8A8_UNORM;
  VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri};

  pipeline_state(uint32_t w, uint32_t h) : vp{0, 0, float(w), float(h), 0, 1}, sc{{0, 0}, {w, h}} {
    vps.viewportCount = vps.scissorCount = 1;
    vps.pViewports = &vp;
    vps.pScissors = &sc;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    cba.colorWriteMask = 0xf;
    cb.attachmentCount = 1;
    cb.pAttachments = &cba;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &color;
  }
  // Its states point into it.
  pipeline_state(const pipeline_state &) = delete;
  pipeline_state &operator=(const pipeline_state &) = delete;

  // Adds the stage of `code` unless it is empty; false when its module could
  // not be made.
  bool stage(vk &v, VkShaderStageFlagBits bit, const spirv &code) {
    DFN(vkCreateShaderModule);
    if (!code.words) return true;
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, code.size, code.words};
    VkShaderModule m;
    if (vkCreateShaderModule(v.dev, &mi, nullptr, &m) != VK_SUCCESS) return false;
    OWN(vkDestroyShaderModule, m);
    stages.push_back({VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, bit, m, "main"});
    return true;
  }

  int create(vk &v, VkPipelineLayout layout, VkPipeline &out) {
    DFN(vkCreateGraphicsPipelines);
    gi.stageCount = uint32_t(stages.size());
    gi.pStages = stages.data();
    gi.pViewportState = &vps;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pColorBlendState = &cb;
    gi.layout = layout;
    CHECK(vkCreateGraphicsPipelines(v.dev, VK_NULL_HANDLE, 1, &gi, nullptr, &out) == VK_SUCCESS);
    OWN(vkDestroyPipeline, out);
    return 0;
  }
};

// Coverage at pixel centres with vertices snapped to 1/256 pixel: inside,
// or on a top or left edge.
struct fixed_pt {
  int64_t x, y;
};
inline fixed_pt snap(float x, float y) { return {std::llround(x * 256.0), std::llround(y * 256.0)}; }
inline int64_t edge(fixed_pt a, fixed_pt b, fixed_pt p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}
inline bool top_left(fixed_pt a, fixed_pt b) { return (b.y == a.y && b.x > a.x) || b.y < a.y; }

// Whether a triangle of positions in pixels covers the centre of pixel
// (px, py).
inline bool covers(const float (*t)[2], uint32_t px, uint32_t py) {
  fixed_pt a = snap(t[0][0], t[0][1]), b = snap(t[1][0], t[1][1]), c = snap(t[2][0], t[2][1]);
  if (edge(a, b, c) < 0) std::swap(b, c);
  if (edge(a, b, c) == 0) return false;
  const fixed_pt p = {int64_t(px) * 256 + 128, int64_t(py) * 256 + 128};
  const fixed_pt e[3][2] = {{a, b}, {b, c}, {c, a}};
  for (const auto &s : e) {
    const int64_t d = edge(s[0], s[1], p);
    if (d < 0 || (d == 0 && !top_left(s[0], s[1]))) return false;
  }
  return true;
}

inline uint8_t unorm8(float f) { return uint8_t(std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f)); }

// Compares two w x h RGBA8 images channel by channel within `tolerance`: the
// first differences, then on failure both pictures, each pixel as the
// channels that are set (r, g, b, or w for white and . for black), got then
// wanted. 1 when they differ. With OMBREL_PROBE_IMAGES set, the image got is
// appended to that file, so that a script can compare two runs exactly.
inline int compare_rgba8(const char *what, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, uint32_t w,
                         uint32_t h, int tolerance) {
  if (const char *path = getenv("OMBREL_PROBE_IMAGES"))
    if (FILE *f = fopen(path, "ab")) {
      fwrite(got.data(), 1, size_t(w) * h * 4, f);
      fclose(f);
    }
  int bad = 0;
  for (uint32_t i = 0; i < w * h * 4; i++)
    if (std::abs(int(got[i]) - int(want[i])) > tolerance && ++bad <= 12)
      fprintf(stderr, "%s: pixel (%u, %u) channel %u is %u, not %u\n", what, i / 4 % w, i / 4 / w, i % 4, got[i],
              want[i]);
  if (!bad) return 0;
  fprintf(stderr, "%s: %d channels differ; got, wanted:\n", what, bad);
  const auto glyph = [](const uint8_t *p) { return ".rgybmcw"[(p[0] > 127) | (p[1] > 127) << 1 | (p[2] > 127) << 2]; };
  for (uint32_t y = 0; y < h; y++) {
    std::string line(2 * w + 1, ' ');
    for (uint32_t x = 0; x < w; x++) {
      line[x] = glyph(&got[4 * (y * w + x)]);
      line[w + 1 + x] = glyph(&want[4 * (y * w + x)]);
    }
    fprintf(stderr, "%s\n", line.c_str());
  }
  return 1;
}
