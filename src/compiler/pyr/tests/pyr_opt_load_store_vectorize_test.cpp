// The load/store vectorizer on small fixtures: which pairs merge, the shape
// of the merged access, and the bytes it reads or writes (checked by the
// interpreter wherever the fixture runs).
#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_load_store_vectorize_test {

namespace {

bool accept_all(uint32_t, uint32_t, uint32_t, uint32_t, int64_t, pyr_intrinsic_instr *, pyr_intrinsic_instr *, void *)
{
  return true;
}
bool refuse_all(uint32_t, uint32_t, uint32_t, uint32_t, int64_t, pyr_intrinsic_instr *, pyr_intrinsic_instr *, void *)
{
  return false;
}

pyr_load_store_vectorize_options options(uint32_t modes = pyr_var_mem_ssbo | pyr_var_mem_shared | pyr_var_mem_global)
{
  pyr_load_store_vectorize_options o = {};
  o.callback = accept_all;
  o.modes = modes;
  return o;
}

// Buffers and the invocation's base offset built once, as CSE leaves them.
struct vec_shader : opt_shader {
  pyr_def *in_buf, *out_buf, *base, *x16;
  vec_shader()
  {
    in_buf = buffer(0);
    out_buf = buffer(1);
    pyr_def *id = lid();
    base = pyr_imul_imm(&b, id, slots * 16);
    x16 = pyr_imul_imm(&b, id, 16);
  }
};

bool vectorize(opt_shader &s, const pyr_load_store_vectorize_options &o, bool interp = true)
{
  return run_pass(s.shader(), [&](pyr_shader *sh) { return pyr_opt_load_store_vectorize(sh, &o); },
                  interp ? &s.check : nullptr);
}

unsigned count(opt_shader &s, pyr_intrinsic_op op) { return count_instrs(s.shader(), pyr_instr_type_intrinsic, op); }

// An ssbo load of `n` 32-bit components at byte `at` of the invocation's slots.
pyr_def *load_at(vec_shader &s, unsigned at, unsigned n = 1, unsigned bits = 32, uint32_t access = 0)
{
  pyr_def *off = pyr_iadd_imm(&s.b, s.base, at);
  return _pyr_build_load_ssbo(&s.b, n, bits, s.in_buf, off, {.access = access, .align_mul = 4});
}
void store_at(vec_shader &s, unsigned at, pyr_def *v)
{
  pyr_def *off = pyr_iadd_imm(&s.b, s.base, at);
  _pyr_build_store_ssbo(&s.b, v, s.out_buf, off, {.write_mask = pyr_component_mask(v->num_components), .align_mul = 4});
}

TEST(PyrLoadStoreVectorize, RoundUpComponents)
{
  const unsigned want[] = {0, 1, 2, 3, 4, 5, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};
  for (unsigned n = 0; n < std::size(want); n++)
    EXPECT_EQ(pyr_round_up_components(n), want[n]) << n;
}

TEST(PyrLoadStoreVectorize, LoadPairs)
{
  struct load_case {
    unsigned second_at;
    bool merge;
  } cases[] = {{8, true}, {16, true}, {36, true}, {40, false}};
  for (const load_case &c : cases) {
    SCOPED_TRACE(c.second_at);
    vec_shader s;
    pyr_def *a = load_at(s, 0, 2), *b = load_at(s, c.second_at, 2);
    s.out(0, a);
    s.out(1, b);
    vectorize(s, options());
    EXPECT_EQ(count(s, pyr_intrinsic_load_ssbo), c.merge ? 1u : 2u);
  }
  // Refusing every proposal combines nothing (alignment may still improve).
  vec_shader s;
  s.out(0, pyr_iadd(&s.b, load_at(s, 0, 2), load_at(s, 8, 2)));
  pyr_load_store_vectorize_options o = options();
  o.callback = refuse_all;
  vectorize(s, o);
  EXPECT_EQ(count(s, pyr_intrinsic_load_ssbo), 2u);
}

// The driver skips the passes that read no alignment when that is all the
// pass changed: every combination, shared2 ones too, must say otherwise.
TEST(PyrLoadStoreVectorize, ReportsAlignmentOnlyProgress)
{
  struct progress_case {
    bool accept, shared2, progress, only_alignment;
  } cases[] = {
      {false, false, true, true},   // the slots' alignment written back
      {true, false, true, false},   // combined
      {false, true, true, false},   // paired into shared2
  };
  for (const progress_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.accept << c.shared2);
    vec_shader s;
    pyr_def *a, *b;
    if (c.shared2) {
      a = _pyr_build_load_shared(&s.b, 1, 32, s.x16, {.align_mul = 4});
      b = _pyr_build_load_shared(&s.b, 1, 32, pyr_iadd_imm(&s.b, s.x16, 8), {.align_mul = 4});
    } else {
      a = load_at(s, 0, 2);
      b = load_at(s, 8, 2);
    }
    s.out(0, pyr_iadd(&s.b, a, b));
    pyr_load_store_vectorize_options o = options();
    o.callback = c.accept ? accept_all : refuse_all;
    o.use_shared2 = c.shared2;
    bool only_alignment = !c.only_alignment;
    const bool progress = run_pass(
        s.shader(), [&](pyr_shader *sh) { return pyr_opt_load_store_vectorize(sh, &o, &only_alignment); },
        c.shared2 ? nullptr : &s.check);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(only_alignment, c.only_alignment);
  }
  // A second run finds nothing, of either kind.
  vec_shader s;
  s.out(0, pyr_iadd(&s.b, load_at(s, 0, 2), load_at(s, 8, 2)));
  pyr_load_store_vectorize_options o = options();
  o.callback = refuse_all;
  bool only_alignment = false;
  ASSERT_TRUE(pyr_opt_load_store_vectorize(s.shader(), &o, &only_alignment));
  EXPECT_TRUE(only_alignment);
  EXPECT_FALSE(pyr_opt_load_store_vectorize(s.shader(), &o, &only_alignment));
  EXPECT_FALSE(only_alignment);
}

