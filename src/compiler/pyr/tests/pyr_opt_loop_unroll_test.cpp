// Loop reshaping and loop unrolling on built loops, each run checked by the
// validator and by the interpreter against the shader before the pass; and
// the test optimization loop reaching its fixed point on an unroll-marked
// loop.
#include <functional>

#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"
#include "pyr_test_optimize_loop.h"

namespace pyr_opt_loop_unroll_test {

namespace {


unsigned count_jumps(pyr_shader *shader, pyr_jump_type type)
{
  unsigned n = 0;
  pyr_foreach_function_impl(impl, shader) {
    pyr_foreach_block(block, impl) {
      pyr_jump_instr *j = pyr_block_last_jump(block);
      n += j && j->type == type;
    }
  }
  return n;
}

pyr_loop *find_loop(pyr_function_impl *impl)
{
  pyr_foreach_block(block, impl) {
    if (pyr_loop *l = pyr_block_get_following_loop(block))
      return l;
  }
  return nullptr;
}

// A shader whose options carry the back end's unroll limit.
struct unroll_shader : opt_shader {
  unroll_shader() { use_unroll_limit(); }
  unsigned loops() { return count_cf(&impl()->body, pyr_cf_node_loop); }
  unsigned ifs() { return count_cf(&impl()->body, pyr_cf_node_if); }
};

using value_fn = std::function<void(pyr_def *i)>;

struct counted {
  pyr_loop *loop;
  pyr_phi_instr *i;
  struct pyr_if *exit;
};

struct loop_parts {
  std::function<pyr_def *(pyr_def *i)> exit;
  value_fn before, brk, after;
  pyr_loop_control control = pyr_loop_control_none;
  bool trailing_continue = false;
};

// loop { i = phi(init, i + 1); before(i); if (exit(i)) { brk(i); break }
//        after(i); [continue] }
counted build_counted(opt_shader &s, pyr_def *init, const loop_parts &p)
{
  counted c;
  pyr_block *pre = s.block();
  c.loop = pyr_push_loop(&s.b);
  c.loop->control = p.control;
  c.i = s.header_phi(c.loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(c.loop));
  pyr_def *i = &c.i->def;
  if (p.before)
    p.before(i);
  c.exit = pyr_push_if(&s.b, p.exit(i));
  if (p.brk)
    p.brk(i);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, c.exit);
  if (p.after)
    p.after(i);
  pyr_def *i2 = pyr_iadd_imm(&s.b, i, 1);
  if (p.trailing_continue)
    pyr_jump(&s.b, pyr_jump_continue);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, c.loop);
  opt_shader::add_src(c.i, pre, init);
  opt_shader::add_src(c.i, latch, i2);
  return c;
}

bool opt_loop(pyr_shader *sh) { return pyr_opt_loop(sh); }
bool unroll(pyr_shader *sh) { return pyr_opt_loop_unroll(sh); }

pyr_def *single_src_phi(opt_shader &s, pyr_block *pred, pyr_def *value)
{
  pyr_phi_instr *phi = pyr_phi_instr_create(s.shader());
  pyr_def_init(&phi->instr, &phi->def, value->num_components, value->bit_size);
  pyr_phi_instr_add_src(phi, pred, value);
  pyr_instr_insert(pyr_before_block(s.block()), &phi->instr);
  s.b.cursor = pyr_after_instr(&phi->instr);
  return &phi->def;
}

// ---------------------------------------------------------------------------
// Loop reshaping

// for (i = 0; i < n; i++) { out0 = i; continue; }
TEST(PyrOptLoop, TrailingContinueGoes)
{
  opt_shader s;
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
  build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, n); },
                          .after = [&](pyr_def *i) { s.out(0, i); },
                          .trailing_continue = true});
  EXPECT_TRUE(run_pass(s, opt_loop));
  EXPECT_EQ(count_jumps(s.shader(), pyr_jump_continue), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_decl_reg), 0u);
}

