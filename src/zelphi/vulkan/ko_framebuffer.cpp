// Framebuffers: the attachment views, render size and tiling configurations,
// and the images of a pass's added multisampled attachments in temporary
// memory the device shares; the internal framebuffer of dynamic rendering.
#include <algorithm>
#include <cstring>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_cmd_buffer.h"
#include "zelphi/vulkan/ko_debug.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_device_memory.h"
#include "zelphi/vulkan/ko_entrypoints.h"
#include "zelphi/vulkan/ko_render_pass.h"

namespace {

// Stands for no extra size, and is the value both framebuffer paths start from. It stays in place
// unless the pass uses a density map and a depth attachment supplies a real size.
constexpr zpl_lrz_fdm_extra_size NO_FDM_EXTRA = {-1, -1};

bool is_depth_stencil(VkFormat f) {
  return vk_format_aspects(f) & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
}

// Both bits are needed: a depth image created without density map offsets, or an offset-capable
// colour image, leaves the framebuffer at NO_FDM_EXTRA.
bool supplies_fdm_extra(VkImageCreateFlags flags, VkImageUsageFlags usage) {
  return (flags & VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT) &&
         (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
}

// Returns null both when the structure is absent from the chain and when it describes too few
// attachments, so one null test covers either case. Because the index is compared with the count,
// a hit for index n means that all lower indices are described too.
const VkFramebufferAttachmentImageInfo *image_info_of(const VkFramebufferCreateInfo *info, uint32_t a) {
  auto *ai = vk_find_in<VkFramebufferAttachmentsCreateInfo>(info->pNext,
                                                            VK_STRUCTURE_TYPE_FRAMEBUFFER_ATTACHMENTS_CREATE_INFO);
  return ai && a < ai->attachmentImageInfoCount ? &ai->pAttachmentImageInfos[a] : nullptr;
}

using fdm_extra_size_fn = zpl_lrz_fdm_extra_size (*)(const zp_dev_info *, uint32_t, uint32_t, uint32_t, uint32_t);
// Indexed by the chip generation minus 6, so chip 7 picks the A7XX entry at index 1. A new
// generation needs its entry at the matching place, as the caller does no bounds check.
constexpr fdm_extra_size_fn fdm_extra_size_fns[3] = {zpl6_lrz_get_max_fdm_extra_size<A6XX>,
                                                     zpl6_lrz_get_max_fdm_extra_size<A7XX>,
                                                     zpl6_lrz_get_max_fdm_extra_size<A8XX>};

// Keeps a temporary's reference with the command buffer; without room the
// reference is dropped and the recording fails.
void keep_temporary(ko_cmd_buffer *cmd, util_dynarray *list, ko_device_memory *mem) {
  // A pass may add only colour or only depth attachments, and the other kind's memory is then
  // null.
  if (!mem) return;
  if (auto *slot = util_dynarray_grow(list, ko_device_memory *, 1)) {
    *slot = mem;
    return;
  }
  ko_destroy_memory(cmd->device, mem);
  ko_cmd_set_error(cmd, VK_ERROR_OUT_OF_HOST_MEMORY);
}

// Rounds up by division, so the alignment need not be a power of two: 5000 aligned to 4096 gives
// 8192. An alignment of 0 leaves the value unchanged instead of dividing by zero.
uint64_t align64(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

} // namespace

// Works in three steps: lay out each added image at an offset within its kind, obtain one
// temporary memory per kind for the summed size, then bind the images and create their views.
// Binding has to wait because the size of the memory is known only after the last image is laid
// out. The caller supplies the arrays and, on success, owns the returned memory references.
VkResult ko_init_msrtss_attachments(ko_device *device, const ko_render_pass *pass, const ko_framebuffer *fb,
                                    const VkFramebufferAttachmentImageInfo *image_infos,
                                    const ko_image_view *const *views, ko_image *images, ko_image_view *out_views,
                                    ko_device_memory **depth_memory, ko_device_memory **color_memory) {
  *depth_memory = *color_memory = nullptr;
  // The pass lists its own attachments after the application's, so index k in the output arrays
  // belongs to pass attachment first + k.
  const uint32_t first = pass->user_attachment_count;
  const uint32_t count = pass->attachment_count - first;
  uint64_t total[2] = {0, 0}; // colour, depth
  for (uint32_t k = 0; k < count; k++) {
    const ko_render_pass_attachment &att = pass->attachments[first + k];
    // The added attachment takes its density map offset flag from the attachment it stands in for.
    // An imageless framebuffer knows that one only by its description, the other paths by its
    // view; with neither, the flag stays off.
    const uint32_t src = att.msrtss_source;
    VkImageCreateFlags flags = 0;
    if (image_infos)
      flags = image_infos[src].flags;
    else if (views && views[src])
      flags = VkImageCreateFlags(views[src]->image->vk.create_flags);
    const bool ds = is_depth_stencil(att.format);
    const VkImageCreateInfo ci = {
        VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        nullptr,
        flags & VK_IMAGE_CREATE_FRAGMENT_DENSITY_MAP_OFFSET_BIT_EXT,
        VK_IMAGE_TYPE_2D,
        att.format,
        {fb->width, fb->height, 1},
        1,
        std::max(pass->view_count, fb->layers),
        VkSampleCountFlagBits(att.samples),
        VK_IMAGE_TILING_OPTIMAL,
        ds ? VkImageUsageFlags(VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)
           : VkImageUsageFlags(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT),
        VK_SHARING_MODE_EXCLUSIVE,
        0,
        nullptr,
        VK_IMAGE_LAYOUT_UNDEFINED};
    ko_image *image = &images[k];
    memset(image, 0, sizeof(*image));
    vk_image_init(&device->vk, &image->vk, &ci);
    const VkResult r = ko_image_init(device, image, &ci, KO_DRM_FORMAT_MOD_INVALID, nullptr, KO_IMAGE_ID_NEW);
    if (r != VK_SUCCESS) return r;
    // The image's place in its kind's memory, bound below.
    image->mem_offset = align64(total[ds], image->layout[0].base_alignment);
    // Images of one kind are packed one after another. With a first image of 5000 bytes and an
    // alignment of 4096, the second starts at 8192 and the total becomes 8192 plus its size. Depth
    // and colour count separately since each has its own memory.
    total[ds] = image->mem_offset + image->total_size;
  }
  // A total of zero means the pass added no attachment of this kind, and no memory is requested
  // for it.
  if (total[1]) {
    const VkResult r = ko_get_msrtss_temporary(device, depth_memory, total[1], true);
    if (r != VK_SUCCESS) return r;
  }
  if (total[0]) {
    const VkResult r = ko_get_msrtss_temporary(device, color_memory, total[0], false);
    if (r != VK_SUCCESS) {
      // The depth reference was already taken, and the caller gets only an error, so it has to be
      // given back here. Clearing the pointer keeps the caller from releasing it a second time.
      if (*depth_memory) ko_destroy_memory(device, *depth_memory);
      *depth_memory = nullptr;
      return r;
    }
  }
  for (uint32_t k = 0; k < count; k++) {
    ko_image *image = &images[k];
    const VkFormat format = VkFormat(image->vk.format);
    ko_device_memory *mem = is_depth_stencil(format) ? *depth_memory : *color_memory;
    image->mem = mem;
    image->iova = mem->iova + image->mem_offset;
    const VkImageViewCreateInfo vi = {
        VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
        nullptr,
        0,
        ko_image_to_handle(image),
        fb->layers >= 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D,
        format,
        {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A},
        {vk_format_aspects(format), 0, 1, 0, std::max(fb->layers, 1u)}};
    // The handle was taken only to fill the view's create info. The image belongs to the driver
    // and is never handed to the application.
    image->vk.base.client_visible = false;
    memset(&out_views[k], 0, sizeof(out_views[k]));
    ko_image_view_init(device, &out_views[k], &vi);
  }
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreateFramebuffer(VkDevice _device, const VkFramebufferCreateInfo *info,
                                                    const VkAllocationCallbacks *alloc, VkFramebuffer *out) {
  VK_FROM_HANDLE(ko_device, device, _device);
  // In this debug mode the common runtime creates the framebuffer, and ko_DestroyFramebuffer tests
  // the same option, so that an object is destroyed by the code that made it.
  if (ko_debug(KO_DEBUG_DYNAMIC)) return vk_common_CreateFramebuffer(_device, info, alloc, out);
  VK_FROM_HANDLE(ko_render_pass, pass, info->renderPass);
  const bool imageless = info->flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT;
  const uint32_t added = pass->attachment_count - pass->user_attachment_count;
  if (!imageless && info->attachmentCount < pass->user_attachment_count)
    return vk_errorf(device, VK_ERROR_UNKNOWN, "framebuffer has %u attachments, its render pass %u",
                     info->attachmentCount, pass->user_attachment_count);
  // The added images copy flags from the described attachments, so each one must be present.
  // Testing the last index is enough, since the descriptions form one array.
  if (imageless && added && !image_info_of(info, pass->user_attachment_count - 1))
    return vk_errorf(device, VK_ERROR_UNKNOWN, "imageless framebuffer describes fewer attachments than its pass");
  ko_framebuffer *fb;
  const ko_image_view **views;
  ko_image *images;
  ko_image_view *msrtss_views;
  VK_MULTIALLOC(ma);
  vk_multialloc_add(&ma, &fb, 1);
  // An imageless framebuffer gets its application views only when the pass begins, so the array
  // then holds just the added ones. Otherwise it has room for the application's views followed by
  // the added views.
  vk_multialloc_add(&ma, &views, added + (imageless ? 0 : pass->user_attachment_count));
  vk_multialloc_add(&ma, &images, added);
  vk_multialloc_add(&ma, &msrtss_views, added);
  // The framebuffer and its arrays are one zeroed block: a single free releases them together, and
  // the temporary memory pointers start out null, which is what the destroy path tests.
  if (!vk_object_multizalloc(&device->vk, &ma, alloc, VK_OBJECT_TYPE_FRAMEBUFFER))
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  fb->attachments = views;
  fb->msrtss_images = images;
  fb->msrtss_views = msrtss_views;
  fb->msrtss_count = added;
  fb->attachment_count = pass->attachment_count;
  fb->width = info->width;
  fb->height = info->height;
  fb->layers = info->layers;
  fb->lrz_fdm_extra = NO_FDM_EXTRA;
  bool fdm_extra_found = false;
  if (!imageless) {
    for (uint32_t a = 0; a < pass->user_attachment_count; a++) {
      const ko_image_view *v = ko_image_view_from_handle(info->pAttachments[a]);
      views[a] = v;
      // The first attachment that qualifies decides, and later ones are ignored. The image already
      // carries the size, computed for its own dimensions.
      if (pass->uses_density_map && !fdm_extra_found && v &&
          supplies_fdm_extra(VkImageCreateFlags(v->image->vk.create_flags), VkImageUsageFlags(v->image->vk.usage))) {
        fb->lrz_fdm_extra = v->image->lrz_fdm_extra;
        fdm_extra_found = true;
      }
    }
  } else if (pass->uses_density_map) {
    for (uint32_t a = 0; a < pass->user_attachment_count && !fdm_extra_found; a++) {
      const VkFramebufferAttachmentImageInfo *ii = image_info_of(info, a);
      if (!ii || !supplies_fdm_extra(ii->flags, ii->usage)) continue;
      const zp_dev_info *dev_info = device->physical_device->info;
      // There is no image to ask yet, so the size is computed from the described width, height and
      // layer count, with the sample count taken from the pass.
      fb->lrz_fdm_extra = fdm_extra_size_fns[dev_info->chip - 6](dev_info, ii->width, ii->height,
                                                                 pass->attachments[a].samples, ii->layerCount);
      fdm_extra_found = true;
    }
  }
  // Comes after the dimensions and the extra size are stored, because the framebuffer is what
  // carries them into the tiling calculation.
  ko_framebuffer_init_tiling_config(fb, device, pass);
  if (added) {
    const VkFramebufferAttachmentImageInfo *image_infos = imageless ? image_info_of(info, 0) : nullptr;
    const VkResult r = ko_init_msrtss_attachments(device, pass, fb, image_infos, imageless ? nullptr : views, images,
                                                  msrtss_views, &fb->msrtss_depth_memory, &fb->msrtss_color_memory);
    if (r != VK_SUCCESS) {
      vk_object_free(&device->vk, alloc, fb);
      return vk_error(device, r);
    }
    // Without application views in the array, the added ones start at index 0; otherwise they
    // follow the application's. For 3 application attachments the first added view sits at index
    // 3, or at 0 when imageless.
    const uint32_t base = imageless ? 0 : pass->user_attachment_count;
    for (uint32_t k = 0; k < added; k++) views[base + k] = &msrtss_views[k];
  }
  *out = ko_framebuffer_to_handle(fb);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL ko_DestroyFramebuffer(VkDevice _device, VkFramebuffer _fb,
                                                 const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(ko_device, device, _device);
  if (ko_debug(KO_DEBUG_DYNAMIC)) return vk_common_DestroyFramebuffer(_device, _fb, alloc);
  VK_FROM_HANDLE(ko_framebuffer, fb, _fb);
  if (!fb) return;
  if (fb->msrtss_depth_memory) ko_destroy_memory(device, fb->msrtss_depth_memory);
  if (fb->msrtss_color_memory) ko_destroy_memory(device, fb->msrtss_color_memory);
  vk_object_free(&device->vk, alloc, fb);
}

// Fills the framebuffer kept in the command buffer's dynamic rendering state. The pass in that
// state must be built first, as the attachment count and density map use are read from it.
// ko_setup_dynamic_msrtss later relies on the dimensions stored here.
void ko_setup_dynamic_framebuffer(ko_cmd_buffer *cmd, const VkRenderingInfo *info) {
  ko_dynamic_rendering *dr = ko_cmd_dynamic_rendering(cmd);
  if (!dr) return;
  ko_framebuffer *fb = &dr->framebuffer;
  const ko_render_pass *pass = &dr->pass;
  fb->base.type = VK_OBJECT_TYPE_FRAMEBUFFER;
  fb->attachment_count = pass->attachment_count;
  fb->attachments = dr->views;
  // The framebuffer starts at the origin, so it must reach the far edge of the render area: an x
  // offset of 64 with a width of 256 gives 320.
  fb->width = info->renderArea.offset.x + info->renderArea.extent.width;
  fb->height = info->renderArea.offset.y + info->renderArea.extent.height;
  // With a view mask the views select the layers and layerCount is ignored, so the framebuffer
  // counts as single-layered.
  fb->layers = info->viewMask ? 1 : info->layerCount;
  fb->lrz_fdm_extra = NO_FDM_EXTRA;
  if (pass->uses_density_map && info->pDepthAttachment && info->pDepthAttachment->imageView)
    fb->lrz_fdm_extra = ko_image_view_from_handle(info->pDepthAttachment->imageView)->image->lrz_fdm_extra;
  ko_framebuffer_init_tiling_config(fb, cmd->device, pass);
}

VkResult ko_setup_dynamic_msrtss(ko_cmd_buffer *cmd) {
  ko_dynamic_rendering *dr = ko_cmd_dynamic_rendering(cmd);
  if (!dr) return VK_ERROR_OUT_OF_HOST_MEMORY;
  const ko_render_pass *pass = &dr->pass;
  // Without added attachments there is nothing to allocate, and the views of the application are
  // already complete.
  if (!pass->has_msrtss_attachments) return VK_SUCCESS;
  ko_device_memory *depth = nullptr, *color = nullptr;
  const VkResult r = ko_init_msrtss_attachments(cmd->device, pass, &dr->framebuffer, nullptr, dr->views,
                                                dr->msrtss_images, dr->msrtss_views, &depth, &color);
  if (r != VK_SUCCESS) {
    // The error is both recorded in the command buffer and returned, so a caller that drops the
    // result still ends up with a failed recording.
    ko_cmd_set_error(cmd, r);
    return vk_error(cmd, r);
  }
  // Puts the added views straight after the application's, at the index the pass gives them.
  for (uint32_t a = pass->user_attachment_count; a < pass->attachment_count; a++)
    dr->views[a] = &dr->msrtss_views[a - pass->user_attachment_count];
  // The recorded commands use this memory when they execute, so the command buffer has to hold the
  // references beyond the end of this rendering.
  keep_temporary(cmd, &cmd->msrtss_depth_memories, depth);
  keep_temporary(cmd, &cmd->msrtss_color_memories, color);
  // Returning the recorded error, not plain success, reports a reference that could not be kept
  // just above.
  return cmd->vk.recorded_error;
}
