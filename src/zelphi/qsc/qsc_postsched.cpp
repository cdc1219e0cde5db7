/*
 * The scheduler after register allocation. Dependencies now follow register
 * numbers; each block is reordered by a list scheduler that asks the
 * legalization rules how many nop cycles and which sync flags every
 * candidate would need, so that independent work fills the stalls.
 */
#include "zelphi/qsc/qsc_sched.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "util/dag.h"
#include "util/ralloc.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

struct block_record {
   struct qsc_legalize_state state;
   uint32_t sy_wait;
   uint32_t ss_wait;
};

/* An operand the sync-flag test asks, with the units it covers in one word
 * of a mask (a word index past the layout word). */
struct flag_operand {
   uint64_t bits;
   uint32_t reach; /* the bits of mask_classes that may hold one of its units */
   uint8_t word;
   uint8_t kind; /* kOperand* */
   uint16_t dst; /* a destination's place, or a source's */
};
constexpr uint8_t kOperandDst = 1, kOperandHalf = 2, kOperandKeptHits = 4;
constexpr unsigned kFlagOperands = 5;

struct node {
   dag_node dag; /* first */
   struct qsc_instr *instr;
   uint32_t stall;
   uint32_t critical_path;
   uint32_t sync_flags;
   /* the pick sync_flags, ready and stall hold for, 0 for none: a head's
    * are brought up to date at every pick */
   uint32_t seen_pick;
   struct regmask units; /* every register unit the operands cover */
   uint32_t unit_words; /* the words of units with a unit set, bits by place */
   bool waits_sy;
   bool waits_ss;
   bool sets_masks; /* may set units of the sync state's masks */
   bool const_operand; /* has an operand in the constant file */
   /* the opcode classes pick asks */
   bool meta;
   bool input_fetch;
   bool kill;
   bool tex_or_mem_work; /* asked for every register read too */
   /* the producer classes, asked for every dependency and pick */
   bool ss_producer;
   bool sy_producer;
   /* the producer latencies, asked for every dependency on a producer */
   uint32_t ss_latency;
   uint32_t sy_latency;
   struct qsc_delay_traits traits; /* asked for every dependency */
   /* The issue cycle the ready tables give (qsc_required_ready) and the
    * table slots the sources read. */
   int64_t ready;
   uint64_t reads[4];
   uint64_t reads_folded; /* the words of reads or'd: sets whose folds share no bit share no slot */
   /* the neighbours in the heads' order by path while a head */
   struct node *path_prev, *path_next;
   /* The operands the sync-flag test asks, sources first, when each lies
    * in one word of units of the general, half or shared file (none
    * relative, none an address, predicate or constant destination): the
    * flags then follow from the masks' words without the full test, and
    * the backward scan takes them instead of the operands. Only their
    * count starts cleared. */
   bool full_flag_test;
   uint8_t flag_operands;
   /* The same operands' words for the state update; only the places
    * start cleared. */
   struct qsc_operand_words words;
   struct flag_operand flag_operand[kFlagOperands];
   /* the neighbours in the same order of the producer heads while one */
   struct node *producer_prev, *producer_next;
   /* The first edges: most nodes have no more, and a node's array grows
    * from the dag's spare edges only past them. */
   struct dag_edge first_edges[4];
};
constexpr size_t kNodeCleared = offsetof(struct node, words.dst_bits);
static_assert(offsetof(struct qsc_operand_words, dst_bits) > offsetof(struct qsc_operand_words, src_word),
              "the places come first");

inline struct node *node_of(const struct qsc_instr *i) { return (struct node *)i->pass_data; }

constexpr unsigned kPostschedUnits =
   QSC_REGMASK_UNITS_GPR + QSC_REGMASK_UNITS_HALF + QSC_REGMASK_UNITS_SHARED + QSC_REGMASK_UNITS_OTHER;
constexpr unsigned kClassBase[4] = {0, QSC_REGMASK_UNITS_GPR, QSC_REGMASK_UNITS_GPR + QSC_REGMASK_UNITS_HALF,
                                    QSC_REGMASK_UNITS_GPR + QSC_REGMASK_UNITS_HALF + QSC_REGMASK_UNITS_SHARED};

/* The last writer of every register unit in scan order. A unit's entry
 * holds while its bit in has_writer is set: only those bits are cleared
 * from block to block, and an operand's units are met a word at a time. */
struct tracker {
   bool merged = false;
   /* a unit's writer and destination are read only when its bit is set */
   struct node *writer_of[kPostschedUnits];
   unsigned writer_dst[kPostschedUnits];
   uint64_t has_writer[kPostschedUnits / 64] = {};
   std::vector<struct node *> a0_writers; /* writers of a0.x that are not movs */

   void start(bool m)
   {
      merged = m;
      memset(has_writer, 0, sizeof(has_writer));
      a0_writers.clear();
   }
   struct node *writer(unsigned u) const { return (has_writer[u / 64] >> (u % 64)) & 1 ? writer_of[u] : NULL; }
   void set_writer(unsigned u, struct node *n, unsigned dst)
   {
      writer_of[u] = n;
      writer_dst[u] = dst;
      has_writer[u / 64] |= 1ull << (u % 64);
   }
};

/* What a scheduled instruction may have changed in the state the sync
 * flags and the ready cycles read: register units of any mask, whether
 * anything else (constants, the next-needs flags) moved, and the
 * ready-table slots it may have moved. A head's flags and ready cycle still
 * hold when no change since they were brought up to date meets them. */
struct change {
   struct regmask changed;
   uint32_t changed_words; /* the words of changed with a unit set, bits by place */
   bool changed_other;
   uint64_t written[4];
   uint64_t written_folded; /* the words of written or'd */
};

