// The integer, shift, conversion and pack rules through the passes: rows as
// before/after shaders (the interpreter compares each pair on random inputs
// where the rule is exact), flags switching rules, and random constant
// expressions folded with and without the passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../../tests/pyr_opt_test_util.h"
#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_constant_eval.h"

namespace pyr_algebraic_int_conv_test {

namespace {

// --- rows -------------------------------------------------------------------------

struct row_ctx {
  // A reference to the shader that run_row owns; a row_ctx must not outlive it.
  opt_shader &s;
  // Defs that an expectation will compare with, indexed by the k given to keep(). run_row creates
  // four null slots, so k has to be below 4, and a row that expects input k must have kept it.
  std::vector<pyr_def *> in;
  // Input k at `bits`: the low bits of a loaded word, or two words at 64.
  pyr_def *v(unsigned k, unsigned bits)
  {
    // Input k uses word k, and at 64 bits also word k + 4 as the upper half. Input 0 is words 0
    // and 4 and input 2 is words 2 and 6, so inputs 0 to 3 share no word.
    pyr_def *w = s.in(k);
    if (bits == 64)
      return alu(pyr_op_pack_64_2x32_split, w, s.in(k + 4));
    // At 32 bits the loaded word is returned as it is; 8 and 16 bits go through a conversion, so
    // those inputs are themselves ALU results that rules may look into.
    return bits == 32 ? w : pyr_u2uN(&s.b, w, bits);
  }
  pyr_def *alu(pyr_op op, pyr_def *a, pyr_def *b = nullptr, pyr_def *c = nullptr)
  {
    return pyr_build_alu(&s.b, op, a, b, c, nullptr);
  }
  // Takes unsigned bits, so a row writes -1 at any size as ~0ull.
  pyr_def *c(uint64_t x, unsigned bits) { return pyr_imm_intN_t(&s.b, x, bits); }
  pyr_def *f(double x, unsigned bits) { return pyr_imm_floatN_t(&s.b, x, bits); }
};

// What the stored value must be after the pass.
struct expect {
  // Selects which of the later fields are read: op uses o, bits, src, which and value, input uses
  // which, and constant uses value.
  enum kind { op, input, constant } k;
  pyr_op o = pyr_op_mov;
  unsigned bits = 0;  // op: the bit size of its first source, when not 0
  int src = -1;       // op: this source reads input `which`
  unsigned which = 0; // input: the input (movs looked through)
  uint64_t value = 0; // constant; op with src = -2: source `which` holds this constant
};
// These factories fill expect by position, so the order of its fields and these lists must change
// together. A bits of 0 leaves the size unchecked.
expect is_op(pyr_op o, unsigned bits = 0) { return {expect::op, o, bits}; }
// Also checks that source src of the result is the def kept as input which, so the rule must have
// picked the right operand and not just the right operation.
expect op_reads(pyr_op o, int src, unsigned which) { return {expect::op, o, 0, src, which}; }
// The -2 marks the constant form, in which the which field holds the source index instead of an
// input number.
expect op_const(pyr_op o, unsigned src, uint64_t v) { return {expect::op, o, 0, -2, src, v}; }
expect op_const1(pyr_op o, uint64_t v) { return op_const(o, 1, v); }
expect is_input(unsigned which) { return {expect::input, pyr_op_mov, 0, -1, which}; }
expect is_const(uint64_t v) { return {expect::constant, pyr_op_mov, 0, -1, 0, v}; }

// Also filled by position. Three bools in a row are easy to swap: late picks the pass, fold runs
// constant folding after it, and check asks for the comparison on random inputs.
struct row {
  const char *what;
  std::function<void(pyr_compiler_options &)> options;
  uint32_t fc;
  // check is off for rows where the rewrite may change a result, such as a clamp without a NaN
  // guard; fold is on where the wanted constant is computed by the replacement.
  bool late, fold, check; // check: the interpreter compares before and after
  std::function<pyr_def *(row_ctx &)> build;
  expect want;
};

// Follows source 0 of movs until it meets another instruction. Swizzles are not looked at, so a
// mov that picks one component of a vector resolves to the whole vector; the v.x row in the pack
// test depends on that.
pyr_def *chase_movs(pyr_def *d)
{
  while (pyr_def_instr(d)->type == pyr_instr_type_alu && pyr_instr_as_alu(pyr_def_instr(d))->op == pyr_op_mov)
    d = pyr_instr_as_alu(pyr_def_instr(d))->src[0].src.def;
  return d;
}

// For a def that is no constant this returns 0xfffffffffffffffe, a value that none of the rows
// expects, so the comparison fails instead of needing a separate error path.
uint64_t const_bits(pyr_def *d, unsigned k = 0)
{
  pyr_instr *p = pyr_def_instr(d);
  if (p->type != pyr_instr_type_load_const)
    return ~uint64_t(0) - 1;
  // The 64-bit case is separate because shifting a 64-bit one by 64 is undefined. At 1 bit the
  // mask is 1, so a true boolean reads as 1, as the shift-guard rows expect.
  const uint64_t m = d->bit_size >= 64 ? ~uint64_t(0) : (uint64_t(1) << d->bit_size) - 1;
  return pyr_const_value_as_uint(pyr_instr_as_load_const(p)->value[k], d->bit_size) & m;
}

// Builds the row's expression, stores it to output 0, runs the pass through run_pass and then
// inspects what the store reads. The store serves as the fixed point: its source is rewritten
// while the instruction stays.
void run_row(const row &r)
{
  // Adds the row's name to any failure below, which would otherwise point at the same few lines
  // for the whole table.
  SCOPED_TRACE(r.what);
  opt_shader s;
  // Lives on this stack frame while the shader holds its address, so everything that reads the
  // options has to happen before run_row returns.
  pyr_compiler_options o = {};
  // The constant none is an empty std::function, and calling one throws; this test makes it mean
  // default options.
  if (r.options)
    r.options(o);
  s.b.shader->options = &o;
  s.b.shader->info.float_controls_execution_mode = r.fc;
  row_ctx ctx{s, {}};
  for (unsigned k = 0; k < 4; k++)
    ctx.in.push_back(nullptr);
  pyr_def *root = r.build(ctx);
  pyr_intrinsic_instr *store = s.out(0, root);
  // One step of the row's pass. With fold set, constant folding follows and its progress counts as
  // well, so constants that a replacement spells out as arithmetic are reduced before the
  // expectation looks at them.
  auto pass = [&](pyr_shader *sh) {
    bool p = r.late ? pyr_opt_algebraic_late(sh) : pyr_opt_algebraic(sh);
    if (r.fold)
      p |= pyr_opt_constant_folding(sh);
    return p;
  };
  // A null third argument leaves out the comparison of results, for rows whose check is false.
  run_pass(s.shader(), pass, r.check ? &s.check : nullptr);
  // Read from the store again and not from root, which the pass may have replaced.
  pyr_def *got = chase_movs(store->src[0].def);
  const expect &e = r.want;
  switch (e.k) {
  // Movs are skipped on both sides, since a rule that yields its operand may leave a mov in its
  // place.
  case expect::input: EXPECT_EQ(got, chase_movs(ctx.in[e.which])); break;
  case expect::constant: EXPECT_EQ(const_bits(got), e.value); break;
  case expect::op: {
    pyr_instr *p = pyr_def_instr(got);
    // An ASSERT and not an EXPECT, because it leaves the function before the cast below; a
    // constant or an input has no ALU instruction to inspect.
    ASSERT_EQ(p->type, pyr_instr_type_alu);
    pyr_alu_instr *a = pyr_instr_as_alu(p);
    // Compares names and not enum values so that a failure prints readable operations.
    EXPECT_STREQ(pyr_op_infos[a->op].name, pyr_op_infos[e.o].name);
    // After a wrong operation the source checks would index operands that it may not have, so the
    // one failure above is enough.
    if (a->op != e.o)
      break;
    if (e.bits) {
      // The size is taken from the first source because a compare yields a 1-bit result whatever
      // it compares, which would hide a narrowing from 64 to 8 bits.
      EXPECT_EQ(a->src[0].src.def->bit_size, e.bits);
    }
    if (e.src >= 0) {
      EXPECT_EQ(chase_movs(a->src[e.src].src.def), chase_movs(ctx.in[e.which]));
    }
    if (e.src == -2) {
      EXPECT_EQ(const_bits(a->src[e.which].src.def), e.value);
    }
    break;
  }
  }
}

// Keeps input k for the expectation.
pyr_def *keep(row_ctx &c, unsigned k, pyr_def *d)
{
  // Records the def and returns it, so that a build can mark an operand in the middle of an
  // expression.
  c.in[k] = d;
  return d;
}

using opts = std::function<void(pyr_compiler_options &)>;
// Left empty on purpose; run_row then keeps the zeroed options.
const opts none;
const opts bitops = [](pyr_compiler_options &o) { o.lower_bitops = true; };

TEST(PyrAlgebraicRows, IntegerArithmetic)
{
  // A masked sum of absolute byte differences: bytes where a is 0 add nothing.
  auto masked_sad = [](unsigned skip_mask_of) {
    // skip_mask_of names the byte whose zero test looks at its neighbour instead. The loop runs
    // over 0 to 3, so 4 never matches and gives the correct form.
    return [=](row_ctx &c) {
      pyr_def *a = keep(c, 0, c.v(0, 32)), *b = c.v(1, 32);
      pyr_def *sum = nullptr;
      for (unsigned j = 0; j < 4; j++) {
        pyr_def *x = c.alu(pyr_op_extract_u8, a, c.c(j, 32)), *y = c.alu(pyr_op_extract_u8, b, c.c(j, 32));
        // With skip_mask_of = 2, byte 2 of a is tested through byte (2 + 1) % 4 = 3, while its
        // difference still uses byte 2. The expression is then no masked sum, and the iadd has to
        // stay.
        pyr_def *test = c.alu(pyr_op_extract_u8, a, c.c(j == skip_mask_of ? (j + 1) % 4 : j, 32));
        pyr_def *d = c.alu(pyr_op_bcsel, c.alu(pyr_op_ieq, test, c.c(0, 32)), c.c(0, 32), c.alu(pyr_op_uabs_usub, x, y));
        // The first term starts the sum as it is. Starting from a constant 0 would put an extra
        // iadd into the chain that the rule has to match.
        sum = sum ? c.alu(pyr_op_iadd, sum, d) : d;
      }
      return c.alu(pyr_op_iadd, sum, c.v(2, 32));
    };
  };
  const opts msad = [](pyr_compiler_options &o) { o.has_msad = true; };
  // The umod rows need folding: the rule subtracts 1 from the power of two, and folding turns 8 -
  // 1 into the mask 7 at 8 bits, or (1 << 40) - 1 at 64 bits. For the 64-bit imul by 0x11, a * 17
  // is (a << 4) + a, hence an iadd at the root.
  const row rows[] = {
      {"has_msad: the masked byte SAD becomes msad_4x8", msad, 0, false, false, true, masked_sad(4),
       op_reads(pyr_op_msad_4x8, 0, 0)},
      {"without has_msad the sum stays", none, 0, false, false, true, masked_sad(4), is_op(pyr_op_iadd)},
      {"a byte tested against the wrong mask is no msad", msad, 0, false, false, true, masked_sad(2),
       is_op(pyr_op_iadd)},
      {"iadd(a, 0) -> a", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_iadd, keep(c, 0, c.v(0, 32)), c.c(0, 32)); }, is_input(0)},
      {"imul(a, 0) -> 0", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 16), c.c(0, 16)); }, is_const(0)},
      {"imul(a, -1) -> ineg(a)", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 32), c.c(~0ull, 32)); }, is_op(pyr_op_ineg)},
      {"udiv(a, 1) -> a", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_udiv, keep(c, 0, c.v(0, 8)), c.c(1, 8)); }, is_input(0)},
      {"imod(a, -1) -> 0", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_imod, c.v(0, 64), c.c(~0ull, 64)); }, is_const(0)},
      {"ineg(ineg(a)) -> a, not a canonicalize", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ineg, c.alu(pyr_op_ineg, keep(c, 0, c.v(0, 16)))); }, is_input(0)},
      {"iadd(ineg(a), a) -> 0", none, 0, false, false, true,
       [](row_ctx &c) {
         // Shared, because the negation and the plain operand have to be the same value to cancel.
         pyr_def *a = c.v(0, 32);
         return c.alu(pyr_op_iadd, c.alu(pyr_op_ineg, a), a);
       },
       is_const(0)},
      {"iadd(imul(a, b), imul(a, c)) -> imul(a, iadd(b, c))", none, 0, false, false, true,
       [](row_ctx &c) {
         pyr_def *a = keep(c, 0, c.v(0, 32)), *b = c.v(1, 32), *d = c.v(2, 32);
         return c.alu(pyr_op_iadd, c.alu(pyr_op_imul, a, b), c.alu(pyr_op_imul, a, d));
       },
       op_reads(pyr_op_imul, 0, 0)},
      {"imul by a power of two becomes a shift", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 32), c.c(8, 32)); }, is_op(pyr_op_ishl)},
      {"lower_bitops: imul by a power of two stays", bitops, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 32), c.c(8, 32)); }, is_op(pyr_op_imul)},
      {"lower_bitops: ishl by a constant becomes imul", bitops, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ishl, c.v(0, 32), c.c(3, 32)); }, is_op(pyr_op_imul)},
      {"ishl by a constant stays a shift", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ishl, c.v(0, 32), c.c(3, 32)); }, is_op(pyr_op_ishl)},
      {"64-bit imul by two bits: shifts and an add", [](auto &o) { o.int64_lowering_mask = 0x1; }, 0, false, false,
       true, [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 64), c.c(0x11, 64)); }, is_op(pyr_op_iadd)},
      {"64-bit imul by two bits, shifts lowered too", [](auto &o) { o.int64_lowering_mask = 0x801; }, 0, false,
       false, true, [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 64), c.c(0x11, 64)); }, is_op(pyr_op_imul)},
      {"8-bit 128 matches the pattern constant 0x80", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_imul, c.v(0, 8), c.c(0x80, 8)); }, is_op(pyr_op_ishl)},
      {"32-bit pattern -1 matches 0xffffffff", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_umax, c.v(0, 32), c.c(0xffffffffu, 32)); }, is_const(0xffffffffu)},
      {"a sizeless rule builds -1 at 8 bits", none, 0, false, true, true,
       [](row_ctx &c) { return c.alu(pyr_op_umod, c.v(0, 8), c.c(8, 8)); }, op_const1(pyr_op_iand, 7)},
      {"and at 64 bits", none, 0, false, true, true,
       [](row_ctx &c) { return c.alu(pyr_op_umod, c.v(0, 64), c.c(1ull << 40, 64)); },
       op_const1(pyr_op_iand, (1ull << 40) - 1)},
      {"lower_hadd: uhadd becomes logic", [](auto &o) { o.lower_hadd = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_uhadd, c.v(0, 16), c.v(1, 16)); }, is_op(pyr_op_iadd)},
      {"lower_hadd leaves 64-bit halving adds", [](auto &o) { o.lower_hadd = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_uhadd, c.v(0, 64), c.v(1, 64)); }, is_op(pyr_op_uhadd)},
      {"lower_uadd_sat: uadd_sat becomes a select", [](auto &o) { o.lower_uadd_sat = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_uadd_sat, c.v(0, 8), c.v(1, 8)); }, is_op(pyr_op_bcsel)},
      {"lower_iadd_sat: isub_sat becomes selects", [](auto &o) { o.lower_iadd_sat = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_isub_sat, c.v(0, 16), c.v(1, 16)); }, is_op(pyr_op_bcsel)},
      {"late: has_iadd3 forms iadd3", [](auto &o) { o.has_iadd3 = true; }, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_iadd, c.alu(pyr_op_iadd, c.v(0, 32), c.v(1, 32)), c.v(2, 32)); },
       is_op(pyr_op_iadd3)},
      {"late: no iadd3 without the flag", none, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_iadd, c.alu(pyr_op_iadd, c.v(0, 32), c.v(1, 32)), c.v(2, 32)); },
       is_op(pyr_op_iadd)},
      {"late: has_imad forms imad", [](auto &o) { o.has_imad = true; }, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_iadd, c.alu(pyr_op_imul, c.v(0, 32), c.v(1, 32)), c.v(2, 32)); },
       is_op(pyr_op_imad)},
      {"late: 64-bit iadd3 follows int64_lowering_mask", [](auto &o) {
         // The iadd3 option is on here too, so the expected iadd shows that the 64-bit mask
         // overrides it.
         o.has_iadd3 = true;
         o.int64_lowering_mask = 0x2000000;
       },
       0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_iadd, c.alu(pyr_op_iadd, c.v(0, 64), c.v(1, 64)), c.v(2, 64)); },
       is_op(pyr_op_iadd)},
  };
  for (const row &r : rows)
    run_row(r);
}

