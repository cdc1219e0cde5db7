// Image clears, event blits and resolve groups: the clear values the blit
// event takes, its register sequence, the groups' buffer ids, and the
// recorded streams of vkCmdClearColorImage and vkCmdClearDepthStencilImage.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ko_image_fixture.h"
#include "util/format/u_format_clear.h"
#include "util/format/u_format_routines.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"

namespace image_clear_test {

namespace {

constexpr uint32_t CP_BLIT = 0x2c, CP_DRAW_INDX_OFFSET = 0x38;
constexpr uint32_t EV_BLIT = 0x1e, EV_GROUP_END = 0x1f;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

using Packer = void (*)(uint8_t *, uint32_t, const float *, uint32_t, uint32_t, uint32_t);

VkClearValue color(float r, float g, float b, float a) {
  VkClearValue v = {};
  v.color.float32[0] = r, v.color.float32[1] = g, v.color.float32[2] = b, v.color.float32[3] = a;
  return v;
}
VkClearValue depth(float d, uint32_t s = 0) {
  VkClearValue v = {};
  v.depthStencil = {d, s};
  return v;
}
VkClearValue uints(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  VkClearValue v = {};
  v.color.uint32[0] = r, v.color.uint32[1] = g, v.color.uint32[2] = b, v.color.uint32[3] = a;
  return v;
}

// Values the engine's clear packing is defined by; where the format library
// packs the same format one pixel at a time, its bytes must agree.
TEST(EventBlitClearValue, PackedWords) {
  struct Case {
    const char *name;
    pipe_format format;
    VkClearValue value;
    uint32_t w0, w1;
    Packer packer;
  } const cases[] = {
      {"Z16 0.5", PIPE_FORMAT_Z16_UNORM, depth(0.5f), 0x8000, 0, nullptr},
      {"Z16 1.0", PIPE_FORMAT_Z16_UNORM, depth(1.0f), 0xffff, 0, nullptr},
      {"Z16 NaN", PIPE_FORMAT_Z16_UNORM, depth(NaN), 0, 0, nullptr},
      {"Z16 -3", PIPE_FORMAT_Z16_UNORM, depth(-3.0f), 0, 0, nullptr},
      {"Z24S8 ninth stencil bit lost", PIPE_FORMAT_Z24_UNORM_S8_UINT, depth(0.25f, 0x1ff), 0xff400000, 0, nullptr},
      {"Z32 1.0", PIPE_FORMAT_Z32_FLOAT, depth(1.0f), 0x3f800000, 0, nullptr},
      {"Z32 +inf", PIPE_FORMAT_Z32_FLOAT, depth(Inf), 0x7f800000, 0, nullptr},
      {"Z32 -1", PIPE_FORMAT_Z32_FLOAT, depth(-1.0f), 0, 0, nullptr},
      {"Z32 -0", PIPE_FORMAT_Z32_FLOAT, depth(-0.0f), 0, 0, nullptr},
      {"Z32 denormal", PIPE_FORMAT_Z32_FLOAT, depth(1e-40f), 0, 0, nullptr},
      {"Z32 NaN", PIPE_FORMAT_Z32_FLOAT, depth(NaN), 0, 0, nullptr},
      {"S8 whole word", PIPE_FORMAT_S8_UINT, depth(0.0f, 0x1ff), 0x1ff, 0, nullptr},
      {"RGBA8 unorm", PIPE_FORMAT_R8G8B8A8_UNORM, color(0.5f, 1 / 255.0f, 1.0f, 0), 0x00ff0180, 0,
       util_format_r8g8b8a8_unorm_pack_rgba_float},
      {"BGRA8 unorm packs like RGBA8", PIPE_FORMAT_B8G8R8A8_UNORM, color(0.5f, 1 / 255.0f, 1.0f, 0), 0x00ff0180, 0,
       nullptr},
      {"RGBA8 snorm", PIPE_FORMAT_R8G8B8A8_SNORM, color(0.5f, -0.5f, -1.0f, 1.0f), 0x7f81c040, 0,
       util_format_r8g8b8a8_snorm_pack_rgba_float},
      {"R8 snorm NaN", PIPE_FORMAT_R8_SNORM, color(NaN, 0, 0, 0), 0x81, 0, nullptr},
      {"RGBA4 0.5 and 1.0", PIPE_FORMAT_R4G4B4A4_UNORM, color(0.5f, 1.0f, 0, 0), 0xf8, 0,
       util_format_r4g4b4a4_unorm_pack_rgba_float},
      {"half rounds toward zero", PIPE_FORMAT_R16G16B16A16_FLOAT, color(65520.0f, -1.0f, 0.5f, 0), 0xbc007bff, 0x3800,
       util_format_r16g16b16a16_float_pack_rgba_float},
      {"RGBA16 unorm", PIPE_FORMAT_R16G16B16A16_UNORM, color(1.0f, 0.5f, 0, 2.0f), 0x8000ffff, 0xffff0000,
       util_format_r16g16b16a16_unorm_pack_rgba_float},
      {"sRGB leaves alpha linear", PIPE_FORMAT_R8G8B8A8_SRGB, color(0, 0, 0, 0.5f), 0x80000000, 0, nullptr},
      {"sRGB encodes colour", PIPE_FORMAT_R8G8B8A8_SRGB, color(1.0f, 0.5f, 2.0f, 1.0f), 0xffffbcff, 0, nullptr},
      {"B5G6R5", PIPE_FORMAT_B5G6R5_UNORM, color(1.0f, 0, 1.0f, 0), 0xf81f, 0, nullptr},
      {"RGBA8 uint keeps the low bytes", PIPE_FORMAT_R8G8B8A8_UINT, uints(0x1ff, 2, 3, 4), 0x040302ff, 0, nullptr},
      {"RGB10A2 uint", PIPE_FORMAT_R10G10B10A2_UINT, uints(0x3ff, 1, 2, 3), 0xc02007ff, 0, nullptr},
      {"RGBA16 uint", PIPE_FORMAT_R16G16B16A16_UINT, uints(0x1ffff, 2, 3, 4), 0x0002ffff, 0x00040003, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t out[4] = {};
    pack_blit_event_clear_value(&c.value, c.format, out);
    EXPECT_EQ(out[0], c.w0);
    EXPECT_EQ(out[1], c.w1);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[3], 0u);
    if (c.packer) {
      uint32_t lib[4] = {};
      c.packer(reinterpret_cast<uint8_t *>(lib), 0, c.value.color.float32, 0, 1, 1);
      EXPECT_EQ(lib[0], out[0]);
      EXPECT_EQ(lib[1], out[1]);
    }
  }

  // Shared exponents and small floats from the unconverted value; 32-bit
  // channels as given, integer or float.
  uint32_t out[4] = {};
  const VkClearValue v = color(1.0f, 0.5f, 0.25f, 7.0f);
  pack_blit_event_clear_value(&v, PIPE_FORMAT_R9G9B9E5_FLOAT, out);
  EXPECT_EQ(out[0], float3_to_rgb9e5(v.color.float32));
  pack_blit_event_clear_value(&v, PIPE_FORMAT_R11G11B10_FLOAT, out);
  EXPECT_EQ(out[0], float3_to_r11g11b10f(v.color.float32));
  for (pipe_format f : {PIPE_FORMAT_R32G32B32A32_FLOAT, PIPE_FORMAT_R32G32B32A32_UINT, PIPE_FORMAT_R32_SINT}) {
    const VkClearValue raw = uints(0xdeadbeef, 0x7fc00001, 2, 0x80000000);
    uint32_t w[4] = {};
    pack_blit_event_clear_value(&raw, f, w);
    EXPECT_EQ(0, memcmp(w, &raw, 16)) << f;
  }
}

class EventBlits : public KoImageCmd {
protected:
  std::vector<DecodedPacket> clear_color(ko_image *img, VkClearColorValue value,
                                         std::vector<VkImageSubresourceRange> ranges) {
    const size_t m = mark();
    dev->vk.dispatch_table.CmdClearColorImage(cb(), ko_image_to_handle(img), VK_IMAGE_LAYOUT_GENERAL, &value,
                                              uint32_t(ranges.size()), ranges.data());
    return since(m);
  }
  std::vector<DecodedPacket> clear_ds(ko_image *img, VkClearDepthStencilValue value,
                                      std::vector<VkImageSubresourceRange> ranges) {
    const size_t m = mark();
    dev->vk.dispatch_table.CmdClearDepthStencilImage(cb(), ko_image_to_handle(img), VK_IMAGE_LAYOUT_GENERAL, &value,
                                                     uint32_t(ranges.size()), ranges.data());
    return since(m);
  }
  // A command buffer whose caches hold nothing and whose cache unit is in
  // the direct-rendering layout: what a clear flushes is its own.
  void settle() {
    cmd->state.cache = {};
    cmd->state.ccu_state = KO_CCU_SYSMEM;
  }
  static std::vector<uint32_t> buffer_ids(const std::vector<DecodedPacket> &p) {
    std::vector<uint32_t> out;
    for (uint32_t w : writes_of(p, 0x88e3)) out.push_back(w >> 12 & 0xf);
    return out;
  }
};

// A group is closed by one event when it holds blits; ids run 0-7 for
// colour, 8 for depth, 9 for stencil, and A6XX has no groups.
TEST_F(EventBlits, ResolveGroups) {
  for (const char *gpu : {"630", "740", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    on_gen([&](auto g) {
      constexpr chip CHIP = decltype(g)::value;
      ko_resolve_group group = {};
      reset_stream();
      ko_emit_resolve_group<CHIP>(cmd, &out, &group);
      EXPECT_TRUE(written().empty());
      std::vector<uint32_t> ids;
      for (int i = 0; i < 9; i++) ids.push_back(ko_event_blit_buffer_id<CHIP>(&group, VK_FORMAT_R8G8B8A8_UNORM));
      ids.push_back(ko_event_blit_buffer_id<CHIP>(&group, VK_FORMAT_D24_UNORM_S8_UINT));
      ids.push_back(ko_event_blit_buffer_id<CHIP>(&group, VK_FORMAT_S8_UINT));
      ko_emit_resolve_group<CHIP>(cmd, &out, &group);
      if (CHIP == A6XX) {
        EXPECT_EQ(ids, std::vector<uint32_t>(11, 0));
        EXPECT_FALSE(group.pending_blits);
        EXPECT_TRUE(written().empty());
        return;
      }
      EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 8, 9}));
      EXPECT_EQ(events(written()), std::vector<uint32_t>{EV_GROUP_END});
      EXPECT_EQ(group.color_blit_count, 0u);
      EXPECT_FALSE(group.pending_blits);
    });
  }
}

