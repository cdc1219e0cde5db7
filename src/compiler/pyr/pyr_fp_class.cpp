/*
 * Computes, for an SSA value, a bit mask of the floating-point classes it may hold: a set bit
 * means possible, a clear bit means ruled out. Table-driven functions carry such masks through
 * arithmetic, and the analysis applies them to an instruction once the masks of its sources are
 * known. A query engine reaches those sources through the callbacks in fp_ops, and results are
 * shared in a cache indexed by SSA number. A state is created, queried, invalidated when
 * instructions change, and finally freed. Rules have to err towards extra bits, since a missing
 * bit is a false promise.
 */
#include "compiler/pyr/pyr_fp_class.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "compiler/glsl_types.h"
#include "compiler/pyr/pyr_analysis_engine.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_instr_set.h"
#include "util/format/u_format.h"

namespace {

// Short names of the classes, in numeric order; index i is bit i.
constexpr uint32_t NI = PYR_FP_CLASS_NEG_INF, LT = PYR_FP_CLASS_LT_NEG_ONE, N1 = PYR_FP_CLASS_NEG_ONE,
                   NF = PYR_FP_CLASS_NEG_FRACTION, NZ = PYR_FP_CLASS_NEG_ZERO, PZ = PYR_FP_CLASS_POS_ZERO,
                   PF = PYR_FP_CLASS_POS_FRACTION, P1 = PYR_FP_CLASS_POS_ONE, GT = PYR_FP_CLASS_GT_POS_ONE,
                   PI = PYR_FP_CLASS_POS_INF, NA = PYR_FP_CLASS_NAN, NINT = PYR_FP_CLASS_NON_INTEGRAL;
// NEGATIVE leaves out negative zero. NOT_INTEGER_RANGES lists the ranges that can contain
// non-integers; LT and GT hold integers such as -2 and 3 as well, so only the NINT bit tells the
// two cases apart.
constexpr uint32_t ZEROS = NZ | PZ, FRACTIONS = NF | PF, NEGATIVE = NI | LT | N1 | NF,
                   NOT_INTEGER_RANGES = LT | NF | PF | GT;
// NINT is bit 11 and has no row or column in the tables; integer_rule and fmin_fp_class work it
// out separately.
constexpr unsigned NUM_ORDERED = 11; // every class but non-integral

using table = uint16_t[NUM_ORDERED][NUM_ORDERED];

// The row is the left operand's class, the column the right one's. Entries allow for rounding: PF
// + N1 gives N1 | NF, because 0.5 - 1 is -0.5 but a tiny fraction minus 1 rounds back to -1.
// Opposite infinities give NaN, and of the four sums of two zeros only NZ + NZ stays negative.
constexpr table fadd_table = {
    {NI, NI, NI, NI, NI, NI, NI, NI, NI, NA, NA},
    {NI, NI | LT, LT, LT, LT, LT, LT | N1 | NF, LT | N1 | NF, LT | N1 | NF | NZ | PZ | PF | P1 | GT, PI, NA},
    {NI, LT, LT, LT | N1, N1, N1, N1 | NF, PZ, PF | P1 | GT, PI, NA},
    {NI, LT, LT | N1, LT | N1 | NF, NF, NF, NF | NZ | PZ | PF, PF | P1, PF | P1 | GT, PI, NA},
    {NI, LT, N1, NF, NZ, PZ, PF, P1, GT, PI, NA},
    {NI, LT, N1, NF, PZ, PZ, PF, P1, GT, PI, NA},
    {NI, LT | N1 | NF, N1 | NF, NF | NZ | PZ | PF, PF, PF, PF | P1 | GT, P1 | GT, GT, PI, NA},
    {NI, LT | N1 | NF, PZ, PF | P1, P1, P1, P1 | GT, GT, GT, PI, NA},
    {NI, LT | N1 | NF | NZ | PZ | PF | P1 | GT, PF | P1 | GT, PF | P1 | GT, GT, GT, GT, GT, GT | PI, PI, NA},
    {NA, PI, PI, PI, PI, PI, PI, PI, PI, PI, NA},
    {NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA},
};

// Same layout as the sum table. Products of two fractions include the zero of their sign because
// they can underflow, and products of two values beyond ±1 include infinity because they can
// overflow. Zero times infinity is NaN here; fmul_fp_class overrides that when zero wins.
constexpr table fmul_table = {
    {PI, PI, PI, PI, NA, NA, NI, NI, NI, NI, NA},
    {PI, GT | PI, GT, PF | P1 | GT, PZ, NZ, LT | N1 | NF, LT, NI | LT, NI, NA},
    {PI, GT, P1, PF, PZ, NZ, NF, N1, LT, NI, NA},
    {PI, PF | P1 | GT, PF, PZ | PF, PZ, NZ, NF | NZ, NF, LT | N1 | NF, NI, NA},
    {NA, PZ, PZ, PZ, PZ, NZ, NZ, NZ, NZ, NA, NA},
    {NA, NZ, NZ, NZ, NZ, PZ, PZ, PZ, PZ, NA, NA},
    {NI, LT | N1 | NF, NF, NF | NZ, NZ, PZ, PZ | PF, PF, PF | P1 | GT, PI, NA},
    {NI, LT, N1, NF, NZ, PZ, PF, P1, GT, PI, NA},
    {NI, NI | LT, LT, LT | N1 | NF, NZ, PZ, PF | P1 | GT, GT, GT | PI, PI, NA},
    {NI, NI, NI, NI, NA, NA, PI, PI, PI, PI, NA},
    {NA, NA, NA, NA, NA, NA, NA, NA, NA, NA, NA},
};

// Images of each class; the last entry is non-integral's. Reciprocals and
// roots of values next to 1 round to exactly 1 (1 / 0.99999994 in single
// precision, rsq of 0.999 in half precision), so those classes reach ±1 too.
constexpr uint16_t fneg_map[12] = {PI, GT, P1, PF, PZ, NZ, NF, N1, LT, NI, NA, NINT};
// GT also reaches zero, since the reciprocal of a huge value can be a denormal that is flushed,
// and PF reaches infinity, since that of a denormal can overflow. NINT maps to nothing because
// integrality does not carry over: 4 gives 0.25 and 0.5 gives 2, so the range entries supply the
// bit.
constexpr uint16_t frcp_map[12] = {NZ,   NF | NZ | N1 | NINT,      N1, NI | LT | N1 | NINT, NI, PI, GT | PI | P1 | NINT,
                                   P1,   PZ | PF | P1 | NINT,      PZ, NA, 0};
// Negative numbers give NaN, but negative zero keeps its sign, which matters when frsq feeds this
// result to the reciprocal.
constexpr uint16_t fsqrt_map[12] = {NA, NA, NA, NA, NZ, PZ, PF | P1 | NINT, P1, P1 | GT | NINT, PI, NA, 0};

// The image of a set is the union of the images of its members, so an empty mask stays empty.
uint32_t map_classes(uint32_t a, const uint16_t map[12]) {
  uint32_t r = 0;
  for (unsigned i = 0; i < 12; i++)
    if (a & (1u << i)) r |= map[i];
  return r;
}

// Joins the table entries of every pair of possible classes. The operands are taken as
// independent, so a link between them, such as both being the same value, has to be applied by the
// caller.
uint32_t combine(uint32_t a, uint32_t b, const table &t) {
  uint32_t r = 0;
  for (unsigned i = 0; i < NUM_ORDERED; i++) {
    if (!(a & (1u << i))) continue;
    for (unsigned j = 0; j < NUM_ORDERED; j++)
      if (b & (1u << j)) r |= t[i][j];
  }
  return r;
}

// The integer rule of sums and products.
uint32_t integer_rule(uint32_t r, uint32_t a, uint32_t b) {
  // One operand may be non-integral, so the result may be too, provided it can fall in a range
  // that holds non-integers; a result of just zeros, ±1, infinities or NaN gains nothing.
  if ((a | b) & NINT) return (r & NOT_INTEGER_RANGES) ? r | NINT : r;
  // Sums and products of integers are integers, so the fractions that the tables allow drop out:
  // for GT + LT, 3 + -2 is 1 but 0.5 cannot occur.
  return r & ~FRACTIONS;
}

} // namespace

