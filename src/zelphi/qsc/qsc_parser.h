/* The assembler: back-end assembly text (the disassembler's syntax plus
 * header lines) to the back-end IR of a variant. */
#pragma once

#include <stdint.h>
#include <stdio.h>

struct qsc_ir;
struct qsc_shader_variant;

#define QSC_ASM_MAX_BUFS 4

/* What the header lines describe beyond the variant; zeroed by the caller,
 * which frees the initial-value arrays. */
struct qsc_asm_record {
   uint32_t num_bufs;
   uint32_t buf_kind[QSC_ASM_MAX_BUFS]; /* 0 buffer, 1 uniform buffer */
   uint32_t buf_size[QSC_ASM_MAX_BUFS]; /* dwords */
   uint32_t buf_addr_reg[QSC_ASM_MAX_BUFS]; /* constant register, component-granular */
   uint32_t *buf_init[QSC_ASM_MAX_BUFS];  /* calloc'ed, size dwords */
   uint32_t buf_init_count[QSC_ASM_MAX_BUFS];
   uint64_t print_buffer_iova;
   uint32_t numwg_reg;
   uint32_t wgid_reg;
};

/* Parses the text of f into the variant's back-end IR (also stored in
 * variant->backend_ir). Null, with the reason on standard error, when the text
 * does not parse or names an unknown label. One parse at a time per process. */
struct qsc_ir *qsc_parse(struct qsc_shader_variant *variant, struct qsc_asm_record *record, FILE *f);
