// Unsigned upper bounds of built expressions: constants, the integer and
// float rows, system values under the shader's limits, subgroup operations
// and phis, with witnesses for the cases where a tighter bound would be
// wrong.
#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "compiler/pyr/pyr_builder.h"
#include "compiler/pyr/pyr_range_analysis.h"
#include "util/format/u_format.h"
#include "pyr_validate.h"

namespace pyr_range_analysis_test {

namespace {

struct Shader {
  pyr_compiler_options options = {};
  pyr_builder b;
  Shader(zuna_shader_stage stage, const std::function<void(pyr_compiler_options &)> &opts)
  {
    if (opts)
      opts(options);
    b = pyr_builder_init_simple_shader(stage, &options, "uub");
    b.shader->info.workgroup_size[0] = 8;
    b.shader->info.workgroup_size[1] = 8;
    b.shader->info.workgroup_size[2] = 1;
  }
  ~Shader()
  {
    EXPECT_PYR_VALID(b.shader);
    ralloc_free(b.shader);
  }
  // A value the analysis knows nothing about.
  pyr_def *unknown(unsigned bits = 32)
  {
    return _pyr_build_load_push_constant(&b, 1, bits, pyr_imm_int(&b, 0));
  }
  pyr_def *at_most(uint32_t n) { return pyr_umin(&b, unknown(), pyr_imm_int(&b, int32_t(n))); }
  pyr_def *imm(uint32_t n) { return pyr_imm_int(&b, int32_t(n)); }
  // Asked with either cache: the array one must answer alike.
  uint32_t bound(pyr_def *def, unsigned comp = 0)
  {
    hash_table *cache = _zuna_pointer_hash_table_create(nullptr);
    uint32_t r = pyr_unsigned_upper_bound(b.shader, cache, {def, comp});
    _zuna_hash_table_destroy(cache, nullptr);
    pyr_uub_array_cache array;
    EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {def, comp}), r);
    // The pass's form gives the same for an opcode the analysis models, and
    // for another answers nothing and caches nothing.
    if (comp == 0 && pyr_def_instr(def)->type == pyr_instr_type_alu) {
      pyr_uub_array_cache fresh;
      uint32_t alu_bound = 0;
      if (pyr_alu_unsigned_upper_bound(b.shader, &fresh, pyr_instr_as_alu(pyr_def_instr(def)),
                                       &alu_bound)) {
        EXPECT_EQ(alu_bound, r);
      } else {
        EXPECT_EQ(fresh.size, 0u);
        EXPECT_EQ(r, def->bit_size >= 32 ? ~0u : (1u << def->bit_size) - 1);
      }
      // The pass's shortcut past the bound of a float operation.
      if (pyr_alu_bound_nonzero_from_leaves(pyr_instr_as_alu(pyr_def_instr(def)))) {
        EXPECT_NE(r, 0u);
      }
    }
    return r;
  }
  // A loop-header phi of init and of what latch makes of it in a body that
  // breaks once it reaches 4.
  pyr_phi_instr *loop_phi(pyr_def *init, const std::function<pyr_def *(pyr_def *)> &latch)
  {
    pyr_block *pre = pyr_cursor_current_block(b.cursor);
    pyr_loop *loop = pyr_push_loop(&b);
    pyr_phi_instr *i = pyr_phi_instr_create(b.shader);
    pyr_def_init(&i->instr, &i->def, 1, 32);
    pyr_if *nif = pyr_push_if(&b, pyr_ige(&b, &i->def, imm(4)));
    pyr_jump(&b, pyr_jump_break);
    pyr_pop_if(&b, nif);
    pyr_def *next = latch(&i->def);
    pyr_block *end = pyr_cursor_current_block(b.cursor);
    pyr_pop_loop(&b, loop);
    pyr_phi_instr_add_src(i, pre, init);
    pyr_phi_instr_add_src(i, end, next);
    pyr_instr_insert(pyr_before_block(pyr_loop_first_block(loop)), &i->instr);
    return i;
  }
};

struct bound_case {
  const char *what;
  zuna_shader_stage stage;
  std::function<void(pyr_compiler_options &)> options;
  std::function<void(pyr_shader_info &)> info;
  std::function<pyr_def *(Shader &)> build;
  uint32_t expected;
};

