/* The compiler object: per-generation limits and switches of real table
 * rows, the GPU profiles, the debug settings and the options record. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "compiler/pyr/pyr_builder.h"
#include "qsc_backend_test_util.h"
#include "util/os_misc.h"
#include "zelphi/qsc/qsc.h"
#include "util/u_debug.h"

namespace qsc_compiler_test {

namespace {

// Builds one device per table row and compares its compiler object with numbers written out by
// hand. Limits that follow from the device info are recomputed from it instead, so those checks
// hold for whatever the hardware table says.
TEST(QscCompiler, LimitsOfTableRows)
{
   // Each QSC_ name in the rows must supply both gpu and chip, because a row otherwise has one
   // value too few before its delays array. The first plain number is therefore gen, so the first
   // row reads gen 6, pipeline 512, geom 512, frag 512, safe 100, compute 256.
   struct Row {
      uint32_t gpu;
      uint64_t chip;
      unsigned gen;
      uint16_t pipeline, geom, frag, safe, compute;
      // Signed because -1 stands for no shared range. Where there is one, it starts at 504 and its
      // 8 vec4 end exactly at 512.
      int16_t shared_start;
      uint64_t shared_vec4, shared_geom;
      uint32_t delays[3];
   } rows[] = {
      {QSC_GEN6, 6, 512, 512, 512, 100, 256, 504, 8, 16, {3, 6, 2}},
      {QSC_GEN7, 7, 512, 512, 512, 100, 512, -1, 0, 0, {2, 5, 1}},
      {QSC_GEN8, 8, 512, 512, 512, 100, 512, -1, 0, 0, {3, 6, 2}},
      {QSC_A702, 6, 256, 128, 128, 128, 128, 504, 8, 16, {3, 6, 2}},
   };
   for (const Row &r : rows) {
      SCOPED_TRACE(r.chip);
      QscDevice d(r.gpu, r.chip);
      const qsc_compiler *c = d.compiler;
      // An ASSERT rather than an EXPECT, since every later check in the loop dereferences the
      // pointer.
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->generation, r.gen);
      EXPECT_EQ(c->const_limit_pipeline, r.pipeline);
      EXPECT_EQ(c->const_limit_geom, r.geom);
      EXPECT_EQ(c->const_limit_frag, r.frag);
      EXPECT_EQ(c->const_limit_safe, r.safe);
      EXPECT_EQ(c->const_limit_compute, r.compute);
      EXPECT_EQ(c->shared_consts_start, r.shared_start);
      EXPECT_EQ(c->shared_consts_vec4, r.shared_vec4);
      EXPECT_EQ(c->shared_consts_geom_vec4, r.shared_geom);
      EXPECT_EQ(c->delay_alu, r.delays[0]);
      EXPECT_EQ(c->delay_non_alu, r.delays[1]);
      EXPECT_EQ(c->delay_third_src_cut, r.delays[2]);
      EXPECT_EQ(c->alias_ok, r.gen >= 7);
      EXPECT_EQ(c->reg_size_vec4, d.info.reg_size_vec4);
      EXPECT_EQ(c->code_align_instrs, 16u);
      EXPECT_EQ(c->const_unit_vec4, 4u);
      EXPECT_EQ(c->threadsize_budget, d.info.has_dual_wave_dispatch ? 512u : 256u);
      EXPECT_EQ(c->max_workgroup_invocations,
                d.info.threadsize_base * d.info.max_waves * (d.info.supports_double_threadsize ? 2 : 1));
      // The constant limit counts vec4 of 16 bytes each, so a limit of 256 adds 4096 bytes per
      // unit of wave_granularity on top of the shared memory size.
      EXPECT_EQ(c->compute_local_buffer_bytes,
                d.info.cs_shared_mem_size + c->const_limit_compute * d.info.wave_granularity * 16u);
      EXPECT_EQ(c->boolean_type, (uint32_t)QSC_TYPE_U16);
      EXPECT_EQ(c->disk_cache, nullptr);
   }

   /* without shared push constants a gen 6 GPU has no shared range */
   qsc_compiler_create_info ci = QscDevice::driver_create_info();
   // The same GPU gave 504 and 8 in the table above, so the change to -1 and 0 comes from this
   // switch alone.
   ci.push_consts_shared = false;
   QscDevice d(QSC_GEN6, ci);
   EXPECT_EQ(d.compiler->shared_consts_start, -1);
   EXPECT_EQ(d.compiler->shared_consts_vec4, 0u);
}

