// Host image copies on the KGSL stand-in's mapped memory, checked against a
// reference read of each level through the layout library.
#include <cstring>
#include <random>
#include <vector>

#include "ko_gpu_fixture.h"
#include "zelphi/layout/zpl6_tile.h"
#include "zelphi/vulkan/ko_copy.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_image.h"

namespace host_copy_test {

namespace {

using bytes = std::vector<uint8_t>;

class KoHostCopy : public KoGpu {
protected:
  VkDevice device() const { return ko_device_to_handle(dev); }

  ko_image *make(VkFormat f, uint32_t w, uint32_t h, uint32_t levels, uint32_t layers,
                 VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL, uint32_t depth = 1) {
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.imageType = depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    i.format = f;
    i.extent = {w, h, depth};
    i.mipLevels = levels, i.arrayLayers = layers;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    i.tiling = tiling;
    i.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_HOST_TRANSFER_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(device(), &i, nullptr, &img), VK_SUCCESS);
    images.push_back(img);
    VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, img};
    VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    ko_GetImageMemoryRequirements2(device(), &ri, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.memoryRequirements.size, 0};
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
    mems.push_back(mem);
    VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, img, mem, 0};
    EXPECT_EQ(ko_BindImageMemory2(device(), 1, &bind), VK_SUCCESS);
    ko_image *image = ko_image_from_handle(img);
    EXPECT_NE(image->map, nullptr);
    // Random contents, so that a copy that touches too much shows.
    std::mt19937 rng(uint32_t(images.size()));
    auto *p = static_cast<uint8_t *>(image->map);
    for (uint64_t k = 0; k < image->total_size; k++) p[k] = uint8_t(rng());
    return image;
  }

  void TearDown() override {
    for (VkImage i : images) ko_DestroyImage(device(), i, nullptr);
    for (VkDeviceMemory m : mems) ko_FreeMemory(device(), m, nullptr);
    KoGpu::TearDown();
  }

  zpl_ubwc_config cfg() const {
    return {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
            zpl_macrotile_mode(pdev->ubwc_macrotile_mode)};
  }

  // One layer of one level as tightly packed rows of blocks, read through
  // the layout library.
  bytes level_view(ko_image *image, uint32_t plane, uint32_t level, uint32_t layer, uint32_t *bw_out = nullptr,
                   uint32_t *bh_out = nullptr) {
    const zpl_layout &l = image->layout[plane];
    const auto *d = util_format_description(l.format);
    const uint32_t bw = (zpl_minify(l.width, level) + d->block_width - 1) / d->block_width;
    const uint32_t bh = (zpl_minify(l.height, level) + d->block_height - 1) / d->block_height;
    if (bw_out) *bw_out = bw;
    if (bh_out) *bh_out = bh;
    bytes out(size_t(bw) * bh * l.cpp);
    const uint8_t *base = static_cast<uint8_t *>(image->map) + zpl_layer_offset(&l, level, layer);
    const zpl_ubwc_config c = cfg();
    if (zpl_level_tile_mode(&l, level) == TILE6_LINEAR) {
      for (uint32_t r = 0; r < bh; r++)
        memcpy(&out[size_t(r) * bw * l.cpp], base + size_t(r) * zpl_level_pitch(&l, level), size_t(bw) * l.cpp);
    } else {
      zpl6_memcpy_tiled_to_linear(0, 0, bw, bh, base, out.data(), &l, level, bw * l.cpp, &c);
    }
    return out;
  }

  // One region of each host copy, as the tests issue them.
  VkResult to_image(ko_image *dst, const VkMemoryToImageCopy &rg, VkHostImageCopyFlags flags = 0) {
    VkCopyMemoryToImageInfo info = {VK_STRUCTURE_TYPE_COPY_MEMORY_TO_IMAGE_INFO};
    info.flags = flags;
    info.dstImage = ko_image_to_handle(dst);
    info.regionCount = 1;
    info.pRegions = &rg;
    return ko_CopyMemoryToImage(device(), &info);
  }
  VkResult to_memory(ko_image *src, const VkImageToMemoryCopy &rg) {
    VkCopyImageToMemoryInfo info = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_MEMORY_INFO};
    info.srcImage = ko_image_to_handle(src);
    info.regionCount = 1;
    info.pRegions = &rg;
    return ko_CopyImageToMemory(device(), &info);
  }
  VkResult image_to_image(ko_image *src, ko_image *dst, const VkImageCopy2 &rg) {
    VkCopyImageToImageInfo info = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_IMAGE_INFO};
    info.srcImage = ko_image_to_handle(src);
    info.dstImage = ko_image_to_handle(dst);
    info.regionCount = 1;
    info.pRegions = &rg;
    return ko_CopyImageToImage(device(), &info);
  }

  std::vector<VkImage> images;
  std::vector<VkDeviceMemory> mems;
};

bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

// Writes a rectangle (in blocks) from rows of `row_pitch` bytes into a
// packed level view.
void put_rect(bytes &view, uint32_t view_w, uint32_t cpp, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
              const uint8_t *src, size_t row_pitch) {
  for (uint32_t r = 0; r < h; r++)
    memcpy(&view[(size_t(y + r) * view_w + x) * cpp], src + r * row_pitch, size_t(w) * cpp);
}

// Uploads a rectangle of every level and reads each whole level back: only
// the rectangle changes, and the read gives what the layout holds. Covers
// each block size, a block format, linear images and the levels of a tiled
// image narrower than its tiling threshold.
TEST_F(KoHostCopy, RoundTripsEveryLevel) {
  open("740");
  const VkFormat formats[] = {VK_FORMAT_R8_UNORM,          VK_FORMAT_R8G8_UNORM,         VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_BC1_RGB_UNORM_BLOCK};
  bool saw_linear_level_of_tiled = false;
  uint32_t seed = 1;
  for (VkFormat f : formats)
    for (VkImageTiling tiling : {VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_TILING_LINEAR}) {
      SCOPED_TRACE(testing::Message() << "format " << f << " tiling " << tiling);
      ko_image *image = make(f, 96, 64, 5, 2, tiling);
      const zpl_layout &l = image->layout[0];
      const auto *d = util_format_description(l.format);
      for (uint32_t level = 0; level < 5; level++) {
        SCOPED_TRACE(level);
        saw_linear_level_of_tiled |= l.tile_mode && zpl_level_tile_mode(&l, level) == TILE6_LINEAR;
        uint32_t vw, vh;
        bytes ref = level_view(image, 0, level, 1, &vw, &vh);
        // A rectangle away from the origin, with host rows longer than it.
        const uint32_t x = vw / 4, y = vh / 3, w = std::max(vw / 2, 1u), h = std::max(vh / 2, 1u);
        const uint32_t row_blocks = w + 3;
        const bytes host = random_bytes(size_t(row_blocks) * h * l.cpp, seed++);
        VkMemoryToImageCopy rg = {VK_STRUCTURE_TYPE_MEMORY_TO_IMAGE_COPY};
        rg.pHostPointer = host.data();
        rg.memoryRowLength = row_blocks * d->block_width;
        rg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 1};
        rg.imageOffset = {int32_t(x * d->block_width), int32_t(y * d->block_height), 0};
        rg.imageExtent = {w * d->block_width, h * d->block_height, 1};
        ASSERT_EQ(to_image(image, rg), VK_SUCCESS);
        put_rect(ref, vw, l.cpp, x, y, w, h, host.data(), size_t(row_blocks) * l.cpp);
        ASSERT_EQ(level_view(image, 0, level, 1), ref);

        // The whole level back, tightly packed (row length 0).
        bytes back(ref.size());
        VkImageToMemoryCopy rb = {VK_STRUCTURE_TYPE_IMAGE_TO_MEMORY_COPY};
        rb.pHostPointer = back.data();
        rb.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 1};
        rb.imageExtent = {std::max(l.width >> level, 1u), std::max(l.height >> level, 1u), 1};
        ASSERT_EQ(to_memory(image, rb), VK_SUCCESS);
        ASSERT_EQ(back, ref);
      }
    }
  EXPECT_TRUE(saw_linear_level_of_tiled);
}

// Tiled to tiled with a rectangle that starts and ends inside the source's
// UBWC blocks: every texel of it arrives once, nothing around it changes.
TEST_F(KoHostCopy, TiledToTiledUnalignedRectangle) {
  open("740");
  for (VkFormat f : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16_UNORM, VK_FORMAT_R32G32B32A32_SFLOAT}) {
    SCOPED_TRACE(f);
    ko_image *src = make(f, 80, 72, 1, 1);
    ko_image *dst = make(f, 80, 72, 1, 1);
    ASSERT_NE(src->layout[0].tile_mode, 0);
    ASSERT_NE(dst->layout[0].tile_mode, 0);
    const uint32_t cpp = src->layout[0].cpp;
    uint32_t vw, vh;
    const bytes s = level_view(src, 0, 0, 0, &vw, &vh);
    bytes ref = level_view(dst, 0, 0, 0);
    VkImageCopy2 rg = {VK_STRUCTURE_TYPE_IMAGE_COPY_2};
    rg.srcSubresource = rg.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    rg.srcOffset = {3, 5, 0};
    rg.dstOffset = {11, 2, 0};
    rg.extent = {61, 59, 1};
    ASSERT_EQ(image_to_image(src, dst, rg), VK_SUCCESS);
    put_rect(ref, vw, cpp, 11, 2, 61, 59, &s[(size_t(5) * vw + 3) * cpp], size_t(vw) * cpp);
    EXPECT_EQ(level_view(dst, 0, 0, 0), ref);
  }
}

