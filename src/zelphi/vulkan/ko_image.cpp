// Images: the layout decision (linear, tiled, UBWC), plane placement, the
// LRZ and subsampled areas, memory requirements and binding, and the sparse
// image format query.
#include "zelphi/vulkan/ko_image.h"

#include <vulkan/vulkan.h>

#include "util/log.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/layout/zpl6_formats.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_formats.h"
#include "zelphi/vulkan/ko_knl.h"
#include "zelphi/vulkan/ko_physical_device.h"

constexpr uint64_t KO_DRM_FORMAT_MOD_INVALID = 0x00ffffffffffffffull;

namespace {

VkExtent3D sparse_granularity(pipe_format format, VkSampleCountFlagBits samples) {
  uint32_t w, h;
  zpl_get_sparse_block_size(format, samples, &w, &h);
  const auto *d = util_format_description(format);
  return {w * d->block_width, h * d->block_height, 1};
}

} // namespace

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceSparseImageFormatProperties2(
    VkPhysicalDevice physicalDevice, const VkPhysicalDeviceSparseImageFormatInfo2 *info, uint32_t *count,
    VkSparseImageFormatProperties2 *props) {
  VkPhysicalDeviceImageFormatInfo2 fi = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  fi.format = info->format;
  fi.type = info->type;
  fi.tiling = info->tiling;
  fi.usage = info->usage;
  fi.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
  VkImageFormatProperties2 ip = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  if (ko_GetPhysicalDeviceImageFormatProperties2(physicalDevice, &fi, &ip) != VK_SUCCESS ||
      !(ip.imageFormatProperties.sampleCounts & info->samples)) {
    *count = 0;
    return;
  }

  VkSparseImageFormatProperties entries[2] = {};
  uint32_t n = 0;
  if (info->format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
    entries[n++] = {VK_IMAGE_ASPECT_DEPTH_BIT, sparse_granularity(PIPE_FORMAT_Z32_FLOAT, info->samples), 0};
    entries[n++] = {VK_IMAGE_ASPECT_STENCIL_BIT, sparse_granularity(PIPE_FORMAT_S8_UINT, info->samples), 0};
  } else {
    entries[n++] = {vk_format_aspects(info->format),
                    sparse_granularity(vk_format_to_pipe_format(info->format), info->samples), 0};
  }
  if (!props) {
    *count = n;
    return;
  }
  const uint32_t written = *count < n ? *count : n;
  for (uint32_t i = 0; i < written; i++) props[i].properties = entries[i];
  *count = written;
}

uint32_t ko6_plane_count(VkFormat format) {
  if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) return 2;
  const auto *y = vk_format_get_ycbcr_info(format);
  return y && y->n_planes ? y->n_planes : 1;
}

VkFormat ko6_plane_format(VkFormat format, uint32_t plane) {
  if (format == VK_FORMAT_D32_SFLOAT_S8_UINT) return plane ? VK_FORMAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
  const auto *y = vk_format_get_ycbcr_info(format);
  return y && y->n_planes ? VkFormat(y->planes[plane].format) : format;
}

