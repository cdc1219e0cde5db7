// Render-pass objects: the first version rebuilt as a create info 2, and the
// flat model the common vkCreateRenderPass2 derives from a create info 2.
#include "vulkan/runtime/vk_render_pass.h"

#include <vector>

#include "vulkan/runtime/vk_alloc.h"
#include "vulkan/runtime/vk_android.h"
#include "vulkan/runtime/vk_command_buffer.h"
#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_format.h"
#include "vulkan/runtime/vk_graphics_state.h"
#include "vulkan/runtime/vk_image.h"
#include "vulkan/runtime/vk_util.h"

namespace {

// Callers test the result for null and take a missing struct to mean that the feature it describes
// is not in use.
template <typename T> const T *find(const void *chain, VkStructureType type) {
  return static_cast<const T *>(vk_find_struct_const(chain, type));
}

// The aspect mask only matters for input references. The other callers pass 0, and fill_ref takes
// the aspects of non-input references from the attachment format instead.
VkAttachmentReference2 ref2(const VkAttachmentReference &r, VkImageAspectFlags aspects) {
  return {VK_STRUCTURE_TYPE_ATTACHMENT_REFERENCE_2, nullptr, r.attachment, r.layout, aspects};
}

// Each constant is a distinct single bit, so they can be ORed together. The shading rate bit and
// both feedback loop bits are stored per subpass in pipeline_flags, while the density map bit is
// added only when vk_get_pipeline_rendering_flags is called, because the density map belongs to
// the whole pass.
constexpr uint64_t FSR_ATTACHMENT_FLAG = 0x200000, FDM_ATTACHMENT_FLAG = 0x400000;
constexpr uint64_t COLOR_FEEDBACK_LOOP = 0x2000000, DS_FEEDBACK_LOOP = 0x4000000;

} // namespace

