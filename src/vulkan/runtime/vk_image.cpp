// Image, image-view, buffer and buffer-view bases.
#include "vulkan/runtime/vk_image.h"

#include <algorithm>

#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_util.h"
#include "vulkan/vk_android_native_buffer.h"
#include "vulkan/wsi/wsi_common.h"

namespace {

// The cast is unchecked, so T must be the struct that belongs to the given sType. The result is
// null when the chain has no such struct, and callers use that to fall back to the base create
// info.
template <typename T>
const T *find(const void *chain, VkStructureType type) {
  return static_cast<const T *>(vk_find_struct_const(chain, type));
}

// Gives null for a format without a pipe equivalent, so callers must test the result before
// reading block sizes.
const util_format_description_record *format_desc(uint32_t format) {
  enum pipe_format p = vk_format_to_pipe_format((VkFormat)format);
  return p == PIPE_FORMAT_NONE ? nullptr : util_format_description(p);
}

// With v = 5 and d = 4 this is (5 + 3) / 4 = 2. A zero divisor leaves v unchanged instead of
// dividing by zero.
uint32_t div_round_up(uint32_t v, uint32_t d) { return d ? (v + d - 1) / d : v; }

} // namespace

// Fills a vk_image whose memory the caller provides, which lets drivers embed it. Every field is
// assigned here, so the memory need not be zeroed for this part. The order matters because later
// fields are derived from the final format and usage.
void vk_image_init(vk_device *device, vk_image *image, const VkImageCreateInfo *info) {
  vk_object_base_init(device, &image->base, VK_OBJECT_TYPE_IMAGE);
  const void *chain = info->pNext;

  auto *flags2 = find<VkImageCreateFlags2CreateInfoKHR>(chain, VK_STRUCTURE_TYPE_IMAGE_CREATE_FLAGS_2_CREATE_INFO_KHR);
  // The chained 64-bit flags replace the 32-bit ones and are not ORed with them. The usage below
  // follows the same rule.
  image->create_flags = flags2 ? flags2->flags : info->flags;
  image->image_type = info->imageType;
  image->format = info->format;
  image->extent = info->extent;
  // Dimensions the image type does not have are forced to 1, so the view code can compute mip
  // extents without looking at the type.
  if (info->imageType == VK_IMAGE_TYPE_1D) image->extent.height = 1;
  if (info->imageType != VK_IMAGE_TYPE_3D) image->extent.depth = 1;
  image->mip_levels = info->mipLevels;
  image->array_layers = info->arrayLayers;
  image->samples = info->samples;
  image->tiling = info->tiling;
  auto *usage2 = find<VkImageUsageFlags2CreateInfoKHR>(chain, VK_STRUCTURE_TYPE_IMAGE_USAGE_FLAGS_2_CREATE_INFO_KHR);
  image->usage = usage2 ? usage2->usage : info->usage;
  image->sharing_mode = info->sharingMode;

  auto *ext_format = find<VkExternalFormatANDROID>(chain, VK_STRUCTURE_TYPE_EXTERNAL_FORMAT_ANDROID);
  // A nonzero external format replaces the format. This has to happen before the aspects and
  // ahb_format are derived, as both read image->format.
  if (ext_format && ext_format->externalFormat) image->format = (uint32_t)ext_format->externalFormat;
  image->aspects = vk_format_aspects((VkFormat)image->format);

  // Stays zero for formats without stencil. Otherwise the 64-bit struct wins over the older one,
  // and with neither the stencil aspect shares the image's usage.
  image->stencil_usage = 0;
  if (image->aspects & VK_IMAGE_ASPECT_STENCIL_BIT) {
    auto *s2 = find<VkImageStencilUsage2CreateInfoKHR>(chain, VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_2_CREATE_INFO_KHR);
    auto *s1 = find<VkImageStencilUsageCreateInfo>(chain, VK_STRUCTURE_TYPE_IMAGE_STENCIL_USAGE_CREATE_INFO);
    image->stencil_usage = s2 ? s2->stencilUsage : s1 ? s1->stencilUsage : image->usage;
  }

  auto *ext_mem = find<VkExternalMemoryImageCreateInfo>(chain, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
  image->external_handle_types = ext_mem ? ext_mem->handleTypes : 0;
  auto *compression = find<VkImageCompressionControlEXT>(chain, VK_STRUCTURE_TYPE_IMAGE_COMPRESSION_CONTROL_EXT);
  image->compression_flags = compression ? compression->flags : 0;
  auto *wsi = find<wsi_image_create_info>(chain, VK_STRUCTURE_TYPE_WSI_IMAGE_CREATE_INFO_ZUNA);
  image->wsi_scanout = wsi && wsi->scanout;
  // No modifier is chosen here, so the field starts out as invalid instead of zero, which is the
  // linear modifier.
  image->drm_format_modifier = VK_DRM_FORMAT_MOD_INVALID_ZUNA;

  // Later checks override earlier ones: a native buffer beats a hardware buffer handle type, and a
  // non-null swapchain beats both. An image with all three ends as SWAPCHAIN.
  image->android_buffer_type = VK_ANDROID_BUFFER_NONE;
  if (image->external_handle_types & VK_EXTERNAL_MEMORY_HANDLE_TYPE_ANDROID_HARDWARE_BUFFER_BIT_ANDROID)
    image->android_buffer_type = VK_ANDROID_BUFFER_HARDWARE;
  if (vk_find_struct_const(chain, VK_STRUCTURE_TYPE_NATIVE_BUFFER_ANDROID))
    image->android_buffer_type = VK_ANDROID_BUFFER_NATIVE;
  auto *swapchain = find<VkImageSwapchainCreateInfoKHR>(chain, VK_STRUCTURE_TYPE_IMAGE_SWAPCHAIN_CREATE_INFO_KHR);
  if (swapchain && swapchain->swapchain != VK_NULL_HANDLE) image->android_buffer_type = VK_ANDROID_BUFFER_SWAPCHAIN;
  // Null means vk_image_destroy has no memory to free. Code that gives the image its own memory
  // must store the handle here.
  image->owned_memory = VK_NULL_HANDLE;
  image->ahb_format = vk_image_format_to_ahb_format((VkFormat)image->format);
  image->deferred_create_info = nullptr;
}

// The size is that of the driver's own struct, which must begin with vk_image. Its remaining bytes
// are zeroed, and null is returned when allocation fails.
void *vk_image_create(vk_device *device, const VkImageCreateInfo *info, const VkAllocationCallbacks *alloc,
                      size_t size) {
  // Allocates raw zeroed memory and not an object, because vk_image_init sets up the object base
  // itself.
  auto *image = static_cast<vk_image *>(vk_zalloc2(&device->alloc, alloc, size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (!image) return nullptr;
  vk_image_init(device, image, info);
  return image;
}

// Releases what the image owns before the image, since both owned fields are read from it. The
// allocator must be compatible with the one used at creation.
void vk_image_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_image *image) {
  if (image->owned_memory != VK_NULL_HANDLE)
    device->dispatch_table.FreeMemory(vk_device_to_handle(device), image->owned_memory, alloc);
  vk_free2(&device->alloc, alloc, image->deferred_create_info);
  vk_object_free(device, alloc, image);
}

// Derives all view fields in numbered steps that depend on each other: layers need the mip extent,
// the block conversion changes that extent, and storage slices use the results of both. The image
// must already be initialized, and the view keeps a plain pointer to it.
void vk_image_view_init(vk_device *device, vk_image_view *view, const VkImageViewCreateInfo *info) {
  vk_object_base_init(device, &view->base, VK_OBJECT_TYPE_IMAGE_VIEW);
  vk_image *image = vk_image_from_handle(info->image);
  const VkImageSubresourceRange &range = info->subresourceRange;

  view->create_flags = info->flags;
  view->image = image;
  view->view_type = info->viewType;
  // An undefined format takes the image's, which may be an external format set by vk_image_init.
  view->format = info->format == VK_FORMAT_UNDEFINED ? image->format : (uint32_t)info->format;

  // 1. Aspects and the format of the selected aspects.
  if (info->flags & VK_IMAGE_VIEW_CREATE_DRIVER_INTERNAL_BIT_ZUNA) {
    view->aspects = range.aspectMask;
    view->view_format = view->format;
  } else {
    // The color aspect stands for whatever aspects the image's format has. Any other mask is used
    // as given.
    view->aspects = range.aspectMask == VK_IMAGE_ASPECT_COLOR_BIT ? image->aspects : range.aspectMask;
    // Only view_format is narrowed to a single aspect, while format keeps the combined value. For
    // depth, VK_FORMAT_D24_UNORM_S8_UINT is 129, and 129 - 4 = 125 is
    // VK_FORMAT_X8_D24_UNORM_PACK32.
    view->view_format = view->format;
    if (view->aspects == VK_IMAGE_ASPECT_STENCIL_BIT) {
      view->view_format = VK_FORMAT_S8_UINT;
    } else if (view->aspects == VK_IMAGE_ASPECT_DEPTH_BIT &&
               (view->format == VK_FORMAT_D16_UNORM_S8_UINT || view->format == VK_FORMAT_D24_UNORM_S8_UINT ||
                view->format == VK_FORMAT_D32_SFLOAT_S8_UINT)) {
      // D16_UNORM_S8_UINT -> D16_UNORM and so on: four values down.
      view->view_format = view->format - 4;
    }
  }

  const VkComponentSwizzle comps[4] = {info->components.r, info->components.g, info->components.b,
                                       info->components.a};
  // Identity becomes the component of its own position, so readers never meet it. At i = 2 it is
  // VK_COMPONENT_SWIZZLE_R + 2, which is blue.
  for (int i = 0; i < 4; i++)
    view->swizzle[i] = comps[i] == VK_COMPONENT_SWIZZLE_IDENTITY ? (VkComponentSwizzle)(VK_COMPONENT_SWIZZLE_R + i)
                                                                 : comps[i];

  // 2. Levels; 3. the base level's extent.
  view->base_mip_level = range.baseMipLevel;
  // With 10 levels and base level 3, the remaining count is 7.
  view->level_count =
      range.levelCount == VK_REMAINING_MIP_LEVELS ? image->mip_levels - range.baseMipLevel : range.levelCount;
  uint32_t lvl = range.baseMipLevel;
  // A shift by 32 or more is undefined in C++, hence the test. The result never drops below 1: at
  // level 3 a size of 100 gives 12, and a size of 5 gives 1 instead of 0.
  auto mip = [lvl](uint32_t v) { return lvl >= 32 ? 1u : std::max(1u, v >> lvl); };
  view->extent = {mip(image->extent.width), mip(image->extent.height), mip(image->extent.depth)};

  // 4. Layers: a 2D view of a 3D image sees the base level's slices.
  bool slices_as_layers = image->image_type == VK_IMAGE_TYPE_3D &&
                          (info->viewType == VK_IMAGE_VIEW_TYPE_2D || info->viewType == VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  view->base_array_layer = range.baseArrayLayer;
  // For slices, the remaining count uses the depth of the base level and not of the image. A 3D
  // image of depth 16 viewed from level 2 has 4 slices, so base layer 1 leaves 3. This must run
  // before the extent is converted to blocks.
  if (range.layerCount == VK_REMAINING_ARRAY_LAYERS)
    view->layer_count = (slices_as_layers ? view->extent.depth : image->array_layers) - range.baseArrayLayer;
  else
    view->layer_count = range.layerCount;

  // 5. An uncompressed view of a compressed image counts blocks.
  const util_format_description_record *img_desc = format_desc(image->format);
  const util_format_description_record *view_desc = format_desc(view->view_format);
  // A view format without a description also counts as uncompressed. Rounding comes after the mip
  // step: with 4x4 blocks, a width of 10 at level 1 is 5 texels and so 2 blocks, whereas
  // converting first would give 3 blocks and then 1.
  if (img_desc && img_desc->block_width >= 2 && (!view_desc || view_desc->block_width <= 1)) {
    view->extent.width = div_round_up(view->extent.width, img_desc->block_width);
    view->extent.height = div_round_up(view->extent.height, img_desc->block_height);
    view->extent.depth = div_round_up(view->extent.depth, img_desc->block_depth);
  }

  // 6. Storage slices.
  view->storage_slice_offset = 0;
  // The default covers the full depth of the view, which is 1 for images that are not 3D.
  view->storage_slice_count = view->extent.depth;
  if (image->image_type == VK_IMAGE_TYPE_3D) {
    if (info->viewType == VK_IMAGE_VIEW_TYPE_3D) {
      auto *sliced =
          find<VkImageViewSlicedCreateInfoEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_VIEW_SLICED_CREATE_INFO_EXT);
      // Only a 3D view can be narrowed to a slice range this way. The remaining count is taken
      // from the view's depth, so at depth 8 an offset of 3 leaves 5.
      if (sliced) {
        view->storage_slice_offset = sliced->sliceOffset;
        view->storage_slice_count = sliced->sliceCount == VK_REMAINING_3D_SLICES_EXT
                                        ? view->extent.depth - sliced->sliceOffset
                                        : sliced->sliceCount;
      }
    } else {
      // For other views of a 3D image the layers are slices, so the layer range computed in step 4
      // is reused.
      view->storage_slice_offset = view->base_array_layer;
      view->storage_slice_count = view->layer_count;
    }
  }

  auto *min_lod =
      find<VkImageViewMinLodCreateInfoEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_VIEW_MIN_LOD_CREATE_INFO_EXT);
  view->min_lod = min_lod ? min_lod->minLod : 0.0f;

  // 7. Usage.
  uint64_t usage = image->usage;
  // Without an explicit usage, a stencil view gets the stencil usage, and a view of both aspects
  // gets only what both allow. If depth allows sampling and attachment use but stencil only
  // sampling, the view can only be sampled.
  if (view->aspects == VK_IMAGE_ASPECT_STENCIL_BIT) usage = image->stencil_usage;
  else if (view->aspects == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))
    usage = image->usage & image->stencil_usage;
  auto *u2 = find<VkImageViewUsage2CreateInfoKHR>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_2_CREATE_INFO_KHR);
  auto *u1 = find<VkImageViewUsageCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO);
  // A chained usage is taken as given and replaces the inherited one, with the 64-bit struct
  // first.
  view->usage = u2 ? u2->usage : u1 ? u1->usage : usage;
}

