// Float conversions, arithmetic and functions on constants: the known values
// of their edges, every half against the host's _Float16, and sampled single
// and double operands against the host FPU in both rounding modes that the
// evaluators honour.
#include "pyr_constant_eval_test_util.h"

#include "compiler/pyr/pyr.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <random>

namespace pyr_constant_eval_float_test {

// The host's half type: GCC before 13 has _Float16 in C++ on x86-64 only;
// AArch64's __fp16 converts in hardware under the current rounding mode and
// computes in float, as _Float16 does there.
#if defined(__aarch64__) && !defined(__clang__) && __GNUC__ < 13
using host_f16 = __fp16;
#else
using host_f16 = _Float16;
#endif

namespace {

// Widens the 32 pattern bits to uint64_t, the type in which rows and calls pass operands and
// results of every width.
uint64_t F(float f) { return f32_bits(f); }
uint64_t D(double d) { return f64_bits(d); }
// Reads the bits with memcpy, so zeros keep their sign. A float argument would be converted to
// half first, in the host's current rounding mode, so callers convert explicitly with host_f16.
uint16_t H(host_f16 h)
{
  uint16_t u;
  memcpy(&u, &h, 2);
  return u;
}
host_f16 to_h(uint16_t u)
{
  host_f16 h;
  memcpy(&h, &u, 2);
  return h;
}

// Control bits are separate for each width, and the rows rely on that: a bit for one width must
// not disturb an operation on another.
constexpr unsigned RTZ16 = PYR_FC_ROUND_TO_ZERO_16, RTZ32 = PYR_FC_ROUND_TO_ZERO_32,
                   RTZ64 = PYR_FC_ROUND_TO_ZERO_64, FTZ16 = PYR_FC_FLUSH_DENORMS_16,
                   FTZ32 = PYR_FC_FLUSH_DENORMS_32, FTZ64 = PYR_FC_FLUSH_DENORMS_64;
const float NaNf = std::nanf("");
const float INF = INFINITY;

} // namespace

// Pairs the same operands with and without a control bit, so that a row fails both when the bit is
// ignored and when it is applied where it should not be. Division is the exception that shows no
// change: 1/3 gives 0x3eaaaaab even with RTZ32.
TEST(PyrConstantEvalFloat, FrameRoundingAndFlushing)
{
  // A row holds the op, a bit size (the source's for a conversion), the operand bits, the control
  // bits and the expected bits. For example 0x1200 is 1.5 * 2^-11, three quarters of a half's step
  // above 1, so adding it to 0x3c00 gives 0x3c01 to nearest and 0x3c00 toward zero. The double
  // 1e-40 is normal as a double and denormal only as a single, so FTZ32 flushes it in f2f32 and
  // FTZ64 does not.
  run_rows({
      {pyr_op_fadd, 16, {0x3c00, 0x1200}, 0, 0x3c01},
      {pyr_op_fadd, 16, {0x3c00, 0x1200}, RTZ16, 0x3c00},
      {pyr_op_fmul, 16, {0x0400, 0x3800}, 0, 0x0200},
      {pyr_op_fmul, 16, {0x0400, 0x3800}, FTZ16, 0x0000},
      {pyr_op_fadd, 16, {0x0001, 0x0000}, FTZ16, 0x0000},
      {pyr_op_fadd, 16, {0x8001, 0x8000}, FTZ16, 0x8000},
      {pyr_op_fdiv, 32, {F(1), F(3)}, 0, 0x3eaaaaab},
      {pyr_op_fdiv, 32, {F(1), F(3)}, RTZ32, 0x3eaaaaab},
      {pyr_op_fmul, 32, {0x3f800001, 0x3fc00001}, 0, 0x3fc00003},
      {pyr_op_fmul, 32, {0x3f800001, 0x3fc00001}, RTZ32, 0x3fc00002},
      {pyr_op_fmul_rtz, 32, {0x3f800001, 0x3fc00001}, 0, 0x3fc00002},
      {pyr_op_f2f32, 64, {D(1e-40)}, 0, 0x000116c2},
      {pyr_op_f2f32, 64, {D(1e-40)}, FTZ64, 0x000116c2},
      {pyr_op_f2f32, 64, {D(1e-40)}, FTZ32, 0},
      {pyr_op_fadd, 64, {D(1), D(-0x1p-60)}, 0, D(1)},
      {pyr_op_fadd, 64, {D(1), D(-0x1p-60)}, RTZ64, D(std::nextafter(1.0, 0.0))},
      // Invalid operations give the same NaN on every host.
      {pyr_op_fmul, 32, {F(0), F(INF)}, 0, 0xffc00000},
      {pyr_op_fadd, 64, {D(INFINITY), D(-INFINITY)}, 0, 0xfff8000000000000ull},
      // A NaN operand comes back quiet, the first one when both are NaN.
      {pyr_op_fadd, 32, {F(1), 0x7f800001}, 0, 0x7fc00001},
      {pyr_op_fadd, 32, {0x7fc00002, 0xffc00003}, 0, 0x7fc00002},
  });
}

// The constant helpers round a double once, and widen exactly.
TEST(PyrConstantEvalFloat, ConstantValueHelpers)
{
  // Passing through single precision would drop the 2^-40 and leave 1 + 2^-11, a tie that goes to
  // the even 0x3c00. Only one direct rounding sees a value above the tie and gives 0x3c01.
  EXPECT_EQ(pyr_const_value_for_float(1 + 0x1p-11 + 0x1p-40, 16).u64, 0x3c01u);
  EXPECT_EQ(pyr_const_value_for_float(1.0 / 3, 32).u64, 0x3eaaaaabu);
  EXPECT_EQ(pyr_const_value_for_float(-0.1, 64).f64, -0.1);
  pyr_const_value v = {};
  // The smallest denormal half, so widening has to normalise it to 2^-24.
  v.u16 = 0x0001;
  EXPECT_EQ(pyr_const_value_as_float(v, 16), 0x1p-24);
  // A signalling NaN: only its being a NaN is checked, since widening may quiet it.
  v.u32 = 0x7f800001;
  EXPECT_TRUE(std::isnan(pyr_const_value_as_float(v, 32)));
}

// Plain float-to-integer conversions give 0 for NaN and out-of-range input, while the _sat and
// _rtne forms clamp to the nearest limit and give 0 for NaN where a row tests it. The lower limit
// is compared before truncation: -32768.5 would truncate to a valid 16-bit value, yet f2i16 gives
// 0.
TEST(PyrConstantEvalFloat, ConversionEdges)
{
  // Several operands sit on ties. 65520 is halfway between 65504 (0x7bff) and 65536, so to nearest
  // it becomes infinity and toward zero 0x7bff. For f2bf, 0x3f808000 goes down to 0x3f80 and
  // 0x3f818000 up to 0x3f82, both even. The integer 0x01000003 is 16777219, halfway between two
  // singles, and RTZ32 takes the lower, 16777218. A one-bit true is -1 when read as signed and 1
  // when read as unsigned, hence the differing i2f32 and u2f32 rows.
  run_rows({
      {pyr_op_f2i32, 32, {F(2147483648.0f)}, 0, 0},
      {pyr_op_f2i32, 32, {F(-2147483648.0f)}, 0, 0x80000000},
      {pyr_op_f2i32, 32, {F(NaNf)}, 0, 0},
      {pyr_op_f2i32, 32, {F(-3.9f)}, 0, 0xfffffffd},
      {pyr_op_f2i16, 32, {F(-32768.5f)}, 0, 0},
      {pyr_op_f2i16, 32, {F(-32768.0f)}, 0, 0x8000},
      {pyr_op_f2u8, 32, {F(255.9f)}, 0, 255},
      {pyr_op_f2u8, 32, {F(256.0f)}, 0, 0},
      {pyr_op_f2u8_sat, 32, {F(256.0f)}, 0, 255},
      {pyr_op_f2u8_sat, 32, {F(NaNf)}, 0, 0},
      {pyr_op_f2i8_sat, 32, {F(-1000.0f)}, 0, 0x80},
      {pyr_op_f2i32_sat, 32, {F(3.0e9f)}, 0, 0x7fffffff},
      {pyr_op_f2u32_sat, 32, {F(5.0e9f)}, 0, 0xffffffff},
      // A 64-bit NaN gives 0 whether quiet or signalling.
      {pyr_op_f2u32_sat, 64, {0x7ff8000000000000ull}, 0, 0},
      {pyr_op_f2u32_sat, 64, {0x7ff0000000000001ull}, 0, 0},
      {pyr_op_f2u16_sat, 64, {0xfff4000000000000ull}, 0, 0},
      {pyr_op_f2u8_sat, 64, {0x7ff0000000000001ull}, 0, 0},
      {pyr_op_f2u8_sat, 32, {0x7f800001}, 0, 0},
      {pyr_op_f2i64, 64, {D(-0x1p63)}, 0, 0x8000000000000000ull},
      {pyr_op_f2u64, 64, {D(0x1p64)}, 0, 0},
      {pyr_op_f2i32_rtne, 32, {F(2.5f)}, 0, 2},
      {pyr_op_f2i32_rtne, 32, {F(3.5f)}, 0, 4},
      {pyr_op_f2i32_rtne, 32, {F(1e10f)}, 0, 0x7fffffff},
      {pyr_op_f2i32_rtne, 32, {F(-1e10f)}, 0, 0x80000000},
      {pyr_op_f2u32_rtne, 32, {F(-1.0f)}, 0, 0},
      {pyr_op_f2u32_rtne, 32, {F(1e10f)}, 0, 0xffffffff},
      {pyr_op_f2i1, 32, {F(-1.0f)}, 0, 1},
      {pyr_op_f2i1, 32, {F(-1.5f)}, 0, 0},
      {pyr_op_f2u1, 32, {F(1.5f)}, 0, 1},
      {pyr_op_f2imp, 32, {F(-32768.5f)}, 0, 0},
      {pyr_op_f2f16, 32, {F(65520.0f)}, 0, 0x7c00},
      {pyr_op_f2f16, 32, {F(65520.0f)}, RTZ16, 0x7bff},
      {pyr_op_f2f16_rtz, 32, {F(65520.0f)}, 0, 0x7bff},
      {pyr_op_f2f16_rtne, 32, {F(65520.0f)}, RTZ16, 0x7c00},
      {pyr_op_f2f16, 64, {D(1 + 0x1p-11 + 0x1p-40)}, 0, 0x3c01},
      {pyr_op_f2f16_ru, 64, {D(1 + 0x1p-40)}, 0, 0x3c00},
      {pyr_op_f2f16_ru, 32, {F(1 + 0x1p-20f)}, 0, 0x3c01},
      {pyr_op_f2f16_rd, 32, {F(-1 - 0x1p-20f)}, 0, 0xbc01},
      // Toward zero a huge double stops at the largest half.
      {pyr_op_f2f16_rtz, 64, {D(1e300)}, 0, 0x7bff},
      {pyr_op_f2f16, 64, {D(-1e300)}, 0, 0xfc00},
      {pyr_op_f2f32, 64, {D(1.0 / 3)}, 0, 0x3eaaaaab},
      {pyr_op_f2f32, 64, {D(1.0 / 3)}, RTZ32, 0x3eaaaaaa},
      {pyr_op_f2f64, 16, {0x0001}, 0, D(0x1p-24)},
      {pyr_op_f2f64, 16, {0x0001}, FTZ16, 0},
      {pyr_op_fadd, 16, {0x0001, 0x0000}, FTZ64, 0x0001},
      {pyr_op_b2b32, 1, {1}, 0, 0xffffffff},
      {pyr_op_b2b1, 32, {0x100}, 0, 1},
      {pyr_op_b2f16, 1, {1}, 0, 0x3c00},
      {pyr_op_b2i64, 32, {0xffffffff}, 0, 1},
      {pyr_op_i2i32, 1, {1}, 0, 0xffffffff},
      {pyr_op_u2u32, 1, {1}, 0, 1},
      {pyr_op_i2i8, 32, {0x1ff}, 0, 0xff},
      {pyr_op_i2i64, 16, {0x8000}, 0, 0xffffffffffff8000ull},
      {pyr_op_i2f32, 1, {1}, 0, F(-1.0f)},
      {pyr_op_u2f32, 1, {1}, 0, F(1.0f)},
      {pyr_op_u2f32, 32, {0xffffffff}, 0, 0x4f800000},
      {pyr_op_u2f32, 32, {0xffffffff}, RTZ32, 0x4f7fffff},
      {pyr_op_u2f32, 64, {~0ull}, RTZ32, 0x5f7fffff},
      {pyr_op_u2f32, 32, {0x01000003}, RTZ32, F(16777218.0f)},
      {pyr_op_i2f32, 32, {0x80000001}, 0, 0xcf000000},
      {pyr_op_i2f32, 32, {0x80000001}, RTZ32, 0xceffffff},
      {pyr_op_i2f32, 64, {0x8000000000000000ull}, RTZ32, 0xdf000000},
      {pyr_op_i2f16, 32, {70000}, 0, 0x7c00},
      {pyr_op_i2f16, 32, {70000}, RTZ16, 0x7bff},
      {pyr_op_u2f64, 64, {~0ull}, 0, D(0x1p64)},
      {pyr_op_i2imp, 32, {0x12345678}, 0, 0x5678},
      {pyr_op_f2e4m3fn_satfn, 32, {F(-INF)}, 0, 0x7f},
      {pyr_op_f2e4m3fn_sat, 32, {F(-INF)}, 0, 0xfe},
      {pyr_op_f2e4m3fn, 32, {F(-INF)}, 0, 0xff},
      {pyr_op_f2e5m2, 32, {F(61440.0f)}, 0, 0x7c},
      {pyr_op_f2e5m2_sat, 32, {F(-1e6f)}, 0, 0xfb},
      {pyr_op_e4m3fn2f, 32, {0x7e}, 0, F(448.0f)},
      {pyr_op_e5m22f, 32, {0xfc}, 0, F(-INF)},
      {pyr_op_f2bf, 32, {0x3f808000}, 0, 0x3f80},
      {pyr_op_f2bf, 32, {0x3f818000}, 0, 0x3f82},
      {pyr_op_f2bf, 32, {0x7f800001}, 0, 0x7fc0},
      {pyr_op_bf2f, 16, {0x0001}, 0, 0x00010000},
      {pyr_op_bf2f, 16, {0x0001}, FTZ32, 0},
      {pyr_op_f2snorm_16_v3d, 32, {F(0.5f)}, 0, 16384},
      {pyr_op_f2snorm_16_v3d, 32, {F(2.0f)}, 0, 0x7fff},
      {pyr_op_f2snorm_16_v3d, 32, {F(-2.0f)}, 0, 0x8001},
      {pyr_op_f2snorm_16_v3d, 32, {F(NaNf)}, 0, 0x8001},
      {pyr_op_f2unorm_16_v3d, 32, {F(0.5f)}, 0, 32768},
      {pyr_op_f2unorm_16_v3d, 32, {F(NaNf)}, 0, 0},
      {pyr_op_snorm2f_16_v3d, 32, {32767}, 0, 1},
      {pyr_op_snorm2f_16_v3d, 32, {16384}, 0, 0},
      {pyr_op_snorm2f_16_v3d, 32, {uint32_t(-32767)}, 0, 0},
      {pyr_op_unorm2f_16_v3d, 32, {65535}, 0, 1},
  });
}

// Covers what ordinary samples rarely reach: the sign of zero, NaN operands, ties, and ops whose
// rules differ from IEEE. In fmulz and ffmaz a zero factor makes the product +0 even against
// infinity or NaN, so 0 * NaN + 2 is 2.
TEST(PyrConstantEvalFloat, ArithmeticEdges)
{
  // A quiet NaN given as bits, so the rows do not depend on which pattern the host's NaN has.
  const uint64_t NAN32 = 0x7fc00000;
  // The fmad and ffma rows share operands: (1 + 2^-23) squared is 1 + 2^-22 + 2^-46, and rounding
  // the product first loses the last term, which the fused form keeps. In half, 0x3c01 * 0x3e00 is
  // a tie that goes to 0x3e02, or to 0x3e01 toward zero. fmin and fmax order -0 below +0 in either
  // operand order. The _agx forms give the second operand on equality, and with FTZ32 the denormal
  // 1 compares equal to 0 but comes back unflushed.
  run_rows({
      {pyr_op_fadd, 32, {F(1), F(0x1p-24f)}, 0, F(1)},
      {pyr_op_fadd, 32, {F(1), F(0x1p-24f)}, RTZ32, F(1)},
      {pyr_op_fadd, 32, {F(1), F(-0x1p-30f)}, 0, F(1)},
      {pyr_op_fadd, 32, {F(1), F(-0x1p-30f)}, RTZ32, 0x3f7fffff},
      {pyr_op_fsub, 32, {F(1), F(0x1p-30f)}, RTZ32, 0x3f7fffff},
      {pyr_op_fadd_rtne, 32, {F(1), F(-0x1p-30f)}, RTZ32, F(1)},
      {pyr_op_fmulz, 32, {F(0), F(INF)}, 0, 0},
      {pyr_op_fmulz, 32, {F(-0.0f), F(5)}, 0, 0},
      {pyr_op_ffmaz, 32, {F(0), NAN32, F(2)}, 0, F(2)},
      {pyr_op_ffmaz, 32, {F(0), F(1), F(-0.0f)}, 0, 0},
      {pyr_op_fmadz, 32, {F(2), F(3), F(1)}, 0, F(7)},
      {pyr_op_fmadz, 32, {F(2), F(3), F(1)}, RTZ32, F(7)},
      {pyr_op_ffma, 16, {0x3c01, 0x3e00, 0}, 0, 0x3e02},
      {pyr_op_ffma, 16, {0x3c01, 0x3e00, 0}, RTZ16, 0x3e01},
      // Unfused: the product is rounded on its own first.
      {pyr_op_fmad, 32, {0x3f800001, 0x3f800001, F(-1)}, 0, F(0x1p-22f)},
      {pyr_op_ffma, 32, {0x3f800001, 0x3f800001, F(-1)}, 0, F(0x1p-22f + 0x1p-46f)},
      {pyr_op_flrp, 32, {F(2), F(4), F(0.5f)}, 0, F(3)},
      {pyr_op_fmin, 32, {F(0), F(-0.0f)}, 0, 0x80000000},
      {pyr_op_fmin, 32, {F(-0.0f), F(0)}, 0, 0x80000000},
      {pyr_op_fmax, 32, {F(-0.0f), F(0)}, 0, 0},
      {pyr_op_fmin, 32, {NAN32, F(3)}, 0, F(3)},
      {pyr_op_fmax, 64, {D(1), D(NAN)}, 0, D(1)},
      {pyr_op_fmax_agx, 32, {NAN32, F(1)}, 0, F(1)},
      {pyr_op_fmax_agx, 32, {F(1), NAN32}, 0, F(1)},
      {pyr_op_fmax_agx, 32, {F(0), F(-0.0f)}, 0, 0x80000000},
      {pyr_op_fmin_agx, 32, {1, 0}, FTZ32, 0},
      {pyr_op_fmin_agx, 32, {0, 1}, FTZ32, 1},
      {pyr_op_fsat, 32, {NAN32}, 0, 0},
      {pyr_op_fsat, 32, {F(-0.0f)}, 0, 0},
      {pyr_op_fsat, 32, {F(1.5f)}, 0, F(1)},
      {pyr_op_fsat_signed, 32, {NAN32}, 0, F(-1)},
      {pyr_op_fsat_signed, 32, {F(-0.0f)}, 0, 0x80000000},
      {pyr_op_fclamp_pos, 32, {F(-0.0f)}, 0, 0},
      {pyr_op_fsign, 32, {F(-0.0f)}, 0, 0x80000000},
      {pyr_op_fsign, 32, {NAN32}, 0, 0},
      {pyr_op_fsign, 32, {F(-5)}, 0, F(-1)},
      {pyr_op_fcopysign_hwx, 32, {F(2), F(-0.0f)}, 0, F(-2)},
      {pyr_op_fcopysign_hwx, 32, {1, F(-1)}, FTZ32, 0x80000000},
      {pyr_op_fabs, 32, {0x80000001}, FTZ32, 0},
      {pyr_op_fneg, 32, {0x00000001}, FTZ32, 0x80000000},
      {pyr_op_fneg, 64, {0x7ff0000000000001ull}, 0, 0xfff0000000000001ull},
      {pyr_op_fcanonicalize, 32, {0x7f800001}, 0, 0x7fc00001},
      {pyr_op_fcanonicalize, 64, {0x7ff0000000000001ull}, 0, 0x7ff0000000000001ull},
      {pyr_op_fcanonicalize, 16, {0x7c01}, 0, 0x7e01},
      {pyr_op_bfmul, 16, {0x3f80, 0x3f81}, 0, 0x3f81},
      {pyr_op_bffma, 16, {0x3f80, 0x3f80, 0x3b80}, 0, 0x3f80},
      {pyr_op_bfmul_mixed_intel, 16, {0x4000, F(1.5f)}, 0, 0x4040},
      {pyr_op_bffma_mixed_intel, 16, {F(2), 0x4000, 0x3f80}, 0, 0x40a0},
  });

  eval_call e;
  // Runs the op on one three-component operand and turns each result's bits back into a float, so
  // the expectations can be written as numbers.
  auto cube = [&](float x, float y, float z) {
    std::vector<uint64_t> r = e.run(pyr_op_cube_amd, 32, {{F(x), F(y), F(z)}}, 0, 1);
    std::vector<float> f;
    for (uint64_t v : r)
      f.push_back(bits_f32(v));
    return f;
  };
  using V = std::vector<float>;
  // The third result is twice the signed major coordinate and the fourth the face, 0 to 5 for +x,
  // -x, +y, -y, +z, -z. The first two are the other coordinates, with signs that depend on the
  // face: for (3, 1, 1) they are -y and -z.
  EXPECT_EQ(cube(3, 1, 1), (V{-1, -1, 6, 0}));
  EXPECT_EQ(cube(-3, 1, 1), (V{-1, 1, -6, 1}));
  EXPECT_EQ(cube(1, -3, 1), (V{-1, 1, -6, 3}));
  EXPECT_EQ(cube(1, 1, -3), (V{-1, -1, -6, 5}));
  // Ties in magnitude: z wins over both others, giving face 4, and in the next case y wins over x,
  // giving face 2.
  EXPECT_EQ(cube(2, 2, 2), (V{-2, 2, 4, 4}));
  EXPECT_EQ(cube(2, 2, 1), (V{1, 2, 4, 2}));
  // With a NaN in x no face is chosen and all four results stay 0.
  EXPECT_EQ(cube(NaNf, 1, 1), (V{0, 0, 0, 0}));
}

// Pins the results where a formula's rounding shows. ffract of -2^-30 is 1 - 2^-30, which rounds
// to 1, so the result can reach 1. fmod takes the divisor's sign and frem the dividend's, so -1
// and 3 give 2 and -1.
TEST(PyrConstantEvalFloat, FunctionEdges)
{
  // The expected fexp2 and fsin_normalized_2_pi results for doubles are computed with the host's
  // single-precision functions, whereas fpow uses the double pow. In ldexp, 2^-20 as a half is 16
  // steps of 2^-24, hence 0x0010, and FTZ16 flushes it. fquantize2f16 gives 0 below 2^-14, the
  // smallest normal half, and rounds to nearest even under RTZ16. frexp splits 8 into 0.5 and 4,
  // because the fraction lies in [0.5, 1).
  run_rows({
      {pyr_op_fround_even, 32, {F(2.5f)}, 0, F(2)},
      {pyr_op_fround_even, 32, {F(-2.5f)}, 0, F(-2)},
      {pyr_op_fround_even, 32, {F(3.5f)}, 0, F(4)},
      {pyr_op_ftrunc, 32, {F(-2.7f)}, 0, F(-2)},
      {pyr_op_fceil, 32, {F(-0.5f)}, 0, 0x80000000},
      {pyr_op_ffloor, 64, {D(-0.5)}, 0, D(-1)},
      {pyr_op_ffract, 32, {F(-0.25f)}, 0, F(0.75f)},
      {pyr_op_ffract, 32, {F(-0x1p-30f)}, 0, F(1)},
      {pyr_op_fmod, 32, {F(-1), F(3)}, 0, F(2)},
      {pyr_op_frem, 32, {F(-1), F(3)}, 0, F(-1)},
      {pyr_op_fmod, 32, {F(1), F(0)}, 0, 0xffc00000},
      {pyr_op_fmod, 64, {D(0x1p40 + 1), D(3)}, 0, D(-32767)},
      // frem truncates the double quotient itself.
      {pyr_op_frem, 64, {D(0x1p40 + 1), D(3)}, 0, D(2)},
      {pyr_op_frem, 64, {D(0x1p62 + 0x5p32 + 0x1p10), D(0x1p32)}, 0, D(1024)},
      {pyr_op_frem, 64, {D(-(0x1p40 + 1)), D(3)}, 0, D(-2)},
      {pyr_op_frsq, 32, {F(-0.0f)}, 0, F(-INF)},
      {pyr_op_frcp, 32, {F(0)}, 0, F(INF)},
      {pyr_op_fsqrt, 32, {F(-0.0f)}, 0, 0x80000000},
      {pyr_op_fsqrt, 16, {0x4400}, 0, 0x4000},
      {pyr_op_fexp2, 64, {D(0.1)}, 0, D(double(exp2f(0.1f)))},
      {pyr_op_flog2, 32, {F(8)}, 0, F(3)},
      {pyr_op_fpow, 64, {D(2), D(0.5)}, 0, D(pow(2.0, 0.5))},
      {pyr_op_ldexp, 32, {F(1), 200}, 0, 0x7f800000},
      {pyr_op_ldexp, 32, {F(1), 0x7fffffff}, 0, 0x7f800000},
      {pyr_op_ldexp, 32, {0xff800000, 0}, 0, 0xff800000},
      {pyr_op_ldexp, 32, {F(-1), uint32_t(-140)}, 0, 0x80000000},
      {pyr_op_ldexp, 32, {F(1), 3}, 0, F(8)},
      {pyr_op_ldexp, 16, {0x3c00, uint32_t(-20)}, 0, 0x0010},
      {pyr_op_ldexp, 16, {0x3c00, uint32_t(-20)}, FTZ16, 0},
      {pyr_op_ldexp16_tlo, 16, {0x3c00, 0xffec}, 0, 0x0010},
      {pyr_op_ldexp, 64, {D(1), 1024}, 0, 0x7ff0000000000000ull},
      {pyr_op_fquantize2f16, 32, {0x387fffff}, 0, 0},
      {pyr_op_fquantize2f16, 32, {F(0x1p-14f)}, 0, F(0x1p-14f)},
      {pyr_op_fquantize2f16, 32, {F(1 + 0x1p-12f)}, 0, F(1)},
      {pyr_op_fquantize2f16, 32, {F(-70000)}, 0, F(-INF)},
      {pyr_op_fquantize2f16, 32, {F(1 + 0x1p-11f + 0x1p-12f)}, RTZ16, F(1 + 0x1p-10f)},
      {pyr_op_frexp_exp, 32, {F(8)}, 0, 4},
      {pyr_op_frexp_sig, 32, {F(8)}, 0, F(0.5f)},
      {pyr_op_frexp_exp, 32, {F(-0.75f)}, 0, 0},
      {pyr_op_frexp_sig, 32, {F(-0.75f)}, 0, F(-0.75f)},
      {pyr_op_frexp_exp, 16, {0}, 0, 0},
      {pyr_op_frexp_sig, 16, {0}, 0, 0},
      {pyr_op_frexp_exp, 64, {D(INFINITY)}, 0, 0},
      {pyr_op_frexp_sig, 64, {D(0x1p-1060)}, 0, D(0.5)},
      {pyr_op_fsin, 32, {F(0)}, 0, 0},
      {pyr_op_fcos_mdg, 32, {F(1)}, 0, F(cosf(float(3.141592653589793)))},
      {pyr_op_fsin_agx, 32, {F(1)}, 0, F(sinf(float(1.570796325)))},
      {pyr_op_fsin_normalized_2_pi, 64, {D(0.25)}, 0, D(double(sinf(float(0.25 * 6.2831853))))},
  });
}

// Every half against the host's half arithmetic (single precision, then one
// rounding to half: exact enough for these operations).
TEST(PyrConstantEvalFloat, EveryHalf)
{
  eval_call e;
  // A fixed seed gives the same partners on each run, so a failure can be repeated.
  std::mt19937 rng(16);
  // All pairs of halves would be 2^32 cases, so each half meets twelve partners instead: six
  // random ones and six edges.
  std::vector<uint16_t> partners;
  for (unsigned k = 0; k < 6; k++)
    partners.push_back(uint16_t(rng()));
  // As halves these are -0, 1, the smallest denormal, the largest finite value, -infinity and
  // roughly a third.
  for (uint16_t p : {0x8000, 0x3c00, 0x0001, 0x7bff, 0xfc00, 0x3555})
    partners.push_back(p);

  // NaNs match whatever their sign and payload, which hosts may choose differently. Everything
  // else must match bit for bit, so +0 and -0 are told apart.
  auto same = [](uint16_t got, host_f16 want) {
    return std::isnan(float(want)) ? (got & 0x7fff) > 0x7c00 : got == H(want);
  };
  for (unsigned a = 0; a < 0x10000; a++) {
    host_f16 ha = to_h(uint16_t(a));
    // Widening a half to single is exact, so the expected values below are rounded only by the
    // operation and the final conversion.
    float fa = float(ha);
    ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fsqrt, 16, {a})), host_f16(sqrtf(fa)))) << a;
    ASSERT_TRUE(same(uint16_t(e.one(pyr_op_frcp, 16, {a})), host_f16(1.0f / fa))) << a;
    ASSERT_TRUE(same(uint16_t(e.one(pyr_op_ffloor, 16, {a})), host_f16(floorf(fa)))) << a;
    ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fround_even, 16, {a})), host_f16(nearbyintf(fa)))) << a;
    // Setting bit 22 makes the expected NaN quiet, whether or not the host's own widening did so.
    // The payload is compared here too, unlike in the checks that use same.
    ASSERT_EQ(e.one(pyr_op_f2f32, 16, {a}) & 0xffffffff, std::isnan(fa) ? F(fa) | 0x400000 : F(fa)) << a;
    // Integer conversions of the half's 16-bit pattern.
    ASSERT_EQ(uint16_t(e.one(pyr_op_i2f16, 16, {a})), H(host_f16(float(int16_t(a))))) << a;
    // A 16-bit integer is exact in single precision, so only the step to half rounds. From 65520
    // up the unsigned result is infinity, 0x7c00.
    ASSERT_EQ(uint16_t(e.one(pyr_op_u2f16, 16, {a})), H(host_f16(float(a)))) << a;
    for (uint16_t b : partners) {
      host_f16 hb = to_h(b);
      ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fadd, 16, {a, b})), host_f16(ha + hb))) << a << " " << b;
      ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fmul, 16, {a, b})), host_f16(ha * hb))) << a << " " << b;
      ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fdiv, 16, {a, b})), host_f16(ha / hb))) << a << " " << b;
    }
  }
  // Toward zero: the host rounds each step toward zero as the mode asks.
  fesetround(FE_TOWARDZERO);
  // The evaluator learns the mode from RTZ16, not from the host, and fesetround only shapes the
  // expected value. Division is absent, as the 32-bit rows show fdiv rounding to nearest even when
  // told otherwise.
  for (unsigned a = 0; a < 0x10000; a++) {
    host_f16 ha = to_h(uint16_t(a));
    for (uint16_t b : partners) {
      host_f16 hb = to_h(b);
      ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fadd, 16, {a, b}, RTZ16)), host_f16(ha + hb))) << a << " " << b;
      ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fsub, 16, {a, b}, RTZ16)), host_f16(ha - hb))) << a << " " << b;
      ASSERT_TRUE(same(uint16_t(e.one(pyr_op_fmul, 16, {a, b}, RTZ16)), host_f16(ha * hb))) << a << " " << b;
    }
  }
  // The rounding mode belongs to the thread and would otherwise carry over into tests that run
  // later.
  fesetround(FE_TONEAREST);
}

