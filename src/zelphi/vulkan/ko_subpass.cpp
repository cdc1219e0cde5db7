// Subpass start and end in the render-pass body. Everything that only one
// render mode needs sits in a conditional block of that mode, so the body
// recorded once serves a direct replay and every tile of a tiled one.
#include "zelphi/vulkan/ko_subpass.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/log.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

// Records the work at both edges of a subpass. ko_emit_subpass_begin loads, unresolves and clears
// attachments, collecting resolve work in a group that it flushes, then programs the depth, colour
// and input-attachment state. ko_emit_subpass_stores ends the subpass with stores from tile memory
// for the tiled mode and resolves for the direct one. Both take the pass, framebuffer, tiling and
// render areas from cmd->state, which must be set up first. Loads and clears belong to an
// attachment's first subpass, stores to its last.
const ko_render_pass *pass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_render_pass *>(cmd->state.pass); }
const ko_framebuffer *fb_of(const ko_cmd_buffer *cmd) {
  return static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
}
// Views held in the command state win over the framebuffer's own. The fallback gives null when
// there is no framebuffer or the index lies beyond its attachments.
const ko_image_view *view_of(const ko_cmd_buffer *cmd, uint32_t a) {
  if (cmd->state.attachments) return static_cast<const ko_image_view *const *>(cmd->state.attachments)[a];
  const ko_framebuffer *fb = fb_of(cmd);
  return fb && a < fb->attachment_count ? fb->attachments[a] : nullptr;
}
const zp_dev_info *info_of(const ko_cmd_buffer *cmd) { return cmd->device->physical_device->info; }

// Writes consecutive registers starting at r. The packet's count comes from the list itself, so
// header and payload cannot disagree.
void reg(ko_cs *cs, uint32_t r, std::initializer_list<uint32_t> values) {
  ko_cs_emit_pkt4(cs, r, uint32_t(values.size()));
  for (uint32_t v : values) ko_cs_emit_dword(cs, v);
}

void wait_for_idle(ko_cs *cs) { ko_cs_emit_pkt7(cs, 0x26, 0); }

// Loads may test the bin's visibility only when a binning pass can run.
bool cond_load_store_allowed(const ko_cmd_buffer *cmd) {
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, cmd->state.tiling);
  // A raw performance query inside the pass also rules the test out.
  return vsc->binning_allowed && pass_of(cmd)->cond_load_store_any && !cmd->state.rp.raw_perf_query_in_pass;
}

// The unaligned scissor of the GMEM clears, written only for a non-empty area.
void clear_scissor(ko_cmd_buffer *cmd, ko_cs *cs) {
  const VkRect2D &r = cmd->state.render_areas[0];
  // With a zero extent the inclusive corner below would wrap around when 1 is subtracted.
  if (!r.extent.width || !r.extent.height) return;
  const uint32_t x = uint32_t(r.offset.x), y = uint32_t(r.offset.y);
  // Both corners are inclusive: an offset of (16, 8) with an extent of 100 by 50 gives 16 and 8 in
  // the first word, 115 and 57 in the second.
  reg(cs, 0x88d1, {x | y << 16, (x + r.extent.width - 1) | (y + r.extent.height - 1) << 16});
}

// The subpass must be an element of the pass's own array, because the index is a pointer
// difference.
uint32_t subpass_index(const ko_render_pass *pass, const ko_subpass *sp) { return uint32_t(sp - pass->subpasses); }

template <chip CHIP> void emit_depth_stencil(ko_cmd_buffer *cmd, const ko_subpass *sp, ko_cs *cs) {
  constexpr uint32_t FORMAT_REG = CHIP == A8XX ? 0x808d : 0x8098;
  const uint32_t a = sp->depth_stencil_attachment;
  // Without a depth attachment the registers are zeroed, since values from an earlier subpass
  // would otherwise stay in force.
  if (a == VK_ATTACHMENT_UNUSED) {
    reg(cs, 0x8872, {0, 0, 0, 0, 0, 0});
    reg(cs, FORMAT_REG, {0});
    reg(cs, 0x8881, {0});
    return;
  }
  const ko_render_pass_attachment &att = pass_of(cmd)->attachments[a];
  const ko_image_view *iv = view_of(cmd, a);
  const uint32_t layout = cmd->state.gmem_layout;
  const uint32_t code = ko_depth_format_code(att.format);
  // A view may carry separate depth and stencil parts; where one is absent, the main view stands
  // in for it.
  const zpl6_view *dv = iv->depth_view ? iv->depth_view : &iv->view;
  const uint64_t addr = ko_layer_address(dv, 0);
  // Pitches are written in units of 64 bytes, so a pitch of 4096 becomes 64. The last word is the
  // attachment's place in tile memory under the current layout.
  reg(cs, 0x8872,
      {code | 0x60 | uint32_t(dv->ubwc_enabled) << 7, dv->pitch / 64, dv->layer_stride / 64, uint32_t(addr),
       uint32_t(addr >> 32), att.tile_offset[layout]});
  reg(cs, FORMAT_REG, {code});
  ko_cs_emit_pkt4(cs, 0x8900, 3);
  ko_cs_image_flag_ref(cs, dv, 0);
  if (att.format == VK_FORMAT_S8_UINT || att.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
    const zpl6_view *sv = iv->stencil_view ? iv->stencil_view : &iv->view;
    const uint64_t saddr = ko_layer_address(sv, 0);
    // In the combined format stencil is a plane of its own with its own tile offset. A pure
    // stencil attachment has one plane, so it uses the ordinary offset.
    const uint32_t off =
        att.format == VK_FORMAT_D32_SFLOAT_S8_UINT ? att.tile_offset_stencil[layout] : att.tile_offset[layout];
    reg(cs, 0x8881,
        {CHIP == A6XX ? 0x1u : 0xdu, sv->pitch / 64, sv->layer_stride / 64, uint32_t(saddr), uint32_t(saddr >> 32),
         off});
  } else {
    reg(cs, 0x8881, {0});
  }
}

