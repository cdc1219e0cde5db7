// Pipeline binding: a compute pipeline's program is called at once; a
// graphics pipeline's shaders, program and fixed state become the recording
// state, its groups are sent in one set-draw-state packet, and what it asks
// of the render pass (direct rendering, single-primitive mode) is noted.
#include <algorithm>
#include <cstring>

#include "util/log.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_draw_group.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

constexpr uint32_t CP_INDIRECT_BUFFER = 0x3f;

// Program groups in packet order; 7 comes after 8.
constexpr uint32_t PROGRAM_GROUP_ORDER[9] = {0, 1, 2, 3, 4, 5, 6, 8, 7};

// Records the call to the shader's prebuilt commands straight into cmd->cs and sets no dirty bits.
// Only the load state is kept for later use.
void bind_compute(ko_cmd_buffer *cmd, const ko_pipeline *pipeline) {
  ko_cmd_state &s = cmd->state;
  const ko_shader *shader = pipeline->shaders[KO_STAGE_SLOT_COMPUTE];
  s.shaders[KO_STAGE_SLOT_COMPUTE] = const_cast<ko_shader *>(shader);
  // A missing shader or an empty state emits nothing, though the shader slot is still updated. The
  // packet's three dwords are the 64-bit address and the size.
  if (shader && shader->state.size) {
    ko_cs_emit_pkt7(&cmd->cs, CP_INDIRECT_BUFFER, 3);
    ko_cs_emit_u64(&cmd->cs, shader->state.iova);
    ko_cs_emit_dword(&cmd->cs, shader->state.size);
  }
  s.compute_load_state = pipeline->load_state;
}

// Compares raw bytes, so T must be trivially copyable and free of padding. For the shader slots
// this compares pointers: another shader object with equal contents still counts as a change.
template <typename T> bool store_if_changed(T &dst, const T &src) {
  if (memcmp(&dst, &src, sizeof(T)) == 0) return false;
  dst = src;
  return true;
}

