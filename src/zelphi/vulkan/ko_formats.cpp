// Format capabilities on top of the hardware format table: the features of
// each tiling and of buffers, the DRM modifiers offered, the image limits,
// and the rules that decide whether an image may be compressed.
#include "zelphi/vulkan/ko_formats.h"

#include <algorithm>
#include <bit>

#include "util/log.h"
#include "vulkan/runtime/vk_acceleration_structure.h"
#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/layout/zpl6_formats.h"
#include "zelphi/layout/zpl_layout.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_physical_device.h"

ko_native_format ko6_format_vtx(pipe_format f) {
  return {uint8_t(zp6_vertex_format(f)), uint8_t(zp6_vertex_swap(f))};
}

// Both lookups take the tile mode and the swap also takes mutability, so a pair obtained for a
// linear image must not be reused for a tiled or mutable one.
ko_native_format ko6_format_color(pipe_format f, uint32_t tile_mode, bool is_mutable) {
  return {uint8_t(zp6_color_format(f, tile_mode)), uint8_t(zp6_color_swap(f, tile_mode, is_mutable))};
}

ko_native_format ko6_format_texture(pipe_format f, uint32_t tile_mode, bool is_mutable) {
  return {uint8_t(zp6_texture_format(f, tile_mode, is_mutable)), uint8_t(zp6_texture_swap(f, tile_mode, is_mutable))};
}

// The device property picks one of two tables, so the class of a format is comparable only with
// classes obtained for the same device.
uint32_t ko6_ubwc_compat_mode(const zp_dev_info *info, pipe_format f) {
  return zpl6_ubwc_classes[info->ubwc_unorm_snorm_int_compatible ? 1 : 0][f];
}

// Compares every format's class with that of the first, which is enough to prove them all equal. A
// missing or empty list gives false, because nothing then limits the formats a view may use; a
// single format is compatible with itself and needs no class.
bool ko6_mutable_format_list_ubwc_compatible(const zp_dev_info *info, const VkImageFormatListCreateInfo *list) {
  if (!list || !list->viewFormatCount) return false;
  if (list->viewFormatCount == 1) return true;
  const uint32_t mode = ko6_ubwc_compat_mode(info, vk_format_to_pipe_format(list->pViewFormats[0]));
  // Class 0 stands for no compatibility at all, so a list of several formats that all have class 0
  // is still refused.
  if (!mode) return false;
  for (uint32_t i = 1; i < list->viewFormatCount; i++)
    if (ko6_ubwc_compat_mode(info, vk_format_to_pipe_format(list->pViewFormats[i])) != mode) return false;
  return true;
}