// loop { x = in0; if (x < 5) { out0 = x; break } else { out1 = x; break } }
TEST(PyrOptLoop, TwoBreakingBranchesGiveOneBreak)
{
  opt_shader s;
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_def *x = s.in(0);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ult(&s.b, x, s.imm(5)));
  s.out(0, x);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_push_else(&s.b, nif);
  s.out(1, x);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_pop_loop(&s.b, loop);
  s.out(2, s.imm(1));
  EXPECT_TRUE(run_pass(s, opt_loop));
  EXPECT_EQ(count_jumps(s.shader(), pyr_jump_break), 1u);
  EXPECT_NE(pyr_block_last_jump(pyr_loop_last_block(loop)), nullptr);
}

// for (i = 0; ; i++) { if (i < n) { out0 = i } else break; out1 = i }
TEST(PyrOptLoop, BreakOnlyElseMovesTheThenCodeOut)
{
  opt_shader s;
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
  pyr_block *pre = s.block();
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ult(&s.b, &i->def, n));
  pyr_def *t = pyr_iadd_imm(&s.b, &i->def, 10);
  s.out(0, t);
  pyr_push_else(&s.b, nif);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  s.out(1, &i->def);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(i, latch, i2);
  EXPECT_TRUE(run_pass(s, opt_loop));
  EXPECT_TRUE(pyr_list_is_empty(&pyr_if_first_then_block(nif)->instr_list));
  EXPECT_EQ(pyr_def_instr(t)->block->cf_node.parent, &loop->cf_node);
}

// for (i = 0; ; i++) { if (i >= n) break; t = <between>; if (t >= m) break; [phi]; out0 = i }
TEST(PyrOptLoop, AdjacentBreakingIfsMerge)
{
  enum kind { arithmetic, memory_load, phi_after };
  for (kind k : {arithmetic, memory_load, phi_after}) {
    SCOPED_TRACE(k);
    opt_shader s;
    pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 7), *m = pyr_iand_imm(&s.b, s.in(1), 15), *zero = s.imm(0);
    struct pyr_if *second = nullptr;
    counted c = build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, n); },
                                        .after = [&](pyr_def *i) {
                                          pyr_def *t = k == memory_load ? pyr_iadd(&s.b, i, s.in(2)) : pyr_imul_imm(&s.b, i, 3);
                                          second = pyr_push_if(&s.b, pyr_uge(&s.b, t, m));
                                          pyr_jump(&s.b, pyr_jump_break);
                                          pyr_pop_if(&s.b, second);
                                          pyr_def *v = i;
                                          if (k == phi_after)
                                            v = single_src_phi(s, pyr_if_last_else_block(second), t);
                                          s.out(0, v);
                                        }});
    const bool merges = k == arithmetic;
    EXPECT_EQ(run_pass(s, opt_loop), merges);
    EXPECT_EQ(count_jumps(s.shader(), pyr_jump_break), merges ? 1u : 2u);
    pyr_alu_instr *cond = pyr_instr_as_alu(pyr_def_instr(second->condition.def));
    EXPECT_EQ(cond->op == pyr_op_ior, merges);
    if (merges) {
      EXPECT_EQ(cond->src[1].src.def, c.exit->condition.def);
    }
  }
}

// for (i = 0; i < 4; i++) out0 = i, peeled once: the first iteration's
// header and exit stand before the loop, which sits in that if's else.
TEST(PyrOptLoop, InitialBreakIsPeeledOnce)
{
  struct row {
    pyr_loop_control control;
    bool already_peeled, peels;
  } rows[] = {{pyr_loop_control_none, false, true},
              {pyr_loop_control_none, true, false},
              {pyr_loop_control_unroll, true, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.control * 2 + r.already_peeled);
    opt_shader s;
    pyr_def *zero = s.imm(0);
    counted c = build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(4)); },
                                        .after = [&](pyr_def *i) { s.out(0, i); },
                                        .control = r.control});
    c.loop->disable_first_break_peel = r.already_peeled;
    EXPECT_EQ(run_pass(s, opt_loop), r.peels);
    if (!r.peels)
      continue;
    EXPECT_EQ(c.loop->cf_node.parent, &c.exit->cf_node);
    EXPECT_TRUE(c.loop->disable_first_break_peel);
    EXPECT_EQ(count_cf(&c.loop->body, pyr_cf_node_if), 1u); // the copy of the exit at its end
  }
}

// ---------------------------------------------------------------------------
// Unrolling

