// The fixed-function state emitters of vertex input, rasterizer, depth and
// stencil, blend (with the LRZ blend class and the bandwidth estimate),
// sample locations and fragment shading rate.
#include <algorithm>
#include <cstring>

#include "util/format/u_format.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko6_state.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

// Each packet header carries the register count, so exactly one value has to follow it; a mismatch
// would make the next header be read as data.
void cmd_fixed_state_reg(ko_cs *cs, uint32_t r, uint32_t v) {
  ko_cs_emit_pkt4(cs, r, 1);
  ko_cs_emit_dword(cs, v);
}

// Writes v0 to register r and v1 to r + 1 under a single header, so it fits only values whose
// registers are adjacent, such as the depth bounds at 0x8878 and 0x8879.
void reg2(ko_cs *cs, uint32_t r, uint32_t v0, uint32_t v1) {
  ko_cs_emit_pkt4(cs, r, 2);
  ko_cs_emit_dword(cs, v0);
  ko_cs_emit_dword(cs, v1);
}

// Copies the bit pattern instead of converting the number: 1.0f gives 0x3f800000, not 1.
uint32_t cmd_fixed_state_fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

const zp_dev_info &info(const ko_cs *cs) { return *cs->device->physical_device->info; }

// Logic ops other than CLEAR, COPY, COPY_INVERTED and SET read the destination.
bool logic_op_reads_dst(const vk_color_blend_state *cb) {
  // 0x9009 has bits 0, 3, 12 and 15 set, the values of the four ops that ignore the destination.
  // Ops above 15 are tested first, which keeps the shift in range and counts them as reading.
  return cb->logic_op_enable && (cb->logic_op > 15 || !((0x9009u >> cb->logic_op) & 1));
}

// The index is the attachment's slot in the subpass, not the shader output location that color_map
// gives for it.
pipe_format color_format(const vk_render_pass_state *rp, uint32_t i) {
  return vk_format_to_pipe_format(VkFormat(rp->color_attachment_formats[i]));
}

// Logic ops do not apply to float and sRGB formats; a format without a
// description counts as neither.
bool logic_op_applies(pipe_format f) {
  if (f == PIPE_FORMAT_NONE) return true;
  return !util_format_is_float(f) && util_format_description(f)->colorspace != UTIL_FORMAT_COLORSPACE_SRGB;
}

// One range check is enough because the four SRC1 factors have consecutive values, 15 to 18.
bool is_dual_src_factor(uint8_t f) { return f >= VK_BLEND_FACTOR_SRC1_COLOR && f <= VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA; }

// Size in bits of the channel swizzle position `pos` selects, 0 for none.
uint32_t swizzled_bits(const util_format_description_record *d, uint32_t pos) {
  // Swizzle values 0 to 3 name a stored channel, higher ones a constant or nothing. A format
  // without alpha therefore gives 0 bits at position 3.
  const uint32_t s = d->swizzle[pos];
  return s < 4 ? d->channel[s].size : 0;
}

} // namespace

// Each input takes two dwords, so input i lands at 0xa090 + 2 * i. With no inputs nothing is
// written, not even an empty packet.
template <chip CHIP> void ko6_emit_vertex_input(ko_cs *cs, const vk_vertex_input_state *vi, uint32_t inputs) {
  if (!inputs) return;
  ko_cs_emit_pkt4(cs, 0xa090, 2 * inputs);
  for (uint32_t i = 0; i < inputs; i++) {
    // An input without a valid attribute still writes its two dwords: the header has promised 2 *
    // inputs values, and skipping them would shift each later attribute into the wrong slot.
    if (!((vi->attributes_valid >> i) & 1)) {
      ko_cs_emit_dword(cs, 0);
      ko_cs_emit_dword(cs, 0);
      continue;
    }
    const auto &a = vi->attributes[i];
    const auto &b = vi->bindings[a.binding];
    const pipe_format f = vk_format_to_pipe_format(VkFormat(a.format));
    const ko_native_format nf = ko6_format_vtx(f);
    // Binding 2 at offset 16 gives 2 | 16 << 5 = 0x202 in the low bits. The offset field holds 12
    // bits, so 4095 is the largest that fits. Bit 31 is set for normalized and scaled formats as
    // well as float ones, since only pure integer formats clear it.
    ko_cs_emit_dword(cs, (a.binding & 0x1f) | (a.offset & 0xfff) << 5 |
                             uint32_t(b.input_rate == VK_VERTEX_INPUT_RATE_INSTANCE) << 17 | uint32_t(nf.fmt) << 20 |
                             uint32_t(nf.swap & 3) << 28 | 1u << 30 | uint32_t(!util_format_is_pure_integer(f)) << 31);
    // The divisor belongs to the binding, so attributes that share a binding repeat the same
    // value.
    ko_cs_emit_dword(cs, b.divisor);
  }
}

