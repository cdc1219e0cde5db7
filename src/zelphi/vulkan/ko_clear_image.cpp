// vkCmdClearColorImage and vkCmdClearDepthStencilImage: one range, level and
// layer at a time, on the 2D path, the 3D path for multisampled images, or
// with event blits where the GPU clears through them.
#include <algorithm>

#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

// Records Vulkan image clears by painting each layer of each mip level as its own blit. Both
// commands loop over the caller's ranges and pass them to clear_image, which takes either the
// event-blit route or a setup, clear value, coordinates, destination, run and teardown sequence
// from a blit_path_ops table. The route depends on ko_clear_uses_event_blit, and the commands ask
// it again to decide whether cache flushes bracket the clears, so both answers have to agree. One
// ko_resolve_group per command is shared by its ranges and emitted after the last clear.
constexpr uint32_t REG_BLIT_0 = 0x88d0;
constexpr uint32_t REG_BLIT_SCISSOR = 0x88d1;
constexpr uint32_t REG_BLIT_CLEAR_COLOR = 0x88df;
constexpr uint32_t REG_BLIT_INFO = 0x88e3;
constexpr uint32_t REG_BLIT_88E4 = 0x88e4;

// 64-bit channels are cleared as their two 32-bit halves.
pipe_format without_64bit(pipe_format f) {
  // Signed and unsigned both become R32G32_UINT because the clear writes raw bits. Any other
  // format comes back unchanged, and clear_image uses that as its test for a 64-bit format.
  return f == PIPE_FORMAT_R64_UINT || f == PIPE_FORMAT_R64_SINT ? PIPE_FORMAT_R32G32_UINT : f;
}

// The levels, sizes and layers a range covers.
struct range_walk {
  // Already resolved by walk(), so this is a real count and not VK_REMAINING_MIP_LEVELS. Loops run
  // from 0 and add baseMipLevel themselves.
  uint32_t level_count;
  const ko_image *image;
  uint32_t range_layers;

  // Sizes halve with rounding down and stop at 1: a width of 100 gives 12 at level 3 and 1 at
  // level 7, where the bare shift gives 0 and the scissor's width - 1 would wrap.
  uint32_t width(uint32_t level) const { return std::max(1u, image->vk.extent.width >> level); }
  uint32_t height(uint32_t level) const { return std::max(1u, image->vk.extent.height >> level); }
  // A 3D image clears every slice of the level.
  uint32_t layers(uint32_t level) const {
    // Depth shrinks with the level while array layers do not: a depth of 16 leaves 4 slices at
    // level 2. The range's own layer count is not consulted for such an image.
    return image->vk.extent.depth > 1 ? std::max(1u, image->vk.extent.depth >> level) : range_layers;
  }
};

range_walk walk(const ko_image *image, const VkImageSubresourceRange *range) {
  // The "remaining" marker means from the base to the end: 10 levels with a base of 3 give 7. The
  // base has to lie inside the image, or the unsigned subtraction wraps to a huge count.
  const uint32_t levels =
      range->levelCount == VK_REMAINING_MIP_LEVELS ? image->vk.mip_levels - range->baseMipLevel : range->levelCount;
  const uint32_t layers = range->layerCount == VK_REMAINING_ARRAY_LAYERS
                              ? image->vk.array_layers - range->baseArrayLayer
                              : range->layerCount;
  return {levels, image, layers};
}

template <chip CHIP>
zpl6_view level_view(const ko_image *image, pipe_format format, uint32_t aspect, uint32_t level, uint32_t layer) {
  // A plain 2D view that starts at the given layer. The callers make one per level and step
  // through its layers or slices by index.
  return ko_transfer_view<CHIP>(image, format, aspect, level, layer, ZPL_VIEW_2D);
}

