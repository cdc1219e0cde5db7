// The texture unit: descriptors, texel formats and their conversions, the
// tiled surface layout, typed storage-image accesses, and sampling with
// filtering, mip selection, wrapping, border colours, depth compare and
// gathers.
#include "texture.h"

#include "shader_ops.h"
#include "texture_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ksim {

namespace {

using tk = texel_kind;

// Each entry lists a format's code, channel count, channel widths, value kind and bytes per texel.
// Widths run from the lowest address or bit upward, the order unpack and pack walk them in. Bits
// that are no channel go unlisted: the shared-exponent format names three 9-bit channels out of 32
// bits, and the 24-bit depth format takes 4 bytes.
const texel_format formats[] = {
    // 8-bit channels
    {3, 1, {8}, tk::unorm, 1},           {4, 1, {8}, tk::snorm, 1},           {5, 1, {8}, tk::uint, 1},
    {6, 1, {8}, tk::sint, 1},            {148, 1, {8}, tk::unorm, 1},         {15, 2, {8, 8}, tk::unorm, 2},
    {16, 2, {8, 8}, tk::snorm, 2},       {17, 2, {8, 8}, tk::uint, 2},        {18, 2, {8, 8}, tk::sint, 2},
    {33, 3, {8, 8, 8}, tk::unorm, 3},    {34, 3, {8, 8, 8}, tk::snorm, 3},    {35, 3, {8, 8, 8}, tk::uint, 3},
    {36, 3, {8, 8, 8}, tk::sint, 3},     {48, 4, {8, 8, 8, 8}, tk::unorm, 4}, {145, 4, {8, 8, 8, 8}, tk::unorm, 4},
    {50, 4, {8, 8, 8, 8}, tk::snorm, 4}, {51, 4, {8, 8, 8, 8}, tk::uint, 4},  {52, 4, {8, 8, 8, 8}, tk::sint, 4},
    // 16-bit channels
    {21, 1, {16}, tk::unorm, 2},                {22, 1, {16}, tk::snorm, 2},
    {23, 1, {16}, tk::sfloat, 2},               {24, 1, {16}, tk::uint, 2},
    {25, 1, {16}, tk::sint, 2},                 {67, 2, {16, 16}, tk::unorm, 4},
    {68, 2, {16, 16}, tk::snorm, 4},            {69, 2, {16, 16}, tk::sfloat, 4},
    {70, 2, {16, 16}, tk::uint, 4},             {71, 2, {16, 16}, tk::sint, 4},
    {88, 3, {16, 16, 16}, tk::unorm, 6},        {89, 3, {16, 16, 16}, tk::snorm, 6},
    {90, 3, {16, 16, 16}, tk::sfloat, 6},       {91, 3, {16, 16, 16}, tk::uint, 6},
    {92, 3, {16, 16, 16}, tk::sint, 6},         {96, 4, {16, 16, 16, 16}, tk::unorm, 8},
    {97, 4, {16, 16, 16, 16}, tk::snorm, 8},    {98, 4, {16, 16, 16, 16}, tk::sfloat, 8},
    {99, 4, {16, 16, 16, 16}, tk::uint, 8},     {100, 4, {16, 16, 16, 16}, tk::sint, 8},
    // 32-bit channels
    {74, 1, {32}, tk::sfloat, 4},               {75, 1, {32}, tk::uint, 4},
    {76, 1, {32}, tk::sint, 4},                 {103, 2, {32, 32}, tk::sfloat, 8},
    {104, 2, {32, 32}, tk::uint, 8},            {105, 2, {32, 32}, tk::sint, 8},
    {116, 3, {32, 32, 32}, tk::sfloat, 12},     {114, 3, {32, 32, 32}, tk::uint, 12},
    {115, 3, {32, 32, 32}, tk::sint, 12},       {130, 4, {32, 32, 32, 32}, tk::sfloat, 16},
    {131, 4, {32, 32, 32, 32}, tk::uint, 16},   {132, 4, {32, 32, 32, 32}, tk::sint, 16},
    // packed
    {8, 4, {4, 4, 4, 4}, tk::unorm, 2},         {10, 4, {5, 5, 5, 1}, tk::unorm, 2},
    {14, 3, {5, 6, 5}, tk::unorm, 2},           {54, 4, {10, 10, 10, 2}, tk::unorm, 4},
    {57, 4, {10, 10, 10, 2}, tk::snorm, 4},     {58, 4, {10, 10, 10, 2}, tk::uint, 4},
    {59, 4, {10, 10, 10, 2}, tk::sint, 4},      {66, 3, {11, 11, 10}, tk::ufloat11_10, 4},
    {53, 3, {9, 9, 9}, tk::shared_exp, 4},      {160, 1, {24}, tk::depth24, 4},
    // A8: its one channel is alpha
    {2, 1, {8}, tk::unorm, 1},
};

// The format table can't say that a single channel is alpha, so unpack and pack test for this code
// by name: one moves the channel from slot 0 to slot 3, the other takes it from there.
constexpr uint32_t a8_code = 2;

// The decoded texels of block-compressed formats, by the kind of their
// values; the bytes are those of a block.
const texel_format block_texels[] = {
    {0, 4, {8, 8, 8, 8}, tk::unorm, 8},  {0, 4, {8, 8, 8, 8}, tk::unorm, 16},  {0, 4, {8, 8, 8, 8}, tk::snorm, 8},
    {0, 4, {8, 8, 8, 8}, tk::snorm, 16}, {0, 4, {16, 16, 16, 16}, tk::sfloat, 16},
};

// The entry chosen gives a compressed view a value kind for the type checks and an element size
// for the layout code, so its byte count has to match the block's. A signed 8-byte block takes
// entry 2 and a signed 16-byte one entry 3. The entries carry code 0, which keeps them from
// matching a8_code.
const texel_format *block_texel_format(const block_format &b) {
  switch (b.kind) {
  case block_kind::bc4_snorm:
  case block_kind::bc5_snorm:
  case block_kind::eac_r11_snorm:
  case block_kind::eac_rg11_snorm: return &block_texels[b.bytes == 8 ? 2 : 3];
  case block_kind::bc6h_ufloat:
  case block_kind::bc6h_sfloat: return &block_texels[4];
  default: return &block_texels[b.bytes == 8 ? 0 : 1];
  }
}

// The A7XX and later count the width below which levels of a tiled surface
// are linear in blocks, the A6XX in texels.
bool linear_levels_in_blocks(uint32_t generation) { return generation >= 7; }

// Instruction types are small numbers: 0 and 1 are the floats, 4 and 5 the signed integers, and
// the even ones up to 6 are the 16-bit halves. The conversions below rely on this numbering.
bool type_is_float(uint8_t t) { return t <= 1; }
bool texture_type_is_half(uint8_t t) { return t == 0 || t == 2 || t == 4 || t == 6; }
bool type_is_signed(uint8_t t) { return t == 4 || t == 5; }
bool kind_is_int(tk k) { return k == tk::uint || k == tk::sint; }

// Unsigned floats of 11 and 10 bits (5-bit exponent, no sign).
float small_float(uint32_t v, unsigned man_bits) {
  const uint32_t e = v >> man_bits, m = v & ((1u << man_bits) - 1);
  if (e == 31) return m ? NAN : INFINITY;
  // With a zero exponent there is no implied leading one, so the mantissa counts steps of the
  // smallest exponent. With 6 mantissa bits a mantissa of 1 is 2^-20. The normal case below gives
  // 1.0 for exponent 15 and mantissa 0.
  if (!e) return std::ldexp((float)m, -14 - (int)man_bits);
  return std::ldexp(1.0f + (float)m / (float)(1u << man_bits), (int)e - 15);
}
// Converts through a half float, which has the same 5-bit exponent, so only mantissa bits have to
// be dropped: 4 for the 11-bit float, 5 for the 10-bit one. Zero and negative input, negative
// infinity included, gives 0 because the format has no sign; NaN keeps a non-zero mantissa to stay
// apart from infinity.
uint32_t to_small_float(float f, unsigned man_bits) {
  if (std::isnan(f)) return 31u << man_bits | 1;
  if (f <= 0) return 0;
  uint32_t h = f32_to_f16(f); // 5-bit exponent and 10-bit mantissa, rounded
  if ((h & 0x7c00) == 0x7c00) return 31u << man_bits;
  const unsigned drop = 10 - man_bits;
  // Rounds to nearest with ties to even: just under half a step is added, plus one if the kept
  // value is odd. Dropping 4 bits, 0x3c08 is a tie on an even value and gives 0x3c0, while 0x3c18
  // is a tie on an odd one and gives 0x3c2.
  uint32_t mag = h & 0x7fff, rounded = (mag + (1u << (drop - 1)) - 1 + ((mag >> drop) & 1)) >> drop;
  // Rounding up can carry into exponent 31, which would read back as infinity. The half 0x7bff
  // rounds to 0x7c0 with 6 mantissa bits and is held at 0x7bf, the largest finite value.
  return std::min(rounded, (31u << man_bits) - 1);
}

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float c) {
  // NaN is dealt with before the clamp, which would pass it through to the power function. Values
  // outside 0 to 1 can't be held by the unorm channels this feeds.
  c = std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

using texel = texel_value;

// Red, green and blue with a shared 5-bit exponent: the largest channel
// picks the exponent, each channel rounds to 9 bits under it.
uint32_t pack_shared_exp(const float in[3]) {
  constexpr int n = 9, bias = 15;
  // The largest value the format holds: mantissa 511 under the top exponent, which is 65408.
  // Clamping to it keeps the exponent below within 5 bits.
  const float max_value = 511.0f / 512.0f * 65536.0f;
  float c[3], top = 0;
  for (unsigned k = 0; k < 3; k++) {
    c[k] = std::isnan(in[k]) ? 0.0f : std::clamp(in[k], 0.0f, max_value);
    top = std::max(top, c[k]);
  }
  // The exponent is the one under which the largest channel fills the 9 bits. For 1.0 it is 0 + 1
  // + 15 = 16, one mantissa step is then 2^-8, and the channel packs as 256. Zero and very small
  // input stops at exponent 0 instead of going negative.
  int e = std::max(-bias - 1, top > 0 ? (int)std::floor(std::log2(top)) : -bias - 1) + 1 + bias;
  // Rounding can take the largest channel to 512, one more than 9 bits hold. With 1.999 the step
  // of 2^-8 gives 512, so the exponent moves up to 17 and the channel packs as 256 steps of 2^-7,
  // which is 2.0.
  if (std::floor(top / std::ldexp(1.0f, e - bias - n) + 0.5f) == (float)(1 << n)) e++;
  uint32_t v = (uint32_t)e << 27;
  for (unsigned k = 0; k < 3; k++)
    v |= std::min<uint32_t>((uint32_t)std::floor(c[k] / std::ldexp(1.0f, e - bias - n) + 0.5f), 511) << (9 * k);
  return v;
}

// Fills only the channels the format has; the others keep what the caller put in the texel, so
// callers reset it to its default first. Integer kinds go to the integer lanes and the rest to the
// float lanes, with no conversion between the two.
void unpack(const texel_format &fmt, const uint8_t *p, bool srgb, texel &t) {
  uint32_t ch[4] = {};
  // Formats made of whole-byte channels are copied channel by channel, since they can run to 16
  // bytes. The others fit one 32-bit word and are cut out of it with shifts. The 24-bit depth
  // format counts as whole-byte, so its fourth byte is never looked at.
  bool wide = true;
  for (unsigned c = 0; c < fmt.channels; c++) wide &= fmt.bits[c] % 8 == 0;
  if (wide) {
    unsigned at = 0;
    for (unsigned c = 0; c < fmt.channels; c++) {
      memcpy(&ch[c], p + at, fmt.bits[c] / 8);
      at += fmt.bits[c] / 8;
    }
  } else {
    uint32_t v = 0;
    memcpy(&v, p, fmt.bytes);
    unsigned at = 0;
    for (unsigned c = 0; c < fmt.channels; c++) {
      ch[c] = (v >> at) & ((1u << fmt.bits[c]) - 1);
      at += fmt.bits[c];
    }
    if (fmt.kind == tk::shared_exp) {
      // The top 5 bits are the shared exponent. Its bias of 15 and the 9 mantissa bits are taken
      // off together, so exponent 16 with mantissa 256 gives 256 * 2^-8 = 1.0. Returning here
      // skips the per-channel conversion below, which has no case for this kind.
      const int e = (int)(v >> 27) - 15 - 9;
      for (unsigned c = 0; c < 3; c++) t.f[c] = std::ldexp((float)ch[c], e);
      t.f[3] = 1;
      return;
    }
  }
  for (unsigned c = 0; c < fmt.channels; c++) {
    const unsigned b = fmt.bits[c];
    const uint32_t max = b == 32 ? 0xffffffffu : (1u << b) - 1;
    // Shifting the channel to the top of the word and arithmetically back copies its sign bit
    // down: a 10-bit 0x3ff becomes -1. Widths of 32 are handled apart here and in the mask above,
    // as a shift by 32 is undefined.
    const int32_t sx = b == 32 ? (int32_t)ch[c] : (int32_t)(ch[c] << (32 - b)) >> (32 - b);
    switch (fmt.kind) {
    case tk::uint: t.i[c] = ch[c]; break;
    case tk::sint: t.i[c] = (uint32_t)sx; break;
    case tk::sfloat: t.f[c] = b == 32 ? as_f(ch[c]) : f16_to_f32((uint16_t)ch[c]); break;
    case tk::unorm: t.f[c] = (float)((double)ch[c] / max); break;
    // Two codes mean -1.0. An 8-bit channel divides by 127, so -127 gives -1.0 exactly, and -128
    // would fall just below it without the clamp.
    case tk::snorm: t.f[c] = std::max(-1.0f, (float)((double)sx / (max >> 1))); break;
    case tk::ufloat11_10: t.f[c] = small_float(ch[c], b - 5); break;
    case tk::depth24: t.f[c] = (float)((double)(ch[c] & 0xffffff) / 0xffffff); break;
    default: break;
    }
  }
  if (srgb && fmt.kind == tk::unorm && fmt.bits[0] == 8)
    for (unsigned c = 0; c < std::min(3u, (unsigned)fmt.channels); c++) t.f[c] = srgb_to_linear(t.f[c]);
  if (fmt.code == a8_code) {
    t.f[3] = t.f[0];
    t.f[0] = 0;
  }
}

// Clamps to the range the format can hold, scales and rounds to the nearest code, keeping only the
// channel's low bits. Signed -1.0 in 8 bits becomes -127, stored as 0x81, so -128 is never
// written. NaN is stored as zero. The work is in doubles, which hold the large scale factors
// exactly.
uint32_t quantize(double v, bool is_signed, unsigned bits) {
  const double max = is_signed ? (double)((1ull << (bits - 1)) - 1) : (double)((1ull << bits) - 1);
  v = std::isnan(v) ? 0 : std::min(std::max(v, is_signed ? -1.0 : 0.0), 1.0);
  const int64_t q = (int64_t)std::nearbyint(v * max);
  return (uint32_t)q & (bits == 32 ? 0xffffffffu : (1u << bits) - 1);
}

void pack(const texel_format &fmt, const texel &t, uint8_t *p) {
  uint32_t ch[4] = {};
  for (unsigned c = 0; c < fmt.channels; c++) {
    const unsigned b = fmt.bits[c];
    const uint32_t mask = b == 32 ? 0xffffffffu : (1u << b) - 1;
    switch (fmt.kind) {
    case tk::uint:
    // Integers are cut to the channel's width, not clamped to its range: 300 written to an 8-bit
    // channel leaves 44.
    case tk::sint: ch[c] = t.i[c] & mask; break;
    case tk::sfloat: ch[c] = b == 32 ? f_bits(t.f[c]) : f32_to_f16(t.f[c]); break;
    case tk::unorm: ch[c] = quantize(t.f[c], false, b); break;
    case tk::snorm: ch[c] = quantize(t.f[c], true, b); break;
    case tk::ufloat11_10: ch[c] = to_small_float(t.f[c], b - 5); break;
    default: break;
    }
  }
  // Replaces what the loop took from the red slot, since for this format the value to store is
  // alpha. It has to come after the loop and before the bytes are written.
  if (fmt.code == a8_code) ch[0] = quantize(t.f[3], false, 8);
  if (fmt.kind == tk::shared_exp) {
    const uint32_t v = pack_shared_exp(t.f);
    memcpy(p, &v, 4);
    return;
  }
  bool wide = true;
  for (unsigned c = 0; c < fmt.channels; c++) wide &= fmt.bits[c] % 8 == 0;
  if (wide) {
    unsigned at = 0;
    for (unsigned c = 0; c < fmt.channels; c++) {
      memcpy(p + at, &ch[c], fmt.bits[c] / 8);
      at += fmt.bits[c] / 8;
    }
    return;
  }
  uint32_t v = 0;
  unsigned at = 0;
  for (unsigned c = 0; c < fmt.channels; c++) {
    v |= ch[c] << at;
    at += fmt.bits[c];
  }
  memcpy(p, &v, fmt.bytes);
}

// The component that memory channel j holds under a swap.
constexpr uint8_t swap_to[4][4] = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};

