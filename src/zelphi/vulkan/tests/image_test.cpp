// Images, views and buffers on a device over the KGSL stand-in: the layout
// decision per generation, binding, subresource layouts, buffers and the
// sparse binds an image records.
#include <cstring>
#include <vector>

#include <ombrel/android_sim.h>

#include "hardware/gralloc.h"
#include "ko_gpu_fixture.h"
#include "zelphi/layout/zpl6_tile.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"

namespace image_test {

namespace {

// Checks what the Vulkan driver decides for images, views and buffers by creating them through its
// entry points and comparing the resulting layouts, addresses and descriptors with values worked
// out in the tests. Each test opens a GPU first, then fills a create info with the helper below,
// which gives a 2D, single-level, single-layer image unless the test changes it. The fixture's
// create() passes that to the driver and remembers the handle, so tests free their views, buffers
// and memory but leave images to TearDown. Tests that loop over GPUs or settings call reopen() at
// the end of each round, after which device pointers and images from that round are dead.
VkImageCreateInfo image_info(VkFormat f, uint32_t w, uint32_t h, VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT,
                             VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL) {
  VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  i.imageType = VK_IMAGE_TYPE_2D;
  i.format = f;
  i.extent = {w, h, 1};
  i.mipLevels = 1, i.arrayLayers = 1;
  i.samples = VK_SAMPLE_COUNT_1_BIT;
  i.tiling = tiling;
  i.usage = usage;
  return i;
}

// Adds image ownership to the GPU fixture. Images created through create() belong to the fixture
// and live until TearDown or reopen(), so a test must not destroy them itself.
class KoImages : public KoGpu {
protected:
  // Converts the current dev on each call rather than caching a handle, so it stays right after
  // reopen() has replaced the device.
  VkDevice device() const { return ko_device_to_handle(dev); }

  // For tests that expect failure: hands back the driver's result and sets *out to null when
  // creation fails. A handle is stored for cleanup on success only, so a failed create leaves
  // nothing for TearDown to destroy.
  VkResult create(const VkImageCreateInfo &info, ko_image **out) {
    VkImage h = VK_NULL_HANDLE;
    const VkResult r = ko_CreateImage(device(), &info, nullptr, &h);
    *out = r == VK_SUCCESS ? ko_image_from_handle(h) : nullptr;
    if (r == VK_SUCCESS) images.push_back(h);
    return r;
  }
  // For tests that expect success. It uses EXPECT because gtest's ASSERT macros need a function
  // returning void; a failure is therefore recorded and null is returned, and the caller has to
  // stop by itself before using the pointer.
  ko_image *create(const VkImageCreateInfo &info) {
    ko_image *image = nullptr;
    EXPECT_EQ(create(info, &image), VK_SUCCESS);
    return image;
  }

  // Images go first because destroying them needs the device that the base class tears down. The
  // list is cleared since this can run twice on one fixture, once from reopen() and once from
  // gtest, and stale handles would otherwise be destroyed again.
  void TearDown() override {
    for (VkImage i : images) ko_DestroyImage(device(), i, nullptr);
    images.clear();
    KoGpu::TearDown();
  }

  // Drops the instance so that the next open may pick another GPU.
  void reopen() {
    // Order matters: the images and device must be gone before the instance handle is reset, and
    // SetUp then leaves the fixture ready both for another open() and for gtest's own final
    // TearDown.
    TearDown();
    instance = VK_NULL_HANDLE;
    SetUp();
  }

