// Deref chains: alias comparison, paths, offsets, queries, clean-up,
// rematerialization, alignment, the deref optimization and the variable
// moves it relies on.
#include <gtest/gtest.h>

#include "compiler/pyr/pyr_deref.h"
#include "pyr_validate.h"

namespace pyr_deref_test {

namespace {

// The constant is built at the bit size of x, because both operands of an integer comparison must
// have the same width.
pyr_def *ieq_imm(pyr_builder *b, pyr_def *x, uint64_t v)
{
  return pyr_ieq(b, x, pyr_imm_intN_t(b, v, x->bit_size));
}

const glsl_type *t_float() { return &glsl_type_builtin_float; }
const glsl_type *t_int() { return &glsl_type_builtin_int; }

// Each test builds into the compute shader owned by this fixture, with b emitting into its entry
// point. Derefs and loads go in at the builder's cursor, so the order of calls in a test is the
// order of instructions in the block.
struct DerefTest : ::testing::Test {
  pyr_builder b;
  // The type singleton must be held before any test asks for an array or struct type, so it is
  // taken before the shader is created.
  void SetUp() override
  {
    glsl_type_singleton_init_or_ref();
    b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "deref");
  }
  void TearDown() override
  {
    // Every test ends with a validity check, so a pass that leaves the shader malformed fails here
    // even if its own expectations hold. It has to run before the shader is freed.
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
    // The reference is dropped last because the shader's variables and derefs point at types that
    // it keeps alive.
    glsl_type_singleton_decref();
  }
  pyr_variable *var(pyr_variable_mode mode, const glsl_type *type, const char *name)
  {
    return pyr_variable_create(b.shader, mode, type, name);
  }
  pyr_deref_instr *dv(pyr_variable *v) { return pyr_build_deref_var(&b, v); }
  pyr_deref_instr *arr(pyr_deref_instr *p, pyr_def *i) { return pyr_build_deref_array(&b, p, i); }
  // A literal index such as arr(d, 0) picks this overload: int is an exact match for 0, while the
  // pyr_def pointer version would need a null pointer conversion.
  pyr_deref_instr *arr(pyr_deref_instr *p, int i) { return pyr_build_deref_array_imm(&b, p, i); }
  pyr_deref_instr *mem(pyr_deref_instr *p, unsigned i) { return pyr_build_deref_struct(&b, p, i); }
  // Gives a 32-bit value that is not a compile-time constant. Each call emits a new load, so two
  // calls give two different defs even though both read offset 0; tests rely on that to tell index
  // i from index j. The name serves only as a label at the call site.
  pyr_def *param(const char *name)
  {
    (void)name;
    return _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0));
  }
  // Keeps a deref alive for the validator and removal passes.
  void use(pyr_deref_instr *d) { _pyr_build_load_deref(&b, 1, 32, &d->def); }
  unsigned count(pyr_instr_type type)
  {
    unsigned n = 0;
    // The comparison adds 0 or 1 per instruction. Only the entry point b.impl is walked, so
    // instructions of a second function would not be counted.
    pyr_foreach_block(block, b.impl) pyr_foreach_instr(instr, block) n += instr->type == type;
    return n;
  }
};

// Two floats at explicit byte offsets 0 and 4, which makes 8 bytes in all and matches the array
// stride of 8 that callers pass.
const glsl_type *pair_struct()
{
  static glsl_struct_field f[2];
  f[0] = {t_float(), "x", -1, 0, 0, 0, 0, 0, 0};
  f[1] = {t_float(), "y", -1, 0, 4, 0, 0, 0, 0};
  return glsl_struct_type(f, 2, "pair", false);
}

