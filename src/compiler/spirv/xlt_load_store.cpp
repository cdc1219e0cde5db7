// Loads, stores and copies: value trees moved through pointers leaf by
// leaf, memory operands with their availability and visibility barriers.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

pyr_def *xlt_descriptor_load(xlt_builder *b, uint32_t mode, pyr_def *desc_index);
xlt_pointer *xlt_pointer_dereference(xlt_builder *b, xlt_pointer *base, xlt_access_chain *chain);

// Booleans are loaded as 1-bit values whatever their memory layout; other leaves keep the width of
// their type, so a 16-bit integer gives 16.
static unsigned leaf_bits(const glsl_type *t)
{
  return glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t);
}

// ---------------------------------------------------------------------------
// Memory operands and barriers

bool xlt_get_mem_operands(xlt_builder *b, const uint32_t *w, unsigned count, unsigned *idx, uint32_t *mask,
                          uint32_t *alignment, uint32_t *dest_scope, uint32_t *src_scope)
{
  *mask = 0;
  *alignment = 0;
  // Absent operands are legal and leave mask and alignment at zero, so callers may ignore the
  // return value. The scopes are not reset here, which is why the caller has to initialise them.
  if (*idx >= count)
    return false;
  *mask = w[(*idx)++];
  // Extra operands follow the mask in a fixed order: alignment, then the availability scope, then
  // the visibility scope. The tests must stay in this order, since *idx moves past an operand only
  // when its bit is set. With count 6, *idx 4, w[4] holding just the Aligned bit and w[5] = 16,
  // alignment becomes 16 and *idx ends at 6.
  if (*mask & SpvMemoryAccessAlignedMask) {
    xlt_fail_if(b, *idx >= count, "%s", "*idx < count");
    *alignment = w[(*idx)++];
  }
  if (*mask & SpvMemoryAccessMakePointerAvailableMask) {
    xlt_fail_if(b, *idx >= count, "%s", "*idx < count");
    // A null dest_scope means the caller has no write to make available, as for OpLoad, so the bit
    // is rejected there. The scope operand is the id of a constant, not the scope itself, hence
    // the lookup.
    xlt_assert(b, dest_scope);
    *dest_scope = uint32_t(xlt_constant_uint(b, w[(*idx)++]));
  }
  if (*mask & SpvMemoryAccessMakePointerVisibleMask) {
    xlt_fail_if(b, *idx >= count, "%s", "*idx < count");
    // Stores pass a null src_scope, because they have no read that could need visibility.
    xlt_assert(b, src_scope);
    *src_scope = uint32_t(xlt_constant_uint(b, w[(*idx)++]));
  }
  return true;
}

// Translates just the volatile and non-temporal bits. Alignment is applied to the pointer by
// xlt_align_pointer, and the availability and visibility bits become separate barriers, so none of
// them shows up in the returned flags.
static uint32_t mask_to_access(uint32_t mask)
{
  uint32_t access = 0;
  if (mask & SpvMemoryAccessVolatileMask)
    access |= ACCESS_VOLATILE;
  if (mask & SpvMemoryAccessNontemporalMask)
    access |= ACCESS_NON_TEMPORAL;
  return access;
}

// Names the storage class a barrier has to cover for a pointer of this mode. Both buffer modes
// share the Uniform bit. A mode without an entry yields 0, so the barriers below then carry just
// their MakeVisible or MakeAvailable bit.
uint32_t xlt_mode_to_memory_semantics(uint32_t mode)
{
  switch (mode) {
  case xlt_variable_mode_atomic_counter: return SpvMemorySemanticsAtomicCounterMemoryMask;
  case xlt_variable_mode_ssbo:
  case xlt_variable_mode_phys_ssbo: return SpvMemorySemanticsUniformMemoryMask;
  case xlt_variable_mode_workgroup: return SpvMemorySemanticsWorkgroupMemoryMask;
  case xlt_variable_mode_cross_workgroup: return SpvMemorySemanticsCrossWorkgroupMemoryMask;
  case xlt_variable_mode_output: return SpvMemorySemanticsOutputMemoryMask;
  case xlt_variable_mode_image: return SpvMemorySemanticsImageMemoryMask;
  default: return 0;
  }
}

