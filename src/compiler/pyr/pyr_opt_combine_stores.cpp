// Store combining: within a block, stores to different components of one
// vector location (masked whole-vector stores and constant-index element
// stores) merge into one masked store where the last of them stood; stores
// whose components are all rewritten go. Each store taking part counts in its
// pass flags how many components it still supplies.
#include <list>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"
#include "compiler/pyr/pyr_var_modes.h"

namespace {


// Walks each block forward with a list of open combos, one for each vector location being written.
// `handle_store` enters a store into its combo and takes the components it rewrites away from
// earlier stores. When an instruction might observe or overwrite such a location, `handle_block`
// flushes the combos concerned, and `combine_stores` turns the latest store of each into one that
// writes all collected components. The counts in the pass flags link these steps: whichever step
// brings a store's count to zero removes it, unless it is the latest. Combos never outlive their
// block.
struct store_combo {
  // The whole vector, even when the store went through a deref of one element.
  pyr_deref_instr *dst;
  // Union of the components written since the combo was opened.
  uint16_t mask;
  // The store that survives a merge and receives the combined value.
  pyr_intrinsic_instr *latest;
  // For each component, the store that supplies it now, or null; a store of several components
  // fills several slots.
  pyr_intrinsic_instr *stores[16];
};

struct combine_state {
  uint32_t modes;
  std::list<store_combo> active; // most recent first
  pyr_function_impl *impl;
  bool progress = false;
};

void remove_store(pyr_intrinsic_instr *store)
{
  pyr_instr_remove_v(&store->instr);
}

void combine_stores(combine_state *st, store_combo *c)
{
  pyr_intrinsic_instr *latest = c->latest;
  const uint32_t latest_mask = uint32_t(pyr_intrinsic_get(latest, PYR_INTRINSIC_WRITE_MASK));
  // The latest store already covers every collected component, so there is nothing to merge in.
  if (!(c->mask & ~latest_mask))
    return;
  pyr_builder b = pyr_builder_create(st->impl);
  // Every earlier store precedes this point in the same block, so the values they wrote are
  // available here.
  b.cursor = pyr_before_instr(&latest->instr);
  const unsigned n = glsl_get_vector_elements(c->dst->type);
  const unsigned bit_size = latest->src[1].def->bit_size;
  pyr_scalar comps[16];
  for (unsigned i = 0; i < n; i++) {
    if (c->mask & (1u << i)) {
      pyr_intrinsic_instr *s = c->stores[i];
      pyr_def *v = s->src[1].def;
      // An element store carries its value in component 0, whereas a whole-vector store has
      // component i at position i.
      comps[i] = {v, v->num_components == 1 ? 0u : i};
      // A store of x and y starts with a count of 2 and goes when its second component is taken.
      // The latest store is spared because the merged vector is written through it.
      if (--s->instr.pass_flags == 0 && s != latest)
        remove_store(s);
    } else {
      // This component was written by no store and stays out of the final write mask, so the
      // undefined value never reaches memory.
      pyr_builder top = pyr_builder_create(st->impl);
      top.cursor = pyr_before_cf_list(&st->impl->body);
      comps[i] = {pyr_undef(&top, 1, bit_size), 0};
    }
  }
  pyr_def *vec = pyr_vec_scalars(&b, comps, n);
  // The latest store wrote a single element, so its deref and component count are widened to the
  // whole vector before it takes a vector value.
  if (latest->src[1].def->num_components == 1 && n > 1) {
    latest->num_components = uint8_t(n);
    pyr_src_rewrite(&latest->src[0], &c->dst->def);
  }
  pyr_src_rewrite(&latest->src[1], vec);
  pyr_intrinsic_set(latest, PYR_INTRINSIC_WRITE_MASK, c->mask);
  st->progress = true;
}

template <typename F>
void flush_if(combine_state *st, F &&pred)
{
  for (auto it = st->active.begin(); it != st->active.end();) {
    if (pred(*it)) {
      combine_stores(st, &*it);
      it = st->active.erase(it);
    } else {
      ++it;
    }
  }
}

void flush_modes(combine_state *st, uint32_t modes)
{
  flush_if(st, [&](const store_combo &c) { return c.dst->modes & modes; });
}

void flush_aliasing(combine_state *st, pyr_deref_instr *d)
{
  flush_if(st, [&](const store_combo &c) { return pyr_compare_derefs(c.dst, d) & pyr_derefs_may_alias_bit; });
}

void flush_aliasing_in_modes(combine_state *st, pyr_deref_instr *d)
{
  if (d && (d->modes & st->modes))
    flush_aliasing(st, d);
}

void handle_store(combine_state *st, pyr_intrinsic_instr *store)
{
  pyr_deref_instr *d = pyr_src_as_deref(store->src[0]);
  if (!d)
    return;
  if (pyr_intrinsic_get(store, PYR_INTRINSIC_ACCESS) & ACCESS_VOLATILE) {
    // A volatile store never joins a combo, but pending stores it may alias have to be written out
    // ahead of it to keep their order.
    flush_aliasing_in_modes(st, d);
    return;
  }
  if (!(d->modes & st->modes))
    return;
  uint32_t mask;
  pyr_deref_instr *dst;
  pyr_deref_instr *parent = pyr_deref_instr_parent(d);
  if (glsl_type_is_vector(d->type)) {
    mask = uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK));
    dst = d;
  } else if (d->deref_type == pyr_deref_type_array && parent && glsl_type_is_vector(parent->type) &&
             pyr_src_is_const(d->arr.index)) {
    uint64_t c = pyr_src_as_uint(d->arr.index);
    // A constant index past the end, such as element 5 of a four-component vector, names no
    // component, so the store is dropped.
    if (c >= glsl_get_vector_elements(parent->type)) {
      remove_store(store);
      st->progress = true;
      return;
    }
    // Element 2 gives mask 0b100 on the parent vector, the same form a masked whole-vector store
    // has.
    mask = 1u << c;
    dst = parent;
  } else {
    // A target that is neither a vector nor an element at a known index, for example v[i], cannot
    // be tracked by component, so the combos it may touch are closed first.
    flush_aliasing(st, d);
    return;
  }

  store_combo *combo = nullptr;
  for (store_combo &c : st->active) {
    if (pyr_compare_derefs(c.dst, dst) & pyr_derefs_equal_bit) {
      combo = &c;
      break;
    }
  }
  if (!combo) {
    // The empty braces zero the mask and all sixteen store slots, which the code below relies on.
    st->active.push_front(store_combo{});
    combo = &st->active.front();
    combo->dst = dst;
  }
  combo->latest = store;
  combo->mask |= uint16_t(mask);
  // Starts the count at the number of components written; later stores and `combine_stores` count
  // it down.
  store->instr.pass_flags = uint8_t(__builtin_popcount(mask));
  for (unsigned i = 0; i < 16; i++) {
    if (!(mask & (1u << i)))
      continue;
    if (pyr_intrinsic_instr *prev = combo->stores[i]) {
      // If a store of xyz (mask 0b111, count 3) is followed by a store of x, the first drops to
      // mask 0b110 and count 2. Element stores start at 1, so they are removed here and never
      // reach the mask edit.
      if (--prev->instr.pass_flags == 0) {
        remove_store(prev);
      } else {
        pyr_intrinsic_set(prev, PYR_INTRINSIC_WRITE_MASK,
                          uint32_t(pyr_intrinsic_get(prev, PYR_INTRINSIC_WRITE_MASK)) & ~(1u << i));
      }
      st->progress = true;
    }
    combo->stores[i] = store;
  }
}

