// Passes over one shader's inputs and outputs: base renumbering, IO
// vectorization and the unlowering of IO intrinsics to variables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_tables.h"
#include "pyr_io_test_util.h"

namespace pyr_opt_io_test {

namespace {


// Builds small shaders by hand through io_shader, vs_shader or opt_shader, runs one pass on each,
// then inspects the instructions, variables and shader info that result. Base renumbering edits
// intrinsics in place, so its tests keep the pointers taken while building and read the new bases
// through them. The other two passes replace instructions, so their tests look the results up
// again with shader_intrinsics or io_variable. Where a check with input locations is passed to
// run_pass, the shader's computed values are compared as well as its shape.
unsigned base_of(const pyr_intrinsic_instr *i) { return unsigned(pyr_intrinsic_get(i, PYR_INTRINSIC_BASE)); }

// ---------------------------------------------------------------------------
// Base renumbering

TEST(PyrRecomputeIoBases, DenseBasesPerClass)
{
  {
    io_shader t(ZUNA_SHADER_FRAGMENT);
    // Created in the order slot 0, 7, 3, so numbering by program order would fail here. Bases
    // follow the location and close the gaps: VAR0, VAR(3) and VAR(7) become 0, 1 and 2, whatever
    // component each load reads.
    auto *a = t.load(VARYING_SLOT_VAR0, 0), *c = t.load(VAR(7), 1), *b = t.load(VAR(3), 2);
    EXPECT_TRUE(pyr_recompute_io_bases(t.shader(), pyr_var_shader_in));
    EXPECT_EQ(base_of(a), 0u);
    EXPECT_EQ(base_of(b), 1u);
    EXPECT_EQ(base_of(c), 2u);
    EXPECT_EQ(t.shader()->num_inputs, 3u);
    EXPECT_FALSE(pyr_recompute_io_bases(t.shader(), pyr_var_shader_in)) << "already dense";
  }
  {
    // A high_dvec2 half takes a base of its own, after the low half.
    io_shader t(ZUNA_SHADER_VERTEX);
    uint64_t hi = with(sem(VAR(1)), [](pyr_io_semantics &s) { s.high_dvec2 = true; });
    // Created in reverse of the expected order. Sorting is by location first and by half second,
    // so three locations give four bases: VAR0, low VAR(1), high VAR(1), VAR(2).
    auto *v2 = t.load(VAR(2), 0), *v1h = t.load(VAR(1), 0, hi), *v1 = t.load(VAR(1), 0),
         *v0 = t.load(VARYING_SLOT_VAR0, 0);
    pyr_recompute_io_bases(t.shader(), pyr_var_shader_in);
    EXPECT_EQ(base_of(v0), 0u);
    EXPECT_EQ(base_of(v1), 1u);
    EXPECT_EQ(base_of(v1h), 2u);
    EXPECT_EQ(base_of(v2), 3u);
    EXPECT_EQ(t.shader()->num_inputs, 4u);
  }
  {
    // PRIMITIVE_ID of a fragment shader is per-primitive: after VAR0.
    io_shader t(ZUNA_SHADER_FRAGMENT);
    // The primitive ID is loaded first, so getting base 1 below cannot come from program order.
    auto *p = t.load(VARYING_SLOT_PRIMITIVE_ID, 0), *v = t.load(VARYING_SLOT_VAR0, 0);
    pyr_recompute_io_bases(t.shader(), pyr_var_shader_in);
    EXPECT_EQ(base_of(v), 0u);
    EXPECT_EQ(base_of(p), 1u);
    EXPECT_EQ(t.shader()->num_inputs, 2u);
  }
  {
    // The dual-source output comes after every other output; only the
    // requested mode is touched.
    io_shader t(ZUNA_SHADER_FRAGMENT);
    uint64_t dual = with(sem(FRAG_RESULT_DATA0), [](pyr_io_semantics &s) { s.dual_source_blend_index = true; });
    auto *in = t.load(VARYING_SLOT_VAR0, 0);
    // Shares its location with c0 and differs just in the semantics flag, so the flag has to be
    // part of what tells two bases apart. Keyed by location alone, both stores would get base 0
    // and num_outputs would be 2.
    auto *d = t.store(pyr_imm_float(&t.b, 1.0f), FRAG_RESULT_DATA0, 0, dual);
    auto *c1 = t.store(pyr_imm_float(&t.b, 1.0f), FRAG_RESULT_DATA0 + 1, 0);
    auto *c0 = t.store(pyr_imm_float(&t.b, 1.0f), FRAG_RESULT_DATA0, 0);
    EXPECT_TRUE(pyr_recompute_io_bases(t.shader(), pyr_var_shader_out));
    EXPECT_EQ(base_of(c0), 0u);
    EXPECT_EQ(base_of(c1), 1u);
    EXPECT_EQ(base_of(d), 2u);
    // No dense numbering of this shader could reach 99, so the value shows that the run over
    // outputs left the input's base as it was built.
    EXPECT_EQ(base_of(in), 99u);
    EXPECT_EQ(t.shader()->num_outputs, 3u);
  }
  {
    // Compact clip distances: eight scalars are two locations.
    io_shader t(ZUNA_SHADER_TESS_EVAL);
    t.opts.compact_arrays = true;
    auto *clip = t.store(pyr_imm_float(&t.b, 1.0f), VARYING_SLOT_CLIP_DIST0, 0, sem(VARYING_SLOT_CLIP_DIST0, 8));
    auto *v = t.store(pyr_imm_float(&t.b, 1.0f), VARYING_SLOT_VAR0, 0);
    pyr_recompute_io_bases(t.shader(), pyr_var_shader_out);
    EXPECT_EQ(base_of(clip), 0u);
    // The clip array covers bases 0 and 1 (8 scalars / 4 per location), so the next output starts
    // at 2 and the count is 2 + 1 = 3, although there are just two stores.
    EXPECT_EQ(base_of(v), 2u);
    EXPECT_EQ(t.shader()->num_outputs, 3u);
  }
}

TEST(PyrRecomputeIoBases, ClassifiesIoIntrinsics)
{
  io_shader t(ZUNA_SHADER_FRAGMENT);
  auto *in = t.load(VARYING_SLOT_VAR0, 0);
  auto *out = t.store(&in->def, FRAG_RESULT_DATA0, 0);
  uint32_t mode = 0;
  EXPECT_EQ(pyr_get_io_intrinsic(&in->instr, pyr_var_shader_in, &mode), in);
  EXPECT_EQ(mode, uint32_t(pyr_var_shader_in));
  EXPECT_EQ(pyr_get_io_intrinsic(&out->instr, pyr_var_shader_in, &mode), nullptr);
  EXPECT_EQ(mode, uint32_t(pyr_var_shader_out)) << "the mode is told even when not asked for";
  // A constant is no intrinsic at all, so even a query for every mode has to return null.
  EXPECT_EQ(pyr_get_io_intrinsic(pyr_def_instr(t.imm(1)), pyr_var_all, &mode), nullptr);
}

// ---------------------------------------------------------------------------
// IO vectorization

bool vectorize_outputs(pyr_shader *s) { return pyr_opt_vectorize_io(s, pyr_var_shader_out, false); }

// A vertex shader whose outputs come from its attributes, so that the
// interpreter compares real values.
struct vs_shader : io_shader {
  vs_shader() : io_shader(ZUNA_SHADER_VERTEX)
  {
    check.input_locations = {uint32_t(VERT_ATTRIB_GENERIC0), VERT_ATTRIB_GENERIC0 + 1u};
  }
  // Each call emits a new input load at the builder's current position, so calling it inside a
  // store's arguments puts loads between the stores that are meant to merge. For a width other
  // than 32 the loaded value is converted with u2uN, so 16 bits keep the low half.
  pyr_def *attr(unsigned comp, unsigned bits = 32)
  {
    pyr_def *v = &load(VERT_ATTRIB_GENERIC0, comp, sem(VERT_ATTRIB_GENERIC0))->def;
    return bits == 32 ? v : pyr_u2uN(&b, v, bits);
  }
};

TEST(PyrOptVectorizeIo, ComponentStoresBecomeOneVectorAtTheLast)
{
  vs_shader t;
  pyr_intrinsic_instr *last = nullptr;
  for (unsigned c = 0; c < 4; c++) {
    pyr_def *v = pyr_iadd_imm(&t.b, t.attr(c), c);
    last = t.store(v, VARYING_SLOT_VAR0, c);
  }
  t.store(t.attr(0), VAR(1), 0); // alone in its slot: stays
  EXPECT_TRUE(run_pass(t, vectorize_outputs));
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 2u);
  // The fourth component's value is computed just before the fourth store, so the full vector does
  // not exist any earlier. The merged store therefore has to stand where the last one stood, and
  // that instruction is the one reused.
  EXPECT_EQ(stores[0], last);
  EXPECT_EQ(stores[0]->src[0].def->num_components, 4u);
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_WRITE_MASK), 0xfu);
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_COMPONENT), 0u);
  EXPECT_FALSE(run_pass(t, vectorize_outputs)) << "nothing left to merge";
}

