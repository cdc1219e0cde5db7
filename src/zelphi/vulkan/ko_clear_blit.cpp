// The 2D blit engine path and the buffer copies, updates and fills that run
// on it.
#include "zelphi/vulkan/ko_clear_blit.h"

#include <cmath>
#include <cstring>

#include "util/format/u_format_clear.h"
#include "util/format/u_format_routines.h"
#include "util/half_float.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_barrier.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_subsampled.h"
#include "zelphi/vulkan/ko_tracepoints.h"
#include "zelphi/vulkan/ko6_shader.h"
#include "zelphi/vulkan/ko_cs_lists.h"
#include <bit>

// Builds the command streams for blits, clears and buffer transfers on two interchangeable paths:
// the r2d functions drive the 2D engine, and the r3d functions draw rectangles with internal
// shaders. Both are used in the same order: setup, then destination, source or clear value and
// coordinates, then run, then teardown. Setup flushes caches and calls the stomper streams only
// outside a render pass. Constants and descriptors are uploaded through the command buffer's
// substream, and a failed upload is recorded as its error instead of being returned. Buffer
// copies, updates and fills end in one-row 2D blits, with a cache flush before and a declared
// write after any store that does not cover whole 64-byte lines.
uint32_t ko_transfer_traces(const ko_cmd_buffer *cmd, uint64_t group) {
  const uint32_t enabled = cmd->device->trace_context.enabled_traces;
  return ko_tracepoint_on(enabled, group) ? enabled : 0;
}

namespace {

uint32_t clear_blit_traces(ko_cmd_buffer *cmd) { return ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT); }

constexpr uint32_t FMT6_A8_UNORM = 0x02;
constexpr uint32_t FMT6_8_8_8_8_UNORM = 0x30;
constexpr uint32_t FMT6_10_10_10_2_UNORM = 0x37;
constexpr uint32_t FMT6_16_16_16_16_FLOAT = 0x62;
constexpr uint32_t FMT6_Z24_UNORM_S8_UINT_AS_R8G8B8A8 = 0x91;

constexpr uint32_t CLEAR_BLIT_CP_WAIT_FOR_IDLE = 0x26;
constexpr uint32_t CP_BLIT = 0x2c;
constexpr uint32_t BLIT_OP_SCALE = 3;
constexpr uint32_t REG_BLIT_SWITCH = 0x8e04;

// A 2D row starts at the 64-byte line below its address and carries at most
// this many pixels counted from that line.
constexpr uint32_t ROW_PIXELS = 0x4000;

// The rectangle registers move as a block between chips: the control word sits at the base, the
// source corners at base + 1 to 4 and the destination corners at base + 5 and 6.
template <chip CHIP> constexpr uint32_t reg_rect_base() { return CHIP == A8XX ? 0x8500 : 0x8400; }
template <chip CHIP> constexpr uint32_t reg_src_surface() { return CHIP == A6XX ? 0xb4c0 : 0xb2c0; }
template <chip CHIP> constexpr uint32_t reg_src_flags() { return CHIP == A6XX ? 0xb4ca : 0xb2ca; }
template <chip CHIP> constexpr uint32_t reg_dst_format() { return CHIP == A6XX ? 0xacc0 : 0xa9bf; }
constexpr uint32_t REG_BLIT_CNTL = 0x8c00;
constexpr uint32_t REG_ONE_ASPECT_MASK = 0x8c01;
constexpr uint32_t REG_DST_SURFACE = 0x8c17;
constexpr uint32_t REG_DST_FLAGS = 0x8c20;
constexpr uint32_t REG_SOLID_COLOR = 0x8c2c;
constexpr uint32_t REG_2D_CNTL2 = 0xb2d2;

void reg1(ko_cs *cs, uint32_t reg, uint32_t value) {
  ko_cs_emit_pkt4(cs, reg, 1);
  ko_cs_emit_dword(cs, value);
}

bool is_z24(pipe_format f) { return f == PIPE_FORMAT_Z24_UNORM_S8_UINT || f == PIPE_FORMAT_Z24X8_UNORM; }
// Z24X8 is left out because it has no stencil that could be addressed as alpha.
bool is_z24s8_side(pipe_format f) {
  return f == PIPE_FORMAT_Z24_UNORM_S8_UINT || f == PIPE_FORMAT_Z24_UNORM_S8_UINT_AS_R8G8B8A8;
}
// Stencil of a packed depth/stencil surface goes through the alpha byte.
bool stencil_as_alpha(pipe_format f, pipe_format other) { return f == PIPE_FORMAT_S8_UINT && is_z24s8_side(other); }
bool is_srgb(pipe_format f) { return util_format_description(f)->colorspace == UTIL_FORMAT_COLORSPACE_SRGB; }

uint32_t float_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
float bits_float(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// Depth in [0, 1] quantized to `max` levels, rounded half up.
uint32_t quantize_depth(float depth, double max) {
  // NaN becomes 0 and the rest is clamped to the range 0 to 1.
  const float x = std::isnan(depth) ? 0.0f : std::fmin(std::fmax(depth, 0.0f), 1.0f);
  if (x >= 1.0f) return uint32_t(max);
  // The tiny extra term lifts products that fall just short of a tie. For 0.5 and max 65535 the
  // sum is 32767.5 + 0.5 + 1/65536, which floors to 32768.
  return uint32_t(std::fmin(std::floor(double(x) * max + 0.5 + 1.0 / (max + 1.0)), max));
}

float srgb_encode(float x) {
  // The negated test catches NaN together with zero and negatives: NaN encodes to 1.0, the others
  // to 0.0.
  if (!(x > 0.0f)) return std::isnan(x) ? 1.0f : 0.0f;
  // Linear part of the curve near black: 0.001 becomes 0.01292. Above it the power curve applies,
  // and from 1.0 on the result is pinned to 1.0.
  if (x < 0.0031308f) return x * 12.92f;
  if (x >= 1.0f) return 1.0f;
  return std::fmaf(1.055f, std::pow(x, 0.41666f), -0.055f);
}

// A signed normalized value as the integer of n bits the engine keeps.
int32_t snorm_quantize(float x, int32_t max) {
  // NaN is treated as -1.0, unlike in unorm_quantize, where it becomes 0.
  const float c = std::isnan(x) ? -1.0f : std::fmin(std::fmax(x, -1.0f), 1.0f);
  const double s = std::nextafter(float(max), INFINITY);
  // Rounds half away from zero, and the range is symmetric. With max 127, 0.5 gives 64 and -1.0
  // gives -127, so -128 never appears.
  if (c >= 0) return int32_t(std::fmin(std::floor(double(c) * s + 0.5), max));
  return int32_t(std::fmax(std::ceil(double(c) * s - 0.5), -max));
}

uint32_t unorm_quantize(float x, uint32_t n) {
  const float c = std::isnan(x) ? 0.0f : std::fmin(std::fmax(x, 0.0f), 1.0f);
  // The 64-bit shift keeps this right for n = 32, where a 32-bit shift would be undefined.
  if (c >= 1.0f) return uint32_t((1ull << n) - 1);
  // Channels narrower than 8 bits are quantized at 8 bits and then truncated. For n = 5, 0.5 first
  // becomes 128 and then 128 >> 3 = 16.
  const uint32_t bits = n < 8 ? 8 : n;
  const uint64_t m = (1ull << bits) - 1;
  const float v = std::floor(std::nextafter(c * float(m), INFINITY) + 0.5f);
  // For wide channels float(m) rounds up, to 2^32 when n is 32, so v can reach a value one past
  // the field. The comparison returns m in that case.
  uint64_t q = v >= float(m) ? m : uint64_t(v);
  if (n < 8) q >>= 8 - n;
  return uint32_t(q);
}

// Format, swap and sRGB bits of a linear buffer surface; `other` is the
// format of the other side.
uint32_t buffer_surface_info(ko_native_format native, pipe_format format, pipe_format other) {
  // Packed 24-bit depth is moved as four plain bytes. For the stencil alias, format itself is
  // replaced too, so the sRGB test at the end looks at the alias.
  uint32_t fmt = native.fmt;
  if (is_z24(format)) {
    fmt = FMT6_8_8_8_8_UNORM;
  } else if (stencil_as_alpha(format, other)) {
    fmt = FMT6_A8_UNORM;
    format = PIPE_FORMAT_A8_UNORM;
  }
  return fmt | uint32_t(native.swap) << 10 | uint32_t(is_srgb(format)) << 13;
}

// The register stomper's render-pass streams, called before blit set-up.
void emit_rp_stomp(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_cs *stomp = cmd->device->rp_stomp_cs;
  // No stomper streams means nothing to call. Otherwise each entry becomes one indirect call, with
  // its size converted from bytes to dwords.
  if (!stomp) return;
  for (uint32_t i = 0; i < stomp->entry_count; i++) {
    const ko_cs_entry &e = stomp->entries[i];
    ko_cs_emit_pkt7(cs, KO_CP_INDIRECT_BUFFER, 3);
    ko_cs_emit_u64(cs, e.bo->iova + e.offset);
    ko_cs_emit_dword(cs, e.size / 4);
  }
}

} // namespace

// Picks the intermediate class in which the 2D engine carries a pixel. r2d_clear_words prepares
// solid colours by the same numbers: 0 takes 8-bit normalized values, 3 half floats, 4 full
// floats, and 5 to 7 raw integers. Changing a class here changes what that function must write.
uint32_t format_to_ifmt(pipe_format format) {
  switch (format) {
  case PIPE_FORMAT_Z24_UNORM_S8_UINT:
  case PIPE_FORMAT_Z24X8_UNORM:
  case PIPE_FORMAT_A8_UNORM: return 0;
  case PIPE_FORMAT_S8_UINT: return 5;
  case PIPE_FORMAT_Z16_UNORM:
  case PIPE_FORMAT_Z32_FLOAT: return 4;
  case PIPE_FORMAT_R9G9B9E5_FLOAT: return 3;
  default: break;
  }
  const auto *d = util_format_description(format);
  // A first component that names no channel falls back to the lowest one.
  const uint32_t swz = d->swizzle[0] <= PIPE_SWIZZLE_W ? d->swizzle[0] : 0;
  // The size of the first component stands for the whole format, so R5G6B5 is judged by its 5-bit
  // channel and lands in class 0.
  const uint32_t n = d->channel[swz].size;
  const bool integer = util_format_is_pure_integer(format);
  if (n <= 9) return integer ? 5 : 0;
  if (n == 10 || n == 11) return integer ? 6 : 3;
  // Normalized 16-bit channels use full floats, since a half float has too little precision to
  // hold every 16-bit level.
  if (n == 16) return util_format_is_float(format) ? 3 : integer ? 6 : 4;
  return integer ? 7 : 4;
}

