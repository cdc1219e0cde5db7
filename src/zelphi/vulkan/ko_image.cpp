// Images: the layout decision (linear, tiled, UBWC), plane placement, the
// LRZ and subsampled areas, memory requirements, binding (also of Android
// native buffers), subresource layouts, and sparse images.
#include "zelphi/vulkan/ko_image.h"

#include <algorithm>
#include <bit>

#include "util/log.h"
#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_debug_utils.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/layout/zpl6_formats.h"
#include "zelphi/layout/zpl6_tile.h"
#include "zelphi/vulkan/ko_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_physical_device.h"
#include "zelphi/vulkan/ko_rmv.h"

uint32_t ko6_plane_count(VkFormat format) {
  // Depth and stencil are stored as two planes here, although Vulkan treats this as a single
  // format without planes. Code that walks image->layout has to take its bound from this function.
  if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) return 2;
  const auto *y = vk_format_get_ycbcr_info(format);
  return y && y->n_planes ? y->n_planes : 1;
}

pipe_format ko6_plane_format(VkFormat format, uint32_t plane) {
  switch (format) {
  // The luma plane gets a format of its own instead of plain R8, so the layout library can tell it
  // from an ordinary one-channel image.
  case VK_FORMAT_G8_B8R8_2PLANE_420_UNORM: return plane ? PIPE_FORMAT_R8G8_UNORM : PIPE_FORMAT_Y8_400_UNORM;
  case VK_FORMAT_D32_SFLOAT_S8_UINT: return plane ? PIPE_FORMAT_S8_UINT : PIPE_FORMAT_Z32_FLOAT;
  default: return vk_format_to_pipe_format(vk_format_get_plane_format(format, plane));
  }
}

uint32_t ko6_plane_index(VkFormat format, VkImageAspectFlags aspect) {
  // Plane aspects and memory plane aspects lead to the same index. Color, depth, plane 0 and the
  // stencil of a packed format fall through to 0.
  if (aspect & (VK_IMAGE_ASPECT_PLANE_1_BIT | VK_IMAGE_ASPECT_MEMORY_PLANE_1_BIT_EXT)) return 1;
  if (aspect & (VK_IMAGE_ASPECT_PLANE_2_BIT | VK_IMAGE_ASPECT_MEMORY_PLANE_2_BIT_EXT)) return 2;
  // A depth and stencil view is based on the depth plane.
  if ((aspect & VK_IMAGE_ASPECT_STENCIL_BIT) && !(aspect & VK_IMAGE_ASPECT_DEPTH_BIT) &&
      format == VK_FORMAT_D32_SFLOAT_S8_UINT)
    return 1;
  return 0;
}

pipe_format ko_format_for_aspect(pipe_format format, VkImageAspectFlags aspects) {
  switch (format) {
  case PIPE_FORMAT_Z24X8_UNORM:
    // A color aspect asks for the raw bits of the depth/stencil texel, so the format becomes the
    // one that views them as four 8-bit channels.
    return aspects & VK_IMAGE_ASPECT_COLOR_BIT ? PIPE_FORMAT_Z24_UNORM_S8_UINT_AS_R8G8B8A8 : format;
  case PIPE_FORMAT_Z24_UNORM_S8_UINT:
    if (aspects & VK_IMAGE_ASPECT_COLOR_BIT) return PIPE_FORMAT_Z24_UNORM_S8_UINT_AS_R8G8B8A8;
    // With packed depth/stencil the aspects decide which part is visible: both keep the format,
    // stencil alone gives X24S8, and depth alone gives Z24X8.
    if (aspects & VK_IMAGE_ASPECT_STENCIL_BIT)
      return aspects & VK_IMAGE_ASPECT_DEPTH_BIT ? PIPE_FORMAT_Z24_UNORM_S8_UINT : PIPE_FORMAT_X24S8_UINT;
    return PIPE_FORMAT_Z24X8_UNORM;
  default: return format;
  }
}