// Copies the pipeline into the recording state and sets dirty bits for what differs, so that draws
// redo only that work. The pipeline must come from a graphics bind, because it is cast to the
// graphics type without a check.
void bind_graphics(ko_cmd_buffer *cmd, const ko_pipeline *pipeline) {
  ko_device *device = cmd->device;
  ko_cmd_state &s = cmd->state;
  const auto *gfx = reinterpret_cast<const ko_graphics_pipeline *>(pipeline);
  // These bits are set on each bind, even when the same pipeline is bound again; the ones below
  // depend on a comparison.
  s.dirty |= KO_CMD_DIRTY_PIPELINE | KO_CMD_DIRTY_VS_PARAMS | KO_CMD_DIRTY_SHADER_CONSTS | KO_CMD_DIRTY_DESC_SETS;

  ko_shader *const *sh = pipeline->shaders;
  if (store_if_changed(s.shaders[KO_STAGE_SLOT_VERTEX], sh[KO_STAGE_SLOT_VERTEX])) s.dirty |= KO_CMD_DIRTY_VS;
  if (store_if_changed(s.shaders[KO_STAGE_SLOT_TESS_CTRL], sh[KO_STAGE_SLOT_TESS_CTRL])) s.dirty |= KO_CMD_DIRTY_TCS;
  if (store_if_changed(s.shaders[KO_STAGE_SLOT_TESS_EVAL], sh[KO_STAGE_SLOT_TESS_EVAL])) {
    s.dirty |= KO_CMD_DIRTY_TES;
    if (const ko_shader *tes = sh[KO_STAGE_SLOT_TESS_EVAL]) {
      const uint32_t words[3] = {tes->tes.tess_output_upper_left, tes->tes.tess_output_lower_left,
                                 tes->tes.tess_spacing};
      // The valid flag forces the first set of words through, whatever the array held before.
      // Without an evaluation shader the old words stay, so returning to one with equal words does
      // not dirty them again.
      if (!s.tess_params_valid || memcmp(s.tess_params, words, sizeof(words))) {
        memcpy(s.tess_params, words, sizeof(words));
        s.tess_params_valid = true;
        s.dirty |= KO_CMD_DIRTY_TESS_PARAMS;
      }
    }
  }
  s.shaders[KO_STAGE_SLOT_GEOMETRY] = sh[KO_STAGE_SLOT_GEOMETRY];
  if (store_if_changed(s.shaders[KO_STAGE_SLOT_FRAGMENT], sh[KO_STAGE_SLOT_FRAGMENT]))
    s.dirty |= KO_CMD_DIRTY_FS | KO_CMD_DIRTY_LRZ;

  vk_dynamic_graphics_state &dyn = cmd->vk.dynamic_state;
  // Clears the set bits of the states this pipeline fixes, then applies its values. This has to
  // precede the depth and stencil checks further down, which read the resulting test flags from
  // dyn.
  for (uint32_t w = 0; w < 3; w++) dyn.set_bits.w[w] &= ~pipeline->static_state_mask.w[w];
  vk_cmd_set_dynamic_graphics_state(&cmd->vk, &gfx->dynamic_state);

  // Must be stored before the draw-state packet is built, since the packet takes its program and
  // primitive-mode groups from s.
  s.program = pipeline->program;
  s.load_state = pipeline->load_state;
  s.prim_order_gmem = pipeline->prim_order.state_gmem;

  s.pipeline_sysmem_single_prim_mode = pipeline->prim_order.sysmem_single_prim_mode;
  s.pipeline_feedback_loop_textures = gfx->feedback_loop_may_involve_textures;
  s.pipeline_has_tess = pipeline->tess_flags & 0x2;
  if (s.pipeline_feedback_loops != gfx->feedback_loops) {
    s.pipeline_feedback_loops = gfx->feedback_loops;
    s.dirty |= KO_CMD_DIRTY_PROGRAM_WORD; // the primitive-mode group follows the loops
  }
  ko_render_pass_state &rp = s.rp;
  const bool perf = ko_debug(KO_DEBUG_PERF);
  // Only turned on here, never off: one such pipeline decides for the render pass state, and later
  // binds do not undo it. The check of the old value also keeps the first reason and limits the
  // warning to one.
  if (gfx->feedback_loop_may_involve_textures && !rp.disable_gmem) {
    if (perf) zuna_log(ZUNA_LOG_WARNING, "KO", "Disabling gmem due to VK_EXT_attachment_feedback_loop_layout");
    rp.disable_gmem = true;
    rp.tiling_disable_reason = "VK_EXT_attachment_feedback_loop_layout may involve textures";
  }
  if (pipeline->prim_order.sysmem_single_prim_mode && !rp.sysmem_single_prim_mode) {
    if (perf) zuna_log(ZUNA_LOG_WARNING, "KO", "single_prim_mode due to pipeline settings");
    rp.sysmem_single_prim_mode = true;
  }
  // Sticky as well: a later pipeline without tessellation leaves it set.
  if (s.pipeline_has_tess) rp.has_tess = true;

  // A pipeline without a valid value leaves the recorded one alone, and lrz_blend_fixed tells the
  // two cases apart. The fragment skip and bandwidth fields below follow the same pattern.
  if (pipeline->lrz_blend_valid && s.lrz_blend_status != pipeline->lrz_blend_status) {
    s.lrz_blend_status = pipeline->lrz_blend_status;
    s.dirty |= KO_CMD_DIRTY_LRZ;
  }
  s.lrz_blend_fixed = pipeline->lrz_blend_valid;
  if (pipeline->fs_skip_valid && s.fs_skip != pipeline->fs_skip) {
    s.fs_skip = pipeline->fs_skip;
    s.dirty |= KO_CMD_DIRTY_LRZ | KO_CMD_DIRTY_FS_SKIP;
  }
  s.fs_skip_fixed = pipeline->fs_skip_valid;
  if (pipeline->bandwidth_valid) s.bandwidth = pipeline->bandwidth;
  s.bandwidth_fixed = pipeline->bandwidth_valid;

  // Groups built at draw time instead: with dynamic depth or stencil tests
  // and no such attachment the prebuilt ones would test nothing.
  uint32_t mask = pipeline->set_state_mask;
  // Outside a render pass this is 0, so neither depth nor stencil counts as present.
  const uint32_t atts = s.pass ? s.vk_rp.attachments : 0;
  // Dropping the bit keeps the prebuilt group out of both the packet and the recorded mask.
  if (dyn.depth_stencil.depth.test_enable && (!s.pass || !(atts & 0x100)))
    mask &= ~(1u << KO_DYNAMIC_GROUP_DEPTH_CONTROL);
  if (dyn.depth_stencil.stencil.test_enable && (!s.pass || !(atts & 0x200)))
    mask &= ~(1u << KO_DYNAMIC_GROUP_DEPTH_STENCIL);

  // With the whole draw state already dirty no packet is sent here, but the groups are still
  // recorded below.
  if (!(s.dirty & KO_CMD_DIRTY_DRAW_STATE)) {
    const uint32_t optional = __builtin_popcount(mask);
    ko_cs *cs = &cmd->draw_cs;
    // Each entry takes 3 dwords. The fixed 30 cover the nine program groups and the primitive
    // mode; four optional groups make it 42. Adding a fixed entry means raising this number too.
    ko_cs_emit_pkt7(cs, KO_CP_SET_DRAW_STATE, 3 * optional + 30);
    for (uint32_t id : PROGRAM_GROUP_ORDER) ko_cs_emit_draw_state(cs, device, id, s.program.groups[id]);
    ko_cs_emit_draw_state(cs, device, KO_DSG_PRIM_MODE_GMEM, s.prim_order_gmem);
    // Visits the set bits from lowest to highest, as m & (m - 1) clears the lowest: mask 0b1010
    // emits groups 1 and 3. Bit b is both the index into dynamic_state and the offset from
    // KO_DSG_DYNAMIC.
    for (uint32_t m = mask; m; m &= m - 1) {
      const uint32_t b = __builtin_ctz(m);
      ko_cs_emit_draw_state(cs, device, KO_DSG_DYNAMIC + b, pipeline->dynamic_state[b]);
    }
  }
  // Stores the reduced mask rather than the pipeline's own; array entries outside it keep their
  // old contents and must not be taken as current.
  s.pipeline_draw_states = mask;
  for (uint32_t m = mask; m; m &= m - 1) {
    const uint32_t b = __builtin_ctz(m);
    s.dynamic_draw_states[b] = pipeline->dynamic_state[b];
  }

  const ko_shader *fs = sh[KO_STAGE_SLOT_FRAGMENT];
  // Without a fragment shader both values count as 0, so removing one can also trigger the
  // parameter update below.
  const uint8_t per_samp = fs ? fs->fs.per_samp : 0, has_fdm = fs ? fs->fs.has_fdm : 0;
  const ko_program_flags &pf = pipeline->program.flags;
  ko_program_flags &cur = s.program_flags_seen;
  if (s.fs_per_samp != per_samp || cur.layer_viewport != pf.layer_viewport || s.fs_has_fdm != has_fdm) {
    s.fs_per_samp = per_samp;
    s.fs_has_fdm = has_fdm;
    cur.layer_viewport = pf.layer_viewport;
    s.dirty |= KO_CMD_DIRTY_FS_PARAMS;
  }
  // The density map's layers: a per-layer map's count, one for a map of one
  // layer, none without a map.
  const uint8_t fdm_layers = !fs                        ? 0
                             : fs->fs.max_fdm_layers > 1 ? uint8_t(fs->fs.max_fdm_layers)
                                                         : uint8_t(fs->fs.has_fdm ? 1 : 0);
  // Four values share one dirty bit, so all are stored whenever any of them differs.
  if (cur.per_view_viewport != pf.per_view_viewport || cur.viewport_follows_layer != pf.viewport_follows_layer ||
      s.replicate_viewport_0 != pf.replicate_viewport_0 || s.fdm_layer_count != fdm_layers) {
    cur.per_view_viewport = pf.per_view_viewport;
    cur.viewport_follows_layer = pf.viewport_follows_layer;
    s.replicate_viewport_0 = pf.replicate_viewport_0;
    s.fdm_layer_count = fdm_layers;
    s.dirty |= KO_CMD_DIRTY_PROGRAM_PAIR;
  }
  if (s.program_lrz_word_seen != pipeline->program.lrz_word) {
    s.program_lrz_word_seen = pipeline->program.lrz_word;
    s.dirty |= KO_CMD_DIRTY_PROGRAM_WORD | KO_CMD_DIRTY_LRZ;
  }
  if (cur.writes_shading_rate != pf.writes_shading_rate || cur.reads_shading_rate != pf.reads_shading_rate) {
    cur.writes_shading_rate = pf.writes_shading_rate;
    cur.reads_shading_rate = pf.reads_shading_rate;
    s.dirty |= KO_CMD_DIRTY_PROGRAM_PAIR2;
  }

  // Bit 0 of the second word overrides the first and forces 1.
  const uint32_t v = (pipeline->program.per_view[1] & 1) ? 1 : pipeline->program.per_view[0];
  // This early return skips the rest of the function, so new bind steps belong above it. The valid
  // flag makes the first bind count as a change even if the value matches.
  if (s.per_view_valid && s.per_view == v) return;
  s.per_view = v;
  s.per_view_valid = true;
  s.dirty |= KO_CMD_DIRTY_PER_VIEW;
}

} // namespace

