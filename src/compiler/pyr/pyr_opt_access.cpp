// Read-only and write-only buffers and images: when the whole shader only
// reads (or only writes) a kind of memory, its variables and accesses say so,
// and read-only accesses that are not volatile may be reordered.
#include <unordered_set>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Variable access is cut to these low nine bits when process_variable computes the new flags, so
// any higher bit is dropped.
constexpr uint32_t access_bits = (1u << 9) - 1;

// Filled by gather over the whole shader, then only read while flags are added. The booleans
// describe a whole kind of memory; the sets name single variables and matter only for restrict
// ones.
struct access_state {
  pyr_shader *shader;
  std::unordered_set<pyr_variable *> written_vars, read_vars;
  bool buffers_read = false, buffers_written = false, images_read = false, images_written = false;
  uint32_t available_modes = 0, visible_modes = 0;
  bool has_shader_calls = false;
};

// Climbs from an element or member access to the variable it starts from. The result is null when
// the chain does not end at a variable, and callers then fall back on the deref's own type.
pyr_variable *root_var(pyr_deref_instr *d)
{
  while (d && d->deref_type != pyr_deref_type_var)
    d = pyr_src_as_deref(d->parent);
  return d ? d->var : nullptr;
}

// Image variables of buffer dimension count as buffers.
bool type_is_buffer_image(const glsl_type *type)
{
  type = glsl_without_array(type);
  return glsl_type_is_image(type) && glsl_get_sampler_dim(type) == GLSL_SAMPLER_DIM_BUF;
}

// Buffer images share the read and write flags of storage buffers, so a store through one also
// keeps the other from becoming read-only.
bool var_is_buffer(const pyr_variable *var)
{
  return var->data.mode == pyr_var_mem_ssbo || type_is_buffer_image(var->type);
}

// An opcode in neither this list nor is_load counts as both a read and a write. That is how
// atomics are handled, so leaving an opcode out costs optimization, while listing it wrongly would
// hide an access.
bool is_store(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_store_deref:
  case pyr_intrinsic_image_deref_store:
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_image_heap_store:
    return true;
  default:
    return false;
  }
}

bool is_load(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_transpose_amd:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_sparse_load:
    return true;
  default:
    return false;
  }
}

// Flags are only ever raised, so the order in which instructions are visited does not matter.
void note(access_state &s, bool buffer, pyr_intrinsic_op op)
{
  bool &read = buffer ? s.buffers_read : s.images_read;
  bool &written = buffer ? s.buffers_written : s.images_written;
  read |= !is_store(op);
  written |= !is_load(op);
}

void note_var(access_state &s, pyr_variable *var, pyr_intrinsic_op op)
{
  if (!is_store(op))
    s.read_vars.insert(var);
  if (!is_load(op))
    s.written_vars.insert(var);
}

// Returns null when the binding cannot be traced, so callers have to be ready for an unknown
// variable.
pyr_variable *binding_var(access_state &s, pyr_src src)
{
  pyr_binding binding = pyr_chase_binding(src);
  return binding.success ? pyr_get_binding_variable(s.shader, binding) : nullptr;
}

// Records what one instruction does to memory without changing it. Anything that reads or writes
// buffers or images has to be noted here, or process_variable and process_intrinsic could mark
// written memory as read-only.
void gather(access_state &s, pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_op op = intr->intrinsic;
  switch (op) {
  case pyr_intrinsic_barrier:
    // Barriers of subgroup scope or narrower are ignored. For wider ones the memory modes are
    // collected, and allowed consults them when shader calls are involved.
    if (pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SCOPE) > SCOPE_SUBGROUP) {
      const uint32_t sem = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SEMANTICS));
      const uint32_t modes = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES));
      if (sem & PYR_MEMORY_MAKE_AVAILABLE)
        s.available_modes |= modes;
      if (sem & PYR_MEMORY_MAKE_VISIBLE)
        s.visible_modes |= modes;
    }
    break;
  case pyr_intrinsic_bindless_image_atomic:
  case pyr_intrinsic_bindless_image_atomic_swap:
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_samples_identical:
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_image_heap_atomic:
  case pyr_intrinsic_image_heap_atomic_swap:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_samples_identical:
  case pyr_intrinsic_image_heap_sparse_load:
  case pyr_intrinsic_image_heap_store:
    note(s, pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM) == GLSL_SAMPLER_DIM_BUF, op);
    break;
  case pyr_intrinsic_deref_atomic:
  case pyr_intrinsic_deref_atomic_swap:
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_transpose_amd:
  case pyr_intrinsic_store_deref: {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    if (!(deref->modes & (pyr_var_mem_ssbo | pyr_var_mem_global)))
      break;
    note(s, true, op);
    // Accesses that are or may be through global pointers raise the shared buffer flags but cannot
    // be pinned to a variable.
    if (deref->modes != pyr_var_mem_ssbo)
      break;
    if (pyr_variable *var = binding_var(s, intr->src[0])) {
      note_var(s, var, op);
    } else {
      // The access could reach any storage buffer, so it is charged to all of them. Otherwise a
      // restrict variable might look unwritten although this store hits it.
      pyr_foreach_shader_variable(var, s.shader) {
        if (var->data.mode == pyr_var_mem_ssbo)
          note_var(s, var, op);
      }
    }
    break;
  }
  case pyr_intrinsic_execute_callable:
  case pyr_intrinsic_trace_ray:
    s.has_shader_calls = true;
    break;
  case pyr_intrinsic_image_deref_atomic:
  case pyr_intrinsic_image_deref_atomic_swap:
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_samples_identical:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_deref_store: {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    pyr_variable *var = root_var(deref);
    note(s, type_is_buffer_image(var ? var->type : deref->type), op);
    if (var && (var->data.mode == pyr_var_image || var->data.mode == pyr_var_uniform))
      note_var(s, var, op);
    break;
  }
  default:
    break;
  }
}

