// The block-compressed texel formats of the texture unit: BC1 to BC7, ETC2
// and EAC, and ASTC, by their hardware format codes, with the decoding of
// one texel of a block.
#pragma once

#include <cstdint>

namespace ksim {

enum class block_kind : uint8_t {
  bc1, bc2, bc3, bc4_unorm, bc4_snorm, bc5_unorm, bc5_snorm, bc6h_ufloat, bc6h_sfloat, bc7,
  etc2_rgb8, etc2_rgb8a1, etc2_rgba8, eac_r11_unorm, eac_r11_snorm, eac_rg11_unorm, eac_rg11_snorm, astc
};
struct block_format {
  uint8_t code, w, h, bytes;
  block_kind kind;
};
const block_format *block_format_of(uint32_t code);

// Texel (x, y) of `block`: red, green, blue, alpha with the values the
// format stores, sRGB-encoded colour channels left encoded (ASTC decodes
// its sRGB blocks differently, so it is told).
void decode_block_texel(const block_format &f, const uint8_t *block, uint32_t x, uint32_t y, bool srgb, float out[4]);

} // namespace ksim
