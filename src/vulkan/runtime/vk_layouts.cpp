// Descriptor-set and pipeline layouts, update templates, framebuffers and
// query pools: the small common object bases.
#include <cstdlib>

#include "vulkan/runtime/vk_common_entrypoints.h"
#include "vulkan/runtime/vk_descriptor_update_template.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_framebuffer.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_pipeline_layout.h"
#include "vulkan/runtime/vk_query_pool.h"
#include "vulkan/runtime/vk_util.h"

// The size is that of the driver's whole struct, which must begin with vk_descriptor_set_layout.
// The single starting reference belongs to the application's handle and is dropped by
// vk_common_DestroyDescriptorSetLayout. Null means the allocation failed.
void *vk_descriptor_set_layout_zalloc(vk_device *device, size_t size, const VkDescriptorSetLayoutCreateInfo *info) {
  // Layouts outlive the application's handle (pipeline layouts hold them),
  // so they never use the application's allocator.
  auto *layout = static_cast<vk_descriptor_set_layout *>(
      vk_object_zalloc(device, nullptr, size, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT));
  if (!layout) return nullptr;
  layout->ref_count = 1;
  layout->create_flags = info->flags;
  // This default callback only frees the memory; a layout that owns anything more needs its own.
  layout->destroy = vk_descriptor_set_layout_destroy;
  return layout;
}

// Frees without looking at ref_count, so holders must go through vk_descriptor_set_layout_unref.
// The null allocator matches the one used to allocate.
void vk_descriptor_set_layout_destroy(vk_device *device, vk_descriptor_set_layout *layout) {
  vk_object_free(device, nullptr, layout);
}

// Drops only the handle's reference; a pipeline layout built from this set layout took its own and
// keeps it alive. A null handle is valid and does nothing.
VKAPI_ATTR void VKAPI_CALL vk_common_DestroyDescriptorSetLayout(VkDevice _device, VkDescriptorSetLayout _layout,
                                                                const VkAllocationCallbacks *) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_descriptor_set_layout, layout, _layout);
  if (layout) vk_descriptor_set_layout_unref(device, layout);
}

namespace {
// Bindings and flags arrive in two parallel arrays. Joining them lets one sort move both, so a
// flag stays with its binding.
struct binding_pair {
  VkDescriptorSetLayoutBinding binding;
  VkDescriptorBindingFlags flags;
};
} // namespace

