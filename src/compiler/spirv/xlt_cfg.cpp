// Functions and their bodies: the pre-pass that records functions and
// blocks, parameter flattening, calls and return slots, the unstructured
// emission of bodies, phis through variables and switch parsing.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "compiler/spirv/xlt_private.h"
#include "util/u_debug.h"

// Turns SPIR-V functions into pyr functions in separate walks over the same words. The pre-pass
// creates the functions with flattened parameters, loads those parameters, and notes where blocks
// start, merge and end. Emission then takes one function at a time and translates the words
// between a block's label and its terminator; a last walk stores the phi inputs once the blocks
// are built. Definitions, parameter loads and calls must flatten in one order: the return slot if
// there is one, then the leaves of the parameters, depth first. The builder's func, block and nb
// hold the current position, so two functions cannot be in progress together.
uint32_t xlt_mode_to_pyr_mode(uint32_t mode);

// ---------------------------------------------------------------------------
// Parameter flattening

static void add_to_function_params(const glsl_type *t, pyr_function *func, unsigned *idx)
{
  // A leaf type takes the next slot, and idx, shared by the whole recursion, ends at the first
  // free one. A struct of a vec3 and a float[2] takes three slots, of 3, 1 and 1 components. No
  // bound is checked here, so the caller must have sized params from the same types.
  if (glsl_type_is_vector_or_scalar(t) || glsl_type_is_cmat(t)) {
    pyr_parameter &p = func->params[(*idx)++];
    // A cooperative matrix travels as a deref to the caller's variable, so its slot is one 32-bit
    // component whatever its elements are. A boolean is 1 bit wide.
    p.num_components = uint8_t(glsl_type_is_cmat(t) ? 1 : glsl_get_vector_elements(t));
    p.bit_size = uint8_t(glsl_type_is_cmat(t) ? 32 : glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t));
    p.type = t;
    return;
  }
  if (glsl_type_is_array_or_matrix(t)) {
    // A matrix is split by columns: four columns of three rows give four slots of three
    // components.
    const glsl_type *e = glsl_type_is_matrix(t) ? glsl_get_column_type(t) : glsl_get_array_element(t);
    for (unsigned i = 0; i < glsl_get_length(t); i++)
      add_to_function_params(e, func, idx);
    return;
  }
  // What remains is handled as a struct, field by field; one without fields takes no slot.
  for (unsigned i = 0; i < glsl_get_length(t); i++)
    add_to_function_params(glsl_get_struct_field(t, i), func, idx);
}

// The callee's side of the flattening: it fills the value tree leaf by leaf and moves idx on, so
// the next parameter continues where this one stopped. The recursion passes a null type and false,
// so ByVal has an effect only when the parameter itself is a pointer.
static void load_function_param(xlt_builder *b, xlt_ssa_value *value, xlt_type *type, bool by_value, unsigned *idx)
{
  if (glsl_type_is_cmat(value->type)) {
    // The caller's matrix deref; the callee works on a by-value copy.
    pyr_function *f = b->func->pyr_func;
    xlt_fail_if(b, *idx >= f->num_params, "%s", "b->func_param_idx < b->func->pyr_func->num_params");
    const pyr_parameter &p = f->params[*idx];
    pyr_def *param = _pyr_build_load_param(&b->nb, p.num_components, p.bit_size, {.param_idx = *idx});
    (*idx)++;
    // The loaded parameter is a bare number of the slot's shape; the cast gives it the matrix type
    // that the copy needs.
    pyr_deref_instr *src = pyr_build_deref_cast(&b->nb, param, pyr_var_function_temp, value->type, 0);
    pyr_deref_instr *copy = xlt_create_cmat_temporary(b, value->type, "cmat_param_by_value");
    _pyr_build_cmat_copy(&b->nb, &copy->def, &src->def);
    // The value now stands for a variable and not for a def. add_to_call_params insists on this
    // form, so the matrix can be passed on to a further call.
    value->is_variable = true;
    value->var = copy->var;
    return;
  }
  if (glsl_type_is_vector_or_scalar(value->type)) {
    pyr_function *f = b->func->pyr_func;
    xlt_fail_if(b, *idx >= f->num_params, "%s", "b->func_param_idx < b->func->pyr_func->num_params");
    const pyr_parameter &p = f->params[*idx];
    pyr_def *param = _pyr_build_load_param(&b->nb, p.num_components, p.bit_size, {.param_idx = *idx});
    (*idx)++;
    // ByVal promises the callee its own object. Without the copy, a write through the pointer
    // would change the caller's data.
    if (type && type->base_type == xlt_base_type_pointer && by_value) {
      xlt_fail_if(b, !type->pointed || !type->pointed->type, "A ByVal parameter needs a typed pointer");
      pyr_variable *copy = pyr_local_variable_create(b->nb.impl, type->pointed->type, nullptr);
      pyr_variable_mode pyr_mode;
      // The source must be read in the mode of the pointer's storage class, while the copy is a
      // function temporary.
      xlt_storage_class_to_mode(b, type->storage_class, type->pointed, &pyr_mode);
      pyr_deref_instr *src = pyr_build_deref_cast(&b->nb, param, pyr_mode, copy->type, 0);
      pyr_deref_instr *dst = pyr_build_deref_var(&b->nb, copy);
      _pyr_build_copy_deref(&b->nb, &dst->def, &src->def);
      pyr_deref_instr *local = pyr_build_deref_var(&b->nb, copy);
      // The body expects a pointer of the parameter's own type, so the deref of the local copy is
      // cast to that type before it becomes the value.
      value->def = &pyr_build_deref_cast(&b->nb, &local->def, pyr_var_function_temp, type->type, 0)->def;
    } else {
      value->def = param;
    }
    return;
  }
  for (unsigned i = 0; i < glsl_get_length(value->type); i++)
    load_function_param(b, value->elems[i], nullptr, false, idx);
}

