// The variable passes that work on deref chains: copy propagation through
// variables, dead writes, array-copy detection, store combining and the two
// splitting passes. Small built shaders with structured ifs and loops, each
// run checked by the validator, the printed text and (where the shader runs
// as compute) the interpreter; random shaders over local variables check the
// passes and the optimization loop against the interpreter.
#include <random>
#include <string>

#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"
#include "pyr_ssa_test_util.h"
#include "pyr_test_optimize_loop.h"

namespace pyr_opt_vars_test {

namespace {

// uvec(1) is a plain uint, so scalar and vector variables go through the same helper throughout
// the file.
const glsl_type *uvec(unsigned n) { return glsl_uvec_type(n); }
// The third argument is an explicit stride; 0 gives an array type without one, which is enough for
// variables that have no fixed memory layout.
const glsl_type *uarr(const glsl_type *t, unsigned n) { return glsl_array_type(t, n, 0); }

// Adds variable and deref helpers to the shared test shader. Each var(), elem() and member() call
// builds derefs of its own, so two calls with the same arguments reach one location through
// different instructions. The tests rely on that: a pass has to compare the paths, not the deref
// pointers.
struct vars_shader : opt_shader {
  using opt_shader::opt_shader;
  pyr_variable *local(const glsl_type *t, const char *name = "v") { return pyr_local_variable_create(b.impl, t, name); }
  pyr_variable *global(pyr_variable_mode mode, const glsl_type *t, const char *name)
  {
    return pyr_variable_create(b.shader, mode, t, name);
  }
  pyr_deref_instr *var(pyr_variable *v) { return pyr_build_deref_var(&b, v); }
  // The two elem() overloads pick the kind of index: an int makes a constant element, a pyr_def an
  // indirect one. A literal 0 selects this one, since int is an exact match and a null pointer
  // would need a conversion.
  pyr_deref_instr *elem(pyr_deref_instr *p, int i) { return pyr_build_deref_array_imm(&b, p, i); }
  pyr_deref_instr *elem(pyr_deref_instr *p, pyr_def *i) { return pyr_build_deref_array(&b, p, i); }
  pyr_deref_instr *member(pyr_deref_instr *p, unsigned i) { return pyr_build_deref_struct(&b, p, i); }
  // A mask of 0 stands for all components of v, so a uvec4 value gets 0xf by default, while 0x3 is
  // kept as given. An empty write mask can therefore not be asked for here; a test that wants one
  // has to set it on the returned instruction.
  pyr_intrinsic_instr *store(pyr_deref_instr *d, pyr_def *v, unsigned mask = 0, unsigned access = 0)
  {
    _pyr_build_store_deref(&b, &d->def, v,
                           {.write_mask = mask ? mask : pyr_component_mask(v->num_components), .access = access});
    // last() has to follow the builder call directly, since it is what finds the store just built.
    // Tests keep the pointer to look at the same instruction after a pass has run.
    return pyr_instr_as_intrinsic(last());
  }
  pyr_def *load(pyr_deref_instr *d, unsigned access = 0)
  {
    // The component count and bit size come from the deref's own type, with booleans loaded as 1
    // bit. Callers index arrays, structs and matrices down to a vector or scalar first.
    const glsl_type *t = d->type;
    return _pyr_build_load_deref(&b, glsl_get_vector_elements(t), glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t),
                                 &d->def, {.access = access});
  }
  pyr_intrinsic_instr *copy(pyr_deref_instr *dst, pyr_deref_instr *src, unsigned dst_access = 0)
  {
    _pyr_build_copy_deref(&b, &dst->def, &src->def, {.dst_access = dst_access});
    return pyr_instr_as_intrinsic(last());
  }
  // True for invocations with an odd local id, so neighbouring invocations take different sides of
  // a branch and the passes cannot fold it. Each call emits its own instructions at the cursor.
  pyr_def *cond() { return pyr_ine(&b, pyr_iand_imm(&b, lid(), 1), imm(0)); }
  pyr_def *vec(std::initializer_list<pyr_def *> c) { return pyr_vec(&b, std::data(c), unsigned(c.size())); }
  // One scope serves for both execution and memory, the workgroup unless the caller says
  // otherwise. The modes limit which memory the barrier orders.
  void barrier(uint32_t semantics, uint32_t modes, uint32_t scope = SCOPE_WORKGROUP)
  {
    _pyr_build_barrier(&b, {.execution_scope = scope, .memory_scope = scope, .memory_semantics = semantics,
                            .memory_modes = modes});
  }
  // Counts by walking the whole shader again, every function included, so a result is only good
  // until the next change. CallsClobberMemory has to add the callee's store to its total for this
  // reason.
  size_t count(pyr_intrinsic_op op) { return shader_intrinsics(shader(), op).size(); }
  size_t loads() { return count(pyr_intrinsic_load_deref); }
  size_t stores() { return count(pyr_intrinsic_store_deref); }
  size_t copies() { return count(pyr_intrinsic_copy_deref); }
};

// The source of an output store after copy propagation, movs followed.
pyr_scalar stored_scalar(pyr_intrinsic_instr *out, unsigned c = 0)
{
  // Propagation may leave movs between a value and its use. Following them from component c gives
  // the instruction that really produces the value, so a test can tell a load that stayed from an
  // input that was forwarded.
  return pyr_scalar_chase_movs({out->src[0].def, c});
}

uint32_t write_mask(pyr_intrinsic_instr *store) { return uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK)); }

// -----------------------------------------------------------------------------
// Copy propagation through variables

TEST(CopyPropVars, StraightLineCases)
{
  struct Case {
    const char *name;
    std::function<void(vars_shader &)> build;
    // Expected counts of deref intrinsics after the pass. in() and out() use other intrinsics and
    // do not add to them. A store whose value was forwarded still counts, as this pass does not
    // remove writes merely because nobody reads them.
    size_t loads, stores, copies;
  };
  const Case cases[] = {
      {"a load takes the value just stored",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(0, 4));
         s.out(0, s.load(s.var(v)));
       },
       0, 1, 0},
      {"a constant element past the vector loads undef, a store there goes",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(2));
         s.store(s.var(v), s.in(0, 2));
         // The vector has components 0 and 1 only, so this store has no effect and is removed; the
         // load of element 3 below becomes undefined rather than reading memory. That leaves the
         // first store alone.
         s.store(s.elem(s.var(v), 5), s.in(1));
         s.out(0, s.load(s.elem(s.var(v), 3)));
       },
       0, 1, 0},
      {"a store of the value just loaded goes",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(0, 4));
         pyr_def *x = s.load(s.var(v));
         // v already holds x, so this store changes nothing and goes. The fact from the first
         // store still stands after it, which is why the last load goes as well.
         s.store(s.var(v), x);
         s.out(0, s.load(s.var(v)));
       },
       0, 1, 0},
      {"an element load reads the stored component",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(0, 4));
         // Element 2 of the variable is component z of the stored vector, so the load becomes a
         // channel of in(0, 4). The pass has to relate an element deref to a fact kept for the
         // whole vector.
         s.out(0, s.load(s.elem(s.var(v), 2)));
       },
       0, 1, 0},
      {"a partial fact fills the rest from the load itself",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(0, 4));
         s.store(s.var(v), s.in(1, 4), 0x2);
         pyr_variable *w = s.local(uvec(4), "w");
         // The load of v is answered from two stores: x, z and w from in(0), y from in(1) through
         // mask 0x2. Only x and y of w are then known, so the load of w stays to supply z and w.
         // That makes one load and three stores.
         s.store(s.var(w), s.load(s.var(v)), 0x3);
         s.out(0, s.load(s.var(w)));
       },
       1, 3, 0},
      {"copy A to B then B to A: the second copy goes",
       [](vars_shader &s) {
         pyr_variable *a = s.local(uarr(uvec(1), 2), "a"), *b = s.local(uarr(uvec(1), 2), "b");
         s.store(s.elem(s.var(a), 0), s.in(0));
         s.store(s.elem(s.var(a), 1), s.in(1));
         s.copy(s.var(b), s.var(a));
         // After the first copy b is known to equal a, so this one would write a onto itself and
         // is dropped. The facts about a's elements survive, and the load of a[1] takes in(1)
         // directly.
         s.copy(s.var(a), s.var(b));
         s.out(0, s.load(s.elem(s.var(a), 1)));
       },
       0, 2, 1},
      {"a load after a copy reads the copy's source",
       [](vars_shader &s) {
         pyr_variable *a = s.local(uarr(uvec(1), 2), "a"), *b = s.local(uarr(uvec(1), 2), "b");
         s.store(s.elem(s.var(a), 0), s.in(0));
         s.store(s.elem(s.var(a), 1), s.in(1));
         s.copy(s.var(b), s.var(a));
         s.store(s.elem(s.var(a), 0), s.in(2)); // kills b's fact about a
         // The count of 1 shows that this load stays in memory form, although only element 0 of a
         // was written after the copy and the reload asks for element 1.
         s.out(0, s.load(s.elem(s.var(b), 1)));
       },
       1, 3, 1},
      {"a volatile load records nothing",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(1));
         s.store(s.var(v), s.in(0));
         // Both loads must stay: a volatile load neither takes the value stored just before it nor
         // leaves one for the next load to reuse.
         s.out(0, s.load(s.var(v), ACCESS_VOLATILE));
         s.out(1, s.load(s.var(v), ACCESS_VOLATILE));
       },
       2, 1, 0},
      {"a volatile store only invalidates",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(1));
         s.store(s.var(v), s.in(0));
         // The load after it may use neither in(0), which was overwritten, nor in(1), which a
         // volatile store does not pass on. Both stores and the load remain.
         s.store(s.var(v), s.in(1), 0, ACCESS_VOLATILE);
         s.out(0, s.load(s.var(v)));
       },
       1, 2, 0},
      {"an empty write mask is removed",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(2));
         s.store(s.var(v), s.in(0, 2));
         pyr_intrinsic_instr *st = s.store(s.var(v), s.in(1, 2));
         // store() would turn a mask argument of 0 into a full one, so the empty mask is written
         // onto the finished instruction.
         pyr_intrinsic_set(st, PYR_INTRINSIC_WRITE_MASK, 0);
         s.out(0, s.load(s.var(v)));
       },
       0, 1, 0},
      {"an indirect element store keeps the vector unknown",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(0, 4));
         // The mask keeps the index within 0 to 3, so the shader stays in bounds for every
         // invocation. The pass cannot tell which component changed and has to drop all four,
         // which leaves the full load in place.
         s.store(s.elem(s.var(v), pyr_iand_imm(&s.b, s.lid(), 3)), s.in(1));
         s.out(0, s.load(s.var(v)));
       },
       1, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    c.build(s);
    // The interpreter reads an empty write mask as a full one.
    bool runs = std::string(c.name).find("empty") == std::string::npos;
    // A null check leaves out the comparison in the interpreter. The choice hangs on the word
    // "empty" in the case name, so renaming that case, or using the word in another, changes what
    // is run.
    run_pass(s.shader(), pyr_opt_copy_prop_vars, runs ? &s.check : nullptr);
    EXPECT_EQ(s.loads(), c.loads);
    EXPECT_EQ(s.stores(), c.stores);
    EXPECT_EQ(s.copies(), c.copies);
  }
}