// Copies the bindings in order of binding number, with the flags rearranged to match: bindings 3,
// 0 with flags A, B come out as 0, 3 with B, A. The returned arrays come from malloc and are the
// caller's to free. The copy is shallow, so pImmutableSamplers still points at the application's
// memory. When memory runs out the outputs are not written.
VkResult vk_create_sorted_bindings(const VkDescriptorSetLayoutBinding *bindings, uint32_t count,
                                   VkDescriptorSetLayoutBinding **sorted,
                                   const VkDescriptorSetLayoutBindingFlagsCreateInfo *flags_info,
                                   VkDescriptorBindingFlags **sorted_flags) {
  // Handled apart because malloc(0) may return null, which would be mistaken for a failed
  // allocation below.
  if (count == 0) {
    *sorted = nullptr;
    if (sorted_flags) *sorted_flags = nullptr;
    return VK_SUCCESS;
  }
  // A chained flags struct with a bindingCount of 0 is the same as having no flags.
  bool with_flags = flags_info && flags_info->bindingCount;
  auto *pairs = static_cast<binding_pair *>(malloc(sizeof(binding_pair) * count));
  auto *out = static_cast<VkDescriptorSetLayoutBinding *>(malloc(sizeof(VkDescriptorSetLayoutBinding) * count));
  VkDescriptorBindingFlags *out_flags =
      with_flags ? static_cast<VkDescriptorBindingFlags *>(malloc(sizeof(VkDescriptorBindingFlags) * count)) : nullptr;
  // free accepts null, so whichever of the allocations succeeded is released without testing each
  // one.
  if (!pairs || !out || (with_flags && !out_flags)) {
    free(pairs);
    free(out);
    free(out_flags);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  // A binding beyond the end of the flags array gets flags 0 instead of a read past that array.
  for (uint32_t i = 0; i < count; i++)
    pairs[i] = {bindings[i], with_flags && i < flags_info->bindingCount ? flags_info->pBindingFlags[i] : 0};
  qsort(pairs, count, sizeof(binding_pair), [](const void *a, const void *b) {
    // The numbers are compared, not subtracted, because they are unsigned 32-bit values: 0 minus
    // 0xffffffff wraps to 1 and would sort 0 after the largest number.
    uint32_t x = static_cast<const binding_pair *>(a)->binding.binding;
    uint32_t y = static_cast<const binding_pair *>(b)->binding.binding;
    return x < y ? -1 : x > y;
  });
  for (uint32_t i = 0; i < count; i++) {
    out[i] = pairs[i].binding;
    if (out_flags) out_flags[i] = pairs[i].flags;
  }
  free(pairs);
  *sorted = out;
  if (flags_info && sorted_flags) *sorted_flags = out_flags;
  else free(out_flags);
  return VK_SUCCESS;
}

// Takes a reference on each non-null set layout, so the application may destroy those handles
// afterwards. Null is returned both for counts above the limits and for a failed allocation;
// vk_common_CreatePipelineLayout turns either into VK_ERROR_OUT_OF_HOST_MEMORY.
void *vk_pipeline_layout_zalloc(vk_device *device, size_t size, const VkPipelineLayoutCreateInfo *info) {
  // More sets or ranges than the layout holds are refused, not overrun.
  if (info->setLayoutCount > VK_MAX_PIPELINE_LAYOUT_SETS ||
      info->pushConstantRangeCount > VK_MAX_PUSH_CONSTANT_RANGES)
    return nullptr;
  auto *layout =
      static_cast<vk_pipeline_layout *>(vk_object_zalloc(device, nullptr, size, VK_OBJECT_TYPE_PIPELINE_LAYOUT));
  if (!layout) return nullptr;
  layout->ref_count = 1;
  layout->create_flags = info->flags;
  layout->set_count = info->setLayoutCount;
  // Zero is a valid set index, so -1 marks a layout without a push-descriptor set.
  layout->push_descriptor_set = -1;
  layout->destroy = vk_pipeline_layout_destroy;
  // Running total of dynamic descriptors, so each set's start is the number held by the sets
  // before it. For sets with 2 descriptors, a null handle and 3 descriptors, the starts are 0, 2
  // and 2.
  uint32_t dynamic = 0;
  for (uint32_t i = 0; i < info->setLayoutCount; i++) {
    layout->dynamic_offset_starts[i] = dynamic;
    VK_FROM_HANDLE(vk_descriptor_set_layout, set, info->pSetLayouts[i]);
    // A null set handle is tolerated: its slot stays null from the zeroed allocation. Its start
    // offset is written before this test, so that entry is still valid.
    if (!set) continue;
    layout->set_layouts[i] = vk_descriptor_set_layout_ref(set);
    if (set->create_flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT) layout->push_descriptor_set = i;
    dynamic += set->dynamic_descriptor_count;
  }
  layout->push_range_count = info->pushConstantRangeCount;
  for (uint32_t i = 0; i < info->pushConstantRangeCount; i++) layout->push_ranges[i] = info->pPushConstantRanges[i];
  return layout;
}

// Gives back the references taken in vk_pipeline_layout_zalloc before freeing the array that holds
// them. Slots of null set handles hold no reference and are skipped. Call it through
// vk_pipeline_layout_unref, since it does not check the count itself.
void vk_pipeline_layout_destroy(vk_device *device, vk_pipeline_layout *layout) {
  for (uint32_t i = 0; i < layout->set_count; i++)
    if (layout->set_layouts[i]) vk_descriptor_set_layout_unref(device, layout->set_layouts[i]);
  vk_object_free(device, nullptr, layout);
}

// Allocates just the common struct; a driver that extends it needs to call
// vk_pipeline_layout_zalloc with its own size.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreatePipelineLayout(VkDevice _device, const VkPipelineLayoutCreateInfo *info,
                                                              const VkAllocationCallbacks *, VkPipelineLayout *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  auto *layout = static_cast<vk_pipeline_layout *>(vk_pipeline_layout_zalloc(device, sizeof(vk_pipeline_layout), info));
  if (!layout) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  *out = vk_pipeline_layout_to_handle(layout);
  return VK_SUCCESS;
}