TEST(PyrOptVectorizeIo, HolesOnlyWhenAllowed)
{
  for (bool holes : {false, true}) {
    SCOPED_TRACE(holes);
    io_shader t(ZUNA_SHADER_FRAGMENT);
    t.check.input_locations = {uint32_t(VAR(2))};
    // Components 0 and 2 of one slot leave component 1 unread. With holes allowed, one load spans
    // 0 to 2 and is three components wide; without, both loads stay and the pass reports no
    // progress.
    pyr_def *x = &t.load(VAR(2), 0)->def, *z = &t.load(VAR(2), 2)->def;
    t.store(pyr_fadd(&t.b, x, z), FRAG_RESULT_DATA0, 0);
    EXPECT_EQ(run_pass(t.shader(), [holes](pyr_shader *s) { return pyr_opt_vectorize_io(s, pyr_var_shader_in, holes); },
                       &t.check),
              holes);
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_input);
    ASSERT_EQ(loads.size(), holes ? 1u : 2u);
    if (holes) {
      EXPECT_EQ(loads[0]->def.num_components, 3u);
    }
  }
}

TEST(PyrOptVectorizeIo, LoadAfterStoreOfItsComponentFlushes)
{
  io_shader t(ZUNA_SHADER_TESS_CTRL);
  // Reads back an output of the shader itself, one component at a time, which is what lets loads
  // and stores of the same slot conflict.
  auto load_out = [&](unsigned comp) {
    return _pyr_build_load_output(&t.b, 1, 32, t.imm(0),
                                  {.component = comp, .dest_type = pyr_type_float32, .io_semantics = sem(VARYING_SLOT_VAR0)});
  };
  pyr_def *a = load_out(0);
  // Lies between the two loads and writes the component that the second one reads. Merging the
  // loads at the first would make b see the value from before this store.
  t.store(pyr_imm_float(&t.b, 2.0f), VARYING_SLOT_VAR0, 1);
  pyr_def *b = load_out(1);
  t.store(pyr_fadd(&t.b, a, b), VAR(1), 0);
  run_pass(t.shader(), vectorize_outputs, nullptr);
  EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_output).size(), 2u)
      << "the second load reads what the store wrote";
}

