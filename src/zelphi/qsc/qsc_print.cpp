/* Back-end IR printer, the opcode name lookup and the assertion hook. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/log.h"
#include "zelphi/qsc/qsc.h"
#include "zelphi/qsc/qsc_assert.h"
#include "zelphi/qsc/qsc_compiler.h"

// Turns back-end IR into coloured text for the log and holds the per-thread state behind the
// assertion hook. qsc_print walks the blocks of an IR and gets each one's text from
// qsc_block_print_text; below that, the block, instruction, name and register printers append to
// one growing buffer through out(). The buffer remembers a failed allocation, so the printers
// carry on without checking and the result is tested once at the end. The assertion part keeps a
// thread-local stack of recovery points: a failed assertion is logged, recorded and then jumps to
// the innermost point.
const char *disasm_a3xx_instr_name(uint32_t opc)
{
   // Returning here keeps the table index below QSC_OPC_META_FIRST. From QSC_OPC_META_END on the
   // result is null, which a caller has to expect.
   if (opc >= QSC_OPC_META_FIRST)
      return opc < QSC_OPC_META_END ? "??meta??" : nullptr;
   return qsc_opcode_table_names[opc];
}

/* ------------------------------------------------------------------------ */
/* Assertions                                                               */

static thread_local struct qsc_assert_recovery *assert_recovery;
// Sticky: the handler sets it and qsc_assert_reset clears it, so the failure can still be seen
// after the jump has left the code that failed.
static thread_local bool assert_failed;

// Links the caller's own record in front of the list without allocating. The record must therefore
// stay alive while it is linked, and its env must be filled by setjmp, in a frame that has not
// returned, before an assertion can fire.
void qsc_assert_push(struct qsc_assert_recovery *r)
{
   r->prev = assert_recovery;
   assert_recovery = r;
}

void qsc_assert_pop(struct qsc_assert_recovery *r)
{
   // When control comes back through longjmp the handler has already unlinked r. The test makes a
   // pop after that do nothing instead of dropping the next outer point.
   if (assert_recovery == r)
      assert_recovery = r->prev;
}

bool qsc_assert_failed(void) { return assert_failed; }
void qsc_assert_reset(void) { assert_failed = false; }

// Logs first, then sets the flag, then jumps. With no recovery point on this thread it returns
// normally to whoever called it.
void qsc_assert_handler(const char *expr, const char *file, unsigned line, const char *func)
{
   zuna_log(ZUNA_LOG_ERROR, "ZUNA", "%s:%u: %s: Assertion `%s' failed.", file, line, func, expr);
   assert_failed = true;
   struct qsc_assert_recovery *r = assert_recovery;
   if (r) {
      // Unlinked before the jump, so an assertion that fails during the recovery goes to the next
      // outer point and not back to this one.
      assert_recovery = r->prev;
      longjmp(r->env, 1);
   }
}

/* ------------------------------------------------------------------------ */
/* Text buffer                                                              */

namespace {

struct text {
   // Heap memory that belongs to whoever holds the struct; null until the first append. After a
   // failed realloc it still points at the old block, which has to be freed.
   char *data;
   // len leaves out the terminating NUL, cap includes it, so len stays below cap once something
   // has been written.
   size_t len, cap;
   bool oom;
};

} // namespace