// Programs the format side of a 2D blit or clear; addresses and rectangles come from the later
// calls. src_format matters in just two places: it decides whether stencil goes through alpha, and
// it sets the half-float bit.
template <chip CHIP>
void r2d_setup_common(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format,
                      uint32_t aspect_mask, uint32_t blit_param, bool clear, bool ubwc, bool scissor) {
  if (!cmd->state.pass) emit_rp_stomp(cmd, cs);

  uint32_t fmt;
  pipe_format d = dst_format;
  if (is_z24(dst_format)) {
    // Compressed depth/stencil surfaces need the dedicated format; uncompressed ones can be
    // written as ordinary RGBA bytes.
    fmt = ubwc ? FMT6_Z24_UNORM_S8_UINT_AS_R8G8B8A8 : FMT6_8_8_8_8_UNORM;
  } else if (stencil_as_alpha(dst_format, src_format)) {
    fmt = FMT6_A8_UNORM;
    // From here on, d describes what the engine really writes, so the class, sRGB and integer
    // tests below follow the alias and not the stencil format.
    d = PIPE_FORMAT_A8_UNORM;
  } else {
    fmt = ko6_format_color(dst_format, 0, false).fmt;
  }
  const bool srgb = is_srgb(d);

  uint32_t mask = 0;
  // Restricts a Z24S8 write to one aspect, so the other keeps its contents. Depth alone gives
  // 0x08000041 and stencil alone 0x84001. Both together, or any other format, give 0, which is
  // still written to replace the value of the previous blit.
  if (dst_format == PIPE_FORMAT_Z24_UNORM_S8_UINT) {
    const bool depth = aspect_mask == VK_IMAGE_ASPECT_DEPTH_BIT, stencil = aspect_mask == VK_IMAGE_ASPECT_STENCIL_BIT;
    mask = uint32_t(depth || stencil) | uint32_t(depth) << 6 | uint32_t(depth) << 27 | uint32_t(stencil) << 14 |
           uint32_t(stencil) << 19;
  }
  reg1(cs, REG_ONE_ASPECT_MASK, mask);

  // sRGB targets get class 1 in place of the one from format_to_ifmt. r2d_clear_words calls
  // format_to_ifmt itself, so it still sees class 0 for 8-bit sRGB and encodes the colour on the
  // CPU.
  const uint32_t cntl = (blit_param & 0x7) | uint32_t(clear) << 7 | fmt << 8 | uint32_t(scissor) << 16 |
                        uint32_t(fmt == FMT6_Z24_UNORM_S8_UINT_AS_R8G8B8A8 && !clear) << 19 | 0xfu << 20 |
                        (srgb ? 1u : format_to_ifmt(d)) << 24;
  reg1(cs, REG_BLIT_CNTL, cntl);
  reg1(cs, reg_rect_base<CHIP>(), cntl);
  if (CHIP >= A7XX) reg1(cs, REG_2D_CNTL2, 0x20000000);

  const bool sint = util_format_is_pure_sint(d), uint = util_format_is_pure_uint(d);
  const bool half = src_format == PIPE_FORMAT_R11G11B10_FLOAT || util_format_is_float16(src_format);
  // Ten-bit normalized targets are announced as half floats here, in line with the class 3 that
  // format_to_ifmt gives them.
  const uint32_t dst_fmt = fmt == FMT6_10_10_10_2_UNORM ? FMT6_16_16_16_16_FLOAT : fmt;
  reg1(cs, reg_dst_format<CHIP>(),
       uint32_t(half) | uint32_t(sint && !uint) << 1 | uint32_t(uint) << 2 | dst_fmt << 3 | uint32_t(srgb) << 11 |
           0xfu << 12);
}

// Adds the switch of the colour cache to direct memory use, which is needed only outside a pass.
// The two sample counts are accepted but not used, which keeps the parameter list equal to that of
// r3d_setup.
template <chip CHIP>
void r2d_setup(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format, uint32_t aspect_mask,
               uint32_t blit_param, bool clear, bool ubwc, VkSampleCountFlagBits, VkSampleCountFlagBits) {
  if (!cmd->state.pass) ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_SYSMEM);
  r2d_setup_common<CHIP>(cmd, cs, src_format, dst_format, aspect_mask, blit_param, clear, ubwc, false);
}

// Destination corners are inclusive, so the extent must be at least 1 in each direction.
template <chip CHIP> void r2d_coords(ko_cmd_buffer *, ko_cs *cs, VkOffset2D dst, VkOffset2D src, VkExtent2D extent) {
  const uint32_t base = reg_rect_base<CHIP>();
  ko_cs_emit_pkt4(cs, base + 5, 2);
  ko_cs_emit_dword(cs, uint32_t(dst.x) | (uint32_t(dst.y) & 0xffff) << 16);
  ko_cs_emit_dword(cs, uint32_t(dst.x + int32_t(extent.width) - 1) |
                           (uint32_t(dst.y + int32_t(extent.height) - 1) & 0xffff) << 16);
  // A source x of -1 marks a clear, which has no source rectangle to program.
  if (src.x == -1) return;
  ko_cs_emit_pkt4(cs, base + 1, 4);
  // Source corners are in 1/256 texel, also inclusive. Source x 4 with width 8 writes 1024 and
  // 2816, the latter being texel 11.
  ko_cs_emit_dword(cs, uint32_t(src.x) * 256);
  ko_cs_emit_dword(cs, (uint32_t(src.x) + extent.width) * 256 - 256);
  ko_cs_emit_dword(cs, uint32_t(src.y) * 256);
  ko_cs_emit_dword(cs, (uint32_t(src.y) + extent.height) * 256 - 256);
}

// Converts a clear value into the four words of the solid-colour registers, in the representation
// of the class r2d_setup_common selects for the same format. Both have to be called with matching
// formats, or the engine reads the words in the wrong representation.
void r2d_clear_words(pipe_format format, const VkClearValue *value, uint32_t c[4]) {
  uint32_t w[4];
  // For depth/stencil values, word 0 is the depth as float bits and word 1 is the stencil.
  memcpy(w, value, sizeof w);
  c[0] = c[1] = c[2] = c[3] = 0;
  switch (format) {
  case PIPE_FORMAT_S8_UINT: c[0] = w[1]; return;
  case PIPE_FORMAT_Z16_UNORM:
    // The depth is snapped to a 16-bit level but passed as a float, since Z16 is carried in class
    // 4.
    c[0] = float_bits(float(quantize_depth(bits_float(w[0]), 65535.0) / 65535.0));
    return;
  case PIPE_FORMAT_Z32_FLOAT: {
    const float z = bits_float(w[0]);
    const int kind = std::fpclassify(z);
    // Only positive normal numbers and infinity keep their bits; zero, negatives, denormals and
    // NaN clear to 0.
    c[0] = z > 0 && (kind == FP_NORMAL || kind == FP_INFINITE) ? w[0] : 0;
    return;
  }
  case PIPE_FORMAT_Z24_UNORM_S8_UINT:
  case PIPE_FORMAT_Z24X8_UNORM: {
    // Depth is spread over three byte-sized components with stencil as the fourth. Each word has
    // its byte in the low 8 bits and is not masked: depth 1.0 gives 0xffffff, 0xffff and 0xff.
    const uint32_t q = quantize_depth(bits_float(w[0]), 16777215.0);
    c[0] = q;
    c[1] = q >> 8;
    c[2] = q >> 16;
    c[3] = w[1];
    return;
  }
  case PIPE_FORMAT_R9G9B9E5_FLOAT: {
    const float rgb[3] = {bits_float(w[0]), bits_float(w[1]), bits_float(w[2])};
    // The shared-exponent format is handed over already packed, in a single word.
    c[0] = float3_to_rgb9e5(rgb);
    return;
  }
  default: break;
  }
  const auto *d = util_format_description(format);
  const uint32_t cls = format_to_ifmt(format);
  const bool srgb = d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
  for (uint32_t i = 0; i < 4; i++) {
    // Components the format does not store, such as a constant alpha, keep the 0 set above.
    if (d->swizzle[i] > PIPE_SWIZZLE_W) continue;
    const util_format_channel_desc &ch = d->channel[d->swizzle[i]];
    float x = bits_float(w[i]);
    switch (cls) {
    case 0:
      // Alpha is the fourth component and stays linear.
      if (srgb && i < 3) x = srgb_encode(x);
      // Class 0 takes 8-bit values whatever the channel's own width: 1.0 is 255 even for a 5-bit
      // channel. Negative values are passed on as 32-bit two's complement.
      c[i] = ch.kind == UTIL_FORMAT_TYPE_SIGNED ? uint32_t(snorm_quantize(x, 127)) : unorm_quantize(x, 8);
      break;
    // The conversion to half float truncates toward zero instead of rounding to nearest.
    case 3: c[i] = _zuna_float_to_float16_rtz_slow(x) & 0xffff; break;
    case 4:
      // Plain float channels go through bit for bit. Normalized ones are first snapped to a level
      // of the channel and then divided back, so 0.5 in a 16-bit unsigned channel becomes
      // 32768/65535.
      if (!ch.normalized || (ch.kind != UTIL_FORMAT_TYPE_UNSIGNED && ch.kind != UTIL_FORMAT_TYPE_SIGNED)) {
        c[i] = w[i];
      } else if (ch.kind == UTIL_FORMAT_TYPE_UNSIGNED) {
        c[i] = float_bits(float(unorm_quantize(x, ch.size)) / float((1ull << ch.size) - 1));
      } else {
        const int32_t max = int32_t((1u << (ch.size - 1)) - 1);
        c[i] = float_bits(float(snorm_quantize(x, max)) / float(max));
      }
      break;
    default: c[i] = w[i]; break;
    }
  }
}