namespace {

bool has_depth_or_stencil(VkFormat f) {
  return vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

// Formats without YCbCr information, or with a plane count of zero there, count as one plane, so
// callers can compare the result directly.
uint32_t plane_count(VkFormat f) {
  const auto *y = vk_format_get_ycbcr_info(f);
  return y && y->n_planes ? y->n_planes : 1;
}

bool is_r32_atomic(VkFormat f) {
  return f == VK_FORMAT_R32_UINT || f == VK_FORMAT_R32_SINT || f == VK_FORMAT_R32_SFLOAT;
}

// Formats the A702 cannot filter.
bool a702_unfilterable(VkFormat f) {
  switch (f) {
  case VK_FORMAT_R16_UNORM:
  case VK_FORMAT_R16_SNORM:
  case VK_FORMAT_R16G16_UNORM:
  case VK_FORMAT_R16G16_SNORM:
  case VK_FORMAT_R16G16B16A16_UNORM:
  case VK_FORMAT_R16G16B16A16_SNORM:
  case VK_FORMAT_R32_SFLOAT:
  case VK_FORMAT_R32G32_SFLOAT:
  case VK_FORMAT_R32G32B32A32_SFLOAT:
  case VK_FORMAT_D16_UNORM:
  case VK_FORMAT_X8_D24_UNORM_PACK32:
  case VK_FORMAT_D32_SFLOAT:
  case VK_FORMAT_D24_UNORM_S8_UINT:
  case VK_FORMAT_D32_SFLOAT_S8_UINT: return true;
  default: return false;
  }
}

// Stencil-only S8_UINT belongs here too: the result grants the combined depth/stencil attachment
// feature, not depth alone.
bool is_depth_attachment_format(VkFormat f) {
  switch (f) {
  case VK_FORMAT_D16_UNORM:
  case VK_FORMAT_X8_D24_UNORM_PACK32:
  case VK_FORMAT_D32_SFLOAT:
  case VK_FORMAT_S8_UINT:
  case VK_FORMAT_D24_UNORM_S8_UINT:
  case VK_FORMAT_D32_SFLOAT_S8_UINT: return true;
  default: return false;
  }
}

// Works out the QCOM image processing features. The caller asks only for formats that can be
// sampled, have one plane and hold neither depth nor stencil, so none of that is tested again
// here.
VkFormatFeatureFlags2 image_processing_features(VkFormat vkf, pipe_format f) {
  const auto *d = util_format_description(f);
  VkFormatFeatureFlags2 r = 0;
  // Looks for the first channel that holds data; a result of d->channel + 4 means there is none
  // and must not be dereferenced, which the next condition checks before reading the size.
  const auto *first = std::find_if(d->channel, d->channel + 4,
                                   [](const util_format_channel_desc &c) { return c.kind != UTIL_FORMAT_TYPE_VOID; });
  // Candidates are A2B10G10R10 and the array formats with 8-bit channels, apart from the three
  // B8G8R8A8 variants named here.
  const bool considered =
      vkf == VK_FORMAT_A2B10G10R10_UNORM_PACK32 ||
      (d->is_array && first != d->channel + 4 && first->size == 8 && vkf != VK_FORMAT_B8G8R8A8_UNORM &&
       vkf != VK_FORMAT_B8G8R8A8_SNORM && vkf != VK_FORMAT_B8G8R8A8_SRGB);
  if (considered) {
    const bool unorm = util_format_is_unorm(f), snorm = util_format_is_snorm(f);
    // Block matching is limited to unorm data outside the sRGB colour space; the box filter below
    // also accepts snorm, with R8G8_SNORM as the exception.
    if (unorm && d->colorspace != UTIL_FORMAT_COLORSPACE_SRGB) r |= VK_FORMAT_FEATURE_2_BLOCK_MATCHING_BIT_QCOM;
    if (vkf != VK_FORMAT_R8G8_SNORM && (unorm || snorm)) {
      r |= VK_FORMAT_FEATURE_2_BOX_FILTER_SAMPLED_BIT_QCOM;
      pipe_swizzle s[4];
      zpl6_format_swiz(f, false, s);
      // Weighted sampling requires that the four components come through in their own places; a
      // format with any other swizzle keeps the box filter only.
      if (s[0] == PIPE_SWIZZLE_X && s[1] == PIPE_SWIZZLE_Y && s[2] == PIPE_SWIZZLE_Z && s[3] == PIPE_SWIZZLE_W)
        r |= VK_FORMAT_FEATURE_2_WEIGHT_SAMPLED_IMAGE_BIT_QCOM;
    }
  }
  const bool compressed = d->layout == UTIL_FORMAT_LAYOUT_S3TC || d->layout == UTIL_FORMAT_LAYOUT_ETC ||
                          d->layout == UTIL_FORMAT_LAYOUT_BPTC || d->layout == UTIL_FORMAT_LAYOUT_ASTC ||
                          d->layout == UTIL_FORMAT_LAYOUT_ATC || d->layout == UTIL_FORMAT_LAYOUT_FXT1;
  // These four have a block-compressed layout and would pass the test above, so they are taken out
  // by name.
  const bool compressed_excluded = vkf == VK_FORMAT_ETC2_R8G8B8A8_UNORM_BLOCK ||
                                   vkf == VK_FORMAT_ETC2_R8G8B8A8_SRGB_BLOCK || vkf == VK_FORMAT_EAC_R11G11_UNORM_BLOCK ||
                                   vkf == VK_FORMAT_EAC_R11G11_SNORM_BLOCK;
  // This path is independent of the candidate test above: a half-float format fails there because
  // its channels are 16 bits wide, yet gets both filter features here.
  if (vkf == VK_FORMAT_B10G11R11_UFLOAT_PACK32 || vkf == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32 ||
      vkf == VK_FORMAT_B5G6R5_UNORM_PACK16 || util_format_is_float16(f) || (compressed && !compressed_excluded))
    r |= VK_FORMAT_FEATURE_2_WEIGHT_SAMPLED_IMAGE_BIT_QCOM | VK_FORMAT_FEATURE_2_BOX_FILTER_SAMPLED_BIT_QCOM;
  // This feature is for the image that holds the filter weights, not for the image being filtered,
  // hence its own short list.
  if (vkf == VK_FORMAT_R8_UNORM || vkf == VK_FORMAT_R16_SFLOAT) r |= VK_FORMAT_FEATURE_2_WEIGHT_IMAGE_BIT_QCOM;
  return r;
}

// A compressed family is offered whole, with the feature that announces it,
// or not at all: no format of a family whose feature is off has features.
bool compressed_family_offered(const ko_physical_device *pdev, VkFormat f) {
  // The range tests rely on Vulkan numbering the formats of a family consecutively. The HDR ASTC
  // formats have a separate block of numbers and a separate feature, so they need a test of their
  // own. Formats outside the four ranges are not compressed families of this kind and pass.
  const vk_features &on = pdev->vk.supported_features;
  if (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK) return on.textureCompressionBC;
  if (f >= VK_FORMAT_ETC2_R8G8B8_UNORM_BLOCK && f <= VK_FORMAT_EAC_R11G11_SNORM_BLOCK)
    return on.textureCompressionETC2;
  if (f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK)
    return on.textureCompressionASTC_LDR;
  if (f >= VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK && f <= VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK)
    return on.textureCompressionASTC_HDR;
  return true;
}

} // namespace

// Answers for both buffers and images. A handle type that is not listed leaves the structure
// zeroed, which tells the caller that it can be neither exported nor imported.
VkExternalMemoryProperties ko_external_memory_properties(VkExternalMemoryHandleTypeFlagBits type, bool image) {
  VkExternalMemoryProperties p = {};
  switch (type) {
  case VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT:
  case VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT:
    p.externalMemoryFeatures = VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT;
    // Images shared through a file descriptor need a dedicated allocation; buffers do not.
    if (image) p.externalMemoryFeatures |= VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT;
    // The two descriptor kinds are interchangeable: memory imported as one may be exported as the
    // other.
    p.exportFromImportedHandleTypes = p.compatibleHandleTypes =
        VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT | VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    break;
  case VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT:
    // Host memory can only be imported, so exportFromImportedHandleTypes stays zero.
    p.externalMemoryFeatures = VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT;
    p.compatibleHandleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    break;
  default: break;
  }
  return p;
}

// Lists the formats that have to stay linear. The three-plane one among them still gets optimal
// tiling features in ko_physical_device_get_format_properties, so a false result does not mean
// that optimal tiling is refused.
bool tiling_possible(VkFormat f) {
  return f != VK_FORMAT_G8B8G8R8_422_UNORM && f != VK_FORMAT_B8G8R8G8_422_UNORM &&
         f != VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM;
}

// Runs through the reasons against compression and returns true when none applies. Each test
// stands alone, so their order decides only which one answers first. Usage bits that are left out
// count as not used, so a caller passing 0 learns what the format allows at best.
bool ubwc_possible(ko_device *device, VkFormat format, VkImageType type, VkImageCreateFlags flags,
                   VkImageUsageFlags usage, VkImageUsageFlags stencil_usage, const zp_dev_info *info,
                   VkSampleCountFlagBits samples, uint32_t levels, bool z24_uint_s8_uint_sampling) {
  (void)device;
  if ((flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT) || info->is_a702) return false;
  if (format == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32 || format == VK_FORMAT_S8_UINT) return false;
  const pipe_format pf = vk_format_to_pipe_format(format);
  const auto *d = util_format_description(pf);
  // Blocks wider than one texel cover the block-compressed formats and those that share chroma
  // between neighbouring texels.
  if (d->block_width > 1) return false;
  if (util_format_is_snorm(pf) && !info->ubwc_unorm_snorm_int_compatible) return false;
  // The plane count matters because a multi-planar format may be described with 8-bit blocks;
  // those are not refused here, while R8_UNORM is when the device lacks 8-bit support.
  if (!info->has_8bpp_ubwc && d->block_bits == 8 && plane_count(format) <= 1) return false;
  // Only mipmapped 3D images up to A7XX are refused; with a single level they pass this test. The
  // warning appears only with performance debugging switched on.
  if (type == VK_IMAGE_TYPE_3D && levels > 1 && info->chip <= A7XX) {
    if (ko_debug(KO_DEBUG_PERF))
      zuna_logw("Disabling UBWC for %s 3D image with mipmaps, but it should be possible to support.", d->name);
    return false;
  }
  // Stencil may have its own usage, and storage or host access through either aspect is enough to
  // rule compression out.
  const VkImageUsageFlags any_usage = usage | stencil_usage;
  if ((any_usage & VK_IMAGE_USAGE_STORAGE_BIT) && !info->supports_uav_ubwc) return false;
  if (any_usage & VK_IMAGE_USAGE_HOST_TRANSFER_BIT) return false;
  if (info->broken_ds_ubwc_quirk && has_depth_or_stencil(format)) return false;
  // Only the stencil usage counts here: sampling the depth aspect alone does not refuse
  // D24_UNORM_S8_UINT.
  if (format == VK_FORMAT_D24_UNORM_S8_UINT &&
      (stencil_usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT)) &&
      !z24_uint_s8_uint_sampling)
    return false;
  // Single-sampled images of these formats pass even without the device property.
  if (!info->has_z24uint_s8uint &&
      (format == VK_FORMAT_X8_D24_UNORM_PACK32 || format == VK_FORMAT_D24_UNORM_S8_UINT) && samples > 1)
    return false;
  if (format == VK_FORMAT_R64_UINT || format == VK_FORMAT_R64_SINT) return false;
  return true;
}

