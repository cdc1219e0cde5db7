// The control-flow passes on random structured programs: nested ifs on
// computed and constant conditions, loops counting to a constant or an input
// with unroll hints, breaks, continues and early returns inside branches, a
// local array indexed by loop counters, values carried
// around loops and merged after ifs. Every pass run is checked by the
// interpreter against the program before it, by the validator, and by the
// printed text changing exactly when the pass reports progress.
#include <random>

#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"
#include "pyr_test_optimize_loop.h"

namespace pyr_opt_control_flow_random_test {

namespace {

struct loop_ctx {
  pyr_def *i;
  pyr_def *next_i;
  pyr_phi_instr *acc;
  std::vector<pyr_block *> continues;
};

struct cf_program {
  opt_shader &s;
  std::mt19937 rng;
  std::vector<pyr_def *> pool;
  std::vector<pyr_def *> conds; // earlier if conditions still in scope
  std::vector<loop_ctx *> loops;
  unsigned budget = 40; // statements left
  pyr_variable *array = nullptr; // eight words, indexed by loop counters

  // An element of the array: at the innermost counter (which stays below 6)
  // or at a masked value.
  pyr_def *element()
  {
    pyr_def *index = !loops.empty() && pick(2) ? loops.back()->i : pyr_iand_imm(&s.b, any(), 7);
    return &pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, array), index)->def;
  }

  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  pyr_def *any() { return pool[pick(unsigned(pool.size()))]; }

  pyr_def *condition()
  {
    switch (pick(8)) {
    case 0: return pyr_imm_bool(&s.b, pick(2));
    case 1: return pyr_ieq(&s.b, any(), _pyr_build_read_first_invocation(&s.b, any()));
    case 2: return pyr_iand(&s.b, pyr_ult(&s.b, any(), any()), pyr_ine(&s.b, any(), s.imm(pick(4))));
    case 3:
      if (!conds.empty()) {
        pyr_def *c = conds[pick(unsigned(conds.size()))];
        return pick(2) ? c : pyr_inot(&s.b, c);
      }
      [[fallthrough]];
    default: return pyr_ieq(&s.b, pyr_iand_imm(&s.b, any(), 3), pyr_iand_imm(&s.b, any(), 3));
    }
  }

  // A jump to end a branch with inside a loop, or none.
  void jump(pyr_jump_type type)
  {
    if (type == pyr_jump_continue) {
      loop_ctx *l = loops.back();
      pyr_jump(&s.b, pyr_jump_continue);
      l->continues.push_back(pyr_cursor_current_block(s.b.cursor));
    } else {
      pyr_jump(&s.b, type);
    }
  }

  // Returns whether the end of the list is reachable.
  bool body(unsigned depth)
  {
    unsigned n = 1 + pick(4);
    for (unsigned k = 0; k < n && budget; k++, budget--) {
      unsigned what = pick(10);
      if (what < 3) {
        static const pyr_op ops[] = {pyr_op_iadd, pyr_op_imul, pyr_op_ixor, pyr_op_umin, pyr_op_isub};
        pool.push_back(pyr_build_alu2(&s.b, ops[pick(std::size(ops))], any(), any()));
      } else if (what < 4) {
        s.out(pick(opt_shader::slots), any());
      } else if (what < 5) {
        if (pick(2))
          _pyr_build_store_deref(&s.b, element(), any(), {.write_mask = 1});
        else
          pool.push_back(_pyr_build_load_deref(&s.b, 1, 32, element()));
      } else if (what < 8 && depth < 4) {
        if (!branch(depth))
          return false;
      } else if (depth < 3) {
        loop(depth);
      }
    }
    if (depth > 0 && pick(4) == 0) {
      static const pyr_jump_type kinds[] = {pyr_jump_break, pyr_jump_continue, pyr_jump_break, pyr_jump_return};
      pyr_jump_type kind = loops.empty() ? pyr_jump_return : kinds[pick(4)];
      if (kind != pyr_jump_return || pick(2)) {
        jump(kind);
        return false;
      }
    }
    return true;
  }