  // Handles of successfully created images that are still to be destroyed.
  std::vector<VkImage> images;
};

struct decision_case {
  const char *name;
  VkImageCreateInfo info;
  // Number of layout slots that must be filled. The arrays below are read up to this count, and
  // the slot after it must stay empty.
  uint32_t planes;
  // Per plane: expected tile mode and UBWC (-1: either).
  int tile[2], ubwc[2];
};

// Runs one table of create infos on three GPUs. Linear, 1D and 4:2:2 images must come out linear
// and uncompressed, while colour and depth/stencil images get tile mode 3.
TEST_F(KoImages, LayoutDecisionsPerGeneration) {
  VkImageCreateInfo linear = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_SAMPLED_BIT,
                                        VK_IMAGE_TILING_LINEAR);
  VkImageCreateInfo one_d = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 1);
  one_d.imageType = VK_IMAGE_TYPE_1D;
  VkImageCreateInfo packed422 = image_info(VK_FORMAT_G8B8G8R8_422_UNORM, 64, 64);
  VkImageCreateInfo ds = image_info(VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  VkImageCreateInfo tiled = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  // In the depth/stencil row, depth may or may not be compressed depending on the GPU, hence -1,
  // but the separate stencil plane must be uncompressed everywhere. The second entry of a
  // one-plane row is a filler.
  const decision_case cases[] = {
      {"linear tiling", linear, 1, {0, 0}, {0, 0}},
      {"1D", one_d, 1, {0, 0}, {0, 0}},
      {"4:2:2", packed422, 1, {0, 0}, {0, 0}},
      {"depth/stencil", ds, 2, {3, 3}, {-1, 0}},
      {"tiled colour", tiled, 1, {3, 0}, {1, 0}},
  };
  for (const char *gpu : {"618", "740", "830"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ko_image *image = create(c.info);
      ASSERT_NE(image, nullptr);
      for (uint32_t p = 0; p < c.planes; p++) {
        EXPECT_NE(image->layout[p].size, 0u) << "plane " << p;
        if (c.tile[p] >= 0) {
          EXPECT_EQ(image->layout[p].tile_mode, uint32_t(c.tile[p])) << "plane " << p;
        }
        if (c.ubwc[p] >= 0) {
          EXPECT_EQ(image->layout[p].ubwc, bool(c.ubwc[p])) << "plane " << p;
        }
      }
      // A leftover size here would mean the driver laid out more planes than the format has: slot
      // 1 for the one-plane cases, slot 2 for depth/stencil.
      EXPECT_EQ(image->layout[c.planes].size, 0u);
    }
    ko_image *d = create(ds);
    EXPECT_EQ(d->layout[1].format, PIPE_FORMAT_S8_UINT);
    // Plane offsets count from the start of the image, not of the plane, so stencil has to begin
    // at or after the end of depth. Padding between them is allowed, hence GE.
    EXPECT_GE(d->layout[1].levels[0].offset, d->layout[0].size);
    // Depth images carry their LRZ area after the planes.
    if (dev->use_lrz) {
      EXPECT_NE(d->lrz_layout.lrz_total_size, 0u);
      EXPECT_EQ(d->total_size, d->lrz_layout.lrz_offset + d->lrz_layout.lrz_total_size);
    }
    // Without this the next round would keep the instance of the previous GPU.
    reopen();
  }
}

// Covers how the list of view formats and the list of DRM modifiers steer compression. The two
// GPUs differ in whether UBWC data can be read through any format, and the expectations follow
// that flag.
TEST_F(KoImages, MutableFormatListsAndModifiers) {
  const VkFormat same_class[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
  const VkFormat mixed[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R32_UINT};
  for (const char *gpu : {"740", "830"}) {
    SCOPED_TRACE(gpu);
    open(gpu);
    const bool all_compatible = pdev->dev_info.ubwc_all_formats_compatible;
    EXPECT_EQ(all_compatible, strcmp(gpu, "830") == 0);
    VkImageFormatListCreateInfo list = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, nullptr, 2, same_class};
    VkImageCreateInfo info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    // The list is chained by pointer, so changing its pViewFormats below is enough to alter the
    // next create.
    info.pNext = &list;
    ko_image *image = create(info);
    // UNORM and SRGB versions of one format share a compressed encoding, so the image keeps UBWC
    // and needs no mutable handling.
    EXPECT_TRUE(image->layout[0].ubwc);
    EXPECT_FALSE(image->layout[0].is_mutable);
    list.pViewFormats = mixed;
    image = create(info);
    // R32_UINT is the same size as RGBA8 but a different kind of format. On 740 that costs the
    // image its UBWC; on 830 it stays compressed and is marked mutable instead. Losing UBWC does
    // not mean losing tiling: the mode is 3 on both.
    EXPECT_EQ(image->layout[0].ubwc, all_compatible);
    EXPECT_EQ(image->layout[0].is_mutable, all_compatible);
    EXPECT_EQ(image->layout[0].tile_mode, 3u);

    // The compressed modifier keeps UBWC although host transfer forbids it.
    const uint64_t mods[] = {KO_DRM_FORMAT_MOD_LINEAR, KO_DRM_FORMAT_MOD_QCOM_COMPRESSED};
    VkImageDrmFormatModifierListCreateInfoEXT ml = {VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT,
                                                    nullptr, 2, mods};
    info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_HOST_TRANSFER_BIT,
                      VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT);
    info.pNext = &ml;
    image = create(info);
    EXPECT_EQ(image->vk.drm_format_modifier, KO_DRM_FORMAT_MOD_QCOM_COMPRESSED);
    EXPECT_TRUE(image->layout[0].ubwc);
    // Cuts the list to its first entry, leaving linear as the sole choice; the image must then be
    // untiled as well.
    ml.drmFormatModifierCount = 1;
    image = create(info);
    EXPECT_EQ(image->vk.drm_format_modifier, KO_DRM_FORMAT_MOD_LINEAR);
    EXPECT_EQ(image->layout[0].tile_mode, 0u);
    reopen();
  }
}

