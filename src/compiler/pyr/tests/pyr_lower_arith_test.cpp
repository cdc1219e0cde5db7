// The smaller arithmetic lowerings: emulated ALU operations, frexp, flrp
// form choices and pack lowering, on host values and through the
// interpreter.
#include <cmath>
#include <cstring>
#include <random>

#include "pyr_alu_lowering_test_util.h"

namespace pyr_lower_arith_test {

namespace {

// The value is a raw bit pattern, not a number to convert: k(b, 0x80000000, 32) is -0.0 to a float
// operation and INT32_MIN to an integer one.
pyr_def *k(pyr_builder *b, uint64_t v, unsigned bits) { return pyr_imm_intN_t(b, v, bits); }

// Wraps one expression in a shader, runs the lowering on it and folds what is left to a constant,
// so the expanded form can be compared with plain host arithmetic. The expectations here do not
// stop the test, so a result too short for the component gives all ones instead of an out-of-range
// read.
uint64_t fold(const std::function<pyr_def *(pyr_builder *)> &build, const std::function<bool(pyr_shader *)> &lower,
              const pyr_compiler_options *o, unsigned component = 0)
{
  pyr_lower_fold_result r = pyr_lower_then_fold(build, lower, o);
  EXPECT_TRUE(r.pass_progress);
  EXPECT_TRUE(r.constant) << r.report;
  return r.values.size() > component ? r.values[component] : ~0ull;
}

// Starts from the back end's options so that only the emulation switches differ from normal use.
// The tests pass the address of the returned copy, so it has to stay alive in a local while they
// build and lower shaders.
pyr_compiler_options emulate_all()
{
  pyr_compiler_options o = *pyr_test_backend_options();
  o.emulate_bit_count = o.emulate_bitfield_reverse = o.emulate_mul_high = o.emulate_signed_zero_fminmax = 1;
  return o;
}

bool lower_alu(pyr_shader *s) { return pyr_lower_alu(s); }

TEST(PyrLowerAlu, EmulatedOperationsOnHostValues)
{
  pyr_compiler_options o = emulate_all();
  // In both helpers bits is the size of the operands, and the result comes back zero-extended.
  // That is why signed expectations below are written as unsigned patterns of the same width.
  auto un = [&](pyr_op op, uint64_t x, unsigned bits) {
    return fold([&](pyr_builder *b) { return pyr_build_alu1(b, op, k(b, x, bits)); }, lower_alu, &o);
  };
  auto bin = [&](pyr_op op, uint64_t x, uint64_t y, unsigned bits) {
    return fold([&](pyr_builder *b) { return pyr_build_alu2(b, op, k(b, x, bits), k(b, y, bits)); }, lower_alu, &o);
  };
  EXPECT_EQ(un(pyr_op_bit_count, 0xffffffff, 32), 32u);
  EXPECT_EQ(un(pyr_op_bit_count, 0x8001, 16), 2u);
  EXPECT_EQ(un(pyr_op_bit_count, 0xff, 8), 8u);
  EXPECT_EQ(un(pyr_op_bitfield_reverse, 1, 32), 0x80000000u);
  // The full product is 0xfffffffe00000001, so the upper half is 0xfffffffe. Read as signed on the
  // next line, the same operands are -1 * -1 = 1, whose upper half is 0.
  EXPECT_EQ(bin(pyr_op_umul_high, 0xffffffff, 0xffffffff, 32), 0xfffffffeu);
  EXPECT_EQ(bin(pyr_op_imul_high, 0xffffffff, 0xffffffff, 32), 0u);
  EXPECT_EQ(bin(pyr_op_umul_high, 0xffff, 0xffff, 16), 0xfffeu);
  // -32768 * 32767 is -1073709056, and shifting it right by 16 gives -16384, which is 0xc000 in 16
  // bits. The cast to uint16_t drops the sign extension the folded value does not have.
  EXPECT_EQ(bin(pyr_op_imul_high, 0x8000, 0x7fff, 16), uint64_t(uint16_t((-32768 * 32767) >> 16)));
  // (2^64 - 1) * 3 is 3 * 2^64 - 3, and the borrow leaves 2 in the upper word. The carries between
  // the partial products have to be right for this one.
  EXPECT_EQ(bin(pyr_op_umul_high, ~0ull, 3, 64), 2u);

  // The fixed seed makes a failing case come back on each run.
  std::mt19937 rng(148);
  for (int i = 0; i < 40; i++) {
    // The random shift spreads x over short and long values; unshifted words would almost all have
    // their top bits in use and a bit count near 16.
    uint32_t x = rng() >> (rng() % 32), y = rng();
    EXPECT_EQ(un(pyr_op_bit_count, x, 32), uint64_t(__builtin_popcount(x)));
    // Host reference: bit j moves to bit 31 - j, so x = 2 gives 0x40000000.
    uint32_t rev = 0;
    for (int j = 0; j < 32; j++)
      rev |= ((x >> j) & 1) << (31 - j);
    EXPECT_EQ(un(pyr_op_bitfield_reverse, x, 32), rev);
    // The cast widens before the multiplication, so the product is 64 bits and the shift picks its
    // upper word.
    EXPECT_EQ(bin(pyr_op_umul_high, x, y, 32), uint64_t(x) * y >> 32);
    // Going through int32_t first makes the 64-bit operand sign-extended; casting x straight to
    // int64_t would give the unsigned product for values with the top bit set.
    EXPECT_EQ(bin(pyr_op_imul_high, x, y, 32), uint32_t(int64_t(int32_t(x)) * int32_t(y) >> 32));
  }
}

TEST(PyrLowerAlu, SignedZeroMinMax)
{
  pyr_compiler_options o = emulate_all();
  // The two zeros compare equal as floats, so the expected results are checked as bit patterns; a
  // float comparison would accept either sign.
  const uint32_t pz = 0, nz = 0x80000000;
  auto minmax = [&](pyr_op op, uint32_t x, uint32_t y, unsigned n) {
    return fold([&](pyr_builder *b) {
      pyr_def *xs[2] = {k(b, x, 32), k(b, x, 32)}, *ys[2] = {k(b, y, 32), k(b, y, 32)};
      // The builder's setting applies to the instructions built while it is in force. Resetting it
      // after the one min or max keeps the request for zero signs off anything built later.
      b->fp_math_ctrl = 1;
      // With n of 2 both channels hold the same operand pair, and fold returns channel 0, so
      // scalar and vector runs share their expected values.
      pyr_def *r = pyr_build_alu2(b, op, n == 1 ? xs[0] : pyr_vec(b, xs, 2), n == 1 ? ys[0] : pyr_vec(b, ys, 2));
      b->fp_math_ctrl = 0;
      return r;
    }, lower_alu, &o);
  };
  // Scalars take the constant short cuts, vectors the general select.
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(minmax(pyr_op_fmax, nz, pz, n), pz);
    EXPECT_EQ(minmax(pyr_op_fmax, pz, nz, n), pz);
    EXPECT_EQ(minmax(pyr_op_fmin, pz, nz, n), nz);
    EXPECT_EQ(minmax(pyr_op_fmin, nz, pz, n), nz);
    // 0x3f800000 is 1.0 and 0xbf800000 is -1.0. The operands now differ in value, so the zero wins
    // by ordinary comparison and has to come out with its own sign.
    EXPECT_EQ(minmax(pyr_op_fmin, 0x3f800000, nz, n), nz);
    EXPECT_EQ(minmax(pyr_op_fmax, 0xbf800000, pz, n), pz);
  }

