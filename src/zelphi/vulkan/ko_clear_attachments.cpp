// vkCmdClearAttachments: recorded while the pass's render mode is not yet
// known, so each way taken here is valid whether the pass later runs tiled
// or directly in memory.
#include <algorithm>
#include <bit>
#include <cstring>

#include "util/log.h"
#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_fdm.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_tiling.h"
#include "zelphi/vulkan/ko_tracepoints.h"
#include "zelphi/vulkan/ko_cs_lists.h"

namespace {

// Records vkCmdClearAttachments into the draw stream in one of three ways chosen by the per-chip
// ko_CmdClearAttachments. A generic event-blit clear serves both render modes at once; a rectangle
// draw also works in both and is the fallback when tile memory cannot be relied on; otherwise a
// tile-memory blit and the draw are both recorded, each under a condition that picks its mode. All
// of them turn clear entries into pass attachments through attachment_of. When the pass uses a
// density map, coordinates are recorded as patchpoints instead of fixed values, because they
// depend on the bin, and the stream is made writeable around them.
constexpr uint32_t CP_EVENT_WRITE = 0x46;
constexpr uint32_t CP_WAIT_FOR_IDLE = 0x26;
constexpr uint32_t CP_SET_DRAW_STATE = 0x43;
constexpr uint32_t CP_DRAW_INDX_OFFSET = 0x38;
constexpr uint32_t CP_LOAD_STATE6_GEOM = 0x32;
constexpr uint32_t CP_LOAD_STATE6_FRAG = 0x34;
constexpr uint32_t SB6_VS_SHADER = 8;
constexpr uint32_t SB6_FS_SHADER = 0xc;
constexpr uint32_t EVENT_CCU_CLEAN_COLOR = 0x1d, EVENT_CCU_CLEAN_DEPTH = 0x1c;

constexpr auto regs = ko_cs_emit_regs;

constexpr auto pkt = ko_cs_emit_pkt;

uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

const ko_render_pass *pass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_render_pass *>(cmd->state.pass); }
const ko_subpass *subpass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_subpass *>(cmd->state.subpass); }
const ko_image_view *view_of(const ko_cmd_buffer *cmd, uint32_t a) {
  return static_cast<const ko_image_view *const *>(cmd->state.attachments)[a];
}

// The pass attachment a clear entry names, VK_ATTACHMENT_UNUSED when none.
uint32_t attachment_of(const ko_subpass *sp, const VkClearAttachment &c) {
  // The colour bit is tested first and decides alone. An index at or past color_count counts as
  // unused rather than reading beyond color_refs; any other aspect names the subpass's
  // depth/stencil attachment.
  if (c.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT)
    return c.colorAttachment < sp->color_count ? sp->color_refs[c.colorAttachment].attachment : VK_ATTACHMENT_UNUSED;
  return sp->depth_stencil_attachment;
}

// Packs inclusive corners, 14 bits per coordinate with y in the high half. Offset (16, 8) with
// extent 32x4 gives corners (16, 8) and (47, 11). The rectangle must not be empty: at x 0 a width
// of 0 would wrap the last column to 0x3fff.
void blit_scissor(ko_cs *cs, const VkRect2D &r) {
  const uint32_t x = uint32_t(r.offset.x), y = uint32_t(r.offset.y);
  const uint32_t x2 = x + r.extent.width - 1, y2 = y + r.extent.height - 1;
  regs(cs, 0x88d1, {(x & 0x3fff) | (y & 0x3fff) << 16, (x2 & 0x3fff) | (y2 & 0x3fff) << 16});
}

// Density-map counterpart of blit_scissor. The 3 reserved dwords match that function's register
// write, one packet header and two values, and fdm_apply_gmem_clear_coords fills them in for each
// bin.
void gmem_clear_patchpoint(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t layer, const VkRect2D &rect, bool unscaled) {
  ko_create_fdm_bin_patchpoint(cmd, cs, 3, KO_PATCH_NOT_IN_BINNING, fdm_apply_gmem_clear_coords,
                               ko_gmem_clear_coords_payload{layer, rect, unscaled});
}