// Whether a store to one member or element of a variable keeps the facts
// about another: kept when they are disjoint, killed when a cast, an
// indirect index or a storage buffer's shared memory leaves them possibly
// the same. Each case reloads the first location after the second store.
TEST(CopyPropVars, OtherMembersAndElements)
{
  static glsl_struct_field fields[3] = {{uvec(1), "a", -1, 0, -1, 0, 0, 0, 0},
                                        {uvec(1), "b", -1, 0, -1, 0, 0, 0, 0},
                                        {uvec(2), "c", -1, 0, -1, 0, 0, 0, 0}};
  const glsl_type *st = glsl_struct_type(fields, 3, "abc", false);
  struct Case {
    const char *name;
    std::function<void(vars_shader &)> build;
    size_t loads;
    // False for the cast to another type and for the storage buffer; those two cases rest on the
    // load count alone.
    bool runs;
  };
  const Case cases[] = {
      {"other members", [&](vars_shader &s) {
         pyr_variable *v = s.local(st);
         s.store(s.member(s.var(v), 0), s.in(0));
         s.store(s.member(s.var(v), 2), s.in(1, 2));
         // Neither this store nor the one to member 2 touches member 0, so both loads in the sum
         // take stored values and none is left.
         s.store(s.member(s.var(v), 1), s.in(2));
         s.out(0, pyr_iadd(&s.b, s.load(s.member(s.var(v), 0)), s.load(s.member(s.var(v), 1))));
       }, 0, true},
      {"other elements, then members", [&](vars_shader &s) {
         pyr_variable *v = s.local(uarr(st, 3));
         s.store(s.member(s.elem(s.var(v), 0), 0), s.in(0));
         // Differs from the first location in the array index, 2 against 0, while the next store
         // shares the index and differs in the member. One constant difference at either level is
         // enough to keep the fact about v[0].a.
         s.store(s.member(s.elem(s.var(v), 2), 0), s.in(1));
         s.store(s.member(s.elem(s.var(v), 0), 1), s.in(2));
         s.out(0, s.load(s.member(s.elem(s.var(v), 0), 0)));
       }, 0, true},
      {"an indirect element", [&](vars_shader &s) {
         pyr_variable *v = s.local(uarr(uvec(1), 4));
         s.store(s.elem(s.var(v), 1), s.in(0));
         // For an invocation with lid & 3 equal to 1 this overwrites element 1, so the reload has
         // to go to memory.
         s.store(s.elem(s.var(v), pyr_iand_imm(&s.b, s.lid(), 3)), s.in(1));
         s.out(0, s.load(s.elem(s.var(v), 1)));
       }, 1, true},
      {"a cast of another member", [&](vars_shader &s) {
         pyr_variable *v = s.local(st);
         s.store(s.member(s.var(v), 0), s.in(0));
         // The cast ends the chain of known members: what lies behind it has another type and is
         // compared as a root of its own. The pass must therefore assume that a store through it
         // can reach member 0 as well, and the reload stays.
         pyr_deref_instr *c = pyr_build_deref_cast(&s.b, &s.member(s.var(v), 1)->def, pyr_var_function_temp,
                                                   glsl_ivec_type(1), 0);
         s.store(c, s.in(1));
         s.out(0, s.load(s.member(s.var(v), 0)));
       }, 1, false},
      {"another element of a storage buffer", [&](vars_shader &s) {
         pyr_variable *v = s.global(pyr_var_mem_ssbo, uarr(uvec(1), 4), "buf");
         s.store(s.elem(s.var(v), 0), s.in(0));
         s.store(s.elem(s.var(v), 1), s.in(1));
         s.out(0, s.load(s.elem(s.var(v), 0)));
       }, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    c.build(s);
    run_pass(s.shader(), pyr_opt_copy_prop_vars, c.runs ? &s.check : nullptr);
    EXPECT_EQ(s.loads(), c.loads);
  }
}

// A store that changes one component of the value just loaded keeps only
// that component, except for fragment outputs.
TEST(CopyPropVars, OneComponentChange)
{
  for (bool fragment : {false, true}) {
    vars_shader s(fragment ? ZUNA_SHADER_FRAGMENT : ZUNA_SHADER_COMPUTE);
    // The same store, load and store sequence runs on a local in a compute shader and on an output
    // in a fragment shader, so the kind of variable is what decides the expected mask.
    pyr_variable *v = fragment ? s.global(pyr_var_shader_out, glsl_vec_type(4), "color") : s.local(glsl_vec_type(4));
    pyr_def *x = pyr_u2f32(&s.b, s.in(0, 4));
    s.store(s.var(v), x);
    pyr_def *y = s.load(s.var(v));
    // Components x, z and w are channels of the value just loaded and only y is new. Once the load
    // is replaced by x, the pass can see that three of the four components write what v already
    // holds: 0xf shrinks to 0x2.
    pyr_def *z = s.vec({pyr_channel(&s.b, y, 0), pyr_fadd(&s.b, pyr_channel(&s.b, y, 1), pyr_imm_float(&s.b, 1.0f)),
                        pyr_channel(&s.b, y, 2), pyr_channel(&s.b, y, 3)});
    pyr_intrinsic_instr *st = s.store(s.var(v), z);
    // Reads the whole vector back, so that a narrowed store which lost a component would change
    // the output.
    if (!fragment)
      s.out(0, pyr_f2u32(&s.b, s.load(s.var(v))));
    EXPECT_TRUE(run_pass(s.shader(), pyr_opt_copy_prop_vars, fragment ? nullptr : &s.check)) << fragment;
    // st was taken before the pass ran, so this reads the mask of the very same instruction and
    // expects the pass to narrow the store in place.
    EXPECT_EQ(write_mask(st), fragment ? 0xfu : 0x2u) << fragment;
  }
}

// Hundreds of derefs, each with its own path kept by the pass: every load
// takes the value of its own element, read back in reverse and combined in
// an order the interpreter tells apart.
TEST(CopyPropVars, ManyLocationsKeepTheirOwnValues)
{
  vars_shader s;
  constexpr int n = 200;
  pyr_variable *a = s.local(uarr(uvec(1), n), "a");
  pyr_def *x = s.in(0);
  // Every element gets its own offset: a[0] holds x + 1, a[1] x + 8 and a[199] x + 1394. A load
  // answered with a neighbour's value is then off by at least 7.
  for (int i = 0; i < n; i++)
    s.store(s.elem(s.var(a), i), pyr_iadd_imm(&s.b, x, uint64_t(i * 7 + 1)));
  pyr_def *sum = s.imm(0);
  // Runs from 199 down to 0. Multiplying the sum by 3 before each addition gives every element its
  // own weight, so two values swapped between elements change the result where a plain sum would
  // not.
  for (int i = n; i-- > 0;)
    sum = pyr_iadd(&s.b, pyr_imul_imm(&s.b, sum, 3), s.load(s.elem(s.var(a), i)));
  s.out(0, sum);
  EXPECT_TRUE(run_pass(s.shader(), pyr_opt_copy_prop_vars, &s.check));
  EXPECT_EQ(s.loads(), 0u);
}

TEST(CopyPropVars, ReadOnlyStorageIsLeftAlone)
{
  for (uint32_t mode : {pyr_var_uniform, pyr_var_shader_in, pyr_var_mem_constant}) {
    vars_shader s(ZUNA_SHADER_FRAGMENT);
    pyr_variable *v = s.global(pyr_variable_mode(mode), uvec(4), "ro");
    v->data.location = 0;
    // Two identical loads, each with a use that keeps its result needed. The second could be taken
    // from the first, but for these modes the pass is expected to report no progress and to leave
    // both.
    _pyr_build_use(&s.b, s.load(s.var(v)));
    _pyr_build_use(&s.b, s.load(s.var(v)));
    EXPECT_FALSE(run_pass(s.shader(), pyr_opt_copy_prop_vars, nullptr)) << mode;
    EXPECT_EQ(s.loads(), 2u);
  }
}

// The pass tells most pairs of locations apart by their constant members
// and elements alone, a variable's or a cast's, and passes over what other
// casts hold when it reads: each case reloads the first location it wrote
// and counts the loads left. Two casts of one pointer may alias, whatever
// members they name; an indirect element may be any constant one, but
// constant elements below it still tell locations apart.
TEST(CopyPropVars, ConstantLevelsAndCastRoots)
{
  static glsl_struct_field fields[2] = {{uvec(1), "a", -1, 0, -1, 0, 0, 0, 0},
                                        {uvec(1), "b", -1, 0, -1, 0, 0, 0, 0}};
  const glsl_type *st = glsl_struct_type(fields, 2, "ab", false);
  // A 4 by 4 array of uints, so a path can mix an indirect index at one level with a constant one
  // at the other.
  const glsl_type *grid = uarr(uarr(uvec(1), 4), 4);
  struct Case {
    const char *name;
    std::function<void(vars_shader &)> build;
    size_t loads;
    bool runs;
  };
  // Each call builds a new cast instruction, even for the same pointer. Whether two paths share a
  // cast or only the pointer below it is the difference between the first two cases.
  auto cast = [&](vars_shader &s, pyr_def *ptr) { return pyr_build_deref_cast(&s.b, ptr, pyr_var_mem_global, st, 0); };
  // A 64-bit address read at run time: there is no variable behind it that the pass could use to
  // tell locations apart. The cases built on it run without the interpreter.
  auto pointer = [](vars_shader &s) { return _pyr_build_load_push_constant(&s.b, 1, 64, s.imm(0)); };
  const Case cases[] = {
      {"one cast, the other member", [&](vars_shader &s) {
         pyr_deref_instr *a = cast(s, pointer(s));
         s.store(s.member(a, 0), s.in(0));
         // Both paths start at one cast instruction, so the members can be compared as they are
         // for a variable: member 1 is not member 0, and the reload takes in(0).
         s.store(s.member(a, 1), s.in(1));
         s.out(0, s.load(s.member(a, 0)));
       }, 0, false},
      {"two casts of one pointer, the other member", [&](vars_shader &s) {
         pyr_def *p = pointer(s);
         pyr_deref_instr *a = cast(s, p), *b = cast(s, p);
         s.store(s.member(a, 0), s.in(0));
         // Names the other member, but through a second cast of p. The roots differ, so the
         // members below them prove nothing, and the fact about the first location has to go.
         s.store(s.member(b, 1), s.in(1));
         s.out(0, s.load(s.member(a, 0)));
       }, 1, false},
      {"a read through another cast, then through the first", [&](vars_shader &s) {
         pyr_def *p = pointer(s);
         pyr_deref_instr *a = cast(s, p), *b = cast(s, p);
         s.store(s.member(a, 0), s.in(0));
         // The load through b cannot use what is known through a and stays. Being only a read it
         // ends no facts, so the next load, through a again, still takes in(0): one load is left
         // of two.
         s.out(0, s.load(s.member(b, 0)));
         s.out(1, s.load(s.member(a, 0)));
       }, 1, false},
      {"reloads through two casts, interleaved", [&](vars_shader &s) {
         pyr_def *p = pointer(s);
         pyr_deref_instr *a = cast(s, p), *b = cast(s, p);
         s.out(0, s.load(s.member(a, 0)));
         s.out(1, s.load(s.member(b, 0)));
         // The first load through each cast records its value and the second takes it. The loads
         // through the other cast in between must not disturb that, so four loads become two.
         s.out(2, s.load(s.member(a, 0)));
         s.out(3, s.load(s.member(b, 0)));
       }, 2, false},
      {"indirect elements, other constant elements below", [&](vars_shader &s) {
         pyr_variable *v = s.local(grid);
         // Whether i and j are equal is unknown, but the constant indices below them, 1 and 2,
         // differ, so the two stores never meet. The reload uses the same i and is answered by the
         // first store.
         pyr_def *i = pyr_iand_imm(&s.b, s.lid(), 3), *j = pyr_iand_imm(&s.b, s.in(2), 3);
         s.store(s.elem(s.elem(s.var(v), i), 1), s.in(0));
         s.store(s.elem(s.elem(s.var(v), j), 2), s.in(1));
         s.out(0, s.load(s.elem(s.elem(s.var(v), i), 1)));
       }, 0, true},
      {"an indirect element over a constant one", [&](vars_shader &s) {
         pyr_variable *v = s.local(grid);
         s.store(s.elem(s.elem(s.var(v), 1), 1), s.in(0));
         // The lower index is 1 in both paths, so nothing separates them when lid & 3 is also 1.
         // The reload has to stay.
         s.store(s.elem(s.elem(s.var(v), pyr_iand_imm(&s.b, s.lid(), 3)), 1), s.in(1));
         s.out(0, s.load(s.elem(s.elem(s.var(v), 1), 1)));
       }, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    c.build(s);
    run_pass(s.shader(), pyr_opt_copy_prop_vars, c.runs ? &s.check : nullptr);
    EXPECT_EQ(s.loads(), c.loads);
  }
}

// Writes inside an if or a loop body invalidate the facts about what they
// write after the if, and at the loop head, even when the path that writes
// is not taken; facts about other variables survive.
// a is written in an if, a loop, or an if two levels down; an if that
// touches no memory lies between: b's fact crosses it.
// Shape 3 puts ifs with no memory access, nested, before the if that writes:
// the write is still seen.
TEST(CopyPropVars, BranchesAndLoops)
{
  // Shape 0 writes a in one if, 1 in a loop, 2 in an if within an if, and 3 in an if that follows
  // others without memory access.
  for (int shape : {0, 1, 2, 3}) {
    const bool loop = shape == 1;
    vars_shader s;
    pyr_variable *a = s.local(uvec(1), "a"), *b = s.local(uvec(1), "b"), *i = s.local(uvec(1), "i");
    s.store(s.var(a), s.in(0));
    s.store(s.var(b), s.in(1));
    s.store(s.var(i), s.imm(0));
    pyr_def *in_body = nullptr;
    if (loop) {
      pyr_loop *l = pyr_push_loop(&s.b);
      // The counter lives in a variable that the body writes, so this load has to stay too. It
      // reads 0, 1, 2 and then 3, where the loop ends after three rounds.
      pyr_def *iv = s.load(s.var(i));
      pyr_if *done = pyr_push_if(&s.b, pyr_uge(&s.b, iv, s.imm(3)));
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, done);
      in_body = s.load(s.var(a));
      // b is not written anywhere in the loop, so its fact from before the loop holds in every
      // round and this load goes. After three rounds a is in(0) + 3 * in(1), which the interpreter
      // would find wrong if a's first value had been carried into the body.
      s.store(s.var(a), pyr_iadd(&s.b, in_body, s.load(s.var(b))));
      s.store(s.var(i), pyr_iadd_imm(&s.b, iv, 1));
      pyr_pop_loop(&s.b, l);
    } else {
      if (shape == 3) {
        pyr_if *quiet = pyr_push_if(&s.b, s.cond());
        for (int k = 0; k < 2; k++) {
          pyr_if *nested = pyr_push_if(&s.b, s.cond());
          // The result is unused. The addition only gives the block an instruction that does not
          // touch memory.
          pyr_iadd_imm(&s.b, s.lid(), 2);
          pyr_pop_if(&s.b, nested);
        }
        pyr_pop_if(&s.b, quiet);
      }
      pyr_if *nif = pyr_push_if(&s.b, s.cond());
      pyr_if *inner = shape == 2 ? pyr_push_if(&s.b, s.cond()) : nullptr;
      s.store(s.var(a), s.in(2));
      if (inner)
        pyr_pop_if(&s.b, inner);
      pyr_pop_if(&s.b, nif);
    }
    pyr_if *plain = pyr_push_if(&s.b, s.cond());
    pyr_iadd_imm(&s.b, s.lid(), 1);
    pyr_pop_if(&s.b, plain);
    // The writing branch may or may not have run, so a has no single known value here and its load
    // must stay. The load of b below is expected to come straight from the input.
    pyr_intrinsic_instr *oa = s.out(0, s.load(s.var(a)));
    pyr_intrinsic_instr *ob = s.out(1, s.load(s.var(b)));
    run_pass(s, pyr_opt_copy_prop_vars);
    EXPECT_EQ(pyr_def_instr(stored_scalar(oa).def)->type, pyr_instr_type_intrinsic) << shape;
    // A surviving load shows up as load_deref at the end of the chain, a forwarded input as the
    // load_ssbo that in() emits. Checking what the value comes from, and not just a count, says
    // which variable kept its fact.
    EXPECT_EQ(pyr_instr_as_intrinsic(pyr_def_instr(stored_scalar(oa).def))->intrinsic, pyr_intrinsic_load_deref);
    EXPECT_EQ(pyr_instr_as_intrinsic(pyr_def_instr(stored_scalar(ob).def))->intrinsic, pyr_intrinsic_load_ssbo);
    if (loop) {
      // a is written in the body: its load at the head stays; b's goes.
      EXPECT_TRUE(contains(s.shader(), in_body));
      EXPECT_EQ(s.loads(), 3u); // i and a in the body, a after the loop
    }
  }
}

// An emit_vertex inside an if invalidates the output facts after the if
// together with what else the if writes.
TEST(CopyPropVars, EmitVertexInAnIf)
{
  vars_shader s(ZUNA_SHADER_GEOMETRY);
  pyr_variable *o = s.global(pyr_var_shader_out, uvec(1), "o"), *t = s.local(uvec(1), "t");
  // Both variables receive the same constant, so only their mode can make the pass treat the two
  // reloads differently.
  pyr_def *x = pyr_imm_int(&s.b, 7);
  s.store(s.var(o), x);
  s.store(s.var(t), x);
  pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, _pyr_build_load_primitive_id(&s.b), s.imm(0)));
  // Output variables have undefined contents once a vertex is emitted, so what was stored to o
  // before no longer answers a load after it. The local t is not affected.
  _pyr_build_emit_vertex(&s.b);
  pyr_pop_if(&s.b, nif);
  pyr_def *lo = s.load(s.var(o)), *lt = s.load(s.var(t));
  _pyr_build_use(&s.b, lo);
  _pyr_build_use(&s.b, lt);
  run_pass(s.shader(), pyr_opt_copy_prop_vars, nullptr);
  // lo is the load of the output and has to remain in the shader; lt, the local's load, has been
  // replaced by the constant.
  EXPECT_TRUE(contains(s.shader(), lo));
  EXPECT_FALSE(contains(s.shader(), lt));
}

