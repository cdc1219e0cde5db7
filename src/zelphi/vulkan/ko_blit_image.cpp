// Image blits (scaled, filtered, mirrored and converting region copies) and
// multisample resolves, on the 2D engine where it can do them and with
// rectangle draws otherwise.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vulkan/runtime/vk_format.h"
#include "zelphi/vulkan/ko_clear_blit.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_copy.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_image_view.h"
#include "zelphi/vulkan/ko_tracepoints.h"

namespace {

// Records image blits and multisample resolves into a command stream. The plain Vulkan entry
// points hand over to the instantiation for the device's chip, which splits the work by region,
// and by aspect where planes are separate, then runs the engine once per layer or slice. Blits and
// attachment resolves reach the hardware through one of two operation tables, 2D engine or
// rectangle draw, which share the same steps: set up, then coordinates and views, run, and tear
// down after the last run. The image resolve command drives the 2D engine directly and shares one
// setup among its regions.
constexpr uint32_t CP_LOAD_STATE6_GEOM = 0x32;
constexpr uint32_t SB6_VS_SHADER = 8;

// The 2D engine's rotation codes, by (y mirrored) * 2 + (x mirrored).
constexpr uint32_t rotate[4] = {0, 4, 5, 2};

// First register of the block holding the blit rectangle. Offsets 1 to 4 take the source edges and
// 5 and 6 the destination corners; the chips differ here in the base alone.
template <chip CHIP> constexpr uint32_t reg_rect_base() { return CHIP == A8XX ? 0x8500 : 0x8400; }

// Turns VK_REMAINING_ARRAY_LAYERS into a real count: 6 array layers with a base layer of 2 give 4.
uint32_t layers_of(const ko_image *image, const VkImageSubresourceLayers &sub) {
  return sub.layerCount == VK_REMAINING_ARRAY_LAYERS ? image->vk.array_layers - sub.baseArrayLayer : sub.layerCount;
}

// The aspect chooses the plane, so a multi-planar or depth/stencil image yields the format of the
// plane being copied, not that of the whole image.
pipe_format plane_format(const ko_image *image, uint32_t aspect) {
  const VkFormat f = VkFormat(image->vk.format);
  return ko6_plane_format(f, ko6_plane_index(f, aspect));
}

template <chip CHIP> const blit_path_ops &path_ops(bool three_d) { return three_d ? r3d_ops<CHIP> : r2d_ops<CHIP>; }

} // namespace

