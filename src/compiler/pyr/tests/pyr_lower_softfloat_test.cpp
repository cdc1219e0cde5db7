// Soft-float lowerings: the 64-bit pass's library calls (which opcodes are
// called, which routine each picks, unchanged results with the stand-in
// library, the missing-routine failure), its inline sequences on edge values
// and against the host on random values, and the 32-bit pass.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include <gmock/gmock.h>

#include "compiler/pyr/pyr_lower.h"
#include "pyr_alu_lowering_test_util.h"
#include "pyr_softfloat_test_library.h"

namespace pyr_lower_softfloat_test {

namespace {

struct library_holder {
  pyr_shader *lib;
  explicit library_holder(pyr_shader *l) : lib(l) {}
  ~library_holder() { ralloc_free(lib); }
};

// A double from input slot `slot` of each invocation.
pyr_def *in64(opt_shader &s, unsigned slot)
{
  // The slot is read as two 32-bit words, component 0 being the low half and component 1 the high
  // half. out64 splits in the same order, so a value passed straight through keeps its bits.
  pyr_def *w = s.in(slot, 2);
  return pyr_pack_64_2x32_split(&s.b, pyr_channel(&s.b, w, 0), pyr_channel(&s.b, w, 1));
}
// Output slots take 32-bit words, so a boolean is first widened to the integer 0 or 1 and a double
// is split into low and high words. A 32-bit value matches neither test and is stored as it is.
void out64(opt_shader &s, unsigned slot, pyr_def *v)
{
  if (v->bit_size == 1)
    v = pyr_b2i32(&s.b, v);
  if (v->bit_size == 64)
    v = pyr_vec2(&s.b, pyr_unpack_64_2x32_split_x(&s.b, v), pyr_unpack_64_2x32_split_y(&s.b, v));
  s.out(slot, v);
}

// The size compared is that of the first source, not of the result. An f2i64 of a 32-bit float
// therefore counts under 32, and a comparison of doubles counts under 64 although it yields a
// boolean.
unsigned count_alu(pyr_shader *s, pyr_op op, unsigned bits)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == op &&
            pyr_instr_as_alu(instr)->src[0].src.def->bit_size == bits)
          n++;
      }
    }
  }
  return n;
}

// Searches only the entry point's locals. A variable may have no name, hence the null test before
// strcmp. The tests use it to learn whether a library call was inlined, since the inlined call
// leaves its parameter and return temporaries here.
bool has_local(pyr_shader *s, const char *name)
{
  pyr_function_impl *impl = pyr_shader_get_entrypoint(s);
  pyr_foreach_variable(var, &impl->locals) {
    if (var->name && !strcmp(var->name, name))
      return true;
  }
  return false;
}

TEST(PyrLowerDoubles, FullSoftwareCallsTheLibraryAndKeepsResults)
{
  library_holder lib(make_softfp64_library());
  opt_shader s;
  pyr_def *x = in64(s, 0), *y = in64(s, 1), *z = in64(s, 2);
  pyr_def *i32 = s.in(3);
  pyr_def *i64 = in64(s, 4);
  out64(s, 0, pyr_fadd(&s.b, x, y));
  out64(s, 1, pyr_fdiv(&s.b, x, y));
  out64(s, 2, pyr_fmad(&s.b, x, y, z));
  out64(s, 3, pyr_flt(&s.b, x, y));
  out64(s, 4, pyr_i2f64(&s.b, i32));
  out64(s, 5, pyr_i2f64(&s.b, i64));
  // Three lowered operations feed one another here (floor, minimum, narrowing), so a routine's
  // result has to serve as the argument of the next call.
  out64(s, 6, pyr_f2f32(&s.b, pyr_fmin(&s.b, x, pyr_ffloor(&s.b, y))));
  out64(s, 7, pyr_f2i64(&s.b, pyr_f2f32(&s.b, x))); // a 32-bit source: left alone

  pyr_softfloat_status status = {};
  // 0x4000 is the option these tests pass whenever they expect library calls; sequence_bits
  // further down does not contain it.
  EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_doubles(sh, lib.lib, 0x4000, &status); }));
  EXPECT_FALSE(status.missing_function);
  // The routines must end up inlined, so no call instruction may remain.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_call), 0u);
  EXPECT_EQ(count_alu(s.shader(), pyr_op_fdiv, 64), 1u);
  EXPECT_EQ(count_alu(s.shader(), pyr_op_f2i64, 32), 1u);
  EXPECT_TRUE(has_local(s.shader(), "return_tmp"));
  EXPECT_TRUE(has_local(s.shader(), "param"));
}