// A copy's fact dies with its source too: after an if that emits a vertex,
// a copy of an output is read from the copy, not from the output.
TEST(CopyPropVars, IfClobbersACopysSource)
{
  vars_shader s(ZUNA_SHADER_GEOMETRY);
  pyr_variable *o = s.global(pyr_var_shader_out, uvec(1), "o"), *t = s.local(uvec(1), "t");
  s.copy(s.var(t), s.var(o));
  pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, _pyr_build_load_primitive_id(&s.b), s.imm(0)));
  _pyr_build_emit_vertex(&s.b);
  pyr_pop_if(&s.b, nif);
  pyr_def *lt = s.load(s.var(t));
  _pyr_build_use(&s.b, lt);
  run_pass(s.shader(), pyr_opt_copy_prop_vars, nullptr);
  ASSERT_TRUE(contains(s.shader(), lt));
  // The load being present is not enough, since the pass could have pointed it at another deref.
  // Its source must still lead to t.
  EXPECT_EQ(pyr_src_as_deref(pyr_instr_as_intrinsic(pyr_def_instr(lt))->src[0])->var, t);
}

// A copy out of a do-not-forward variable leaves no fact about its
// destination and still kills the facts the copy overwrites.
TEST(CopyPropVars, DoNotForwardSource)
{
  for (bool flag : {false, true}) {
    vars_shader s;
    pyr_variable *src = s.local(uvec(1), "src"), *dst = s.local(uvec(1), "dst");
    // Marks the source as one whose copies are not to be looked through; the loop runs the same
    // shader with and without the mark.
    src->data.cannot_coalesce = flag;
    s.store(s.var(dst), s.in(0));
    // Overwrites the in(0) stored just before. Even when the pass learns nothing new from the
    // copy, it must forget in(0), or the load below would return the old value.
    s.copy(s.var(dst), s.var(src));
    pyr_def *l = s.load(s.var(dst));
    s.out(0, l);
    run_pass(s, pyr_opt_copy_prop_vars);
    // Without the flag the load reads src directly.
    pyr_intrinsic_instr *load = shader_intrinsics(s.shader(), pyr_intrinsic_load_deref).at(0);
    EXPECT_EQ(pyr_src_as_deref(load->src[0])->var, flag ? dst : src) << flag;
  }
}

