// The float-arithmetic, float-compare, logic and select rule families as
// before/after shaders: each row builds one expression, runs the main or the
// late pass with its options, float controls and stage, and says what the
// expression's user reads afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "compiler/pyr/pyr_algebraic.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "compiler/pyr/pyr_print.h"
#include "pyr_validate.h"
#include "util/ralloc.h"

namespace pyr_algebraic_families_test {

namespace {

// Carries one row's shader from build to expect. Build fills options and creates the expression,
// then calls use() last, so that user holds the reader of the root. The passes replace what user
// reads and leave the test to look at it again through result(). The builder gets the address of
// options before build writes them, so a ctx has to stay in place while its shader is alive.
struct ctx {
  pyr_compiler_options options = {};
  pyr_builder b;
  // Null until use() runs; result() and the helpers built on it dereference this without a check,
  // so a row's build must call use().
  pyr_alu_instr *user = nullptr;

  // An undef has no constant value to match, so what fires depends on the expression's shape. Two
  // calls give two operands; a row that needs the same operand twice keeps the pointer in a local.
  pyr_def *u(unsigned bits = 32, unsigned n = 1) { return pyr_undef(&b, n, bits); }
  pyr_def *f(double v, unsigned bits = 32) { return pyr_imm_floatN_t(&b, v, bits); }
  // Takes a signed value so that rows can write -1: at 32 bits it becomes 0xffffffff, which is
  // what the ior row compares against.
  pyr_def *i(int64_t v, unsigned bits = 32) { return pyr_imm_intN_t(&b, uint64_t(v), bits); }
  // Unary operations leave y and z null and binary ones leave z null.
  pyr_def *op(pyr_op o, pyr_def *x, pyr_def *y = nullptr, pyr_def *z = nullptr)
  {
    return pyr_build_alu(&b, o, x, y, z, nullptr);
  }
  // Returns its argument so that it can wrap an operand in the middle of an expression. The def
  // must come from an ALU instruction, as the cast expects one.
  pyr_def *ctrl(pyr_def *d, uint32_t bits)
  {
    // Replaces the whole field instead of adding to it, so a row that wants several flags has to
    // combine them in one call.
    pyr_instr_as_alu(pyr_def_instr(d))->fp_math_ctrl = bits;
    return d;
  }
  // The expression's one user; mov reads it as an opaque value.
  void use(pyr_def *d, pyr_op with = pyr_op_mov) { user = pyr_instr_as_alu(pyr_def_instr(op(with, d))); }

