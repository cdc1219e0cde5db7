// Bit-size widening, 64-bit phi splitting, undefined values to zero and
// constant scalarization: folded values, shapes, and narrow and phi-heavy
// shaders through the interpreter harness.
#include "pyr_alu_lowering_test_util.h"

namespace pyr_lower_bit_size_test {

namespace {

// Lists the subgroup operations whose first source is the data to widen. An operation outside the
// list keeps its size whatever the width of its sources.
bool is_widened_subgroup_op(pyr_intrinsic_op op)
{
  switch (op) {
  case pyr_intrinsic_reduce:
  case pyr_intrinsic_inclusive_scan:
  case pyr_intrinsic_exclusive_scan:
  case pyr_intrinsic_quad_broadcast:
  case pyr_intrinsic_quad_swap_horizontal:
  case pyr_intrinsic_shuffle:
  case pyr_intrinsic_read_first_invocation:
  case pyr_intrinsic_vote_ieq: return true;
  default: return false;
  }
}

// Like the back end's: 8-bit arithmetic, comparisons and subgroup operations
// at 16 bits, narrower bitfield_reverse at 32. `data` non-null: also 16-bit
// work at 32 bits.
unsigned widen(const pyr_instr *instr, void *data)
{
  // The answer is the size to work at, with 0 for leaving the instruction alone. data is only
  // tested for null and is not read through.
  unsigned from16 = data ? 32 : 0;
  // 8 goes to 16, 16 goes to 32 or stays, and other sizes answer 0, which covers booleans and
  // full-width values.
  auto pick = [&](unsigned bits) { return bits == 8 ? 16u : bits == 16 ? from16 : 0u; };
  switch (instr->type) {
  case pyr_instr_type_alu: {
    const pyr_alu_instr *alu = pyr_instr_as_alu(const_cast<pyr_instr *>(instr));
    const pyr_op_info &info = pyr_op_infos[alu->op];
    // Conversions have to keep their sizes because they are what joins the widened code to the
    // narrow values around it.
    if (info.is_conversion || pyr_op_is_vec(alu->op) || alu->op == pyr_op_mov)
      return 0;
    // The size comes from the first operand, not the result, since a comparison of 8-bit values
    // has a 1-bit result and would otherwise be passed over.
    unsigned bits = alu->src[0].src.def->bit_size;
    // This comes before the general rule, so a 16-bit reversal goes to 32 bits even when other
    // 16-bit work stays as it is.
    if (alu->op == pyr_op_bitfield_reverse && bits < 32)
      return 32;
    return pick(bits);
  }
  case pyr_instr_type_phi: return pick(pyr_instr_as_phi(const_cast<pyr_instr *>(instr))->def.bit_size);
  case pyr_instr_type_intrinsic: {
    const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(const_cast<pyr_instr *>(instr));
    return is_widened_subgroup_op(intr->intrinsic) ? pick(intr->src[0].def->bit_size) : 0;
  }
  default: return 0;
  }
}

bool lower_bit_size(pyr_shader *s) { return pyr_lower_bit_size(s, widen, nullptr); }
bool lower_bit_size_16(pyr_shader *s)
{
  // Only the address is used, as the non-null marker widen looks for; the value does not matter.
  static int wide16;
  return pyr_lower_bit_size(s, widen, &wide16);
}

// Builds the operation on two constants of the given size, widens it and folds the rest. The
// expected values below are therefore the narrow results, zero-extended.
uint64_t fold_bin(pyr_op op, uint64_t x, uint64_t y, unsigned bits)
{
  pyr_lower_fold_result r = pyr_lower_then_fold(
      [&](pyr_builder *b) { return pyr_build_alu2(b, op, pyr_imm_intN_t(b, x, bits), pyr_imm_intN_t(b, y, bits)); },
      lower_bit_size);
  EXPECT_TRUE(r.pass_progress);
  EXPECT_TRUE(r.constant) << r.report;
  return r.values.empty() ? ~0ull : r.values[0];
}

TEST(PyrLowerBitSize, NarrowMeaningKept)
{
  // 100 + 100 is 200, which fits in 16 bits, so the wide addition alone does not saturate. The
  // limits of the narrow type have to be applied explicitly to get 127; the next line mirrors it
  // with -200 clamped to -128, or 0x80.
  EXPECT_EQ(fold_bin(pyr_op_iadd_sat, 100, 100, 8), 127u);
  EXPECT_EQ(fold_bin(pyr_op_isub_sat, uint8_t(-100), 100, 8), 0x80u);
  EXPECT_EQ(fold_bin(pyr_op_uadd_sat, 200, 100, 8), 255u);
  // The sum 300 sets bit 8, and that is the narrow carry. A 16-bit carry would be 0 here.
  EXPECT_EQ(fold_bin(pyr_op_uadd_carry, 200, 100, 8), 1u);
  // -128 * -128 is 16384, and the upper half at 8 bits is 16384 >> 8 = 64. The upper half of the
  // 16-bit operation would be 0.
  EXPECT_EQ(fold_bin(pyr_op_imul_high, 0x80, 0x80, 8), 64u);
  // 255 * 255 is 65025, and 65025 >> 8 is 254.
  EXPECT_EQ(fold_bin(pyr_op_umul_high, 255, 255, 8), 254u);
  EXPECT_EQ(fold_bin(pyr_op_iadd, 200, 100, 8), 44u);
  // 0x80 is -128 and so less than 1. Zero-extending the operands would turn it into 128 and flip
  // the answer; the shift below needs the sign for the same reason, as -128 >> 1 is -64, or 0xc0.
  EXPECT_EQ(fold_bin(pyr_op_ilt, 0x80, 1, 8), 1u);
  EXPECT_EQ(fold_bin(pyr_op_ishr, 0x80, 1, 8), 0xc0u);
  pyr_lower_fold_result r = pyr_lower_then_fold(
      [](pyr_builder *b) { return pyr_bitfield_reverse(b, pyr_imm_intN_t(b, 1, 16)); }, lower_bit_size);
  ASSERT_TRUE(r.constant) << r.report;
  // Reversed at 32 bits, bit 0 ends up at bit 31, so the result has to be moved down by 16 to
  // become 0x8000.
  EXPECT_EQ(r.values[0], 0x8000u);
  // The shift count is masked to the narrow size.
  r = pyr_lower_then_fold([](pyr_builder *b) { return pyr_ishl(b, pyr_imm_intN_t(b, 1, 8), pyr_imm_int(b, 9)); },
                          lower_bit_size);
  ASSERT_TRUE(r.constant) << r.report;
  // A count of 9 masked to 8 bits' worth is 1, and 1 << 1 is 2. Shifting by 9 at 16 bits would
  // give 512, whose low byte is 0.
  EXPECT_EQ(r.values[0], 2u);
}

TEST(PyrLowerBitSize, ExclusiveScanIdentityIsClamped)
{
  lower_shader s;
  // An exclusive scan gives its identity to the first invocation. For imin that is 127 at 8 bits
  // but 32767 at 16, and cutting 32767 down to 8 bits leaves 0xff, or -1. The clamp to 127
  // restores the narrow identity and changes no real value.
  pyr_def *x = pyr_u2u8(&s.b, s.in(0));
  pyr_intrinsic_instr *st = s.out(0, pyr_u2u32(&s.b, _pyr_build_exclusive_scan(&s.b, x, {.reduction_op = pyr_op_imin})));
  EXPECT_TRUE(run_pass(s, lower_bit_size));
  // u2u32(i2i8(imin(scan16, 127)))
  pyr_alu_instr *narrow = pyr_instr_as_alu(pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(st->src[0].def))->src[0].src.def));
  // Walking back from the store passes the conversion to 32 bits and the narrowing before it, and
  // should then meet the clamp. It has to sit before the narrowing, while the value is still 16
  // bits wide.
  pyr_alu_instr *clamp = pyr_instr_as_alu(pyr_def_instr(narrow->src[0].src.def));
  ASSERT_EQ(clamp->op, pyr_op_imin);
  EXPECT_EQ(clamp->def.bit_size, 16u);
  EXPECT_EQ(pyr_src_as_const_value(clamp->src[1].src)[0].i16, 127);
  pyr_instr *scan = pyr_def_instr(clamp->src[0].src.def);
  ASSERT_EQ(scan->type, pyr_instr_type_intrinsic);
  EXPECT_EQ(pyr_instr_as_intrinsic(scan)->intrinsic, pyr_intrinsic_exclusive_scan);
}

