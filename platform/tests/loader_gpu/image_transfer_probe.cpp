// Through the Khronos loader on the simulated GPU: image clears, buffer-image
// and image-image copies, scaled, mirrored and filtered blits and resolves,
// for one format of each class in linear and optimal tiling. The reference
// for where a texel lives is the driver's host image copy (the layout
// library's CPU tiling); the expected bytes are computed here. Prints "ok" or every
// difference and exits non-zero. Arguments: "transfers", "resolves" or
// "pass-resolves" (the multisampled source cleared by a render pass rather
// than vkCmdClearColorImage), then optionally a part of the format names to
// run.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "loader_probe.h"

namespace {

// One row of the test table. The row drives both the image that is made and the bytes that are
// expected of it, so a new format needs a consistent set of sizes, a clear value and the bytes
// that clear leaves.
struct format_case {
  const char *name;
  VkFormat format;
  // Passed as the aspect of copy regions and clear ranges. D24_UNORM_S8_UINT therefore has two
  // rows, one for depth and one for stencil, each with its own buffer layout.
  VkImageAspectFlags aspect; // the aspect copied and cleared (one bit)
  // For a depth or stencil aspect this is the size in the buffer, not in the image: the stencil
  // half of D24_UNORM_S8_UINT uses 1 byte, the depth half 4.
  uint32_t texel;            // bytes of a block on the buffer side
  // 1 for plain formats and 4 for the BC rows. Offsets and sizes are worked out in blocks and
  // multiplied by this where Vulkan wants texels.
  uint32_t block;            // block width and height in texels
  // Less than texel just for D24 depth, where 3 of the 4 bytes carry depth and compare() skips the
  // fourth.
  uint32_t keep;             // bytes of a texel that copies define (the rest is undefined)
  VkClearValue clear;
  // Bytes in memory order, lowest address first. For A2B10G10R10, red 0.25 * 1023 rounds to 0x100,
  // green is 0x3ff << 10 and alpha 3 << 30; together 0xc00ffd00, stored as 00 fd 0f c0. The size
  // may be smaller than texel, as in the D24 depth row with 3 bytes.
  std::vector<uint8_t> cleared; // the texel a clear leaves, empty: not clearable
  // Also selects the rows that the resolve modes run, so setting it adds a format to both checks.
  bool filter;                  // 8-bit normalized channels: filtered blits are checked
};

VkClearValue color_f(float r, float g, float b, float a) {
  VkClearValue v = {};
  v.color.float32[0] = r, v.color.float32[1] = g, v.color.float32[2] = b, v.color.float32[3] = a;
  return v;
}
// Fills the same union through its unsigned member, so integer formats get exact bits. A signed
// value is given as its two's complement: 0xfffffffe is -2 and ends up as fe ff in R16_SINT.
VkClearValue color_u(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  VkClearValue v = {};
  v.color.uint32[0] = r, v.color.uint32[1] = g, v.color.uint32[2] = b, v.color.uint32[3] = a;
  return v;
}
// Depth and stencil are both set even though a clear names one aspect; the aspect mask of the
// range decides which of the two is used.
VkClearValue depth(float d, uint32_t s) {
  VkClearValue v = {};
  v.depthStencil = {d, s};
  return v;
}

// Short names that keep the table rows readable; host_io(), the copies and the clears compare or
// pass on the same bits.
constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, D = VK_IMAGE_ASPECT_DEPTH_BIT,
                             S = VK_IMAGE_ASPECT_STENCIL_BIT;

// One format per clear class of the engines (8-bit normalized, sRGB, 16-bit
// float and 10/11-bit, 32-bit float and 16-bit normalized, the three integer
// widths), packed and swapped layouts, depth, stencil and block-compressed.
const format_case cases[] = {
    {"R8G8B8A8_UNORM", VK_FORMAT_R8G8B8A8_UNORM, C, 4, 1, 4, color_f(0.5f, 0.25f, 1, 0), {0x80, 0x40, 0xff, 0x00}, true},
    {"R8G8B8A8_SRGB", VK_FORMAT_R8G8B8A8_SRGB, C, 4, 1, 4, color_f(1, 0.5f, 0, 0.5f), {0xff, 0xbc, 0x00, 0x80}, false},
    {"B8G8R8A8_UNORM", VK_FORMAT_B8G8R8A8_UNORM, C, 4, 1, 4, color_f(1, 0.5f, 0, 1), {0x00, 0x80, 0xff, 0xff}, true},
    {"R8_SNORM", VK_FORMAT_R8_SNORM, C, 1, 1, 1, color_f(-0.5f, 0, 0, 0), {0xc0}, false},
    {"R8_UNORM", VK_FORMAT_R8_UNORM, C, 1, 1, 1, color_f(0.25f, 0, 0, 0), {0x40}, true},
    {"R5G6B5_UNORM_PACK16", VK_FORMAT_R5G6B5_UNORM_PACK16, C, 2, 1, 2, color_f(1, 0, 0, 1), {0x00, 0xf8}, false},
    {"R16G16B16A16_SFLOAT", VK_FORMAT_R16G16B16A16_SFLOAT, C, 8, 1, 8, color_f(1, -2, 0.5f, 65504),
     {0x00, 0x3c, 0x00, 0xc0, 0x00, 0x38, 0xff, 0x7b}, false},
    {"A2B10G10R10_UNORM_PACK32", VK_FORMAT_A2B10G10R10_UNORM_PACK32, C, 4, 1, 4, color_f(0.25f, 1, 0, 1),
     {0x00, 0xfd, 0x0f, 0xc0}, false},
    {"B10G11R11_UFLOAT_PACK32", VK_FORMAT_B10G11R11_UFLOAT_PACK32, C, 4, 1, 4, color_f(1, 2, 0.5f, 1),
     {0xc0, 0x03, 0x20, 0x70}, false},
    {"R16_UNORM", VK_FORMAT_R16_UNORM, C, 2, 1, 2, color_f(0.5f, 0, 0, 0), {0x00, 0x80}, false},
    {"R32G32B32A32_SFLOAT", VK_FORMAT_R32G32B32A32_SFLOAT, C, 16, 1, 16, color_f(1.5f, -3, 0, 1),
     {0, 0, 0xc0, 0x3f, 0, 0, 0x40, 0xc0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f}, false},
    {"R8_UINT", VK_FORMAT_R8_UINT, C, 1, 1, 1, color_u(0x1ab, 0, 0, 0), {0xab}, false},
    {"R16_SINT", VK_FORMAT_R16_SINT, C, 2, 1, 2, color_u(0xfffffffe, 0, 0, 0), {0xfe, 0xff}, false},
    {"R32G32_UINT", VK_FORMAT_R32G32_UINT, C, 8, 1, 8, color_u(0xdeadbeef, 7, 0, 0),
     {0xef, 0xbe, 0xad, 0xde, 7, 0, 0, 0}, false},
    {"D16_UNORM", VK_FORMAT_D16_UNORM, D, 2, 1, 2, depth(0.5f, 0), {0x00, 0x80}, false},
    {"D32_SFLOAT", VK_FORMAT_D32_SFLOAT, D, 4, 1, 4, depth(0.375f, 0), {0x00, 0x00, 0xc0, 0x3e}, false},
    {"D24_UNORM_S8_UINT depth", VK_FORMAT_D24_UNORM_S8_UINT, D, 4, 1, 3, depth(0.5f, 0x5a), {0x00, 0x00, 0x80},
     false},
    {"D24_UNORM_S8_UINT stencil", VK_FORMAT_D24_UNORM_S8_UINT, S, 1, 1, 1, depth(0.5f, 0x5a), {0x5a}, false},
    {"BC1_RGBA_UNORM", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, C, 8, 4, 8, {}, {}, false},
    {"BC3_UNORM", VK_FORMAT_BC3_UNORM_BLOCK, C, 16, 4, 16, {}, {}, false},
};

// The loader's handles plus one function pointer per name in FNS. The list is expanded twice, here
// to declare the members and in main() to load them, so a new entry point needs adding in just one
// place.
struct vk : loader_handles {
#define FN(name) PFN_##name name;
#define FNS(X)                                                                                                         \
  X(vkGetImageMemoryRequirements) X(vkAllocateMemory) X(vkBindImageMemory) X(vkBindBufferMemory) X(vkMapMemory)        \
  X(vkCreateImage) X(vkDestroyImage) X(vkCreateBuffer) X(vkDestroyBuffer) X(vkFreeMemory)                              \
  X(vkGetImageSubresourceLayout) X(vkCmdCopyBufferToImage2) X(vkCmdCopyImageToBuffer2) X(vkCmdCopyImage2)              \
  X(vkCmdBlitImage2) X(vkCmdResolveImage2) X(vkCmdClearColorImage) X(vkCmdClearDepthStencilImage)                      \
  X(vkCmdPipelineBarrier) X(vkCopyMemoryToImage) X(vkCopyImageToMemory) X(vkTransitionImageLayout)                     \
  X(vkGetBufferMemoryRequirements) X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateRenderPass2)                   \
  X(vkDestroyRenderPass) X(vkCreateFramebuffer) X(vkDestroyFramebuffer) X(vkCmdBeginRenderPass2)                       \
  X(vkCmdEndRenderPass2)
  FNS(FN)
};