TEST(PyrAlgebraicRows, IntegerCompares)
{
  const opts cmp8 = [](pyr_compiler_options &o) { o.has_cmp8 = true; };
  const opts cmp16 = [](pyr_compiler_options &o) { o.has_cmp16 = true; };
  // Compares two inputs of the given size after widening both with the same conversion. Whether
  // the compare moves to a smaller size then depends on the options alone.
  auto widened = [](pyr_op cmp, pyr_op conv, unsigned from) {
    // For ilt over u2u32 the expected compare is ult. Zero-extended bytes are not negative at 32
    // bits, so 200 is above 100 there; at a smaller size, 200 could be read as negative, and the
    // unsigned form avoids that.
    return [=](row_ctx &c) { return c.alu(cmp, c.alu(conv, c.v(0, from)), c.alu(conv, c.v(1, from))); };
  };
  // In the ushr row, a >> 5 is 0 for values up to 31 and 1 for 32, so the test against 0 equals a
  // < 32.
  const row rows[] = {
      {"has_cmp8: ine of i2i64 of 8-bit values at 8 bits", cmp8, 0, false, false, true,
       widened(pyr_op_ine, pyr_op_i2i64, 8), is_op(pyr_op_ine, 8)},
      {"no narrowing without has_cmp8", none, 0, false, false, true, widened(pyr_op_ine, pyr_op_i2i64, 8),
       is_op(pyr_op_ine, 64)},
      {"has_cmp16: 8-bit values compared at 16 bits", cmp16, 0, false, false, true,
       widened(pyr_op_ilt, pyr_op_u2u32, 8), is_op(pyr_op_ult, 16)},
      {"has_cmp8 does not narrow 16-bit values", cmp8, 0, false, false, true, widened(pyr_op_ult, pyr_op_u2u32, 16),
       is_op(pyr_op_ult, 32)},
      {"ieq(iand(a, 4), 4) -> ine(iand(a, 4), 0)", none, 0, false, false, true,
       [](row_ctx &c) {
         pyr_def *four = c.c(4, 32); // one constant: the pattern's b is one value
         return c.alu(pyr_op_ieq, c.alu(pyr_op_iand, c.v(0, 32), four), four);
       },
       is_op(pyr_op_ine)},
      {"64-bit sign-bit test -> ige(a, 0)", none, 0, false, false, true,
       [](row_ctx &c) {
         // The one constant is both mask and comparand. The masked value differs from it exactly
         // when the sign bit is clear, which is a >= 0 as a signed compare.
         pyr_def *sign = c.c(1ull << 63, 64);
         return c.alu(pyr_op_ine, c.alu(pyr_op_iand, c.v(0, 64), sign), sign);
       },
       is_op(pyr_op_ige, 64)},
      {"ieq(ushr(a, 5), 0) -> ult(a, 32)", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ieq, c.alu(pyr_op_ushr, c.v(0, 16), c.c(5, 32)), c.c(0, 16)); },
       is_op(pyr_op_ult, 16)},
      {"ult(bcsel(a, b, 7), 9) -> bcsel of compares", none, 0, false, false, true,
       [](row_ctx &c) {
         // A select needs a 1-bit condition, so the loaded word is compared with 0 first.
         pyr_def *cond = c.alu(pyr_op_ine, c.v(0, 32), c.c(0, 32));
         // Moving the compare into the arms leaves 7 < 9 on one side, which needs no run-time
         // input; the other arm still compares the loaded word with 9.
         return c.alu(pyr_op_ult, c.alu(pyr_op_bcsel, cond, c.v(1, 32), c.c(7, 32)), c.c(9, 32));
       },
       is_op(pyr_op_bcsel)},
      {"64-bit compares against 0 through the halves", [](auto &o) { o.int64_lowering_mask = 0x20; }, 0, false,
       false, true, [](row_ctx &c) { return c.alu(pyr_op_ieq, c.v(0, 64), c.c(0, 64)); }, is_op(pyr_op_ieq, 32)},
      {"late: has_bit_test forms bitnz", [](auto &o) { o.has_bit_test = true; }, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ine, c.alu(pyr_op_iand, c.v(0, 32), c.c(16, 32)), c.c(0, 32)); },
       is_op(pyr_op_bitnz)},
  };
  for (const row &r : rows)
    run_row(r);
}

