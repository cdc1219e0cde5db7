// Descriptor-set layouts (where each binding lives in set memory and how
// large its descriptors are), their support query and descriptor-buffer
// queries, and pipeline layouts with their digest.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/zuna_blake3.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_util.h"
#include "zelphi/vulkan/ko_descriptor_set.h"
#include "zelphi/vulkan/ko_device.h"
#include "zelphi/vulkan/ko_entrypoints.h"

// The base view is always present and the others are added on top. A GPU with 16-bit storage but
// no isam_v takes one more, and 8-bit storage takes another, so with both the element is 3 * 64 =
// 192 bytes. Set layouts use this as the stride of storage-buffer arrays, so code that writes or
// reads such elements must agree with it.
uint32_t ko_storage_buffer_descriptor_size(const zp_dev_info *info) {
  uint32_t views = 1;
  if (info->storage_16bit && !info->has_isam_v) views++;
  if (info->storage_8bit) views++;
  return KO_DESCRIPTOR_SIZE * views;
}

namespace {

// Rounds up to the next 64-byte slot: 64 stays 64 and 65 becomes 128. The addition wraps for
// values above UINT64_MAX - 63, so a caller with unbounded input has to check first.
constexpr uint64_t align64(uint64_t v) { return (v + 63) & ~uint64_t(63); }

bool descriptor_set_layout_is_dynamic(VkDescriptorType type) {
  return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
}

bool has_samplers(VkDescriptorType type) {
  return type == VK_DESCRIPTOR_TYPE_SAMPLER || type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
}

// Bytes of one element; inline blocks answer for their whole block.
uint32_t element_size(const ko_device *device, const VkDescriptorSetLayoutBinding &b,
                      const VkMutableDescriptorTypeListEXT *list) {
  switch (b.descriptorType) {
  case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    // One subsampled sampler is enough to give the whole binding three slots per element, because
    // a binding records a single size that serves as the stride for all its elements.
    if (b.pImmutableSamplers)
      for (uint32_t i = 0; i < b.descriptorCount; i++)
        if (ko_sampler_is_subsampled(ko_sampler_from_handle(b.pImmutableSamplers[i]))) return 3 * KO_DESCRIPTOR_SIZE;
    return 2 * KO_DESCRIPTOR_SIZE;
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
  case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC: return ko_storage_buffer_descriptor_size(device->physical_device->info);
  // For inline blocks Vulkan defines descriptorCount as a byte count, so it is the size itself.
  // The layout pairs it with an array_size of 1 to keep size * array_size correct.
  case VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK: return b.descriptorCount;
  // A mutable element must hold whichever listed type is written to it, so it takes the largest of
  // them. Each type is measured as a single descriptor without immutable samplers. The inner call
  // passes no list, which ends the recursion, and a binding without a list gets one slot.
  case VK_DESCRIPTOR_TYPE_MUTABLE_EXT: {
    uint32_t size = KO_DESCRIPTOR_SIZE;
    for (uint32_t i = 0; list && i < list->descriptorTypeCount; i++) {
      const VkDescriptorSetLayoutBinding one = {0, list->pDescriptorTypes[i], 1, 0, nullptr};
      size = std::max(size, element_size(device, one, nullptr));
    }
    return size;
  }
  default: return KO_DESCRIPTOR_SIZE;
  }
}

// Binding indices of `info` in binding-number order; null on failure.
uint32_t *sorted_indices(const VkDescriptorSetLayoutCreateInfo *info) {
  // Asks for at least one entry, since malloc(0) may return null and an empty layout would then
  // look like an allocation failure. The caller frees the result.
  auto *order = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * std::max(info->bindingCount, 1u)));
  if (!order) return nullptr;
  for (uint32_t i = 0; i < info->bindingCount; i++) order[i] = i;
  // Vulkan lets pBindings come in any order. Sorting makes the offsets depend on the binding
  // numbers alone, and it puts a variable-count binding, which must have the highest number, at
  // the end of the set.
  std::sort(order, order + info->bindingCount,
            [&](uint32_t a, uint32_t b) { return info->pBindings[a].binding < info->pBindings[b].binding; });
  return order;
}

// The list array may be shorter than the binding array; bindings past its end count as having no
// list. The index is the position in pBindings, not the binding number.
const VkMutableDescriptorTypeListEXT *mutable_list(const VkMutableDescriptorTypeCreateInfoEXT *m, uint32_t i) {
  return m && i < m->mutableDescriptorTypeListCount ? &m->pMutableDescriptorTypeLists[i] : nullptr;
}