// Expected results are bit masks. The rows show 2 for a possible alias, 4 added when the first
// deref contains the second, 8 added when the second contains the first, and 15 when both are
// equal. Zero means the two cannot overlap. Swapping the operands swaps 4 and 8, so 6 becomes 10.
TEST_F(DerefTest, CompareTable)
{
  const glsl_type *arr_t = glsl_array_type(pair_struct(), 4, 8);
  pyr_variable *a = pyr_local_variable_create(b.impl, arr_t, "a");
  pyr_variable *u = var(pyr_var_uniform, arr_t, "u");
  pyr_variable *sh1 = var(pyr_var_mem_shared, arr_t, "sh1");
  pyr_variable *sh2 = var(pyr_var_mem_shared, arr_t, "sh2");
  glsl_struct_field bf[1] = {{t_float(), "v", -1, 0, 0, 0, 0, 0, 0}};
  const glsl_type *block_t = glsl_interface_type(bf, 1, GLSL_INTERFACE_PACKING_STD430, false, "B");
  pyr_variable *shb = var(pyr_var_mem_shared, block_t, "shb");
  // The SSBO variables are arrays of blocks, so their first array index selects a block binding,
  // and only derefs below it go into the block's memory.
  const glsl_type *ssbo_arr = glsl_array_type(block_t, 4, 0);
  pyr_variable *s1 = var(pyr_var_mem_ssbo, ssbo_arr, "s1");
  pyr_variable *s2 = var(pyr_var_mem_ssbo, ssbo_arr, "s2");
  pyr_variable *s3 = var(pyr_var_mem_ssbo, ssbo_arr, "s3");
  // s3 differs from s1 only in this flag, so every row where the two get different answers is due
  // to restrict.
  s3->data.access = ACCESS_RESTRICT;

  pyr_def *i = param("i"), *j = param("j");
  pyr_deref_instr *va = dv(a);
  pyr_deref_instr *a1 = arr(va, 1), *a2 = arr(va, 2), *a3 = arr(va, 3);
  // ai and ai2 start from separate var derefs but share the index def i. They compare equal by
  // structure, not by being the same instruction. aj uses another def, whose value may or may not
  // match i, so the answer there is only a possible alias.
  pyr_deref_instr *ai = arr(va, i), *ai2 = arr(dv(a), i), *aj = arr(va, j);
  pyr_deref_instr *aix = mem(ai, 0);
  // The two element derefs are separate instructions with the same constant index 1. The walk
  // therefore has to match them by value before it reaches members 0 and 1, which are disjoint.
  pyr_deref_instr *a1x = mem(a1, 0), *a1y = mem(arr(va, 1), 1);
  pyr_deref_instr *aw = pyr_build_deref_array_wildcard(&b, va);
  pyr_deref_instr *awx = mem(aw, 0), *a3x = mem(a3, 0);
  pyr_deref_instr *vu = arr(dv(u), 1);
  pyr_deref_instr *vsh1 = dv(sh1), *vsh2 = dv(sh2), *vshb = dv(shb);
  pyr_deref_instr *vs1 = dv(s1), *vs2 = dv(s2), *vs3 = dv(s3);
  // Elements 0 and 1 of one SSBO array may be bound to the same buffer, so different constant
  // indices do not prove that they are disjoint. With restrict, as for s3_0 and s3_1, they do.
  pyr_deref_instr *s1_0 = mem(arr(vs1, 0), 0), *s1_1 = mem(arr(vs1, 1), 0);
  pyr_deref_instr *s1_0b = mem(arr(dv(s1), 0), 0);
  pyr_deref_instr *s3_0 = mem(arr(vs3, 0), 0), *s3_1 = mem(arr(dv(s3), 1), 0);
  pyr_deref_instr *s1_i = arr(vs1, i), *s1_i2 = arr(dv(s1), i);
  pyr_deref_instr *glob = pyr_build_deref_cast(&b, _pyr_build_load_push_constant(&b, 1, 64, pyr_imm_int(&b, 8)),
                                               pyr_var_mem_global, t_float(), 4);
  // Casts glob to the mode, type and stride it already has. Such a cast changes nothing, so the
  // comparison must see through it and report the two as equal.
  pyr_deref_instr *glob2 = pyr_build_deref_cast(&b, &glob->def, pyr_var_mem_global, t_float(), 4);
  // Both casts take the same pointer def i, yet they are two instructions, and the table expects
  // only a possible alias between them. Indexing off one shared cast, as ca1 and ca2 do, allows 1
  // and 2 to be told apart.
  pyr_deref_instr *cast_a = pyr_build_deref_cast(&b, i, pyr_var_function_temp, arr_t, 8);
  pyr_deref_instr *cast_b = pyr_build_deref_cast(&b, i, pyr_var_function_temp, arr_t, 8);
  pyr_deref_instr *ca1 = arr(cast_a, 1), *ca2 = arr(cast_a, 2);
  // Steps j elements on from a[1], so it can land on a[1] itself when j is 0 or on another element
  // otherwise. The comparison has to stay at a possible alias.
  pyr_deref_instr *pa = pyr_build_deref_ptr_as_array(&b, a1, j);

  struct row {
    const char *what;
    pyr_deref_instr *x, *y;
    uint32_t expect;
  } rows[] = {
      {"same instruction", ai, ai, 15},
      {"a[1] vs a[2]", a1, a2, 0},
      {"a[i] vs a[i], separate chains (end together)", ai, ai2, 15},
      {"a[i] vs a[j]", ai, aj, 2},
      {"a vs a[i].x", va, aix, 6},
      {"a[i].x vs a", aix, va, 10},
      {"a[*] vs a[3]", aw, a3, 6},
      {"a[3] vs a[*]", a3, aw, 10},
      {"a[*].x vs a[3].x", awx, a3x, 6},
      {"a[1].x vs a[1].y", a1x, a1y, 0},
      {"a[i].x vs a[j]", aix, aj, 2},
      {"uniform vs temporary", vu, a1, 0},
      {"two shared", vsh1, vsh2, 0},
      {"shared vs shared block", vsh1, vshb, 2},
      {"two ssbo", vs1, vs2, 2},
      {"ssbo vs restrict ssbo", vs1, vs3, 0},
      {"same ssbo, different elements", s1_0, s1_1, 2},
      {"same restrict ssbo, different elements", s3_0, s3_1, 0},
      {"same ssbo, same element, into the block", s1_0, s1_0b, 2},
      {"same ssbo, same index, ends together", s1_i, s1_i2, 15},
      {"ssbo vs global pass the mode test", vs1, glob, 2},
      {"trivial cast is skipped", glob, glob2, 15},
      {"different cast roots", cast_a, cast_b, 2},
      {"same cast root", ca1, ca2, 0},
      {"ptr_as_array after the shared part", pa, a1, 2},
  };
  // The row's description is attached to each failure, since the numeric masks alone would not
  // show which pair went wrong.
  for (const row &r : rows)
    EXPECT_EQ(pyr_compare_derefs(r.x, r.y), r.expect) << r.what;

  // The path-caching form agrees and frees with its context.
  void *ctx = ralloc_context(nullptr);
  // Both path fields start out null, and the comparison fills them in on first need from memory
  // owned by ctx. Freeing ctx releases them, so x and y must not be used after that.
  pyr_deref_and_path x = {aix, nullptr}, y = {va, nullptr};
  EXPECT_EQ(pyr_compare_derefs_and_paths(ctx, &x, &y), 10u);
  EXPECT_NE(x._path, nullptr);
  ralloc_free(ctx);
  // None of the derefs built here feeds a load or a store, so the pass clears them all before the
  // shader is validated in TearDown.
  pyr_remove_dead_derefs(b.shader);
}

