// Copy propagation, dead code elimination and common subexpression
// elimination on built shaders; every run is checked by the interpreter
// harness, the validator and the printed text.
#include <random>
#include <string>
#include <tuple>

#include "compiler/pyr/pyr_instr_set.h"
#include "pyr_opt_test_util.h"
#include "pyr_random_ir.h"

namespace pyr_opt_copy_prop_dce_cse_test {

namespace {

// vecN of the given (value, component) pairs.
pyr_def *vec_of(opt_shader &s, std::initializer_list<std::pair<pyr_def *, uint8_t>> comps)
{
  pyr_alu_instr *vec = pyr_alu_instr_create(s.shader(), pyr_op_vec(unsigned(comps.size())));
  unsigned i = 0;
  for (auto [def, c] : comps) {
    vec->src[i].src = pyr_src_for_ssa(def);
    vec->src[i++].swizzle[0] = c;
  }
  return pyr_builder_alu_instr_finish_and_insert(&s.b, vec);
}

pyr_alu_instr *alu_of(pyr_def *def) { return pyr_instr_as_alu(pyr_def_instr(def)); }
std::vector<uint8_t> swizzle(const pyr_alu_src &src, unsigned n) { return {src.swizzle, src.swizzle + n}; }

TEST(PyrCopyProp, MovSwizzleComposesIntoAnAluUser)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4);
  const unsigned yzx[] = {1, 2, 0};
  pyr_def *m = pyr_swizzle(&s.b, a, yzx, 3);
  pyr_def *f = alu2(s, pyr_op_iadd, 2, m, {0, 1}, m, {1, 0});
  s.out(0, f);
  EXPECT_TRUE(run_pass(s, pyr_opt_copy_prop));
  EXPECT_FALSE(contains(s.shader(), m));
  EXPECT_EQ(alu_of(f)->src[0].src.def, a);
  EXPECT_EQ(swizzle(alu_of(f)->src[0], 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(swizzle(alu_of(f)->src[1], 2), (std::vector<uint8_t>{2, 1}));
  EXPECT_FALSE(run_pass(s, pyr_opt_copy_prop));
}

TEST(PyrCopyProp, OnlyWholeCopiesReachNonAluUsers)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4);
  pyr_def *v4 = vec_of(s, {{a, 0}, {a, 1}, {a, 2}, {a, 3}});
  pyr_intrinsic_instr *st4 = s.out(0, v4);
  pyr_def *v3 = vec_of(s, {{a, 0}, {a, 1}, {a, 2}});
  pyr_intrinsic_instr *st3 = s.out(1, v3);
  pyr_def *f = alu2(s, pyr_op_iadd, 2, v3, {0, 1}, v3, {2, 2});
  s.out(2, f);
  // A mov of a whole value feeding a phi.
  pyr_def *c = pyr_ilt(&s.b, pyr_channel(&s.b, a, 0), s.imm(7));
  pyr_def *whole = pyr_mov_alu(&s.b, {pyr_src_for_ssa(a), {0, 1, 2, 3}}, 4);
  ASSERT_EQ(whole, a); // the builder drops it; build one by hand
  pyr_alu_instr *mov = pyr_alu_instr_create(s.shader(), pyr_op_mov);
  mov->src[0].src = pyr_src_for_ssa(a);
  for (uint8_t i = 0; i < 4; i++)
    mov->src[0].swizzle[i] = i;
  pyr_def *mv = pyr_builder_alu_instr_finish_and_insert(&s.b, mov);
  pyr_def *other = s.in(3, 4);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_push_else(&s.b, nif);
  pyr_pop_if(&s.b, nif);
  pyr_def *phi = pyr_if_phi(&s.b, mv, other);
  s.out(3, phi);