  // Non-constant operands: inputs drawn from a few values with both zeros.
  lower_shader s(&o);
  s.b.fp_math_ctrl = 1;
  pyr_def *x = s.in(0), *y = s.in(1);
  s.out(0, pyr_fmax(&s.b, x, y));
  s.out(1, pyr_fmin(&s.b, x, y));
  // A constant zero on one side, here and on the next output, gives the pass something to simplify
  // while the other operand stays unknown.
  s.out(2, pyr_fmin(&s.b, x, pyr_imm_float(&s.b, -0.0f)));
  s.out(3, pyr_fmax(&s.b, pyr_imm_float(&s.b, 0.0f), y));
  // The last fmax is built without the setting, as the control that the pass has to leave as it
  // is.
  s.b.fp_math_ctrl = 0;
  s.out(4, pyr_fmax(&s.b, x, y));
  // Uniformly random words would hardly ever hold two zeros of opposite sign. Drawing from four
  // values makes each of the 16 operand pairs likely to come up.
  s.check.shape_inputs = [](std::mt19937_64 &rng, pyr_interp_memory &mem) {
    static const uint32_t v[] = {0, 0x80000000, 0x3f800000, 0xbf800000};
    std::vector<uint8_t> &d = mem.find(0, 0)->data;
    for (size_t i = 0; i + 4 <= d.size(); i += 4)
      memcpy(&d[i], &v[rng() % 4], 4);
  };
  EXPECT_TRUE(run_pass(s, lower_alu));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_fmax), 3u); // two mm, one untouched
}

