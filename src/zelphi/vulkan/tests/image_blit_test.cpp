// Image blits and resolves, decoded from the recorded streams of each
// generation, and 2D blits of one-row linear images run on the simulated GPU.
#include <cstring>
#include <string>

#include "ko_image_fixture.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_formats.h"

namespace image_blit_test {

namespace {

// The tests tell the two paths apart by counting these packets: CP_BLIT for a blit on the 2D
// engine, CP_DRAW_INDX_OFFSET for a rectangle drawn on the 3D path.
constexpr uint32_t CP_BLIT = 0x2c, CP_DRAW_INDX_OFFSET = 0x38;
constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT;
constexpr const char *kGpus[] = {"630", "740", "830"};

// Both sides use mip 0 and the same aspect and layer count, and the source starts at layer 0; only
// the destination's base layer can move. The corners go in unsorted, because a reversed pair is
// how a caller asks for mirroring.
VkImageBlit2 blit_region(VkOffset3D s0, VkOffset3D s1, VkOffset3D d0, VkOffset3D d1, uint32_t layers = 1,
                         VkImageAspectFlags aspect = C, uint32_t dst_base = 0) {
  VkImageBlit2 r = {VK_STRUCTURE_TYPE_IMAGE_BLIT_2};
  r.srcSubresource = {aspect, 0, 0, layers};
  r.dstSubresource = {aspect, 0, dst_base, layers};
  r.srcOffsets[0] = s0, r.srcOffsets[1] = s1;
  r.dstOffsets[0] = d0, r.dstOffsets[1] = d1;
  return r;
}

class ImageBlits : public KoImageCmd {
protected:
  // The command buffer keeps growing over a test, so mark() is taken just before the command and
  // since() returns only the packets this one added. Holding the regions by value keeps pRegions
  // valid for the call.
  std::vector<DecodedPacket> blit(ko_image *src, ko_image *dst, std::vector<VkImageBlit2> regions,
                                  VkFilter filter = VK_FILTER_NEAREST) {
    VkBlitImageInfo2 info = {VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2};
    info.srcImage = ko_image_to_handle(src);
    info.dstImage = ko_image_to_handle(dst);
    info.regionCount = uint32_t(regions.size());
    info.pRegions = regions.data();
    info.filter = filter;
    const size_t m = mark();
    dev->vk.dispatch_table.CmdBlitImage2(cb(), &info);
    return since(m);
  }
  std::vector<DecodedPacket> resolve(ko_image *src, ko_image *dst, std::vector<VkImageResolve2> regions) {
    VkResolveImageInfo2 info = {VK_STRUCTURE_TYPE_RESOLVE_IMAGE_INFO_2};
    info.srcImage = ko_image_to_handle(src);
    info.dstImage = ko_image_to_handle(dst);
    info.regionCount = uint32_t(regions.size());
    info.pRegions = regions.data();
    const size_t m = mark();
    dev->vk.dispatch_table.CmdResolveImage2(cb(), &info);
    return since(m);
  }
  // Calls the driver function directly, without an API entry point. The type on_gen() hands to the
  // lambda carries the running generation, which picks the template instance. A zero mask means
  // the first count layers; rects is one rectangle, or one per view when per_view is set.
  std::vector<DecodedPacket> resolve_sysmem(ko_image_view *src, ko_image_view *dst, uint32_t mask, uint32_t count,
                                            bool per_view, const VkRect2D *rects) {
    const size_t m = mark();
    on_gen([&](auto g) {
      ko_resolve_sysmem<decltype(g)::value>(cmd, &cmd->cs, src, dst, mask, count, per_view, rects);
    });
    return since(m);
  }
  // The low word is in the first register and the high word in the next. The high word is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  static uint64_t dst_va(Regs &r) { return r[0x8c18] | uint64_t(r[0x8c19]) << 32; }
  // The source surface's registers start at a place given by src_surface(); the address is the
  // pair two registers in, low word first.
  uint64_t src_va(Regs &r) { return r[src_surface() + 2] | uint64_t(r[src_surface() + 3]) << 32; }
  // Destination addresses of the 3D path's render target, per draw.
  static std::vector<uint64_t> draw_targets(const std::vector<DecodedPacket> &p) {
    std::vector<uint64_t> out;
    // Kept from packet to packet: a draw with no new target write before it reports the previous
    // address again, and a draw before the first write reports 0.
    uint64_t va = 0;
    for (const DecodedPacket &d : p) {
      // Only a register write that starts at 0x8822 and has at least five words is taken; words 3
      // and 4 hold the low and high halves of the address.
      if (d.type == 4 && d.code == 0x8822 && d.payload.size() >= 5) va = d.payload[3] | uint64_t(d.payload[4]) << 32;
      if (d.type == 7 && d.code == CP_DRAW_INDX_OFFSET) out.push_back(va);
    }
    return out;
  }
};

// The 2D engine mirrors by a rotation code from the corner orders of both
// sides; the rectangles are always given low corner first.
TEST_F(ImageBlits, MirroringOnTheEngine) {
  struct Case {
    const char *name;
    VkOffset3D s0, s1, d0, d1;
    // The expected low three bits of the rotation code. Reversing the same axis on both sides
    // cancels out, so that case expects 0 just like the unmirrored one.
    uint32_t code;
  } const cases[] = {
      {"none", {0, 0, 0}, {32, 32, 1}, {0, 0, 0}, {32, 32, 1}, 0},
      {"x", {0, 0, 0}, {32, 32, 1}, {32, 0, 0}, {0, 32, 1}, 4},
      {"x on both sides", {32, 0, 0}, {0, 32, 1}, {32, 0, 0}, {0, 32, 1}, 0},
      {"y", {0, 0, 0}, {32, 32, 1}, {0, 32, 0}, {32, 0, 1}, 5},
      {"both axes", {0, 0, 0}, {32, 32, 1}, {32, 32, 0}, {0, 0, 1}, 2},
  };
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *s = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64}), *d = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      auto p = blit(s, d, {blit_region(c.s0, c.s1, c.d0, c.d1)});
      EXPECT_EQ(count_op(p, CP_DRAW_INDX_OFFSET), 0u);
      auto bl = blits(p);
      ASSERT_EQ(bl.size(), 1u);
      // The code is written in two places, the blit control register and the first register of the
      // rectangle block, and both must agree.
      EXPECT_EQ(bl[0][0x8c00] & 7, c.code);
      EXPECT_EQ(bl[0][rect()] & 7, c.code);
      EXPECT_EQ(bl[0][rect() + 5], 0u);
      // Destination corners are inclusive, x in the low half and y in the high half: 32 texels
      // from 0 end at 31. The mirrored cases expect the same numbers, as only the code carries the
      // direction.
      EXPECT_EQ(bl[0][rect() + 6], 31u | 31u << 16);
      EXPECT_EQ(bl[0][rect() + 1], 0u);
      // Source coordinates carry eight fractional bits, so the last texel, 31, is stored as 31 *
      // 256 = 7936. These too are the same for each case, reversed or not.
      EXPECT_EQ(bl[0][rect() + 2], 31u * 256);
      EXPECT_EQ(bl[0][rect() + 4], 31u * 256);
    }
  }
}