TEST(PyrLowerDoubles, IntToDoublePicksItsRoutineBySourceSize)
{
  // The narrow case converts a 32-bit integer and needs the routine that was left out; the wide
  // case converts a 64-bit integer and must succeed silently with the same library.
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    // Without the 32-bit routine only the 64-bit conversion can be lowered.
    library_holder lib(make_softfp64_library("__int_to_fp64"));
    opt_shader s;
    out64(s, 0, pyr_i2f64(&s.b, wide ? in64(s, 0) : s.in(0)));
    pyr_softfloat_status status = {};
    testing::internal::CaptureStderr();
    bool progress = pyr_lower_doubles(s.shader(), lib.lib, 0x4000, &status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_PYR_VALID(s.shader());
    // The conversion is the only candidate in the shader, so a failed lookup must also mean that
    // no progress is reported.
    EXPECT_EQ(progress, wide);
    EXPECT_EQ(status.missing_function, !wide);
    // The stand-in body holds an i2f64 again; the call's temporaries tell.
    EXPECT_EQ(has_local(s.shader(), "return_tmp"), wide);
    if (wide)
      EXPECT_EQ(err, "");
    else
      EXPECT_THAT(err, testing::HasSubstr("Cannot find function \"__int_to_fp64\"\n"));
  }
}

TEST(PyrLowerDoubles, MissingOrBodilessRoutineFailsAndLeavesTheInstruction)
{
  for (bool bodiless : {false, true}) {
    SCOPED_TRACE(bodiless);
    // The first argument names a routine to leave out, the second one to keep without a body. Both
    // must end in the same message and status, because a bare declaration gives the pass nothing
    // to inline.
    library_holder lib(bodiless ? make_softfp64_library("", "__fmul64") : make_softfp64_library("__fmul64"));
    opt_shader s;
    out64(s, 0, pyr_fmul(&s.b, in64(s, 0), in64(s, 1)));
    pyr_softfloat_status status = {};
    testing::internal::CaptureStderr();
    pyr_lower_doubles(s.shader(), lib.lib, 0x4000, &status);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Cannot find function \"__fmul64\"\n"));
    EXPECT_TRUE(status.missing_function);
    // The multiplication has to survive the failure: out64 still reads its result, and the shader
    // must stay valid.
    EXPECT_EQ(count_alu(s.shader(), pyr_op_fmul, 64), 1u);
    EXPECT_PYR_VALID(s.shader());
  }
}

// --- Inline sequences ------------------------------------------------------

constexpr uint32_t sequence_bits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 |
                                   0x1000 | 0x2000;

// Comparing bits rather than values tells -0.0 from 0.0, which compare equal as doubles.
uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }
double double_of(uint64_t u) { return std::bit_cast<double>(u); }

// The value of op(x[, y]) after the sequences, from the interpreter; no
// 64-bit float opcode of the mask may be left.
double sequence(pyr_op op, double x, double y = 0, uint8_t fp_math_ctrl = 0, uint32_t float_controls = 0)
{
  lowered_eval r = eval_lowered(
      [&](pyr_builder *b) {
        // The control flags are builder state, set only around the operation under test and
        // cleared again before the lambda returns, so that nothing built later picks them up.
        b->fp_math_ctrl = fp_math_ctrl;
        pyr_def *a = pyr_imm_floatN_t(b, x, 64), *c = pyr_imm_floatN_t(b, y, 64);
        // Operations with one input ignore y, so callers can leave it at its default.
        pyr_def *v = pyr_op_infos[op].num_inputs == 2 ? pyr_build_alu2(b, op, a, c) : pyr_build_alu1(b, op, a);
        b->fp_math_ctrl = 0;
        return v;
      },
      [](pyr_shader *s) {
        // The inline sequences need no routines, so the library pointer is null.
        bool progress = pyr_lower_doubles(s, nullptr, sequence_bits);
        pyr_foreach_function_impl(impl, s) {
          pyr_foreach_block(block, impl) {
            pyr_foreach_instr(instr, block) {
              if (instr->type != pyr_instr_type_alu)
                continue;
              pyr_alu_instr *alu = pyr_instr_as_alu(instr);
              // Catches operations that a sequence itself brings in, not just the original one: if
              // a lowered ceiling left a 64-bit floor behind, that floor would fail here because
              // its option is in the mask too.
              EXPECT_FALSE(alu->def.bit_size == 64 && (pyr_lower_doubles_op_to_options_mask(alu->op) & sequence_bits))
                  << pyr_op_infos[alu->op].name;
            }
          }
        }
        return progress;
      },
      pyr_test_backend_options(), [&](pyr_shader *s) { s->info.float_controls_execution_mode = float_controls; });
  EXPECT_TRUE(r.report.empty()) << r.report;
  EXPECT_TRUE(r.progress);
  // Anything but a single result turns into a NaN, whose bits match no expected value in the edge
  // table.
  return r.after.size() == 1 ? double_of(r.after[0]) : NAN;
}