// With the memcpy flag whole depth slices move as they lie, the host pointer
// advancing by the slice size, the offset x and y ignored; without it a 3D
// region copies slices 2 to 4 and an array region layers 1 and 2.
TEST_F(KoHostCopy, MemcpyFlagAndLayerRuns) {
  open("740");
  ko_image *vol = make(VK_FORMAT_R8G8B8A8_UNORM, 32, 16, 1, 1, VK_IMAGE_TILING_OPTIMAL, 6);
  const zpl_layout &l = vol->layout[0];
  const uint32_t slice = l.levels[0].slice_size;
  const bytes host = random_bytes(size_t(slice) * 3, 7);
  VkMemoryToImageCopy rg = {VK_STRUCTURE_TYPE_MEMORY_TO_IMAGE_COPY};
  rg.pHostPointer = host.data();
  rg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  rg.imageOffset = {0, 0, 2};
  rg.imageExtent = {32, 16, 3};
  const bytes before(static_cast<uint8_t *>(vol->map), static_cast<uint8_t *>(vol->map) + vol->total_size);
  ASSERT_EQ(to_image(vol, rg, VK_HOST_IMAGE_COPY_MEMCPY_BIT), VK_SUCCESS);
  const auto *mem = static_cast<uint8_t *>(vol->map);
  const size_t first = l.levels[0].offset + size_t(2) * slice;
  EXPECT_EQ(memcmp(mem + first, host.data(), host.size()), 0);
  EXPECT_EQ(memcmp(mem, before.data(), first), 0);
  EXPECT_EQ(memcmp(mem + first + host.size(), before.data() + first + host.size(),
                   vol->total_size - first - host.size()),
            0);

  // Read slices 2-4 back through the tiled path, and compare with what the
  // layout holds at each slice.
  bytes back(size_t(32) * 16 * 4 * 3);
  VkImageToMemoryCopy rb = {VK_STRUCTURE_TYPE_IMAGE_TO_MEMORY_COPY};
  rb.pHostPointer = back.data();
  rb.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  rb.imageOffset = {0, 0, 2};
  rb.imageExtent = {32, 16, 3};
  ASSERT_EQ(to_memory(vol, rb), VK_SUCCESS);
  for (uint32_t j = 0; j < 3; j++)
    EXPECT_EQ(bytes(back.begin() + j * 2048, back.begin() + (j + 1) * 2048), level_view(vol, 0, 0, 2 + j)) << j;

  ko_image *arr = make(VK_FORMAT_R8G8B8A8_UNORM, 32, 16, 1, 4);
  const bytes two = random_bytes(size_t(32) * 16 * 4 * 2, 9);
  const bytes layer0 = level_view(arr, 0, 0, 0), layer3 = level_view(arr, 0, 0, 3);
  rg.pHostPointer = two.data();
  rg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 2};
  rg.imageOffset = {0, 0, 0};
  rg.imageExtent = {32, 16, 1};
  ASSERT_EQ(to_image(arr, rg), VK_SUCCESS);
  EXPECT_EQ(level_view(arr, 0, 0, 1), bytes(two.begin(), two.begin() + 2048));
  EXPECT_EQ(level_view(arr, 0, 0, 2), bytes(two.begin() + 2048, two.end()));
  EXPECT_EQ(level_view(arr, 0, 0, 0), layer0);
  EXPECT_EQ(level_view(arr, 0, 0, 3), layer3);
}

// Depth and stencil of D32_SFLOAT_S8_UINT are separate planes: an image copy
// of both aspects copies each plane.
TEST_F(KoHostCopy, DepthStencilPlanesCopiedSeparately) {
  open("740");
  ko_image *src = make(VK_FORMAT_D32_SFLOAT_S8_UINT, 40, 24, 1, 1);
  ko_image *dst = make(VK_FORMAT_D32_SFLOAT_S8_UINT, 40, 24, 1, 1);
  VkImageCopy2 rg = {VK_STRUCTURE_TYPE_IMAGE_COPY_2};
  rg.srcSubresource = rg.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1};
  rg.extent = {40, 24, 1};
  ASSERT_EQ(image_to_image(src, dst, rg), VK_SUCCESS);
  EXPECT_EQ(level_view(dst, 0, 0, 0), level_view(src, 0, 0, 0));
  EXPECT_EQ(level_view(dst, 1, 0, 0), level_view(src, 1, 0, 0));
  EXPECT_EQ(ko_TransitionImageLayout(device(), 0, nullptr), VK_SUCCESS);
}