  EXPECT_TRUE(run_pass(s, pyr_opt_copy_prop));
  EXPECT_EQ(st4->src[0].def, a);
  EXPECT_FALSE(contains(s.shader(), v4));
  EXPECT_EQ(st3->src[0].def, v3); // three components of a four-component value
  EXPECT_EQ(alu_of(f)->src[0].src.def, a);
  EXPECT_EQ(swizzle(alu_of(f)->src[0], 2), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(swizzle(alu_of(f)->src[1], 2), (std::vector<uint8_t>{2, 2}));
  EXPECT_FALSE(contains(s.shader(), mv));
  pyr_phi_instr *p = pyr_instr_as_phi(pyr_def_instr(phi));
  EXPECT_EQ(((pyr_phi_src *)pyr_list_first(&p->srcs))->src.def, a);
}

TEST(PyrCopyProp, MixedVecReadThroughAMovBecomesANewVec)
{
  opt_shader s;
  pyr_def *a = s.in(0, 4), *b = s.in(1, 4);
  pyr_def *v = vec_of(s, {{a, 0}, {b, 0}});
  pyr_def *f = alu2(s, pyr_op_iadd, 2, v, {0, 1}, v, {0, 1});
  s.out(0, f);
  const unsigned yx[] = {1, 0};
  pyr_def *m = pyr_swizzle(&s.b, v, yx, 2);
  pyr_intrinsic_instr *st = s.out(1, m);
  // An unused mov is left for dead code elimination.
  pyr_def *unused = pyr_swizzle(&s.b, a, yx, 2);

  EXPECT_TRUE(run_pass(s, pyr_opt_copy_prop));
  EXPECT_EQ(alu_of(f)->src[0].src.def, v); // reads two values: left alone
  pyr_alu_instr *nv = alu_of(st->src[0].def);
  ASSERT_EQ(nv->op, pyr_op_vec2);
  EXPECT_EQ(nv->src[0].src.def, b);
  EXPECT_EQ(nv->src[1].src.def, a);
  EXPECT_EQ(nv->src[0].swizzle[0], 0);
  EXPECT_TRUE(pyr_def_is_unused(m));
  EXPECT_TRUE(contains(s.shader(), unused));
  EXPECT_TRUE(run_pass(s, pyr_opt_dce));
  EXPECT_FALSE(contains(s.shader(), m));
  EXPECT_FALSE(contains(s.shader(), unused));
}

// x = in0, y = in1; [fmul before]; if (x < y) out0 = x * y else out1 = x * y;
// out2 = x * y.
TEST(PyrCse, MergesOnlyIntoADominatingEqualInstruction)
{
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    opt_shader s;
    pyr_def *x = s.in(0), *y = s.in(1);
    if (before)
      s.out(3, pyr_fmul(&s.b, x, y));
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, y));
    s.out(0, pyr_fmul(&s.b, x, y));
    pyr_push_else(&s.b, nif);
    s.out(1, pyr_fmul(&s.b, x, y));
    pyr_pop_if(&s.b, nif);
    s.out(2, pyr_fmul(&s.b, x, y));
    run_pass(s, pyr_opt_cse);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_fmul), before ? 1u : 3u);
  }
}

TEST(PyrCse, DerivativesAcrossBlocksAndDiscardsUnderDominance)
{
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  s.check.input_locations = {VARYING_SLOT_VAR0};
  s.check.buffers.clear();
  s.check.config.num_invocations = 8;
  pyr_def *x = _pyr_build_load_input(&s.b, 1, 32, s.imm(0), {.io_semantics = VARYING_SLOT_VAR0 | (1u << 7)});
  pyr_def *c = pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.25f));
  pyr_def *d0 = _pyr_build_ddx(&s.b, x);
  _pyr_build_demote_if(&s.b, c);
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.5f)));
  pyr_def *d1 = _pyr_build_ddx(&s.b, x);
  _pyr_build_demote_if(&s.b, c);
  pyr_def *sum = pyr_fadd(&s.b, d0, d1);
  _pyr_build_store_output(&s.b, sum, s.imm(0), {.write_mask = 1, .io_semantics = FRAG_RESULT_DATA0 | (1u << 7)});
  pyr_pop_if(&s.b, nif);
  EXPECT_TRUE(run_pass(s, pyr_opt_cse));
  EXPECT_FALSE(contains(s.shader(), d1));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_ddx), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_demote_if), 1u);
}