// Memory order of the channels to red, green, blue, alpha.
void unswap(uint32_t swap, texel &t) {
  // The inverse of swap_to: for each colour component, the memory channel that holds it. The two
  // tables differ only for swap 2, where memory holds alpha, red, green, blue, so red comes from
  // channel 1 and alpha from channel 0. The other swaps undo themselves. A change to one table
  // needs the matching change in the other.
  static const uint8_t from[4][4] = {{0, 1, 2, 3}, {2, 1, 0, 3}, {1, 2, 3, 0}, {3, 2, 1, 0}};
  texel s = t;
  for (unsigned c = 0; c < 4; c++) {
    t.f[c] = s.f[from[swap][c]];
    t.i[c] = s.i[from[swap][c]];
  }
}
void reswap(uint32_t swap, texel &t) {
  texel s = t;
  for (unsigned c = 0; c < 4; c++) {
    t.f[c] = s.f[swap_to[swap][c]];
    t.i[c] = s.i[swap_to[swap][c]];
  }
}

void apply_swizzle(const uint8_t sw[4], texel &t) {
  // The source is copied first because one component may be read several times, or after its own
  // slot was overwritten. Codes 0 to 3 select a component, 5 gives one and the rest give zero, in
  // both the float and the integer lanes so that either kind of format can use the result.
  texel s = t;
  for (unsigned c = 0; c < 4; c++) {
    const uint8_t k = sw[c];
    t.f[c] = k < 4 ? s.f[k] : k == 5 ? 1.0f : 0.0f;
    t.i[c] = k < 4 ? s.i[k] : k == 5 ? 1u : 0u;
  }
}

// The value of a texel in the instruction's type.
uint32_t to_type(const view_desc &v, const texel &t, unsigned c, uint8_t type) {
  // Integer formats hand over their bits whatever the instruction's type, which is what lets the
  // sampled exception in type_fits return integers through a float type. A half type keeps the low
  // 16 bits. A float format yields a value only for the two float types.
  if (kind_is_int(v.format->kind)) return texture_type_is_half(type) ? t.i[c] & 0xffff : t.i[c];
  return type == 0 ? f32_to_f16(t.f[c]) : type == 1 ? f_bits(t.f[c]) : 0;
}

// Sampling an integer format as 32-bit floats returns the integers' bits
// unconverted: the driver's blit shaders copy integer images so.
bool type_fits(const view_desc &v, uint8_t type, std::string &why, bool sampled = false) {
  if (sampled && type == 1 && kind_is_int(v.format->kind)) return true;
  // Equality of "integer format" and "float type" is the mismatch: an integer format needs an
  // integer type and the other formats need a float one. Only sampling passes the flag that allows
  // the exception above; loads, stores and texel fetches get the strict rule.
  if (kind_is_int(v.format->kind) != !type_is_float(type)) {
    why = "texel format " + std::to_string(v.code) + " read or written as " +
          (type_is_float(type) ? "a float" : "an integer") + " type";
    return false;
  }
  return true;
}

// A level never shrinks below one: an extent of 5 is 2 at level 1 and 1 at level 3. The shift
// needs a level below 32.
uint32_t level_extent(uint32_t e, uint32_t level) { return std::max(e >> level, 1u); }

// A block of bw by bh elements fills 256 bytes and a macrotile of mw by mh elements fills 4096,
// for each element size in geometry_of: 4-byte elements give 16 * 4 * 4 and 64 * 16 * 4.
// x_rest_bits is the number of column bits within a block beyond the lowest two. tiled_offset
// relies on these sizes.
struct tile_geometry {
  uint32_t bw, bh, mw, mh, x_rest_bits;
};
bool geometry_of(uint32_t cpp, tile_geometry &g) {
  switch (cpp) {
  case 1: g = {32, 8, 128, 32, 3}; return true;
  case 2: g = {32, 4, 128, 16, 3}; return true;
  case 4: g = {16, 4, 64, 16, 2}; return true;
  case 8: g = {8, 4, 32, 16, 1}; return true;
  case 16: g = {4, 4, 16, 16, 0}; return true;
  // Eight samples of a 4-byte format: 256-byte blocks of 2x4 elements in
  // 8x16-element macrotiles, the macrotile size the layouts align to.
  case 32: g = {2, 4, 8, 16, 0}; return true;
  default: return false;
  }
}

// A surface level as the unit walks it.
struct level_desc {
  uint64_t address; // of layer 0 (or slice 0)
  uint32_t width, height, depth, pitch;
  bool tiled;
  bool r8g8; // tiled as pairs of 1-byte elements
  uint64_t layer_stride; // between layers, or between the slices of a 3D level
  ubwc_flags flags; // a UBWC level's
};

bool is_two_channel_8bit(uint32_t code) { return code >= 15 && code <= 18; }

// The bytes of an element: a texel of every sample, side by side.
uint32_t element_bytes(const view_desc &v) { return uint32_t(v.format->bytes) << v.samples_log2; }

