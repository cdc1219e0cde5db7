// Registers: phis and values out of SSA and back, and local variables to
// registers, on small shaders and on random shaders run by the interpreter.
#include "pyr_ssa_test_util.h"

namespace pyr_registers_test {

namespace {

pyr_intrinsic_instr *intr_of(pyr_instr *i) { return pyr_instr_as_intrinsic(i); }
uint64_t idx(pyr_instr *i, pyr_intrinsic_index_flag k) { return pyr_intrinsic_get(intr_of(i), k); }

// Two phi sources give three register writes here, because the block that feeds x into the merge
// is itself a merge. The write of x is pushed up out of it and so has to be duplicated, once for
// each arm of the inner if.
TEST(Registers, PhiWritesClimbStraightLinePredecessors)
{
  // if (c) { x = lid + 1; if (d) {} ; straight } else {}; phi(x, 0)
  SsaShader s;
  pyr_def *zero = s.imm(0);
  struct pyr_if *outer = pyr_push_if(&s.b, s.cond());
  pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 1);
  pyr_block *def_block = s.cur();
  struct pyr_if *inner = pyr_push_if(&s.b, s.cond());
  pyr_pop_if(&s.b, inner);
  // Taken while the cursor still sits behind the inner if, since the push of the else moves it.
  // This block is the direct predecessor that hands x to the phi, and the last check on the stores
  // shows that no write of x stayed in it.
  pyr_block *after_inner = s.cur();
  pyr_push_else(&s.b, outer);
  pyr_pop_if(&s.b, outer);
  pyr_def *phi = pyr_if_phi(&s.b, x, zero);
  s.use(phi);
  def_block = pyr_cf_node_as_block(pyr_cf_node_prev(&inner->cf_node));
  ASSERT_PYR_VALID(s.b.shader);

  pyr_block *merge = pyr_def_instr(phi)->block;
  EXPECT_TRUE(pyr_lower_phis_to_regs_block(merge, false));
  EXPECT_PYR_VALID(s.b.shader);
  auto stores = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_store_reg);
  ASSERT_EQ(stores.size(), 3u);
  // Each write stops below a branching predecessor: x in both arms of the
  // inner if, the constant in the outer else block.
  EXPECT_EQ(stores[0]->block, pyr_if_first_then_block(inner));
  EXPECT_EQ(stores[1]->block, pyr_if_first_else_block(inner));
  EXPECT_EQ(intr_of(stores[0])->src[0].def, x);
  // The phi is scalar, so its write covers component 0 alone.
  EXPECT_EQ(idx(stores[0], PYR_INTRINSIC_WRITE_MASK), 1u);
  EXPECT_EQ(stores[2]->block, pyr_if_first_else_block(outer));
  EXPECT_EQ(intr_of(stores[2])->src[0].def, zero);
  EXPECT_NE(stores[1]->block, after_inner);
  (void)def_block;

  // In predecessors: each write at the end of its predecessor.
  SsaShader t;
  // Defined above the if, so the value reaches the phi through the else arm without being computed
  // there.
  pyr_def *a = pyr_iadd_imm(&t.b, t.lid(), 1);
  struct pyr_if *nif = pyr_push_if(&t.b, t.cond());
  pyr_def *bv = pyr_iadd_imm(&t.b, t.lid(), 2);
  pyr_pop_if(&t.b, nif);
  pyr_def *p = pyr_if_phi(&t.b, bv, a);
  t.use(p);
  EXPECT_TRUE(pyr_lower_phis_to_regs_block(pyr_def_instr(p)->block, true));
  auto st = t.find(pyr_instr_type_intrinsic, pyr_intrinsic_store_reg);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]->block, pyr_if_first_then_block(nif));
  // The else arm has no code of its own, but it is still a block and the predecessor that the phi
  // names for this value. The write therefore lands there and not beside the definition above the
  // if.
  EXPECT_EQ(st[1]->block, pyr_if_first_else_block(nif));
  EXPECT_PYR_VALID(t.b.shader);
}