// Programs the shading-rate image, or zeroes its registers when there is none. fsr_none_emitted
// remembers that the event for the empty state has gone out, so a run of subpasses without an
// image sends it once; a subpass with an image sends the event itself and resets the flag.
template <chip CHIP> void emit_shading_rate(ko_cmd_buffer *cmd, const ko_subpass *sp, ko_cs *cs) {
  constexpr uint32_t R0 = CHIP == A8XX ? 0x808e : 0x80f5, R1 = CHIP == A8XX ? 0x8092 : 0x80fa,
                     R2 = CHIP == A8XX ? 0x8090 : 0x80f8;
  auto event = [cs] {
    ko_cs_emit_pkt7(cs, 0x46, 1);
    ko_cs_emit_dword(cs, 0x29);
  };
  const uint32_t a = sp->shading_rate_attachment;
  const ko_image_view *iv = a != VK_ATTACHMENT_UNUSED ? view_of(cmd, a) : nullptr;
  if (!iv) {
    reg(cs, R0, {0, 0});
    reg(cs, R1, {0});
    reg(cs, R2, {0, 0});
    if (!cmd->state.fsr_none_emitted) {
      cmd->state.fsr_none_emitted = true;
      event();
    }
    return;
  }
  const zpl6_view &v = iv->view;
  reg(cs, R0, {uint32_t(iv->image->layout[0].tile_mode) << 1 | 1, v.width | v.height << 16});
  // Both strides count 64-byte units: a pitch of 128 gives 2 in the low bits, with the layer
  // stride placed from bit 10 up.
  reg(cs, R1, {(v.layer_stride / 64) << 10 | v.pitch / 64});
  reg(cs, R2, {uint32_t(v.base_address), uint32_t(v.base_address >> 32)});
  cmd->state.fsr_none_emitted = false;
  event();
}

// Fills attachments from their unresolve sources when rendering directly to system memory. The
// colour cache is cleaned and the read cache invalidated first, so that the copies read current
// data; afterwards the caches the copies wrote through are cleaned and invalidated before drawing
// starts.
template <chip CHIP> void emit_unresolves(ko_cmd_buffer *cmd, ko_cs *cs, const ko_subpass *sp) {
  const ko_framebuffer *fb = fb_of(cmd);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  wait_for_idle(cs);
  bool ds = false;
  for (uint32_t k = 0; k < sp->unresolve_count; k++) {
    const uint32_t u = sp->unresolve_refs[k].attachment;
    if (u == VK_ATTACHMENT_UNUSED) continue;
    const uint32_t dst = ko_subpass_get_attachment_to_unresolve(sp, k);
    ko_resolve_sysmem<CHIP>(cmd, cs, view_of(cmd, u), view_of(cmd, dst), sp->view_mask, fb->layers,
                            cmd->state.per_view_render_areas, cmd->state.render_areas);
    // The depth cache needs the same treatment only if a source with a depth or stencil aspect was
    // copied.
    if (vk_format_aspects(pass_of(cmd)->attachments[u].format) &
        (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
      ds = true;
  }
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_INVALIDATE);
  if (ds) {
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_DEPTH_CLEAN);
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_DEPTH_INVALIDATE);
  }
  wait_for_idle(cs);
}

bool first_use_here(const ko_render_pass_attachment &att, uint32_t index) { return att.first_subpass == index; }

// ---- Input attachments ----

void set_bits(uint32_t *w, uint32_t shift, uint32_t width, uint32_t value) {
  // A shift by 32 is undefined, hence the separate case for full width. Value bits beyond the
  // field are masked off, so neighbours survive: shift 29, width 3 and value 1 change just the top
  // three bits, to 001.
  const uint32_t mask = (width >= 32 ? ~0u : ((1u << width) - 1)) << shift;
  *w = (*w & ~mask) | ((value << shift) & mask);
}

// Swizzle codes of the A6XX/A7XX fields: X 0 .. W 3, zero 4, one 5.
enum : uint8_t { SW_X = 0, SW_Y = 1, SW_Z = 2, SW_W = 3, SW_0 = 4, SW_1 = 5 };