// Allocates size bytes for a driver struct that begins with vk_buffer. The object base is set up
// by the allocation, and null is returned when it fails.
void *vk_buffer_create(vk_device *device, const VkBufferCreateInfo *info, const VkAllocationCallbacks *alloc,
                       size_t size) {
  auto *buffer = static_cast<vk_buffer *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_BUFFER));
  if (!buffer) return nullptr;
  buffer->create_flags = info->flags;
  buffer->size = info->size;
  auto *u2 = find<VkBufferUsageFlags2CreateInfo>(info->pNext, VK_STRUCTURE_TYPE_BUFFER_USAGE_FLAGS_2_CREATE_INFO);
  buffer->usage = u2 ? u2->usage : info->usage;
  buffer->device_address = 0;
  bool sparse = info->flags & VK_BUFFER_CREATE_SPARSE_BINDING_BIT;
  bool prot = info->flags & VK_BUFFER_CREATE_PROTECTED_BIT;
  // Reads buffer->usage and not info->usage, so storage or transform feedback use given only in
  // the chained flags counts too. An unprotected, non-sparse storage buffer gets 0x2 | 0x4 = 0x6.
  buffer->address_flags = (prot ? 0x1u : 0) | (sparse ? 0 : 0x2u) |
                          (buffer->usage & VK_BUFFER_USAGE_STORAGE_BUFFER_BIT ? 0x4u : 0) |
                          (buffer->usage & VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT ? 0x10u : 0);
  // The bits are numbered differently from address_flags: here 0x2 is set for sparse buffers,
  // while there it is set for those that are not.
  buffer->memory_flags = (sparse ? 0x2u : 0) | (prot ? 0x4u : 0);
  return buffer;
}