TEST(PyrUnsignedUpperBound, Rows)
{
  const auto C = ZUNA_SHADER_COMPUTE;
  const bound_case cases[] = {
      {"constant 300", C, {}, {}, [](Shader &s) { return s.imm(300); }, 300},
      {"64-bit constant: low word", C, {}, {},
       [](Shader &s) { return pyr_imm_intN_t(&s.b, 0x500000007ull, 64); }, 7},
      {"unknown 16-bit", C, {}, {}, [](Shader &s) { return s.unknown(16); }, 0xFFFF},
      {"iand with 0xF0", C, {}, {}, [](Shader &s) { return pyr_iand(&s.b, s.unknown(), s.imm(0xF0)); }, 0xF0},
      {"ior of <=5 and <=9", C, {}, {},
       [](Shader &s) { return pyr_ior(&s.b, s.at_most(5), s.at_most(9)); }, 15},
      {"iadd wraps", C, {}, {},
       [](Shader &s) { return pyr_iadd(&s.b, s.at_most(0xF0000000u), s.at_most(0x20000000u)); },
       0xFFFFFFFF},
      {"iadd of <=5 and <=9", C, {}, {}, [](Shader &s) { return pyr_iadd(&s.b, s.at_most(5), s.at_most(9)); }, 14},
      {"isub, not modelled", C, {}, {}, [](Shader &s) { return pyr_isub(&s.b, s.at_most(5), s.imm(1)); },
       0xFFFFFFFF},
      {"16-bit isub, not modelled", C, {}, {},
       [](Shader &s) { return pyr_isub(&s.b, s.unknown(16), pyr_imm_intN_t(&s.b, 1, 16)); }, 0xFFFF},
      {"imul by 3 of <=100", C, {}, {}, [](Shader &s) { return pyr_imul(&s.b, s.at_most(100), s.imm(3)); }, 300},
      // 7 * 0x49249249 wraps to 0xFFFFFFFF, above the largest multiple of 7.
      {"wrapping imul by odd 7", C, {}, {}, [](Shader &s) { return pyr_imul(&s.b, s.unknown(), s.imm(7)); },
       0xFFFFFFFF},
      {"wrapping imul by 6 stays even", C, {}, {},
       [](Shader &s) { return pyr_imul(&s.b, s.imm(6), s.unknown()); }, 0xFFFFFFFE},
      {"imul by 0", C, {}, {}, [](Shader &s) { return pyr_imul(&s.b, s.unknown(), s.imm(0)); }, 0},
      {"ishl overflow", C, {}, {},
       [](Shader &s) { return pyr_ishl(&s.b, s.at_most(0x40000000u), s.at_most(3)); }, 0xFFFFFFFF},
      {"ishl by 1", C, {}, {}, [](Shader &s) { return pyr_ishl(&s.b, s.at_most(0x40000000u), s.imm(1)); },
       0x80000000},
      {"ishl by constant 4 clears low bits", C, {}, {},
       [](Shader &s) { return pyr_ishl(&s.b, s.unknown(), s.imm(4)); }, 0xFFFFFFF0},
      {"ushr by 28", C, {}, {}, [](Shader &s) { return pyr_ushr(&s.b, s.unknown(), s.imm(28)); }, 0xF},
      // 0x80 >> 1 sign-extends to 0xC0 at 8 bits.
      {"8-bit ishr of a possibly negative value", C, {}, {},
       [](Shader &s) { return pyr_ishr(&s.b, s.unknown(8), pyr_imm_int(&s.b, 1)); }, 0xFF},
      {"ishr below the sign bit", C, {}, {},
       [](Shader &s) { return pyr_ishr(&s.b, s.at_most(1000), s.imm(2)); }, 250},
      // 0x100000000 >> 1 has low word 0x80000000 whatever its low word was.
      {"64-bit ushr", C, {}, {},
       [](Shader &s) {
         pyr_def *x = pyr_iand(&s.b, s.unknown(64), pyr_imm_intN_t(&s.b, 0x100000000ull, 64));
         return pyr_ushr(&s.b, x, s.imm(1));
       },
       0xFFFFFFFF},
      {"udiv by 10", C, {}, {}, [](Shader &s) { return pyr_udiv(&s.b, s.at_most(1000), s.imm(10)); }, 100},
      {"umod by <=0", C, {}, {}, [](Shader &s) { return pyr_umod(&s.b, s.unknown(), s.at_most(0)); }, 0},
      {"umod by <=16", C, {}, {}, [](Shader &s) { return pyr_umod(&s.b, s.unknown(), s.at_most(16)); }, 15},
      {"ubfe of <=4 bits", C, {}, {},
       [](Shader &s) { return pyr_ubfe(&s.b, s.unknown(), s.unknown(), s.at_most(4)); }, 15},
      {"bfm at offset 8", C, {}, {}, [](Shader &s) { return pyr_bfm(&s.b, s.at_most(4), s.imm(8)); }, 0xF00},
      {"bfi with mask 0xF0", C, {}, {},
       [](Shader &s) { return pyr_bfi(&s.b, s.imm(0xF0), s.unknown(), s.at_most(3)); }, 0xF3},
      {"bit_count of <=255", C, {}, {}, [](Shader &s) { return pyr_bit_count(&s.b, s.at_most(255)); }, 8},
      {"bit_count of 64 bits", C, {}, {}, [](Shader &s) { return pyr_bit_count(&s.b, s.unknown(64)); }, 64},
      {"extract_i8 of <=100", C, {}, {},
       [](Shader &s) { return pyr_extract_i8(&s.b, s.at_most(100), s.imm(1)); }, 100},
      {"extract_i8 of anything", C, {}, {},
       [](Shader &s) { return pyr_extract_i8(&s.b, s.unknown(), s.imm(1)); }, 0xFFFFFFFF},
      {"msad_4x8", C, {}, {},
       [](Shader &s) { return pyr_msad_4x8(&s.b, s.unknown(), s.unknown(), s.at_most(5)); }, 1025},
      {"bcsel", C, {}, {},
       [](Shader &s) { return pyr_bcsel(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(0)), s.at_most(5), s.imm(9)); },
       9},
      {"f2u32 of fmul(fsat, 100.0)", C, {}, {},
       [](Shader &s) {
         return pyr_f2u32(&s.b, pyr_fmul(&s.b, pyr_fsat(&s.b, pyr_u2f32(&s.b, s.unknown())),
                                         pyr_imm_float(&s.b, 99.5f)));
       },
       100},
      {"fsat", C, {}, {}, [](Shader &s) { return pyr_fsat(&s.b, pyr_u2f32(&s.b, s.unknown())); },
       std::bit_cast<uint32_t>(1.0f)},
      // Products of loads and constants, bounded from their operands alone.
      {"fmul of a load and 2.0", C, {}, {},
       [](Shader &s) { return pyr_fmul(&s.b, s.unknown(), pyr_imm_float(&s.b, 2.0f)); }, 0xFFFFFFFF},
      {"fmul of 0.0 and 2.5", C, {}, {},
       [](Shader &s) { return pyr_fmul(&s.b, pyr_imm_float(&s.b, 0.0f), pyr_imm_float(&s.b, 2.5f)); }, 0},
      {"fmul of a load and 0.0", C, {}, {},
       [](Shader &s) { return pyr_fmul(&s.b, s.unknown(), pyr_imm_float(&s.b, 0.0f)); }, 0xFFFFFFFF},
      {"fmul of fsat and 0.0", C, {}, {},
       [](Shader &s) {
         return pyr_fmul(&s.b, pyr_fsat(&s.b, pyr_u2f32(&s.b, s.unknown())), pyr_imm_float(&s.b, 0.0f));
       },
       0},
      // The index's bound, read as a float, is below 1.
      {"f2u32 of the local index", C, {}, {},
       [](Shader &s) { return pyr_f2u32(&s.b, _pyr_build_load_local_invocation_index(&s.b)); }, 0},
      {"fmul of 1.5 and 2.5", C, {}, {},
       [](Shader &s) { return pyr_fmul(&s.b, pyr_imm_float(&s.b, 1.5f), pyr_imm_float(&s.b, 2.5f)); },
       std::bit_cast<uint32_t>(6.0f)},
      {"u2u8 of <=300", C, {}, {}, [](Shader &s) { return pyr_u2u8(&s.b, s.at_most(300)); }, 255},
      {"local index of 8x8x1", C, {}, {},
       [](Shader &s) { return _pyr_build_load_local_invocation_index(&s.b); }, 63},
      {"local index, variable size", C, {}, [](pyr_shader_info &i) { i.workgroup_size_variable = true; },
       [](Shader &s) { return _pyr_build_load_local_invocation_index(&s.b); }, 0xFFFE},
      {"local index, variable size, 256 at most", C,
       [](pyr_compiler_options &o) { o.max_workgroup_invocations = 256; },
       [](pyr_shader_info &i) { i.workgroup_size_variable = true; },
       [](Shader &s) { return _pyr_build_load_local_invocation_index(&s.b); }, 255},
      {"global id, count unknown", C, {}, [](pyr_shader_info &i) { i.workgroup_size[0] = 64; },
       [](Shader &s) { return _pyr_build_load_global_invocation_id(&s.b, 32); }, 0xFFFFFFFF},
      {"global id, 16 groups of 8", C, [](pyr_compiler_options &o) { o.max_workgroup_count[0] = 16; }, {},
       [](Shader &s) { return _pyr_build_load_global_invocation_id(&s.b, 32); }, 127},
      {"workgroup id unknown", C, {}, {},
       [](Shader &s) { return _pyr_build_load_workgroup_id(&s.b, 32); }, 0xFFFFFFFE},
      {"num subgroups, min size 4", C, {}, [](pyr_shader_info &i) { i.min_subgroup_size = 4; },
       [](Shader &s) { return _pyr_build_load_num_subgroups(&s.b); }, 16},
      // At least one subgroup runs, whatever the sizes say.
      {"num subgroups, min size unknown", C, {}, [](pyr_shader_info &i) { i.min_subgroup_size = 0; },
       [](Shader &s) { return _pyr_build_load_num_subgroups(&s.b); }, 64},
      {"subgroup id", C, {}, [](pyr_shader_info &i) { i.min_subgroup_size = 4; },
       [](Shader &s) { return _pyr_build_load_subgroup_id(&s.b); }, 15},
      {"subgroup size from the API", C, {}, [](pyr_shader_info &i) { i.api_subgroup_size = 32; },
       [](Shader &s) { return _pyr_build_load_subgroup_size(&s.b); }, 32},
      {"subgroup size", C, {}, {}, [](Shader &s) { return _pyr_build_load_subgroup_size(&s.b); }, 128},
      {"subgroup invocation", C, {}, [](pyr_shader_info &i) { i.max_subgroup_size = 64; },
       [](Shader &s) { return _pyr_build_load_subgroup_invocation(&s.b); }, 63},
      {"invocation id in tcs", ZUNA_SHADER_TESS_CTRL, {},
       [](pyr_shader_info &i) { i.tess.tcs_vertices_out = 3; },
       [](Shader &s) { return _pyr_build_load_invocation_id(&s.b); }, 2},
      {"invocation id in tcs, no count", ZUNA_SHADER_TESS_CTRL, {}, {},
       [](Shader &s) { return _pyr_build_load_invocation_id(&s.b); }, 511},
      {"invocation id in a geometry shader", ZUNA_SHADER_GEOMETRY, {}, {},
       [](Shader &s) { return _pyr_build_load_invocation_id(&s.b); }, 0xFFFFFFFF},
      {"read_invocation", C, {}, {},
       [](Shader &s) { return _pyr_build_read_invocation(&s.b, s.at_most(9), s.unknown()); }, 9},
      {"mbcnt_amd", C, {}, {},
       [](Shader &s) { return _pyr_build_mbcnt_amd(&s.b, s.unknown(), s.at_most(4)); }, 131},
      {"reduce iadd", C, {}, {},
       [](Shader &s) { return _pyr_build_reduce(&s.b, s.at_most(3), {.reduction_op = pyr_op_iadd}); }, 384},
      {"exclusive iadd", C, {}, {},
       [](Shader &s) { return _pyr_build_exclusive_scan(&s.b, s.at_most(3), {.reduction_op = pyr_op_iadd}); },
       381},
      {"inclusive ior", C, {}, {},
       [](Shader &s) { return _pyr_build_inclusive_scan(&s.b, s.at_most(9), {.reduction_op = pyr_op_ior}); }, 15},
      // The first invocation receives umin's identity.
      {"exclusive umin", C, {}, {},
       [](Shader &s) { return _pyr_build_exclusive_scan(&s.b, s.at_most(10), {.reduction_op = pyr_op_umin}); },
       0xFFFFFFFF},
      {"exclusive imax", C, {}, {},
       [](Shader &s) { return _pyr_build_exclusive_scan(&s.b, s.at_most(10), {.reduction_op = pyr_op_imax}); },
       0x80000000},
      {"if phi of 3 and 7", C, {}, {},
       [](Shader &s) {
         pyr_if *nif = pyr_push_if(&s.b, pyr_ieq(&s.b, s.unknown(), s.imm(0)));
         pyr_def *a = s.imm(3);
         pyr_push_else(&s.b, nif);
         pyr_def *c = s.imm(7);
         pyr_pop_if(&s.b, nif);
         return pyr_if_phi(&s.b, a, c);
       },
       7},
      {"argument with a stated bound", C, {}, {},
       [](Shader &s) { return _pyr_build_load_scalar_arg_amd(&s.b, {.arg_upper_bound_u32_amd = 40}); }, 40},
      {"argument without a bound", C, {}, {}, [](Shader &s) { return _pyr_build_load_vector_arg_amd(&s.b); },
       0xFFFFFFFF},
      {"typed load of R8G8B8A8_UINT", C, {}, {},
       [](Shader &s) {
         return _pyr_build_load_typed_buffer_amd(&s.b, 4, 32, s.imm(0), {.format = PIPE_FORMAT_R8G8B8A8_UINT});
       },
       255},
      {"typed load of R8G8B8A8_UNORM", C, {}, {},
       [](Shader &s) {
         return _pyr_build_load_typed_buffer_amd(&s.b, 4, 32, s.imm(0), {.format = PIPE_FORMAT_R8G8B8A8_UNORM});
       },
       0x3F800000},
      // Deeper than the in-frame stacks.
      {"chain of 100 increments", C, {}, {},
       [](Shader &s) {
         pyr_def *x = s.at_most(0);
         for (int i = 0; i < 100; i++)
           x = pyr_iadd(&s.b, x, s.imm(1));
         return x;
       },
       100},
  };
  for (const bound_case &c : cases) {
    SCOPED_TRACE(c.what);
    Shader s(c.stage, c.options);
    if (c.info)
      c.info(s.b.shader->info);
    EXPECT_EQ(s.bound(c.build(s)), c.expected);
  }
}