namespace {

template <typename T> const T *find_in(const void *chain, VkStructureType type) {
  return static_cast<const T *>(vk_find_struct_const(chain, type));
}

bool has_depth_or_stencil(VkFormat f) {
  return vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

template <chip CHIP>
VkResult image_init(ko_device *device, ko_image *image, const VkImageCreateInfo *info, uint64_t modifier) {
  ko_physical_device *pdev = device->physical_device;
  const zp_dev_info *dinfo = &pdev->dev_info;
  const VkFormat format = info->format;
  const VkImageUsageFlags u = image->vk.usage | image->vk.stencil_usage;
  const pipe_format pf = vk_format_to_pipe_format(format);
  const auto *desc = util_format_description(pf);

  bool linear = info->tiling == VK_IMAGE_TILING_LINEAR || !tiling_possible(format) ||
                info->imageType == VK_IMAGE_TYPE_1D || (u & VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT) ||
                ((u & VK_IMAGE_USAGE_HOST_TRANSFER_BIT) && zp6_color_swap(pf, TILE6_LINEAR, false) != WZYX) ||
                ((u & VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR) && info->extent.width < 16);
  bool ubwc = !linear && ubwc_possible(device, format, info->imageType, info->flags, image->vk.usage,
                                       image->vk.stencil_usage, dinfo, info->samples, info->mipLevels,
                                       device->use_z24uint_s8uint);
  bool is_mutable = false;
  if ((info->flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) && !has_depth_or_stencil(format)) {
    const auto *list = find_in<VkImageFormatListCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
    const bool has_list = list && list->viewFormatCount;
    if (!ko6_mutable_format_list_ubwc_compatible(dinfo, list)) {
      if (format == VK_FORMAT_G8_B8R8_2PLANE_420_UNORM) {
        linear = true, ubwc = false;
      } else if (dinfo->ubwc_all_formats_compatible) {
        bool all = has_list;
        for (uint32_t i = 0; has_list && i < list->viewFormatCount; i++)
          all &= ubwc_possible(device, list->pViewFormats[i], info->imageType, info->flags, image->vk.usage,
                               image->vk.usage, dinfo, info->samples, info->mipLevels, device->use_z24uint_s8uint);
        ubwc &= all;
        is_mutable = true;
      } else {
        if (ubwc && ko_debug(KO_DEBUG_PERF))
          zuna_logw("Disabling UBWC on %dx%d %s resource due to mutable formats (fmt list %s)", info->extent.width,
                    info->extent.height, desc->name, has_list ? "present" : "missing");
        ubwc = false;
        bool swap = false, r8g8 = false, other = false;
        for (uint32_t i = 0; has_list && i < list->viewFormatCount; i++) {
          const pipe_format lf = vk_format_to_pipe_format(list->pViewFormats[i]);
          swap |= ko6_format_texture(lf, TILE6_LINEAR, false).swap != WZYX;
          const auto *ld = util_format_description(lf);
          (ld->block_bits == 16 && ld->channel_count == 2 ? r8g8 : other) = true;
        }
        const bool reinterprets = desc->block_bits == 16 && !has_depth_or_stencil(format) && (!has_list || (r8g8 && other));
        if (!has_list || swap || reinterprets) linear = true;
      }
    }
    image->is_mutable = true;
  }
  if (const auto *cc = find_in<VkImageCompressionControlEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT))
    if (cc->flags & VK_IMAGE_COMPRESSION_DISABLED_EXT) ubwc = false;

  const bool force_ubwc = modifier == KO_DRM_FORMAT_MOD_QCOM_COMPRESSED;
  ubwc = (ubwc && !ko_debug(KO_DEBUG_NOUBWC) && modifier != KO_DRM_FORMAT_MOD_LINEAR && !linear) || force_ubwc;
  uint32_t tile_mode = modifier == KO_DRM_FORMAT_MOD_LINEAR || linear ? TILE6_LINEAR : TILE6_3;
  if (tile_mode && desc->block_bits == 16 && desc->channel_count == 2 && (u & VK_IMAGE_USAGE_HOST_TRANSFER_BIT))
    tile_mode = TILE6_LINEAR;
  image->force_linear_tile = tile_mode == TILE6_LINEAR;
  image->ubwc_enabled = ubwc;

  const bool fdm_offset = (info->flags & VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT) &&
                          (info->flags & VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT);
  const auto *ycbcr = vk_format_get_ycbcr_info(format);
  image->total_size = 0;
  for (uint32_t p = 0; p < ko6_plane_count(format); p++) {
    const VkFormat plane_format = ko6_plane_format(format, p);
    uint32_t w = info->extent.width, h = info->extent.height;
    if (ycbcr && ycbcr->n_planes) {
      w /= ycbcr->planes[p].denominator_scales[0];
      h /= ycbcr->planes[p].denominator_scales[1];
    }
    if (fdm_offset) w += dinfo->tile_align_w, h += dinfo->tile_align_h;
    zpl_image_params params = {};
    params.format = vk_format_to_pipe_format(plane_format);
    params.samples = info->samples;
    params.width = w, params.height = h, params.depth = info->extent.depth;
    params.level_count = info->mipLevels, params.array_size = info->arrayLayers;
    params.tile_mode = tile_mode;
    params.ubwc = ubwc && !(format == VK_FORMAT_D32_SFLOAT_S8_UINT && p > 0);
    params.force_ubwc = force_ubwc;
    params.is_3d = info->imageType == VK_IMAGE_TYPE_3D;
    params.is_mutable = is_mutable;
    params.sparse = info->flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    params.plane = p;
    zpl_layout *l = &image->layout[p];
    if (!zpl6_layout_image(l, dinfo, &params, nullptr))
      return vk_error(device, VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT);
    if (l->overflow) return vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "image layout past 32-bit offsets");
    if (ko_debug(KO_DEBUG_LAYOUT)) zpl_dump_layout(l);
    if (p > 0) {
      const uint64_t shift = zpl_align64(image->total_size, 4096);
      for (uint32_t lvl = 0; lvl < l->level_count; lvl++) {
        if (l->levels[lvl].offset + shift > UINT32_MAX || l->ubwc_levels[lvl].offset + shift > UINT32_MAX)
          return vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "image layout past 32-bit offsets");
        l->levels[lvl].offset += uint32_t(shift);
        if (l->ubwc_levels[lvl].slice_size) l->ubwc_levels[lvl].offset += uint32_t(shift);
      }
      l->size += shift;
    }
    image->total_size = std::max(image->total_size, l->size);
  }

  image->lrz = {};
  image->lrz_fdm_extra = {-1, -1};
  const pipe_format pf0 = image->layout[0].format;
  const auto *d0 = util_format_description(pf0);
  if (device->use_lrz && d0->colorspace == UTIL_FORMAT_COLORSPACE_ZS && d0->swizzle[0] != PIPE_SWIZZLE_NONE) {
    zpl_lrz_fdm_extra_size extra = {0, 0};
    if (fdm_offset) {
      image->lrz_fdm_extra = zpl6_lrz_get_max_fdm_extra_size<CHIP>(dinfo, image->layout[0].width,
                                                                   image->layout[0].height, info->samples,
                                                                   info->arrayLayers);
      extra = image->lrz_fdm_extra;
    }
    if (!zpl6_lrz_layout_init<CHIP>(&image->lrz, dinfo, image->layout[0].width, image->layout[0].height,
                                    info->samples, extra, image->total_size, info->arrayLayers))
      return vk_errorf(device, VK_ERROR_OUT_OF_DEVICE_MEMORY, "LRZ area past 32-bit offsets");
    image->total_size += image->lrz.lrz_total_size;
  }
  if (info->flags & VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT) {
    image->subsampled_metadata_offset = zpl_subsampled_metadata_offset(image->total_size);
    image->total_size = image->subsampled_metadata_offset + zpl_subsampled_metadata_size(info->arrayLayers);
  }
  return VK_SUCCESS;
}

