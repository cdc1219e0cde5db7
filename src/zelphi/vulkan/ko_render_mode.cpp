// Whether a render pass runs once against system memory or tile by tile,
// the payloads of its start and end trace points, and the bin-size, window
// offset and direct-rendering registers both modes write.
#include <algorithm>

#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_binning.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_trace.h"

namespace {

const ko_render_pass *current_pass(const ko_cmd_buffer *cmd) {
  return static_cast<const ko_render_pass *>(cmd->state.pass);
}

// Without per-view areas the first rectangle decides alone. With them one empty view is enough to
// return true, and the loop looks at no more than view_count rectangles, capped at
// KO_MAX_RENDER_AREAS. With no current pass it runs zero times and the area counts as not empty.
bool render_area_empty(const ko_cmd_buffer *cmd) {
  const ko_cmd_state &s = cmd->state;
  if (!s.per_view_render_areas) return !s.render_areas[0].extent.width || !s.render_areas[0].extent.height;
  const ko_render_pass *pass = current_pass(cmd);
  const uint32_t views = std::min(pass ? pass->view_count : 0, KO_MAX_RENDER_AREAS);
  for (uint32_t v = 0; v < views; v++)
    if (!s.render_areas[v].extent.width || !s.render_areas[v].extent.height) return true;
  return false;
}

// The views the pass renders with: those of the begin command, else the
// framebuffer's.
const ko_image_view *attachment_view(const ko_cmd_buffer *cmd, uint32_t a) {
  if (cmd->state.attachments) return static_cast<const ko_image_view *const *>(cmd->state.attachments)[a];
  const ko_framebuffer *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  return fb && a < fb->attachment_count ? fb->attachments[a] : nullptr;
}

} // namespace

bool ko_enable_fdm_offset(const ko_cmd_buffer *cmd) {
  const ko_render_pass *pass = current_pass(cmd);
  if (!pass || !pass->uses_density_map) return false;
  // request_density_map can turn the density map on without an attachment when a debug flag forces
  // it. There is then no image whose create flags could answer, so a second debug flag decides.
  if (pass->density_map_attachment == VK_ATTACHMENT_UNUSED) return ko_debug(KO_DEBUG_FDMOFFSET);
  const ko_image_view *view = attachment_view(cmd, pass->density_map_attachment);
  return view && (view->image->vk.create_flags & VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT);
}

// The two configurations are computed apart and can disagree on binning, so a decision about
// binning for this command buffer has to ask here instead of reading tiling->vsc.
const ko_vsc_config *ko_select_vsc_config(const ko_cmd_buffer *cmd, const ko_tiling_config *tiling) {
  return ko_enable_fdm_offset(cmd) ? &tiling->vsc_fdm_offset : &tiling->vsc;
}

