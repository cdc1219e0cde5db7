// Shader IO lowering: the source roles of IO intrinsics, IO variables to
// intrinsics, IO through temporaries, scalarization and indirect indexing
// to if-trees. Every pass runs against the interpreter on random inputs and
// through small fixtures for the cases that matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_ssa_lowering.h"
#include "pyr_opt_test_util.h"

namespace pyr_lower_io_test {

namespace {

// Checks the passes that turn shader IO from variable derefs into intrinsics and then into smaller
// or directly indexed accesses. Each test builds a shader on opt_shader or io_fixture, runs one
// pass or a short sequence of them, and either compares interpreter results before and after or
// inspects the instructions left. The sections follow the way IO travels: source roles and offset
// arithmetic, pyr_lower_io, copies through temporaries, scalarization, if-trees for dynamic
// indices, and shader temporaries that become function locals. Tests of pyr_lower_io pass it
// vec4_slots, which counts type sizes in vec4 slots, so offsets there are slot numbers.
unsigned vec4_slots(const glsl_type *t, bool) { return glsl_count_vec4_slots(t, false, true); }


// A source that is not constant reads as 64 ones. No test expects that number, and a 32-bit -1
// reads as 0xffffffff, so an unexpected dynamic source fails the comparison.
uint64_t const_of(pyr_src src) { return pyr_src_is_const(src) ? pyr_src_as_uint(src) : ~0ull; }

// The intrinsic stores the semantics packed into one integer, so they are unpacked before single
// fields can be compared.
pyr_io_semantics sem_of(const pyr_intrinsic_instr *i)
{
  return pyr_io_semantics_unpack(pyr_intrinsic_get(i, PYR_INTRINSIC_IO_SEMANTICS));
}

pyr_variable *io_var(pyr_shader *s, pyr_variable_mode mode, const glsl_type *t, const char *name, int location,
                     unsigned driver_location = 0)
{
  // location is the slot by which the value is known between stages; driver_location is the number
  // that the lowered intrinsic carries as its base. The tests give them different values to keep
  // the two apart.
  pyr_variable *v = pyr_variable_create(s, mode, t, name);
  v->data.location = location;
  v->data.driver_location = driver_location;
  return v;
}

// ---------------------------------------------------------------------------
// Source roles

TEST(PyrIoRoles, SourceNumbersByOp)
{
  // This test has no fixture, so it takes its own reference on the type singleton and gives it
  // back at the end, after the shader has been freed.
  glsl_type_singleton_init_or_ref();
  pyr_shader *s = pyr_shader_create(nullptr, ZUNA_SHADER_VERTEX, nullptr);
  // Each number is a position in the intrinsic's source list, and -1 means it has no source in
  // that role. arrayed is the vertex, primitive or view index, which the plain index column can
  // name too: store_per_vertex_output has data 0, index 1 and offset 2.
  struct row {
    pyr_intrinsic_op op;
    int offset, index, data, arrayed;
  };
  const row rows[] = {
      {pyr_intrinsic_load_input, 0, -1, -1, -1},
      {pyr_intrinsic_load_interpolated_input, 1, 0, -1, -1},
      {pyr_intrinsic_load_per_vertex_input, 1, 0, -1, 0},
      {pyr_intrinsic_load_per_primitive_input, 0, -1, -1, -1},
      {pyr_intrinsic_store_output, 1, -1, 0, -1},
      {pyr_intrinsic_store_per_vertex_output, 2, 1, 0, 1},
      {pyr_intrinsic_store_per_view_output, 2, 1, 0, 1},
      {pyr_intrinsic_load_ssbo, 1, 0, -1, -1},
      {pyr_intrinsic_store_ssbo, 2, 1, 0, -1},
      {pyr_intrinsic_ssbo_atomic_swap, 1, 0, 2, -1},
      {pyr_intrinsic_global_atomic_swap_amd, 3, 0, -1, -1},
      {pyr_intrinsic_global_atomic_2x32, 0, -1, -1, -1},
      {pyr_intrinsic_image_store, 1, 0, 3, -1},
      {pyr_intrinsic_store_deref, -1, -1, 1, -1},
      {pyr_intrinsic_load_deref, -1, -1, -1, -1},
      {pyr_intrinsic_store_shared, 1, -1, 0, -1},
      {pyr_intrinsic_load_push_constant, 0, -1, -1, -1},
      {pyr_intrinsic_get_ssbo_size, -1, 0, -1, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(pyr_intrinsic_infos[r.op].name);
    // The instruction is neither inserted nor given sources; the queries must answer from the
    // opcode alone.
    pyr_intrinsic_instr *i = pyr_intrinsic_instr_create(s, r.op);
    EXPECT_EQ(pyr_get_io_offset_src_number(i), r.offset);
    EXPECT_EQ(pyr_get_io_index_src_number(i), r.index);
    EXPECT_EQ(pyr_get_io_data_src_number(i), r.data);
    // This query returns a pointer into the source array, so subtracting the start of the array
    // gives the position to compare.
    pyr_src *a = pyr_get_io_arrayed_index_src(i);
    EXPECT_EQ(a ? int(a - i->src) : -1, r.arrayed);
    // The pointer and number forms of the offset query must agree, including on null for -1.
    EXPECT_EQ(pyr_get_io_offset_src(i) ? int(pyr_get_io_offset_src(i) - i->src) : -1, r.offset);
  }
  pyr_intrinsic_instr *nv = pyr_intrinsic_instr_create(s, pyr_intrinsic_store_shared_nv);
  EXPECT_EQ(pyr_get_io_uniform_offset_src(nv), nullptr) << "the IR's row has no such source";
  EXPECT_TRUE(pyr_is_input_load(pyr_intrinsic_instr_create(s, pyr_intrinsic_load_fs_input_interp_deltas)));
  EXPECT_FALSE(pyr_is_input_load(pyr_intrinsic_instr_create(s, pyr_intrinsic_load_output)));
  EXPECT_TRUE(pyr_is_output_load(pyr_intrinsic_instr_create(s, pyr_intrinsic_load_per_view_output)));
  EXPECT_FALSE(pyr_is_output_load(pyr_intrinsic_instr_create(s, pyr_intrinsic_load_input)));
  ralloc_free(s);
  glsl_type_singleton_decref();
}

TEST(PyrIoRoles, ArrayedIo)
{
  glsl_type_singleton_init_or_ref();
  pyr_shader *s = pyr_shader_create(nullptr, ZUNA_SHADER_VERTEX, nullptr);
  // Almost all rows share this one array type, so their answers can differ only through mode,
  // stage and flags.
  const glsl_type *arr = glsl_array_type(glsl_vec_type(4), 3, 0);
  struct row {
    const char *name;
    pyr_variable_mode mode;
    const glsl_type *type;
    zuna_shader_stage stage;
    bool patch, per_view, per_vertex, expected;
  };
  // An output array in tessellation control is indexed per vertex unless it is a patch output. In
  // a fragment shader an input array is plain data unless it is marked per-vertex. The geometry
  // input that is no array shows that the stage alone is not enough.
  const row rows[] = {
      {"patch output in tcs", pyr_var_shader_out, arr, ZUNA_SHADER_TESS_CTRL, true, false, false, false},
      {"output array in tcs", pyr_var_shader_out, arr, ZUNA_SHADER_TESS_CTRL, false, false, false, true},
      {"non-array gs input", pyr_var_shader_in, glsl_vec_type(4), ZUNA_SHADER_GEOMETRY, false, false, false, false},
      {"gs input array", pyr_var_shader_in, arr, ZUNA_SHADER_GEOMETRY, false, false, false, true},
      {"per-view output in vs", pyr_var_shader_out, arr, ZUNA_SHADER_VERTEX, false, true, false, true},
      {"per-vertex fs input", pyr_var_shader_in, arr, ZUNA_SHADER_FRAGMENT, false, false, true, true},
      {"plain fs input array", pyr_var_shader_in, arr, ZUNA_SHADER_FRAGMENT, false, false, false, false},
      {"vs output array", pyr_var_shader_out, arr, ZUNA_SHADER_VERTEX, false, false, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    pyr_variable *v = pyr_variable_create(s, r.mode, r.type, "v");
    v->data.patch = r.patch;
    v->data.per_view = r.per_view;
    v->data.per_vertex = r.per_vertex;
    EXPECT_EQ(pyr_is_arrayed_io(v, r.stage), r.expected);
  }
  ralloc_free(s);
  glsl_type_singleton_decref();
}

// Adding bytes to an offset counted in units of 2^offset_shift.
TEST(PyrIoRoles, OffsetShiftArithmetic)
{
  struct row {
    int add;
    unsigned shift;      // result shift
    bool scaled;         // the old offset is shifted left
    uint64_t addend;     // constant added, 0 none
  };
  // Negative addends divide arithmetically: -4 bytes are -1 unit of 4.
  const row rows[] = {{6, 1, true, 3},           {8, 2, false, 2},          {0, 2, false, 0},
                      {12, 2, false, 3},         {1, 0, true, 1},           {-4, 2, false, 0xffffffff},
                      {-12, 2, false, 0xfffffffd}, {-6, 1, true, 0xfffffffd}, {-1, 0, true, 0xffffffff}};
  // With a byte addend of 6, units of 4 cannot express the sum, so the shift drops to 1: the old
  // offset is doubled and 3 is added. For 5 units that is 13 units of 2, or 26 bytes, the same as
  // 20 + 6.
  for (const row &r : rows) {
    SCOPED_TRACE(r.add);
    // The byte address the row describes is the old one plus the addend.
    for (uint32_t units : {0u, 5u, 0x3fffffffu}) {
      // This first checks the table itself against plain byte addresses. 0x3fffffff is the largest
      // unit count whose byte address fits in 32 bits; past it both sides wrap the same way.
      const uint32_t scaled = r.scaled ? units << (2 - r.shift) : units;
      EXPECT_EQ((scaled + uint32_t(r.addend)) << r.shift, (units << 2) + uint32_t(r.add)) << units;
    }
    opt_shader t;
    pyr_def *off = t.in(0);
    pyr_def *v = _pyr_build_load_ssbo(&t.b, 1, 32, t.buffer(0), off, {.align_mul = 4, .offset_shift = 2});
    pyr_intrinsic_instr *load = pyr_instr_as_intrinsic(pyr_def_instr(v));
    // The new arithmetic goes in front of the load, since its result is about to become a source
    // of that load.
    t.b.cursor = pyr_before_instr(&load->instr);
    // This call only builds the new offset and reports its shift. The load keeps its old pair
    // until pyr_set_io_offset is called below.
    pyr_io_offset o = pyr_io_offset_iadd(&t.b, load, r.add);
    EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_OFFSET_SHIFT), 2u) << "the query leaves the intrinsic alone";
    EXPECT_EQ(o.shift, r.shift);
    // Adding 0 must return the very same value, with no instruction built, so there is nothing
    // more to inspect for that row.
    if (!r.addend && !r.scaled) {
      EXPECT_EQ(o.offset, off) << "nothing added";
      continue;
    }
    // The expression is taken apart from the outside in: first the iadd, if a constant was added,
    // then the ishl, if the old offset was rescaled, and at the bottom the original offset.
    pyr_instr *top = pyr_def_instr(o.offset);
    pyr_def *base = off;
    if (r.addend) {
      ASSERT_EQ(top->type, pyr_instr_type_alu);
      pyr_alu_instr *add = pyr_instr_as_alu(top);
      EXPECT_EQ(add->op, pyr_op_iadd);
      EXPECT_EQ(const_of(add->src[1].src), r.addend);
      base = add->src[0].src.def;
    }
    if (r.scaled) {
      pyr_alu_instr *shl = pyr_instr_as_alu(pyr_def_instr(base));
      EXPECT_EQ(shl->op, pyr_op_ishl);
      EXPECT_EQ(const_of(shl->src[1].src), 2u - r.shift);
      EXPECT_EQ(shl->src[0].src.def, off);
    }
    // Offset and shift must change together: either one alone would make the load read a different
    // address.
    pyr_set_io_offset(load, o);
    EXPECT_EQ(pyr_intrinsic_get(load, PYR_INTRINSIC_OFFSET_SHIFT), r.shift);
    EXPECT_EQ(load->src[1].def, o.offset);
    EXPECT_PYR_VALID(t.shader());
  }
}

// ---------------------------------------------------------------------------
// IO variables to intrinsics

struct io_fixture : opt_shader {
  explicit io_fixture(zuna_shader_stage stage, const pyr_compiler_options *options = nullptr)
      : opt_shader(stage)
  {
    // The base constructor has set up the shader already; the fixture then puts in the caller's
    // options, or null when none are given. The options object has to outlive the fixture, which
    // is why the tests declare it first.
    b.shader->options = options;
    check.config.num_invocations = 8;
  }
  pyr_deref_instr *var(pyr_variable *v) { return pyr_build_deref_var(&b, v); }
  pyr_deref_instr *elem(pyr_deref_instr *d, pyr_def *i) { return pyr_build_deref_array(&b, d, i); }
  pyr_def *load(pyr_deref_instr *d)
  {
    // Width and bit size come from the deref's type, so the same helper loads uvec, vec and dvec
    // variables.
    return _pyr_build_load_deref(&b, glsl_get_vector_elements(d->type), glsl_get_bit_size(d->type), &d->def);
  }
  // The mask counts components of the stored vector, not 32-bit words: 0x4 on a dvec3 is its third
  // double.
  void store(pyr_deref_instr *d, pyr_def *v, unsigned mask) { _pyr_build_store_deref(&b, &d->def, v, {.write_mask = mask}); }
};

// A vertex shader with dynamic indexing, structs, partial writes and 64-bit
// values, through the back end's IO lowering.
TEST(PyrLowerIo, VertexShaderMatchesTheInterpreter)
{
  for (uint32_t options : {0u, uint32_t(pyr_lower_io_split_64bit)}) {
    SCOPED_TRACE(options);
    io_fixture t(ZUNA_SHADER_VERTEX);
    pyr_shader *s = t.shader();
    // Three array elements fill generic slots 0 to 2, and sel follows in slot 3.
    pyr_variable *a = io_var(s, pyr_var_shader_in, glsl_array_type(glsl_uvec_type(4), 3, 0), "a", VERT_ATTRIB_GENERIC0, 0);
    pyr_variable *sel = io_var(s, pyr_var_shader_in, glsl_uvec_type(2), "sel", (VERT_ATTRIB_GENERIC0 + 3), 3);
    // A fraction of 1 makes sel start at the second component of its slot, so lowering has to
    // carry a component offset into the load.
    sel->data.location_frac = 1;
    // x takes the first slot of the struct and the two elements of y the next two, so o covers
    // three slots and d starts at the fourth.
    const glsl_struct_field fields[] = {{glsl_uvec_type(2), "x"}, {glsl_array_type(glsl_uvec_type(4), 2, 0), "y"}};
    pyr_variable *o = io_var(s, pyr_var_shader_out, glsl_struct_type(fields, 2, "S", false), "o", VARYING_SLOT_VAR0, 0);
    pyr_variable *d = io_var(s, pyr_var_shader_out, glsl_dvec_type(3), "d", (VARYING_SLOT_VAR0 + 3), 3);
    pyr_def *sv = t.load(t.var(sel));
    // Clamped to the last of the three elements; the & 1 below does the same for the two elements
    // of y. Random input would otherwise index out of bounds, where no particular result is
    // promised.
    pyr_def *i = pyr_umin(&t.b, pyr_channel(&t.b, sv, 0), t.imm(2));
    pyr_def *ai = t.load(t.elem(t.var(a), i));
    pyr_def *j = pyr_iand_imm(&t.b, pyr_channel(&t.b, sv, 1), 1);
    // Mask 0xb skips the third component, so a store that ignores the mask would change the
    // output.
    t.store(t.elem(pyr_build_deref_struct(&t.b, t.var(o), 1), j), ai, 0xb);
    t.store(pyr_build_deref_struct(&t.b, t.var(o), 0), pyr_channels(&t.b, ai, 0x3), 0x2);
    // The integers are widened to 64 bits and stored as raw bits in the dvec3, so no float
    // arithmetic can blur the comparison.
    pyr_def *wide = pyr_u2u64(&t.b, pyr_channels(&t.b, ai, 0x7));
    // Mask 0x5 writes the first and third doubles, which lie in different slots, so a split store
    // has one double to write on each side.
    t.store(t.var(d), wide, 0x5);
    // These are the slots for which the interpreter has to supply input: three for a and one for
    // sel.
    t.check.input_locations = {uint32_t(VERT_ATTRIB_GENERIC0), VERT_ATTRIB_GENERIC0 + 1u, VERT_ATTRIB_GENERIC0 + 2u, VERT_ATTRIB_GENERIC0 + 3u};
    // The callback returns whether no deref load or store is left, so a pass that skipped an
    // access is caught as well as one that changed a value.
    EXPECT_PASS_PRESERVES(s, [options](pyr_shader *sh) {
      pyr_lower_io(sh, pyr_var_shader_in | pyr_var_shader_out, vec4_slots, options);
      return shader_intrinsics(sh, pyr_intrinsic_load_deref).empty() && shader_intrinsics(sh, pyr_intrinsic_store_deref).empty();
    }, t.check);
  }
}

TEST(PyrLowerIo, EdgeCases)
{
  // dvec4 vertex input, options 1 and 2.
  for (uint32_t options : {uint32_t(pyr_lower_io_split_64bit), uint32_t(pyr_lower_io_split_64bit_high_dvec2)}) {
    SCOPED_TRACE(options);
    io_fixture t(ZUNA_SHADER_VERTEX);
    // The driver location is 2 and the location differs from it, so the base check below shows
    // which of them was used.
    pyr_variable *v = io_var(t.shader(), pyr_var_shader_in, glsl_dvec_type(4), "dv", VERT_ATTRIB_GENERIC0, 2);
    pyr_def *x = t.load(t.var(v));
    io_var(t.shader(), pyr_var_shader_out, glsl_dvec_type(4), "o", VARYING_SLOT_VAR0);
    // The output is stored by hand as eight 32-bit words, because this block lowers inputs only
    // and looks at the loads.
    _pyr_build_store_output(&t.b, pyr_bitcast_vector(&t.b, x, 32), t.imm(0), {.write_mask = 0xff});
    pyr_lower_io(t.shader(), pyr_var_shader_in, vec4_slots, options);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_input);
    // Four doubles are eight words, and a slot holds four, hence two loads of four words.
    ASSERT_EQ(loads.size(), 2u);
    for (unsigned k = 0; k < 2; k++) {
      EXPECT_EQ(loads[k]->def.num_components, 4u);
      EXPECT_EQ(loads[k]->def.bit_size, 32u);
      EXPECT_EQ(pyr_intrinsic_get(loads[k], PYR_INTRINSIC_COMPONENT), 0u);
      EXPECT_EQ(pyr_intrinsic_get(loads[k], PYR_INTRINSIC_BASE), 2u);
      const pyr_io_semantics sem = sem_of(loads[k]);
      // The two options name the second half in different ways. Plain splitting keeps a two-slot
      // input and moves the offset, while the high-dvec2 form keeps one slot and offset 0 and sets
      // a flag on the second load.
      if (options == pyr_lower_io_split_64bit) {
        EXPECT_EQ(sem.num_slots, 2u);
        EXPECT_FALSE(sem.high_dvec2);
      } else {
        EXPECT_EQ(sem.num_slots, 1u);
        EXPECT_EQ(sem.high_dvec2, k == 1);
      }
    }
    if (options == pyr_lower_io_split_64bit)
      EXPECT_NE(loads[0]->src[0].def, loads[1]->src[0].def) << "the second half is one slot further";
    else
      EXPECT_EQ(const_of(loads[0]->src[0]), 0u) << "one slot: constant offset";
  }
  // dvec3 output, mask 0b100: only the second chunk, 2 x 32 bits, mask 0b11.
  {
    io_fixture t(ZUNA_SHADER_VERTEX);
    pyr_variable *v = io_var(t.shader(), pyr_var_shader_out, glsl_dvec_type(3), "d", VARYING_SLOT_VAR0);
    t.store(t.var(v), pyr_u2u64(&t.b, t.in(0, 3)), 0x4);
    pyr_lower_io(t.shader(), pyr_var_shader_out, vec4_slots, pyr_lower_io_split_64bit);
    EXPECT_PYR_VALID(t.shader());
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
    // The first chunk, the doubles x and y, has no written component and so must give no store at
    // all, not one with an empty mask.
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0]->src[0].def->num_components, 2u);
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_WRITE_MASK), 0x3u);
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_COMPONENT), 0u);
  }
  // Compact float[8] at constant index 5: component 1, one slot of offset.
  {
    io_fixture t(ZUNA_SHADER_VERTEX);
    pyr_variable *v = io_var(t.shader(), pyr_var_shader_out, glsl_array_type(&glsl_type_builtin_float, 8, 0), "clip",
                             VARYING_SLOT_CLIP_DIST0);
    // A compact array packs four floats into a slot, so element 5 is component 5 % 4 = 1 of slot 5
    // / 4 = 1. Without the flag each element would take a slot of its own.
    v->data.compact = 1;
    t.store(t.elem(t.var(v), t.imm(5)), pyr_imm_float(&t.b, 1.0f), 1);
    pyr_lower_io(t.shader(), pyr_var_shader_out, vec4_slots, 0);
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_COMPONENT), 1u);
    EXPECT_EQ(const_of(stores[0]->src[1]), 1u);
  }
  // Interpolated fragment inputs: COL0 keeps mode none, TEX0 gets smooth;
  // a one-slot input read through a dynamic index gets offset 0.
  {
    io_fixture t(ZUNA_SHADER_FRAGMENT);
    pyr_variable *col = io_var(t.shader(), pyr_var_shader_in, glsl_vec_type(4), "col", VARYING_SLOT_COL0);
    pyr_variable *tex = io_var(t.shader(), pyr_var_shader_in, glsl_array_type(glsl_vec_type(4), 1, 0), "tex",
                               VARYING_SLOT_TEX0, 1);
    // Both inputs have the same unset mode, so a difference in the result can come only from their
    // locations.
    col->data.interpolation = tex->data.interpolation = INTERP_MODE_NONE;
    t.out(0, t.load(t.var(col)));
    t.out(1, t.load(t.elem(t.var(tex), t.in(0))));
    pyr_lower_io(t.shader(), pyr_var_shader_in, vec4_slots, pyr_lower_io_interpolated_inputs);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_interpolated_input);
    ASSERT_EQ(loads.size(), 2u);
    // The mode is not on the load itself but on the barycentric intrinsic that feeds its first
    // source.
    auto mode = [](pyr_intrinsic_instr *l) {
      return pyr_intrinsic_get(pyr_instr_as_intrinsic(pyr_def_instr(l->src[0].def)), PYR_INTRINSIC_INTERP_MODE);
    };
    EXPECT_EQ(mode(loads[0]), unsigned(INTERP_MODE_NONE));
    EXPECT_EQ(mode(loads[1]), unsigned(INTERP_MODE_SMOOTH));
    // The index is dynamic, but an array of one element has a single valid index, so the offset
    // can be the constant 0.
    EXPECT_EQ(const_of(loads[1]->src[1]), 0u);
  }
  // A per-primitive fragment input: one load whose only source is the offset.
  {
    io_fixture t(ZUNA_SHADER_FRAGMENT);
    pyr_variable *v = io_var(t.shader(), pyr_var_shader_in, &glsl_type_builtin_float, "f", VARYING_SLOT_VAR0);
    v->data.per_primitive = 1;
    t.out(0, t.load(t.var(v)));
    // The interpolation option is on here too, and a per-primitive input must still not be given a
    // barycentric.
    pyr_lower_io(t.shader(), pyr_var_shader_in, vec4_slots, pyr_lower_io_interpolated_inputs);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_per_primitive_input);
    ASSERT_EQ(loads.size(), 1u);
    // The source count is checked before src[0] is read, so that the offset is known to be the
    // only source.
    ASSERT_EQ(pyr_intrinsic_infos[loads[0]->intrinsic].num_srcs, 1u);
    EXPECT_EQ(const_of(loads[0]->src[0]), 0u);
  }
  // Out of bounds: zero for loads, nothing for stores; no IO intrinsic.
  {
    io_fixture t(ZUNA_SHADER_VERTEX);
    pyr_variable *in = io_var(t.shader(), pyr_var_shader_in, glsl_array_type(glsl_uvec_type(4), 2, 0), "a",
                              VERT_ATTRIB_GENERIC0);
    pyr_variable *out = io_var(t.shader(), pyr_var_shader_out, glsl_array_type(glsl_uvec_type(4), 2, 0), "o",
                               VARYING_SLOT_VAR0);
    // Element 4 of an array of 2 is known to be out of range when the shader is compiled. The
    // value has two users, the store and t.out, and both must be left with a valid source once the
    // load is gone.
    pyr_def *x = t.load(t.elem(t.var(in), t.imm(4)));
    t.store(t.elem(t.var(out), t.imm(7)), x, 0xf);
    t.out(0, x);
    pyr_lower_io(t.shader(), pyr_var_shader_in | pyr_var_shader_out, vec4_slots, 0);
    EXPECT_PYR_VALID(t.shader());
    EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_load_input).empty());
    EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_store_output).empty());
  }
  // Dual source with the back end's options: dualsrc and the own location;
  // with IO-option bit 12 the dual-source location instead.
  for (uint32_t io_options : {0u, 1u << 12}) {
    pyr_compiler_options opts = {};
    opts.io_options = io_options;
    io_fixture t(ZUNA_SHADER_FRAGMENT, &opts);
    pyr_variable *v = io_var(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "c1", FRAG_RESULT_DATA0);
    // Index 1 makes this the second blend source of color output 0; its location alone would not
    // tell it from the first.
    v->data.index = 1;
    t.store(t.var(v), pyr_imm_zero(&t.b, 4, 32), 0xf);
    pyr_lower_io(t.shader(), pyr_var_shader_out, vec4_slots, 0);
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
    ASSERT_EQ(stores.size(), 1u);
    const pyr_io_semantics sem = sem_of(stores[0]);
    // The second source is marked in exactly one way: by the blend index with the ordinary
    // location, or by the separate location with index 0.
    EXPECT_EQ(sem.dual_source_blend_index, io_options == 0);
    EXPECT_EQ(sem.location, io_options ? unsigned(FRAG_RESULT_DUAL_SRC_BLEND) : unsigned(FRAG_RESULT_DATA0));
  }
  // Per-view indices become view numbers when they are not kept compact: the
  // second view of mask 0b1010 is view 3; a third view does not exist, so
  // that store is dropped.
  {
    pyr_compiler_options opts = {};
    io_fixture t(ZUNA_SHADER_VERTEX, &opts);
    // Mask 0xa has bits 1 and 3 set, so compact index 0 stands for view 1 and index 1 for view 3;
    // index 2 has no bit to map to.
    t.shader()->info.view_mask = 0xa;
    pyr_variable *v = io_var(t.shader(), pyr_var_shader_out, glsl_array_type(glsl_vec_type(4), 4, 0), "pos",
                             VARYING_SLOT_POS);
    v->data.per_view = 1;
    t.store(t.elem(t.var(v), t.imm(1)), pyr_imm_zero(&t.b, 4, 32), 0xf);
    t.store(t.elem(t.var(v), t.imm(2)), pyr_imm_zero(&t.b, 4, 32), 0xf);
    pyr_lower_io(t.shader(), pyr_var_shader_out, vec4_slots, 0);
    EXPECT_PYR_VALID(t.shader());
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_per_view_output);
    ASSERT_EQ(stores.size(), 1u);
    // src[1] holds the view index of the store, rewritten from 1 to 3.
    EXPECT_EQ(const_of(stores[0]->src[1]), 3u);
    EXPECT_TRUE(sem_of(stores[0]).per_view);
  }
  // Uniforms: no IO semantics, no component; a zero-sized type gets range ~0.
  {
    io_fixture t(ZUNA_SHADER_VERTEX);
    pyr_variable *u = io_var(t.shader(), pyr_var_uniform, glsl_vec_type(4), "u", 0, 5);
    t.out(0, t.load(t.var(u)));
    // The size callback returns 0 for every type, so the range cannot be computed from it.
    pyr_lower_io(t.shader(), pyr_var_uniform, [](const glsl_type *, bool) { return 0u; }, 0);
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_uniform);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_RANGE), 0xffffffffu);
    // The base comes from the driver location 5 and not from the location, which is 0 here.
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_BASE), 5u);
    EXPECT_FALSE(pyr_intrinsic_instr_has(loads[0], PYR_INTRINSIC_IO_SEMANTICS));
  }
}

