// Peephole select on built shaders, each checked in the interpreter.
#include <functional>

#include "pyr_opt_test_util.h"

namespace pyr_opt_peephole_select_test {

namespace {

constexpr pyr_opt_peephole_select_options back_end = {16, true, true, false};
constexpr pyr_opt_peephole_select_options spirv_step = {0, false, false, true};

// A branch's value from the inputs v[0..3], loaded before the if.
using branch_fn = std::function<pyr_def *(opt_shader &, bool then, pyr_def *const *v)>;

// out0 = in0 < in1 ? then() : else(), written through a phi after the if;
// returns the if.
struct pyr_if *build_if_phi(opt_shader &s, const branch_fn &branch,
                            pyr_selection_control control = pyr_selection_control_none)
{
  pyr_def *x = s.in(0), *y = s.in(1);
  pyr_def *const v[4] = {s.in(2), s.in(3), s.in(4), s.in(5)};
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_flt(&s.b, x, y));
  nif->control = control;
  pyr_def *t = branch(s, true, v);
  pyr_push_else(&s.b, nif);
  pyr_def *e = branch(s, false, v);
  pyr_pop_if(&s.b, nif);
  if (t && e)
    s.out(0, pyr_if_phi(&s.b, t, e));
  return nif;
}

bool select_pass(opt_shader &s, const pyr_opt_peephole_select_options &o)
{
  return run_pass(s, [&](pyr_shader *sh) { return pyr_opt_peephole_select(sh, &o); });
}

TEST(PyrPeepholeSelect, CheapBranchesBecomeASelect)
{
  opt_shader s;
  build_if_phi(s, [](opt_shader &s, bool then, pyr_def *const *v) {
    return then ? pyr_fadd(&s.b, v[0], v[1]) : pyr_fneg(&s.b, v[2]);
  });
  EXPECT_TRUE(select_pass(s, back_end));
  EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_alu, pyr_op_bcsel), 1u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_phi), 0u);
}

// A vector phi selects every component on the one boolean condition.
TEST(PyrPeepholeSelect, VectorPhiSelectsOnTheScalarCondition)
{
  opt_shader v;
  build_if_phi(v, [](opt_shader &s, bool then, pyr_def *const *v) {
    pyr_def *a = pyr_vec2(&s.b, v[0], v[1]), *b = pyr_vec2(&s.b, v[2], v[3]);
    return then ? pyr_fadd(&s.b, a, b) : pyr_fmul(&s.b, a, b);
  });
  EXPECT_TRUE(select_pass(v, back_end));
  pyr_alu_instr *sel = nullptr;
  pyr_foreach_block(block, v.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_alu && pyr_instr_as_alu(instr)->op == pyr_op_bcsel)
        sel = pyr_instr_as_alu(instr);
    }
  }
  ASSERT_NE(sel, nullptr);
  ASSERT_EQ(sel->def.num_components, 2u);
  EXPECT_EQ(sel->src[0].swizzle[0], 0u);
  EXPECT_EQ(sel->src[0].swizzle[1], 0u);
  EXPECT_PYR_VALID(v.shader());
}

// Work with effects or without a speculatable form keeps its if.
TEST(PyrPeepholeSelect, TextureBarrierAndStoreAreNeverFlattened)
{
  enum kind { store, barrier, texture };
  for (kind k : {store, barrier, texture}) {
    SCOPED_TRACE(k);
    opt_shader s;
    build_if_phi(s, [k](opt_shader &s, bool then, pyr_def *const *) -> pyr_def * {
      if (!then)
        return s.imm(1);
      switch (k) {
      case store: s.out(2, s.imm(7)); break;
      case barrier:
        _pyr_build_barrier(&s.b, {.execution_scope = SCOPE_WORKGROUP, .memory_scope = SCOPE_WORKGROUP,
                                  .memory_semantics = PYR_MEMORY_ACQ_REL, .memory_modes = pyr_var_mem_shared});
        break;
      case texture: {
        pyr_tex_builder tb = {};
        tb.coord = pyr_imm_int(&s.b, 0);
        tb.texture_handle = s.imm(0);
        tb.dim = GLSL_SAMPLER_DIM_BUF;
        tb.dest_type = pyr_type_uint32;
        tb.lod = nullptr;
        return pyr_channel(&s.b, pyr_build_tex_struct(&s.b, pyr_texop_txf, tb), 0);
      }
      }
      return s.imm(2);
    });
    EXPECT_FALSE(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_opt_peephole_select(sh, &back_end); },
                          k == texture ? nullptr : &s.check));
    EXPECT_EQ(count_cf(&s.impl()->body, pyr_cf_node_if), 1u);
  }
}