TEST(PyrAlgebraicRows, ShiftsAndBitfields)
{
  // ishl(ishl(a, 16), c) and ishr(ishr(a, 16), c) with counts summing to 31,
  // 32, 33: the guard of the left shifts folds to true or false.
  auto shifts = [](pyr_op op, unsigned c2) {
    // The first count is 16, so c2 values of 15, 16 and 17 give the sums 31, 32 and 33. From 32
    // on, the two left shifts or unsigned right shifts leave 0, so the folded guard is 0. Signed
    // right shifts leave copies of the sign from 31 on, hence the clamp to 31.
    return [=](row_ctx &c) { return c.alu(op, c.alu(op, c.v(0, 32), c.c(16, 32)), c.c(c2, 32)); };
  };
  auto msb_rev_idiom = [](row_ctx &c) {
    // For a = 1 the highest set bit is 0 and the result is 31; for a = 0x80000000 it is 31 - 31 =
    // 0. Zero has no set bit, so the select returns -1 for it.
    pyr_def *a = c.v(0, 32);
    return c.alu(pyr_op_bcsel, c.alu(pyr_op_ieq, a, c.c(0, 32)), c.c(uint64_t(-1), 32),
                 c.alu(pyr_op_iadd, c.c(31, 32), c.alu(pyr_op_ineg, c.alu(pyr_op_ufind_msb, a))));
  };
  // The reversal idioms as shaders write them: swap halves, bytes, nibbles,
  // pairs and bits (combined with `comb`), or bits first and halves last.
  // `typo` spoils the nibble mask, which must stop the match.
  auto reverse_halves_first = [](pyr_op comb, bool typo) {
    return [=](row_ctx &c) {
      pyr_def *a = keep(c, 0, c.v(0, 32));
      pyr_def *v = c.alu(comb, c.alu(pyr_op_ishl, a, c.c(16, 32)), c.alu(pyr_op_ushr, a, c.c(16, 32)));
      // Only the lower masks are listed; the upper ones are derived in the loop. The spoiled
      // nibble mask has one extra bit, 0x10, in its lowest byte.
      const struct { unsigned s; uint32_t lo; } steps[] = {
          {8, 0x00ff00ff}, {4, typo ? 0x0f0f0f1fu : 0x0f0f0f0fu}, {2, 0x33333333}, {1, 0x55555555}};
      for (const auto &st : steps) {
        // The upper nibble mask is spelled out so that typo spoils the lower mask alone; the
        // complement of 0x0f0f0f1f would spoil both.
        const uint32_t hi = st.s == 4 ? 0xf0f0f0f0u : ~st.lo;
        // With v = 0x11223344 at the byte step, the left part is 0x22004400 and the right part
        // 0x00110033, together 0x22114433. The correct masks share no bit, so ior and iadd give
        // the same value and either may serve as comb.
        v = c.alu(comb, c.alu(pyr_op_iand, c.alu(pyr_op_ishl, v, c.c(st.s, 32)), c.c(hi, 32)),
                  c.alu(pyr_op_iand, c.alu(pyr_op_ushr, v, c.c(st.s, 32)), c.c(st.lo, 32)));
      }
      return v;
    };
  };
  auto reverse_bits_first = [](row_ctx &c) {
    pyr_def *v = keep(c, 0, c.v(0, 32));
    // The same masks as above, in the opposite order; entry k belongs to the shift by 1 << k, that
    // is 1, 2, 4 and 8.
    const uint32_t lo[] = {0x55555555, 0x33333333, 0x0f0f0f0f, 0x00ff00ff};
    for (unsigned k = 0; k < 4; k++) {
      const uint32_t s = 1u << k;
      v = c.alu(pyr_op_ior, c.alu(pyr_op_iand, c.alu(pyr_op_ushr, v, c.c(s, 32)), c.c(lo[k], 32)),
                c.alu(pyr_op_iand, c.alu(pyr_op_ishl, v, c.c(s, 32)), c.c(~lo[k], 32)));
    }
    // The halves need no masks, since a shift by 16 in a 32-bit value already drops the other
    // half.
    return c.alu(pyr_op_ior, c.alu(pyr_op_ushr, v, c.c(16, 32)), c.alu(pyr_op_ishl, v, c.c(16, 32)));
  };
  const opts lower_reverse = [](pyr_compiler_options &o) { o.lower_bitfield_reverse = true; };
  // The three ishl guard rows, the ushr one and the ishr clamps set fold, as the guard or clamp is
  // arithmetic on the two counts and becomes a constant through folding.
  const row rows[] = {
      {"halves first, or: bitfield_reverse", none, 0, false, false, true, reverse_halves_first(pyr_op_ior, false),
       op_reads(pyr_op_bitfield_reverse, 0, 0)},
      {"halves first, add: bitfield_reverse", none, 0, false, false, true,
       reverse_halves_first(pyr_op_iadd, false), op_reads(pyr_op_bitfield_reverse, 0, 0)},
      {"bits first: bitfield_reverse", none, 0, false, false, true, reverse_bits_first,
       op_reads(pyr_op_bitfield_reverse, 0, 0)},
      {"lower_bitfield_reverse keeps the idiom", lower_reverse, 0, false, false, true, reverse_bits_first,
       is_op(pyr_op_ior)},
      {"a wrong mask is no reversal", none, 0, false, false, true, reverse_halves_first(pyr_op_ior, true),
       is_op(pyr_op_ior)},
      {"ishl guard, sum 31", none, 0, false, true, true, shifts(pyr_op_ishl, 15), op_const(pyr_op_bcsel, 0, 1)},
      {"ishl guard, sum 32", none, 0, false, true, true, shifts(pyr_op_ishl, 16), op_const(pyr_op_bcsel, 0, 0)},
      {"ishl guard, sum 33", none, 0, false, true, true, shifts(pyr_op_ishl, 17), op_const(pyr_op_bcsel, 0, 0)},
      {"ushr guard, sum 32", none, 0, false, true, true, shifts(pyr_op_ushr, 16), op_const(pyr_op_bcsel, 0, 0)},
      {"ishr clamp, sum 31", none, 0, false, true, true, shifts(pyr_op_ishr, 15), op_const1(pyr_op_ishr, 31)},
      {"ishr clamp, sum 32", none, 0, false, true, true, shifts(pyr_op_ishr, 16), op_const1(pyr_op_ishr, 31)},
      {"ishr clamp, sum 33", none, 0, false, true, true, shifts(pyr_op_ishr, 17), op_const1(pyr_op_ishr, 31)},
      {"8-bit ishl(ushr(a, 3), 3) -> iand(a, 0xf8)", none, 0, false, true, true,
       [](row_ctx &c) {
         // Shifting right and then left by 3 clears the low three bits, so 0xff becomes 0xf8. The
         // rule's mask is at 8 bits, and const_bits() trims it to that size for the comparison.
         pyr_def *three = c.c(3, 32);
         return c.alu(pyr_op_ishl, c.alu(pyr_op_ushr, c.v(0, 8), three), three);
       },
       op_const1(pyr_op_iand, 0xf8)},
      {"extract_i16(a, 0) with only the low 16 bits used -> a", none, 0, false, false, true,
       [](row_ctx &c) {
         // The iand keeps bits 0 to 14, which the extract copies from a unchanged; the sign
         // extension affects bits 16 and up. So the iand can read a directly, as the expectation
         // on its source 0 demands.
         return c.alu(pyr_op_iand, c.alu(pyr_op_extract_i16, keep(c, 0, c.v(0, 32)), c.c(0, 32)), c.c(0x7fff, 32));
       },
       op_reads(pyr_op_iand, 0, 0)},
      {"bfm(a, iand(31, b)) -> bfm(a, b)", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_bfm, c.v(0, 32), c.alu(pyr_op_iand, c.c(31, 32), keep(c, 1, c.v(1, 32)))); },
       op_reads(pyr_op_bfm, 1, 1)},
      {"16-bit ushr by 8 -> extract_u8", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ushr, c.v(0, 16), c.c(8, 32)); }, is_op(pyr_op_extract_u8)},
      {"the 16-bit rule does not match 32 bits", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ushr, c.v(0, 32), c.c(8, 32)); }, is_op(pyr_op_ushr)},
      {"lower_extract_byte: no extract", [](auto &o) { o.lower_extract_byte = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ushr, c.v(0, 16), c.c(8, 32)); }, is_op(pyr_op_ushr)},
      {"without rotates: urol becomes shifts", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_urol, c.v(0, 16), c.v(1, 32)); }, is_op(pyr_op_ior)},
      {"has_rotate16 keeps urol", [](auto &o) { o.has_rotate16 = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_urol, c.v(0, 16), c.v(1, 32)); }, is_op(pyr_op_urol)},
      {"lower_bitfield_extract8: extract by shifts", [](auto &o) { o.lower_bitfield_extract8 = true; }, 0, false,
       false, true,
       [](row_ctx &c) {
         // Masking with 7 keeps offset and width in 0 to 7, below the operand's 8 bits, so that
         // the interpreter's random inputs stay in that range.
         return c.alu(pyr_op_ubitfield_extract, c.v(0, 8), c.alu(pyr_op_iand, c.v(1, 32), c.c(7, 32)),
                      c.alu(pyr_op_iand, c.v(2, 32), c.c(7, 32)));
       },
       is_op(pyr_op_bcsel)},
      {"lower_find_lsb: find_lsb of the lowest bit", [](auto &o) { o.lower_find_lsb = true; }, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_find_lsb, c.v(0, 32)); }, is_op(pyr_op_ufind_msb)},
      {"has_find_msb_rev: 31 - ufind_msb(a) guarded for 0 -> ufind_msb_rev",
       [](auto &o) { o.has_find_msb_rev = true; }, 0, false, false, true, msb_rev_idiom, is_op(pyr_op_ufind_msb_rev)},
      {"without has_find_msb_rev the guarded idiom stays", none, 0, false, false, true, msb_rev_idiom,
       is_op(pyr_op_bcsel)},
      {"has_shfr: ior(ushr(b, 8), ishl(a, 24)) -> shfr(a, b, 8)", [](auto &o) { o.has_shfr = true; }, 0, false, false,
       true,
       [](row_ctx &c) {
         // The counts add up to 32, so the parts fill a word without overlap. For a = 0xaabbccdd
         // and b = 0x11223344 they are 0xdd000000 and 0x00112233, giving 0xdd112233.
         return c.alu(pyr_op_ior, c.alu(pyr_op_ushr, c.v(1, 32), c.c(8, 32)), c.alu(pyr_op_ishl, c.v(0, 32), c.c(24, 32)));
       },
       is_op(pyr_op_shfr)},
      {"late: ishl(a, 16) -> insert_u16(a, 1)", none, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_ishl, c.v(0, 32), c.c(16, 32)); }, is_op(pyr_op_insert_u16)},
  };
  for (const row &r : rows)
    run_row(r);
}

