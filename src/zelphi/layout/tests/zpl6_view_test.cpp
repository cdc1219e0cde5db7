// Descriptor words and register values of views on A6XX and A8XX layouts,
// and texel-buffer descriptors.
#include <gtest/gtest.h>

#include "zelphi/layout/zpl6_view.h"
#include "zpl_test_util.h"

namespace zpl6_view_test {

namespace {

// Checks the words that zpl6_view_init and zpl6_buffer_view_init write against worked values. A
// view_fixture lays out an image with zpl6_layout_image and fills arguments that cover the whole
// image; a test may then narrow or retype args, and make picks the template instance for the chip.
// The layout is built once, so edits to args affect the next view but not the layout. Buffer tests
// have no layout and pass a word array directly. IOVA needs more than 32 bits, so its low word
// 0x34560000 and high word 0x12 can be checked apart.
constexpr uint64_t IOVA = 0x1234560000ull;

struct view_fixture {
  zp_dev_info info;
  zpl_layout layout;
  zpl_view_args args = {};

  view_fixture(chip c, zpl_image_params p) : info(zpl_test_gpu(c)) {
    EXPECT_TRUE(zpl6_layout_image(&layout, &info, &p, nullptr));
    args.iova = IOVA;
    args.level_count = p.level_count;
    args.layer_count = p.is_3d ? 1 : p.array_size;
    args.swizzle[0] = PIPE_SWIZZLE_X, args.swizzle[1] = PIPE_SWIZZLE_Y;
    args.swizzle[2] = PIPE_SWIZZLE_Z, args.swizzle[3] = PIPE_SWIZZLE_W;
    args.format = p.format;
    args.type = p.is_3d ? ZPL_VIEW_3D : ZPL_VIEW_2D;
  }

  // The chip passed here selects the descriptor code, not the layout, so a6.make(A7XX) encodes the
  // A6XX layout with A7XX rules. One plane is given; the other two slots stay null.
  zpl6_view make(chip c, bool z24s8 = false) const {
    const zpl_layout *ls[3] = {&layout, nullptr, nullptr};
    zpl6_view v;
    if (c == A6XX)
      zpl6_view_init<A6XX>(&v, ls, &args, z24s8);
    else if (c == A7XX)
      zpl6_view_init<A7XX>(&v, ls, &args, z24s8);
    else
      zpl6_view_init<A8XX>(&v, ls, &args, z24s8);
    return v;
  }
};

// Takes bits lo to hi, both included. The field must be narrower than 32 bits, since a shift by 32
// is undefined; bits(t[0], 22, 29) uses the mask 0xff.
uint32_t bits(uint32_t w, uint32_t lo, uint32_t hi) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }

TEST(ViewDescriptors, UbwcColourView) {
  view_fixture a6(A6XX, zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 256, 256, TILE6_3, true));
  ASSERT_TRUE(a6.layout.ubwc);
  zpl6_view v = a6.make(A6XX);
  EXPECT_TRUE(v.ubwc_enabled);
  // Metadata lies first: 256 / 16 = 16 blocks are padded to a pitch of 64, and 256 / 4 = 64 rows
  // give 64 * 64 = 4096 bytes before the colour data.
  EXPECT_EQ(v.base_address, IOVA + 4096);
  EXPECT_EQ(v.ubwc_address, IOVA);
  const uint32_t *t = v.descriptor;
  EXPECT_EQ(bits(t[0], 0, 1), 3u);                   // tiled
  EXPECT_EQ(bits(t[0], 22, 29), 48u);                // RGBA8
  EXPECT_EQ(bits(t[0], 4, 15), 0u | 1 << 3 | 2 << 6 | 3 << 9); // identity swizzle
  EXPECT_EQ(t[1], 256u | 256u << 15);
  EXPECT_EQ(bits(t[2], 7, 28), 1024u);
  EXPECT_EQ(bits(t[3], 28, 28), 1u);
  EXPECT_EQ(t[4], uint32_t(IOVA + 4096));
  EXPECT_EQ(bits(t[5], 0, 16), uint32_t((IOVA + 4096) >> 32));
  EXPECT_EQ(bits(t[5], 17, 29), 1u); // one layer
  EXPECT_EQ(t[7], uint32_t(IOVA));
  EXPECT_EQ(t[8], uint32_t(IOVA >> 32));
  EXPECT_EQ(t[9], 4096u / 64);
  EXPECT_EQ(bits(t[10], 0, 6), 1u); // metadata pitch 64 / 64
  EXPECT_EQ(bits(t[10], 8, 11), 4u); // ceil(log2(256 / 16))
  EXPECT_EQ(bits(t[10], 12, 15), 6u); // ceil(log2(256 / 4))
  for (int i = 11; i < 16; i++) EXPECT_EQ(t[i], 0u);
  // Registers of a colour attachment.
  EXPECT_EQ(v.rt_info, 48u | 3u << 8);  // no UBWC bit on A6XX
  EXPECT_EQ(a6.make(A7XX).rt_info, 48u | 3u << 8 | 1u << 11);
  EXPECT_EQ(v.fs_output_word, 48u);
  EXPECT_EQ(v.dst_2d_info, 48u | 3u << 8 | 1u << 12);
  EXPECT_EQ(v.src_2d_info, 48u | 3u << 8 | 1u << 12 | 1u << 20 | 1u << 22);
  EXPECT_EQ(v.src_2d_size, 256u | 256u << 15);
  EXPECT_EQ(v.resolve_dst_info, 3u | 1u << 2 | 48u << 7);
  EXPECT_EQ(v.ubwc_pitch_word, 1u | (4096u / 512) << 11);
  EXPECT_EQ(v.depth_view_word, 0u);

