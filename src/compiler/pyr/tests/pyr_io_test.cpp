// IO location assignment, uniform cloning, deref rebuilding and
// transform-feedback annotation on small shaders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_io.h"
#include "pyr_validate.h"

namespace pyr_io_test {

namespace {

// The comma operator runs the type cache initialisation during static initialisation, before a
// test calls glsl_array_type(), and then yields 0 for the int. Nothing here drops the reference
// again.
const int type_cache_ref = (glsl_type_singleton_init_or_ref(), 0);

struct io_var {
  int location;
  const glsl_type *type;
  unsigned frac;
  bool compact;
  bool per_primitive;
  // Expected slot for this entry, kept in the order of creation rather than the sorted order.
  unsigned expected_driver_location;
};

struct io_case {
  const char *name;
  std::vector<io_var> vars;
  // Counts slots, not variables: a mat2 adds two, and variables that share a slot add one between
  // them.
  unsigned expected_count;
};

TEST(PyrIo, AssignLocations)
{
  const glsl_type *vec2 = glsl_vec_type(2);
  // Five floats. As a compact array they pack four to a slot, so they need two slots, and the vec4
  // after them starts at driver location 2.
  const glsl_type *clip = glsl_array_type(&glsl_type_builtin_float, 5, 0);
  // In the first case VAR0 takes slot 0, the mat2 takes 1 and 2, and VAR0 + 3 takes 3, for a count
  // of 4. In the overlapping case the last vec4 lies on the second column of the mat2, so it
  // reuses slot 2 and the count stays at 3.
  const io_case cases[] = {
      {"sorted by location",
       {{VARYING_SLOT_VAR0 + 3, &glsl_type_builtin_vec4, 0, false, false, 3},
        {VARYING_SLOT_VAR0, &glsl_type_builtin_vec4, 0, false, false, 0},
        {VARYING_SLOT_VAR0 + 1, &glsl_type_builtin_mat2, 0, false, false, 1}},
       4},
      {"overlapping a matrix",
       {{VARYING_SLOT_VAR0, &glsl_type_builtin_vec4, 0, false, false, 0},
        {VARYING_SLOT_VAR0 + 1, &glsl_type_builtin_mat2, 0, false, false, 1},
        {VARYING_SLOT_VAR0 + 2, &glsl_type_builtin_vec4, 0, false, false, 2}},
       3},
      {"sharing a slot",
       {{VARYING_SLOT_VAR0, vec2, 0, false, false, 0}, {VARYING_SLOT_VAR0, vec2, 2, false, false, 0}},
       1},
      {"compact clip distances",
       {{VARYING_SLOT_CLIP_DIST0, clip, 0, true, false, 0},
        {VARYING_SLOT_VAR0, &glsl_type_builtin_vec4, 0, false, false, 2}},
       3},
      {"compact clip distances alone", {{VARYING_SLOT_CLIP_DIST0, clip, 0, true, false, 0}}, 2},
      {"per-primitive last",
       {{VARYING_SLOT_VAR0 + 5, &glsl_type_builtin_vec4, 0, false, false, 0},
        {VARYING_SLOT_VAR0, &glsl_type_builtin_vec4, 0, false, true, 1}},
       2},
      // 16-bit varying slots have no row in the location map.
      {"16-bit slots",
       {{VARYING_SLOT_VAR0_16BIT, &glsl_type_builtin_vec4, 0, false, false, 0},
        {VARYING_SLOT_VAR0_16BIT + 15, &glsl_type_builtin_vec4, 0, false, false, 1}},
       2},
  };
  for (const io_case &c : cases) {
    SCOPED_TRACE(c.name);
    pyr_shader *s = pyr_shader_create(nullptr, ZUNA_SHADER_VERTEX, nullptr);
    std::vector<pyr_variable *> vars;
    for (const io_var &v : c.vars) {
      pyr_variable *var = pyr_variable_create(s, pyr_var_shader_out, v.type, nullptr);
      var->data.location = v.location;
      var->data.location_frac = v.frac;
      var->data.compact = v.compact;
      var->data.per_primitive = v.per_primitive;
      // The call below reorders the shader's list, so these pointers keep the pairing with c.vars
      // by index.
      vars.push_back(var);
    }
    // An input, which the call for outputs must leave out of the count. It is created after the
    // outputs yet expected first, which shows that they were moved behind it.
    pyr_variable *other = pyr_variable_create(s, pyr_var_shader_in, &glsl_type_builtin_vec4, nullptr);
    pyr_assign_io_var_locations(s, pyr_var_shader_out);
    for (size_t i = 0; i < vars.size(); i++)
      EXPECT_EQ(vars[i]->data.driver_location, c.vars[i].expected_driver_location) << i;
    EXPECT_EQ(s->num_outputs, c.expected_count);
    // The sorted outputs follow the other variables.
    EXPECT_EQ((pyr_variable *)pyr_list_first(&s->variables), other);
    // Lower than the locations used above, so the first output passes the order check.
    int last_loc = -1000;
    bool seen_per_primitive = false;
    pyr_foreach_shader_variable(var, s) {
      if (var == other)
        continue;
      // Per-primitive outputs are exempt from the location order, since VAR0 may follow VAR0 + 5
      // when it is per-primitive. A per-vertex output after one of them fails.
      if (!var->data.per_primitive) {
        EXPECT_FALSE(seen_per_primitive);
        EXPECT_GE(var->data.location, last_loc);
        last_loc = var->data.location;
      }
      seen_per_primitive |= var->data.per_primitive;
    }
    ralloc_free(s);
  }
}

TEST(PyrIo, CloneUniform)
{
  pyr_shader *src = pyr_shader_create(nullptr, ZUNA_SHADER_FRAGMENT, nullptr);
  pyr_shader *dst = pyr_shader_create(nullptr, ZUNA_SHADER_FRAGMENT, nullptr);
  pyr_variable *ubo = pyr_variable_create(src, pyr_var_mem_ubo, &glsl_type_builtin_vec4, "a");
  ubo->data.binding = 2;
  pyr_variable *existing = pyr_variable_create(dst, pyr_var_mem_ubo, &glsl_type_builtin_float, "b");
  existing->data.binding = 2;
  // With true as the last argument the match is by binding: "b" is returned for "a" although name
  // and type differ.
  EXPECT_EQ(pyr_clone_uniform_variable(dst, ubo, true), existing);

  pyr_variable *u = pyr_variable_create(src, pyr_var_uniform, &glsl_type_builtin_vec4, "u");
  // Same name but float instead of vec4, so a lookup by name alone would wrongly return it.
  pyr_variable *same_name = pyr_variable_create(dst, pyr_var_uniform, &glsl_type_builtin_float, "u");
  pyr_variable *copy = pyr_clone_uniform_variable(dst, u, false);
  EXPECT_NE(copy, same_name);
  EXPECT_EQ(copy->type, &glsl_type_builtin_vec4);
  // A second request must find the first copy instead of adding a duplicate.
  EXPECT_EQ(pyr_clone_uniform_variable(dst, u, false), copy);
  ralloc_free(src);
  ralloc_free(dst);
}

TEST(PyrIo, CloneDerefChain)
{
  pyr_builder a = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, nullptr);
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_FRAGMENT, nullptr, nullptr);
  const glsl_type *arr = glsl_array_type(&glsl_type_builtin_vec4, 3, 0);
  pyr_variable *va = pyr_variable_create(a.shader, pyr_var_shader_temp, arr, "x");
  pyr_variable *vb = pyr_variable_create(b.shader, pyr_var_shader_temp, arr, "y");
  pyr_deref_instr *root = pyr_build_deref_var(&a, va);
  // The array deref is filled in by hand, so its modes, type, parent, index and def must be set
  // before it is inserted.
  pyr_deref_instr *elem = pyr_deref_instr_create(a.shader, pyr_deref_type_array);
  elem->modes = root->modes;
  elem->type = &glsl_type_builtin_vec4;
  elem->parent = pyr_src_for_ssa(&root->def);
  elem->arr.index = pyr_src_for_ssa(pyr_imm_int(&a, 2));
  pyr_def_init(&elem->instr, &elem->def, 1, 32);
  pyr_builder_instr_insert(&a, &elem->instr);

