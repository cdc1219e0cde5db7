// The variable passes that shrink what is stored and kept: store shrinking,
// large constants, struct splitting, vector-array shrinking, invariance and
// ray-query variables. Built shaders, each run checked by the validator and,
// where it runs as compute, by the interpreter before and after.
#include <array>

#include "compiler/pyr/pyr_deref.h"
#include "pyr_opt_test_util.h"
#include "pyr_test_optimize_loop.h"
#include "util/format/u_format.h"

namespace pyr_opt_vars_shrink_test {

namespace {

uint32_t write_mask(pyr_intrinsic_instr *store)
{
  return uint32_t(pyr_intrinsic_get(store, PYR_INTRINSIC_WRITE_MASK));
}

// -----------------------------------------------------------------------------
// Store shrinking

TEST(ShrinkStores, MaskedStoresKeepComponentsUpToTheHighestWrittenOne)
{
  // The expected width is the position of the highest written bit, rounded up to a vector size the
  // IR has. Mask 0x41 tops out at bit 6, so seven components would do, but the store ends at 8.
  // Mask 0x21 needs six and also gets 8, while 0x10 needs five and stays at 5.
  struct Case {
    unsigned components;
    uint32_t mask;
    unsigned expected;
  };
  const Case cases[] = {
      {4, 0x3, 2}, {4, 0xA, 4}, {4, 0x1, 1}, {3, 0x4, 3}, {16, 0x41, 8}, {16, 0x21, 8}, {8, 0x10, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.components << " components, mask 0x" << std::hex << c.mask);
    opt_shader s;
    // The input helper is asked for at most four components. Wider stores get a vector built by
    // repeating those four in turn, so component 6 comes from input component 2.
    pyr_def *v = s.in(0, c.components <= 4 ? c.components : 4);
    if (c.components > 4) {
      pyr_scalar comps[16];
      for (unsigned i = 0; i < c.components; i++)
        comps[i] = {v, i % 4};
      v = pyr_vec_scalars(&s.b, comps, c.components);
    }
    // The store is the last instruction emitted, which is what lets s.last() find it. The pointer
    // stays in use after the pass, because the pass narrows the store in place instead of
    // replacing it.
    _pyr_build_store_ssbo(&s.b, v, s.buffer(1), s.slot_offset(0), {.write_mask = c.mask, .align_mul = 16});
    pyr_intrinsic_instr *store = pyr_instr_as_intrinsic(s.last());
    // Vectors wider than four components go through the pass without the before-and-after run. For
    // those cases the expectations below are the whole test.
    const bool runs = c.components <= 4;
    run_pass(
        s.shader(), [](pyr_shader *sh) { return pyr_opt_shrink_stores(sh, false); }, runs ? &s.check : nullptr);
    // The store's own count and the width of its source must change together, since a mismatch
    // would be invalid IR. The mask stays as it was: holes below the highest written component are
    // kept, which is why 0xA on four components shrinks nothing.
    EXPECT_EQ(store->num_components, c.expected);
    EXPECT_EQ(store->src[0].def->num_components, c.expected);
    EXPECT_EQ(write_mask(store), c.mask);
  }
}

TEST(ShrinkStores, ImageStoresTakeTheChannelsOfTheirFormat)
{
  struct Case {
    // The format decides how many channels matter, and the bit size of the data decides how many
    // components fill them. With R32_UINT, one 32-bit component is enough, but 8-bit data needs
    // all four. Without a format there is nothing to shrink by, so all four stay.
    pipe_format format;
    unsigned bit_size, expected;
    bool shrink;
  };
  const Case cases[] = {
      {PIPE_FORMAT_R32_UINT, 32, 1, true},    // one channel
      {PIPE_FORMAT_R32G32_UINT, 32, 2, true}, // two channels
      {PIPE_FORMAT_R32G32B32A32_UINT, 32, 4, true},
      {PIPE_FORMAT_R32_UINT, 8, 4, true},   // one channel holding all four bytes
      {PIPE_FORMAT_R32_UINT, 32, 4, false}, // image shrinking off
      {PIPE_FORMAT_NONE, 32, 4, true},      // no format
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << util_format_description(c.format)->name << " " << c.bit_size);
    opt_shader s;
    pyr_def *const c4[] = {s.imm(1), s.imm(2), s.imm(3), s.imm(4)};
    pyr_def *v = pyr_vec(&s.b, c4, 4);
    if (c.bit_size != 32)
      v = pyr_u2uN(&s.b, v, c.bit_size);
    pyr_def *coord = pyr_imm_zero(&s.b, 4, 32);
    _pyr_build_image_store(&s.b, s.imm(0), coord, pyr_undef(&s.b, 1, 32), v, s.imm(0),
                           {.image_dim = GLSL_SAMPLER_DIM_2D, .format = uint32_t(c.format)});
    pyr_intrinsic_instr *store = pyr_instr_as_intrinsic(s.last());
    // The store starts at full width, so a smaller count afterwards can come only from the pass.
    store->num_components = 4;
    // No interpreter check is passed here. The test looks at the shape of the store alone.
    run_pass(
        s.shader(), [&](pyr_shader *sh) { return pyr_opt_shrink_stores(sh, c.shrink); }, nullptr);
    EXPECT_EQ(store->num_components, c.expected);
    // Source 3 is the stored value, after the image, the coordinate and the sample index. Its
    // vector has to be trimmed along with the component count.
    EXPECT_EQ(store->src[3].def->num_components, c.expected);
  }
}

} // namespace