TEST(PyrUnsignedUpperBound, SamplesNeedAKnownMaximum)
{
  for (uint8_t max : {0, 4}) {
    Shader s(ZUNA_SHADER_FRAGMENT, [max](pyr_compiler_options &o) { o.max_samples = max; });
    pyr_tex_builder t = {};
    t.dest_type = pyr_type_uint32;
    pyr_def *n = pyr_build_tex_struct(&s.b, pyr_texop_texture_samples, t);
    EXPECT_EQ(s.bound(n), max ? max : 0xFFFFFFFFu);
  }
}

// loop { i = phi(0, i + 1); if (i >= 4) break; }: the cycle through the
// phi sees the default bound.
TEST(PyrUnsignedUpperBound, LoopCounterAndSharedCache)
{
  Shader s(ZUNA_SHADER_COMPUTE, {});
  pyr_builder &b = s.b;
  pyr_phi_instr *i = s.loop_phi(s.imm(0), [&](pyr_def *phi) { return pyr_iadd_imm(&b, phi, 1); });
  EXPECT_EQ(s.bound(&i->def), 0xFFFFFFFFu);

  // Two queries on one cache: the shared subexpression is analysed once.
  pyr_def *shared = s.at_most(7);
  pyr_def *a = pyr_iadd_imm(&b, shared, 1), *c = pyr_iadd_imm(&b, shared, 2);
  hash_table *cache = _zuna_pointer_hash_table_create(nullptr);
  EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, cache, {a, 0}), 8u);
  const uint32_t entries = cache->entry_count;
  EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, cache, {c, 0}), 9u);
  EXPECT_EQ(cache->entry_count, entries + 1);
  _zuna_hash_table_destroy(cache, nullptr);
  // The array cache answers the same queries from what it holds, the loop
  // phi's cycle value replaced by its bound.
  pyr_uub_array_cache array;
  for (pyr_def *d : {&i->def, a, c, &i->def, a})
    EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {d, 0}), s.bound(d));
}

