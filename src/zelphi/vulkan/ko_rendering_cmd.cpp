// Dynamic rendering: vkCmdBeginRendering and vkCmdEndRendering2 on the
// command buffer's internal pass, the step into its custom-resolve subpass,
// attachment locations and input-attachment indices. A rendering that
// suspends leaves its pass open; the one that resumes it adds to the same
// body in this command buffer, or starts a piece that a later join renders
// (a chain across command buffers).
#include <algorithm>
#include <cstring>

#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_attachment_ops.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_lrz.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_pipeline.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_subpass.h"

namespace {

constexpr uint32_t UNUSED = VK_ATTACHMENT_UNUSED;
// Entries of an internal subpass's input list: depth/stencil without an
// index, then one per input index.
constexpr uint32_t INPUT_ENTRIES = KO_MAX_RT + 1;
constexpr uint8_t LOCATION_NONE = 0xff;

const ko_subpass *rendering_cmd_subpass_of(const ko_cmd_buffer *cmd) { return static_cast<const ko_subpass *>(cmd->state.subpass); }

// The command buffer's internal pass, when it is the current one.
ko_dynamic_rendering *current_internal(ko_cmd_buffer *cmd) {
  ko_dynamic_rendering *dr = cmd->dynamic_rendering;
  return dr && cmd->state.pass == &dr->pass ? dr : nullptr;
}

// Rebuilds the internal first subpass's input list from the index map:
// input index k reads entry k + 1, depth/stencil without an index entry 0.
// An index whose entry lies past the list is left out.
void rebuild_inputs(ko_dynamic_rendering *dr, const vk_input_attachment_index_state &map) {
  ko_subpass &s = dr->subpasses[0];
  ko_subpass_attachment *e = s.input_refs;
  for (uint32_t i = 0; i < INPUT_ENTRIES; i++) e[i] = {UNUSED, false};
  auto place = [&](uint32_t entry, uint32_t a) {
    if (entry < INPUT_ENTRIES && a != UNUSED) e[entry] = {a, true};
  };
  for (uint32_t i = 0; i < s.color_count && i < VK_MAX_COLOR_ATTACHMENTS_ZUNA; i++)
    if (map.color_map[i] != LOCATION_NONE) place(map.color_map[i] + 1u, s.color_refs[i].attachment);
  for (const uint8_t index : {map.depth_att, map.stencil_att}) {
    if (index == LOCATION_NONE) continue;
    place(index == VK_ATTACHMENT_NO_INDEX_ZUNA ? 0u : index + 1u, s.depth_stencil_attachment);
  }
  uint32_t count = 0;
  for (uint32_t i = 0; i < INPUT_ENTRIES; i++)
    if (e[i].attachment != UNUSED) count = i + 1;
  s.input_count = count;
  // The custom-resolve subpass reads the same tile contents.
  if (dr->pass.subpass_count > 1) {
    memcpy(dr->subpasses[1].input_refs, e, INPUT_ENTRIES * sizeof(*e));
    dr->subpasses[1].input_count = count;
  }
}

// A used colour attachment mapped to no location is not written, so LRZ
// writes cannot follow depth any more.
void check_skipped_colors(ko_cmd_buffer *cmd, const ko_subpass *sp) {
  const uint8_t *map = cmd->vk.dynamic_state.color_attachment_map.color_map;
  ko_cmd_state &s = cmd->state;
  for (uint32_t i = 0; i < sp->color_count; i++) {
    const uint8_t l = i < VK_MAX_COLOR_ATTACHMENTS_ZUNA ? map[i] : LOCATION_NONE;
    if (sp->color_refs[i].attachment == UNUSED || l != LOCATION_NONE) continue;
    if ((s.lrz.flags & KO_LRZ_VALID) && !(s.lrz.flags & KO_LRZ_DISABLE_WRITE_FOR_RP)) {
      ko_lrz_disable_write_for_rp(cmd, "CmdSetRenderingAttachmentLocations with skipped color attachments");
      s.dirty |= KO_CMD_DIRTY_LRZ;
    }
    return;
  }
}

// A6XX: moved render targets need the colour caches flushed and every cache
// invalidated again before the next draw.
void remap_cache_bits_a6xx(ko_cmd_buffer *cmd) {
  ko_cache_state &c = cmd->state.renderpass_cache;
  const uint32_t clean = c.pending_bits & 0x91;
  c.due_bits |= 0x10a | clean;
  c.pending_bits = (c.pending_bits | 0x1664) & ~(0x0au | clean);
}

// The render-target state a piece of a resumed pass needs: its loads and
// clears ran in the piece that began the pass.
template <chip CHIP> void emit_resumed_subpass(ko_cmd_buffer *cmd, const ko_subpass *sp) {
  ko6_emit_mrt<CHIP>(cmd, sp, &cmd->draw_cs);
  if (CHIP == A6XX) ko6_emit_render_cntl<CHIP>(cmd, sp, &cmd->draw_cs);
  check_skipped_colors(cmd, sp);
  if (CHIP == A6XX) remap_cache_bits_a6xx(cmd);
  ko_set_input_attachments<CHIP>(cmd, sp);
  vk_cmd_set_cb_attachment_count(&cmd->vk, sp->color_count);
}

void store_clear_values(ko_dynamic_rendering *dr, const VkRenderingInfo *info) {
  const ko_subpass &sp = dr->subpasses[0];
  // The set-up of the internal pass placed every view already.
  for (uint32_t i = 0; i < info->colorAttachmentCount; i++) {
    const VkRenderingAttachmentInfo &ca = info->pColorAttachments[i];
    const uint32_t a = sp.color_refs[i].attachment;
    if (ca.imageView && a != UNUSED) dr->clear_values[a] = ca.clearValue;
  }
  const VkRenderingAttachmentInfo *d = info->pDepthAttachment, *st = info->pStencilAttachment;
  const bool depth = d && d->imageView, stencil = !depth && st && st->imageView;
  const uint32_t ds = sp.depth_stencil_attachment;
  if ((!depth && !stencil) || ds == UNUSED) return;
  VkClearDepthStencilValue &c = dr->clear_values[ds].depthStencil;
  if (depth) c.depth = d->clearValue.depthStencil.depth;
  // The stencil value counts even when the stencil info has no view.
  if (st) c.stencil = st->clearValue.depthStencil.stencil;
}

template <chip CHIP> void begin_rendering(ko_cmd_buffer *cmd, const VkRenderingInfo *info) {
  ko_cmd_state &s = cmd->state;
  ko_setup_dynamic_render_pass(cmd, info);
  ko_setup_dynamic_framebuffer(cmd, info);
  ko_dynamic_rendering *dr = cmd->dynamic_rendering;
  // No internal pass could be built: the error is recorded.
  if (!dr || info->colorAttachmentCount > KO_MAX_RT) return;
  ko_render_pass *pass = &dr->pass;
  const ko_subpass *sp = &dr->subpasses[0];
  s.pass = pass;
  s.subpass = sp;
  s.framebuffer = &dr->framebuffer;
  ko_copy_render_areas(cmd, info->pNext, info->renderArea, pass);
  s.attachments = dr->views;
  s.clear_values = dr->clear_values;
  store_clear_values(dr, info);

  const VkRenderingAttachmentLocationInfo identity = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_LOCATION_INFO, nullptr,
                                                      info->colorAttachmentCount, nullptr};
  vk_cmd_set_rendering_attachment_locations(&cmd->vk, &identity);
  const VkRenderingInputAttachmentIndexInfo indices = {VK_STRUCTURE_TYPE_RENDERING_INPUT_ATTACHMENT_INDEX_INFO,
                                                       nullptr, info->colorAttachmentCount, nullptr, nullptr,
                                                       nullptr};
  vk_common_CmdSetRenderingInputAttachmentIndicesKHR(ko_cmd_buffer_to_handle(cmd), &indices);
  rebuild_inputs(dr, cmd->vk.dynamic_state.input_attachment_map);