  // What the user reads after the pass.
  pyr_def *result() const { return user->src[0].src.def; }
  // Gives null when the user reads a constant or an undef, which lets is_op() answer false instead
  // of casting the wrong kind of instruction.
  pyr_alu_instr *alu() const
  {
    // Looked up again on each call, because a pass changes the user's source and a def saved
    // during build may no longer be what is read.
    pyr_instr *p = pyr_def_instr(result());
    return p->type == pyr_instr_type_alu ? pyr_instr_as_alu(p) : nullptr;
  }
  bool is_op(pyr_op o) const { return alu() && alu()->op == o; }
  bool is_const() const { return pyr_def_instr(result())->type == pyr_instr_type_load_const; }
  // Reads the first component and casts without a check, so the rows test is_const() first and
  // rely on && to stop there.
  uint64_t const_bits() const
  {
    return pyr_const_value_as_uint(pyr_instr_as_load_const(pyr_def_instr(result()))->value[0], result()->bit_size);
  }
};

// The rows are brace-initialised by position, so a change in the order of these fields has to be
// made in the tables and in the *_row helpers too.
struct row {
  const char *what;
  bool late;
  uint32_t fc;
  unsigned stage;
  // A std::function and not a plain pointer, because the *_row helpers return lambdas that capture
  // their parameters by value; they run long after the helper has returned.
  std::function<void(ctx &)> build; // sets options, builds, calls use()
  std::function<bool(ctx &)> expect;
};

constexpr unsigned FRAG = ZUNA_SHADER_FRAGMENT;
// The trailing underscore keeps the second name clear of the NAN macro from <cmath>, which the
// compare rows use as a value.
constexpr uint32_t SZ = pyr_fp_preserve_signed_zero, NAN_ = pyr_fp_preserve_nan;
constexpr uint32_t NO_CONTRACT = 0x8;

// Gives each row a new shader, builds, runs the chosen pass up to four times, stopping early at
// the first call that reports no change, and then asks expect. The shader is validated after a
// call that changed it.
void run_rows(const row *rows, size_t n)
{
  for (size_t k = 0; k < n; k++) {
    const row &r = rows[k];
    // Declared inside the loop so that options set by one row are back at their defaults for the
    // next.
    ctx c;
    c.b = pyr_builder_init_simple_shader(zuna_shader_stage(r.stage), &c.options, "row");
    // Set before the passes run, since rules such as those for fcanonicalize and fmul_rtz depend
    // on this mode.
    c.b.shader->info.float_controls_execution_mode = r.fc;
    r.build(c);
    // As the back end runs them: until nothing changes (a replacement's
    // own rules apply in the next call).
    for (unsigned round = 0; round < 4 && (r.late ? pyr_opt_algebraic_late : pyr_opt_algebraic)(c.b.shader); round++)
      EXPECT_PYR_VALID(c.b.shader);
    // The streamed text is evaluated when the expectation fails, so a passing row prints nothing.
    // The string is allocated on the shader and goes away with it.
    EXPECT_TRUE(r.expect(c)) << r.what << "\n" << pyr_shader_as_str(c.b.shader, c.b.shader);
    // Comes after expect, which follows pointers into the shader, including those that a row
    // stored in its static a_.
    ralloc_free(c.b.shader);
  }
}

// fmul(a == 0 ? 0 : b, b == 0 ? 0 : a) of operands that may be infinite.
pyr_def *fmul_of_zero_selects(ctx &c)
{
  pyr_def *a = c.op(pyr_op_frcp, c.u());
  pyr_def *b = c.op(pyr_op_frcp, c.u());
  pyr_def *za = c.op(pyr_op_feq, a, c.f(0.0));
  pyr_def *zb = c.op(pyr_op_feq, b, c.f(0.0));
  // The arms are crossed: the test on a guards b, and the test on b guards a. With a = 0 and b
  // infinite, l is 0 and r is a, also 0, so the product is 0, where a plain fmul(a, b) would give
  // NaN. That is the result fmulz has, and why the idiom can become one.
  pyr_def *l = c.op(pyr_op_bcsel, za, c.f(0.0), b);
  pyr_def *r = c.op(pyr_op_bcsel, zb, c.f(0.0), a);
  // Preserving infinities keeps the fmulz a later round would relax.
  return c.ctrl(c.op(pyr_op_fmul, l, r), pyr_fp_preserve_all);
}

// fadd(fmul) in the late pass with a 32-bit multiply-add mask.
row fusion_row(const char *what, uint32_t fma32, pyr_op expect)
{
  // True selects the late pass. The fc of 0 and the fragment stage are the same for all of these
  // rows, so the mask alone decides between fmad and ffma.
  return {what, true, 0, FRAG,
          [fma32](ctx &c) {
            c.options.fma_support32 = fma32;
            // The fmul has the fadd as its one user, so fusing the pair leaves no second reader of
            // the product.
            c.use(c.op(pyr_op_fadd, c.op(pyr_op_fmul, c.u(), c.u()), c.u()));
          },
          [expect](ctx &c) { return c.is_op(expect); }};
}

// fadd of an ffma and an fmul in the late pass, in a stage.
row nested_row(const char *what, unsigned stage, pyr_op expect)
{
  // The stage is the one thing that differs between these rows. The fragment row wants the root
  // fadd to be absorbed into an ffma, and the vertex and geometry rows want it to remain an fadd.
  return {what, true, 0, stage,
          [](ctx &c) { c.use(c.op(pyr_op_fadd, c.op(pyr_op_ffma, c.u(), c.u(), c.u()), c.op(pyr_op_fmul, c.u(), c.u()))); },
          [expect](ctx &c) { return c.is_op(expect); }};
}

row fmulz_row(const char *what, uint32_t fc, bool no_denorm, pyr_op expect)
{
  // The conditional picks which of two options is assigned, so a row sets exactly one of them.
  // Expecting fmul means that the idiom was left alone, since its root is an fmul already.
  return {what, false, fc, FRAG,
          [no_denorm](ctx &c) {
            (no_denorm ? c.options.has_fmulz_no_denorm : c.options.has_fmulz) = true;
            c.use(fmul_of_zero_selects(c));
          },
          [expect](ctx &c) { return c.is_op(expect); }};
}

// Float arithmetic: the identities respect math control, the flags of the
// multiply-add, fcanonicalize, fmul_rtz and fmulz rules follow the options,
// the float controls and the stage.
TEST(PyrAlgebraicFamilies, FloatArithmetic)
{
  // Static so that lambdas without captures can use it: build stores an operand and expect
  // compares the result with it. Rows run one after another, so a row that reads a_ must have
  // written it in its own build.
  static pyr_def *a_;
  const row rows[] = {
      {"fadd(a, 0.0) with preserve-sz stays", false, 0, FRAG,
       [](ctx &c) { c.use(c.ctrl(c.op(pyr_op_fadd, c.u(), c.f(0.0)), SZ)); },
       [](ctx &c) { return c.is_op(pyr_op_fadd); }},
      {"fadd(a, 0.0) becomes a", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fadd, a_ = c.u(), c.f(0.0))); }, [](ctx &c) { return c.result() == a_; }},
      {"fadd(a, -0.0) is rewritten whatever its math control", false, PYR_FC_FLUSH_DENORMS_32, FRAG,
       [](ctx &c) { c.use(c.ctrl(c.op(pyr_op_fadd, c.u(), c.f(-0.0)), pyr_fp_preserve_all | 0x38)); },
       [](ctx &c) { return c.is_op(pyr_op_fcanonicalize); }},
      {"fmul(a, 0.0) with preserve-nan stays", false, 0, FRAG,
       [](ctx &c) { c.use(c.ctrl(c.op(pyr_op_fmul, c.u(), c.f(0.0)), NAN_)); },
       [](ctx &c) { return c.is_op(pyr_op_fmul); }},
      {"fmul(a, 0.0) becomes 0.0", false, 0, FRAG, [](ctx &c) { c.use(c.op(pyr_op_fmul, c.u(), c.f(0.0))); },
       [](ctx &c) { return c.is_const() && c.const_bits() == 0; }},
      {"fneg(fneg(a)) becomes fcanonicalize, not a", false, PYR_FC_FLUSH_DENORMS_32, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fneg, c.op(pyr_op_fneg, c.u()))); },
       [](ctx &c) { return c.is_op(pyr_op_fcanonicalize); }},
      {"fmul(a, -1.0) becomes fneg", false, 0, FRAG, [](ctx &c) { c.use(c.op(pyr_op_fmul, c.u(), c.f(-1.0))); },
       [](ctx &c) { return c.is_op(pyr_op_fneg); }},
      {"ffma(a, b, 0.0) becomes fmul", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_ffma, c.u(), c.u(), c.f(0.0))); }, [](ctx &c) { return c.is_op(pyr_op_fmul); }},
      {"fadd(a, a) becomes fmul(a, 2.0)", false, 0, FRAG,
       [](ctx &c) {
         // One def for both operands; two calls of u() would make this a sum of two unrelated
         // values.
         pyr_def *a = c.u();
         c.use(c.op(pyr_op_fadd, a, a));
       },
       [](ctx &c) { return c.is_op(pyr_op_fmul); }},
      {"a*b + a*c is factored", false, 0, FRAG,
       [](ctx &c) {
         // Both products must read this same def for the common factor to be visible. Afterwards
         // the root is an fmul of two different defs, a and the sum of the others.
         pyr_def *a = c.u();
         c.use(c.op(pyr_op_fadd, c.op(pyr_op_fmul, a, c.u()), c.op(pyr_op_fmul, a, c.u())));
       },
       [](ctx &c) { return c.is_op(pyr_op_fmul) && c.alu()->src[0].src.def != c.alu()->src[1].src.def; }},
      {"fmulz of finite operands becomes fmul", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fmulz, c.op(pyr_op_b2f32, c.u(1)), c.op(pyr_op_b2f32, c.u(1)))); },
       [](ctx &c) { return !c.is_op(pyr_op_fmulz); }},
      {"fma16 0: ffma_weak is split", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_ffma_weak, c.u(16), c.u(16), c.u(16))); },
       [](ctx &c) { return c.is_op(pyr_op_fadd); }},
      {"fma16 0x1: ffma_weak without no-contract is split", false, 0, FRAG,
       [](ctx &c) {
         // This row and the next differ in the NO_CONTRACT control alone. Here the operation is
         // split and the user reads an fadd; with the control it becomes one ffma.
         c.options.fma_support16 = 0x1;
         c.use(c.op(pyr_op_ffma_weak, c.u(16), c.u(16), c.u(16)));
       },
       [](ctx &c) { return c.is_op(pyr_op_fadd); }},
      {"fma16 0x1: ffma_weak with no-contract becomes ffma", false, 0, FRAG,
       [](ctx &c) {
         c.options.fma_support16 = 0x1;
         c.use(c.ctrl(c.op(pyr_op_ffma_weak, c.u(16), c.u(16), c.u(16)), NO_CONTRACT));
       },
       [](ctx &c) { return c.is_op(pyr_op_ffma); }},
      {"fma32 0x12: the main pass splits ffma_weak", false, 0, FRAG,
       [](ctx &c) {
         // NO_CONTRACT does not save the operation here, unlike in the 16-bit row with mask 0x1.
         // Fusing under the same mask is left to the late pass, as the next row shows.
         c.options.fma_support32 = 0x12;
         c.use(c.ctrl(c.op(pyr_op_ffma_weak, c.u(), c.u(), c.u()), NO_CONTRACT));
       },
       [](ctx &c) { return c.is_op(pyr_op_fadd); }},
      fusion_row("fma32 0x12: the late pass fuses into fmad", 0x12, pyr_op_fmad),
      fusion_row("fma32 0x17: the late pass fuses into fmad as well", 0x17, pyr_op_fmad),
      fusion_row("fma32 0x11: the late pass fuses into ffma", 0x11, pyr_op_ffma),
      {"fmul_rtz stays without round-toward-zero-32", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fmul_rtz, c.u(), c.u())); }, [](ctx &c) { return c.is_op(pyr_op_fmul_rtz); }},
      {"fmul_rtz becomes fmul under round-toward-zero-32", false, PYR_FC_ROUND_TO_ZERO_32, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fmul_rtz, c.u(), c.u())); }, [](ctx &c) { return c.is_op(pyr_op_fmul); }},
      {"fcanonicalize is dropped without flush-32", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fcanonicalize, a_ = c.u())); }, [](ctx &c) { return c.result() == a_; }},
      {"fcanonicalize stays with flush-32", false, PYR_FC_FLUSH_DENORMS_32, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_fcanonicalize, c.u())); },
       [](ctx &c) { return c.is_op(pyr_op_fcanonicalize); }},
      fmulz_row("fmulz with has_fmulz_no_denorm whatever the mode", PYR_FC_PRESERVE_DENORMS_32, true, pyr_op_fmulz),
      fmulz_row("fmulz with has_fmulz not under preserve-denorms-32", PYR_FC_PRESERVE_DENORMS_32, false, pyr_op_fmul),
      fmulz_row("fmulz with has_fmulz otherwise", 0, false, pyr_op_fmulz),
      nested_row("nested ffma in a fragment shader", FRAG, pyr_op_ffma),
      nested_row("no nested ffma in a vertex shader", ZUNA_SHADER_VERTEX, pyr_op_fadd),
      nested_row("no nested ffma in a geometry shader", ZUNA_SHADER_GEOMETRY, pyr_op_fadd),
      {"a 16-bit rule does not match 32 bits: ffma_weak stays split at 32 only with its own flag", false, 0, FRAG,
       [](ctx &c) {
         // The two sizes get different masks on purpose. If the 16-bit mask were applied to these
         // 32-bit operands, the operation would turn into something else and not stay ffma_weak.
         c.options.fma_support16 = 0x1;
         c.options.fma_support32 = 0x8;
         c.use(c.op(pyr_op_ffma_weak, c.u(), c.u(), c.u()));
       },
       [](ctx &c) { return c.is_op(pyr_op_ffma_weak); }},
  };
  run_rows(rows, std::size(rows));
}

