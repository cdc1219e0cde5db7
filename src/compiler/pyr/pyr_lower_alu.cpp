// ALU operations the hardware lacks, each switched on by a compiler option:
// population count, bit reversal, high-half multiplies and fmin/fmax that
// keep the sign of zero.
#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_census.h"

namespace {

constexpr uint32_t preserved = pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca;

pyr_def *k32(pyr_builder *b, uint32_t v) { return pyr_imm_int(b, int32_t(v)); }

pyr_def *lower_bit_count(pyr_builder *b, pyr_def *x)
{
  unsigned bits = x->bit_size;
  x = pyr_isub(b, x, pyr_iand_imm(b, pyr_ushr(b, x, k32(b, 1)), 0x55555555));
  x = pyr_iadd(b, pyr_iand_imm(b, x, 0x33333333), pyr_iand_imm(b, pyr_ushr(b, x, k32(b, 2)), 0x33333333));
  x = pyr_iand_imm(b, pyr_iadd(b, x, pyr_ushr(b, x, k32(b, 4))), 0x0f0f0f0f);
  x = pyr_imul_imm(b, x, 0x01010101);
  if (bits != 8)
    x = pyr_ushr(b, x, k32(b, bits - 8));
  if (x->bit_size != 32)
    x = pyr_u2u32(b, x);
  return x;
}

pyr_def *swap(pyr_builder *b, pyr_def *v, uint32_t m, uint32_t s)
{
  return pyr_ior(b, pyr_iand(b, pyr_ushr(b, v, k32(b, s)), k32(b, m)),
                 pyr_ishl(b, pyr_iand(b, v, k32(b, m)), k32(b, s)));
}

pyr_def *lower_bitfield_reverse(pyr_builder *b, pyr_def *x)
{
  pyr_def *v = swap(b, x, 0x55555555, 1);
  v = swap(b, v, 0x33333333, 2);
  v = swap(b, v, 0x0f0f0f0f, 4);
  v = swap(b, v, 0x00ff00ff, 8);
  return pyr_ior(b, pyr_ushr(b, v, k32(b, 16)), pyr_ishl(b, v, k32(b, 16)));
}

pyr_def *lower_mul_high(pyr_builder *b, pyr_op op, pyr_def *x, pyr_def *y)
{
  bool is_signed = op == pyr_op_imul_high;
  unsigned bits = x->bit_size;
  if (bits < 32) {
    pyr_alu_type t = is_signed ? pyr_type_int : pyr_type_uint;
    pyr_alu_type narrow = pyr_alu_type(t | bits), wide = pyr_alu_type(t | 32);
    pyr_def *p = pyr_imul(b, pyr_type_convert(b, x, narrow, wide, pyr_rounding_mode_undef),
                          pyr_type_convert(b, y, narrow, wide, pyr_rounding_mode_undef));
    return pyr_type_convert(b, pyr_ishr(b, p, k32(b, bits)), wide, narrow, pyr_rounding_mode_undef);
  }
  unsigned h = bits / 2;
  pyr_op sh = is_signed ? pyr_op_ishr : pyr_op_ushr;
  pyr_def *m = pyr_imm_intN_t(b, (1ull << h) - 1, bits), *c = k32(b, h);
  pyr_def *xl = pyr_iand(b, x, m), *yl = pyr_iand(b, y, m);
  pyr_def *xh = pyr_build_alu2(b, sh, x, c), *yh = pyr_build_alu2(b, sh, y, c);
  pyr_def *ll = pyr_imul(b, xl, yl), *lh = pyr_imul(b, xl, yh);
  pyr_def *hl = pyr_imul(b, xh, yl), *hh = pyr_imul(b, xh, yh);
  pyr_def *t = pyr_iadd(b, hl, pyr_ushr(b, ll, c));
  pyr_def *tl = pyr_iand(b, t, m), *th = pyr_build_alu2(b, sh, t, c);
  return pyr_iadd(b, hh, pyr_iadd(b, pyr_build_alu2(b, sh, pyr_iadd(b, lh, tl), c), th));
}

// The 32-bit pattern of a constant one-component source, or -1.
int64_t const_bits(const pyr_alu_instr *alu, unsigned src)
{
  const pyr_const_value *cv = pyr_src_as_const_value(alu->src[src].src);
  return cv ? int64_t(cv[alu->src[src].swizzle[0]].u32) : -1;
}

pyr_def *lower_signed_zero_minmax(pyr_builder *b, pyr_alu_instr *alu, pyr_def *x, pyr_def *y)
{
  bool is_max = alu->op == pyr_op_fmax;
  uint8_t saved = b->fp_math_ctrl;
  b->fp_math_ctrl = saved & ~uint8_t(1);
  pyr_def *mm = pyr_build_alu2(b, alu->op, x, y), *r = nullptr;
  if (alu->def.num_components == 1 && alu->def.bit_size == 32) {
    const int64_t pz = 0, nz = 0x80000000;
    int64_t cx = const_bits(alu, 0), cy = const_bits(alu, 1);
    int64_t want = is_max ? pz : nz, other = is_max ? nz : pz;
    if (cx == want)
      r = is_max ? pyr_bcsel(b, pyr_flt(b, x, y), y, x) : pyr_bcsel(b, pyr_flt(b, y, x), y, x);
    else if (cx >= 0 && cx != other)
      r = mm;
    else if (cy == want)
      r = is_max ? pyr_bcsel(b, pyr_flt(b, y, x), x, y) : pyr_bcsel(b, pyr_flt(b, x, y), x, y);
    else if (cy >= 0 && cy != other)
      r = mm;
  }
  b->fp_math_ctrl = saved;
  if (r)
    return r;
  // Equal operands, +0.0 against -0.0 among them, order as signed integers.
  pyr_def *ordered = is_max ? pyr_imax(b, x, y) : pyr_imin(b, x, y);
  return pyr_bcsel(b, pyr_feq(b, x, y), pyr_fcanonicalize(b, ordered), mm);
}

pyr_def *lower_alu_instr(pyr_builder *b, pyr_alu_instr *alu, const pyr_compiler_options *o)
{
  switch (alu->op) {
  case pyr_op_bit_count:
    if (!o->emulate_bit_count || alu->src[0].src.def->bit_size > 32)
      return nullptr;
    return lower_bit_count(b, pyr_ssa_for_alu_src(b, alu, 0));
  case pyr_op_bitfield_reverse:
    if (!o->emulate_bitfield_reverse || alu->src[0].src.def->bit_size > 32)
      return nullptr;
    return lower_bitfield_reverse(b, pyr_ssa_for_alu_src(b, alu, 0));
  case pyr_op_imul_high:
  case pyr_op_umul_high:
    if (!o->emulate_mul_high)
      return nullptr;
    return lower_mul_high(b, alu->op, pyr_ssa_for_alu_src(b, alu, 0), pyr_ssa_for_alu_src(b, alu, 1));
  case pyr_op_fmin:
  case pyr_op_fmax:
    if (!o->emulate_signed_zero_fminmax || !(alu->fp_math_ctrl & 1))
      return nullptr;
    return lower_signed_zero_minmax(b, alu, pyr_ssa_for_alu_src(b, alu, 0), pyr_ssa_for_alu_src(b, alu, 1));
  default: return nullptr;
  }
}

bool lower_alu_cb(pyr_builder *b, pyr_instr *instr, void *data)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  b->cursor = pyr_before_instr(instr);
  b->fp_math_ctrl = alu->fp_math_ctrl;
  pyr_def *r = lower_alu_instr(b, alu, static_cast<const pyr_compiler_options *>(data));
  if (!r)
    return false;
  pyr_def_rewrite_uses(&alu->def, r);
  pyr_instr_remove_v(instr);
  return true;
}

} // namespace

bool pyr_lower_alu(pyr_shader *shader)
{
  const pyr_compiler_options *o = shader->options;
  if (!o || !(o->emulate_bit_count || o->emulate_bitfield_reverse || o->emulate_mul_high ||
              o->emulate_signed_zero_fminmax))
    return false;
  return pyr_shader_instructions_pass(shader, lower_alu_cb, preserved, const_cast<pyr_compiler_options *>(o));
}

// The opcodes lower_alu_instr lowers under these options.
bool pyr_lower_alu_may_act(const pyr_census &c, const pyr_compiler_options *o)
{
  return o && ((o->emulate_bit_count && c.has(pyr_op_bit_count)) ||
               (o->emulate_bitfield_reverse && c.has(pyr_op_bitfield_reverse)) ||
               (o->emulate_mul_high && (c.has(pyr_op_imul_high) || c.has(pyr_op_umul_high))) ||
               (o->emulate_signed_zero_fminmax && (c.has(pyr_op_fmin) || c.has(pyr_op_fmax))));
}
