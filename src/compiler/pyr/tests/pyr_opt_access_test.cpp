// Access-qualifier inference over whole shaders: which buffers and accesses
// are proven read-only or write-only.
#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"

namespace pyr_opt_access_test {

namespace {

// Builds small shaders around storage buffer variables, runs pyr_opt_access over them and compares
// the access bits left on the variables and on the individual loads and stores. The load and store
// helpers return the emitted instruction, and tests keep that pointer across run() to read its
// bits afterwards with access_of. Expected values include any bits given at creation, since the
// pass is expected to add to them and not replace them.
struct access_fixture : opt_shader {
  explicit access_fixture(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE) : opt_shader(stage) {}
  pyr_variable *ssbo(unsigned binding, uint32_t access = 0)
  {
    pyr_variable *v = pyr_variable_create(shader(), pyr_var_mem_ssbo, &glsl_type_builtin_uint, "buf");
    v->data.binding = binding;
    v->data.access = access;
    return v;
  }
  pyr_def *deref(pyr_variable *v) { return &pyr_build_deref_var(&b, v)->def; }
  // The instruction is picked up through last(), so this must happen before anything else is
  // emitted.
  pyr_intrinsic_instr *load(pyr_def *deref, uint32_t access = 0)
  {
    _pyr_build_load_deref(&b, 1, 32, deref, {.access = access});
    return pyr_instr_as_intrinsic(last());
  }
  pyr_intrinsic_instr *store(pyr_def *deref)
  {
    _pyr_build_store_deref(&b, deref, imm(5), {.write_mask = 1});
    return pyr_instr_as_intrinsic(last());
  }
  uint32_t access_of(pyr_intrinsic_instr *intr) { return uint32_t(pyr_intrinsic_get(intr, PYR_INTRINSIC_ACCESS)); }
  bool run(bool merge = false)
  {
    const pyr_opt_access_options o = {merge};
    return run_pass(shader(), [&](pyr_shader *sh) { return pyr_opt_access(sh, &o); }, nullptr);
  }
};

// REORDER is expected on loads only; the variables here gain RO or WO at most.
constexpr uint32_t RO = ACCESS_NON_WRITEABLE, WO = ACCESS_NON_READABLE, REORDER = ACCESS_CAN_REORDER;

TEST(PyrOptAccess, LoadOnlyBuffer)
{
  for (bool image_store : {false, true}) {
    for (bool merge : {false, true}) {
      SCOPED_TRACE(std::string(image_store ? "image store" : "") + (merge ? " merged" : ""));
      access_fixture s;
      pyr_variable *a = s.ssbo(0);
      pyr_intrinsic_instr *ld = s.load(s.deref(a));
      // The volatile load goes through the same buffer as the plain one, so any difference in
      // their final bits comes from the qualifier.
      pyr_intrinsic_instr *vol = s.load(s.deref(a), ACCESS_VOLATILE);
      if (image_store)
        _pyr_build_bindless_image_store(&s.b, s.imm(0), pyr_imm_zero(&s.b, 4, 32), s.imm(0), pyr_imm_zero(&s.b, 4, 32),
                                        s.imm(0), {.image_dim = GLSL_SAMPLER_DIM_2D});
      // Of the four combinations only an image store together with merge spoils the result,
      // because image writes then count against buffers as well.
      const bool ro = !(image_store && merge);
      EXPECT_EQ(s.run(merge), ro);
      EXPECT_EQ(a->data.access, ro ? RO : 0u);
      EXPECT_EQ(s.access_of(ld), ro ? RO | REORDER : 0u);
      // Read-only still applies to a volatile load, but it must never become reorderable.
      EXPECT_EQ(s.access_of(vol), ACCESS_VOLATILE | (ro ? RO : 0u));
    }
  }
}

// A store elsewhere leaves a restrict buffer read-only unless the store may
// reach every buffer.
TEST(PyrOptAccess, RestrictAndUnchasedBindings)
{
  for (bool chased : {true, false}) {
    SCOPED_TRACE(chased ? "store through another binding" : "store through an unchased pointer");
    access_fixture s;
    // The restrict buffer is the one under test. The plain one has no such promise, so a store
    // through another binding may alias it.
    pyr_variable *a = s.ssbo(0, ACCESS_RESTRICT), *other = s.ssbo(1), *plain = s.ssbo(2);
    s.load(s.deref(a));
    s.load(s.deref(plain));
    // The cast starts from an input value and leads back to no variable, so the store could hit
    // any buffer, restrict or not.
    if (chased)
      s.store(s.deref(other));
    else
      s.store(&pyr_build_deref_cast(&s.b, s.in(0), pyr_var_mem_ssbo, &glsl_type_builtin_uint, 4)->def);
    s.run();
    EXPECT_EQ(a->data.access, ACCESS_RESTRICT | (chased ? RO : 0u));
    EXPECT_EQ(plain->data.access, 0u);
    // No write-only bit appears, even in the round that stores through this buffer, as the shader
    // also loads from buffers that may alias it.
    EXPECT_EQ(other->data.access, 0u);
  }
}

TEST(PyrOptAccess, ShaderCalls)
{
  struct call_case {
    const char *name;
    uint32_t var_access;
    bool visible_barrier;
    // Holds only the bits the pass should add on top of var_access.
    uint32_t want;
  } cases[] = {
      {"plain", 0, false, RO},
      {"coherent", ACCESS_COHERENT, false, 0},
      {"made visible at shader-call scope", 0, true, 0},
  };
  for (const call_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A closest-hit shader can exchange data with other shaders through shader calls, so having no
    // store in this shader is not enough for coherent memory.
    access_fixture s(ZUNA_SHADER_CLOSEST_HIT);
    pyr_variable *a = s.ssbo(0, c.var_access);
    if (c.visible_barrier)
      _pyr_build_barrier(&s.b, {.memory_scope = SCOPE_SHADER_CALL,
                                .memory_semantics = PYR_MEMORY_ACQUIRE | PYR_MEMORY_MAKE_VISIBLE,
                                .memory_modes = pyr_var_mem_ssbo});
    pyr_intrinsic_instr *ld = s.load(s.deref(a));
    s.run();
    EXPECT_EQ(a->data.access, c.var_access | c.want);
    // Only the plain row expects reordering; the coherent row checks the variable alone.
    if (c.var_access == 0 && !c.visible_barrier) {
      EXPECT_EQ(s.access_of(ld), RO | REORDER);
    }
    if (c.visible_barrier) {
      EXPECT_EQ(s.access_of(ld), 0u);
    }
  }
}

TEST(PyrOptAccess, StoreOnlyBufferIsWriteOnly)
{
  access_fixture s;
  pyr_variable *a = s.ssbo(0);
  pyr_intrinsic_instr *st = s.store(s.deref(a));
  EXPECT_TRUE(s.run());
  EXPECT_EQ(a->data.access, WO);
  EXPECT_EQ(s.access_of(st), WO);
  // A second run finds the bits already in place and must report no progress, or a loop that
  // repeats passes until nothing changes would not end.
  EXPECT_FALSE(s.run());
}

} // namespace

} // namespace pyr_opt_access_test