namespace {

bool has_depth_or_stencil(VkFormat f) {
  return vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

VkResult bad_layout(ko_device *device, const char *why) {
  return vk_errorf(device, VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT, "%s", why);
}

VkResult too_large(ko_device *device) {
  return vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "image layout does not fit 32-bit offsets");
}

// Whether the mutable formats of `list` keep the image out of UBWC and
// tiling on GPUs whose UBWC classes are not all compatible; logs why.
void mutable_fallback(ko_device *device, const VkImageCreateInfo *info, const VkImageFormatListCreateInfo *list,
                      const char *name, bool *ubwc, bool *linear) {
  // Both results are in-out: ubwc can only be cleared and linear can only be set here, so a
  // decision already made by the caller is not undone.
  const zp_dev_info *dinfo = &device->physical_device->dev_info;
  const bool has_list = list && list->viewFormatCount;
  if (info->format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) {
    if (*ubwc && ko_debug(KO_DEBUG_PERF))
      zuna_logw("Disabling UBWC and tiling on %dx%d %s resource due to mutable formats (fmt list %s)",
                info->extent.width, info->extent.height, name, has_list ? "present" : "missing");
    *linear = true, *ubwc = false;
    return;
  }
  if (*ubwc && ko_debug(KO_DEBUG_PERF)) {
    if (has_list && list->viewFormatCount == 2)
      zuna_logw("Disabling UBWC on %dx%d %s resource due to mutable formats (fmt list %s, %s)", info->extent.width,
                info->extent.height, name,
                util_format_description(vk_format_to_pipe_format(list->pViewFormats[0]))->name,
                util_format_description(vk_format_to_pipe_format(list->pViewFormats[1]))->name);
    else
      zuna_logw("Disabling UBWC on %dx%d %s resource due to mutable formats (fmt list %s)", info->extent.width,
                info->extent.height, name, has_list ? "present" : "missing");
  }
  *ubwc = false;
  (void)dinfo;
  // UBWC is already off; what follows decides whether plain tiling can stay. It cannot if a view
  // format needs a component swap, or if two-channel and other formats share 16-bit texels.
  bool swap = false, two_channel_16 = false, other = false;
  for (uint32_t i = 0; has_list && i < list->viewFormatCount; i++) {
    const pipe_format lf = vk_format_to_pipe_format(list->pViewFormats[i]);
    swap |= ko6_format_texture(lf, TILE6_LINEAR, false).swap != WZYX;
    const auto *ld = util_format_description(lf);
    (ld->block_bits == 16 && ld->channel_count == 2 ? two_channel_16 : other) = true;
  }
  const auto *d = util_format_description(vk_format_to_pipe_format(info->format));
  // A list of R8G8 and R16 sets both flags and forces linear, since the two are tiled differently.
  // A list with R8G8 variants alone sets only two_channel_16 and leaves the image tiled.
  const bool reinterprets_r8g8_r16 =
      d->block_bits == 16 && !has_depth_or_stencil(info->format) && (!has_list || (two_channel_16 && other));
  // Without a list a view could use any compatible format, so the worst case is assumed.
  if (!has_list || swap || reinterprets_r8g8_r16) *linear = true;
}

template <chip CHIP>
VkResult image_init(ko_device *device, ko_image *image, const VkImageCreateInfo *info, uint64_t modifier,
                    const VkSubresourceLayout *plane_layouts, ko_image_id_mode id_mode) {
  ko_physical_device *pdev = device->physical_device;
  const zp_dev_info *dinfo = &pdev->dev_info;
  const VkFormat format = info->format;
  const VkImageUsageFlags u = image->vk.usage;
  const pipe_format pf = vk_format_to_pipe_format(format);
  const auto *desc = util_format_description(pf);

  // Adding 1 keeps 0 free to mean that no id was given yet, which
  // ko_image_init_from_hardware_buffer relies on. The remaining mode, KO_IMAGE_ID_KEEP, matches
  // neither branch and leaves the id as it is.
  if (id_mode == KO_IMAGE_ID_NEW)
    image->id = device->image_count.fetch_add(1, std::memory_order_relaxed) + 1;
  else if (id_mode == KO_IMAGE_ID_NONE)
    image->id = ~0ull;

  // Besides an explicit request, linear is forced where tiling cannot serve the image: formats and
  // types without tiling, density maps, host-transfer formats whose linear form swaps components,
  // and shading rate images narrower than 16 texels.
  bool linear = info->tiling == VK_IMAGE_TILING_LINEAR || !tiling_possible(format) ||
                info->imageType == VK_IMAGE_TYPE_1D || (u & VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT) ||
                ((u & VK_IMAGE_USAGE_HOST_TRANSFER_BIT) && zp6_color_swap(pf, TILE6_LINEAR, false) != WZYX) ||
                ((u & VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR) && info->extent.width < 16);
  bool ubwc = !linear && ubwc_possible(device, format, info->imageType, info->flags, u, image->vk.stencil_usage, dinfo,
                                       info->samples, info->mipLevels, device->use_z24uint_s8uint);
  bool is_mutable = false;
  // Mutable depth/stencil images skip this check. For the others, an incompatible list leads
  // either to a mutable layout that can keep UBWC or to the fallback above.
  if ((info->flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) && !has_depth_or_stencil(format)) {
    const auto *list =
        vk_find_in<VkImageFormatListCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
    if (!ko6_mutable_format_list_ubwc_compatible(dinfo, list)) {
      if (format != VK_FORMAT_G8_B8R8_2PLANE_420_UNORM && dinfo->ubwc_all_formats_compatible) {
        // The list is accepted only if UBWC is possible for every format in it. A missing or empty
        // list starts as false, so UBWC is dropped, but tiling stays.
        bool all = list && list->viewFormatCount;
        for (uint32_t i = 0; all && i < list->viewFormatCount; i++)
          all = ubwc_possible(device, list->pViewFormats[i], info->imageType, info->flags, u, u, dinfo, info->samples,
                              info->mipLevels, device->use_z24uint_s8uint);
        ubwc &= all;
        is_mutable = true;
      } else {
        mutable_fallback(device, info, list, desc->name, &ubwc, &linear);
      }
    }
  }
  if (image->vk.compression_flags & VK_IMAGE_COMPRESSION_DISABLED_EXT) {
    if (ubwc && ko_debug(KO_DEBUG_PERF))
      zuna_logw("Disabling UBWC on %dx%d %s resource due to VK_IMAGE_COMPRESSION_DISABLED_EXT", info->extent.width,
                info->extent.height, desc->name);
    ubwc = false;
  }

  // The compressed modifier fixes how the memory is arranged for whoever else uses the buffer. It
  // therefore overrides the checks and the debug switch, while the linear modifier turns UBWC off.
  const bool force_ubwc = modifier == KO_DRM_FORMAT_MOD_QCOM_COMPRESSED;
  ubwc = (ubwc && !ko_debug(KO_DEBUG_NOUBWC) && modifier != KO_DRM_FORMAT_MOD_LINEAR && !linear) || force_ubwc;
  uint32_t tile_mode = modifier == KO_DRM_FORMAT_MOD_LINEAR || linear ? TILE6_LINEAR : TILE6_3;
  // Host copies of two-channel 16-bit formats use the plain 2-byte tiling,
  // which such tiled images do not have.
  if (tile_mode && desc->block_bits == 16 && desc->channel_count == 2 && (u & VK_IMAGE_USAGE_HOST_TRANSFER_BIT))
    tile_mode = TILE6_LINEAR;
  image->ubwc_enabled = ubwc;

  // With density map offsets the rendered area can shift by up to a tile, so the planes below are
  // made one tile alignment larger in both directions.
  const bool fdm_offset = (info->flags & VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT) &&
                          (info->flags & VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT);
  // An explicit layout carries just an offset and a row pitch for a plane, which is not enough to
  // place more levels, layers or slices.
  if (plane_layouts && (info->mipLevels != 1 || info->arrayLayers != 1 || info->extent.depth != 1))
    return bad_layout(device, "explicit plane layouts need one level, one layer and depth 1");

  const auto *ycbcr = vk_format_get_ycbcr_info(format);
  image->total_size = 0;
  for (uint32_t p = 0; p < ko6_plane_count(format); p++) {
    uint32_t w = info->extent.width, h = info->extent.height;
    if (ycbcr && ycbcr->n_planes) {
      // Chroma planes are smaller by the format's denominators: a 1920x1080 image in a 4:2:0
      // format has a 960x540 second plane. The lower bound of 1 guards the division against a zero
      // denominator.
      w /= std::max<uint32_t>(ycbcr->planes[p].denominator_scales[0], 1);
      h /= std::max<uint32_t>(ycbcr->planes[p].denominator_scales[1], 1);
    }
    if (fdm_offset) w += dinfo->tile_align_w, h += dinfo->tile_align_h;
    zpl_image_params params = {};
    params.format = ko6_plane_format(format, p);
    params.samples = info->samples;
    params.width = w, params.height = h, params.depth = info->extent.depth;
    params.level_count = info->mipLevels, params.array_size = info->arrayLayers;
    params.tile_mode = tile_mode;
    // The stencil plane of D32_SFLOAT_S8_UINT is laid out without UBWC even when the depth plane
    // has it, so the two planes can differ in compression.
    params.ubwc = ubwc && !(format == VK_FORMAT_D32_SFLOAT_S8_UINT && p > 0);
    params.force_ubwc = force_ubwc;
    params.is_3d = info->imageType == VK_IMAGE_TYPE_3D;
    params.is_mutable = is_mutable;
    params.sparse = info->flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    params.plane = p;
    zpl_explicit_layout explicit_layout;
    if (plane_layouts) explicit_layout = {uint32_t(plane_layouts[p].offset), uint32_t(plane_layouts[p].rowPitch)};
    zpl_layout *l = &image->layout[p];
    // The layout is written into the image directly. After a failure image->layout may be partly
    // filled, and callers must not use it.
    if (!zpl6_layout_image(l, dinfo, &params, plane_layouts ? &explicit_layout : nullptr))
      return bad_layout(device, "plane pitch not aligned");
    if (l->overflow) return too_large(device);
    // The library lays out a plane as if it began at 0, so later planes are moved behind the
    // earlier ones at a 4096-byte boundary. If the planes so far take 10000 bytes, the shift is
    // 12288. Explicit layouts already carry their offsets and are left alone.
    if (p > 0 && !plane_layouts) {
      const uint64_t shift = zpl_align64(image->total_size, 4096);
      for (uint32_t lvl = 0; lvl < l->level_count; lvl++) {
        // The sums are made in 64 bits and compared before the offsets are narrowed, as an
        // overflow in 32 bits would wrap and make planes overlap.
        if (l->levels[lvl].offset + shift > UINT32_MAX || l->ubwc_levels[lvl].offset + shift > UINT32_MAX)
          return too_large(device);
        l->levels[lvl].offset += uint32_t(shift);
        // A level without UBWC metadata has slice size 0, and its metadata offset is left
        // unshifted.
        if (l->ubwc_levels[lvl].slice_size) l->ubwc_levels[lvl].offset += uint32_t(shift);
      }
      l->size += shift;
    }
    if (ko_debug(KO_DEBUG_LAYOUT)) zpl_dump_layout(l);
    // A shifted plane's size includes its shift, so the largest value is the end of the last
    // plane. Adding the sizes would count the earlier planes twice.
    image->total_size = std::max(image->total_size, l->size);
  }

  // The image may be laid out a second time when a native or hardware buffer is bound, so results
  // of an earlier run have to be cleared before the conditions below are tested.
  image->lrz_layout = {};
  image->lrz_fdm_extra = {-1, -1};
  const auto *d0 = util_format_description(image->layout[0].format);
  // The first swizzle entry of a depth/stencil format stands for depth. A stencil-only format has
  // none there and gets no LRZ area.
  if (device->use_lrz && d0->colorspace == UTIL_FORMAT_COLORSPACE_ZS && d0->swizzle[0] != PIPE_SWIZZLE_NONE) {
    zpl_lrz_fdm_extra_size extra = {0, 0};
    if (fdm_offset) {
      image->lrz_fdm_extra = zpl6_lrz_get_max_fdm_extra_size<CHIP>(dinfo, image->layout[0].width,
                                                                   image->layout[0].height, info->samples,
                                                                   info->arrayLayers);
      extra = image->lrz_fdm_extra;
    }
    // The LRZ area starts behind the planes, which is why it can be placed only after the loop has
    // settled total_size. The size then grows to include it.
    if (!zpl6_lrz_layout_init<CHIP>(&image->lrz_layout, dinfo, image->layout[0].width, image->layout[0].height,
                                    info->samples, extra, image->total_size, info->arrayLayers))
      return too_large(device);
    image->total_size += image->lrz_layout.lrz_total_size;
  }
  if (info->flags & VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT) {
    // The metadata goes behind the planes and the LRZ area, so this step must stay last; anything
    // appended later would have to move total_size again.
    image->subsampled_metadata_offset = zpl_subsampled_metadata_offset(image->total_size);
    image->total_size = image->subsampled_metadata_offset + zpl_subsampled_metadata_size(info->arrayLayers);
  }
  return VK_SUCCESS;
}

using image_init_fn = VkResult (*)(ko_device *, ko_image *, const VkImageCreateInfo *, uint64_t,
                                   const VkSubresourceLayout *, ko_image_id_mode);
// The index is the chip minus A6XX, so the order of the entries has to follow the enumeration.
// ko_image_init checks the range before it indexes.
constexpr image_init_fn image_inits[3] = {image_init<A6XX>, image_init<A7XX>, image_init<A8XX>};

void report(ko_device *device, ko_image *image, uint64_t size, VkDeviceAddressBindingTypeEXT type) {
  vk_address_binding_report(&device->instance->vk, &image->vk.base, image->iova, size, type);
}

// A temporary image for the queries that take a create info.
bool temporary_image(ko_device *device, const VkImageCreateInfo *info, ko_image *image) {
  *image = {};
  // An external format's layout comes with the hardware buffer.
  if (info->format == VK_FORMAT_UNDEFINED) return false;
  // KO_IMAGE_ID_KEEP leaves the device's image counter alone, so a query does not use up an id. No
  // modifier and no plane layouts are passed, so the driver chooses the layout from the create
  // info.
  vk_image_init(&device->vk, &image->vk, info);
  return ko_image_init(device, image, info, KO_DRM_FORMAT_MOD_INVALID, nullptr, KO_IMAGE_ID_KEEP) == VK_SUCCESS;
}

} // namespace