// Packs a clear value into the texel layout of the format, as opposed to the per-component words
// of r2d_clear_words. Depth and stencil come first, then common colour layouts channel by channel,
// then a fallback chosen by the width of red. Several cases write only the words the texel needs,
// so a caller must not read the rest of out.
void pack_blit_event_clear_value(const VkClearValue *value, pipe_format format, uint32_t out[4]) {
  uint32_t w[4];
  memcpy(w, value, sizeof w);
  const float depth = bits_float(w[0]);
  switch (format) {
  case PIPE_FORMAT_S8_UINT: out[0] = w[1]; return;
  case PIPE_FORMAT_Z16_UNORM: out[0] = quantize_depth(depth, 65535.0); return;
  // Zeros, negatives, denormals and NaN clear to 0.
  case PIPE_FORMAT_Z32_FLOAT: out[0] = depth >= 0x1p-126f ? w[0] : 0; return;
  case PIPE_FORMAT_Z24_UNORM_S8_UINT:
  // Depth fills the low 24 bits and stencil the top 8: depth 1.0 with stencil 1 gives 0x01ffffff.
  case PIPE_FORMAT_Z24X8_UNORM: out[0] = quantize_depth(depth, 16777215.0) | w[1] << 24; return;
  default: break;
  }

  const auto *d = util_format_description(format);
  const bool srgb = d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB;
  float c[4];
  // c is the sRGB-encoded copy for the float packers; integer formats below are packed from the
  // untouched words in w.
  for (uint32_t i = 0; i < 4; i++) c[i] = srgb && i < 3 ? srgb_encode(bits_float(w[i])) : bits_float(w[i]);

  // Normalized 4-, 8- and 16-bit channels and half floats, channel by
  // channel; component i lands in channel i, so swapped orders pack alike.
  const bool norm = d->is_unorm || d->is_snorm, f16 = util_format_is_float16(format);
  const uint32_t s0 = d->swizzle[0];
  // This route needs a plain layout of at most 64 bits, because the texel is assembled in one
  // 64-bit integer. Everything it refuses falls through to the switch below.
  if (d->layout == UTIL_FORMAT_LAYOUT_PLAIN && d->block_bits <= 64 && format != PIPE_FORMAT_NONE &&
      (d->colorspace == UTIL_FORMAT_COLORSPACE_RGB || srgb) && s0 <= PIPE_SWIZZLE_W) {
    const uint32_t n0 = d->channel[s0].size;
    // The first component's width decides for the whole format. Layouts such as 5:6:5 and
    // 10:10:10:2 do not qualify.
    if (((n0 == 4 || n0 == 8) && norm) || (n0 == 16 && (norm || f16))) {
      uint64_t r = 0;
      for (uint32_t i = 0; i < 4; i++) {
        if (d->swizzle[i] > PIPE_SWIZZLE_W) continue;
        const util_format_channel_desc &ch = d->channel[i];
        uint64_t q;
        if (!f16 && ch.kind == UTIL_FORMAT_TYPE_UNSIGNED)
          q = unorm_quantize(c[i], ch.size);
        else if (!f16 && ch.kind == UTIL_FORMAT_TYPE_SIGNED)
          q = uint64_t(int64_t(snorm_quantize(c[i], int32_t((1u << (ch.size - 1)) - 1)))) & ((1ull << ch.size) - 1);
        else
          q = _zuna_float_to_float16_rtz_slow(c[i]) & 0xffff;
        // Each value was cut to its channel's width above, so the fields cannot overlap. Opaque
        // red in R8G8B8A8 becomes 0xff0000ff.
        r |= q << ch.shift;
      }
      out[0] = uint32_t(r);
      out[1] = uint32_t(r >> 32);
      out[2] = out[3] = 0;
      return;
    }
  }

  uint8_t *bytes = reinterpret_cast<uint8_t *>(out);
  // Packs a single pixel, 1 by 1, so both strides can be 0.
  const auto pack = [&](void (*fn)(uint8_t *, uint32_t, const float *, uint32_t, uint32_t, uint32_t)) {
    fn(bytes, 0, c, 0, 1, 1);
  };
  const float raw[3] = {bits_float(w[0]), bits_float(w[1]), bits_float(w[2])};
  // A width of 0 means the format has no red, which leads to the alpha-only packer.
  switch (util_format_get_component_bits(format, UTIL_FORMAT_COLORSPACE_RGB, 0)) {
  case 0: pack(util_format_a8_unorm_pack_rgba_float); break;
  case 1:
  case 2:
  case 3:
  case 4: pack(util_format_r4g4b4a4_unorm_pack_rgba_float); break;
  case 5:
    // Both layouts have 5-bit red; 6 bits of green tell 5:6:5 from 5:5:5:1.
    pack(util_format_get_component_bits(format, UTIL_FORMAT_COLORSPACE_RGB, 1) == 6
             ? util_format_r5g6b5_unorm_pack_rgba_float
             : util_format_r5g5b5a1_unorm_pack_rgba_float);
    break;
  case 6:
  case 7:
  case 8:
    // Integers are masked by hand rather than clamped, so 0x1ff is stored as 0xff. The last
    // component needs no mask because the shift drops its upper bits.
    if (d->is_snorm)
      pack(util_format_r8g8b8a8_snorm_pack_rgba_float);
    else if (d->is_unorm)
      pack(util_format_r8g8b8a8_unorm_pack_rgba_float);
    else
      out[0] = (w[0] & 0xff) | (w[1] & 0xff) << 8 | (w[2] & 0xff) << 16 | w[3] << 24;
    break;
  case 9: out[0] = float3_to_rgb9e5(raw); break;
  case 10:
    // Same split for 10:10:10:2: integers are masked into place, and normalized values go through
    // the packer.
    if (util_format_is_pure_integer(format))
      out[0] = (w[0] & 0x3ff) | (w[1] & 0x3ff) << 10 | (w[2] & 0x3ff) << 20 | w[3] << 30;
    else
      pack(util_format_r10g10b10a2_unorm_pack_rgba_float);
    break;
  case 11: out[0] = float3_to_r11g11b10f(raw); break;
  case 16:
    if (d->is_snorm) {
      pack(util_format_r16g16b16a16_snorm_pack_rgba_float);
    } else if (d->is_unorm) {
      pack(util_format_r16g16b16a16_unorm_pack_rgba_float);
    } else if (util_format_is_float(format)) {
      pack(util_format_r16g16b16a16_float_pack_rgba_float);
    } else {
      // Two 16-bit integers per word, the first of each pair in the low half.
      out[0] = (w[0] & 0xffff) | w[1] << 16;
      out[1] = (w[2] & 0xffff) | w[3] << 16;
    }
    break;
  // Wider channels are stored as given, one word per component.
  default: memcpy(out, w, sizeof w); break;
  }
}

void r2d_clear_value(ko_cmd_buffer *, ko_cs *cs, pipe_format format, const VkClearValue *value) {
  uint32_t c[4];
  r2d_clear_words(format, value, c);
  ko_cs_emit_pkt4(cs, REG_SOLID_COLOR, 4);
  for (uint32_t v : c) ko_cs_emit_dword(cs, v);
}

template <chip CHIP>
void r2d_src(ko_cmd_buffer *, ko_cs *cs, const zpl6_view *view, uint32_t layer, VkFilter filter,
             pipe_format dst_format) {
  uint32_t info = view->src_2d_info;
  // Filters other than nearest all set the same bit, so cubic is not told apart from linear here.
  if (filter != VK_FILTER_NEAREST) info |= 1u << 16;
  // Only the low 8 bits, the format, are swapped; the other bits of the view's surface word still
  // apply.
  if (stencil_as_alpha(view->format, dst_format)) info = (info & ~0xffu) | FMT6_A8_UNORM;
  ko_cs_emit_pkt4(cs, reg_src_surface<CHIP>(), 5);
  ko_cs_emit_dword(cs, info);
  ko_cs_emit_dword(cs, view->src_2d_size);
  ko_cs_image_ref_2d<CHIP>(cs, view, layer, true);
  ko_cs_emit_pkt4(cs, reg_src_flags<CHIP>(), 3);
  ko_cs_image_flag_ref(cs, view, layer);
}

template <chip CHIP>
void r2d_src_buffer(ko_cmd_buffer *, ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, uint32_t width,
                    uint32_t height, pipe_format dst_format) {
  ko_cs_emit_pkt4(cs, reg_src_surface<CHIP>(), 5);
  ko_cs_emit_dword(cs, buffer_surface_info(ko6_format_texture(format, 0, false), format, dst_format) | 1u << 20 |
                           1u << 22);
  // Width has 15 bits below the height. The buffer copies stay well inside that, since a row never
  // reaches past ROW_PIXELS.
  ko_cs_emit_dword(cs, width | height << 15);
  ko_cs_emit_u64(cs, va);
  // The pitch is in bytes from bit 3. On A6XX the low 9 bits are cleared, which rounds it down to
  // a multiple of 64 bytes: 100 becomes 64.
  ko_cs_emit_dword(cs, CHIP == A6XX ? (pitch << 3) & ~0x1ffu : pitch << 3);
}

template <chip CHIP> void r2d_dst(ko_cs *cs, const zpl6_view *view, uint32_t layer, pipe_format src_format) {
  uint32_t info = view->dst_2d_info;
  // Mirror image of the source case: stencil written from a packed depth/stencil source lands in
  // an alpha-only target.
  if (stencil_as_alpha(view->format, src_format)) info = (info & ~0xffu) | FMT6_A8_UNORM;
  ko_cs_emit_pkt4(cs, REG_DST_SURFACE, 4);
  ko_cs_emit_dword(cs, info);
  ko_cs_image_ref_2d<CHIP>(cs, view, layer, false);
  ko_cs_emit_pkt4(cs, REG_DST_FLAGS, 3);
  ko_cs_image_flag_ref(cs, view, layer);
}

void r2d_dst_buffer(ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, pipe_format src_format) {
  ko_cs_emit_pkt4(cs, REG_DST_SURFACE, 4);
  ko_cs_emit_dword(cs, buffer_surface_info(ko6_format_color(format, 0, false), format, src_format));
  ko_cs_emit_u64(cs, va);
  // The pitch is stored in 64-byte units and lower bits are lost. The one-row buffer blits pass 0,
  // as they never step to a second row.
  ko_cs_emit_dword(cs, pitch >> 6);
}

