// Pointers and access chains: the front end's pointer records, their
// dereference into IR deref chains or descriptor indices, casts, alignment
// and copies of values between ids.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/spirv/xlt_private.h"

// Indexed by the front end's variable mode, so the entries must stay in the order of that
// enumeration. Several modes share one IR mode, which means the mapping cannot be reversed.
static const uint32_t pyr_mode_of[] = {
    pyr_var_function_temp,  pyr_var_shader_temp,      pyr_var_uniform,       pyr_var_uniform,
    pyr_var_mem_ubo,        pyr_var_mem_ssbo,         pyr_var_mem_global,    pyr_var_mem_push_const,
    pyr_var_mem_shared,     pyr_var_mem_global,       pyr_var_mem_task_payload, pyr_var_mem_generic,
    pyr_var_mem_constant,   pyr_var_shader_in,        pyr_var_shader_out,    pyr_var_image,
    pyr_var_uniform,        pyr_var_shader_temp,      pyr_var_shader_call_data, pyr_var_shader_temp,
    pyr_var_shader_call_data, pyr_var_ray_hit_attrib, pyr_var_mem_constant,  pyr_var_mem_node_payload_in,
};

uint32_t xlt_mode_to_pyr_mode(uint32_t mode)
{
  // A mode past the end of the table yields 0, a mask with no memory in it.
  return mode < sizeof(pyr_mode_of) / sizeof(pyr_mode_of[0]) ? pyr_mode_of[mode] : 0;
}

static bool is_external_block_mode(uint32_t mode)
{
  return mode == xlt_variable_mode_ubo || mode == xlt_variable_mode_ssbo ||
         mode == xlt_variable_mode_phys_ssbo;
}

bool xlt_pointer_is_external_block(xlt_builder *, xlt_pointer *ptr)
{
  return is_external_block_mode(ptr->mode);
}

// A pointer type made by the front end for a pointee other than the base's.
static xlt_type *derived_pointer_type(xlt_builder *b, xlt_type *base, xlt_type *pointee)
{
  // The record is zeroed and only some fields are filled, so a derived type has id 0 and must not
  // be compared by id. Storage class, IR type and stride still describe the base pointer.
  xlt_type *t = linear_zalloc(b->lin_ctx, xlt_type);
  t->base_type = xlt_base_type_pointer;
  t->pointed = pointee;
  t->storage_class = base->storage_class;
  t->type = base->type;
  t->stride = base->stride;
  return t;
}

// Pointer records can be shared between ids, since xlt_copy_value hands the same record on. Code
// that changes access, type or deref therefore works on a copy.
static xlt_pointer *copy_pointer(xlt_builder *b, const xlt_pointer *p)
{
  xlt_pointer *c = linear_alloc(b->lin_ctx, xlt_pointer);
  *c = *p;
  return c;
}

// ---------------------------------------------------------------------------
// Constants

int64_t xlt_constant_int(xlt_builder *b, uint32_t id)
{
  // The unsigned value is shifted up to bit 63 and back down to extend its sign. For a 16-bit
  // 0xFFFF the shift is 48 and the result is -1. Booleans are counted as 64 bits wide and pass
  // through unchanged.
  const uint64_t u = xlt_constant_uint(b, id);
  const glsl_type *t = xlt_get_value_type(b, id)->type;
  const unsigned bits = glsl_type_is_boolean(t) ? 64 : glsl_get_bit_size(t);
  return bits >= 64 ? int64_t(u) : int64_t(u << (64 - bits)) >> (64 - bits);
}

// ---------------------------------------------------------------------------
// Lookup and recording

pyr_constant *xlt_pointer_null_constant(xlt_builder *b, xlt_type *type);

// Accepts an id recorded as a pointer or a null constant of pointer type, and fails on anything
// else.
xlt_pointer *xlt_pointer_for_id(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_untyped_value(b, id);
  if (v->value_type == xlt_value_type_pointer)
    return v->pointer;
  // A null constant has no pointer record, so one is made from its constant value. It is not
  // stored, so a later lookup of the same id builds another.
  if (v->value_type == xlt_value_type_constant && (v->flags & XLT_VALUE_NULL_CONSTANT) && v->type &&
      v->type->base_type == xlt_base_type_pointer) {
    xlt_ssa_value *ssa = xlt_const_ssa_value(b, v->constant, v->type->type);
    xlt_assert(b, glsl_type_is_vector_or_scalar(v->type->type));
    return xlt_pointer_from_ssa(b, ssa->def, v->type);
  }
  _xlt_fail_value_not_pointer(b, id);
}

