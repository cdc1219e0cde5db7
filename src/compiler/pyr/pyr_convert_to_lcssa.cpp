// Loop-closed SSA: a value defined inside a loop reaches uses outside it
// only through a phi in the block right after the loop. Constants move in
// front of the loop and derefs are copied into their use blocks instead.
// Invariance is cached in the pass-flags byte: 0 unknown, 1 invariant, 2 not.
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_ssa_lowering.h"

namespace {

// One state is shared by the whole recursion over an impl. The loop and its two neighbour blocks
// are replaced for each loop, while progress builds up.
struct loop_closing_state {
  pyr_shader *shader;
  pyr_loop *loop;
  pyr_block *block_before, *exit_block;
  bool skip_invariant, skip_invariant_bools;
  bool progress;
};

enum : uint8_t { unknown = 0, invariant = 1, not_invariant = 2 };

// An if reads its condition at the end of the block before it, so that block counts as the place
// of use.
pyr_block *use_block(const pyr_src *src)
{
  struct pyr_if *nif = pyr_src_parent_if(src);
  return nif ? pyr_cf_node_as_block(pyr_cf_node_prev(&nif->cf_node)) : pyr_src_parent_instr(src)->block;
}

// Compares block indexes, which must be current. With the block before at 3 and the exit block at
// 8, blocks 4 to 7 are inside.
bool use_inside_loop(const pyr_src *src, const loop_closing_state *s)
{
  pyr_block *b = use_block(src);
  return b->index > s->block_before->index && b->index < s->exit_block->index;
}

bool is_exit_phi_use(const pyr_src *src, const loop_closing_state *s)
{
  pyr_instr *user = pyr_src_parent_instr(src);
  return user && user->type == pyr_instr_type_phi && user->block == s->exit_block;
}

uint8_t instr_is_invariant(pyr_instr *instr, loop_closing_state *s);

// A value from the block before the loop or earlier cannot change between iterations. Others are
// worked out once and cached in their flags.
bool def_is_invariant(pyr_def *def, loop_closing_state *s)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->block->index <= s->block_before->index)
    return true;
  if (instr->pass_flags == unknown)
    instr->pass_flags = instr_is_invariant(instr, s);
  return instr->pass_flags == invariant;
}

struct src_walk {
  loop_closing_state *s;
  bool invariant;
};

uint8_t instr_is_invariant(pyr_instr *instr, loop_closing_state *s)
{
  switch (instr->type) {
  case pyr_instr_type_load_const:
  case pyr_instr_type_undef:
    return invariant;
  case pyr_instr_type_call:
  case pyr_instr_type_cmat_call:
    return not_invariant;
  case pyr_instr_type_intrinsic:
    // Such an intrinsic may give another result on the next iteration even when its sources stay
    // the same.
    if (!pyr_intrinsic_can_reorder(pyr_instr_as_intrinsic(instr)))
      return not_invariant;
    break;
  case pyr_instr_type_phi: {
    // A phi in the loop's first block merges the entry value with the one from the back edge, so
    // it is taken as varying.
    if (instr->block == pyr_loop_first_block(s->loop))
      return not_invariant;
    // After an if, the condition picks the phi's source, so an invariant condition and invariant
    // sources give an invariant phi. After an inner loop there is no such condition to test.
    pyr_cf_node *prev = pyr_cf_node_prev(&instr->block->cf_node);
    if (!prev || prev->type != pyr_cf_node_if)
      return not_invariant;
    // Not invariant while its sources are looked at, so a cycle back to it ends.
    instr->pass_flags = not_invariant;
    if (!def_is_invariant(pyr_cf_node_as_if(prev)->condition.def, s))
      return not_invariant;
    break;
  }
  default:
    break;
  }
  src_walk w = {s, true};
  pyr_foreach_src(
      instr,
      [](pyr_src *src, void *data) {
        src_walk *w = (src_walk *)data;
        w->invariant = w->invariant && def_is_invariant(src->def, w->s);
        // Returning false ends the walk at the first varying source.
        return w->invariant;
      },
      &w);
  return w.invariant ? invariant : not_invariant;
}

// Goes backwards so that users come before their sources. A deref copied out of the loop still
// reads its index from inside; the index is reached later and then gets its own phi.
void convert_block_to_lcssa(pyr_block *block, loop_closing_state *s)
{
  pyr_list_foreach_reverse_safe(pyr_instr, instr, &block->instr_list) {
    pyr_def *def = pyr_instr_def(instr);
    if (!def || pyr_def_is_unused(def))
      continue;
    // With skip_invariant set and skip_invariant_bools clear, an invariant 1-bit value is still
    // closed, while an invariant 32-bit one is skipped.
    bool skip = s->skip_invariant && instr->pass_flags == invariant &&
                !(def->bit_size == 1 && !s->skip_invariant_bools);
    bool outside = false;
    if (!skip) {
      pyr_foreach_use_including_if(src, def) {
        if (!is_exit_phi_use(src, s) && !use_inside_loop(src, s))
          outside = true;
      }
    }
    if (outside) {
      s->progress = true;
      if (instr->type == pyr_instr_type_load_const) {
        // At the end of the block before the loop, the constant dominates its uses both inside and
        // after the loop, so no phi is needed.
        pyr_instr_move(pyr_after_block(s->block_before), instr);
      } else if (instr->type == pyr_instr_type_deref) {
        pyr_rematerialize_deref_in_use_blocks(pyr_instr_as_deref(instr));
      } else {
        pyr_phi_instr *phi = pyr_phi_instr_create(s->shader);
        pyr_def_init(&phi->instr, &phi->def, def->num_components, def->bit_size);
        // The same value comes in from every predecessor; the phi chooses nothing and just marks
        // where the value leaves the loop.
        pyr_block_foreach_pred(pred, s->exit_block) pyr_phi_instr_add_src(phi, pred, def);
        pyr_instr_insert(pyr_before_block(s->exit_block), &phi->instr);
        pyr_foreach_use_including_if_safe(src, def) {
          // The new phi's own sources are uses of the value too and must keep reading it, or the
          // phi would feed itself.
          if (pyr_src_parent_instr(src) != &phi->instr && !is_exit_phi_use(src, s) &&
              !use_inside_loop(src, s))
            pyr_src_rewrite(src, &phi->def);
        }
      }
    }
    // Invariant here may still vary in an outer loop.
    if (s->skip_invariant && instr->pass_flags == invariant)
      instr->pass_flags = unknown;
  }
}