namespace {

// -----------------------------------------------------------------------------
// Large constants

struct const_table_shader : opt_shader {
  pyr_variable *var = nullptr;
  // A local array written element by element with `values`, then read at
  // each index in `reads` plus the invocation index, into output slot i.
  pyr_variable *table(const glsl_type *elem, const std::vector<pyr_def *> &values, const char *name = "t")
  {
    pyr_variable *v = pyr_local_variable_create(b.impl, glsl_array_type(elem, unsigned(values.size()), 0), name);
    for (unsigned i = 0; i < values.size(); i++) {
      pyr_deref_instr *d = pyr_build_deref_array_imm(&b, pyr_build_deref_var(&b, v), i);
      _pyr_build_store_deref(&b, &d->def, values[i], {.write_mask = pyr_component_mask(values[i]->num_components)});
    }
    return v;
  }
  // Indexes with the invocation index plus `first`, so eight invocations together cover elements
  // first to first + 7. The index is not a constant, which keeps the load from being folded away
  // and forces the pass to produce a real lookup.
  pyr_def *read(pyr_variable *v, unsigned first)
  {
    pyr_deref_instr *d = pyr_build_deref_array(&b, pyr_build_deref_var(&b, v), pyr_iadd_imm(&b, lid(), first));
    const glsl_type *t = d->type;
    // A boolean in a deref is loaded as one bit, so its size is given here by hand; other types
    // take the width of their element type.
    return _pyr_build_load_deref(&b, glsl_get_vector_elements(t), glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t),
                                 &d->def);
  }
  // Every index of a table of `length` read by the eight invocations.
  void read_all(pyr_variable *v, unsigned length)
  {
    // Emits one load per group of eight elements. The last group is moved back so that it ends at
    // the final element: with 65 elements the ninth load starts at 57, not 64, and covers 57 to
    // 64. Output slots wrap around, so in a long table a later load can land in a slot that was
    // already written.
    for (unsigned first = 0, slot = 0; first < length; first += invocations, slot++) {
      const unsigned start = std::min(first, length - invocations);
      pyr_def *r = read(v, start);
      // Outputs hold integers, so a one-bit result is widened to 0 or 1 before it is stored.
      out(slot % slots, r->bit_size == 1 ? pyr_b2i32(&b, r) : r);
    }
  }
  // `threshold` is the size a table has to exceed before it moves to the constant data. Zero lets
  // the larger encodings through; a large value leaves just the small ones that fit in immediates.
  bool run(uint32_t threshold)
  {
    return run_pass(*this, [threshold](pyr_shader *sh) { return pyr_opt_large_constants(sh, nullptr, threshold); });
  }
  unsigned alu(pyr_op op) { return count_instrs(shader(), pyr_instr_type_alu, op); }
  // Counts the function's remaining locals. Zero means the table variable itself is gone, not just
  // its loads.
  unsigned locals() { return unsigned(pyr_list_length(&b.impl->locals)); }
};

std::vector<pyr_def *> ints(opt_shader &s, std::initializer_list<int> v)
{
  std::vector<pyr_def *> r;
  for (int x : v)
    r.push_back(s.imm(uint32_t(x)));
  return r;
}

// The values 0, 0.5, up to 3.5 are the integers 0 to 7 times 0.5, so the table packs into 32 bits
// and a load becomes shift, mask, convert, multiply. For index 7, 0x76543210 >> 28 is 7, and 7 *
// 0.5 gives 3.5. Eight elements need a single load, hence one of each operation.
TEST(LargeConstants, ScaledFloatTableDecodesFromOneImmediate)
{
  const_table_shader s;
  std::vector<pyr_def *> v;
  for (unsigned i = 0; i < 8; i++)
    v.push_back(pyr_imm_float(&s.b, 0.5f * float(i)));
  pyr_variable *t = s.table(glsl_vec_type(1), v);
  s.read_all(t, 8);
  EXPECT_TRUE(s.run(1024));
  EXPECT_EQ(s.locals(), 0u);
  // A threshold of 1024 is far above the 32 bytes of this table, so nothing may be placed in the
  // constant data.
  EXPECT_EQ(s.shader()->constant_data_size, 0u);
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_deref), 0u);
  EXPECT_EQ(s.alu(pyr_op_ushr), 1u);
  EXPECT_EQ(s.alu(pyr_op_iand), 1u);
  EXPECT_EQ(s.alu(pyr_op_u2f32), 1u);
  EXPECT_EQ(s.alu(pyr_op_fmul), 1u);
  // Entries 0 to 7 in 4-bit slots, the multiplier 0.5.
  bool found_table = false, found_half = false;
  // The operation counts alone would also match a wrong packing, so the immediates are searched
  // for the exact table word and multiplier.
  pyr_foreach_block(block, s.impl())
  {
    pyr_foreach_instr(instr, block)
    {
      if (instr->type != pyr_instr_type_load_const)
        continue;
      const pyr_load_const_instr *lc = pyr_instr_as_load_const(instr);
      found_table |= lc->def.bit_size == 32 && lc->value[0].u32 == 0x76543210u;
      found_half |= lc->def.bit_size == 32 && lc->value[0].f32 == 0.5f;
    }
  }
  EXPECT_TRUE(found_table);
  EXPECT_TRUE(found_half);
}

