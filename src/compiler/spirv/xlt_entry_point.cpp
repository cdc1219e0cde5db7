// Entry points: recording and selecting OpEntryPoint, and finishing the
// selected function, with the argument-loading wrapper of OpenCL kernels.
#include <stdlib.h>
#include <string.h>

#include "compiler/pyr/pyr_builder_intrinsics.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_tables.h"
#include "compiler/spirv/xlt_private.h"

// Compares instead of subtracting: the difference of two unsigned ids may not fit in an int, and
// 0xFFFFFFFF against 0 would come out negative.
int cmp_uint32_t(const void *pa, const void *pb)
{
  uint32_t a = *static_cast<const uint32_t *>(pa), b = *static_cast<const uint32_t *>(pb);
  return a < b ? -1 : a > b ? 1 : 0;
}

// On false, *stage is left unwritten, so the caller must not read it. The NV and EXT models for
// task and mesh map to the same stages.
static bool stage_for_model(uint32_t model, zuna_shader_stage *stage)
{
  switch (model) {
  case SpvExecutionModelVertex: *stage = ZUNA_SHADER_VERTEX; return true;
  case SpvExecutionModelTessellationControl: *stage = ZUNA_SHADER_TESS_CTRL; return true;
  case SpvExecutionModelTessellationEvaluation: *stage = ZUNA_SHADER_TESS_EVAL; return true;
  case SpvExecutionModelGeometry: *stage = ZUNA_SHADER_GEOMETRY; return true;
  case SpvExecutionModelFragment: *stage = ZUNA_SHADER_FRAGMENT; return true;
  case SpvExecutionModelGLCompute: *stage = ZUNA_SHADER_COMPUTE; return true;
  case SpvExecutionModelKernel: *stage = ZUNA_SHADER_KERNEL; return true;
  case SpvExecutionModelTaskNV:
  case SpvExecutionModelTaskEXT: *stage = ZUNA_SHADER_TASK; return true;
  case SpvExecutionModelMeshNV:
  case SpvExecutionModelMeshEXT: *stage = ZUNA_SHADER_MESH; return true;
  case SpvExecutionModelRayGenerationKHR: *stage = ZUNA_SHADER_RAYGEN; return true;
  case SpvExecutionModelIntersectionKHR: *stage = ZUNA_SHADER_INTERSECTION; return true;
  case SpvExecutionModelAnyHitKHR: *stage = ZUNA_SHADER_ANY_HIT; return true;
  case SpvExecutionModelClosestHitKHR: *stage = ZUNA_SHADER_CLOSEST_HIT; return true;
  case SpvExecutionModelMissKHR: *stage = ZUNA_SHADER_MISS; return true;
  case SpvExecutionModelCallableKHR: *stage = ZUNA_SHADER_CALLABLE; return true;
  default: return false;
  }
}

// Runs for each OpEntryPoint. The name and flag are set on entry points that aren't selected too,
// and an unsupported model fails the translation even if another entry point was asked for.
void xlt_handle_entry_point(xlt_builder *b, const uint32_t *w, unsigned count)
{
  unsigned name_words;
  const char *name = xlt_string_literal(b, w + 3, count - 3, &name_words);
  xlt_value *entry = xlt_untyped_value(b, w[2]);
  entry->name = name;
  entry->flags |= XLT_VALUE_ENTRY_POINT;

  zuna_shader_stage stage;
  if (!stage_for_model(w[1], &stage))
    xlt_fail(b, "Unsupported execution model: %s (%u)", spirv_executionmodel_to_string(w[1]), w[1]);
  // Name and stage must both match, because a module may use one name for entry points of
  // different execution models.
  if (strcmp(name, b->entry_point_name) || stage != b->entry_point_stage)
    return;
  xlt_assert(b, b->entry_point == NULL);
  b->entry_point = entry;

  // The interface ids follow the name, whose length varies. "main" with its terminator takes 5
  // bytes, so 2 words; the ids then start at word 5, and a count of 8 leaves three of them.
  unsigned start = 3 + name_words;
  b->interface_id_count = count - start;
  // Asks for one element when there are no ids, which avoids a zero-sized allocation.
  b->interface_ids = linear_alloc_array(b->lin_ctx, uint32_t, b->interface_id_count ? b->interface_id_count : 1);
  memcpy(b->interface_ids, w + start, b->interface_id_count * 4);
  // Sorted by unsigned value, so membership can be tested by binary search with the same
  // comparison.
  qsort(b->interface_ids, b->interface_id_count, sizeof(uint32_t), cmp_uint32_t);

  // Kernels start with the bits that SignedZeroInfNanPreserve would set, for the 16, 32 and 64-bit
  // words alone. Execution modes can add to them but not clear them.
  if (w[1] == SpvExecutionModelKernel) {
    b->fp_math_defaults[XLT_FP_FLOAT] |= 0x7;
    b->fp_math_defaults[XLT_FP_FLOAT16] |= 0x7;
    b->fp_math_defaults[XLT_FP_DOUBLE] |= 0x7;
  }
}

