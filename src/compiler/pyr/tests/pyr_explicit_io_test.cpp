// Explicit memory access: address arithmetic folded to constants, the
// driver's explicit-IO sequence against the interpreter, the intrinsics the
// builders choose, explicit layouts, format conversion and storage buffers
// through global memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/pyr/pyr_deref.h"
#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_io.h"
#include "compiler/pyr/pyr_constant_eval.h"
#include "pyr_lowering_test.h"
#include "pyr_opt_test_util.h"

namespace pyr_explicit_io_test {

namespace {

using values = std::vector<uint64_t>;

// Builds a constant vector from v, which may hold at most 16 values.
pyr_def *vecu(pyr_builder *b, const values &v, unsigned bits = 32)
{
  pyr_const_value c[16] = {};
  for (size_t i = 0; i < v.size(); i++)
    c[i].u64 = v[i];
  return pyr_build_imm(b, unsigned(v.size()), bits, c);
}


// All ones stands for a missing or non-constant offset, so a comparison with an expected offset
// fails instead of matching a false 0. Offsets that are still arithmetic must be folded first.
uint64_t const_of_offset(pyr_intrinsic_instr *i)
{
  pyr_src *s = pyr_get_io_offset_src(i);
  return s && pyr_src_is_const(*s) ? pyr_src_as_uint(*s) : ~0ull;
}

unsigned count_ifs(pyr_shader *s)
{
  // An if is counted when the walk meets the first block of its then branch. That happens once per
  // if, however many blocks its branches have, and nested ifs count separately.
  unsigned n = 0;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_cf_node *parent = block->cf_node.parent;
      if (parent && parent->type == pyr_cf_node_if && pyr_if_first_then_block(pyr_cf_node_as_if(parent)) == block)
        n++;
    }
  }
  return n;
}

// Memory intrinsics of the shader in order, as names.
std::vector<std::string> memory_ops(pyr_shader *s)
{
  std::vector<std::string> r;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type != pyr_instr_type_intrinsic)
          continue;
        pyr_intrinsic_instr *i = pyr_instr_as_intrinsic(instr);
        std::string n = pyr_intrinsic_infos[i->intrinsic].name;
        // Keeps loads, stores, atomics and the buffer size query. The two loads excluded by name
        // carry the same prefix but do not access memory the tests care about.
        if (n.find("load_") == 0 || n.find("store_") == 0 || n.find("atomic") != std::string::npos ||
            n == "get_ssbo_size")
          if (n != "load_local_invocation_index" && n != "load_vulkan_descriptor")
            r.push_back(n);
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Address arithmetic

TEST(PyrAddressFormat, ArithmeticFolds)
{
  using F = pyr_address_format;
  // build makes an address computation from constants alone; expected holds the components of its
  // result after folding.
  struct row {
    const char *name;
    std::function<pyr_def *(pyr_builder *)> build;
    values expected;
  };
  const uint32_t shared = pyr_var_mem_shared, global = pyr_var_mem_global;
  auto var_addr = [](pyr_variable_mode mode, unsigned loc, F f) {
    // Captures by value, because the returned function runs from the table long after var_addr has
    // returned. It yields the address of a variable placed at loc.
    return [=](pyr_builder *b) {
      pyr_variable *v = pyr_variable_create(b->shader, mode, glsl_uvec_type(1), "v");
      v->data.driver_location = loc;
      return pyr_explicit_io_address_from_deref(b, pyr_build_deref_var(b, v), nullptr, f);
    };
  };
  const row rows[] = {
      {"2x32 carries into the high word",
       [](pyr_builder *b) { return pyr_build_addr_iadd_imm(b, vecu(b, {0xffffffff, 5}), pyr_address_format_global_2x32, global, 1); },
       {0, 6}},
      // Signed offsets, as in format 3: -4 from (8, 5) stays in the high
      // word 5, from (2, 5) borrows from it.
      {"2x32 takes a negative offset without a carry",
       [](pyr_builder *b) {
         // Seen as two words, -4 is (0xfffffffc, 0xffffffff). 8 plus the low word wraps to 4 with
         // a carry, and 5 + 0xffffffff + 1 is 5 again.
         return pyr_build_addr_iadd_imm(b, vecu(b, {8, 5}), pyr_address_format_global_2x32, global, -4);
       },
       {4, 5}},
      {"2x32 borrows from the high word",
       [](pyr_builder *b) {
         // Here 2 + 0xfffffffc gives 0xfffffffe without a carry, so the high word becomes 5 +
         // 0xffffffff = 4.
         return pyr_build_addr_iadd_imm(b, vecu(b, {2, 5}), pyr_address_format_global_2x32, global, -4);
       },
       {0xfffffffe, 4}},
      {"2x32 and format 3 reach the same address below the base",
       [=](pyr_builder *b) {
         // One side subtracts within the two address words, the other keeps the base and puts -4
         // in the offset word. Both must name 0xffc, so the difference folds to 0.
         const F two = pyr_address_format_global_2x32, three = pyr_address_format_global64_offset32;
         pyr_def *a2 = pyr_build_addr_iadd_imm(b, vecu(b, {0x1000, 0}), two, global, -4);
         pyr_def *a3 = pyr_build_addr_iadd_imm(b, vecu(b, {0x1000, 0, 64, 0}), three, global, -4);
         return pyr_isub(b, pyr_pack_64_2x32(b, a2), addr_to_global(b, a3, three));
       },
       {0}},
      {"generic shared: only the low word moves",
       [=](pyr_builder *b) {
         // 0xfffffff0 + 0x20 is 0x100000010. The low word keeps 0x10 and the carry is dropped,
         // since it would otherwise run into the upper word that holds the tag.
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x40000000fffffff0ull}, 64), pyr_address_format_generic62, shared, 0x20);
       },
       {0x4000000000000010ull}},
      {"generic with global: 64-bit add",
       [=](pyr_builder *b) {
         // Same numbers, but the pointer may be global, so the carry counts and the high word goes
         // from 0x40000000 to 0x40000001.
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x40000000fffffff0ull}, 64), pyr_address_format_generic62,
                                        shared | global, 0x20);
       },
       {0x4000000100000010ull}},
      {"format 3 equality ignores the size",
       [](pyr_builder *b) {
         // The operands differ only in the third word, the size, 100 against 0. The next row
         // compares the same pair in the bounded format and expects them unequal.
         return pyr_build_addr_ieq(b, vecu(b, {1, 2, 100, 8}), vecu(b, {1, 2, 0, 8}), pyr_address_format_global64_offset32);
       },
       {1}},
      {"format 4 equality does not",
       [](pyr_builder *b) {
         return pyr_build_addr_ieq(b, vecu(b, {1, 2, 100, 8}), vecu(b, {1, 2, 0, 8}), pyr_address_format_global64_bounded);
       },
       {0}},
      {"a negative offset in format 3 lands below the base",
       [=](pyr_builder *b) {
         pyr_def *a = pyr_build_addr_iadd_imm(b, vecu(b, {0x1000, 0, 64, 0}), pyr_address_format_global64_offset32, global, -4);
         return addr_to_global(b, a, pyr_address_format_global64_offset32);
       },
       {0xffc}},
      {"format 1 to format 3",
       [](pyr_builder *b) {
         // 0x123456789 splits into the low word 0x23456789 and the high word 1; size and offset
         // start at 0.
         return pyr_build_convert_address_format(b, vecu(b, {0x123456789ull}, 64), pyr_address_format_global64,
                                                 pyr_address_format_global64_offset32);
       },
       {0x23456789, 1, 0, 0}},
      {"format 6 takes a 32-bit offset",
       [](pyr_builder *b) {
         // The offset 0x100000004 is cut to 32 bits, leaving 4, so the low word goes from 8 to 12.
         // The index 3 in the high word must not change.
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x0000000300000008ull}, 64), pyr_address_format_index_offset_packed,
                                        pyr_var_mem_ssbo, 0x100000004ll);
       },
       {0x000000030000000cull}},
      {"format 10 wraps in 32 bits",
       [](pyr_builder *b) {
         // 0xfffffffc + 8 wraps to 4, and the 5 in the upper half is gone from the result: in this
         // format it carries no address bits.
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x5fffffffcull}, 64), pyr_address_format_offset32_in64,
                                        shared, 8);
       },
       {4}},
      {"format 7 difference",
       [](pyr_builder *b) { return pyr_build_addr_isub(b, vecu(b, {1, 2, 40}), vecu(b, {1, 2, 8}), pyr_address_format_index2_offset); },
       {32}},
      {"in bounds: 4 bytes at size - 4", [](pyr_builder *b) { return pyr_b2i32(b, addr_is_in_bounds(b, vecu(b, {0, 0, 16, 12}), 4)); }, {1}},
      {"out of bounds: 4 bytes at size - 3", [](pyr_builder *b) { return pyr_b2i32(b, addr_is_in_bounds(b, vecu(b, {0, 0, 16, 13}), 4)); }, {0}},
      {"out of bounds: the last byte wraps",
       [](pyr_builder *b) { return pyr_b2i32(b, addr_is_in_bounds(b, vecu(b, {0, 0, 0xffffffff, 0xfffffffe}), 4)); },
       {0}},
      {"generic tag: shared",
       [](pyr_builder *b) {
         // The tag is the top two bits of the address: 0x4000000000000010 shifted right by 62 is
         // 1, shared. The variable rows below show 2 for a temporary.
         return pyr_b2i32(b, build_runtime_addr_mode_check(b, vecu(b, {0x4000000000000010ull}, 64),
                                                           pyr_address_format_generic62, pyr_var_mem_shared));
       },
       {1}},
      {"generic tag 3 is global",
       [](pyr_builder *b) {
         return pyr_b2i32(b, build_runtime_addr_mode_check(b, vecu(b, {0xc000000000000010ull}, 64),
                                                           pyr_address_format_generic62, pyr_var_mem_global));
       },
       {1}},
      {"shared variable in format 8", var_addr(pyr_var_mem_shared, 16, pyr_address_format_generic62), {0x4000000000000010ull}},
      {"temporary in format 8", var_addr(pyr_var_function_temp, 4, pyr_address_format_generic62), {0x8000000000000004ull}},
      {"shared variable in format 9", var_addr(pyr_var_mem_shared, 16, pyr_address_format_offset32), {16}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The lowering step does nothing and reports no progress, so what gets folded is exactly what
    // the builder helpers emitted.
    pyr_lower_fold_result f = pyr_lower_then_fold(r.build, [](pyr_shader *) { return false; });
    // An instruction that does not fold leaves no values to compare, so the row stops the test
    // here with the report.
    ASSERT_TRUE(f.constant) << f.report;
    EXPECT_EQ(f.values, r.expected);
  }
}