using image_init_fn = VkResult (*)(ko_device *, ko_image *, const VkImageCreateInfo *, uint64_t);
constexpr image_init_fn image_inits[3] = {image_init<A6XX>, image_init<A7XX>, image_init<A8XX>};

} // namespace

VkResult ko_image_init(ko_device *device, ko_image *image, const VkImageCreateInfo *info, uint64_t modifier) {
  const uint32_t c = device->physical_device->dev_info.chip;
  if (c < A6XX || c > A8XX) return vk_error(device, VK_ERROR_INITIALIZATION_FAILED);
  return image_inits[c - A6XX](device, image, info, modifier);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateImage(VkDevice _device, const VkImageCreateInfo *info,
                                              const VkAllocationCallbacks *alloc, VkImage *out) {
  auto *device = ko_device_from_handle(_device);
  auto *image = static_cast<ko_image *>(vk_image_create(&device->vk, info, alloc, sizeof(ko_image)));
  if (!image) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  uint64_t modifier = KO_DRM_FORMAT_MOD_INVALID;
  if (info->tiling == VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT) {
    modifier = KO_DRM_FORMAT_MOD_LINEAR;
    if (const auto *list = find_in<VkImageDrmFormatModifierListCreateInfoEXT>(
            info->pNext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT)) {
      const auto *cc = find_in<VkImageCompressionControlEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT);
      const bool disabled = cc && (cc->flags & VK_IMAGE_COMPRESSION_DISABLED_EXT);
      for (uint32_t i = 0; i < list->drmFormatModifierCount; i++)
        if (list->pDrmFormatModifiers[i] == KO_DRM_FORMAT_MOD_QCOM_COMPRESSED && !disabled)
          modifier = KO_DRM_FORMAT_MOD_QCOM_COMPRESSED;
    } else if (find_in<VkImageDrmFormatModifierExplicitCreateInfoEXT>(
                   info->pNext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT)) {
      vk_image_destroy(&device->vk, alloc, &image->vk);
      return vk_errorf(device, VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT,
                       "explicit plane layouts are not supported yet");
    }
  } else if (image->vk.wsi_scanout) {
    modifier = KO_DRM_FORMAT_MOD_LINEAR;
  }
  image->vk.drm_format_modifier = modifier;
  const VkResult r = ko_image_init(device, image, info, modifier);
  if (r != VK_SUCCESS) {
    vk_image_destroy(&device->vk, alloc, &image->vk);
    return r;
  }
  *out = ko_image_to_handle(image);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyImage(VkDevice _device, VkImage _image, const VkAllocationCallbacks *alloc) {
  auto *device = ko_device_from_handle(_device);
  auto *image = ko_image_from_handle(_image);
  if (!image) return;
  vk_image_destroy(&device->vk, alloc, &image->vk);
}

static void image_memory_requirements(ko_device *device, const ko_image *image, VkMemoryRequirements2 *reqs) {
  const ko_physical_device *pdev = device->physical_device;
  uint64_t alignment = image->layout[0].base_alignment;
  if (image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT)
    alignment = 65536;
  else if ((image->vk.create_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) && alignment < ko_page_size())
    alignment = ko_page_size();
  const uint32_t types = pdev->memory_type_count;
  reqs->memoryRequirements = {zpl_align64(image->total_size, alignment), alignment, (1u << types) - 1};
  for (auto *s = static_cast<VkBaseOutStructure *>(reqs->pNext); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS) {
      auto *d = reinterpret_cast<VkMemoryDedicatedRequirements *>(s);
      d->prefersDedicatedAllocation = d->requiresDedicatedAllocation = image->vk.external_handle_types != 0;
    }
  }
}