// Counts differing bytes as well as rows that could not run. main() turns a nonzero value into the
// exit status.
int failures = 0;
// Prefix of the messages: the format and tiling set by main(), to which the checks append level,
// layer or row and then cut it off again. A check that returns early must leave no suffix behind,
// so the suffix is added after the calls that can fail.
std::string where;

// Counts each difference but prints only while the count is at most 24, so a wholly wrong image
// does not flood the output and the total stays right.
void differ(const char *what, size_t at, unsigned got, unsigned want) {
  if (++failures <= 24)
    fprintf(stderr, "%s: %s: byte %zu is 0x%02x, not 0x%02x\n", where.c_str(), what, at, got, want);
}

// An image with its own memory allocation, mapped from creation until free_image(). Extents are
// those of level 0 in texels; level_extent() derives the others.
struct image {
  VkImage handle = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  uint8_t *map = nullptr;
  VkImageTiling tiling;
  uint32_t w, h, levels, layers;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
};

struct buffer {
  VkBuffer handle = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  uint8_t *map = nullptr;
  // The size asked for, which is also the length of the mapping; the allocation itself may be
  // larger.
  VkDeviceSize size = 0;
};

// Makes a buffer usable on both sides of a transfer and leaves it mapped. The memory is host
// coherent, so the CPU writes data and reads results through map with no flush or invalidate.
bool make_buffer(const vk &v, VkDeviceSize size, buffer &b) {
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT};
  if (v.vkCreateBuffer(v.dev, &bi, nullptr, &b.handle) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  v.vkGetBufferMemoryRequirements(v.dev, b.handle, &req);
  const uint32_t type =
      find_type(v, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // The allocation uses req.size, which may exceed the requested size because of the driver's
  // padding.
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
  // The type is tested first, so ~0u, taken to mean that no memory type fits, never reaches
  // vkAllocateMemory.
  if (type == ~0u || v.vkAllocateMemory(v.dev, &ai, nullptr, &b.mem) != VK_SUCCESS) return false;
  b.size = size;
  return v.vkBindBufferMemory(v.dev, b.handle, b.mem, 0) == VK_SUCCESS &&
         v.vkMapMemory(v.dev, b.mem, 0, size, 0, reinterpret_cast<void **>(&b.map)) == VK_SUCCESS;
}

// The memory needs no unmapping first, since vkFreeMemory unmaps it. Resetting the struct leaves
// null handles, which the Vulkan destroy and free calls ignore, so a second call does nothing.
void free_buffer(const vk &v, buffer &b) {
  v.vkDestroyBuffer(v.dev, b.handle, nullptr);
  v.vkFreeMemory(v.dev, b.mem, nullptr);
  b = {};
}

bool make_image(const vk &v, VkFormat f, VkImageTiling tiling, uint32_t w, uint32_t h, uint32_t levels,
                uint32_t layers, VkSampleCountFlagBits samples, image &img) {
  VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = f;
  ci.extent = {w, h, 1};
  ci.mipLevels = levels;
  ci.arrayLayers = layers;
  ci.samples = samples;
  ci.tiling = tiling;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Host transfers keep single-sampled images uncompressed (the reference
  // reads them); multisampled ones have UBWC.
  if (samples == VK_SAMPLE_COUNT_1_BIT)
    ci.usage |= VK_IMAGE_USAGE_HOST_TRANSFER_BIT;
  else
    ci.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (v.vkCreateImage(v.dev, &ci, nullptr, &img.handle) != VK_SUCCESS) return false;
  VkMemoryRequirements req;
  v.vkGetImageMemoryRequirements(v.dev, img.handle, &req);
  const uint32_t type = find_type(v, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
  if (type == ~0u || v.vkAllocateMemory(v.dev, &ai, nullptr, &img.mem) != VK_SUCCESS) return false;
  if (v.vkBindImageMemory(v.dev, img.handle, img.mem, 0) != VK_SUCCESS) return false;
  if (v.vkMapMemory(v.dev, img.mem, 0, VK_WHOLE_SIZE, 0, reinterpret_cast<void **>(&img.map)) != VK_SUCCESS)
    return false;
  // Clears the whole allocation, including whatever padding the driver puts between rows, levels
  // and layers. It has to precede the layout transition, after which the contents belong to the
  // image.
  memset(img.map, 0, req.size);
  img.tiling = tiling, img.w = w, img.h = h, img.levels = levels, img.layers = layers, img.samples = samples;
  // vkTransitionImageLayout accepts only images created with host transfer usage, which
  // multisampled ones lack here.
  if (samples == VK_SAMPLE_COUNT_1_BIT) {
    // Moves all levels and layers to GENERAL, the one layout used by the commands and host copies
    // below, so the tests need no further transitions. The aspect mask is 0 here and filled in
    // next.
    VkHostImageLayoutTransitionInfo t = {VK_STRUCTURE_TYPE_HOST_IMAGE_LAYOUT_TRANSITION_INFO, nullptr, img.handle,
                                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                                         {0, 0, levels, 0, layers}};
    VkFormat fmt = f;
    // Taken from the format and not from the row's aspect: a combined depth-stencil image is
    // transitioned with both aspects, even when the row tests one.
    t.subresourceRange.aspectMask = fmt == VK_FORMAT_D24_UNORM_S8_UINT ? D | S
                                    : fmt == VK_FORMAT_D16_UNORM || fmt == VK_FORMAT_D32_SFLOAT ? D
                                                                                                 : C;
    if (v.vkTransitionImageLayout(v.dev, 1, &t) != VK_SUCCESS) return false;
  }
  return true;
}

void free_image(const vk &v, image &img) {
  v.vkDestroyImage(v.dev, img.handle, nullptr);
  v.vkFreeMemory(v.dev, img.mem, nullptr);
  img = {};
}

// Mip sizes round down but never reach 0: width 45 gives 22 at level 1 and 11 at level 2.
uint32_t level_extent(uint32_t x, uint32_t level) { return std::max(1u, x >> level); }

// The texels of one level and layer, rows packed, in blocks.
struct level_data {
  // Also the row pitch of bytes: block (x, y) starts at (y * bw + x) * texel.
  uint32_t bw, bh; // in blocks
  std::vector<uint8_t> bytes;
};

// Sizes a level and fills it with zeros. Blocks round up, so that a partly covered one counts: a
// 44x28 BC image has 11x7 blocks at level 0, 6x4 at level 1 (22x14 texels) and 3x2 at level 2
// (11x7 texels).
level_data blank(const format_case &fc, const image &img, uint32_t level) {
  level_data d;
  d.bw = (level_extent(img.w, level) + fc.block - 1) / fc.block;
  d.bh = (level_extent(img.h, level) + fc.block - 1) / fc.block;
  d.bytes.assign(size_t(d.bw) * d.bh * fc.texel, 0);
  return d;
}

// Reads or writes one level and layer through the host image copy.
bool host_io(const vk &v, const format_case &fc, const image &img, uint32_t level, uint32_t layer, level_data &d,
             bool write) {
  // One layer per call, because level_data holds one layer.
  const VkImageSubresourceLayers sub = {fc.aspect, level, layer, 1};
  // The extent stays in texels and is not rounded up to blocks. Vulkan allows a partial block
  // where the region reaches the edge of the level.
  const VkExtent3D ext = {level_extent(img.w, level), level_extent(img.h, level), 1};
  if (write) {
    // The two zeros are row length and image height, which Vulkan reads as tightly packed; that is
    // the layout of level_data.
    VkMemoryToImageCopy r = {VK_STRUCTURE_TYPE_MEMORY_TO_IMAGE_COPY, nullptr, d.bytes.data(), 0, 0, sub, {}, ext};
    VkCopyMemoryToImageInfo ci = {VK_STRUCTURE_TYPE_COPY_MEMORY_TO_IMAGE_INFO, nullptr, 0, img.handle,
                                  VK_IMAGE_LAYOUT_GENERAL, 1, &r};
    return v.vkCopyMemoryToImage(v.dev, &ci) == VK_SUCCESS;
  }
  // The driver writes straight into d.bytes, so a caller that reads must pass a level_data already
  // sized by blank() for the same level.
  VkImageToMemoryCopy r = {VK_STRUCTURE_TYPE_IMAGE_TO_MEMORY_COPY, nullptr, d.bytes.data(), 0, 0, sub, {}, ext};
  VkCopyImageToMemoryInfo ci = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_MEMORY_INFO, nullptr, 0, img.handle,
                                VK_IMAGE_LAYOUT_GENERAL, 1, &r};
  return v.vkCopyImageToMemory(v.dev, &ci) == VK_SUCCESS;
}

// Compares the bytes a copy defines.
void compare(const format_case &fc, const char *what, const uint8_t *got, const uint8_t *want, size_t texels) {
  // Both arrays are packed with fc.texel per element, and the offset reported is counted from the
  // start of the arrays passed in, which for a row check is the start of that row.
  for (size_t t = 0; t < texels; t++)
    for (uint32_t b = 0; b < fc.keep; b++)
      if (got[t * fc.texel + b] != want[t * fc.texel + b]) differ(what, t * fc.texel + b, got[t * fc.texel + b],
                                                                  want[t * fc.texel + b]);
}

// Draws one random number per byte, so the data of a row depends on all draws before it.
void random_fill(const format_case &fc, std::mt19937 &rng, uint8_t *p, size_t texels) {
  for (size_t t = 0; t < texels; t++)
    for (uint32_t b = 0; b < fc.texel; b++) p[t * fc.texel + b] = uint8_t(rng());
  // Depth stays in [0, 1] for the float format.
  if (fc.format == VK_FORMAT_D32_SFLOAT)
    for (size_t t = 0; t < texels; t++) {
      // The remainder runs from 0 to 1000000, so both 0.0 and 1.0 can occur. This replaces the
      // random bytes, which could have formed NaNs or values out of range.
      const float f = float(rng() % 1000001) / 1000000.0f;
      memcpy(p + t * 4, &f, 4);
    }
}

// Buffer to image at unaligned offsets and a longer row length, every level
// and layer; checked through the host; then image to buffer of an inner
// rectangle at an unaligned offset.
bool buffer_image_copies(const vk &v, const format_case &fc, image &img, std::mt19937 &rng,
                         std::vector<std::vector<level_data>> &want) {
  // One 4 MiB buffer serves both directions: it is the source of the upload, then is overwritten
  // with 0xcd and becomes the destination of the download.
  buffer buf;
  if (!make_buffer(v, 4 << 20, buf)) return false;
  std::vector<VkBufferImageCopy2> regions;
  // Vulkan wants buffer offsets that are multiples of 4 for depth and stencil, and of the texel or
  // block size for colour. R8_UNORM starts at 3, D16_UNORM at 24 and stencil at 12.
  VkDeviceSize at = 3 * fc.texel * (fc.aspect == C ? 1 : 4);
  // Indexed as want[level][layer]. It describes the image after the upload and is handed on to the
  // later tests as the known contents.
  want.assign(img.levels, {});
  for (uint32_t l = 0; l < img.levels; l++) {
    level_data d = blank(fc, img, l);
    // Level 0 gets 5 extra blocks per row and the others are packed, so both kinds of pitch are
    // covered: 45 texels wide gives a row of 50.
    const uint32_t row = d.bw + (l == 0 ? 5 : 0);
    // The region leaves bufferImageHeight at 0, so the next layer starts right after bh rows, with
    // their padding.
    const VkDeviceSize layer_bytes = VkDeviceSize(row) * d.bh * fc.texel;
    // The padding at the end of rows is random too, so a copy that uses the wrong pitch brings in
    // bytes that do not match.
    random_fill(fc, rng, buf.map + at, layer_bytes * img.layers / fc.texel);
    for (uint32_t k = 0; k < img.layers; k++) {
      // Strips the row padding, leaving the packed form in which host_io() returns the level.
      level_data e = d;
      for (uint32_t y = 0; y < d.bh; y++)
        memcpy(&e.bytes[size_t(y) * d.bw * fc.texel], buf.map + at + k * layer_bytes + size_t(y) * row * fc.texel,
               size_t(d.bw) * fc.texel);
      want[l].push_back(e);
    }
    VkBufferImageCopy2 r = {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
    r.bufferOffset = at;
    // Vulkan counts the row length in texels even for compressed formats: 11 + 5 blocks of BC1
    // become 64.
    r.bufferRowLength = row * fc.block;
    r.imageSubresource = {fc.aspect, l, 0, img.layers};
    r.imageExtent = {level_extent(img.w, l), level_extent(img.h, l), 1};
    regions.push_back(r);
    // Skips the data of all layers plus a gap that grows with the level. For depth and stencil the
    // gap is a multiple of 4, in keeping with the offset rule above.
    at += layer_bytes * img.layers + 64 * (l + 1) + (fc.aspect == C ? fc.texel : 4 * fc.texel);
  }
  recorder rec(v);
  VkCopyBufferToImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2, nullptr, buf.handle, img.handle,
                                   VK_IMAGE_LAYOUT_GENERAL, uint32_t(regions.size()), regions.data()};
  v.vkCmdCopyBufferToImage2(rec.cb, &info);
  // The host reads the image right after this, so the checks rely on submit() returning once the
  // commands have finished.
  if (!rec.submit()) return false;
  for (uint32_t l = 0; l < img.levels; l++)
    for (uint32_t k = 0; k < img.layers; k++) {
      // A fresh zeroed level for each read, so that bytes of an earlier layer cannot pass for the
      // result.
      level_data got = blank(fc, img, l);
      if (!host_io(v, fc, img, l, k, got, false)) return false;
      where += " level " + std::to_string(l) + " layer " + std::to_string(k);
      compare(fc, "buffer to image", got.bytes.data(), want[l][k].bytes.data(), got.bytes.size() / fc.texel);
      where.resize(where.rfind(" level "));
    }

  // Back out: an inner rectangle of each level, all layers, packed rows.
  memset(buf.map, 0xcd, buf.size);
  regions.clear();
  // Keeps each region with its start in the buffer, so that the check after the submit can find
  // its rows again.
  std::vector<std::pair<VkDeviceSize, VkBufferImageCopy2>> outs;
  at = fc.texel * (fc.aspect == C ? 1 : 4) * 5;
  for (uint32_t l = 0; l < img.levels; l++) {
    const level_data &d = want[l][0];
    // The rectangle starts at block (1, 2) where the level is big enough and at 0 otherwise, so it
    // is never empty. The 3x2 blocks of BC level 2 give ox 1 and oy 0.
    const uint32_t ox = d.bw > 2 ? 1 : 0, oy = d.bh > 3 ? 2 : 0;
    VkBufferImageCopy2 r = {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
    // bufferRowLength stays 0 here, so rows are packed to the width of the rectangle and not of
    // the level.
    r.bufferOffset = at;
    r.imageSubresource = {fc.aspect, l, 0, img.layers};
    r.imageOffset = {int32_t(ox * fc.block), int32_t(oy * fc.block), 0};
    // The rectangle runs to the right and bottom edges. For BC level 2, 11x7 texels with ox 1
    // leave 7x7, which covers 2x2 blocks with the last ones partial.
    r.imageExtent = {level_extent(img.w, l) - ox * fc.block, level_extent(img.h, l) - oy * fc.block, 1};
    regions.push_back(r);
    outs.push_back({at, r});
    at += VkDeviceSize(d.bw - ox) * (d.bh - oy) * fc.texel * img.layers + 128 + fc.texel * 4;
  }
  recorder rec2(v);
  VkCopyImageToBufferInfo2 out = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2, nullptr, img.handle,
                                  VK_IMAGE_LAYOUT_GENERAL, buf.handle, uint32_t(regions.size()), regions.data()};
  v.vkCmdCopyImageToBuffer2(rec2.cb, &out);
  if (!rec2.submit()) return false;
  for (uint32_t l = 0; l < img.levels; l++) {
    const VkBufferImageCopy2 &r = outs[l].second;
    // Turns the texel offsets back into blocks, the unit in which want is indexed.
    const uint32_t ox = r.imageOffset.x / fc.block, oy = r.imageOffset.y / fc.block;
    const uint32_t bw = want[l][0].bw - ox, bh = want[l][0].bh - oy;
    for (uint32_t k = 0; k < img.layers; k++)
      for (uint32_t y = 0; y < bh; y++) {
        where += " level " + std::to_string(l) + " layer " + std::to_string(k) + " row " + std::to_string(y);
        // The buffer side is packed by the rectangle (bw by bh blocks per layer), while the
        // expected side steps by the full width of the level and is shifted by ox and oy. One row
        // is compared at a time because the two pitches differ.
        compare(fc, "image to buffer", buf.map + outs[l].first + (size_t(k) * bh + y) * bw * fc.texel,
                &want[l][k].bytes[(size_t(y + oy) * want[l][k].bw + ox) * fc.texel], bw);
        where.resize(where.rfind(" level "));
      }
  }
  free_buffer(v, buf);
  return true;
}

// Clears level 1 (or 0) layer 1 (or 0) and checks every level and layer.
bool clear_image(const vk &v, const format_case &fc, image &img, std::vector<std::vector<level_data>> &want) {
  // Picks a level and layer that are not the first where the image has them. The optimal image
  // with 3 levels and 2 layers gets level 1, layer 1 cleared, so a clear that hits a neighbour
  // shows up.
  const uint32_t l = img.levels > 1 ? 1 : 0, k = img.layers > 1 ? 1 : 0;
  recorder rec(v);
  const VkImageSubresourceRange range = {fc.aspect, l, 1, k, 1};
  if (fc.aspect == C)
    v.vkCmdClearColorImage(rec.cb, img.handle, VK_IMAGE_LAYOUT_GENERAL, &fc.clear.color, 1, &range);
  else
    v.vkCmdClearDepthStencilImage(rec.cb, img.handle, VK_IMAGE_LAYOUT_GENERAL, &fc.clear.depthStencil, 1, &range);
  if (!rec.submit()) return false;
  // Changes the caller's record of the image to match the clear. Only the bytes in cleared are
  // replaced; for D24 depth the fourth byte of each texel stays as it was and compare() passes
  // over it.
  for (size_t t = 0; t < want[l][k].bytes.size() / fc.texel; t++)
    memcpy(&want[l][k].bytes[t * fc.texel], fc.cleared.data(), fc.cleared.size());
  // Reads back the subresources that were not cleared as well, since those must still hold the
  // uploaded data.
  for (uint32_t ll = 0; ll < img.levels; ll++)
    for (uint32_t kk = 0; kk < img.layers; kk++) {
      level_data got = blank(fc, img, ll);
      if (!host_io(v, fc, img, ll, kk, got, false)) return false;
      where += " level " + std::to_string(ll) + " layer " + std::to_string(kk);
      compare(fc, "clear", got.bytes.data(), want[ll][kk].bytes.data(), got.bytes.size() / fc.texel);
      where.resize(where.rfind(" level "));
    }
  return true;
}

// Copies a rectangle of both layers of level 0 into another image of the
// other tiling at an offset.
bool image_copy(const vk &v, const format_case &fc, const image &src, image &dst, std::mt19937 &rng,
                const std::vector<std::vector<level_data>> &have) {
  // The destination is first filled with random texels through the host, so that a write outside
  // the copied rectangle is noticed as well as a missing one.
  std::vector<level_data> before;
  for (uint32_t k = 0; k < dst.layers; k++) {
    level_data d = blank(fc, dst, 0);
    random_fill(fc, rng, d.bytes.data(), d.bytes.size() / fc.texel);
    if (!host_io(v, fc, dst, 0, k, d, true)) return false;
    before.push_back(d);
  }
  // The two images may differ in layer count, and the copy can cover only the layers that both
  // have.
  const uint32_t layers = std::min(src.layers, dst.layers);
  // Source and destination offsets differ on both axes, so swapping them or dropping one gives
  // wrong texels.
  const uint32_t sx = 1, sy = 2, dx = 3, dy = 1; // blocks
  // Takes the largest width that fits both images, less one, so a border stays untouched on the
  // far side too. A 45x27 source and 53x31 destination give min(44, 50) - 1 = 43 wide and min(25,
  // 30) - 1 = 24 high.
  const uint32_t bw = std::min(have[0][0].bw - sx, before[0].bw - dx) - 1;
  const uint32_t bh = std::min(have[0][0].bh - sy, before[0].bh - dy) - 1;
  VkImageCopy2 r = {VK_STRUCTURE_TYPE_IMAGE_COPY_2};
  r.srcSubresource = {fc.aspect, 0, 0, layers};
  r.srcOffset = {int32_t(sx * fc.block), int32_t(sy * fc.block), 0};
  r.dstSubresource = {fc.aspect, 0, 0, layers};
  r.dstOffset = {int32_t(dx * fc.block), int32_t(dy * fc.block), 0};
  r.extent = {bw * fc.block, bh * fc.block, 1};
  recorder rec(v);
  VkCopyImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2, nullptr, src.handle, VK_IMAGE_LAYOUT_GENERAL,
                           dst.handle, VK_IMAGE_LAYOUT_GENERAL, 1, &r};
  v.vkCmdCopyImage2(rec.cb, &info);
  if (!rec.submit()) return false;
  for (uint32_t k = 0; k < layers; k++) {
    // Expected result: the random contents with the rectangle laid over them, taken from the
    // source's known level 0.
    level_data want = before[k];
    for (uint32_t y = 0; y < bh; y++)
      memcpy(&want.bytes[(size_t(y + dy) * want.bw + dx) * fc.texel],
             &have[0][k].bytes[(size_t(y + sy) * have[0][k].bw + sx) * fc.texel], size_t(bw) * fc.texel);
    level_data got = blank(fc, dst, 0);
    if (!host_io(v, fc, dst, 0, k, got, false)) return false;
    where += " layer " + std::to_string(k);
    compare(fc, "image to image", got.bytes.data(), want.bytes.data(), got.bytes.size() / fc.texel);
    where.resize(where.rfind(" layer "));
  }
  return true;
}

// Blits of layer 0 of level 0 into the other image: a nearest 2x
// magnification mirrored in x, and for 8-bit normalized formats a linear 2x
// minification, whose texels are the mean of four, within one step.
bool blits(const vk &v, const format_case &fc, const image &src, image &dst,
           const std::vector<std::vector<level_data>> &have) {
  const level_data &s = have[0][0];
  // Limits the area to half the destination and to the source, then rounds down to even so that
  // halving is exact. A 45x27 source and 53x31 destination give 26x14. Sizes in blocks serve as
  // texels, since main() calls this only for formats with block 1.
  const uint32_t sw = std::min(s.bw, dst.w / 2) & ~1u, sh = std::min(s.bh, dst.h / 2) & ~1u;
  for (int pass = 0; pass < (fc.filter ? 2 : 1); pass++) {
    // The destination already holds the image copy, and in the second pass the first blit too, so
    // its present contents are read back as the base for the expected ones.
    level_data before = blank(fc, dst, 0);
    if (!host_io(v, fc, dst, 0, 0, before, false)) return false;
    level_data want = before;
    VkImageBlit2 r = {VK_STRUCTURE_TYPE_IMAGE_BLIT_2};
    r.srcSubresource = r.dstSubresource = {fc.aspect, 0, 0, 1};
    uint32_t tol = 0;
    if (pass == 0) {
      // Source (0,0)-(sw/2, sh/2) onto destination (sw, 0)-(0, sh): x mirrored.
      r.srcOffsets[0] = {0, 0, 0}, r.srcOffsets[1] = {int32_t(sw / 2), int32_t(sh / 2), 1};
      // The swapped x offsets make the blit mirror. With sw 26, destination x 0 and 1 come from
      // source column 12, and x 24 and 25 from column 0, which is what (sw - 1 - x) / 2 yields.
      r.dstOffsets[0] = {int32_t(sw), 0, 0}, r.dstOffsets[1] = {0, int32_t(sh), 1};
      for (uint32_t y = 0; y < sh; y++)
        for (uint32_t x = 0; x < sw; x++)
          memcpy(&want.bytes[(size_t(y) * want.bw + x) * fc.texel],
                 &s.bytes[(size_t(y / 2) * s.bw + (sw - 1 - x) / 2) * fc.texel], fc.texel);
    } else {
      r.srcOffsets[0] = {0, 0, 0}, r.srcOffsets[1] = {int32_t(sw), int32_t(sh), 1};
      // The smaller result lands at (1, 1), so the first row and column must keep their old
      // texels. For 26x14 the rectangle is 13x7.
      r.dstOffsets[0] = {1, 1, 0}, r.dstOffsets[1] = {int32_t(1 + sw / 2), int32_t(1 + sh / 2), 1};
      for (uint32_t y = 0; y < sh / 2; y++)
        for (uint32_t x = 0; x < sw / 2; x++)
          for (uint32_t b = 0; b < fc.texel; b++) {
            // At exactly half size each sample falls on the corner shared by four source texels,
            // so linear filtering weighs them equally. Here q % 2 picks the column and q / 2 the
            // row of the pair.
            unsigned sum = 0;
            for (uint32_t q = 0; q < 4; q++) sum += s.bytes[(size_t(2 * y + q / 2) * s.bw + 2 * x + q % 2) * fc.texel + b];
            // Adding 2 rounds to nearest: 10, 11, 12 and 13 sum to 46, and 48 / 4 is 12.
            want.bytes[(size_t(y + 1) * want.bw + x + 1) * fc.texel + b] = uint8_t((sum + 2) / 4);
          }
      // Hardware may round the filtered mean differently, so one step of an 8-bit channel is
      // accepted. The nearest blit copies texels and has to match exactly.
      tol = 1;
    }
    recorder rec(v);
    VkBlitImageInfo2 info = {VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2, nullptr, src.handle, VK_IMAGE_LAYOUT_GENERAL,
                             dst.handle, VK_IMAGE_LAYOUT_GENERAL, 1, &r,
                             pass ? VK_FILTER_LINEAR : VK_FILTER_NEAREST};
    v.vkCmdBlitImage2(rec.cb, &info);
    if (!rec.submit()) return false;
    level_data got = blank(fc, dst, 0);
    if (!host_io(v, fc, dst, 0, 0, got, false)) return false;
    // Covers the whole level, including texels outside the blit. The bytes are widened to int so
    // that a negative difference does not wrap before abs().
    for (size_t i = 0; i < got.bytes.size(); i++)
      if (unsigned(std::abs(int(got.bytes[i]) - int(want.bytes[i]))) > tol)
        differ(pass ? "linear minifying blit" : "nearest mirrored blit", i, got.bytes[i], want.bytes[i]);
  }
  return true;
}

// What a render pass that clears and stores a colour attachment needs.
struct clearing_pass {
  VkImageView view = VK_NULL_HANDLE;
  VkRenderPass rp = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
};

// Builds the view first, then the pass, then the framebuffer, which refers to both. The pass has
// no draws: the clear load operation writes the colour and the store operation keeps it in memory.
bool make_clearing_pass(const vk &v, const format_case &fc, const image &img, clearing_pass &p) {
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, img.handle, VK_IMAGE_VIEW_TYPE_2D,
                              fc.format, {}, {C, 0, 1, 0, 1}};
  // The sample count must be that of the image. The layout is GENERAL before and after, so the
  // pass makes no layout change.
  VkAttachmentDescription2 att = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, nullptr, 0, fc.format, img.samples,
                                  VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                                  VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                  VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL};
  VkAttachmentReference2 ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0, VK_IMAGE_LAYOUT_GENERAL, C};
  VkSubpassDescription2 sub = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkRenderPassCreateInfo2 ci = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2, nullptr, 0, 1, &att, 1, &sub};
  if (v.vkCreateImageView(v.dev, &vi, nullptr, &p.view) != VK_SUCCESS ||
      v.vkCreateRenderPass2(v.dev, &ci, nullptr, &p.rp) != VK_SUCCESS)
    return false;
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, p.rp, 1, &p.view,
                                img.w, img.h, 1};
  return v.vkCreateFramebuffer(v.dev, &fi, nullptr, &p.fb) == VK_SUCCESS;
}

