// The clean-up passes on random shaders that read per-invocation inputs and
// write results: nested ifs with merge phis, counted loops with loop-carried
// values, copies through vecs and swizzles, repeated expressions, dead code
// and ballots. Every pass run is checked by the interpreter, the validator and
// the printed text, each pass on the output of the one before.
#include <random>

#include "pyr_opt_test_util.h"
#include "pyr_random_ir.h"
#include "pyr_test_optimize_loop.h"

namespace pyr_opt_differential_test {

namespace {

// A recorded binary operation, kept so that body() can emit it again with the same operands and
// give the passes a real duplicate to merge.
struct expr {
  pyr_op op;
  pyr_def *a, *b;
  size_t scope; // pool size when built: valid while the pool is at least this big
};

// Builds one shader by random choices at the builder's cursor. The pool holds 32-bit scalars and
// vecs holds vectors of two to four components. Both list just what may be used at the cursor, so
// leaving a branch or loop body must shrink them again. The test fills the fields by position, so
// their order matters.
struct random_shader {
  opt_shader &s;
  std::mt19937 rng;
  std::vector<pyr_def *> pool, vecs;
  std::vector<expr> exprs;
  unsigned max_depth;

  // Returns 0 to n - 1, both ends included. n must be at least 1, because n - 1 wraps for 0.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  pyr_def *any() { return pool[pick(unsigned(pool.size()))]; }

  // Shift counts are masked to 0 to 7. The mask is emitted on each call, so repeating a shift
  // repeats its iand too.
  pyr_def *binop(pyr_op op, pyr_def *a, pyr_def *b)
  {
    if (op == pyr_op_ishl || op == pyr_op_ushr)
      b = pyr_iand_imm(&s.b, b, 7);
    return pyr_build_alu2(&s.b, op, a, b);
  }

  // Forgets values made since the given sizes were taken; the instructions stay in the shader.
  // With a pool of 5, alu() records scope 6, so going back to 5 drops that expression, whose
  // result and perhaps operands no longer dominate the cursor.
  void truncate(size_t pool_size, size_t vec_size)
  {
    pool.resize(pool_size);
    vecs.resize(vec_size);
    std::erase_if(exprs, [&](const expr &e) { return e.scope > pool_size; });
  }

  void alu()
  {
    static const pyr_op ops[] = {pyr_op_iadd, pyr_op_imul, pyr_op_iand, pyr_op_ixor,
                                 pyr_op_isub, pyr_op_umin, pyr_op_ishl, pyr_op_ushr};
    expr e = {ops[pick(std::size(ops))], any(), any(), 0};
    pool.push_back(binop(e.op, e.a, e.b));
    // Taken after the push, so the scope counts the result itself as well as both operands.
    e.scope = pool.size();
    exprs.push_back(e);
  }

  // Indexes vecs without an empty check in most cases; build() puts in one vector first, and
  // truncate() never goes below what an outer level had.
  void vector_work()
  {
    switch (pick(4)) {
    case 0: {
      unsigned n = 2 + pick(3);
      pyr_alu_instr *vec = pyr_alu_instr_create(s.shader(), pyr_op_vec(n));
      for (unsigned i = 0; i < n; i++) {
        bool from_vec = !vecs.empty() && pick(2);
        pyr_def *src = from_vec ? vecs[pick(unsigned(vecs.size()))] : any();
        vec->src[i].src = pyr_src_for_ssa(src);
        // The channel is bounded by the source's own width, so a scalar source gives pick(1),
        // which is 0.
        vec->src[i].swizzle[0] = uint8_t(pick(src->num_components));
      }
      vecs.push_back(pyr_builder_alu_instr_finish_and_insert(&s.b, vec));
      break;
    }
    case 1: {
      pyr_def *v = vecs[pick(unsigned(vecs.size()))];
      unsigned n = 1 + pick(4), swz[4];
      for (unsigned &c : swz)
        c = pick(v->num_components);
      // The swizzle may repeat channels and widen: a two-component v with n = 4 gives a vec4. A
      // single channel is a scalar and goes to the pool.
      pyr_def *m = pyr_swizzle(&s.b, v, swz, n);
      (n == 1 ? pool : vecs).push_back(m);
      break;
    }
    case 2: {
      pyr_def *v = vecs[pick(unsigned(vecs.size()))], *w = vecs[pick(unsigned(vecs.size()))];
      // Both operands are cut to the narrower width, since a vec4 and a vec2 can only be added as
      // vec2s.
      unsigned n = std::min(v->num_components, w->num_components);
      vecs.push_back(pyr_iadd(&s.b, pyr_trim_vector(&s.b, v, n), pyr_trim_vector(&s.b, w, n)));
      break;
    }
    default:
      pool.push_back(pyr_channel(&s.b, vecs[pick(unsigned(vecs.size()))], 0));
      break;
    }
  }