TEST(PyrOptVectorizeIo, LaterStoreToAComponentWins)
{
  vs_shader t;
  t.store(t.attr(0), VARYING_SLOT_VAR0, 0);
  t.store(t.attr(1), VARYING_SLOT_VAR0, 1);
  // Component 0 is written twice, so the merged vector must be (attr 2, attr 1). The assertions
  // below see just its width; which value won shows in the outputs that the interpreter compares.
  t.store(t.attr(2), VARYING_SLOT_VAR0, 0);
  EXPECT_TRUE(run_pass(t, vectorize_outputs));
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->src[0].def->num_components, 2u);
}

// Captured components keep their buffer and dword offset in the merged
// store, and the transform-feedback info gathered from it is the same.
TEST(PyrOptVectorizeIo, TransformFeedbackEntriesFollowTheirComponents)
{
  vs_shader t;
  const auto entry = [](unsigned comp, unsigned buffer, unsigned offset) {
    // Every component has a 16-bit field, with the buffer from bit 4 and the offset from bit 8.
    // For entry(1, 2, 6) that is 1 | 0x20 | 0x600 = 0x621, shifted up by 16. The cast comes before
    // the shift because component 2 already needs a shift by 32, too far for a 32-bit int.
    return uint64_t(1 | buffer << 4 | offset << 8) << (16 * comp);
  };
  t.store(t.attr(0), VARYING_SLOT_VAR0, 1, 0, entry(1, 2, 6));
  t.store(t.attr(1), VARYING_SLOT_VAR0, 2, 0, entry(2, 2, 7));
  // Has no capture entry but still joins the merge. The store then covers components 1 to 3, while
  // the captured mask stays at 0x6, components 1 and 2, and not 0xe.
  t.store(t.attr(2), VARYING_SLOT_VAR0, 3);
  EXPECT_TRUE(run_pass(t, vectorize_outputs));
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_COMPONENT), 1u);
  EXPECT_EQ(pyr_instr_xfb_write_mask(stores[0]), 0x6u);
  const uint64_t xfb = pyr_intrinsic_get(stores[0], PYR_INTRINSIC_IO_XFB);
  EXPECT_EQ(xfb, entry(1, 2, 6) | entry(2, 2, 7));
}