// Appends formatted text. It formats into the room that is left and, if that is too small, grows
// the buffer and formats again, so a call takes at most two rounds as long as the length comes out
// the same.
__attribute__((format(printf, 2, 3))) static void out(struct text *t, const char *fmt, ...)
{
   if (t->oom)
      return;
   for (;;) {
      va_list ap;
      // Started anew in each round, because vsnprintf uses up the argument list. In the first
      // round of an empty buffer room is 0, and the call merely measures.
      va_start(ap, fmt);
      size_t room = t->cap - t->len;
      int n = vsnprintf(t->data ? t->data + t->len : NULL, room, fmt, ap);
      va_end(ap);
      if (n < 0)
         return;
      // Strictly less, since vsnprintf's count leaves out the NUL that also needs a byte.
      if ((size_t)n < room) {
         t->len += (size_t)n;
         return;
      }
      size_t cap = t->cap ? t->cap * 2 : 256;
      // Doubles until text and NUL fit. With len 250, cap 256 and n 300 the need is 551 bytes: 512
      // is too small, so cap becomes 1024.
      while (cap < t->len + (size_t)n + 1)
         cap *= 2;
      char *d = (char *)realloc(t->data, cap);
      if (!d) {
         // From here on each call to out() returns at once, and the printers need no error paths
         // of their own.
         t->oom = true;
         return;
      }
      t->data = d;
      t->cap = cap;
   }
}

// ANSI colour escapes built by joining string literals at compile time, so the argument of the
// SYN_ macros has to be a literal, such as a format string, and not a variable.
#define COLOR(n) "\x1b[0;3" #n "m"
#define RESET "\x1b[0m"
#define SYN_IMMED(x) COLOR(2) x RESET
#define SYN_CONST(x) COLOR(2) x RESET
#define SYN_ARRAY(x) COLOR(5) x RESET
#define SYN_SSA(x) COLOR(4) x RESET
#define SYN_REG(x) COLOR(1) x RESET
#define SYN_RT(x) COLOR(3) x RESET

// Indexed by the low two bits of a register number, which select the component.
static const char comp_letter[] = "xyzw";

/* ------------------------------------------------------------------------ */
/* Registers                                                                */

static void print_ssa_name(struct text *t, const struct qsc_reg *reg, bool dst)
{
   // A destination is its own definition, while a source points to one through def. A source
   // without a definition, or one whose definition has no instruction, prints as undef.
   const struct qsc_reg *def = dst ? reg : reg->def;
   if (def && def->instr) {
      out(t, SYN_SSA("ssa_%u"), def->instr->serial);
      if (def->subname)
         out(t, ":%u", def->subname);
   } else {
      out(t, SYN_SSA("undef"));
   }
   // Adds the assigned register, if there is one. Number 13 gives r3.y: 13 / 4 is 3 and 13 & 3 is
   // 1. Arrays are left out because print_reg prints their base itself.
   if (reg->num != QSC_REGID_INVALID && !(reg->flags & QSC_REG_ARRAY)) {
      const bool pred = reg->flags & QSC_REG_PREDICATE;
      out(t, "(" SYN_REG("%s%u.%c") ")", pred ? "p" : "r", pred ? 0u : reg->num / 4u,
          comp_letter[reg->num & 3]);
   }
}