  view_fixture a8(A8XX, zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 256, 256, TILE6_3, true));
  v = a8.make(A8XX);
  t = v.descriptor;
  EXPECT_EQ(t[0], uint32_t(IOVA + 4096));
  EXPECT_EQ(bits(t[1], 0, 16), uint32_t(IOVA >> 32));
  EXPECT_EQ(bits(t[1], 17, 19), uint32_t(ZPL_VIEW_2D));
  EXPECT_EQ(bits(t[2], 0, 14), 256u);
  EXPECT_EQ(bits(t[3], 0, 7), 48u);
  EXPECT_EQ(bits(t[3], 10, 21), 3u | 4u << 3 | 5u << 6 | 6u << 9);
  EXPECT_EQ(bits(t[4], 2, 2), 1u);
  // The low six bits hold other fields, such as the bit tested above, and IOVA is a multiple of
  // 64, so the mask loses no address bits.
  EXPECT_EQ(t[4] & ~0x3fu, uint32_t(IOVA));
  EXPECT_EQ(bits(t[5], 17, 24), 1u);
  EXPECT_EQ(bits(t[6], 3, 23), 1024u);
  EXPECT_EQ(bits(t[8], 0, 14), 1u); // metadata layer 4096 / 4096
  EXPECT_EQ(bits(t[8], 24, 27), 4u);
}

TEST(ViewDescriptors, CubeDepthAndStorageLayers) {
  for (chip c : {A6XX, A8XX}) {
    SCOPED_TRACE(int(c));
    auto p = zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 64, 64);
    // Twelve layers make two cubes of six faces. The sampled descriptor counts cubes, while the
    // storage descriptor shows the same memory as a 2D view of 12 layers.
    p.array_size = 12;
    view_fixture f(c, p);
    f.args.type = ZPL_VIEW_CUBE;
    const zpl6_view v = f.make(c);
    if (c == A6XX) {
      EXPECT_EQ(bits(v.descriptor[5], 17, 29), 2u);
      EXPECT_EQ(bits(v.descriptor[2], 29, 31), uint32_t(ZPL_VIEW_CUBE));
      EXPECT_EQ(bits(v.storage_descriptor[5], 17, 29), 12u);
      EXPECT_EQ(bits(v.storage_descriptor[2], 29, 31), uint32_t(ZPL_VIEW_2D));
      // zpl6_layout_image rounds the layer stride to 4096, so the division is exact: 256 * 64 =
      // 16384 bytes give 4.
      EXPECT_EQ(bits(v.descriptor[3], 0, 22), uint32_t(f.layout.layer_stride / 4096));
    } else {
      EXPECT_EQ(bits(v.descriptor[1], 20, 31), 2u);
      EXPECT_EQ(bits(v.descriptor[1], 17, 19), uint32_t(ZPL_VIEW_CUBE));
      EXPECT_EQ(bits(v.storage_descriptor[1], 20, 31), 12u);
      EXPECT_EQ(bits(v.storage_descriptor[1], 17, 19), uint32_t(ZPL_VIEW_2D));
    }
  }
}

TEST(ViewDescriptors, LinearInnerLevelAndBlockConversion) {
  view_fixture single(A6XX, zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 8, 8, TILE6_LINEAR));
  EXPECT_FALSE(single.make(A6XX).linear_inner_level);
  auto p = zpl_test_params(PIPE_FORMAT_R8G8B8A8_UNORM, 8, 8, TILE6_LINEAR);
  p.level_count = 3;
  view_fixture multi(A6XX, p);
  multi.args.level_count = 3;
  EXPECT_TRUE(multi.make(A6XX).linear_inner_level);
  // Level 2 is an inner level of the image, yet the flag is off: in these cases it takes a view of
  // more than one level to set it.
  multi.args.base_level = 2, multi.args.level_count = 1;
  EXPECT_FALSE(multi.make(A6XX).linear_inner_level);

  // A BC1 image of 64x64 texels viewed as 16-byte texels: 16x16.
  view_fixture bc1(A6XX, zpl_test_params(PIPE_FORMAT_DXT1_RGBA, 64, 64));
  bc1.args.format = PIPE_FORMAT_R32G32B32A32_UINT;
  zpl6_view v = bc1.make(A6XX);
  EXPECT_EQ(v.width, 16u);
  EXPECT_EQ(v.height, 16u);
  EXPECT_EQ(v.descriptor[1] & 0x3fffffff, 16u | 16u << 15);
}

