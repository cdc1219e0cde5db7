// LRZ: the command buffer's coarse-depth state across passes, secondaries
// and suspended passes; the per-draw test, write and direction decision;
// the fast, slow and partial clears of an image's LRZ buffer.
#include "zelphi/vulkan/ko_lrz.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/log.h"
#include "zelphi/qsc/qsc_shader.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_draw.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_instance.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_shader.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

constexpr uint32_t CP_REG_RMW = 0x21;
constexpr uint32_t CP_LRZ_REG_WRITE = 0x6d;
// The binning-pass-only render-mode block.
constexpr uint32_t COND_BINNING_PASS = 0x32000000;
// Both fills by the 2D engine add these bits to the pending cache work, so the flush happens later
// and not inside the clear.
constexpr uint32_t FLUSH_AFTER_LRZ_CLEAR = 0x122;

const zp_dev_info &info_of(const ko_cmd_buffer *cmd) { return *cmd->device->physical_device->info; }
const ko_options &options_of(const ko_cmd_buffer *cmd) { return cmd->device->physical_device->instance->options; }

// Accepts null, so callers may pass the image of an absent view. A total size of zero marks an
// image without an LRZ buffer.
bool has_lrz(const ko_image *image) { return image && image->lrz_layout.lrz_total_size; }

const ko_render_pass *pass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_render_pass *>(cmd->state.pass); }
// Null stands for both an unused attachment and a command buffer without bound views, so callers
// have one case to check.
const ko_image_view *view_of(const ko_cmd_buffer *cmd, uint32_t a) {
  const auto *views = static_cast<const ko_image_view *const *>(cmd->state.attachments);
  return views && a != VK_ATTACHMENT_UNUSED ? views[a] : nullptr;
}

void reg(ko_cs *cs, uint32_t r, uint32_t v) {
  ko_cs_emit_pkt4(cs, r, 1);
  ko_cs_emit_dword(cs, v);
}

// The packet header takes its count from the payload itself, so the two cannot disagree.
void pkt7(ko_cs *cs, uint32_t opcode, std::initializer_list<uint32_t> payload) {
  ko_cs_emit_pkt7(cs, opcode, uint32_t(payload.size()));
  for (uint32_t w : payload) ko_cs_emit_dword(cs, w);
}

// LRZ registers go through this helper and not through reg(), because some devices need them
// written by a different packet.
void lrz_reg(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t r, uint32_t v) { ko6_write_lrz_reg(cmd, cs, {r, v, false}); }

// The control register (and on A7XX+ the tracking register) of one state.
template <chip CHIP> void write_cntl(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t cntl, uint32_t tracking) {
  lrz_reg(cmd, cs, KO_LRZ_CNTL<CHIP>, cntl);
  if (CHIP != A6XX) lrz_reg(cmd, cs, KO_LRZ_TRACKING, tracking);
}

uint32_t perf_warning_traces(const ko_cmd_buffer *cmd) { return ko_transfer_traces(cmd, KO_TRACEPOINT_PERF_WARNINGS); }

// Disables LRZ for the rest of the pass with a reason; sets no dirty bit.
void disable_lrz_with_reason(ko_cmd_buffer *cmd, const char *reason) {
  ko_cmd_state &s = cmd->state;
  // KO_LRZ_ENABLED is left set on purpose: enabled without valid is how ko_lrz_tiling_end
  // recognises a buffer that went stale during the pass. Callers that need the next draw to emit
  // its state again must set the dirty bit themselves.
  s.lrz.flags &= ~KO_LRZ_VALID;
  s.rp.lrz_disabled = true;
  s.rp.lrz_disable_reason = reason;
  s.rp.lrz_disabled_at_draw = s.rp.draw_count;
  if (ko_debug(KO_DEBUG_PERF))
    zuna_log(ZUNA_LOG_WARNING, "KO", "Disabling LRZ because '%s' at draw %u", reason, s.rp.draw_count);
  if (const uint32_t t = perf_warning_traces(cmd)) __trace_warning_lrz_disabled(&cmd->rp_trace, t, &cmd->draw_cs, cmd, reason);
}

void log_skip(const char *text) {
  if (ko_debug(KO_DEBUG_PERF)) zuna_log(ZUNA_LOG_WARNING, "KO", "%s", text);
}

// Invalidates the buffer at a boundary the GPU crosses without the driver.
template <chip CHIP> void invalidate_at_boundary(ko_cmd_buffer *cmd, ko_cs *cs) {
  // Marking the pass as disabled makes ko_lrz_tiling_end clear the tracked buffer even though the
  // flags in lrz are not touched here.
  cmd->state.rp.lrz_disabled = true;
  // A6XX gets the invalid depth view. The later chips instead modify one register in place, A7XX
  // and A8XX each with their own register and bit.
  if (CHIP == A6XX)
    lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW);
  else if (CHIP == A7XX)
    pkt7(cs, CP_REG_RMW, {0x80a1, 0xffffffff, 0x08000000});
  else
    pkt7(cs, CP_REG_RMW, {0x8231, 0xffffffff, 0x00008000});
}

bool format_has_depth(VkFormat format) {
  switch (format) {
  case VK_FORMAT_D16_UNORM:
  case VK_FORMAT_X8_D24_UNORM_PACK32:
  case VK_FORMAT_D32_SFLOAT:
  case VK_FORMAT_D16_UNORM_S8_UINT:
  case VK_FORMAT_D24_UNORM_S8_UINT:
  case VK_FORMAT_D32_SFLOAT_S8_UINT: return true;
  default: return false;
  }
}

// A fragment shader's declared depth layout lets LRZ trust the compare op.
bool depth_layout_fits(uint32_t layout, uint32_t op) {
  const bool less = op == VK_COMPARE_OP_LESS || op == VK_COMPARE_OP_LESS_OR_EQUAL;
  const bool greater = op == VK_COMPARE_OP_GREATER || op == VK_COMPARE_OP_GREATER_OR_EQUAL;
  // Kinds 0 and 1 never fit, kinds 2 and 3 fit one direction each, and from 4 on every compare op
  // fits. Kind 2 with LESS_OR_EQUAL is accepted, while kind 2 with GREATER makes the caller skip
  // or disable LRZ.
  return (layout == 2 && less) || (layout == 3 && greater) || layout >= 4;
}

// From A7XX on the LRZ buffer exists twice, lrz_size bytes apart. The clears loop over this count,
// and missing the second copy would leave old values in it.
uint32_t buffer_count(chip c) { return c == A6XX ? 1 : 2; }

} // namespace

uint32_t ko_depth_format_code(VkFormat format) {
  switch (format) {
  case VK_FORMAT_D16_UNORM: return 1;
  case VK_FORMAT_X8_D24_UNORM_PACK32: return 2;
  case VK_FORMAT_D32_SFLOAT: return 4;
  case VK_FORMAT_S8_UINT: return 4;
  case VK_FORMAT_D16_UNORM_S8_UINT: return 0;
  case VK_FORMAT_D24_UNORM_S8_UINT: return 2;
  case VK_FORMAT_D32_SFLOAT_S8_UINT: return 4;
  default: return 0;
  }
}

void ko6_write_lrz_reg(ko_cmd_buffer *cmd, ko_cs *cs, ko_reg_value value) {
  // Devices with the quirk take the write as a packet naming the register; the others take an
  // ordinary register write.
  if (info_of(cmd).lrz_track_quirk) {
    pkt7(cs, CP_LRZ_REG_WRITE, {8, value.reg, uint32_t(value.value)});
  } else {
    reg(cs, value.reg, uint32_t(value.value));
  }
}

