// Tensor layouts and views (plain SSA structs in the front end) and the
// cooperative-matrix loads and stores through them, which become calls
// receiving the layout and view in locals.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

namespace {

// Member indices of the two structs that xlt_handle_tensor_layout_type builds. Layout and view
// reuse the same numbers, so an index means something only together with its kind. The order
// matters too: layout members below layout_clamp_value and view members below view_clip_row_offset
// are vectors, the rest scalars.
enum : unsigned {
  layout_block_size = 0,
  layout_dim = 1,
  layout_stride = 2,
  layout_offset = 3,
  layout_span = 4,
  layout_clamp_value = 5,
  view_dim = 0,
  view_stride = 1,
  view_clip_row_offset = 2,
};

// The dimension count is checked against this when the type is declared. The fixed arrays of defs
// below rely on that check and make none of their own.
constexpr unsigned k_max_dims = 5;

// Member 0 has one component per dimension in both kinds, the block size in a layout and the
// dimensions in a view, so its width serves for either.
unsigned dims(const xlt_type *t)
{
  return glsl_get_vector_elements(t->members[0]->type);
}

// Rejecting the other kind matters because the member indices overlap: a view operand applied to a
// layout would land in an unrelated member.
xlt_type *tensor_type_of(xlt_builder *b, uint32_t id, xlt_base_type kind)
{
  xlt_type *t = xlt_untyped_value(b, id)->type;
  xlt_fail_if(b, !t, "Value %u does not have a type", id);
  xlt_fail_if(b, t->base_type != kind, "SPIR-V id %u is not a tensor %s", id,
              kind == xlt_base_type_tensor_layout ? "layout" : "view");
  return t;
}

// A single id is returned as it is, since the members of a one-dimensional tensor are scalars. n
// must not exceed k_max_dims.
pyr_def *from_ids(xlt_builder *b, const uint32_t *ids, unsigned n)
{
  pyr_def *defs[k_max_dims];
  for (unsigned i = 0; i < n; i++)
    defs[i] = xlt_get_pyr_ssa(b, ids[i]);
  return n == 1 ? defs[0] : xlt_vector_construct(b, n, n, defs);
}

pyr_def *member(xlt_ssa_value *v, unsigned m) { return v->elems[m]->def; }

// Width and bit size are checked first, so a 64-bit operand for a 32-bit member fails here instead
// of producing a malformed struct. The insert yields a new value, copied over *v so that a caller
// can make several calls on the same v.
void set_member(xlt_builder *b, xlt_ssa_value *v, xlt_type *t, unsigned m, pyr_def *def)
{
  xlt_ssa_value *leaf = xlt_create_ssa_value(b, t->members[m]->type);
  xlt_fail_if(b, def->num_components != glsl_get_vector_elements(t->members[m]->type) ||
                     def->bit_size != glsl_get_bit_size(t->members[m]->type),
              "%s", "tensor member value does not match its member type");
  leaf->def = def;
  const uint32_t index = m;
  xlt_ssa_value *r = xlt_composite_insert(b, v, t, leaf, &index, 1);
  *v = *r;
}

pyr_def *vec_of(xlt_builder *b, pyr_def *const *c, unsigned n)
{
  return n == 1 ? c[0] : pyr_vec(&b->nb, c, n);
}

pyr_constant *uint_constant(xlt_builder *b, unsigned n, uint32_t value)
{
  pyr_constant *c = rzalloc(b, pyr_constant);
  for (unsigned i = 0; i < n; i++)
    c->values[i].u32 = value;
  return c;
}

// Stores a layout or view value into a new local of its type.
pyr_deref_instr *store_tmp(xlt_builder *b, uint32_t id, const char *name)
{
  xlt_type *t = xlt_untyped_value(b, id)->type;
  xlt_fail_if(b, !t, "Value %u does not have a type", id);
  pyr_variable *var = pyr_local_variable_create(b->nb.impl, t->type, name);
  pyr_deref_instr *d = pyr_build_deref_var(&b->nb, var);
  xlt_local_store(b, xlt_ssa_value_for_id(b, id), d, 0);
  return pyr_build_deref_var(&b->nb, var);
}

// Fills in what the view's type knows at compile time. The view's runtime members travel
// separately, through a local made by store_tmp.
void view_into_desc(xlt_builder *b, uint32_t id, xlt_tensor_call_desc *desc)
{
  xlt_type *t = tensor_type_of(b, id, xlt_base_type_tensor_view);
  desc->view_present = 1;
  desc->view_has_dims = t->tensor_view_has_dims;
  memcpy(desc->permutation, t->tensor_permutation, sizeof(desc->permutation));
}

} // namespace

