// Composite values: building, taking apart and copying trees of SSA values,
// dynamic vector access, shuffles, selects and matrix transposition.
#include "compiler/pyr/pyr_builder_opcodes.h"
#include "compiler/spirv/xlt_private.h"

// Pointers make type graphs cyclic (a struct holding a pointer to another
// that points back): a comparison that goes this deep is refused.
static bool types_compatible(xlt_builder *b, xlt_type *t1, xlt_type *t2, unsigned depth);

bool xlt_types_compatible(xlt_builder *b, xlt_type *t1, xlt_type *t2)
{
  return types_compatible(b, t1, t2, 0);
}

static bool types_compatible(xlt_builder *b, xlt_type *t1, xlt_type *t2, unsigned depth)
{
  // Equal ids end the recursion at once, also for kinds the switch would reject, such as function
  // types. Cyclic types that meet again at a shared id stop here as well.
  if (t1->id == t2->id)
    return true;
  xlt_fail_if(b, depth > 64, "Types %u and %u are nested too deeply to compare", t1->id, t2->id);
  if (t1->base_type != t2->base_type)
    return false;
  switch (t1->base_type) {
  case xlt_base_type_void:
  case xlt_base_type_scalar:
  case xlt_base_type_vector:
  case xlt_base_type_matrix:
  case xlt_base_type_image:
  case xlt_base_type_sampler:
  case xlt_base_type_sampled_image:
  case xlt_base_type_event:
  // Compared by address, which relies on equal IR types being one shared object.
  case xlt_base_type_cooperative_matrix: return t1->type == t2->type;
  case xlt_base_type_array:
    // Only length and elements count. The IR types of the two arrays are not compared, so arrays
    // that differ just in layout still match, which is what a logical copy needs.
    return t1->length == t2->length && types_compatible(b, t1->array_element, t2->array_element, depth + 1);
  case xlt_base_type_pointer:
    // Untyped pointers have no pointee: compatible with each other only.
    if (!t1->pointed || !t2->pointed)
      return !t1->pointed && !t2->pointed;
    return types_compatible(b, t1->pointed, t2->pointed, depth + 1);
  // Members are compared in order and by type alone. Two structs with different ids are compatible
  // when their member lists agree.
  case xlt_base_type_struct:
    if (t1->length != t2->length)
      return false;
    for (unsigned i = 0; i < t1->length; i++)
      if (!types_compatible(b, t1->members[i], t2->members[i], depth + 1))
        return false;
    return true;
  case xlt_base_type_accel_struct:
  case xlt_base_type_ray_query: return true;
  // Reached only by function types with different ids, as equal ids have returned above.
  case xlt_base_type_function: return false;
  case xlt_base_type_buffer: return t1->storage_class == t2->storage_class;
  case xlt_base_type_tensor_layout:
  case xlt_base_type_tensor_view: return t1->type == t2->type;
  default: xlt_fail(b, "Invalid base type");
  }
}

// Wraps one scalar or vector def. The type is stored without its explicit layout, because the
// insert and construct checks compare value types by address and a layout would make equal types
// look different.
static xlt_ssa_value *leaf(xlt_builder *b, pyr_def *def, const glsl_type *type)
{
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  v->type = glsl_get_bare_type(type);
  v->def = def;
  return v;
}

// Makes an inner node whose children are still null; the caller has to fill them all. An empty
// composite still gets an array of one entry, so elems is never a zero-sized allocation.
static xlt_ssa_value *node(xlt_builder *b, const glsl_type *type)
{
  xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
  v->type = glsl_get_bare_type(type);
  unsigned n = glsl_get_length(type);
  v->elems = linear_zalloc_array(b->lin_ctx, xlt_ssa_value *, n ? n : 1);
  return v;
}

// An undefined value at the top of the body, so it dominates every use.
pyr_def *xlt_undef_def(xlt_builder *b, unsigned components, unsigned bit_size)
{
  pyr_builder at = b->nb;
  // The cursor is moved on a copy of the builder, so b->nb goes on inserting where it was.
  at.cursor = pyr_before_cf_list(&b->nb.impl->body);
  return pyr_undef(&at, components, bit_size);
}