// ---------------------------------------------------------------------------
// The kernel wrapper

void xlt_emit_kernel_entry_point_wrapper_struct_param(xlt_builder *b, pyr_deref_instr *deref,
                                                      pyr_call_instr *call, unsigned *next_param)
{
  // Flattens an aggregate into one call parameter per scalar or vector, depth first in member
  // order. A struct of a float and an array of two vec2 yields three parameters. next_param is
  // shared through the recursion and left at the next free slot.
  const glsl_type *type = deref->type;
  if (glsl_type_is_vector_or_scalar(type)) {
    // Booleans are loaded as 1-bit values instead of by the type's bit size.
    unsigned bits = glsl_type_is_boolean(type) ? 1 : glsl_get_bit_size(type);
    pyr_def *v = _pyr_build_load_deref(&b->nb, glsl_get_vector_elements(type), bits, &deref->def);
    xlt_fail_if(b, *next_param >= call->num_params, "%s", "next_param < call->num_params");
    call->params[(*next_param)++] = pyr_src_for_ssa(v);
    return;
  }
  unsigned n = glsl_get_length(type);
  // A struct or interface is entered by member, anything else by array index. A length of zero
  // adds no parameter.
  for (unsigned i = 0; i < n; i++) {
    pyr_deref_instr *child = glsl_type_is_struct_or_ifc(type)
                                 ? pyr_build_deref_struct(&b->nb, deref, i)
                                 : pyr_build_deref_array_imm(&b->nb, deref, int64_t(i));
    xlt_emit_kernel_entry_point_wrapper_struct_param(b, child, call, next_param);
  }
}

static pyr_variable *argument_variable(xlt_builder *b, xlt_type *param, unsigned index)
{
  pyr_variable_mode mode = pyr_var_uniform;
  const glsl_type *type = param->type;
  uint32_t access = 0;
  switch (param->base_type) {
  case xlt_base_type_pointer:
    // A Function-storage pointer stands for an argument passed by value, so the variable takes the
    // type of the pointed-to data. Other pointers keep their own type.
    if (param->storage_class == SpvStorageClassFunction) {
      xlt_assert(b, param->pointed && param->pointed->type);
      type = param->pointed->type;
    }
    break;
  case xlt_base_type_sampler: type = glsl_bare_sampler_type(); break;
  case xlt_base_type_image:
    mode = pyr_var_image;
    type = param->glsl_image;
    // ReadOnly, WriteOnly and ReadWrite are 0, 1 and 2 in SPIR-V. ReadWrite restricts nothing and
    // leaves access at 0.
    xlt_fail_if(b, param->access_qualifier >= 3, "Invalid image access qualifier");
    if (param->access_qualifier == SpvAccessQualifierReadOnly)
      access = ACCESS_NON_WRITEABLE;
    else if (param->access_qualifier == SpvAccessQualifierWriteOnly)
      access = ACCESS_NON_READABLE;
    break;
  default: break;
  }
  xlt_assert(b, type != NULL);
  pyr_variable *var = pyr_variable_create(b->shader, mode, type, nullptr);
  // The location is the index in the kernel's signature, not in the call: a struct takes one
  // location though it may fill several call parameters.
  var->data.location = int32_t(index);
  var->data.read_only = 1;
  var->data.access = access;
  return var;
}