VKAPI_ATTR void VKAPI_CALL ko_GetImageMemoryRequirements2(VkDevice _device, const VkImageMemoryRequirementsInfo2 *info,
                                                          VkMemoryRequirements2 *reqs) {
  image_memory_requirements(ko_device_from_handle(_device), ko_image_from_handle(info->image), reqs);
}

VKAPI_ATTR void VKAPI_CALL ko_GetDeviceImageMemoryRequirements(VkDevice _device,
                                                               const VkDeviceImageMemoryRequirements *info,
                                                               VkMemoryRequirements2 *reqs) {
  auto *device = ko_device_from_handle(_device);
  ko_image image = {};
  vk_image_init(&device->vk, &image.vk, info->pCreateInfo);
  if (ko_image_init(device, &image, info->pCreateInfo, KO_DRM_FORMAT_MOD_INVALID) != VK_SUCCESS) {
    reqs->memoryRequirements = {};
    return;
  }
  image_memory_requirements(device, &image, reqs);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_BindImageMemory2(VkDevice _device, uint32_t count,
                                                   const VkBindImageMemoryInfo *infos) {
  for (uint32_t i = 0; i < count; i++) {
    auto *image = ko_image_from_handle(infos[i].image);
    auto *mem = ko_device_memory_from_handle(infos[i].memory);
    auto *status = find_in<VkBindMemoryStatus>(infos[i].pNext, VK_STRUCTURE_TYPE_BIND_MEMORY_STATUS);
    image->mem = mem;
    image->mem_offset = infos[i].memoryOffset;
    image->iova = mem ? mem->iova + infos[i].memoryOffset : 0;
    if (status) *status->pResult = VK_SUCCESS;
  }
  return VK_SUCCESS;
}
