// Dead control flow and the if optimizations on built shaders: every run is
// checked by the validator and, where the shader ends, by the interpreter
// against the shader before the pass.
#include "pyr_opt_test_util.h"

namespace pyr_opt_dead_cf_if_test {

namespace {

unsigned ifs(opt_shader &s) { return count_cf(&s.impl()->body, pyr_cf_node_if); }
unsigned loops(opt_shader &s) { return count_cf(&s.impl()->body, pyr_cf_node_loop); }

bool dead_cf(pyr_shader *sh) { return pyr_opt_dead_cf(sh); }
bool opt_if(pyr_shader *sh) { return pyr_opt_if(sh, 0); }
bool opt_if_phi(pyr_shader *sh) { return pyr_opt_if(sh, pyr_opt_if_phi_to_condition); }

// A phi at the top of the block after an if with one source per branch that
// still reaches it.
pyr_def *merge_phi(opt_shader &s, struct pyr_if *nif, pyr_def *then_def, pyr_def *else_def)
{
  pyr_phi_instr *phi = pyr_phi_instr_create(s.shader());
  pyr_def *any = then_def ? then_def : else_def;
  pyr_def_init(&phi->instr, &phi->def, any->num_components, any->bit_size);
  if (then_def)
    pyr_phi_instr_add_src(phi, pyr_if_last_then_block(nif), then_def);
  if (else_def)
    pyr_phi_instr_add_src(phi, pyr_if_last_else_block(nif), else_def);
  pyr_instr_insert(pyr_before_block(s.block()), &phi->instr);
  s.b.cursor = pyr_after_instr(&phi->instr);
  return &phi->def;
}

// loop { x = in0; if (true) { out0 = x; break } else { e = x + 1 }
//        p = phi(e); out1 = p; out2 = x }
TEST(PyrOptDeadCf, ConstantTrueIfWhoseThenBreaks)
{
  opt_shader s;
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_def *x = s.in(0);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_imm_true(&s.b));
  s.out(0, x);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_push_else(&s.b, nif);
  pyr_def *e = pyr_iadd_imm(&s.b, x, 1);
  pyr_pop_if(&s.b, nif);
  pyr_def *p = merge_phi(s, nif, nullptr, e);
  s.out(1, p);
  s.out(2, x);
  pyr_pop_loop(&s.b, loop);
  EXPECT_TRUE(run_pass(s, dead_cf));
  EXPECT_EQ(ifs(s), 0u);
  EXPECT_EQ(loops(s), 1u);
  EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo).size(), 1u);
  EXPECT_FALSE(contains(s.shader(), p));
  EXPECT_FALSE(run_pass(s, dead_cf));
}

TEST(PyrOptDeadCf, ConditionsTakeTheirBranch)
{
  struct row {
    const char *what;
    pyr_def *(*cond)(pyr_builder *);
    uint32_t kept;
  } rows[] = {
      {"undefined", [](pyr_builder *b) { return pyr_undef(b, 1, 1); }, 2},
      {"32-bit nonzero", [](pyr_builder *b) { return pyr_imm_int(b, 4); }, 1},
      {"8-bit zero", [](pyr_builder *b) { return pyr_imm_intN_t(b, 0x100, 8); }, 2},
      {"1-bit false", [](pyr_builder *b) { return pyr_imm_bool(b, false); }, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    opt_shader s;
    pyr_def *x = s.in(0);
    struct pyr_if *nif = pyr_push_if(&s.b, r.cond(&s.b));
    pyr_def *t = pyr_iadd_imm(&s.b, x, 1);
    pyr_push_else(&s.b, nif);
    pyr_def *e = pyr_iadd_imm(&s.b, x, 2);
    pyr_pop_if(&s.b, nif);
    s.out(0, pyr_if_phi(&s.b, t, e));
    EXPECT_TRUE(run_pass(s, dead_cf));
    EXPECT_EQ(ifs(s), 0u);
    EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo)[0]->src[0].def, r.kept == 1 ? t : e);
  }
}

// loop { out0 = x } out1 = y: the loop never ends; what follows goes.
TEST(PyrOptDeadCf, InfiniteLoopDropsWhatFollows)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  s.out(0, x);
  pyr_pop_loop(&s.b, loop);
  pyr_def *y = pyr_iadd_imm(&s.b, x, 3);
  s.out(1, y);
  EXPECT_TRUE(run_pass(s.shader(), dead_cf, nullptr));
  EXPECT_EQ(loops(s), 1u);
  EXPECT_FALSE(contains(s.shader(), y));
  EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo).size(), 1u);
}