// The caller's side of the flattening, which must visit leaves in the order load_function_param
// reads them. The index comes in as 1 when slot 0 holds the return deref, otherwise as 0.
static void add_to_call_params(xlt_builder *b, xlt_ssa_value *value, pyr_call_instr *call, unsigned *idx)
{
  // A value held in a variable is passed as a deref, and the callee makes its copy. A matrix that
  // is not in a variable has no deref to pass, so it fails.
  if (value->is_variable || glsl_type_is_cmat(value->type)) {
    xlt_fail_if(b, !value->is_variable, "%s", "val->is_variable");
    xlt_fail_if(b, *idx >= call->num_params, "Too many arguments for the call");
    call->params[(*idx)++] = pyr_src_for_ssa(&pyr_build_deref_var(&b->nb, value->var)->def);
    return;
  }
  if (glsl_type_is_vector_or_scalar(value->type)) {
    xlt_fail_if(b, *idx >= call->num_params, "Too many arguments for the call");
    call->params[(*idx)++] = pyr_src_for_ssa(value->def);
    return;
  }
  for (unsigned i = 0; i < glsl_get_length(value->type); i++)
    add_to_call_params(b, value->elems[i], call, idx);
}

// ---------------------------------------------------------------------------
// Decorations of functions and parameters

static void function_decoration_cb(xlt_builder *b, xlt_value *, int, const xlt_decoration *dec, void *data)
{
  if (dec->decoration != SpvDecorationLinkageAttributes)
    return;
  unsigned used = 0;
  // The operands are a packed, zero-terminated name followed by one word for the linkage type. A
  // name "foo" needs four bytes, so used is 1 and the type is operands[1]. If the name takes up
  // the operands completely, no type is left and the next line fails.
  xlt_string_literal(b, dec->operands, dec->num_operands, &used);
  xlt_fail_if(b, used >= dec->num_operands, "Malformed LinkageAttributes decoration");
  static_cast<xlt_function *>(data)->link_kind = dec->operands[used];
}

static void function_execution_mode_cb(xlt_builder *b, xlt_value *, const xlt_decoration *mode, void *data)
{
  // Other execution modes are ignored. The size is kept on the pyr function, so entry points of
  // one library can differ in it.
  if (mode->exec_mode != SpvExecutionModeLocalSize)
    return;
  xlt_assert(b, b->shader->info.stage == ZUNA_SHADER_KERNEL);
  xlt_fail_if(b, mode->num_operands < 3, "LocalSize needs three literals");
  pyr_function *f = static_cast<pyr_function *>(data);
  for (unsigned i = 0; i < 3; i++)
    f->workgroup_size[i] = mode->operands[i];
}

// The data pointer is the caller's by_value flag. It is set here but not cleared, so the caller
// has to start it at false.
static void function_parameter_decoration_cb(xlt_builder *b, xlt_value *, int, const xlt_decoration *dec,
                                             void *data)
{
  switch (dec->decoration) {
  case SpvDecorationFuncParamAttr:
    for (unsigned i = 0; i < dec->num_operands; i++) {
      const uint32_t attr = dec->operands[i];
      if (attr == SpvFunctionParameterAttributeByVal)
        *static_cast<bool *>(data) = true;
      else if (attr > 6)
        xlt_warn(b, "Function parameter Decoration not handled: %s",
                 spirv_functionparameterattribute_to_string(attr));
    }
    return;
  // These are accepted without a warning because they change nothing in how the parameter is
  // loaded.
  case SpvDecorationRelaxedPrecision:
  case SpvDecorationRestrict:
  case SpvDecorationAliased:
  case SpvDecorationVolatile:
  case SpvDecorationUniform:
  case SpvDecorationUniformId:
  case SpvDecorationFPFastMathMode:
  case SpvDecorationAlignment:
  case SpvDecorationRestrictPointer:
  case SpvDecorationAliasedPointer: return;
  default:
    xlt_warn(b, "Function parameter Decoration not handled: %s",
             spirv_decoration_to_string(dec->decoration));
  }
}