// Blits one region, for one plane when the caller has split the aspects. Both ends may be reversed
// on any axis: x and y reversals become a rotation code or a mirrored rectangle, while a z
// reversal becomes a run of depth coordinates. Every slice or layer is a separate run over the
// same rectangle.
template <chip CHIP>
void ko6_blit_image(ko_cmd_buffer *cmd, const ko_image *src, const ko_image *dst, const VkImageBlit2 *region,
                    VkFilter filter) {
  ko_cs *cs = &cmd->cs;
  const VkOffset3D s0 = region->srcOffsets[0], s1 = region->srcOffsets[1];
  const VkOffset3D d0 = region->dstOffsets[0], d1 = region->dstOffsets[1];
  const VkImageSubresourceLayers &ss = region->srcSubresource, &ds = region->dstSubresource;

  // A reversed destination walks the source range backwards.
  int32_t zs = s0.z, ze = s1.z;
  // Destination slices are written in ascending order, so the reversal moves to the source: a
  // source of 0 to 8 with a reversed destination is read from 8 down to 0.
  if (d1.z < d0.z) std::swap(zs, ze);
  // True for a reversed source or for unequal signed depths. A destination reversed alone counts
  // too, because its signed depth then differs from the source's. When this is false both ranges
  // ascend with equal length, so slice i of one pairs with slice i of the other.
  const bool z_scaled = s1.z < s0.z || s1.z - s0.z != d1.z - d0.z;
  const uint32_t layers = layers_of(dst, ds);
  // An array blit has a depth of one and a 3D blit has a single layer, so whichever exceeds one
  // gives the number of runs. Equal destination z offsets with a single layer give zero runs.
  const uint32_t n = layers > 1 ? layers : uint32_t(std::abs(d1.z - d0.z));

  const VkFormat src_vk = VkFormat(src->vk.format), dst_vk = VkFormat(dst->vk.format);
  // Any one of these conditions sends the blit to the draw path: a multisampled destination, a BC1
  // RGB source, cubic filtering or scaling in depth.
  const bool three_d = dst->vk.samples > 1 || src_vk == VK_FORMAT_BC1_RGB_UNORM_BLOCK ||
                       src_vk == VK_FORMAT_BC1_RGB_SRGB_BLOCK || filter == VK_FILTER_CUBIC_EXT || z_scaled;
  // Reversing both ends of an axis cancels out; only a reversal at one end mirrors. A destination
  // x of 64 to 0 with a source x of 0 to 64 gives mirror_x alone, hence rotate[1], which is 4.
  const bool mirror_x = (d1.x < d0.x) != (s1.x < s0.x), mirror_y = (d1.y < d0.y) != (s1.y < s0.y);
  // The parameter means different things on the two paths: a flag for the draw, a rotation code
  // for the 2D engine. The draw needs no code for x and y mirroring, since its corners carry it.
  const uint32_t param = three_d ? (z_scaled ? uint32_t(R3D_FLAG_ZSCALE) : 0u) : rotate[mirror_y * 2 + mirror_x];
  const blit_path_ops &ops = path_ops<CHIP>(three_d);

  const pipe_format S = plane_format(src, ss.aspectMask), D = plane_format(dst, ds.aspectMask);
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT);
  if (traces) __trace_start_blit_image(&cmd->trace, traces, cs, cmd, three_d, src_vk, dst_vk, uint8_t(n));

  ops.setup(cmd, cs, S, D, ds.aspectMask, param, false, dst->layout[0].ubwc, VkSampleCountFlagBits(src->vk.samples),
            VkSampleCountFlagBits(dst->vk.samples));

  if (three_d) {
    // Corners as given: a mirrored region draws its rectangle mirrored.
    const float rect[8] = {float(d0.x), float(d0.y), float(s0.x), float(s0.y),
                           float(d1.x), float(d1.y), float(s1.x), float(s1.y)};
    ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 0, rect, 2);
  } else {
    // These registers take ordered corners, so the reversal lives in the rotation code alone. The
    // end corners are inclusive: a destination x of 0 to 64 is written as 0 and 63.
    const uint32_t base = reg_rect_base<CHIP>();
    ko_cs_emit_pkt4(cs, base + 5, 2);
    ko_cs_emit_dword(cs, uint32_t(std::min(d0.x, d1.x)) | uint32_t(std::min(d0.y, d1.y)) << 16);
    ko_cs_emit_dword(cs, uint32_t(std::max(d0.x, d1.x) - 1) | uint32_t(std::max(d0.y, d1.y) - 1) << 16);
    ko_cs_emit_pkt4(cs, base + 1, 4);
    // Source edges are in 1/256 texel steps. Taking 0x100 off the end backs up one whole texel: x
    // from 10 to 20 becomes 2560 and 4864, which is 19 * 256.
    ko_cs_emit_dword(cs, uint32_t(std::min(s0.x, s1.x)) << 8);
    ko_cs_emit_dword(cs, (uint32_t(std::max(s0.x, s1.x)) << 8) - 0x100);
    ko_cs_emit_dword(cs, uint32_t(std::min(s0.y, s1.y)) << 8);
    ko_cs_emit_dword(cs, (uint32_t(std::max(s0.y, s1.y)) << 8) - 0x100);
  }

  // Adding the z offset to the base layer serves both image kinds, because a 3D image has base
  // layer 0 and an array image has z offset 0. The lower z is slice 0 even when the region is
  // reversed.
  const zpl6_view dv = ko_transfer_view<CHIP>(dst, D, ds.aspectMask, ds.mipLevel,
                                              uint32_t(std::min(d0.z, d1.z)) + ds.baseArrayLayer, ZPL_VIEW_2D);
  if (z_scaled) {
    // One depth coordinate per destination slice, at the slice's centre.
    const zpl6_view sv = ko_transfer_view<CHIP>(src, S, ss.aspectMask, ss.mipLevel, ss.baseArrayLayer, ZPL_VIEW_3D);
    // The source is bound once for all slices, since the depth coordinate loaded in the loop
    // selects what is sampled.
    ops.src(cmd, cs, &sv, 0, filter, D);
    for (uint32_t i = 0; i < n; i++) {
      // Source depth 0 to 8 onto 4 slices samples at 1, 3, 5 and 7; with the ends swapped it
      // samples at 7, 5, 3 and 1. The constant must be loaded before the run that uses it.
      const float z[4] = {std::fmaf(float(ze - zs), (float(i) + 0.5f) / float(n), float(zs)), 0, 0, 0};
      ko6_emit_blit_consts_load(cmd, cs, CP_LOAD_STATE6_GEOM, SB6_VS_SHADER, 4, z, 1);
      ops.dst(cs, &dv, i, S);
      ops.run(cmd, cs);
    }
  } else {
    const zpl6_view sv = ko_transfer_view<CHIP>(src, S, ss.aspectMask, ss.mipLevel, uint32_t(s0.z) + ss.baseArrayLayer,
                                                ZPL_VIEW_2D);
    for (uint32_t i = 0; i < n; i++) {
      ops.src(cmd, cs, &sv, i, filter, D);
      ops.dst(cs, &dv, i, S);
      ops.run(cmd, cs);
    }
  }
  ops.teardown(cmd, cs);
  if (traces) __trace_end_blit_image(&cmd->trace, traces, cs);
}