extern "C" {

// Works in three steps: count the references, build the version 2 structs in one temporary block,
// then call the device's CreateRenderPass2 and free the block. The result of that call is returned
// unchanged.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateRenderPass(VkDevice _device, const VkRenderPassCreateInfo *info,
                                                          const VkAllocationCallbacks *pAllocator,
                                                          VkRenderPass *pRenderPass) {
  vk_device *device = vk_device_from_handle(_device);
  // This count sizes the refs array and has to follow the same conditions as the filling loop
  // below, or the loop would write past the block. A subpass with 1 input, 2 colors with resolves
  // and a depth/stencil reference needs 1 + 2 + 2 + 1 = 6 entries.
  uint32_t ref_count = 0;
  for (uint32_t i = 0; i < info->subpassCount; i++) {
    const auto &s = info->pSubpasses[i];
    ref_count += s.inputAttachmentCount + s.colorAttachmentCount;
    // A resolve array has no count of its own; it holds one entry per color attachment.
    if (s.pResolveAttachments) ref_count += s.colorAttachmentCount;
    if (s.pDepthStencilAttachment) ref_count++;
  }
  VK_MULTIALLOC(ma);
  VkRenderPassCreateInfo2 *create;
  VkSubpassDescription2 *subpasses;
  VkAttachmentDescription2 *attachments;
  VkSubpassDependency2 *dependencies;
  VkAttachmentReference2 *refs;
  // The create info is added first, so its address is that of the whole block and the single
  // vk_free2 below releases all five arrays.
  vk_multialloc_add(&ma, &create, 1, 8);
  vk_multialloc_add(&ma, &subpasses, info->subpassCount, 8);
  vk_multialloc_add(&ma, &attachments, info->attachmentCount, 8);
  vk_multialloc_add(&ma, &dependencies, info->dependencyCount, 8);
  vk_multialloc_add(&ma, &refs, ref_count, 8);
  // Command scope fits because the block does not outlive this call. It also means
  // CreateRenderPass2 must copy whatever it wants to keep.
  if (!vk_multialloc_zalloc(&ma, vk_alloc_choose(&device->alloc, pAllocator), VK_SYSTEM_ALLOCATION_SCOPE_COMMAND))
    return VK_ERROR_OUT_OF_HOST_MEMORY;

  auto *mv = find<VkRenderPassMultiviewCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_MULTIVIEW_CREATE_INFO);
  auto *aspect_info = find<VkRenderPassInputAttachmentAspectCreateInfo>(
      info->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_INPUT_ATTACHMENT_ASPECT_CREATE_INFO);

  for (uint32_t i = 0; i < info->attachmentCount; i++) {
    const auto &a = info->pAttachments[i];
    attachments[i] = {VK_STRUCTURE_TYPE_ATTACHMENT_DESCRIPTION_2, nullptr, a.flags, a.format, a.samples, a.loadOp,
                      a.storeOp, a.stencilLoadOp, a.stencilStoreOp, a.initialLayout, a.finalLayout};
  }
  for (uint32_t i = 0; i < info->dependencyCount; i++) {
    const auto &d = info->pDependencies[i];
    // A multiview struct may carry zero dependencies, in which case pViewOffsets must not be read
    // and the offset is 0.
    int32_t offset = mv && mv->dependencyCount ? mv->pViewOffsets[i] : 0;
    dependencies[i] = {VK_STRUCTURE_TYPE_SUBPASS_DEPENDENCY_2, nullptr, d.srcSubpass, d.dstSubpass, d.srcStageMask,
                       d.dstStageMask, d.srcAccessMask, d.dstAccessMask, d.dependencyFlags, offset};
  }
  // Cursor into refs. Each subpass takes its entries in the order inputs, colors, resolves,
  // depth/stencil, and the cursor is never reset between subpasses.
  VkAttachmentReference2 *next = refs;
  for (uint32_t i = 0; i < info->subpassCount; i++) {
    const auto &s = info->pSubpasses[i];
    auto &d = subpasses[i];
    // Clears all the other members, so the resolve and depth/stencil pointers stay null when the
    // subpass has none.
    d = {VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_2};
    d.flags = s.flags;
    d.pipelineBindPoint = s.pipelineBindPoint;
    // As with the view offsets, a subpassCount of zero means that no masks were given. A view mask
    // of 0 then marks the subpass as not multiview.
    d.viewMask = mv && mv->subpassCount ? mv->pViewMasks[i] : 0;
    d.preserveAttachmentCount = s.preserveAttachmentCount;
    // Borrowed from the caller's array, not copied, which is enough for the duration of the call.
    d.pPreserveAttachments = s.pPreserveAttachments;
    d.inputAttachmentCount = s.inputAttachmentCount;
    d.pInputAttachments = next;
    for (uint32_t j = 0; j < s.inputAttachmentCount; j++) {
      const auto &r = s.pInputAttachments[j];
      // Version 1 references carry no aspects, so the default is every aspect of the attachment's
      // format. The test for an unused reference comes first because VK_ATTACHMENT_UNUSED would
      // index far outside pAttachments.
      VkImageAspectFlags aspects =
          r.attachment == VK_ATTACHMENT_UNUSED ? 0 : vk_format_aspects(info->pAttachments[r.attachment].format);
      next[j] = ref2(r, aspects);
    }
    // Explicit aspects replace the defaults set just above. This has to run before the cursor
    // moves on, since next still points at this subpass's first input and is indexed by
    // inputAttachmentIndex.
    if (aspect_info)
      for (uint32_t k = 0; k < aspect_info->aspectReferenceCount; k++) {
        const auto &ar = aspect_info->pAspectReferences[k];
        // The list covers all subpasses, so entries for other subpasses are skipped. The range
        // check keeps a too large index from overwriting the color references that follow.
        if (ar.subpass == i && ar.inputAttachmentIndex < s.inputAttachmentCount)
          next[ar.inputAttachmentIndex].aspectMask = ar.aspectMask;
      }
    next += s.inputAttachmentCount;
    d.colorAttachmentCount = s.colorAttachmentCount;
    d.pColorAttachments = next;
    for (uint32_t j = 0; j < s.colorAttachmentCount; j++) *next++ = ref2(s.pColorAttachments[j], 0);
    if (s.pResolveAttachments) {
      d.pResolveAttachments = next;
      for (uint32_t j = 0; j < s.colorAttachmentCount; j++) *next++ = ref2(s.pResolveAttachments[j], 0);
    }
    if (s.pDepthStencilAttachment) {
      d.pDepthStencilAttachment = next;
      *next++ = ref2(*s.pDepthStencilAttachment, 0);
    }
  }
  *create = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO_2,
             info->pNext,
             info->flags,
             info->attachmentCount,
             attachments,
             info->subpassCount,
             subpasses,
             info->dependencyCount,
             dependencies,
             mv ? mv->correlationMaskCount : 0,
             mv ? mv->pCorrelationMasks : nullptr};
  // Going through the dispatch table reaches a driver's own CreateRenderPass2 if it has one. The
  // pNext chain is passed along as it came, so structs such as the fragment density map info are
  // still found there.
  VkResult r = device->dispatch_table.CreateRenderPass2(_device, create, pAllocator, pRenderPass);
  vk_free2(&device->alloc, pAllocator, create);
  return r;
}

} // extern "C"