// What the decorations of a pointer id add to it. An alignment of 0 means that none was given.
struct access_align {
  uint32_t access;
  uint32_t alignment;
};

static void access_align_cb(xlt_builder *b, xlt_value *, int, const xlt_decoration *dec, void *data)
{
  access_align *a = static_cast<access_align *>(data);
  if (dec->decoration == SpvDecorationNonUniform)
    a->access |= ACCESS_NON_UNIFORM;
  else if (dec->decoration == SpvDecorationAlignment && dec->num_operands >= 1)
    a->alignment = dec->operands[0];
  if (b->enabled_capabilities.DescriptorHeapEXT && dec->decoration != SpvDecorationUniform)
    a->access |= ACCESS_NON_UNIFORM;
}

// Records a pointer under an id after applying that id's own decorations. The record stored may
// therefore differ from the one passed in, so callers should look the id up again instead of
// keeping theirs.
void xlt_push_pointer(xlt_builder *b, uint32_t id, xlt_pointer *ptr)
{
  xlt_value *v = xlt_push_value(b, id, xlt_value_type_pointer);
  access_align a = {0, 0};
  xlt_foreach_decoration(b, v, access_align_cb, &a);
  ptr = xlt_align_pointer(b, ptr, a.alignment);
  // Copy only if a bit is really missing. The record may belong to another id as well, and that id
  // must not inherit this one's decorations.
  if (a.access & ~ptr->access) {
    ptr = copy_pointer(b, ptr);
    ptr->access |= a.access;
  }
  v->pointer = ptr;
}

// ---------------------------------------------------------------------------
// Indices and descriptors

pyr_def *xlt_access_link_as_ssa(xlt_builder *b, const xlt_access_link &link, unsigned stride,
                                unsigned bit_size)
{
  // Gives the index times the stride in the requested bit size. A literal is multiplied right
  // away, so link 3 with stride 4 becomes the immediate 12, while an id gets a multiply
  // instruction.
  xlt_assert(b, stride > 0);
  if (link.mode == xlt_access_mode_literal)
    return pyr_imm_intN_t(&b->nb, uint64_t(link.id) * stride, bit_size);
  pyr_def *index = xlt_get_pyr_ssa(b, uint32_t(link.id));
  // The conversion is a signed one, so a negative index stays negative when it is widened.
  if (index->bit_size != bit_size)
    index = pyr_type_convert(&b->nb, index, pyr_type_int, pyr_alu_type(pyr_type_int | bit_size),
                             pyr_rounding_mode_undef);
  return pyr_imul_imm(&b->nb, index, stride);
}

// The index, reindex and load instructions take their descriptor type from here, which keeps them
// in agreement for one mode. Modes other than these three fail.
static uint32_t desc_type_for_mode(xlt_builder *b, uint32_t mode)
{
  switch (mode) {
  case xlt_variable_mode_ubo: return 0;
  case xlt_variable_mode_ssbo: return 1;
  case xlt_variable_mode_accel_struct: return 2;
  default: xlt_fail(b, "Invalid mode for vulkan_resource_index");
  }
}

// Acceleration structures get a fixed format instead of the one configured for their mode.
// Resource indices and loaded descriptors both take their shape from here.
static void address_shape(xlt_builder *b, uint32_t mode, unsigned *bits, unsigned *comps)
{
  xlt_address_format_shape(mode == xlt_variable_mode_accel_struct ? XLT_ADDRESS_FORMAT_GLOBAL64
                                                                   : xlt_mode_to_address_format(b, mode),
                           bits, comps);
}

// Makes the descriptor index of a variable from its set and binding. A null index means element 0,
// as for a variable that is not an array.
pyr_def *xlt_variable_resource_index(xlt_builder *b, xlt_variable *var, pyr_def *index)
{
  xlt_assert(b, b->options.environment == PYR_SPIRV_VULKAN);
  if (!index)
    index = pyr_imm_int(&b->nb, 0);
  // When the caller supplied this set, the variables used through an index are noted in it. The
  // index instruction itself holds only set and binding, not the variable.
  if (b->kept_resource_vars) {
    xlt_assert(b, var->var);
    _zuna_set_add(b->kept_resource_vars, var->var);
  }
  unsigned bits, comps;
  address_shape(b, var->mode, &bits, &comps);
  return _pyr_build_vulkan_resource_index(&b->nb, comps, bits, index,
                                          {.desc_set = uint32_t(var->descriptor_set),
                                           .binding = uint32_t(var->binding),
                                           .desc_type = desc_type_for_mode(b, var->mode),
                                           .resource_type = var->var ? var->var->data.resource_type : 0});
}

