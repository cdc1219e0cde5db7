// Block-compressed texels as the texture unit decodes them: BC1 to BC7,
// ETC2 and EAC, and ASTC, values as the published formats define them
// (BC1 to BC5 interpolated without the rounding of an 8-bit pipeline), with
// the format library's tables of BC6H's modes and BPTC's partitions.
#include "texture_blocks.h"

#include "util/format/u_format_bptc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ksim {

namespace {

using bk = block_kind;

// Rows give the hardware code, block width and height in texels, bytes per block and decoder.
// Codes 175 and 176 share one decoder, and a code with no row, such as 182, makes block_format_of
// return null. The byte size must match what the decoder reads: one 8-byte half for the
// single-channel and colour-only kinds, 16 bytes for the rest.
const block_format block_formats[] = {
    {171, 4, 4, 16, bk::eac_rg11_unorm}, {172, 4, 4, 16, bk::eac_rg11_snorm}, {173, 4, 4, 8, bk::eac_r11_unorm},
    {174, 4, 4, 8, bk::eac_r11_snorm},   {175, 4, 4, 8, bk::etc2_rgb8},       {176, 4, 4, 8, bk::etc2_rgb8},
    {177, 4, 4, 16, bk::etc2_rgba8},     {178, 4, 4, 8, bk::etc2_rgb8a1},     {179, 4, 4, 8, bk::bc1},
    {180, 4, 4, 16, bk::bc2},            {181, 4, 4, 16, bk::bc3},            {183, 4, 4, 8, bk::bc4_unorm},
    {185, 4, 4, 8, bk::bc4_snorm},       {187, 4, 4, 16, bk::bc5_unorm},      {189, 4, 4, 16, bk::bc5_snorm},
    {190, 4, 4, 16, bk::bc6h_ufloat},    {191, 4, 4, 16, bk::bc6h_sfloat},    {192, 4, 4, 16, bk::bc7},
    {193, 4, 4, 16, bk::astc},           {194, 5, 4, 16, bk::astc},           {195, 5, 5, 16, bk::astc},
    {196, 6, 5, 16, bk::astc},           {197, 6, 6, 16, bk::astc},           {198, 8, 5, 16, bk::astc},
    {199, 8, 6, 16, bk::astc},           {200, 8, 8, 16, bk::astc},           {201, 10, 5, 16, bk::astc},
    {202, 10, 6, 16, bk::astc},          {203, 10, 8, 16, bk::astc},          {204, 10, 10, 16, bk::astc},
    {205, 12, 10, 16, bk::astc},         {206, 12, 12, 16, bk::astc},
};

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// ETC2 and EAC fields are numbered with bit 63 as the top bit of the first byte, so loading the
// block big-endian lets the decoders use those bit numbers directly.
uint64_t be64(const uint8_t *p) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// The scale folds the exponent bias of 15 and the 10 mantissa bits together: 0x3c00 has e 15 and m
// 0, giving 1024 * 2^-10 = 1. A zero exponent has no implied leading bit and counts in steps of
// 2^-24.
float half_bits_to_float(uint16_t h) {
  const int e = h >> 10 & 31, m = h & 1023;
  const float mag = e == 31 ? (m ? NAN : INFINITY) : e ? std::ldexp(float(1024 + m), e - 25) : std::ldexp(float(m), -24);
  return h >> 15 ? -mag : mag;
}

// ---------------------------------------------------------------- BC1-BC5

// The colour block of BC1, BC2 and BC3: two RGB565 endpoints and 2-bit
// indices; `three` allows the three-colour mode of BC1, whose fourth index
// is transparent black.
void bc1_colour(const uint8_t *b, uint32_t x, uint32_t y, bool three, float out[4]) {
  // Indices run along the rows, two bits each from the lowest bit: texel (1, 2) is number 9 and
  // takes bits 18 and 19.
  const uint32_t c0 = le16(b), c1 = le16(b + 2), code = (le32(b + 4) >> (2 * (4 * y + x))) & 3;
  const float e0[3] = {float(c0 >> 11) / 31, float((c0 >> 5) & 63) / 63, float(c0 & 31) / 31};
  const float e1[3] = {float(c1 >> 11) / 31, float((c1 >> 5) & 63) / 63, float(c1 & 31) / 31};
  // The order of the raw 16-bit endpoints selects the mode, so equal endpoints fall into the
  // three-colour one. BC2 and BC3 pass `three` false and keep four colours whatever the order.
  const bool four = !three || c0 > c1;
  out[3] = 1;
  for (unsigned k = 0; k < 3; k++) {
    switch (code) {
    case 0: out[k] = e0[k]; break;
    case 1: out[k] = e1[k]; break;
    // With endpoints 0 and 1, index 2 gives 1/3 in the four-colour mode and 1/2 in the
    // three-colour one.
    case 2: out[k] = four ? (2 * e0[k] + e1[k]) / 3 : (e0[k] + e1[k]) / 2; break;
    default: out[k] = four ? (e0[k] + 2 * e1[k]) / 3 : 0; break;
    }
  }
  if (!four && code == 3) out[3] = 0;
}

// One channel block of BC3 (alpha), BC4 and BC5: two 8-bit endpoints and
// 3-bit indices; with six interpolated values when the first endpoint is the
// larger, else four and the two extremes.
float bc4_channel(const uint8_t *b, uint32_t x, uint32_t y, bool is_signed) {
  // The sixteen 3-bit indices fill 48 bits and straddle bytes, so they are gathered into one
  // integer before shifting.
  uint64_t bits = 0;
  for (unsigned i = 0; i < 6; i++) bits |= uint64_t(b[2 + i]) << (8 * i);
  const uint32_t code = (bits >> (3 * (4 * y + x))) & 7;
  const float lo = is_signed ? -1.0f : 0.0f;
  const auto value = [&](uint8_t v) {
    // Signed bytes -128 and -127 both decode to -1, which keeps the range symmetric around zero.
    return is_signed ? std::max(float(int8_t(v)) / 127, -1.0f) : float(v) / 255;
  };
  const float e0 = value(b[0]), e1 = value(b[1]);
  // The mode is chosen by the stored bytes and not by the decoded values: -127 against -128
  // selects the seven-step mode although both decode to -1.
  const bool e0_larger = is_signed ? int8_t(b[0]) > int8_t(b[1]) : b[0] > b[1];
  if (code == 0) return e0;
  if (code == 1) return e1;
  // Codes 2 to 7 step from the first endpoint to the second: code 2 gives (6 * e0 + e1) / 7 and
  // code 7 gives (e0 + 6 * e1) / 7.
  if (e0_larger) return (float(8 - code) * e0 + float(code - 1) * e1) / 7;
  if (code <= 5) return (float(6 - code) * e0 + float(code - 1) * e1) / 5;
  // Code 6 is the bottom of the range, 0 or -1 by signedness, and code 7 is 1, so a block can hold
  // the exact extremes whatever its endpoints are.
  return code == 6 ? lo : 1.0f;
}

// ---------------------------------------------------------------- ETC2, EAC

// A texel's index bits in ETC2 and EAC blocks count down the columns.
uint32_t etc_texel(uint32_t x, uint32_t y) { return 4 * x + y; }

// The columns follow the 2-bit texel index as etc2_colour builds it: small plus, large plus, small
// minus, large minus. Reordering them would change every individual and differential block.
const int etc_modifiers[8][4] = {{2, 8, -2, -8},       {5, 17, -5, -17},     {9, 29, -9, -29},
                                 {13, 42, -13, -42},   {18, 60, -18, -60},   {24, 80, -24, -80},
                                 {33, 106, -33, -106}, {47, 183, -47, -183}};
const int etc_distances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

int clamp255(int v) { return std::clamp(v, 0, 255); }
// The widening functions repeat the top bits in the vacated low ones, so zero stays 0 and the
// largest value becomes 255: ext5(31) is 248 | 7 and ext7(127) is 254 | 1.
uint32_t ext4(uint32_t v) { return v << 4 | v; }
uint32_t ext5(uint32_t v) { return v << 3 | v >> 2; }
uint32_t ext6(uint32_t v) { return v << 2 | v >> 4; }
uint32_t ext7(uint32_t v) { return v << 1 | v >> 6; }
// Both ends are inclusive. The width must stay below 32 for the mask's shift to be defined; the
// fields read here have at most 7 bits.
uint32_t etc_bits(uint64_t v, unsigned hi, unsigned lo) { return uint32_t(v >> lo) & ((1u << (hi - lo + 1)) - 1); }

// The ETC2 colour block. `punch` is RGB8A1's, whose bit 33 says whether the
// block is opaque instead of choosing the individual mode.
void etc2_colour(const uint8_t *p, uint32_t x, uint32_t y, bool punch, float out[4]) {
  const uint64_t b = be64(p);
  // A texel's two index bits lie in separate halves: the high bit in bits 16 to 31 and the low bit
  // in bits 0 to 15, both at the same column-wise position.
  const uint32_t i = etc_texel(x, y), index = etc_bits(b, 16 + i, 16 + i) << 1 | etc_bits(b, i, i);
  // With `punch`, bit 33 carries opacity, so such a block can't select the individual mode and
  // `diff` is forced on. Without it the block is opaque and bit 33 selects the mode.
  const bool diff = punch || etc_bits(b, 33, 33), opaque = !punch || etc_bits(b, 33, 33);
  int rgb[3];
  out[3] = 1;
  // Shared by the T and H modes, which both build a list of four colours. In a block that is not
  // opaque, index 2 becomes transparent black instead of its list entry.
  const auto paint = [&](const int (&colours)[4][3]) {
    for (unsigned k = 0; k < 3; k++) rgb[k] = colours[index][k];
    if (!opaque && index == 2) rgb[0] = rgb[1] = rgb[2] = 0, out[3] = 0;
  };
  // The 3-bit differences are signed: the shift to the top and back copies the sign bit, so 7
  // becomes -1 and 4 becomes -4.
  const int r = int(etc_bits(b, 63, 59)), dr = int(int32_t(etc_bits(b, 58, 56) << 29) >> 29);
  const int g = int(etc_bits(b, 55, 51)), dg = int(int32_t(etc_bits(b, 50, 48) << 29) >> 29);
  const int bl = int(etc_bits(b, 47, 43)), db = int(int32_t(etc_bits(b, 42, 40) << 29) >> 29);
  // A differential base that leaves 0..31 is not an error but the signal for another mode, for
  // example r = 30 with dr = 3. The tests must run red, green, blue: once red overflows, the green
  // and blue bits hold other fields and their sums mean nothing.
  if (diff && (r + dr < 0 || r + dr > 31)) {
    // T mode: one colour, and three along a line through the other.
    const int c1[3] = {int(ext4(etc_bits(b, 60, 59) << 2 | etc_bits(b, 57, 56))), int(ext4(etc_bits(b, 55, 52))),
                       int(ext4(etc_bits(b, 51, 48)))};
    const int c2[3] = {int(ext4(etc_bits(b, 47, 44))), int(ext4(etc_bits(b, 43, 40))), int(ext4(etc_bits(b, 39, 36)))};
    // The distance index skips bit 33, which is already the mode or opacity flag. Bits 35 and 34
    // equal to 2 with bit 32 set give index 5, a distance of 23.
    const int d = etc_distances[etc_bits(b, 35, 34) << 1 | etc_bits(b, 32, 32)];
    int colours[4][3];
    for (unsigned k = 0; k < 3; k++)
      colours[0][k] = c1[k], colours[1][k] = clamp255(c2[k] + d), colours[2][k] = c2[k],
      colours[3][k] = clamp255(c2[k] - d);
    paint(colours);
  } else if (diff && (g + dg < 0 || g + dg > 31)) {
    // H mode: two colours, each moved both ways.
    const uint32_t r1 = etc_bits(b, 62, 59), g1 = etc_bits(b, 58, 56) << 1 | etc_bits(b, 52, 52),
                   b1 = etc_bits(b, 51, 51) << 3 | etc_bits(b, 49, 47);
    const uint32_t r2 = etc_bits(b, 46, 43), g2 = etc_bits(b, 42, 39), b2 = etc_bits(b, 38, 35);
    // The low bit of H mode's distance index is not stored but follows from the order of the two
    // colours, compared as packed 12-bit numbers before widening. Equal colours count as 1.
    const bool first_larger = (r1 << 8 | g1 << 4 | b1) >= (r2 << 8 | g2 << 4 | b2);
    // Bit 34 set, bit 32 clear and the first colour larger give index 4 + 0 + 1 = 5, a distance of
    // 23.
    const int d = etc_distances[etc_bits(b, 34, 34) << 2 | etc_bits(b, 32, 32) << 1 | first_larger];
    const int c1[3] = {int(ext4(r1)), int(ext4(g1)), int(ext4(b1))}, c2[3] = {int(ext4(r2)), int(ext4(g2)), int(ext4(b2))};
    int colours[4][3];
    for (unsigned k = 0; k < 3; k++)
      colours[0][k] = clamp255(c1[k] + d), colours[1][k] = clamp255(c1[k] - d), colours[2][k] = clamp255(c2[k] + d),
      colours[3][k] = clamp255(c2[k] - d);
    paint(colours);
  } else if (diff && (bl + db < 0 || bl + db > 31)) {
    // Planar mode: a colour at the origin and its gradients, always opaque.
    const int o[3] = {int(ext6(etc_bits(b, 62, 57))), int(ext7(etc_bits(b, 56, 56) << 6 | etc_bits(b, 54, 49))),
                      int(ext6(etc_bits(b, 48, 48) << 5 | etc_bits(b, 44, 43) << 3 | etc_bits(b, 41, 39)))};
    const int h[3] = {int(ext6(etc_bits(b, 38, 34) << 1 | etc_bits(b, 32, 32))), int(ext7(etc_bits(b, 31, 25))),
                      int(ext6(etc_bits(b, 24, 19)))};
    const int v[3] = {int(ext6(etc_bits(b, 18, 13))), int(ext7(etc_bits(b, 12, 6))), int(ext6(etc_bits(b, 5, 0)))};
    // `h` and `v` are the colours that would lie at x = 4 and y = 4, just outside the block. With
    // o = 100, h = 120 and v = 100, texel (2, 0) gives (40 + 400 + 2) >> 2 = 110. Opacity and the
    // texel index play no part.
    for (unsigned k = 0; k < 3; k++)
      rgb[k] = clamp255((int(x) * (h[k] - o[k]) + int(y) * (v[k] - o[k]) + 4 * o[k] + 2) >> 2);
  } else {
    // Individual and differential modes: two half blocks, each a base
    // colour moved by a table's modifier.
    const bool second = etc_bits(b, 32, 32) ? y >= 2 : x >= 2;
    int base[3];
    if (diff) {
      const int c[3] = {r, g, bl}, dc[3] = {dr, dg, db};
      // The sum lies in 0..31 for each channel, because the branches above took the blocks where
      // one does not. The unsigned conversion relies on that.
      for (unsigned k = 0; k < 3; k++) base[k] = int(ext5(uint32_t(second ? c[k] + dc[k] : c[k])));
    } else {
      // The individual mode stores 4 bits per channel and half, the halves side by side: red in
      // bits 63 to 60 and 59 to 56, blue of the second half in bits 43 to 40.
      for (unsigned k = 0; k < 3; k++) base[k] = int(ext4(etc_bits(b, 63 - 8 * k - 4 * second, 60 - 8 * k - 4 * second)));
    }
    const int *table = etc_modifiers[second ? etc_bits(b, 36, 34) : etc_bits(b, 39, 37)];
    // Without opacity the first modifier is zero and the third is
    // transparent.
    const int m = !opaque && index == 0 ? 0 : table[index];
    for (unsigned k = 0; k < 3; k++) rgb[k] = clamp255(base[k] + m);
    if (!opaque && index == 2) rgb[0] = rgb[1] = rgb[2] = 0, out[3] = 0;
  }
  for (unsigned k = 0; k < 3; k++) out[k] = float(rgb[k]) / 255;
}

// Bits 51 to 48 choose the row and the texel's 3-bit index the column. The first four columns are
// negative, the last four are zero or positive.
const int eac_modifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11}, {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10}, {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},  {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},  {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8}};

