// Phi removal, sinking and moving to the top on built shaders.
#include "compiler/pyr/pyr_instr_set.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_phis_sink_test {

namespace {

// Reads the block the instruction is in now, so calling it before and after a pass shows whether
// the value moved.
pyr_block *block_of(pyr_def *def) { return pyr_def_instr(def)->block; }

// for (i = 0; i < in0 & 7; i++) p = phi(x, p); out0 = p; out1 = i.
TEST(PyrRemovePhis, SelfReferencingHeaderPhiBecomesItsEntryValue)
{
  opt_shader s;
  pyr_block *pre = s.block();
  // The mask keeps the loop finite for any input: in0 = 10 gives n = 2, and the loop breaks when i
  // reaches 2.
  pyr_def *x = s.in(1), *n = pyr_iand_imm(&s.b, s.in(0), 7), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop), *p = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(p, pre, x);
  opt_shader::add_src(i, latch, i2);
  // On the back edge p receives itself, so x is the only value it can ever hold.
  opt_shader::add_src(p, latch, &p->def);
  pyr_intrinsic_instr *st = s.out(0, &p->def);
  s.out(1, &i->def);
  EXPECT_TRUE(run_pass(s, pyr_opt_remove_phis));
  EXPECT_EQ(st->src[0].def, x);
  // i has two different sources, 0 and i2, so it must survive the removal of its neighbour.
  EXPECT_TRUE(contains(s.shader(), &i->def));
  // The first run has to finish the job: a second one finds nothing more to remove.
  EXPECT_FALSE(run_pass(s, pyr_opt_remove_phis));
}

// if (c) t = a; else e = b; out = phi(t, e), for several kinds of a and b.
TEST(PyrRemovePhis, EqualValuesFromBothBranches)
{
  enum kind { equal_fadds, equal_constants, different_constants, dominating_value, undef_and_value };
  for (kind k : {equal_fadds, equal_constants, different_constants, dominating_value, undef_and_value}) {
    SCOPED_TRACE(k);
    opt_shader s;
    pyr_def *x = s.in(0), *y = s.in(1);
    pyr_block *before = s.block();
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, y));
    // Called once per branch with the cursor inside it, so equal_fadds yields two separate
    // instructions that compute the same sum.
    auto value = [&](bool then) -> pyr_def * {
      switch (k) {
      case equal_fadds: return pyr_fadd(&s.b, x, y);
      case equal_constants: return s.imm(5);
      case different_constants: return s.imm(then ? 5 : 6);
      case dominating_value: return x;
      // An undef may be given any value, so choosing x for it makes both sources agree.
      default: return then ? pyr_undef(&s.b, 1, 32) : x;
      }
    };
    pyr_def *t = value(true);
    pyr_push_else(&s.b, nif);
    pyr_def *e = value(false);
    pyr_pop_if(&s.b, nif);
    pyr_def *phi = pyr_if_phi(&s.b, t, e);
    pyr_intrinsic_instr *st = s.out(0, phi);
    EXPECT_EQ(run_pass(s, pyr_opt_remove_phis), k != different_constants);
    if (k == different_constants) {
      EXPECT_EQ(st->src[0].def, phi);
      continue;
    }
    EXPECT_FALSE(contains(s.shader(), phi));
    // x is defined in front of the if and therefore dominates the merge block, so the store can
    // read it without a copy.
    if (k == dominating_value || k == undef_and_value) {
      EXPECT_EQ(st->src[0].def, x);
    } else {
      // A copy placed at the end of the block before the if.
      EXPECT_EQ(block_of(st->src[0].def), before);
      // t exists only on the then path and does not dominate the store, so reading it there would
      // be invalid. The replacement has to be a third instruction, equal to t but placed where
      // both paths pass.
      EXPECT_NE(st->src[0].def, t);
      EXPECT_TRUE(pyr_instrs_equal(pyr_def_instr(st->src[0].def), pyr_def_instr(t)));
    }
  }
}

// loop { if (a) break; else break; if (c) {} else {}; phi(x, x) } leaves the
// unreachable phi.
TEST(PyrRemovePhis, PhiOfAnUnreachableBlockIsLeftAlone)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  // Both branches break, so the rest of the loop body cannot be reached. In a reachable block, the
  // phi of x and x below would be removed at once.
  struct pyr_if *exit = pyr_push_if(&s.b, pyr_ieq(&s.b, x, s.imm(2)));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_push_else(&s.b, exit);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, exit);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, x, s.imm(1)));
  pyr_push_else(&s.b, nif);
  pyr_pop_if(&s.b, nif);
  pyr_def *phi = pyr_if_phi(&s.b, x, x);
  s.out(1, phi);
  pyr_pop_loop(&s.b, loop);
  // The store inside the loop never executes, so this one gives the interpreter an output to
  // compare.
  s.out(0, x);
  ASSERT_PYR_VALID(s.shader());
  // The reachability query relies on dominance information, so that is computed first. The
  // assertion then guards the setup: with a reachable block, the expectations below would be
  // wrong.
  pyr_metadata_require(s.impl(), pyr_metadata_dominance);
  ASSERT_TRUE(pyr_block_is_unreachable(block_of(phi)));
  EXPECT_FALSE(run_pass(s, pyr_opt_remove_phis));
  EXPECT_TRUE(contains(s.shader(), phi));
}