struct ctx {
   const struct qsc_compiler *compiler;
   struct qsc_ir *ir;
   struct qsc_block *block;
   struct dag *dag;
   void *mem;
   struct block_record *rec;
   /* the records of the blocks and the nodes of their instructions, taken
    * block by block from one array each */
   struct block_record *next_rec;
   struct node *next_node;
   struct tracker *fwd, *bwd;
   /* The picks so far, the block's first, and the changes of the block's
    * schedules by the pick before each: a head is brought up to date from
    * the changes since the pick that last did, not at every pick. cur is
    * where schedule notes its change (a spare one for the instructions
    * that go first). */
   uint32_t picks;
   uint32_t first_pick;
   struct change *changes; /* room for the largest block's, written before read */
   struct change *cur;
   struct change spare_change;
   /* The heads by longest critical path, then in the order they became
    * heads, and how many of them each rule before the stall's asks for:
    * every rule takes the first head it accepts in this order, so a walk
    * stops once no later head can change the pick. */
   struct node *first_by_path, *last_by_path;
   /* the producer heads in the same order: the producer rule walks them
    * alone */
   struct node *first_producer, *last_producer;
   unsigned metas, inputs, kills, producers;
   /* The block state's eight masks have the layout the nodes' units have:
    * a unit of theirs is one of the units. Layouts change only when a
    * state starts. */
   bool same_layout;
};

constexpr unsigned kRegmaskWords = sizeof(struct regmask) / sizeof(uint64_t);
static_assert(offsetof(struct qsc_legalize_state, pending_sy) ==
                 offsetof(struct qsc_legalize_state, pending_ss) + 7 * sizeof(struct regmask) &&
                 offsetof(struct qsc_legalize_state, war_ss_or_sy) ==
                    offsetof(struct qsc_legalize_state, pending_ss) + 5 * sizeof(struct regmask),
              "the sync state's eight masks lie in a row");

/* The unit words of m (all but the layout word) that have a unit set. */
uint32_t nonzero_words(const struct regmask *m)
{
   static_assert(kRegmaskWords == 12, "a layout word and eleven words of units");
   const uint64_t *x = &m->mergedregs;
#define QSC_WORD(w) ((uint32_t)(x[w] != 0) << (w))
   return QSC_WORD(1) | QSC_WORD(2) | QSC_WORD(3) | QSC_WORD(4) | QSC_WORD(5) | QSC_WORD(6) | QSC_WORD(7) |
          QSC_WORD(8) | QSC_WORD(9) | QSC_WORD(10) | QSC_WORD(11);
#undef QSC_WORD
}

constexpr unsigned kClassWord[4] = {offsetof(struct regmask, gpr) / 8, offsetof(struct regmask, half) / 8,
                                    offsetof(struct regmask, shared) / 8, offsetof(struct regmask, other) / 8};

/* Adds r's units to n's, a word at a time where they share one. */
void add_units(struct node *n, const struct qsc_reg *r)
{
   if (!r)
      return;
   unsigned cls, word;
   uint64_t bits;
   uint64_t *x = &n->units.mergedregs;
   const bool merged = x[0] != 0;
   if (qsc_regmask_reg_word(merged, r, ~0u, &cls, &word, &bits)) {
      x[kClassWord[cls] + word] |= bits;
      n->unit_words |= (uint32_t)(bits != 0) << (kClassWord[cls] + word);
      return;
   }
   /* as regmask_set takes them, component by component; most constants'
    * lie in no class */
   qsc_reg_foreach_comp(r, ~0u, [&](unsigned num) {
      unsigned unit, count;
      if (qsc_regmask_unit(merged, r, num, &cls, &unit, &count)) {
         const unsigned w = kClassWord[cls] + unit / 64;
         x[w] |= (count == 2 ? 3ull : 1ull) << (unit % 64);
         n->unit_words |= 1u << w;
      }
   });
}

void edge(struct node *from, struct node *to, uint32_t delay)
{
   if (from != to)
      dag_add_edge_max_data(&from->dag, &to->dag, delay);
}

const unsigned kNone = ~0u;

/* The writer and its destination an operand's last unit met: the
 * dependency on them is made, and the next unit of the same writer adds
 * nothing. */
struct last_met {
   struct node *w = NULL;
   unsigned dst = kNone;
};

/* A writer of a0.x other than a mov is met only by the reads after it:
 * the table keeps the movs, whose values are the ones that stay. */
inline bool keeps_writer(const struct qsc_instr *i, unsigned num)
{
   return num != QSC_REGID_A0 || i->opc == OPC_MOV;
}

/* The dependency of n on w, the writer unit u of an operand of n has in
 * the scan direction, unless the unit before it had the same writer and
 * destination. */
template <bool backward, bool write>
__attribute__((always_inline)) inline void meet_writer(struct ctx *c, struct tracker *t, struct node *n,
                                                       unsigned u, unsigned src_n, last_met &met)
{
   struct node *w = t->writer_of[u];
   if (w == n || (w == met.w && t->writer_dst[u] == met.dst))
      return;
   met.w = w;
   met.dst = t->writer_dst[u];
   struct qsc_instr *i = n->instr;
   if (!backward) {
      const uint32_t delay =
         write ? 0 : qsc_delayslots_with_repeat_kept(c->compiler, w->instr, &w->traits, i, &n->traits, met.dst, src_n);
      dag_add_edge_max_data_latest(&w->dag, &n->dag, delay);
      if (!write && w->sy_producer)
         n->waits_sy = true;
      if (!write && w->ss_producer && qsc_needs_ss_kept(w->instr, &w->traits, i, &n->traits))
         n->waits_ss = true;
   } else {
      /* the next writer must wait for an asynchronous read */
      if (!write && (n->tex_or_mem_work || n->ss_producer || i->opc == OPC_STC))
         w->waits_ss = true;
      dag_add_edge_max_data(&n->dag, &w->dag, 0);
   }
}

/* The dependencies of component num of an operand of n in the scan
 * direction, a source src_n or destination dst_n. A forward scan adds edges
 * into n only, so a duplicate can only be its parent's latest edge. A
 * backward scan meets a write's next writer, already linked the other way
 * round, unless the write is one the table does not keep. */