template <chip CHIP> void ko_CmdBlitImage2(VkCommandBuffer commandBuffer, const VkBlitImageInfo2 *info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  ko_image *src = ko_image_from_handle(info->srcImage), *dst = ko_image_from_handle(info->dstImage);
  // One image in this format is enough to split the blit. Packed depth/stencil formats keep both
  // aspects in one plane and go through whole.
  const bool planes = src->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT || dst->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  for (uint32_t i = 0; i < info->regionCount; i++) {
    const VkImageBlit2 &r = info->pRegions[i];
    if (!planes) {
      ko6_blit_image<CHIP>(cmd, src, dst, &r, info->filter);
      continue;
    }
    // Depth and stencil are separate planes: one blit each, depth first.
    for (uint32_t m = r.dstSubresource.aspectMask; m; m &= m - 1) {
      VkImageBlit2 one = r;
      one.srcSubresource.aspectMask = one.dstSubresource.aspectMask = m & -m;
      ko6_blit_image<CHIP>(cmd, src, dst, &one, info->filter);
    }
  }
  // The low-resolution depth kept beside the destination no longer matches its contents after the
  // blit. Once after the loop is enough, and a height of zero means the image has none.
  if (dst->lrz_layout.lrz_height) ko_disable_lrz(cmd, &cmd->cs, dst);
}

// Resolves regions on the 2D engine alone, which suffices because Vulkan requires a single-sampled
// resolve destination. Formats and compression are set up once for the whole command; regions then
// change only coordinates and views.
template <chip CHIP> void ko_CmdResolveImage2(VkCommandBuffer commandBuffer, const VkResolveImageInfo2 *info) {
  ko_cmd_buffer *cmd = ko_cmd_buffer_from_handle(commandBuffer);
  const ko_image *src = ko_image_from_handle(info->srcImage), *dst = ko_image_from_handle(info->dstImage);
  ko_cs *cs = &cmd->cs;
  const VkFormat src_vk = VkFormat(src->vk.format), dst_vk = VkFormat(dst->vk.format);
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_CLEAR_BLIT);
  if (traces) __trace_start_resolve_image(&cmd->trace, traces, cs, cmd, src_vk, dst_vk);
  const pipe_format S = vk_format_to_pipe_format(src_vk), D = vk_format_to_pipe_format(dst_vk);
  // Comes before the engine setup and is skipped while a render pass is active.
  if (!cmd->state.pass) ko_emit_cache_flush_ccu<CHIP>(cmd, cs, KO_CCU_SYSMEM);
  // The engine resolves from the sample count the source view carries.
  r2d_setup_common<CHIP>(cmd, cs, S, D, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, dst->layout[0].ubwc, false);
  for (uint32_t r = 0; r < info->regionCount; r++) {
    const VkImageResolve2 &region = info->pRegions[r];
    const VkImageSubresourceLayers &ss = region.srcSubresource, &ds = region.dstSubresource;
    // Covers array layers and 3D slices alike, as the one not in use is 1.
    const uint32_t n = std::max(layers_of(dst, ds), region.extent.depth);
    r2d_coords<CHIP>(cmd, cs, {region.dstOffset.x, region.dstOffset.y}, {region.srcOffset.x, region.srcOffset.y},
                     {region.extent.width, region.extent.height});
    const zpl6_view dv = ko_transfer_view<CHIP>(dst, plane_format(dst, ds.aspectMask), ds.aspectMask, ds.mipLevel,
                                                ds.baseArrayLayer + uint32_t(region.dstOffset.z), ZPL_VIEW_2D);
    const zpl6_view sv = ko_transfer_view<CHIP>(src, plane_format(src, ss.aspectMask), ss.aspectMask, ss.mipLevel,
                                                ss.baseArrayLayer + uint32_t(region.srcOffset.z), ZPL_VIEW_2D);
    for (uint32_t i = 0; i < n; i++) {
      r2d_src<CHIP>(cmd, cs, &sv, i, VK_FILTER_NEAREST, D);
      r2d_dst<CHIP>(cs, &dv, i, S);
      r2d_run(cmd, cs);
    }
  }
  if (traces) __trace_end_resolve_image(&cmd->trace, traces, cs);
}