  if (ko_setup_dynamic_msrtss(cmd) != VK_SUCCESS) {
    // Nothing of the pass was recorded: its end has nothing to render.
    s.pass = s.subpass = s.framebuffer = s.attachments = nullptr;
    s.clear_values = nullptr;
    return;
  }
  ko_choose_gmem_layout(cmd);
  s.renderpass_cache = {s.cache.pending_bits, 0};
  const bool suspending = info->flags & VK_RENDERING_SUSPENDING_BIT;
  const bool resuming = info->flags & VK_RENDERING_RESUMING_BIT;
  s.pass_flags[0] = suspending;
  s.pass_flags[1] = resuming;
  if (!resuming) ko_call_rp_stomp(cmd);

  if ((suspending || resuming) && !cmd->device->physical_device->info->has_lrz_dir_tracking)
    s.lrz.flags &= ~KO_LRZ_VALID; // the GPU cannot carry LRZ from one piece to the next
  else if (resuming)
    ko_lrz_begin_resumed_renderpass<CHIP>(cmd);
  else
    ko_lrz_begin_renderpass<CHIP>(cmd);

  ko_renderpass_begin(cmd);
  if (suspending) {
    ko_suspended_pass &r = s.suspended_pass;
    r.pass = pass;
    r.subpass = sp;
    r.framebuffer = &dr->framebuffer;
    memcpy(r.render_areas, s.render_areas, sizeof(r.render_areas));
    r.per_view_render_areas = s.per_view_render_areas;
    memcpy(r.pass_flags, s.pass_flags, sizeof(r.pass_flags));
    r.gmem_layout = s.gmem_layout;
    r.gmem_layout_divisor = s.gmem_layout_divisor;
    r.attachments = dr->views;
    r.clear_values = dr->clear_values;
  }
  ko_fill_render_pass_state(&s.vk_rp, &s.vk_mv, pass, sp);
  if (!cmd->fdm_patchpoints_ctx) cmd->fdm_patchpoints_ctx = ralloc_context(nullptr);