TEST_F(DerefTest, PathInlineUpToSix)
{
  // Six nested arrays of length 2 give a chain of seven derefs: the variable plus one array step
  // per level. chain[n] is therefore the end of a path of n + 1 derefs.
  const glsl_type *t = t_int();
  for (int n = 0; n < 6; n++)
    t = glsl_array_type(t, 2, 0);
  pyr_deref_instr *d = dv(pyr_local_variable_create(b.impl, t, "deep"));
  pyr_deref_instr *chain[7] = {d};
  for (int n = 1; n < 7; n++)
    chain[n] = d = arr(d, 1);
  pyr_deref_path six, seven;
  pyr_deref_path_init(&six, chain[5], nullptr);
  pyr_deref_path_init(&seven, chain[6], nullptr);
  // The inline buffer has seven slots, which is room for six derefs and the closing null. The path
  // to chain[5] just fits.
  EXPECT_EQ(six.path, six._short_path);
  EXPECT_EQ(pyr_deref_path_length(&six), 6u);
  // Seven derefs and the null need eight slots, so the path must live outside the inline buffer.
  // The check compares addresses against both ends of that buffer.
  EXPECT_TRUE(seven.path < seven._short_path || seven.path >= seven._short_path + 7);
  EXPECT_EQ(pyr_deref_path_length(&seven), 7u);
  for (int n = 0; n < 7; n++)
    EXPECT_EQ(seven.path[n], chain[n]);
  // Walkers stop at this null, so it has to follow the last deref in the allocated form as well.
  EXPECT_EQ(seven.path[7], nullptr);
  // Each initialized path is finished, because one that outgrew the inline buffer owns a separate
  // allocation.
  pyr_deref_path_finish(&six);
  pyr_deref_path_finish(&seven);
  use(chain[6]);
}

// Layout callback for the offset functions. It gives natural sizes, so a float takes 4 bytes and a
// double takes 8 bytes aligned to 8.
void natural_size_align(const glsl_type *t, unsigned *size, unsigned *align)
{
  glsl_get_natural_size_align_bytes(t, size, align);
}

TEST_F(DerefTest, OffsetsHonourMemberAlignment)
{
  glsl_struct_field f[2] = {{t_float(), "a", -1, 0, -1, 0, 0, 0, 0},
                            {&glsl_type_builtin_double, "b", -1, 0, -1, 0, 0, 0, 0}};
  const glsl_type *s = glsl_struct_type(f, 2, "s", false);
  pyr_variable *v = pyr_local_variable_create(b.impl, glsl_array_type(s, 3, 0), "v");
  pyr_deref_instr *d = mem(arr(dv(v), 2), 1);
  // The float takes bytes 0 to 3 and the double is aligned up to 8, so a struct is 16 bytes.
  // Element 2 starts at 32 and its member b at 40. Packing the members without alignment would
  // give 2 * 12 + 4 = 28.
  EXPECT_EQ(pyr_deref_instr_get_const_offset(d, natural_size_align), 2 * 16 + 8);

  pyr_def *i = param("i");
  pyr_deref_instr *di = mem(arr(dv(v), i), 1);
  pyr_def *off = pyr_build_deref_offset(&b, di, natural_size_align);
  // ((0 + amul(i, 16)) + 8)
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(off));
  // The operand checks below depend on the shape of the expression, so a different opcode stops
  // the test here instead of misreading its sources.
  ASSERT_EQ(add->op, pyr_op_iadd);
  EXPECT_EQ(pyr_src_as_uint(add->src[1].src), 8u);
  pyr_alu_instr *inner = pyr_instr_as_alu(pyr_def_instr(add->src[0].src.def));
  pyr_alu_instr *mul = pyr_instr_as_alu(pyr_def_instr(inner->src[1].src.def));
  ASSERT_EQ(mul->op, pyr_op_amul);
  EXPECT_EQ(mul->src[0].src.def, i);
  EXPECT_EQ(pyr_src_as_uint(mul->src[1].src), 16u);
  use(d);
  use(di);
}

