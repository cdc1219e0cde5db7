// Shader temporaries that only one function body references become locals of
// that body, where the per-function variable passes can work on them.
#include "compiler/pyr/pyr_deref.h"

bool pyr_lower_global_vars_to_local(pyr_shader *shader)
{
  // Variable -> the one body that names it, or null once a second does.
  hash_table *var_impl = _zuna_pointer_hash_table_create(nullptr);
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *d = pyr_instr_as_deref(instr);
        if (d->deref_type != pyr_deref_type_var || d->var->data.mode != pyr_var_shader_temp)
          continue;
        hash_table_entry *e = _zuna_hash_table_search(var_impl, d->var);
        if (!e)
          _zuna_hash_table_insert(var_impl, d->var, impl);
        else if (e->data != impl)
          e->data = nullptr;
      }
    }
  }

  bool progress = false;
  pyr_foreach_variable_safe(var, &shader->variables) {
    if (var->data.mode != pyr_var_shader_temp)
      continue;
    hash_table_entry *e = _zuna_hash_table_search(var_impl, var);
    if (!e || !e->data)
      continue;
    pyr_function_impl *impl = (pyr_function_impl *)e->data;
    pyr_node_remove(&var->node);
    var->data.mode = pyr_var_function_temp;
    pyr_list_push_tail(&impl->locals, &var->node);
    pyr_progress(true, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_live_defs |
                     pyr_metadata_dominance_lca);
    progress = true;
  }
  _zuna_hash_table_destroy(var_impl, nullptr);

  if (progress)
    pyr_fixup_deref_modes(shader);
  pyr_foreach_function_impl(impl, shader)
      pyr_progress(false, impl, 0);
  return progress;
}
