// The phi builder on tiny control-flow graphs, and SSA repair built on it.
#include <functional>
#include <map>

#include "pyr_ssa_test_util.h"

namespace pyr_phi_builder_test {

namespace {

// Builds tiny control-flow graphs, asks the phi builder for the value that reaches given blocks,
// and checks which phis and undefs come out. The builder tests share one order: finish the control
// flow, require block indices and dominance, create the builder, add a value with the set of
// blocks that define it, set and look up defs, then finish, which fills the phi sources. The
// repair tests instead break SSA on purpose by using a def where it does not dominate, run the
// repair and inspect what the uses read afterwards. A Diamond keeps the blocks of one if together
// with x, the def in its then arm.
struct Diamond {
  pyr_block *top, *then_b, *else_b, *merge;
  pyr_def *x;
};

// if (c) { x = lid + 7 } else {}: x is defined in the then block only.
Diamond build_diamond(SsaShader &s, bool then_returns = false)
{
  // The block pointers are read off the cursor as it moves: before the push, inside each arm, then
  // after the pop. The else arm stays empty, so nothing there defines x.
  Diamond d;
  pyr_def *c = s.cond();
  d.top = s.cur();
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  d.then_b = s.cur();
  d.x = pyr_iadd_imm(&s.b, s.lid(), 7);
  // With the jump, the then block leaves for the end block and the merge keeps the else block as
  // its only predecessor.
  if (then_returns)
    pyr_jump(&s.b, pyr_jump_return);
  pyr_push_else(&s.b, nif);
  d.else_b = s.cur();
  pyr_pop_if(&s.b, nif);
  d.merge = s.cur();
  return d;
}

// Adds a one-component, 32-bit value, the shape of x, whose definitions lie in the given blocks.
// The set is a bitset addressed by block index, so the block index metadata must be current before
// the call. An empty list is allowed and means no block defines the value.
pyr_phi_builder_value *value_defined_in(pyr_phi_builder *pb, pyr_function_impl *impl,
                                        std::initializer_list<pyr_block *> blocks)
{
  std::vector<uint32_t> defs(pyr_block_set_words(impl->num_blocks));
  for (pyr_block *b : blocks)
    pyr_block_set_add(defs.data(), b->index);
  return pyr_phi_builder_add_value(pb, 1, 32, defs.data());
}

unsigned count_phis(SsaShader &s) { return unsigned(s.find(pyr_instr_type_phi).size()); }

// A builder over the diamond with x as the then block's def.
pyr_phi_builder_value *then_value(SsaShader &s, const Diamond &d, pyr_phi_builder **pb)
{
  // Required before anything else here: value_defined_in reads block indices, and placing phis
  // needs dominance.
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  *pb = pyr_phi_builder_create(s.impl());
  pyr_phi_builder_value *v = value_defined_in(*pb, s.impl(), {d.then_b});
  // Naming a block in the set only says that it defines the value; the def itself is handed over
  // separately.
  pyr_phi_builder_value_set_block_def(v, d.then_b, d.x);
  return v;
}

TEST(PhiBuilder, IfDiamondGetsAPhiWithAnUndefOnTheOtherEdge)
{
  SsaShader s;
  Diamond d = build_diamond(s);
  pyr_phi_builder *pb;
  pyr_phi_builder_value *v = then_value(s, d, &pb);
  // The merge is on the dominance frontier of the then block, so two different values meet there
  // and the lookup has to answer with a phi.
  pyr_def *r = pyr_phi_builder_value_get_block_def(v, d.merge);
  ASSERT_EQ(def_type(r), pyr_instr_type_phi);
  EXPECT_EQ(pyr_def_instr(r)->block, d.merge);
  // A second lookup must reuse the phi and not place another.
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v, d.merge), r);
  // Inside the arm the def itself reaches.
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v, d.then_b), d.x);
  // This use goes into the merge before the builder finishes, so the check that the phi comes
  // first in the block shows that finishing puts it ahead of instructions already there.
  pyr_instr *use = s.use(r);
  pyr_phi_builder_finish(pb);

  EXPECT_EQ(pyr_block_first_instr(d.merge), pyr_def_instr(r));
  EXPECT_EQ(phi_src(r, d.then_b), d.x);
  // Nothing defines the value on the path through the else block, so that edge reads an undef. It
  // sits at the top of the start block, where it dominates every use.
  pyr_def *u = phi_src(r, d.else_b);
  ASSERT_EQ(def_type(u), pyr_instr_type_undef);
  EXPECT_EQ(pyr_block_first_instr(pyr_start_block(s.impl())), pyr_def_instr(u));
  EXPECT_EQ(used(use), r);
  EXPECT_PYR_VALID(s.b.shader);
}