// A copy through wildcards answers element loads with the matching element
// of its source.
TEST(CopyPropVars, WildcardCopyIsSpecialized)
{
  vars_shader s;
  const glsl_type *t = uarr(uvec(2), 3);
  pyr_variable *a = s.local(t, "a"), *b = s.local(t, "b");
  // Each element gets its own input, so taking the wrong element of b shows in the outputs.
  for (unsigned k = 0; k < 3; k++)
    s.store(s.elem(s.var(b), k), s.in(k, 2));
  s.copy(pyr_build_deref_array_wildcard(&s.b, s.var(a)), pyr_build_deref_array_wildcard(&s.b, s.var(b)));
  s.store(s.elem(s.var(b), 0), s.in(4, 2)); // b changes after the copy: a keeps the old value
  // Element 2 of the array and component 1 of its vector: the wildcard in the copy has to be
  // filled in with 2, and the expected value is y of in(2, 2).
  s.out(0, s.load(s.elem(s.elem(s.var(a), 2), 1)));
  // Must yield in(0, 2), the value b[0] had when the copy ran, and not in(4, 2), which b[0] holds
  // by now.
  s.out(1, s.load(s.elem(s.var(a), 0)));
  run_pass(s, pyr_opt_copy_prop_vars);
}

// What an if or a loop writes, at any depth, kills the facts it touches: each
// element of an array written there through two derefs of its own (more
// locations than a search in place holds), and a copy whose source it
// writes, though the source has no fact of its own; a variable it leaves
// alone keeps its fact.
TEST(CopyPropVars, WritesInsideControlFlowKillTheirFacts)
{
  // With two derefs for each element the body writes a through 40 deref paths, besides the stores
  // to none and src.
  const unsigned n = 20;
  for (bool loop : {false, true}) {
    for (bool with_copy : {false, true}) {
      vars_shader s;
      pyr_variable *a = s.local(uarr(uvec(1), n), "a"), *src = s.local(uvec(1), "src"),
                   *t = s.local(uvec(1), "t"), *keep = s.local(uvec(1), "keep"), *none = s.local(uvec(1), "none");
      for (unsigned k = 0; k < n; k++)
        s.store(s.elem(s.var(a), int(k)), s.in(k % 4));
      // src is never stored before this, so the only fact that mentions it is the one about t. The
      // body's write to src has to find and end that fact.
      if (with_copy)
        s.copy(s.var(t), s.var(src));
      s.store(s.var(keep), s.in(5));
      // A loop some invocations leave at once, or two nested ifs.
      pyr_loop *l = nullptr;
      pyr_if *outer = nullptr, *inner = nullptr;
      if (loop) {
        l = pyr_push_loop(&s.b);
        // Odd invocations leave before any of the stores, so the values before and after the loop
        // both remain possible at the loads below.
        pyr_if *leave = pyr_push_if(&s.b, s.cond());
        pyr_jump(&s.b, pyr_jump_break);
        pyr_pop_if(&s.b, leave);
      } else {
        outer = pyr_push_if(&s.b, s.cond());
        inner = pyr_push_if(&s.b, s.cond());
      }
      // none has no fact when control reaches this store; a write like that must not disturb the
      // handling of the others.
      s.store(s.var(none), s.in(6));
      for (unsigned k = 0; k < n; k++) {
        s.store(s.elem(s.var(a), int(k)), s.in(6));
        s.store(s.elem(s.var(a), int(k)), s.in(7));
      }
      s.store(s.var(src), s.in(7));
      if (loop) {
        // The loop body runs at most once. What matters to the pass is that its stores lie inside
        // a loop, not how often they happen.
        pyr_jump(&s.b, pyr_jump_break);
        pyr_pop_loop(&s.b, l);
      } else {
        pyr_pop_if(&s.b, inner);
        pyr_pop_if(&s.b, outer);
      }
      std::vector<pyr_def *> after;
      pyr_def *sum = s.imm(0);
      for (unsigned k = 0; k < n; k++) {
        after.push_back(s.load(s.elem(s.var(a), int(k))));
        // Every load feeds the output, so none can be dropped as unused and each a[k] can be
        // looked for afterwards.
        sum = pyr_iadd(&s.b, sum, after.back());
      }
      s.out(0, sum);
      pyr_def *lt = with_copy ? s.load(s.var(t)) : nullptr;
      if (lt)
        s.out(1, lt);
      pyr_def *lk = s.load(s.var(keep));
      s.out(2, lk);
      run_pass(s, pyr_opt_copy_prop_vars);
      const std::string where = std::string(loop ? "loop" : "if") + (with_copy ? " with copy" : "");
      for (unsigned k = 0; k < n; k++)
        EXPECT_TRUE(contains(s.shader(), after[k])) << where << ", a[" << k << "]";
      EXPECT_FALSE(contains(s.shader(), lk)) << where;
      if (lt) {
        ASSERT_TRUE(contains(s.shader(), lt)) << where;
        // t was not written in the body, so reading t is right, while reading src in its place
        // would give in(7) wherever the body ran.
        EXPECT_EQ(pyr_src_as_deref(pyr_instr_as_intrinsic(pyr_def_instr(lt))->src[0])->var, t) << where;
      }
    }
  }
}

TEST(CopyPropVars, RandomLocalsKeepTheirOutputs)
{
  for (unsigned seed = 1; seed <= 24; seed++) {
    // A fixed seed rebuilds the same shader when a failure is looked into; odd and even seeds
    // choose between the generator's two settings.
    std::mt19937 rng(seed);
    SsaShader s(4);
    RandomLocals(s, rng, seed % 2).build();
    // The check runs the pass itself and compares results before and after, so the shader is
    // handed over unoptimized.
    pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, pyr_opt_copy_prop_vars, random_locals_check());
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
  }
}

// -----------------------------------------------------------------------------
// Dead variable writes

TEST(DeadWriteVars, SameBlockCases)
{
  struct Case {
    const char *name;
    std::function<void(vars_shader &)> build;
    size_t stores, copies;
  };
  const Case cases[] = {
      {"a covering store removes the first",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         // Mask 0x3 lies within the later full mask 0xf and nothing reads in between, so this
         // store is dead.
         s.store(s.var(v), s.in(0, 4), 0x3);
         s.store(s.var(v), s.in(1, 4));
         s.out(0, s.load(s.var(v)));
       },
       1, 0},
      {"a partial overwrite keeps both",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(0, 4), 0x3);
         // Overwrites y but not x: of the first mask 0x3 the part 0x1 is still needed, so both
         // stores stay.
         s.store(s.var(v), s.in(1, 4), 0x6);
         s.out(0, s.load(s.var(v)));
       },
       2, 0},
      {"an element store then the whole vector",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         // An element store counts as one bit of its vector, here 0x2. The full store after it
         // covers that bit, so this one goes.
         s.store(s.elem(s.var(v), 1), s.in(0));
         s.store(s.var(v), s.in(1, 4));
         s.out(0, s.load(s.var(v)));
       },
       1, 0},
      {"the whole vector then an element",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(4));
         s.store(s.var(v), s.in(1, 4));
         // The reverse order of the case above. It covers only 0x2 of the full mask, leaving 0xd
         // alive, so neither store can go.
         s.store(s.elem(s.var(v), 1), s.in(0));
         s.out(0, s.load(s.var(v)));
       },
       2, 0},
      {"an aliasing load keeps the store",
       [](vars_shader &s) {
         pyr_variable *a = s.local(uarr(uvec(1), 4), "a");
         s.store(s.elem(s.var(a), 1), s.in(0));
         // The index may be 1 at run time, so this load can read the first store's value and keeps
         // it alive.
         s.out(1, s.load(s.elem(s.var(a), pyr_iand_imm(&s.b, s.lid(), 3))));
         s.store(s.elem(s.var(a), 1), s.in(2));
         s.out(0, s.load(s.elem(s.var(a), 1)));
       },
       2, 0},
      {"a load that cannot alias does not",
       [](vars_shader &s) {
         pyr_variable *a = s.local(uarr(uvec(1), 4), "a");
         s.store(s.elem(s.var(a), 0), s.in(3));
         s.store(s.elem(s.var(a), 1), s.in(0));
         // Elements 0 and 1 are told apart by their constants, so this load does not protect the
         // first store to a[1]. What remains is the store to a[0] and the second one to a[1].
         s.out(1, s.load(s.elem(s.var(a), 0)));
         s.store(s.elem(s.var(a), 1), s.in(2));
         s.out(0, s.load(s.elem(s.var(a), 1)));
       },
       2, 0},
      {"a volatile store is kept and counts as a read",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(1));
         s.store(s.var(v), s.in(0));
         // Although the first store is completely overwritten it survives, since a volatile store
         // counts as a read of what came before. The second volatile store does not remove the
         // first either, so all three remain.
         s.store(s.var(v), s.in(1), 0, ACCESS_VOLATILE);
         s.store(s.var(v), s.in(2), 0, ACCESS_VOLATILE);
         s.out(0, s.load(s.var(v)));
       },
       3, 0},
      {"a copy onto itself goes, an overwritten copy too",
       [](vars_shader &s) {
         pyr_variable *a = s.local(uarr(uvec(1), 2), "a"), *b = s.local(uarr(uvec(1), 2), "b");
         s.store(s.elem(s.var(a), 0), s.in(0));
         s.store(s.elem(s.var(a), 1), s.in(1));
         // Writes what is already there and goes. Of the two equal copies into b only the later
         // one stays, and it keeps the stores to a alive by reading them.
         s.copy(s.var(a), s.var(a));
         s.copy(s.var(b), s.var(a));
         s.copy(s.var(b), s.var(a));
         s.out(0, s.load(s.elem(s.var(b), 1)));
       },
       2, 1},
      {"input and uniform loads keep nothing alive",
       [](vars_shader &s) {
         pyr_variable *v = s.local(uvec(1));
         pyr_variable *u = s.global(pyr_var_uniform, uvec(1), "u");
         s.store(s.var(v), s.in(0));
         // Sits between two stores to v. A load from storage no store can change must not make the
         // first store look needed.
         pyr_def *x = s.load(s.var(u));
         (void)x;
         s.store(s.var(v), s.in(1));
         s.out(0, s.load(s.var(v)));
       },
       1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    c.build(s);
    // The uniform case does not run in the interpreter (no such storage).
    bool runs = std::string(c.name).find("uniform") == std::string::npos;
    // As with the copy propagation cases, the case name decides whether the interpreter runs, here
    // through the word "uniform".
    run_pass(s.shader(), pyr_opt_dead_write_vars, runs ? &s.check : nullptr);
    EXPECT_EQ(s.stores(), c.stores);
    EXPECT_EQ(s.copies(), c.copies);
  }
}

