// 64-bit integer operations on the two 32-bit halves of each value. A
// sequence may emit 64-bit operations again; the instruction walk visits them
// next, so they are split in turn when their mask bit is set.
#include <cmath>

#include "compiler/pyr/pyr_alu_lowering.h"

namespace {

// lo and hi split a 64-bit value into its 32-bit words and pack joins them again, low word first.
// zero_like follows the operand's bit size so that both sides of a comparison match.
pyr_def *lo(pyr_builder *b, pyr_def *x) { return pyr_unpack_64_2x32_split_x(b, x); }
pyr_def *hi(pyr_builder *b, pyr_def *x) { return pyr_unpack_64_2x32_split_y(b, x); }
pyr_def *pack(pyr_builder *b, pyr_def *l, pyr_def *h) { return pyr_pack_64_2x32_split(b, l, h); }
pyr_def *k32(pyr_builder *b, uint32_t v) { return pyr_imm_int(b, int32_t(v)); }
pyr_def *k64(pyr_builder *b, uint64_t v) { return pyr_imm_intN_t(b, v, 64); }
pyr_def *zero_like(pyr_builder *b, pyr_def *x) { return pyr_imm_intN_t(b, 0, x->bit_size); }

// Without options the mask is 0, so code that asks for a bit takes the form that is not split.
uint32_t lowering_mask(const pyr_shader *shader)
{
  return shader->options ? shader->options->int64_lowering_mask : 0;
}

// The high words decide, and the low words count only when the high words are equal. Low words
// compare unsigned even in the signed forms, since the sign sits in the high word: -1 < 1 is
// settled by -1 < 0. The >= forms invert the < forms.
pyr_def *lower_int64_compare(pyr_builder *b, pyr_op op, pyr_def *x, pyr_def *y)
{
  pyr_def *xl = lo(b, x), *xh = hi(b, x), *yl = lo(b, y), *yh = hi(b, y);
  switch (op) {
  case pyr_op_ieq: return pyr_iand(b, pyr_ieq(b, xh, yh), pyr_ieq(b, xl, yl));
  case pyr_op_ine: return pyr_ior(b, pyr_ine(b, xh, yh), pyr_ine(b, xl, yl));
  case pyr_op_ult:
  case pyr_op_uge: {
    pyr_def *lt = pyr_ior(b, pyr_ult(b, xh, yh), pyr_iand(b, pyr_ieq(b, xh, yh), pyr_ult(b, xl, yl)));
    return op == pyr_op_ult ? lt : pyr_inot(b, lt);
  }
  case pyr_op_ilt:
  case pyr_op_ige: {
    pyr_def *lt = pyr_ior(b, pyr_ilt(b, xh, yh), pyr_iand(b, pyr_ieq(b, xh, yh), pyr_ult(b, xl, yl)));
    return op == pyr_op_ilt ? lt : pyr_inot(b, lt);
  }
  default: return nullptr;
  }
}

// An unsigned sum that wrapped is smaller than its operands, which reveals the carry. For
// 0xffffffff + 1 the low word is 0, and 0 < 0xffffffff adds 1 to the high word.
pyr_def *lower_iadd64(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  pyr_def *xl = lo(b, x), *yl = lo(b, y);
  pyr_def *l = pyr_iadd(b, xl, yl);
  pyr_def *carry = pyr_b2i32(b, pyr_ult(b, l, xl));
  return pack(b, l, pyr_iadd(b, carry, pyr_iadd(b, hi(b, x), hi(b, y))));
}

// The borrow is -1 when the low subtraction wraps. For 0x100000000 - 1 the low word becomes
// 0xffffffff and the high word 1 - 0 - 1 = 0.
pyr_def *lower_isub64(pyr_builder *b, pyr_def *x, pyr_def *y)
{
  pyr_def *xl = lo(b, x), *yl = lo(b, y);
  pyr_def *l = pyr_isub(b, xl, yl);
  pyr_def *borrow = pyr_ineg(b, pyr_b2i32(b, pyr_ult(b, xl, yl)));
  return pack(b, l, pyr_iadd(b, pyr_isub(b, hi(b, x), hi(b, y)), borrow));
}

// The high word alone gives the sign. -2^63 negates to itself, and the same bits read as unsigned
// are its magnitude 2^63.
pyr_def *lower_iabs64(pyr_builder *b, pyr_def *x)
{
  pyr_def *h = hi(b, x);
  return pyr_bcsel(b, pyr_ilt(b, h, zero_like(b, h)), pyr_ineg(b, x), x);
}

// 64-bit shifts: one form for counts below 32, one from 32 up, and the value
// itself for 0 (where the reverse count would be a full 32).
pyr_def *lower_shift64(pyr_builder *b, pyr_op op, pyr_def *x, pyr_def *s)
{
  // The count is reduced to 0..63 and rev is |s - 32|. For s = 8 it is 24, the shift for the bits
  // that cross between the words; for s = 40 it is 8, what is left after moving a whole word. Both
  // forms are emitted and the bcsel at the end picks one.
  s = pyr_iand_imm(b, s, 63);
  pyr_def *rev = pyr_iabs(b, pyr_iadd_imm(b, s, uint64_t(-32)));
  pyr_def *xl = lo(b, x), *xh = hi(b, x), *lt, *ge;
  switch (op) {
  case pyr_op_ishl:
    lt = pack(b, pyr_ishl(b, xl, s), pyr_ior(b, pyr_ishl(b, xh, s), pyr_ushr(b, xl, rev)));
    ge = pack(b, k32(b, 0), pyr_ishl(b, xl, rev));
    break;
  case pyr_op_ishr:
    lt = pack(b, pyr_ior(b, pyr_ushr(b, xl, s), pyr_ishl(b, xh, rev)), pyr_ishr(b, xh, s));
    ge = pack(b, pyr_ishr(b, xh, rev), pyr_ishr(b, xh, k32(b, 31)));
    break;
  default:
    lt = pack(b, pyr_ior(b, pyr_ushr(b, xl, s), pyr_ishl(b, xh, rev)), pyr_ushr(b, xh, s));
    ge = pack(b, pyr_ushr(b, xh, rev), k32(b, 0));
    break;
  }
  return pyr_bcsel(b, pyr_ieq(b, s, zero_like(b, s)), x,
                   pyr_bcsel(b, pyr_uge(b, s, pyr_imm_intN_t(b, 32, s->bit_size)), ge, lt));
}

// Schoolbook multiplication on 32-bit digits, sign-extended to four digits
// for the signed form; the high 64 bits are digits 2 and 3.
pyr_def *lower_mul_high64(pyr_builder *b, pyr_def *x, pyr_def *y, bool sign)
{
  pyr_def *d[4], *e[4], *res[8] = {};
  d[0] = lo(b, x);
  d[1] = hi(b, x);
  e[0] = lo(b, y);
  e[1] = hi(b, y);
  // For a negative operand the upper digits are all ones, which makes the product right modulo
  // 2^128, so digits 2 and 3 hold the signed high half.
  d[2] = d[3] = sign ? pyr_ishr(b, d[1], k32(b, 31)) : k32(b, 0);
  e[2] = e[3] = sign ? pyr_ishr(b, e[1], k32(b, 31)) : k32(b, 0);
  for (unsigned i = 0; i < 4; i++) {
    pyr_def *carry = nullptr;
    for (unsigned j = 0; j < 4; j++) {
      // The sum cannot overflow 64 bits: (2^32 - 1)^2 plus two values of at most 2^32 - 1 is
      // exactly 2^64 - 1 at worst.
      pyr_def *t = pyr_umul_2x32_64(b, d[i], e[j]);
      if (res[i + j])
        t = pyr_iadd(b, t, pyr_u2uN(b, res[i + j], 64));
      if (carry)
        t = pyr_iadd(b, t, carry);
      res[i + j] = pyr_u2uN(b, t, 32);
      carry = pyr_ushr(b, t, k32(b, 32));
    }
    res[i + 4] = pyr_u2uN(b, carry, 32);
  }
  return pack(b, res[2], res[3]);
}

// Restoring shift-subtract division. The first phase, needed only when the
// quotient has a high word (a 32-bit divisor not above the dividend's high
// word), runs under an if; the second works on 64-bit values.
void lower_udiv64_mod64(pyr_builder *b, pyr_def *n, pyr_def *d, pyr_def **q, pyr_def **r)
{
  // Works on unsigned values. For n = 0x500000007 and d = 2 the first phase divides 5 by 2, giving
  // a high word of 2 and leaving 1; the second divides 0x100000007 by 2, giving 0x80000003 with
  // remainder 1. The quotient is 0x280000003.
  pyr_def *n_lo = lo(b, n), *n_hi = hi(b, n), *d_lo = lo(b, d), *d_hi = hi(b, d);
  unsigned nc = n->num_components;
  pyr_def *q_lo = pyr_imm_zero(b, nc, 32), *q_hi = pyr_imm_zero(b, nc, 32);

  pyr_def *need_high = pyr_iand(b, pyr_ieq(b, d_hi, zero_like(b, d_hi)), pyr_uge(b, n_hi, d_lo));
  // The if takes a single condition, so the components of a vector are reduced to one: the block
  // runs when at least one of them needs it.
  pyr_op any_op = nc == 1 ? pyr_op_ine : nc == 2 ? pyr_op_bany_inequal2 : nc == 3 ? pyr_op_bany_inequal3
                 : nc == 4 ? pyr_op_bany_inequal4 : nc == 5 ? pyr_op_bany_inequal5
                 : nc == 8 ? pyr_op_bany_inequal8 : pyr_op_bany_inequal16;
  pyr_def *any = pyr_build_alu2(b, any_op, need_high, pyr_imm_zero(b, nc, 1));
  struct pyr_if *nif = pyr_push_if(b, any);
  {
    // Inside the if, need_high still masks the steps per component, so components that did not ask
    // for the first phase keep their values.
    pyr_def *cond = nc == 1 ? pyr_imm_true(b) : need_high;
    pyr_def *l = pyr_ufind_msb(b, d_lo);
    pyr_def *nh = n_hi, *qh = q_hi;
    for (int s = 31; s >= 0; s--) {
      pyr_def *ds = s ? pyr_ishl(b, d_lo, k32(b, uint32_t(s))) : d_lo;
      pyr_def *new_n = pyr_isub(b, nh, ds);
      pyr_def *new_q = pyr_ior_imm(b, qh, 1ull << s);
      pyr_def *c = pyr_iand(b, cond, pyr_uge(b, nh, ds));
      // d_lo << s is valid only while its top bit, at l + s, stays within bit 31; steps that would
      // shift it out are refused. At s = 0 nothing is shifted, so no test is needed.
      if (s)
        c = pyr_iand(b, c, pyr_ige(b, pyr_imm_intN_t(b, uint64_t(31 - s), l->bit_size), l));
      nh = pyr_bcsel(b, c, new_n, nh);
      qh = pyr_bcsel(b, c, new_q, qh);
    }
    pyr_pop_if(b, nif);
    // When the if was skipped, the phis pass on the original high word and a zero quotient word.
    n_hi = pyr_if_phi(b, nh, n_hi);
    q_hi = pyr_if_phi(b, qh, q_hi);
  }

  pyr_def *l = pyr_ufind_msb(b, d_hi);
  // For a nonzero divisor the rest of the quotient now fits in 32 bits: either d has a high word
  // or n_hi is below d_lo. That is why 32 steps are enough and they set bits in q_lo alone.
  pyr_def *N = pack(b, n_lo, n_hi), *D = pack(b, d_lo, d_hi);
  for (int s = 31; s >= 0; s--) {
    pyr_def *ds = s ? pyr_ishl(b, D, k32(b, uint32_t(s))) : D;
    pyr_def *new_n = pyr_isub(b, N, ds);
    pyr_def *new_q = pyr_ior_imm(b, q_lo, 1ull << s);
    pyr_def *c = pyr_uge(b, N, ds);
    // Here the top bit of D sits at l in the high word, so the same bound applies. A zero high
    // word gives l = -1 and passes at each step.
    if (s)
      c = pyr_iand(b, c, pyr_ige(b, pyr_imm_intN_t(b, uint64_t(31 - s), l->bit_size), l));
    N = pyr_bcsel(b, c, new_n, N);
    q_lo = pyr_bcsel(b, c, new_q, q_lo);
  }
  *q = pack(b, q_lo, q_hi);
  *r = N;
}

pyr_def *is_negative_hi(pyr_builder *b, pyr_def *x)
{
  pyr_def *h = hi(b, x);
  return pyr_ilt(b, h, zero_like(b, h));
}

// Divides the magnitudes and negates the quotient when the signs differ: -7 / 2 gives 3, then -3.
// -2^63 / -1 gives the magnitude 2^63, whose bits are -2^63 again.
pyr_def *lower_idiv64(pyr_builder *b, pyr_def *n, pyr_def *d)
{
  pyr_def *neg = pyr_ine(b, is_negative_hi(b, n), is_negative_hi(b, d));
  pyr_def *q, *r;
  lower_udiv64_mod64(b, pyr_iabs(b, n), pyr_iabs(b, d), &q, &r);
  return pyr_bcsel(b, neg, pyr_ineg(b, q), q);
}

// The remainder takes the sign of the dividend, so -7 and 2 give -1. The sign of d plays no part.
pyr_def *lower_irem64(pyr_builder *b, pyr_def *n, pyr_def *d)
{
  pyr_def *nneg = is_negative_hi(b, n);
  pyr_def *q, *r;
  lower_udiv64_mod64(b, pyr_iabs(b, n), pyr_iabs(b, d), &q, &r);
  return pyr_bcsel(b, nneg, pyr_ineg(b, r), r);
}

// The result takes the sign of the divisor. For -7 and 3 the magnitudes leave 1, rem is -1, and
// adding d gives 2. A zero remainder is handled first, because adding d to it would return d.
pyr_def *lower_imod64(pyr_builder *b, pyr_def *n, pyr_def *d)
{
  pyr_def *nneg = is_negative_hi(b, n), *dneg = is_negative_hi(b, d);
  pyr_def *q, *r;
  lower_udiv64_mod64(b, pyr_iabs(b, n), pyr_iabs(b, d), &q, &r);
  pyr_def *rem = pyr_bcsel(b, nneg, pyr_ineg(b, r), r);
  return pyr_bcsel(b, pyr_ieq(b, r, zero_like(b, r)), k64(b, 0),
                   pyr_bcsel(b, pyr_ieq(b, nneg, dneg), rem, pyr_iadd(b, rem, d)));
}

// Float to 64-bit integer by truncation: the high word is the quotient by
// 2^32, the low word the remainder.
pyr_def *lower_f2u64(pyr_builder *b, pyr_def *x, bool sign)
{
  pyr_def *s = nullptr;
  if (sign) {
    // The sign is saved before fabs removes it; the words are then built from the magnitude and
    // the integer is negated at the end.
    s = pyr_fsign(b, x);
    x = pyr_fabs(b, pyr_ftrunc(b, x));
  } else {
    x = pyr_ftrunc(b, x);
  }
  pyr_def *r;
  // A 16-bit float has no finite value above 65504, so the low word holds the result. 2^32 could
  // not be represented in that format either.
  if (x->bit_size < 32) {
    r = pack(b, pyr_f2u32(b, x), k32(b, 0));
  } else {
    // The remainder by 2^32 as x - 2^32 trunc(x / 2^32), every step exact:
    // a 64-bit frem rounds its quotient to single precision.
    pyr_def *div = pyr_imm_floatN_t(b, 4294967296.0, x->bit_size);
    // For x = 6442450944.0, which is 1.5 * 2^32, h is 1 and l is 2147483648.0, giving 0x180000000.
    pyr_def *h = pyr_ftrunc(b, pyr_fdiv(b, x, div));
    pyr_def *l = pyr_fadd(b, x, pyr_fneg(b, pyr_fmul(b, h, div)));
    r = pack(b, pyr_f2u32(b, l), pyr_f2u32(b, h));
  }
  if (sign)
    r = pyr_bcsel(b, pyr_flt(b, s, pyr_imm_floatN_t(b, 0.0, s->bit_size)), pyr_ineg(b, r), r);
  return r;
}

// 64-bit integer to float: the leading significand bits rounded by hand
// (to nearest even unless the shader rounds toward zero), then scaled.
// The 64-bit steps are emitted whole; the walk splits those the mask selects.
pyr_def *lower_2f(pyr_builder *b, pyr_def *x, unsigned dest_bit_size, bool sign)
{
  pyr_def *s = nullptr;
  if (sign) {
    pyr_def *neg = pyr_ilt(b, x, k64(b, 0));
    // The sign becomes a factor of -1.0 or 1.0 applied at the very end, so rounding below works on
    // the magnitude.
    s = pyr_bcsel(b, neg, pyr_imm_floatN_t(b, -1.0, dest_bit_size),
                  pyr_imm_floatN_t(b, 1.0, dest_bit_size));
    x = pyr_iabs(b, x);
  }
  pyr_def *e = pyr_ufind_msb(b, x);
  unsigned m = dest_bit_size == 16 ? 10 : dest_bit_size == 64 ? 52 : 23;
  // e is the position of the leading one, and a significand holds m + 1 bits. Converting 2^24 + 1
  // to 32 bits gives e = 24, so one bit is discarded; a value that already fits discards none.
  pyr_def *discard = pyr_imax(b, pyr_iadd_imm(b, e, uint64_t(-int64_t(m))), k32(b, 0));
  pyr_def *sig = pyr_ushr(b, x, discard);
  if (m < 32)
    sig = lowering_mask(b->shader) & pyr_lower_conv64 ? lo(b, sig) : pyr_u2uN(b, sig, 32);

  // lsb is the lowest kept bit and half is the middle of the discarded range. 2^24 + 1 leaves rem
  // = half = 1 with the kept bit even, so it rounds down to 2^24. 2^24 + 3 is also halfway but
  // odd, so it rounds up to 2^24 + 4.
  pyr_def *lsb = pyr_ishl(b, k64(b, 1), discard);
  pyr_def *rem_mask = pyr_isub(b, lsb, k64(b, 1));
  pyr_def *half = pyr_ishr(b, lsb, k32(b, 1));
  pyr_def *rem = pyr_iand(b, x, rem_mask);
  // With nothing discarded, rem and half are both 0 and would look like a tie, so discard must be
  // nonzero.
  pyr_def *halfway = pyr_iand(b, pyr_ieq(b, rem, half), pyr_ine(b, discard, k32(b, 0)));
  pyr_def *odd = pyr_ine(b, k64(b, 0), pyr_iand(b, x, lsb));
  pyr_def *round_up = pyr_ior(b, pyr_ilt(b, half, rem), pyr_iand(b, halfway, odd));

  uint32_t rtz_bit = dest_bit_size == 16 ? 512 : dest_bit_size == 64 ? 2048 : 1024;
  if (!(b->shader->info.float_controls_execution_mode & rtz_bit)) {
    if (dest_bit_size == 64) {
      pyr_def *add = lowering_mask(b->shader) & pyr_lower_conv64
                         ? pack(b, pyr_b2i32(b, round_up), k32(b, 0))
                         : pyr_b2i64(b, round_up);
      sig = pyr_iadd(b, sig, add);
    } else {
      // Rounding up can carry sig to the next power of two, such as 2^24 for a 32-bit float. That
      // value is still exact, so no renormalising is needed in this branch.
      sig = pyr_iadd(b, sig, pyr_b2i32(b, round_up));
    }
  }

  pyr_def *result;
  if (dest_bit_size == 16) {
    result = pyr_fmul(b, pyr_u2f16(b, sig), pyr_fexp2(b, pyr_u2f16(b, discard)));
  } else if (dest_bit_size == 32) {
    result = pyr_fmul(b, pyr_u2f32(b, sig), pyr_fexp2(b, pyr_u2f32(b, discard)));
  } else {
    // The double is assembled from its fields. This shift moves the leading one of small values up
    // to bit 52; larger ones were already brought there by discard.
    pyr_def *shift = pyr_imax(b, pyr_isub(b, pyr_imm_intN_t(b, 52, e->bit_size), e), k32(b, 0));
    sig = pyr_ishl(b, sig, shift);
    pyr_def *sh = hi(b, sig);
    // Bit 21 of the high word is bit 53 of sig. It is set only when rounding carried past the
    // significand, and then sig moves down one place and the exponent goes up by one.
    pyr_def *carry = pyr_b2i32(b, pyr_uge(b, sh, pyr_imm_intN_t(b, 1u << (52 - 31), sh->bit_size)));
    sig = pyr_ishr(b, sig, carry);
    e = pyr_iadd(b, e, carry);
    // Zero input has e = -1 and gets exponent field 0, which yields 0.0 rather than a tiny power
    // of two.
    pyr_def *biased = pyr_bcsel(b, pyr_ilt(b, e, zero_like(b, e)), k32(b, 0), pyr_iadd_imm(b, e, 1023));
    // The 11-bit insert at bit 20 overwrites the leading one, which the format leaves implicit.
    // For x = 1 the high word 0x100000 becomes 0x3ff00000, the high word of 1.0.
    result = pack(b, lo(b, sig), pyr_bitfield_insert(b, hi(b, sig), biased, k32(b, 20), k32(b, 11)));
  }
  if (sign)
    result = pyr_fmul(b, result, s);
  return result;
}

pyr_def *lower_extract(pyr_builder *b, pyr_alu_instr *alu, pyr_def *x)
{
  const pyr_const_value *cv = pyr_src_as_const_value(alu->src[1].src);
  unsigned ibits = alu->src[1].src.def->bit_size;
  // The index has to be a constant, since it decides here which word is read. Byte 5 is byte 1 of
  // the high word, and 16-bit part 3 is part 1 of it.
  uint64_t index = pyr_const_value_as_uint(cv[alu->src[1].swizzle[0]], ibits);
  unsigned n = alu->op == pyr_op_extract_u8 || alu->op == pyr_op_extract_i8 ? 4 : 2;
  pyr_def *part = index < n ? pyr_build_alu(b, alu->op, lo(b, x), k32(b, uint32_t(index)), nullptr, nullptr)
                            : pyr_build_alu(b, alu->op, hi(b, x), k32(b, uint32_t(index - n)), nullptr, nullptr);
  if (alu->op == pyr_op_extract_i8 || alu->op == pyr_op_extract_i16) {
    pyr_def *r = part->bit_size == 32 ? part : pyr_i2i32(b, part);
    return pack(b, r, pyr_ishr(b, r, k32(b, 31)));
  }
  pyr_def *r = part->bit_size == 32 ? part : pyr_u2u32(b, part);
  return pack(b, r, k32(b, 0));
}

// The width that matters depends on the op. Comparisons, bit counts and narrowing conversions are
// judged by their source, because their result is not 64 bits wide, and bcsel by a selected value,
// as its first source is the condition. The others go by their result.
bool should_lower_int64_alu_instr(const pyr_alu_instr *alu, const pyr_compiler_options *options)
{
  switch (alu->op) {
  case pyr_op_amul:
    if (options->has_24bit_multiply & 1)
      return false;
    if (alu->def.bit_size != 64)
      return false;
    break;
  case pyr_op_bcsel:
    if (alu->src[1].src.def->bit_size != 64)
      return false;
    break;
  case pyr_op_bit_count:
  case pyr_op_find_lsb:
  case pyr_op_ufind_msb:
  case pyr_op_i2f16:
  case pyr_op_i2f32:
  case pyr_op_i2f64:
  case pyr_op_u2f16:
  case pyr_op_u2f32:
  case pyr_op_u2f64:
  case pyr_op_i2i8:
  case pyr_op_i2i16:
  case pyr_op_i2i32:
  case pyr_op_u2u8:
  case pyr_op_u2u16:
  case pyr_op_u2u32:
  case pyr_op_ieq:
  case pyr_op_ine:
  case pyr_op_ilt:
  case pyr_op_ige:
  case pyr_op_ult:
  case pyr_op_uge:
    if (alu->src[0].src.def->bit_size != 64)
      return false;
    break;
  default:
    if (alu->def.bit_size != 64)
      return false;
    break;
  }
  return options->int64_lowering_mask & pyr_lower_int64_op_to_options_mask(alu->op);
}

// These ops move values between invocations without computing on them, so the two words can travel
// separately and be joined afterwards.
bool is_split_subgroup_op(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_diagonal:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_quad_swap_vertical:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_read_invocation:
  case pyr_intrinsic_read_invocation_cond_qsc:
  case pyr_intrinsic_rotate:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_shuffle_down:
  case pyr_intrinsic_shuffle_down_uniform_qsc:
  case pyr_intrinsic_shuffle_up:
  case pyr_intrinsic_shuffle_up_uniform_qsc:
  case pyr_intrinsic_shuffle_xor:
  case pyr_intrinsic_shuffle_xor_uniform_qsc:
    return true;
  default:
    return false;
  }
}