// The event-blit clear of tile memory, for tiled rendering only.
template <chip CHIP>
void clear_gmem_attachments(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t count, const VkClearAttachment *atts,
                            uint32_t rect_count, const VkClearRect *rects) {
  const ko_subpass *sp = subpass_of(cmd);
  const ko_render_pass *pass = pass_of(cmd);
  // The attachment loop is repeated for each rectangle, so the recorded stream grows with
  // rect_count times count.
  if (rect_count > 1 && ko_debug(KO_DEBUG_PERF))
    zuna_log(ZUNA_LOG_WARNING, "KO", "TODO: Swap ko_clear_gmem_attachments() loop for smaller command stream");
  // One group spans all rectangles and attachments, so it is closed a single time after the loops.
  ko_resolve_group group = {0, false};
  const bool fdm = pass->uses_density_map;
  if (fdm) ko_cs_set_writeable(cs, true);
  for (uint32_t r = 0; r < rect_count; r++) {
    const VkClearRect &rect = rects[r];
    // Stays null when the coordinates have already been recorded for the whole rectangle. With
    // multiview or per-layer densities the layers can differ in scale, so the rectangle is handed
    // to ko_emit_clear_gmem_attachment instead of being recorded once here.
    const VkRect2D *handed = nullptr;
    if (fdm) {
      if (sp->view_mask || pass->per_layer_density)
        handed = &rect.rect;
      else
        gmem_clear_patchpoint(cmd, cs, 0, rect.rect, false);
    } else {
      blit_scissor(cs, rect.rect);
    }
    for (uint32_t j = 0; j < count; j++) {
      const uint32_t a = attachment_of(sp, atts[j]);
      if (a == VK_ATTACHMENT_UNUSED) continue;
      ko_emit_clear_gmem_attachment<CHIP>(cmd, cs, &group, a, rect.baseArrayLayer, rect.layerCount, sp->view_mask,
                                          false, atts[j].aspectMask, &atts[j].clearValue, handed);
    }
  }
  // A6XX emits no closing group; from A7XX on it follows the last clear, once every blit has been
  // added to the group.
  if (CHIP >= A7XX) ko_emit_resolve_group<CHIP>(cmd, cs, &group);
  if (fdm) ko_cs_set_writeable(cs, false);
}

// Per-bin vertex constants of one rectangle of a clear draw.
struct sysmem_clear_coords_data {
  // The view index under a view mask, otherwise 0; the reader clamps it to the views the bin
  // really has.
  uint32_t view;
  uint32_t layer;
  // Already quantized when the attachment is D16, so it goes into the constants unchanged.
  float depth;
  VkRect2D rect;
  bool custom_resolve;
};

} // namespace

