// System-value, compute-id, subgroup, stage system-value and helper-invocation
// lowerings: rewrites checked on small shaders, and shaders run before and
// after a pass in the interpreter over several subgroup sizes, workgroup
// shapes and active masks.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_lower.h"
#include "pyr_interp.h"
#include "pyr_lowering_test.h"
#include "pyr_validate.h"

namespace pyr_lower_sysvals_test {

namespace {

// Builds tiny shaders in memory, hands them to one lowering pass at a time and checks the outcome
// in two ways: by walking the instructions left behind, and by comparing what the interpreter
// writes to buffers or outputs. The holder declared here owns one shader with its builder and
// compiler options, and its helpers emit buffer accesses, read system-value variables and search
// the instructions. A typical test sets options, emits code, runs the pass, validates, then counts
// intrinsics or follows a use back to its new source. Subgroup tests share a table of operations,
// wrapped in a common load, optional branch and store, that is replayed under several option sets.
// Options must be set before the pass runs, because the shader is given their address and not a
// snapshot chosen per call.
struct Shader {
  pyr_builder b;
  pyr_compiler_options opts = {};
  explicit Shader(zuna_shader_stage stage = ZUNA_SHADER_COMPUTE, unsigned wx = 1, unsigned wy = 1, unsigned wz = 1)
  {
    // The type singleton is referenced before the builder or a test asks for a type. The
    // destructor drops this reference, so types obtained through one holder should not be used
    // after it has gone out of scope.
    glsl_type_singleton_init_or_ref();
    // The shader receives the address of this object's opts, which is why tests can change s.opts
    // after construction and still steer the pass. It also ties the shader to this object: keep
    // the holder in place and do not copy it, since its destructor frees b.shader.
    b = pyr_builder_init_simple_shader(stage, &opts, "lower");
    b.shader->info.workgroup_size[0] = uint16_t(wx);
    b.shader->info.workgroup_size[1] = uint16_t(wy);
    b.shader->info.workgroup_size[2] = uint16_t(wz);
  }
  ~Shader()
  {
    // Free the shader first: its variables refer to types, and the next line gives up the
    // reference that keeps the type singleton alive.
    ralloc_free(b.shader);
    glsl_type_singleton_decref();
  }
  pyr_shader *sh() { return b.shader; }
  pyr_def *imm(uint32_t v) { return pyr_imm_int(&b, int32_t(v)); }
  pyr_def *lid() { return _pyr_build_load_local_invocation_index(&b); }
  pyr_def *buffer(uint32_t binding)
  {
    // Two steps lead to a buffer: an index from descriptor set 0, the binding and array element 0,
    // then the descriptor loaded from that index. Both are emitted anew on each call, so a shader
    // with several accesses carries several copies.
    pyr_def *index = _pyr_build_vulkan_resource_index(&b, 3, 32, imm(0), {.desc_set = 0, .binding = binding});
    return _pyr_build_load_vulkan_descriptor(&b, 3, 32, index);
  }
  pyr_def *load(uint32_t binding, pyr_def *offset, unsigned nc = 1, unsigned bits = 32)
  {
    // The alignment is the component size in bytes: 2 for 16 bits, 4 for 32 and 8 for 64. A 1-bit
    // load would come out as 1 / 8 = 0, so boolean inputs have to be loaded as 32-bit words and
    // tested afterwards.
    return _pyr_build_load_ssbo(&b, nc, bits, buffer(binding), offset, {.align_mul = bits / 8});
  }
  void store(uint32_t binding, pyr_def *offset, pyr_def *value)
  {
    // Booleans are widened to 32-bit 0 or 1 before they reach memory, which also keeps the
    // alignment computed below from becoming 1 / 8 = 0.
    if (value->bit_size == 1)
      value = pyr_b2i32(&b, value);
    _pyr_build_store_ssbo(&b, value, buffer(binding), offset,
                          {.write_mask = pyr_component_mask(value->num_components),
                           .align_mul = value->bit_size / 8u});
  }
  pyr_variable *sysval(unsigned sv, const glsl_type *type)
  {
    pyr_variable *v = pyr_variable_create(sh(), pyr_var_system_value, type, "sv");
    // The location is what identifies the system value to the pass; the variable's name is the
    // same for all of them and plays no part in the tests.
    v->data.location = int(sv);
    return v;
  }
  pyr_def *load_var(pyr_variable *v, unsigned access = 0)
  {
    pyr_deref_instr *d = pyr_build_deref_var(&b, v);
    // Component count and bit size come from the variable's type, so this suits scalars and
    // vectors. Elements of arrays and columns of matrices go through load_elem, where the caller
    // states both.
    return _pyr_build_load_deref(&b, glsl_get_vector_elements(v->type), glsl_get_bit_size(v->type), &d->def,
                                 {.access = access});
  }
  pyr_def *load_elem(pyr_variable *v, pyr_def *index, unsigned nc, unsigned bits)
  {
    pyr_deref_instr *d = pyr_build_deref_array(&b, pyr_build_deref_var(&b, v), index);
    return _pyr_build_load_deref(&b, nc, bits, &d->def);
  }
  // Collects instructions of one type in program order, over all function bodies of the shader.
  // The default op of ~0u accepts any opcode, and an op is compared only for intrinsics and ALU
  // instructions. The order matters to callers that take back() or compare entries by position.
  std::vector<pyr_instr *> find(pyr_instr_type type, uint32_t op = ~0u)
  {
    std::vector<pyr_instr *> out;
    pyr_foreach_function_impl(impl, sh()) pyr_foreach_block(block, impl) pyr_foreach_instr(i, block)
    {
      if (i->type != type)
        continue;
      if (op != ~0u && type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(i)->intrinsic != op)
        continue;
      if (op != ~0u && type == pyr_instr_type_alu && pyr_instr_as_alu(i)->op != op)
        continue;
      out.push_back(i);
    }
    return out;
  }
  size_t count(pyr_intrinsic_op op) { return find(pyr_instr_type_intrinsic, op).size(); }
  size_t count_alu(pyr_op op) { return find(pyr_instr_type_alu, op).size(); }
  size_t sysval_vars()
  {
    size_t n = 0;
    // The mode is tested as a bit, and the comparison yields 0 or 1 for the sum.
    pyr_foreach_shader_variable(v, sh()) n += (v->data.mode & pyr_var_system_value) != 0;
    return n;
  }
};

// The value and component a component of a mov reads.
std::pair<pyr_def *, unsigned> through_mov(pyr_def *d, unsigned c = 0)
{
  // Looks through one mov at most, which is enough for a single extracted channel. If d is a mov
  // of n whose swizzle[0] is 1, the result is {n, 1}; if d is not a mov, d comes back with c
  // unchanged.
  pyr_instr *i = pyr_def_instr(d);
  if (i->type == pyr_instr_type_alu && pyr_instr_as_alu(i)->op == pyr_op_mov)
    return {pyr_instr_as_alu(i)->src[0].src.def, pyr_instr_as_alu(i)->src[0].swizzle[c]};
  return {d, c};
}

pyr_intrinsic_instr *intr_of(pyr_def *d)
{
  // Null means that the value comes from some other kind of instruction, so callers that cannot
  // rule this out assert before they dereference the result.
  pyr_instr *i = pyr_def_instr(d);
  return i->type == pyr_instr_type_intrinsic ? pyr_instr_as_intrinsic(i) : nullptr;
}

// --- system values ----------------------------------------------------------

TEST(LowerSystemValues, EveryValueWithAnIntrinsicLoadsIt)
{
  // Rows with a rule of their own are checked below.
  const std::vector<unsigned> own_rule = {SYSTEM_VALUE_SUBGROUP_EQ_MASK, SYSTEM_VALUE_SUBGROUP_GE_MASK,
                                          SYSTEM_VALUE_SUBGROUP_GT_MASK, SYSTEM_VALUE_SUBGROUP_LE_MASK,
                                          SYSTEM_VALUE_SUBGROUP_LT_MASK, SYSTEM_VALUE_FRAG_COORD,
                                          SYSTEM_VALUE_GLOBAL_INVOCATION_ID, SYSTEM_VALUE_WORKGROUP_ID};
  // Counts the two outcomes of the loop, so that the totals at the end can show that the table was
  // really walked and that no value silently changed sides.
  unsigned mapped = 0, kept = 0;
  std::string kept_list;
  for (unsigned sv = 0; sv < SYSTEM_VALUE_MAX; sv++) {
    if (std::find(own_rule.begin(), own_rule.end(), sv) != own_rule.end())
      continue;
    pyr_intrinsic_op op = pyr_intrinsic_from_system_value(sv);
    // These values are lowered by a rule of the pass, whether or not the lookup above yields an
    // intrinsic. For them the loop checks that the read and the variable disappear, but not which
    // intrinsic replaced them.
    const bool rule = sv == SYSTEM_VALUE_INSTANCE_INDEX || sv == SYSTEM_VALUE_DEVICE_INDEX ||
                      (sv >= SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL && sv <= 68 && sv != 62) ||
                      sv == SYSTEM_VALUE_MESH_VIEW_INDICES;
    unsigned nc = 1, bits = 32;
    if (op != pyr_num_intrinsics) {
      const pyr_intrinsic_info &info = pyr_intrinsic_infos[op];
      // An entry with 0 components does not fix a width, so the variable is then declared as a
      // scalar.
      nc = info.dest_components ? info.dest_components : 1;
      bits = (info.dest_bit_sizes & 32) || !info.dest_bit_sizes ? 32 : unsigned(__builtin_ctz(info.dest_bit_sizes));
    }
    Shader s(ZUNA_SHADER_FRAGMENT);
    pyr_variable *v = s.sysval(sv, glsl_simple_explicit_type(bits == 1 ? GLSL_TYPE_BOOL : bits == 64 ? GLSL_TYPE_UINT64 : GLSL_TYPE_UINT, nc, 1, 0, false, 0));
    pyr_def *val = s.load_var(v);
    // The addition gives the loaded value a use. After the pass its first source is whatever took
    // the place of the read, which is how the replacement is found below.
    pyr_def *sink = pyr_iadd(&s.b, val, val);
    (void)sink;
    bool progress = pyr_lower_system_values(s.sh());
    EXPECT_PYR_VALID(s.sh());
    if (op == pyr_num_intrinsics && !rule) {
      // No intrinsic: the read and its variable stay.
      EXPECT_FALSE(progress) << sv;
      EXPECT_EQ(s.count(pyr_intrinsic_load_deref), 1u) << sv;
      EXPECT_EQ(s.sysval_vars(), 1u) << sv;
      kept++;
      kept_list += std::to_string(sv) + " ";
      continue;
    }
    EXPECT_TRUE(progress) << sv;
    EXPECT_EQ(s.count(pyr_intrinsic_load_deref), 0u) << sv;
    EXPECT_EQ(s.sysval_vars(), 0u) << sv;
    if (!rule) {
      // The last iadd is the one built above, since the pass puts its code where the read was,
      // ahead of this use. Taking back() therefore still works if a replacement contains additions
      // of its own.
      pyr_alu_instr *add = pyr_instr_as_alu(s.find(pyr_instr_type_alu, pyr_op_iadd).back());
      pyr_intrinsic_instr *intr = intr_of(add->src[0].src.def);
      ASSERT_NE(intr, nullptr) << sv;
      EXPECT_EQ(intr->intrinsic, op) << sv;
      mapped++;
    }
    EXPECT_FALSE(pyr_lower_system_values(s.sh())) << sv; // a second run has nothing left
  }
  // A lower bound, so further system values with an intrinsic do not disturb the test. The kept
  // count below is exact, and on a mismatch it prints the numbers of the values that stayed.
  EXPECT_GT(mapped, 70u);
  EXPECT_EQ(kept, 5u) << kept_list; // vertex count, centre rhw and the three back-end headers
}

TEST(LowerSystemValues, Rules)
{
  // One row for a value with a lowering rule. The type is a function and not a type pointer
  // because the table is built before a Shader has taken the type singleton's reference; it is
  // called only inside the loop, with a Shader alive. An interp_mode of ~0u means that the mode is
  // not checked.
  struct Case {
    const char *name;
    unsigned sv;
    const glsl_type *(*type)();
    pyr_intrinsic_op expect;
    unsigned interp_mode;
  };
  // In the barycentric rows the perspective variants must carry the smooth mode and the linear
  // ones the no-perspective mode. Pixel, sample and centroid select the intrinsic, so mode and
  // intrinsic are checked independently.
  const Case cases[] = {
      {"persp pixel", SYSTEM_VALUE_BARYCENTRIC_PERSP_PIXEL, [] { return glsl_vec_type(2); },
       pyr_intrinsic_load_barycentric_pixel, INTERP_MODE_SMOOTH},
      {"linear sample", SYSTEM_VALUE_BARYCENTRIC_LINEAR_SAMPLE, [] { return glsl_vec_type(2); },
       pyr_intrinsic_load_barycentric_sample, INTERP_MODE_NOPERSPECTIVE},
      {"linear centroid", SYSTEM_VALUE_BARYCENTRIC_LINEAR_CENTROID, [] { return glsl_vec_type(2); },
       pyr_intrinsic_load_barycentric_centroid, INTERP_MODE_NOPERSPECTIVE},
      {"persp coord", 67, [] { return glsl_vec_type(3); }, pyr_intrinsic_load_barycentric_coord_pixel,
       INTERP_MODE_SMOOTH},
      {"ge mask as uvec4", SYSTEM_VALUE_SUBGROUP_GE_MASK, [] { return glsl_uvec_type(4); },
       pyr_intrinsic_load_subgroup_ge_mask, ~0u},
      {"frag coord", SYSTEM_VALUE_FRAG_COORD, [] { return glsl_vec_type(4); }, pyr_intrinsic_load_frag_coord, ~0u},
  };
  for (const Case &c : cases) {
    Shader s(ZUNA_SHADER_FRAGMENT);
    pyr_def *v = s.load_var(s.sysval(c.sv, c.type()));
    pyr_def *use = pyr_fneg(&s.b, v);
    (void)use;
    EXPECT_TRUE(pyr_lower_system_values(s.sh())) << c.name;
    EXPECT_PYR_VALID(s.sh());
    auto found = s.find(pyr_instr_type_intrinsic, c.expect);
    ASSERT_EQ(found.size(), 1u) << c.name;
    pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(found[0]);
    // The new load must be as wide as the variable was declared: the mask row reads a uvec4 and so
    // expects 4 components, the barycentric pixel row expects 2.
    EXPECT_EQ(intr->def.num_components, glsl_get_vector_elements(c.type())) << c.name;
    if (c.interp_mode != ~0u) {
      EXPECT_EQ(pyr_intrinsic_get(intr, PYR_INTRINSIC_INTERP_MODE), c.interp_mode) << c.name;
    }
  }

  // Instance index with and without the base; device index is 0.
  for (bool includes_base : {false, true}) {
    Shader s(ZUNA_SHADER_VERTEX);
    // When the instance id already includes the base, the index is the instance id alone.
    // Otherwise the pass has to add the base instance, which shows up as one extra load.
    s.opts.instance_id_includes_base_index = includes_base;
    pyr_def *v = s.load_var(s.sysval(SYSTEM_VALUE_INSTANCE_INDEX, glsl_uvec_type(1)));
    pyr_def *d = s.load_var(s.sysval(SYSTEM_VALUE_DEVICE_INDEX, glsl_uvec_type(1)));
    pyr_def *sum = pyr_iadd(&s.b, v, d);
    (void)sum;
    EXPECT_TRUE(pyr_lower_system_values(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_load_base_instance), includes_base ? 0u : 1u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_instance_id), 1u);
    // The only constant left is the 0 that replaces the device index. A second one would mean that
    // the instance index rule had begun to emit a constant too.
    EXPECT_EQ(s.find(pyr_instr_type_load_const).size(), 1u);
  }
}

TEST(LowerSystemValues, InterpolationAtOffsetOfLinearCoord)
{
  Shader s(ZUNA_SHADER_FRAGMENT);
  pyr_variable *v = s.sysval(68, glsl_vec_type(3));
  // The two offset components differ in sign, and the vector is kept in a variable so that its
  // identity can be compared after the pass.
  pyr_def *offset = pyr_vec(&s.b, std::vector<pyr_def *>{pyr_imm_float(&s.b, 0.25f), pyr_imm_float(&s.b, -0.25f)}.data(), 2);
  pyr_deref_instr *d = pyr_build_deref_var(&s.b, v);
  // The variable is reached through an interpolation intrinsic here and not through a plain load,
  // so this exercises a separate path of the pass from the table of rules above.
  pyr_def *r = _pyr_build_interp_deref_at_offset(&s.b, 3, 32, &d->def, offset);
  pyr_def *use = pyr_fneg(&s.b, r);
  (void)use;
  EXPECT_TRUE(pyr_lower_system_values(s.sh()));
  EXPECT_PYR_VALID(s.sh());
  auto found = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_barycentric_coord_at_offset);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(found[0]), PYR_INTRINSIC_INTERP_MODE), INTERP_MODE_NOPERSPECTIVE);
  // The offset must be handed on as the very same value, neither copied nor recomputed.
  EXPECT_EQ(pyr_instr_as_intrinsic(found[0])->src[0].def, offset);
  EXPECT_EQ(s.sysval_vars(), 0u);
}