// Returns true for direct rendering and false for tiles. The first check that matches wins, and
// its reason is what ko_trace_end_render_pass later reports. entry and rp_key go to the autotuner
// alone, so *entry stays untouched when an earlier check returns.
bool use_sysmem_rendering(ko_cmd_buffer *cmd, ko_autotune::rp_entry **entry, const uint64_t *rp_key) {
  ko_render_pass_state &rp = cmd->state.rp;
  auto direct = [&rp](const char *reason) {
    rp.tiling_disable_reason = reason;
    return true;
  };
  if (ko_debug(KO_DEBUG_SYSMEM)) return direct("KO_DEBUG(SYSMEM)");
  if (cmd->device->physical_device->info->disable_gmem) return direct("Unsupported GPU");
  const ko_tiling_config *tiling = cmd->state.tiling;
  // This test has to come before ko_select_vsc_config, which takes the address of a member of
  // tiling and so needs it to be non-null.
  if (!tiling || !tiling->gmem_possible) return direct("Can't fit attachments into gmem");
  if (render_area_empty(cmd)) return direct("Render area is empty");
  if (rp.has_tess) return direct("Uses tessellation shaders");
  // Returns without going through direct, so a reason already stored in rp is kept.
  if (rp.disable_gmem) return true;
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, tiling);
  // Without a binning pass the vertex work is repeated for the tiles, so captured vertices,
  // primitive counts and vertex-stage statistics would be gathered repeatedly: 100 primitives
  // replayed over 6 tiles could count as 600. The next two checks exist for the same reason.
  if (rp.xfb_used && !vsc->binning_allowed) return direct("XFB is incompatible with non-hw binning GMEM rendering");
  if ((rp.has_prim_generated_query || cmd->state.prims_generated_query_outside_pass) && !vsc->binning_allowed)
    return direct("QUERY_TYPE_PRIMITIVES_GENERATED is incompatible with non-hw binning GMEM rendering");
  if (ko_pass_needs_binning(cmd->state) && !vsc->binning_allowed)
    return direct("Vertex-stage pipeline statistics are incompatible with non-hw binning GMEM rendering");
  // The forced tiled mode stands below the checks that protect results, so it cannot bypass them,
  // but above the tile-count check and the autotuner, which it overrides.
  if (ko_debug(KO_DEBUG_GMEM)) {
    rp.tiling_disable_reason = "KO_DEBUG(GMEM)";
    return false;
  }
  if (vsc->use_binning && !vsc->binning_allowed) return direct("Too many tiles and HW binning is not possible");
  ko_autotune *at = cmd->device->autotune;
  // A missing autotuner is treated like one that answers no: both end in direct rendering.
  if (at && at->get_optimal_mode(cmd, entry, rp_key)) return false;
  return direct("Autotune selected sysmem");
}

// Writes one character per colour slot of the first subpass, then a bar and the depth/stencil
// flag, into ten characters plus the terminator. A compressed colour, an unused slot and
// uncompressed depth give "y-|n"; a missing view reads as n.
void ko_render_pass_ubwc_text(const ko_cmd_buffer *cmd, char out[11]) {
  uint32_t n = 0;
  const ko_render_pass *pass = current_pass(cmd);
  if (pass && pass->subpass_count) {
    const ko_subpass &s = pass->subpasses[0];
    auto flag = [](const ko_image_view *v, bool stencil) {
      const zpl6_view *hw = v ? (stencil && v->stencil_view ? v->stencil_view : &v->view) : nullptr;
      return hw && hw->ubwc_enabled ? 'y' : 'n';
    };
    for (uint32_t i = 0; i < s.color_count && n < 10; i++) {
      const uint32_t a = s.color_refs[i].attachment;
      out[n++] = a == VK_ATTACHMENT_UNUSED ? '-' : flag(attachment_view(cmd, a), false);
    }
    const uint32_t ds = s.depth_stencil_attachment;
    // The bar and its flag are written together or not at all. Eight colours leave n at 8, and 8 +
    // 2 still fits the ten characters.
    if (ds != VK_ATTACHMENT_UNUSED && n + 2 <= 10) {
      // D32_SFLOAT_S8_UINT keeps its stencil in a view of its own.
      const ko_image_view *v = attachment_view(cmd, ds);
      out[n++] = '|';
      out[n++] = flag(v, v && v->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT);
    }
  }
  out[n] = '\0';
}

void ko_trace_start_render_pass(ko_cmd_buffer *cmd) {
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (!ko_tracepoint_on(traces, KO_TRACEPOINT_RENDER_PASS)) return;
  const ko_render_pass *pass = current_pass(cmd);
  const ko_framebuffer *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  const ko_tiling_config *tiling = cmd->state.tiling;
  uint32_t clear_cpp = 0, load_cpp = 0, store_cpp = 0, max_samples = 0;
  bool has_depth = false;
  // The sums are bytes per pixel over the attachments, and cpp already contains the sample count:
  // a cleared 4-byte format with 4 samples adds 16 to clear_cpp.
  for (uint32_t a = 0; pass && a < pass->attachment_count; a++) {
    const ko_render_pass_attachment &att = pass->attachments[a];
    if (att.clear_mask) clear_cpp += att.cpp;
    if (att.load) load_cpp += att.cpp;
    if (att.store) store_cpp += att.cpp;
    if (vk_format_aspects(att.format) & VK_IMAGE_ASPECT_DEPTH_BIT) has_depth = true;
  }
  for (uint32_t s = 0; pass && s < pass->subpass_count; s++) max_samples = std::max(max_samples, pass->subpasses[s].samples);
  char ubwc[11];
  ko_render_pass_ubwc_text(cmd, ubwc);
  const uint32_t bins = tiling ? tiling->vsc.tile_grid.width * tiling->vsc.tile_grid.height : 0;
  const char *cb_reason = cmd->state.rp.concurrent_binning_disable_reason;
  __trace_start_render_pass(&cmd->trace, traces, &cmd->cs, cmd, fb ? fb->width : 0, fb ? fb->height : 0,
                            fb ? fb->attachment_count : 0, bins, tiling ? tiling->tile_size.width : 0,
                            tiling ? tiling->tile_size.height : 0, max_samples, clear_cpp, load_cpp, store_cpp,
                            has_depth, ubwc, pass && pass->has_msrtss_attachments, cb_reason ? cb_reason : "");
}

