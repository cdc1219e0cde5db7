/*
 * The delay model and the legalization state: how long an ALU result takes
 * to reach each kind of reader, which results are waited for with (ss) or
 * (sy) instead, and the per-block record of what earlier instructions left
 * pending.
 */
#include "zelphi/qsc/qsc_sched.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "compiler/shader_enums.h"
#include "zelphi/qsc/qsc_compiler.h"

/* ------------------------------------------------------------------------ */
/* Opcode classes                                                           */

static bool writes_reg(const struct qsc_instr *i, unsigned num)
{
   for (unsigned k = 0; k < i->num_dsts; k++)
      if (i->dsts[k] && i->dsts[k]->num == num)
         return true;
   return false;
}

bool qsc_writes_addr0(const struct qsc_instr *i) { return writes_reg(i, QSC_REGID_A0); }
bool qsc_writes_addr1(const struct qsc_instr *i) { return writes_reg(i, QSC_REGID_A1); }

static unsigned highest_bit(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

unsigned qsc_dst_components(const struct qsc_reg *reg)
{
   if (!reg)
      return 0;
   if (reg->flags & QSC_REG_ARRAY)
      return reg->size;
   return highest_bit(reg->wrmask);
}

static bool is_half(const struct qsc_reg *r) { return (r->flags & QSC_REG_HALF) != 0; }

static const struct qsc_reg *first_dst(const struct qsc_instr *i) { return i->num_dsts ? i->dsts[0] : NULL; }

static bool dst_dummy(const struct qsc_instr *i)
{
   const struct qsc_reg *d = first_dst(i);
   return d && (d->flags & QSC_REG_DUMMY);
}

static bool is_local_atomic(uint32_t opc) { return opc >= OPC_ATOMIC_ADD && opc <= OPC_ATOMIC_XOR; }

static bool is_other_atomic(uint32_t opc) { return opc >= OPC_ATOMIC_B_ADD && opc <= OPC_ATOMIC_G_XOR; }

/* What the destinations make of an instruction, in one walk: whether it
 * writes an address register, and whether it is an ss producer whatever its
 * opcode (shared or u registers, and a1.x written in an early-preamble
 * block, which the scalar unit reads). */
struct dst_classes {
   bool writes_addr;
   bool ss_dst;
};
__attribute__((always_inline)) static inline struct dst_classes dst_classes_of(const struct qsc_instr *i)
{
   struct dst_classes c = {false, false};
   for (unsigned k = 0; k < i->num_dsts; k++) {
      const struct qsc_reg *d = i->dsts[k];
      if (!d)
         continue;
      c.writes_addr |= d->num == QSC_REGID_A0 || d->num == QSC_REGID_A1;
      /* the block is asked only for a1.x, seldom written */
      c.ss_dst |= (d->flags & (QSC_REG_SHARED | QSC_REG_UNIFORM)) ||
                  (d->num == QSC_REGID_A1 && !(d->flags & (QSC_REG_CONST | QSC_REG_IMMED)) && i->block &&
                   i->block->early_preamble_member);
   }
   return c;
}

static bool has_ss_dst(const struct qsc_instr *i) { return dst_classes_of(i).ss_dst; }

/* The opcodes whose first result is waited for with (ss). */
static bool is_ss_opcode(const struct qsc_instr *i)
{
   if (qsc_is_sfu(i) || qsc_is_local_load(i->opc) || i->opc == OPC_SHFL || is_local_atomic(i->opc))
      return true;
   return (i->opc == OPC_RESINFO || i->opc == OPC_RESBASE) && i->num_dsts && !dst_dummy(i);
}

bool is_ss_producer(const struct qsc_instr *i) { return has_ss_dst(i) || is_ss_opcode(i); }

bool is_sy_producer(const struct qsc_instr *i)
{
   switch (i->opc) {
   case OPC_META_TEX_PREFETCH:
   case OPC_LDG:
   case OPC_LDP:
   case OPC_LDIB:
   case OPC_L2G:
   case OPC_LDGB:
   case OPC_LDG_A:
   case OPC_RAY_INTERSECTION:
      return true;
   case OPC_LDC:
      return !dst_dummy(i);
   default:
      return qsc_is_tex(i) || is_other_atomic(i->opc);
   }
}

unsigned qsc_producer_flags(const struct qsc_instr *i)
{
   const struct dst_classes d = dst_classes_of(i);
   /* the producer opcodes lie past the ALU categories (asserted below) */
   if (qsc_is_alu(i))
      return d.ss_dst ? (unsigned)QSC_INSTR_SS : 0u;
   return (d.ss_dst || is_ss_opcode(i) ? (unsigned)QSC_INSTR_SS : 0u) |
          (is_sy_producer(i) ? (unsigned)QSC_INSTR_SY : 0u);
}

/* The classes the delay model asks of an instruction: asked as they are
 * needed, or read from a scheduler's record of them (qsc_delay_traits). */
namespace {
struct asked_traits {
   const struct qsc_instr *i;
   const struct qsc_compiler *compiler;
   bool meta() const { return qsc_is_meta(i); }
   bool writes_addr() const { return qsc_writes_addr0(i) || qsc_writes_addr1(i); }
   bool scalar_alu() const { return is_scalar_alu(i, compiler); }
   bool ss_producer() const { return is_ss_producer(i); }
   bool sy_producer() const { return is_sy_producer(i); }
   bool non_alu_reader() const { return qsc_is_flow(i) || qsc_is_sfu(i) || qsc_is_tex(i) || qsc_is_mem(i); }
};
struct kept_traits {
   const struct qsc_delay_traits *t;
   bool meta() const { return t->meta; }
   bool writes_addr() const { return t->writes_addr; }
   bool scalar_alu() const { return t->scalar_alu; }
   bool ss_producer() const { return t->ss_producer; }
   bool sy_producer() const { return t->sy_producer; }
   bool non_alu_reader() const { return t->non_alu_reader; }
};
} // namespace

template <typename T>
__attribute__((always_inline)) static inline bool needs_ss_of(const struct qsc_instr *producer, const T &tp,
                                                              const struct qsc_instr *consumer, const T &tc)
{
   if (tp.scalar_alu() && tc.scalar_alu() && producer->num_dsts && consumer->num_srcs &&
       is_half(producer->dsts[0]) == is_half(consumer->srcs[0]))
      return false;
   return tp.ss_producer();
}

bool needs_ss(const struct qsc_compiler *compiler, const struct qsc_instr *producer,
              const struct qsc_instr *consumer)
{
   return needs_ss_of(producer, asked_traits{producer, compiler}, consumer, asked_traits{consumer, compiler});
}

/* The opcodes the producer and reader classes name are none of categories
 * 1 to 3, the ALU ones, but the ss results of their destinations. */
static_assert(OPC_TCINV >> 7 == 5 && OPC_GETFIBERID >> 7 == 6 && OPC_SHFL >> 7 == 6 && OPC_LDL >> 7 == 6 &&
                 OPC_LDLW >> 7 == 6 && OPC_LDLV >> 7 == 6 && OPC_RESINFO >> 7 == 6 && OPC_RESBASE >> 7 == 6 &&
                 OPC_ATOMIC_ADD >> 7 == 6 && OPC_ATOMIC_XOR >> 7 == 6 && OPC_ATOMIC_B_ADD >> 7 == 6 &&
                 OPC_ATOMIC_G_XOR >> 7 == 6 && OPC_LDG >> 7 == 6 && OPC_LDP >> 7 == 6 && OPC_LDIB >> 7 == 6 &&
                 OPC_L2G >> 7 == 6 && OPC_LDGB >> 7 == 6 && OPC_LDG_A >> 7 == 6 &&
                 OPC_RAY_INTERSECTION >> 7 == 6 && OPC_LDC >> 7 == 6 && OPC_META_TEX_PREFETCH >> 7 == 8,
              "the producer opcodes lie past the ALU categories");

void qsc_delay_traits_init_full(struct qsc_delay_traits *t, const struct qsc_compiler *compiler,
                                const struct qsc_instr *instr)
{
   const asked_traits a{instr, compiler};
   const struct dst_classes d = dst_classes_of(instr);
   if (qsc_is_alu(instr)) {
      /* most instructions: only their destinations make them producers */
      t->meta = false;
      t->writes_addr = d.writes_addr;
      t->scalar_alu = a.scalar_alu();
      t->ss_producer = d.ss_dst;
      t->sy_producer = false;
      t->non_alu_reader = false;
      return;
   }
   t->meta = a.meta();
   t->writes_addr = d.writes_addr;
   t->scalar_alu = a.scalar_alu();
   t->ss_producer = d.ss_dst || is_ss_opcode(instr);
   t->sy_producer = a.sy_producer();
   t->non_alu_reader = a.non_alu_reader();
}

/* ------------------------------------------------------------------------ */
/* Delays                                                                   */

unsigned qsc_src_read_delay(const struct qsc_compiler *compiler, const struct qsc_instr *instr, unsigned n)
{
   if (instr->opc == OPC_SWZ || instr->opc == OPC_GAT)
      return n;
   if (qsc_is_mad(instr->opc) && n == 2)
      return compiler->delay_third_src_cut;
   return 0;
}

unsigned qsc_ss_latency(const struct qsc_instr *producer)
{
   return qsc_is_sfu(producer) || qsc_is_local_load(producer->opc) ? 10 : 6;
}

static bool fast_sy_stage(uint32_t stage)
{
   return stage == ZUNA_SHADER_FRAGMENT || stage == ZUNA_SHADER_COMPUTE || stage == ZUNA_SHADER_KERNEL;
}

unsigned qsc_sy_latency(const struct qsc_instr *producer, uint32_t stage)
{
   static const unsigned tex_fast[4] = {29, 30, 38, 39};
   static const unsigned tex_other[4] = {51, 53, 62, 64};
   const unsigned c = qsc_dst_components(first_dst(producer));
   const bool fast = fast_sy_stage(stage);
   if (producer->opc == OPC_LDC)
      return 4 * c + (fast ? 10 : 18);
   if (qsc_is_tex(producer) || producer->opc == OPC_META_TEX_PREFETCH) {
      unsigned k = std::min(std::max(c, 1u), 4u) - 1;
      return fast ? tex_fast[k] : tex_other[k];
   }
   return fast ? (c + 172) / 2 : c + 109;
}

/* In line in each entry: the schedulers ask it for every dependency. */
template <typename T>
__attribute__((always_inline)) static inline unsigned delayslots_of(const struct qsc_compiler *compiler,
                                                                    const struct qsc_instr *assigner, const T &ta,
                                                                    const struct qsc_instr *consumer, const T &tc,
                                                                    unsigned n, bool soft)
{
   if (n >= consumer->num_srcs)
      return 0;
   if (ta.meta() || tc.meta())
      return 0;
   if (ta.writes_addr())
      return assigner->opc == OPC_MOV ? compiler->delay_non_alu : 0;
   const bool ss = needs_ss_of(assigner, ta, consumer, tc);
   if (soft && ss)
      return qsc_ss_latency(assigner);
   if (ss || ta.sy_producer() || ta.scalar_alu())
      return 0;
   if (consumer->opc == OPC_END || consumer->opc == OPC_CHMASK)
      return 0;
   if (tc.non_alu_reader())
      return compiler->delay_non_alu;

   const struct qsc_reg *d = first_dst(assigner);
   const struct qsc_reg *s = consumer->srcs[n];
   unsigned delay = compiler->delay_alu;
   if (d && s && is_half(d) != is_half(s))
      delay += 3;
   unsigned offset = qsc_src_read_delay(compiler, consumer, n);
   return delay > offset ? delay - offset : 0;
}

unsigned qsc_delayslots(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                        const struct qsc_instr *consumer, unsigned n, bool soft)
{
   return delayslots_of(compiler, assigner, asked_traits{assigner, compiler}, consumer,
                        asked_traits{consumer, compiler}, n, soft);
}

unsigned qsc_delayslots_kept(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                             const struct qsc_delay_traits *ta, const struct qsc_instr *consumer,
                             const struct qsc_delay_traits *tc, unsigned n, bool soft)
{
   return delayslots_of(compiler, assigner, kept_traits{ta}, consumer, kept_traits{tc}, n, soft);
}

/* with_repeat for a pair with a repeated instruction. */
static unsigned repeated(unsigned d, const struct qsc_instr *assigner, const struct qsc_instr *consumer,
                         unsigned dst_n, unsigned src_n)
{
   if (dst_n >= assigner->num_dsts || src_n >= consumer->num_srcs)
      return d;
   const struct qsc_reg *dst = assigner->dsts[dst_n], *src = consumer->srcs[src_n];
   if ((dst->flags | src->flags) & QSC_REG_RELATIV)
      return d;
   if (assigner->opc == OPC_MOVMSK || is_half(dst) != is_half(src))
      return d;

   /* the first component both operands touch, in half-register units */
   const unsigned shift = is_half(dst) ? 0 : 1;
   const unsigned src_num = src->num, dst_num = dst->num;
   const unsigned first = std::max(src_num << shift, dst_num << shift) >> shift;
   unsigned c = src_n, a = dst_n;
   if (consumer->opc != OPC_SWZ && consumer->opc != OPC_GAT)
      c = first - src_num;
   if (assigner->opc != OPC_SWZ && assigner->opc != OPC_SCT)
      a = first - dst_num;
   const uint32_t offset = (uint32_t)c + assigner->repeat - (uint32_t)a;
   return offset <= d ? d - offset : 0;
}

/* qsc_delayslots_with_repeat from the plain delay d of the pair; most
 * pairs repeat neither. */
static inline unsigned with_repeat(unsigned d, const struct qsc_instr *assigner, const struct qsc_instr *consumer,
                                   unsigned dst_n, unsigned src_n)
{
   if (!assigner->repeat && !consumer->repeat)
      return d;
   return repeated(d, assigner, consumer, dst_n, src_n);
}

unsigned qsc_delayslots_with_repeat(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                                    const struct qsc_instr *consumer, unsigned dst_n, unsigned src_n)
{
   return with_repeat(qsc_delayslots(compiler, assigner, consumer, src_n, false), assigner, consumer, dst_n,
                      src_n);
}

unsigned qsc_delayslots_with_repeat_kept(const struct qsc_compiler *compiler, const struct qsc_instr *assigner,
                                         const struct qsc_delay_traits *ta, const struct qsc_instr *consumer,
                                         const struct qsc_delay_traits *tc, unsigned dst_n, unsigned src_n)
{
   return with_repeat(delayslots_of(compiler, assigner, kept_traits{ta}, consumer, kept_traits{tc}, src_n, false),
                      assigner, consumer, dst_n, src_n);
}

/* ------------------------------------------------------------------------ */
/* Register masks                                                           */

static uint64_t *class_words(struct regmask *m, unsigned cls)
{
   switch (cls) {
   case QSC_RM_GPR: return m->gpr;
   case QSC_RM_HALF: return m->half;
   case QSC_RM_SHARED: return m->shared;
   default: return m->other;
   }
}

static const uint64_t *class_words(const struct regmask *m, unsigned cls)
{
   return class_words(const_cast<struct regmask *>(m), cls);
}

void regmask_init(struct regmask *m, bool mergedregs)
{
   memset(m, 0, sizeof(*m));
   m->mergedregs = mergedregs;
}

void regmask_clear(struct regmask *m) { regmask_init(m, m->mergedregs != 0); }

/* A full component's two units are an even pair, so both lie in one word. */
static uint64_t unit_bits(unsigned unit, unsigned n) { return (n == 2 ? 3ull : 1ull) << (unit % 64); }

bool regmask_get(const struct regmask *m, const struct qsc_reg *reg)
{
   const bool merged = m->mergedregs != 0;
   /* most operands' components share a word: one test */
   unsigned wc, ww;
   uint64_t wb;
   if (qsc_regmask_reg_word(merged, reg, ~0u, &wc, &ww, &wb))
      return (class_words(m, wc)[ww] & wb) != 0;
   auto comp = [&](unsigned num) {
      unsigned cls, unit, n;
      return qsc_regmask_unit(merged, reg, num, &cls, &unit, &n) &&
             (class_words(m, cls)[unit / 64] & unit_bits(unit, n)) != 0;
   };
   return qsc_reg_any_comp(reg, comp);
}

void regmask_set_masked(struct regmask *m, const struct qsc_reg *reg, unsigned mask)
{
   const bool merged = m->mergedregs != 0;
   unsigned wc, ww;
   uint64_t wb;
   if (qsc_regmask_reg_word(merged, reg, mask, &wc, &ww, &wb)) {
      class_words(m, wc)[ww] |= wb;
      return;
   }
   qsc_reg_foreach_comp(reg, mask, [&](unsigned num) {
      unsigned cls, unit, n;
      if (qsc_regmask_unit(merged, reg, num, &cls, &unit, &n))
         class_words(m, cls)[unit / 64] |= unit_bits(unit, n);
   });
}

void regmask_set(struct regmask *m, const struct qsc_reg *reg) { regmask_set_masked(m, reg, ~0u); }

void regmask_or(struct regmask *dst, const struct regmask *a)
{
   for (unsigned cls = 0; cls < 4; cls++) {
      uint64_t *d = class_words(dst, cls);
      const uint64_t *s = class_words(a, cls);
      unsigned words = cls == QSC_RM_GPR ? 6 : cls == QSC_RM_HALF ? 3 : 1;
      for (unsigned k = 0; k < words; k++)
         d[k] |= s[k];
   }
}

void regmask_or_shared(struct regmask *dst, const struct regmask *a) { dst->shared[0] |= a->shared[0]; }

/* ------------------------------------------------------------------------ */
/* Legalization state                                                       */

/* True when a bit was set. */
static bool bits_set_range(uint64_t *bits, unsigned from, unsigned to)
{
   for (unsigned k = from; k < to && k < QSC_CONST_COMPONENTS; k++)
      bits[k / 64] |= 1ull << (k % 64);
   return from < to && from < QSC_CONST_COMPONENTS;
}

static bool bits_get(const uint64_t *bits, unsigned k)
{
   return k < QSC_CONST_COMPONENTS && ((bits[k / 64] >> (k % 64)) & 1);
}


static bool mergedregs_of(const struct qsc_compiler *compiler) { return compiler->shared_half_full_regs; }

void qsc_init_legalize_state(struct qsc_legalize_state *state, const struct qsc_compiler *compiler)
{
   memset(state, 0, sizeof(*state));
   const bool merged = mergedregs_of(compiler);
   struct regmask *masks[] = {&state->pending_ss, &state->pending_ss_scalar_half, &state->pending_ss_scalar_full,
                              &state->war_ss,     &state->war_sy,                 &state->war_ss_or_sy,
                              &state->war_scalar, &state->pending_sy};
   /* the masks are already empty: only their layout word is set */
   for (struct regmask *m : masks)
      m->mergedregs = merged;
   state->full_extent = state->half_extent = 192;
   state->cold_bound = UINT32_MAX;
}

static uint16_t extent_past(unsigned entry) { return (uint16_t)std::min(192u, (entry + 4) & ~3u); }

struct qsc_ready_extent qsc_ir_ready_extent(const struct qsc_ir *ir)
{
   /* the entries delay_update writes, results of every kind and component
    * taken as written */
   unsigned full = 0, half = 0;
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (instr, &block->instr_list)
         for (unsigned i = 0; i < instr->num_dsts; i++) {
            const struct qsc_reg *d = instr->dsts[i];
            if (!d || (d->flags & (QSC_REG_RT | QSC_REG_DUMMY | QSC_REG_SHARED | QSC_REG_UNIFORM | QSC_REG_PREDICATE)))
               continue;
            const bool rel = (d->flags & QSC_REG_RELATIV) != 0;
            const unsigned first = rel ? d->array.base : d->num;
            const unsigned count = rel ? d->size : highest_bit(d->wrmask);
            if (!count || first >= 192)
               continue;
            /* the last component within the tables says it all */
            const unsigned last = std::min(first + count - 1, 191u);
            if (is_half(d)) {
               half = std::max(half, last + 1);
               full = std::max(full, last / 2 + 1);
            } else {
               full = std::max(full, last + 1);
               if (first < 96)
                  half = std::max(half, 2 * std::min(last, 95u) + 2);
            }
         }
   return {extent_past(full ? full - 1 : 0), extent_past(half ? half - 1 : 0)};
}

void qsc_init_legalize_state_within(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                    struct qsc_ready_extent extent)
{
   qsc_init_legalize_state(state, compiler);
   state->full_extent = extent.full;
   state->half_extent = extent.half;
}

void qsc_init_legalize_state_kept(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                  struct qsc_ready_extent extent)
{
   qsc_init_legalize_state_within(state, compiler, extent);
   state->cold_bound = 0;
}

/* The four ready tables and the predicate entries lie in a row. */
#define QSC_READY_AT(field, k)                                                                                 \
   static_assert(offsetof(struct qsc_legalize_state, field) ==                                                \
                    offsetof(struct qsc_legalize_state, alu_ready_full) + (k) * 192 * sizeof(uint32_t),       \
                 "the ready tables lie in a row")
QSC_READY_AT(alu_ready_half, 1);
QSC_READY_AT(non_alu_ready_full, 2);
QSC_READY_AT(non_alu_ready_half, 3);
QSC_READY_AT(pred_ready, 4);
#undef QSC_READY_AT

constexpr unsigned kHotPred = 192; /* the hot register of predicate 0 */

/* Notes that register r's entries may now be as late as bound: the oldest
 * hot register's bound goes to the others' once the ring is full. */
static void note_hot(struct qsc_legalize_state *state, unsigned r, uint32_t bound)
{
   const unsigned k = state->hot_next;
   if (state->hot_used == QSC_HOT_REGS)
      state->cold_bound = std::max(state->cold_bound, state->hot_bound[k]);
   else
      state->hot_used++;
   state->hot_reg[k] = (uint8_t)r;
   state->hot_bound[k] = bound;
   state->hot_next = (uint16_t)((k + 1) % QSC_HOT_REGS);
}

/* own = max(theirs - their_cycle, 0) when fresh, else max(own, that), four
 * entries at a time (n a multiple of four); the largest entry own keeps. */
template <bool fresh>
static uint32_t merge_ready(uint32_t *own, const uint32_t *theirs, unsigned n, uint32_t their_cycle)
{
   typedef uint32_t ready_v4 __attribute__((vector_size(16)));
   const ready_v4 cycle = {their_cycle, their_cycle, their_cycle, their_cycle};
   ready_v4 top = {0, 0, 0, 0};
   for (unsigned k = 0; k < n; k += 4) {
      ready_v4 t, o;
      memcpy(&t, theirs + k, sizeof(t));
      const ready_v4 v = (t - cycle) & (ready_v4)(t > cycle);
      if (fresh) {
         o = v;
      } else {
         memcpy(&o, own + k, sizeof(o));
         o ^= (o ^ v) & (ready_v4)(v > o);
      }
      memcpy(own + k, &o, sizeof(o));
      top ^= (top ^ o) & (ready_v4)(o > top);
   }
   return std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
}

/* One entry as merge_ready takes it. */
template <bool fresh> static uint32_t merge_entry(uint32_t *own, uint32_t theirs, uint32_t their_cycle)
{
   const uint32_t v = theirs > their_cycle ? theirs - their_cycle : 0;
   *own = fresh ? v : std::max(*own, v);
   return *own;
}

/* After a merge of the whole tables, which leaves a bound of them all: a
 * bound of each register still late instead, when the ring holds them all,
 * so that merges from a state that does not catch up with them (a short
 * block's) take only those registers rather than falling back to whole
 * tables again. False when more are late. */
static bool bound_each_late_reg(struct qsc_legalize_state *state, unsigned full, unsigned half)
{
   uint8_t regs[QSC_HOT_REGS];
   uint32_t bounds[QSC_HOT_REGS];
   unsigned n = 0;
   auto late = [&](unsigned r, uint32_t top) {
      if (!top)
         return true;
      if (n == QSC_HOT_REGS)
         return false;
      regs[n] = (uint8_t)r;
      bounds[n++] = top;
      return true;
   };
   /* a full register's halves go with it; past the extents all is zero */
   const unsigned regs_end = std::max(full, (half + 1) / 2);
   for (unsigned r = 0; r < regs_end; r++) {
      uint32_t top = std::max(state->alu_ready_full[r], state->non_alu_ready_full[r]);
      if (r < 96)
         top = std::max({top, state->alu_ready_half[2 * r], state->alu_ready_half[2 * r + 1],
                         state->non_alu_ready_half[2 * r], state->non_alu_ready_half[2 * r + 1]});
      if (!late(r, top))
         return false;
   }
   for (unsigned p = 0; p < 4; p++)
      if (!late(kHotPred + p, state->pred_ready[p]))
         return false;
   memcpy(state->hot_reg, regs, n);
   memcpy(state->hot_bound, bounds, n * sizeof(bounds[0]));
   state->hot_used = (uint16_t)n;
   state->hot_next = (uint16_t)(n % QSC_HOT_REGS);
   state->cold_bound = 0;
   return true;
}

/* Merges the ready tables: only the hot registers of s its cycle has not
 * caught up with when all the others have, else the whole tables within
 * the wider of the two extents, past which both are zero. fresh: state's
 * tables are all zero. */
template <bool fresh>
static void merge_ready_tables(struct qsc_legalize_state *state, const struct qsc_legalize_state *s)
{
   const unsigned full = std::max(state->full_extent, s->full_extent);
   const unsigned half = std::max(state->half_extent, s->half_extent);
   state->full_extent = (uint16_t)full;
   state->half_extent = (uint16_t)half;
   const uint32_t c = s->cycle;
   if (s->cold_bound > c) {
      const uint32_t top = std::max({merge_ready<fresh>(state->alu_ready_full, s->alu_ready_full, full, c),
                                     merge_ready<fresh>(state->alu_ready_half, s->alu_ready_half, half, c),
                                     merge_ready<fresh>(state->non_alu_ready_full, s->non_alu_ready_full, full, c),
                                     merge_ready<fresh>(state->non_alu_ready_half, s->non_alu_ready_half, half, c),
                                     merge_ready<fresh>(state->pred_ready, s->pred_ready, 4, c)});
      /* open bounds stay open */
      if (!top || state->cold_bound == UINT32_MAX || !bound_each_late_reg(state, full, half))
         state->cold_bound = std::max(state->cold_bound, top);
      return;
   }
   for (unsigned k = 0; k < s->hot_used; k++) {
      if (s->hot_bound[k] <= c)
         continue;
      const unsigned r = s->hot_reg[k];
      uint32_t top;
      if (r >= kHotPred) {
         top = merge_entry<fresh>(&state->pred_ready[r - kHotPred], s->pred_ready[r - kHotPred], c);
      } else {
         top = std::max(merge_entry<fresh>(&state->alu_ready_full[r], s->alu_ready_full[r], c),
                        merge_entry<fresh>(&state->non_alu_ready_full[r], s->non_alu_ready_full[r], c));
         if (r < 96)
            for (unsigned h = 2 * r; h < 2 * r + 2; h++)
               top = std::max({top, merge_entry<fresh>(&state->alu_ready_half[h], s->alu_ready_half[h], c),
                               merge_entry<fresh>(&state->non_alu_ready_half[h], s->non_alu_ready_half[h], c)});
      }
      if (top)
         note_hot(state, r, top);
   }
}

static void merge_ready_tables(struct qsc_legalize_state *state, const struct qsc_legalize_state *s, bool fresh)
{
   if (fresh)
      merge_ready_tables<true>(state, s);
   else
      merge_ready_tables<false>(state, s);
}

/* dst |= a over n words, two at a time (n even). */
static void or_words(uint64_t *dst, const uint64_t *a, unsigned n)
{
   typedef uint64_t words_v2 __attribute__((vector_size(16)));
   for (unsigned k = 0; k < n; k += 2) {
      words_v2 d, x;
      memcpy(&d, dst + k, sizeof(d));
      memcpy(&x, a + k, sizeof(x));
      d |= x;
      memcpy(dst + k, &d, sizeof(d));
   }
}

/* mask_or of the classes of a's units (bits by class, as in mask_classes):
 * the words of the others are zero in a. */
static void mask_or_classes(struct regmask *dst, const struct regmask *a, uint32_t classes)
{
   if (classes & (1u << QSC_RM_GPR))
      or_words(dst->gpr, a->gpr, QSC_REGMASK_UNITS_GPR / 64);
   if (classes & (1u << QSC_RM_HALF))
      for (unsigned k = 0; k < QSC_REGMASK_UNITS_HALF / 64; k++)
         dst->half[k] |= a->half[k];
   if (classes & (1u << QSC_RM_SHARED))
      dst->shared[0] |= a->shared[0];
   if (classes & (1u << QSC_RM_OTHER))
      dst->other[0] |= a->other[0];
}

/* qsc_merge_legalize_state; fresh when state's ready tables are all zero.
 * The class summary and const_pending tell which words of s hold units:
 * most of s's masks are empty, and its constant sets nearly always. */
static void merge_logical(struct qsc_legalize_state *state, const struct qsc_legalize_state *s, bool fresh)
{
   /* pending_ss, war_ss, war_sy, war_ss_or_sy and pending_sy, by place */
   constexpr unsigned kPlaces[] = {0, 3, 4, 5, 7};
   for (unsigned k : kPlaces)
      if (const uint32_t classes = (s->mask_classes >> (4 * k)) & 0xfu)
         mask_or_classes(&state->pending_ss + k, &s->pending_ss + k, classes);
   state->mask_classes |= s->mask_classes & 0xf0fff00fu;
   if (s->const_pending & 1)
      or_words(state->pending_ss_const, s->pending_ss_const, QSC_CONST_COMPONENTS / 64);
   if (s->const_pending & 2)
      or_words(state->pending_sy_const, s->pending_sy_const, QSC_CONST_COMPONENTS / 64);
   state->const_pending |= s->const_pending;
   state->next_needs_ss |= s->next_needs_ss;
   state->next_needs_sy |= s->next_needs_sy;
   merge_ready_tables(state, s, fresh);
}

void qsc_merge_legalize_state(struct qsc_legalize_state *state, const struct qsc_legalize_state *s)
{
   merge_logical(state, s, false);
}

/* fresh: state's ready tables are all zero before the first merge. */
static void merge_preds(struct qsc_legalize_state *state, struct qsc_block *block, qsc_block_state_cb get,
                        void *data, bool fresh)
{
   for (unsigned p = 0; p < block->preds_count; p++) {
      const struct qsc_legalize_state *s = block->preds[p] ? get(block->preds[p], data) : NULL;
      if (s) {
         merge_logical(state, s, fresh);
         fresh = false;
      }
   }
   for (unsigned p = 0; p < block->physical_preds_count; p++) {
      const struct qsc_legalize_state *s =
         block->physical_preds[p] ? get(block->physical_preds[p], data) : NULL;
      if (!s)
         continue;
      regmask_or_shared(&state->pending_ss, &s->pending_ss);
      regmask_or_shared(&state->pending_ss_scalar_half, &s->pending_ss_scalar_half);
      regmask_or_shared(&state->pending_ss_scalar_full, &s->pending_ss_scalar_full);
      regmask_or_shared(&state->war_scalar, &s->war_scalar);
      /* the shared class of places 0, 1, 2 and 6 */
      state->mask_classes |= s->mask_classes & 0x04000444u;
      /* Fibers also flow along edges no branch takes (into a reconvergence
       * point after a divergent region): their write latencies count. */
      bool logical = false;
      for (unsigned q = 0; q < block->preds_count && !logical; q++)
         logical = block->preds[q] == block->physical_preds[p];
      if (!logical)
         merge_ready_tables(state, s, false);
   }
   const uint32_t stage = block->ir->type;
   if ((stage == ZUNA_SHADER_TESS_CTRL || stage == ZUNA_SHADER_GEOMETRY) &&
       &block->node == block->ir->blocks.next)
      state->next_needs_ss = state->next_needs_sy = 1;
}

void qsc_merge_pred_legalize_states(struct qsc_legalize_state *state, struct qsc_block *block,
                                    qsc_block_state_cb get, void *data)
{
   merge_preds(state, block, get, data, false);
}

void qsc_start_legalize_state(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                              struct qsc_ready_extent extent, struct qsc_block *block, qsc_block_state_cb get,
                              void *data)
{
   qsc_init_legalize_state_kept(state, compiler, extent);
   /* the first predecessor's tables are taken, not merged with zeroes */
   merge_preds(state, block, get, data, true);
}

/* The regmask class an operand falls in (its first component). */
static unsigned reg_class(bool merged, const struct qsc_reg *r)
{
   unsigned cls = QSC_RM_OTHER, unit, n;
   unsigned num = (r->flags & QSC_REG_RELATIV) ? r->array.base : r->num;
   if (!qsc_regmask_unit(merged, r, num, &cls, &unit, &n)) {
      if (r->flags & QSC_REG_SHARED)
         return QSC_RM_SHARED;
   }
   return cls;
}

static bool is_ss_domain_dst(const struct qsc_instr *i) { return has_ss_dst(i); }

/* The state's eight masks lie in a row, and qsc_required_sync_flags names
 * them by their place in it. */
enum {
   HIT_PENDING_SS = 1u << 0,
   HIT_PENDING_SS_SCALAR_HALF = 1u << 1,
   HIT_PENDING_SS_SCALAR_FULL = 1u << 2,
   HIT_WAR_SS = 1u << 3,
   HIT_WAR_SY = 1u << 4,
   HIT_WAR_SS_OR_SY = 1u << 5,
   HIT_WAR_SCALAR = 1u << 6,
   HIT_PENDING_SY = 1u << 7,
};
constexpr unsigned kHitMasks = 8;
static_assert(HIT_WAR_SS == 8 && HIT_WAR_SY == 16 && HIT_WAR_SS_OR_SY == 32 && HIT_WAR_SCALAR == 64,
              "qsc_war_sync_flags reads these places");
constexpr unsigned kMaskWords = sizeof(struct regmask) / 8;
static_assert(sizeof(struct regmask) == 12 * 8 && offsetof(struct regmask, mergedregs) == 0,
              "a mask is its layout word and eleven words of units");
#define QSC_MASK_AT(field, k)                                                                                  \
   static_assert(offsetof(struct qsc_legalize_state, field) ==                                                \
                    offsetof(struct qsc_legalize_state, pending_ss) + (k) * sizeof(struct regmask),           \
                 "the masks lie in a row")
QSC_MASK_AT(pending_ss_scalar_half, 1);
QSC_MASK_AT(pending_ss_scalar_full, 2);
QSC_MASK_AT(war_ss, 3);
QSC_MASK_AT(war_sy, 4);
QSC_MASK_AT(war_ss_or_sy, 5);
QSC_MASK_AT(war_scalar, 6);
QSC_MASK_AT(pending_sy, 7);
#undef QSC_MASK_AT
/* The first word of each class in a mask read as words. */
constexpr unsigned kClassWord[4] = {offsetof(struct regmask, gpr) / 8, offsetof(struct regmask, half) / 8,
                                    offsetof(struct regmask, shared) / 8, offsetof(struct regmask, other) / 8};

/* Which of the masks in places (bits by place) hold one of bits in the
 * word w points to in the first mask. */
template <unsigned places>
__attribute__((always_inline)) static inline unsigned word_hits(const uint64_t *w, uint64_t bits)
{
#define QSC_WORD(k) ((places >> (k)) & 1 ? w[(k) * kMaskWords] : 0)
   /* most operands meet none of the masks: one test for all of them */
   if (!((QSC_WORD(0) | QSC_WORD(1) | QSC_WORD(2) | QSC_WORD(3) | QSC_WORD(4) | QSC_WORD(5) | QSC_WORD(6) |
          QSC_WORD(7)) &
         bits))
      return 0;
#define QSC_HIT(k) ((places >> (k)) & 1 ? (unsigned)((w[(k) * kMaskWords] & bits) != 0) << (k) : 0u)
   return QSC_HIT(0) | QSC_HIT(1) | QSC_HIT(2) | QSC_HIT(3) | QSC_HIT(4) | QSC_HIT(5) | QSC_HIT(6) | QSC_HIT(7);
#undef QSC_HIT
#undef QSC_WORD
}

/* mask_hits for an operand whose components do not share a word. */
template <unsigned places>
__attribute__((noinline)) static unsigned mask_hits_by_comp(const uint64_t *masks, bool merged,
                                                            const struct qsc_reg *r)
{
   unsigned hit = 0;
   auto comp = [&](unsigned num) {
      unsigned cls, unit, n;
      if (qsc_regmask_unit(merged, r, num, &cls, &unit, &n))
         hit |= word_hits<places>(masks + kClassWord[cls] + unit / 64, unit_bits(unit, n));
   };
   qsc_reg_foreach_comp(r, ~0u, comp);
   return hit;
}

/* Which masks in places hold a unit of r, each answered as regmask_get
 * would with the layout merged: the operand's word is looked up once when
 * all its components share one, else each component's. In line: the
 * sync-flag test asks it for every operand. A word found is noted in
 * word and bits when given, as the state update takes it. */
template <unsigned places>
__attribute__((always_inline)) static inline unsigned mask_hits(const uint64_t *masks, bool merged,
                                                                const struct qsc_reg *r, uint8_t *word = NULL,
                                                                uint64_t *bits = NULL)
{
   unsigned wc, ww;
   uint64_t wb;
   if (__builtin_expect(qsc_regmask_reg_word(merged, r, ~0u, &wc, &ww, &wb), 1)) {
      if (word) {
         *word = (uint8_t)(kClassWord[wc] + ww);
         *bits = wb;
      }
      return word_hits<places>(masks + kClassWord[wc] + ww, wb);
   }
   return mask_hits_by_comp<places>(masks, merged, r);
}

/* The masks a source is tested against: a read waits for results only. */
constexpr unsigned kSourcePlaces = HIT_PENDING_SS | HIT_PENDING_SS_SCALAR_HALF | HIT_PENDING_SS_SCALAR_FULL |
                                   HIT_PENDING_SY;
constexpr unsigned kEveryMask = (1u << kHitMasks) - 1;

/* The bits of mask_classes of class 0 in places (bits by place). */
constexpr uint32_t class0_bits(unsigned places)
{
   uint32_t bits = 0;
   for (unsigned k = 0; k < kHitMasks; k++)
      if (places & (1u << k))
         bits |= 1u << (4 * k);
   return bits;
}

/* qsc_required_sync_flags past the barrier and shpe cases, with
 * hits(r, places, word, bits) the masks in places r meets (noting r's
 * word where word is given) and scalar_known instr's scalar ALU class when
 * known (else -1). note, when given, takes the words of the first
 * operands that hits looks up, and may_wait, when given, is cleared when
 * no source reads a ready-table entry (as ready_cycle reads them). */
template <typename H>
__attribute__((always_inline)) static inline unsigned sync_flags_with(const struct qsc_legalize_state *state,
                                                                      const struct qsc_compiler *compiler,
                                                                      const struct qsc_instr *instr, bool merged,
                                                                      bool any_class, unsigned flags,
                                                                      int scalar_known, H hits,
                                                                      struct qsc_operand_words *note = NULL,
                                                                      bool *may_wait = NULL)
{
   /* nothing pending and nothing read: only the barrier flags */
   if (!state->mask_classes && !state->const_pending)
      return flags;
   /* the first destinations' hits, kept for the write-after-read tests */
   constexpr unsigned kKeptDsts = 4;
   unsigned dst_hits[kKeptDsts];
   /* asked only when a scalar mask decides */
   auto scalar = [&] {
      if (scalar_known < 0)
         scalar_known = is_scalar_alu(instr, compiler);
      return scalar_known != 0;
   };

   auto operand = [&](const struct qsc_reg *r, unsigned *kept, auto tested, uint8_t *word,
                      uint64_t *bits) __attribute__((always_inline)) {
      constexpr unsigned places = decltype(tested)::value;
      if (!r || (r->flags & QSC_REG_DUMMY) || (r->flags & (QSC_REG_IMMED | QSC_REG_RT)))
         return;
      if (r->flags & QSC_REG_CONST) {
         /* both sets are empty without their bits */
         if (!state->const_pending)
            return;
         if (r->flags & QSC_REG_RELATIV) {
            if (state->const_pending & 1)
               flags |= QSC_INSTR_SS;
            if (state->const_pending & 2)
               flags |= QSC_INSTR_SY;
         } else {
            for (unsigned m = r->wrmask ? r->wrmask : 1, c = 0; m; m >>= 1, c++) {
               if (!(m & 1))
                  continue;
               if (bits_get(state->pending_ss_const, r->num + c))
                  flags |= QSC_INSTR_SS;
               if (bits_get(state->pending_sy_const, r->num + c))
                  flags |= QSC_INSTR_SY;
            }
         }
         return;
      }
      /* no mask holding a unit of the operand's file, nor of the address
       * and predicate registers its number may name, meets it */
      const unsigned file = (r->flags & QSC_REG_SHARED)            ? (unsigned)QSC_RM_SHARED
                            : (r->flags & QSC_REG_HALF) && !merged ? (unsigned)QSC_RM_HALF
                                                                   : (unsigned)QSC_RM_GPR;
      constexpr uint32_t in_places = class0_bits(places);
      const uint32_t reach = any_class ? ~0u : in_places << file | in_places << QSC_RM_OTHER;
      unsigned h = (state->mask_classes & reach) ? hits(r, tested, word, bits) : 0;
      if (kept)
         *kept = h;
      h &= HIT_PENDING_SS | HIT_PENDING_SS_SCALAR_HALF | HIT_PENDING_SS_SCALAR_FULL | HIT_PENDING_SY;
      if (!h)
         return;
      if (reg_class(merged, r) == QSC_RM_OTHER) {
         if (h & HIT_PENDING_SS)
            flags |= QSC_INSTR_SS;
         return;
      }
      if (h & HIT_PENDING_SS)
         flags |= QSC_INSTR_SS;
      if (h & (HIT_PENDING_SS_SCALAR_FULL | HIT_PENDING_SS_SCALAR_HALF)) {
         if (scalar()) {
            if (h & (is_half(r) ? HIT_PENDING_SS_SCALAR_FULL : HIT_PENDING_SS_SCALAR_HALF))
               flags |= QSC_INSTR_SS;
         } else {
            flags |= QSC_INSTR_SS;
         }
      }
      if (h & HIT_PENDING_SY)
         flags |= QSC_INSTR_SY;
   };
   /* a destination operand() tests with a hit set is kept: the register
    * tests there and below ask the same operand */
   for (unsigned k = 0; k < instr->num_dsts; k++) {
      const struct qsc_reg *d = instr->dsts[k];
      const bool keep =
         k < kKeptDsts && d && !(d->flags & (QSC_REG_DUMMY | QSC_REG_IMMED | QSC_REG_RT | QSC_REG_CONST));
      const bool noted = note && k < QSC_WORDS_DSTS;
      operand(d, keep ? &dst_hits[k] : NULL, std::integral_constant<unsigned, kEveryMask>(),
              noted ? &note->dst_word[k] : NULL, noted ? &note->dst_bits[k] : NULL);
   }
   bool reads_ready = false;
   for (unsigned k = 0; k < instr->num_srcs; k++) {
      const struct qsc_reg *s = instr->srcs[k];
      reads_ready |= s && !(s->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED));
      const bool noted = note && k < QSC_WORDS_SRCS;
      operand(s, NULL, std::integral_constant<unsigned, kSourcePlaces>(), noted ? &note->src_word[k] : NULL,
              noted ? &note->src_bits[k] : NULL);
   }
   if (may_wait)
      *may_wait = reads_ready;

   for (unsigned k = 0; k < instr->num_dsts; k++) {
      const struct qsc_reg *d = instr->dsts[k];
      if (!d || (d->flags & (QSC_REG_RT | QSC_REG_DUMMY)))
         continue;
      const bool kept = k < kKeptDsts && !(d->flags & (QSC_REG_IMMED | QSC_REG_CONST));
      const unsigned h = kept ? dst_hits[k]
                              : hits(d, std::integral_constant<unsigned, kEveryMask>(), (uint8_t *)NULL,
                                     (uint64_t *)NULL);
      if (h & (HIT_WAR_SY | HIT_WAR_SS | HIT_WAR_SS_OR_SY | HIT_WAR_SCALAR))
         flags = qsc_war_sync_flags(flags, h, scalar());
   }
   return flags;
}