// Turns a descriptor index into the address of the buffer or acceleration structure, in the shape
// given by address_shape.
pyr_def *xlt_descriptor_load(xlt_builder *b, uint32_t mode, pyr_def *desc_index)
{
  xlt_assert(b, b->options.environment == PYR_SPIRV_VULKAN);
  unsigned bits, comps;
  address_shape(b, mode, &bits, &comps);
  return _pyr_build_load_vulkan_descriptor(&b->nb, comps, bits, desc_index,
                                           {.desc_type = desc_type_for_mode(b, mode)});
}

// ---------------------------------------------------------------------------
// Dereference

static bool is_descriptor_mode(uint32_t mode)
{
  return is_external_block_mode(mode) || mode == xlt_variable_mode_accel_struct;
}

// Works in two stages. First it finds a deref to start from, which for descriptor-backed pointers
// may use up leading links to choose the descriptor. Then it walks the remaining links through the
// type. idx counts the links used and carries over between the stages.
xlt_pointer *xlt_pointer_dereference(xlt_builder *b, xlt_pointer *base, xlt_access_chain *chain)
{
  xlt_type *type = base->type->pointed;
  uint32_t access = base->access | chain->access;
  unsigned idx = 0;
  pyr_deref_instr *tail;

  // A pointer that already has a deref is past its descriptor, so its links all belong to the walk
  // below.
  if (base->deref) {
    tail = base->deref;
  } else if (b->options.environment == PYR_SPIRV_VULKAN && is_descriptor_mode(base->mode)) {
    pyr_def *desc_index = base->desc_index;
    pyr_def *array_index = nullptr;
    // In an array of blocks the leading indices choose a descriptor instead of moving through
    // memory, so they are taken out of the chain here.
    if (!desc_index || xlt_type_contains_block(b, type) || base->mode == xlt_variable_mode_accel_struct) {
      xlt_assert(b, !chain->ptr_as_array);
      for (; idx < chain->length && type && type->base_type == xlt_base_type_array; idx++) {
        // Nested arrays are flattened into one index. For blocks declared [3][4] and links 2 and
        // 1, the first stride is 4 and the second falls back to 1, giving 2 * 4 + 1 = 9.
        unsigned stride = glsl_get_aoa_size(type->array_element->type);
        pyr_def *i = xlt_access_link_as_ssa(b, chain->link[idx], stride ? stride : 1, 32);
        array_index = array_index ? pyr_iadd(&b->nb, array_index, i) : i;
        type = type->array_element;
        access |= type->access;
      }
      // Links left over after the arrays have to enter the block itself, which must be a
      // structure.
      xlt_fail_if(b, idx < chain->length && (!type || type->base_type != xlt_base_type_struct), "%s",
                  "type->base_type == xlt_base_type_struct");
    }
    // Without an index the pointer still stands for the variable, so its set and binding are used.
    // An index that exists is moved on by the array offset, or kept as it is if no array link was
    // used.
    if (!desc_index) {
      xlt_fail_if(b, !base->var || !base->type->pointed, "%s", "base->var && base->type->pointed");
      desc_index = xlt_variable_resource_index(b, base->var, array_index);
    } else if (array_index) {
      unsigned bits, comps;
      address_shape(b, base->mode, &bits, &comps);
      desc_index = _pyr_build_vulkan_resource_reindex(&b->nb, bits, desc_index, array_index,
                                                      {.desc_type = desc_type_for_mode(b, base->mode)});
    }
    // An acceleration structure, or a block array that is not fully indexed, stays a descriptor
    // index. The zeroed record leaves deref null, which xlt_pointer_to_ssa asserts for such
    // pointers.
    if (base->mode == xlt_variable_mode_accel_struct ||
        (type->base_type == xlt_base_type_array && xlt_type_contains_block(b, type))) {
      xlt_fail_if(b, idx != chain->length, "%s", "idx == deref_chain->length");
      xlt_pointer *p = linear_zalloc(b->lin_ctx, xlt_pointer);
      p->mode = base->mode;
      p->type = derived_pointer_type(b, base->type, type);
      p->desc_index = desc_index;
      p->access = access;
      return p;
    }
    // One descriptor is now chosen, so its address is loaded and cast to the block type. From here
    // on the links move through memory.
    pyr_def *desc = xlt_descriptor_load(b, base->mode, desc_index);
    const bool ssbo = base->mode == xlt_variable_mode_ssbo;
    tail = pyr_build_deref_cast(&b->nb, desc, ssbo ? pyr_var_mem_ssbo : pyr_var_mem_ubo,
                                xlt_type_get_pyr_type(b, type, base->mode), base->type->stride);
    // The start of a buffer binding is known to meet the configured minimum alignment, so the cast
    // states it with offset 0.
    tail->cast.align_mul = ssbo ? b->options.min_ssbo_alignment : b->options.min_ubo_alignment;
    tail->cast.align_offset = 0;
  } else if (base->mode == xlt_variable_mode_shader_record) {
    pyr_def *ptr = _pyr_build_load_shader_record_ptr(&b->nb);
    tail = pyr_build_deref_cast(&b->nb, ptr, pyr_var_mem_constant, type->type, 0);
  } else {
    xlt_fail_if(b, !base->var || !base->var->var, "Invalid pointer");
    tail = pyr_build_deref_var(&b->nb, base->var->var);
    // When the pointer type has an IR type of its own, the deref value takes that shape, so that
    // it matches other values of the same pointer type.
    if (base->type->type && glsl_type_is_vector_or_scalar(base->type->type)) {
      tail->def.num_components = uint8_t(glsl_get_vector_elements(base->type->type));
      tail->def.bit_size = uint8_t(glsl_get_bit_size(base->type->type));
    }
  }

  // Buffer modes count as in bounds even if the opcode did not say so. The flag is set on the
  // array steps of the walk below.
  const bool in_bounds = chain->in_bounds || base->mode == xlt_variable_mode_ubo ||
                         base->mode == xlt_variable_mode_ssbo;
  // The first link moves the pointer itself, as in p + i, and does not enter the pointee, so type
  // stays unchanged. The cast supplies the stride of the pointer type: index 3 with stride 16
  // moves 48 bytes.
  if (idx == 0 && chain->ptr_as_array && chain->length > 0) {
    pyr_deref_instr *cast = pyr_build_deref_cast(&b->nb, &tail->def, tail->modes, tail->type,
                                                 base->type->stride);
    pyr_def *index = xlt_access_link_as_ssa(b, chain->link[0], 1, cast->def.bit_size);
    tail = pyr_build_deref_ptr_as_array(&b->nb, cast, index);
    idx = 1;
  }
  for (; idx < chain->length; idx++) {
    xlt_fail_if(b, !type || !type->type, "Invalid access chain type");
    if (glsl_type_is_struct_or_ifc(type->type)) {
      // Members differ in type, so the type after this step is known only if the index is a
      // constant.
      xlt_fail_if(b, chain->link[idx].mode != xlt_access_mode_literal, "%s",
                  "deref_chain->link[idx].mode == xlt_access_mode_literal");
      const int64_t member = chain->link[idx].id;
      // Checked as a signed 64-bit number before the narrowing below, so that -1 is refused
      // instead of turning into a huge unsigned index.
      xlt_fail_if(b, member < 0 || member >= int64_t(type->length), "Struct member %lld out of range",
                  (long long)member);
      tail = pyr_build_deref_struct(&b->nb, tail, unsigned(member));
      type = type->members[member];
    } else {
      // The index takes the bit size of the deref value, since both take part in the same address
      // calculation. Stride 1 leaves it counted in elements.
      pyr_def *index = xlt_access_link_as_ssa(b, chain->link[idx], 1, tail->def.bit_size);
      if (type->base_type == xlt_base_type_cooperative_matrix) {
        // Elements of a matrix: an unsized array of its component type.
        const glsl_type *elem = glsl_get_cmat_element(type->type);
        tail = pyr_build_deref_cast(&b->nb, &tail->def, tail->modes, glsl_array_type(elem, 0, 0), 0);
        type = type->array_element;
      } else if (type->base_type == xlt_base_type_array || type->base_type == xlt_base_type_matrix ||
                 type->base_type == xlt_base_type_vector) {
        type = type->array_element;
      } else {
        xlt_fail(b, "Invalid access chain type");
      }
      tail = pyr_build_deref_array(&b->nb, tail, index);
      tail->arr.in_bounds = in_bounds;
    }
    // Access qualifiers add up along the path, so one on an outer member still holds for what lies
    // inside it.
    access |= type->access;
  }

  xlt_pointer *p = linear_zalloc(b->lin_ctx, xlt_pointer);
  p->mode = base->mode;
  p->type = derived_pointer_type(b, base->type, type);
  p->var = base->var;
  p->deref = tail;
  p->access = access;
  return p;
}

