// Vector constants into one scalar constant per component and a vec.
#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

// Splits one constant, so a vec3 of 1, 2, 3 becomes three scalar loads joined by a vec3. The new
// scalars are turned away by the single-component test if the walk reaches them.
bool lower_load_const(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_load_const)
    return false;
  pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
  unsigned n = lc->def.num_components;
  if (n == 1)
    return false;
  // Building in front of the old constant keeps the replacement ahead of every use.
  b->cursor = pyr_before_instr(instr);
  pyr_def *comps[16];
  for (unsigned i = 0; i < n; i++) {
    pyr_load_const_instr *c = pyr_load_const_instr_create(b->shader, 1, lc->def.bit_size);
    c->value[0] = lc->value[i];
    pyr_builder_instr_insert(b, &c->instr);
    comps[i] = &c->def;
  }
  pyr_def_rewrite_uses(&lc->def, pyr_build_alu_src_arr(b, pyr_op_vec(n), comps));
  pyr_instr_remove_v(instr);
  return true;
}

} // namespace

bool pyr_lower_load_const_to_scalar(pyr_shader *shader)
{
  // Blocks are untouched, so block indices and dominance remain valid.
  return pyr_shader_instructions_pass(shader, lower_load_const,
                                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca,
                                      nullptr);
}