// Interpolate-at of fragment inputs when the options ask for it: a smooth
// input gets its barycentric from the offset, a flat one is a plain load.
TEST(PyrLowerIo, InterpolateAt)
{
  pyr_compiler_options opts = {};
  opts.lower_interpolate_at = true;
  io_fixture t(ZUNA_SHADER_FRAGMENT, &opts);
  pyr_variable *smooth = io_var(t.shader(), pyr_var_shader_in, glsl_vec_type(4), "s", VARYING_SLOT_VAR0);
  // Despite the variable's name the mode is NOPERSPECTIVE. That lets the check on the barycentric
  // below tell a mode taken from the variable from a default of smooth.
  smooth->data.interpolation = INTERP_MODE_NOPERSPECTIVE;
  pyr_variable *flat = io_var(t.shader(), pyr_var_shader_in, glsl_vec_type(4), "f", VARYING_SLOT_VAR0 + 1, 1);
  flat->data.interpolation = INTERP_MODE_FLAT;
  pyr_def *off = pyr_imm_zero(&t.b, 2, 32);
  for (pyr_variable *v : {smooth, flat}) {
    // Built by hand: the component count, the result and both sources have to be set before the
    // instruction is inserted.
    pyr_intrinsic_instr *interp = pyr_intrinsic_instr_create(t.shader(), pyr_intrinsic_interp_deref_at_offset);
    interp->num_components = 4;
    pyr_def_init(&interp->instr, &interp->def, 4, 32);
    interp->src[0] = pyr_src_for_ssa(&t.var(v)->def);
    interp->src[1] = pyr_src_for_ssa(off);
    pyr_builder_instr_insert(&t.b, &interp->instr);
    // The comparison picks the slot: the smooth input goes to output 0 and the flat one to output
    // 1.
    t.out(v == flat, &interp->def);
  }
  pyr_lower_io(t.shader(), pyr_var_shader_in, vec4_slots, 0);
  EXPECT_PYR_VALID(t.shader());
  auto interp = shader_intrinsics(t.shader(), pyr_intrinsic_load_interpolated_input);
  ASSERT_EQ(interp.size(), 1u);
  pyr_intrinsic_instr *bary = pyr_instr_as_intrinsic(pyr_def_instr(interp[0]->src[0].def));
  EXPECT_EQ(bary->intrinsic, pyr_intrinsic_load_barycentric_at_offset);
  // The barycentric must use the very offset given to the interpolation, not a copy or a new
  // constant.
  EXPECT_EQ(bary->src[0].def, off);
  EXPECT_EQ(pyr_intrinsic_get(bary, PYR_INTRINSIC_INTERP_MODE), unsigned(INTERP_MODE_NOPERSPECTIVE));
  EXPECT_EQ(interp[0]->name, nullptr);
  // The flat input has nothing to interpolate, so its offset is dropped and one ordinary input
  // load is left.
  EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_input).size(), 1u);
}