// Must be emitted before the read it serves, so that the read sees what other invocations made
// available. Does nothing unless the mask asks for it, so callers invoke it unconditionally and
// scope may then stay 0.
void xlt_emit_make_visible_barrier(xlt_builder *b, uint32_t mask, uint32_t scope, uint32_t mode)
{
  if (mask & SpvMemoryAccessMakePointerVisibleMask)
    xlt_emit_memory_barrier(b, scope, SpvMemorySemanticsMakeVisibleMask | xlt_mode_to_memory_semantics(mode));
}

// Counterpart for writes: it has to come after the store, because it can publish only what has
// already been written.
void xlt_emit_make_available_barrier(xlt_builder *b, uint32_t mask, uint32_t scope, uint32_t mode)
{
  if (mask & SpvMemoryAccessMakePointerAvailableMask)
    xlt_emit_memory_barrier(b, scope, SpvMemorySemanticsMakeAvailableMask | xlt_mode_to_memory_semantics(mode));
}

// ---------------------------------------------------------------------------
// Local loads and stores

static void local_load_store(xlt_builder *b, bool load, pyr_deref_instr *deref, xlt_ssa_value *value,
                             uint32_t access)
{
  // Walks the type and the value tree in step: each array element, matrix column or struct member
  // gets a child deref and is paired with the elems entry of the same index. A struct holding a
  // vec4 and a float[2] ends in three leaf accesses. For loads, the caller must supply a tree that
  // already has this shape, since elems is indexed without being created here.
  const glsl_type *t = deref->type;
  if (glsl_type_is_cmat(t)) {
    if (load) {
      // A cooperative matrix is held in a variable, not in an SSA def. Loading copies it into a
      // fresh temporary, so a later write to the source does not alter the loaded value.
      pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, t, "cmat_ssa");
      _pyr_build_cmat_copy(&b->nb, &tmp->def, &deref->def);
      value->is_variable = true;
      value->var = tmp->var;
      value->type = t;
    } else {
      // The copy below reads from value->var, so the value has to be variable-backed and have
      // exactly the destination's type.
      xlt_fail_if(b, !value->is_variable || value->var->type != t, "%s",
                  "Stored value does not match the type the pointer reaches");
      _pyr_build_cmat_copy(&b->nb, &deref->def, &pyr_build_deref_var(&b->nb, value->var)->def);
    }
    return;
  }
  // A pointer whose declared type disagrees with what it reaches (a pointer
  // access chain with no indices) must not walk a value of another shape.
  xlt_fail_if(b, !load && glsl_get_bare_type(value->type) != glsl_get_bare_type(t),
              "Stored value does not match the type the pointer reaches");
  // Leaf of the walk: a whole vector or scalar moves in one access, and the store's write mask
  // covers as many components as the value has.
  if (glsl_type_is_vector_or_scalar(t)) {
    if (load)
      value->def = _pyr_build_load_deref(&b->nb, glsl_get_vector_elements(t), leaf_bits(t), &deref->def,
                                         {.access = access});
    else
      _pyr_build_store_deref(&b->nb, &deref->def, value->def,
                             {.write_mask = pyr_component_mask(value->def->num_components), .access = access});
    return;
  }
  // For a matrix the length is its column count, so the recursion continues with one vector per
  // column.
  if (glsl_type_is_array_or_matrix(t)) {
    for (unsigned i = 0; i < glsl_get_length(t); i++)
      local_load_store(b, load, pyr_build_deref_array_imm(&b->nb, deref, i), value->elems[i], access);
    return;
  }
  xlt_assert(b, glsl_type_is_struct_or_ifc(deref->type));
  for (unsigned i = 0; i < glsl_get_length(t); i++)
    local_load_store(b, load, pyr_build_deref_struct(&b->nb, deref, i), value->elems[i], access);
}

// A vector component reached through an array deref is loaded and stored
// through its whole vector.
static pyr_deref_instr *vector_tail(pyr_deref_instr *deref)
{
  // Only an array deref can select a vector component or a matrix element; other derefs are
  // returned unchanged. Callers compare the result with their own deref to learn whether an index
  // still has to be applied.
  if (deref->deref_type != pyr_deref_type_array)
    return deref;
  pyr_deref_instr *parent = pyr_deref_instr_parent(deref);
  if (parent && parent->deref_type == pyr_deref_type_cast) {
    // A matrix element is reached through a cast of the matrix to an array.
    pyr_deref_instr *mat = pyr_deref_instr_parent(parent);
    if (mat && glsl_type_is_cmat(mat->type))
      return mat;
  }
  // Indexing a float[4] has an array as parent, so the deref itself is returned. Indexing a vec4
  // returns the vec4's deref, and the component index stays in deref->arr.index.
  return parent && (glsl_type_is_vector(parent->type) || glsl_type_is_cmat(parent->type)) ? parent : deref;
}