// Prints modifiers first, then the file prefix, then the operand, then an unusual write mask.
// instr and src_n matter just for the branch inversion, which is kept on the instruction and not
// on the register.
static void print_reg(struct text *t, const struct qsc_instr *instr, const struct qsc_reg *reg,
                      bool dst, unsigned src_n)
{
   const unsigned f = reg->flags;
   const bool neg = f & QSC_REG_NEGATE, abs = f & QSC_REG_ABSOLUTE;
   if (neg && abs)
      out(t, "(absneg)");
   else if (neg)
      out(t, "(neg)");
   else if (abs)
      out(t, "(abs)");

   if (f & QSC_REG_FIRST_KILL)
      out(t, "(kill)");
   if (f & QSC_REG_LAST_USE)
      out(t, "(last)");
   if (f & QSC_REG_UNUSED)
      out(t, "(unused)");
   if (f & QSC_REG_R)
      out(t, "(r)");
   if (f & QSC_REG_EARLY_CLOBBER)
      out(t, "(early_clobber)");
   if (f & QSC_REG_DUMMY)
      out(t, "(dummy)");
   if (reg->tied)
      out(t, "(tied)");

   // Source 0 takes invert_first and a later source takes invert_second. Destinations are
   // excluded, as they are numbered from 0 as well.
   if (!dst && (instr->opc == OPC_BR || instr->opc == OPC_BRAO || instr->opc == OPC_BRAA)) {
      if (src_n == 0 ? instr->cat0.invert_first : instr->cat0.invert_second)
         out(t, "!");
   }

   if (f & QSC_REG_UNIFORM)
      out(t, "u");
   if (f & QSC_REG_SHARED)
      out(t, "s");
   if (f & QSC_REG_HALF)
      out(t, "h");
   if (f & QSC_REG_PREDICATE)
      out(t, "p");

   const char c = comp_letter[reg->num & 3];
   // The order of these tests decides the form, because flags combine: an array may also be SSA,
   // an SSA value may already have a register, and a relative access may be to constants. Moving a
   // general case up would hide the special one below it.
   if (f & QSC_REG_IMMED) {
      out(t, SYN_IMMED("imm[%f,%d,0x%x]"), (double)reg->fim_val, reg->iim_val, reg->uim_val);
   } else if (f & QSC_REG_ARRAY) {
      if (f & QSC_REG_SSA) {
         print_ssa_name(t, reg, dst);
         out(t, ":");
      }
      out(t, SYN_ARRAY("arr[id=%u, offset=%d, size=%u]"), reg->array.id, reg->array.offset, reg->size);
      // The base register is shown once one has been assigned; until then it holds
      // QSC_REGID_INVALID.
      if (reg->array.base != QSC_REGID_INVALID)
         out(t, "(" SYN_REG("r%u.%c") ")", reg->array.base / 4u, comp_letter[reg->array.base & 3]);
   } else if (f & QSC_REG_SSA) {
      print_ssa_name(t, reg, dst);
   } else if (f & QSC_REG_RELATIV) {
      if (f & QSC_REG_CONST)
         out(t, SYN_CONST("c<a0.x + %d>"), reg->array.offset);
      else
         out(t, SYN_REG("r<a0.x + %d>") " (%u)", reg->array.offset, reg->size);
   } else if (f & QSC_REG_CONST) {
      out(t, SYN_CONST("c%u.%c"), reg->num / 4u, c);
   } else if (f & QSC_REG_PREDICATE) {
      out(t, SYN_REG("p0.%c"), c);
      if (reg->wrmask != 1)
         out(t, " (wrmask=0x%x)", reg->wrmask);
      // The write mask was handled just above, so leaving here avoids printing it twice.
      return;
   } else if (f & QSC_REG_RT) {
      out(t, SYN_RT("rt%u.%c"), reg->num / 4u, c);
   } else {
      out(t, SYN_REG("r%u.%c"), reg->num / 4u, c);
   }

   // A mask of 1, a single component, is the ordinary case and stays unprinted.
   if (reg->wrmask != 1)
      out(t, " (wrmask=0x%x)", reg->wrmask);
}

/* ------------------------------------------------------------------------ */
/* Instructions                                                             */

static const char *const scan_op_names[] = {
   ".add.u", ".add.f", ".mul.u", ".mul.f", ".min.u", ".min.s", ".min.f",
   ".max.u", ".max.s", ".max.f", ".and.b", ".or.b", ".xor.b",
};
// Indexed by cat2.cond. print_name checks the value against the six entries first.
static const char *const cond_names[] = {"lt", "le", "gt", "ge", "eq", "ne"};

static void print_opc_name(struct text *t, uint32_t opc)
{
   // Unlike disasm_a3xx_instr_name this lookup covers the meta range too. An opcode past the end
   // or without a name prints as its number between question marks.
   const char *name = opc < QSC_OPC_META_END ? qsc_opcode_names[opc] : nullptr;
   if (name)
      out(t, "%s", name);
   else
      out(t, "??%u??", opc);
}