// Variable names become shared intrinsic names; nothing matching still
// reports progress (the pass drops every body's analyses).
TEST(PyrLowerIo, NamesAndProgress)
{
  io_fixture t(ZUNA_SHADER_VERTEX);
  pyr_variable *v = io_var(t.shader(), pyr_var_shader_in, glsl_vec_type(4), "pos", VERT_ATTRIB_GENERIC0);
  t.out(0, t.load(t.var(v)));
  t.out(1, t.load(t.var(v)));
  // The shader dereferences no output variable, so a run for outputs is expected to return false;
  // the run for inputs on the next line has two loads to replace.
  EXPECT_FALSE(pyr_lower_io(t.shader(), pyr_var_shader_out, vec4_slots, 0));
  EXPECT_TRUE(pyr_lower_io(t.shader(), pyr_var_shader_in, vec4_slots, 0));
  auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_input);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_STREQ(loads[0]->name, "pos");
  // These compare pointers, not text: both loads share one string, and that string is a copy
  // separate from the variable's own name.
  EXPECT_EQ(loads[0]->name, loads[1]->name);
  EXPECT_NE(loads[0]->name, v->name);
}

// ---------------------------------------------------------------------------
// IO through temporaries

// Whole-array copies split into wildcard copies, as the back end's copy
// splitting leaves them for copy lowering.
void split_array_copies(pyr_shader *s)
{
  // The copies are gathered first and then changed, so removing one does not disturb the walk.
  for (pyr_intrinsic_instr *copy : shader_intrinsics(s, pyr_intrinsic_copy_deref)) {
    pyr_deref_instr *dst = pyr_src_as_deref(copy->src[0]), *src = pyr_src_as_deref(copy->src[1]);
    if (!glsl_type_is_array(dst->type))
      continue;
    pyr_builder b = pyr_builder_at(pyr_before_instr(&copy->instr));
    // Each array level adds one wildcard on both sides, keeping the two paths equally deep: a copy
    // of a uint[3][2] becomes one of [*][*]. The walk ends at the first type that is no array.
    while (glsl_type_is_array(dst->type)) {
      dst = pyr_build_deref_array_wildcard(&b, dst);
      src = pyr_build_deref_array_wildcard(&b, src);
    }
    // The replacement is placed before the old copy, which is then removed, so the order among the
    // other instructions stays the same.
    _pyr_build_copy_deref(&b, &dst->def, &src->def);
    pyr_instr_remove_v(&copy->instr);
  }
}