// 8- and 16-bit arithmetic, comparisons, subgroup operations and phis of
// both sizes, widened one step and two.
TEST(PyrLowerBitSize, NarrowShadersKeepMeaning)
{
  for (bool two_steps : {false, true}) {
    SCOPED_TRACE(two_steps ? "8 and 16 bits widened" : "8 bits widened");
    lower_shader s;
    pyr_def *w = s.in(0, 4);
    pyr_def *a = pyr_u2u8(&s.b, pyr_channel(&s.b, w, 0)), *b = pyr_u2u8(&s.b, pyr_channel(&s.b, w, 1));
    pyr_def *h = pyr_u2u16(&s.b, pyr_channel(&s.b, w, 2)), *g = pyr_u2u16(&s.b, pyr_channel(&s.b, w, 3));
    unsigned slot = 0;
    // Each result takes a slot of its own. Zero extension makes the high bits known, so wrong bits
    // left over from the wider work stay visible only if they reach the narrow value.
    auto out = [&](pyr_def *v) { s.out_wide(slot++, v->bit_size == 1 ? v : pyr_u2u32(&s.b, v)); };
    // Results are collected and stored after the last one is built, which keeps the stores from
    // landing between the two phis at the merge.
    std::vector<pyr_def *> results;
    for (pyr_op op : {pyr_op_iadd, pyr_op_imul, pyr_op_iadd_sat, pyr_op_uadd_sat, pyr_op_isub_sat,
                      pyr_op_uadd_carry, pyr_op_imul_high, pyr_op_umul_high, pyr_op_ishl, pyr_op_ishr,
                      pyr_op_ushr, pyr_op_imin, pyr_op_umax, pyr_op_ilt, pyr_op_uge, pyr_op_ixor}) {
      results.push_back(pyr_build_alu2(&s.b, op, a, b));
      results.push_back(pyr_build_alu2(&s.b, op, h, g));
    }
    results.push_back(pyr_bitfield_reverse(&s.b, h));
    results.push_back(pyr_bcsel(&s.b, pyr_ilt(&s.b, a, b), a, pyr_ineg(&s.b, b)));
    results.push_back(pyr_bit_count(&s.b, a));
    results.push_back(_pyr_build_reduce(&s.b, a, {.reduction_op = pyr_op_iadd}));
    results.push_back(_pyr_build_exclusive_scan(&s.b, a, {.reduction_op = pyr_op_imin}));
    results.push_back(_pyr_build_exclusive_scan(&s.b, h, {.reduction_op = pyr_op_imax}));
    results.push_back(_pyr_build_inclusive_scan(&s.b, b, {.reduction_op = pyr_op_umin}));
    results.push_back(_pyr_build_shuffle(&s.b, h, pyr_iand_imm(&s.b, s.lid(), 3)));
    results.push_back(_pyr_build_read_first_invocation(&s.b, a));
    // The shift leaves values from 0 to 3, so invocations have a fair chance of agreeing and the
    // vote can go either way.
    results.push_back(_pyr_build_vote_ieq(&s.b, pyr_ushr_imm(&s.b, a, 6)));
    // Phis at a merge: an 8-bit, a 16-bit and a 1-bit one.
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_ilt(&s.b, a, b));
    pyr_def *t8 = pyr_iadd(&s.b, a, a), *t16 = pyr_imul(&s.b, h, g);
    pyr_push_else(&s.b, nif);
    pyr_def *e8 = pyr_isub(&s.b, b, a), *e16 = pyr_ushr(&s.b, g, s.imm(3));
    pyr_pop_if(&s.b, nif);
    results.push_back(pyr_if_phi(&s.b, t8, e8));
    results.push_back(pyr_if_phi(&s.b, t16, e16));
    for (size_t i = 0; i < results.size(); i++)
      out(results[i]);
    s.check.num_sets = 6;
    EXPECT_TRUE(run_pass(s, two_steps ? lower_bit_size_16 : lower_bit_size));
    // These operations are rebuilt from others instead of being kept at the wider size. One step
    // replaces the 8-bit copy and leaves the 16-bit one, and two steps replace both.
    for (pyr_op op : {pyr_op_iadd_sat, pyr_op_uadd_carry, pyr_op_imul_high})
      EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, op), two_steps ? 0u : 1u) << pyr_op_infos[op].name;
  }
}