// With shader calls, other shaders can touch the same memory while this one is in flight, so its
// own accesses do not tell the whole story. Coherent memory is then left alone, as is memory named
// by a make-visible barrier for read-only, or by a make-available barrier for write-only.
bool allowed(const access_state &s, uint32_t access, uint32_t mode, bool for_readonly)
{
  if (!s.has_shader_calls)
    return true;
  return !(access & ACCESS_COHERENT) && !((for_readonly ? s.visible_modes : s.available_modes) & mode);
}

// Adds flags to a storage buffer or image variable and reports whether its access changed. Flags
// already present are kept, within the access_bits mask.
bool process_variable(access_state &s, pyr_variable *var)
{
  const uint32_t mode = var->data.mode;
  if (!(mode == pyr_var_mem_ssbo || mode == pyr_var_image ||
        (mode == pyr_var_uniform && glsl_type_is_image(glsl_without_array(var->type)))))
    return false;
  const uint32_t access = var->data.access;
  if (access & ACCESS_CAN_REORDER)
    return false;
  const bool buffer = var_is_buffer(var);
  const bool written = buffer ? s.buffers_written : s.images_written;
  const bool read = buffer ? s.buffers_read : s.images_read;
  const bool restrict_ = access & ACCESS_RESTRICT;
  uint32_t out = access;
  if (!(access & ACCESS_NON_WRITEABLE) && allowed(s, access, mode, true) &&
      (!written || (restrict_ && !s.written_vars.count(var))))
    out |= ACCESS_NON_WRITEABLE;
  if (!(access & ACCESS_NON_READABLE) && allowed(s, access, mode, false) &&
      (!read || (restrict_ && !s.read_vars.count(var))))
    out |= ACCESS_NON_READABLE;
  out &= access_bits;
  if (out == access)
    return false;
  var->data.access = out;
  return true;
}

