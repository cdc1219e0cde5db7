// The front end's variable modes: the mode of a storage class and the address
// format of a mode's pointers.
#include "compiler/spirv/xlt_private.h"

// Array layers are peeled first, so image[4][2] counts like a single image. The test on glsl_image
// then rejects image types whose GLSL type is not an image; those fall through to the caller's
// other cases. A null type gives false.
static bool is_storage_image(const xlt_type *t)
{
  while (t && t->base_type == xlt_base_type_array)
    t = t->array_element;
  return t && t->base_type == xlt_base_type_image && t->glsl_image && glsl_type_is_image(t->glsl_image);
}

static bool is_accel_struct(const xlt_type *t)
{
  while (t && t->base_type == xlt_base_type_array)
    t = t->array_element;
  return t && t->base_type == xlt_base_type_accel_struct;
}

// Gives the innermost element type. Null stays null, so callers must test the result before they
// read it.
static const xlt_type *without_array(const xlt_type *t)
{
  while (t && t->base_type == xlt_base_type_array)
    t = t->array_element;
  return t;
}

// Returns the front end's mode and, if pyr_mode is not null, also stores the matching IR mode
// there. The pointee matters only for Uniform and UniformConstant, where the storage class alone
// does not settle the mode.
uint32_t xlt_storage_class_to_mode(xlt_builder *b, uint32_t sc, xlt_type *pointee,
                                   pyr_variable_mode *pyr_mode)
{
  uint32_t mode;
  pyr_variable_mode m = pyr_variable_mode(0);
  const unsigned stage = b->shader->info.stage;
  const bool mesh_or_task = stage == ZUNA_SHADER_MESH || stage == ZUNA_SHADER_TASK;
  switch (sc) {
  // The flag on the struct decides: block gives a UBO, buffer_block an SSBO, anything else a plain
  // uniform. Arrays are stripped beforehand, so an array of four buffer_block structs is still an
  // SSBO.
  case SpvStorageClassUniform: {
    const xlt_type *s = without_array(pointee);
    if (s && s->base_type == xlt_base_type_struct && s->block)
      mode = xlt_variable_mode_ubo, m = pyr_var_mem_ubo;
    else if (s && s->base_type == xlt_base_type_struct && s->buffer_block)
      mode = xlt_variable_mode_ssbo, m = pyr_var_mem_ssbo;
    else
      mode = xlt_variable_mode_uniform, m = pyr_var_uniform;
    break;
  }
  case SpvStorageClassStorageBuffer: mode = xlt_variable_mode_ssbo, m = pyr_var_mem_ssbo; break;
  case SpvStorageClassPhysicalStorageBuffer: mode = xlt_variable_mode_phys_ssbo, m = pyr_var_mem_global; break;
  // The pointee is tested before the environment, so a storage image in an OpenCL kernel stays an
  // image and only the remaining kernel objects become constant memory.
  case SpvStorageClassUniformConstant:
    if (is_storage_image(pointee))
      mode = xlt_variable_mode_image, m = pyr_var_image;
    else if (is_accel_struct(pointee))
      mode = xlt_variable_mode_accel_struct, m = pyr_var_uniform;
    else if (b->options.environment == PYR_SPIRV_OPENCL)
      mode = xlt_variable_mode_constant, m = pyr_var_mem_constant;
    else
      mode = xlt_variable_mode_uniform, m = pyr_var_uniform;
    break;
  case SpvStorageClassPushConstant: mode = xlt_variable_mode_push_constant, m = pyr_var_mem_push_const; break;
  case SpvStorageClassInput:
    // Inputs of a mesh shader and, below, outputs of a task shader are mapped to the task payload,
    // so both ends of the hand-over use one mode. Other stages keep ordinary inputs and outputs.
    mode = mesh_or_task && stage == ZUNA_SHADER_MESH ? xlt_variable_mode_task_payload : xlt_variable_mode_input;
    m = mode == xlt_variable_mode_task_payload ? pyr_var_mem_task_payload : pyr_var_shader_in;
    break;
  case SpvStorageClassOutput:
    mode = stage == ZUNA_SHADER_TASK ? xlt_variable_mode_task_payload : xlt_variable_mode_output;
    m = mode == xlt_variable_mode_task_payload ? pyr_var_mem_task_payload : pyr_var_shader_out;
    break;
  case SpvStorageClassPrivate: mode = xlt_variable_mode_private, m = pyr_var_shader_temp; break;
  case SpvStorageClassFunction: mode = xlt_variable_mode_function, m = pyr_var_function_temp; break;
  case SpvStorageClassWorkgroup: mode = xlt_variable_mode_workgroup, m = pyr_var_mem_shared; break;
  case SpvStorageClassTaskPayloadWorkgroupEXT: mode = xlt_variable_mode_task_payload, m = pyr_var_mem_task_payload; break;
  // The two results are not one to one: atomic counters, acceleration structures and plain
  // uniforms share pyr_var_uniform, and only the front end's mode tells them apart.
  case SpvStorageClassAtomicCounter: mode = xlt_variable_mode_atomic_counter, m = pyr_var_uniform; break;
  case SpvStorageClassCrossWorkgroup: mode = xlt_variable_mode_cross_workgroup, m = pyr_var_mem_global; break;
  case SpvStorageClassImage:
  case SpvStorageClassTileImageEXT: mode = xlt_variable_mode_image, m = pyr_var_image; break;
  // Outgoing call data and ray payloads are temporaries of the shader that makes the call; the
  // incoming variants get pyr_var_shader_call_data instead.
  case SpvStorageClassCallableDataKHR: mode = xlt_variable_mode_call_data, m = pyr_var_shader_temp; break;
  case SpvStorageClassIncomingCallableDataKHR: mode = xlt_variable_mode_call_data_in, m = pyr_var_shader_call_data; break;
  case SpvStorageClassRayPayloadKHR: mode = xlt_variable_mode_ray_payload, m = pyr_var_shader_temp; break;
  case SpvStorageClassIncomingRayPayloadKHR: mode = xlt_variable_mode_ray_payload_in, m = pyr_var_shader_call_data; break;
  case SpvStorageClassHitAttributeKHR: mode = xlt_variable_mode_hit_attrib, m = pyr_var_ray_hit_attrib; break;
  case SpvStorageClassShaderRecordBufferKHR: mode = xlt_variable_mode_shader_record, m = pyr_var_mem_constant; break;
  case SpvStorageClassGeneric: mode = xlt_variable_mode_generic, m = pyr_var_mem_generic; break;
  case SpvStorageClassNodePayloadAMDX:
    // Declared node payloads are the incoming ones; allocated ones are made
    // by the allocation itself.
    mode = xlt_variable_mode_node_payload, m = pyr_var_mem_node_payload_in;
    break;
  default:
    xlt_fail(b, "Unhandled variable storage class: %s (%u)", spirv_storageclass_to_string(sc), unsigned(sc));
  }
  if (pyr_mode)
    *pyr_mode = m;
  return mode;
}