TEST(PyrLowerBitSize, AnswerZeroChangesNothing)
{
  lower_shader s;
  pyr_def *a = pyr_u2u8(&s.b, s.in(0));
  s.out(0, pyr_u2u32(&s.b, pyr_iadd_sat(&s.b, a, a)));
  // The saturating 8-bit addition is something the pass can widen, so it is the callback's answer
  // of 0 that holds it back.
  EXPECT_FALSE(run_pass(s, [](pyr_shader *sh) {
    return pyr_lower_bit_size(sh, [](const pyr_instr *, void *) { return 0u; }, nullptr);
  }));
}

TEST(PyrLower64bitPhis, ThreePredecessors)
{
  // A loop header reached from before the loop, from a continue and from the
  // latch.
  lower_shader s;
  // The phi sources are named by predecessor block, so each block is recorded while the cursor is
  // still in it: this one before the loop is opened, the others just before the jump or the end of
  // the loop.
  pyr_block *pre = s.block();
  pyr_def *x = pyr_pack_64_2x32(&s.b, s.in(0, 2)), *n = pyr_iand_imm(&s.b, s.in(1), 3), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  // Header phis have to exist before the body that uses them, but their values from the back edges
  // are not built yet. They start without sources and get them after the loop is closed.
  pyr_phi_instr *i = s.header_phi(loop), *v = s.header_phi(loop, 64);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  // n is at most 3, so there are no more than three rounds; with n = 0 the loop is left at once
  // and v is its initial 0.
  struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, brk);
  pyr_def *i1 = pyr_iadd_imm(&s.b, &i->def, 1);
  // The parity of invocation index plus i picks the edge, so neighbouring invocations return to
  // the header by different ones and a mixed-up source would change their results.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, pyr_iadd(&s.b, s.lid(), &i->def), 1), zero));
  pyr_def *va = pyr_iadd(&s.b, &v->def, x);
  pyr_block *cont = s.block();
  pyr_jump(&s.b, pyr_jump_continue);
  pyr_pop_if(&s.b, nif);
  pyr_def *vb = pyr_ixor(&s.b, &v->def, pyr_ishl(&s.b, x, s.imm(7)));
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  // Both back edges carry the same value for i but different ones for v, so v is the phi that
  // shows whether sources stay with their predecessors.
  for (auto [phi, a, b, c] : {std::tuple{i, zero, i1, i1}, std::tuple{v, x, va, vb}}) {
    opt_shader::add_src(phi, pre, a);
    opt_shader::add_src(phi, cont, b);
    opt_shader::add_src(phi, latch, c);
  }
  s.out(0, &v->def);
  s.out(1, &i->def);
  EXPECT_TRUE(run_pass(s, pyr_lower_64bit_phis));
  unsigned phis32 = 0;
  pyr_foreach_phi(p, pyr_loop_first_block(loop)) {
    EXPECT_EQ(p->def.bit_size, 32u);
    unsigned srcs = 0;
    pyr_foreach_phi_src(src, p) srcs++;
    EXPECT_EQ(srcs, 3u);
    phis32++;
  }
  // i was 32 bits already and stays, and v becomes a low and a high half.
  EXPECT_EQ(phis32, 3u);
  // One rebuilt 64-bit value serves all uses of v. The pack that makes x is a different opcode and
  // is not counted.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_pack_64_2x32_split), 1u);
  EXPECT_FALSE(pyr_lower_64bit_phis(s.shader()));
}

