// Subgroup operations whose source is the same in every invocation: moves,
// votes and idempotent reductions give the value, derivatives zero, and
// additive or xor reductions and scans the value times the number (or its
// parity) of the invocations counted, found with a ballot; 64-bit products
// the value to that power, exclusive idempotent scans the value or, in the
// first invocation, the identity. Reductions of a
// select between two uniform values split the same way.
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_divergence.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

struct selection {
  pyr_def *cond, *then_value, *else_value;
};

bool src_uniform(pyr_src *src) { return !pyr_def_is_divergent_at_use_block(src->def, pyr_src_get_block(src)); }

pyr_def *ballot_bit_count(pyr_builder *b, pyr_def *ballot)
{
  if (ballot->num_components == 1)
    return pyr_bit_count(b, ballot);
  if (ballot->num_components != 4) {
    pyr_def *undef = pyr_undef(b, 1, ballot->bit_size);
    pyr_def *comps[4];
    for (unsigned i = 0; i < 4; i++)
      comps[i] = i < ballot->num_components ? pyr_channel(b, ballot, i) : undef;
    ballot = pyr_vec(b, comps, 4);
  }
  return _pyr_build_ballot_bit_count_reduce(b, ballot);
}

// The number of invocations the reduction or scan combines (where `cond`
// holds, when given): all active ones, or those up to this one or below it.
pyr_def *counted_invocations(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *cond,
                             const pyr_lower_subgroups_options *options)
{
  const bool mbcnt = options->flags & pyr_lower_ballot_bit_count_to_mbcnt;
  const bool inclusive = intr->intrinsic == pyr_intrinsic_inclusive_scan;
  const bool has_cond = cond != nullptr;
  if (!cond)
    cond = pyr_imm_true(b);
  pyr_def *ballot = _pyr_build_ballot(b, options->ballot_components, options->ballot_bit_size, cond);
  pyr_def *n;
  if (intr->intrinsic == pyr_intrinsic_reduce) {
    n = ballot_bit_count(b, ballot);
  } else if (inclusive && has_cond && mbcnt) {
    // The invocation's own bit enters as the addend.
    pyr_def *m = ballot->bit_size == 32 ? ballot : pyr_u2uN(b, ballot, 32);
    n = _pyr_build_mbcnt_amd(b, pyr_ushr_imm(b, ballot, 1), pyr_iand_imm(b, m, 1));
  } else if (!mbcnt) {
    pyr_def *mask = inclusive ? _pyr_build_load_subgroup_le_mask(b, options->ballot_components, options->ballot_bit_size)
                              : _pyr_build_load_subgroup_lt_mask(b, options->ballot_components, options->ballot_bit_size);
    n = ballot_bit_count(b, pyr_iand(b, ballot, mask));
  } else {
    n = _pyr_build_mbcnt_amd(b, ballot, pyr_imm_int(b, inclusive ? 1 : 0));
  }
  return n;
}

pyr_def *conditional_add_xor_reduce(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *cond, pyr_def *v,
                                    const pyr_lower_subgroups_options *options)
{
  pyr_def *n = counted_invocations(b, intr, cond, options);
  const unsigned bits = v->bit_size;
  switch (pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP))) {
  case pyr_op_iadd: return pyr_imul(b, pyr_u2uN(b, n, bits), v);
  case pyr_op_fadd:
    return pyr_fmul(b, pyr_type_convert(b, n, pyr_type_uint, pyr_alu_type(pyr_type_float | bits), pyr_rounding_mode_undef), v);
  default: {
    pyr_def *odd = pyr_iand_imm(b, n, 1);
    // A boolean takes no multiply: it stays itself where the count is odd.
    if (bits == 1)
      return pyr_iand(b, pyr_ine(b, odd, pyr_imm_intN_t(b, 0, odd->bit_size)), v);
    return pyr_imul(b, pyr_u2uN(b, odd, bits), v);
  }
  }
}