TEST(LowerSystemValues, TessLevelsAndMatrixColumns)
{
  // Element 5 of the outer levels is undefined; a dynamic index selects
  // among the four components.
  for (int index : {5, -1}) {
    Shader s(ZUNA_SHADER_TESS_EVAL);
    pyr_variable *v = s.sysval(SYSTEM_VALUE_TESS_LEVEL_OUTER, glsl_array_type(glsl_vec_type(1), 4, 0));
    // An index of -1 in the loop stands for a run-time index. Masking the primitive id with 3
    // keeps it within elements 0 to 3 of the four-element array, so that no out-of-range element
    // is involved in this variant.
    pyr_def *i = index < 0 ? pyr_iand_imm(&s.b, _pyr_build_load_primitive_id(&s.b), 3) : s.imm(unsigned(index));
    pyr_def *r = s.load_elem(v, i, 1, 32);
    pyr_def *use = pyr_fneg(&s.b, r);
    EXPECT_TRUE(pyr_lower_system_values(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    // The whole vector is loaded once in both variants, even when the element that is read turns
    // out to be undefined.
    EXPECT_EQ(s.count(pyr_intrinsic_load_tess_level_outer), 1u);
    // Follow the use back to its source: the pass has rewritten it from the element load to the
    // replacement value.
    pyr_instr *src = pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def);
    if (index == 5)
      EXPECT_EQ(src->type, pyr_instr_type_undef);
    else
      EXPECT_EQ(s.count_alu(pyr_op_bcsel), 3u);
  }
  // A 4 x 3 matrix read by a dynamic column: four loads, columns 0-3.
  Shader s(ZUNA_SHADER_RAYGEN);
  // The type has 3 rows and 4 columns, so reading one column gives 3 components.
  pyr_variable *v = s.sysval(SYSTEM_VALUE_RAY_OBJECT_TO_WORLD, glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 3, 4, 0, false, 0));
  pyr_def *col = s.load_elem(v, pyr_iand_imm(&s.b, _pyr_build_load_ray_launch_id(&s.b), 3), 3, 32);
  pyr_def *use = pyr_fneg(&s.b, col);
  (void)use;
  EXPECT_TRUE(pyr_lower_system_values(s.sh()));
  EXPECT_PYR_VALID(s.sh());
  auto loads = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_load_ray_object_to_world);
  ASSERT_EQ(loads.size(), 4u);
  for (unsigned k = 0; k < 4; k++)
    EXPECT_EQ(pyr_instr_as_intrinsic(loads[k])->const_index[0], k);
  // Choosing one of four columns takes a chain of three selects, the same number as for the four
  // tessellation levels above.
  EXPECT_EQ(s.count_alu(pyr_op_bcsel), 3u);
}

TEST(LowerSystemValues, HelperInvocationForms)
{
  // The flags pick the expected source of the value: a volatile read asks for the current state, a
  // plain read for the initial one, and with the sample-mask option the value is derived from the
  // input mask, with the sample id as well under sample shading.
  struct Case {
    bool volatile_read, from_mask, sample_shading;
  };
  for (Case c : {Case{true, false, false}, {false, false, false}, {false, true, false}, {false, true, true}}) {
    Shader s(ZUNA_SHADER_FRAGMENT);
    s.opts.helper_invocation_from_sample_mask = c.from_mask;
    s.sh()->info.fs.uses_sample_shading = c.sample_shading;
    // An access of 4 marks the read as volatile, 0 as ordinary. Only the volatile form may become
    // is_helper_invocation, whose answer can change once a demote has run.
    pyr_def *h = s.load_var(s.sysval(SYSTEM_VALUE_HELPER_INVOCATION, glsl_bvec_type(1)), c.volatile_read ? 4 : 0);
    pyr_def *use = pyr_inot(&s.b, h);
    (void)use;
    EXPECT_TRUE(pyr_lower_system_values(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    // The four counts below are exact for each row, so a form that leaves an extra load behind
    // fails just like one that picks the wrong source.
    EXPECT_EQ(s.count(pyr_intrinsic_is_helper_invocation), c.volatile_read ? 1u : 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_helper_invocation), !c.volatile_read && !c.from_mask ? 1u : 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_sample_mask_in), c.from_mask ? 1u : 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_sample_id), c.sample_shading ? 1u : 0u);
  }
}