// An EAC channel block: 8-bit alpha (`bits` 8) or an 11-bit channel,
// unsigned or signed, in [0, 1] or [-1, 1].
float eac_channel(const uint8_t *p, uint32_t x, uint32_t y, unsigned bits, bool is_signed) {
  const uint64_t b = be64(p);
  const uint32_t i = etc_texel(x, y), mult = etc_bits(b, 55, 52);
  // Texel 0 has the highest index bits: number 0 reads bits 47 to 45 and number 15 reads bits 2 to
  // 0.
  const int m = eac_modifiers[etc_bits(b, 51, 48)][etc_bits(b, 47 - 3 * i, 45 - 3 * i)];
  // The 8-bit form uses the multiplier as it is, so a multiplier of 0 gives the whole block the
  // base value.
  if (bits == 8) return float(clamp255(int(p[0]) + m * int(mult))) / 255;
  if (is_signed) {
    // -128 is treated as -127, so the most negative base mirrors the most positive one.
    const int base = std::max(int(int8_t(p[0])), -127);
    // A multiplier of 0 here means steps of one instead of eight: base 10 with modifier 5 gives 80
    // + 5 = 85, but with multiplier 1 it gives 80 + 40 = 120.
    const int v = std::clamp(base * 8 + m * (mult ? int(mult) * 8 : 1), -1023, 1023);
    return float(v) / 1023;
  }
  // The extra 4 centres the 8-bit base in its step of eight, so bases span 4 to 2044. Base 255
  // with modifier 14 and multiplier 1 reaches 2156 and is clamped to 2047.
  const int v = std::clamp(int(p[0]) * 8 + 4 + m * (mult ? int(mult) * 8 : 1), 0, 2047);
  return float(v) / 2047;
}

// ---------------------------------------------------------------- BPTC

// Bits of a 128-bit block, little-endian; reading past either end gives 0.
// Its runs of up to 32 bits come lowest bit first.
struct bits128 {
  uint8_t b[16];
  // A width of 0 returns 0, which lets the callers read fields that a mode lacks without testing
  // for them. get(6, 4) takes bits 6 and 7 of the first byte as its low two bits and bits 0 and 1
  // of the second as its high two.
  uint32_t get(int at, int n) const {
    uint32_t v = 0;
    for (int k = 0; k < n; k++) {
      const int i = at + k;
      if (i >= 0 && i < 128) v |= uint32_t((b[i >> 3] >> (i & 7)) & 1) << k;
    }
    return v;
  }
};

