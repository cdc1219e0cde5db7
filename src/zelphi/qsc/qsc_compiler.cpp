/* The back-end compiler object and the back end's debug settings. */
#include "zelphi/qsc/qsc_compiler.h"

#include <string.h>

#include <mutex>

#include "compiler/pyr/pyr_explicit_io.h"
#include "compiler/pyr/pyr_tables.h"
#include "util/os_misc.h"
#include "util/ralloc.h"
#include "util/u_debug.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_disk_cache.h"
#include "zelphi/qsc/qsc_pyr_prep.h"
#include "zelphi/qsc/qsc_shader.h"

// Builds and frees the per-device compiler object, fills in its generation-dependent limits and
// the IR options record, and holds the process-wide shader debug state. Creation first reads the
// debug settings once per process, then copies them into the compiler, derives the limits from the
// device info, and derives the IR options from those limits. That order matters, because each
// stage reads fields the one before it wrote. The table below serves both directions, parsing the
// debug variable into flag bits and printing the bits back as names, and its end row must stay
// last.
const struct debug_flag_desc shader_debug_options[] = {
   {"vs", QSC_DBG_VS, "Print shader disasm for vertex shaders"},
   {"tcs", QSC_DBG_TCS, "Print shader disasm for tess ctrl shaders"},
   {"tes", QSC_DBG_TES, "Print shader disasm for tess eval shaders"},
   {"gs", QSC_DBG_GS, "Print shader disasm for geometry shaders"},
   {"fs", QSC_DBG_FS, "Print shader disasm for fragment shaders"},
   {"cs", QSC_DBG_CS, "Print shader disasm for compute shaders"},
   {"internal", QSC_DBG_INTERNAL,
    "Print shader disasm for internal shaders (normally not included in vs/fs/cs/etc)"},
   {"disasm", QSC_DBG_DISASM, "Dump PYR and adreno shader disassembly"},
   {"optmsgs", QSC_DBG_OPTMSGS, "Enable optimizer debug messages"},
   {"forces2en", QSC_DBG_FORCES2EN, "Force s2en mode for tex sampler instructions"},
   {"nouboopt", QSC_DBG_NOUBOOPT, "Disable lowering UBO to uniform"},
   {"nofp16", QSC_DBG_NOFP16, "Don't lower mediump to fp16"},
   {"nocache", QSC_DBG_NOCACHE, "Disable shader cache"},
   {"spillall", QSC_DBG_SPILLALL, "Spill as much as possible to test the spiller"},
   {"nopreamble", QSC_DBG_NOPREAMBLE, "Disable the preamble pass"},
   {"fullsync", QSC_DBG_FULLSYNC, "Add (sy) + (ss) after each cat5/cat6"},
   {"fullnop", QSC_DBG_FULLNOP, "Add nops before each instruction"},
   {"noearlypreamble", QSC_DBG_NOEARLYPREAMBLE, "Disable early preambles"},
   {"nodescprefetch", QSC_DBG_NODESCPREFETCH, "Disable descriptor prefetch optimization"},
   {"expandrpt", QSC_DBG_EXPANDRPT, "Expand rptN instructions"},
   {"noaliastex", QSC_DBG_NOALIASTEX, "Don't use alias.tex"},
   {"noaliasrt", QSC_DBG_NOALIASRT, "Don't use alias.rt"},
   {"asmroundtrip", QSC_DBG_ASMROUNDTRIP, "Disassemble, reassemble and compare every shader"},
   {"thread64", QSC_DBG_THREAD64, "Prefer 64-thread wave size (when available)"},
   DEBUG_NAMED_VALUE_END,
};

// Each compiler copies this word when it is created, so a later change reaches compilers made
// afterwards but not existing ones.
uint64_t qsc_shader_debug;
const char *qsc_shader_override_path;

