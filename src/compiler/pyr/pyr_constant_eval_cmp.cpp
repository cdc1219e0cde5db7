// Comparisons, classifications, set-on-compare and selections on constants,
// and the whole-vector comparisons built on the same float comparison.
// Widening is exact, so comparing in single or double precision gives the
// answer of the operands' own format.
#include "compiler/pyr/pyr_constant_eval_internal.h"
#include "compiler/pyr/pyr_constant_eval_ops.h"

#include <cmath>

namespace {

// Result encodings: plain 1-bit, 32-bit boolean, all ones at the operands'
// size, or 1.0/0.0 at the operands' size.
enum enc { PLAIN, B32, TLO, SET };

// Writes only the field that the encoding uses: the low byte for PLAIN, 32 bits for B32. n matters
// to TLO and SET alone, so callers limited to the other two may pass any size.
void put_bool(pyr_const_value &r, enc e, unsigned n, bool v)
{
  switch (e) {
  case PLAIN: r.u8 = v; break;
  case B32: r.u32 = v ? 0xffffffffu : 0; break;
  case TLO: eval_put(r, n, v ? ~uint64_t(0) : 0); break;
  case SET: // 1.0 or 0.0, which neither rounding nor the flush changes
    // The constants are the bit patterns of 1.0: the exponent field holds the bias (15, 127 or
    // 1023) and the mantissa is zero.
    if (n == 16)
      r.u16 = v ? 0x3c00 : 0;
    else if (n == 32)
      r.u32 = v ? 0x3f800000u : 0;
    else
      r.u64 = v ? 0x3ff0000000000000ull : 0;
    break;
  }
}

// EQ, LT, GE and NEO are false when either operand is NaN; NEU, EQU, LTU and GEU are true. ORD and
// UNORD test for NaN alone.
enum fcond { EQ, NEU, LT, GE, EQU, LTU, GEU, NEO, ORD, UNORD };

// With a = NaN and b = 1.0, EQ and NEO are both false while NEU and EQU are both true. The exact
// negation of LT is therefore GEU, not GE. Zeros of either sign compare equal.
bool fcmp(fcond c, double a, double b)
{
  bool un = std::isnan(a) || std::isnan(b);
  switch (c) {
  case EQ: return !un && a == b;
  case NEU: return un || a != b;
  case LT: return !un && a < b;
  case GE: return !un && a >= b;
  case EQU: return un || a == b;
  case LTU: return un || a < b;
  case GEU: return un || a >= b;
  case NEO: return !un && a != b;
  case ORD: return !un;
  default: return un;
  }
}

enum icond { IEQ, INE, ILT, IGE, ULT, UGE };

// The condition picks the signedness of the read. At n = 8, 0xff against 0x01 satisfies ILT, as -1
// < 1, but not ULT, as 255 is not below 1.
bool icmp(icond c, const pyr_const_value &a, const pyr_const_value &b, unsigned n)
{
  switch (c) {
  case IEQ: return eval_u(a, n) == eval_u(b, n);
  case INE: return eval_u(a, n) != eval_u(b, n);
  case ILT: return eval_i(a, n) < eval_i(b, n);
  case IGE: return eval_i(a, n) >= eval_i(b, n);
  case ULT: return eval_u(a, n) < eval_u(b, n);
  default: return eval_u(a, n) >= eval_u(b, n);
  }
}

// Both operands are read through eval_f with the execution mode, so flushing happens before the
// comparison: with 32-bit flushing on, a denormal equals 0.0.
void float_compare(PYR_EVAL_ARGS, fcond c, enc e)
{
  for (unsigned i = 0; i < num_components; i++)
    put_bool(result[i], e, bit_size,
             fcmp(c, eval_f(sources[0][i], bit_size, execution_mode),
                  eval_f(sources[1][i], bit_size, execution_mode)));
}

void int_compare(PYR_EVAL_ARGS, icond c, enc e)
{
  (void)execution_mode;
  for (unsigned i = 0; i < num_components; i++)
    put_bool(result[i], e, bit_size, icmp(c, sources[0][i], sources[1][i], bit_size));
}

// The exponent field of a float of size n after the source flush.
unsigned exponent_field(const pyr_const_value &v, unsigned n, unsigned mode)
{
  // The field is 0 for zeros and denormals and all ones for infinities and NaNs. For 1.0 at 32
  // bits, 0x3f800000 >> 23 gives 127; the mask drops the sign bit.
  switch (n) {
  case 16: return eval_flush16(v.u16, mode) >> 10 & 0x1f;
  case 32: return eval_flush32(v.u32, mode) >> 23 & 0xff;
  default: return unsigned(eval_flush64(v.u64, mode) >> 52 & 0x7ff);
  }
}

// Per component: take source 1 where pick(i) holds, else source 2, copying
// the low n bits.
template <class Pick> void select_bits(PYR_EVAL_ARGS, Pick pick)
{
  (void)execution_mode;
  // bit_size describes the two values being chosen between. The width of the condition is up to
  // pick, which is why each caller reads source 0 itself.
  for (unsigned i = 0; i < num_components; i++)
    eval_put(result[i], bit_size, eval_u(sources[pick(i) ? 1 : 2][i], bit_size));
}

// Tests applied to source 0: not equal to zero, at least zero, above zero.
enum fsel { NONZERO, GEZ, GTZ };

// The float selections read all three sources as 32-bit floats (flushed) and
// write the chosen one back in single precision, so a signalling NaN comes out
// quieted.
void float_select(PYR_EVAL_ARGS, fsel k)
{
  (void)bit_size;
  const unsigned mode = execution_mode;
  for (unsigned i = 0; i < num_components; i++) {
    double c = eval_f(sources[0][i], 32, mode);
    // A NaN condition takes source 1 under NONZERO, because c == 0.0 is false, but source 2 under
    // GEZ and GTZ. Negative zero passes GEZ and fails the other two.
    bool take = k == NONZERO ? !(c == 0.0) : k == GEZ ? c >= 0.0 : c > 0.0;
    uint32_t bits = eval_flush32(sources[take ? 1 : 2][i].u32, mode);
    // Without the sign, anything above the infinity pattern 0x7f800000 is a NaN. Setting bit 22
    // quiets it and keeps the rest of the payload: 0x7f800001 becomes 0x7fc00001.
    if ((bits & 0x7fffffffu) > 0x7f800000u)
      bits |= 0x00400000u;
    result[i].u32 = eval_flush32(bits, mode);
  }
}

// Whole-vector comparisons: all pairs equal, or some pair unequal.
void vector_fequal(PYR_EVAL_ARGS, unsigned n, bool any, enc e)
{
  (void)num_components;
  // One NaN in any pair clears all_equal, so the "all" form gives false and the "any" form true.
  // The vector length comes from n, and only result[0] is written.
  bool all_equal = true;
  for (unsigned k = 0; k < n; k++)
    all_equal &= fcmp(EQ, eval_f(sources[0][k], bit_size, execution_mode),
                      eval_f(sources[1][k], bit_size, execution_mode));
  put_bool(result[0], e, 32, any ? !all_equal : all_equal);
}

void vector_iequal(PYR_EVAL_ARGS, unsigned n, bool any, enc e)
{
  (void)num_components, (void)execution_mode;
  // Compares the low bit_size bits of each pair, so signedness plays no part.
  bool all_equal = true;
  for (unsigned k = 0; k < n; k++)
    all_equal &= eval_u(sources[0][k], bit_size) == eval_u(sources[1][k], bit_size);
  put_bool(result[0], e, 32, any ? !all_equal : all_equal);
}

} // namespace

