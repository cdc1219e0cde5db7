/*
 * Translations of memory, image, input/output, barrier and texture-source
 * intrinsics into back-end instructions. Each reads its sources through the
 * context's value map and builds at the context's cursor; a failed check
 * reports through qsc_context_error and leaves the compile failed.
 */
#pragma once

#include "zelphi/qsc/qsc_context.h"

struct qsc_shader_variant;


void qsc_ibo_mapping_init(struct qsc_ibo_mapping *mapping, unsigned num_textures);
unsigned qsc_ssbo_to_tex(struct qsc_ibo_mapping *mapping, unsigned ssbo);
unsigned qsc_image_to_tex(struct qsc_ibo_mapping *mapping, unsigned image);
struct qsc_instr *qsc_ssbo_to_ibo(struct qsc_context *ctx, pyr_src src);
struct qsc_instr *qsc_image_to_ibo(struct qsc_context *ctx, pyr_src src);
unsigned qsc_get_image_coords(const pyr_intrinsic_instr *intr, unsigned *flags);
uint32_t qsc_get_type_for_image_intrinsic(const pyr_intrinsic_instr *intr);
unsigned qsc_get_num_components_for_image_format(unsigned format);

/* Constant-buffer and uniform loads. */
void emit_intrinsic_load_ubo(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_load_ubo_ldc(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_copy_ubo_to_uniform(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
void emit_intrinsic_copy_global_to_uniform(struct qsc_context *ctx, pyr_intrinsic_instr *intr);

/* Storage, shared, scratch and global memory. */
void emit_intrinsic_load_ssbo(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_load_uav(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_ssbo_size(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_load_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_store_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
struct qsc_instr *emit_intrinsic_atomic_shared(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
void emit_intrinsic_load_shared_qsc(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_store_shared_qsc(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
void emit_intrinsic_load_scratch(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_store_scratch(struct qsc_context *ctx, pyr_intrinsic_instr *intr);

/* (base, signed 13-bit immediate) of a scratch offset. */
struct qsc_instr *stp_ldp_offset(struct qsc_context *ctx, pyr_src *offset, int32_t *imm);
/* The offset form of a global access: register (or null), shift, immediate. */
struct qsc_global_offset {
   struct qsc_instr *reg;
   unsigned shift;
   int32_t imm;
};
struct qsc_global_offset ldg_stg_offset(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
/* The uint type of a global access (or of shared and scratch when `local`). */
uint32_t qsc_uint_type(unsigned bit_size, bool local);
/* The atomic opcode of an IR atomic op for one family (0 shared, 1 .b, 2 .s,
 * 3 .g) and its type; false for an op the table lacks. */
bool qsc_atomic_opc(unsigned atomic_op, unsigned family, uint32_t *opc, uint32_t *type);

/* The per-generation operations. */
typedef void (*qsc_emit_dst_fn)(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
typedef void (*qsc_emit_fn)(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
typedef struct qsc_instr *(*qsc_emit_value_fn)(struct qsc_context *ctx, pyr_intrinsic_instr *intr);

/* Shader inputs and outputs. */
void setup_input(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
void setup_output(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
struct qsc_instr *const *get_frag_coord(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
struct qsc_instr *get_barycentric(struct qsc_context *ctx, unsigned kind);
#define QSC_MAX_IO_TABLE 34

/* Barriers and other intrinsics. */
void emit_intrinsic_barrier(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
struct qsc_instr *emit_intrinsic_brcst_active(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
uint32_t get_reduce_identity(pyr_op op, unsigned bit_size);
void emit_ray_intersection(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
void emit_intrinsic_convert_alu_types(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
/* The value flowing into phi from block (a new phi for blocks the back end
 * made), or null. */
struct qsc_instr *read_phi_src(struct qsc_context *ctx, struct qsc_block *block, struct qsc_instr *phi,
                               pyr_phi_instr *pyr_phi);

/* Texture and sampler sources. */
struct tex_src_info {
   uint32_t tex_base, samp_base, tex_idx, samp_idx, base, a1_val, flags;
   struct qsc_instr *samp_tex;
};
struct tex_src_info get_tex_samp_tex_src(struct qsc_context *ctx, pyr_tex_instr *tex);
struct tex_src_info get_bindless_samp_src(struct qsc_context *ctx, pyr_src *tex, pyr_src *samp, pyr_src *tex2,
                                          pyr_src *ref_samp);
