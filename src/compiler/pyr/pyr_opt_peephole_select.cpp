// Peephole select: an if whose branches are single blocks of cheap work that
// may run unconditionally is flattened into the block before it, its phis
// becoming selects; an if standing alone in another if's then branch is
// collapsed into one if on both conditions.
#include <cstring>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Not a count but a switch: with this limit the instruction check stops pricing ALU work, also
// accepts texture and phi instructions, judges intrinsics by whether they can be reordered, and
// the limit comparisons are skipped.
constexpr uint32_t reorderable_mode = 0xFFFFFFFFu;

// The if's own control hint overrides the caller's limits, working on a copy so that the next if
// starts from the caller's values again. The demote permission is left as the caller set it in
// both cases.
pyr_opt_peephole_select_options effective_options(const struct pyr_if *nif,
                                                  const pyr_opt_peephole_select_options *caller)
{
  pyr_opt_peephole_select_options o = *caller;
  if (nif->control == pyr_selection_control_flatten) {
    // One below reorderable_mode, so the block is still judged instruction by instruction: the
    // limit is practically unreachable, yet texture and phi instructions are still refused.
    o.instr_limit = 0xFFFFFFFEu;
    o.allow_indirect_loads = true;
    o.allow_expensive_alu = true;
  } else if (nif->control == pyr_selection_control_dont_flatten) {
    // A zero limit still lets some blocks through: constants, derefs, moves that feed the phis,
    // and loads that pass their own tests. Expensive ALU needs no override because zero already
    // refuses it.
    o.instr_limit = 0;
    o.allow_indirect_loads = false;
  }
  return o;
}

bool is_demote_or_terminate(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_demote || op == pyr_intrinsic_demote_if || op == pyr_intrinsic_terminate ||
         op == pyr_intrinsic_terminate_if;
}

// Whether an fmul's value only feeds fadds (through fabs and fneg); such a
// pair fuses into one instruction.
bool only_feeds_fadd(const pyr_def *def)
{
  // A value without uses passes, and a use as an if condition is no objection. The recursion ends
  // because it follows values to their users through fabs and fneg alone, and a phi, the one way
  // to form a cycle, fails the ALU test.
  pyr_foreach_use_including_if(use, def) {
    if (pyr_src_is_if(use))
      continue;
    pyr_instr *user = pyr_src_parent_instr(use);
    if (user->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *alu = pyr_instr_as_alu(user);
    if (alu->op == pyr_op_fadd)
      continue;
    if ((alu->op != pyr_op_fabs && alu->op != pyr_op_fneg) || !only_feeds_fadd(&alu->def))
      return false;
  }
  return true;
}

// Such a value becomes nothing more than an operand of the select that replaces the phi, which is
// why it is acceptable even at a limit of zero. A use inside the branch itself fails the test.
bool only_feeds_successor_phis(const pyr_def *def, const pyr_block *block)
{
  pyr_foreach_use_including_if(use, def) {
    if (pyr_src_is_if(use))
      return false;
    pyr_instr *user = pyr_src_parent_instr(use);
    if (user->type != pyr_instr_type_phi || user->block != block->successors[0])
      return false;
  }
  return true;
}

// Decides whether one ALU instruction may move and adds it to the count if it costs something.
// With a limit of 1, an fmul read by one fadd passes, as the fmul is free and the fadd counts 1;
// if a phi also reads the fmul, the count is 2 and the if stays.
bool alu_allowed(pyr_alu_instr *alu, pyr_block *block, unsigned *count,
                 const pyr_opt_peephole_select_options *o)
{
  // Building a vector, like the moves and sign changes below, is never counted. At a limit of zero
  // it must go straight to the phis.
  if (pyr_op_is_vec(alu->op))
    return o->instr_limit != 0 || only_feeds_successor_phis(&alu->def, block);
  switch (alu->op) {
  case pyr_op_fabs:
  case pyr_op_fneg:
  case pyr_op_iabs:
  case pyr_op_ineg:
  case pyr_op_mov:
    return o->instr_limit != 0 || only_feeds_successor_phis(&alu->def, block);
  case pyr_op_fcos:
  case pyr_op_fdiv:
  case pyr_op_fexp2:
  case pyr_op_flog2:
  case pyr_op_fmod:
  case pyr_op_fpow:
  case pyr_op_frcp:
  case pyr_op_frem:
  case pyr_op_frsq:
  case pyr_op_fsin:
  case pyr_op_idiv:
  case pyr_op_irem:
  case pyr_op_udiv:
    // Needs both a nonzero limit and the caller's permission, and then costs the same single unit
    // as a cheap instruction.
    if (o->instr_limit == 0 || !o->allow_expensive_alu)
      return false;
    (*count)++;
    return true;
  default:
    if (o->instr_limit == 0)
      return false;
    if (alu->op == pyr_op_fsat)
      return true;
    if ((alu->op == pyr_op_fmul || alu->op == pyr_op_fmulz) && only_feeds_fadd(&alu->def))
      return true;
    (*count)++;
    return true;
  }
}

// Loads whose offset is a constant (or any offset with indirect loads
// allowed) that may run where they did not, with the offset's source index.
int load_offset_src(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_load_input_vertex:
  case pyr_intrinsic_load_interpolated_input:
  case pyr_intrinsic_load_per_vertex_input:
  case pyr_intrinsic_load_ssbo:
  case pyr_intrinsic_load_ubo:
  case pyr_intrinsic_load_ubo_vec4:
    return 1;
  case pyr_intrinsic_load_constant:
  case pyr_intrinsic_load_constant_agx:
  case pyr_intrinsic_load_global_constant:
  case pyr_intrinsic_load_input:
    return 0;
  default:
    // Not a listed load; intrinsic_allowed refuses it.
    return -1;
  }
}