// Derives the flags of one load or store from three sources: its own access, its variable if the
// binding is known, and the shader-wide record. Atomics are not handled and keep their access
// unchanged.
bool process_intrinsic(access_state &s, pyr_intrinsic_instr *intr)
{
  const pyr_intrinsic_op op = intr->intrinsic;
  uint32_t access = uint32_t(pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_ACCESS) ? pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS) : 0);
  uint32_t r = access & ACCESS_NON_WRITEABLE, w = access & ACCESS_NON_READABLE;
  // Each case below must set all three or return, since the code after the switch reads them.
  bool written, read;
  uint32_t mode;
  // Picks up flags the variable was declared with or gained in process_variable, including those
  // that rest on restrict and that the shader-wide flags cannot show.
  auto take_var = [&](pyr_variable *var) {
    if (var) {
      r |= var->data.access & ACCESS_NON_WRITEABLE;
      w |= var->data.access & ACCESS_NON_READABLE;
    }
  };
  switch (op) {
  case pyr_intrinsic_image_deref_load:
  case pyr_intrinsic_image_deref_sparse_load:
  case pyr_intrinsic_image_deref_store: {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    pyr_variable *var = root_var(deref);
    const bool buffer = type_is_buffer_image(var ? var->type : deref->type);
    written = buffer ? s.buffers_written : s.images_written;
    read = buffer ? s.buffers_read : s.images_read;
    mode = pyr_var_image;
    take_var(binding_var(s, intr->src[0]));
    break;
  }
  case pyr_intrinsic_bindless_image_load:
  case pyr_intrinsic_bindless_image_sparse_load:
  case pyr_intrinsic_bindless_image_store:
  case pyr_intrinsic_image_heap_load:
  case pyr_intrinsic_image_heap_sparse_load:
  case pyr_intrinsic_image_heap_store: {
    const bool buffer = pyr_intrinsic_get(intr, PYR_INTRINSIC_IMAGE_DIM) == GLSL_SAMPLER_DIM_BUF;
    written = buffer ? s.buffers_written : s.images_written;
    read = buffer ? s.buffers_read : s.images_read;
    mode = pyr_var_image;
    break;
  }
  case pyr_intrinsic_load_deref:
  case pyr_intrinsic_load_deref_transpose_amd:
  case pyr_intrinsic_store_deref: {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    // Exact comparisons are intended: a deref that may point into several kinds of memory matches
    // neither branch and is left alone.
    if (deref->modes == pyr_var_mem_ssbo) {
      written = s.buffers_written;
      read = s.buffers_read;
      mode = pyr_var_mem_ssbo;
      take_var(binding_var(s, intr->src[0]));
    } else if (deref->modes == pyr_var_mem_global) {
      // A global pointer may address memory that is also bound as a buffer or an image, so a write
      // to either kind rules out read-only.
      written = s.buffers_written || s.images_written;
      read = s.buffers_read || s.images_read;
      mode = pyr_var_mem_global;
    } else {
      return false;
    }
    break;
  }
  default:
    return false;
  }
  const bool readonly = r || (!written && allowed(s, access, mode, true));
  const bool writeonly = w || (!read && allowed(s, access, mode, false));
  uint32_t out = access | (readonly ? uint32_t(ACCESS_NON_WRITEABLE) : 0u) | (writeonly ? uint32_t(ACCESS_NON_READABLE) : 0u);
  // A load from a storage buffer in a shader that writes no buffers goes from no flags to
  // non-writeable plus reorderable. A volatile one gets only non-writeable. Write-only status
  // never allows reordering.
  if (readonly && !(access & ACCESS_VOLATILE))
    out |= ACCESS_CAN_REORDER;
  if (out == access)
    return false;
  pyr_intrinsic_set(intr, PYR_INTRINSIC_ACCESS, out);
  return true;
}

} // namespace

// Works in three steps whose order matters: gather from every function, update the variables, then
// update the accesses, which read the variables' new flags.
bool pyr_opt_access(pyr_shader *shader, const pyr_opt_access_options *options)
{
  access_state s;
  s.shader = shader;
  const zuna_shader_stage stage = zuna_shader_stage(shader->info.stage);
  // These stages run as part of another shader's ray or callable invocation, so they count as
  // having shader calls from the start. Other stages get there only when gather meets a trace or
  // callable instruction.
  s.has_shader_calls = stage == ZUNA_SHADER_ANY_HIT || stage == ZUNA_SHADER_CLOSEST_HIT ||
                       stage == ZUNA_SHADER_MISS || stage == ZUNA_SHADER_INTERSECTION ||
                       stage == ZUNA_SHADER_CALLABLE;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          gather(s, pyr_instr_as_intrinsic(instr));
      }
    }
  }
  // For drivers where images and buffers may share memory: a write to either then counts for both.
  // It must come after gathering and before any flag is derived. The per-variable sets are not
  // merged, so restrict variables still rely on their own record.
  if (options && options->merge_images_and_buffers) {
    s.buffers_read = s.images_read = s.buffers_read || s.images_read;
    s.buffers_written = s.images_written = s.buffers_written || s.images_written;
  }

  bool var_progress = false;
  pyr_foreach_shader_variable(var, shader)
    var_progress |= process_variable(s, var);

  bool progress = false;
  // Only access flags change, with no instruction added or removed, so even liveness and loop
  // analysis stay valid.
  constexpr uint32_t preserved = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_live_defs |
                                 pyr_metadata_loop_analysis | pyr_metadata_dominance_lca;
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress = false;
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic)
          impl_progress |= process_intrinsic(s, pyr_instr_as_intrinsic(instr));
      }
    }
    progress |= pyr_progress(impl_progress, impl, preserved);
    // Variables belong to the shader rather than to one function, so a changed variable counts as
    // progress for every function.
    progress |= pyr_progress(var_progress, impl, preserved);
  }
  // The variable result is included separately so that a change is still reported when the shader
  // has no function bodies to loop over.
  return progress || var_progress;
}