// What the engine cannot do is drawn: multisampled destinations, BC1
// without alpha, cubic filtering and depth scaling.
TEST_F(ImageBlits, PathChoice) {
  struct Case {
    const char *name;
    VkFormat src_format;
    VkSampleCountFlagBits dst_samples;
    VkFilter filter;
    bool three_d;
  } const cases[] = {
      {"1:1 copy", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_FILTER_LINEAR, false},
      {"4-sample destination", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_4_BIT, VK_FILTER_NEAREST, true},
      {"BC1 RGB", VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_SAMPLE_COUNT_1_BIT, VK_FILTER_NEAREST, true},
      {"BC1 RGB sRGB", VK_FORMAT_BC1_RGB_SRGB_BLOCK, VK_SAMPLE_COUNT_1_BIT, VK_FILTER_NEAREST, true},
      {"BC1 RGBA", VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_SAMPLE_COUNT_1_BIT, VK_FILTER_NEAREST, false},
      {"cubic", VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_FILTER_CUBIC_EXT, true},
  };
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ko_image *s = image({c.src_format, 64, 64});
      // The destination keeps one format and size, so a case differs only in its source format,
      // sample count or filter.
      ko_image *d = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, c.dst_samples});
      auto p = blit(s, d, {blit_region({0, 0, 0}, {64, 64, 1}, {0, 0, 0}, {64, 64, 1})}, c.filter);
      // Both packets are counted, so a blit that took both paths, or neither, fails as well.
      EXPECT_EQ(count_op(p, CP_DRAW_INDX_OFFSET), c.three_d ? 1u : 0u);
      EXPECT_EQ(count_op(p, CP_BLIT), c.three_d ? 0u : 1u);
      if (c.three_d) {
        // The rectangle's corners as given, destination then source.
        auto k = vs_consts(p, 0);
        ASSERT_EQ(k.size(), 1u);
        // Grouped by corner: the first corner of destination and source, then the second of each.
        // The far edge is exclusive here, 64 for 64 texels, unlike the engine's inclusive last
        // texel.
        EXPECT_EQ(k[0], (std::vector<float>{0, 0, 0, 0, 64, 64, 64, 64}));
      }
    }
    // Recording commands return nothing, so an error met while recording shows only in this field.
    EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
  }
}