// Forwards an evaluator's own parameters, so it works only inside functions declared with
// PYR_EVAL_ARGS and must keep that parameter order.
#define ARGS result, num_components, bit_size, sources, execution_mode

// Each use defines three evaluators by pasting the name: feq yields evaluate_feq, evaluate_feq32
// and evaluate_feq_tlo, so a search for the full names won't find these definitions.
#define FCMP3(name, cond)                                                                    \
  void evaluate_##name(PYR_EVAL_ARGS) { float_compare(ARGS, cond, PLAIN); }                 \
  void evaluate_##name##32(PYR_EVAL_ARGS) { float_compare(ARGS, cond, B32); }               \
  void evaluate_##name##_tlo(PYR_EVAL_ARGS) { float_compare(ARGS, cond, TLO); }
FCMP3(feq, EQ)
FCMP3(fneu, NEU)
FCMP3(flt, LT)
FCMP3(fge, GE)
FCMP3(fequ, EQU)
FCMP3(fltu, LTU)
FCMP3(fgeu, GEU)
FCMP3(fneo, NEO)
FCMP3(ford, ORD)
FCMP3(funord, UNORD)

#define ICMP3(name, cond)                                                                    \
  void evaluate_##name(PYR_EVAL_ARGS) { int_compare(ARGS, cond, PLAIN); }                   \
  void evaluate_##name##32(PYR_EVAL_ARGS) { int_compare(ARGS, cond, B32); }                 \
  void evaluate_##name##_tlo(PYR_EVAL_ARGS) { int_compare(ARGS, cond, TLO); }
ICMP3(ieq, IEQ)
ICMP3(ine, INE)
ICMP3(ilt, ILT)
ICMP3(ige, IGE)
ICMP3(ult, ULT)
ICMP3(uge, UGE)

void evaluate_seq(PYR_EVAL_ARGS) { float_compare(ARGS, EQ, SET); }
// NEU is the unordered form, so a NaN operand gives 1.0 here but 0.0 in the other three
// set-on-compare opcodes.
void evaluate_sne(PYR_EVAL_ARGS) { float_compare(ARGS, NEU, SET); }
void evaluate_slt(PYR_EVAL_ARGS) { float_compare(ARGS, LT, SET); }
void evaluate_sge(PYR_EVAL_ARGS) { float_compare(ARGS, GE, SET); }

