// Transfer commands on images at made-up addresses (recording reads only
// their layouts), and what their decoded streams show.
#pragma once

#include <cstring>
#include <vector>

#include "ko_cmd_fixture.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"

// The format, width and height have no defaults, so {format, 64, 64} describes a single-sampled,
// optimally tiled 2D image of one layer and one level. A depth above 1 makes image() create a 3D
// image.
struct ImageDesc {
  VkFormat format;
  uint32_t width, height;
  uint32_t depth = 1, layers = 1, levels = 1;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
};

// Handles made by image() and view() are kept in the lists below and destroyed by TearDown.
// color_pass() keeps no record of what it creates, so its render pass and framebuffer are left to
// the caller.
class KoImageCmd : public KoBlitCmd {
protected:
  // Teardown runs against the order of creation: views before the images they refer to, images
  // before the memory behind them, and all of it before the base class's TearDown, as the calls
  // need `dev`. Clearing the lists keeps a second teardown from destroying the same handles again.
  void TearDown() override {
    VkDevice h = dev ? ko_device_to_handle(dev) : VK_NULL_HANDLE;
    for (VkImageView v : views) ko_DestroyImageView(h, v, nullptr);
    for (VkImage i : images) ko_DestroyImage(h, i, nullptr);
    for (ko_bo *bo : backing) ko_bo_finish(dev, bo);
    views.clear();
    images.clear();
    backing.clear();
    KoCmd::TearDown();
  }

  // Images for streams that run on the simulated GPU: in memory of their
  // own and uncompressed, as the tests fill and read their bytes directly
  // (which leaves no UBWC flag marked).
  bool on_gpu = false;
  // Holds one buffer per image made while on_gpu is set; it stays empty for images at made-up
  // addresses.
  std::vector<ko_bo *> backing;