// Starts the blit that the preceding calls have set up. The registers stay as they are, so a loop
// may change only addresses and coordinates and run again.
void r2d_run(ko_cmd_buffer *cmd, ko_cs *cs) {
  const zp_dev_info *info = cmd->device->physical_device->info;
  // Chips whose two values differ need the second one during a blit and the first one otherwise.
  // The GPU is idled before each change, so no work in flight sees the register switch under it.
  const bool switch_reg = info->reg_values[0] != info->reg_values[1];
  if (switch_reg) {
    ko_cs_emit_pkt7(cs, CLEAR_BLIT_CP_WAIT_FOR_IDLE, 0);
    reg1(cs, REG_BLIT_SWITCH, info->reg_values[1]);
  }
  if (info->blit_wfi_quirk) ko_cs_emit_pkt7(cs, CLEAR_BLIT_CP_WAIT_FOR_IDLE, 0);
  ko_cs_emit_pkt7(cs, CP_BLIT, 1);
  ko_cs_emit_dword(cs, BLIT_OP_SCALE);
  if (switch_reg) {
    ko_cs_emit_pkt7(cs, CLEAR_BLIT_CP_WAIT_FOR_IDLE, 0);
    reg1(cs, REG_BLIT_SWITCH, info->reg_values[0]);
  }
}

// Empty counterpart of r3d_teardown, which lets callers run the same sequence of steps on either
// path.
void r2d_teardown(ko_cmd_buffer *, ko_cs *) {}


// ---- The 3D path: rectangles drawn with the internal shaders ----

namespace {

constexpr uint32_t CLEAR_BLIT_CP_LOAD_STATE6_GEOM = 0x32;
constexpr uint32_t CLEAR_BLIT_CP_LOAD_STATE6_FRAG = 0x34;
constexpr uint32_t CP_DRAW_PRED_ENABLE_LOCAL = 0x1a;
constexpr uint32_t CLEAR_BLIT_CP_DRAW_INDX_OFFSET = 0x38;
constexpr uint32_t STAGE_VS = 0, STAGE_FS = 4;
constexpr uint32_t REG_8891 = 0x8891;
// State blocks of the state-load packets.
constexpr uint32_t SB6_FS_TEX = 4, CLEAR_BLIT_SB6_VS_SHADER = 8, CLEAR_BLIT_SB6_FS_SHADER = 0xc;

constexpr auto clear_blit_regs = ko_cs_emit_regs;

// The state-load payload word: destination offset, state type, source
// memory, block and unit count.
uint32_t load_state_word(uint32_t offset, uint32_t type, uint32_t block, uint32_t units) {
  // The unit count sits in the top 10 bits and so must stay below 1024. For the coordinates of
  // r3d_coords, with type 1, block 8 and 2 units, the word is 0x00a24000.
  return (offset & 0x3fff) | type << 14 | 2u << 16 | (block & 0xf) << 18 | units << 22;
}

void load_state(ko_cs *cs, uint32_t opcode, uint32_t word, uint64_t va) {
  ko_cs_emit_pkt7(cs, opcode, 3);
  ko_cs_emit_dword(cs, word);
  ko_cs_emit_u64(cs, va);
}

// A failed upload is the recording's error; the packet that would read the
// memory is left out.
bool alloc_or_record(ko_cmd_buffer *cmd, uint32_t count, uint32_t size, ko_cs_memory *mem) {
  const VkResult result = ko_cs_alloc(&cmd->substream_cs, count, size, mem);
  if (result == VK_SUCCESS) return true;
  ko_cmd_set_error(cmd, __vk_errorf(cmd, result, "ko_clear_blit", __LINE__, nullptr));
  return false;
}

// Adds `offset` to the address whose bits `lo_shift`..31 are in `lo` (the
// same bits of the address) and whose bits 32-48 are the low 17 bits of
// `hi`; the other bits of both words are kept.
void add_to_address(uint32_t &lo, uint32_t &hi, uint64_t offset, uint32_t lo_shift) {
  // The sum is done in 64 bits so that a carry reaches the high word. With lo_shift 6, lo
  // 0xffffffc1, hi 0 and offset 0x40, lo becomes 1 and hi becomes 1: the low flag bit survives and
  // the address moves past 4 GiB.
  const uint32_t lo_mask = ~((1u << lo_shift) - 1);
  const uint64_t addr = ((uint64_t(hi) & 0x1ffff) << 32 | (lo & lo_mask)) + (offset & ~uint64_t(~lo_mask));
  lo = (lo & ~lo_mask) | (uint32_t(addr) & lo_mask);
  hi = (hi & ~0x1ffffu) | (uint32_t(addr >> 32) & 0x1ffff);
}

} // namespace

// count is in vec4 units, so data must hold count * 16 bytes. The values are copied into substream
// memory and loaded from there when the GPU gets to the packet; if the allocation fails, no packet
// is emitted.
void ko6_emit_blit_consts_load(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t opcode, uint32_t block, uint32_t offset,
                               const void *data, uint32_t count) {
  ko_cs_memory mem;
  if (!alloc_or_record(cmd, count, 4, &mem)) return;
  memcpy(mem.map, data, count * 16);
  load_state(cs, opcode, load_state_word(offset, 1, block, count), mem.iova);
}

// Uploads two vec4s, one per corner, each with destination x, y followed by source x, y. The far
// corner is exclusive, unlike in r2d_coords: destination x 8 with width 16 gives 24.
void r3d_coords(ko_cmd_buffer *cmd, ko_cs *cs, VkOffset2D dst, VkOffset2D src, VkExtent2D extent) {
  // A clear has no source, but the vec4s are uploaded whole, so the marker is replaced by the
  // origin.
  if (src.x == -1) src = {0, 0};
  const float c[8] = {
      float(dst.x),
      float(dst.y),
      float(src.x),
      float(src.y),
      float(uint32_t(dst.x) + extent.width),
      float(uint32_t(dst.y) + extent.height),
      float(uint32_t(src.x) + extent.width),
      float(uint32_t(src.y) + extent.height),
  };
  ko6_emit_blit_consts_load(cmd, cs, CLEAR_BLIT_CP_LOAD_STATE6_GEOM, CLEAR_BLIT_SB6_VS_SHADER, 0, c, 2);
}

// Gives the constant colour the clear shader outputs. Unlike r2d_clear_words, colour formats pass
// through unchanged, because conversion to the target format happens when the draw writes it.
void r3d_clear_words(pipe_format format, const VkClearValue *value, uint32_t w[4]) {
  uint32_t in[4];
  memcpy(in, value, sizeof in);
  w[0] = w[1] = w[2] = w[3] = 0;
  switch (format) {
  case PIPE_FORMAT_S8_UINT: w[0] = in[1] & 0xff; return;
  case PIPE_FORMAT_Z16_UNORM:
    w[0] = float_bits(float(quantize_depth(bits_float(in[0]), 65535.0)) / 65535.0f);
    return;
  case PIPE_FORMAT_Z24_UNORM_S8_UINT:
  case PIPE_FORMAT_Z24X8_UNORM: {
    // The 24-bit surface is drawn as four normalized bytes, so each byte becomes a fraction of
    // 255. Depth 0.5 quantizes to 0x800000 and gives 0, 0 and 128/255, with stencil in the fourth
    // component.
    const uint32_t u = quantize_depth(bits_float(in[0]), 16777215.0);
    w[0] = float_bits(float(u & 0xff) / 255.0f);
    w[1] = float_bits(float((u >> 8) & 0xff) / 255.0f);
    w[2] = float_bits(float(u >> 16) / 255.0f);
    w[3] = float_bits(float(in[1] & 0xff) / 255.0f);
    return;
  }
  case PIPE_FORMAT_Z32_FLOAT: {
    uint32_t c[4];
    // Borrows the 2D conversion, so denormals, negatives and NaN become 0 on both paths.
    r2d_clear_words(format, value, c);
    w[0] = c[0];
    return;
  }
  default: memcpy(w, in, sizeof in); return;
  }
}

void r3d_clear_value(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, const VkClearValue *value) {
  uint32_t w[4];
  r3d_clear_words(format, value, w);
  ko6_emit_blit_consts_load(cmd, cs, CLEAR_BLIT_CP_LOAD_STATE6_FRAG, CLEAR_BLIT_SB6_FS_SHADER, 0, w, 1);
}

void ko_desc_set_swiz(uint32_t desc[16], const uint8_t swiz[4]) {
  // Maps selectors 0 to 5 to the descriptor's 3-bit codes, placed from bit 10 of word 3. The
  // identity 0, 1, 2, 3 writes 3, 4, 5, 6; a selector above 5 leaves its field at 0.
  static constexpr uint32_t code[6] = {3, 4, 5, 6, 1, 2};
  for (uint32_t i = 0; i < 4; i++) {
    desc[3] &= ~(7u << (10 + 3 * i));
    if (swiz[i] <= 5) desc[3] |= code[swiz[i]] << (10 + 3 * i);
  }
}

// Uploads a texture descriptor together with a sampler and points the fragment stage at both. The
// offsets move the addresses to the wanted layer in the uploaded copy only, so the caller's
// descriptor stays as it was. If the upload fails, nothing is emitted.
template <chip CHIP>
void r3d_src_common(ko_cmd_buffer *cmd, ko_cs *cs, const uint32_t desc[16], uint64_t layer_offset,
                    uint64_t ubwc_layer_offset, VkFilter filter) {
  ko_cs_memory mem;
  // Two units of 16 dwords: the descriptor fills the first, and the four sampler words start the
  // second.
  if (!alloc_or_record(cmd, 2, 16, &mem)) return;
  uint32_t *d = mem.map;
  memcpy(d, desc, 16 * 4);
  if (CHIP == A8XX) {
    add_to_address(d[0], d[1], layer_offset, 6);
    // The flag buffer's address is moved only when compression is on and an address is present;
    // adding an offset to a null address would make it look like a real one. The older layout
    // below makes the same check on its own words.
    if ((d[4] & 0x4) && ((d[4] & ~0x3fu) || (d[5] & 0x1ffff))) add_to_address(d[4], d[5], ubwc_layer_offset, 6);
  } else {
    add_to_address(d[4], d[5], layer_offset, 5);
    if ((d[3] & (1u << 28)) && ((d[7] & ~0x1fu) || (d[8] & 0x1ffff))) add_to_address(d[7], d[8], ubwc_layer_offset, 5);
  }
  // The filter code goes into two fields of the first sampler word; anything but linear or cubic
  // is treated as nearest.
  const uint32_t f = filter == VK_FILTER_LINEAR ? 1 : filter == VK_FILTER_CUBIC_EXT ? 3 : 0;
  d[16] = CHIP == A8XX ? 0x00001242 | f << 2 | f << 4 : 0x00060920 | f << 1 | f << 3;
  d[17] = CHIP == A8XX ? 0x80000000 : 0x00000060;
  d[18] = d[19] = 0;
  const uint64_t sampler = mem.iova + 16 * 4;
  // The sampler is loaded as state type 0 and the descriptor as type 1 of the same block. Each
  // address is also written to a register pair.
  load_state(cs, CLEAR_BLIT_CP_LOAD_STATE6_FRAG, load_state_word(0, 0, SB6_FS_TEX, 1), sampler);
  clear_blit_regs(cs, 0xa9e0, {uint32_t(sampler), uint32_t(sampler >> 32)});
  load_state(cs, CLEAR_BLIT_CP_LOAD_STATE6_FRAG, load_state_word(0, 1, SB6_FS_TEX, 1), mem.iova);
  clear_blit_regs(cs, 0xa9e4, {uint32_t(mem.iova), uint32_t(mem.iova >> 32)});
  clear_blit_regs(cs, 0xa9a7, {1});
}

