// Image views and the density-map sampling on the CPU.
#include "zelphi/vulkan/ko_image_view.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_sampler.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_cs.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_image.h"
#include "zelphi/vulkan/ko_physical_device.h"

namespace {

using view_init_fn = void (*)(zpl6_view *, const zpl_layout *const[3], const zpl_view_args *, bool);
// Indexed by chip generation minus A6XX, so the entries must stay in the enum's order, with one
// for each generation up to A8XX.
constexpr view_init_fn view_inits[3] = {zpl6_view_init<A6XX>, zpl6_view_init<A7XX>, zpl6_view_init<A8XX>};

// Array types collapse onto their base type because the layer count travels separately in the view
// arguments; 2D and 2D array views take the default.
uint32_t view_type(VkImageViewType t) {
  switch (t) {
  case VK_IMAGE_VIEW_TYPE_1D:
  case VK_IMAGE_VIEW_TYPE_1D_ARRAY: return ZPL_VIEW_1D;
  case VK_IMAGE_VIEW_TYPE_CUBE:
  case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY: return ZPL_VIEW_CUBE;
  case VK_IMAGE_VIEW_TYPE_3D: return ZPL_VIEW_3D;
  default: return ZPL_VIEW_2D;
  }
}

} // namespace

// Fills a view in place. The common init must run first, since the aspects, mip and layer ranges,
// swizzle and view type used below are read back from its result. The image's address is copied
// into the descriptor here, so the image needs its final iova before this call.
void ko_image_view_init(ko_device *device, ko_image_view *iview, const VkImageViewCreateInfo *info) {
  vk_image_view_init(&device->vk, &iview->vk, info);
  auto *image = ko_image_from_handle(info->image);
  iview->image = image;
  const VkFormat image_format = VkFormat(image->vk.format);
  const VkImageAspectFlags aspects = iview->vk.aspects;

  // Slot 0 is the plane the aspect selects. The other two slots are filled only when a
  // multi-planar image is viewed as colour, where one descriptor has to reach the chroma planes
  // too.
  const zpl_layout *layouts[3] = {&image->layout[ko6_plane_index(image_format, aspects)], nullptr, nullptr};
  if ((aspects & VK_IMAGE_ASPECT_COLOR_BIT) && ko6_plane_count(image_format) > 1 &&
      image_format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
    layouts[1] = &image->layout[1];
    layouts[2] = &image->layout[2];
  }

  pipe_format format;
  const VkImageAspectFlags other_planes = VK_IMAGE_ASPECT_STENCIL_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT |
                                          VK_IMAGE_ASPECT_PLANE_2_BIT | VK_IMAGE_ASPECT_MEMORY_PLANE_1_BIT_EXT |
                                          VK_IMAGE_ASPECT_MEMORY_PLANE_2_BIT_EXT;
  // Depth and stencil are separate planes here, so the main view can hold just one of them, and
  // depth wins: DEPTH|STENCIL gives Z32_FLOAT, STENCIL alone gives S8_UINT.
  if (image_format == VK_FORMAT_D32_SFLOAT_S8_UINT)
    format = (aspects & other_planes) && !(aspects & VK_IMAGE_ASPECT_DEPTH_BIT) ? PIPE_FORMAT_S8_UINT
                                                                               : PIPE_FORMAT_Z32_FLOAT;
  else if (image_format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM && (aspects & VK_IMAGE_ASPECT_PLANE_0_BIT) &&
           info->format == VK_FORMAT_R8_UNORM)
    format = PIPE_FORMAT_Y8_400_UNORM;
  else
    format = vk_format_to_pipe_format(info->format);
  format = ko_format_for_aspect(format, aspects);

  const VkComponentMapping mapping = {iview->vk.swizzle[0], iview->vk.swizzle[1], iview->vk.swizzle[2],
                                      iview->vk.swizzle[3]};
  uint8_t swz[4];
  vk_component_mapping_to_pipe_swizzle(mapping, swz);
  for (uint32_t i = 0; i < 4; i++) iview->swizzle[i] = pipe_swizzle(swz[i]);

  zpl_view_args args = {};
  if (const auto *conv_info =
          vk_find_in<VkSamplerYcbcrConversionInfo>(info->pNext, VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO)) {
    if (const auto *conv = vk_ycbcr_conversion_from_handle(conv_info->conversion)) {
      const VkComponentMapping cm = {conv->state.mapping[0], conv->state.mapping[1], conv->state.mapping[2],
                                     conv->state.mapping[3]};
      uint8_t cs[4];
      vk_component_mapping_to_pipe_swizzle(cm, cs);
      pipe_swizzle conv_swz[4] = {pipe_swizzle(cs[0]), pipe_swizzle(cs[1]), pipe_swizzle(cs[2]), pipe_swizzle(cs[3])};
      util_format_compose_swizzles(iview->swizzle, conv_swz, iview->swizzle);
      args.chroma_offsets[0] = conv->state.chroma_offsets[0];
      args.chroma_offsets[1] = conv->state.chroma_offsets[1];
    }
  }
  args.iova = image->iova;
  args.base_level = iview->vk.base_mip_level;
  args.level_count = iview->vk.level_count;
  args.base_layer = iview->vk.base_array_layer;
  args.layer_count = iview->vk.layer_count;
  args.min_lod = iview->vk.min_lod;
  // Copied only now so that the descriptor gets the swizzle with any YCbCr conversion mapping
  // already folded in.
  for (uint32_t i = 0; i < 4; i++) args.swizzle[i] = iview->swizzle[i];
  args.format = format;
  args.type = view_type(VkImageViewType(iview->vk.view_type));
  if (const auto *w = vk_find_in<VkImageViewSampleWeightCreateInfoQCOM>(
          info->pNext, VK_STRUCTURE_TYPE_IMAGE_VIEW_SAMPLE_WEIGHT_CREATE_INFO_QCOM)) {
    args.filter_width = w->filterSize.width, args.filter_height = w->filterSize.height;
    args.filter_center_x = uint32_t(w->filterCenter.x), args.filter_center_y = uint32_t(w->filterCenter.y);
    args.phase_count = w->numPhases;
  }

  const uint32_t c = device->physical_device->dev_info.chip;
  // A chip outside A6XX to A8XX falls back to entry 0, which keeps the index inside the table.
  const view_init_fn init = view_inits[c >= A6XX && c <= A8XX ? c - A6XX : 0];
  const bool z24s8 = device->use_z24uint_s8uint;
  init(&iview->view, layouts, &args, z24s8);

  iview->depth_view = iview->stencil_view = nullptr;
  // Every other format has its aspects in one layout, so depth and stencil share the main view; a
  // colour view leaves both pointers null.
  if (image_format != VK_FORMAT_D32_SFLOAT_S8_UINT) {
    if (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) iview->depth_view = &iview->view;
    if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT) iview->stencil_view = &iview->view;
    return;
  }
  // The second view covers the plane the main one left out, with the same levels, layers and
  // swizzle. A stencil-only view has S8 from layout[1] as its main view and Z32 from layout[0] as
  // the other, so both pointers are set whichever aspect was asked for.
  const bool depth = aspects & VK_IMAGE_ASPECT_DEPTH_BIT;
  const zpl_layout *other[3] = {&image->layout[depth ? 1 : 0], nullptr, nullptr};
  args.format = depth ? PIPE_FORMAT_S8_UINT : PIPE_FORMAT_Z32_FLOAT;
  init(&iview->other_plane_view, other, &args, z24s8);
  iview->depth_view = depth ? &iview->view : &iview->other_plane_view;
  iview->stencil_view = depth ? &iview->other_plane_view : &iview->view;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateImageView(VkDevice _device, const VkImageViewCreateInfo *info,
                                                  const VkAllocationCallbacks *alloc, VkImageView *out) {
  auto *device = ko_device_from_handle(_device);
  auto *view = static_cast<ko_image_view *>(
      vk_object_zalloc(&device->vk, alloc, sizeof(ko_image_view), VK_OBJECT_TYPE_IMAGE_VIEW));
  if (!view) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  ko_image_view_init(device, view, info);
  *out = ko_image_view_to_handle(view);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyImageView(VkDevice _device, VkImageView _view,
                                               const VkAllocationCallbacks *alloc) {
  auto *view = ko_image_view_from_handle(_view);
  // Destroying VK_NULL_HANDLE is legal and does nothing.
  if (!view) return;
  vk_object_free(&ko_device_from_handle(_device)->vk, alloc, view);
}

// Emits three dwords: the 64-bit layer address, then the pitch in the unit its role needs. A byte
// pitch of 4096 becomes 32768 as a source and 64 as a destination.
template <chip CHIP> void ko_cs_image_ref_2d(ko_cs *cs, const zpl6_view *view, uint32_t layer, bool as_source) {
  ko_cs_emit_u64(cs, ko_layer_address(view, layer));
  uint32_t pitch = as_source ? view->pitch * 8 : view->pitch / 64;
  // A6XX sources keep the low nine bits clear; they can be set only when the byte pitch is not a
  // multiple of 64.
  if (CHIP == A6XX && as_source) pitch &= ~0x1ffu;
  ko_cs_emit_dword(cs, pitch);
}
// The template body lives in this file, so other files can link only against the chips
// instantiated here.
template void ko_cs_image_ref_2d<A6XX>(ko_cs *, const zpl6_view *, uint32_t, bool);
template void ko_cs_image_ref_2d<A7XX>(ko_cs *, const zpl6_view *, uint32_t, bool);
template void ko_cs_image_ref_2d<A8XX>(ko_cs *, const zpl6_view *, uint32_t, bool);

void ko_cs_image_flag_ref(ko_cs *cs, const zpl6_view *view, uint32_t layer) {
  ko_cs_emit_u64(cs, ko_layer_flag_address(view, layer));
  ko_cs_emit_dword(cs, view->ubwc_pitch_word);
}

namespace {

// log2 of the density texel size, clamped to [5, 10].
int32_t texel_shift(uint32_t texel) {
  // Zero has to leave early: texel - 1 would wrap and give the largest shift instead of the
  // smallest.
  if (texel < 2) return 5;
  // Rounds up to a power of two: 32 gives 5, 33 gives 6, and 5000 would give 13 but is held at 10.
  return std::clamp(int32_t(std::bit_width(texel - 1)), 5, 10);
}

// 1/v, with full resolution for texels that cannot describe an area.
float inverse_density(float v) { return std::isfinite(v) && v > 0 ? 1.0f / v : 1.0f; }

} // namespace

// Goes from pixel to texel by shifts, unpacks that texel on the CPU, applies the view's swizzle
// and inverts the densities. With a 1920 wide framebuffer and a 60 wide map the shift is 5, so x =
// 100 reads column 3; a red of 0.5 there gives an area of 2.
void ko_fragment_density_map_sample(const ko_image_view *iview, int32_t x, int32_t y, uint32_t fb_width,
                                    uint32_t fb_height, uint32_t layer, float area[2]) {
  const ko_image *image = iview->image;
  // At least 1, so the divisions below are defined and the clamps' upper bound never drops below
  // 0.
  const uint32_t w = std::max(iview->vk.extent.width, 1u), h = std::max(iview->vk.extent.height, 1u);
  const int32_t sx = texel_shift(fb_width / w), sy = texel_shift(fb_height / h);
  // Pixels outside the map take the nearest edge texel, including negative ones: -5 >> 5 is -1,
  // which becomes 0.
  const int32_t tx = std::clamp(x >> sx, 0, int32_t(w) - 1), ty = std::clamp(y >> sy, 0, int32_t(h) - 1);
  const zpl6_view &v = iview->view;
  // Plain row and column addressing, which holds only for a linear level.
  const uint8_t *texel = static_cast<const uint8_t *>(image->map) + v.level_offset + uint64_t(layer) * v.layer_stride +
                         uint64_t(ty) * v.pitch + uint64_t(tx) * image->layout[0].cpp;
  // The defaults of 1 stand when the image has no mapping or the format no float unpacker, which
  // yields an area of 1 unless the swizzle says otherwise.
  float rgba[4] = {1, 1, 1, 1}, out[4] = {1, 1, 1, 1};
  const auto *unpack = util_format_unpack_description(v.format);
  if (image->map && unpack->unpack_rgba) unpack->unpack_rgba(rgba, texel, 1);
  pipe_swizzle_4f(out, rgba, iview->swizzle);
  area[0] = inverse_density(out[0]);
  area[1] = inverse_density(out[1]);
}