TEST(PyrAlgebraicRows, Conversions)
{
  const opts f2u_sat = [](pyr_compiler_options &o) { o.has_f2u_sat = true; };
  const opts f2i_sat = [](pyr_compiler_options &o) { o.has_f2i_sat = true; };
  const opts rtz = [](pyr_compiler_options &o) { o.prefer_f2f16_rtz = true; };
  // An upper clamp without a NaN guard. The row that forms the saturating conversion from it turns
  // check off, while the row without the option changes nothing inexact and keeps it on.
  auto f2u8_min = [](row_ctx &c) { return c.alu(pyr_op_f2u8, c.alu(pyr_op_fmin, c.v(0, 32), c.f(255.0, 32))); };
  auto f2u8_guarded = [](row_ctx &c) {
    // fneu(a, a) holds for NaN alone, so NaN becomes 0.0 before the conversion. That settles the
    // one input on which the plain clamp and the saturating form could differ, and the row can be
    // checked.
    pyr_def *a = c.v(0, 32);
    return c.alu(pyr_op_f2u8, c.alu(pyr_op_bcsel, c.alu(pyr_op_fneu, a, a), c.f(0.0, 32),
                                    c.alu(pyr_op_fmin, a, c.f(255.0, 32))));
  };
  // A two-component conversion. When it is scalarised the store reads a vec2 of two scalar
  // conversions, so the root operation tells the two outcomes apart.
  auto vec2_f2f16 = [](row_ctx &c) { return c.alu(pyr_op_f2f16, pyr_vec2(&c.s.b, c.v(0, 32), c.v(1, 32))); };
  const row rows[] = {
      {"i2i8(i2i64(a of 8 bits)) -> a", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_i2i8, c.alu(pyr_op_i2i64, keep(c, 0, c.v(0, 8)))); }, is_input(0)},
      {"u2u32(u2u8(a of 8 bits)) -> u2u32(a)", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_u2u32, c.alu(pyr_op_u2u8, keep(c, 0, c.v(0, 8)))); },
       op_reads(pyr_op_u2u32, 0, 0)},
      {"f2f32(f2f64(a of 32 bits)) -> fcanonicalize(a)", none, PYR_FC_FLUSH_DENORMS_32, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_f2f32, c.alu(pyr_op_f2f64, keep(c, 0, c.v(0, 32)))); },
       op_reads(pyr_op_fcanonicalize, 0, 0)},
      {"i2i8(a of 8 bits) -> a", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_i2i8, keep(c, 0, c.v(0, 8))); }, is_input(0)},
      {"f2u16(f2fmp(a)) -> f2u16(a)", none, 0, false, false, false,
       [](row_ctx &c) { return c.alu(pyr_op_f2u16, c.alu(pyr_op_f2fmp, keep(c, 0, c.v(0, 32)))); },
       op_reads(pyr_op_f2u16, 0, 0)},
      {"i2f32(u2u32(a of 16 bits)) -> u2f32(a)", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_i2f32, c.alu(pyr_op_u2u32, c.v(0, 16))); }, is_op(pyr_op_u2f32, 16)},
      {"flag 175: a vec2 f2f16 is scalarised", none, 0, false, false, true, vec2_f2f16, is_op(pyr_op_vec2)},
      {"with has_vec2_16bit it stays", [](auto &o) { o.has_vec2_16bit = true; }, 0, false, false, true, vec2_f2f16,
       is_op(pyr_op_f2f16)},
      {"late: has_f2u_sat forms f2u8_sat", f2u_sat, 0, true, false, false, f2u8_min, is_op(pyr_op_f2u8_sat)},
      {"late: not without has_f2u_sat", none, 0, true, false, true, f2u8_min, is_op(pyr_op_f2u8)},
      {"late: the NaN-guarded form is exact", f2u_sat, 0, true, false, true, f2u8_guarded, is_op(pyr_op_f2u8_sat)},
      {"late: has_f2i_sat forms f2i16_sat", f2i_sat, 0, true, false, false,
       [](row_ctx &c) {
         // The bounds are those of a signed 16-bit integer. As no select handles NaN here, the row
         // leaves check off, unlike the guarded 32-bit one below.
         pyr_def *lo = c.alu(pyr_op_fmax, c.v(0, 32), c.f(-32768.0, 32));
         return c.alu(pyr_op_f2i16, c.alu(pyr_op_fmin, lo, c.f(32767.0, 32)));
       },
       is_op(pyr_op_f2i16_sat)},
      {"late: the NaN-guarded clamp is exact", f2i_sat, 0, true, false, true,
       [](row_ctx &c) {
         // Uses 64-bit floats because the upper bound 2147483647 has 31 significant bits, more
         // than a 32-bit float can hold; there it would round to 2147483648.
         pyr_def *a = c.v(0, 64);
         pyr_def *clamp = c.alu(pyr_op_fmin, c.alu(pyr_op_fmax, a, c.f(-2147483648.0, 64)), c.f(2147483647.0, 64));
         return c.alu(pyr_op_f2i32, c.alu(pyr_op_bcsel, c.alu(pyr_op_fneu, a, a), c.f(0.0, 64), clamp));
       },
       is_op(pyr_op_f2i32_sat)},
      {"late: the mediump f2fmp becomes f2f16", none, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_f2fmp, c.v(0, 32)); }, is_op(pyr_op_f2f16)},
      {"late: keep_mediump_conversions keeps f2fmp", [](auto &o) { o.keep_mediump_conversions = true; }, 0, true,
       false, true, [](row_ctx &c) { return c.alu(pyr_op_f2fmp, c.v(0, 32)); }, is_op(pyr_op_f2fmp)},
      {"late: i2imp becomes i2i16, never u2u16", none, 0, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_i2imp, c.v(0, 32)); }, is_op(pyr_op_i2i16)},
      {"late: prefer_f2f16_rtz", rtz, 0, true, false, false, [](row_ctx &c) { return c.alu(pyr_op_f2f16, c.v(0, 32)); },
       is_op(pyr_op_f2f16_rtz)},
      {"late: not with round-to-nearest-16", rtz, PYR_FC_ROUND_NEAREST_16, true, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_f2f16, c.v(0, 32)); }, is_op(pyr_op_f2f16)},
  };
  for (const row &r : rows)
    run_row(r);
}