// Takes the lookup as a parameter, so the result depends on that function and on the process ids.
// Both outputs are always written: the flags are returned, and the override path is set to null
// when it is unset or not honoured.
uint64_t qsc_read_debug_settings(const char *(*lookup)(const char *name), const char **override_path)
{
   uint64_t flags =
      debug_parse_flags_option("QSC_SHADER_DEBUG", lookup("QSC_SHADER_DEBUG"), shader_debug_options, 0);
   /* a path from the environment is honoured only for a process whose
    * identity is its own (not set-id) */
   const char *path = os_process_ids_match() ? lookup("QSC_SHADER_OVERRIDE_PATH") : nullptr;
   // Nocache goes with the path because a cached binary would otherwise be used where a
   // replacement from the directory is wanted.
   if (path)
      flags |= QSC_DBG_NOCACHE;
   *override_path = path;
   return flags;
}

// Threads creating their first compilers at the same time wait here until one of them has
// finished, so none goes on to copy a half-initialized flag word.
static void debug_init_once(void)
{
   static std::once_flag once;
   std::call_once(once, [] {
      /* flags the program set before its first compiler stay set */
      qsc_shader_debug |= qsc_read_debug_settings(os_get_option_cached, &qsc_shader_override_path);
      // Kept inside the same once-block and after the flags, so it also runs a single time per
      // process and sees the final debug word.
      qsc_shader_bisect_init();
   });
}

// Before the first compiler exists this reflects just the bits the program set itself, since the
// environment has not been read yet.
const char *qsc_shader_debug_as_string(void)
{
   return debug_dump_flags(shader_debug_options, qsc_shader_debug);
}

struct qsc_gpu_profile qsc_get_gpu_profile(uint32_t chip_id)
{
   // A chip id that matches neither entry keeps this zeroed profile: no merge gap and no
   // preference for the double thread size. The match is on the full 32-bit id, not on a family.
   struct qsc_gpu_profile p = {};
   if (chip_id == 0x44030A20u) {
      p.prefer_double_threadsize = 1;
      p.ubo_range_merge_gap = 64;
   } else if (chip_id == 0x44010000u) {
      p.ubo_range_merge_gap = 128;
   }
   return p;
}

// True asks for lowering to plain IR, false keeps the conversion for the back end. For example,
// float32 to float16 with an explicit rounding mode passes each test below (both float, 16 is not
// wider than 32, both sizes within 16 to 32) and returns false. The same conversion from float16
// to float32 returns true at the widening test.
bool qsc_pyr_lower_convert_alu_types(const struct pyr_intrinsic_instr *intr)
{
   if (pyr_src_is_const(intr->src[0]))
      return true;
   const uint32_t *ci = intr->const_index;
   const pyr_intrinsic_op op = intr->intrinsic;
   unsigned rnd = (unsigned)pyr_intrinsic_get_index(op, ci, PYR_INTRINSIC_ROUNDING_MODE);
   bool sat = pyr_intrinsic_get_index(op, ci, PYR_INTRINSIC_SATURATE) != 0;
   // With neither a rounding mode nor saturation requested, this is an ordinary conversion that
   // plain IR can already express.
   if (rnd == pyr_rounding_mode_undef && !sat)
      return true;
   pyr_alu_type src = (pyr_alu_type)pyr_intrinsic_get_index(op, ci, PYR_INTRINSIC_SRC_TYPE);
   pyr_alu_type dst = (pyr_alu_type)pyr_intrinsic_get_index(op, ci, PYR_INTRINSIC_DEST_TYPE);
   bool src_f = pyr_alu_type_get_base_type(src) == pyr_type_float;
   bool dst_f = pyr_alu_type_get_base_type(dst) == pyr_type_float;
   unsigned ss = pyr_alu_type_get_type_size(src), ds = pyr_alu_type_get_type_size(dst);
   if (!src_f && !dst_f)
      return true;
   // Every value of a narrower float format is exact in a wider one, so the rounding mode has no
   // effect.
   if (src_f && dst_f && ds > ss)
      return true;
   // Keeps 8-bit and 64-bit conversions away from the back end, whichever side has that size.
   if (ss < 16 || ss > 32 || ds < 16 || ds > 32)
      return true;
   return false;
}

