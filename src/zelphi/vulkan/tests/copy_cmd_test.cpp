// Buffer-image and image-image copies, decoded from the recorded stream of
// each generation.
#include <map>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_copy.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_image.h"

namespace copy_cmd_test {

namespace {

constexpr uint32_t CP_BLIT = 0x2c, CP_WAIT_FOR_IDLE = 0x26, CP_DRAW_INDX_OFFSET = 0x38;

class CopyCmds : public KoBlitCmd {
protected:

  void TearDown() override {
    for (VkImage i : images) ko_DestroyImage(ko_device_to_handle(dev), i, nullptr);
    images.clear();
    KoCmd::TearDown();
  }

  // An image at a made-up address: recording reads only its layout.
  ko_image *image(VkFormat f, uint32_t w, uint32_t h, uint32_t depth = 1, uint32_t layers = 1,
                  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL, VkImageUsageFlags usage = 0) {
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.imageType = depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    i.format = f;
    i.extent = {w, h, depth};
    i.mipLevels = 1, i.arrayLayers = layers;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    i.tiling = tiling;
    i.usage = usage ? usage : VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage h_ = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(ko_device_to_handle(dev), &i, nullptr, &h_), VK_SUCCESS);
    images.push_back(h_);
    ko_image *img = ko_image_from_handle(h_);
    img->iova = 0x300000000ull;
    return img;
  }

  static size_t count_op(const std::vector<DecodedPacket> &p, uint32_t opcode) {
    size_t n = 0;
    for (const DecodedPacket &d : p) n += d.type == 7 && d.code == opcode;
    return n;
  }
  // Destination rectangle of a blit: x0, y0, x1, y1.
  std::vector<uint32_t> dst_rect(Regs &r) {
    const uint32_t a = r[rect() + 5], b = r[rect() + 6];
    return {a & 0xffff, a >> 16, b & 0xffff, b >> 16};
  }
  uint32_t src_x(Regs &r) { return r[rect() + 1] / 256; }
  uint64_t src_va(Regs &r) { return r[src_surface() + 2] | uint64_t(r[src_surface() + 3]) << 32; }
  uint32_t src_fmt(Regs &r) { return r[src_surface()] & 0xff; }

  std::vector<DecodedPacket> to_image(ko_image *img, VkBuffer buf, std::vector<VkBufferImageCopy2> regions) {
    VkCopyBufferToImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_TO_IMAGE_INFO_2};
    info.srcBuffer = buf;
    info.dstImage = ko_image_to_handle(img);
    info.dstImageLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    info.regionCount = uint32_t(regions.size());
    info.pRegions = regions.data();
    const size_t m = mark();
    if (gen() == A6XX) ko_CmdCopyBufferToImage2<A6XX>(cb(), &info);
    else if (gen() == A7XX) ko_CmdCopyBufferToImage2<A7XX>(cb(), &info);
    else ko_CmdCopyBufferToImage2<A8XX>(cb(), &info);
    return since(m);
  }
  std::vector<DecodedPacket> to_buffer(ko_image *img, VkBuffer buf, std::vector<VkBufferImageCopy2> regions) {
    VkCopyImageToBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_IMAGE_TO_BUFFER_INFO_2};
    info.srcImage = ko_image_to_handle(img);
    info.srcImageLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    info.dstBuffer = buf;
    info.regionCount = uint32_t(regions.size());
    info.pRegions = regions.data();
    const size_t m = mark();
    if (gen() == A6XX) ko_CmdCopyImageToBuffer2<A6XX>(cb(), &info);
    else if (gen() == A7XX) ko_CmdCopyImageToBuffer2<A7XX>(cb(), &info);
    else ko_CmdCopyImageToBuffer2<A8XX>(cb(), &info);
    return since(m);
  }
  std::vector<DecodedPacket> image_copy(ko_image *src, ko_image *dst, std::vector<VkImageCopy2> regions) {
    VkCopyImageInfo2 info = {VK_STRUCTURE_TYPE_COPY_IMAGE_INFO_2};
    info.srcImage = ko_image_to_handle(src);
    info.dstImage = ko_image_to_handle(dst);
    info.regionCount = uint32_t(regions.size());
    info.pRegions = regions.data();
    const size_t m = mark();
    if (gen() == A6XX) ko_CmdCopyImage2<A6XX>(cb(), &info);
    else if (gen() == A7XX) ko_CmdCopyImage2<A7XX>(cb(), &info);
    else ko_CmdCopyImage2<A8XX>(cb(), &info);
    return since(m);
  }

  std::vector<VkImage> images;
};