  void body(unsigned depth)
  {
    unsigned items = 2 + pick(5);
    for (unsigned i = 0; i < items; i++) {
      unsigned what = pick(depth < max_depth ? 10 : 7);
      if (what < 2) {
        alu();
      } else if (what == 2 && !exprs.empty()) {
        const expr &e = exprs[pick(unsigned(exprs.size()))];
        pool.push_back(binop(e.op, e.a, e.b));
      } else if (what == 3) {
        vector_work();
      } else if (what == 4) {
        s.out(pick(opt_shader::slots), pick(3) ? any() : vecs[pick(unsigned(vecs.size()))]);
      } else if (what == 5) {
        pool.push_back(_pyr_build_ballot(&s.b, 1, 32, pyr_ult(&s.b, any(), any())));
      } else if (what == 6) {
        pool.push_back(pyr_bcsel(&s.b, pyr_ilt(&s.b, any(), any()), any(), any()));
      } else if (what < 9) {
        branch(depth);
      } else {
        loop(depth);
      }
    }
  }

  // The last value a branch made, or one from outside it.
  pyr_def *branch_value(size_t outer)
  {
    return pool.size() > outer && pick(4) ? pool.back() : any();
  }

  void branch(unsigned depth)
  {
    const size_t np = pool.size(), nv = vecs.size();
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, pyr_iand_imm(&s.b, any(), 3), any()));
    body(depth + 1);
    // Read before truncate() removes the branch's values from the pool. The phi may still use the
    // def, as it is a source from that branch.
    pyr_def *t = branch_value(np);
    truncate(np, nv);
    pyr_push_else(&s.b, nif);
    // One time in three the else side stays empty, and its phi source then comes from outside the
    // if.
    if (pick(3))
      body(depth + 1);
    pyr_def *e = branch_value(np);
    truncate(np, nv);
    pyr_pop_if(&s.b, nif);
    pool.push_back(pyr_if_phi(&s.b, t, e));
  }

  void loop(unsigned depth)
  {
    pyr_block *pre = s.block();
    // Built before the loop is opened, so bound and initial values dominate the header. The mask
    // limits n to 0 to 3, which makes the loop end: with n = 2 the body runs for i = 0 and 1.
    pyr_def *n = pyr_iand_imm(&s.b, any(), 3), *zero = s.imm(0), *init = any();
    const size_t np = pool.size(), nv = vecs.size();
    pyr_loop *l = pyr_push_loop(&s.b);
    pyr_phi_instr *i = s.header_phi(l), *acc = s.header_phi(l), *same = s.header_phi(l);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(l));
    struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, brk);
    pool.push_back(&i->def);
    pool.push_back(&acc->def);
    body(depth + 1);
    // Picks its operand while the body's values are still in the pool, so the accumulator can
    // depend on work done in this iteration.
    pyr_def *acc2 = binop(pick(2) ? pyr_op_iadd : pyr_op_ixor, &acc->def, any());
    pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
    // Taken after the body, which may have opened ifs and loops; the back edge leaves from the
    // block reached here, and the phi sources must name it.
    pyr_block *latch = s.block();
    pyr_pop_loop(&s.b, l);
    truncate(np, nv);
    opt_shader::add_src(i, pre, zero);
    opt_shader::add_src(acc, pre, init);
    opt_shader::add_src(same, pre, init);
    opt_shader::add_src(i, latch, i2);
    opt_shader::add_src(acc, latch, acc2);
    opt_shader::add_src(same, latch, &same->def); // a phi that only carries init
    // Header phis dominate the exit, because the break follows them directly, so they stay usable
    // after the loop. Values from the body do not.
    for (pyr_phi_instr *phi : {i, acc, same})
      pool.push_back(&phi->def);
  }

  void build()
  {
    for (unsigned k = 0; k < 3; k++)
      pool.push_back(s.in(k));
    pool.push_back(s.lid());
    pool.push_back(s.imm(3 + pick(5)));
    vecs.push_back(s.in(3, 4));
    body(0);
    // Every invocation writes something defined.
    s.out(opt_shader::slots - 1, pool.back());
  }
};

