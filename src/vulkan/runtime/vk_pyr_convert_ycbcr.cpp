// YCbCr range expansion and model matrices. The host constants are single
// precision values given by their bit patterns, so every host computes the
// same immediates.
#include "vulkan/runtime/vk_pyr_convert_ycbcr.h"

#include <bit>
#include <cmath>

#include "compiler/pyr/pyr_builtin_builder.h"

namespace {

constexpr float f(uint32_t bits) { return std::bit_cast<float>(bits); }

// Narrow-range scales and offsets: 256/224, -128/224, 256/219, -16/219.
const float narrow_chroma_scale = f(0x3f924925);
const float narrow_chroma_offset = f(0xbf124925);
const float narrow_luma_scale = f(0x3f95a025);
const float narrow_luma_offset = f(0xbd95a025);

struct model_coeffs {
  uint32_t cr_r, cr_g, cb_g, cb_b;
};
const model_coeffs bt709 = {0x3fc9930c, 0xbeefadfc, 0xbe3fd1ef, 0x3fed844d};
const model_coeffs bt601 = {0x3fb374bc, 0xbf36d1a2, 0xbeb032a1, 0x3fe2d0e5};
const model_coeffs bt2020 = {0x3fbcbfb2, 0xbf124434, 0xbe28809e, 0x3ff0d1b7};

// -2^(n-1) / (2^n - 1): the full-range chroma offset. Unsigned shifts for
// depths the shift can take; a depth of 0 has no offset and wider ones take
// the limit the ratio tends to.
float full_range_chroma_offset(uint32_t n)
{
  if (n == 0)
    return 0.0f;
  if (n > 31)
    return -0.5f;
  return -float(1u << (n - 1)) / float(uint32_t((uint64_t(1) << n) - 1));
}

// 1 - 1/2^n, in single precision.
float narrow_scale_factor(uint32_t n) { return 1.0f - std::ldexp(1.0f, -int(n > 255 ? 255 : n)); }

pyr_def *dot_row(pyr_builder *b, pyr_def *v, float c0, float c1, float c2)
{
  const pyr_const_value k[4] = {pyr_const_value_for_float(c0, 32), pyr_const_value_for_float(c1, 32),
                                pyr_const_value_for_float(c2, 32), pyr_const_value_for_float(0.0, 32)};
  return pyr_fdot(b, v, pyr_build_imm(b, 4, 32, k));
}

} // namespace

pyr_def *pyr_convert_ycbcr_to_rgb(pyr_builder *b, uint32_t model, uint32_t range, pyr_def *raw,
                                  const uint32_t bpcs[3])
{
  pyr_def *expanded[4];
  for (unsigned c = 0; c < 3; c++) {
    float scale, offset;
    if (range == 0) {
      scale = 1.0f;
      offset = c == 1 ? 0.0f : full_range_chroma_offset(bpcs[c]);
    } else {
      const float k = narrow_scale_factor(bpcs[c]);
      scale = k * (c == 1 ? narrow_luma_scale : narrow_chroma_scale);
      offset = c == 1 ? narrow_luma_offset : narrow_chroma_offset;
    }
    expanded[c] = pyr_ffma_weak_imm12(b, pyr_channel(b, raw, c), scale, offset);
  }
  expanded[3] = pyr_channel(b, raw, 3);
  pyr_def *v = pyr_vec(b, expanded, 4);
  if (model == 1)
    return v;

  const model_coeffs &m = model <= 2 ? bt709 : model == 3 ? bt601 : bt2020;
  pyr_def *rgba[4];
  rgba[0] = dot_row(b, v, f(m.cr_r), 1.0f, 0.0f);
  rgba[1] = dot_row(b, v, f(m.cr_g), 1.0f, f(m.cb_g));
  rgba[2] = dot_row(b, v, 0.0f, 1.0f, f(m.cb_b));
  rgba[3] = pyr_channel(b, raw, 3);
  return pyr_vec(b, rgba, 4);
}