bool is_scan_or_reduce(pyr_intrinsic_op op)
{
  return op == pyr_intrinsic_reduce || op == pyr_intrinsic_inclusive_scan ||
         op == pyr_intrinsic_exclusive_scan;
}

bool should_lower_int64_instr(const pyr_instr *instr, const void *data)
{
  const pyr_compiler_options *options = static_cast<const pyr_compiler_options *>(data);
  if (instr->type == pyr_instr_type_alu)
    return should_lower_int64_alu_instr(pyr_instr_as_alu(const_cast<pyr_instr *>(instr)), options);
  if (instr->type != pyr_instr_type_intrinsic)
    return false;
  const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr));
  uint32_t mask = options->int64_lowering_mask;
  if (is_split_subgroup_op(intr->intrinsic))
    return intr->def.bit_size == 64 && (mask & pyr_lower_subgroup_shuffle64);
  if (is_scan_or_reduce(intr->intrinsic)) {
    if (intr->def.bit_size != 64)
      return false;
    // Addition and the bitwise ops have a split form here. Other reductions, such as minimum,
    // cannot be done word by word and are left alone.
    switch (pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP)) {
    case pyr_op_iadd: return mask & pyr_lower_scan_reduce_iadd64;
    case pyr_op_iand:
    case pyr_op_ior:
    case pyr_op_ixor: return mask & pyr_lower_scan_reduce_bitwise64;
    default: return false;
    }
  }
  if (intr->intrinsic == pyr_intrinsic_vote_ieq)
    return intr->src[0].def->bit_size == 64 && (mask & pyr_lower_vote_ieq64);
  return false;
}