// Clears attachment by attachment, then rectangle, then layer, with one ko7_generic_layer_clear
// call per plane. It uses the A7XX variants of the group helpers whatever the chip. The caller
// must have ruled out active predication and an unknown tile layout.
void ko_clear_attachments_generic(ko_cmd_buffer *cmd, uint32_t count, const VkClearAttachment *atts,
                                  uint32_t rect_count, const VkClearRect *rects) {
  ko_cs *cs = &cmd->draw_cs;
  const ko_subpass *sp = subpass_of(cmd);
  const ko_render_pass *pass = pass_of(cmd);
  VkImageAspectFlags aspects = 0;
  // The union also takes in entries whose attachment turns out to be unused; that costs at most an
  // extra cache clean.
  for (uint32_t j = 0; j < count; j++) aspects |= atts[j].aspectMask;

  // Direct rendering reaches the image through the caches the pass's draws
  // filled; the event blits write memory behind them.
  ko_cs_cond_begin(cs, KO_COND_SYSMEM);
  if (aspects & VK_IMAGE_ASPECT_COLOR_BIT) pkt(cs, CP_EVENT_WRITE, {EVENT_CCU_CLEAN_COLOR});
  if (aspects & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) pkt(cs, CP_EVENT_WRITE, {EVENT_CCU_CLEAN_DEPTH});
  // The cleans only start the write-back. Without the wait, old cached data could still reach
  // memory after the event blits and overwrite the clear.
  pkt(cs, CP_WAIT_FOR_IDLE, {});
  ko_cs_cond_end(cs);

  ko_resolve_group group = {0, false};
  const bool fdm = pass->uses_density_map;
  // True when layers may have different densities: the coordinates then have to be patched once
  // per layer inside the lambda, not once per rectangle.
  const bool each_layer = sp->view_mask || pass->per_layer_density;
  for (uint32_t j = 0; j < count; j++) {
    const uint32_t a = attachment_of(sp, atts[j]);
    if (a == VK_ATTACHMENT_UNUSED) continue;
    const ko_render_pass_attachment *att = &pass->attachments[a];
    const ko_image_view *iv = view_of(cmd, a);
    const VkImageAspectFlags mask_in = atts[j].aspectMask;
    // Sampled once, so the start and end events for this attachment are either both recorded or
    // both left out.
    const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_GENERIC_CLEAR);
    if (traces)
      __trace_start_generic_clear(&cmd->rp_trace, traces, cs, cmd, att->format, iv->view.ubwc_enabled,
                                  uint8_t(att->samples));
    for (uint32_t r = 0; r < rect_count; r++) {
      const VkClearRect &rect = rects[r];
      if (fdm) {
        ko_cs_set_writeable(cs, true);
        if (!each_layer) gmem_clear_patchpoint(cmd, cs, 0, rect.rect, sp->custom_resolve);
      } else {
        blit_scissor(cs, rect.rect);
      }
      const pipe_format format = vk_format_to_pipe_format(att->format);
      const uint8_t mask = ko_generic_clear_mask(format, mask_in);
      // Without a view mask, i counts the rectangle's layers: base layer 2 and layerCount 3 clear
      // layers 2, 3 and 4. With a mask, i is a view index.
      ko_for_each_layer(sp->view_mask, rect.layerCount, [&](uint32_t i) {
        const uint32_t layer = rect.baseArrayLayer + i;
        if (fdm && each_layer) gmem_clear_patchpoint(cmd, cs, layer, rect.rect, sp->custom_resolve);
        const VkClearValue *value = &atts[j].clearValue;
        // Formats other than D32S8 need a single clear; the return leaves only the lambda, so the
        // next layer follows.
        if (att->format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
          ko7_generic_layer_clear(cmd, cs, ko_event_blit_buffer_id<A7XX>(&group, att->format), format, mask, false,
                                  layer, value, a);
          return;
        }
        // D32S8 keeps depth and stencil in separate planes, each with its own format and buffer
        // id. An entry naming both aspects therefore issues two clears.
        if (mask_in & VK_IMAGE_ASPECT_DEPTH_BIT)
          ko7_generic_layer_clear(cmd, cs, ko_event_blit_buffer_id<A7XX>(&group, VK_FORMAT_D32_SFLOAT),
                                  PIPE_FORMAT_Z32_FLOAT, mask, false, layer, value, a);
        if (mask_in & VK_IMAGE_ASPECT_STENCIL_BIT)
          ko7_generic_layer_clear(cmd, cs, ko_event_blit_buffer_id<A7XX>(&group, VK_FORMAT_S8_UINT),
                                  PIPE_FORMAT_S8_UINT, mask, true, layer, value, a);
      });
      if (fdm) ko_cs_set_writeable(cs, false);
    }
    if (traces) __trace_end_generic_clear(&cmd->rp_trace, traces, cs);
  }
  ko_emit_resolve_group<A7XX>(cmd, cs, &group);
}

// Maps the rectangle from framebuffer pixels to the scaled pixels of one bin. The left and top
// edges round down and the right and bottom edges round up, so partly covered fragments are
// included. With x 10, width 20, fragment width 4 and offset 3, left is 10/4+3 = 5 and right is
// 33/4+3 = 11.
void fdm_apply_sysmem_clear_coords(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                                   const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                                   const VkRect2D *view_bins, bool binning) {
  const auto *p = static_cast<const sysmem_clear_coords_data *>(payload);
  // A bin may carry fewer views than the pass, so a high view index falls back to the last one.
  // views must be at least 1, or the subtraction wraps.
  const uint32_t v = std::min(p->view, views - 1);
  VkExtent2D f = tile->frag_area[v];
  VkOffset2D off = ko_fdm_per_bin_offset(f, view_bins[v], bin_origin);
  off.x -= view_hw_offsets[0].x, off.y -= view_hw_offsets[0].y;
  // A subpass with a custom resolve is drawn unscaled and unshifted except during binning, so the
  // rectangle keeps its framebuffer coordinates there.
  if (p->custom_resolve && !binning) f = {1, 1}, off = {0, 0};
  const uint32_t x = uint32_t(p->rect.offset.x), y = uint32_t(p->rect.offset.y);
  // The sums are unsigned. A negative offset still works through wrap-around while the result is
  // not negative: 8 plus -3 gives 5.
  const uint32_t left = x / f.width + off.x, top = y / f.height + off.y;
  const uint32_t right = (x + p->rect.extent.width + f.width - 1) / f.width + off.x;
  const uint32_t bottom = (y + p->rect.extent.height + f.height - 1) / f.height + off.y;
  // Two vec4s, one per corner: x, y and depth, then the layer as raw integer bits in the first and
  // 1.0 in the second. The direct path in ko_clear_sysmem_attachments builds the same layout.
  const uint32_t c[8] = {fbits(float(left)),  fbits(float(top)),    fbits(p->depth), p->layer,
                         fbits(float(right)), fbits(float(bottom)), fbits(p->depth), fbits(1.0f)};
  ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 0, c, 2);
}

