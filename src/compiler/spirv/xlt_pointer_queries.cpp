// Pointer conversions and queries: run-time array lengths, the memory of a
// generic pointer, casts between pointers and integers, acceleration
// structures from addresses and pointers from buffer handles.
#include "compiler/spirv/xlt_private.h"

// A value regrouped into `components` of the bit size of `base`: zero-padded
// to whole target components, bit-cast lower components first, then cut or
// zero-padded to the count.
pyr_def *pyr_sloppy_bitcast(pyr_builder *nb, pyr_def *v, glsl_base_type base, unsigned components)
{
  // Source components narrower than the target are merged here, while wider ones are split later
  // by the bit-cast. The scratch arrays in this function hold 16 components, so neither the padded
  // source nor the requested count may exceed that.
  const unsigned bits = glsl_base_type_get_bit_size(base);
  if (v->bit_size < bits) {
    const unsigned per = bits / v->bit_size;
    // Round the count up to a multiple of per, because the bit-cast needs whole target components.
    // Three 16-bit components for a 32-bit base give per = 2 and padded = (3 + 1) / 2 * 2 = 4,
    // which becomes two 32-bit components.
    const unsigned padded = (v->num_components + per - 1) / per * per;
    if (padded != v->num_components) {
      pyr_def *c[16];
      // The zeros go after the existing components and so land in the high bits. A single 32-bit
      // value regrouped to 64 bits is therefore zero-extended, whatever the signedness of its
      // type.
      for (unsigned i = 0; i < padded; i++)
        c[i] = i < v->num_components ? pyr_channel(nb, v, i) : pyr_imm_intN_t(nb, 0, v->bit_size);
      v = pyr_vec(nb, c, padded);
    }
  }
  v = pyr_bitcast_vector(nb, v, bits);
  if (v->num_components == components)
    return v;
  pyr_def *c[16];
  // The bit-cast keeps the total size, so the count can still differ from the request. One 64-bit
  // value cut to one 32-bit component keeps its low half, and two 32-bit components widened to
  // four get zeros in the last two.
  for (unsigned i = 0; i < components; i++)
    c[i] = i < v->num_components ? pyr_channel(nb, v, i) : pyr_imm_intN_t(nb, 0, bits);
  return components == 1 ? c[0] : pyr_vec(nb, c, components);
}

