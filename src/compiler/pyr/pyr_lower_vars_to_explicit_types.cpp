// Explicit layouts for the variables of chosen modes: explicit types, byte
// positions in their memory, the memory sizes, and the retyping of the
// derefs that point into them.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"

namespace {

// Lays out variables one after another for each requested mode, asking the callback for sizes and
// alignments, and then walks the functions to place locals and retype derefs with the same
// callback, so that variables and derefs agree. Most positions continue from size counters kept in
// the shader, which end up holding the new totals. Shader temporaries are placed before function
// locals because both grow the scratch size. Shared memory with an explicit layout takes its own
// route.
uint32_t align_up(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

// The callback's alignment of any type (aggregates through their members).
unsigned type_alignment(const glsl_type *t, glsl_type_size_align_cb cb)
{
  unsigned size, align;
  if (glsl_type_is_vector_or_scalar(t))
    cb(t, &size, &align);
  else
    glsl_size_align_handle_array_and_structs(t, cb, &size, &align);
  return align;
}

// Places the variables of exactly `mode` from *offset on.
bool place_variables(pyr_list *vars, uint32_t mode, glsl_type_size_align_cb cb, uint32_t *offset)
{
  bool progress = false;
  pyr_foreach_variable(var, vars) {
    if (var->data.mode != mode)
      continue;
    unsigned size, align;
    const glsl_type *explicit_type = glsl_get_explicit_type_for_size_align(var->type, cb, &size, &align);
    if (explicit_type != var->type)
      var->type = explicit_type;
    // An alignment of 0 (an empty struct) counts as 1, so the variable
    // starts after the earlier ones.
    align = std::max({align, var->data.alignment, 1u});
    // With *offset at 20, a variable of size 12 and alignment 16 goes to byte 32 and leaves
    // *offset at 44.
    var->data.driver_location = align_up(*offset, align);
    *offset = var->data.driver_location + size;
    // Placing a variable counts as progress even if its type was already explicit.
    progress = true;
  }
  return progress;
}

// Explicit shared layout: aliased blocks share one region, the others pack
// after it; types stay as they are.
void place_explicit_shared(pyr_shader *shader, glsl_type_size_align_cb cb)
{
  // The common region needs the largest size and the strictest alignment among the aliased blocks,
  // so these are gathered before anything is placed.
  uint32_t aliased_size = 0, aliased_align = 1;
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode != pyr_var_mem_shared || !var->data.aliased_shared_block)
      continue;
    aliased_size = std::max(aliased_size, glsl_get_explicit_size(var->type, false));
    aliased_align = std::max(aliased_align, uint32_t(type_alignment(var->type, cb)));
  }
  uint32_t offset = shader->info.shared_size, region = 0;
  // From a shared_size of 20, aliased blocks of 64 and 32 bytes with alignment 16 all start at 32,
  // and the other variables follow from 96.
  if (aliased_size) {
    region = align_up(offset, aliased_align);
    offset = region + aliased_size;
  }
  pyr_foreach_shader_variable(var, shader) {
    if (var->data.mode != pyr_var_mem_shared)
      continue;
    if (var->data.aliased_shared_block) {
      var->data.driver_location = region;
      continue;
    }
    unsigned align = type_alignment(var->type, cb);
    var->data.driver_location = align_up(offset, std::max({uint32_t(align), var->data.alignment, 1u}));
    offset = var->data.driver_location + glsl_get_explicit_size(var->type, false);
  }
  shader->info.shared_size = offset;
}

bool retype_derefs(pyr_function_impl *impl, uint32_t modes, glsl_type_size_align_cb cb)
{
  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type != pyr_instr_type_deref)
        continue;
      pyr_deref_instr *deref = pyr_instr_as_deref(instr);
      // A deref can carry several modes; one in common with the request is enough.
      if (!(deref->modes & modes))
        continue;
      unsigned size, align;
      const glsl_type *t = glsl_get_explicit_type_for_size_align(deref->type, cb, &size, &align);
      if (t != deref->type) {
        deref->type = t;
        progress = true;
      }
      if (deref->deref_type == pyr_deref_type_cast) {
        // The stride is the size padded to the alignment, so that consecutive elements stay
        // aligned: size 12 with alignment 16 gives 16. An alignment of 0 leaves the size as it is.
        uint32_t stride = align_up(size, align);
        if (deref->cast.ptr_stride != stride) {
          deref->cast.ptr_stride = stride;
          progress = true;
        }
      }
    }
  }
  return progress;
}

} // namespace

bool pyr_lower_vars_to_explicit_types(pyr_shader *shader, uint32_t modes, glsl_type_size_align_cb cb)
{
  bool progress = false;
  struct row {
    uint32_t mode;
    uint32_t *counter; // start and end, or null: from 0, not stored
  };
  const row rows[] = {
      {pyr_var_uniform, nullptr},
      {pyr_var_mem_global, &shader->global_mem_size},
      {pyr_var_mem_shared, &shader->info.shared_size},
      {pyr_var_shader_temp, &shader->scratch_size},
      {pyr_var_mem_constant, &shader->constant_data_size},
      {pyr_var_shader_call_data, nullptr},
      {pyr_var_ray_hit_attrib, nullptr},
      {pyr_var_mem_task_payload, &shader->info.task_payload_size},
      {pyr_var_mem_node_payload, nullptr},
      {pyr_var_mem_node_payload_in, nullptr},
  };
  for (const row &r : rows) {
    if (!(modes & r.mode))
      continue;
    if (r.mode == pyr_var_mem_shared && shader->info.explicit_shared_layout) {
      place_explicit_shared(shader, cb);
      // With the mode cleared, derefs that point only to shared memory are not retyped below.
      modes &= ~uint32_t(pyr_var_mem_shared);
      continue;
    }
    // Modes with a counter append to what is already allocated; the others start at 0.
    uint32_t offset = r.counter ? *r.counter : 0;
    progress |= place_variables(&shader->variables, r.mode, cb, &offset);
    if (r.counter)
      *r.counter = offset;
    else if (r.mode == pyr_var_uniform)
      shader->num_uniforms = offset;
    else if (r.mode == pyr_var_mem_node_payload)
      shader->info.node_payloads_size = offset;
  }
  pyr_foreach_function_impl(impl, shader) {
    bool changed = false;
    if (modes & pyr_var_function_temp) {
      // Each function continues where the previous one ended, so locals of different functions
      // never overlap, even when one function calls another.
      uint32_t offset = shader->scratch_size;
      changed |= place_variables(&impl->locals, pyr_var_function_temp, cb, &offset);
      shader->scratch_size = offset;
    }
    // Nothing is left to retype if explicit shared memory was the only mode requested.
    if (modes)
      changed |= retype_derefs(impl, modes, cb);
    progress |= changed;
    pyr_progress(changed, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_live_defs |
                     pyr_metadata_loop_analysis | pyr_metadata_dominance_lca);
  }
  return progress;
}