// Groups plane placement, memory requirements and failing creates on one GPU. The failing cases
// compare the host allocation count before and after, so a leak on an error path shows up here.
TEST_F(KoImages, PlanesAlignmentAndFailures) {
  open("740");
  // The second plane of a 4:2:0 image starts on the next 4096-byte boundary.
  ko_image *yuv = create(image_info(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 32, 32, VK_IMAGE_USAGE_SAMPLED_BIT,
                                    VK_IMAGE_TILING_LINEAR));
  // The luma plane holds 32 x 32 = 1024 bytes of texels, but its size is padded to 4096 so that
  // the chroma plane can follow directly on the boundary.
  EXPECT_EQ(yuv->layout[0].size, 4096u);
  EXPECT_EQ(yuv->layout[1].levels[0].offset, 4096u);
  EXPECT_EQ(yuv->layout[0].format, PIPE_FORMAT_Y8_400_UNORM);
  // 4:2:0 halves the chroma width: 32 / 2 = 16.
  EXPECT_EQ(yuv->layout[1].width, 16u);

  // Sparse residency: 64 KiB alignment.
  VkImageCreateInfo sparse = image_info(VK_FORMAT_R8G8B8A8_UNORM, 512, 512);
  sparse.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
  ko_image *s = create(sparse);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->iova, 0u); // the reserved range
  VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                       ko_image_to_handle(s)};
  VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
  ko_GetImageMemoryRequirements2(device(), &ri, &req);
  EXPECT_EQ(req.memoryRequirements.alignment, 65536u);
  EXPECT_EQ(req.memoryRequirements.size % 65536, 0u);
  // One bit per memory type, low bits first: with three host-visible types the mask would be (1 <<
  // 3) - 1 = 7. Types past that count are withheld from this image.
  EXPECT_EQ(req.memoryRequirements.memoryTypeBits, (1u << pdev->host_visible_memory_type_count) - 1);
  // Only transient attachments may take lazily allocated memory.
  VkImageCreateInfo transient = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 64,
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT);
  ri.image = ko_image_to_handle(create(transient));
  ko_GetImageMemoryRequirements2(device(), &ri, &req);
  EXPECT_EQ(req.memoryRequirements.memoryTypeBits, (1u << pdev->memory_type_count) - 1);
  // The transient image has overwritten req, so the sparse image is queried again to give the
  // comparison below its proper reference.
  ri.image = ko_image_to_handle(s);
  ko_GetImageMemoryRequirements2(device(), &ri, &req);
  // The same through the create info.
  VkDeviceImageMemoryRequirements dri = {VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS, nullptr, &sparse};
  VkMemoryRequirements2 req2 = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
  ko_GetDeviceImageMemoryRequirements(device(), &dri, &req2);
  EXPECT_EQ(req2.memoryRequirements.size, req.memoryRequirements.size);

  // A bad explicit pitch, and a layout past 32-bit offsets, fail cleanly.
  VkSubresourceLayout plane = {0, 0, 100, 0, 0};
  VkImageDrmFormatModifierExplicitCreateInfoEXT ex = {
      VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT, nullptr, KO_DRM_FORMAT_MOD_LINEAR, 1,
      &plane};
  VkImageCreateInfo explicit_info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 20, 4, VK_IMAGE_USAGE_SAMPLED_BIT,
                                               VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT);
  explicit_info.pNext = &ex;
  ko_image *image;
  // Host allocations alive before the failing create; the count must be the same afterwards.
  const int live = host.live;
  EXPECT_EQ(create(explicit_info, &image), VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT);
  EXPECT_EQ(host.live, live); // the half-built image is freed
  // The create info reaches this struct through pointers, so the same chain is reused with a valid
  // pitch, which the layout must adopt unchanged.
  plane.rowPitch = 128;
  ASSERT_EQ(create(explicit_info, &image), VK_SUCCESS);
  EXPECT_EQ(image->layout[0].pitch, 128u);
  // A new snapshot is needed because the image just created stays alive until TearDown.
  const int live_before_huge = host.live;
  // 2048 x 2048 x 2048 texels of 16 bytes make 2^37 bytes, 128 GiB. The second mip level would
  // have to start beyond that, far past what a 32-bit offset can express.
  VkImageCreateInfo huge = image_info(VK_FORMAT_R32G32B32A32_SFLOAT, 2048, 2048);
  huge.imageType = VK_IMAGE_TYPE_3D;
  huge.extent.depth = 2048;
  huge.mipLevels = 2;
  EXPECT_EQ(create(huge, &image), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(host.live, live_before_huge);
}