TEST(PyrAlgebraicFamilies, FloatCompares)
{
  static pyr_def *a_;
  const row rows[] = {
      {"fgeu(a, b) becomes inot(flt(a, b))", false, 0, FRAG, [](ctx &c) { c.use(c.op(pyr_op_fgeu, c.u(), c.u())); },
       [](ctx &c) { return c.is_op(pyr_op_inot); }},
      {"fneu(NaN, b) is true", false, 0, FRAG, [](ctx &c) { c.use(c.op(pyr_op_fneu, c.f(NAN), c.u())); },
       [](ctx &c) { return c.is_const() && c.const_bits() == 1; }},
      {"feq(b2f(a) + b2f(b), 0.0) becomes inot(ior(a, b))", false, 0, FRAG,
       [](ctx &c) {
         // The sum of two values that are 0.0 or 1.0 equals 0.0 when both booleans are false: 0 +
         // 0 is 0, while 1 + 0 and 1 + 1 are not. That is the inot of their ior.
         c.use(c.op(pyr_op_feq, c.op(pyr_op_fadd, c.op(pyr_op_b2f32, c.u(1)), c.op(pyr_op_b2f32, c.u(1))), c.f(0.0)));
       },
       [](ctx &c) { return c.is_op(pyr_op_inot); }},
      {"fge(a, -0.0) compares with +0.0", false, 0, FRAG, [](ctx &c) { c.use(c.op(pyr_op_fge, c.u(), c.f(-0.0))); },
       [](ctx &c) {
         // Compares raw bits because the two zeros are equal as floats. At 32 bits -0.0 is
         // 0x80000000 and +0.0 is 0, so only the bit test can tell that the constant was changed.
         return c.is_op(pyr_op_fge) &&
                pyr_const_value_as_uint(
                    pyr_instr_as_load_const(pyr_def_instr(c.alu()->src[1].src.def))->value[0], 32) == 0;
       }},
      {"flt(0.0, fabs(a)) becomes fneu(a, 0.0)", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_flt, c.f(0.0), c.op(pyr_op_fabs, c.u()))); },
       [](ctx &c) { return c.is_op(pyr_op_fneu); }},
      {"flt(0.0, fabs(a)) with preserve-nan stays", false, 0, FRAG,
       [](ctx &c) { c.use(c.ctrl(c.op(pyr_op_flt, c.f(0.0), c.op(pyr_op_fabs, c.u())), NAN_)); },
       [](ctx &c) { return c.is_op(pyr_op_flt); }},
      {"compares of widened floats are narrowed", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_flt, c.op(pyr_op_f2f64, c.u()), c.op(pyr_op_f2f64, c.u()))); },
       [](ctx &c) { return c.is_op(pyr_op_flt) && c.alu()->src[0].src.def->bit_size == 32; }},
      {"late: flt(a + b, 0.0) becomes flt(a, -b)", true, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_flt, c.op(pyr_op_fadd, a_ = c.u(), c.u()), c.f(0.0))); },
       [](ctx &c) { return c.is_op(pyr_op_flt) && c.alu()->src[0].src.def == a_; }},
      {"slt becomes b2f(flt) with lower_scmp", false, 0, FRAG,
       [](ctx &c) {
         // The user of slt reads a float, so the lowered form ends in b2f32 and the flt sits below
         // it.
         c.options.lower_scmp = true;
         c.use(c.op(pyr_op_slt, c.u(), c.u()));
       },
       [](ctx &c) { return c.is_op(pyr_op_b2f32); }},
  };
  run_rows(rows, std::size(rows));
}