TEST(QscCompiler, GpuProfiles)
{
   // The last two rows expect all zeros: an id with no special tuning and id 0 both end up with no
   // preference and no merge gap.
   struct {
      uint32_t chip;
      uint8_t prefer;
      uint32_t gap;
   } cases[] = {{0x44030A20, 1, 64}, {0x44010000, 0, 128}, {0x44050001, 0, 0}, {0, 0, 0}};
   for (auto &c : cases) {
      qsc_gpu_profile p = qsc_get_gpu_profile(c.chip);
      EXPECT_EQ(p.prefer_double_threadsize, c.prefer) << std::hex << c.chip;
      EXPECT_EQ(p.ubo_range_merge_gap, c.gap) << std::hex << c.chip;
   }
   // With gpu id 0 the device is picked by chip id alone. This checks that the profile values
   // reach the compiler object, not just the lookup function.
   QscDevice a829(0, 0x44030a20ull);
   EXPECT_TRUE(a829.compiler->prefer_double_threadsize);
   EXPECT_EQ(a829.compiler->ubo_range_merge_gap, 64u);
}

// The chip id's low 32 bits, 0x44010000, are the second id of the profile test, and the 0xffff
// above them must not prevent the match. The prefetch switch has to land in this compiler's own
// debug copy: if it were written to the global qsc_shader_debug, it would leak into other devices.
TEST(QscCompiler, DescriptorPrefetchOffOnlyForItsDevice)
{
   uint64_t before = qsc_shader_debug;
   QscDevice a810(0, 0xffff44010000ull);
   QscDevice other(QSC_GEN8);
   EXPECT_TRUE(a810.compiler->debug & QSC_DBG_NODESCPREFETCH);
   EXPECT_EQ(a810.compiler->ubo_range_merge_gap, 128u);
   EXPECT_EQ(other.compiler->debug & QSC_DBG_NODESCPREFETCH, before & QSC_DBG_NODESCPREFETCH);
   EXPECT_EQ(qsc_shader_debug, before);
}

/* A settings lookup over a fixed table that records what was asked. */
struct FakeSettings {
   // The lookup callback takes only a name, so its answers have to live in static members. They
   // keep their values between tests, so each test sets the ones it depends on before calling.
   static inline const char *debug, *override_path;
   static inline bool asked_path;
   static const char *lookup(const char *name)
   {
      if (!strcmp(name, "QSC_SHADER_DEBUG"))
         return debug;
      if (!strcmp(name, "QSC_SHADER_OVERRIDE_PATH")) {
         asked_path = true;
         return override_path;
      }
      return nullptr;
   }
};

TEST(QscCompiler, DebugSettings)
{
   // Starts out non-null so that the first null check proves the call writes the output even when
   // no override path is set.
   const char *path = "x";
   FakeSettings::override_path = nullptr;
   // An unknown name is skipped without dropping the names after it, so "nosuchflag,vs" still
   // gives 0x1. Empty and unset text both give 0.
   struct {
      const char *text;
      uint64_t flags;
   } cases[] = {
      {"disasm,nocache", 0x840},
      {"nosuchflag,vs", 0x1},
      {"", 0},
      {nullptr, 0},
   };
   for (auto &c : cases) {
      FakeSettings::debug = c.text;
      EXPECT_EQ(qsc_read_debug_settings(FakeSettings::lookup, &path), c.flags) << (c.text ? c.text : "(unset)");
      EXPECT_EQ(path, nullptr);
   }
   uint64_t all = 0;
   unsigned rows = 0;
   // The option table ends at the entry with a null name. Its size and two positions are pinned
   // below, so adding or moving an option means updating those numbers.
   for (const debug_flag_desc *d = shader_debug_options; d->name; d++, rows++)
      all |= d->value;
   EXPECT_EQ(rows, 24u);
   EXPECT_STREQ(shader_debug_options[6].name, "internal");
   EXPECT_STREQ(shader_debug_options[23].name, "thread64");
   FakeSettings::debug = "all";
   EXPECT_EQ(qsc_read_debug_settings(FakeSettings::lookup, &path), all);
   // The flags are global to the process, so the old value is put back for the tests that follow.
   // Names are read with commas but printed with a bar between them.
   const uint64_t saved = qsc_shader_debug;
   qsc_shader_debug = 0x840;
   EXPECT_STREQ(qsc_shader_debug_as_string(), "disasm|nocache");
   qsc_shader_debug = saved;
   /* the code-changing mask leaves out exactly the dump and cache switches */
   EXPECT_EQ(all & QSC_DBG_CODEGEN_MASK, all & ~(uint64_t)0x48ff);
}