bool back_end_io_sequence(pyr_shader *s, uint32_t modes)
{
  // The order matters. This step creates the whole-variable copies, the next two turn them into
  // loads and stores, then the temporaries move into the entry point, and the if-trees come last,
  // when the remaining dynamic accesses have their final form.
  pyr_lower_io_vars_to_temporaries(s, pyr_shader_get_entrypoint(s), modes);
  split_array_copies(s);
  pyr_lower_var_copies(s);
  pyr_lower_global_vars_to_local(s);
  pyr_lower_indirect_derefs_to_if_else_trees(s, 0, ~0u);
  // The results of the single steps are not collected, so the sequence reports progress each time.
  return true;
}

TEST(PyrLowerIoToTemporaries, MatchesTheInterpreter)
{
  io_fixture t(ZUNA_SHADER_VERTEX);
  pyr_shader *s = t.shader();
  pyr_variable *a = io_var(s, pyr_var_shader_in, glsl_array_type(glsl_uvec_type(4), 2, 0), "a", VERT_ATTRIB_GENERIC0);
  pyr_variable *o = io_var(s, pyr_var_shader_out, glsl_array_type(glsl_uvec_type(4), 3, 0), "o", VARYING_SLOT_VAR0);
  // The index into the input comes from the input itself: element 1 is read first, and the low bit
  // of its first component selects the element loaded as x.
  pyr_def *x = t.load(t.elem(t.var(a), pyr_iand_imm(&t.b, pyr_channel(&t.b, t.load(t.elem(t.var(a), t.imm(1))), 0), 1)));
  // The clamp to 2 keeps the dynamic store inside the three output elements.
  pyr_def *k = pyr_umin(&t.b, pyr_channel(&t.b, x, 1), t.imm(2));
  t.store(t.elem(t.var(o), k), x, 0xf);
  // Read back and rewritten in a branch; an early return path too.
  pyr_def *back = t.load(t.elem(t.var(o), k));
  struct pyr_if *nif = pyr_push_if(&t.b, pyr_ieq(&t.b, pyr_iand_imm(&t.b, pyr_channel(&t.b, x, 2), 1), t.imm(0)));
  t.store(t.elem(t.var(o), t.imm(0)), pyr_iadd_imm(&t.b, back, 1), 0x3);
  // This return gives the function a second exit, so the temporaries have to be copied to the
  // outputs before it as well as at the end. A copy at the end alone would lose the outputs on
  // this path.
  pyr_jump(&t.b, pyr_jump_return);
  pyr_pop_if(&t.b, nif);
  // Writes only the fourth component of element 1, which k may already have selected, so the rest
  // of that element must survive.
  t.store(t.elem(t.var(o), t.imm(1)), back, 0x8);
  t.check.input_locations = {uint32_t(VERT_ATTRIB_GENERIC0), VERT_ATTRIB_GENERIC0 + 1u};
  EXPECT_PASS_PRESERVES(s, [](pyr_shader *sh) { return back_end_io_sequence(sh, pyr_var_shader_in | pyr_var_shader_out); },
                        t.check);
  // And through IO lowering after it: outputs still the same.
  EXPECT_PASS_PRESERVES(s, [](pyr_shader *sh) {
    // Adding pyr_lower_io to the same sequence checks that it accepts the form the temporaries
    // leave, wildcard copies and if-trees already resolved.
    back_end_io_sequence(sh, pyr_var_shader_in | pyr_var_shader_out);
    pyr_lower_io(sh, pyr_var_shader_in | pyr_var_shader_out, vec4_slots, 0);
    return true;
  }, t.check);
}