// Builds bcsel(cond, b ^ x, b ^ y). cond_in_first puts the undef in the first arm and the constant
// 5 in the second, or the reverse; once_on_first says which ixor keeps a single user. The common
// operand b is handed back through shared.
pyr_def *bcsel_ixor(ctx &c, bool cond_in_first, bool once_on_first, pyr_def **shared)
{
  pyr_def *b = *shared = c.u();
  pyr_def *x = cond_in_first ? c.u() : c.i(5), *y = cond_in_first ? c.i(5) : c.u();
  pyr_def *l = c.op(pyr_op_ixor, b, x), *r = c.op(pyr_op_ixor, b, y);
  // The arm without the used-once condition gets a second user.
  c.op(pyr_op_inot, once_on_first ? r : l);
  // Pulling b out gives b ^ bcsel(cond, x, y), the same value for either condition, so all four
  // rows expect an ixor at the root.
  return c.op(pyr_op_bcsel, c.u(1), l, r);
}

// bcsel(a < b, b, a) at a size, with lower_umax and the int64 mask.
row umax_row(const char *what, unsigned bits, bool lower_umax, uint32_t int64_mask, pyr_op expect)
{
  return {what, false, 0, FRAG,
          [=](ctx &c) {
            c.options.lower_umax = lower_umax;
            c.options.int64_lowering_mask = int64_mask;
            pyr_def *a = c.u(bits), *b = c.u(bits);
            // With a = 3 and b = 5 the test holds and b is picked; with the values swapped it
            // fails and a is picked. Either way the result is 5, the unsigned maximum.
            c.use(c.op(pyr_op_bcsel, c.op(pyr_op_ult, a, b), b, a));
          },
          [expect](ctx &c) { return c.is_op(expect); }};
}