TEST(ViewDescriptors, DepthStencilCodesAndRegisters) {
  view_fixture s(A6XX, zpl_test_params(PIPE_FORMAT_Z24_UNORM_S8_UINT, 64, 64));
  s.args.format = PIPE_FORMAT_X24S8_UINT;
  EXPECT_EQ(bits(s.make(A6XX, true).descriptor[0], 22, 29), 234u);
  EXPECT_EQ(bits(s.make(A6XX, true).descriptor[0], 30, 31), 0u);
  // The 3 equals XYZW, the swap that zp6_texture_swap returns for this format; with the z24s8 flag
  // the field is 0.
  EXPECT_EQ(bits(s.make(A6XX, false).descriptor[0], 30, 31), 3u);
  EXPECT_EQ(bits(s.make(A8XX, true).descriptor[3], 0, 7), 234u);

  // A depth view (no UBWC: the Z24 formats render as 48), layers 2-4 of level 0.
  auto p = zpl_test_params(PIPE_FORMAT_Z24_UNORM_S8_UINT, 64, 64);
  p.array_size = 6;
  view_fixture d(A6XX, p);
  d.args.base_layer = 2, d.args.layer_count = 3;
  const zpl6_view v = d.make(A6XX);
  EXPECT_EQ(v.base_address, IOVA + 2 * d.layout.layer_stride);
  EXPECT_EQ(v.depth_view_word, 2u | 3u << 16);
  EXPECT_EQ(v.rt_info & 0xff, 48u);
  EXPECT_EQ(v.resolve_dst_info, 3u | 160u << 7);
  EXPECT_EQ(v.src_2d_info & 0xff, 48u);
}

TEST(BufferViewDescriptors, OffsetsAndWideFormats) {
  static const pipe_swizzle id[4] = {PIPE_SWIZZLE_X, PIPE_SWIZZLE_Y, PIPE_SWIZZLE_Z, PIPE_SWIZZLE_W};
  uint32_t w[16];
  // The address is rounded down to 64 bytes and the rest moves into an element offset: 36 / 4 = 9.
  // The 400 bytes become 100 elements.
  zpl6_buffer_view_init<A6XX>(w, PIPE_FORMAT_R32_UINT, id, IOVA + 36, 400, 1, ZPL_SSBO_EMULATION_NONE);
  EXPECT_EQ(bits(w[0], 22, 29), 75u);
  EXPECT_EQ(w[1], 100u);
  EXPECT_EQ(bits(w[2], 16, 21), 9u);
  EXPECT_EQ(bits(w[2], 4, 15), 1u);
  EXPECT_EQ(bits(w[2], 31, 31), 1u);
  EXPECT_EQ(w[4], uint32_t(IOVA));
  EXPECT_EQ(w[5], uint32_t(IOVA >> 32));
  EXPECT_EQ(w[11], 0u);

  zpl6_buffer_view_init<A6XX>(w, PIPE_FORMAT_R64_UINT, id, IOVA, 64, 1, ZPL_SSBO_EMULATION_NONE);
  EXPECT_EQ(bits(w[0], 22, 29), 104u); // as R32G32_UINT
  EXPECT_EQ(w[1], 8u);

  zpl6_buffer_view_init<A7XX>(w, PIPE_FORMAT_R32_UINT, id, IOVA + 4, 0, 4, ZPL_SSBO_EMULATION_RAW);
  // A size of zero still gives an element count of 1.
  EXPECT_EQ(w[1], 1u);
  EXPECT_EQ(w[11], uint32_t(IOVA + 4));
  EXPECT_EQ(w[12], uint32_t(IOVA >> 32));
  zpl6_buffer_view_init<A7XX>(w, PIPE_FORMAT_R32_UINT, id, IOVA, 0x345678, 4, ZPL_SSBO_EMULATION_RAW);
  EXPECT_EQ(w[7], (0x345678u & 0x1fffff) << 6);
  EXPECT_EQ(w[8], 0x345678u >> 20);

  zpl6_buffer_view_init<A8XX>(w, PIPE_FORMAT_R8G8B8A8_SRGB, id, IOVA + 36, 400, 1, ZPL_SSBO_EMULATION_RAW);
  EXPECT_EQ(w[0], uint32_t(IOVA + 36));
  EXPECT_EQ(w[1], 1u << 20 | 1u << 19 | uint32_t(IOVA >> 32));
  EXPECT_EQ(w[2], 100u);
  EXPECT_EQ(bits(w[3], 0, 7), 48u);
  EXPECT_EQ(w[4], 1u << 5);
  // The array is not cleared between calls, so a zero expected here has to come from the call's
  // own writes.
  EXPECT_EQ(w[11], 0u);
}

} // namespace

} // namespace zpl6_view_test
