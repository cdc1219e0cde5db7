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

namespace {

using values = std::vector<uint64_t>;

pyr_def *vecu(pyr_builder *b, const values &v, unsigned bits = 32)
{
  pyr_const_value c[16] = {};
  for (size_t i = 0; i < v.size(); i++)
    c[i].u64 = v[i];
  return pyr_build_imm(b, unsigned(v.size()), bits, c);
}

std::vector<pyr_intrinsic_instr *> intrinsics(pyr_shader *s, pyr_intrinsic_op op)
{
  std::vector<pyr_intrinsic_instr *> r;
  pyr_foreach_function_impl(impl, s) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) {
        if (instr->type == pyr_instr_type_intrinsic && pyr_instr_as_intrinsic(instr)->intrinsic == op)
          r.push_back(pyr_instr_as_intrinsic(instr));
      }
    }
  }
  return r;
}

uint64_t const_of_offset(pyr_intrinsic_instr *i)
{
  pyr_src *s = pyr_get_io_offset_src(i);
  return s && pyr_src_is_const(*s) ? pyr_src_as_uint(*s) : ~0ull;
}

unsigned count_ifs(pyr_shader *s)
{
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
  struct row {
    const char *name;
    std::function<pyr_def *(pyr_builder *)> build;
    values expected;
  };
  const uint32_t shared = pyr_var_mem_shared, global = pyr_var_mem_global;
  auto var_addr = [](pyr_variable_mode mode, unsigned loc, F f) {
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
      {"generic shared: only the low word moves",
       [=](pyr_builder *b) {
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x40000000fffffff0ull}, 64), pyr_address_format_generic62, shared, 0x20);
       },
       {0x4000000000000010ull}},
      {"generic with global: 64-bit add",
       [=](pyr_builder *b) {
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x40000000fffffff0ull}, 64), pyr_address_format_generic62,
                                        shared | global, 0x20);
       },
       {0x4000000100000010ull}},
      {"format 3 equality ignores the size",
       [](pyr_builder *b) {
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
         return pyr_build_convert_address_format(b, vecu(b, {0x123456789ull}, 64), pyr_address_format_global64,
                                                 pyr_address_format_global64_offset32);
       },
       {0x23456789, 1, 0, 0}},
      {"format 6 takes a 32-bit offset",
       [](pyr_builder *b) {
         return pyr_build_addr_iadd_imm(b, vecu(b, {0x0000000300000008ull}, 64), pyr_address_format_index_offset_packed,
                                        pyr_var_mem_ssbo, 0x100000004ll);
       },
       {0x000000030000000cull}},
      {"format 10 wraps in 32 bits",
       [](pyr_builder *b) {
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
    pyr_lower_fold_result f = pyr_lower_then_fold(r.build, [](pyr_shader *) { return false; });
    ASSERT_TRUE(f.constant) << f.report;
    EXPECT_EQ(f.values, r.expected);
  }
}