uint32_t xlt_mode_to_address_format(xlt_builder *b, uint32_t mode)
{
  const xlt_translate_options &o = b->options;
  switch (mode) {
  case xlt_variable_mode_ubo: return o.ubo_address_format;
  case xlt_variable_mode_ssbo: return o.ssbo_address_format;
  case xlt_variable_mode_phys_ssbo: return o.phys_ssbo_address_format;
  case xlt_variable_mode_push_constant: return o.push_const_address_format;
  case xlt_variable_mode_workgroup: return o.shared_address_format;
  case xlt_variable_mode_task_payload: return o.task_payload_address_format;
  case xlt_variable_mode_cross_workgroup:
  case xlt_variable_mode_generic: return o.global_address_format;
  case xlt_variable_mode_constant:
  case xlt_variable_mode_shader_record: return o.constant_address_format;
  // A function variable's pointers use the configured format only under physical addressing;
  // otherwise they stay logical whatever temp_address_format says.
  case xlt_variable_mode_function:
    return b->physical_addressing ? o.temp_address_format : XLT_ADDRESS_FORMAT_LOGICAL;
  case xlt_variable_mode_accel_struct:
  case xlt_variable_mode_node_payload: return XLT_ADDRESS_FORMAT_GLOBAL64;
  default: return XLT_ADDRESS_FORMAT_LOGICAL;
  }
}

const glsl_type *xlt_address_format_type(uint32_t format)
{
  // The format's shape becomes a vector type: 32 bits by 2 components gives a two-component uint,
  // 64 by 1 a single uint64. Any width other than 32 is treated as 64.
  unsigned bits, comps;
  xlt_address_format_shape(format, &bits, &comps);
  return glsl_vector_type(bits == 32 ? GLSL_TYPE_UINT : GLSL_TYPE_UINT64, comps);
}