bool intrinsic_allowed(pyr_intrinsic_instr *intr, const pyr_opt_peephole_select_options *o)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_ballot:
  case pyr_intrinsic_ballot_relaxed:
  case pyr_intrinsic_ddx:
  case pyr_intrinsic_ddx_coarse:
  case pyr_intrinsic_ddx_fine:
  case pyr_intrinsic_ddy:
  case pyr_intrinsic_ddy_coarse:
  case pyr_intrinsic_ddy_fine:
  case pyr_intrinsic_is_helper_invocation:
  case pyr_intrinsic_is_sparse_texels_resident:
  case pyr_intrinsic_lane_permute_16_amd:
  case pyr_intrinsic_load_base_instance:
  case pyr_intrinsic_load_const_qsc:
  case pyr_intrinsic_load_draw_id:
  case pyr_intrinsic_load_first_vertex:
  case pyr_intrinsic_load_frag_coord:
  case pyr_intrinsic_load_frag_coord_w:
  case pyr_intrinsic_load_frag_coord_w_rcp:
  case pyr_intrinsic_load_frag_coord_xy:
  case pyr_intrinsic_load_frag_coord_z:
  case pyr_intrinsic_load_frag_shading_rate:
  case pyr_intrinsic_load_front_face:
  case pyr_intrinsic_load_helper_invocation:
  case pyr_intrinsic_load_instance_id:
  case pyr_intrinsic_load_layer_id:
  case pyr_intrinsic_load_local_invocation_id:
  case pyr_intrinsic_load_local_invocation_index:
  case pyr_intrinsic_load_num_subgroups:
  case pyr_intrinsic_load_num_workgroups:
  case pyr_intrinsic_load_pixel_coord:
  case pyr_intrinsic_load_preamble:
  case pyr_intrinsic_load_push_data_intel:
  case pyr_intrinsic_load_sample_id:
  case pyr_intrinsic_load_sample_mask_in:
  case pyr_intrinsic_load_sample_pos:
  case pyr_intrinsic_load_sample_pos_or_center:
  case pyr_intrinsic_load_scalar_arg_amd:
  case pyr_intrinsic_load_scalar_arg_wg_div_amd:
  case pyr_intrinsic_load_subgroup_id:
  case pyr_intrinsic_load_subgroup_invocation:
  case pyr_intrinsic_load_uniform:
  case pyr_intrinsic_load_vector_arg_amd:
  case pyr_intrinsic_load_vertex_id_zero_base:
  case pyr_intrinsic_load_view_index:
  case pyr_intrinsic_load_workgroup_id:
  case pyr_intrinsic_mbcnt_amd:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_sparse_residency_code_and:
    // These do not add to the count, so a branch holding nothing else passes any nonzero limit. A
    // ballot is accepted because its source is masked with the branch condition once it has moved.
    return o->instr_limit != 0;
  case pyr_intrinsic_masked_swizzle_amd:
  case pyr_intrinsic_quad_swizzle_amd:
    // Outside the branch more invocations are active, so a lane that skipped the branch would
    // supply a different value unless the swizzle reads inactive lanes anyway.
    return o->instr_limit != 0 && pyr_intrinsic_get(intr, PYR_INTRINSIC_FETCH_INACTIVE);
  case pyr_intrinsic_demote:
  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate:
  case pyr_intrinsic_terminate_if:
    // The instruction limit plays no part here. Moving one is possible because
    // rewrite_intrinsic_conds makes it conditional on the branch it came from.
    return o->allow_demote;
  case pyr_intrinsic_load_deref: {
    pyr_deref_instr *deref = pyr_src_as_deref(intr->src[0]);
    // The modes are compared for equality rather than tested as bits, so a deref that may point
    // into several kinds of storage is refused.
    if (!deref || (deref->modes != pyr_var_uniform && deref->modes != pyr_var_shader_in &&
                   deref->modes != pyr_var_image))
      return false;
    return o->allow_indirect_loads || !pyr_deref_instr_has_indirect(deref);
  }
  default: {
    const int offset = load_offset_src(intr->intrinsic);
    if (offset < 0)
      return false;
    // Both halves are needed: the offset must be constant unless indirect loads are allowed, and
    // the load must tolerate running for invocations that would have skipped the branch. The limit
    // is not consulted and nothing is counted.
    return (o->allow_indirect_loads || pyr_src_is_const(intr->src[offset])) &&
           pyr_instr_can_speculate(&intr->instr);
  }
  }
}

} // namespace