TEST(Registers, OnlyValuesLeavingTheBlockAndConstantsBecomeRegisters)
{
  SsaShader s;
  pyr_def *k = s.imm(7);
  pyr_def *local = pyr_iadd_imm(&s.b, s.lid(), 1);
  pyr_def *leaves = pyr_iadd(&s.b, local, k);
  pyr_instr *twice = pyr_def_instr(pyr_iadd(&s.b, leaves, leaves));
  // Must be read before the if is pushed, as the cursor then moves into the arm. The condition's
  // own instructions still end up in this block, because the argument is evaluated before the
  // push, which is why they count in the totals below.
  pyr_block *top = s.cur();
  struct pyr_if *nif = pyr_push_if(&s.b, s.cond());
  s.use(leaves);
  pyr_pop_if(&s.b, nif);
  EXPECT_TRUE(pyr_lower_ssa_defs_to_regs_block(top));
  EXPECT_PYR_VALID(s.b.shader);
  auto decls = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg);
  // The three constants (7, 1 and the condition's 0) always; of the other
  // values only the condition and the one used in the arm.
  EXPECT_EQ(decls.size(), 5u);
  // Both sources of the doubling read one load of the register.
  pyr_alu_instr *dbl = pyr_instr_as_alu(twice);
  // The doubling sits in the same block as the value it reads, yet it too goes through the
  // register: once a value is lowered, its local uses are rewritten along with the remote ones.
  EXPECT_EQ(dbl->src[0].src.def, dbl->src[1].src.def);
  EXPECT_EQ(pyr_def_instr(dbl->src[0].src.def)->type, pyr_instr_type_intrinsic);
  // The use list is circular through its head, so with a single use two steps from the head lead
  // back to it. A second use would put another entry there.
  EXPECT_EQ(local->uses.next->next, &local->uses) << "the block-local value keeps its one use";
  // The way back must remove the registers completely, so no declaration may be left even for the
  // constants.
  EXPECT_TRUE(pyr_lower_reg_intrinsics_to_ssa_impl(s.impl()));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg).size(), 0u);
}

// A store with a partial mask must not lose the components it leaves alone. The rebuilt value
// takes each component from the last store that wrote it.
TEST(Registers, PartialStoreCombinesWithTheReachingValue)
{
  SsaShader s;
  pyr_def *reg = _pyr_build_decl_reg(&s.b, 32, {.num_components = 4, .bit_size = 32, .divergent = 1});
  pyr_def *a = pyr_vec(&s.b, std::vector<pyr_def *>(4, s.lid()).data(), 4);
  pyr_def *bv = pyr_iadd(&s.b, a, a);
  _pyr_build_store_reg(&s.b, a, reg, {.write_mask = 0xf});
  // Mask 0x5 is binary 0101, so components 0 and 2 come from the sum while 1 and 3 keep what the
  // full store wrote.
  _pyr_build_store_reg(&s.b, bv, reg, {.write_mask = 0x5});
  pyr_instr *use = s.use(_pyr_build_load_reg(&s.b, 4, 32, reg));
  EXPECT_TRUE(pyr_lower_reg_intrinsics_to_ssa_impl(s.impl()));
  EXPECT_PYR_VALID(s.b.shader);
  // The use is looked up after the pass because its source was the register load before and is the
  // rebuilt vector now.
  pyr_alu_instr *vec = pyr_instr_as_alu(pyr_def_instr(used(use)));
  ASSERT_EQ(vec->op, pyr_op_vec4);
  for (unsigned c = 0; c < 4; c++) {
    // Each component arrives through its own move, which picks channel c of the chosen store's
    // value. For c = 2 that is channel 2 of the sum, for c = 3 channel 3 of the first value.
    pyr_alu_instr *mov = pyr_instr_as_alu(pyr_def_instr(vec->src[c].src.def));
    EXPECT_EQ(mov->src[0].src.def, c % 2 ? a : bv) << c;
    EXPECT_EQ(mov->src[0].swizzle[0], c);
  }
  EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg).size(), 0u);
}

// Both accesses use a fixed element, yet the register is left in place: being an array is enough
// to exclude it. The pass has to report no progress, and the text dump shows that it changed
// nothing either.
TEST(Registers, ArrayRegistersAreNotRebuilt)
{
  SsaShader s;
  pyr_def *reg = _pyr_build_decl_reg(&s.b, 32, {.num_components = 1, .num_array_elems = 4, .bit_size = 32});
  _pyr_build_store_reg(&s.b, s.lid(), reg, {.base = 2, .write_mask = 1});
  s.use(_pyr_build_load_reg(&s.b, 1, 32, reg, {.base = 2}));
  std::string before = pyr_test_dump_shader(s.b.shader);
  EXPECT_FALSE(pyr_lower_reg_intrinsics_to_ssa_impl(s.impl()));
  EXPECT_EQ(pyr_test_dump_shader(s.b.shader), before);
}