TEST(LowerSystemValues, OptionRewritesOfExistingIntrinsics)
{
  // The set callback adjusts options, build emits the intrinsic under test, and expect lists what
  // must be present exactly once afterwards. The gone entry must be absent; in the rows where
  // nothing should be rewritten it names the intrinsic that a wrong rewrite would have produced.
  struct Case {
    const char *name;
    zuna_shader_stage stage;
    std::function<void(pyr_compiler_options &)> set;
    std::function<pyr_def *(Shader &)> build;
    std::vector<pyr_intrinsic_op> expect; // present afterwards
    pyr_intrinsic_op gone;
  };
  auto layer_input = [](Shader &s, unsigned slot) {
    // Builds an input read whose slot is carried in the packed semantics. The pass has to look at
    // this slot, not just at the intrinsic, to tell the layer from another varying.
    pyr_io_semantics sem = {};
    sem.location = slot;
    sem.num_slots = 1;
    return _pyr_build_load_input(&s.b, 1, 32, s.imm(0), {.io_semantics = pyr_io_semantics_pack(sem)});
  };
  const Case cases[] = {
      {"vertex id from zero base", ZUNA_SHADER_VERTEX, [](pyr_compiler_options &o) { o.vertex_id_zero_based = true; },
       [](Shader &s) { return _pyr_build_load_vertex_id(&s.b); },
       {pyr_intrinsic_load_vertex_id_zero_base, pyr_intrinsic_load_first_vertex}, pyr_intrinsic_load_vertex_id},
      {"base vertex from first vertex", ZUNA_SHADER_VERTEX, [](pyr_compiler_options &o) { o.lower_base_vertex = true; },
       [](Shader &s) { return _pyr_build_load_base_vertex(&s.b); },
       {pyr_intrinsic_load_is_indexed_draw, pyr_intrinsic_load_first_vertex}, pyr_intrinsic_load_base_vertex},
      {"layer input", ZUNA_SHADER_FRAGMENT, [](pyr_compiler_options &o) { o.layer_input_to_sysval = 1; },
       [=](Shader &s) { return layer_input(s, VARYING_SLOT_LAYER); }, {pyr_intrinsic_load_layer_id}, pyr_intrinsic_load_input},
      {"other input", ZUNA_SHADER_FRAGMENT, [](pyr_compiler_options &o) { o.layer_input_to_sysval = 1; },
       [=](Shader &s) { return layer_input(s, VARYING_SLOT_VAR0); }, {pyr_intrinsic_load_input}, pyr_intrinsic_load_layer_id},
      {"layer input of a vertex shader", ZUNA_SHADER_VERTEX, [](pyr_compiler_options &o) { o.layer_input_to_sysval = 1; },
       [=](Shader &s) { return layer_input(s, VARYING_SLOT_LAYER); }, {pyr_intrinsic_load_input}, pyr_intrinsic_load_layer_id},
  };
  for (const Case &c : cases) {
    Shader s(c.stage);
    // The options are changed on the holder before anything is built; the shader sees them through
    // the pointer it received at construction.
    c.set(s.opts);
    pyr_def *v = c.build(s);
    pyr_def *use = pyr_iadd(&s.b, v, v);
    (void)use;
    // The return value is not checked here, because the table mixes rows that are rewritten with
    // rows that must keep their input load.
    pyr_lower_system_values(s.sh());
    EXPECT_PYR_VALID(s.sh());
    for (pyr_intrinsic_op op : c.expect)
      EXPECT_EQ(s.count(op), 1u) << c.name << " " << pyr_intrinsic_infos[op].name;
    EXPECT_EQ(s.count(c.gone), 0u) << c.name;
  }
}

TEST(LowerSystemValues, NarrowComputeIdsBecome32Bit)
{
  Shader s;
  // The same intrinsic is built in both widths, so that one run covers the narrow case and the one
  // that needs no conversion.
  pyr_def *id16 = _pyr_build_load_workgroup_id(&s.b, 16);
  pyr_def *id32 = _pyr_build_load_workgroup_id(&s.b, 32);
  pyr_def *use16 = pyr_iadd(&s.b, id16, id16), *use32 = pyr_iadd(&s.b, id32, id32);
  s.sysval(SYSTEM_VALUE_VERTEX_ID, glsl_uvec_type(1)); // unused: removed
  EXPECT_TRUE(pyr_lower_system_values(s.sh()));
  EXPECT_PYR_VALID(s.sh());
  // The narrow load is widened in place: the def pointer taken before the pass is still valid and
  // now reports 32 bits.
  EXPECT_EQ(id16->bit_size, 32u);
  // The old 16-bit user must not see the wider value. Its source is now a conversion back to 16
  // bits, and that conversion reads the widened load. The 32-bit user below keeps reading its load
  // directly.
  pyr_alu_instr *conv = pyr_instr_as_alu(pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(use16))->src[0].src.def));
  EXPECT_EQ(conv->def.bit_size, 16u);
  EXPECT_EQ(conv->src[0].src.def, id16);
  EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(use32))->src[0].src.def, id32);
  EXPECT_EQ(s.sysval_vars(), 0u);
  EXPECT_FALSE(pyr_lower_system_values(s.sh()));
}

// --- compute system values --------------------------------------------------

// Stores the local id (three words) of each invocation at 16 * local index.
void store_ids(Shader &s, pyr_def *id)
{
  // The id has three words but the stride is four, so word 3 of each record keeps its initial 0.
  // Readers index the result as w[4 * index + component].
  s.store(0, pyr_imul_imm(&s.b, s.lid(), 16), id);
}

std::vector<uint32_t> run_words(pyr_shader *sh, unsigned words, pyr_interp_config cfg = {})
{
  // The shader gets a single buffer, read by tests through binding 0 and filled with zeros
  // beforehand. A word that no invocation stores therefore reads back as 0, which inactive lanes
  // and unused padding rely on.
  pyr_interp_memory mem;
  pyr_interp_buffer buf;
  buf.data.assign(words * 4, 0);
  mem.buffers.push_back(buf);
  pyr_interp_result r = pyr_interp_run(sh, cfg, mem);
  // A failed run is recorded but does not stop the function, so the caller still gets a vector of
  // the requested length and can index it.
  EXPECT_TRUE(r.ok()) << r.message;
  std::vector<uint32_t> out(words);
  memcpy(out.data(), mem.buffers[0].data.data(), words * 4);
  return out;
}

TEST(LowerComputeSystemValues, QuadRetiling)
{
  // Consecutive invocations form 2 x 2 quads: the power-of-two form for W = 4,
  // the division form for W = 6.
  for (unsigned W : {4u, 6u}) {
    // The height is chosen so that both widths give 12 invocations: 4 x 3 and 6 x 2.
    Shader s(ZUNA_SHADER_COMPUTE, W, 12 / W, 1);
    s.sh()->info.derivative_group = 1;
    store_ids(s, _pyr_build_load_local_invocation_id(&s.b));
    pyr_lower_compute_system_values_options o = {};
    o.quad_derivative_id_shuffle = 1;
    EXPECT_TRUE(pyr_lower_compute_system_values(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    // Besides rewriting the ids, the pass updates the shader info: derivative_group goes from the
    // 1 set above to 2. Code running afterwards relies on the two changes going together.
    EXPECT_EQ(s.sh()->info.derivative_group, 2u);
    // There are W / 2 quads in a row. For W = 4 that is 2, and shifts and masks are enough; for W
    // = 6 it is 3, which needs a real division.
    EXPECT_EQ(s.count_alu(pyr_op_udiv) > 0, W == 6);
    std::vector<uint32_t> w = run_words(s.sh(), 12 * 4);
    for (unsigned linear = 0; linear < 12; linear++) {
      // Each group of four consecutive invocations is one quad, with bit 0 of the lane as x and
      // bit 1 as y. For W = 6 and linear = 7: quad 1, lane 3, qx = 1 % 3 = 1, qy = 1 / 3 = 0, so
      // the id is (1 * 2 + 1, 0 * 2 + 1) = (3, 1).
      unsigned quad = linear / 4, lane = linear % 4;
      unsigned qx = quad % (W / 2), qy = quad / (W / 2);
      EXPECT_EQ(w[linear * 4 + 0], qx * 2 + (lane & 1)) << W << " " << linear;
      EXPECT_EQ(w[linear * 4 + 1], qy * 2 + (lane >> 1)) << W << " " << linear;
      EXPECT_EQ(w[linear * 4 + 2], 0u);
    }
  }
  // W = 4 by the Part's own table for the first quads.
  const unsigned expect4[12][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 0},
                                   {2, 1}, {3, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}};
  Shader s(ZUNA_SHADER_COMPUTE, 4, 3, 1);
  s.sh()->info.derivative_group = 1;
  store_ids(s, _pyr_build_load_local_invocation_id(&s.b));
  pyr_lower_compute_system_values_options o = {};
  o.quad_derivative_id_shuffle = 1;
  pyr_lower_compute_system_values(s.sh(), &o);
  std::vector<uint32_t> w = run_words(s.sh(), 12 * 4);
  // The literal table guards against the formula above and the pass sharing a mistake. Entry 9,
  // for example, is quad 2, lane 1, which starts the second row of quads and gives (1, 2).
  for (unsigned l = 0; l < 12; l++)
    EXPECT_EQ((std::pair{w[l * 4], w[l * 4 + 1]}), (std::pair{expect4[l][0], expect4[l][1]})) << l;
}

TEST(LowerComputeSystemValues, LocalIdFromIndexKeepsInterpreterIds)
{
  // The divides flag tells whether the lowered code must contain a division. With at most one
  // dimension above 1, that component is the index itself and the others are 0; two larger
  // dimensions, as in 4 x 4 x 1 or 4 x 1 x 2, have to be separated by dividing.
  struct Case {
    unsigned x, y, z;
    bool divides;
  };
  for (Case c : {Case{8, 1, 1, false}, {1, 1, 1, false}, {1, 4, 1, false}, {4, 4, 1, true}, {4, 1, 2, true}}) {
    Shader s(ZUNA_SHADER_COMPUTE, c.x, c.y, c.z);
    s.opts.local_id_from_local_index = 1;
    store_ids(s, _pyr_build_load_local_invocation_id(&s.b));
    pyr_interp_check_options o;
    // The buffer has 64 records of 16 bytes, more than the largest workgroup here needs. Records
    // are addressed by local index, so the two workgroups write the same ids to the same places.
    o.buffers = {{0, 0, 0, 16 * 64}};
    o.config.workgroup_count[0] = 2;
    // The comparison gets the pass as a callback and the direct call after it still expects
    // progress, so the shader must come out of the comparison unlowered. The direct call then
    // provides the rewritten form for the structural checks.
    EXPECT_PASS_PRESERVES(s.sh(), [](pyr_shader *sh) { return pyr_lower_compute_system_values(sh, nullptr); }, o);
    EXPECT_TRUE(pyr_lower_compute_system_values(s.sh(), nullptr));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count_alu(pyr_op_udiv) > 0, c.divides) << c.x << c.y << c.z;
  }
}