// A copy of a subgroup intrinsic on a 32-bit value of `x`'s component count.
pyr_def *subgroup_op_on(pyr_builder *b, pyr_intrinsic_instr *intr, pyr_def *x, unsigned bit_size)
{
  pyr_intrinsic_instr *n = pyr_intrinsic_instr_create(b->shader, intr->intrinsic);
  unsigned num_srcs = pyr_intrinsic_infos[intr->intrinsic].num_srcs;
  n->src[0] = pyr_src_for_ssa(x);
  for (unsigned i = 1; i < num_srcs; i++)
    n->src[i] = pyr_src_for_ssa(intr->src[i].def);
  pyr_intrinsic_copy_const_indices(n, intr);
  // num_components must be set before pyr_intrinsic_dest_components reads the new instruction to
  // size its result.
  n->num_components = uint8_t(x->num_components);
  pyr_def_init(&n->instr, &n->def, pyr_intrinsic_dest_components(n), bit_size);
  pyr_builder_instr_insert(b, &n->instr);
  return &n->def;
}

pyr_def *lower_int64_intrinsic(pyr_builder *b, pyr_intrinsic_instr *intr)
{
  pyr_def *x = intr->src[0].def;
  // The 64-bit values agree across invocations exactly when both words agree, so two votes are
  // combined with and.
  if (intr->intrinsic == pyr_intrinsic_vote_ieq) {
    pyr_def *l = subgroup_op_on(b, intr, lo(b, x), 1);
    pyr_def *h = subgroup_op_on(b, intr, hi(b, x), 1);
    return pyr_iand(b, l, h);
  }
  if (is_scan_or_reduce(intr->intrinsic) &&
      pyr_intrinsic_get(intr, PYR_INTRINSIC_REDUCTION_OP) == pyr_op_iadd) {
    // 24-bit chunks leave room for the carries of up to 256 invocations.
    pyr_def *c0 = pyr_u2uN(b, pyr_iand_imm(b, x, 0xffffff), 32);
    pyr_def *c1 = pyr_u2uN(b, pyr_iand_imm(b, pyr_ushr(b, x, k32(b, 24)), 0xffffff), 32);
    pyr_def *c2 = pyr_u2uN(b, pyr_ushr(b, x, k32(b, 48)), 32);
    pyr_def *s0 = subgroup_op_on(b, intr, c0, 32);
    pyr_def *s1 = subgroup_op_on(b, intr, c1, 32);
    pyr_def *s2 = subgroup_op_on(b, intr, c2, 32);
    // The partial sums overlap on purpose: s0 may exceed 24 bits, and the 64-bit additions carry
    // the excess into the next chunk. What s2 shifts past bit 63 is dropped, as in a wrapping
    // 64-bit sum.
    return pyr_iadd(b, pyr_ishl(b, pyr_u2uN(b, s2, 64), k32(b, 48)),
                    pyr_iadd(b, pyr_ishl(b, pyr_u2uN(b, s1, 64), k32(b, 24)), pyr_u2uN(b, s0, 64)));
  }
  // Bitwise reductions end up here with the moving ops, because no bit depends on the other word.
  pyr_def *l = subgroup_op_on(b, intr, lo(b, x), 32);
  pyr_def *h = subgroup_op_on(b, intr, hi(b, x), 32);
  return pack(b, l, h);
}