// Replaces format and swizzle in a copied descriptor and leaves its other fields alone. The
// swizzle arrives in A6XX codes; the A8XX branch has them translated.
template <chip CHIP> void stencil_descriptor(uint32_t *d, uint32_t format, const uint8_t swz[4]) {
  if constexpr (CHIP == A8XX) {
    set_bits(&d[3], 0, 10, format);
    ko_desc_set_swiz_a8xx(d, swz);
  } else {
    // Three bits per component: the swizzle Y, 0, 0, 1 has the codes 1, 4, 4, 5 and packs to
    // 0xb21.
    const uint32_t s = swz[0] | swz[1] << 3 | swz[2] << 6 | swz[3] << 9;
    // The swizzle fills bits 4 to 15 and the format bits 22 to 29. The two masks keep bits 0 to 3,
    // 16 to 21 and the top two.
    d[0] = (d[0] & 0x3f000fu) | s << 4 | format << 22 | (d[0] & 0xc0000000u);
  }
}

// Only the low 17 bits of the upper address word are replaced, because the bits above them hold
// other fields, such as the layer count that the cube conversion edits.
template <chip CHIP> void point_at(uint32_t *d, uint64_t addr) {
  if constexpr (CHIP == A8XX) {
    d[0] = uint32_t(addr) & ~0x3fu;
    set_bits(&d[1], 0, 17, uint32_t(addr >> 32));
  } else {
    d[4] = uint32_t(addr);
    set_bits(&d[5], 0, 17, uint32_t(addr >> 32));
  }
}
// Before A8XX the field ends right below bit 29 of word 2, where the image type starts, so the
// write has to be masked.
template <chip CHIP> void set_pitch(uint32_t *d, uint32_t pitch) {
  if constexpr (CHIP == A8XX) set_bits(&d[6], 3, 21, pitch);
  else set_bits(&d[2], 7, 22, pitch);
}
template <chip CHIP> void set_array_pitch(uint32_t *d, uint32_t pitch) {
  if constexpr (CHIP == A8XX) set_bits(&d[7], 0, 24, pitch);
  else set_bits(&d[3], 0, 23, pitch);
}

// Writes the descriptor pair for input k, starting from a copy of the view's own descriptor. The
// first half reads colour or depth, the second stencil where the format has it. If tile memory is
// asked for and possible, both are then redirected to the attachment's place in the tile.
template <chip CHIP>
void input_descriptor(ko_cmd_buffer *cmd, const ko_subpass *sp, uint32_t k, bool gmem, uint32_t *dst) {
  const ko_render_pass *pass = pass_of(cmd);
  const uint32_t a = sp->input_refs[k].attachment;
  const ko_render_pass_attachment &att = pass->attachments[a];
  const ko_image_view *iv = view_of(cmd, a);
  const ko_tiling_config *tiling = cmd->state.tiling;
  const uint32_t layout = cmd->state.gmem_layout;
  const ko_framebuffer *fb = fb_of(cmd);
  for (uint32_t half = 0; half < 2; half++) {
    // Each input takes 32 words: for k = 1 the halves start at words 32 and 48.
    uint32_t *d = dst + 16 * (2 * k + half);
    memcpy(d, iv->view.descriptor, 16 * sizeof(uint32_t));
    // Cubes read as 2D arrays of six times the layers.
    if constexpr (CHIP == A8XX) {
      if ((d[1] >> 17 & 7) == 2) set_bits(&d[1], 17, 3, 1), set_bits(&d[1], 20, 12, (d[1] >> 20) * 6);
    } else {
      if ((d[2] >> 29) == 2) set_bits(&d[2], 29, 3, 1), set_bits(&d[5], 17, 13, (d[5] >> 17 & 0x1fff) * 6);
    }
    uint32_t cpp = att.cpp;
    uint32_t gmem_offset = att.tile_offset[layout];
    if (half) {
      // Stencil lies in a separate plane here, so the address, pitch and format all change and not
      // just the swizzle.
      if (att.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        const zpl6_view *sv = iv->stencil_view ? iv->stencil_view : &iv->view;
        point_at<CHIP>(d, ko_layer_address(sv, 0));
        set_pitch<CHIP>(d, sv->pitch);
        static constexpr uint8_t xyzw[4] = {SW_X, SW_Y, SW_Z, SW_W};
        stencil_descriptor<CHIP>(d, 5, xyzw);
        set_array_pitch<CHIP>(d, 0);
        if constexpr (CHIP == A8XX) d[4] &= ~0x4u;
        else d[3] &= ~(1u << 28);
        // A stencil texel takes one byte per sample; the tile pitch below is computed from this.
        cpp = att.samples;
        gmem_offset = att.tile_offset_stencil[layout];
      } else if (att.format == VK_FORMAT_D24_UNORM_S8_UINT) {
        // Depth and stencil share one texel here, so the address stays. Depending on the chip, the
        // format delivers stencil in Y or W, and the swizzle moves it to X with 0, 0, 1 behind it.
        if (info_of(cmd)->has_z24uint_s8uint) {
          static constexpr uint8_t y001[4] = {SW_Y, SW_0, SW_0, SW_1};
          stencil_descriptor<CHIP>(d, 0xea, y001);
        } else {
          static constexpr uint8_t w001[4] = {SW_W, SW_0, SW_0, SW_1};
          stencil_descriptor<CHIP>(d, 0x33, w001);
        }
      }
    }
    // From here on the descriptor is rewritten for tile memory. The direct variant stops here, as
    // does an input that is not to be patched or a tiling that cannot use tile memory; those keep
    // their system-memory address.
    if (!gmem || !sp->input_refs[k].patch_input_gmem || !tiling->gmem_possible) continue;
    const uint32_t tw = tiling->tile_size.width, th = tiling->tile_size.height;
    const bool keep_swap = iv->view.is_mutable;
    uint32_t size_word = CHIP == A8XX ? 2 : 1;
    if constexpr (CHIP == A8XX) {
      set_bits(&d[4], 0, 2, 2);
      if (!keep_swap) d[3] &= ~0x300u;
      d[4] &= ~0x4u;
      set_bits(&d[1], 17, 3, 1);
    } else {
      set_bits(&d[0], 0, 2, 2);
      if (!keep_swap) d[0] &= ~0xc0000000u;
      // Type 1 is the same 2D type that cubes are turned into above.
      set_bits(&d[2], 29, 3, 1);
    }
    // With an offset in force, the image grows by one tile each way: 1920 by 1080 with tiles of
    // 256 by 128 becomes 2176 by 1208.
    if (ko_enable_fdm_offset(cmd)) {
      uint32_t &s = d[size_word];
      set_bits(&s, 0, 15, (s & 0x7fff) + tw);
      set_bits(&s, 15, 15, (s >> 15 & 0x7fff) + th);
    }
    // A row in tile memory is one tile wide: 4 bytes per pixel and 256 pixels give a pitch of
    // 1024.
    set_pitch<CHIP>(d, cpp * tw);
    const uint32_t layers = std::max(fb->layers, pass->view_count);
    // Counted in units of 4096 bytes: a 256 by 256 tile at 4 bytes per pixel gives 64. A single
    // layer needs no layer pitch and gets 0.
    set_array_pitch<CHIP>(d, layers > 1 ? (cpp * tw * th) >> 12 : 0);
    if constexpr (CHIP == A8XX) {
      // A8XX takes the bare offset within tile memory, with the upper address bits cleared; the
      // other chips need gmem_base added.
      d[0] = gmem_offset & ~0x3fu;
      set_bits(&d[1], 0, 17, 0);
    } else {
      point_at<CHIP>(d, cmd->device->physical_device->gmem_base + gmem_offset);
    }
  }
}

} // namespace