TEST(PyrLoadStoreVectorize, Vec4FromTwoVec2)
{
  vec_shader s;
  pyr_def *a = load_at(s, 0, 2), *b = load_at(s, 8, 2);
  s.out(0, pyr_iadd(&s.b, a, b));
  EXPECT_TRUE(vectorize(s, options()));
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_ssbo) {
        EXPECT_EQ(pyr_instr_as_intrinsic(instr)->def.num_components, 4u);
      }
    }
  }
}

// Overlapping stores: the interpreter sees the later store's bytes win.
TEST(PyrLoadStoreVectorize, OverlappingStoresKeepLaterBytes)
{
  for (bool later_high : {true, false}) {
    vec_shader s;
    pyr_def *x = s.in(0, 2), *y = s.in(1, 2);
    store_at(s, later_high ? 0 : 4, later_high ? x : y);
    store_at(s, later_high ? 4 : 0, later_high ? y : x);
    EXPECT_TRUE(vectorize(s, options()));
    EXPECT_EQ(count(s, pyr_intrinsic_store_ssbo), 1u);
  }
}

struct cb_record {
  unsigned calls = 0;
  uint32_t bit_size = 0, components = 0;
  int64_t hole = 0;
};

TEST(PyrLoadStoreVectorize, MixedSizesReachCallbackAndRound)
{
  vec_shader s;
  pyr_def *a = load_at(s, 0, 3), *b = load_at(s, 12, 1, 16);
  s.out(0, a);
  s.out(1, pyr_u2u32(&s.b, b));
  cb_record rec;
  pyr_load_store_vectorize_options o = options();
  o.cb_data = &rec;
  o.callback = [](uint32_t, uint32_t, uint32_t bits, uint32_t n, int64_t hole, pyr_intrinsic_instr *,
                  pyr_intrinsic_instr *, void *d) {
    cb_record &r = *(cb_record *)d;
    if (!r.calls++) {
      r.bit_size = bits;
      r.components = n;
      r.hole = hole;
    }
    return true;
  };
  EXPECT_TRUE(vectorize(s, o));
  EXPECT_EQ(rec.bit_size, 16u);
  EXPECT_EQ(rec.components, 7u);
  EXPECT_EQ(rec.hole, 0);
  pyr_foreach_block(block, s.impl()) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_load_ssbo) {
        EXPECT_EQ(pyr_instr_as_intrinsic(instr)->def.num_components, 8u);
        EXPECT_EQ(pyr_instr_as_intrinsic(instr)->def.bit_size, 16u);
      }
    }
  }
}

