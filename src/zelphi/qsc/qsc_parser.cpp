/* The assembler: the LALR(1) parse engine over the generated tables and the
 * actions that build the back-end IR. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/half_float.h"
#include "util/hash_table.h"
#include "util/ralloc.h"
#include "util/simple_mtx.h"
#include "zelphi/qsc/qsc_asm_impl.h"
#include "zelphi/qsc/qsc_compiler.h"

/* The scanner and parser state is one per process. */
static simple_mtx_t asm_lock = SIMPLE_MTX_INITIALIZER;

// Operand room given to each instruction by make; add_reg refuses anything beyond it.
static const unsigned SRC_SLOTS = 6, DST_SLOTS = 4;
// Counted in stack entries. Doubling runs 200, 400 and so on to 6400, and the last step is cut to
// 10000.
static const size_t STACK_START = 200, STACK_MAX = 10000;

// Marks the parse as failed but does not stop it: later actions still run, and qsc_parse throws
// the IR away at the end. It can be called before a line has been read, when line_text is still
// null.
void asm_error(struct qsc_asm_state *st, const char *msg)
{
   std::string line = st->line_text ? st->line_text : "";
   while (!line.empty() && line.back() == '\n')
      line.pop_back();
   fprintf(stderr, "error at line %u: %s\n%s\n", st->line, msg, line.c_str());
   st->failed = true;
}

// Unlike asm_error this leaves st->failed alone, so the message by itself does not make qsc_parse
// return NULL.
void asm_report(struct qsc_asm_state *st, const char *msg)
{
   fprintf(stderr, "error at line %u: %s\n", st->line, msg);
}

uint32_t asm_f32_bits(double v)
{
   // The value is first rounded to single precision and then its bits are copied, not converted:
   // 1.0 gives 0x3f800000.
   float f = (float)v;
   uint32_t u;
   memcpy(&u, &f, 4);
   return u;
}

uint32_t asm_f16_bits(double v)
{
   return _zuna_float_to_half((float)v);
}

/* ------------------------------------------------------------- headers */

void asm_init(struct qsc_asm_state *st)
{
   // This has to run before any action that creates instructions, labels or buffers. The IR is
   // also published in the variant, and qsc_parse returns it from there. All instructions go into
   // the single block made here.
   st->ir = qsc_create(st->variant->compiler, st->variant);
   st->variant->backend_ir = st->ir;
   st->block = qsc_block_create(st->ir);
   qsc_list_add_tail(&st->block->node, &st->ir->blocks);
   st->ip = 0;
   st->labels = _zuna_hash_table_create(st->variant, _zuna_hash_string, _zuna_key_string_equal);
   // The state starts zeroed, and 0 is a valid buffer index, so "no open buffer" has to be set
   // explicitly.
   st->cur_buf = -1;
}

void asm_localsize(struct qsc_asm_state *st, int64_t x, int64_t y, int64_t z)
{
   st->variant->workgroup_size[0] = (uint16_t)x;
   st->variant->workgroup_size[1] = (uint16_t)y;
   st->variant->workgroup_size[2] = (uint16_t)z;
}

/* Four dwords at the vec4 of constant register value reg (token value). */
static void write_const(struct qsc_asm_state *st, int64_t reg, const uint32_t v[4])
{
   struct qsc_shader_variant *var = st->variant;
   // Drops the half bit and rounds down to the start of the vec4: c2.y has the token value 18, so
   // 18 >> 1 = 9 and idx = 8, which writes dwords 8 to 11.
   uint32_t idx = (uint32_t)((reg >> 1) / 4) * 4;
   if (var->imm_used < idx + 4) {
      if (var->imm_capacity < idx + 4) {
         uint32_t *n = reralloc(var, var->imms, uint32_t, idx + 4);
         if (!n) {
            asm_error(st, "memory exhausted");
            return;
         }
         var->imms = n;
         var->imm_capacity = idx + 4;
      }
      // Dwords skipped between the old end and this vec4 get a fixed pattern, so none is left
      // uninitialized. A first write to c2 fills dwords 0 to 7, then sets imm_used to 12 and
      // constlen to at least 3.
      for (uint32_t k = var->imm_used; k < idx; k++)
         var->imms[k] = 0xd0d0d0d0u;
      var->imm_used = idx + 4;
      if (var->constlen < (idx + 4) / 4)
         var->constlen = (idx + 4) / 4;
   }
   memcpy(&var->imms[idx], v, 16);
}