TEST_F(DerefTest, QueriesAndComplexUse)
{
  // Two rows of four floats, with stride 4 inside a row and 16 between rows.
  const glsl_type *t = glsl_array_type(glsl_array_type(t_float(), 4, 4), 2, 16);
  pyr_variable *v = pyr_local_variable_create(b.impl, t, "v");
  pyr_def *i = param("i");
  pyr_deref_instr *c = arr(arr(dv(v), 1), 3);
  pyr_deref_instr *ind = arr(arr(dv(v), i), 0);
  // The inner array has length 4, so its last valid index is 3, and the constant 4 is provably
  // outside.
  pyr_deref_instr *oob = arr(arr(dv(v), 1), 4);
  EXPECT_FALSE(pyr_deref_instr_has_indirect(c));
  EXPECT_TRUE(pyr_deref_instr_has_indirect(ind));
  EXPECT_FALSE(pyr_deref_instr_is_known_out_of_bounds(c));
  EXPECT_TRUE(pyr_deref_instr_is_known_out_of_bounds(oob));
  EXPECT_EQ(pyr_deref_instr_array_stride(c), 4u);
  // The parent of ind is the row deref, whose step covers a whole row of 16 bytes. The stride
  // belongs to the deref asked about, not to the end of the chain.
  EXPECT_EQ(pyr_deref_instr_array_stride(ind->parent.def == nullptr ? ind : pyr_src_as_deref(ind->parent)), 16u);

  // Address of a store is simple; the stored value is a complex use.
  pyr_deref_instr *addr = dv(pyr_local_variable_create(b.impl, t_int(), "p"));
  pyr_deref_instr *value = dv(pyr_local_variable_create(b.impl, t_int(), "q"));
  // Stores the address of q into p. One instruction uses both derefs, but only q's address escapes
  // as data and can no longer be followed.
  _pyr_build_store_deref(&b, &addr->def, &value->def, {.write_mask = 1});
  EXPECT_FALSE(pyr_deref_instr_has_complex_use(addr, 0));
  EXPECT_TRUE(pyr_deref_instr_has_complex_use(value, 0));

  // A child that is used simply keeps the parent simple; memcpy by option.
  pyr_deref_instr *root = dv(v);
  use(arr(root, 1));
  EXPECT_FALSE(pyr_deref_instr_has_complex_use(root, 0));
  pyr_deref_instr *src = dv(v);
  // Adds a second use to addr, as the copy's destination. The earlier check that addr is simple
  // therefore has to come before this line.
  _pyr_build_memcpy_deref(&b, &addr->def, &src->def, pyr_imm_int(&b, 4));
  EXPECT_TRUE(pyr_deref_instr_has_complex_use(src, 0));
  // The option excuses a deref only as the source of a copy. addr is the destination, so it stays
  // complex under the same option.
  EXPECT_FALSE(pyr_deref_instr_has_complex_use(src, pyr_deref_instr_has_complex_use_allow_memcpy_src));
  EXPECT_TRUE(pyr_deref_instr_has_complex_use(addr, pyr_deref_instr_has_complex_use_allow_memcpy_src));
  use(c);
  use(ind);
  use(oob);
}

TEST_F(DerefTest, RemoveIfUnusedWalksUp)
{
  pyr_variable *v = pyr_local_variable_create(b.impl, glsl_array_type(pair_struct(), 2, 8), "v");
  pyr_deref_instr *root = dv(v);
  pyr_deref_instr *e = arr(root, 1);
  pyr_deref_instr *leaf = mem(e, 0);
  pyr_deref_instr *other = mem(arr(root, 0), 1);
  use(other);
  // A load still reads this deref, so nothing may be removed and the call reports no change.
  EXPECT_FALSE(pyr_deref_instr_remove_if_unused(other));
  EXPECT_TRUE(pyr_deref_instr_remove_if_unused(leaf));
  // The element went with the leaf; the root is still used by `other`.
  EXPECT_FALSE(pyr_node_is_linked(&e->instr.node));
  EXPECT_TRUE(pyr_node_is_linked(&root->instr.node));
  mem(dv(v), 0); // unused chain
  EXPECT_TRUE(pyr_remove_dead_derefs(b.shader));
  // What survives is the chain that the load reads: root, its element 0 and the member deref.
  EXPECT_EQ(count(pyr_instr_type_deref), 3u);
}