// In a robust mode the pair must not wrap: inside one aligned block it may
// merge at once; an address that may sit at the top of the range may not.
TEST(PyrLoadStoreVectorize, RobustModes)
{
  struct robust_case {
    unsigned stride, distance;
    bool merge;
  } cases[] = {{16, 8, true}, {16, 4, true}, {4, 4, false}};
  for (const robust_case &c : cases) {
    SCOPED_TRACE(c.stride);
    vec_shader s;
    pyr_def *base = pyr_imul_imm(&s.b, s.in(0), c.stride);
    pyr_def *a = _pyr_build_load_ssbo(&s.b, 1, 32, s.in_buf, base, {.align_mul = 4});
    pyr_def *b = _pyr_build_load_ssbo(&s.b, 1, 32, s.in_buf, pyr_iadd_imm(&s.b, base, c.distance), {.align_mul = 4});
    s.out(0, pyr_iadd(&s.b, a, b));
    pyr_load_store_vectorize_options o = options();
    o.robust_modes = pyr_var_mem_ssbo;
    vectorize(s, o, false);
    // One more load reads the unknown base.
    EXPECT_EQ(count(s, pyr_intrinsic_load_ssbo), c.merge ? 2u : 3u);
  }
}

// Atomic-flagged accesses are never widened past their own sizes.
TEST(PyrLoadStoreVectorize, AtomicPairsKeepSizes)
{
  for (bool atomic : {false, true}) {
    vec_shader s;
    pyr_def *a = load_at(s, 0, 1, 32, atomic ? uint32_t(ACCESS_ATOMIC) : 0u), *b = load_at(s, 4, 1, 32, atomic ? uint32_t(ACCESS_ATOMIC) : 0u);
    s.out(0, pyr_iadd(&s.b, a, b));
    pyr_load_store_vectorize_options o = options();
    o.callback = [](uint32_t, uint32_t, uint32_t bits, uint32_t, int64_t, pyr_intrinsic_instr *, pyr_intrinsic_instr *,
                    void *) { return bits == 64; };
    vectorize(s, o);
    EXPECT_EQ(count(s, pyr_intrinsic_load_ssbo), atomic ? 2u : 1u);
  }
}

TEST(PyrLoadStoreVectorize, Shared2)
{
  struct shared2_case {
    unsigned distance;
    bool packed, st64;
    unsigned offset1;
  } cases[] = {{512, true, true, 2}, {8, true, false, 2}, {1028, false, false, 0}};
  for (const shared2_case &c : cases) {
    SCOPED_TRACE(c.distance);
    vec_shader s;
    pyr_def *x = s.x16;
    pyr_def *a = _pyr_build_load_shared(&s.b, 1, 32, x, {.align_mul = 4});
    pyr_def *b = _pyr_build_load_shared(&s.b, 1, 32, pyr_iadd_imm(&s.b, x, c.distance), {.align_mul = 4});
    s.out(0, pyr_iadd(&s.b, a, b));
    pyr_load_store_vectorize_options o = options();
    o.callback = refuse_all;
    o.use_shared2 = true;
    vectorize(s, o, false);
    ASSERT_EQ(count(s, pyr_intrinsic_load_shared2_amd), c.packed ? 1u : 0u);
    if (!c.packed)
      continue;
    pyr_foreach_block(block, s.impl()) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic || pyr_instr_as_intrinsic(instr)->intrinsic != pyr_intrinsic_load_shared2_amd)
          continue;
        pyr_intrinsic_instr *l = pyr_instr_as_intrinsic(instr);
        EXPECT_EQ(pyr_intrinsic_get(l, PYR_INTRINSIC_OFFSET1), c.offset1);
        EXPECT_EQ(bool(pyr_intrinsic_get(l, PYR_INTRINSIC_ST64)), c.st64);
      }
    }
  }
}