// One aspect of a packed depth/stencil image moves one byte of stencil or
// three of depth per texel; the host rows hold only that aspect, and the
// other aspect's bytes stay.
TEST_F(KoHostCopy, PackedDepthStencilAspectsAlone) {
  open("740");
  for (VkImageTiling tiling : {VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_TILING_LINEAR}) {
    ko_image *image = make(VK_FORMAT_D24_UNORM_S8_UINT, 40, 24, 1, 1, tiling);
    SCOPED_TRACE(tiling);
    const struct {
      VkImageAspectFlags aspect;
      uint32_t host_cpp, first, bytes;
    } aspects[] = {{VK_IMAGE_ASPECT_STENCIL_BIT, 1, 3, 1}, {VK_IMAGE_ASPECT_DEPTH_BIT, 4, 0, 3}};
    for (const auto &a : aspects) {
      SCOPED_TRACE(a.aspect);
      uint32_t vw, vh;
      bytes ref = level_view(image, 0, 0, 0, &vw, &vh);
      const uint32_t x = 3, y = 5, w = 17, h = 9;
      // Guard bytes after the rows show a copy that writes past them.
      bytes host = random_bytes(size_t(w) * h * a.host_cpp + 64, 7 + a.host_cpp);
      const bytes guard(host.end() - 64, host.end());
      VkMemoryToImageCopy rg = {VK_STRUCTURE_TYPE_MEMORY_TO_IMAGE_COPY};
      rg.pHostPointer = host.data();
      rg.imageSubresource = {a.aspect, 0, 0, 1};
      rg.imageOffset = {int32_t(x), int32_t(y), 0};
      rg.imageExtent = {w, h, 1};
      ASSERT_EQ(to_image(image, rg), VK_SUCCESS);
      for (uint32_t r = 0; r < h; r++)
        for (uint32_t i = 0; i < w; i++)
          memcpy(&ref[(size_t(y + r) * vw + x + i) * 4 + a.first], &host[(size_t(r) * w + i) * a.host_cpp], a.bytes);
      ASSERT_EQ(level_view(image, 0, 0, 0), ref);

      bytes back(host.size(), 0xee);
      VkImageToMemoryCopy rb = {VK_STRUCTURE_TYPE_IMAGE_TO_MEMORY_COPY};
      rb.pHostPointer = back.data();
      rb.imageSubresource = rg.imageSubresource;
      rb.imageOffset = rg.imageOffset;
      rb.imageExtent = rg.imageExtent;
      ASSERT_EQ(to_memory(image, rb), VK_SUCCESS);
      EXPECT_EQ(bytes(back.end() - 64, back.end()), bytes(64, 0xee));
      for (size_t t = 0; t < size_t(w) * h; t++)
        for (uint32_t b = 0; b < a.bytes; b++)
          EXPECT_EQ(back[t * a.host_cpp + b], host[t * a.host_cpp + b]) << t;
      EXPECT_EQ(bytes(host.end() - 64, host.end()), guard);

      // Image to image: the destination's other aspect stays.
      ko_image *other = make(VK_FORMAT_D24_UNORM_S8_UINT, 40, 24, 1, 1, tiling);
      bytes want = level_view(other, 0, 0, 0);
      const uint32_t dx = x + 6, dy = y - 2;
      VkImageCopy2 ic = {VK_STRUCTURE_TYPE_IMAGE_COPY_2};
      ic.srcSubresource = ic.dstSubresource = rg.imageSubresource;
      ic.srcOffset = rg.imageOffset;
      ic.dstOffset = {int32_t(dx), int32_t(dy), 0};
      ic.extent = rg.imageExtent;
      ASSERT_EQ(image_to_image(image, other, ic), VK_SUCCESS);
      for (uint32_t r = 0; r < h; r++)
        for (uint32_t i = 0; i < w; i++)
          memcpy(&want[(size_t(dy + r) * vw + dx + i) * 4 + a.first], &ref[(size_t(y + r) * vw + x + i) * 4 + a.first],
                 a.bytes);
      EXPECT_EQ(level_view(other, 0, 0, 0), want);
    }
  }
}

} // namespace

} // namespace host_copy_test