// ---------------------------------------------------------------------------
// The pre-pass

static bool cfg_prepass_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  // The builder's func and block tell where the walk stands: both null between functions, func
  // alone between blocks, both set inside a block. The cases check and advance this state, and
  // they return true to keep the walk going.
  switch (opcode) {
  case SpvOpFunction: {
    xlt_assert(b, b->func == NULL);
    xlt_function *func = linear_zalloc(b->lin_ctx, xlt_function);
    // The zeroed allocation would read as Export, whose value is 0. This start value equals
    // neither Export nor Import, so a function without a linkage decoration counts as neither.
    func->link_kind = 0x7fffffff;
    func->control_mask = w[3];
    xlt_type *result_type = xlt_get_type(b, w[1]);
    xlt_value *val = xlt_push_value(b, w[2], xlt_value_type_function);
    val->func = func;
    xlt_foreach_decoration(b, val, function_decoration_cb, func);
    xlt_type *func_type = xlt_get_type(b, w[4]);
    xlt_fail_if(b, func_type->base_type != xlt_base_type_function, "OpFunction needs a function type");
    func->signature = func_type;
    xlt_assert(b, func_type->return_type->type == result_type->type);
    // Only void may lack a type here, because another return type is needed for the return slot.
    xlt_fail_if(b, func_type->return_type->base_type != xlt_base_type_void && !func_type->return_type->type,
                "Invalid return type of a function");
    for (unsigned i = 0; i < func_type->length; i++)
      xlt_fail_if(b, !func_type->params[i]->type, "Invalid type of function parameter %u", i);
    b->func = func;

    pyr_function *f = pyr_function_create(b->shader, val->name ? ralloc_strdup(b->shader, val->name) : nullptr);
    func->pyr_func = f;
    if (b->options.library_mode)
      xlt_foreach_execution_mode(b, val, function_execution_mode_cb, f);
    const bool has_return = func_type->return_type->base_type != xlt_base_type_void;
    // The sum is 64 bits wide so that it cannot wrap before the limit is tested: two parameters of
    // 2^31 leaves would add up to 0 in 32 bits. The narrowing below is exact once the limit has
    // passed.
    uint64_t flat_params = has_return ? 1 : 0;
    for (unsigned i = 0; i < func_type->length; i++)
      flat_params += xlt_type_leaf_count(func_type->params[i]->type, true);
    xlt_fail_if(b, flat_params > XLT_MAX_VALUE_LEAVES, "Function parameters flatten to too many values");
    const unsigned num_params = unsigned(flat_params);
    f->should_inline = func->control_mask & SpvFunctionControlInlineMask;
    f->dont_inline = (func->control_mask & SpvFunctionControlDontInlineMask) != 0;
    f->is_exported = func->link_kind == SpvLinkageTypeExport;
    if (b->options.library_mode)
      f->is_entrypoint = (val->flags & XLT_VALUE_ENTRY_POINT) != 0;
    f->num_params = num_params;
    // One element is allocated even for a void function without parameters, so the array request
    // is not empty.
    f->params = rzalloc_array(b->shader, pyr_parameter, num_params ? num_params : 1);
    unsigned idx = 0;
    // A result is returned through memory: slot 0 takes the address of a temporary in the caller,
    // shaped like a function-mode address. xlt_handle_function_call supplies it and
    // xlt_emit_ret_store writes through it.
    if (has_return) {
      unsigned bits, comps;
      xlt_address_format_shape(xlt_mode_to_address_format(b, xlt_variable_mode_function), &bits, &comps);
      f->params[0].num_components = uint8_t(comps);
      f->params[0].bit_size = uint8_t(bits);
      f->params[0].flags = 1;
      f->params[0].type = func_type->return_type->type;
      idx = 1;
    }
    for (unsigned i = 0; i < func_type->length; i++)
      add_to_function_params(func_type->params[i]->type, f, &idx);
    f->impl = pyr_function_impl_create(f);
    b->nb = pyr_builder_create(f->impl);
    // The parameter loads go to the start of the body, so that they dominate the uses in later
    // blocks.
    b->nb.cursor = pyr_before_cf_list(&f->impl->body);
    // One counter runs over flattened slots, the other over OpFunctionParameters. With a float
    // result and one struct of two floats, the slot index goes from 1 to 3 while the parameter
    // count goes from 0 to 1.
    b->func_param_idx = has_return ? 1 : 0;
    b->func_spirv_param = 0;
    return true;
  }
  case SpvOpFunctionParameter: {
    xlt_fail_if(b, !b->func, "OpFunctionParameter outside a function");
    xlt_fail_if(b, b->block, "OpFunctionParameter inside a block");
    xlt_assert(b, b->func_param_idx < b->func->pyr_func->num_params);
    xlt_type *type = xlt_get_type(b, w[1]);
    xlt_fail_if(b, !type->type, "Invalid type of OpFunctionParameter %u", w[2]);
    xlt_type *sig = b->func->signature;
    // The slots were laid out from the function type. A parameter that is extra or of another type
    // would load slots that belong to something else.
    xlt_fail_if(b, b->func_spirv_param >= sig->length, "More OpFunctionParameters than the function type has");
    xlt_fail_if(b, sig->params[b->func_spirv_param]->type != type->type,
                "OpFunctionParameter %u does not have the type of the function type's parameter %u", w[2],
                b->func_spirv_param);
    b->func_spirv_param++;
    xlt_value *val = xlt_untyped_value(b, w[2]);
    xlt_ssa_value *value = xlt_create_ssa_value(b, type->type);
    // A parameter that flattens to several slots has its name on the first one only.
    if (val->name)
      b->func->pyr_func->params[b->func_param_idx].name = ralloc_strdup(b->shader, val->name);
    bool by_value = false;
    xlt_foreach_decoration(b, val, function_parameter_decoration_cb, &by_value);
    load_function_param(b, value, type, by_value, &b->func_param_idx);
    xlt_push_ssa_value(b, w[2], value);
    return true;
  }
  case SpvOpFunctionEnd: {
    xlt_fail_if(b, !b->func, "OpFunctionEnd outside a function");
    xlt_fail_if(b, b->block, "OpFunctionEnd inside a block");
    xlt_function *func = b->func;
    // The phi walk in xlt_function_emit runs up to these words.
    func->end_words = w;
    xlt_fail_if(b, b->func_spirv_param != func->signature->length,
                "The function has fewer OpFunctionParameters than its type has parameters");
    // Without blocks this is a declaration: it must be an import, and its body is dropped. A null
    // impl marks it, and xlt_function_emit must not be called on it.
    if (func->num_blocks == 0) {
      xlt_fail_if(b, func->link_kind != SpvLinkageTypeImport,
                  "A function declaration (an OpFunction with no basic blocks), must have a Linkage Attributes "
                  "Decoration with the Import Linkage Type.");
      func->pyr_func->impl = nullptr;
    } else {
      xlt_fail_if(b, func->link_kind == SpvLinkageTypeImport,
                  "A function definition (an OpFunction with basic blocks) cannot be decorated with the Import "
                  "Linkage Type.");
    }
    b->func = nullptr;
    return true;
  }
  case SpvOpLabel: {
    xlt_fail_if(b, !b->func, "OpLabel outside a function");
    xlt_assert(b, b->block == NULL);
    xlt_block *block = linear_zalloc(b->lin_ctx, xlt_block);
    block->label_words = w;
    block->func = b->func;
    xlt_value *val = xlt_push_value(b, w[1], xlt_value_type_block);
    val->block = block;
    b->block = block;
    // The function joins the list at its first block, so b->functions holds only functions with a
    // body.
    if (b->func->num_blocks++ == 0) {
      b->func->first_block = block;
      pyr_list_push_tail(&b->functions, &b->func->node);
    }
    return true;
  }
  case SpvOpSelectionMerge:
  case SpvOpLoopMerge:
    // The merge words are only noted, and a block can have one such instruction.
    xlt_assert(b, b->block && b->block->merge == NULL);
    b->block->merge = w;
    return true;
  case SpvOpBranch:
  case SpvOpBranchConditional:
  case SpvOpSwitch:
  case SpvOpKill:
  case SpvOpReturn:
  case SpvOpReturnValue:
  case SpvOpUnreachable:
  case SpvOpTerminateInvocation:
  case SpvOpIgnoreIntersectionKHR:
  case SpvOpTerminateRayKHR:
  case SpvOpAbortKHR:
  case SpvOpEmitMeshTasksEXT:
    // With the workaround on, an OpReturn that follows a finished block is skipped; otherwise it
    // would trip the assertion below.
    if (opcode == SpvOpReturn && !b->block && b->wa_ignore_stray_return)
      return true;
    xlt_assert(b, b->block && b->block->branch == NULL);
    // The terminator's words double as the end of the block for the emitter, which translates from
    // label_words up to here. Clearing b->block means that a new label must come before further
    // body instructions.
    b->block->branch = w;
    b->block = nullptr;
    return true;
  default:
    // Everything else belongs inside a block.
    xlt_fail_if(b, !b->block && opcode != SpvOpLine && opcode != SpvOpNoLine && opcode != SpvOpExtInst &&
                       opcode != SpvOpExtInstWithForwardRefsKHR,
                "%s outside a block", spirv_op_to_string(opcode));
    return true;
  }
}