// Depth scaling samples the 3D source once per destination slice at the
// slice's centre; a reversed side walks the source range backwards.
TEST_F(ImageBlits, DepthScaling) {
  struct Case {
    const char *name;
    int32_t s0, s1, d0, d1;
    // The expected depth is the slice centre mapped through the range. For 0..4 into 0..2 a slice
    // spans two source slices: 0.5 * 2 = 1 and 1.5 * 2 = 3. Into 2..0, slice 0's centre lies 1.5
    // from the start at 2, so it samples 1.5 * 2 = 3. For 4..0 into 0..4 it is 4 - 0.5 = 3.5.
    std::vector<float> depths;
  } const cases[] = {
      {"0..4 into 0..2", 0, 4, 0, 2, {1.0f, 3.0f}},
      {"0..4 into 2..0", 0, 4, 2, 0, {3.0f, 1.0f}},
      {"4..0 into 0..4", 4, 0, 0, 4, {3.5f, 2.5f, 1.5f, 0.5f}},
  };
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *s = image({VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 8});
    ko_image *d = image({VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 8}, 0x400000000ull);
    // Gives the expected slice addresses; only its base address and layer stride are read, and the
    // same instance serves all three GPUs.
    const zpl6_view slices = ko_plane_view<A7XX>(&d->layout[0], d->iova, PIPE_FORMAT_R8G8B8A8_UNORM, 0, 0, 1, 1);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      auto p = blit(s, d, {blit_region({0, 0, c.s0}, {16, 16, c.s1}, {0, 0, c.d0}, {16, 16, c.d1})});
      EXPECT_EQ(count_op(p, CP_BLIT), 0u);
      // The constants loaded at offset 4 hold the source depth in their first component, one load
      // per draw.
      auto k = vs_consts(p, 4);
      ASSERT_EQ(k.size(), c.depths.size());
      for (size_t i = 0; i < k.size(); i++) EXPECT_EQ(k[i], (std::vector<float>{c.depths[i], 0, 0, 0})) << i;
      // Written to slices 0, 1, ... of a view based at the lower slice.
      auto t = draw_targets(p);
      ASSERT_EQ(t.size(), c.depths.size());
      // Targets rise from slice 0 even when the destination range is reversed; the reversal
      // appears only in the order of the sampled depths above.
      for (size_t i = 0; i < t.size(); i++) EXPECT_EQ(t[i], slices.base_address + i * slices.layer_stride) << i;
    }
  }
}

