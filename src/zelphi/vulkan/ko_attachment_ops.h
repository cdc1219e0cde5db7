// What tiled and direct rendering record for the attachments of a pass:
// loads into tile memory, stores and resolves out of it, clears in tile
// memory and in memory, and the choice of the pass's tile-memory layout.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "util/format/u_format.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/vulkan/ko_clear_blit.h"

struct ko_cmd_buffer;
struct ko_cs;
struct ko_image_view;
struct ko_render_pass_attachment;

// Condition words of conditional blocks around loads, stores and clears.
enum : uint32_t {
  KO_COND_GMEM = 0x34000000,      // tiled rendering only
  KO_COND_SYSMEM = 0x38000000,    // direct rendering only
  KO_COND_ANY_MODE = 0x3c000000,  // either render mode
  KO_COND_LOAD_STORE = 0x10000000, // predicate bit 0: the bin received geometry
  KO_COND_FDM_BLIT = 0x10200000,   // bit 8: this bin stores with the blit event
  KO_COND_FDM_FALLBACK = 0x10240000, // bit 9: this bin needs a scaled store
  KO_COND_FDM_SUBSAMPLED_BLIT = 0x10180000,
  KO_COND_FDM_SUBSAMPLED_FALLBACK = 0x101c0000,
};


// Calls f with each view of `mask`, or with layers 0 to `count` - 1 without
// one.
template <typename F> void ko_for_each_layer(uint32_t mask, uint32_t count, F &&f) {
  if (mask) {
    for (uint32_t i = 0; i < 32; i++)
      if (mask & (1u << i)) f(i);
  } else {
    for (uint32_t i = 0; i < count; i++) f(i);
  }
}

// The component mask of a generic clear of `aspects` of an attachment.
inline uint8_t ko_generic_clear_mask(pipe_format format, uint32_t aspects) {
  if (format != PIPE_FORMAT_Z24_UNORM_S8_UINT) return 0xf;
  switch (aspects) {
  case VK_IMAGE_ASPECT_DEPTH_BIT: return 1;
  case VK_IMAGE_ASPECT_STENCIL_BIT: return 2;
  case VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT: return 3;
  default: return 0xf;
  }
}

// Picks layout 1 when a store may need the 2D or 3D path, and the tiling
// configuration that goes with the chosen layout.
void ko_choose_gmem_layout(ko_cmd_buffer *cmd);
bool ko_attachment_store_unaligned(const ko_cmd_buffer *cmd, uint32_t a);
// Whether the blit event can resolve into `format`.
bool ko_blit_event_can_resolve(VkFormat format);

void ko_begin_load_store_cond_exec(ko_cmd_buffer *cmd, ko_cs *cs, bool load);
void ko_end_load_store_cond_exec(ko_cmd_buffer *cmd, ko_cs *cs, bool load);

// One event-blit load or store of every layer of an attachment; A6XX has no
// resolve groups and ignores `group`.
template <chip CHIP>
void ko_emit_blit(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, const ko_image_view *iview,
                  const ko_render_pass_attachment *att, const VkClearValue *clear, a6xx_blit_event_type kind,
                  bool per_view, bool separate_stencil);
template <chip CHIP>
void load_3d_blit(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *iview, const ko_render_pass_attachment *att,
                  bool separate_stencil);
template <chip CHIP>
void ko_load_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, uint32_t view_index,
                             uint32_t a, bool per_view, bool cond_allowed, bool force_load);

template <chip CHIP>
void store_cp_blit(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *src, const ko_image_view *dst,
                   uint32_t samples, bool separate_stencil, pipe_format src_format, pipe_format dst_format,
                   uint32_t layer, uint32_t gmem_offset, uint32_t bpp);
template <chip CHIP>
void store_3d_blit(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *src, const ko_image_view *dst,
                   uint32_t samples, bool separate_stencil, pipe_format src_format, pipe_format dst_format,
                   VkRect2D area, uint32_t layer, uint32_t gmem_offset, uint32_t bpp);
// Stores (a == b) or resolves (a != b) attachment b of tile memory into
// attachment a; a zero layer mask means layers 0 to `layers` - 1.
template <chip CHIP>
void ko_store_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, uint32_t a, uint32_t b,
                              uint32_t layers, uint32_t layer_mask, bool per_view, bool cond_allowed);

// Event-blit clears of tile memory, for tiled rendering only.
template <chip CHIP>
void clear_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t buffer_id, pipe_format format, uint8_t mask,
                           uint32_t gmem_offset, const VkClearValue *value);
template <chip CHIP>
void ko_emit_clear_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, uint32_t a,
                                   uint32_t base_layer, uint32_t layers, uint32_t view_mask, bool per_view_scissor,
                                   uint32_t aspects, const VkClearValue *value, const VkRect2D *fdm_rect);
template <chip CHIP>
void ko_clear_gmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, bool per_view, uint32_t a);
// The clear through the attachment's view that serves both render modes
// (A7XX and later).
void ko7_generic_layer_clear(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t buffer_id, pipe_format format, uint8_t mask,
                             bool separate_stencil, uint32_t layer, const VkClearValue *value, uint32_t a);
void ko7_generic_clear_attachment(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group, bool per_view, uint32_t a);

// Direct rendering: the clear of an attachment in memory at subpass begin.
template <chip CHIP> void ko_clear_sysmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, uint32_t a);
template <chip CHIP>
void clear_sysmem_attachment(ko_cmd_buffer *cmd, ko_cs *cs, VkFormat format, VkImageAspectFlags mask, uint32_t a,
                             bool separate_stencil);

// Density-map bin callbacks of the operations above.
struct ko_tile_config;
void fdm_apply_load_coords(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                           const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                           const VkRect2D *view_bins, bool binning);
void fdm_apply_blit_scissor(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                            const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                            const VkRect2D *view_bins, bool binning);
template <chip CHIP>
void fdm_apply_render_area(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                           const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                           const VkRect2D *view_bins, bool binning);
template <chip CHIP>
void fdm_apply_store_coords(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                            const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                            const VkRect2D *view_bins, bool binning);
void fdm_apply_gmem_clear_coords(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                                 const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                                 const VkRect2D *view_bins, bool binning);

// Payloads of the density-map patchpoints.
struct ko_layer_payload {
  uint32_t layer;
};
struct ko_layer_area_payload {
  uint32_t layer;
  VkRect2D area;
};
struct ko_store_coords_payload {
  uint32_t layer;
  bool subsampled;
};
struct ko_gmem_clear_coords_payload {
  uint32_t layer;
  VkRect2D rect;
  bool unscaled;
};

// vkCmdClearAttachments inside a pass: the clear through the attachments'
// views that serves both render modes (A7XX and later), and the clear by
// drawing rectangles into the bound attachments.
void ko_clear_attachments_generic(ko_cmd_buffer *cmd, uint32_t count, const VkClearAttachment *atts,
                                  uint32_t rect_count, const VkClearRect *rects);
template <chip CHIP>
void ko_clear_sysmem_attachments(ko_cmd_buffer *cmd, uint32_t count, const VkClearAttachment *atts,
                                 uint32_t rect_count, const VkClearRect *rects);
template <chip CHIP>
void ko_CmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t count, const VkClearAttachment *atts,
                            uint32_t rect_count, const VkClearRect *rects);
void fdm_apply_sysmem_clear_coords(ko_cmd_buffer *cmd, ko_cs *cs, void *payload, VkOffset2D bin_origin,
                                   const VkOffset2D *view_hw_offsets, uint32_t views, const ko_tile_config *tile,
                                   const VkRect2D *view_bins, bool binning);