// Shared memory across workgroup barriers, and at the end of the entry
// point. acq_rel = 3.
TEST(DeadWriteVars, SharedMemory)
{
  struct Case {
    const char *name;
    std::function<void(vars_shader &, pyr_variable *, pyr_variable *)> build;
    size_t stores, copies;
  };
  const Case cases[] = {
      {"overwritten between two workgroup barriers",
       [](vars_shader &s, pyr_variable *sh, pyr_variable *) {
         s.store(s.var(sh), s.in(0));
         s.barrier(3, pyr_var_mem_shared);
         // Nothing reads shared memory between the two barriers, and another invocation reading
         // the first value there would race with this store. So the first value can never be seen
         // and its store goes.
         s.store(s.var(sh), s.in(1));
         s.barrier(3, pyr_var_mem_shared);
         s.out(0, s.load(s.var(sh)));
       },
       1, 0},
      {"a shared load after the barrier keeps it, even of another variable",
       [](vars_shader &s, pyr_variable *sh, pyr_variable *other) {
         s.store(s.var(sh), s.in(0));
         s.barrier(3, pyr_var_mem_shared);
         // A load of any shared variable in this stretch stops the removal, even though other is
         // not sh, so both stores stay.
         s.out(1, s.load(s.var(other)));
         s.store(s.var(sh), s.in(1));
         s.barrier(3, pyr_var_mem_shared);
         s.out(0, s.load(s.var(sh)));
       },
       2, 0},
      {"pending at the end of the entry point",
       [](vars_shader &s, pyr_variable *sh, pyr_variable *) {
         s.out(0, s.in(0));
         // Nothing after it in the entry point can read shared memory, whose contents end with the
         // workgroup. The store is dead, and the expected count is 0.
         s.store(s.var(sh), s.in(1));
       },
       0, 0},
      {"a shared load after it in the block keeps it",
       [](vars_shader &s, pyr_variable *sh, pyr_variable *) {
         s.store(s.var(sh), s.in(1));
         s.out(0, s.load(s.var(sh)));
       },
       1, 0},
      {"in a loop body it stays",
       [](vars_shader &s, pyr_variable *sh, pyr_variable *) {
         pyr_loop *l = pyr_push_loop(&s.b);
         // No load follows this store either, but it sits in a loop body and not in the code that
         // ends the entry point, so the pass is expected to keep it.
         s.store(s.var(sh), s.in(1));
         pyr_jump(&s.b, pyr_jump_break);
         pyr_pop_loop(&s.b, l);
         s.out(0, s.in(0));
       },
       1, 0},
      // A whole-array copy has no components to count: the barrier rule must
      // not take it for an overwritten one.
      {"an aggregate copy into shared memory passes a barrier",
       [](vars_shader &s, pyr_variable *, pyr_variable *) {
         const glsl_type *t = uarr(uvec(1), 2);
         pyr_variable *sa = s.global(pyr_var_mem_shared, t, "sa"), *la = s.local(t, "la");
         s.store(s.elem(s.var(la), 0), s.in(0));
         s.store(s.elem(s.var(la), 1), s.in(1));
         s.copy(s.var(sa), s.var(la));
         s.barrier(3, pyr_var_mem_shared);
         // The index depends on the local id, so the read may touch either element of sa. The copy
         // has to survive, and with it both stores to la that it reads.
         s.out(0, s.load(s.elem(s.var(sa), pyr_iand_imm(&s.b, pyr_iadd_imm(&s.b, s.lid(), 1), 1))));
       },
       2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    pyr_variable *sh = s.global(pyr_var_mem_shared, uvec(1), "sh");
    pyr_variable *other = s.global(pyr_var_mem_shared, uvec(1), "other");
    c.build(s, sh, other);
    run_pass(s, pyr_opt_dead_write_vars);
    EXPECT_EQ(s.stores(), c.stores);
    EXPECT_EQ(s.copies(), c.copies);
  }
}

// A call may read and write memory through the pointers it is given: the
// store before it stays, and no fact about the variable survives it.
TEST(VarPasses, CallsClobberMemory)
{
  for (bool dead_writes : {false, true}) {
    vars_shader s;
    // The callee doubles the uint its pointer parameter leads to: it both reads and writes the
    // caller's variable, with only a cast to show for it.
    pyr_function *f = pyr_function_create(s.shader(), "twice");
    f->num_params = 1;
    f->params = ralloc_array(s.shader(), pyr_parameter, 1);
    f->params[0] = {1, 32, 0, false, 0, nullptr, "p"};
    pyr_builder fb = pyr_builder_create(pyr_function_impl_create(f));
    fb.cursor = pyr_after_cf_list(&fb.impl->body);
    pyr_deref_instr *p = pyr_build_deref_cast(&fb, _pyr_build_load_param(&fb, 1, 32, {.param_idx = 0}),
                                              pyr_var_function_temp, uvec(1), 0);
    pyr_def *x = _pyr_build_load_deref(&fb, 1, 32, &p->def);
    _pyr_build_store_deref(&fb, &p->def, pyr_iadd(&fb, x, x), {.write_mask = 1});

    pyr_variable *v = s.local(uvec(1));
    // The callee reads this value, so removing the store would make it double something undefined.
    // It has to stay even though the caller itself does not load v before the call.
    s.store(s.var(v), s.in(0));
    pyr_call_instr *call = pyr_call_instr_create(s.shader(), f);
    call->params[0] = pyr_src_for_ssa(&s.var(v)->def);
    pyr_builder_instr_insert(&s.b, &call->instr);
    // Has to give 2 * in(0). Forwarding the value stored before the call would give in(0), which
    // the comparison in the interpreter catches.
    s.out(0, s.load(s.var(v)));
    // Gives the dead-write pass a full overwrite to work with. With it the shader holds three
    // stores and each is needed: in(0) by the call, the callee's by the load above, and this one
    // by the load below.
    if (dead_writes)
      s.store(s.var(v), s.in(1));
    s.out(1, s.load(s.var(v)));
    run_pass(s, dead_writes ? pyr_opt_dead_write_vars : pyr_opt_copy_prop_vars);
    EXPECT_EQ(s.stores(), dead_writes ? 3u : 2u); // the callee's store included
  }
}

TEST(DeadWriteVars, RandomLocalsKeepTheirOutputs)
{
  // Uses the same seeds and generator settings as the copy propagation test, so a seed that fails
  // in both points at the same shader.
  for (unsigned seed = 1; seed <= 24; seed++) {
    std::mt19937 rng(seed);
    SsaShader s(4);
    RandomLocals(s, rng, seed % 2).build();
    pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, pyr_opt_dead_write_vars, random_locals_check());
    EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << "seed " << seed << ": " << r.report;
  }
}

// -----------------------------------------------------------------------------
// Array-copy detection