TEST(PhiBuilder, LoopHeaderTakesTheBodyDefOnTheBackEdge)
{
  SsaShader s;
  pyr_def *c = s.cond();
  pyr_block *pre = s.cur();
  pyr_loop *loop = pyr_push_loop(&s.b);
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  // After the pop the cursor is in the block behind the if, the one that runs on to the back edge.
  pyr_block *body = s.cur();
  pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 1);
  pyr_pop_loop(&s.b, loop);
  // Inserting the if split the first block: the header is the part before.
  pyr_block *header = pyr_loop_first_block(loop);

  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  pyr_phi_builder *pb = pyr_phi_builder_create(s.impl());
  pyr_phi_builder_value *v = value_defined_in(pb, s.impl(), {body});
  // The header is asked before the body has its def, as a pass walking blocks in order would do.
  // The phi can be handed out at once because its sources are only resolved on finishing, by which
  // time x is set.
  pyr_def *r = pyr_phi_builder_value_get_block_def(v, header);
  pyr_phi_builder_value_set_block_def(v, body, x);
  ASSERT_EQ(def_type(r), pyr_instr_type_phi);
  pyr_phi_builder_finish(pb);
  EXPECT_EQ(pyr_def_instr(r)->block, header);
  EXPECT_EQ(phi_src(r, body), x);
  // On entry to the loop the body has not run yet, so the edge from before the loop carries an
  // undef.
  EXPECT_EQ(def_type(phi_src(r, pre)), pyr_instr_type_undef);
  EXPECT_PYR_VALID(s.b.shader);
}

TEST(PhiBuilder, NoDefinitionGivesOneUndefCachedUpToTheFirstBlock)
{
  SsaShader s;
  Diamond d = build_diamond(s);
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  pyr_phi_builder *pb = pyr_phi_builder_create(s.impl());
  pyr_phi_builder_value *v = value_defined_in(pb, s.impl(), {});
  // With no defining block there is no frontier either, so the search climbs the dominators from
  // the merge to the first block and ends in an undef.
  pyr_def *u = pyr_phi_builder_value_get_block_def(v, d.merge);
  ASSERT_EQ(def_type(u), pyr_instr_type_undef);
  EXPECT_EQ(pyr_block_first_instr(pyr_start_block(s.impl())), pyr_def_instr(u));
  // The then block is not a dominator of the merge, yet its own climb reaches the top block and
  // finds the undef left there by the first lookup.
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v, d.then_b), u);
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v, d.top), u);
  pyr_phi_builder_finish(pb);
  // Three lookups, one undef in the whole shader.
  EXPECT_EQ(s.find(pyr_instr_type_undef).size(), 1u);
  EXPECT_EQ(count_phis(s), 0u);
}

TEST(PhiBuilder, EndBlockOnTheFrontierGetsNoPhi)
{
  // The then arm returns: its frontier is the end block only.
  SsaShader s;
  Diamond d = build_diamond(s, true);
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  pyr_phi_builder *pb = pyr_phi_builder_create(s.impl());
  // Both arms define the value. The end block is reached from the then arm's return and from the
  // merge, which makes it a join on their frontier, but it must not hold instructions.
  pyr_phi_builder_value *v = value_defined_in(pb, s.impl(), {d.then_b, d.else_b});
  pyr_phi_builder_value_set_block_def(v, d.then_b, d.x);
  pyr_phi_builder_value_set_block_def(v, d.else_b, d.x);
  // The else block is the merge's only predecessor and so its immediate dominator: the lookup
  // climbs one step and takes the def recorded there.
  pyr_def *r = pyr_phi_builder_value_get_block_def(v, d.merge);
  pyr_phi_builder_finish(pb);
  EXPECT_EQ(r, d.x) << "only the else arm reaches the merge";
  EXPECT_EQ(count_phis(s), 0u);
  EXPECT_TRUE(pyr_list_is_empty(&s.impl()->end_block->instr_list));
}

TEST(PhiBuilder, FrontierBlockNeverReadGetsNoPhi)
{
  SsaShader s;
  Diamond d = build_diamond(s);
  pyr_phi_builder *pb;
  // The merge is on the frontier, but no lookup follows. Phis are made on demand, so finishing
  // must leave neither a phi nor an undef behind.
  then_value(s, d, &pb);
  pyr_phi_builder_finish(pb);
  EXPECT_EQ(count_phis(s), 0u);
  EXPECT_EQ(s.find(pyr_instr_type_undef).size(), 0u);
}

