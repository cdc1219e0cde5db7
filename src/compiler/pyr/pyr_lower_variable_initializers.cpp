// Implicit initial values as explicit code at the top of a shader: variable
// initializers become stores, and compute shaders can zero their whole shared
// memory cooperatively before anything else runs.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"

namespace {

// Two separate passes put initial values into code at the head of functions. The first turns
// constant and pointer initializers into stores and clears them, using the entry point for
// shader-wide variables and each function for its own locals. The second lets every invocation
// zero its own chunks of shared memory, looping when one chunk each does not cover it or the
// workgroup size is variable, and closes with a workgroup barrier.
constexpr uint32_t handled_modes =
    pyr_var_shader_temp | pyr_var_shader_out | pyr_var_system_value | pyr_var_function_temp;
// Acquire and release semantics of a barrier.
constexpr uint32_t acquire_release = 0x3;

// Walks the type and the constant's elements in step until it reaches vectors or scalars. A
// cooperative matrix is the exception: it is constructed from one scalar value instead of being
// stored element by element.
void build_constant_load(pyr_builder *b, pyr_deref_instr *deref, const pyr_constant *c)
{
  const glsl_type *type = deref->type;
  if (glsl_type_is_cmat(type)) {
    const glsl_type *elem = glsl_get_cmat_element(type);
    pyr_def *v = pyr_build_imm(b, 1, glsl_get_bit_size(elem), c->values);
    _pyr_build_cmat_construct(b, &deref->def, v);
  } else if (glsl_type_is_vector_or_scalar(type)) {
    pyr_def *v = pyr_build_imm(b, glsl_get_vector_elements(type), glsl_get_bit_size(type), c->values);
    _pyr_build_store_deref(b, &deref->def, v, {.write_mask = pyr_component_mask(v->num_components)});
  } else if (glsl_type_is_struct_or_ifc(type)) {
    for (unsigned i = 0; i < glsl_get_length(type); i++)
      build_constant_load(b, pyr_build_deref_struct(b, deref, i), c->elements[i]);
  } else {
    for (unsigned i = 0; i < glsl_get_length(type); i++)
      build_constant_load(b, pyr_build_deref_array_imm(b, deref, i), c->elements[i]);
  }
}

bool lower_const_initializer(pyr_builder *b, pyr_list *vars, uint32_t modes)
{
  bool progress = false;
  pyr_foreach_variable(var, vars) {
    if (!(var->data.mode & modes))
      continue;
    if (var->constant_initializer) {
      build_constant_load(b, pyr_build_deref_var(b, var), var->constant_initializer);
      // Clearing the initializer keeps a second run from emitting the same store again.
      var->constant_initializer = nullptr;
      progress = true;
    } else if (var->pointer_initializer) {
      // The value stored is the deref of the other variable, that is its address and not its
      // contents.
      pyr_deref_instr *src = pyr_build_deref_var(b, var->pointer_initializer);
      pyr_deref_instr *dst = pyr_build_deref_var(b, var);
      _pyr_build_store_deref(b, &dst->def, &src->def, {.write_mask = pyr_component_mask(src->def.num_components)});
      var->pointer_initializer = nullptr;
      progress = true;
    }
  }
  return progress;
}

} // namespace

bool pyr_lower_variable_initializers(pyr_shader *shader, uint32_t modes)
{
  const bool globals = modes & (pyr_var_shader_temp | pyr_var_shader_out | pyr_var_system_value);
  const bool locals = modes & pyr_var_function_temp;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress = false;
    if (globals || locals) {
      pyr_builder b = pyr_builder_at(pyr_before_cf_list(&impl->body));
      // Shader-wide variables are set up once, in the entry point; in other functions the stores
      // would reset them on each call.
      if (globals && impl->function->is_entrypoint)
        impl_progress |= lower_const_initializer(&b, &shader->variables, modes & handled_modes);
      if (locals)
        impl_progress |= lower_const_initializer(&b, &impl->locals, pyr_var_function_temp);
    }
    pyr_progress(impl_progress, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_live_defs |
                     pyr_metadata_dominance_lca);
    progress |= impl_progress;
  }
  return progress;
}