// All fields are computed first and then written to the registers of the chip generation. The A8XX
// and A6XX branches return early, so what follows the last branch is A7XX only.
template <chip CHIP>
void ko6_emit_rast(ko_cs *cs, const vk_rasterization_state *rs, const vk_viewport_state *vp, bool multiview,
                   bool per_view_viewport, bool fs_disabled) {
  const bool clamp = rs->depth_clamp_enable;
  // Clipping is off when disabled outright, or when it is left to follow clamping and depth clamp
  // is on.
  const bool clip_off = rs->depth_clip_enable == VK_DEPTH_CLIP_ENABLE_FALSE ||
                        (rs->depth_clip_enable == VK_DEPTH_CLIP_ENABLE_NOT_CLAMP && clamp);
  const uint32_t fill = 3 - std::min<uint32_t>(rs->polygon_mode, 2);
  const bool cons = rs->conservative_mode == VK_CONSERVATIVE_RASTERIZATION_MODE_OVERESTIMATE_EXT;
  // Half the line width in quarter units, truncated: width 1.0 gives 2 and 8.0 gives 16. The field
  // has 8 bits, so 127.5 is the widest line that fits.
  const uint32_t half_width = uint32_t(int32_t(rs->line.width * 0.5f * 4.0f)) & 0xff;
  const bool mv_pv = multiview && per_view_viewport;
  const uint32_t discard = uint32_t(rs->rasterizer_discard_enable) << 2 | rs->rasterization_stream;
  // Zero unless overestimation is on; then 3 with no extra size and 5 with any other extra size.
  const uint32_t cons_cntl = cons ? 1 | (rs->extra_primitive_overestimation_size == 0.0f ? 2 : 4) : 0;
  const uint32_t fs_off = CHIP == A6XX ? 0 : uint32_t(fs_disabled);

  // Back-face culling with clockwise front faces and line width 1.0 gives 2 | 4 | 2 << 3 = 0x16
  // before the flags from bit 11 up are added.
  uint32_t cull = (rs->cull_mode & 3) | uint32_t(rs->front_face == VK_FRONT_FACE_CLOCKWISE) << 2 | half_width << 3 |
                  uint32_t(rs->depth_bias.enable) << 11 |
                  uint32_t(rs->line.mode != VK_LINE_RASTERIZATION_MODE_BRESENHAM) << 13 | uint32_t(multiview) << 17;
  // A8XX takes the multiview and per-view viewport flags in a register of its own, 0x820c, so they
  // stay out of this word there.
  if (CHIP != A8XX) cull |= uint32_t(multiview) << 18 | uint32_t(mv_pv) << 19;
  // One decision drives both bits 1 and 2. Bit 5 follows depth clamp on A6XX only and is set on
  // later chips; ko6_emit_rb_depth_cntl makes the same choice for its own bit 5, so change both
  // together.
  const uint32_t clip = uint32_t(clip_off) << 1 | uint32_t(clip_off) << 2 |
                        uint32_t(CHIP == A6XX ? clamp : true) << 5 |
                        uint32_t(!vp->depth_clip_negative_one_to_one) << 6 | 1u << 7;

  if (CHIP == A8XX) {
    cmd_fixed_state_reg(cs, 0x8209, cull);
    cmd_fixed_state_reg(cs, 0x820c, uint32_t(multiview) | uint32_t(mv_pv) << 1);
    cmd_fixed_state_reg(cs, 0x8200, clip);
    // The polygon mode is held in four registers on this generation, and all of them must get the
    // same value.
    cmd_fixed_state_reg(cs, 0x930e, fill);
    cmd_fixed_state_reg(cs, 0x9812, fill);
    cmd_fixed_state_reg(cs, 0x8211, fill);
    cmd_fixed_state_reg(cs, 0x9306, fill);
    cmd_fixed_state_reg(cs, 0x930d, discard);
    cmd_fixed_state_reg(cs, 0x8801, uint32_t(cons) << 11 | fs_off << 7);
    cmd_fixed_state_reg(cs, 0x8088, fs_off << 7);
    cmd_fixed_state_reg(cs, 0xa9aa, fs_off);
    cmd_fixed_state_reg(cs, 0x9b08, cons);
    cmd_fixed_state_reg(cs, 0x820d, cons_cntl);
    reg2(cs, 0x820a, 0xffc00001, 0x10);
    return;
  }
  cmd_fixed_state_reg(cs, 0x8090, cull);
  cmd_fixed_state_reg(cs, 0x8000, clip);
  cmd_fixed_state_reg(cs, 0x9108, fill);
  if (CHIP == A6XX) {
    cmd_fixed_state_reg(cs, 0x9981, fill);
    // Of the A6XX chips only the a702 gets this extra copy of the polygon mode, in a register that
    // A7XX also uses.
    if (info(cs).is_a702) cmd_fixed_state_reg(cs, 0x9307, fill);
    cmd_fixed_state_reg(cs, 0x9107, discard);
    cmd_fixed_state_reg(cs, 0x9980, discard);
    reg2(cs, 0x8091, 0xffc00001, 0x10);
    // ko6_emit_fragment_shading_rate writes nothing on A6XX, so chips with the legacy rate flag
    // get these four registers zeroed here.
    if (info(cs).has_legacy_pipeline_shading_rate)
      for (uint32_t r : {0x8a00u, 0x8a10u, 0x8a20u, 0x8a30u}) cmd_fixed_state_reg(cs, r, 0);
    return;
  }
  cmd_fixed_state_reg(cs, 0x9809, fill);
  cmd_fixed_state_reg(cs, 0x9307, fill);
  cmd_fixed_state_reg(cs, 0x9107, discard);
  cmd_fixed_state_reg(cs, 0x9317, discard);
  cmd_fixed_state_reg(cs, 0x8801, uint32_t(cons) << 11 | fs_off << 7);
  cmd_fixed_state_reg(cs, 0x8116, fs_off << 7);
  cmd_fixed_state_reg(cs, 0xa9aa, fs_off);
  cmd_fixed_state_reg(cs, 0x980a, cons);
  cmd_fixed_state_reg(cs, 0x8099, cons_cntl);
  reg2(cs, 0x8091, 0xffc00001, 0x10);
}