// Zeroed memory gives length 0 and no flags: a chain that takes no step but still makes
// xlt_pointer_dereference build the start of the pointer.
static xlt_access_chain *empty_chain(xlt_builder *b)
{
  return linear_zalloc(b->lin_ctx, xlt_access_chain);
}

pyr_deref_instr *xlt_pointer_to_deref(xlt_builder *b, xlt_pointer *ptr)
{
  // The new deref is not stored in the caller's record, so repeated calls emit the starting
  // instructions again. That keeps each one at the current position of the builder.
  if (!ptr->deref)
    ptr = xlt_pointer_dereference(b, ptr, empty_chain(b));
  // Fails for pointers that remain descriptor indices, as their dereference returns a record
  // without a deref.
  xlt_assert(b, ptr->deref != NULL);
  return ptr->deref;
}

pyr_deref_instr *xlt_pyr_deref(xlt_builder *b, uint32_t id)
{
  return xlt_pointer_to_deref(b, xlt_pointer_for_id(b, id));
}

// Pointers that are carried as descriptor indices, not derefs.
static bool uses_desc_index(xlt_builder *b, uint32_t mode, xlt_type *pointee)
{
  if (b->options.environment != PYR_SPIRV_VULKAN)
    return false;
  if (mode == xlt_variable_mode_accel_struct)
    return true;
  // A pointer to a single block is not included: only an array of blocks still has a descriptor to
  // choose.
  return (mode == xlt_variable_mode_ubo || mode == xlt_variable_mode_ssbo) && pointee &&
         pointee->base_type == xlt_base_type_array && xlt_type_contains_block(b, pointee);
}

