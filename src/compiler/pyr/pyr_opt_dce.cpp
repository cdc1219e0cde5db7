// Dead code elimination: one backward walk over the code marking the values
// live instructions read. Only the values header phis take around a back edge
// are met before they are known live; they and what they read are marked
// once the loop is walked, and the outermost loop then sweeps its dead.
// Structured bodies go from their unread instructions instead, unless a
// header phi something reads may be dead.
#include <vector>

#include "compiler/pyr/pyr_opt.h"

namespace {

struct dce_state {
  uint32_t *live;
  pyr_list *dead;
  // Instructions made live after the walk passed them: their sources are
  // still to be marked.
  std::vector<pyr_instr *> pending;
};

// The bits by value index of each set the pass keeps.
inline bool dce_value_bit(const uint32_t *bits, const pyr_def *def)
{
  return bits[def->index / 32] & (1u << (def->index % 32));
}
inline void dce_set_value_bit(uint32_t *bits, const pyr_def *def) { bits[def->index / 32] |= 1u << (def->index % 32); }

inline bool is_live(const dce_state &s, const pyr_def *def) { return dce_value_bit(s.live, def); }
// Marks a value live; true when it was not yet.
inline bool mark(dce_state &s, const pyr_def *def)
{
  const bool was = dce_value_bit(s.live, def);
  dce_set_value_bit(s.live, def);
  return !was;
}

// With `close`, a value newly live has its own sources marked in turn.
template <bool close>
inline void mark_src(dce_state &s, pyr_def *def)
{
  if (mark(s, def) && close)
    s.pending.push_back(pyr_def_instr(def));
}

// Live by itself, or its value is in `live` (by value index): one switch in
// line, as every instruction of every walk asks.
[[gnu::always_inline]] inline bool instr_is_live(const uint32_t *live, pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_call:
  case pyr_instr_type_jump:
  case pyr_instr_type_cmat_call:
    return true;
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
    return !(info.flags & PYR_INTRINSIC_CAN_ELIMINATE) || (info.has_dest && dce_value_bit(live, &intr->def));
  }
  case pyr_instr_type_alu: return dce_value_bit(live, &pyr_instr_as_alu(instr)->def);
  case pyr_instr_type_deref: return dce_value_bit(live, &pyr_instr_as_deref(instr)->def);
  case pyr_instr_type_tex: return dce_value_bit(live, &pyr_instr_as_tex(instr)->def);
  case pyr_instr_type_load_const: return dce_value_bit(live, &pyr_instr_as_load_const(instr)->def);
  case pyr_instr_type_undef: return dce_value_bit(live, &pyr_instr_as_undef(instr)->def);
  case pyr_instr_type_phi: return dce_value_bit(live, &pyr_instr_as_phi(instr)->def);
  }
  pyr_def *def = pyr_instr_def(instr);
  return def && dce_value_bit(live, def);
}

// Marks what a live instruction reads.
template <bool close>
void mark_sources(dce_state &s, pyr_instr *instr)
{
  switch (instr->type) {
  case pyr_instr_type_alu: {
    pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const unsigned n = pyr_op_infos[alu->op].num_inputs;
    for (unsigned i = 0; i < n; i++)
      mark_src<close>(s, alu->src[i].src.def);
    return;
  }
  case pyr_instr_type_deref: {
    pyr_deref_instr *d = pyr_instr_as_deref(instr);
    if (d->deref_type == pyr_deref_type_var)
      return;
    mark_src<close>(s, d->parent.def);
    if (d->deref_type == pyr_deref_type_array || d->deref_type == pyr_deref_type_ptr_as_array)
      mark_src<close>(s, d->arr.index.def);
    return;
  }
  case pyr_instr_type_tex: {
    pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    for (unsigned i = 0; i < tex->num_srcs; i++)
      mark_src<close>(s, tex->src[i].src.def);
    return;
  }
  case pyr_instr_type_intrinsic: {
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    const unsigned n = pyr_intrinsic_infos[intr->intrinsic].num_srcs;
    for (unsigned i = 0; i < n; i++)
      mark_src<close>(s, intr->src[i].def);
    return;
  }
  case pyr_instr_type_call: {
    pyr_call_instr *call = pyr_instr_as_call(instr);
    if (call->indirect_callee.def)
      mark_src<close>(s, call->indirect_callee.def);
    for (unsigned i = 0; i < call->num_params; i++)
      mark_src<close>(s, call->params[i].def);
    return;
  }
  case pyr_instr_type_jump: {
    pyr_jump_instr *jump = pyr_instr_as_jump(instr);
    if (jump->type == pyr_jump_goto_if)
      mark_src<close>(s, jump->condition.def);
    return;
  }
  case pyr_instr_type_cmat_call: {
    pyr_cmat_call_instr *call = pyr_instr_as_cmat_call(instr);
    for (unsigned i = 0; i < call->num_params; i++)
      mark_src<close>(s, call->params[i].def);
    return;
  }
  case pyr_instr_type_phi:
    pyr_foreach_phi_src(src, pyr_instr_as_phi(instr)) mark_src<close>(s, src->src.def);
    return;
  default:
    return;
  }
}