TEST(LowerComputeSystemValues, BackEndFormsKeepInterpreterIds)
{
  // No options, the back end's compiler options: global id and index from
  // the workgroup id and size, local index from the local id, the declared
  // size, and zeroed ids of dimensions of size 1.
  for (auto [x, y, z] : {std::tuple{4u, 1u, 2u}, {8u, 2u, 1u}}) {
    Shader s(ZUNA_SHADER_COMPUTE, x, y, z);
    // The back end's options are copied into the holder's own struct. Assigning the contents, and
    // not a pointer, keeps the address the shader already holds valid.
    s.opts = *pyr_test_backend_options();
    pyr_def *gid = _pyr_build_load_global_invocation_id(&s.b, 32);
    pyr_def *gidx = _pyr_build_load_global_invocation_index(&s.b);
    pyr_def *lidv = _pyr_build_load_local_invocation_id(&s.b);
    pyr_def *size = _pyr_build_load_workgroup_size(&s.b);
    // Adds global id, local id and size per component, so a wrong value in any of the three
    // changes the stored result. For size 4 x 1 x 2, workgroup (1, 0, 0) and local id (2, 0, 1),
    // the global id is (6, 0, 1) and the sum is (6 + 2 + 4, 0 + 0 + 1, 1 + 1 + 2) = (12, 1, 4).
    pyr_def *sum = pyr_iadd(&s.b, pyr_iadd(&s.b, gid, lidv), size);
    // The global index is scaled by 1000 before it joins the x component, which keeps it apart
    // from the small sums of ids and sizes.
    pyr_def *word = pyr_iadd(&s.b, pyr_channel(&s.b, sum, 0), pyr_imul_imm(&s.b, gidx, 1000));
    pyr_def *gindex = pyr_iadd(&s.b, pyr_imul_imm(&s.b, pyr_channel(&s.b, gid, 2), 64),
                               pyr_iadd(&s.b, pyr_imul_imm(&s.b, pyr_channel(&s.b, gid, 1), 8), pyr_channel(&s.b, gid, 0)));
    s.store(0, pyr_imul_imm(&s.b, gindex, 16), pyr_vec(&s.b, std::vector<pyr_def *>{word, pyr_channel(&s.b, sum, 1), pyr_channel(&s.b, sum, 2)}.data(), 3));
    pyr_interp_check_options o;
    o.buffers = {{0, 0, 0, 16 * 512}};
    o.config.workgroup_count[0] = 2;
    o.config.workgroup_count[1] = 2;
    EXPECT_PASS_PRESERVES(s.sh(), [](pyr_shader *sh) { return pyr_lower_compute_system_values(sh, nullptr); }, o);
    pyr_lower_compute_system_values(s.sh(), nullptr);
    EXPECT_PYR_VALID(s.sh());
    // Preserved results alone would also hold if the pass did nothing, so the two intrinsics that
    // these options should remove are counted as well.
    EXPECT_EQ(s.count(pyr_intrinsic_load_global_invocation_id), 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_workgroup_size), 0u);
  }
}

TEST(LowerComputeSystemValues, WorkgroupIdFromIndex)
{
  // A known count of 0 means that the dimension is not known when the pass runs. The groups are
  // the dispatch the interpreter really performs, and they must agree with the counts that are
  // given as known.
  struct Case {
    const char *name;
    uint32_t known[3];
    bool shortcut;
    unsigned groups[3];
  };
  for (Case c : {Case{"known (1,1,0)", {1, 1, 0}, false, {1, 1, 3}},
                 Case{"divide", {0, 0, 0}, false, {3, 2, 2}},
                 Case{"shortcut, 1-D dispatch", {0, 0, 0}, true, {7, 1, 1}},
                 Case{"shortcut, 3-D dispatch", {0, 0, 0}, true, {2, 3, 2}}}) {
    Shader s(ZUNA_SHADER_COMPUTE, 1, 1, 1);
    pyr_def *wg = _pyr_build_load_workgroup_id(&s.b, 32);
    // Record number x + 8 * (y + 8 * z) is unique while each id stays below 8, which holds for the
    // dispatches above. Workgroup (1, 2, 1) lands in record 1 + 8 * (2 + 8) = 81, inside the 512
    // records of the buffer.
    pyr_def *index = pyr_iadd(&s.b, pyr_channel(&s.b, wg, 0),
                              pyr_imul_imm(&s.b, pyr_iadd(&s.b, pyr_channel(&s.b, wg, 1),
                                                          pyr_imul_imm(&s.b, pyr_channel(&s.b, wg, 2), 8)), 8));
    s.store(0, pyr_imul_imm(&s.b, index, 16), wg);
    pyr_lower_compute_system_values_options o = {};
    o.workgroup_id_from_index = 1;
    o.workgroup_id_1d_shortcut = c.shortcut;
    memcpy(o.known_num_workgroups, c.known, sizeof(c.known));
    pyr_interp_check_options io;
    io.buffers = {{0, 0, 0, 16 * 512}};
    memcpy(io.config.workgroup_count, c.groups, sizeof(c.groups));
    EXPECT_PASS_PRESERVES(s.sh(), [&](pyr_shader *sh) { return pyr_lower_compute_system_values(sh, &o); }, io);
    EXPECT_TRUE(pyr_lower_compute_system_values(s.sh(), &o)) << c.name;
    EXPECT_PYR_VALID(s.sh());
    // With x and y known to be 1, the index is the z component and no division is needed. The
    // shortcut rows still contain divisions, because whether the dispatch is one-dimensional is
    // only decided at run time and the general path has to remain.
    EXPECT_EQ(s.count_alu(pyr_op_udiv) == 0, c.known[0] == 1) << c.name;
  }
}

TEST(LowerComputeSystemValues, KnownCountsBothDirectionsAndOtherStages)
{
  {
    Shader s(ZUNA_SHADER_COMPUTE, 4, 4, 1);
    pyr_def *n = _pyr_build_load_num_workgroups(&s.b, 32);
    pyr_def *use = pyr_iadd(&s.b, n, n);
    pyr_lower_compute_system_values_options o = {};
    // Only the x count is given; y and z stay 0 and so unknown. The result must mix a constant
    // with the two channels that are still loaded.
    o.known_num_workgroups[0] = 16;
    EXPECT_TRUE(pyr_lower_compute_system_values(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    pyr_alu_instr *vec = pyr_instr_as_alu(pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def));
    ASSERT_EQ(vec->op, pyr_op_vec3);
    EXPECT_TRUE(pyr_src_is_const(vec->src[0].src));
    // Component 1 must still come from channel 1 of the original load, and component 2 from
    // channel 2. The pass therefore keeps n and must not replace its own reads of n, or the vector
    // would feed on itself.
    EXPECT_EQ(through_mov(vec->src[1].src.def), (std::pair{n, 1u}));
    EXPECT_EQ(through_mov(vec->src[2].src.def), (std::pair{n, 2u}));
  }
  {
    // Both directions between local id and index: the run ends and keeps
    // the ids.
    Shader s(ZUNA_SHADER_COMPUTE, 4, 4, 1);
    // With both options set, the id is defined through the index and the index through the id. The
    // shader uses both, the index for the address and the id as data, so a pass that applied each
    // rule to the other's output would not terminate.
    s.opts.local_id_from_local_index = 1;
    s.opts.local_index_from_local_id = 1;
    pyr_def *id = _pyr_build_load_local_invocation_id(&s.b);
    s.store(0, pyr_imul_imm(&s.b, s.lid(), 16), id);
    pyr_interp_check_options o;
    o.buffers = {{0, 0, 0, 16 * 16}};
    EXPECT_PASS_PRESERVES(s.sh(), [](pyr_shader *sh) { return pyr_lower_compute_system_values(sh, nullptr); }, o);
  }
  for (zuna_shader_stage stage : {ZUNA_SHADER_FRAGMENT, ZUNA_SHADER_VERTEX}) {
    Shader s(stage);
    // Both the quad option and a workgroup size load are present, so there would be work to do in
    // a compute shader. In these stages the pass must return false and leave the shader info as it
    // was.
    s.sh()->info.derivative_group = 1;
    pyr_def *w = _pyr_build_load_workgroup_size(&s.b);
    (void)w;
    pyr_lower_compute_system_values_options o = {};
    o.quad_derivative_id_shuffle = 1;
    EXPECT_FALSE(pyr_lower_compute_system_values(s.sh(), &o));
    EXPECT_EQ(s.sh()->info.derivative_group, 1u);
  }
}

// --- subgroups ------------------------------------------------------------

constexpr uint32_t backend_flags = pyr_lower_to_scalar | pyr_lower_vote_feq | pyr_lower_vote_ieq |
                                   pyr_lower_vote_bool_eq | pyr_lower_relative_shuffle |
                                   pyr_lower_read_invocation_to_cond | pyr_lower_rotate_clustered_to_shuffle |
                                   pyr_lower_inverse_ballot | pyr_lower_reduce;

// A subgroup_size of 0 tells the pass that the size is not known in advance. Ballots have bc
// components of bbs bits, by default 4 x 32, and need at least one bit per lane of the subgroups
// that will run.
pyr_lower_subgroups_options sg_options(uint32_t flags, unsigned subgroup_size, unsigned bc = 4, unsigned bbs = 32)
{
  pyr_lower_subgroups_options o = {};
  o.flags = flags;
  o.subgroup_size = uint8_t(subgroup_size);
  o.ballot_bit_size = uint8_t(bbs);
  o.ballot_components = uint8_t(bc);
  return o;
}

// A compute shader of 64 invocations: v = in[lid] (vec of nc x bits), and
// where the word in[64 + lid] has bit 0 set: out[lid] = op(v).
using SubgroupOp = std::function<pyr_def *(Shader &, pyr_def *v)>;
void build_subgroup_shader(Shader &s, const SubgroupOp &op, unsigned nc, unsigned bits, bool partial)
{
  // The records are 16 bytes for the input, 4 for the activity word and 32 for the result. These
  // strides have to match the buffer sizes in check_subgroup_lowering, and a result may have at
  // most eight 32-bit words.
  pyr_def *lid = s.lid();
  pyr_def *v = s.load(0, pyr_imul_imm(&s.b, lid, 16), nc, bits == 1 ? 32 : bits);
  // A boolean input is bit 0 of a loaded 32-bit word, tested per component, as memory holds no
  // 1-bit values.
  if (bits == 1)
    v = pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 1), pyr_imm_zero(&s.b, nc, 32));
  struct pyr_if *nif = nullptr;
  // In the partial variant the operation runs under a branch that depends on data, so some lanes
  // of a subgroup are inactive. Lowerings that combine neighbouring lanes have to skip those
  // lanes, and lanes outside the branch store nothing.
  if (partial)
    nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, s.load(1, pyr_imul_imm(&s.b, lid, 4)), 1), s.imm(0)));
  pyr_def *r = op(s, v);
  if (r->bit_size == 1)
    r = pyr_b2i32(&s.b, r);
  // Narrow vectors are widened so that each component takes a whole word of the record; three
  // 16-bit components then fill 12 bytes instead of 6. A narrow scalar is stored as it is.
  if (r->bit_size < 32 && r->num_components > 1)
    r = pyr_u2u32(&s.b, r);
  s.store(2, pyr_imul_imm(&s.b, lid, 32), r);
  if (nif)
    pyr_pop_if(&s.b, nif);
}