TEST(PyrAddressFormat, TablesAndNulls)
{
  // Both arrays are indexed by the format's enum value and have 12 entries. A new format needs an
  // entry in each, or the loop reads past their end.
  const unsigned comps[] = {1, 1, 2, 4, 4, 2, 1, 3, 1, 1, 1, 1};
  const unsigned bits[] = {32, 64, 32, 32, 32, 32, 64, 32, 64, 32, 64, 32};
  for (unsigned f = 0; f < PYR_NUM_ADDRESS_FORMATS; f++) {
    SCOPED_TRACE(f);
    pyr_address_format fmt = pyr_address_format(f);
    EXPECT_EQ(pyr_address_format_num_components(fmt), comps[f]);
    EXPECT_EQ(pyr_address_format_bit_size(fmt), bits[f]);
    const pyr_const_value *n = pyr_address_format_null_value(fmt);
    // Formats from index_offset on use all ones as null, apart from generic62, which like the
    // earlier formats uses 0. Entries past the component count are expected to be 0 in any case.
    const bool ones = f >= pyr_address_format_index_offset && f != pyr_address_format_generic62;
    for (unsigned c = 0; c < 16; c++)
      EXPECT_EQ(n[c].u64, c < comps[f] && ones ? (bits[f] == 64 ? ~0ull : 0xffffffffull) : 0u) << c;
  }
  // Adding 0 builds nothing.
  opt_shader t;
  pyr_def *a = t.in(0, 3);
  pyr_instr *last = t.last();
  EXPECT_EQ(pyr_build_addr_iadd_imm(&t.b, a, pyr_address_format_index2_offset, pyr_var_mem_ssbo, 0), a);
  EXPECT_EQ(t.last(), last);
}

// ---------------------------------------------------------------------------
// The driver's explicit-IO sequence

const glsl_type *explicit_type(const glsl_type *t)
{
  // The call demands these two results, but only the type with its strides and offsets is kept.
  unsigned size, align;
  return glsl_get_explicit_type_for_size_align(t, glsl_get_natural_size_align_bytes, &size, &align);
}

// An opt_shader with compiler options and the extra memory that the interpreter check supplies.
// The shader points at the options member, so a fixture must not be copied or moved, and a test
// can still change options until it runs the lowering.
struct memory_fixture : opt_shader {
  pyr_compiler_options options = {};
  // Used both as the address of a buffer and as the pointer in the push constants, so a global
  // access through that pointer lands in the buffer.
  static constexpr uint64_t global_address = 0x10000;
  memory_fixture()
  {
    // With this set, global accesses become load_global_offset and store_global_offset. Tests that
    // expect the plain global intrinsics clear it.
    options.has_global_offset = 1;
    b.shader->options = &options;
    // 64 bytes hold the four 16-byte elements of the uniform array that build_memory_shader reads.
    check.buffers.push_back({0, 2, 0, 64});
    check.buffers.push_back({0, 3, 0, invocations * 16, global_address});
    check.push_constant_size = 16;
    // Overwrites the first 8 push-constant bytes with a valid address; the word k behind them
    // keeps the value the check gave it.
    check.shape_inputs = [](std::mt19937_64 &, pyr_interp_memory &m) {
      memcpy(m.push_constants.data(), &global_address, 8);
    };
  }
  pyr_deref_instr *cast(pyr_def *v, uint32_t modes, const glsl_type *t, unsigned stride = 0)
  {
    return pyr_build_deref_cast(&b, v, modes, t, stride);
  }
  pyr_def *load(pyr_deref_instr *d)
  {
    // The component count and width come from the deref's type. A boolean is a 1-bit value here,
    // whatever space it takes in memory, so it is handled apart.
    return _pyr_build_load_deref(&b, glsl_get_vector_elements(d->type),
                                 glsl_type_is_boolean(d->type) ? 1 : glsl_get_bit_size(d->type), &d->def);
  }
  void store(pyr_deref_instr *d, pyr_def *v, unsigned mask)
  {
    _pyr_build_store_deref(&b, &d->def, v, {.write_mask = mask});
  }
};