// Releases the handle's reference only, so the layout lives on while something else holds one. The
// allocator is unused, as at creation.
VKAPI_ATTR void VKAPI_CALL vk_common_DestroyPipelineLayout(VkDevice _device, VkPipelineLayout _layout,
                                                           const VkAllocationCallbacks *) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_pipeline_layout, layout, _layout);
  if (layout) vk_pipeline_layout_unref(device, layout);
}

VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateDescriptorUpdateTemplate(
    VkDevice _device, const VkDescriptorUpdateTemplateCreateInfo *info, const VkAllocationCallbacks *,
    VkDescriptorUpdateTemplate *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  // Entries with a descriptorCount of 0 write nothing and are dropped. This first pass counts the
  // others to size the trailing array: counts of 1, 0 and 4 need room for two entries.
  uint32_t count = 0;
  for (uint32_t i = 0; i < info->descriptorUpdateEntryCount; i++)
    count += info->pDescriptorUpdateEntries[i].descriptorCount != 0;
  size_t size = sizeof(vk_descriptor_update_template) + sizeof(vk_descriptor_template_entry) * count;
  // Recorded command lists may hold templates after the handle is destroyed.
  auto *t = static_cast<vk_descriptor_update_template *>(
      vk_object_zalloc(device, nullptr, size, VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE));
  if (!t) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  t->type = info->templateType;
  t->bind_point = info->pipelineBindPoint;
  t->ref_count = 1;
  t->entry_count = count;
  // n falls behind i once an entry is skipped. The skip test has to agree with the counting pass
  // above, or the writes would run past the allocation.
  uint32_t n = 0;
  for (uint32_t i = 0; i < info->descriptorUpdateEntryCount; i++) {
    const VkDescriptorUpdateTemplateEntry &e = info->pDescriptorUpdateEntries[i];
    if (e.descriptorCount == 0) continue;
    t->entries[n++] = {e.descriptorType, e.dstBinding, e.dstArrayElement, e.descriptorCount, e.offset, e.stride};
  }
  *out = vk_descriptor_update_template_to_handle(t);
  return VK_SUCCESS;
}

// __atomic_sub_fetch returns the new value, so exactly one holder sees 0 and frees. The
// acquire-release order makes the other holders' earlier accesses finish before that free.
void vk_descriptor_update_template_unref(vk_device *device, vk_descriptor_update_template *t) {
  if (__atomic_sub_fetch(&t->ref_count, 1, __ATOMIC_ACQ_REL) == 0) vk_object_free(device, nullptr, t);
}

VKAPI_ATTR void VKAPI_CALL vk_common_DestroyDescriptorUpdateTemplate(VkDevice _device,
                                                                     VkDescriptorUpdateTemplate _template,
                                                                     const VkAllocationCallbacks *) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_descriptor_update_template, t, _template);
  if (t) vk_descriptor_update_template_unref(device, t);
}

// An imageless framebuffer gets its views when the render pass begins, so it stores none here and
// its attachment_count stays 0 from the zeroed allocation.
VKAPI_ATTR VkResult VKAPI_CALL vk_common_CreateFramebuffer(VkDevice _device, const VkFramebufferCreateInfo *info,
                                                           const VkAllocationCallbacks *alloc, VkFramebuffer *out) {
  VK_FROM_HANDLE(vk_device, device, _device);
  bool imageless = info->flags & VK_FRAMEBUFFER_CREATE_IMAGELESS_BIT;
  // The views live in a trailing array in the same allocation, so three attachments add the size
  // of three VkImageView handles.
  size_t size = sizeof(vk_framebuffer) + (imageless ? 0 : sizeof(VkImageView) * info->attachmentCount);
  auto *fb = static_cast<vk_framebuffer *>(vk_object_zalloc(device, alloc, size, VK_OBJECT_TYPE_FRAMEBUFFER));
  if (!fb) return VK_ERROR_OUT_OF_HOST_MEMORY;
  fb->flags = info->flags;
  fb->width = info->width;
  fb->height = info->height;
  fb->layers = info->layers;
  if (!imageless) {
    fb->attachment_count = info->attachmentCount;
    for (uint32_t i = 0; i < info->attachmentCount; i++) fb->attachments[i] = info->pAttachments[i];
  }
  *out = vk_framebuffer_to_handle(fb);
  return VK_SUCCESS;
}