TEST(PyrLowerUndefToZero, FilterPicksBooleans)
{
  lower_shader s;
  pyr_def *u1 = pyr_undef(&s.b, 1, 1), *u32 = pyr_undef(&s.b, 2, 32);
  // The use is kept so that its operand can be inspected after the pass has redirected it.
  pyr_alu_instr *use = pyr_instr_as_alu(pyr_def_instr(pyr_b2i32(&s.b, u1)));
  s.out(0, &use->def);
  s.out(1, pyr_iadd(&s.b, u32, s.in(0, 2)));
  auto one_bit = [](const pyr_undef_instr *u) { return u->def.bit_size == 1; };
  EXPECT_TRUE(run_pass(s, [&](pyr_shader *sh) { return pyr_lower_undef_to_zero(sh, one_bit); }));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_undef), 1u);
  pyr_instr *zero = pyr_def_instr(use->src[0].src.def);
  ASSERT_EQ(zero->type, pyr_instr_type_load_const);
  EXPECT_EQ(pyr_instr_as_load_const(zero)->def.bit_size, 1u);
  EXPECT_EQ(pyr_instr_as_load_const(zero)->value[0].u64, 0u);
  // Without a filter every undef goes; then there is nothing left to do.
  EXPECT_TRUE(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_lower_undef_to_zero(sh, nullptr); }, nullptr));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_undef), 0u);
  EXPECT_FALSE(pyr_lower_undef_to_zero(s.shader(), nullptr));
}