  if (resuming)
    emit_resumed_subpass<CHIP>(cmd, sp);
  else
    ko_emit_subpass_begin<CHIP>(cmd);

  uint32_t &chain = s.suspend_resume;
  if (resuming && chain == KO_SR_NONE) chain = KO_SR_IN_PRE_CHAIN;
  if (suspending && !resuming) {
    if (chain == KO_SR_NONE) chain = KO_SR_IN_CHAIN;
    else if (chain == KO_SR_AFTER_PRE_CHAIN) chain = KO_SR_IN_CHAIN_AFTER_PRE_CHAIN;
  }
}

template <chip CHIP> void end_rendering(ko_cmd_buffer *cmd, const VkRenderingEndInfoKHR *end) {
  ko_cmd_state &s = cmd->state;
  if (!s.pass) return;
  const bool suspending = s.pass_flags[0], resuming = s.pass_flags[1];
  if (suspending) {
    // The pass stays open; the resuming rendering adds to its streams.
    s.suspended_pass.lrz = s.lrz;
    ko_lrz_flush_valid_at_suspending_rp_boundary<CHIP>(cmd, &cmd->draw_cs);
    return;
  }
  ko_emit_custom_resolve_end<CHIP>(cmd);
  VkOffset2D storage[KO_MAX_RENDER_AREAS];
  const VkOffset2D *offsets = ko_fdm_offsets_at_end(cmd, end ? end->pNext : nullptr, storage);
  ko_cs_end(&cmd->draw_cs);
  ko_cs_end(&cmd->draw_epilogue_cs);
  if (s.suspend_resume == KO_SR_IN_PRE_CHAIN) {
    // The chain began before this command buffer: its pieces are joined and
    // rendered when they meet (at execution or submission).
    ko_stash_pre_chain(cmd);
    ko_cmd_pre_chain &pc = cmd->pre_chain;
    pc.fdm_offset = offsets != nullptr;
    if (offsets) memcpy(pc.fdm_offsets, offsets, sizeof(pc.fdm_offsets));
    ko_cs_emit_pkt7(&cmd->cs, KO_CP_SET_DRAW_STATE, 3);
    ko_cs_emit_dword(&cmd->cs, 0x00040000);
    ko_cs_emit_dword(&cmd->cs, 0);
    ko_cs_emit_dword(&cmd->cs, 0);
    s.dirty |= KO_CMD_DIRTY_DRAW_STATE;
  } else {
    ko_cmd_render<CHIP>(cmd, offsets);
  }
  // What the pass leaves to clean is due outside it as well.
  s.cache.pending_bits |= s.renderpass_cache.pending_bits;
  ko_reset_pass_recording(cmd);
  s.dirty |= KO_CMD_DIRTY_LRZ;
  if (resuming) s.suspend_resume = s.suspend_resume == KO_SR_IN_CHAIN ? KO_SR_NONE : KO_SR_AFTER_PRE_CHAIN;
  s.renderpass_count++;
}

