// Undefined-value propagation on small shaders, each checked by the
// interpreter against the shader before the pass: store masks, selects,
// copies of undefined values and the constants that replace them.
#include <algorithm>
#include <cmath>

#include "pyr_opt_test_util.h"

namespace pyr_opt_undef_test {

namespace {

bool is_undef(pyr_def *def) { return pyr_def_instr(def)->type == pyr_instr_type_undef; }

// The constant behind a source, as its 32-bit words; empty when it is none.
std::vector<uint32_t> const_words(pyr_def *def)
{
  pyr_instr *instr = pyr_def_instr(def);
  std::vector<uint32_t> w;
  if (instr->type == pyr_instr_type_load_const) {
    for (unsigned c = 0; c < def->num_components; c++)
      w.push_back(pyr_instr_as_load_const(instr)->value[c].u32);
  } else if (instr->type == pyr_instr_type_alu && pyr_op_is_vec(pyr_instr_as_alu(instr)->op)) {
    pyr_alu_instr *vec = pyr_instr_as_alu(instr);
    for (unsigned c = 0; c < def->num_components; c++) {
      std::vector<uint32_t> one = const_words(vec->src[c].src.def);
      if (one.empty())
        return {};
      w.push_back(one[vec->src[c].swizzle[0]]);
    }
  }
  return w;
}

const uint32_t nan32 = 0x7fc00000;

bool opt_undef(pyr_shader *s) { return pyr_opt_undef(s); }

TEST(PyrOptUndef, StoresOfUndefinedComponents)
{
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1);
  pyr_def *u = pyr_undef(&s.b, 1, 32);
  pyr_def *comps[4] = {x, u, y, u};
  pyr_intrinsic_instr *partial = s.out(0, pyr_vec(&s.b, comps, 4));
  pyr_intrinsic_instr *whole = s.out(1, pyr_undef(&s.b, 2, 32));
  pyr_intrinsic_instr *other = s.out(2, pyr_iadd(&s.b, x, y));
  EXPECT_TRUE(run_pass(s, opt_undef));
  EXPECT_EQ(pyr_intrinsic_get(partial, PYR_INTRINSIC_WRITE_MASK), 0x5u);
  EXPECT_FALSE(contains(s.shader(), whole));
  EXPECT_TRUE(contains(s.shader(), other));
  EXPECT_EQ(pyr_intrinsic_get(other, PYR_INTRINSIC_WRITE_MASK), 0x1u);
}

// A store with nothing undefined is no work.
TEST(PyrOptUndef, DefinedStoresUntouched)
{
  opt_shader s;
  pyr_def *comps[2] = {s.in(0), s.in(1)};
  s.out(0, pyr_vec(&s.b, comps, 2));
  EXPECT_FALSE(run_pass(s, opt_undef));
}

TEST(PyrOptUndef, SelectsTakeTheDefinedOperand)
{
  opt_shader s;
  pyr_def *v = s.in(0, 2);
  pyr_def *c = pyr_ilt(&s.b, s.in(1), s.imm(5));
  // bcsel(c, undef, v.yx): the swizzle sits on the bcsel's source.
  pyr_alu_instr *sel1 = pyr_alu_instr_create(s.shader(), pyr_op_bcsel);
  sel1->src[0].src = pyr_src_for_ssa(c);
  sel1->src[1].src = pyr_src_for_ssa(pyr_undef(&s.b, 2, 32));
  sel1->src[2].src = pyr_src_for_ssa(v);
  sel1->src[2].swizzle[0] = 1;
  sel1->src[2].swizzle[1] = 0;
  pyr_def *r1 = pyr_builder_alu_instr_finish_and_insert(&s.b, sel1);
  pyr_intrinsic_instr *st1 = s.out(0, r1);
  pyr_intrinsic_instr *st2 = s.out(1, pyr_bcsel(&s.b, c, v, pyr_undef(&s.b, 2, 32)));
  EXPECT_TRUE(run_pass(s, opt_undef));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bcsel), 0u);
  pyr_alu_instr *mov = pyr_instr_as_alu(pyr_def_instr(st1->src[0].def));
  ASSERT_EQ(mov->op, pyr_op_mov);
  EXPECT_EQ(mov->src[0].src.def, v);
  EXPECT_EQ(mov->src[0].swizzle[0], 1);
  EXPECT_EQ(mov->src[0].swizzle[1], 0);
  EXPECT_EQ(st2->src[0].def, v);
}

TEST(PyrOptUndef, CopiesOfNothingDefined)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *both[2] = {pyr_undef(&s.b, 1, 32), pyr_undef(&s.b, 1, 32)};
  pyr_intrinsic_instr *st = s.out(0, pyr_iadd(&s.b, pyr_vec(&s.b, both, 2), s.in(1, 2)));
  pyr_def *half[2] = {pyr_undef(&s.b, 1, 32), x};
  pyr_intrinsic_instr *kept = s.out(1, pyr_vec(&s.b, half, 2));
  pyr_def *packed = pyr_pack_64_2x32_split(&s.b, pyr_undef(&s.b, 1, 32), pyr_undef(&s.b, 1, 32));
  s.out(2, pyr_unpack_64_2x32(&s.b, packed));
  // The copies become undefined values, which the iadd then reads as 0.
  EXPECT_TRUE(run_pass(s, opt_undef));
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(st->src[0].def));
  EXPECT_EQ(const_words(add->src[0].src.def), std::vector<uint32_t>({0, 0}));
  EXPECT_EQ(pyr_op_vec(2), pyr_instr_as_alu(pyr_def_instr(kept->src[0].def))->op);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_pack_64_2x32_split), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_unpack_64_2x32), 0u);
}