template <chip CHIP>
void r3d_src(ko_cmd_buffer *cmd, ko_cs *cs, const zpl6_view *view, uint32_t layer, VkFilter filter,
             pipe_format dst_format) {
  uint32_t desc[16];
  memcpy(desc, view->descriptor, sizeof desc);
  if (stencil_as_alpha(view->format, dst_format)) {
    // The format field is the low byte of word 3 on A8XX and bits 22 to 29 of word 0 on the
    // earlier chips.
    if (CHIP == A8XX)
      desc[3] = (desc[3] & ~0xffu) | FMT6_A8_UNORM;
    else
      desc[0] = (desc[0] & ~(0xffu << 22)) | FMT6_A8_UNORM << 22;
  }
  r3d_src_common<CHIP>(cmd, cs, desc, uint64_t(layer) * view->layer_stride, uint64_t(layer) * view->ubwc_layer_stride,
                       filter);
}

// Builds a descriptor from scratch for linear memory, with no flag buffer, and passes it on as a
// single-layer, nearest-filtered source.
template <chip CHIP>
void r3d_src_buffer(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, uint32_t width,
                    uint32_t height, pipe_format dst_format) {
  const ko_native_format t = ko6_format_texture(format, 0, false);
  uint32_t fmt = t.fmt;
  if (is_z24(format)) {
    fmt = FMT6_8_8_8_8_UNORM;
  } else if (stencil_as_alpha(format, dst_format)) {
    fmt = FMT6_A8_UNORM;
    // Replacing the format makes the sRGB test below look at the alias instead of the stencil
    // format.
    format = PIPE_FORMAT_A8_UNORM;
  }
  const uint32_t srgb = is_srgb(format), swap = uint32_t(t.swap) << 8;
  uint32_t desc[16] = {};
  if (CHIP == A8XX) {
    // The low 6 address bits are dropped here, and the low 5 on older chips, so va has to be
    // aligned accordingly.
    desc[0] = uint32_t(va) & ~0x3fu;
    desc[1] = (uint32_t(va >> 32) & 0x1ffff) | 1u << 17;
    desc[2] = (width & 0x7fff) | height << 15;
    desc[3] = fmt | swap;
    static constexpr uint8_t identity[4] = {0, 1, 2, 3};
    ko_desc_set_swiz(desc, identity);
    desc[4] = srgb << 5;
    // The pitch field of a view's descriptor: bytes from bit 3.
    desc[6] = (pitch & 0x1fffff) << 3;
  } else {
    // The swap already sits at bit 8 next to the format, so one shift by 22 places both.
    desc[0] = srgb << 2 | 0x6880 | (swap | fmt) << 22;
    desc[1] = ((width & 0x7fff) | height << 15) & 0x3fffffff;
    desc[2] = 0x20000000 | (pitch & 0x3fffff) << 7;
    desc[4] = uint32_t(va) & ~0x1fu;
    desc[5] = uint32_t(va >> 32) & 0x1ffff;
  }
  r3d_src_common<CHIP>(cmd, cs, desc, 0, 0, VK_FILTER_NEAREST);
}

template <chip CHIP> void r3d_dst(ko_cs *cs, const zpl6_view *view, uint32_t layer, pipe_format src_format) {
  // The low byte of rt_info is the format. It is replaced for the stencil alias and written again
  // to a second register below, so both writes must use c.
  const uint32_t c = stencil_as_alpha(view->format, src_format) ? FMT6_A8_UNORM : view->rt_info & 0xff;
  // The address already points at the chosen layer; the layer stride is still programmed in
  // 64-byte units.
  const uint64_t va = ko_layer_address(view, layer);
  clear_blit_regs(cs, 0x8822, {(view->rt_info & ~0xffu) | c, view->pitch >> 6, view->layer_stride >> 6, uint32_t(va),
                    uint32_t(va >> 32), 0});
  ko_cs_emit_pkt4(cs, 0x8903, 3);
  ko_cs_image_flag_ref(cs, view, layer);
  clear_blit_regs(cs, CHIP == A8XX ? 0x8103 : 0x8102, {c});
  // Only A6XX has the compression bit in this register; the other chips get 0.
  clear_blit_regs(cs, 0x8801, {CHIP == A6XX ? uint32_t(view->ubwc_enabled) << 16 : 0});
  if (CHIP == A7XX) clear_blit_regs(cs, 0x8116, {0});
  if (CHIP == A8XX) clear_blit_regs(cs, 0x8088, {0});
}

template <chip CHIP>
void r3d_dst_buffer(ko_cs *cs, pipe_format format, uint64_t va, uint32_t pitch, pipe_format src_format) {
  const ko_native_format k = ko6_format_color(format, 0, false);
  const uint32_t c = is_z24(format) ? FMT6_8_8_8_8_UNORM : stencil_as_alpha(format, src_format) ? FMT6_A8_UNORM : k.fmt;
  // Linear memory has a layer stride of 0 and, unlike r3d_dst, no flag-buffer address is written.
  clear_blit_regs(cs, 0x8822, {c | (uint32_t(k.swap) & 0xff) << 13, pitch >> 6, 0, uint32_t(va), uint32_t(va >> 32), 0});
  clear_blit_regs(cs, 0x8801, {0});
  if (CHIP == A7XX) clear_blit_regs(cs, 0x8116, {0});
  if (CHIP == A8XX) clear_blit_regs(cs, 0x8088, {0});
}

// Programs the shaders and fixed raster state shared by blits and clears. The fragment shader is
// chosen in order of precedence: clear, depth scaling, multisampled source, plain blit. Clear
// shaders are indexed by the number of targets, so a mask of 0b101 takes the one for two colours
// and a mask of 0 the one for none.
template <chip CHIP>
void r3d_common(ko_cmd_buffer *cmd, ko_cs *cs, r3d_type type, uint32_t rts_mask, bool z_scale,
                VkSampleCountFlagBits src_samples, VkSampleCountFlagBits dst_samples) {
  ko_device *dev = cmd->device;
  const global_shader vs = type == R3D_TYPE_CLEAR  ? GLOBAL_SHADER_CLEAR_VS
                           : type == R3D_TYPE_BLIT ? GLOBAL_SHADER_BLIT_VS
                                                   : GLOBAL_SHADER_MULTI_BLIT_VS;
  // A clear writes one constant colour per render target of the mask.
  const global_shader fs = type == R3D_TYPE_CLEAR ? global_shader(GLOBAL_SHADER_CLEAR_FS0 + std::popcount(rts_mask))
                           : z_scale              ? GLOBAL_SHADER_ZSCALE_BLIT_FS
                           : src_samples != VK_SAMPLE_COUNT_1_BIT ? GLOBAL_SHADER_MS_COPY_FS
                                                                  : GLOBAL_SHADER_BLIT_FS;
  const qsc_shader_variant *v = dev->internal_shader_variants[vs], *f = dev->internal_shader_variants[fs];
  const uint64_t v_va = dev->internal_shader_addresses[vs], f_va = dev->internal_shader_addresses[fs];

  if (CHIP == A6XX)
    clear_blit_regs(cs, 0xbb08, {0x0007ff9f});
  else
    clear_blit_regs(cs, 0xab1f, {CHIP == A7XX ? 0x01fffe9fu : 0x0000001fu});
  {
    // The inner scope ends crb's lifetime before the code goes back to writing cs directly.
    ko_crb crb = cs->crb(34);
    ko6_emit_xs_config<CHIP>(crb, {{v, nullptr, nullptr, nullptr, f, nullptr}});
    const ko_pvtmem_config pvtmem = {};
    ko6_emit_xs<CHIP>(crb, dev, STAGE_VS, v, pvtmem, v_va);
    ko6_emit_xs<CHIP>(crb, dev, STAGE_FS, f, pvtmem, f_va);
  }
  ko6_emit_xs_constants(cs, STAGE_VS, v, v_va);
  ko6_emit_xs_constants(cs, STAGE_FS, f, f_va);

  if (CHIP == A8XX) {
    clear_blit_regs(cs, 0x9b01, {0});
    clear_blit_regs(cs, 0x930f, {0});
  } else {
    clear_blit_regs(cs, 0x9b00, {0});
    if (CHIP == A7XX) clear_blit_regs(cs, 0x9109, {0});
  }
  ko6_emit_vpc<CHIP>(cs, v, nullptr, nullptr, nullptr, f);
  if (CHIP >= A7XX) clear_blit_regs(cs, 0xa9aa, {0});
  clear_blit_regs(cs, CHIP == A8XX ? 0x9240 : 0x9200, {0});
  clear_blit_regs(cs, CHIP == A8XX ? 0x9248 : 0x9208, {9});
  ko6_emit_vs<CHIP>(cs, v, 0);
  // The unused stages are still emitted, with null, so hull, domain or geometry state of an
  // earlier pipeline does not stay active.
  ko6_emit_hs<CHIP>(cs, nullptr);
  ko6_emit_ds<CHIP>(cs, nullptr);
  ko6_emit_gs<CHIP>(cs, nullptr);
  ko6_emit_fs<CHIP>(cs, f);

  struct rv {
    uint32_t reg, value;
  };
  // The A6XX table is split in two so that the extra is_a702 write falls between the parts.
  static constexpr rv raster_a6[] = {{0x8000, 0x381}, {0x8090, 0}, {0x9108, 3}, {0x9981, 3}};
  static constexpr rv raster_a6_tail[] = {{0x9107, 0}, {0x9980, 0}};
  static constexpr rv raster_a7[] = {{0x8000, 0x381}, {0x8090, 0}, {0x9108, 3}, {0x9809, 3},
                                     {0x9307, 3},     {0x9107, 0}, {0x9317, 0}, {0x8801, 0},
                                     {0x8116, 0},     {0x980a, 0}, {0x8099, 0}};
  static constexpr rv raster_a8[] = {{0x8200, 0x381}, {0x8209, 0}, {0x930e, 3}, {0x9812, 3},
                                     {0x8211, 3},     {0x9306, 3}, {0x820c, 0}, {0x930d, 0},
                                     {0x8801, 0},     {0x8088, 0}, {0x9b08, 0}, {0x820d, 0}};
  const auto emit = [cs](const auto &table) {
    for (const rv &r : table) clear_blit_regs(cs, r.reg, {r.value});
  };
  if (CHIP == A6XX) {
    emit(raster_a6);
    if (dev->physical_device->info->is_a702) clear_blit_regs(cs, 0x9307, {3});
    emit(raster_a6_tail);
  } else if (CHIP == A7XX) {
    emit(raster_a7);
  } else {
    emit(raster_a8);
  }

  // These ranges are opened from 0 to 0x7fff on both axes, so limits left by earlier draws do not
  // cut the rectangle.
  clear_blit_regs(cs, CHIP == A8XX ? 0x8270 : 0x80d0, {0, 0x7fff7fff});
  clear_blit_regs(cs, CHIP == A8XX ? 0x8240 : 0x80b0, {0, 0x7fff7fff});
  clear_blit_regs(cs, 0xa00e, {0, 0});

  // Skipped for a depth or stencil clear without colours, where the packet would have no payload.
  if (rts_mask) {
    const uint32_t n = uint32_t(std::bit_width(rts_mask));
    ko_cs_emit_pkt4(cs, 0xa98e, n);
    // i walks the target slots and k the shader's outputs. For mask 0b101, slot 0 gets output 0,
    // slot 1 gets 0 for none, and slot 2 gets output 1. Callers must pack their colour constants
    // in this order.
    for (uint32_t i = 0, k = 0; i < n; i++) {
      if (!(rts_mask & (1u << i))) {
        ko_cs_emit_dword(cs, 0);
        continue;
      }
      ko_cs_emit_dword(cs, ko_fs_color_output_reg(f, k++));
    }
  }
  ko6_emit_msaa<CHIP>(cs, dst_samples, false);
}