static pyr_def *vec_or_scalar_def(xlt_builder *b, const xlt_ssa_value *v)
{
  xlt_fail_if(b, v->is_variable || !glsl_type_is_vector_or_scalar(v->type), "Expected a vector or scalar type");
  return v->def;
}

// Reports whether an index is a constant and reads it as unsigned, so a negative index turns into
// a large one and fails the callers' range tests. The value is left untouched when the result is
// false.
static bool const_index(pyr_def *index, uint64_t *value)
{
  pyr_src src = pyr_src_for_ssa(index);
  if (!pyr_src_is_const(src))
    return false;
  *value = pyr_const_value_as_uint(pyr_src_as_const_value(src)[0], index->bit_size);
  return true;
}

// Strings the components of the sources together in order: a vec2 and two scalars make a vec4 with
// components 0 and 1 from the first source, 2 from the second and 3 from the third. The sources
// must fill the result exactly.
pyr_def *xlt_vector_construct(xlt_builder *b, unsigned num_components, unsigned num_srcs,
                              pyr_def *const *srcs)
{
  xlt_assert(b, num_srcs >= 2);
  pyr_scalar scalars[16];
  unsigned dest_idx = 0;
  for (unsigned i = 0; i < num_srcs; i++) {
    pyr_def *src = srcs[i];
    // Tested before the source is copied, so the total cannot pass num_components while scalars is
    // being written.
    xlt_assert(b, dest_idx + src->num_components <= num_components);
    for (unsigned c = 0; c < src->num_components; c++)
      scalars[dest_idx++] = {src, c};
  }
  xlt_assert(b, dest_idx == num_components);
  return pyr_vec_scalars(&b->nb, scalars, num_components);
}

// Transposes a matrix and remembers the answer on both values, so a second request returns the
// first result and transposing back gives the source itself. This holds only as long as neither
// value's columns are changed afterwards.
xlt_ssa_value *xlt_ssa_transpose(xlt_builder *b, xlt_ssa_value *src)
{
  if (src->transposed)
    return src->transposed;
  const glsl_type *t = src->type;
  xlt_assert(b, glsl_type_is_matrix(t));
  const unsigned rows = glsl_get_vector_elements(t), cols = glsl_get_matrix_columns(t);
  // Rows and columns trade places. With 3 columns of 2 rows, the result has 2 columns of 3 rows,
  // and its column 1 gathers component 1 of the source's three columns.
  const glsl_type *dt = glsl_simple_explicit_type(t->base_type, cols, rows, 0, false, 0);
  xlt_ssa_value *dest = node(b, dt);
  for (unsigned i = 0; i < rows; i++) {
    pyr_scalar scalars[4];
    for (unsigned j = 0; j < cols; j++)
      scalars[j] = {src->elems[j]->def, i};
    dest->elems[i] = leaf(b, pyr_vec_scalars(&b->nb, scalars, cols), glsl_get_column_type(dt));
  }
  dest->transposed = src;
  src->transposed = dest;
  return dest;
}

// Rebuilds the tree of src with the types of the destination type. Inner nodes are new, while the
// defs and matrix variables at the leaves are shared, so no instructions are emitted. The two
// types must have the same shape, because src decides how many children are visited.
// xlt_composite_insert relies on the new nodes to change one without touching src.
xlt_ssa_value *xlt_composite_copy_logical(xlt_builder *b, xlt_ssa_value *src, xlt_type *type)
{
  if (glsl_type_is_vector_or_scalar(src->type) || src->is_variable) {
    xlt_ssa_value *v = linear_zalloc(b->lin_ctx, xlt_ssa_value);
    *v = *src;
    // The copy may get a new def from an insert, which a transpose taken over from src would not
    // reflect.
    v->transposed = nullptr;
    v->type = glsl_get_bare_type(type->type);
    return v;
  }
  xlt_ssa_value *dest = node(b, type->type);
  const bool members = glsl_type_is_struct_or_ifc(src->type);
  // Structs carry one type per member; arrays and matrices have one type for their elements or
  // columns, held in array_element.
  for (unsigned i = 0; i < glsl_get_length(src->type); i++)
    dest->elems[i] = xlt_composite_copy_logical(b, src->elems[i], members ? type->members[i] : type->array_element);
  return dest;
}

static const glsl_type *component_type(const glsl_type *t)
{
  return glsl_simple_explicit_type(t->base_type, 1, 1, 0, false, 0);
}