/* A mask of another layout answers by its own. */
__attribute__((noinline)) static unsigned layout_hits(const struct qsc_legalize_state *state,
                                                      const struct qsc_reg *r)
{
   const struct regmask *const row[kHitMasks] = {
      &state->pending_ss, &state->pending_ss_scalar_half, &state->pending_ss_scalar_full, &state->war_ss,
      &state->war_sy,     &state->war_ss_or_sy,           &state->war_scalar,             &state->pending_sy};
   unsigned hit = 0;
   for (unsigned k = 0; k < kHitMasks; k++)
      hit |= (unsigned)regmask_get(row[k], r) << k;
   return hit;
}

/* Whether the eight masks of a state (its row of words from pending_ss on)
 * all have the compiler's layout, tested without a loop. */
static inline bool masks_share_layout(const uint64_t *l, bool merged)
{
   return merged ? l[0] && l[kMaskWords] && l[2 * kMaskWords] && l[3 * kMaskWords] && l[4 * kMaskWords] &&
                      l[5 * kMaskWords] && l[6 * kMaskWords] && l[7 * kMaskWords]
                 : !(l[0] | l[kMaskWords] | l[2 * kMaskWords] | l[3 * kMaskWords] | l[4 * kMaskWords] |
                     l[5 * kMaskWords] | l[6 * kMaskWords] | l[7 * kMaskWords]);
}

