// Phi removal: a phi whose sources, self-references and undefined values
// aside, are one value (or equal constants or ALU instructions) becomes that
// value; an equal computation from both sides of an if is cloned into the
// block that dominates them.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

bool is_undef(const pyr_def *def) { return pyr_def_instr(def)->type == pyr_instr_type_undef; }

// The same value, or an equal constant or ALU instruction.
bool same_value(pyr_def *a, pyr_def *b)
{
  // Only constants and ALU instructions are compared by content, since their result depends on
  // nothing but their operands.
  if (a == b)
    return true;
  pyr_instr *ia = pyr_def_instr(a), *ib = pyr_def_instr(b);
  if (ia->type != ib->type ||
      (ia->type != pyr_instr_type_load_const && ia->type != pyr_instr_type_alu) ||
      !pyr_instrs_equal(ia, ib))
    return false;
  // One instruction will stand in for both, so their floating-point controls must agree as well.
  return ia->type != pyr_instr_type_alu ||
         pyr_instr_as_alu(ia)->fp_math_ctrl == pyr_instr_as_alu(ib)->fp_math_ctrl;
}

struct srcs_dominate_state {
  pyr_block *block;
};
bool src_dominates_cb(pyr_src *src, void *data)
{
  return pyr_block_dominates(pyr_def_instr(src->def)->block, ((srcs_dominate_state *)data)->block);
}

// A value that can be recomputed at the end of `block`.
bool can_clone_into(pyr_def *def, pyr_block *block)
{
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type == pyr_instr_type_load_const)
    return true;
  if (instr->type != pyr_instr_type_alu)
    return false;
  // The copy can only use operands already available in the target block, so every source must be
  // defined in a block that dominates it.
  srcs_dominate_state s = {block};
  return pyr_foreach_src(instr, src_dominates_cb, &s);
}

// Placed at the top of the body so that it dominates every use; `like` only supplies the vector
// size and bit width.
pyr_def *new_undef(pyr_function_impl *impl, const pyr_def *like)
{
  pyr_builder b = pyr_builder_at(pyr_before_cf_list(&impl->body));
  return pyr_undef(&b, like->num_components, like->bit_size);
}

// Finds the one value v behind all sources and returns false, with nothing changed, as soon as two
// of them disagree.
bool remove_phi(pyr_phi_instr *phi)
{
  pyr_block *block = phi->instr.block;
  pyr_block *idom = block->imm_dom;
  pyr_def *v = nullptr;
  pyr_phi_instr *back_edge_phi = nullptr;
  bool clone = false;

  pyr_foreach_phi_src(src, phi) {
    pyr_def *w = src->src.def;
    if (w == &phi->def || is_undef(w))
      continue;
    pyr_instr *wi = pyr_def_instr(w);
    // A predecessor with a higher index than the phi's block is a loop back edge. Its phi is set
    // aside until v is known, and only one such phi is handled.
    if (wi->type == pyr_instr_type_phi && src->pred->index > block->index) {
      if (back_edge_phi)
        return false;
      back_edge_phi = pyr_instr_as_phi(wi);
      continue;
    }
    if (v) {
      if (!same_value(v, w))
        return false;
      continue;
    }
    v = w;
    // A value that reaches the immediate dominator is usable at the phi as it stands. One computed
    // inside a branch is not, and has to be cloneable into the dominator.
    if (!idom || !pyr_block_dominates(wi->block, idom)) {
      if (!idom || !can_clone_into(w, idom))
        return false;
      clone = true;
    }
  }

  if (back_edge_phi) {
    if (!v)
      return false;
    // With p = phi(v, q) at the loop header and q = phi(p, v) at the back edge, q only passes v
    // around, so p is v. An undefined source of q is not ignored here.
    pyr_foreach_phi_src(src, back_edge_phi) {
      if (src->src.def != &phi->def && !same_value(v, src->src.def))
        return false;
    }
  }

  pyr_def *replacement;
  if (v && clone) {
    pyr_instr *copy = pyr_instr_clone(pyr_impl_shader(block->impl), pyr_def_instr(v));
    pyr_jump_instr *jump = pyr_block_last_jump(idom);
    // A jump must stay last in its block, so the copy goes in front of it.
    pyr_instr_insert(jump ? pyr_before_instr(&jump->instr) : pyr_after_block(idom), copy);
    replacement = pyr_instr_def(copy);
  } else if (v) {
    replacement = v;
  } else {
    // Every source was undefined or the phi itself, so no real value exists to use.
    replacement = new_undef(block->impl, &phi->def);
  }
  pyr_def_rewrite_uses(&phi->def, replacement);
  pyr_instr_remove_v(&phi->instr);
  return true;
}

} // namespace

bool pyr_opt_remove_phis(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader)
      pyr_metadata_require(impl, pyr_metadata_block_index | pyr_metadata_dominance);
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    bool body_progress = false;
    pyr_foreach_block(block, impl) {
      if (pyr_block_is_unreachable(block))
        continue;
      // Rewritten uses are visible to phis visited later, so one removal can make the next
      // possible.
      pyr_foreach_phi_safe(phi, block) body_progress |= remove_phi(phi);
    }
    // Only instructions change, never the control flow, so block indices and dominance stay valid.
    progress |= pyr_progress(body_progress, impl,
                             pyr_metadata_block_index | pyr_metadata_dominance |
                                 pyr_metadata_dominance_lca);
  }
  return progress;
}

// Replaces each phi by its first source without looking at the rest, so the caller must ensure
// that the block has at most one predecessor. A phi with no sources becomes undefined.
bool pyr_remove_single_src_phis_block(pyr_block *block)
{
  bool progress = false;
  pyr_foreach_phi_safe(phi, block) {
    pyr_phi_src *first = (pyr_phi_src *)pyr_list_first(&phi->srcs);
    pyr_def *def = first ? first->src.def : new_undef(block->impl, &phi->def);
    pyr_def_rewrite_uses(&phi->def, def);
    pyr_instr_remove_v(&phi->instr);
    progress = true;
  }
  return progress;
}