// Sets up a blit or clear to a single colour target, with depth and stencil switched off. It stops
// counters and predication, so each call needs a matching r3d_teardown after its draws.
template <chip CHIP>
void r3d_setup(ko_cmd_buffer *cmd, ko_cs *cs, pipe_format src_format, pipe_format dst_format, uint32_t aspect_mask,
               uint32_t blit_param, bool clear, bool ubwc, VkSampleCountFlagBits src_samples,
               VkSampleCountFlagBits dst_samples) {
  const zp_dev_info *info = cmd->device->physical_device->info;
  const bool gmem_dst = blit_param & R3D_FLAG_GMEM_DST;
  if (!cmd->state.pass) emit_rp_stomp(cmd, cs);

  uint32_t fmt;
  pipe_format d = dst_format;
  if (is_z24(dst_format)) {
    // From A7XX on, tile memory takes the dedicated depth/stencil format even without compression.
    fmt = ubwc || (CHIP >= A7XX && gmem_dst) ? FMT6_Z24_UNORM_S8_UINT_AS_R8G8B8A8 : FMT6_8_8_8_8_UNORM;
  } else if (stencil_as_alpha(dst_format, src_format)) {
    fmt = FMT6_A8_UNORM;
    d = PIPE_FORMAT_A8_UNORM;
  } else {
    fmt = ko6_format_color(dst_format, 0, false).fmt & 0xff;
  }

  // Outside a pass, or when the caller asks for it, caches and window scissor are set for direct
  // memory access over the full 0x3fff range. Inside a pass the pass's own state is kept unless
  // that flag is given.
  if ((blit_param & R3D_FLAG_FORCE_SYSMEM_STATE) || !cmd->state.pass) {
    ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_SYSMEM);
    ko6_emit_window_scissor<CHIP>(cs, 0, 0, 0x3fff, 0x3fff);
    if (CHIP >= A7XX && info->has_hw_bin_scaling) {
      clear_blit_regs(cs, CHIP == A8XX ? 0x8206 : 0x8008, {0});
      clear_blit_regs(cs, 0x88f5, {0});
    }
  }
  // A blit into tile memory keeps the bin configuration the pass has set; only other targets
  // replace it.
  if (!gmem_dst) {
    if (CHIP == A6XX) {
      clear_blit_regs(cs, 0x80a1, {0x00c00000});
      clear_blit_regs(cs, 0x8800, {0x00c00000});
    } else {
      clear_blit_regs(cs, CHIP == A8XX ? 0x8231 : 0x80a1, {0});
      clear_blit_regs(cs, 0x8800, {CHIP == A8XX ? 0u : 0x00c00000u});
      clear_blit_regs(cs, 0x8812, {0x3ff});
    }
  }

  const r3d_type type = clear                              ? R3D_TYPE_CLEAR
                        : (blit_param & R3D_FLAG_RECT_LIST) ? R3D_TYPE_MULTI_BLIT
                                                            : R3D_TYPE_BLIT;
  // The mask of 1 means one render target, so a clear takes the one-colour shader.
  r3d_common<CHIP>(cmd, cs, type, 1, blit_param & R3D_FLAG_ZSCALE, src_samples, dst_samples);

  clear_blit_regs(cs, 0xa98d, {1});
  clear_blit_regs(cs, 0x880c, {1});
  clear_blit_regs(cs, 0xa989, {0});
  clear_blit_regs(cs, 0x8865, {0xffff0000});
  clear_blit_regs(cs, 0x8870, {0});
  clear_blit_regs(cs, 0x8871, {0});
  static constexpr uint32_t depth_stencil[2][4] = {{0x8114, 0x8094, 0x8880, 0x8115}, {0x8086, 0x8089, 0x8880, 0x8087}};
  for (uint32_t r : depth_stencil[CHIP == A8XX]) clear_blit_regs(cs, r, {0});
  for (uint32_t r : {0x8888, 0x8889, 0x8887}) clear_blit_regs(cs, r, {0});

  clear_blit_regs(cs, 0xa996, {fmt | uint32_t(util_format_is_pure_sint(d)) << 8 | uint32_t(util_format_is_pure_uint(d)) << 9});
  // Bits 7 to 10 enable one component each. For packed depth/stencil, depth occupies the first
  // three (0x380) and stencil the fourth (0x400), so a single-aspect write keeps the other intact.
  uint32_t mask = 0x780;
  if (d == PIPE_FORMAT_Z24_UNORM_S8_UINT) {
    if (aspect_mask == VK_IMAGE_ASPECT_DEPTH_BIT) mask = 0x380;
    if (aspect_mask == VK_IMAGE_ASPECT_STENCIL_BIT) mask = 0x400;
  }
  clear_blit_regs(cs, 0x8820, {mask});
  if (CHIP == A8XX) clear_blit_regs(cs, 0xaa04, {mask});
  const bool srgb = util_format_description(d) && is_srgb(d);
  clear_blit_regs(cs, 0x880f, {srgb});
  clear_blit_regs(cs, 0xa98a, {srgb});
  clear_blit_regs(cs, CHIP == A8XX ? 0x8212 : 0x8100, {0});
  clear_blit_regs(cs, 0x8898, {0});
  if (CHIP == A7XX)
    for (uint32_t r : {0x810b, 0x8113, 0x88f4, 0xa9ad, 0x80f4}) clear_blit_regs(cs, r, {0});
  if (CHIP == A8XX)
    for (uint32_t r : {0x810b, 0x810f, 0x88f4, 0xa9ad, 0x8208}) clear_blit_regs(cs, r, {0});
  if (CHIP == A8XX)
    clear_blit_regs(cs, 0x8230, {0});
  else
    clear_blit_regs(cs, 0x80a0, {CHIP == A6XX && ubwc && (blit_param & R3D_FLAG_SELF_COPY) ? 10u : 2u});
  clear_blit_regs(cs, REG_8891, {1});
  clear_blit_regs(cs, 0x880e, {0});
  if (CHIP >= A7XX) clear_blit_regs(cs, 0xa9ac, {0});
  // Keeps the internal rectangle out of a primitives-generated query that was started outside the
  // pass.
  if (cmd->state.prims_generated_query_outside_pass)
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_PRIMITIVE_CTRS_STOP);
  // The blit has to happen whatever the app's condition says, so predication is turned off here
  // and back on in r3d_teardown.
  if (cmd->state.predication_active) {
    ko_cs_emit_pkt7(cs, CP_DRAW_PRED_ENABLE_LOCAL, 1);
    ko_cs_emit_dword(cs, 0);
  }
}

// Draws one rectangle from the two corners last loaded by r3d_coords, so it has to come after
// them.
void r3d_run(ko_cmd_buffer *, ko_cs *cs) {
  ko_cs_emit_pkt7(cs, CLEAR_BLIT_CP_DRAW_INDX_OFFSET, 3);
  ko_cs_emit_dword(cs, 0x88); // a two-vertex rectangle, indices generated
  ko_cs_emit_dword(cs, 1);
  ko_cs_emit_dword(cs, 2);
}

// Undoes what r3d_setup switched, restoring predication and the primitive counters. Without it,
// the app's later draws would ignore their condition and go uncounted.
template <chip CHIP> void r3d_teardown(ko_cmd_buffer *cmd, ko_cs *cs) {
  if (cmd->state.predication_active) {
    ko_cs_emit_pkt7(cs, CP_DRAW_PRED_ENABLE_LOCAL, 1);
    ko_cs_emit_dword(cs, 1);
  }
  clear_blit_regs(cs, REG_8891, {0});
  if (cmd->state.prims_generated_query_outside_pass)
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_PRIMITIVE_CTRS_START);
}

template <chip CHIP> void ko6_emit_window_scissor(ko_cs *cs, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2) {
  const uint32_t tl = x1 | y1 << 16, br = x2 | y2 << 16;
  clear_blit_regs(cs, CHIP == A8XX ? 0x8235 : 0x80f0, {tl, br});
  clear_blit_regs(cs, CHIP == A8XX ? 0x8507 : 0x840a, {tl, br});
}

