// Cooperative matrices. A matrix is never an SSA value: it lives in a
// function temporary of the IR's matrix type, and every operation is a
// cmat_* intrinsic or a cooperative-matrix call on derefs of such locals.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// Packs the matrix description into the single 64-bit word that the length and get-coordinate
// intrinsics carry as cmat_desc. Neither of them takes a matrix deref, so this word is how they
// learn the shape, scope and use.
uint64_t pack_desc(const glsl_cmat_description *d)
{
  uint64_t v = 0;
  // The copy fills v exactly only while the struct is 8 bytes. A field that makes
  // glsl_cmat_description larger stops the build here instead of being cut off.
  static_assert(sizeof(*d) == sizeof(v));
  memcpy(&v, d, sizeof(v));
  return v;
}

// Decides which component types xlt_handle_cooperative_type accepts. Booleans and other
// non-numbers fall to the default, and a new numeric base type has to be listed here before a
// matrix of it can be declared.
bool is_numeric_element(glsl_base_type t)
{
  switch (t) {
  case GLSL_TYPE_UINT8:
  case GLSL_TYPE_INT8:
  case GLSL_TYPE_UINT16:
  case GLSL_TYPE_INT16:
  case GLSL_TYPE_UINT:
  case GLSL_TYPE_INT:
  case GLSL_TYPE_UINT64:
  case GLSL_TYPE_INT64:
  case GLSL_TYPE_FLOAT16:
  case GLSL_TYPE_FLOAT:
  case GLSL_TYPE_DOUBLE:
  case GLSL_TYPE_BFLOAT16:
  case GLSL_TYPE_FLOAT_E4M3FN:
  case GLSL_TYPE_FLOAT_E5M2: return true;
  default: return false;
  }
}

bool is_signed_int(glsl_base_type t)
{
  return t == GLSL_TYPE_INT || t == GLSL_TYPE_INT8 || t == GLSL_TYPE_INT16;
}

// Counts the small formats as floats too, because xlt_handle_cooperative_alu picks a float or an
// integer multiply from this answer. A float type missing here would be multiplied as an integer.
bool is_float(glsl_base_type t)
{
  return t == GLSL_TYPE_FLOAT || t == GLSL_TYPE_FLOAT16 || t == GLSL_TYPE_BFLOAT16 || t == GLSL_TYPE_FLOAT_E4M3FN ||
         t == GLSL_TYPE_FLOAT_E5M2 || t == GLSL_TYPE_DOUBLE;
}

// Bit 3 for a signed result element, bit 0 for a signed source element.
uint32_t signed_mask(const glsl_type *dest, const glsl_type *src)
{
  const glsl_base_type d = glsl_get_base_type(glsl_get_cmat_element(dest)),
                       s = glsl_get_base_type(glsl_get_cmat_element(src));
  // A 32-bit signed result from an unsigned source gives 8, the reverse gives 1, and signed on
  // both sides gives 9. Float elements add no bit.
  return (is_signed_int(d) ? 8u : 0u) | (is_signed_int(s) ? 1u : 0u);
}

// Resolves a type id and fails the translation unless it names a cooperative matrix, so callers
// can ask the result for its description or element type without testing again.
const glsl_type *matrix_result_type(xlt_builder *b, uint32_t id)
{
  xlt_type *t = xlt_value(b, id, xlt_value_type_type)->type;
  xlt_fail_if(b, t->base_type != xlt_base_type_cooperative_matrix || !glsl_type_is_cmat(t->type), "%s",
              "dst_type->base_type == xlt_base_type_cooperative_matrix");
  return t->type;
}

xlt_pointer *matrix_pointer(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_pointer *ptr;
  // A pointer constant has no xlt_pointer recorded under its id, only a typed constant, so one is
  // built from its SSA form. The lookup in the other branch asks for a different kind of value.
  if (v->value_type == xlt_value_type_constant && v->type && v->type->base_type == xlt_base_type_pointer) {
    ptr = xlt_pointer_from_ssa(b, xlt_get_pyr_ssa(b, id), v->type);
  } else {
    ptr = xlt_value(b, id, xlt_value_type_pointer)->pointer;
  }
  // An untyped pointer has no pointee type and goes through a cast first. The callers then take
  // both the address and the barrier mode from the pointer returned here.
  if (!ptr->type->pointed)
    ptr = xlt_cast_pointer(b, ptr, nullptr);
  return ptr;
}

} // namespace