// Push constants, a uniform buffer, storage buffers, a global pointer and
// shared memory (with a boolean) in one compute shader.
void build_memory_shader(memory_fixture &t)
{
  pyr_builder *b = &t.b;
  const glsl_struct_field pc_fields[] = {{&glsl_type_builtin_uint64_t, "addr"}, {&glsl_type_builtin_uint, "k"}};
  pyr_variable *pc = pyr_variable_create(t.shader(), pyr_var_mem_push_const,
                                         explicit_type(glsl_struct_type(pc_fields, 2, "PC", false)), "pc");
  // Eight elements of 8 bytes, and below eight booleans of 4 bytes: 64 + 32 gives the 96 bytes of
  // shared memory expected after the lowering.
  pyr_variable *sh = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_array_type(glsl_uvec_type(2), 8, 0), "sh");
  pyr_variable *flag = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_array_type(&glsl_type_builtin_bool, 8, 0), "flag");
  pyr_def *lid = t.lid();
  // k is loaded before addr although it lies behind it in the block, which is why the first
  // push-constant load is expected at offset 8 and the second at 0.
  pyr_def *k = t.load(pyr_build_deref_struct(b, pyr_build_deref_var(b, pc), 1));
  pyr_def *addr = t.load(pyr_build_deref_struct(b, pyr_build_deref_var(b, pc), 0));

  const glsl_type *words = glsl_array_type(&glsl_type_builtin_uint, 0, 4);
  const glsl_type *vecs = glsl_array_type(glsl_uvec_type(4), 0, 16);
  pyr_deref_instr *in = t.cast(t.buffer(0), pyr_var_mem_ssbo, words);
  pyr_deref_instr *out = t.cast(t.buffer(1), pyr_var_mem_ssbo, vecs);
  pyr_deref_instr *ubo = t.cast(t.buffer(2), pyr_var_mem_ubo, glsl_array_type(glsl_uvec_type(4), 4, 16));

  pyr_def *x = t.load(pyr_build_deref_array(b, in, lid));
  // The mask keeps the index within the array's four elements for any k.
  pyr_def *u = t.load(pyr_build_deref_array(b, ubo, pyr_iand_imm(b, pyr_iadd(b, lid, k), 3)));
  pyr_def *len = _pyr_build_deref_buffer_array_length(b, &in->def);

  pyr_deref_instr *g = t.cast(addr, pyr_var_mem_global, &glsl_type_builtin_uint, 4);
  // The stride of 4 makes the array step below move one word per invocation, so each reads and
  // writes its own word and the result does not depend on their order.
  pyr_deref_instr *gi = pyr_build_deref_ptr_as_array(b, g, lid);
  pyr_def *gv = t.load(gi);
  t.store(gi, pyr_iadd(b, gv, x), 1);

  pyr_deref_instr *shi = pyr_build_deref_array(b, pyr_build_deref_var(b, sh), lid);
  t.store(shi, pyr_vec2(b, x, pyr_channel(b, u, 1)), 0x3);
  pyr_deref_instr *fi = pyr_build_deref_array(b, pyr_build_deref_var(b, flag), lid);
  t.store(fi, pyr_ieq(b, pyr_iand_imm(b, x, 1), t.imm(0)), 1);
  pyr_def *back = t.load(shi);
  pyr_def *f = pyr_b2i32(b, t.load(fi));

  pyr_deref_instr *o = pyr_build_deref_array(b, out, pyr_imul_imm(b, lid, 2));
  // Mask 0xb is binary 1011: components 0, 1 and 3. The hole checks that the third word is left
  // alone while the store stays a single intrinsic.
  t.store(o, pyr_vec4(b, pyr_channel(b, back, 0), pyr_channel(b, back, 1), f, len), 0xb);
  // The stores above use element 2 * lid, this one uses 2 * lid + 1, so no two invocations touch
  // the same element.
  pyr_deref_instr *word = pyr_build_deref_array(b, pyr_build_deref_array(b, out, pyr_iadd_imm(b, pyr_imul_imm(b, lid, 2), 1)), t.imm(2));
  pyr_def *old = _pyr_build_deref_atomic(b, 32, &word->def, gv, {.atomic_op = pyr_atomic_op_iadd});
  // The value the atomic returned goes into memory, so a lost or misplaced atomic shows up in the
  // comparison.
  t.store(pyr_build_deref_array(b, pyr_build_deref_array(b, out, pyr_iadd_imm(b, pyr_imul_imm(b, lid, 2), 1)), t.imm(0)),
          pyr_iadd(b, old, pyr_channel(b, u, 0)), 1);
}

TEST(PyrLowerExplicitIo, DriverSequenceMatchesTheInterpreter)
{
  // The shader is judged by its results, the test below by the instructions it turns into.
  memory_fixture t;
  build_memory_shader(t);
  EXPECT_PASS_PRESERVES(t.shader(), pyr_test_driver_explicit_io, t.check);
}

TEST(PyrLowerExplicitIo, DriverSequenceIntrinsics)
{
  memory_fixture t;
  build_memory_shader(t);
  EXPECT_TRUE(pyr_test_driver_explicit_io(t.shader()));
  EXPECT_PYR_VALID(t.shader());
  pyr_foreach_function_impl(impl, t.shader()) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) EXPECT_NE(instr->type, pyr_instr_type_deref) << "no deref of these modes left";
    }
  }
  // Program order: k and addr, the storage word, the uniform vector, the array length, the global
  // pair, two shared stores, two shared loads, then the store, atomic and store on the output
  // buffer.
  const std::vector<std::string> golden = {
      "load_push_constant", "load_push_constant", "load_ssbo",        "load_ubo",         "get_ssbo_size",
      "load_global_offset", "store_global_offset", "store_shared",    "store_shared",     "load_shared",
      "load_shared",        "store_ssbo",         "ssbo_atomic",      "store_ssbo",
  };
  EXPECT_EQ(memory_ops(t.shader()), golden);
  auto pcs = shader_intrinsics(t.shader(), pyr_intrinsic_load_push_constant);
  ASSERT_EQ(pcs.size(), 2u);
  EXPECT_EQ(pyr_intrinsic_get(pcs[0], PYR_INTRINSIC_RANGE), 12u) << "the explicit size of the block";
  // The lowering leaves offsets as arithmetic on constants, so const_of_offset can read them only
  // after folding.
  pyr_opt_constant_folding(t.shader());
  EXPECT_EQ(const_of_offset(pcs[0]), 8u);
  EXPECT_EQ(const_of_offset(pcs[1]), 0u);
  auto ubo = shader_intrinsics(t.shader(), pyr_intrinsic_load_ubo);
  ASSERT_EQ(ubo.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(ubo[0], PYR_INTRINSIC_RANGE_BASE), 0u);
  // The index is dynamic over 4 elements with stride 16: 3 * 16 bytes of possible movement plus
  // the 16 bytes read.
  EXPECT_EQ(pyr_intrinsic_get(ubo[0], PYR_INTRINSIC_RANGE), 64u) << "3 strides of slack plus the access";
  auto shared = shader_intrinsics(t.shader(), pyr_intrinsic_store_shared);
  // The first shared store writes the vector, the second the boolean array.
  EXPECT_EQ(shared[1]->src[0].def->bit_size, 32u) << "a boolean is stored as 32 bits";
  EXPECT_EQ(t.shader()->info.shared_size, 96u);
}