// The component count and bit size describe the input value handed to op, not its result. A bit
// size of 1 asks for a boolean input.
struct SgCase {
  const char *name;
  SubgroupOp op;
  unsigned nc = 1, bits = 32;
};

pyr_def *sg_reduce(Shader &s, pyr_def *v, pyr_op op, unsigned cluster)
{
  // A cluster size of 0 means the whole subgroup.
  return _pyr_build_reduce(&s.b, v, {.reduction_op = op, .cluster_size = cluster});
}

std::vector<SgCase> subgroup_cases()
{
  // The lambdas in the table copy these helpers by value, because the table is returned and used
  // after this function has ended.
  auto lane = [](Shader &s) { return _pyr_build_load_subgroup_invocation(&s.b); };
  auto word0 = [](Shader &s, pyr_def *v) { return v->num_components > 1 ? pyr_channel(&s.b, v, 0) : v; };
  std::vector<SgCase> c = {
      {"ballot 4x32", [](Shader &s, pyr_def *v) { return _pyr_build_ballot(&s.b, 4, 32, pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 2), s.imm(0))); }},
      {"ballot 1x64", [](Shader &s, pyr_def *v) { return pyr_unpack_64_2x32(&s.b, _pyr_build_ballot(&s.b, 1, 64, pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 2), s.imm(0)))); }},
      {"bit counts", [](Shader &s, pyr_def *v) {
         pyr_def *bal = _pyr_build_ballot(&s.b, 4, 32, pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 2), s.imm(0)));
         // The three counts share one ballot and go out together, so inclusive, exclusive and
         // total counts of the same lanes are compared in one record.
         pyr_def *c3[3] = {_pyr_build_ballot_bit_count_inclusive(&s.b, bal), _pyr_build_ballot_bit_count_exclusive(&s.b, bal),
                           _pyr_build_ballot_bit_count_reduce(&s.b, bal)};
         return pyr_vec(&s.b, c3, 3);
       }},
      {"find lsb/msb, extract", [lane](Shader &s, pyr_def *v) {
         // Tests two bits of the value, so roughly three quarters of random lanes set their ballot
         // bit; the lowest and highest set lanes then often differ from the ends of the subgroup.
         pyr_def *bal = _pyr_build_ballot(&s.b, 4, 32, pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 6), s.imm(0)));
         pyr_def *c3[3] = {_pyr_build_ballot_find_lsb(&s.b, bal), _pyr_build_ballot_find_msb(&s.b, bal),
                           pyr_b2i32(&s.b, _pyr_build_ballot_bitfield_extract(&s.b, bal, pyr_iand_imm(&s.b, pyr_iadd_imm(&s.b, lane(s), 5), 63)))};
         return pyr_vec(&s.b, c3, 3);
       }},
      {"inverse ballot", [](Shader &s, pyr_def *v) {
         // The words of the ballot differ on purpose: lanes 0 to 31 look into v and lanes 32 to 63
         // into its complement. A lowering that picked the wrong word would give the opposite
         // answer in a 64-wide subgroup.
         pyr_def *w[4] = {v, pyr_inot(&s.b, v), pyr_ishl_imm(&s.b, v, 3), v};
         return _pyr_build_inverse_ballot(&s.b, pyr_vec(&s.b, w, 4));
       }},
      {"masks", [](Shader &s, pyr_def *) {
         pyr_def *m[5] = {_pyr_build_load_subgroup_eq_mask(&s.b, 4, 32), _pyr_build_load_subgroup_ge_mask(&s.b, 4, 32),
                          _pyr_build_load_subgroup_gt_mask(&s.b, 4, 32), _pyr_build_load_subgroup_le_mask(&s.b, 4, 32),
                          _pyr_build_load_subgroup_lt_mask(&s.b, 4, 32)};
         // Folds the five masks into one vector as x = (x << 1) ^ m[k]. The shift gives each mask
         // its own position, so two masks that were exchanged would not cancel out as they would
         // in a plain xor.
         pyr_def *x = m[0];
         for (unsigned k = 1; k < 5; k++)
           x = pyr_ixor(&s.b, pyr_ishl_imm(&s.b, x, 1), m[k]);
         return pyr_ixor(&s.b, x, pyr_u2u32(&s.b, _pyr_build_load_subgroup_ge_mask(&s.b, 1, 64)));
       }},
      {"elect, first invocation", [](Shader &s, pyr_def *) {
         pyr_def *c2[2] = {pyr_b2i32(&s.b, _pyr_build_elect(&s.b)), _pyr_build_first_invocation(&s.b)};
         return pyr_vec(&s.b, c2, 2);
       }},
      {"read invocation", [](Shader &s, pyr_def *v) { return _pyr_build_read_invocation(&s.b, v, pyr_iand_imm(&s.b, s.load(1, s.imm(0)), 3)); }, 3},
      {"read first invocation", [](Shader &s, pyr_def *v) { return _pyr_build_read_first_invocation(&s.b, v); }, 3},
      {"votes", [](Shader &s, pyr_def *v) {
         // The any and all votes look at two bits of the first component. The equality votes below
         // keep only the top bit of the words: full random words would hardly ever agree across
         // lanes, and the equal outcome would go untested.
         pyr_def *bit = pyr_ine(&s.b, pyr_iand_imm(&s.b, pyr_channel(&s.b, v, 0), 0x101), s.imm(0));
         pyr_def *c5[5] = {_pyr_build_vote_any(&s.b, bit), _pyr_build_vote_all(&s.b, bit),
                           _pyr_build_vote_ieq(&s.b, pyr_iand_imm(&s.b, v, 0x80000000)),
                           _pyr_build_vote_feq(&s.b, pyr_u2f32(&s.b, pyr_ushr_imm(&s.b, v, 31))),
                           _pyr_build_vote_ieq(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 0x80000000), pyr_imm_zero(&s.b, 2, 32)))};
         // The votes return booleans, which are widened so that all five fit into one vector of
         // words.
         for (auto &x : c5)
           x = pyr_b2i32(&s.b, x);
         return pyr_vec(&s.b, c5, 5);
       }, 2},
      {"quad votes", [](Shader &s, pyr_def *v) {
         pyr_def *bit = pyr_ine(&s.b, pyr_iand_imm(&s.b, v, 3), s.imm(0));
         pyr_def *c2[2] = {pyr_b2i32(&s.b, _pyr_build_quad_vote_any(&s.b, bit)), pyr_b2i32(&s.b, _pyr_build_quad_vote_all(&s.b, bit))};
         return pyr_vec(&s.b, c2, 2);
       }},
      {"shuffle", [lane](Shader &s, pyr_def *v) { return _pyr_build_shuffle(&s.b, v, pyr_iand_imm(&s.b, pyr_imul_imm(&s.b, lane(s), 5), 3)); }, 2},
      {"shuffle 64-bit", [lane](Shader &s, pyr_def *v) { return _pyr_build_shuffle(&s.b, v, pyr_iand_imm(&s.b, pyr_iadd_imm(&s.b, lane(s), 1), 7)); }, 1, 64},
      {"shuffle 16-bit vector", [lane](Shader &s, pyr_def *v) { return _pyr_build_shuffle(&s.b, v, pyr_ixor(&s.b, lane(s), s.imm(1))); }, 3, 16},
      {"relative shuffles", [](Shader &s, pyr_def *v) {
         pyr_def *c3[3] = {_pyr_build_shuffle_up(&s.b, v, s.imm(1)), _pyr_build_shuffle_down(&s.b, v, s.imm(2)),
                           _pyr_build_shuffle_xor(&s.b, v, s.imm(3))};
         return pyr_vec(&s.b, c3, 3);
       }},
      {"rotates", [word0](Shader &s, pyr_def *v) {
         pyr_def *d = pyr_iand_imm(&s.b, word0(s, v), 0);
         // The second rotation, by 5 over the whole subgroup, is larger than the width when the
         // subgroup has 4 lanes, so wrapping round is covered along with the plain case.
         pyr_def *c2[2] = {_pyr_build_rotate(&s.b, v, pyr_iadd_imm(&s.b, d, 3), {.cluster_size = 4}),
                           _pyr_build_rotate(&s.b, v, pyr_iadd_imm(&s.b, d, 5), {.cluster_size = 0})};
         return pyr_vec(&s.b, c2, 2);
       }},
      {"quads", [lane](Shader &s, pyr_def *v) {
         // The last entry broadcasts from a lane that is computed at run time and differs within
         // the quad: (lane * 7) & 3 gives 0, 3, 2, 1 for lanes 0 to 3. The first one uses the
         // constant lane 2.
         pyr_def *c4[4] = {_pyr_build_quad_broadcast(&s.b, v, s.imm(2)), _pyr_build_quad_swap_horizontal(&s.b, v),
                           _pyr_build_quad_swap_diagonal(&s.b, v), _pyr_build_quad_broadcast(&s.b, v, pyr_iand_imm(&s.b, pyr_imul_imm(&s.b, lane(s), 7), 3))};
         return pyr_vec(&s.b, c4, 4);
       }},
  };
  // Each operation is paired with four forms, which adds 24 cases. The lambdas capture op by value
  // since they outlive the loop.
  for (pyr_op op : {pyr_op_iadd, pyr_op_imin, pyr_op_umax, pyr_op_iand, pyr_op_ior, pyr_op_ixor}) {
    c.push_back({"reduce", [op](Shader &s, pyr_def *v) { return sg_reduce(s, v, op, 0); }});
    c.push_back({"reduce cluster 4", [op](Shader &s, pyr_def *v) { return sg_reduce(s, v, op, 4); }});
    c.push_back({"inclusive scan", [op](Shader &s, pyr_def *v) { return _pyr_build_inclusive_scan(&s.b, v, {.reduction_op = op}); }});
    c.push_back({"exclusive scan", [op](Shader &s, pyr_def *v) { return _pyr_build_exclusive_scan(&s.b, v, {.reduction_op = op}); }});
  }
  // A cluster of 8 is wider than the subgroup in the runs with 4 lanes, so the pass also meets a
  // cluster that cannot be filled.
  c.push_back({"vector reduce", [](Shader &s, pyr_def *v) { return sg_reduce(s, v, pyr_op_iadd, 8); }, 2});
  // Booleans: reductions, scans and data movement of 1-bit values.
  for (pyr_op op : {pyr_op_iand, pyr_op_ior, pyr_op_ixor}) {
    // A cluster of 0 covers the whole subgroup; 2, 4 and 8 cover the small groups, including 8 in
    // a 4-wide subgroup. Booleans get cases of their own because some options lower them through
    // ballots instead of lane exchanges.
    for (unsigned cluster : {0u, 2u, 4u, 8u})
      c.push_back({"bool reduce", [op, cluster](Shader &s, pyr_def *v) { return sg_reduce(s, v, op, cluster); }, 1, 1});
    c.push_back({"bool scans", [op](Shader &s, pyr_def *v) {
                   pyr_def *c2[2] = {pyr_b2i32(&s.b, _pyr_build_inclusive_scan(&s.b, v, {.reduction_op = op})),
                                     pyr_b2i32(&s.b, _pyr_build_exclusive_scan(&s.b, v, {.reduction_op = op}))};
                   return pyr_vec(&s.b, c2, 2);
                 }, 1, 1});
  }
  c.push_back({"bool data movement", [lane, word0](Shader &s, pyr_def *v) {
                 pyr_def *d = s.imm(0);
                 // Eight results use up the 32-byte output record completely, so a ninth would run
                 // into the next invocation's record.
                 pyr_def *r[8] = {_pyr_build_shuffle_up(&s.b, v, s.imm(1)), _pyr_build_shuffle_down(&s.b, v, s.imm(3)),
                                  _pyr_build_shuffle_xor(&s.b, v, s.imm(5)),
                                  _pyr_build_shuffle(&s.b, v, pyr_iand_imm(&s.b, pyr_imul_imm(&s.b, lane(s), 3), 7)),
                                  _pyr_build_read_invocation(&s.b, v, pyr_iand_imm(&s.b, s.load(1, s.imm(4)), 7)),
                                  _pyr_build_rotate(&s.b, v, pyr_iadd_imm(&s.b, d, 1), {.cluster_size = 2}),
                                  _pyr_build_rotate(&s.b, v, pyr_iadd_imm(&s.b, d, 3), {.cluster_size = 4}),
                                  _pyr_build_rotate(&s.b, v, pyr_iadd_imm(&s.b, d, 5), {.cluster_size = 0})};
                 (void)word0;
                 for (auto &x : r)
                   x = pyr_b2i32(&s.b, x);
                 return pyr_vec(&s.b, r, 8);
               }, 1, 1});
  return c;
}