namespace {

// Splits the layouts so that initial_layout and final_layout describe the color or depth part, and
// the stencil fields describe the stencil part on its own.
void fill_attachment(vk_render_pass_attachment *a, const VkAttachmentDescription2 *d) {
  a->format = uint32_t(d->format);
  a->flags = d->flags;
  a->aspects = vk_format_aspects(d->format);
  a->samples = uint32_t(d->samples);
  a->load_op = uint32_t(d->loadOp);
  a->store_op = uint32_t(d->storeOp);
  a->stencil_load_op = uint32_t(d->stencilLoadOp);
  a->stencil_store_op = uint32_t(d->stencilStoreOp);
  a->initial_layout = uint32_t(d->initialLayout);
  a->final_layout = uint32_t(d->finalLayout);
  // The stencil layouts are read from the description itself, so the narrowing of the main layouts
  // below does not affect them.
  a->initial_stencil_layout = uint32_t(vk_att_desc_stencil_layout(d, false));
  a->final_stencil_layout = uint32_t(vk_att_desc_stencil_layout(d, true));
  // With a depth aspect the main layout is narrowed to depth. A stencil-only format has nothing
  // for the main layout to describe, so it becomes undefined. Color formats match neither branch
  // and keep the layouts as given.
  if (a->aspects & VK_IMAGE_ASPECT_DEPTH_BIT) {
    a->initial_layout = uint32_t(vk_image_layout_depth_only(VkImageLayout(a->initial_layout)));
    a->final_layout = uint32_t(vk_image_layout_depth_only(VkImageLayout(a->final_layout)));
  } else if (a->aspects == VK_IMAGE_ASPECT_STENCIL_BIT) {
    a->initial_layout = a->final_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  if (a->aspects & VK_IMAGE_ASPECT_STENCIL_BIT) {
    a->initial_stencil_layout = uint32_t(vk_image_layout_stencil_only(VkImageLayout(a->initial_stencil_layout)));
    a->final_stencil_layout = uint32_t(vk_image_layout_stencil_only(VkImageLayout(a->final_stencil_layout)));
  }
  a->has_external_format = vk_android_rp_attachment_has_external_format(d);
}

// Writes one record, using the same depth and stencil layout split as fill_attachment. An unused
// reference still yields a valid record, with everything zero except the attachment index.
void fill_ref(vk_subpass_attachment *rec, const VkAttachmentReference2 *ref, const VkRenderPassCreateInfo2 *info,
              uint32_t usage, bool input) {
  *rec = {};
  // Zero is a real attachment index, so clearing the record is not enough to mark it unused. The
  // marker must also be in place before the early return.
  rec->attachment = VK_ATTACHMENT_UNUSED;
  if (!ref || ref->attachment == VK_ATTACHMENT_UNUSED) return;
  rec->attachment = ref->attachment;
  // An input reference may read just one aspect of a depth/stencil image, so its own mask is kept.
  // Other uses touch every aspect of the format.
  rec->aspects = input ? ref->aspectMask : vk_format_aspects(info->pAttachments[ref->attachment].format);
  rec->usage = usage;
  VkImageLayout layout = ref->layout;
  VkImageLayout stencil = vk_att_ref_stencil_layout(ref, info->pAttachments);
  if (rec->aspects & VK_IMAGE_ASPECT_DEPTH_BIT)
    layout = vk_image_layout_depth_only(layout);
  else if (rec->aspects == VK_IMAGE_ASPECT_STENCIL_BIT)
    layout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (rec->aspects & VK_IMAGE_ASPECT_STENCIL_BIT) stencil = vk_image_layout_stencil_only(stencil);
  rec->layout = uint32_t(layout);
  rec->stencil_layout = uint32_t(stencil);
}

// Accepts null as well as an unused record, so optional pointers can be passed directly.
bool used(const vk_subpass_attachment *r) { return r && r->attachment != VK_ATTACHMENT_UNUSED; }

} // namespace

extern "C" {

// Counts first, makes one zeroed allocation, then fills it subpass by subpass. Uses per view and
// dependencies follow once all subpasses are known. Nothing can fail after the allocation, so
// there is no cleanup path.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateRenderPass2(VkDevice _device, const VkRenderPassCreateInfo2 *info,
                                                           const VkAllocationCallbacks *pAllocator,
                                                           VkRenderPass *pRenderPass) {
  vk_device *device = vk_device_from_handle(_device);
  // record_count must match how far the record cursor advances below. Color, color resolve and
  // depth/stencil slots are counted even when unused, whereas depth/stencil resolve and shading
  // rate slots are counted only when used.
  uint32_t record_count = 0, color_count = 0;
  for (uint32_t i = 0; i < info->subpassCount; i++) {
    const auto &s = info->pSubpasses[i];
    record_count += s.inputAttachmentCount + s.colorAttachmentCount;
    if (s.pResolveAttachments) record_count += s.colorAttachmentCount;
    if (s.pDepthStencilAttachment) record_count++;
    auto *dsr = find<VkSubpassDescriptionDepthStencilResolve>(
        s.pNext, VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
    if (dsr && dsr->pDepthStencilResolveAttachment &&
        dsr->pDepthStencilResolveAttachment->attachment != VK_ATTACHMENT_UNUSED)
      record_count++;
    auto *fsr = find<VkFragmentShadingRateAttachmentInfoKHR>(
        s.pNext, VK_STRUCTURE_TYPE_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR);
    if (fsr && fsr->pFragmentShadingRateAttachment &&
        fsr->pFragmentShadingRateAttachment->attachment != VK_ATTACHMENT_UNUSED)
      record_count++;
    color_count += s.colorAttachmentCount;
  }

  VK_MULTIALLOC(ma);
  vk_render_pass *pass;
  vk_render_pass_attachment *attachments;
  vk_subpass *subpasses;
  vk_subpass_dependency *dependencies;
  vk_subpass_attachment *records;
  uint32_t *color_formats, *color_samples;
  // The pass comes first because the block is later freed through its pointer. Everything it
  // points to lives in the same allocation and shares its lifetime.
  vk_multialloc_add(&ma, &pass, 1);
  vk_multialloc_add(&ma, &attachments, info->attachmentCount);
  vk_multialloc_add(&ma, &subpasses, info->subpassCount);
  vk_multialloc_add(&ma, &dependencies, info->dependencyCount);
  vk_multialloc_add(&ma, &records, record_count);
  vk_multialloc_add(&ma, &color_formats, color_count);
  vk_multialloc_add(&ma, &color_samples, color_count);
  // The zeroing is relied on below: optional pointers stay null unless set, and view_mask and
  // pipeline_flags are built up with OR from 0.
  if (!vk_object_multizalloc(device, &ma, pAllocator, VK_OBJECT_TYPE_RENDER_PASS)) return VK_ERROR_OUT_OF_HOST_MEMORY;

  pass->attachment_count = info->attachmentCount;
  pass->attachments = attachments;
  pass->subpass_count = info->subpassCount;
  pass->subpasses = subpasses;
  pass->dependency_count = info->dependencyCount;
  pass->dependencies = dependencies;
  for (uint32_t i = 0; i < info->attachmentCount; i++) fill_attachment(&attachments[i], &info->pAttachments[i]);

  // These cursors run through the shared arrays without being reset, so each subpass owns a
  // contiguous slice of each.
  vk_subpass_attachment *next = records;
  uint32_t *next_format = color_formats, *next_samples = color_samples;
  for (uint32_t i = 0; i < info->subpassCount; i++) {
    const auto &d = info->pSubpasses[i];
    vk_subpass *s = &subpasses[i];
    // Marks the start of all records of this subpass. Inputs, colors, resolves, depth/stencil and
    // shading rate follow without gaps, so later loops can visit every use through this one
    // pointer.
    s->attachments = next;
    s->input_count = d.inputAttachmentCount;
    s->inputs = next;
    for (uint32_t j = 0; j < d.inputAttachmentCount; j++)
      fill_ref(next++, &d.pInputAttachments[j], info, VK_SUBPASS_ATTACHMENT_USAGE_INPUT, true);
    s->color_count = d.colorAttachmentCount;
    s->colors = next;
    for (uint32_t j = 0; j < d.colorAttachmentCount; j++)
      fill_ref(next++, &d.pColorAttachments[j], info, VK_SUBPASS_ATTACHMENT_USAGE_COLOR, false);
    if (d.pResolveAttachments) {
      s->color_resolve_count = d.colorAttachmentCount;
      s->color_resolves = next;
      for (uint32_t j = 0; j < d.colorAttachmentCount; j++) {
        fill_ref(next, &d.pResolveAttachments[j], info, VK_SUBPASS_ATTACHMENT_USAGE_RESOLVE, false);
        // The resolve link is set only for a real target, but the slot is consumed either way so
        // that color_resolves[j] stays paired with colors[j].
        if (used(next)) s->colors[j].resolve = next;
        next++;
      }
    }
    if (d.pDepthStencilAttachment) {
      fill_ref(next, d.pDepthStencilAttachment, info, VK_SUBPASS_ATTACHMENT_USAGE_DEPTH_STENCIL, false);
      // An unused reference leaves depth_stencil null, so a null test is enough later on. The slot
      // was counted and is still skipped over.
      if (used(next)) s->depth_stencil = next;
      next++;
    }
    auto *dsr = find<VkSubpassDescriptionDepthStencilResolve>(
        d.pNext, VK_STRUCTURE_TYPE_SUBPASS_DESCRIPTION_DEPTH_STENCIL_RESOLVE);
    auto *msrtss = find<VkMultisampledRenderToSingleSampledInfoEXT>(
        d.pNext, VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT);
    bool msrtss_on = msrtss && msrtss->multisampledRenderToSingleSampledEnable;
    // The condition is the same as in the counting loop. Relaxing it here alone would run past the
    // end of the records.
    if (dsr && dsr->pDepthStencilResolveAttachment &&
        dsr->pDepthStencilResolveAttachment->attachment != VK_ATTACHMENT_UNUSED) {
      fill_ref(next, dsr->pDepthStencilResolveAttachment, info, VK_SUBPASS_ATTACHMENT_USAGE_RESOLVE, false);
      s->depth_stencil_resolve = next;
      // A subpass can name a resolve target while its depth/stencil attachment is unused, so there
      // may be no record to link from.
      if (s->depth_stencil) s->depth_stencil->resolve = next;
      next++;
    }
    // With multisampled render to single sampled enabled the resolve modes are kept even without a
    // separate resolve attachment. Otherwise they stay zero unless there is a target.
    if (dsr && (s->depth_stencil_resolve || msrtss_on)) {
      s->depth_resolve_mode = dsr->depthResolveMode;
      s->stencil_resolve_mode = dsr->stencilResolveMode;
    }
    auto *fsr = find<VkFragmentShadingRateAttachmentInfoKHR>(
        d.pNext, VK_STRUCTURE_TYPE_FRAGMENT_SHADING_RATE_ATTACHMENT_INFO_KHR);
    if (fsr && fsr->pFragmentShadingRateAttachment &&
        fsr->pFragmentShadingRateAttachment->attachment != VK_ATTACHMENT_UNUSED) {
      fill_ref(next, fsr->pFragmentShadingRateAttachment, info, VK_SUBPASS_ATTACHMENT_USAGE_FRAGMENT_SHADING_RATE,
               false);
      s->fragment_shading_rate = next++;
      s->shading_rate_texel_size = fsr->shadingRateAttachmentTexelSize;
      s->pipeline_flags |= FSR_ATTACHMENT_FLAG;
    }
    // The distance covered by the cursor is the count, including unused slots, so loops over
    // attachments must test each record with used().
    s->attachment_count = uint32_t(next - s->attachments);
    // Without multiview the subpass is treated as rendering view 0, mask 1, so that the first and
    // last use tracking below has a bit to work with. The rendering infos get the raw d.viewMask
    // instead, where 0 still means no multiview.
    s->view_mask = d.viewMask ? d.viewMask : 1;
    if (d.viewMask) pass->is_multiview = true;
    pass->view_mask |= s->view_mask;

    // An attachment read as input while written is a feedback loop.
    for (uint32_t j = 0; j < s->input_count; j++) {
      vk_subpass_attachment *in = &s->inputs[j];
      // Needed before the comparisons: an unused input and an unused color slot both hold
      // VK_ATTACHMENT_UNUSED and would otherwise look like a feedback loop.
      if (!used(in)) continue;
      for (uint32_t c = 0; c < s->color_count; c++)
        if (s->colors[c].attachment == in->attachment) {
          // Both records get the same layout, since they refer to the same image within the same
          // subpass.
          s->colors[c].layout = in->layout = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
          s->pipeline_flags |= COLOR_FEEDBACK_LOOP;
        }
      if (s->depth_stencil && s->depth_stencil->attachment == in->attachment) {
        // Only the aspects that the input reads change layout. If an input reads just depth, the
        // stencil layout stays as the application gave it, though the flag is set in either case.
        if (in->aspects & VK_IMAGE_ASPECT_DEPTH_BIT)
          s->depth_stencil->layout = in->layout = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
        if (in->aspects & VK_IMAGE_ASPECT_STENCIL_BIT)
          s->depth_stencil->stencil_layout = in->stencil_layout = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
        s->pipeline_flags |= DS_FEEDBACK_LOOP;
      }
    }

    // Gathers the sample bits of the color and depth/stencil attachments for the inheritance info.
    // With 4x color and 4x depth it is 4; with no attachments used it stays 0.
    uint32_t samples = 0;
    for (uint32_t c = 0; c < s->color_count; c++) {
      if (used(&s->colors[c])) {
        const auto &a = attachments[s->colors[c].attachment];
        next_format[c] = a.format;
        next_samples[c] = a.samples;
        samples |= a.samples;
      } else {
        // Unused slots keep their place in the arrays, with an undefined format and one sample, so
        // indices still match the subpass's color attachments.
        next_format[c] = VK_FORMAT_UNDEFINED;
        next_samples[c] = VK_SAMPLE_COUNT_1_BIT;
      }
    }
    VkFormat depth_format = VK_FORMAT_UNDEFINED, stencil_format = VK_FORMAT_UNDEFINED;
    uint32_t ds_samples = VK_SAMPLE_COUNT_1_BIT;
    if (s->depth_stencil) {
      const auto &a = attachments[s->depth_stencil->attachment];
      // A combined format sets both variables to the same value, while a depth-only or
      // stencil-only format leaves the other undefined.
      if (a.aspects & VK_IMAGE_ASPECT_DEPTH_BIT) depth_format = VkFormat(a.format);
      if (a.aspects & VK_IMAGE_ASPECT_STENCIL_BIT) stencil_format = VkFormat(a.format);
      ds_samples = a.samples;
      samples |= a.samples;
    }
    // Zero would mean input 0, so every entry starts as unused, including those beyond
    // color_count.
    for (uint32_t c = 0; c < VK_MAX_SUBPASS_COLOR_ATTACHMENTS_ZUNA; c++) s->color_input_indices[c] = VK_ATTACHMENT_UNUSED;
    s->depth_input_index = s->stencil_input_index = VK_ATTACHMENT_UNUSED;
    // Builds the reverse map from attachment to input index. If color 1 and input 0 both name
    // attachment 3, color_input_indices[1] becomes 0. When several inputs name the same
    // attachment, the last one wins.
    for (uint32_t j = 0; j < s->input_count; j++) {
      const vk_subpass_attachment *in = &s->inputs[j];
      if (!used(in)) continue;
      for (uint32_t c = 0; c < s->color_count && c < VK_MAX_SUBPASS_COLOR_ATTACHMENTS_ZUNA; c++)
        if (s->colors[c].attachment == in->attachment) s->color_input_indices[c] = j;
      if (s->depth_stencil && s->depth_stencil->attachment == in->attachment) {
        if (depth_format != VK_FORMAT_UNDEFINED) s->depth_input_index = j;
        if (stencil_format != VK_FORMAT_UNDEFINED) s->stencil_input_index = j;
      }
    }
    // Chained from the end forwards: both rendering infos below point to the input index info,
    // which points to this one. All these pointers lead into the pass's own allocation, so they
    // remain valid until the pass is destroyed, and a subpass must not be copied elsewhere and
    // outlive it.
    s->sample_count_info = {VK_STRUCTURE_TYPE_ATTACHMENT_SAMPLE_COUNT_INFO_AMD, nullptr, s->color_count,
                            reinterpret_cast<const VkSampleCountFlagBits *>(next_samples),
                            VkSampleCountFlagBits(ds_samples)};
    s->input_attachment_index_info = {VK_STRUCTURE_TYPE_RENDERING_INPUT_ATTACHMENT_INDEX_INFO, &s->sample_count_info,
                                      s->color_count, s->color_input_indices, &s->depth_input_index,
                                      &s->stencil_input_index};
    const auto *formats = reinterpret_cast<const VkFormat *>(next_format);
    s->pipeline_rendering_info = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
                                  &s->input_attachment_index_info,
                                  d.viewMask,
                                  s->color_count,
                                  formats,
                                  depth_format,
                                  stencil_format};
    s->inheritance_rendering_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO,
                                     &s->input_attachment_index_info,
                                     VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT,
                                     d.viewMask,
                                     s->color_count,
                                     formats,
                                     depth_format,
                                     stencil_format,
                                     VkSampleCountFlagBits(samples)};
    if (msrtss_on)
      s->msrtss_info = {VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT, nullptr, VK_TRUE,
                        msrtss->rasterizationSamples};
    // The subpass flag has an effect only when the device feature was enabled as well.
    s->legacy_dithering = device->enabled_features.legacyDithering &&
                          (d.flags & VK_SUBPASS_DESCRIPTION_ENABLE_LEGACY_DITHERING_BIT_EXT);
    // Moved on only after the infos above have taken the start of this subpass's slices.
    next_format += s->color_count;
    next_samples += s->color_count;
  }