bool qsc_legalize_state_same_layout(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler)
{
   return masks_share_layout(&state->pending_ss.mergedregs, mergedregs_of(compiler));
}

/* same_layout: the caller knows the masks have the compiler's layout;
 * note, given with it, takes the operands' words the test looks up and
 * none of any other (its places cleared first), and may_wait whether a
 * source may read a ready-table entry (set unless the walk of the sources
 * finds none does). */
__attribute__((always_inline)) static inline unsigned required_sync_flags(const struct qsc_legalize_state *state,
                                                                          const struct qsc_compiler *compiler,
                                                                          const struct qsc_instr *instr,
                                                                          int scalar_known, bool same_layout = false,
                                                                          struct qsc_operand_words *note = NULL,
                                                                          bool *may_wait = NULL)
{
   if (note)
      memset(note, 0, offsetof(struct qsc_operand_words, dst_bits));
   if (may_wait)
      *may_wait = true;
   if (instr->opc == OPC_SHPE)
      return QSC_INSTR_SS | QSC_INSTR_SY;
   const unsigned flags = (state->next_needs_ss ? (unsigned)QSC_INSTR_SS : 0u) |
                          (state->next_needs_sy ? (unsigned)QSC_INSTR_SY : 0u);
   /* nothing pending: the layout does not matter */
   if (!state->mask_classes && !state->const_pending)
      return flags;
   const bool merged = mergedregs_of(compiler);
   /* the row of masks, read as words of the whole state */
   const uint64_t *masks = reinterpret_cast<const uint64_t *>(reinterpret_cast<const char *>(state) +
                                                               offsetof(struct qsc_legalize_state, pending_ss));
   if (same_layout || __builtin_expect(masks_share_layout(masks, merged), 1))
      return sync_flags_with(state, compiler, instr, merged, false, flags, scalar_known,
                             [&](const struct qsc_reg *r, auto places, uint8_t *word, uint64_t *bits)
                                __attribute__((always_inline)) {
                                   return mask_hits<decltype(places)::value>(masks, merged, r, word, bits);
                                },
                             note, may_wait);
   /* the classes a mask of another layout puts a unit in may differ */
   return sync_flags_with(state, compiler, instr, merged, true, flags, scalar_known,
                          [&](const struct qsc_reg *r, auto places, uint8_t *, uint64_t *) {
                             return layout_hits(state, r) & decltype(places)::value;
                          });
}