void vk_buffer_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_buffer *buffer) {
  vk_object_free(device, alloc, buffer);
}

// The buffer must be valid, as its size is read for VK_WHOLE_SIZE. The view keeps only a pointer
// to it and does not own it.
void *vk_buffer_view_create(vk_device *device, const VkBufferViewCreateInfo *info,
                            const VkAllocationCallbacks *alloc, size_t size) {
  auto *view = static_cast<vk_buffer_view *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_BUFFER_VIEW));
  if (!view) return nullptr;
  view->buffer = vk_buffer_from_handle(info->buffer);
  view->format = info->format;
  view->offset = info->offset;
  // A 1000-byte buffer with offset 200 gives a whole-size range of 800.
  view->range = info->range == VK_WHOLE_SIZE ? view->buffer->size - info->offset : info->range;
  const util_format_description_record *desc = format_desc(info->format);
  // Falls back to one byte when the format has no description or less than 8 bits per block, which
  // also rules out division by zero.
  uint64_t element_size = desc && desc->block_bits >= 8 ? desc->block_bits / 8 : 1;
  // Division drops a partial last element: a range of 100 with 16-byte elements gives 6.
  view->elements = view->range / element_size;
  return view;
}

void vk_buffer_view_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_buffer_view *view) {
  vk_object_free(device, alloc, view);
}