// Must wait until the command buffer that uses these objects has finished. The framebuffer goes
// first because it refers to the other two.
void free_clearing_pass(const vk &v, clearing_pass &p) {
  v.vkDestroyFramebuffer(v.dev, p.fb, nullptr);
  v.vkDestroyRenderPass(v.dev, p.rp, nullptr);
  v.vkDestroyImageView(v.dev, p.view, nullptr);
}

// A four-sample colour image cleared (by vkCmdClearColorImage, or by a
// render pass), then resolved into a rectangle of a single-sampled one.
bool resolve(const vk &v, const format_case &fc, std::mt19937 &rng, bool by_pass) {
  image ms, one;
  if (!make_image(v, fc.format, VK_IMAGE_TILING_OPTIMAL, 32, 16, 1, 1, VK_SAMPLE_COUNT_4_BIT, ms) ||
      !make_image(v, fc.format, VK_IMAGE_TILING_OPTIMAL, 40, 20, 1, 1, VK_SAMPLE_COUNT_1_BIT, one))
    return false;
  level_data before = blank(fc, one, 0);
  // Random contents around the resolved rectangle reveal writes that go past its edges.
  random_fill(fc, rng, before.bytes.data(), before.bytes.size() / fc.texel);
  if (!host_io(v, fc, one, 0, 0, before, true)) return false;
  clearing_pass pass;
  if (by_pass && !make_clearing_pass(v, fc, ms, pass)) return false;
  recorder rec(v);
  const VkImageSubresourceRange range = {C, 0, 1, 0, 1};
  if (by_pass) {
    // The render area spans the whole image. The single clear value belongs to attachment 0 and is
    // the same one that vkCmdClearColorImage gets in the other mode.
    VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, pass.rp, pass.fb,
                                {{0, 0}, {ms.w, ms.h}}, 1, &fc.clear};
    VkSubpassBeginInfo sb = {VK_STRUCTURE_TYPE_SUBPASS_BEGIN_INFO, nullptr, VK_SUBPASS_CONTENTS_INLINE};
    VkSubpassEndInfo se = {VK_STRUCTURE_TYPE_SUBPASS_END_INFO};
    // Begin and end with nothing between them are enough, since the clear comes from the
    // attachment's load operation.
    v.vkCmdBeginRenderPass2(rec.cb, &rb, &sb);
    v.vkCmdEndRenderPass2(rec.cb, &se);
  } else {
    v.vkCmdClearColorImage(rec.cb, ms.handle, VK_IMAGE_LAYOUT_GENERAL, &fc.clear.color, 1, &range);
  }
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                             VK_ACCESS_TRANSFER_READ_BIT};
  v.vkCmdPipelineBarrier(rec.cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
  VkImageResolve2 r = {VK_STRUCTURE_TYPE_IMAGE_RESOLVE_2};
  r.srcSubresource = r.dstSubresource = {C, 0, 0, 1};
  // Source texels (4, 2) to (23, 10) go to (5, 3) to (24, 11), inside the 32x16 and 40x20 images
  // with room on all sides.
  r.srcOffset = {4, 2, 0}, r.dstOffset = {5, 3, 0}, r.extent = {20, 9, 1};
  VkResolveImageInfo2 info = {VK_STRUCTURE_TYPE_RESOLVE_IMAGE_INFO_2, nullptr, ms.handle, VK_IMAGE_LAYOUT_GENERAL,
                              one.handle, VK_IMAGE_LAYOUT_GENERAL, 1, &r};
  v.vkCmdResolveImage2(rec.cb, &info);
  const bool ran = rec.submit();
  // Runs whether or not the submit worked, so the pass objects are released before the early
  // return.
  if (by_pass) free_clearing_pass(v, pass);
  if (!ran) return false;
  level_data want = before;
  // All four samples of each source texel hold the same clear colour, so their average is that
  // colour and the cleared bytes can be expected directly. Copying fc.texel bytes needs cleared to
  // hold a whole texel, as it does in the rows with filter set.
  for (uint32_t y = 0; y < 9; y++)
    for (uint32_t x = 0; x < 20; x++)
      memcpy(&want.bytes[(size_t(y + 3) * want.bw + x + 5) * fc.texel], fc.cleared.data(), fc.texel);
  level_data got = blank(fc, one, 0);
  if (!host_io(v, fc, one, 0, 0, got, false)) return false;
  compare(fc, "resolve", got.bytes.data(), want.bytes.data(), got.bytes.size() / fc.texel);
  free_image(v, ms);
  free_image(v, one);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  // The pass variant implies the resolve mode. A first argument that matches neither name, or none
  // at all, runs the transfers.
  const bool by_pass = argc > 1 && !strcmp(argv[1], "pass-resolves");
  const bool resolves = by_pass || (argc > 1 && !strcmp(argv[1], "resolves"));
  loader_instance li;
  if (open_loader_instance(li)) return 1;
  vk v = {};
  auto vkGetPhysicalDeviceFormatProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
      li.gipa(li.instance, "vkGetPhysicalDeviceFormatProperties"));
  loader_device ld;
  if (open_loader_device(li, ld)) return 1;
  take_handles(li, ld, v);