VkBufferImageCopy2 region(uint64_t offset, uint32_t row, VkImageAspectFlags aspect, VkOffset3D o, VkExtent3D e,
                          uint32_t layers = 1) {
  VkBufferImageCopy2 r = {VK_STRUCTURE_TYPE_BUFFER_IMAGE_COPY_2};
  r.bufferOffset = offset;
  r.bufferRowLength = row;
  r.imageSubresource = {aspect, 0, 0, layers};
  r.imageOffset = o;
  r.imageExtent = e;
  return r;
}

// A BC1 region is copied as blocks of R32G32_UINT; its 32-byte pitch is not
// 64-byte aligned, so A6XX goes row by row.
TEST_F(CopyCmds, CompressedRegionInBlocks) {
  start("630");
  ko_buffer b;
  VkBuffer buf = fake_buffer(b, 0x100000000ull, 1 << 20);
  ko_image *img = image(VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 64, 64);
  auto p = to_image(img, buf, {region(0, 16, VK_IMAGE_ASPECT_COLOR_BIT, {8, 4, 0}, {8, 8, 1})});
  auto bl = blits(p);
  ASSERT_EQ(bl.size(), 2u);
  const uint32_t fmt = ko6_format_texture(PIPE_FORMAT_R32G32_UINT, 0, false).fmt;
  for (uint32_t r = 0; r < 2; r++) {
    EXPECT_EQ(dst_rect(bl[r]), (std::vector<uint32_t>{2, 1 + r, 3, 1 + r})) << r;
    EXPECT_EQ(src_va(bl[r]), 0x100000000ull + (r * 32 & ~63u)) << r;
    EXPECT_EQ(src_x(bl[r]), r * 32 % 64 / 8) << r;
    EXPECT_EQ(src_fmt(bl[r]), fmt);
  }
}

// Offset 4 into an R8G8B8A8 region of width 100: single rows on A6XX, one
// blit with the start texel in 0xb2d2 on A7XX, the exact address on A8XX.
TEST_F(CopyCmds, UnalignedBufferSourcePerGeneration) {
  for (const char *gpu : {"630", "740", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_buffer b;
    VkBuffer buf = fake_buffer(b, 0x100000000ull, 1 << 20);
    ko_image *img = image(VK_FORMAT_R8G8B8A8_UNORM, 128, 8);
    auto p = to_image(img, buf, {region(4, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {100, 3, 1})});
    auto bl = blits(p);
    if (gen() == A6XX) {
      ASSERT_EQ(bl.size(), 3u);
      for (uint32_t r = 0; r < 3; r++) {
        EXPECT_EQ(src_x(bl[r]), 1 + 4 * r);
        EXPECT_EQ(src_va(bl[r]), (0x100000000ull + 4 + 400 * r) & ~63ull);
        EXPECT_EQ(dst_rect(bl[r]), (std::vector<uint32_t>{0, r, 99, r}));
      }
    } else {
      ASSERT_EQ(bl.size(), 1u);
      EXPECT_EQ(bl[0][0xb2d2], gen() == A7XX ? 0xa0010000u : 0xa0000000u);
      EXPECT_EQ(src_va(bl[0]), gen() == A7XX ? 0x100000000ull : 0x100000004ull);
      EXPECT_EQ(dst_rect(bl[0]), (std::vector<uint32_t>{0, 0, 99, 2}));
    }
  }
}

// A row reaching texel 16384 of its line exactly is one blit; one more
// texel splits it, the second piece starting at a line.
TEST_F(CopyCmds, RowSplitAtTheLineLimit) {
  start("630");
  ko_buffer b;
  VkBuffer buf = fake_buffer(b, 0x100000000ull, 1 << 20);
  ko_image *img = image(VK_FORMAT_R8_UNORM, 16384, 1);
  auto bl = blits(to_image(img, buf, {region(1, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16383, 1, 1})}));
  EXPECT_EQ(bl.size(), 1u);
  bl = blits(to_image(img, buf, {region(1, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16384, 1, 1})}));
  ASSERT_EQ(bl.size(), 2u);
  EXPECT_EQ(dst_rect(bl[0]), (std::vector<uint32_t>{0, 0, 16382, 0}));
  EXPECT_EQ(dst_rect(bl[1]), (std::vector<uint32_t>{16383, 0, 16383, 0}));
  EXPECT_EQ(src_va(bl[1]), 0x100000000ull + 16384);
  EXPECT_EQ(src_x(bl[1]), 0u);
}