// Looks up the chip's cache flag from the device so that callers need not pass it for each entry.
void ko_cs_emit_draw_state(ko_cs *cs, const ko_device *device, uint32_t id, ko_draw_state state) {
  ko_cs_emit_draw_entry(cs, device->physical_device->info->has_coherent_ubwc_flag_caches, id, state);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdBindPipeline(VkCommandBuffer commandBuffer, VkPipelineBindPoint bind_point,
                                              VkPipeline _pipeline) {
  VK_FROM_HANDLE(ko_cmd_buffer, cmd, commandBuffer);
  VK_FROM_HANDLE(ko_pipeline, pipeline, _pipeline);
  // The error is recorded on the command buffer and the state bound before stays in place.
  if (!pipeline) {
    ko_cmd_set_error(cmd, vk_errorf(cmd, VK_ERROR_UNKNOWN, "vkCmdBindPipeline without a pipeline"));
    return;
  }
  // Any bind point other than compute is handled as graphics.
  if (bind_point == VK_PIPELINE_BIND_POINT_COMPUTE)
    bind_compute(cmd, pipeline);
  else
    bind_graphics(cmd, pipeline);
}

// Translates a subpass into the runtime's render pass description. In rp->attachments, color slot
// i sets bit i, depth sets 0x100 and stencil 0x200; the fixed-state emitters test these same bits.
// Of mv only the view mask is written.
void ko_fill_render_pass_state(vk_render_pass_state *rp, vk_multiview_state *mv, const ko_render_pass *pass,
                               const ko_subpass *subpass) {
  // Zeroing first gives unused color slots format 0, which ko6_calc_blend_lrz takes to mean that
  // no attachment is there.
  memset(rp, 0, sizeof(*rp));
  // Clamped before narrowing to 8 bits, so a large count cannot wrap around or overrun the arrays.
  rp->color_attachment_count = uint8_t(std::min(subpass->color_count, uint32_t(VK_MAX_COLOR_ATTACHMENTS_ZUNA)));
  for (uint32_t i = 0; i < rp->color_attachment_count; i++) {
    const uint32_t a = subpass->color_refs[i].attachment;
    // Skipped slots keep their index, so later attachments are not moved down: with slot 0 unused
    // and slot 1 used, the mask is 2.
    if (a == VK_ATTACHMENT_UNUSED) continue;
    rp->color_attachment_formats[i] = pass->attachments[a].format;
    rp->color_attachment_samples[i] = uint8_t(pass->attachments[a].samples);
    rp->attachments |= 1u << i;
  }
  if (subpass->depth_stencil_attachment != VK_ATTACHMENT_UNUSED) {
    const ko_render_pass_attachment &a = pass->attachments[subpass->depth_stencil_attachment];
    // The format decides which parts exist: a combined depth and stencil format sets both bits,
    // 0x300, a depth-only one just 0x100.
    const VkImageAspectFlags aspects = vk_format_aspects(a.format);
    if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
      rp->depth_attachment_format = a.format;
      rp->attachments |= 0x100;
    }
    if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) {
      rp->stencil_attachment_format = a.format;
      rp->attachments |= 0x200;
    }
    rp->depth_stencil_attachment_samples = uint8_t(a.samples);
  }
  rp->custom_resolve = subpass->custom_resolve;
  mv->view_mask = subpass->view_mask;
}