// The identity of `op` in every component of `like`.
pyr_def *identity_like(pyr_builder *b, pyr_op op, pyr_def *like)
{
  pyr_const_value c[16];
  for (unsigned i = 0; i < like->num_components; i++)
    c[i] = pyr_alu_binop_identity(op, like->bit_size);
  return pyr_build_imm(b, like->num_components, like->bit_size, c);
}

// A product of `n` copies of the uniform `v`, one multiply an iteration: a
// 64-bit reduction is otherwise built from shuffles with one multiply a
// step, each a whole routine where the device emulates doubles. The loop
// carries its values in phis, which the 64-bit phi lowering splits.
pyr_def *power_by_count(pyr_builder *b, pyr_op op, pyr_def *v, pyr_def *n)
{
  pyr_def *one = identity_like(b, op, v), *zero = pyr_imm_int(b, 0);
  pyr_loop *loop = pyr_push_loop(b);
  pyr_block *before = pyr_cf_node_as_block(pyr_cf_node_prev(&loop->cf_node));
  pyr_phi_instr *acc = pyr_phi_instr_create(b->shader), *count = pyr_phi_instr_create(b->shader);
  pyr_def_init(&acc->instr, &acc->def, v->num_components, v->bit_size);
  pyr_def_init(&count->instr, &count->def, 1, 32);
  struct pyr_if *nif = pyr_push_if(b, pyr_uge(b, &count->def, n));
  pyr_jump(b, pyr_jump_break);
  pyr_pop_if(b, nif);
  pyr_def *next = pyr_build_alu2(b, op, &acc->def, v), *more = pyr_iadd_imm(b, &count->def, 1);
  pyr_block *latch = pyr_cursor_current_block(b->cursor);
  pyr_pop_loop(b, loop);
  pyr_phi_instr_add_src(acc, before, one);
  pyr_phi_instr_add_src(acc, latch, next);
  pyr_phi_instr_add_src(count, before, zero);
  pyr_phi_instr_add_src(count, latch, more);
  // Inserted with their sources, which registers them as uses.
  pyr_instr_insert(pyr_before_block(pyr_loop_first_block(loop)), &count->instr);
  pyr_instr_insert(pyr_before_block(pyr_loop_first_block(loop)), &acc->instr);
  return &acc->def;
}

// The source of an alu operand at `n` components, with the operand's swizzle
// applied to an inner operand's.
pyr_def *operand(pyr_builder *b, const pyr_alu_src &src, unsigned n) { return pyr_mov_alu(b, src, n); }

bool parse_select_of_con_values(pyr_builder *b, pyr_def *value, selection *out)
{
  pyr_instr *instr = pyr_def_instr(value);
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  const unsigned n = value->num_components, bits = value->bit_size;
  switch (alu->op) {
  case pyr_op_b2f16:
  case pyr_op_b2f32:
  case pyr_op_b2f64:
    *out = {operand(b, alu->src[0], n), pyr_imm_floatN_t(b, 1.0, bits), pyr_imm_floatN_t(b, 0.0, bits)};
    return true;
  case pyr_op_b2i8:
  case pyr_op_b2i16:
  case pyr_op_b2i32:
  case pyr_op_b2i64:
    *out = {operand(b, alu->src[0], n), pyr_imm_intN_t(b, 1, bits), pyr_imm_intN_t(b, 0, bits)};
    return true;
  case pyr_op_bcsel: {
    pyr_block *block = pyr_cursor_current_block(b->cursor);
    if (pyr_def_is_divergent_at_use_block(alu->src[1].src.def, block) ||
        pyr_def_is_divergent_at_use_block(alu->src[2].src.def, block))
      return false;
    *out = {operand(b, alu->src[0], n), operand(b, alu->src[1], n), operand(b, alu->src[2], n)};
    return true;
  }
  case pyr_op_fneg:
  case pyr_op_ineg: {
    pyr_instr *inner_instr = pyr_def_instr(alu->src[0].src.def);
    if (inner_instr->type != pyr_instr_type_alu)
      return false;
    pyr_alu_instr *inner = pyr_instr_as_alu(inner_instr);
    bool fneg = alu->op == pyr_op_fneg;
    pyr_op want = fneg ? pyr_type_conversion_op(pyr_type_bool1, pyr_alu_type(pyr_type_float | bits), pyr_rounding_mode_undef)
                       : pyr_type_conversion_op(pyr_type_bool1, pyr_alu_type(pyr_type_int | bits), pyr_rounding_mode_undef);
    if (inner->op != want)
      return false;
    pyr_alu_src cond = inner->src[0];
    for (unsigned c = 0; c < n; c++)
      cond.swizzle[c] = inner->src[0].swizzle[alu->src[0].swizzle[c]];
    if (fneg)
      *out = {operand(b, cond, n), pyr_imm_floatN_t(b, -1.0, bits), pyr_imm_floatN_t(b, -0.0, bits)};
    else
      *out = {operand(b, cond, n), pyr_imm_intN_t(b, ~0ull, bits), pyr_imm_intN_t(b, 0, bits)};
    return true;
  }
  default: return false;
  }
}