enum class middle { none, invocation_barrier, acquire_barrier, release_barrier, append };

// Barriers split groups only for the side they order; a shared append may
// touch any shared byte.
TEST(PyrLoadStoreVectorize, Boundaries)
{
  struct boundary_case {
    const char *name;
    middle what;
    bool loads_merge, stores_merge;
  } cases[] = {
      {"nothing", middle::none, true, true},
      {"invocation-scope barrier", middle::invocation_barrier, true, true},
      {"acquire barrier", middle::acquire_barrier, false, true},
      {"release barrier", middle::release_barrier, true, false},
      {"shared append", middle::append, false, false},
  };
  for (const boundary_case &c : cases) {
    SCOPED_TRACE(c.name);
    vec_shader s;
    pyr_def *x = s.x16;
    pyr_def *v0 = s.in(0), *v1 = s.in(1);
    pyr_def *x4 = pyr_iadd_imm(&s.b, x, 4);
    auto l0 = _pyr_build_load_shared(&s.b, 1, 32, x, {.align_mul = 4});
    _pyr_build_store_shared(&s.b, v0, pyr_iadd_imm(&s.b, x, 256), {.write_mask = 1, .align_mul = 4});
    switch (c.what) {
    case middle::none: break;
    case middle::invocation_barrier:
      _pyr_build_barrier(&s.b, {.memory_scope = SCOPE_INVOCATION, .memory_semantics = PYR_MEMORY_ACQ_REL,
                                .memory_modes = pyr_var_mem_shared});
      break;
    case middle::acquire_barrier:
      _pyr_build_barrier(&s.b, {.memory_scope = SCOPE_WORKGROUP, .memory_semantics = PYR_MEMORY_ACQUIRE,
                                .memory_modes = pyr_var_mem_shared});
      break;
    case middle::release_barrier:
      _pyr_build_barrier(&s.b, {.memory_scope = SCOPE_WORKGROUP, .memory_semantics = PYR_MEMORY_RELEASE,
                                .memory_modes = pyr_var_mem_shared});
      break;
    case middle::append: _pyr_build_shared_append_amd(&s.b, {}); break;
    }
    auto l1 = _pyr_build_load_shared(&s.b, 1, 32, x4, {.align_mul = 4});
    _pyr_build_store_shared(&s.b, v1, pyr_iadd_imm(&s.b, x, 260), {.write_mask = 1, .align_mul = 4});
    s.out(0, pyr_iadd(&s.b, l0, l1));
    vectorize(s, options(), false);
    EXPECT_EQ(count(s, pyr_intrinsic_load_shared), c.loads_merge ? 1u : 2u);
    EXPECT_EQ(count(s, pyr_intrinsic_store_shared), c.stores_merge ? 1u : 2u);
  }
}

// Global and ssbo accesses are ordered together; global pairs need global
// in the modes.
TEST(PyrLoadStoreVectorize, GlobalSharesTheSsboClass)
{
  struct global_case {
    uint32_t modes;
    bool ssbo_store_between;
    bool merge;
  } cases[] = {
      {pyr_var_mem_ssbo, false, false},
      {pyr_var_mem_ssbo | pyr_var_mem_global, false, true},
      {pyr_var_mem_ssbo | pyr_var_mem_global, true, false},
  };
  for (const global_case &c : cases) {
    vec_shader s;
    pyr_def *addr = pyr_u2u64(&s.b, pyr_imul_imm(&s.b, s.in(0), 16));
    pyr_def *a = _pyr_build_load_global(&s.b, 1, 32, addr, {.align_mul = 4});
    if (c.ssbo_store_between)
      s.out(0, s.imm(1));
    pyr_def *b = _pyr_build_load_global(&s.b, 1, 32, pyr_iadd_imm(&s.b, addr, 4), {.align_mul = 4});
    s.out(1, pyr_iadd(&s.b, a, b));
    pyr_load_store_vectorize_options o = options(c.modes);
    vectorize(s, o, false);
    EXPECT_EQ(count(s, pyr_intrinsic_load_global), c.merge ? 1u : 2u);
  }
}