void ko_desc_set_swiz_a8xx(uint32_t *desc, const uint8_t swizzle[4]) {
  // Codes of the A8XX fields, indexed by the A6XX ones above.
  static constexpr uint8_t code[6] = {3, 4, 5, 6, 1, 2};
  // The swizzle W, 0, 0, 1 has the A6XX codes 3, 4, 4, 5 and becomes 6, 1, 1, 2, placed at bits
  // 10, 13, 16 and 19. A code above 5 is written as 0, which also keeps the table lookup in
  // bounds.
  for (uint32_t c = 0; c < 4; c++) set_bits(&desc[3], 10 + 3 * c, 3, swizzle[c] <= 5 ? code[swizzle[c]] : 0);
}

// Builds the descriptors for one mode and a small state object that points at them. The result is
// empty when the subpass has no inputs or an allocation fails; a failure is also recorded on the
// command buffer.
template <chip CHIP> ko_draw_state ko_emit_input_attachments(ko_cmd_buffer *cmd, const ko_subpass *sp, bool gmem) {
  if (!sp->input_count) return {};
  ko_cs_memory mem;
  // One unit is a 16-word descriptor, and an input takes two of them.
  VkResult r = ko_cs_alloc(&cmd->substream_cs, 2 * sp->input_count, 16, &mem);
  if (r != VK_SUCCESS) {
    ko_cmd_set_error(cmd, vk_error(cmd, r));
    return {};
  }
  for (uint32_t k = 0; k < sp->input_count; k++) {
    if (sp->input_refs[k].attachment != VK_ATTACHMENT_UNUSED)
      input_descriptor<CHIP>(cmd, sp, k, gmem, mem.map);
    else // an index no attachment has: a null pair rather than stale words
      memset(mem.map + 32 * k, 0, 32 * sizeof(uint32_t));
  }
  ko_cs_memory st;
  r = ko_cs_alloc(&cmd->substream_cs, 9, 1, &st);
  if (r != VK_SUCCESS) {
    ko_cmd_set_error(cmd, vk_error(cmd, r));
    return {};
  }
  uint32_t *w = st.map;
  // Three packets fill the nine words: a header with three words, a header with two and a header
  // with one. The length returned below must match that sum.
  w[0] = ko_pkt7_hdr(0x34, 3);
  w[1] = (2 * sp->input_count) << 22 | 0x124000;
  w[2] = uint32_t(mem.iova), w[3] = uint32_t(mem.iova >> 32);
  w[4] = ko_pkt4_hdr(0xa9e4, 2);
  w[5] = uint32_t(mem.iova), w[6] = uint32_t(mem.iova >> 32);
  w[7] = ko_pkt4_hdr(0xa9a7, 1);
  w[8] = 2 * sp->input_count;
  return {st.iova, 9, st.writeable};
}

