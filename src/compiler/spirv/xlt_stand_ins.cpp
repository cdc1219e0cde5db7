// STAND-INS for handlers of the front end and IR passes not built yet.
// Passes whose skipping keeps the shader valid do nothing; every other
// handler fails the translation with "not built: <name>".
#include "compiler/spirv/xlt_private.h"

#define NOT_BUILT(b, name) xlt_fail(b, "not built: %s", name)

#define BODY_NOT_BUILT(fn)                                                     \
  bool fn(xlt_builder *b, SpvOp, const uint32_t *, unsigned) { NOT_BUILT(b, #fn); }
BODY_NOT_BUILT(xlt_handle_opencl_core_instruction)
BODY_NOT_BUILT(xlt_handle_cooperative_instruction)
BODY_NOT_BUILT(xlt_handle_tensor_layout_instruction)

#define EXT_NOT_BUILT(fn)                                                      \
  bool fn(xlt_builder *b, uint32_t, const uint32_t *, unsigned) { NOT_BUILT(b, #fn); }
EXT_NOT_BUILT(xlt_handle_opencl_instruction)
EXT_NOT_BUILT(xlt_handle_amd_gcn_shader_instruction)
EXT_NOT_BUILT(xlt_handle_amd_shader_ballot_instruction)
EXT_NOT_BUILT(xlt_handle_amd_shader_trinary_minmax_instruction)
EXT_NOT_BUILT(xlt_handle_amd_shader_explicit_vertex_parameter_instruction)


namespace xlt_stand_in {
bool pyr_lower_goto_ifs(pyr_shader *) { return false; }
} // namespace xlt_stand_in