// Gives the value that stands for the pointer: a descriptor index or the value of its deref.
// xlt_pointer_from_ssa makes the same choice with uses_desc_index, so a value can go out through
// one and back in through the other.
pyr_def *xlt_pointer_to_ssa(xlt_builder *b, xlt_pointer *ptr)
{
  if (uses_desc_index(b, ptr->mode, ptr->type->pointed)) {
    if (!ptr->desc_index)
      ptr = xlt_pointer_dereference(b, ptr, empty_chain(b));
    xlt_assert(b, !ptr->deref);
    return ptr->desc_index;
  }
  return &xlt_pointer_to_deref(b, ptr)->def;
}

xlt_pointer *xlt_pointer_from_ssa(xlt_builder *b, pyr_def *value, xlt_type *ptr_type)
{
  xlt_assert(b, ptr_type->base_type == xlt_base_type_pointer);
  xlt_pointer *p = linear_zalloc(b->lin_ctx, xlt_pointer);
  pyr_variable_mode pyr_mode;
  // Arrays are stripped from the pointee first, so that an array of blocks gets the mode of the
  // block inside it.
  p->mode = xlt_storage_class_to_mode(b, ptr_type->storage_class,
                                      ptr_type->pointed ? xlt_type_without_array(ptr_type->pointed) : nullptr,
                                      &pyr_mode);
  p->type = ptr_type;
  if (uses_desc_index(b, p->mode, ptr_type->pointed)) {
    p->desc_index = value;
  } else {
    // A pointer type without a pointee is given bytes to point to, because the cast needs some
    // type.
    const glsl_type *t = ptr_type->pointed ? xlt_type_get_pyr_type(b, ptr_type->pointed, p->mode)
                                           : &glsl_type_builtin_uint8_t;
    p->deref = pyr_build_deref_cast(&b->nb, value, pyr_mode, t, ptr_type->stride);
  }
  return p;
}