// Inside a loop with a back edge nothing is removed yet: a value the walk
// found dead may still be read around the back edge.
bool dce_block(dce_state &s, pyr_block *block, bool in_loop)
{
  bool progress = false;
  for (pyr_instr *instr = pyr_block_last_instr(block), *prev; instr; instr = prev) {
    prev = pyr_instr_prev(instr);
    if (instr_is_live(s.live, instr)) {
      mark_sources<false>(s, instr);
    } else if (!in_loop) {
      pyr_instr_remove_v(instr);
      pyr_list_push_tail(s.dead, &instr->node);
      progress = true;
    }
  }
  return progress;
}

bool dce_cf_list(dce_state &s, pyr_list *list, bool in_loop);

bool dce_loop(dce_state &s, pyr_loop *nloop, bool in_loop)
{
  if (!pyr_loop_has_back_edge(nloop)) {
    bool progress = dce_cf_list(s, &nloop->continue_list, in_loop);
    return dce_cf_list(s, &nloop->body, in_loop) | progress;
  }
  dce_cf_list(s, &nloop->continue_list, true);
  dce_cf_list(s, &nloop->body, true);

  // What live header phis take around the back edge, and all it reads in
  // turn, was passed before it was known live.
  pyr_block *preheader = pyr_cf_node_as_block(pyr_cf_node_prev(&nloop->cf_node));
  pyr_foreach_phi(phi, pyr_loop_first_block(nloop)) {
    if (!is_live(s, &phi->def))
      continue;
    pyr_foreach_phi_src(src, phi) {
      if (src->pred != preheader)
        s.pending.push_back(pyr_def_instr(src->src.def));
    }
  }
  while (!s.pending.empty()) {
    pyr_instr *instr = s.pending.back();
    s.pending.pop_back();
    mark_sources<true>(s, instr);
  }
  if (in_loop)
    return false;

  // The outermost loop sweeps its own and its nested loops' dead instructions.
  bool progress = false;
  pyr_block *end = pyr_cf_node_cf_tree_next(&nloop->cf_node);
  for (pyr_block *block = pyr_cf_node_cf_tree_first(&nloop->cf_node); block != end;
       block = pyr_block_cf_tree_next(block)) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr_is_live(s.live, instr)) {
        instr->pass_flags = 1;
        continue;
      }
      pyr_instr_remove_v(instr);
      pyr_list_push_tail(s.dead, &instr->node);
      progress = true;
    }
  }
  return progress;
}

bool dce_cf_list(dce_state &s, pyr_list *list, bool in_loop)
{
  bool progress = false;
  pyr_list_foreach_reverse(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      progress |= dce_block(s, pyr_cf_node_as_block(node), in_loop);
      break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      progress |= dce_cf_list(s, &nif->else_list, in_loop);
      progress |= dce_cf_list(s, &nif->then_list, in_loop);
      mark(s, nif->condition.def);
      break;
    }
    case pyr_cf_node_loop:
      progress |= dce_loop(s, pyr_cf_node_as_loop(node), in_loop);
      break;
    default:
      break;
    }
  }
  return progress;
}