static bool is_cmp(uint32_t opc)
{
   return opc == OPC_CMPS_F || opc == OPC_CMPV_F || opc == OPC_CMPS_U || opc == OPC_CMPS_S ||
          opc == OPC_CMPV_U || opc == OPC_CMPV_S;
}

static bool is_quad_shuffle(uint32_t opc)
{
   // Relies on the quad shuffle opcodes being consecutive in the enum, with BRCST first and DIAG
   // last.
   return opc >= OPC_QUAD_SHUFFLE_BRCST && opc <= OPC_QUAD_SHUFFLE_DIAG;
}

// Prints the mnemonic with its suffixes. Categories 1 and 8 have forms of their own and return
// early, so the flag suffixes further down do not appear on them.
static void print_name(struct text *t, const struct qsc_instr *instr)
{
   const uint32_t opc = instr->opc, f = instr->flags;
   const unsigned cat = qsc_opc_cat(opc);

   if (cat == 1) {
      // One opcode serves both mnemonics: equal source and destination types make it a plain move,
      // different ones a conversion.
      if (opc == OPC_MOV)
         out(t, "%s", instr->cat1.from_type == instr->cat1.to_type ? "mov" : "cov");
      else
         print_opc_name(t, opc);
      // The bound of 12 is the last index of scan_op_names, which has 13 entries. A new scan
      // operation needs both changed.
      if ((opc == OPC_SCAN_MACRO || opc == OPC_SCAN_CLUSTERS_MACRO) && instr->cat1.scan_op <= 12)
         out(t, "%s", scan_op_names[instr->cat1.scan_op]);
      if (opc != OPC_MOVMSK && opc != OPC_SCAN_MACRO)
         out(t, ".%s%s", qsc_type_name(instr->cat1.from_type), qsc_type_name(instr->cat1.to_type));
      return;
   }

   if (cat == 8) {
      switch (opc) {
      case OPC_META_INPUT: out(t, "_meta:in"); break;
      case OPC_META_SPLIT: out(t, "_meta:split"); break;
      case OPC_META_COLLECT: out(t, "_meta:collect"); break;
      case OPC_META_TEX_PREFETCH: out(t, "_meta:tex_prefetch"); break;
      case OPC_META_PARALLEL_COPY: out(t, "_meta:parallel_copy"); break;
      case OPC_META_PHI: out(t, "_meta:phi"); break;
      default: out(t, "_meta:%d", (int)opc); break;
      }
      return;
   }

   print_opc_name(t, opc);
   static const struct {
      uint32_t flag;
      const char *suffix;
   } suffixes[] = {
      {QSC_INSTR_3D, ".3d"},   {QSC_INSTR_A, ".a"},       {QSC_INSTR_O, ".o"},
      {QSC_INSTR_P, ".p"},     {QSC_INSTR_S, ".s"},       {QSC_INSTR_V, ".v"},
      {QSC_INSTR_A1EN, ".a1en"}, {QSC_INSTR_U, ".u"},     {QSC_INSTR_RCK, ".rck"},
      {QSC_INSTR_CLP, ".clp"},
   };
   // Suffixes come out in table order, whatever the bit positions: an instruction with both
   // QSC_INSTR_S and QSC_INSTR_P prints .p.s.
   for (const auto &s : suffixes)
      if (f & s.flag)
         out(t, "%s", s.suffix);

   if (opc == OPC_LDC)
      out(t, ".offset%d", (int)instr->cat6.comp_offset);
   if (opc == OPC_LDC_K)
      out(t, ".%d", instr->cat6.immed);
   // The base sits in a different per-category field: texture instructions use desc_base, while
   // OPC_TCINV, although in category 5, is read through cat6 like the rest.
   if (f & QSC_INSTR_B)
      out(t, ".base%d", (int)(cat == 5 && opc != OPC_TCINV ? instr->cat5.desc_base : instr->cat6.base));
   if (f & QSC_INSTR_S2EN)
      out(t, ".s2en");

   if (opc == OPC_IMG_BINDLESS) {
      out(t, ".%s", instr->cat5.matchmode == 1 ? "ssd" : "sad");
   } else if (opc == OPC_SHFL) {
      switch (instr->cat6.shfl_mode) {
      case QSC_SHFL_XOR: out(t, ".xor"); break;
      case QSC_SHFL_UP: out(t, ".up"); break;
      case QSC_SHFL_DOWN: out(t, ".down"); break;
      case QSC_SHFL_RUP: out(t, ".rup"); break;
      case QSC_SHFL_RDOWN: out(t, ".rdown"); break;
      default: out(t, ".%u", (unsigned)instr->cat6.shfl_mode); break;
      }
      out(t, ".%s", qsc_type_name(instr->cat6.type));
   } else if (opc == OPC_ALIAS) {
      static const char *const scopes[] = {".tex", ".rt", ".mem"};
      if (instr->cat7.alias_scope < 3)
         out(t, "%s", scopes[instr->cat7.alias_scope]);
      out(t, "%s", instr->cat7.alias_float_type ? ".f" : ".b");
      // The width comes from the first source; without one it prints as 32.
      const bool half = instr->num_srcs > 0 && instr->srcs[0] && (instr->srcs[0]->flags & QSC_REG_HALF);
      out(t, "%s", half ? "16" : "32");
      out(t, ".%u", instr->cat7.alias_table_size_minus_one);
   } else if (is_cmp(opc)) {
      if (instr->cat2.cond < 6)
         out(t, ".%s", cond_names[instr->cat2.cond]);
   } else if (opc == OPC_BRAC) {
      out(t, ".%u", instr->cat0.brac_index);
   }
}