// Binds an image's LRZ buffer, or unbinds it when image is null: the locals then stay zero and
// zeros are written to the same registers.
template <chip CHIP> void ko6_emit_lrz_buffer(ko_cs *cs, const ko_image *image) {
  uint64_t base = 0, fc = 0;
  uint32_t pitch = 0, format = 0, size = 0, slice = 0;
  if (image) {
    const zpl_lrz_layout &l = image->lrz_layout;
    base = image->iova + l.lrz_offset;
    // Pitch and layer size share one register in units of 32 and 256. A pitch of 64 and a layer
    // size of 0x1000 give 2 | 16 << 10 = 0x4002.
    pitch = ((l.lrz_pitch >> 5) & 0x3ffffff) | ((l.lrz_layer_size >> 8) << 10);
    // Zero tells the hardware that there is no fast-clear area; adding the image address to a zero
    // offset would point it at the start of the image.
    fc = l.lrz_fc_offset ? image->iova + l.lrz_fc_offset : 0;
    format = ko_depth_format_code(VkFormat(image->vk.format));
    size = l.lrz_size & ~0xffu;
    slice = l.lrz_plane_size & ~0xffu;
  }
  // The A8XX branch adds eight registers, A7XX seven and A6XX five, so eight is enough for each of
  // them. A register added to the A8XX branch needs a larger count.
  ko_crb crb = cs->crb(8);
  if (CHIP == A8XX) {
    crb.add(0x8104, uint32_t(base)).add(0x8105, uint32_t(base >> 32)).add(0x8108, pitch);
    crb.add(0x8106, uint32_t(fc)).add(0x8107, uint32_t(fc >> 32));
    crb.add(0x810f, format).add(0x8101, size).add(0x8110, slice);
  } else {
    crb.add(0x8103, uint32_t(base)).add(0x8104, uint32_t(base >> 32)).add(0x8105, pitch);
    crb.add(0x8106, uint32_t(fc)).add(0x8107, uint32_t(fc >> 32));
    if (CHIP == A7XX) crb.add(0x8113, format).add(0x8007, size);
  }
}

void ko_lrz_init_state(ko_cmd_buffer *cmd, const ko_render_pass_attachment *att, const ko_image_view *view) {
  ko_cmd_state &s = cmd->state;
  const ko_image *image = view ? view->image : nullptr;
  // The caller has already zeroed the state, so returning here leaves LRZ disabled and without a
  // view.
  if (!has_lrz(image)) {
    if (const uint32_t t = perf_warning_traces(cmd)) __trace_warning_depth_image_no_lrz(&cmd->trace, t, &cmd->draw_cs, cmd);
    return;
  }
  // Depth-only formats record their clear in bit 0, depth-stencil ones in bit 1.
  const bool clears = att->clear_mask & 3;
  const bool tracking = info_of(cmd).has_lrz_dir_tracking;
  const bool resuming = s.pass_flags[1];
  // Without direction tracking nothing records what the buffer held between passes, so it can be
  // used only after a clear in this very pass. A resumed pass does not repeat that clear and is
  // turned away as well.
  if (!tracking && (!clears || resuming)) return;
  // Kept from here on, so that the replay can still invalidate the buffer.
  s.lrz.image_view = view;
  if (att->store) s.lrz.flags |= KO_LRZ_DEPTH_STORED;
  if ((image->vk.create_flags & VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT) && !clears) {
    disable_lrz_with_reason(cmd, "FRAGMENT_DENSITY_MAP_OFFSET_BIT attachment used without depth attachment clear");
    return;
  }
  // Depth contents are undefined in this case, so there is nothing that old LRZ values could be
  // compared with.
  if (!clears && !att->load) {
    disable_lrz_with_reason(cmd, "Depth attachment isn't loaded or cleared");
    return;
  }
  // Flags that describe one pass are dropped before they are derived again; others, such as
  // KO_LRZ_DEPTH_STORED set just above, survive.
  uint16_t f = s.lrz.flags & ~uint16_t(KO_LRZ_DISABLE_WRITE_FOR_RP | KO_LRZ_COLOR_WRITTEN | KO_LRZ_DEPTH_WRITE_NO_COLOR |
                                       KO_LRZ_FAST_CLEAR | KO_LRZ_GPU_DIR_TRACKING | KO_LRZ_KEEPS_CONTENTS);
  f |= KO_LRZ_VALID | KO_LRZ_ENABLED;
  // Colour may have been written before the pass was suspended, which is not known here. Assuming
  // it was makes a later draw with depth but no colour turn LRZ writes off.
  if (resuming) f |= KO_LRZ_COLOR_WRITTEN;
  if (image->lrz_layout.lrz_fc_size && !ko_debug(KO_DEBUG_NOLRZFC)) f |= KO_LRZ_FAST_CLEAR;
  if (tracking) f |= KO_LRZ_GPU_DIR_TRACKING;
  // Loaded depth goes with loaded LRZ values. The replay hooks read this flag to leave out their
  // clear and invalidate steps.
  if (!clears) f |= KO_LRZ_KEEPS_CONTENTS;
  s.lrz.flags = f;
  // The direction is open again; the first draw that writes depth with a LESS or GREATER op fixes
  // it.
  s.lrz.direction = KO_LRZ_DIR_UNKNOWN;
}

template <chip CHIP> void ko_lrz_begin_resumed_renderpass(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  s.lrz = {};
  const ko_render_pass *pass = pass_of(cmd);
  if (!ko_debug(KO_DEBUG_NOLRZ) && pass) {
    uint32_t chosen = VK_ATTACHMENT_UNUSED, last = VK_ATTACHMENT_UNUSED;
    // The first depth attachment with an LRZ buffer wins and serves the whole pass. Custom-resolve
    // subpasses are left out, since ko_lrz_begin_renderpass disables LRZ on their depth
    // separately.
    for (uint32_t i = 0; i < pass->subpass_count; i++) {
      const ko_subpass &sp = pass->subpasses[i];
      if (sp.custom_resolve) continue;
      last = sp.depth_stencil_attachment;
      const ko_image_view *v = view_of(cmd, last);
      if (chosen == VK_ATTACHMENT_UNUSED && v && has_lrz(v->image)) chosen = last;
    }
    // Without an LRZ buffer anywhere the last one is taken, which only
    // records the warning.
    if (chosen == VK_ATTACHMENT_UNUSED) chosen = last;
    if (chosen == VK_ATTACHMENT_UNUSED) return;
    const ko_render_pass_attachment &att = pass->attachments[chosen];
    ko_lrz_init_state(cmd, &att, view_of(cmd, chosen));
    // The clear value matters just when depth is cleared. It is copied into the LRZ state because
    // the clear itself is emitted later, by the replay hooks.
    if ((att.clear_mask & 3) && s.clear_values) {
      memcpy(&s.lrz.depth_clear_value, &s.clear_values[chosen], sizeof(VkClearValue));
      const float d = s.lrz.depth_clear_value.depthStencil.depth;
      // A6XX fast-clears only to the two ends of the depth range.
      if (CHIP == A6XX && d != 0.0f && d != 1.0f) s.lrz.flags &= ~KO_LRZ_FAST_CLEAR;
    }
  }
  s.dirty |= KO_CMD_DIRTY_LRZ;
}

