/*
 * Typed instruction builders: each makes its instruction at the builder's
 * cursor with SSA destinations (unassigned register) and SSA sources carrying
 * the source value's half and shared flags. The per-opcode families are
 * generated from qsc_builders.txt (qsc_builders_gen.h); the ones with
 * decisions of their own are here.
 */
#pragma once

#include "compiler/pyr/pyr.h"
#include "zelphi/qsc/qsc.h"

struct qsc_context;

enum qsc_shared_rule : uint32_t {
   QSC_SHARED_ALL = 0,    /* shared when every source is */
   QSC_SHARED_NEVER = 1,
   QSC_SHARED_ALWAYS = 2,
};

/* One instruction of opc with nsrc sources (flags[i] ORed into source i when
 * flags is given) and one destination, with room for ndst. */
struct qsc_instr *qsc_build_one(struct qsc_instr_builder *b, uint32_t opc, unsigned ndst, unsigned nsrc,
                                struct qsc_instr *const *srcs, const unsigned *flags, uint32_t shared);
/* n instructions of opc from the i-th members of the source groups, linked
 * as one repeat group. */
struct qsc_instr_rpt qsc_build_rpt(struct qsc_instr_builder *b, uint32_t opc, unsigned n, unsigned nsrc,
                                   const struct qsc_instr_rpt *srcs, const unsigned *flags, uint32_t shared);

/* A move converting src_type to dst_type (types 0 to 7). */
struct qsc_instr *qsc_COV(struct qsc_instr_builder *b, struct qsc_instr *src, uint32_t src_type,
                          uint32_t dst_type);
struct qsc_instr_rpt qsc_COV_rpt(struct qsc_instr_builder *b, unsigned n, struct qsc_instr_rpt src,
                                 uint32_t src_type, uint32_t dst_type);
struct qsc_instr_rpt qsc_MOV_rpt(struct qsc_instr_builder *b, unsigned n, struct qsc_instr_rpt src, uint32_t type);
struct qsc_instr *qsc_BALLOT_MACRO(struct qsc_instr_builder *b, struct qsc_instr *cond, unsigned n);
struct qsc_instr *qsc_MOVMSK(struct qsc_instr_builder *b, unsigned n);

/* One immediate move held n times (not linked as a group). */
struct qsc_instr_rpt create_immed_shared_rpt(struct qsc_instr_builder *b, unsigned n, uint32_t value, bool shared);
struct qsc_instr_rpt create_immed_typed_shared_rpt(struct qsc_instr_builder *b, unsigned n, uint32_t value,
                                                   uint32_t type, bool shared);
/* A move from constant-file component n. */
struct qsc_instr *create_uniform(struct qsc_instr_builder *b, unsigned n);
struct qsc_instr *create_driver_param(struct qsc_context *ctx, unsigned dp);

/* The cov sequence of IR conversion op from a value of src_bits bits. */
struct qsc_instr_rpt create_cov(struct qsc_context *ctx, unsigned n, struct qsc_instr_rpt src, unsigned src_bits,
                                pyr_op op);
struct qsc_instr_rpt resize_shift_amount(struct qsc_context *ctx, unsigned n, struct qsc_instr_rpt src,
                                         unsigned bit_size);
struct qsc_instr *apply_mov_half_shared_quirk(struct qsc_context *ctx, struct qsc_instr *src, struct qsc_instr *mov);

/* 4x8-bit dot products into dst[0]. */
void emit_alu_dot_4x8_as_dp4acc(struct qsc_context *ctx, pyr_alu_instr *alu, struct qsc_instr **dst,
                                struct qsc_instr *const *src);
void emit_alu_dot_4x8_as_dp2acc(struct qsc_context *ctx, pyr_alu_instr *alu, struct qsc_instr **dst,
                                struct qsc_instr *const *src);

/* Whether the sat flag can replace a clamp on every one of the n. */
bool all_sat_compatible(struct qsc_instr *const *instrs, unsigned n);
bool is_unique_use(pyr_src *src);
bool pyr_src_as_bool(pyr_src src);