TEST(PyrAddressFormat, TablesAndNulls)
{
  const unsigned comps[] = {1, 1, 2, 4, 4, 2, 1, 3, 1, 1, 1, 1};
  const unsigned bits[] = {32, 64, 32, 32, 32, 32, 64, 32, 64, 32, 64, 32};
  for (unsigned f = 0; f < PYR_NUM_ADDRESS_FORMATS; f++) {
    SCOPED_TRACE(f);
    pyr_address_format fmt = pyr_address_format(f);
    EXPECT_EQ(pyr_address_format_num_components(fmt), comps[f]);
    EXPECT_EQ(pyr_address_format_bit_size(fmt), bits[f]);
    const pyr_const_value *n = pyr_address_format_null_value(fmt);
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

void shared_size_align(const glsl_type *t, unsigned *size, unsigned *align)
{
  unsigned comp = glsl_type_is_boolean(t) ? 4 : glsl_get_bit_size(t) / 8;
  *size = comp * glsl_get_vector_elements(t);
  *align = comp;
}

bool driver_explicit_io(pyr_shader *s)
{
  bool p = pyr_lower_explicit_io(s, pyr_var_mem_push_const, pyr_address_format_offset32);
  p |= pyr_lower_explicit_io(s, pyr_var_mem_ubo | pyr_var_mem_ssbo, pyr_address_format_index2_offset);
  p |= pyr_convert_address_format(s, pyr_var_mem_global, pyr_address_format_global64,
                                  pyr_address_format_global64_offset32);
  p |= pyr_lower_explicit_io(s, pyr_var_mem_global, pyr_address_format_global64_offset32);
  if (s->info.stage == ZUNA_SHADER_COMPUTE) {
    p |= pyr_lower_vars_to_explicit_types(s, pyr_var_mem_shared, shared_size_align);
    p |= pyr_lower_explicit_io(s, pyr_var_mem_shared, pyr_address_format_offset32);
  }
  return p;
}

const glsl_type *explicit_type(const glsl_type *t)
{
  unsigned size, align;
  return glsl_get_explicit_type_for_size_align(t, glsl_get_natural_size_align_bytes, &size, &align);
}

struct memory_fixture : opt_shader {
  pyr_compiler_options options = {};
  static constexpr uint64_t global_address = 0x10000;
  memory_fixture()
  {
    options.has_global_offset = 1;
    b.shader->options = &options;
    check.buffers.push_back({0, 2, 0, 64});
    check.buffers.push_back({0, 3, 0, invocations * 16, global_address});
    check.push_constant_size = 16;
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
  pyr_variable *sh = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_array_type(glsl_uvec_type(2), 8, 0), "sh");
  pyr_variable *flag = pyr_variable_create(t.shader(), pyr_var_mem_shared, glsl_array_type(&glsl_type_builtin_bool, 8, 0), "flag");
  pyr_def *lid = t.lid();
  pyr_def *k = t.load(pyr_build_deref_struct(b, pyr_build_deref_var(b, pc), 1));
  pyr_def *addr = t.load(pyr_build_deref_struct(b, pyr_build_deref_var(b, pc), 0));

  const glsl_type *words = glsl_array_type(&glsl_type_builtin_uint, 0, 4);
  const glsl_type *vecs = glsl_array_type(glsl_uvec_type(4), 0, 16);
  pyr_deref_instr *in = t.cast(t.buffer(0), pyr_var_mem_ssbo, words);
  pyr_deref_instr *out = t.cast(t.buffer(1), pyr_var_mem_ssbo, vecs);
  pyr_deref_instr *ubo = t.cast(t.buffer(2), pyr_var_mem_ubo, glsl_array_type(glsl_uvec_type(4), 4, 16));

  pyr_def *x = t.load(pyr_build_deref_array(b, in, lid));
  pyr_def *u = t.load(pyr_build_deref_array(b, ubo, pyr_iand_imm(b, pyr_iadd(b, lid, k), 3)));
  pyr_def *len = _pyr_build_deref_buffer_array_length(b, &in->def);

  pyr_deref_instr *g = t.cast(addr, pyr_var_mem_global, &glsl_type_builtin_uint, 4);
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
  t.store(o, pyr_vec4(b, pyr_channel(b, back, 0), pyr_channel(b, back, 1), f, len), 0xb);
  pyr_deref_instr *word = pyr_build_deref_array(b, pyr_build_deref_array(b, out, pyr_iadd_imm(b, pyr_imul_imm(b, lid, 2), 1)), t.imm(2));
  pyr_def *old = _pyr_build_deref_atomic(b, 32, &word->def, gv, {.atomic_op = pyr_atomic_op_iadd});
  t.store(pyr_build_deref_array(b, pyr_build_deref_array(b, out, pyr_iadd_imm(b, pyr_imul_imm(b, lid, 2), 1)), t.imm(0)),
          pyr_iadd(b, old, pyr_channel(b, u, 0)), 1);
}

TEST(PyrLowerExplicitIo, DriverSequenceMatchesTheInterpreter)
{
  memory_fixture t;
  build_memory_shader(t);
  EXPECT_PASS_PRESERVES(t.shader(), driver_explicit_io, t.check);
}

TEST(PyrLowerExplicitIo, DriverSequenceIntrinsics)
{
  memory_fixture t;
  build_memory_shader(t);
  EXPECT_TRUE(driver_explicit_io(t.shader()));
  EXPECT_PYR_VALID(t.shader());
  pyr_foreach_function_impl(impl, t.shader()) {
    pyr_foreach_block(block, impl) {
      pyr_foreach_instr(instr, block) EXPECT_NE(instr->type, pyr_instr_type_deref) << "no deref of these modes left";
    }
  }
  const std::vector<std::string> golden = {
      "load_push_constant", "load_push_constant", "load_ssbo",        "load_ubo",         "get_ssbo_size",
      "load_global_offset", "store_global_offset", "store_shared",    "store_shared",     "load_shared",
      "load_shared",        "store_ssbo",         "ssbo_atomic",      "store_ssbo",
  };
  EXPECT_EQ(memory_ops(t.shader()), golden);
  auto pcs = intrinsics(t.shader(), pyr_intrinsic_load_push_constant);
  ASSERT_EQ(pcs.size(), 2u);
  EXPECT_EQ(pyr_intrinsic_get(pcs[0], PYR_INTRINSIC_RANGE), 12u) << "the explicit size of the block";
  pyr_opt_constant_folding(t.shader());
  EXPECT_EQ(const_of_offset(pcs[0]), 8u);
  EXPECT_EQ(const_of_offset(pcs[1]), 0u);
  auto ubo = intrinsics(t.shader(), pyr_intrinsic_load_ubo);
  ASSERT_EQ(ubo.size(), 1u);
  EXPECT_EQ(pyr_intrinsic_get(ubo[0], PYR_INTRINSIC_RANGE_BASE), 0u);
  EXPECT_EQ(pyr_intrinsic_get(ubo[0], PYR_INTRINSIC_RANGE), 64u) << "3 strides of slack plus the access";
  auto shared = intrinsics(t.shader(), pyr_intrinsic_store_shared);
  EXPECT_EQ(shared[1]->src[0].def->bit_size, 32u) << "a boolean is stored as 32 bits";
  EXPECT_EQ(t.shader()->info.shared_size, 96u);
}

} // namespace