template <chip CHIP> void ko_lrz_begin_renderpass(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  // Reasons and draw numbers belong to one pass and are reset before the first place that could
  // record a new one.
  s.rp.lrz_disable_reason = s.rp.lrz_write_disable_reason = nullptr;
  s.rp.lrz_disabled_at_draw = s.rp.lrz_write_disabled_at_draw = 0;
  const ko_render_pass *pass = pass_of(cmd);
  if (!pass) return;

  // This command buffer follows one LRZ buffer per pass. If subpasses use different depth
  // attachments with LRZ, none is followed: the buffers of all attachments are marked unusable, so
  // a later pass cannot trust values that this pass made stale.
  if (info_of(cmd).has_lrz_dir_tracking) {
    uint32_t first = VK_ATTACHMENT_UNUSED;
    bool several = false;
    for (uint32_t i = 0; i < pass->subpass_count; i++) {
      const ko_subpass &sp = pass->subpasses[i];
      const ko_image_view *v = view_of(cmd, sp.depth_stencil_attachment);
      if (sp.custom_resolve || !v || !has_lrz(v->image)) continue;
      if (first == VK_ATTACHMENT_UNUSED)
        first = sp.depth_stencil_attachment;
      else if (first != sp.depth_stencil_attachment)
        several = true;
    }
    if (several) {
      disable_lrz_with_reason(cmd, "Several subpasses with different depth attachments");
      for (uint32_t a = 0; a < pass->attachment_count; a++)
        if (const ko_image_view *v = view_of(cmd, a)) ko_disable_lrz<CHIP>(cmd, &cmd->cs, v->image);
      // With the state emptied there is no view, so the replay hooks find no buffer to clear or
      // bind. The reason recorded in rp is kept.
      s.lrz = {};
      return;
    }
  }

  for (uint32_t i = 0; i < pass->subpass_count; i++) {
    const ko_subpass &sp = pass->subpasses[i];
    // Depth used by a custom resolve is drawn without LRZ upkeep, so its buffer must be marked
    // unusable before the pass writes that depth.
    if (!sp.custom_resolve) continue;
    if (const ko_image_view *v = view_of(cmd, sp.depth_stencil_attachment))
      ko_disable_lrz<CHIP>(cmd, &cmd->cs, v->image);
  }

  ko_lrz_begin_resumed_renderpass<CHIP>(cmd);

  // No usable LRZ was set up, so control and buffer registers are zeroed. Otherwise the values of
  // an earlier pass would stay in force.
  if (!(s.lrz.flags & KO_LRZ_ENABLED)) {
    write_cntl<CHIP>(cmd, &cmd->cs, 0, 0);
    ko6_emit_lrz_buffer<CHIP>(&cmd->cs, nullptr);
  }

  for (uint32_t i = 0; i < pass->subpass_count; i++) {
    const ko_subpass &sp = pass->subpasses[i];
    // The colour entries come first in unresolve_refs and the entry after them is depth. The count
    // is compared first so that the index stays inside the list.
    if (sp.unresolve_count > sp.color_count && sp.unresolve_refs[sp.color_count].attachment != VK_ATTACHMENT_UNUSED) {
      disable_lrz_with_reason(cmd, "multisampled_render_to_single_sample with LOAD_OP_LOAD");
      // disable_lrz_with_reason sets no dirty bit, so it is set here for the first draw to emit
      // the disabled state.
      s.dirty |= KO_CMD_DIRTY_LRZ;
    }
  }
}

// A secondary starts from its own empty state and knows no image view. What it learns about
// validity and writes is merged into the primary by ko_lrz_flush_valid_at_secondary_rp_boundary.
void ko_lrz_begin_secondary_cmdbuf(ko_cmd_buffer *cmd) {
  ko_cmd_state &s = cmd->state;
  s.lrz = {};
  const auto *sp = static_cast<const ko_subpass *>(s.subpass);
  const ko_render_pass *pass = pass_of(cmd);
  if (!sp || !pass) return;
  if (sp->custom_resolve) {
    // Without depth the secondary leaves the primary's LRZ alone; with it,
    // executing the secondary invalidates the primary's.
    if (sp->depth_stencil_attachment == VK_ATTACHMENT_UNUSED) s.lrz.flags = KO_LRZ_VALID;
    return;
  }
  if (sp->depth_stencil_attachment == VK_ATTACHMENT_UNUSED) return;
  // Secondaries run on the GPU's direction tracking, without a view.
  if (info_of(cmd).has_lrz_dir_tracking && cmd->device->use_lrz && !ko_debug(KO_DEBUG_NOLRZ) &&
      format_has_depth(pass->attachments[sp->depth_stencil_attachment].format))
    s.lrz.flags = KO_LRZ_VALID | KO_LRZ_ENABLED | KO_LRZ_FAST_CLEAR | KO_LRZ_GPU_DIR_TRACKING;
}

template <chip CHIP> void ko_lrz_disable_during_renderpass(ko_cmd_buffer *cmd, const char *reason) {
  disable_lrz_with_reason(cmd, reason);
  cmd->state.dirty |= KO_CMD_DIRTY_LRZ;
}

void ko_lrz_disable_write_for_rp(ko_cmd_buffer *cmd, const char *reason) {
  ko_cmd_state &s = cmd->state;
  // The first reason is kept; later calls in the same pass change nothing, so draws may call this
  // repeatedly without repeated warnings.
  if (s.lrz.flags & KO_LRZ_DISABLE_WRITE_FOR_RP) return;
  s.lrz.flags |= KO_LRZ_DISABLE_WRITE_FOR_RP;
  s.rp.lrz_write_disable_reason = reason;
  s.rp.lrz_write_disabled_at_draw = s.rp.draw_count;
  if (ko_debug(KO_DEBUG_PERF))
    zuna_log(ZUNA_LOG_WARNING, "KO", "Disabling LRZ write for the rest of the RP because '%s' at draw %u", reason,
             s.rp.draw_count);
  if (const uint32_t t = perf_warning_traces(cmd))
    __trace_warning_lrz_write_disabled(&cmd->rp_trace, t, &cmd->draw_cs, cmd, reason);
}

// Turns LRZ writes off in the command stream, in addition to the flag that governs draws recorded
// later. The change is confined to the binning pass and sets one bit in each of two registers;
// A8XX uses another first register and another bit.
template <chip CHIP> void ko_lrz_emit_disable_write_for_rp(ko_cs *cs) {
  const uint32_t bin_reg = CHIP == A8XX ? 0x8231 : 0x80a1;
  const uint32_t write_off = CHIP == A8XX ? 0x80000000 : 0x00200000;
  ko_cs_cond_begin(cs, COND_BINNING_PASS);
  pkt7(cs, CP_REG_RMW, {bin_reg, 0xffffffff, write_off});
  pkt7(cs, CP_REG_RMW, {0x8800, 0xffffffff, write_off});
  ko_cs_cond_end(cs);
}

// Joins the state of an executed secondary, lrz, with that of the primary, p. The outcome is the
// stricter of the two: invalid if either is invalid, otherwise without writes if either has them
// off or the two conflict.
template <chip CHIP>
void ko_lrz_flush_valid_at_secondary_rp_boundary(ko_cmd_buffer *cmd, const ko_lrz_state *lrz, ko_cs *cs) {
  const ko_lrz_state &p = cmd->state.lrz;
  const bool invalid = !((lrz->flags & KO_LRZ_VALID) && (p.flags & KO_LRZ_VALID));
  if (!invalid) {
    // The primary has its writes off already, so the registers are emitted again but no new reason
    // is recorded.
    if (p.flags & KO_LRZ_DISABLE_WRITE_FOR_RP) {
      ko_lrz_emit_disable_write_for_rp<CHIP>(cs);
      return;
    }
    // Each side may be fine alone, yet colour drawn in the primary followed by depth without
    // colour in the secondary is the same sequence that ko6_emit_lrz refuses within one command
    // buffer.
    const bool conflict = (lrz->flags & KO_LRZ_DEPTH_WRITE_NO_COLOR) && (p.flags & KO_LRZ_COLOR_WRITTEN);
    if (!(lrz->flags & KO_LRZ_DISABLE_WRITE_FOR_RP) && !conflict) return;
    ko_lrz_disable_write_for_rp(cmd, conflict ? "Depth write + no color writes with secondary cmdbuf"
                                              : "Disabled LRZ write in secondary cmdbuf");
    ko_lrz_emit_disable_write_for_rp<CHIP>(cs);
    return;
  }
  invalidate_at_boundary<CHIP>(cmd, cs);
}