// for (i = 0; i < n; i++) t = i * 3; with no use of i after it, a use
// through a phi, or a direct one (the header dominates the exit).
TEST(PyrOptDeadCf, LoopWithoutVisibleWork)
{
  enum use_after { none, through_phi, direct };
  for (use_after used_after : {none, through_phi, direct}) {
    SCOPED_TRACE(used_after);
    opt_shader s;
    pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 7), *zero = s.imm(0);
    pyr_block *pre = s.block();
    pyr_loop *loop = pyr_push_loop(&s.b);
    pyr_phi_instr *i = s.header_phi(loop);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
    struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, brk);
    pyr_imul_imm(&s.b, &i->def, 3);
    pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
    pyr_block *latch = s.block();
    pyr_pop_loop(&s.b, loop);
    opt_shader::add_src(i, pre, zero);
    opt_shader::add_src(i, latch, i2);
    if (used_after == through_phi) {
      pyr_phi_instr *exit = pyr_phi_instr_create(s.shader());
      pyr_def_init(&exit->instr, &exit->def, 1, 32);
      pyr_phi_instr_add_src(exit, pyr_if_last_then_block(brk), &i->def);
      pyr_instr_insert(pyr_before_block(s.block()), &exit->instr);
      s.b.cursor = pyr_after_instr(&exit->instr);
      s.out(0, &exit->def);
    } else {
      s.out(0, used_after == direct ? &i->def : n);
    }
    run_pass(s, dead_cf);
    EXPECT_EQ(loops(s), used_after != none ? 1u : 0u);
  }
}

// if (c) { <kind> } with nothing used after it.
TEST(PyrOptDeadCf, WhatKeepsAnUnusedIf)
{
  enum kind { alu, store, barrier, ret, ssbo_load, reorderable_ssbo_load, shared_load };
  struct row {
    kind k;
    bool removed;
  } rows[] = {{alu, true}, {store, false}, {barrier, false}, {ret, false},
              {ssbo_load, false}, {reorderable_ssbo_load, true}, {shared_load, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.k);
    opt_shader s;
    pyr_def *x = s.in(0);
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, x, s.imm(2)));
    switch (r.k) {
    case alu: pyr_iadd_imm(&s.b, x, 5); break;
    case store: s.out(1, x); break;
    case barrier: _pyr_build_barrier(&s.b, {.execution_scope = SCOPE_WORKGROUP}); break;
    case ret: pyr_jump(&s.b, pyr_jump_return); break;
    case ssbo_load:
    case reorderable_ssbo_load:
      _pyr_build_load_ssbo(&s.b, 1, 32, s.buffer(0), s.imm(16),
                           {.access = r.k == ssbo_load ? 0u : uint32_t(ACCESS_CAN_REORDER), .align_mul = 16});
      break;
    case shared_load: _pyr_build_load_shared(&s.b, 1, 32, s.imm(0), {.align_mul = 4}); break;
    }
    pyr_pop_if(&s.b, nif);
    s.out(0, x);
    if (r.k == shared_load) // the interpreter's workgroup memory is not set up here
      run_pass(s.shader(), dead_cf, nullptr);
    else
      run_pass(s, dead_cf);
    EXPECT_EQ(ifs(s), r.removed ? 0u : 1u);
  }
}

// A body ending in return loses it; halt goes only in an entry point.
TEST(PyrOptDeadCf, TrailingJumps)
{
  opt_shader s;
  s.out(0, s.in(0));
  pyr_jump(&s.b, pyr_jump_return);
  pyr_function *f = pyr_function_create(s.shader(), "helper");
  pyr_function_impl *helper = pyr_function_impl_create(f);
  pyr_builder hb = pyr_builder_at(pyr_after_cf_list(&helper->body));
  pyr_jump(&hb, pyr_jump_halt);
  EXPECT_TRUE(run_pass(s.shader(), dead_cf, nullptr));
  EXPECT_EQ(pyr_block_last_jump(pyr_impl_last_block(s.impl())), nullptr);
  EXPECT_NE(pyr_block_last_jump(pyr_impl_last_block(helper)), nullptr);
  EXPECT_FALSE(run_pass(s.shader(), dead_cf, nullptr));

  s.b.cursor = pyr_after_cf_list(&s.impl()->body);
  pyr_jump(&s.b, pyr_jump_halt);
  EXPECT_TRUE(run_pass(s.shader(), dead_cf, nullptr));
  EXPECT_EQ(pyr_block_last_jump(pyr_impl_last_block(s.impl())), nullptr);
}

// ---------------------------------------------------------------------------

