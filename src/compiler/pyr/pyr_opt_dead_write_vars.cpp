// Dead variable writes: within a block, a store or copy whose components are
// all overwritten before anything may read them goes; so do copies of a
// location onto itself, shared writes made dead across workgroup barriers and
// shared writes still pending where an entry point ends.
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_var_modes.h"

namespace {

constexpr uint32_t mem_acquire = 0x1, mem_release = 0x2;
// A load that can reach nothing but these modes cannot see a pending write, so it skips the walk
// over the list.
constexpr uint32_t never_written_modes =
    pyr_var_system_value | pyr_var_uniform | pyr_var_shader_in | pyr_var_mem_ubo | pyr_var_mem_constant;

// A store or copy met earlier in the block that nothing is known to have read. Dropping the entry
// keeps the instruction in the program; killing it deletes the instruction too.
struct pending_write {
  pyr_intrinsic_instr *instr;
  uint16_t mask;     // components not yet overwritten
  bool covered;      // a later write contained this one
  pyr_deref_instr *dst;
  uint32_t scope;    // largest barrier memory scope passed while live
};

// The list starts afresh for each block, while progress adds up over the whole function.
struct dead_write_state {
  std::vector<pending_write> writes;
  bool progress = false;
};

// The last entry fills the gap, so order is lost. Callers walk from the back, which means the
// entry moved into slot i has already been visited.
void drop(std::vector<pending_write> &w, size_t i)
{
  w[i] = w.back();
  w.pop_back();
}

void kill(dead_write_state *st, size_t i)
{
  pyr_instr_remove_v(&st->writes[i].instr->instr);
  drop(st->writes, i);
  st->progress = true;
}

// Forgets the writes this read may see. Once a write has passed a barrier of subgroup scope or
// wider, the reader may be another invocation with other index values, so comparing the derefs
// proves nothing and a common mode is enough.
void read_of(dead_write_state *st, pyr_deref_instr *d)
{
  for (size_t i = st->writes.size(); i-- > 0;) {
    pending_write &w = st->writes[i];
    if ((w.scope >= SCOPE_SUBGROUP && (w.dst->modes & d->modes)) ||
        (pyr_compare_derefs(d, w.dst) & pyr_derefs_may_alias_bit))
      drop(st->writes, i);
  }
}

void clobber(dead_write_state *st, uint32_t modes)
{
  for (size_t i = st->writes.size(); i-- > 0;)
    if (st->writes[i].dst->modes & modes)
      drop(st->writes, i);
}

// Only a write whose whole destination lies within d loses components. A pending mask of 0b0011
// followed by a store of 0b0110 leaves 0b0001; a further store of 0b0001 leaves zero and the first
// write is killed.
void overwrite(dead_write_state *st, pyr_deref_instr *d, uint16_t mask)
{
  for (size_t i = st->writes.size(); i-- > 0;) {
    pending_write &w = st->writes[i];
    if (!(pyr_compare_derefs(d, w.dst) & pyr_derefs_a_contains_b_bit))
      continue;
    w.mask &= uint16_t(~mask);
    w.covered = true;
    // After a wider barrier another invocation may still read the old value, so the write waits
    // for handle_barrier to decide.
    if (w.mask == 0 && w.scope <= SCOPE_INVOCATION)
      kill(st, i);
  }
}


void handle_barrier(dead_write_state *st, pyr_intrinsic_instr *intr)
{
  const uint32_t sem = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SEMANTICS));
  const uint32_t modes = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES));
  // Without release semantics the barrier does not publish earlier writes, so the list is left as
  // it is.
  if (!(sem & mem_release))
    return;
  const uint32_t mem_scope = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SCOPE));
  const uint32_t exec_scope = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_EXECUTION_SCOPE));
  const bool arrive = sem & 0x10, wait = sem & 0x20;
  const bool workgroup = (sem & mem_acquire) && (modes & pyr_var_mem_shared) && arrive == wait &&
                         (exec_scope >= mem_scope || exec_scope >= SCOPE_WORKGROUP);
  if (!workgroup) {
    clobber(st, modes);
    return;
  }
  clobber(st, modes & ~uint32_t(pyr_var_mem_shared));
  // Say A is stored, a workgroup barrier raises its scope, and B then overwrites it fully: A now
  // has no components left but stays listed. A second barrier of the same scope kills A, as any
  // load of shared memory in between would have dropped it. B survives with its scope raised.
  for (size_t i = st->writes.size(); i-- > 0;) {
    pending_write &w = st->writes[i];
    if (!(w.dst->modes & pyr_var_mem_shared))
      continue;
    // An aggregate copy starts with no components: it is dead here only once
    // a later write covered it.
    if (w.mask || !w.covered || w.scope > mem_scope)
      w.scope = std::max(w.scope, mem_scope);
    else
      kill(st, i);
  }
}