// Image to buffer at offset 32: the preparation (a wait for idle) once for
// all regions, rows one by one, the colour-cache write declared; aligned
// offsets need neither.
TEST_F(CopyCmds, ImageToBufferUnalignedStoreOnce) {
  start("740");
  ko_buffer b;
  VkBuffer buf = fake_buffer(b, 0x100000000ull, 1 << 20);
  ko_image *img = image(VK_FORMAT_R8G8B8A8_UNORM, 16, 4);
  cmd->state.cache = {};
  auto p = to_buffer(img, buf, {region(32, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16, 4, 1}),
                                region(4096 + 32, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16, 4, 1})});
  EXPECT_EQ(count_op(p, CP_WAIT_FOR_IDLE), 1u);
  EXPECT_EQ(blits(p).size(), 8u);
  EXPECT_TRUE((cmd->state.cache.pending_bits | cmd->state.cache.due_bits) & KO_FLUSH_CCU_COLOR_CLEAN);
  cmd->state.cache = {};
  p = to_buffer(img, buf, {region(64, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16, 4, 1})});
  EXPECT_EQ(count_op(p, CP_WAIT_FOR_IDLE), 0u);
  EXPECT_EQ(blits(p).size(), 1u);
  EXPECT_FALSE((cmd->state.cache.pending_bits | cmd->state.cache.due_bits) & KO_FLUSH_CCU_COLOR_CLEAN);
}

// Formats and runs: the stencil of D24S8 reads one byte per texel; the Y8
// luma plane draws on the 3D path, its chroma plane blits; a 3D region of
// depth 4 and an array region of 3 layers give one run per layer.
TEST_F(CopyCmds, AspectsPlanesAndLayers) {
  start("740");
  ko_buffer b;
  VkBuffer buf = fake_buffer(b, 0x100000000ull, 1 << 22);
  ko_image *ds = image(VK_FORMAT_D24_UNORM_S8_UINT, 64, 64);
  auto bl = blits(to_image(ds, buf, {region(0, 0, VK_IMAGE_ASPECT_STENCIL_BIT, {0, 0, 0}, {64, 64, 1})}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(src_fmt(bl[0]), 0x02u); // the stencil byte goes through alpha
  EXPECT_EQ(bl[0][0xb2c4] >> 3, 64u); // pitch: one byte per texel

  ko_image *yuv = image(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 64, 64);
  auto p = to_image(yuv, buf, {region(0, 0, VK_IMAGE_ASPECT_PLANE_0_BIT, {0, 0, 0}, {64, 64, 1})});
  EXPECT_EQ(count_op(p, CP_BLIT), 0u);
  EXPECT_EQ(count_op(p, CP_DRAW_INDX_OFFSET), 1u);
  p = to_image(yuv, buf, {region(0, 0, VK_IMAGE_ASPECT_PLANE_1_BIT, {0, 0, 0}, {32, 32, 1})});
  EXPECT_EQ(count_op(p, CP_BLIT), 1u);

  ko_image *vol = image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 8);
  bl = blits(to_image(vol, buf, {region(0, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 2}, {16, 16, 4})}));
  ASSERT_EQ(bl.size(), 4u);
  for (uint32_t j = 0; j < 4; j++) EXPECT_EQ(src_va(bl[j]), 0x100000000ull + j * 1024);
  ko_image *arr = image(VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 4);
  EXPECT_EQ(blits(to_buffer(arr, buf, {region(0, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {16, 16, 1}, 3)})).size(),
            3u);
}