// Nothing in the descriptor says where later levels start, so the walk goes from level 0 and adds
// up the size of each level it passes. Every level's size thus depends on the ones before it,
// through the offset, the previous pitch and the 3D slice. Layers each hold a whole chain of
// levels, so the offset found is within one layer.
bool level_of(const view_desc &v, uint32_t level, level_desc &out, std::string &why) {
  // The descriptor places the base level's flags; the next levels' follow
  // within the layer, their pitch and rows halving from the base level's
  // down to 64, as the layout puts them for a view from level 0 (a view
  // from a later level may have more flag rows than its size tells). A 3D
  // level keeps one flag slice of those whole pages per depth slice, the
  // levels' slices one after the other.
  const uint32_t cpp = element_bytes(v);
  const uint32_t bh = v.block ? v.block->h : 1;
  const bool tiled_base = v.tile_mode == 3;
  // Two-channel 8-bit surfaces whose views allow no other format tile as
  // 1-byte ones do, as the render backend writes them.
  const bool r8g8 = tiled_base && is_two_channel_8bit(v.code) && !v.mutable_tiles && !v.samples_log2;
  if (v.tile_mode == 2) {
    why = "a tile-memory texture (tile mode 2) read other than by texel fetches is not simulated";
    return false;
  }
  if (v.tile_mode != 0 && v.tile_mode != 3) {
    why = "tile mode " + std::to_string(v.tile_mode) + " is not simulated";
    return false;
  }
  tile_geometry g;
  if (tiled_base && !geometry_of(cpp, g)) {
    why = "a tiled surface of " + std::to_string(cpp) + "-byte texels";
    return false;
  }
  const uint64_t align = 1ull << v.pitch_align_log2;
  // A 3D level's slices shrink by a quarter while the pitch halves and the
  // rows still fit, down to a smallest slice that all later levels keep;
  // the descriptor names the base slice and the last level's (in 4 KiB
  // pages, its low 4 bits).
  const bool is3d = v.type == 3;
  uint64_t offset = 0, slice = v.layer_stride, min_slice = is3d ? uint64_t(v.min_slice_pages) * 4096 : 0;
  uint64_t flag_offset = 0;
  bool min_fixed = false;
  uint32_t prev_pitch = v.pitch;
  // The loop ends only on reaching the wanted level and doesn't compare it with the view's level
  // count; sample_wave keeps it below v.levels, and the storage path and gathers ask for level 0.
  for (uint32_t l = 0;; l++) {
    const uint32_t w = level_extent(v.width, l), h = level_extent(v.height, l);
    // Small levels of a tiled surface turn linear unless the descriptor says otherwise. The width
    // compared is in texels; for block formats on the later generations parse_view sets the limit
    // to 16 blocks' worth of texels.
    const bool tiled = tiled_base && (v.all_levels_tiled || w >= v.min_tiled_width);
    // The base pitch is used as the descriptor gives it; later ones are halved from the base and
    // rounded up to the alignment. With a base of 320 bytes and an alignment of 64, level 1 is 160
    // rounded up to 192.
    const uint32_t pitch = l ? (uint32_t)((level_extent(v.pitch, l) + align - 1) & ~(align - 1)) : v.pitch;
    // Rows are counted in compression blocks, then padded to whole macrotiles for tiled levels,
    // whose height is 32 rows for 1-byte elements and 16 for the larger ones. A tiled 4-byte level
    // of 50 rows takes 64; a linear one takes exactly its rows.
    const uint32_t row_align = cpp == 1 || r8g8 ? 32 : 16, block_rows = (h + bh - 1) / bh,
                   rows = tiled ? (block_rows + row_align - 1) / row_align * row_align : block_rows;
    if (is3d && l) {
      const uint64_t last_rows = l + 1 == v.levels ? (uint64_t(rows) + 3) / 4 * 4 : rows;
      const uint64_t candidate = std::max<uint64_t>(v.layer_stride >> std::min(2 * l, 63u), 1);
      // Once the smallest slice is fixed, later levels keep it. Before that, with a base slice of
      // 64 KiB, a 256-byte pitch aligned to 64 and 256 rows of 1-byte texels, level 1 gets 16 KiB
      // and level 2 gets 4 KiB. At level 3 the pitch can't halve below 64, so the slice is worked
      // out from pitch and rows, rounded up to 4 KiB and fixed.
      if (min_fixed) {
      } else if (pitch == prev_pitch / 2 && candidate >= uint64_t(pitch) * last_rows) {
        slice = (candidate + 4095) & ~4095ull;
        // A quarter that isn't a whole number of pages had to be rounded up, and that rounded size
        // is the one kept from here on.
        min_fixed = candidate % 4096 != 0;
      } else {
        slice = (uint64_t(pitch) * last_rows + 4095) & ~4095ull;
        min_fixed = true;
      }
      slice = std::max(slice, min_slice);
    }
    const uint64_t flag_pitch = std::max<uint64_t>(64, v.flags.pitch >> l);
    const uint64_t flag_rows = std::max<uint64_t>(64, (1ull << v.flag_rows_log2) >> l);
    const uint64_t flag_slice = (flag_pitch * flag_rows + 4095) & ~4095ull;
    if (l == level) {
      out = {v.address + offset, w, h, is3d ? level_extent(v.depth, l) : v.depth, pitch, tiled, r8g8, slice, v.flags};
      // The flags describe tiled data only, so a level that has gone linear is read and written
      // without them even if the view is compressed. The base level keeps the flag pitch of the
      // descriptor; later levels use the halved one worked out above.
      out.flags.on = v.flags.on && tiled;
      out.flags.base += flag_offset;
      if (l) out.flags.pitch = flag_pitch;
      if (l && is3d) out.flags.layer_pitch = flag_slice;
      return true;
    }
    // A 3D level stores its slices together before the next level begins, so it takes up a slice
    // per depth step. For other types this is the level's size within a single layer.
    offset += is3d ? slice * level_extent(v.depth, l) : (uint64_t)pitch * rows;
    if (v.flags.on && tiled) {
      // A UBWC level's data ends at a page, its flags are whole pages.
      offset = ((v.address + offset + 4095) & ~4095ull) - v.address;
      flag_offset += flag_slice * (is3d ? level_extent(v.depth, l) : 1);
    }
    prev_pitch = pitch;
  }
}

// Coordinates are in elements: texels for plain formats, compression blocks for compressed ones,
// so callers divide first. Nothing is bounds-checked here; the callers do that before asking for
// an address. The result is where sample 0 of the element starts.
uint64_t texel_offset(const view_desc &v, const level_desc &lv, uint32_t x, uint32_t y, uint32_t layer,
                      const tiling_config &t) {
  uint64_t at = lv.address + (uint64_t)layer * lv.layer_stride;
  if (!lv.tiled) return at + (uint64_t)y * lv.pitch + (uint64_t)x * element_bytes(v);
  return at + tiled_offset(x, y, element_bytes(v), lv.pitch, t, lv.r8g8);
}

// The same, for a texel a reader is to read: its UBWC block must be one a
// writer stored uncompressed.
bool texel_address(texture_env &env, const view_desc &v, const level_desc &lv, uint32_t x, uint32_t y, uint32_t layer,
                   const tiling_config &t, uint64_t &at, std::string &why) {
  at = texel_offset(v, lv, x, y, layer, t);
  return ubwc_check(env.mem, lv.flags, x, y, layer, why);
}

tiling_config tiling_of(const shader_dispatch &d) { return {d.highest_bank_bit, d.bank_swizzle_levels, d.macrotile_mode}; }

// Where storage coordinates land: the texel's x, y and layer (or 3D slice).
bool storage_texel(const view_desc &v, const uint32_t coord[3], unsigned dims, uint32_t &x, uint32_t &y,
                   uint32_t &layer, bool &inside) {
  // A 1D view has no rows, so its second coordinate is the layer. Coordinates are unsigned, which
  // makes a negative one a huge number that fails the range test, and `inside` reports that
  // without counting it as an error.
  x = coord[0];
  y = 0;
  layer = 0;
  if (v.type == 0) {
    if (dims > 1) layer = coord[1];
  } else {
    if (dims > 1) y = coord[1];
    if (dims > 2) layer = coord[2];
  }
  inside = x < v.width && y < v.height && layer < v.depth;
  return true;
}

// Texel (x, y) of a level of a block-compressed surface: the element its
// block is, decoded; sRGB colour channels to linear.
bool read_block_texel(texture_env &env, const view_desc &v, const level_desc &lv, uint32_t x, uint32_t y,
                      uint32_t slice, const tiling_config &tc, texel &t, std::string &why) {
  // The texel's position splits into which block to read and which texel within it: with 4x4
  // blocks, texel (5, 6) is texel (1, 2) of block (1, 1). No flag check is needed as in
  // texel_address, because parse_view refuses a compressed format together with UBWC.
  const block_format &b = *v.block;
  uint8_t bytes[16];
  if (!env.mem.rw(texel_offset(v, lv, x / b.w, y / b.h, slice, tc), bytes, b.bytes, false, why)) return false;
  t = texel();
  decode_block_texel(b, bytes, x % b.w, y % b.h, v.srgb, t.f);
  if (v.srgb)
    for (unsigned c = 0; c < 3; c++) t.f[c] = srgb_to_linear(t.f[c]);
  return true;
}

bool read_texel(texture_env &env, const view_desc &v, uint64_t at, texel &t, std::string &why) {
  uint8_t b[16] = {};
  if (!env.mem.rw(at, b, v.format->bytes, false, why)) return false;
  t = texel();
  // Channel widths have to be put in memory order before the bits are cut, and the values moved to
  // red, green, blue, alpha afterwards. Doing only the second would cut a 10:10:10:2 texel at the
  // wrong bits under a swap that puts alpha first.
  unpack(swapped_layout(*v.format, v.swap), b, v.srgb, t);
  unswap(v.swap, t);
  return true;
}

} // namespace

// Gives the channel widths in the order memory holds them. A 10:10:10:2 format under swap 3 comes
// out as 2:10:10:10. Where the swap names a component the format doesn't have, that channel keeps
// its own width.
texel_format swapped_layout(const texel_format &fmt, uint32_t swap) {
  texel_format l = fmt;
  for (unsigned j = 0; j < fmt.channels; j++)
    if (swap_to[swap & 3][j] < fmt.channels) l.bits[j] = fmt.bits[swap_to[swap & 3][j]];
  return l;
}

// A linear search that returns a pointer into the constant table, so it stays valid for the
// program's life. Null means the code isn't a plain format, which parse_view takes as the cue to
// try the block-compressed ones.
const texel_format *texel_format_of(uint32_t code) {
  for (const texel_format &f : formats)
    if (f.code == code) return &f;
  return nullptr;
}

void decode_texel(const texel_format &fmt, uint32_t swap, bool srgb, const uint8_t *p, texel_value &t) {
  t = texel_value();
  // The sRGB step is kept out of unpack and done after the swap is undone, so that it meets red,
  // green and blue. Under swap 3 the first channel in memory is alpha, which must stay linear.
  unpack(swapped_layout(fmt, swap), p, false, t);
  unswap(swap, t);
  if (srgb && fmt.kind == tk::unorm && fmt.bits[0] == 8)
    for (unsigned c = 0; c < std::min(3u, (unsigned)fmt.channels); c++) t.f[c] = srgb_to_linear(t.f[c]);
}

// The reverse of decode_texel, step by step: curve the colours, move them to memory order, then
// pack with the widths in that order. It works on a copy, leaving the caller's texel as it was.
// The 24-bit depth kind is refused because pack has no conversion for it.
bool encode_texel(const texel_format &fmt, uint32_t swap, bool srgb, const texel_value &t, uint8_t *p) {
  if (fmt.kind == tk::depth24) return false;
  texel s = t;
  if (srgb && fmt.kind == tk::unorm && fmt.bits[0] == 8)
    for (unsigned c = 0; c < std::min(3u, (unsigned)fmt.channels); c++) s.f[c] = linear_to_srgb(s.f[c]);
  reswap(swap, s);
  pack(swapped_layout(fmt, swap), s, p);
  return true;
}

