/*
 * Variant statistics, register footprint and wave limits.
 *
 * The statistics record is persisted with the variant as it lies in memory,
 * so its layout is fixed (checked below).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct qsc_compiler;
struct qsc_shader_variant;

struct qsc_variant_info {
   uint32_t code_bytes;          /* padded instruction count x 8 (+ constants) */
   uint32_t large_consts_offset; /* set by the assembly step */
   uint16_t code_dwords;
   uint16_t instr_total;         /* issue slots outside the preamble */
   uint16_t preamble_instr_total;
   uint16_t nop_total;
   uint16_t mov_total;
   uint16_t cov_total;
   uint16_t loop_total;
   uint16_t stp_components;
   uint16_t ldp_components;
   int8_t top_full_reg;          /* -1 when none */
   int8_t top_half_reg;
   uint32_t highest_const;       /* set by the assembly step */
   uint8_t wave_limit;
   uint8_t wave_threads;
   uint8_t wide_waves;
   uint8_t wide_private_access;
   uint8_t early_preamble;
   uint8_t pad37;
   uint16_t ss_total;
   uint16_t sy_total;
   uint16_t ss_stall_cycles;
   uint16_t sy_stall_cycles;
   uint16_t last_ei_fetch;
   uint16_t last_helper_use;
   uint16_t cat_totals[8];
   uint16_t pad66;
   uint32_t reserved;
};

static_assert(offsetof(qsc_variant_info, instr_total) == 10, "layout");
static_assert(offsetof(qsc_variant_info, top_full_reg) == 26, "layout");
static_assert(offsetof(qsc_variant_info, highest_const) == 28, "layout");
static_assert(offsetof(qsc_variant_info, wave_limit) == 32, "layout");
static_assert(offsetof(qsc_variant_info, early_preamble) == 36, "layout");
static_assert(offsetof(qsc_variant_info, ss_total) == 38, "layout");
static_assert(offsetof(qsc_variant_info, last_helper_use) == 48, "layout");
static_assert(offsetof(qsc_variant_info, cat_totals) == 50, "layout");

/* Fills v->stats (and v->instrlen) from the variant's back-end IR. False, with
 * the reason logged, when the variant cannot run: a compute shader whose
 * workgroup cannot be resident at once. The caller fails the variant. */
bool qsc_collect_info(struct qsc_shader_variant *v);

/* Whether the variant runs with the doubled wave size for a footprint of
 * regs full registers. */
bool qsc_should_double_threadsize(struct qsc_shader_variant *v, unsigned regs);

/* Waves per core allowed by everything but registers; 0 (logged) when a
 * compute shader's needs cannot be met. */
unsigned qsc_get_reg_independent_max_waves(struct qsc_shader_variant *v, bool double_threadsize);

/* Waves per core allowed by a footprint of regs full registers. */
unsigned qsc_get_reg_dependent_max_waves(const struct qsc_compiler *compiler, unsigned regs,
                                         bool double_threadsize);