  // First and last use of each attachment, per view.
  for (int pass_dir = 0; pass_dir < 2; pass_dir++) {
    // The attachment's view_mask serves as the set of views already seen in the current direction,
    // so it is cleared before each walk. After the second walk it holds all views in which any
    // subpass uses the attachment.
    for (uint32_t a = 0; a < info->attachmentCount; a++) attachments[a].view_mask = 0;
    for (uint32_t k = 0; k < info->subpassCount; k++) {
      // The first walk goes forwards to find first uses, the second goes backwards to find last
      // uses with the same logic.
      vk_subpass *s = &subpasses[pass_dir ? info->subpassCount - 1 - k : k];
      for (uint32_t j = 0; j < s->attachment_count; j++) {
        vk_subpass_attachment *r = &s->attachments[j];
        if (!used(r)) continue;
        // Keeps the views not seen before. If subpass 0 uses an attachment with mask 1 and subpass
        // 1 with mask 3, the first uses are 1 and 2. Walking backwards, subpass 1 gets last use 3
        // and subpass 0 gets 0.
        uint32_t v = s->view_mask & ~attachments[r->attachment].view_mask;
        (pass_dir ? r->last_use_views : r->first_use_views) = v;
      }
      // Views are marked only after every record of the subpass has its result. An attachment used
      // as both input and color in one subpass therefore gets the same first and last use views in
      // both records.
      for (uint32_t j = 0; j < s->attachment_count; j++)
        if (used(&s->attachments[j])) attachments[s->attachments[j].attachment].view_mask |= s->view_mask;
    }
  }