// Layers: a 2D-array blit of z 0..1 copies layer to layer; the remaining
// layers count from the destination's base; D32S8 blits each plane in a
// sequence of its own, depth first.
TEST_F(ImageBlits, LayersAndPlanes) {
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *s = image({VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 10}),
             *d = image({VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 1, 10}, 0x400000000ull);
    auto bl = blits(blit(s, d, {blit_region({0, 0, 0}, {16, 16, 1}, {0, 0, 0}, {16, 16, 1}, 6)}));
    ASSERT_EQ(bl.size(), 6u);
    // The stride is measured from the first two blits, not computed. It must be non-zero, or the
    // checks below would pass with every blit landing on one layer.
    const uint64_t stride = dst_va(bl[1]) - dst_va(bl[0]);
    EXPECT_GT(stride, 0u);
    const uint64_t dst0 = dst_va(bl[0]), src0 = src_va(bl[0]);
    for (uint32_t i = 0; i < 6; i++) {
      EXPECT_EQ(dst_va(bl[i]) - dst0, i * stride) << i;
      // Source and destination have the same format and size, so one stride serves both sides.
      EXPECT_EQ(src_va(bl[i]) - src0, i * stride) << i;
    }
    bl = blits(blit(s, d, {blit_region({0, 0, 0}, {16, 16, 1}, {0, 0, 0}, {16, 16, 1}, VK_REMAINING_ARRAY_LAYERS, C, 4)}));
    // The destination has 10 layers and the region starts at 4, which leaves 10 - 4 = 6.
    ASSERT_EQ(bl.size(), 6u);
    EXPECT_EQ(dst_va(bl[0]) - dst0, 4 * stride);

    ko_image *zs = image({VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16}), *zd = image({VK_FORMAT_D32_SFLOAT_S8_UINT, 16, 16});
    auto p = blit(zs, zd,
                  {blit_region({0, 0, 0}, {16, 16, 1}, {0, 0, 0}, {16, 16, 1}, 1,
                               VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)});
    bl = blits(p);
    ASSERT_EQ(bl.size(), 2u);
    // Two writes of the control register mean that each plane gets its own set-up, whereas layers
    // of one plane can share theirs.
    EXPECT_EQ(writes_of(p, 0x8c00).size(), 2u);
    // The low byte of 0x8c17 is the destination format, which shows which plane a blit writes:
    // first the depth as 32-bit float, then the stencil as 8-bit integer.
    EXPECT_EQ(bl[0][0x8c17] & 0xff, ko6_format_color(PIPE_FORMAT_Z32_FLOAT, 0, false).fmt);
    EXPECT_EQ(bl[1][0x8c17] & 0xff, ko6_format_color(PIPE_FORMAT_S8_UINT, 0, false).fmt);
    EXPECT_NE(dst_va(bl[0]), dst_va(bl[1])); // the stencil plane lies after the depth plane
    // No aspect, no blit (the destination's LRZ buffer is still invalidated).
    EXPECT_TRUE(blits(blit(zs, zd, {blit_region({0, 0, 0}, {16, 16, 1}, {0, 0, 0}, {16, 16, 1}, 1, 0)})).empty());
  }
}

// The extent is fixed at 32x32 from offset zero on both sides, so the images used with it must be
// at least that large.
VkImageResolve2 resolve_region(uint32_t dst_base, uint32_t layers, uint32_t depth = 1) {
  VkImageResolve2 r = {VK_STRUCTURE_TYPE_IMAGE_RESOLVE_2};
  r.srcSubresource = {C, 0, 0, layers};
  r.dstSubresource = {C, 0, dst_base, layers};
  r.extent = {32, 32, depth};
  return r;
}

// vkCmdResolveImage2 on the engine: one set-up, one blit per layer or depth
// slice, the cache-unit switch only outside a render pass.
TEST_F(ImageBlits, ResolveImage) {
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *ms = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 8, 1, VK_SAMPLE_COUNT_4_BIT});
    ko_image *d = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 6}, 0x400000000ull);
    auto p = resolve(ms, d, {resolve_region(2, VK_REMAINING_ARRAY_LAYERS)});
    auto bl = blits(p);
    // The destination's 6 layers less its base of 2 give 4, although the source has 8.
    ASSERT_EQ(bl.size(), 4u);
    EXPECT_EQ(writes_of(p, 0x8c00).size(), 1u);
    EXPECT_EQ(dst_va(bl[1]) - dst_va(bl[0]), dst_va(bl[3]) - dst_va(bl[2]));
    EXPECT_EQ(bl[0][rect() + 6], 31u | 31u << 16);

    ko_image *vol = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 8});
    // For a 3D destination the extent's depth sets the number of blits: 8 slices, all from a
    // region naming a single source layer.
    EXPECT_EQ(blits(resolve(ms, vol, {resolve_region(0, 1, 8)})).size(), 8u);

    const uint32_t ccu = gen() == A6XX ? 0x8e07 : 0x88e5;
    // Starting from the GMEM state makes a switch necessary, so exactly one write of the register
    // is expected.
    cmd->state.ccu_state = KO_CCU_GMEM;
    EXPECT_EQ(writes_of(resolve(ms, d, {resolve_region(0, 1)}), ccu).size(), 1u);
    int pass = 0;
    // A non-null pass pointer is what marks the command buffer as inside a render pass; the
    // address of a local is enough for this test.
    cmd->state.pass = &pass;
    // Set again because the resolve before has left this state changed; otherwise a missing write
    // could just mean that no switch was due.
    cmd->state.ccu_state = KO_CCU_GMEM;
    EXPECT_EQ(writes_of(resolve(ms, d, {resolve_region(0, 1)}), ccu).size(), 0u);
    // The pointer refers to a local of this iteration and must not outlive it.
    cmd->state.pass = nullptr;
  }
}