// The per-attachment set-up and the per-layer run: samples, blit-info word,
// destination, and the tile-memory offset of the layer (the separate
// stencil plane at its own offset, one byte per sample).
TEST_F(EventBlits, SetupAndRun) {
  start("740");
  ko_image *img = image({VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64, 1, 4});
  ko_image_view *iv = view(img, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 4);
  ko_render_pass_attachment att = {};
  att.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
  att.samples = 4;
  att.cpp = 16;
  att.tile_offset[1] = 0x10000;
  att.tile_offset_stencil[1] = 0x40000;
  ko_tiling_config tiling = {};
  tiling.tile_size = {32, 16};
  cmd->state.tiling = &tiling;
  cmd->state.gmem_layout = 1;

  reset_stream();
  event_blit_setup(&out, 9, &att, BLIT_EVENT_STORE_AND_CLEAR, 0x3);
  EXPECT_EQ(ops(written()), (std::vector<Op>{rg(0x88d5, 0x10), rg(0x88d0, 0), rg(0x88e3, 1 | 4 | 8 | 0x30 | 9 << 12)}));

  reset_stream();
  event_blit_run<A7XX>(cmd, &out, &att, iv->stencil_view, 2, true);
  event_blit_run<A7XX>(cmd, &out, &att, iv->depth_view, 2, false);
  event_blit_run<A7XX>(cmd, &out, nullptr, iv->depth_view, 1, false);
  EXPECT_EQ(size_t(out.cur - words), 3 * 13u - 2);
  auto p = written();
  EXPECT_EQ(writes_of(p, 0x88d6), (std::vector<uint32_t>{0x40000 + 2 * 32 * 16 * 4, 0x10000 + 2 * 32 * 16 * 16}));
  EXPECT_EQ(events(p), (std::vector<uint32_t>{EV_BLIT, EV_BLIT, EV_BLIT}));
  const auto dst = writes_of(p, 0x88d8);
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst[0], uint32_t(ko_layer_address(iv->stencil_view, 2)));
  EXPECT_EQ(dst[2], uint32_t(ko_layer_address(iv->depth_view, 1)));
  EXPECT_EQ(writes_of(p, 0x88d7)[0], iv->stencil_view->resolve_dst_info);

  // Colour: integer formats set the integer bit only.
  EXPECT_EQ(ko_event_blit_info(VK_FORMAT_R32_UINT, BLIT_EVENT_LOAD, 0, 3), 3u | 4u | 3u << 12);
  EXPECT_EQ(ko_event_blit_info(VK_FORMAT_R8G8B8A8_UNORM, BLIT_EVENT_STORE, 0, 0), 0u);
}