// Adds to the count without resetting it, so one budget can span several blocks, and leaves the
// comparison with the limit to the caller. In reorderable mode the count is not touched.
bool block_check_for_allowed_instrs(pyr_block *block, unsigned *count,
                                    const pyr_opt_peephole_select_options *options)
{
  const bool reorderable = options->instr_limit == reorderable_mode;
  pyr_foreach_instr(instr, block) {
    switch (instr->type) {
    case pyr_instr_type_deref:
    case pyr_instr_type_load_const:
    case pyr_instr_type_undef:
      break;
    case pyr_instr_type_alu:
      if (!reorderable && !alu_allowed(pyr_instr_as_alu(instr), block, count, options))
        return false;
      break;
    case pyr_instr_type_intrinsic: {
      pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
      if (reorderable) {
        // Demotes and terminates are exempt from the reordering test because they take on the
        // branch condition when they move.
        if (!is_demote_or_terminate(intr->intrinsic) && !pyr_intrinsic_can_reorder(intr))
          return false;
      } else if (!intrinsic_allowed(intr, options)) {
        return false;
      }
      break;
    }
    case pyr_instr_type_tex:
    case pyr_instr_type_phi:
      if (!reorderable)
        return false;
      break;
    default: // calls, jumps, cooperative-matrix calls
      return false;
    }
  }
  return true;
}

