// Removal of variables nothing reads: unreferenced ones, and temporaries and
// shared variables that are only written; their derefs, stores and copies go
// with them.
#include "compiler/pyr/pyr_opt.h"

namespace {

// Follows uses down the deref tree: a child reached through its parent link is searched in turn,
// so a read of one array element or struct member counts as a read of the whole variable.
bool deref_used_for_not_store(pyr_deref_instr *deref)
{
  pyr_foreach_use_including_if(use, &deref->def) {
    pyr_instr *user = pyr_src_parent_instr(use);
    if (!user)
      continue;
    if (user->type == pyr_instr_type_intrinsic) {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(user);
      // Source 0 is the deref being written. A copy that reads this deref, or a store whose value
      // is this deref, uses another source and counts as a read.
      if ((intr->intrinsic == pyr_intrinsic_store_deref || intr->intrinsic == pyr_intrinsic_copy_deref) &&
          use == &intr->src[0])
        continue;
      return true;
    }
    if (user->type == pyr_instr_type_deref) {
      pyr_deref_instr *child = pyr_instr_as_deref(user);
      // Only the parent link extends the access path. A deref that feeds another source of the
      // child, such as an index, is used as a value.
      if (child->deref_type != pyr_deref_type_var && use == &child->parent) {
        if (deref_used_for_not_store(child))
          return true;
        continue;
      }
    }
    return true;
  }
  return false;
}

// A live variable keeps the one its pointer initializer names, and so on down the chain. The walk
// can stop at a variable already in the set because its tail was added with it; this also ends
// cycles.
void add_live_var(set *live, pyr_variable *var)
{
  for (; var && !_zuna_set_search(live, var); var = var->pointer_initializer)
    _zuna_set_add(live, var);
}

// One set serves every function, so a shader-level variable read in one body survives everywhere.
// A variable without any deref never gets in, whatever its mode.
void gather_live_vars(pyr_shader *shader, set *live)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_deref)
          continue;
        pyr_deref_instr *deref = pyr_instr_as_deref(instr);
        if (deref->deref_type != pyr_deref_type_var)
          continue;
        pyr_variable *var = deref->var;
        const uint32_t mode = uint32_t(var->data.mode);
        if ((mode & (pyr_var_shader_temp | pyr_var_function_temp)) && !deref_used_for_not_store(deref))
          continue;
        // Arrays are stripped before the interface test, so an array of shared blocks is treated
        // like a single block: any deref keeps it live, even a write.
        if ((mode & pyr_var_mem_shared) && !glsl_type_is_interface(glsl_without_array(var->type)) &&
            !deref_used_for_not_store(deref))
          continue;
        add_live_var(live, var);
      }
    }
  }
}

bool remove_dead_vars(pyr_list *var_list, uint32_t modes, set *live,
                      const pyr_remove_dead_variables_options *opts)
{
  bool progress = false;
  pyr_foreach_variable_safe(var, var_list) {
    if (!(var->data.mode & modes) || _zuna_set_search(live, var))
      continue;
    // A variable the callback refuses to give up keeps its mode, so the later sweep leaves its
    // derefs and stores alone.
    if (opts && opts->can_remove_var && !opts->can_remove_var(var, opts->can_remove_var_data))
      continue;
    pyr_node_remove(&var->node);
    // The unlinked variable is still reached through the derefs that name it; the zero mode is the
    // mark remove_dead_var_uses looks for.
    var->data.mode = 0;
    progress = true;
  }
  return progress;
}

// Removes the derefs of removed variables (marking them with no modes) and
// the stores and copies into them.
bool remove_dead_var_uses(pyr_function_impl *impl)
{
  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type == pyr_instr_type_deref) {
        pyr_deref_instr *deref = pyr_instr_as_deref(instr);
        bool dead;
        if (deref->deref_type == pyr_deref_type_var) {
          dead = deref->var->data.mode == 0;
        } else {
          pyr_instr *parent = pyr_def_instr(deref->parent.def);
          dead = parent->type == pyr_instr_type_deref && pyr_instr_as_deref(parent)->modes == 0;
        }
        if (dead) {
          // The mark must outlive the removal: child derefs and stores visited later look at this
          // instruction through their source and go only if its modes are zero.
          deref->modes = 0;
          pyr_instr_remove_v(instr);
          progress = true;
        }
      } else if (instr->type == pyr_instr_type_intrinsic) {
        pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
        if (intr->intrinsic != pyr_intrinsic_store_deref && intr->intrinsic != pyr_intrinsic_copy_deref)
          continue;
        // Testing the destination is enough: a copy that reads a variable makes it live, so a
        // removed variable is never a copy's source.
        pyr_instr *dst = pyr_def_instr(intr->src[0].def);
        if (dst->type == pyr_instr_type_deref && pyr_instr_as_deref(dst)->modes == 0) {
          pyr_instr_remove_v(instr);
          progress = true;
        }
      }
    }
  }
  return pyr_progress(progress, impl,
                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

} // namespace

bool pyr_remove_dead_variables(pyr_shader *shader, uint32_t modes,
                               const pyr_remove_dead_variables_options *options)
{
  set live;
  _zuna_set_init(&live, nullptr, _zuna_hash_pointer, _zuna_key_pointer_equal);
  gather_live_vars(shader, &live);

  bool progress = false;
  // Function temporaries sit in each body's own list and the other modes in the shader's list,
  // hence two separate passes over the same live set.
  if (modes & ~uint32_t(pyr_var_function_temp))
    progress |= remove_dead_vars(&shader->variables, modes, &live, options);
  if (modes & pyr_var_function_temp) {
    pyr_foreach_function_impl(impl, shader)
        progress |= remove_dead_vars(&impl->locals, pyr_var_function_temp, &live, options);
  }
  _zuna_set_fini(&live, nullptr);

  if (!progress) {
    pyr_shader_preserve_all_metadata(shader);
    return false;
  }
  // Runs over all bodies, since a removed shader-level variable may be written in several of them.
  // The result is already known to be true.
  pyr_foreach_function_impl(impl, shader) remove_dead_var_uses(impl);
  return true;
}