void xlt_build_cfg(xlt_builder *b, const uint32_t *start, const uint32_t *end)
{
  xlt_foreach_instruction(b, start, end, cfg_prepass_instruction);
  // A function still open after the walk means that the words ran out before its end.
  xlt_fail_if(b, b->func, "The last function has no OpFunctionEnd");
  // Kernels are emitted with gotos and need no structured control flow.
  if (b->shader->info.stage != ZUNA_SHADER_KERNEL)
    xlt_build_structured_cfg(b, start, end);
}

// ---------------------------------------------------------------------------
// Calls and returns

bool xlt_handle_function_call(xlt_builder *b, SpvOp, const uint32_t *w, unsigned count)
{
  // The pre-pass has already pushed the functions of the module, so a callee may be defined after
  // its caller. The words are result type, result id, callee, then the arguments from w[4].
  xlt_function *callee = xlt_value_of_kind(b, w[3], xlt_value_type_function)->func;
  xlt_fail_if(b, xlt_get_type(b, w[1])->type != callee->signature->return_type->type,
              "The Result Type of OpFunctionCall must be the callee's return type");
  callee->called = true;
  pyr_call_instr *call = pyr_call_instr_create(b->shader, callee->pyr_func);
  xlt_type *ret = callee->signature->return_type;
  unsigned idx = 0;
  pyr_deref_instr *ret_deref = nullptr;
  if (ret->base_type != xlt_base_type_void) {
    pyr_variable *tmp = pyr_local_variable_create(b->nb.impl, glsl_get_bare_type(ret->type), "return_tmp");
    ret_deref = pyr_build_deref_var(&b->nb, tmp);
    call->params[idx++] = pyr_src_for_ssa(&ret_deref->def);
  }
  xlt_fail_if(b, count - 4 != callee->signature->length, "OpFunctionCall has %u arguments, its callee takes %u",
              count - 4, callee->signature->length);
  for (unsigned i = 4; i < count; i++) {
    xlt_type *arg_type = xlt_get_value_type(b, w[i]);
    // The caller flattens by the argument's type and the callee by the parameter's, so the two
    // must be the same type or the slots would shift.
    xlt_fail_if(b, arg_type->type != callee->signature->params[i - 4]->type,
                "Argument %u of OpFunctionCall does not have the callee's parameter type", i - 4);
    add_to_call_params(b, xlt_ssa_value_for_id(b, w[i]), call, &idx);
  }
  xlt_fail_if(b, idx != call->num_params, "OpFunctionCall's arguments do not fill the callee's parameters");
  // The call goes in after its arguments, so that the derefs built for them come before it.
  pyr_builder_instr_insert(&b->nb, &call->instr);
  if (ret_deref) {
    // The temporary can be read only after the call, which is what writes it.
    xlt_push_ssa_value(b, w[2], xlt_local_load(b, ret_deref, 0));
  } else {
    // A void call still has a result id, and it must be defined. A type recorded earlier is kept.
    xlt_value *v = xlt_push_value(b, w[2], xlt_value_type_undef);
    if (!v->type)
      v->type = ret;
  }
  return true;
}

