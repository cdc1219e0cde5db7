/*
 * Back-end shaders, variant keys and variants.
 *
 * A variant is one finished compilation of a shader for a key: machine code,
 * constant layout, immediates and statistics. Everything from `stats` to the
 * end of the variant record is the persisted tail, stored as it lies in
 * memory (so it holds no pointers and its padding is explicit).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "zelphi/qsc/qsc_const.h"
#include "zelphi/qsc/qsc_info.h"

struct qsc_compiler;
struct qsc_ir;
struct pyr_shader;

/* ------------------------------------------------------------------ key */

#define QSC_KEY_CLIP_PLANE_MASK 0xffu
#define QSC_KEY_PER_TEXTURE_FIELDS (1u << 8)
#define QSC_KEY_MULTISAMPLE (1u << 9)
#define QSC_KEY_COLOR_INPUTS_FLAT (1u << 10)
#define QSC_KEY_TESS_MODE_SHIFT 11
#define QSC_KEY_TESS_MODE_MASK (3u << 11)
#define QSC_KEY_GEOMETRY_STAGE (1u << 13)
#define QSC_KEY_STORE_PRIMITIVE_ID (1u << 14)
#define QSC_KEY_SAFE_CONST_LENGTH (1u << 15)
#define QSC_KEY_DUAL_BLEND (1u << 16)
/* A vertex stage has a binning twin exactly when none of these is set. */
#define QSC_KEY_LATER_GEOM_STAGES (QSC_KEY_TESS_MODE_MASK | QSC_KEY_GEOMETRY_STAGE)

struct qsc_shader_key {
   uint32_t flags;
   uint32_t vs_tex_samples; /* per-texture fields: generations before 6 */
   uint32_t fs_tex_samples;
   uint16_t vs_tex_srgb;
   uint16_t fs_tex_srgb;
   uint16_t vs_tex_swizzles[16];
   uint16_t fs_tex_swizzles[16];
};
static_assert(sizeof(qsc_shader_key) == 80, "layout");
static_assert(offsetof(qsc_shader_key, fs_tex_swizzles) == 48, "layout");

/* Whether a cached variant's key answers a request. */
bool qsc_shader_key_matches(const struct qsc_shader_key *cached, const struct qsc_shader_key *wanted);
bool qsc_key_has_binning_twin(unsigned stage, const struct qsc_shader_key *key);

/* ---------------------------------------------------------- create info */

struct qsc_shader_create_info {
   uint32_t visible_wave_size; /* 0 single, 1 either, 2 double */
   uint32_t usable_wave_size;
   uint32_t push_const_mode;   /* 2 shared range, 3 copied by the preamble */
   uint32_t push_const_first;
   uint32_t push_const_count;
   struct qsc_const_regions const_regions;
   uint32_t fs_outputs_remappable; /* bool */
   uint32_t bounds_checked_modes;
};
static_assert(sizeof(qsc_shader_create_info) == 244, "layout");
static_assert(offsetof(qsc_shader_create_info, fs_outputs_remappable) == 236, "layout");

#define QSC_PUSH_CONSTS_SHARED 2
#define QSC_PUSH_CONSTS_PREAMBLE 3

/* ----------------------------------------------------------- stream out */

/* Packed: slot 0-5, first_component 6-7, component_count 8-10, buffer 11-13,
 * offset_dwords 14-27, stream 30-31. */
typedef uint32_t qsc_stream_out_entry;

static inline uint32_t qsc_so_slot(qsc_stream_out_entry e) { return e & 0x3f; }
static inline uint32_t qsc_so_first_component(qsc_stream_out_entry e) { return (e >> 6) & 3; }
static inline uint32_t qsc_so_component_count(qsc_stream_out_entry e) { return (e >> 8) & 7; }
static inline uint32_t qsc_so_buffer(qsc_stream_out_entry e) { return (e >> 11) & 7; }
static inline uint32_t qsc_so_offset_dwords(qsc_stream_out_entry e) { return (e >> 14) & 0x3fff; }
static inline uint32_t qsc_so_stream(qsc_stream_out_entry e) { return e >> 30; }
static inline qsc_stream_out_entry qsc_so_pack(uint32_t slot, uint32_t first, uint32_t count, uint32_t buffer,
                                               uint32_t offset_dwords, uint32_t stream)
{
   return (slot & 0x3f) | (first & 3) << 6 | (count & 7) << 8 | (buffer & 7) << 11 |
          (offset_dwords & 0x3fff) << 14 | (stream & 3) << 30;
}