TEST(PyrLowerLoadConstToScalar, VectorConstants)
{
  lower_shader s;
  // Four different values make a swapped channel visible.
  const pyr_const_value v[4] = {{.u32 = 1}, {.u32 = 2}, {.u32 = 3}, {.u32 = 0xdeadbeef}};
  pyr_def *c = pyr_build_imm(&s.b, 4, 32, v);
  pyr_intrinsic_instr *st = s.out(0, pyr_iadd(&s.b, s.in(0, 4), c));
  // This constant is scalar already, so it belongs to the count before the pass and should not be
  // split.
  s.out(1, pyr_iadd(&s.b, s.in(1), s.imm(5)));
  unsigned before = count_instrs(s.shader(), pyr_instr_type_load_const);
  EXPECT_TRUE(run_pass(s, pyr_lower_load_const_to_scalar));
  // Four scalar constants replace one vector constant, a net gain of 3.
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_load_const), before + 3);
  pyr_alu_instr *vec = pyr_instr_as_alu(pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(st->src[0].def))->src[1].src.def));
  ASSERT_EQ(vec->op, pyr_op_vec4);
  for (unsigned i = 0; i < 4; i++) {
    EXPECT_EQ(vec->src[i].src.def->num_components, 1u);
    EXPECT_EQ(pyr_src_as_const_value(vec->src[i].src)[0].u32, v[i].u32);
  }
  EXPECT_FALSE(pyr_lower_load_const_to_scalar(s.shader()));
}

} // namespace

} // namespace pyr_lower_bit_size_test