template <chip CHIP>
void ko6_emit_depth_stencil(ko_cs *cs, const vk_depth_stencil_state *ds, const vk_render_pass_state *rp) {
  // The API test flag alone is not enough: without a stencil attachment, bit 0x200, the test is
  // off. The && makes the result 0 or 1, which the shifts below rely on.
  const uint32_t enable = ds->stencil.test_enable && (rp->attachments & 0x200);
  const auto &f = ds->stencil.front, &b = ds->stencil.back;
  // Each face has four 3-bit fields, front from bit 8 and back from bit 20, so the back face fills
  // the word up to bit 31. A front compare of ALWAYS, 7, adds 0x700.
  cmd_fixed_state_reg(cs, 0x8880,
      enable | enable << 1 | enable << 2 | uint32_t(f.op.compare & 7) << 8 | uint32_t(f.op.fail & 7) << 11 |
          uint32_t(f.op.pass & 7) << 14 | uint32_t(f.op.depth_fail & 7) << 17 | uint32_t(b.op.compare & 7) << 20 |
          uint32_t(b.op.fail & 7) << 23 | uint32_t(b.op.pass & 7) << 26 | uint32_t(b.op.depth_fail & 7) << 29);
  cmd_fixed_state_reg(cs, CHIP == A8XX ? 0x8087 : 0x8115, enable);
  // Front values go in the low byte and back values in the next one, here and in the two writes
  // below. They are written even with the test off.
  cmd_fixed_state_reg(cs, 0x8888, f.compare_mask | uint32_t(b.compare_mask) << 8);
  cmd_fixed_state_reg(cs, 0x8889, f.write_mask | uint32_t(b.write_mask) << 8);
  cmd_fixed_state_reg(cs, 0x8887, f.reference | uint32_t(b.reference) << 8);
}