bool parse_view(const uint32_t w[16], uint32_t generation, view_desc &v, std::string &why, bool multisampled) {
  v = {};
  bool zero = true;
  for (unsigned i = 0; i < 16; i++) zero &= w[i] == 0;
  // An all-zero descriptor is a null view, and this is success, not an error: loads and samples
  // through it give zeros, stores are dropped and its size is zero. Callers must test `null`
  // before using the format, which stays unset.
  if (zero) {
    v.null = true;
    return true;
  }
  // The two branches read the same properties from two descriptor layouts, so a field added to one
  // needs its place in the other. What follows them works on the view alone, apart from a few
  // tests of the generation.
  if (generation >= 8) {
    v.type = (w[1] >> 17) & 7;
    v.address = (w[0] & ~0x3fu) | (uint64_t)(w[1] & 0x1ffff) << 32;
    v.code = w[3] & 0xff;
    v.swap = (w[3] >> 8) & 3;
    // This layout numbers its swizzle sources differently, and the table turns them into the codes
    // apply_swizzle takes: 3 to 6 become the four components, 2 becomes one and the others become
    // zero.
    static const uint8_t codes[8] = {4, 4, 5, 0, 1, 2, 3, 4};
    for (unsigned c = 0; c < 4; c++) v.swizzle[c] = codes[(w[3] >> (10 + 3 * c)) & 7];
    if (v.type == 4) {
      // Buffers take the low 6 address bits as they are, so they can start at any byte. Images
      // have those bits masked off.
      v.address = w[0] | (uint64_t)(w[1] & 0x1ffff) << 32;
      v.elements = w[2] & 0x3fffffff;
      v.srgb = (w[4] >> 5) & 1;
    } else {
      v.depth = std::max(1u, w[1] >> 20);
      v.width = w[2] & 0x7fff;
      v.height = (w[2] >> 15) & 0x7fff;
      v.samples_log2 = w[2] >> 30;
      v.tile_mode = w[4] & 3;
      v.ubwc = (w[4] >> 2) & 1;
      v.all_levels_tiled = (w[4] >> 4) & 1;
      v.srgb = (w[4] >> 5) & 1;
      v.mutable_tiles = w[5] >> 31;
      v.pitch = (w[6] >> 3) & 0x1fffff;
      // The field counts powers of two above 64 bytes, so 0 is an alignment of 64 and 2 is 256.
      v.pitch_align_log2 = ((w[6] >> 24) & 0xf) + 6;
      v.levels = (w[6] >> 28) + 1;
      v.layer_stride = (uint64_t)(w[7] & 0xffffff) * 4096;
      if (v.type == 3) v.min_slice_pages = (w[7] >> 24) & 0xf;
      v.min_lod = (w[9] >> 19) & 0xfff;
      if (v.ubwc) {
        v.flags.base = (w[4] & ~0x3fu) | (uint64_t)(w[5] & 0x1ffff) << 32;
        v.flags.pitch = uint64_t((w[5] >> 17) & 0xff) * 64;
        v.flags.layer_pitch = uint64_t(w[8] & 0x7fff) * 4096;
        v.flag_rows_log2 = w[8] >> 28;
      }
      // Tile memory is addressed by its offset.
      if (v.tile_mode == 2) v.address += gmem_base;
    }
  } else {
    v.type = w[2] >> 29;
    v.code = (w[0] >> 22) & 0xff;
    v.swap = w[0] >> 30;
    v.srgb = (w[0] >> 2) & 1;
    for (unsigned c = 0; c < 4; c++) v.swizzle[c] = std::min<uint8_t>((w[0] >> (4 + 3 * c)) & 7, 5);
    v.address = (w[4] & ~0x3fu) | (uint64_t)(w[5] & 0x1ffff) << 32;
    if (v.type == 4) {
      v.elements = w[1] & 0x3fffffff;
    } else {
      v.tile_mode = w[0] & 3;
      v.levels = ((w[0] >> 16) & 0xf) + 1;
      v.samples_log2 = (w[0] >> 20) & 3;
      v.width = w[1] & 0x7fff;
      v.height = (w[1] >> 15) & 0x7fff;
      v.mutable_tiles = w[1] >> 31;
      v.pitch_align_log2 = (w[2] & 0xf) + 6;
      v.pitch = (w[2] >> 7) & 0x3fffff;
      v.layer_stride = (uint64_t)(w[3] & 0x7fffff) * 4096;
      if (v.type == 3) v.min_slice_pages = (w[3] >> 23) & 0xf;
      v.all_levels_tiled = (w[3] >> 27) & 1;
      v.ubwc = (w[3] >> 28) & 1;
      v.depth = std::max(1u, (w[5] >> 17) & 0x1fff);
      v.min_lod = w[6] & 0xfff;
      if (v.ubwc) {
        v.flags.base = (w[7] & ~0x1fu) | (uint64_t)(w[8] & 0x1ffff) << 32;
        v.flags.pitch = uint64_t(w[10] & 0x7f) * 64;
        v.flags.layer_pitch = uint64_t(w[9] & 0x1ffff) * 64;
        v.flag_rows_log2 = (w[10] >> 12) & 0xf;
      }
    }
  }
  v.format = texel_format_of(v.code);
  // The plain table is tried first. A compressed format gets two descriptions: `block` for the
  // size and decoding of its blocks, and `format` for the kind of the decoded values and the bytes
  // per element. The layout code can then treat a block as one element.
  if (!v.format && (v.block = block_format_of(v.code))) {
    v.format = block_texel_format(*v.block);
    if (linear_levels_in_blocks(generation)) v.min_tiled_width = 16u * v.block->w;
    if (v.type == 4) {
      why = "a texel buffer of block-compressed texel format " + std::to_string(v.code);
      return false;
    }
    if (v.tile_mode == 2) {
      why = "a tile-memory texture of block-compressed texel format " + std::to_string(v.code);
      return false;
    }
  }
  if (!v.format) {
    why = v.code >= 171 && v.code <= 206 ? "block-compressed texel format " + std::to_string(v.code) +
                                               " is not simulated"
                                         : "texel format " + std::to_string(v.code) + " is not simulated";
    return false;
  }
  // A6XX and A7XX buffers start at a 64-byte aligned base plus an offset
  // in elements.
  if (generation < 8 && v.type == 4) v.address += ((w[2] >> 16) & 0x3f) * (uint64_t)v.format->bytes;
  if (v.type > 4) {
    why = "descriptor type " + std::to_string(v.type) + " is not a texture type";
    return false;
  }
  // Tile memory holds its pixels uncompressed: a tile-memory view of a UBWC
  // attachment keeps the UBWC bit of the view it was made from (A6XX, A7XX).
  if (v.tile_mode == 2) v.ubwc = false;
  // ubwc_block also fills in the size of the compression block, so it has to succeed before the
  // flags are switched on. Turning `on` last means that level_of and the flag checks only see
  // complete settings.
  if (v.type != 4 && v.ubwc) {
    // Stored uncompressed in the tiled layout, one flag per block (ubwc.h).
    if (v.tile_mode != 3 || v.block ||
        !ubwc_block(uint32_t(v.format->bytes) << v.samples_log2, 1u << v.samples_log2,
                    is_two_channel_8bit(v.code) && !v.mutable_tiles, v.flags.block_w, v.flags.block_h)) {
      why = "a UBWC-compressed texture that is not tiled or has no compression block";
      return false;
    }
    v.flags.on = true;
  }
  // Samples are only accepted where the caller says it can handle them, and then only in 2D. The
  // filtering path doesn't, so it never has to choose a sample.
  if (v.type != 4 && v.samples_log2 && (!multisampled || v.type != 1)) {
    why = multisampled ? "a multisampled texture other than 2D"
                       : "a multisampled texture read other than by a fetch of a sample (isamm) or a query";
    return false;
  }
  return true;
}

tiling_config tiling_of_model(const gpu_model &g) {
  static constexpr uint32_t levels[] = {7, 6, 6, 6, 6, 6}, modes[] = {0, 0, 0, 1, 1, 1};
  // The version is clamped to the range of the two tables and made zero-based, so a version of 0
  // uses the first entry and anything above 6 the last. The two overrides below come after the
  // table lookup because they replace what it gave.
  const uint32_t v = std::clamp<uint32_t>(g.ubwc_version, 1, 6) - 1;
  tiling_config c{g.highest_bank_bit, levels[v], modes[v]};
  if (g.name && (!strcmp(g.name, "680") || !strcmp(g.name, "663"))) c.macrotile_mode = 1;
  if (g.name && !strcmp(g.name, "663")) c.bank_swizzle_levels = 4;
  return c;
}

// Builds the address from three parts: the row of macrotiles, the 256-byte block within that row,
// and the element within the block. Distinct elements within the pitch get distinct addresses, as
// each step below only permutes places inside its own part.
uint64_t tiled_offset(uint32_t x, uint32_t y, uint32_t cpp, uint64_t pitch, const tiling_config &t,
                      bool two_channel_8bit) {
  // Two-channel 8-bit elements are pairs of 1-byte elements: red at an even
  // column of the 1-byte tiling, green beside it (its x bit 0 is the lowest
  // bit of the in-block offset), in macrotiles of 64x32 elements.
  if (two_channel_8bit && cpp == 2) return tiled_offset(2 * x, y, 1, pitch, t);
  tile_geometry g;
  if (!geometry_of(cpp, g)) return 0;
  const uint64_t pm = pitch / (g.mw * cpp);
  const uint32_t h = t.highest_bank_bit, e = cpp == 1 ? 1 : 0;
  auto multiple = [&](int exp) { return exp <= 0 || (exp < 64 && pm % (1ull << exp) == 0); };
  uint32_t mask = 0;
  // Each swizzle flips one address bit, and only where the row of macrotiles is a whole multiple
  // of twice that bit's value, so the flipped block stays inside its row. With a highest bank bit
  // of 15 and 4-byte elements, a 2048-byte pitch is 8 macrotiles or 32 KiB a row: bit 14 may flip,
  // bits 15 and 16 may not.
  if ((t.bank_swizzle_levels & 2) && multiple((int)(h + e) - 12)) mask |= 1;
  if ((t.bank_swizzle_levels & 4) && multiple((int)(h + e) - 11)) mask |= 2;
  if ((t.bank_swizzle_levels & 1) && multiple((int)(h + e) - 10)) mask |= 4;
  const uint32_t bx = x / g.bw, by = y / g.bh, row = y / g.mh;
  // Picks one of eight block slots within a pair of block columns. The lowest column bit and the
  // two row bits contribute 7, 6 and 3, whose combinations give the eight values 0 to 7 once each,
  // so no two blocks share a slot. The remaining terms only shuffle that order. Block (1, 2) gets
  // 7 ^ 3 = 4, which is byte 1024.
  uint32_t tt = 0;
  if (bx & 1) tt ^= 7;
  if ((bx & 2) && cpp < 16) tt ^= 2;
  if (by & 1) tt ^= 6;
  if (by & 2) tt ^= 3;
  if (t.macrotile_mode == 1 && cpp < 16) {
    if (bx & 4) tt ^= 4;
    if (by & 4) tt ^= 4;
  }
  uint64_t block = ((uint64_t)(bx >> 1) * 8 + tt) * 256;
  // The low three bits of the macrotile row choose which of the permitted address bits flip,
  // starting at one below the highest bank bit. Neighbouring rows therefore land in different
  // banks.
  for (unsigned j = 0; j < 3; j++)
    if ((mask >> j) & 1) block ^= (uint64_t)((row >> j) & 1) << (h - 1 + j);
  const uint32_t ix = x % g.bw, iy = y % g.bh;
  // Within a block the low two bits of column and row alternate, then the rest of the column
  // follows, and 1-byte elements end with the third row bit. For 4-byte elements, column 5 and row
  // 2 give 1 + 8 + 16 = 25, so byte 100.
  uint32_t elem = (ix & 1) | (iy & 1) << 1;
  // A block two elements wide has no second x bit.
  elem |= g.bw == 2 ? ((iy >> 1) & 1) << 2 : ((ix >> 1) & 1) << 2 | ((iy >> 1) & 1) << 3;
  elem |= ((ix >> 2) & ((1u << g.x_rest_bits) - 1)) << 4;
  if (cpp == 1) elem |= ((iy >> 2) & 1) << (4 + g.x_rest_bits);
  return (uint64_t)row * pm * 4096 + block + (uint64_t)elem * cpp;
}

// Where a storage access lands: the element of a texel buffer, or the texel
// of the base level an image coordinate names; `inside` false past the view.
enum class ubwc_use : uint8_t { read, write, both };
static bool storage_address(const texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims,
                            ubwc_use use, uint64_t &address, bool &inside, std::string &why) {
  if (v.block) {
    why = "a storage access to block-compressed texel format " + std::to_string(v.code);
    return false;
  }
  if (v.type == 4) {
    inside = coord[0] < v.elements;
    address = v.address + (uint64_t)coord[0] * v.format->bytes;
    return true;
  }
  uint32_t x, y, layer;
  storage_texel(v, coord, dims, x, y, layer, inside);
  // Past the view is success with `inside` false and no address set, so callers must test `inside`
  // before using the address. Loads then give zeros and stores do nothing.
  if (!inside) return true;
  level_desc lv;
  if (!level_of(v, 0, lv, why)) return false;
  address = texel_offset(v, lv, x, y, layer, tiling_of(env.d));
  // Reading needs the block to be stored uncompressed already, writing has to mark it so for later
  // readers, and an atomic needs both, in this order. The check comes first so that marking can't
  // hide a block that couldn't be read.
  if (use != ubwc_use::write && !ubwc_check(env.mem, lv.flags, x, y, layer, why)) return false;
  return use == ubwc_use::read || ubwc_mark(env.mem, lv.flags, x, y, layer, why);
}

bool image_load(texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims, uint8_t type,
                unsigned comps, uint32_t out[4], std::string &why) {
  // Zeroing first covers the null view, the coordinate past the edge and the components not asked
  // for, which then need no code of their own.
  for (unsigned c = 0; c < 4; c++) out[c] = 0;
  if (v.null) return true;
  if (!type_fits(v, type, why)) return false;
  uint64_t at;
  bool inside;
  if (!storage_address(env, v, coord, dims, ubwc_use::read, at, inside, why)) return false;
  if (!inside) return true;
  texel t;
  if (!read_texel(env, v, at, t, why)) return false;
  for (unsigned c = 0; c < comps && c < 4; c++) out[c] = to_type(v, t, c, type);
  return true;
}

