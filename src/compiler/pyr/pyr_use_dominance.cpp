// Dominance over the graph of uses: in post-dominance mode the immediate use
// dominator of an instruction is the nearest instruction every use of its
// value flows into. The varying code motion climbs this chain from an input
// load to the largest expression all its uses pass through.
#include "compiler/pyr/pyr_opt.h"

// Numbers a function's instructions from 1, with node 0 as a root that has no instruction, and
// sweeps compute_node over them until no immediate dominator changes. The queries find nodes
// through instr->index, so they hold only until something else renumbers the instructions. The
// node array is a ralloc child of the result, so one free releases both.
struct pyr_use_dominance_node {
  pyr_instr *instr;
  uint32_t number;
  uint32_t imm_dom; // ~0u while not computed; the root's is 0
};

struct pyr_use_dominance {
  pyr_function_impl *impl;
  pyr_use_dominance_node *nodes;
  uint32_t num_nodes;
};

namespace {

constexpr uint32_t not_computed = ~0u;

// Steps up whichever chain has the larger number, which needs dominators numbered below what they
// dominate. With chains 5, 3, 1 and 4, 1, intersect(5, 4) moves a to 3, b to 1, then a to 1.
uint32_t intersect(const pyr_use_dominance *d, uint32_t a, uint32_t b)
{
  while (a != b) {
    while (a > b)
      a = d->nodes[a].imm_dom;
    while (b > a)
      b = d->nodes[b].imm_dom;
  }
  return a;
}

uint32_t compute_node(const pyr_use_dominance *d, pyr_instr *instr, uint32_t current)
{
  pyr_def *def = pyr_instr_def(instr);
  if (!def || pyr_def_is_unused(def))
    return 0;
  // An intrinsic that must keep its place hangs directly off the root, so a climb stops there.
  if (instr->type == pyr_instr_type_intrinsic && !pyr_intrinsic_can_reorder(pyr_instr_as_intrinsic(instr)))
    return 0;
  uint32_t result = not_computed;
  pyr_foreach_use_including_if(src, def) {
    if (pyr_src_is_if(src))
      return 0;
    const uint32_t user = pyr_src_parent_instr(src)->index;
    // A user not computed yet, such as a phi reached over a loop's back edge, is left out now and
    // taken in by a later sweep.
    if (d->nodes[user].imm_dom == not_computed)
      continue;
    result = result == not_computed ? user : intersect(d, result, user);
  }
  return result == not_computed ? current : result;
}

} // namespace

pyr_use_dominance *pyr_calc_use_dominance_impl(pyr_function_impl *impl, bool post_dominance)
{
  uint32_t count = 0;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) count++;
  }
  pyr_use_dominance *d = (pyr_use_dominance *)rzalloc_size(nullptr, sizeof(pyr_use_dominance));
  if (!d)
    return nullptr;
  d->impl = impl;
  d->num_nodes = count + 1;
  d->nodes = (pyr_use_dominance_node *)ralloc_array_size(d, sizeof(pyr_use_dominance_node), d->num_nodes);
  if (!d->nodes) {
    ralloc_free(d);
    return nullptr;
  }
  d->nodes[0] = {nullptr, 0, 0};
  uint32_t n = 1;
  auto number = [&](pyr_instr *instr) {
    instr->index = n;
    d->nodes[n] = {instr, n, not_computed};
    n++;
  };
  if (post_dominance) {
    pyr_foreach_block_reverse(block, impl) {
      pyr_foreach_instr_reverse(instr, block) number(instr);
    }
  } else {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) number(instr);
    }
  }
  bool changed;
  do {
    changed = false;
    for (uint32_t i = 1; i < d->num_nodes; i++) {
      const uint32_t dom = compute_node(d, d->nodes[i].instr, d->nodes[i].imm_dom);
      if (dom != d->nodes[i].imm_dom) {
        d->nodes[i].imm_dom = dom;
        changed = true;
      }
    }
  } while (changed);
  // The numbering overwrote instr->index, so that metadata alone is dropped.
  pyr_progress(true, impl, pyr_metadata_all & ~pyr_metadata_instr_index);
  return d;
}

void pyr_free_use_dominance(pyr_use_dominance *d) { ralloc_free(d); }

pyr_instr *pyr_get_immediate_use_dominator(const pyr_use_dominance *d, const pyr_instr *instr)
{
  const uint32_t dom = d->nodes[instr->index].imm_dom;
  return dom == 0 || dom == not_computed ? nullptr : d->nodes[dom].instr;
}

bool pyr_instr_dominates_use(const pyr_use_dominance *d, const pyr_instr *a, const pyr_instr *b)
{
  uint32_t node = b->index;
  // An instruction dominates itself; reaching root 0 ends the climb with false, as real indices
  // start at 1.
  while (a->index < d->nodes[node].number) {
    const uint32_t dom = d->nodes[node].imm_dom;
    if (dom == not_computed)
      return false;
    node = dom;
  }
  return node == a->index;
}