unsigned qsc_required_sync_flags(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                 const struct qsc_instr *instr)
{
   return required_sync_flags(state, compiler, instr, -1);
}

unsigned qsc_required_sync_flags_kept(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                      const struct qsc_instr *instr, const struct qsc_delay_traits *t)
{
   return required_sync_flags(state, compiler, instr, t->scalar_alu);
}

unsigned qsc_required_sync_flags_own(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                     const struct qsc_instr *instr, bool scalar)
{
   return required_sync_flags(state, compiler, instr, scalar, true);
}

unsigned qsc_required_sync_flags_noting(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                        const struct qsc_instr *instr, bool scalar, struct qsc_operand_words *w,
                                        bool *may_wait)
{
   if (!w || !may_wait)
      __builtin_unreachable();
   return required_sync_flags(state, compiler, instr, scalar, true, w, may_wait);
}

/* Reads that finish in the ss domain: the instruction's own results are
 * waited for with (ss), so a writer of its sources waits the same way. */
static bool reads_complete_in_ss(const struct qsc_instr *i)
{
   if (is_ss_domain_dst(i) || qsc_is_sfu(i))
      return true;
   switch (i->opc) {
   case OPC_LDL:
   case OPC_STG:
   case OPC_STL:
   case OPC_STP:
   case OPC_G2L:
   case OPC_L2G:
   case OPC_LDLW:
   case OPC_STLW:
   case OPC_STGB:
   case OPC_STIB:
   case OPC_LDLV:
   case OPC_SHFL:
   case OPC_STC:
   case OPC_STG_A:
      return true;
   default:
      return false;
   }
}

