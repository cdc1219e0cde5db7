/*
 * The translation context: the working state of one translation of an IR
 * shader into the back-end IR of one variant. It owns a private, variant-
 * specific clone of the IR, the map from IR values to back-end instructions,
 * the caches of address-register and predicate values and the error state;
 * freeing it frees all of that (the back-end IR belongs to the variant).
 */
#pragma once

#include <stdint.h>

#include "compiler/pyr/pyr.h"
#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc.h"

struct hash_table;
struct qsc_compiler;
struct qsc_shader;
struct qsc_shader_variant;

/* The per-generation memory operations; an empty slot of the generation-4/5
 * table reports a context error naming the intrinsic and generation. */
struct qsc_context_funcs {
   const char *name;
   void (*emit_intrinsic_load_ssbo)(struct qsc_context *, pyr_intrinsic_instr *, struct qsc_instr **);
   void (*emit_intrinsic_load_uav)(struct qsc_context *, pyr_intrinsic_instr *, struct qsc_instr **);
   void (*emit_intrinsic_store_ssbo)(struct qsc_context *, pyr_intrinsic_instr *);
   struct qsc_instr *(*emit_intrinsic_atomic_ssbo)(struct qsc_context *, pyr_intrinsic_instr *);
   void (*emit_intrinsic_load_image)(struct qsc_context *, pyr_intrinsic_instr *, struct qsc_instr **);
   void (*emit_intrinsic_store_image)(struct qsc_context *, pyr_intrinsic_instr *);
   struct qsc_instr *(*emit_intrinsic_atomic_image)(struct qsc_context *, pyr_intrinsic_instr *);
   void (*emit_intrinsic_image_size)(struct qsc_context *, pyr_intrinsic_instr *, struct qsc_instr **);
   void (*emit_intrinsic_load_global)(struct qsc_context *, pyr_intrinsic_instr *, struct qsc_instr **);
   void (*emit_intrinsic_store_global)(struct qsc_context *, pyr_intrinsic_instr *);
   struct qsc_instr *(*emit_intrinsic_atomic_global)(struct qsc_context *, pyr_intrinsic_instr *);
};
extern const struct qsc_context_funcs qsc_a6xx_funcs; /* generation 6 and later */
extern const struct qsc_context_funcs qsc_a4xx_funcs; /* generations 4 and 5 */

/* ij slots: the barycentric pairs in SYSTEM_VALUE_BARYCENTRIC_* order. */
#define QSC_IJ_COUNT 7

struct qsc_def_slot {
   const pyr_def *def;
   struct qsc_instr **value;
};

struct qsc_context {
   struct qsc_compiler *compiler;
   const struct qsc_context_funcs *funcs;
   pyr_shader *s;
   pyr_instr *cur_instr; /* errors are attached to it */
   struct qsc_ir *ir;
   struct qsc_shader_variant *so;
   uint32_t ninputs, noutputs;
   struct qsc_instr **inputs, **outputs;
   struct qsc_block *block;
   struct qsc_instr_builder build;
   struct qsc_block *in_block;
   struct qsc_instr *ij[QSC_IJ_COUNT];
   struct qsc_instr *frag_coord;
   struct qsc_instr *sysvals[SYSTEM_VALUE_MAX]; /* lazily made system values */
   struct hash_table *def_ht;
   struct linear_ctx *def_values; /* the value arrays def_ht maps to; freed with it */
   /* The values by index, below the entry point's count of indices: most
    * look-ups are an array read. A value whose slot another value holds, or
    * past the count, is kept in def_ht instead. */
   struct qsc_def_slot *def_slots;
   uint32_t def_slots_count;
   uint32_t num_arrays;
   uint32_t loop_id;
   uint32_t loop_depth; /* loops around the block being translated */
   struct hash_table *addr0_ht[8]; /* per alignment 1 to 8 */
   struct hash_table *predicate_ht;
   struct hash_table *sel_cond_ht; /* per block: select condition -> its other-width form */
   struct qsc_instr **last_dst;
   uint32_t last_dst_n;
   struct hash_table *block_ht;
   struct hash_table *continue_block_ht;
   uint16_t astc_srgb;
   uint16_t sampler_swizzles[16];
   uint32_t samples;
   uint32_t max_texture_index;
   uint32_t max_texture_prefetch;
   bool error;
};