TEST_F(DerefTest, RematerializeIntoUseBlocks)
{
  pyr_variable *v = pyr_local_variable_create(b.impl, glsl_array_type(t_int(), 4, 4), "v");
  // Both derefs of the chain are placed before the if, while the loads that use them sit in the
  // two branches.
  pyr_deref_instr *e = arr(dv(v), 2);
  pyr_def *cond = ieq_imm(&b, param("c"), 0);
  pyr_if *nif = pyr_push_if(&b, cond);
  pyr_def *x = _pyr_build_load_deref(&b, 1, 32, &e->def);
  pyr_push_else(&b, nif);
  pyr_def *y = _pyr_build_load_deref(&b, 1, 32, &e->def);
  pyr_pop_if(&b, nif);
  // Merges the two loaded values, so each load has a use after the if.
  pyr_if_phi(&b, x, y);
  EXPECT_TRUE(pyr_rematerialize_derefs_in_use_blocks_impl(b.impl));
  // Each branch holds its own var and array deref; the original is gone.
  pyr_block *then_b = pyr_if_first_then_block(nif), *else_b = pyr_if_first_else_block(nif);
  auto derefs_in = [](pyr_block *blk) {
    unsigned n = 0;
    pyr_foreach_instr(instr, blk) n += instr->type == pyr_instr_type_deref;
    return n;
  };
  // A copy needs the whole chain, the variable and the array step, hence two derefs in each
  // branch.
  EXPECT_EQ(derefs_in(then_b), 2u);
  EXPECT_EQ(derefs_in(else_b), 2u);
  EXPECT_EQ(derefs_in(pyr_start_block(b.impl)), 0u);
  // Every used deref now sits in the block of its use, so a second run must find nothing to do. A
  // pass that reported progress here could keep an optimization loop going forever.
  EXPECT_FALSE(pyr_rematerialize_derefs_in_use_blocks_impl(b.impl));
}

TEST_F(DerefTest, RematerializePhiSourceIntoPredecessor)
{
  pyr_variable *v = pyr_local_variable_create(b.impl, glsl_array_type(t_int(), 4, 4), "v");
  pyr_deref_instr *e = arr(dv(v), 1);
  pyr_deref_instr *other = arr(dv(v), 2);
  pyr_if *nif = pyr_push_if(&b, ieq_imm(&b, param("c"), 0));
  // Puts an ordinary instruction into the then block. The later check that the rebuilt deref is
  // the block's last instruction then shows that it was added at the end and not at the start.
  pyr_def *inside = pyr_iadd_imm(&b, param("x"), 1);
  pyr_pop_if(&b, nif);
  // A phi reads each source at the end of the matching predecessor, so the uses of e and other
  // count as belonging to the branches and not to the block holding the phi.
  pyr_def *phi = pyr_if_phi(&b, &e->def, &other->def);
  _pyr_build_load_deref(&b, 1, 32, phi);
  (void)inside;
  EXPECT_TRUE(pyr_rematerialize_derefs_in_use_blocks_impl(b.impl));
  // Each source is now a chain at the end of its predecessor.
  pyr_phi_instr *p = pyr_instr_as_phi(pyr_def_instr(phi));
  pyr_block *then_b = pyr_if_last_then_block(nif);
  pyr_phi_src *from_then = pyr_phi_get_src_from_block(p, then_b);
  pyr_instr *src_instr = pyr_def_instr(from_then->src.def);
  EXPECT_EQ(src_instr->block, then_b);
  EXPECT_EQ(src_instr, pyr_block_last_instr(then_b));
  // The variable deref must move along with the array deref, or the chain would still cross from
  // one block into another.
  EXPECT_EQ(pyr_src_as_deref(pyr_instr_as_deref(src_instr)->parent)->instr.block, then_b);
  pyr_block *else_b = pyr_if_last_else_block(nif);
  EXPECT_EQ(pyr_def_instr(pyr_phi_get_src_from_block(p, else_b)->src.def)->block, else_b);
  EXPECT_FALSE(pyr_node_is_linked(&e->instr.node));
  EXPECT_FALSE(pyr_node_is_linked(&other->instr.node));
}

TEST_F(DerefTest, ExplicitAlignment)
{
  const glsl_type *at = glsl_array_type(t_float(), 8, 12);
  pyr_def *ptr = param("p");
  pyr_deref_instr *cast = pyr_build_deref_cast(&b, ptr, pyr_var_mem_global, at, 0);
  // The pointer is known to be 4 bytes past a multiple of 16. Every expectation on ai and a3
  // starts from this pair.
  cast->cast.align_mul = 16;
  cast->cast.align_offset = 4;
  uint32_t m = 0, o = 0;
  pyr_deref_instr *ai = arr(cast, param("i"));
  // m and o hold a result only when the query returns true, so a failure ends the test before they
  // are read.
  ASSERT_TRUE(pyr_get_explicit_deref_align(ai, false, &m, &o));
  // With an unknown index the address moves in steps of 12, and the largest power of two dividing
  // 12 is 4. The known alignment drops from 16 to 4, and the offset becomes 4 mod 4 = 0.
  EXPECT_EQ(m, 4u);
  EXPECT_EQ(o, 0u);
  pyr_deref_instr *a3 = arr(cast, 3);
  ASSERT_TRUE(pyr_get_explicit_deref_align(a3, false, &m, &o));
  // A constant index keeps the full alignment: 4 + 3 * 12 = 40, and 40 mod 16 = 8.
  EXPECT_EQ(m, 16u);
  EXPECT_EQ(o, 8u);
  pyr_variable *sv = var(pyr_var_mem_shared, t_int(), "s");
  // For a shared variable the location acts as its byte address. It is reported against an
  // alignment of 256, so 260 gives offset 4.
  sv->data.driver_location = 260;
  pyr_deref_instr *dsv = dv(sv);
  ASSERT_TRUE(pyr_get_explicit_deref_align(dsv, false, &m, &o));
  EXPECT_EQ(m, 256u);
  EXPECT_EQ(o, 4u);
  pyr_deref_instr *bare = pyr_build_deref_cast(&b, ptr, pyr_var_mem_global, at, 0);
  // Neither this cast nor its pointer supplies an alignment, so the query has to say that it knows
  // nothing.
  EXPECT_FALSE(pyr_get_explicit_deref_align(bare, false, &m, &o));
  use(ai);
  use(a3);
  use(dsv);
  use(bare);
}