// Element copies of B into function-local A, in a table of variations; only
// a complete, in-order run with nothing in between gives one wildcard copy.
TEST(FindArrayCopies, ElementRuns)
{
  struct Case {
    const char *name;
    unsigned length;
    std::vector<int> order;     // element indices written, in order
    int extra_a_write = -1;     // before this element, store to A[0]
    int b_write = -1;           // before this element, store to B[0]
    bool copy_elements = false; // copy_deref instead of load + store
    bool expected;
  };
  const Case cases[] = {
      {"in order", 4, {0, 1, 2, 3}, -1, -1, false, true},
      {"through copy_deref", 4, {0, 1, 2, 3}, -1, -1, true, true},
      {"out of order", 4, {0, 2, 1, 3}, -1, -1, false, false},
      {"a gap", 4, {0, 1, 3}, -1, -1, false, false},
      {"length 1", 1, {0}, -1, -1, false, false},
      {"another write of A in between", 4, {0, 1, 2, 3}, 2, -1, false, false},
      {"B written after its first read", 4, {0, 1, 2, 3}, -1, 2, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    const glsl_type *t = uarr(uvec(2), c.length);
    pyr_variable *a = s.local(t, "a"), *b = s.local(t, "b");
    // b is filled before the run starts, so these stores do not interrupt it.
    for (unsigned k = 0; k < c.length; k++)
      s.store(s.elem(s.var(b), k), s.in(k, 2));
    // Loaded ahead of the run, so the extra writes below put nothing but a store between the
    // elements.
    pyr_def *keep = s.in(7, 2);
    for (int k : c.order) {
      // At element 2 this replaces a[0], which was already copied. A whole-array copy placed at
      // the end of the run would put b[0] back and lose the new value.
      if (k == c.extra_a_write)
        s.store(s.elem(s.var(a), 0), keep);
      // b[0] changes after a[0] took its old value. Copying all of b at the end would give a[0]
      // the new one, so the run must be rejected.
      if (k == c.b_write)
        s.store(s.elem(s.var(b), 0), keep);
      if (c.copy_elements)
        s.copy(s.elem(s.var(a), unsigned(k)), s.elem(s.var(b), unsigned(k)));
      else
        s.store(s.elem(s.var(a), unsigned(k)), s.load(s.elem(s.var(b), unsigned(k))));
    }
    for (unsigned k = 0; k < c.length; k++)
      s.out(k, s.load(s.elem(s.var(a), k)));
    size_t before = s.copies();
    EXPECT_EQ(run_pass(s, pyr_opt_find_array_copies), c.expected);
    // The pass adds a wildcard copy and leaves the element writes where they are; clearing those
    // is left to other passes. With copy_deref elements of length 4 the count goes from 4 to 5.
    EXPECT_EQ(s.copies(), before + (c.expected ? 1 : 0));
    if (c.expected) {
      // The new copy comes after the last element write, so it is the last one in the shader.
      pyr_intrinsic_instr *cp = shader_intrinsics(s.shader(), pyr_intrinsic_copy_deref).back();
      pyr_deref_instr *dst = pyr_src_as_deref(cp->src[0]), *src = pyr_src_as_deref(cp->src[1]);
      EXPECT_EQ(dst->deref_type, pyr_deref_type_array_wildcard);
      EXPECT_EQ(src->deref_type, pyr_deref_type_array_wildcard);
      EXPECT_EQ(pyr_deref_instr_parent(dst)->var, a);
      EXPECT_EQ(pyr_deref_instr_parent(src)->var, b);
    }
    // Checked whether or not a copy was found: the pass may not leave instruction indices marked
    // as valid behind it.
    EXPECT_FALSE(s.impl()->valid_metadata & pyr_metadata_instr_index);
  }
}

// A[i].v from B[i].v copies the member through the wildcard deref.
TEST(FindArrayCopies, StructMembers)
{
  vars_shader s;
  glsl_struct_field f[2] = {};
  f[0].type = uvec(1);
  f[0].name = "u";
  f[1].type = uvec(2);
  f[1].name = "v";
  // Zero would read as an explicit location and offset, so both are set to -1, meaning none was
  // given.
  for (auto &x : f)
    x.location = x.offset = -1;
  const glsl_type *st = glsl_struct_type(f, 2, "S", false), *t = uarr(st, 3);
  pyr_variable *a = s.local(t, "a"), *b = s.local(t, "b");
  // Only member v is ever written; u stays undefined in both arrays, so the pass may not turn the
  // run into a copy of whole structs.
  for (unsigned k = 0; k < 3; k++)
    s.store(s.member(s.elem(s.var(b), k), 1), s.in(k, 2));
  for (unsigned k = 0; k < 3; k++)
    s.store(s.member(s.elem(s.var(a), k), 1), s.load(s.member(s.elem(s.var(b), k), 1)));
  for (unsigned k = 0; k < 3; k++)
    s.out(k, s.load(s.member(s.elem(s.var(a), k), 1)));
  EXPECT_TRUE(run_pass(s, pyr_opt_find_array_copies));
  pyr_intrinsic_instr *cp = shader_intrinsics(s.shader(), pyr_intrinsic_copy_deref).at(0);
  pyr_deref_instr *dst = pyr_src_as_deref(cp->src[0]);
  // The copy has the form a[*].v: the wildcard takes the place of the varying index and the
  // constant member below it is kept.
  ASSERT_EQ(dst->deref_type, pyr_deref_type_struct);
  EXPECT_EQ(dst->strct.index, 1u);
  EXPECT_EQ(pyr_deref_instr_parent(dst)->deref_type, pyr_deref_type_array_wildcard);
}

// Nested arrays: a run along the inner level of one row copies that row.
TEST(FindArrayCopies, InnerLevelOfNestedArrays)
{
  vars_shader s;
  const glsl_type *t = uarr(uarr(uvec(1), 3), 2);
  pyr_variable *a = s.local(t, "a"), *b = s.local(t, "b");
  // Only row 1 is used. The outer index is constant over the run and the inner one counts 0, 1, 2,
  // so the wildcard belongs at the inner level.
  for (unsigned k = 0; k < 3; k++)
    s.store(s.elem(s.elem(s.var(b), 1), int(k)), s.in(k));
  for (unsigned k = 0; k < 3; k++)
    s.store(s.elem(s.elem(s.var(a), 1), int(k)), s.load(s.elem(s.elem(s.var(b), 1), int(k))));
  for (unsigned k = 0; k < 3; k++)
    s.out(k, s.load(s.elem(s.elem(s.var(a), 1), int(k))));
  EXPECT_TRUE(run_pass(s, pyr_opt_find_array_copies));
  pyr_intrinsic_instr *cp = shader_intrinsics(s.shader(), pyr_intrinsic_copy_deref).at(0);
  for (pyr_deref_instr *d : {pyr_src_as_deref(cp->src[0]), pyr_src_as_deref(cp->src[1])}) {
    ASSERT_EQ(d->deref_type, pyr_deref_type_array_wildcard);
    pyr_deref_instr *row = pyr_deref_instr_parent(d);
    ASSERT_EQ(row->deref_type, pyr_deref_type_array);
    // Both sides of the copy must still name row 1. A wildcard at the outer level would also
    // overwrite row 0 of a.
    EXPECT_EQ(pyr_src_as_uint(row->arr.index), 1u);
  }
}

// Writes before a run, an aggregate written after its element was read, and
// a source loaded in another block all prevent the copy.
TEST(FindArrayCopies, NoCopyWhenTheValuesMayDiffer)
{
  enum Kind { reset_rule, aggregate_write, load_in_other_block };
  for (Kind k : {reset_rule, aggregate_write, load_in_other_block}) {
    vars_shader s;
    const glsl_type *t = uarr(uvec(1), 2);
    pyr_variable *a = s.local(t, "a"), *b = s.local(t, "b"), *c = s.local(t, "c");
    s.store(s.elem(s.var(b), 0), s.in(0));
    s.store(s.elem(s.var(b), 1), s.in(1));
    s.store(s.elem(s.var(c), 0), s.in(2));
    s.store(s.elem(s.var(c), 1), s.in(3));
    // Read before anything that can come in between, so first holds the original b[0] whatever
    // happens to b later.
    pyr_def *first = s.load(s.elem(s.var(b), 0));
    if (k == load_in_other_block) {
      pyr_if *nif = pyr_push_if(&s.b, s.cond());
      // The if is empty, but it ends the block: the load of b[0] above and the stores to a now lie
      // in different blocks.
      pyr_pop_if(&s.b, nif);
    }
    // Starts with element 1 before the run has written element 0. The pass gives up here, although
    // the later stores replace this value.
    if (k == reset_rule)
      s.store(s.elem(s.var(a), 1), s.in(4));
    s.store(s.elem(s.var(a), 0), first);
    // b now holds the values of c, while a[0] is about to keep or already has the old b[0], in(0).
    // Copying b at the end would put in(2) there instead.
    if (k == aggregate_write)
      s.copy(s.var(b), s.var(c));
    s.store(s.elem(s.var(a), 1), s.load(s.elem(s.var(b), 1)));
    s.out(0, s.load(s.elem(s.var(a), 0)));
    s.out(1, s.load(s.elem(s.var(a), 1)));
    size_t before = s.copies();
    EXPECT_FALSE(run_pass(s, pyr_opt_find_array_copies)) << k;
    EXPECT_EQ(s.copies(), before) << k;
  }
}

// -----------------------------------------------------------------------------
// Store combining

TEST(CombineStores, Cases)
{
  struct Case {
    const char *name;
    std::function<void(vars_shader &, pyr_variable *)> build;
    size_t stores;
    // Mask of the last deref store left in the shader. It shows which components were gathered
    // into it, which the count alone would not.
    uint32_t last_mask;
  };
  const Case cases[] = {
      {"three element stores become one",
       [](vars_shader &s, pyr_variable *v) {
         s.store(s.var(v), s.in(7, 4));
         // The load separates the full store from the element stores after it, so the three
         // combine among themselves into mask 0x7 and do not merge into the full store.
         s.out(7, s.load(s.var(v)));
         s.store(s.elem(s.var(v), 0), s.in(0));
         s.store(s.elem(s.var(v), 1), s.in(1));
         s.store(s.elem(s.var(v), 2), s.in(2));
         s.out(0, s.load(s.var(v)));
       },
       2, 0x7},
      {"masked whole-vector stores",
       [](vars_shader &s, pyr_variable *v) {
         s.store(s.var(v), s.in(0, 4), 0x1);
         s.store(s.var(v), s.in(1, 4), 0x2);
         // The masks 0x1, 0x2 and 0x4 add up to 0x7. The combined value has to take x from in(0),
         // y from in(1) and z from in(2); the load checks y.
         s.store(s.var(v), s.in(2, 4), 0x4);
         s.out(0, s.load(s.elem(s.var(v), 1)));
       },
       1, 0x7},
      {"the same component twice",
       [](vars_shader &s, pyr_variable *v) {
         s.store(s.elem(s.var(v), 1), s.in(0));
         // The later store wins: one store of in(1) remains, with the bit of component 1, 0x2.
         s.store(s.elem(s.var(v), 1), s.in(1));
         s.out(0, s.load(s.elem(s.var(v), 1)));
       },
       1, 0x2},
      {"a load in between combines what came before",
       [](vars_shader &s, pyr_variable *v) {
         s.store(s.elem(s.var(v), 0), s.in(0));
         s.store(s.elem(s.var(v), 1), s.in(1));
         // Needs components 0 and 1 in memory, so they are written out before it as one store with
         // mask 0x3. The two stores after it form a second group, 0x4 and 0x8, giving 0xc.
         s.out(0, s.load(s.var(v)));
         s.store(s.elem(s.var(v), 2), s.in(2));
         s.store(s.elem(s.var(v), 3), s.in(3));
         s.out(1, s.load(s.var(v)));
       },
       2, 0xc},
      // The last element store stands alone and becomes a masked store of
      // the vector.
      {"a volatile store in between",
       [](vars_shader &s, pyr_variable *v) {
         s.store(s.elem(s.var(v), 0), s.in(0));
         // A volatile store is neither merged nor moved across, so the stores on its two sides
         // cannot join and three remain.
         s.store(s.var(v), s.in(1, 4), 0x2, ACCESS_VOLATILE);
         s.store(s.elem(s.var(v), 2), s.in(2));
         s.out(0, s.load(s.var(v)));
       },
       3, 0x4},
      {"an element past the vector goes",
       [](vars_shader &s, pyr_variable *v) {
         s.store(s.var(v), s.in(0, 4));
         // A uvec4 ends at element 3, so this store is dropped and the full one keeps mask 0xf.
         s.store(s.elem(s.var(v), 6), s.in(1));
         s.out(0, s.load(s.var(v)));
       },
       1, 0xf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vars_shader s;
    pyr_variable *v = s.local(uvec(4));
    c.build(s, v);
    // The pass takes the variable modes to work on as a second argument; the lambda fixes them so
    // that it fits run_pass.
    run_pass(s, [](pyr_shader *sh) { return pyr_opt_combine_stores(sh, pyr_var_all); });
    EXPECT_EQ(s.stores(), c.stores);
    auto st = shader_intrinsics(s.shader(), pyr_intrinsic_store_deref);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(write_mask(st.back()), c.last_mask);
  }
}

TEST(CombineStores, OtherModesUntouched)
{
  vars_shader s;
  pyr_variable *v = s.local(uvec(4));
  s.store(s.elem(s.var(v), 0), s.in(0));
  s.store(s.elem(s.var(v), 1), s.in(1));
  s.out(0, s.load(s.var(v)));
  // v is a function-local variable and only shared memory is asked for, so two stores that would
  // otherwise combine must be left alone and no progress reported.
  EXPECT_FALSE(run_pass(s, [](pyr_shader *sh) { return pyr_opt_combine_stores(sh, pyr_var_mem_shared); }));
  EXPECT_EQ(s.stores(), 2u);
}

// -----------------------------------------------------------------------------
// Splitting

const glsl_type *block_type(bool named)
{
  glsl_struct_field f[2] = {};
  f[0].type = glsl_vec_type(4);
  f[0].name = named ? "position" : "";
  f[1].type = glsl_vec_type(1);
  f[1].name = named ? "psize" : "";
  for (auto &x : f)
    x.location = x.offset = -1;
  return glsl_interface_type(f, 2, GLSL_INTERFACE_PACKING_STD140, false, "PerVertex");
}

TEST(SplitPerMemberStructs, NamesTypesAndDerefs)
{
  struct Case {
    bool array, named;
    const char *names[2];
  };
  for (Case c : {Case{false, true, {"out.position", "out.psize"}}, Case{true, true, {"out[*].position", "out[*].psize"}},
                 Case{false, false, {"out.@0", "out.@1"}}}) {
    vars_shader s(ZUNA_SHADER_GEOMETRY);
    const glsl_type *block = block_type(c.named);
    pyr_variable *out = s.global(pyr_var_shader_out, c.array ? uarr(block, 3) : block, "out");
    out->interface_type = block;
    out->num_members = 2;
    // The member data is allocated under the shader, so it lives as long as the variable that
    // points to it and needs no separate release.
    out->members = ralloc_array(s.shader(), pyr_variable_data, 2);
    // Each member starts from the variable's own data and then gets its own location, 5 and 6.
    // After the split, those numbers show that every new variable took its data from the matching
    // member.
    for (unsigned i = 0; i < 2; i++) {
      out->members[i] = out->data;
      out->members[i].location = int32_t(5 + i);
    }
    pyr_deref_instr *base = s.var(out);
    // Makes the stores go to out[2].position and out[2].psize. The split has to move the index
    // behind the new variable, giving an element 2 of each member's own array.
    if (c.array)
      base = s.elem(base, 2);
    s.store(s.member(base, 0), pyr_imm_zero(&s.b, 4, 32));
    s.store(s.member(base, 1), pyr_imm_float(&s.b, 1.0f));
    EXPECT_TRUE(run_pass(s.shader(), pyr_split_per_member_structs, nullptr));
    std::vector<pyr_variable *> vars;
    pyr_foreach_shader_variable(v, s.shader()) vars.push_back(v);
    // Two variables in all, so the original block variable must be gone from the shader.
    ASSERT_EQ(vars.size(), 2u);
    for (unsigned i = 0; i < 2; i++) {
      EXPECT_STREQ(vars[i]->name, c.names[i]);
      EXPECT_EQ(vars[i]->data.location, int32_t(5 + i));
      EXPECT_EQ(vars[i]->interface_type, glsl_get_struct_field(block, i));
      const glsl_type *mt = glsl_get_struct_field(block, i);
      // The array level moves from the block to the member: three blocks with a vec4 become a vec4
      // array of length 3.
      EXPECT_EQ(vars[i]->type, c.array ? uarr(mt, 3) : mt);
    }
    auto st = shader_intrinsics(s.shader(), pyr_intrinsic_store_deref);
    for (unsigned i = 0; i < 2; i++) {
      // The stores keep the order they were built in, so store i belongs to member i.
      pyr_deref_instr *d = pyr_src_as_deref(st[i]->src[0]);
      if (c.array) {
        ASSERT_EQ(d->deref_type, pyr_deref_type_array);
        EXPECT_EQ(pyr_src_as_uint(d->arr.index), 2u);
        d = pyr_deref_instr_parent(d);
      }
      ASSERT_EQ(d->deref_type, pyr_deref_type_var);
      EXPECT_EQ(d->var, vars[i]);
    }
  }
}

TEST(SplitPerMemberStructs, NothingToSplit)
{
  vars_shader s;
  s.global(pyr_var_shader_out, glsl_vec_type(4), "o");
  // An output that is a plain vec4 without per-member data gives the pass nothing to do, and it
  // has to say so.
  EXPECT_FALSE(pyr_split_per_member_structs(s.shader()));
}

// Aggregate copies become leaf copies, array and matrix levels through
// wildcards; the interpreter runs both forms.
TEST(SplitVarCopies, Leaves)
{
  glsl_struct_field f[2] = {};
  f[0].type = uvec(4);
  f[0].name = "v";
  f[1].type = uarr(uvec(1), 3);
  f[1].name = "a";
  for (auto &x : f)
    x.location = x.offset = -1;
  const glsl_type *st = glsl_struct_type(f, 2, "S", false);
  // A 3 by 3 float matrix. Its columns are reached like array elements, each a vec3.
  const glsl_type *mat3 = glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 3, 0, false, 0);
  {
    vars_shader s;
    pyr_variable *x = s.local(st, "x"), *y = s.local(st, "y");
    s.store(s.member(s.var(y), 0), s.in(0, 4));
    for (unsigned k = 0; k < 3; k++)
      s.store(s.elem(s.member(s.var(y), 1), k), s.in(1 + k));
    // One copy of the struct is expected to become two: x.v from y.v, and x.a[*] from y.a[*],
    // where the wildcard stands for all three elements.
    s.copy(s.var(x), s.var(y));
    s.out(0, s.load(s.member(s.var(x), 0)));
    s.out(1, s.load(s.elem(s.member(s.var(x), 1), 2)));
    EXPECT_TRUE(run_pass(s, pyr_split_var_copies));
    auto cps = shader_intrinsics(s.shader(), pyr_intrinsic_copy_deref);
    ASSERT_EQ(cps.size(), 2u);
    pyr_deref_instr *d0 = pyr_src_as_deref(cps[0]->src[0]), *d1 = pyr_src_as_deref(cps[1]->src[0]);
    EXPECT_EQ(d0->deref_type, pyr_deref_type_struct);
    EXPECT_EQ(d0->type, uvec(4));
    EXPECT_EQ(d1->deref_type, pyr_deref_type_array_wildcard);
    EXPECT_EQ(pyr_deref_instr_parent(d1)->strct.index, 1u);
  }
  {
    vars_shader s;
    pyr_variable *x = s.local(mat3, "x"), *y = s.local(mat3, "y");
    for (unsigned k = 0; k < 3; k++)
      s.store(s.elem(s.var(y), k), pyr_u2f32(&s.b, s.in(k, 3)));
    // The matrix copy becomes a single copy of columns, x[*] from y[*] with type vec3; the vectors
    // are not taken apart further.
    s.copy(s.var(x), s.var(y));
    s.out(0, pyr_f2u32(&s.b, s.load(s.elem(s.var(x), 2))));
    EXPECT_TRUE(run_pass(s, pyr_split_var_copies));
    auto cps = shader_intrinsics(s.shader(), pyr_intrinsic_copy_deref);
    ASSERT_EQ(cps.size(), 1u);
    pyr_deref_instr *d = pyr_src_as_deref(cps[0]->src[0]);
    EXPECT_EQ(d->deref_type, pyr_deref_type_array_wildcard);
    EXPECT_EQ(d->type, glsl_vec_type(3));
  }
  {
    // Copies of vectors are re-emitted as they were, and still count.
    vars_shader s;
    pyr_variable *x = s.local(uvec(2), "x"), *y = s.local(uvec(2), "y");
    s.store(s.var(y), s.in(0, 2));
    s.copy(s.var(x), s.var(y));
    // True is expected although there is still one copy and it still copies the same vector. The
    // result is therefore no sign that another run would find less to do.
    EXPECT_TRUE(pyr_split_var_copies(s.shader()));
    EXPECT_PYR_VALID(s.shader());
    EXPECT_EQ(s.copies(), 1u);
  }
}

// -----------------------------------------------------------------------------
// Random shaders with copies

// Two uint[4] arrays and two uvec4s written element by element, whole,
// through copies (whole and wildcard) and masked stores, inside nested ifs
// and counted loops; every element ends in the output buffer.
struct random_copies {
  // Held by reference, so the shader must outlive the generator. The test makes the generator as a
  // temporary that is gone after build(), leaving its work in s.
  vars_shader &s;
  std::mt19937 rng;
  pyr_variable *arr[2], *vec[2];
  // Values that may be used at the builder's cursor. Anything made inside a branch or loop body
  // has to be taken out again on leaving it, since it does not dominate the code that follows.
  std::vector<pyr_def *> pool;

  random_copies(vars_shader &sh, unsigned seed) : s(sh), rng(seed)
  {
    arr[0] = s.local(uarr(uvec(1), 4), "a");
    arr[1] = s.local(uarr(uvec(1), 4), "b");
    vec[0] = s.local(uvec(4), "v");
    vec[1] = s.local(uvec(4), "w");
  }
  // Gives 0 to n - 1, so n must be at least 1. The standard does not fix how the distribution uses
  // the generator, so a seed stands for one particular shader only with a given toolchain.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
  // Needs a filled pool; build() puts five values in before the first call.
  pyr_def *any() { return pool[pick(unsigned(pool.size()))]; }
  pyr_deref_instr *element(unsigned which)
  {
    pyr_deref_instr *a = s.var(arr[which]);
    // Four times out of five the index is a constant, otherwise a random value masked to 0 to 3.
    // Both stay inside the array of 4, and the mix gives the passes locations they can tell apart
    // and ones they cannot.
    return pick(5) ? s.elem(a, int(pick(4))) : s.elem(a, pyr_iand_imm(&s.b, any(), 3));
  }
  void statement(unsigned depth)
  {
    // Choices 10 and 11, the if and the loop, are open only at depths 0 and 1. Control flow
    // therefore nests at most two levels and the recursion through block() ends.
    switch (pick(depth < 2 ? 12 : 10)) {
    case 0: s.store(element(pick(2)), any()); break;
    case 1: pool.push_back(s.load(element(pick(2)))); break;
    case 2: {
      unsigned k = pick(4);
      unsigned from = pick(2);
      // Copies one element to the same index of the other array through a load and a store, the
      // kind of step that array-copy detection looks for.
      s.store(s.elem(s.var(arr[1 - from]), int(k)), s.load(s.elem(s.var(arr[from]), int(k))));
      break;
    }
    case 3: {
      unsigned d = pick(2);
      s.copy(s.var(arr[d]), s.var(arr[1 - d]));
      break;
    }
    case 4: {
      unsigned d = pick(2);
      // Has the same effect as the whole-array copy in the case before, but through wildcard
      // derefs, so the passes meet both spellings.
      s.copy(pyr_build_deref_array_wildcard(&s.b, s.var(arr[d])),
             pyr_build_deref_array_wildcard(&s.b, s.var(arr[1 - d])));
      break;
    }
    // The mask runs from 1 to 15. It may not be 0, which store() would take as a full mask.
    case 5: s.store(s.var(vec[pick(2)]), s.vec({any(), any(), any(), any()}), 1 + pick(15)); break;
    // The index may be 4, one past the end of the uvec4, so the passes also meet stores without
    // effect. The loads in the next case stay within 0 to 3, as an undefined value could not be
    // compared.
    case 6: s.store(s.elem(s.var(vec[pick(2)]), int(pick(5))), any()); break;
    case 7: pool.push_back(s.load(s.elem(s.var(vec[pick(2)]), int(pick(4))))); break;
    case 8: {
      unsigned d = pick(2);
      s.copy(s.var(vec[d]), s.var(vec[1 - d]));
      break;
    }
    case 9: pool.push_back(pyr_iadd(&s.b, any(), pyr_channel(&s.b, s.load(s.var(vec[pick(2)])), pick(4)))); break;
    case 10: {
      size_t keep = pool.size();
      pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, any(), 1), s.imm(0)));
      block(depth + 1);
      // Values from the then side do not exist on the else side, so the pool goes back to its size
      // before the if; the same happens again before the code after it.
      pool.resize(keep);
      pyr_push_else(&s.b, nif);
      block(depth + 1);
      pool.resize(keep);
      pyr_pop_if(&s.b, nif);
      break;
    }
    case 11: {
      size_t keep = pool.size();
      pyr_variable *i = s.local(uvec(1), "i");
      s.store(s.var(i), s.imm(0));
      // Taken before the loop and at most 3, so the bound does not change while the loop runs and
      // the body is entered at most three times.
      pyr_def *bound = pyr_iand_imm(&s.b, any(), 3);
      pyr_loop *loop = pyr_push_loop(&s.b);
      pyr_def *iv = s.load(s.var(i));
      pyr_if *done = pyr_push_if(&s.b, pyr_uge(&s.b, iv, bound));
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, done);
      // Pushed after the exit test and removed with the rest of the body's values, so the
      // statements inside can use the counter as an ordinary value.
      pool.push_back(iv);
      block(depth + 1);
      pool.resize(keep);
      // Reads the counter again and does not reuse iv, which gives copy propagation another load
      // to replace. The random statements only write arr and vec, never i, so the loop is sure to
      // end.
      s.store(s.var(i), pyr_iadd_imm(&s.b, s.load(s.var(i)), 1));
      pyr_pop_loop(&s.b, loop);
      break;
    }
    }
  }
  void block(unsigned depth)
  {
    // One to five statements, so a branch or a loop body is never left without any.
    for (unsigned n = 1 + pick(5); n--;)
      statement(depth);
  }
  void build()
  {
    // The pool starts with values known only at run time, four input channels and the local id, so
    // the passes cannot fold the shader to constants.
    pyr_def *in = s.in(0, 4);
    for (unsigned k = 0; k < 4; k++)
      pool.push_back(pyr_channel(&s.b, in, k));
    pool.push_back(s.lid());
    // Writes every element and vector before the random part starts, so no later load reads
    // something undefined and any difference in the outputs is due to the pass.
    for (unsigned w = 0; w < 2; w++) {
      for (unsigned k = 0; k < 4; k++)
        s.store(s.elem(s.var(arr[w]), int(k)), any());
      s.store(s.var(vec[w]), s.vec({any(), any(), any(), any()}));
    }
    block(0);
    // Arrays go to outputs 0 and 1 and vectors to 2 and 3. Reading everything at the end makes a
    // wrongly removed or misplaced write to any element show.
    for (unsigned w = 0; w < 2; w++) {
      pyr_def *e[4];
      for (unsigned k = 0; k < 4; k++)
        e[k] = s.load(s.elem(s.var(arr[w]), int(k)));
      s.out(w, pyr_vec(&s.b, e, 4));
      s.out(2 + w, s.load(s.var(vec[w])));
    }
  }
};