// Both variants are built and bound at once, each to its own draw-state group, because the mode is
// not yet known when the body is recorded.
template <chip CHIP> void ko_set_input_attachments(ko_cmd_buffer *cmd, const ko_subpass *sp) {
  const ko_draw_state g = ko_emit_input_attachments<CHIP>(cmd, sp, true);
  const ko_draw_state s = ko_emit_input_attachments<CHIP>(cmd, sp, false);
  ko_cs *cs = &cmd->draw_cs;
  // The six payload words are the two draw states that follow, three words each.
  ko_cs_emit_pkt7(cs, 0x43, 6);
  ko_cs_emit_draw_state(cs, cmd->device, KO_DSG_INPUT_ATTACHMENTS_GMEM, g);
  ko_cs_emit_draw_state(cs, cmd->device, KO_DSG_INPUT_ATTACHMENTS_SYSMEM, s);
}

template <chip CHIP> void ko6_emit_mrt(ko_cmd_buffer *cmd, const ko_subpass *sp, ko_cs *cs) {
  const ko_render_pass *pass = pass_of(cmd);
  const ko_framebuffer *fb = fb_of(cmd);
  const uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
  const uint32_t layout = cmd->state.gmem_layout;
  uint32_t written = 0, format0 = 0xff;
  // Room for the largest case: eight slots of ten registers, then six more registers after the
  // loops. Adding a register here means raising this number.
  ko_crb crb = cs->crb(86);
  for (uint32_t i = 0; i < sp->color_count; i++) {
    const uint32_t a = sp->color_refs[i].attachment;
    // The map sends colour attachment i to the slot its shader output uses; 255 marks an
    // attachment with no slot, which is then skipped and its slot zeroed below unless another one
    // takes it.
    const uint32_t l = i < VK_MAX_COLOR_ATTACHMENTS_ZUNA ? map[i] : 255;
    if (a == VK_ATTACHMENT_UNUSED || l == 255 || l >= 8) continue;
    const zpl6_view &v = view_of(cmd, a)->view;
    const uint64_t addr = ko_layer_address(&v, 0);
    const uint64_t flag = ko_layer_flag_address(&v, 0);
    crb.add(0x8822 + 8 * l, v.rt_info)
        .add(0x8823 + 8 * l, v.pitch / 64)
        .add(0x8824 + 8 * l, v.layer_stride / 64)
        .add(0x8825 + 8 * l, uint32_t(addr))
        .add(0x8826 + 8 * l, uint32_t(addr >> 32))
        .add(0x8827 + 8 * l, pass->attachments[a].tile_offset[layout])
        .add(0xa996 + l, v.fs_output_word)
        .add(0x8903 + 3 * l, uint32_t(flag))
        .add(0x8904 + 3 * l, uint32_t(flag >> 32))
        .add(0x8905 + 3 * l, v.ubwc_pitch_word);
    written |= 1u << l;
    // Slot 0 alone supplies the format written below; it stays 0xff when that slot is empty.
    if (l == 0) format0 = v.fs_output_word & 0xff;
  }
  // Clears the slots nothing was mapped to, so that targets of an earlier subpass do not remain
  // bound.
  for (uint32_t l = 0; l < 8; l++) {
    if (written & 1u << l) continue;
    for (uint32_t r = 0; r < 6; r++) crb.add(0x8822 + 8 * l + r, 0);
    crb.add(0xa996 + l, 0);
  }
  crb.add(CHIP == A8XX ? 0x8103 : 0x8102, format0);
  uint32_t dither = 0;
  // Sets the lower bit of a two-bit field for each of the eight slots, which gives 0x5555.
  if (sp->legacy_dither)
    for (uint32_t f = 0; f < 8; f++) dither |= 1u << (2 * f);
  crb.add(0x880e, dither);
  if (CHIP >= A7XX) crb.add(0xa9ac, dither);
  crb.add(0x880f, sp->srgb_mask).add(0xa98a, sp->srgb_mask);
  // Finds the highest view in use plus one: a mask of binary 101 gives 3, and an empty mask counts
  // as one view. The register takes the last layer's index, hence the 1 subtracted below.
  const uint32_t n = 32 - uint32_t(std::countl_zero(sp->view_mask | 1));
  crb.add(CHIP == A8XX ? 0x8204 : 0x8004, std::max(fb->layers, n) - 1);
}