/* The options template: what the translation accepts from the IR. */
static const pyr_compiler_options qsc_base_options = [] {
   // Built once during static initialization and never modified; set_pyr_options copies it and
   // adjusts the copy, so device-specific values belong there and not here.
   pyr_compiler_options o = {};
   o.compact_arrays = true;
   o.lower_flrp16 = true;
   o.lower_flrp32 = true;
   o.lower_flrp64 = true;
   o.int64_lowering_mask = ~0u;
   o.doubles_lowering_mask = ~0u;
   o.unroll_iteration_limit = 32;
   o.indirect_unroll_sampler = true;
   o.max_samples = 4;
   o.lower_convert_alu_types = qsc_pyr_lower_convert_alu_types;
   o.compact_view_index = true; /* per-view outputs are indexed by view slot */
   /* Multiply-add is never fused; high multiplies are emulated. */
   o.fused_mul_add_16 = o.fused_mul_add_32 = o.fused_mul_add_64 = 0x12;
   o.emulate_mul_high = 1;
   /* Narrow multiplies the upper-bound pass may use; no relaxed forms. */
   o.imul24_supported = o.umul24_supported = o.umul_16x16_supported = true;
   /* Operations the translation has no instruction for. */
   o.lower_fpow = o.lower_ffract = o.lower_fdiv = o.lower_fmod = true;
   o.lower_extract_byte = o.lower_extract_word = o.lower_insert_byte = o.lower_insert_word = true;
   o.lower_uadd_carry = o.lower_usub_borrow = true;
   o.lower_isign = o.lower_scmp = o.lower_fisnormal = true;
   /* No ldexp instruction: two scalings by constructed powers of two. */
   o.has_ldexp = false;
   /* No bitfield instructions: shifts and masks (neither has_bfe nor has_bfm). */
   o.lower_bitfield_extract = o.lower_bitfield_extract8 = o.lower_bitfield_extract16 = true;
   o.lower_bitfield_insert = true;
   /* The normalized packs become conversions, shifts and ors. */
   o.lower_pack_unorm_2x16 = o.lower_pack_unorm_4x8 = o.lower_pack_snorm_2x16 = o.lower_pack_snorm_4x8 = true;
   o.lower_unpack_unorm_2x16 = o.lower_unpack_unorm_4x8 = true;
   o.lower_unpack_snorm_2x16 = o.lower_unpack_snorm_4x8 = true;
   /* pack_half_2x16 becomes its split form, which the translation takes. */
   o.lower_pack_half_2x16 = true;
   /* Each half of unpack_half_2x16 becomes its own cov.f16f32. */
   o.lower_unpack_half_2x16 = true;
   /* The derivative instructions take one component. */
   o.scalarize_derivatives = 1;
   /* No local-index or helper-invocation inputs: both are derived. */
   o.local_index_from_local_id = 1;
   o.helper_invocation_from_sample_mask = 1;
   return o;
}();

