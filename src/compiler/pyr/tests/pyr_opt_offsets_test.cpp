// Offset folding: constants leave address additions for the base index
// only within each kind's limit and, where the hardware needs it, only
// through additions proven not to wrap.
#include "compiler/pyr/pyr_range_analysis.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_offsets_test {

namespace {

// Fields not named here are zero. ZeroFieldAsksCallback relies on that: its shared atomic is
// limited by a callback, not by the 4095 set here.
const pyr_opt_offsets_options back_end_limits = {.max_uniform_offset = 511, .max_shared_offset = 4095};

bool fold(pyr_shader *s) { return pyr_opt_offsets(s, &back_end_limits); }

// Gives null for a definition that is not an ALU instruction, so a test can assert on the shape of
// a rewritten address. Callers that dereference the result unchecked pass an addition they built
// themselves.
pyr_alu_instr *as_alu(pyr_def *d)
{
  pyr_instr *i = pyr_def_instr(d);
  return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
}

enum class addr { x_plus_8, const_12, const_0, two_sums, unbounded_plus_8 };

// want_progress is kept apart from want_base because the pass can report a change while the base
// stays put.
struct fold_case {
  const char *name;
  addr address;
  uint32_t base;
  uint32_t want_base;
  bool want_progress;
};

// x = invocation * 16 is bounded, so the additions need no flag to be proven.
TEST(PyrOptOffsets, LoadStoreSharedCases)
{
  // The first two rows lie on either side of the shared limit of 4095: 16 + 8 = 24 fits, 4090 + 8
  // = 4098 does not. The nested sums give up both constants, 4 + 8 = 12.
  const fold_case cases[] = {
      {"x+8 at 16", addr::x_plus_8, 16, 24, true},
      {"x+8 at 4090 stays", addr::x_plus_8, 4090, 4090, true /* the no-wrap flag is still added */},
      {"constant 12", addr::const_12, 0, 12, true},
      {"constant 0", addr::const_0, 0, 0, false},
      {"(x+4)+(y+8)", addr::two_sums, 0, 12, true},
      {"unprovable sum", addr::unbounded_plus_8, 0, 0, false},
  };
  for (const fold_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader s;
    pyr_builder *b = &s.b;
    pyr_def *x = pyr_imul_imm(b, s.lid(), 16);
    pyr_def *a = nullptr;
    switch (c.address) {
    case addr::x_plus_8: a = pyr_iadd_imm(b, x, 8); break;
    case addr::const_12: a = s.imm(12); break;
    case addr::const_0: a = s.imm(0); break;
    case addr::two_sums: a = pyr_iadd(b, pyr_iadd_imm(b, x, 4), pyr_iadd_imm(b, pyr_imul_imm(b, s.lid(), 32), 8)); break;
    case addr::unbounded_plus_8: a = pyr_iadd_imm(b, s.in(0), 8); break;
    }
    // Store and load share one address definition and one starting base, so a single expected base
    // and address shape serves both.
    _pyr_build_store_shared(b, s.in(1), a, {.base = int32_t(c.base), .write_mask = 1, .align_mul = 4});
    pyr_intrinsic_instr *store = pyr_instr_as_intrinsic(s.last());
    pyr_def *v = _pyr_build_load_shared(b, 1, 32, a, {.base = int32_t(c.base), .align_mul = 4});
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(s.last());
    s.out(0, v);

    // Only the two addresses built from the invocation index, at a small base, run with s.check;
    // the other rows pass null and rest on the assertions below.
    const bool interp = c.address == addr::x_plus_8 || c.address == addr::two_sums;
    EXPECT_EQ(run_pass(s.shader(), fold, interp && c.base < 4000 ? &s.check : nullptr), c.want_progress);
    for (pyr_intrinsic_instr *intr : {load, store}) {
      EXPECT_EQ(pyr_intrinsic_get(intr, PYR_INTRINSIC_BASE), c.want_base);
      // The store's first source is the value, so its address is source 1; the load's address is
      // source 0.
      pyr_def *off = intr->src[intr == load ? 0 : 1].def;
      switch (c.address) {
      case addr::x_plus_8:
        // After a fold the address is x itself; at base 4090 it is still the original addition.
        EXPECT_EQ(off, c.want_base == 24 ? x : a);
        EXPECT_TRUE(as_alu(a)->no_unsigned_wrap);
        break;
      case addr::const_12:
        EXPECT_EQ(pyr_scalar_as_uint({off, 0}), 0u);
        break;
      case addr::two_sums: {
        // With both constants gone, a new sum of x and the other scaled index remains, x still
        // first.
        pyr_alu_instr *sum = as_alu(off);
        ASSERT_TRUE(sum && sum->op == pyr_op_iadd);
        EXPECT_FALSE(pyr_src_is_const(sum->src[0].src) || pyr_src_is_const(sum->src[1].src));
        EXPECT_EQ(sum->src[0].src.def, x);
        break;
      }
      default:
        EXPECT_EQ(off, a);
      }
    }
  }
}

TEST(PyrOptOffsets, WrapCallbackWaivesProof)
{
  opt_shader s;
  // The same unbounded address that LoadStoreSharedCases expects to stay; here the waiver lets it
  // fold, 4 + 8 = 12.
  pyr_def *a = pyr_iadd_imm(&s.b, s.in(0), 8);
  pyr_def *v = _pyr_build_load_shared(&s.b, 1, 32, a, {.base = 4, .align_mul = 4});
  pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(s.last());
  s.out(0, v);
  pyr_opt_offsets_options o = back_end_limits;
  o.allow_wrap_callback = [](pyr_intrinsic_instr *, const void *) { return true; };
  EXPECT_TRUE(run_pass(s.shader(), [&](pyr_shader *sh) { return pyr_opt_offsets(sh, &o); }, nullptr));
  EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_BASE), 12u);
  // The waiver proves nothing about the addition, so it must not gain the no-wrap flag.
  EXPECT_FALSE(as_alu(a)->no_unsigned_wrap);
}