namespace {
// Random finite-biased bit patterns with the edges mixed in.
float rand_f32(std::mt19937_64 &rng)
{
  // One draw in sixteen comes from this table, so zeros, infinities, denormals and near-overflow
  // values meet ordinary operands often in 20000 rounds.
  static const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, 0x1p-149f, 0x1p-126f, 3.4e38f};
  if (rng() % 16 == 0)
    return edges[rng() % 9];
  // Exponents near each other so that sums round.
  return bits_f32((rng() & 0x80000000u) | ((120 + rng() % 16) << 23) | (rng() & 0x7fffff));
}
// Draws from the same kind of mix as rand_f32, with no NaN among the operands, though operations
// such as infinity minus infinity still produce one.
double rand_f64(std::mt19937_64 &rng)
{
  static const double edges[] = {0.0, -0.0, 1.0, -1.0, INFINITY, -INFINITY, 0x1p-1074, 0x1p-1022, 1.7e308};
  if (rng() % 16 == 0)
    return edges[rng() % 9];
  // Biased exponents 1010 to 1025 give magnitudes from 2^-13 up to just under 2^3, close enough
  // for sums to overlap and round.
  return bits_f64((rng() & (1ull << 63)) | ((1010 + rng() % 16) << 52) | (rng() & ((1ull << 52) - 1)));
}
// Looks only at the low 32 bits of the result, and accepts any NaN for a NaN because the host's
// sign and payload may differ.
bool same32(uint64_t got, float want)
{
  return std::isnan(want) ? std::isnan(bits_f32(got)) : uint32_t(got) == F(want);
}
bool same64(uint64_t got, double want)
{
  return std::isnan(want) ? std::isnan(bits_f64(got)) : got == D(want);
}
} // namespace