template <chip CHIP> void ko_lrz_flush_valid_at_suspending_rp_boundary(ko_cmd_buffer *cmd, ko_cs *cs) {
  // The resuming command buffer starts from a fresh state, so what this one found out has to reach
  // the GPU through the command stream before the pass is suspended.
  const uint16_t f = cmd->state.lrz.flags;
  if (!(f & KO_LRZ_VALID))
    invalidate_at_boundary<CHIP>(cmd, cs);
  else if (f & KO_LRZ_DISABLE_WRITE_FOR_RP)
    ko_lrz_emit_disable_write_for_rp<CHIP>(cs);
}

template <chip CHIP> void ko_disable_lrz(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image) {
  // Devices without tracking return here: they use LRZ only after a clear in the same pass, so old
  // contents cannot be picked up later.
  if (!info_of(cmd).has_lrz_dir_tracking || !has_lrz(image)) return;
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT);
  if (traces)
    __trace_start_disable_lrz(&cmd->trace, traces, &cmd->cs, cmd, VkFormat(image->vk.format),
                              uint16_t(image->vk.extent.width), uint16_t(image->vk.extent.height));
  if (CHIP != A6XX) {
    // Both GPU threads must be past earlier LRZ use before the buffer is
    // marked unusable.
    const uint64_t l = image->iova + image->lrz_layout.lrz_offset;
    pkt7(cs, KO_CP_THREAD_CONTROL, {3});
    pkt7(cs, 0x1c, {0x20000001});
    pkt7(cs, KO_CP_THREAD_CONTROL, {2});
    pkt7(cs, 0x3c, {0x33, 5, 0, 0, 0xffffffff, 0});
    pkt7(cs, 0x18, {0, 0x85000001, uint32_t(l), uint32_t(l >> 32)});
    pkt7(cs, KO_CP_EVENT_WRITE, {0x09200001, 1});
    ko7_set_thread_br_patchpoint(cmd, cs, false);
    pkt7(cs, 0x14, {0x12, 1, 0});
  }
  // The order matters: buffer, invalid view and tracking control must be in place before the clear
  // event, which then records the invalid view as the buffer's state. The flush afterwards writes
  // that state out.
  ko6_emit_lrz_buffer<CHIP>(cs, image);
  lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW);
  // On A6XX the tracking bit is bit 9 of the control register, so 0x201 is enable plus tracking.
  // Later chips keep it in the separate tracking register and need just the enable bit here.
  write_cntl<CHIP>(cmd, cs, CHIP == A6XX ? 0x201 : 1, 1);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_CLEAR);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_FLUSH);
  if (CHIP != A6XX) pkt7(cs, KO_CP_EVENT_WRITE, {0x09040001, 5, 0, 0});
  if (traces) __trace_end_disable_lrz(&cmd->trace, traces, &cmd->cs);
}

// ---- Per draw ----

template <chip CHIP> void ko6_emit_lrz(ko_cmd_buffer *cmd, ko_cs *cs) {
  // Decides for one draw whether LRZ may test and write. Problems with this draw alone set skip,
  // while those that make the buffer unreliable disable LRZ or its writes for the rest of the
  // pass.
  ko_cmd_state &s = cmd->state;
  ko_lrz_state &lrz = s.lrz;
  const vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  const vk_depth_stencil_state &ds = dyn.depth_stencil;
  const ko_shader *fs = s.shaders[KO_STAGE_SLOT_FRAGMENT];
  const qsc_shader_variant *v = fs ? fs->variant : nullptr;
  const ko_options &opts = options_of(cmd);

  // With early fragment tests the depth test runs before the shader, so a depth written by the
  // shader does not affect it and is ignored here.
  const bool fs_writes_depth = v && v->writes_depth && !v->early_fragment_tests;
  lrz.flags = fs_writes_depth ? lrz.flags | KO_LRZ_FS_WRITES_DEPTH : lrz.flags & ~KO_LRZ_FS_WRITES_DEPTH;

  auto off = [&] {
    write_cntl<CHIP>(cmd, cs, 0, 0);
    reg(cs, KO_LRZ_TEST_ENABLE, 0);
  };
  const auto *sp = static_cast<const ko_subpass *>(s.subpass);
  const bool has_ds = sp && sp->depth_stencil_attachment != VK_ATTACHMENT_UNUSED;
  // A copy from before this draw changes anything. The validity is read again further down, since
  // the checks in between may clear it.
  const uint16_t start = lrz.flags;
  // A secondary has no attachments of its own to look at, so their absence is accepted when the
  // GPU tracks the direction.
  if (!has_ds || !ds.depth.test_enable || !(start & KO_LRZ_VALID) || !cmd->device->use_lrz ||
      (!(start & KO_LRZ_GPU_DIR_TRACKING) && !s.attachments)) {
    off();
    return;
  }
  const bool tracking = start & KO_LRZ_GPU_DIR_TRACKING;
  const bool dw = ds.depth.write_enable;
  const uint32_t op = ds.depth.compare_op;
  // Alpha to coverage can drop samples after the shader ran, so the depth of such a draw must not
  // enter the LRZ buffer. Testing against the buffer is still possible.
  const bool write_allowed =
      dw && !(fs && (fs->fs.lrz_status & KO_LRZ_FORCE_DISABLE_WRITE)) && !dyn.multisample.alpha_to_coverage_enable;
  bool skip = false;

  const bool fs_blocks = (fs && (fs->fs.lrz_status & KO_LRZ_FORCE_DISABLE_LRZ)) ||
                         (fs_writes_depth &&
                          (opts.ignore_frag_depth_direction || !depth_layout_fits(v->depth_layout_kind, op)));
  if (fs_blocks) {
    // With tracking and no known direction the whole pass loses LRZ. In the other cases just this
    // draw goes without.
    if (lrz.direction == KO_LRZ_DIR_UNKNOWN && tracking) {
      disable_lrz_with_reason(cmd, "FS writes depth or has side-effects (TODO: fix for gpu-direction-tracking case)");
    } else {
      skip = true;
      log_skip("Skipping LRZ due to FS");
    }
  }

  uint32_t dir = KO_LRZ_DIR_UNKNOWN;
  switch (op) {
  // Neither op gives a direction, so the draw is skipped and the direction established so far
  // stays.
  case VK_COMPARE_OP_NEVER:
  case VK_COMPARE_OP_EQUAL: skip = true; break;
  case VK_COMPARE_OP_LESS:
  case VK_COMPARE_OP_LESS_OR_EQUAL:
  case VK_COMPARE_OP_GREATER:
  case VK_COMPARE_OP_GREATER_OR_EQUAL:
    dir = op == VK_COMPARE_OP_GREATER || op == VK_COMPARE_OP_GREATER_OR_EQUAL ? KO_LRZ_DIR_GREATER : KO_LRZ_DIR_LESS;
    // After a depth-writing LESS draw, a GREATER draw without depth writes is merely skipped. One
    // that writes depth breaks the order on which the stored values rely, so LRZ is disabled for
    // the rest of the pass.
    if (lrz.direction != KO_LRZ_DIR_UNKNOWN && lrz.direction != dir) {
      if (dw) {
        disable_lrz_with_reason(cmd, "Depth write + compare-op direction change");
        lrz.direction = dir;
      } else {
        skip = true;
        log_skip("Skipping LRZ due to direction change");
      }
    } else if (dw) {
      // A draw that writes no depth leaves the direction open, because it does not change what the
      // buffer has to represent.
      lrz.direction = dir;
    }
    break;
  default: // NOT_EQUAL, ALWAYS
    // These ops can move depth either way. Without a depth write the buffer still holds, so
    // skipping this draw is enough.
    if (dw) {
      disable_lrz_with_reason(cmd, "Depth write + ALWAYS/NOT_EQUAL");
    } else {
      skip = true;
      log_skip("Skipping LRZ due to ALWAYS/NOT_EQUAL");
    }
    break;
  }

  // A fragment killed by the stencil test writes no depth. If its depth had entered the LRZ
  // buffer, visible geometry behind it would be rejected.
  if (ds.stencil.test_enable &&
      (ds.stencil.front.op.compare != VK_COMPARE_OP_ALWAYS || ds.stencil.back.op.compare != VK_COMPARE_OP_ALWAYS))
    ko_lrz_disable_write_for_rp(cmd, "Stencil may kill fragments");
  // Fragments rejected early by LRZ would never reach the stencil update that this draw performs
  // on failure.
  skip |= s.stencil_written_on_fail;

  const bool conservative = !opts.disable_conservative_lrz;
  const uint32_t blend = s.lrz_blend_status;
  // Status 1 with depth writes is treated as blending and status 2 as no colour writes. Blended
  // pixels still need what lies behind them, so writing their depth to LRZ could drop geometry
  // that should show through.
  if (dw && blend == 1) {
    if (conservative) ko_lrz_disable_write_for_rp(cmd, "Depth write + blending");
    lrz.flags |= KO_LRZ_COLOR_WRITTEN;
  } else if (dw && blend == 2) {
    if (conservative) {
      // The order of draws counts: colour first and depth without colour afterwards turns writes
      // off. KO_LRZ_DEPTH_WRITE_NO_COLOR is recorded so that the same sequence can be found across
      // a secondary boundary.
      if (lrz.flags & KO_LRZ_COLOR_WRITTEN) ko_lrz_disable_write_for_rp(cmd, "Depth write + no color writes");
      lrz.flags |= KO_LRZ_DEPTH_WRITE_NO_COLOR;
    }
  } else if (blend != 2) {
    lrz.flags |= KO_LRZ_COLOR_WRITTEN;
  }

  if (s.stencil_may_write) ko_lrz_disable_write_for_rp(cmd, "stencil write based on depth test");

  // The validity is read from the live flags, not from start, so a disable caused by this draw
  // already takes effect on it.
  skip |= !(lrz.flags & KO_LRZ_VALID);
  lrz.flags = skip ? lrz.flags & ~KO_LRZ_TEST_ENABLED : lrz.flags | KO_LRZ_TEST_ENABLED;
  if (skip) {
    off();
    return;
  }
  // Evaluated after the stencil and blend checks, which may just have turned writes off for the
  // pass.
  const bool write = write_allowed && !(lrz.flags & KO_LRZ_DISABLE_WRITE_FOR_RP);
  // ko_lrz_tiling_end compares this flag with the direction: a direction without any LRZ write
  // means that depth moved on while the buffer did not.
  if (write && lrz.direction != KO_LRZ_DIR_UNKNOWN) lrz.flags |= KO_LRZ_DIR_WRITTEN;
  const bool fast_clear = start & KO_LRZ_FAST_CLEAR;
  // A GREATER draw with depth and LRZ writes, no bounds test and no tracking starts as 1 | 2 | 4 |
  // 16 = 0x17, to which the direction at bit 6 is added. Tracking adds 0x100.
  uint32_t cntl = 1 | uint32_t(write) << 1 | uint32_t(dir == KO_LRZ_DIR_GREATER) << 2 | uint32_t(dw) << 4 |
                  uint32_t(ds.depth.bounds_test.enable) << 5 | dir << 6 | uint32_t(dw && tracking) << 8;
  // A6XX keeps fast clear and tracking in this register. Later chips have them in the tracking
  // register and put the compare op at bit 11 instead: LESS, which is 1, adds 0x800.
  if (CHIP == A6XX)
    cntl |= uint32_t(fast_clear) << 3 | uint32_t(tracking) << 9;
  else
    cntl |= (op & 7) << 11;
  write_cntl<CHIP>(cmd, cs, cntl, uint32_t(tracking) | uint32_t(fast_clear) << 1);
  reg(cs, KO_LRZ_TEST_ENABLE, 1);
}