// The back end's memory steps after the driver's: push constants sized by
// the driver, then atomics, access sizes, address multiplies and uniform
// rows; the results stay those of the deref form.
TEST(PyrLowerExplicitIo, ThenBackendAccessShapes)
{
  memory_fixture t;
  build_memory_shader(t);
  EXPECT_PASS_PRESERVES(t.shader(), [](pyr_shader *s) {
    pyr_test_driver_explicit_io(s);
    // The push constants get their access sizes from the back end's callback in a separate run,
    // after the driver's sequence has turned them into intrinsics and before the other memory
    // steps.
    pyr_lower_mem_access_bit_sizes_options pc = {};
    pc.callback = pyr_test_backend_mem_access;
    pc.modes = pyr_var_mem_push_const;
    pyr_lower_mem_access_bit_sizes(s, &pc);
    return pyr_test_backend_memory_lowering(s);
  }, t.check);
}

// ---------------------------------------------------------------------------
// The intrinsics one access becomes

TEST(PyrExplicitIoBuilders, WholeAndSplitVectors)
{
  // A three-component storage-buffer load in format 7: one load_ssbo.
  {
    memory_fixture t;
    pyr_deref_instr *d = t.cast(t.buffer(0), pyr_var_mem_ssbo, glsl_array_type(glsl_uvec_type(3), 0, 16));
    // The constant index 2 at stride 16 puts the access 32 bytes in; the element is still read
    // whole, as its components are packed.
    d = pyr_build_deref_array(&t.b, d, t.imm(2));
    t.out(0, pyr_channels(&t.b, t.load(d), 0x7));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_ssbo, pyr_address_format_index2_offset);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_ssbo);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0]->def.num_components, 3u);
    EXPECT_EQ(loads[0]->src[0].def->num_components, 2u) << "index (x, y)";
    // No alignment was stated, so that of the 4-byte component is what remains.
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ALIGN_MUL), 4u);
  }
  // A row-major column (explicit stride 16): one load per component at
  // 0, 16, 32 with align_offset following, joined by a vec.
  {
    memory_fixture t;
    // A vector of three components whose stride of 16 puts them apart in memory, so a single load
    // cannot fetch it.
    const glsl_type *col = glsl_simple_explicit_type(GLSL_TYPE_UINT, 3, 1, 16, false, 0);
    pyr_deref_instr *d = t.cast(t.buffer(0), pyr_var_mem_ssbo, col);
    // 64 is larger than the last component's offset of 32, so the align offsets come out as 0, 16
    // and 32 and are not reduced by a smaller modulus.
    d->cast.align_mul = 64;
    t.out(0, t.load(d));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_ssbo, pyr_address_format_index2_offset);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_ssbo);
    ASSERT_EQ(loads.size(), 3u);
    for (unsigned i = 0; i < 3; i++)
      EXPECT_EQ(pyr_intrinsic_get(loads[i], PYR_INTRINSIC_ALIGN_OFFSET), 16u * i);
  }
}

TEST(PyrExplicitIoBuilders, SubgroupBlockForms)
{
  // Block reads and writes keep their whole vector and pick the intrinsic by
  // mode and format; a transposed load is always a global one.
  struct row {
    // mode and format are what the lowering receives, load and store the intrinsics it must choose
    // for them.
    uint32_t mode;
    pyr_address_format format;
    pyr_intrinsic_op load, store;
  } rows[] = {
      {pyr_var_mem_ssbo, pyr_address_format_index_offset, pyr_intrinsic_load_ssbo_block_intel,
       pyr_intrinsic_store_ssbo_block_intel},
      {pyr_var_mem_ssbo, pyr_address_format_global64, pyr_intrinsic_load_global_block_intel,
       pyr_intrinsic_store_global_block_intel},
      {pyr_var_mem_shared, pyr_address_format_offset32, pyr_intrinsic_load_shared_block_intel,
       pyr_intrinsic_store_shared_block_intel},
      {pyr_var_mem_global, pyr_address_format_global64, pyr_intrinsic_load_global_block_intel,
       pyr_intrinsic_store_global_block_intel},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(pyr_intrinsic_infos[r.load].name);
    memory_fixture t;
    // The address must have the shape of its format: index and offset, a single 32-bit offset, or
    // one 64-bit value. Each is a multiple of 16, in line with the alignment set on the cast.
    pyr_def *addr = r.format == pyr_address_format_index_offset ? vecu(&t.b, {1, 16})
                    : r.format == pyr_address_format_offset32   ? vecu(&t.b, {16})
                                                                : vecu(&t.b, {0x1000}, 64);
    pyr_deref_instr *d = t.cast(addr, r.mode, glsl_uvec_type(4));
    d->cast.align_mul = 16;
    pyr_def *v = _pyr_build_load_deref_block_intel(&t.b, 4, 32, &d->def, {});
    _pyr_build_store_deref_block_intel(&t.b, &d->def, v, {.write_mask = 0xf});
    // The address is global in each row, whatever mode the block accesses use.
    pyr_def *tr = _pyr_build_load_deref_transpose_amd(&t.b, 2, 32, &t.cast(vecu(&t.b, {0x2000}, 64), pyr_var_mem_global,
                                                                        glsl_uvec_type(2))->def, {});
    t.out(0, pyr_vec2(&t.b, pyr_channel(&t.b, v, 0), pyr_channel(&t.b, tr, 1)));
    // The transposed load's global pointer is lowered in the global format.
    pyr_lower_explicit_io(t.shader(), r.mode, r.format);
    // In the row whose own mode is global, the first call has already lowered the transposed load,
    // and this one finds nothing left to do.
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_global, pyr_address_format_global64);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), r.load);
    auto stores = shader_intrinsics(t.shader(), r.store);
    ASSERT_EQ(loads.size(), 1u);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(loads[0]->def.num_components, 4u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_ALIGN_MUL), 16u);
    EXPECT_EQ(stores[0]->num_components, 4u);
    // The deref store carried 0xf, but the block form writes its whole vector and is expected with
    // the mask left at 0.
    EXPECT_EQ(pyr_intrinsic_get(stores[0], PYR_INTRINSIC_WRITE_MASK), 0u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_global_transpose_amd).size(), 1u);
    EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_load_deref_block_intel).empty());
  }
}

TEST(PyrExplicitIoBuilders, BoundedFormat)
{
  // Format 4: every component on its own, each under its bounds test; with
  // has_load_global_bounded a single bounded load per component.
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    memory_fixture t;
    t.options.has_load_global_bounded = bounded;
    t.options.has_global_offset = 0;
    // The words are base low, base high, size and offset: 64 bytes at 0x100, accessed from byte 8.
    pyr_def *addr = vecu(&t.b, {0x100, 0, 64, 8});
    pyr_deref_instr *d = t.cast(addr, pyr_var_mem_ssbo, glsl_uvec_type(2));
    pyr_def *v = t.load(d);
    // Mask 0x1 leaves one component to write, hence the single global store counted below, against
    // two loads.
    t.store(d, v, 0x1);
    pyr_def *old = _pyr_build_deref_atomic(&t.b, 32, &t.cast(addr, pyr_var_mem_ssbo, glsl_uvec_type(1))->def,
                                           t.imm(1), {.atomic_op = pyr_atomic_op_iadd});
    t.out(0, pyr_vec3(&t.b, pyr_channel(&t.b, v, 0), pyr_channel(&t.b, v, 1), old));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_ssbo, pyr_address_format_global64_bounded);
    EXPECT_PYR_VALID(t.shader());
    EXPECT_EQ(shader_intrinsics(t.shader(), bounded ? pyr_intrinsic_load_global_bounded : pyr_intrinsic_load_global).size(), 2u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_store_global).size(), 1u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_global_atomic).size(), 1u);
    // Without bounded loads there are two guards for the load's components, one for the store and
    // one for the atomic, 4 in all. Bounded loads check themselves, which leaves 2.
    EXPECT_EQ(count_ifs(t.shader()), bounded ? 2u : 4u) << "store and atomic always guarded";
  }
}