// Clears every named attachment with one draw per rectangle and layer. It first gathers the
// values, then switches off the app's draw state, programs a clear pipeline through r3d_common,
// uploads the colours and finally loads corners and draws. Since it is an ordinary draw it works
// in tile memory as well as directly.
template <chip CHIP>
void ko_clear_sysmem_attachments(ko_cmd_buffer *cmd, uint32_t count, const VkClearAttachment *atts,
                                 uint32_t rect_count, const VkClearRect *rects) {
  ko_cs *cs = &cmd->draw_cs;
  const ko_subpass *sp = subpass_of(cmd);
  const ko_render_pass *pass = pass_of(cmd);
  const uint8_t *locations = cmd->vk.dynamic_state.color_attachment_map.color_map;

  uint32_t colors[8][4] = {};
  uint32_t rt_mask = 0, component_mask = 0, stencil = 0;
  float depth = 0.0f;
  bool clear_depth = false, clear_stencil = false;
  for (uint32_t j = 0; j < count; j++) {
    const VkClearAttachment &c = atts[j];
    if (c.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) {
      // Unused colour entries are dropped before the location lookup. When two entries land on the
      // same slot, the later value wins.
      if (attachment_of(sp, c) == VK_ATTACHMENT_UNUSED) continue;
      // Only the eight render-target slots exist; an attachment mapped
      // elsewhere (or to no location) has nothing to clear.
      const uint32_t slot = locations[c.colorAttachment];
      if (slot >= 8) continue;
      memcpy(colors[slot], &c.clearValue.color, sizeof colors[slot]);
      rt_mask |= 1u << slot;
      // Four write bits per slot, so slot 2 contributes 0xf00.
      component_mask |= 0xfu << (4 * slot);
      continue;
    }
    const uint32_t ds = sp->depth_stencil_attachment;
    if (ds == VK_ATTACHMENT_UNUSED) continue;
    if (c.aspectMask & VK_IMAGE_ASPECT_DEPTH_BIT) {
      depth = c.clearValue.depthStencil.depth;
      // D16 depth is snapped to a 16-bit level and turned back into a float: 0.5 becomes
      // 32768/65535. pack_blit_event_clear_value quantizes with the same function, so both render
      // modes aim at the same level.
      if (pass->attachments[ds].format == VK_FORMAT_D16_UNORM) {
        uint32_t w[4];
        r3d_clear_words(PIPE_FORMAT_Z16_UNORM, &c.clearValue, w);
        depth = std::bit_cast<float>(w[0]);
      }
      clear_depth = true;
    }
    if (c.aspectMask & VK_IMAGE_ASPECT_STENCIL_BIT) {
      stencil = c.clearValue.depthStencil.stencil;
      clear_stencil = true;
    }
  }
  // Leaves before any state is touched, so the app's draw state stays valid when nothing is to be
  // cleared.
  if (!rt_mask && !clear_depth && !clear_stencil) return;

  const uint32_t mrt = sp->color_count;
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_SYSMEM_CLEAR_ALL);
  if (traces) __trace_start_sysmem_clear_all(&cmd->rp_trace, traces, cs, cmd, uint8_t(mrt), uint8_t(rect_count));

  // Every group but the two that differ between the render modes is
  // switched off; the next draw sends them all again.
  ko_cs_emit_pkt7(cs, CP_SET_DRAW_STATE, 90);
  for (uint32_t k = 0; k < 32; k++) {
    if (k == 15 || k == 16) continue;
    ko_cs_emit_dword(cs, k << 24 | 0x20000);
    ko_cs_emit_dword(cs, 0);
    ko_cs_emit_dword(cs, 0);
  }
  cmd->state.dirty |= KO_CMD_DIRTY_DRAW_STATE;

  regs(cs, 0xa98c, {0xfcfcfc00, mrt & 0xf});
  // A subpass with a sample count of 0 is drawn single-sampled.
  const VkSampleCountFlagBits samples = VkSampleCountFlagBits(std::max(sp->samples, 1u));
  r3d_common<CHIP>(cmd, cs, R3D_TYPE_CLEAR, rt_mask, false, samples, samples);

  regs(cs, 0x8891, {1});
  // A primitives-generated query begun outside the pass would otherwise count the clear's own
  // rectangles; the matching start event follows the last draw.
  if (cmd->state.prims_generated_query_outside_pass)
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_PRIMITIVE_CTRS_STOP);

  constexpr bool a8 = CHIP == A8XX;
  regs(cs, 0xa98b, {component_mask});
  regs(cs, 0x880d, {component_mask});
  regs(cs, 0x880c, {mrt});
  regs(cs, 0xa989, {0x100});
  regs(cs, 0x8865, {0xffff0100});
  for (uint32_t i = 0; i < mrt; i++) {
    // Targets the command does not name get a zero control word, so the shared draw leaves their
    // contents alone.
    const uint32_t control = rt_mask & (1u << i) ? 0x780 : 0;
    regs(cs, 0x8820 + 8 * i, {control});
    if (a8) regs(cs, 0xaa04 + i, {control});
  }
  regs(cs, a8 ? 0x8212 : 0x8100, {0});
  regs(cs, 0x8898, {0});
  regs(cs, 0x8870, {0});
  const uint32_t depth_base = CHIP == A6XX ? 0x1c : CHIP == A7XX ? 0x3c : 0x13c;
  regs(cs, 0x8871, {depth_base + (clear_depth ? 3u : 0u)});
  regs(cs, 0x8878, {fbits(0.0f), fbits(1.0f)});
  regs(cs, a8 ? 0x8086 : 0x8114, {uint32_t(clear_depth)});
  regs(cs, a8 ? 0x8089 : 0x8094, {0});
  regs(cs, a8 ? 0x80c0 : 0x8070, {fbits(0.0f)});
  regs(cs, a8 ? 0x80c1 : 0x8071, {fbits(1.0f)});
  regs(cs, a8 ? 0x88b0 : 0x88c0, {fbits(0.0f)});
  regs(cs, a8 ? 0x88c0 : 0x88c1, {fbits(1.0f)});
  regs(cs, 0x8880, {0x8700u | uint32_t(clear_stencil)});
  regs(cs, a8 ? 0x8087 : 0x8115, {uint32_t(clear_stencil)});
  regs(cs, 0x8888, {0xff});
  regs(cs, 0x8889, {0xff});
  regs(cs, 0x8887, {stencil & 0xff});
  if (a8)
    regs(cs, 0x8230, {0});
  else
    regs(cs, 0x80a0, {2});

  // Colours are packed without gaps in ascending slot order, the order in which r3d_common hands
  // out shader outputs. With rt_mask 0b101, slot 0 goes to constant 0, slot 2 to constant 1, and n
  // is 2.
  if (rt_mask) {
    uint32_t packed[8][4];
    uint32_t n = 0;
    for (uint32_t s = 0; s < 8; s++)
      if (rt_mask & (1u << s)) memcpy(packed[n++], colors[s], sizeof packed[0]);
    ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_FRAG, SB6_FS_SHADER, 0, packed, n);
  }

  const bool fdm = pass->uses_density_map;
  if (fdm) ko_cs_set_writeable(cs, true);
  for (uint32_t r = 0; r < rect_count; r++) {
    const VkClearRect &rect = rects[r];
    ko_for_each_layer(sp->view_mask, rect.layerCount, [&](uint32_t i) {
      const uint32_t layer = rect.baseArrayLayer + i;
      if (fdm) {
        // The 4 dwords hold the packet ko6_emit_blit_consts_load writes: a header, the load word
        // and a 64-bit address. Unlike the tile-memory patchpoint, this one also applies while
        // binning, because the draw itself is binned.
        ko_create_fdm_bin_patchpoint(cmd, cs, 4, 0, fdm_apply_sysmem_clear_coords,
                                     sysmem_clear_coords_data{sp->view_mask ? i : 0, layer, depth, rect.rect,
                                                              sp->custom_resolve});
      } else {
        const uint32_t x = uint32_t(rect.rect.offset.x), y = uint32_t(rect.rect.offset.y);
        const uint32_t c[8] = {
            fbits(float(rect.rect.offset.x)), fbits(float(rect.rect.offset.y)),
            fbits(depth), layer,
            fbits(float(x + rect.rect.extent.width)), fbits(float(y + rect.rect.extent.height)),
            fbits(depth), fbits(1.0f)};
        ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 0, c, 2);
      }
      // Must follow the constants of its own layer, since its two vertices are the corners just
      // loaded.
      pkt(cs, CP_DRAW_INDX_OFFSET, {0x188, 1, 2});
    });
  }

  regs(cs, 0x8891, {0});
  if (cmd->state.prims_generated_query_outside_pass)
    ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_PRIMITIVE_CTRS_START);
  if (fdm) ko_cs_set_writeable(cs, false);
  if (traces) __trace_end_sysmem_clear_all(&cmd->rp_trace, traces, cs);
}