bool image_store(texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims, uint8_t type,
                 unsigned comps, const uint32_t in[4], std::string &why) {
  if (v.null) return true;
  if (!type_fits(v, type, why)) return false;
  texel t;
  for (unsigned c = 0; c < 4 && c < comps; c++) {
    if (type_is_float(type)) {
      t.f[c] = type == 0 ? f16_to_f32((uint16_t)in[c]) : as_f(in[c]);
    } else {
      // Signed halves are extended to 32 bits, so that -1 stays -1 when packed into a 32-bit
      // channel; the unsigned ones are zero-extended.
      t.i[c] = texture_type_is_half(type) ? (type_is_signed(type) ? (uint32_t)(int32_t)(int16_t)in[c] : in[c] & 0xffff)
                                  : in[c];
    }
  }
  reswap(v.swap, t);
  uint8_t b[16] = {};
  pack(*v.format, t, b);
  uint64_t at;
  bool inside;
  if (!storage_address(env, v, coord, dims, ubwc_use::write, at, inside, why)) return false;
  return !inside || env.mem.rw(at, b, v.format->bytes, true, why);
}

bool image_atomic_address(const texture_env &env, const view_desc &v, const uint32_t coord[3], unsigned dims,
                          uint64_t &address, bool &inside, std::string &why) {
  // Cleared before anything else so that a null view tells the caller there is nothing to operate
  // on. The atomic itself is the caller's work: this gives only the address, after checking the
  // block and marking it as written.
  inside = false;
  if (v.null) return true;
  if (v.format->bytes != 4 || !kind_is_int(v.format->kind) || v.format->channels != 1) {
    why = "image atomics on texel format " + std::to_string(v.code) + " (only 32-bit integer texels)";
    return false;
  }
  return storage_address(env, v, coord, dims, ubwc_use::both, address, inside, why);
}

void image_size(const view_desc &v, uint32_t out[3]) {
  if (v.null) {
    out[0] = out[1] = out[2] = 0;
  } else if (v.type == 4) {
    out[0] = (uint32_t)v.elements;
    out[1] = out[2] = 1;
  } else {
    out[0] = v.width;
    out[1] = v.height;
    out[2] = v.depth;
  }
}


// ---------------------------------------------------------------- sampling