pyr_def *opt_reduction(pyr_builder *b, pyr_intrinsic_instr *intr, const pyr_lower_subgroups_options *options,
                       bool *loops)
{
  const pyr_op op = pyr_op(pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP));
  const bool uniform = src_uniform(&intr->src[0]);
  const unsigned cluster_size =
      pyr_intrinsic_instr_has(intr, PYR_INTRINSIC_CLUSTER_SIZE) ? unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_CLUSTER_SIZE)) : 0;
  pyr_def *x = intr->src[0].def;
  selection sel;
  if (pyr_op_is_idempotent(op)) {
    // The first invocation counted gets the identity, every later one the
    // value.
    if (intr->intrinsic == pyr_intrinsic_exclusive_scan)
      return uniform ? pyr_bcsel(b, pyr_ine(b, counted_invocations(b, intr, nullptr, options), pyr_imm_int(b, 0)), x,
                                 identity_like(b, op, x))
                     : nullptr;
    if (uniform)
      return x;
    if (intr->intrinsic != pyr_intrinsic_reduce || cluster_size || intr->def.num_components != 1 ||
        !parse_select_of_con_values(b, x, &sel))
      return nullptr;
    pyr_def *both = pyr_build_alu2(b, op, sel.then_value, sel.else_value);
    pyr_def *all = pyr_bcsel(b, _pyr_build_vote_all(b, sel.cond), sel.then_value, both);
    return pyr_bcsel(b, _pyr_build_vote_any(b, sel.cond), all, sel.else_value);
  }
  if (cluster_size)
    return nullptr;
  if ((op == pyr_op_fmul || op == pyr_op_imul) && x->bit_size == 64) {
    if (!uniform)
      return nullptr;
    *loops = true;
    return power_by_count(b, op, x, counted_invocations(b, intr, nullptr, options));
  }
  if (op != pyr_op_iadd && op != pyr_op_fadd && op != pyr_op_ixor)
    return nullptr;
  if (uniform)
    return conditional_add_xor_reduce(b, intr, nullptr, x, options);
  if (intr->def.num_components != 1 || !parse_select_of_con_values(b, x, &sel))
    return nullptr;
  pyr_def *then_part = conditional_add_xor_reduce(b, intr, sel.cond, sel.then_value, options);
  pyr_def *else_part = conditional_add_xor_reduce(b, intr, pyr_inot(b, sel.cond), sel.else_value, options);
  return pyr_build_alu2(b, op, then_part, else_part);
}