/* The classes of m that hold a unit, bits by class. */
static uint32_t mask_class_bits(const struct regmask *m)
{
   uint64_t gpr = 0, half = 0;
   for (uint64_t w : m->gpr)
      gpr |= w;
   for (uint64_t w : m->half)
      half |= w;
   return (uint32_t)(gpr != 0) | (uint32_t)(half != 0) << 1 | (uint32_t)(m->shared[0] != 0) << 2 |
          (uint32_t)(m->other[0] != 0) << 3;
}

/* regmask_set on one of state's masks, in line: the state updates set a
 * mask for most operands. */
__attribute__((always_inline)) static inline void mask_set(struct qsc_legalize_state *state, struct regmask *m,
                                                           const struct qsc_reg *reg)
{
   const unsigned place = (unsigned)(m - &state->pending_ss);
   unsigned wc, ww;
   uint64_t wb;
   if (__builtin_expect(qsc_regmask_reg_word(m->mergedregs != 0, reg, ~0u, &wc, &ww, &wb), 1)) {
      class_words(m, wc)[ww] |= wb;
      state->mask_classes |= 1u << (4 * place + wc);
   } else {
      regmask_set(m, reg);
      state->mask_classes |= mask_class_bits(m) << (4 * place);
   }
}

/* The class of each word of a mask read as words, past the layout word. */
static constexpr uint8_t kWordClass[kMaskWords] = {0,           QSC_RM_GPR,  QSC_RM_GPR,  QSC_RM_GPR,
                                                   QSC_RM_GPR,  QSC_RM_GPR,  QSC_RM_GPR,  QSC_RM_HALF,
                                                   QSC_RM_HALF, QSC_RM_HALF, QSC_RM_SHARED, QSC_RM_OTHER};
static_assert(kClassWord[QSC_RM_HALF] == 7 && kClassWord[QSC_RM_SHARED] == 10 && kClassWord[QSC_RM_OTHER] == 11,
              "the classes' words");

/* The place of the mask a HIT_ bit names. */
constexpr unsigned mask_place(unsigned hit) { return (unsigned)__builtin_ctz(hit); }

/* mask_set on the mask at place with reg's word known when word is not 0 (a
 * place in the mask read as words, with its unit bits), as
 * qsc_regmask_reg_word gives it for the mask's layout. The place, not the
 * mask, is passed: the callers choose it, and the class summary takes it
 * without a division. */
__attribute__((always_inline)) static inline void mask_set_at(struct qsc_legalize_state *state, unsigned place,
                                                              const struct qsc_reg *reg, unsigned word,
                                                              uint64_t bits)
{
   struct regmask *m = &state->pending_ss + place;
   if (word) {
      (&m->mergedregs)[word] |= bits;
      state->mask_classes |= 1u << (4 * place + kWordClass[word]);
   } else {
      mask_set(state, m, reg);
   }
}

/* The known word of a destination or a source, 0 for none. */
__attribute__((always_inline)) static inline unsigned dst_word(const struct qsc_operand_words *w, unsigned k)
{
   return w && k < QSC_WORDS_DSTS ? w->dst_word[k] : 0u;
}
__attribute__((always_inline)) static inline unsigned src_word(const struct qsc_operand_words *w, unsigned k)
{
   return w && k < QSC_WORDS_SRCS ? w->src_word[k] : 0u;
}

/* regmask_clear on one of state's masks: one without a class of units is
 * clear already, and a flag clears masks that are mostly empty. */
static inline void mask_clear(struct qsc_legalize_state *state, struct regmask *m)
{
   const unsigned shift = 4 * (unsigned)(m - &state->pending_ss);
   const uint32_t classes = (state->mask_classes >> shift) & 0xfu;
   if (!classes)
      return;
   /* the words of the classes without units are zero already */
   if (classes & (1u << QSC_RM_GPR))
      memset(m->gpr, 0, sizeof(m->gpr));
   if (classes & (1u << QSC_RM_HALF))
      memset(m->half, 0, sizeof(m->half));
   m->shared[0] = m->other[0] = 0;
   m->mergedregs = m->mergedregs != 0;
   state->mask_classes &= ~(0xfu << shift);
}

/* Sources an instruction still reads after issue, waited for before
 * they are written again. */
__attribute__((always_inline)) static inline void war_sources(struct qsc_legalize_state *state,
                                                             const struct qsc_instr *instr, bool scalar,
                                                             bool ss_domain, const struct qsc_operand_words *w)
{
   for (unsigned k = 0; k < instr->num_srcs; k++) {
      const struct qsc_reg *s = instr->srcs[k];
      if (!s || (s->flags & (QSC_REG_CONST | QSC_REG_IMMED)))
         continue;
      unsigned place;
      if (scalar) {
         if (!(s->flags & QSC_REG_SHARED) && s->num != QSC_REGID_A0)
            continue;
         place = mask_place(HIT_WAR_SCALAR);
      } else if (instr->opc == OPC_RAY_INTERSECTION) {
         place = mask_place(HIT_WAR_SY);
      } else {
         place = ss_domain ? mask_place(HIT_WAR_SS) : mask_place(HIT_WAR_SS_OR_SY);
      }
      const unsigned word = src_word(w, k);
      mask_set_at(state, place, s, word, word ? w->src_bits[k] : 0);
   }
}