TEST(PyrLowerIoToTemporaries, Shape)
{
  // Tessellation control and compute: unchanged, false.
  for (zuna_shader_stage stage : {ZUNA_SHADER_TESS_CTRL, ZUNA_SHADER_COMPUTE}) {
    io_fixture t(stage);
    pyr_variable *o = io_var(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "o", VARYING_SLOT_VAR0);
    // Stages for which the pass does not apply must be reported as unchanged, and the variable
    // must keep its mode.
    EXPECT_FALSE(pyr_lower_io_vars_to_temporaries(t.shader(), t.impl(), pyr_var_shader_out));
    EXPECT_EQ(o->data.mode, pyr_var_shader_out);
  }
  // Vertex: the old output becomes "out@o-temp"; only the fb-fetch output is
  // copied in at entry; a read-only input is never written; copies at exit.
  {
    io_fixture t(ZUNA_SHADER_FRAGMENT);
    pyr_variable *o = io_var(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "o", FRAG_RESULT_DATA0);
    pyr_variable *f = io_var(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "f", (FRAG_RESULT_DATA0 + 1));
    // An fb-fetch output can be read before the shader writes it, so its temporary needs the old
    // value at entry; o has no such need.
    f->data.fb_fetch_output = 1;
    t.store(t.var(o), pyr_imm_zero(&t.b, 4, 32), 0xf);
    EXPECT_TRUE(pyr_lower_io_vars_to_temporaries(t.shader(), t.impl(), pyr_var_shader_out));
    EXPECT_PYR_VALID(t.shader());
    // The pointer o still names the old variable, which has become the temporary. Existing derefs
    // therefore reach the temporary unchanged, and a new variable takes over the role of the
    // output.
    EXPECT_STREQ(o->name, "out@o-temp");
    EXPECT_EQ(o->data.mode, pyr_var_shader_temp);
    EXPECT_FALSE(f->data.fb_fetch_output);
    auto copies = shader_intrinsics(t.shader(), pyr_intrinsic_copy_deref);
    ASSERT_EQ(copies.size(), 3u) << "f in at entry, o and f out at exit";
    // The first copy is the one at entry, and src[1] is the side it reads from: the real output f,
    // not the temporary.
    pyr_deref_instr *src = pyr_src_as_deref(copies[0]->src[1]);
    EXPECT_STREQ(src->var->name, "f");
    EXPECT_EQ(src->var->data.mode, pyr_var_shader_out);
    EXPECT_TRUE(src->var->data.cannot_coalesce);
  }
  // Geometry: a stream-1 output is copied only before stream-1 emissions.
  {
    io_fixture t(ZUNA_SHADER_GEOMETRY);
    pyr_variable *o = io_var(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "o", VARYING_SLOT_VAR0);
    // The variable belongs to stream 1, while the shader emits one vertex on each of streams 0 and
    // 1.
    o->data.stream = 1;
    t.store(t.var(o), pyr_imm_zero(&t.b, 4, 32), 0xf);
    _pyr_build_emit_vertex(&t.b, {.stream_id = 0});
    _pyr_build_emit_vertex(&t.b, {.stream_id = 1});
    pyr_lower_io_vars_to_temporaries(t.shader(), t.impl(), pyr_var_shader_out);
    EXPECT_PYR_VALID(t.shader());
    auto copies = shader_intrinsics(t.shader(), pyr_intrinsic_copy_deref);
    ASSERT_EQ(copies.size(), 1u);
    // The copy must stand directly before the emission it serves, since that is the moment the
    // output values are taken.
    pyr_instr *next = pyr_instr_next(&copies[0]->instr);
    ASSERT_EQ(next->type, pyr_instr_type_intrinsic);
    EXPECT_EQ(pyr_intrinsic_get(pyr_instr_as_intrinsic(next), PYR_INTRINSIC_STREAM_ID), 1u);
  }
}