  for (uint32_t i = 0; i < info->dependencyCount; i++) {
    const auto &d = info->pDependencies[i];
    auto &o = dependencies[i];
    o = {d.dependencyFlags, d.srcSubpass, d.dstSubpass, d.srcStageMask, d.dstStageMask, d.srcAccessMask,
         d.dstAccessMask, d.viewOffset};
    // A chained barrier replaces the stage and access masks of the dependency itself, rather than
    // adding to them. The flags, subpass indices and view offset still come from the dependency.
    if (auto *b = find<VkMemoryBarrier2>(d.pNext, VK_STRUCTURE_TYPE_MEMORY_BARRIER_2)) {
      o.src_stage_mask = b->srcStageMask;
      o.dst_stage_mask = b->dstStageMask;
      o.src_access_mask = b->srcAccessMask;
      o.dst_access_mask = b->dstAccessMask;
    }
  }
  // The default must be set explicitly, since a zeroed field would name attachment 0 and make
  // vk_get_pipeline_rendering_flags report a density map for every pass.
  pass->fragment_density_map.attachment = VK_ATTACHMENT_UNUSED;
  pass->fragment_density_map.layout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (auto *fdm = find<VkRenderPassFragmentDensityMapCreateInfoEXT>(
          info->pNext, VK_STRUCTURE_TYPE_RENDER_PASS_FRAGMENT_DENSITY_MAP_CREATE_INFO_EXT)) {
    pass->fragment_density_map.attachment = fdm->fragmentDensityMapAttachment.attachment;
    pass->fragment_density_map.layout = fdm->fragmentDensityMapAttachment.layout;
  }
  *pRenderPass = vk_render_pass_to_handle(pass);
  return VK_SUCCESS;
}