// Gives a pointer another pointee while keeping the memory it refers to. A pointer that is still
// only a variable gets its descriptor index or variable deref here.
xlt_pointer *xlt_cast_pointer(xlt_builder *b, xlt_pointer *ptr, xlt_type *pointee)
{
  xlt_pointer *p = copy_pointer(b, ptr);
  p->type = derived_pointer_type(b, ptr->type, pointee);
  if (ptr->deref) {
    const glsl_type *t = xlt_type_get_pyr_type(b, pointee, ptr->mode);
    const glsl_type *old = ptr->deref->type;
    // If the new matrix type has no explicit stride but the old one does, the old type stays.
    // Otherwise the memory layout of the matrix would be lost.
    if (glsl_type_is_matrix(old) && glsl_type_is_matrix(t) && glsl_get_explicit_stride(old) &&
        !glsl_get_explicit_stride(t))
      t = old;
    p->deref = pyr_build_deref_cast(&b->nb, &ptr->deref->def, ptr->deref->modes, t, 0);
    return p;
  }
  if (ptr->desc_index)
    return ptr;
  xlt_fail_if(b, !ptr->var, "Invalid pointer");
  if (b->options.environment == PYR_SPIRV_VULKAN && is_external_block_mode(ptr->mode)) {
    // No array index is known yet, so this is element 0 of the binding. A later dereference can
    // move on from it by reindexing.
    p->desc_index = xlt_variable_resource_index(b, ptr->var, nullptr);
    return p;
  }
  xlt_assert(b, ptr->var->var);
  pyr_deref_instr *d = pyr_build_deref_var(&b->nb, ptr->var->var);
  p->deref = pyr_build_deref_cast(&b->nb, &d->def, d->modes, xlt_type_get_pyr_type(b, pointee, ptr->mode), 0);
  return p;
}

// Adds a known alignment to a pointer. The caller's record is left unchanged and may be returned
// as it is, namely for alignment 0, for logical addresses and for pointers without a deref.
xlt_pointer *xlt_align_pointer(xlt_builder *b, xlt_pointer *ptr, unsigned alignment)
{
  if (alignment == 0)
    return ptr;
  if (alignment & (alignment - 1)) {
    xlt_warn(b, "Provided alignment is not a power of two");
    // Keeps the lowest set bit, the largest power of two that divides the number: 12 becomes 4.
    // Whatever is a multiple of 12 is also a multiple of 4, so the weaker claim still holds.
    alignment &= -alignment;
  }
  if (!ptr->deref || xlt_mode_to_address_format(b, ptr->mode) == XLT_ADDRESS_FORMAT_LOGICAL)
    return ptr;
  xlt_pointer *p = copy_pointer(b, ptr);
  pyr_deref_instr *cast = pyr_build_deref_cast(&b->nb, &ptr->deref->def, ptr->deref->modes,
                                               ptr->deref->type, 0);
  cast->cast.ptr_stride = pyr_deref_instr_array_stride(cast);
  cast->cast.align_mul = alignment;
  cast->cast.align_offset = 0;
  p->deref = cast;
  return p;
}

// ---------------------------------------------------------------------------
// Access chains

static void nonuniform_index_cb(xlt_builder *, xlt_value *, int, const xlt_decoration *dec, void *data)
{
  // Slot 0 records NonUniform and slot 1 Uniform. They are kept apart because access_chain has to
  // tell an index marked Uniform from one with no mark.
  bool *flags = static_cast<bool *>(data);
  if (dec->decoration == SpvDecorationNonUniform)
    flags[0] = true;
  else if (dec->decoration == SpvDecorationUniform)
    flags[1] = true;
}

