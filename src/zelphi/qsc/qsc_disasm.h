/* The listing of a variant: constant layout, UBO ranges, inputs, prefetches
 * and immediates, its disassembly, its registers and its statistics. */
#pragma once

#include <stdint.h>
#include <stdio.h>

struct qsc_shader_variant;

/* Writes the listing of code (the variant's machine code) to out; raw
 * prefixes each instruction with its index and words. */
void qsc_shader_disasm_options(const struct qsc_shader_variant *v, const uint32_t *code, FILE *out, bool raw);

/* Logs the disassembly of the variant's code at error level, each 64-bit
 * instruction flagged "!!" where marks (one byte per instruction) is set. */
void validate_print_disasm(const struct qsc_shader_variant *v, const uint8_t *marks);