VkImageSubresourceRange range(VkImageAspectFlags aspect, uint32_t level = 0, uint32_t levels = 1,
                              uint32_t layer = 0, uint32_t layers = 1) {
  return {aspect, level, levels, layer, layers};
}
constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT;

// Without generic clears: the engine for one sample, draws for more, no
// flushes; A7XX still closes its group of ids.
TEST_F(EventBlits, ClearsOnTheBlitPaths) {
  for (const char *gpu : {"630", "740"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *one = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64});
    ko_image *ms = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1, VK_SAMPLE_COUNT_4_BIT});
    settle();
    auto p = clear_color(one, {}, {range(C)});
    EXPECT_EQ(count_op(p, CP_BLIT), 1u);
    EXPECT_EQ(events(p), gen() == A6XX ? std::vector<uint32_t>{} : std::vector<uint32_t>{EV_GROUP_END});
    settle();
    p = clear_color(ms, {}, {range(C)});
    EXPECT_EQ(count_op(p, CP_BLIT), 0u);
    EXPECT_EQ(count_op(p, CP_DRAW_INDX_OFFSET), 1u);
  }
}

// Formats the engine clears in another form: the shared-exponent image as
// its packed word, 64-bit channels as two 32-bit halves.
TEST_F(EventBlits, ClearFormatSubstitutions) {
  start("630");
  ko_image *e5 = image({VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, 16, 16});
  VkClearColorValue v = {};
  v.float32[0] = v.float32[1] = v.float32[2] = 1.0f;
  auto bl = blits(clear_color(e5, v, {range(C)}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(bl[0][0x8c2c], float3_to_rgb9e5(v.float32));
  EXPECT_EQ(bl[0][0x8c17] & 0xff, 0x4bu); // R32_UINT

  ko_image *r64 = image({VK_FORMAT_R64_UINT, 16, 16});
  VkClearColorValue u = {};
  u.uint32[0] = 0x89abcdef, u.uint32[1] = 0x01234567;
  bl = blits(clear_color(r64, u, {range(C)}));
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(bl[0][0x8c2c], 0x89abcdefu);
  EXPECT_EQ(bl[0][0x8c2d], 0x01234567u);
}

// Levels and layers: a 3D image clears every slice of a level whatever the
// range's layer count; a level smaller than a pixel is cleared as 1 x 1.
TEST_F(EventBlits, ClearLevelsAndSlices) {
  for (const char *gpu : {"630", "750"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *vol = image({VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 16, 1, 5});
    auto p = clear_color(vol, {}, {range(C, 2, 1, 0, 1)});
    const bool event = ko_clear_uses_event_blit(dev, vol);
    EXPECT_EQ(event, gen() == A7XX);
    if (event) {
      EXPECT_EQ(count_op(p, CP_BLIT), 0u);
      const auto e = events(p);
      EXPECT_EQ(std::count(e.begin(), e.end(), EV_BLIT), 4);
      EXPECT_EQ(writes_of(p, 0x88d2), std::vector<uint32_t>{3u | 3u << 16});
    } else {
      EXPECT_EQ(blits(p).size(), 4u);
    }
    ko_image *small = image({VK_FORMAT_R8G8B8A8_UNORM, 8, 2, 1, 1, 4});
    p = clear_color(small, {}, {range(C, 2, VK_REMAINING_MIP_LEVELS)});
    if (event) {
      EXPECT_EQ(writes_of(p, 0x88d2), (std::vector<uint32_t>{1u, 0u}));
    } else {
      auto bl = blits(p);
      ASSERT_EQ(bl.size(), 2u);
      EXPECT_EQ(bl[0][rect() + 6], 1u);
      EXPECT_EQ(bl[1][rect() + 6], 0u);
    }
  }
}

// With generic clears: event blits between the colour-cache flush and the
// blit-cache clean, ids counted per command and one closing event; R8G8
// under the fast-clear quirk takes the engine instead, R16 does not.
TEST_F(EventBlits, GenericColourClears) {
  for (const char *gpu : {"750", "830"}) {
    restart(gpu);
    SCOPED_TRACE(gpu);
    ko_image *img = image({VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 4});
    settle();
    VkClearColorValue v = {};
    v.float32[0] = 1.0f;
    auto p = clear_color(img, v, {range(C, 0, 1, 0, 1), range(C, 0, 1, 1, 1), range(C, 0, 1, 2, 2)});
    EXPECT_EQ(count_op(p, CP_BLIT), 0u);
    EXPECT_EQ(buffer_ids(p), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(events(p), (std::vector<uint32_t>{0x21, 0x19, EV_BLIT, EV_BLIT, EV_BLIT, EV_BLIT, EV_GROUP_END, 0x1a}));
    EXPECT_EQ(writes_of(p, 0x88df), (std::vector<uint32_t>(3, 0xff)));
    EXPECT_EQ(writes_of(p, 0x88e3)[0] & 0xfff, 2u | 0xf0u);
    // The flush waits for idle before the first blit.
    size_t wfi = 0, first_blit = 0;
    for (size_t i = 0; i < p.size(); i++) {
      if (p[i].type == 7 && p[i].code == 0x26 && !wfi) wfi = i + 1;
      if (p[i].type == 4 && p[i].code == 0x88e3 && !first_blit) first_blit = i + 1;
    }
    EXPECT_TRUE(wfi && wfi < first_blit);

    std::vector<VkImageSubresourceRange> nine(9, range(C));
    EXPECT_EQ(buffer_ids(clear_color(img, v, nine)), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));

    ko_image *rg = image({VK_FORMAT_R8G8_UNORM, 64, 64}), *r16 = image({VK_FORMAT_R16_UNORM, 64, 64});
    settle();
    p = clear_color(rg, v, {range(C)});
    EXPECT_EQ(count_op(p, CP_BLIT), 1u);
    EXPECT_EQ(events(p), std::vector<uint32_t>{EV_GROUP_END});
    p = clear_color(r16, v, {range(C)});
    EXPECT_EQ(count_op(p, CP_BLIT), 0u);
    EXPECT_EQ(buffer_ids(p), std::vector<uint32_t>{0});
  }
}

// Depth/stencil clears: D32S8 plane by plane with ids 8 and 9 and their own
// formats; the flushes include the depth cache.
TEST_F(EventBlits, GenericDepthStencilClears) {
  start("750");
  ko_image *img = image({VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 32});
  settle();
  auto p = clear_ds(img, {1.0f, 0x1ff}, {range(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)});
  EXPECT_EQ(buffer_ids(p), (std::vector<uint32_t>{8, 9}));
  EXPECT_EQ(writes_of(p, 0x88df), (std::vector<uint32_t>{0x3f800000, 0x1ff}));
  const auto info = writes_of(p, 0x88e3);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0] & 0xff, 2u | 4u | 8u | 0xf0u);
  // Then the LRZ buffer is cleared (0x25) and flushed (0x26).
  EXPECT_EQ(events(p),
            (std::vector<uint32_t>{0x21, 0x20, 0x19, 0x18, EV_BLIT, EV_BLIT, EV_GROUP_END, 0x1a, 0x25, 0x26}));
  ko_image_view *iv = view(img, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 1);
  EXPECT_EQ(writes_of(p, 0x88d8),
            (std::vector<uint32_t>{uint32_t(iv->depth_view->base_address), uint32_t(iv->stencil_view->base_address)}));

  // Packed depth/stencil: the component mask follows the aspects.
  ko_image *z24 = image({VK_FORMAT_D24_UNORM_S8_UINT, 32, 32});
  p = clear_ds(z24, {0.25f, 0x1ff}, {range(VK_IMAGE_ASPECT_STENCIL_BIT), range(VK_IMAGE_ASPECT_DEPTH_BIT)});
  EXPECT_EQ(buffer_ids(p), (std::vector<uint32_t>{8, 8}));
  const auto z24_info = writes_of(p, 0x88e3);
  ASSERT_EQ(z24_info.size(), 2u);
  EXPECT_EQ(z24_info[0] >> 4 & 0xf, 0x2u);
  EXPECT_EQ(z24_info[1] >> 4 & 0xf, 0x1u);
  EXPECT_EQ(writes_of(p, 0x88df), (std::vector<uint32_t>(2, 0xff400000)));
}

} // namespace

} // namespace image_clear_test