VkResult ko_image_init(ko_device *device, ko_image *image, const VkImageCreateInfo *info, uint64_t modifier,
                       const VkSubresourceLayout *plane_layouts, ko_image_id_mode id_mode) {
  const uint32_t c = device->physical_device->dev_info.chip;
  if (c < A6XX || c > A8XX) return vk_error(device, VK_ERROR_INITIALIZATION_FAILED);
  // The modifier is recorded before the layout runs, so it reflects the latest attempt even if
  // that attempt fails.
  image->vk.drm_format_modifier = modifier;
  return image_inits[c - A6XX](device, image, info, modifier, plane_layouts, id_mode);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateImage(VkDevice _device, const VkImageCreateInfo *info,
                                              const VkAllocationCallbacks *alloc, VkImage *out) {
  auto *device = ko_device_from_handle(_device);
  auto *image = static_cast<ko_image *>(vk_image_create(&device->vk, info, alloc, sizeof(ko_image)));
  if (!image) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // Failures after the image object exists go through this helper. A reserved sparse range is
  // recognized by a nonzero iova, so the address must be zero whenever nothing is held.
  auto fail = [&](VkResult r) {
    if (image->iova && (info->flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT)) ko_sparse_vma_finish(device, &image->vma);
    vk_image_destroy(&device->vk, alloc, &image->vk);
    return r;
  };

  // No size or layout exists yet for such an image. ko_image_init_from_hardware_buffer fills them
  // in later, and until then the memory requirements report a size of 0.
  if (image->vk.android_buffer_type == VK_ANDROID_BUFFER_HARDWARE && info->format == VK_FORMAT_UNDEFINED) {
    // The format comes with the hardware buffer at binding.
    const VkResult r = vk_android_init_deferred_image(&device->vk, &image->vk, info, alloc);
    if (r != VK_SUCCESS) return fail(r);
    *out = ko_image_to_handle(image);
    return VK_SUCCESS;
  }

  uint64_t modifier = KO_DRM_FORMAT_MOD_INVALID;
  const VkSubresourceLayout *plane_layouts = nullptr;
  VkImageDrmFormatModifierExplicitCreateInfoEXT anb_explicit;
  VkSubresourceLayout anb_layouts[3];
  if (info->tiling == VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT) {
    if (const auto *list = vk_find_in<VkImageDrmFormatModifierListCreateInfoEXT>(
            info->pNext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT)) {
      // Linear is the starting point, and the compressed modifier replaces it if the list offers
      // it and the application did not disable compression. The order of the list has no
      // influence.
      modifier = KO_DRM_FORMAT_MOD_LINEAR;
      const bool disabled = image->vk.compression_flags & VK_IMAGE_COMPRESSION_DISABLED_EXT;
      for (uint32_t i = 0; i < list->drmFormatModifierCount && !disabled; i++)
        if (list->pDrmFormatModifiers[i] == KO_DRM_FORMAT_MOD_QCOM_COMPRESSED)
          modifier = KO_DRM_FORMAT_MOD_QCOM_COMPRESSED;
    } else if (const auto *ex = vk_find_in<VkImageDrmFormatModifierExplicitCreateInfoEXT>(
                   info->pNext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT)) {
      modifier = ex->drmFormatModifier;
      // image_init reads one entry of plane_layouts for each plane of the format, so a shorter
      // array would be read past its end.
      if (ex->drmFormatModifierPlaneCount < ko6_plane_count(info->format))
        return fail(bad_layout(device, "fewer plane layouts than planes"));
      plane_layouts = ex->pPlaneLayouts;
    } else {
      modifier = KO_DRM_FORMAT_MOD_LINEAR;
    }
  } else if (image->vk.wsi_scanout) {
    modifier = KO_DRM_FORMAT_MOD_LINEAR;
  }
  // For a native buffer the modifier and the plane layouts come from the buffer and replace the
  // values chosen above. The arrays are declared at function scope because plane_layouts points
  // into them until ko_image_init returns.
  const bool native = image->vk.android_buffer_type == VK_ANDROID_BUFFER_NATIVE;
  if (native) {
    const VkResult r = vk_android_get_anb_layout(info, &anb_explicit, anb_layouts, 3);
    if (r != VK_SUCCESS) return fail(r);
    modifier = anb_explicit.drmFormatModifier;
    plane_layouts = anb_layouts;
  }

  VkResult r = ko_image_init(device, image, info, modifier, plane_layouts, KO_IMAGE_ID_NEW);
  if (r != VK_SUCCESS) return fail(r);
  // The import follows the layout, and a failure here still has to release the image object
  // through fail.
  if (native && (r = vk_android_import_anb(&device->vk, info, alloc, &image->vk)) != VK_SUCCESS) return fail(r);

  // A sparse image gets its address range now, sized by the finished total_size, and memory is
  // attached to parts of it later. Other images get their address when they are bound.
  if (info->flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) {
    r = ko_sparse_reserve(device, &image->vk.base, info->pNext,
                          info->flags & VK_IMAGE_CREATE_DESCRIPTOR_BUFFER_CAPTURE_REPLAY_BIT_EXT, 0,
                          info->flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT, image->total_size, &image->vma,
                          &image->iova);
    if (r != VK_SUCCESS) {
      // Clearing the address tells fail that there is no range to give back.
      image->iova = 0;
      return fail(r);
    }
    report(device, image, image->total_size, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  }
  if (ko_rmv_enabled(device)) ko_rmv_log_image_create(device, image);
  *out = ko_image_to_handle(image);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyImage(VkDevice _device, VkImage _image, const VkAllocationCallbacks *alloc) {
  auto *device = ko_device_from_handle(_device);
  auto *image = ko_image_from_handle(_image);
  // Vulkan allows destroying a null handle, which does nothing.
  if (!image) return;
  if (ko_rmv_enabled(device)) ko_rmv_log_image_destroy(device, image);
  // Giving back the range leaves image->iova as it was, so the report below can still name the
  // address. The image object itself has to go last, since both steps read from it.
  if (image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) ko_sparse_vma_finish(device, &image->vma);
  if (image->iova) report(device, image, image->total_size, VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT);
  vk_image_destroy(&device->vk, alloc, &image->vk);
}

namespace {

// The create info an image's common part records, for laying it out again.
VkImageCreateInfo create_info_of(const ko_image *image, const void *chain) {
  // The values follow the member order of VkImageCreateInfo. Sharing mode, queue families and
  // initial layout are plain defaults, as image_init does not read them. The caller owns the chain
  // and must keep it alive as long as the result is used.
  return {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
          chain,
          VkImageCreateFlags(image->vk.create_flags),
          VkImageType(image->vk.image_type),
          VkFormat(image->vk.format),
          image->vk.extent,
          image->vk.mip_levels,
          image->vk.array_layers,
          VkSampleCountFlagBits(image->vk.samples),
          VkImageTiling(image->vk.tiling),
          VkImageUsageFlags(image->vk.usage),
          VK_SHARING_MODE_EXCLUSIVE,
          0,
          nullptr,
          VK_IMAGE_LAYOUT_UNDEFINED};
}

} // namespace

VkResult ko_image_init_from_hardware_buffer(ko_device *device, ko_image *image, AHardwareBuffer *buffer,
                                            uint64_t memory_size) {
  VkImageDrmFormatModifierExplicitCreateInfoEXT ex;
  VkSubresourceLayout layouts[3];
  // There is room for three planes, the most that a format has here, and the capacity is passed
  // along with the array.
  VkResult r = vk_android_get_ahb_layout(buffer, &ex, layouts, 3);
  if (r != VK_SUCCESS) return vk_errorf(device, r, "gralloc gives no layout for the hardware buffer");
  // A deferred image keeps its create info (with the buffer's external
  // format); the others are laid out again from their common part.
  const VkImageCreateInfo *deferred = image->vk.deferred_create_info;
  VkExternalMemoryImageCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
                                         deferred ? deferred->pNext : nullptr,
                                         VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
  // This is a copy, so replacing pNext on the next line leaves the stored create info untouched.
  // The deferred chain is not lost, because ext points on to it.
  VkImageCreateInfo info = deferred ? *deferred : create_info_of(image, nullptr);
  info.pNext = &ext;
  if (info.format == VK_FORMAT_UNDEFINED)
    return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE, "image without a format bound to a hardware buffer");
  // The same rule as for explicit layouts at creation: the layout step reads an entry for each
  // plane of the format.
  if (ex.drmFormatModifierPlaneCount < ko6_plane_count(info.format))
    return bad_layout(device, "hardware buffer has fewer planes than the image's format");
  // An image that was laid out at creation keeps its id, while a deferred one still has 0 and
  // receives a new id here.
  r = ko_image_init(device, image, &info, ex.drmFormatModifier, layouts,
                    image->id ? KO_IMAGE_ID_KEEP : KO_IMAGE_ID_NEW);
  if (r != VK_SUCCESS) return r;
  // Laid out as gralloc placed the planes, the image must still fit the buffer.
  if (image->total_size > memory_size)
    return vk_errorf(device, VK_ERROR_INVALID_EXTERNAL_HANDLE, "image of %llu bytes in a hardware buffer of %llu",
                     (unsigned long long)image->total_size, (unsigned long long)memory_size);
  return VK_SUCCESS;
}

namespace {

VkResult bind_one(ko_device *device, const VkBindImageMemoryInfo &bind) {
  auto *image = ko_image_from_handle(bind.image);
  auto *mem = ko_device_memory_from_handle(bind.memory);
  // A bind either uses the given memory and offset or, without memory, replaces both with those of
  // an imported native buffer. The code after the branch treats the two alike.
  uint64_t offset = bind.memoryOffset;
  if (!mem) {
    // An Android native buffer: lay the image out as the buffer is, then
    // import the buffer as its memory.
    const auto *anb = vk_find_in<VkNativeBufferANDROID>(bind.pNext, VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID);
    if (!anb) return vk_errorf(device, VK_ERROR_UNKNOWN, "image bound without memory");
    VkExternalMemoryImageCreateInfo ext = {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, anb,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT};
    VkImageCreateInfo info = create_info_of(image, &ext);
    VkImageDrmFormatModifierExplicitCreateInfoEXT ex;
    VkSubresourceLayout layouts[3];
    VkResult r = vk_android_get_anb_layout(&info, &ex, layouts, 3);
    // The steps run only while r is still a success, so a failed layout is not followed by an
    // import. The id is kept because this is still the same image.
    if (r == VK_SUCCESS) r = ko_image_init(device, image, &info, ex.drmFormatModifier, layouts, KO_IMAGE_ID_KEEP);
    if (r == VK_SUCCESS) r = vk_android_import_anb_memory(&device->vk, &image->vk, anb, nullptr);
    if (r != VK_SUCCESS) return r;
    // The import leaves its memory in owned_memory. The image starts at the beginning of that
    // memory, so the offset from the bind info is dropped.
    mem = ko_device_memory_from_handle(image->vk.owned_memory);
    offset = 0;
  }
  image->mem = mem;
  image->mem_offset = offset;
  image->iova = mem->iova + offset;
  // Host copies work through a CPU pointer, so the mapping is made at bind time for these usages.
  // Other images leave map as it was.
  if (image->vk.usage & (VK_IMAGE_USAGE_HOST_TRANSFER_BIT | VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT)) {
    if (!mem->bo) return vk_errorf(device, VK_ERROR_MEMORY_MAP_FAILED, "lazily allocated memory cannot be mapped");
    // Memory shared by several images is mapped once: a later bind finds the pointer and reuses
    // it. The offset is added per image, which gives each its own start.
    if (!mem->bo->map) {
      const VkResult r = ko_bo_map(device, mem->bo, nullptr);
      if (r != VK_SUCCESS) return r;
    }
    image->map = static_cast<uint8_t *>(mem->bo->map) + offset;
  }
  if (ko_rmv_enabled(device)) ko_rmv_log_image_bind(device, image);
  // The report comes last because it needs the final iova, and a bind that failed earlier is not
  // announced.
  report(device, image, image->total_size, VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT);
  return VK_SUCCESS;
}

} // namespace

VKAPI_ATTR VkResult VKAPI_CALL ko_BindImageMemory2(VkDevice _device, uint32_t count,
                                                   const VkBindImageMemoryInfo *infos) {
  auto *device = ko_device_from_handle(_device);
  VkResult last = VK_SUCCESS;
  // A failure does not stop the loop, so the remaining images are still bound. The return value is
  // the last failure: results of success, A, success and B return B, and the status structures
  // tell which bind failed.
  for (uint32_t i = 0; i < count; i++) {
    const VkResult r = bind_one(device, infos[i]);
    if (const auto *s = vk_find_in<VkBindMemoryStatus>(infos[i].pNext, VK_STRUCTURE_TYPE_BIND_MEMORY_STATUS))
      *s->pResult = r;
    if (r != VK_SUCCESS) last = r;
  }
  return last;
}

namespace {

void image_memory_requirements(ko_device *device, const ko_image *image, VkMemoryRequirements2 *reqs) {
  const ko_physical_device *pdev = device->physical_device;
  // An image that waits for a hardware buffer's format has no layout yet:
  // it needs no memory of its own.
  uint64_t alignment = std::max<uint64_t>(image->layout[0].base_alignment, 1);
  // Partially resident images are bound in 64 KiB blocks, the step ko_bind_sparse_image uses, so
  // their memory must be aligned to that. Images with sparse binding alone need at least whole
  // pages.
  if (image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT)
    alignment = 65536;
  else if ((image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) && alignment < ko_page_size())
    alignment = ko_page_size();
  // Lazily allocated memory (the last type) serves transient attachments only.
  const uint32_t types = image->vk.usage & VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT
                             ? pdev->memory_type_count
                             : pdev->host_visible_memory_type_count;
  // The type mask has one bit per allowed type, counted from type 0: with 3 types it is 0b111.
  // This works because the types left out are at the end of the list. The size is rounded up to
  // the alignment, so 10000 bytes at 4096 become 12288.
  reqs->memoryRequirements = {zpl_align64(image->total_size, alignment), alignment, (1u << types) - 1};
  for (auto *s = static_cast<VkBaseOutStructure *>(reqs->pNext); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS) {
      auto *d = reinterpret_cast<VkMemoryDedicatedRequirements *>(s);
      // An image that can be shared outside the device asks for an allocation of its own, as a
      // requirement and not just as a preference.
      d->prefersDedicatedAllocation = d->requiresDedicatedAllocation = image->vk.external_handle_types != 0;
    }
  }
}

VkExtent3D sparse_granularity(pipe_format format, uint32_t samples) {
  uint32_t w, h;
  zpl_get_sparse_block_size(format, samples, &w, &h);
  const auto *d = util_format_description(format);
  // The library answers in format blocks and Vulkan wants texels. A sparse block of 128x64
  // elements in a format with 4x4-texel blocks is reported as 512x256x1.
  return {w * d->block_width, h * d->block_height, 1};
}

// The sparse aspects of a format: one entry, or depth and stencil planes.
uint32_t sparse_aspects(VkFormat format, uint32_t samples, VkSparseImageFormatProperties out[2],
                        uint32_t planes[2]) {
  if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
    out[0] = {VK_IMAGE_ASPECT_DEPTH_BIT, sparse_granularity(PIPE_FORMAT_Z32_FLOAT, samples), 0};
    out[1] = {VK_IMAGE_ASPECT_STENCIL_BIT, sparse_granularity(PIPE_FORMAT_S8_UINT, samples), 0};
    // planes holds the index into image->layout for an entry of out, so that the caller can find
    // the mip tail of the right plane. Both arrays need room for two entries.
    planes[0] = 0, planes[1] = 1;
    return 2;
  }
  // A packed depth/stencil format lands here too: its aspects share one plane and so form a single
  // entry with both bits set.
  out[0] = {vk_format_aspects(format), sparse_granularity(vk_format_to_pipe_format(format), samples), 0};
  planes[0] = 0;
  return 1;
}

void sparse_memory_requirements(const ko_image *image, uint32_t *count, VkSparseImageMemoryRequirements2 *reqs) {
  // Without sparse residency there are no sparse requirements to report, so the count is 0 whether
  // or not an array was passed.
  if (!(image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT)) {
    *count = 0;
    return;
  }
  VkSparseImageFormatProperties props[2];
  uint32_t planes[2];
  const uint32_t n = sparse_aspects(VkFormat(image->vk.format), image->vk.samples, props, planes);
  if (!reqs) {
    *count = n;
    return;
  }
  // The caller's count is the capacity of the array on entry and the number of entries written on
  // return. A smaller array gets a shortened answer.
  const uint32_t written = std::min(*count, n);
  for (uint32_t i = 0; i < written; i++) {
    const zpl_layout &l = image->layout[planes[i]];
    VkSparseImageMemoryRequirements &r = reqs[i].memoryRequirements;
    r.formatProperties = props[i];
    r.imageMipTailFirstLod = l.mip_tail_first_level;
    // A first tail level equal to the level count means that there is no tail. Its size is 0 and
    // its offset is set to the end of the first layer.
    if (l.mip_tail_first_level == l.level_count) {
      r.imageMipTailSize = 0;
      r.imageMipTailOffset = l.levels[0].offset + l.layer_stride;
    } else {
      // The tail runs from its first level to the end of the layer. If level 0 is at 0, the layer
      // stride is 196608 and the tail begins at 131072, its size is 65536.
      r.imageMipTailOffset = l.levels[l.mip_tail_first_level].offset;
      r.imageMipTailSize = l.layer_stride + l.levels[0].offset - r.imageMipTailOffset;
    }
    // Layers repeat at this distance, so the tail of layer n is found n strides after the first
    // one.
    r.imageMipTailStride = l.layer_stride;
  }
  *count = written;
}

void subresource_layout(const ko_image *image, const VkImageSubresource2 *sub, VkSubresourceLayout2 *out) {
  const VkImageSubresource &s = sub->imageSubresource;
  const zpl_layout &l = image->layout[ko6_plane_index(VkFormat(image->vk.format), s.aspectMask)];
  const zpl_level &lv = l.levels[s.mipLevel];
  VkSubresourceLayout &r = out->subresourceLayout;
  r.offset = zpl_layer_offset(&l, s.mipLevel, s.arrayLayer);
  r.rowPitch = zpl_level_pitch(&l, s.mipLevel);
  // This is the same choice as the stride in side_of of the host copies, so an application that
  // walks the layers finds them where the copy code does.
  r.arrayPitch = l.layer_major ? l.layer_stride : lv.slice_size;
  r.depthPitch = lv.slice_size;
  r.size = uint64_t(lv.slice_size) * l.depth;
  // A UBWC plane can still have levels too narrow for tiling, and those are not compressed. With a
  // minimum of 16, a width of 64 shrinks to 8 at level 3 and falls below it, unless the layout
  // tiles all its levels.
  const bool compressed = l.ubwc && (l.all_levels_tiled || zpl_minify(l.width, s.mipLevel) >= l.min_tiled_width);
  if (image->vk.tiling == VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT && compressed) r.offset = 0;
  for (auto *e = static_cast<VkBaseOutStructure *>(out->pNext); e; e = e->pNext) {
    if (e->sType == VK_STRUCTURE_TYPE_SUBRESOURCE_HOST_MEMCPY_SIZE) {
      // This is the amount a host copy with the memcpy flag moves per layer, so the two have to
      // change together.
      reinterpret_cast<VkSubresourceHostMemcpySize *>(e)->size = lv.slice_size;
    } else if (e->sType == VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_PROPERTIES_EXT) {
      auto *c = reinterpret_cast<VkImageCompressionPropertiesEXT *>(e);
      c->imageCompressionFixedRateFlags = 0;
      c->imageCompressionFlags = compressed ? VK_IMAGE_COMPRESSION_DEFAULT_EXT : VK_IMAGE_COMPRESSION_DISABLED_EXT;
    }
  }
}

} // namespace