// Runs the whole table once with full and once with partly active subgroups. A non-zero subgroup
// size in the options must equal interp_sg, as the pass may build that width into the code. The
// sets argument is the number of input sets per case.
void check_subgroup_lowering(const char *config, const pyr_lower_subgroups_options &o, unsigned interp_sg,
                             unsigned sets = 4)
{
  for (const SgCase &c : subgroup_cases()) {
    for (bool partial : {false, true}) {
      Shader s(ZUNA_SHADER_COMPUTE, 64);
      build_subgroup_shader(s, c.op, c.nc, c.bits, partial);
      // Checked before the pass, so that a badly built case is not blamed on the lowering. A
      // failure here leaves this helper, which has to return void for that, but not the calling
      // test.
      ASSERT_PYR_VALID(s.sh()) << c.name;
      pyr_interp_check_options io;
      io.num_sets = sets;
      io.config.subgroup_size = interp_sg;
      // One entry per binding: 64 input records of 16 bytes, 64 activity words and 64 output
      // records of 32 bytes. Changing a stride in build_subgroup_shader means changing its size
      // here.
      io.buffers = {{0, 0, 0, 64 * 16}, {0, 1, 0, 64 * 4}, {0, 2, 0, 64 * 32}};
      pyr_interp_check_result r = pyr_interp_check_pass(
          s.sh(), [&](pyr_shader *sh) { return pyr_lower_subgroups(sh, &o); }, io);
      // The result has to be the passed verdict itself; any other verdict fails and prints the
      // report with the option set, the case and the activity variant.
      EXPECT_EQ(r.verdict, pyr_interp_verdict::passed)
          << config << ", subgroup " << interp_sg << ": " << c.name << (partial ? " (partial)" : "") << "\n"
          << r.report;
    }
  }
}

TEST(LowerSubgroups, BackEndOptionsKeepInterpreterResults)
{
  // Bit 8 (masks) is read either way by the two descriptions of the back
  // end's switch word: both are checked.
  for (unsigned sg : {4u, 16u, 64u}) {
    // The size is either left unknown or fixed to the width the interpreter uses, because the pass
    // can simplify some forms only when it knows the width.
    for (unsigned fixed : {0u, sg}) {
      check_subgroup_lowering("back end", sg_options(backend_flags, fixed), sg);
      check_subgroup_lowering("back end + masks", sg_options(backend_flags | pyr_lower_subgroup_masks, fixed), sg);
    }
  }
}

TEST(LowerSubgroups, NoHardwareShuffleAndOtherForms)
{
  // Turns on the lowerings that replace shuffles, votes, quads and elections, so that the
  // operations are expressed through a small set of remaining ones. One input set per case is used
  // for these configurations.
  const uint32_t everything = backend_flags | pyr_lower_shuffle | pyr_lower_rotate_to_shuffle |
                              pyr_lower_subgroup_masks | pyr_lower_vote_to_ballot | pyr_lower_quad |
                              pyr_lower_quad_vote | pyr_lower_elect | pyr_lower_first_invocation_to_ballot |
                              pyr_lower_read_first_invocation | pyr_lower_shuffle_to_32bit;
  for (unsigned sg : {8u, 32u})
    check_subgroup_lowering("no shuffle", sg_options(everything, sg), sg, 1);
  check_subgroup_lowering("dynamic quad broadcast to constants",
                          sg_options(pyr_lower_quad_broadcast_dynamic | pyr_lower_quad_broadcast_dynamic_to_const |
                                         pyr_lower_ballot_bit_count_to_mbcnt * 0 | pyr_lower_shuffle_to_32bit,
                                     16),
                          16);
  // One 32- or 64-bit ballot component: booleans through ballots.
  for (unsigned bbs : {32u, 64u})
    check_subgroup_lowering("booleans", sg_options(backend_flags | pyr_lower_boolean_reduce | pyr_lower_boolean_shuffle |
                                                       pyr_lower_rotate_to_shuffle,
                                                   bbs == 64 ? 0 : 16, 1, bbs),
                            bbs == 64 ? 64 : 16);
}

TEST(LowerSubgroups, BooleanCasesOfTheirOwn)
{
  // Inclusive iadd scan over lanes {0, 2, 5}; boolean rotate in clusters
  // of 2; ixor parity; cluster-4 iadd reduce; exclusive imin identity.
  Shader s(ZUNA_SHADER_COMPUTE, 8);
  pyr_def *lane = _pyr_build_load_subgroup_invocation(&s.b);
  pyr_def *lid = s.lid();
  pyr_def *bit = pyr_ine(&s.b, pyr_iand_imm(&s.b, pyr_imul_imm(&s.b, lid, 0x9), 2), s.imm(0)); // lanes 2,3,6,7... of 9*l & 2
  // The constant 0x25 is binary 100101, so shifting it right by the lane number and testing bit 0
  // lets lanes 0, 2 and 5 into the branch.
  struct pyr_if *nif = pyr_push_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, pyr_ushr(&s.b, s.imm(0x25), lid), 1), s.imm(0)));
  pyr_def *scan = _pyr_build_inclusive_scan(&s.b, pyr_iadd_imm(&s.b, lid, 10), {.reduction_op = pyr_op_iadd});
  s.store(0, pyr_imul_imm(&s.b, lid, 16), scan);
  pyr_pop_if(&s.b, nif);
  // Rotating by one within pairs exchanges the two neighbours, hence the expected bits[l ^ 1]
  // below.
  pyr_def *rot = _pyr_build_rotate(&s.b, bit, s.imm(1), {.cluster_size = 2});
  pyr_def *parity = sg_reduce(s, bit, pyr_op_ixor, 0);
  pyr_def *c4 = sg_reduce(s, lid, pyr_op_iadd, 4);
  pyr_def *emin = _pyr_build_exclusive_scan(&s.b, lid, {.reduction_op = pyr_op_imin});
  pyr_def *w[4] = {pyr_b2i32(&s.b, rot), pyr_b2i32(&s.b, parity), c4, emin};
  // Three words go to bytes 4 to 15 of the record: the rotated bit, the parity and the cluster
  // sum. The fourth array entry is left out of this vector and stored at byte 0 by the next
  // statement.
  s.store(0, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 16), 4), pyr_vec(&s.b, w, 3));
  s.store(0, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 16), 0), emin);
  (void)lane;
  pyr_lower_subgroups_options o = sg_options(backend_flags | pyr_lower_boolean_reduce | pyr_lower_boolean_shuffle | pyr_lower_rotate_to_shuffle, 8, 1, 32);
  EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  // None of the reductions, scans or rotations may survive; what the interpreter runs below is the
  // lowered code alone.
  EXPECT_EQ(s.count(pyr_intrinsic_reduce) + s.count(pyr_intrinsic_inclusive_scan) + s.count(pyr_intrinsic_exclusive_scan) +
                s.count(pyr_intrinsic_rotate),
            0u);
  pyr_interp_config cfg;
  cfg.subgroup_size = 8;
  std::vector<uint32_t> out = run_words(s.sh(), 8 * 4, cfg);
  bool bits[8];
  unsigned ones = 0;
  for (unsigned l = 0; l < 8; l++)
    ones += bits[l] = ((l * 9) & 2) != 0;
  for (unsigned l = 0; l < 8; l++) {
    EXPECT_EQ(out[l * 4 + 1], unsigned(bits[l ^ 1])) << l;
    EXPECT_EQ(out[l * 4 + 2], ones & 1) << l;
    // The sum of the four lane numbers in a cluster: 0 + 1 + 2 + 3 = 6 for the first, and for lane
    // 5 (5 & ~3) * 4 + 6 = 22, which is 4 + 5 + 6 + 7.
    EXPECT_EQ(out[l * 4 + 3], (l & ~3u) * 4 + 6) << l;
    // Lane 0 has no earlier lane and gets the identity of the signed minimum, the largest positive
    // value. The later lanes have lane 0 before them, whose value 0 is the minimum.
    EXPECT_EQ(out[l * 4], l == 0 ? 0x7fffffffu : 0u) << l; // exclusive imin; stored last
  }
  // The scan over lanes 0, 2 and 5 (10, 12, 15) was stored before the
  // exclusive min overwrote word 0: rerun its own shader.
  Shader t(ZUNA_SHADER_COMPUTE, 8);
  pyr_def *tl = t.lid();
  struct pyr_if *tif = pyr_push_if(&t.b, pyr_ine(&t.b, pyr_iand_imm(&t.b, pyr_ushr(&t.b, t.imm(0x25), tl), 1), t.imm(0)));
  t.store(0, pyr_imul_imm(&t.b, tl, 4), _pyr_build_inclusive_scan(&t.b, pyr_iadd_imm(&t.b, tl, 10), {.reduction_op = pyr_op_iadd}));
  pyr_pop_if(&t.b, tif);
  pyr_lower_subgroups(t.sh(), &o);
  EXPECT_PYR_VALID(t.sh());
  std::vector<uint32_t> sc = run_words(t.sh(), 8, cfg);
  // Inactive lanes contribute nothing to the scan: lane 0 gives 10, lane 2 adds 12 for 22, and
  // lane 5 adds 15 for 37.
  EXPECT_EQ(sc[0], 10u);
  EXPECT_EQ(sc[2], 22u);
  EXPECT_EQ(sc[5], 37u);
}