// Two ballots of one condition: merged in one block, kept apart by a demote
// or by a block boundary.
TEST(PyrCse, BallotsMergeOnlyInOneBlockWithoutADiscardBetween)
{
  enum { same_block, demote_between, other_block };
  for (int layout : {same_block, demote_between, other_block}) {
    SCOPED_TRACE(layout);
    opt_shader s(ZUNA_SHADER_FRAGMENT);
    s.check.input_locations = {VARYING_SLOT_VAR0};
    s.check.buffers.clear();
  s.check.buffers.clear();
    s.check.config.num_invocations = 8;
    pyr_def *x = _pyr_build_load_input(&s.b, 1, 32, s.imm(0), {.io_semantics = VARYING_SLOT_VAR0 | (1u << 7)});
    pyr_def *c = pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.5f));
    pyr_def *b0 = _pyr_build_ballot(&s.b, 1, 32, c);
    struct pyr_if *nif = nullptr;
    if (layout == demote_between)
      _pyr_build_demote_if(&s.b, pyr_flt(&s.b, x, pyr_imm_float(&s.b, 0.125f)));
    if (layout == other_block)
      nif = pyr_push_if(&s.b, pyr_imm_true(&s.b));
    pyr_def *b1 = _pyr_build_ballot(&s.b, 1, 32, c);
    _pyr_build_store_output(&s.b, pyr_iadd(&s.b, b0, b1), s.imm(0),
                            {.write_mask = 1, .io_semantics = FRAG_RESULT_DATA0 | (1u << 7)});
    if (nif)
      pyr_pop_if(&s.b, nif);
    run_pass(s, pyr_opt_cse);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_ballot),
              layout == same_block ? 1u : 2u);
  }
}

// Twins of chains in which each value has one reader: x * y + z, negated,
// twice; and the buffer descriptors each load and store builds anew (a
// constant, the resource index only it reads, the descriptor loaded from
// that). Passed over until the twin of the first link merges, each later
// link still merges with its twin.
TEST(PyrCse, ChainsOfSingleReadersMergeLinkByLink)
{
  opt_shader s;
  pyr_def *x = s.in(0), *y = s.in(1), *z = s.in(2);
  for (unsigned slot : {0u, 1u})
    s.out(slot, pyr_fneg(&s.b, pyr_fadd(&s.b, pyr_fmul(&s.b, x, y), z)));
  EXPECT_TRUE(run_pass(s, pyr_opt_cse));
  for (pyr_op op : {pyr_op_fmul, pyr_op_fadd, pyr_op_fneg})
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, op), 1u) << pyr_op_infos[op].name;
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_vulkan_resource_index), 2u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_vulkan_descriptor), 2u);
}

bool dominates(pyr_instr *member, pyr_instr *instr)
{
  return pyr_block_dominates(member->block, instr->block);
}

// Every instruction through the general set in program order: what the
// pass does on shaders without subgroup operations or discards.
void reference_cse(pyr_shader *shader)
{
  pyr_foreach_function_impl(impl, shader) {
    pyr_metadata_require(impl, pyr_metadata_dominance);
    set s;
    pyr_instr_set_init(&s, nullptr);
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr_safe(instr, block) {
        if (pyr_instr_set_add_or_rewrite(&s, instr, nullptr, nullptr, dominates))
          pyr_instr_remove_v(instr);
      }
    }
    pyr_instr_set_fini(&s);
  }
}

std::string text(pyr_shader *s)
{
  char *t = pyr_shader_as_str(s, nullptr);
  std::string r(t);
  ralloc_free(t);
  return r;
}

TEST(PyrCse, AgreesWithTheGeneralSetOnRandomShaders)
{
  glsl_type_singleton_init_or_ref();
  for (unsigned seed = 0; seed < 60; seed++) {
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 4);
    // Clones of one numbering.
    pyr_shader *got = pyr_shader_clone(nullptr, rs.shader), *expected = pyr_shader_clone(nullptr, rs.shader);
    reference_cse(expected);
    pyr_opt_cse(got);
    EXPECT_EQ(text(got), text(expected)) << "seed " << seed;
    ralloc_free(got);
    ralloc_free(expected);
    ralloc_free(rs.shader);
  }
  glsl_type_singleton_decref();
}