// if (x == read_first_invocation(x)) { out0 = x + 1 } else { out1 = x + 2 },
// with ine, and with ine under an iand.
TEST(PyrOptIf, UniformValueFromTheCondition)
{
  enum kind { ieq, ine, ine_under_iand };
  for (kind k : {ieq, ine, ine_under_iand}) {
    SCOPED_TRACE(k);
    opt_shader s;
    pyr_def *x = s.in(0);
    pyr_def *r = _pyr_build_read_first_invocation(&s.b, x);
    pyr_def *cond = k == ieq ? pyr_ieq(&s.b, x, r) : pyr_ine(&s.b, x, r);
    if (k == ine_under_iand)
      cond = pyr_iand(&s.b, cond, pyr_ult(&s.b, s.in(1), s.imm(9)));
    struct pyr_if *nif = pyr_push_if(&s.b, cond);
    pyr_def *t = pyr_iadd_imm(&s.b, x, 1);
    s.out(0, t);
    pyr_push_else(&s.b, nif);
    pyr_def *e = pyr_iadd_imm(&s.b, x, 2);
    s.out(1, e);
    pyr_pop_if(&s.b, nif);
    EXPECT_EQ(run_pass(s, opt_if), k != ine_under_iand);
    pyr_alu_instr *ta = pyr_instr_as_alu(pyr_def_instr(t)), *ea = pyr_instr_as_alu(pyr_def_instr(e));
    EXPECT_EQ(ta->src[0].src.def, k == ieq ? r : x);
    EXPECT_EQ(ea->src[0].src.def, k == ine ? r : x);
  }
}

// if (x == 5 && (y == 6 && (... ))) { out = x + y... }: chains of iand are
// searched ten levels deep.
TEST(PyrOptIf, AndChainsAreSearchedTenDeep)
{
  for (unsigned depth : {10u, 11u}) {
    SCOPED_TRACE(depth);
    opt_shader s;
    pyr_def *x = s.in(0);
    pyr_def *cond = pyr_ieq(&s.b, x, s.imm(5));
    for (unsigned d = 0; d < depth; d++)
      cond = pyr_iand(&s.b, pyr_ult(&s.b, s.in(1), s.imm(int32_t(20 + d))), cond);
    struct pyr_if *nif = pyr_push_if(&s.b, cond);
    pyr_def *t = pyr_iadd_imm(&s.b, x, 1);
    s.out(0, t);
    pyr_pop_if(&s.b, nif);
    run_pass(s, opt_if);
    EXPECT_EQ(pyr_src_is_const(pyr_instr_as_alu(pyr_def_instr(t))->src[0].src), depth == 10);
  }
}

// c = x < y; if (c) out0 = b2i(c) else out1 = b2i(c); out2 = b2i(c)
TEST(PyrOptIf, ConditionIsKnownInsideItsBranches)
{
  opt_shader s;
  pyr_def *c = pyr_ult(&s.b, s.in(0), s.in(1));
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_def *t = pyr_b2i32(&s.b, c);
  s.out(0, t);
  pyr_push_else(&s.b, nif);
  pyr_def *e = pyr_b2i32(&s.b, c);
  s.out(1, e);
  pyr_pop_if(&s.b, nif);
  pyr_def *after = pyr_b2i32(&s.b, c);
  s.out(2, after);
  EXPECT_TRUE(run_pass(s, opt_if));
  auto src_of = [](pyr_def *d) { return pyr_instr_as_alu(pyr_def_instr(d))->src[0].src; };
  ASSERT_TRUE(pyr_src_is_const(src_of(t)));
  ASSERT_TRUE(pyr_src_is_const(src_of(e)));
  EXPECT_EQ(pyr_src_as_const_value(src_of(t))->u32 & 1, 1u);
  EXPECT_EQ(pyr_src_as_const_value(src_of(e))->u32 & 1, 0u);
  EXPECT_EQ(src_of(after).def, c);
}