namespace {

xlt_type *value_type(xlt_builder *b, uint32_t id)
{
  // Fails on an id without a type, so callers can read the fields of the result without a null
  // check.
  xlt_value *v = xlt_untyped_value(b, id);
  xlt_fail_if(b, !v->type, "Value %u does not have a type", id);
  return v->type;
}

// A pointer type whose values are addresses (an explicit address format).
bool is_physical(xlt_builder *b, xlt_type *t)
{
  // A pointer type that carries no IR type is turned down here, before its storage class is turned
  // into a mode.
  if (t->base_type != xlt_base_type_pointer || !t->type)
    return false;
  const uint32_t mode = xlt_storage_class_to_mode(b, t->storage_class, t->pointed, nullptr);
  return xlt_mode_to_address_format(b, mode) != pyr_address_format_logical;
}


// Builds a one-step access chain from the structure to its last member and asks for the length of
// the array reached there. The typed form takes the structure from the pointer's own type, the
// untyped form from an extra type operand.
void array_length(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  const bool untyped = opcode == SpvOpUntypedArrayLengthKHR;
  xlt_need_words(b, opcode, count, untyped ? 6 : 5);
  // The untyped form has the structure type in word 3, which moves the pointer to word 4 and the
  // member index to word 5. That is also why it needs six words instead of five.
  xlt_pointer *ptr = xlt_pointer_for_id(b, w[untyped ? 4 : 3]);
  const uint32_t member = w[untyped ? 5 : 4];
  xlt_type *st = untyped ? xlt_get_type(b, w[3]) : ptr->type->pointed;
  // An untyped pointer has to be given the structure as its pointee first, since
  // xlt_pointer_dereference walks the pointee type of its base.
  if (untyped)
    ptr = xlt_cast_pointer(b, ptr, st);
  xlt_fail_if(b, !st || st->base_type != xlt_base_type_struct, "%s",
              "OpArrayLength must take a pointer to a structure type");
  // The index test comes first so that the members array is read only for the last index. With
  // three members, index 2 passes and index 1 fails.
  xlt_fail_if(b, member + 1 != st->length || st->members[member]->base_type != xlt_base_type_array, "%s",
              "OpArrayLength must reference the last member of the structure and that must be an array");
  // The memory is zeroed, so the in-bounds, pointer-as-array and access fields stay clear. The
  // extra size holds the single link behind the header.
  xlt_access_chain *chain = static_cast<xlt_access_chain *>(
      linear_zalloc_child(b->lin_ctx, sizeof(xlt_access_chain) + sizeof(xlt_access_link)));
  chain->length = 1;
  // The link must be a literal, because xlt_pointer_dereference refuses to step into a structure
  // with a run-time index.
  chain->link[0] = {xlt_access_mode_literal, int64_t(member)};
  xlt_pointer *array = xlt_pointer_dereference(b, ptr, chain);
  pyr_def *len = _pyr_build_deref_buffer_array_length(&b->nb, xlt_pointer_to_ssa(b, array),
                                                      {.access = ptr->access | st->access});
  xlt_push_pyr_ssa(b, w[2], len);
}

// Emits a test whose answer may be known only at run time: whether the address held in the deref
// belongs to the given memory.
pyr_def *mode_is(xlt_builder *b, pyr_deref_instr *deref, uint32_t mode)
{
  return _pyr_build_deref_mode_is(&b->nb, &deref->def, {.memory_modes = mode});
}

// Turns the memory a generic pointer refers to into a semantics mask. Each memory contributes its
// own bit or zero and the two are or-ed, so a pointer into neither global nor shared memory yields
// 0.
void generic_mem_semantics(xlt_builder *b, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_need_words(b, SpvOpGenericPtrMemSemantics, count, 4);
  xlt_type *rt = xlt_get_type(b, w[1]);
  // The masks below are built as 32-bit immediates, so the result type has to be exactly one
  // unsigned 32-bit integer.
  xlt_fail_if(b, !rt->type || rt->type != glsl_uvec_type(1), "%s",
              "Result type of an SpvOpGenericPtrMemSemantics must be an OpTypeInt with 32-bit Width and 0 "
              "Signedness.");
  xlt_type *pt = value_type(b, w[3]);
  xlt_fail_if(b, pt->base_type != xlt_base_type_pointer || pt->storage_class != SpvStorageClassGeneric, "%s",
              "Source pointer of an SpvOpGenericPtrMemSemantics must point to the Generic Storage Class");
  pyr_deref_instr *deref = xlt_pointer_to_deref(b, xlt_pointer_for_id(b, w[3]));
  pyr_def *global = pyr_bcsel(nb, mode_is(b, deref, pyr_var_mem_global), pyr_imm_int(nb, SpvMemorySemanticsCrossWorkgroupMemoryMask),
                              pyr_imm_int(nb, 0));
  pyr_def *shared = pyr_bcsel(nb, mode_is(b, deref, pyr_var_mem_shared), pyr_imm_int(nb, SpvMemorySemanticsWorkgroupMemoryMask),
                              pyr_imm_int(nb, 0));
  xlt_push_pyr_ssa(b, w[2], pyr_ior(nb, global, shared));
}

// Yields the source address when it lies in the requested memory and the null address of that
// memory otherwise. Word 4 is a literal storage class, not an id.
void generic_cast_explicit(xlt_builder *b, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  xlt_need_words(b, SpvOpGenericCastToPtrExplicit, count, 5);
  xlt_type *rt = xlt_get_type(b, w[1]);
  const uint32_t sc = w[4];
  xlt_fail_if(b, rt->base_type != xlt_base_type_pointer || rt->storage_class != sc, "%s",
              "Result type of an SpvOpGenericCastToPtrExplicit must be an OpTypePointer. Its Storage Class must match "
              "the storage class specified in the instruction");
  xlt_type *pt = value_type(b, w[3]);
  // The pointees are compared by type id, so two separately declared types of the same shape do
  // not match. Both pointers need a pointee, since the ids are read from it.
  xlt_fail_if(b, pt->base_type != xlt_base_type_pointer || !pt->pointed || !rt->pointed || pt->pointed->id != rt->pointed->id,
              "%s",
              "Source pointer of an SpvOpGenericCastToPtrExplicit must have a type of OpTypePointer whose Type is the "
              "same as the Type of Result Type");
  xlt_fail_if(b, pt->storage_class != SpvStorageClassGeneric, "%s",
              "Source pointer of an SpvOpGenericCastToPtrExplicit must point to the Generic Storage Class.");
  xlt_fail_if(b, sc != SpvStorageClassWorkgroup && sc != SpvStorageClassCrossWorkgroup && sc != SpvStorageClassFunction,
              "%s",
              "Storage must be one of the following literal values from Storage Class: Workgroup, CrossWorkgroup, or "
              "Function.");
  pyr_variable_mode pyr_mode;
  // One call gives two things: the front end's mode, which selects the address format, and the IR
  // mode, which the run-time test below needs.
  const uint32_t mode = xlt_storage_class_to_mode(b, sc, nullptr, &pyr_mode);
  const pyr_address_format format = pyr_address_format(xlt_mode_to_address_format(b, mode));
  xlt_fail_if(b, format == pyr_address_format_logical, "%s needs pointers with addresses",
              spirv_op_to_string(SpvOpGenericCastToPtrExplicit));
  pyr_deref_instr *deref = xlt_pointer_to_deref(b, xlt_pointer_for_id(b, w[3]));
  // Null is taken from the target's address format because its value depends on the format. It
  // also gets that format's component count and bit size, as both arms of the select must have the
  // same shape.
  pyr_def *null = pyr_build_imm(nb, pyr_address_format_num_components(format), pyr_address_format_bit_size(format),
                                pyr_address_format_null_value(format));
  pyr_def *v = pyr_bcsel(nb, mode_is(b, deref, pyr_mode), &deref->def, null);
  // The selected value is still a bare address. Converting it with the result type gives it a
  // deref in the specific storage class.
  xlt_push_pointer(b, w[2], xlt_pointer_from_ssa(b, v, rt));
}

// Collects the access bits found while the decorations of one result id are visited.
struct buffer_access {
  uint32_t access;
};

// Folds one decoration into the access bits. The callback runs once per decoration and Aliased
// clears what Restrict set, so when an id carries both, the one visited later wins.
void buffer_ptr_decoration_cb(xlt_builder *b, xlt_value *, int member, const xlt_decoration *dec, void *data)
{
  auto *a = static_cast<buffer_access *>(data);
  // The decorated id is a pointer value, not a structure type, so a decoration on a member makes
  // no sense here.
  xlt_assert(b, member == -1);
  switch (dec->decoration) {
  case SpvDecorationRestrict: a->access |= ACCESS_RESTRICT; break;
  case SpvDecorationAliased: a->access &= ~uint32_t(ACCESS_RESTRICT); break;
  case SpvDecorationVolatile: a->access |= ACCESS_VOLATILE; break;
  case SpvDecorationCoherent: a->access |= ACCESS_COHERENT; break;
  case SpvDecorationNonWritable: a->access |= ACCESS_NON_WRITEABLE; break;
  case SpvDecorationNonReadable: a->access |= ACCESS_NON_READABLE; break;
  // These are accepted without effect on the load. NonUniform still reaches the resulting pointer,
  // because xlt_push_pointer visits the decorations of the same id again.
  case SpvDecorationUniform:
  case SpvDecorationUniformId:
  case SpvDecorationNonUniform: break;
  default:
    xlt_fail(b, "%s: %s (%u)\n", "Unhandled decoration", spirv_decoration_to_string(dec->decoration),
             unsigned(dec->decoration));
  }
}

// Reads a buffer address through a pointer to a buffer descriptor and makes a pointer of the
// result type from it. The decorations of the result id are gathered first because the load
// instruction itself carries them.
void buffer_pointer(xlt_builder *b, const uint32_t *w, unsigned count)
{
  xlt_need_words(b, SpvOpBufferPointerEXT, count, 4);
  xlt_pointer *src = xlt_pointer_for_id(b, w[3]);
  xlt_type *rt = xlt_get_type(b, w[1]);
  xlt_fail_if(b, rt->base_type != xlt_base_type_pointer, "%s", "Result Type must be a pointer type");
  buffer_access a = {0};
  xlt_foreach_decoration(b, xlt_untyped_value(b, w[2]), buffer_ptr_decoration_cb, &a);
  switch (rt->storage_class) {
  case SpvStorageClassUniformConstant:
  case SpvStorageClassUniform:
  case SpvStorageClassStorageBuffer: break;
  default: xlt_fail(b, "%s", "Result Type must be a pointer type with a Storage Class of Uniform or StorageBuffer.");
  }
  const uint32_t mode = xlt_storage_class_to_mode(b, rt->storage_class, rt->pointed, nullptr);
  const pyr_address_format format = pyr_address_format(xlt_mode_to_address_format(b, mode));
  const unsigned bits = pyr_address_format_bit_size(format), comps = pyr_address_format_num_components(format);
  // The source has no pointee that fits, so a buffer type is made up here. Its IR type is a vector
  // with the shape of the address: a format of two 32-bit components gives a two-component uint
  // vector.
  xlt_type *buffer = linear_zalloc(b->lin_ctx, xlt_type);
  buffer->base_type = xlt_base_type_buffer;
  buffer->storage_class = rt->storage_class;
  buffer->type = bits == 32 ? glsl_uvec_type(comps) : glsl_u64vec_type(comps);
  // The cast has to come before the alignment, because xlt_align_pointer leaves a pointer without
  // a deref as it is. An alignment option of 0 adds nothing.
  src = xlt_align_pointer(b, xlt_cast_pointer(b, src, buffer), b->options.buffer_descriptor_alignment);
  pyr_def *v = _pyr_build_load_buffer_ptr_deref(&b->nb, bits, &xlt_pointer_to_deref(b, src)->def, {.access = a.access});
  xlt_fail_if(b, v->num_components != comps, "%s", "buffer pointer of an unexpected shape");
  xlt_push_pointer(b, w[2], xlt_pointer_from_ssa(b, v, rt));
}

} // namespace