// (a == 0) and (b == 0), or (a != 0) or (b != 0): which operation merges
// the two values before the one test.
row zero_tests_row(const char *what, bool lower_umax, bool lower_umin, pyr_op logic, pyr_op merge)
{
  return {what, false, 0, FRAG,
          [=](ctx &c) {
            c.options.lower_umax = lower_umax;
            c.options.lower_umin = lower_umin;
            // The test follows from the logic operation: iand joins two equalities and ior joins
            // two inequalities. Other pairings could not be merged into a single test against
            // zero.
            const pyr_op test = logic == pyr_op_iand ? pyr_op_ieq : pyr_op_ine;
            // Both merges are zero exactly when the two values are. For 0 and 4, umax and ior both
            // give 4, so iand of the equalities is false and ior of the inequalities is true.
            c.use(c.op(logic, c.op(test, c.u(), c.i(0)), c.op(test, c.u(), c.i(0))));
          },
          [merge](ctx &c) {
            // Checks the operation below the root, as the root alone would not show how the values
            // were merged. If no rule fired, source 0 is still one of the tests, which is not the
            // expected merge.
            return c.alu() && pyr_op_infos[c.alu()->op].num_inputs == 2 &&
                   pyr_instr_as_alu(pyr_def_instr(c.alu()->src[0].src.def))->op == merge;
          }};
}

