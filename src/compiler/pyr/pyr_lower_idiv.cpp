// Integer division of 32 bits or fewer by a float reciprocal estimate,
// corrected with integer arithmetic.
#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

bool inst_is_idiv(const pyr_instr *instr, const void *)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
  if (alu->def.bit_size > 32)
    return false;
  switch (alu->op) {
  case pyr_op_idiv:
  case pyr_op_imod:
  case pyr_op_irem:
  case pyr_op_udiv:
  case pyr_op_umod: return true;
  default: return false;
  }
}

// The estimate 2^32 / d scaled a little low is refined once; the quotient it
// gives is then at most two short, which two compare-and-correct steps fix.
// The refinement and the corrections only move up, so the estimate must not
// exceed 2^32 / d: a hardware reciprocal may be one unit in the last place
// high, so its bits are first moved one unit down, and the scale by
// 2^32 - 512 covers the rounding of the product.
pyr_def *emit_udiv(pyr_builder *b, pyr_def *n, pyr_def *d, bool modulo)
{
  pyr_def *e = pyr_frcp(b, pyr_u2f32(b, d));
  e = pyr_iadd(b, e, pyr_imm_int(b, -1));
  e = pyr_f2u32(b, pyr_fmul(b, e, pyr_imm_float(b, 4294966784.0f)));
  e = pyr_iadd(b, e, pyr_umul_high(b, e, pyr_imul(b, e, pyr_ineg(b, d))));
  pyr_def *q = pyr_umul_high(b, n, e);
  pyr_def *r = pyr_isub(b, n, pyr_imul(b, q, d));
  pyr_def *c = pyr_uge(b, r, d);
  if (!modulo)
    q = pyr_bcsel(b, c, pyr_iadd_imm(b, q, 1), q);
  r = pyr_bcsel(b, c, pyr_isub(b, r, d), r);
  c = pyr_uge(b, r, d);
  return modulo ? pyr_bcsel(b, c, pyr_isub(b, r, d), r) : pyr_bcsel(b, c, pyr_iadd_imm(b, q, 1), q);
}

pyr_def *lower_idiv32(pyr_builder *b, pyr_op op, pyr_def *n, pyr_def *d)
{
  pyr_def *zero = pyr_imm_intN_t(b, 0, n->bit_size);
  switch (op) {
  case pyr_op_udiv: return emit_udiv(b, n, d, false);
  case pyr_op_umod: return emit_udiv(b, n, d, true);
  case pyr_op_idiv: {
    pyr_def *neg = pyr_ilt(b, pyr_ixor(b, n, d), zero);
    pyr_def *q = emit_udiv(b, pyr_iabs(b, n), pyr_iabs(b, d), false);
    return pyr_bcsel(b, neg, pyr_ineg(b, q), q);
  }
  default: {
    pyr_def *nneg = pyr_ilt(b, n, zero);
    pyr_def *r = emit_udiv(b, pyr_iabs(b, n), pyr_iabs(b, d), true);
    r = pyr_bcsel(b, nneg, pyr_ineg(b, r), r);
    if (op == pyr_op_irem)
      return r;
    pyr_def *dneg = pyr_ilt(b, d, zero);
    return pyr_bcsel(b, pyr_ior(b, pyr_ieq(b, nneg, dneg), pyr_ieq(b, r, zero)), r, pyr_iadd(b, r, d));
  }
  }
}

// Narrow divisions: the float's significand holds the integer exactly, and
// two units added to the reciprocal's magnitude keep exact quotients from
// rounding below the integer even when the reciprocal itself is one unit
// low, as a hardware one may be; the excess stays far below the distance to
// the next quotient.
pyr_def *lower_idiv_narrow(pyr_builder *b, pyr_op op, pyr_def *n, pyr_def *d, bool twice_width)
{
  unsigned bits = n->bit_size;
  bool is_signed = op == pyr_op_idiv || op == pyr_op_imod || op == pyr_op_irem;
  pyr_alu_type t = pyr_alu_type((is_signed ? pyr_type_int : pyr_type_uint) | bits);
  pyr_alu_type f = pyr_alu_type(pyr_type_float | (twice_width ? 2 * bits : 32));
  pyr_def *a = pyr_type_convert(b, n, t, f, pyr_rounding_mode_undef);
  pyr_def *r = pyr_frcp(b, pyr_type_convert(b, d, t, f, pyr_rounding_mode_undef));
  r = pyr_iadd(b, r, pyr_imm_intN_t(b, 2, r->bit_size));
  // -2^(B-1) / 1 comes out a little below -2^(B-1); it truncates into range
  // but lies outside the B-bit conversion's domain, so it goes through 32 bits.
  pyr_alu_type t32 = pyr_alu_type(pyr_alu_type_get_base_type(t) | 32);
  pyr_def *q = pyr_type_convert(b, pyr_fmul(b, a, r), f, t32, pyr_rounding_mode_undef);
  q = pyr_type_convert(b, q, t32, t, pyr_rounding_mode_undef);
  if (op == pyr_op_udiv || op == pyr_op_idiv)
    return q;
  pyr_def *rem = pyr_isub(b, n, pyr_imul(b, d, q));
  if (op != pyr_op_imod)
    return rem;
  pyr_def *z = pyr_imm_intN_t(b, 0, bits);
  pyr_def *fix = pyr_iand(b, pyr_ine(b, pyr_ige(b, n, z), pyr_ige(b, d, z)), pyr_ine(b, rem, z));
  return pyr_iadd(b, rem, pyr_bcsel(b, fix, d, z));
}

pyr_def *lower_idiv(pyr_builder *b, pyr_instr *instr, void *data)
{
  const pyr_lower_idiv_options *options = static_cast<const pyr_lower_idiv_options *>(data);
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  pyr_def *n = pyr_ssa_for_alu_src(b, alu, 0), *d = pyr_ssa_for_alu_src(b, alu, 1);
  uint8_t saved = b->fp_math_ctrl;
  b->fp_math_ctrl |= 0x38;
  pyr_def *r = n->bit_size >= 32 ? lower_idiv32(b, alu->op, n, d)
                                 : lower_idiv_narrow(b, alu->op, n, d, options && options->twice_width_float);
  b->fp_math_ctrl = saved;
  return r;
}

} // namespace

bool pyr_lower_idiv(pyr_shader *shader, const pyr_lower_idiv_options *options)
{
  return pyr_shader_lower_instructions(shader, inst_is_idiv, lower_idiv,
                                       const_cast<pyr_lower_idiv_options *>(options));
}
