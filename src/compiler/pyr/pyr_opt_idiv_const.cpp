// Integer division and remainder by a constant as multiply-high, shift, add
// and select sequences, and the multiplier computations behind them.
#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_opt.h"

namespace {

// Expands integer divisions and remainders by constants into cheaper instructions, with a zero
// divisor giving 0. The pass splits a vector operation into channels, since their divisors may
// differ, and lets a build function emit the sequence for one channel. The build functions settle
// special divisors first, because the multiplier computations cannot take 0. Signed remainders
// build on the quotient: imod corrects the sign of irem, which multiplies back what build_idiv
// returns.
uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }
bool is_pow2(uint64_t x) { return x && !(x & (x - 1)); }
unsigned log2_floor(uint64_t x) { return 63 - __builtin_clzll(x); }

} // namespace

// Looks for a multiplier so that n / D is the high word of ((n >> pre_shift) + increment) *
// multiplier, shifted right by post_shift, for n below 2^num_bits. D must not be 0. D = 3 at 32
// bits stops at e = 1 with q = 2863311530 and returns 2863311531 with post_shift 1.
util_fast_udiv_info util_compute_fast_udiv_info(uint64_t D, unsigned num_bits, unsigned word_bits)
{
  util_fast_udiv_info info = {};
  const unsigned W = word_bits;
  if (is_pow2(D)) {
    if (D == 1) {
      info.multiplier = low_mask(W);
      info.increment = 1;
    } else {
      info.multiplier = 1ull << (W - log2_floor(D));
    }
    return info;
  }

  const unsigned L = log2_floor(D);
  const unsigned extra = W - num_bits;
  const uint64_t P = 1ull << (W - 1);
  uint64_t q = P / D, r = P % D;
  bool have_down = false;
  uint64_t down_multiplier = 0;
  unsigned down_exponent = 0, e = 0;
  for (;; e++) {
    // q and r stay the quotient and remainder of 2^(W + e) by D, q cut to the
    // word (it only overflows in the last step, whose q is then unused).
    if (r >= D - r) {
      q = 2 * q + 1;
      r = 2 * r - D;
    } else {
      q = 2 * q;
      r = 2 * r;
    }
    // Rounding q up is accurate enough once D - r is at most 2^(e + extra). The first test ends
    // the loop and also keeps the shift count below 64.
    if (e + extra >= L + 1 || D - r <= (1ull << (e + extra)))
      break;
    // The first e at which rounding down would do is kept for odd divisors whose rounded-up
    // multiplier does not fit the word, such as 7 at 32 bits: multiplier 1227133513, post_shift 1,
    // increment 1.
    if (!have_down && r <= (1ull << (e + extra))) {
      have_down = true;
      down_multiplier = q;
      down_exponent = e;
    }
  }
  if (e <= L) {
    info.multiplier = (q + 1) & low_mask(W);
    info.post_shift = e;
  } else if (D & 1) {
    info.multiplier = down_multiplier & low_mask(W);
    info.post_shift = down_exponent;
    info.increment = 1;
  } else {
    // Shifting out the zero bits of D shortens the dividend too, so extra is at least 1 in the
    // nested call and its loop ends with e <= L. D = 14 becomes 7 with 31 bits: multiplier
    // 2454267027, post_shift 2.
    unsigned z = __builtin_ctzll(D);
    info = util_compute_fast_udiv_info(D >> z, num_bits - z, W);
    info.pre_shift = z;
  }
  return info;
}

// Searches for the smallest shift whose rounded-up multiplier is accurate over the signed range.
// The magnitude of D must be at least 2. D = 7 at 8 bits gives m = 147, kept as -109, and shift 2.
util_fast_sdiv_info util_compute_fast_sdiv_info(int64_t D, unsigned bit_size)
{
  // All arithmetic in unsigned words of bit_size bits.
  const uint64_t mask = low_mask(bit_size);
  const uint64_t a = (D < 0 ? 0 - uint64_t(D) : uint64_t(D)) & mask;
  const uint64_t P = 1ull << (bit_size - 1);
  const uint64_t t = P + (D < 0 ? 1 : 0);
  const uint64_t anc = t - 1 - t % a;
  uint64_t q1 = P / anc, r1 = P % anc, q2 = P / a, r2 = P % a;
  unsigned count = 0;
  for (;;) {
    q1 = (2 * q1) & mask;
    r1 = (2 * r1) & mask;
    if (r1 >= anc) {
      q1 = (q1 + 1) & mask;
      r1 = (r1 - anc) & mask;
    }
    q2 = (2 * q2) & mask;
    r2 = (2 * r2) & mask;
    if (r2 >= a) {
      q2 = (q2 + 1) & mask;
      r2 = (r2 - a) & mask;
    }
    uint64_t delta = (a - r2) & mask;
    if (q1 < delta || (q1 == delta && r1 == 0))
      count++;
    else
      break;
  }
  uint64_t m = (q2 + 1) & mask;
  int64_t sm = bit_size >= 64 ? int64_t(m) : int64_t(m << (64 - bit_size)) >> (64 - bit_size);
  util_fast_sdiv_info info;
  info.multiplier = D < 0 ? int64_t(0 - uint64_t(sm)) : sm;
  info.shift = count;
  return info;
}