// ---- Clears ----

float ko_lrz_slow_clear_value(float depth) {
  // NaN becomes 0 before the clamp, because std::clamp would pass it through.
  const double d = std::isnan(depth) ? 0.0 : std::clamp(double(depth), 0.0, 1.0);
  // Rounds to the nearest 16-bit step with a slight upward bias. A depth of 0.5 gives
  // floor(32767.5 + 0.5 + 1/65536) = 32768, so the result is 32768 / 65535, about 0.500008.
  const double u = d >= 1.0 ? 65535.0 : std::min(std::floor(d * 65535.0 + 0.5 + 1.0 / 65536.0), 65535.0);
  return float(u / 65535.0);
}

template <chip CHIP>
void ko_lrz_clear(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image, const VkClearValue *value, bool fast_clear) {
  const bool tracking = info_of(cmd).has_lrz_dir_tracking;
  const zpl_lrz_layout &l = image->lrz_layout;
  // The clear event does two jobs, resetting the tracked state and performing a fast clear, so it
  // is sent if either is wanted.
  if (tracking || fast_clear) {
    if (CHIP == A6XX) {
      // No clear depth is programmed on A6XX. Callers therefore keep fast clear there for depths 0
      // and 1 alone.
      lrz_reg(cmd, cs, KO_LRZ_CNTL<CHIP>, 1 | (fast_clear ? 8 : 0) | (tracking ? 0x200 : 0));
    } else {
      write_cntl<CHIP>(cmd, cs, 1, uint32_t(tracking) | uint32_t(fast_clear) << 1);
      uint32_t bits;
      memcpy(&bits, &value->depthStencil.depth, 4);
      reg(cs, KO_LRZ_CLEAR_DEPTH<CHIP>, bits);
    }
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_CLEAR);
    if (fast_clear) {
      // A fast-clear area smaller than the total it would need leaves the end of the buffer
      // uncovered. That remainder is filled by the 2D engine, after which no slow clear is needed.
      if (l.lrz_fc_size < l.lrz_fc_total_size) ko6_clear_lrz_partial<CHIP>(cmd, cs, image, value);
      return;
    }
  }
  // Without fast clear the event only resets what the GPU tracks: the
  // values themselves are written by the 2D engine.
  ko6_clear_lrz<CHIP>(cmd, cs, image, value);
  // The values were written behind the back of the fast-clear area, which would otherwise go on
  // describing the contents from before.
  if (l.lrz_fc_size) ko6_dirty_lrz_fc<CHIP>(cmd, cs, image);
}

namespace {

template <chip CHIP> uint32_t rect_reg() { return CHIP == A8XX ? 0x8505 : 0x8405; }

// The 2D engine set up to fill 16-bit LRZ values with the slow-clear value.
template <chip CHIP> void setup_z16_fill(ko_cmd_buffer *cmd, ko_cs *cs, const VkClearValue *value) {
  // Outside a render pass the colour cache may be in another mode, so it is switched for direct
  // memory access first. Inside a pass the mode is left as it is.
  if (!cmd->state.pass) ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_SYSMEM);
  r2d_setup_common<CHIP>(cmd, cs, PIPE_FORMAT_Z16_UNORM, PIPE_FORMAT_Z16_UNORM, 2, 0, true, false, false);
  const float v = ko_lrz_slow_clear_value(value->depthStencil.depth);
  uint32_t bits;
  memcpy(&bits, &v, 4);
  ko_cs_emit_pkt4(cs, 0x8c2c, 4);
  for (uint32_t w : {bits, 0u, 0u, 0u}) ko_cs_emit_dword(cs, w);
}

// Fills from the origin to br, which packs the last row in the high half and the last column in
// the low half. Both are inclusive, so callers subtract one.
void rect(ko_cs *cs, uint32_t r, uint32_t br) {
  ko_cs_emit_pkt4(cs, r, 2);
  ko_cs_emit_dword(cs, 0);
  ko_cs_emit_dword(cs, br);
}

} // namespace