TEST(PyrLowerAlu, ShaderWithoutFlagsIsNotWalked)
{
  pyr_compiler_options o = *pyr_test_backend_options();
  // With this option off, none of the back end's settings asks for work on these two operations.
  // The second shader below has the same body and does change, so the option alone makes the
  // difference.
  o.emulate_mul_high = 0;
  lower_shader s(&o);
  s.out(0, pyr_umul_high(&s.b, s.in(0), s.in(1)));
  s.out(1, pyr_bit_count(&s.b, s.in(2)));
  EXPECT_FALSE(run_pass(s, lower_alu));
  // The back end's options expand the high multiplies only.
  lower_shader t;
  t.out(0, pyr_umul_high(&t.b, t.in(0), t.in(1)));
  t.out(1, pyr_bit_count(&t.b, t.in(2)));
  EXPECT_TRUE(run_pass(t, lower_alu));
  EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_alu, pyr_op_umul_high), 0u);
  EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_alu, pyr_op_bit_count), 1u);
}

TEST(PyrLowerFrexp, ThreeSizesAndSpecialValues)
{
  for (unsigned bits : {16u, 32u, 64u}) {
    SCOPED_TRACE(bits);
    auto run = [&](pyr_op op, double x) {
      return fold([&](pyr_builder *b) { return pyr_build_alu1(b, op, pyr_imm_floatN_t(b, x, bits)); },
                  pyr_lower_frexp, nullptr);
    };
    auto as_double = [&](uint64_t v) { return pyr_const_value_as_float(pyr_const_value_for_uint(v, bits), bits); };
    // These inputs and their significands are exact even at 16 bits, so the host's double result
    // serves as the reference for all three sizes. For example, 8.0 splits into 0.5 * 2^4, and
    // 1000.0 into 0.9765625 * 2^10.
    for (double x : {8.0, -3.0, 0.75, 1000.0, -0.0, 0.0}) {
      int e;
      double m = std::frexp(x, &e);
      EXPECT_EQ(int32_t(run(pyr_op_frexp_exp, x)), e) << x;
      uint64_t sig = run(pyr_op_frexp_sig, x);
      EXPECT_EQ(as_double(sig), m) << x;
      // The comparison above treats -0.0 and 0.0 as equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(as_double(sig)), std::signbit(x)) << x;
    }
    // Only the significand is checked, since the C library leaves the exponent of infinities and
    // NaN unspecified. The comparison is on bits because a NaN is unequal to itself.
    for (double x : {INFINITY, -INFINITY, NAN}) {
      uint64_t in = pyr_const_value_as_uint(pyr_const_value_for_float(x, bits), bits);
      EXPECT_EQ(run(pyr_op_frexp_sig, x), in) << x;
    }
  }
  // The exponent of a 64-bit value reads only the high word. (Random inputs
  // would bring denormals, which are left open, and signalling NaNs, which
  // constant evaluation quiets.)
  lower_shader s;
  pyr_def *x = pyr_pack_64_2x32(&s.b, s.in(0, 2));
  s.out(0, pyr_frexp_exp(&s.b, x));
  s.out(1, pyr_frexp_sig(&s.b, x));
  s.out(2, pyr_frexp_sig(&s.b, s.in(1)));
  EXPECT_TRUE(run_pass(s.shader(), pyr_lower_frexp, nullptr));
  // The single low-word read belongs to the 64-bit significand, which needs its lower mantissa
  // bits. A count of 2 would mean that the exponent reads the low word too.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_unpack_64_2x32_split_x), 1u);
}

// Which flrp form a shader's flrp became.
enum class form { left, strict, fast, x_one, x_minus_one, strict_fused, shared_y_fused };

// Recognizes the form from the last instruction inward, by which operand holds what: an fmul in
// operand 0 is strict, an fadd there is one of the forms for x of 1.0 or -1.0, and a value that no
// ALU instruction made is the fast form's bare x. It therefore depends on the operand order
// pyr_lower_flrp emits; swapping the operands of a sum there changes the answer here though the
// arithmetic is the same.
form classify(pyr_def *v)
{
  pyr_instr *i = pyr_def_instr(v);
  if (i->type != pyr_instr_type_alu)
    return form::left;
  pyr_alu_instr *alu = pyr_instr_as_alu(i);
  if (alu->op == pyr_op_flrp)
    return form::left;
  // Two nested fused operations make the strict form. If the addend is something else, the product
  // with y was computed apart, where another flrp can use it too.
  if (alu->op == pyr_op_ffma_weak) {
    pyr_instr *addend = pyr_def_instr(alu->src[2].src.def);
    return addend->type == pyr_instr_type_alu && pyr_instr_as_alu(addend)->op == pyr_op_ffma_weak
               ? form::strict_fused
               : form::shared_y_fused;
  }
  pyr_instr *a = pyr_def_instr(alu->src[0].src.def);
  if (a->type != pyr_instr_type_alu)
    return form::fast;
  pyr_alu_instr *first = pyr_instr_as_alu(a);
  if (first->op == pyr_op_fmul)
    return form::strict;
  if (first->op != pyr_op_fadd)
    return form::fast;
  // Both special forms begin with a sum, and only the one for x of 1.0 negates its second operand.
  pyr_instr *second = pyr_def_instr(first->src[1].src.def);
  return second->type == pyr_instr_type_alu && pyr_instr_as_alu(second)->op == pyr_op_fneg ? form::x_one
                                                                                            : form::x_minus_one;
}