// bcsel(0 < a, b, c) at 32 bits in the late pass.
row i32csel_row(const char *what, bool lower_icsel, pyr_op expect)
{
  return {what, true, 0, FRAG,
          [=](ctx &c) {
            c.options.has_fcsel_cmp_zero = true;
            // The other option is on in both rows, so this one alone decides whether the select is
            // converted.
            c.options.lower_icsel = lower_icsel;
            c.use(c.op(pyr_op_bcsel, c.op(pyr_op_ilt, c.i(0), c.u()), c.u(), c.u()));
          },
          [expect](ctx &c) { return c.is_op(expect); }};
}

// bcsel(a == 0, b, c) at a size in the late pass, with one has_icsel_eqz.
row icsel_row(const char *what, unsigned bits, unsigned has_size, bool lower_icsel, pyr_op expect)
{
  return {what, true, 0, FRAG,
          [=](ctx &c) {
            // At most one of the three flags is set, the one whose size equals has_size. Passing a
            // has_size unlike bits checks that a flag for one size does not enable another.
            c.options.has_icsel_eqz16 = has_size == 16;
            c.options.has_icsel_eqz32 = has_size == 32;
            c.options.has_icsel_eqz64 = has_size == 64;
            c.options.lower_icsel = lower_icsel;
            c.use(c.op(pyr_op_bcsel, c.op(pyr_op_ieq, c.u(bits), c.i(0, bits)), c.u(bits), c.u(bits)));
          },
          [expect](ctx &c) { return c.is_op(expect); }};
}