VKAPI_ATTR void VKAPI_CALL ko_GetImageMemoryRequirements2(VkDevice _device, const VkImageMemoryRequirementsInfo2 *info,
                                                          VkMemoryRequirements2 *reqs) {
  image_memory_requirements(ko_device_from_handle(_device), ko_image_from_handle(info->image), reqs);
}

VKAPI_ATTR void VKAPI_CALL ko_GetDeviceImageMemoryRequirements(VkDevice _device,
                                                               const VkDeviceImageMemoryRequirements *info,
                                                               VkMemoryRequirements2 *reqs) {
  auto *device = ko_device_from_handle(_device);
  ko_image image;
  // A create info that cannot be laid out gives zeroed requirements, with no memory type allowed,
  // because this entry point has no way to return an error.
  if (!temporary_image(device, info->pCreateInfo, &image)) {
    reqs->memoryRequirements = {};
    return;
  }
  image_memory_requirements(device, &image, reqs);
}

VKAPI_ATTR void VKAPI_CALL ko_GetImageSparseMemoryRequirements2(VkDevice, const VkImageSparseMemoryRequirementsInfo2 *info,
                                                                uint32_t *count,
                                                                VkSparseImageMemoryRequirements2 *reqs) {
  sparse_memory_requirements(ko_image_from_handle(info->image), count, reqs);
}