// Whether the walk may find a dead instruction. Without loops a value is
// read only after it is made, so following the users of a dead instruction
// ends at one that nothing reads: there is a dead instruction only where an
// instruction not live by itself has no use (if conditions count, as the
// walk keeps them). A loop may hold a dead cycle through its header phis:
// the walk decides.
bool may_find_dead(const pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      pyr_foreach_instr(instr, pyr_cf_node_as_block(node)) {
        switch (instr->type) {
        case pyr_instr_type_call:
        case pyr_instr_type_jump:
        case pyr_instr_type_cmat_call:
          break;
        case pyr_instr_type_intrinsic: {
          pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
          const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
          if ((info.flags & PYR_INTRINSIC_CAN_ELIMINATE) && (!info.has_dest || pyr_def_is_unused(&intr->def)))
            return true;
          break;
        }
        default: {
          pyr_def *def = pyr_instr_def(instr);
          if (!def || pyr_def_is_unused(def))
            return true;
          break;
        }
        }
      }
      break;
    case pyr_cf_node_if: {
      const struct pyr_if *nif = pyr_cf_node_as_if(node);
      if (may_find_dead(&nif->then_list) || may_find_dead(&nif->else_list))
        return true;
      break;
    }
    default:
      return true;
    }
  }
  return false;
}

// Whether a value reaches, through its users and theirs, an instruction live
// by itself or an if condition: then the walk marks it live. `live` holds the
// values found so, each search adding the chain of users it followed;
// `seen`, cleared again on return, the values met. False when the users run
// out, or `budget` (of uses looked at) does, which leaves it to the walk.
struct use_search {
  uint32_t *live, *seen;
  // The values met, each with the index of the one whose use led to it.
  std::vector<std::pair<pyr_def *, uint32_t>> met;
  std::vector<uint32_t> stack;
  size_t budget;

  bool live_through_users(pyr_def *start)
  {
    if (dce_value_bit(live, start))
      return true;
    met.clear();
    stack.clear();
    met.push_back({start, UINT32_MAX});
    stack.push_back(0);
    dce_set_value_bit(seen, start);
    uint32_t found = UINT32_MAX; // the value met whose user is live
    while (found == UINT32_MAX && !stack.empty() && budget) {
      const uint32_t at = stack.back();
      stack.pop_back();
      pyr_foreach_use_including_if(src, met[at].first) {
        if (budget == 0)
          break;
        budget--;
        pyr_instr *user = pyr_src_is_if(src) ? nullptr : pyr_src_parent_instr(src);
        if (!user || instr_is_live(live, user)) {
          found = at;
          break;
        }
        pyr_def *next = pyr_instr_def(user);
        if (!next || dce_value_bit(seen, next))
          continue;
        dce_set_value_bit(seen, next);
        stack.push_back(uint32_t(met.size()));
        met.push_back({next, at});
      }
    }
    for (const auto &m : met)
      seen[m.first->index / 32] &= ~(1u << (m.first->index % 32));
    for (uint32_t i = found; i != UINT32_MAX; i = met[i].second)
      dce_set_value_bit(live, met[i].first);
    return found != UINT32_MAX;
  }
};

// Without a dead header phi the dead are the instructions not live by
// themselves whose uses all lie in dead instructions: found from the unread
// ones, each death asking only about the values the instruction read, where
// the walk marks the sources of every live instruction. `work` starts with
// the unread ones.
struct straight_dce {
  uint32_t *dead; // by value index
  std::vector<pyr_instr *> work;

  bool is_dead(const pyr_def *def) const { return dce_value_bit(dead, def); }
  void set_dead(const pyr_def *def) { dce_set_value_bit(dead, def); }

  // An instruction not live by itself that has no value: dead, like the
  // walk finds it.
  static bool valueless_dead(const pyr_instr *instr)
  {
    if (instr->type != pyr_instr_type_intrinsic)
      return false;
    const pyr_intrinsic_info &info = pyr_intrinsic_infos[pyr_instr_as_intrinsic(instr)->intrinsic];
    return (info.flags & PYR_INTRINSIC_CAN_ELIMINATE) && !info.has_dest;
  }