TEST(PyrAlgebraicFamilies, LogicAndSelects)
{
  static pyr_def *a_;
  const row rows[] = {
      {"ior(a, -1) is -1", false, 0, FRAG, [](ctx &c) { c.use(c.op(pyr_op_ior, c.u(), c.i(-1))); },
       [](ctx &c) { return c.is_const() && c.const_bits() == 0xffffffffu; }},
      {"iand of two fge against b becomes fge(fmin)", false, 0, FRAG,
       [](ctx &c) {
         // Shared by both compares, as the merge needs one common bound. For a = 3, c = 5 and b =
         // 4, one compare fails and so does fmin(3, 5) >= 4.
         pyr_def *b = c.u();
         c.use(c.op(pyr_op_iand, c.op(pyr_op_fge, c.u(), b), c.op(pyr_op_fge, c.u(), b)));
       },
       [](ctx &c) {
         return c.is_op(pyr_op_fge) &&
                pyr_instr_as_alu(pyr_def_instr(c.alu()->src[0].src.def))->op == pyr_op_fmin;
       }},
      {"... and stays when one fge carries preserve-nan", false, 0, FRAG,
       [](ctx &c) {
         // Same expression with NaN preservation on the second compare alone: one marked operand
         // is enough to keep the iand.
         pyr_def *b = c.u();
         c.use(c.op(pyr_op_iand, c.op(pyr_op_fge, c.u(), b), c.ctrl(c.op(pyr_op_fge, c.u(), b), NAN_)));
       },
       [](ctx &c) { return c.is_op(pyr_op_iand); }},
      {"iand(a, 0x7fffffff) used as float becomes fabs", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_iand, c.u(), c.i(0x7fffffff)), pyr_op_fneg); },
       [](ctx &c) { return c.is_op(pyr_op_fabs); }},
      {"... and stays for an integer user", false, 0, FRAG,
       [](ctx &c) { c.use(c.op(pyr_op_iand, c.u(), c.i(0x7fffffff)), pyr_op_inot); },
       [](ctx &c) { return c.is_op(pyr_op_iand); }},
      {"ixor of two extract_i8 becomes one extract", false, 0, FRAG,
       [](ctx &c) {
         // Both extracts use the same index def. Sign extension survives the ixor: bytes 0x80 and
         // 0x01 extend to 0xffffff80 and 0x00000001, whose ixor 0xffffff81 is the extension of
         // 0x81.
         pyr_def *byte = c.i(1);
         c.use(c.op(pyr_op_ixor, c.op(pyr_op_extract_i8, c.u(), byte), c.op(pyr_op_extract_i8, c.u(), byte)));
       },
       [](ctx &c) { return c.is_op(pyr_op_extract_i8); }},
      {"bcsel of ixor: condition in the first arm, first used once", false, 0, FRAG,
       [](ctx &c) { c.use(bcsel_ixor(c, true, true, &a_)); }, [](ctx &c) { return c.is_op(pyr_op_ixor); }},
      {"bcsel of ixor: condition in the first arm, second used once", false, 0, FRAG,
       [](ctx &c) { c.use(bcsel_ixor(c, true, false, &a_)); }, [](ctx &c) { return c.is_op(pyr_op_ixor); }},
      {"bcsel of ixor: condition in the second arm, first used once", false, 0, FRAG,
       [](ctx &c) { c.use(bcsel_ixor(c, false, true, &a_)); }, [](ctx &c) { return c.is_op(pyr_op_ixor); }},
      {"bcsel of ixor: condition in the second arm, second used once", false, 0, FRAG,
       [](ctx &c) { c.use(bcsel_ixor(c, false, false, &a_)); }, [](ctx &c) { return c.is_op(pyr_op_ixor); }},
      umax_row("8-bit umax from a select", 8, false, 0, pyr_op_umax),
      umax_row("... not with lower_umax", 8, true, 0, pyr_op_bcsel),
      umax_row("64-bit umax unless the int64 mask lowers min/max", 64, false, 0, pyr_op_umax),
      umax_row("... the int64 mask 0x400 keeps the select", 64, false, 0x400, pyr_op_bcsel),
      zero_tests_row("zero tests through umax without lower_umax", false, false, pyr_op_iand, pyr_op_umax),
      zero_tests_row("zero tests through ior with lower_umax", true, false, pyr_op_iand, pyr_op_ior),
      zero_tests_row("non-zero tests through umax without lower_umax", false, false, pyr_op_ior, pyr_op_umax),
      zero_tests_row("non-zero tests through ior with lower_umin", true, true, pyr_op_ior, pyr_op_ior),
      {"16-bit usub_sat from a select", false, 0, FRAG,
       [](ctx &c) {
         // With a = 5 and b = 3 the select gives 5 + -3 = 2; with a = 3 and b = 5 it gives 0 where
         // the plain difference would wrap.
         pyr_def *a = c.u(16), *b = c.u(16);
         c.use(c.op(pyr_op_bcsel, c.op(pyr_op_uge, a, b), c.op(pyr_op_iadd, a, c.op(pyr_op_ineg, b)), c.i(0, 16)));
       },
       [](ctx &c) { return c.is_op(pyr_op_usub_sat); }},
      {"32-bit select of u2u32(u2u16(b)) when only 16 bits are read", false, 0, FRAG,
       [](ctx &c) {
         // The user is a u2u16, so the upper half of the select is never read. Narrowing a_ to 16
         // bits and widening it again changes that half alone, so the arm may read a_ itself.
         a_ = c.u();
         c.use(c.op(pyr_op_bcsel, c.u(1), c.op(pyr_op_u2u32, c.op(pyr_op_u2u16, a_)), c.u()), pyr_op_u2u16);
       },
       [](ctx &c) { return c.is_op(pyr_op_bcsel) && c.alu()->src[1].src.def == a_; }},
      {"late: fcsel of slt(0, a) becomes fcsel_gt with has_fcsel_cmp_zero", true, 0, FRAG,
       [](ctx &c) {
         c.options.has_fcsel_cmp_zero = true;
         c.use(c.op(pyr_op_fcsel, c.op(pyr_op_slt, c.f(0.0), c.u()), c.u(), c.u()));
       },
       [](ctx &c) { return c.is_op(pyr_op_fcsel_gt); }},
      i32csel_row("late: i32csel_gt with has_fcsel_cmp_zero", false, pyr_op_i32csel_gt),
      i32csel_row("late: no i32csel_gt with lower_icsel", true, pyr_op_bcsel),
      icsel_row("late: icsel_eqz at 16 bits with has_icsel_eqz16", 16, 16, false, pyr_op_icsel_eqz),
      icsel_row("late: no icsel_eqz at 32 bits with only has_icsel_eqz16", 32, 16, false, pyr_op_bcsel),
      icsel_row("late: icsel_eqz at 32 bits with has_icsel_eqz32", 32, 32, false, pyr_op_icsel_eqz),
      icsel_row("late: no icsel_eqz at 32 bits with lower_icsel", 32, 32, true, pyr_op_bcsel),
      icsel_row("late: icsel_eqz at 64 bits with has_icsel_eqz64", 64, 64, false, pyr_op_icsel_eqz),
  };
  run_rows(rows, std::size(rows));
}

} // namespace

} // namespace pyr_algebraic_families_test