// A cooperative matrix gets a bare node with just its type: its contents arrive later, as a
// variable set by local_load_store or as a def set by the element extraction in xlt_local_load.
static xlt_ssa_value *empty_value(xlt_builder *b, const glsl_type *t)
{
  if (!glsl_type_is_cmat(t))
    return xlt_create_ssa_value(b, t);
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  v->type = t;
  return v;
}

xlt_ssa_value *xlt_local_load(xlt_builder *b, pyr_deref_instr *deref, uint32_t access)
{
  // From here on, tail is what memory is read through, and deref contributes only the index and
  // the final type when the two differ.
  pyr_deref_instr *tail = vector_tail(deref);
  xlt_fail_if(b, !tail->type, "Invalid access chain type");
  xlt_ssa_value *v = empty_value(b, tail->type);
  // A single matrix element is extracted straight from the matrix in memory, without first copying
  // the whole matrix to a temporary. The value's type is changed from the matrix to the element to
  // match the new def.
  if (tail != deref && glsl_type_is_cmat(tail->type)) {
    v->type = glsl_get_bare_type(deref->type);
    v->def = _pyr_build_cmat_extract(&b->nb, glsl_get_bit_size(deref->type), &tail->def,
                                     pyr_u2uN(&b->nb, deref->arr.index.def, 32));
    return v;
  }
  local_load_store(b, true, tail, v, access);
  // The whole vector was loaded, so the value is narrowed to the selected component; type and def
  // must change together, or later users would see a scalar labelled as a vector.
  if (tail != deref) {
    v->type = glsl_get_bare_type(deref->type);
    v->def = pyr_vector_extract(&b->nb, v->def, deref->arr.index.def);
  }
  return v;
}

// The vector with one component replaced; an index past the end leaves it
// unchanged.
static pyr_def *vector_insert(xlt_builder *b, pyr_def *vec, pyr_def *comp, pyr_def *index)
{
  pyr_builder *nb = &b->nb;
  const unsigned n = vec->num_components;
  // A constant index is resolved now by rebuilding the vector from its channels. Read as unsigned,
  // a negative index becomes a large number and falls under the same out-of-range exit.
  if (pyr_src_is_const(pyr_src_for_ssa(index))) {
    const uint64_t i = pyr_src_as_uint(pyr_src_for_ssa(index));
    if (i >= n)
      return vec;
    pyr_def *comps[16];
    for (unsigned c = 0; c < n; c++)
      comps[c] = c == i ? comp : pyr_channel(nb, vec, c);
    return pyr_vec(nb, comps, n);
  }
  // With a dynamic index, every lane compares its own number with the index and picks the new
  // component on a match. For n = 4 and index 2, the lanes 0, 1, 2, 3 give false, false, true,
  // false, so only the third component is replaced. An index of 4 or more matches no lane. The
  // lane constants take the index's bit size because the comparison needs equal widths.
  pyr_const_value per[16] = {};
  for (unsigned c = 0; c < n; c++)
    per[c] = pyr_const_value_for_uint(c, index->bit_size);
  pyr_def *lanes = pyr_build_imm(nb, n, index->bit_size, per);
  pyr_def *splat_index[16], *splat_comp[16];
  for (unsigned c = 0; c < n; c++) {
    splat_index[c] = index;
    splat_comp[c] = comp;
  }
  pyr_def *sel = pyr_ieq(nb, pyr_vec(nb, splat_index, n), lanes);
  return pyr_bcsel(nb, sel, pyr_vec(nb, splat_comp, n), vec);
}