TEST(PyrAlgebraicRows, PackAndUnpack)
{
  const opts split = [](pyr_compiler_options &o) { o.lower_pack_split = true; };
  const row rows[] = {
      {"pack_64_2x32_split(unpack x, unpack y) -> a", none, 0, false, false, true,
       [](row_ctx &c) {
         // Both halves are taken from this one def, and the expectation wants the store to read it
         // again. As v() builds it from two words with the same pack operation, comparing defs
         // tells the original from a rebuilt pack.
         pyr_def *a = keep(c, 0, c.v(0, 64));
         return c.alu(pyr_op_pack_64_2x32_split, c.alu(pyr_op_unpack_64_2x32_split_x, a),
                      c.alu(pyr_op_unpack_64_2x32_split_y, a));
       },
       is_input(0)},
      {"unpack_64_2x32_split_x(pack_64_2x32(v)) -> v.x", none, 0, false, false, true,
       [](row_ctx &c) {
         // Loads two components with in() directly, since v() makes scalars. The result is a mov
         // of v.x, which chase_movs() resolves to the vector v.
         pyr_def *v = keep(c, 0, c.s.in(0, 2));
         return c.alu(pyr_op_unpack_64_2x32_split_x, c.alu(pyr_op_pack_64_2x32, v));
       },
       is_input(0)},
      {"pack_32_2x16(vec2(unpack x, unpack y)) -> a", none, 0, false, false, true,
       [](row_ctx &c) {
         // The two halves must come from the same word and in x, y order to give back the input.
         pyr_def *a = keep(c, 0, c.v(0, 32));
         pyr_def *v = pyr_vec2(&c.s.b, c.alu(pyr_op_unpack_32_2x16_split_x, a), c.alu(pyr_op_unpack_32_2x16_split_y, a));
         return c.alu(pyr_op_pack_32_2x16, v);
       },
       is_input(0)},
      {"lower_pack_split: unpack_32_2x16_split_y by a shift", split, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_unpack_32_2x16_split_y, c.v(0, 32)); }, is_op(pyr_op_u2u16)},
      {"lower_pack_split: pack_32_2x16_split by ior", split, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_pack_32_2x16_split, c.v(0, 16), c.v(1, 16)); }, is_op(pyr_op_ior)},
      {"no split lowering by default", none, 0, false, false, true,
       [](row_ctx &c) { return c.alu(pyr_op_pack_32_2x16_split, c.v(0, 16), c.v(1, 16)); },
       is_op(pyr_op_pack_32_2x16_split)},
  };
  for (const row &r : rows)
    run_row(r);
}