// for (i = 0; ; i++) { out0 = i ^ 0x55; if (i >= 4) { out2 = i | 8; break } out1 = umin(i, 2) }
TEST(PyrOptLoopUnroll, ExactTripCountUnrollsCompletely)
{
  unroll_shader s;
  pyr_def *zero = s.imm(0);
  build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(4)); },
                          .before = [&](pyr_def *i) { s.out(0, pyr_ixor(&s.b, i, s.imm(0x55))); },
                          .brk = [&](pyr_def *i) { s.out(2, pyr_ior(&s.b, i, s.imm(8))); },
                          .after = [&](pyr_def *i) { s.out(1, pyr_umin(&s.b, i, s.imm(2))); }});
  EXPECT_TRUE(run_pass(s, unroll));
  EXPECT_EQ(s.loops(), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_ixor), 5u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_umin), 4u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_ior), 1u);
  EXPECT_EQ(count_jumps(s.shader(), pyr_jump_break), 0u);
}

// Trip count and size against the limit of 32 and the budget of 26 x 32 (or a
// raised limit when the exits fold once unrolled), and the loop's hint.
TEST(PyrOptLoopUnroll, LimitsAndHints)
{
  struct row {
    const char *what;
    uint32_t trips, work;
    pyr_loop_control control;
    bool unrolled;
    uint32_t aggressive_limit = 0;
  } rows[] = {
      {"small", 6, 4, pyr_loop_control_none, true},
      {"over the size budget", 30, 40, pyr_loop_control_none, false},
      {"over the budget but marked unroll", 30, 40, pyr_loop_control_unroll, true},
      {"over the trip limit", 40, 1, pyr_loop_control_none, false},
      {"over the trip limit, exits fold, raised limit", 40, 1, pyr_loop_control_none, true, 64},
      {"small but marked don't unroll", 2, 1, pyr_loop_control_dont_unroll, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    unroll_shader s;
    s.options.unroll_iteration_limit_aggressive = r.aggressive_limit;
    pyr_def *zero = s.imm(0), *x = s.in(1);
    build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(r.trips)); },
                            .after = [&](pyr_def *i) {
                              pyr_def *v = pyr_iadd(&s.b, i, x);
                              for (uint32_t k = 0; k < r.work; k++)
                                v = pyr_ixor(&s.b, pyr_imul_imm(&s.b, v, 3 + k), i);
                              s.out(0, v);
                            },
                            .control = r.control});
    EXPECT_EQ(run_pass(s, unroll), r.unrolled);
    EXPECT_EQ(s.loops(), r.unrolled ? 0u : 1u);
  }
}

// A loop of two iterations with 64-bit float work done in software (each
// operation costs a hundred), with and without a limit of 1 for such loops.
TEST(PyrOptLoopUnroll, SoftFp64Limit)
{
  for (uint32_t fp64_limit : {0u, 1u}) {
    SCOPED_TRACE(fp64_limit);
    unroll_shader s;
    s.options.doubles_lowering_mask = pyr_lower_fp64_full_software;
    s.options.unroll_iteration_limit_fp64 = fp64_limit;
    pyr_def *zero = s.imm(0), *x = s.in(1);
    build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(2)); },
                            .after = [&](pyr_def *i) {
                              pyr_def *d = pyr_u2f64(&s.b, pyr_iadd(&s.b, i, x));
                              s.out(0, pyr_f2u32(&s.b, pyr_fadd(&s.b, d, d)));
                            }});
    run_pass(s, unroll);
    EXPECT_EQ(s.loops(), fp64_limit ? 1u : 0u);
  }
}

// for (j = 0; j < trips; j++) for (i = 0; i < n; i++) out0 = i + j
TEST(PyrOptLoopUnroll, LoopHoldingALoopOnlyAtTripCountOne)
{
  for (uint32_t trips : {1u, 2u}) {
    SCOPED_TRACE(trips);
    unroll_shader s;
    pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
    build_counted(s, zero, {.exit = [&](pyr_def *j) { return pyr_uge(&s.b, j, s.imm(trips)); },
                            .after = [&](pyr_def *j) {
                              pyr_def *z = s.imm(0);
                              build_counted(s, z, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, n); },
                                                   .after = [&](pyr_def *i) { s.out(0, pyr_iadd(&s.b, i, j)); }});
                            }});
    EXPECT_EQ(run_pass(s, unroll), trips == 1);
    EXPECT_EQ(s.loops(), trips == 1 ? 1u : 2u);
  }
}