// The aspect must be a single bit. It only matters for the two mixed depth-stencil layouts, where
// one aspect is read-only and the other is an attachment, and a mask of both bits would match
// neither.
bool vk_image_layout_is_read_only(VkImageLayout layout, VkImageAspectFlagBits aspect) {
  switch (layout) {
  case VK_IMAGE_LAYOUT_UNDEFINED:
  case VK_IMAGE_LAYOUT_PREINITIALIZED:
  case VK_IMAGE_LAYOUT_ZERO_INITIALIZED_EXT:
  case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
  case VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR:
  case VK_IMAGE_LAYOUT_FRAGMENT_DENSITY_MAP_OPTIMAL_EXT: return true;
  case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL: return aspect == VK_IMAGE_ASPECT_DEPTH_BIT;
  case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL: return aspect == VK_IMAGE_ASPECT_STENCIL_BIT;
  // Unlisted layouts, VK_IMAGE_LAYOUT_GENERAL among them, count as writable, so a new read-only
  // layout must be added above to be recognized.
  default: return false;
  }
}

// Reduces a combined layout to its depth half. DEPTH_READ_ONLY_STENCIL_ATTACHMENT becomes depth
// read-only here and stencil attachment in vk_image_layout_stencil_only. Layouts that are not
// listed, such as GENERAL, pass through unchanged.
VkImageLayout vk_image_layout_depth_only(VkImageLayout layout) {
  switch (layout) {
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL: return VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL:
  case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL: return VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
  default: return layout;
  }
}