#define QSC_MAX_SO_OUTPUTS 128

struct qsc_stream_out_layout {
   uint32_t output_count;
   uint16_t buffer_stride[4]; /* dwords */
   uint8_t stream_mask;
   uint8_t buffer_stream[4];
   uint8_t pad[3];
   qsc_stream_out_entry entries[QSC_MAX_SO_OUTPUTS];
};
static_assert(sizeof(qsc_stream_out_layout) == 532, "layout");

/* The stream-out outputs of a pipeline's last geometry stage, by location. */
struct qsc_shader_linkage_var {
   uint8_t slot;
   uint8_t regid;
   uint8_t compmask;
   uint8_t loc;
};

struct qsc_shader_linkage {
   uint8_t max_location;
   uint8_t cnt;
   uint32_t varmask[4]; /* 128 location bits */
   struct qsc_shader_linkage_var var[QSC_MAX_SO_OUTPUTS];
   /* Locations of the fragment stage's special inputs; 0xff when none. */
   uint8_t primid_loc;
   uint8_t viewid_loc;
   uint8_t clip0_loc;
   uint8_t clip1_loc;
};

/* --------------------------------------------------------------- variant */

#define QSC_REGID_NONE 252u
#define QSC_MAX_VARIANT_IO 80
#define QSC_MAX_PREFETCH 4
#define QSC_MAX_PRIMITIVE_MAP 45 // compact varying indices 0..44

/* An input or output with its register. */
struct qsc_variant_io {
   uint8_t regid;    /* register number (component-granular); 252 and above: none */
   uint8_t compmask; /* components used */
   bool half;
   bool bary;        /* inputs: barycentric-interpolated */
   bool sysval;      /* slot is a system value */
   uint8_t inloc;    /* inputs: input location */
   uint8_t view;     /* outputs: the view of a per-view position */
   uint8_t aliased_comps; /* fragment outputs: components written through alias registers */
   uint16_t slot;    /* system value or varying slot (fragment outputs: result) */
   bool flat;        /* inputs: flat interpolation */
   bool rasterflat;  /* inputs: a colour that follows the key's flat shading */
};
static_assert(sizeof(qsc_variant_io) == 12, "layout");

/* A fragment texture prefetch. */
struct qsc_sampler_prefetch {
   uint8_t src;         /* input location of the coordinate */
   uint8_t bindless;
   uint8_t samp_id;
   uint8_t tex_id;
   uint16_t samp_bindless_id;
   uint16_t tex_bindless_id;
   uint8_t dst;         /* destination register */
   uint8_t wrmask;
   uint8_t half_precision;
   uint8_t pad;
   uint32_t opc;        /* qsc opcode */
};
static_assert(sizeof(qsc_sampler_prefetch) == 16, "layout");

struct qsc_shader;

/* Image and storage binding slots: texture slots appended after the
 * shader's own textures for the paths that reach them through the texture
 * unit. */
struct qsc_ibo_mapping {
   uint8_t ssbo_to_tex[32];
   uint8_t image_to_tex[32];
   uint8_t tex_to_image[32]; /* the SSBO index with bit 7 set */
   uint8_t num_tex;
   uint8_t first_tex;
};

/* Output and input flags of io_flags. */
enum qsc_io_flags : uint8_t {
   QSC_IO_WRITES_POS = 0x1,
   QSC_IO_WRITES_PSIZE = 0x2,
   QSC_IO_WRITES_VIEWPORT = 0x4,
   QSC_IO_WRITES_SHADING_RATE = 0x8,
   QSC_IO_PER_VIEW_OUTPUTS = 0x10,
   QSC_IO_READS_PRIMID = 0x20,
   QSC_IO_RAY_INTERSECTION = 0x40,
   QSC_IO_READS_SHADING_RATE = 0x80, /* fragment: the shading rate is read */
};

/* Geometry output primitives as the IR numbers them (stage_info.gs). */
enum qsc_gs_output_primitive : uint8_t {
   QSC_GS_OUT_POINTS = 0,
   QSC_GS_OUT_LINE_STRIP = 3,
   QSC_GS_OUT_TRIANGLE_STRIP = 5,
};

