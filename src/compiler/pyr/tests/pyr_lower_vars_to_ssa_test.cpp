// Promotion of local variables to SSA values and the expansion of variable
// copies: exact rewrites on small shaders, and random shaders checked with
// the interpreter.
#include "pyr_ssa_test_util.h"

namespace pyr_lower_vars_to_ssa_test {

namespace {

// The elements have one component, so each array element is a leaf that a single load or store
// covers.
const glsl_type *uarr(unsigned n) { return glsl_array_type(glsl_uvec_type(1), n, 0); }

// Counted after a pass, this tells how many accesses still go through memory.
size_t count_intr(SsaShader &s, pyr_intrinsic_op op) { return s.find(pyr_instr_type_intrinsic, op).size(); }

// Follows movs that keep every component in place.
pyr_def *through_movs(pyr_def *d)
{
  // Each round steps to the source of one mov. The walk ends at the first value that is not a mov,
  // at a mov that reorders components, or at one that changes the width.
  for (;;) {
    pyr_instr *i = pyr_def_instr(d);
    if (i->type != pyr_instr_type_alu || pyr_instr_as_alu(i)->op != pyr_op_mov)
      return d;
    pyr_alu_instr *mov = pyr_instr_as_alu(i);
    for (unsigned c = 0; c < d->num_components; c++)
      if (mov->src[0].swizzle[c] != c)
        return d;
    // Matching swizzles are not enough: a one-component mov that reads component 0 of a vec4
    // passes the loop above, yet it is not the same value as its source.
    if (mov->src[0].src.def->num_components != d->num_components)
      return d;
    d = mov->src[0].src.def;
  }
}

// Returns null when the producer is not an ALU instruction, so callers assert on the result before
// they read it. A mov that picks or reorders components is itself returned, which the constant
// component load below relies on.
pyr_alu_instr *alu_of(pyr_def *d)
{
  pyr_instr *i = pyr_def_instr(through_movs(d));
  return i->type == pyr_instr_type_alu ? pyr_instr_as_alu(i) : nullptr;
}

TEST(VarsToSsa, ArrayIndexing)
{
  // Constant indices only: every element promoted. A dynamic index on the
  // same level keeps the whole array in memory.
  for (bool dynamic : {false, true}) {
    SsaShader s;
    pyr_variable *a = s.local(uarr(4), "a");
    pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 1), *y = pyr_iadd_imm(&s.b, s.lid(), 2);
    s.store(s.elem(s.var(a), 1u), x);
    // The dynamic index may equal 1, so this store could overwrite x, and the load of element 1
    // can no longer be replaced by a known value. With constant index 2 the two stores cannot
    // overlap.
    s.store(s.elem(s.var(a), dynamic ? s.lid() : s.imm(2)), y);
    pyr_instr *use = s.use(s.load(s.elem(s.var(a), 1u), 1));
    EXPECT_EQ(pyr_lower_vars_to_ssa(s.b.shader), !dynamic) << dynamic;
    EXPECT_PYR_VALID(s.b.shader);
    // In the dynamic case nothing is rewritten, so both stores and the load are still there and
    // the pass reports no progress.
    EXPECT_EQ(count_intr(s, pyr_intrinsic_store_deref), dynamic ? 2u : 0u);
    EXPECT_EQ(count_intr(s, pyr_intrinsic_load_deref), dynamic ? 1u : 0u);
    if (!dynamic) {
      // Compares defs by identity: the load of element 1 must yield x itself, not y, which went to
      // element 2.
      EXPECT_EQ(through_movs(used(use)), x);
    }
  }
}

// Indexing a component of a vector, unlike indexing an array, does not block promotion. Each case
// has its own expansion, whether the index is constant, dynamic or past the end.
TEST(VarsToSsa, ComponentStoresAndLoads)
{
  struct Case {
    const char *name;
    int index; // -1: dynamic
    bool load;
  };
  for (Case c : {Case{"const store", 2, false}, {"dynamic store", -1, false}, {"store past the end", 7, false},
                 {"const load", 2, true}, {"dynamic load", -1, true}, {"load past the end", 7, true}}) {
    SsaShader s;
    pyr_variable *v = s.local(glsl_uvec_type(4), "v");
    pyr_def *init = pyr_vec(&s.b, std::vector<pyr_def *>(4, s.lid()).data(), 4);
    // init4 comes from an add and not from a vec, so a vec4 found in the constant store case must
    // have been built by the pass and cannot be the initial value.
    pyr_def *init4 = pyr_iadd(&s.b, init, pyr_imm_zero(&s.b, 4, 32));
    s.store(s.var(v), init4);
    pyr_def *x = pyr_iadd_imm(&s.b, s.lid(), 5);
    // A negative table entry selects an index derived from the invocation id, which is not a
    // constant; the other entries become immediates.
    pyr_def *idx = c.index < 0 ? pyr_iadd_imm(&s.b, s.lid(), 0) : s.imm(unsigned(c.index));
    pyr_instr *use;
    if (c.load) {
      use = s.use(s.load(s.elem(s.var(v), idx), 1));
    } else {
      s.store(s.elem(s.var(v), idx), x);
      use = s.use(s.load(s.var(v), 4));
    }
    EXPECT_TRUE(pyr_lower_vars_to_ssa(s.b.shader)) << c.name;
    EXPECT_PYR_VALID(s.b.shader);
    // All six cases must leave memory entirely, including the dynamic ones.
    EXPECT_EQ(count_intr(s, pyr_intrinsic_load_deref) + count_intr(s, pyr_intrinsic_store_deref), 0u) << c.name;
    pyr_def *r = used(use);
    // A store to component 2 becomes a new vec4 whose third source is x.
    if (!c.load && c.index == 2) {
      pyr_alu_instr *vec = alu_of(r);
      ASSERT_TRUE(vec && vec->op == pyr_op_vec4) << c.name;
      EXPECT_EQ(through_movs(vec->src[2].src.def), x);
    } else if (!c.load && c.index < 0) {
      // A dynamic store becomes a select per component: a four-wide compare of idx decides, for
      // each component, between x and the old value in init4. The compare must read idx directly,
      // as the identity check shows.
      pyr_alu_instr *sel = alu_of(r);
      ASSERT_TRUE(sel && sel->op == pyr_op_bcsel) << c.name;
      pyr_alu_instr *eq = alu_of(sel->src[0].src.def);
      ASSERT_TRUE(eq && eq->op == pyr_op_ieq);
      EXPECT_EQ(eq->src[0].src.def, idx);
      EXPECT_EQ(eq->def.num_components, 4u);
      EXPECT_EQ(sel->src[1].src.def, x);
      EXPECT_EQ(through_movs(sel->src[2].src.def), init4);
    } else if (!c.load) {
      // A store to component 7 of a vec4 writes nothing, so the later load still sees init4
      // unchanged.
      EXPECT_EQ(through_movs(r), init4) << c.name;
    } else if (c.index == 2) {
      // The mov reads component 2 into a one-component result, so through_movs stops at it and its
      // swizzle can be checked.
      pyr_alu_instr *mov = alu_of(r);
      ASSERT_TRUE(mov && mov->op == pyr_op_mov);
      EXPECT_EQ(mov->src[0].swizzle[0], 2);
      EXPECT_EQ(r->num_components, 1u);
    } else if (c.index < 0) {
      // A dynamic load becomes a tree of selects. For four components the root asks whether the
      // index is below 2, which separates components 0 and 1 from 2 and 3.
      pyr_alu_instr *sel = alu_of(r);
      ASSERT_TRUE(sel && sel->op == pyr_op_bcsel);
      pyr_alu_instr *lt = alu_of(sel->src[0].src.def);
      ASSERT_TRUE(lt && lt->op == pyr_op_ilt);
      EXPECT_EQ(pyr_src_as_uint(lt->src[1].src), 2u) << "the tree splits at the middle";
    } else {
      // A load past the end has no defined value, so it becomes an undef with the width of the
      // load, one component, not that of the vector.
      EXPECT_EQ(def_type(r), pyr_instr_type_undef) << c.name;
      EXPECT_EQ(r->num_components, 1u);
    }
  }
}

// Removing an access that is out of range counts as progress even when the variable itself stays
// in memory.
TEST(VarsToSsa, OutOfRangeConstantIndexIsRemovedEvenWithoutPromotion)
{
  SsaShader s;
  pyr_variable *a = s.local(uarr(4), "a");
  s.store(s.elem(s.var(a), s.lid()), s.imm(1)); // keeps a in memory
  // The array has four elements, so indices 5 and 6 are both out of range. This store disappears,
  // while the dynamic one above remains and gives the count of 1 below.
  s.store(s.elem(s.var(a), 5u), s.imm(2));
  pyr_instr *use = s.use(s.load(s.elem(s.var(a), 6u), 1));
  EXPECT_TRUE(pyr_lower_vars_to_ssa(s.b.shader));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(count_intr(s, pyr_intrinsic_store_deref), 1u);
  EXPECT_EQ(def_type(used(use)), pyr_instr_type_undef);
}

TEST(VarsToSsa, ComplexUsesBlockPromotionAndOtherModesStay)
{
  SsaShader s;
  pyr_variable *a = s.local(uarr(2), "a");
  pyr_variable *g = pyr_variable_create(s.b.shader, pyr_var_shader_temp, glsl_uvec_type(1), "g");
  s.store(s.elem(s.var(a), 0u), s.imm(1));
  s.store(s.var(g), s.imm(3));
  pyr_deref_instr *root = s.var(a);
  // The result of the cast is not used by anything. Its existence as a use of the variable's deref
  // is enough to keep all of a in memory, even though a is otherwise accessed only with constant
  // indices.
  pyr_build_deref_cast(&s.b, &root->def, root->modes, root->type, 0);
  s.use(s.load(s.elem(s.var(a), 0u), 1));
  s.use(s.load(s.var(g), 1));
  EXPECT_FALSE(pyr_lower_vars_to_ssa(s.b.shader));
  // One store and one load belong to a, the others to g, which has shader scope and is outside
  // what this pass promotes.
  EXPECT_EQ(count_intr(s, pyr_intrinsic_store_deref), 2u);
  EXPECT_EQ(count_intr(s, pyr_intrinsic_load_deref), 2u);
}

TEST(VarsToSsa, LastStoreOfEachPredecessorReachesTheJoin)
{
  SsaShader s;
  pyr_variable *x = s.local(glsl_uvec_type(1), "x");
  pyr_def *v0 = pyr_iadd_imm(&s.b, s.lid(), 10), *v1 = pyr_iadd_imm(&s.b, s.lid(), 11);
  pyr_def *v2 = pyr_iadd_imm(&s.b, s.lid(), 12);
  s.store(s.var(x), v0);
  struct pyr_if *nif = pyr_push_if(&s.b, s.cond());
  // Taken while the cursor is inside the branch; after pyr_pop_if the current block is the one
  // behind the join.
  pyr_block *then_b = s.cur();
  s.store(s.var(x), v1);
  // Overwrites v1 within the same block, so v1 must reach neither the load in the branch nor the
  // phi.
  s.store(s.var(x), v2);
  pyr_instr *inner = s.use(s.load(s.var(x), 1));
  pyr_pop_if(&s.b, nif);
  pyr_instr *after = s.use(s.load(s.var(x), 1));
  EXPECT_TRUE(pyr_lower_vars_to_ssa(s.b.shader));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(through_movs(used(inner)), v2);
  pyr_def *phi = through_movs(used(after));
  ASSERT_EQ(def_type(phi), pyr_instr_type_phi);
  // The branch contributes its last store, v2. The else side is empty, so v0 from before the if
  // flows through it unchanged.
  EXPECT_EQ(phi_src(phi, then_b), v2);
  EXPECT_EQ(phi_src(phi, pyr_if_first_else_block(nif)), v0);
}

// A whole-variable copy must not keep a or b in memory: it is turned into a load and a store,
// which promotion then removes, so that the load of b ends at the value stored to a.
TEST(VarsToSsa, CopyBetweenPromotableLeavesIsExpanded)
{
  SsaShader s;
  pyr_variable *a = s.local(glsl_uvec_type(4), "a"), *b = s.local(glsl_uvec_type(4), "b");
  pyr_def *x = pyr_vec(&s.b, std::vector<pyr_def *>(4, s.lid()).data(), 4);
  s.store(s.var(a), x);
  _pyr_build_copy_deref(&s.b, &s.var(b)->def, &s.var(a)->def);
  pyr_instr *use = s.use(s.load(s.var(b), 4));
  EXPECT_TRUE(pyr_lower_vars_to_ssa(s.b.shader));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(count_intr(s, pyr_intrinsic_copy_deref) + count_intr(s, pyr_intrinsic_load_deref) +
                count_intr(s, pyr_intrinsic_store_deref),
            0u);
  EXPECT_EQ(through_movs(used(use)), x);
}

TEST(VarsToSsa, DebugNamesFollowTheVariable)
{
  SsaShader s;
  // Set before the instructions below are created, so that the one whose debug info is read at the
  // end was built with the flag on.
  s.b.shader->has_debug_info = true;
  pyr_variable *x = s.local(glsl_uvec_type(1), "counter");
  s.store(s.var(x), pyr_iadd_imm(&s.b, s.lid(), 1));
  pyr_instr *use = s.use(s.load(s.var(x), 1));
  ASSERT_TRUE(pyr_lower_vars_to_ssa(s.b.shader));
  // The load is gone by now, so this looks at whichever instruction feeds the use in its place;
  // that one must carry the name of the variable.
  pyr_instr_debug_info *di = pyr_instr_get_debug_info(pyr_def_instr(used(use)));
  ASSERT_TRUE(di && di->variable_name);
  EXPECT_STREQ(di->variable_name, "counter");
}

TEST(VarsToSsa, LowerThenFoldGivesTheStoredConstants)
{
  // Stores 1, 11 and 21 into elements 0, 1 and 2, then loads them in reverse order. Component k
  // reads element 2 - k, which gives 21, 11, 1; a mix-up of elements would change that order.
  pyr_lower_fold_result r = pyr_lower_then_fold(
      [](pyr_builder *b) {
        pyr_variable *a = pyr_local_variable_create(b->impl, uarr(3), "a");
        for (unsigned k = 0; k < 3; k++)
          _pyr_build_store_deref(b, &pyr_build_deref_array_imm(b, pyr_build_deref_var(b, a), k)->def,
                                 pyr_imm_int(b, int32_t(10 * k + 1)), {.write_mask = 1});
        pyr_def *e[3];
        for (unsigned k = 0; k < 3; k++)
          e[k] = _pyr_build_load_deref(b, 1, 32, &pyr_build_deref_array_imm(b, pyr_build_deref_var(b, a), 2 - k)->def);
        return pyr_vec(b, e, 3);
      },
      pyr_lower_vars_to_ssa);
  EXPECT_TRUE(r.pass_progress);
  ASSERT_TRUE(r.constant) << r.report;
  EXPECT_EQ(r.values, (std::vector<uint64_t>{21, 11, 1}));
}

// The generator is seeded with the loop counter, so the seed printed in a failure is enough to
// rebuild the same shader. The last argument of RandomLocals alternates between odd and even
// seeds.
TEST(VarsToSsa, RandomShadersKeepTheirOutputs)
{
  for (unsigned seed = 1; seed <= 24; seed++) {
    std::mt19937 rng(seed);
    SsaShader s(4);
    RandomLocals(s, rng, seed % 2).build();
    // Checked before the pass runs, so that a malformed random shader is not reported as an error
    // of the pass.
    ASSERT_PYR_VALID(s.b.shader);
    pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, pyr_lower_vars_to_ssa, random_locals_check());
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
  }
}