// A layer of a large copy lies beyond 4 GiB of the first: its address is
// computed without wrapping.
TEST_F(CopyCmds, LargeLayersAddressedIn64Bits) {
  start("740");
  ko_buffer b;
  VkBuffer buf = fake_buffer(b, 0x100000000ull, 1ull << 40);
  ko_image *img = image(VK_FORMAT_R32G32B32A32_UINT, 2048, 2048, 1, 80);
  auto bl = blits(to_image(img, buf, {region(0, 0, VK_IMAGE_ASPECT_COLOR_BIT, {0, 0, 0}, {2048, 2048, 1}, 80)}));
  ASSERT_EQ(bl.size(), 80u);
  EXPECT_EQ(src_va(bl[79]), 0x100000000ull + 79ull * 2048 * 2048 * 16);
}

VkImageCopy2 icopy(VkImageAspectFlags sa, VkImageAspectFlags da, VkOffset3D so, VkOffset3D d, VkExtent3D e) {
  VkImageCopy2 r = {VK_STRUCTURE_TYPE_IMAGE_COPY_2};
  r.srcSubresource = {sa, 0, 0, 1};
  r.dstSubresource = {da, 0, 0, 1};
  r.srcOffset = so;
  r.dstOffset = d;
  r.extent = e;
  return r;
}