static void classify_finite(PYR_EVAL_ARGS, enc e)
{
  // An all-ones exponent marks both infinity and NaN, so one comparison rules out both without any
  // floating-point arithmetic.
  unsigned all_ones = bit_size == 16 ? 0x1f : bit_size == 32 ? 0xff : 0x7ff;
  for (unsigned i = 0; i < num_components; i++)
    put_bool(result[i], e, 32, exponent_field(sources[0][i], bit_size, execution_mode) != all_ones);
}
void evaluate_fisfinite(PYR_EVAL_ARGS) { classify_finite(ARGS, PLAIN); }
void evaluate_fisfinite32(PYR_EVAL_ARGS) { classify_finite(ARGS, B32); }

void evaluate_fisnormal(PYR_EVAL_ARGS)
{
  unsigned all_ones = bit_size == 16 ? 0x1f : bit_size == 32 ? 0xff : 0x7ff;
  for (unsigned i = 0; i < num_components; i++) {
    // Excluding 0 rejects zeros and denormals. At 32 bits 0x00400000 has exponent 0 and fails,
    // while 0x00800000, the smallest normal, has exponent 1 and passes.
    unsigned e = exponent_field(sources[0][i], bit_size, execution_mode);
    result[i].u8 = e != 0 && e != all_ones;
  }
}

// The condition is a 1-bit boolean held in the low byte, whatever the size of the selected values.
void evaluate_bcsel(PYR_EVAL_ARGS)
{
  select_bits(ARGS, [&](unsigned i) { return sources[0][i].u8 != 0; });
}
void evaluate_b32csel(PYR_EVAL_ARGS)
{
  select_bits(ARGS, [&](unsigned i) { return sources[0][i].u32 != 0; });
}
// Here the condition has the same width as the values, so bits above bit_size in its slot are
// ignored.
void evaluate_bcsel_tlo(PYR_EVAL_ARGS)
{
  select_bits(ARGS, [&](unsigned i) { return eval_u(sources[0][i], bit_size) != 0; });
}
// The sense is reversed from the other selections: a zero condition takes source 1.
void evaluate_icsel_eqz(PYR_EVAL_ARGS)
{
  select_bits(ARGS, [&](unsigned i) { return eval_u(sources[0][i], bit_size) == 0; });
}

void evaluate_fcsel(PYR_EVAL_ARGS) { float_select(ARGS, NONZERO); }
void evaluate_fcsel_ge(PYR_EVAL_ARGS) { float_select(ARGS, GEZ); }
void evaluate_fcsel_gt(PYR_EVAL_ARGS) { float_select(ARGS, GTZ); }

// The chosen float is written as its own bits after the source flush, as the
// other selections write their choice.
void evaluate_b32fcsel_mdg(PYR_EVAL_ARGS)
{
  for (unsigned i = 0; i < num_components; i++) {
    // The condition is tested as integer bits, so a negative zero pattern, 0x80000000, counts as
    // true, unlike in evaluate_fcsel. NaNs are not quieted either.
    const pyr_const_value &v = sources[sources[0][i].u32 ? 1 : 2][i];
    switch (bit_size) {
    case 16: result[i].u16 = eval_flush16(v.u16, execution_mode); break;
    case 32: result[i].u32 = eval_flush32(v.u32, execution_mode); break;
    default: result[i].u64 = eval_flush64(v.u64, execution_mode); break;
    }
  }
}

// N serves as both the name suffix and the component count. The two flags after it choose "all
// equal" or "any unequal" and the boolean encoding, giving eight evaluators per length.
#define VCMP_ALL_N(N)                                                                        \
  void evaluate_ball_fequal##N(PYR_EVAL_ARGS) { vector_fequal(ARGS, N, false, PLAIN); }     \
  void evaluate_b32all_fequal##N(PYR_EVAL_ARGS) { vector_fequal(ARGS, N, false, B32); }     \
  void evaluate_bany_fnequal##N(PYR_EVAL_ARGS) { vector_fequal(ARGS, N, true, PLAIN); }     \
  void evaluate_b32any_fnequal##N(PYR_EVAL_ARGS) { vector_fequal(ARGS, N, true, B32); }     \
  void evaluate_ball_iequal##N(PYR_EVAL_ARGS) { vector_iequal(ARGS, N, false, PLAIN); }     \
  void evaluate_b32all_iequal##N(PYR_EVAL_ARGS) { vector_iequal(ARGS, N, false, B32); }     \
  void evaluate_bany_inequal##N(PYR_EVAL_ARGS) { vector_iequal(ARGS, N, true, PLAIN); }     \
  void evaluate_b32any_inequal##N(PYR_EVAL_ARGS) { vector_iequal(ARGS, N, true, B32); }
VCMP_ALL_N(2)
VCMP_ALL_N(3)
VCMP_ALL_N(4)
VCMP_ALL_N(5)
VCMP_ALL_N(8)
VCMP_ALL_N(16)