template <bool backward, bool write>
__attribute__((always_inline)) inline void add_reg_dep(struct ctx *c, struct tracker *t, struct node *n,
                                                       const struct qsc_reg *reg, unsigned num, unsigned src_n,
                                                       unsigned dst_n, last_met &met)
{
   unsigned cls, unit, count;
   if (!qsc_regmask_unit(t->merged, reg, num, &cls, &unit, &count))
      return;
   if (!backward) {
      /* the node's units as regmask_set gives them, a full component's
       * pair in one word */
      const unsigned w = kClassWord[cls] + unit / 64;
      (&n->units.mergedregs)[w] |= (count == 2 ? 3ull : 1ull) << (unit % 64);
      n->unit_words |= 1u << w;
   }
   struct qsc_instr *i = n->instr;
   const unsigned first = kClassBase[cls] + unit;
   if (!backward || !write || !keeps_writer(i, num)) {
      for (unsigned u = first; u < first + count; u++)
         if (t->writer(u))
            meet_writer<backward, write>(c, t, n, u, src_n, met);
   }
   if (write) {
      if (!keeps_writer(i, num)) {
         t->a0_writers.push_back(n);
         return;
      }
      if (num == QSC_REGID_A0)
         t->a0_writers.clear();
      for (unsigned u = first; u < first + count; u++)
         t->set_writer(u, n, dst_n);
   } else if (backward && num == QSC_REGID_A0) {
      for (struct node *m : t->a0_writers)
         edge(n, m, 0);
   }
}

/* Keeps an operand of n the sync-flag test asks, its units bits in word w
 * of a mask, in class cls, a destination dst or kNone for source src: what
 * the test asks of it, and the word for the state update. The class is the
 * one of its first component and of its file. */
__attribute__((always_inline)) inline void note_flag_operand(struct node *n, const struct qsc_reg *r, unsigned cls,
                                                             unsigned w, uint64_t bits, unsigned dst, unsigned src)
{
   if (dst != kNone ? dst < QSC_WORDS_DSTS : src < QSC_WORDS_SRCS) {
      (dst != kNone ? n->words.dst_word[dst] : n->words.src_word[src]) = (uint8_t)w;
      (dst != kNone ? n->words.dst_bits[dst] : n->words.src_bits[src]) = bits;
   }
   if (n->flag_operands == kFlagOperands || (dst != kNone ? dst : src) > UINT16_MAX) {
      n->full_flag_test = true;
      return;
   }
   struct flag_operand *o = &n->flag_operand[n->flag_operands++];
   constexpr uint32_t kEveryPlace = 0x11111111u;
   o->bits = bits;
   o->reach = kEveryPlace << cls | kEveryPlace << QSC_RM_OTHER;
   o->word = (uint8_t)w;
   o->dst = (uint16_t)(dst != kNone ? dst : src);
   o->kind = (uint8_t)((dst != kNone ? kOperandDst : 0) | ((r->flags & QSC_REG_HALF) ? kOperandHalf : 0) |
                       (dst < 4 ? kOperandKeptHits : 0));
}

/* The dependencies of an operand of n, component by component. One of the
 * register files whose components share a word of units (never a0.x) is
 * taken a word at a time: the units with a writer in the units' order, the
 * order the components give them in. */
template <bool backward, bool write>
__attribute__((always_inline)) inline void add_operand_deps(struct ctx *c, struct tracker *t, struct node *n,
                                                            const struct qsc_reg *r, unsigned src_n,
                                                            unsigned dst_n)
{
   last_met met;
   unsigned cls, word;
   uint64_t bits;
   if (!(r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_PREDICATE | QSC_REG_RT)) &&
       qsc_regmask_reg_word(t->merged, r, ~0u, &cls, &word, &bits)) {
      const unsigned w = kClassWord[cls] + word;
      if (!backward) {
         (&n->units.mergedregs)[w] |= bits;
         n->unit_words |= 1u << w;
         note_flag_operand(n, r, cls, w, bits, write ? dst_n : kNone, src_n);
      }
      /* the tables' words are the units' words past the layout word */
      const unsigned g = w - 1;
      if (!backward || !write)
         for (uint64_t live = bits & t->has_writer[g]; live; live &= live - 1)
            meet_writer<backward, write>(c, t, n, g * 64 + __builtin_ctzll(live), src_n, met);
      if (write) {
         for (uint64_t m = bits; m; m &= m - 1) {
            const unsigned u = g * 64 + __builtin_ctzll(m);
            t->writer_of[u] = n;
            t->writer_dst[u] = dst_n;
         }
         t->has_writer[g] |= bits;
      }
      return;
   }
   if (!backward)
      n->full_flag_test = true;
   qsc_reg_foreach_comp(r, ~0u, [&](unsigned num) __attribute__((always_inline)) {
      add_reg_dep<backward, write>(c, t, n, r, num, src_n, dst_n, met);
   });
}

/* The backward scan of a node whose operands the forward scan kept, in the
 * order it met them: the sources' next writers, then the destinations. */
void backward_deps_of_kept(struct ctx *c, struct tracker *t, struct node *n)
{
   for (unsigned k = 0; k < n->flag_operands; k++) {
      const struct flag_operand *o = &n->flag_operand[k];
      const unsigned g = o->word - 1u;
      if (!(o->kind & kOperandDst)) {
         last_met met;
         for (uint64_t live = o->bits & t->has_writer[g]; live; live &= live - 1)
            meet_writer<true, false>(c, t, n, g * 64 + __builtin_ctzll(live), kNone, met);
         continue;
      }
      for (uint64_t m = o->bits; m; m &= m - 1) {
         const unsigned u = g * 64 + __builtin_ctzll(m);
         t->writer_of[u] = n;
         t->writer_dst[u] = o->dst;
      }
      t->has_writer[g] |= o->bits;
   }
}

template <bool backward> void calculate_deps(struct ctx *c, struct tracker *t, struct node *n)
{
   if (backward && !n->full_flag_test) {
      backward_deps_of_kept(c, t, n);
      return;
   }
   struct qsc_instr *i = n->instr;
   for (unsigned s = 0; s < i->num_srcs; s++) {
      const struct qsc_reg *r = i->srcs[s];
      if (!r || (r->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_DUMMY))) {
         if (!backward) {
            add_units(n, r);
            n->const_operand |= r && (r->flags & QSC_REG_CONST);
         }
         continue;
      }
      add_operand_deps<backward, false>(c, t, n, r, s, kNone);
   }
   for (unsigned d = 0; d < i->num_dsts; d++) {
      const struct qsc_reg *r = i->dsts[d];
      if (!backward && r)
         n->const_operand |= (r->flags & QSC_REG_CONST) != 0;
      if (!r || !r->wrmask || (r->flags & (QSC_REG_RT | QSC_REG_DUMMY))) {
         if (!backward) {
            add_units(n, r);
            /* the test takes a relative one's components by its size */
            n->full_flag_test |= r && (r->flags & QSC_REG_RELATIV);
         }
         continue;
      }
      add_operand_deps<backward, true>(c, t, n, r, kNone, d);
   }
}

