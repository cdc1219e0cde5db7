/*
 * Turns a SPIR-V module into a shader in the compiler's IR and cleans it up for the runtime.
 * Device capabilities and descriptor sizes go into a private copy of the translation options,
 * specialization constants are converted, and the front end runs with a callback that forwards its
 * messages to the device's debug log. The passes that follow depend on their order: initializers
 * and returns are lowered before inlining, and dead variables go before transform feedback is
 * gathered.
 */
#include "vulkan/runtime/vk_pyr.h"

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/spirv/spirv_to_pyr.h"
#include "util/ralloc.h"
#include "vulkan/runtime/vk_device.h"
#include "vulkan/runtime/vk_log.h"
#include "vulkan/runtime/vk_physical_device.h"
#include "vulkan/runtime/vk_spirv_specialization.h"

uint32_t vk_spirv_version(const uint32_t *words, size_t) { return words[1]; }

void spirv_pyr_debug(void *private_data, int level, size_t spirv_offset, const char *message) {
  VkDebugUtilsMessageSeverityFlagBitsEXT severity;
  // Levels other than warning and error are dropped here, so informational front-end messages do
  // not reach the debug log.
  if (level == XLT_DEBUG_WARNING)
    severity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
  else if (level == XLT_DEBUG_ERROR)
    severity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  else
    return;
  auto *device = static_cast<vk_device *>(private_data);
  const void *objs[] = {device};
  __vk_log_impl(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, 1, objs, "../src/vulkan/runtime/vk_pyr.c",
                __LINE__, "SPIR-V offset %lu: %s", static_cast<unsigned long>(spirv_offset), message);
}

// True lets the dead-variable pass drop the variable. Other modes, and outputs without an explicit
// feedback buffer, pass straight away.
bool pyr_vk_is_not_xfb_output(pyr_variable *var, void *) {
  if (var->data.mode != pyr_var_shader_out || !var->data.explicit_xfb_buffer) return true;
  const glsl_type *iface = var->interface_type;
  // For an array of interface blocks the capture offsets sit on the block's members. One member
  // with an offset of 0 or more is enough to keep the whole variable: offsets -1 and 16 return
  // false at the second member.
  if (iface && glsl_type_is_array(var->type) && glsl_without_array(var->type) == iface) {
    if (glsl_get_length(var->type) == 0) return true;
    unsigned members = glsl_get_length(iface);
    for (unsigned i = 0; i < members; i++)
      if (glsl_get_struct_field_data(iface, i)->offset >= 0) return false;
    return true;
  }
  return !var->data.explicit_offset;
}

pyr_shader *vk_spirv_to_pyr(vk_device *device, const uint32_t *words, size_t size_bytes, zuna_shader_stage stage,
                            const char *entry_point_name, const VkSpecializationInfo *spec_info,
                            const xlt_translate_options *options, const pyr_compiler_options *compiler_options,
                            bool internal, void *mem_ctx) {
  const vk_physical_device *pdev = device->physical;
  spirv_capability_set caps = vk_physical_device_get_spirv_capabilities(pdev);

  // The caller's options stay unchanged. The copy points at caps on this stack frame, so it must
  // not outlive the call.
  xlt_translate_options local = *options;
  local.capabilities = &caps;
  local.debug_callback = spirv_pyr_debug;
  local.debug_callback_data = device;
  const vk_properties &p = pdev->properties;
  local.sampler_descriptor_size = static_cast<uint32_t>(p.heapSamplerDescriptorSize);
  local.sampler_descriptor_alignment = static_cast<uint32_t>(p.samplerDescriptorAlignment);
  local.image_descriptor_size = static_cast<uint32_t>(p.imageDescriptorSize);
  local.image_descriptor_alignment = static_cast<uint32_t>(p.imageDescriptorAlignment);
  local.buffer_descriptor_size = static_cast<uint32_t>(p.bufferDescriptorSize);
  local.buffer_descriptor_alignment = static_cast<uint32_t>(p.bufferDescriptorAlignment);

  xlt_specialization *spec = vk_spec_info_to_pyr_spirv(spec_info);
  // Translating without the constants would cache a wrong binary.
  if (!spec && spec_info && spec_info->mapEntryCount) return nullptr;

  // The front end counts 32-bit words, so 20 bytes become 5.
  pyr_shader *shader =
      spirv_to_pyr(words, size_bytes / 4, spec, stage, entry_point_name, &local, compiler_options);
  // Freed before the null check, so a rejected module releases it too.
  xlt_free_specialization(spec);
  if (!shader) return nullptr;

  if (mem_ctx) ralloc_steal(mem_ctx, shader);
  shader->info.internal = internal;

  // Function-local initializers must become stores before inlining; otherwise a function called in
  // a loop would not reset its locals on each call. Returns are lowered first as well, since an
  // inlined return would leave the caller.
  pyr_lower_variable_initializers(shader, pyr_var_function_temp);
  pyr_lower_returns(shader);
  pyr_inline_functions(shader);
  pyr_opt_copy_prop(shader);
  pyr_opt_constant_folding(shader);
  pyr_opt_deref(shader);
  pyr_remove_non_cmat_call_entrypoints(shader);
  // With all mode bits set, the remaining initializers become stores that the dead-variable pass
  // below can see.
  pyr_lower_variable_initializers(shader, 0xffffffffu);
  pyr_split_var_copies(shader);
  pyr_split_per_member_structs(shader);
  const pyr_remove_dead_variables_options dead = {pyr_vk_is_not_xfb_output, nullptr};
  pyr_remove_dead_variables(shader, 0x6d, &dead);
  pyr_gather_clip_cull_distance_sizes_from_vars(shader);
  pyr_merge_clip_cull_distance_vars(shader);
  if (stage == ZUNA_SHADER_VERTEX || stage == ZUNA_SHADER_TESS_EVAL || stage == ZUNA_SHADER_GEOMETRY)
    pyr_shader_gather_xfb_info(shader);
  // Not built yet: pyr_propagate_invariant (flag false) ends the sequence.
  return shader;
}