uint32_t fneg_fp_class(uint32_t a) { return map_classes(a, fneg_map); }
uint32_t frcp_fp_class(uint32_t a) { return map_classes(a, frcp_map); }
uint32_t fsqrt_fp_class(uint32_t a) { return map_classes(a, fsqrt_map); }

uint32_t fadd_fp_class(uint32_t a, uint32_t b) {
  // Shortcut past the pairwise loop for two unknown operands.
  if (a == PYR_FP_CLASS_ANY && b == PYR_FP_CLASS_ANY) return PYR_FP_CLASS_ANY;
  return integer_rule(combine(a, b, fadd_table), a, b);
}

// With zero_wins, a zero operand gives +0 even against infinity or NaN. same means both operands
// are one value, negated that one is the negative of the other; both narrow what the independent
// pairs allow.
uint32_t fmul_fp_class(uint32_t a, uint32_t b, bool zero_wins, bool same, bool negated) {
  if (a == PYR_FP_CLASS_ANY && b == PYR_FP_CLASS_ANY && !same && !negated) return PYR_FP_CLASS_ANY;
  uint32_t r = 0;
  for (unsigned i = 0; i < NUM_ORDERED; i++) {
    if (!(a & (1u << i))) continue;
    for (unsigned j = 0; j < NUM_ORDERED; j++) {
      if (!(b & (1u << j))) continue;
      // Indices 4 and 5 are the two zeros.
      const bool zero = i == 4 || i == 5 || j == 4 || j == 5;
      r |= zero && zero_wins ? PZ : fmul_table[i][j];
    }
  }
  if (same || negated) {
    // A square has magnitude 1 only if the operand is ±1. The table suggests otherwise when a
    // holds both LT and NF, as it pairs -2 with -0.5, which cannot happen when both operands have
    // the same magnitude.
    if (!(a & (N1 | P1))) r &= ~(N1 | P1);
    // A square is not negative, and even -0 * -0 is +0. NaN is kept.
    if (same) r &= ~(NI | LT | N1 | NF | NZ);
    // x * -x is never above zero and gives -0 for a zero x, except under zero_wins, where that
    // product is +0 and PZ must stay.
    if (negated) r &= ~((zero_wins ? 0 : PZ) | PF | P1 | GT | PI);
  }
  return integer_rule(r, a, b);
}