// 16-bit floats take the scaled encoding only when the options allow it;
// otherwise their bits are too wide for a small table.
TEST(LargeConstants, HalfFloatTablesFollowTheOption)
{
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    const_table_shader s;
    pyr_compiler_options o = {};
    o.large_constants_fp16_scaled = allow;
    s.shader()->options = &o;
    std::vector<pyr_def *> v;
    // The values run from 0 to 1.75 in steps of 0.25, which the scaled form can hold as the
    // integers 0 to 7.
    for (unsigned i = 0; i < 8; i++)
      v.push_back(pyr_imm_floatN_t(&s.b, 0.25 * double(i), 16));
    pyr_variable *t = s.table(glsl_f16vec_type(1), v);
    s.out(0, pyr_f2u32(&s.b, s.read(t, 0)));
    // Threshold 0 means the pass makes progress either way. The option changes only the route: a
    // multiply when scaling is allowed, a constant-data load when it is not.
    EXPECT_TRUE(s.run(0));
    EXPECT_EQ(s.alu(pyr_op_fmul), allow ? 1u : 0u);
    EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_constant), allow ? 0u : 1u);
    // `o` is declared after `s` and is therefore destroyed first. Clearing the pointer keeps the
    // shader from holding a dangling one while `s` is torn down.
    s.shader()->options = nullptr;
  }
}

TEST(LargeConstants, SmallIntegerTables)
{
  struct Case {
    const char *name;
    std::initializer_list<int> values;
    // Operations expected per load. Two-valued tables use one bit per element: shift a bit mask by
    // the index, then select, with no compare. A single odd element needs no mask, just index == 3
    // ? 9 : 5. The general integer table is packed and shifted out, with no select.
    unsigned ieq, bcsel, ushr;
  };
  const Case cases[] = {
      {"two values, three of them 7", {0, 7, 0, 0, 7, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0}, 0, 1, 1},
      {"one element differs", {5, 5, 5, 9, 5, 5, 5, 5}, 1, 1, 0},
      {"more than half take the other value", {1, 2, 2, 2, 2, 2, 2, 1}, 0, 1, 1},
      {"an integer table", {3, -1, 4, 1, -5, 9, 2, 6}, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const_table_shader s;
    pyr_variable *t = s.table(glsl_ivec_type(1), ints(s, c.values));
    s.read_all(t, unsigned(c.values.size()));
    EXPECT_TRUE(s.run(1024));
    EXPECT_EQ(s.locals(), 0u);
    // One decoding per load.
    const unsigned loads = unsigned(c.values.size() + 7) / 8;
    EXPECT_EQ(s.alu(pyr_op_ieq), c.ieq * loads);
    EXPECT_EQ(s.alu(pyr_op_bcsel), c.bcsel * loads);
    EXPECT_EQ(s.alu(pyr_op_ushr), c.ushr * loads);
  }
}

TEST(LargeConstants, OtherTablesReadTheConstantData)
{
  // 3 and 65 elements are never small; they go only above the threshold.
  for (unsigned length : {3u, 65u}) {
    for (uint32_t threshold : {0u, 4096u}) {
      SCOPED_TRACE(testing::Message() << length << " elements, threshold " << threshold);
      const_table_shader s;
      std::vector<pyr_def *> v;
      for (unsigned i = 0; i < length; i++)
        v.push_back(s.imm(i * 3 + 1));
      pyr_variable *t = s.table(glsl_uvec_type(1), v);
      s.read_all(t, length);
      // The same table is tried on both sides of the threshold. At 4096 even the 260 bytes of the
      // long table are too few, so the pass reports no progress, adds no constant data and leaves
      // the loads alone.
      EXPECT_EQ(s.run(threshold), threshold == 0);
      EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_constant) > 0, threshold == 0);
      EXPECT_EQ(s.shader()->constant_data_size, threshold == 0 ? length * 4 : 0u);
    }
  }
}

TEST(LargeConstants, EqualTablesShareTheirBytesAndBooleansConvert)
{
  const_table_shader s;
  std::vector<pyr_def *> v;
  // The 65 squares are too many elements for a small encoding, so both copies have to go to the
  // constant data, where identical bytes can be shared.
  for (unsigned i = 0; i < 65; i++)
    v.push_back(s.imm(i * i));
  pyr_variable *a = s.table(glsl_uvec_type(1), v, "a");
  pyr_variable *b = s.table(glsl_uvec_type(1), v, "b");
  pyr_variable *flags =
      s.table(glsl_bvec_type(1), {pyr_imm_true(&s.b), pyr_imm_bool(&s.b, false), pyr_imm_true(&s.b)}, "f");
  // C++ leaves open which of the two reads is emitted first. The test doesn't depend on it,
  // because the base offsets compared below must be equal in either order.
  s.out(0, pyr_iadd(&s.b, s.read(a, 50), s.read(b, 7)));
  s.out(1, pyr_b2i32(&s.b, s.read(flags, 0)));
  EXPECT_TRUE(s.run(0));
  EXPECT_EQ(s.locals(), 0u);
  // One copy of the 65 words makes 260 bytes, and the three booleans take 32 bits each, another
  // 12, for 272 in total. Without sharing it would be 532.
  EXPECT_EQ(s.shader()->constant_data_size, 65u * 4 + 3 * 4);
  auto loads = shader_intrinsics(s.shader(), pyr_intrinsic_load_constant);
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_BASE), pyr_intrinsic_get(loads[1], PYR_INTRINSIC_BASE));
  // A boolean comes back from the constant data as a 32-bit value and is turned into one bit by a
  // single b2b1, so users of the old load still see the type they expect.
  EXPECT_EQ(loads[2]->def.bit_size, 32u);
  EXPECT_EQ(s.alu(pyr_op_b2b1), 1u);
}

