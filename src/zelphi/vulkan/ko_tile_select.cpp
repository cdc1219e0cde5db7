// Per-bin emitters of tiled rendering.
#include "zelphi/vulkan/ko_tile_select.h"

#include "zelphi/vulkan/ko_binning.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_tiling.h"

#include <algorithm>
#include <bit>

namespace {

constexpr uint32_t CP_REG_TEST = 0x39;
// The per-pipe visibility-state registers of A6XX.
constexpr uint32_t VSC_STATE_REG = 0xc38;
// An exclusive limit on window coordinates. Scissor ends are clamped to it before one is
// subtracted, so an end of 16640 becomes 16383.
constexpr uint32_t MAX_COORD = 0x4000;

void tile_select_reg(ko_cs *cs, uint32_t r, uint32_t v) {
  ko_cs_emit_pkt4(cs, r, 1);
  ko_cs_emit_dword(cs, v);
}

void pkt(ko_cs *cs, uint32_t opcode) { ko_cs_emit_pkt7(cs, opcode, 0); }

void pkt(ko_cs *cs, uint32_t opcode, uint32_t v) {
  ko_cs_emit_pkt7(cs, opcode, 1);
  ko_cs_emit_dword(cs, v);
}


} // namespace

// Emits nothing unless the pass has conditional loads or stores and the chosen visibility
// configuration allows binning. Code that makes loads or stores depend on this test has to follow
// the same conditions.
template <chip CHIP>
void ko6_emit_cond_for_load_stores(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t pipe, uint32_t slot, bool hw_binning) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const ko_tiling_config *tiling = cmd->state.tiling;
  if (!pass || !tiling || !pass->cond_load_store_any || !ko_select_vsc_config(cmd, tiling)->binning_allowed) return;
  // On A6XX, pipe 3, slot 5 with binning gives 0xc3b | 0x500000 | 0x2000000. Later generations set
  // bit 25 through the constant, so hw_binning changes the word on A6XX only.
  uint32_t word;
  if constexpr (CHIP == A6XX)
    word = ((VSC_STATE_REG + pipe) & 0x3ffff) | (slot & 0x1f) << 20 | uint32_t(hw_binning) << 25;
  else
    // The register field holds the pipe index on later generations.
    word = (pipe & 0x3ffff) | (slot & 0x1f) << 20 | 0x2040000;
  ko_cs_emit_pkt7(cs, CP_REG_TEST, 1);
  ko_cs_emit_dword(cs, word);
}

