// The depth-buffer acceleration (LRZ) area of depth images, per generation.
#include <algorithm>

#include "zelphi/layout/zpl_layout.h"

namespace {

// Works out how much memory an image's depth-acceleration buffer needs and where its parts lie. A
// per-chip sizing step turns the pixel size and sample count into the bytes of one layer; the
// layout function multiplies that by the layer count, appends a fast-clear region and fills in the
// result. The second entry point repeats the sizing with trial enlargements, to find one whose
// fast-clear bitmap still fits the chip's cap.
uint64_t lrz_ceil_div(uint64_t x, uint64_t d) { return (x + d - 1) / d; }

// Counts between powers of two round down, so 3 samples give 1, and 0 is treated as a single
// sample.
uint32_t sample_index(uint32_t samples) {
  return samples >= 8 ? 3 : samples >= 4 ? 2 : samples >= 2 ? 1 : 0;
}

struct lrz_dims {
  uint64_t pitch, plane_size, height, layer_size;
};

template <chip CHIP>
lrz_dims lrz_dims_for(const zp_dev_info *info, uint64_t width, uint64_t height, uint32_t samples) {
  lrz_dims d = {};
  if constexpr (CHIP == A8XX) {
    // Block per LRZ configuration (1-4) and sample count (1, 2, 4, 8).
    static const uint16_t blocks[4][4][2] = {
        {{64, 128}, {64, 64}, {32, 64}, {32, 32}},
        {{128, 128}, {128, 64}, {64, 64}, {64, 32}},
        {{192, 128}, {192, 64}, {96, 64}, {96, 32}},
        {{128, 256}, {128, 128}, {64, 128}, {64, 64}},
    };
    // The clamp keeps the table index in range when the unit count is 0 or above 4.
    const uint32_t c = std::clamp(info->a8xx_unit_count, 1u, 4u);
    const auto *b = blocks[c - 1][sample_index(samples)];
    // With c = 2, 1920 x 1080 and one sample, blocks are 128 x 128: 15 x 9 of them, a pitch of
    // 128, a plane of 36864 bytes and a layer of 73728.
    const uint64_t nbx = lrz_ceil_div(width, b[0]), nby = lrz_ceil_div(height, b[1]);
    d.pitch = zpl_align64(nbx * 8, 64);
    d.plane_size = nby * d.pitch * 32;
    d.height = c * nby * 16;
    d.layer_size = c * d.plane_size;
  } else {
    // Samples count as extra pixels here: four of them turn 1920 x 1080 into 3840 x 2160, for a
    // pitch of 480, a height of 288 and 276480 bytes per layer. The plane size stays 0 on this
    // path.
    switch (sample_index(samples)) {
    case 1: height *= 2; break;
    case 2: width *= 2, height *= 2; break;
    case 3: width *= 2, height *= 4; break;
    default: break;
    }
    d.pitch = zpl_align64(lrz_ceil_div(width, 8), 32);
    d.height = zpl_align64(lrz_ceil_div(height, 8), 32);
    d.layer_size = d.pitch * d.height * 2;
  }
  return d;
}

template <chip CHIP> constexpr uint64_t fc_cap = CHIP == A6XX ? 512 : CHIP == A7XX ? 1024 : 2048;
template <chip CHIP> constexpr uint64_t fc_area = CHIP == A6XX ? 520 : CHIP == A7XX ? 6144 : 32576;

// One bit covers 128 bytes of the layer, in steps of 64 bytes: a layer of 81920 bytes has 640
// units, which round up to two steps, or 128 bytes.
uint64_t fc_layer_size(uint64_t layer_size) { return lrz_ceil_div(layer_size / 128, 512) * 64; }

template <chip CHIP>
uint64_t fc_total(const zp_dev_info *info, uint64_t w, uint64_t h, uint32_t samples, uint32_t layers) {
  return fc_layer_size(lrz_dims_for<CHIP>(info, w, h, samples).layer_size) * layers;
}

} // namespace

