/*
 * Instruction translation from the IR into back-end instructions: the small
 * builders every emitter shares, the ALU, texture and intrinsic translations
 * and the per-instruction dispatch. Everything builds at the context's cursor
 * and reports failures through qsc_context_error.
 */
#pragma once

#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_emit.h"
#include "zelphi/qsc/qsc_shader.h"

struct qsc_shader_variant;

/* ------------------------------------------------------------------ helpers */

/* The register flags of a value of type t: half for f16, u16, s16 and u8. */
unsigned qsc_type_flags(uint32_t type);
/* The unsigned type of a bit size: u16 for 1 and 16 bits, u8, u32 for 32 and 64. */
uint32_t type_uint_size(unsigned bit_size);

/* The translation's immediates: types take the flags of qsc_type_flags (u8
 * is half here, unlike the IR's own three-operand builder). */
struct qsc_instr *create_immed_typed_shared(struct qsc_instr_builder *b, uint32_t value, uint32_t type, bool shared);
struct qsc_instr *create_immed(struct qsc_instr_builder *b, uint32_t value);
struct qsc_instr *create_immed_typed(struct qsc_instr_builder *b, uint32_t value, uint32_t type);
struct qsc_instr *create_immed_shared(struct qsc_instr_builder *b, uint32_t value, bool shared);

/* An input meta-instruction of the context's input block (no system value,
 * input index left to the caller), listed in the IR's inputs. */
struct qsc_instr *create_input(struct qsc_context *ctx, unsigned compmask);
/* create_input registered as the next entry of the variant's input table; null
 * (with a translation error, nothing written) when the table is full. */
struct qsc_instr *create_sysval_input(struct qsc_context *ctx, unsigned sysval, unsigned compmask);

/* Register ids of an output (half register in bit 8) and of a system-value
 * input; 252 when absent. */
unsigned qsc_find_output_regid(const struct qsc_shader_variant *so, unsigned slot);
unsigned qsc_find_sysval_regid(const struct qsc_shader_variant *so, unsigned sysval);

/* The bindless_resource_qsc intrinsic a source comes from, or null. */
pyr_intrinsic_instr *qsc_bindless_resource(pyr_src src);
void qsc_handle_nonuniform(struct qsc_instr *instr, const pyr_intrinsic_instr *intr);
/* Marks a category-6 access of a bindless resource; whether it was one. */
bool qsc_handle_bindless_cat6(struct qsc_instr *instr, pyr_src src);

/* The variant's input and output tables, the pointers aimed at them. */
static inline struct qsc_variant_io *qsc_variant_input_table(struct qsc_shader_variant *so)
{
   so->inputs = so->input_regs;
   return so->input_regs;
}
static inline struct qsc_variant_io *qsc_variant_output_table(struct qsc_shader_variant *so)
{
   so->outputs = so->output_regs;
   return so->output_regs;
}

/* --------------------------------------------------------------- dispatch */

void emit_instr(struct qsc_context *ctx, pyr_instr *instr);
void emit_alu(struct qsc_context *ctx, pyr_alu_instr *alu);
void emit_intrinsic(struct qsc_context *ctx, pyr_intrinsic_instr *intr);
void emit_tex(struct qsc_context *ctx, pyr_tex_instr *tex);

/* ------------------------------------------------------------ control flow */

/* The back-end block of an IR block, made on first mention. */
struct qsc_block *qsc_get_block(struct qsc_context *ctx, pyr_block *pb);
/* Translates a body list, and one block appended to the program. */
void emit_cf_list(struct qsc_context *ctx, pyr_list *list);
void emit_block(struct qsc_context *ctx, pyr_block *pb);
/* Whether a block is small and free of fiber-dependent work, so that an if
 * around it may run it under a predicate instead of branching. */
bool block_can_be_predicated(pyr_block *pb);

/* ------------------------------------------------------- variant results */

/* Renumbers the fragment input locations densely (generations before 6). */
void qsc_pack_inlocs(struct qsc_context *ctx);
/* Allocated registers into the input and output tables; clip and cull masks
 * reduced to the outputs that exist. */
void qsc_collect_io_regs(struct qsc_context *ctx);
/* The generation-4 alternate texture slots of sRGB samples and gathers. */
void qsc_fixup_alt_tex(struct qsc_context *ctx);
/* Prefetch records, fragment flags, constant length, system-value registers. */
void qsc_record_results(struct qsc_context *ctx);
/* Logs msg and prints the IR when optimization messages are asked for. */
struct qsc_ir *qsc_debug_print(struct qsc_ir *ir, const char *msg);

/* Forgets what the ALU translation cached for the block that ends. */
void qsc_end_block_caches(struct qsc_context *ctx);

/* --------------------------------------------------------------- textures */

struct qsc_instr *qsc_SAM(struct qsc_instr_builder *b, uint32_t opc, uint32_t type, unsigned wrmask, unsigned flags,
                          struct qsc_instr *samp_tex, struct qsc_instr *src0, struct qsc_instr *src1);
struct qsc_instr *emit_sam(struct qsc_context *ctx, uint32_t opc, struct tex_src_info info, uint32_t type,
                           unsigned wrmask, struct qsc_instr *src0, struct qsc_instr *src1);
/* The texture/sampler record of an image (image) or storage buffer. */
struct tex_src_info get_image_ssbo_samp_tex_src(struct qsc_context *ctx, pyr_src *src, bool image);
void emit_tex_info(struct qsc_context *ctx, pyr_tex_instr *tex, unsigned idx);
void emit_intrinsic_image_size_tex(struct qsc_context *ctx, pyr_intrinsic_instr *intr, struct qsc_instr **dst);