// Operands behind phis after ifs and 64-bit steps are answered without the
// engine, and a loop-header phi among them still goes to it, after what was
// found on the way is cached. One array cache asked first about the last
// value, then about the rest, answers as a fresh engine query does.
TEST(PyrUnsignedUpperBound, MergePhisWideStepsAndALoopPhi)
{
  Shader s(ZUNA_SHADER_COMPUTE, {});
  pyr_builder &b = s.b;
  pyr_def *cond = pyr_ieq(&b, s.unknown(), s.imm(0));
  pyr_if *first = pyr_push_if(&b, cond);
  pyr_def *t = pyr_iadd_imm(&b, s.at_most(5), 1);
  pyr_push_else(&b, first);
  pyr_def *e = pyr_ishl(&b, s.at_most(9), s.imm(2));
  pyr_pop_if(&b, first);
  pyr_def *m = pyr_if_phi(&b, t, e);
  pyr_if *second = pyr_push_if(&b, cond);
  pyr_def *wide = pyr_iadd(&b, pyr_iand(&b, s.unknown(64), pyr_imm_intN_t(&b, 0x3F, 64)),
                           pyr_imm_intN_t(&b, 0x100000001ull, 64));
  pyr_def *low = pyr_bcsel(&b, cond, m, s.imm(7));
  pyr_push_else(&b, second);
  pyr_def *hundred = s.imm(100), *two = pyr_imm_intN_t(&b, 2, 64);
  pyr_pop_if(&b, second);
  pyr_def *m2 = pyr_if_phi(&b, low, hundred);
  pyr_def *w2 = pyr_if_phi(&b, wide, two);
  pyr_phi_instr *i = s.loop_phi(s.imm(0), [&](pyr_def *phi) { return pyr_iadd_imm(&b, phi, 1); });
  pyr_def *with_loop = pyr_iadd(&b, m2, &i->def);
  pyr_def *wide_sum = pyr_iadd(&b, w2, pyr_u2u64(&b, m2));
  pyr_def *top = pyr_umax(&b, m2, s.imm(3));
  pyr_uub_array_cache array;
  const struct {
    pyr_def *def;
    uint32_t expected;
  } asked[] = {{with_loop, 0xFFFFFFFFu}, {top, 100}, {wide_sum, 0xFFFFFFFFu}, {m2, 100}, {w2, 0x40},
               {m, 36}, {t, 6}, {e, 36}, {&i->def, 0xFFFFFFFFu}, {with_loop, 0xFFFFFFFFu}};
  for (const auto &q : asked) {
    EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {q.def, 0}), q.expected);
    EXPECT_EQ(s.bound(q.def), q.expected);
  }
}