// Event blits write the image directly, on the A7XX forms of the views and
// image references on every generation that has them.
void clear_image_event_blit(ko_cmd_buffer *cmd, const ko_image *image, uint32_t buffer_id, const VkClearValue *value,
                            const VkImageSubresourceRange *range, uint32_t aspect_mask) {
  ko_cs *cs = &cmd->cs;
  const range_walk w = walk(image, range);
  VkFormat v = VkFormat(image->vk.format);
  // This format keeps depth and stencil in separate planes, so the aspect picks the plane's
  // format. The comparison is with exactly the stencil bit; a mask holding both bits would count
  // as depth, which is why ko_CmdClearDepthStencilImage splits it beforehand.
  if (v == VK_FORMAT_D32_SFLOAT_S8_UINT)
    v = aspect_mask == VK_IMAGE_ASPECT_STENCIL_BIT ? VK_FORMAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
  const pipe_format p = without_64bit(vk_format_to_pipe_format(v));

  // Everything up to the loop is the same for all levels and layers of the range, so it is written
  // once.
  ko_cs_emit_reg_values(cs, {REG_BLIT_88E4, 0});
  ko_cs_emit_reg_values(cs, {REG_BLIT_0, 0});
  uint32_t mask = 0xf;
  // Depth and stencil share a texel here, and the mask keeps a clear of one from overwriting the
  // other: depth alone gives 0x1, stencil alone 0x2, both 0x3. Other formats keep the full 0xf.
  if (p == PIPE_FORMAT_Z24_UNORM_S8_UINT)
    mask = (aspect_mask & VK_IMAGE_ASPECT_DEPTH_BIT ? 0x1 : 0) | (aspect_mask & VK_IMAGE_ASPECT_STENCIL_BIT ? 0x2 : 0);
  ko_cs_emit_reg_values(cs, {REG_BLIT_INFO, ko_event_blit_info(v, BLIT_EVENT_CLEAR, mask, buffer_id)});
  uint32_t packed[4] = {};
  // Packing uses p, with 64-bit formats already replaced, so the words match the view's format.
  // All four words are emitted below, so the array starts zeroed to give the ones left unset a
  // defined value.
  pack_blit_event_clear_value(value, p, packed);
  ko_cs_emit_pkt4(cs, REG_BLIT_CLEAR_COLOR, 4);
  for (uint32_t word : packed) ko_cs_emit_dword(cs, word);

  for (uint32_t j = 0; j < w.level_count; j++) {
    const uint32_t level = range->baseMipLevel + j;
    ko_cs_emit_pkt4(cs, REG_BLIT_SCISSOR, 2);
    ko_cs_emit_dword(cs, 0);
    // The corner is inclusive, hence the - 1, with x in the low half and y in the high half: a 12
    // by 7 level gives 11 | 6 << 16 = 0x6000b.
    ko_cs_emit_dword(cs, (w.width(level) - 1) | (w.height(level) - 1) << 16);
    const zpl6_view view = level_view<A7XX>(image, p, aspect_mask, level, range->baseArrayLayer);
    // The index counts from the view's first layer, so baseArrayLayer must not be added again.
    for (uint32_t i = 0; i < w.layers(level); i++) event_blit_run<A7XX>(cmd, cs, nullptr, &view, i, false);
  }
}