bool has_loop(const pyr_list *list)
{
  pyr_list_foreach(pyr_cf_node, node, list) {
    if (node->type == pyr_cf_node_loop)
      return true;
    if (node->type == pyr_cf_node_if &&
        (has_loop(&pyr_cf_node_as_if(node)->then_list) || has_loop(&pyr_cf_node_as_if(node)->else_list)))
      return true;
  }
  return false;
}

// Without loops, dead code is what removing unread instructions not live by
// themselves leaves behind, one at a time until none is left: the pass's
// removal from the unread ones agrees on random loop-free shaders.
TEST(PyrDce, WithoutLoopsAgreesWithRemovingUnreadInstructions)
{
  glsl_type_singleton_init_or_ref();
  unsigned tried = 0;
  for (unsigned seed = 0; seed < 200 && tried < 40; seed++) {
    std::mt19937 rng(seed);
    pyr_random_shader rs = pyr_make_random_shader(rng, 3);
    if (!has_loop(&rs.impl->body)) {
      tried++;
      pyr_shader *got = pyr_shader_clone(nullptr, rs.shader), *expected = pyr_shader_clone(nullptr, rs.shader);
      for (bool again = true; again;) {
        again = false;
        pyr_foreach_block(block, pyr_shader_get_entrypoint(expected)) {
          pyr_foreach_instr_safe(instr, block) {
            pyr_def *def = pyr_instr_def(instr);
            if (def && pyr_def_is_unused(def) && instr->type != pyr_instr_type_intrinsic) {
              pyr_instr_remove_v(instr);
              again = true;
            }
          }
        }
      }
      const std::string before = text(got);
      const bool progress = pyr_opt_dce(got);
      EXPECT_EQ(progress, text(got) != before) << "seed " << seed;
      EXPECT_EQ(text(got), text(expected)) << "seed " << seed;
      ralloc_free(got);
      ralloc_free(expected);
    }
    ralloc_free(rs.shader);
  }
  EXPECT_EQ(tried, 40u);
  glsl_type_singleton_decref();
}

// A value used in a loop only by a header phi whose result is used after the
// loop stays; a loop-carried pair that nothing reads goes.
TEST(PyrDce, LoopCarriedValuesLiveThroughTheHeaderPhiOrDead)
{
  for (bool used : {true, false}) {
    SCOPED_TRACE(used);
    opt_shader s;
    pyr_block *pre = s.block();
    pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 7), *zero = s.imm(0);
    pyr_loop *loop = pyr_push_loop(&s.b);
    pyr_phi_instr *i = s.header_phi(loop), *acc = s.header_phi(loop);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
    struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, nif);
    pyr_def *acc2 = pyr_iadd(&s.b, &acc->def, pyr_imul(&s.b, &i->def, s.imm(3)));
    pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
    pyr_block *latch = s.block();
    pyr_pop_loop(&s.b, loop);
    opt_shader::add_src(i, pre, zero);
    opt_shader::add_src(acc, pre, zero);
    opt_shader::add_src(i, latch, i2);
    opt_shader::add_src(acc, latch, acc2);
    s.out(0, used ? &acc->def : &i->def);
    EXPECT_EQ(run_pass(s, pyr_opt_dce), !used);
    EXPECT_EQ(contains(s.shader(), acc2), used);
    EXPECT_EQ(contains(s.shader(), &acc->def), used);
    EXPECT_TRUE(contains(s.shader(), i2));
  }
}