// The subset of texel t among `subsets` by partition `p`, and whether its
// index has one bit less.
void bptc_subset(uint32_t subsets, uint32_t p, uint32_t t, uint32_t &subset, bool &anchor) {
  // An anchor is the texel of a subset whose top index bit is known to be zero and so is not
  // stored. Texel 0 is the first subset's; the other subsets' anchors depend on the partition and
  // come from the library's tables.
  if (subsets == 1) {
    subset = 0, anchor = t == 0;
  } else if (subsets == 2) {
    // The partition tables hold two bits per texel, texel 0 lowest.
    subset = partition_table1[p] >> (2 * t) & 3;
    anchor = t == 0 || t == anchor_indices[0][p];
  } else {
    subset = partition_table2[p] >> (2 * t) & 3;
    anchor = t == 0 || t == anchor_indices[1][p] || t == anchor_indices[2][p];
  }
}

// Weights are in 64ths and symmetric, w[i] + w[last - i] = 64, so swapping the endpoints and
// inverting the indices yields the same colours. Widths other than 2 and 3 use the 4-bit table.
uint32_t bptc_weight(uint32_t bits, uint32_t index) {
  static const uint8_t w2[4] = {0, 21, 43, 64}, w3[8] = {0, 9, 18, 27, 37, 46, 55, 64},
                       w4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
  return bits == 2 ? w2[index] : bits == 3 ? w3[index] : w4[index];
}

// The index of texel t in an index run of `bits` per texel from `at`, the
// anchors one bit shorter.
uint32_t bptc_index(const bits128 &s, int at, uint32_t bits, uint32_t subsets, uint32_t p, uint32_t t) {
  // The position has to be summed texel by texel since an anchor earlier in the run shortens it:
  // with one subset and 4-bit indices, texel 2 starts 3 + 4 = 7 bits in.
  for (uint32_t k = 0; k < t; k++) {
    uint32_t sub;
    bool anchor;
    bptc_subset(subsets, p, k, sub, anchor);
    at += int(bits) - anchor;
  }
  uint32_t sub;
  bool anchor;
  bptc_subset(subsets, p, t, sub, anchor);
  // An anchor reads one bit less, and the missing top bit is then zero as the format demands.
  return s.get(at, int(bits) - anchor);
}

// A width of 0 marks a field the mode does not have; `alpha_bits` 0 means opaque. `endpoint_pbits`
// stores one extra low bit for each endpoint, `shared_pbits` one for both endpoints of a subset.
struct bc7_mode {
  uint8_t subsets, partition_bits, rotation_bits, selection_bits, colour_bits, alpha_bits;
  bool endpoint_pbits, shared_pbits;
  uint8_t index_bits, index2_bits;
};
// Indexed by the mode number, which bc7_texel takes from the count of zero bits before the first
// set one.
const bc7_mode bc7_modes[8] = {
    {3, 4, 0, 0, 4, 0, true, false, 3, 0}, {2, 6, 0, 0, 6, 0, false, true, 3, 0},
    {3, 6, 0, 0, 5, 0, false, false, 2, 0}, {2, 6, 0, 0, 7, 0, true, false, 2, 0},
    {1, 0, 2, 1, 5, 6, false, false, 2, 3}, {1, 0, 2, 0, 7, 8, false, false, 2, 2},
    {1, 0, 0, 0, 7, 7, true, false, 4, 0},  {2, 6, 0, 0, 5, 5, true, false, 2, 0},
};