// Binds a layered, mipmapped image at a non-zero offset and follows that offset through the GPU
// address, the CPU mapping, the reported subresource layouts, a view and the words written to a
// command stream.
TEST_F(KoImages, BindMapAndSubresourceLayouts) {
  open("740");
  VkImageCreateInfo info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 128, 64,
                                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_HOST_TRANSFER_BIT);
  info.arrayLayers = 3;
  info.mipLevels = 2;
  ko_image *image = create(info);
  EXPECT_FALSE(image->layout[0].ubwc); // host transfer
  VkImageMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                       ko_image_to_handle(image)};
  VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
  ko_GetImageMemoryRequirements2(device(), &ri, &req);
  // The extra 4096 bytes make room for the bind offset used below; the image would otherwise run
  // past the end of the allocation.
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.memoryRequirements.size + 4096, 0};
  VkDeviceMemory mem;
  ASSERT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
  // Starts as an error so that the success checked later must have been written by the bind call.
  VkResult status = VK_ERROR_UNKNOWN;
  VkBindMemoryStatus bs = {VK_STRUCTURE_TYPE_BIND_MEMORY_STATUS, nullptr, &status};
  VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, &bs, ko_image_to_handle(image), mem, 4096};
  ASSERT_EQ(ko_BindImageMemory2(device(), 1, &bind), VK_SUCCESS);
  EXPECT_EQ(status, VK_SUCCESS);
  auto *m = ko_device_memory_from_handle(mem);
  EXPECT_EQ(image->iova, m->iova + 4096);
  ASSERT_NE(image->map, nullptr);
  EXPECT_EQ(image->map, static_cast<uint8_t *>(m->bo->map) + 4096);

  for (uint32_t level = 0; level < 2; level++)
    for (uint32_t layer = 0; layer < 3; layer++) {
      VkSubresourceHostMemcpySize memcpy_size = {VK_STRUCTURE_TYPE_SUBRESOURCE_HOST_MEMCPY_SIZE};
      VkImageSubresource2 sub = {VK_STRUCTURE_TYPE_IMAGE_SUBRESOURCE_2, nullptr,
                                 {VK_IMAGE_ASPECT_COLOR_BIT, level, layer}};
      VkSubresourceLayout2 out = {VK_STRUCTURE_TYPE_SUBRESOURCE_LAYOUT_2, &memcpy_size};
      ko_GetImageSubresourceLayout2(device(), ko_image_to_handle(image), &sub, &out);
      const zpl_layout &l = image->layout[0];
      // Layers are the outer dimension: one layer stride spans the mip levels of a layer. Level 1
      // of layer 2 is therefore at levels[1].offset + 2 * layer_stride, and both levels report the
      // same arrayPitch.
      EXPECT_EQ(out.subresourceLayout.offset, l.levels[level].offset + layer * l.layer_stride);
      EXPECT_EQ(out.subresourceLayout.rowPitch, zpl_level_pitch(&l, level));
      EXPECT_EQ(out.subresourceLayout.arrayPitch, l.layer_stride);
      // The host copy size covers one layer of one level, not the whole layer stride.
      EXPECT_EQ(memcpy_size.size, l.levels[level].slice_size);
    }
  // A view's descriptor addresses the bound memory.
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, ko_image_to_handle(image),
                              VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_FORMAT_R8G8B8A8_UNORM, {},
                              {VK_IMAGE_ASPECT_COLOR_BIT, 1, 1, 1, 2}};
  VkImageView view;
  ASSERT_EQ(ko_CreateImageView(device(), &vi, nullptr, &view), VK_SUCCESS);
  auto *iv = ko_image_view_from_handle(view);
  EXPECT_EQ(iv->view.base_address, image->iova + image->layout[0].levels[1].offset + image->layout[0].layer_stride);
  // Layer indices count from the view's first layer: index 1 here is layer 2 of the image.
  EXPECT_EQ(ko_layer_address(&iv->view, 1), iv->view.base_address + image->layout[0].layer_stride);
  uint32_t words[3];
  ko_cs cs = {};
  // The stream writes straight into the local array, with no buffer object behind it. Three words
  // are expected per reference: low address, high address, pitch.
  cs.cur = words;
  ko_cs_image_ref_2d<A7XX>(&cs, &iv->view, 0, true);
  EXPECT_EQ(words[0], uint32_t(iv->view.base_address));
  EXPECT_EQ(words[1], uint32_t(iv->view.base_address >> 32));
  // The last argument picks the pitch unit: true gives bytes times 8, false gives units of 64
  // bytes.
  EXPECT_EQ(words[2], iv->view.pitch * 8);
  // Rewinds the stream so the second reference overwrites the first instead of running past the
  // array.
  cs.cur = words;
  ko_cs_image_ref_2d<A7XX>(&cs, &iv->view, 1, false);
  EXPECT_EQ(words[0], uint32_t(ko_layer_address(&iv->view, 1)));
  EXPECT_EQ(words[2], iv->view.pitch / 64);
  ko_DestroyImageView(device(), view, nullptr);
  ko_FreeMemory(device(), mem, nullptr);
}