template <chip CHIP> void ko6_clear_lrz(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image, const VkClearValue *value) {
  const zpl_lrz_layout &l = image->lrz_layout;
  const uint32_t blit_traces = ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT);
  if (blit_traces)
    __trace_start_slow_clear_lrz(&cmd->trace, blit_traces, &cmd->cs, cmd, VkFormat(image->vk.format),
                                 uint16_t(image->vk.extent.width), uint16_t(image->vk.extent.height));
  if (const uint32_t t = perf_warning_traces(cmd)) __trace_warning_slow_clear_lrz(&cmd->trace, t, cs, cmd);
  ko_emit_event_write<CHIP>(cmd, &cmd->cs, ZP_EVENT_CACHE_CLEAN);
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_IDLE, 0);
  // Each copy is one blit over all layers, which lie one after another in memory, so no loop over
  // layers is needed.
  for (uint32_t b = 0; b < buffer_count(CHIP); b++) {
    setup_z16_fill<CHIP>(cmd, cs, value);
    const uint64_t va = image->iova + l.lrz_offset + uint64_t(b) * l.lrz_size;
    r2d_dst_buffer(cs, PIPE_FORMAT_Z16_UNORM, va, l.lrz_pitch * 2, PIPE_FORMAT_Z16_UNORM);
    // A pitch of 64, a height of 16 and two layers give the last column 63 and the last row 31,
    // packed as 0x1f003f.
    rect(cs, rect_reg<CHIP>(), (l.lrz_pitch - 1) | (l.lrz_height * image->vk.array_layers - 1) << 16);
    r2d_run(cmd, cs);
  }
  cmd->state.cache.due_bits |= FLUSH_AFTER_LRZ_CLEAR;
  if (blit_traces) __trace_end_slow_clear_lrz(&cmd->trace, blit_traces, &cmd->cs);
}

template <chip CHIP>
void ko6_clear_lrz_partial(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image, const VkClearValue *value) {
  const zpl_lrz_layout &l = image->lrz_layout;
  // LRZ data still in caches must be written out before the 2D engine writes the same memory, or a
  // late write-back could overwrite the fill.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_FLUSH);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_CLEAN);
  cmd->state.cache.due_bits |= 0x100;
  ko_emit_cache_flush<CHIP>(cmd);

  const ko_native_format nf = ko6_format_color(PIPE_FORMAT_Z16_UNORM, 0, false);
  const uint32_t format_word = nf.fmt | uint32_t(nf.swap) << 10;
  bool set_up = false;
  for (uint32_t b = 0; b < buffer_count(CHIP); b++) {
    for (uint32_t i = 0; i < image->vk.array_layers; i++) {
      // One bitmap byte covers 1 KiB of the buffer.
      const uint64_t fc_before = uint64_t(l.lrz_fc_layer_size) * i;
      // With lrz_fc_size 0x300, 0x200 bitmap bytes per layer and layers of 0x80000 bytes, layer 0
      // is covered whole and layer 1 for 0x100 * 1024 = 0x40000 bytes. For layer 2 the comparison
      // prevents the unsigned subtraction from wrapping and yields 0.
      const uint64_t covered =
          fc_before < l.lrz_fc_size ? std::min<uint64_t>((l.lrz_fc_size - fc_before) * 1024, l.lrz_layer_size) : 0;
      if (covered >= l.lrz_layer_size) continue;
      // The setup is emitted when the first uncovered layer turns up and reused for the following
      // blits, which change just the destination and the rectangle.
      if (!set_up) {
        setup_z16_fill<CHIP>(cmd, cs, value);
        set_up = true;
      }
      uint64_t va = image->iova + l.lrz_offset + uint64_t(b) * l.lrz_size + uint64_t(i) * l.lrz_layer_size + covered;
      uint64_t remaining = l.lrz_layer_size - covered;
      // Rows of 1024 values (2 KiB); at most 0x4000 rows, 32 MiB, a blit.
      while (remaining) {
        // The 0x40000 bytes left in such a layer are 128 rows, one blit with the corner 127 << 16
        // | 1023. Larger remainders go round the loop, with va and remaining advancing together.
        const uint32_t rows = uint32_t(std::min<uint64_t>(remaining / 2048, 0x4000));
        if (!rows) break; // layer sizes are whole rows; never spin on a remainder
        ko_cs_emit_pkt4(cs, 0x8c17, 4);
        ko_cs_emit_dword(cs, format_word);
        ko_cs_emit_u64(cs, va);
        ko_cs_emit_dword(cs, 32);
        rect(cs, rect_reg<CHIP>(), (rows - 1) << 16 | 1023);
        r2d_run(cmd, cs);
        va += uint64_t(rows) * 2048;
        remaining -= uint64_t(rows) * 2048;
      }
    }
  }
  cmd->state.cache.due_bits |= FLUSH_AFTER_LRZ_CLEAR;
}

// Fills the start of the fast-clear area with ones, for each copy of the buffer. The copies lie
// 4096 bytes apart, and the filled length depends on the chip.
template <chip CHIP> void ko6_dirty_lrz_fc(ko_cmd_buffer *cmd, ko_cs *cs, ko_image *image) {
  if (!cmd->state.pass) ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_SYSMEM);
  r2d_setup_common<CHIP>(cmd, cs, PIPE_FORMAT_R32_UINT, PIPE_FORMAT_R32_UINT, 1, 0, true, false, false);
  VkClearValue ones = {};
  ones.color.uint32[0] = 0xffffffff;
  r2d_clear_value(cmd, cs, PIPE_FORMAT_R32_UINT, &ones);
  const uint32_t bytes = CHIP == A6XX ? 512 : CHIP == A7XX ? 2048 : 4096;
  const uint64_t fc = image->iova + image->lrz_layout.lrz_fc_offset;
  for (uint32_t b = 0; b < buffer_count(CHIP); b++) {
    r2d_dst_buffer(cs, PIPE_FORMAT_R32_UINT, fc + b * 4096, bytes, PIPE_FORMAT_R32_UINT);
    // The fill uses 32-bit values in a single row: 512 bytes on A6XX are 128 values, so the last
    // column is 127 and the row is 0.
    rect(cs, rect_reg<CHIP>(), bytes / 4 - 1);
    r2d_run(cmd, cs);
  }
}

template <chip CHIP>
void ko_lrz_clear_depth_image(ko_cmd_buffer *cmd, ko_image *image, const VkClearDepthStencilValue *value,
                              uint32_t range_count, const VkImageSubresourceRange *ranges) {
  // Without tracking an image clear needs no LRZ work, because such devices take up the buffer
  // only in a pass that clears depth itself.
  if (!range_count || !has_lrz(image) || !info_of(cmd).has_lrz_dir_tracking) return;
  // The first range with a depth or colour aspect decides the layers and the mip level. If there
  // is none, as with a stencil-only clear, LRZ stays untouched.
  const VkImageSubresourceRange *r = std::find_if(ranges, ranges + range_count, [](const VkImageSubresourceRange &x) {
    return x.aspectMask & (VK_IMAGE_ASPECT_COLOR_BIT | VK_IMAGE_ASPECT_DEPTH_BIT);
  });
  if (r == ranges + range_count) return;
  ko_cs *cs = &cmd->cs;
  bool fast_clear = image->lrz_layout.lrz_fc_size && !ko_debug(KO_DEBUG_NOLRZFC);
  if (CHIP == A6XX) fast_clear &= value->depth == 0.0f || value->depth == 1.0f;
  ko6_emit_lrz_buffer<CHIP>(cs, image);
  const uint32_t layers =
      r->layerCount == VK_REMAINING_ARRAY_LAYERS ? image->vk.array_layers - r->baseArrayLayer : r->layerCount;
  // Base layer, layer count and mip level share one word: base layer 1 with two layers at mip 0
  // gives 0x20001. It must be set before ko_lrz_clear sends the event that records it.
  lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, r->baseArrayLayer | layers << 16 | r->baseMipLevel << 28);
  VkClearValue clear = {};
  clear.depthStencil.depth = value->depth;
  ko_lrz_clear<CHIP>(cmd, cs, image, &clear, fast_clear);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_FLUSH);
}