static void print_instr(struct text *t, const struct qsc_instr *instr, unsigned lvl)
{
   const uint32_t opc = instr->opc, f = instr->flags;
   const unsigned cat = qsc_opc_cat(opc);
   // OPC_TCINV belongs to category 5 but has no sampler, texture or type to show, so it takes the
   // ordinary path.
   const bool tex = cat == 5 && opc != OPC_TCINV;

   for (unsigned i = 0; i < lvl; i++)
      out(t, "\t");
   out(t, "%04u:", instr->ip);
   if (f & QSC_INSTR_UNUSED)
      out(t, "XXX: ");
   else
      out(t, "%03d: ", instr->use_counter);
   out(t, "\t");

   if (f & QSC_INSTR_SY)
      out(t, "(sy)");
   if (f & QSC_INSTR_SS)
      out(t, "(ss)");
   if (f & QSC_INSTR_JP)
      out(t, "(jp)");
   if (instr->repeat)
      out(t, "(rpt%d)", instr->repeat);
   if (instr->nop)
      out(t, "(nop%d)", instr->nop);
   if (f & QSC_INSTR_UL)
      out(t, "(ul)");
   if (f & QSC_INSTR_SAT)
      out(t, "(sat)");
   if (f & QSC_INSTR_EQ)
      out(t, "(eq)");
   if (f & QSC_INSTR_NEEDS_HELPERS)
      out(t, "(needs_helpers)");
   if (f & QSC_INSTR_EOLM)
      out(t, "(eolm)");
   if (f & QSC_INSTR_EOGM)
      out(t, "(eogm)");

   print_name(t, instr);

   if (tex) {
      if (opc == OPC_BRCST_ACTIVE)
         out(t, ".w%d", (int)instr->cat5.cluster);
      out(t, " (%s)(", qsc_type_name(instr->cat5.type));
      // The components written are those of the first destination. A mask of 0x5 prints xz, and a
      // missing destination prints empty brackets.
      const unsigned mask = instr->num_dsts > 0 && instr->dsts[0] ? instr->dsts[0]->wrmask : 0;
      for (unsigned i = 0; i < 4; i++)
         if (mask & (1u << i))
            out(t, "%c", comp_letter[i]);
      out(t, ")");
   } else if (instr->num_srcs || instr->num_dsts) {
      out(t, " ");
   }

   if (cat == 1) {
      static const char *const rounding[] = {"", "(even)", "(pos_infinity)", "(neg_infinity)"};
      if (instr->cat1.rounding >= 1 && instr->cat1.rounding <= 3)
         out(t, "%s", rounding[instr->cat1.rounding]);
   }
   if (f & QSC_INSTR_SAT)
      out(t, "(sat)");

   // Shared by the destination and source loops, so the separator is right even when operands are
   // skipped or there are no destinations.
   bool first = true;
   for (unsigned i = 0; i < instr->num_dsts; i++) {
      const struct qsc_reg *reg = instr->dsts[i];
      if (!reg || reg->wrmask == 0)
         continue;
      if (!first)
         out(t, ", ");
      first = false;
      if (reg->flags & QSC_REG_ALIAS)
         out(t, "@");
      print_reg(t, instr, reg, true, i);
   }
   for (unsigned i = 0; i < instr->num_srcs; i++) {
      const struct qsc_reg *reg = instr->srcs[i];
      if (!reg)
         continue;
      if (!first)
         out(t, ", ");
      first = false;
      if (reg->flags & QSC_REG_FIRST_ALIAS)
         out(t, "@{");
      print_reg(t, instr, reg, false, i);
      // Closes the brace opened at QSC_REG_FIRST_ALIAS when the run ends: at the last source,
      // before a source that is no alias, or before one that starts the next group. Two adjacent
      // groups of two and one print as @{a, b}, @{c}.
      if (reg->flags & QSC_REG_ALIAS) {
         const struct qsc_reg *next = i + 1 < instr->num_srcs ? instr->srcs[i + 1] : NULL;
         if (!next || !(next->flags & QSC_REG_ALIAS) || (next->flags & QSC_REG_FIRST_ALIAS))
            out(t, "}");
      }
      // output_index runs parallel to srcs, hence the same index i.
      if ((opc == OPC_END || opc == OPC_CHMASK) && instr->end.output_index)
         out(t, " (%u)", instr->end.output_index[i]);
   }

   if (cat == 1 && (instr->cat1.r0 || instr->cat1.r1))
      out(t, ", %u, %u", instr->cat1.r0, instr->cat1.r1);

   if (tex && opc != OPC_BRCST_ACTIVE && !is_quad_shuffle(opc) && !(f & QSC_INSTR_S2EN)) {
      /* the bindless a1.x form holds one number: the sampler on generation 6,
       * the texture from generation 7 on (a1.x carries the other) */
      const struct qsc_ir *ir = instr->block ? instr->block->ir : nullptr;
      // An instruction not yet placed in a block, or an IR without a compiler, is printed in the
      // generation 6 form.
      const unsigned gen = ir && ir->compiler ? ir->compiler->generation : 6;
      if ((f & QSC_INSTR_B) && (f & QSC_INSTR_A1EN) && gen >= 7)
         out(t, ", t#%d", (int)instr->cat5.tex);
      else if ((f & QSC_INSTR_B) && (f & QSC_INSTR_A1EN))
         out(t, ", s#%d", (int)instr->cat5.samp);
      else
         out(t, ", s#%d, t#%d", (int)instr->cat5.samp, (int)instr->cat5.tex);
   }

   if (opc == OPC_SPILL_MACRO)
      out(t, " dst_offset=%d", instr->cat6.dst_offset);
   else if (opc == OPC_PUSH_CONSTS_LOAD_MACRO)
      out(t, " dst_offset=%d, src_offset = %d, src_size = %d", (int)instr->push_consts.dst_offset,
          (int)instr->push_consts.src_offset, (int)instr->push_consts.src_size);
   else if (opc == OPC_META_SPLIT)
      out(t, ", off=%d", instr->split.off);
   else if (opc == OPC_META_TEX_PREFETCH)
      out(t, ", tex=%d, samp=%d, input_offset=%d", (int)instr->prefetch.tex, (int)instr->prefetch.samp,
          (int)instr->prefetch.input_offset);

   if (cat == 0 && instr->cat0.target)
      out(t, " target=block%u", qsc_block_id(instr->cat0.target));

   if (instr->deps_count) {
      out(t, ", false-deps:");
      // The index cannot tell the first printed entry, because null entries are skipped.
      bool first_dep = true;
      for (unsigned i = 0; i < instr->deps_count; i++) {
         if (!instr->deps[i])
            continue;
         out(t, "%s" SYN_SSA("ssa_%u"), first_dep ? "" : ", ", instr->deps[i]->serial);
         first_dep = false;
      }
   }

   if (qsc_instr_is_rpt(instr)) {
      out(t, ", rpt: ");
      // The first of a repeat group has no earlier member to name; the others show the serial of
      // the one before them, which lets a reader follow the chain.
      if (qsc_instr_is_first_rpt(instr))
         out(t, "first");
      else
         out(t, "%u", instr->rpt_prev->serial);
   }
   out(t, "\n");
}