template <chip CHIP>
bool zpl6_lrz_layout_init(zpl_lrz_layout *lrz, const zp_dev_info *info, uint32_t width, uint32_t height,
                          uint32_t samples, zpl_lrz_fdm_extra_size extra, uint64_t offset, uint32_t layers) {
  *lrz = {};
  // Negative extra sizes count as zero, so they cannot shrink the image below its real extent.
  const uint64_t ew = std::max(extra.width, 0), eh = std::max(extra.height, 0);
  const lrz_dims d = lrz_dims_for<CHIP>(info, width + ew, height + eh, samples);
  const uint64_t size = d.layer_size * layers;
  const uint64_t fc_layer = fc_layer_size(d.layer_size);
  const uint64_t fc_all = fc_layer * layers;
  // Only the bitmap of a GPU that fast-clears is used.
  const uint64_t fc_size = info->enable_lrz_fast_clear ? std::min(fc_all, fc_cap<CHIP>) : 0;
  uint64_t area = CHIP == A6XX ? size : 2 * size;
  uint64_t fc_offset = 0;
  // Direction tracking alone also reserves this region, even though the usable bitmap size is then
  // 0.
  if (info->enable_lrz_fast_clear || info->has_lrz_dir_tracking) {
    fc_offset = offset + area;
    area += fc_area<CHIP>;
  }
  // The result is still all zeros here, so callers tell this case from a real layout by the zero
  // sizes, not by the return value.
  if (d.height * layers > 16384) return true; // too tall: the image has no LRZ
  // Passing this test is what makes the 32-bit casts below lossless for the offsets and sizes.
  if (offset + area > UINT32_MAX) return false;

  lrz->lrz_offset = uint32_t(offset);
  lrz->lrz_pitch = uint32_t(d.pitch);
  lrz->lrz_plane_size = uint32_t(d.plane_size);
  lrz->lrz_height = uint32_t(d.height);
  lrz->lrz_layer_size = uint32_t(d.layer_size);
  lrz->lrz_size = uint32_t(size);
  lrz->lrz_fc_offset = uint32_t(fc_offset);
  lrz->lrz_fc_size = uint32_t(fc_size);
  lrz->lrz_fc_total_size = uint32_t(fc_all);
  lrz->lrz_fc_layer_size = uint32_t(fc_layer);
  lrz->lrz_total_size = uint32_t(area);
  return true;
}

template <chip CHIP>
zpl_lrz_fdm_extra_size zpl6_lrz_get_max_fdm_extra_size(const zp_dev_info *info, uint32_t width, uint32_t height,
                                                       uint32_t samples, uint32_t layers) {
  zpl_lrz_fdm_extra_size r = {int32_t(info->tile_max_w), int32_t(info->tile_max_h)};
  if (!info->enable_lrz_fast_clear || fc_total<CHIP>(info, width, height, samples, layers) > fc_cap<CHIP>) return r;
  const uint32_t gw = std::max(info->gmem_align_w, 1u), gh = std::max(info->gmem_align_h, 1u);
  const uint32_t a = std::min(gw, gh);
  // Tries square enlargements from the largest down, in steps of the finer alignment; q is signed
  // so that the subtraction cannot wrap. A hit is rounded down per axis: q = 1008 with alignments
  // 32 and 16 returns 992 x 1008. If nothing fits, the full tile size is returned.
  for (int64_t q = std::min(info->tile_max_w, info->tile_max_h); q > int64_t(std::max(a, 192u)); q -= a) {
    if (fc_total<CHIP>(info, width + q, height + q, samples, layers) <= fc_cap<CHIP>)
      return {int32_t(gw * (q / gw)), int32_t(gh * (q / gh))};
  }
  return r;
}

#define ZPL_LRZ_INSTANCE(C)                                                                                            \
  template bool zpl6_lrz_layout_init<C>(zpl_lrz_layout *, const zp_dev_info *, uint32_t, uint32_t, uint32_t,           \
                                        zpl_lrz_fdm_extra_size, uint64_t, uint32_t);                                   \
  template zpl_lrz_fdm_extra_size zpl6_lrz_get_max_fdm_extra_size<C>(const zp_dev_info *, uint32_t, uint32_t,         \
                                                                     uint32_t, uint32_t);
ZPL_LRZ_INSTANCE(A6XX)
ZPL_LRZ_INSTANCE(A7XX)
ZPL_LRZ_INSTANCE(A8XX)