// Counting against the limit: an fmul feeding only an fadd is free, one
// feeding the phi counts; divisions need expensive ALU.
TEST(PyrPeepholeSelect, InstructionCosts)
{
  struct row {
    const char *name;
    branch_fn branch;
    pyr_opt_peephole_select_options options;
    bool flattens;
  };
  // One counted fadd per branch; the fmul feeds it through an fneg.
  const branch_fn fused = [](opt_shader &s, bool then, pyr_def *const *v) {
    pyr_def *x = v[then ? 0 : 1];
    return pyr_fadd(&s.b, pyr_fneg(&s.b, pyr_fmul(&s.b, x, x)), x);
  };
  // The fmul also feeds the phi (through a bcsel-free vec2 of it).
  const branch_fn unfused = [](opt_shader &s, bool then, pyr_def *const *v) {
    pyr_def *x = v[then ? 0 : 1];
    pyr_def *m = pyr_fmul(&s.b, x, x);
    return pyr_fsub(&s.b, pyr_fadd(&s.b, m, x), m);
  };
  const branch_fn divisions = [](opt_shader &s, bool then, pyr_def *const *v) {
    return then ? pyr_udiv(&s.b, v[0], s.imm(7)) : pyr_idiv(&s.b, s.imm(100), pyr_ior_imm(&s.b, v[1], 1));
  };
  const row rows[] = {
      {"fmul into fadd, limit 2", fused, {2, false, false, false}, true},
      {"fmul into fadd and fsub, limit 4", unfused, {4, false, false, false}, false},
      {"fmul into fadd and fsub, limit 6", unfused, {6, false, false, false}, true},
      {"divisions, back end", divisions, back_end, true},
      {"divisions, SPIR-V step", divisions, spirv_step, false},
      {"divisions without expensive ALU", divisions, {16, true, false, false}, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader s;
    build_if_phi(s, r.branch);
    EXPECT_EQ(select_pass(s, r.options), r.flattens);
  }
}

// A don't-flatten hint allows only moves and negations feeding the phis.
TEST(PyrPeepholeSelect, DontFlattenHint)
{
  struct row {
    const char *name;
    branch_fn branch;
    bool flattens;
  };
  const row rows[] = {
      {"negations", [](opt_shader &s, bool then, pyr_def *const *v) { return pyr_fneg(&s.b, v[then ? 0 : 1]); },
       true},
      {"fadd", [](opt_shader &s, bool then, pyr_def *const *v) { return pyr_fadd(&s.b, v[0], v[then ? 1 : 2]); },
       false},
      {"free intrinsic",
       [](opt_shader &s, bool then, pyr_def *const *v) {
         return then ? _pyr_build_load_subgroup_invocation(&s.b) : pyr_ineg(&s.b, v[1]);
       },
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader s;
    build_if_phi(s, r.branch, pyr_selection_control_dont_flatten);
    EXPECT_EQ(select_pass(s, back_end), r.flattens);
  }
  // At limit 0 a negation feeding anything but the phi refuses.
  opt_shader s;
  build_if_phi(s, [](opt_shader &s, bool then, pyr_def *const *v) {
    pyr_def *n = pyr_fneg(&s.b, v[then ? 0 : 1]);
    return then ? pyr_fabs(&s.b, n) : n;
  });
  EXPECT_FALSE(select_pass(s, {0, false, false, false}));
}

// load_ssbo at a per-invocation offset: only with indirect loads allowed and
// an access that may be speculated.
TEST(PyrPeepholeSelect, IndirectLoads)
{
  struct row {
    bool constant_offset, indirect, speculatable, flattens;
  } rows[] = {
      {false, false, true, false},
      {false, true, false, false},
      {false, true, true, true},
      {true, false, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.constant_offset << r.indirect << r.speculatable);
    opt_shader s;
    pyr_def *off = r.constant_offset ? s.imm(16) : pyr_iand_imm(&s.b, s.in(4), 0xf0);
    pyr_def *buf = s.buffer(0);
    const uint32_t access = ACCESS_CAN_REORDER | (r.speculatable ? uint32_t(ACCESS_CAN_SPECULATE) : 0u);
    build_if_phi(s, [&](opt_shader &s, bool then, pyr_def *const *) {
      return then ? _pyr_build_load_ssbo(&s.b, 1, 32, buf, off, {.access = access, .align_mul = 16}) : s.imm(3);
    });
    EXPECT_EQ(select_pass(s, {16, r.indirect, false, false}), r.flattens);
  }
}

// With limit 0 and demote allowed, if (c) demote becomes demote_if(c); a
// ballot in the else branch gets !c folded in.
TEST(PyrPeepholeSelect, DemoteAndBallotTakeTheCondition)
{
  opt_shader s(ZUNA_SHADER_FRAGMENT);
  pyr_def *c = pyr_flt(&s.b, _pyr_build_load_push_constant(&s.b, 1, 32, s.imm(0), {.range = 4}),
                       pyr_imm_float(&s.b, 0.5f));
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  _pyr_build_demote(&s.b);
  pyr_push_else(&s.b, nif);
  pyr_pop_if(&s.b, nif);
  EXPECT_TRUE(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_opt_peephole_select(sh, &spirv_step); },
                       nullptr));
  auto demotes = shader_intrinsics(s.shader(), pyr_intrinsic_demote_if);
  ASSERT_EQ(demotes.size(), 1u);
  EXPECT_EQ(demotes[0]->src[0].def, c);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_demote), 0u);

  // Without demote allowed it stays.
  opt_shader t(ZUNA_SHADER_FRAGMENT);
  nif = pyr_push_if(&t.b, pyr_flt(&t.b, _pyr_build_load_push_constant(&t.b, 1, 32, t.imm(0), {.range = 4}),
                                  pyr_imm_float(&t.b, 0.5f)));
  _pyr_build_demote(&t.b);
  pyr_pop_if(&t.b, nif);
  const pyr_opt_peephole_select_options no_demote = {0, false, false, false};
  EXPECT_FALSE(run_pass(t.shader(), [&](pyr_shader *sh) { return pyr_opt_peephole_select(sh, &no_demote); },
                        nullptr));

  opt_shader u;
  pyr_def *x = u.in(0);
  pyr_def *cu = pyr_flt(&u.b, x, pyr_imm_float(&u.b, 0.5f));
  nif = pyr_push_if(&u.b, cu);
  pyr_def *t_val = u.imm(0);
  pyr_push_else(&u.b, nif);
  pyr_def *e_val = pyr_channel(&u.b, _pyr_build_ballot(&u.b, 4, 32, pyr_imm_true(&u.b)), 0);
  pyr_pop_if(&u.b, nif);
  u.out(0, pyr_if_phi(&u.b, t_val, e_val));
  EXPECT_TRUE(select_pass(u, back_end));
  auto ballots = shader_intrinsics(u.shader(), pyr_intrinsic_ballot);
  ASSERT_EQ(ballots.size(), 1u);
  pyr_instr *src = pyr_def_instr(ballots[0]->src[0].def);
  ASSERT_EQ(src->type, pyr_instr_type_alu);
  EXPECT_EQ(pyr_instr_as_alu(src)->op, pyr_op_iand);
}