// Header phis read one another only around the back edge, each through a
// value the walk passed before it knew the phi it feeds was live: all of the
// chain stays, a value only it reads does not.
TEST(PyrDce, HeaderPhisLiveOnlyThroughEachOthersBackEdgeValues)
{
  opt_shader s;
  pyr_block *pre = s.block();
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 7), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_phi_instr *i = s.header_phi(loop), *a = s.header_phi(loop), *b = s.header_phi(loop),
                *c = s.header_phi(loop);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *a2 = pyr_iadd(&s.b, &a->def, &b->def);
  pyr_def *b2 = pyr_iadd_imm(&s.b, &c->def, 1);
  pyr_def *c2 = pyr_imul_imm(&s.b, &i->def, 5);
  pyr_def *dead = pyr_imul(&s.b, &c->def, &c->def);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  for (auto [phi, next] : {std::pair{i, i2}, {a, a2}, {b, b2}, {c, c2}}) {
    opt_shader::add_src(phi, pre, zero);
    opt_shader::add_src(phi, latch, next);
  }
  s.out(0, &a->def);
  EXPECT_TRUE(run_pass(s, pyr_opt_dce));
  EXPECT_FALSE(contains(s.shader(), dead));
  for (pyr_def *live : {a2, b2, c2, i2, &b->def, &c->def})
    EXPECT_TRUE(contains(s.shader(), live));
}

// A loop whose values are all read leaves the walk out only once every
// header phi is seen to reach a live user. The search from the counter meets
// the value of a dead pair of its own before the output that makes it live:
// that value must not count as live for the phi of the pair, which goes. Once
// it is gone nothing is dead, and the loop's instructions keep the flag the
// walk's sweep gives live ones.
TEST(PyrDce, HeaderPhiSearchKeepsOnlyWhatReachesALiveUser)
{
  opt_shader s;
  pyr_block *pre = s.block();
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 7), *zero = s.imm(0);
  pyr_loop *loop = pyr_push_loop(&s.b);
  // Each phi goes in front of the last: the counter's is searched first.
  pyr_phi_instr *b = s.header_phi(loop), *i = s.header_phi(loop);
  ASSERT_EQ(pyr_block_first_instr(pyr_loop_first_block(loop)), &i->instr);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(loop));
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_uge(&s.b, &i->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  pyr_def *x = pyr_iadd(&s.b, &b->def, &i->def);
  pyr_def *i2 = pyr_iadd_imm(&s.b, &i->def, 1);
  pyr_block *latch = s.block();
  pyr_pop_loop(&s.b, loop);
  opt_shader::add_src(i, pre, zero);
  opt_shader::add_src(i, latch, i2);
  opt_shader::add_src(b, pre, zero);
  opt_shader::add_src(b, latch, x);
  s.out(0, &i->def);
  EXPECT_TRUE(run_pass(s, pyr_opt_dce));
  EXPECT_FALSE(contains(s.shader(), x));
  EXPECT_FALSE(contains(s.shader(), &b->def));
  for (pyr_def *live : {&i->def, i2})
    EXPECT_TRUE(contains(s.shader(), live));

  pyr_function_impl *impl = pyr_shader_get_entrypoint(s.shader());
  pyr_foreach_block(block, impl) {
    pyr_foreach_instr(instr, block) instr->pass_flags = 0;
  }
  EXPECT_FALSE(run_pass(s, pyr_opt_dce));
  pyr_block *after = pyr_cf_node_cf_tree_next(&loop->cf_node);
  bool inside = false;
  pyr_foreach_block(block, impl) {
    inside = (inside || block == pyr_loop_first_block(loop)) && block != after;
    pyr_foreach_instr(instr, block) EXPECT_EQ(instr->pass_flags, inside ? 1 : 0) << block->index;
  }
}