namespace {

bool is_z24_family(pipe_format f) {
  return f == PIPE_FORMAT_Z24_UNORM_S8_UINT || f == PIPE_FORMAT_X24S8_UINT || f == PIPE_FORMAT_Z24X8_UNORM;
}

// The plane of an attachment a resolve reads or writes: the depth or
// stencil plane of a D32_SFLOAT_S8_UINT image, else the view itself.
const zpl6_view *resolve_plane(const ko_image_view *iv, bool stencil) {
  if (iv->image->vk.format != VK_FORMAT_D32_SFLOAT_S8_UINT) return &iv->view;
  return stencil ? iv->stencil_view : iv->depth_view;
}

// Resolves one plane of an attachment straight in system memory, layer by layer. The formats say
// which plane is meant, and the two flags say whether that image keeps its stencil apart.
template <chip CHIP>
void resolve_sysmem(ko_cmd_buffer *cmd, ko_cs *cs, VkFormat src_format, VkFormat dst_format, const ko_image_view *src,
                    const ko_image_view *dst, uint32_t layer_mask, uint32_t layer_count, bool per_view_rects,
                    const VkRect2D *rects, bool src_separate, bool dst_separate) {
  const uint32_t traces = ko_transfer_traces(cmd, KO_TRACEPOINT_SYSMEM_RESOLVE);
  if (traces) __trace_start_sysmem_resolve(&cmd->rp_trace, traces, cs, cmd, dst_format);
  const pipe_format S = vk_format_to_pipe_format(src_format), D = vk_format_to_pipe_format(dst_format);
  // An S8_UINT format on either side selects the source's stencil plane, so a combined source can
  // also resolve into a stencil-only destination. Other formats read its depth plane.
  const zpl6_view *sv =
      resolve_plane(src, (src_format == VK_FORMAT_S8_UINT || dst_format == VK_FORMAT_S8_UINT) && src_separate);
  const zpl6_view *dv = resolve_plane(dst, dst_format == VK_FORMAT_S8_UINT && dst_separate);
  const bool three_d = dst->image->vk.samples > 1;
  const blit_path_ops &ops = path_ops<CHIP>(three_d);
  ops.setup(cmd, cs, S, D, VK_IMAGE_ASPECT_COLOR_BIT, 0, false, dv->ubwc_enabled,
            VkSampleCountFlagBits(src->image->vk.samples), VkSampleCountFlagBits(dst->image->vk.samples));
  const auto coords = [&](uint32_t i) { ops.coords(cmd, cs, rects[i].offset, rects[i].offset, rects[i].extent); };
  // A shared rectangle is emitted once and stays in force for all layers; otherwise the loop emits
  // the one belonging to each view.
  if (!per_view_rects) coords(0);
  // With a view mask the loop runs up to its highest set bit: mask 0b1010 gives an end of 4 and
  // resolves layers 1 and 3. Per-view rectangles are indexed by layer number, not by position
  // among the set bits.
  const uint32_t end = layer_mask ? uint32_t(std::bit_width(layer_mask)) : layer_count;
  for (uint32_t i = 0; i < end; i++) {
    if (layer_mask && !(layer_mask & (1u << i))) continue;
    if (per_view_rects) coords(i);
    if (!three_d) {
      r2d_src<CHIP>(cmd, cs, sv, i, VK_FILTER_NEAREST, D);
      r2d_dst<CHIP>(cs, dv, i, S);
      r2d_run(cmd, cs);
      continue;
    }
    // The packed 24-bit depth/stencil source is sampled as whole texels.
    uint32_t desc[16];
    // Patches a local copy, because the view's own descriptor is shared with other users and must
    // keep its format and swizzle.
    memcpy(desc, sv->descriptor, sizeof desc);
    const uint32_t fmt = sv->ubwc_enabled ? 0x91 : 0x30;
    if (CHIP == A8XX) {
      if (is_z24_family(sv->format)) desc[3] = (desc[3] & ~0xffu) | fmt;
      static constexpr uint8_t identity[4] = {0, 1, 2, 3};
      ko_desc_set_swiz(desc, identity);
    } else {
      // The format field sits in bits 22 to 29 of word 0 here, but in the low byte of word 3 on
      // A8XX. The swizzle in bits 4 to 15 is replaced for every source format, as in the other
      // branch.
      if (is_z24_family(sv->format)) desc[0] = (desc[0] & ~(0xffu << 22)) | fmt << 22;
      desc[0] = (desc[0] & ~0xfff0u) | 0x688u << 4;
    }
    // The patched descriptor still points at layer 0, so the layer is reached by byte offsets into
    // the pixel and compression data. The widening to 64 bits keeps large arrays from overflowing
    // the product.
    r3d_src_common<CHIP>(cmd, cs, desc, uint64_t(i) * sv->layer_stride, uint64_t(i) * sv->ubwc_layer_stride,
                         VK_FILTER_NEAREST);
    r3d_dst<CHIP>(cs, dv, i, S);
    r3d_run(cmd, cs);
  }
  ops.teardown(cmd, cs);
  if (traces) __trace_end_sysmem_resolve(&cmd->rp_trace, traces, cs);
}

} // namespace