// The attachment resolves of direct rendering: the layers of the view mask
// (or all), one rectangle or one per view, D32S8 plane by plane, and the 3D
// path into multisampled attachments.
TEST_F(ImageBlits, ResolveSysmem) {
  // Without per_view only the first rectangle applies, to all layers; with it, rectangle i belongs
  // to layer i.
  const VkRect2D rects[3] = {{{0, 0}, {32, 32}}, {{4, 8}, {8, 4}}, {{16, 0}, {2, 2}}};
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *ms = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 3, 1, VK_SAMPLE_COUNT_4_BIT});
    ko_image *one = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 3}, 0x400000000ull);
    ko_image_view *src = view(ms, C, 3), *dst = view(one, C, 3);
    const uint64_t stride = dst->view.layer_stride;

    // Bits 0 and 2 of the mask select layers 0 and 2, so two blits result although the count is 3.
    auto bl = blits(resolve_sysmem(src, dst, 0b101, 3, false, rects));
    ASSERT_EQ(bl.size(), 2u);
    EXPECT_EQ(dst_va(bl[0]), dst->view.base_address);
    EXPECT_EQ(dst_va(bl[1]), dst->view.base_address + 2 * stride);
    // A zero mask falls back to the count: layers 0, 1 and 2.
    bl = blits(resolve_sysmem(src, dst, 0, 3, false, rects));
    ASSERT_EQ(bl.size(), 3u);
    EXPECT_EQ(dst_va(bl[2]), dst->view.base_address + 2 * stride);

    auto p = resolve_sysmem(src, dst, 0, 3, true, rects);
    bl = blits(p);
    ASSERT_EQ(bl.size(), 3u);
    // The rectangle is written anew for each view, not once for the whole resolve.
    EXPECT_EQ(writes_of(p, rect() + 5).size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
      const VkRect2D &r = rects[i];
      EXPECT_EQ(bl[i][rect() + 5], uint32_t(r.offset.x) | uint32_t(r.offset.y) << 16) << i;
      // Inclusive last texel: the second rectangle, 8x4 at (4, 8), ends at x = 4 + 8 - 1 = 11 and
      // y = 8 + 4 - 1 = 11.
      EXPECT_EQ(bl[i][rect() + 6], (r.offset.x + r.extent.width - 1) | (r.offset.y + r.extent.height - 1) << 16) << i;
    }

    // A copy into the multisampled attachment draws, per layer.
    p = resolve_sysmem(dst, src, 0, 3, false, rects);
    EXPECT_EQ(count_op(p, CP_BLIT), 0u);
    EXPECT_EQ(draw_targets(p),
              (std::vector<uint64_t>{src->view.base_address, src->view.base_address + src->view.layer_stride,
                                     src->view.base_address + 2 * src->view.layer_stride}));

    ko_image *zms = image({VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    ko_image *z = image({VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32}, 0x500000000ull);
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    ko_image_view *zsrc = view(zms, ds, 1), *zdst = view(z, ds, 1);
    p = resolve_sysmem(zsrc, zdst, 0, 1, false, rects);
    bl = blits(p);
    ASSERT_EQ(bl.size(), 2u);
    EXPECT_EQ(bl[0][0x8c17] & 0xff, ko6_format_color(PIPE_FORMAT_Z32_FLOAT, 0, false).fmt);
    EXPECT_EQ(bl[1][0x8c17] & 0xff, ko6_format_color(PIPE_FORMAT_S8_UINT, 0, false).fmt);
    // A view of both aspects keeps a separate view per plane, and the source has to move to its
    // stencil plane together with the destination.
    EXPECT_EQ(dst_va(bl[0]), zdst->depth_view->base_address);
    EXPECT_EQ(dst_va(bl[1]), zdst->stencil_view->base_address);
    EXPECT_EQ(src_va(bl[1]), zsrc->stencil_view->base_address);
    EXPECT_EQ(cmd->vk.recorded_error, VK_SUCCESS);
  }
}

