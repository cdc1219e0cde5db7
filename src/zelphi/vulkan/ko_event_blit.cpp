// Event blits: the fixed-function engine that moves a tile between tile
// memory and an image, or fills tile memory or an image with a clear value,
// when the command processor sees the blit event; and the groups of them
// that A7XX and later run concurrently.
#include <bit>

#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

constexpr uint32_t REG_BLIT_SAMPLES = 0x88d5;
constexpr uint32_t REG_BLIT_0 = 0x88d0;
constexpr uint32_t REG_BLIT_GMEM_OFFSET = 0x88d6;
constexpr uint32_t REG_BLIT_DST = 0x88d7;
constexpr uint32_t REG_BLIT_FLAGS = 0x88dc;
constexpr uint32_t REG_BLIT_INFO = 0x88e3;
constexpr uint32_t EVENT_RESOLVE_GROUP_END = 0x1f;

} // namespace

// A6XX has no groups, and a group without pending blits has nothing to close, so both return
// without emitting. Otherwise the whole group is reset along with the end event, which makes the
// next group's colour ids start at 0 again.
template <chip CHIP> void ko_emit_resolve_group(ko_cmd_buffer *cmd, ko_cs *cs, ko_resolve_group *group) {
  if (CHIP == A6XX || !group->pending_blits) return;
  *group = {};
  ko_emit_raw_event_write<CHIP>(cmd, cs, EVENT_RESOLVE_GROUP_END, false);
}

template <chip CHIP> uint32_t ko_event_blit_buffer_id(ko_resolve_group *group, VkFormat format) {
  if (CHIP == A6XX) return 0;
  // Set before the id is chosen, so that depth and stencil blits also make ko_emit_resolve_group
  // emit the end event.
  group->pending_blits = true;
  const VkImageAspectFlags aspects = vk_format_aspects(format);
  // Depth is tested first, so a combined depth/stencil format gets 8 and only a stencil-only
  // format gets 9.
  if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) return 8;
  if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) return 9;
  // Colour ids cycle through 0 to 7 and so stay clear of 8 and 9; the ninth colour blit of a group
  // gets 0 again.
  return group->color_blit_count++ % 8;
}

uint32_t ko_event_blit_info(VkFormat format, a6xx_blit_event_type kind, uint32_t clear_mask, uint32_t buffer_id) {
  const bool ds = vk_format_aspects(format) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
  const bool integer = util_format_is_pure_integer(vk_format_to_pipe_format(format));
  // For D24_UNORM_S8_UINT with clear mask 0xf and buffer id 8 this is kind | 0x4 | 0x8 | 0xf0 |
  // 0x8000, that is kind | 0x80fc. Depth/stencil formats set bit 2 as well as bit 3, while integer
  // colour formats set bit 2 alone.
  return kind | uint32_t(integer || ds) << 2 | uint32_t(ds) << 3 | clear_mask << 4 | buffer_id << 12;
}

void event_blit_setup(ko_cs *cs, uint32_t buffer_id, const ko_render_pass_attachment *att, a6xx_blit_event_type kind,
                      uint32_t clear_mask) {
  // The field takes the base-2 logarithm of the sample count: 4 samples give 2, written as 2 << 3
  // = 16.
  ko_cs_emit_reg_values(cs, {REG_BLIT_SAMPLES, uint32_t(std::countr_zero(att->samples)) << 3});
  ko_cs_emit_reg_values(cs, {REG_BLIT_0, 0});
  ko_cs_emit_reg_values(cs, {REG_BLIT_INFO, ko_event_blit_info(att->format, kind, clear_mask, buffer_id)});
}

template <chip CHIP>
void event_blit_run(ko_cmd_buffer *cmd, ko_cs *cs, const ko_render_pass_attachment *att, const zpl6_view *view,
                    uint32_t layer, bool separate_stencil) {
  // The packet header announces four dwords: the info word, then three that ko_cs_image_ref_2d has
  // to supply.
  ko_cs_emit_pkt4(cs, REG_BLIT_DST, 4);
  ko_cs_emit_dword(cs, view->resolve_dst_info);
  ko_cs_image_ref_2d<CHIP>(cs, view, layer, false);
  ko_cs_emit_pkt4(cs, REG_BLIT_FLAGS, 3);
  ko_cs_image_flag_ref(cs, view, layer);
  // Without an attachment the tile memory offset register keeps whatever value it had.
  if (att) {
    // Layers lie one after another in tile memory, one tile each; the
    // separate stencil plane keeps one byte per sample.
    const uint32_t l = cmd->state.gmem_layout;
    const bool stencil = separate_stencil && att->format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    const uint32_t base = stencil ? att->tile_offset_stencil[l] : att->tile_offset[l];
    const uint32_t bpp = stencil ? att->samples : att->cpp;
    const ko_tiling_config *t = cmd->state.tiling;
    // With a 256x128 tile and 4 bytes per pixel, layer 2 starts 2 * 256 * 128 * 4 = 262144 bytes
    // past the base.
    ko_cs_emit_reg_values(cs, {REG_BLIT_GMEM_OFFSET, base + layer * t->tile_size.width * t->tile_size.height * bpp});
  }
  // The event starts the blit, so it has to follow all the register writes above.
  ko_emit_event_write<CHIP>(cmd, cs, ZP_EVENT_BLIT);
}

#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void ko_emit_resolve_group<CHIP>(ko_cmd_buffer *, ko_cs *, ko_resolve_group *);                         \
  template uint32_t ko_event_blit_buffer_id<CHIP>(ko_resolve_group *, VkFormat);                                   \
  template void event_blit_run<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_render_pass_attachment *,                  \
                                     const zpl6_view *, uint32_t, bool);
// The templates are defined in this source file, so each chip that other files call them for has
// to be instantiated here.
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE
