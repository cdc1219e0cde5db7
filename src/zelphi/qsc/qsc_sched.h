/*
 * The delay model, the legalization state, and the schedulers that run
 * before and after register allocation.
 *
 * A result is waited for in one of three ways: by nop cycles (ALU results),
 * by the (ss) flag (special functions, local memory, shared registers) or by
 * the (sy) flag (textures, global memory, most atomics). The producer
 * classes below are the only definition of the last two; the schedulers,
 * the legalization state and the statistics all ask them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "zelphi/qsc/qsc.h"

/* ------------------------------------------------------------------------ */
/* Opcode classes, in line: the schedulers ask several of each node.       */

/* categories 1 to 3 */
inline bool qsc_is_alu(const struct qsc_instr *instr)
{
   const unsigned cat = qsc_opc_cat(instr->opc);
   return cat >= 1 && cat <= 3;
}
/* category 0 */
inline bool qsc_is_flow(const struct qsc_instr *instr) { return qsc_opc_cat(instr->opc) == 0; }
/* category 4 and getfiberid */
inline bool qsc_is_sfu(const struct qsc_instr *instr)
{
   return qsc_opc_cat(instr->opc) == 4 || instr->opc == OPC_GETFIBERID;
}
/* category 5 but tcinv */
inline bool qsc_is_tex(const struct qsc_instr *instr)
{
   return qsc_opc_cat(instr->opc) == 5 && instr->opc != OPC_TCINV;
}
/* category 6 */
inline bool qsc_is_mem(const struct qsc_instr *instr) { return qsc_opc_cat(instr->opc) == 6; }
/* mad.u16 .. mad.f32 */
inline bool qsc_is_mad(uint32_t opc) { return opc >= OPC_MAD_U16 && opc <= OPC_MAD_F32; }
/* ldl, ldlw, ldlv */
inline bool qsc_is_local_load(uint32_t opc) { return opc == OPC_LDL || opc == OPC_LDLW || opc == OPC_LDLV; }
/* bary.f, flat.b, ldlv */
inline bool qsc_is_input_fetch(uint32_t opc) { return opc == OPC_BARY_F || opc == OPC_FLAT_B || opc == OPC_LDLV; }
/* kill, demote */
inline bool qsc_is_kill(uint32_t opc) { return opc == OPC_KILL || opc == OPC_DEMOTE; }
/* Texture or memory work a kill should go before: category 5 but tcinv,
 * category 6 but getfiberid. */
inline bool qsc_is_tex_or_mem_work(const struct qsc_instr *instr)
{
   return qsc_is_tex(instr) || (qsc_is_mem(instr) && instr->opc != OPC_GETFIBERID);
}
bool qsc_writes_addr0(const struct qsc_instr *instr);
bool qsc_writes_addr1(const struct qsc_instr *instr);
/* Written components: the array size of an array destination, else the
 * highest bit of the write mask. */
unsigned qsc_dst_components(const struct qsc_reg *reg);

/* ------------------------------------------------------------------------ */
/* Delay model.                                                             */

/* The ss producers: shared or u results, a1.x in an early-preamble block,
 * special functions, local memory loads and atomics, shfl, and resinfo and
 * resbase with a real result. */
bool is_ss_producer(const struct qsc_instr *instr);
/* The sy producers: texture fetches (and prefetches), global, private and
 * bindless loads, ray queries, ldc with a real result, and the global,
 * bindless and image atomics. */
bool is_sy_producer(const struct qsc_instr *instr);
/* QSC_INSTR_SS for an ss producer and QSC_INSTR_SY for an sy producer, in
 * one walk of the results. */
unsigned qsc_producer_flags(const struct qsc_instr *instr);

/* Whether consumer must carry (ss) to see producer's result. */
bool needs_ss(const struct qsc_compiler *compiler, const struct qsc_instr *producer,
              const struct qsc_instr *consumer);

/* Cycle after issue at which instr reads source n. */
unsigned qsc_src_read_delay(const struct qsc_compiler *compiler, const struct qsc_instr *instr, unsigned n);

/* Cycles between the issue of assigner and the read of consumer's source n;
 * with soft, (ss)-covered pairs get an estimated latency. */
unsigned qsc_delayslots(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                        const struct qsc_instr *consumer, unsigned n, bool soft);

/* qsc_delayslots corrected for repeated instructions: assigner's
 * destination dst_n, consumer's source src_n. */
unsigned qsc_delayslots_with_repeat(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                                    const struct qsc_instr *consumer, unsigned dst_n, unsigned src_n);

/* The classes of an instruction the delay model asks, kept by a scheduler
 * that asks about the same instructions many times (they hold while the
 * instruction, its operands' flags and its block do not change). The _kept
 * forms answer as the plain ones do. */
struct qsc_delay_traits {
   bool meta;
   bool writes_addr;    /* a0.x or a1.x */
   bool scalar_alu;
   bool ss_producer;
   bool sy_producer;
   bool non_alu_reader; /* flow, special function, texture or memory */
};
void qsc_delay_traits_init_full(struct qsc_delay_traits *t, const struct qsc_compiler *compiler,
                                const struct qsc_instr *instr);
/* In line for an ALU instruction with one result in no address register,
 * most of those the schedulers meet: its result alone makes it an ss
 * producer, and a scalar ALU one when it is shared or u. */
inline void qsc_delay_traits_init(struct qsc_delay_traits *t, const struct qsc_compiler *compiler,
                                  const struct qsc_instr *instr)
{
   const unsigned cat = qsc_opc_cat(instr->opc);
   const struct qsc_reg *d = instr->num_dsts == 1 ? instr->dsts[0] : NULL;
   if (cat >= 1 && cat <= 3 && d && d->num != QSC_REGID_A0 && d->num != QSC_REGID_A1) {
      const bool ss = (d->flags & (QSC_REG_SHARED | QSC_REG_UNIFORM)) != 0;
      t->meta = false;
      t->writes_addr = false;
      t->scalar_alu = ss && is_scalar_alu(instr, compiler);
      t->ss_producer = ss;
      t->sy_producer = false;
      t->non_alu_reader = false;
      return;
   }
   qsc_delay_traits_init_full(t, compiler, instr);
}
/* needs_ss on kept traits. In line: the schedulers ask it for every
 * dependency on an ss producer. */
inline bool qsc_needs_ss_kept(const struct qsc_instr *producer, const struct qsc_delay_traits *tp,
                              const struct qsc_instr *consumer, const struct qsc_delay_traits *tc)
{
   /* a scalar ALU result read by a scalar ALU instruction of its own width
    * needs no wait */
   if (tp->scalar_alu && tc->scalar_alu && producer->num_dsts && consumer->num_srcs &&
       !((producer->dsts[0]->flags ^ consumer->srcs[0]->flags) & QSC_REG_HALF))
      return false;
   return tp->ss_producer;
}
unsigned qsc_delayslots_kept(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                             const struct qsc_delay_traits *ta, const struct qsc_instr *consumer,
                             const struct qsc_delay_traits *tc, unsigned n, bool soft);
unsigned qsc_delayslots_with_repeat_kept(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                                         const struct qsc_delay_traits *ta, const struct qsc_instr *consumer,
                                         const struct qsc_delay_traits *tc, unsigned dst_n, unsigned src_n);

/* The schedulers' estimates of how many placed instructions an ss or sy
 * producer takes to deliver (stage: a zuna_shader_stage). */
unsigned qsc_ss_latency(const struct qsc_instr *producer);
unsigned qsc_sy_latency(const struct qsc_instr *producer, uint32_t stage);

/* ------------------------------------------------------------------------ */
/* Register masks.                                                          */

/* Component-granular register sets in half-register units, in four
 * classes: the general file (384 units; half registers alias full ones with
 * merged registers), the separate half file (192), the shared file (64) and
 * r56..r63 with the address and predicate registers (64). */
#define QSC_REGMASK_UNITS_GPR 384
#define QSC_REGMASK_UNITS_HALF 192
#define QSC_REGMASK_UNITS_SHARED 64
#define QSC_REGMASK_UNITS_OTHER 64

struct regmask {
   uint64_t mergedregs; /* a word, so that the record has no padding */
   uint64_t gpr[QSC_REGMASK_UNITS_GPR / 64];
   uint64_t half[QSC_REGMASK_UNITS_HALF / 64];
   uint64_t shared[QSC_REGMASK_UNITS_SHARED / 64];
   uint64_t other[QSC_REGMASK_UNITS_OTHER / 64];
};

enum qsc_regmask_class { QSC_RM_GPR = 0, QSC_RM_HALF = 1, QSC_RM_SHARED = 2, QSC_RM_OTHER = 3 };

/* The class, first register number and unit count of a register-file
 * operand (shared, separate half or general). */
inline void qsc_regmask_file_class(unsigned flags, bool half, bool mergedregs, unsigned *cls, unsigned *base,
                                   unsigned *limit)
{
   if (flags & QSC_REG_SHARED)
      *cls = QSC_RM_SHARED, *base = QSC_REGID_SHARED_FIRST, *limit = QSC_REGMASK_UNITS_SHARED;
   else if (half && !mergedregs)
      *cls = QSC_RM_HALF, *base = 0, *limit = QSC_REGMASK_UNITS_HALF;
   else
      *cls = QSC_RM_GPR, *base = 0, *limit = QSC_REGMASK_UNITS_GPR;
}

/* The class and first unit of component num of reg, and how many units it
 * takes (2 full, 1 half); false when it lands outside every class. In line:
 * the schedulers and the sync-flag test ask it for every component. */
inline bool qsc_regmask_unit(bool mergedregs, const struct qsc_reg *reg, unsigned num, unsigned *cls,
                             unsigned *unit, unsigned *count)
{
   const unsigned f = reg->flags;
   const bool half = (f & QSC_REG_HALF) != 0;
   unsigned c, base = 0, limit;
   if ((f & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT)) ||
       (num >= QSC_REGID_A0 && num < QSC_REGID_P0) ||
       (num == QSC_REGID_INVALID && !(f & (QSC_REG_SSA | QSC_REG_RELATIV)))) {
      c = QSC_RM_OTHER, base = 224, limit = QSC_REGMASK_UNITS_OTHER;
   } else {
      qsc_regmask_file_class(f, half, mergedregs, &c, &base, &limit);
   }
   if (num < base)
      return false;
   /* a half component is one unit; in the merged file hN.c is unit N*4+c,
    * one half of the full register N*2+c/2 */
   const unsigned u = half ? num - base : (num - base) * 2;
   const unsigned n = half ? 1 : 2;
   if (u + n > limit)
      return false;
   *cls = c;
   *unit = u;
   *count = n;
   return true;
}

/* The units of every write-mask component of reg within mask at once, when
 * they all lie in one word of one class: the class, the word within the
 * class and the word's bits, as qsc_regmask_unit gives them component by
 * component. False for a relative operand, no component, more than four,
 * or components that may fall apart (a word boundary, the address and
 * predicate registers); the caller then walks them one by one. */
__attribute__((always_inline)) inline bool qsc_regmask_reg_word(bool mergedregs, const struct qsc_reg *reg,
                                                                 unsigned mask, unsigned *cls, unsigned *word,
                                                                 uint64_t *bits)
{
   const unsigned f = reg->flags;
   const unsigned m = reg->wrmask & mask;
   if ((f & QSC_REG_RELATIV) || m - 1 > 0xeu)
      return false;
   const unsigned lo = __builtin_ctz(m), hi = 31 - __builtin_clz(m);
   const unsigned first = reg->num + lo, last = reg->num + hi;
   /* a full component takes a pair of units */
   static const uint8_t pairs[16] = {0x00, 0x03, 0x0c, 0x0f, 0x30, 0x33, 0x3c, 0x3f,
                                     0xc0, 0xc3, 0xcc, 0xcf, 0xf0, 0xf3, 0xfc, 0xff};
   if (__builtin_expect(!(f & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT | QSC_REG_HALF)), 1)) {
      /* full components of the general or the shared file, most operands:
       * r0..r47 and r48..r55. Both files start and end on a word of
       * units (32 components), so the components share a word when their
       * numbers share their upper bits, and the last lies in the file
       * when the first does. */
      static_assert(QSC_REGID_SHARED_FIRST % 32 == 0 && QSC_REGMASK_UNITS_SHARED % 64 == 0 &&
                       QSC_REGMASK_UNITS_GPR % 64 == 0,
                    "the files lie on words of units");
      const bool shared = (f & QSC_REG_SHARED) != 0;
      const unsigned base = shared ? QSC_REGID_SHARED_FIRST : 0;
      const unsigned span = shared ? QSC_REGMASK_UNITS_SHARED / 2 : QSC_REGMASK_UNITS_GPR / 2;
      if (first - base >= span || (first ^ last) >= 32)
         return false;
      *cls = shared ? QSC_RM_SHARED : QSC_RM_GPR;
      *word = (first - base) / 32;
      *bits = (uint64_t)pairs[m >> lo] << (first * 2 % 64);
      return true;
   }
   const bool half = (f & QSC_REG_HALF) != 0;
   unsigned c, base = 0, limit;
   if (f & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT)) {
      c = QSC_RM_OTHER, base = 224, limit = QSC_REGMASK_UNITS_OTHER;
   } else if (last >= QSC_REGID_A0) {
      /* the class follows the number from a0.x on */
      return false;
   } else {
      qsc_regmask_file_class(f, half, mergedregs, &c, &base, &limit);
   }
   if (first < base)
      return false;
   const unsigned u0 = half ? first - base : (first - base) * 2;
   const unsigned u1 = half ? last - base : (last - base) * 2;
   if (u1 + (half ? 1 : 2) > limit || u0 / 64 != u1 / 64)
      return false;
   const unsigned rel = m >> lo;
   *cls = c;
   *word = u0 / 64;
   *bits = (uint64_t)(half ? rel : pairs[rel]) << (u0 % 64);
   return true;
}

/* Whether f holds for a component of reg, stopping at the first. */
template <typename F> bool qsc_reg_any_comp(const struct qsc_reg *reg, F f)
{
   if (reg->flags & QSC_REG_RELATIV) {
      for (unsigned j = 0; j < reg->size; j++)
         if (f((unsigned)reg->array.base + j))
            return true;
      return false;
   }
   for (unsigned m = reg->wrmask, c = 0; m; m >>= 1, c++)
      if ((m & 1) && f((unsigned)reg->num + c))
         return true;
   return false;
}

/* Calls f(component register number) for every component reg covers: the
 * array range of a relative operand, else the write-mask components within
 * mask. */
template <typename F> void qsc_reg_foreach_comp(const struct qsc_reg *reg, unsigned mask, F f)
{
   if (reg->flags & QSC_REG_RELATIV) {
      for (unsigned j = 0; j < reg->size; j++)
         f((unsigned)reg->array.base + j);
      return;
   }
   for (unsigned m = reg->wrmask & mask, c = 0; m; m >>= 1, c++)
      if (m & 1)
         f((unsigned)reg->num + c);
}

void regmask_init(struct regmask *m, bool mergedregs);
bool regmask_get(const struct regmask *m, const struct qsc_reg *reg);
void regmask_set(struct regmask *m, const struct qsc_reg *reg);
void regmask_set_masked(struct regmask *m, const struct qsc_reg *reg, unsigned mask);
void regmask_clear(struct regmask *m);
void regmask_or(struct regmask *dst, const struct regmask *a);
/* Only the shared-register class. */
void regmask_or_shared(struct regmask *dst, const struct regmask *a);

/* ------------------------------------------------------------------------ */
/* Legalization state.                                                      */

#define QSC_CONST_COMPONENTS 2048
#define QSC_HOT_REGS 32

struct qsc_legalize_state {
   struct regmask pending_ss;
   struct regmask pending_ss_scalar_half;
   struct regmask pending_ss_scalar_full;
   struct regmask war_ss;
   struct regmask war_sy;
   struct regmask war_ss_or_sy;
   struct regmask war_scalar;
   struct regmask pending_sy;
   uint64_t pending_ss_const[QSC_CONST_COMPONENTS / 64];
   uint64_t pending_sy_const[QSC_CONST_COMPONENTS / 64];
   uint32_t next_needs_ss;
   uint32_t next_needs_sy;
   uint32_t alu_ready_full[192];
   uint32_t alu_ready_half[192];
   uint32_t non_alu_ready_full[192];
   uint32_t non_alu_ready_half[192];
   uint32_t pred_ready[4];
   uint32_t addr_ready[2];
   uint32_t cycle;
   /* The entries of the full and of the half ready tables from these on
    * are zero (multiples of four, at most 192): merges pass them over. */
   uint16_t full_extent;
   uint16_t half_extent;
   /* Which of the eight masks above (pending_ss first, by place) hold a
    * unit of each class: bit 4 * place + class, kept exact so that states
    * still compare as bytes. The sync-flag test passes over an operand
    * whose classes no mask holds. */
   uint32_t mask_classes;
   /* Bit 0: pending_ss_const holds a component, bit 1: pending_sy_const. */
   uint32_t const_pending;
   /* The entries of the merged ready tables that may be past a cycle: the
    * registers (full ones, whose halves go with them, then the predicates
    * from 192) of the last 32 results, each with a bound of its
    * entries, and a bound of all others. A merge at a block's end takes only
    * the registers whose bound the predecessor's cycle has not caught up
    * with, a few of them. Bounds need not be tight, so states compare
    * without them; only qsc_init_legalize_state_kept closes them: the
    * others leave them open, for tables written by hand. */
   uint32_t cold_bound;
   uint32_t hot_bound[QSC_HOT_REGS];
   uint8_t hot_reg[QSC_HOT_REGS];
   uint16_t hot_next; /* the ring's next place, and its oldest once full */
   uint16_t hot_used;
};

static_assert(std::has_unique_object_representations_v<struct qsc_legalize_state>,
              "the state compares as bytes");

static inline bool qsc_legalize_state_equal(const struct qsc_legalize_state *a,
                                            const struct qsc_legalize_state *b)
{
   return memcmp(a, b, offsetof(struct qsc_legalize_state, cold_bound)) == 0;
}

typedef struct qsc_legalize_state *(*qsc_block_state_cb)(struct qsc_block *block, void *data);

void qsc_init_legalize_state(struct qsc_legalize_state *state, const struct qsc_compiler *compiler);
/* The ready-table extents every state of a pass over ir can keep: past
 * the entries ir's results write. A state's tables are whole after
 * qsc_init_legalize_state and one that writes past its extents widens
 * them, so any extents hold for a new state; these keep a pass whose
 * states are compared from seeing them differ. */
struct qsc_ready_extent {
   uint16_t full;
   uint16_t half;
};
struct qsc_ready_extent qsc_ir_ready_extent(const struct qsc_ir *ir);
/* A state from qsc_init_legalize_state, narrowed to extent. */
void qsc_init_legalize_state_within(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                    struct qsc_ready_extent extent);
/* qsc_init_legalize_state_within for a state whose tables only the state
 * functions write: its bounds start closed. */
void qsc_init_legalize_state_kept(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                  struct qsc_ready_extent extent);
/* Folds the end states of block's predecessors (from get, null for none)
 * into state; stage is the shader's zuna_shader_stage. */
/* Folds one predecessor's end state into state, as a logical edge does. */
void qsc_merge_legalize_state(struct qsc_legalize_state *state, const struct qsc_legalize_state *s);
void qsc_merge_pred_legalize_states(struct qsc_legalize_state *state, struct qsc_block *block,
                                    qsc_block_state_cb get, void *data);
/* qsc_init_legalize_state_kept, then qsc_merge_pred_legalize_states. */
void qsc_start_legalize_state(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                              struct qsc_ready_extent extent, struct qsc_block *block, qsc_block_state_cb get,
                              void *data);
/* The write-after-read part of a destination's sync flags, added to the
 * flags chosen so far, from its hit bits: 8 war_ss, 16 war_sy, 32
 * war_ss_or_sy and 64 war_scalar, the masks' places in the state. */
static inline uint32_t qsc_war_sync_flags(uint32_t flags, unsigned hits, bool scalar)
{
   if (hits & 16)
      flags |= QSC_INSTR_SY;
   if (hits & 8)
      flags |= QSC_INSTR_SS;
   if (!(hits & (32 | 64)))
      return flags;
   if (scalar) {
      if (!(flags & QSC_INSTR_SY) && (hits & 32))
         flags |= QSC_INSTR_SS;
   } else if (!(flags & QSC_INSTR_SY) || (hits & 64)) {
      flags |= QSC_INSTR_SS;
   }
   return flags;
}
/* QSC_INSTR_SY and QSC_INSTR_SS bits instr must carry. */
unsigned qsc_required_sync_flags(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                 const struct qsc_instr *instr);
/* The cycle from which instr issues without nops, as far as the state's
 * ready tables tell (0 at the earliest): it does not depend on the state's
 * cycle, so a scheduler can keep it while no table entry instr reads moves. */
int64_t qsc_required_ready(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                           const struct qsc_instr *instr);
/* Nop cycles instr needs at the state's cycle. */
unsigned qsc_required_delay(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                            const struct qsc_instr *instr);
/* Accounts for instr issued now, with the flags it carries. */
void qsc_update_legalize_state(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                               const struct qsc_instr *instr);
/* Whether the state's eight masks have the layout of the compiler's register
 * units (the full sync-flag test's fast case). */
bool qsc_legalize_state_same_layout(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler);
/* qsc_required_sync_flags and qsc_update_legalize_state with instr's
 * traits kept (qsc_delay_traits_init). */
unsigned qsc_required_sync_flags_kept(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                      const struct qsc_instr *instr, const struct qsc_delay_traits *t);
void qsc_update_legalize_state_kept(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                    const struct qsc_instr *instr, const struct qsc_delay_traits *t);
/* The mask words of an instruction's first operands, each as
 * qsc_regmask_reg_word gives it for the compiler's layout: its place in a
 * mask read as words (past the layout word, 0 where not known) and its unit
 * bits there. A caller that knows them spares the state update their
 * look-ups. */
#define QSC_WORDS_DSTS 4
#define QSC_WORDS_SRCS 8
struct qsc_operand_words {
   uint8_t dst_word[QSC_WORDS_DSTS];
   uint8_t src_word[QSC_WORDS_SRCS];
   uint64_t dst_bits[QSC_WORDS_DSTS];
   uint64_t src_bits[QSC_WORDS_SRCS];
};
/* qsc_update_legalize_state_scalar with the words w knows, for a state
 * whose masks have the compiler's layout. */
void qsc_update_legalize_state_words(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                     const struct qsc_instr *instr, bool scalar, const struct qsc_operand_words *w);
/* The same with instr's scalar ALU class known (is_scalar_alu); the test
 * for a state whose masks have the compiler's layout, as every state has
 * that qsc_init_legalize_state and the state functions alone made. */
unsigned qsc_required_sync_flags_own(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                     const struct qsc_instr *instr, bool scalar);
void qsc_update_legalize_state_scalar(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                      const struct qsc_instr *instr, bool scalar);
/* qsc_required_sync_flags_own that notes in w the words of the operands
 * it looks up, and no other, for qsc_update_legalize_state_noted of the
 * same instruction while its operands stay as they are: legalization
 * spares its state updates the second look-up. *may_wait is false only
 * when no source reads a ready-table entry: instr then issues without
 * nops (qsc_required_ready is 0 for any state). */
unsigned qsc_required_sync_flags_noting(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                        const struct qsc_instr *instr, bool scalar, struct qsc_operand_words *w,
                                        bool *may_wait);
/* qsc_update_legalize_state_scalar with the words w knows, for a state
 * whose masks have the compiler's layout, any instruction. */
void qsc_update_legalize_state_noted(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                     const struct qsc_instr *instr, bool scalar, const struct qsc_operand_words *w);
void sync_update(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                 const struct qsc_instr *instr);
void delay_update(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                  const struct qsc_instr *instr);

/* ------------------------------------------------------------------------ */
/* Schedulers.                                                              */

/* Orders memory accesses whose kinds conflict. True when any instruction
 * has an access kind or a dependency was added. */
bool qsc_sched_add_deps(struct qsc_ir *ir);
/* Reorders every block in SSA form; -1 when a block cannot be scheduled. */
int qsc_sched(struct qsc_ir *ir);
/* For tests: qsc_sched checks each pick against a walk of every head, and
 * counts the picks that differ, and before each pick counts the heads whose
 * kept pressure differs from a fresh count. */
extern bool qsc_sched_check_picks;
extern unsigned qsc_sched_pick_mismatches;
extern unsigned qsc_sched_pressure_mismatches;
/* Removes no-op moves and reorders every block after allocation. */
bool qsc_postsched(struct qsc_ir *ir, struct qsc_shader_variant *v);
/* For tests: qsc_postsched checks each pick and its flags against a walk
 * of every head in full, and counts the picks that differ. */
extern bool qsc_postsched_check_picks;
extern unsigned qsc_postsched_pick_mismatches;

/* ------------------------------------------------------------------------ */
/* Legalization.                                                            */

/* Marks the last a0.x-relative access before each a0.x write with (ul). */
bool qsc_legalize_relative(struct qsc_ir *ir);
/* Every subgroup macro but shps.macro becomes blocks, branches and moves on
 * the allocated registers (read_first.macro a plain move), with the edges
 * and reconvergence marks of the new blocks. True when the program has a
 * block. */
bool qsc_lower_subgroups(struct qsc_ir *ir);
/* Texture instructions with alias groups get their alias.tex tables and
 * one source per group. True when any alias.tex was emitted. */
bool qsc_insert_alias_tex(struct qsc_ir *ir);
/* Makes the allocated program legal machine code: sync flags and nops,
 * input release, branches and jumps, end-of-use marks, last uses, alias
 * tables and branch offsets. Stores the highest input location read (-1
 * for none) through max_bary. Always true. */
bool qsc_legalize(struct qsc_ir *ir, struct qsc_shader_variant *v, int *max_bary, bool preamble_speculatable);