TEST(PyrRemovePhis, SingleSourcePhisOfABlock)
{
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ult(&s.b, x, y));
  pyr_push_else(&s.b, nif);
  pyr_pop_if(&s.b, nif);
  pyr_def *phi = pyr_if_phi(&s.b, x, y);
  pyr_intrinsic_instr *st = s.out(0, phi);
  // The helper handles one block at a time and reports whether it removed a phi. The then block
  // has none, so this call returns false.
  EXPECT_FALSE(pyr_remove_single_src_phis_block(pyr_if_first_then_block(nif)));
  // The helper does not compare the sources: the phi of x and y simply becomes x. Callers must
  // know that one source can stand for the whole phi.
  EXPECT_TRUE(pyr_remove_single_src_phis_block(block_of(phi)));
  EXPECT_EQ(st->src[0].def, x);
  EXPECT_PYR_VALID(s.shader());
}

TEST(PyrSink, IntoABranchButNotIntoALoop)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  // Three candidates start in the top block. c_if and sum are read only inside the if, and c_loop
  // only inside the loop.
  pyr_def *c_if = s.imm(42), *c_loop = s.imm(43), *sum = pyr_iadd(&s.b, x, x);
  pyr_block *top = s.block();
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, x, s.imm(3)));
  s.out(0, pyr_iadd(&s.b, x, c_if));
  s.out(2, pyr_iadd(&s.b, sum, x));
  pyr_pop_if(&s.b, nif);
  // After the pop the cursor is in the block between the if and the loop, the last place that runs
  // just once before the loop's body.
  pyr_block *pre = s.block();
  pyr_def *n = pyr_iand_imm(&s.b, x, 3), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, brk);
  // A constant sunk to this reader would be set up again in every iteration, so c_loop has to stop
  // in front of the loop.
  s.out(1, pyr_iadd(&s.b, &i->def, c_loop));
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(i, latch, i2);

  EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_opt_sink(sh, pyr_move_const_undef); }));
  EXPECT_EQ(block_of(c_if), pyr_if_first_then_block(nif));
  EXPECT_EQ(block_of(c_loop), pre); // as close to the loop as it gets, not inside
  EXPECT_EQ(block_of(sum), top); // ALU instructions were not selected
  // Selecting ALU instructions now moves sum, which the first run left behind.
  EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_opt_sink(sh, pyr_move_alu); }));
  EXPECT_EQ(block_of(sum), pyr_if_first_then_block(nif));
  // Each value is already as low as it may go, so a run with both kinds selected must report no
  // progress.
  EXPECT_FALSE(run_pass(s, [](pyr_shader *sh) { return pyr_opt_sink(sh, pyr_move_const_undef | pyr_move_alu); }));
}

// A divergent and a uniform load_ssbo used only inside a branch.
TEST(PyrSink, DivergenceFiltersOfMemoryLoads)
{
  // The load flag selects the instructions, and the two filters then hold back either the
  // divergent or the uniform one. Without the load flag both stay where they are.
  struct row {
    uint32_t flags;
    bool divergent_sinks, uniform_sinks;
  } rows[] = {
      {pyr_move_load_ssbo, true, true},
      {pyr_move_load_ssbo | pyr_move_only_convergent, false, true},
      {pyr_move_load_ssbo | pyr_move_only_divergent, true, false},
      {pyr_move_alu, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.flags);
    opt_shader s;
    // These flags state that the loads may be reordered and that the memory is not written, which
    // allows moving them to a later point.
    const uint32_t access = ACCESS_CAN_REORDER | ACCESS_NON_WRITEABLE;
    pyr_def *buf = s.buffer(0);
    // The offset decides the divergence: slot_offset(0) differs between invocations, while the
    // constant 16 in the next load is the same for all of them.
    pyr_def *divergent = _pyr_build_load_ssbo(&s.b, 1, 32, buf, s.slot_offset(0), {.access = access, .align_mul = 16});
    pyr_def *uniform = _pyr_build_load_ssbo(&s.b, 1, 32, buf, s.imm(16), {.access = access, .align_mul = 16});
    pyr_block *top = s.block();
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, s.in(1), s.imm(3)));
    s.out(0, pyr_iadd(&s.b, divergent, uniform));
    pyr_pop_if(&s.b, nif);
    const uint32_t flags = r.flags;
    // The result is ignored, because only the final blocks of the two loads matter here.
    run_pass(s, [flags](pyr_shader *sh) { return pyr_opt_sink(sh, flags); });
    pyr_block *then = pyr_if_first_then_block(nif);
    EXPECT_EQ(block_of(divergent), r.divergent_sinks ? then : top);
    EXPECT_EQ(block_of(uniform), r.uniform_sinks ? then : top);
  }
}