TEST(PyrExplicitIoBuilders, BooleansGenericAndReorderable)
{
  // Booleans: shared as b2b32 / b2b1, storage buffers as 0 or 1 / ine.
  {
    memory_fixture t;
    pyr_variable *flag = pyr_variable_create(t.shader(), pyr_var_mem_shared, &glsl_type_builtin_bool, "flag");
    pyr_deref_instr *sb = t.cast(t.buffer(0), pyr_var_mem_ssbo, &glsl_type_builtin_bool);
    t.store(pyr_build_deref_var(&t.b, flag), pyr_imm_true(&t.b), 1);
    t.store(sb, pyr_imm_true(&t.b), 1);
    t.out(0, pyr_b2i32(&t.b, pyr_iand(&t.b, t.load(pyr_build_deref_var(&t.b, flag)), t.load(sb))));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_shared, pyr_address_format_offset32);
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_ssbo, pyr_address_format_index2_offset);
    EXPECT_PYR_VALID(t.shader());
    auto ops = [&](pyr_intrinsic_op op) { return shader_intrinsics(t.shader(), op); };
    // The ALU operation that computes a source. It shows how a boolean was converted just before
    // the store.
    auto producer = [](pyr_src s) { return pyr_instr_as_alu(pyr_def_instr(s.def))->op; };
    EXPECT_EQ(producer(ops(pyr_intrinsic_store_shared)[0]->src[0]), pyr_op_b2b32);
    EXPECT_EQ(producer(ops(pyr_intrinsic_store_ssbo).back()->src[0]), pyr_op_b2i32);
    // The loop keeps the last use it visits, so the answer means something only for a def with one
    // user, and that user has to be an ALU instruction.
    auto only_user = [](pyr_def *d) {
      pyr_instr *user = nullptr;
      pyr_foreach_use_including_if(use, d) user = pyr_src_parent_instr(use);
      return pyr_instr_as_alu(user)->op;
    };
    EXPECT_EQ(only_user(&ops(pyr_intrinsic_load_shared)[0]->def), pyr_op_b2b1);
    EXPECT_EQ(only_user(&ops(pyr_intrinsic_load_ssbo).back()->def), pyr_op_ine);
  }
  // Generic pointers: function_temp, then shared, else global: two nested
  // ifs for a load; shared against global for an atomic.
  {
    memory_fixture t;
    t.options.has_global_offset = 0;
    pyr_def *p = t.in(0);
    // The address comes from an input, so its tag is unknown when lowering and the choice of
    // memory has to be made by tests in the shader.
    pyr_def *addr = pyr_pack_64_2x32_split(&t.b, p, p);
    const uint32_t three = pyr_var_function_temp | pyr_var_mem_shared | pyr_var_mem_global;
    t.out(0, t.load(t.cast(addr, three, &glsl_type_builtin_uint)));
    pyr_lower_explicit_io(t.shader(), three, pyr_address_format_generic62);
    EXPECT_PYR_VALID(t.shader());
    // Three possible memories take two tests: the third is what remains when both fail.
    EXPECT_EQ(count_ifs(t.shader()), 2u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_scratch).size(), 1u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_shared).size(), 1u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_global).size(), 1u);
  }
  {
    memory_fixture t;
    t.options.has_global_offset = 0;
    pyr_def *p = t.in(0);
    pyr_def *addr = pyr_pack_64_2x32_split(&t.b, p, p);
    const uint32_t two = pyr_var_mem_shared | pyr_var_mem_global;
    t.out(0, _pyr_build_deref_atomic(&t.b, 32, &t.cast(addr, two, &glsl_type_builtin_uint)->def, t.imm(1),
                                     {.atomic_op = pyr_atomic_op_iadd}));
    pyr_lower_explicit_io(t.shader(), two, pyr_address_format_generic62);
    EXPECT_PYR_VALID(t.shader());
    // With function_temp ruled out by the deref's modes, one test separates the two that are left.
    EXPECT_EQ(count_ifs(t.shader()), 1u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_shared_atomic).size(), 1u);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_global_atomic).size(), 1u);
  }
  // A reorderable global load is a constant load without has_global_offset.
  {
    memory_fixture t;
    t.options.has_global_offset = 0;
    pyr_deref_instr *d = t.cast(pyr_pack_64_2x32_split(&t.b, t.in(0), t.in(1)), pyr_var_mem_global, &glsl_type_builtin_uint);
    // The reorder flag is what permits the constant form: it promises that the load may move past
    // other memory accesses.
    t.out(0, _pyr_build_load_deref(&t.b, 1, 32, &d->def, {.access = ACCESS_CAN_REORDER}));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_global, pyr_address_format_global64);
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_load_global_constant).size(), 1u);
  }
}

// A back end that drops the low offset bits: accesses get offset_shift and
// offsets in its units, with the same memory effects.
TEST(PyrLowerExplicitIo, OffsetShiftCallback)
{
  memory_fixture t;
  // Asks for a shift of 4 in this one format and 0 in others; the request is an upper limit, as
  // the check at the end shows.
  t.options.get_offset_shift = [](pyr_intrinsic_instr *, const void *, pyr_def *, unsigned format, unsigned,
                                  unsigned, unsigned) { return format == pyr_address_format_index2_offset ? 4u : 0u; };
  const glsl_type *words = glsl_array_type(&glsl_type_builtin_uint, 0, 4);
  pyr_deref_instr *in = t.cast(t.buffer(0), pyr_var_mem_ssbo, words);
  pyr_deref_instr *out = t.cast(t.buffer(1), pyr_var_mem_ssbo, words);
  // For lid 1 this is index 11, byte 44. With the shift of 2 that the lowering settles on, the
  // load's offset must be 11.
  pyr_def *i = pyr_iadd_imm(&t.b, pyr_imul_imm(&t.b, t.lid(), 8), 3);
  pyr_def *x = t.load(pyr_build_deref_array(&t.b, in, i));
  t.store(pyr_build_deref_array(&t.b, out, pyr_iadd_imm(&t.b, i, 1)), pyr_iadd_imm(&t.b, x, 1), 1);
  EXPECT_PASS_PRESERVES(t.shader(), [](pyr_shader *s) {
    return pyr_lower_explicit_io(s, pyr_var_mem_ssbo, pyr_address_format_index2_offset);
  }, t.check);
  pyr_lower_explicit_io(t.shader(), pyr_var_mem_ssbo, pyr_address_format_index2_offset);
  auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_ssbo);
  ASSERT_EQ(loads.size(), 1u);
  // The accesses are aligned to 4 bytes, so just two low offset bits are known to be zero; a shift
  // of 4 would lose address bits.
  EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_OFFSET_SHIFT), 2u) << "limited by the 4-byte alignment";
}