// A packed depth/stencil source drawn into a multisampled attachment is
// sampled as whole texels through an identity swizzle; its layers are
// addressed in 64 bits.
TEST_F(ImageBlits, ResolveSysmemSampledSource) {
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *one = image({VK_FORMAT_D24_UNORM_S8_UINT, 32, 32});
    ko_image *ms = image({VK_FORMAT_D24_UNORM_S8_UINT, 32, 32, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT}, 0x400000000ull);
    const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    ko_image_view *src = view(one, ds, 1), *dst = view(ms, ds, 1);
    // Layer 2 of layers 2 GiB apart lies 4 GiB past the first.
    ko_image_view far = *src;
    // Only the copy's stride changes; its descriptor and the original view stay as they were.
    // Layer 2 is then 2 * 0x80000000 = 0x100000000 bytes in, which would wrap to 0 in 32-bit
    // arithmetic.
    far.view.layer_stride = 0x80000000u;
    const VkRect2D area = {{0, 0}, {32, 32}};
    // The mask picks layer 2 alone, beyond the count of 1, and thus a single draw.
    auto p = resolve_sysmem(&far, dst, 0b100, 1, false, &area);
    ASSERT_EQ(count_op(p, CP_DRAW_INDX_OFFSET), 1u);
    // Left null if no state load matches, which the assertion below catches before the words are
    // read; with several matches the last one counts.
    const uint32_t *desc = nullptr;
    for (const StateLoad &s : state_loads(p))
      if (s.opcode == 0x34 && s.kind == 1 && s.block == 4) desc = pool_words(&cmd->substream_cs, s.address);
    ASSERT_NE(desc, nullptr);
    // The descriptor layout depends on the generation: the address sits in words 0 and 1 on A8XX,
    // in words 4 and 5 before it. The low bits masked off are not part of the address, and 17 bits
    // of the second word extend it above 32 bits.
    const auto address = [this](const uint32_t *d) {
      return gen() == A8XX ? (d[0] & ~0x3full) | uint64_t(d[1] & 0x1ffff) << 32
                           : (d[4] & ~0x1full) | uint64_t(d[5] & 0x1ffff) << 32;
    };
    // The original view's descriptor gives the base, so the difference is the layer offset alone,
    // 4 GiB.
    EXPECT_EQ(address(desc), address(src->view.descriptor) + 0x100000000ull);
    // The expected format code depends on whether the source view is UBWC compressed.
    const uint32_t fmt = src->view.ubwc_enabled ? 0x91 : 0x30;
    if (gen() == A8XX) {
      EXPECT_EQ(desc[3] & 0xff, fmt);
    } else {
      EXPECT_EQ((desc[0] >> 22) & 0xff, fmt);
      // Four three-bit selectors, lowest first: 0x688 = 0 + 1 * 8 + 2 * 64 + 3 * 512, so each
      // component selects itself.
      EXPECT_EQ((desc[0] >> 4) & 0xfff, 0x688u);
    }
  }
}