// Whether nothing but empty blocks follow on the way to the end of the body.
bool leads_to_end(pyr_block *block)
{
  for (pyr_block *b = block;;) {
    // Within a loop the block may run again and read what it wrote, so the end of the function is
    // not certain to come next.
    if (b->cf_node.parent->type == pyr_cf_node_loop)
      return false;
    if (b->successors[1])
      return false;
    pyr_block *next = b->successors[0];
    if (!next || next == b->impl->end_block)
      return true;
    if (!pyr_list_is_empty(&next->instr_list))
      return false;
    b = next;
  }
}

void handle_block(dead_write_state *st, pyr_function_impl *impl, pyr_block *block)
{
  st->writes.clear();
  pyr_foreach_instr_safe(instr, block) {
    // The callee may read any memory of these modes, so such writes must stay.
    if (instr->type == pyr_instr_type_call || instr->type == pyr_instr_type_cmat_call) {
      clobber(st, pyr_call_modes);
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_load_deref:
    case pyr_intrinsic_deref_atomic:
    case pyr_intrinsic_deref_atomic_swap:
      if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]); d && (d->modes & ~never_written_modes))
        read_of(st, d);
      break;
    case pyr_intrinsic_load_deref_transpose_amd:
      if (pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]))
        clobber(st, d->modes);
      break;
    case pyr_intrinsic_memcpy_deref: {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]), *s = pyr_src_as_deref(intr->src[1]);
      clobber(st, (d ? d->modes : pyr_var_all) | (s ? s->modes : pyr_var_all));
      break;
    }
    case pyr_intrinsic_emit_vertex:
    // The emitted vertex takes the current output values, which counts as a read of all of them.
    case pyr_intrinsic_emit_vertex_with_counter: clobber(st, pyr_var_shader_out); break;
    case pyr_intrinsic_execute_callable:
    case pyr_intrinsic_rt_execute_callable:
    case pyr_intrinsic_trace_ray:
    case pyr_intrinsic_rt_trace_ray:
      if (pyr_deref_instr *d = pyr_src_as_deref(*pyr_get_shader_call_payload_src(intr)))
        read_of(st, d);
      break;
    case pyr_intrinsic_barrier: handle_barrier(st, intr); break;
    case pyr_intrinsic_store_deref: {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      if (!d)
        break;
      // A volatile store is not entered in the list, so it cannot be removed later. Treating it as
      // a read of its target also protects the writes before it.
      if (pyr_access_is_volatile(uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS)))) {
        read_of(st, d);
        break;
      }
      uint16_t mask = uint16_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_WRITE_MASK));
      // Older writes are trimmed before the store joins the list; the other way round it would
      // cover itself.
      overwrite(st, d, mask);
      st->writes.push_back({intr, mask, false, d, 0});
      break;
    }
    case pyr_intrinsic_copy_deref: {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]), *s = pyr_src_as_deref(intr->src[1]);
      if (!d || !s)
        break;
      if (pyr_access_is_volatile(uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_DST_ACCESS)))) {
        read_of(st, s);
        read_of(st, d);
        break;
      }
      // Tested before read_of, so a copy that does nothing does not keep earlier writes to the
      // same place alive.
      if (pyr_compare_derefs(s, d) & pyr_derefs_equal_bit) {
        pyr_instr_remove_v(instr);
        st->progress = true;
        break;
      }
      uint16_t full = uint16_t(pyr_component_mask(glsl_get_vector_elements(d->type)));
      // The source is read before the destination changes, so writes feeding the copy must leave
      // the list before overwrite runs.
      read_of(st, s);
      overwrite(st, d, full);
      st->writes.push_back({intr, full, false, d, 0});
      break;
    }
    default: break;
    }
  }

  if (impl->function->is_entrypoint && leads_to_end(block)) {
    for (size_t i = st->writes.size(); i-- > 0;)
      if (st->writes[i].dst->modes == pyr_var_mem_shared)
        kill(st, i);
  }
}

} // namespace

bool pyr_opt_dead_write_vars(pyr_shader *shader)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_metadata_require(impl, pyr_metadata_block_index);
    dead_write_state st;
    for (pyr_block *block = pyr_start_block(impl); block; block = pyr_block_cf_tree_next(block))
      handle_block(&st, impl, block);
    // Only instructions were removed, never blocks, so block indices and dominance still hold.
    pyr_progress(st.progress, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    any |= st.progress;
  }
  return any;
}