// Follows the indices down the tree and returns the subtree it reaches, shared with the source and
// not copied. Only a last index into a vector emits an instruction. For indices {1, 0, 2} on a
// struct whose member 1 is a matrix, the walk takes member 1 and column 0, stops at that vector
// and picks its component 2.
xlt_ssa_value *xlt_composite_extract(xlt_builder *b, xlt_ssa_value *src, const uint32_t *indices,
                                     unsigned num_indices)
{
  if (src->is_variable || glsl_type_is_cmat(src->type))
    return xlt_cooperative_matrix_extract(b, src, indices, num_indices);
  xlt_ssa_value *cur = src;
  unsigned i = 0;
  for (; i < num_indices && !glsl_type_is_vector_or_scalar(cur->type); i++) {
    xlt_fail_if(b, indices[i] >= glsl_get_length(cur->type), "All indices in an OpCompositeExtract must be in-bounds");
    cur = cur->elems[indices[i]];
  }
  // All indices were used up on the way down, or there were none, in which case this is the source
  // itself.
  if (i == num_indices)
    return cur;
  // The walk has stopped at a vector or scalar, below which only one more index can apply.
  xlt_assert(b, i == num_indices - 1);
  xlt_fail_if(b, indices[i] >= glsl_get_vector_elements(cur->type),
              "All indices in an OpCompositeExtract must be in-bounds");
  return leaf(b, pyr_channel(&b->nb, cur->def, indices[i]), component_type(cur->type));
}

// Rebuilds the vector with one component exchanged, since an SSA def cannot be written in place.
// An index past the end would leave it unchanged, so callers test the range.
static pyr_def *replace_component(xlt_builder *b, pyr_def *vec, pyr_def *comp, unsigned index)
{
  pyr_scalar scalars[16];
  for (unsigned c = 0; c < vec->num_components; c++)
    scalars[c] = c == index ? pyr_scalar{comp, 0} : pyr_scalar{vec, c};
  return pyr_vec_scalars(&b->nb, scalars, vec->num_components);
}

xlt_ssa_value *xlt_composite_insert(xlt_builder *b, xlt_ssa_value *src, xlt_type *type,
                                    xlt_ssa_value *insert, const uint32_t *indices, unsigned num_indices)
{
  if (src->is_variable || glsl_type_is_cmat(src->type))
    return xlt_cooperative_matrix_insert(b, src, insert, indices, num_indices);
  if (num_indices == 0) {
    // The object replaces the whole composite, which needs the same type.
    xlt_fail_if(b, insert->type != src->type, "OpCompositeInsert without indices needs an object of the composite's type");
    return insert;
  }
  // The tree is copied before anything is changed, because src and its nodes may belong to other
  // ids.
  xlt_ssa_value *copy = xlt_composite_copy_logical(b, src, type);
  xlt_ssa_value *cur = copy;
  // Goes down by every index but the last, which names the slot to replace. For {2, 1} on an array
  // of vec4 it stops at element 2, whose component 1 is then exchanged; a single index skips the
  // loop.
  for (unsigned i = 0; i + 1 < num_indices; i++) {
    xlt_fail_if(b, glsl_type_is_vector_or_scalar(cur->type), "OpCompositeInsert has too many indices.");
    xlt_fail_if(b, indices[i] >= glsl_get_length(cur->type), "All indices in an OpCompositeInsert must be in-bounds");
    cur = cur->elems[indices[i]];
  }
  const uint32_t last = indices[num_indices - 1];
  // The object must have the type of what it replaces.
  if (glsl_type_is_vector_or_scalar(cur->type)) {
    xlt_fail_if(b, last >= glsl_get_vector_elements(cur->type), "All indices in an OpCompositeInsert must be in-bounds");
    xlt_fail_if(b, insert->type != component_type(cur->type),
                "The Object type of OpCompositeInsert does not match the type its indices reach");
    // The node belongs to the copy, so giving it a new def does not affect src.
    cur->def = replace_component(b, cur->def, vec_or_scalar_def(b, insert), last);
  } else {
    xlt_fail_if(b, last >= glsl_get_length(cur->type), "All indices in an OpCompositeInsert must be in-bounds");
    xlt_fail_if(b, insert->type != cur->elems[last]->type,
                "The Object type of OpCompositeInsert does not match the type its indices reach");
    // The object is linked in as it is and not copied, so the new composite and the object's own
    // id share that subtree.
    cur->elems[last] = insert;
  }
  return copy;
}