// Adds a per-generation offset to the image's fast-clear area. On A7XX an image at 0x100000 with
// lrz_fc_offset 0x4000 gives 0x104800. A null view gives 0, but an offset of 0 is not checked
// here, so callers must do that.
template <chip CHIP> uint64_t ko_lrz_status_iova(const ko_image_view *depth_view) {
  if (!depth_view) return 0;
  constexpr uint64_t status = CHIP == A6XX ? 0x200 : CHIP == A7XX ? 0x800 : 0x2000;
  return depth_view->image->iova + depth_view->image->lrz_layout.lrz_fc_offset + status;
}

template <chip CHIP> void ko_trace_end_render_pass(ko_cmd_buffer *cmd, bool tiled) {
  const uint32_t traces = cmd->device->trace_context.enabled_traces;
  if (!ko_tracepoint_on(traces, KO_TRACEPOINT_RENDER_PASS)) return;
  const ko_render_pass_state &rp = cmd->state.rp;
  // Integer division rounds down, and the floor of 1 on the divisor keeps a pass without draws
  // from dividing by zero.
  const uint32_t avg = rp.bandwidth_per_sample_sum / std::max(rp.draw_count, 1u);
  const char *lrz_reason = rp.lrz_disable_reason, *write_reason = rp.lrz_write_disable_reason;
  // The GPU keeps the status word in the fast-clear area, when there is one.
  const ko_image_view *lrz_view = cmd->state.lrz.image_view;
  // A zero lrz_fc_offset means there is no such area; passing null then makes the reported address
  // 0 instead of a spot inside other image data.
  const bool has_status = lrz_view && lrz_view->image->lrz_layout.lrz_fc_offset;
  const uint64_t status = ko_lrz_status_iova<CHIP>(has_status ? lrz_view : nullptr);
  __trace_end_render_pass(&cmd->trace, traces, &cmd->cs, tiled, rp.tiling_disable_reason ? rp.tiling_disable_reason : "",
                          rp.draw_count, avg, cmd->state.lrz.flags & KO_LRZ_VALID, lrz_reason ? lrz_reason : "",
                          lrz_reason ? int32_t(rp.lrz_disabled_at_draw) : -1, write_reason ? write_reason : "",
                          write_reason ? int32_t(rp.lrz_write_disabled_at_draw) : -1, status);
}