// if (c) a else b; p = phi(a, b); [extra]; if (c) out0 = p else out1 = 7
TEST(PyrOptIf, AdjacentIfsOnOneConditionMerge)
{
  for (bool extra : {false, true}) {
    SCOPED_TRACE(extra);
    opt_shader s;
    pyr_def *x = s.in(0);
    pyr_def *c = pyr_ult(&s.b, x, s.in(1));
    struct pyr_if *first = pyr_push_if(&s.b, c);
    pyr_def *a = pyr_iadd_imm(&s.b, x, 1);
    pyr_push_else(&s.b, first);
    pyr_def *bv = pyr_imul_imm(&s.b, x, 3);
    pyr_pop_if(&s.b, first);
    pyr_def *p = pyr_if_phi(&s.b, a, bv);
    if (extra)
      s.out(3, pyr_iadd_imm(&s.b, x, 9));
    struct pyr_if *second = pyr_push_if(&s.b, c);
    pyr_intrinsic_instr *st = s.out(0, p);
    pyr_push_else(&s.b, second);
    s.out(1, s.imm(7));
    pyr_pop_if(&s.b, second);
    s.out(2, p);
    EXPECT_EQ(run_pass(s, opt_if), !extra);
    EXPECT_EQ(ifs(s), extra ? 2u : 1u);
    EXPECT_EQ(st->src[0].def, extra ? p : a);
  }
}

// if (c) a else b; p = phi(a, b); if (!c) out0 = p else out1 = p: the
// second if's branches cross over.
TEST(PyrOptIf, IfOnTheInvertedConditionMergesCrossed)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *c = pyr_ult(&s.b, x, s.in(1));
  pyr_def *not_c = pyr_inot(&s.b, c);
  struct pyr_if *first = pyr_push_if(&s.b, c);
  pyr_def *a = pyr_iadd_imm(&s.b, x, 1);
  pyr_push_else(&s.b, first);
  pyr_def *bv = pyr_imul_imm(&s.b, x, 3);
  pyr_pop_if(&s.b, first);
  pyr_def *p = pyr_if_phi(&s.b, a, bv);
  struct pyr_if *second = pyr_push_if(&s.b, not_c);
  pyr_intrinsic_instr *in_then = s.out(0, p);
  pyr_push_else(&s.b, second);
  pyr_intrinsic_instr *in_else = s.out(1, p);
  pyr_pop_if(&s.b, second);
  EXPECT_TRUE(run_pass(s, opt_if));
  EXPECT_EQ(ifs(s), 1u);
  EXPECT_EQ(in_then->src[0].def, bv);
  EXPECT_EQ(in_else->src[0].def, a);
  EXPECT_EQ(in_then->instr.block->cf_node.parent, in_else->instr.block->cf_node.parent);
  EXPECT_EQ(pyr_if_first_else_block(first), in_then->instr.block);
}

// for (i = 0; i < n; i++) { t = i + 7 (in the header); out0 = t }: the add
// runs in the two predecessors and a phi merges it.
TEST(PyrOptIf, HeaderArithmeticOnAPhiSplitsIntoThePredecessors)
{
  opt_shader s;
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0), *seven = s.imm(7);
  pyr_block *pre = s.block();
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  pyr_def *t = pyr_iadd(&s.b, &i->def, seven);
  struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, brk);
  s.out(0, t);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(i, latch, i2);
  EXPECT_TRUE(run_pass(s, opt_if));
  EXPECT_FALSE(contains(s.shader(), t));
  unsigned header_phis = 0;
  pyr_foreach_phi(phi, pyr_loop_first_block(loop)) {
    (void)phi;
    header_phis++;
  }
  EXPECT_EQ(header_phis, 2u);
}

// if (c) { k = 5 } else { w = x * 3; out1 = w }; out0 = phi(k, w)
TEST(PyrOptIf, TrivialThenBranchIsInverted)
{
  for (bool else_trivial : {false, true}) {
    SCOPED_TRACE(else_trivial);
    opt_shader s;
    pyr_def *x = s.in(0);
    pyr_def *c = pyr_ult(&s.b, x, s.in(1));
    struct pyr_if *nif = pyr_push_if(&s.b, c);
    pyr_def *k = s.imm(5);
    pyr_push_else(&s.b, nif);
    pyr_def *w = else_trivial ? s.imm(6) : pyr_imul_imm(&s.b, x, 3);
    if (!else_trivial)
      s.out(1, w);
    pyr_pop_if(&s.b, nif);
    s.out(0, pyr_if_phi(&s.b, k, w));
    EXPECT_EQ(run_pass(s, opt_if), !else_trivial);
    pyr_alu_instr *cond = pyr_instr_as_alu(pyr_def_instr(nif->condition.def));
    if (else_trivial) {
      EXPECT_EQ(nif->condition.def, c);
      continue;
    }
    EXPECT_EQ(cond->op, pyr_op_inot);
    EXPECT_EQ(pyr_def_instr(w)->block, pyr_if_first_then_block(nif));
  }
}