// rs may be null: only A6XX looks at it, and null then counts as no depth clamp.
template <chip CHIP>
void ko6_emit_rb_depth_cntl(ko_cs *cs, const vk_depth_stencil_state *ds, const vk_render_pass_state *rp,
                            const vk_rasterization_state *rs) {
  const uint32_t mirror = CHIP == A8XX ? 0x8086 : 0x8114;
  // Without a depth attachment the control, its mirror and the bounds are all zeroed, so nothing
  // from an earlier draw stays active. ds is not read on this path.
  if (!(rp->attachments & 0x100)) {
    cmd_fixed_state_reg(cs, 0x8871, 0);
    cmd_fixed_state_reg(cs, mirror, 0);
    reg2(cs, 0x8878, 0, 0);
    return;
  }
  const auto &d = ds->depth;
  uint32_t test = 0, write = 0, op = d.compare_op & 7;
  // Vulkan performs no depth writes while the depth test is off, so the write flag is taken over
  // only inside this branch.
  if (d.test_enable) {
    test = 1;
    write = d.write_enable;
  } else if (d.bounds_test.enable && info(cs).depth_bounds_require_depth_test_quirk) {
    // These GPUs only test the bounds with depth testing on: test, but always pass.
    test = 1;
    op = VK_COMPARE_OP_ALWAYS;
  }
  // NEVER and ALWAYS give their result without the stored depth, so they need no read; the bounds
  // test needs one whatever the compare op. This uses the API flag rather than `test`, which the
  // quirk above may have forced on.
  const bool read = (d.test_enable && op != VK_COMPARE_OP_NEVER && op != VK_COMPARE_OP_ALWAYS) || d.bounds_test.enable;
  // Test and write with LESS, value 1, on A7XX gives 1 | 2 | 4 | 0x20 | 0x40 = 0x67.
  cmd_fixed_state_reg(cs, 0x8871,
      test | write << 1 | op << 2 | uint32_t(CHIP == A6XX ? rs && rs->depth_clamp_enable : true) << 5 |
          uint32_t(read) << 6 | uint32_t(d.bounds_test.enable) << 7 | uint32_t(CHIP == A8XX) << 8);
  cmd_fixed_state_reg(cs, mirror, test);
  reg2(cs, 0x8878, cmd_fixed_state_fbits(d.bounds_test.min), cmd_fixed_state_fbits(d.bounds_test.max));
}

// Indexed by the VkLogicOp value, so the order of the entries must follow that enum: COPY, 3,
// yields 0xc.
const uint8_t ko6_rop::lookup[16] = {0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe,
                                     0x1, 0x9, 0x5, 0xd, 0x3, 0xb, 0x7, 0xf};
// Indexed by VkBlendFactor, in enum order. The largest entry, 0x17, fits the 5 bits that each
// factor has in the blend word.
const uint8_t ko6_blend_factor::lookup[19] = {0x0, 0x1, 0x4, 0x5, 0x8, 0x9, 0x6, 0x7, 0xa, 0xb,
                                              0xc, 0xd, 0xe, 0xf, 0x10, 0x14, 0x15, 0x16, 0x17};

namespace {
// A value past the end of the table gives 0, the same as VK_BLEND_FACTOR_ZERO, instead of reading
// out of bounds.
uint32_t factor(uint8_t f) { return f < 19 ? ko6_blend_factor::lookup[f] : 0; }
} // namespace