// The size fields hold width in units of 32 and height in units of 16, so other values lose their
// low bits. Before A8XX, 256x192 packs to 0xc08: 256 / 32 = 8 in the low byte and 192 / 16 = 12
// above it.
template <chip CHIP> void ko6_emit_bin_size(ko_cs *cs, uint32_t width, uint32_t height, const ko_bin_size_params &p) {
  auto reg = [cs](uint32_t r, uint32_t v) {
    ko_cs_emit_pkt4(cs, r, 1);
    ko_cs_emit_dword(cs, v);
  };
  if (CHIP != A8XX) {
    const uint32_t size = ((height << 4) & ~0xffu) | (width >> 5);
    const uint32_t v = size | p.mode << 18 | uint32_t(p.lrz_write_off) << 21 | p.buffers_location << 22 |
                       p.lrz_feedback_mask << 24;
    // The last flag goes into this first register alone; 0x8800 gets the same word without it, and
    // 0x88d3 the bare size.
    reg(0x80a1, v | uint32_t(p.last) << 27);
    reg(0x8800, v);
    reg(0x88d3, size);
    return;
  }
  // Height moves up to bit 16 here, which leaves room for mode and the last flag between the two
  // sizes: 256x192 packs to 0xc0008.
  const uint32_t size = ((height << 12) & ~0xffffu) | (width >> 5);
  const uint32_t v = size | p.mode << 11 | p.lrz_feedback_mask << 28 | uint32_t(p.lrz_write_off) << 31;
  reg(0x8231, v | uint32_t(p.last) << 15);
  reg(0x8800, v);
  {
    // These registers take plain pixels, not the 32 and 16 units: 256x192 becomes 0x00c00100.
    const uint32_t extent = width | height << 16;
    // The 13 matches the adds below: three sizes, eight registers from 0x8930 to 0x8937, and two
    // more extents. A register added here needs the number raised. The enclosing block ends the
    // life of crb before reg writes to cs again.
    ko_crb crb = cs->crb(13);
    crb.add(0xb304, size).add(0xb2d6, size).add(0xab06, size);
    for (uint32_t r = 0x8930; r <= 0x8937; r++) crb.add(r, extent);
    crb.add(0x8813, extent).add(0x8814, extent);
  }
  reg(0x88d3, size);
}

// Writes one packed offset, x in the low and y in the high 16 bits, to every register in the
// generation's list. The copies must agree, and x has to stay below 65536 or it spills into y.
template <chip CHIP> void ko6_emit_window_offset(ko_cs *cs, uint32_t x, uint32_t y) {
  constexpr uint32_t a6xx[] = {0x8890, 0x88d4, 0xb4d1, 0xb307};
  constexpr uint32_t a7xx[] = {0x8890, 0x88d4, 0xab21, 0xb307, 0xb2d1};
  constexpr uint32_t a8xx[] = {0x8890, 0x88d4, 0xab07, 0xb307, 0xb2d1};
  const uint32_t v = x | y << 16;
  // Five is the longest list; A6XX adds four.
  ko_crb crb = cs->crb(5);
  if (CHIP == A6XX)
    for (uint32_t r : a6xx) crb.add(r, v);
  else
    for (uint32_t r : CHIP == A7XX ? a7xx : a8xx) crb.add(r, v);
}

// The assertion makes an A6XX instantiation fail to build, which is why this template is
// instantiated separately at the end and not through the macro.
template <chip CHIP> void ko7_emit_sysmem_render_begin_regs(ko_cmd_buffer *, ko_cs *cs) {
  static_assert(CHIP >= A7XX);
  ko_cs_emit_pkt4(cs, 0x8812, 1);
  ko_cs_emit_dword(cs, 0x3ff);
  ko_cs_emit_pkt4(cs, 0x88e4, 1);
  ko_cs_emit_dword(cs, 0);
}

// The template bodies live in this source file, so other files can link only against the chips
// instantiated here. A new chip needs its own line.
#define INSTANTIATE(CHIP)                                                                                            \
  template uint64_t ko_lrz_status_iova<CHIP>(const ko_image_view *);                                                 \
  template void ko_trace_end_render_pass<CHIP>(ko_cmd_buffer *, bool);                                               \
  template void ko6_emit_bin_size<CHIP>(ko_cs *, uint32_t, uint32_t, const ko_bin_size_params &);                    \
  template void ko6_emit_window_offset<CHIP>(ko_cs *, uint32_t, uint32_t);
INSTANTIATE(A6XX)
INSTANTIATE(A7XX)
INSTANTIATE(A8XX)
#undef INSTANTIATE
template void ko7_emit_sysmem_render_begin_regs<A7XX>(ko_cmd_buffer *, ko_cs *);
template void ko7_emit_sysmem_render_begin_regs<A8XX>(ko_cmd_buffer *, ko_cs *);