// A loop-header phi over a chain of selections: the web reaches more values
// than its visited set first holds, the chain's values again and again, and
// the largest bound last.
TEST(PyrUnsignedUpperBound, LoopPhiOverALargeWeb)
{
  Shader s(ZUNA_SHADER_COMPUTE, {});
  pyr_builder &b = s.b;
  pyr_def *cond = pyr_ieq(&b, s.unknown(), s.imm(0));
  std::vector<pyr_def *> x;
  for (uint32_t k = 0; k < 30; k++)
    x.push_back(s.at_most(k ? k : 1000));
  pyr_def *sel = x[0];
  for (unsigned k = 1; k <= 50; k++)
    sel = pyr_bcsel(&b, cond, x[k % 30], sel);
  pyr_phi_instr *i = s.loop_phi(sel, [](pyr_def *phi) { return phi; });
  EXPECT_EQ(s.bound(&i->def), 1000u);
}

// The array cache keeps the first four components of a value in its array
// and the rest in its table: per-component answers of two interleaved
// eight-component values stay apart, survive its growth and its clearing.
TEST(PyrUnsignedUpperBound, ArrayCacheComponents)
{
  Shader s(ZUNA_SHADER_COMPUTE, {});
  pyr_builder &b = s.b;
  pyr_def *x = _pyr_build_load_push_constant(&b, 8, 32, s.imm(0));
  pyr_const_value k1[8], k2[8];
  for (unsigned c = 0; c < 8; c++) {
    k1[c] = pyr_const_value_for_uint(10 + c, 32);
    k2[c] = pyr_const_value_for_uint(100 + 7 * c, 32);
  }
  pyr_def *u1 = pyr_umin(&b, x, pyr_build_imm(&b, 8, 32, k1));
  pyr_def *u2 = pyr_umin(&b, x, pyr_build_imm(&b, 8, 32, k2));
  pyr_uub_array_cache array;
  array.reserve(1);
  for (int pass = 0; pass < 2; pass++) {
    for (unsigned c = 0; c < 8; c++) {
      EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {u1, c}), 10 + c);
      EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {u2, c}), 100 + 7 * c);
      EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {x, c}), 0xFFFFFFFFu);
    }
  }
  for (unsigned c = 0; c < 8; c++) {
    EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {u2, c}), s.bound(u2, c));
    EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {u1, c}), s.bound(u1, c));
  }
  // Cleared, it answers for other values under the same indices.
  array.clear();
  for (unsigned c = 0; c < 8; c++)
    k1[c] = pyr_const_value_for_uint(3 * c, 32);
  pyr_def *u3 = pyr_umin(&b, x, pyr_build_imm(&b, 8, 32, k1));
  for (unsigned c = 0; c < 8; c++)
    EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {u3, c}), 3 * c);
}