// Walks the attachments twice: first to collect which outputs read the destination, then to write
// the registers of each output. State is indexed by attachment i, but registers and mask bits by
// the location that color_map assigns; 255 means the attachment has none.
template <chip CHIP>
void ko6_emit_blend(ko_cs *cs, const vk_color_blend_state *cb, const vk_color_attachment_location_state *cal,
                    const vk_render_pass_state *rp, bool alpha_to_coverage, bool alpha_to_one, uint32_t sample_mask) {
  const uint32_t rop = ko6_rop::lookup[cb->logic_op & 15];
  // When the instance option emulates alpha to coverage, the hardware bit must stay off.
  const bool hw_a2c = alpha_to_coverage && !cs->device->physical_device->instance->options.emulate_alpha_to_coverage;
  const uint32_t n = std::min<uint32_t>(cb->attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA);
  // With no color attachments but hardware alpha to coverage, one slot is still walked, so that
  // its output is programmed with zero control and counted in `locations`.
  const uint32_t count = n ? n : uint32_t(hw_a2c);
  const bool dst_logic = logic_op_reads_dst(cb);

  uint32_t reads = 0;
  bool dual = false;
  for (uint32_t i = 0; i < n; i++) {
    const auto &a = cb->attachments[i];
    // Gathered before the skip below, so factors of attachments that are not written, or do not
    // blend, count too.
    dual |= is_dual_src_factor(a.src_color_blend_factor) || is_dual_src_factor(a.dst_color_blend_factor) ||
            is_dual_src_factor(a.src_alpha_blend_factor) || is_dual_src_factor(a.dst_alpha_blend_factor);
    const uint32_t loc = cal->color_map[i];
    if (!((cb->color_write_enables >> i) & 1) || loc == 255) continue;
    // An enabled logic op replaces blending. If it reads the destination, the attachments it
    // applies to count as reads; if not, as with COPY, none do. Blending at locations 0 and 2
    // gives reads = 5.
    if (dst_logic ? logic_op_applies(color_format(rp, i)) : a.blend_enable && !cb->logic_op_enable)
      reads |= 1u << (loc & 7);
  }

  const uint32_t common = reads | 0x100 | uint32_t(dual) << 9 | uint32_t(hw_a2c) << 10;
  cmd_fixed_state_reg(cs, 0xa989, common | (CHIP == A8XX ? uint32_t(alpha_to_one) << 11 : 0));
  cmd_fixed_state_reg(cs, 0x8865, common | uint32_t(alpha_to_one) << 11 | (sample_mask & 0xffff) << 16);

  // Becomes the highest location in use plus one, not the number of attachments: locations 0 and 3
  // give 4.
  uint32_t locations = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t loc = cal->color_map[i];
    if (loc == 255) continue;
    uint32_t control = 0, blend = 0;
    // The i < n test keeps the slot added for alpha to coverage from reading attachment state that
    // does not exist. An attachment with writes off still gets its registers written, as zeros, so
    // no older setting survives.
    if (i < n && ((cb->color_write_enables >> i) & 1)) {
      const auto &a = cb->attachments[i];
      const uint32_t blends = a.blend_enable && !cb->logic_op_enable;
      // Blending with all four channels written and logic op 0 gives 3 | 0xf << 7 = 0x783.
      control = blends | blends << 1 | uint32_t(cb->logic_op_enable && logic_op_applies(color_format(rp, i))) << 2 |
                rop << 3 | uint32_t(a.write_mask & 0xf) << 7;
      // Source alpha and one minus source alpha with ADD give 0x706 in the color half; the alpha
      // half has the same layout 16 bits higher.
      blend = factor(a.src_color_blend_factor) | (a.color_blend_op & 7) << 5 | factor(a.dst_color_blend_factor) << 8 |
              factor(a.src_alpha_blend_factor) << 16 | (a.alpha_blend_op & 7) << 21 |
              factor(a.dst_alpha_blend_factor) << 24;
    }
    // Registers of neighboring locations are 8 apart, so location 2 starts at 0x8830.
    reg2(cs, 0x8820 + 8 * (loc & 7), control, blend);
    // The mask 0x783 keeps the blend bits and the write mask and drops the logic op fields.
    if (CHIP == A8XX) cmd_fixed_state_reg(cs, 0xaa04 + (loc & 7), control & 0x783);
    locations = std::max(locations, (loc & 7) + 1);
  }
  cmd_fixed_state_reg(cs, 0xa98d, locations);
  cmd_fixed_state_reg(cs, 0x880c, locations);
}

// Returns 1 if color already in an attachment can remain visible or be read, 2 if attachments
// exist but no color is written, and 0 otherwise. The order of the tests matters: a
// destination-reading logic op wins over everything, and the case of no writes must come before
// that of partial writes.
uint32_t ko6_calc_blend_lrz(const vk_color_blend_state *cb, const vk_render_pass_state *rp) {
  if (logic_op_reads_dst(cb)) return 1;
  const uint32_t n = std::min<uint32_t>(cb->attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA);
  if (!n) return 0;
  uint32_t present = 0, written = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!rp->color_attachment_formats[i]) continue;
    present++;
    if (((cb->color_write_enables >> i) & 1) && cb->attachments[i].write_mask) written++;
  }
  if (!present) return 0;
  if (!written) return 2;
  // Compared with n, not with `present`: two attachments of which one is written give 1.
  if (written < n) return 1;
  for (uint32_t i = 0; i < n; i++) {
    if (!rp->color_attachment_formats[i]) continue;
    const auto &a = cb->attachments[i];
    // Only channels the format has must be written: a two-channel format needs mask 3, a
    // four-channel one 0xf.
    const uint32_t all = (1u << util_format_description(color_format(rp, i))->channel_count) - 1;
    if (a.blend_enable || !((cb->color_write_enables >> i) & 1) || (a.write_mask & all) != all) return 1;
  }
  return 0;
}