// The byte window of uniform-buffer loads: a constant index 2 (stride 16)
// under a member at offset 4 gives range_base 36; a dynamic index into an
// array of 8 widens the range by 7 strides.
TEST(PyrExplicitIoBuilders, UniformWindow)
{
  for (bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic);
    memory_fixture t;
    glsl_struct_field f[2] = {{&glsl_type_builtin_uint, "a"}, {glsl_array_type(glsl_uvec_type(4), 8, 16), "arr"}};
    // The offsets are set by hand because this struct does not go through explicit_type.
    f[0].offset = 0;
    f[1].offset = 4;
    const glsl_type *block = glsl_struct_type(f, 2, "B", false);
    pyr_deref_instr *d = t.cast(t.buffer(2), pyr_var_mem_ubo, block);
    d = pyr_build_deref_struct(&t.b, d, 1);
    d = pyr_build_deref_array(&t.b, d, dynamic ? t.in(0) : t.imm(2));
    t.out(0, t.load(d));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_ubo, pyr_address_format_index2_offset);
    EXPECT_PYR_VALID(t.shader());
    auto loads = shader_intrinsics(t.shader(), pyr_intrinsic_load_ubo);
    ASSERT_EQ(loads.size(), 1u);
    // With the constant index, 4 + 2 * 16 = 36 and the window is the 16 bytes read. With the
    // dynamic one, the window starts at the member's offset 4 and spans 16 + 112 = 128 bytes.
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_RANGE_BASE), dynamic ? 4u : 36u);
    EXPECT_EQ(pyr_intrinsic_get(loads[0], PYR_INTRINSIC_RANGE), dynamic ? 16u + 7 * 16 : 16u);
  }
}

TEST(PyrLowerExplicitIo, LengthModeTestsAndDerefs)
{
  // Buffer-array length in format 3: stride 16 at offset 32 of 100 bytes
  // gives 4, at offset 120 gives 0.
  for (auto [offset, expected] : {std::pair{32u, 4u}, {120u, 0u}}) {
    // (100 - 32) / 16 is 4.25, rounded down to 4. At offset 120 the remaining size would be
    // negative; it must clamp to 0 and not wrap to a huge length.
    pyr_lower_fold_result f = pyr_lower_then_fold(
        [offset = offset](pyr_builder *b) {
          pyr_deref_instr *d = pyr_build_deref_cast(b, vecu(b, {0, 0, 100, offset}), pyr_var_mem_ssbo,
                                                    glsl_array_type(glsl_uvec_type(4), 0, 16), 0);
          return _pyr_build_deref_buffer_array_length(b, &d->def);
        },
        [](pyr_shader *s) { return pyr_lower_explicit_io(s, pyr_var_mem_ssbo, pyr_address_format_global64_offset32); });
    ASSERT_TRUE(f.constant) << f.report;
    EXPECT_EQ(f.values, values{expected}) << offset;
  }
  // deref_mode_is: format 3 renames it; format 8 tests the tag.
  for (pyr_address_format fmt : {pyr_address_format_global64_offset32, pyr_address_format_generic62}) {
    memory_fixture t;
    const unsigned comps = pyr_address_format_num_components(fmt), bits = pyr_address_format_bit_size(fmt);
    // Format 3 takes four 32-bit words, generic62 a single 64-bit value, so the input is built to
    // match.
    pyr_def *addr = comps == 4 ? t.in(0, 4) : pyr_pack_64_2x32_split(&t.b, t.in(0), t.in(1));
    (void)bits;
    pyr_deref_instr *d = t.cast(addr, pyr_var_mem_global | pyr_var_mem_shared, &glsl_type_builtin_uint);
    t.out(0, pyr_b2i32(&t.b, _pyr_build_deref_mode_is(&t.b, &d->def, {.memory_modes = pyr_var_mem_shared})));
    pyr_lower_explicit_io(t.shader(), pyr_var_mem_global | pyr_var_mem_shared, fmt);
    EXPECT_PYR_VALID(t.shader());
    // Generic addresses carry the tag, so the question turns into arithmetic and no intrinsic is
    // left. Format 3 has no tag, so the question stays in the shader.
    EXPECT_EQ(shader_intrinsics(t.shader(), pyr_intrinsic_addr_mode_is).size(), fmt == pyr_address_format_generic62 ? 0u : 1u);
  }
  // A mesh launch with a payload: the payload's explicit size as range.
  {
    memory_fixture t;
    pyr_variable *payload = pyr_variable_create(t.shader(), pyr_var_mem_task_payload,
                                                explicit_type(glsl_array_type(&glsl_type_builtin_uint, 3, 0)), "p");
    _pyr_build_launch_mesh_workgroups_with_payload_deref(&t.b, vecu(&t.b, {1, 1, 1}),
                                                         &pyr_build_deref_var(&t.b, payload)->def);
    EXPECT_TRUE(pyr_lower_explicit_io(t.shader(), pyr_var_mem_task_payload, pyr_address_format_offset32));
    EXPECT_PYR_VALID(t.shader());
    auto launch = shader_intrinsics(t.shader(), pyr_intrinsic_launch_mesh_workgroups);
    ASSERT_EQ(launch.size(), 1u);
    // Three uints of 4 bytes.
    EXPECT_EQ(pyr_intrinsic_get(launch[0], PYR_INTRINSIC_RANGE), 12u);
  }
  // An unused deref goes without an address; a uniform sampler deref stays
  // and still counts as progress.
  {
    memory_fixture t;
    pyr_variable *sh = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_uvec_type(1), "sh");
    pyr_build_deref_var(&t.b, sh);
    pyr_variable *smp = pyr_variable_create(t.shader(), pyr_var_uniform, glsl_bare_sampler_type(), "s");
    pyr_deref_instr *sd = pyr_build_deref_var(&t.b, smp);
    EXPECT_TRUE(pyr_lower_explicit_io(t.shader(), pyr_var_mem_shared, pyr_address_format_offset32));
    EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_load_shared).empty());
    EXPECT_TRUE(pyr_lower_explicit_io(t.shader(), pyr_var_uniform, pyr_address_format_offset32));
    // The deref still has its block, so it was not removed.
    EXPECT_EQ(sd->instr.block, pyr_start_block(t.impl()));
  }
}

// ---------------------------------------------------------------------------
// Explicit layouts

// Vectors aligned to their size (a vec3 like a vec4), scalars to theirs.
void vec_size_align(const glsl_type *t, unsigned *size, unsigned *align)
{
  // Booleans count as 4 bytes. A uvec2 gets size 8 and alignment 8, a uvec3 size 12 but alignment
  // 16.
  unsigned comp = glsl_type_is_boolean(t) ? 4 : glsl_get_bit_size(t) / 8, n = glsl_get_vector_elements(t);
  *size = comp * n;
  *align = comp * (n == 3 ? 4 : n);
}