uint32_t fmin_fp_class(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (unsigned i = 0; i < NUM_ORDERED; i++) {
    if (!(a & (1u << i))) continue;
    for (unsigned j = 0; j < NUM_ORDERED; j++) {
      // Class indices rise with the value, so the lower index is the minimum; this also ranks -0
      // below +0. Two NaNs still give NaN, as the first test then yields j, which is 10.
      if (!(b & (1u << j))) continue;
      // The smaller class; NaN loses to any number.
      const unsigned k = i == 10 ? j : j == 10 ? i : (i < j ? i : j);
      r |= 1u << k;
    }
  }
  // May overstate: the operand with the non-integral value need not be the one that wins.
  if (((a | b) & NINT) && (r & NOT_INTEGER_RANGES)) r |= NINT;
  return r;
}

// Reads the constant at its own width. For example 3 gives GT, -1.5 gives LT | NINT, and 2^-15 in
// half precision gives PF | NINT | PZ, because it lies below the smallest normal 2^-14.
uint32_t pyr_fp_class_of_const(pyr_const_value v, unsigned bit_size) {
  const double d = pyr_const_value_as_float(v, bit_size);
  // NaN has to go first, since it fails every comparison below and would end up as a fraction.
  if (std::isnan(d)) return NA;
  if (std::isinf(d)) return d < 0 ? NI : PI;
  if (d == 0) return std::signbit(d) ? NZ : PZ;
  uint32_t r;
  if (d == -1) r = N1;
  else if (d == 1) r = P1;
  else if (d < -1) r = LT;
  else if (d > 1) r = GT;
  else r = d < 0 ? NF : PF;
  if (d != std::floor(d)) r |= NINT;
  const double smallest_normal = bit_size == 16 ? 0x1p-14 : bit_size == 32 ? 0x1p-126 : 0x1p-1022;
  // A denormal may be flushed to the zero of its sign.
  if (std::fabs(d) < smallest_normal) r |= d < 0 ? NZ : PZ;
  return r;
}

// --- The analysis ------------------------------------------------------------