template <chip CHIP> void ko6_emit_blit_scissor(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t view, bool align) {
  const VkRect2D &area = cmd->state.render_areas[view];
  // An empty area emits nothing, so the previous scissor stays in force; computing inclusive
  // corners from it would wrap.
  if (!area.extent.width || !area.extent.height) return;
  uint32_t x1 = uint32_t(area.offset.x), y1 = uint32_t(area.offset.y);
  uint32_t x2 = x1 + area.extent.width, y2 = y1 + area.extent.height;
  // Grows the area outward to whole alignment blocks. With a 16-pixel block, columns 20 to 50
  // (exclusive) become 16 to 64, and 63 is written as the last column.
  if (align) {
    const zp_dev_info *info = cmd->device->physical_device->info;
    const uint32_t aw = info->gmem_align_w, ah = info->gmem_align_h;
    x1 = x1 / aw * aw;
    y1 = y1 / ah * ah;
    x2 = (x2 + aw - 1) / aw * aw;
    y2 = (y2 + ah - 1) / ah * ah;
  }
  clear_blit_regs(cs, 0x88d1, {x1 | y1 << 16, (x2 - 1) | (y2 - 1) << 16});
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void r3d_src_common<CHIP>(ko_cmd_buffer *, ko_cs *, const uint32_t *, uint64_t, uint64_t, VkFilter);    \
  template void r3d_src<CHIP>(ko_cmd_buffer *, ko_cs *, const zpl6_view *, uint32_t, VkFilter, pipe_format);       \
  template void r3d_src_buffer<CHIP>(ko_cmd_buffer *, ko_cs *, pipe_format, uint64_t, uint32_t, uint32_t, uint32_t, \
                                     pipe_format);                                                                 \
  template void r3d_dst<CHIP>(ko_cs *, const zpl6_view *, uint32_t, pipe_format);                                  \
  template void r3d_dst_buffer<CHIP>(ko_cs *, pipe_format, uint64_t, uint32_t, pipe_format);                       \
  template void r3d_common<CHIP>(ko_cmd_buffer *, ko_cs *, r3d_type, uint32_t, bool, VkSampleCountFlagBits,         \
                                 VkSampleCountFlagBits);                                                           \
  template void r3d_setup<CHIP>(ko_cmd_buffer *, ko_cs *, pipe_format, pipe_format, uint32_t, uint32_t, bool, bool, \
                                VkSampleCountFlagBits, VkSampleCountFlagBits);                                     \
  template void r3d_teardown<CHIP>(ko_cmd_buffer *, ko_cs *);                                                      \
  template void ko6_emit_window_scissor<CHIP>(ko_cs *, uint32_t, uint32_t, uint32_t, uint32_t);                    \
  template void ko6_emit_blit_scissor<CHIP>(ko_cmd_buffer *, ko_cs *, uint32_t, bool);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

// ---- Aprons of subsampled images ----

void r3d_coords_multi(ko_cmd_buffer *cmd, ko_cs *cs, const VkRect2D *dst, const ko_rect2d_float *src, uint32_t count) {
  // Loads the corners of many rectangles at once. They go into a uniform buffer rather than
  // constants, so one draw can cover the whole list. On failure the error is recorded and no
  // descriptor is emitted.
  ko_cs sub;
  const VkResult result = ko_cs_begin_sub_stream_aligned(&cmd->substream_cs, count * 2, 4, &sub);
  if (result != VK_SUCCESS) {
    ko_cmd_set_error(cmd, __vk_errorf(cmd, result, "ko_clear_blit", __LINE__, nullptr));
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    const VkRect2D &d = dst[i];
    // Two vec4s per rectangle, with destination before source in each, the same layout r3d_coords
    // uses for one.
    const float rec[8] = {float(d.offset.x),
                          float(d.offset.y),
                          src[i].x0,
                          src[i].y0,
                          float(uint32_t(d.offset.x) + d.extent.width),
                          float(uint32_t(d.offset.y) + d.extent.height),
                          src[i].x1,
                          src[i].y1};
    for (float f : rec) ko_cs_emit_dword(&sub, std::bit_cast<uint32_t>(f));
  }
  const ko_cs_entry e = ko_cs_end_sub_stream(&cmd->substream_cs, &sub);
  const uint64_t va = e.bo->iova + e.offset;
  ko_cs_emit_pkt7(cs, CLEAR_BLIT_CP_LOAD_STATE6_GEOM, 5);
  // One uniform-buffer descriptor of the vertex stage, given inline.
  ko_cs_emit_dword(cs, (2u << 14) | CLEAR_BLIT_SB6_VS_SHADER << 18 | 1u << 22);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, uint32_t(va));
  // The address takes the low 17 bits and the size in vec4s starts at bit 17. Each rectangle has
  // two vec4s, so count << 18 equals (2 * count) << 17: 3 rectangles give 6.
  ko_cs_emit_dword(cs, uint32_t(va >> 32) | count << 18);
}

// Copies rectangles of one layer to other places in the same layer, reading and writing through
// the same view, in a single draw. It brings its own setup and teardown, and forces direct-memory
// state so that it also works inside a pass.
template <chip CHIP>
void blit_subsampled_apron(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *iview, VkFormat format, uint32_t layer,
                           const VkRect2D *dst, const ko_rect2d_float *src, uint32_t count) {
  const pipe_format pf = vk_format_to_pipe_format(format);
  const zpl6_view *view = &iview->view;
  // D32S8 keeps its aspects in separate planes, so the requested format selects which plane's view
  // to use.
  if (iview->image->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT)
    view = format == VK_FORMAT_S8_UINT ? iview->stencil_view : iview->depth_view;
  r3d_setup<CHIP>(cmd, cs, pf, pf, VK_IMAGE_ASPECT_COLOR_BIT, R3D_FLAG_RECT_LIST | R3D_FLAG_FORCE_SYSMEM_STATE |
                                                                  R3D_FLAG_SELF_COPY,
                  false, view->ubwc_enabled, VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_1_BIT);
  r3d_coords_multi(cmd, cs, dst, src, count);

  uint32_t desc[16];
  memcpy(desc, view->descriptor, sizeof desc);
  // Packed 24-bit depth is read back as its four bytes.
  if (is_z24(view->format) || view->format == PIPE_FORMAT_X24S8_UINT) {
    const uint32_t fmt = view->ubwc_enabled ? FMT6_Z24_UNORM_S8_UINT_AS_R8G8B8A8 : FMT6_8_8_8_8_UNORM;
    if (CHIP == A8XX)
      desc[3] = (desc[3] & ~0xffu) | fmt;
    else
      desc[0] = (desc[0] & ~(0xffu << 22)) | fmt << 22;
  }
  // The view's component mapping is reset to the identity, since a swizzled read would write the
  // channels back in a different order.
  if (CHIP == A8XX) {
    static constexpr uint8_t identity[4] = {0, 1, 2, 3};
    ko_desc_set_swiz(desc, identity);
  } else {
    desc[0] = (desc[0] & ~(0xfffu << 4)) | 0x688u << 4;
  }
  r3d_src_common<CHIP>(cmd, cs, desc, uint64_t(layer) * view->layer_stride, uint64_t(layer) * view->ubwc_layer_stride,
                       VK_FILTER_NEAREST);
  r3d_dst<CHIP>(cs, view, layer, pf);
  ko_cs_emit_pkt7(cs, CLEAR_BLIT_CP_DRAW_INDX_OFFSET, 3);
  ko_cs_emit_dword(cs, 0x88);
  ko_cs_emit_dword(cs, 1);
  // Two vertices per rectangle of the list.
  ko_cs_emit_dword(cs, 2 * count);
  r3d_teardown<CHIP>(cmd, cs);
}

template <chip CHIP>
void ko_blit_subsampled_apron(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *iview, bool depth, bool stencil,
                              uint32_t layer, const VkRect2D *dst, const ko_rect2d_float *src, uint32_t count) {
  // Other formats are copied in one go and ignore the depth and stencil flags. Only D32S8 needs a
  // separate copy for each plane asked for.
  if (iview->image->vk.format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
    blit_subsampled_apron<CHIP>(cmd, cs, iview, VkFormat(iview->vk.format), layer, dst, src, count);
    return;
  }
  if (depth) blit_subsampled_apron<CHIP>(cmd, cs, iview, VK_FORMAT_D32_SFLOAT, layer, dst, src, count);
  if (stencil) blit_subsampled_apron<CHIP>(cmd, cs, iview, VK_FORMAT_S8_UINT, layer, dst, src, count);
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void blit_subsampled_apron<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_image_view *, VkFormat, uint32_t,   \
                                            const VkRect2D *, const ko_rect2d_float *, uint32_t);                  \
  template void ko_blit_subsampled_apron<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_image_view *, bool, bool,        \
                                               uint32_t, const VkRect2D *, const ko_rect2d_float *, uint32_t);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

// ---- Buffer copies, updates and fills ----

namespace {

// Gives the largest copy unit that fits. Callers OR addresses and size together, because a low bit
// of the result is clear only if it is clear in all of them: 0x1010 with size 8 gives 0x1018 and
// so 4.
uint32_t align_class(uint64_t v) { return v % 16 == 0 ? 16 : v % 4 == 0 ? 4 : 1; }

// Source and destination share the format, so the choice affects only how many bytes a pixel
// moves, not their values.
pipe_format block_format(uint32_t block_size) {
  return block_size == 16 ? PIPE_FORMAT_R32G32B32A32_UINT
         : block_size == 4 ? PIPE_FORMAT_R32_UINT
                           : PIPE_FORMAT_R8_UNORM;
}

template <chip CHIP> void r2d_buffer_setup(ko_cmd_buffer *cmd, pipe_format format, bool clear) {
  if (!cmd->state.pass) ko_emit_cache_flush_ccu<CHIP>(cmd, &cmd->cs, KO_CCU_SYSMEM);
  r2d_setup_common<CHIP>(cmd, &cmd->cs, format, format, VK_IMAGE_ASPECT_COLOR_BIT, 0, clear, false, false);
}

} // namespace

// Stores that do not cover whole 64-byte lines go through the colour cache;
// it must hold nothing stale of them, so it is flushed and the GPU idled.
template <chip CHIP> void prepare_unaligned_store(ko_cmd_buffer *cmd) {
  ko_flush_for_access(&cmd->state.cache, KO_ACCESS_NONE, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE);
  // Added by hand, so the emission on the next line also waits for idle and not just for the
  // cache.
  cmd->state.cache.due_bits |= KO_FLUSH_WAIT_FOR_IDLE;
  ko_emit_cache_flush<CHIP>(cmd);
}