// Adds up the bits per sample that color writes move, counting an attachment twice when it is also
// read. A blended 32-bit format counts 64 bits, so 8 bytes.
void ko_calc_bandwidth(ko_bandwidth *bw, const vk_color_blend_state *cb, const vk_render_pass_state *rp) {
  const bool dst_read = logic_op_reads_dst(cb);
  const uint32_t n = std::min<uint32_t>(cb->attachment_count, VK_MAX_COLOR_ATTACHMENTS_ZUNA);
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!((cb->color_write_enables >> i) & 1)) continue;
    const pipe_format f = color_format(rp, i);
    const auto &a = cb->attachments[i];
    uint32_t bits = 0;
    if (f != PIPE_FORMAT_NONE) {
      const auto *d = util_format_description(f);
      // A full mask takes the whole block, including padding bits; a partial one adds only the
      // written channels, so red alone in an 8-bit RGBA format counts 8.
      if ((a.write_mask & 0xf) == 0xf)
        bits = d->block_bits;
      else if (d->colorspace == UTIL_FORMAT_COLORSPACE_RGB || d->colorspace == UTIL_FORMAT_COLORSPACE_SRGB)
        for (uint32_t c = 0; c < 4; c++)
          if ((a.write_mask >> c) & 1) bits += swizzled_bits(d, c);
    }
    total += bits;
    if (a.blend_enable || dst_read) total += bits;
  }
  // Divided once after the sum, so odd bits of several attachments add up before the remainder is
  // dropped: 10 + 10 bits give 2 bytes.
  bw->color_bandwidth_per_sample = total / 8;
  // Position 0 selects depth and 1 stencil, and the result is in bits: 24 and 8 for D24S8. Formats
  // that are neither give 0.
  auto zs_bits = [](uint32_t vk_format, uint32_t pos) {
    const pipe_format f = vk_format_to_pipe_format(VkFormat(vk_format));
    const auto *d = util_format_description(f);
    return f != PIPE_FORMAT_NONE && d->colorspace == UTIL_FORMAT_COLORSPACE_ZS ? swizzled_bits(d, pos) : 0;
  };
  // Without the attachment the field is left as it came in, so the caller has to initialize bw.
  if (rp->attachments & 0x100) bw->depth_cpp_per_sample = zs_bits(rp->depth_attachment_format, 0);
  if (rp->attachments & 0x200) bw->stencil_cpp_per_sample = zs_bits(rp->stencil_attachment_format, 1);
  bw->valid = true;
}

template <chip CHIP> void ko6_emit_sample_locations(ko_cs *cs, bool enable, const vk_sample_locations_state *sl) {
  const uint32_t e = enable ? 2 : 0;
  if (CHIP == A8XX) {
    cmd_fixed_state_reg(cs, 0x8237, e);
    cmd_fixed_state_reg(cs, 0x8804, e);
  } else {
    cmd_fixed_state_reg(cs, 0x80a4, e);
    cmd_fixed_state_reg(cs, 0x8804, e);
    cmd_fixed_state_reg(cs, 0xb304, e);
  }
  // The enable words above are written in both cases, so turning the feature off takes effect; sl
  // is not read then.
  if (!enable) return;
  // Converts to sixteenths of a pixel: 0.5 gives 8. Clamping to 0.9375 caps the result at 15,
  // since 16 would spill into the neighboring 4-bit field. Negative values and NaN fail the
  // comparison and give 0.
  auto q = [](float v) { return v > 0.0f ? uint32_t(std::min(v, 0.9375f) * 16.0f) : 0u; };
  uint64_t l = 0;
  // Each sample takes one byte of the 64-bit value, so at most eight fit.
  const uint32_t samples = std::min<uint32_t>(sl->per_pixel, 8);
  for (uint32_t i = 0; i < samples; i++)
    l |= uint64_t(q(sl->locations[i].x) | q(sl->locations[i].y) << 4) << (8 * i);
  const uint32_t lo = uint32_t(l), hi = uint32_t(l >> 32);
  // The same pair goes to each block whose enable was written above: two on A8XX, three on the
  // others.
  reg2(cs, CHIP == A8XX ? 0x8238 : 0x80a5, lo, hi);
  reg2(cs, 0x8805, lo, hi);
  if (CHIP != A8XX) reg2(cs, 0xb305, lo, hi);
}