// Selects leaf by leaf and builds a tree of the same shape. The one condition is used for all
// leaves, so a vector condition fits only a vector result, which xlt_handle_select checks. Matrix
// variables have no def to select and are refused.
xlt_ssa_value *xlt_pyr_select(xlt_builder *b, pyr_def *cond, xlt_ssa_value *a, xlt_ssa_value *c)
{
  xlt_fail_if(b, a->is_variable || c->is_variable, "not built: cooperative matrices");
  if (glsl_type_is_vector_or_scalar(a->type))
    return leaf(b, pyr_bcsel(&b->nb, cond, a->def, c->def), a->type);
  xlt_ssa_value *dest = node(b, a->type);
  for (unsigned i = 0; i < glsl_get_length(a->type); i++)
    dest->elems[i] = xlt_pyr_select(b, cond, a->elems[i], c->elems[i]);
  return dest;
}

bool xlt_handle_select(xlt_builder *b, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, count < 6, "%s has %u words, needs at least %u", "SpvOpSelect", count, 6u);
  for (unsigned i = 2; i < 6; i++)
    xlt_untyped_value(b, w[i]);
  xlt_type *type = xlt_get_value_type(b, w[2]);
  xlt_type *cond_type = xlt_get_value_type(b, w[3]);
  // Both objects must have the very type object of the result, not just a compatible one; this
  // lets xlt_pyr_select walk the two trees in step.
  xlt_fail_if(b, xlt_get_value_type(b, w[4]) != type || xlt_get_value_type(b, w[5]) != type,
              "Object types must match the result type in OpSelect (%%%u = %%%u ? %%%u : %%%u)", w[2], w[3],
              w[4], w[5]);
  const glsl_type *ct = cond_type->type;
  xlt_fail_if(b, !ct || !glsl_type_is_vector_or_scalar(ct) || ct->base_type != GLSL_TYPE_BOOL,
              "OpSelect must have either a vector of booleans or a boolean as Condition type");
  // A vector condition chooses per component and needs a vector result of its own length. A scalar
  // condition chooses the whole object, so composites are allowed with it.
  if (glsl_type_is_vector(ct)) {
    xlt_fail_if(b, type->base_type != xlt_base_type_vector || type->length != glsl_get_vector_elements(ct),
                "When Condition type in OpSelect is a vector, the Result type must be a vector of the same length");
  } else {
    switch (type->base_type) {
    case xlt_base_type_scalar:
    case xlt_base_type_vector:
    case xlt_base_type_matrix:
    case xlt_base_type_array:
    case xlt_base_type_struct: break;
    // A pointer can be selected only when its type has an SSA form.
    case xlt_base_type_pointer: xlt_fail_if(b, !type->type, "Invalid pointer result type for OpSelect"); break;
    default: xlt_fail(b, "Result type of OpSelect must be a scalar, composite, or pointer");
    }
  }
  xlt_push_ssa_value(b, w[2], xlt_pyr_select(b, xlt_get_pyr_ssa(b, w[3]), xlt_ssa_value_for_id(b, w[4]),
                                             xlt_ssa_value_for_id(b, w[5])));
  return true;
}

// Reads a component by a run-time index. A constant index is resolved now: in range it is a plain
// channel, out of range an undefined value. Otherwise the components are split up and a helper
// selects among them.
static pyr_def *extract_dynamic(xlt_builder *b, pyr_def *vec, pyr_def *index)
{
  uint64_t i;
  if (const_index(index, &i))
    return i < vec->num_components ? pyr_channel(&b->nb, vec, unsigned(i)) : xlt_undef_def(b, 1, vec->bit_size);
  pyr_def *comps[16];
  for (unsigned c = 0; c < vec->num_components; c++)
    comps[c] = pyr_channel(&b->nb, vec, c);
  return _pyr_select_from_array_helper(&b->nb, comps, index, 0, vec->num_components);
}