// Builds the IR struct and the matching xlt_type member records side by side, six members for
// either kind. The clamp mode, the has-dimensions flag and the permutation are constants, so they
// are kept on t and not as struct members.
const glsl_type *xlt_handle_tensor_layout_type(xlt_builder *b, xlt_type *t, const uint32_t *w, unsigned count)
{
  const SpvOp opcode = SpvOp(w[0] & SpvOpCodeMask);
  const bool layout = opcode == SpvOpTypeTensorLayoutNV;
  xlt_need_words(b, opcode, count, 4);
  // Stays 64 bits wide until the range check, so that a huge constant cannot wrap to a small count
  // when narrowed.
  const uint64_t d = xlt_constant_uint(b, w[2]);
  // The view's permutation holds one entry per dimension.
  xlt_fail_if(b, d < 1 || d > k_max_dims, "%s has %u dimensions, takes 1 to %u", spirv_op_to_string(opcode),
              unsigned(d), k_max_dims);
  const unsigned n = unsigned(d);
  xlt_type *uvec = linear_zalloc(b->lin_ctx, xlt_type);
  uvec->base_type = n == 1 ? xlt_base_type_scalar : xlt_base_type_vector;
  uvec->type = glsl_vector_type(GLSL_TYPE_UINT, n);
  uvec->length = n;
  xlt_type *uint_t = linear_zalloc(b->lin_ctx, xlt_type);
  uint_t->base_type = xlt_base_type_scalar;
  uint_t->type = glsl_vector_type(GLSL_TYPE_UINT, 1);
  uint_t->length = 1;

  static const char *const layout_names[] = {"blockSize", "layoutDim", "stride", "offset", "span", "clampValue"};
  static const char *const view_names[] = {"viewDim", "viewStride", "clipRowOffset", "clipRowSpan", "clipColOffset",
                                           "clipColSpan"};
  glsl_struct_field fields[6] = {};
  t->members = linear_alloc_array(b->lin_ctx, xlt_type *, 6);
  t->length = 6;
  for (unsigned i = 0; i < 6; i++) {
    const bool vec = layout ? i < layout_clamp_value : i < view_clip_row_offset;
    t->members[i] = vec ? uvec : uint_t;
    fields[i].type = vec ? (layout && i == layout_offset ? glsl_vector_type(GLSL_TYPE_INT, n) : uvec->type)
                         : uint_t->type;
    fields[i].name = layout ? layout_names[i] : view_names[i];
    fields[i].location = -1;
    fields[i].offset = -1;
  }
  if (layout) {
    // The offset member is signed; its own type record says so.
    xlt_type *ivec = xlt_type_copy(b, uvec);
    // Only the copy is changed. uvec is shared by the block size, dimension, stride and span
    // members, which must stay unsigned.
    ivec->type = fields[layout_offset].type;
    t->members[layout_offset] = ivec;
    t->base_type = xlt_base_type_tensor_layout;
    t->tensor_clamp_mode = uint32_t(xlt_constant_uint(b, w[3]));
  } else {
    t->base_type = xlt_base_type_tensor_view;
    t->tensor_view_has_dims = xlt_constant_uint(b, w[3]) != 0;
    xlt_fail_if(b, count > 4 + n, "%s has %u words, its %u dimensions take %u", spirv_op_to_string(opcode), count, n,
                4 + n);
    for (unsigned i = 0; i < n && 4 + i < count; i++)
      t->tensor_permutation[i] = uint8_t(xlt_constant_uint(b, w[4 + i]));
  }
  t->type = glsl_struct_type_with_explicit_alignment(fields, 6, layout ? "tensor_layout" : "tensor_view", false, 0);
  return t->type;
}