// --- the generator refuses rules that can never fire ---------------------------------

TEST(PyrAlgebraicGenerator, RefusesRulesThatNeverFire)
{
  // Adjacent path parts are joined with directories that the build defines as macros, so the test
  // needs the source tree and python3 when it runs.
  const std::string gen = std::string(OMBREL_SOURCE_DIR) + "/src/compiler/pyr/algebraic/pyr_algebraic_gen.py";
  // The first case can never match because its 1-bit conversion has no valid form; in the second,
  // the earlier rule takes everything the later one would match.
  const struct {
    const char *what, *rules;
  } cases[] = {
      {"a conversion to 1-bit integers", "(ine (i2i1 a:32) 0) => (ine (iand a 1) 0)"},
      {"an i2imp rule behind one with the same pattern", "(i2imp a) => (i2i16 a)\n(i2imp a) => (u2u16 a)"},
  };
  const std::string dir = std::string(OMBREL_BUILD_DIR) + "/pyr_algebraic_gen_refusal";
  // Stops the test on failure, because the files below are all written to this directory. The -p
  // option lets a later run find it in place.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  for (const auto &c : cases) {
    const std::string file = dir + "/rules.txt";
    std::ofstream(file) << "table t\nflag 0 = true\n" << c.rules << "\n";
    const std::string cmd = "python3 '" + gen + "' tables '" + file + "' '" + dir + "/out.cpp' 2> '" + dir + "/err'";
    // A non-zero status alone would also come from a missing interpreter or script, which is why
    // the error text is checked as well.
    EXPECT_NE(std::system(cmd.c_str()), 0) << c.what;
    std::ifstream err(dir + "/err");
    const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("rules.txt:"), std::string::npos) << c.what << ": " << text; // names the line
  }
}