// Every phi, then every value that leaves its block, into registers.
bool to_registers(pyr_shader *sh, bool in_preds)
{
  pyr_function_impl *impl = pyr_shader_get_entrypoint(sh);
  std::vector<pyr_block *> blocks;
  // The blocks are gathered first so that both loops walk a fixed list while instructions are
  // being added and removed.
  pyr_foreach_block(b, impl) blocks.push_back(b);
  // Phis go first because their writes may sit in other blocks than the values they store, as x
  // does in the first test. The second loop then sees such a value as leaving its block and gives
  // it a register as well.
  for (pyr_block *b : blocks)
    pyr_lower_phis_to_regs_block(b, in_preds);
  for (pyr_block *b : blocks)
    pyr_lower_ssa_defs_to_regs_block(b);
  pyr_progress(true, impl, 0);
  return true;
}

TEST(Registers, RandomShadersSurviveTheRoundTripThroughRegisters)
{
  for (unsigned seed = 1; seed <= 16; seed++) {
    std::mt19937 rng(seed);
    SsaShader s(4);
    RandomLocals(s, rng, false).build();
    // Turning the locals into SSA form first is what produces phis and values that cross blocks,
    // the input the register lowering needs.
    pyr_lower_vars_to_ssa(s.b.shader);
    ASSERT_PYR_VALID(s.b.shader);
    for (bool in_preds : {false, true}) {
      auto round_trip = [in_preds](pyr_shader *sh) {
        to_registers(sh, in_preds);
        // The result reported is that of the rebuild alone; the step into registers always returns
        // true.
        return pyr_lower_reg_intrinsics_to_ssa_impl(pyr_shader_get_entrypoint(sh));
      };
      pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, round_trip, random_locals_check());
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
    }
    // Registers alone run as the SSA form did.
    pyr_interp_check_result r = pyr_interp_check_pass(
        s.b.shader, [](pyr_shader *sh) { return to_registers(sh, false); }, random_locals_check());
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
  }
}

// Locals to registers

TEST(LocalsToRegs, ConstantAndDynamicIndexShareOneArrayRegister)
{
  // The two accesses differ only in how the index is known. A constant index goes into the base of
  // a direct store, while the dynamic one becomes a source of an indirect load with base 0, and
  // both must name the same four-element register.
  SsaShader s;
  pyr_variable *a = s.local(glsl_array_type(glsl_vec_type(1), 4, 0), "a");
  pyr_def *i = pyr_iadd_imm(&s.b, s.lid(), 0);
  s.store(s.elem(s.var(a), 1u), pyr_imm_float(&s.b, 1.0f));
  s.use(s.load(s.elem(s.var(a), i), 1));
  EXPECT_TRUE(pyr_lower_locals_to_regs(s.b.shader, 1));
  EXPECT_PYR_VALID(s.b.shader);
  auto decls = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg);
  ASSERT_EQ(decls.size(), 1u);
  EXPECT_EQ(idx(decls[0], PYR_INTRINSIC_NUM_ARRAY_ELEMS), 4u);
  auto st = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_store_reg);
  auto ld = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_reg_indirect);
  ASSERT_EQ(st.size(), 1u);
  ASSERT_EQ(ld.size(), 1u);
  EXPECT_EQ(idx(st[0], PYR_INTRINSIC_BASE), 1u);
  EXPECT_EQ(idx(ld[0], PYR_INTRINSIC_BASE), 0u);
  EXPECT_EQ(intr_of(ld[0])->src[1].def, i);
  EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_deref).size(), 0u);
}