TEST(LowerSubgroups, MaskAndBallotValues)
{
  // Invocation 40 of a 64-wide subgroup with 4 x 32 ballots; lt of 0, le of
  // 31; find_lsb/msb of an empty ballot.
  Shader s(ZUNA_SHADER_COMPUTE, 64);
  pyr_def *lid = s.lid();
  pyr_def *zero = pyr_imm_zero(&s.b, 4, 32);
  // Each invocation owns 64 bytes, split into four vec4 slots: the ge, lt and le masks, then the
  // two results for the empty ballot.
  s.store(0, pyr_imul_imm(&s.b, lid, 64), _pyr_build_load_subgroup_ge_mask(&s.b, 4, 32));
  s.store(0, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 64), 16), _pyr_build_load_subgroup_lt_mask(&s.b, 4, 32));
  s.store(0, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 64), 32), _pyr_build_load_subgroup_le_mask(&s.b, 4, 32));
  pyr_def *f[2] = {_pyr_build_ballot_find_msb(&s.b, zero), _pyr_build_ballot_find_lsb(&s.b, zero)};
  s.store(0, pyr_iadd_imm(&s.b, pyr_imul_imm(&s.b, lid, 64), 48), pyr_vec(&s.b, f, 2));
  pyr_lower_subgroups_options o = sg_options(backend_flags | pyr_lower_subgroup_masks, 64);
  EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
  EXPECT_PYR_VALID(s.sh());
  EXPECT_EQ(s.count(pyr_intrinsic_load_subgroup_ge_mask), 0u);
  pyr_interp_config cfg;
  cfg.subgroup_size = 64;
  std::vector<uint32_t> w = run_words(s.sh(), 64 * 16, cfg);
  // Returns the four words of slot k of invocation l; a record is 16 words long.
  auto at = [&](unsigned l, unsigned k) { return std::vector<uint32_t>(w.begin() + l * 16 + k * 4, w.begin() + l * 16 + k * 4 + 4); };
  // Lanes 40 to 63 are at or above 40. In the second word these are bits 8 to 31, which gives
  // 0xffffff00. The last two words stay 0 because the subgroup ends at lane 63, although the
  // ballot has room for 128 lanes.
  EXPECT_EQ(at(40, 0), (std::vector<uint32_t>{0, 0xffffff00u, 0, 0}));
  EXPECT_EQ(at(0, 1), (std::vector<uint32_t>{0, 0, 0, 0}));
  // Lanes 0 to 31 fill the first word exactly. This is the edge at which a mask built as (1 <<
  // (lane + 1)) - 1 would need a shift by 32, the full width of the word.
  EXPECT_EQ(at(31, 2), (std::vector<uint32_t>{~0u, 0, 0, 0}));
  // Words 12 and 13 are the highest and lowest set bit of an empty ballot, both expected as all
  // ones. The input is the same for all invocations, so looking at one of them is enough.
  EXPECT_EQ(w[5 * 16 + 12], ~0u);
  EXPECT_EQ(w[5 * 16 + 13], ~0u);
}

TEST(LowerSubgroups, Structure)
{
  {
    // A cluster as wide as the subgroup becomes the whole subgroup, which
    // alone is progress.
    Shader s(ZUNA_SHADER_COMPUTE, 64);
    pyr_def *r = sg_reduce(s, s.lid(), pyr_op_iadd, 64);
    pyr_lower_subgroups_options o = sg_options(0, 64);
    EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
    // The reduction is changed in place, so r still names it and its cluster size can be read back
    // as 0, the whole subgroup. The second run must then find nothing left to change.
    EXPECT_EQ(pyr_intrinsic_get(intr_of(r), PYR_INTRINSIC_CLUSTER_SIZE), 0u);
    EXPECT_FALSE(pyr_lower_subgroups(s.sh(), &o));
  }
  {
    // Full-subgroup cluster-4 reduce: two xor steps in the full branch.
    Shader s(ZUNA_SHADER_COMPUTE, 64);
    s.store(0, s.imm(0), sg_reduce(s, s.lid(), pyr_op_iadd, 4));
    pyr_lower_subgroups_options o = sg_options(pyr_lower_reduce, 64);
    EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    // A cluster of 4 needs two steps, as each one doubles the number of lanes combined: first
    // pairs, then pairs of pairs. The flags do not ask for shuffles to be lowered, so the
    // exchanges remain countable.
    EXPECT_EQ(s.count(pyr_intrinsic_shuffle_xor), 2u);
  }
  {
    // xor by 3 under the swizzle option; by 40 an index shuffle.
    Shader s(ZUNA_SHADER_COMPUTE, 64);
    pyr_def *a = _pyr_build_shuffle_xor(&s.b, s.lid(), s.imm(3));
    pyr_def *c = _pyr_build_shuffle_xor(&s.b, s.lid(), s.imm(40));
    s.store(0, s.imm(0), pyr_iadd(&s.b, a, c));
    pyr_lower_subgroups_options o = sg_options(pyr_lower_relative_shuffle | pyr_lower_shuffle_to_swizzle, 64);
    EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    auto sw = s.find(pyr_instr_type_intrinsic, pyr_intrinsic_masked_swizzle_amd);
    ASSERT_EQ(sw.size(), 1u);
    // The mask holds three 5-bit fields: and, or, xor from the lowest bits up. Keeping all lane
    // bits is 0x1f and the xor by 3 is 3 << 10 = 0xc00, together 0xc1f. An xor by 40 does not fit
    // into 5 bits, so that shuffle has to take an explicit index.
    EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(sw[0]), PYR_INTRINSIC_SWIZZLE_MASK), 0xc1fu);
    EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(sw[0]), PYR_INTRINSIC_FETCH_INACTIVE), 1u);
    EXPECT_EQ(s.count(pyr_intrinsic_shuffle), 1u);
  }
  {
    // first_invocation with subgroup size 1 is 0 whatever the flags; Intel
    // shuffles become two shuffles and a select.
    Shader s(ZUNA_SHADER_COMPUTE, 1);
    pyr_def *f = _pyr_build_first_invocation(&s.b);
    pyr_def *u = _pyr_build_shuffle_up_intel(&s.b, s.lid(), f, s.imm(1));
    s.store(0, s.imm(0), u);
    // No flags are set, so what changes here happens regardless of them.
    pyr_lower_subgroups_options o = sg_options(0, 1);
    EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_first_invocation), 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_shuffle), 2u);
    EXPECT_EQ(s.count(pyr_intrinsic_shuffle_up_intel), 0u);
  }
  {
    // Stages without the capability: size 1 and trivial votes.
    Shader s(ZUNA_SHADER_FRAGMENT);
    pyr_def *bit = pyr_ieq(&s.b, _pyr_build_load_sample_id(&s.b), pyr_imm_int(&s.b, 0));
    pyr_def *any = _pyr_build_vote_any(&s.b, bit), *eq = _pyr_build_vote_ieq(&s.b, bit);
    pyr_def *both = pyr_iand(&s.b, any, eq);
    pyr_def *use = pyr_b2i32(&s.b, both);
    // With the trivial-vote flag and a single lane, a vote has only its own input to consider.
    // Both votes can then be replaced without a subgroup intrinsic.
    pyr_lower_subgroups_options o = sg_options(backend_flags | pyr_lower_vote_trivial, 1);
    EXPECT_TRUE(pyr_lower_subgroups(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_vote_any) + s.count(pyr_intrinsic_vote_ieq), 0u);
    (void)use;
  }
}

// --- stage system values ------------------------------------------------------

TEST(LowerStageSysvals, TessCoordZ)
{
  for (bool triangles : {false, true}) {
    Shader s(ZUNA_SHADER_TESS_EVAL);
    pyr_def *tc = _pyr_build_load_tess_coord(&s.b);
    pyr_def *use = pyr_fneg(&s.b, tc);
    EXPECT_TRUE(pyr_lower_tess_coord_z(s.sh(), triangles));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_load_tess_coord), 0u);
    // The use now reads a vec3 put together by the pass, with z as a value of its own. Two steps
    // back from the negation lead to that vector.
    pyr_alu_instr *vec = pyr_instr_as_alu(pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def));
    ASSERT_EQ(vec->op, pyr_op_vec3);
    pyr_instr *z = pyr_def_instr(vec->src[2].src.def);
    if (!triangles) {
      // For domains other than triangles z does not depend on the other coordinates and must be
      // the constant 0.
      ASSERT_EQ(z->type, pyr_instr_type_load_const);
      EXPECT_EQ(pyr_instr_as_load_const(z)->value[0].u32, 0u);
    } else {
      // (1 - y) - x
      ASSERT_EQ(z->type, pyr_instr_type_alu);
      pyr_alu_instr *outer = pyr_instr_as_alu(z);
      EXPECT_EQ(outer->op, pyr_op_fsub);
      pyr_alu_instr *inner = pyr_instr_as_alu(pyr_def_instr(outer->src[0].src.def));
      EXPECT_EQ(inner->op, pyr_op_fsub);
      // The inner subtraction takes y and the outer one x. The order is checked because
      // floating-point subtraction rounds at each step, so 1 - x - y may differ in the last bit.
      EXPECT_EQ(through_mov(inner->src[1].src.def).second, 1u);
      EXPECT_EQ(through_mov(outer->src[1].src.def).second, 0u);
    }
    // After the first run the original load is gone, so a second one has nothing to match.
    EXPECT_FALSE(pyr_lower_tess_coord_z(s.sh(), triangles));
  }
}