// Collects the features in four local masks and writes them out at the single exit. Image features
// are gathered once in `image` and then split into linear and optimal, which differ by a few
// formats. Only the three feature fields of `out` are written, so the caller sets up the
// structure's header; `chain` may be null.
void ko_physical_device_get_format_properties(ko_physical_device *pdev, VkFormat vkf, VkFormatProperties3 *out,
                                              void *chain) {
  const zp_dev_info *info = &pdev->dev_info;
  VkFormatFeatureFlags2 linear = 0, optimal = 0, buffer = 0, image = 0;
  const pipe_format pf = vk_format_to_pipe_format(vkf);
  const auto *d = util_format_description(pf);
  const VkImageAspectFlags aspects = vk_format_aspects(vkf);
  const bool zs = aspects & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);

  // Leaving before any mask is filled reports zero for both tilings and for buffers, which is how
  // Vulkan expresses an unsupported format.
  if (!compressed_family_offered(pdev, vkf)) goto done;
  // The 64-bit integer formats get a fixed set for transfers, storage and atomics, without
  // sampling or attachment use, and skip the table lookups below.
  if ((vkf == VK_FORMAT_R64_UINT || vkf == VK_FORMAT_R64_SINT) && info->has_64b_image_atomics) {
    buffer = VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT |
             VK_FORMAT_FEATURE_2_STORAGE_TEXEL_BUFFER_BIT | VK_FORMAT_FEATURE_2_STORAGE_TEXEL_BUFFER_ATOMIC_BIT;
    linear = optimal = VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT |
                       VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_2_STORAGE_IMAGE_ATOMIC_BIT;
    goto done;
  }
  {
    // The braces around this part are required: C++ does not let the jumps to `done` above pass
    // over initialised variables in the scope of the label.
    const bool vtx = zp6_vertex_format(pf) != ZP6_FMT_NONE;
    const bool tex = zp6_texture_format_supported(info, pf, TILE6_LINEAR, false);
    const bool col = zp6_color_format_supported(info, pf, TILE6_LINEAR);
    // A format the hardware can neither fetch as a vertex, sample nor render to has no features,
    // and the query below is then left untouched.
    if (pf == PIPE_FORMAT_NONE || (!vtx && !tex && !col)) goto done;
    if (auto *q = vk_find_out<VkSubpassResolvePerformanceQueryEXT>(
            chain, VK_STRUCTURE_TYPE_SUBPASS_RESOLVE_PERFORMANCE_QUERY_EXT))
      q->optimal = VK_TRUE;

    // Block sizes such as the 96 bits of R32G32B32_SFLOAT are not powers of two. Those formats may
    // still serve as vertex or uniform texel buffers, but they get no transfer, host copy or
    // sampling features.
    const bool pow2 = std::has_single_bit(d->block_bits);
    if (vtx) buffer |= VK_FORMAT_FEATURE_2_VERTEX_BUFFER_BIT;
    if (tex) buffer |= VK_FORMAT_FEATURE_2_UNIFORM_TEXEL_BUFFER_BIT;
    if (pow2) buffer |= VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT;

    const uint32_t planes = plane_count(vkf);
    const bool ycbcr = vk_format_get_ycbcr_info(vkf) != nullptr;
    if (pow2) {
      // Formats with a depth aspect are left out of host copies, combined depth/stencil included;
      // stencil-only S8_UINT keeps the feature.
      if (!(aspects & VK_IMAGE_ASPECT_DEPTH_BIT)) image |= VK_FORMAT_FEATURE_2_HOST_IMAGE_TRANSFER_BIT;
      if (tex) {
        const VkFormatFeatureFlags2 common = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT |
                                             VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT |
                                             VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT |
                                             VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_MINMAX_BIT;
        // Only multi-planar formats get cosited chroma and linear chroma filtering. Single-plane
        // YCbCr formats get midpoint chroma alone, and only formats without YCbCr information can
        // be a blit source.
        if (ycbcr && planes > 1) {
          image |= common | VK_FORMAT_FEATURE_2_MIDPOINT_CHROMA_SAMPLES_BIT |
                   VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_YCBCR_CONVERSION_LINEAR_FILTER_BIT |
                   VK_FORMAT_FEATURE_2_COSITED_CHROMA_SAMPLES_BIT;
          if (info->has_separate_chroma_filter)
            image |= VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_YCBCR_CONVERSION_SEPARATE_RECONSTRUCTION_FILTER_BIT;
        } else if (ycbcr) {
          image |= common | VK_FORMAT_FEATURE_2_MIDPOINT_CHROMA_SAMPLES_BIT;
        } else {
          image |= common | VK_FORMAT_FEATURE_2_BLIT_SRC_BIT;
        }
        // Integer texels cannot be interpolated, so they get neither linear nor cubic filtering.
        // Cubic is nested inside because it is offered only where linear is.
        if (!util_format_is_pure_integer(pf) && !(info->is_a702 && a702_unfilterable(vkf))) {
          image |= VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
          if (pdev->vk.supported_extensions.EXT_filter_cubic) image |= VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_CUBIC_BIT;
        }
        // Density maps need exactly two float channels in their natural order, as in
        // R16G16_SFLOAT.
        if (d->channel_count == 2 && util_format_is_float(pf) && d->swizzle[0] == PIPE_SWIZZLE_X &&
            d->swizzle[1] == PIPE_SWIZZLE_Y)
          image |= VK_FORMAT_FEATURE_2_FRAGMENT_DENSITY_MAP_BIT_EXT;
      }
    }

    // Storage access builds on the colour format table as well, so a format that can be sampled
    // but not rendered to gets no storage features.
    if (col) {
      buffer |= VK_FORMAT_FEATURE_2_STORAGE_TEXEL_BUFFER_BIT | VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT |
                VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT;
      if (is_r32_atomic(vkf)) buffer |= VK_FORMAT_FEATURE_2_STORAGE_TEXEL_BUFFER_ATOMIC_BIT;
      image |= VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_2_BLIT_DST_BIT;
      if (!zs)
        image |= VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT |
                 VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT;
      if (is_r32_atomic(vkf)) image |= VK_FORMAT_FEATURE_2_STORAGE_IMAGE_ATOMIC_BIT;
      // Blending is not defined for integer attachments.
      if (!util_format_is_pure_integer(pf)) image |= VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BLEND_BIT;
    }

    if ((image & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT) && (aspects & VK_IMAGE_ASPECT_DEPTH_BIT))
      image |= VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT;
    // Catches the packed 16-bit formats with three or four channels, such as B5G6R5 with 5 + 6 + 5
    // bits. Uniform texel buffer access is the only buffer feature that may survive, so vertex and
    // transfer use go as well. This has to come after the blocks above that set those bits.
    if ((d->channel_count == 3 || d->channel_count == 4) && d->block_bits == 16) {
      image &= ~(VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_2_STORAGE_IMAGE_ATOMIC_BIT);
      buffer &= VK_FORMAT_FEATURE_2_UNIFORM_TEXEL_BUFFER_BIT;
    }
    // Placed after the sampling bit has been decided, since these features only make sense for an
    // image that can be sampled.
    if ((image & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT) && planes == 1 && !zs)
      image |= image_processing_features(vkf, pf);

    // The order matters: clearing comes first, so that the acceleration structure bit added next
    // is not wiped.
    if (ycbcr || zs) buffer = 0;
    if (vk_acceleration_struct_vtx_format_supported(vkf))
      buffer |= VK_FORMAT_FEATURE_2_ACCELERATION_STRUCTURE_VERTEX_BUFFER_BIT_KHR;

    // The second half of the test lets the three-plane format back in, so only the two 4:2:2
    // formats end up without these optimal features.
    if (tiling_possible(vkf) || vkf == VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM) {
      optimal = image;
      // Added to `optimal` rather than `image`, so a linear image never offers use as a
      // depth/stencil attachment.
      if (is_depth_attachment_format(vkf)) optimal |= VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;
    }
    if (vkf == VK_FORMAT_R8_UINT) optimal |= VK_FORMAT_FEATURE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
    // This format keeps its stencil in a separate plane and is not offered with linear tiling at
    // all.
    linear = vkf == VK_FORMAT_D32_SFLOAT_S8_UINT ? 0 : image;
  }
