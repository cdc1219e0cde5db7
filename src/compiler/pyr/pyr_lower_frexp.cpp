// frexp_exp and frexp_sig from the bits of the float's encoding.
#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

// Splits a float into a significand of magnitude 0.5 up to 1 and a power of two, working on its
// bits with integer operations. Both halves use the same convention, so for normal inputs
// significand times 2^exponent gives the input back.
pyr_def *k32(pyr_builder *b, uint32_t v) { return pyr_imm_int(b, int32_t(v)); }

pyr_def *lower_frexp_exp(pyr_builder *b, pyr_def *x)
{
  pyr_def *a = pyr_fabs(b, x);
  // Zero has no exponent to correct, so the bias below is added for non-zero inputs only and zero
  // yields 0.
  pyr_def *nz = pyr_fneu(b, a, pyr_imm_floatN_t(b, 0.0, x->bit_size));
  switch (x->bit_size) {
  case 64:
    // The exponent lies in the high word, so the low one is not needed.
    return pyr_iadd(b, pyr_ushr(b, pyr_unpack_64_2x32_split_y(b, a), k32(b, 20)),
                    pyr_bcsel(b, nz, k32(b, uint32_t(-1022)), k32(b, 0)));
  case 32:
    // fabs has cleared the sign, so the shift leaves the biased exponent alone. For 8.0 it is 130,
    // and 130 - 126 = 4, matching 0.5 * 2^4.
    return pyr_iadd(b, pyr_ushr(b, a, k32(b, 23)), pyr_bcsel(b, nz, k32(b, uint32_t(-126)), k32(b, 0)));
  default: {
    // 0xfff2 is -14 in 16 bits. The sum can be negative, so widening must keep the sign: 0.25
    // gives 13 - 14 = -1.
    pyr_def *e = pyr_iadd(b, pyr_ushr(b, a, k32(b, 10)),
                          pyr_bcsel(b, nz, pyr_imm_intN_t(b, 0xfff2, 16), pyr_imm_intN_t(b, 0, 16)));
    return e->bit_size == 32 ? e : pyr_i2i32(b, e);
  }
  }
}

// Sign and fraction kept, the exponent of 0.5 put in, for finite non-zero
// inputs; zero, infinity and NaN come back as they are.
pyr_def *lower_frexp_sig(pyr_builder *b, pyr_def *x)
{
  pyr_def *a = pyr_fabs(b, x);
  pyr_def *ok = pyr_iand(b, pyr_flt(b, pyr_imm_floatN_t(b, 0.0, x->bit_size), a), pyr_fisfinite(b, x));
  switch (x->bit_size) {
  case 64: {
    pyr_def *h = pyr_unpack_64_2x32_split_y(b, x);
    pyr_def *sig = pyr_ior(b, pyr_iand(b, h, k32(b, 0x800fffff)), k32(b, 0x3fe00000));
    // The low word holds only fraction bits and is passed on unchanged.
    return pyr_pack_64_2x32_split(b, pyr_unpack_64_2x32_split_x(b, x), pyr_bcsel(b, ok, sig, h));
  }
  case 32:
    // 3.0 is 0x40400000; masking leaves 0x00400000, and the new exponent makes it 0x3f400000,
    // which is 0.75.
    return pyr_bcsel(b, ok, pyr_ior(b, pyr_iand(b, x, k32(b, 0x807fffff)), k32(b, 0x3f000000)), x);
  default:
    return pyr_bcsel(b, ok,
                     pyr_ior(b, pyr_iand(b, x, pyr_imm_intN_t(b, 0x83ff, 16)), pyr_imm_intN_t(b, 0x3800, 16)),
                     x);
  }
}

bool lower_frexp_instr(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  if (alu->op != pyr_op_frexp_exp && alu->op != pyr_op_frexp_sig)
    return false;
  b->cursor = pyr_before_instr(instr);
  b->fp_math_ctrl = alu->fp_math_ctrl;
  pyr_def *x = pyr_ssa_for_alu_src(b, alu, 0);
  pyr_def *r = alu->op == pyr_op_frexp_exp ? lower_frexp_exp(b, x) : lower_frexp_sig(b, x);
  pyr_def_rewrite_uses(&alu->def, r);
  pyr_instr_remove_v(instr);
  return true;
}

} // namespace

bool pyr_lower_frexp(pyr_shader *shader)
{
  return pyr_shader_instructions_pass(shader, lower_frexp_instr,
                                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca,
                                      nullptr);
}