// The flags struct may be absent or carry a bindingCount of 0, and both mean no flags. As with the
// mutable lists, the index is the position in pBindings.
VkDescriptorBindingFlags binding_flags(const VkDescriptorSetLayoutBindingFlagsCreateInfo *f, uint32_t i) {
  return f && i < f->bindingCount ? f->pBindingFlags[i] : 0;
}

} // namespace

// Runs when the last reference is dropped, not when the application destroys its handle. The casts
// rely on vk being the first member. The embedded sampler buffer has to go first, because the
// pointer to it lives in the layout that the second call releases.
void ko_descriptor_set_layout_destroy(vk_device *vk_dev, vk_descriptor_set_layout *vk_layout) {
  auto *device = reinterpret_cast<ko_device *>(vk_dev);
  auto *layout = reinterpret_cast<ko_descriptor_set_layout *>(vk_layout);
  if (layout->embedded_samplers) ko_bo_finish(device, layout->embedded_samplers);
  vk_descriptor_set_layout_destroy(vk_dev, vk_layout);
}

// Works in two passes. The first counts binding records, immutable samplers and conversion states
// so that one allocation can hold the struct and all three arrays; the second visits bindings in
// number order, assigns offsets and fills the arrays. Both passes must apply the same conditions,
// or the second would write past the end.
VKAPI_ATTR VkResult VKAPI_CALL ko_CreateDescriptorSetLayout(VkDevice _device,
                                                            const VkDescriptorSetLayoutCreateInfo *info,
                                                            const VkAllocationCallbacks *, VkDescriptorSetLayout *out) {
  auto *device = ko_device_from_handle(_device);
  const auto *flags_info = vk_find_in<VkDescriptorSetLayoutBindingFlagsCreateInfo>(
      info->pNext, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO);
  const auto *mutable_info = vk_find_in<VkMutableDescriptorTypeCreateInfoEXT>(
      info->pNext, VK_STRUCTURE_TYPE_MUTABLE_DESCRIPTOR_TYPE_CREATE_INFO_EXT);

  uint32_t binding_count = 0, sampler_count = 0, ycbcr_count = 0;
  for (uint32_t i = 0; i < info->bindingCount; i++) {
    const VkDescriptorSetLayoutBinding &b = info->pBindings[i];
    // Records are indexed by binding number, so gaps take space too: bindings 0 and 5 give a count
    // of 6, and records 1 to 4 stay zeroed.
    binding_count = std::max(binding_count, b.binding + 1);
    // Vulkan ignores pImmutableSamplers for other descriptor types, so the pointer may be garbage
    // there and must not be followed.
    if (!has_samplers(b.descriptorType) || !b.pImmutableSamplers) continue;
    sampler_count += b.descriptorCount;
    for (uint32_t j = 0; j < b.descriptorCount; j++)
      if (ko_sampler_from_handle(b.pImmutableSamplers[j])->has_ycbcr) {
        // One sampler with a conversion reserves a state for every element of the binding, and the
        // break keeps the array from being counted twice.
        ycbcr_count += b.descriptorCount;
        break;
      }
  }

  // The binding records need only 4-byte alignment, so an odd number of them can end off an 8-byte
  // boundary. Rounding up aligns the sampler array that follows.
  const size_t samplers_at =
      (sizeof(ko_descriptor_set_layout) + binding_count * sizeof(ko_descriptor_set_binding_layout) + 7) & ~size_t(7);
  const size_t ycbcr_at = samplers_at + sampler_count * sizeof(ko_sampler);
  const size_t total = ycbcr_at + ycbcr_count * sizeof(vk_ycbcr_conversion_state);
  // The zero fill matters: a sampler offset of 0 means none, gaps in the numbering must read as
  // empty, and a null embedded_samplers tells the destroy callback there is no buffer to release.
  auto *layout = static_cast<ko_descriptor_set_layout *>(vk_descriptor_set_layout_zalloc(&device->vk, total, info));
  if (!layout) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  // Set ahead of the failure paths below, so that their unref also releases the embedded sampler
  // buffer if there is one.
  layout->vk.destroy = ko_descriptor_set_layout_destroy;
  layout->binding_count = binding_count;

  uint32_t *order = sorted_indices(info);
  if (!order) {
    vk_descriptor_set_layout_unref(&device->vk, &layout->vk);
    return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  }

  char *const base = reinterpret_cast<char *>(layout);
  auto *next_sampler = reinterpret_cast<ko_sampler *>(base + samplers_at);
  auto *next_ycbcr = reinterpret_cast<vk_ycbcr_conversion_state *>(base + ycbcr_at);
  uint64_t set_size = 0, dynamic_size = 0;
  uint32_t stages = 0, dynamic_count = 0;
  for (uint32_t n = 0; n < info->bindingCount; n++) {
    const uint32_t i = order[n];
    const VkDescriptorSetLayoutBinding &b = info->pBindings[i];
    ko_descriptor_set_binding_layout &rec = layout->binding[b.binding];
    const VkDescriptorBindingFlags bflags = binding_flags(flags_info, i);
    rec.type = b.descriptorType;
    rec.array_size = b.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK ? 1 : b.descriptorCount;
    rec.shader_stages = b.stageFlags;
    // Both running totals are recorded before this binding is added. With three uniform buffers at
    // binding 0 and two plain combined image samplers at binding 1, binding 0 starts at 0 and
    // takes 192 bytes, binding 1 starts at 192 and takes 256, and the set size is 448.
    rec.offset = uint32_t(set_size);
    rec.dynamic_offset_offset = uint32_t(dynamic_size);
    // With descriptor buffers the application fills the memory itself, so the driver can't tell
    // which descriptors were written and has to allow for gaps in any binding.
    rec.may_be_unwritten = (info->flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT) ||
                           (bflags & VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT);
    if (has_samplers(b.descriptorType) && b.pImmutableSamplers && b.descriptorCount) {
      layout->has_immutable_samplers = true;
      // Stored relative to the layout, so the value is the same for identical layouts wherever
      // they are allocated. The pipeline layout digest hashes it and depends on that.
      rec.immutable_samplers_offset = uint32_t(reinterpret_cast<char *>(next_sampler) - base);
      bool any_ycbcr = false;
      for (uint32_t j = 0; j < b.descriptorCount; j++) {
        const ko_sampler *s = ko_sampler_from_handle(b.pImmutableSamplers[j]);
        memcpy(static_cast<void *>(next_sampler++), s, sizeof(*s));
        any_ycbcr |= s->has_ycbcr;
      }
      // Elements without a conversion get an empty state, so the array can be indexed by element
      // just like the samplers.
      if (any_ycbcr) {
        rec.ycbcr_samplers_offset = uint32_t(reinterpret_cast<char *>(next_ycbcr) - base);
        for (uint32_t j = 0; j < b.descriptorCount; j++) {
          const ko_sampler *s = ko_sampler_from_handle(b.pImmutableSamplers[j]);
          *next_ycbcr++ = s->has_ycbcr ? s->ycbcr : vk_ycbcr_conversion_state{};
        }
      }
    }
    rec.size = element_size(device, b, mutable_list(mutable_info, i));
    if (b.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK) layout->has_inline_uniforms = true;
    if (bflags & VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT) layout->has_variable_descriptors = true;
    // Each binding is padded to whole slots, so the next one starts on a 64-byte boundary; a
    // 20-byte inline block takes up 64.
    const uint64_t bytes = align64(uint64_t(rec.size) * rec.array_size);
    // Dynamic buffers take no set memory. They advance only their own total, which places them in
    // the separate dynamic descriptor area of a set.
    if (descriptor_set_layout_is_dynamic(b.descriptorType)) {
      dynamic_size += bytes;
      dynamic_count += rec.array_size;
    } else {
      set_size += bytes;
    }
    stages |= b.stageFlags;
  }
  free(order);
  layout->size = uint32_t(set_size);
  layout->dynamic_offset_size = uint16_t(dynamic_size);
  layout->shader_stages = uint16_t(stages);
  layout->vk.dynamic_descriptor_count = dynamic_count;

  // A layout without set memory has nothing to embed, so no zero-sized buffer is requested.
  if ((info->flags & VK_DESCRIPTOR_SET_LAYOUT_CREATE_EMBEDDED_IMMUTABLE_SAMPLERS_BIT_EXT) && layout->size) {
    VkResult r = ko_bo_init_new_explicit_iova(
        device, &layout->vk.base, &layout->embedded_samplers, layout->size, 0,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        ko_bo_alloc_flags(KO_BO_ALLOC_ALLOW_DUMP | KO_BO_ALLOC_INTERNAL_RESOURCE), nullptr, "embedded samplers");
    if (r == VK_SUCCESS) r = ko_bo_map(device, layout->embedded_samplers, nullptr);
    if (r != VK_SUCCESS) {
      vk_descriptor_set_layout_unref(&device->vk, &layout->vk);
      return vk_error(device, r);
    }
    // Places each sampler's descriptor at its binding's offset. Copying the first element is
    // enough, as Vulkan allows at most one descriptor per binding in such layouts. Gaps have no
    // sampler offset and are skipped.
    for (uint32_t b = 0; b < layout->binding_count; b++)
      if (const ko_sampler *s = ko_immutable_samplers(layout, &layout->binding[b]))
        memcpy(static_cast<char *>(layout->embedded_samplers->map) + layout->binding[b].offset, s->descriptor,
               sizeof(s->descriptor));
  }
  *out = ko_descriptor_set_layout_to_handle(layout);
  return VK_SUCCESS;
}