TEST(LowerStageSysvals, ViewIndexAndVaryings)
{
  {
    Shader s(ZUNA_SHADER_FRAGMENT);
    s.sh()->info.io_lowered = false;
    // Without a view index variable the pass must report no progress. It then retargets the
    // variable added afterwards, changing its location in place, which is why v can be inspected
    // directly.
    EXPECT_FALSE(pyr_lower_view_index_to_device_index(s.sh()));
    pyr_variable *v = s.sysval(SYSTEM_VALUE_VIEW_INDEX, glsl_uvec_type(1));
    EXPECT_TRUE(pyr_lower_view_index_to_device_index(s.sh()));
    EXPECT_EQ(v->data.location, SYSTEM_VALUE_DEVICE_INDEX);
  }
  {
    // Options 28: the layer becomes a flat uint input; the fragment
    // coordinate stays.
    Shader s(ZUNA_SHADER_FRAGMENT);
    s.sh()->info.io_lowered = false;
    pyr_def *layer = _pyr_build_load_layer_id(&s.b);
    pyr_def *fc = _pyr_build_load_frag_coord(&s.b);
    pyr_def *use = pyr_iadd(&s.b, layer, pyr_channel(&s.b, fc, 0));
    pyr_variable *pc = s.sysval(SYSTEM_VALUE_POINT_COORD, glsl_vec_type(2));
    pyr_variable *pid = s.sysval(SYSTEM_VALUE_PRIMITIVE_ID, glsl_uvec_type(1));
    pyr_lower_sysvals_to_varyings_options o = {28};
    EXPECT_TRUE(pyr_lower_sysvals_to_varyings(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_load_layer_id), 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_frag_coord), 1u);
    // The layer is the first operand of the addition. Tracing it shows that the intrinsic was
    // replaced by a load from a variable, and the load's deref leads to the input variable that
    // the pass created.
    pyr_intrinsic_instr *load = intr_of(pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->intrinsic, pyr_intrinsic_load_deref);
    pyr_variable *in = pyr_src_as_deref(load->src[0])->var;
    EXPECT_EQ(in->data.mode, pyr_var_shader_in);
    EXPECT_EQ(in->data.location, VARYING_SLOT_LAYER);
    EXPECT_EQ(in->data.interpolation, INTERP_MODE_FLAT);
    // System-value variables that the options cover are turned into inputs in place, so the
    // pointers taken before the pass still describe them. The primitive id is not covered by this
    // option value and keeps its mode.
    EXPECT_EQ(pc->data.mode, pyr_var_shader_in);
    EXPECT_EQ(pc->data.location, VARYING_SLOT_PNTC);
    EXPECT_EQ(pid->data.mode, pyr_var_system_value);
  }
  {
    // Inputs already lowered: float values interpolate, the face is a
    // 32-bit input tested against 0.
    Shader s(ZUNA_SHADER_FRAGMENT);
    s.sh()->info.io_lowered = true;
    pyr_def *pc = _pyr_build_load_point_coord(&s.b);
    pyr_def *face = _pyr_build_load_front_face(&s.b, 1);
    // The face is used as the condition, so source 0 of the select leads to whatever replaced it.
    // Using the point coordinate for both other operands keeps that value live as well.
    pyr_def *use = pyr_bcsel(&s.b, face, pc, pc);
    pyr_lower_sysvals_to_varyings_options o = {6};
    EXPECT_TRUE(pyr_lower_sysvals_to_varyings(s.sh(), &o));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_load_interpolated_input), 1u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_input), 1u);
    // Inputs have no 1-bit form, so the face arrives as a 32-bit word and a comparison turns it
    // back into the boolean that the select requires.
    pyr_alu_instr *cond = pyr_instr_as_alu(pyr_def_instr(pyr_instr_as_alu(pyr_def_instr(use))->src[0].src.def));
    EXPECT_EQ(cond->op, pyr_op_ine);
    EXPECT_EQ(cond->def.bit_size, 1u);
  }
}

// --- helper invocations ------------------------------------------------------

pyr_def *store_out(Shader &s, pyr_def *v, unsigned slot)
{
  // The slot travels in the packed semantics and the offset source is 0. The boolean is widened to
  // a 32-bit uint for the output, while the unwidened value is returned.
  pyr_io_semantics sem = {};
  sem.location = slot;
  sem.num_slots = 1;
  _pyr_build_store_output(&s.b, pyr_b2i32(&s.b, v), s.imm(0),
                          {.write_mask = 1, .src_type = pyr_type_uint | 32, .io_semantics = pyr_io_semantics_pack(sem)});
  return v;
}

TEST(LowerIsHelperInvocation, DemotesSetTheState)
{
  {
    // demote_if before the query: the query sees the initial state ORed
    // with the condition.
    Shader s(ZUNA_SHADER_FRAGMENT);
    s.sh()->info.io_lowered = true;
    pyr_def *cond = pyr_ine(&s.b, pyr_iand_imm(&s.b, _pyr_build_load_sample_id(&s.b), 1), s.imm(0));
    // One query before and one after the demote, written to different outputs. The first has to
    // keep reporting the initial state; only the second may see the condition.
    store_out(s, _pyr_build_is_helper_invocation(&s.b), FRAG_RESULT_DATA0);
    _pyr_build_demote_if(&s.b, cond);
    store_out(s, _pyr_build_is_helper_invocation(&s.b), FRAG_RESULT_DATA0 + 1);
    pyr_interp_check_options o;
    EXPECT_PASS_PRESERVES(s.sh(), pyr_lower_is_helper_invocation, o);
    EXPECT_TRUE(pyr_lower_is_helper_invocation(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    EXPECT_EQ(s.count(pyr_intrinsic_is_helper_invocation), 0u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_helper_invocation), 1u);
    // The state variable is written twice: once with the initial helper state and once at the
    // demote. The single load_helper_invocation above supplies the initial value.
    EXPECT_EQ(s.count(pyr_intrinsic_store_deref), 2u);
  }
  {
    // Demotes without a query, and a vertex shader: unchanged.
    Shader f(ZUNA_SHADER_FRAGMENT);
    _pyr_build_demote(&f.b);
    // Nobody reads the state here, so the pass must not create it: no progress and no stores.
    EXPECT_FALSE(pyr_lower_is_helper_invocation(f.sh()));
    EXPECT_EQ(f.count(pyr_intrinsic_store_deref), 0u);
    Shader v(ZUNA_SHADER_VERTEX);
    pyr_def *h = _pyr_build_is_helper_invocation(&v.b);
    (void)h;
    EXPECT_FALSE(pyr_lower_is_helper_invocation(v.sh()));
  }
  {
    // Queries and demotes in another function: the state is one every body
    // reaches, and a query there sees a demote_if of the caller (and one of
    // its own).
    for (bool demote_in_callee : {false, true}) {
      SCOPED_TRACE(demote_in_callee ? "demote in the callee" : "demote in the entry point");
      Shader s(ZUNA_SHADER_FRAGMENT);
      s.sh()->info.io_lowered = true;
      pyr_function *f = pyr_function_create(s.sh(), "callee");
      // The callee gets a builder of its own, whose cursor is placed at the end of its still empty
      // body before anything is emitted.
      pyr_builder cb = pyr_builder_create(pyr_function_impl_create(f));
      cb.cursor = pyr_after_cf_list(&cb.impl->body);
      pyr_def *cond = pyr_ine(&s.b, pyr_iand_imm(&s.b, _pyr_build_load_sample_id(&s.b), 1), s.imm(0));
      if (!demote_in_callee)
        _pyr_build_demote_if(&s.b, cond);
      pyr_builder_instr_insert(&s.b, &pyr_call_instr_create(s.sh(), f)->instr);
      // The holder's helpers and store_out emit through s.b, so the callee's builder is swapped in
      // while its body is filled, and swapped back before the shader is handed to the pass.
      std::swap(s.b, cb);
      if (demote_in_callee)
        _pyr_build_demote_if(&s.b, pyr_ine(&s.b, pyr_iand_imm(&s.b, _pyr_build_load_sample_id(&s.b), 1), s.imm(0)));
      store_out(s, _pyr_build_is_helper_invocation(&s.b), FRAG_RESULT_DATA0);
      std::swap(s.b, cb);
      pyr_interp_check_options o;
      EXPECT_PASS_PRESERVES(s.sh(), pyr_lower_is_helper_invocation, o);
      EXPECT_TRUE(pyr_lower_is_helper_invocation(s.sh()));
      EXPECT_PYR_VALID(s.sh());
      EXPECT_EQ(s.count(pyr_intrinsic_is_helper_invocation), 0u);
      // The same two stores as within one function: the initial state and the demote, whichever
      // body the demote is in. A state kept separately per function would need further stores and
      // would miss the caller's demote.
      EXPECT_EQ(s.count(pyr_intrinsic_store_deref), 2u);
    }
  }
  {
    // From the sample mask, with a demote.
    Shader s(ZUNA_SHADER_FRAGMENT);
    s.opts.helper_invocation_from_sample_mask = 1;
    _pyr_build_demote(&s.b);
    pyr_def *h = _pyr_build_is_helper_invocation(&s.b);
    pyr_def *use = pyr_inot(&s.b, h);
    (void)use;
    EXPECT_TRUE(pyr_lower_is_helper_invocation(s.sh()));
    EXPECT_PYR_VALID(s.sh());
    // The initial state is computed from the sample mask input once. The query itself becomes a
    // read of the state variable, so it sees the unconditional demote that comes before it.
    EXPECT_EQ(s.count(pyr_intrinsic_load_sample_mask_in), 1u);
    EXPECT_EQ(s.count(pyr_intrinsic_store_deref), 2u);
    EXPECT_EQ(s.count(pyr_intrinsic_load_deref), 1u);
  }
}

} // namespace

} // namespace pyr_lower_sysvals_test