// A null handle is allowed and does nothing. One free suffices because the subpasses, records and
// format arrays share the pass's allocation.
VKAPI_ATTR void VKAPI_CALL vk_common_DestroyRenderPass(VkDevice _device, VkRenderPass renderPass,
                                                       const VkAllocationCallbacks *pAllocator) {
  vk_render_pass *pass = vk_render_pass_from_handle(renderPass);
  if (!pass) return;
  vk_object_free(vk_device_from_handle(_device), pAllocator, pass);
}

// A granularity of one pixel tells the application that it need not align its render area.
VKAPI_ATTR void VKAPI_CALL vk_common_GetRenderAreaGranularity(VkDevice, VkRenderPass, VkExtent2D *pGranularity) {
  *pGranularity = {1, 1};
}

VKAPI_ATTR void VKAPI_CALL vk_common_GetRenderingAreaGranularityKHR(VkDevice, const VkRenderingAreaInfo *,
                                                                    VkExtent2D *pGranularity) {
  *pGranularity = {1, 1};
}

} // extern "C"

// Returns null for a null pass as well as for a subpass index out of range, so the getters below
// need just one check.
static const vk_subpass *pipeline_subpass(const VkGraphicsPipelineCreateInfo *info) {
  vk_render_pass *pass = vk_render_pass_from_handle(info->renderPass);
  if (!pass || info->subpass >= pass->subpass_count) return nullptr;
  return &pass->subpasses[info->subpass];
}