// Gives a matrix result its storage, a new local of the current function. Operations here write
// into a fresh temporary rather than into an operand's, which lets a variable stand for an SSA
// value: an earlier id keeps reading what it was given.
pyr_deref_instr *xlt_create_cmat_temporary(xlt_builder *b, const glsl_type *t, const char *name)
{
  pyr_variable *var = pyr_local_variable_create(b->nb.impl, t, name);
  return pyr_build_deref_var(&b->nb, var);
}

// Binds a result id to the temporary that holds its matrix. The record has is_variable set and def
// left null, so code handed an xlt_ssa_value has to test is_variable before it uses def.
void xlt_push_var_ssa(xlt_builder *b, uint32_t id, pyr_variable *var)
{
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  v->is_variable = true;
  v->var = var;
  v->type = var->type;
  xlt_push_ssa_value(b, id, v);
}

// Turns a matrix operand id back into a deref. Only the variable is kept with the id; the deref is
// built anew at the current insertion point, so it can be used there whichever block wrote the
// matrix. An id that holds an ordinary SSA value fails.
pyr_deref_instr *xlt_get_deref_for_id(xlt_builder *b, uint32_t id)
{
  xlt_ssa_value *v = xlt_ssa_value_for_id(b, id);
  xlt_fail_if(b, !v->is_variable, "%s", "val->is_variable");
  pyr_deref_instr *deref = pyr_build_deref_var(&b->nb, v->var);
  xlt_fail_if(b, !glsl_type_is_cmat(deref->type), "%s", "glsl_type_is_cmat(deref->type)");
  return deref;
}

const glsl_type *xlt_handle_cooperative_type(xlt_builder *b, xlt_type *t, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, (w[0] & SpvOpCodeMask) != SpvOpTypeCooperativeMatrixKHR, "%s",
              "opcode == SpvOpTypeCooperativeMatrixKHR");
  xlt_need_words(b, SpvOpTypeCooperativeMatrixKHR, count, 7);
  // Set by the declaration of the type alone, whether or not an instruction uses it.
  b->shader->info.uses_cooperative_matrix = true;
  xlt_type *component = xlt_value(b, w[2], xlt_value_type_type)->type;
  const uint32_t scope = uint32_t(xlt_constant_uint(b, w[3]));
  const uint64_t rows = xlt_constant_uint(b, w[4]), cols = xlt_constant_uint(b, w[5]);
  const uint64_t use = xlt_constant_uint(b, w[6]);
  // Both sizes are checked before the casts below, since the description has 16-bit fields: 65536
  // rows would otherwise be stored as 0.
  xlt_fail_if(b, rows > UINT16_MAX, "%s", "rows <= UINT16_MAX");
  xlt_fail_if(b, cols > UINT16_MAX, "%s", "cols <= UINT16_MAX");
  // Matrix types are named through a table indexed by the use.
  xlt_fail_if(b, use > 2, "OpTypeCooperativeMatrixKHR Use must be MatrixA, MatrixB or MatrixAccumulator, not %u",
              unsigned(use));
  xlt_fail_if(b, !component->type || !glsl_type_is_scalar(component->type) ||
                     !is_numeric_element(glsl_get_base_type(component->type)),
              "%s", "OpTypeCooperativeMatrixKHR Component Type must be a scalar numerical type.");
  glsl_cmat_description desc = {};
  desc.rows = uint16_t(rows);
  desc.cols = uint16_t(cols);
  desc.element_type = uint16_t(glsl_get_base_type(component->type));
  desc.scope = uint8_t(xlt_translate_scope(b, scope));
  // The stored use is one above the SPIR-V value: MatrixA, 0, becomes 1 and MatrixAccumulator, 2,
  // becomes 3. A type made here therefore never has use 0.
  desc.use = uint8_t(use + 1);
  t->base_type = xlt_base_type_cooperative_matrix;
  t->type = glsl_cmat_type(&desc);
  t->array_element = component;
  return t->type;
}