// Collects which attachments are compressed: bit 16 plus the slot for colour and 0x4000 for depth.
// It uses the same slot mapping as ko6_emit_mrt, so the two must be emitted together when the map
// changes.
template <chip CHIP> void ko6_emit_render_cntl(ko_cmd_buffer *cmd, const ko_subpass *sp, ko_cs *cs) {
  const uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
  uint32_t v = 0x10;
  for (uint32_t i = 0; i < sp->color_count; i++) {
    const uint32_t a = sp->color_refs[i].attachment;
    const uint32_t l = i < VK_MAX_COLOR_ATTACHMENTS_ZUNA ? map[i] : 255;
    if (a == VK_ATTACHMENT_UNUSED || l >= 8) continue;
    if (view_of(cmd, a)->view.ubwc_enabled) v |= 1u << (16 + l);
  }
  if (sp->depth_stencil_attachment != VK_ATTACHMENT_UNUSED) {
    const ko_image_view *iv = view_of(cmd, sp->depth_stencil_attachment);
    const zpl6_view *dv = iv->depth_view ? iv->depth_view : &iv->view;
    if (dv->ubwc_enabled) v |= 0x4000;
  }
  if (!info_of(cmd)->has_cp_reg_write) {
    reg(cs, 0x8801, {v});
    return;
  }
  ko_cs_emit_pkt7(cs, 0x47, 2);
  ko_cs_emit_dword(cs, KO_COND_ANY_MODE);
  // Counts the words under the condition, which are the next packet's header and its three payload
  // words; a change to that packet must change this too.
  ko_cs_emit_dword(cs, 4);
  ko_cs_emit_pkt7(cs, 0x6d, 3);
  ko_cs_emit_dword(cs, 2);
  ko_cs_emit_dword(cs, 0x8801);
  ko_cs_emit_dword(cs, v);
}

// Clears attachments first used in this subpass through one path that serves both modes. The
// caller passes in the group already used for loads and flushes it afterwards.
void ko7_emit_subpass_clear(ko_cmd_buffer *cmd, ko_resolve_group *group) {
  const ko_render_pass *pass = pass_of(cmd);
  const ko_subpass *sp = static_cast<const ko_subpass *>(cmd->state.subpass);
  const bool per_view = cmd->state.per_view_render_areas;
  const VkRect2D &area = cmd->state.render_areas[0];
  // An empty area leaves nothing to clear. With per-view areas the first one does not speak for
  // the rest, so the check is left out.
  if (!per_view && (!area.extent.width || !area.extent.height)) return;
  ko_cs *cs = &cmd->draw_cs;
  const bool writeable = cmd->state.rp.has_fdm;
  if (writeable) ko_cs_set_writeable(cs, true);
  ko_cs_cond_begin(cs, KO_COND_ANY_MODE);
  bool first = true;
  const uint32_t index = subpass_index(pass, sp);
  for (uint32_t a = 0; a < pass->attachment_count; a++) {
    const ko_render_pass_attachment &att = pass->attachments[a];
    if (!att.clear_mask || !first_use_here(att, index)) continue;
    // The scissor is written once, just before the first clear, and not at all when nothing is
    // cleared.
    if (first && !per_view) clear_scissor(cmd, cs);
    first = false;
    ko7_generic_clear_attachment(cmd, cs, group, per_view, a);
  }
  ko_cs_cond_end(cs);
  if (writeable) ko_cs_set_writeable(cs, false);
}