void xlt_local_store(xlt_builder *b, xlt_ssa_value *src, pyr_deref_instr *deref, uint32_t access)
{
  pyr_deref_instr *tail = vector_tail(deref);
  xlt_fail_if(b, !tail->type, "Invalid access chain type");
  // No component index is pending, so the value tree matches the destination and can be written
  // directly.
  if (tail == deref) {
    local_load_store(b, false, deref, src, access);
    return;
  }
  if (glsl_type_is_cmat(tail->type)) {
    // The insert builds the complete updated matrix in a temporary, which is then copied back over
    // the original, so the original is not the target of the insert while it is also being read.
    pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, tail->type, "cmat_insert");
    _pyr_build_cmat_insert(&b->nb, &tmp->def, src->def, &tail->def, pyr_u2uN(&b->nb, deref->arr.index.def, 32));
    _pyr_build_cmat_copy(&b->nb, &tail->def, &pyr_build_deref_var(&b->nb, tmp->var)->def);
    return;
  }
  // Read, modify, write: the untouched components are written back with the values just read. That
  // is acceptable for memory private to the invocation, but it would lose concurrent writes to
  // neighbouring components elsewhere, which is why variable_load_store bypasses this function for
  // external memory.
  xlt_ssa_value *v = xlt_create_ssa_value(b, tail->type);
  local_load_store(b, true, tail, v, access);
  v->def = vector_insert(b, v->def, src->def, deref->arr.index.def);
  local_load_store(b, false, tail, v, access);
}

// ---------------------------------------------------------------------------
// Loads and stores through pointers

static xlt_pointer *deref_literal(xlt_builder *b, xlt_pointer *ptr, unsigned index)
{
  xlt_access_chain *chain = linear_zalloc(b->lin_ctx, xlt_access_chain);
  chain->length = 1;
  chain->link[0].mode = xlt_access_mode_literal;
  chain->link[0].id = index;
  return xlt_pointer_dereference(b, ptr, chain);
}

// Tells whether other invocations may access the memory, or it lies outside the shader, so that
// component accesses must go straight to their own deref. Mesh outputs and task payloads count
// only in the stage that writes them.
static bool is_external_memory(xlt_builder *b, uint32_t mode)
{
  switch (mode) {
  case xlt_variable_mode_ubo:
  case xlt_variable_mode_ssbo:
  case xlt_variable_mode_phys_ssbo:
  case xlt_variable_mode_push_constant:
  case xlt_variable_mode_workgroup:
  case xlt_variable_mode_cross_workgroup:
  case xlt_variable_mode_node_payload: return true;
  case xlt_variable_mode_output: return b->shader->info.stage == ZUNA_SHADER_MESH;
  case xlt_variable_mode_task_payload: return b->shader->info.stage == ZUNA_SHADER_TASK;
  default: return false;
  }
}