void max_delay(struct node *n)
{
   struct qsc_instr *i = n->instr;
   uint32_t best = 0;
   dag_foreach_edge(e, &n->dag) {
      if (!e->child)
         continue;
      struct node *child = (struct node *)e->child;
      uint32_t s = child->waits_sy && n->sy_producer ? n->sy_latency : 0;
      uint32_t t = child->waits_ss && n->ss_producer && qsc_needs_ss_kept(i, &n->traits, child->instr, &child->traits)
                      ? n->ss_latency
                      : 0;
      best = std::max(best, child->critical_path + std::max({t, (uint32_t)e->data, s}));
   }
   n->critical_path = std::max(n->critical_path, best);
}

void max_delay_cb(dag_node *d, void *) { max_delay((struct node *)d); }

/* The ready-table slots a component of an operand names, a superset of
 * the entries the delay model reads or writes for it: a full component x
 * and the half components 2x and 2x+1 share slot x, predicates and the
 * address registers have slots of their own. */
void add_ready_slots(uint64_t *set, unsigned x, bool half, bool addr)
{
   auto add = [&](unsigned b) { set[b / 64] |= 1ull << (b % 64); };
   if (x >= QSC_REGID_P0 && x < QSC_REGID_P0 + 4)
      add(192 + x - QSC_REGID_P0);
   if (addr || x == QSC_REGID_A0 || x == QSC_REGID_A1)
      add(196);
   if (x < 192)
      add(half ? x >> 1 : x);
}

void add_reads(uint64_t *set, const struct qsc_reg *s)
{
   if (!s || (s->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_SHARED)))
      return;
   const bool rel = (s->flags & QSC_REG_RELATIV) != 0;
   const unsigned r = rel ? s->array.base : s->num;
   const unsigned n = rel || (s->flags & QSC_REG_ARRAY) ? s->size : 32 - __builtin_clz(s->wrmask | 1);
   for (unsigned k = 0; k < n; k++)
      add_ready_slots(set, r + k, s->flags & QSC_REG_HALF, r == QSC_REGID_A0 || r == QSC_REGID_A1);
}

void add_writes(uint64_t *set, const struct qsc_reg *d)
{
   if (!d)
      return;
   const bool rel = (d->flags & QSC_REG_RELATIV) != 0;
   const unsigned r = rel ? d->array.base : d->num;
   const unsigned n = rel ? d->size : 32 - __builtin_clz(d->wrmask | 1);
   for (unsigned k = 0; k < n; k++)
      add_ready_slots(set, r + k, d->flags & QSC_REG_HALF, false);
}

bool is_noop_move(const struct qsc_instr *i)
{
   bool move = (i->opc == OPC_MOV && i->cat1.from_type == i->cat1.to_type) ||
               ((i->opc == OPC_ABSNEG_F || i->opc == OPC_ABSNEG_S) && !(i->flags & QSC_INSTR_SAT));
   if (!move || !i->num_dsts || !i->num_srcs || !i->dsts[0] || !i->srcs[0])
      return false;
   const struct qsc_reg *d = i->dsts[0], *s = i->srcs[0];
   if ((d->flags ^ s->flags) & QSC_REG_HALF)
      return false;
   if ((d->flags & (QSC_REG_PREDICATE | QSC_REG_ARRAY | QSC_REG_RELATIV)) ||
       (d->num >= QSC_REGID_A0 && d->num < QSC_REGID_P0))
      return false;
   if (d->num != s->num || (i->opc == OPC_MOV && i->cat1.rounding))
      return false;
   return !(s->flags & (QSC_REG_CONST | QSC_REG_IMMED | QSC_REG_RELATIV | QSC_REG_MODIFIERS));
}

void remove_noop_moves(struct qsc_ir *ir)
{
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr_safe (i, &block->instr_list) {
         unsigned kept = 0;
         for (unsigned k = 0; k < i->deps_count; k++)
            if (i->deps[k] && !is_noop_move(i->deps[k]))
               i->deps[kept++] = i->deps[k];
         i->deps_count = kept;
         if (is_noop_move(i))
            qsc_instr_remove(i);
      }
}

struct qsc_legalize_state *record_state(struct qsc_block *b, void *)
{
   return b->pass_data ? &((struct block_record *)b->pass_data)->state : NULL;
}

/* The effective stall: nops, or the producer waits the flags stand for
 * (the block record's). */
uint32_t effective_stall(const struct node *n, uint32_t ss_wait, uint32_t sy_wait)
{
   uint32_t s = n->stall;
   if (n->sync_flags & QSC_INSTR_SS)
      s = std::max(s, ss_wait);
   if (n->sync_flags & QSC_INSTR_SY)
      s = std::max(s, sy_wait);
   return s;
}

/* Notes what scheduling i may change in the masks and the rest of the
 * sync state, before the state takes i: i's flags clear whole masks, and
 * only results waited for and sources read after issue set units, all of
 * them i's own operands. */
void note_sync_changes(struct ctx *c, const struct node *n, const struct qsc_legalize_state *s)
{
   const struct qsc_instr *i = n->instr;
   struct change *ch = c->cur;
   uint64_t *changed = &ch->changed.mergedregs;
   if (n->sets_masks)
      memcpy(changed, &n->units.mergedregs, sizeof(ch->changed));
   else
      memset(changed, 0, sizeof(ch->changed));
   /* the masks the flags clear, by place in the state's row: pending_ss,
    * both scalar ones, war_ss, war_ss_or_sy and war_scalar for ss; war_sy,
    * war_ss_or_sy and pending_sy for sy. A mask without a class of units
    * adds nothing. */
   uint32_t places = ((i->flags & QSC_INSTR_SS) ? 0x6fu : 0u) | ((i->flags & QSC_INSTR_SY) ? 0xb0u : 0u);
   for (; places; places &= places - 1) {
      const unsigned k = __builtin_ctz(places);
      if (!((s->mask_classes >> (4 * k)) & 0xfu))
         continue;
      const uint64_t *x = &(&s->pending_ss)[k].mergedregs;
      for (unsigned w = 0; w < kRegmaskWords; w++)
         changed[w] |= x[w];
   }
   ch->changed.mergedregs = 0; /* the layout word: the same in every mask */
   /* without a flag the units are the instruction's own */
   if (i->flags & (QSC_INSTR_SS | QSC_INSTR_SY))
      ch->changed_words = nonzero_words(&ch->changed);
   else
      ch->changed_words = n->sets_masks ? n->unit_words : 0;
   auto any = [](const uint64_t *bits) {
      uint64_t v = 0;
      for (unsigned k = 0; k < QSC_CONST_COMPONENTS / 64; k++)
         v |= bits[k];
      return v != 0;
   };
   /* a constant mask with units has its bit in const_pending */
   ch->changed_other = i->opc == OPC_STC || i->opc == OPC_LDC_K || i->opc == OPC_PUSH_CONSTS_LOAD_MACRO ||
                      ((i->flags & QSC_INSTR_SS) && (s->const_pending & 1) && any(s->pending_ss_const)) ||
                      ((i->flags & QSC_INSTR_SY) && (s->const_pending & 2) && any(s->pending_sy_const));
}