// ---- Replay hooks ----

namespace {

uint32_t view_word(const ko_lrz_state &lrz) { return lrz.image_view->view.depth_view_word; }
uint64_t fc_address(const ko_image *image) { return image->iova + image->lrz_layout.lrz_fc_offset; }

// The fast-clear area is where the GPU-side state of the buffer lives; the
// render backend must see it written before it uses the buffer.
void emit_fc_event(ko_cs *cs, const ko_image *image) {
  const uint64_t fc = fc_address(image);
  pkt7(cs, KO_CP_EVENT_WRITE, {0x00080001, uint32_t(fc), uint32_t(fc >> 32)});
}

// The event sits inside a conditional block, so it runs just where the condition word holds.
template <chip CHIP> void event_in_block(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t cond, zp_gpu_event e) {
  ko_cs_cond_begin(cs, cond);
  ko_emit_event_write<CHIP>(cmd, cs, e);
  ko_cs_cond_end(cs);
}

constexpr uint32_t COND_LRZ_BV = 0x10080000;
constexpr uint32_t COND_LRZ_FIRST_TILE = 0x10140000;

} // namespace

// Prepares the LRZ buffer before binning. Kept contents are merely bound again, an enabled buffer
// is cleared, and a tracked but disabled one is marked invalid.
template <chip CHIP> void ko_lrz_tiling_begin(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_lrz_state &lrz = cmd->state.lrz;
  if (!lrz.image_view) return;
  ko_image *image = lrz.image_view->image;
  ko6_emit_lrz_buffer<CHIP>(cs, image);
  if (lrz.flags & KO_LRZ_KEEPS_CONTENTS) {
    lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, view_word(lrz));
    return;
  }
  if (CHIP != A6XX) event_in_block<CHIP>(cmd, cs, COND_LRZ_BV, ZP_EVENT_LRZ_INVALIDATE);
  const bool tracking = lrz.flags & KO_LRZ_GPU_DIR_TRACKING;
  if (lrz.flags & KO_LRZ_ENABLED) {
    if (tracking) lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, view_word(lrz));
    ko_lrz_clear<CHIP>(cmd, cs, image, &lrz.depth_clear_value, lrz.flags & KO_LRZ_FAST_CLEAR);
    return;
  }
  if (!tracking) return;
  // Disabled but tracked: the GPU must forget what the buffer held.
  lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW);
  write_cntl<CHIP>(cmd, cs, CHIP == A6XX ? 0x201 : 1, 1);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_CLEAR);
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_FLUSH);
  // The invalid view was meant for the clear event alone and is taken back before drawing starts.
  lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, 0);
}

template <chip CHIP> void ko_lrz_after_bv(ko_cmd_buffer *cmd, ko_cs *cs) {
  static_assert(CHIP != A6XX);
  event_in_block<CHIP>(cmd, cs, COND_LRZ_BV, ZP_EVENT_LRZ_FLUSH);
}

template <chip CHIP> void ko_lrz_before_tiles(ko_cmd_buffer *cmd, ko_cs *cs, bool concurrent_binning) {
  if (CHIP == A6XX) return;
  // ko_lrz_before_tile sends this packet again with zero as the last word, after its first-tile
  // block. That order has to be kept for the block to see the state set here.
  pkt7(cs, 0x39, {0x82000000, 0x20, 0x20});
  if (cmd->state.lrz.image_view && concurrent_binning) emit_fc_event(cs, cmd->state.lrz.image_view->image);
}

template <chip CHIP> void ko_lrz_before_tile(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_lrz_state &lrz = cmd->state.lrz;
  if (!lrz.image_view) {
    // Without a view the registers are zeroed for each tile, so no earlier binding stays active.
    ko6_emit_lrz_buffer<CHIP>(cs, nullptr);
    return;
  }
  ko6_emit_lrz_buffer<CHIP>(cs, lrz.image_view->image);
  if (CHIP != A6XX) {
    // Kept contents skip this step, because the invalidate belongs to a buffer that was newly
    // cleared for this pass.
    if (!(lrz.flags & KO_LRZ_KEEPS_CONTENTS)) {
      ko_cs_cond_begin(cs, COND_LRZ_BV);
      event_in_block<CHIP>(cmd, cs, COND_LRZ_FIRST_TILE, ZP_EVENT_LRZ_INVALIDATE);
      ko_cs_cond_end(cs);
    }
    pkt7(cs, 0x39, {0x82000000, 0x20, 0});
  }
  if (lrz.flags & KO_LRZ_GPU_DIR_TRACKING)
    lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, lrz.flags & KO_LRZ_ENABLED ? view_word(lrz) : 0);
}

template <chip CHIP> void ko_lrz_tiling_end(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_lrz_state &lrz = cmd->state.lrz;
  const bool fast_clear = lrz.flags & KO_LRZ_FAST_CLEAR, tracking = lrz.flags & KO_LRZ_GPU_DIR_TRACKING;
  if (lrz.image_view && (fast_clear || tracking)) {
    ko6_emit_lrz_buffer<CHIP>(cs, lrz.image_view->image);
    if (tracking) lrz_reg(cmd, &cmd->cs, KO_LRZ_DEPTH_VIEW, view_word(lrz));
    if (CHIP == A6XX)
      lrz_reg(cmd, cs, KO_LRZ_CNTL<CHIP>, 1 | uint32_t(fast_clear) << 3 | uint32_t(tracking) << 9);
    else
      write_cntl<CHIP>(cmd, cs, 1, uint32_t(tracking) | uint32_t(fast_clear) << 1);
  } else {
    write_cntl<CHIP>(cmd, cs, 0, 0);
  }
  // Depth written while LRZ writes were off leaves a buffer that no longer
  // matches the depth image.
  const bool stale = (lrz.flags & KO_LRZ_ENABLED && !(lrz.flags & KO_LRZ_VALID)) ||
                     (!(lrz.flags & KO_LRZ_DIR_WRITTEN) && lrz.direction != KO_LRZ_DIR_UNKNOWN);
  // After a direction change in mid-pass the state is enabled but no longer valid, so the buffer
  // is cleared with the invalid view and a later pass cannot load it. Without tracking no later
  // pass would use it anyway.
  if (tracking && (cmd->state.rp.lrz_disabled || stale)) {
    lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, KO_LRZ_INVALID_VIEW);
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_CLEAR);
  }
  // Comes last, so that the flush also covers the invalidation above.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_FLUSH);
}

template <chip CHIP> void ko_lrz_sysmem_begin(ko_cmd_buffer *cmd, ko_cs *cs) {
  // With LRZ feedback, direct rendering maintains the buffer too and can share the tiling path;
  // ko_lrz_sysmem_end makes the same choice.
  if (info_of(cmd).has_lrz_feedback) {
    ko_lrz_tiling_begin<CHIP>(cmd, cs);
    return;
  }
  const ko_lrz_state &lrz = cmd->state.lrz;
  if (!lrz.image_view) return;
  ko_image *image = lrz.image_view->image;
  // Without tracking a view is present only if the pass clears depth, so the buffer can be bound
  // and cleared here with no check for kept contents.
  if (!info_of(cmd).has_lrz_dir_tracking) {
    ko6_emit_lrz_buffer<CHIP>(cs, image);
    ko_lrz_clear<CHIP>(cmd, cs, image, &lrz.depth_clear_value, lrz.flags & KO_LRZ_FAST_CLEAR);
    return;
  }
  // Direct rendering writes depth without LRZ: the tracked buffer is stale.
  ko_disable_lrz<CHIP>(cmd, cs, image);
  lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, 0);
}