TEST(PyrOptVectorizeIo, SixteenBitHalvesPackUnlessCaptured)
{
  const uint64_t lo = sem(VARYING_SLOT_VAR0);
  const uint64_t hi = with(lo, [](pyr_io_semantics &s) { s.high_16bits = true; });
  for (bool xfb : {false, true}) {
    SCOPED_TRACE(xfb);
    vs_shader t;
    // Shifting by 32 places the entry in the field of component 2 (16 * 2), the component that
    // both stores below write.
    const uint64_t entry = xfb ? uint64_t(1 | 0 << 4 | 3 << 8) << 32 : 0;
    t.store(t.attr(0, 16), VARYING_SLOT_VAR0, 2, lo, entry);
    // Writes the same component as the store above; high_16bits alone makes it the upper half, so
    // the two do not overwrite each other.
    t.store(t.attr(1, 16), VARYING_SLOT_VAR0, 2, hi);
    EXPECT_EQ(run_pass(t, vectorize_outputs), !xfb);
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
    ASSERT_EQ(stores.size(), xfb ? 2u : 1u);
    if (!xfb) {
      EXPECT_EQ(stores[0]->src[0].def->bit_size, 32u);
      EXPECT_EQ(pyr_instr_as_alu(pyr_def_instr(stores[0]->src[0].def))->op, pyr_op_pack_32_2x16_split);
      // The packed value fills the whole 32-bit component, so the flag must be cleared; left set,
      // it would still describe a half.
      EXPECT_FALSE(sem_of(stores[0]).high_16bits);
      EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_COMPONENT), 2u);
    }
  }
  // Loads: one 32-bit load split by the two unpacks.
  io_shader t(ZUNA_SHADER_FRAGMENT);
  t.check.input_locations = {uint32_t(VARYING_SLOT_VAR0)};
  pyr_def *a = &t.load(VARYING_SLOT_VAR0, 1, lo, 16)->def, *b = &t.load(VARYING_SLOT_VAR0, 1, hi, 16)->def;
  // Using both halves in the sum keeps both loads live, so the merged load needs an unpack for
  // each.
  t.store(pyr_iadd(&t.b, pyr_u2uN(&t.b, a, 32), pyr_u2uN(&t.b, b, 32)), FRAG_RESULT_DATA0, 0);
  EXPECT_TRUE(run_pass(t.shader(), [](pyr_shader *s) { return pyr_opt_vectorize_io(s, pyr_var_shader_in, false); },
                       &t.check));
  auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_input);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]->def.bit_size, 32u);
  EXPECT_EQ(count_instrs(t.shader(), pyr_instr_type_alu, pyr_op_unpack_32_2x16_split_y), 1u);
}

// ---------------------------------------------------------------------------
// Unlowering IO to variables

pyr_def *vec2f(io_shader &t, float x, float y)
{
  pyr_def *c[2] = {pyr_imm_float(&t.b, x), pyr_imm_float(&t.b, y)};
  return pyr_vec(&t.b, c, 2);
}

// Matches when any bit of mode overlaps, so inputs and outputs can be searched in one call.
// Returns the first match, or null when no variable has that location.
pyr_variable *io_variable(pyr_shader *s, uint32_t mode, unsigned location)
{
  pyr_foreach_shader_variable(v, s) if ((v->data.mode & mode) && v->data.location == int(location)) return v;
  return nullptr;
}

