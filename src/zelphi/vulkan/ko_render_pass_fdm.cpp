// The density-map parts of the render-pass replay: the per-bin records of a
// pass with a density map, and what a pass leaves in its subsampled
// attachments after rendering: the metadata that tells samplers where each
// scaled-down bin was stored, and the aprons that keep filtering across bin
// edges correct.
#include <algorithm>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_log.h"
#include "zelphi/vulkan/ko_bin_config.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_render_pass.h"
#include "zelphi/vulkan/ko_render_pass_cmd.h"
#include "zelphi/vulkan/ko_subsampled.h"

// Decides whether a tiled pass gets per-bin records, and emits what its stored subsampled
// attachments need once the draws are done. The tiled replay fetches the records before its first
// bin and passes them back in after the last. Direct rendering passes null and gets metadata only.
// A null set of records can also mean a failed allocation, so the caller has to look at the
// recorded error to tell the two apart.
ko_tile_config *ko_replay_tile_configs(ko_cmd_buffer *cmd, const ko_vsc_config *vsc, const VkOffset2D *offsets) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  if (!pass) return nullptr;
  if (const ko_image_view *map = ko_pass_view(cmd, pass->density_map_attachment))
    return ko_calc_tile_config(cmd, vsc, map, offsets);
  if (ko_debug(KO_DEBUG_FDM) && pass->uses_density_map) return ko_calc_tile_config(cmd, vsc, nullptr, offsets);
  return nullptr;
}

// Works in two stages, metadata first and then apron blits. True also covers the cases with
// nothing to do, so false always means an error was recorded.
template <chip CHIP>
bool ko_replay_subsampled(ko_cmd_buffer *cmd, ko_cs *cs, const ko_tile_config *bins, const ko_tiling_config *tiling,
                          const ko_vsc_config *vsc, const VkOffset2D *offsets) {
  const auto *pass = static_cast<const ko_render_pass *>(cmd->state.pass);
  const auto *fb = static_cast<const ko_framebuffer *>(cmd->state.framebuffer);
  if (!pass || !fb) return true;
  bool any = false;
  for (uint32_t i = 0; i < fb->attachment_count && !any; i++) any = ko_view_subsampled(ko_pass_view(cmd, i));
  if (!any) return true;
  // Only what the pass stores keeps its scaled bins past the pass.
  auto stored_subsampled = [&](uint32_t a) {
    const ko_render_pass_attachment &att = pass->attachments[a];
    return a != pass->density_map_attachment && (att.store || att.store_stencil) &&
           ko_view_subsampled(ko_pass_view(cmd, a));
  };
  // Comes before the check for bins, because a directly rendered image needs its metadata as well.
  for (uint32_t a = 0; a < pass->attachment_count; a++)
    if (stored_subsampled(a)) ko_emit_subsampled_metadata(cmd, cs, a, bins, tiling, vsc, fb, offsets);
  if (!bins) return true;

  cmd->state.cache.pending_bits |= 0x120;
  // Room for eight rectangles per tile, so a 4 by 3 grid gets 96. One block holds all destination
  // rectangles, followed by all source rectangles.
  const uint32_t capacity = vsc->tile_grid.width * vsc->tile_grid.height * 8;
  const VkAllocationCallbacks *alloc = cmd->vk.pool ? &cmd->vk.pool->alloc : &cmd->device->vk.alloc;
  void *block = vk_alloc(alloc, size_t(capacity) * (sizeof(VkRect2D) + sizeof(ko_rect2d_float)), 8,
                         VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
  if (!block) {
    ko_cmd_set_error(cmd, vk_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY));
    return false;
  }
  auto *dst = static_cast<VkRect2D *>(block);
  auto *src = reinterpret_cast<ko_rect2d_float *>(dst + capacity);
  const uint32_t layers = std::max(pass->view_count, fb->layers);
  for (uint32_t j = 0; j < layers; j++) {
    // When several layers share one density, they all use layer 0's rectangles. With 4 layers and
    // no per-layer density, j = 3 still computes layer 0. A single-layer framebuffer uses the view
    // index instead.
    const uint32_t layer = fb->layers < 2 || pass->per_layer_density ? j : 0;
    const uint32_t n = ko_calc_subsampled_aprons(dst, src, capacity, layer, bins, tiling, vsc, offsets);
    if (!n) continue;
    for (uint32_t a = 0; a < pass->attachment_count; a++) {
      const ko_render_pass_attachment &att = pass->attachments[a];
      if (!stored_subsampled(a)) continue;
      // In a multiview pass only the views named in either mask are blitted. Masks of 1 and 4
      // combine to 5, so view 1 is skipped and views 0 and 2 go on.
      if (pass->view_count && !((att.clear_views | att.resolve_views) >> j & 1)) continue;
      ko_blit_subsampled_apron<CHIP>(cmd, cs, ko_pass_view(cmd, a), att.store, att.store_stencil, j, dst, src, n);
    }
  }
  // Must go back to the allocator chosen above, be it the pool's or the device's.
  vk_free(alloc, block);
  return true;
}

template bool ko_replay_subsampled<A6XX>(ko_cmd_buffer *, ko_cs *, const ko_tile_config *, const ko_tiling_config *,
                                         const ko_vsc_config *, const VkOffset2D *);
template bool ko_replay_subsampled<A7XX>(ko_cmd_buffer *, ko_cs *, const ko_tile_config *, const ko_tiling_config *,
                                         const ko_vsc_config *, const VkOffset2D *);
template bool ko_replay_subsampled<A8XX>(ko_cmd_buffer *, ko_cs *, const ko_tile_config *, const ko_tiling_config *,
                                         const ko_vsc_config *, const VkOffset2D *);