TEST(PyrLowerVarsToExplicitTypes, Placement)
{
  // One shared variable: its length in uints, the minimum alignment asked for, whether it aliases
  // other blocks, and the driver_location it must receive.
  struct var {
    unsigned size; // uint count
    unsigned alignment;
    bool aliased;
    unsigned expected;
  };
  struct row {
    const char *name;
    bool explicit_layout;
    // Shared memory in use before the pass; new variables go behind it.
    unsigned shared_size;
    std::vector<var> vars;
    unsigned expected_size;
    bool progress;
  };
  // Row 1: 12 bytes end at 12, the vec4 moves up to 16 and ends at 32. Row 2: 4 rounds up to 64,
  // plus 4 is 68. Row 3: 20 rounds up to 32 for both aliased blocks, the larger takes 48 bytes, so
  // the last variable lies at 80 and ends at 84. Row 4: 8 bytes at 8, then 4 at 16, end at 20.
  // Explicit-layout rows expect no progress although locations are assigned.
  const row rows[] = {
      {"12 bytes then a 16-aligned vec4", false, 0, {{3, 0, false, 0}, {0, 0, false, 16}}, 32, true},
      {"a 64-byte minimum alignment", false, 4, {{1, 64, false, 64}}, 68, true},
      {"aliased blocks share a region", true, 20, {{8, 0, true, 32}, {12, 0, true, 32}, {1, 0, false, 80}}, 84, false},
      {"explicit layout without aliasing packs", true, 8, {{2, 0, false, 8}, {1, 0, false, 16}}, 20, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_shader t;
    t.shader()->info.shared_size = r.shared_size;
    t.shader()->info.explicit_shared_layout = r.explicit_layout;
    std::vector<pyr_variable *> vars;
    for (const var &v : r.vars) {
      // size 0 stands for one vec4 (16-byte alignment).
      const glsl_type *type = v.size == 0 ? glsl_uvec_type(4) : glsl_array_type(&glsl_type_builtin_uint, v.size, 4);
      // With an explicit shared layout the pass keeps the types it finds, so they have to carry
      // their layout beforehand.
      if (r.explicit_layout && v.size && !v.aliased)
        type = explicit_type(type);
      // The count in uints becomes vec4 elements: 8 gives two of them, 32 bytes, and 12 gives
      // three, 48 bytes.
      if (v.aliased)
        type = explicit_type(glsl_array_type(glsl_uvec_type(4), v.size / 4, 16));
      pyr_variable *pv = pyr_variable_create(t.shader(), pyr_var_mem_shared, type, "v");
      pv->data.alignment = v.alignment;
      pv->data.aliased_shared_block = v.aliased;
      vars.push_back(pv);
    }
    // Built before the pass runs, so the checks at the end can see whether an existing deref picks
    // up the new type.
    pyr_deref_instr *d = pyr_build_deref_var(&t.b, vars[0]);
    const glsl_type *before = d->type;
    EXPECT_EQ(pyr_lower_vars_to_explicit_types(t.shader(), pyr_var_mem_shared, vec_size_align), r.progress);
    for (size_t i = 0; i < vars.size(); i++)
      EXPECT_EQ(vars[i]->data.driver_location, r.vars[i].expected) << i;
    EXPECT_EQ(t.shader()->info.shared_size, r.expected_size);
    if (r.explicit_layout)
      EXPECT_EQ(d->type, before) << "shared derefs keep their types";
    else
      EXPECT_EQ(d->type, vars[0]->type) << "derefs follow the explicit type";
  }
}

TEST(PyrLowerVarsToExplicitTypes, EmptyStructDoesNotOverlap)
{
  opt_shader t;
  pyr_variable *a = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_uvec_type(1), "a");
  pyr_variable *e = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_struct_type(nullptr, 0, "E", false), "e");
  pyr_variable *c = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_uvec_type(1), "c");
  pyr_lower_vars_to_explicit_types(t.shader(), pyr_var_mem_shared, pyr_test_shared_size_align);
  // The first variable occupies bytes 0 to 3. The empty struct may share its place with the
  // variable after it, but must not fall inside the one before, hence inequalities rather than
  // exact places.
  EXPECT_EQ(a->data.driver_location, 0u);
  EXPECT_GE(e->data.driver_location, 4u);
  EXPECT_GE(c->data.driver_location, e->data.driver_location);
}

TEST(PyrExplicitDerefAlign, Cases)
{
  opt_shader t;
  // States that the address is 4 modulo 16, over an array with stride 12.
  pyr_deref_instr *cast = pyr_build_deref_cast_with_alignment(
      &t.b, pyr_build_deref_cast(&t.b, t.in(0), pyr_var_mem_ssbo, glsl_array_type(&glsl_type_builtin_uint, 8, 12), 0),
      pyr_var_mem_ssbo, glsl_array_type(&glsl_type_builtin_uint, 8, 12), 0, 16, 4);
  uint32_t mul, off;
  // An unknown index adds some multiple of 12. 16 and 12 have only the factor 4 in common, so 4 is
  // what stays known, and the offset 4 becomes 0 modulo 4.
  ASSERT_TRUE(pyr_get_explicit_deref_align(pyr_build_deref_array(&t.b, cast, t.in(1)), true, &mul, &off));
  EXPECT_EQ(std::pair(mul, off), std::pair(4u, 0u));
  // Index 3 adds 36: 4 + 36 = 40, which is 8 modulo 16, so the full alignment survives.
  ASSERT_TRUE(pyr_get_explicit_deref_align(pyr_build_deref_array(&t.b, cast, t.imm(3)), true, &mul, &off));
  EXPECT_EQ(std::pair(mul, off), std::pair(16u, 8u));
  pyr_variable *v = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_uvec_type(1), "v");
  // A variable's own location serves as the offset: 260 is 4 modulo 256.
  v->data.driver_location = 260;
  ASSERT_TRUE(pyr_get_explicit_deref_align(pyr_build_deref_var(&t.b, v), true, &mul, &off));
  EXPECT_EQ(std::pair(mul, off), std::pair(256u, 4u));
}

// ---------------------------------------------------------------------------
// Format conversion

TEST(PyrConvertAddressFormat, GlobalToOffsetForm)
{
  opt_shader t;
  pyr_def *a1 = pyr_pack_64_2x32_split(&t.b, t.in(0), t.in(1));
  pyr_def *a2 = pyr_pack_64_2x32_split(&t.b, t.in(2), t.in(3));
  // q points at a pointer, p at a uint. Storing p through q uses one converted cast as the address
  // and the other as data, and the pass must treat the two differently.
  pyr_deref_instr *q = pyr_build_deref_cast(&t.b, a1, pyr_var_mem_global, &glsl_type_builtin_uint64_t, 8);
  pyr_deref_instr *p = pyr_build_deref_cast(&t.b, a2, pyr_var_mem_global, &glsl_type_builtin_uint, 4);
  pyr_deref_instr *e7 = pyr_build_deref_ptr_as_array(&t.b, p, pyr_imm_intN_t(&t.b, 7, 64));
  pyr_deref_instr *big = pyr_build_deref_ptr_as_array(&t.b, p, pyr_imm_intN_t(&t.b, 1ull << 40, 64));
  _pyr_build_store_deref(&t.b, &q->def, &p->def, {.write_mask = 1});
  t.out(0, pyr_iadd(&t.b, _pyr_build_load_deref(&t.b, 1, 32, &e7->def), _pyr_build_load_deref(&t.b, 1, 32, &big->def)));
  EXPECT_TRUE(pyr_convert_address_format(t.shader(), pyr_var_mem_global, pyr_address_format_global64,
                                         pyr_address_format_global64_offset32));
  EXPECT_PYR_VALID(t.shader());
  // The address is now four 32-bit words, and the same holds for the source it is cast from.
  EXPECT_EQ(q->def.num_components, 4u);
  EXPECT_EQ(q->parent.def->num_components, 4u) << "the cast's parent is (low, high, 0, 0)";
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_deref);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->src[0].def, &q->def) << "the address keeps four components";
  EXPECT_EQ(stores[0]->src[1].def->num_components, 1u) << "the stored pointer goes back to 64 bits";
  EXPECT_EQ(stores[0]->src[1].def->bit_size, 64u);
  EXPECT_EQ(e7->arr.index.def->bit_size, 32u);
  // The 64-bit index 7 fits in the format's 32-bit offset, so it is expected as a plain constant
  // of the new width.
  EXPECT_EQ(pyr_src_as_uint(e7->arr.index), 7u);
  EXPECT_FALSE(pyr_src_is_const(big->arr.index)) << "a constant past 32 bits is converted";
  // Same bit size: indices stay; no derefs of the modes: no progress.
  pyr_def *idx = e7->arr.index.def;
  // Both formats have 32-bit components, so the index def must be the very same one afterwards.
  pyr_convert_address_format(t.shader(), pyr_var_mem_global, pyr_address_format_global64_offset32,
                             pyr_address_format_global64_bounded);
  EXPECT_EQ(e7->arr.index.def, idx);
  EXPECT_FALSE(pyr_convert_address_format(t.shader(), pyr_var_mem_shared, pyr_address_format_global64,
                                          pyr_address_format_global64_offset32));
}