const uint8_t keep_zero = pyr_fp_preserve_signed_zero, keep_nan = pyr_fp_preserve_nan;

// One row of the table: y is unused by one-input operations, ctrl holds the flags of the
// instruction itself, and float_controls the execution mode of the whole shader. want is compared
// bit for bit, so the sign of a zero counts.
struct edge_case {
  pyr_op op;
  double x, y;
  uint8_t ctrl;
  uint32_t float_controls;
  double want;
};

TEST(PyrLowerDoubles, SequencesOnEdgeValues)
{
  const double inf = INFINITY, denorm = 1e-310, big = 9007199254740993.0; // 2^53 + 1 (rounds to 2^53)
  // Rows that differ only in ctrl show what the flag changes: the reciprocal of -inf is -0.0 with
  // keep_zero and 0.0 without. Halves round to the even neighbour, 2.5 to 2 and -3.5 to -4.
  // 4503599627370497 is 2^52 + 1, too large to have fraction bits, so rounding must return it
  // unchanged. The fraction of -1.25 is -1.25 - (-2) = 0.75.
  const edge_case cases[] = {
      {pyr_op_frcp, 0.0, 0, 0, 0, inf},
      {pyr_op_frcp, -0.0, 0, 0, 0, -inf},
      {pyr_op_frcp, inf, 0, 0, 0, 0.0},
      {pyr_op_frcp, -inf, 0, keep_zero, 0, -0.0},
      {pyr_op_frcp, -inf, 0, 0, 0, 0.0},
      {pyr_op_frcp, 4.0, 0, 0, 0, 0.25},
      {pyr_op_fsqrt, -0.0, 0, keep_zero, 0, -0.0},
      {pyr_op_fsqrt, denorm, 0, 0, 0, 0.0},
      {pyr_op_fsqrt, 16.0, 0, 0, 0, 4.0},
      {pyr_op_fsqrt, inf, 0, 0, 0, inf},
      {pyr_op_frsq, 0.25, 0, 0, 0, 2.0},
      {pyr_op_ftrunc, 0.75, 0, 0, 0, 0.0},
      {pyr_op_ftrunc, -0.75, 0, keep_zero, 0, -0.0},
      {pyr_op_ftrunc, big, 0, 0, 0, big},
      {pyr_op_ftrunc, -123.5, 0, 0, 0, -123.0},
      {pyr_op_fround_even, 2.5, 0, 0, 0, 2.0},
      {pyr_op_fround_even, -3.5, 0, 0, 0, -4.0},
      {pyr_op_fround_even, 4503599627370497.0, 0, 0, 0, 4503599627370497.0},
      {pyr_op_ffloor, -1.5, 0, 0, 0, -2.0},
      {pyr_op_fceil, -1.5, 0, 0, 0, -1.0},
      {pyr_op_fceil, 1.25, 0, 0, 0, 2.0},
      {pyr_op_ffract, -1.25, 0, 0, 0, 0.75},
      {pyr_op_fmod, 7.0, 3.0, 0, 0, 1.0},
      {pyr_op_fsub, 1.0, 0.25, 0, 0, 0.75},
      {pyr_op_fdiv, 3.0, 4.0, 0, 0, 0.75},
      {pyr_op_fsat, 1.5, 0, 0, 0, 1.0},
      {pyr_op_fsat, -1.5, 0, 0, 0, 0.0},
      {pyr_op_fmax, -0.0, 0.0, keep_zero, 0, 0.0},
      {pyr_op_fmin, -0.0, 0.0, keep_zero, 0, -0.0},
      {pyr_op_fmin, 2.0, NAN, 0, 0, 2.0},
  };
  for (const edge_case &c : cases) {
    SCOPED_TRACE(testing::Message() << pyr_op_infos[c.op].name << "(" << c.x << ", " << c.y << ") ctrl " << int(c.ctrl));
    EXPECT_EQ(bits_of(sequence(c.op, c.x, c.y, c.ctrl, c.float_controls)), bits_of(c.want));
  }
  // NaNs: a denormal kept with its float controls, and sqrt(-inf).
  EXPECT_GT(sequence(pyr_op_fsqrt, denorm, 0, 0, 0x4), 0.0);
  // Many bit patterns are NaNs, so this case is checked with isnan instead of a row in the table.
  EXPECT_TRUE(std::isnan(sequence(pyr_op_fsqrt, -inf, 0, keep_nan)));
}