TEST(PyrUnlowerIoToVars, ComputeAndIoFreeShaders)
{
  {
    opt_shader t(ZUNA_SHADER_COMPUTE);
    t.out(0, t.in(0));
    // Printed without a parent context, so the test owns both strings and frees them itself. The
    // comparison uses EXPECT and not ASSERT, so the frees still run after a mismatch.
    char *before = pyr_shader_as_str(t.shader(), nullptr);
    EXPECT_FALSE(pyr_unlower_io_to_vars(t.shader(), false));
    char *after = pyr_shader_as_str(t.shader(), nullptr);
    EXPECT_STREQ(before, after);
    ralloc_free(before);
    ralloc_free(after);
  }
  {
    io_shader t(ZUNA_SHADER_VERTEX);
    // No instruction refers to this output. The pass has to remove it and clear io_lowered even
    // though there is no intrinsic to convert.
    pyr_variable_create(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "stale");
    t.shader()->info.io_lowered = 1;
    pyr_unlower_io_to_vars(t.shader(), false);
    EXPECT_EQ(io_variable(t.shader(), pyr_var_shader_in | pyr_var_shader_out, 0), nullptr);
    EXPECT_EQ(t.shader()->info.io_lowered, 0u);
  }
}

// The variables and derefs compute what the intrinsics did.
TEST(PyrUnlowerIoToVars, FragmentShaderMatchesTheInterpreter)
{
  io_shader t(ZUNA_SHADER_FRAGMENT);
  t.check.input_locations = {uint32_t(VARYING_SLOT_VAR0), VAR(1)};
  pyr_def *x = &t.load(VARYING_SLOT_VAR0, 1)->def;
  // Two components starting at component 2 reach component 3, so the variable must be a vec4
  // although components 0 and 1 are not read.
  pyr_def *y = _pyr_build_load_input(&t.b, 2, 32, t.imm(0),
                                     {.component = 2, .dest_type = pyr_type_float32, .io_semantics = sem(VAR(1))});
  t.store(pyr_fadd(&t.b, x, pyr_channel(&t.b, y, 1)), FRAG_RESULT_DATA0, 0);
  // Fills components 1 and 2 of the color, next to the sum in component 0. The highest one written
  // is 2, hence the three-element output variable.
  t.store(y, FRAG_RESULT_DATA0, 1);
  t.shader()->info.io_lowered = 1;
  EXPECT_TRUE(run_pass(t.shader(), [](pyr_shader *s) { return pyr_unlower_io_to_vars(s, false); }, &t.check));
  EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_load_input).empty());
  pyr_variable *v1 = io_variable(t.shader(), pyr_var_shader_in, VAR(1));
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(glsl_get_vector_elements(v1->type), 4u) << "up to its highest used component";
  EXPECT_EQ(v1->data.interpolation, unsigned(INTERP_MODE_FLAT));
  pyr_variable *color = io_variable(t.shader(), pyr_var_shader_out, FRAG_RESULT_DATA0);
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(glsl_get_vector_elements(color->type), 3u);
}

TEST(PyrUnlowerIoToVars, GeometryStoreOfTheUpperComponents)
{
  io_shader t(ZUNA_SHADER_GEOMETRY);
  pyr_def *v = vec2f(t, 1.0f, 2.0f);
  // The write mask counts from the starting component: 0x3 at component 2 means components 2 and 3
  // of the slot, which is 0x3 << 2 = 0xc once the store addresses the whole variable.
  _pyr_build_store_output(&t.b, v, t.imm(0),
                          {.write_mask = 0x3, .component = 2, .src_type = pyr_type_float32, .io_semantics = sem(VARYING_SLOT_VAR0)});
  EXPECT_TRUE(pyr_unlower_io_to_vars(t.shader(), false));
  EXPECT_PYR_VALID(t.shader());
  pyr_variable *var = io_variable(t.shader(), pyr_var_shader_out, VARYING_SLOT_VAR0);
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->type, glsl_vec_type(4));
  EXPECT_STREQ(var->name, gl_varying_slot_name_for_stage(VARYING_SLOT_VAR0, ZUNA_SHADER_GEOMETRY));
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_deref);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_WRITE_MASK), 0xcu);
  pyr_alu_instr *vec = pyr_instr_as_alu(pyr_def_instr(stores[0]->src[1].def));
  EXPECT_EQ(vec->def.num_components, 4u);
  // Channel 2 of the widened vector must be the first channel of the original value. Chasing movs
  // on both sides ignores copies added on the way.
  EXPECT_EQ(pyr_scalar_chase_movs({&vec->def, 2}).def, pyr_scalar_chase_movs({v, 0}).def);
}