// Framebuffers are not reference counted: the memory goes at once, through an allocator that must
// be compatible with the one given at creation.
VKAPI_ATTR void VKAPI_CALL vk_common_DestroyFramebuffer(VkDevice _device, VkFramebuffer _fb,
                                                        const VkAllocationCallbacks *alloc) {
  VK_FROM_HANDLE(vk_device, device, _device);
  VK_FROM_HANDLE(vk_framebuffer, fb, _fb);
  if (fb) vk_object_free(device, alloc, fb);
}

// Expects zeroed memory, as vk_query_pool_create supplies. Fields that do not apply to the query
// type, or whose struct is absent from the pNext chain, are not written here and would otherwise
// keep stale contents.
void vk_query_pool_init(vk_device *device, vk_query_pool *pool, const VkQueryPoolCreateInfo *info) {
  vk_object_base_init(device, &pool->base, VK_OBJECT_TYPE_QUERY_POOL);
  pool->query_type = info->queryType;
  pool->query_count = info->queryCount;
  // Vulkan ignores pipelineStatistics for other query types, so its value may be meaningless there
  // and is not copied.
  if (info->queryType == VK_QUERY_TYPE_PIPELINE_STATISTICS) pool->pipeline_statistics = info->pipelineStatistics;
  if (info->queryType == VK_QUERY_TYPE_RESULT_STATUS_ONLY_KHR ||
      info->queryType == VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR) {
    if (const auto *profile = static_cast<const VkVideoProfileInfoKHR *>(
            vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR)))
      pool->video_profile = {profile->videoCodecOperation, profile->chromaSubsampling, profile->lumaBitDepth,
                             profile->chromaBitDepth};
  }
  // The two feedback structs are looked up independently, so the chain may carry either, both or
  // neither.
  if (info->queryType == VK_QUERY_TYPE_VIDEO_ENCODE_FEEDBACK_KHR) {
    if (const auto *fb = static_cast<const VkQueryPoolVideoEncodeFeedbackCreateInfoKHR *>(
            vk_find_struct_const(info->pNext, VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_FEEDBACK_CREATE_INFO_KHR)))
      pool->encode_feedback_flags = fb->encodeFeedbackFlags;
    if (const auto *pp = static_cast<const VkQueryPoolVideoEncodePerPartitionFeedbackCreateInfoKHR *>(
            vk_find_struct_const(info->pNext,
                                 VK_STRUCTURE_TYPE_QUERY_POOL_VIDEO_ENCODE_PER_PARTITION_FEEDBACK_CREATE_INFO_KHR)))
      pool->per_partition_feedback = {pp->maxPerPartitionFeedbackEntries, pp->perPartitionEncodeFeedbackFlags};
  }
}

// The size covers the driver's whole pool struct, with vk_query_pool at its start. A failed
// allocation gives null, and turning that into a VkResult is left to the caller.
void *vk_query_pool_create(vk_device *device, const VkQueryPoolCreateInfo *info, const VkAllocationCallbacks *alloc,
                           size_t size) {
  auto *pool = static_cast<vk_query_pool *>(
      vk_zalloc(vk_alloc_choose(&device->alloc, alloc), size, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
  if (pool) vk_query_pool_init(device, pool, info);
  return pool;
}

// The allocator has to match the one given to vk_query_pool_create.
void vk_query_pool_destroy(vk_device *device, const VkAllocationCallbacks *alloc, vk_query_pool *pool) {
  vk_object_free(device, alloc, pool);
}