TEST(PyrLowerDoubles, ReciprocalAndRootsWithinOneUlpOfTheHost)
{
  std::mt19937_64 rng(7);
  // Neighbouring doubles of the same sign have bit patterns that differ by one when read as
  // integers, so the difference counts representable steps. The inputs are positive, which keeps
  // both integers non-negative and the subtraction free of overflow.
  auto ulps = [](double a, double b) {
    int64_t ia = int64_t(bits_of(a)), ib = int64_t(bits_of(b));
    return ia > ib ? ia - ib : ib - ia;
  };
  // x lies between 2^-1000 and 2^1001, so its reciprocal stays in the normal range as well and no
  // result is flushed or overflows.
  for (int i = 0; i < 12; i++) {
    // Magnitudes across the normal range.
    double x = std::ldexp(std::uniform_real_distribution<double>(1.0, 2.0)(rng),
                          std::uniform_int_distribution<int>(-1000, 1000)(rng));
    SCOPED_TRACE(x);
    EXPECT_LE(ulps(sequence(pyr_op_frcp, x), 1.0 / x), 1);
    EXPECT_LE(ulps(sequence(pyr_op_fsqrt, x), std::sqrt(x)), 1);
    EXPECT_LE(ulps(sequence(pyr_op_frsq, x), 1.0 / std::sqrt(x)), 1);
  }
}

// --- 32-bit soft float -------------------------------------------------------

TEST(PyrLowerFloats, ArithmeticBecomesCallsAndKeepsResults)
{
  library_holder lib(make_softfp32_library());
  opt_shader s;
  pyr_def *v = s.in(0, 4), *w = s.in(1, 4);
  // A vector fadd with a swizzled source: each component's call reads its own.
  pyr_def *sw = pyr_swizzle(&s.b, v, std::array<unsigned, 4>{3, 2, 1, 0}.data(), 4);
  // Component i must come out as v[3 - i] + w[i]. A call that ignored the swizzle would give v[i]
  // + w[i] instead.
  s.out(0, pyr_fadd(&s.b, sw, w));
  s.out(1, pyr_fdiv(&s.b, pyr_channel(&s.b, v, 0), pyr_channel(&s.b, w, 0)));
  s.out(2, pyr_b2i32(&s.b, pyr_fge(&s.b, pyr_channel(&s.b, v, 1), pyr_channel(&s.b, w, 1))));
  // An integer addition is no business of this pass and has to pass through it.
  s.out(3, pyr_iadd(&s.b, pyr_channel(&s.b, v, 2), pyr_channel(&s.b, w, 2)));
  s.out(4, pyr_fmad(&s.b, pyr_channel(&s.b, v, 0), pyr_channel(&s.b, v, 1), pyr_channel(&s.b, w, 3)));
  s.out(5, pyr_fabs(&s.b, pyr_channel(&s.b, w, 1)));
  s.out(6, pyr_frcp(&s.b, pyr_channel(&s.b, v, 3)));
  s.out(7, pyr_f2i32(&s.b, pyr_fsqrt(&s.b, pyr_channel(&s.b, w, 2))));
  pyr_softfloat_status status = {};
  EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_floats(sh, lib.lib, &status); }));
  EXPECT_FALSE(status.missing_function);
  for (pyr_op op : {pyr_op_fdiv, pyr_op_frcp, pyr_op_fsqrt, pyr_op_f2i32})
    EXPECT_EQ(count_alu(s.shader(), op, 32), 1u) << pyr_op_infos[op].name;
  // Only a lower bound, so integer additions brought in by the lowering itself do not break the
  // test.
  EXPECT_GE(count_alu(s.shader(), pyr_op_iadd, 32), 1u);
  // The stand-in bodies hold the plain operations again: four fadds, one
  // per component, inlined.
  EXPECT_EQ(count_alu(s.shader(), pyr_op_fadd, 32), 4u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_call), 0u);
}

TEST(PyrLowerFloats, ScalarSourcesPassAsTheyAreAndNoFloatsNoProgress)
{
  library_holder lib(make_softfp32_library());
  {
    opt_shader s;
    s.out(0, pyr_iadd(&s.b, s.in(0), s.in(1)));
    // With only integer work in the shader, the pass must report that it changed nothing, even
    // though a full library is at hand.
    EXPECT_FALSE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_floats(sh, lib.lib); }));
  }
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1);
  s.out(0, pyr_fadd(&s.b, x, y));
  EXPECT_TRUE(pyr_lower_floats(s.shader(), lib.lib));
  EXPECT_PYR_VALID(s.shader());
  // One-component values read without swizzle are stored as they are.
  EXPECT_EQ(count_alu(s.shader(), pyr_op_mov, 32), 0u);
}