namespace {

struct fp_query {
  // Must stay the first member: the engine handles pointers to the head, and the callbacks cast
  // them back to fp_query.
  pyr_analysis_query head;
  const pyr_def *def;
};

int64_t fp_key(const pyr_analysis_state *, const pyr_analysis_query *q) {
  // The SSA index alone identifies a query, so an answer may not depend on anything else, such as
  // which user asked.
  return reinterpret_cast<const fp_query *>(q)->def->index;
}

bool fp_lookup(pyr_analysis_state *s, int64_t key, uint32_t *result) {
  auto *state = static_cast<pyr_fp_analysis_state *>(s->cache);
  if (key < 0 || uint64_t(key) >= state->capacity || !state->valid) return false;
  // One bit per value, 32 to a word: key 70 is bit 6 of word 2. The class entry is uninitialised
  // memory until that bit is set.
  if (!(state->valid[key / 32] & (1u << (key % 32)))) return false;
  *result = state->classes[key];
  return true;
}

void fp_insert(pyr_analysis_state *s, int64_t key, uint32_t result) {
  auto *state = static_cast<pyr_fp_analysis_state *>(s->cache);
  // Values beyond the capacity (added since the last reset) go uncached.
  if (key < 0 || uint64_t(key) >= state->capacity || !state->valid) return;
  state->classes[key] = uint16_t(result);
  state->valid[key / 32] |= 1u << (key % 32);
  // Remembers the highest key stored so that invalidation clears just the words in use.
  if (key > state->max_valid) state->max_valid = int32_t(key);
}

void push_def(pyr_analysis_state *s, const pyr_def *def) {
  reinterpret_cast<fp_query *>(pyr_analysis_push_query(s))->def = def;
}

bool preserves_signed_zero(const pyr_alu_instr *alu) { return alu->fp_math_ctrl & pyr_fp_preserve_signed_zero; }

// Without the signed-zero flag the sign of a zero is not dependable, so either zero bit brings in
// the other.
uint32_t widen_zeros(uint32_t s, const pyr_alu_instr *alu) {
  return (s & ZEROS) && !preserves_signed_zero(alu) ? s | ZEROS : s;
}

// Rounding of ceil, floor, trunc and round-even of a non-integral value:
// the fractional classes go, and the integers they may round to come in.
uint32_t round_rule(uint32_t s, uint32_t for_lt, uint32_t for_nf, uint32_t for_pf, uint32_t for_gt) {
  // Without NINT the value is already integral, or infinite or NaN, and rounding leaves it as it
  // is.
  if (!(s & NINT)) return s;
  uint32_t r = s & ~(NF | PF | NINT);
  // The LT and GT bits stay set and the arguments add the ±1 that values next to it may reach:
  // ceil(-1.5) is -1, so ceil passes N1 for LT, while floor(-1.5) is -2 and floor passes 0.
  if (s & LT) r |= for_lt;
  if (s & NF) r |= for_nf;
  if (s & PF) r |= for_pf;
  if (s & GT) r |= for_gt;
  return r;
}

uint32_t conversion_rule(const pyr_alu_instr *alu, uint32_t s0, const pyr_shader *shader) {
  const uint32_t s = widen_zeros(s0, alu);
  const unsigned src_bits = alu->src[0].src.def->bit_size, dst_bits = alu->def.bit_size;
  // Widening is exact, so no new class can appear.
  if (dst_bits >= src_bits) return s;
  // Without a shader no rounding mode is known and the conversions that consult it count as not
  // rounding to zero.
  const uint32_t mode = shader ? shader->info.float_controls_execution_mode : 0;
  bool rtz = alu->op == pyr_op_f2f16_rtz;
  if (alu->op == pyr_op_f2f16) rtz = mode & PYR_FC_ROUND_TO_ZERO_16;
  if (alu->op == pyr_op_f2f32) rtz = mode & PYR_FC_ROUND_TO_ZERO_32;
  uint32_t r = s;
  if (rtz) {
    // Rounding to zero only shrinks magnitudes: 1.00001 can become 1 and a tiny fraction 0, but a
    // large value stops at the largest finite one instead of reaching infinity.
    if (s0 & LT) r |= N1;
    if (s0 & NF) r |= NZ;
    if (s0 & GT) r |= P1;
    if (s0 & PF) r |= PZ;
  } else {
    // Rounding to nearest can also grow a magnitude: in half precision 0.99999 becomes 1 and 70000
    // becomes infinity.
    if (s0 & LT) r |= NI | N1;
    if (s0 & GT) r |= P1 | PI;
    if (s0 & NF) r |= N1 | NZ;
    if (s0 & PF) r |= P1 | PZ;
  }
  return r;
}

// The dot products whose class follows from their first source alone.
bool is_fdot(pyr_op op) {
  switch (op) {
  case pyr_op_fdot2:
  case pyr_op_fdot3:
  case pyr_op_fdot4:
  case pyr_op_fdot8:
  case pyr_op_fdot16:
  case pyr_op_fdot2_replicated:
  case pyr_op_fdot3_replicated:
  case pyr_op_fdot4_replicated:
  case pyr_op_fdot8_replicated:
  case pyr_op_fdot16_replicated:
    return true;
  default:
    return false;
  }
}

// s holds the source masks in source order, except for bcsel, whose two values are moved down to
// s[0] and s[1]. A source used here must also be named in alu_sources; otherwise its mask stays at
// ANY and the rule loses its precision.
uint32_t alu_class(const pyr_alu_instr *alu, const uint32_t *s, const pyr_shader *shader) {
  const pyr_op op = is_fdot(alu->op) ? pyr_op_fdot16_replicated : alu->op;
  auto same = [&] { return pyr_alu_srcs_equal(alu, alu, 0, 1); };
  auto negated = [&] { return !pyr_src_is_const(alu->src[0].src) && pyr_alu_srcs_negative_equal(alu, alu, 0, 1); };
  switch (op) {
  case pyr_op_b2f16:
  case pyr_op_b2f32:
  case pyr_op_b2f64: return PZ | P1;
  case pyr_op_b2i16:
  case pyr_op_b2i32:
  case pyr_op_b2i64: return PZ | PF;
  case pyr_op_bcsel:
  case pyr_op_vec2: return s[0] | s[1];
  case pyr_op_mov: return s[0];
  case pyr_op_fneg: return fneg_fp_class(s[0]);
  // Negative classes are mirrored and the rest kept, so LT | NINT becomes GT | NINT.
  case pyr_op_fabs: return (s[0] & ~NEGATIVE & ~NZ) | fneg_fp_class(s[0] & (NEGATIVE | NZ)) | (s[0] & (NA | NINT));
  case pyr_op_fadd: return fadd_fp_class(s[0], s[1]);
  case pyr_op_fsub: return fadd_fp_class(s[0], fneg_fp_class(s[1]));
  case pyr_op_fmul:
  case pyr_op_fmul_rtz:
  case pyr_op_fmulz: return fmul_fp_class(s[0], s[1], op == pyr_op_fmulz, same(), negated());
  case pyr_op_ffma:
  case pyr_op_ffmaz:
  case pyr_op_fmad:
  case pyr_op_fmadz: {
    const bool is_same = same();
    const uint32_t p = fmul_fp_class(s[0], s[1], op == pyr_op_ffmaz || op == pyr_op_fmadz, is_same, negated());
    uint32_t r = fadd_fp_class(p, s[2]);
    // The product's mask was built as if it were rounded first, which turns an underflowing
    // product into -0, and -0 + +0 is +0. A fused operation rounds once: in single precision
    // -2^-100 * 2^-100 + 0 is exactly -2^-200 and rounds to -0, so NZ has to be added.
    const bool mixed_signs = ((s[0] & NF) && (s[1] & PF)) || ((s[0] & PF) && (s[1] & NF));
    if ((s[2] & PZ) && mixed_signs && !is_same) r |= NZ;
    return r;
  }
  case pyr_op_flrp: {
    // Lowerings evaluate a + t (b - a) or a (1 - t) + b t; constant folding
    // does the second. Either may hold the value: an infinite a with t = 0
    // gives NaN in the first and a in the second.
    const uint32_t lerp = fadd_fp_class(s[0], fmul_fp_class(s[2], fadd_fp_class(s[1], fneg_fp_class(s[0])), false,
                                                            false, false));
    const uint32_t mix = fadd_fp_class(fmul_fp_class(s[0], fadd_fp_class(P1, fneg_fp_class(s[2])), false, false, false),
                                       fmul_fp_class(s[1], s[2], false, false, false));
    // The terms are kept wider than the result: a fraction may still
    // underflow to the zero of its sign when the result is rounded.
    uint32_t r = lerp | mix | NA;
    if (r & NF) r |= NZ;
    if (r & PF) r |= PZ;
    return r;
  }
  case pyr_op_fmin: return fmin_fp_class(s[0], s[1]);
  // max(a, b) is -min(-a, -b), which reuses the minimum's handling of NaN and of signed zeros.
  case pyr_op_fmax: return fneg_fp_class(fmin_fp_class(fneg_fp_class(s[0]), fneg_fp_class(s[1])));
  case pyr_op_fceil: return round_rule(s[0], N1, NZ, P1, 0);
  case pyr_op_ffloor: return round_rule(s[0], 0, N1, PZ, P1);
  case pyr_op_ftrunc: return round_rule(s[0], N1, NZ, PZ, P1);
  case pyr_op_fround_even: return round_rule(s[0], N1, N1 | NZ, PZ | P1, P1);
  case pyr_op_ffract: {
    uint32_t r = 0;
    if (s[0] & (LT | N1 | NZ | PZ | P1 | GT)) r |= PZ;
    if (s[0] & NINT) r |= PF | NINT;
    // A tiny negative x gives x + 1, which can round up to exactly 1.
    if (s[0] & NF) r |= P1;
    if (s[0] & (NI | PI | NA)) r |= NA;
    return r;
  }
  case pyr_op_fsat: {
    uint32_t r = 0;
    // NaN saturates to zero, so the result can't be NaN.
    if (s[0] & (NI | LT | N1 | NF | NZ | NA)) r |= PZ;
    if (s[0] & (GT | PI)) r |= P1;
    r |= s[0] & (PZ | PF | P1);
    // The interior of the range is the only place left for a non-integral result; 1.5 clamps to 1
    // and drops the bit.
    if (s[0] & PF) r |= s[0] & NINT;
    return r;
  }
  case pyr_op_fsign: {
    uint32_t r = 0;
    if (s[0] & (PF | P1 | GT | PI)) r |= P1;
    if (s[0] & (NI | LT | N1 | NF)) r |= N1;
    if (s[0] & ZEROS) r |= ZEROS;
    if (s[0] & NA) r |= N1 | NZ | PZ | P1;
    return r;
  }
  case pyr_op_fcos:
  case pyr_op_fcos_normalized_2_pi:
  case pyr_op_fsin:
  case pyr_op_fsin_normalized_2_pi:
    return N1 | NF | NZ | PZ | PF | P1 | NINT | ((s[0] & (NI | PI | NA)) ? NA : 0);
  case pyr_op_fexp2: {
    uint32_t r = s[0] & (PI | NA | NINT);
    if (s[0] & LT) r |= PZ | PF | NINT;
    if (s[0] & NI) r |= PZ;
    // 2^-1 is 0.5, so even an integral negative exponent gives a non-integral result.
    if (s[0] & (N1 | NF)) r |= PF | NINT;
    // Exponents close to zero round to 1 from either side, as 2^0 does exactly.
    if (s[0] & (NF | NZ | PZ | PF)) r |= P1;
    if (s[0] & (PF | P1)) r |= GT;
    if (s[0] & GT) r |= GT | PI;
    return r;
  }
  case pyr_op_flog2: {
    uint32_t r = 0;
    if (s[0] & (NI | LT | N1 | NF | NA)) r |= NA;
    if (s[0] & P1) r |= PZ;
    // Negative infinity is included because a denormal input may be flushed to zero first.
    if (s[0] & PF) r |= NI | LT | N1 | NF | NINT;
    if (s[0] & ZEROS) r |= NI;
    if (s[0] & GT) r |= PF | P1 | GT | NINT;
    if (s[0] & PI) r |= PI;
    return r;
  }
  case pyr_op_fpow: {
    if (!(s[1] & ~(ZEROS | NA))) return PF | P1 | GT | PI | NA;
    // A base that can't be negative gives no negative numbers. Integral bases stay integral under
    // non-negative integral exponents, as 3^2 is 9, but 2^-1 is 0.5, so any negative class in the
    // exponent also brings NINT.
    if (!(s[0] & (NEGATIVE | NZ))) {
      uint32_t r = NZ | PZ | PF | P1 | GT | PI | NA;
      if ((s[0] & NINT) || (s[1] & (NI | LT | N1 | NF | NINT))) r |= NINT;
      return r;
    }
    return PYR_FP_CLASS_ANY;
  }
  case pyr_op_frcp:
    // The zeros are widened before the reciprocal as well: 1 / +0 and 1 / -0 are opposite
    // infinities, so a zero of uncertain sign must yield both. Widening the result afterwards
    // would not add the second infinity.
    return alu->def.bit_size == 64 ? PYR_FP_CLASS_ANY : frcp_fp_class(widen_zeros(s[0], alu));
  case pyr_op_frsq:
    return alu->def.bit_size == 64 ? PYR_FP_CLASS_ANY : frcp_fp_class(fsqrt_fp_class(widen_zeros(s[0], alu)));
  case pyr_op_fsqrt: return alu->def.bit_size == 64 ? PYR_FP_CLASS_ANY : fsqrt_fp_class(s[0]);
  case pyr_op_fdot16_replicated: {
    uint32_t r;
    // A sum of squares is not negative, and its NaN and non-integral bits can only come from the
    // source itself.
    if (pyr_alu_srcs_equal(alu, alu, 0, 1)) r = PZ | PF | P1 | GT | PI;
    else if (pyr_alu_srcs_negative_equal(alu, alu, 0, 1)) r = NI | LT | N1 | NF | NZ;
    else r = PYR_FP_CLASS_ANY;
    return r | (s[0] & (NA | NINT));
  }
  case pyr_op_f2f16:
  case pyr_op_f2f16_rtne:
  case pyr_op_f2f16_rtz:
  case pyr_op_f2f32:
  case pyr_op_f2f64: return conversion_rule(alu, s[0], shader);
  case pyr_op_i2f16:
  case pyr_op_i2f32:
  case pyr_op_i2f64: {
    uint32_t r = LT | N1 | PZ | P1 | GT;
    // Half precision ends at 65504. Every 16-bit signed integer fits, down to -32768, but wider
    // ones can overflow to infinity.
    if (alu->def.bit_size == 16 && alu->src[0].src.def->bit_size > 16) r |= NI | PI;
    return r;
  }
  case pyr_op_u2f16:
  case pyr_op_u2f32:
  case pyr_op_u2f64: {
    uint32_t r = PZ | P1 | GT;
    // Unsigned 16-bit sources already overflow: 65535 rounds to infinity, hence >= here where the
    // signed case has >.
    if (alu->def.bit_size == 16 && alu->src[0].src.def->bit_size >= 16) r |= PI;
    return r;
  }
  default: return PYR_FP_CLASS_ANY;
  }
}

// Which sources an opcode's rule reads, as a bit per source.
unsigned alu_sources(pyr_op op) {
  // The second source is not asked for, because the dot product rule compares the two sources on
  // the instruction itself.
  if (is_fdot(op)) return 0x1;
  switch (op) {
  // Skips the condition, source 0, which says nothing about the class of the result.
  case pyr_op_bcsel: return 0x6;
  case pyr_op_vec2:
  case pyr_op_fadd:
  case pyr_op_fsub:
  case pyr_op_fmul:
  case pyr_op_fmul_rtz:
  case pyr_op_fmulz:
  case pyr_op_fmin:
  case pyr_op_fmax:
  case pyr_op_fpow: return 0x3;
  case pyr_op_ffma:
  case pyr_op_ffmaz:
  case pyr_op_fmad:
  case pyr_op_fmadz:
  case pyr_op_flrp: return 0x7;
  case pyr_op_mov:
  case pyr_op_fneg:
  case pyr_op_fabs:
  case pyr_op_fceil:
  case pyr_op_ffloor:
  case pyr_op_ftrunc:
  case pyr_op_fround_even:
  case pyr_op_ffract:
  case pyr_op_fsat:
  case pyr_op_fsign:
  case pyr_op_fcos:
  case pyr_op_fcos_normalized_2_pi:
  case pyr_op_fsin:
  case pyr_op_fsin_normalized_2_pi:
  case pyr_op_fexp2:
  case pyr_op_flog2:
  case pyr_op_frcp:
  case pyr_op_frsq:
  case pyr_op_fsqrt:
  case pyr_op_f2f16:
  case pyr_op_f2f16_rtne:
  case pyr_op_f2f16_rtz:
  case pyr_op_f2f32:
  case pyr_op_f2f64: return 0x1;
  // Nothing to wait for, so alu_class runs on the first visit, giving a fixed mask or ANY.
  default: return 0;
  }
}

// The first channel that is not void decides the mask for the whole loaded value.
uint32_t typed_buffer_class(const pyr_intrinsic_instr *intr) {
  const unsigned format = unsigned(pyr_intrinsic_get(intr, PYR_INTRINSIC_FORMAT));
  if (format == PIPE_FORMAT_NONE || format >= PIPE_FORMAT_COUNT) return PYR_FP_CLASS_ANY;
  const util_format_description_record *desc = util_format_description(pipe_format(format));
  for (unsigned i = 0; i < 4; i++) {
    const util_format_channel_desc &c = desc->channel[i];
    if (c.kind == UTIL_FORMAT_TYPE_VOID) continue;
    // Float channels can hold anything, and pure integers are not numbers in a float encoding.
    if (c.pure_integer || (c.kind != UTIL_FORMAT_TYPE_UNSIGNED && c.kind != UTIL_FORMAT_TYPE_SIGNED))
      return PYR_FP_CLASS_ANY;
    const bool is_signed = c.kind == UTIL_FORMAT_TYPE_SIGNED;
    if (c.normalized) return is_signed ? N1 | NF | PZ | PF | P1 | NINT : PZ | PF | P1 | NINT;
    // Channels that are neither normalised nor pure integers are converted to whole numbers, so
    // there are no fractions and no NINT.
    return is_signed ? LT | N1 | PZ | P1 | GT : PZ | P1 | GT;
  }
  return PYR_FP_CLASS_ANY;
}

struct fp_data {
  // Context handed through the engine's data pointer; conversion_rule reads the rounding mode from
  // it.
  const pyr_shader *shader;
};

// Runs up to twice per value: the first visit only pushes queries for the sources the rule needs,
// and the later one finds their masks in children. Whatever is not recognised keeps the default of
// ANY.
void process_fp_query(pyr_analysis_state *s, const pyr_analysis_query *query, uint32_t *result,
                      const uint32_t *children) {
  const pyr_def *def = reinterpret_cast<const fp_query *>(query)->def;
  const bool first_visit = query->pushed_queries == 0;
  pyr_instr *instr = pyr_def_instr(def);
  *result = PYR_FP_CLASS_ANY;
  switch (instr->type) {
  case pyr_instr_type_load_const: {
    const pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
    if (def->bit_size < 16) return; // booleans and bytes are no floats
    uint32_t r = 0;
    // A mask covers all components of a value at once, so users can ignore swizzles at the cost of
    // some precision.
    for (unsigned i = 0; i < def->num_components; i++) r |= pyr_fp_class_of_const(lc->value[i], def->bit_size);
    *result = r;
    return;
  }
  case pyr_instr_type_alu: {
    const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
    const unsigned srcs = alu_sources(alu->op);
    if (first_visit && srcs) {
      for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
        if (srcs & (1u << i)) push_def(s, alu->src[i].src.def);
      return;
    }
    // Children arrive in push order; spread them over source positions.
    uint32_t src_class[3] = {PYR_FP_CLASS_ANY, PYR_FP_CLASS_ANY, PYR_FP_CLASS_ANY};
    // k counts the children and i the source positions. For bcsel, mask 0x6, children[0] lands in
    // src_class[1] and children[1] in src_class[2].
    unsigned k = 0;
    for (unsigned i = 0; i < 3; i++)
      if (srcs & (1u << i)) src_class[i] = children[k++];
    // bcsel reads sources 1 and 2; its rule is written over s0 and s1.
    if (alu->op == pyr_op_bcsel) src_class[0] = src_class[1], src_class[1] = src_class[2];
    uint32_t r = alu_class(alu, src_class, static_cast<const fp_data *>(s->data)->shader);
    // Applied to float results only, so that a zero produced here gets both signs unless the
    // instruction preserves them.
    if (pyr_alu_type_get_base_type(pyr_op_infos[alu->op].output_type) == pyr_type_float)
      r = widen_zeros(r, alu);
    *result = r & PYR_FP_CLASS_ANY;
    return;
  }
  case pyr_instr_type_intrinsic: {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
    if (intr->intrinsic == pyr_intrinsic_load_front_face_fsign) *result = N1 | P1;
    else if (intr->intrinsic == pyr_intrinsic_load_typed_buffer_amd) *result = typed_buffer_class(intr);
    return;
  }
  case pyr_instr_type_tex: {
    const pyr_tex_instr *tex = pyr_instr_as_tex(instr);
    // A depth comparison yields 0 or 1 per texel and filtering averages those, so three passes out
    // of four equal weights give 0.75. Gathers return the texels unaveraged; cube gathers keep the
    // wider mask.
    if (!tex->is_shadow) return;
    *result = tex->op == pyr_texop_tg4 && tex->sampler_dim != GLSL_SAMPLER_DIM_CUBE ? PZ | P1 : PZ | PF | P1 | NINT;
    return;
  }
  default: return;
  }
}

// ANY rules nothing out, so it is a valid answer for whatever value was asked about.
uint32_t fp_conservative(const pyr_analysis_query *) { return PYR_FP_CLASS_ANY; }

const pyr_analysis_ops fp_ops = {sizeof(fp_query), fp_key, fp_lookup, fp_insert, process_fp_query, fp_conservative};

// A quarter of headroom lets values added later be cached without reallocating: 100 values get
// room for 125.
uint32_t capacity_for(uint32_t count) { return count + count / 4; }

// Overwrites both pointers without freeing them, so old arrays must be released first.
void allocate(pyr_fp_analysis_state *state, uint32_t count) {
  state->capacity = capacity_for(count);
  const uint32_t words = (state->capacity + 31) / 32;
  // At least one element is requested, because malloc(0) may return null and would pass for a
  // failure.
  state->classes = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * (state->capacity ? state->capacity : 1)));
  state->valid = static_cast<uint32_t *>(calloc(words ? words : 1, sizeof(uint32_t)));
  // A failed allocation is an empty cache: every query is computed afresh.
  if (!state->classes || !state->valid) {
    pyr_free_fp_analysis_state(state);
    return;
  }
  state->max_valid = -1;
}

} // namespace