// Tries the core name first and then the one with the EXT suffix, as host image copies were an
// extension before they became core. A pointer stays null if neither exists.
#define DPROC(name)                                                                                                    \
  v.name = reinterpret_cast<PFN_##name>(ld.gdpa(v.dev, #name));                                                      \
  if (!v.name) v.name = reinterpret_cast<PFN_##name>(ld.gdpa(v.dev, #name "EXT"));
  FNS(DPROC)
  CHECK(v.vkCopyMemoryToImage && v.vkCopyImageToMemory && v.vkTransitionImageLayout);

  // The fixed seed makes runs repeatable. Rows left out by the name filter draw no numbers, so a
  // row run by itself sees other data than in a full run.
  std::mt19937 rng(116);
  // A7XX and A8XX write to a depth image only after synchronising their two
  // command-processor threads around its LRZ buffer (packet 0x18), which the
  // simulated GPU does not model and faults on: depth and stencil rows run
  // on the A6XX only.
  const char *gpu = getenv("OMBREL_KGSL_GPU");
  // Looks at the first character alone. With the variable unset this is false and the depth and
  // stencil rows run.
  const bool lrz_sync = gpu && gpu[0] >= '7';
  for (const format_case &fc : cases) {
    // Matches part of the name, so "D24" selects both the depth and the stencil row.
    if (argc > 2 && !strstr(fc.name, argv[2])) continue;
    if (lrz_sync && fc.aspect != C) continue;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(v.pdev, fc.format, &fp);
    if (resolves) {
      // Resolves run for the 8-bit normalized colour rows alone, whose cleared bytes fill a whole
      // texel.
      if (fc.aspect != C || !fc.filter) continue;
      where = std::string(fc.name) + " resolve";
      if (!resolve(v, fc, rng, by_pass)) {
        fprintf(stderr, "%s: could not run\n", where.c_str());
        failures++;
      }
      continue;
    }
    for (VkImageTiling tiling : {VK_IMAGE_TILING_LINEAR, VK_IMAGE_TILING_OPTIMAL}) {
      const VkFormatFeatureFlags feats =
          tiling == VK_IMAGE_TILING_LINEAR ? fp.linearTilingFeatures : fp.optimalTilingFeatures;
      const VkFormatFeatureFlags xfer = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
      // Linear depth/stencil and block-compressed images are not offered.
      if ((feats & xfer) != xfer) {
        // A format must support transfers in optimal tiling, so a lack of them counts as a
        // failure; in linear tiling the combination is merely skipped.
        if (tiling == VK_IMAGE_TILING_OPTIMAL) {
          fprintf(stderr, "%s: optimal tiling without transfers\n", fc.name);
          failures++;
        }
        continue;
      }
      const bool linear = tiling == VK_IMAGE_TILING_LINEAR;
      where = std::string(fc.name) + (linear ? " linear" : " optimal");
      // Odd sizes make the smaller levels round down (45x27, 22x13, 11x6). Block formats get
      // multiples of 4 at level 0, and their smaller levels then end in partial blocks.
      const uint32_t w = fc.block == 4 ? 44 : 45, h = fc.block == 4 ? 28 : 27;
      image a, b;
      // Image a has the tiling under test and b the other one, so copies and blits cross between
      // tilings. Linear images get one level and one layer, the least that Vulkan lets a driver
      // offer for them. The extra 8x4 texels in b leave room for offsets.
      if (!make_image(v, fc.format, tiling, w, h, linear ? 1 : 3, linear ? 1 : 2, VK_SAMPLE_COUNT_1_BIT, a) ||
          !make_image(v, fc.format, linear ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR, w + 8, h + 4, 1,
                      linear ? 2 : 1, VK_SAMPLE_COUNT_1_BIT, b)) {
        fprintf(stderr, "%s: images not made\n", where.c_str());
        failures++;
        continue;
      }
      std::vector<std::vector<level_data>> want;
      // The order matters: the upload fills want, which the image copy then reads as the source's
      // contents. && stops at the first step that fails, and ran holds the later ones back.
      bool ran = buffer_image_copies(v, fc, a, rng, want) && image_copy(v, fc, a, b, rng, want);
      const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
      if (ran && (feats & blit) == blit && fc.aspect == C && fc.block == 1) ran = blits(v, fc, a, b, want);
      // Goes last because it changes both image a and want, which the copies and blits use as
      // their source.
      if (ran && !fc.cleared.empty()) ran = clear_image(v, fc, a, want);
      if (!ran) {
        fprintf(stderr, "%s: a command failed\n", where.c_str());
        failures++;
      }
      free_image(v, a);
      free_image(v, b);
    }
  }
  close_loader_device(li, ld);
  report_ubwc_stats();
  // The number includes differences beyond the 24 printed, and rows that failed to run.
  if (failures) {
    fprintf(stderr, "%d differences\n", failures);
    return 1;
  }
  printf("ok\n");
  return 0;
}
