// The alignment a deref chain of explicitly laid-out types guarantees.
#include "compiler/pyr/pyr_deref.h"

// Recurses from a deref to the cast, variable or typed root that fixes an alignment, then carries
// the multiple and offset back down, adding constant strides and field offsets modulo the
// multiple. An unknown step anywhere makes the whole query fail with false.
static uint32_t mod_or_keep(uint64_t v, uint32_t m) { return m ? uint32_t(v % m) : uint32_t(v); }

bool pyr_get_explicit_deref_align(pyr_deref_instr *deref, bool default_to_type_align,
                                  uint32_t *align_mul, uint32_t *align_offset)
{
  if (deref->deref_type == pyr_deref_type_cast && deref->cast.align_mul) {
    *align_mul = deref->cast.align_mul;
    *align_offset = deref->cast.align_offset;
    return true;
  }
  if (deref->deref_type == pyr_deref_type_var) {
    *align_mul = 256;
    *align_offset = deref->var->data.driver_location % 256;
    return true;
  }
  pyr_deref_instr *parent = pyr_src_as_deref(deref->parent);
  // The root address is not a deref, so only the type's own alignment can help, and only if the
  // caller accepts it.
  if (!parent) {
    unsigned a = glsl_get_explicit_alignment(deref->type);
    if (default_to_type_align && a) {
      *align_mul = a;
      *align_offset = 0;
      return true;
    }
    return false;
  }
  uint32_t pm, po;
  if (!pyr_get_explicit_deref_align(parent, default_to_type_align, &pm, &po))
    return false;

  switch (deref->deref_type) {
  case pyr_deref_type_array:
  case pyr_deref_type_array_wildcard:
  case pyr_deref_type_ptr_as_array: {
    unsigned stride = pyr_deref_instr_array_stride(deref);
    if (!stride)
      return false;
    if (deref->deref_type == pyr_deref_type_array_wildcard || !pyr_src_is_const(deref->arr.index)) {
      // With an unknown index only the stride's lowest set bit is sure: stride 24 gives 8, so a
      // parent of (16, 12) becomes (8, 4).
      uint32_t low = stride & -stride;
      *align_mul = pm < low ? pm : low;
      *align_offset = mod_or_keep(po, *align_mul);
    } else {
      // With parent (16, 4), stride 12 and index 3, the offset is 40 % 16 = 8.
      uint64_t n = pyr_src_as_uint(deref->arr.index);
      *align_mul = pm;
      *align_offset = mod_or_keep(po + uint64_t(stride) * n, pm);
    }
    return true;
  }
  case pyr_deref_type_struct: {
    int32_t f = glsl_get_struct_field_data(parent->type, deref->strct.index)->offset;
    if (f < 0)
      return false;
    *align_mul = pm;
    *align_offset = mod_or_keep(uint64_t(po) + uint32_t(f), pm);
    return true;
  }
  case pyr_deref_type_cast:
    *align_mul = pm;
    *align_offset = po;
    return true;
  default:
    return false;
  }
}