// interp_deref_at_sample of a struct member of an element chosen by a
// dynamic index: every element's member interpolated into "-interp" first.
TEST(PyrLowerIoToTemporaries, InterpolateAtThroughDynamicIndex)
{
  io_fixture t(ZUNA_SHADER_FRAGMENT);
  const glsl_struct_field fields[] = {{glsl_vec_type(2), "p"}, {glsl_vec_type(4), "q"}};
  pyr_variable *in = io_var(t.shader(), pyr_var_shader_in, glsl_array_type(glsl_struct_type(fields, 2, "T", false), 3, 0),
                            "v", VARYING_SLOT_VAR0);
  // The dynamic index sits in the middle of the path, below the variable and above the member, so
  // the pass has to rebuild the member access for each array element.
  pyr_deref_instr *leaf = pyr_build_deref_struct(&t.b, t.elem(t.var(in), t.in(0)), 1);
  pyr_intrinsic_instr *interp = pyr_intrinsic_instr_create(t.shader(), pyr_intrinsic_interp_deref_at_sample);
  interp->num_components = 4;
  pyr_def_init(&interp->instr, &interp->def, 4, 32);
  interp->src[0] = pyr_src_for_ssa(&leaf->def);
  // The sample number is the same for all elements and must reach each of the new interpolations.
  interp->src[1] = pyr_src_for_ssa(t.imm(2));
  pyr_builder_instr_insert(&t.b, &interp->instr);
  t.out(0, &interp->def);
  pyr_lower_io_vars_to_temporaries(t.shader(), t.impl(), pyr_var_shader_in);
  EXPECT_PYR_VALID(t.shader());
  auto interps = shader_intrinsics(t.shader(), pyr_intrinsic_interp_deref_at_sample);
  ASSERT_EQ(interps.size(), 3u);
  for (unsigned i = 0; i < 3; i++) {
    pyr_deref_instr *d = pyr_src_as_deref(interps[i]->src[0]);
    EXPECT_EQ(d->strct.index, 1u);
    // The member deref keeps index 1, and its parent must now be a constant element, 0 to 2 in
    // order.
    EXPECT_EQ(const_of(pyr_deref_instr_parent(d)->arr.index), i);
    EXPECT_EQ(const_of(interps[i]->src[1]), 2u);
  }
  bool found = false;
  // The interpolated results are kept in a new local of the entry point, from which the dynamic
  // index can then choose.
  pyr_foreach_variable(v, &t.impl()->locals) found |= std::string(v->name) == "v-interp";
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Scalarization

TEST(PyrLowerIoToScalar, MemoryPieces)
{
  // store_ssbo mask 0b1010: two stores at +4 and +12, align_offset mod 16.
  {
    opt_shader t;
    pyr_def *off = t.slot_offset(0);
    // Mask 0xa writes components 1 and 3, at bytes 4 and 12. With a starting alignment of 8 modulo
    // 16, the pieces are at (8 + 4) % 16 = 12 and (8 + 12) % 16 = 4.
    _pyr_build_store_ssbo(&t.b, t.in(1, 4), t.buffer(1), off, {.write_mask = 0xa, .align_mul = 16, .align_offset = 8});
    EXPECT_PASS_PRESERVES(t.shader(), [](pyr_shader *s) { return pyr_lower_io_to_scalar(s, pyr_var_mem_ssbo, nullptr, nullptr); },
                          t.check);
    // The shader is lowered here so that the single stores can be inspected, after the comparison
    // of memory above.
    pyr_lower_io_to_scalar(t.shader(), pyr_var_mem_ssbo, nullptr, nullptr);
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_ssbo);
    ASSERT_EQ(stores.size(), 2u);
    const unsigned expect_align[] = {12, 4};
    const uint64_t expect_add[] = {4, 12};
    for (unsigned k = 0; k < 2; k++) {
      EXPECT_EQ(pyr_intrinsic_get(stores[k], PYR_INTRINSIC_ALIGN_OFFSET), expect_align[k]);
      pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(stores[k]->src[2].def));
      // Each piece adds its own constant to the original offset; the additions are not chained
      // from one piece to the next.
      EXPECT_EQ(add->src[0].src.def, off);
      EXPECT_EQ(const_of(add->src[1].src), expect_add[k]);
    }
  }
  // load_ubo of 4 with (16, 8): align_offset 8, 12, 0, 4; loads keep range_base.
  {
    opt_shader t;
    pyr_def *v = _pyr_build_load_ubo(&t.b, 4, 32, t.buffer(0), t.imm(8),
                                     {.align_mul = 16, .align_offset = 8, .range_base = 8, .range = 16});
    t.out(0, v);
    pyr_lower_io_to_scalar(t.shader(), pyr_var_mem_ubo, nullptr, nullptr);
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_ubo);
    ASSERT_EQ(loads.size(), 4u);
    // The four words start at 8 modulo 16, so the third wraps to 0 and the fourth to 4.
    const unsigned expect[] = {8, 12, 0, 4};
    for (unsigned k = 0; k < 4; k++) {
      EXPECT_EQ(pyr_intrinsic_get(loads[k], PYR_INTRINSIC_ALIGN_OFFSET), expect[k]);
      // The range describes what the original vector could touch, and the pieces keep it as a
      // whole instead of narrowing it.
      EXPECT_EQ(pyr_intrinsic_get(loads[k], PYR_INTRINSIC_RANGE_BASE), 8u);
    }
    EXPECT_PYR_VALID(t.shader());
  }
  // Shift 2: 32-bit pieces keep shift 2 (+1, +2, +3 units); 16-bit pieces 1
  // and 3 drop to shift 1, piece 2 keeps shift 2 with +1. Each piece sees the
  // vector's own offset.
  for (unsigned bits : {32u, 16u}) {
    SCOPED_TRACE(bits);
    opt_shader t;
    pyr_def *off = t.in(0);
    pyr_def *v = _pyr_build_load_ssbo(&t.b, 4, bits, t.buffer(0), off, {.align_mul = 16, .offset_shift = 2});
    t.out(1, pyr_u2u32(&t.b, v));
    pyr_lower_io_to_scalar(t.shader(), pyr_var_mem_ssbo, nullptr, nullptr);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_ssbo);
    ASSERT_EQ(loads.size(), 5u) << "the input load and four pieces";
    // loads[0] is the load behind t.in(0), so the pieces are numbered from 1.
    for (unsigned k = 1; k <= 4; k++) {
      unsigned piece = k - 1, bytes = piece * bits / 8;
      unsigned shift = unsigned(pyr_intrinsic_get(loads[k], PYR_INTRINSIC_OFFSET_SHIFT));
      // A piece can keep units of 4 bytes only if its byte position is a multiple of 4. With
      // 16-bit components, pieces 1 and 3 are at bytes 2 and 6 and need units of 2.
      unsigned expected_shift = bits == 32 || piece % 2 == 0 ? 2 : 1;
      EXPECT_EQ(shift, expected_shift) << piece;
      if (piece == 0) {
        EXPECT_EQ(loads[k]->src[1].def, off);
        continue;
      }
      pyr_alu_instr *add = pyr_instr_as_alu(pyr_def_instr(loads[k]->src[1].def));
      // The constant is the byte position in the piece's own units: for 16 bits, piece 1 adds 2 >>
      // 1 = 1, piece 2 adds 4 >> 2 = 1 and piece 3 adds 6 >> 1 = 3.
      EXPECT_EQ(const_of(add->src[1].src), uint64_t(bytes >> expected_shift)) << piece;
    }
  }
}