// Depth and stencil sit in separate planes for D32_S8 and share one for D24_S8; views and the
// plane lookup have to respect that.
TEST_F(KoImages, DepthStencilViewsPickTheirPlanes) {
  open("740");
  ko_image *image = create(image_info(VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64,
                                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));
  // Both sub-views must be filled in even when the view names stencil alone, so the same
  // expectations hold for both aspect masks.
  for (VkImageAspectFlags aspect : {VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT),
                                    VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT)}) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, ko_image_to_handle(image),
                                VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT_S8_UINT, {}, {aspect, 0, 1, 0, 1}};
    VkImageView view;
    ASSERT_EQ(ko_CreateImageView(device(), &vi, nullptr, &view), VK_SUCCESS);
    auto *iv = ko_image_view_from_handle(view);
    EXPECT_EQ(iv->depth_view->format, PIPE_FORMAT_Z32_FLOAT);
    EXPECT_EQ(iv->stencil_view->format, PIPE_FORMAT_S8_UINT);
    // Compared relative to image->iova, since this test binds no memory.
    EXPECT_EQ(iv->stencil_view->base_address, image->iova + image->layout[1].levels[0].offset);
    ko_DestroyImageView(device(), view, nullptr);
  }
  // In the packed format a single aspect is selected by a format that ignores the other's bits,
  // not by another plane.
  EXPECT_EQ(ko_format_for_aspect(PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT), PIPE_FORMAT_X24S8_UINT);
  EXPECT_EQ(ko_format_for_aspect(PIPE_FORMAT_Z24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT), PIPE_FORMAT_Z24X8_UNORM);
  EXPECT_EQ(ko6_plane_index(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT), 1u);
  // With both aspects given, the lookup returns the depth plane.
  EXPECT_EQ(ko6_plane_index(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT), 0u);
  EXPECT_EQ(ko6_plane_index(VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT), 0u);
}