TEST(VarPasses, RandomCopiesKeepTheirOutputs)
{
  // Six entries: each pass alone, then all of them in turn, where one pass works on what another
  // left behind.
  const std::pair<const char *, pyr_interp_pass> passes[] = {
      {"copy_prop_vars", pyr_opt_copy_prop_vars},
      {"dead_write_vars", pyr_opt_dead_write_vars},
      {"find_array_copies", pyr_opt_find_array_copies},
      {"combine_stores", [](pyr_shader *s) { return pyr_opt_combine_stores(s, pyr_var_all); }},
      {"split_var_copies", pyr_split_var_copies},
      {"variable passes in turn",
       [](pyr_shader *s) {
         bool p = false;
         // Three rounds let the results of a later pass, such as the leaf copies from the split,
         // feed the earlier ones again.
         for (unsigned round = 0; round < 3; round++) {
           p |= pyr_opt_find_array_copies(s);
           p |= pyr_opt_copy_prop_vars(s);
           p |= pyr_opt_dead_write_vars(s);
           p |= pyr_split_var_copies(s);
           p |= pyr_opt_combine_stores(s, pyr_var_all);
         }
         return p;
       }},
  };
  for (unsigned seed = 1; seed <= 40; seed++) {
    for (const auto &[name, pass] : passes) {
      vars_shader s;
      // The shader is built anew from the seed for every pass, as a pass changes the shader it is
      // given.
      random_copies(s, seed).build();
      // Checks the generator's own output first, so that an invalid shader is not blamed on the
      // pass.
      ASSERT_PYR_VALID(s.shader());
      pyr_interp_check_result r = pyr_interp_check_pass(s.shader(), pass, s.check);
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << name << ", seed " << seed << ": " << r.report;
    }
  }
}