TEST_F(DerefTest, GlobalVarsToLocal)
{
  pyr_variable *shared = var(pyr_var_shader_temp, t_int(), "two_users");
  pyr_variable *callee_only = var(pyr_var_shader_temp, t_int(), "callee_only");
  pyr_variable *unused = var(pyr_var_shader_temp, t_int(), "unused");
  pyr_variable *uniform = var(pyr_var_uniform, t_int(), "uni");
  pyr_function *f = pyr_function_create(b.shader, "callee");
  pyr_function_impl *fi = pyr_function_impl_create(f);
  use(dv(shared));
  use(dv(uniform));
  // A second builder is needed because b emits only into the entry point. The two loads below give
  // shared a second function as user and callee_only its single one.
  pyr_builder fb = pyr_builder_at(pyr_before_block(pyr_start_block(fi)));
  _pyr_build_load_deref(&fb, 1, 32, &pyr_build_deref_var(&fb, shared)->def);
  _pyr_build_load_deref(&fb, 1, 32, &pyr_build_deref_var(&fb, callee_only)->def);

  // A variable can become a local only if exactly one function uses it. shared has two users,
  // unused has none, and uniform has the wrong mode, so callee_only alone moves.
  EXPECT_TRUE(pyr_lower_global_vars_to_local(b.shader));
  EXPECT_EQ(shared->data.mode, pyr_var_shader_temp);
  EXPECT_EQ(unused->data.mode, pyr_var_shader_temp);
  EXPECT_EQ(uniform->data.mode, pyr_var_uniform);
  EXPECT_EQ(callee_only->data.mode, pyr_var_function_temp);
  // The variable must land in the list of the function that uses it, not in that of the entry
  // point.
  EXPECT_EQ(pyr_list_length(&fi->locals), 1u);
  EXPECT_EQ(pyr_list_length(&b.impl->locals), 0u);
  // The deref took the variable's new mode.
  pyr_foreach_block(block, fi) pyr_foreach_instr(instr, block) {
    if (instr->type == pyr_instr_type_deref && pyr_instr_as_deref(instr)->var == callee_only) {
      EXPECT_EQ(pyr_instr_as_deref(instr)->modes, uint32_t(pyr_var_function_temp));
    }
  }
  EXPECT_FALSE(pyr_lower_global_vars_to_local(b.shader));
}

TEST_F(DerefTest, ConstantToTemp)
{
  pyr_variable *c = var(pyr_var_mem_constant, t_int(), "c");
  pyr_deref_instr *d = dv(c);
  use(d);
  EXPECT_TRUE(pyr_lower_constant_to_temp(b.shader));
  EXPECT_EQ(c->data.mode, pyr_var_function_temp);
  // The deref existed before the pass ran. Its modes must follow the variable's, since a var deref
  // has to agree with the variable it names.
  EXPECT_EQ(d->modes, uint32_t(pyr_var_function_temp));
}

// --- the deref optimization

TEST_F(DerefTest, OptPtrAsArray)
{
  pyr_variable *v = var(pyr_var_mem_ssbo, glsl_array_type(t_int(), 8, 4), "v");
  pyr_deref_instr *e = arr(dv(v), 2);
  // Index 0 steps nowhere, so the optimizer can let the load read e directly.
  pyr_deref_instr *p0 = pyr_build_deref_ptr_as_array(&b, e, pyr_imm_int(&b, 0));
  pyr_def *l0 = _pyr_build_load_deref(&b, 1, 32, &p0->def);
  pyr_def *i = param("i"), *j = param("j");
  pyr_deref_instr *ptr = pyr_build_deref_cast(&b, param("p"), pyr_var_mem_global, t_int(), 4);
  pyr_deref_instr *pi = pyr_build_deref_ptr_as_array(&b, ptr, i);
  // Two pointer steps in a row, first i and then j elements, amount to one step of i + j from the
  // original pointer.
  pyr_deref_instr *pj = pyr_build_deref_ptr_as_array(&b, pi, j);
  _pyr_build_load_deref(&b, 1, 32, &pj->def);
  EXPECT_TRUE(pyr_opt_deref(b.shader));
  EXPECT_PYR_VALID(b.shader);
  pyr_intrinsic_instr *load0 = pyr_instr_as_intrinsic(pyr_def_instr(l0));
  EXPECT_EQ(load0->src[0].def, &e->def);
  // pj folded into one ptr_as_array of index iadd(i, j) on the cast.
  EXPECT_EQ(pj->deref_type, pyr_deref_type_ptr_as_array);
  pyr_alu_instr *sum = pyr_instr_as_alu(pyr_def_instr(pj->arr.index.def));
  EXPECT_EQ(sum->op, pyr_op_iadd);
  EXPECT_EQ(sum->src[0].src.def, i);
  EXPECT_EQ(sum->src[1].src.def, j);
  // The folded deref has to hang off the cast itself. If pi were still its parent, i would be
  // counted twice.
  EXPECT_EQ(pyr_src_as_deref(pj->parent), ptr);
}