// Later readers of the unaligned store find it in the colour cache.
void declare_unaligned_store(ko_cmd_buffer *cmd) {
  // Only notes the write as pending; no commands are emitted here.
  ko_flush_for_access(&cmd->state.cache, KO_ACCESS_CCU_COLOR_INCOHERENT_WRITE, KO_ACCESS_NONE);
}

// Copies size bytes as a series of one-row blits. block_size must divide both addresses and the
// size, since offsets and lengths are turned into whole pixels. The flag is shared across calls,
// so a command with many regions pays for the flush at most once.
template <chip CHIP>
void copy_buffer(ko_cmd_buffer *cmd, uint64_t dst_va, uint64_t src_va, uint64_t size, uint32_t block_size,
                 bool *unaligned_store) {
  ko_cs *cs = &cmd->cs;
  // Only the destination and the size matter here, because a misaligned source is merely read.
  if (!*unaligned_store && ((dst_va | size) & 63)) {
    prepare_unaligned_store<CHIP>(cmd);
    *unaligned_store = true;
  }
  const pipe_format format = block_format(block_size);
  r2d_buffer_setup<CHIP>(cmd, format, false);
  for (uint64_t blocks = size / block_size; blocks;) {
    // Addresses are programmed at the 64-byte line below, and the remainder becomes a starting
    // pixel: destination remainder 16 with 4-byte blocks gives dst_x 4.
    const uint32_t src_x = uint32_t(src_va % 64) / block_size, dst_x = uint32_t(dst_va % 64) / block_size;
    // The side that starts further into its line sets the limit. With src_x 0 and dst_x 4 the
    // first row carries 16380 pixels, after which the destination is 64-byte aligned again.
    const uint32_t width =
        uint32_t(std::min<uint64_t>(blocks, std::min(ROW_PIXELS - src_x, ROW_PIXELS - dst_x)));
    r2d_src_buffer<CHIP>(cmd, cs, format, src_va & ~63ull, 0, src_x + width, 1, format);
    r2d_dst_buffer(cs, format, dst_va & ~63ull, 0, format);
    r2d_coords<CHIP>(cmd, cs, {int32_t(dst_x), 0}, {int32_t(src_x), 0}, {width, 1});
    r2d_run(cmd, cs);
    src_va += uint64_t(width) * block_size;
    dst_va += uint64_t(width) * block_size;
    blocks -= width;
  }
}

template <chip CHIP> void ko_CmdCopyBuffer2(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2 *info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  const ko_buffer *src = ko_buffer_from_handle(info->srcBuffer), *dst = ko_buffer_from_handle(info->dstBuffer);
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_start_copy_buffer(&cmd->trace, t, &cmd->cs, cmd);
  // One block size serves the whole command.
  uint32_t block_size = 16;
  // The least aligned region decides, so a single odd offset or size makes the whole command copy
  // byte by byte.
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkBufferCopy2 &r = info->pRegions[i];
    block_size = std::min(block_size, align_class((src->iova + r.srcOffset) | (dst->iova + r.dstOffset) | r.size));
  }
  bool unaligned = false;
  uint32_t total = 0;
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkBufferCopy2 &r = info->pRegions[i];
    copy_buffer<CHIP>(cmd, dst->iova + r.dstOffset, src->iova + r.srcOffset, r.size, block_size, &unaligned);
    total += uint32_t(r.size);
  }
  if (unaligned) declare_unaligned_store(cmd);
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_end_copy_buffer(&cmd->trace, t, &cmd->cs, total, unaligned);
}

template <chip CHIP>
void ko_CmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                        VkDeviceSize dataSize, const void *pData) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  const ko_buffer *dst = ko_buffer_from_handle(dstBuffer);
  ko_cs_memory mem;
  // Allocated in 64-byte units, rounded up: 100 bytes take two.
  VkResult result = ko_cs_alloc(&cmd->substream_cs, uint32_t((dataSize + 63) / 64), 16, &mem);
  if (result != VK_SUCCESS) {
    ko_cmd_set_error(cmd, __vk_errorf(cmd, result, "ko_clear_blit", __LINE__, nullptr));
    return;
  }
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_start_update_buffer(&cmd->trace, t, &cmd->cs, cmd);
  // The data is copied while recording, since Vulkan lets the application reuse pData as soon as
  // the call returns.
  memcpy(mem.map, pData, dataSize);
  const uint64_t dst_va = dst->iova + dstOffset;
  bool unaligned = false;
  // The block size depends only on destination and size, as the upload is allocated in 64-byte
  // units and does not limit it.
  copy_buffer<CHIP>(cmd, dst_va, mem.iova, dataSize, align_class(dst_va | dataSize), &unaligned);
  if (unaligned) declare_unaligned_store(cmd);
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_end_update_buffer(&cmd->trace, t, &cmd->cs, uint32_t(dataSize), unaligned);
}

// Fills with repeated one-row solid blits. Format and colour are set once before the loop, and
// only address and width change per row. va must be a multiple of 4.
template <chip CHIP>
void ko_cmd_fill_buffer(VkCommandBuffer commandBuffer, uint64_t va, uint64_t size, uint32_t value) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  ko_cs *cs = &cmd->cs;
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_start_fill_buffer(&cmd->trace, t, cs, cmd);
  const bool unaligned = (va | size) & 63;
  if (unaligned) prepare_unaligned_store<CHIP>(cmd);
  r2d_buffer_setup<CHIP>(cmd, PIPE_FORMAT_R32_UINT, true);
  VkClearValue clear = {};
  clear.color.uint32[0] = value;
  r2d_clear_value(cmd, cs, PIPE_FORMAT_R32_UINT, &clear);
  // Counts whole dwords, so up to 3 trailing bytes are left untouched: a size of 10 fills 8 bytes.
  for (uint64_t dwords = size / 4; dwords;) {
    const uint32_t dst_x = uint32_t(va % 64) / 4;
    const uint32_t width = uint32_t(std::min<uint64_t>(dwords, ROW_PIXELS - dst_x));
    r2d_dst_buffer(cs, PIPE_FORMAT_R32_UINT, va & ~63ull, 0, PIPE_FORMAT_R32_UINT);
    // Writes only the destination corners, both in row 0; a solid fill has no source rectangle.
    ko_cs_emit_pkt4(cs, reg_rect_base<CHIP>() + 5, 2);
    ko_cs_emit_dword(cs, dst_x);
    ko_cs_emit_dword(cs, dst_x + width - 1);
    r2d_run(cmd, cs);
    va += uint64_t(width) * 4;
    dwords -= width;
  }
  if (unaligned) declare_unaligned_store(cmd);
  if (const uint32_t t = clear_blit_traces(cmd))
    __trace_end_fill_buffer(&cmd->trace, t, cs, uint32_t(size), unaligned);
}

template <chip CHIP>
void ko_CmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset, VkDeviceSize size,
                      uint32_t data) {
  const ko_buffer *dst = ko_buffer_from_handle(dstBuffer);
  // VK_WHOLE_SIZE means the rest of the buffer after the offset. It has to be resolved before it
  // reaches the loop as a byte count.
  if (size == VK_WHOLE_SIZE) size = dst->vk.size - dstOffset;
  ko_cmd_fill_buffer<CHIP>(commandBuffer, dst->iova + dstOffset, size, data);
}

namespace {
using fill_fn = void (*)(VkCommandBuffer, uint64_t, uint64_t, uint32_t);
// Indexed by chip number minus 6, so the entries must stay in chip order.
constexpr fill_fn fill_by_chip[3] = {ko_cmd_fill_buffer<A6XX>, ko_cmd_fill_buffer<A7XX>, ko_cmd_fill_buffer<A8XX>};
} // namespace

// Entry for callers that have an address and no VkBuffer; it picks the chip variant from the
// device at run time.
void ko_cmd_fill_buffer_addr(VkCommandBuffer commandBuffer, uint64_t va, uint64_t size, uint32_t value) {
  const ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  fill_by_chip[cmd->device->physical_device->info->chip - 6](commandBuffer, va, size, value);
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void r2d_setup_common<CHIP>(ko_cmd_buffer *, ko_cs *, pipe_format, pipe_format, uint32_t, uint32_t,     \
                                       bool, bool, bool);                                                          \
  template void r2d_setup<CHIP>(ko_cmd_buffer *, ko_cs *, pipe_format, pipe_format, uint32_t, uint32_t, bool, bool, \
                                VkSampleCountFlagBits, VkSampleCountFlagBits);                                     \
  template void r2d_coords<CHIP>(ko_cmd_buffer *, ko_cs *, VkOffset2D, VkOffset2D, VkExtent2D);                    \
  template void r2d_src<CHIP>(ko_cmd_buffer *, ko_cs *, const zpl6_view *, uint32_t, VkFilter, pipe_format);       \
  template void r2d_src_buffer<CHIP>(ko_cmd_buffer *, ko_cs *, pipe_format, uint64_t, uint32_t, uint32_t, uint32_t, \
                                     pipe_format);                                                                 \
  template void r2d_dst<CHIP>(ko_cs *, const zpl6_view *, uint32_t, pipe_format);                                  \
  template void copy_buffer<CHIP>(ko_cmd_buffer *, uint64_t, uint64_t, uint64_t, uint32_t, bool *);                \
  template void prepare_unaligned_store<CHIP>(ko_cmd_buffer *);                                                    \
  template void ko_cmd_fill_buffer<CHIP>(VkCommandBuffer, uint64_t, uint64_t, uint32_t);                           \
  template void ko_CmdCopyBuffer2<CHIP>(VkCommandBuffer, const VkCopyBufferInfo2 *);                               \
  template void ko_CmdUpdateBuffer<CHIP>(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, const void *);     \
  template void ko_CmdFillBuffer<CHIP>(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, uint32_t);
// Lists the chip variants of the 2D and buffer templates that other files can link against.
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

VKAPI_ATTR void VKAPI_CALL ko_CmdCopyBuffer2(VkCommandBuffer commandBuffer, const VkCopyBufferInfo2 *info) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdCopyBuffer2, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdUpdateBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer,
                                              VkDeviceSize dstOffset, VkDeviceSize dataSize, const void *pData) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdUpdateBuffer, commandBuffer, dstBuffer,
               dstOffset, dataSize, pData);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdFillBuffer(VkCommandBuffer commandBuffer, VkBuffer dstBuffer, VkDeviceSize dstOffset,
                                            VkDeviceSize size, uint32_t data) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdFillBuffer, commandBuffer, dstBuffer, dstOffset,
               size, data);
}