TEST(PyrLowerFlrp, FormChoices)
{
  pyr_compiler_options fma = *pyr_test_backend_options();
  // Fusing matters only where the strict form would be chosen: the last row has these options and
  // still expects the fast form.
  fma.fused_mul_add_32 = 0x1;
  struct row {
    const char *what;
    const pyr_compiler_options *options;
    // x and y: a constant, or NAN for a shader input.
    double x, y;
    // const_t makes t the constant 0.25. The two sharing flags add a second flrp with the same t
    // and the same x or y, which gives the pass a common term to reuse.
    bool const_t, exact, second_sharing_x, second_sharing_y;
    form want;
  } rows[] = {
      {"plain", nullptr, NAN, NAN, false, false, false, false, form::fast},
      {"exponents close", nullptr, 0.0, 1.0, false, false, false, false, form::fast},
      {"exponents 100 apart", nullptr, 1e30, 1.0, false, false, false, false, form::strict},
      {"x is 1.0", nullptr, 1.0, NAN, false, false, false, false, form::x_one},
      {"x is -1.0", nullptr, -1.0, NAN, false, false, false, false, form::x_minus_one},
      {"y is 1.0", nullptr, NAN, 1.0, false, false, false, false, form::strict},
      {"exact", nullptr, NAN, NAN, false, true, false, false, form::strict},
      {"shared x", nullptr, NAN, NAN, false, false, true, false, form::strict},
      {"shared y", nullptr, NAN, NAN, false, false, false, true, form::strict},
      {"constant t", nullptr, NAN, NAN, true, false, false, false, form::strict},
      {"fused, exact", &fma, NAN, NAN, false, true, false, false, form::strict_fused},
      {"fused, shared x", &fma, NAN, NAN, false, false, true, false, form::strict_fused},
      {"fused, shared y", &fma, NAN, NAN, false, false, false, true, form::shared_y_fused},
      {"fused, plain", &fma, NAN, NAN, false, false, false, false, form::fast},
  };
  // The far-apart row shows why the choice matters. With x = 1e30, y = 1 and t = 1, x + t * (y -
  // x) gives 0 because y - x rounds to -1e30, while x * (1 - t) + y * t gives 1.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    lower_shader s(r.options ? r.options : pyr_test_backend_options());
    // NAN marks an operand to be read from the shader's inputs. It has to be tested with isnan, as
    // comparing with NAN is false for NAN itself.
    auto value = [&](double c, unsigned slot) { return std::isnan(c) ? s.in(slot) : pyr_imm_float(&s.b, float(c)); };
    pyr_def *x = value(r.x, 0), *y = value(r.y, 1);
    s.check.ulp = 2;
    s.check.shape_inputs = unit_float_inputs;
    pyr_def *t = r.const_t ? pyr_imm_float(&s.b, 0.25f) : s.in(2);
    // Only the flrp under test is built as exact; the setting is cleared again before the store
    // and a second flrp are built.
    s.b.fp_math_ctrl = r.exact ? 0x38 : 0;
    pyr_def *v = pyr_flrp(&s.b, x, y, t);
    s.b.fp_math_ctrl = 0;
    pyr_intrinsic_instr *store = s.out(0, v);
    if (r.second_sharing_x)
      s.out(1, pyr_flrp(&s.b, x, s.in(3), t));
    if (r.second_sharing_y)
      s.out(1, pyr_flrp(&s.b, s.in(3), y, t));
    // Results are compared through the interpreter only for the exact, unfused row. The other
    // forms may round differently from flrp, so for them the shape of the code is what counts.
    EXPECT_TRUE(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_lower_flrp(sh, 16 | 32 | 64, false); },
                         r.exact && !r.options ? &s.check : nullptr));
    EXPECT_EQ(classify(store->src[0].def), r.want);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_flrp), 0u);
    EXPECT_TRUE(s.shader()->info.flrp_lowered);
    EXPECT_FALSE(pyr_lower_flrp(s.shader(), 16 | 32 | 64, false));
  }
}