TEST(PhiBuilder, SetAfterGetReplacesTheCachedDef)
{
  SsaShader s;
  Diamond d = build_diamond(s);
  pyr_def *y = pyr_iadd_imm(&s.b, s.lid(), 9);
  struct pyr_if *nif = pyr_push_if(&s.b, s.cond());
  pyr_block *inner = s.cur();
  pyr_pop_if(&s.b, nif);
  // Adding the second if splits the block it is inserted in, so the block holding y is fetched
  // again as the one just before that if.
  d.merge = pyr_cf_node_as_block(pyr_cf_node_prev(&nif->cf_node));
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  pyr_phi_builder *pb = pyr_phi_builder_create(s.impl());
  pyr_phi_builder_value *v = value_defined_in(pb, s.impl(), {d.merge});
  // The block is listed as defining the value but has no def yet, so a lookup now finds nothing
  // and caches an undef.
  pyr_def *before = pyr_phi_builder_value_get_block_def(v, d.merge);
  EXPECT_EQ(def_type(before), pyr_instr_type_undef);
  pyr_phi_builder_value_set_block_def(v, d.merge, y);
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v, d.merge), y);
  // The inner block is dominated by the merge and is first asked here, so it climbs to the
  // replaced def.
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v, inner), y);
  pyr_phi_builder_finish(pb);
  EXPECT_EQ(count_phis(s), 0u);
}

// A budget for one table: the first value gets it, the second hashes; both
// place, reuse and fill the same phi shape.
TEST(PhiBuilder, ValuesPastTheTableBudgetHashAndAgree)
{
  SsaShader s;
  Diamond d = build_diamond(s);
  pyr_def *y = pyr_iadd_imm(&s.b, s.lid(), 3);
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  const size_t saved = pyr_phi_builder_dense_budget;
  // One entry per block plus one is the room a single table takes, so the second value no longer
  // fits.
  pyr_phi_builder_dense_budget = s.impl()->num_blocks + 1;
  pyr_phi_builder *pb = pyr_phi_builder_create(s.impl());
  pyr_phi_builder_value *v[2];
  pyr_def *r[2];
  for (unsigned i = 0; i < 2; i++) {
    v[i] = value_defined_in(pb, s.impl(), {d.then_b});
    pyr_phi_builder_value_set_block_def(v[i], d.then_b, d.x);
    r[i] = pyr_phi_builder_value_get_block_def(v[i], d.merge);
    EXPECT_EQ(pyr_phi_builder_value_get_block_def(v[i], d.merge), r[i]);
    EXPECT_EQ(pyr_phi_builder_value_get_block_def(v[i], d.then_b), d.x);
    EXPECT_EQ(def_type(pyr_phi_builder_value_get_block_def(v[i], d.top)), pyr_instr_type_undef);
  }
  // Overriding the merge's def after its phi was handed out changes later lookups only; r[1] is
  // still a phi that finishing must fill.
  pyr_phi_builder_value_set_block_def(v[1], d.merge, y);
  EXPECT_EQ(pyr_phi_builder_value_get_block_def(v[1], d.merge), y);
  // The budget is a global, put back before the first ASSERT below, since a failing ASSERT returns
  // from the test at once and would leave it changed for later tests.
  pyr_phi_builder_dense_budget = saved;
  pyr_phi_builder_finish(pb);
  EXPECT_NE(r[0], r[1]);
  for (pyr_def *phi : r) {
    ASSERT_EQ(def_type(phi), pyr_instr_type_phi);
    EXPECT_EQ(pyr_def_instr(phi)->block, d.merge);
    EXPECT_EQ(phi_src(phi, d.then_b), d.x);
    EXPECT_EQ(def_type(phi_src(phi, d.else_b)), pyr_instr_type_undef);
  }
  EXPECT_PYR_VALID(s.b.shader);
}

