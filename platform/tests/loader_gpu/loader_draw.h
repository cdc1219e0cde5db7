// What the drawing probes share: the device with its memory types, mapped
// host-visible buffers, and the fixed-point edge tests of their references.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "loader_probe.h"

struct vk {
  loader_instance li;
  VkDevice dev = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties mp{};
  PFN_vkGetDeviceProcAddr gdpa = nullptr;
  bool wide_lines = false;
  template <typename T> T fn(const char *name) { return reinterpret_cast<T>(gdpa(dev, name)); }
};

#define DFN(name) auto name = v.fn<PFN_##name>(#name)

inline uint32_t find_type(const vk &v, uint32_t bits, VkMemoryPropertyFlags want) {
  for (uint32_t t = 0; t < v.mp.memoryTypeCount; t++)
    if ((bits & (1u << t)) && (v.mp.memoryTypes[t].propertyFlags & want) == want) return t;
  return ~0u;
}

struct buffer {
  VkBuffer handle = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  void *map = nullptr;
};

// A zeroed, mapped buffer in host-visible coherent memory.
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
  CHECK(vkBindBufferMemory(v.dev, out.handle, out.mem, 0) == VK_SUCCESS);
  CHECK(vkMapMemory(v.dev, out.mem, 0, VK_WHOLE_SIZE, 0, &out.map) == VK_SUCCESS);
  memset(out.map, 0, size);
  return 0;
}

// An R8G8B8A8 colour target of w×h pixels with a buffer to read it back.
struct target {
  uint32_t w = 0, h = 0;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  buffer readback;
};

inline int make_target(vk &v, uint32_t w, uint32_t h, target &t) {
  DFN(vkCreateImage);
  DFN(vkGetImageMemoryRequirements);
  DFN(vkAllocateMemory);
  DFN(vkBindImageMemory);
  DFN(vkCreateImageView);
  t.w = w;
  t.h = h;
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {w, h, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  CHECK(vkCreateImage(v.dev, &ii, nullptr, &t.image) == VK_SUCCESS);
  VkMemoryRequirements mr;
  vkGetImageMemoryRequirements(v.dev, t.image, &mr);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex = find_type(v, mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  CHECK(ai.memoryTypeIndex != ~0u);
  CHECK(vkAllocateMemory(v.dev, &ai, nullptr, &t.mem) == VK_SUCCESS);
  CHECK(vkBindImageMemory(v.dev, t.image, t.mem, 0) == VK_SUCCESS);
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = t.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = ii.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  CHECK(vkCreateImageView(v.dev, &vi, nullptr, &t.view) == VK_SUCCESS);
  return make_buffer(v, VkDeviceSize(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, t.readback);
}

// Clears the target, runs what `record(cmd)` records inside a rendering over
// the whole target, and copies the target out to `out`.
template <typename F> int render_target(vk &v, const target &t, F &&record, std::vector<uint8_t> &out) {
  DFN(vkCreateCommandPool);
  DFN(vkAllocateCommandBuffers);
  DFN(vkBeginCommandBuffer);
  DFN(vkEndCommandBuffer);
  DFN(vkCmdPipelineBarrier);
  DFN(vkCmdBeginRendering);
  DFN(vkCmdEndRendering);
  DFN(vkCmdCopyImageToBuffer);
  DFN(vkQueueSubmit);
  DFN(vkQueueWaitIdle);
  DFN(vkDestroyCommandPool);
  VkCommandPool pool;
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  CHECK(vkCreateCommandPool(v.dev, &pi, nullptr, &pool) == VK_SUCCESS);
  VkCommandBuffer cmd;
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                    VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  CHECK(vkAllocateCommandBuffers(v.dev, &ai, &cmd) == VK_SUCCESS);
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  CHECK(vkBeginCommandBuffer(cmd, &bi) == VK_SUCCESS);
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = t.image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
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
  vkCmdBeginRendering(cmd, &ri);
  record(cmd);
  vkCmdEndRendering(cmd);
  b.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &b);
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {t.w, t.h, 1};
  vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.readback.handle, 1, &region);
  CHECK(vkEndCommandBuffer(cmd) == VK_SUCCESS);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  CHECK(vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS);
  CHECK(vkQueueWaitIdle(v.queue) == VK_SUCCESS);
  out.assign((uint8_t *)t.readback.map, (uint8_t *)t.readback.map + size_t(t.w) * t.h * 4);
  vkDestroyCommandPool(v.dev, pool, nullptr);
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
inline int create_device(vk &v, const VkPhysicalDeviceFeatures2 &features) {
  float prio = 1;
  VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features, 0, 1, &qi};
  auto create = reinterpret_cast<PFN_vkCreateDevice>(v.li.gipa(v.li.instance, "vkCreateDevice"));
  CHECK(create(v.li.pdev, &di, nullptr, &v.dev) == VK_SUCCESS);
  v.gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(v.li.gipa(v.li.instance, "vkGetDeviceProcAddr"));
  DFN(vkGetDeviceQueue);
  vkGetDeviceQueue(v.dev, 0, 0, &v.queue);
  return 0;
}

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

inline uint8_t unorm8(float f) { return uint8_t(std::lround(std::fmin(std::fmax(f, 0.0f), 1.0f) * 255.0f)); }
