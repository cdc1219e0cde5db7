// Dead code elimination: one backward walk over straight-line code marking
// the values live instructions read; loops with a back edge are walked until
// their header phis gain no newly live source, and only then swept.
#include "compiler/pyr/pyr_opt.h"

namespace {

struct loop_state {
  // Set by a walk of the header when a phi gained a live source from inside
  // the loop: the body must be walked again.
  bool header_phis_changed;
  // The block before the loop being walked; null outside loops.
  pyr_block *preheader;
};

struct dce_state {
  uint32_t *live;
  pyr_list *dead;
};

inline bool is_live(const dce_state &s, const pyr_def *def)
{
  return s.live[def->index / 32] & (1u << (def->index % 32));
}
// Marks a value live; true when it was not yet.
inline bool mark(dce_state &s, const pyr_def *def)
{
  uint32_t &w = s.live[def->index / 32];
  const uint32_t bit = 1u << (def->index % 32);
  const bool was = w & bit;
  w |= bit;
  return !was;
}

// Live by itself, or its value is: one switch in line, as every
// instruction of every walk asks.
bool instr_is_live(const dce_state &s, pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_call:
  case pyr_instr_type_jump:
  case pyr_instr_type_cmat_call:
    return true;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
    return !(info.flags & PYR_INTRINSIC_CAN_ELIMINATE) || (info.has_dest && is_live(s, &intr->def));
  }
  case pyr_instr_type_alu: return is_live(s, &pyr_instr_as_alu(instr)->def);
  case pyr_instr_type_deref: return is_live(s, &pyr_instr_as_deref(instr)->def);
  case pyr_instr_type_tex: return is_live(s, &pyr_instr_as_tex(instr)->def);
  case pyr_instr_type_load_const: return is_live(s, &pyr_instr_as_load_const(instr)->def);
  case pyr_instr_type_undef: return is_live(s, &pyr_instr_as_undef(instr)->def);
  case pyr_instr_type_phi: return is_live(s, &pyr_instr_as_phi(instr)->def);
  }
  pyr_def *def = pyr_instr_def(instr);
  return def && is_live(s, def);
}

// Marks what a live instruction reads; for a phi, true when a source from
// inside the loop being walked became live.
bool mark_sources(dce_state &s, pyr_instr *instr, const loop_state &loop)
{
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
      mark(s, alu->src[i].src.def);
    return false;
  }
  case pyr_instr_type_deref: {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type == pyr_deref_type_var)
      return false;
    mark(s, d->parent.def);
    if (d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array)
      mark(s, d->arr.index.def);
    return false;
  }
  case pyr_instr_type_tex: {
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    for (unsigned i = 0; i < tex->num_srcs; i++)
      mark(s, tex->src[i].src.def);
    return false;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    for (unsigned i = 0; i < pyr_intrinsic_infos[intr->intrinsic].num_srcs; i++)
      mark(s, intr->src[i].def);
    return false;
  }
  case pyr_instr_type_call: {
    pyr_call_instr *call = pyr_instr_as_call(instr);
    if (call->indirect_callee.def)
      mark(s, call->indirect_callee.def);
    for (unsigned i = 0; i < call->num_params; i++)
      mark(s, call->params[i].def);
    return false;
  }
  case pyr_instr_type_jump: {
    pyr_jump_instr *jump = pyr_instr_as_jump(instr);
    if (jump->type == pyr_jump_goto_if)
      mark(s, jump->condition.def);
    return false;
  }
  case pyr_instr_type_cmat_call: {
    pyr_cmat_call_instr *call = pyr_instr_as_cmat_call(instr);
    for (unsigned i = 0; i < call->num_params; i++)
      mark(s, call->params[i].def);
    return false;
  }
  case pyr_instr_type_phi: {
    bool changed = false;
    pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) {
      if (mark(s, src->src.def) && src->pred != loop.preheader)
        changed = true;
    }
    return changed;
  }
  default:
    return false;
  }
}

bool dce_block(dce_state &s, pyr_block *block, loop_state &loop)
{
  bool progress = false, phis_changed = false;
  for (pyr_instr *instr = pyr_block_last_instr(block), *prev; instr; instr = prev) {
    prev = pyr_instr_prev(instr);
    const bool live = instr_is_live(s, instr);
    if (live)
      phis_changed |= mark_sources(s, instr, loop);
    if (loop.preheader) {
      instr->pass_flags = live;
    } else if (!live) {
      pyr_instr_remove_v(instr);
      pyr_list_push_tail(s.dead, &instr->node);
      progress = true;
    }
  }
  loop.header_phis_changed = phis_changed;
  return progress;
}

bool dce_cf_list(dce_state &s, pyr_list *list, loop_state &loop);

bool dce_loop(dce_state &s, pyr_loop *nloop, loop_state &outer)
{
  if (!pyr_loop_has_back_edge(nloop)) {
    bool progress = dce_cf_list(s, &nloop->continue_list, outer);
    return dce_cf_list(s, &nloop->body, outer) | progress;
  }
  loop_state inner = {false, pyr_cf_node_as_block(pyr_cf_node_prev(&nloop->cf_node))};
  do {
    dce_cf_list(s, &nloop->continue_list, inner);
    dce_cf_list(s, &nloop->body, inner);
  } while (inner.header_phis_changed);
  if (outer.preheader)
    return false;

  // The outermost loop sweeps its own and its nested loops' dead instructions.
  bool progress = false;
  pyr_block *end = pyr_cf_node_cf_tree_next(&nloop->cf_node);
  for (pyr_block *block = pyr_cf_node_cf_tree_first(&nloop->cf_node); block != end;
       block = pyr_block_cf_tree_next(block)) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->pass_flags)
        continue;
      pyr_instr_remove_v(instr);
      pyr_list_push_tail(s.dead, &instr->node);
      progress = true;
    }
  }
  return progress;
}

bool dce_cf_list(dce_state &s, pyr_list *list, loop_state &loop)
{
  bool progress = false;
  pyr_list_foreach_reverse(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      progress |= dce_block(s, pyr_cf_node_as_block(node), loop);
      break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= dce_cf_list(s, &nif->else_list, loop);
      progress |= dce_cf_list(s, &nif->then_list, loop);
      mark(s, nif->condition.def);
      break;
    }
    case pyr_cf_node_loop:
      progress |= dce_loop(s, pyr_cf_node_as_loop(node), loop);
      break;
    default:
      break;
    }
  }
  return progress;
}

} // namespace

bool pyr_opt_dce(pyr_shader *shader)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    dce_state s;
    s.live = (uint32_t *)rzalloc_size(nullptr, (size_t(impl->ssa_alloc) + 31) / 32 * 4 + 4);
    pyr_list dead;
    pyr_list_init(&dead);
    s.dead = &dead;
    loop_state loop = {false, nullptr};
    bool body_progress = dce_cf_list(s, &impl->body, loop);
    ralloc_free(s.live);
    pyr_instr_free_list(&dead);
    progress |= pyr_progress(body_progress, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance |
                                 pyr_metadata_dominance_lca);
  }
  return progress;
}
