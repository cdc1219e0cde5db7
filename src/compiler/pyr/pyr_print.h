// The IR text form: whole shaders (to a stream, a string or the log) and
// single instructions. People and tools diff this text, so its line forms are
// stable.
#pragma once

#include <cstdio>

#include "compiler/pyr/pyr.h"
#include "util/log.h"

// Renumbers every body's values, prints, flushes.
void pyr_print_shader(pyr_shader *shader, FILE *fp);
// The print itself. `annotations` maps instructions and variables to a text
// printed after them; printed entries are removed. With
// `gather_debug_positions` every debug record takes its instruction's byte
// offset in the text and values print as ssa_N.
void _pyr_print_shader_annotated(pyr_shader *shader, FILE *fp, hash_table *annotations,
                                 bool gather_debug_positions);
// The text under `mem_ctx` (empty when no memory stream can be opened).
char *pyr_shader_as_str(pyr_shader *shader, void *mem_ctx);
char *pyr_shader_as_str_annotated(pyr_shader *shader, hash_table *annotations, void *mem_ctx);
void pyr_log_shader_annotated_tagged(zuna_log_level level, const char *tag, pyr_shader *shader,
                                     hash_table *annotations);
static inline void pyr_log_shader(pyr_shader *shader)
{
  pyr_log_shader_annotated_tagged(ZUNA_LOG_INFO, "ZUNA", shader, nullptr);
}

void pyr_print_instr(const pyr_instr *instr, FILE *fp);
char *pyr_instr_as_str(const pyr_instr *instr, void *mem_ctx);

// Marks, per value index, values used as floats and values used as integers.
// Either set may be null; each holds BITSET_WORDS(impl->ssa_alloc) words.
void pyr_gather_types(pyr_function_impl *impl, uint32_t *float_types, uint32_t *int_types);

void print_fp_math_ctrl(unsigned flags, FILE *fp);
// "label: runs\n" of the set bits (as 0-3,5), nothing for an empty mask.
void print_nz_x64(FILE *fp, const char *label, uint64_t mask);