// Each command records its own trace points when tracing is on: blits,
// resolves and clears on the command buffer's recorder, attachment resolves on the
// render pass's.
TEST_F(ImageBlits, TracePoints) {
  start("740");
  ko_image *ms = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
  ko_image *one = image({VK_FORMAT_R8G8B8A8_UNORM, 32, 32}, 0x400000000ull);
  ko_image *depth = image({VK_FORMAT_D16_UNORM, 32, 32});
  ko_image_view *src = view(ms, C, 1), *dst = view(one, C, 1);
  const VkRect2D area = {{0, 0}, {32, 32}};
  const auto names = [](u_trace *t) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < u_trace_num_events(t); i++)
      out.push_back((*util_dynarray_element(&t->events, u_trace_event *, i))->tp->name);
    return out;
  };
  for (uint32_t enabled : {0u, uint32_t(U_TRACE_TYPE_RANGES)}) {
    SCOPED_TRACE(enabled);
    dev->trace_context.enabled_traces = enabled;
    // Events stay in the recorders from one iteration to the next, so the counts taken here mark
    // where this iteration's events begin.
    const uint32_t before = u_trace_num_events(&cmd->trace), rp_before = u_trace_num_events(&cmd->rp_trace);
    // A blit within one image; source and destination quarters do not overlap.
    blit(one, one, {blit_region({0, 0, 0}, {16, 16, 1}, {16, 16, 0}, {32, 32, 1})});
    resolve(ms, one, {resolve_region(0, 1)});
    resolve_sysmem(src, dst, 0, 1, false, &area);
    const VkClearColorValue c = {};
    const VkClearDepthStencilValue z = {};
    const VkImageSubresourceRange r = {C, 0, 1, 0, 1}, rz = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    dev->vk.dispatch_table.CmdClearColorImage(cb(), ko_image_to_handle(one), VK_IMAGE_LAYOUT_GENERAL, &c, 1, &r);
    dev->vk.dispatch_table.CmdClearDepthStencilImage(cb(), ko_image_to_handle(depth), VK_IMAGE_LAYOUT_GENERAL, &z, 1,
                                                     &rz);
    const auto all = names(&cmd->trace), rp = names(&cmd->rp_trace);
    const std::vector<std::string> got(all.begin() + before, all.end()), got_rp(rp.begin() + rp_before, rp.end());
    if (!enabled) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(got_rp.empty());
      continue;
    }
    // Events must come in call order, each command's start directly followed by its end. The
    // attachment resolve is missing here because it records on the other recorder.
    EXPECT_EQ(got, (std::vector<std::string>{"start_blit_image", "end_blit_image", "start_resolve_image",
                                             "end_resolve_image", "start_clear_color_image", "end_clear_color_image",
                                             "start_clear_depth_stencil_image", "end_clear_depth_stencil_image"}));
    EXPECT_EQ(got_rp, (std::vector<std::string>{"start_sysmem_resolve", "end_sysmem_resolve"}));
  }
  dev->trace_context.enabled_traces = 0;
}

// End to end: 2D blits and clears (2D or event blits) of one-row linear
// R32_UINT images run on the simulated GPU through the device's entry points.
class ImageTransfersOnGpu : public KoImageCmd {
protected:
  void TearDown() override {
    // The memory is freed through the device, so this comes before the base class's TearDown. The
    // device is null if it was never created; clearing the list keeps a handle from being freed
    // twice.
    if (dev)
      for (VkDeviceMemory m : memories) dev->vk.dispatch_table.FreeMemory(ko_device_to_handle(dev), m, nullptr);
    memories.clear();
    KoImageCmd::TearDown();
  }

  // A bound, mapped linear image of one row.
  uint32_t *row_image(uint32_t width, ko_image **out) {
    VkDevice h = ko_device_to_handle(dev);
    const auto &d = dev->vk.dispatch_table;
    VkImageCreateInfo i = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = VK_FORMAT_R32_UINT;
    i.extent = {width, 1, 1};
    i.mipLevels = i.arrayLayers = 1;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    // Linear tiling with a single row lets the host treat the mapping as a plain array of texels,
    // with no row pitch to account for.
    i.tiling = VK_IMAGE_TILING_LINEAR;
    i.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage img = VK_NULL_HANDLE;
    EXPECT_EQ(ko_CreateImage(h, &i, nullptr, &img), VK_SUCCESS);
    images.push_back(img);
    VkMemoryRequirements req;
    d.GetImageMemoryRequirements(h, img, &req);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, 0};
    VkPhysicalDeviceMemoryProperties2 mp2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    ko_GetPhysicalDeviceMemoryProperties2(pdev_handle, &mp2);
    // Takes the first memory type that the image allows and the host can map; bit t of
    // memoryTypeBits stands for type t.
    for (uint32_t t = 0; t < mp2.memoryProperties.memoryTypeCount; t++)
      if ((req.memoryTypeBits & (1u << t)) &&
          (mp2.memoryProperties.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        ai.memoryTypeIndex = t;
        break;
      }
    VkDeviceMemory mem = VK_NULL_HANDLE;
    EXPECT_EQ(d.AllocateMemory(h, &ai, nullptr, &mem), VK_SUCCESS);
    memories.push_back(mem);
    VkBindImageMemoryInfo bind = {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO, nullptr, img, mem, 0};
    EXPECT_EQ(ko_BindImageMemory2(h, 1, &bind), VK_SUCCESS);
    void *map = nullptr;
    EXPECT_EQ(d.MapMemory(h, mem, 0, req.size, 0, &map), VK_SUCCESS);
    *out = ko_image_from_handle(img);
    // The image is bound at offset 0, so the start of the mapping is used as texel 0. It stays
    // mapped until TearDown frees the memory.
    return static_cast<uint32_t *>(map);
  }