TEST_F(DerefTest, OptCastAlignment)
{
  pyr_variable *v = var(pyr_var_mem_shared, glsl_array_type(t_int(), 8, 4), "v");
  v->data.driver_location = 64;
  // The address is 64 + 4 * 4 = 80, known against an alignment of 256.
  pyr_deref_instr *e = arr(dv(v), 4); // (256, 80)
  // Claims alignment 16 with offset 0. Since 80 mod 16 = 0, this already follows from e, so the
  // cast adds nothing and its load can read e.
  pyr_deref_instr *restating =
      pyr_build_deref_cast_with_alignment(&b, e, e->modes, e->type, 0, 16, 0);
  pyr_def *l1 = _pyr_build_load_deref(&b, 1, 32, &restating->def);
  // Claims offset 4 where the chain gives 0. The cast states something that cannot be derived from
  // its parent, so it must stay, with its alignment intact.
  pyr_deref_instr *unproven =
      pyr_build_deref_cast_with_alignment(&b, e, e->modes, e->type, 0, 16, 4);
  _pyr_build_load_deref(&b, 1, 32, &unproven->def);
  EXPECT_TRUE(pyr_opt_deref(b.shader));
  EXPECT_EQ(pyr_instr_as_intrinsic(pyr_def_instr(l1))->src[0].def, &e->def);
  EXPECT_EQ(unproven->cast.align_mul, 16u);
  EXPECT_TRUE(pyr_node_is_linked(&unproven->instr.node));
}

TEST_F(DerefTest, OptVectorBitcastLoadsAndStores)
{
  pyr_variable *v4 = pyr_local_variable_create(b.impl, &glsl_type_builtin_vec4, "v4");
  pyr_deref_instr *c3 = pyr_build_deref_cast(&b, &dv(v4)->def, pyr_var_function_temp,
                                             &glsl_type_builtin_vec3, 0);
  pyr_def *l = _pyr_build_load_deref(&b, 3, 32, &c3->def);
  // Reads channels 0 and 2 of the three-component load, so the widened load has real users that
  // must still pick the right channels.
  pyr_def *sum = pyr_fadd(&b, pyr_channel(&b, l, 0), pyr_channel(&b, l, 2));

  pyr_variable *u64 = pyr_local_variable_create(b.impl, &glsl_type_builtin_uint64_t, "u64");
  pyr_deref_instr *c2 = pyr_build_deref_cast(&b, &dv(u64)->def, pyr_var_function_temp,
                                             &glsl_type_builtin_uvec2, 0);
  pyr_def *xy[2] = {param("x"), param("y")};
  pyr_def *val = pyr_vec(&b, xy, 2);
  _pyr_build_store_deref(&b, &c2->def, val, {.write_mask = 3});
  // A store has no def to find it by later. It is the last instruction at this point, so the
  // pointer is taken now, before the pass can add others.
  pyr_instr *store = pyr_block_last_instr(pyr_start_block(b.impl));
  (void)sum;

  EXPECT_TRUE(pyr_opt_deref(b.shader));
  EXPECT_PYR_VALID(b.shader);
  pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(pyr_def_instr(l));
  // The load now reads the full vec4 variable without the cast. The same instruction is kept, only
  // with four components instead of three.
  EXPECT_EQ(load->def.num_components, 4u);
  EXPECT_EQ(pyr_src_as_deref(load->src[0])->deref_type, pyr_deref_type_var);
  pyr_intrinsic_instr *st = pyr_instr_as_intrinsic(store);
  // Two 32-bit components with mask 3 cover the same 64 bits as one uint64_t. The value is
  // repacked into a single component, and the mask has to shrink to 1 with it.
  EXPECT_EQ(st->src[1].def->bit_size, 64u);
  EXPECT_EQ(st->src[1].def->num_components, 1u);
  EXPECT_EQ(pyr_intrinsic_get(st, PYR_INTRINSIC_WRITE_MASK), 1u);
  EXPECT_EQ(pyr_src_as_deref(st->src[0])->var, u64);
}