  // A value's instruction dies once it is not live by itself and every use
  // lies in a dead instruction.
  void source_read(pyr_def *def)
  {
    if (is_dead(def))
      return;
    pyr_instr *instr = pyr_def_instr(def);
    if (instr->type == pyr_instr_type_intrinsic &&
        !(pyr_intrinsic_infos[pyr_instr_as_intrinsic(instr)->intrinsic].flags & PYR_INTRINSIC_CAN_ELIMINATE))
      return;
    pyr_foreach_use_including_if(use, def) {
      const pyr_instr *user = pyr_src_parent_instr(use);
      if (!user)
        return;
      const pyr_def *user_def = pyr_instr_def(const_cast<pyr_instr *>(user));
      if (user_def ? !is_dead(user_def) : !valueless_dead(user))
        return;
    }
    set_dead(def);
    work.push_back(instr);
  }

  bool dead_instr(pyr_instr *instr) const
  {
    const pyr_def *def = pyr_instr_def(instr);
    return def ? is_dead(def) : valueless_dead(instr);
  }
};

// The instructions of a structured body that nothing reads and that are not
// live by themselves (if conditions count as reads, as the walk keeps them),
// and the header phis that something reads of its loops with a back edge. A
// dead instruction whose users are all dead is read by a dead one in turn:
// following them ends at an unread one or goes around a cycle through such a
// phi, so when none of those phis is dead, the dead are what the unread ones
// leave. Instructions inside such a loop get the flag the walk's sweep gives
// the live ones.
template <bool in_cycle>
void unread_instrs(const pyr_list *list, std::vector<pyr_instr *> &out, std::vector<pyr_phi_instr *> &header_phis)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      pyr_foreach_instr(instr, pyr_cf_node_as_block(node)) {
        if (in_cycle)
          instr->pass_flags = 1;
        // All but these have their value right after the instruction.
        constexpr uint32_t live_alone = 1u << pyr_instr_type_call | 1u << pyr_instr_type_jump |
                                        1u << pyr_instr_type_cmat_call;
        const unsigned t = instr->type;
        if (t == pyr_instr_type_intrinsic) {
          pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
          const pyr_intrinsic_info &info = pyr_intrinsic_infos[intr->intrinsic];
          if ((info.flags & PYR_INTRINSIC_CAN_ELIMINATE) && (!info.has_dest || pyr_def_is_unused(&intr->def)))
            out.push_back(instr);
        } else if (!(live_alone >> t & 1) && pyr_def_is_unused((const pyr_def *)(instr + 1))) {
          out.push_back(instr);
        }
      }
      break;
    case pyr_cf_node_if: {
      const struct pyr_if *nif = pyr_cf_node_as_if(node);
      unread_instrs<in_cycle>(&nif->then_list, out, header_phis);
      unread_instrs<in_cycle>(&nif->else_list, out, header_phis);
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      const bool back_edge = pyr_loop_has_back_edge(loop);
      if (back_edge) {
        pyr_foreach_phi(phi, pyr_loop_first_block(loop)) {
          if (!pyr_def_is_unused(&phi->def))
            header_phis.push_back(phi);
        }
      }
      if (in_cycle || back_edge) {
        unread_instrs<true>(&loop->body, out, header_phis);
        unread_instrs<true>(&loop->continue_list, out, header_phis);
      } else {
        unread_instrs<false>(&loop->body, out, header_phis);
        unread_instrs<false>(&loop->continue_list, out, header_phis);
      }
      break;
    }
    default:
      break;
    }
  }
}