// Translates one cooperative-matrix instruction. The usual path resolves the operand ids to
// derefs, creates a temporary of the result type, emits one operation that writes it and binds it
// to w[2]. Length and get-coordinate push a plain SSA value instead, and a store pushes nothing.
// Bad input leaves through xlt_fail_if, so the return value is true throughout.
bool xlt_handle_cooperative_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  switch (opcode) {
  case SpvOpCooperativeMatrixLoadKHR: {
    xlt_need_words(b, opcode, count, 5);
    const glsl_type *t = matrix_result_type(b, w[1]);
    xlt_pointer *ptr = matrix_pointer(b, w[3]);
    const uint64_t layout = xlt_constant_uint(b, w[4]);
    // Stride and memory operands are optional and come in that order: 5 words have neither, 6 add
    // the stride, and from 7 on the memory operands start at w[6]. A missing stride is passed as
    // 0.
    pyr_def *stride = count > 5 ? xlt_get_pyr_ssa(b, w[5]) : pyr_imm_int(nb, 0);
    unsigned idx = 6;
    uint32_t mask = 0, alignment = 0, src_scope = 0;
    if (count > 6) {
      xlt_get_mem_operands(b, w, count, &idx, &mask, &alignment, nullptr, &src_scope);
      // Has to come before the load, or the read could miss writes that the memory operands ask to
      // be made visible.
      xlt_emit_make_visible_barrier(b, mask, src_scope, ptr->mode);
    }
    pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, t, "cmat_bitcast");
    // SPIR-V layout 0, row major, is passed on as 2 and other values as 1. The store uses the same
    // mapping, so a matrix written and read back with one layout keeps its element order.
    _pyr_build_cmat_load(nb, &tmp->def, xlt_pointer_to_ssa(b, ptr), stride,
                         {.matrix_layout = layout == 0 ? 2u : 1u});
    xlt_push_var_ssa(b, w[2], tmp->var);
    return true;
  }
  case SpvOpCooperativeMatrixStoreKHR: {
    xlt_need_words(b, opcode, count, 4);
    xlt_pointer *ptr = matrix_pointer(b, w[1]);
    pyr_deref_instr *src = xlt_get_deref_for_id(b, w[2]);
    const uint64_t layout = xlt_constant_uint(b, w[3]);
    pyr_def *stride = count > 4 ? xlt_get_pyr_ssa(b, w[4]) : pyr_imm_int(nb, 0);
    unsigned idx = 5;
    uint32_t mask = 0, alignment = 0, dest_scope = 0;
    if (count > 5)
      xlt_get_mem_operands(b, w, count, &idx, &mask, &alignment, &dest_scope, nullptr);
    _pyr_build_cmat_store(nb, xlt_pointer_to_ssa(b, ptr), &src->def, stride,
                          {.matrix_layout = layout == 0 ? 2u : 1u});
    // Availability follows the write it publishes, the reverse of the order in the load.
    if (count > 5)
      xlt_emit_make_available_barrier(b, mask, dest_scope, ptr->mode);
    return true;
  }
  case SpvOpCooperativeMatrixMulAddKHR: {
    xlt_need_words(b, opcode, count, 6);
    const glsl_type *t = matrix_result_type(b, w[1]);
    pyr_deref_instr *a = xlt_get_deref_for_id(b, w[3]), *m = xlt_get_deref_for_id(b, w[4]),
                    *c = xlt_get_deref_for_id(b, w[5]);
    // The low four bits pass through unchanged as the signedness mask and bit 4 asks for
    // saturation, so 0x19 gives mask 9 with saturate 1. Without the optional word both are 0.
    const uint32_t operands = count > 6 ? w[6] : 0;
    pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, t, "cmat_muladd");
    _pyr_build_cmat_muladd(nb, &tmp->def, &a->def, &m->def, &c->def,
                           {.saturate = (operands >> 4) & 1, .cmat_signed_mask = operands & 0xf});
    xlt_push_var_ssa(b, w[2], tmp->var);
    return true;
  }
  case SpvOpCooperativeMatrixLengthKHR: {
    xlt_need_words(b, opcode, count, 4);
    // Here w[3] is the id of a matrix type, not of a matrix, so there is no deref to fetch.
    const glsl_type *t = matrix_result_type(b, w[3]);
    xlt_push_pyr_ssa(b, w[2], _pyr_build_cmat_length(nb, {.cmat_desc = pack_desc(glsl_get_cmat_description(t))}));
    return true;
  }
  case SpvOpCooperativeMatrixGetCoordinateEXT: {
    xlt_need_words(b, opcode, count, 5);
    // The matrix is looked up only for its type; its contents are not read.
    pyr_deref_instr *m = xlt_get_deref_for_id(b, w[3]);
    pyr_def *coord = _pyr_build_cmat_get_coordinate(nb, xlt_get_pyr_ssa(b, w[4]),
                                                    {.cmat_desc = pack_desc(glsl_get_cmat_description(m->type))});
    xlt_push_pyr_ssa(b, w[2], coord);
    return true;
  }
  case SpvOpCooperativeMatrixReduceEXT:
  case SpvOpCooperativeMatrixPerElementOpEXT: {
    const bool reduce = opcode == SpvOpCooperativeMatrixReduceEXT;
    xlt_need_words(b, opcode, count, reduce ? 6 : 5);
    const glsl_type *t = matrix_result_type(b, w[1]);
    pyr_deref_instr *m = xlt_get_deref_for_id(b, w[3]);
    xlt_function *fn = xlt_value(b, w[reduce ? 5 : 4], xlt_value_type_function)->func;
    // The function is reached through the call instruction built below and not through an
    // OpFunctionCall, so it is marked as used at this point.
    fn->called = true;
    fn->pyr_func->is_cmat_call = true;
    pyr_cmat_call_instr *call = pyr_cmat_call_instr_create(b->shader, reduce ? 0 : 3, fn->pyr_func);
    pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, t, reduce ? "cmat_reduce_nv" : "cmat_per_element_nv");
    if (reduce) {
      xlt_fail_if(b, call->num_params < 2, "%s", "reduce call without its sources");
      call->params[0] = pyr_src_for_ssa(&tmp->def);
      call->params[1] = pyr_src_for_ssa(&m->def);
      // The reduce operand is a literal in the instruction, not an id, and is stored as it stands.
      call->const_index[0] = w[4];
    } else {
      // Four fixed parameters precede the extra operands, which start at w[5]: an instruction of 7
      // words has two extras and needs a function with 6 parameters. The writes below rely on this
      // count to stay within params.
      xlt_fail_if(b, call->num_params != 4 + (count - 5), "%s",
                  "the per-element function's parameters do not match the operands");
      call->params[0] = pyr_src_for_ssa(&tmp->def);
      // SPIR-V gives the function a row, a column and an element. The first two slots are filled
      // with 0 and the third with the deref of the whole source matrix, so none of them is a
      // per-element value here.
      call->params[1] = pyr_src_for_ssa(pyr_imm_int(nb, 0));
      call->params[2] = pyr_src_for_ssa(pyr_imm_int(nb, 0));
      call->params[3] = pyr_src_for_ssa(&m->def);
      for (unsigned i = 5; i < count; i++) {
        xlt_ssa_value *v = xlt_ssa_value_for_id(b, w[i]);
        pyr_def *d;
        if (v->is_variable)
          d = &pyr_build_deref_var(nb, v->var)->def;
        else if (glsl_type_is_vector_or_scalar(v->type))
          d = v->def;
        else {
          // An empty struct or array has no first element to follow, so length 0 ends the walk and
          // the check after it refuses the operand.
          while (!glsl_type_is_vector_or_scalar(v->type) && !v->is_variable && glsl_get_length(v->type))
            v = v->elems[0];
          xlt_fail_if(b, v->is_variable || !glsl_type_is_vector_or_scalar(v->type), "%s",
                      "per-element operand without a value");
          d = v->def;
        }
        call->params[4 + (i - 5)] = pyr_src_for_ssa(d);
      }
    }
    pyr_builder_instr_insert(nb, &call->instr);
    xlt_push_var_ssa(b, w[2], tmp->var);
    return true;
  }
  case SpvOpCooperativeMatrixConvertUseEXT:
  case SpvOpCooperativeMatrixTransposeNV: {
    xlt_need_words(b, opcode, count, 4);
    const glsl_type *t = matrix_result_type(b, w[1]);
    pyr_deref_instr *m = xlt_get_deref_for_id(b, w[3]);
    // A use conversion turns into a transpose when its result id carries the transpose decoration.
    // That id has no value yet, hence the untyped lookup.
    const bool transpose = opcode == SpvOpCooperativeMatrixTransposeNV ||
                           xlt_has_decoration(b, xlt_untyped_value(b, w[2]), SpvDecorationCooperativeMatrixTransposeEXT);
    pyr_deref_instr *tmp =
        xlt_create_cmat_temporary(b, t, opcode == SpvOpCooperativeMatrixTransposeNV ? "cmat_transpose_nv" : "cmat_convert_nv");
    if (transpose)
      _pyr_build_cmat_transpose(nb, &tmp->def, &m->def);
    else
      _pyr_build_cmat_convert(nb, &tmp->def, &m->def, {.saturate = 0, .cmat_signed_mask = signed_mask(t, m->type)});
    xlt_push_var_ssa(b, w[2], tmp->var);
    return true;
  }
  case SpvOpBitcast: {
    xlt_need_words(b, opcode, count, 4);
    const glsl_type *t = matrix_result_type(b, w[1]);
    pyr_deref_instr *m = xlt_get_deref_for_id(b, w[3]);
    pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, t, "cmat_bitcast");
    _pyr_build_cmat_bitcast(nb, &tmp->def, &m->def);
    xlt_push_var_ssa(b, w[2], tmp->var);
    return true;
  }
  case SpvOpCooperativeMatrixLoadTensorNV:
  case SpvOpCooperativeMatrixStoreTensorNV: xlt_handle_tensor_load_store(b, opcode, w, count); return true;
  default: {
    // Arithmetic with a matrix result.
    xlt_need_words(b, opcode, count, 4);
    const glsl_type *t = matrix_result_type(b, w[1]);
    // The result is passed as its xlt_value because the callee reads decorations from it. The
    // callee also binds the result, so nothing is pushed here.
    xlt_handle_cooperative_alu(b, xlt_untyped_value(b, w[2]), t, opcode, w, count);
    return true;
  }
  }
}