TEST(LargeConstants, VariablesThatAreNotConstantStay)
{
  struct Case {
    const char *name;
    // Runs after the table is filled and before it is read, and adds one thing that stops the
    // variable from being a constant. The threshold is 0 in each run, so size can't be the reason
    // the pass declines.
    std::function<void(const_table_shader &, pyr_variable *)> spoil;
  };
  const Case cases[] = {
      {"read before the last store",
       [](const_table_shader &s, pyr_variable *t) {
         // The later store is constant, direct and in the same block. What rules the table out is
         // its order: this read sees 3 in element 2, where a read after the store sees 9.
         s.out(1, s.read(t, 0));
         pyr_deref_instr *d = pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, t), 2);
         _pyr_build_store_deref(&s.b, &d->def, s.imm(9), {.write_mask = 1});
       }},
      {"a stored value that is not constant",
       [](const_table_shader &s, pyr_variable *t) {
         pyr_deref_instr *d = pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, t), 2);
         _pyr_build_store_deref(&s.b, &d->def, s.in(0), {.write_mask = 1});
       }},
      {"a store through an indirect index",
       [](const_table_shader &s, pyr_variable *t) {
         // The mask keeps the index within 0 to 3, well inside the eight elements. The problem is
         // that the element written is not known at compile time.
         pyr_deref_instr *d = pyr_build_deref_array(&s.b, pyr_build_deref_var(&s.b, t), pyr_iand_imm(&s.b, s.lid(), 3));
         _pyr_build_store_deref(&s.b, &d->def, s.imm(9), {.write_mask = 1});
       }},
      {"a store in another block",
       [](const_table_shader &s, pyr_variable *t) {
         // The stored value and index are constants, but the store runs just where the invocation
         // index is not 3. The contents then differ between invocations, so no single table can
         // stand in for them.
         pyr_push_if(&s.b, pyr_ine(&s.b, s.lid(), s.imm(3)));
         pyr_deref_instr *d = pyr_build_deref_array_imm(&s.b, pyr_build_deref_var(&s.b, t), 2);
         _pyr_build_store_deref(&s.b, &d->def, s.imm(9), {.write_mask = 1});
         pyr_pop_if(&s.b, nullptr);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const_table_shader s;
    pyr_variable *t = s.table(glsl_uvec_type(1), ints(s, {1, 2, 3, 4, 5, 6, 7, 8}));
    c.spoil(s, t);
    s.read_all(t, 8);
    EXPECT_FALSE(s.run(0));
    EXPECT_EQ(s.locals(), 1u);
  }
  // Never read: nothing to rewrite.
  const_table_shader s;
  s.table(glsl_uvec_type(1), ints(s, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(s.run(0));
}

} // namespace

namespace {

// Short forms for building deref chains, so the tests below can write s.elem(s.var(v), i) for v[i]
// and s.member(d, 1) for the second member. They nest in the order of the access path, variable
// first.
struct chain_shader : opt_shader {
  using opt_shader::opt_shader;
  pyr_deref_instr *var(pyr_variable *v) { return pyr_build_deref_var(&b, v); }
  pyr_deref_instr *elem(pyr_deref_instr *p, pyr_def *i) { return pyr_build_deref_array(&b, p, i); }
  pyr_deref_instr *elem(pyr_deref_instr *p, int i) { return pyr_build_deref_array_imm(&b, p, i); }
  pyr_deref_instr *member(pyr_deref_instr *p, unsigned i) { return pyr_build_deref_struct(&b, p, i); }
  // A mask of 0 stands for all components of the value, so a store with an intentionally empty
  // mask can't be written through this helper.
  void store(pyr_deref_instr *d, pyr_def *v, unsigned mask = 0)
  {
    _pyr_build_store_deref(&b, &d->def, v, {.write_mask = mask ? mask : pyr_component_mask(v->num_components)});
  }
  // The load takes its component count and bit size from the deref's type, so the deref must end
  // at a scalar or vector, not at a whole struct or array.
  pyr_def *load(pyr_deref_instr *d)
  {
    const glsl_type *t = d->type;
    return _pyr_build_load_deref(&b, glsl_get_vector_elements(t), glsl_type_is_boolean(t) ? 1 : glsl_get_bit_size(t),
                                 &d->def);
  }
  // Lists the locals in list order, with an empty string for a nameless one. When `types` is given
  // it must have room for as many entries as there are locals, since nothing here checks its
  // length.
  std::vector<std::string> local_names(const glsl_type **types = nullptr)
  {
    std::vector<std::string> r;
    unsigned i = 0;
    pyr_foreach_variable(v, &b.impl->locals)
    {
      r.push_back(v->name ? v->name : "");
      if (types)
        types[i++] = v->type;
    }
    return r;
  }
};

const glsl_type *struct_of(std::initializer_list<std::pair<const char *, const glsl_type *>> members, const char *name)
{
  std::vector<glsl_struct_field> f(members.size());
  unsigned i = 0;
  for (auto &[n, t] : members) {
    f[i] = {};
    f[i].type = t;
    f[i].name = n;
    // Both are set to -1, meaning that no explicit location or offset was assigned.
    f[i].location = f[i].offset = -1;
    i++;
  }
  return glsl_struct_type(f.data(), unsigned(f.size()), name, false);
}

// -----------------------------------------------------------------------------
// Struct variable splitting

TEST(SplitStructVars, MembersBecomeNamedVariables)
{
  struct Case {
    const char *var_name;
    bool nested, array;
    // New names are the old name followed by the member path, joined by underscores, so the leaf
    // s.x.y becomes s_x_y. A nameless variable uses its struct type's name in place of its own.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"s", false, false, {"s_a", "s_b"}},
      {nullptr, false, false, {"{unnamed T}_a", "{unnamed T}_b"}},
      {"s", true, false, {"s_a", "s_x_y"}},
      {"s", false, true, {"s_a", "s_b"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.var_name ? c.var_name : "unnamed") << (c.nested ? " nested" : "")
                                    << (c.array ? " array" : ""));
    chain_shader s;
    const glsl_type *inner = struct_of({{"y", glsl_vec_type(2)}}, "U");
    const glsl_type *t = struct_of({{"a", glsl_vec_type(1)}, {"b", glsl_vec_type(2)}}, "T");
    if (c.nested)
      t = struct_of({{"a", glsl_vec_type(1)}, {"x", inner}}, "T");
    if (c.array)
      t = glsl_array_type(t, 4, 0);
    pyr_variable *v = pyr_local_variable_create(s.impl(), t, c.var_name);
    // A fresh chain is built for each access, as a real shader would have. The mask keeps the
    // index inside the four elements of the array case.
    auto top = [&]() { return c.array ? s.elem(s.var(v), pyr_iand_imm(&s.b, s.lid(), 3)) : s.var(v); };
    // Both shapes end at a vec2: member b directly, or y inside x. That lets the type check at the
    // end serve nested and flat cases alike.
    auto second = [&]() { return c.nested ? s.member(s.member(top(), 1), 0) : s.member(top(), 1); };
    s.store(s.member(top(), 0), pyr_u2f32(&s.b, s.in(0)));
    s.store(second(), pyr_u2f32(&s.b, s.in(1, 2)));
    s.out(0, pyr_f2u32(&s.b, s.load(s.member(top(), 0))));
    s.out(1, pyr_f2u32(&s.b, s.load(second())));
    EXPECT_TRUE(run_pass(s, [](pyr_shader *sh) { return pyr_split_struct_vars(sh, pyr_var_function_temp); }));
    const glsl_type *types[4] = {};
    EXPECT_EQ(s.local_names(types), c.names);
    // An array around the struct moves onto its members. T[4] with a float and a vec2 becomes
    // float[4] and vec2[4], so the index of the old chain carries over to the new variables.
    EXPECT_EQ(types[0], c.array ? glsl_array_type(glsl_vec_type(1), 4, 0) : glsl_vec_type(1));
    EXPECT_EQ(types[1], c.array ? glsl_array_type(glsl_vec_type(2), 4, 0) : glsl_vec_type(2));
  }
}

TEST(SplitStructVars, ComplexUsesAndOtherModesKeepTheVariable)
{
  chain_shader s;
  const glsl_type *t = struct_of({{"a", glsl_uvec_type(1)}, {"b", glsl_uvec_type(1)}}, "T");
  pyr_variable *whole = pyr_local_variable_create(s.impl(), t, "w");
  pyr_variable *shared = pyr_variable_create(s.shader(), pyr_var_mem_shared, t, "sh");
  // The cast views the struct as a plain uint. That access names no member, so it can't be
  // redirected to one of the split variables, and `w` has to stay whole.
  pyr_deref_instr *cast = pyr_build_deref_cast(&s.b, &s.var(whole)->def, pyr_var_function_temp, glsl_uvec_type(1), 0);
  s.store(cast, s.in(0));
  s.store(s.member(s.var(shared), 0), s.in(1));
  s.out(0, s.load(s.member(s.var(whole), 1)));
  EXPECT_FALSE(run_pass(
      s.shader(), [](pyr_shader *sh) { return pyr_split_struct_vars(sh, pyr_var_function_temp); }, nullptr));
  // Two modes at once match no shader variable.
  EXPECT_FALSE(run_pass(
      s.shader(), [](pyr_shader *sh) { return pyr_split_struct_vars(sh, pyr_var_mem_shared | pyr_var_shader_temp); },
      nullptr));
  // The same shader is used for three runs. The first two must leave it alone, so that `sh` is
  // still a struct here and gives the pass something to split. Its parts stay shared variables,
  // which is why `w` remains the single local.
  EXPECT_TRUE(run_pass(
      s.shader(), [](pyr_shader *sh) { return pyr_split_struct_vars(sh, pyr_var_mem_shared); }, nullptr));
  EXPECT_EQ(s.local_names(), std::vector<std::string>{"w"});
}

} // namespace

namespace {

// -----------------------------------------------------------------------------
// Vector-array variable shrinking

bool shrink_locals(pyr_shader *sh)
{
  return pyr_shrink_vec_array_vars(sh, pyr_var_function_temp);
}

TEST(ShrinkVecArrayVars, UnusedComponentsAndElementsGo)
{
  struct Case {
    uint32_t mask;
    // A function rather than a value, so the expected type is looked up at the comparison, while
    // the shader is alive.
    const glsl_type *(*expected)();
  };
  const Case cases[] = {
      {0x3, [] { return glsl_array_type(glsl_uvec_type(2), 3, 0); }},
      {0xA, [] { return glsl_array_type(glsl_uvec_type(2), 3, 0); }}, // .y and .w packed to .xy
      {0xF, [] { return glsl_array_type(glsl_uvec_type(4), 3, 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
    chain_shader s;
    pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_array_type(glsl_uvec_type(4), 8, 0), "v");
    // Writes and reads use the same mask and stop at element 2. Elements 3 to 7 and the components
    // outside the mask are dead, which brings uvec4[8] down to uvec2[3] for mask 0xA.
    for (int k = 0; k < 3; k++)
      s.store(s.elem(s.var(v), k), s.in(unsigned(k), 4), c.mask);
    for (int k = 0; k < 3; k++)
      s.out(unsigned(k), pyr_channels(&s.b, s.load(s.elem(s.var(v), k)), c.mask));
    EXPECT_TRUE(run_pass(s, shrink_locals));
    // The variable keeps its identity and has its type rewritten in place, so `v` is still valid
    // after the pass.
    EXPECT_EQ(v->type, c.expected());
  }
}

// Nothing is ever written to the variable, so the load has no defined value and can go together
// with it. The output gets a constant instead of the loaded value, which keeps the shader's result
// defined.
TEST(ShrinkVecArrayVars, ReadOnlyLocalIsRemoved)
{
  chain_shader s;
  pyr_variable *v = pyr_local_variable_create(s.impl(), glsl_array_type(glsl_uvec_type(4), 4, 0), "v");
  pyr_def *r = s.load(s.elem(s.var(v), 1));
  s.out(0, pyr_imm_int(&s.b, 5));
  (void)r;
  EXPECT_TRUE(run_pass(s.shader(), shrink_locals, nullptr));
  EXPECT_TRUE(pyr_list_is_empty(&s.impl()->locals));
  EXPECT_EQ(count_instrs(s.shader(), pyr_instr_type_intrinsic, pyr_intrinsic_load_deref), 0u);
}

TEST(ShrinkVecArrayVars, MatrixRows)
{
  // Array access on a matrix picks a column, so the store mask picks rows. Two rows remain a
  // matrix, with two rows and four columns. One row can't be a matrix type, so mask 0x4 turns the
  // variable into float[4].
  for (uint32_t mask : {0x3u, 0x4u}) {
    SCOPED_TRACE(testing::Message() << "rows 0x" << std::hex << mask);
    chain_shader s;
    pyr_variable *m =
        pyr_local_variable_create(s.impl(), glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 4, 4, 0, false, 0), "m");
    for (int k = 0; k < 4; k++)
      s.store(s.elem(s.var(m), k), pyr_u2f32(&s.b, s.in(unsigned(k), 4)), mask);
    for (int k = 0; k < 4; k++)
      s.out(unsigned(k), pyr_f2u32(&s.b, pyr_channels(&s.b, s.load(s.elem(s.var(m), k)), mask)));
    EXPECT_TRUE(run_pass(s, shrink_locals));
    const glsl_type *expected = mask == 0x3 ? glsl_simple_explicit_type(GLSL_TYPE_FLOAT, 2, 4, 0, false, 0)
                                            : glsl_array_type(glsl_vec_type(1), 4, 0);
    EXPECT_EQ(m->type, expected);
  }
}

TEST(ShrinkVecArrayVars, CopiesJoinAndInitializersSurvive)
{
  for (bool with_init : {false, true}) {
    SCOPED_TRACE(with_init ? "with an initialized table" : "copies");
    chain_shader s;
    const glsl_type *t = glsl_array_type(glsl_uvec_type(4), 8, 0);
    pyr_variable *a = pyr_local_variable_create(s.impl(), t, "a");
    pyr_variable *b = pyr_local_variable_create(s.impl(), t, "b");
    pyr_variable *c = with_init ? pyr_local_variable_create(s.impl(), t, "c") : nullptr;
    // c holds a constant table; only .x of its first four elements is read.
    pyr_constant *init = static_cast<pyr_constant *>(rzalloc_size(s.shader(), sizeof(pyr_constant)));
    init->num_elements = 8;
    init->elements = static_cast<pyr_constant **>(rzalloc_array_size(init, sizeof(pyr_constant *), 8));
    for (unsigned i = 0; i < 8; i++) {
      init->elements[i] = static_cast<pyr_constant *>(rzalloc_size(init, sizeof(pyr_constant)));
      for (unsigned j = 0; j < 4; j++)
        init->elements[i]->values[j].u32 = 10 * i + j + 1;
    }
    if (c)
      c->constant_initializer = init;
    // a: .x of elements 0-1 written; b: .y of elements 0-4; a copied into b.
    for (int k = 0; k < 2; k++)
      s.store(s.elem(s.var(a), k), s.in(unsigned(k), 4), 0x1);
    for (int k = 0; k < 5; k++)
      s.store(s.elem(s.var(b), k), s.in(unsigned(k), 4), 0x2);
    // The wildcard copy covers whole arrays, so both sides need the same type. The pass must
    // therefore decide on components and length for `a` and `b` together: `b` needs .x from the
    // copy and .y from its own stores, and both arrays become uvec2.
    _pyr_build_copy_deref(&s.b, &pyr_build_deref_array_wildcard(&s.b, s.var(b))->def,
                          &pyr_build_deref_array_wildcard(&s.b, s.var(a))->def);
    // The index is at most 3, which sets the length to 4. The store to b[4] is then out of range
    // and has to disappear as well.
    pyr_def *i = pyr_iand_imm(&s.b, s.lid(), 3);
    s.out(0, pyr_channels(&s.b, s.load(s.elem(s.var(b), i)), 0x3));
    s.out(1, pyr_channels(&s.b, s.load(s.elem(s.var(a), i)), 0x3));
    if (c)
      s.out(2, pyr_channels(&s.b, s.load(s.elem(s.var(c), i)), 0x1));
    // The interpreter does not model local initializers.
    EXPECT_TRUE(run_pass(s.shader(), shrink_locals, c ? nullptr : &s.check));
    EXPECT_EQ(a->type, b->type);
    // b is read up to index 3; a, joined to it, takes the same length.
    EXPECT_EQ(a->type, glsl_array_type(glsl_uvec_type(2), 4, 0));
    if (!c)
      continue;
    EXPECT_EQ(c->type, glsl_array_type(glsl_uvec_type(1), 4, 0));
    ASSERT_NE(c->constant_initializer, nullptr);
    // The constants are cut down with the type. Element 3 keeps its first component, 10 * 3 + 0 +
    // 1 = 31.
    EXPECT_EQ(c->constant_initializer->elements[3]->values[0].u32, 31u);
  }
}

} // namespace

namespace {

// -----------------------------------------------------------------------------
// Invariance propagation

struct invariant_shader : chain_shader {
  // A vertex shader is used because the tests write the position output.
  invariant_shader() : chain_shader(ZUNA_SHADER_VERTEX) {}
  pyr_variable *output(const char *name, int location, bool invariant)
  {
    pyr_variable *v = pyr_variable_create(shader(), pyr_var_shader_out, glsl_vec_type(4), name);
    v->data.location = location;
    v->data.invariant = invariant;
    return v;
  }
  pyr_def *f(unsigned slot) { return pyr_u2f32(&b, in(slot, 4)); }
  // Valid just for values produced by an ALU instruction. The flag it reads forbids fusing a
  // multiply and an add, which would round once instead of twice and could give another shader a
  // slightly different result.
  static bool exact(pyr_def *def) { return pyr_instr_as_alu(pyr_def_instr(def))->fp_math_ctrl & pyr_fp_no_contract; }
  // Progress means the walk was repeated, which may change no text.
  bool run()
  {
    const bool progress = pyr_propagate_invariant(shader(), false);
    EXPECT_PYR_VALID(shader());
    return progress;
  }
};

TEST(PropagateInvariant, InvariantOutputsAreComputedExactly)
{
  invariant_shader s;
  pyr_variable *pos = s.output("pos", VARYING_SLOT_POS, true), *other = s.output("other", VARYING_SLOT_VAR0, false);
  pyr_def *mul = pyr_fmul(&s.b, s.f(0), s.f(1));
  pyr_def *add = pyr_fadd(&s.b, mul, s.f(2));
  // Has the same shape as the position's computation but feeds the ordinary output. Marking it
  // exact as well would cost optimizations without need.
  pyr_def *unrelated = pyr_fadd(&s.b, pyr_fmul(&s.b, s.f(0), s.f(3)), s.f(2));
  s.store(s.var(pos), add);
  s.store(s.var(other), unrelated);
  EXPECT_TRUE(s.run());
  EXPECT_TRUE(s.exact(mul));
  EXPECT_TRUE(s.exact(add));
  EXPECT_FALSE(s.exact(unrelated));
}

TEST(PropagateInvariant, ValuesThroughLocalsAndPhiConditions)
{
  invariant_shader s;
  pyr_variable *pos = s.output("pos", VARYING_SLOT_POS, true);
  pyr_variable *t = pyr_local_variable_create(s.impl(), glsl_vec_type(4), "t");
  pyr_def *stored = pyr_fmul(&s.b, s.f(0), s.f(1));
  s.store(s.var(t), stored);
  // The position never uses this value as data. It only decides which side of the if is taken, and
  // so which phi source is chosen, which means a different rounding here could still change the
  // position.
  pyr_def *cmp_operand = pyr_fmul(&s.b, s.f(2), s.f(3));
  pyr_def *cond = pyr_feq(&s.b, pyr_channel(&s.b, cmp_operand, 0), pyr_imm_float(&s.b, 1.0f));
  pyr_push_if(&s.b, cond);
  pyr_def *then_v = s.load(s.var(t));
  pyr_push_else(&s.b, nullptr);
  pyr_def *else_v = s.f(4);
  pyr_pop_if(&s.b, nullptr);
  // The phi first: a deref made before it would put a non-phi ahead of it.
  pyr_def *joined = pyr_if_phi(&s.b, then_v, else_v);
  s.store(s.var(pos), joined);
  EXPECT_TRUE(s.run());
  EXPECT_TRUE(s.exact(stored));      // found on the second walk, through t
  EXPECT_TRUE(s.exact(cmp_operand)); // the if around a phi source
}

TEST(PropagateInvariant, ReadonlyStorageAndNoInvariantOutputs)
{
  invariant_shader s;
  pyr_variable *pos = s.output("pos", VARYING_SLOT_POS, true);
  const glsl_type *t = glsl_vec_type(4);
  pyr_variable *ro = pyr_variable_create(s.shader(), pyr_var_mem_ssbo, t, "ro");
  ro->data.access = ACCESS_NON_WRITEABLE;
  pyr_variable *rw = pyr_variable_create(s.shader(), pyr_var_mem_ssbo, t, "rw");
  // Goes to the writable buffer variable, while the position reads the read-only one. A load from
  // storage that can't be written has no stores behind it to make exact, so this multiply stays
  // free.
  pyr_def *written = pyr_fmul(&s.b, s.f(0), s.f(1));
  s.store(s.var(rw), written);
  s.store(s.var(pos), s.load(s.var(ro)));
  s.run();
  EXPECT_FALSE(s.exact(written));

  // With no invariant output there is nowhere to start from, so the pass must report no progress.
  invariant_shader plain;
  plain.store(plain.var(plain.output("pos", VARYING_SLOT_POS, false)), pyr_fmul(&plain.b, plain.f(0), plain.f(1)));
  EXPECT_FALSE(plain.run());
}

} // namespace

namespace {

// -----------------------------------------------------------------------------
// Ray-query optimizations

struct rq_shader : chain_shader {
  // A query is an ordinary uint local with the ray_query flag set, and the tests can count it
  // among the function's locals.
  pyr_variable *query(const char *name)
  {
    pyr_variable *v = pyr_local_variable_create(impl(), glsl_uvec_type(1), name);
    v->data.ray_query = 1;
    return v;
  }
  // The ray's values are arbitrary constants. These shaders are inspected, not run, so what
  // matters is which variable the operation names.
  void init(pyr_variable *q)
  {
    pyr_def *f = pyr_imm_float(&b, 1.0f), *origin = pyr_imm_zero(&b, 3, 32);
    pyr_def *dir = pyr_vec(&b, std::array<pyr_def *, 3>{f, f, f}.data(), 3);
    _pyr_build_rq_initialize(&b, &var(q)->def, pyr_imm_intN_t(&b, 0, 64), imm(0), imm(0xff), origin, f, dir, f);
  }
  pyr_def *proceed(pyr_variable *q) { return _pyr_build_rq_proceed(&b, &var(q)->def); }
  pyr_def *read(pyr_variable *q) { return _pyr_build_rq_load(&b, 1, 32, &var(q)->def); }
  unsigned ops(pyr_intrinsic_op op) { return count_instrs(shader(), pyr_instr_type_intrinsic, op); }
  // The variables the ray-query operations name, in order.
  std::vector<pyr_variable *> named()
  {
    std::vector<pyr_variable *> r;
    pyr_foreach_block(block, impl())
    {
      pyr_foreach_instr(instr, block)
      {
        if (instr->type == pyr_instr_type_intrinsic) {
          pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(instr);
          if (intr->intrinsic == pyr_intrinsic_rq_initialize || intr->intrinsic == pyr_intrinsic_rq_load)
            r.push_back(pyr_src_as_deref(intr->src[0])->var);
        }
      }
    }
    return r;
  }
};

TEST(RayQueries, UnreadQueriesGo)
{
  rq_shader s;
  // Neither query has its result loaded. The difference is in proceed: for `unused` its result is
  // dropped, while for `looped` it decides when the loop ends, so removing that query would change
  // control flow.
  pyr_variable *unused = s.query("unused"), *looped = s.query("looped");
  s.init(unused);
  s.proceed(unused);
  s.init(looped);
  pyr_push_loop(&s.b);
  pyr_push_if(&s.b, pyr_inot(&s.b, s.proceed(looped)));
  pyr_jump(&s.b, pyr_jump_break);
  pyr_pop_if(&s.b, nullptr);
  pyr_pop_loop(&s.b, nullptr);
  EXPECT_TRUE(run_pass(s.shader(), pyr_opt_ray_queries, nullptr));
  EXPECT_EQ(s.ops(pyr_intrinsic_rq_initialize), 1u);
  EXPECT_EQ(s.ops(pyr_intrinsic_rq_proceed), 1u);
  EXPECT_EQ(s.named(), std::vector<pyr_variable *>{looped});
  EXPECT_EQ(pyr_list_length(&s.impl()->locals), 1u);
  // A second run must find nothing more to do, or a loop that repeats passes until none makes
  // progress would not end.
  EXPECT_FALSE(run_pass(s.shader(), pyr_opt_ray_queries, nullptr));
}

TEST(RayQueries, RangesThatDoNotMeetShareAVariable)
{
  // In `sequential`, the last use of `a` comes before `b` is initialized, so one variable can
  // serve both. `interleaved` has both live at once. `one_loop` keeps the sequential order but
  // places it inside a loop, and `two_functions` adds a second function body; in both the pass is
  // expected to leave the variables alone.
  enum shape { sequential, interleaved, one_loop, two_functions };
  for (shape sh : {sequential, interleaved, one_loop, two_functions}) {
    SCOPED_TRACE(int(sh));
    rq_shader s;
    pyr_variable *a = s.query("a"), *b = s.query("b");
    if (sh == one_loop)
      pyr_push_loop(&s.b);
    s.init(a);
    if (sh == interleaved)
      s.init(b);
    s.out(0, s.read(a));
    if (sh != interleaved)
      s.init(b);
    s.out(1, s.read(b));
    if (sh == one_loop) {
      pyr_jump(&s.b, pyr_jump_break);
      pyr_pop_loop(&s.b, nullptr);
    }
    // The added body is empty and uses no query. Its presence alone is enough for the pass to
    // decline.
    if (sh == two_functions)
      pyr_function_impl_create(pyr_function_create(s.shader(), "other"));
    const bool shared = sh == sequential;
    EXPECT_EQ(run_pass(s.shader(), pyr_opt_ray_query_ranges, nullptr), shared);
    // Order is init a, load a, init b, load b. After sharing, the operations on `b` name `a`, and
    // `b` is dropped from the locals.
    const std::vector<pyr_variable *> expected =
        shared ? std::vector<pyr_variable *>{a, a, a, a} : std::vector<pyr_variable *>{a, a, b, b};
    std::vector<pyr_variable *> got = s.named();
    if (sh == interleaved)
      std::swap(got[1], got[2]); // init a, init b, load a, load b: in pairs
    EXPECT_EQ(got, expected);
    EXPECT_EQ(pyr_list_length(&s.impl()->locals), shared ? 1u : 2u);
  }
}

} // namespace

} // namespace pyr_opt_vars_shrink_test