  // Creates the image and writes its address straight into it, with no memory bound. Images that
  // must not overlap need different `iova` arguments, as the default is the same for each call.
  // With on_gpu set the argument is ignored and the address comes from the image's own buffer.
  ko_image *image(const ImageDesc &d, uint64_t iova = 0x300000000ull) {
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.imageType = d.depth > 1 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    i.format = d.format;
    i.extent = {d.width, d.height, d.depth};
    i.mipLevels = d.levels, i.arrayLayers = d.layers;
    i.samples = d.samples;
    i.tiling = d.tiling;
    // Decides which attachment usage a multisampled image gets: the four formats listed here count
    // as depth/stencil, and others as colour.
    const bool ds = d.format == VK_FORMAT_D32_SFLOAT_S8_UINT || d.format == VK_FORMAT_D24_UNORM_S8_UINT ||
                    d.format == VK_FORMAT_D16_UNORM || d.format == VK_FORMAT_D32_SFLOAT;
    i.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
              (d.samples > 1 ? (ds ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)
                             : 0);
    // Declared outside the `if` so that it is still alive when ko_CreateImage reads the chain
    // through pNext.
    VkImageCompressionControlEXT plain = {VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT, nullptr,
                                          VK_IMAGE_COMPRESSION_DISABLED_EXT, 0, nullptr};
    if (on_gpu) i.pNext = &plain;
    VkImage h = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(ko_device_to_handle(dev), &i, nullptr, &h), VK_SUCCESS);
    images.push_back(h);
    ko_image *img = ko_image_from_handle(h);
    img->iova = iova;
    if (on_gpu) {
      ko_bo *bo = nullptr;
      // The size is rounded up to whole 4096-byte pages: 5000 bytes become 8192, while 4096 stay
      // 4096.
      EXPECT_EQ(ko_bo_init_new_explicit_iova(dev, nullptr, &bo, (img->total_size + 4095) & ~uint64_t(4095), 0, 7,
                                             KO_BO_ALLOC_NO_FLAGS, nullptr, "image"),
                VK_SUCCESS);
      backing.push_back(bo);
      img->iova = bo->iova;
    }
    return img;
  }

  // Views mip level 0 only, from layer 0 on, in the image's own format. `layers` also picks the
  // view type: 1 gives a plain 2D view, 6 gives a 2D array view of six layers.
  ko_image_view *view(ko_image *img, VkImageAspectFlags aspect, uint32_t layers) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = ko_image_to_handle(img);
    vi.viewType = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VkFormat(img->vk.format);
    vi.subresourceRange = {aspect, 0, 1, 0, layers};
    VkImageView h = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImageView(ko_device_to_handle(dev), &vi, nullptr, &h), VK_SUCCESS);
    views.push_back(h);
    return ko_image_view_from_handle(h);
  }

  // A pass of `subpasses` subpasses, each drawing RGBA8 colour attachment 0
  // (loaded with `load`, stored), and its framebuffer over `iv`.
  void color_pass(ko_image_view *iv, uint32_t w, uint32_t h, VkAttachmentLoadOp load, uint32_t subpasses,
                  VkRenderPass *rp, VkFramebuffer *fb) {
    VkDevice d = ko_device_to_handle(dev);
    VkAttachmentDescription2 att = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2};
    att.format = VK_FORMAT_R8G8B8A8_UNORM, att.samples = VK_SAMPLE_COUNT_1_BIT;
    att.loadOp = load, att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE, att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The layouts before, during and after the pass are the same, so the pass itself asks for no
    // layout transition.
    att.initialLayout = att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference2 ref = {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, 0,
                                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT};
    // The subpasses are identical and share the one reference, which only has to live until the
    // render pass is created.
    std::vector<VkSubpassDescription2> sd(subpasses, {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2});
    for (auto &x : sd) {
      x.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
      x.colorAttachmentCount = 1, x.pColorAttachments = &ref;
    }
    VkRenderPassCreateInfo2 rpi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2};
    rpi.attachmentCount = 1, rpi.pAttachments = &att, rpi.subpassCount = subpasses, rpi.pSubpasses = sd.data();
    // ASSERT_EQ returns from this helper alone. After a failure the caller still runs on, with
    // whatever its handles held before.
    ASSERT_EQ(ko_CreateRenderPass2(d, &rpi, nullptr, rp), VK_SUCCESS);
    VkImageView vh = ko_image_view_to_handle(iv);
    VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, *rp, 1, &vh, w, h, 1};
    ASSERT_EQ(ko_CreateFramebuffer(d, &fi, nullptr, fb), VK_SUCCESS);
  }

  static size_t count_op(const std::vector<DecodedPacket> &p, uint32_t opcode) {
    size_t n = 0;
    // `code` is compared only for type 7 packets, so a packet of another type with the same number
    // is not counted.
    for (const DecodedPacket &d : p) n += d.type == 7 && d.code == opcode;
    return n;
  }
  // Hardware events in order.
  static std::vector<uint32_t> events(const std::vector<DecodedPacket> &p) {
    // Only the low byte of the first payload word is kept, so a word of 0x40000016 gives 0x16.
    std::vector<uint32_t> out;
    for (const DecodedPacket &d : p)
      if (d.type == 7 && d.code == 0x46) out.push_back(d.payload[0] & 0xff);
    return out;
  }
  // The values written to one register, in order.
  static std::vector<uint32_t> writes_of(const std::vector<DecodedPacket> &p, uint32_t reg) {
    // Repeated writes are all kept, so the last element is the value left in place by these
    // packets, and an empty result means that they do not write the register.
    std::vector<uint32_t> out;
    for (const RegWrite &w : reg_writes(p))
      if (w.reg == reg) out.push_back(w.value);
    return out;
  }
  // The vec4 constants loaded at `offset` of the vertex stage, in order.
  std::vector<std::vector<float>> vs_consts(const std::vector<DecodedPacket> &p, uint32_t offset) {
    std::vector<std::vector<float>> out;
    for (const StateLoad &s : state_loads(p)) {
      if (s.opcode != 0x32 || s.block != 8 || s.kind != 1 || s.offset != offset) continue;
      // A load whose address is not found in the sub-stream's memory is skipped, so the result can
      // hold fewer entries than there were loads.
      const uint32_t *w = pool_words(&cmd->substream_cs, s.address);
      if (!w) continue;
      // `units` counts vec4s: a load of 2 units gives one entry of 8 floats, copied as 32 raw
      // bytes.
      std::vector<float> f(4 * s.units);
      memcpy(f.data(), w, f.size() * 4);
      out.push_back(f);
    }
    return out;
  }

  std::vector<VkImage> images;
  std::vector<VkImageView> views;
};