// The result is borrowed: with a render pass it points into the pass object, otherwise into the
// caller's pNext chain. Null means a bad subpass index or no such struct in the chain. The chain
// is not searched when a render pass is set.
const VkPipelineRenderingCreateInfo *vk_get_pipeline_rendering_create_info(const VkGraphicsPipelineCreateInfo *info) {
  if (info->renderPass != VK_NULL_HANDLE) {
    const vk_subpass *s = pipeline_subpass(info);
    return s ? &s->pipeline_rendering_info : nullptr;
  }
  return find<VkPipelineRenderingCreateInfo>(info->pNext, VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
}

const VkRenderingInputAttachmentIndexInfo *
vk_get_pipeline_rendering_ial_info(const VkGraphicsPipelineCreateInfo *info) {
  if (info->renderPass != VK_NULL_HANDLE) {
    const vk_subpass *s = pipeline_subpass(info);
    return s ? &s->input_attachment_index_info : nullptr;
  }
  return find<VkRenderingInputAttachmentIndexInfo>(info->pNext, VK_STRUCTURE_TYPE_RENDERING_INPUT_ATTACHMENT_INDEX_INFO);
}

// Reports only flags derived from a render pass, so a pipeline made for dynamic rendering gets 0.
uint64_t vk_get_pipeline_rendering_flags(const VkGraphicsPipelineCreateInfo *info) {
  if (info->renderPass == VK_NULL_HANDLE) return 0;
  const vk_subpass *s = pipeline_subpass(info);
  if (!s) return 0;
  uint64_t flags = s->pipeline_flags;
  // Checked on the pass rather than the subpass, as one density map attachment applies to all of
  // its subpasses.
  if (vk_render_pass_from_handle(info->renderPass)->fragment_density_map.attachment != VK_ATTACHMENT_UNUSED)
    flags |= FDM_ATTACHMENT_FLAG;
  return flags;
}

const VkAttachmentSampleCountInfoAMD *vk_get_pipeline_sample_count_info_amd(const VkGraphicsPipelineCreateInfo *info) {
  if (info->renderPass != VK_NULL_HANDLE) {
    const vk_subpass *s = pipeline_subpass(info);
    return s ? &s->sample_count_info : nullptr;
  }
  return find<VkAttachmentSampleCountInfoAMD>(info->pNext, VK_STRUCTURE_TYPE_ATTACHMENT_SAMPLE_COUNT_INFO_AMD);
}

const VkCommandBufferInheritanceRenderingInfo *
vk_get_command_buffer_inheritance_rendering_info(VkCommandBufferLevel level, const VkCommandBufferBeginInfo *info) {
  // Inheritance has meaning only for a secondary command buffer that continues a render pass. In
  // every other case the inheritance info is not looked at.
  if (level == VK_COMMAND_BUFFER_LEVEL_PRIMARY || !(info->flags & VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT) ||
      !info->pInheritanceInfo)
    return nullptr;
  const auto *inh = info->pInheritanceInfo;
  if (inh->renderPass != VK_NULL_HANDLE) {
    vk_render_pass *pass = vk_render_pass_from_handle(inh->renderPass);
    // The range check guards the array access. The returned info was filled in at pass creation
    // and belongs to the pass.
    return inh->subpass < pass->subpass_count ? &pass->subpasses[inh->subpass].inheritance_rendering_info : nullptr;
  }
  return find<VkCommandBufferInheritanceRenderingInfo>(inh->pNext,
                                                       VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO);
}