// Sets up one bin before its body is replayed: bin size, scissor and window offset first, then the
// visibility stream, then per-view scaling, and finally the patches that rewrite recorded commands
// for this bin. The pass and framebuffer may be null, but the tiling may not.
template <chip CHIP>
void ko6_emit_tile_select(ko_cmd_buffer *cmd, ko_cs *cs, const ko_tile_config *tile, const VkOffset2D *offsets) {
  const zp_dev_info *info = cmd->device->physical_device->info;
  const ko_cmd_state &s = cmd->state;
  const auto *pass = static_cast<const ko_render_pass *>(s.pass);
  const auto *fb = static_cast<const ko_framebuffer *>(s.framebuffer);
  const ko_tiling_config *tiling = s.tiling;
  const ko_vsc_config *vsc = ko_select_vsc_config(cmd, tiling);
  const uint32_t tw = tiling->tile_size.width, th = tiling->tile_size.height;
  const uint32_t x0 = tile->column * tw, y0 = tile->row * th;
  const bool vsc_binning = vsc->binning_allowed && vsc->use_binning;
  const bool hw_binning = ko_pass_needs_binning(s) || vsc_binning;
  const uint32_t pass_views = pass ? pass->view_count : 0, layers = fb ? fb->layers : 1;
  // The number of views with their own density: the multiview count, else the layers when density
  // is per layer, else 1. It is capped because it bounds the per-view arrays below.
  const uint32_t views = std::min(pass_views ? pass_views : pass && pass->per_layer_density ? layers : 1, KO_MAX_VIEWS);
  // Counts layers even when they share one density view, and is left uncapped so that the
  // hardware-scaling limit of 6 can be tested against it.
  const uint32_t max_views = std::max(pass_views, layers);
  const bool patchpoints = cmd->fdm_bin_patchpoints.size != 0;
  bool any_scaled = false;
  for (uint32_t v = 0; v < views; v++)
    any_scaled |= tile->frag_area[v].width != 1 || tile->frag_area[v].height != 1;
  // All conditions must hold, or scaling is left to the patchpoints alone. A shared viewport rules
  // it out because the hardware offsets differ per view.
  const bool hw_scaling =
      patchpoints && info->has_hw_bin_scaling && max_views <= 6 && !s.rp.shared_viewport && any_scaled;

  pkt(cs, 0x65, CHIP == A8XX ? 0x84 : 0x14);
  if constexpr (CHIP == A6XX) {
    // Nothing keeps the stream addresses between bins on A6XX; submission
    // patches them by GPU writes for simultaneous use.
    const bool simultaneous = cmd->usage_flags & VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    if (simultaneous) ko_cs_set_writeable(cs, true);
    ko_emit_vsc<CHIP>(cmd, cs);
    if (simultaneous) ko_cs_set_writeable(cs, false);
  } else if (pass && pass->subpass_count && pass->subpasses[pass->subpass_count - 1].custom_resolve) {
    ko7_emit_tile_render_begin_regs<CHIP>(cs);
  }

  if constexpr (CHIP == A6XX) {
    ko6_emit_bin_size_gmem(cmd, cs, tile->gmem_span, 0, false);
  } else {
    ko_bin_size_params bin = {};
    bin.lrz_write_off = !info->has_lrz_feedback;
    bin.lrz_feedback_mask = !info->has_lrz_feedback ? 0 : hw_binning ? 3 : 2;
    bin.last = (patchpoints && any_scaled && !hw_scaling) || (offsets && (tile->row == 0 || tile->column == 0));
    // A merged bin is sized by its span in tile memory, not by a single tile.
    ko6_emit_bin_size<CHIP>(cs, tw * tile->gmem_span.width, th * tile->gmem_span.height, bin);
  }
  tile_select_reg(cs, 0xa007, 0);

  // With hardware scaling each view is moved by its own offset, so the scissor covers the
  // framebuffer plus one tile instead of being tied to this bin's origin.
  if (hw_scaling)
    ko6_emit_window_scissor<CHIP>(cs, 0, 0, (fb ? fb->width : 0) + tw, (fb ? fb->height : 0) + th);
  else
    ko6_emit_window_scissor<CHIP>(cs, x0, y0, std::min(x0 + tw, MAX_COORD) - 1,
                                  std::min(th * (tile->row + tile->gmem_span.height), MAX_COORD) - 1);
  ko6_emit_window_offset<CHIP>(cs, x0, y0);

  // The lowest slot the bin covers. Without any slots std::countr_zero would return 32, too large
  // for the shifts below, so 31 stands in.
  const uint32_t slot = tile->pipe_slots ? std::countr_zero(tile->pipe_slots) : 31;
  const uint32_t pipe = tile->pipe_index;
  if (hw_binning) {
    pkt(cs, 0x13);
    pkt(cs, 0x63, 0);
    const bool abs = info->has_abs_bin_mask;
    // The absolute form carries the full slot mask in a dword of its own, hence 5 instead of 4.
    ko_cs_emit_pkt7(cs, 0x2e, abs ? 5 : 4);
    // The mask is relative to the first slot: pipe_slots 0b1100 gives slot 2 and mask 0b11.
    ko_cs_emit_dword(cs, vsc->pipe_data_size[pipe % KO_MAX_VSC_PIPES] | ((tile->pipe_slots >> slot) & 0xffff) |
                             slot << 22 | uint32_t(abs) << 28);
    if (abs) ko_cs_emit_dword(cs, tile->pipe_slots);
    // Each pipe has its own stretch of the streams, so these are offsets of pipe times pitch, with
    // one dword per pipe in between.
    ko_cs_emit_dword(cs, pipe * cmd->vsc_draw_strm_pitch);
    ko_cs_emit_dword(cs, pipe * 4);
    ko_cs_emit_dword(cs, pipe * cmd->vsc_prim_strm_pitch);
  }
  // The test names a single slot, so a bin merged from several slots gets none here.
  if (std::popcount(tile->pipe_slots) == 1) ko6_emit_cond_for_load_stores<CHIP>(cmd, cs, pipe, slot, hw_binning);
  pkt(cs, 0x64, hw_binning ? 0 : 1);
  pkt(cs, 0x63, 0);

  const uint32_t scale_reg = CHIP == A8XX ? 0x8206 : 0x8008;
  if (!patchpoints) {
    // Zeroed so that no scale set earlier applies to this bin.
    if (info->has_hw_bin_scaling) tile_select_reg(cs, scale_reg, 0), tile_select_reg(cs, 0x88f5, 0);
    return;
  }

  // The pixel rectangle each view really covers, handed to the patchpoints. Views that are not
  // visible keep an empty one.
  VkRect2D bins[KO_MAX_VIEWS] = {};
  for (uint32_t v = 0; v < views; v++) {
    if (!(tile->visible_views >> v & 1)) continue;
    int32_t ax = 0, ay = 0;
    if (offsets && !s.rp.shared_viewport)
      ax = ko_fdm_grid_shift(offsets[v].x, int32_t(tw)), ay = ko_fdm_grid_shift(offsets[v].y, int32_t(th));
    // Signed 64-bit arithmetic because the shift can push the start below zero. For x0 0, a shift
    // of 16 and a tile of 256, the bin runs from -16 to 240 and is clamped to 0 with width 240.
    const int64_t sx = int64_t(x0) - ax, sy = int64_t(y0) - ay;
    const int64_t ex = std::min<int64_t>(sx + int64_t(tile->width) * tw, MAX_COORD);
    const int64_t ey = std::min<int64_t>(sy + int64_t(tile->height) * th, MAX_COORD);
    const int64_t bx = std::max<int64_t>(sx, 0), by = std::max<int64_t>(sy, 0);
    bins[v] = {{int32_t(bx), int32_t(by)}, {uint32_t(std::max<int64_t>(ex - bx, 0)), uint32_t(std::max<int64_t>(ey - by, 0))}};
  }

  VkOffset2D hw_offsets[KO_MAX_VIEWS] = {};
  if (hw_scaling) {
    VkExtent2D frag[KO_MAX_VIEWS];
    uint32_t sizes = 0x40, xoff[2] = {}, yoff[2] = {};
    for (uint32_t k = 0; k < KO_MAX_VIEWS; k++) {
      // Every hardware slot is programmed, so slots past the last view repeat it. The next line
      // turns those beyond max_views into 1x1.
      const uint32_t v = std::min(k, views - 1);
      frag[k] = (tile->visible_views >> v & 1) && k < max_views ? tile->frag_area[v] : VkExtent2D{1, 1};
      // Makes up for the scaling at the bin's origin: with x0 512 and area 2 the offset is 256,
      // and 512 / 2 + 256 is 512 again. At area 1 it is 0.
      hw_offsets[k] = {int32_t(x0 - x0 / frag[k].width), int32_t(y0 - y0 / frag[k].height)};
      // Stores log2 of each side in two bits, so fragment areas must be powers of two no larger
      // than 8.
      sizes |= uint32_t(std::countr_zero(frag[k].width)) << (8 + 4 * k) |
               uint32_t(std::countr_zero(frag[k].height)) << (10 + 4 * k);
      // Units of four pixels in 10-bit fields, three views to a register: an offset of 256 is
      // stored as 64. The two-element arrays limit KO_MAX_VIEWS to 6.
      xoff[k / 3] |= (uint32_t(hw_offsets[k].x) / 4) << (10 * (k % 3));
      yoff[k / 3] |= (uint32_t(hw_offsets[k].y) / 4) << (10 * (k % 3));
    }
    if constexpr (CHIP == A7XX) {
      // The reserved count has to match the number of add calls below.
      ko_crb crb = cs->crb(6);
      crb.add(0x8008, sizes);
      crb.add(0x88f5, 0x40);
      crb.add(0x8009, xoff[0]);
      crb.add(0x800a, xoff[1]);
      crb.add(0x800b, yoff[0]);
      crb.add(0x800c, yoff[1]);
    } else if constexpr (CHIP == A8XX) {
      ko_crb crb = cs->crb(2 + 4 * KO_MAX_VIEWS);
      crb.add(0x8206, sizes);
      crb.add(0x88f5, 0x40);
      for (uint32_t k = 0; k < KO_MAX_VIEWS; k++) {
        // Here each view has registers of its own, holding whole pixels in two 16-bit halves, and
        // the same value goes to four register groups.
        const uint32_t xy = uint32_t(hw_offsets[k].x) | uint32_t(hw_offsets[k].y) << 16;
        for (uint32_t r : {0x8220u, 0x8950u, 0x8228u, 0x8960u}) crb.add(r + k, xy);
      }
    }
  } else if (info->has_hw_bin_scaling) {
    tile_select_reg(cs, scale_reg, 0);
    tile_select_reg(cs, 0x88f5, 0);
  }

  if constexpr (CHIP != A6XX) {
    uint32_t a = 6, b = 8;
    if (offsets || hw_scaling) {
      // Bit 6 stands only if every visible view is scaled and the bin is not at an edge; otherwise
      // bit 7 is chosen.
      a = tile->scaled_views == tile->visible_views && !tile->at_edge ? 6 : 7;
      b = 9;
    }
    // Each pair is a two-bit mask and the one bit chosen from it, so a = 7 sends 0xc0 and 0x80.
    const uint32_t tests[2][2] = {{0xc0, 1u << a}, {0x300, 1u << b}};
    for (const auto &t : tests) {
      ko_cs_emit_pkt7(cs, CP_REG_TEST, 3);
      ko_cs_emit_dword(cs, 0x82000000);
      ko_cs_emit_dword(cs, t[0]);
      ko_cs_emit_dword(cs, t[1]);
    }
  }

  const auto *pp = static_cast<const ko_fdm_bin_patchpoint *>(cmd->fdm_bin_patchpoints.data);
  const uint32_t count = uint32_t(cmd->fdm_bin_patchpoints.size / sizeof(ko_fdm_bin_patchpoint));
  for (uint32_t i = 0; i < count; i++) {
    // Two address dwords plus the patch itself. The apply callback must emit exactly `size`
    // dwords, or the packets after it would be misread.
    ko_cs_emit_pkt7(cs, 0x3d, pp[i].size + 2);
    ko_cs_emit_u64(cs, pp[i].iova);
    // hw_offsets stays all zero without hardware scaling, so a callback gets valid offsets in both
    // cases.
    pp[i].apply(cmd, cs, pp[i].data, {int32_t(x0), int32_t(y0)}, hw_offsets, views, tile, bins, false);
  }
  pkt(cs, 0x12);
  // Has to come after the patches: constants loaded by a preamble come from memory, and stale
  // cached values would hide what was just written.
  if (info->load_shader_consts_via_preamble) {
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_CACHE_INVALIDATE);
    pkt(cs, 0x26);
  }
  pkt(cs, 0x13);
}

// The definitions live in this source file, so other files can link only against the generations
// instantiated here.
template void ko6_emit_tile_select<A6XX>(ko_cmd_buffer *, ko_cs *, const ko_tile_config *, const VkOffset2D *);
template void ko6_emit_tile_select<A7XX>(ko_cmd_buffer *, ko_cs *, const ko_tile_config *, const VkOffset2D *);
template void ko6_emit_tile_select<A8XX>(ko_cmd_buffer *, ko_cs *, const ko_tile_config *, const VkOffset2D *);
template void ko6_emit_cond_for_load_stores<A6XX>(ko_cmd_buffer *, ko_cs *, uint32_t, uint32_t, bool);
template void ko6_emit_cond_for_load_stores<A7XX>(ko_cmd_buffer *, ko_cs *, uint32_t, uint32_t, bool);
template void ko6_emit_cond_for_load_stores<A8XX>(ko_cmd_buffer *, ko_cs *, uint32_t, uint32_t, bool);