// if (c) {} else {}; p = phi(true, false) (or inverted); out = b2i(p)
TEST(PyrOptIf, PhiRebuildingTheConditionNeedsItsFlag)
{
  for (bool inverted : {false, true}) {
    for (bool flag : {false, true}) {
      SCOPED_TRACE(inverted * 2 + flag);
      opt_shader s;
      pyr_def *c = pyr_ult(&s.b, s.in(0), s.in(1));
      pyr_def *tr = pyr_imm_true(&s.b), *fa = pyr_imm_bool(&s.b, false);
      struct pyr_if *nif = pyr_push_if(&s.b, c);
      pyr_pop_if(&s.b, nif);
      pyr_def *p = inverted ? pyr_if_phi(&s.b, fa, tr) : pyr_if_phi(&s.b, tr, fa);
      pyr_def *use = pyr_b2i32(&s.b, p);
      s.out(0, use);
      EXPECT_EQ(run_pass(s, flag ? opt_if_phi : opt_if), flag);
      pyr_def *now = pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def;
      if (!flag)
        EXPECT_EQ(now, p);
      else if (!inverted)
        EXPECT_EQ(now, c);
      else
        EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(now))->op, pyr_op_inot);
    }
  }
}

// loop { first = phi(true, false); i = phi(0, i + 1);
//        if (first) out0 = i else out1 = i; if (i >= n) break; [continue] }
// With a second continue the header has three predecessors and stays.
TEST(PyrOptIf, FirstIterationIfIsPeeled)
{
  for (bool two_continues : {false, true}) {
    SCOPED_TRACE(two_continues);
    opt_shader s;
    pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3);
    pyr_def *tr = pyr_imm_true(&s.b), *fa = pyr_imm_bool(&s.b, false), *zero = s.imm(0);
    pyr_block *pre = s.block();
    pyr_loop *loop = pyr_push_loop(&s.b);
    pyr_phi_instr *first = s.header_phi(loop, 1), *i = s.header_phi(loop);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
    struct pyr_if *nif = pyr_push_if(&s.b, &first->def);
    s.out(0, pyr_iadd_imm(&s.b, &i->def, 10));
    pyr_push_else(&s.b, nif);
    s.out(1, pyr_iadd_imm(&s.b, &i->def, 20));
    pyr_pop_if(&s.b, nif);
    struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, brk);
    pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
    pyr_block *cont1 = nullptr;
    if (two_continues) {
      struct pyr_if *skip = pyr_push_if(&s.b, pyr_ieq(&s.b, i2, s.imm(2)));
      pyr_jump(&s.b, pyr_jump_continue);
      cont1 = s.block();
      pyr_pop_if(&s.b, skip);
    }
    pyr_block *latch = s.block();
    pyr_pop_loop(&s.b, loop);
    opt_shader::add_src(first, pre, tr);
    opt_shader::add_src(i, pre, zero);
    opt_shader::add_src(first, latch, fa);
    opt_shader::add_src(i, latch, i2);
    if (cont1) {
      opt_shader::add_src(first, cont1, fa);
      opt_shader::add_src(i, cont1, i2);
    }
    run_pass(s, opt_if);
    // Peeled: the entry branch's store stands before the loop.
    EXPECT_EQ(ifs(s), two_continues ? 3u : 1u);
  }
}

// loop { c = phi(true, false); a = phi(x, y); b = phi(z, w); s = bcsel(c, a, b) }
TEST(PyrOptIf, SelectOfHeaderPhisBecomesAPhi)
{
  opt_shader s;
  pyr_def *x = s.in(0), *z = s.in(1), *n = pyr_iand_imm(&s.b, s.in(2), 3);
  pyr_def *tr = pyr_imm_true(&s.b), *fa = pyr_imm_bool(&s.b, false), *zero = s.imm(0);
  pyr_block *pre = s.block();
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *c = s.header_phi(loop, 1), *a = s.header_phi(loop), *bp = s.header_phi(loop),
                *i = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  pyr_def *sel = pyr_bcsel(&s.b, &c->def, &a->def, &bp->def);
  s.out(0, sel);
  struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, brk);
  pyr_def *y = pyr_iadd_imm(&s.b, &a->def, 1), *w = pyr_iadd_imm(&s.b, &bp->def, 2);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(c, pre, tr);
  opt_shader::add_src(a, pre, x);
  opt_shader::add_src(bp, pre, z);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(c, latch, fa);
  opt_shader::add_src(a, latch, y);
  opt_shader::add_src(bp, latch, w);
  opt_shader::add_src(i, latch, i2);
  EXPECT_TRUE(run_pass(s, opt_if));
  EXPECT_FALSE(contains(s.shader(), sel));
}

} // namespace

} // namespace pyr_opt_dead_cf_if_test