/* Only the words both have units in are compared: a head's operands
 * cover a word or two. */
bool units_changed(const struct change *ch, const struct node *n)
{
   const uint64_t *changed = &ch->changed.mergedregs, *units = &n->units.mergedregs;
   for (uint32_t both = ch->changed_words & n->unit_words; both; both &= both - 1) {
      const unsigned w = __builtin_ctz(both);
      if (changed[w] & units[w])
         return true;
   }
   return false;
}

/* The full sync-flag test on the operands n keeps, for the masks' layout
 * of the compiler's units and no pending constant n reads: the same
 * answers from the same words, each operand's word looked up once. */
uint32_t kept_operands_sync_flags(const struct qsc_legalize_state *s, const struct node *n, uint32_t flags)
{
   if (!s->mask_classes && !s->const_pending)
      return flags;
   const uint64_t *masks = &s->pending_ss.mergedregs;
   /* the masks by place: pending_ss, its scalar half and full ones, war_ss,
    * war_sy, war_ss_or_sy, war_scalar, pending_sy */
   constexpr unsigned kPendingSs = 1, kScalarHalf = 2, kScalarFull = 4, kWarSs = 8, kWarSy = 16, kWarSsOrSy = 32,
                      kWarScalar = 64, kPendingSy = 128;
   const bool scalar = n->traits.scalar_alu;
   const unsigned count = n->flag_operands;
   /* The pending tests of every operand in one walk, as their flags only
    * add up; the destinations' write-after-read tests follow in order, as
    * each asks for sy, which those tests and an earlier one may add, and
    * only operands that meet a mask take part. An operand's hits are the
    * masks it meets (a source's among the pending ones), the same past the
    * test's class filter, which a destination from the fifth on does not
    * take for its write-after-read test. */
   unsigned war[kFlagOperands];
   unsigned wars = 0;
   for (unsigned k = 0; k < count; k++) {
      const struct flag_operand *o = &n->flag_operand[k];
      const uint64_t *x = masks + o->word;
      const uint64_t b = o->bits;
      unsigned h;
#define QSC_HIT(p) ((unsigned)((x[(p) * kRegmaskWords] & b) != 0) << (p))
      if (!(o->kind & kOperandDst)) {
         /* a source meets the pending results alone */
         if (!((x[0] | x[kRegmaskWords] | x[2 * kRegmaskWords] | x[7 * kRegmaskWords]) & b))
            continue;
         h = QSC_HIT(0) | QSC_HIT(1) | QSC_HIT(2) | QSC_HIT(7);
      } else {
         if (!((x[0] | x[kRegmaskWords] | x[2 * kRegmaskWords] | x[3 * kRegmaskWords] | x[4 * kRegmaskWords] |
                x[5 * kRegmaskWords] | x[6 * kRegmaskWords] | x[7 * kRegmaskWords]) &
               b))
            continue;
         h = QSC_HIT(0) | QSC_HIT(1) | QSC_HIT(2) | QSC_HIT(3) | QSC_HIT(4) | QSC_HIT(5) | QSC_HIT(6) | QSC_HIT(7);
      }
#undef QSC_HIT
      const unsigned seen = (s->mask_classes & o->reach) ? h : 0u;
      const unsigned p = seen & (kPendingSs | kScalarHalf | kScalarFull | kPendingSy);
      if (p & kPendingSs)
         flags |= QSC_INSTR_SS;
      if ((p & (kScalarFull | kScalarHalf)) &&
          (!scalar || (p & ((o->kind & kOperandHalf) ? kScalarFull : kScalarHalf))))
         flags |= QSC_INSTR_SS;
      if (p & kPendingSy)
         flags |= QSC_INSTR_SY;
      if (o->kind & kOperandDst) {
         const unsigned w = (o->kind & kOperandKeptHits) ? seen : h;
         if (w & (kWarSy | kWarSs | kWarSsOrSy | kWarScalar))
            war[wars++] = w;
      }
   }
   for (unsigned k = 0; k < wars; k++)
      flags = qsc_war_sync_flags(flags, war[k], scalar);
   return flags;
}

/* The sync flags of a head. One whose units no mask holds and that reads
 * no pending constant meets nothing the full test looks for: it needs
 * only the flags a barrier leaves for the next instruction. Many heads
 * are such; of the others most have their operands kept. */
uint32_t sync_flags_of(const struct ctx *c, const struct node *n)
{
   const struct qsc_legalize_state *s = &c->rec->state;
   const struct qsc_instr *i = n->instr;
   if (!c->same_layout || i->opc == OPC_SHPE || (n->const_operand && s->const_pending))
      return qsc_required_sync_flags_kept(s, c->compiler, i, &n->traits);
   const uint32_t flags =
      (s->next_needs_ss ? (uint32_t)QSC_INSTR_SS : 0u) | (s->next_needs_sy ? (uint32_t)QSC_INSTR_SY : 0u);
   /* kept operands are walked at once: their units are all of the
    * units the test asks, so the walk of the units finds no hit they miss */
   if (!n->full_flag_test)
      return kept_operands_sync_flags(s, n, flags);
   const uint64_t *masks = &s->pending_ss.mergedregs, *units = &n->units.mergedregs;
   for (uint32_t words = n->unit_words; words; words &= words - 1) {
      const unsigned w = __builtin_ctz(words);
      const uint64_t *x = masks + w;
      if ((x[0] | x[kRegmaskWords] | x[2 * kRegmaskWords] | x[3 * kRegmaskWords] | x[4 * kRegmaskWords] |
           x[5 * kRegmaskWords] | x[6 * kRegmaskWords] | x[7 * kRegmaskWords]) &
          units[w])
         return qsc_required_sync_flags_kept(s, c->compiler, i, &n->traits);
   }
   return flags;
}