  bool branch(unsigned depth)
  {
    const size_t np = pool.size(), nc = conds.size();
    pyr_def *cond = condition();
    struct pyr_if *nif = pyr_push_if(&s.b, cond);
    bool then_reaches = body(depth + 1);
    pyr_def *t = pool.back();
    pool.resize(np);
    conds.resize(nc);
    pyr_push_else(&s.b, nif);
    bool else_reaches = pick(3) ? body(depth + 1) : true;
    pyr_def *e = pool.back();
    pool.resize(np);
    conds.resize(nc);
    pyr_pop_if(&s.b, nif);
    conds.push_back(cond);
    // A branch end that does not jump links to the block after the if even
    // when nothing reaches it.
    const bool then_links = !pyr_block_ends_in_jump(pyr_if_last_then_block(nif));
    const bool else_links = !pyr_block_ends_in_jump(pyr_if_last_else_block(nif));
    if (then_links && else_links) {
      pool.push_back(pyr_if_phi(&s.b, t, e));
    } else if (then_links || else_links) {
      pyr_phi_instr *phi = pyr_phi_instr_create(s.shader());
      pyr_def_init(&phi->instr, &phi->def, 1, 32);
      pyr_phi_instr_add_src(phi, then_links ? pyr_if_last_then_block(nif) : pyr_if_last_else_block(nif),
                            then_links ? t : e);
      pyr_instr_insert(pyr_before_block(s.block()), &phi->instr);
      s.b.cursor = pyr_after_phis(s.block());
      pool.push_back(&phi->def);
    }
    return then_reaches || else_reaches;
  }

  void loop(unsigned depth)
  {
    pyr_def *n = pick(2) ? s.imm(1 + pick(5)) : pyr_iand_imm(&s.b, any(), 3);
    pyr_def *zero = s.imm(0), *init = any();
    pyr_block *pre = s.block();
    const size_t np = pool.size(), nc = conds.size();
    pyr_loop *l = pyr_push_loop(&s.b);
    static const pyr_loop_control hints[] = {pyr_loop_control_none, pyr_loop_control_none,
                                             pyr_loop_control_unroll, pyr_loop_control_dont_unroll};
    l->control = hints[pick(4)];
    pyr_phi_instr *i = s.header_phi(l), *acc = s.header_phi(l);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(l));
    struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, brk);
    loop_ctx ctx = {&i->def, pyr_iadd_imm(&s.b, &i->def, 1), acc, {}};
    pool.push_back(&i->def);
    pool.push_back(&acc->def);
    loops.push_back(&ctx);
    body(depth + 1);
    loops.pop_back();
    // The end of the body links to the header unless it jumps, even when
    // nothing reaches it.
    pyr_block *latch = s.block();
    const bool reaches = !pyr_block_ends_in_jump(latch);
    pyr_def *acc2 = reaches ? pyr_iadd(&s.b, &acc->def, any()) : nullptr;
    pyr_pop_loop(&s.b, l);
    pool.resize(np);
    conds.resize(nc);
    opt_shader::add_src(i, pre, zero);
    opt_shader::add_src(acc, pre, init);
    for (pyr_block *c : ctx.continues) {
      opt_shader::add_src(i, c, ctx.next_i);
      opt_shader::add_src(acc, c, &acc->def);
    }
    if (reaches) {
      opt_shader::add_src(i, latch, ctx.next_i);
      opt_shader::add_src(acc, latch, acc2);
    }
    pool.push_back(&i->def);
    pool.push_back(&acc->def);
  }

  void build()
  {
    array = pyr_local_variable_create(s.impl(), glsl_array_type(glsl_uvec_type(1), 8, 0), "a");
    for (unsigned k = 0; k < 8; k++)
      _pyr_build_store_deref(&s.b, &pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, array), k)->def,
                             s.imm(k * 3), {.write_mask = 1});
    for (unsigned k = 0; k < 3; k++)
      pool.push_back(s.in(k));
    pool.push_back(s.lid());
    body(0);
    s.out(opt_shader::slots - 1, any());
  }
};

const named_pass passes[] = {
    {"dead_cf", pyr_opt_dead_cf},
    {"opt_if", [](pyr_shader *sh) { return pyr_opt_if(sh, pyr_opt_if_phi_to_condition); }},
    {"opt_loop", pyr_opt_loop},
    {"loop_unroll", pyr_opt_loop_unroll},
    {"opt_if without flags", [](pyr_shader *sh) { return pyr_opt_if(sh, 0); }},
    {"copy_prop", pyr_opt_copy_prop},
    {"dead_cf", pyr_opt_dead_cf},
    {"loop_unroll", pyr_opt_loop_unroll},
    {"optimize_loop",
     [](pyr_shader *sh) {
       unsigned rounds = pyr_test_optimize_loop(sh);
       EXPECT_LT(rounds, 100u); // a fixed point, not the round limit
       return rounds > 1;
     }},
};

TEST(PyrOptControlFlowRandom, EveryPassKeepsWhatTheProgramComputes)
{
  unsigned progress[std::size(passes)] = {};
  for (unsigned seed = 0; seed < 150; seed++) {
    SCOPED_TRACE(seed);
    opt_shader s;
    s.use_unroll_limit();
    cf_program g{s, std::mt19937(seed), {}, {}};
    g.build();
    ASSERT_PYR_VALID(s.shader());
    if (!run_passes(s, passes, progress))
      return;
  }
  for (size_t p = 0; p < 4; p++)
    EXPECT_GT(progress[p], 0u) << passes[p].first;
}

} // namespace

} // namespace pyr_opt_control_flow_random_test