TEST(PyrLowerFloats, MissingRoutineFails)
{
  library_holder lib(make_softfp32_library("__fadd32"));
  opt_shader s;
  s.out(0, pyr_fadd(&s.b, s.in(0), s.in(1)));
  pyr_softfloat_status status = {};
  testing::internal::CaptureStderr();
  pyr_lower_floats(s.shader(), lib.lib, &status);
  // The name looked up here carries a parameter list, unlike the bare names in the messages of the
  // 64-bit pass.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("Cannot find function \"__fadd32(u1;u1;\"\n"));
  EXPECT_TRUE(status.missing_function);
  EXPECT_EQ(count_alu(s.shader(), pyr_op_fadd, 32), 1u);
}

} // namespace

namespace {

// Doubles of every magnitude the exact sequences distinguish: small and
// large, integers, halves and signed zeros, in the input buffer's 64-bit
// slots.
void shaped_doubles(std::mt19937_64 &rng, pyr_interp_memory &mem)
{
  // Overwrites the buffer at set 0, binding 0, which must already exist and have its size. A tail
  // shorter than eight bytes keeps its old contents.
  std::vector<uint8_t> &d = mem.find(0, 0)->data;
  const double specials[] = {0.0, -0.0, 0.5, -2.5, 3.5, -1.0, 4503599627370496.0, 9007199254740993.0, INFINITY};
  for (size_t i = 0; i + 8 <= d.size(); i += 8) {
    double v;
    switch (rng() % 4) {
    case 0: v = specials[rng() % std::size(specials)]; break;
    // Quarters from -250 to 250, which include the halves where rounding to even matters: a draw
    // of 1010 gives 10 / 4 = 2.5. The cast to a signed type has to precede the subtraction, or
    // small draws would wrap around.
    case 1: v = double(int64_t(rng() % 2001) - 1000) / 4; break;
    case 2: {
      // Integers of every width with a few fraction bits: each bit the
      // truncation masks is met.
      double i = double(rng() >> (rng() % 64));
      // i is the double declared just above and hides the loop index inside this block only; the
      // copy below uses the index again. For wide integers the added quarter is lost to rounding.
      v = (rng() & 1 ? -1 : 1) * (i + double(rng() % 4) / 4);
      break;
    }
    default:
      v = std::ldexp(std::uniform_real_distribution<double>(-2.0, 2.0)(rng), int(rng() % 140) - 70);
      break;
    }
    memcpy(&d[i], &v, 8);
  }
}

} // namespace

TEST(PyrLowerDoubles, ExactSequencesMatchThePlainOperations)
{
  opt_shader s;
  s.check.shape_inputs = shaped_doubles;
  s.check.num_sets = 64;
  // All special values must be preserved, because the inputs include signed zeros and infinities
  // and the lowered shader is compared with the plain operations.
  s.b.fp_math_ctrl = pyr_fp_preserve_all;
  pyr_def *x = in64(s, 0), *y = in64(s, 1);
  out64(s, 0, pyr_ftrunc(&s.b, x));
  out64(s, 1, pyr_ffloor(&s.b, x));
  out64(s, 2, pyr_fceil(&s.b, x));
  out64(s, 3, pyr_fround_even(&s.b, x));
  out64(s, 4, pyr_fsub(&s.b, x, y));
  out64(s, 5, pyr_fmin(&s.b, x, y));
  out64(s, 6, pyr_fmax(&s.b, x, y));
  out64(s, 7, pyr_fsat(&s.b, x));
  s.b.fp_math_ctrl = 0;
  // Reciprocal and square roots are left out, since their sequences are only held to within one
  // step of the host's result in the test above.
  const uint32_t exact = pyr_lower_dtrunc | pyr_lower_dfloor | pyr_lower_dceil | pyr_lower_dround_even |
                         pyr_lower_dsub | pyr_lower_dminmax | pyr_lower_dsat;
  EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_doubles(sh, nullptr, exact); }));
  for (pyr_op op : {pyr_op_ftrunc, pyr_op_ffloor, pyr_op_fceil, pyr_op_fround_even, pyr_op_fsub, pyr_op_fmin,
                    pyr_op_fmax, pyr_op_fsat})
    EXPECT_EQ(count_alu(s.shader(), op, 64), 0u) << pyr_op_infos[op].name;
}

} // namespace pyr_lower_softfloat_test