TEST_F(DerefTest, OptStructWrapperAndSamplerCasts)
{
  glsl_struct_field f[2] = {{&glsl_type_builtin_vec4, "first", -1, 0, 0, 0, 0, 0, 0},
                            {t_float(), "second", -1, 0, 16, 0, 0, 0, 0}};
  const glsl_type *st = glsl_struct_type(f, 2, "wrapper", false);
  pyr_deref_instr *sv = dv(var(pyr_var_mem_ssbo, st, "s"));
  // The first member sits at offset 0 and has exactly the cast's type, so the cast names the same
  // memory as a deref of member 0.
  pyr_deref_instr *member = pyr_build_deref_cast(&b, &sv->def, sv->modes, &glsl_type_builtin_vec4, 0);
  pyr_def *l = _pyr_build_load_deref(&b, 4, 32, &member->def);

  const glsl_type *samp = glsl_sampler_type(GLSL_SAMPLER_DIM_2D, false, false, GLSL_TYPE_FLOAT);
  pyr_variable *sampv = var(pyr_var_uniform, glsl_array_type(samp, 3, 0), "samplers");
  pyr_deref_instr *sd = dv(sampv);
  const glsl_type *tex = glsl_texture_type(GLSL_SAMPLER_DIM_2D, false, GLSL_TYPE_FLOAT);
  // Casts the sampler array to a texture array of the same length, so index 1 means the same
  // element on both sides.
  pyr_deref_instr *tcast = pyr_build_deref_cast(&b, &sd->def, sd->modes, glsl_array_type(tex, 3, 0), 0);
  pyr_deref_instr *elem = arr(tcast, 1);
  use(elem);

  EXPECT_TRUE(pyr_opt_deref(b.shader));
  pyr_deref_instr *now = pyr_src_as_deref(pyr_instr_as_intrinsic(pyr_def_instr(l))->src[0]);
  EXPECT_EQ(now->deref_type, pyr_deref_type_struct);
  EXPECT_EQ(now->strct.index, 0u);
  // The texture view of the sampler array is gone and its element reads
  // the sampler type again.
  EXPECT_EQ(pyr_src_as_deref(elem->parent), sd);
  // Once the parent changes back, the element's own type must be reset too, or it would disagree
  // with the array it indexes.
  EXPECT_EQ(elem->type, samp);
}

TEST_F(DerefTest, OptModeIsAndUndefPointers)
{
  pyr_deref_instr *g = pyr_build_deref_cast(&b, param("p"), pyr_var_mem_global, t_int(), 4);
  // The cast allows global memory alone, so the question has a fixed answer and folds to true.
  pyr_def *exact = _pyr_build_deref_mode_is(&b, &g->def, {.memory_modes = pyr_var_mem_global});
  pyr_deref_instr *gen = pyr_build_deref_cast(&b, param("q"), pyr_var_mem_global | pyr_var_mem_shared,
                                              t_int(), 4);
  // This pointer may be global or shared, so the answer is known only at run time and the
  // intrinsic has to remain.
  pyr_def *mixed = _pyr_build_deref_mode_is(&b, &gen->def, {.memory_modes = pyr_var_mem_global});
  pyr_def *keep_exact = pyr_iadd(&b, pyr_b2i32(&b, exact), pyr_b2i32(&b, mixed));

  pyr_deref_instr *u = pyr_build_deref_cast(&b, pyr_undef(&b, 1, 32), pyr_var_mem_global,
                                            glsl_array_type(t_int(), 4, 4), 4);
  // The undefined pointer is two derefs away from the load, so the pass has to carry that
  // knowledge down the chain and not just look at the immediate source.
  pyr_deref_instr *ue = arr(u, 1);
  pyr_def *ul = _pyr_build_load_deref(&b, 1, 32, &ue->def);
  pyr_deref_instr *u2 = pyr_build_deref_cast(&b, pyr_undef(&b, 1, 32), pyr_var_mem_global, t_int(), 4);
  _pyr_build_store_deref(&b, &u2->def, ul, {.write_mask = 1});
  // Gives the loaded value a use outside the store. Its replacement can then still be inspected
  // after the store is gone.
  pyr_def *keep = pyr_iadd(&b, keep_exact, ul);
  (void)keep;

  EXPECT_TRUE(pyr_opt_deref(b.shader));
  EXPECT_PYR_VALID(b.shader);
  pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(keep_exact));
  // Each sum operand is a conversion from bool to int, so the folded or kept answer is found one
  // source further up.
  pyr_alu_instr *b0 = pyr_instr_as_alu(pyr_def_instr(add->src[0].src.def));
  pyr_alu_instr *b1 = pyr_instr_as_alu(pyr_def_instr(add->src[1].src.def));
  ASSERT_TRUE(pyr_src_is_const(b0->src[0].src));
  EXPECT_EQ(pyr_src_as_uint(b0->src[0].src), 1u);
  EXPECT_EQ(pyr_def_instr(b1->src[0].src.def)->type, pyr_instr_type_intrinsic);
  // The load through an undefined pointer became an undefined value; the
  // store disappeared.
  pyr_alu_instr *k = pyr_instr_as_alu(pyr_def_instr(keep));
  EXPECT_EQ(pyr_def_instr(k->src[1].src.def)->type, pyr_instr_type_undef);
  unsigned stores = 0;
  pyr_foreach_block(block, b.impl) pyr_foreach_instr(instr, block) {
    if (instr->type == pyr_instr_type_intrinsic &&
        pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_store_deref)
      stores++;
  }
  EXPECT_EQ(stores, 0u);
}

} // namespace

} // namespace pyr_deref_test
