/* Shared by the assembler's scanner, parser driver and generated tables. */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_asm_tables.h"
#include "zelphi/qsc/qsc_parser.h"
#include "zelphi/qsc/qsc_shader.h"

/* Only a pointer to the table is kept below, so the incomplete type is enough. */
struct hash_table;

/* The value that goes with a token or a grammar symbol. The members are separate and not a union,
   so setting one leaves the others as they were, and a reader has to pick the member that fits the
   token. u64 holds the full unsigned range, which num cannot. */
struct qsc_asm_val {
   int64_t num;
   double flt;
   uint64_t u64;
   const char *str;
};

/* State of one assembly run, passed to the scanner, the error reporters and the actions alike.
   Nothing here is global, so what one call leaves for a later one has to be kept in this struct. */
struct qsc_asm_state {
   struct qsc_shader_variant *variant;
   struct qsc_asm_record *record;
   struct qsc_ir *ir;
   struct qsc_block *block;
   struct qsc_instr *instr;
   uint32_t ip;
   uint32_t pend_flags, pend_repeat, pend_nop;
   uint32_t pend_reg_flags, pend_wrmask;
   struct hash_table *labels;
   void *scratch;
   bool full_nop, full_sync;
   bool failed;
   uint32_t alias_type;
   int cur_buf;
   /* Has room for 64 entries, so print_count may be used as an index only while it is below 64. */
   uint32_t print_regs[64];
   uint32_t print_count;

   /* scanner */
   FILE *in;
   char *buf;        /* the current line */
   /* buf_len, buf_cap and buf_pos are offsets and sizes, not pointers, so they stay valid if the
      line buffer is reallocated. */
   size_t buf_len, buf_cap, buf_pos;
   char *line_text;  /* the line for messages */
   unsigned line;
   bool eof;
};

/* Generated tables. */
extern const unsigned char qsc_asm_char_class[256];
/* In C++ a const object at namespace scope is local to its file unless an extern declaration was
   seen first. The source that defines these tables therefore has to include this header, or
   linking fails. */
extern const unsigned qsc_asm_num_classes;
/* The row width is part of the type and must match the generated data. The number of rows is left
   open, so sizeof cannot be used on it here. */
extern const short qsc_asm_dfa[][QSC_ASM_DFA_COLUMNS];
extern const short qsc_asm_dfa_accept[];
extern const unsigned qsc_asm_num_terms;
extern const char *const qsc_asm_term_names[];
extern const unsigned qsc_asm_action_index[];
extern const short qsc_asm_actions[][2];
extern const unsigned qsc_asm_goto_index[];
extern const unsigned short qsc_asm_gotos[][2];
extern const unsigned short qsc_asm_rule_lhs[];
extern const unsigned char qsc_asm_rule_len[];
extern const unsigned qsc_asm_num_rules;
void qsc_asm_reduce(struct qsc_asm_state *st, unsigned rule, struct qsc_asm_val *yyv, struct qsc_asm_val *yylhs);

/* Scanner: the next token (0 at the end) and its value. */
int qsc_asm_lex(struct qsc_asm_state *st, struct qsc_asm_val *val);

/* Reports "error at line %d: %s" with the current line. */
void asm_error(struct qsc_asm_state *st, const char *msg);
/* The same line format without the input line; the parse goes on. */
void asm_report(struct qsc_asm_state *st, const char *msg);

/* Both return raw bits rather than a number: 1.0 is 0x3f800000 as a 32-bit float and 0x3c00 as a
   16-bit one. */
uint32_t asm_f32_bits(double v);
uint32_t asm_f16_bits(double v);

/* Actions. */
void asm_init(struct qsc_asm_state *st);
/* Operands arrive as int64_t, the type of qsc_asm_val.num, so no narrowing takes place at the
   call. */
void asm_localsize(struct qsc_asm_state *st, int64_t x, int64_t y, int64_t z);
void asm_const4(struct qsc_asm_state *st, int64_t reg, int64_t a, int64_t b, int64_t c, int64_t d);
void asm_buf_begin(struct qsc_asm_state *st, uint32_t kind);
void asm_buf_reg(struct qsc_asm_state *st, int64_t reg);
void asm_buf_value(struct qsc_asm_state *st, int64_t v);
void asm_buf_end(struct qsc_asm_state *st, int64_t size);
void asm_sysval_input(struct qsc_asm_state *st, uint32_t sysval, int64_t reg);
void asm_numwg(struct qsc_asm_state *st, int64_t reg);
void asm_label(struct qsc_asm_state *st, const char *name);
void asm_raw(struct qsc_asm_state *st, uint64_t word);
void asm_print_reg(struct qsc_asm_state *st, int64_t reg);
void asm_print(struct qsc_asm_state *st, int64_t reg, int64_t count);
struct qsc_instr *asm_new(struct qsc_asm_state *st, uint32_t opc);
void asm_dst(struct qsc_asm_state *st, int64_t value, uint32_t flags);
void asm_src(struct qsc_asm_state *st, int64_t value, uint32_t flags);
void asm_rel_dst(struct qsc_asm_state *st, uint32_t flags, int64_t offset);
void asm_rel_src(struct qsc_asm_state *st, uint32_t flags, int64_t offset);
void asm_imm(struct qsc_asm_state *st, uint32_t value, uint32_t flags);
void asm_c1_imm(struct qsc_asm_state *st, uint32_t value, bool half);
void asm_types(struct qsc_asm_state *st, int64_t pair);
void asm_mova(struct qsc_asm_state *st, uint32_t type, int64_t uniform);
void asm_movmsk(struct qsc_asm_state *st, int64_t w);
void asm_tex_end(struct qsc_asm_state *st);
void asm_isam_v(struct qsc_asm_state *st);
void asm_isam_offset(struct qsc_asm_state *st, int64_t offset);
void asm_placeholder_dst(struct qsc_asm_state *st);
void asm_old_offset(struct qsc_asm_state *st, unsigned form, int64_t shift, int64_t src2_shift, int64_t off);
void asm_bindless_end(struct qsc_asm_state *st);
void asm_bindless_offset(struct qsc_asm_state *st, int64_t offset);
void asm_ldc_end(struct qsc_asm_state *st, int64_t comp_offset, int64_t immed);