done:
  out->linearTilingFeatures = linear;
  out->optimalTilingFeatures = optimal;
  out->bufferFeatures = buffer;
}

namespace {

// Serves both versions of the modifier list, which differ in the type of their feature field.
// Follows the usual Vulkan two-call pattern: without an output array it reports the number
// available, otherwise it fills as many as fit.
template <typename List, typename Props>
void fill_modifier_list(List *list, VkFormat format, const VkFormatProperties3 &p, const zp_dev_info *info) {
  const uint32_t planes = plane_count(format);
  struct entry {
    uint64_t modifier;
    VkFormatFeatureFlags2 features;
  } entries[2];
  // At most one linear and one compressed entry are added, so the array of two cannot overflow.
  uint32_t n = 0;
  if (p.linearTilingFeatures) entries[n++] = {KO_DRM_FORMAT_MOD_LINEAR, p.linearTilingFeatures};
  // Asks for a plain 2D image with no usage, one level and one sample, the most favourable case. A
  // listed modifier may therefore still be refused for a concrete usage by
  // ko_GetPhysicalDeviceImageFormatProperties2.
  if (p.optimalTilingFeatures && tiling_possible(format) &&
      ubwc_possible(nullptr, format, VK_IMAGE_TYPE_2D, 0, 0, 0, info, VK_SAMPLE_COUNT_1_BIT, 1, false))
    entries[n++] = {KO_DRM_FORMAT_MOD_QCOM_COMPRESSED, p.optimalTilingFeatures};
  if (!list->pDrmFormatModifierProperties) {
    list->drmFormatModifierCount = n;
    return;
  }
  // With room for one and two available, only the linear entry is written and the count comes back
  // as 1.
  const uint32_t count = std::min(n, list->drmFormatModifierCount);
  for (uint32_t i = 0; i < count; i++) {
    Props &out = list->pDrmFormatModifierProperties[i];
    out.drmFormatModifier = entries[i].modifier;
    out.drmFormatModifierPlaneCount = planes;
    // The older list has a 32-bit field, so the 64-bit features are narrowed to the field's own
    // type; its caller has already masked them.
    out.drmFormatModifierTilingFeatures = decltype(out.drmFormatModifierTilingFeatures)(entries[i].features);
  }
  list->drmFormatModifierCount = count;
}

} // namespace