// Loops bounded by a counter exit and left early by an input: the counter
// exit first or second (two exits), or both in one condition (one exit whose
// count is only a maximum). They become nested ifs.
TEST(PyrOptLoopUnroll, BoundedLoopsBecomeNestedIfs)
{
  enum kind { counter_first, counter_second, one_inexact_exit };
  for (kind k : {counter_first, counter_second, one_inexact_exit}) {
    SCOPED_TRACE(k);
    unroll_shader s;
    pyr_def *zero = s.imm(0), *x = pyr_iand_imm(&s.b, s.in(0), 3);
    auto early = [&](pyr_def *i) { return pyr_ieq(&s.b, x, i); };
    auto counter = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(3)); };
    loop_parts p;
    p.after = [&](pyr_def *i) {
      s.out(0, pyr_iadd(&s.b, i, s.in(1)));
      if (k == one_inexact_exit)
        return;
      struct pyr_if *nif = pyr_push_if(&s.b, k == counter_first ? early(i) : counter(i));
      s.out(2, i);
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, nif);
      s.out(1, pyr_imul_imm(&s.b, i, 5));
    };
    if (k == one_inexact_exit)
      p.exit = [&](pyr_def *i) { return pyr_ior(&s.b, counter(i), early(i)); };
    else
      p.exit = k == counter_first ? std::function<pyr_def *(pyr_def *)>(counter) : early;
    build_counted(s, zero, p);
    EXPECT_TRUE(run_pass(s, unroll));
    EXPECT_EQ(s.loops(), 0u);
    EXPECT_EQ(count_jumps(s.shader(), pyr_jump_break), 0u);
  }
}

// for (j = 0; j < 2; j++) for (i = 0; i < 3; i++) out0 = i + j: the inner
// loop goes first, the outer one in the next run.
TEST(PyrOptLoopUnroll, EnclosingLoopWaitsForTheNextRun)
{
  unroll_shader s;
  pyr_def *zero = s.imm(0);
  build_counted(s, zero, {.exit = [&](pyr_def *j) { return pyr_uge(&s.b, j, s.imm(2)); },
                          .after = [&](pyr_def *j) {
                            pyr_def *z = s.imm(0);
                            build_counted(s, z, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(3)); },
                                                 .after = [&](pyr_def *i) { s.out(0, pyr_iadd(&s.b, i, j)); }});
                          }});
  EXPECT_TRUE(run_pass(s, unroll));
  EXPECT_EQ(s.loops(), 1u);
  EXPECT_TRUE(run_pass(s, unroll));
  EXPECT_EQ(s.loops(), 0u);
  EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo).size(), 6u);
}

// loop { if (a) break; if (b) break; ...; out0 = x; break }
TEST(PyrOptLoopUnroll, RunOnceLoopLosesTheLoop)
{
  for (unsigned exits : {3u, 4u}) {
    SCOPED_TRACE(exits);
    unroll_shader s;
    pyr_def *x = s.in(0);
    pyr_loop *loop = pyr_push_loop(&s.b);
    for (unsigned k = 0; k < exits; k++) {
      struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, x, s.imm(k)));
      s.out(1 + k, x);
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, nif);
    }
    s.out(0, x);
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_loop(&s.b, loop);
    EXPECT_EQ(run_pass(s, unroll), exits == 3);
    EXPECT_EQ(s.loops(), exits == 3 ? 0u : 1u);
  }
}