// Walks buffers from size query to binding, texel view, sparse creation and external handle
// support.
TEST_F(KoImages, Buffers) {
  open("740");
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, 100,
                           VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT};
  VkDeviceBufferMemoryRequirements dr = {VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS, nullptr, &bi};
  VkMemoryRequirements2 req = {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
  ko_GetDeviceBufferMemoryRequirements(device(), &dr, &req);
  // 100 bytes round up to the next multiple of 64, which is 128.
  EXPECT_EQ(req.memoryRequirements.size, 128u);
  EXPECT_EQ(req.memoryRequirements.alignment, 64u);
  EXPECT_EQ(req.memoryRequirements.memoryTypeBits, (1u << pdev->host_visible_memory_type_count) - 1);
  // dr points at bi, so changing the size here changes the next query. Adding 63 to this value
  // would overflow to a tiny size; the expected answer is the size unrounded.
  bi.size = UINT64_MAX - 10;
  ko_GetDeviceBufferMemoryRequirements(device(), &dr, &req);
  EXPECT_EQ(req.memoryRequirements.size, UINT64_MAX - 10); // rounding would wrap

  bi.size = 4096;
  VkBuffer buf;
  ASSERT_EQ(ko_CreateBuffer(device(), &bi, nullptr, &buf), VK_SUCCESS);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 8192, 0};
  VkDeviceMemory mem;
  ASSERT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
  VkBindBufferMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_BUFFER_MEMORY_INFO, nullptr, buf, mem, 64};
  ASSERT_EQ(ko_BindBufferMemory2(device(), 1, &bind), VK_SUCCESS);
  auto *b = ko_buffer_from_handle(buf);
  EXPECT_EQ(b->iova, ko_device_memory_from_handle(mem)->iova + 64);
  VkBufferDeviceAddressInfo addr = {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buf};
  // A buffer bound to ordinary memory has no address of its own to replay, so the answer is 0,
  // unlike the sparse buffer further down.
  EXPECT_EQ(ko_GetBufferOpaqueCaptureAddress(device(), &addr), 0u);

  // Offset 36 is deliberately not a multiple of 64. The range of 400 bytes holds 400 / 4 = 100 R32
  // elements.
  VkBufferViewCreateInfo vi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO, nullptr, 0, buf, VK_FORMAT_R32_UINT, 36, 400};
  VkBufferView view;
  ASSERT_EQ(ko_CreateBufferView(device(), &vi, nullptr, &view), VK_SUCCESS);
  const uint32_t *w = ko_buffer_view_from_handle(view)->descriptor;
  const uint64_t at = b->iova + 36;
  EXPECT_EQ(w[1], 100u);
  // The descriptor splits the address into a base rounded down to 64 bytes and a remainder counted
  // in elements. If b->iova is a multiple of 64, the remainder is 36 bytes, stored as 36 / 4 = 9.
  EXPECT_EQ((w[2] >> 16) & 0x3f, uint32_t(at % 64) / 4);
  EXPECT_EQ(w[4], uint32_t(at) & ~0x3fu);
  ko_DestroyBufferView(device(), view, nullptr);
  ko_DestroyBuffer(device(), buf, nullptr);

  // A sparse buffer owns its address range, which is its capture address.
  bi.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT;
  ASSERT_EQ(ko_CreateBuffer(device(), &bi, nullptr, &buf), VK_SUCCESS);
  addr.buffer = buf;
  EXPECT_EQ(ko_GetBufferOpaqueCaptureAddress(device(), &addr), ko_buffer_from_handle(buf)->iova);
  EXPECT_NE(ko_buffer_from_handle(buf)->iova, 0u);
  ko_DestroyBuffer(device(), buf, nullptr);
  ko_FreeMemory(device(), mem, nullptr);

  // Expected answers per handle type. File descriptors and dma-bufs are interchangeable, host
  // allocations can be imported but not exported, and the D3D12 heap type stands for an
  // unsupported one, with empty masks.
  const struct {
    VkExternalMemoryHandleTypeFlagBits type;
    VkExternalMemoryFeatureFlags features;
    VkExternalMemoryHandleTypeFlags compatible;
  } ext[] = {
      {VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
       VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT,
       VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT},
      {VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
       VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT,
       VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT},
      {VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT,
       VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT},
      {VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D12_HEAP_BIT, 0, 0},
  };
  for (const auto &e : ext) {
    VkPhysicalDeviceExternalBufferInfo info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO, nullptr, 0,
                                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, e.type};
    VkExternalBufferProperties props = {VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES};
    // Filled with ones so that the zeros expected for the unsupported type must really be written
    // by the call.
    memset(&props.externalMemoryProperties, 0xff, sizeof(props.externalMemoryProperties));
    ko_GetPhysicalDeviceExternalBufferProperties(pdev_handle, &info, &props);
    EXPECT_EQ(props.externalMemoryProperties.externalMemoryFeatures, e.features) << e.type;
    EXPECT_EQ(props.externalMemoryProperties.compatibleHandleTypes, e.compatible) << e.type;
  }
}

// The binds a sparse image records, through a kernel table that records.
struct recorded_bind {
  uint64_t vma_offset, bo_offset, size;
  bool has_bo;
  // Lets EXPECT_EQ compare whole vectors, which checks the order and number of binds as well as
  // their values.
  bool operator==(const recorded_bind &) const = default;
};
// Where the hook stores its binds. It lives outside the test because the hook is a plain function
// pointer and its lambda can capture nothing; each round must set it before binding.
std::vector<recorded_bind> *recorded;