// -----------------------------------------------------------------------------
// The passes together

// Each pass, the driver's order of them, and the optimization loop keep the
// outputs of random shaders over local variables; the loop reaches a fixed
// point.
TEST(VarPasses, RandomLocalsThroughSequences)
{
  // Copy propagation and dead writes alone have tests with this generator above, so the table
  // holds the other two passes and the longer sequences.
  const std::pair<const char *, pyr_interp_pass> passes[] = {
      {"find array copies", pyr_opt_find_array_copies},
      {"combine stores", [](pyr_shader *s) { return pyr_opt_combine_stores(s, pyr_var_all); }},
      {"driver sequence",
       [](pyr_shader *s) {
         bool p = pyr_opt_find_array_copies(s);
         p |= pyr_opt_copy_prop_vars(s);
         p |= pyr_split_var_copies(s);
         // Runs again after the split, when an aggregate copy has become copies of vectors that
         // this pass can match with single loads.
         p |= pyr_opt_copy_prop_vars(s);
         p |= pyr_opt_combine_stores(s, pyr_var_all);
         p |= pyr_remove_dead_variables(s, pyr_var_function_temp, nullptr);
         return p;
       }},
      {"optimization loop", [](pyr_shader *s) { return pyr_test_optimize_loop(s) > 1; }},
  };
  for (unsigned seed = 1; seed <= 16; seed++) {
    for (const auto &[name, pass] : passes) {
      // Seeded again for each entry, so every sequence starts from the same shader.
      std::mt19937 rng(seed);
      SsaShader s(4);
      RandomLocals(s, rng, seed % 2).build();
      pyr_interp_check_result r = pyr_interp_check_pass(s.b.shader, pass, random_locals_check());
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed) << name << ", seed " << seed << ": " << r.report;
      // Runs the loop on the shader that the pass under test has already changed. The count must
      // stay below 100, so passes that keep undoing each other's work fail here.
      EXPECT_LT(pyr_test_optimize_loop(s.b.shader), 100u) << name << ", seed " << seed;
    }
  }
}

} // namespace

} // namespace pyr_opt_vars_test
