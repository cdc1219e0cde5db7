// STAND-INS for handlers of the front end and IR passes not built yet.
// Passes whose skipping keeps the shader valid do nothing; every other
// handler fails the translation with "not built: <name>".
#include "compiler/spirv/xlt_private.h"

#define NOT_BUILT(b, name) xlt_fail(b, "not built: %s", name)

// The structured analysis is only read by the structured emission.
void xlt_build_structured_cfg(xlt_builder *, const uint32_t *, const uint32_t *) {}

void xlt_emit_cf_func_structured(xlt_builder *b, xlt_function *, xlt_instruction_handler)
{
  NOT_BUILT(b, "xlt_emit_cf_func_structured");
}

#define BODY_NOT_BUILT(fn)                                                     \
  bool fn(xlt_builder *b, SpvOp, const uint32_t *, unsigned) { NOT_BUILT(b, #fn); }
BODY_NOT_BUILT(xlt_handle_alu)
BODY_NOT_BUILT(xlt_handle_bitcast)
BODY_NOT_BUILT(xlt_handle_integer_dot)
BODY_NOT_BUILT(xlt_handle_subgroup)
BODY_NOT_BUILT(xlt_handle_opencl_core_instruction)
BODY_NOT_BUILT(xlt_handle_cooperative_instruction)
BODY_NOT_BUILT(xlt_handle_tensor_layout_instruction)

// The explicit address formats of the IR, by number: components x bits.
void xlt_address_format_shape(uint32_t format, unsigned *bit_size, unsigned *components)
{
  static const uint8_t shape[12][2] = {{1, 32}, {1, 64}, {2, 32}, {4, 32}, {4, 32}, {2, 32},
                                       {1, 64}, {3, 32}, {1, 64}, {1, 32}, {1, 64}, {1, 32}};
  const uint8_t *s = shape[format < 12 ? format : 11];
  *components = s[0];
  *bit_size = s[1];
}

// Global formats (0-4) and the generic one (8) are null at zero; index,
// offset and logical formats at all ones.
const pyr_const_value *xlt_address_format_null_value(uint32_t format)
{
  static const pyr_const_value zero[16] = {};
  static const pyr_const_value ones32[16] = {{.u64 = ~0u}, {.u64 = ~0u}, {.u64 = ~0u}, {.u64 = ~0u}};
  static const pyr_const_value ones64[16] = {{.u64 = ~0ull}};
  if (format <= 4 || format == 8)
    return zero;
  return format == 6 || format == 10 ? ones64 : ones32;
}

void spirv_print_asm(FILE *, const uint32_t *, size_t) {}

#define EXT_NOT_BUILT(fn)                                                      \
  bool fn(xlt_builder *b, uint32_t, const uint32_t *, unsigned) { NOT_BUILT(b, #fn); }
EXT_NOT_BUILT(xlt_handle_glsl450_instruction)
EXT_NOT_BUILT(xlt_handle_opencl_instruction)
EXT_NOT_BUILT(xlt_handle_amd_gcn_shader_instruction)
EXT_NOT_BUILT(xlt_handle_amd_shader_ballot_instruction)
EXT_NOT_BUILT(xlt_handle_amd_shader_trinary_minmax_instruction)
EXT_NOT_BUILT(xlt_handle_amd_shader_explicit_vertex_parameter_instruction)


namespace xlt_stand_in {
bool pyr_lower_goto_ifs(pyr_shader *) { return false; }
bool pyr_lower_continue_constructs(pyr_shader *) { return false; }
} // namespace xlt_stand_in