// Splits a D32_SFLOAT_S8_UINT destination into a depth resolve and a stencil resolve with matching
// source and destination formats. Any other destination takes one pass with the views' own
// formats.
template <chip CHIP>
void ko_resolve_sysmem(ko_cmd_buffer *cmd, ko_cs *cs, const ko_image_view *src, const ko_image_view *dst,
                       uint32_t layer_mask, uint32_t layer_count, bool per_view_rects, const VkRect2D *rects) {
  const bool src_separate = src->image->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  if (dst->image->vk.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
    for (VkFormat f : {VK_FORMAT_D32_SFLOAT, VK_FORMAT_S8_UINT})
      resolve_sysmem<CHIP>(cmd, cs, f, f, src, dst, layer_mask, layer_count, per_view_rects, rects, src_separate, true);
    return;
  }
  resolve_sysmem<CHIP>(cmd, cs, VkFormat(src->vk.format), VkFormat(dst->vk.format), src, dst, layer_mask, layer_count,
                       per_view_rects, rects, src_separate, false);
}

// The templates are defined in this source file, so other files can link only to the
// instantiations listed here. A new chip needs its own line below.
#define KO_INSTANTIATE(CHIP)                                                                                       \
  template void ko6_blit_image<CHIP>(ko_cmd_buffer *, const ko_image *, const ko_image *, const VkImageBlit2 *,    \
                                     VkFilter);                                                                    \
  template void ko_CmdBlitImage2<CHIP>(VkCommandBuffer, const VkBlitImageInfo2 *);                                 \
  template void ko_CmdResolveImage2<CHIP>(VkCommandBuffer, const VkResolveImageInfo2 *);                           \
  template void ko_resolve_sysmem<CHIP>(ko_cmd_buffer *, ko_cs *, const ko_image_view *, const ko_image_view *,    \
                                        uint32_t, uint32_t, bool, const VkRect2D *);
KO_INSTANTIATE(A6XX)
KO_INSTANTIATE(A7XX)
KO_INSTANTIATE(A8XX)
#undef KO_INSTANTIATE

VKAPI_ATTR void VKAPI_CALL ko_CmdBlitImage2(VkCommandBuffer commandBuffer, const VkBlitImageInfo2 *info) {
  // The chip is known only at run time, from the device; the macro turns it into the template
  // argument.
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdBlitImage2, commandBuffer, info);
}

VKAPI_ATTR void VKAPI_CALL ko_CmdResolveImage2(VkCommandBuffer commandBuffer, const VkResolveImageInfo2 *info) {
  KO_CALL_CHIP(ko_cmd_buffer_from_handle(commandBuffer)->device, ko_CmdResolveImage2, commandBuffer, info);
}
