// LRZ and fast-clear areas per generation.
#include <gtest/gtest.h>

#include "zpl_test_util.h"

namespace zpl_lrz_test {

namespace {

zpl_lrz_layout lrz_for(chip c, uint32_t w, uint32_t h, uint32_t layers, uint64_t offset = 8192) {
  const zp_dev_info info = zpl_test_gpu(c);
  zpl_lrz_layout lrz;
  bool ok = c == A6XX   ? zpl6_lrz_layout_init<A6XX>(&lrz, &info, w, h, 1, {0, 0}, offset, layers)
            : c == A7XX ? zpl6_lrz_layout_init<A7XX>(&lrz, &info, w, h, 1, {0, 0}, offset, layers)
                        : zpl6_lrz_layout_init<A8XX>(&lrz, &info, w, h, 1, {0, 0}, offset, layers);
  EXPECT_TRUE(ok);
  return lrz;
}

TEST(Lrz, AreasPerGeneration) {
  // 256x256 depth, one layer. A618 has neither fast clear nor direction
  // tracking, so no bitmap is used; A740 and A830 have both (A830: LRZ
  // configuration 3).
  const struct {
    chip c;
    uint32_t pitch, height, layer, fc_offset, fc_size, total;
  } rows[] = {
      {A6XX, 32, 32, 2048, 0, 0, 2048},
      {A7XX, 32, 32, 2048, 8192 + 4096, 64, 4096 + 6144},
      {A8XX, 64, 96, 12288, 8192 + 24576, 64, 24576 + 32576},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(int(r.c));
    const zpl_lrz_layout l = lrz_for(r.c, 256, 256, 1);
    EXPECT_EQ(l.lrz_offset, 8192u);
    EXPECT_EQ(l.lrz_pitch, r.pitch);
    EXPECT_EQ(l.lrz_height, r.height);
    EXPECT_EQ(l.lrz_layer_size, r.layer);
    EXPECT_EQ(l.lrz_fc_offset, r.fc_offset);
    EXPECT_EQ(l.lrz_fc_size, r.fc_size);
    EXPECT_EQ(l.lrz_total_size, r.total);
  }
}

TEST(Lrz, FastClearCapAndTooManyLayers) {
  // 4096x4096 on A7XX: 512x512 elements, 512 KiB per layer, fast clear
  // 512 bytes per layer, capped at 1024.
  zpl_lrz_layout l = lrz_for(A7XX, 4096, 4096, 3);
  EXPECT_EQ(l.lrz_fc_layer_size, 512u);
  EXPECT_EQ(l.lrz_fc_total_size, 1536u);
  EXPECT_EQ(l.lrz_fc_size, 1024u);
  // 32 rows x 600 layers is past 16384: no LRZ at all.
  l = lrz_for(A6XX, 256, 256, 600);
  EXPECT_EQ(l.lrz_height, 0u);
  EXPECT_EQ(l.lrz_total_size, 0u);
}

TEST(Lrz, OffsetPast32BitsIsRefused) {
  const zp_dev_info info = zpl_test_gpu(A7XX);
  zpl_lrz_layout lrz;
  EXPECT_FALSE(zpl6_lrz_layout_init<A7XX>(&lrz, &info, 256, 256, 1, {0, 0}, uint64_t(UINT32_MAX) - 100, 1));
  EXPECT_EQ(lrz.lrz_total_size, 0u);
}

TEST(Lrz, FdmExtraSize) {
  zp_dev_info info = zpl_test_gpu(A6XX);
  auto e = zpl6_lrz_get_max_fdm_extra_size<A6XX>(&info, 256, 256, 1, 1);
  EXPECT_EQ(e.width, int32_t(info.tile_max_w));
  EXPECT_EQ(e.height, int32_t(info.tile_max_h));
  // A7XX with fast clear: the largest q from the tile maximum down whose
  // enlarged extent keeps the fast-clear bytes within 1024.
  info = zpl_test_gpu(A7XX);
  e = zpl6_lrz_get_max_fdm_extra_size<A7XX>(&info, 256, 256, 1, 1);
  EXPECT_GT(e.width, 192);
  EXPECT_EQ(e.width % int32_t(info.gmem_align_w), 0);
  zpl_lrz_layout lrz;
  ASSERT_TRUE(zpl6_lrz_layout_init<A7XX>(&lrz, &info, 256, 256, 1, e, 0, 1));
  EXPECT_LE(lrz.lrz_fc_total_size, 1024u);
}

} // namespace

} // namespace zpl_lrz_test