// The first pass compares to nearest and the second toward zero. In each, the host's mode and the
// control bits passed to the evaluator must agree, or correct results would look wrong.
TEST(PyrConstantEvalFloat, SampledAgainstHostFpu)
{
  eval_call e;
  std::mt19937_64 rng(32);
  for (int pass = 0; pass < 2; pass++) {
    bool rtz = pass == 1;
    fesetround(rtz ? FE_TOWARDZERO : FE_TONEAREST);
    for (unsigned t = 0; t < 20000; t++) {
      // volatile makes the compiler load the operands at run time, so it cannot fold the host
      // arithmetic at compile time in the default rounding mode.
      volatile float a = rand_f32(rng), b = rand_f32(rng), c = rand_f32(rng);
      unsigned m = rtz ? RTZ32 : 0;
      ASSERT_TRUE(same32(e.one(pyr_op_fadd, 32, {F(a), F(b)}, m), a + b)) << a << " " << b;
      ASSERT_TRUE(same32(e.one(pyr_op_fsub, 32, {F(a), F(b)}, m), a - b)) << a << " " << b;
      ASSERT_TRUE(same32(e.one(pyr_op_fmul, 32, {F(a), F(b)}, m), a * b)) << a << " " << b;
      // The same exclusion as for doubles further down. With a = 0, b = 1 and c = -0, IEEE gives
      // +0 for the sum, while returning c gives -0, and same32 would reject that difference.
      if (!(rtz && (a == 0 || b == 0) && c == 0)) {
        ASSERT_TRUE(same32(e.one(pyr_op_ffma, 32, {F(a), F(b), F(c)}, m), std::fma(a, b, c))) << a;
      }
      volatile double x = rand_f64(rng), y = rand_f64(rng), z = rand_f64(rng);
      unsigned m64 = rtz ? RTZ64 : 0;
      ASSERT_TRUE(same64(e.one(pyr_op_fadd, 64, {D(x), D(y)}, m64), x + y)) << x << " " << y;
      ASSERT_TRUE(same64(e.one(pyr_op_fmul, 64, {D(x), D(y)}, m64), x * y)) << x << " " << y;
      // The soft fused multiply-add returns c itself for a zero factor, so a
      // zero sum keeps c's sign there; the host follows IEEE.
      if (!(rtz && (x == 0 || y == 0) && z == 0)) {
        ASSERT_TRUE(same64(e.one(pyr_op_ffma, 64, {D(x), D(y), D(z)}, m64), std::fma(x, y, z)))
            << x << " " << y << " " << z;
      }
      // Narrowing a double honours toward zero; half results from doubles
      // round once, as the host's direct conversion does.
      double wide = x * 0x1p-1000 * (1 + 0x1p-30 * double(rng() % 1024));
      ASSERT_TRUE(same32(e.one(pyr_op_f2f32, 64, {D(wide)}, rtz ? RTZ32 : 0), float(wide))) << wide;
      // Biased exponents 990 to 1029 span 2^-33 to just under 2^7, so the results include halves
      // that underflow, denormals and normal ones. No NaN or infinity can occur, which is why the
      // bits can be compared directly.
      double hv = bits_f64((rng() & (1ull << 63)) | ((990 + rng() % 40) << 52) | (rng() & ((1ull << 52) - 1)));
      host_f16 want = host_f16(hv);
      uint16_t got = uint16_t(e.one(pyr_op_f2f16, 64, {D(hv)}, rtz ? RTZ16 : 0));
      ASSERT_EQ(got, H(want)) << hv;
      ASSERT_EQ(uint16_t(e.one(pyr_op_f2f16, 32, {F(a)}, rtz ? RTZ16 : 0)), H(host_f16(float(a)))) << a;
      // Integer conversions to single precision follow the mode's
      // toward-zero bit; to double they round to nearest even whatever the
      // mode says.
      const int64_t i = int64_t(rng()) >> (rng() % 64);
      // The shift by 0 to 63 spreads the integers over all magnitudes, so some are exact in single
      // precision and others must round. The volatile copies make the host convert at run time,
      // under the mode set for this pass.
      volatile int64_t vi = i;
      volatile uint64_t vu = uint64_t(i);
      volatile int32_t vi32 = int32_t(i);
      volatile uint32_t vu32 = uint32_t(i);
      ASSERT_EQ(e.one(pyr_op_i2f32, 64, {uint64_t(i)}, m) & 0xffffffff, F(float(vi))) << i;
      ASSERT_EQ(e.one(pyr_op_u2f32, 64, {uint64_t(i)}, m) & 0xffffffff, F(float(vu))) << i;
      ASSERT_EQ(e.one(pyr_op_i2f32, 32, {uint32_t(i)}, m) & 0xffffffff, F(float(vi32))) << i;
      ASSERT_EQ(e.one(pyr_op_u2f32, 32, {uint32_t(i)}, m) & 0xffffffff, F(float(vu32))) << i;
      // These operations are expected to round to nearest even when RTZ64 or RTZ32 is passed, so
      // the host's results serve as a reference only while the host itself rounds to nearest.
      if (!rtz) {
        ASSERT_EQ(e.one(pyr_op_i2f64, 64, {uint64_t(i)}, RTZ64), D(double(i))) << i;
        ASSERT_EQ(e.one(pyr_op_u2f64, 64, {uint64_t(i)}, RTZ64), D(double(uint64_t(i)))) << i;
        ASSERT_TRUE(same32(e.one(pyr_op_fdiv, 32, {F(a), F(b)}, RTZ32), a / b)) << a << " " << b;
        // fabs keeps negative samples from turning into NaN, which would leave nothing but the NaN
        // class to compare.
        ASSERT_TRUE(same64(e.one(pyr_op_fsqrt, 64, {D(std::fabs(x))}), std::sqrt(std::fabs(x)))) << x;
      }
    }
  }
  // The directed half roundings against the host's directed conversions.
  for (int dir : {FE_UPWARD, FE_DOWNWARD}) {
    fesetround(dir);
    for (unsigned t = 0; t < 20000; t++) {
      // The mask clears three exponent bits, leaving biased exponents 0 to 15 and 128 to 143.
      // Samples are thus either tiny, where a directed rounding gives zero or the smallest
      // denormal, or from 2 to just under 2^17, which includes overflow past 65504. Exponent 255
      // cannot occur, so there is no NaN and the bits can be compared exactly.
      volatile float a = bits_f32(uint32_t(rng()) & 0xc7ffffffu);
      // The direction is part of the op, so no control bits are passed. The host mode must match
      // it for the expected value.
      pyr_op op = dir == FE_UPWARD ? pyr_op_f2f16_ru : pyr_op_f2f16_rd;
      ASSERT_EQ(uint16_t(e.one(op, 32, {F(a)})), H(host_f16(float(a)))) << a;
    }
  }
  fesetround(FE_TONEAREST);
}

// Evaluation runs in the default environment and leaves the caller's modes
// and exception flags alone.
TEST(PyrConstantEvalFloat, CallerEnvironmentIsKept)
{
  eval_call e;
  // A mode other than the default makes a leak visible: rounding upward, 1 + 2^-30 would become 1
  // + 2^-23 instead of 1.
  fesetround(FE_UPWARD);
  // Clears flags left by earlier code, so that any flag found at the end was raised after this
  // point.
  feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(e.one(pyr_op_fadd, 32, {F(1), F(0x1p-30f)}), F(1));
  // On the host, 1/0 would raise the divide-by-zero flag, and the inexact sum above and conversion
  // below would raise inexact. The final check therefore has something to catch.
  EXPECT_EQ(e.one(pyr_op_fdiv, 32, {F(1), F(0)}), F(INF));
  EXPECT_EQ(e.one(pyr_op_i2f32, 32, {0x7fffffff}), F(0x1p31f));
  EXPECT_EQ(fegetround(), FE_UPWARD);
  EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT), 0);
  fesetround(FE_TONEAREST);
}

} // namespace pyr_constant_eval_float_test
