// Upper-bound simplification on built shaders: each case bounds its inputs by
// shifts and clamps, and every run is checked by the interpreter harness, the
// validator and the printed text.
#include "pyr_opt_test_util.h"

namespace pyr_opt_uub_test {

namespace {

// For values known to come from an ALU instruction; the kind is not tested here, so check it first
// where it is in doubt, as is_const() does.
pyr_alu_instr *alu_of(pyr_def *def) { return pyr_instr_as_alu(pyr_def_instr(def)); }

// A one-component constant behind `def`, looking through one mov.
bool is_const(pyr_def *def, uint64_t value)
{
  // Any other kind of instruction gives false, and so does a mov of something that is not a
  // constant.
  pyr_instr *instr = pyr_def_instr(def);
  if (instr->type == pyr_instr_type_alu && alu_of(def)->op == pyr_op_mov) {
    pyr_alu_src &s = alu_of(def)->src[0];
    instr = pyr_def_instr(s.src.def);
    if (instr->type != pyr_instr_type_load_const)
      return false;
    // The mov may pick any component of a vector constant, so the swizzle selects which one to
    // compare.
    return pyr_const_value_as_uint(pyr_instr_as_load_const(instr)->value[s.swizzle[0]], def->bit_size) == value;
  }
  return instr->type == pyr_instr_type_load_const &&
         pyr_const_value_as_uint(pyr_instr_as_load_const(instr)->value[0], def->bit_size) == value;
}

// An opt_shader with its own compiler options. The shader holds a pointer to the `options` member,
// so a test can change them after construction and the pass sees the change, but a copy of the
// fixture would still point into the original.
struct uub_fixture : opt_shader {
  pyr_compiler_options options = {};
  uub_fixture()
  {
    // All three narrow multiplies are on by default; the relaxed 24-bit one has to be switched on
    // by the test that wants it.
    options.imul24_supported = options.umul24_supported = options.umul_16x16_supported = true;
    b.shader->options = &options;
  }
  // in(slot) >> shift: below 2^(32 - shift).
  pyr_def *small(unsigned slot, unsigned shift) { return pyr_ushr_imm(&b, in(slot), shift); }
  // Stores a value (booleans as 0/1) and returns the store's source instruction.
  pyr_intrinsic_instr *keep(pyr_def *v)
  {
    return out(0, v->bit_size == 1 ? pyr_b2i32(&b, v) : v);
  }
  bool run(bool narrow = true)
  {
    // `narrow` permits the narrower multiplies; with false, an imul has to stay whatever its
    // bounds. The lambda holds its own copy of the options.
    pyr_opt_uub_options o = {narrow};
    return run_pass(*this, [o](pyr_shader *sh) { return pyr_opt_uub(sh, &o); });
  }
};

// The stored value, past the b2i32 of a boolean.
pyr_def *stored(pyr_intrinsic_instr *st, bool boolean)
{
  // Undoes what keep() added: for a boolean the store reads a b2i32, whose source is the value of
  // interest.
  return boolean ? alu_of(st->src[0].def)->src[0].src.def : st->src[0].def;
}

TEST(PyrOptUub, MasksShiftsComparisonsAndMinMax)
{
  struct result_case {
    const char *name;
    // Builds the instruction and the value it must become (null: a constant).
    std::function<std::pair<pyr_def *, pyr_def *>(uub_fixture &)> build;
    // Held as 64 bits and cut to the width of the result before comparing, so -5 is matched as
    // 0xfffffffb in 32 bits.
    int64_t constant; // expected constant when the wanted value is null
  };
  // The bounds come from the shifts: 28 leaves at most 15, 24 at most 255, and 1 at most
  // 0x7fffffff, which is non-negative as a signed number and so settles comparisons with -1. Each
  // case sits right at the edge where it can, such as x < 16 against 16.
  const result_case cases[] = {
      {"iand 0xff of x < 256 is x",
       [](uub_fixture &f) {
         pyr_def *x = f.small(0, 24);
         return std::pair{pyr_iand_imm(&f.b, x, 0xff), x};
       }, 0},
      {"iand 0x0f07 of x < 8 is x (lowest run of ones)",
       [](uub_fixture &f) {
         // 0xf07 has ones in bits 0 to 2 and 8 to 11. An x of at most 7 fits in the lowest run, so
         // the upper ones do not matter.
         pyr_def *x = f.small(0, 29);
         return std::pair{pyr_iand(&f.b, f.imm(0xf07), x), x};
       }, 0},
      {"ult x 16, x < 16: true",
       [](uub_fixture &f) { return std::pair{pyr_ult(&f.b, f.small(0, 28), f.imm(16)), (pyr_def *)nullptr}; }, 1},
      {"uge x 16, x < 16: false",
       [](uub_fixture &f) { return std::pair{pyr_uge(&f.b, f.small(0, 28), f.imm(16)), (pyr_def *)nullptr}; }, 0},
      {"uge 16 x, x < 16: true",
       [](uub_fixture &f) { return std::pair{pyr_uge(&f.b, f.imm(16), f.small(0, 28)), (pyr_def *)nullptr}; }, 1},
      {"ult 16 x, x < 16: false",
       [](uub_fixture &f) { return std::pair{pyr_ult(&f.b, f.imm(16), f.small(0, 28)), (pyr_def *)nullptr}; }, 0},
      {"ilt x -1, x >= 0: false",
       [](uub_fixture &f) { return std::pair{pyr_ilt(&f.b, f.small(0, 1), f.imm(~0u)), (pyr_def *)nullptr}; }, 0},
      {"ige x -1, x >= 0: true",
       [](uub_fixture &f) { return std::pair{pyr_ige(&f.b, f.small(0, 1), f.imm(~0u)), (pyr_def *)nullptr}; }, 1},
      {"ilt x 300, x < 256: true",
       [](uub_fixture &f) { return std::pair{pyr_ilt(&f.b, f.small(0, 24), f.imm(300)), (pyr_def *)nullptr}; }, 1},
      {"imax x 100, x in [0, 50]: 100",
       [](uub_fixture &f) {
         // The unsigned clamp also turns inputs that are negative as signed numbers into 50, so
         // the signed maximum with 100 is 100 in all cases.
         return std::pair{pyr_imax(&f.b, pyr_umin(&f.b, f.in(0), f.imm(50)), f.imm(100)), (pyr_def *)nullptr};
       }, 100},
      {"imin x 100, x in [0, 50]: x",
       [](uub_fixture &f) {
         pyr_def *x = pyr_umin(&f.b, f.in(0), f.imm(50));
         return std::pair{pyr_imin(&f.b, x, f.imm(100)), x};
       }, 0},
      {"imin x -5, x >= 0: -5",
       [](uub_fixture &f) { return std::pair{pyr_imin(&f.b, f.small(0, 1), f.imm(uint32_t(-5))), (pyr_def *)nullptr}; },
       uint32_t(-5)},
      {"umax 255 x, x < 256: 255",
       [](uub_fixture &f) { return std::pair{pyr_umax(&f.b, f.imm(255), f.small(0, 24)), (pyr_def *)nullptr}; }, 255},
      {"a zero bound gives 0 whatever the op",
       [](uub_fixture &f) { return std::pair{pyr_ushr_imm(&f.b, f.small(0, 28), 4), (pyr_def *)nullptr}; }, 0},
  };
  for (const result_case &c : cases) {
    SCOPED_TRACE(c.name);
    uub_fixture f;
    auto [v, want] = c.build(f);
    // Taken before the pass runs, because v is expected to be gone from the shader afterwards.
    bool boolean = v->bit_size == 1;
    pyr_intrinsic_instr *st = f.keep(v);
    EXPECT_TRUE(f.run());
    pyr_def *now = stored(st, boolean);
    if (want)
      EXPECT_EQ(now, want);
    else
      EXPECT_TRUE(is_const(now, uint64_t(c.constant) & pyr_component_mask(now->bit_size)));
    EXPECT_FALSE(contains(f.shader(), v));
  }
}

TEST(PyrOptUub, ShiftsAndMasksSkipTermsTheyCannotSee)
{
  // (x + y) >> 8 with x < 256 and y a multiple of 256 shifts y; ior alike
  // without the zero-bits condition; iand 0xff of (x + y) keeps x.
  for (pyr_op op : {pyr_op_iadd, pyr_op_ior}) {
    SCOPED_TRACE(pyr_op_infos[op].name);
    uub_fixture f;
    // x fills only bits 0 to 7 and y leaves them zero, so adding them carries nothing into bit 8.
    // With x = 0xab and y = 0x1200, the sum 0x12ab shifted by 8 is 0x12, the same as y shifted
    // alone.
    pyr_def *x = f.small(0, 24), *y = pyr_ishl_imm(&f.b, f.in(1), 8);
    pyr_def *sum = pyr_build_alu2(&f.b, op, x, y);
    pyr_def *shr = pyr_ushr_imm(&f.b, sum, 8);
    // Here the multiple of 256 is the term to drop: 0x34 + 0x1200 masked with 0xff is 0x34.
    pyr_def *z = pyr_iadd(&f.b, f.in(2), y);
    pyr_def *masked = pyr_iand_imm(&f.b, z, 0xff);
    f.out(0, shr);
    f.out(1, masked);
    EXPECT_TRUE(f.run());
    // The shift and the mask stay in place and only read a different source.
    EXPECT_EQ(alu_of(shr)->src[0].src.def, y);
    EXPECT_EQ(alu_of(masked)->src[0].src.def, alu_of(z)->src[0].src.def);
    // A second run must report no progress, or a loop that repeats passes until nothing changes
    // would not end.
    EXPECT_FALSE(f.run());
  }
  // An addition whose own first operand is an addition drops the inner term
  // the mask cannot see, when the mask is the outer sum's only reader.
  for (bool other_reader : {false, true}) {
    SCOPED_TRACE(other_reader);
    uub_fixture f;
    // Neither direct operand of the outer sum can be dropped, only p inside the inner one. With p
    // = 0x100, q = 0x20 and y = 3, the sum 0x123 masks to 0x23, which is q + y.
    pyr_def *p = pyr_ishl_imm(&f.b, f.in(0), 8), *q = f.in(1), *y = f.in(2);
    pyr_def *inner = pyr_iadd(&f.b, p, q);
    pyr_def *v = pyr_iadd(&f.b, inner, y);
    pyr_def *masked = pyr_iand_imm(&f.b, v, 0xff);
    f.out(0, masked);
    if (other_reader)
      f.out(1, v);
    // Another reader of v needs its upper bits, so the sum must then stay whole and the pass
    // reports nothing done.
    EXPECT_EQ(f.run(), !other_reader);
    pyr_alu_instr *m = alu_of(masked);
    if (other_reader) {
      EXPECT_EQ(m->src[0].src.def, v);
      continue;
    }
    pyr_alu_instr *nv = alu_of(m->src[0].src.def);
    ASSERT_EQ(nv->op, pyr_op_iadd);
    EXPECT_EQ(nv->src[0].src.def, q);
    EXPECT_EQ(nv->src[1].src.def, y);
  }
}

TEST(PyrOptUub, MultipliesNarrowByBoundAndOptions)
{
  struct mul_case {
    const char *name;
    unsigned shift; // both operands are inputs shifted right by this much
    bool narrow, relaxed, only_imul24;
    pyr_op want;
  };
  // The narrowest multiply that fits wins: 0xffff times 0xffff still fits in 32 bits. imul24 reads
  // bit 23 as a sign, so operands must be below 2^23; at a shift of 8 an operand of 0x800000 would
  // be taken as negative, and the imul stays.
  const mul_case cases[] = {
      {"below 2^16", 16, true, false, false, pyr_op_umul_16x16},
      {"below 2^24", 8, true, false, false, pyr_op_umul24},
      {"below 2^24, relaxed", 8, true, true, false, pyr_op_umul24_relaxed},
      {"below 2^23, only imul24", 9, true, false, true, pyr_op_imul24},
      {"below 2^24, only imul24", 8, true, false, true, pyr_op_imul},
      {"full range", 0, true, false, false, pyr_op_imul},
      {"not allowed", 16, false, false, false, pyr_op_imul},
  };
  for (const mul_case &c : cases) {
    SCOPED_TRACE(c.name);
    uub_fixture f;
    if (c.relaxed)
      f.options.mul24_relaxed_supported = true;
    // Leaves imul24 as the only narrow multiply on offer.
    if (c.only_imul24)
      f.options.umul24_supported = f.options.umul_16x16_supported = false;
    pyr_def *a = c.shift ? f.small(0, c.shift) : f.in(0);
    pyr_def *bv = c.shift ? f.small(1, c.shift) : f.in(1);
    pyr_intrinsic_instr *st = f.out(0, pyr_imul(&f.b, a, bv));
    EXPECT_EQ(f.run(c.narrow), c.want != pyr_op_imul);
    pyr_alu_instr *mul = alu_of(st->src[0].def);
    EXPECT_EQ(mul->op, c.want);
    // Only the opcode may change; the operands keep their places.
    EXPECT_EQ(mul->src[0].src.def, a);
    EXPECT_EQ(mul->src[1].src.def, bv);
  }
}

TEST(PyrOptUub, VectorsAndWideValuesAreLeftAlone)
{
  // The mask is redundant in both components, yet vectors are not simplified.
  uub_fixture f;
  pyr_def *x2 = pyr_ushr_imm(&f.b, f.in(0, 2), 24);
  pyr_def *vec_and = pyr_iand(&f.b, x2, pyr_imm_intN_t(&f.b, 0xff, 32));
  f.out(0, vec_and);
  // The bound below 256 would make this mask redundant too, but at 64 bits it has to stay.
  pyr_def *x64 = pyr_u2u64(&f.b, f.small(1, 24));
  pyr_def *wide_and = pyr_iand_imm(&f.b, x64, 0xff);
  f.out(1, pyr_u2u32(&f.b, wide_and));
  // A fully constant instruction is left to constant folding.
  pyr_def *folded = pyr_iand(&f.b, f.imm(3), f.imm(1));
  f.out(2, folded);
  EXPECT_FALSE(f.run());
  EXPECT_TRUE(contains(f.shader(), vec_and));
  EXPECT_TRUE(contains(f.shader(), wide_and));
  EXPECT_TRUE(contains(f.shader(), folded));
}

} // namespace

} // namespace pyr_opt_uub_test