// A vec2 of undefined values becomes one undefined value at the top of the
// body, and so do the copies of it.
TEST(PyrOptUndef, UndefinedVectorMovesToTheTop)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *both[2] = {pyr_undef(&s.b, 1, 32), pyr_undef(&s.b, 1, 32)};
  pyr_def *v = pyr_vec(&s.b, both, 2);
  pyr_def *comps[3] = {pyr_channel(&s.b, v, 0), x, pyr_channel(&s.b, v, 1)};
  pyr_intrinsic_instr *st = s.out(0, pyr_vec(&s.b, comps, 3));
  EXPECT_TRUE(run_pass(s, opt_undef));
  // The vec2 became an undefined value at the top, the movs of it too, and
  // the store keeps only the defined component.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_vec2), 0u);
  EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_WRITE_MASK), 0x2u);
  pyr_instr *top = pyr_block_first_instr(pyr_start_block(s.impl()));
  EXPECT_EQ(top->type, pyr_instr_type_undef);
}

// The replacing constant by reader: NaN for float arithmetic, 0 for integer
// arithmetic and for the multiplies where 0 times anything is 0; kept when
// a phi reads it too; 0 for every reader with the zero preference.
TEST(PyrOptUndef, ConstantsForArithmetic)
{
  struct row {
    const char *name;
    pyr_op op;
    unsigned components;
    bool with_phi, force_zero;
    std::vector<uint32_t> want; // empty: the undefined value stays
  } rows[] = {
      {"fadd", pyr_op_fadd, 1, false, false, {nan32}},
      {"iadd", pyr_op_iadd, 1, false, false, {0}},
      {"fmulz", pyr_op_fmulz, 1, false, false, {0}},
      {"fmul vec3", pyr_op_fmul, 3, false, false, {nan32, nan32, nan32}},
      {"fadd and a phi", pyr_op_fadd, 1, true, false, {}},
      {"fadd, zero preferred", pyr_op_fadd, 1, false, true, {0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader s;
    s.shader()->info.force_zero_undef = r.force_zero;
    pyr_def *x = s.in(0, r.components);
    pyr_def *u = pyr_undef(&s.b, r.components, 32);
    pyr_def *y = pyr_build_alu2(&s.b, r.op, u, x);
    pyr_intrinsic_instr *st = s.out(0, y);
    if (r.with_phi) {
      struct pyr_if *nif = pyr_push_if(&s.b, pyr_ilt(&s.b, s.in(1), s.imm(3)));
      pyr_push_else(&s.b, nif);
      pyr_pop_if(&s.b, nif);
      s.out(1, pyr_if_phi(&s.b, u, x));
    }
    EXPECT_EQ(run_pass(s, opt_undef), !r.want.empty());
    pyr_alu_instr *alu = pyr_instr_as_alu(pyr_def_instr(st->src[0].def));
    if (r.want.empty())
      EXPECT_TRUE(is_undef(alu->src[0].src.def));
    else
      EXPECT_EQ(const_words(alu->src[0].src.def), r.want);
  }
}

// The fused multiply-adds that treat 0 times anything as 0 take NaN only for
// the addend; a select's condition becomes 0.
TEST(PyrOptUndef, OperandPositions)
{
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1);
  pyr_intrinsic_instr *a = s.out(0, pyr_ffmaz(&s.b, pyr_undef(&s.b, 1, 32), x, y));
  pyr_intrinsic_instr *b = s.out(1, pyr_ffmaz(&s.b, x, y, pyr_undef(&s.b, 1, 32)));
  pyr_intrinsic_instr *c = s.out(2, pyr_bcsel(&s.b, pyr_undef(&s.b, 1, 1), x, y));
  EXPECT_TRUE(run_pass(s, opt_undef));
  EXPECT_EQ(const_words(pyr_instr_as_alu(pyr_def_instr(a->src[0].def))->src[0].src.def), std::vector<uint32_t>{0});
  EXPECT_EQ(const_words(pyr_instr_as_alu(pyr_def_instr(b->src[0].def))->src[2].src.def), std::vector<uint32_t>{nan32});
  EXPECT_EQ(const_words(pyr_instr_as_alu(pyr_def_instr(c->src[0].def))->src[0].src.def), std::vector<uint32_t>{0});
}

} // namespace

// The undefined values are replaced in the order they stand in, those the
// pass moves to the top first: the constants made are numbered top to bottom.
TEST(PyrOptUndef, ReplacedInOrder)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  s.out(0, pyr_iadd(&s.b, x, pyr_undef(&s.b, 1, 32)));
  for (unsigned k = 1; k < 3; k++) {
    pyr_def *both[2] = {pyr_undef(&s.b, 1, 32), pyr_undef(&s.b, 1, 32)};
    s.out(k, pyr_iadd(&s.b, pyr_vec(&s.b, both, 2), s.in(k, 2)));
  }
  s.out(3, pyr_fadd(&s.b, pyr_u2f32(&s.b, x), pyr_undef(&s.b, 1, 32)));
  const unsigned first_new = s.impl()->ssa_alloc;
  EXPECT_TRUE(run_pass(s, opt_undef));
  std::vector<unsigned> made;
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_undef) {
        EXPECT_TRUE(pyr_def_is_unused(&pyr_instr_as_undef(instr)->def));
      }
      if (instr->type == pyr_instr_type_load_const && pyr_instr_as_load_const(instr)->def.index >= first_new)
        made.push_back(pyr_instr_as_load_const(instr)->def.index);
    }
  }
  // Two vec2s moved to the top, the iadd's and the fadd's operands.
  EXPECT_EQ(made.size(), 4u);
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
}

} // namespace pyr_opt_undef_test