// Dead code in nested loops, with or without a dead pair of a header phi and
// its back-edge value in either loop: an unread header phi and what only it
// reads, and a chain nothing reads, go with the pair, which leaves every
// other value read.
TEST(PyrDce, DeadCodeInNestedLoopsGoesWithAnyDeadPair)
{
  enum class pair_in { none, outer, inner };
  for (pair_in where : {pair_in::none, pair_in::outer, pair_in::inner}) {
    SCOPED_TRACE(int(where));
    opt_shader s;
    pyr_block *pre = s.block();
    pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
    pyr_loop *outer = pyr_push_loop(&s.b);
    pyr_phi_instr *od = s.header_phi(outer), *oi = s.header_phi(outer);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(outer));
    struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &oi->def, n));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, brk);
    pyr_def *t = pyr_imul_imm(&s.b, &oi->def, 5);
    pyr_def *t2 = pyr_iadd_imm(&s.b, t, 1);
    pyr_block *inner_pre = s.block();
    pyr_loop *inner = pyr_push_loop(&s.b);
    pyr_phi_instr *id = s.header_phi(inner), *u = s.header_phi(inner), *ii = s.header_phi(inner);
    s.b.cursor = pyr_after_phis(pyr_loop_first_block(inner));
    struct pyr_if *ibrk = pyr_push_if(&s.b, pyr_uge(&s.b, &ii->def, s.imm(2)));
    pyr_jump(&s.b, pyr_jump_break);
    pyr_pop_if(&s.b, ibrk);
    pyr_def *id2 = pyr_iadd(&s.b, &id->def, &ii->def);
    pyr_def *u2 = pyr_imul_imm(&s.b, &ii->def, 3);
    pyr_def *ii2 = pyr_iadd_imm(&s.b, &ii->def, 1);
    pyr_block *inner_latch = s.block();
    pyr_pop_loop(&s.b, inner);
    if (where != pair_in::inner)
      s.out(2, &id->def);
    pyr_def *od2 = pyr_iadd(&s.b, &od->def, &oi->def);
    pyr_def *oi2 = pyr_iadd_imm(&s.b, &oi->def, 1);
    pyr_block *outer_latch = s.block();
    pyr_pop_loop(&s.b, outer);
    for (auto [phi, first, latch, next] :
         {std::tuple{oi, pre, outer_latch, oi2}, {od, pre, outer_latch, od2}, {ii, inner_pre, inner_latch, ii2},
          {u, inner_pre, inner_latch, u2}, {id, inner_pre, inner_latch, id2}}) {
      opt_shader::add_src(phi, first, zero);
      opt_shader::add_src(phi, latch, next);
    }
    s.out(0, &oi->def);
    if (where != pair_in::outer)
      s.out(1, &od->def);
    EXPECT_TRUE(run_pass(s, pyr_opt_dce));
    for (pyr_def *dead : {t, t2, &u->def, u2})
      EXPECT_FALSE(contains(s.shader(), dead));
    EXPECT_EQ(contains(s.shader(), od2), where != pair_in::outer);
    EXPECT_EQ(contains(s.shader(), id2), where != pair_in::inner);
    for (pyr_def *live : {&oi->def, oi2, &ii->def, ii2})
      EXPECT_TRUE(contains(s.shader(), live));
    EXPECT_FALSE(run_pass(s, pyr_opt_dce));
  }
}

TEST(PyrDce, LoopWithoutBackEdgeAndIfConditionsStayLive)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *dead_before = pyr_imul(&s.b, x, x);
  pyr_loop *loop = pyr_push_loop(&s.b);
  pyr_def *dead_in_loop = pyr_iadd(&s.b, x, s.imm(5));
  s.out(0, pyr_iadd(&s.b, x, s.imm(1)));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_loop(&s.b, loop);
  ASSERT_FALSE(pyr_loop_has_back_edge(loop));
  // An if whose branches hold only dead code keeps its condition.
  pyr_def *cond = pyr_ieq(&s.b, x, s.imm(3));
  struct pyr_if *nif = pyr_push_if(&s.b, cond);
  pyr_def *dead_then = pyr_iadd(&s.b, x, s.imm(9));
  pyr_pop_if(&s.b, nif);
  EXPECT_TRUE(run_pass(s, pyr_opt_dce));
  EXPECT_FALSE(contains(s.shader(), dead_before));
  EXPECT_FALSE(contains(s.shader(), dead_in_loop));
  EXPECT_FALSE(contains(s.shader(), dead_then));
  EXPECT_TRUE(contains(s.shader(), cond));
  EXPECT_FALSE(run_pass(s, pyr_opt_dce));
}