pyr_def *opt_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr, const pyr_lower_subgroups_options *options,
                       bool *loops)
{
  switch (intr->intrinsic) {
  case pyr_intrinsic_ddx:
  case pyr_intrinsic_ddx_coarse:
  case pyr_intrinsic_ddx_fine:
  case pyr_intrinsic_ddy:
  case pyr_intrinsic_ddy_coarse:
  case pyr_intrinsic_ddy_fine: {
    if (!src_uniform(&intr->src[0]))
      return nullptr;
    b->fp_math_ctrl = uint8_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_FP_MATH_CTRL));
    pyr_def *x = intr->src[0].def;
    pyr_def *r = pyr_fsub(b, x, x);
    b->fp_math_ctrl = 0;
    return r;
  }
  case pyr_intrinsic_vote_ieq: return src_uniform(&intr->src[0]) ? pyr_imm_true(b) : nullptr;
  case pyr_intrinsic_vote_feq: {
    if (!src_uniform(&intr->src[0]))
      return nullptr;
    pyr_def *x = intr->src[0].def;
    b->fp_math_ctrl = pyr_fp_preserve_inf | pyr_fp_preserve_nan;
    pyr_def *r = pyr_feq(b, pyr_channel(b, x, 0), pyr_channel(b, x, 0));
    for (unsigned c = 1; c < x->num_components; c++)
      r = pyr_iand(b, r, pyr_feq(b, pyr_channel(b, x, c), pyr_channel(b, x, c)));
    b->fp_math_ctrl = 0;
    return r;
  }
  case pyr_intrinsic_vote_all:
  case pyr_intrinsic_vote_any:
  case pyr_intrinsic_quad_vote_all:
  case pyr_intrinsic_quad_vote_any:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_rotate:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_quad_swap_diagonal: return src_uniform(&intr->src[0]) ? intr->src[0].def : nullptr;
  case pyr_intrinsic_quad_swizzle_amd:
  case pyr_intrinsic_masked_swizzle_amd:
    return pyr_intrinsic_get(intr, PYR_INTRINSIC_FETCH_INACTIVE) && src_uniform(&intr->src[0]) ? intr->src[0].def
                                                                                              : nullptr;
  case pyr_intrinsic_shuffle_up_intel:
  case pyr_intrinsic_shuffle_down_intel:
    return src_uniform(&intr->src[0]) && src_uniform(&intr->src[1]) && intr->src[0].def == intr->src[1].def
               ? intr->src[0].def
               : nullptr;
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan: return opt_reduction(b, intr, options, loops);
  default: return nullptr;
  }
}

bool opt_uniform_subgroup_impl(pyr_function_impl *impl, const pyr_lower_subgroups_options *options)
{
  pyr_builder b = pyr_builder_create(impl);
  bool progress = false, loops = false;
  // Collected first: a rewrite may put a loop before its instruction.
  std::vector<pyr_intrinsic_instr *> intrinsics;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic)
        intrinsics.push_back(pyr_instr_as_intrinsic(instr));
    }
  }
  for (pyr_intrinsic_instr *intr : intrinsics) {
    b.cursor = pyr_before_instr(&intr->instr);
    pyr_def *r = opt_intrinsic(&b, intr, options, &loops);
    if (!r)
      continue;
    r->divergent = intr->def.divergent;
    pyr_def_rewrite_uses(&intr->def, r);
    pyr_instr_remove_v(&intr->instr);
    progress = true;
  }
  // A loop adds blocks.
  return pyr_progress(progress, impl,
                      loops ? pyr_metadata_none
                            : pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

} // namespace

bool pyr_opt_uniform_subgroup(pyr_shader *shader, const pyr_lower_subgroups_options *options)
{
  pyr_divergence_analysis(shader);
  bool progress = false;
  // Divergence is known only over structured control flow: bodies still in
  // goto form are left alone.
  pyr_foreach_function_impl(impl, shader) if (impl->structured) progress |= opt_uniform_subgroup_impl(impl, options);
  return progress;
}