// Returns true once an opcode is handled and fails on an unknown one, so it has no false result.
// The opcodes that xlt_handle_variables forwards must agree with the cases here.
bool xlt_handle_pointer_query(xlt_builder *b, SpvOp opcode, const uint32_t *w, unsigned count)
{
  pyr_builder *nb = &b->nb;
  switch (opcode) {
  case SpvOpArrayLength:
  case SpvOpUntypedArrayLengthKHR: array_length(b, opcode, w, count); return true;
  case SpvOpGenericPtrMemSemantics: generic_mem_semantics(b, w, count); return true;
  case SpvOpGenericCastToPtrExplicit: generic_cast_explicit(b, w, count); return true;
  case SpvOpBufferPointerEXT: buffer_pointer(b, w, count); return true;
  case SpvOpConvertPtrToU: {
    xlt_need_words(b, opcode, count, 4);
    xlt_type *pt = value_type(b, w[3]);
    // A logical pointer has no address that could be read as a number.
    xlt_fail_if(b, !is_physical(b, pt), "%s", "OpConvertPtrToU can only be used on physical pointers");
    xlt_type *rt = xlt_get_type(b, w[1]);
    xlt_fail_if(b, !rt->type || !glsl_type_is_vector_or_scalar(rt->type), "%s",
                "OpConvertPtrToU can only be used to cast to a vector or scalar type");
    xlt_fail_if(b, glsl_type_is_boolean(rt->type), "%s", "OpConvertPtrToU cannot cast to a boolean type");
    // The address is regrouped to the shape of the result, so sizes need not match: a 64-bit
    // address converted to one 32-bit integer keeps its low half.
    pyr_def *v = xlt_pointer_to_ssa(b, xlt_pointer_for_id(b, w[3]));
    xlt_push_pyr_ssa(b, w[2], pyr_sloppy_bitcast(nb, v, glsl_get_base_type(rt->type), glsl_get_vector_elements(rt->type)));
    return true;
  }
  case SpvOpConvertUToPtr: {
    xlt_need_words(b, opcode, count, 4);
    xlt_type *rt = xlt_get_type(b, w[1]);
    xlt_fail_if(b, !is_physical(b, rt), "%s", "OpConvertUToPtr can only be used on physical pointers");
    xlt_type *st = value_type(b, w[3]);
    xlt_fail_if(b, !st->type || !glsl_type_is_vector_or_scalar(st->type), "%s",
                "OpConvertUToPtr can only be used to cast from a vector or scalar type");
    xlt_fail_if(b, glsl_type_is_boolean(st->type), "%s", "OpConvertUToPtr cannot cast from a boolean type");
    // The target shape comes from the IR type of the pointer type, which is the shape of its
    // address. A 32-bit integer turned into a 64-bit address gets a zero upper half.
    pyr_def *v = pyr_sloppy_bitcast(nb, xlt_get_pyr_ssa(b, w[3]), glsl_get_base_type(rt->type),
                                    glsl_get_vector_elements(rt->type));
    xlt_push_pointer(b, w[2], xlt_pointer_from_ssa(b, v, rt));
    return true;
  }
  case SpvOpGenericCastToPtr:
  case SpvOpPtrCastToGeneric: {
    // Generic and specific pointers share one address format: a move.
    xlt_need_words(b, opcode, count, 4);
    xlt_type *rt = xlt_get_type(b, w[1]);
    xlt_fail_if(b, rt->base_type != xlt_base_type_pointer, "Result type of %s must be an OpTypePointer",
                spirv_op_to_string(opcode));
    xlt_pointer *src = xlt_value(b, w[3], xlt_value_type_pointer)->pointer;
    const uint32_t format = xlt_mode_to_address_format(b, xlt_storage_class_to_mode(b, rt->storage_class, nullptr, nullptr));
    xlt_fail_if(b, pyr_address_format(format) == pyr_address_format_logical, "%s needs pointers with addresses",
                spirv_op_to_string(opcode));
    pyr_def *v = xlt_pointer_to_ssa(b, src);
    unsigned bits, comps;
    xlt_address_format_shape(format, &bits, &comps);
    // The move below cannot change a shape, so a difference in bit size or component count has to
    // stop here.
    xlt_fail_if(b, v->bit_size != bits || v->num_components != comps,
                "%s between pointers of different address formats", spirv_op_to_string(opcode));
    // The address is unchanged. The new storage class comes from the cast that
    // xlt_pointer_from_ssa builds for the result type.
    xlt_push_pointer(b, w[2], xlt_pointer_from_ssa(b, pyr_mov(nb, v), rt));
    return true;
  }
  case SpvOpConvertUToAccelerationStructureKHR: {
    xlt_need_words(b, opcode, count, 4);
    xlt_type *st = value_type(b, w[3]);
    // Both accepted forms hold 64 bits. In the two-component form the first component is the low
    // half, following the component order of pyr_sloppy_bitcast.
    xlt_fail_if(b, st->type != glsl_u64vec_type(1) && st->type != glsl_uvec_type(2), "%s",
                "OpConvertUToAccelerationStructure may only be used to cast from a 64-bit scalar integer or a "
                "2-component vector of 32-bit integers");
    xlt_type *rt = xlt_get_type(b, w[1]);
    xlt_fail_if(b, rt->base_type != xlt_base_type_accel_struct || !rt->type, "%s",
                "The result type of an OpConvertUToAccelerationStructure must be OpTypeAccelerationStructure");
    pyr_def *v = pyr_sloppy_bitcast(nb, xlt_get_pyr_ssa(b, w[3]), glsl_get_base_type(rt->type),
                                    glsl_get_vector_elements(rt->type));
    xlt_push_pyr_ssa(b, w[2], v);
    return true;
  }
  default: xlt_fail(b, "%s: %s (%u)\n", "Unhandled opcode", spirv_op_to_string(opcode), unsigned(opcode));
  }
}