// Binds two neighbouring blocks and compares the recorded ranges with a list built one macrotile
// at a time, with and without bank swizzling.
TEST_F(KoImages, SparseBindsMergeMacrotiles) {
  for (uint32_t swizzle : {0u, 6u}) {
    SCOPED_TRACE(swizzle);
    open("740");
    // Set before the image is created, and matched by the swizzle in cfg below, so that driver and
    // expectation use the same setting.
    pdev->ubwc_bank_swizzle_levels = int32_t(swizzle);
    // A copy of the real table with one hook replaced, so image creation and allocation still take
    // their usual path.
    ko_knl table = *dev->instance->knl;
    const ko_knl *saved = dev->instance->knl;
    table.submit_add_bind = [](ko_device *, void *, ko_sparse_vma *, uint64_t vma_offset, ko_bo *bo,
                               uint64_t bo_offset, uint64_t size) {
      recorded->push_back({vma_offset, bo_offset, size, bo != nullptr});
    };
    dev->instance->knl = &table;

    VkImageCreateInfo info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 1024, 512);
    info.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    ko_image *image = create(info);
    ASSERT_NE(image, nullptr);
    const zpl_layout &l = image->layout[0];
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 4 * 65536, 0};
    VkDeviceMemory mem;
    ASSERT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);

    // Two sparse blocks (128x128 texels each) side by side, at column 128.
    VkSparseImageMemoryBind bind = {{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0}, {128, 128, 0}, {256, 128, 1}, mem, 65536, 0};
    std::vector<recorded_bind> got;
    recorded = &got;
    ko_bind_sparse_image(dev, nullptr, image, &bind);

    // Naively: one 4096-byte macrotile (64x16 texels) at a time, merged.
    const zpl_ubwc_config cfg = {pdev->ubwc_highest_bank_bit, swizzle, zpl_macrotile_mode(pdev->ubwc_macrotile_mode)};
    const uint32_t mask = zpl6_get_bank_mask(&l, 0, &cfg);
    std::vector<recorded_bind> want;
    for (uint32_t block = 0; block < 2; block++)
      for (uint32_t my = 0; my < 128 / 16; my++)
        for (uint32_t mx = 0; mx < 128 / 64; mx++) {
          // Texel position of the macrotile. Block 1, my 1, mx 1 gives row 144 and column 320.
          const uint32_t row = 128 + my * 16, col = 128 + block * 128 + mx * 64;
          // Byte offset within the row of macrotiles: column 192 is macrotile 3, at 12288.
          uint64_t in_row = uint64_t(col / 64) * 4096;
          // Swizzling flips one address bit for each set mask bit whose matching bit in the
          // macrotile row number is set. Texel row 128 is macrotile row 8, whose low three bits
          // are zero, so nothing flips; row 144 is macrotile row 9 and flips the lowest bank bit
          // if mask bit 0 is set.
          for (uint32_t j = 0; j < 3; j++)
            if (mask & (1u << j)) in_row ^= uint64_t(((row / 16) >> j) & 1) << (cfg.highest_bank_bit - 1 + j);
          const uint64_t gpu = l.levels[0].offset + uint64_t(row / 16) * zpl_level_pitch(&l, 0) * 16 + in_row;
          // Memory is filled block by block, each block row by row with two macrotiles to a row,
          // whatever the swizzle does to the GPU side.
          const uint64_t memo = 65536 + block * 65536 + (my * 2 + mx) * 4096;
          // Ranges join only when they continue both in the image and in memory. Without swizzling
          // the two macrotiles of a row merge into 8192 bytes, and the next row starts a new bind,
          // giving 8 rows x 2 blocks = 16 binds.
          if (!want.empty() && want.back().vma_offset + want.back().size == gpu &&
              want.back().bo_offset + want.back().size == memo)
            want.back().size += 4096;
          else
            want.push_back({gpu, memo, 4096, true});
        }
    EXPECT_EQ(got, want);
    if (swizzle) {
      EXPECT_NE(mask, 0u);
    }

    // An empty extent must record nothing, not a zero-sized bind.
    got.clear();
    bind.extent = {0, 128, 1};
    ko_bind_sparse_image(dev, nullptr, image, &bind);
    EXPECT_TRUE(got.empty());

    // The replacement table is local to this round, so the real one has to be back before memory
    // is freed and the instance is torn down.
    dev->instance->knl = saved;
    ko_FreeMemory(device(), mem, nullptr);
    reopen();
  }
}