template <chip CHIP>
void ko6_emit_fragment_shading_rate(ko_cs *cs, const vk_fragment_shading_rate_state *fsr, bool att, bool prim,
                                    bool forced) {
  // No A6XX GPU has attachment shading rate; its slot carries the primitive mode.
  if (CHIP == A6XX) return;
  const uint32_t rate_reg = CHIP == A8XX ? 0x8208 : 0x80f4;
  // A rate of 1x1 with both combiners on KEEP changes nothing, so the three registers are zeroed.
  // `forced` skips this shortcut but cannot help when fsr is null.
  if (!fsr || (!forced && fsr->fragment_size.width == 1 && fsr->fragment_size.height == 1 &&
               fsr->combiner_ops[0] == VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR &&
               fsr->combiner_ops[1] == VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR)) {
    cmd_fixed_state_reg(cs, 0x88f4, 0);
    cmd_fixed_state_reg(cs, 0xa9ad, 0);
    cmd_fixed_state_reg(cs, rate_reg, 0);
    return;
  }
  const uint32_t op0 = fsr->combiner_ops[0], op1 = fsr->combiner_ops[1];
  // The second combiner comes last, so an attachment rate that replaces makes the pipeline and
  // primitive rates irrelevant, and both are marked unused below.
  const bool att_replace = att && op1 == VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR;
  const bool att_used = att && op1 != VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR;
  const bool prim_used = prim && op0 != VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR && !att_replace;
  // The pipeline rate also drops out when the primitive rate replaces it in the first combiner.
  const bool pipe_used = !att_replace && !(prim && op0 == VK_FRAGMENT_SHADING_RATE_COMBINER_OP_REPLACE_KHR);
  // Sizes 1, 2 and 4 give 0, 1 and 2. Zero is handled apart because __builtin_clz(0) is undefined.
  auto log2 = [](uint32_t v) { return v ? 31 - uint32_t(__builtin_clz(v)) : 0u; };
  // A 2x2 pipeline rate with both combiners on KEEP gives 1 | 1 << 1 | 1 << 3 = 0xb, plus bit 12
  // on A8XX.
  const uint32_t rate = uint32_t(pipe_used) | (log2(fsr->fragment_size.width) & 3) << 1 |
                        (log2(fsr->fragment_size.height) & 3) << 3 | (op0 & 7) << 5 | (op1 & 7) << 8 |
                        uint32_t(att_used) << 13 | uint32_t(prim_used) << 20 | (CHIP == A8XX ? 1u << 12 : 0);
  // These two registers repeat the usage flags of `rate` at other bit positions, so all three must
  // be derived from the same values.
  cmd_fixed_state_reg(cs, 0x88f4, 4 | uint32_t(pipe_used) << 4 | uint32_t(att_used) << 5 | uint32_t(prim_used) << 18);
  cmd_fixed_state_reg(cs, 0xa9ad, uint32_t(pipe_used) | uint32_t(att_used) << 1 | uint32_t(prim_used) << 3);
  cmd_fixed_state_reg(cs, rate_reg, rate);
}

// The templates are defined in this source file, so other files can link only to the instances
// listed here. A changed signature or a new emitter must be repeated in this list.
#define KO_INSTANTIATE(C)                                                                                          \
  template void ko6_emit_vertex_input<C>(ko_cs *, const vk_vertex_input_state *, uint32_t);                       \
  template void ko6_emit_rast<C>(ko_cs *, const vk_rasterization_state *, const vk_viewport_state *, bool, bool,   \
                                 bool);                                                                            \
  template void ko6_emit_depth_stencil<C>(ko_cs *, const vk_depth_stencil_state *, const vk_render_pass_state *);  \
  template void ko6_emit_rb_depth_cntl<C>(ko_cs *, const vk_depth_stencil_state *, const vk_render_pass_state *,   \
                                          const vk_rasterization_state *);                                         \
  template void ko6_emit_blend<C>(ko_cs *, const vk_color_blend_state *, const vk_color_attachment_location_state *, \
                                  const vk_render_pass_state *, bool, bool, uint32_t);                             \
  template void ko6_emit_sample_locations<C>(ko_cs *, bool, const vk_sample_locations_state *);                    \
  template void ko6_emit_fragment_shading_rate<C>(ko_cs *, const vk_fragment_shading_rate_state *, bool, bool, bool);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
