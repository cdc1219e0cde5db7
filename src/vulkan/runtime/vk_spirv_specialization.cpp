/*
 * Turns a VkSpecializationInfo into a record with one entry per map entry, at the same index.
 */
#include "vulkan/runtime/vk_spirv_specialization.h"

#include "compiler/spirv/spirv_to_pyr.h"

xlt_specialization *vk_spec_info_to_pyr_spirv(const VkSpecializationInfo *info)
{
  if (!info || info->mapEntryCount == 0)
    return nullptr;
  xlt_specialization *spec = xlt_alloc_specialization(info->mapEntryCount);
  if (!spec)
    return nullptr;
  for (uint32_t i = 0; i < info->mapEntryCount; i++) {
    const VkSpecializationMapEntry &e = info->pMapEntries[i];
    uint32_t size = uint32_t(e.size);
    // Valid usage keeps the bytes inside the blob; never read past it.
    bool inside = e.offset <= info->dataSize && size <= info->dataSize - e.offset;
    // With a dataSize of 8, offset 4 and size 4 fit, but offset 6 and size 4 do not, since only 2
    // bytes remain.
    if (!inside || !info->pData)
      size = 0;
    const void *data = size ? static_cast<const uint8_t *>(info->pData) + e.offset : nullptr;
    if (!xlt_add_specialization_entry(spec, i, e.constantID, size, data, 0)) {
      // A half-filled record is never returned: the caller sees the same null as for a failed
      // allocation.
      xlt_free_specialization(spec);
      return nullptr;
    }
  }
  return spec;
}