// Turns the operands of an access chain into links, dereferences the base through them and checks
// the type reached against the declared one before recording the result.
static void access_chain(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  const bool untyped = opcode == SpvOpUntypedAccessChainKHR || opcode == SpvOpUntypedInBoundsAccessChainKHR ||
                       opcode == SpvOpUntypedPtrAccessChainKHR ||
                       opcode == SpvOpUntypedInBoundsPtrAccessChainKHR;
  const bool ptr_form = opcode == SpvOpPtrAccessChain || opcode == SpvOpInBoundsPtrAccessChain ||
                        opcode == SpvOpUntypedPtrAccessChainKHR ||
                        opcode == SpvOpUntypedInBoundsPtrAccessChainKHR;
  const bool in_bounds = opcode == SpvOpInBoundsAccessChain || opcode == SpvOpInBoundsPtrAccessChain ||
                         opcode == SpvOpUntypedInBoundsAccessChainKHR ||
                         opcode == SpvOpUntypedInBoundsPtrAccessChainKHR;
  xlt_type *result_type = xlt_get_type(b, w[1]);
  xlt_fail_if(b, result_type->base_type != xlt_base_type_pointer, "Result type of %s must be a pointer type",
              spirv_op_to_string(opcode));
  xlt_pointer *base;
  unsigned first;
  // Untyped forms name the base type in word 3, ahead of the base pointer, so their indices start
  // one word later. The cast gives the pointer the pointee that the walk needs.
  if (untyped) {
    xlt_fail_if(b, count < 5, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 5u);
    xlt_type *base_type = xlt_get_type(b, w[3]);
    base = xlt_cast_pointer(b, xlt_pointer_for_id(b, w[4]), base_type);
    first = 5;
  } else {
    base = xlt_pointer_for_id(b, w[3]);
    first = 4;
  }
  xlt_type *pointee = base->type->pointed;
  bool as_array = false;
  if (ptr_form) {
    xlt_fail_if(b, first >= count, "%s needs an Element operand", spirv_op_to_string(opcode));
    // A block is not an element of an array in memory, so Element cannot move the pointer. It is
    // dropped from the chain, with a warning if it is a constant other than zero.
    if (pointee && pointee->base_type == xlt_base_type_struct && (pointee->block || pointee->buffer_block)) {
      xlt_value *e = xlt_untyped_value(b, w[first]);
      if (e->value_type == xlt_value_type_constant && xlt_constant_int(b, w[first]) != 0)
        xlt_warn(b, "OpPtrAccessChain on a block with non-zero Element.");
      first++;
    } else {
      as_array = true;
    }
  }
  // With six words, a typed access chain starts at word 4 and has two indices. No indices at all
  // is valid and leaves the pointer where it is.
  const unsigned n = count - first;
  xlt_access_chain *chain = static_cast<xlt_access_chain *>(linear_zalloc_child(
      b->lin_ctx, sizeof(xlt_access_chain) + sizeof(xlt_access_link) * (n ? n : 1)));
  chain->length = n;
  chain->ptr_as_array = as_array;
  chain->in_bounds = in_bounds;
  bool nonuniform = false;
  for (unsigned i = 0; i < n; i++) {
    const uint32_t id = w[first + i];
    xlt_value *v = xlt_untyped_value(b, id);
    // Constants become literals, which structure steps require. Other ids stay ids, and their
    // values are fetched when the link is used.
    if (v->value_type == xlt_value_type_constant) {
      chain->link[i].mode = xlt_access_mode_literal;
      chain->link[i].id = xlt_constant_int(b, id);
    } else {
      chain->link[i].mode = xlt_access_mode_id;
      chain->link[i].id = id;
    }
    bool flags[2] = {false, false};
    xlt_foreach_decoration(b, v, nonuniform_index_cb, flags);
    // One non-uniform index makes the whole result non-uniform. With descriptor heaps the default
    // is reversed: an index counts as non-uniform unless it is marked Uniform.
    if (flags[0] || (b->enabled_capabilities.DescriptorHeapEXT && !flags[1]))
      nonuniform = true;
  }
  uint32_t access = nonuniform ? uint32_t(ACCESS_NON_UNIFORM) : 0u;
  // Non-uniformity also passes down from the base, since the address reached depends on it.
  access |= base->access & ACCESS_NON_UNIFORM;
  if (base->mode == xlt_variable_mode_ssbo && b->options.nonuniform_ssbo_access)
    access |= ACCESS_NON_UNIFORM;
  chain->access = access;
  xlt_pointer *p = xlt_pointer_dereference(b, base, chain);
  // The result takes the declared type, which must be what the indices reach:
  // loads, stores and copies walk the declared type over the reached deref.
  xlt_type *reached = p->type->pointed;
  // The storage class is compared on its own because the type checks below look at the pointees
  // alone.
  xlt_fail_if(b, result_type->storage_class != base->type->storage_class,
              "Result type of %s must have the storage class of its base", spirv_op_to_string(opcode));
  if (result_type->pointed) {
    xlt_type *declared = result_type->pointed;
    // The bare types are compared too, which ignores layout, so two declarations may differ in
    // strides or offsets but not in shape.
    xlt_fail_if(b, !reached || !xlt_types_compatible(b, declared, reached) || !declared->type || !reached->type ||
                       glsl_get_bare_type(declared->type) != glsl_get_bare_type(reached->type),
                "Result type of %s does not match the type its indices reach: %s (%%%u) vs. %s (%%%u)",
                spirv_op_to_string(opcode), declared->type ? glsl_get_type_name(declared->type) : "none", declared->id,
                reached && reached->type ? glsl_get_type_name(reached->type) : "none", reached ? reached->id : 0);
  }
  // The derived type from the dereference was needed for the check. The declared one replaces it,
  // so that the pointer has its real type id and stride.
  p->type = result_type;
  p->access |= access;
  xlt_push_pointer(b, w[2], p);
}

// ---------------------------------------------------------------------------
// Copies of values