// A cache told the room of a body makes it all on its first answer: the
// slots it makes know nothing, and growing past them keeps what it holds.
TEST(PyrUnsignedUpperBound, ArrayCacheFirstSize)
{
  auto key = [](int64_t index, int64_t comp) { return (index + 1) * 16 + comp; };
  pyr_uub_array_cache array;
  array.first_size = 1000;
  array.insert(key(5, 2), 7);
  EXPECT_GE(array.size, 1000u);
  uint32_t r = 0;
  for (int64_t v = 0; v + 1 < 250; v++) {
    for (int64_t c = 0; c < 4; c++)
      EXPECT_EQ(array.lookup(key(v, c), &r), v == 5 && c == 2) << v << "." << c;
  }
  array.insert(key(4000, 1), 9);
  ASSERT_TRUE(array.lookup(key(5, 2), &r));
  EXPECT_EQ(r, 7u);
  ASSERT_TRUE(array.lookup(key(4000, 1), &r));
  EXPECT_EQ(r, 9u);
  EXPECT_FALSE(array.lookup(key(3999, 1), &r));
}

TEST(PyrUnsignedUpperBound, PhiWebLeaves)
{
  Shader s(ZUNA_SHADER_COMPUTE, {});
  pyr_builder &b = s.b;
  pyr_def *cond = pyr_ieq(&b, s.unknown(), s.imm(0));
  pyr_def *x = s.at_most(5), *y = s.imm(9);
  pyr_def *sel = pyr_bcsel(&b, cond, x, pyr_bcsel(&b, cond, y, x));
  pyr_scalar leaves[64];
  // x is reached twice and collected once.
  ASSERT_EQ(search_phi_bcsel({sel, 0}, leaves, 64), 2u);
  EXPECT_EQ(leaves[0].def, x);
  EXPECT_EQ(leaves[1].def, y);
  // Without room for both sides the selection is a leaf itself.
  ASSERT_EQ(search_phi_bcsel({sel, 0}, leaves, 1), 1u);
  EXPECT_EQ(leaves[0].def, sel);
}