/* ------------------------------------------------------------------------ */
/* Blocks                                                                   */

uint32_t qsc_block_id(const struct qsc_block *block)
{
   /* The address: blocks the back end adds have no IR block, and one IR
    * block can become several. */
   return (uint32_t)(uintptr_t)block;
}

// Joins block names with commas between the given lead-in and ending, so the same loop serves
// plain lines and the comment-style successor lines.
static void print_block_list(struct text *t, const char *label, struct qsc_block *const *blocks,
                             unsigned count, const char *before, const char *after)
{
   out(t, "%s%s", before, label);
   for (unsigned i = 0; i < count; i++)
      out(t, "%sblock%u", i ? ", " : "", qsc_block_id(blocks[i]));
   out(t, "%s", after);
}

static void print_block(struct text *t, struct qsc_block *block)
{
   out(t, "%sblock%u {\n", block->reconverges ? "(jp)" : "", qsc_block_id(block));
   if (block->preds_count)
      print_block_list(t, "pred: ", block->preds, block->preds_count, "\t", "\n");
   if (block->physical_preds_count)
      print_block_list(t, "physical pred: ", block->physical_preds, block->physical_preds_count, "\t", "\n");

   qsc_foreach_instr (instr, &block->instr_list)
      print_instr(t, instr, 1);

   out(t, "\t/* keeps:\n");
   // Kept instructions are printed in full once more, one level deeper, so an instruction can
   // appear both in the body and here.
   for (unsigned i = 0; i < block->keeps_count; i++)
      print_instr(t, block->keeps[i], 2);
   out(t, "\t */\n");

   if (block->succs[0]) {
      out(t, "\t/* succs: block%u", qsc_block_id(block->succs[0]));
      if (block->succs[1])
         out(t, ", block%u (%s)", qsc_block_id(block->succs[1]), block->divergent_branch ? "div" : "con");
      out(t, " */\n");
   }
   if (block->physical_succs_count)
      print_block_list(t, "/* physical succs: ", block->physical_succs, block->physical_succs_count,
                       "\t", " */\n");
   out(t, "}\n");
}

// The caller owns the returned string and releases it with free(). Null means that memory ran out;
// partial text is thrown away.
char *qsc_block_print_text(struct qsc_block *block)
{
   struct text t = {};
   print_block(&t, block);
   if (t.oom) {
      free(t.data);
      return NULL;
   }
   return t.data;
}

void qsc_print(struct qsc_ir *ir)
{
   qsc_foreach_block (block, &ir->blocks) {
      char *text = qsc_block_print_text(block);
      if (text)
         _zuna_log_multiline(ZUNA_LOG_INFO, "ZUNA", text);
      // Runs for a null text too, which free() accepts; such a block is left out of the log and
      // the loop goes on.
      free(text);
   }
}