// Without loops the walk runs only where an instruction sits that nothing
// reads: a dead chain is found from its last link, in the else branch of a
// nested if, and once it is gone the shader, all live, is left as it is.
TEST(PyrDce, WithoutLoopsADeadChainIsFoundFromItsUnreadEnd)
{
  opt_shader s;
  pyr_def *x = s.in(0);
  pyr_def *a = pyr_imul(&s.b, x, x);
  pyr_def *cond = pyr_ieq(&s.b, x, s.imm(3));
  struct pyr_if *outer = pyr_push_if(&s.b, cond);
  s.out(0, pyr_iadd(&s.b, x, s.imm(1)));
  pyr_push_else(&s.b, outer);
  pyr_def *inner_cond = pyr_ult(&s.b, x, s.imm(7));
  struct pyr_if *inner = pyr_push_if(&s.b, inner_cond);
  s.out(1, x);
  pyr_push_else(&s.b, inner);
  pyr_def *b = pyr_iadd(&s.b, a, x);
  pyr_def *c = pyr_ishl(&s.b, b, s.imm(2));
  pyr_pop_if(&s.b, inner);
  pyr_pop_if(&s.b, outer);
  EXPECT_TRUE(run_pass(s, pyr_opt_dce));
  for (pyr_def *d : {a, b, c})
    EXPECT_FALSE(contains(s.shader(), d));
  EXPECT_TRUE(contains(s.shader(), cond));
  EXPECT_TRUE(contains(s.shader(), inner_cond));
  EXPECT_FALSE(run_pass(s, pyr_opt_dce));
}

// Nested loops: the inner loop's dead values are swept once, by the outer
// loop, after both reached their fixed points; a value of the outer body read
// only through the inner loop's header phi stays.
TEST(PyrDce, NestedLoopsSweepAfterTheOuterFixedPoint)
{
  opt_shader s;
  pyr_block *pre = s.block();
  pyr_def *n = pyr_iand_imm(&s.b, s.in(0), 3), *zero = s.imm(0);
  pyr_loop *outer = pyr_push_loop(&s.b);
  pyr_phi_instr *oi = s.header_phi(outer), *oacc = s.header_phi(outer);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(outer));
  struct pyr_if *brk = pyr_push_if(&s.b, pyr_uge(&s.b, &oi->def, n));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, brk);
  pyr_def *t = pyr_imul_imm(&s.b, &oi->def, 5);
  pyr_block *inner_pre = s.block();
  pyr_loop *inner = pyr_push_loop(&s.b);
  pyr_phi_instr *ii = s.header_phi(inner), *iacc = s.header_phi(inner);
  s.b.cursor = pyr_after_phis(pyr_loop_first_block(inner));
  struct pyr_if *ibrk = pyr_push_if(&s.b, pyr_uge(&s.b, &ii->def, s.imm(2)));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, ibrk);
  pyr_def *iacc2 = pyr_iadd(&s.b, &iacc->def, &ii->def);
  pyr_def *dead_inner = pyr_imul_imm(&s.b, &ii->def, 7);
  pyr_def *ii2 = pyr_iadd_imm(&s.b, &ii->def, 1);
  pyr_block *inner_latch = s.block();
  pyr_pop_loop(&s.b, inner);
  pyr_def *oacc2 = pyr_iadd(&s.b, &oacc->def, &iacc->def);
  pyr_def *oi2 = pyr_iadd_imm(&s.b, &oi->def, 1);
  pyr_block *outer_latch = s.block();
  pyr_pop_loop(&s.b, outer);
  opt_shader::add_src(oi, pre, zero);
  opt_shader::add_src(oacc, pre, zero);
  opt_shader::add_src(oi, outer_latch, oi2);
  opt_shader::add_src(oacc, outer_latch, oacc2);
  opt_shader::add_src(ii, inner_pre, zero);
  opt_shader::add_src(iacc, inner_pre, t);
  opt_shader::add_src(ii, inner_latch, ii2);
  opt_shader::add_src(iacc, inner_latch, iacc2);
  s.out(0, &oacc->def);
  EXPECT_TRUE(run_pass(s, pyr_opt_dce));
  EXPECT_FALSE(contains(s.shader(), dead_inner));
  for (pyr_def *live : {t, iacc2, oacc2, &iacc->def})
    EXPECT_TRUE(contains(s.shader(), live));
}

} // namespace

} // namespace pyr_opt_copy_prop_dce_cse_test