template <chip CHIP> void begin_custom_resolve(ko_cmd_buffer *cmd) {
  ko_dynamic_rendering *dr = current_internal(cmd);
  if (!dr || dr->pass.subpass_count < 2 || cmd->state.subpass != &dr->subpasses[0]) return;
  const ko_subpass *first = &dr->subpasses[0], *sp = &dr->subpasses[1];
  cmd->state.subpass = sp;
  ko_lrz_subpass_change<CHIP>(cmd, first, sp);
  ko_emit_subpass_stores<CHIP>(cmd, first);
  ko_fill_render_pass_state(&cmd->state.vk_rp, &cmd->state.vk_mv, &dr->pass, sp);
  ko_emit_subpass_begin<CHIP>(cmd);
}

template <chip CHIP> void set_locations(ko_cmd_buffer *cmd, const VkRenderingAttachmentLocationInfo *info) {
  vk_common_CmdSetRenderingAttachmentLocationsKHR(ko_cmd_buffer_to_handle(cmd), info);
  const ko_subpass *sp = rendering_cmd_subpass_of(cmd);
  // A continuing secondary does not know the views: its primary's targets stay.
  if (!cmd->state.pass || !sp || !cmd->state.framebuffer) return;
  ko6_emit_mrt<CHIP>(cmd, sp, &cmd->draw_cs);
  if (CHIP == A6XX) ko6_emit_render_cntl<CHIP>(cmd, sp, &cmd->draw_cs);
  check_skipped_colors(cmd, sp);
  if (CHIP == A6XX) remap_cache_bits_a6xx(cmd);
}

template <chip CHIP> void set_input_indices(ko_cmd_buffer *cmd, const VkRenderingInputAttachmentIndexInfo *info) {
  const uint8_t depth = cmd->vk.dynamic_state.input_attachment_map.depth_att;
  vk_common_CmdSetRenderingInputAttachmentIndicesKHR(ko_cmd_buffer_to_handle(cmd), info);
  if (cmd->vk.dynamic_state.input_attachment_map.depth_att != depth) cmd->state.dirty |= KO_CMD_DIRTY_LRZ;
  ko_dynamic_rendering *dr = current_internal(cmd);
  if (!dr) return;
  rebuild_inputs(dr, cmd->vk.dynamic_state.input_attachment_map);
  if (cmd->state.framebuffer) ko_set_input_attachments<CHIP>(cmd, rendering_cmd_subpass_of(cmd));
}

} // namespace

const VkOffset2D *ko_fdm_offsets_at_end(const ko_cmd_buffer *cmd, const void *chain, VkOffset2D *storage) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const auto *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  uint32_t n = pass && pass->view_count ? pass->view_count : pass && pass->per_layer_density && fb ? fb->layers : 1;
  n = std::min(n, KO_MAX_RENDER_AREAS);
  memset(storage, 0, KO_MAX_RENDER_AREAS * sizeof(VkOffset2D));
  if (ko_debug(KO_DEBUG_FDM) && ko_debug(KO_DEBUG_FDMOFFSET)) {
    for (uint32_t i = 0; i < n; i++) storage[i] = {64, 64};
    return storage;
  }
  const auto *end = vk_find_in<VkRenderPassFragmentDensityMapOffsetEndInfoEXT>(
      chain, VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_OFFSET_END_INFO_EXT);
  if (!end || !end->fragmentDensityOffsetCount || !end->pFragmentDensityOffsets) return nullptr;
  // Never more than the views or layers the replay reads.
  memcpy(storage, end->pFragmentDensityOffsets,
         std::min(end->fragmentDensityOffsetCount, KO_MAX_RENDER_AREAS) * sizeof(VkOffset2D));
  return storage;
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBeginRendering(VkCommandBuffer commandBuffer, const VkRenderingInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, begin_rendering, cmd, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdEndRendering2EXT(VkCommandBuffer commandBuffer, const VkRenderingEndInfoKHR *end) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, end_rendering, cmd, end);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBeginCustomResolveEXT(VkCommandBuffer commandBuffer,
                                                       const VkBeginCustomResolveInfoEXT *) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, begin_custom_resolve, cmd);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdSetRenderingAttachmentLocationsKHR(VkCommandBuffer commandBuffer,
                                                                    const VkRenderingAttachmentLocationInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, set_locations, cmd, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdSetRenderingInputAttachmentIndicesKHR(
    VkCommandBuffer commandBuffer, const VkRenderingInputAttachmentIndexInfo *info) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  KO_CALL_CHIP(cmd->device, set_input_indices, cmd, info);
}