pyr_def *lower_int64_alu(pyr_builder *b, pyr_alu_instr *alu)
{
  unsigned num_inputs = pyr_op_infos[alu->op].num_inputs;
  pyr_def *src[3] = {};
  for (unsigned i = 0; i < num_inputs && i < 3; i++)
    src[i] = pyr_ssa_for_alu_src(b, alu, i);
  pyr_def *x = src[0], *y = src[1], *z = src[2];
  uint32_t mask = lowering_mask(b->shader);

  switch (alu->op) {
  case pyr_op_imul:
  case pyr_op_amul: {
    // Only the low product is needed in full. The cross products add to the high word, and the
    // product of the two high words would start at bit 64, so it is left out.
    pyr_def *p = pyr_umul_2x32_64(b, lo(b, x), lo(b, y));
    pyr_def *h = pyr_iadd(b, hi(b, p), pyr_iadd(b, pyr_imul(b, lo(b, x), hi(b, y)), pyr_imul(b, hi(b, x), lo(b, y))));
    return pack(b, lo(b, p), h);
  }
  case pyr_op_imul_2x32_64:
  case pyr_op_umul_2x32_64: {
    pyr_def *h = alu->op == pyr_op_imul_2x32_64 ? pyr_imul_high(b, x, y) : pyr_umul_high(b, x, y);
    return pack(b, pyr_imul(b, x, y), h);
  }
  case pyr_op_imul_high:
  case pyr_op_umul_high: return lower_mul_high64(b, x, y, alu->op == pyr_op_imul_high);
  case pyr_op_isign: {
    pyr_def *xl = lo(b, x), *xh = hi(b, x);
    pyr_def *either = pyr_ior(b, xl, xh);
    pyr_def *nz = pyr_ine(b, either, zero_like(b, either));
    // h is -1 for negative input and 0 otherwise. Or-ing in the nonzero flag gives a low word of 1
    // for positive input, leaves -1 as it is, and gives 0 for zero.
    pyr_def *h = pyr_ishr(b, xh, k32(b, 31));
    return pack(b, pyr_ior(b, h, pyr_b2i32(b, nz)), h);
  }
  case pyr_op_udiv:
  case pyr_op_umod: {
    pyr_def *q, *r;
    lower_udiv64_mod64(b, x, y, &q, &r);
    return alu->op == pyr_op_udiv ? q : r;
  }
  case pyr_op_idiv: return lower_idiv64(b, x, y);
  case pyr_op_imod: return lower_imod64(b, x, y);
  case pyr_op_irem: return lower_irem64(b, x, y);
  case pyr_op_b2i64: return pack(b, pyr_b2i32(b, x), k32(b, 0));
  case pyr_op_i2i8:
  case pyr_op_i2i16:
  case pyr_op_u2u8:
  case pyr_op_u2u16: return pyr_build_alu1(b, alu->op, lo(b, x));
  case pyr_op_i2i32:
  case pyr_op_u2u32: return lo(b, x);
  case pyr_op_i2i64: {
    // Sources narrower than 32 bits are widened first, so that the shift by 31 copies their sign
    // through the high word.
    pyr_def *x32 = x->bit_size == 32 ? x : pyr_i2i32(b, x);
    return pack(b, x32, pyr_ishr(b, x32, k32(b, 31)));
  }
  case pyr_op_u2u64: {
    pyr_def *x32 = x->bit_size == 32 ? x : pyr_u2u32(b, x);
    return pack(b, x32, k32(b, 0));
  }
  case pyr_op_bcsel: return pack(b, pyr_bcsel(b, x, lo(b, y), lo(b, z)), pyr_bcsel(b, x, hi(b, y), hi(b, z)));
  case pyr_op_ieq:
  case pyr_op_ine:
  case pyr_op_ilt:
  case pyr_op_ige:
  case pyr_op_ult:
  case pyr_op_uge: return lower_int64_compare(b, alu->op, x, y);
  case pyr_op_iadd: return lower_iadd64(b, x, y);
  case pyr_op_isub: return lower_isub64(b, x, y);
  case pyr_op_imin:
  case pyr_op_imax:
  case pyr_op_umin:
  case pyr_op_umax: {
    bool is_signed = alu->op == pyr_op_imin || alu->op == pyr_op_imax;
    pyr_op cmp = is_signed ? pyr_op_ilt : pyr_op_ult;
    pyr_def *c = mask & pyr_lower_icmp64 ? lower_int64_compare(b, cmp, x, y) : pyr_build_alu2(b, cmp, x, y);
    bool is_min = alu->op == pyr_op_imin || alu->op == pyr_op_umin;
    return is_min ? pyr_bcsel(b, c, x, y) : pyr_bcsel(b, c, y, x);
  }
  case pyr_op_iabs: return lower_iabs64(b, x);
  case pyr_op_ineg: return lower_isub64(b, k64(b, 0), x);
  case pyr_op_iand:
  case pyr_op_ior:
  case pyr_op_ixor:
    return pack(b, pyr_build_alu2(b, alu->op, lo(b, x), lo(b, y)), pyr_build_alu2(b, alu->op, hi(b, x), hi(b, y)));
  case pyr_op_inot: return pack(b, pyr_inot(b, lo(b, x)), pyr_inot(b, hi(b, x)));
  case pyr_op_bitfield_select:
    return pack(b, pyr_bitfield_select(b, lo(b, x), lo(b, y), lo(b, z)),
                pyr_bitfield_select(b, hi(b, x), hi(b, y), hi(b, z)));
  case pyr_op_ishl:
  case pyr_op_ishr:
  case pyr_op_ushr: return lower_shift64(b, alu->op, x, y);
  case pyr_op_ufind_msb:
    // ufind_msb gives -1 for a zero word, and -1 | 32 is still -1, so an empty high word loses the
    // signed maximum. A high word of 1 gives 0 | 32 = 32.
    return pyr_imax(b, pyr_ufind_msb(b, lo(b, x)), pyr_ior_imm(b, pyr_ufind_msb(b, hi(b, x)), 32));
  case pyr_op_find_lsb:
    // Here -1 for an empty word is the largest unsigned value and loses the minimum; if both words
    // are zero the result stays -1.
    return pyr_umin(b, pyr_find_lsb(b, lo(b, x)), pyr_ior_imm(b, pyr_find_lsb(b, hi(b, x)), 32));
  case pyr_op_bit_count: return pyr_iadd(b, pyr_bit_count(b, lo(b, x)), pyr_bit_count(b, hi(b, x)));
  case pyr_op_bitfield_reverse:
    return pack(b, pyr_bitfield_reverse(b, hi(b, x)), pyr_bitfield_reverse(b, lo(b, x)));
  case pyr_op_extract_u8:
  case pyr_op_extract_i8:
  case pyr_op_extract_u16:
  case pyr_op_extract_i16: return lower_extract(b, alu, x);
  case pyr_op_ibitfield_extract:
  case pyr_op_ubitfield_extract: {
    // The field is pushed to the top and brought back down, which clears or sign-fills the rest.
    // With y = 8 and z = 16, l is 48: shifting left by 40 and right by 48 leaves bits 8 to 23.
    pyr_def *l = pyr_isub(b, pyr_imm_intN_t(b, 64, z->bit_size), z);
    pyr_def *t = pyr_ishl(b, x, pyr_isub(b, l, y));
    pyr_def *v = alu->op == pyr_op_ibitfield_extract ? pyr_ishr(b, t, l) : pyr_ushr(b, t, l);
    // A width of 0 would mean a shift by 64, which is reduced to 0 and would return unrelated
    // bits, so 0 is chosen explicitly.
    return pyr_bcsel(b, pyr_ieq(b, z, zero_like(b, z)), k64(b, 0), v);
  }
  case pyr_op_bitfield_insert: {
    // The field's mask from a shift of all ones, which reaches no 64-bit
    // shift by 64 (a field of 0 bits selects nothing).
    pyr_def *w = pyr_ssa_for_alu_src(b, alu, 3);
    // For w = 8 and z = 16, wide is 0xff and the mask 0xff0000: those bits come from y shifted
    // into place and the others from x.
    pyr_def *wide = pyr_ushr(b, k64(b, ~0ull), pyr_isub(b, pyr_imm_intN_t(b, 64, w->bit_size), w));
    pyr_def *m = pyr_bcsel(b, pyr_ieq(b, w, zero_like(b, w)), k64(b, 0), pyr_ishl(b, wide, z));
    return pyr_ior(b, pyr_iand(b, m, pyr_ishl(b, y, z)), pyr_iand(b, pyr_inot(b, m), x));
  }
  case pyr_op_f2i64:
  case pyr_op_f2u64: return lower_f2u64(b, x, alu->op == pyr_op_f2i64);
  case pyr_op_i2f16:
  case pyr_op_i2f32:
  case pyr_op_i2f64:
  case pyr_op_u2f16:
  case pyr_op_u2f32:
  case pyr_op_u2f64: {
    bool sign = alu->op == pyr_op_i2f16 || alu->op == pyr_op_i2f32 || alu->op == pyr_op_i2f64;
    return lower_2f(b, x, alu->def.bit_size, sign);
  }
  default: return nullptr;
  }
}

pyr_def *lower_int64_instr(pyr_builder *b, pyr_instr *instr, void *)
{
  if (instr->type == pyr_instr_type_intrinsic)
    return lower_int64_intrinsic(b, pyr_instr_as_intrinsic(instr));
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  // Float operations emitted for the conversions inherit the math flags of the instruction they
  // replace. The reset keeps the flags from leaking into the next one.
  b->fp_math_ctrl = alu->fp_math_ctrl;
  pyr_def *r = lower_int64_alu(b, alu);
  b->fp_math_ctrl = 0;
  return r;
}

} // namespace

bool pyr_lower_int64(pyr_shader *shader)
{
  // should_lower_int64_instr reads the options without a null check, so a shader without them must
  // stop here.
  if (!shader->options)
    return false;
  return pyr_shader_lower_instructions(shader, should_lower_int64_instr, lower_int64_instr,
                                       const_cast<pyr_compiler_options *>(shader->options));
}