// Expects a zeroed compiler whose generation and create_info are already set. Fields left
// unassigned on some path rely on that zeroing.
static void set_limits(qsc_compiler *c, const zp_dev_info *info, uint32_t chip32)
{
   const unsigned gen = c->generation;
   c->flat_inputs_bypass = gen >= 4;
   c->query_levels_add_one = gen < 4;
   c->isaml_coord_fixup = gen < 4;
   c->isamm_sample_fixup = gen < 4;
   c->array_layer_round = gen >= 4;
   c->gen6_legalize = gen >= 6;
   c->shared_half_full_regs = gen >= 6;

   if (gen < 6) {
      c->const_limit_pipeline = c->const_limit_geom = c->const_limit_frag = 512;
      c->const_limit_safe = 256;
      c->const_limit_compute = 512;
   } else if (info->is_a702) {
      c->const_limit_pipeline = 256;
      c->const_limit_geom = c->const_limit_frag = c->const_limit_safe = 128;
      c->const_limit_compute = 128;
   } else {
      c->const_limit_pipeline = c->const_limit_geom = c->const_limit_frag = 512;
      c->const_limit_safe = 100;
      c->const_limit_compute = gen == 6 ? 256 : 512;
   }
   // Must follow the choice of const_limit_compute, which the fallback reads. The fallback adds
   // room for the constants at 16 bytes per vec4: a limit of 256 with a wave granularity of 2 adds
   // 256 * 2 * 16 = 8192 bytes to the shared memory size.
   c->compute_local_buffer_bytes =
      info->compute_lb_size ? info->compute_lb_size
                            : info->cs_shared_mem_size + c->const_limit_compute * info->wave_granularity * 16u;
   c->code_align_instrs = gen >= 4 ? 16 : 4;
   c->const_unit_vec4 = gen >= 4 ? 4 : 8;
   c->reg_size_vec4 = gen >= 6 ? info->reg_size_vec4 : gen >= 4 ? 48 : 96;
   c->threadsize_budget = info->has_dual_wave_dispatch ? 512 : 256;
   c->branchstack_size = 64;
   c->private_mem_align = gen > 3 ? 512 : 128;
   c->hw_clip_cull = gen >= 6;
   c->private_mem_ok = gen > 4;
   c->ssbo_via_texture = gen > 5;
   c->hw_shuffle = gen >= 6;
   c->three_input_bitwise = gen > 4;
   c->predicate_count = gen >= 6 ? 4 : 1;
   c->gen6_predicates = gen >= 6;
   c->branch_on_and_or = gen >= 6;
   c->predication_ok = gen >= 6;
   c->max_workgroup_invocations = 1024;
   if (gen >= 5) {
      // Replaces the default of 1024. With a base thread size of 64 and 16 waves this gives 1024,
      // doubled to 2048 on generation 6 and later if the double thread size is supported.
      c->max_workgroup_invocations = info->threadsize_base * info->max_waves;
      if (gen >= 6 && info->supports_double_threadsize)
         c->max_workgroup_invocations *= 2;
   }
   c->boolean_type = gen >= 5 ? QSC_TYPE_U16 : QSC_TYPE_U32;
   c->shared_reg_file = gen >= 5;
   c->preamble_ok = gen >= 6;
   if (gen == 6 && c->create_info.push_consts_shared) {
      // The shared range covers vec4s 504 to 511, ending exactly at the 512-vec4 limit.
      c->shared_consts_start = 504;
      c->shared_consts_vec4 = 8;
      c->shared_consts_geom_vec4 = 16;
   } else {
      // Readers must test for -1, because 0 would be a valid start; the two sizes stay zero from
      // the allocation.
      c->shared_consts_start = -1;
   }
   c->repeat_bary_ok = gen >= 6;
   c->alias_ok = gen >= 7;
   c->pre_gen6_cp = gen < 6;
   qsc_gpu_profile profile = qsc_get_gpu_profile(chip32);
   c->ubo_range_merge_gap = profile.ubo_range_merge_gap;
   c->prefer_double_threadsize = profile.prefer_double_threadsize;
   // An exact match, not a minimum: generation 8 takes the other set of delays together with the
   // older ones.
   if (gen == 7) {
      c->delay_alu = 2;
      c->delay_non_alu = 5;
      c->delay_third_src_cut = 1;
   } else {
      c->delay_alu = 3;
      c->delay_non_alu = 6;
      c->delay_third_src_cut = 2;
   }
}

/* Only the offset-carrying address formats put the shift on an intrinsic that
 * has an offset_shift index; a plain 64-bit global address would lose it. */
static unsigned offset_shift_for_format(pyr_intrinsic_instr *intr, const void *compiler, pyr_def *, unsigned format,
                                        unsigned, unsigned, unsigned)
{
   switch (format) {
   case pyr_address_format_global64_offset32:
   case pyr_address_format_index_offset:
   case pyr_address_format_index2_offset: return qsc_pyr_max_offset_shift(intr, compiler);
   default: return 0;
   }
}