// Gives up only the application's reference. Pipeline layouts, sets and update templates hold
// their own, so the layout may live on after this call. A null handle is ignored.
VKAPI_ATTR void VKAPI_CALL ko_DestroyDescriptorSetLayout(VkDevice _device, VkDescriptorSetLayout _layout,
                                                         const VkAllocationCallbacks *) {
  if (auto *layout = ko_descriptor_set_layout_from_handle(_layout))
    vk_descriptor_set_layout_unref(&ko_device_from_handle(_device)->vk, &layout->vk);
}

// Repeats the sizing walk of layout creation without building anything, and stops at the first
// binding that doesn't fit. The answer starts as unsupported, so a failed allocation of the order
// array reports that too.
VKAPI_ATTR void VKAPI_CALL ko_GetDescriptorSetLayoutSupport(VkDevice _device,
                                                            const VkDescriptorSetLayoutCreateInfo *info,
                                                            VkDescriptorSetLayoutSupport *support) {
  auto *device = ko_device_from_handle(_device);
  const auto *flags_info = vk_find_in<VkDescriptorSetLayoutBindingFlagsCreateInfo>(
      info->pNext, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO);
  const auto *mutable_info = vk_find_in<VkMutableDescriptorTypeCreateInfoEXT>(
      info->pNext, VK_STRUCTURE_TYPE_MUTABLE_DESCRIPTOR_TYPE_CREATE_INFO_EXT);
  auto *variable = vk_find_out<VkDescriptorSetVariableDescriptorCountLayoutSupport>(
      support->pNext, VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_LAYOUT_SUPPORT);
  support->supported = VK_FALSE;
  if (variable) variable->maxVariableDescriptorCount = 0;
  uint32_t *order = sorted_indices(info);
  if (!order) return;

  constexpr uint64_t LIMIT = 1ull << 30;
  bool supported = true;
  uint64_t size = 0;
  for (uint32_t n = 0; n < info->bindingCount && supported; n++) {
    const uint32_t i = order[n];
    const VkDescriptorSetLayoutBinding &b = info->pBindings[i];
    // Keeps the rounding in align64 from wrapping to a small offset.
    if (size > UINT64_MAX - 63) {
      supported = false;
      break;
    }
    const uint64_t at = align64(size);
    const VkMutableDescriptorTypeListEXT *list = mutable_list(mutable_info, i);
    if (b.descriptorType == VK_DESCRIPTOR_TYPE_MUTABLE_EXT && list)
      for (uint32_t t = 0; t < list->descriptorTypeCount; t++)
        if (list->pDescriptorTypes[t] == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
            list->pDescriptorTypes[t] == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK)
          supported = false;
    if (!supported) break;
    const bool inline_block = b.descriptorType == VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK;
    // Dynamic bindings use no set memory, so their size is 0 here. That sends them to the last
    // branch, where only the count is limited, and keeps the division below from seeing a zero.
    const uint64_t esize = descriptor_set_layout_is_dynamic(b.descriptorType) ? 0 : element_size(device, b, list);
    uint64_t max_count;
    if (inline_block) {
      // A block must start within the first 256 bytes of the set.
      max_count = at <= 256 ? 256 - at : 0;
      // The whole block has to end by byte 256: one placed at 128 may have 128 bytes but not 129.
      supported = at <= 256 && b.descriptorCount <= max_count;
    } else if (esize) {
      // Counts the whole elements that fit below 1 GiB. At offset 64 with 128-byte elements that
      // is 8388607, the half element left over being dropped.
      max_count = at <= LIMIT ? (LIMIT - at) / esize : 0;
      supported = b.descriptorCount <= max_count;
    } else {
      max_count = LIMIT;
      supported = b.descriptorCount <= LIMIT;
    }
    // The maximum is what would fit at this binding's offset, whatever count was asked for. For an
    // inline block it is in bytes.
    if (variable && (binding_flags(flags_info, i) & VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT))
      variable->maxVariableDescriptorCount = uint32_t(std::min<uint64_t>(max_count, UINT32_MAX));
    // For an inline block esize already equals descriptorCount, so multiplying them would square
    // the byte size.
    size = at + (inline_block ? b.descriptorCount : b.descriptorCount * esize);
  }
  free(order);
  support->supported = supported;
}