TEST(PyrLowerFlrp, SizesOutsideTheMaskStayButTheShaderIsMarked)
{
  lower_shader s;
  // The operand is 16 bits wide and the mask names only 32 and 64, so the flrp has to survive. The
  // return value reports changed instructions, which is why it is false although the shader gets
  // its mark.
  pyr_def *h = pyr_f2f16(&s.b, s.in(0));
  s.out(0, pyr_f2f32(&s.b, pyr_flrp(&s.b, h, h, h)));
  EXPECT_FALSE(pyr_lower_flrp(s.shader(), 32 | 64, false));
  EXPECT_TRUE(s.shader()->info.flrp_lowered);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_flrp), 1u);
  EXPECT_FALSE(pyr_lower_flrp(s.shader(), 0, false));
}

TEST(PyrLowerPack, RowsOnValuesAndTheSkipMask)
{
  const pyr_compiler_options *o = pyr_test_backend_options();
  auto lower = [](pyr_shader *s) { return pyr_lower_pack(s); };
  EXPECT_EQ(fold([](pyr_builder *b) {
    // Element 0 lands in the lowest byte, so 0x01, 0x82, 0x03, 0xf4 read as 0xf4038201. Two of the
    // bytes have their top bit set, which would expose a sign extension spilling into the bytes
    // above.
    pyr_def *bytes[4] = {k(b, 1, 8), k(b, 0x82, 8), k(b, 3, 8), k(b, 0xf4, 8)};
    return pyr_pack_32_4x8(b, pyr_vec(b, bytes, 4));
  }, lower, o), 0xf4038201u);
  // Channel c is bits 16 * c and up: c = 2 takes bits 32 to 47, which are 0x3333.
  for (unsigned c = 0; c < 4; c++)
    EXPECT_EQ(fold([](pyr_builder *b) { return pyr_unpack_64_4x16(b, k(b, 0x4444333322221111ull, 64)); }, lower, o, c),
              0x1111u * (c + 1));
  EXPECT_EQ(fold([](pyr_builder *b) { return pyr_unpack_32_4x8(b, k(b, 0xf4038201u, 32)); }, lower, o, 3), 0xf4u);
  pyr_compiler_options shifts = *o;
  // With this option the pass has to get at bytes some other way than by extracting them, and the
  // result must not change: byte 1 of 0xf4038201 is still 0x82.
  shifts.lower_extract_byte = 1;
  EXPECT_EQ(fold([](pyr_builder *b) { return pyr_unpack_32_4x8(b, k(b, 0xf4038201u, 32)); }, lower, &shifts, 1), 0x82u);
  EXPECT_EQ(fold([](pyr_builder *b) {
    pyr_def *h[4] = {k(b, 1, 16), k(b, 2, 16), k(b, 3, 16), k(b, 4, 16)};
    return pyr_pack_64_4x16(b, pyr_vec(b, h, 4));
  }, lower, o), 0x0004000300020001ull);

  // Skip mask 0x40 keeps pack_32_4x8 only; every row keeps meaning.
  pyr_compiler_options skip = *o;
  skip.skip_lower_packing_ops = 0x40;
  lower_shader s(&skip);
  pyr_def *w = s.in(0, 2);
  // Each output packs what was just unpacked, so it reproduces its input words and a swapped or
  // lost part shows up in the comparison.
  pyr_def *packed = pyr_pack_32_4x8(&s.b, pyr_unpack_32_4x8(&s.b, pyr_channel(&s.b, w, 0)));
  s.out(0, packed);
  s.out(1, pyr_pack_64_2x32(&s.b, pyr_unpack_64_2x32(&s.b, pyr_pack_64_2x32(&s.b, w))));
  s.out(2, pyr_pack_64_4x16(&s.b, pyr_unpack_64_4x16(&s.b, pyr_pack_64_2x32(&s.b, w))));
  s.out(3, pyr_pack_32_2x16(&s.b, pyr_unpack_32_2x16(&s.b, pyr_channel(&s.b, w, 1))));
  EXPECT_TRUE(run_pass(s, lower));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_pack_32_4x8), 1u);
  // Keeping the pack does not keep its inverse: the unpack is chosen separately and still has to
  // go.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_unpack_32_4x8), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_pack_64_2x32), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_unpack_64_4x16), 0u);
}

} // namespace

} // namespace pyr_lower_arith_test