// BC7: RGBA of 1 to 3 subsets; a first byte of 0 is the reserved mode, all
// zeros.
void bc7_texel(const uint8_t *block, uint32_t x, uint32_t y, float out[4]) {
  bits128 s;
  memcpy(s.b, block, 16);
  // Besides giving the reserved result, this test protects the count below, as __builtin_ctz is
  // undefined for 0.
  if (!block[0]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  // The mode is written in unary: n zero bits and a one, so the fields begin at bit n + 1. A first
  // byte ending in binary 1000 is mode 3, with fields from bit 4.
  const uint32_t n = uint32_t(__builtin_ctz(block[0]));
  const bc7_mode &m = bc7_modes[n];
  int at = int(n) + 1;
  const uint32_t p = s.get(at, m.partition_bits);
  at += m.partition_bits;
  const uint32_t rotation = s.get(at, m.rotation_bits);
  at += m.rotation_bits;
  const uint32_t selection = s.get(at, m.selection_bits);
  at += m.selection_bits;
  // Endpoints by channel, subset and end; then their p-bits.
  uint32_t e[3][2][4] = {};
  // Endpoints are stored channel by channel: the red values of all subsets and ends come first,
  // then green, blue and alpha. The loops must keep that nesting because the inner one advances
  // `at`.
  for (unsigned c = 0; c < 4; c++) {
    const uint32_t bits = c < 3 ? m.colour_bits : m.alpha_bits;
    for (uint32_t sub = 0; sub < m.subsets; sub++)
      for (unsigned end = 0; end < 2; end++, at += int(bits)) e[sub][end][c] = s.get(at, int(bits));
  }
  uint32_t colour_bits = m.colour_bits, alpha_bits = m.alpha_bits;
  if (m.endpoint_pbits || m.shared_pbits) {
    for (uint32_t sub = 0; sub < m.subsets; sub++)
      for (unsigned end = 0; end < 2; end++) {
        // The p-bits follow all the endpoint values: two per subset when each endpoint has its
        // own, one per subset when shared.
        const uint32_t pbit = s.get(m.endpoint_pbits ? at + int(2 * sub + end) : at + int(sub), 1);
        // The p-bit becomes the lowest bit of each channel. It is shifted into alpha even in modes
        // without alpha, which does no harm: `alpha_bits` stays 0 there and the result is fixed at
        // 255.
        for (unsigned c = 0; c < 4; c++) e[sub][end][c] = e[sub][end][c] << 1 | pbit;
      }
    at += int(m.endpoint_pbits ? 2 * m.subsets : m.subsets);
    colour_bits++;
    if (alpha_bits) alpha_bits++;
  }
  const uint32_t t = 4 * y + x;
  uint32_t subset;
  bool anchor;
  bptc_subset(m.subsets, p, t, subset, anchor);
  // The first run is one bit short for each subset's anchor. Mode 4, with one subset and 2-bit
  // indices, has a first run of 32 - 1 = 31 bits.
  const int index2_at = at + 16 * m.index_bits - int(m.subsets);
  uint32_t index[2] = {bptc_index(s, at, m.index_bits, m.subsets, p, t), 0}, bits[2] = {m.index_bits, m.index2_bits};
  if (m.index2_bits) index[1] = bptc_index(s, index2_at, m.index2_bits, 1, 0, t);
  // The second index run, where there is one, weights alpha (or, selected,
  // colour).
  const unsigned colour_run = selection ? 1 : 0, alpha_run = m.index2_bits ? 1 - colour_run : 0;
  uint32_t v[4];
  for (unsigned c = 0; c < 4; c++) {
    const uint32_t nb = c < 3 ? colour_bits : alpha_bits, run = c < 3 ? colour_run : alpha_run;
    // Widens an endpoint to 8 bits by repeating its top bits: with 5 bits, 31 becomes 248 | 7 =
    // 255. The modes end with 5 to 8 bits, p-bit included, so neither shift count is negative.
    const uint32_t e0 = nb ? (e[subset][0][c] << (8 - nb) | e[subset][0][c] >> (2 * nb - 8)) : 255;
    const uint32_t e1 = nb ? (e[subset][1][c] << (8 - nb) | e[subset][1][c] >> (2 * nb - 8)) : 255;
    const uint32_t w = bptc_weight(bits[run], index[run]);
    // Integer interpolation in 64ths, with 32 added to round to nearest. Weight 0 returns e0
    // exactly and weight 64 returns e1.
    v[c] = ((64 - w) * e0 + w * e1 + 32) >> 6;
  }
  // The rotation exchanges alpha with red, green or blue for values 1, 2 and 3. It must follow the
  // interpolation, because the weights were chosen for the channels as stored.
  if (rotation) std::swap(v[3], v[rotation - 1]);
  for (unsigned c = 0; c < 4; c++) out[c] = float(v[c]) / 255;
}

// `n` must be 1 to 32, since 0 would shift by the full width. With n = 5, 0x1f becomes -1.
int32_t sign_extend(uint32_t v, uint32_t n) { return int32_t(v << (32 - n)) >> (32 - n); }

// BC6H's endpoints widened to 16 bits (or 15 and a sign).
int32_t bc6h_unquantize(int32_t v, uint32_t n, bool is_signed) {
  if (!is_signed) {
    if (n >= 15 || v == 0) return v;
    // The ends are exact, 0 giving 0 and the largest value 0xffff; values between land in the
    // middle of their step. With n = 10, 512 becomes (512 * 65536 + 32768) >> 10 = 32800.
    if (v == (1 << n) - 1) return 0xffff;
    return ((v << 16) + 0x8000) >> n;
  }
  if (n >= 16 || v == 0) return v;
  // The magnitude is widened and the sign put back afterwards, so values of opposite sign stay
  // mirror images.
  const int32_t a = std::abs(v);
  const int32_t q = a >= (1 << (n - 1)) - 1 ? 0x7fff : ((a << 15) + 0x4000) >> (n - 1);
  return v < 0 ? -q : q;
}

// BC6H: RGB half floats of 1 or 2 subsets; reserved modes are zero.
void bc6h_texel(const uint8_t *block, uint32_t x, uint32_t y, bool is_signed, float out[4]) {
  bits128 s;
  memcpy(s.b, block, 16);
  out[0] = out[1] = out[2] = 0, out[3] = 1;
  const uint32_t b = block[0];
  // Bit 1 clear means a 2-bit mode number, table entry 0 or 1. Otherwise the number has 5 bits and
  // goes to entries 2 to 17: low bits 00110 give 2 + 2 * 1 = 4.
  const bptc_float_mode &m = bptc_float_modes[b & 2 ? (b & 3) + 2 * (b >> 2 & 7) : b & 1];
  if (m.reserved) return;
  int at = b & 2 ? 5 : 2;
  uint32_t raw[4][3] = {};
  // The endpoint bits are scattered in pieces, and the library's list names the endpoint,
  // component and position of each in stream order, ending at a negative endpoint. A reversed
  // piece has its highest bit first: with 4 bits at offset 10, the first bit read goes to bit 13.
  for (const bptc_float_bitfield *f = m.bitfields; f->endpoint >= 0; f++)
    for (unsigned k = 0; k < f->n_bits; k++, at++)
      raw[f->endpoint][f->component] |= s.get(at, 1) << (f->reverse ? f->offset + f->n_bits - 1 - k : f->offset + k);
  const uint32_t subsets = m.n_partition_bits ? 2 : 1, n = uint32_t(m.n_endpoint_bits);
  const uint32_t p = s.get(at, m.n_partition_bits);
  at += m.n_partition_bits;
  int32_t e[4][3];
  for (unsigned c = 0; c < 3; c++)
    for (unsigned k = 0; k < 2 * subsets; k++) {
      uint32_t v = raw[k][c];
      // Transformed endpoints are the first one's signed offsets.
      if (k && m.transformed_endpoints) v = (raw[0][c] + uint32_t(sign_extend(v, uint32_t(m.n_delta_bits[c])))) & ((1u << n) - 1);
      // The sign is extended only after an offset was added and wrapped to `n` bits, since the sum
      // is itself an n-bit number whose top bit is the sign.
      e[k][c] = bc6h_unquantize(is_signed ? sign_extend(v, n) : int32_t(v), n, is_signed);
    }
  const uint32_t t = 4 * y + x;
  uint32_t subset;
  bool anchor;
  bptc_subset(subsets, p, t, subset, anchor);
  const uint32_t w = bptc_weight(uint32_t(m.n_index_bits), bptc_index(s, at, uint32_t(m.n_index_bits), subsets, p, t));
  for (unsigned c = 0; c < 3; c++) {
    // Interpolation happens on the widened integers and only its result becomes a half float. The
    // scaling stops the largest input at the largest finite half: 0xffff * 31 >> 6 and 0x7fff * 31
    // >> 5 are both 0x7bff, so infinity and NaN can't arise.
    const int32_t v = ((64 - int32_t(w)) * e[2 * subset][c] + int32_t(w) * e[2 * subset + 1][c] + 32) >> 6;
    // To the bits of a half float: 31/64 of the unsigned range, 31/32 of
    // the signed one's magnitude.
    const uint32_t h = !is_signed ? uint32_t(v * 31) >> 6
                       : v < 0    ? 0x8000u | uint32_t(-v * 31) >> 5
                                  : uint32_t(v * 31) >> 5;
    out[c] = half_bits_to_float(uint16_t(h));
  }
}

// ---------------------------------------------------------------- ASTC
// A range of integer-sequence-encoded values: trits or quints (or neither)
// and bits per value.
struct ise_range {
  // At most one of `trits` and `quints` is set. A range has 2^bits levels, times 3 or 5: {1, 0, 2}
  // has 12.
  uint8_t trits, quints, bits;
};
// Five trits pack into 8 bits and three quints into 7, and a partial group is rounded up to whole
// bits. Four values with a trit and 2 bits each take 8 + 7 = 15 bits. The rounding must agree with
// where decode_ise stops reading.
int ise_size(const ise_range &r, int count) {
  return count * r.bits + (r.trits ? (8 * count + 4) / 5 : 0) + (r.quints ? (7 * count + 2) / 3 : 0);
}

// Unpacks five base-3 digits from 8 bits. Special bit patterns mark groups in which certain digits
// are 2, which is why the fields move between the cases. For example, 0xff gives the digits 2, 1,
// 2, 2, 2 from out[0] up.
void decode_trits(uint32_t t, uint32_t out[5]) {
  uint32_t c;
  if (((t >> 2) & 7) == 7) {
    c = (t >> 5 & 7) << 2 | (t & 3);
    out[4] = out[3] = 2;
  } else {
    c = t & 0x1f;
    if (((t >> 5) & 3) == 3) {
      out[4] = 2, out[3] = t >> 7 & 1;
    } else {
      out[4] = t >> 7 & 1, out[3] = t >> 5 & 3;
    }
  }
  if ((c & 3) == 3) {
    // The low bit is masked by the inverse of the high one, so that the bit pair 11 reads as 2 and
    // a digit never becomes 3.
    out[2] = 2, out[1] = c >> 4 & 1, out[0] = (c >> 3 & 1) << 1 | ((c >> 2 & 1) & ~(c >> 3) & 1);
  } else if ((c >> 2 & 3) == 3) {
    out[2] = 2, out[1] = 2, out[0] = c & 3;
  } else {
    out[2] = c >> 4 & 1, out[1] = c >> 2 & 3, out[0] = (c >> 1 & 1) << 1 | ((c & 1) & ~(c >> 1) & 1);
  }
}

// Unpacks three base-5 digits from 7 bits. The first test catches the patterns whose two lower
// digits are both 4: 7 gives 4, 4, 4 and 6 gives 4, 4, 0.
void decode_quints(uint32_t q, uint32_t out[3]) {
  if ((q >> 1 & 3) == 3 && (q >> 5 & 3) == 0) {
    out[2] = (q & 1) << 2 | ((q >> 4 & 1) & ~q & 1) << 1 | ((q >> 3 & 1) & ~q & 1);
    out[1] = out[0] = 4;
    return;
  }
  uint32_t c;
  if ((q >> 1 & 3) == 3) {
    out[2] = 4;
    c = (q >> 3 & 3) << 3 | (~(q >> 5) & 3) << 1 | (q & 1);
  } else {
    out[2] = q >> 5 & 3;
    c = q & 0x1f;
  }
  if ((c & 7) == 5) {
    out[1] = 4, out[0] = c >> 3 & 3;
  } else {
    out[1] = c >> 3 & 3, out[0] = c & 7;
  }
}

// `count` values of range `r` from bit `at` on: each value's bits, with its
// trit or quint in `tq`.
void decode_ise(const bits128 &s, int at, const ise_range &r, int count, uint32_t *bits, uint32_t *tq) {
  if (r.trits || r.quints) {
    const int group = r.trits ? 5 : 3;
    // Bits of the packed trits or quints after each value of a group.
    static const int trit_bits[5] = {2, 2, 1, 2, 1}, quint_bits[3] = {3, 2, 2};
    // In the stream each value's plain bits come first, followed by its share of the group's
    // packed digits. The digits can be decoded only when the group has been read; shares that a
    // short last group lacks count as zero.
    for (int g = 0; g < count; g += group) {
      uint32_t packed = 0;
      int shift = 0;
      // A last group that is not full ends with the last value's bits.
      for (int k = 0; k < group && g + k < count; k++) {
        const uint32_t m = s.get(at, r.bits);
        at += r.bits;
        const int n = r.trits ? trit_bits[k] : quint_bits[k];
        packed |= s.get(at, n) << shift;
        shift += n;
        at += n;
        bits[g + k] = m;
      }
      uint32_t v[5];
      if (r.trits)
        decode_trits(packed, v);
      else
        decode_quints(packed, v);
      for (int k = 0; k < group && g + k < count; k++) tq[g + k] = v[k];
    }
    return;
  }
  for (int k = 0; k < count; k++) bits[k] = s.get(at + k * r.bits, r.bits), tq[k] = 0;
}

// The ranges colour endpoints may take, by rising number of levels.
const ise_range colour_ranges[] = {{0, 0, 1}, {1, 0, 0}, {0, 0, 2}, {0, 1, 0}, {1, 0, 1}, {0, 0, 3}, {0, 1, 1},
                                   {1, 0, 2}, {0, 0, 4}, {0, 1, 2}, {1, 0, 3}, {0, 0, 5}, {0, 1, 3}, {1, 0, 4},
                                   {0, 0, 6}, {0, 1, 4}, {1, 0, 5}, {0, 0, 7}, {0, 1, 5}, {1, 0, 6}, {0, 0, 8}};
// The lowest of them that colours decode: six levels.
constexpr int min_colour_range = 4;

// Repeats the value until at least `to` bits are filled and drops the surplus low bits. 5 (101)
// from 3 to 8 bits becomes 101101101 and then 10110110, or 182. `from` must not be 0, as the loop
// would never end.
uint32_t replicate(uint32_t v, unsigned from, unsigned to) {
  uint32_t out = 0;
  for (int have = 0; have < int(to); have += int(from)) out = out << from | v;
  return out >> (((to + from - 1) / from) * from - to);
}

// A colour value to 0..255.
uint32_t unquantize_colour(const ise_range &r, uint32_t m, uint32_t tq) {
  // Without trits or quints, plain bit replication spreads the levels over 0 to 255.
  if (!r.trits && !r.quints) return replicate(m, r.bits, 8);
  // The lowest bit mirrors the scale: `a` is all ones when it is set, and the exclusive or below
  // then counts down from 255 instead of up from 0.
  const uint32_t a = (m & 1) ? 0x1ff : 0, b1 = m >> 1 & 1, c1 = m >> 2 & 1, d1 = m >> 3 & 1, e1 = m >> 4 & 1,
                 f1 = m >> 5 & 1;
  uint32_t B = 0, C = 0;
  if (r.trits) {
    // Ranges with a trit or quint but no plain bits have no case here; decode_astc rejects all
    // ranges below `min_colour_range`, which keeps them out.
    switch (r.bits) {
    case 1: C = 204; break;
    case 2: B = b1 << 8 | b1 << 4 | b1 << 2 | b1 << 1, C = 93; break;
    case 3: B = c1 << 8 | b1 << 7 | c1 << 3 | b1 << 2 | c1 << 1 | b1, C = 44; break;
    case 4: B = d1 << 8 | c1 << 7 | b1 << 6 | d1 << 2 | c1 << 1 | b1, C = 22; break;
    case 5: B = e1 << 8 | d1 << 7 | c1 << 6 | b1 << 5 | e1 << 1 | d1, C = 11; break;
    default: B = f1 << 8 | e1 << 7 | d1 << 6 | c1 << 5 | b1 << 4 | f1, C = 5; break;
    }
  } else {
    switch (r.bits) {
    case 1: C = 113; break;
    case 2: B = b1 << 8 | b1 << 3 | b1 << 2, C = 54; break;
    case 3: B = c1 << 8 | b1 << 7 | c1 << 2 | b1 << 1 | c1, C = 26; break;
    case 4: B = d1 << 8 | c1 << 7 | b1 << 6 | d1 << 1 | c1, C = 13; break;
    default: B = e1 << 8 | d1 << 7 | c1 << 6 | b1 << 5 | e1, C = 6; break;
    }
  }
  // For the six-level range (one trit, one bit), digit 2 gives t = 408. With the low bit clear the
  // result is 408 >> 2 = 102; with it set, 408 ^ 511 = 103 and 128 | 25 = 153.
  uint32_t t = tq * C + B;
  t ^= a;
  return (a & 0x80) | t >> 2;
}

// A weight to 0..64.
uint32_t unquantize_weight(const ise_range &r, uint32_t m, uint32_t tq) {
  uint32_t t;
  if (!r.trits && !r.quints) {
    t = replicate(m, r.bits, 6);
  } else if (!r.bits) {
    static const uint32_t trit[3] = {0, 32, 63}, quint[5] = {0, 16, 32, 47, 63};
    t = r.trits ? trit[tq] : quint[tq];
  } else {
    const uint32_t a = (m & 1) ? 0x7f : 0, b1 = m >> 1 & 1, c1 = m >> 2 & 1;
    uint32_t B = 0, C = 0;
    if (r.trits) {
      switch (r.bits) {
      case 1: C = 50; break;
      case 2: B = b1 << 6 | b1 << 2 | b1, C = 23; break;
      default: B = c1 << 6 | b1 << 5 | c1 << 1 | b1, C = 11; break;
      }
    } else {
      switch (r.bits) {
      case 1: C = 28; break;
      default: B = b1 << 6 | b1 << 1, C = 13; break;
      }
    }
    t = tq * C + B;
    t ^= a;
    t = (a & 0x20) | t >> 2;
  }
  // The steps above yield 0 to 63. Adding one to values over 32 makes the top weight 64, so it
  // selects the second endpoint exactly, while 32 stays the midpoint.
  return t > 32 ? t + 1 : t;
}

// The constants, the order of the steps and the wraparound of 32-bit unsigned arithmetic are fixed
// by ASTC. Any change moves the partition boundaries of blocks with several partitions.
uint32_t hash52(uint32_t p) {
  p ^= p >> 15;
  p -= p << 17;
  p += p << 7;
  p += p << 4;
  p ^= p >> 5;
  p += p << 16;
  p ^= p >> 7;
  p ^= p >> 3;
  p ^= p << 6;
  p ^= p >> 17;
  return p;
}

// The partition of texel (x, y) among `count` by the block's seed.
uint32_t astc_partition(uint32_t seed, uint32_t x, uint32_t y, uint32_t count, bool small_block) {
  // Small blocks sample the pattern at double the step, as it would otherwise vary too little
  // across them.
  if (small_block) x <<= 1, y <<= 1;
  // The block's seed has 10 bits, so adding a multiple of 1024 gives each partition count its own
  // patterns.
  seed += (count - 1) * 1024;
  const uint32_t rnum = hash52(seed);
  uint32_t s[12];
  for (unsigned k = 0; k < 8; k++) s[k] = rnum >> (4 * k) & 0xf;
  s[8] = rnum >> 18 & 0xf, s[9] = rnum >> 22 & 0xf, s[10] = rnum >> 26 & 0xf, s[11] = (rnum >> 30 | rnum << 2) & 0xf;
  // Squaring favours small slopes over large ones. The products reach 225 and are scaled down
  // again by the shifts that follow.
  for (uint32_t &v : s) v *= v;
  unsigned sh1, sh2;
  if (seed & 1) {
    sh1 = seed & 2 ? 4 : 5, sh2 = count == 3 ? 6 : 5;
  } else {
    sh1 = count == 3 ? 6 : 5, sh2 = seed & 2 ? 4 : 5;
  }
  const unsigned sh3 = seed & 0x10 ? sh1 : sh2;
  for (unsigned k = 0; k < 8; k++) s[k] >>= k & 1 ? sh2 : sh1;
  for (unsigned k = 8; k < 12; k++) s[k] >>= sh3;
  // Each candidate partition is a plane over the texel position, with slopes and offset from the
  // hash, taken modulo 64. The texel goes to the partition whose plane is highest there.
  uint32_t a = s[0] * x + s[1] * y + (rnum >> 14), b = s[2] * x + s[3] * y + (rnum >> 10);
  uint32_t c = s[4] * x + s[5] * y + (rnum >> 6), d = s[6] * x + s[7] * y + (rnum >> 2);
  a &= 0x3f, b &= 0x3f, c &= 0x3f, d &= 0x3f;
  // Zeroing the unused planes keeps them from winning: ties go to the lowest number, so with two
  // partitions the result is 0 or 1.
  if (count < 4) d = 0;
  if (count < 3) c = 0;
  if (a >= b && a >= c && a >= d) return 0;
  if (b >= c && b >= d) return 1;
  return c >= d ? 2 : 3;
}

// The weight grid and its range from the block mode; false for a reserved
// mode.
struct astc_mode {
  // The grid may be coarser than the block; decode_astc then interpolates it. With `dual` there
  // are two weights per grid point.
  uint32_t w, h;
  bool dual;
  ise_range range;
};
bool astc_block_mode(uint32_t m, astc_mode &out) {
  uint32_t r, a = m >> 5 & 3, b, hp = m >> 9 & 1;
  out.dual = m >> 10 & 1;
  if (m & 3) {
    // The range number has its lowest bit at bit 4 and its other two in bits 0 and 1, or in bits 2
    // and 3 when the lowest two are zero. For 0x42, r is 4, a is 2 and b is 0: a 4 by 4 grid of
    // 2-bit weights.
    r = (m >> 4 & 1) | (m & 3) << 1;
    b = m >> 7 & 3;
    switch (m >> 2 & 3) {
    case 0: out.w = b + 4, out.h = a + 2; break;
    case 1: out.w = b + 8, out.h = a + 2; break;
    case 2: out.w = a + 2, out.h = b + 8; break;
    default:
      if (m >> 8 & 1)
        out.w = (m >> 7 & 1) + 2, out.h = a + 2;
      else
        out.w = a + 2, out.h = (m >> 7 & 1) + 6;
      break;
    }
  } else {
    r = (m >> 4 & 1) | (m >> 2 & 3) << 1;
    if ((m & 0xf) == 0) return false;
    switch (m >> 7 & 3) {
    case 0: out.w = 12, out.h = a + 2; break;
    case 1: out.w = a + 2, out.h = 12; break;
    case 2:
      out.w = a + 6, out.h = (m >> 9 & 3) + 6;
      // This layout uses bits 9 and 10 for the grid height, so the two flags that were read from
      // them have to be cleared again.
      out.dual = false, hp = 0;
      break;
    default:
      if (m >> 6 & 1) return false;
      out.w = m >> 5 & 1 ? 10 : 6, out.h = m >> 5 & 1 ? 6 : 10;
      break;
    }
  }
  if (r < 2) return false;
  static const ise_range low[6] = {{0, 0, 1}, {1, 0, 0}, {0, 0, 2}, {0, 1, 0}, {1, 0, 1}, {0, 0, 3}};
  static const ise_range high[6] = {{0, 1, 1}, {1, 0, 2}, {0, 0, 4}, {0, 1, 2}, {1, 0, 3}, {0, 0, 5}};
  // `hp` selects the finer table. The subtraction relies on r being at least 2, which makes the
  // index 0 to 5.
  out.range = (hp ? high : low)[r - 2];
  return true;
}

int clamp_unorm8(int v) { return std::clamp(v, 0, 255); }

// Turns a pair of bytes into a base `b` and a signed offset `a` of -32 to 31, the top bit of `a`
// becoming the top bit of `b`. `b` must be updated first, as it needs the old `a`: a = 192 and b =
// 64 become -32 and 160.
void bit_transfer_signed(int &a, int &b) {
  b = (b >> 1) | (a & 0x80);
  a = (a >> 1) & 0x3f;
  if (a & 0x20) a -= 0x40;
}

void blue_contract(int c[4]) {
  c[0] = (c[0] + c[2]) >> 1;
  c[1] = (c[1] + c[2]) >> 1;
}

// The two endpoints of an LDR colour endpoint mode from its values; false
// for the HDR modes.
bool astc_endpoints(uint32_t cem, const uint32_t *u, int e0[4], int e1[4]) {
  // Eight values are copied whatever the mode uses, so `u` must have that many readable entries;
  // decode_astc pads its array for this.
  int v[8];
  for (unsigned k = 0; k < 8; k++) v[k] = int(u[k]);
  const auto set = [](int *e, int r, int g, int b, int a) { e[0] = r, e[1] = g, e[2] = b, e[3] = a; };
  switch (cem) {
  case 0: set(e0, v[0], v[0], v[0], 255), set(e1, v[1], v[1], v[1], 255); break;
  case 1: {
    // Six bits of the base come from the first value and its top two from the second, whose other
    // bits are the offset: 200 and 70 give 50 | 64 = 114 and 114 + 6 = 120.
    const int l0 = (v[0] >> 2) | (v[1] & 0xc0), l1 = std::min(l0 + (v[1] & 0x3f), 255);
    set(e0, l0, l0, l0, 255), set(e1, l1, l1, l1, 255);
    break;
  }
  case 4: set(e0, v[0], v[0], v[0], v[2]), set(e1, v[1], v[1], v[1], v[3]); break;
  case 5:
    // The offsets must be unpacked before either endpoint is set, because the unpacking also
    // changes the base values.
    bit_transfer_signed(v[1], v[0]);
    bit_transfer_signed(v[3], v[2]);
    set(e0, v[0], v[0], v[0], v[2]);
    set(e1, v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
    break;
  // One colour is stored, and the other endpoint is that colour scaled by v[3] / 256. The scaled
  // one is the first endpoint, the one that weight 0 selects.
  case 6:
    set(e0, v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, 255);
    set(e1, v[0], v[1], v[2], 255);
    break;
  case 8:
    // The order of the two colours acts as a hidden flag. When the second sum is smaller, the
    // endpoints are exchanged and blue contraction is applied, at no cost in bits.
    if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
      set(e0, v[0], v[2], v[4], 255), set(e1, v[1], v[3], v[5], 255);
    } else {
      set(e0, v[1], v[3], v[5], 255), set(e1, v[0], v[2], v[4], 255);
      blue_contract(e0), blue_contract(e1);
    }
    break;
  case 9:
  case 13: {
    bit_transfer_signed(v[1], v[0]);
    bit_transfer_signed(v[3], v[2]);
    bit_transfer_signed(v[5], v[4]);
    if (cem == 13) bit_transfer_signed(v[7], v[6]);
    const int a0 = cem == 13 ? v[6] : 255, a1 = cem == 13 ? v[6] + v[7] : 255;
    // For base and offset modes the sign of the summed offsets is the hidden flag. The alpha
    // values are exchanged together with the colours.
    if (v[1] + v[3] + v[5] >= 0) {
      set(e0, v[0], v[2], v[4], a0), set(e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
    } else {
      set(e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1), set(e1, v[0], v[2], v[4], a0);
      blue_contract(e0), blue_contract(e1);
    }
    break;
  }
  case 10:
    set(e0, v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, v[4]);
    set(e1, v[0], v[1], v[2], v[5]);
    break;
  case 12:
    if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
      set(e0, v[0], v[2], v[4], v[6]), set(e1, v[1], v[3], v[5], v[7]);
    } else {
      set(e0, v[1], v[3], v[5], v[7]), set(e1, v[0], v[2], v[4], v[6]);
      blue_contract(e0), blue_contract(e1);
    }
    break;
  // Modes 2, 3, 7, 11, 14 and 15 end here with the endpoints unwritten; decode_astc then tries
  // astc_hdr_endpoints.
  default: return false;
  }
  // Clamping comes last because a base plus its offset can leave 0..255, and blue contraction has
  // to work on the unclamped sums.
  for (unsigned k = 0; k < 4; k++) e0[k] = clamp_unorm8(e0[k]), e1[k] = clamp_unorm8(e1[k]);
  return true;
}

// The HDR colour endpoint modes: 12-bit logarithmic endpoints widened to 16
// bits (`hdr` true for those channels), or with mode 14 an LDR alpha.
void hdr_luminance(uint32_t cem, const int *v, int e0[4], int e1[4]) {
  int y0, y1;
  if (cem == 2) {
    if (v[1] >= v[0]) {
      y0 = v[0] << 4, y1 = v[1] << 4;
    } else {
      // Values in falling order mean endpoints moved inward by half a step of 16: 10 and 9 give
      // 144 + 8 and 160 - 8, both 152.
      y0 = (v[1] << 4) + 8, y1 = (v[0] << 4) - 8;
    }
  } else if (v[0] & 0x80) {
    // The top bit of v[0] chooses the precision: steps of 4 with an offset up to 124 here, steps
    // of 2 with an offset up to 30 in the other branch.
    y0 = (v[1] & 0xe0) << 4 | (v[0] & 0x7f) << 2;
    y1 = std::min(y0 + ((v[1] & 0x1f) << 2), 0xfff);
  } else {
    y0 = (v[1] & 0xf0) << 4 | (v[0] & 0x7f) << 1;
    y1 = std::min(y0 + ((v[1] & 0x0f) << 1), 0xfff);
  }
  for (unsigned k = 0; k < 3; k++) e0[k] = y0 << 4, e1[k] = y1 << 4;
  // 0x7800 is 1.0 in the logarithmic form: lns_to_half turns it into 0x3c00.
  e0[3] = e1[3] = 0x7800;
}

// Mode 7: a base colour and a scale below it.
void hdr_rgb_scale(const int *v, int e0[4], int e1[4]) {
  // Four mode bits are collected from the top bits of the first three values. They give the major
  // component and one of six bit layouts.
  const int modeval = (v[0] & 0xc0) >> 6 | (v[1] & 0x80) >> 5 | (v[2] & 0x80) >> 4;
  int majcomp, mode;
  if ((modeval & 0xc) != 0xc)
    majcomp = modeval >> 2, mode = modeval & 3;
  else if (modeval != 0xf)
    majcomp = modeval & 3, mode = 4;
  else
    majcomp = 0, mode = 5;
  int red = v[0] & 0x3f, green = v[1] & 0x1f, blue = v[2] & 0x1f, scale = v[3] & 0x1f;
  const int x0 = v[1] >> 6 & 1, x1 = v[1] >> 5 & 1, x2 = v[2] >> 6 & 1, x3 = v[2] >> 5 & 1, x4 = v[3] >> 7 & 1,
            x5 = v[3] >> 6 & 1, x6 = v[3] >> 5 & 1;
  // A single bit at the mode's position, so that each mask below lists the modes in which a spare
  // bit goes to that place: 0x30 stands for modes 4 and 5. In each mode the seven spare bits
  // extend different fields.
  const int ohm = 1 << mode;
  if (ohm & 0x30) green |= x0 << 6;
  if (ohm & 0x3a) green |= x1 << 5;
  if (ohm & 0x30) blue |= x2 << 6;
  if (ohm & 0x3a) blue |= x3 << 5;
  if (ohm & 0x3d) scale |= x6 << 5;
  if (ohm & 0x2d) scale |= x5 << 6;
  if (ohm & 0x04) scale |= x4 << 7;
  if (ohm & 0x3b) red |= x4 << 6;
  if (ohm & 0x04) red |= x3 << 6;
  if (ohm & 0x10) red |= x5 << 7;
  if (ohm & 0x0f) red |= x2 << 7;
  if (ohm & 0x05) red |= x1 << 8;
  if (ohm & 0x0a) red |= x0 << 8;
  if (ohm & 0x05) red |= x0 << 9;
  if (ohm & 0x02) red |= x6 << 9;
  if (ohm & 0x01) red |= x3 << 10;
  if (ohm & 0x02) red |= x5 << 10;
  static const int shamts[6] = {1, 1, 2, 3, 4, 5};
  // The shift brings the fields to a 12-bit scale: red has 11 bits in mode 0 and is shifted by 1,
  // 7 bits in mode 5 and is shifted by 5.
  const int sh = shamts[mode];
  red <<= sh, green <<= sh, blue <<= sh, scale <<= sh;
  // Except in mode 5, green and blue are stored as differences below the major component. They
  // must be resolved while that still sits in `red`, before the exchange puts it in its place.
  if (mode != 5) green = red - green, blue = red - blue;
  if (majcomp == 1) std::swap(red, green);
  if (majcomp == 2) std::swap(red, blue);
  const int c1[3] = {red, green, blue};
  for (unsigned k = 0; k < 3; k++)
    e1[k] = std::clamp(c1[k], 0, 0xfff) << 4, e0[k] = std::clamp(c1[k] - scale, 0, 0xfff) << 4;
  e0[3] = e1[3] = 0x7800;
}

// Mode 11 (and the colour of 14 and 15): two colours of a major component
// and its differences.
void hdr_rgb(const int *v, int e0[4], int e1[4]) {
  const int majcomp = (v[4] & 0x80) >> 7 | (v[5] & 0x80) >> 6;
  e0[3] = e1[3] = 0x7800;
  // Major component 3 means no differences: both colours are stored directly and reach 16 bits by
  // these shifts alone, so the clamping and widening at the end is bypassed.
  if (majcomp == 3) {
    const int c0[3] = {v[0] << 8, v[2] << 8, (v[4] & 0x7f) << 9}, c1[3] = {v[1] << 8, v[3] << 8, (v[5] & 0x7f) << 9};
    for (unsigned k = 0; k < 3; k++) e0[k] = c0[k], e1[k] = c1[k];
    return;
  }
  const int modeval = (v[1] & 0x80) >> 7 | (v[2] & 0x80) >> 6 | (v[3] & 0x80) >> 5;
  int a = v[0] | (v[1] & 0x40) << 2, b0 = v[2] & 0x3f, b1 = v[3] & 0x3f, c = v[1] & 0x3f, d0 = v[4] & 0x7f,
      d1 = v[5] & 0x7f;
  static const int dbits[8] = {7, 6, 7, 6, 5, 6, 5, 6};
  const int x0 = v[2] >> 6 & 1, x1 = v[3] >> 6 & 1, x2 = v[4] >> 6 & 1, x3 = v[5] >> 6 & 1, x4 = v[4] >> 5 & 1,
            x5 = v[5] >> 5 & 1;
  const int ohm = 1 << modeval;
  if (ohm & 0xa4) a |= x0 << 9;
  if (ohm & 0x08) a |= x2 << 9;
  if (ohm & 0x50) a |= x4 << 9;
  if (ohm & 0x50) a |= x5 << 10;
  if (ohm & 0xa0) a |= x1 << 10;
  if (ohm & 0xc0) a |= x2 << 11;
  if (ohm & 0x04) c |= x1 << 6;
  if (ohm & 0xe8) c |= x3 << 6;
  if (ohm & 0x20) c |= x2 << 7;
  if (ohm & 0x5b) b0 |= x0 << 6, b1 |= x1 << 6;
  if (ohm & 0x12) b0 |= x2 << 7, b1 |= x3 << 7;
  if (ohm & 0xaf) d0 |= x4 << 5, d1 |= x5 << 5;
  if (ohm & 0x05) d0 |= x2 << 6, d1 |= x3 << 6;
  const int sx = 32 - dbits[modeval];
  // Shifting up and back drops the bits above the mode's width, which may have been lent to other
  // fields, and extends the sign of what remains.
  d0 = int(uint32_t(d0) << sx) >> sx, d1 = int(uint32_t(d1) << sx) >> sx;
  // Modes with shorter fields shift further: modes 0 and 1 by 3, down to modes 6 and 7 by 0. Mode
  // 0's 9-bit `a` thus reaches 12 bits.
  const int sh = (modeval >> 1) ^ 3;
  a <<= sh, b0 <<= sh, b1 <<= sh, c <<= sh, d0 <<= sh, d1 <<= sh;
  // `a` is the major component of the second endpoint, `b0` and `b1` the distances of the other
  // two below it. The first endpoint lies `c` lower, with `d0` and `d1` correcting its minor
  // components.
  int c1[3] = {a, a - b0, a - b1}, c0[3] = {a - c, a - b0 - c - d0, a - b1 - c - d1};
  if (majcomp == 1) std::swap(c0[0], c0[1]), std::swap(c1[0], c1[1]);
  if (majcomp == 2) std::swap(c0[0], c0[2]), std::swap(c1[0], c1[2]);
  for (unsigned k = 0; k < 3; k++) e0[k] = std::clamp(c0[k], 0, 0xfff) << 4, e1[k] = std::clamp(c1[k], 0, 0xfff) << 4;
}

// Mode 15's alpha.
void hdr_alpha(const int *v, int &a0, int &a1) {
  const int selector = (v[6] >> 7 & 1) | (v[7] >> 6 & 2);
  int x = v[6] & 0x7f, y = v[7] & 0x7f;
  if (selector == 3) {
    a0 = x << 5, a1 = y << 5;
  } else {
    // The base borrows the upper bits of `y`, so this has to happen before the next line masks
    // them away.
    x |= (y << (selector + 1)) & 0x780;
    y &= 0x3f >> selector;
    // The exclusive or and the subtraction extend the sign of the remaining bits: with selector 0,
    // 0x3f becomes 31 and then -1.
    y ^= 32 >> selector;
    y -= 32 >> selector;
    x <<= 4 - selector;
    y <<= 4 - selector;
    y = std::clamp(y + x, 0, 0xfff);
    a0 = x, a1 = y;
  }
  a0 <<= 4, a1 <<= 4;
}

bool astc_hdr_endpoints(uint32_t cem, const uint32_t *u, int e0[4], int e1[4], bool hdr[4]) {
  int v[8];
  for (unsigned k = 0; k < 8; k++) v[k] = int(u[k]);
  switch (cem) {
  case 2:
  case 3: hdr_luminance(cem, v, e0, e1); break;
  case 7: hdr_rgb_scale(v, e0, e1); break;
  case 11: hdr_rgb(v, e0, e1); break;
  case 14:
  case 15: hdr_rgb(v, e0, e1); break;
  default: return false;
  }
  // hdr_rgb has already set alpha to 1.0, which mode 11 keeps. Modes 14 and 15 overwrite it below,
  // so these steps must follow the switch.
  for (unsigned k = 0; k < 4; k++) hdr[k] = true;
  if (cem == 14) {
    // Mode 14's alpha is an ordinary 8-bit value: 257 times it repeats the byte, 255 giving
    // 0xffff, and the cleared flag sends it through astc_result later.
    e0[3] = v[6] * 257, e1[3] = v[7] * 257, hdr[3] = false;
  } else if (cem == 15) {
    hdr_alpha(v, e0[3], e1[3]);
  }
  return true;
}

// A 16-bit logarithmic value to the bits of a half float.
uint16_t lns_to_half(uint32_t c) {
  const uint32_t m = c & 0x7ff, e = c >> 11;
  // Three line segments approximate the power of two between whole exponents. 0x7c00 has e = 15
  // and m = 1024, so mt is 3584 and the half is 0x3dc0, or 1.4375.
  const uint32_t mt = m < 512 ? 3 * m : m < 1536 ? 4 * m - 512 : 5 * m - 2048;
  // The limit is the largest finite half, so an exponent of 31 can't turn into infinity or NaN.
  return uint16_t(std::min<uint32_t>(e << 10 | mt >> 3, 0x7bff));
}

// A 16-bit channel to the unit's result: its top 8 bits for sRGB blocks,
// else as a half float (rounded toward zero, 0xffff exactly 1).
float astc_result(uint32_t c, bool srgb) {
  if (srgb) return float(c >> 8) / 255;
  if (c == 0xffff) return 1.0f;
  const float f = float(c) / 65536;
  if (f == 0) return 0;
  int e;
  std::frexp(f, &e); // f in [2^(e-1), 2^e)
  // Normal half floats keep 11 significant bits; below 2^-14 the step is
  // 2^-24.
  const float step = e - 1 >= -14 ? std::ldexp(1.0f, e - 11) : std::ldexp(1.0f, -24);
  // Rounds down to a multiple of the step. 0x8001 is 0.5 + 2^-16; its step is 2^-11, so it becomes
  // 0.5.
  return std::floor(f / step) * step;
}

// Magenta, for blocks the format does not allow.
void astc_error_colour(float out[4]) {
  out[0] = out[2] = out[3] = 1;
  out[1] = 0;
}

// The descriptor does not tell an LDR view from an HDR one: as the device
// offers ASTC only in its HDR formats, blocks other than sRGB ones decode as
// the HDR profile does (LDR endpoints the same in both).
void decode_astc(const block_format &f, const uint8_t *block, uint32_t x, uint32_t y, bool srgb, float out[4]) {
  bits128 s;
  memcpy(s.b, block, 16);
  // Void-extent blocks: one colour.
  if (s.get(0, 9) == 0x1fc) {
    // The four 13-bit extents are only checked for order, all ones meaning that none are given.
    // They do not affect the colour.
    const uint32_t s0 = s.get(12, 13), s1 = s.get(25, 13), t0 = s.get(38, 13), t1 = s.get(51, 13);
    const bool all_ones = s0 == 0x1fff && s1 == 0x1fff && t0 == 0x1fff && t1 == 0x1fff;
    if (s.get(10, 2) != 3 || (!all_ones && (s0 >= s1 || t0 >= t1))) return astc_error_colour(out);
    // HDR ones hold half floats.
    const bool hdr_colour = s.get(9, 1);
    if (hdr_colour && srgb) return astc_error_colour(out);
    for (unsigned k = 0; k < 4; k++) {
      const uint32_t c = s.get(64 + 16 * int(k), 16);
      out[k] = hdr_colour ? half_bits_to_float(uint16_t(c)) : astc_result(c, srgb);
    }
    return;
  }
  astc_mode mode;
  if (!astc_block_mode(s.get(0, 11), mode)) return astc_error_colour(out);
  const uint32_t parts = s.get(11, 2) + 1;
  const int planes = mode.dual ? 2 : 1, weights = int(mode.w * mode.h) * planes;
  const int weight_bits = ise_size(mode.range, weights);
  // These limits also protect the code below: at most 64 weights fit its arrays, and a grid no
  // larger than the block is what the interpolation expects.
  if (mode.w > f.w || mode.h > f.h || weights > 64 || weight_bits < 24 || weight_bits > 96 ||
      (parts == 4 && mode.dual))
    return astc_error_colour(out);
  // Colour endpoint modes: one for all partitions, or a class and a mode
  // per partition with the bits that do not fit below the weights.
  uint32_t cem[4] = {};
  // With one partition, 11 mode bits, 2 count bits and a 4-bit endpoint mode end at bit 17. With
  // more, a 10-bit seed and a 6-bit mode field end at bit 29.
  int colour_at = 17, extra = 0;
  if (parts == 1) {
    cem[0] = s.get(13, 4);
  } else {
    colour_at = 29;
    const uint32_t sel = s.get(23, 2);
    if (!sel) {
      for (uint32_t p = 0; p < parts; p++) cem[p] = s.get(25, 4);
    } else {
      // Each partition needs a class bit and two mode bits, plus 2 bits for the base class: 3 *
      // parts + 2. Six fit in the fixed field, which leaves 2, 5 or 8 just below the weights.
      extra = int(3 * parts - 4);
      const uint32_t bits = s.get(23, 6) | s.get(128 - weight_bits - extra, extra) << 6;
      for (uint32_t p = 0; p < parts; p++) {
        const uint32_t c = bits >> (2 + p) & 1, m = bits >> (2 + parts + 2 * p) & 3;
        // `sel` gives the lower of two neighbouring classes and `c` picks between them: sel = 2, c
        // = 1 and m = 3 give mode 11.
        cem[p] = (sel - 1 + c) * 4 + m;
      }
    }
  }
  const int plane_at = 128 - weight_bits - extra - (mode.dual ? 2 : 0);
  int values = 0;
  // Modes 0 to 3 take two values, 4 to 7 four, 8 to 11 six and 12 to 15 eight.
  for (uint32_t p = 0; p < parts; p++) values += 2 * int(cem[p] / 4) + 2;
  const int colour_bits = plane_at - colour_at;
  // More than 18 values would overrun the arrays below as well as break the format's limit.
  if (values > 18 || colour_bits <= 0) return astc_error_colour(out);
  int range = -1;
  // The range is not stored: it is the finest one whose values fit in the room left, so the last
  // match wins. Six values in 79 bits get the full 8 bits each, 48 in all.
  for (int k = 0; k < int(sizeof colour_ranges / sizeof colour_ranges[0]); k++)
    if (ise_size(colour_ranges[k], values) <= colour_bits) range = k;
  if (range < min_colour_range) return astc_error_colour(out);
  // Endpoint decoding reads eight values from a partition's first, which
  // for the last of them can lie up to six past the block's eighteen.
  uint32_t cbits[18], ctq[18], colours[18 + 6] = {};
  decode_ise(s, colour_at, colour_ranges[range], values, cbits, ctq);
  for (int k = 0; k < values; k++) colours[k] = unquantize_colour(colour_ranges[range], cbits[k], ctq[k]);

  // The texel's partition and its endpoints.
  const uint32_t part = parts == 1 ? 0 : astc_partition(s.get(13, 10), x, y, parts, f.w * f.h < 31);
  // Skips the values of the partitions before this one, whose modes may take different numbers of
  // values.
  int at = 0;
  for (uint32_t p = 0; p < part; p++) at += 2 * int(cem[p] / 4) + 2;
  // Endpoints widened to 16 bits: LDR ones by the sRGB rule or replicated,
  // HDR ones already.
  int e0[4], e1[4];
  bool hdr[4] = {};
  if (astc_endpoints(cem[part], colours + at, e0, e1)) {
    for (unsigned k = 0; k < 4; k++) {
      // astc_result keeps only the top byte for sRGB, and the 0x80 puts the value in the middle of
      // that byte's interval. The factor 257 makes 255 into 0xffff, which decodes to exactly 1.
      e0[k] = srgb ? e0[k] << 8 | 0x80 : e0[k] * 257;
      e1[k] = srgb ? e1[k] << 8 | 0x80 : e1[k] * 257;
    }
  } else if (srgb) {
    return astc_error_colour(out);
  } else if (!astc_hdr_endpoints(cem[part], colours + at, e0, e1, hdr)) {
    return astc_error_colour(out);
  }

  // Weights are stored from the block's last bit down.
  bits128 rev;
  // Reversing all 128 bits turns the block's bit 127 into bit 0, so decode_ise can read the
  // weights upward like the colours.
  for (int i = 0; i < 16; i++) {
    uint8_t v = block[15 - i], r = 0;
    for (int k = 0; k < 8; k++) r |= uint8_t(((v >> k) & 1) << (7 - k));
    rev.b[i] = r;
  }
  uint32_t wbits[64], wtq[64], grid[64];
  decode_ise(rev, 0, mode.range, weights, wbits, wtq);
  for (int k = 0; k < weights; k++) grid[k] = unquantize_weight(mode.range, wbits[k], wtq[k]);

  // The grid's weights at the texel, interpolated bilinearly.
  const uint32_t ds = (1024 + f.w / 2) / (f.w - 1), dt = (1024 + f.h / 2) / (f.h - 1);
  const uint32_t gs = (ds * x * (mode.w - 1) + 32) >> 6, gt = (dt * y * (mode.h - 1) + 32) >> 6;
  const uint32_t js = gs >> 4, fs = gs & 15, jt = gt >> 4, ft = gt & 15;
  // The four factors always add up to 16. Only `w11` is rounded and the others are derived from
  // it, so equal grid weights come through unchanged.
  const uint32_t w11 = (fs * ft + 8) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
  const auto grid_at = [&](uint32_t gx, uint32_t gy, int plane) {
    // The neighbour to the right or below can lie past the grid's edge, where the last column or
    // row is repeated.
    gx = std::min(gx, mode.w - 1), gy = std::min(gy, mode.h - 1);
    // With two planes the weights of a grid point are stored next to each other, hence the stride.
    return grid[(gy * mode.w + gx) * uint32_t(planes) + uint32_t(plane)];
  };
  uint32_t weight[2];
  for (int p = 0; p < planes; p++)
    weight[p] = (grid_at(js, jt, p) * w00 + grid_at(js + 1, jt, p) * w01 + grid_at(js, jt + 1, p) * w10 +
                 grid_at(js + 1, jt + 1, p) * w11 + 8) >>
                4;
  // Names the channel that follows the second plane. Without one, 4 matches no channel, so
  // `weight[1]`, which is then unset, is not read.
  const uint32_t plane2 = mode.dual ? s.get(plane_at, 2) : 4;
  for (unsigned k = 0; k < 4; k++) {
    const uint32_t w = weight[k == plane2 ? 1 : 0];
    const uint32_t c = (uint32_t(e0[k]) * (64 - w) + uint32_t(e1[k]) * w + 32) >> 6;
    // The path is chosen per channel, because mode 14 combines HDR colour with LDR alpha.
    out[k] = hdr[k] ? half_bits_to_float(lns_to_half(c)) : astc_result(c, srgb);
  }
}

} // namespace