void schedule(struct ctx *c, struct qsc_instr *i)
{
   struct node *n = node_of(i);
   qsc_list_del(&i->node);
   qsc_list_add_tail(&i->node, &c->block->instr_list);
   dag_prune_head(c->dag, &n->dag);

   struct block_record *r = c->rec;
   r->state.cycle += n->stall;
   note_sync_changes(c, n, &r->state);
   struct change *ch = c->cur;
   memset(ch->written, 0, sizeof(ch->written));
   for (unsigned d = 0; d < i->num_dsts; d++)
      add_writes(ch->written, i->dsts[d]);
   ch->written_folded = ch->written[0] | ch->written[1] | ch->written[2] | ch->written[3];
   const uint32_t next_ss = r->state.next_needs_ss, next_sy = r->state.next_needs_sy;
   /* the operands the forward scan kept set their words without a look-up */
   if (n->sets_masks && c->same_layout)
      qsc_update_legalize_state_words(&r->state, c->compiler, i, n->traits.scalar_alu, &n->words);
   else
      qsc_update_legalize_state_kept(&r->state, c->compiler, i, &n->traits);
   ch->changed_other |= r->state.next_needs_ss != next_ss || r->state.next_needs_sy != next_sy;
   if (qsc_is_meta(i) && i->opc != OPC_META_TEX_PREFETCH)
      return;
   if (n->ss_producer)
      r->ss_wait = n->ss_latency;
   else if (i->flags & QSC_INSTR_SS)
      r->ss_wait = 0;
   else if (r->ss_wait)
      r->ss_wait--;
   if (n->sy_producer)
      r->sy_wait = n->sy_latency;
   else if (i->flags & QSC_INSTR_SY)
      r->sy_wait = 0;
   else if (r->sy_wait)
      r->sy_wait--;
}

/* Brings a head's flags, ready cycle and stall up to date: the flags
 * when a change since the pick that last did meets its units or anything
 * else moved, the ready cycle when one may have moved a slot it reads. */
__attribute__((always_inline)) inline void bring_up_to_date(struct ctx *c, struct node *n, int64_t cycle)
{
   const uint32_t seen = n->seen_pick;
   n->seen_pick = c->picks;
   bool flags = seen < c->first_pick, ready = flags;
   for (uint32_t k = flags ? c->picks : seen; k < c->picks && !(flags && ready); k++) {
      const struct change *ch = &c->changes[k - c->first_pick];
      flags = flags || ch->changed_other || units_changed(ch, n);
      ready = ready || ((n->reads_folded & ch->written_folded) &&
                        ((n->reads[0] & ch->written[0]) | (n->reads[1] & ch->written[1]) |
                         (n->reads[2] & ch->written[2]) | (n->reads[3] & ch->written[3])));
   }
   if (flags)
      n->sync_flags = sync_flags_of(c, n);
   if (ready)
      n->ready = qsc_required_ready(&c->rec->state, c->compiler, n->instr);
   n->stall = n->ready > cycle ? (uint32_t)(n->ready - cycle) : 0;
}

bool is_producer(const struct node *n) { return n->ss_producer || n->sy_producer; }

/* The pick as a walk of every head in head order, each brought up to date
 * in full: what pick takes, for the cross-check. */
struct node *pick_by_walk(struct ctx *c)
{
   struct node *best[5] = {}; /* meta, input, kill, producer, any */
   struct node *least = NULL;
   uint32_t least_stall = 0;
   const int64_t cycle = c->rec->state.cycle;
   list_for_each_entry(dag_node, h, &c->dag->heads, link) {
      struct node *n = (struct node *)h;
      const int64_t ready = qsc_required_ready(&c->rec->state, c->compiler, n->instr);
      struct node copy = *n;
      copy.sync_flags = qsc_required_sync_flags(&c->rec->state, c->compiler, n->instr);
      copy.stall = ready > cycle ? (uint32_t)(ready - cycle) : 0;
      const uint32_t s = effective_stall(&copy, c->rec->ss_wait, c->rec->sy_wait);
      const bool takes[5] = {n->meta, n->input_fetch, n->kill && copy.stall == 0, s == 0 && is_producer(n), s > 3};
      for (unsigned k = 0; k < 5; k++)
         if (takes[k] && (!best[k] || n->critical_path > best[k]->critical_path))
            best[k] = n;
      if (s <= 3 && (!least || s < least_stall || (s == least_stall && n->critical_path > least->critical_path))) {
         least = n;
         least_stall = s;
      }
   }
   for (unsigned k = 0; k < 4; k++)
      if (best[k])
         return best[k];
   return least ? least : best[4];
}

/* The first of: a meta instruction, an input fetch, a kill without stall,
 * an ss or sy producer without stall, the least stall up to 3, any head;
 * each by the longest critical path, the first of equals in head order.
 * The walk goes in that order of the heads and brings each one it meets up
 * to date; it ends once no later head is taken by a rule before that of
 * the head it has. */