// Copy expansion

TEST(LowerVarCopies, VectorCopyIsOneLoadAndStore)
{
  SsaShader s;
  pyr_variable *a = s.local(glsl_vec_type(4), "a"), *b = s.local(glsl_vec_type(4), "b");
  // Only the source side of the copy is given an access flag, yet both the load and the store are
  // expected to carry it below.
  _pyr_build_copy_deref(&s.b, &s.var(b)->def, &s.var(a)->def, {.src_access = ACCESS_COHERENT});
  EXPECT_TRUE(pyr_lower_var_copies(s.b.shader));
  EXPECT_TRUE(s.b.shader->info.copies_expanded);
  EXPECT_PYR_VALID(s.b.shader);
  auto stores = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_store_deref);
  auto loads = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_deref);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_EQ(loads.size(), 1u);
  pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(stores[0]);
  // The mask has one bit for each of the four components, so the single store writes the entire
  // vector.
  EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_WRITE_MASK), 0xfu);
  EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_ACCESS), ACCESS_COHERENT);
  EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(loads[0]), PYR_INTRINSIC_ACCESS), ACCESS_COHERENT);
  EXPECT_EQ(count_intr(s, pyr_intrinsic_copy_deref), 0u);
}

// The (outer, inner) constant indices of the stores, in order.
std::vector<std::vector<uint64_t>> store_indices(SsaShader &s)
{
  // Walks each store's deref chain from the leaf up to the variable and puts every index in front
  // of those already found. For b[2][1] it meets 1, then 2, and returns {2, 1}. Struct member
  // steps add no entry.
  std::vector<std::vector<uint64_t>> out;
  for (pyr_instr *i : s.find(pyr_instr_type_intrinsic, pyr_intrinsic_store_deref)) {
    std::vector<uint64_t> idx;
    for (pyr_deref_instr *d = pyr_src_as_deref(pyr_instr_as_intrinsic(i)->src[0]); d; d = pyr_deref_instr_parent(d))
      if (d->deref_type == pyr_deref_type_array)
        idx.insert(idx.begin(), pyr_src_as_uint(d->arr.index));
    out.push_back(idx);
  }
  return out;
}