/* sync_update for an instr whose scalar ALU class is known, in line in
 * the state update: every scheduled and legalized instruction takes it. */
__attribute__((always_inline)) static inline void sync_update_scalar(struct qsc_legalize_state *state,
                                                                     const struct qsc_instr *instr, bool scalar,
                                                                     const struct qsc_operand_words *w = NULL)
{
   if (instr->flags & QSC_INSTR_SS) {
      mask_clear(state, &state->pending_ss);
      mask_clear(state, &state->pending_ss_scalar_half);
      mask_clear(state, &state->pending_ss_scalar_full);
      mask_clear(state, &state->war_ss);
      mask_clear(state, &state->war_ss_or_sy);
      mask_clear(state, &state->war_scalar);
      if (state->const_pending & 1)
         memset(state->pending_ss_const, 0, sizeof(state->pending_ss_const));
      state->const_pending &= ~1u;
   }
   if (instr->flags & QSC_INSTR_SY) {
      mask_clear(state, &state->war_sy);
      mask_clear(state, &state->war_ss_or_sy);
      mask_clear(state, &state->pending_sy);
      if (state->const_pending & 2)
         memset(state->pending_sy_const, 0, sizeof(state->pending_sy_const));
      state->const_pending &= ~2u;
   }
   const unsigned cat = qsc_opc_cat(instr->opc);
   const bool barrier = cat == 7 && instr->opc != OPC_ALIAS;
   state->next_needs_ss = state->next_needs_sy = barrier;

   const struct qsc_reg *d0 = first_dst(instr);

   /* results; the loop meets the destinations has_ss_dst looks for */
   bool ss_dst = false;
   for (unsigned k = 0; k < instr->num_dsts; k++) {
      const struct qsc_reg *d = instr->dsts[k];
      if (!d)
         continue;
      const unsigned word = dst_word(w, k);
      const uint64_t bits = word ? w->dst_bits[k] : 0;
      if (d->flags & QSC_REG_SHARED) {
         ss_dst = true;
         if (!scalar)
            mask_set_at(state, mask_place(HIT_PENDING_SS), d, word, bits);
         else
            mask_set_at(state,
                        is_half(d) ? mask_place(HIT_PENDING_SS_SCALAR_HALF) : mask_place(HIT_PENDING_SS_SCALAR_FULL),
                        d, word, bits);
      } else if ((d->flags & QSC_REG_UNIFORM) ||
                 (d->num == QSC_REGID_A1 && !(d->flags & (QSC_REG_CONST | QSC_REG_IMMED)) && instr->block &&
                  instr->block->early_preamble_member)) {
         ss_dst = true;
         mask_set_at(state, mask_place(HIT_PENDING_SS), d, word, bits);
      }
   }
   if (cat >= 1 && cat <= 3) {
      /* an ALU opcode makes no producer and sets no constant; its sources
       * are read after issue only with an ss result, in the ss domain */
      if (ss_dst)
         war_sources(state, instr, scalar, true, w);
      return;
   }
   /* the producer classes decide which flag waits for the first result;
    * a bindless atomic returns its value in source 2 */
   const struct qsc_reg *r0 = instr->opc >= OPC_ATOMIC_B_ADD && instr->opc <= OPC_ATOMIC_B_XOR
                                 ? (instr->num_srcs > 2 ? instr->srcs[2] : NULL)
                                 : d0;
   if (r0 && !(r0->flags & QSC_REG_DUMMY)) {
      const unsigned word = r0 == d0 ? dst_word(w, 0) : src_word(w, 2);
      const uint64_t bits = !word ? 0 : r0 == d0 ? w->dst_bits[0] : w->src_bits[2];
      if (is_sy_producer(instr))
         mask_set_at(state, mask_place(HIT_PENDING_SY), r0, word, bits);
      else if (is_ss_opcode(instr))
         mask_set_at(state, mask_place(HIT_PENDING_SS), r0, word, bits);
   }
   switch (instr->opc) {
   case OPC_STC:
      if (bits_set_range(state->pending_ss_const, (unsigned)instr->cat6.dst_offset,
                         (unsigned)instr->cat6.dst_offset + (unsigned)instr->cat6.immed))
         state->const_pending |= 1;
      break;
   case OPC_LDC_K:
      if (bits_set_range(state->pending_sy_const, (unsigned)instr->cat6.dst_offset,
                         (unsigned)instr->cat6.dst_offset + 4u * (unsigned)instr->cat6.immed))
         state->const_pending |= 2;
      break;
   case OPC_PUSH_CONSTS_LOAD_MACRO:
      if (bits_set_range(state->pending_ss_const, instr->push_consts.dst_offset,
                         instr->push_consts.dst_offset + 2 * instr->push_consts.src_size))
         state->const_pending |= 1;
      break;
   default:
      break;
   }

   /* sources still being read after issue */
   if (!(qsc_is_tex(instr) || qsc_is_mem(instr) || qsc_is_sfu(instr) || ss_dst))
      return;
   war_sources(state, instr, scalar, ss_dst || reads_complete_in_ss(instr), w);
}

void sync_update(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                 const struct qsc_instr *instr)
{
   sync_update_scalar(state, instr, is_scalar_alu(instr, compiler));
}

static void raise(uint32_t *entry, uint32_t v) { *entry = std::max(*entry, v); }

/* delay_update, in line in the state update. */
__attribute__((always_inline)) static inline void ready_update(struct qsc_legalize_state *state,
                                                              const struct qsc_compiler *compiler,
                                                              const struct qsc_instr *instr)
{
   const bool early = instr->block && instr->block->early_preamble_member;
   if (early && qsc_writes_addr1(instr))
      return;
   const bool alu = qsc_is_alu(instr);
   for (unsigned i = 0; i < instr->num_dsts; i++) {
      const struct qsc_reg *d = instr->dsts[i];
      if (!d || (d->flags & (QSC_REG_RT | QSC_REG_DUMMY | QSC_REG_SHARED | QSC_REG_UNIFORM)))
         continue;
      const bool rel = (d->flags & QSC_REG_RELATIV) != 0;
      uint32_t w = state->cycle;
      if (instr->opc == OPC_SWZ || instr->opc == OPC_SCT)
         w += i;
      if (rel)
         w += instr->repeat;
      const bool half = is_half(d);
      unsigned first = rel ? d->array.base : d->num;
      unsigned count = rel ? d->size : highest_bit(d->wrmask);
      /* an entry past the state's extents widens them */
      auto widen = [](uint16_t *extent, unsigned entry) {
         if (entry >= *extent)
            *extent = extent_past(entry);
      };
      for (unsigned c = 0; c < count; c++) {
         const unsigned r = first + c;
         const bool written = rel || ((d->wrmask >> c) & 1);
         if (written) {
            const uint32_t a = alu ? w + compiler->delay_alu : 0, na = alu ? w + compiler->delay_non_alu : 0;
            auto put = [&](uint32_t *entry, uint32_t v) {
               if (alu)
                  raise(entry, v);
               else
                  *entry = 0;
            };
            /* a zeroed entry keeps within any bound */
            auto hot = [&](unsigned hot_r) {
               if (alu)
                  note_hot(state, hot_r, std::max(a, na));
            };
            if (d->flags & QSC_REG_PREDICATE || (r >= QSC_REGID_P0 && r < QSC_REGID_P0 + 4)) {
               if (r >= QSC_REGID_P0 && r < QSC_REGID_P0 + 4) {
                  put(&state->pred_ready[r - QSC_REGID_P0], na);
                  hot(kHotPred + r - QSC_REGID_P0);
               }
            } else if (r == QSC_REGID_A0 || r == QSC_REGID_A1) {
               put(&state->addr_ready[r - QSC_REGID_A0], na);
            } else if (half) {
               if (r < 192) {
                  widen(&state->half_extent, r);
                  widen(&state->full_extent, r / 2);
                  put(&state->alu_ready_half[r], a);
                  put(&state->non_alu_ready_half[r], na);
                  put(&state->alu_ready_full[r / 2], na);
                  put(&state->non_alu_ready_full[r / 2], na);
                  hot(r / 2);
               }
            } else if (r < 192) {
               widen(&state->full_extent, r);
               if (r < 96)
                  widen(&state->half_extent, 2 * r + 1);
               hot(r);
               put(&state->alu_ready_full[r], a);
               put(&state->non_alu_ready_full[r], na);
               if (r < 96)
                  for (unsigned h = 2 * r; h < 2 * r + 2; h++) {
                     put(&state->alu_ready_half[h], na);
                     put(&state->non_alu_ready_half[h], na);
                  }
            }
         }
         if (instr->repeat && !rel)
            w++;
      }
   }
}

void delay_update(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                  const struct qsc_instr *instr)
{
   ready_update(state, compiler, instr);
}

/* The state update of most instructions: a vector ALU one without flags
 * whose one result lies in the full registers below r24 sets no mask and
 * writes only ready entries with halves. False for any other, untouched. */