struct node *pick(struct ctx *c)
{
   c->picks++;
   /* read once: the tests below take the state only to read it */
   const int64_t cycle = c->rec->state.cycle;
   const uint32_t ss_wait = c->rec->ss_wait, sy_wait = c->rec->sy_wait;
   struct node *picked = NULL;
   if (c->metas || c->inputs) {
      for (struct node *n = c->first_by_path; n; n = n->path_next)
         if (c->metas ? n->meta : n->input_fetch) {
            picked = n;
            break;
         }
      bring_up_to_date(c, picked, cycle);
   } else if (c->first_by_path && !c->kills) {
      /* without a kill, the producers by themselves, then the least
       * stall up to its first head without one: a producer that stalls
       * no longer makes the walk meet every head */
      for (struct node *n = c->first_producer; n && !picked; n = n->producer_next) {
         bring_up_to_date(c, n, cycle);
         if (effective_stall(n, ss_wait, sy_wait) == 0)
            picked = n;
      }
      struct node *least = NULL;
      uint32_t least_stall = 0;
      for (struct node *n = c->first_by_path; n && !picked; n = n->path_next) {
         bring_up_to_date(c, n, cycle);
         const uint32_t s = effective_stall(n, ss_wait, sy_wait);
         if (s <= 3 && (!least || s < least_stall)) {
            least = n;
            least_stall = s;
            if (s == 0)
               break;
         }
      }
      /* any is taken only when no head stalls 3 or less: the walk has
       * then met every head */
      if (!picked)
         picked = least ? least : c->first_by_path;
   } else if (c->first_by_path) {
      struct node *kill = NULL, *producer = NULL, *least = NULL;
      uint32_t least_stall = 0;
      unsigned kills = 0, producers = 0;
      for (struct node *n = c->first_by_path; n; n = n->path_next) {
         bring_up_to_date(c, n, cycle);
         const uint32_t s = effective_stall(n, ss_wait, sy_wait);
         if (n->kill && ++kills && n->stall == 0) {
            kill = n;
            break;
         }
         if (is_producer(n) && ++producers && s == 0 && !producer)
            producer = n;
         if (s <= 3 && (!least || s < least_stall)) {
            least = n;
            least_stall = s;
         }
         if (kills == c->kills && (producer || (producers == c->producers && least && least_stall == 0)))
            break;
      }
      /* any is taken only when no head stalls 3 or less: the walk has
       * then met every head */
      picked = kill ? kill : producer ? producer : least ? least : c->first_by_path;
   }
   if (qsc_postsched_check_picks &&
       (pick_by_walk(c) != picked ||
        (picked && picked->sync_flags != qsc_required_sync_flags(&c->rec->state, c->compiler, picked->instr))))
      qsc_postsched_pick_mismatches++;
   /* only the picked head carries its flags */
   if (picked)
      picked->instr->flags = (picked->instr->flags & ~(QSC_INSTR_SS | QSC_INSTR_SY)) | picked->sync_flags;
   return picked;
}

/* A head joins an order by path after those with a path as long as its
 * own: it became a head after all of them. */
template <struct node *node::*Prev, struct node *node::*Next>
void insert_by_path(struct node *&first, struct node *&last, struct node *n)
{
   struct node *before = last;
   while (before && before->critical_path < n->critical_path)
      before = before->*Prev;
   struct node *after = before ? before->*Next : first;
   n->*Prev = before;
   n->*Next = after;
   (before ? before->*Next : first) = n;
   (after ? after->*Prev : last) = n;
}

template <struct node *node::*Prev, struct node *node::*Next>
void unlink_by_path(struct node *&first, struct node *&last, struct node *n)
{
   (n->*Prev ? (n->*Prev)->*Next : first) = n->*Next;
   (n->*Next ? (n->*Next)->*Prev : last) = n->*Prev;
}

void add_head(struct ctx *c, struct node *n)
{
   insert_by_path<&node::path_prev, &node::path_next>(c->first_by_path, c->last_by_path, n);
   c->metas += n->meta;
   c->inputs += n->input_fetch;
   c->kills += n->kill;
   if (!is_producer(n))
      return;
   c->producers++;
   insert_by_path<&node::producer_prev, &node::producer_next>(c->first_producer, c->last_producer, n);
}

void remove_head(struct ctx *c, struct node *n)
{
   if (n->path_prev == n) /* not a head */
      return;
   unlink_by_path<&node::path_prev, &node::path_next>(c->first_by_path, c->last_by_path, n);
   n->path_prev = n->path_next = n;
   c->metas -= n->meta;
   c->inputs -= n->input_fetch;
   c->kills -= n->kill;
   if (!is_producer(n))
      return;
   c->producers--;
   unlink_by_path<&node::producer_prev, &node::producer_next>(c->first_producer, c->last_producer, n);
}