VKAPI_ATTR void VKAPI_CALL ko_GetDescriptorSetLayoutSizeEXT(VkDevice, VkDescriptorSetLayout _layout,
                                                            VkDeviceSize *size) {
  *size = ko_descriptor_set_layout_from_handle(_layout)->size;
}

VKAPI_ATTR void VKAPI_CALL ko_GetDescriptorSetLayoutBindingOffsetEXT(VkDevice, VkDescriptorSetLayout _layout,
                                                                     uint32_t binding, VkDeviceSize *offset) {
  *offset = ko_descriptor_set_layout_from_handle(_layout)->binding[binding].offset;
}

// Hashes what the set layouts say about descriptor placement, plus the sampler state picked out
// below. num_sets, push_constant_size and the set layouts must be final before the call. The order
// and width of the hashed values are part of the result, so changing either changes every digest.
void ko_pipeline_layout_init(ko_pipeline_layout *layout) {
  zuna_blake3_message h;
  auto u32 = [&](uint32_t v) { h.add(&v, sizeof(v)); };
  auto u8 = [&](bool v) {
    const uint8_t b = v;
    h.add(&b, 1);
  };
  for (uint32_t s = 0; s < layout->num_sets; s++) {
    const ko_descriptor_set_layout *set = ko_pipeline_layout_set(layout, s);
    if (!set) continue;
    u8(set->has_variable_descriptors);
    for (uint32_t b = 0; b < set->binding_count; b++) {
      const ko_descriptor_set_binding_layout &rec = set->binding[b];
      for (uint32_t v : {rec.type, rec.offset, rec.size, rec.array_size, rec.dynamic_offset_offset,
                         rec.immutable_samplers_offset})
        u32(v);
      u8(rec.may_be_unwritten);
      if (const vk_ycbcr_conversion_state *y = ko_ycbcr_samplers(set, &rec))
        for (uint32_t e = 0; e < rec.array_size; e++) {
          u32(y[e].ycbcr_model);
          u32(y[e].ycbcr_range);
          u32(y[e].format);
        }
      // Only subsampled samplers add their state. Their element index goes in as well, so the same
      // address modes on element 0 and on element 1 give different digests.
      if (const ko_sampler *samplers = ko_immutable_samplers(set, &rec))
        for (uint32_t e = 0; e < rec.array_size; e++)
          if (ko_sampler_is_subsampled(&samplers[e])) {
            u32(e);
            u32(samplers[e].vk.address_mode_u);
            u32(samplers[e].vk.address_mode_v);
          }
    }
  }
  u32(layout->num_sets);
  u32(layout->push_constant_size);
  h.finish(layout->digest);
}