// Direct copies where one format describes both sides, staging where the
// tiled layouts differ.
TEST_F(CopyCmds, ImageCopyFormatsAndStaging) {
  start("740");
  constexpr auto C = VK_IMAGE_ASPECT_COLOR_BIT;
  ko_image *rg = image(VK_FORMAT_R8G8_UNORM, 64, 64);
  ko_image *r16 = image(VK_FORMAT_R16_UNORM, 64, 64);
  auto p = image_copy(rg, r16, {icopy(C, C, {0, 0, 0}, {0, 0, 0}, {64, 64, 1})});
  EXPECT_EQ(count_op(p, CP_BLIT), 2u); // into the staging image and out of it
  EXPECT_EQ(count_op(p, CP_WAIT_FOR_IDLE), 1u);

  ko_image *rg_linear = image(VK_FORMAT_R8G8_UNORM, 64, 64, 1, 1, VK_IMAGE_TILING_LINEAR);
  auto bl = blits(image_copy(rg_linear, r16, {icopy(C, C, {0, 0, 0}, {0, 0, 0}, {64, 64, 1})}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(src_fmt(bl[0]), ko6_format_texture(PIPE_FORMAT_R16_UNORM, 0, false).fmt);

  // BC1 (4, 8) 8x8 into R32G32_UINT at (1, 2): 2x2 blocks, same format.
  ko_image *bc1 = image(VK_FORMAT_BC1_RGB_UNORM_BLOCK, 64, 64);
  ko_image *r32g32 = image(VK_FORMAT_R32G32_UINT, 16, 16);
  bl = blits(image_copy(bc1, r32g32, {icopy(C, C, {4, 8, 0}, {1, 2, 0}, {8, 8, 1})}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(dst_rect(bl[0]), (std::vector<uint32_t>{1, 2, 2, 3}));
  EXPECT_EQ(src_x(bl[0]), 1u);
  EXPECT_EQ(bl[0][rect() + 3] / 256, 2u);

  // The stencil of D24S8 to and from R8_UINT: the byte goes through the
  // alpha channel of the packed side's partner.
  ko_image *z24 = image(VK_FORMAT_D24_UNORM_S8_UINT, 32, 32), *r8 = image(VK_FORMAT_R8_UINT, 32, 32);
  constexpr auto S = VK_IMAGE_ASPECT_STENCIL_BIT;
  bl = blits(image_copy(z24, r8, {icopy(S, C, {0, 0, 0}, {0, 0, 0}, {32, 32, 1})}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(bl[0][0x8c17] & 0xff, 0x02u);
  bl = blits(image_copy(r8, z24, {icopy(C, S, {0, 0, 0}, {0, 0, 0}, {32, 32, 1})}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(src_fmt(bl[0]), 0x02u);
  EXPECT_EQ(bl[0][0x8c01], 0x00084001u); // written through the stencil aspect

  // D32S8: depth then stencil.
  ko_image *a = image(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32), *d = image(VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32);
  constexpr auto DS = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  bl = blits(image_copy(a, d, {icopy(DS, DS, {0, 0, 0}, {0, 0, 0}, {32, 32, 1})}));
  ASSERT_EQ(bl.size(), 2u);
  EXPECT_EQ(src_fmt(bl[0]), ko6_format_texture(PIPE_FORMAT_Z32_FLOAT, TILE6_3, false).fmt);
  EXPECT_EQ(src_fmt(bl[1]), ko6_format_texture(PIPE_FORMAT_S8_UINT, TILE6_3, false).fmt);
  EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
}

// UBWC to UBWC of different copy formats stages and, with `perf`, says so
// once per region.
TEST_F(CopyCmds, UbwcToUbwcStagesAndLogs) {
  start("740");
  constexpr auto C = VK_IMAGE_ASPECT_COLOR_BIT;
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  ko_image *s = image(VK_FORMAT_R8G8B8A8_UNORM, 256, 256, 1, 1, VK_IMAGE_TILING_OPTIMAL, usage);
  ko_image *d = image(VK_FORMAT_R32_UINT, 256, 256, 1, 1, VK_IMAGE_TILING_OPTIMAL, usage);
  if (!s->layout[0].ubwc || !d->layout[0].ubwc) GTEST_SKIP() << "no UBWC for these images";
  ko_env.debug.store(ko_env.debug.load() | KO_DEBUG_PERF);
  std::vector<std::string> lines;
  LogCapture log;
  log.install(&lines);
  auto p = image_copy(s, d, {icopy(C, C, {0, 0, 0}, {0, 0, 0}, {64, 64, 1}),
                             icopy(C, C, {64, 0, 0}, {64, 0, 0}, {64, 64, 1})});
  EXPECT_EQ(count_op(p, CP_BLIT), 4u);
  size_t said = 0;
  log.remove();
  for (const auto &l : lines) said += l.find("TODO: Do in-place UBWC decompression") != std::string::npos;
  EXPECT_EQ(said, 2u);
}

} // namespace

namespace {

// A staging image that cannot be had records the error; the next region
// still records.
TEST_F(CopyCmds, StagingFailureRecordsTheErrorOnly) {
  start("740");
  constexpr auto C = VK_IMAGE_ASPECT_COLOR_BIT;
  ko_image *rg = image(VK_FORMAT_R8G8_UNORM, 16384, 16384, 1, 8);
  ko_image *r16 = image(VK_FORMAT_R16_UNORM, 16384, 16384, 1, 8);
  VkImageCopy2 huge = icopy(C, C, {0, 0, 0}, {0, 0, 0}, {16384, 16384, 1});
  huge.srcSubresource.layerCount = huge.dstSubresource.layerCount = 8;
  auto p = image_copy(rg, r16, {huge, icopy(C, C, {0, 0, 0}, {0, 0, 0}, {64, 64, 1})});
  EXPECT_EQ(cmd->vk.recorded_error, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(count_op(p, CP_BLIT), 2u); // the second region, through its staging image
}

} // namespace

} // namespace copy_cmd_test
