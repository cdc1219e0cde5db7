// The application's specialization information as the SPIR-V front end's
// specialization record.
#pragma once

#include <vulkan/vulkan_core.h>

struct xlt_specialization;

// Null for no information or no map entries, or when memory runs out; the
// caller frees the record with xlt_free_specialization. An entry whose bytes
// lie outside the data blob is kept without data, so readers skip it.
xlt_specialization *vk_spec_info_to_pyr_spirv(const VkSpecializationInfo *info);