// Values over a function of many blocks, whose tables go by chunk (past 256
// blocks) over several chunks and slabs of them, against the same values
// hashed (past the budget): each lookup and each finished phi agrees, source
// by source.
TEST(PhiBuilder, TablesOverManyBlocksAgreeWithHashedValues)
{
  SsaShader s;
  std::vector<Diamond> ds;
  for (unsigned i = 0; i < 120; i++)
    ds.push_back(build_diamond(s));
  pyr_metadata_require(s.impl(), pyr_metadata_block_index | pyr_metadata_dominance);
  // Each diamond adds three blocks, so 120 of them give at least 360, well past the size at which
  // tables go by chunk.
  ASSERT_GT(s.impl()->num_blocks, 300u);
  constexpr unsigned pairs = 24;
  const size_t saved = pyr_phi_builder_dense_budget;
  // Room for exactly the first 24 values; the 24 added after them are hashed.
  pyr_phi_builder_dense_budget = pairs * (s.impl()->num_blocks + 1);
  pyr_phi_builder *pb = pyr_phi_builder_create(s.impl());
  std::vector<pyr_phi_builder_value *> vals;
  for (unsigned k = 0; k < 2 * pairs; k++) {
    // Values k and k + 24 pick the same diamonds, which makes them a pair. For k = 1 and k = 25
    // these are 5 and 10. The two picks never coincide: with j = k % 24 they differ by 2j + 3, an
    // odd number, which is no multiple of 120.
    const Diamond &a = ds[k % pairs * 5 % ds.size()], &b = ds[(k % pairs * 7 + 3) % ds.size()];
    pyr_phi_builder_value *v = value_defined_in(pb, s.impl(), {a.then_b, b.then_b});
    pyr_phi_builder_value_set_block_def(v, a.then_b, a.x);
    pyr_phi_builder_value_set_block_def(v, b.then_b, b.x);
    vals.push_back(v);
  }
  pyr_phi_builder_dense_budget = saved;
  std::vector<std::pair<pyr_def *, pyr_def *>> got;
  for (unsigned k = 0; k < pairs; k++) {
    // Lookups from the far end first, then in block order: both walk and
    // cache dominator chains across chunks.
    for (unsigned i = 0; i < ds.size(); i++) {
      const Diamond &d = ds[(k % 2 ? i : ds.size() - 1 - i)];
      for (pyr_block *b : {d.merge, d.else_b, d.top})
        got.push_back({pyr_phi_builder_value_get_block_def(vals[k], b),
                       pyr_phi_builder_value_get_block_def(vals[k + pairs], b)});
    }
  }
  // Finishing comes before the comparison because the phis have no sources to compare until then.
  pyr_phi_builder_finish(pb);
  EXPECT_PYR_VALID(s.b.shader);
  std::map<pyr_def *, pyr_def *> twin;
  // Compares two defs by structure, as the paired values own separate phis. Ordinary defs must be
  // the same pointer, undefs match each other, and phis must sit in the same block with matching
  // sources.
  std::function<bool(pyr_def *, pyr_def *)> same = [&](pyr_def *a, pyr_def *b) {
    // A phi shared by both values would mean that one value's state leaked into the other's.
    if (a == b)
      return def_type(a) != pyr_instr_type_phi;
    if (def_type(a) != def_type(b))
      return false;
    if (def_type(a) == pyr_instr_type_undef)
      return true;
    if (def_type(a) != pyr_instr_type_phi || pyr_def_instr(a)->block != pyr_def_instr(b)->block)
      return false;
    // The pair is recorded before its sources are visited, so a phi met again is answered from the
    // map, and it must then be matched with the same partner as before.
    auto [it, fresh] = twin.emplace(a, b);
    if (!fresh)
      return it->second == b;
    pyr_block *block = pyr_def_instr(a)->block;
    pyr_block **preds = pyr_block_preds_begin(block);
    // Sources are matched by predecessor block, so the order in which each phi lists them does not
    // matter.
    for (unsigned p = 0; p < pyr_block_num_preds(block); p++)
      if (!same(phi_src(a, preds[p]), phi_src(b, preds[p])))
        return false;
    return true;
  };
  unsigned phis = 0;
  for (auto [a, b] : got) {
    EXPECT_TRUE(same(a, b)) << "a lookup at block " << pyr_def_instr(a)->block->index;
    phis += def_type(a) == pyr_instr_type_phi;
  }
  // Guards against a run in which no lookup gave a phi and the comparison proved little.
  EXPECT_GT(phis, 0u);
}

// SSA repair

TEST(RepairSsa, SoundBodyIsLeftAlone)
{
  SsaShader s;
  pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 3);
  struct pyr_if *nif = pyr_push_if(&s.b, s.cond());
  s.use(x);
  pyr_pop_if(&s.b, nif);
  s.use(x);
  // The return value alone could hide a stray edit, so the printed shader is compared as well.
  std::string before = pyr_test_dump_shader(s.b.shader);
  EXPECT_FALSE(pyr_repair_ssa_impl(s.impl()));
  EXPECT_EQ(pyr_test_dump_shader(s.b.shader), before);
}