struct qsc_shader_variant {
   uint32_t id;       /* 1-based within the shader; the twin takes the next */
   uint32_t owner_id; /* the shader's id */
   struct qsc_shader *shader;
   struct qsc_shader_key key;
   bool is_binning;
   struct qsc_shader_variant *binning_twin;
   struct qsc_shader_variant *main_variant;
   struct qsc_ir *backend_ir; /* present only while compiling */
   struct qsc_shader_variant *list_next;
   uint32_t stage;            /* zuna_shader_stage */
   struct qsc_compiler *compiler;
   const char *name;
   const uint32_t *large_consts; /* constant data copied behind the code */
   bool keep_text;
   char *pyr_text;
   char *asm_text;
   uint32_t *code;
   struct qsc_const_state *const_layout; /* main variant only */
   uint32_t imm_capacity; /* components */
   uint32_t imm_used;
   uint32_t *imms;
   struct qsc_shader_create_info variant_create_info;
   /* Where the translation and the assembler put the inputs and outputs;
    * they point into the tail's arrays once the variant is compiled. */
   const struct qsc_variant_io *inputs;
   const struct qsc_variant_io *outputs;
   uint32_t num_ssbos;
   uint32_t num_ibos; /* storage buffers and images */
   struct qsc_ibo_mapping image_mapping; /* filled by the translation */
   uint8_t pad_mapping[6];
   /* What the translation found, for the steps after it. */
   bool uses_sample_mask_in;
   bool uses_shading_rate_in;
   bool has_discard;
   uint8_t prefetch_count; /* fragment texture prefetches made */
   uint8_t pad_translate[4];
   /* What the compile records for the driver beside the persisted results:
    * the alternate texture slots of generation 4 (sRGB and gather), the
    * fragment flags and the registers of a few system values (252: none). */
   uint8_t srgb_alt_base, srgb_alt_count, tg4_alt_base, tg4_alt_count;
   uint8_t srgb_alt_orig[16];
   uint8_t tg4_alt_orig[16];
   uint8_t bary_input_count;
   uint8_t depth_layout_kind;
   bool late_z_required, is_empty_fs, no_mem_writes, fs_no_kill_or_z_write, uses_wg_barrier;
   uint8_t local_id_reg, workgroup_id_reg, vertex_id_reg;
   uint8_t pad_results[2];