// The returned state owns its two arrays. Copies share them, so just one copy may be passed to
// pyr_free_fp_analysis_state.
pyr_fp_analysis_state pyr_create_fp_analysis_state(pyr_function_impl *impl) {
  pyr_fp_analysis_state state = {};
  state.impl = impl;
  allocate(&state, impl->ssa_alloc);
  return state;
}

void pyr_invalidate_fp_analysis_state(pyr_fp_analysis_state *state) {
  // Growing starts with an empty cache, so nothing needs clearing. After a failed allocation the
  // capacity is 0, so this path also tries again.
  if (state->impl->ssa_alloc > state->capacity) {
    pyr_free_fp_analysis_state(state);
    allocate(state, state->impl->ssa_alloc);
    return;
  }
  // Clears whole words up to the highest key used: with max_valid at 70 that is three words. The
  // classes themselves can stay, as they are not read without their bit.
  if (state->valid && state->max_valid >= 0) memset(state->valid, 0, sizeof(uint32_t) * (state->max_valid / 32 + 1));
  state->max_valid = -1;
}

void pyr_free_fp_analysis_state(pyr_fp_analysis_state *state) {
  free(state->classes);
  free(state->valid);
  // Nulling the pointers makes lookups miss and a repeated call harmless. impl is kept, so
  // invalidation can allocate anew.
  state->classes = nullptr;
  state->valid = nullptr;
  state->capacity = 0;
  state->max_valid = -1;
}

uint32_t pyr_analyze_fp_class(pyr_fp_analysis_state *state, const pyr_def *def) {
  fp_query first = {};
  first.def = def;
  // Lives on this stack frame, so the pointer to it is good only until the analysis returns.
  const fp_data data = {state->impl ? pyr_impl_shader(state->impl) : nullptr};
  return pyr_perform_analysis_in_frame<64>(&fp_ops, state, &data, first);
}