// Builds a parameterless function that loads the arguments from variables and calls the kernel
// with them. b->nb is redirected to the wrapper, so any building in progress elsewhere must be
// finished first.
static void emit_kernel_wrapper(xlt_builder *b, pyr_function *kernel, xlt_type *ftype)
{
  xlt_fail_if(b, !kernel->name, "entry points are required to have a name");
  pyr_function *wrapper = pyr_function_create(b->shader, ralloc_asprintf(b->shader, "__wrapped_%s", kernel->name));
  pyr_function_impl *impl = pyr_function_impl_create(wrapper);
  b->nb = pyr_builder_create(impl);
  b->nb.cursor = pyr_after_impl(impl);
  b->func_param_idx = 0;
  pyr_call_instr *call = pyr_call_instr_create(b->shader, kernel);
  unsigned next_param = 0;

  for (unsigned i = 0; i < ftype->length; i++) {
    xlt_type *param = ftype->params[i];
    // OpenCL passes a size from the host for a local pointer, so the amount of shared memory is
    // not known from the shader.
    if (param->base_type == xlt_base_type_pointer && param->storage_class == SpvStorageClassWorkgroup)
      b->shader->info.cs.has_variable_shared_mem = true;
    pyr_variable *var = argument_variable(b, param, i);
    pyr_deref_instr *deref = pyr_build_deref_var(&b->nb, var);
    xlt_fail_if(b, next_param >= call->num_params, "%s", "next_param < call->num_params");
    if (param->base_type == xlt_base_type_pointer && param->storage_class == SpvStorageClassFunction) {
      // The argument variable is marked read-only, yet a kernel may write to its by-value
      // argument. It therefore gets a pointer to a local copy.
      pyr_variable *copy = pyr_local_variable_create(impl, var->type, "copy_in");
      pyr_deref_instr *copy_deref = pyr_build_deref_var(&b->nb, copy);
      _pyr_build_copy_deref(&b->nb, &copy_deref->def, &deref->def);
      call->params[next_param++] = pyr_src_for_ssa(&pyr_build_deref_var(&b->nb, copy)->def);
    } else if (param->base_type == xlt_base_type_image || param->base_type == xlt_base_type_sampler) {
      // Images and samplers are handed over as the deref itself; no value is loaded.
      call->params[next_param++] = pyr_src_for_ssa(&deref->def);
    } else if (param->base_type == xlt_base_type_struct) {
      xlt_emit_kernel_entry_point_wrapper_struct_param(b, deref, call, &next_param);
    } else {
      const glsl_type *t = var->type;
      xlt_assert(b, glsl_type_is_vector_or_scalar(t));
      unsigned bits = glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t);
      pyr_def *v = _pyr_build_load_deref(&b->nb, glsl_get_vector_elements(t), bits, &deref->def);
      call->params[next_param++] = pyr_src_for_ssa(v);
    }
  }
  // Too few parameters would leave sources of the call unset, so the count has to come out
  // exactly.
  xlt_fail_if(b, next_param != call->num_params, "%s", "next_param == call->num_params");
  // Inserted after the loop so that the loads and copies feeding the call come before it.
  pyr_builder_instr_insert(&b->nb, &call->instr);
  wrapper->is_entrypoint = true;
}

// Needs a selected entry point whose function has been created. Exactly one function is marked as
// the entry point here: the function itself, or the wrapper around it.
void xlt_finish_entry_point(xlt_builder *b)
{
  xlt_assert(b, b->entry_point->value_type == xlt_value_type_function);
  pyr_function *entry_point = b->entry_point->func->pyr_func;
  xlt_assert(b, entry_point);
  // Cleared before the branch, so a kernel called from a wrapper may be inlined into it.
  entry_point->dont_inline = false;
  xlt_type *ftype = b->entry_point->func->signature;
  // Without parameters there is nothing to load, and stages other than kernels get no wrapper, so
  // the function serves directly.
  if (!ftype || ftype->length == 0 || b->shader->info.stage != ZUNA_SHADER_KERNEL) {
    entry_point->is_entrypoint = true;
    return;
  }
  xlt_assert(b, entry_point == b->entry_point->func->pyr_func);
  emit_kernel_wrapper(b, entry_point, ftype);
}