   /* ---- persisted tail ---- */
   struct qsc_variant_info stats;
   char digest_hex[65];
   uint8_t pad_digest[3];
   uint32_t large_consts_size; /* bytes */
   uint32_t constlen;          /* vec4s */
   uint32_t private_mem_size;
   uint32_t shared_mem_size;   /* bytes of workgroup-shared memory */
   uint32_t instrlen;          /* instruction groups of code_align_instrs */
   uint32_t loops;             /* counted by the translation */
   uint32_t branchstack;       /* branch-stack depth */
   uint32_t inputs_count;
   uint32_t outputs_count;
   uint32_t total_in;          /* inputs including system values */
   struct qsc_variant_io input_regs[QSC_MAX_VARIANT_IO];
   struct qsc_variant_io output_regs[QSC_MAX_VARIANT_IO];
   uint32_t primitive_map_stride;
   uint32_t primitive_map_views;
   uint32_t consumed_slot_count;
   uint32_t primitive_map_locations[QSC_MAX_PRIMITIVE_MAP];
   uint32_t primitive_map_pad; /* an even word count: the tail has no hidden padding */
   uint32_t num_sampler_prefetch;
   struct qsc_sampler_prefetch sampler_prefetch[QSC_MAX_PREFETCH];
   uint16_t workgroup_size[3];
   uint8_t clip_mask;
   uint8_t cull_mask;
   bool private_mem_per_wave;
   bool uses_driver_params;
   bool shared_half_full_regs;
   bool early_preamble;        /* set by the legalizer */
   bool need_full_quad;        /* fragment: helper invocations needed */
   bool early_fragment_tests;  /* fragment: helpers may stop before the end */
   bool writes_depth, writes_stencil, writes_sample_mask;
   bool color0_mrt;            /* fragment: one colour written to all targets */
   bool has_barrier;           /* compute: a workgroup barrier */
   bool requires_forward_progress;
   bool workgroup_size_variable;
   bool needs_subgroup_shift;
   bool derivative_linear;     /* compute: the IR's linear derivative group */
   uint8_t io_flags;           /* QSC_IO_* */
   uint32_t local_mem_request;
   union {
      struct {
         uint8_t primitive_mode;
         uint8_t tcs_vertices_out;
         uint8_t spacing;
         uint8_t ccw_point_mode; /* bit 0 ccw, bit 1 point mode */
      } tess;
      struct {
         uint8_t output_primitive;
         uint8_t invocations;
         uint8_t input_primitive;
         uint8_t pad;
         uint16_t vertices_out; /* up to 256: wider than a byte */
         uint16_t pad2;
      } gs;
      uint32_t raw[2];
   } stage_info;
   struct qsc_stream_out_layout stream_out;
   /* Fragment stage: what the fixed-function set-up before the shader needs. */
   uint8_t varying_in;         /* varying components read; 0 without varyings */
   uint8_t fragcoord_compmask; /* components of the fragment coordinate read */
   bool frag_face;             /* reads the front face */
   bool dual_src_blend;
   bool prefetch_end_of_quad;
   bool per_samp;              /* the IR shader's uses_sample_shading */
   bool post_depth_coverage;
   bool need_coarse_quad;      /* fragment: coarse-quad helper invocations */
   /* Stage state: bindless textures (bit 0), samplers (1), storage (2),
    * uniform buffers (3); the sampler count; the compute and dispatch-order
    * flags of compute shaders. */
   uint8_t bindless_mask;
   uint8_t num_samplers;
   bool cs_compute_flag;
   bool cs_dispatch_order;
   /* fragment: the barycentric kind of the prefetches (QSC_BARY_NONE when none) */
   uint8_t prefetch_bary_type;
   uint8_t sysval_in;          /* system-value input components */
   uint8_t generic_attribs;    /* vertex: generic attributes read */
   uint8_t pad_stage;
   uint8_t pad_end[4];         /* the record ends on an 8-byte boundary */
};

/* The persisted tail, from `stats` to the end of the record. */
#define QSC_VARIANT_TAIL_OFFSET offsetof(qsc_shader_variant, stats)
#define QSC_VARIANT_TAIL_SIZE (sizeof(qsc_shader_variant) - QSC_VARIANT_TAIL_OFFSET)
static_assert(sizeof(qsc_variant_info) == 72, "statistics layout");
static_assert(QSC_VARIANT_TAIL_SIZE == 72 + 68 + 40 + 2 * 12 * QSC_MAX_VARIANT_IO + 12 + 4 * QSC_MAX_PRIMITIVE_MAP + 4 +
                                          4 + 16 * QSC_MAX_PREFETCH + 6 + 2 + 16 + 4 + 8 + 532 + 20,
              "the tail has no implicit padding");
static_assert(QSC_VARIANT_TAIL_OFFSET % 8 == 0, "nor padding before it");

/* ---------------------------------------------------------------- shader */

/* What the optimization loop knew when it last stopped: which passes found
 * nothing in the shader as it left it (their places in the round). The
 * next loop over the same shader starts from it; the steps in between say
 * what they changed (qsc_compiler_pyr.h). */
struct qsc_loop_memo {
   bool narrow_imul;     /* the unsigned-bounds option it was made with */
   uint32_t changes;
   uint64_t var_passes;  /* the passes that look at variables */
   uint64_t align_passes; /* those that read the alignment of accesses */
   uint32_t uub_place;    /* 1 + the unsigned-bounds pass's place, else 0 */
   uint64_t removal_proof, removal_carried; /* idle through removals: may stay so, stayed so */
   /* 1 + the change count at a pass's last run that found nothing, else 0 */
   uint32_t idle_since[40];
};

/* One run of a pass in a loop that skips idle passes, both the IR loop and
 * the back end's cleanup rounds: a pass's result depends on the program
 * alone, so one that found nothing (idle is 1 + the change count then, else
 * 0) finds nothing again until some pass changes the program. A pass that
 * runs to its own fixed point has nothing left after progress either. */