namespace {

struct sampler_desc {
  bool mip_linear = false, unnormalized = false, seamless = true;
  // Filters are 0 for nearest, 3 for cubic and otherwise linear. A reduction of 0 is the weighted
  // sum, 1 the minimum and 2 the maximum; `compare` is the operator compare_ok takes, and `border`
  // indexes the table of border colours.
  uint32_t mag = 0, min = 0, wrap[3] = {0, 0, 0}, aniso = 0, compare = 0, reduction = 0, border = 0;
  float bias = 0, min_lod = 0, max_lod = 0;
};

bool parse_sampler(const uint32_t w[4], uint32_t generation, sampler_desc &s, std::string &why) {
  int32_t bias;
  uint32_t maxl, minl;
  if (generation >= 8) {
    s.mip_linear = w[0] & 1;
    s.mag = (w[0] >> 2) & 3;
    s.min = (w[0] >> 4) & 3;
    for (unsigned c = 0; c < 3; c++) s.wrap[c] = (w[0] >> (6 + 3 * c)) & 7;
    // The bias is a 13-bit signed field, moved to the top of the word and back to spread its sign.
    // Like the level limits it counts 1/256 of a level: a field of 0x1f00 is -256, a bias of -1.0.
    bias = (int32_t)(((w[0] >> 16) & 0x1fff) << 19) >> 19;
    s.aniso = w[0] >> 29;
    maxl = w[1] & 0xfff;
    minl = (w[1] >> 12) & 0xfff;
    s.reduction = (w[1] >> 24) & 3;
    s.compare = (w[1] >> 26) & 7;
    s.seamless = !((w[1] >> 30) & 1);
    s.unnormalized = w[1] >> 31;
  } else {
    s.mip_linear = w[0] & 1;
    s.mag = (w[0] >> 1) & 3;
    s.min = (w[0] >> 3) & 3;
    for (unsigned c = 0; c < 3; c++) s.wrap[c] = (w[0] >> (5 + 3 * c)) & 7;
    s.aniso = (w[0] >> 14) & 7;
    bias = (int32_t)((w[0] >> 19) << 19) >> 19;
    s.compare = (w[1] >> 1) & 7;
    s.seamless = !((w[1] >> 4) & 1);
    s.unnormalized = (w[1] >> 5) & 1;
    maxl = (w[1] >> 8) & 0xfff;
    minl = w[1] >> 20;
    s.reduction = w[2] & 3;
  }
  s.border = w[2] >> 7;
  s.bias = (float)bias / 256.0f;
  s.max_lod = (float)maxl / 256.0f;
  s.min_lod = (float)minl / 256.0f;
  if (s.aniso) {
    why = "anisotropic filtering is not simulated";
    return false;
  }
  if (s.reduction == 3) {
    why = "sampler reduction mode 3 is not a reduction mode";
    return false;
  }
  // With the modes limited to 0 to 4 here, the default case of wrap_coord stands for mode 4 alone.
  for (uint32_t m : s.wrap)
    if (m > 4) {
      why = "address mode " + std::to_string(m) + " is not an address mode";
      return false;
    }
  return true;
}

// The border colour of sampler `s` as a texel of view `v`: the table entry
// holds the colour packed for each class of format.
bool border_texel(texture_env &env, const view_desc &v, const sampler_desc &s, texel &t, std::string &why) {
  const texel_format &f = *v.format;
  // The offset is where in the entry this class of format has its colour, and the code is the
  // format it is packed in there. Those codes must exist in the format table, because the lookup
  // below uses its result without a test. A 5:6:5 view reads 2 bytes at offset 40.
  uint32_t offset = 0, code = 130;
  if (v.block) {
    // Decoded blocks take the half-float colour.
    offset = 32, code = 98;
  } else if (kind_is_int(f.kind)) {
    if (f.bits[0] == 32) {
      code = f.kind == tk::uint ? 131 : 132;
    } else {
      offset = 32;
      code = f.kind == tk::uint ? 99 : 100;
    }
  } else if (f.kind == tk::sfloat && f.bits[0] == 32) {
    code = 130;
  } else if (f.code == 14 || f.code == 10 || f.code == 8) {
    offset = f.code == 14 ? 40 : f.code == 10 ? 42 : 44;
    code = f.code;
  } else if (f.code == 54) {
    offset = 56, code = 54;
  } else if (f.kind == tk::depth24) {
    offset = 60, code = 160;
  } else if ((f.kind == tk::unorm || f.kind == tk::snorm) && f.bits[0] == 8 && !v.srgb) {
    offset = f.kind == tk::unorm ? 48 : 52;
    code = f.kind == tk::unorm ? 48 : 50;
  } else if ((f.kind == tk::unorm || f.kind == tk::snorm) && f.bits[0] == 16) {
    offset = f.kind == tk::unorm ? 16 : 24;
    code = f.kind == tk::unorm ? 96 : 97;
  } else {
    offset = 32, code = 98;
  }
  const uint64_t at = env.d.border_colors + 128ull * s.border + offset;
  if (!env.d.border_colors) {
    why = "a border colour is read with no border-colour table programmed";
    return false;
  }
  uint8_t b[16] = {};
  const texel_format *bf = texel_format_of(code);
  if (!env.mem.rw(at, b, bf->bytes, false, why)) return false;
  t = texel();
  // The colour is decoded with neither the view's sRGB setting nor its channel swap. The view's
  // swizzle does apply, since fetch runs it on border texels too.
  unpack(*bf, b, false, t);
  return true;
}

float ffrac(float x) { return x - std::floor(x); }

// A texel coordinate after the address mode; -1 for a border texel.
int64_t wrap_coord(int64_t i, int64_t size, uint32_t mode) {
  // For a size of 4: repeat takes -1 to 3; mirrored repeat takes 4 to 3 and -1 to 0; the default
  // mirrors once about zero and then clamps, so -3 gives 2 and 9 gives 3. The size is added before
  // the second remainder because C++ remainders keep the sign of a negative index.
  switch (mode) {
  case 0: return ((i % size) + size) % size;
  case 2: {
    const int64_t t = ((i % (2 * size)) + 2 * size) % (2 * size);
    return t < size ? t : 2 * size - 1 - t;
  }
  case 1: return std::min(std::max<int64_t>(i, 0), size - 1);
  case 3: return i < 0 || i >= size ? -1 : i;
  default: return std::min<int64_t>(i < 0 ? -1 - i : i, size - 1);
  }
}

bool compare_ok(uint32_t op, float ref, float d) {
  // The reference stands on the left of the operator and the texel on the right. If either is NaN,
  // only "not equal" and the catch-all pass.
  switch (op) {
  case 0: return false;
  case 1: return ref < d;
  case 2: return ref == d;
  case 3: return ref <= d;
  case 4: return ref > d;
  case 5: return ref != d;
  case 6: return ref >= d;
  default: return true;
  }
}

struct sample_ctx {
  texture_env &env;
  const view_desc &v;
  const sampler_desc *s; // null for fetches
  tiling_config tiling;
  std::string &why;
};

// One texel of a level, through the address modes (i, j, k already wrapped
// or -1 for the border), swizzled.
bool fetch(sample_ctx &c, const level_desc &lv, int64_t i, int64_t j, int64_t k, uint32_t layer, texel &t) {
  // Any negative index means border, which needs a sampler. Fetches have none, so they must test
  // their coordinates before coming here, as sample_wave does.
  if (i < 0 || j < 0 || k < 0) {
    if (!border_texel(c.env, c.v, *c.s, t, c.why)) return false;
  } else {
    // A 3D view finds its slice from the third coordinate, and the other types from the layer,
    // which for cubes already counts faces. level_of sets the stride to suit, so both go through
    // the same address code.
    const uint32_t slice = c.v.type == 3 ? (uint32_t)k : layer;
    if (c.v.block) {
      if (!read_block_texel(c.env, c.v, lv, (uint32_t)i, (uint32_t)j, slice, c.tiling, t, c.why)) return false;
    } else {
      uint64_t at;
      if (!texel_address(c.env, c.v, lv, (uint32_t)i, (uint32_t)j, slice, c.tiling, at, c.why) ||
          !read_texel(c.env, c.v, at, t, c.why))
        return false;
    }
  }
  apply_swizzle(c.v.swizzle, t);
  return true;
}

// A texel fetch from tile memory (tile mode 2, an input attachment in a
// bin): the framebuffer coordinates less the bin's window offset, rows at
// the descriptor's pitch. A read outside the bin being rendered, or outside
// a bin's rendering, has no texel to read and faults.
bool tile_memory_fetch(texture_env &env, const view_desc &v, int32_t x, int32_t y, int32_t layer, int32_t level,
                       uint32_t sample, texel &t, std::string &why) {
  const shader_dispatch &d = env.d;
  if (!d.in_bin) return why = "a tile-memory texture (tile mode 2) read outside a bin's rendering", false;
  if (v.type != 1 || level != 0) return why = "a tile-memory texture other than a 2D fetch at level 0", false;
  // The subtraction is in 64 bits, so a coordinate left of or above the bin becomes negative and
  // is refused, instead of wrapping round to a large valid-looking one.
  const int64_t bx = int64_t(x) - d.bin_x, by = int64_t(y) - d.bin_y;
  char b[160];
  if (bx < 0 || by < 0 || bx >= d.bin_w || by >= d.bin_h || layer < 0 || uint32_t(layer) >= v.depth) {
    snprintf(b, sizeof b, "a tile-memory texel fetch at (%d, %d) layer %d outside the bin of %ux%u at (%u, %u)", x, y,
             layer, d.bin_w, d.bin_h, d.bin_x, d.bin_y);
    return why = b, false;
  }
  const uint32_t cpp = element_bytes(v);
  if (uint64_t(bx + 1) * cpp > v.pitch) {
    snprintf(b, sizeof b, "a tile-memory texel fetch at column %lld of a bin past its pitch of %u bytes",
             (long long)bx, v.pitch);
    return why = b, false;
  }
  // A sample past the texture's has no texel.
  if (sample >> v.samples_log2) {
    t = texel();
    for (unsigned c = 0; c < 4; c++) t.f[c] = 0, t.i[c] = 0;
    return true;
  }
  // Tile memory is laid out in plain rows: layer, row, element, then the sample, as the samples of
  // a texel lie side by side. This is why it goes round level_of, which refuses tile mode 2.
  const uint64_t at = v.address + uint64_t(layer) * v.layer_stride + uint64_t(by) * v.pitch + uint64_t(bx) * cpp +
                      uint64_t(sample) * v.format->bytes;
  if (!read_texel(env, v, at, t, why)) return false;
  apply_swizzle(v.swizzle, t);
  return true;
}

void cube_face_axes(uint32_t face, float sc[3], float tc[3], float ma[3]);

// A texel of a cube level's face, (i, j) one texel past at most one pair of
// its edges: a texel past one edge is the adjacent face's texel that
// folding the cube over that edge brings there (its centre, carried out to
// the face's plane, projects onto that face); past a corner no single
// texel is there, and the three that meet at it are averaged (integer
// texels, only gathered, take the face's own corner texel).
bool cube_fetch(sample_ctx &c, const level_desc &lv, int64_t i, int64_t j, uint32_t layer, texel &t) {
  const int64_t n = lv.width;
  const bool out_i = i < 0 || i >= n, out_j = j < 0 || j >= n;
  if (!out_i && !out_j) return fetch(c, lv, i, j, 0, layer, t);
  const int64_t ci = std::clamp<int64_t>(i, 0, n - 1), cj = std::clamp<int64_t>(j, 0, n - 1);
  // Each of the two nested calls is past one edge only, so it can't come back to this case. The
  // three texels are the face's own corner and one from each neighbouring face.
  if (out_i && out_j) {
    if (kind_is_int(c.v.format->kind)) return fetch(c, lv, ci, cj, 0, layer, t);
    texel a, b;
    if (!fetch(c, lv, ci, cj, 0, layer, t) || !cube_fetch(c, lv, i, cj, layer, a) ||
        !cube_fetch(c, lv, ci, j, layer, b))
      return false;
    for (unsigned ch = 0; ch < 4; ch++) t.f[ch] = (t.f[ch] + a.f[ch] + b.f[ch]) / 3.0f;
    return true;
  }
  // In double precision: the texel along the edge lands 1/(n + 1) of a
  // texel inside its own, too near for floats on large faces.
  const uint32_t face = layer % 6;
  float sc[3], tc[3], ma[3];
  cube_face_axes(face, sc, tc, ma);
  // Gives the texel's centre in face coordinates, where -1 to 1 spans the face. On face 0 of size
  // 4, texel (4, 1) is at 1.25 and -0.25, direction (1, 0.25, -1.25). That points at face 5, at
  // 0.1 and 0.4 across it, which is texel (0, 1) there.
  const double u = (2.0 * (double)i + 1) / (double)n - 1, w = (2.0 * (double)j + 1) / (double)n - 1;
  double dir[3];
  for (unsigned k = 0; k < 3; k++) dir[k] = ma[k] + u * sc[k] + w * tc[k];
  const double ax = std::fabs(dir[0]), ay = std::fabs(dir[1]), az = std::fabs(dir[2]);
  const uint32_t next = ax >= ay && ax >= az ? (dir[0] >= 0 ? 0 : 1)
                        : ay >= az             ? (dir[1] >= 0 ? 2 : 3)
                                               : (dir[2] >= 0 ? 4 : 5);
  cube_face_axes(next, sc, tc, ma);
  auto dot = [&](const float *a) { return a[0] * dir[0] + a[1] * dir[1] + a[2] * dir[2]; };
  const double m = dot(ma), s = 0.5 * (dot(sc) / m + 1), tt = 0.5 * (dot(tc) / m + 1);
  const int64_t ni = std::clamp<int64_t>((int64_t)std::floor(s * (double)n), 0, n - 1),
                nj = std::clamp<int64_t>((int64_t)std::floor(tt * (double)n), 0, n - 1);
  // Replaces only the face part of the layer, so a texel found over an edge comes from the same
  // cube of an array.
  return fetch(c, lv, ni, nj, 0, layer - face + next, t);
}

struct coords {
  float x = 0, y = 0, z = 0;
  // Kept beside x and y because the level of detail needs the direction: the members of a quad may
  // select different faces, whose coordinates can't be subtracted from one another.
  float dir[3] = {0, 0, 0}; // a cube's direction, before face selection
  uint32_t layer = 0;
  int32_t off[3] = {0, 0, 0};
  float ref = 0;
  bool shadow = false;
};

// The cubic filter of 2D textures: Catmull-Rom weights over the 4x4 texels
// around the coordinate, reduced like the linear filter's.
bool cubic_level(sample_ctx &c, const level_desc &lv, const coords &p, texel &out) {
  if (c.v.type != 1) {
    c.why = "cubic filtering of a texture other than 2D";
    return false;
  }
  const int64_t size[2] = {lv.width, lv.height};
  const float u[2] = {c.s->unnormalized ? p.x : p.x * size[0], c.s->unnormalized ? p.y : p.y * size[1]};
  int64_t at[2][4];
  float wt[2][4];
  for (unsigned d = 0; d < 2; d++) {
    const float x = u[d] - 0.5f, a = ffrac(x), a2 = a * a, a3 = a2 * a;
    const int64_t b = (int64_t)std::floor(x) + p.off[d] - 1;
    // The four weights add up to 1 at any fraction. At a fraction of 0 they are 0, 1, 0, 0, so a
    // texel centre returns that texel; at 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625. The base
    // index is one lower than the linear filter's because the footprint starts one texel earlier.
    wt[d][0] = 0.5f * (-a + 2 * a2 - a3);
    wt[d][1] = 0.5f * (2 - 5 * a2 + 3 * a3);
    wt[d][2] = 0.5f * (a + 4 * a2 - 3 * a3);
    wt[d][3] = 0.5f * (a3 - a2);
    for (unsigned k = 0; k < 4; k++) at[d][k] = wrap_coord(b + k, size[d], c.s->wrap[d]);
  }
  const uint32_t reduce = c.s->reduction;
  float acc[4] = {0, 0, 0, 0};
  bool first = true;
  for (unsigned n = 0; n < 16; n++) {
    const float w = wt[0][n & 3] * wt[1][n >> 2];
    // A minimum or maximum must not see a texel that carries no weight. On a texel centre only one
    // weight per axis is non-zero, so only one texel counts.
    if (reduce && w == 0) continue;
    texel t;
    if (!fetch(c, lv, at[0][n & 3], at[1][n >> 2], 0, p.layer, t)) return false;
    for (unsigned ch = 0; ch < 4; ch++) {
      const float x = p.shadow ? (compare_ok(c.s->compare, p.ref, t.f[0]) ? 1.0f : 0.0f) : t.f[ch];
      acc[ch] = !reduce ? acc[ch] + w * x : first ? x : reduce == 1 ? std::min(acc[ch], x) : std::max(acc[ch], x);
    }
    first = false;
  }
  for (unsigned ch = 0; ch < 4; ch++) out.f[ch] = acc[ch];
  return true;
}

// Filters one level: nearest, linear or cubic (filter 3) over the footprint.
bool filter_level(sample_ctx &c, uint32_t level, uint32_t filter, const coords &p, texel &out) {
  level_desc lv;
  if (!level_of(c.v, level, lv, c.why)) return false;
  bool linear = filter != 0;
  const bool is3d = c.v.type == 3;
  const int64_t size[3] = {lv.width, c.v.type == 0 ? 1 : lv.height, is3d ? lv.depth : 1};
  const float u[3] = {c.s->unnormalized ? p.x : p.x * size[0], c.s->unnormalized ? p.y : p.y * size[1],
                      is3d ? p.z * size[2] : 0.5f};
  const bool integer = kind_is_int(c.v.format->kind);
  // Integer texels are always taken by nearest, since their bits can't be averaged. This also
  // keeps the integer lanes meaningful: only the nearest path below fills them.
  if (integer) linear = false;
  if (linear && filter == 3) return cubic_level(c, lv, p, out);
  int64_t i0[3], i1[3];
  float a[3];
  const unsigned dims = is3d ? 3 : c.v.type == 0 ? 1 : 2;
  const bool seamless_cube = c.v.type == 2 && c.s->seamless && linear;
  for (unsigned d = 0; d < 3; d++) {
    // Texel centres lie at halves, so linear filtering steps back half a texel to find the pair
    // around the point. For a width of 8 and x = 0.5 the scaled position is 4, which becomes 3.5:
    // texels 3 and 4, half each. Nearest takes the floor directly.
    const float x = linear ? u[d] - 0.5f : u[d];
    const int64_t b = (int64_t)std::floor(x) + (d < dims ? p.off[d] : 0);
    a[d] = linear ? ffrac(x) : 0;
    // Cubes clamp to each face, but seamless filtering reaches over its
    // edges (cube_fetch).
    const uint32_t mode = c.v.type == 2 ? 1 : c.s->wrap[d];
    if (d >= dims) {
      i0[d] = i1[d] = 0;
      continue;
    }
    if (seamless_cube) {
      i0[d] = b, i1[d] = b + 1;
      continue;
    }
    i0[d] = wrap_coord(b, size[d], mode);
    i1[d] = wrap_coord(b + 1, size[d], mode);
  }
  auto value = [&](const texel &t, unsigned ch) {
    // The comparison runs on each texel before the weights, so a filtered result is the share that
    // passes: two of four equally weighted texels give 0.5. Averaging depths first and comparing
    // once would give only 0 or 1.
    if (p.shadow) return compare_ok(c.s->compare, p.ref, t.f[0]) ? 1.0f : 0.0f;
    return t.f[ch];
  };
  if (!linear) {
    texel t;
    if (!fetch(c, lv, i0[0], i0[1], i0[2], p.layer, t)) return false;
    out = t;
    if (p.shadow) out.f[0] = value(t, 0);
    return true;
  }
  // Min and max reductions take the texels of non-zero weight.
  const uint32_t reduce = c.s->reduction;
  float acc[4] = {0, 0, 0, 0};
  bool first = true;
  const unsigned corners = dims == 3 ? 8 : dims == 2 ? 4 : 2;
  // The bits of n pick the lower or upper texel along each axis, so 2, 4 or 8 corners are visited
  // depending on the dimensions. `first` marks the start of a minimum or maximum, which can't
  // begin from the zero in the accumulator.
  for (unsigned n = 0; n < corners; n++) {
    const bool bx = n & 1, by = (n >> 1) & 1, bz = (n >> 2) & 1;
    float wgt = (bx ? a[0] : 1 - a[0]);
    if (dims > 1) wgt *= by ? a[1] : 1 - a[1];
    if (dims > 2) wgt *= bz ? a[2] : 1 - a[2];
    if (reduce && wgt == 0) continue;
    texel t;
    if (seamless_cube ? !cube_fetch(c, lv, bx ? i1[0] : i0[0], by ? i1[1] : i0[1], p.layer, t)
                      : !fetch(c, lv, bx ? i1[0] : i0[0], by ? i1[1] : i0[1], bz ? i1[2] : i0[2], p.layer, t))
      return false;
    for (unsigned ch = 0; ch < 4; ch++) {
      const float x = value(t, ch);
      acc[ch] = !reduce ? acc[ch] + wgt * x : first ? x : reduce == 1 ? std::min(acc[ch], x) : std::max(acc[ch], x);
    }
    first = false;
  }
  for (unsigned ch = 0; ch < 4; ch++) out.f[ch] = acc[ch];
  return true;
}

// The four texels of a bilinear footprint, component `comp` of each.
bool gather_level(sample_ctx &c, const coords &p, unsigned comp, texel &out) {
  level_desc lv;
  if (!level_of(c.v, 0, lv, c.why)) return false;
  const int64_t size[2] = {lv.width, lv.height};
  int64_t i0[2], i1[2];
  const float u[2] = {c.s->unnormalized ? p.x : p.x * size[0], c.s->unnormalized ? p.y : p.y * size[1]};
  const bool seamless_cube = c.v.type == 2 && c.s->seamless;
  for (unsigned d = 0; d < 2; d++) {
    const int64_t b = (int64_t)std::floor(u[d] - 0.5f) + p.off[d];
    if (seamless_cube) {
      i0[d] = b, i1[d] = b + 1;
      continue;
    }
    const uint32_t mode = c.v.type == 2 ? 1 : c.s->wrap[d];
    i0[d] = wrap_coord(b, size[d], mode);
    i1[d] = wrap_coord(b + 1, size[d], mode);
  }
  // The order of the results is fixed: lower left, lower right, upper right, upper left when rows
  // grow downward. Changing it would hand the shader its texels in the wrong components.
  const int64_t at[4][2] = {{i0[0], i1[1]}, {i1[0], i1[1]}, {i1[0], i0[1]}, {i0[0], i0[1]}};
  for (unsigned n = 0; n < 4; n++) {
    texel t;
    if (seamless_cube ? !cube_fetch(c, lv, at[n][0], at[n][1], p.layer, t)
                      : !fetch(c, lv, at[n][0], at[n][1], 0, p.layer, t))
      return false;
    out.f[n] = p.shadow ? (compare_ok(c.s->compare, p.ref, t.f[0]) ? 1.0f : 0.0f) : t.f[comp];
    // Both lanes are filled because gathers don't filter, so integer formats work here as well;
    // the conversion to the instruction's type later picks the lane by format.
    out.i[n] = t.i[comp];
  }
  return true;
}

// A cube direction to a face and its (s, t) in [0, 1].
void cube_face(float x, float y, float z, float &s, float &t, uint32_t &face) {
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  float sc, tc, ma;
  // Ties go to x, then y, then z, the same order cube_fetch uses, so both choose the same face on
  // an edge. A zero direction gives face 0 and its centre, which avoids dividing by zero.
  if (ax >= ay && ax >= az) {
    face = x >= 0 ? 0 : 1;
    sc = x >= 0 ? -z : z, tc = -y, ma = ax;
  } else if (ay >= az) {
    face = y >= 0 ? 2 : 3;
    sc = x, tc = y >= 0 ? z : -z, ma = ay;
  } else {
    face = z >= 0 ? 4 : 5;
    sc = z >= 0 ? x : -x, tc = -y, ma = az;
  }
  s = ma ? 0.5f * (sc / ma + 1) : 0.5f;
  t = ma ? 0.5f * (tc / ma + 1) : 0.5f;
}

// The face's sc, tc and major axis as linear forms of the direction, so
// that derivatives of the direction project onto the face.
void cube_face_axes(uint32_t face, float sc[3], float tc[3], float ma[3]) {
  // Rows are the faces in the order cube_face numbers them, each with its s axis, t axis and major
  // axis. They must match the signs in cube_face: face 0 has s from -z and t from -y. The product
  // with the major axis is positive for a direction on that face.
  static const float tab[6][3][3] = {
      {{0, 0, -1}, {0, -1, 0}, {1, 0, 0}},  {{0, 0, 1}, {0, -1, 0}, {-1, 0, 0}}, {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{1, 0, 0}, {0, 0, -1}, {0, -1, 0}}, {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
  };
  for (unsigned k = 0; k < 3; k++) sc[k] = tab[face][0][k], tc[k] = tab[face][1][k], ma[k] = tab[face][2][k];
}

// The derivatives of a cube's face coordinates (s, t in [0, 1]) from those
// of its direction, on the face the direction itself selects:
// d(s) = (d(sc) |ma| - sc d|ma|) / (2 ma^2).
void cube_derivatives(const float dir[3], const float ddir[3], float out[2]) {
  float s, t, sc[3], tc[3], ma[3];
  uint32_t face;
  cube_face(dir[0], dir[1], dir[2], s, t, face);
  cube_face_axes(face, sc, tc, ma);
  auto dot = [](const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  const float m = dot(ma, dir), dm = dot(ma, ddir);
  // A face spans -1 to 1 while s spans 0 to 1, hence the factor of 2. For direction (1, 0, 0)
  // changing by (0, 0, -0.1) on face 0, s changes by 0.1 / 2 = 0.05.
  out[0] = m ? (dot(sc, ddir) * m - dot(sc, dir) * dm) / (2 * m * m) : 0;
  out[1] = m ? (dot(tc, ddir) * m - dot(tc, dir) * dm) / (2 * m * m) : 0;
}

float src_float(const sample_lane &l, const uint32_t *v, unsigned k) {
  return l.src_half ? f16_to_f32((uint16_t)v[k]) : as_f(v[k]);
}
int32_t src_int(const sample_lane &l, const uint32_t *v, unsigned k) {
  return l.src_half ? (int32_t)(int16_t)v[k] : (int32_t)v[k];
}

uint32_t out_value(const view_desc &v, const texel &t, unsigned c, uint8_t type) { return to_type(v, t, c, type); }

// Where the source vectors of an instruction put their parts.
struct layout {
  // Each member is an index into one of two source vectors: ref, layer, proj, ddx and ddy into the
  // first, and off, bias, lod and clamp into the second. A part that is absent keeps index 0,
  // which is also a valid place, so it may be read only when the instruction has that part.
  unsigned n, ref = 0, layer = 0, proj = 0, ddx = 0, ddy = 0, off = 0, bias = 0, lod = 0, clamp = 0;
};
layout layout_of(const sample_instr &s) {
  layout o;
  o.n = s.is3d ? 3 : 2;
  unsigned i = o.n;
  if (s.shadow) o.ref = i++;
  if (s.array) o.layer = i++;
  if (s.proj) o.proj = i++;
  if (s.op == sample_op::samgq) {
    // Explicit derivatives start at component 4 at the earliest, whatever comes before them. A 2D
    // array sample has its layer at 2, its x derivatives at 4 and 5 and its y derivatives at 6 and
    // 7.
    i = std::max(i, 4u);
    o.ddx = i;
    o.ddy = i + o.n;
  }
  unsigned j = 0;
  // The parts are packed without gaps in this order. A 2D sample with an offset, a bias and a
  // clamp has them at 0, 2 and 3.
  if (s.offset) o.off = j, j += o.n;
  if (s.op == sample_op::samb) o.bias = j++;
  if (s.op == sample_op::saml || s.op == sample_op::isaml) o.lod = j++;
  if (s.clamp) o.clamp = j++;
  return o;
}

} // namespace

// Works out how many components the caller must supply in each source. The sums must agree with
// the places layout_of hands out, or sample_wave would read components nobody filled in.
void sample_sources(sample_instr &s) {
  const layout o = layout_of(s);
  switch (s.op) {
  case sample_op::getinfo:
  case sample_op::getbuf: s.src0_comps = 0; break;
  case sample_op::getsize: s.src0_comps = 1; break;
  case sample_op::samgq: s.src0_comps = o.ddy + o.n; break;
  // isamm: the sample index after the coordinates.
  case sample_op::isamm: s.src0_comps = o.n + s.array + 1; break;
  default: s.src0_comps = o.n + s.shadow + s.array + s.proj; break;
  }
  s.src1_comps = (s.offset ? o.n : 0) + (s.op == sample_op::samb) + (s.op == sample_op::saml || s.op == sample_op::isaml) +
                 s.clamp;
}

sample_instr sample_of(const uop &u) {
  sample_instr s;
  s.op = (sample_op)u.sample_kind;
  s.type = u.src_type;
  // An empty write mask is taken as the first component only. The sources are counted last, as the
  // count depends on the flags set just before.
  s.wrmask = u.wrmask ? u.wrmask : 1;
  s.gather_comp = u.gather_comp;
  s.is3d = u.sample_flags & sf_3d;
  s.array = u.sample_flags & sf_array;
  s.shadow = u.sample_flags & sf_shadow;
  s.offset = u.sample_flags & sf_offset;
  s.proj = u.sample_flags & sf_proj;
  s.clamp = u.sample_flags & sf_clamp;
  sample_sources(s);
  return s;
}

bool sample_wave(texture_env &env, const sample_instr &si, std::vector<sample_lane> &lanes, std::string &why) {
  const layout o = layout_of(si);
  const uint32_t gen = env.d.generation;
  // coordinates and the implicit level of detail, which a quad's
  // neighbours give
  std::vector<coords> at(lanes.size());
  std::vector<view_desc> views(lanes.size());
  std::vector<sampler_desc> samplers(lanes.size());
  std::vector<float> lod(lanes.size(), 0.0f);
  const bool fetch_op =
      si.op == sample_op::isam || si.op == sample_op::isaml || si.op == sample_op::isamm;
  const bool filters = !fetch_op && si.op != sample_op::getsize && si.op != sample_op::getinfo && si.op != sample_op::getbuf;
  for (size_t l = 0; l < lanes.size(); l++) {
    sample_lane &ln = lanes[l];
    if (!ln.active) continue;
    // Sample fetches and the size and sample-count queries read multisampled
    // textures; filtering has no sample to take.
    const bool ms_ok = si.op == sample_op::isamm || si.op == sample_op::getsize || si.op == sample_op::getinfo;
    if (!parse_view(ln.tex_words, gen, views[l], why, ms_ok)) return false;
    const view_desc &v = views[l];
    if (v.null) continue;
    if (v.type == 4 && si.op != sample_op::getbuf) {
      why = "a buffer descriptor sampled as an image";
      return false;
    }
    if (filters && !parse_sampler(ln.samp_words, gen, samplers[l], why)) return false;
    coords &p = at[l];
    if (fetch_op || !filters) continue;
    float x = src_float(ln, ln.src0, 0), y = src_float(ln, ln.src0, 1), z = si.is3d ? src_float(ln, ln.src0, 2) : 0;
    if (si.proj) {
      // A projected sample divides the coordinates, and the depth reference with them, before
      // anything else uses them. The array layer is read later and isn't divided.
      const float q = src_float(ln, ln.src0, o.proj);
      x /= q, y /= q, z /= q;
      if (si.shadow) p.ref = src_float(ln, ln.src0, o.ref) / q;
    } else if (si.shadow) {
      p.ref = src_float(ln, ln.src0, o.ref);
    }
    p.shadow = si.shadow;
    // Texels of these formats lie between 0 and 1, so a reference outside that range is brought to
    // its edge; a reference of 1.2 then still equals a stored 1.0. Float depth keeps the reference
    // unchanged.
    if (p.shadow && (v.format->kind == tk::unorm || v.format->kind == tk::depth24))
      p.ref = std::min(std::max(p.ref, 0.0f), 1.0f);
    if (v.type == 2) {
      uint32_t face;
      float s, t;
      p.dir[0] = x, p.dir[1] = y, p.dir[2] = z;
      cube_face(x, y, z, s, t, face);
      x = s, y = t;
      p.layer = face;
    }
    p.x = x, p.y = y, p.z = z;
    if (si.array) {
      // the unit truncates the layer (rounding to nearest is the shader's)
      const float a = std::floor(src_float(ln, ln.src0, o.layer));
      const uint32_t layers = v.type == 2 ? v.depth : v.depth;
      // The layer is clamped to the view, so out-of-range layers read the first or last one. A
      // cube array counts faces: layer value 2.7 with face 4 becomes 6 * 2 + 4 = 16.
      const uint32_t li = (uint32_t)std::min<float>(std::max(a, 0.0f), (float)(layers - 1));
      p.layer += v.type == 2 ? 6 * li : li;
    }
    if (si.offset)
      for (unsigned d = 0; d < o.n && d < 3; d++) p.off[d] = src_int(ln, ln.src1, o.off + d) ;
  }
  if (!filters) {
    for (size_t l = 0; l < lanes.size(); l++) {
      sample_lane &ln = lanes[l];
      if (!ln.active) continue;
      const view_desc &v = views[l];
      texel t;
      // Clearing the texel here is what makes a fetch outside the level, layer, sample or view
      // return zeros: the tests below simply leave it alone.
      for (unsigned c = 0; c < 4; c++) t.f[c] = 0, t.i[c] = 0;
      if (!v.null && si.op != sample_op::getsize && si.op != sample_op::getinfo && si.op != sample_op::getbuf) {
        // texel fetches: integer coordinates at an integer level
        const int32_t level = si.op == sample_op::isaml ? src_int(ln, ln.src1, o.lod) : 0;
        int32_t x = src_int(ln, ln.src0, 0), y = src_int(ln, ln.src0, 1), z = si.is3d ? src_int(ln, ln.src0, 2) : 0;
        if (si.offset) {
          x += src_int(ln, ln.src1, o.off);
          y += src_int(ln, ln.src1, o.off + 1);
          if (si.is3d) z += src_int(ln, ln.src1, o.off + 2);
        }
        int32_t layer = si.array ? src_int(ln, ln.src0, o.n + si.shadow) : 0;
        const uint32_t sample = si.op == sample_op::isamm ? uint32_t(src_int(ln, ln.src0, o.n + si.array)) : 0;
        if (v.type == 2 || v.type == 0) {
          // cube faces and 1D arrays: the layer follows the coordinates
          if (v.type == 0) layer = si.array ? layer : 0, y = 0;
        }
        if (!type_fits(v, si.type, why)) return false;
        if (v.tile_mode == 2) {
          if (!tile_memory_fetch(env, v, x, y, layer, level, sample, t, why)) return false;
          for (unsigned c = 0; c < 4; c++) ln.out[c] = out_value(v, t, c, si.type);
          continue;
        }
        level_desc lv;
        const uint32_t layers = v.type == 2 ? v.depth * 6 : v.depth;
        if (level >= 0 && (uint32_t)level < v.levels) {
          if (!level_of(v, (uint32_t)level, lv, why)) return false;
          const uint32_t d = v.type == 3 ? lv.depth : 1;
          // These tests must stay ahead of the fetch, which has no sampler here and would treat a
          // negative index as a border texel. Checking for negative values first also makes the
          // casts to unsigned valid.
          if (x >= 0 && y >= 0 && z >= 0 && layer >= 0 && (uint32_t)x < lv.width && (uint32_t)y < lv.height &&
              (uint32_t)z < d && (uint32_t)layer < (v.type == 3 ? 1 : layers) && !(sample >> v.samples_log2)) {
            sample_ctx c{env, v, nullptr, tiling_of(env.d), why};
            if (v.samples_log2) {
              // Sample k of an element lies k texels in.
              uint64_t at;
              if (!texel_address(env, v, lv, x, y, layer, c.tiling, at, why) ||
                  !read_texel(env, v, at + sample * v.format->bytes, t, why))
                return false;
              apply_swizzle(v.swizzle, t);
            } else if (!fetch(c, lv, x, y, z, (uint32_t)layer, t)) {
              return false;
            }
          }
        }
        for (unsigned c = 0; c < 4; c++) ln.out[c] = out_value(v, t, c, si.type);
        continue;
      }
      uint32_t r[4] = {0, 0, 0, 0};
      if (!v.null && si.op == sample_op::getsize) {
        const uint32_t level = (uint32_t)src_int(ln, ln.src0, 0);
        // The sizes shrink with the level asked for, except the layer count, which is the same at
        // each level. For 3D views the third value is the depth of that level.
        r[0] = level_extent(v.width, level);
        r[1] = v.type == 0 ? 1 : level_extent(v.height, level);
        r[2] = v.type == 3 ? level_extent(v.depth, level) : v.depth;
        r[3] = v.depth;
      } else if (!v.null && si.op == sample_op::getinfo) {
        r[2] = v.levels;
        r[3] = 1u << v.samples_log2;
      } else if (!v.null) {
        r[0] = (uint32_t)v.elements;
      }
      for (unsigned c = 0; c < 4; c++) ln.out[c] = texture_type_is_half(si.type) ? r[c] & 0xffff : r[c];
    }
    return true;
  }
  // the level of detail, and before its clamps (for getlod)
  std::vector<float> unclamped(lanes.size(), 0.0f);
  for (size_t l = 0; l < lanes.size(); l++) {
    sample_lane &ln = lanes[l];
    if (!ln.active || views[l].null) continue;
    const view_desc &v = views[l];
    const sampler_desc &s = samplers[l];
    float lambda = 0;
    const float w = (float)v.width, h = (float)v.height, dd = (float)v.depth;
    // Gives the level at which one step across the quad covers about one texel: derivatives are
    // turned into base-level texels, and the log of the longer one is the level. A step of 1/64 on
    // a texture 256 wide is 4 texels, so level 2. No change at all gives minus infinity, which the
    // clamps raise to the lowest level.
    auto rho = [&](const float *dx, const float *dy) {
      const float ex = std::sqrt(dx[0] * w * dx[0] * w + dx[1] * h * dx[1] * h + (si.is3d && v.type == 3 ? dx[2] * dd * dx[2] * dd : 0));
      const float ey = std::sqrt(dy[0] * w * dy[0] * w + dy[1] * h * dy[1] * h + (si.is3d && v.type == 3 ? dy[2] * dd * dy[2] * dd : 0));
      return std::log2(std::max(ex, ey));
    };
    // A cube's derivatives are of its direction: projected onto the face
    // this fiber's direction selects.
    auto cube_rho = [&](const float *dx, const float *dy) {
      float fx[3] = {0, 0, 0}, fy[3] = {0, 0, 0};
      cube_derivatives(at[l].dir, dx, fx);
      cube_derivatives(at[l].dir, dy, fy);
      return rho(fx, fy);
    };
    if (si.op == sample_op::saml) {
      lambda = src_float(ln, ln.src1, o.lod);
    } else if (si.op == sample_op::samgq) {
      float dx[3] = {}, dy[3] = {};
      for (unsigned d = 0; d < o.n; d++) dx[d] = src_float(ln, ln.src0, o.ddx + d), dy[d] = src_float(ln, ln.src0, o.ddy + d);
      lambda = v.type == 2 ? cube_rho(dx, dy) : rho(dx, dy);
    } else if (si.op == sample_op::gather) {
      lambda = 0;
    } else {
      // implicit: the differences across the fiber's quad
      const size_t q = l & ~(size_t)3;
      for (size_t k = q; k < q + 4; k++)
        if (k >= lanes.size() || !lanes[k].active) {
          why = "an implicit level of detail in a quad with fibers that do not run";
          return false;
        }
      if (v.type == 2) {
        float dx[3], dy[3];
        for (unsigned d = 0; d < 3; d++) dx[d] = at[q + 1].dir[d] - at[q].dir[d], dy[d] = at[q + 2].dir[d] - at[q].dir[d];
        lambda = cube_rho(dx, dy);
      } else {
        const float dx[3] = {at[q + 1].x - at[q].x, at[q + 1].y - at[q].y, at[q + 1].z - at[q].z};
        const float dy[3] = {at[q + 2].x - at[q].x, at[q + 2].y - at[q].y, at[q + 2].z - at[q].z};
        // rho multiplies by the texture's size, which is right for coordinates from 0 to 1.
        // Unnormalized ones are texels already, so they are divided by the size first to cancel
        // that.
        const float sx = s.unnormalized ? 1 / w : 1, sy = s.unnormalized ? 1 / h : 1;
        const float ddx[3] = {dx[0] * sx, dx[1] * sy, dx[2]}, ddy[3] = {dy[0] * sx, dy[1] * sy, dy[2]};
        lambda = rho(ddx, ddy);
      }
      if (si.op == sample_op::samb) lambda += src_float(ln, ln.src1, o.bias);
    }
    if (si.op != sample_op::gather) {
      lambda += s.bias;
      // Kept after the biases but before the limits, because getlod returns this value as well as
      // the limited one.
      unclamped[l] = lambda;
      float lo = s.min_lod, hi = s.max_lod;
      lo = std::max(lo, (float)v.min_lod / 256.0f);
      if (si.clamp) lo = std::max(lo, src_float(ln, ln.src1, o.clamp));
      // If the lower limit is above the upper one, the lower wins: limits of 3 and 2 give 3. The
      // lower limit is the largest of the sampler's, the view's and the instruction's own.
      lambda = std::min(std::max(lambda, lo), std::max(lo, hi));
    }
    lod[l] = std::isnan(lambda) ? 0 : lambda;
  }
  if (si.op == sample_op::getlod) {
    // The level that would be read, from the base, and the level of detail
    // before its clamps: signed 8.8 fixed point.
    for (size_t l = 0; l < lanes.size(); l++) {
      sample_lane &ln = lanes[l];
      if (!ln.active) continue;
      const view_desc &v = views[l];
      for (unsigned c = 0; c < 4; c++) ln.out[c] = 0;
      if (v.null) continue;
      const float top = (float)(v.levels - 1);
      const float r[2] = {std::min(std::max(lod[l], 0.0f), top), unclamped[l]};
      for (unsigned c = 0; c < 2; c++) {
        // Values are scaled by 256 and held to 16 signed bits before the conversion, so an
        // infinite level becomes the end of the range instead of an undefined cast. A level of 2.5
        // comes out as 640.
        const float f = std::isnan(r[c]) ? 0 : std::min(std::max(r[c] * 256.0f, -32768.0f), 32767.0f);
        const uint32_t fixed = (uint32_t)(int32_t)std::nearbyint(f);
        ln.out[c] = texture_type_is_half(si.type) ? fixed & 0xffff : fixed;
      }
    }
    return true;
  }
  for (size_t l = 0; l < lanes.size(); l++) {
    sample_lane &ln = lanes[l];
    if (!ln.active) continue;
    const view_desc &v = views[l];
    texel out;
    for (unsigned c = 0; c < 4; c++) out.f[c] = 0, out.i[c] = 0;
    if (!v.null) {
      const sampler_desc &s = samplers[l];
      sample_ctx c{env, v, &s, tiling_of(env.d), why};
      // Depth comparison skips the type check since its result is a pass share, a float of its own
      // and not a texel value. The check comes before filtering so that a mismatch faults without
      // reading memory.
      if (!si.shadow && !type_fits(v, si.type, why, true)) return false;
      if (si.op == sample_op::gather) {
        if (!gather_level(c, at[l], si.gather_comp, out)) return false;
      } else {
        const float lam = lod[l];
        const bool minify = lam > 0;
        const uint32_t filter = minify ? s.min : s.mag;
        const float top = (float)(v.levels - 1);
        if (s.unnormalized && lam != 0) {
          why = "unnormalized coordinates with a level of detail above the base";
          return false;
        }
        if (!minify || v.levels == 1) {
          if (!filter_level(c, 0, filter, at[l], out)) return false;
        } else if (!s.mip_linear) {
          // Rounds to the nearest level with halves going down: 1.5 gives ceil(2.0) - 1 = 1, while
          // 1.51 gives 2. The result is then held to the view's last level.
          const uint32_t level = (uint32_t)std::min(std::max(std::ceil(lam + 0.5f) - 1, 0.0f), top);
          if (!filter_level(c, level, filter, at[l], out)) return false;
        } else {
          const float d = std::min(lam, top);
          // A level of 1.25 mixes three quarters of level 1 with a quarter of level 2. At the last
          // level both indices are the same and the fraction is 0, so no level past the end is
          // read.
          const uint32_t l0 = (uint32_t)std::floor(d), l1 = std::min(l0 + 1, (uint32_t)top);
          const float f = d - (float)l0;
          texel a, b;
          if (!filter_level(c, l0, filter, at[l], a) || !filter_level(c, l1, filter, at[l], b)) return false;
          for (unsigned ch = 0; ch < 4; ch++) {
            // between levels too, a reduction takes those of non-zero weight
            out.f[ch] = !s.reduction || f == 0 ? a.f[ch] * (1 - f) + b.f[ch] * f
                        : s.reduction == 1      ? std::min(a.f[ch], b.f[ch])
                                                : std::max(a.f[ch], b.f[ch]);
            // Integers aren't mixed between levels: the nearer-to-base level's value is taken
            // whole, just as filter_level takes integer texels by nearest.
            out.i[ch] = a.i[ch];
          }
        }
      }
    }
    if (v.null) {
      for (unsigned c = 0; c < 4; c++) ln.out[c] = 0;
      continue;
    }
    for (unsigned c = 0; c < 4; c++) {
      // A comparison result is written as a float of the instruction's width, bypassing the view's
      // format, which describes the stored depth and not the outcome.
      if (si.shadow)
        ln.out[c] = si.type == 0 ? f32_to_f16(out.f[c]) : f_bits(out.f[c]);
      else
        ln.out[c] = out_value(v, out, c, si.type);
    }
  }
  return true;
}

} // namespace ksim