// --- random constant expressions ----------------------------------------------------

// Builds the same random expression in any shader from one seed: integer
// arithmetic, compares, shifts and conversions between every size, over
// constant leaves biased toward the values rules look for.
struct random_expr {
  // The sequence of this engine is fixed by the C++ standard, so equal seeds give equal draws.
  // Each draw affects those after it, so adding or removing one changes the expression of a given
  // seed.
  std::mt19937_64 rng;
  pyr_builder *b;
  // Enables the float and boolean conversions; without it the expression changes size through
  // integer conversions alone.
  bool conversions;
  random_expr(uint64_t seed, pyr_builder *b, bool conversions) : rng(seed), b(b), conversions(conversions) {}

  // Gives 0 to n - 1, so n must not be 0.
  unsigned pick(unsigned n) { return unsigned(rng() % n); }
  unsigned int_size() { return 8u << pick(4); }
  unsigned float_size() { return 16u << pick(3); }

  pyr_def *leaf(unsigned bits)
  {
    const uint64_t m = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    // Zero, one, all ones, the sign bit and the largest signed value at this size, besides small
    // powers of two and byte-related counts. At 8 bits the sign bit is 0x80 and the value below it
    // 0x7f. The list has ten entries, which pick(10) below relies on.
    const uint64_t special[] = {0, 1, m, 2, 8, uint64_t(1) << (bits - 1), (uint64_t(1) << (bits - 1)) - 1, 0xff, 16, 24};
    const uint64_t v = pick(2) ? special[pick(10)] : rng();
    return pyr_imm_intN_t(b, v & m, bits);
  }
  // Two times in three the count is 0 to 69, which reaches past the width of even a 64-bit value;
  // otherwise it is any 32-bit number. Counts stay 32 bits wide whatever the size of the shifted
  // value.
  pyr_def *count() { return pyr_imm_intN_t(b, pick(3) ? pick(70) : rng() & 0xffffffff, 32); }
  pyr_def *alu(pyr_op op, pyr_def *x, pyr_def *y = nullptr, pyr_def *z = nullptr)
  {
    return pyr_build_alu(b, op, x, y, z, nullptr);
  }

  pyr_def *fexpr(unsigned bits, unsigned depth)
  {
    // Drawn before the switch and therefore also in the cases that do not use it.
    const unsigned from = int_size();
    // At depth 0 this takes the conversion from an integer leaf without a draw. Float expressions
    // have no constants of their own; they start from integers or booleans.
    switch (depth ? pick(4) : 0) {
    case 0: return alu(pick(2) ? (bits == 16 ? pyr_op_i2f16 : bits == 32 ? pyr_op_i2f32 : pyr_op_i2f64)
                               : (bits == 16 ? pyr_op_u2f16 : bits == 32 ? pyr_op_u2f32 : pyr_op_u2f64),
                       iexpr(from, depth ? depth - 1 : 0));
    case 1: {
      const pyr_op f2f = bits == 16 ? pyr_op_f2f16 : bits == 32 ? pyr_op_f2f32 : pyr_op_f2f64;
      return alu(f2f, fexpr(float_size(), depth - 1));
    }
    case 2: {
      pyr_def *c = alu(pyr_op_ine, iexpr(from, depth - 1), leaf(from));
      return alu(bits == 16 ? pyr_op_b2f16 : bits == 32 ? pyr_op_b2f32 : pyr_op_b2f64, c);
    }
    default: return alu(pyr_op_ftrunc, fexpr(bits, depth - 1));
    }
  }

  pyr_def *convert(unsigned bits, unsigned depth)
  {
    static const pyr_op i2i[] = {pyr_op_i2i8, pyr_op_i2i16, pyr_op_i2i32, pyr_op_i2i64};
    static const pyr_op u2u[] = {pyr_op_u2u8, pyr_op_u2u16, pyr_op_u2u32, pyr_op_u2u64};
    static const pyr_op f2i[] = {pyr_op_f2i8, pyr_op_f2i16, pyr_op_f2i32, pyr_op_f2i64};
    static const pyr_op f2u[] = {pyr_op_f2u8, pyr_op_f2u16, pyr_op_f2u32, pyr_op_f2u64};
    static const pyr_op b2i[] = {pyr_op_b2i8, pyr_op_b2i16, pyr_op_b2i32, pyr_op_b2i64};
    // Index into the five tables above, which list their operations in the order 8, 16, 32, 64.
    const unsigned k = bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3;
    // Without conversions the draw covers the two integer cases alone, so the float cases and the
    // boolean default cannot be reached.
    switch (pick(conversions ? 5 : 2)) {
    case 0: return alu(i2i[k], iexpr(int_size(), depth));
    case 1: return alu(u2u[k], iexpr(int_size(), depth));
    case 2: return alu(f2i[k], fexpr(float_size(), depth));
    case 3: return alu(f2u[k], fexpr(float_size(), depth));
    default: {
      const unsigned from = int_size();
      return alu(b2i[k], alu(pyr_op_ult, iexpr(from, depth), leaf(from)));
    }
    }
  }

  pyr_def *iexpr(unsigned bits, unsigned depth)
  {
    // Ends the recursion: calls made below pass on a depth that is at least one smaller.
    if (depth == 0)
      return leaf(bits);
    static const pyr_op two[] = {pyr_op_iadd, pyr_op_imul, pyr_op_imin, pyr_op_imax, pyr_op_umin, pyr_op_umax,
                                 pyr_op_udiv, pyr_op_umod, pyr_op_idiv, pyr_op_imod, pyr_op_irem, pyr_op_iand,
                                 pyr_op_ior, pyr_op_ixor, pyr_op_uadd_sat, pyr_op_usub_sat, pyr_op_iadd_sat,
                                 pyr_op_isub_sat, pyr_op_uhadd, pyr_op_ihadd, pyr_op_urhadd, pyr_op_irhadd,
                                 pyr_op_isub, pyr_op_imul_high, pyr_op_umul_high};
    static const pyr_op one[] = {pyr_op_ineg, pyr_op_iabs, pyr_op_inot, pyr_op_isign};
    static const pyr_op shift[] = {pyr_op_ishl, pyr_op_ushr, pyr_op_ishr, pyr_op_urol, pyr_op_uror};
    static const pyr_op cmp[] = {pyr_op_ieq, pyr_op_ine, pyr_op_ult, pyr_op_uge, pyr_op_ilt, pyr_op_ige};
    const unsigned d = depth - 1;
    // Cases 0 and 1 share one body, which gives binary operations two of the six or seven chances.
    // With conversions on, the default is a second chance for convert().
    switch (pick(conversions ? 7 : 6)) {
    case 0:
    // The second operand is a constant two times in three, because many rules look for a constant
    // there.
    case 1: return alu(two[pick(std::size(two))], iexpr(bits, d), pick(3) ? leaf(bits) : iexpr(bits, d));
    case 2: return alu(one[pick(std::size(one))], iexpr(bits, d));
    case 3: return alu(shift[pick(std::size(shift))], iexpr(bits, d), count());
    case 4: {
      // Half of the compares use a size of their own, so the select mixes a condition computed at
      // one size with arms of another.
      const unsigned cs = pick(2) ? bits : int_size();
      pyr_def *x = iexpr(cs, d), *y = pick(2) ? leaf(cs) : iexpr(cs, d);
      pyr_def *c = alu(cmp[pick(std::size(cmp))], x, y);
      return alu(pyr_op_bcsel, c, iexpr(bits, d), leaf(bits));
    }
    case 5: return convert(bits, d);
    default: return convert(bits, d);
    }
  }
};