// The load reads bary, so it can be hoisted only if bary moves up as well.
pyr_def *load_interpolated(opt_shader &s, pyr_def *bary)
{
  return _pyr_build_load_interpolated_input(&s.b, 4, 32, bary, s.imm(0),
                                            {.io_semantics = VARYING_SLOT_VAR0 | (1u << 7)});
}

// if (c) { if (d) { out = interp(bary) } }, hoisted with its barycentrics.
TEST(PyrMoveToTop, InterpolatedInputWithItsBarycentrics)
{
  // 6 and 7 hoist the load but 4 does not, so the bit of value 2 is what enables the move. The
  // lowest bit only picks the place within the entry block.
  for (int flags : {6, 7, 4}) {
    SCOPED_TRACE(flags);
    opt_shader s(ZUNA_SHADER_FRAGMENT);
    pyr_def *x = _pyr_build_load_input(&s.b, 1, 32, s.imm(0), {.io_semantics = (VARYING_SLOT_VAR0 + 1) | (1u << 7)});
    pyr_block *entry = s.block();
    pyr_def *cond = pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.5f));
    struct pyr_if *outer = pyr_push_if(&s.b, cond);
    struct pyr_if *inner = pyr_push_if(&s.b, pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.25f)));
    pyr_def *bary = pyr_load_barycentric(&s.b, pyr_intrinsic_load_barycentric_pixel, 0);
    pyr_def *v = load_interpolated(s, bary);
    _pyr_build_store_output(&s.b, v, s.imm(0), {.write_mask = 0xf, .io_semantics = FRAG_RESULT_DATA0 | (1u << 7)});
    pyr_pop_if(&s.b, inner);
    pyr_pop_if(&s.b, outer);

    // The pass is called directly here, so the validator and the positions below are the only
    // checks on the result.
    EXPECT_EQ(pyr_opt_move_to_top(s.shader(), flags), flags != 4);
    EXPECT_PYR_VALID(s.shader());
    if (flags == 4) {
      EXPECT_EQ(block_of(v), pyr_if_first_then_block(inner));
      continue;
    }
    EXPECT_EQ(block_of(v), entry);
    EXPECT_EQ(block_of(bary), entry);
    // Positions count from 1, so 0 means that an instruction was not seen in the entry block.
    unsigned pos = 0, bary_pos = 0, v_pos = 0, cond_pos = 0;
    pyr_foreach_instr(instr, entry) {
      pos++;
      if (instr == pyr_def_instr(bary))
        bary_pos = pos;
      if (instr == pyr_def_instr(v))
        v_pos = pos;
      if (instr == pyr_def_instr(cond))
        cond_pos = pos;
    }
    // The barycentric has to come first, since the load uses its value.
    EXPECT_LT(bary_pos, v_pos);
    if (flags & 1) // at the end of the entry block, after what was there
      EXPECT_EQ(pyr_def_instr(v), pyr_block_last_instr(entry));
    else // at the very top, before what was there
      EXPECT_LT(v_pos, cond_pos);
  }
}

TEST(PyrMoveToTop, LoadWithAnOffsetThatCannotBeSpeculatedStays)
{
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_def *x = _pyr_build_load_input(&s.b, 1, 32, s.imm(0), {.io_semantics = (VARYING_SLOT_VAR0 + 1) | (1u << 7)});
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.5f)));
  // The load below depends on this mask, which in turn depends on the buffer load, so one operand
  // that cannot move holds the whole chain in the branch.
  pyr_def *offset = pyr_iand_imm(&s.b, s.in(0), 1); // a buffer load may not be speculated
  pyr_def *v = _pyr_build_load_input(&s.b, 1, 32, offset, {.io_semantics = (VARYING_SLOT_VAR0 + 2) | (2u << 7)});
  _pyr_build_store_output(&s.b, v, s.imm(0), {.write_mask = 1, .io_semantics = FRAG_RESULT_DATA0 | (1u << 7)});
  pyr_pop_if(&s.b, nif);
  pyr_block *then = block_of(v);
  // x is already in the entry block, but moving it to the top there still counts as progress.
  EXPECT_TRUE(pyr_opt_move_to_top(s.shader(), 2)); // x is eligible and moves
  EXPECT_PYR_VALID(s.shader());
  // The chain stays together: neither the load nor its offset may have left the branch.
  EXPECT_EQ(block_of(v), then);
  EXPECT_EQ(block_of(offset), then);
}

} // namespace

} // namespace pyr_opt_phis_sink_test
