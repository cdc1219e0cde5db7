// Dead variable removal: which variables count as read, what goes with a
// removed variable, and the analyses kept when nothing goes.
#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"

namespace pyr_remove_dead_variables_test {

namespace {

// Compares addresses and does not read through var, so the tests can ask about a variable that a
// pass has already taken off the list.
bool has_var(pyr_list *list, pyr_variable *var)
{
  pyr_foreach_variable(v, list) if (v == var) return true;
  return false;
}

pyr_deref_instr *deref(opt_shader &s, pyr_variable *var) { return pyr_build_deref_var(&s.b, var); }

TEST(PyrRemoveDeadVariables, TemporariesAndSharedThatAreOnlyWritten)
{
  opt_shader s;
  const glsl_type *uint_t = glsl_uvec_type(1);
  pyr_variable *stored = pyr_local_variable_create(s.impl(), uint_t, "stored");
  pyr_variable *loaded = pyr_local_variable_create(s.impl(), uint_t, "loaded");
  pyr_variable *copied_from = pyr_local_variable_create(s.impl(), uint_t, "copied_from");
  pyr_variable *copied_to = pyr_local_variable_create(s.impl(), uint_t, "copied_to");
  pyr_variable *arr = pyr_local_variable_create(s.impl(), glsl_array_type(uint_t, 4, 4), "arr");
  pyr_variable *shared = pyr_variable_create(s.shader(), pyr_var_mem_shared, uint_t, "shared");
  glsl_struct_field field = {uint_t, "v", -1, 0, 0, 0, 0, 0, 0};
  const glsl_type *block = glsl_interface_type(&field, 1, GLSL_INTERFACE_PACKING_STD430, false, "Block");
  pyr_variable *shared_block = pyr_variable_create(s.shader(), pyr_var_mem_shared, block, "shared_block");

  pyr_def *x = s.in(0);
  pyr_store_var(&s.b, stored, x, 1);
  pyr_store_var(&s.b, loaded, x, 1);
  // Holds a value of its own, x + 1, and has the copy below as its one reader. That read keeps it
  // alive through the first run.
  pyr_store_var(&s.b, copied_from, pyr_iadd_imm(&s.b, x, 1), 1);
  // The copy reads copied_from and writes copied_to. No load follows for copied_to, so the
  // variable has to go and the copy with it.
  _pyr_build_copy_deref(&s.b, &deref(s, copied_to)->def, &deref(s, copied_from)->def);
  // Stores through array derefs are stores too.
  _pyr_build_store_deref(&s.b, &pyr_build_deref_array(&s.b, deref(s, arr), pyr_iand_imm(&s.b, x, 3))->def, x,
                         {.write_mask = 1});
  pyr_store_var(&s.b, shared, x, 1);
  // Only written, like the plain shared uint above, but its type is an interface block, and the
  // checks below expect such a variable to stay.
  _pyr_build_store_deref(&s.b, &pyr_build_deref_struct(&s.b, deref(s, shared_block), 0)->def, x, {.write_mask = 1});
  s.out(0, pyr_load_var(&s.b, loaded));

  EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) {
    return pyr_remove_dead_variables(sh, pyr_var_function_temp | pyr_var_mem_shared, nullptr);
  }));
  pyr_list *locals = &s.impl()->locals;
  EXPECT_FALSE(has_var(locals, stored));
  EXPECT_FALSE(has_var(locals, copied_to));
  EXPECT_FALSE(has_var(locals, arr));
  EXPECT_TRUE(has_var(locals, loaded));
  EXPECT_TRUE(has_var(locals, copied_from));
  EXPECT_FALSE(has_var(&s.shader()->variables, shared));
  EXPECT_TRUE(has_var(&s.shader()->variables, shared_block));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_copy_deref), 0u);
  // Six stores were built. Those to stored, arr and shared go with their variables; those to
  // loaded, copied_from and shared_block stay, which makes three.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_store_deref), 3u);
  // Every remaining deref belongs to a kept variable.
  pyr_foreach_block(b, s.impl()) pyr_foreach_instr(instr, b) {
    if (instr->type == pyr_instr_type_deref) {
      // Removal sets a variable's mode to 0, as the next test checks on an input, so a deref
      // without modes would be a leftover of a removed variable.
      EXPECT_NE(pyr_instr_as_deref(instr)->modes, 0u);
    }
  }
  // The copy destination is gone now, so the copy source is only written.
  EXPECT_TRUE(pyr_remove_dead_variables(s.shader(), pyr_var_function_temp, nullptr));
  // The first run counted the copy as a read even though it deleted that copy, so a chain of dead
  // copies takes one run per link.
  EXPECT_FALSE(has_var(locals, copied_from));
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrRemoveDeadVariables, InterfaceVariablesCallbackAndPointerInitializers)
{
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  const glsl_type *vec4 = glsl_vec_type(4);
  pyr_variable *out = pyr_variable_create(s.shader(), pyr_var_shader_out, vec4, "color");
  pyr_variable *in = pyr_variable_create(s.shader(), pyr_var_shader_in, vec4, "unused_in");
  pyr_variable *ubo = pyr_variable_create(s.shader(), pyr_var_mem_ubo, vec4, "unused_ubo");
  pyr_variable *kept = pyr_variable_create(s.shader(), pyr_var_mem_ubo, vec4, "kept_by_callback");
  // head's pointer initializer names mid, mid's names tail.
  pyr_variable *tail = pyr_variable_create(s.shader(), pyr_var_shader_temp, vec4, "tail");
  pyr_variable *mid = pyr_variable_create(s.shader(), pyr_var_shader_temp, vec4, "mid");
  pyr_variable *head = pyr_variable_create(s.shader(), pyr_var_shader_temp, vec4, "head");
  // The shader code loads head alone. The others are reachable just through initializers, so the
  // pass has to follow the chain to its end: head, then mid, then tail.
  head->pointer_initializer = mid;
  mid->pointer_initializer = tail;
  // Makes head a read variable, while out is merely written. An output still has to survive, since
  // its readers lie outside the shader.
  pyr_store_var(&s.b, out, pyr_load_var(&s.b, head), 0xf);

  // The callback returns false for the variable passed as data, which vetoes its removal. Without
  // it kept would go the same way as unused_ubo, as neither is used.
  pyr_remove_dead_variables_options opts = {
      [](pyr_variable *var, void *data) { return var != (pyr_variable *)data; }, kept};
  EXPECT_TRUE(pyr_remove_dead_variables(s.shader(), pyr_var_all, &opts));
  EXPECT_PYR_VALID(s.shader());
  pyr_list *vars = &s.shader()->variables;
  for (pyr_variable *v : {out, kept, head, mid, tail})
    EXPECT_TRUE(has_var(vars, v)) << v->name;
  EXPECT_FALSE(has_var(vars, in));
  EXPECT_FALSE(has_var(vars, ubo));
  // The variable is off the list but its memory is still readable here, so removal must unlink it
  // and clear its mode without freeing it.
  EXPECT_EQ(in->data.mode, 0u);
  // The store to color is the one store built, and it must not be dropped.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_store_deref), 1u);
}

TEST(PyrRemoveDeadVariables, NothingRemovedKeepsEveryAnalysis)
{
  opt_shader s;
  pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_uvec_type(1), "v");
  pyr_store_var(&s.b, v, s.in(0), 1);
  s.out(0, pyr_load_var(&s.b, v));
  // Computes some analyses first; with none valid, the comparison at the end would have nothing to
  // lose.
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_instr_index);
  const uint32_t valid = s.impl()->valid_metadata;
  // The variable is both stored and loaded, so the pass has no work and must report no progress.
  EXPECT_FALSE(run_pass(s, [](pyr_shader *sh) { return pyr_remove_dead_variables(sh, pyr_var_all, nullptr); }));
  // The expected value is the earlier mask without the not_properly_reset bit: that marker has to
  // be cleared, and the other bits must be unchanged.
  EXPECT_EQ(s.impl()->valid_metadata, valid & ~uint32_t(pyr_metadata_not_properly_reset));
  EXPECT_TRUE(has_var(&s.impl()->locals, v));
}

} // namespace

} // namespace pyr_remove_dead_variables_test