bool xlt_handle_tensor_layout_instruction(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  switch (opcode) {
  case SpvOpCreateTensorLayoutNV:
  case SpvOpCreateTensorViewNV: {
    xlt_need_words(b, opcode, count, 3);
    xlt_type *t = xlt_value(b, w[1], xlt_value_type_type)->type;
    const bool layout = opcode == SpvOpCreateTensorLayoutNV;
    xlt_fail_if(b, t->base_type != (layout ? xlt_base_type_tensor_layout : xlt_base_type_tensor_view),
                "%s needs a tensor %s result type", spirv_op_to_string(opcode), layout ? "layout" : "view");
    // A new layout or view has fixed starting values, so it is pushed as a constant and no
    // instructions are emitted. Members are zero except for those set below.
    pyr_constant *c = rzalloc(b, pyr_constant);
    c->num_elements = 6;
    c->elements = ralloc_array(b, pyr_constant *, 6);
    for (unsigned i = 0; i < 6; i++)
      c->elements[i] = xlt_null_constant(b, t->members[i]);
    // Block sizes start at 1, so the division in the set-dimension case is defined and an
    // unblocked layout counts single elements. For a view, both clip spans, members 3 and 5, start
    // at the largest 32-bit value and share one constant object.
    if (layout)
      c->elements[layout_block_size] = uint_constant(b, dims(t), 1);
    else
      c->elements[3] = c->elements[5] = uint_constant(b, 1, 0xffffffff);
    xlt_value *v = xlt_push_value(b, w[2], xlt_value_type_constant);
    v->type = t;
    v->constant = c;
    return true;
  }
  case SpvOpTensorLayoutSetDimensionNV:
  case SpvOpTensorLayoutSetStrideNV:
  case SpvOpTensorLayoutSliceNV:
  case SpvOpTensorLayoutSetClampValueNV:
  case SpvOpTensorLayoutSetBlockSizeNV:
  case SpvOpTensorViewSetDimensionNV:
  case SpvOpTensorViewSetStrideNV:
  case SpvOpTensorViewSetClipNV: break;
  default: return true;
  }

  const bool layout = opcode != SpvOpTensorViewSetDimensionNV && opcode != SpvOpTensorViewSetStrideNV &&
                      opcode != SpvOpTensorViewSetClipNV;
  xlt_need_words(b, opcode, count, 4);
  xlt_type *t = tensor_type_of(b, w[3], layout ? xlt_base_type_tensor_layout : xlt_base_type_tensor_view);
  const unsigned n = dims(t);
  xlt_ssa_value *src = xlt_ssa_value_for_id(b, w[3]);
  // Edits go to this copy. SPIR-V results do not change once made, so src must keep its value for
  // other users of the id.
  xlt_ssa_value *v = xlt_composite_copy_logical(b, src, t);
  const uint32_t *ops = w + 4;
  const unsigned num_ops = count - 4;
  // The count has to match exactly; with fewer operands, the reads through ops would run into the
  // next instruction.
  auto need_ops = [&](unsigned k) {
    xlt_fail_if(b, num_ops != k, "%s takes %u operands after the %s, has %u", spirv_op_to_string(opcode), k,
                layout ? "layout" : "view", num_ops);
  };
  switch (opcode) {
  case SpvOpTensorLayoutSetBlockSizeNV: need_ops(n); set_member(b, v, t, layout_block_size, from_ids(b, ops, n)); break;
  case SpvOpTensorLayoutSetStrideNV: need_ops(n); set_member(b, v, t, layout_stride, from_ids(b, ops, n)); break;
  case SpvOpTensorLayoutSetClampValueNV: need_ops(1); set_member(b, v, t, layout_clamp_value, from_ids(b, ops, 1)); break;
  case SpvOpTensorViewSetStrideNV: need_ops(n); set_member(b, v, t, view_stride, from_ids(b, ops, n)); break;
  case SpvOpTensorLayoutSetDimensionNV: {
    need_ops(n);
    pyr_def *dim = from_ids(b, ops, n);
    // The strides use the block size held at this moment, and setting a block size later does not
    // recompute them, so the block size has to be set first.
    pyr_def *block = member(src, layout_block_size);
    // Packed strides counted in blocks.
    pyr_def *stride[k_max_dims], *zero[k_max_dims];
    // Works from the last dimension to the first. With dim {8, 6} and block {2, 3}, stride[1] is 1
    // and stride[0] is 1 * (6 / 3) = 2.
    stride[n - 1] = pyr_imm_int(nb, 1);
    for (int i = int(n) - 2; i >= 0; i--)
      stride[i] = pyr_imul(nb, stride[i + 1], pyr_udiv(nb, pyr_channel(nb, dim, i + 1), pyr_channel(nb, block, i + 1)));
    for (unsigned i = 0; i < n; i++)
      zero[i] = pyr_imm_int(nb, 0);
    // New dimensions also reset the window: the span covers everything and the offset returns to
    // zero, which discards any earlier slice or custom stride.
    set_member(b, v, t, layout_dim, dim);
    set_member(b, v, t, layout_span, dim);
    set_member(b, v, t, layout_offset, vec_of(b, zero, n));
    set_member(b, v, t, layout_stride, vec_of(b, stride, n));
    break;
  }
  case SpvOpTensorLayoutSliceNV: {
    need_ops(2 * n);
    pyr_def *old = member(src, layout_offset);
    pyr_def *offset[k_max_dims], *span[k_max_dims];
    // Operands come in pairs, offset then span, for each dimension. Offsets add up, so slices
    // nest: a slice at 4 sliced again at 3 starts at 7. The span is replaced and the strides stay.
    for (unsigned k = 0; k < n; k++) {
      offset[k] = pyr_iadd(nb, pyr_channel(nb, old, k), xlt_get_pyr_ssa(b, ops[2 * k]));
      span[k] = xlt_get_pyr_ssa(b, ops[2 * k + 1]);
    }
    set_member(b, v, t, layout_offset, vec_of(b, offset, n));
    set_member(b, v, t, layout_span, vec_of(b, span, n));
    break;
  }
  case SpvOpTensorViewSetDimensionNV: {
    need_ops(n);
    pyr_def *dim = from_ids(b, ops, n);
    pyr_def *stride[k_max_dims];
    // Packed strides again, but a view has no block size to divide by: dim {2, 3, 4} gives {12, 4,
    // 1}.
    stride[n - 1] = pyr_imm_int(nb, 1);
    for (int i = int(n) - 2; i >= 0; i--)
      stride[i] = pyr_imul(nb, stride[i + 1], pyr_channel(nb, dim, i + 1));
    set_member(b, v, t, view_dim, dim);
    set_member(b, v, t, view_stride, vec_of(b, stride, n));
    break;
  }
  case SpvOpTensorViewSetClipNV:
    // The operands are in member order: row offset, row span, column offset, column span.
    need_ops(4);
    for (unsigned i = 0; i < 4; i++)
      set_member(b, v, t, view_clip_row_offset + i, xlt_get_pyr_ssa(b, ops[i]));
    break;
  default: break;
  }
  xlt_push_ssa_value(b, w[2], v);
  return true;
}