void xlt_emit_ret_store(xlt_builder *b, xlt_block *block)
{
  // Other terminators store nothing, so the emitter can call this for plain returns too.
  if ((block->branch[0] & SpvOpCodeMask) != SpvOpReturnValue)
    return;
  xlt_type *ret = b->func->signature->return_type;
  // A void function has no return slot; its slot 0 would be the first argument, and the store
  // would go through that.
  xlt_fail_if(b, ret->base_type == xlt_base_type_void, "Return with a value from a function returning void");
  const pyr_parameter &p = b->func->pyr_func->params[0];
  pyr_def *slot = _pyr_build_load_param(&b->nb, p.num_components, p.bit_size, {.param_idx = 0});
  pyr_deref_instr *deref = pyr_build_deref_cast(&b->nb, slot, pyr_var_function_temp, glsl_get_bare_type(ret->type), 0);
  xlt_local_store(b, xlt_ssa_value_for_id(b, block->branch[1]), deref, 0);
}

// ---------------------------------------------------------------------------
// Switches

void xlt_parse_switch(xlt_builder *b, const uint32_t *w, unsigned count, pyr_list *cases)
{
  // Collects one case per distinct target block, in order of first appearance. With default A and
  // the pairs 1:B, 2:B, 3:A, the list is A as default with literal 3, then B with literals 1 and
  // 2.
  xlt_type *sel_type = xlt_get_value_type(b, w[1]);
  xlt_fail_if(b, sel_type->base_type != xlt_base_type_scalar, "Selector of OpSwitch must have a type of OpTypeInt");
  const glsl_base_type base = glsl_get_base_type(sel_type->type);
  // The range test depends on the 8-bit, 16-bit and 64-bit integer types being adjacent in the
  // enumeration.
  xlt_fail_if(b, !(base == GLSL_TYPE_UINT || base == GLSL_TYPE_INT || (base >= GLSL_TYPE_UINT8 && base <= GLSL_TYPE_INT64)),
              "Selector of OpSwitch must have a type of OpTypeInt");
  const bool wide = glsl_get_bit_size(sel_type->type) > 32;
  // Without a default label the list stays empty.
  if (count < 3)
    return;
  // Owned by the builder, so a failure below frees it with the rest.
  hash_table *targets = _zuna_pointer_hash_table_create(b);
  auto target_for = [&](uint32_t label) {
    xlt_block *block = xlt_value_of_kind(b, label, xlt_value_type_block)->block;
    if (hash_table_entry *e = _zuna_hash_table_search(targets, block))
      return static_cast<xlt_switch_target *>(e->data);
    xlt_switch_target *t = linear_zalloc(b->lin_ctx, xlt_switch_target);
    t->block = block;
    util_dynarray_init(&t->literals, b);
    pyr_list_push_tail(cases, &t->node);
    _zuna_hash_table_insert(targets, block, t);
    block->switch_case = t;
    return t;
  };
  // The default is looked up first, so it heads the list, and literals that lead to the same block
  // are added to this case.
  target_for(w[2])->is_default = true;
  const unsigned pair = wide ? 3 : 2;
  for (unsigned i = 3; i < count; i += pair) {
    xlt_fail_if(b, count - i < pair, "OpSwitch has a (literal, label) pair cut short");
    // A 64-bit literal has its low word first: the words 5 and 1 make 0x100000005, with the label
    // in the third word of the group. Narrower selectors use one word and a label.
    const uint64_t literal = wide ? (uint64_t(w[i + 1]) << 32 | w[i]) : w[i];
    util_dynarray_append(&target_for(w[i + pair - 1])->literals, uint64_t, literal);
  }
  _zuna_hash_table_destroy(targets, nullptr);
}