// Each pair of wildcards stands for all 3 * 2 elements, so one copy becomes six stores. The inner
// index runs fastest, and the list below pins that order.
TEST(LowerVarCopies, WildcardsEnumerateTheOuterLevelFirst)
{
  SsaShader s;
  const glsl_type *inner = glsl_array_type(glsl_uvec_type(1), 2, 0);
  const glsl_type *t = glsl_array_type(inner, 3, 0);
  pyr_variable *a = s.local(t, "a"), *b = s.local(t, "b");
  auto wild2 = [&](pyr_variable *v) {
    return pyr_build_deref_array_wildcard(&s.b, pyr_build_deref_array_wildcard(&s.b, s.var(v)));
  };
  _pyr_build_copy_deref(&s.b, &wild2(b)->def, &wild2(a)->def);
  EXPECT_TRUE(pyr_lower_var_copies(s.b.shader));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(store_indices(s), (std::vector<std::vector<uint64_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
  // The wildcard derefs lost their last use and are gone.
  for (pyr_instr *i : s.find(pyr_instr_type_deref))
    EXPECT_NE(pyr_instr_as_deref(i)->deref_type, pyr_deref_type_array_wildcard);
}

TEST(LowerVarCopies, StructMemberOfEveryElementAndDerefsStillInUse)
{
  SsaShader s;
  // Only member x is copied below. Three elements therefore give three stores, and y must not be
  // touched.
  glsl_struct_field f[2] = {{glsl_uvec_type(1), "x", -1, 0, 0, 0, 0, 0, 0}, {glsl_uvec_type(2), "y", -1, 0, 0, 0, 0, 0, 0}};
  const glsl_type *st = glsl_struct_type(f, 2, "S", false);
  pyr_variable *a = s.local(glsl_array_type(st, 3, 0), "a"), *b = s.local(glsl_array_type(st, 3, 0), "b");
  pyr_deref_instr *dst = pyr_build_deref_struct(&s.b, pyr_build_deref_array_wildcard(&s.b, s.var(b)), 0);
  pyr_deref_instr *src = pyr_build_deref_struct(&s.b, pyr_build_deref_array_wildcard(&s.b, s.var(a)), 0);
  // A separate deref of a that is not part of the copy. Its own use must protect it when the pass
  // cleans up the copy's derefs.
  pyr_deref_instr *kept = s.var(a);
  _pyr_build_copy_deref(&s.b, &dst->def, &src->def);
  s.use(&kept->def);
  EXPECT_TRUE(pyr_lower_var_copies(s.b.shader));
  EXPECT_PYR_VALID(s.b.shader);
  EXPECT_EQ(store_indices(s), (std::vector<std::vector<uint64_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(kept->instr.block, s.cur()) << "a deref with another use stays";
}

// The flag records that no copies remain in the shader, so it is set independently of whether the
// pass changed anything.
TEST(LowerVarCopies, NoCopiesNoProgressButTheFlagIsSet)
{
  SsaShader s;
  s.use(s.lid());
  EXPECT_FALSE(pyr_lower_var_copies(s.b.shader));
  EXPECT_TRUE(s.b.shader->info.copies_expanded);
}

} // namespace

} // namespace pyr_lower_vars_to_ssa_test