TEST(QscCompiler, OverridePathOnlyForAnUnprivilegedIdentity)
{
   FakeSettings::debug = nullptr;
   FakeSettings::override_path = "/tmp/overrides";
   const char *path = nullptr;

   // The first two ids belong to the user and the last two to the group; the override path is
   // honoured only when both pairs match.
   os_process_ids same = {1000, 1000, 1000, 1000};
   os_process_ids_override(&same);
   FakeSettings::asked_path = false;
   // No debug text is given here, so the nocache bit comes from the override path alone.
   EXPECT_EQ(qsc_read_debug_settings(FakeSettings::lookup, &path), (uint64_t)QSC_DBG_NOCACHE);
   EXPECT_STREQ(path, "/tmp/overrides");

   os_process_ids setgid = {1000, 1000, 1000, 0};
   os_process_ids_override(&setgid);
   // Cleared because the previous call set it. The path still holds the earlier string, so the
   // null check below proves that it is reset, and the flag shows that the setting was not even
   // looked up.
   FakeSettings::asked_path = false;
   EXPECT_EQ(qsc_read_debug_settings(FakeSettings::lookup, &path), 0u);
   EXPECT_EQ(path, nullptr);
   EXPECT_FALSE(FakeSettings::asked_path);

   os_process_ids setuid = {1000, 0, 1000, 1000};
   os_process_ids_override(&setuid);
   EXPECT_EQ(qsc_read_debug_settings(FakeSettings::lookup, &path), 0u);
   EXPECT_EQ(path, nullptr);
   // Later tests share this process, so the setuid identity must not stay in place.
   os_process_ids_override(nullptr);
}

TEST(QscCompiler, SettingsReadOncePerProcess)
{
   // Must be created before setenv: building a device triggers the one read of the settings, and
   // the second device then has to ignore the changed environment.
   QscDevice first(QSC_GEN7);
   const uint64_t before = qsc_shader_debug;
   setenv("QSC_SHADER_DEBUG", "spillall,fullsync", 1);
   QscDevice second(QSC_GEN7);
   unsetenv("QSC_SHADER_DEBUG");
   EXPECT_EQ(qsc_shader_debug, before);
   EXPECT_EQ(second.compiler->debug, first.compiler->debug);
}

TEST(QscCompiler, OptionsPatchedPerDevice)
{
   QscDevice gen6(QSC_GEN6), gen7(QSC_GEN7), gen8(QSC_GEN8);
   const pyr_compiler_options *o6 = qsc_get_compiler_options(gen6.compiler);
   const pyr_compiler_options *o7 = qsc_get_compiler_options(gen7.compiler);
   const pyr_compiler_options *o8 = qsc_get_compiler_options(gen8.compiler);
   // The options are a member of the compiler object, so each device patches its own record and
   // the pointer is valid only as long as that compiler.
   EXPECT_EQ(o6, &gen6.compiler->pyr_options);
   for (const pyr_compiler_options *o : {o6, o7, o8}) {
      EXPECT_EQ(o->force_indirect_unrolling, 0x3ffffffu);
      EXPECT_TRUE(o->instance_id_includes_base_index);
      EXPECT_TRUE(o->lower_device_index_to_zero);
      EXPECT_FALSE(o->vertex_id_zero_based);
      EXPECT_EQ(o->max_workgroup_count[2], 65535u);
      EXPECT_EQ(o->support_indirect_inputs, 0x06);
      EXPECT_EQ(o->support_indirect_outputs, 0x3f);
      EXPECT_TRUE(o->lower_flrp16 && o->lower_flrp32 && o->lower_flrp64);
      EXPECT_EQ(o->lower_convert_alu_types, qsc_pyr_lower_convert_alu_types);
      EXPECT_TRUE(o->compact_view_index);
      EXPECT_FALSE(o->lower_interpolate_at);
      EXPECT_EQ(o->io_options, 0u);
   }
   /* ZP630 has neither dot-product instruction; ZP740 has both but not the
    * compliant one; the A830 has all three */
   EXPECT_FALSE(o6->has_udot_4x8);
   EXPECT_TRUE(o7->has_udot_4x8 && o7->has_sudot_4x8_sat);
   EXPECT_FALSE(o7->has_dot_4x8);
   EXPECT_TRUE(o8->has_dot_4x8 && o8->has_dot_4x8_sat);
   EXPECT_EQ(o6->has_sad, gen6.info.has_sad);
   EXPECT_TRUE(o7->has_sad);
   EXPECT_EQ(o8->max_workgroup_invocations, gen8.compiler->max_workgroup_invocations);
   // Compared with the debug flag instead of a fixed value, so the check also holds when the run
   // itself has that flag set.
   EXPECT_EQ(o6->support_16bit_alu, !(gen6.compiler->debug & QSC_DBG_NOFP16));
}