TEST(PyrLowerIoToScalar, OutputsAndInputs)
{
  // Vertex IO after lowering, split per component: same outputs.
  io_fixture t(ZUNA_SHADER_VERTEX);
  pyr_variable *a = io_var(t.shader(), pyr_var_shader_in, glsl_uvec_type(4), "a", VERT_ATTRIB_GENERIC0);
  pyr_variable *o = io_var(t.shader(), pyr_var_shader_out, glsl_uvec_type(3), "o", VARYING_SLOT_VAR0);
  // The three components of o sit in components 1 to 3 of the slot.
  o->data.location_frac = 1;
  pyr_variable *unread = io_var(t.shader(), pyr_var_shader_out, glsl_vec_type(4), "bfc", VARYING_SLOT_BFC0 + 16, 1);
  (void)unread;
  pyr_def *x = t.load(t.var(a));
  // Mask 0x5 writes the first and third components of o, so after splitting the stores must name
  // slot components 1 + 0 = 1 and 1 + 2 = 3.
  t.store(t.var(o), pyr_channels(&t.b, x, 0x7), 0x5);
  // Scalarization works on IO intrinsics, so the variables have to be lowered first.
  pyr_lower_io(t.shader(), pyr_var_shader_in | pyr_var_shader_out, vec4_slots, 0);
  t.check.input_locations = {VERT_ATTRIB_GENERIC0};
  EXPECT_PASS_PRESERVES(t.shader(), [](pyr_shader *s) {
    return pyr_lower_io_to_scalar(s, pyr_var_shader_in | pyr_var_shader_out, nullptr, nullptr);
  }, t.check);
  pyr_lower_io_to_scalar(t.shader(), pyr_var_shader_in | pyr_var_shader_out, nullptr, nullptr);
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_COMPONENT), 1u);
  EXPECT_EQ(pyr_intrinsic_get(stores[1], PYR_INTRINSIC_COMPONENT), 3u);
  // A load has no write mask, so all four components get a load of their own, even the last one,
  // which nothing uses.
  EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_input).size(), 4u);
}

TEST(PyrLowerIoToScalar, DroppedComponentsAndTransformFeedback)
{
  struct row {
    const char *name;
    unsigned location;
    bool no_varying;
    // Each nonzero entry describes a run of captured components that starts at the entry's own
    // number. 0x0a12 in entry 0 means 2 components to buffer 1 at offset 0x0a. Split up, component
    // 1 gets count 1 and offset 0x0b in entry 1, which is 0x0b11 << 16.
    uint64_t xfb;         // vector store's io_xfb
    unsigned expected;    // stores left
    uint64_t xfb_of_last; // io_xfb of the last piece
  };
  // Entry k: count | buffer << 4 | offset << 8, at bits 16k.
  const row rows[] = {
      {"varying", VARYING_SLOT_VAR0, false, 0, 4, 0},
      {"no_varying, not captured", VARYING_SLOT_VAR0, true, 0, 0, 0},
      {"no_varying, captured from 0", VARYING_SLOT_VAR0, true, 0x0a12, 2, uint64_t(0x0b11) << 16},
      {"captured from entry 2", VARYING_SLOT_VAR0, true, uint64_t(0x0532) << 32, 2, uint64_t(0x0631) << 48},
      {"sysval output", VARYING_SLOT_POS, true, 0, 4, 0},
  };
  // An output marked no_varying keeps only the pieces something still needs: none without capture,
  // the captured ones with it. The position stays whole despite the mark, since it is a system
  // value with a use beyond the next stage.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader t(ZUNA_SHADER_VERTEX);
    pyr_io_semantics sem = {};
    sem.location = r.location;
    sem.num_slots = 1;
    sem.no_varying = r.no_varying;
    _pyr_build_store_output(&t.b, pyr_imm_zero(&t.b, 4, 32), t.imm(0),
                            {.write_mask = 0xf, .src_type = pyr_type_float32,
                             .io_semantics = pyr_io_semantics_pack(sem), .io_xfb = r.xfb});
    pyr_lower_io_to_scalar(t.shader(), pyr_var_shader_out, nullptr, nullptr);
    EXPECT_PYR_VALID(t.shader());
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_output);
    ASSERT_EQ(stores.size(), r.expected);
    // The row that expects no stores has no last piece, and back() on an empty vector is
    // undefined.
    if (r.expected) {
      EXPECT_EQ(pyr_intrinsic_get(stores.back(), PYR_INTRINSIC_IO_XFB), r.xfb_of_last);
    }
  }
}

// ---------------------------------------------------------------------------
// Indirect derefs to if-trees

TEST(PyrLowerIndirectDerefs, TreesClampAndMatchTheInterpreter)
{
  // A function-local uint[4] read at a pushed index: indices 7 and -1 clamp.
  opt_shader t;
  // The elements hold 10 to 13, so the value read tells which element was chosen.
  pyr_variable *arr = pyr_local_variable_create(t.impl(), glsl_array_type(glsl_uvec_type(1), 4, 0), "arr");
  for (unsigned i = 0; i < 4; i++)
    _pyr_build_store_deref(&t.b, &pyr_build_deref_array_imm(&t.b, pyr_build_deref_var(&t.b, arr), i)->def,
                           t.imm(10 + i), {.write_mask = 1});
  // As a push constant the index is unknown when the tree is built but can be set for each run, so
  // one lowered shader serves all three indices.
  pyr_def *idx = _pyr_build_load_push_constant(&t.b, 1, 32, t.imm(0), {.range = 4});
  pyr_deref_instr *e = pyr_build_deref_array(&t.b, pyr_build_deref_var(&t.b, arr), idx);
  t.out(0, _pyr_build_load_deref(&t.b, 1, 32, &e->def));
  EXPECT_TRUE(pyr_lower_indirect_derefs_to_if_else_trees(t.shader(), pyr_var_function_temp, ~0u));
  EXPECT_PYR_VALID(t.shader());
  // One constant-index load for each element, and the dynamic one is gone.
  EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_deref).size(), 4u);
  // 7 ends at the last element and -1 at the first, so the comparisons in the tree must be signed;
  // taken as unsigned, -1 would end at the last element too.
  for (auto [index, expected] : {std::pair{7, 13u}, {-1, 10u}, {2, 12u}}) {
    pyr_interp_memory mem;
    mem.push_constants.resize(4);
    memcpy(mem.push_constants.data(), &index, 4);
    mem.buffers.push_back({0, 1, 0, 0, std::vector<uint8_t>(16 * 8 * 8)});
    pyr_interp_config cfg;
    cfg.workgroup_count[0] = 1;
    pyr_interp_result r = pyr_interp_run(t.shader(), cfg, mem);
    ASSERT_TRUE(r.ok()) << r.message;
    uint32_t got;
    // Reading the first word is enough, because all invocations use the same pushed index.
    memcpy(&got, mem.buffers[0].data.data(), 4);
    EXPECT_EQ(got, expected) << index;
  }
}

// Random in-range indices into a local array of structs, loads and partial
// stores: the same memory before and after.
TEST(PyrLowerIndirectDerefs, MatchesTheInterpreter)
{
  opt_shader t;
  const glsl_struct_field f[] = {{glsl_uvec_type(2), "a"}, {glsl_array_type(glsl_uvec_type(1), 3, 0), "b"}};
  pyr_variable *arr = pyr_local_variable_create(t.impl(), glsl_array_type(glsl_struct_type(f, 2, "S", false), 5, 0), "arr");
  for (unsigned i = 0; i < 5; i++) {
    pyr_deref_instr *e = pyr_build_deref_array_imm(&t.b, pyr_build_deref_var(&t.b, arr), i);
    _pyr_build_store_deref(&t.b, &pyr_build_deref_struct(&t.b, e, 0)->def, t.in(i, 2), {.write_mask = 3});
    // Every element of b gets its own number from 0 to 14, so a load from a wrong leaf cannot
    // match by chance.
    for (unsigned j = 0; j < 3; j++)
      _pyr_build_store_deref(&t.b, &pyr_build_deref_array_imm(&t.b, pyr_build_deref_struct(&t.b, e, 1), j)->def,
                             t.imm(i * 3 + j), {.write_mask = 1});
  }
  pyr_def *x = t.in(5, 2);
  // The interpreter also runs the shader before the pass, so the indices must be in range: at most
  // 4 for the structs and 2 for b.
  pyr_def *i = pyr_umin(&t.b, pyr_channel(&t.b, x, 0), t.imm(4));
  pyr_def *j = pyr_umin(&t.b, pyr_channel(&t.b, x, 1), t.imm(2));
  pyr_deref_instr *e = pyr_build_deref_array(&t.b, pyr_build_deref_var(&t.b, arr), i);
  // Mask 2 clears just the second component of a; the first must keep the input value in whichever
  // leaf is written.
  _pyr_build_store_deref(&t.b, &pyr_build_deref_struct(&t.b, e, 0)->def, pyr_imm_zero(&t.b, 2, 32), {.write_mask = 2});
  pyr_deref_instr *eb = pyr_build_deref_array(&t.b, pyr_build_deref_struct(&t.b, e, 1), j);
  pyr_def *v = _pyr_build_load_deref(&t.b, 1, 32, &eb->def);
  // i is at most 4, so 4 - i cannot wrap. For i = 2 it is the element just written, so the load
  // must see the cleared component; otherwise it must see an untouched element.
  pyr_deref_instr *e2 = pyr_build_deref_array(&t.b, pyr_build_deref_var(&t.b, arr), pyr_isub(&t.b, t.imm(4), i));
  pyr_def *w = _pyr_build_load_deref(&t.b, 2, 32, &pyr_build_deref_struct(&t.b, e2, 0)->def);
  t.out(0, pyr_vec3(&t.b, v, pyr_channel(&t.b, w, 0), pyr_channel(&t.b, w, 1)));
  EXPECT_PASS_PRESERVES(t.shader(), [](pyr_shader *s) {
    return pyr_lower_indirect_derefs_to_if_else_trees(s, pyr_var_function_temp, ~0u);
  }, t.check);
}