VKAPI_ATTR VkResult VKAPI_CALL ko_CreatePipelineLayout(VkDevice _device, const VkPipelineLayoutCreateInfo *info,
                                                       const VkAllocationCallbacks *, VkPipelineLayout *out) {
  auto *device = ko_device_from_handle(_device);
  auto *layout =
      static_cast<ko_pipeline_layout *>(vk_pipeline_layout_zalloc(&device->vk, sizeof(ko_pipeline_layout), info));
  if (!layout) return vk_error(device, VK_ERROR_OUT_OF_HOST_MEMORY);
  layout->num_sets = info->setLayoutCount;
  uint32_t push = 0;
  // Ranges may overlap, so the size is the furthest end, not the sum. Ranges of 20 bytes at
  // offsets 0 and 16 end at 36, which rounds up to 48.
  for (uint32_t i = 0; i < info->pushConstantRangeCount; i++)
    push = std::max(push, info->pPushConstantRanges[i].offset + info->pPushConstantRanges[i].size);
  layout->push_constant_size = (push + 15) & ~15u;
  // Comes last because the digest covers the set count and push constant size filled in above.
  ko_pipeline_layout_init(layout);
  *out = ko_pipeline_layout_to_handle(layout);
  return VK_SUCCESS;
}

// Drops the application's reference and ignores a null handle; the memory stays while anything
// else still holds the layout.
VKAPI_ATTR void VKAPI_CALL ko_DestroyPipelineLayout(VkDevice _device, VkPipelineLayout _layout,
                                                    const VkAllocationCallbacks *) {
  if (auto *layout = ko_pipeline_layout_from_handle(_layout))
    vk_pipeline_layout_unref(&ko_device_from_handle(_device)->vk, &layout->vk);
}