namespace {

pyr_def *imm(pyr_builder *b, uint64_t v, unsigned bits) { return pyr_imm_intN_t(b, v, bits); }

pyr_def *bool_to_int(pyr_builder *b, pyr_def *c, unsigned bits)
{
  return pyr_type_convert(b, c, pyr_type_bool, pyr_alu_type(pyr_type_int | bits), pyr_rounding_mode_undef);
}

pyr_def *build_udiv(pyr_builder *b, pyr_def *n, uint64_t d)
{
  const unsigned B = n->bit_size;
  const uint64_t signed_max = low_mask(B) >> 1;
  if (d == 0)
    return imm(b, 0, B);
  if (d == low_mask(B))
    return bool_to_int(b, pyr_ieq(b, n, imm(b, d, B)), B);
  // A divisor this large fits into n at most once: at 8 bits 200 / 150 is 1 and 149 / 150 is 0.
  if (d > signed_max)
    return bool_to_int(b, pyr_uge(b, n, imm(b, d, B)), B);
  if (is_pow2(d))
    return pyr_ushr_imm(b, n, log2_floor(d));
  util_fast_udiv_info info = util_compute_fast_udiv_info(d, B, B);
  n = pyr_ushr_imm(b, n, info.pre_shift);
  // The saturating add keeps the largest n from wrapping to 0.
  if (info.increment)
    n = pyr_uadd_sat(b, n, imm(b, info.increment, B));
  n = pyr_umul_high(b, n, imm(b, info.multiplier, B));
  return pyr_ushr_imm(b, n, info.post_shift);
}

pyr_def *build_idiv(pyr_builder *b, pyr_def *n, int64_t d)
{
  const unsigned B = n->bit_size;
  const int64_t int_min = B >= 64 ? INT64_MIN : -(int64_t(1) << (B - 1));
  // Only n = int_min reaches a quotient of 1. At 1 bit int_min is also -1, and this test decides.
  if (d == int_min)
    return bool_to_int(b, pyr_ieq(b, n, imm(b, uint64_t(int_min), B)), B);
  if (d == -1)
    return pyr_ineg(b, n);
  if (d == 1)
    return n;
  if (d == 0)
    return imm(b, 0, B);
  const uint64_t abs_d = d < 0 ? 0 - uint64_t(d) : uint64_t(d);
  if (is_pow2(abs_d)) {
    // Shifting the magnitude rounds toward zero, -7 / 4 giving -1, where an arithmetic shift of n
    // would give -2.
    pyr_def *q = pyr_ushr_imm(b, pyr_iabs(b, n), log2_floor(abs_d));
    pyr_def *neg = pyr_ilt(b, n, imm(b, 0, B));
    if (d < 0)
      neg = pyr_inot(b, neg);
    return pyr_bcsel(b, neg, pyr_ineg(b, q), q);
  }
  util_fast_sdiv_info info = util_compute_fast_sdiv_info(d, B);
  pyr_def *r = pyr_imul_high(b, n, imm(b, uint64_t(info.multiplier), B));
  // A multiplier whose sign disagrees with d has wrapped by 2^B, which leaves the high product off
  // by n. For 100 / 7 at 8 bits, -109 yields -43, adding 100 gives 57, and 57 >> 2 is 14.
  if (d > 0 && info.multiplier < 0)
    r = pyr_iadd(b, r, n);
  else if (d < 0 && info.multiplier > 0)
    r = pyr_isub(b, r, n);
  if (info.shift)
    r = pyr_ishr(b, r, pyr_imm_int(b, int32_t(info.shift)));
  // The shift rounded down, so a negative quotient gets its sign bit added: -15 becomes -14 for
  // -100 / 7.
  return pyr_iadd(b, r, B == 1 ? r : pyr_ushr_imm(b, r, B - 1));
}

pyr_def *build_irem(pyr_builder *b, pyr_def *n, int64_t d)
{
  const unsigned B = n->bit_size;
  const int64_t int_min = B >= 64 ? INT64_MIN : -(int64_t(1) << (B - 1));
  if (d == 0)
    return imm(b, 0, B);
  if (d == int_min)
    return pyr_bcsel(b, pyr_ieq(b, n, imm(b, uint64_t(int_min), B)), imm(b, 0, B), n);
  const uint64_t m = d < 0 ? 0 - uint64_t(d) : uint64_t(d);
  if (!is_pow2(m))
    return pyr_isub(b, n, pyr_imul_imm(b, build_idiv(b, n, int64_t(m)), m));
  // Adding m - 1 to a negative n before clearing the low bits rounds toward zero: for n = -7 and m
  // = 4, t is -4 and the result is -3.
  pyr_def *biased = m == 1 ? n : pyr_iadd(b, n, imm(b, m - 1, B));
  pyr_def *t = pyr_iand_imm(b, pyr_bcsel(b, pyr_ilt(b, n, imm(b, 0, B)), biased, n), 0 - m);
  return pyr_isub(b, n, t);
}

pyr_def *build_imod(pyr_builder *b, pyr_def *n, int64_t d)
{
  const unsigned B = n->bit_size;
  const int64_t int_min = B >= 64 ? INT64_MIN : -(int64_t(1) << (B - 1));
  if (d == 0)
    return imm(b, 0, B);
  if (d == int_min) {
    pyr_def *min = imm(b, uint64_t(int_min), B);
    // Compared unsigned, the negative values other than int_min are greater than min; they and 0
    // are already the result. For n = int_min the addition wraps to 0.
    pyr_def *keep = pyr_ior(b, pyr_ult(b, min, n), pyr_ieq(b, n, imm(b, 0, B)));
    return pyr_bcsel(b, keep, n, pyr_iadd(b, min, n));
  }
  if (d < 0 && is_pow2(0 - uint64_t(d))) {
    pyr_def *dv = imm(b, uint64_t(d), B);
    // Setting the bits of d turns 5 mod -4 into -3; a multiple of d leaves just d and must become
    // 0.
    pyr_def *r = pyr_ior(b, n, dv);
    return pyr_bcsel(b, pyr_ieq(b, r, dv), imm(b, 0, B), r);
  }
  if (d > 0 && is_pow2(uint64_t(d)))
    return pyr_iand_imm(b, n, uint64_t(d) - 1);
  pyr_def *rem = build_irem(b, n, d);
  pyr_def *zero = imm(b, 0, B);
  // A nonzero remainder has the sign of n, so d is added when the sign of d differs: -7 mod 3 goes
  // from -1 to 2.
  pyr_def *same = d < 0 ? pyr_ilt(b, n, zero) : pyr_ige(b, n, zero);
  pyr_def *keep = pyr_ior(b, pyr_ieq(b, rem, imm(b, 0, B)), same);
  return pyr_bcsel(b, keep, rem, pyr_iadd(b, rem, imm(b, uint64_t(d), B)));
}

pyr_def *build_umod(pyr_builder *b, pyr_def *n, uint64_t d)
{
  if (d == 0)
    return imm(b, 0, n->bit_size);
  if (is_pow2(d))
    return pyr_iand_imm(b, n, d - 1);
  return pyr_isub(b, n, pyr_imul_imm(b, build_udiv(b, n, d), d));
}

bool opt_idiv_const_impl(pyr_function_impl *impl, unsigned min_bit_size)
{
  pyr_builder b = pyr_builder_create(impl);
  bool progress = false;
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr_safe(instr, block) {
      if (instr->type != pyr_instr_type_alu)
        continue;
      pyr_alu_instr *alu = pyr_instr_as_alu(instr);
      if (alu->op != pyr_op_idiv && alu->op != pyr_op_imod && alu->op != pyr_op_irem &&
          alu->op != pyr_op_udiv && alu->op != pyr_op_umod)
        continue;
      if (alu->def.bit_size < min_bit_size || !pyr_src_is_const(alu->src[1].src))
        continue;
      const pyr_const_value *divisor = pyr_src_as_const_value(alu->src[1].src);
      const unsigned dbits = alu->src[1].src.def->bit_size;
      b.cursor = pyr_before_instr(instr);
      pyr_def *comps[16];
      for (unsigned i = 0; i < alu->def.num_components; i++) {
        pyr_def *num = alu->src[0].src.def;
        pyr_def *n = num->num_components == 1 && alu->src[0].swizzle[i] == 0
                         ? num
                         : pyr_channel(&b, num, alu->src[0].swizzle[i]);
        pyr_const_value dv = divisor[alu->src[1].swizzle[i]];
        const uint64_t ud = pyr_const_value_as_uint(dv, dbits);
        const int64_t sd = pyr_const_value_as_int(dv, dbits);
        switch (alu->op) {
        case pyr_op_udiv: comps[i] = build_udiv(&b, n, ud); break;
        case pyr_op_umod: comps[i] = build_umod(&b, n, ud); break;
        case pyr_op_idiv: comps[i] = build_idiv(&b, n, sd); break;
        case pyr_op_irem: comps[i] = build_irem(&b, n, sd); break;
        default: comps[i] = build_imod(&b, n, sd); break;
        }
      }
      pyr_def *result = pyr_vec(&b, comps, alu->def.num_components);
      pyr_def_rewrite_uses(&alu->def, result);
      pyr_instr_remove_v(instr);
      progress = true;
    }
  }
  // No block is added or removed, so block indexes and dominance stay valid.
  return pyr_progress(progress, impl,
                      pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
}

} // namespace

bool pyr_opt_idiv_const(pyr_shader *shader, unsigned min_bit_size)
{
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) progress |= opt_idiv_const_impl(impl, min_bit_size);
  return progress;
}
