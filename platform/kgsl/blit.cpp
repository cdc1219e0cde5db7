// The 2D blit engine, as far as buffer transfers use it: copies and solid
// fills between linear one-row surfaces of 1-, 4- and 16-byte pixels. Every
// other blit faults the context with what is not modelled, so a test never
// passes on memory the simulator did not write.
#include "compute.h"

#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

struct pixel_format {
  uint32_t code, bytes;
};
// R8_UNORM, R32_UINT, R32G32B32A32_UINT.
constexpr pixel_format blit_formats[] = {{0x03, 1}, {0x4b, 4}, {0x83, 16}};

uint32_t pixel_bytes(uint32_t code) {
  for (const pixel_format &f : blit_formats)
    if (f.code == code) return f.bytes;
  return 0;
}

} // namespace

bool compute_state::blit_2d(state &s, uint32_t chip_id, const uint32_t *payload, uint32_t count, uint64_t at,
                            std::string &why) {
  char b[200];
  auto fault = [&](const char *what, unsigned long long v) {
    snprintf(b, sizeof b, "2D blit at 0x%llx: %s (0x%llx) is not modelled", (unsigned long long)at, what, v);
    why = b;
    return false;
  };
  if (count != 1 || payload[0] != 3) return fault("blit packet other than one scale dword", count ? payload[0] : 0);
  const uint32_t gen = generation_of(chip_id);
  const uint32_t rect = gen == 8 ? 0x8500 : 0x8400;
  const uint32_t src_surface = gen == 6 ? 0xb4c0 : 0xb2c0;
  const uint32_t dst_format_reg = gen == 6 ? 0xacc0 : 0xa9bf;

  const uint32_t cntl = reg(0x8c00);
  if (reg(rect) != cntl) return fault("second blit control differing from the first", reg(rect));
  if (cntl & 0x0009007f) return fault("rotation, scissor or packed depth/stencil in the blit control", cntl);
  if (reg(0x8c01)) return fault("one-aspect write mask", reg(0x8c01));
  const uint32_t fmt = (cntl >> 8) & 0xff, bpp = pixel_bytes(fmt);
  if (!bpp) return fault("colour format", fmt);
  if (((reg(dst_format_reg) >> 3) & 0xff) != fmt)
    return fault("destination format other than the blit's", reg(dst_format_reg));

  const uint32_t dst_info = reg(0x8c17);
  if (dst_info != fmt) return fault("destination surface info other than a plain linear surface", dst_info);
  const uint64_t dst_base = reg(0x8c18) | (uint64_t)reg(0x8c19) << 32;
  if (dst_base & 63) return fault("destination base not 64-byte aligned", dst_base);
  const uint32_t d0 = reg(rect + 5), d1 = reg(rect + 6);
  if ((d0 >> 16) || (d1 >> 16)) return fault("destination rectangle beyond row 0", d1);
  const uint32_t x0 = d0 & 0xffff, x1 = d1 & 0xffff;
  if (x1 < x0) return fault("empty destination rectangle", d1);
  const uint64_t width = x1 - x0 + 1;
  std::vector<uint8_t> pixels(width * bpp);

  if (cntl & 0x80) {
    uint32_t words[4];
    for (uint32_t i = 0; i < 4; i++) words[i] = reg(0x8c2c + i);
    uint8_t pixel[16];
    if (bpp == 1)
      pixel[0] = uint8_t(words[0]);
    else
      memcpy(pixel, words, bpp);
    for (uint64_t i = 0; i < width; i++) memcpy(&pixels[i * bpp], pixel, bpp);
  } else {
    const uint32_t info = reg(src_surface);
    if ((info & ~0x500000u) != fmt) return fault("source surface info other than the blit's plain format", info);
    const uint32_t size = reg(src_surface + 1);
    if ((size >> 15) != 1) return fault("source height other than one row", size >> 15);
    const uint64_t src_base = reg(src_surface + 2) | (uint64_t)reg(src_surface + 3) << 32;
    if (src_base & 63) return fault("source base not 64-byte aligned", src_base);
    const uint32_t left = reg(rect + 1), right = reg(rect + 2), top = reg(rect + 3), bottom = reg(rect + 4);
    if (top || bottom || (left & 0xff) || (right & 0xff)) return fault("source rectangle off row 0 or sub-pixel", left);
    if (right < left || (right - left) / 256 + 1 != width) return fault("scaled source rectangle", right);
    if (right / 256 >= (size & 0x7fff)) return fault("source rectangle past the source width", right);
    uint32_t offset = 0;
    if (!src_offset_2d(chip_id, offset, why)) return false;
    if (!gpu_access(s, src_base + uint64_t(offset + left / 256) * bpp, pixels.data(), pixels.size(), false, why))
      return false;
  }
  return gpu_access(s, dst_base + uint64_t(x0) * bpp, pixels.data(), pixels.size(), true, why);
}

} // namespace ksim
