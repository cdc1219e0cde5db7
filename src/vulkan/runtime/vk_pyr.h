// SPIR-V to IR for every stage the runtime receives: the device's
// capabilities and limits, the front end, then one fixed clean-up sequence so
// that every caller gets a shader without calls or variable initializers.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "compiler/shader_enums.h"

struct pyr_shader;
struct pyr_variable;
struct pyr_compiler_options;
struct xlt_translate_options;
struct vk_device;

// The module's version word; the caller guarantees a header.
uint32_t vk_spirv_version(const uint32_t *words, size_t size_bytes);

// Null when the front end rejects the module or when the specialization
// constants cannot be recorded (a shader without them would be wrong under
// the real cache key).
pyr_shader *vk_spirv_to_pyr(vk_device *device, const uint32_t *words, size_t size_bytes, zuna_shader_stage stage,
                            const char *entry_point_name, const VkSpecializationInfo *spec_info,
                            const xlt_translate_options *options, const pyr_compiler_options *compiler_options,
                            bool internal, void *mem_ctx);

// Dead-variable filter: false keeps outputs that transform feedback captures.
bool pyr_vk_is_not_xfb_output(pyr_variable *var, void *data);

// The front end's diagnostics as debug messages of the device.
void spirv_pyr_debug(void *private_data, int level, size_t spirv_offset, const char *message);