VKAPI_ATTR void VKAPI_CALL ko_GetPhysicalDeviceFormatProperties2(VkPhysicalDevice physicalDevice, VkFormat format,
                                                                 VkFormatProperties2 *props) {
  auto *pdev = ko_physical_device_from_handle(physicalDevice);
  VkFormatProperties3 local = {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  auto *p3 = vk_find_out<VkFormatProperties3>(props->pNext, VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
  // The features are computed in either case, so a local structure stands in when the caller did
  // not chain one.
  if (!p3) p3 = &local;
  ko_physical_device_get_format_properties(pdev, format, p3, props->pNext);
  // The 32-bit flags of the older structures cannot carry the newer features. Bit 31, storage
  // reads without a format, exists only in the 64-bit set and is cut off along with everything
  // above it.
  constexpr VkFormatFeatureFlags2 legacy = 0x7fffffff;
  props->formatProperties = {VkFormatFeatureFlags(p3->linearTilingFeatures & legacy),
                             VkFormatFeatureFlags(p3->optimalTilingFeatures & legacy),
                             VkFormatFeatureFlags(p3->bufferFeatures & legacy)};
  if (auto *l = vk_find_out<VkDrmFormatModifierPropertiesListEXT>(
          props->pNext, VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT)) {
    // Masking a copy keeps the caller's VkFormatProperties3 complete. It happens before the list
    // is built, so that a tiling with no feature left in the older range is not listed.
    VkFormatProperties3 legacy3 = *p3;
    legacy3.linearTilingFeatures &= legacy, legacy3.optimalTilingFeatures &= legacy;
    fill_modifier_list<VkDrmFormatModifierPropertiesListEXT, VkDrmFormatModifierPropertiesEXT>(l, format, legacy3,
                                                                                              &pdev->dev_info);
  }
  if (auto *l = vk_find_out<VkDrmFormatModifierPropertiesList2EXT>(
          props->pNext, VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_2_EXT))
    fill_modifier_list<VkDrmFormatModifierPropertiesList2EXT, VkDrmFormatModifierProperties2EXT>(l, format, *p3,
                                                                                                &pdev->dev_info);
}

namespace {

// Refusals go through here so that limits already written are cleared and the caller never sees
// partial values with the error.
VkResult unsupported(VkImageFormatProperties *p) {
  *p = {};
  return VK_ERROR_FORMAT_NOT_SUPPORTED;
}

bool compression_disabled(const VkImageCompressionControlEXT *cc) {
  return cc && (cc->flags & VK_IMAGE_COMPRESSION_DISABLED_EXT);
}

// Limits and usage checks for one set of features; false when refused.
bool image_limits(ko_physical_device *pdev, const VkPhysicalDeviceImageFormatInfo2 *info,
                  VkFormatFeatureFlags2 features, VkImageFormatProperties *p) {
  const pipe_format pf = vk_format_to_pipe_format(info->format);
  const bool zs = has_depth_or_stencil(info->format);
  switch (info->type) {
  case VK_IMAGE_TYPE_1D:
    if (zs) return false;
    // The level counts follow from a full mip chain: 16384 is 2^14 and needs 15 levels, the 2048
    // of a 3D image is 2^11 and needs 12.
    p->maxExtent = {16384, 1, 1}, p->maxMipLevels = 15, p->maxArrayLayers = 2048;
    break;
  case VK_IMAGE_TYPE_2D: p->maxExtent = {16384, 16384, 1}, p->maxMipLevels = 15, p->maxArrayLayers = 2048; break;
  case VK_IMAGE_TYPE_3D:
    if (zs) return false;
    p->maxExtent = {2048, 2048, 2048}, p->maxMipLevels = 12, p->maxArrayLayers = 1;
    break;
  default: return false;
  }

  p->sampleCounts = VK_SAMPLE_COUNT_1_BIT;
  // Multisampling is offered only for optimally tiled 2D attachments that are neither cube
  // compatible nor used as storage; everything else stays at one sample.
  if (info->type == VK_IMAGE_TYPE_2D && info->tiling == VK_IMAGE_TILING_OPTIMAL &&
      !(info->flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) && !(info->usage & VK_IMAGE_USAGE_STORAGE_BIT) &&
      (features & (VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT))) {
    p->sampleCounts |= VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT;
    // Eight samples need A7XX or later and at most 64 bits per texel, so R32G32B32A32_SFLOAT with
    // its 128 bits stops at four.
    if (pdev->dev_info.chip >= A7XX && util_format_description(pf)->block_bits <= 64)
      p->sampleCounts |= VK_SAMPLE_COUNT_8_BIT;
  }

  // With the extended usage flag a usage may be supported only by the format of a later view, so
  // it cannot be judged by the image's own format.
  if (!(info->flags & VK_IMAGE_CREATE_EXTENDED_USAGE_BIT)) {
    const VkImageUsageFlags u = info->usage;
    const VkFormatFeatureFlags2 attachment =
        VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;
    if ((u & VK_IMAGE_USAGE_SAMPLED_BIT) && !(features & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT)) return false;
    if ((u & VK_IMAGE_USAGE_STORAGE_BIT) && !(features & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT)) return false;
    if ((u & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) && !(features & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT))
      return false;
    if ((u & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) &&
        !(features & VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT))
      return false;
    // Transient and input attachments are satisfied by either kind of attachment feature, colour
    // or depth/stencil.
    if ((u & (VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT)) &&
        !(features & attachment))
      return false;
    if ((u & VK_IMAGE_USAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR) &&
        !(features & VK_FORMAT_FEATURE_2_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR))
      return false;
  }
  p->maxResourceSize = UINT32_MAX;
  return true;
}

} // namespace

// Picks the features that belong to the requested tiling, applies the refusals, fills the limits,
// narrows them for external memory and only then writes the chained output structures. Those
// structures therefore are not filled by this function when it returns an error.
VKAPI_ATTR VkResult VKAPI_CALL ko_GetPhysicalDeviceImageFormatProperties2(VkPhysicalDevice physicalDevice,
                                                                          const VkPhysicalDeviceImageFormatInfo2 *info,
                                                                          VkImageFormatProperties2 *props) {
  auto *pdev = ko_physical_device_from_handle(physicalDevice);
  const zp_dev_info *dinfo = &pdev->dev_info;
  VkImageFormatProperties *p = &props->imageFormatProperties;
  *p = {};

  const auto *ext_info = vk_find_in<VkPhysicalDeviceExternalImageFormatInfo>(
      info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO);
  const auto *mod_info = vk_find_in<VkPhysicalDeviceImageDrmFormatModifierInfoEXT>(
      info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT);
  const auto *list = vk_find_in<VkImageFormatListCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
  const auto *cc = vk_find_in<VkImageCompressionControlEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT);
  const auto *view_info = vk_find_in<VkPhysicalDeviceImageViewImageFormatInfoEXT>(
      info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_VIEW_IMAGE_FORMAT_INFO_EXT);

  VkFormatProperties3 fp = {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  ko_physical_device_get_format_properties(pdev, info->format, &fp, nullptr);
  // The same usage is passed for the stencil aspect, so D24_UNORM_S8_UINT with sampled usage
  // counts as stencil sampling and is found not compressible. One level and one sample are
  // assumed, because the query is about the image type in general.
  const auto ubwc_for = [&](VkImageUsageFlags usage) {
    return ubwc_possible(nullptr, info->format, info->type, info->flags, usage, usage, dinfo, VK_SAMPLE_COUNT_1_BIT,
                         1, false);
  };

  VkFormatFeatureFlags2 features = 0;
  switch (info->tiling) {
  case VK_IMAGE_TILING_OPTIMAL: features = fp.optimalTilingFeatures; break;
  case VK_IMAGE_TILING_LINEAR: features = fp.linearTilingFeatures; break;
  case VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT:
    // Without the chained structure it is unknown which modifier is meant, and sparse or
    // subsampled images cannot be combined with modifiers here.
    if (!mod_info || (info->flags & (VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SUBSAMPLED_BIT_EXT)))
      return unsupported(p);
    if (mod_info->drmFormatModifier == KO_DRM_FORMAT_MOD_LINEAR) {
      features = fp.linearTilingFeatures;
    } else if (mod_info->drmFormatModifier == KO_DRM_FORMAT_MOD_QCOM_COMPRESSED) {
      // A compressed modifier promises a compressed layout, so anything that would prevent it is a
      // refusal rather than a fallback. Mutable images need a format list whose members all share
      // one compression class.
      if (compression_disabled(cc) || !fp.optimalTilingFeatures || !tiling_possible(info->format) ||
          ((info->flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) &&
           !ko6_mutable_format_list_ubwc_compatible(dinfo, list)) ||
          !ubwc_for(info->usage))
        return unsupported(p);
      features = fp.optimalTilingFeatures;
    } else {
      return unsupported(p);
    }
    break;
  default: return unsupported(p);
  }
  // Vulkan requires the error for a format without any features in the requested tiling; going on
  // would report limits for an image that cannot be created.
  if (!features) return unsupported(p);

  if ((info->flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) && !pdev->has_sparse) return unsupported(p);
  // Partially resident images are restricted to single-plane 2D images with optimal tiling, and to
  // usages without host transfer or density maps.
  if ((info->flags & VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT) &&
      (plane_count(info->format) > 1 ||
       (info->usage & (VK_IMAGE_USAGE_HOST_TRANSFER_BIT | VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT)) ||
       info->type != VK_IMAGE_TYPE_2D || info->tiling != VK_IMAGE_TILING_OPTIMAL || !tiling_possible(info->format)))
    return unsupported(p);

  if (!image_limits(pdev, info, features, p)) return unsupported(p);

  VkExternalMemoryProperties ext = {};
  // A handle type of zero means that no external memory is asked about, so the structure being
  // present is not enough.
  if (ext_info && ext_info->handleType) {
    switch (ext_info->handleType) {
    case VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT:
    case VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT:
      // Sharing through a descriptor is limited to 2D images; host allocations below carry no such
      // restriction.
      if (info->type != VK_IMAGE_TYPE_2D) {
        *p = {};
        return vk_errorf(pdev, VK_ERROR_FORMAT_NOT_SUPPORTED, "VkExternalMemoryTypeFlagBits(0x%x) unsupported for VkImageType(%d)",
                         ext_info->handleType, info->type);
      }
      ext = ko_external_memory_properties(ext_info->handleType, true);
      break;
    case VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT:
      ext = ko_external_memory_properties(ext_info->handleType, true);
      break;
    case VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID: {
      if (info->format == VK_FORMAT_S8_UINT) {
        *p = {};
        return vk_errorf(pdev, VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_FORMAT_S8_UINT AHB import is not supported");
      }
      // The runtime call receives the whole of `props`, so the limits worked out above are kept
      // aside and put back after it, whatever it writes there.
      const VkImageFormatProperties limits = *p;
      VkResult r = vk_android_get_ahb_image_properties(&pdev->vk, info, props);
      if (r != VK_SUCCESS) {
        *p = {};
        return r;
      }
      *p = limits;
      if (!(p->sampleCounts & VK_SAMPLE_COUNT_1_BIT)) {
        const VkSampleCountFlags counts = p->sampleCounts;
        *p = {};
        return vk_errorf(pdev, VK_ERROR_FORMAT_NOT_SUPPORTED, "sampleCounts (%x) unsupported for AHB", counts);
      }
      // Hardware buffers are restricted to one level and one sample, whatever the general limits
      // for the format allow.
      p->maxMipLevels = 1;
      p->sampleCounts = VK_SAMPLE_COUNT_1_BIT;
      break;
    }
    default:
      *p = {};
      return vk_errorf(pdev, VK_ERROR_FORMAT_NOT_SUPPORTED, "VkExternalMemoryTypeFlagBits(0x%x) unsupported",
                       ext_info->handleType);
    }
  }
  const bool ahb = ext_info && ext_info->handleType == VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID;

  // Structures of other types in the chain are passed over untouched, as Vulkan expects.
  for (auto *s = static_cast<VkBaseOutStructure *>(props->pNext); s; s = s->pNext) {
    switch (s->sType) {
    case VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES:
      // The hardware-buffer properties came from the common runtime.
      if (!ahb) reinterpret_cast<VkExternalImageFormatProperties *>(s)->externalMemoryProperties = ext;
      break;
    case VK_STRUCTURE_TYPE_FILTER_CUBIC_IMAGE_VIEW_IMAGE_FORMAT_PROPERTIES_EXT: {
      auto *c = reinterpret_cast<VkFilterCubicImageViewImageFormatPropertiesEXT *>(s);
      // Without the chained view information the view type is unknown, and cubic filtering is then
      // reported as unsupported.
      const bool view_2d = view_info && (view_info->imageViewType == VK_IMAGE_VIEW_TYPE_2D ||
                                         view_info->imageViewType == VK_IMAGE_VIEW_TYPE_2D_ARRAY);
      c->filterCubic = c->filterCubicMinmax =
          view_2d && (features & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_CUBIC_BIT) ? VK_TRUE : VK_FALSE;
      break;
    }
    case VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_IMAGE_FORMAT_PROPERTIES:
      reinterpret_cast<VkSamplerYcbcrConversionImageFormatProperties *>(s)->combinedImageSamplerDescriptorCount = 1;
      break;
    case VK_STRUCTURE_TYPE_HOST_IMAGE_COPY_DEVICE_PERFORMANCE_QUERY: {
      auto *q = reinterpret_cast<VkHostImageCopyDevicePerformanceQuery *>(s);
      const pipe_format pf = vk_format_to_pipe_format(info->format);
      // Tells whether adding host transfer usage would leave the image's layout unchanged. It
      // would if the image is linear or would not be compressed anyway; it would not if the linear
      // component order differs from WZYX. The compression test drops the host transfer bit first,
      // since ubwc_possible refuses every image that has it and would always answer no.
      bool same;
      if (info->tiling == VK_IMAGE_TILING_LINEAR || info->type == VK_IMAGE_TYPE_1D || !tiling_possible(info->format) ||
          (info->usage & VK_IMAGE_USAGE_FRAGMENT_DENSITY_MAP_BIT_EXT))
        same = true;
      else if (zp6_color_swap(pf, TILE6_LINEAR, false) != WZYX)
        same = false;
      else
        same = !ubwc_for(info->usage & ~VK_IMAGE_USAGE_HOST_TRANSFER_BIT);
      q->optimalDeviceAccess = q->identicalMemoryLayout = same ? VK_TRUE : VK_FALSE;
      break;
    }
    case VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_PROPERTIES_EXT: {
      auto *c = reinterpret_cast<VkImageCompressionPropertiesEXT *>(s);
      // This has to agree with the conditions under which an image can really be compressed: a
      // tiled layout, a suitable format and usage, and no request from the caller to disable
      // compression.
      const bool could = info->tiling != VK_IMAGE_TILING_LINEAR && info->type != VK_IMAGE_TYPE_1D &&
                         tiling_possible(info->format) && ubwc_for(info->usage) && !compression_disabled(cc);
      c->imageCompressionFixedRateFlags = 0;
      c->imageCompressionFlags = could ? VK_IMAGE_COMPRESSION_DEFAULT_EXT : VK_IMAGE_COMPRESSION_DISABLED_EXT;
      break;
    }
    default: break;
    }
  }
  return VK_SUCCESS;
}
