// Result types of body instructions, recorded before any body is translated
// so that forward references have types.
#include "compiler/spirv/xlt_private.h"

bool xlt_set_instruction_result_type(xlt_builder *b, SpvOp opcode, const uint32_t *w,
                                     unsigned count)
{
  if (result_type_args_for_opcode(opcode) != xlt_result_type_and_id)
    return true;
  // The minimum word count of such an opcode covers both words; the walker
  // checked it, but a caller of its own may not have.
  xlt_fail_if(b, count < 3, "%s has %u words, needs at least %u", spirv_op_to_string(opcode), count, 3u);
  xlt_value *result = xlt_untyped_value(b, w[2]);
  xlt_untyped_value(b, w[1]);
  result->type = xlt_get_type(b, w[1]);
  return true;
}