const block_format *block_format_of(uint32_t code) {
  // The returned pointer refers to the static table, so it stays valid and callers must not free
  // it.
  for (const block_format &f : block_formats)
    if (f.code == code) return &f;
  return nullptr;
}

// `x` and `y` count from the block's own corner and must lie inside it, since the decoders use
// them in shifts and table lookups unchecked. `srgb` matters only to ASTC; the other decoders
// return their values without regard to it.
void decode_block_texel(const block_format &f, const uint8_t *b, uint32_t x, uint32_t y, bool srgb, float out[4]) {
  out[0] = out[1] = out[2] = 0, out[3] = 1;
  switch (f.kind) {
  case bk::bc1: bc1_colour(b, x, y, true, out); return;
  case bk::bc2:
    bc1_colour(b + 8, x, y, false, out);
    // BC2 stores 4-bit alpha in rows of two bytes, the even texel in the low half: texel (3, 1) is
    // the upper half of b[3].
    out[3] = float((b[2 * y + x / 2] >> (4 * (x & 1))) & 15) / 15;
    return;
  case bk::bc3:
    bc1_colour(b + 8, x, y, false, out);
    // Alpha must be written after the colour, as bc1_colour sets it to 1. The same holds for BC2
    // and for ETC2 with EAC alpha.
    out[3] = bc4_channel(b, x, y, false);
    return;
  case bk::bc4_unorm:
  // Only red is written; green and blue keep the 0 and alpha the 1 set at the top.
  case bk::bc4_snorm: out[0] = bc4_channel(b, x, y, f.kind == bk::bc4_snorm); return;
  case bk::bc5_unorm:
  case bk::bc5_snorm:
    out[0] = bc4_channel(b, x, y, f.kind == bk::bc5_snorm);
    out[1] = bc4_channel(b + 8, x, y, f.kind == bk::bc5_snorm);
    return;
  case bk::bc6h_ufloat:
  case bk::bc6h_sfloat: bc6h_texel(b, x, y, f.kind == bk::bc6h_sfloat, out); return;
  case bk::bc7: bc7_texel(b, x, y, out); return;
  case bk::etc2_rgb8: etc2_colour(b, x, y, false, out); return;
  case bk::etc2_rgb8a1: etc2_colour(b, x, y, true, out); return;
  case bk::etc2_rgba8:
    etc2_colour(b + 8, x, y, false, out);
    out[3] = eac_channel(b, x, y, 8, false);
    return;
  case bk::eac_r11_unorm:
  case bk::eac_r11_snorm: out[0] = eac_channel(b, x, y, 11, f.kind == bk::eac_r11_snorm); return;
  case bk::eac_rg11_unorm:
  case bk::eac_rg11_snorm:
    out[0] = eac_channel(b, x, y, 11, f.kind == bk::eac_rg11_snorm);
    out[1] = eac_channel(b + 8, x, y, 11, f.kind == bk::eac_rg11_snorm);
    return;
  case bk::astc: decode_astc(f, b, x, y, srgb, out); return;
  }
}

} // namespace ksim