VKAPI_ATTR void VKAPI_CALL ko_GetDeviceImageSparseMemoryRequirements(VkDevice _device,
                                                                     const VkDeviceImageMemoryRequirements *info,
                                                                     uint32_t *count,
                                                                     VkSparseImageMemoryRequirements2 *reqs) {
  ko_image image;
  // The same kind of failure is reported here as an image without sparse requirements.
  if (!temporary_image(ko_device_from_handle(_device), info->pCreateInfo, &image)) {
    *count = 0;
    return;
  }
  sparse_memory_requirements(&image, count, reqs);
}

VKAPI_ATTR void VKAPI_CALL ko_GetImageSubresourceLayout2(VkDevice, VkImage _image, const VkImageSubresource2 *sub,
                                                         VkSubresourceLayout2 *layout) {
  subresource_layout(ko_image_from_handle(_image), sub, layout);
}

VKAPI_ATTR void VKAPI_CALL ko_GetDeviceImageSubresourceLayout(VkDevice _device, const VkDeviceImageSubresourceInfo *info,
                                                              VkSubresourceLayout2 *layout) {
  ko_image image;
  // On failure the result is zeroed, but structures chained to layout are left as the caller
  // passed them.
  if (!temporary_image(ko_device_from_handle(_device), info->pCreateInfo, &image)) {
    layout->subresourceLayout = {};
    return;
  }
  subresource_layout(&image, info->pSubresource, layout);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_GetImageOpaqueCaptureDescriptorDataEXT(VkDevice,
                                                                         const VkImageCaptureDescriptorDataInfoEXT *info,
                                                                         void *data) {
  // The captured data is the image's 64-bit GPU address, so the caller's buffer needs room for 8
  // bytes. The address has to be assigned already, which creation does for sparse images and
  // binding for the others.
  memcpy(data, &ko_image_from_handle(info->image)->iova, sizeof(uint64_t));
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceSparseImageFormatProperties2(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSparseImageFormatInfo2 *info, uint32_t *count,
    VkSparseImageFormatProperties2 *props) {
  VkPhysicalDeviceImageFormatInfo2 fi = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  fi.format = info->format;
  fi.type = info->type;
  fi.tiling = info->tiling;
  fi.usage = info->usage;
  // The question is put to the ordinary format query with both sparse flags set, so the two
  // queries agree on which formats can be sparse.
  fi.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
  VkImageFormatProperties2 ip = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  // A sample count outside the supported set gets the same answer as an unsupported format, an
  // empty list.
  if (ko_GetPhysicalDeviceImageFormatProperties2(physicalDevice, &fi, &ip) != VK_SUCCESS ||
      !(ip.imageFormatProperties.sampleCounts & info->samples)) {
    *count = 0;
    return;
  }
  VkSparseImageFormatProperties entries[2];
  uint32_t planes[2];
  const uint32_t n = sparse_aspects(info->format, info->samples, entries, planes);
  if (!props) {
    *count = n;
    return;
  }
  const uint32_t written = std::min(*count, n);
  for (uint32_t i = 0; i < written; i++) props[i].properties = entries[i];
  *count = written;
}

// Sparse memory arrives in 64 KiB blocks, but the GPU address of a tile row is bank swizzled, so a
// block need not be contiguous in the image. The function walks the region in 4 KiB macrotiles,
// computes both addresses for each and merges neighbours into runs before adding them to the
// submission.
void ko_bind_sparse_image(ko_device *device, void *submit, ko_image *image, const VkSparseImageMemoryBind *bind) {
  const VkFormat format = VkFormat(image->vk.format);
  const zpl_layout &l = image->layout[ko6_plane_index(format, bind->subresource.aspectMask)];
  const auto *d = util_format_description(l.format);
  const uint32_t level = bind->subresource.mipLevel;
  uint32_t bw, bh, mw, mh;
  zpl_get_sparse_block_size(l.format, l.samples, &bw, &bh);
  zpl6_get_ubwc_macrotile_size(&l, &mw, &mh);
  // A zero size would divide by zero below or keep a loop from advancing.
  if (!bw || !bh || !mw || !mh) return;
  const ko_physical_device *pdev = device->physical_device;
  const zpl_ubwc_config cfg = {pdev->ubwc_highest_bank_bit, uint32_t(pdev->ubwc_bank_swizzle_levels),
                               zpl_macrotile_mode(pdev->ubwc_macrotile_mode)};
  const uint32_t mask = zpl6_get_bank_mask(&l, level, &cfg);
  // The masked row bits sit at the position of mh, so they move by the bank shift less log2 of mh.
  // This needs mh to be a power of two. The result can be negative, which the loop handles by
  // shifting right.
  const int32_t shift = int32_t(zpl6_get_bank_shift(&cfg)) - std::countr_zero(mh);
  const uint32_t r0 = uint32_t(bind->offset.y) / d->block_height;
  const uint32_t c0 = uint32_t(bind->offset.x) / d->block_width;
  // The end is rounded up so that a region ending inside a compressed block still covers it: a
  // height of 130 from offset 0 with 4-row blocks gives 33 rows.
  const uint32_t r1 = (uint32_t(bind->offset.y) + bind->extent.height + d->block_height - 1) / d->block_height;
  const uint32_t c1 = (uint32_t(bind->offset.x) + bind->extent.width + d->block_width - 1) / d->block_width;
  if (r0 >= r1 || c0 >= c1) return;
  const uint64_t base = zpl_layer_offset(&l, level, bind->subresource.arrayLayer);
  const uint64_t p = zpl_level_pitch(&l, level);
  auto *mem = ko_device_memory_from_handle(bind->memory);
  // A null memory handle unbinds the range, which is passed on as a null buffer object.
  ko_bo *bo = mem ? mem->bo : nullptr;

  // The run being collected.
  uint64_t run_gpu = 0, run_mem = 0, run_size = 0;
  // An empty run is not submitted, so the first call, made before anything was collected, does
  // nothing. Setting the size to 0 starts a new run.
  auto flush = [&] {
    if (run_size) ko_submit_add_bind(device, submit, &image->vma, run_gpu, bo, run_mem, run_size);
    run_size = 0;
  };
  uint64_t block_mem = bind->memoryOffset;
  for (uint32_t band = r0; band < r1; band += bh) {
    // Memory advances by a full 64 KiB per sparse block, even when the region's edge clips the
    // block, so the following blocks keep their place in memory.
    for (uint32_t col = c0; col < c1; col += bw, block_mem += 65536) {
      for (uint32_t P = band; P < std::min(band + bh, r1); P += mh) {
        for (uint32_t R = col; R < std::min(col + bw, c1); R += mw) {
          // The macrotile row's bits chosen by mask are moved up to the bank position. With mh 16,
          // mask 7 and bank shift 13, row P 48 gives 48 << 9, or 24576, which is macrotile row 3
          // shifted by 13.
          const uint64_t swz = shift >= 0 ? uint64_t(mask * mh & P) << shift : uint64_t(mask * mh & P) >> -shift;
          // P * p reaches the macrotile row and cpp * R * mh the macrotile within it, 4096 bytes
          // per step of mw. The swizzle is applied to the offset within the row, before the other
          // parts are added.
          const uint64_t gpu = base + uint64_t(P) * p + ((uint64_t(l.cpp) * R * mh) ^ swz);
          // Within a block the memory is filled row by row without swizzle. With a 128x128 block
          // of 64x16 macrotiles there are two per row, so the one 32 rows down and 64 columns
          // across lies at 2 * 2 * 4096 + 4096, or 20480.
          const uint64_t memo = block_mem + uint64_t((P - band) / mh) * (bw / mw) * 4096 + uint64_t((R - col) / mw) * 4096;
          // A run grows only if the GPU address follows on and, when memory is being bound, the
          // memory offset does too. For an unbind the memory offset has no meaning and must not
          // split runs.
          const bool continues = run_size && gpu == run_gpu + run_size && (!bo || memo == run_mem + run_size);
          if (!continues) {
            flush();
            run_gpu = gpu, run_mem = memo;
          }
          run_size += 4096;
        }
      }
    }
  }
  // The last run is still pending when the loops end and would be lost without this call.
  flush();
}