void sched_block(struct ctx *c, struct qsc_block *block, struct qsc_block *start)
{
   c->block = block;
   struct block_record *r = c->next_rec++;
   c->rec = r;
   /* each block is taken once: a state's extents need only follow what
    * its own instructions and predecessors wrote */
   qsc_start_legalize_state(&r->state, c->compiler, qsc_ready_extent{0, 0}, block, record_state, NULL);
   r->sy_wait = r->ss_wait = 0;
   c->same_layout = qsc_legalize_state_same_layout(&r->state, c->compiler);
   if (block != start) {
      for (unsigned p = 0; p < block->preds_count; p++) {
         const struct block_record *pr = block->preds[p] ? (const struct block_record *)block->preds[p]->pass_data
                                                         : NULL;
         if (pr) {
            r->sy_wait = std::max(r->sy_wait, pr->sy_wait);
            r->ss_wait = std::max(r->ss_wait, pr->ss_wait);
         }
      }
   }

   struct qsc_instr *term = qsc_block_take_terminator(block);
   struct qsc_list unscheduled;
   qsc_list_init(&unscheduled);
   qsc_foreach_instr_safe (i, &block->instr_list) {
      qsc_list_del(&i->node);
      if (i->opc != OPC_NOP)
         qsc_list_add_tail(&i->node, &unscheduled);
   }

   dag_reset(c->dag);
   /* each node is cleared by itself: the whole array at once is cleared by
    * a byte-string store, an instruction per byte */
   struct node *const nodes = c->next_node;
   /* the instructions that go first, in this order of opcodes: the walk
    * for one is taken only when the block has it */
   static const uint32_t kFirst[3] = {OPC_META_INPUT, OPC_META_TEX_PREFETCH, OPC_PUSH_CONSTS_LOAD_MACRO};
   unsigned firsts = 0;
   qsc_foreach_instr (i, &unscheduled) {
      struct node *n = c->next_node++;
      memset(n, 0, kNodeCleared);
      n->instr = i;
      i->pass_data = n;
      /* the node is cleared; the forward scan of the dependencies sets its
       * units */
      n->units.mergedregs = c->compiler->shared_half_full_regs;
      for (unsigned s = 0; s < i->num_srcs; s++)
         add_reads(n->reads, i->srcs[s]);
      n->reads_folded = n->reads[0] | n->reads[1] | n->reads[2] | n->reads[3];
      qsc_delay_traits_init(&n->traits, c->compiler, i);
      n->ss_producer = n->traits.ss_producer;
      n->sy_producer = n->traits.sy_producer;
      n->sets_masks = n->ss_producer || n->sy_producer || qsc_is_tex(i) || qsc_is_mem(i) || qsc_is_sfu(i);
      n->meta = qsc_is_meta(i);
      if (n->meta || i->opc == OPC_PUSH_CONSTS_LOAD_MACRO)
         for (unsigned k = 0; k < 3; k++)
            firsts |= (unsigned)(i->opc == kFirst[k]) << k;
      n->input_fetch = qsc_is_input_fetch(i->opc);
      n->kill = qsc_is_kill(i->opc);
      n->tex_or_mem_work = qsc_is_tex_or_mem_work(i);
      n->ss_latency = n->ss_producer ? qsc_ss_latency(i) : 0;
      n->sy_latency = n->sy_producer ? qsc_sy_latency(i, c->ir->type) : 0;
      dag_init_node(c->dag, &n->dag);
      n->dag.edges.data = n->first_edges;
      n->dag.edges.capacity = (uint32_t)sizeof(n->first_edges);
   }
   struct node *const nodes_end = c->next_node;
   c->fwd->start(c->compiler->shared_half_full_regs);
   c->bwd->start(c->compiler->shared_half_full_regs);
   for (struct node *n = nodes; n != nodes_end; n++)
      calculate_deps<false>(c, c->fwd, n);
   for (struct node *n = nodes_end; n-- != nodes;)
      calculate_deps<true>(c, c->bwd, n);

   /* the register dependencies and the kill order link earlier nodes to
    * later ones; only a false dependency may point back */
   bool in_order = true;
   std::vector<struct node *> kills, inputs;
   for (struct node *n = nodes; n != nodes_end; n++) {
      struct qsc_instr *i = n->instr;
      auto from = [&](struct qsc_instr *p) {
         if (p && p->block == block && p->pass_data && !(p->flags & QSC_INSTR_UNUSED) && p != i) {
            in_order &= node_of(p) < n;
            edge(node_of(p), n, 0);
         }
      };
      for (unsigned s = 0; s < i->num_srcs; s++)
         from(qsc_ssa_src_instr(i->srcs[s]));
      for (unsigned k = 0; k < i->deps_count; k++)
         from(i->deps[k]);
   }
   for (struct node *n = nodes; n != nodes_end; n++) {
      if (n->kill) {
         for (struct node *in : inputs)
            edge(in, n, 0);
         kills.push_back(n);
      } else if (n->input_fetch) {
         inputs.push_back(n);
      } else if (n->tex_or_mem_work) {
         for (struct node *k : kills)
            edge(k, n, 0);
      }
   }
   /* a node's path is the same in any order that takes its children
    * first, and the block's order is one when every edge points forward */
   if (in_order) {
      for (struct node *n = nodes_end; n-- != nodes;)
         max_delay(n);
   } else {
      dag_traverse_bottom_up(c->dag, max_delay_cb, c);
   }

   for (unsigned k = 0; k < 3; k++)
      if (firsts & (1u << k))
         qsc_foreach_instr_safe (i, &unscheduled)
            if (i->opc == kFirst[k])
               schedule(c, i);

   c->first_pick = c->picks + 1;
   c->first_by_path = c->last_by_path = NULL;
   c->first_producer = c->last_producer = NULL;
   c->metas = c->inputs = c->kills = c->producers = 0;
   /* a node is in the order only while a head */
   for (struct node *n = nodes; n != nodes_end; n++)
      n->path_prev = n->path_next = n;
   list_for_each_entry(dag_node, h, &c->dag->heads, link)
      add_head(c, (struct node *)h);
   while (!qsc_list_is_empty(&unscheduled)) {
      struct node *n = pick(c);
      if (!n) /* a cycle of register dependencies cannot happen; keep every instruction regardless */
         n = node_of(qsc_container_of(unscheduled.next, struct qsc_instr, node));
      /* the heads n leaves come after the last other head */
      struct list_head *last = c->dag->heads.prev;
      if (last == &n->dag.link)
         last = last->prev;
      remove_head(c, n);
      c->cur = &c->changes[c->picks - c->first_pick];
      schedule(c, n->instr);
      c->cur = &c->spare_change;
      for (struct list_head *l = last->next; l != &c->dag->heads; l = l->next)
         add_head(c, (struct node *)list_entry(l, dag_node, link));
   }

   if (term) {
      term->flags |= qsc_required_sync_flags(&r->state, c->compiler, term);
      qsc_update_legalize_state(&r->state, c->compiler, term);
      qsc_list_add_tail(&term->node, &block->instr_list);
   }
   for (struct node *n = nodes; n != nodes_end; n++)
      n->instr->pass_data = NULL;
   block->pass_data = r;
}

} // namespace

bool qsc_postsched_check_picks;
unsigned qsc_postsched_pick_mismatches;

bool qsc_postsched(struct qsc_ir *ir, struct qsc_shader_variant *v)
{
   (void)v;
   remove_noop_moves(ir);
   struct ctx c = {};
   c.picks = 1;
   c.cur = &c.spare_change;
   c.ir = ir;
   c.compiler = ir->compiler;
   c.mem = ralloc_context(NULL);
   unsigned blocks = 0, instrs = 0, most = 0;
   qsc_foreach_block (block, &ir->blocks) {
      block->pass_data = NULL;
      blocks++;
      const unsigned before = instrs;
      qsc_foreach_instr (i, &block->instr_list) {
         i->pass_data = NULL;
         instrs++;
      }
      most = std::max(most, instrs - before);
   }
   c.next_rec = ralloc_array(c.mem, struct block_record, std::max(blocks, 1u));
   c.next_node = ralloc_array(c.mem, struct node, std::max(instrs, 1u));
   c.changes = ralloc_array(c.mem, struct change, std::max(most, 1u));
   c.dag = dag_create(c.mem);
   struct qsc_block *start = qsc_main_start_block(ir);
   tracker fwd, bwd;
   c.fwd = &fwd;
   c.bwd = &bwd;
   qsc_foreach_block (block, &ir->blocks)
      sched_block(&c, block, start);
   qsc_foreach_block (block, &ir->blocks)
      block->pass_data = NULL;
   ralloc_free(c.mem);
   return true;
}