TEST(LocalsToRegs, NestedArrayGivesAScaledIndirect)
{
  SsaShader s;
  // Three outer elements of two vec4 each, flattened into one register array of 3 * 2 = 6
  // elements. The vector width stays a property of the element and does not multiply the count.
  const glsl_type *t = glsl_array_type(glsl_array_type(glsl_vec_type(4), 2, 0), 3, 0);
  pyr_variable *a = s.local(t, "a");
  pyr_def *i = pyr_iadd_imm(&s.b, s.lid(), 0);
  s.use(s.load(s.elem(s.elem(s.var(a), i), 1u), 4));
  EXPECT_TRUE(pyr_lower_locals_to_regs(s.b.shader, 1));
  EXPECT_PYR_VALID(s.b.shader);
  auto decls = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg);
  ASSERT_EQ(decls.size(), 1u);
  EXPECT_EQ(idx(decls[0], PYR_INTRINSIC_NUM_ARRAY_ELEMS), 6u);
  EXPECT_EQ(idx(decls[0], PYR_INTRINSIC_NUM_COMPONENTS), 4u);
  auto ld = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_reg_indirect);
  ASSERT_EQ(ld.size(), 1u);
  EXPECT_EQ(idx(ld[0], PYR_INTRINSIC_BASE), 0u);
  // Element [i][1] lies at i * 2 + 1, built as a shift left by 1 and an add of 1. For i = 2 that
  // is 5, the last of the six elements. With a dynamic part present, the constant goes into the
  // add and the base stays 0.
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(intr_of(ld[0])->src[1].def));
  ASSERT_EQ(add->op, pyr_op_iadd);
  pyr_alu_instr *shl = pyr_instr_as_alu(pyr_def_instr(add->src[0].src.def));
  ASSERT_EQ(shl->op, pyr_op_ishl);
  EXPECT_EQ(shl->src[0].src.def, i);
  EXPECT_EQ(pyr_src_as_uint(shl->src[1].src), 1u);
  EXPECT_EQ(pyr_src_as_uint(add->src[1].src), 1u);
}

TEST(LocalsToRegs, StructMembersOutOfRangeAndBooleans)
{
  SsaShader s;
  glsl_struct_field f[2] = {{glsl_array_type(glsl_uvec_type(1), 2, 0), "x", -1, 0, 0, 0, 0, 0, 0},
                            {glsl_array_type(glsl_uvec_type(1), 2, 0), "y", -1, 0, 0, 0, 0, 0, 0}};
  pyr_variable *st = s.local(glsl_struct_type(f, 2, "S", false), "s");
  pyr_variable *flag = s.local(glsl_bvec_type(1), "flag");
  for (unsigned m = 0; m < 2; m++)
    s.store(s.elem(pyr_build_deref_struct(&s.b, s.var(st), m), 0u), s.imm(m));
  // Member x has two elements, so index 5 is past its end. The store must vanish without touching
  // the register of y or adding one of its own.
  s.store(s.elem(pyr_build_deref_struct(&s.b, s.var(st), 0), 5u), s.imm(9));
  pyr_instr *oob = s.use(s.load(s.elem(pyr_build_deref_struct(&s.b, s.var(st), 1), 3u), 1));
  s.store(s.var(flag), pyr_imm_true(&s.b));
  s.use(s.load(s.var(flag), 1, 1));
  EXPECT_TRUE(pyr_lower_locals_to_regs(s.b.shader, 1));
  EXPECT_PYR_VALID(s.b.shader);
  auto decls = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg);
  ASSERT_EQ(decls.size(), 3u) << "two member paths and the flag";
  // The struct members are 32-bit, so exactly one declaration, the flag's, may have a bit size of
  // 1.
  unsigned bools = 0;
  for (pyr_instr *d : decls)
    bools += idx(d, PYR_INTRINSIC_BIT_SIZE) == 1;
  EXPECT_EQ(bools, 1u);
  EXPECT_EQ(s.find(pyr_instr_type_intrinsic, pyr_intrinsic_store_reg).size(), 3u) << "the store past the end is dropped";
  // Read after the pass, when the load of y[3] has been replaced: an element past the end reads as
  // constant zero.
  pyr_def *z = used(oob);
  ASSERT_TRUE(pyr_src_is_const(pyr_src_for_ssa(z)));
  EXPECT_EQ(pyr_src_as_uint(pyr_src_for_ssa(z)), 0u);
}

TEST(LocalsToRegs, RandomShadersKeepTheirOutputs)
{
  for (unsigned seed = 1; seed <= 16; seed++) {
    std::mt19937 rng(seed);
    SsaShader s(4);
    RandomLocals(s, rng, true).build();
    auto pass = [](pyr_shader *sh) {
      // SSA conversion runs first, so the register lowering handles only the locals it leaves
      // behind. Its result is dropped, and the pass reports just what the second step did.
      pyr_lower_vars_to_ssa(sh);
      return pyr_lower_locals_to_regs(sh, 1);
    };
    pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, pass, random_locals_check());
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
  }
}

} // namespace

} // namespace pyr_registers_test