// u2u64(x + k) * 4: without the no-wrap flag the additions stay in the key.
TEST(PyrLoadStoreVectorize, WideningNeedsNoWrap)
{
  for (bool nuw : {false, true}) {
    vec_shader s;
    pyr_def *x = s.in(0), *ptr = pyr_u2u64(&s.b, s.in(1));
    pyr_def *v[2];
    for (unsigned k = 1; k <= 2; k++) {
      pyr_def *sum = pyr_iadd_imm(&s.b, x, k);
      pyr_instr_as_alu(pyr_def_instr(sum))->no_unsigned_wrap = nuw;
      pyr_def *addr = pyr_iadd(&s.b, ptr, pyr_imul_imm(&s.b, pyr_u2u64(&s.b, sum), 4));
      v[k - 1] = _pyr_build_load_global(&s.b, 1, 32, addr, {.align_mul = 4});
    }
    s.out(0, pyr_iadd(&s.b, v[0], v[1]));
    vectorize(s, options(), false);
    EXPECT_EQ(count(s, pyr_intrinsic_load_global), nuw ? 1u : 2u);
  }
}

// A load at the end of a block carries into a following loop only when it
// may be reordered, or the loop does not repeat.
TEST(PyrLoadStoreVectorize, CarryIntoLoop)
{
  struct carry_case {
    bool reorderable, back_edge, merge;
  } cases[] = {{false, true, false}, {true, true, true}, {false, false, true}};
  for (const carry_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.reorderable) + std::to_string(c.back_edge));
    vec_shader s;
    const uint32_t access = c.reorderable ? ACCESS_CAN_REORDER | ACCESS_NON_WRITEABLE : 0;
    pyr_def *a = load_at(s, 0, 1, 32, access);
    pyr_def *off = pyr_iadd_imm(&s.b, s.base, 4);
    pyr_loop *loop = pyr_push_loop(&s.b);
    pyr_def *b = _pyr_build_load_ssbo(&s.b, 1, 32, s.in_buf, off, {.access = access, .align_mul = 4});
    s.out(0, pyr_iadd(&s.b, a, b));
    if (c.back_edge) {
      pyr_push_if(&s.b, pyr_ieq(&s.b, s.lid(), s.imm(100)));
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_if(&s.b, nullptr);
    } else {
      pyr_jump(&s.b, pyr_jump_break);
    }
    pyr_pop_loop(&s.b, loop);
    pyr_load_store_vectorize_options o = options();
    o.speculatable_modes = pyr_var_mem_ssbo;
    vectorize(s, o, !c.back_edge);
    EXPECT_EQ(count(s, pyr_intrinsic_load_ssbo), c.merge ? 1u : 2u);
  }
}

} // namespace

