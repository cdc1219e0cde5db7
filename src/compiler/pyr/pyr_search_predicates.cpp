/*
 * Answers yes-or-no questions about a matched ALU instruction, so that a rewrite whose shape fits
 * can still be turned down. Expression conditions walk the uses of the result, in places following
 * them through moves or negations. Variable conditions start from the value feeding one source and
 * test its constant components, the instruction that produced it, or what analysis can prove about
 * it. Constant tests go through each_const in the main, which wants every component the pattern
 * reads to pass. Only the floating-point class and low-zero-bit tests touch the analysis state
 * handed in by the caller.
 */
#include "compiler/pyr/pyr_search_predicates.h"

#include <cmath>

#include "compiler/pyr/pyr_range_analysis.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/half_float.h"

namespace pyr_search {

namespace {

// Full width is a separate case because shifting a 64-bit value by 64 is undefined. For 8 bits the
// result is 0xFF.
uint64_t mask_of(unsigned bits) { return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1; }

const pyr_def *src_def(const pyr_alu_instr *instr, unsigned s) { return instr->src[s].src.def; }

const pyr_load_const_instr *src_load_const(const pyr_alu_instr *instr, unsigned s) {
  pyr_instr *p = pyr_def_instr(src_def(instr, s));
  return p->type == pyr_instr_type_load_const ? pyr_instr_as_load_const(p) : nullptr;
}

// The type is how the opcode reads this source, not how the value was made; the mask drops the bit
// size so that sized and unsized types compare equal.
unsigned src_base_type(const pyr_alu_instr *instr, unsigned s) {
  return pyr_op_infos[instr->op].input_types[s] & PYR_ALU_TYPE_BASE_TYPE_MASK;
}

// Component k of the pattern, cut to the value's bit size b.
uint64_t comp_uint(const pyr_load_const_instr *lc, unsigned b, uint8_t swz) {
  return pyr_const_value_as_uint(lc->value[swz], b) & mask_of(b);
}

// Sign-extends by flipping the sign bit and subtracting it. At 8 bits, 0xFE becomes 0x7E after the
// flip, and 0x7E - 0x80 gives -2.
int64_t comp_int(const pyr_load_const_instr *lc, unsigned b, uint8_t swz) {
  const uint64_t v = comp_uint(lc, b, swz);
  if (b >= 64) return int64_t(v);
  const uint64_t sign = uint64_t(1) << (b - 1);
  return int64_t((v ^ sign) - sign);
}

double comp_float(const pyr_load_const_instr *lc, unsigned b, uint8_t swz) {
  return pyr_const_value_as_float(lc->value[swz], b);
}

// False when the source is not a constant. Components the swizzle does not select are never
// tested, and the first failing one ends the loop.
template <typename F>
bool each_const(const pyr_alu_instr *instr, unsigned s, unsigned n, const uint8_t *swz, F &&f) {
  const pyr_load_const_instr *lc = src_load_const(instr, s);
  if (!lc) return false;
  const unsigned b = src_def(instr, s)->bit_size;
  for (unsigned k = 0; k < n; k++)
    if (!f(lc, b, swz[k])) return false;
  return true;
}

// Subtracting one and masking clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8. Zero
// has to be excluded by hand.
bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Every use must pass `f`; uses as if conditions pass.
template <typename F>
bool all_uses(const pyr_def *def, F &&f) {
  // A value without uses passes too, so a caller that needs at least one use must check that
  // itself.
  pyr_foreach_use_including_if(src, def) {
    if (pyr_src_is_if(src)) continue;
    if (!f(src)) return false;
  }
  return true;
}

// Compares addresses rather than values, because one value may feed several sources of the same
// instruction. The output is left untouched when nothing matches.
bool src_index_of(const pyr_alu_instr *alu, const pyr_src *src, unsigned *s) {
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
    if (&alu->src[i].src == src) {
      *s = i;
      return true;
    }
  return false;
}

// Decides whether each user reads the value as a float. With nsz set, a user that must preserve
// the sign of zero is refused as well, and so are the derivative intrinsics.
bool float_use_test(const pyr_def *def, bool nsz, unsigned depth) {
  return all_uses(def, [&](const pyr_src *src) {
    pyr_instr *user = pyr_src_parent_instr(src);
    switch (user->type) {
    case pyr_instr_type_alu: {
      const pyr_alu_instr *alu = pyr_instr_as_alu(user);
      unsigned s = 0;
      src_index_of(alu, src, &s);
      // These opcodes only forward the value, so what counts is how their result is used. Source 0
      // of bcsel is the condition and is not forwarded.
      const bool passes_through =
          alu->op == pyr_op_mov || (alu->op == pyr_op_bcsel && s != 0) || pyr_op_is_vec(alu->op);
      // Starting from depth 0, at most eight forwarding steps are followed, which bounds the
      // recursion. If the walk fails or stops there, the opcode's own input type decides.
      if (passes_through && depth <= 7 && float_use_test(&alu->def, nsz, depth + 1)) return true;
      if (src_base_type(alu, s) != pyr_type_float) return false;
      return !(nsz && (alu->fp_math_ctrl & pyr_fp_preserve_signed_zero));
    }
    case pyr_instr_type_tex: {
      const pyr_tex_instr *tex = pyr_instr_as_tex(user);
      for (unsigned i = 0; i < tex->num_srcs; i++) {
        if (&tex->src[i].src != src) continue;
        // The backend sources are refused before their type is looked up, so they never count as
        // float uses.
        if (tex->src[i].src_type == pyr_tex_src_backend1 || tex->src[i].src_type == pyr_tex_src_backend2)
          return false;
        return pyr_alu_type_get_base_type(pyr_tex_instr_src_type(tex, i)) == pyr_type_float;
      }
      return false;
    }
    case pyr_instr_type_intrinsic: {
      switch (pyr_instr_as_intrinsic(user)->intrinsic) {
      case pyr_intrinsic_ddx:
      case pyr_intrinsic_ddx_coarse:
      case pyr_intrinsic_ddx_fine:
      case pyr_intrinsic_ddy:
      case pyr_intrinsic_ddy_coarse:
      case pyr_intrinsic_ddy_fine: return !nsz;
      default: return false;
      }
    }
    default: return false;
    }
  });
}

bool only_used_by_fadd(const pyr_def *def) {
  // fneg/fabs chains are walked with an explicit stack.
  const pyr_def *stack[64];
  unsigned top = 0;
  stack[top++] = def;
  while (top) {
    const pyr_def *d = stack[--top];
    // Each value popped must have only fadd, fneg or fabs users. The last two push their own
    // result, so the answer is yes once the stack drains without a failure; the order of popping
    // does not matter.
    const bool ok = all_uses(d, [&](const pyr_src *src) {
      pyr_instr *user = pyr_src_parent_instr(src);
      if (user->type != pyr_instr_type_alu) return false;
      const pyr_alu_instr *alu = pyr_instr_as_alu(user);
      if (alu->op == pyr_op_fadd) return true;
      if (alu->op != pyr_op_fneg && alu->op != pyr_op_fabs) return false;
      if (top == 64) return false; // deeper than any real chain: say no
      stack[top++] = &alu->def;
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

// E is the set of classes the value must not have. The condition holds only if the analysis leaves
// none of them possible, so an unsure analysis means no.
bool class_predicate(pyr_search_analysis *analysis, const pyr_alu_instr *instr, unsigned s, uint32_t E,
                     bool narrowable) {
  // An instruction that need not preserve infinities or NaNs may assume they do not occur, so
  // those classes leave the set. If nothing remains the answer is yes without running the
  // analysis. Sources read as non-floats keep the full set.
  if (narrowable && src_base_type(instr, s) == pyr_type_float) {
    if (!(instr->fp_math_ctrl & pyr_fp_preserve_inf)) E &= ~uint32_t(PYR_FP_CLASS_NEG_INF | PYR_FP_CLASS_POS_INF);
    if (!(instr->fp_math_ctrl & pyr_fp_preserve_nan)) E &= ~uint32_t(PYR_FP_CLASS_NAN);
    if (!E) return true;
  }
  return !(pyr_analyze_fp_class(&analysis->fp_class_state, src_def(instr, s)) & E);
}

const pyr_alu_instr *alu_of(const pyr_def *def) {
  pyr_instr *p = pyr_def_instr(def);
  return p->type == pyr_instr_type_alu ? pyr_instr_as_alu(p) : nullptr;
}

bool output_is_float(const pyr_alu_instr *alu) {
  return pyr_alu_type_get_base_type(pyr_op_infos[alu->op].output_type) == pyr_type_float;
}

// Follows fneg through source 0; the value that ends the chain.
const pyr_def *skip_fneg(const pyr_def *def) {
  for (const pyr_alu_instr *alu = alu_of(def); alu && alu->op == pyr_op_fneg; alu = alu_of(def))
    def = alu->src[0].src.def;
  return def;
}

bool is_fmul_op(pyr_op op) { return op == pyr_op_fmul || op == pyr_op_fmul_rtz || op == pyr_op_fmulz; }

bool comp_is_zero(const pyr_alu_instr *instr, unsigned s, unsigned n, const uint8_t *swz, unsigned k) {
  // A component the pattern does not read is not known to be zero, so z_is_zero fails on a
  // two-component match.
  if (k >= n) return false;
  // Only this one component is followed back through moves, so its neighbours need not be
  // constant.
  pyr_scalar sc = pyr_scalar_chase_movs({const_cast<pyr_def *>(src_def(instr, s)), swz[k]});
  if (!pyr_scalar_is_const(sc)) return false;
  const pyr_load_const_instr *lc = pyr_instr_as_load_const(pyr_def_instr(sc.def));
  // The comparison is made as a float, so -0.0 counts as zero.
  return pyr_const_value_as_float(lc->value[sc.comp], sc.def->bit_size) == 0.0;
}

// A value is a multiple of 2^zeros when that many low bits are known to be zero. This works for
// non-constants too, and every component read must qualify.
bool multiple_of(pyr_search_analysis *analysis, const pyr_alu_instr *instr, unsigned s, unsigned n,
                 const uint8_t *swz, unsigned zeros) {
  for (unsigned k = 0; k < n; k++)
    if (pyr_def_num_lsb_zero(analysis->range_ht, {const_cast<pyr_def *>(src_def(instr, s)), swz[k]}) < zeros)
      return false;
  return true;
}

// Fits a 16-bit integer, signed or unsigned, and the components do not
// need both readings at once.
template <typename F>
bool sixteen_bits(const pyr_alu_instr *instr, unsigned s, unsigned n, const uint8_t *swz, F &&scale) {
  // Records which reading the components require. With 64-bit components -1 and 40000 and no
  // scaling, the first needs a signed type and the second an unsigned one, so the pair is refused;
  // -1 and 100 pass.
  bool negative = false, large = false;
  const bool ok = each_const(instr, s, n, swz, [&](const pyr_load_const_instr *lc, unsigned b, uint8_t c) {
    const int64_t v = b < 64 ? int64_t(comp_uint(lc, b, c)) : comp_int(lc, b, c);
    // Two times or minus two times a 64-bit value may not fit; such a value
    // is far outside 16 bits anyway.
    if (v > INT64_MAX / 2 || v < INT64_MIN / 2) return false;
    const int64_t x = scale(v);
    if (x < -32768 || x > 65535) return false;
    negative |= x < 0;
    large |= x >= 32768;
    return true;
  });
  return ok && !(negative && large);
}

} // namespace

// --- Expression conditions --------------------------------------------------

bool is_used_once(const pyr_alu_instr *instr) { return pyr_def_has_single_use(&instr->def); }

bool is_not_used_by_if(const pyr_alu_instr *instr) {
  pyr_foreach_use_including_if(src, &instr->def) if (pyr_src_is_if(src)) return false;
  return true;
}

// One user other than fsat is enough for a yes. Branch conditions are ignored, and a value without
// uses gives no.
bool is_used_by_non_fsat(const pyr_alu_instr *instr) {
  pyr_foreach_use_including_if(src, &instr->def) {
    if (pyr_src_is_if(src)) continue;
    pyr_instr *user = pyr_src_parent_instr(src);
    if (user->type != pyr_instr_type_alu || pyr_instr_as_alu(user)->op != pyr_op_fsat) return true;
  }
  return false;
}

bool is_only_used_by_fadd(const pyr_alu_instr *instr) { return only_used_by_fadd(&instr->def); }
// The exact complement of the test above, so a value without uses, which passes there, fails here.
bool is_not_only_used_by_fadd(const pyr_alu_instr *instr) { return !only_used_by_fadd(&instr->def); }

// The value may be any operand of the opcode, but moves are not looked through. Branch conditions
// do not count against it, as all_uses skips them.
static bool only_used_by_alu_op(const pyr_def *def, pyr_op op) {
  return all_uses(def, [op](const pyr_src *src) {
    pyr_instr *user = pyr_src_parent_instr(src);
    return user->type == pyr_instr_type_alu && pyr_instr_as_alu(user)->op == op;
  });
}

bool is_only_used_by_iadd(const pyr_alu_instr *instr) { return only_used_by_alu_op(&instr->def, pyr_op_iadd); }

// Every use is a branch condition.
bool is_only_used_by_if(const pyr_alu_instr *instr) {
  // Unlike the tests built on all_uses, this one requires a use to exist.
  bool any = false;
  pyr_foreach_use_including_if(src, &instr->def) {
    if (!pyr_src_is_if(src)) return false;
    any = true;
  }
  return any;
}

bool is_only_used_by_ior(const pyr_alu_instr *instr) { return only_used_by_alu_op(&instr->def, pyr_op_ior); }
bool is_only_used_by_iand(const pyr_alu_instr *instr) { return only_used_by_alu_op(&instr->def, pyr_op_iand); }

bool is_only_used_as_float(const pyr_alu_instr *instr) { return float_use_test(&instr->def, false, 0); }
bool is_only_used_as_float_nsz(const pyr_alu_instr *instr) { return float_use_test(&instr->def, true, 0); }

// Bit k of the mask stands for component k. Reading y and w gives 0xA, and 0xA & 0x5 is 0, so it
// passes; reading x and y gives 0x3 and fails.
bool xz_components_unused(const pyr_alu_instr *instr) { return !(pyr_def_components_read(&instr->def) & 0x5); }

bool no_signed_wrap(const pyr_alu_instr *instr) { return instr->no_signed_wrap; }

// The bit query covers component 0 only, hence the limit to scalars. A result below 0x100 means no
// user depends on bit 8 or higher.
bool only_lower_8_bits_used(const pyr_alu_instr *instr) {
  return instr->def.num_components <= 1 && pyr_def_bits_used(&instr->def, 0) < 0x100;
}

bool only_lower_16_bits_used(const pyr_alu_instr *instr) {
  return instr->def.num_components <= 1 && pyr_def_bits_used(&instr->def, 0) < 0x10000;
}

// --- Variable conditions on constants ---------------------------------------

#define VARIABLE_COND(name)                                                                                       \
  bool name([[maybe_unused]] pyr_search_analysis *analysis, [[maybe_unused]] const pyr_alu_instr *instr,         \
            [[maybe_unused]] unsigned src, [[maybe_unused]] unsigned n, [[maybe_unused]] const uint8_t *swz)

// Tests an expression on every constant component. It names lc, b and c for the expression and
// takes instr, src, n and swz from the enclosing function, so it works only inside a VARIABLE_COND
// body.
#define EACH_CONST(expr)                                                                                          \
  each_const(instr, src, n, swz, [&]([[maybe_unused]] const pyr_load_const_instr *lc, [[maybe_unused]] unsigned b, \
                                     [[maybe_unused]] uint8_t c) { return (expr); })

// The opcode's input type picks the reading: 0x80000000 in 32 bits passes as unsigned but is
// negative, and so refused, as signed. Float sources always fail.
VARIABLE_COND(is_pos_power_of_two) {
  const unsigned t = src_base_type(instr, src);
  if (t == pyr_type_uint) return EACH_CONST(is_pow2(comp_uint(lc, b, c)));
  if (t == pyr_type_int) return EACH_CONST(b > 1 && comp_int(lc, b, c) > 0 && is_pow2(uint64_t(comp_int(lc, b, c))));
  return false;
}

VARIABLE_COND(is_neg_power_of_two) {
  if (src_base_type(instr, src) != pyr_type_int) return false;
  return EACH_CONST([&] {
    const int64_t v = comp_int(lc, b, c);
    // The smallest value is refused because its negation does not fit the same width: at 8 bits
    // -64 passes, but -128 does not. In 64 bits it also keeps the negation below from overflowing.
    const int64_t min = b >= 64 ? INT64_MIN : -(int64_t(1) << (b - 1));
    return v < 0 && v != min && is_pow2(uint64_t(-v));
  }());
}

VARIABLE_COND(is_bitcount2) { return EACH_CONST(__builtin_popcountll(comp_uint(lc, b, c)) == 2); }

VARIABLE_COND(is_not_const_zero) {
  // Only a known zero is ruled out, so a non-constant passes, unlike in the tests that consist of
  // EACH_CONST alone.
  if (!src_load_const(instr, src)) return true;
  const unsigned t = src_base_type(instr, src);
  if (t == pyr_type_int || t == pyr_type_uint || t == pyr_type_bool) return EACH_CONST(comp_uint(lc, b, c) != 0);
  // A float -0.0 compares equal to zero and fails, while a NaN passes.
  if (t == pyr_type_float) return EACH_CONST(comp_float(lc, b, c) != 0.0);
  return false;
}

// Values of 16 bits or less cannot reach the bound, so they pass unchecked.
VARIABLE_COND(is_ult_0xfffc07fc) { return EACH_CONST(b <= 16 || comp_uint(lc, b, c) < 0xFFFC07FCu); }
VARIABLE_COND(is_ult_32) { return EACH_CONST(b == 1 || comp_uint(lc, b, c) < 32); }

VARIABLE_COND(is_odd) {
  const unsigned t = src_base_type(instr, src);
  if (t != pyr_type_int && t != pyr_type_uint) return false;
  return EACH_CONST(comp_uint(lc, b, c) & 1);
}

// Accepts a run of ones starting at bit 0: 0x0F & 0x10 is 0, whereas 0x0A & 0x0B is not. Zero
// passes; a value with all bits set does not.
VARIABLE_COND(is_const_bitmask) {
  return EACH_CONST([&] {
    const uint64_t v = comp_uint(lc, b, c);
    return v != mask_of(b) && !(v & (v + 1));
  }());
}

// Accepts one unbroken run of ones at any position: 0x3C shifts down to 0x0F and passes, 0x14
// shifts down to 0x05 and fails. Zero must be refused first, as counting its trailing zeros is
// undefined.
VARIABLE_COND(is_const_bfm) {
  return EACH_CONST([&] {
    const uint64_t v = comp_uint(lc, b, c);
    if (!v || v == mask_of(b)) return false;
    const uint64_t low = v >> __builtin_ctzll(v);
    return !(low & (low + 1));
  }());
}

VARIABLE_COND(is_5lsb_not_zero) { return EACH_CONST((comp_uint(lc, b, c) & 0x1F) != 0); }

// The value is split at b / 2, so 0x12340000 in 32 bits has a zero lower half. In this group of
// four, a 1-bit value has no halves and passes untested.
VARIABLE_COND(is_lower_half_zero) { return EACH_CONST(b == 1 || (comp_uint(lc, b, c) & mask_of(b / 2)) == 0); }
VARIABLE_COND(is_upper_half_zero) { return EACH_CONST(b == 1 || (comp_uint(lc, b, c) >> (b / 2)) == 0); }
VARIABLE_COND(is_lower_half_negative_one) {
  return EACH_CONST(b == 1 || (comp_uint(lc, b, c) & mask_of(b / 2)) == mask_of(b / 2));
}
VARIABLE_COND(is_upper_half_negative_one) {
  return EACH_CONST(b == 1 || (comp_uint(lc, b, c) >> (b / 2)) == mask_of(b - b / 2));
}

// Looks at the raw bits whatever the source type, so a float -0.0 passes here although
// is_not_const_zero refuses it. Non-constants fail.
VARIABLE_COND(is_not_uint_zero) { return EACH_CONST(comp_uint(lc, b, c) != 0); }
VARIABLE_COND(is_not_uint_max) { return EACH_CONST(comp_uint(lc, b, c) != mask_of(b)); }
VARIABLE_COND(is_nan) { return EACH_CONST(std::isnan(comp_float(lc, b, c))); }

// One NaN among the components read is enough, which each_const cannot express, so the loop is
// written out.
VARIABLE_COND(is_any_comp_nan) {
  const pyr_load_const_instr *lc = src_load_const(instr, src);
  if (!lc || !n) return false;
  for (unsigned k = 0; k < n; k++)
    if (std::isnan(comp_float(lc, src_def(instr, src)->bit_size, swz[k]))) return true;
  return false;
}

// The value must survive the trip to half and back unchanged: 1.0 does, 0.1 does not. NaN fails
// because it never equals itself. Magnitudes from 1 to 0x3FF are half denormals and are refused,
// while both zeros pass.
VARIABLE_COND(is_representable_as_f16) {
  return EACH_CONST([&] {
    const double d = comp_float(lc, b, c);
    const uint16_t h = _zuna_float_to_half_slow(float(d));
    const unsigned magnitude = h & 0x7FFF;
    return double(_zuna_half_to_float(h)) == d && (magnitude == 0 || magnitude >= 0x400);
  }());
}

VARIABLE_COND(is_16_bits) { return sixteen_bits(instr, src, n, swz, [](int64_t x) { return x; }); }
VARIABLE_COND(is_2x_16_bits) { return sixteen_bits(instr, src, n, swz, [](int64_t x) { return 2 * x; }); }
// The scaled value has to fit, not the constant itself: 16384 gives -32768 and passes, 16385 gives
// -32770 and fails.
VARIABLE_COND(is_neg2x_16_bits) { return sixteen_bits(instr, src, n, swz, [](int64_t x) { return -2 * x; }); }

// --- Variable conditions on floating-point classes -------------------------

#define CLASS_COND(name, E, narrowable)                                                                           \
  VARIABLE_COND(name) { return class_predicate(analysis, instr, src, E, narrowable); }

// Each mask names the classes to rule out, so stricter conditions carry more bits:
// is_finite_not_zero is 0x601 | 0x30 = 0x631. Only is_not_zero and is_integral pass false, which
// keeps their answer independent of the instruction's infinity and NaN settings.
CLASS_COND(is_finite, 0x601, true)
CLASS_COND(is_finite_not_zero, 0x631, true)
CLASS_COND(is_a_number, 0x400, true)
CLASS_COND(is_a_number_not_zero, 0x430, true)
CLASS_COND(is_not_zero, 0x30, false)
CLASS_COND(is_integral, 0x800, false)
CLASS_COND(is_a_number_gt_0_and_lt_1, 0x7BF, true)
CLASS_COND(is_a_number_not_negative, 0x40F, true)
CLASS_COND(is_not_negative, 0xF, true)
CLASS_COND(is_not_negative_or_negative_zero, 0x1F, true)
CLASS_COND(is_integral_not_negative, 0x80F, true)
CLASS_COND(is_not_positive, 0x3C0, true)
CLASS_COND(is_a_number_not_positive, 0x7C0, true)
CLASS_COND(is_lt_zero, 0x3F0, true)
CLASS_COND(is_a_number_lt_zero, 0x7F0, true)
CLASS_COND(is_gt_zero, 0x3F, true)
CLASS_COND(is_a_number_gt_zero, 0x43F, true)
CLASS_COND(is_zero_to_one, 0x30F, true)
CLASS_COND(is_a_number_zero_to_one, 0x70F, true)
CLASS_COND(is_le_pos_one, 0x300, true)
CLASS_COND(is_ge_pos_one, 0x7F, true)
CLASS_COND(is_a_number_ge_pos_one, 0x47F, true)

// --- Variable conditions on the producer -------------------------------------

VARIABLE_COND(is_not_const) { return !src_load_const(instr, src); }

VARIABLE_COND(is_undef) { return pyr_def_instr(src_def(instr, src))->type == pyr_instr_type_undef; }

// Judged by the output type of the producing opcode, so a constant or any other non-ALU producer
// gives no.
VARIABLE_COND(is_created_as_float) {
  const pyr_alu_instr *alu = alu_of(src_def(instr, src));
  return alu && output_is_float(alu);
}

VARIABLE_COND(is_fmul) {
  const pyr_alu_instr *alu = alu_of(skip_fneg(src_def(instr, src)));
  return alu && is_fmul_op(alu->op);
}

// The complement of is_fmul: a producer that is not an ALU instruction also counts as not a
// multiply.
VARIABLE_COND(is_not_fmul) {
  const pyr_alu_instr *alu = alu_of(skip_fneg(src_def(instr, src)));
  return !alu || !is_fmul_op(alu->op);
}

VARIABLE_COND(is_not_const_and_not_fsign) {
  const pyr_def *def = src_def(instr, src);
  if (src_load_const(instr, src)) return false;
  const pyr_alu_instr *alu = alu_of(def);
  if (!alu) return true;
  if (alu->op == pyr_op_fsign) return false;
  // Looks through a single fneg, so a negated fsign is refused like a plain one.
  if (alu->op == pyr_op_fneg) {
    const pyr_alu_instr *inner = alu_of(alu->src[0].src.def);
    return !inner || inner->op != pyr_op_fsign;
  }
  return true;
}

// A modifier can be folded into the producer only if that is a float ALU instruction with no other
// user, since any other user would see the changed value.
VARIABLE_COND(cannot_add_output_modifier) {
  const pyr_def *def = src_def(instr, src);
  const pyr_alu_instr *alu = alu_of(def);
  return !(alu && output_is_float(alu) && pyr_def_has_single_use(def));
}

VARIABLE_COND(x_is_zero) { return comp_is_zero(instr, src, n, swz, 0); }
VARIABLE_COND(y_is_zero) { return comp_is_zero(instr, src, n, swz, 1); }
VARIABLE_COND(z_is_zero) { return comp_is_zero(instr, src, n, swz, 2); }
VARIABLE_COND(w_is_zero) { return comp_is_zero(instr, src, n, swz, 3); }

// The last argument is the base-2 logarithm of the divisor. 96 has five low zero bits, so it
// passes these tests up to 32 and fails the one for 64.
VARIABLE_COND(is_unsigned_multiple_of_2) { return multiple_of(analysis, instr, src, n, swz, 1); }
VARIABLE_COND(is_unsigned_multiple_of_4) { return multiple_of(analysis, instr, src, n, swz, 2); }
VARIABLE_COND(is_unsigned_multiple_of_8) { return multiple_of(analysis, instr, src, n, swz, 3); }
VARIABLE_COND(is_unsigned_multiple_of_16) { return multiple_of(analysis, instr, src, n, swz, 4); }
VARIABLE_COND(is_unsigned_multiple_of_32) { return multiple_of(analysis, instr, src, n, swz, 5); }
VARIABLE_COND(is_unsigned_multiple_of_64) { return multiple_of(analysis, instr, src, n, swz, 6); }

} // namespace pyr_search
