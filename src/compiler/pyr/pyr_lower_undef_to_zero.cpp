// Undefined values into zero constants of their shape.
#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

// Swaps undef instructions for zero constants of the same component count and bit size, either all
// of them or only those the caller's callback accepts; the struct carries that callback through
// the pass's data pointer.
struct undef_filter {
  pyr_undef_filter_cb filter;
};

bool lower_undef(pyr_builder *b, pyr_instr *instr, void *data)
{
  if (instr->type != pyr_instr_type_undef)
    return false;
  pyr_undef_instr *undef = pyr_instr_as_undef(instr);
  pyr_undef_filter_cb filter = static_cast<undef_filter *>(data)->filter;
  if (filter && !filter(undef))
    return false;
  // The undef is unlinked before the constant goes in, so the cursor hangs on its predecessor or,
  // for a block's first instruction, on the block start.
  pyr_instr *prev = pyr_instr_prev(instr);
  b->cursor = prev ? pyr_after_instr(prev) : pyr_before_block(instr->block);
  pyr_instr_remove_v(instr);
  pyr_load_const_instr *zero = pyr_load_const_instr_create(b->shader, undef->def.num_components, undef->def.bit_size);
  pyr_builder_instr_insert(b, &zero->instr);
  pyr_def_rewrite_uses(&undef->def, &zero->def);
  return true;
}

} // namespace

bool pyr_lower_undef_to_zero(pyr_shader *shader, pyr_undef_filter_cb filter)
{
  undef_filter f = {filter};
  return pyr_shader_instructions_pass(shader, lower_undef,
                                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca, &f);
}