// A depth/stencil image must report one entry per aspect, with mip tail values taken from the
// matching plane's layout.
TEST_F(KoImages, SparseMemoryRequirements) {
  open("740");
  VkImageCreateInfo info = image_info(VK_FORMAT_D32_SFLOAT_S8_UINT, 512, 512,
                                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  info.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
  info.mipLevels = 4;
  ko_image *image = create(info);
  ASSERT_NE(image, nullptr);
  VkImageSparseMemoryRequirementsInfo2 ri = {VK_STRUCTURE_TYPE_IMAGE_SPARSE_MEMORY_REQUIREMENTS_INFO_2, nullptr,
                                             ko_image_to_handle(image)};
  uint32_t n = 0;
  // First call with a null array to get the count; the second takes that count as the capacity of
  // reqs.
  ko_GetImageSparseMemoryRequirements2(device(), &ri, &n, nullptr);
  ASSERT_EQ(n, 2u);
  VkSparseImageMemoryRequirements2 reqs[2] = {{VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2},
                                              {VK_STRUCTURE_TYPE_SPARSE_IMAGE_MEMORY_REQUIREMENTS_2}};
  ko_GetImageSparseMemoryRequirements2(device(), &ri, &n, reqs);
  EXPECT_EQ(reqs[0].memoryRequirements.formatProperties.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
  EXPECT_EQ(reqs[1].memoryRequirements.formatProperties.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT));
  const zpl_layout &l0 = image->layout[0];
  EXPECT_EQ(reqs[0].memoryRequirements.imageMipTailFirstLod, l0.mip_tail_first_level);
  EXPECT_EQ(reqs[0].memoryRequirements.imageMipTailOffset, l0.levels[l0.mip_tail_first_level].offset);
  EXPECT_EQ(reqs[0].memoryRequirements.imageMipTailStride, l0.layer_stride);
  // The tail must end on a 64 KiB step counted from level 0. With level 0 at 0 and a tail at
  // 344064, a size of 49152 would fit, ending at 393216 = 6 x 65536.
  EXPECT_EQ((reqs[0].memoryRequirements.imageMipTailOffset + reqs[0].memoryRequirements.imageMipTailSize) % 65536,
            l0.levels[0].offset % 65536);
}

// Writes density texels through the CPU mapping and checks the fragment area read back from them.
TEST_F(KoImages, DensityMapSampling) {
  open("740");
  ko_image *image = create(image_info(VK_FORMAT_R8G8_UNORM, 4, 4, VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT));
  // The texels below are poked in as plain row bytes, which is valid for a linear layout only, so
  // the test stops otherwise.
  ASSERT_EQ(image->layout[0].tile_mode, 0u);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, 65536, 0};
  VkDeviceMemory mem;
  ASSERT_EQ(ko_AllocateMemory(device(), &ai, nullptr, &mem), VK_SUCCESS);
  VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, ko_image_to_handle(image), mem, 0};
  ASSERT_EQ(ko_BindImageMemory2(device(), 1, &bind), VK_SUCCESS);
  ASSERT_NE(image->map, nullptr);
  // Texel (1, 0) is half density in x; texel (0, 0) is zero, which must
  // give full resolution, not an infinite area.
  uint8_t *row = static_cast<uint8_t *>(image->map) + image->layout[0].levels[0].offset;
  // Two bytes per texel, x density then y density, with 255 meaning full. The other texels are
  // left unwritten because no sample below reaches them.
  row[0] = 0, row[1] = 255, row[2] = 128, row[3] = 255;
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, ko_image_to_handle(image),
                              VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8_UNORM, {}, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
  VkImageView view;
  ASSERT_EQ(ko_CreateImageView(device(), &vi, nullptr, &view), VK_SUCCESS);
  float area[2];
  // A 256-pixel framebuffer over 4 texels: 64 pixels per texel, shift 6.
  ko_fragment_density_map_sample(ko_image_view_from_handle(view), 70, 10, 256, 256, 0, area);
  EXPECT_NEAR(area[0], 255.0f / 128.0f, 1e-4);
  EXPECT_FLOAT_EQ(area[1], 1.0f);
  // A position left of the framebuffer must still give a usable area; 1.0 is also what texel (0,
  // 0) yields.
  ko_fragment_density_map_sample(ko_image_view_from_handle(view), -5, 10, 256, 256, 0, area);
  EXPECT_FLOAT_EQ(area[0], 1.0f);
  ko_DestroyImageView(device(), view, nullptr);
  ko_FreeMemory(device(), mem, nullptr);
}

} // namespace

namespace {

// A window buffer becomes an image laid out as gralloc placed it, bound to
// the imported buffer.
TEST_F(KoImages, NativeBufferImages) {
  open("740");
  ombrel_gralloc_handle *h = ombrel_gralloc_handle_create(64, 32, HAL_PIXEL_FORMAT_RGBA_8888, OMBREL_LAYOUT_NORMAL);
  ASSERT_NE(h, nullptr);
  VkNativeBufferANDROID anb = {VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID, nullptr, h, h->pixel_stride,
                               HAL_PIXEL_FORMAT_RGBA_8888};
  // With no native buffer chained, this format and usage would be tiled and compressed, as the
  // layout test above expects. The checks below show that the buffer's own layout takes
  // precedence.
  VkImageCreateInfo info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 64, 32, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  info.pNext = &anb;
  ko_image *image = nullptr;
  ASSERT_EQ(create(info, &image), VK_SUCCESS);
  EXPECT_EQ(image->layout[0].tile_mode, 0u);
  // Compared in bytes, whereas the native buffer struct carries its stride in pixels.
  EXPECT_EQ(image->layout[0].pitch, uint32_t(h->stride_bytes));
  // The image owns the imported memory, which is why it has an address here without any bind call.
  EXPECT_NE(image->vk.owned_memory, VK_NULL_HANDLE);
  EXPECT_NE(image->iova, 0u);
  // Closes the descriptors, then frees the handle that lists them; the reverse order would lose
  // them. The image outlives both, as TearDown destroys it later.
  native_handle_close(&h->base);
  native_handle_delete(&h->base);
}

} // namespace

} // namespace image_test