/* Makes the context and its lowered IR clone for one variant; never fails. */
struct qsc_context *qsc_context_init(struct qsc_compiler *compiler, struct qsc_shader *shader,
                                     struct qsc_shader_variant *variant);
void qsc_context_free(struct qsc_context *ctx);
/* Logs the one error line of a refused compile, naming the stage, the shader
 * and what was refused (with the IR instruction's text when there is one);
 * later refusals in the same compile log nothing. */
void qsc_variant_refuse(const struct qsc_shader_variant *v, const char *instr, const char *format, ...)
   __attribute__((format(printf, 3, 4)));
/* Starts a compile on this thread: nothing refused yet. */
void qsc_refusal_reset(void);
/* Whether the compile of `v` on this thread has logged its refusal. */
bool qsc_refused(const struct qsc_shader_variant *v);
/* Reports a translation error (attached to cur_instr in the logged IR) and
 * marks the context failed. */
void qsc_context_error(struct qsc_context *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* A failed consistency check of the translation: reports and returns from
 * the calling function with `ret`. */
#define qsc_compile_assert(ctx, cond, ...)                                    \
   do {                                                                     \
      if (!(cond)) {                                                        \
         qsc_context_error((ctx), "failed assert: " #cond "\n");            \
         return __VA_ARGS__;                                                \
      }                                                                     \
   } while (0)

/* The SSA value map: one back-end instruction per scalar component. */
struct qsc_instr **qsc_get_dst_ssa(struct qsc_context *ctx, pyr_def *def, unsigned n);
struct qsc_instr **qsc_get_def(struct qsc_context *ctx, pyr_def *def, unsigned n);
void qsc_put_def(struct qsc_context *ctx, pyr_def *def);
/* The value arrays of a translated value, or null before its translation. */
struct qsc_instr **qsc_find_def(struct qsc_context *ctx, const pyr_def *def);
struct qsc_instr *const *qsc_get_src_maybe_shared(struct qsc_context *ctx, pyr_src *src);
struct qsc_instr *const *qsc_get_src_shared(struct qsc_context *ctx, pyr_src *src, bool shared);
static inline struct qsc_instr *const *qsc_get_src(struct qsc_context *ctx, pyr_src *src)
{
   return qsc_get_src_shared(ctx, src, false);
}

/* A move into a0.x of src × align, cached per (align, src). */
struct qsc_instr *qsc_get_addr0(struct qsc_context *ctx, struct qsc_instr *src, unsigned align);
/* A predicate true where src is non-zero, cached per condition. */
struct qsc_instr *qsc_get_predicate(struct qsc_context *ctx, struct qsc_instr *src);

struct qsc_array *qsc_declare_array(struct qsc_context *ctx, pyr_intrinsic_instr *decl);
struct qsc_array *qsc_get_array(struct qsc_context *ctx, pyr_def *reg);
struct qsc_instr *qsc_create_array_load(struct qsc_context *ctx, struct qsc_array *arr, int n,
                                        struct qsc_instr *address);
void qsc_create_array_store(struct qsc_context *ctx, struct qsc_array *arr, int n, struct qsc_instr *src,
                            struct qsc_instr *address);

/* Splits an access's offset into a register base and an immediate of
 * offset_bits bits. */
void qsc_lower_imm_offset(struct qsc_context *ctx, pyr_intrinsic_instr *intr, pyr_src *offset_src,
                          unsigned offset_bits, struct qsc_instr **base, unsigned *imm_offset);