// Replaces the component at a run-time index. A constant index out of range returns the vector
// unchanged, and so does the dynamic path, where no position then compares equal.
static pyr_def *insert_dynamic(xlt_builder *b, pyr_def *vec, pyr_def *comp, pyr_def *index)
{
  uint64_t i;
  if (const_index(index, &i))
    return i < vec->num_components ? replace_component(b, vec, comp, unsigned(i)) : vec;
  pyr_const_value positions[16] = {};
  for (unsigned c = 0; c < vec->num_components; c++)
    positions[c].u64 = c;
  // The positions <0, 1, 2, ...> are compared with the index, one boolean per component. For index
  // 2 in a vec4 that gives false, false, true, false, so only component 2 takes the new value. The
  // constant has the index's bit size because the comparison needs both sides equally wide.
  pyr_def *pos = pyr_build_imm(&b->nb, vec->num_components, index->bit_size, positions);
  return pyr_bcsel(&b->nb, pyr_ieq(&b->nb, index, pos), comp, vec);
}

// Translates the composite instructions. Most cases leave their value in result, which is bound to
// w[2] at the end; matrix construction and the plain copies bind it themselves and return early.
bool xlt_handle_composite(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_type *type = xlt_get_type(b, w[1]);
  // Function and other types without a value form cannot be results.
  xlt_fail_if(b, !type->type, "Invalid result type for %s", spirv_op_to_string(opcode));
  xlt_ssa_value *result = nullptr;
  switch (opcode) {
  case SpvOpVectorExtractDynamic:
    result = leaf(b, extract_dynamic(b, xlt_get_pyr_ssa(b, w[3]), xlt_get_pyr_ssa(b, w[4])), type->type);
    break;
  case SpvOpVectorInsertDynamic:
    result = leaf(b, insert_dynamic(b, xlt_get_pyr_ssa(b, w[3]), xlt_get_pyr_ssa(b, w[4]), xlt_get_pyr_ssa(b, w[5])),
                  type->type);
    break;
  case SpvOpVectorShuffle: {
    pyr_def *v0 = xlt_get_pyr_ssa(b, w[3]), *v1 = xlt_get_pyr_ssa(b, w[4]);
    const unsigned n0 = v0->num_components, n1 = v1->num_components, n = count - 5;
    // One selector per component of a vector result of the operands' kind.
    xlt_fail_if(b, !glsl_type_is_vector(type->type), "The Result Type of OpVectorShuffle must be a vector");
    // Also bounds the loop below: once n equals the length of a vector type, it fits scalars.
    xlt_fail_if(b, n != glsl_get_vector_elements(type->type),
                "OpVectorShuffle has %u component literals, its result type %u components", n,
                glsl_get_vector_elements(type->type));
    // Booleans are one bit wide in the IR, so their size is not taken from the type.
    const unsigned bits = glsl_type_is_boolean(type->type) ? 1 : glsl_get_bit_size(type->type);
    xlt_fail_if(b, v0->bit_size != v1->bit_size || bits != v0->bit_size,
                "OpVectorShuffle operands and result must have one component size");
    pyr_scalar scalars[16];
    for (unsigned i = 0; i < n; i++) {
      uint32_t sel = w[5 + i];
      // This selector means that the component has no source, so it becomes undefined.
      if (sel == 0xffffffffu) {
        scalars[i] = {xlt_undef_def(b, 1, v0->bit_size), 0};
        continue;
      }
      xlt_fail_if(b, sel >= n0 + n1,
                  "OpVectorShuffle: All Component literals must either be FFFFFFFF or in [0, N - 1] (inclusive)");
      // Selectors number the components of both operands in one row. With two vec2 operands, 3 is
      // component 1 of the second.
      scalars[i] = sel < n0 ? pyr_scalar{v0, sel} : pyr_scalar{v1, sel - n0};
    }
    result = leaf(b, pyr_vec_scalars(&b->nb, scalars, n), type->type);
    break;
  }
  case SpvOpCompositeConstruct:
  case SpvOpCompositeConstructReplicateEXT: {
    const unsigned elems = count - 3;
    const bool replicate = opcode == SpvOpCompositeConstructReplicateEXT;
    if (glsl_type_is_cmat(type->type)) {
      // Every element the one scalar constituent.
      xlt_fail_if(b, elems != 1, "%s has %u constituents, a cooperative matrix takes one", spirv_op_to_string(opcode),
                  elems);
      xlt_ssa_value *scalar = xlt_ssa_value_for_id(b, w[3]);
      xlt_fail_if(b, scalar->is_variable || !glsl_type_is_scalar(scalar->type), "%s",
                  "a cooperative matrix is constructed from a scalar");
      pyr_deref_instr *tmp = xlt_create_cmat_temporary(b, type->type, "cmat_construct");
      _pyr_build_cmat_construct(&b->nb, &tmp->def, scalar->def);
      xlt_push_var_ssa(b, w[2], tmp->var);
      return true;
    }
    if (glsl_type_is_vector_or_scalar(type->type)) {
      const unsigned n = glsl_get_vector_elements(type->type);
      const unsigned bits = glsl_type_is_boolean(type->type) ? 1 : glsl_get_bit_size(type->type);
      if (replicate) {
        xlt_fail_if(b, elems != 1, "%s has %u constituents, expected %u", spirv_op_to_string(opcode), elems, 1u);
        pyr_def *src = xlt_get_pyr_ssa(b, w[3]);
        xlt_fail_if(b, bits != src->bit_size, "%s", "glsl_get_bit_size(type->type) == src->bit_size");
        // An all-zero swizzle repeats component 0 of the source in all n components.
        const unsigned swiz[16] = {};
        result = leaf(b, pyr_swizzle(&b->nb, src, swiz, n), type->type);
      } else {
        // Protects srcs; whether the constituents add up to n components is checked by
        // xlt_vector_construct, since they may be vectors themselves.
        xlt_fail_if(b, elems > 16, "%s has %u constituents, expected %u", spirv_op_to_string(opcode), elems, n);
        pyr_def *srcs[16];
        for (unsigned i = 0; i < elems; i++) {
          srcs[i] = xlt_get_pyr_ssa(b, w[3 + i]);
          xlt_fail_if(b, bits != srcs[i]->bit_size, "%s", "glsl_get_bit_size(type->type) == srcs[i]->bit_size");
        }
        result = leaf(b, xlt_vector_construct(b, n, elems, srcs), type->type);
      }
      break;
    }
    const unsigned length = glsl_get_length(type->type);
    // Replication takes one constituent for any length, the plain form one for each element.
    xlt_fail_if(b, replicate ? elems != 1 : elems != length, "%s has %u constituents, expected %u",
                spirv_op_to_string(opcode), elems, replicate ? 1u : length);
    result = node(b, type->type);
    const bool members = glsl_type_is_struct_or_ifc(type->type);
    for (unsigned i = 0; i < length; i++) {
      // Constituents are linked in without copying. When replicating, all elements point to one
      // and the same value, which works because later inserts change only a copy.
      result->elems[i] = xlt_ssa_value_for_id(b, w[3 + (replicate ? 0 : i)]);
      // The expected type is stripped of layout like the types that leaf and node store, or the
      // comparison by address would fail for laid-out structs and arrays.
      const glsl_type *want = glsl_get_bare_type(members ? glsl_get_struct_field(type->type, i)
                                                 : glsl_type_is_matrix(type->type) ? glsl_get_column_type(type->type)
                                                                                  : glsl_get_array_element(type->type));
      xlt_fail_if(b, result->elems[i]->type != want, "Constituent %u of %s does not have the type of element %u", i,
                  spirv_op_to_string(opcode), i);
    }
    break;
  }
  case SpvOpCompositeExtract:
    result = xlt_composite_extract(b, xlt_ssa_value_for_id(b, w[3]), w + 4, count - 4);
    break;
  case SpvOpCompositeInsert:
    // The object comes first in the instruction, w[3], and the composite second, w[4]; the indices
    // start at w[5].
    result = xlt_composite_insert(b, xlt_ssa_value_for_id(b, w[4]), xlt_get_value_type(b, w[4]),
                                  xlt_ssa_value_for_id(b, w[3]), w + 5, count - 5);
    break;
  case SpvOpCopyObject:
  // Both copy the value under w[3] to the result id. For OpExpectKHR the expected value in w[4] is
  // only a hint and is not used.
  case SpvOpExpectKHR: xlt_copy_value(b, w[3], w[2]); return true;
  case SpvOpCopyLogical: {
    xlt_type *src_type = xlt_get_value_type(b, w[3]);
    xlt_type *dest_type = xlt_get_value_type(b, w[2]);
    // Makes sure both types have the same shape before the copy walks the source tree and the
    // destination type together.
    xlt_fail_if(b, !xlt_types_compatible(b, src_type, dest_type), "%s",
                "xlt_types_compatible(b, xlt_get_value_type(b, w[3]), dest_type)");
    result = xlt_composite_copy_logical(b, xlt_ssa_value_for_id(b, w[3]), dest_type);
    break;
  }
  default: xlt_fail(b, "%s: %s (%u)\n", "unknown composite operation", spirv_op_to_string(opcode), unsigned(opcode));
  }
  xlt_push_ssa_value(b, w[2], result);
  return true;
}