// The order matters: the test addresses the first four entries by index when it expects no more
// progress, and the first five when it expects work to have been found. A repeated pass has its
// own entry and so its own progress counter.
const named_pass passes[] = {
    {"copy_prop", pyr_opt_copy_prop},
    {"cse", pyr_opt_cse},
    {"remove_phis", pyr_opt_remove_phis},
    {"dce", pyr_opt_dce},
    {"sink", [](pyr_shader *sh) { return pyr_opt_sink(sh, 0xf | pyr_move_load_ssbo); }},
    {"copy_prop", pyr_opt_copy_prop},
    {"cse", pyr_opt_cse},
    {"dce", pyr_opt_dce},
    {"vectorize_width_2", [](pyr_shader *sh) {
       static const uint8_t width = 2;
       // The callback has no captures and reads its width through the data pointer, which must
       // therefore point at a uint8_t.
       return pyr_opt_vectorize(sh, [](const pyr_instr *, const void *d) { return *(const uint8_t *)d; }, &width);
     }},
    {"vectorize", [](pyr_shader *sh) { return pyr_opt_vectorize(sh, nullptr, nullptr); }},
    {"shrink_vectors", [](pyr_shader *sh) { return pyr_opt_shrink_vectors(sh, true); }},
    {"uub", [](pyr_shader *sh) {
       const pyr_opt_uub_options o = {true};
       return pyr_opt_uub(sh, &o);
     }},
    {"opt_if", [](pyr_shader *sh) { return pyr_opt_if(sh, pyr_opt_if_phi_to_condition); }},
    {"opt_loop", pyr_opt_loop},
    {"loop_unroll", pyr_opt_loop_unroll},
    {"dead_cf", pyr_opt_dead_cf},
    {"optimize_loop", [](pyr_shader *sh) { return pyr_test_optimize_loop(sh) > 1; }},
};

TEST(PyrOptDifferential, RandomShadersThroughEveryCleanUpPass)
{
  // Summed over all seeds, since a single shader need not give each pass something to do.
  unsigned progress[std::size(passes)] = {};
  for (unsigned seed = 0; seed < 60; seed++) {
    SCOPED_TRACE(seed);
    opt_shader s;
    s.use_unroll_limit();
    random_shader g{s, std::mt19937(seed), {}, {}, {}, 3};
    g.build();
    // Checked before the first pass, so a mistake in the generator is not blamed on a pass.
    ASSERT_PYR_VALID(s.shader());
    if (!run_passes(s, passes, progress))
      return;
    // After the loop nothing is left to do.
    for (size_t p = 0; p < 4; p++)
      EXPECT_FALSE(passes[p].second(s.shader())) << passes[p].first;
  }
  // Every pass found work in some shaders.
  for (size_t p = 0; p < 5; p++)
    EXPECT_GT(progress[p], 0u) << passes[p].first;
}

// The IR test support's shaders add continue constructs, continues and
// breaks in nested loops; they may not end and write nothing, so only their
// structure is checked, and dead code elimination must empty them down to
// their control flow.
TEST(PyrOptDifferential, SupportShadersWithContinueConstructs)
{
  // Holds the glsl types for as long as the shaders below exist; the matching release is at the
  // end of the test.
  glsl_type_singleton_init_or_ref();
  for (unsigned seed = 0; seed < 60; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    for (size_t p = 0; p < std::size(passes); p++) {
      SCOPED_TRACE(passes[p].first);
      run_pass(rs.shader, passes[p].second, nullptr);
    }
    EXPECT_EQ(count_instrs(rs.shader, pyr_instr_type_alu) + count_instrs(rs.shader, pyr_instr_type_phi), 0u);
    // Freed before the failure check, so the seed that stops the loop does not leak its shader.
    ralloc_free(rs.shader);
    if (::testing::Test::HasFailure())
      break;
  }
  // Reached after a failure too, because the loop is left with break and not return.
  glsl_type_singleton_decref();
}

} // namespace

} // namespace pyr_opt_differential_test