// ---------------------------------------------------------------------------
// Storage buffers through global memory

struct ssbo_fixture : opt_shader {
  ssbo_fixture()
  {
    // Each buffer gets 16 bytes per slot and invocation, and an address besides its binding, so
    // that lowered global accesses reach the same bytes as the storage-buffer ones.
    check.buffers = {{0, 0, 0, slots * invocations * 16, 0x100000}, {0, 1, 0, slots * invocations * 16, 0x200000}};
  }
};

void build_ssbo_accesses(ssbo_fixture &t)
{
  pyr_def *v = t.in(0, 4);
  // offset_shift 2 means the offset counts units of 4 bytes: lid * 4 units are lid * 16 bytes. The
  // lowering has to scale it back when it forms the address.
  pyr_def *w = _pyr_build_load_ssbo(&t.b, 2, 32, t.buffer(0), pyr_imul_imm(&t.b, t.lid(), 4),
                                    {.align_mul = 4, .offset_shift = 2});
  t.out(1, pyr_vec4(&t.b, pyr_channel(&t.b, v, 3), pyr_channel(&t.b, w, 1), pyr_channel(&t.b, v, 0), t.imm(9)));
  // Hits byte 8 of slot 1, and the store below writes the old value to byte 12, so the atomic's
  // result reaches memory and is compared.
  pyr_def *old = _pyr_build_ssbo_atomic(&t.b, 32, t.buffer(1), pyr_iadd_imm(&t.b, t.slot_offset(1), 8),
                                        pyr_channel(&t.b, v, 2), {.atomic_op = pyr_atomic_op_iadd});
  _pyr_build_store_ssbo(&t.b, old, t.buffer(1), pyr_iadd_imm(&t.b, t.slot_offset(1), 12), {.align_mul = 4});
}

TEST(PyrLowerSsbo, MatchesTheInterpreter)
{
  pyr_lower_ssbo_options driver = {};
  driver.native_offset = true;
  driver.global_size_threshold = 64;
  driver.bounds_check = true;
  pyr_lower_ssbo_options loads_native = {};
  loads_native.native_loads = true;
  // Null runs the defaults, driver combines native offsets, a size threshold and bounds checks,
  // and loads_native leaves the loads alone.
  const pyr_lower_ssbo_options *const runs[] = {nullptr, &driver, &loads_native};
  for (const pyr_lower_ssbo_options *o : runs) {
    // The pass rewrites the shader in place, so each set of options starts from a newly built one.
    ssbo_fixture t;
    build_ssbo_accesses(t);
    EXPECT_PASS_PRESERVES(t.shader(), [o](pyr_shader *s) { return pyr_lower_ssbo(s, o); }, t.check);
  }
  // Shape without options: no guards, write mask 0 writes everything, no
  // access flags carried.
  ssbo_fixture t;
  build_ssbo_accesses(t);
  pyr_lower_ssbo(t.shader(), nullptr);
  EXPECT_EQ(count_ifs(t.shader()), 0u);
  EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_load_ssbo).empty());
  EXPECT_TRUE(shader_intrinsics(t.shader(), pyr_intrinsic_store_ssbo).empty());
  auto stores = shader_intrinsics(t.shader(), pyr_intrinsic_store_global);
  // The last store was built without a write mask. One component written in full makes that mask
  // 1.
  EXPECT_EQ(pyr_intrinsic_get(stores.back(), PYR_INTRINSIC_WRITE_MASK), 1u);
  // native_loads leaves every load_ssbo as it was.
  ssbo_fixture n;
  build_ssbo_accesses(n);
  pyr_lower_ssbo(n.shader(), &loads_native);
  // One from the input vector and one built directly.
  EXPECT_EQ(shader_intrinsics(n.shader(), pyr_intrinsic_load_ssbo).size(), 2u);
}

// Guards: an access whose last byte wraps past 2^32 reads zero and stores
// nothing; a buffer below the threshold keeps the storage-buffer access.
TEST(PyrLowerSsbo, Guards)
{
  pyr_lower_ssbo_options o = {};
  o.bounds_check = true;
  o.global_size_threshold = 64;
  // The load reads 8 bytes. 0xfffffffc + 7 wraps to 3 and must not pass for in bounds; 248 + 7 =
  // 255 is the last byte of 256; 252 + 7 = 259 lies outside. The 32-byte buffer is below the
  // threshold of 64, and its read at 0 must work as usual.
  for (auto [offset, size, expect_zero] :
       {std::tuple{0xfffffffcu, 256u, true}, {248u, 256u, false}, {252u, 256u, true}, {0u, 32u, false}}) {
    SCOPED_TRACE(offset);
    opt_shader t;
    // The offset comes from a push constant, so the guard must decide at run time and one shader
    // form serves all four rows.
    pyr_def *off = _pyr_build_load_push_constant(&t.b, 1, 32, t.imm(0), {.range = 4});
    pyr_def *v = _pyr_build_load_ssbo(&t.b, 2, 32, t.buffer(0), off, {.align_mul = 4});
    _pyr_build_store_ssbo(&t.b, v, t.buffer(1), t.imm(0), {.write_mask = 3, .align_mul = 4});
    pyr_lower_ssbo(t.shader(), &o);
    EXPECT_PYR_VALID(t.shader());
    pyr_interp_memory mem;
    mem.push_constants.resize(4);
    memcpy(mem.push_constants.data(), &offset, 4);
    std::vector<uint8_t> in(size, 0x11);
    mem.buffers.push_back({0, 0, 0, 0x100000, in});
    // The output starts as 0xee bytes, so a store that did not happen cannot be mistaken for a
    // load that returned zero.
    mem.buffers.push_back({0, 1, 0, 0x200000, std::vector<uint8_t>(256, 0xee)});
    pyr_interp_config cfg;
    pyr_interp_result r = pyr_interp_run(t.shader(), cfg, mem);
    ASSERT_TRUE(r.ok()) << r.message;
    uint32_t got;
    memcpy(&got, mem.buffers[1].data.data(), 4);
    // The input is filled with 0x11, so a load that went through gives 0x11111111.
    EXPECT_EQ(got, expect_zero ? 0u : 0x11111111u);
  }
}

} // namespace

} // namespace pyr_explicit_io_test