TEST(PyrLowerIndirectDerefs, NestedLimitAndCompactIo)
{
  // Store through two dynamic levels of lengths 3 and 2: skipped below 6.
  for (uint32_t limit : {5u, 6u}) {
    opt_shader t;
    pyr_variable *arr = pyr_local_variable_create(
        t.impl(), glsl_array_type(glsl_array_type(glsl_uvec_type(2), 2, 0), 3, 0), "arr");
    pyr_deref_instr *d = pyr_build_deref_array(&t.b, pyr_build_deref_var(&t.b, arr), t.in(0));
    d = pyr_build_deref_array(&t.b, d, t.in(1));
    _pyr_build_store_deref(&t.b, &d->def, pyr_imm_zero(&t.b, 2, 32), {.write_mask = 0x2});
    // The limit applies to the product over both dynamic levels, 3 * 2 = 6 leaves, and not to each
    // level: with a limit of 5 the access stays whole although neither length exceeds it.
    EXPECT_EQ(pyr_lower_indirect_derefs_to_if_else_trees(t.shader(), pyr_var_function_temp, limit), limit == 6);
    EXPECT_PYR_VALID(t.shader());
    auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_deref);
    // Six stores, one for each leaf, or the single dynamic store if the limit stopped the pass.
    ASSERT_EQ(stores.size(), limit == 6 ? 6u : 1u);
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_WRITE_MASK), 0x2u) << "the write mask stays";
  }
  // Modes 0: a compact output array is lowered unless the stage indexes
  // outputs, a plain one never.
  for (uint8_t indirect_outputs : {uint8_t(0), uint8_t(1u << ZUNA_SHADER_VERTEX)}) {
    pyr_compiler_options opts = {};
    // The option has one bit for each stage; the second round sets the bit of the vertex stage,
    // which is the stage of this shader.
    opts.support_indirect_outputs = indirect_outputs;
    io_fixture t(ZUNA_SHADER_VERTEX, &opts);
    pyr_variable *clip = io_var(t.shader(), pyr_var_shader_out, glsl_array_type(&glsl_type_builtin_float, 4, 0),
                                "clip", VARYING_SLOT_CLIP_DIST0);
    clip->data.compact = 1;
    pyr_variable *plain = io_var(t.shader(), pyr_var_shader_out, glsl_array_type(&glsl_type_builtin_float, 4, 0),
                                 "plain", VARYING_SLOT_VAR0);
    pyr_def *i = t.in(0);
    t.store(t.elem(t.var(clip), i), pyr_imm_float(&t.b, 1.0f), 1);
    t.store(t.elem(t.var(plain), i), pyr_imm_float(&t.b, 1.0f), 1);
    pyr_lower_indirect_derefs_to_if_else_trees(t.shader(), 0, ~0u);
    EXPECT_PYR_VALID(t.shader());
    // Lowered, the compact store becomes four, and with the plain one that makes five. If the
    // stage can index its outputs, both stores stay as they were.
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_store_deref).size(), indirect_outputs ? 2u : 5u);
  }
}

// A runtime-sized array has no length to split, and a product of lengths
// past 32 bits would wrap: both accesses are left as they are.
TEST(PyrLowerIndirectDerefs, RuntimeArraysAndHugeProductsAreLeftAlone)
{
  struct row {
    const char *name;
    pyr_variable_mode mode;
    std::vector<unsigned> lengths; // outermost first; 0 is runtime-sized
  };
  const row rows[] = {
      {"runtime-sized input", pyr_var_shader_in, {0}},
      {"runtime-sized inner level", pyr_var_mem_ssbo, {4, 0}},
      {"2^16 by 2^16 leaves", pyr_var_function_temp, {65536, 65536}},
      {"2^16 by 2^16 + 1 leaves", pyr_var_function_temp, {65536, 65537}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader t;
    const glsl_type *type = glsl_uvec_type(1);
    // Types are built from the innermost level outward while the lengths are listed from the
    // outside, so the loop counts down. Testing before the decrement ends it at 0 without wrapping
    // the unsigned index.
    for (size_t k = r.lengths.size(); k-- > 0;)
      type = glsl_array_type(type, r.lengths[k], 4);
    // A function temporary belongs to the function body, while variables of the other modes belong
    // to the shader.
    pyr_variable *v = r.mode == pyr_var_function_temp ? pyr_local_variable_create(t.impl(), type, "v")
                                                      : pyr_variable_create(t.shader(), r.mode, type, "v");
    pyr_deref_instr *d = pyr_build_deref_var(&t.b, v);
    for (size_t k = 0; k < r.lengths.size(); k++)
      d = pyr_build_deref_array(&t.b, d, t.in(unsigned(k)));
    t.out(0, _pyr_build_load_deref(&t.b, 1, 32, &d->def));
    // With the limit at its maximum, a refusal must come from the shape of the array. 65536 *
    // 65536 would wrap to 0 in 32 bits and 65536 * 65537 to 65536, and either would look small
    // enough.
    EXPECT_FALSE(pyr_lower_indirect_derefs_to_if_else_trees(t.shader(), r.mode, ~0u));
    EXPECT_PYR_VALID(t.shader());
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_deref).size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Shader temporaries to function locals

TEST(PyrLowerGlobalVarsToLocal, OnlySingleBodyTemporariesMove)
{
  opt_shader t;
  pyr_shader *s = t.shader();
  // A second function with its own body, next to the entry point that t.b builds into.
  pyr_function *callee_fn = pyr_function_create(s, "callee");
  pyr_function_impl *callee = pyr_function_impl_create(callee_fn);
  pyr_variable *shared_tmp = pyr_variable_create(s, pyr_var_shader_temp, glsl_uvec_type(1), "both");
  pyr_variable *callee_tmp = pyr_variable_create(s, pyr_var_shader_temp, glsl_uvec_type(1), "callee_only");
  pyr_variable *unused = pyr_variable_create(s, pyr_var_shader_temp, glsl_uvec_type(1), "unused");
  pyr_variable *mem = pyr_variable_create(s, pyr_var_mem_shared, glsl_uvec_type(1), "shared");
  pyr_store_var(&t.b, shared_tmp, t.imm(1), 1);
  pyr_store_var(&t.b, mem, t.imm(1), 1);
  // A separate builder is needed to write into the callee, because the fixture's builder stands in
  // the entry point.
  pyr_builder cb = pyr_builder_at(pyr_before_cf_list(&callee->body));
  pyr_store_var(&cb, shared_tmp, pyr_imm_int(&cb, 2), 1);
  pyr_store_var(&cb, callee_tmp, pyr_imm_int(&cb, 3), 1);
  EXPECT_TRUE(pyr_lower_global_vars_to_local(s));
  EXPECT_PYR_VALID(s);
  // Both functions write this variable, so a local of either one would cut off the other.
  EXPECT_EQ(shared_tmp->data.mode, pyr_var_shader_temp);
  // No function names it, so there is no body it could move into, and it stays at shader level.
  EXPECT_EQ(unused->data.mode, pyr_var_shader_temp);
  // Shared memory is visible to other invocations; being used in one function does not make it a
  // temporary.
  EXPECT_EQ(mem->data.mode, pyr_var_mem_shared);
  EXPECT_EQ(callee_tmp->data.mode, pyr_var_function_temp);
  bool in_callee = false;
  pyr_foreach_variable(v, &callee->locals) in_callee |= v == callee_tmp;
  EXPECT_TRUE(in_callee) << "a local of the function that names it, not of the entry point";
  // A second run finds nothing left that one function alone uses, and must say so by returning
  // false.
  EXPECT_FALSE(pyr_lower_global_vars_to_local(s));
}

} // namespace

} // namespace pyr_lower_io_test