template <chip CHIP>
void ko_CmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t count, const VkClearAttachment *atts,
                            uint32_t rect_count, const VkClearRect *rects) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  ko_cs *cs = &cmd->draw_cs;
  // Done before a path is chosen, so it holds for all of them. A stencil-only clear does not
  // trigger it.
  for (uint32_t j = 0; j < count; j++)
    if (atts[j].aspectMask & VK_IMAGE_ASPECT_DEPTH_BIT) ko_lrz_disable_during_renderpass<CHIP>(cmd, "CmdClearAttachments");

  const ko_cmd_state &s = cmd->state;
  // Layout 2: a secondary continuing a pass, whose tile memory is unknown.
  const bool layout_unknown = s.gmem_layout == 2;
  if (cmd->device->physical_device->info->has_generic_clear && !s.predication_active && !layout_unknown) {
    ko_clear_attachments_generic(cmd, count, atts, rect_count, rects);
    return;
  }

  // Emitted ahead of the conditional blocks, so pending flushes take effect in whichever mode the
  // pass runs.
  ko_emit_cache_flush_renderpass<CHIP>(cmd);
  const ko_subpass *sp = subpass_of(cmd);
  bool draw_only = s.predication_active || layout_unknown || sp->custom_resolve;
  // Tile memory may keep stale contents where a bin skips its load or store.
  for (uint32_t j = 0; j < count && !draw_only; j++) {
    const uint32_t a = attachment_of(sp, atts[j]);
    if (a == VK_ATTACHMENT_UNUSED) continue;
    // One attachment whose load or store may be skipped is enough to send the whole command to the
    // draw path; the loop stops there.
    const ko_render_pass_attachment &att = pass_of(cmd)->attachments[a];
    draw_only = att.cond_load_ok || att.cond_store_ok;
  }
  // Recorded without a condition, so this single draw serves tiled and direct rendering alike.
  if (draw_only) {
    ko_clear_sysmem_attachments<CHIP>(cmd, count, atts, rect_count, rects);
    return;
  }

  // Both versions are recorded and exactly one runs, depending on the mode chosen later. Their
  // conditions must stay complementary, or the clear would be lost or done twice.
  ko_cs_cond_begin(cs, KO_COND_GMEM);
  clear_gmem_attachments<CHIP>(cmd, cs, count, atts, rect_count, rects);
  ko_cs_cond_end(cs);
  ko_cs_cond_begin(cs, KO_COND_SYSMEM);
  ko_clear_sysmem_attachments<CHIP>(cmd, count, atts, rect_count, rects);
  ko_cs_cond_end(cs);
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void ko_clear_sysmem_attachments<CHIP>(ko_cmd_buffer *, uint32_t, const VkClearAttachment *, uint32_t,  \
                                                  const VkClearRect *);                                            \
  template void ko_CmdClearAttachments<CHIP>(VkCommandBuffer, uint32_t, const VkClearAttachment *, uint32_t,       \
                                             const VkClearRect *);
// The template bodies live in this file, so each chip that other files link against has to be
// listed here.
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

VKAPI_ATTR void VKAPI_CALL ko_CmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t attachmentCount,
                                                  const VkClearAttachment *pAttachments, uint32_t rectCount,
                                                  const VkClearRect *pRects) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdClearAttachments, commandBuffer,
               attachmentCount, pAttachments, rectCount, pRects);
}