// A merge phi fed by itself, as a corrupt cached shader can hold: the
// analysis gives up with the default bound instead of growing forever.
TEST(PyrUnsignedUpperBound, PhiFeedingItselfOutsideALoop)
{
  pyr_builder b = pyr_builder_init_simple_shader(ZUNA_SHADER_COMPUTE, nullptr, "broken");
  pyr_def *c = pyr_ieq(&b, _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0)),
                       pyr_imm_int(&b, 0));
  pyr_if *nif = pyr_push_if(&b, c);
  pyr_push_else(&b, nif);
  pyr_def *three = pyr_imm_int(&b, 3);
  pyr_pop_if(&b, nif);
  pyr_phi_instr *phi = pyr_phi_instr_create(b.shader);
  pyr_def_init(&phi->instr, &phi->def, 1, 32);
  pyr_phi_instr_add_src(phi, pyr_if_last_then_block(nif), &phi->def);
  pyr_phi_instr_add_src(phi, pyr_if_last_else_block(nif), three);
  pyr_builder_instr_insert(&b, &phi->instr);
  hash_table *cache = _zuna_pointer_hash_table_create(nullptr);
  EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, cache, {&phi->def, 0}), 0xFFFFFFFFu);
  // The cache still serves sound answers afterwards.
  pyr_def *six = pyr_iadd(&b, three, three);
  EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, cache, {six, 0}), 6u);
  _zuna_hash_table_destroy(cache, nullptr);
  pyr_uub_array_cache array;
  EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {&phi->def, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(pyr_unsigned_upper_bound(b.shader, &array, {six, 0}), 6u);
  ralloc_free(b.shader);
}

} // namespace

} // namespace pyr_range_analysis_test
