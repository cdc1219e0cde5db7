// 64-bit float operations the hardware lacks: calls into the 64-bit
// soft-float library shader (inlined), or sequences of 32-bit float and
// integer operations on the two halves of a value. A sequence may emit 64-bit
// operations again; the instruction walk visits them next.
#include <cmath>

#include "compiler/pyr/pyr_alu_lowering.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_lower.h"
#include "compiler/pyr/pyr_softfloat.h"

namespace {

pyr_def *lo(pyr_builder *b, pyr_def *x) { return pyr_unpack_64_2x32_split_x(b, x); }
// The high word holds the sign in bit 31, the exponent in bits 20 to 30 and the top 20 mantissa
// bits.
pyr_def *hi(pyr_builder *b, pyr_def *x) { return pyr_unpack_64_2x32_split_y(b, x); }
pyr_def *pack(pyr_builder *b, pyr_def *l, pyr_def *h) { return pyr_pack_64_2x32_split(b, l, h); }
pyr_def *k32(pyr_builder *b, uint32_t v) { return pyr_imm_int(b, int32_t(v)); }
pyr_def *kf(pyr_builder *b, double v, unsigned bits = 64) { return pyr_imm_floatN_t(b, v, bits); }
bool preserves(const pyr_builder *b, uint8_t bit) { return b->fp_math_ctrl & bit; }

// Returns the biased exponent: 1.0 has the high word 0x3ff00000 and gives 1023.
pyr_def *get_exponent(pyr_builder *b, pyr_def *x) { return pyr_ubitfield_extract(b, hi(b, x), k32(b, 20), k32(b, 11)); }
// Keeps sign and mantissa. Only the low 11 bits of e are stored, so callers must handle an
// exponent out of range themselves.
pyr_def *set_exponent(pyr_builder *b, pyr_def *x, pyr_def *e)
{
  return pack(b, lo(b, x), pyr_bitfield_insert(b, hi(b, x), e, k32(b, 20), k32(b, 11)));
}
pyr_def *signed_zero(pyr_builder *b, pyr_def *x)
{
  if (preserves(b, pyr_fp_preserve_signed_zero))
    return pack(b, k32(b, 0), pyr_iand_imm(b, hi(b, x), 0x80000000u));
  return kf(b, 0.0);
}
// Without a fused operation the product is rounded before the addition, so the refinement steps
// lose some accuracy.
pyr_def *fma(pyr_builder *b, pyr_def *x, pyr_def *y, pyr_def *z)
{
  if (pyr_has_fused_mul_add(b->shader, x->bit_size))
    return pyr_ffma(b, x, y, z);
  return pyr_fadd(b, pyr_fmul(b, x, y), z);
}
pyr_def *fma_m1(pyr_builder *b, pyr_def *x, pyr_def *y) { return fma(b, x, y, kf(b, -1.0, x->bit_size)); }

// Reciprocal results at the edges: tiny and infinite inputs give zero, NaN
// stays, and zero gives an infinity of its sign.
pyr_def *fix_inv_result(pyr_builder *b, pyr_def *res, pyr_def *src, pyr_def *e)
{
  pyr_def *tiny_or_inf = pyr_ior(b, pyr_ige(b, pyr_imm_intN_t(b, 0, e->bit_size), e),
                                 pyr_feq(b, pyr_fabs(b, src), kf(b, INFINITY)));
  // An exponent of 0 or less cannot be stored as a normal number, so such results are flushed to
  // zero.
  res = pyr_bcsel(b, tiny_or_inf, signed_zero(b, src), res);
  if (preserves(b, pyr_fp_preserve_nan))
    res = pyr_bcsel(b, pyr_fneu(b, src, src), src, res);
  // A NaN compares unequal to zero and therefore keeps res. For zero, OR-ing the exponent bits
  // into the high word keeps the sign, so -0 gives minus infinity.
  return pyr_bcsel(b, pyr_fneu(b, src, kf(b, 0.0)), res,
                   pack(b, k32(b, 0), pyr_ior_imm(b, hi(b, src), 0x7ff00000u)));
}

pyr_def *to32_and_back(pyr_builder *b, pyr_op op, pyr_def *x)
{
  return pyr_f2f64(b, pyr_build_alu1(b, op, pyr_f2f32(b, x)));
}

// Sets the exponent of x to 1023, which puts its magnitude in [1, 2) where a 32-bit float can hold
// it, takes a 32-bit reciprocal and corrects the exponent. For x = 8 the seed is 1.0 and e = 1023
// - (1026 - 1023) = 1020, which is 0.125.
pyr_def *lower_rcp(pyr_builder *b, pyr_def *x)
{
  pyr_def *r = set_exponent(b, x, k32(b, 1023));
  r = to32_and_back(b, pyr_op_frcp, r);
  pyr_def *e = pyr_isub(b, get_exponent(b, r), pyr_iadd_imm(b, get_exponent(b, x), uint64_t(-1023)));
  r = set_exponent(b, r, e);
  // Newton steps r = r - r * (r * x - 1). Each roughly doubles the number of correct bits, so two
  // carry the 32-bit seed close to full precision.
  for (int i = 0; i < 2; i++)
    r = fma(b, pyr_fneg(b, r), fma_m1(b, r, x), r);
  return fix_inv_result(b, r, x, e);
}

// Both results start from a 32-bit 1/sqrt of x scaled by an even power of two, because only an
// even exponent can be halved. For x = 8, u = 3 leaves n = 2 and half = 1; the seed 0.7071 then
// becomes 0.3536.
pyr_def *lower_sqrt_rsq(pyr_builder *b, pyr_def *x, bool sqrt)
{
  pyr_def *u = pyr_iadd_imm(b, get_exponent(b, x), uint64_t(-1023));
  // Holds the low bit of u, so it is 1 for an odd exponent, and n lies in [1, 4) for positive x.
  pyr_def *even = pyr_iand_imm(b, u, 1);
  // The shift must be arithmetic: x = 0.5 has u = -1, giving half = -1 and n = 2, and the seed
  // 0.7071 is scaled up to 1.414.
  pyr_def *half = pyr_ishr(b, u, k32(b, 1));
  pyr_def *n = set_exponent(b, x, pyr_iadd_imm(b, even, 1023));
  pyr_def *r = to32_and_back(b, pyr_op_frsq, n);
  pyr_def *e = pyr_isub(b, get_exponent(b, r), half);
  r = set_exponent(b, r, e);

  // Goldschmidt iteration: g approaches sqrt(x) and h approaches 1 / (2 * sqrt(x)), while r0
  // measures how far h0 * g0 is from 0.5.
  pyr_def *h0 = pyr_fmul(b, kf(b, 0.5), r);
  pyr_def *g0 = pyr_fmul(b, x, r);
  pyr_def *r0 = fma(b, pyr_fneg(b, h0), g0, kf(b, 0.5));
  pyr_def *h1 = fma(b, h0, r0, h0);
  pyr_def *res;
  if (sqrt) {
    pyr_def *g1 = fma(b, g0, r0, g0);
    // The last step uses the true residual x - g1 * g1, so errors gathered in g1 are corrected
    // against the input itself.
    pyr_def *r1 = fma(b, pyr_fneg(b, g1), g1, x);
    res = fma(b, h1, r1, g1);
    pyr_def *xf = x;
    // Unless the mode bit is set, inputs below the smallest normal double count as zeros of their
    // sign.
    if (!(b->shader->info.float_controls_execution_mode & 0x4))
      xf = pyr_bcsel(b, pyr_flt(b, pyr_fabs(b, x), kf(b, 2.2250738585072014e-308)), signed_zero(b, x), x);
    // Zero and infinity are their own square roots, and the iteration would multiply zero by
    // infinity for them.
    res = pyr_bcsel(b, pyr_ior(b, pyr_feq(b, xf, kf(b, 0.0)), pyr_feq(b, x, kf(b, INFINITY))), xf, res);
    if (preserves(b, pyr_fp_preserve_nan))
      res = pyr_bcsel(b, pyr_fneu(b, x, x), x, res);
  } else {
    pyr_def *y1 = pyr_fmul(b, h1, kf(b, 2.0));
    pyr_def *r1 = fma(b, pyr_fneg(b, y1), pyr_fmul(b, h1, x), kf(b, 0.5));
    res = fix_inv_result(b, fma(b, y1, r1, y1), x, e);
  }
  // Comes last because fix_inv_result has already turned minus infinity into a zero in the
  // reciprocal case.
  if (preserves(b, pyr_fp_preserve_nan))
    res = pyr_bcsel(b, pyr_feq(b, x, kf(b, -INFINITY)), pyr_imm_intN_t(b, 0x7ff8000000000000ull, 64), res);
  return res;
}

// Clears the f = 52 - u mantissa bits below the binary point. For 5.75, u = 2 and f = 50: the low
// word is cleared and the high word loses 18 bits, leaving 5.0.
pyr_def *lower_trunc(pyr_builder *b, pyr_def *x)
{
  pyr_def *u = pyr_iadd_imm(b, get_exponent(b, x), uint64_t(-1023));
  pyr_def *f = pyr_isub(b, pyr_imm_intN_t(b, 52, u->bit_size), u);
  // No 32-bit shift clears or keeps a whole word in every case, hence the selects: from f = 32 on
  // the low word is 0, and up to f = 32 the high word is kept.
  pyr_def *mlo = pyr_bcsel(b, pyr_ige(b, f, k32(b, 32)), k32(b, 0), pyr_ishl(b, k32(b, 0xffffffffu), f));
  pyr_def *mhi = pyr_bcsel(b, pyr_ilt(b, f, k32(b, 33)), k32(b, 0xffffffffu),
                           pyr_ishl(b, k32(b, 0xffffffffu), pyr_iadd_imm(b, f, uint64_t(-32))));
  pyr_def *masked = pack(b, pyr_iand(b, mlo, lo(b, x)), pyr_iand(b, mhi, hi(b, x)));
  // Below 1 in magnitude only a zero remains. From u = 53 on x has no fraction bits, and this also
  // passes infinities and NaN through.
  return pyr_bcsel(b, pyr_ilt(b, u, k32(b, 0)), signed_zero(b, x),
                   pyr_bcsel(b, pyr_ige(b, u, k32(b, 53)), x, masked));
}

// Between 2^52 and 2^53 doubles are spaced by 1, so adding 2^52 rounds the fraction away, ties
// going to even: 2.5 becomes 2^52 + 2 and then 2.
pyr_def *lower_round_even(pyr_builder *b, pyr_def *x)
{
  pyr_def *two52 = kf(b, 4503599627370496.0);
  pyr_def *s = pyr_iand_imm(b, hi(b, x), 0x80000000u);
  uint8_t saved = b->fp_math_ctrl;
  // Without the exact flag, algebraic simplification could cancel the addition against the
  // subtraction. The caller's setting is restored right after.
  b->fp_math_ctrl |= pyr_fp_exact;
  pyr_def *r = pyr_fsub(b, pyr_fadd_rtne(b, pyr_fabs(b, x), two52), two52);
  b->fp_math_ctrl = saved;
  // Larger values are already integers, and NaN fails the comparison, so both return x. The sign
  // is put back last, so -0.3 gives -0.
  return pyr_bcsel(b, pyr_flt(b, pyr_fabs(b, x), two52), pack(b, lo(b, r), pyr_ior(b, hi(b, r), s)), x);
}

// A NaN in y yields x; with signed zeros kept, -0 is below +0.
pyr_def *lower_minmax(pyr_builder *b, pyr_op op, pyr_def *x, pyr_def *y)
{
  // A NaN in x makes the comparison false and selects y, so a single NaN operand is dropped on
  // either side.
  pyr_def *c = pyr_ior(b, pyr_fneu(b, y, y), op == pyr_op_fmin ? pyr_flt(b, x, y) : pyr_fge(b, x, y));
  if (preserves(b, pyr_fp_preserve_signed_zero)) {
    // Compared as integers because a float comparison treats -0 and +0 as equal. The opposite
    // order already selects correctly.
    pyr_def *z = pyr_iand(b, pyr_ieq(b, x, pyr_imm_intN_t(b, 0x8000000000000000ull, 64)),
                          pyr_ieq(b, y, pyr_imm_intN_t(b, 0, 64)));
    c = op == pyr_op_fmin ? pyr_ior(b, c, z) : pyr_iand(b, c, pyr_inot(b, z));
  }
  return pyr_bcsel(b, c, x, y);
}

// y is null for operations with one source. Several cases build on other 64-bit operations, which
// are lowered in turn if the options ask for them.
pyr_def *lower_sequence(pyr_builder *b, pyr_op op, pyr_def *x, pyr_def *y)
{
  switch (op) {
  case pyr_op_frcp: return lower_rcp(b, x);
  case pyr_op_fsqrt: return lower_sqrt_rsq(b, x, true);
  case pyr_op_frsq: return lower_sqrt_rsq(b, x, false);
  case pyr_op_ftrunc: return lower_trunc(b, x);
  case pyr_op_fround_even: return lower_round_even(b, x);
  case pyr_op_fdiv: return pyr_fmul(b, x, pyr_frcp(b, y));
  case pyr_op_fsub: return pyr_fadd(b, x, pyr_fneg(b, y));
  // The result takes the sign of y: for -5 and 3, floor(-5 / 3) = -2 and -5 + 6 = 1.
  case pyr_op_fmod: return pyr_fsub(b, x, pyr_fmul(b, y, pyr_ffloor(b, pyr_fdiv(b, x, y))));
  case pyr_op_fmin:
  case pyr_op_fmax: return lower_minmax(b, op, x, y);
  case pyr_op_fsat: return pyr_fmin(b, pyr_fmax(b, x, kf(b, 0.0)), kf(b, 1.0));
  case pyr_op_ffract: return pyr_fsub(b, x, pyr_ffloor(b, x));
  case pyr_op_ffloor:
  case pyr_op_fceil: {
    pyr_def *t = pyr_ftrunc(b, x);
    bool floor = op == pyr_op_ffloor;
    // Truncation moves toward zero, so floor needs a correction only for negative fractions and
    // ceil only for positive ones: -2.5 truncates to -2, and floor subtracts 1 to get -3.
    pyr_def *keep = pyr_ior(b, floor ? pyr_fge(b, x, kf(b, 0.0)) : pyr_flt(b, x, kf(b, 0.0)), pyr_feq(b, x, t));
    return pyr_bcsel(b, keep, t, pyr_fadd(b, t, kf(b, floor ? -1.0 : 1.0)));
  }
  default: return nullptr;
  }
}

// Doubles cross the call as raw 64-bit integers, which is why functions returning a double have a
// uint64_t return type.
struct softfloat_entry {
  pyr_op op;
  int8_t src_bits; // 64: only a 64-bit source, -64: only another, 0: any
  const char *function, *signature;
  const glsl_type *return_type;
};

const softfloat_entry *find_entry(const pyr_alu_instr *alu)
{
  static const softfloat_entry table[] = {
      {pyr_op_f2f64, 0, "__fp32_to_fp64", "__fp32_to_fp64(f1;", &glsl_type_builtin_uint64_t},
      {pyr_op_f2f32, 0, "__fp64_to_fp32", "__fp64_to_fp32(u641;", &glsl_type_builtin_float},
      {pyr_op_f2i32, 0, "__fp64_to_int", "__fp64_to_int(u641;", &glsl_type_builtin_int},
      {pyr_op_f2u32, 0, "__fp64_to_uint", "__fp64_to_uint(u641;", &glsl_type_builtin_uint},
      {pyr_op_f2i64, 64, "__fp64_to_int64", "__fp64_to_int64(u641;", &glsl_type_builtin_int64_t},
      {pyr_op_f2u64, 64, "__fp64_to_uint64", "__fp64_to_uint64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_i2f64, 64, "__int64_to_fp64", "__int64_to_fp64(i641;", &glsl_type_builtin_uint64_t},
      {pyr_op_i2f64, -64, "__int_to_fp64", "__int_to_fp64(i1;", &glsl_type_builtin_uint64_t},
      {pyr_op_u2f64, 64, "__uint64_to_fp64", "__uint64_to_fp64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_u2f64, -64, "__uint_to_fp64", "__uint_to_fp64(u1;", &glsl_type_builtin_uint64_t},
      {pyr_op_b2f64, 0, "__bool_to_fp64", "__bool_to_fp64(b1;", &glsl_type_builtin_uint64_t},
      {pyr_op_fabs, 0, "__fabs64", "__fabs64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fneg, 0, "__fneg64", "__fneg64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fsign, 0, "__fsign64", "__fsign64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fround_even, 0, "__fround64", "__fround64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_ftrunc, 0, "__ftrunc64", "__ftrunc64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_ffloor, 0, "__ffloor64", "__ffloor64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_ffract, 0, "__ffract64", "__ffract64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fsat, 0, "__fsat64", "__fsat64(u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fadd, 0, "__fadd64", "__fadd64(u641;u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fmul, 0, "__fmul64", "__fmul64(u641;u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fmad, 0, "__fmad64", "__fmad64(u641;u641;u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fmin, 0, "__fmin64", "__fmin64(u641;u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_fmax, 0, "__fmax64", "__fmax64(u641;u641;", &glsl_type_builtin_uint64_t},
      {pyr_op_feq, 0, "__feq64", "__feq64(u641;u641;", &glsl_type_builtin_bool},
      {pyr_op_fneu, 0, "__fneu64", "__fneu64(u641;u641;", &glsl_type_builtin_bool},
      {pyr_op_flt, 0, "__flt64", "__flt64(u641;u641;", &glsl_type_builtin_bool},
      {pyr_op_fge, 0, "__fge64", "__fge64(u641;u641;", &glsl_type_builtin_bool},
      {pyr_op_fisfinite, 0, "__fisfinite64", "__fisfinite64(u641;", &glsl_type_builtin_bool},
  };
  // The first source decides between variants: i2f64 from 64 bits takes the int64 function, and
  // other sizes take the int one.
  const unsigned bits = alu->src[0].src.def->bit_size;
  for (const softfloat_entry &e : table) {
    if (e.op != alu->op)
      continue;
    if ((e.src_bits == 64 && bits != 64) || (e.src_bits == -64 && bits == 64))
      continue;
    return &e;
  }
  return nullptr;
}

// The library is read only with full software lowering enabled; status receives the names of
// functions it lacks.
struct doubles_state {
  const pyr_shader *library;
  uint32_t options;
  pyr_softfloat_status *status;
};

bool should_lower_double_instr(const pyr_instr *instr, const void *data)
{
  if (instr->type != pyr_instr_type_alu)
    return false;
  const pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  // Sources count as well as the result, since comparisons and narrowing conversions have only
  // 64-bit sources.
  bool wide = alu->def.bit_size == 64;
  for (unsigned i = 0; i < pyr_op_infos[alu->op].num_inputs; i++)
    wide |= alu->src[i].src.def->bit_size == 64;
  if (!wide)
    return false;
  const uint32_t options = static_cast<const doubles_state *>(data)->options;
  return (options & pyr_lower_fp64_full_software) || (options & pyr_lower_doubles_op_to_options_mask(alu->op));
}

pyr_def *lower_doubles_instr(pyr_builder *b, pyr_instr *instr, void *data)
{
  auto *state = static_cast<doubles_state *>(data);
  pyr_alu_instr *alu = pyr_instr_as_alu(instr);
  // The emitted operations and the preserves() tests must follow the float rules of the
  // instruction being replaced.
  b->fp_math_ctrl = alu->fp_math_ctrl;

  if (state->options & pyr_lower_fp64_full_software) {
    if (const softfloat_entry *e = find_entry(alu)) {
      const pyr_function *func = pyr_softfloat_find_function(state->library, e->function, e->signature);
      if (!func) {
        // The instruction stays as it is and the walk goes on, so the caller learns of the failure
        // through status.
        pyr_softfloat_report_missing(e->function, state->status);
        return nullptr;
      }
      return pyr_softfloat_call_per_component(b, alu, func, e->return_type);
    }
  }
  // Also reached in full software mode by operations missing from the table, such as frcp or fdiv.
  // They are expanded only if their own option bit is set.
  if (!(state->options & pyr_lower_doubles_op_to_options_mask(alu->op)))
    return nullptr;
  const unsigned n = alu->def.num_components;
  pyr_def *x = pyr_mov_alu(b, alu->src[0], n);
  // A third source is not fetched, as no sequence uses one.
  pyr_def *y = pyr_op_infos[alu->op].num_inputs > 1 ? pyr_mov_alu(b, alu->src[1], n) : nullptr;
  return lower_sequence(b, alu->op, x, y);
}

} // namespace

bool pyr_lower_doubles(pyr_shader *shader, const pyr_shader *softfp64, uint32_t options,
                       pyr_softfloat_status *status)
{
  doubles_state state = {softfp64, options, status};
  const bool software = options & pyr_lower_fp64_full_software;
  bool progress = false;
  pyr_foreach_function_impl(impl, shader) {
    bool impl_progress =
        pyr_function_impl_lower_instructions(impl, should_lower_double_instr, lower_doubles_instr, &state);
    // Inlined library code can bring new control flow, so no metadata is kept. The sequences use
    // selects instead of branches and leave the block structure intact.
    if (software && impl_progress) {
      pyr_index_ssa_defs(impl);
      pyr_progress(true, impl, pyr_metadata_none);
      pyr_opt_deref_impl(impl);
    } else {
      pyr_progress(impl_progress, impl,
                   pyr_metadata_block_index | pyr_metadata_dominance | pyr_metadata_dominance_lca);
    }
    progress |= impl_progress;
  }
  return progress;
}