template <chip CHIP> void ko_lrz_before_sysmem_br(ko_cmd_buffer *cmd, ko_cs *cs) {
  static_assert(CHIP != A6XX);
  const ko_lrz_state &lrz = cmd->state.lrz;
  if (!lrz.image_view) {
    ko6_emit_lrz_buffer<CHIP>(cs, nullptr);
    return;
  }
  const ko_image *image = lrz.image_view->image;
  // The event on the fast-clear area comes before the buffer is bound, as this side must not use
  // the buffer earlier.
  emit_fc_event(cs, image);
  ko6_emit_lrz_buffer<CHIP>(cs, image);
  if (lrz.flags & KO_LRZ_GPU_DIR_TRACKING)
    lrz_reg(cmd, cs, KO_LRZ_DEPTH_VIEW, lrz.flags & KO_LRZ_ENABLED ? view_word(lrz) : 0);
  if (!(lrz.flags & KO_LRZ_KEEPS_CONTENTS)) {
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_LRZ_INVALIDATE);
    // A fast-cleared buffer is read together with its clear depth, so the register is set here as
    // well. The value is passed as the raw bits of the float.
    if (lrz.flags & KO_LRZ_FAST_CLEAR) {
      uint32_t bits;
      memcpy(&bits, &lrz.depth_clear_value.depthStencil.depth, 4);
      reg(cs, KO_LRZ_CLEAR_DEPTH<CHIP>, bits);
    }
    return;
  }
  // The clear depth of kept contents lives in the fast-clear area, in one of
  // two saved places. When the word at 0x8c0 passes the 0x44 packet's test
  // against 2 the first load runs and the no-op swallows the second;
  // otherwise the five dwords of the first load and the no-op header are
  // skipped and the second load runs.
  const uint64_t fc = fc_address(image);
  const uint64_t test = fc + 0x8c0, first = fc + 0x878, second = fc + 0x838;
  // The loads below read memory directly, so cached data has to be written back and the command
  // processor has to wait before it tests or loads.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_CLEAN);
  ko_cs_emit_pkt7(cs, 0x26, 0);
  ko_cs_emit_pkt7(cs, KO_CP_WAIT_FOR_ME, 0);
  pkt7(cs, 0x44, {uint32_t(test), uint32_t(test >> 32), uint32_t(test), uint32_t(test >> 32), 2, 5});
  pkt7(cs, 0x42, {KO_LRZ_CLEAR_DEPTH<CHIP>, uint32_t(first), uint32_t(first >> 32)});
  // The no-op covers four dwords, the header and three payload words of the second load. Changing
  // the length of either load means adjusting this count and the 5 in the test packet.
  ko_cs_emit_pkt7(cs, KO_CP_NOP, 4);
  pkt7(cs, 0x42, {KO_LRZ_CLEAR_DEPTH<CHIP>, uint32_t(second), uint32_t(second >> 32)});
}

template <chip CHIP> void ko_lrz_sysmem_end(ko_cmd_buffer *cmd, ko_cs *cs) {
  if (info_of(cmd).has_lrz_feedback)
    ko_lrz_tiling_end<CHIP>(cmd, cs);
  else
    ko_emit_event_write<CHIP>(cmd, &cmd->cs, ZP_EVENT_LRZ_FLUSH);
}

void ko_lrz_cb_begin(ko_cmd_buffer *cmd, ko_cs *cs) {
  const ko_lrz_state &lrz = cmd->state.lrz;
  if (!lrz.image_view) return;
  const ko_image *image = lrz.image_view->image;
  const uint64_t l = image->iova + image->lrz_layout.lrz_offset, f = fc_address(image);
  if (lrz.flags & KO_LRZ_KEEPS_CONTENTS) pkt7(cs, 0x18, {1, uint32_t(l) | 1, uint32_t(l >> 32), 0});
  // ko_disable_lrz sends the same packet for the same address, so a change to its layout concerns
  // both places.
  if (lrz.flags & KO_LRZ_DEPTH_STORED) pkt7(cs, 0x18, {0, 0x85000001, uint32_t(l), uint32_t(l >> 32)});
  pkt7(cs, 0x18, {1, uint32_t(f), uint32_t(f >> 32) | 0x80000000, 0});
}

#define KO_LRZ_INSTANTIATE(C)                                                                                      \
  template void ko6_emit_lrz_buffer<C>(ko_cs *, const ko_image *);                                                 \
  template void ko_lrz_begin_renderpass<C>(ko_cmd_buffer *);                                                       \
  template void ko_lrz_begin_resumed_renderpass<C>(ko_cmd_buffer *);                                               \
  template void ko_lrz_disable_during_renderpass<C>(ko_cmd_buffer *, const char *);                                \
  template void ko_lrz_flush_valid_at_secondary_rp_boundary<C>(ko_cmd_buffer *, const ko_lrz_state *, ko_cs *);    \
  template void ko_lrz_flush_valid_at_suspending_rp_boundary<C>(ko_cmd_buffer *, ko_cs *);                         \
  template void ko_lrz_emit_disable_write_for_rp<C>(ko_cs *);                                                      \
  template void ko_disable_lrz<C>(ko_cmd_buffer *, ko_cs *, ko_image *);                                           \
  template void ko6_emit_lrz<C>(ko_cmd_buffer *, ko_cs *);                                                         \
  template void ko_lrz_clear<C>(ko_cmd_buffer *, ko_cs *, ko_image *, const VkClearValue *, bool);                 \
  template void ko6_clear_lrz<C>(ko_cmd_buffer *, ko_cs *, ko_image *, const VkClearValue *);                      \
  template void ko6_clear_lrz_partial<C>(ko_cmd_buffer *, ko_cs *, ko_image *, const VkClearValue *);              \
  template void ko6_dirty_lrz_fc<C>(ko_cmd_buffer *, ko_cs *, ko_image *);                                         \
  template void ko_lrz_clear_depth_image<C>(ko_cmd_buffer *, ko_image *, const VkClearDepthStencilValue *,         \
                                            uint32_t, const VkImageSubresourceRange *);                           \
  template void ko_lrz_tiling_begin<C>(ko_cmd_buffer *, ko_cs *);                                                  \
  template void ko_lrz_before_tiles<C>(ko_cmd_buffer *, ko_cs *, bool);                                            \
  template void ko_lrz_before_tile<C>(ko_cmd_buffer *, ko_cs *);                                                   \
  template void ko_lrz_tiling_end<C>(ko_cmd_buffer *, ko_cs *);                                                    \
  template void ko_lrz_sysmem_begin<C>(ko_cmd_buffer *, ko_cs *);                                                  \
  template void ko_lrz_sysmem_end<C>(ko_cmd_buffer *, ko_cs *);
// The templates are defined in this source file, so other files can link just the chips
// instantiated here. The two functions that reject A6XX by static_assert stay out of the macro and
// are listed for A7XX and A8XX below it.
KO_LRZ_INSTANTIATE(A6XX)
KO_LRZ_INSTANTIATE(A7XX)
KO_LRZ_INSTANTIATE(A8XX)
#undef KO_LRZ_INSTANTIATE
template void ko_lrz_after_bv<A7XX>(ko_cmd_buffer *, ko_cs *);
template void ko_lrz_after_bv<A8XX>(ko_cmd_buffer *, ko_cs *);
template void ko_lrz_before_sysmem_br<A7XX>(ko_cmd_buffer *, ko_cs *);
template void ko_lrz_before_sysmem_br<A8XX>(ko_cmd_buffer *, ko_cs *);