void handle_block(combine_state *st, pyr_block *block)
{
  const uint32_t m = st->modes;
  pyr_foreach_instr_safe(instr, block) {
    if (instr->type == pyr_instr_type_call || instr->type == pyr_instr_type_cmat_call) {
      if (m & pyr_call_modes)
        flush_modes(st, pyr_call_modes);
      continue;
    }
    if (instr->type != pyr_instr_type_intrinsic)
      continue;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    switch (intr->intrinsic) {
    case pyr_intrinsic_barrier:
      if (pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_SEMANTICS) & 6) {
        uint32_t modes = uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_MEMORY_MODES));
        if (modes & m)
          flush_modes(st, modes);
      }
      break;
    case pyr_intrinsic_copy_deref:
    // A copy overwrites its first operand and reads its second, so pending stores to either must
    // land before it.
    case pyr_intrinsic_memcpy_deref:
      flush_aliasing_in_modes(st, pyr_src_as_deref(intr->src[0]));
      flush_aliasing_in_modes(st, pyr_src_as_deref(intr->src[1]));
      break;
    // Merging moves earlier writes down to the latest store. With a store of x, a load and a store
    // of y, the write of x would slip past the load unless the combo is closed here.
    case pyr_intrinsic_load_deref:
    case pyr_intrinsic_deref_atomic:
    case pyr_intrinsic_deref_atomic_swap: flush_aliasing_in_modes(st, pyr_src_as_deref(intr->src[0])); break;
    case pyr_intrinsic_load_deref_block_intel:
    case pyr_intrinsic_load_deref_transpose_amd:
    case pyr_intrinsic_store_deref_block_intel: {
      pyr_deref_instr *d = pyr_src_as_deref(intr->src[0]);
      // Climbs to the root of the chain so that combos on any part of the same variable are
      // compared, not just those on the element named.
      while (d && pyr_deref_instr_parent(d))
        d = pyr_deref_instr_parent(d);
      flush_aliasing_in_modes(st, d);
      break;
    }
    case pyr_intrinsic_emit_vertex:
    case pyr_intrinsic_emit_vertex_with_counter:
      if (m & pyr_var_shader_out)
        flush_modes(st, pyr_var_shader_out);
      break;
    case pyr_intrinsic_execute_callable:
    case pyr_intrinsic_rt_execute_callable:
    case pyr_intrinsic_rt_trace_ray:
    case pyr_intrinsic_trace_ray:
      flush_aliasing_in_modes(st, pyr_src_as_deref(*pyr_get_shader_call_payload_src(intr)));
      break;
    case pyr_intrinsic_ignore_ray_intersection:
    case pyr_intrinsic_terminate_ray:
      if (m & pyr_ray_end_modes)
        flush_modes(st, pyr_ray_end_modes);
      break;
    case pyr_intrinsic_report_ray_intersection:
      if (m & pyr_ray_report_modes)
        flush_modes(st, pyr_ray_report_modes);
      break;
    case pyr_intrinsic_store_deref: handle_store(st, intr); break;
    default: break;
    }
  }
  // Closes whatever is still open, so the next block starts with an empty list.
  flush_modes(st, m);
}

} // namespace

bool pyr_opt_combine_stores(pyr_shader *shader, uint32_t modes)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    combine_state st;
    st.modes = modes;
    st.impl = impl;
    for (pyr_block *block = pyr_start_block(impl); block; block = pyr_block_cf_tree_next(block))
      handle_block(&st, block);
    pyr_progress(st.progress, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    any |= st.progress;
  }
  return any;
}
