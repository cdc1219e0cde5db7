// Barrier combination and the sharing of release/acquire fences between
// consecutive atomics.
#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_barriers_test {

namespace {

// Emits barriers with chosen semantics, modes and scopes, runs one of two passes and inspects
// which barriers are left. The first tests cover pyr_opt_combine_barriers, which folds
// neighbouring barriers into one. The last covers pyr_opt_acquire_release_barriers, which drops
// the inner acquire and release between two fenced atomics. The barriers helper collects the
// survivors in program order, so tests can check both their number and their fields.
constexpr uint32_t ssbo = pyr_var_mem_ssbo, shared = pyr_var_mem_shared;

// With the default execution scope this is a pure memory barrier, as the fenced atomics need.
pyr_intrinsic_instr *barrier(opt_shader &s, uint32_t sem, uint32_t modes, zuna_scope mem, zuna_scope exec = SCOPE_NONE)
{
  _pyr_build_barrier(&s.b, {.execution_scope = exec, .memory_scope = mem, .memory_semantics = sem, .memory_modes = modes});
  return pyr_instr_as_intrinsic(s.last());
}

std::vector<pyr_intrinsic_instr *> barriers(pyr_shader *shader)
{
  std::vector<pyr_intrinsic_instr *> out;
  pyr_foreach_block(block, pyr_shader_get_entrypoint(shader)) {
    pyr_foreach_instr(instr, block) {
      if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == pyr_intrinsic_barrier)
        out.push_back(pyr_instr_as_intrinsic(instr));
    }
  }
  return out;
}

bool combine(pyr_shader *s) { return pyr_opt_combine_barriers(s, nullptr, nullptr); }

TEST(PyrOptCombineBarriers, Pairs)
{
  const uint32_t AR = PYR_MEMORY_ACQ_REL, A = PYR_MEMORY_ARRIVE, W = PYR_MEMORY_WAIT;
  // The refused pairs without an instruction in between all put a wait or an acquire before an
  // arrive or a release; one merged barrier could not keep that order. Two full acquire-release
  // barriers still merge.
  struct pair_case {
    const char *name;
    uint32_t first, second;
    bool between;
    bool merge;
  } cases[] = {
      {"acq-rel pair", AR, AR, false, true},
      {"arrive then wait", A, W, false, true},
      {"wait then arrive", W, A, false, false},
      {"release then arrive", PYR_MEMORY_RELEASE, A, false, true},
      {"acquire then arrive", PYR_MEMORY_ACQUIRE, A, false, false},
      {"wait then acquire", W, PYR_MEMORY_ACQUIRE, false, true},
      {"wait then release", W, PYR_MEMORY_RELEASE, false, false},
      {"an instruction between", AR, AR, true, false},
  };
  for (const pair_case &c : cases) {
    SCOPED_TRACE(c.name);
    opt_shader s;
    s.out(0, s.in(0));
    barrier(s, c.first, ssbo, SCOPE_WORKGROUP, SCOPE_WORKGROUP);
    // The addition touches no memory and its result is unused, yet it is enough to keep the
    // barriers apart.
    if (c.between)
      pyr_iadd_imm(&s.b, s.lid(), 1);
    // The second barrier differs from the first in modes and in both scopes, so the merged one
    // shows how each field is joined.
    barrier(s, c.second, shared, SCOPE_DEVICE, SCOPE_SUBGROUP);
    s.out(1, s.in(1));
    EXPECT_EQ(run_pass(s, combine), c.merge);
    std::vector<pyr_intrinsic_instr *> left = barriers(s.shader());
    ASSERT_EQ(left.size(), c.merge ? 1u : 2u);
    if (c.merge) {
      EXPECT_EQ(pyr_intrinsic_get(left[0], PYR_INTRINSIC_MEMORY_MODES), ssbo | shared);
      EXPECT_EQ(pyr_intrinsic_get(left[0], PYR_INTRINSIC_MEMORY_SEMANTICS), c.first | c.second);
      // The wider scope wins field by field: device memory scope comes from the second barrier,
      // workgroup execution scope from the first. Copying either barrier whole would fail one of
      // these two checks.
      EXPECT_EQ(pyr_intrinsic_get(left[0], PYR_INTRINSIC_MEMORY_SCOPE), SCOPE_DEVICE);
      EXPECT_EQ(pyr_intrinsic_get(left[0], PYR_INTRINSIC_EXECUTION_SCOPE), SCOPE_WORKGROUP);
    }
  }
}