static void variable_load_store(xlt_builder *b, bool load, xlt_pointer *ptr, uint32_t access,
                                xlt_ssa_value **inout)
{
  xlt_type *type = ptr->type->pointed;
  const xlt_base_type base = xlt_type_without_array(type)->base_type;
  // Opaque handles have no contents to move: loading one yields a reference to the variable, and
  // storing one is refused.
  if ((ptr->mode == xlt_variable_mode_uniform || ptr->mode == xlt_variable_mode_image) &&
      (base == xlt_base_type_image || base == xlt_base_type_sampler || base == xlt_base_type_sampled_image)) {
    xlt_fail_if(b, !load, "load");
    if (type->base_type == xlt_base_type_sampled_image) {
      // The image and the sampler are the one combined variable.
      pyr_def *deref = &xlt_pointer_to_deref(b, ptr)->def;
      pyr_def *both[2] = {deref, deref};
      (*inout)->def = pyr_vec(&b->nb, both, 2);
    } else {
      (*inout)->def = xlt_pointer_to_ssa(b, ptr);
    }
    return;
  }
  if (ptr->mode == xlt_variable_mode_accel_struct) {
    xlt_fail_if(b, !load, "load");
    // The pointer may still name the variable as a whole. Dereferencing it with an empty,
    // zero-length chain resolves the descriptor index without selecting an element, and the check
    // below confirms that this happened.
    if (!ptr->desc_index)
      ptr = xlt_pointer_dereference(b, ptr, linear_zalloc(b->lin_ctx, xlt_access_chain));
    xlt_fail_if(b, !(ptr->deref == NULL && ptr->desc_index != NULL), "%s",
                "ptr->deref == NULL && ptr->desc_index != NULL");
    (*inout)->def = xlt_descriptor_load(b, ptr->mode, ptr->desc_index);
    return;
  }
  const glsl_type *t = type->type;
  xlt_fail_if(b, !t, "Invalid access chain type");
  if (glsl_type_is_vector_or_scalar(t)) {
    pyr_deref_instr *deref = xlt_pointer_to_deref(b, ptr);
    // External memory is accessed through the exact deref, even for one component of a vector.
    // Storing to v.y thus writes only y, whereas xlt_local_store would rewrite the whole vector
    // and could overwrite another invocation's v.x.
    if (is_external_memory(b, ptr->mode)) {
      const uint32_t a = access | type->access;
      if (load)
        (*inout)->def = _pyr_build_load_deref(&b->nb, glsl_get_vector_elements(t), leaf_bits(t), &deref->def,
                                              {.access = a});
      else
        _pyr_build_store_deref(&b->nb, &deref->def, (*inout)->def,
                               {.write_mask = pyr_component_mask((*inout)->def->num_components), .access = a});
    } else if (load) {
      *inout = xlt_local_load(b, deref, access);
    } else {
      xlt_local_store(b, *inout, deref, access);
    }
    return;
  }
  if (glsl_type_is_array_or_matrix(t) || glsl_type_is_struct_or_ifc(t)) {
    const unsigned n = glsl_get_length(t);
    // Checked before the loop because the recursion indexes the value's elems by the destination's
    // length; a value of another shape could be read past its end.
    xlt_fail_if(b, !load && glsl_get_bare_type((*inout)->type) != glsl_get_bare_type(t),
                "Stored value does not match the type the pointer reaches");
    // Access flags accumulate on the way down, so a qualifier on an outer type reaches the leaves
    // beneath it. On loads the address of the elems slot is passed, since xlt_local_load replaces
    // the node instead of filling it.
    for (unsigned i = 0; i < n; i++)
      variable_load_store(b, load, deref_literal(b, ptr, i), access | type->access, &(*inout)->elems[i]);
    return;
  }
  xlt_fail(b, "Invalid access chain type");
}

// Adds the pointer's own access flags to those of the instruction, so callers pass just the
// latter.
void xlt_variable_store(xlt_builder *b, xlt_ssa_value *src, xlt_pointer *ptr, uint32_t access)
{
  variable_load_store(b, false, ptr, access | ptr->access, &src);
}

static void variable_copy(xlt_builder *b, xlt_pointer *dest, xlt_pointer *src, uint32_t dest_access,
                          uint32_t src_access)
{
  xlt_type *st = src->type->pointed, *dt = dest->type->pointed;
  xlt_fail_if(b, !st->type || !dt->type, "Invalid access chain type");
  // Bare types ignore layout decorations, so source and destination may differ in offsets or
  // strides. That is also why the copy goes member by member instead of as raw bytes.
  xlt_assert(b, glsl_get_bare_type(st->type) == glsl_get_bare_type(dt->type));
  switch (st->base_type) {
  case xlt_base_type_scalar:
  case xlt_base_type_vector:
  case xlt_base_type_matrix: {
    // The recursion stops at whole matrices rather than columns; the load and store then split
    // them, each side following its own pointer type.
    xlt_ssa_value *v = xlt_create_ssa_value(b, st->type);
    variable_load_store(b, true, src, src_access | src->access, &v);
    variable_load_store(b, false, dest, dest_access | dest->access, &v);
    return;
  }
  case xlt_base_type_struct:
  case xlt_base_type_array:
    // Source and destination advance with the same index, and the base access flags are passed on
    // unchanged; the flags of each pointer are added at the leaf.
    for (unsigned i = 0; i < st->length; i++)
      variable_copy(b, deref_literal(b, dest, i), deref_literal(b, src, i), dest_access, src_access);
    return;
  default: xlt_fail(b, "Invalid access chain type");
  }
}

