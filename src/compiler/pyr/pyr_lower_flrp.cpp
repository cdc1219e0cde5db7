// flrp(x, y, t) = x(1 - t) + yt as multiplies and adds, choosing between the
// exact form (y exactly at t = 1) and the cheaper x + t(y - x). Replaced
// instructions stay in place, marked in their pass flags, until every body is
// done: later choices count the flrps that share their t.
#include <cmath>

#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_instr_set.h"

namespace {


// A first walk builds a replacement in front of each matching flrp, moves its users over and flags
// it; a second walk deletes what was flagged. convert_flrp picks the form from the math control
// bits, constant operands, fused multiply-add support and the other flrps that read the same t.
// The small builders above it differ in rounding, cost and which partial results a neighbouring
// flrp can reuse.
pyr_def *one_like(pyr_builder *b, pyr_def *t) { return pyr_imm_floatN_t(b, 1.0, t->bit_size); }

pyr_def *replace_with_strict(pyr_builder *b, pyr_def *x, pyr_def *y, pyr_def *t)
{
  pyr_def *one_minus_t = pyr_fadd(b, one_like(b, t), pyr_fneg(b, t));
  return pyr_fadd(b, pyr_fmul(b, x, one_minus_t), pyr_fmul(b, y, t));
}
// The inner step is x - xt and the outer adds yt, so at t = 1 a finite x cancels to exactly 0 and
// y remains. The inner step depends on x and t alone, so flrps sharing both can share it.
pyr_def *strict_fused(pyr_builder *b, pyr_def *x, pyr_def *y, pyr_def *t)
{
  return pyr_ffma_weak(b, y, t, pyr_ffma_weak(b, pyr_fneg(b, x), t, x));
}
// Rounding of y - x can lose y: with 32-bit x = 1e8 and y = 1 the difference rounds to -1e8, and t
// = 1 returns 0 instead of 1.
pyr_def *fast(pyr_builder *b, pyr_def *x, pyr_def *y, pyr_def *t)
{
  return pyr_fadd(b, x, pyr_fmul(b, t, pyr_fadd(b, y, pyr_fneg(b, x))));
}
// Keeps yt as a separate product, so that flrps with the same y and t can share it.
pyr_def *shared_y_fused(pyr_builder *b, pyr_def *x, pyr_def *y, pyr_def *t)
{
  return pyr_ffma_weak(b, x, pyr_fadd(b, one_like(b, t), pyr_fneg(b, t)), pyr_fmul(b, y, t));
}

// The value a constant source reads in component c.
double const_component(const pyr_alu_instr *alu, unsigned src, unsigned c)
{
  const pyr_const_value *cv = pyr_src_as_const_value(alu->src[src].src);
  return pyr_const_value_as_float(cv[alu->src[src].swizzle[c]], alu->src[src].src.def->bit_size);
}

// The one value a constant source reads in every component, if it has one.
bool uniform_const(const pyr_alu_instr *alu, unsigned src, double *value)
{
  if (!pyr_src_is_const(alu->src[src].src))
    return false;
  *value = const_component(alu, src, 0);
  for (unsigned c = 1; c < alu->def.num_components; c++)
    if (const_component(alu, src, c) != *value)
      return false;
  return true;
}

// Close exponents make x + t(y - x) lose little precision.
bool exponents_close(const pyr_alu_instr *alu)
{
  // The exponents must differ by less than 12 at 32 bits, or 27 at other sizes, in every
  // component. For x = 1 (exponent 1), y = 1000 (exponent 10) passes with 9, while y = 5000
  // (exponent 13) fails with 12.
  int limit = alu->def.bit_size == 32 ? 12 : 27;
  for (unsigned c = 0; c < alu->def.num_components; c++) {
    int ex, ey;
    if (alu->def.bit_size == 32) {
      frexpf(float(const_component(alu, 0, c)), &ex);
      frexpf(float(const_component(alu, 1, c)), &ey);
    } else {
      frexp(const_component(alu, 0, c), &ex);
      frexp(const_component(alu, 1, c), &ey);
    }
    if (std::abs(ex - ey) >= limit)
      return false;
  }
  return true;
}

pyr_def *convert_flrp(pyr_builder *b, pyr_alu_instr *alu, bool force_precise)
{
  pyr_def *x = pyr_ssa_for_alu_src(b, alu, 0), *y = pyr_ssa_for_alu_src(b, alu, 1),
          *t = pyr_ssa_for_alu_src(b, alu, 2);
  bool fma = pyr_has_fused_mul_add(b->shader, alu->def.bit_size);

  // Any of these bits rules out the cheaper forms, so this test has to come before the constant
  // shortcuts.
  if (alu->fp_math_ctrl & 0x38)
    return fma ? strict_fused(b, x, y, t) : replace_with_strict(b, x, y, t);

  if (pyr_src_is_const(alu->src[0].src) && pyr_src_is_const(alu->src[1].src) && exponents_close(alu))
    return fast(b, x, y, t);

  double v;
  if (uniform_const(alu, 0, &v)) {
    // With x = 1, x(1 - t) is just 1 - t, which saves a multiply; with x = -1 it is -1 + t.
    if (v == 1.0)
      return pyr_fadd(b, pyr_fadd(b, x, pyr_fneg(b, t)), pyr_fmul(b, y, t));
    if (v == -1.0)
      return pyr_fadd(b, pyr_fadd(b, x, t), pyr_fmul(b, y, t));
  }
  // Here yt is plain t or -t, so one multiply of the strict form can be simplified away.
  if (uniform_const(alu, 1, &v) && (v == 1.0 || v == -1.0))
    return replace_with_strict(b, x, y, t);

  bool shares_x = false, shares_y = false;
  pyr_foreach_use_including_if(use, alu->src[2].src.def) {
    if (pyr_src_is_if(use))
      continue;
    pyr_instr *user = pyr_src_parent_instr(use);
    if (user == &alu->instr || user->type != pyr_instr_type_alu)
      continue;
    pyr_alu_instr *other = pyr_instr_as_alu(user);
    // The same value may feed another flrp as x or y, or through a different swizzle; only a
    // matching use as t counts.
    if (other->op != pyr_op_flrp || use != &other->src[2].src || !pyr_alu_srcs_equal(alu, other, 2, 2))
      continue;
    if (pyr_alu_srcs_equal(alu, other, 0, 0))
      shares_x = true;
    else if (pyr_alu_srcs_equal(alu, other, 1, 1))
      shares_y = true;
  }
  // With fused multiply-add, sharing x is preferred over sharing y; without it, one strict form
  // serves both, as x(1 - t) and yt are separate products.
  if (fma) {
    if (force_precise || shares_x)
      return strict_fused(b, x, y, t);
    if (shares_y)
      return shared_y_fused(b, x, y, t);
  } else if (force_precise || shares_x || shares_y) {
    return replace_with_strict(b, x, y, t);
  }
  // With a constant t, 1 - t folds to a constant and the strict form needs only one add.
  if (pyr_src_is_const(alu->src[2].src))
    return replace_with_strict(b, x, y, t);
  return fast(b, x, y, t);
}

} // namespace

bool pyr_lower_flrp(pyr_shader *shader, unsigned size_mask, bool force_precise)
{
  if (!size_mask || shader->info.flrp_lowered)
    return false;
  // Flags left by an earlier pass would make the first walk skip a flrp and the second delete
  // unrelated instructions.
  pyr_shader_clear_pass_flags(shader);
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    pyr_builder b = pyr_builder_create(impl);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_alu)
          continue;
        pyr_alu_instr *alu = pyr_instr_as_alu(instr);
        if (alu->op != pyr_op_flrp || !(alu->def.bit_size & size_mask) || instr->pass_flags)
          continue;
        b.cursor = pyr_before_instr(instr);
        // The replacement inherits the float rules of the instruction it stands for.
        b.fp_math_ctrl = alu->fp_math_ctrl;
        pyr_def *r = convert_flrp(&b, alu, force_precise);
        pyr_def_rewrite_uses(&alu->def, r);
        instr->pass_flags = 1;
        progress = true;
      }
    }
    pyr_progress(true, impl, pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
  }
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (instr->pass_flags)
          pyr_instr_remove_v(instr);
      }
    }
  }
  shader->info.flrp_lowered = 1;
  return progress;
}