TEST(QscCompiler, ConvertAluTypesLowering)
{
   QscDevice d(QSC_GEN7);
   pyr_builder b = qsc_test_pyr(d.compiler, ZUNA_SHADER_COMPUTE);
   // A loaded push constant gives a source that is not known at build time, which the cases
   // without a constant need.
   pyr_def *x = _pyr_build_load_push_constant(&b, 1, 32, pyr_imm_int(&b, 0), {.range = 16});
   // A conversion is kept only if it has a rounding mode or saturation, involves a float, has a
   // non-constant source, uses 16 or 32 bit types and does not widen a float. For example, float32
   // to int32 stays with rounding 1 but is lowered with rounding 0 and no saturation.
   struct {
      pyr_alu_type src, dst;
      uint32_t rounding; /* 0: none */
      bool sat, constant;
      bool lowered;
   } cases[] = {
      {pyr_type_float32, pyr_type_int32, 1, false, false, false},   /* float to integer */
      {pyr_type_int32, pyr_type_float32, 0, true, false, false},    /* integer to float */
      {pyr_type_float32, pyr_type_float16, 2, false, false, false}, /* narrowing float */
      {pyr_type_float32, pyr_type_float32, 1, false, false, false},
      {pyr_type_float32, pyr_type_int32, 1, false, true, true},     /* constant source */
      {pyr_type_float32, pyr_type_int32, 0, false, false, true},    /* nothing to honour */
      {pyr_type_int32, pyr_type_uint32, 1, true, false, true},      /* no float */
      {pyr_type_float16, pyr_type_float32, 1, false, false, true},  /* widening float */
      {pyr_type_float32, pyr_type_int8, 1, false, false, true},     /* below 16 bits */
      {pyr_type_float64, pyr_type_int32, 1, false, false, true},    /* above 32 bits */
   };
   for (auto &c : cases) {
      pyr_def *src = c.constant ? pyr_imm_int(&b, 3) : x;
      // The shared source x is 32 bits wide, so the 16 and 64 bit rows need a source of their own
      // width.
      if (pyr_alu_type_get_type_size(c.src) != 32)
         src = c.constant ? pyr_imm_intN_t(&b, 3, pyr_alu_type_get_type_size(c.src))
                          : _pyr_build_load_push_constant(&b, 1, pyr_alu_type_get_type_size(c.src),
                                                          pyr_imm_int(&b, 0), {.range = 16});
      pyr_def *r = _pyr_build_convert_alu_types(&b, pyr_alu_type_get_type_size(c.dst), src,
                                                {.src_type = c.src, .dest_type = c.dst,
                                                 .rounding_mode = c.rounding, .saturate = c.sat});
      // The callback judges an instruction, while the builder returns its result value, so step
      // back to the producer. It is called directly and no lowering pass runs.
      const pyr_intrinsic_instr *intr = pyr_instr_as_intrinsic(pyr_def_instr(r));
      EXPECT_EQ(qsc_pyr_lower_convert_alu_types(intr), c.lowered)
         << "src " << c.src << " dst " << c.dst << " rnd " << c.rounding << " sat " << c.sat;
   }
   ralloc_free(b.shader);
}

} // namespace

} // namespace qsc_compiler_test