template <typename F> bool qsc_run_unless_idle(uint32_t &idle, uint32_t &changes, bool settles, F &&pass)
{
   if (idle == changes + 1)
      return false;
   const bool progress = pass();
   if (progress)
      changes++;
   idle = !progress || settles ? changes + 1 : 0;
   return progress;
}

struct qsc_shader {
   int32_t stage;
   uint32_t id;            /* from 1 */
   uint32_t variants_made;
   struct qsc_compiler *compiler;
   struct qsc_shader_create_info create_info;
   bool prepared;
   struct pyr_shader *pyr;
   struct qsc_stream_out_layout stream_out;
   uint32_t local_mem_request;
   bool needs_subgroup_shift;
   struct qsc_shader_variant *cached_variants; /* newest first */
   std::mutex *variant_lock;
   uint8_t cache_digest[32];
   /* from the driver's last loop until the once-per-shader step */
   struct qsc_loop_memo loop_memo;
};

typedef void (*qsc_variant_cb)(struct qsc_shader_variant *v, void *data);

struct qsc_shader *qsc_shader_from_pyr(struct qsc_compiler *compiler, struct pyr_shader *pyr,
                                       const struct qsc_shader_create_info *info);
struct qsc_shader_variant *qsc_shader_create_variant(struct qsc_shader *shader, const struct qsc_shader_key *key,
                                                     bool keep_text);
struct qsc_shader_variant *qsc_shader_get_variant(struct qsc_shader *shader, const struct qsc_shader_key *key,
                                                  bool binning, bool keep_text, qsc_variant_cb cb, void *data);
void qsc_shader_destroy(struct qsc_shader *shader);

/* Machine code of the variant's back-end IR (statistics collected, constant
 * data placed), or null. */
uint32_t *qsc_shader_assemble(struct qsc_shader_variant *v);

uint32_t qsc_trim_constlen(struct qsc_shader_variant *const variants[6], const struct qsc_compiler *compiler);
void qsc_link_stream_out(struct qsc_shader_linkage *l, const struct qsc_shader_variant *v);
void qsc_shader_get_subgroup_size(const struct qsc_compiler *compiler, const struct qsc_shader_create_info *info,
                                  unsigned stage, unsigned *subgroup_size, unsigned *max_subgroup_size);

/* Stage name of listings: VERT (BVERT for a twin), TCS, TES, GEOM, FRAG, CL. */
const char *qsc_variant_stage_name(const struct qsc_shader_variant *v);
/* Whether the debug flags ask for the shader's dumps (internal, disasm, per stage). */
bool qsc_shader_dump_wanted(const struct qsc_shader *shader, uint64_t debug);
/* The same for an IR shader of the stage. */
bool qsc_stage_dump_wanted(unsigned stage, bool internal, uint64_t debug);

/* Moves the inputs and outputs the translation or the assembler made into
 * the persisted arrays; false when there are more than they hold. */
bool qsc_variant_settle_io(struct qsc_shader_variant *v);

/* ------------------------------------------------ translation and stubs */

/* Translates the shader's IR for the variant into v->backend_ir: 0, or a
 * non-zero code with backend_ir cleared. */
int qsc_compile_shader_pyr(struct qsc_compiler *compiler, struct qsc_shader *shader,
                           struct qsc_shader_variant *v);
/* Test seam: stands in for the translation when set (null in the driver). */
extern int (*qsc_translation_stand_in)(struct qsc_shader *shader, struct qsc_shader_variant *v);

/* The once-per-shader IR preparation run before the first variant. */
void qsc_pyr_post_finalize(struct qsc_shader *shader);

/* Shader bisection: a stable 66-digit identifier per variant (its shader's
 * key, then the low byte of its id), written to a file per compile and
 * usable to ask for one variant's dumps. */
#define QSC_BISECT_ID_LEN 66
void qsc_shader_bisect_init(void);
/* Test seam: reads the settings through lookup, replacing earlier ones. */
void qsc_shader_bisect_read_settings(const char *(*lookup)(const char *name));
void qsc_shader_bisect_id(const struct qsc_shader_variant *v, char out[QSC_BISECT_ID_LEN + 1]);
bool qsc_shader_bisect_need_shader_key(void);
bool qsc_shader_bisect_disasm_select(const struct qsc_shader_variant *v);
void qsc_shader_bisect_dump_id(const struct qsc_shader_variant *v);