// The order matters: loads and unresolves come first, then clears, then the flush of the shared
// group, and last the registers that the subpass's draws rely on. Needs cmd->state.subpass to
// point into the current pass.
template <chip CHIP> void ko_emit_subpass_begin(ko_cmd_buffer *cmd) {
  const ko_render_pass *pass = pass_of(cmd);
  const ko_subpass *sp = static_cast<const ko_subpass *>(cmd->state.subpass);
  const ko_framebuffer *fb = fb_of(cmd);
  const zp_dev_info *info = info_of(cmd);
  ko_cs *cs = &cmd->draw_cs;
  const uint32_t index = subpass_index(pass, sp);
  const bool per_view = cmd->state.per_view_render_areas;
  const bool fdm_offset = ko_enable_fdm_offset(cmd);
  ko_resolve_group group = {};

  // A custom resolve is set up for system memory in either mode. That is why the tile-memory loads
  // are skipped for it and the system-memory block further down is recorded without its condition.
  if (sp->custom_resolve) {
    const uint32_t traces = cmd->device->trace_context.enabled_traces;
    if (ko_tracepoint_on(traces, KO_TRACEPOINT_CUSTOM_RESOLVE))
      __trace_start_custom_resolve(&cmd->rp_trace, traces, cs, cmd);
    if constexpr (CHIP == A6XX) {
      ko_cs_cond_begin(cs, KO_COND_GMEM);
      ko6_emit_bin_size<CHIP>(cs, 0, 0, {.mode = 0, .lrz_write_off = false, .buffers_location = 3});
      ko_cs_cond_end(cs);
    } else {
      ko7_emit_sysmem_render_begin_regs<CHIP>(cmd, cs);
      reg(cs, CHIP == A7XX ? 0x8008 : 0x8206, {0});
      reg(cs, 0x88f5, {0});
    }
    if (fdm_offset)
      ko6_emit_window_scissor<CHIP>(cs, 0, 0, fb->width + cmd->state.tiling->tile_size.width - 1,
                                    fb->height + cmd->state.tiling->tile_size.height - 1);
  }
  if (pass->density_map_attachment != VK_ATTACHMENT_UNUSED) cmd->state.dirty |= 0x100;

  if (!sp->custom_resolve) {
    const bool writeable = cmd->state.rp.has_fdm;
    if (writeable) ko_cs_set_writeable(cs, true);
    ko_cs_cond_begin(cs, KO_COND_GMEM);
    // From the second subpass on, earlier blits may still sit in the cache and have to be written
    // out before the loads.
    if (index != 0) ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BLIT_CACHE_CLEAN);
    const bool cond = cond_load_store_allowed(cmd);
    // Starting at true for per-view areas keeps the shared blit scissor from being written.
    // Otherwise need_scissor writes it once, before the first load, and not at all if nothing is
    // loaded.
    bool scissor = per_view;
    auto need_scissor = [&] {
      if (!scissor) ko6_emit_blit_scissor<CHIP>(cmd, cs, 0, true);
      scissor = true;
    };
    for (uint32_t a = 0; a < pass->attachment_count; a++) {
      const ko_render_pass_attachment &att = pass->attachments[a];
      if (!(att.load || att.load_stencil) || !first_use_here(att, index)) continue;
      need_scissor();
      ko_load_gmem_attachment<CHIP>(cmd, cs, &group, a, a, per_view, cond, false);
    }
    for (uint32_t k = 0; k < sp->unresolve_count; k++) {
      const uint32_t u = sp->unresolve_refs[k].attachment;
      if (u == VK_ATTACHMENT_UNUSED) continue;
      need_scissor();
      // Unlike a plain load, which passes the same index twice, this reads the memory of
      // attachment u into the tile space of another attachment.
      ko_load_gmem_attachment<CHIP>(cmd, cs, &group, u, ko_subpass_get_attachment_to_unresolve(sp, k), per_view,
                                    cond, true);
    }
    // Chips with a generic clear skip this; ko7_emit_subpass_clear handles them below, outside the
    // mode-specific blocks.
    if (!info->has_generic_clear) {
      bool first = true;
      for (uint32_t a = 0; a < pass->attachment_count; a++) {
        const ko_render_pass_attachment &att = pass->attachments[a];
        if (!att.clear_mask || !first_use_here(att, index)) continue;
        if (first && !per_view) clear_scissor(cmd, cs);
        first = false;
        ko_clear_gmem_attachment<CHIP>(cmd, cs, &group, per_view, a);
      }
    }
    ko_cs_cond_end(cs);
    if (writeable) ko_cs_set_writeable(cs, false);
  }

  if (!info->has_generic_clear || sp->unresolve_count) {
    if (!sp->custom_resolve) ko_cs_cond_begin(cs, KO_COND_SYSMEM);
    if (sp->unresolve_count) emit_unresolves<CHIP>(cmd, cs, sp);
    for (uint32_t a = 0; a < pass->attachment_count; a++) {
      const ko_render_pass_attachment &att = pass->attachments[a];
      if (att.clear_mask && first_use_here(att, index)) ko_clear_sysmem_attachment<CHIP>(cmd, cs, a);
    }
    if (!sp->custom_resolve) ko_cs_cond_end(cs);
  }
  if (info->has_generic_clear) ko7_emit_subpass_clear(cmd, &group);
  // Loads and clears above share this group, so the flush has to wait until the last of them is
  // recorded.
  ko_emit_resolve_group<CHIP>(cmd, cs, &group);

  emit_depth_stencil<CHIP>(cmd, sp, cs);
  ko6_emit_mrt<CHIP>(cmd, sp, cs);
  if constexpr (CHIP == A6XX) ko6_emit_render_cntl<CHIP>(cmd, sp, cs);
  else emit_shading_rate<CHIP>(cmd, sp, cs);

  ko_set_input_attachments<CHIP>(cmd, sp);
  vk_cmd_set_cb_attachment_count(&cmd->vk, sp->color_count);
  cmd->state.dirty |= 0x80;
}

// Emits both register sets again for the current subpass, as both depend on the colour attachment
// map.
void ko_emit_rendering_attachment_locations_a6xx(ko_cmd_buffer *cmd) {
  const ko_subpass *sp = static_cast<const ko_subpass *>(cmd->state.subpass);
  ko6_emit_mrt<A6XX>(cmd, sp, &cmd->draw_cs);
  ko6_emit_render_cntl<A6XX>(cmd, sp, &cmd->draw_cs);
}

// ---- Stores and resolves ----