// ---------------------------------------------------------------------------
// Pointer comparisons

bool xlt_handle_ptr(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  xlt_fail_if(b, count < 5, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 5u);
  xlt_type *t1 = xlt_get_value_type(b, w[3]), *t2 = xlt_get_value_type(b, w[4]);
  xlt_fail_if(b, t1->base_type != xlt_base_type_pointer || t2->base_type != xlt_base_type_pointer,
              "%s operands must have pointer types", spirv_op_to_string(opcode));
  // One storage class means one address format, so the format derived from the first operand holds
  // for both.
  xlt_fail_if(b, t1->storage_class != t2->storage_class, "%s operands must have the same storage class",
              spirv_op_to_string(opcode));
  xlt_type *result = xlt_get_type(b, w[1]);
  const uint32_t mode = xlt_storage_class_to_mode(b, t1->storage_class, nullptr, nullptr);
  const uint32_t format = xlt_mode_to_address_format(b, mode);
  // Logical pointers have no address value to compare or subtract.
  xlt_fail_if(b, format == XLT_ADDRESS_FORMAT_LOGICAL, "%s needs pointers with addresses",
              spirv_op_to_string(opcode));
  pyr_def *a = xlt_get_pyr_ssa(b, w[3]), *c = xlt_get_pyr_ssa(b, w[4]);
  pyr_builder *nb = &b->nb;
  pyr_def *def;
  if (opcode == SpvOpPtrEqual || opcode == SpvOpPtrNotEqual) {
    def = pyr_build_addr_ieq(nb, a, c, pyr_address_format(format));
    if (opcode == SpvOpPtrNotEqual)
      def = pyr_inot(nb, def);
  } else {
    xlt_fail_if(b, opcode != SpvOpPtrDiff, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode),
                unsigned(opcode));
    unsigned size = 1, align;
    // The distance is counted in elements of the pointee's natural size. Untyped pointers have no
    // element and keep size 1, which gives a distance in bytes. The operands must both be typed or
    // both untyped.
    if (t1->pointed) {
      xlt_assert(b, t2->pointed != NULL);
      xlt_fail_if(b, !t1->pointed->type, "Invalid pointee of %s", spirv_op_to_string(opcode));
      glsl_get_natural_size_align_bytes(t1->pointed->type, &size, &align);
    } else {
      xlt_assert(b, t2->pointed == NULL);
    }
    // The size is the divisor below, so an empty pointee has to be refused.
    xlt_fail_if(b, size == 0, "%s of pointers to an empty type", spirv_op_to_string(opcode));
    pyr_def *diff = pyr_build_addr_isub(nb, a, c, pyr_address_format(format));
    // First minus second operand, divided as signed: float pointers 12 bytes apart give 3, or -3
    // when the first one is lower.
    def = pyr_idiv(nb, diff, pyr_imm_intN_t(nb, size, diff->bit_size));
    xlt_fail_if(b, !result->type || !glsl_type_is_scalar(result->type), "Result of OpPtrDiff must be a scalar");
    const unsigned bits = glsl_get_bit_size(result->type);
    // The difference has the width of the address arithmetic. A result type of another width gets
    // a signed conversion, which keeps a negative distance negative.
    if (def->bit_size != bits)
      def = pyr_type_convert(nb, def, pyr_type_int, pyr_alu_type(pyr_type_int | bits), pyr_rounding_mode_undef);
  }
  xlt_push_pyr_ssa(b, w[2], def);
  return true;
}