// The flag is separate from the value because 0 is a valid constant result.
uint64_t stored_constant(pyr_intrinsic_instr *store, bool *constant)
{
  pyr_def *d = chase_movs(store->src[0].def);
  *constant = pyr_def_instr(d)->type == pyr_instr_type_load_const;
  return *constant ? const_bits(d) : 0;
}

// Returns whether the passes rewrote anything.
bool random_round(uint64_t seed, bool conversions, const pyr_compiler_options &o)
{
  bool rewritten = false;
  uint64_t value[2];
  char *text = nullptr;
  // Builds the same expression twice. The first shader is only folded and gives the reference
  // value; the second goes through both passes first. Both are built by the same code from the
  // same seed, so their draws line up.
  for (unsigned way = 0; way < 2; way++) {
    opt_shader s;
    s.b.shader->options = &o;
    // A second engine picks the root size, so that this draw does not move the sequence used by
    // random_expr.
    std::mt19937_64 sizes(seed);
    random_expr r(seed, &s.b, conversions);
    const unsigned bits = 8u << (sizes() % 4);
    // The depth is 3 to 5: seed 7 gives 3 + 7 % 3 = 4.
    pyr_def *root = r.iexpr(bits, 3 + unsigned(seed % 3));
    // A fixed address: nothing but the expression for the passes to rewrite.
    _pyr_build_store_ssbo(&s.b, root, s.buffer(1), s.imm(0), {.write_mask = 1, .align_mul = 16});
    // The builder's cursor points at the instruction it has just inserted, so this must directly
    // follow the store.
    pyr_intrinsic_instr *store = pyr_instr_as_intrinsic(s.b.cursor.instr);
    // Allocated without a parent, because the text must outlive this iteration's shader to appear
    // in the comparison message after the loop.
    if (way == 0)
      text = pyr_shader_as_str(s.shader(), nullptr);
    if (way == 1) {
      // Repeats while the pass reports a change, at most 12 times, so rules that kept undoing each
      // other could not hang the test. Folding after each round turns constants built by one rule
      // into operands that the next round can match.
      for (unsigned i = 0; i < 12 && pyr_opt_algebraic(s.shader()); i++) {
        rewritten = true;
        EXPECT_PYR_VALID(s.shader());
        pyr_opt_constant_folding(s.shader());
      }
      // The late rules run after the main ones have finished, on whatever form those left behind.
      for (unsigned i = 0; i < 12 && pyr_opt_algebraic_late(s.shader()); i++) {
        rewritten = true;
        EXPECT_PYR_VALID(s.shader());
        pyr_opt_constant_folding(s.shader());
      }
    }
    // Done for both shaders: it is the whole evaluation of the first one and clears up what
    // remains of the second.
    pyr_opt_constant_folding(s.shader());
    EXPECT_PYR_VALID(s.shader());
    bool constant = false;
    value[way] = stored_constant(store, &constant);
    // All leaves are constants, so folding must reach a single one. Without this check, two
    // shaders that did not fold would both report 0 and compare equal.
    EXPECT_TRUE(constant) << "seed " << seed;
  }
  // The text shows the first shader before folding, so a failing seed can be read as the
  // expression it stands for.
  EXPECT_EQ(value[0], value[1]) << "seed " << seed << "\n" << text;
  ralloc_free(text);
  return rewritten;
}

TEST(PyrAlgebraicRandom, IntegerExpressionsFoldTheSame)
{
  pyr_compiler_options plain = {}, lowered = {}, narrow = {};
  lowered.lower_bitops = true;
  lowered.lower_hadd = lowered.lower_hadd64 = lowered.lower_uadd_sat = lowered.lower_usub_sat = true;
  lowered.lower_iadd_sat = lowered.lower_uadd_carry = lowered.lower_usub_borrow = true;
  // The integer rows above use 0x1 for the 64-bit imul and 0x20 for the compare through halves;
  // here the bits are combined so that their lowerings meet in one expression.
  lowered.int64_lowering_mask = 0x1 | 0x20 | 0x400;
  narrow.has_cmp8 = narrow.has_cmp16 = narrow.has_iadd3 = narrow.has_imad = narrow.has_bit_test = true;
  // Lowerings whose opposite forms the rules also know: no rewrite may undo another.
  pyr_compiler_options split = {};
  split.lower_pack_split = split.lower_unpack_64_2x32_split = split.lower_extract_byte = true;
  split.lower_extract_word = split.lower_find_lsb = split.lower_ufind_msb = split.has_uclz = true;
  split.has_bfe = split.lower_iabs = split.lower_isign = split.lower_umax = split.lower_umin = true;
  unsigned rewritten = 0;
  // 400 seeds with four option sets make 1600 rounds. The bound below asks that more than 600 of
  // them were rewritten, so the test cannot pass on expressions that the rules ignore.
  for (uint64_t seed = 1; seed <= 400; seed++)
    for (const pyr_compiler_options *o : {&plain, &lowered, &narrow, &split})
      rewritten += random_round(seed, false, *o);
  EXPECT_GT(rewritten, 600u); // the rules meet most of these shaders
}

TEST(PyrAlgebraicRandom, ConversionChainsFoldTheSame)
{
  pyr_compiler_options plain = {}, sat = {};
  // The saturating conversions and the narrow compares are enabled together, as the chains contain
  // both float-to-integer conversions and compares of widened values.
  sat.has_f2u_sat = sat.has_f2i_sat = sat.has_cmp8 = sat.has_cmp16 = true;
  unsigned rewritten = 0;
  // 400 seeds with two option sets make 800 rounds, of which more than half must be rewritten. The
  // seeds are multiplied so that they differ from most of those in the integer test.
  for (uint64_t seed = 1; seed <= 400; seed++)
    for (const pyr_compiler_options *o : {&plain, &sat})
      rewritten += random_round(seed * 7919, true, *o);
  EXPECT_GT(rewritten, 400u);
}

} // namespace

} // namespace pyr_algebraic_int_conv_test