// Mirrors vk_image_layout_depth_only, with the two mixed layouts swapped between the groups.
VkImageLayout vk_image_layout_stencil_only(VkImageLayout layout) {
  switch (layout) {
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_STENCIL_ATTACHMENT_OPTIMAL:
  case VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL: return VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL;
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_STENCIL_READ_ONLY_OPTIMAL:
  case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL: return VK_IMAGE_LAYOUT_STENCIL_READ_ONLY_OPTIMAL;
  default: return layout;
  }
}

VkImageLayout vk_att_ref_stencil_layout(const VkAttachmentReference2 *ref,
                                        const VkAttachmentDescription2 *attachments) {
  // Must come first, because VK_ATTACHMENT_UNUSED is not a valid index into the attachments array.
  if (ref->attachment == VK_ATTACHMENT_UNUSED) return VK_IMAGE_LAYOUT_UNDEFINED;
  if (!(vk_format_aspects(attachments[ref->attachment].format) & VK_IMAGE_ASPECT_STENCIL_BIT))
    return VK_IMAGE_LAYOUT_UNDEFINED;
  auto *s = find<VkAttachmentReferenceStencilLayout>(ref->pNext, VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_STENCIL_LAYOUT);
  // Without the chained struct the reference's layout covers both aspects, and it is returned
  // without being reduced to its stencil half.
  return s ? s->stencilLayout : ref->layout;
}

// Undefined means the format has no stencil. Otherwise final selects between the end and the start
// of the render pass, using the chained stencil layouts if present and the shared ones if not.
VkImageLayout vk_att_desc_stencil_layout(const VkAttachmentDescription2 *desc, bool final) {
  if (!(vk_format_aspects(desc->format) & VK_IMAGE_ASPECT_STENCIL_BIT)) return VK_IMAGE_LAYOUT_UNDEFINED;
  auto *s =
      find<VkAttachmentDescriptionStencilLayout>(desc->pNext, VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_STENCIL_LAYOUT);
  if (s) return final ? s->stencilFinalLayout : s->stencilInitialLayout;
  return final ? desc->finalLayout : desc->initialLayout;
}
