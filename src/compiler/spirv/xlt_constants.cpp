// Integer constants read as literals by execution modes, barriers and types.
#include "compiler/spirv/xlt_private.h"

static bool is_integer_or_bool(const glsl_type *t)
{
  switch (t->base_type) {
  case GLSL_TYPE_UINT: case GLSL_TYPE_INT: case GLSL_TYPE_UINT8: case GLSL_TYPE_INT8:
  case GLSL_TYPE_UINT16: case GLSL_TYPE_INT16: case GLSL_TYPE_UINT64: case GLSL_TYPE_INT64:
  case GLSL_TYPE_BOOL: return true;
  default: return false;
  }
}

uint64_t xlt_constant_uint(xlt_builder *b, uint32_t id)
{
  xlt_value *v = xlt_value_of_kind(b, id, xlt_value_type_constant);
  const glsl_type *t = v->type ? v->type->type : nullptr;
  bool integer = t && glsl_type_is_scalar(t) && is_integer_or_bool(t);
  xlt_fail_if(b, !integer || !v->constant, "Expected id %u to be an integer constant", id);
  const pyr_const_value &c = v->constant->values[0];
  switch (glsl_type_is_boolean(t) ? 8 : glsl_get_bit_size(t)) {
  case 8: return c.u8;
  case 16: return c.u16;
  case 32: return c.u32;
  default: return c.u64;
  }
}