// Picks the operation by opcode range. The order of the tests matters: conversions are numbered
// below OpIAdd too, so they must be taken out before the unary test. Opcodes from OpIAdd to OpFDiv
// are binary, and what lies above is handled as matrix times scalar.
void xlt_handle_cooperative_alu(xlt_builder *b, xlt_value *dest_val, const glsl_type *dest_type, SpvOp opcode,
                                const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_fail_if(b, !glsl_type_is_cmat(dest_type), "%s", "glsl_type_is_cmat(dest_type)");
  xlt_need_words(b, opcode, count, 4);
  xlt_value(b, w[1], xlt_value_type_type);
  pyr_deref_instr *src = xlt_get_deref_for_id(b, w[3]);
  pyr_deref_instr *tmp;
  if (opcode >= SpvOpConvertFToU && opcode <= SpvOpFConvert) {
    const pyr_alu_type st = xlt_convert_op_src_type(opcode), dt = xlt_convert_op_dst_type(opcode);
    // Same bit layout as signed_mask, but taken from the opcode, because SPIR-V puts signedness in
    // the conversion and not only in the types. A signed source with a float result gives 1,
    // signed to signed gives 9.
    const uint32_t mask = ((dt & pyr_type_int) && !(dt & pyr_type_uint) ? 8u : 0u) |
                          ((st & pyr_type_int) && !(st & pyr_type_uint) ? 1u : 0u);
    const bool saturate = xlt_has_decoration(b, dest_val, SpvDecorationSaturatedToLargestFloat8NormalConversionEXT);
    tmp = xlt_create_cmat_temporary(b, dest_type, "cmat_convert");
    if (xlt_has_decoration(b, dest_val, SpvDecorationCooperativeMatrixTransposeEXT))
      _pyr_build_cmat_transpose(nb, &tmp->def, &src->def);
    else
      _pyr_build_cmat_convert(nb, &tmp->def, &src->def, {.saturate = saturate, .cmat_signed_mask = mask});
  } else if (opcode < SpvOpIAdd) {
    bool swap = false;
    uint32_t bits = 0;
    const pyr_op op = xlt_pyr_alu_op_for_spirv_opcode(b, opcode, &swap, &bits);
    nb->fp_math_ctrl |= uint8_t(bits);
    tmp = xlt_create_cmat_temporary(b, dest_type, "cmat_unary");
    _pyr_build_cmat_unary_op(nb, &tmp->def, &src->def, {.alu_op = uint32_t(op)});
  } else if (opcode <= SpvOpFDiv) {
    xlt_need_words(b, opcode, count, 5);
    pyr_deref_instr *other = xlt_get_deref_for_id(b, w[4]);
    bool swap = false;
    uint32_t bits = 0;
    const pyr_op op = xlt_pyr_alu_op_for_spirv_opcode(b, opcode, &swap, &bits);
    nb->fp_math_ctrl |= uint8_t(bits);
    tmp = xlt_create_cmat_temporary(b, dest_type, "cmat_binary");
    _pyr_build_cmat_binary_op(nb, &tmp->def, &src->def, &other->def, {.alu_op = uint32_t(op)});
  } else {
    xlt_need_words(b, opcode, count, 5);
    // The second operand is an ordinary SSA scalar, so it is used through def. A matrix here would
    // have no def and is refused.
    xlt_ssa_value *scalar = xlt_ssa_value_for_id(b, w[4]);
    xlt_fail_if(b, scalar->is_variable || !glsl_type_is_scalar(scalar->type), "%s",
                "glsl_type_is_scalar(scalar_val->type)");
    const pyr_op op = is_float(glsl_get_base_type(scalar->type)) ? pyr_op_fmul : pyr_op_imul;
    tmp = xlt_create_cmat_temporary(b, dest_type, "cmat_times_scalar");
    _pyr_build_cmat_scalar_op(nb, &tmp->def, &src->def, scalar->def, {.alu_op = uint32_t(op)});
  }
  xlt_push_var_ssa(b, xlt_id_for_value(b, dest_val), tmp->var);
}