static void assert_types_equal(xlt_builder *b, SpvOp opcode, xlt_type *dst, xlt_type *src)
{
  xlt_fail_if(b, !dst || !src, "Source and destination types of %s do not match", spirv_op_to_string(opcode));
  // Ids are compared first as the cheap and usual case. Different ids with compatible types only
  // cause a warning, so such modules still translate; incompatible ones fail with both names. When
  // either type lacks an id, the compatibility assertion at the end decides.
  if (dst->id && src->id) {
    if (dst->id == src->id)
      return;
    if (xlt_types_compatible(b, dst, src)) {
      xlt_warn(b, "Source and destination types of %s do not have the same ID (but are compatible): %u vs %u",
               spirv_op_to_string(opcode), dst->id, src->id);
      return;
    }
    xlt_fail(b, "Source and destination types of %s do not match: %s (%%%u) vs. %s (%%%u)",
             spirv_op_to_string(opcode), dst->type ? glsl_get_type_name(dst->type) : "?", dst->id,
             src->type ? glsl_get_type_name(src->type) : "?", src->id);
  }
  xlt_assert(b, xlt_types_compatible(b, dst, src));
}

// An untyped pointer has no pointee, so it is cast to the type the instruction loads or stores. A
// typed pointer keeps its own, which the caller then checks against the instruction's type.
static xlt_pointer *typed_pointer(xlt_builder *b, uint32_t id, xlt_type *type)
{
  xlt_pointer *p = xlt_pointer_for_id(b, id);
  return p->type->pointed ? p : xlt_cast_pointer(b, p, type);
}