// int a[4]; for (i = 0; i < n; i++) a[i] = i * 3; out0 = a[x & 3]
TEST(PyrOptLoopUnroll, PartialUnrollByTheArraySize)
{
  unroll_shader s;
  pyr_variable *arr = pyr_local_variable_create(s.impl(), glsl_array_type(glsl_uvec_type(1), 4, 0), "a");
  auto element = [&](pyr_def *i) { return &pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, arr), i)->def; };
  for (unsigned k = 0; k < 4; k++)
    _pyr_build_store_deref(&s.b, element(s.imm(k)), s.imm(k), {.write_mask = 1});
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
  build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, n); },
                          .after = [&](pyr_def *i) {
                            _pyr_build_store_deref(&s.b, element(i), pyr_imul_imm(&s.b, i, 3), {.write_mask = 1});
                          }});
  pyr_def *idx = pyr_iand_imm(&s.b, s.in(1), 3);
  s.out(0, _pyr_build_load_deref(&s.b, 1, 32, element(idx)));
  EXPECT_TRUE(run_pass(s, unroll));
  ASSERT_EQ(s.loops(), 1u);
  pyr_loop *rest = find_loop(s.impl());
  ASSERT_NE(rest, nullptr);
  EXPECT_TRUE(rest->partially_unrolled);
  EXPECT_EQ(count_cf(&rest->body, pyr_cf_node_if), 1u);
  // Four copies of the exit in front of the remaining loop, which no longer
  // stores past the array's end.
  EXPECT_EQ(s.ifs(), 5u);
  EXPECT_FALSE(run_pass(s, unroll));
}

// [[unroll]] for (i = 0; i < 6; i++) out_i = i * 7: the optimization loop
// peels and unrolls it, then stops.
TEST(PyrOptLoopUnroll, OptimizationLoopReachesItsFixedPoint)
{
  for (pyr_loop_control control : {pyr_loop_control_unroll, pyr_loop_control_none}) {
    SCOPED_TRACE(control);
    unroll_shader s;
    pyr_def *zero = s.imm(0), *x = s.in(0);
    build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(6)); },
                            .after = [&](pyr_def *i) {
                              pyr_def *off = pyr_imul_imm(&s.b, pyr_iadd(&s.b, pyr_imul_imm(&s.b, s.lid(), opt_shader::slots), i), 16);
                              _pyr_build_store_ssbo(&s.b, pyr_iadd(&s.b, pyr_imul_imm(&s.b, i, 7), x), s.buffer(1), off,
                                                    {.write_mask = 1, .align_mul = 16});
                            },
                            .control = control});
    unsigned rounds = 0;
    run_pass(s, [&](pyr_shader *sh) {
      rounds = pyr_test_optimize_loop(sh);
      return rounds > 1;
    });
    EXPECT_LT(rounds, 20u);
    EXPECT_EQ(s.loops(), 0u);
    EXPECT_EQ(shader_intrinsics(s.shader(), pyr_intrinsic_store_ssbo).size(), 6u);
  }
}

// [[unroll]] for (i = 0; i < 4; i++) { if (a) { if (b == i) break; out1 = i } out0 = i }:
// the nested break keeps the loop from unrolling; the optimization loop peels
// its first iteration once and stops.
TEST(PyrOptLoopUnroll, UnrollMarkedLoopThatCannotUnrollIsPeeledOnce)
{
  unroll_shader s;
  pyr_def *zero = s.imm(0), *a = pyr_ult(&s.b, s.in(0), s.imm(2)), *bv = pyr_iand_imm(&s.b, s.in(1), 3);
  build_counted(s, zero, {.exit = [&](pyr_def *i) { return pyr_uge(&s.b, i, s.imm(4)); },
                          .after = [&](pyr_def *i) {
                            struct pyr_if *outer = pyr_push_if(&s.b, a);
                            struct pyr_if *inner = pyr_push_if(&s.b, pyr_ieq(&s.b, bv, i));
                            pyr_jump(&s.b, pyr_jump_break);
                            pyr_pop_if(&s.b, inner);
                            s.out(1, pyr_iadd(&s.b, i, s.in(2)));
                            pyr_pop_if(&s.b, outer);
                            s.out(0, pyr_iadd(&s.b, i, s.in(3)));
                          },
                          .control = pyr_loop_control_unroll});
  unsigned rounds = 0;
  run_pass(s, [&](pyr_shader *sh) {
    rounds = pyr_test_optimize_loop(sh);
    return rounds > 1;
  });
  EXPECT_LT(rounds, 20u);
  ASSERT_EQ(s.loops(), 1u);
  pyr_loop *loop = find_loop(s.impl());
  ASSERT_NE(loop, nullptr);
  EXPECT_TRUE(loop->disable_first_break_peel);
}

} // namespace

} // namespace pyr_opt_loop_unroll_test
