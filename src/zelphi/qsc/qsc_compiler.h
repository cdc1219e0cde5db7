/*
 * The back-end compiler object: one per logical device, holding the
 * generation-dependent limits and switches every later step consults, the IR
 * options record for shaders bound for this back end, and the process-wide
 * debug state (QSC_SHADER_DEBUG, QSC_SHADER_OVERRIDE_PATH).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compiler/pyr/pyr.h"

struct zp_dev_id;
struct zp_dev_info;
struct disk_cache;
struct debug_flag_desc;
struct pyr_intrinsic_instr;
struct qsc_loop_memo;

/* Filled by the driver and copied whole into the compiler. */
struct qsc_compiler_create_info {
   bool ubo_push_by_preamble;
   bool no_disk_cache;
   uint8_t pad2[2];
   int32_t fb_fetch_set;     /* -1: none */
   int32_t fb_fetch_binding; /* -1: none */
   bool storage_16bit;
   bool storage_8bit;
   bool derive_base_vertex;
   bool push_consts_shared;
   bool dual_blend_by_location;
   uint8_t pad17[7];
   uint64_t trap_address;
};
static_assert(sizeof(qsc_compiler_create_info) == 32, "layout");
static_assert(offsetof(qsc_compiler_create_info, storage_16bit) == 12, "layout");
static_assert(offsetof(qsc_compiler_create_info, dual_blend_by_location) == 16, "layout");
static_assert(offsetof(qsc_compiler_create_info, trap_address) == 24, "layout");

/* QSC_SHADER_DEBUG bits. */
enum qsc_shader_debug_flag : uint64_t {
   QSC_DBG_VS = 0x1,
   QSC_DBG_TCS = 0x2,
   QSC_DBG_TES = 0x4,
   QSC_DBG_GS = 0x8,
   QSC_DBG_FS = 0x10,
   QSC_DBG_CS = 0x20,
   QSC_DBG_DISASM = 0x40,
   QSC_DBG_OPTMSGS = 0x80,
   QSC_DBG_FORCES2EN = 0x100,
   QSC_DBG_NOUBOOPT = 0x200,
   QSC_DBG_NOFP16 = 0x400,
   QSC_DBG_NOCACHE = 0x800,
   QSC_DBG_SPILLALL = 0x1000,
   QSC_DBG_NOPREAMBLE = 0x2000,
   QSC_DBG_INTERNAL = 0x4000,
   QSC_DBG_FULLSYNC = 0x8000,
   QSC_DBG_FULLNOP = 0x10000,
   QSC_DBG_NOEARLYPREAMBLE = 0x20000,
   QSC_DBG_NODESCPREFETCH = 0x40000,
   QSC_DBG_EXPANDRPT = 0x80000,
   QSC_DBG_ASMROUNDTRIP = 0x100000,
   QSC_DBG_THREAD64 = 0x200000,
   QSC_DBG_NOALIASTEX = 0x1000000,
   QSC_DBG_NOALIASRT = 0x2000000,
};

/* The bits that change generated code (hashed into cache identities). */
#define QSC_DBG_CODEGEN_MASK 0xff3fb700ull

/* Name table of QSC_SHADER_DEBUG in help-listing order, ended by an empty row. */
extern const struct debug_flag_desc shader_debug_options[];

/* Process-wide, set once by the first compiler of the process. */
extern uint64_t qsc_shader_debug;
extern const char *qsc_shader_override_path;

struct qsc_gpu_profile {
   uint32_t tuning[3]; /* carried, consumed by nothing */
   uint8_t prefer_double_threadsize;
   uint32_t ubo_range_merge_gap;
};

struct qsc_compiler {
   void *device;
   const struct zp_dev_id *device_id;
   uint8_t generation; /* GPU generation, 3 to 8 */
   uint32_t next_shader_id;
   struct disk_cache *disk_cache;
   struct pyr_compiler_options pyr_options;
   struct qsc_compiler_create_info create_info;
   bool addr64;
   bool flat_inputs_bypass;
   bool query_levels_add_one;
   bool isaml_coord_fixup;
   bool isamm_sample_fixup;
   bool array_layer_round;
   bool gen6_legalize;            /* read by the legalization */
   bool shared_half_full_regs;
   const struct zp_dev_info *device_info;
   uint16_t const_limit_pipeline; /* vec4s */
   uint16_t const_limit_geom;
   uint16_t const_limit_frag;
   uint16_t const_limit_safe;
   uint16_t const_limit_compute;
   uint32_t compute_local_buffer_bytes;
   uint32_t code_align_instrs;    /* instructions */
   uint32_t const_unit_vec4;
   uint32_t reg_size_vec4;
   uint32_t threadsize_budget;    /* threads of a dual wave: 512 or 256 */
   uint32_t branchstack_size;     /* branch-stack depth */
   uint32_t private_mem_align;
   bool hw_clip_cull;
   bool private_mem_ok;
   bool ssbo_via_texture;
   bool compute_lock;
   bool hw_shuffle;
   bool three_input_bitwise;
   uint32_t predicate_count;
   bool gen6_predicates;          /* read by the predicate optimization */
   bool branch_on_and_or;
   bool predication_ok;
   uint32_t max_workgroup_invocations;
   uint32_t boolean_type;         /* qsc type number */
   bool shared_reg_file;
   bool preamble_ok;
   int16_t shared_consts_start;   /* vec4s; -1 none */
   uint64_t shared_consts_vec4;
   uint64_t shared_consts_geom_vec4;
   bool repeat_bary_ok;           /* bary.f may be repeated */
   bool alias_ok;
   bool pre_gen6_cp;              /* read by copy propagation */
   uint32_t ubo_range_merge_gap;  /* bytes */
   uint32_t delay_alu;            /* scheduler delays */
   uint32_t delay_non_alu;
   uint32_t delay_third_src_cut;
   bool prefer_double_threadsize; /* from the GPU profile, read on gen 8 */
   uint64_t debug;                /* this compiler's copy of qsc_shader_debug */
   /* The driver's 64-bit float emulation, run again on the 64-bit float
    * operations the once-per-shader step makes (a subgroup reduction's
    * multiply or adds); null: none is emulated. It tells the loop memo what
    * it changed, and its own optimization loop keeps the memo. */
   bool (*lower_doubles)(void *data, struct pyr_shader *s, struct qsc_loop_memo *memo);
   void *lower_doubles_data;
};

struct qsc_compiler *qsc_compiler_create(void *device, const struct zp_dev_id *dev_id,
                                         const struct zp_dev_info *dev_info,
                                         const struct qsc_compiler_create_info *info);
void qsc_compiler_destroy(struct qsc_compiler *compiler);
const struct pyr_compiler_options *qsc_get_compiler_options(const struct qsc_compiler *compiler);
const char *qsc_shader_debug_as_string(void);
struct qsc_gpu_profile qsc_get_gpu_profile(uint32_t chip_id);

/* Whether a conversion intrinsic with a rounding mode or saturation is lowered
 * to plain IR (false: the back end converts it itself). */
bool qsc_pyr_lower_convert_alu_types(const struct pyr_intrinsic_instr *intr);

/* The debug settings as the first compiler reads them, through lookup (the
 * cached settings lookup in the driver): the flag word, and the override
 * directory, which is looked up only when the real and effective ids match.
 * A directory forces nocache. */
uint64_t qsc_read_debug_settings(const char *(*lookup)(const char *name), const char **override_path);