TEST(RepairSsa, UseAfterTheIfGetsAPhiWithAnUndef)
{
  SsaShader s;
  Diamond d = build_diamond(s);
  // The cursor is in the merge, which the then block does not dominate, so this use breaks SSA.
  pyr_instr *use = s.use(d.x);
  // The second use shares the phi; a use in the defining block stays.
  pyr_instr *use2 = s.use(d.x);
  EXPECT_TRUE(pyr_repair_ssa_impl(s.impl()));
  EXPECT_PYR_VALID(s.b.shader);
  pyr_def *r = used(use);
  ASSERT_EQ(def_type(r), pyr_instr_type_phi);
  EXPECT_EQ(used(use2), r);
  EXPECT_EQ(phi_src(r, d.then_b), d.x);
  EXPECT_EQ(def_type(phi_src(r, d.else_b)), pyr_instr_type_undef);
}

TEST(RepairSsa, IfConditionIsUsedAtTheBlockBeforeTheIf)
{
  SsaShader s;
  pyr_def *c = s.cond();
  struct pyr_if *nif = pyr_push_if(&s.b, c);
  pyr_block *then_b = s.cur();
  pyr_def *c2 = pyr_ieq(&s.b, s.lid(), s.imm(2));
  pyr_pop_if(&s.b, nif);
  // An if condition is not read by an instruction. Its use counts at the end of the block before
  // the if, which the then arm defining c2 does not dominate.
  struct pyr_if *second = pyr_push_if(&s.b, c2);
  pyr_pop_if(&s.b, second);
  pyr_block *merge = pyr_cf_node_as_block(pyr_cf_node_prev(&second->cf_node));
  EXPECT_TRUE(pyr_repair_ssa_impl(s.impl()));
  EXPECT_PYR_VALID(s.b.shader);
  pyr_def *r = second->condition.def;
  ASSERT_EQ(def_type(r), pyr_instr_type_phi);
  EXPECT_EQ(pyr_def_instr(r)->block, merge);
  EXPECT_EQ(phi_src(r, then_b), c2);
}

TEST(RepairSsa, UseInAnUnreachableBlockReadsAnUndef)
{
  SsaShader s;
  pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 3);
  pyr_loop *loop = pyr_push_loop(&s.b);
  struct pyr_if *nif = pyr_push_if(&s.b, s.cond());
  pyr_jump(&s.b, pyr_jump_break);
  pyr_push_else(&s.b, nif);
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nif);
  // Both arms break, so no path leads to this block, and x does not reach it although it is
  // defined before the loop.
  pyr_instr *use = s.use(x);
  pyr_pop_loop(&s.b, loop);
  pyr_instr *live = s.use(x);
  EXPECT_TRUE(pyr_repair_ssa_impl(s.impl()));
  EXPECT_EQ(def_type(used(use)), pyr_instr_type_undef);
  EXPECT_EQ(used(live), x);
}

TEST(RepairSsa, DerefPhiReachesArrayDerefsThroughACast)
{
  SsaShader s;
  pyr_variable *a = s.local(glsl_array_type(glsl_uvec_type(1), 4, 0), "a");
  struct pyr_if *nif = pyr_push_if(&s.b, s.cond());
  pyr_block *then_b = s.cur();
  // The variable deref is made inside the arm, so the array deref and the cast built after the if
  // both use it where it does not dominate.
  pyr_deref_instr *root = s.var(a);
  pyr_pop_if(&s.b, nif);
  pyr_deref_instr *e = s.elem(root, 2u);
  pyr_deref_instr *cast = pyr_build_deref_cast(&s.b, &root->def, root->modes, root->type, 0);
  s.use(s.load(e, 1));
  s.use(&cast->def);
  EXPECT_TRUE(pyr_repair_ssa_impl(s.impl()));
  EXPECT_PYR_VALID(s.b.shader);

  // The array deref needs a deref as its parent and a phi is not one, so the repair puts a cast
  // between them that restates the root's modes and type.
  pyr_deref_instr *p = pyr_src_as_deref(e->parent);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->deref_type, pyr_deref_type_cast);
  EXPECT_EQ(p->modes, root->modes);
  EXPECT_EQ(p->type, root->type);
  EXPECT_EQ(p->cast.ptr_stride, 0u); // a variable deref has no array stride
  pyr_def *phi = p->parent.def;
  ASSERT_EQ(def_type(phi), pyr_instr_type_phi);
  EXPECT_EQ(phi_src(phi, then_b), &root->def);
  // The existing cast reads the phi directly.
  EXPECT_EQ(cast->parent.def, phi);
}

} // namespace

} // namespace pyr_phi_builder_test