void asm_const4(struct qsc_asm_state *st, int64_t reg, int64_t a, int64_t b, int64_t c, int64_t d)
{
   const uint32_t v[4] = {(uint32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d};
   write_const(st, reg, v);
}

// Opens a buffer for the actions that follow. asm_buf_reg, asm_buf_value and asm_buf_end work on
// cur_buf and do nothing while it is -1, so a refused buffer is skipped whole.
void asm_buf_begin(struct qsc_asm_state *st, uint32_t kind)
{
   struct qsc_asm_record *r = st->record;
   /* the record has room for four buffers: a fifth is refused */
   if (r->num_bufs >= QSC_ASM_MAX_BUFS) {
      asm_error(st, "too many buffers");
      st->cur_buf = -1;
      return;
   }
   st->cur_buf = (int)r->num_bufs++;
   r->buf_kind[st->cur_buf] = kind;
}

void asm_buf_reg(struct qsc_asm_state *st, int64_t reg)
{
   if (st->cur_buf < 0)
      return;
   // The record keeps the plain register number, without the half bit. The zeros written below
   // also extend imms and constlen to cover that vec4.
   st->record->buf_addr_reg[st->cur_buf] = (uint32_t)(reg >> 1);
   const uint32_t zero[4] = {};
   write_const(st, reg, zero);
}

/* Values come before the size is known to the action: the size is read from
 * the header's first value, kept in buf_size by asm_buf_value's caller. */
void asm_buf_value(struct qsc_asm_state *st, int64_t v)
{
   if (st->cur_buf < 0)
      return;
   struct qsc_asm_record *r = st->record;
   int b = st->cur_buf;
   uint32_t *init = r->buf_init[b];
   uint32_t n = r->buf_init_count[b];
   /* grown as values arrive; trimmed or padded to the size at the end */
   uint32_t *ni = (uint32_t *)realloc(init, (n + 1) * 4);
   // On failure the old array is still valid and still held by the record, since buf_init is only
   // replaced after this check.
   if (!ni) {
      asm_error(st, "memory exhausted");
      return;
   }
   ni[n] = (uint32_t)v;
   r->buf_init[b] = ni;
   r->buf_init_count[b] = n + 1;
}

void asm_buf_end(struct qsc_asm_state *st, int64_t size)
{
   if (st->cur_buf < 0)
      return;
   struct qsc_asm_record *r = st->record;
   int b = st->cur_buf;
   r->buf_size[b] = (uint32_t)size;
   // A buffer without initial values keeps a null buf_init. Otherwise a size of 4 with the values
   // 1 and 2 becomes 1, 2, 0, 0, while buf_init_count stays 2.
   if (r->buf_init[b]) {
      /* size x 4 bytes, zeroed beyond the given values; values past the
       * size are an error rather than a write beyond the buffer */
      if (r->buf_init_count[b] > r->buf_size[b]) {
         asm_error(st, "more initial values than the buffer holds");
         return;
      }
      uint32_t *full = (uint32_t *)calloc(r->buf_size[b] ? r->buf_size[b] : 1, 4);
      if (!full) {
         asm_error(st, "memory exhausted");
         return;
      }
      memcpy(full, r->buf_init[b], r->buf_init_count[b] * 4);
      free(r->buf_init[b]);
      r->buf_init[b] = full;
   }
   st->cur_buf = -1;
}

void asm_sysval_input(struct qsc_asm_state *st, uint32_t sysval, int64_t reg)
{
   struct qsc_shader_variant *v = st->variant;
   // The array is rebuilt one entry longer for each input. The old one is not freed here; it stays
   // with the variant's ralloc context.
   struct qsc_variant_io *io = rzalloc_array(v, struct qsc_variant_io, v->inputs_count + 1);
   if (!io) {
      asm_error(st, "memory exhausted");
      return;
   }
   if (v->inputs_count)
      memcpy(io, v->inputs, v->inputs_count * sizeof(*io));
   struct qsc_variant_io *in = &io[v->inputs_count];
   in->slot = sysval;
   in->regid = (uint8_t)(reg >> 1);
   // Bits 0 to 2: the x, y and z components.
   in->compmask = 7;
   in->sysval = true;
   v->inputs = io;
   v->inputs_count++;
   v->total_in++;
}

void asm_numwg(struct qsc_asm_state *st, int64_t reg)
{
   st->record->numwg_reg = (uint32_t)(reg >> 1);
   if (st->variant->compiler->generation >= 5) {
      const uint32_t zero[4] = {};
      write_const(st, reg, zero);
   }
}

/* ------------------------------------------------------------ instructions */

void asm_label(struct qsc_asm_state *st, const char *name)
{
   // The label stands for the index of the next instruction to be made. If asm_new then puts nops
   // in front of that instruction, a branch to the label lands on the first of them.
   _zuna_hash_table_insert(st->labels, name, (void *)(uintptr_t)st->ip);
}

// Each instruction has to be created through here: ip must stay equal to the position in the
// block, because qsc_parse counts the same way when it resolves branches. The line recorded is the
// scanner's, that of the last token read.
static struct qsc_instr *make(struct qsc_asm_state *st, uint32_t opc)
{
   struct qsc_instr *i = qsc_instr_create_at_end(st->block, opc, DST_SLOTS, SRC_SLOTS);
   i->line = (int32_t)st->line;
   st->ip++;
   return i;
}

struct qsc_instr *asm_new(struct qsc_asm_state *st, uint32_t opc)
{
   // The extra nops come from make rather than asm_new, so they neither recurse nor use up the
   // pending prefixes meant for the real instruction.
   if (st->full_nop)
      make(st, OPC_NOP)->repeat = 5;
   if (st->full_sync)
      make(st, OPC_NOP)->flags = QSC_INSTR_SY | QSC_INSTR_SS;
   struct qsc_instr *i = make(st, opc);
   // Prefixes are parsed before the opcode and wait in the pend fields. They are cleared once
   // taken, or they would leak into the next instruction.
   i->flags = st->pend_flags;
   i->repeat = (uint8_t)st->pend_repeat;
   i->nop = (uint8_t)st->pend_nop;
   st->pend_flags = st->pend_repeat = st->pend_nop = 0;
   /* isam carries the inverted 1D flag unless ".1d" clears it */
   if (opc == OPC_ISAM)
      i->flags |= QSC_INSTR_INV_1D;
   // From here on the operand actions add to this instruction, so asm_new has to come before any
   // of them.
   st->instr = i;
   return i;
}

void asm_raw(struct qsc_asm_state *st, uint64_t word)
{
   asm_new(st, OPC_META_RAW)->raw.value = word;
}

static struct qsc_reg *add_reg(struct qsc_asm_state *st, bool dst, uint32_t num, uint32_t flags)
{
   struct qsc_instr *i = st->instr;
   if (dst ? i->num_dsts >= DST_SLOTS : i->num_srcs >= SRC_SLOTS) {
      asm_error(st, dst ? "too many destinations" : "too many sources");
      /* the operand lands nowhere; the parse fails */
      static struct qsc_reg sink;
      // One shared static is enough because parsing runs under asm_lock. It is cleared each time,
      // since callers write into the register they get back.
      memset(&sink, 0, sizeof(sink));
      return &sink;
   }
   struct qsc_reg *r = dst ? qsc_dst_create(i, num, flags) : qsc_src_create(i, num, flags);
   r->flags |= st->pend_reg_flags;
   // Zero means that no mask was written, and it becomes 1, the single component; a mask of 7 is
   // kept as it is.
   r->wrmask = (uint16_t)(st->pend_wrmask >= 2 ? st->pend_wrmask : 1);
   if (flags & QSC_REG_RELATIV)
      r->size = 1;
   st->pend_reg_flags = st->pend_wrmask = 0;
   return r;
}

void asm_dst(struct qsc_asm_state *st, int64_t value, uint32_t flags)
{
   // Splits the scanner's value: 11 becomes register 5 with the half flag.
   uint32_t f = flags | 0x20 | ((value & 1) ? (uint32_t)QSC_REG_HALF : 0u);
   add_reg(st, true, (uint32_t)(value >> 1), f);
}

void asm_src(struct qsc_asm_state *st, int64_t value, uint32_t flags)
{
   uint32_t f = flags | ((value & 1) ? (uint32_t)QSC_REG_HALF : 0u);
   add_reg(st, false, (uint32_t)(value >> 1), f);
}

void asm_rel_dst(struct qsc_asm_state *st, uint32_t flags, int64_t offset)
{
   // The register number is 0 here; the operand is described by the relative flag and the offset,
   // which is narrowed to 16 bits.
   add_reg(st, true, 0, flags | QSC_REG_RELATIV | 0x20)->array.offset = (int16_t)offset;
}

void asm_rel_src(struct qsc_asm_state *st, uint32_t flags, int64_t offset)
{
   add_reg(st, false, 0, flags | QSC_REG_RELATIV)->array.offset = (int16_t)offset;
}

void asm_imm(struct qsc_asm_state *st, uint32_t value, uint32_t flags)
{
   add_reg(st, false, 0, flags | QSC_REG_IMMED)->uim_val = value;
}

void asm_c1_imm(struct qsc_asm_state *st, uint32_t value, bool half)
{
   // The source type is read from the instruction, so it has to be set before the immediate is
   // added. For a type of 16 bits or less, -1 is stored as 0xffff.
   uint32_t t = st->instr->cat1.from_type;
   if (qsc_type_size(t) <= 16)
      value &= 0xffff;
   asm_imm(st, value, half ? (uint32_t)QSC_REG_HALF : 0u);
}

void asm_types(struct qsc_asm_state *st, int64_t pair)
{
   st->instr->cat1.from_type = (uint32_t)(pair & 0xff);
   st->instr->cat1.to_type = (uint32_t)((pair >> 8) & 0xff);
}

void asm_mova(struct qsc_asm_state *st, uint32_t type, int64_t uniform)
{
   struct qsc_instr *i = asm_new(st, OPC_MOV);
   i->cat1.from_type = i->cat1.to_type = type;
   if (uniform)
      i->flags |= QSC_INSTR_U;
}

void asm_movmsk(struct qsc_asm_state *st, int64_t w)
{
   if (w % 32)
      asm_report(st, "w# must be multiple of 32");
   if (w < 32)
      asm_report(st, "w# must be at least 32");
   struct qsc_instr *i = st->instr;
   // One repeat and one destination component per 32 bits: w = 64 gives repeat 1 and the mask
   // 0b11.
   i->repeat = (uint8_t)(w / 32 - 1);
   if (i->num_dsts)
      i->dsts[0]->wrmask = (uint16_t)((1u << (w / 32)) - 1);
}

void asm_tex_end(struct qsc_asm_state *st)
{
   struct qsc_instr *i = st->instr;
   // Only the S2EN form needs reordering. There the source written last has to come first: a, b, s
   // becomes s, a, b. With A1EN the final source keeps its place and the one before it moves, so
   // a, s, x becomes s, a, x.
   if (!(i->flags & QSC_INSTR_S2EN) || !i->num_srcs)
      return;
   unsigned last = i->num_srcs - 1;
   if ((i->flags & QSC_INSTR_A1EN) && last > 0)
      last--;
   struct qsc_reg *r = i->srcs[last];
   memmove(&i->srcs[1], &i->srcs[0], last * sizeof(i->srcs[0]));
   i->srcs[0] = r;
}

void asm_isam_v(struct qsc_asm_state *st)
{
   if (st->instr->opc != OPC_ISAM)
      asm_error(st, "syntax error, unexpected v");
   st->instr->flags |= QSC_INSTR_V;
}

/* Inserts an immediate as source `at`, moving the later ones up. */
static void insert_imm(struct qsc_asm_state *st, unsigned at, uint32_t value)
{
   struct qsc_instr *i = st->instr;
   // asm_imm can only append, so the immediate is added last and then rotated into place: with at
   // = 1, the sources c, t become c, t, imm and then c, imm, t.
   asm_imm(st, value, 0);
   if (at >= i->num_srcs)
      return;
   struct qsc_reg *imm = i->srcs[i->num_srcs - 1];
   memmove(&i->srcs[at + 1], &i->srcs[at], (i->num_srcs - 1 - at) * sizeof(i->srcs[0]));
   i->srcs[at] = imm;
}

void asm_isam_offset(struct qsc_asm_state *st, int64_t offset)
{
   /* with or without .v: the disassembler prints the offset either way */
   if (st->instr->opc != OPC_ISAM)
      asm_error(st, "syntax error, unexpected +");
   /* the offset follows the coordinate, before what the tail added */
   insert_imm(st, 1, (uint32_t)offset);
   // A zero offset still takes a source slot, but it leaves the flag clear.
   if (offset)
      st->instr->flags |= QSC_INSTR_IMM_OFFSET;
}

void asm_placeholder_dst(struct qsc_asm_state *st)
{
   add_reg(st, true, 0, 0x20);
}

/* The shift of a type in the pre-generation-7 global offset forms. */
static int64_t type_shift(uint32_t type)
{
   return type > 5 ? 0 : (type == 0 || type == 2 || type == 4) ? 1 : 2;
}

void asm_old_offset(struct qsc_asm_state *st, unsigned form, int64_t shift, int64_t src2_shift, int64_t off)
{
   // Refused before any source is added. cat6.type must already be set, as the shift is judged
   // against it.
   if (st->variant->compiler->generation >= 7) {
      asm_error(st, "pre-a7xx global offset syntax");
      return;
   }
   int64_t ts = type_shift(st->instr->cat6.type);
   if (form == 1) {
      // This form stores the shift relative to the type's own: a written 5 with a type shift of 2
      // gives 3, followed by a zero offset. The other form requires the two to be equal. Both add
      // exactly two immediates.
      asm_imm(st, (uint32_t)(shift - ts), 0);
      asm_imm(st, 0, 0);
   } else {
      if (shift != ts)
         asm_error(st, "shift does not match the type");
      asm_imm(st, (uint32_t)src2_shift, 0);
      asm_imm(st, (uint32_t)off, 0);
   }
}

static void swap_srcs(struct qsc_instr *i, unsigned a, unsigned b)
{
   // Missing sources are tolerated, so an instruction with too few operands is left unswapped
   // instead of being read past its end.
   if (a < i->num_srcs && b < i->num_srcs) {
      struct qsc_reg *t = i->srcs[a];
      i->srcs[a] = i->srcs[b];
      i->srcs[b] = t;
   }
}

void asm_bindless_end(struct qsc_asm_state *st)
{
   struct qsc_instr *i = st->instr;
   if (i->opc >= OPC_ATOMIC_B_ADD && i->opc <= OPC_ATOMIC_B_XOR) {
      // Sources a, b, c become c, b, a.
      swap_srcs(i, 0, 2);
   } else if (i->opc == OPC_STIB_B) {
      /* value, coordinate [+ offset], resource: without an offset written
       * the offset source is an immediate 0 */
      if (i->num_srcs == 3)
         insert_imm(st, 2, 0);
      // Value, coordinate, offset, resource becomes resource, coordinate, offset, value. The
      // inserted 0 guarantees the four sources this swap counts on.
      swap_srcs(i, 0, 3);
   } else if (i->opc == OPC_LDIB_B) {
      /* coordinate [+ offset], resource: the same */
      if (i->num_srcs == 2)
         insert_imm(st, 1, 0);
      // Two swaps make a rotation: coordinate, offset, resource first becomes resource, offset,
      // coordinate and then resource, coordinate, offset.
      swap_srcs(i, 0, 2);
      swap_srcs(i, 1, 2);
   }
}

void asm_bindless_offset(struct qsc_asm_state *st, int64_t offset)
{
   // Appended at the current position, so it has to run after the coordinate and before the
   // resource; asm_bindless_end then sees the larger source count and inserts no 0. The flag is
   // set even for an offset of 0, unlike in asm_isam_offset.
   asm_imm(st, (uint32_t)offset, 0);
   st->instr->flags |= QSC_INSTR_IMM_OFFSET;
}

void asm_ldc_end(struct qsc_asm_state *st, int64_t comp_offset, int64_t immed)
{
   struct qsc_instr *i = st->instr;
   i->cat6.comp_offset = (uint32_t)comp_offset & 7;
   i->cat6.immed = (int32_t)immed;
   i->cat6.type = QSC_TYPE_U32;
   swap_srcs(i, 0, 1);
}

/* ------------------------------------------------------------------ print */

void asm_print_reg(struct qsc_asm_state *st, int64_t reg)
{
   if (st->print_count < sizeof(st->print_regs) / sizeof(st->print_regs[0]))
      st->print_regs[st->print_count++] = (uint32_t)reg;
   else
      asm_error(st, "too many registers to print");
}

static struct qsc_instr *mov_u32(struct qsc_asm_state *st, uint32_t dst, uint32_t value)
{
   struct qsc_instr *i = asm_new(st, OPC_MOV);
   i->cat1.from_type = i->cat1.to_type = QSC_TYPE_U32;
   // Doubling turns a register number back into a token value with the half bit clear.
   asm_dst(st, dst * 2, 0);
   asm_imm(st, value, 0);
   return i;
}

void asm_print(struct qsc_asm_state *st, int64_t reg, int64_t count)
{
   // The register given and the two after it are overwritten: the first two take the low and high
   // halves of the buffer address, the third the number of bytes to add.
   uint32_t base = (uint32_t)(reg >> 1);
   uint64_t iova = st->record->print_buffer_iova;
   unsigned n = st->print_count;
   st->print_count = 0;
   (void)count;
   mov_u32(st, base, (uint32_t)iova);
   mov_u32(st, base + 1, (uint32_t)(iova >> 32));
   // Four bytes per register, so printing three adds 12 in one atomic step.
   mov_u32(st, base + 2, 4 * n);
   asm_new(st, OPC_NOP)->repeat = 5;
   struct qsc_instr *a = asm_new(st, OPC_ATOMIC_G_ADD);
   a->cat6.type = QSC_TYPE_U32;
   a->cat6.immed = 1;
   a->cat6.comp_offset = 1;
   // The atomic's result replaces the low address half, and the stores below write through it,
   // moving it on by 4 after each register.
   asm_dst(st, base * 2, 0);
   asm_src(st, base * 2, 0);
   asm_src(st, (base + 2) * 2, 0);
   for (unsigned k = 0; k < n; k++) {
      struct qsc_instr *s = asm_new(st, OPC_STG);
      s->flags |= QSC_INSTR_SY;
      s->cat6.type = QSC_TYPE_U32;
      asm_placeholder_dst(st);
      asm_src(st, base * 2, 0);
      asm_imm(st, 0, 0);
      asm_src(st, st->print_regs[k], 0);
      asm_imm(st, 1, 0);
      struct qsc_instr *add = asm_new(st, OPC_ADD_U);
      add->flags |= QSC_INSTR_SS;
      asm_dst(st, base * 2, 0);
      asm_src(st, base * 2, 0);
      asm_imm(st, 4, 0);
      asm_new(st, OPC_NOP)->repeat = 5;
   }
}

/* ------------------------------------------------------------------ engine */

static int find_action(unsigned state, unsigned term)
{
   // Binary search for the first entry not below term, which needs each state's row sorted by
   // terminal. A positive result shifts to state act - 1, a negative one reduces by rule -act - 1,
   // and 0 means a syntax error: 13 shifts to state 12, -5 reduces by rule 4.
   unsigned lo = qsc_asm_action_index[state], hi = qsc_asm_action_index[state + 1];
   while (lo < hi) {
      unsigned mid = (lo + hi) / 2;
      if ((unsigned)qsc_asm_actions[mid][0] < term)
         lo = mid + 1;
      else
         hi = mid;
   }
   // The search may stop at the end of the row, where the next state's entries begin, so the bound
   // is checked before the terminal is compared.
   if (lo < qsc_asm_action_index[state + 1] && (unsigned)qsc_asm_actions[lo][0] == term)
      return qsc_asm_actions[lo][1];
   return 0;
}

static unsigned find_goto(unsigned state, unsigned nonterm)
{
   for (unsigned k = qsc_asm_goto_index[nonterm]; k < qsc_asm_goto_index[nonterm + 1]; k++)
      if (qsc_asm_gotos[k][0] == state)
         return qsc_asm_gotos[k][1];
   return 0;
}

static void syntax_error(struct qsc_asm_state *st, unsigned state, unsigned tok)
{
   std::string msg = "syntax error, unexpected ";
   msg += qsc_asm_term_names[tok];
   unsigned first = qsc_asm_action_index[state], last = qsc_asm_action_index[state + 1];
   // The expected tokens are named only when there are at most four.
   if (last - first <= 4) {
      for (unsigned k = first; k < last; k++) {
         msg += k == first ? ", expecting " : " or ";
         msg += qsc_asm_term_names[qsc_asm_actions[k][0]];
      }
   }
   asm_error(st, msg.c_str());
}

/* False on a syntax error or an exhausted stack. */
static bool run(struct qsc_asm_state *st)
{
   size_t cap = STACK_START, top = 0;
   unsigned *states = (unsigned *)malloc(cap * sizeof(unsigned));
   struct qsc_asm_val *vals = (struct qsc_asm_val *)malloc(cap * sizeof(struct qsc_asm_val));
   bool ok = false;
   if (!states || !vals) {
      asm_error(st, "memory exhausted");
      goto out;
   }
   states[0] = 0;
   memset(&vals[0], 0, sizeof(vals[0]));
   {
      // The inner block keeps these initialized variables out of the scope of out, since C++ does
      // not allow a goto to jump forward past them.
      struct qsc_asm_val lval = {};
      int tok = qsc_asm_lex(st, &lval);
      for (;;) {
         int act = find_action(states[top], (unsigned)tok);
         if (act > 0) {
            if (top + 1 >= cap) {
               if (cap >= STACK_MAX) {
                  asm_error(st, "memory exhausted");
                  goto out;
               }
               cap = cap * 2 > STACK_MAX ? STACK_MAX : cap * 2;
               // Each array is stored as soon as its own realloc succeeds. If only the other one
               // fails, the cleanup still frees current pointers.
               unsigned *ns = (unsigned *)realloc(states, cap * sizeof(unsigned));
               if (ns)
                  states = ns;
               struct qsc_asm_val *nv = (struct qsc_asm_val *)realloc(vals, cap * sizeof(*vals));
               if (nv)
                  vals = nv;
               if (!ns || !nv) {
                  asm_error(st, "memory exhausted");
                  goto out;
               }
            }
            top++;
            states[top] = (unsigned)act - 1;
            vals[top] = lval;
            // A new token is read only after a shift; reductions leave the lookahead in place, and
            // it is looked up again in the state they uncover.
            tok = qsc_asm_lex(st, &lval);
         } else if (act < 0) {
            unsigned rule = (unsigned)(-act - 1);
            if (rule == 0) {
               ok = true;
               goto out;
            }
            unsigned len = qsc_asm_rule_len[rule];
            // By default a rule takes the value of its first symbol, and an empty rule takes
            // zeros. The action may then overwrite lhs while the right-hand values are still on
            // the stack.
            struct qsc_asm_val lhs = len ? vals[top - len + 1] : vals[top];
            if (!len)
               memset(&lhs, 0, sizeof(lhs));
            qsc_asm_reduce(st, rule, &vals[top - len + 1], &lhs);
            top -= len;
            unsigned g = find_goto(states[top], qsc_asm_rule_lhs[rule]);
            top++;
            if (top >= cap) { /* an empty rule may grow the stack */
               asm_error(st, "memory exhausted");
               goto out;
            }
            states[top] = g;
            vals[top] = lhs;
         } else {
            // Token 0 with failed set usually means that the scanner stopped on an error it has
            // already printed, so a second message would only mislead.
            if (!st->failed || tok)
               syntax_error(st, states[top], (unsigned)tok);
            goto out;
         }
      }
   }
out:
   free(states);
   free(vals);
   return ok;
}

struct qsc_ir *qsc_parse(struct qsc_shader_variant *variant, struct qsc_asm_record *record, FILE *f)
{
   // The lock is held until the result has been read, and there is no early return in between. The
   // caller's file is read but not closed.
   simple_mtx_lock(&asm_lock);
   struct qsc_asm_state state = {};
   struct qsc_asm_state *st = &state;
   st->line = 1;
   st->in = f;
   st->record = record;
   st->variant = variant;
   st->scratch = ralloc_context(NULL);

   // run can accept the input although an action called asm_error, so failed has to be tested as
   // well.
   bool ok = st->scratch && run(st) && !st->failed;
   if (ok) {
      unsigned n = 0;
      qsc_foreach_instr (i, &st->block->instr_list) {
         // Labels are resolved only now, when all of them are known, so branches may point
         // forward. The offset is relative to the branch itself: one at index 7 to a label at 3
         // gets 3 - 7 = -4.
         if (qsc_opc_cat(i->opc) == 0 && i->cat0.label) {
            struct hash_table_entry *e = _zuna_hash_table_search(st->labels, i->cat0.label);
            if (!e) {
               fprintf(stderr, "unknown label %s\n", i->cat0.label);
               ok = false;
               break;
            }
            i->cat0.immed = (int32_t)((uint32_t)(uintptr_t)e->data - n);
            i->cat0.label = NULL; /* the name lived in the scratch context */
         }
         n++;
      }
   }
   if (!ok && st->ir) {
      qsc_destroy(st->ir);
      st->ir = NULL;
   }
   // asm_init stored the same pointer in the variant, where it would now dangle. Constants and
   // inputs already written to the variant are not rolled back.
   if (!ok)
      variant->backend_ir = NULL;
   // The table goes before the scratch context, which holds the strings used as its keys.
   if (st->labels)
      _zuna_hash_table_destroy(st->labels, NULL);
   ralloc_free(st->scratch);
   free(st->buf);
   free(st->line_text);
   struct qsc_ir *ir = variant->backend_ir;
   simple_mtx_unlock(&asm_lock);
   return ir;
}