bool xlt_handle_load_store(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  uint32_t mask, alignment, dest_scope = 0, src_scope = 0;
  switch (opcode) {
  case SpvOpLoad: {
    xlt_type *res_type = xlt_get_type(b, w[1]);
    xlt_fail_if(b, !res_type->type, "Invalid result type for OpLoad");
    xlt_pointer *src = typed_pointer(b, w[3], res_type);
    assert_types_equal(b, opcode, res_type, src->type->pointed);
    unsigned idx = 4;
    xlt_get_mem_operands(b, w, count, &idx, &mask, &alignment, nullptr, &src_scope);
    src = xlt_align_pointer(b, src, alignment);
    // The barrier has to precede the load. The result tree is then created from the pointee type,
    // so it has the shape variable_load_store walks.
    xlt_emit_make_visible_barrier(b, mask, src_scope, src->mode);
    xlt_ssa_value *v = xlt_create_ssa_value(b, src->type->pointed->type);
    variable_load_store(b, true, src, mask_to_access(mask) | src->access, &v);
    xlt_push_ssa_value(b, w[2], v);
    return true;
  }
  case SpvOpStore: {
    xlt_type *obj_type = xlt_get_value_type(b, w[2]);
    xlt_pointer *dest = typed_pointer(b, w[1], obj_type);
    xlt_type *pointee = dest->type->pointed;
    xlt_fail_if(b, !pointee->type, "Invalid destination type for OpStore");
    if (glsl_get_base_type(pointee->type) == GLSL_TYPE_BOOL && obj_type->type &&
        glsl_get_base_type(obj_type->type) == GLSL_TYPE_UINT) {
      xlt_warn(b, "OpStore of value of type OpTypeInt to a pointer to type OpTypeBool.  Doing an implicit "
                  "conversion to work around the problem.");
      // Comparing with zero turns each integer component into a boolean: 0 becomes false, and 1 or
      // 5 becomes true. The component counts must still agree, since only the base type is
      // converted.
      pyr_def *v = xlt_get_pyr_ssa(b, w[2]);
      xlt_ssa_value *bv = xlt_create_ssa_value(b, pointee->type);
      bv->def = pyr_ine(&b->nb, v, pyr_imm_zero(&b->nb, v->num_components, v->bit_size));
      xlt_fail_if(b, !glsl_type_is_vector_or_scalar(pointee->type) ||
                         bv->def->num_components != glsl_get_vector_elements(pointee->type),
                  "Invalid destination type for OpStore");
      xlt_variable_store(b, bv, dest, 0);
      return true;
    }
    assert_types_equal(b, opcode, pointee, obj_type);
    unsigned idx = 3;
    xlt_get_mem_operands(b, w, count, &idx, &mask, &alignment, &dest_scope, nullptr);
    dest = xlt_align_pointer(b, dest, alignment);
    // The store comes first and the availability barrier second; swapped, the barrier would not
    // cover this write.
    xlt_variable_store(b, xlt_ssa_value_for_id(b, w[2]), dest, mask_to_access(mask));
    xlt_emit_make_available_barrier(b, mask, dest_scope, dest->mode);
    return true;
  }
  case SpvOpCopyMemory:
  case SpvOpCopyMemorySized: {
    const bool sized = opcode == SpvOpCopyMemorySized;
    xlt_pointer *dest = xlt_pointer_for_id(b, w[1]);
    xlt_pointer *src = xlt_pointer_for_id(b, w[2]);
    xlt_fail_if(b, !dest->type->pointed && !src->type->pointed, "%s", "dest->type->pointed || src->type->pointed");
    // An untyped side borrows the other side's pointee type. The check above guarantees that at
    // least one side has a type to lend.
    if (!dest->type->pointed)
      dest = xlt_cast_pointer(b, dest, src->type->pointed);
    if (!src->type->pointed)
      src = xlt_cast_pointer(b, src, dest->type->pointed);
    if (!sized)
      assert_types_equal(b, opcode, src->type->pointed, dest->type->pointed);
    // The sized form carries its byte count in w[3], so its memory operands start one word later.
    unsigned idx = sized ? 4 : 3;
    uint32_t dest_mask, dest_align, src_mask, src_align;
    // The first operand set may apply to both sides, so both scopes are accepted. A second set, if
    // present, describes the source alone and may replace src_scope; without one, the source
    // reuses the first mask and alignment.
    xlt_get_mem_operands(b, w, count, &idx, &dest_mask, &dest_align, &dest_scope, &src_scope);
    if (!xlt_get_mem_operands(b, w, count, &idx, &src_mask, &src_align, nullptr, &src_scope)) {
      src_mask = dest_mask;
      src_align = dest_align;
    }
    dest = xlt_align_pointer(b, dest, dest_align);
    src = xlt_align_pointer(b, src, src_align);
    // Visibility for the source, then the copy, then availability for the destination: the read
    // must see earlier writes, and the barrier at the end must cover the new ones.
    xlt_emit_make_visible_barrier(b, src_mask, src_scope, src->mode);
    if (sized) {
      // The sized copy moves a number of bytes that may be known only at run time, so it becomes
      // one memcpy instead of a walk over the type.
      _pyr_build_memcpy_deref(&b->nb, &xlt_pointer_to_deref(b, dest)->def, &xlt_pointer_to_deref(b, src)->def,
                              xlt_get_pyr_ssa(b, w[3]),
                              {.dst_access = mask_to_access(dest_mask), .src_access = mask_to_access(src_mask)});
    } else {
      variable_copy(b, dest, src, mask_to_access(dest_mask), mask_to_access(src_mask));
    }
    xlt_emit_make_available_barrier(b, dest_mask, dest_scope, dest->mode);
    return true;
  }
  case SpvOpSubgroupBlockReadINTEL: {
    xlt_type *res_type = xlt_get_type(b, w[1]);
    xlt_fail_if(b, !res_type->type || !(glsl_type_is_vector_or_scalar(res_type->type) || glsl_type_is_matrix(res_type->type)), "Invalid result type for %s",
                spirv_op_to_string(opcode));
    pyr_deref_instr *src = xlt_pointer_to_deref(b, xlt_pointer_for_id(b, w[3]));
    xlt_ssa_value *v = xlt_create_ssa_value(b, res_type->type);
    // A vector or scalar has one column, so the product is simply its component count: 4 * 1 = 4
    // for a vec4.
    const unsigned n = glsl_get_vector_elements(res_type->type) * glsl_get_matrix_columns(res_type->type);
    v->def = _pyr_build_load_deref_block_intel(&b->nb, n, glsl_get_bit_size(res_type->type), &src->def, {});
    xlt_push_ssa_value(b, w[2], v);
    return true;
  }
  case SpvOpSubgroupBlockWriteINTEL: {
    pyr_deref_instr *dest = xlt_pointer_to_deref(b, xlt_pointer_for_id(b, w[1]));
    pyr_def *value = xlt_get_pyr_ssa(b, w[2]);
    // The block write takes its width from the value itself, with the mask covering the value's
    // components.
    _pyr_build_store_deref_block_intel(&b->nb, &dest->def, value,
                                      {.write_mask = pyr_component_mask(value->num_components)});
    return true;
  }
  default: xlt_fail(b, "not built: %s", spirv_op_to_string(opcode));
  }
}