namespace {

// The branch condition becomes part of the condition of a ballot, demote or
// terminate that now runs outside the branch.
void rewrite_intrinsic_conds(pyr_instr *instr, pyr_def *condition, bool invert)
{
  if (instr->type != pyr_instr_type_intrinsic)
    return;
  pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
  // New instructions go directly before this one, so it must already stand at its final place when
  // this runs.
  pyr_builder b = pyr_builder_at(pyr_before_instr(instr));
  // The negation is built on demand, so instructions that need no condition leave no stray inot
  // behind.
  auto effective = [&]() { return invert ? pyr_inot(&b, condition) : condition; };
  switch (intr->intrinsic) {
  case pyr_intrinsic_ballot:
  case pyr_intrinsic_demote_if:
  case pyr_intrinsic_terminate_if: {
    pyr_def *src = intr->src[0].def;
    // The source may be a boolean wider than one bit, so the condition is converted to the same
    // size before the iand. For example, demote_if(x) from an else branch under c becomes
    // demote_if(x && !c).
    pyr_def *cond = pyr_type_convert(&b, effective(), pyr_type_bool1,
                                     pyr_alu_type(pyr_type_bool | src->bit_size), pyr_rounding_mode_undef);
    pyr_src_rewrite(&intr->src[0], pyr_iand(&b, src, cond));
    break;
  }
  case pyr_intrinsic_demote:
  case pyr_intrinsic_terminate: {
    pyr_def *cond = effective();
    if (intr->intrinsic == pyr_intrinsic_demote)
      _pyr_build_demote_if(&b, cond);
    else
      _pyr_build_terminate_if(&b, cond);
    // The unconditional form has no source to mask, so a conditional one takes its place. Removing
    // the instruction here is why callers must walk the block with the safe iterator.
    pyr_instr_remove_v(instr);
    break;
  }
  default:
    break;
  }
}

// Appends in the original order, so each value still precedes its users. The condition is folded
// in after the move, which puts the added instructions in the new block too.
void move_block_instrs(pyr_block *from, pyr_block *to, pyr_def *condition, bool invert)
{
  pyr_foreach_instr_safe(instr, from) {
    pyr_instr_move(pyr_after_block(to), instr);
    rewrite_intrinsic_conds(instr, condition, invert);
  }
}

// A branch's list begins and ends with a block, so one node means one block without nested control
// flow.
bool is_single_block(pyr_list *list) { return pyr_list_first(list) == pyr_list_last(list); }
bool is_empty_block_list(pyr_list *list)
{
  return is_single_block(list) && pyr_list_is_empty(&((pyr_block *)pyr_list_first(list))->instr_list);
}

// Tests come before the first change, so a false return leaves the if as it was. Both branches
// must be single blocks, though either may be empty.
bool try_flatten(struct pyr_if *nif, pyr_block *before, pyr_block *after,
                 const pyr_opt_peephole_select_options *caller)
{
  if (!is_single_block(&nif->then_list) || !is_single_block(&nif->else_list))
    return false;
  pyr_block *then_block = pyr_if_first_then_block(nif);
  pyr_block *else_block = pyr_if_first_else_block(nif);
  const pyr_opt_peephole_select_options o = effective_options(nif, caller);
  // Shared by the two branches: with a limit of 8, a count of 5 in one and 4 in the other makes 9
  // and the if is kept.
  unsigned count = 0;
  if (!block_check_for_allowed_instrs(then_block, &count, &o) ||
      !block_check_for_allowed_instrs(else_block, &count, &o) ||
      (o.instr_limit != reorderable_mode && count > o.instr_limit))
    return false;

  pyr_def *cond = nif->condition.def;
  move_block_instrs(then_block, before, cond, false);
  // The else branch's instructions ran when the condition was false, hence the inversion.
  move_block_instrs(else_block, before, cond, true);
  pyr_foreach_phi_safe(phi, after) {
    pyr_def *t = nullptr, *e = nullptr;
    pyr_foreach_phi_src(src, phi) {
      // The block after the if has exactly two predecessors here, since jumps were refused in both
      // branches, so a source not from the then block is the else value.
      if (src->pred == then_block)
        t = src->src.def;
      else
        e = src->src.def;
    }
    // phi(then: x, else: y) becomes bcsel(cond, x, y).
    pyr_alu_instr *sel = pyr_alu_instr_create(pyr_impl_shader(after->impl), pyr_op_bcsel);
    sel->src[0].src = pyr_src_for_ssa(cond);
    // The condition is one boolean: every component selects on it.
    memset(sel->src[0].swizzle, 0, sizeof(sel->src[0].swizzle));
    sel->src[1].src = pyr_src_for_ssa(t);
    sel->src[2].src = pyr_src_for_ssa(e);
    pyr_def_init(&sel->instr, &sel->def, phi->def.num_components, phi->def.bit_size);
    pyr_instr_insert(pyr_before_instr(&phi->instr), &sel->instr);
    pyr_def_rewrite_uses(&phi->def, &sel->def);
    pyr_instr_remove_v(&phi->instr);
  }
  pyr_cf_list dead;
  // Comes last: the phis name the branch blocks as predecessors and the moved instructions lived
  // in them, so both had to be dealt with before the if can be deleted.
  pyr_cf_extract(&dead, pyr_before_cf_node(&nif->cf_node), pyr_after_cf_node(&nif->cf_node));
  pyr_cf_delete(&dead);
  return true;
}

pyr_phi_src *phi_src_from(pyr_phi_instr *phi, pyr_block *pred) { return pyr_phi_get_src_from_block(phi, pred); }

// if (a) { F; if (b) { ... } else {}; L } else {} becomes
// F; if (b && a) { ... } else {}; L; if (a) {} else {}.
bool try_collapse(struct pyr_if *nif, struct pyr_if *parent, const pyr_opt_peephole_select_options *caller)
{
  // Both else branches must be empty because the joined condition cannot tell which of the two
  // conditions was false.
  if (!is_empty_block_list(&nif->else_list) || is_empty_block_list(&nif->then_list) ||
      !is_empty_block_list(&parent->else_list))
    return false;
  pyr_cf_node *first = (pyr_cf_node *)pyr_list_first(&parent->then_list);
  pyr_cf_node *last = (pyr_cf_node *)pyr_list_last(&parent->then_list);
  // Together these two tests prove that the parent's then branch is exactly a block, this if and a
  // block. An if that sits in the parent's else branch fails here as well.
  if (pyr_cf_node_next(first) != &nif->cf_node || pyr_cf_node_next(&nif->cf_node) != last)
    return false;
  pyr_block *f = pyr_cf_node_as_block(first);
  pyr_block *l = pyr_cf_node_as_block(last);
  // L will run whatever the outer condition is, and unlike F its instructions are not checked for
  // that, so anything but a phi ends the attempt.
  pyr_foreach_instr(instr, l)
    if (instr->type != pyr_instr_type_phi)
      return false;

  pyr_block *inner_else = pyr_if_first_else_block(nif);
  pyr_block *outer_else = pyr_if_first_else_block(parent);
  // A phi of L may only reach phis after the outer if that take the same
  // value when the outer condition is false.
  auto matches = [&](pyr_phi_instr *phi, pyr_phi_instr *user) {
    // Take p = phi(then: x, else: z) in L and u = phi(then: p, else: z) after the outer if. With
    // the outer condition false the joined if is not entered, so p yields z, just what u would
    // have taken.
    pyr_phi_src *u = phi_src_from(user, outer_else), *p = phi_src_from(phi, inner_else);
    return u && p && u->src.def == p->src.def;
  };
  // With the flatten hint the collapse goes ahead even if some phis do not match; those keep their
  // sources and still choose by the outer if, which stays in place.
  if (nif->control != pyr_selection_control_flatten) {
    pyr_foreach_phi(phi, l) {
      pyr_foreach_use_including_if(use, &phi->def) {
        if (pyr_src_is_if(use))
          continue;
        pyr_instr *user = pyr_src_parent_instr(use);
        if (user->type != pyr_instr_type_phi || !matches(phi, pyr_instr_as_phi(user)))
          return false;
      }
    }
  }
  // The inner if's hint decides, not the parent's. F alone is checked, as it is the block that
  // loses its guard; the inner then branch stays behind the joined condition.
  const pyr_opt_peephole_select_options o = effective_options(nif, caller);
  unsigned count = 0;
  if (!block_check_for_allowed_instrs(f, &count, &o) || (o.instr_limit != reorderable_mode && count > o.instr_limit))
    return false;

  // The changes start here, so no test that can refuse may come after this point.
  pyr_foreach_phi(phi, l) {
    pyr_foreach_use_including_if_safe(use, &phi->def) {
      if (pyr_src_is_if(use))
        continue;
      pyr_instr *user = pyr_src_parent_instr(use);
      if (user->type != pyr_instr_type_phi || !matches(phi, pyr_instr_as_phi(user)))
        continue;
      // Both sources of the later phi now name L's phi, so it no longer depends on the outer
      // condition. This adds a use to the list being walked, hence the safe iterator; the new use
      // no longer matches if it is visited. The value reaches the outer else block once L has
      // moved ahead of the parent.
      pyr_src_rewrite(&phi_src_from(pyr_instr_as_phi(user), outer_else)->src, &phi->def);
    }
  }
  pyr_def *outer_cond = parent->condition.def;
  pyr_foreach_instr_safe(instr, f)
    rewrite_intrinsic_conds(instr, outer_cond, false);
  pyr_builder b = pyr_builder_at(pyr_after_block(f));
  // Built at the end of F, where both conditions are available. With the outer condition false and
  // the inner one true the result is false, so the inner branch is still skipped.
  pyr_if_rewrite_condition(nif, pyr_iand(&b, nif->condition.def, outer_cond));
  pyr_cf_list moved;
  // The whole then list moves in front of the parent, whose if remains with two empty branches.
  // The walk reaches the block after it later and can then flatten it, turning leftover phis into
  // selects.
  pyr_cf_extract(&moved, pyr_before_cf_list(&parent->then_list), pyr_after_cf_list(&parent->then_list));
  pyr_cf_reinsert(&moved, pyr_before_cf_node(&parent->cf_node));
  return true;
}

// Instructions appended behind such a jump would never run, so an if that follows one is left
// alone.
bool block_ends_in_return_or_halt(pyr_block *block)
{
  pyr_jump_instr *jump = pyr_block_last_jump(block);
  return jump && (jump->type == pyr_jump_return || jump->type == pyr_jump_halt);
}

bool peephole_select_impl(pyr_function_impl *impl, const pyr_opt_peephole_select_options *options)
{
  bool progress = false;
  // Looks at each if from the block that follows it, so a nested if is handled before the one
  // enclosing it. The safe iterator is needed because flattening deletes blocks.
  pyr_foreach_block_safe(block, impl) {
    pyr_cf_node *prev = pyr_cf_node_is_first(&block->cf_node) ? nullptr : pyr_cf_node_prev(&block->cf_node);
    if (!prev || prev->type != pyr_cf_node_if)
      continue;
    struct pyr_if *nif = pyr_cf_node_as_if(prev);
    pyr_block *before = pyr_cf_node_as_block(pyr_cf_node_prev(prev));
    if (block_ends_in_return_or_halt(before))
      continue;
    pyr_cf_node *parent = nif->cf_node.parent;
    // Collapsing is tried first. After a success the pointers to the neighbouring blocks may be
    // out of date, so the same if is not also flattened in this step.
    if (parent && parent->type == pyr_cf_node_if && try_collapse(nif, pyr_cf_node_as_if(parent), options)) {
      progress = true;
      continue;
    }
    progress |= try_flatten(nif, before, block, options);
  }
  // Blocks, values and control flow have all changed, so no cached analysis is declared still
  // valid.
  return pyr_progress(progress, impl, pyr_metadata_none);
}

} // namespace

// Makes one walk over each function body and reports whether anything changed, so a caller can run
// it again for what the first round opened up.
bool pyr_opt_peephole_select(pyr_shader *shader, const pyr_opt_peephole_select_options *options)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader)
    progress |= peephole_select_impl(impl, options);
  return progress;
}