void xlt_handle_tensor_load_store(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_tensor_call_desc desc = {};
  const bool load = opcode == SpvOpCooperativeMatrixLoadTensorNV;
  // The memory operands and the tensor-addressing operands are mandatory.
  xlt_need_words(b, opcode, count, load ? 8 : 6);
  if (load) {
    const glsl_type *type = xlt_value(b, w[1], xlt_value_type_type)->type->type;
    xlt_fail_if(b, !type || !glsl_type_is_cmat(type), "%s", "glsl_type_is_cmat(dest_type)");
    xlt_pointer *ptr = xlt_value(b, w[3], xlt_value_type_pointer)->pointer;
    pyr_deref_instr *object = xlt_get_deref_for_id(b, w[4]);
    unsigned idx = 6;
    uint32_t mask = 0, alignment = 0, src_scope = 0;
    xlt_get_mem_operands(b, w, count, &idx, &mask, &alignment, nullptr, &src_scope);
    // Has to precede the call so that the load sees writes from other invocations. The store path
    // mirrors this and makes its own writes available after its call.
    xlt_emit_make_visible_barrier(b, mask, src_scope, ptr->mode);
    xlt_fail_if(b, idx >= count, "%s has no tensor-addressing operands", spirv_op_to_string(opcode));
    // Bit 0 announces a view and bit 1 a decode function, with their ids in that order. idx moves
    // past the view only if there is one, so the decode id is found either way.
    const uint32_t addressing = w[idx++];
    pyr_def *view = nullptr;
    if (addressing & 1) {
      xlt_fail_if(b, idx >= count, "%s has no tensor view", spirv_op_to_string(opcode));
      view_into_desc(b, w[idx], &desc);
      view = &store_tmp(b, w[idx++], "store_view_tmp")->def;
    }
    pyr_function *decode = nullptr;
    if (addressing & 2) {
      xlt_fail_if(b, idx >= count, "%s has no decode function", spirv_op_to_string(opcode));
      xlt_function *fn = xlt_value(b, w[idx++], xlt_value_type_function)->func;
      fn->called = true;
      fn->pyr_func->is_cmat_call = true;
      decode = fn->pyr_func;
    }
    // The parameter list has a fixed length, so an absent view is filled with an undefined scalar.
    // desc.view_present stays 0 in that case.
    if (!view)
      view = xlt_undef_def(b, 1, 32);
    desc.clamp_mode = uint8_t(tensor_type_of(b, w[5], xlt_base_type_tensor_layout)->tensor_clamp_mode);
    desc.cmat = *glsl_get_cmat_description(type);
    pyr_deref_instr *layout = store_tmp(b, w[5], "store_layout_tmp");
    pyr_cmat_call_instr *call = pyr_cmat_call_instr_create(b->shader, 4, decode);
    // The loaded matrix comes back through this temporary, passed as the first parameter; its
    // variable then becomes the SPIR-V result.
    pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, type, "cmat_tensor");
    pyr_def *srcs[] = {&tmp->def, xlt_pointer_to_ssa(b, ptr), &layout->def, view, &object->def};
    for (unsigned i = 0; i < 5; i++)
      call->params[i] = pyr_src_for_ssa(srcs[i]);
    // The descriptor is copied as raw bytes into the instruction, so it must remain plain data
    // that fits in const_index.
    memcpy(call->const_index, &desc, sizeof(desc));
    pyr_builder_instr_insert(nb, &call->instr);
    xlt_push_var_ssa(b, w[2], tmp->var);
    return;
  }
  // A store has no result type or result id, so its pointer is at w[1] and not w[3]. Its parameter
  // order differs as well, with the pointer ahead of the matrix.
  xlt_pointer *ptr = xlt_value(b, w[1], xlt_value_type_pointer)->pointer;
  pyr_deref_instr *mat = xlt_get_deref_for_id(b, w[2]);
  desc.clamp_mode = uint8_t(tensor_type_of(b, w[3], xlt_base_type_tensor_layout)->tensor_clamp_mode);
  pyr_deref_instr *layout = store_tmp(b, w[3], "store_layout_tmp");
  unsigned idx = 4;
  uint32_t mask = 0, alignment = 0, dest_scope = 0;
  xlt_get_mem_operands(b, w, count, &idx, &mask, &alignment, &dest_scope, nullptr);
  xlt_fail_if(b, idx >= count, "%s has no tensor-addressing operands", spirv_op_to_string(opcode));
  const uint32_t addressing = w[idx++];
  pyr_def *view = nullptr;
  if (addressing == 1) {
    xlt_fail_if(b, idx >= count, "%s has no tensor view", spirv_op_to_string(opcode));
    view_into_desc(b, w[idx], &desc);
    view = &store_tmp(b, w[idx], "store_view_tmp")->def;
  } else {
    view = xlt_undef_def(b, 1, 32);
  }
  desc.cmat = *glsl_get_cmat_description(mat->type);
  pyr_cmat_call_instr *call = pyr_cmat_call_instr_create(b->shader, 5, nullptr);
  pyr_def *srcs[] = {xlt_pointer_to_ssa(b, ptr), &mat->def, &layout->def, view};
  for (unsigned i = 0; i < 4; i++)
    call->params[i] = pyr_src_for_ssa(srcs[i]);
  memcpy(call->const_index, &desc, sizeof(desc));
  pyr_builder_instr_insert(nb, &call->instr);
  xlt_emit_make_available_barrier(b, mask, dest_scope, ptr->mode);
}