__attribute__((always_inline)) static inline bool gpr_alu_update(struct qsc_legalize_state *state,
                                                                 const struct qsc_compiler *compiler,
                                                                 const struct qsc_instr *instr, bool scalar)
{
   const unsigned cat = qsc_opc_cat(instr->opc);
   if (scalar || cat < 1 || cat > 3 || (instr->flags & (QSC_INSTR_SS | QSC_INSTR_SY)) || instr->num_dsts != 1)
      return false;
   const struct qsc_reg *d = instr->dsts[0];
   if (!d || (d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_RELATIV |
                          QSC_REG_PREDICATE | QSC_REG_RT | QSC_REG_DUMMY | QSC_REG_UNIFORM)))
      return false;
   const unsigned count = highest_bit(d->wrmask);
   if (d->num + count > 96)
      return false;
   /* no barrier, no ss result: the flags' masks stay as they are */
   state->next_needs_ss = state->next_needs_sy = false;
   state->cycle += 1;
   uint32_t w = state->cycle;
   for (unsigned c = 0; c < count; c++, w += instr->repeat ? 1 : 0) {
      if (!((d->wrmask >> c) & 1))
         continue;
      const unsigned r = d->num + c;
      const uint32_t a = w + compiler->delay_alu, na = w + compiler->delay_non_alu;
      if (r >= state->full_extent)
         state->full_extent = extent_past(r);
      if (2 * r + 1 >= state->half_extent)
         state->half_extent = extent_past(2 * r + 1);
      note_hot(state, r, std::max(a, na));
      raise(&state->alu_ready_full[r], a);
      raise(&state->non_alu_ready_full[r], na);
      raise(&state->alu_ready_half[2 * r], na);
      raise(&state->alu_ready_half[2 * r + 1], na);
      raise(&state->non_alu_ready_half[2 * r], na);
      raise(&state->non_alu_ready_half[2 * r + 1], na);
   }
   state->cycle += instr->nop + instr->repeat;
   return true;
}

/* The state update of most preamble instructions: an ALU one without flags
 * whose one result lies in the full shared registers, in one word of their
 * units, sets the mask that result waits in and the masks of the sources
 * it reads after issue; it writes no ready entry. False for any other,
 * untouched. */
__attribute__((always_inline)) static inline bool shared_alu_update(struct qsc_legalize_state *state,
                                                                    const struct qsc_compiler *compiler,
                                                                    const struct qsc_instr *instr, bool scalar,
                                                                    const struct qsc_operand_words *w)
{
   const unsigned cat = qsc_opc_cat(instr->opc);
   if (cat < 1 || cat > 3 || (instr->flags & (QSC_INSTR_SS | QSC_INSTR_SY)) || instr->num_dsts != 1)
      return false;
   const struct qsc_reg *d = instr->dsts[0];
   if (!d || (d->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_RELATIV |
                          QSC_REG_PREDICATE | QSC_REG_RT | QSC_REG_DUMMY | QSC_REG_UNIFORM)) != QSC_REG_SHARED)
      return false;
   unsigned cls, word = dst_word(w, 0);
   uint64_t bits = word ? w->dst_bits[0] : 0;
   if (!word) {
      if (!qsc_regmask_reg_word(mergedregs_of(compiler), d, ~0u, &cls, &word, &bits))
         return false;
      word += kClassWord[cls];
   }
   /* no barrier; an ss result whose sources are read in the ss domain */
   state->next_needs_ss = state->next_needs_sy = false;
   mask_set_at(state, scalar ? mask_place(HIT_PENDING_SS_SCALAR_FULL) : mask_place(HIT_PENDING_SS), d, word, bits);
   war_sources(state, instr, scalar, true, w);
   /* a shared result has no ready entry */
   if (!scalar)
      state->cycle += 1 + instr->nop + instr->repeat;
   return true;
}

/* The state update, w the operands' known words or NULL. */
__attribute__((always_inline)) static inline void update_legalize_state(struct qsc_legalize_state *state,
                                                                        const struct qsc_compiler *compiler,
                                                                        const struct qsc_instr *instr,
                                                                        bool scalar,
                                                                        const struct qsc_operand_words *w)
{
   sync_update_scalar(state, instr, scalar, w);
   const bool vector_alu = qsc_is_alu(instr) && !scalar;
   const bool counted_flow = qsc_is_flow(instr) && instr->opc != OPC_JUMP && instr->opc != OPC_BR &&
                             instr->opc != OPC_BRAO && instr->opc != OPC_BRAA;
   if (vector_alu || counted_flow) {
      state->cycle += 1;
      ready_update(state, compiler, instr);
      state->cycle += instr->nop + instr->repeat;
   } else {
      ready_update(state, compiler, instr);
   }
}

/* The one body of the forms that do not know whether the instruction sets
 * masks, with the operands' words w knows (or none): a result in the low
 * full registers sets none, and its words go unread. */
__attribute__((always_inline)) static inline void update_any(struct qsc_legalize_state *state,
                                                             const struct qsc_compiler *compiler,
                                                             const struct qsc_instr *instr, bool scalar,
                                                             const struct qsc_operand_words *w)
{
   if (gpr_alu_update(state, compiler, instr, scalar) || shared_alu_update(state, compiler, instr, scalar, w))
      return;
   update_legalize_state(state, compiler, instr, scalar, w);
}

/* The forms without known words call it as their last step. */
static void update_without_words(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                 const struct qsc_instr *instr, bool scalar)
{
   update_any(state, compiler, instr, scalar, NULL);
}

void qsc_update_legalize_state(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                               const struct qsc_instr *instr)
{
   update_without_words(state, compiler, instr, is_scalar_alu(instr, compiler));
}

void qsc_update_legalize_state_kept(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                    const struct qsc_instr *instr, const struct qsc_delay_traits *t)
{
   update_without_words(state, compiler, instr, t->scalar_alu);
}

void qsc_update_legalize_state_words(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                     const struct qsc_instr *instr, bool scalar, const struct qsc_operand_words *w)
{
   if (shared_alu_update(state, compiler, instr, scalar, w))
      return;
   update_legalize_state(state, compiler, instr, scalar, w);
}

void qsc_update_legalize_state_scalar(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                      const struct qsc_instr *instr, bool scalar)
{
   update_without_words(state, compiler, instr, scalar);
}

void qsc_update_legalize_state_noted(struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                                     const struct qsc_instr *instr, bool scalar, const struct qsc_operand_words *w)
{
   update_any(state, compiler, instr, scalar, w);
}

/* qsc_required_ready, in line in the delay entries: legalization asks
 * for the delay of every instruction. */
__attribute__((always_inline)) static inline int64_t ready_cycle(const struct qsc_legalize_state *state,
                                                                 const struct qsc_compiler *compiler,
                                                                 const struct qsc_instr *instr)
{
   if (instr->opc == OPC_END || instr->opc == OPC_CHMASK)
      return 0;
   const bool alu = qsc_is_alu(instr);
   int64_t latest = 0;
   for (unsigned i = 0; i < instr->num_srcs; i++) {
      const struct qsc_reg *s = instr->srcs[i];
      if (!s || (s->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED)))
         continue;
      const bool rel = (s->flags & QSC_REG_RELATIV) != 0;
      const unsigned r = rel ? s->array.base : s->num;
      const unsigned n = rel || (s->flags & QSC_REG_ARRAY) ? s->size : highest_bit(s->wrmask);
      int64_t offset = qsc_src_read_delay(compiler, instr, i);
      const bool half = is_half(s);
      if (!(s->flags & (QSC_REG_RELATIV | QSC_REG_PREDICATE)) && r + n <= 192) {
         /* registers below the shared file, most sources: one table */
         const uint32_t *table = alu ? (half ? state->alu_ready_half : state->alu_ready_full)
                                     : (half ? state->non_alu_ready_half : state->non_alu_ready_full);
         const int64_t step = instr->repeat ? 1 : 0;
         for (unsigned k = 0; k < n; k++, offset += step)
            latest = std::max(latest, (int64_t)table[r + k] - offset);
         continue;
      }
      for (unsigned k = 0; k < n; k++) {
         const unsigned x = r + k;
         uint32_t ready = 0;
         if ((s->flags & QSC_REG_PREDICATE) || (x >= QSC_REGID_P0 && x < QSC_REGID_P0 + 4)) {
            if (x >= QSC_REGID_P0 && x < QSC_REGID_P0 + 4)
               ready = state->pred_ready[x - QSC_REGID_P0];
         } else if (r == QSC_REGID_A0 || r == QSC_REGID_A1) {
            ready = state->addr_ready[r - QSC_REGID_A0];
         } else if (x < 192) {
            ready = alu ? (half ? state->alu_ready_half[x] : state->alu_ready_full[x])
                        : (half ? state->non_alu_ready_half[x] : state->non_alu_ready_full[x]);
         }
         latest = std::max(latest, (int64_t)ready - offset);
         if (instr->repeat && !rel)
            offset++;
      }
   }
   return latest;
}

int64_t qsc_required_ready(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                           const struct qsc_instr *instr)
{
   return ready_cycle(state, compiler, instr);
}

unsigned qsc_required_delay(const struct qsc_legalize_state *state, const struct qsc_compiler *compiler,
                            const struct qsc_instr *instr)
{
   const int64_t latest = ready_cycle(state, compiler, instr);
   return latest > (int64_t)state->cycle ? (unsigned)(latest - state->cycle) : 0u;
}