// Removes the dead of a list in the order of the walk: last first, but for
// an outermost loop with a back edge, whose dead the walk sweeps first to
// last once it is done with the loop.
void remove_in_walk_order(const straight_dce &st, pyr_list *list, pyr_list *dead)
{
  auto remove = [&](pyr_instr *instr) {
    pyr_instr_remove_v(instr);
    pyr_list_push_tail(dead, &instr->node);
  };
  pyr_list_foreach_reverse(pyr_cf_node, node, list) {
    switch (node->type) {
    case pyr_cf_node_block:
      for (pyr_instr *instr = pyr_block_last_instr(pyr_cf_node_as_block(node)), *prev; instr; instr = prev) {
        prev = pyr_instr_prev(instr);
        if (st.dead_instr(instr))
          remove(instr);
      }
      break;
    case pyr_cf_node_if: {
      struct pyr_if *nif = pyr_cf_node_as_if(node);
      remove_in_walk_order(st, &nif->else_list, dead);
      remove_in_walk_order(st, &nif->then_list, dead);
      break;
    }
    case pyr_cf_node_loop: {
      pyr_loop *loop = pyr_cf_node_as_loop(node);
      if (!pyr_loop_has_back_edge(loop)) {
        remove_in_walk_order(st, &loop->continue_list, dead);
        remove_in_walk_order(st, &loop->body, dead);
        break;
      }
      pyr_block *end = pyr_cf_node_cf_tree_next(&loop->cf_node);
      for (pyr_block *block = pyr_cf_node_cf_tree_first(&loop->cf_node); block != end;
           block = pyr_block_cf_tree_next(block)) {
        pyr_foreach_instr_safe(instr, block) {
          if (st.dead_instr(instr))
            remove(instr);
        }
      }
      break;
    }
    default:
      break;
    }
  }
}

} // namespace

bool pyr_opt_dce(pyr_shader *shader)
{
  bool progress = false;
  dce_state s;
  straight_dce straight;
  std::vector<pyr_phi_instr *> header_phis;
  use_search search;
  pyr_foreach_function_impl(impl, shader) {
    pyr_list dead;
    pyr_list_init(&dead);
    bool body_progress = false;
    straight.work.clear();
    bool walk = !impl->structured;
    if (impl->structured) {
      header_phis.clear();
      unread_instrs<false>(&impl->body, straight.work, header_phis);
      if (!header_phis.empty()) {
        // Most runs find nothing: the users of the loops' header phis,
        // followed until one live by itself, tell where the walk would.
        const size_t words = (size_t(impl->ssa_alloc) + 31) / 32 + 1;
        auto *bits = (uint32_t *)rzalloc_size(nullptr, words * 2 * sizeof(uint32_t));
        search.live = bits;
        search.seen = bits + words;
        // Looking at more uses than the body has values would cost about
        // what the walk does.
        search.budget = impl->ssa_alloc;
        for (pyr_phi_instr *phi : header_phis) {
          if (!search.live_through_users(&phi->def)) {
            walk = true;
            break;
          }
        }
        ralloc_free(bits);
      }
      // Most runs find nothing: then nothing is unread.
      if (!walk && straight.work.empty())
        continue;
      if (!walk) {
        straight.dead = (uint32_t *)rzalloc_size(nullptr, (size_t(impl->ssa_alloc) + 31) / 32 * 4 + 4);
        for (pyr_instr *instr : straight.work) {
          if (const pyr_def *def = pyr_instr_def(instr))
            straight.set_dead(def);
        }
        while (!straight.work.empty()) {
          pyr_instr *instr = straight.work.back();
          straight.work.pop_back();
          pyr_visit_srcs(instr, [&](pyr_src *src) {
            straight.source_read(src->def);
            return true;
          });
        }
        remove_in_walk_order(straight, &impl->body, &dead);
        ralloc_free(straight.dead);
        body_progress = true;
      }
    } else if (!may_find_dead(&impl->body)) {
      // Most runs find nothing: a look at the uses alone, far cheaper than
      // the walk, tells which.
      continue;
    }
    if (walk) {
      s.live = (uint32_t *)rzalloc_size(nullptr, (size_t(impl->ssa_alloc) + 31) / 32 * 4 + 4);
      s.dead = &dead;
      body_progress = dce_cf_list(s, &impl->body, false);
      ralloc_free(s.live);
    }
    pyr_instr_free_list(&dead);
    progress |= pyr_progress(body_progress, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance |
                                 pyr_metadata_dominance_lca);
  }
  return progress;
}