// Reads one element into an SSA scalar. The matrix is addressed by a single flat index, not by
// column and row, so exactly one literal is accepted.
xlt_ssa_value *xlt_cooperative_matrix_extract(xlt_builder *b, xlt_ssa_value *mat, const uint32_t *indices,
                                              unsigned num_indices)
{
  xlt_fail_if(b, !mat->is_variable || !glsl_type_is_cmat(mat->type), "%s", "glsl_type_is_cmat(mat->type)");
  xlt_fail_if(b, num_indices != 1, "%s", "num_indices == 1");
  pyr_deref_instr *m = pyr_build_deref_var(&b->nb, mat->var);
  const glsl_type *elem = glsl_get_cmat_element(mat->type);
  pyr_def *e = _pyr_build_cmat_extract(&b->nb, glsl_get_bit_size(elem), &m->def, pyr_imm_int(&b->nb, int32_t(indices[0])));
  xlt_ssa_value *r = xlt_create_ssa_value(b, elem);
  r->def = e;
  return r;
}

// Writes a copy of the matrix with one element replaced into a new temporary. The source variable
// stays as it was, since its id may still be read later.
xlt_ssa_value *xlt_cooperative_matrix_insert(xlt_builder *b, xlt_ssa_value *mat, xlt_ssa_value *insert,
                                             const uint32_t *indices, unsigned num_indices)
{
  xlt_fail_if(b, !mat->is_variable || !glsl_type_is_cmat(mat->type), "%s", "glsl_type_is_cmat(mat->type)");
  xlt_fail_if(b, num_indices != 1, "%s", "num_indices == 1");
  xlt_fail_if(b, insert->is_variable || !glsl_type_is_scalar(insert->type), "%s",
              "a matrix element must be a scalar");
  pyr_deref_instr *m = pyr_build_deref_var(&b->nb, mat->var);
  pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, m->type, "cmat_insert");
  _pyr_build_cmat_insert(&b->nb, &tmp->def, insert->def, &m->def, pyr_imm_int(&b->nb, int32_t(indices[0])));
  // Built by hand and returned because the caller binds the value to its id; xlt_push_var_ssa
  // would need that id here.
  xlt_ssa_value *r = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  r->is_variable = true;
  r->var = tmp->var;
  r->type = tmp->var->type;
  return r;
}