  // Runs only what was recorded since the last call, so one command buffer can be executed piece
  // by piece. The stream is ended first, so that the entry still being written is counted.
  void run_recorded(const char *what) {
    ko_cs_end(&cmd->cs);
    std::vector<ko_cs_entry> entries(cmd->cs.entries + done, cmd->cs.entries + cmd->cs.entry_count);
    done = cmd->cs.entry_count;
    ombrel_kgsl_submission *s = run(entries);
    // A failed assertion leaves only this helper; the calling test goes on and compares memory the
    // GPU never wrote.
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->faulted) << what << ": " << s->fault;
    ombrel_kgsl_submission_free(s);
  }

  std::vector<VkDeviceMemory> memories;
  // Index of the first stream entry not yet run.
  uint32_t done = 0;
};

TEST_F(ImageTransfersOnGpu, BlitsAndClearsLandExactly) {
  for (const char *gpu : kGpus) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    // The index refers to the previous GPU's stream; carried over, it would skip entries of the
    // new one.
    done = 0;
    ko_image *a, *b;
    uint32_t *src = row_image(64, &a), *dst = row_image(64, &b);
    // The two patterns share no value, so each texel read back shows whether it was copied or left
    // alone.
    for (uint32_t i = 0; i < 64; i++) src[i] = 0x1000 + i * 3, dst[i] = 0xeeee0000 + i;
    std::vector<uint32_t> expect(dst, dst + 64);

    // An unscaled blit of 32 texels, source 8..39 to destination 16..47; the differing offsets
    // would reveal swapped or ignored ones.
    VkImageBlit2 r = blit_region({8, 0, 0}, {40, 1, 1}, {16, 0, 0}, {48, 1, 1});
    VkBlitImageInfo2 info = {VK_STRUCTURE_TYPE_BLIT_IMAGE_INFO_2, nullptr, ko_image_to_handle(a),
                             VK_IMAGE_LAYOUT_GENERAL, ko_image_to_handle(b), VK_IMAGE_LAYOUT_GENERAL, 1, &r,
                             VK_FILTER_NEAREST};
    dev->vk.dispatch_table.CmdBlitImage2(cb(), &info);
    for (uint32_t i = 0; i < 32; i++) expect[16 + i] = src[8 + i];
    run_recorded("blit");
    // The whole row is compared, so a write outside texels 16..47 fails too.
    EXPECT_EQ(std::vector<uint32_t>(dst, dst + 64), expect);

    VkClearColorValue color = {};
    // The format has one 32-bit integer channel, so only the first component matters and the value
    // lands bit for bit.
    color.uint32[0] = 0xdeadbeef;
    const VkImageSubresourceRange range = {C, 0, 1, 0, 1};
    dev->vk.dispatch_table.CmdClearColorImage(cb(), ko_image_to_handle(b), VK_IMAGE_LAYOUT_GENERAL, &color, 1,
                                              &range);
    run_recorded("clear");
    // The clear must replace both the texels the blit wrote and the initial ones around them.
    EXPECT_EQ(std::vector<uint32_t>(dst, dst + 64), std::vector<uint32_t>(64, 0xdeadbeef));
  }
}

} // namespace

} // namespace image_blit_test