template <chip CHIP>
void clear_image(ko_cmd_buffer *cmd, const ko_image *image, uint32_t buffer_id, const VkClearValue *value,
                 const VkImageSubresourceRange *range, uint32_t aspect_mask) {
  // The event path does its own register setup and needs nothing from the ops table, so it
  // branches off before any of that state is written.
  if (ko_clear_uses_event_blit(cmd->device, image)) {
    clear_image_event_blit(cmd, image, buffer_id, value, range, aspect_mask);
    return;
  }
  ko_cs *cs = &cmd->cs;
  const range_walk w = walk(image, range);
  const VkSampleCountFlagBits samples = VkSampleCountFlagBits(image->vk.samples);
  const VkFormat vk = VkFormat(image->vk.format);
  // A single-sampled shared-exponent image takes its packed word as one
  // 32-bit texel.
  const bool rgb9e5 = vk == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32 && samples < 2;
  const pipe_format p = vk_format_to_pipe_format(vk);
  // One format serves the setup, the view and the clear value. The fallback looks up the plane for
  // the aspect, so a separate depth or stencil plane gets its own format.
  const pipe_format f = rgb9e5                  ? PIPE_FORMAT_R32_UINT
                        : without_64bit(p) != p ? PIPE_FORMAT_R32G32_UINT
                                                : ko6_plane_format(vk, ko6_plane_index(vk, aspect_mask));
  const blit_path_ops &ops = samples < 2 ? r2d_ops<CHIP> : r3d_ops<CHIP>;
  ops.setup(cmd, cs, f, f, aspect_mask, 0, true, image->layout[0].ubwc, samples, samples);
  // The value is packed as shared exponent although the destination was set up as R32_UINT.
  // Calling the 2D function directly matches the rest of the sequence, because rgb9e5 requires
  // fewer than two samples, the same test that picked r2d_ops.
  if (rgb9e5)
    r2d_clear_value(cmd, cs, PIPE_FORMAT_R9G9B9E5_FLOAT, value);
  else
    ops.clear_value(cmd, cs, f, value);
  for (uint32_t j = 0; j < w.level_count; j++) {
    const uint32_t level = range->baseMipLevel + j;
    // Coordinates depend only on the level, so they are set outside the layer loop and cover the
    // whole level from its origin.
    ops.coords(cmd, cs, {0, 0}, {-1, -1}, {w.width(level), w.height(level)});
    const zpl6_view view = level_view<CHIP>(image, f, aspect_mask, level, range->baseArrayLayer);
    for (uint32_t i = 0; i < w.layers(level); i++) {
      ops.dst(cs, &view, i, f);
      ops.run(cmd, cs);
    }
  }
  ops.teardown(cmd, cs);
}

// Before event-blit clears the colour (and depth) caches must hold nothing
// of the image; after them the blit cache is cleaned.
template <chip CHIP> void event_blit_flush(ko_cmd_buffer *cmd, uint32_t bits) {
  // The bits join those already due, so flushes owed by earlier commands go out in the same
  // emission.
  cmd->state.cache.due_bits |= bits;
  ko_emit_cache_flush<CHIP>(cmd);
}

} // namespace

bool ko_clear_uses_event_blit(const ko_device *device, const ko_image *image) {
  const zp_dev_info *info = device->physical_device->info;
  if (!info->has_generic_clear) return false;
  // On devices with the quirk, two-byte formats need a closer look: R8G8 has two channels and is
  // turned away, while R16 has one and still uses the event blit. Other texel sizes never reach
  // the format lookup.
  if (!info->r8g8_faulty_fast_clear_quirk || image->layout[0].cpp != 2) return true;
  return util_format_description(vk_format_to_pipe_format(VkFormat(image->vk.format)))->channel_count != 2;
}

template <chip CHIP>
void ko_CmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image_h, VkImageLayout,
                           const VkClearColorValue *color, uint32_t rangeCount, const VkImageSubresourceRange *ranges) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  const ko_image *image = ko_image_from_handle(image_h);
  const VkFormat format = VkFormat(image->vk.format);
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT);
  if (traces) __trace_start_clear_color_image(&cmd->trace, traces, &cmd->cs, cmd, format);
  const bool event = ko_clear_uses_event_blit(cmd->device, image);
  if (event) event_blit_flush<CHIP>(cmd, KO_FLUSH_CCU_COLOR_INVALIDATE | KO_FLUSH_WAIT_FOR_IDLE);
  VkClearValue value = {};
  value.color = *color;
  ko_resolve_group group = {};
  // A buffer id is requested from the shared group for each range whichever path is taken; only
  // the event path in clear_image makes use of it.
  for (uint32_t i = 0; i < rangeCount; i++)
    clear_image<CHIP>(cmd, image, ko_event_blit_buffer_id<CHIP>(&group, format), &value, &ranges[i],
                      VK_IMAGE_ASPECT_COLOR_BIT);
  ko_emit_resolve_group<CHIP>(cmd, &cmd->cs, &group);
  if (event) event_blit_flush<CHIP>(cmd, KO_FLUSH_BLIT_CACHE_CLEAN);
  if (traces) __trace_end_clear_color_image(&cmd->trace, traces, &cmd->cs);
}