// A zero field asks the callback for the limit.
TEST(PyrOptOffsets, ZeroFieldAsksCallback)
{
  // A limit of 0 leaves the constant 8 in the address and the base at 0; a limit of 100 admits it.
  for (uint32_t limit : {0u, 100u}) {
    opt_shader s;
    pyr_def *x = pyr_imul_imm(&s.b, s.lid(), 16);
    pyr_def *v = _pyr_build_shared_atomic(&s.b, 32, pyr_iadd_imm(&s.b, x, 8), s.in(0),
                                          {.atomic_op = pyr_atomic_op_iadd});
    pyr_intrinsic_instr *atomic = pyr_instr_as_intrinsic(s.last());
    s.out(0, v);
    pyr_opt_offsets_options o = back_end_limits;
    o.max_offset_callback = [](pyr_intrinsic_instr *, const void *d) { return *(const uint32_t *)d; };
    // Points at the loop variable, so the pass has to run within the same iteration.
    o.callback_data = &limit;
    run_pass(s.shader(), [&](pyr_shader *sh) { return pyr_opt_offsets(sh, &o); }, nullptr);
    EXPECT_EQ(pyr_intrinsic_get(atomic, PYR_INTRINSIC_BASE), limit ? 8u : 0u);
  }
}

TEST(PyrOptOffsets, Shared2)
{
  struct shared2_case {
    const char *name;
    uint32_t add;
    uint32_t offset0, offset1;
    bool st64;
    uint32_t want0, want1, want_add;
    bool want_st64;
  };
  // The offsets count 32-bit elements: 8 bytes are 2 elements, turning 1 and 2 into 3 and 4. The
  // 1024 bytes would be 256 elements; there the offsets stay and the addition remains.
  const shared2_case cases[] = {
      {"x+8", 8, 1, 2, false, 3, 4, 0, false},
      {"x+1024 rebuilt", 1024, 1, 2, false, 1, 2, 1024, false},
  };
  for (const shared2_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader s;
    pyr_def *x = pyr_imul_imm(&s.b, s.lid(), 16);
    pyr_def *a = c.add ? pyr_iadd_imm(&s.b, x, c.add) : x;
    pyr_def *v = _pyr_build_load_shared2_amd(&s.b, 32, a, {.offset0 = c.offset0, .offset1 = c.offset1, .st64 = c.st64});
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(s.last());
    s.out(0, v);
    const bool progress = run_pass(s.shader(), fold, nullptr);
    EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_OFFSET0), c.want0);
    EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_OFFSET1), c.want1);
    EXPECT_EQ(bool(pyr_intrinsic_get(load, PYR_INTRINSIC_ST64)), c.want_st64);
    // Read again after the pass, which may have replaced the address; the remaining sum is
    // therefore matched by its operands, not compared with a.
    pyr_def *addr = load->src[0].def;
    if (c.want_add) {
      EXPECT_TRUE(progress);
      pyr_alu_instr *sum = as_alu(addr);
      ASSERT_TRUE(sum && sum->op == pyr_op_iadd);
      EXPECT_EQ(sum->src[0].src.def, x);
      EXPECT_EQ(pyr_scalar_as_uint({sum->src[1].src.def, 0}), c.want_add);
    } else {
      EXPECT_EQ(addr, x);
    }
  }
}

} // namespace

} // namespace pyr_opt_offsets_test