// if (a) { if (b) { out2 = 7 } } collapses into if (b && a) { out2 = 7 } in
// front of the outer if, which is left with empty branches.
TEST(PyrPeepholeSelect, NestedIfCollapses)
{
  opt_shader s;
  pyr_def *a = pyr_flt(&s.b, s.in(0), s.in(1));
  pyr_def *bc = pyr_flt(&s.b, s.in(2), s.in(3));
  struct pyr_if *outer = pyr_push_if(&s.b, a);
  struct pyr_if *inner = pyr_push_if(&s.b, bc);
  s.out(2, s.imm(7));
  pyr_pop_if(&s.b, inner);
  pyr_pop_if(&s.b, outer);
  EXPECT_TRUE(select_pass(s, back_end));
  EXPECT_EQ(inner->cf_node.parent, &s.impl()->cf_node);
  pyr_instr *cond = pyr_def_instr(inner->condition.def);
  ASSERT_EQ(cond->type, pyr_instr_type_alu);
  pyr_alu_instr *iand = pyr_instr_as_alu(cond);
  EXPECT_EQ(iand->op, pyr_op_iand);
  EXPECT_EQ(iand->src[0].src.def, bc);
  EXPECT_EQ(iand->src[1].src.def, a);
  for (pyr_list *list : {&outer->then_list, &outer->else_list}) {
    ASSERT_EQ(pyr_list_first(list), pyr_list_last(list));
    EXPECT_TRUE(pyr_list_is_empty(&((pyr_block *)pyr_list_first(list))->instr_list));
  }
}

} // namespace

} // namespace pyr_opt_peephole_select_test