// A run folds into its first member; a refusing callback keeps all.
TEST(PyrOptCombineBarriers, RunAndCallback)
{
  for (bool accept : {true, false}) {
    opt_shader s;
    for (int i = 0; i < 3; i++)
      barrier(s, PYR_MEMORY_ACQ_REL, ssbo, SCOPE_WORKGROUP, SCOPE_WORKGROUP);
    s.out(0, s.in(0));
    // The verdict arrives through the user pointer, so one callback serves both rounds. Accepting
    // leaves 1 of 3 barriers, while refusing leaves 3 and must report no progress.
    auto cb = [](pyr_intrinsic_instr *, pyr_intrinsic_instr *, void *d) { return *(bool *)d; };
    EXPECT_EQ(run_pass(s, [&](pyr_shader *sh) { return pyr_opt_combine_barriers(sh, cb, &accept); }), accept);
    EXPECT_EQ(barriers(s.shader()).size(), accept ? 1u : 3u);
  }
}

enum class between { nothing, shared_load, ssbo_store, used_result };

struct fence_fixture : opt_shader {
  pyr_variable *buf, *wg;
  fence_fixture()
  {
    buf = pyr_variable_create(shader(), pyr_var_mem_ssbo, &glsl_type_builtin_uint, "counter");
    buf->data.binding = 2;
    wg = pyr_variable_create(shader(), pyr_var_mem_shared, &glsl_type_builtin_uint, "wg");
  }
  // Wraps an atomic add on the buffer in a release before and an acquire after, both covering
  // storage buffers only, and returns the atomic's result.
  pyr_def *fenced_atomic(zuna_scope scope)
  {
    // The deref and the constant are emitted ahead of the release. In a second call they land
    // between the first acquire and the second release, so the pass has to see past them.
    pyr_def *deref = &pyr_build_deref_var(&b, buf)->def, *one = imm(1);
    barrier(*this, PYR_MEMORY_RELEASE, ssbo, scope);
    pyr_def *r = _pyr_build_deref_atomic(&b, 32, deref, one, {.atomic_op = pyr_atomic_op_iadd});
    barrier(*this, PYR_MEMORY_ACQUIRE, ssbo, scope);
    return r;
  }
};

TEST(PyrOptAcquireReleaseBarriers, FencedAtomicChains)
{
  // The pass is given queue family as its scope limit, so workgroup and queue family fences join
  // while the wider device scope does not.
  struct chain_case {
    const char *name;
    zuna_scope scope;
    between what;
    bool join;
  } cases[] = {
      {"workgroup", SCOPE_WORKGROUP, between::nothing, true},
      {"queue family", SCOPE_QUEUE_FAMILY, between::nothing, true},
      {"device scope", SCOPE_DEVICE, between::nothing, false},
      {"used result", SCOPE_WORKGROUP, between::used_result, false},
      {"shared load between", SCOPE_WORKGROUP, between::shared_load, true},
      {"ssbo store between", SCOPE_WORKGROUP, between::ssbo_store, false},
  };
  for (const chain_case &c : cases) {
    SCOPED_TRACE(c.name);
    fence_fixture s;
    pyr_def *first = s.fenced_atomic(c.scope);
    // The fences name only storage buffers, so a shared load does not depend on them. The buffer
    // store below does, and must keep the inner fences.
    if (c.what == between::shared_load)
      s.out(0, _pyr_build_load_deref(&s.b, 1, 32, &pyr_build_deref_var(&s.b, s.wg)->def));
    if (c.what == between::ssbo_store)
      _pyr_build_store_deref(&s.b, &pyr_build_deref_var(&s.b, s.buf)->def, s.imm(7), {.write_mask = 1});
    s.fenced_atomic(c.scope);
    // The use comes after the second atomic, so nothing extra lies between the fences; a used
    // result alone is enough to prevent joining.
    if (c.what == between::used_result)
      s.out(1, first);
    EXPECT_EQ(run_pass(s.shader(), [](pyr_shader *sh) { return pyr_opt_acquire_release_barriers(sh, SCOPE_QUEUE_FAMILY); },
                       nullptr),
              c.join);
    std::vector<pyr_intrinsic_instr *> left = barriers(s.shader());
    // Joining turns release, atomic, acquire, release, atomic, acquire into release, atomic,
    // atomic, acquire: 4 barriers become 2, and the outer pair must be what remains.
    ASSERT_EQ(left.size(), c.join ? 2u : 4u);
    EXPECT_EQ(pyr_intrinsic_get(left.front(), PYR_INTRINSIC_MEMORY_SEMANTICS), PYR_MEMORY_RELEASE);
    EXPECT_EQ(pyr_intrinsic_get(left.back(), PYR_INTRINSIC_MEMORY_SEMANTICS), PYR_MEMORY_ACQUIRE);
  }
}

} // namespace

} // namespace pyr_opt_barriers_test