// Runs after set_limits, since it copies max_workgroup_invocations, and after the debug word is
// complete, since nofp16 turns off 16-bit ALU support.
static void set_pyr_options(qsc_compiler *c, const zp_dev_info *info)
{
   const unsigned gen = c->generation;
   pyr_compiler_options &o = c->pyr_options;
   // The whole-record copy must come first, as it would overwrite any field set before it.
   o = qsc_base_options;
   o.has_sad = info->has_sad;
   if (gen >= 6) {
      o.force_indirect_unrolling = 0x3ffffff;
      o.instance_id_includes_base_index = true;
      o.lower_device_index_to_zero = true;
      if (info->has_dp2acc || info->has_dp4acc) {
         o.has_udot_4x8 = o.has_udot_4x8_sat = true;
         o.has_sudot_4x8 = o.has_sudot_4x8_sat = true;
      }
      // Either dot-product feature enables the unsigned and mixed-sign forms above, but the signed
      // form also needs the compliant variant.
      if (info->has_dp4acc && info->has_compliant_dp4acc)
         o.has_dot_4x8 = o.has_dot_4x8_sat = true;
   } else if (gen >= 3) {
      o.vertex_id_zero_based = true;
   } else {
      o.force_indirect_unrolling = 0x3ffffff;
   }
   if (gen >= 5) {
      o.max_workgroup_invocations = c->max_workgroup_invocations;
      o.max_workgroup_count[0] = o.max_workgroup_count[1] = o.max_workgroup_count[2] = 65535;
   }
   o.lower_base_vertex = c->create_info.derive_base_vertex;
   o.support_16bit_alu = gen >= 5 && !(c->debug & QSC_DBG_NOFP16);
   // One bit per shader stage, tested as 1 << stage: 0x06 accepts indirect inputs in stages 1 and
   // 2, and 0x3f accepts indirect outputs in stages 0 to 5. Other stages get their indirect
   // accesses turned into if-else trees.
   o.support_indirect_inputs = 0x06;
   o.support_indirect_outputs = 0x3f;
   o.get_offset_shift = offset_shift_for_format;
   // The record points back at its own compiler, so a copy of it must not be used after that
   // compiler is destroyed.
   o.offset_shift_data = c;
}

struct qsc_compiler *qsc_compiler_create(void *device, const struct zp_dev_id *dev_id,
                                         const struct zp_dev_info *dev_info,
                                         const struct qsc_compiler_create_info *info)
{
   // Zeroed memory is part of the contract: fields not assigned here, such as next_shader_id and
   // the lower_doubles hook, start as zero or null.
   qsc_compiler *c = (qsc_compiler *)rzalloc_size(nullptr, sizeof(qsc_compiler));
   if (!c)
      return nullptr;
   debug_init_once();

   c->device = device;
   // The id and device info are kept as pointers and must outlive the compiler, while create_info
   // is copied and may be released after the call.
   c->device_id = dev_id;
   c->generation = dev_info->chip;
   c->addr64 = c->generation > 4;
   c->create_info = *info;
   c->device_info = dev_info;
   c->debug = qsc_shader_debug;

   const uint32_t chip32 = (uint32_t)dev_id->chip_id;
   /* per compiler, so that the switch is part of this device's cache keys
    * and leaks into no other device */
   if (chip32 == 0x44010000u)
      c->debug |= QSC_DBG_NODESCPREFETCH;

   set_limits(c, dev_info, chip32);
   set_pyr_options(c, dev_info);

   // Left until the debug word and limits are final, because debug bits that change generated code
   // are part of the cache identity.
   if (!info->no_disk_cache)
      qsc_disk_cache_init(c);
   return c;
}

void qsc_compiler_destroy(struct qsc_compiler *compiler)
{
   if (!compiler)
      return;
   // Goes before the free because it still needs the compiler.
   qsc_disk_cache_destroy(compiler);
   ralloc_free(compiler);
}

const struct pyr_compiler_options *qsc_get_compiler_options(const struct qsc_compiler *compiler)
{
   // Borrowed from inside the compiler, so the pointer is valid until qsc_compiler_destroy and
   // must not be freed.
   return &compiler->pyr_options;
}