template <chip CHIP>
void ko6_emit_gmem_stores(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, const ko_subpass *sp) {
  // Writes resolve results first, then the attachments whose last use is this subpass. It records
  // into the stream it is given, which need not be the draw stream, and leaves flushing the group
  // to the caller.
  const ko_render_pass *pass = pass_of(cmd);
  const ko_framebuffer *fb = fb_of(cmd);
  const bool per_view = cmd->state.per_view_render_areas;
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, cmd->state.tiling);
  // A raw performance query blocks the visibility test only when recording into the draw stream
  // itself.
  const bool cond = vsc->binning_allowed && pass->cond_load_store_any &&
                    (!cmd->state.rp.raw_perf_query_in_pass || cs != &cmd->draw_cs);
  bool scissor = per_view;
  auto need_scissor = [&] {
    if (!scissor) ko6_emit_blit_scissor<CHIP>(cmd, cs, 0, true);
    scissor = true;
  };
  if (sp->resolve_count) {
    need_scissor();
    for (uint32_t i = 0; i < sp->resolve_count; i++) {
      const uint32_t r = sp->resolve_refs[i].attachment;
      if (r == VK_ATTACHMENT_UNUSED) continue;
      ko_store_gmem_attachment<CHIP>(cmd, cs, group, r, ko_subpass_get_attachment_to_resolve(sp, i), fb->layers,
                                     sp->view_mask, per_view, false);
      if (!pass->attachments[r].in_tile_memory) continue;
      // The resolved result is read again from tile memory by later subpasses.
      if (ko_debug(KO_DEBUG_PERF)) zuna_log(ZUNA_LOG_WARNING, "KO", "TODO: missing GMEM->GMEM resolve path\n");
      // The resolve has just written memory that the next load reads, so its data must leave the
      // blit cache first.
      if (CHIP >= A7XX) ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BLIT_CACHE_CLEAN);
      ko_load_gmem_attachment<CHIP>(cmd, cs, group, r, r, per_view, false, true);
    }
  }
  const uint32_t index = subpass_index(pass, sp);
  for (uint32_t a = 0; a < pass->attachment_count; a++) {
    const ko_render_pass_attachment &att = pass->attachments[a];
    // An attachment is stored once, after its last subpass; storing earlier would miss later
    // rendering.
    if (!att.in_tile_memory || att.last_subpass != index) continue;
    need_scissor();
    ko_store_gmem_attachment<CHIP>(cmd, cs, group, a, a, fb->layers, att.clear_views, per_view, cond);
  }
}

template <chip CHIP> void ko6_emit_sysmem_resolves(ko_cmd_buffer *cmd, ko_cs *cs, const ko_subpass *sp) {
  if (!sp->resolve_count) return;
  const ko_framebuffer *fb = fb_of(cmd);
  // The resolves read what the draws have just written, so the render caches are written out, the
  // read cache is invalidated and the chip goes idle before the first one. Depth is included only
  // if depth or stencil is resolved.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_COLOR_CLEAN);
  if (sp->resolve_depth_stencil) ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CCU_DEPTH_CLEAN);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
  wait_for_idle(cs);
  for (uint32_t i = 0; i < sp->resolve_count; i++) {
    const uint32_t r = sp->resolve_refs[i].attachment;
    if (r == VK_ATTACHMENT_UNUSED) continue;
    ko_resolve_sysmem<CHIP>(cmd, cs, view_of(cmd, ko_subpass_get_attachment_to_resolve(sp, i)), view_of(cmd, r),
                            sp->view_mask, fb->layers, cmd->state.per_view_render_areas, cmd->state.render_areas);
  }
}

// Records both endings of the subpass, each under its mode's condition. If the tiling rules tile
// memory out, only the resolves are recorded, and without a condition, since just the direct mode
// can replay them.
template <chip CHIP> void ko_emit_subpass_stores(ko_cmd_buffer *cmd, const ko_subpass *sp) {
  ko_cs *cs = &cmd->draw_cs;
  const bool gmem = cmd->state.tiling->gmem_possible;
  if (gmem) {
    const bool writeable = cmd->state.rp.has_fdm;
    if (writeable) ko_cs_set_writeable(cs, true);
    ko_cs_cond_begin(cs, KO_COND_GMEM);
    ko_resolve_group group = {};
    ko6_emit_gmem_stores<CHIP>(cmd, cs, &group, sp);
    // The group must be flushed inside the tile-memory block, because its work belongs to that
    // mode alone.
    ko_emit_resolve_group<CHIP>(cmd, cs, &group);
    ko_cs_cond_end(cs);
    if (writeable) ko_cs_set_writeable(cs, false);
    ko_cs_cond_begin(cs, KO_COND_SYSMEM);
  }
  ko6_emit_sysmem_resolves<CHIP>(cmd, cs, sp);
  if (gmem) ko_cs_cond_end(cs);
}

// The templates are defined in this source file, so a chip or function used elsewhere needs its
// entry here to link.
#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void ko_emit_subpass_begin<CHIP>(ko_cmd_buffer *);                                                      \
  template void ko6_emit_mrt<CHIP>(ko_cmd_buffer *, const ko_subpass *, ko_cs *);                                  \
  template void ko6_emit_render_cntl<CHIP>(ko_cmd_buffer *, const ko_subpass *, ko_cs *);                          \
  template void ko_set_input_attachments<CHIP>(ko_cmd_buffer *, const ko_subpass *);                               \
  template ko_draw_state ko_emit_input_attachments<CHIP>(ko_cmd_buffer *, const ko_subpass *, bool);               \
  template void ko_emit_subpass_stores<CHIP>(ko_cmd_buffer *, const ko_subpass *);                                 \
  template void ko6_emit_gmem_stores<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *, const ko_subpass *);      \
  template void ko6_emit_sysmem_resolves<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_subpass *);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