bool pyr_zero_initialize_shared_memory(pyr_shader *shader, unsigned shared_size, unsigned chunk_size)
{
  pyr_function_impl *entry = nullptr;
  pyr_foreach_function_impl(impl, shader) {
    if (impl->function->is_entrypoint)
      entry = impl;
  }
  if (!entry)
    return false;
  pyr_builder b = pyr_builder_at(pyr_before_cf_list(&entry->body));
  // A chunk is stored as one vector of 32-bit words: a chunk_size of 16 gives four components.
  const unsigned words = chunk_size / 4;
  // Invocation i starts at byte i * chunk_size, so no two invocations write the same chunk.
  pyr_def *first = pyr_imul_imm(&b, _pyr_build_load_local_invocation_index(&b), chunk_size);
  pyr_def *zero = pyr_imm_zero(&b, words, 32);
  const _pyr_store_shared_indices store = {
      .base = 0, .write_mask = pyr_component_mask(words), .align_mul = chunk_size, .align_offset = 0};

  const uint16_t *wg = shader->info.workgroup_size;
  // The stride is what the whole workgroup covers in one round. With 16-byte chunks and a 4x1x1
  // workgroup it is 64; for a shared_size of 96 that is too little, so the loop is used and
  // invocation 1 writes at 16 and 80, then stops at 144.
  const uint32_t fixed_stride = chunk_size * wg[0] * wg[1] * wg[2];
  if (shader->info.workgroup_size_variable || fixed_stride < shared_size) {
    // A size only known at run time is read then; a stride that comes out
    // as 0 steps by one chunk rather than looping forever.
    pyr_def *stride;
    if (shader->info.workgroup_size_variable) {
      pyr_def *size = _pyr_build_load_workgroup_size(&b);
      pyr_def *count = pyr_imul(&b, pyr_imul(&b, pyr_channel(&b, size, 0), pyr_channel(&b, size, 1)),
                                pyr_channel(&b, size, 2));
      stride = pyr_imul_imm(&b, count, chunk_size);
      stride = pyr_bcsel(&b, pyr_ieq(&b, stride, pyr_imm_int(&b, 0)), pyr_imm_int(&b, int32_t(chunk_size)), stride);
    } else {
      stride = pyr_imm_int(&b, int32_t(fixed_stride ? fixed_stride : chunk_size));
    }
    pyr_variable *it = pyr_local_variable_create(entry, &glsl_type_builtin_uint, "zero_init_iterator");
    pyr_store_var(&b, it, first, 1);
    pyr_loop *loop = pyr_push_loop(&b);
    pyr_def *offset = pyr_load_var(&b, it);
    // Testing before the store lets an invocation that starts at or beyond the end write nothing.
    struct pyr_if *done = pyr_push_if(&b, pyr_uge(&b, offset, pyr_imm_int(&b, int32_t(shared_size))));
    pyr_jump(&b, pyr_jump_break);
    pyr_pop_if(&b, done);
    _pyr_build_store_shared(&b, zero, offset, store);
    pyr_store_var(&b, it, pyr_iadd(&b, offset, stride), 1);
    pyr_pop_loop(&b, loop);
  } else {
    // One chunk per invocation is enough here; surplus invocations, whose offset is not below
    // shared_size, skip the store.
    struct pyr_if *nif = pyr_push_if(&b, pyr_ult(&b, first, pyr_imm_int(&b, int32_t(shared_size))));
    _pyr_build_store_shared(&b, zero, first, store);
    pyr_pop_if(&b, nif);
  }
  // An invocation may read memory that another one zeroed, so all wait here until the shared
  // writes are done and visible.
  _pyr_build_barrier(&b, {.execution_scope = SCOPE_WORKGROUP,
                          .memory_scope = SCOPE_WORKGROUP,
                          .memory_semantics = acquire_release,
                          .memory_modes = pyr_var_mem_shared});
  // New control flow was added to the entry point, so no metadata is kept.
  pyr_progress(true, entry, pyr_metadata_none);
  return true;
}