template <chip CHIP>
void ko_CmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image_h, VkImageLayout,
                                  const VkClearDepthStencilValue *ds, uint32_t rangeCount,
                                  const VkImageSubresourceRange *ranges) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  ko_image *image = ko_image_from_handle(image_h);
  const VkFormat format = VkFormat(image->vk.format);
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT);
  if (traces) __trace_start_clear_depth_stencil_image(&cmd->trace, traces, &cmd->cs, cmd, format);
  const bool event = ko_clear_uses_event_blit(cmd->device, image);
  if (event)
    event_blit_flush<CHIP>(cmd, KO_FLUSH_CCU_DEPTH_INVALIDATE | KO_FLUSH_CCU_COLOR_INVALIDATE | KO_FLUSH_WAIT_FOR_IDLE);
  VkClearValue value = {};
  value.depthStencil = *ds;
  ko_resolve_group group = {};
  for (uint32_t i = 0; i < rangeCount; i++) {
    const VkImageSubresourceRange &r = ranges[i];
    // All other formats, packed depth/stencil included, are cleared in one go with the whole
    // aspect mask.
    if (format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
      clear_image<CHIP>(cmd, image, ko_event_blit_buffer_id<CHIP>(&group, format), &value, &r, r.aspectMask);
      continue;
    }
    // Depth and stencil are separate planes, each with its own id.
    for (uint32_t m = r.aspectMask; m; m &= m - 1) {
      // m & -m isolates the lowest set bit and the loop's m &= m - 1 drops it: depth and stencil
      // together are 0x6, which yields 0x2 and then 0x4.
      const uint32_t bit = m & -m;
      // The id is requested with the plane's own format, the same one clear_image_event_blit
      // derives from the single aspect bit.
      const uint32_t id = bit == VK_IMAGE_ASPECT_DEPTH_BIT     ? ko_event_blit_buffer_id<CHIP>(&group, VK_FORMAT_D32_SFLOAT)
                          : bit == VK_IMAGE_ASPECT_STENCIL_BIT ? ko_event_blit_buffer_id<CHIP>(&group, VK_FORMAT_S8_UINT)
                                                               : 0;
      clear_image<CHIP>(cmd, image, id, &value, &r, bit);
    }
  }
  ko_emit_resolve_group<CHIP>(cmd, &cmd->cs, &group);
  if (event) event_blit_flush<CHIP>(cmd, KO_FLUSH_BLIT_CACHE_CLEAN);
  ko_lrz_clear_depth_image<CHIP>(cmd, image, ds, rangeCount, ranges);
  if (traces) __trace_end_clear_depth_stencil_image(&cmd->trace, traces, &cmd->cs);
}

// TODO: reset the LRZ buffer once the render-pass LRZ state lands.
template <chip CHIP>
void ko_lrz_clear_depth_image(ko_cmd_buffer *, ko_image *, const VkClearDepthStencilValue *, uint32_t,
                              const VkImageSubresourceRange *) {}

// The templates are defined in this source file, so each chip's version has to be instantiated
// explicitly for callers elsewhere to link against it.
#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void ko_CmdClearColorImage<CHIP>(VkCommandBuffer, VkImage, VkImageLayout, const VkClearColorValue *,    \
                                            uint32_t, const VkImageSubresourceRange *);                            \
  template void ko_CmdClearDepthStencilImage<CHIP>(VkCommandBuffer, VkImage, VkImageLayout,                        \
                                                   const VkClearDepthStencilValue *, uint32_t,                     \
                                                   const VkImageSubresourceRange *);                               \
  template void ko_lrz_clear_depth_image<CHIP>(ko_cmd_buffer *, ko_image *, const VkClearDepthStencilValue *,      \
                                               uint32_t, const VkImageSubresourceRange *);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

VKAPI_ATTR void VKAPI_CALL ko_CmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout layout,
                                                 const VkClearColorValue *color, uint32_t rangeCount,
                                                 const VkImageSubresourceRange *ranges) {
  // The generation is known only at run time, so the entry point goes through the device to reach
  // the matching template.
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdClearColorImage, commandBuffer, image, layout,
               color, rangeCount, ranges);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image,
                                                        VkImageLayout layout, const VkClearDepthStencilValue *value,
                                                        uint32_t rangeCount, const VkImageSubresourceRange *ranges) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdClearDepthStencilImage, commandBuffer, image,
               layout, value, rangeCount, ranges);
}