namespace {

// Deref accesses to shared arrays laid out with an explicit stride, each
// invocation owning two neighbouring elements.
struct deref_shader : opt_shader {
  pyr_def *id = lid(); // once, as CSE leaves it
  pyr_variable *var(const char *name, unsigned stride = 4, pyr_variable_mode mode = pyr_var_mem_shared)
  {
    const glsl_type *t = glsl_array_type(&glsl_type_builtin_uint, 2 * invocations, stride);
    return mode == pyr_var_function_temp ? pyr_local_variable_create(impl(), t, name)
                                         : pyr_variable_create(shader(), mode, t, name);
  }
  // Element k of the invocation's pair, or element k itself of a private array.
  pyr_deref_instr *elem(pyr_variable *v, unsigned k)
  {
    pyr_def *i = v->data.mode == pyr_var_function_temp ? imm(k) : pyr_iadd_imm(&b, pyr_imul_imm(&b, id, 2), k);
    return pyr_build_deref_array(&b, pyr_build_deref_var(&b, v), i);
  }
  pyr_def *load(pyr_variable *v, unsigned k) { return _pyr_build_load_deref(&b, 1, 32, &elem(v, k)->def); }
  void store(pyr_variable *v, unsigned k, pyr_def *x) { pyr_store_deref(&b, elem(v, k), x, 1); }
};

unsigned deref_accesses(opt_shader &s, pyr_intrinsic_op op, unsigned components)
{
  unsigned n = 0;
  for (pyr_intrinsic_instr *i : shader_intrinsics(s.shader(), op))
    n += i->num_components == components || (op == pyr_intrinsic_load_deref && i->def.num_components == components);
  return n;
}

// Neighbouring elements merge in either program order; the merged load
// reads the low element's address whichever access came first, and the
// interpreter sees the same results.
TEST(PyrLoadStoreVectorize, DerefPairs)
{
  for (pyr_variable_mode mode : {pyr_var_mem_shared, pyr_var_function_temp}) {
    for (bool high_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << mode << " " << high_first);
      deref_shader s;
      pyr_variable *a = s.var("a", 4, mode);
      pyr_def *x = s.in(0, 2);
      s.store(a, high_first ? 1 : 0, pyr_channel(&s.b, x, high_first ? 1 : 0));
      s.store(a, high_first ? 0 : 1, pyr_channel(&s.b, x, high_first ? 0 : 1));
      pyr_def *first = s.load(a, high_first ? 1 : 0), *second = s.load(a, high_first ? 0 : 1);
      s.out(0, pyr_isub(&s.b, first, pyr_imul_imm(&s.b, second, 3)));
      EXPECT_TRUE(vectorize(s, options(mode)));
      EXPECT_EQ(count(s, pyr_intrinsic_store_deref), 1u);
      EXPECT_EQ(count(s, pyr_intrinsic_load_deref), 1u);
      EXPECT_EQ(deref_accesses(s, pyr_intrinsic_store_deref, 2), 1u);
      EXPECT_EQ(deref_accesses(s, pyr_intrinsic_load_deref, 2), 1u);
    }
  }
}

TEST(PyrLoadStoreVectorize, DerefKeys)
{
  // Two shared variables never alias: the loads of one merge across a store
  // to the other.
  {
    deref_shader s;
    pyr_variable *a = s.var("a"), *b = s.var("b");
    s.store(a, 0, s.in(0));
    s.store(a, 1, s.in(1));
    pyr_def *lo = s.load(a, 0);
    s.store(b, 0, s.in(2));
    pyr_def *hi = s.load(a, 1);
    s.out(0, pyr_iadd(&s.b, lo, pyr_imul_imm(&s.b, hi, 5)));
    pyr_load_store_vectorize_options o = options(pyr_var_mem_shared);
    EXPECT_TRUE(vectorize(s, o));
    EXPECT_EQ(deref_accesses(s, pyr_intrinsic_load_deref, 2), 1u);
  }
  // Without an explicit stride nothing is known of the addresses: the
  // accesses stay apart.
  {
    deref_shader s;
    pyr_variable *a = s.var("a", 0, pyr_var_function_temp);
    s.store(a, 0, s.in(0));
    s.store(a, 1, s.in(1));
    s.out(0, pyr_iadd(&s.b, s.load(a, 0), s.load(a, 1)));
    vectorize(s, options(pyr_var_function_temp));
    EXPECT_EQ(count(s, pyr_intrinsic_load_deref), 2u);
    EXPECT_EQ(count(s, pyr_intrinsic_store_deref), 2u);
  }
  // A stride wider than the element leaves a hole the loads may span; the
  // stores, which must touch, stay apart.
  {
    deref_shader s;
    pyr_variable *a = s.var("a", 8);
    s.store(a, 0, s.in(0));
    s.store(a, 1, s.in(1));
    s.out(0, pyr_iadd(&s.b, s.load(a, 0), pyr_ishl_imm(&s.b, s.load(a, 1), 1)));
    EXPECT_TRUE(vectorize(s, options(pyr_var_mem_shared)));
    EXPECT_EQ(count(s, pyr_intrinsic_store_deref), 2u);
    EXPECT_EQ(count(s, pyr_intrinsic_load_deref), 1u);
  }
}

} // namespace

} // namespace pyr_opt_load_store_vectorize_test