// ---------------------------------------------------------------------------
// Phis

bool xlt_handle_phis_first_pass(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned)
{
  // Used on the head of a block: the label is passed over, phis are translated, and the first
  // other instruction returns false. That stops the walk and tells the emitter where to resume.
  if (opcode == SpvOpLabel)
    return true;
  if (opcode != SpvOpPhi)
    return false;
  xlt_type *type = xlt_get_type(b, w[1]);
  xlt_fail_if(b, !type->type, "Invalid type of OpPhi %u", w[2]);
  // A phi becomes a local variable that is read here and written in its predecessors. A
  // predecessor may not be translated yet, as with the back edge of a loop, so the stores have to
  // wait for phi_second_pass.
  pyr_variable *phi = pyr_local_variable_create(b->nb.impl, type->type, "phi");
  if (xlt_has_decoration(b, xlt_untyped_value(b, w[2]), SpvDecorationRelaxedPrecision))
    phi->data.precision = 2;
  // The key is the address of the instruction's words. The second pass walks the same words and so
  // finds the same variable.
  _zuna_hash_table_insert(b->phi_table, w, phi);
  xlt_push_ssa_value(b, w[2], xlt_local_load(b, pyr_build_deref_var(&b->nb, phi), 0));
  return true;
}

// Must run after the whole body is emitted, when the incoming values are defined and the end
// markers are in place.
static bool phi_second_pass(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  if (opcode != SpvOpPhi)
    return true;
  // A phi without an entry sits in a block that was not emitted, so there is nothing to fill.
  hash_table_entry *e = _zuna_hash_table_search(b->phi_table, w);
  if (!e || count < 4)
    return true;
  pyr_variable *phi = static_cast<pyr_variable *>(e->data);
  for (unsigned i = 3; i + 1 < count; i += 2) {
    xlt_block *pred = xlt_block_for_label(b, w[i + 1]);
    // A predecessor without a marker was not emitted, so no control arrives from it and it needs
    // no store.
    if (!pred->end_marker)
      continue;
    // The marker lies between the block's last instruction and its jump, so the store is made on
    // the way out.
    b->nb.cursor = pyr_after_instr(&pred->end_marker->instr);
    // Phis that swap values stay correct: both variables were loaded at the head of the block, and
    // the stores use those loaded values, so one store does not disturb the other.
    xlt_local_store(b, xlt_ssa_value_for_id(b, w[i]), pyr_build_deref_var(&b->nb, phi), 0);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Emission

bool &xlt_force_unstructured()
{
  // The option is read at the first call and then kept. The function returns a reference, so
  // callers can also change the setting.
  static bool force = debug_get_bool_option("ZUNA_SPIRV_FORCE_UNSTRUCTURED", false);
  return force;
}

// Resolves a label and insists that it belongs to the function being emitted, since a jump cannot
// lead into another body. It needs b->func to be set.
xlt_block *xlt_block_for_label(xlt_builder *b, uint32_t id)
{
  xlt_block *block = xlt_value_of_kind(b, id, xlt_value_type_block)->block;
  xlt_fail_if(b, block->func != b->func, "Branch to block %u of another function", id);
  return block;
}

// Gives back a fixed point in the code; the phi stores are later placed right after it.
pyr_intrinsic_instr *xlt_insert_nop(xlt_builder *b)
{
  pyr_intrinsic_instr *nop = pyr_intrinsic_instr_create(b->shader, pyr_intrinsic_nop);
  pyr_builder_instr_insert(&b->nb, &nop->instr);
  return nop;
}

// A goto_if takes the condition and both targets, while a plain goto leaves the last two arguments
// null. The jump ends its block, so it has to be inserted last.
static void jump(xlt_builder *b, pyr_jump_type type, pyr_block *target, pyr_def *cond = nullptr,
                 pyr_block *else_target = nullptr)
{
  pyr_jump_instr *j = pyr_jump_instr_create(b->shader, type);
  j->target = target;
  j->else_target = else_target;
  if (cond)
    j->condition = pyr_src_for_ssa(cond);
  pyr_builder_instr_insert(&b->nb, &j->instr);
}

// Blocks of an unstructured body are appended as they are: inserting them as
// structured control flow would merge them with their neighbours.
static pyr_block *append_block(pyr_function_impl *impl)
{
  pyr_block *block = pyr_block_create(impl);
  // The block is linked by hand, so its parent has to be set by hand as well.
  block->cf_node.parent = &impl->cf_node;
  pyr_list_push_tail(&impl->body, &block->cf_node.node);
  return block;
}

// Walks the blocks from the first one through their branches. A block that nothing reaches is not
// emitted and keeps a null end_marker, which the phi pass uses to skip it.
static void emit_unstructured(xlt_builder *b, xlt_function *func, xlt_instruction_handler handler)
{
  pyr_function_impl *impl = func->pyr_func->impl;
  impl->structured = 0;
  pyr_list work;
  pyr_list_init(&work);
  // Blocks enter the work list once, when first targeted.
  auto enqueue = [&](uint32_t label) {
    xlt_block *block = xlt_block_for_label(b, label);
    if (!block->block) {
      block->block = append_block(impl);
      pyr_list_push_tail(&work, &block->node);
    }
    return block->block;
  };
  // The first block reuses the existing start block, which already holds the parameter loads. It
  // is assigned before the loop, so enqueue would not add it again.
  func->first_block->block = pyr_start_block(impl);
  pyr_list_push_tail(&work, &func->first_block->node);

  while (!pyr_list_is_empty(&work)) {
    // The cast depends on node being the first member of xlt_block.
    xlt_block *block = reinterpret_cast<xlt_block *>(pyr_list_pop_head(&work));
    xlt_assert(b, block->block);
    b->nb.cursor = pyr_after_block(block->block);
    const uint32_t *br = block->branch;
    xlt_fail_if(b, !br, "Block %u has no terminator", block->label_words[1]);
    // The phi walk returns the first instruction it did not take, and the normal handler goes on
    // from there, stopping before the terminator.
    const uint32_t *w = xlt_foreach_instruction(b, block->label_words, br, xlt_handle_phis_first_pass);
    xlt_foreach_instruction(b, w, br, handler);
    block->end_marker = xlt_insert_nop(b);
    // The terminator does not go through the walker, so its byte offset is set here at four bytes
    // per word: word 10 is offset 40.
    b->spirv_offset = size_t(br - b->words) * 4;
    // The first word holds the opcode in its low half and the word count in its high half:
    // 0x000200F9 is OpBranch with two words.
    const SpvOp op = SpvOp(br[0] & SpvOpCodeMask);
    const unsigned count = br[0] >> 16;
    switch (op) {
    case SpvOpBranch: jump(b, pyr_jump_goto, enqueue(br[1])); break;
    case SpvOpBranchConditional: {
      pyr_def *cond = xlt_get_pyr_ssa(b, br[1]);
      xlt_fail_if(b, cond->num_components != 1 || cond->bit_size != 1, "OpBranchConditional needs a bool condition");
      pyr_block *then_block = enqueue(br[2]);
      // Equal targets leave nothing to decide, so the condition is dropped.
      if (br[2] == br[3])
        jump(b, pyr_jump_goto, then_block);
      else
        jump(b, pyr_jump_goto_if, then_block, cond, enqueue(br[3]));
      break;
    }
    case SpvOpSwitch: {
      pyr_list cases;
      pyr_list_init(&cases);
      xlt_parse_switch(b, br, count, &cases);
      pyr_def *sel = xlt_get_pyr_ssa(b, br[1]);
      xlt_switch_target *def = nullptr;
      pyr_list_foreach(xlt_switch_target, t, &cases) if (t->is_default) def = t;
      xlt_assert(b, def != NULL);
      // A chain of tests, one block per case, ending at the default.
      pyr_list_foreach(xlt_switch_target, t, &cases) {
        // The default needs no test, even if it has literals: a selector that matches no other
        // case reaches the end of the chain, and the chain ends there.
        if (t->is_default)
          continue;
        // Starting from false, one comparison per literal is joined with "or": literals 1 and 2
        // give sel == 1 or sel == 2. The constants take the selector's bit size so that the
        // comparison is well formed.
        pyr_def *cond = pyr_imm_bool(&b->nb, false);
        util_dynarray_foreach(&t->literals, uint64_t, lit)
          cond = pyr_ior(&b->nb, cond, pyr_ieq(&b->nb, sel, pyr_imm_intN_t(&b->nb, *lit, sel->bit_size)));
        pyr_block *target = enqueue(t->block->label_words[1]);
        // This block holds just the next test. It has no SPIR-V block behind it, so it stays off
        // the work list.
        pyr_block *next = append_block(impl);
        jump(b, pyr_jump_goto_if, target, cond, next);
        b->nb.cursor = pyr_after_block(next);
      }
      jump(b, pyr_jump_goto, enqueue(def->block->label_words[1]));
      break;
    }
    case SpvOpKill:
      // The shader options decide whether a kill demotes the invocation or terminates it. In both
      // cases control goes to the end block, as OpKill ends its block.
      if (b->shader->options && b->shader->options->discard_is_demote)
        _pyr_build_demote(&b->nb);
      else
        _pyr_build_terminate(&b->nb);
      jump(b, pyr_jump_goto, impl->end_block);
      break;
    case SpvOpReturn:
    // The three share one exit, and only OpReturnValue makes the call below store something.
    case SpvOpReturnValue:
    case SpvOpUnreachable:
      xlt_emit_ret_store(b, block);
      jump(b, pyr_jump_goto, impl->end_block);
      break;
    default: xlt_fail(b, "Unhandled opcode %s", spirv_op_to_string(op));
    }
  }
}

// Translates one function that the pre-pass recorded. The order is fixed: body, phi stores, then
// the passes that restore valid SSA form.
void xlt_function_emit(xlt_builder *b, xlt_function *func, xlt_instruction_handler handler)
{
  const bool unstructured = xlt_force_unstructured();
  pyr_function_impl *impl = func->pyr_func->impl;
  xlt_assert(b, impl);
  b->nb = pyr_builder_create(impl);
  b->nb.cursor = pyr_before_cf_list(&impl->body);
  b->func = func;
  b->phi_table = _zuna_pointer_hash_table_create(b);
  // Kernels take the goto path whatever the option says, because no structured control flow was
  // built for them.
  if (b->shader->info.stage == ZUNA_SHADER_KERNEL || unstructured)
    emit_unstructured(b, func, handler);
  else
    xlt_emit_cf_func_structured(b, func, handler);
  // Walks the function from its first label to its end; blocks that were not emitted are sorted
  // out by phi_second_pass.
  xlt_foreach_instruction(b, func->first_block->label_words, func->end_words, phi_second_pass);
  if (impl->structured)
    pyr_opt_copy_prop_impl(impl);
  // Rebuilds derefs in the blocks that use them. This comes before the SSA repair, so that the
  // repair does not have to join derefs with phis.
  pyr_rematerialize_derefs_in_use_blocks_impl(impl);
  // A goto body of a valid module needs no repair; a malformed one may use
  // values where their definitions do not dominate.
  pyr_repair_ssa_impl(impl);
  func->body_done = true;
  b->func = nullptr;
}

// ---------------------------------------------------------------------------
// Abort

void xlt_handle_abort(xlt_builder *b, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, count < 3, "OpAbortKHR needs a message type and value");
  xlt_type *type = xlt_get_type(b, w[1]);
  xlt_fail_if(b, !type->type, "Invalid abort message type");
  // The message goes through a local variable, so a struct or an array can be handed over as a
  // single deref.
  pyr_variable *msg = pyr_local_variable_create(b->nb.impl, type->type, "abort_message");
  pyr_deref_instr *deref = pyr_build_deref_var(&b->nb, msg);
  xlt_local_store(b, xlt_ssa_value_for_id(b, w[2]), deref, 0);
  _pyr_build_abort(&b->nb, &pyr_build_deref_var(&b->nb, msg)->def);
}