void set_loop(loop_closing_state *s, pyr_loop *loop)
{
  s->loop = loop;
  s->block_before = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  s->exit_block = pyr_cf_node_as_block(pyr_cf_node_next(&loop->cf_node));
}

void convert_loop_blocks(pyr_loop *loop, loop_closing_state *s)
{
  pyr_block *first = pyr_cf_node_cf_tree_first(&loop->cf_node);
  for (pyr_block *b = pyr_cf_node_cf_tree_last(&loop->cf_node);; b = pyr_block_cf_tree_prev(b)) {
    convert_block_to_lcssa(b, s);
    if (b == first)
      break;
  }
}

void foreach_loop_instr(pyr_loop *loop, void (*cb)(pyr_instr *, loop_closing_state *), loop_closing_state *s)
{
  pyr_block *last = pyr_cf_node_cf_tree_last(&loop->cf_node);
  for (pyr_block *b = pyr_cf_node_cf_tree_first(&loop->cf_node);; b = pyr_block_cf_tree_next(b)) {
    pyr_foreach_instr(instr, b) cb(instr, s);
    if (b == last)
      break;
  }
}

void convert_to_lcssa(pyr_cf_node *node, loop_closing_state *s);

void convert_list(pyr_list *list, loop_closing_state *s)
{
  pyr_list_foreach(pyr_cf_node, n, list) convert_to_lcssa(n, s);
}

void convert_to_lcssa(pyr_cf_node *node, loop_closing_state *s)
{
  if (node->type == pyr_cf_node_if) {
    convert_list(&pyr_cf_node_as_if(node)->then_list, s);
    convert_list(&pyr_cf_node_as_if(node)->else_list, s);
    return;
  }
  if (node->type != pyr_cf_node_loop)
    return;
  pyr_loop *loop = pyr_cf_node_as_loop(node);
  // Flags are cleared before the inner loops run, not after, so their results remain for this loop
  // to reuse.
  if (s->skip_invariant)
    foreach_loop_instr(loop, [](pyr_instr *i, loop_closing_state *) { i->pass_flags = unknown; }, s);
  // Inner loops go first because their exit phis lie in this loop's body. A value used outside
  // both loops thus gets a phi at the inner exit and a second one at the outer exit. They also
  // overwrite the shared loop fields, so set_loop must follow.
  convert_list(&loop->body, s);
  set_loop(s, loop);
  if (!s->skip_invariant) {
    convert_loop_blocks(loop, s);
    return;
  }
  // Without a back edge the body runs at most once, so under skip_invariant its values are left
  // unclosed.
  if (pyr_loop_has_back_edge(loop)) {
    foreach_loop_instr(loop, [](pyr_instr *i, loop_closing_state *st) {
      // A value marked as varying by an inner loop keeps that mark here.
      if (i->pass_flags == unknown)
        i->pass_flags = instr_is_invariant(i, st);
    }, s);
    convert_loop_blocks(loop, s);
  }
  // Outer loops treat the exit phis as varying.
  pyr_foreach_phi(phi, s->exit_block) phi->instr.pass_flags = not_invariant;
}

} // namespace

// Closes values against this one loop's exit and does not visit nested loops on their own. Both
// skip flags stay false, so invariant values are closed as well.
void pyr_convert_loop_to_lcssa(pyr_loop *loop)
{
  pyr_function_impl *impl = pyr_cf_node_get_function(&loop->cf_node);
  pyr_metadata_require(impl, pyr_metadata_block_index);
  loop_closing_state s = {};
  s.shader = pyr_impl_shader(impl);
  set_loop(&s, loop);
  convert_loop_blocks(loop, &s);
}

bool pyr_convert_to_lcssa(pyr_shader *shader, bool skip_invariant, bool skip_invariant_bools)
{
  bool any = false;
  pyr_foreach_function_impl(impl, shader) {
    loop_closing_state s = {};
    s.shader = shader;
    s.skip_invariant = skip_invariant;
    s.skip_invariant_bools = skip_invariant_bools;
    // Indexes computed here hold for the whole walk, since the conversion adds no blocks.
    pyr_metadata_require(impl, pyr_metadata_block_index);
    convert_list(&impl->body, &s);
    pyr_progress(s.progress, impl,
                 pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    any |= s.progress;
  }
  return any;
}