TEST(PyrUnlowerIoToVars, CompactClipDistancesWrittenIndirectly)
{
  io_shader t(ZUNA_SHADER_TESS_EVAL);
  t.opts.compact_arrays = true;
  t.shader()->info.clip_distance_array_size = 8;
  pyr_def *index = t.in(0);
  // The offset counts whole four-component slots and is unknown until run time, while the variable
  // is an array of single floats, so the pass has to turn slots into elements.
  _pyr_build_store_output(&t.b, vec2f(t, 1.0f, 2.0f), index,
                          {.write_mask = 0x3, .component = 1, .src_type = pyr_type_float32,
                           .io_semantics = sem(VARYING_SLOT_CLIP_DIST0, 8)});
  pyr_unlower_io_to_vars(t.shader(), false);
  EXPECT_PYR_VALID(t.shader());
  pyr_variable *var = io_variable(t.shader(), pyr_var_shader_out, VARYING_SLOT_CLIP_DIST0);
  ASSERT_NE(var, nullptr);
  EXPECT_TRUE(var->data.compact);
  EXPECT_EQ(glsl_get_length(var->type), 8u);
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_deref);
  ASSERT_EQ(stores.size(), 2u) << "one per component";
  for (unsigned c = 0; c < 2; c++) {
    pyr_deref_instr *elem = pyr_instr_as_deref(pyr_def_instr(stores[c]->src[0].def));
    ASSERT_EQ(elem->deref_type, pyr_deref_type_array);
    // 4 * index + component + c
    pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(elem->arr.index.def));
    EXPECT_EQ(add->op, pyr_op_iadd);
    // The constant part is 1 for the first store and 2 for the second. With index 1 they write
    // elements 4 + 1 = 5 and 4 + 2 = 6.
    EXPECT_EQ(pyr_src_as_uint(add->src[1].src), 1u + c);
    pyr_alu_instr *shl = pyr_instr_as_alu(pyr_def_instr(add->src[0].src.def));
    EXPECT_EQ(shl->op, pyr_op_ishl);
    EXPECT_EQ(shl->src[0].src.def, index);
  }
}

TEST(PyrUnlowerIoToVars, VertexDoubleInputShiftsLaterLocations)
{
  io_shader t(ZUNA_SHADER_VERTEX);
  const uint64_t hi = with(sem(VERT_ATTRIB_GENERIC0), [](pyr_io_semantics &s) { s.high_dvec2 = true; });
  pyr_def *a = &t.load(VERT_ATTRIB_GENERIC0, 0, sem(VERT_ATTRIB_GENERIC0))->def;
  // Same location as a, but the upper half of a double vector. The two loads must end up in one
  // variable that takes two locations.
  pyr_def *b = &t.load(VERT_ATTRIB_GENERIC0, 0, hi)->def;
  pyr_def *c = &t.load(VERT_ATTRIB_GENERIC0 + 1, 0, sem(VERT_ATTRIB_GENERIC0 + 1))->def;
  t.store(pyr_fadd(&t.b, pyr_fadd(&t.b, a, b), c), VARYING_SLOT_VAR0, 0);
  pyr_unlower_io_to_vars(t.shader(), false);
  EXPECT_PYR_VALID(t.shader());
  pyr_variable *d = io_variable(t.shader(), pyr_var_shader_in, VERT_ATTRIB_GENERIC0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, glsl_dvec_type(4));
  EXPECT_NE(io_variable(t.shader(), pyr_var_shader_in, VERT_ATTRIB_GENERIC0 + 2), nullptr) << "moved up by one";
  EXPECT_EQ(io_variable(t.shader(), pyr_var_shader_in, VERT_ATTRIB_GENERIC0 + 1), nullptr);
  // Bits 0 and 1 above GENERIC0 belong to the two halves of the dvec4 and bit 2 to the shifted
  // input, which together give 0x7.
  EXPECT_EQ(t.shader()->info.inputs_read, 0x7ull << VERT_ATTRIB_GENERIC0);
}

} // namespace

} // namespace pyr_opt_io_test