  // Shader b holds no deref of vb yet, so cloning the element has to rebuild its parent and the
  // constant index there as well, with vb in place of va.
  pyr_deref_instr *clone = pyr_clone_deref_instr(&b, vb, elem);
  ASSERT_EQ(clone->deref_type, pyr_deref_type_array);
  EXPECT_EQ(clone->type, &glsl_type_builtin_vec4);
  pyr_deref_instr *parent = pyr_instr_as_deref(pyr_def_instr(clone->parent.def));
  EXPECT_EQ(parent->var, vb);
  // The result is null if the index did not stay a constant, hence the assertion before idx[0] is
  // read.
  const pyr_const_value *idx = pyr_src_as_const_value(clone->arr.index);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx[0].u32, 2u);
  EXPECT_PYR_VALID(b.shader);
  ralloc_free(a.shader);
  ralloc_free(b.shader);
}

TEST(PyrIo, XfbAnnotation)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_VERTEX, nullptr, nullptr);
  pyr_shader *s = b.shader;
  // Sized for one output and owned by the shader, so ralloc_free(s) releases it too.
  s->xfb_info = (pyr_xfb_info *)rzalloc_size(s, pyr_xfb_info_size(1));
  s->xfb_info->num_outputs = 1;
  s->xfb_info->buffer_info[1].stride = 32;
  pyr_xfb_output_info &out = s->xfb_info->outputs[0];
  out.buffer = 1;
  out.offset = 16;
  out.location = VARYING_SLOT_VAR0;
  // Selects components 0, 1 and 3. The gap at 2 splits the output into two runs, each annotated on
  // its first component.
  out.comp_mask = 0xb;
  pyr_io_semantics io = {};
  io.location = VARYING_SLOT_VAR0;
  io.num_slots = 1;
  pyr_def *v = pyr_undef(&b, 4, 32);
  _pyr_build_store_output(&b, v, pyr_imm_int(&b, 0),
                          {.write_mask = 0xf, .src_type = pyr_type_float32,
                           .io_semantics = pyr_io_semantics_pack(io)});
  // The undef and the immediate are other instruction types, so the store is the intrinsic this
  // loop finds.
  pyr_intrinsic_instr *store = nullptr;
  pyr_foreach_block(block, b.impl) {
    pyr_foreach_instr(instr, block) if (instr->type == pyr_instr_type_intrinsic) store = pyr_instr_as_intrinsic(instr);
  }
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(pyr_io_add_intrinsic_xfb_info(s));
  // Each component has 16 bits here: the run length in bits 0-3, the buffer in bits 4-7 and the
  // word offset from bit 8. Byte offset 16 is word 4, so component 0 reads 0x412 and component 3,
  // three words on, reads 0x711.
  uint64_t x = pyr_intrinsic_get(store, PYR_INTRINSIC_IO_XFB);
  // Component 0: buffer 1, two components, offset 4 words; component 3:
  // buffer 1, one component, offset 7 words.
  EXPECT_EQ(x & 0xffff, uint64_t(4 << 8 | 1 << 4 | 2));
  EXPECT_EQ((x >> 48) & 0xffff, uint64_t(7 << 8 | 1 << 4 | 1));
  // Component 1 is covered by the run that starts at 0, and component 2 is not captured, so both
  // fields stay zero.
  EXPECT_EQ((x >> 16) & 0xffffffff, 0u);
  // The 32-byte stride is stored in words.
  EXPECT_EQ(s->info.xfb_stride[1], 8);
  // Annotated stores are left alone.
  EXPECT_FALSE(pyr_io_add_intrinsic_xfb_info(s));
  ralloc_free(s);
}

} // namespace

} // namespace pyr_io_test