void xlt_copy_value(xlt_builder *b, uint32_t src_id, uint32_t dst_id)
{
  xlt_value *src = xlt_untyped_value(b, src_id);
  xlt_value *dst = xlt_untyped_value(b, dst_id);
  // An id is written once, so a destination that already holds a value is an error. Both ids need
  // the same type id, not just types of equal shape.
  xlt_fail_if(b, dst->value_type != xlt_value_type_invalid,
              "SPIR-V id %u has already been written by another instruction", dst_id);
  xlt_fail_if(b, !src->type || !dst->type || src->type->id != dst->type->id, "Result Type must equal Operand type");
  // A value backed by a variable is copied into a new local variable, so the two ids do not share
  // storage.
  if (src->value_type == xlt_value_type_ssa && src->ssa->is_variable) {
    pyr_variable *copy = pyr_local_variable_create(b->nb.impl, src->ssa->type, "var_copy");
    pyr_deref_instr *from = pyr_build_deref_var(&b->nb, src->ssa->var);
    xlt_local_store(b, xlt_local_load(b, from, 0), pyr_build_deref_var(&b->nb, copy), 0);
    xlt_ssa_value *ssa = linear_zalloc(b->lin_ctx, xlt_ssa_value);
    ssa->is_variable = true;
    ssa->var = copy;
    ssa->type = src->ssa->type;
    dst->value_type = xlt_value_type_ssa;
    dst->ssa = ssa;
    // The new variable belongs to the function being built, which is recorded with the value.
    dst->impl = b->nb.impl;
    return;
  }
  xlt_fail_if(b, src->value_type == xlt_value_type_invalid, "SPIR-V id %u has no value", src_id);
  dst->value_type = src->value_type;
  dst->ptr = src->ptr;
  dst->impl = src->impl;
  // The null flag has to follow the value, because xlt_pointer_for_id accepts a constant as a
  // pointer only when it is set.
  dst->flags |= src->flags & (XLT_VALUE_NULL_CONSTANT | XLT_VALUE_UNDEF_CONSTANT);
  // The destination may have decorations of its own, which xlt_push_pointer applies. The entry is
  // first set back to invalid so that it can be recorded as a new value, and the pointer is saved
  // before that.
  if (dst->value_type == xlt_value_type_pointer) {
    xlt_pointer *p = dst->pointer;
    dst->value_type = xlt_value_type_invalid;
    xlt_push_pointer(b, dst_id, p);
  }
}

// ---------------------------------------------------------------------------
// The dispatcher of pointer and variable opcodes

bool xlt_handle_load_store(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);
bool xlt_handle_variable_decl(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count);

// Sorts the opcodes by the handler that knows them and passes on its result. An opcode listed here
// must also be known to its handler: xlt_handle_pointer_query, for one, fails on those it does not
// list.
bool xlt_handle_variables(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  switch (opcode) {
  case SpvOpUndef:
  case SpvOpVariable:
  case SpvOpUntypedVariableKHR:
  case SpvOpConstantSampler: return xlt_handle_variable_decl(b, opcode, w, count);
  case SpvOpAccessChain:
  case SpvOpInBoundsAccessChain:
  case SpvOpPtrAccessChain:
  case SpvOpInBoundsPtrAccessChain:
  case SpvOpUntypedAccessChainKHR:
  case SpvOpUntypedInBoundsAccessChainKHR:
  case SpvOpUntypedPtrAccessChainKHR:
  case SpvOpUntypedInBoundsPtrAccessChainKHR: access_chain(b, opcode, w, count); return true;
  case SpvOpLoad:
  case SpvOpStore:
  case SpvOpCopyMemory:
  case SpvOpCopyMemorySized:
  case SpvOpSubgroupBlockReadINTEL:
  case SpvOpSubgroupBlockWriteINTEL: return xlt_handle_load_store(b, opcode, w, count);
  case SpvOpArrayLength:
  case SpvOpUntypedArrayLengthKHR:
  case SpvOpConvertPtrToU:
  case SpvOpConvertUToPtr:
  case SpvOpGenericPtrMemSemantics:
  case SpvOpGenericCastToPtrExplicit:
  case SpvOpConvertUToAccelerationStructureKHR:
  case SpvOpBufferPointerEXT:
  case SpvOpGenericCastToPtr:
  case SpvOpPtrCastToGeneric: return xlt_handle_pointer_query(b, opcode, w, count);
  case SpvOpBitcast: xlt_fail(b, "not built: %s", spirv_op_to_string(opcode));
  default:
    xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}
