/*
 * The scheduler before register allocation: ordering dependencies between
 * memory accesses, then a list scheduler per block over the SSA dependency
 * graph that hides latency, keeps register pressure down and keeps at most
 * one live value in each address register.
 */
#include "zelphi/qsc/qsc_sched.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "util/dag.h"
#include "util/ralloc.h"
#include "util/set.h"
#include "zelphi/qsc/qsc_compiler.h"

/* ------------------------------------------------------------------------ */
/* Ordering dependencies                                                    */

static const uint32_t kArrayKinds = QSC_BARRIER_ARRAY_R | QSC_BARRIER_ARRAY_W;

/* The array id of the first array register, destinations first; -1 when none. */
static int array_id(const struct qsc_instr *i)
{
   for (unsigned k = 0; k < i->num_dsts; k++)
      if (i->dsts[k] && (i->dsts[k]->flags & QSC_REG_ARRAY))
         return i->dsts[k]->array.id;
   for (unsigned k = 0; k < i->num_srcs; k++)
      if (i->srcs[k] && (i->srcs[k]->flags & QSC_REG_ARRAY))
         return i->srcs[k]->array.id;
   return -1;
}

/* Whether n must stay after p. */
static bool depends_on(const struct qsc_instr *n, const struct qsc_instr *p)
{
   const uint32_t nc = n->access_kinds, pc = p->access_kinds;
   if ((nc & QSC_BARRIER_EVERYTHING) && pc)
      return true;
   if (!(nc & QSC_BARRIER_EVERYTHING) && (pc & QSC_BARRIER_EVERYTHING))
      return true;
   if (!(nc & p->ordered_kinds))
      return false;
   if (!(nc & ~kArrayKinds))
      return array_id(n) == array_id(p);
   return true;
}

static bool reads_consts(const struct qsc_instr *i, unsigned from, unsigned to)
{
   for (unsigned k = 0; k < i->num_srcs; k++) {
      const struct qsc_reg *s = i->srcs[k];
      if (!s || !(s->flags & QSC_REG_CONST))
         continue;
      if (s->flags & QSC_REG_RELATIV)
         return true; /* may read any component */
      for (unsigned m = s->wrmask ? s->wrmask : 1, c = 0; m; m >>= 1, c++)
         if ((m & 1) && s->num + c >= from && s->num + c < to)
            return true;
   }
   return false;
}

static bool has_const_src(const struct qsc_instr *i)
{
   for (unsigned k = 0; k < i->num_srcs; k++)
      if (i->srcs[k] && (i->srcs[k]->flags & QSC_REG_CONST))
         return true;
   return false;
}

bool qsc_sched_add_deps(struct qsc_ir *ir)
{
   bool progress = false;
   /* The block's constant readers after its first constant store, in
    * order: each store looks through those after it, not the whole rest
    * of the block. */
   std::vector<struct qsc_instr *> readers;
   qsc_foreach_block (block, &ir->blocks) {
      struct qsc_list *head = &block->instr_list;
      bool listed = false;
      size_t passed = 0; /* the readers up to n */
      readers.clear();
      qsc_foreach_instr (n, head) {
         if (passed < readers.size() && readers[passed] == n)
            passed++;
         if (n->opc == OPC_STC) {
            if (!listed) {
               for (struct qsc_list *l = n->node.next; l != head; l = l->next)
                  if (has_const_src(qsc_container_of(l, struct qsc_instr, node)))
                     readers.push_back(qsc_container_of(l, struct qsc_instr, node));
               listed = true;
               passed = 0;
            }
            const unsigned from = (unsigned)n->cat6.dst_offset, to = from + (unsigned)n->cat6.immed;
            for (size_t k = passed; k < readers.size(); k++) {
               struct qsc_instr *q = readers[k];
               if (reads_consts(q, from, to)) {
                  qsc_instr_add_dep(q, n);
                  progress = true;
               }
            }
         }
         if (!n->access_kinds)
            continue;
         progress = true;
         /* backwards n depends on what it meets, forwards what it meets on n;
          * an access of the same kinds ends the walk */
         for (bool forward : {false, true}) {
            for (struct qsc_list *l = forward ? n->node.next : n->node.prev; l != head;
                 l = forward ? l->next : l->prev) {
               struct qsc_instr *o = qsc_container_of(l, struct qsc_instr, node);
               if (qsc_is_meta(o))
                  continue;
               struct qsc_instr *later = forward ? o : n, *earlier = forward ? n : o;
               if (o->access_kinds == n->access_kinds) {
                  qsc_instr_add_dep(later, earlier);
                  break;
               }
               if (depends_on(later, earlier))
                  qsc_instr_add_dep(later, earlier);
            }
         }
      }
   }
   return progress;
}

/* ------------------------------------------------------------------------ */
/* The list scheduler                                                       */

bool qsc_sched_check_picks;
unsigned qsc_sched_pick_mismatches;
unsigned qsc_sched_pressure_mismatches;

namespace {

struct node {
   dag_node dag; /* first: heads are listed by it */
   struct qsc_instr *instr;
   uint32_t src_latency;
   uint32_t critical_path;
   uint32_t sy_number;
   uint32_t ss_number;
   uint32_t earliest_cycle;
   struct qsc_instr *feeds_collect;
   bool collect_started;
   bool on_kill_path;
   bool output_only;
   /* The outstanding-wait test of a head, fixed once its producers are
    * placed: the head waits while the oldest outstanding number is below
    * its bound, the newest number among the block's own producers plus one
    * (0 none), or ~0 when a producer counts whatever the oldest number
    * (another block's, or too deep to look through). */
   bool waits_known;
   uint32_t ss_bound, sy_bound;
   /* Every producer the summary numbered was placed: the numbers hold when
    * the head is placed, and the summary answers for its own waits. */
   bool waits_settled;
   /* The summary passed forward: what the producers a summary walks (see
    * summarize_waits) gave so far, each placed producer telling the nodes
    * it has edges to, a split or collect what it was told; another block's
    * producers are counted when the edges are added. The ss bound for each
    * class of reader (wait_class; a node that is no split or collect keeps
    * only its own), the sy bound, the splits and collects the walk would
    * stack (up to kStackedWaits + 1), and whether it can differ from the
    * walk (a producer without an edge, too many stacked, a reader moved to
    * an address copy): such a node walks. */
   uint32_t fw_ss[3], fw_sy;
   uint8_t fw_stacked, fw_class;
   bool fw_inexact, fw_through; /* through: a split or collect */
   /* The instr's users, each once (the block's use lists, or a clone's
    * own array). */
   struct qsc_instr **users;
   unsigned users_count;
   /* The users not placed yet: their count and the xor of their addresses,
    * which names the last one. */
   unsigned unplaced_users;
   uintptr_t unplaced_xor;
   /* The nodes whose users list this instr, told when it is placed. */
   struct node **listed_by;
   unsigned listed_by_count, listed_by_cap;
   /* The smallest ip of the unplaced users (~0 none), while valid. */
   uint32_t user_distance;
   bool distance_valid;
   /* pressure() while valid: a producer's users are told when it may go
    * from live to dead, and the values feeding a collect when it starts.
    * A clone made while scheduling is in no producer's uses and always
    * counts afresh. */
   int pressure;
   bool pressure_valid, clone;
   /* Properties of the instr that hold while it is scheduled. */
   unsigned regs; /* value_size */
   bool ss_producer, sy_producer, writes_a0, writes_a1, kill, tex_or_mem, input_fetch;
   bool meta_pick; /* taken before any pick by choose_instr */
   struct qsc_delay_traits traits; /* asked for every dependency */
   /* Only the split clone test of check_instr can fail: set once the kill
    * paths are known, false for a node made later. */
   bool plain;
   /* The head ranks (see struct ranks): the node's place in the head order
    * while it is a head, and its place in a list plus one (0 none). */
   bool is_head, dirty;
   uint32_t seq;
   unsigned kept_at, odd_at;
   /* the key of the latest ranked entry, while it is valid */
   bool entry_live;
   uint64_t entry_key;
};

/* The terms of the deferral test that do not depend on the head, as
 * choose_by_walk has them. */
struct wait_terms {
   bool ask; /* the summaries are read */
   bool ss_full, sy_full;
   uint32_t ss_oldest, sy_oldest;
   bool operator==(const wait_terms &o) const
   {
      return ask == o.ask && ss_full == o.ss_full && sy_full == o.sy_full && ss_oldest == o.ss_oldest &&
             sy_oldest == o.sy_oldest;
   }
};

/* A plain head's pressure rank, in one number the heap compares at once:
 * the key ((rank + 1) << 32 | critical path, as dec_best keys it) above the
 * complement of the node's seq above its place in the block's node array
 * (only nodes of the array are plain), so a larger order is a better head,
 * the first in head order among equal keys. An entry is valid while the
 * node is a head with that seq and its latest entry is live with that key:
 * an older entry valid again is the same node with the same order. */
struct ranked {
   unsigned __int128 order;
};

inline ranked make_ranked(uint64_t key, uint32_t seq, uint32_t place)
{
   return ranked{((unsigned __int128)key << 64) | ((uint64_t)~seq << 32) | place};
}

inline uint64_t ranked_key(const ranked &e) { return (uint64_t)(e.order >> 64); }

/* A plain head not ready yet, by the cycle it becomes ready. */
struct waiting {
   uint32_t cycle, seq;
   struct node *n;
};

/* Blocks shorter than this keep so few heads that a walk costs less than
 * keeping the ranks. */
constexpr unsigned kRankedBlock = 64;

/* What a pick needs besides a walk of every head, kept from pick to pick:
 * the heads that the outstanding waits do not defer (asked for the first
 * two rules: the waits seldom change between picks, and they defer most
 * heads), a heap of the plain heads by their pressure rank (the third
 * rule), and the heads that are not plain, whose test changes with every
 * pick and which are few. A head's entries are made again whenever its
 * rank may change: when it becomes a head, becomes ready or its pressure
 * is forgotten. */
struct ranks {
   /* kept for a block long enough to pay for them */
   bool on;
   std::vector<struct node *> joined;  /* heads not ranked yet */
   std::vector<uint32_t> joined_seq;   /* the seq each joined with */
   std::vector<struct node *> dirty;   /* ranked heads whose pressure was forgotten */
   std::vector<struct node *> kept;    /* plain heads not deferred */
   std::vector<struct node *> odd;     /* heads that are not plain */
   std::vector<ranked> heap;
   std::vector<waiting> waits;
   uint32_t seq;
   /* the wait terms kept was sorted by */
   wait_terms terms;
   bool terms_valid;
};

/* Every instruction's users, each once, by serial: the list of serial s is
 * users[first[s]] up to users[first[s + 1]]. Lists filled by one walk of the
 * program cost less than a set per value, which the scheduler only counts
 * and walks. */
struct use_lists {
   struct qsc_instr **users;
   uint32_t *first;
   uint32_t limit; /* serials from here on (clones) have none */
};

struct ctx {
   struct qsc_ir *ir;
   const struct qsc_compiler *compiler;
   void *mem;
   struct dag *dag;
   struct use_lists uses;
   struct qsc_block *block;
   struct qsc_list unscheduled;
   struct qsc_instr *last_scheduled;
   struct qsc_instr *pending_a0, *pending_a1;
   unsigned a0_uses_left, a1_uses_left;
   struct qsc_instr *split_clone;
   unsigned kills_left, sy_producers_left;
   uint32_t cycle;
   uint32_t sy_wait, ss_wait;
   uint32_t sy_count, ss_count;
   uint32_t oldest_sy, oldest_ss;
   bool failed;
   /* Every edge of the block's graph goes from a node to a later one in the
    * block's node array (its program order). */
   bool edges_forward;
   /* The heads whose meta_pick is set, in head order, while the main loop
    * runs: the pick among them asks these alone, not every head. */
   std::vector<struct node *> meta_heads;
   /* notes of the last round of check_instr */
   bool kill_blocked, a0_conflict, a1_conflict;
   struct ranks ranks;
   /* The memory of a block's nodes, of their lister lists and edges, and
    * the kill path walk's stack, kept from block to block: blocks are often
    * short, and an allocation each cost more than their nodes. */
   struct node *nodes;
   struct node **listers;
   struct dag_edge *edges;
   unsigned nodes_cap, listers_cap, edges_cap;
   std::vector<struct qsc_instr *> kill_stack;
};

inline struct node *node_of(const struct qsc_instr *i) { return (struct node *)i->pass_data; }

inline bool placed(const struct qsc_instr *i) { return (i->flags & QSC_INSTR_MARK) != 0; }

inline struct qsc_instr *instr_of(struct qsc_list *l) { return qsc_container_of(l, struct qsc_instr, node); }

bool same_block_producer(const struct ctx *c, const struct qsc_instr *p)
{
   return p && p->block == c->block && !(p->flags & QSC_INSTR_UNUSED) && node_of(p);
}

/* Calls f(producer) for every SSA or array source and ordering dependency. */
template <typename F> void foreach_producer(struct qsc_instr *i, F f)
{
   for (unsigned n = 0; n < i->num_srcs; n++)
      if (struct qsc_instr *p = qsc_ssa_src_instr(i->srcs[n]))
         f(p, n);
   for (unsigned k = 0; k < i->deps_count; k++)
      if (i->deps[k])
         f(i->deps[k], i->num_srcs + k);
}

unsigned use_count(const struct qsc_instr *i) { return node_of(i)->users_count; }

/* The users of i as the program had them when scheduling began. */
struct qsc_instr *const *users_of(const struct ctx *c, const struct qsc_instr *i, unsigned *count)
{
   if (i->serial >= c->uses.limit) {
      *count = 0;
      return NULL;
   }
   const uint32_t from = c->uses.first[i->serial];
   *count = c->uses.first[i->serial + 1] - from;
   return c->uses.users + from;
}

/* Calls f(def) for every instruction u reads, as often as u names it. */
template <typename F> void foreach_def(struct qsc_instr *u, F f)
{
   for (unsigned n = 0; n < u->num_srcs; n++)
      if (struct qsc_instr *d = qsc_ssa_src_instr(u->srcs[n]))
         f(d);
   for (unsigned k = 0; k < u->deps_count; k++)
      if (u->deps[k])
         f(u->deps[k]);
}

/* A user of the value of serial s, as the counting walk meets it. */
struct use_pair {
   uint32_t serial;
   struct qsc_instr *user;
};

/* Fills c->uses: sources and ordering dependencies make a user, in program
 * order. A user's reads come together, so a repeated one is the last entry.
 * The counting walk also readies each instruction for the scheduler: no node,
 * no use set, not placed, and numbered as qsc_count_instructions_sched
 * numbers it (what the counts read is none of that). It keeps each user it
 * counts, in its order, and the lists are filled from those, not by a second
 * walk of every source. */
void find_users(struct ctx *c)
{
   const uint32_t limit = c->ir->serial_counter + 1;
   uint32_t *first = rzalloc_array(c->mem, uint32_t, limit + 1);
   struct qsc_instr **last = rzalloc_array(c->mem, struct qsc_instr *, limit);
   uint32_t pairs_cap = 2 * limit, pairs_count = 0;
   struct use_pair *pairs = ralloc_array(c->mem, struct use_pair, pairs_cap);
   unsigned ip = 1;
   qsc_foreach_block (block, &c->ir->blocks) {
      const struct qsc_instr *term = qsc_block_get_terminator(block);
      block->ip_begin = (uint16_t)ip;
      qsc_foreach_instr (u, &block->instr_list) {
         u->pass_data = NULL;
         u->uses = NULL;
         u->flags &= ~QSC_INSTR_MARK;
         if (u != term)
            u->ip = ip++;
         foreach_def(u, [&](struct qsc_instr *d) {
            if (last[d->serial] != u) {
               last[d->serial] = u;
               first[d->serial + 1]++;
               if (pairs_count == pairs_cap) {
                  pairs_cap *= 2;
                  struct use_pair *grown = ralloc_array(c->mem, struct use_pair, pairs_cap);
                  memcpy(grown, pairs, pairs_count * sizeof(*pairs));
                  pairs = grown;
               }
               pairs[pairs_count++] = use_pair{d->serial, u};
            }
         });
      }
      block->ip_end = (uint16_t)ip;
   }
   for (uint32_t s = 1; s <= limit; s++)
      first[s] += first[s - 1];
   struct qsc_instr **users = ralloc_array(c->mem, struct qsc_instr *, std::max(first[limit], 1u));
   /* each list's fill point, from its start */
   uint32_t *next = ralloc_array(c->mem, uint32_t, limit);
   memcpy(next, first, limit * sizeof(*next));
   for (uint32_t k = 0; k < pairs_count; k++)
      users[next[pairs[k].serial]++] = pairs[k].user;
   c->uses.users = users;
   c->uses.first = first;
   c->uses.limit = limit;
}

bool is_outstanding_ss(const struct ctx *c, const struct qsc_instr *p, const struct qsc_instr *consumer)
{
   if (!needs_ss(c->compiler, p, consumer) || !is_ss_producer(p))
      return false;
   return p->block != c->block || !node_of(p) || node_of(p)->ss_number >= c->oldest_ss;
}

bool is_outstanding_sy(const struct ctx *c, const struct qsc_instr *p, const struct qsc_instr *)
{
   if (!is_sy_producer(p))
      return false;
   return p->block != c->block || !node_of(p) || node_of(p)->sy_number >= c->oldest_sy;
}

/* The producer k of m: its sources, then its ordering dependencies
 * (k below num_srcs + deps_count); null for none. */
inline struct qsc_instr *producer_at(const struct qsc_instr *m, unsigned k)
{
   return k < m->num_srcs ? qsc_ssa_src_instr(m->srcs[k]) : m->deps[k - m->num_srcs];
}

inline bool is_split_or_collect(const struct qsc_instr *p)
{
   return p->opc == OPC_META_SPLIT || p->opc == OPC_META_COLLECT;
}

/* Visits the producers of i, looking through splits and collects: those of
 * i first, then each split or collect met, the last met first. A split or
 * collect past the stack's room goes to too_deep instead. The walk ends, and
 * returns true, once visit or too_deep returns true. */
template <typename Visit, typename TooDeep>
bool walk_producers_through_splits(struct qsc_instr *i, Visit visit, TooDeep too_deep)
{
   struct qsc_instr *stack[64];
   unsigned top = 0;
   for (struct qsc_instr *m = i;;) {
      for (unsigned k = 0, count = m->num_srcs + m->deps_count; k < count; k++) {
         struct qsc_instr *p = producer_at(m, k);
         if (!p)
            continue;
         if (is_split_or_collect(p)) {
            if (top < 64)
               stack[top++] = p;
            else if (too_deep())
               return true;
         } else if (visit(p)) {
            return true;
         }
      }
      if (!top)
         return false;
      m = stack[--top];
   }
}

/* Whether cond holds for a producer of i, looking through splits and
 * collects; one too deep to look through counts as holding. */
template <typename Cond> bool sched_check_src_cond(const struct ctx *c, struct qsc_instr *i, Cond cond)
{
   return walk_producers_through_splits(
      i, [&](struct qsc_instr *p) { return cond(c, p, i); }, [] { return true; });
}

/* A head's outstanding waits, summed over its producers. */
struct wait_sums {
   bool ss_always = false, sy_always = false, settled = true;
   uint32_t ss_newest = 0, sy_newest = 0;

   void add(const struct ctx *c, struct qsc_instr *p, struct qsc_instr *i, const struct node *n)
   {
      /* the block's own producers have their classes kept; another
       * block's count whatever the oldest number */
      const struct node *pn = p->block == c->block ? node_of(p) : NULL;
      if (pn) {
         const bool ss = pn->ss_producer && qsc_needs_ss_kept(p, &pn->traits, i, &n->traits);
         if (ss)
            ss_newest = std::max(ss_newest, pn->ss_number + 1);
         if (pn->sy_producer)
            sy_newest = std::max(sy_newest, pn->sy_number + 1);
         if (ss || pn->sy_producer)
            settled &= placed(p);
      } else {
         ss_always |= needs_ss(c->compiler, p, i) && is_ss_producer(p);
         sy_always |= is_sy_producer(p);
      }
   }
};

/* The splits and collects a walk stacks at most without passing one by. */
constexpr unsigned kStackedWaits = 64;

/* The class of a reader for the ss test (qsc_needs_ss_kept): 0 for one
 * that is no scalar ALU instruction with a source, else 1 for a full first
 * source and 2 for a half one. A producer's exempt class is the class of
 * the readers that need no ss wait for it (0 none). */
inline uint8_t wait_class(const struct qsc_delay_traits *t, unsigned count, struct qsc_reg *const *regs)
{
   return t->scalar_alu && count && regs[0] ? ((regs[0]->flags & QSC_REG_HALF) ? 2 : 1) : 0;
}

/* Counts another block's producer p of n's walk (or one without a node)
 * for every reader class, as wait_sums::add does. */
void forward_other(const struct ctx *c, struct node *n, const struct qsc_instr *p)
{
   struct qsc_delay_traits t;
   qsc_delay_traits_init(&t, c->compiler, p);
   if (t.sy_producer)
      n->fw_sy = ~0u;
   if (t.ss_producer) {
      const uint8_t exempt = wait_class(&t, p->num_dsts, p->dsts);
      for (unsigned k = 0; k < 3; k++)
         if (!(k && k == exempt))
            n->fw_ss[k] = ~0u;
   }
}

/* One more split or collect stacked in n's walk. */
inline void forward_stacked(struct node *n, unsigned more)
{
   const unsigned stacked = n->fw_stacked + more;
   n->fw_stacked = (uint8_t)std::min(stacked, kStackedWaits + 1);
   if (stacked > kStackedWaits)
      n->fw_inexact = true;
}

/* The producers of m, a split or collect of another block (or without a
 * node) in n's walk: all counted here, as they never tell n. */
void forward_through(const struct ctx *c, struct node *n, const struct qsc_instr *m)
{
   for (unsigned k = 0, count = m->num_srcs + m->deps_count; k < count && !n->fw_inexact; k++) {
      const struct qsc_instr *p = producer_at(m, k);
      if (!p)
         continue;
      if (p->block == c->block && node_of(p)) {
         n->fw_inexact = true;
      } else if (is_split_or_collect(p)) {
         forward_stacked(n, 1);
         forward_through(c, n, p);
      } else {
         forward_other(c, n, p);
      }
   }
}

/* Counts i's producer p for the summary passed forward, as the edges are
 * added: another block's now, the block's own when placed (edge says
 * whether p gets an edge to i). */
void forward_producer(const struct ctx *c, struct node *n, const struct qsc_instr *p, bool edge)
{
   const struct node *pn = p->block == c->block ? node_of(p) : NULL;
   if (is_split_or_collect(p)) {
      forward_stacked(n, 1);
      if (!pn)
         forward_through(c, n, p);
      else if (!edge || pn >= n)
         n->fw_inexact = true; /* what it stacks is not known yet */
      else
         forward_stacked(n, pn->fw_stacked);
   } else if (!pn) {
      forward_other(c, n, p);
   } else if (!edge) {
      n->fw_inexact = true;
   }
}

/* Whether n's summary passed forward is the walk's: every producer it walks
 * is placed, and each told it. */
inline bool forward_holds(const struct node *n) { return !n->fw_inexact && !n->dag.parent_count; }

/* The head's outstanding-wait summary by a walk: the producers
 * sched_check_src_cond visits, in its order, without its early exit. */
void summarize_waits_walked(const struct ctx *c, struct qsc_instr *i, struct node *n)
{
   wait_sums sums;
   walk_producers_through_splits(
      i,
      [&](struct qsc_instr *p) {
         sums.add(c, p, i, n);
         return false;
      },
      [&] {
         sums.ss_always = sums.sy_always = true;
         return false;
      });
   n->ss_bound = sums.ss_always ? ~0u : sums.ss_newest;
   n->sy_bound = sums.sy_always ? ~0u : sums.sy_newest;
   n->waits_known = true;
   n->waits_settled = sums.settled;
}

/* Fills the head's outstanding-wait summary, from what its producers
 * passed forward where that holds. */
void summarize_waits(const struct ctx *c, struct qsc_instr *i, struct node *n)
{
   if (!forward_holds(n)) {
      summarize_waits_walked(c, i, n);
      return;
   }
   n->ss_bound = n->fw_ss[n->fw_class];
   n->sy_bound = n->fw_sy;
   n->waits_known = true;
   n->waits_settled = true;
   if (qsc_sched_check_picks) {
      struct node walked = *n;
      summarize_waits_walked(c, i, &walked);
      qsc_sched_pick_mismatches += walked.ss_bound != n->ss_bound || walked.sy_bound != n->sy_bound ||
                                   !walked.waits_settled;
   }
}

/* Whether every same-block producer of user but writer is placed, by a
 * walk of its producers. */
bool producers_placed_but(const struct ctx *c, struct qsc_instr *user, const struct qsc_instr *writer)
{
   bool ok = true;
   foreach_producer(user, [&](struct qsc_instr *p, unsigned) {
      if (p != writer && same_block_producer(c, p) && !placed(p))
         ok = false;
   });
   return ok;
}

/* The same from the graph: a node's parents not yet pruned are its
 * same-block producers not yet placed, each once (a reader moved to an
 * address copy gets the copy's edge), so it asks only whether the one left
 * is writer. The readers of an address write often have many producers,
 * and the test is asked of each reader at every pick the write is a head. */
bool producers_placed_but_kept(const struct ctx *c, const struct node *un, const struct qsc_instr *writer)
{
   if (un->dag.parent_count != 1)
      return un->dag.parent_count == 0;
   if (writer->block != c->block || !node_of(writer))
      return false;
   dag_foreach_edge(e, &node_of(writer)->dag) {
      if (e->child == &un->dag)
         return true;
   }
   return false;
}

bool can_place_user(const struct ctx *c, struct qsc_instr *user, const struct qsc_instr *writer)
{
   if (user->block != c->block || placed(user))
      return false;
   const struct node *un = node_of(user);
   bool ok;
   if (un) {
      ok = producers_placed_but_kept(c, un, writer);
      /* a test that differs from the walk may change a pick */
      if (qsc_sched_check_picks)
         qsc_sched_pick_mismatches += ok != producers_placed_but(c, user, writer);
   } else {
      ok = producers_placed_but(c, user, writer);
   }
   if (ok && c->kills_left && node_of(user)->tex_or_mem && !node_of(user)->on_kill_path)
      ok = false;
   return ok;
}

/* Whether the address write w has readers listed in the IR and none of
 * them could go now. */
bool addr_users_blocked(const struct ctx *c, struct qsc_instr *w, struct qsc_instr *const *users, unsigned count)
{
   bool any = false;
   for (unsigned k = 0; k < count; k++) {
      struct qsc_instr *u = users[k];
      if (!u || !u->address || u->address->def != w->dsts[0])
         continue;
      any = true;
      if (can_place_user(c, u, w))
         return false;
   }
   return any;
}

bool check_instr(struct ctx *c, struct qsc_instr *i)
{
   if (i == c->split_clone)
      return false;
   const struct node *n = node_of(i);
   if (c->kills_left && n->tex_or_mem && !n->on_kill_path)
      return false;
   const bool a0 = n->writes_a0, a1 = n->writes_a1;
   if (a0 && use_count(i) && addr_users_blocked(c, i, c->ir->addr0_readers, c->ir->addr0_readers_count))
      return false;
   if (a1 && use_count(i) && addr_users_blocked(c, i, c->ir->addr1_readers, c->ir->addr1_readers_count))
      return false;
   if (a0 && c->pending_a0 && c->pending_a0 != i) {
      c->a0_conflict = true;
      return false;
   }
   if (a1 && c->pending_a1 && c->pending_a1 != i) {
      c->a1_conflict = true;
      return false;
   }
   if (n->kill) {
      /* Only the block's own fetches can still go first: one sunk into a
       * later block runs after the kill whatever this block does. */
      for (unsigned k = 0; k < c->ir->varying_fetches_count; k++) {
         const struct qsc_instr *f = c->ir->varying_fetches[k];
         if (f && f->block == c->block && !placed(f) && !(f->flags & QSC_INSTR_UNUSED)) {
            c->kill_blocked = true;
            return false;
         }
      }
   }
   return true;
}

/* Register components a value occupies: general registers only. */
unsigned value_size(const struct qsc_instr *i)
{
   unsigned n = 0;
   for (unsigned k = 0; k < i->num_dsts; k++) {
      const struct qsc_reg *d = i->dsts[k];
      if (!d || !d->wrmask || (d->flags & (QSC_REG_SHARED | QSC_REG_PREDICATE)) || d->num == QSC_REGID_A0 ||
          d->num == QSC_REGID_A1)
         continue;
      n += qsc_dst_components(d);
   }
   return n;
}

unsigned new_regs(const struct qsc_instr *i)
{
   const struct node *n = node_of(i);
   /* users_count is the size of the uses set (the list is made from it
    * and grows with it) */
   if (n->collect_started || !n->users_count)
      return 0;
   unsigned v = n->regs;
   if (n->feeds_collect)
      v *= n->feeds_collect->num_srcs;
   return v;
}

/* Whether every user of p but `but` is placed (users are distinct). */
bool only_placed_uses_but(const struct qsc_instr *p, const struct qsc_instr *but)
{
   const struct node *n = node_of(p);
   return n->unplaced_users == 0 || (n->unplaced_users == 1 && n->unplaced_xor == (uintptr_t)but);
}

unsigned freed_regs(const struct ctx *c, struct qsc_instr *i)
{
   unsigned freed = 0;
   for (unsigned s = 0; s < i->num_srcs; s++) {
      struct qsc_instr *p = qsc_ssa_src_instr(i->srcs[s]);
      if (p && same_block_producer(c, p) && only_placed_uses_but(p, i))
         freed += node_of(p)->regs;
   }
   return freed;
}

/* Whether placing n frees more registers than it takes (1), as many (0) or
 * fewer (-1). */
int pressure(const struct ctx *c, struct node *n)
{
   if (n->pressure_valid)
      return n->pressure;
   const unsigned fresh = new_regs(n->instr), freed = freed_regs(c, n->instr);
   n->pressure = freed > fresh ? 1 : freed == fresh ? 0 : -1;
   n->pressure_valid = !n->clone;
   return n->pressure;
}

bool has_block_node(const struct ctx *c, const struct qsc_instr *u) { return u->block == c->block && node_of(u); }

/* n's pressure may have changed: a ranked head is ranked again. */
void forget_pressure(struct ctx *c, struct node *n)
{
   n->pressure_valid = false;
   if (n->is_head && n->plain && !n->dirty) {
      n->dirty = true;
      c->ranks.dirty.push_back(n);
   }
}

/* Takes n out of a list of the ranks, the last entry filling its place. */
void unlist(std::vector<struct node *> &list, unsigned node::*at, struct node *n)
{
   if (!(n->*at))
      return;
   struct node *last = list.back();
   list[n->*at - 1] = last;
   last->*at = n->*at;
   list.pop_back();
   n->*at = 0;
}

/* n joins the heads at the end of their order, as the dag lists it. */
void head_joined(struct ctx *c, struct node *n)
{
   if (!c->ranks.on)
      return;
   n->is_head = true;
   n->seq = ++c->ranks.seq;
   c->ranks.joined.push_back(n);
   c->ranks.joined_seq.push_back(n->seq);
}

void head_left(struct ctx *c, struct node *n)
{
   if (!c->ranks.on)
      return;
   n->is_head = false;
   n->entry_live = false;
   unlist(c->ranks.kept, &node::kept_at, n);
   unlist(c->ranks.odd, &node::odd_at, n);
}

/* A head whose waits are summarized again is ranked afresh, in its place. */
void rerank_head(struct ctx *c, struct node *n)
{
   if (!n->is_head)
      return;
   unlist(c->ranks.kept, &node::kept_at, n);
   unlist(c->ranks.odd, &node::odd_at, n);
   c->ranks.joined.push_back(n);
   c->ranks.joined_seq.push_back(n->seq);
}

/* The users of p count their freed registers again. */
void forget_freed(struct ctx *c, struct node *p)
{
   for (unsigned k = 0; k < p->users_count; k++)
      if (has_block_node(c, p->users[k]))
         forget_pressure(c, node_of(p->users[k]));
}

/* The smallest ip of i's unplaced users, ~0 for none. */
uint32_t user_distance(struct node *n)
{
   if (!n->distance_valid) {
      uint32_t distance = ~0u;
      for (unsigned k = 0; k < n->users_count; k++)
         if (!placed(n->users[k]))
            distance = std::min(distance, n->users[k]->ip);
      n->user_distance = distance;
      n->distance_valid = true;
   }
   return n->user_distance;
}

template <typename F> void foreach_head(struct ctx *c, F f)
{
   list_for_each_entry(dag_node, h, &c->dag->heads, link) f(((struct node *)h)->instr);
}

/* The best head by register pressure: freeing at least what it takes,
 * freeing more first, then ready, then the longest critical path; the
 * first of equals in head order. */
struct dec_best {
   struct qsc_instr *best = NULL;
   /* the rank plus one above the critical path: a larger key is a better
    * head, and any offer beats none */
   uint64_t key = 0;
   void offer(struct qsc_instr *i, int r, uint32_t cp)
   {
      const uint64_t k = ((uint64_t)(r + 1) << 32) | cp;
      if (k > key) {
         best = i;
         key = k;
      }
   }
};

/* The best head by latency: ready first, then the nearest unplaced user. */
struct inc_best {
   struct qsc_instr *best = NULL;
   /* the rank plus one above the complement of the distance */
   uint64_t key = 0;
   void offer(struct qsc_instr *i, int r, uint32_t d)
   {
      const uint64_t k = ((uint64_t)(r + 1) << 32) | (uint32_t)~d;
      if (k > key) {
         best = i;
         key = k;
      }
   }
};

/* The first of: the pressure pick among heads not deferred, the latency
 * pick among those that are not output-only, the same two with deferred
 * heads, and the latency pick among every head; one walk of the heads
 * ranks them all (check_instr notes conflicts only for a failed pick,
 * which has asked it about every head). A rule after one that has a
 * candidate cannot win, so a head is ranked only by the rules up to it. */
struct qsc_instr *choose_by_walk(struct ctx *c)
{
   enum { DEC_KEPT, INC_KEPT, DEC_ALL, INC_ALL, INC_ANY, NO_PICK };
   dec_best dec_kept, dec_all;
   inc_best inc_kept, inc_all, inc_any;
   unsigned found = NO_PICK;
   /* A head is deferred when it would wait for an outstanding ss or sy
    * producer (sched_check_src_cond with is_outstanding_ss or _sy, read
    * from the head's summary: its producers no longer change) or start
    * one too many; these terms do not depend on the head. */
   const bool ss = c->ss_wait != 0, sy = c->sy_wait && c->sy_producers_left;
   const bool ss_full = c->ss_count - c->oldest_ss >= 8, sy_full = c->sy_count - c->oldest_sy >= 8;
   /* no bound is above ~0u: it stands for a wait that does not count */
   const uint32_t ss_oldest = ss ? c->oldest_ss : ~0u, sy_oldest = sy ? c->oldest_sy : ~0u;
   list_for_each_entry(dag_node, h, &c->dag->heads, link) {
      struct node *n = (struct node *)h;
      struct qsc_instr *i = n->instr;
      if ((ss || sy) && !n->waits_known)
         summarize_waits(c, i, n);
      const bool deferred = n->ss_bound > ss_oldest || n->sy_bound > sy_oldest || (sy_full && n->sy_producer) ||
                            (ss_full && n->ss_producer);
      if (n->plain ? i == c->split_clone : !check_instr(c, i))
         continue;
      const int ready = c->cycle >= n->earliest_cycle ? 1 : 0;
      if (found >= DEC_ALL || (!deferred && found >= DEC_KEPT)) {
         if (const int p = pressure(c, n); p >= 0) {
            const int rank = 2 * p + ready;
            if (!deferred) {
               dec_kept.offer(i, rank, n->critical_path);
               found = DEC_KEPT;
            }
            if (found >= DEC_ALL) {
               dec_all.offer(i, rank, n->critical_path);
               found = DEC_ALL;
            }
         }
      }
      const bool inc_kept_open = !n->output_only && !deferred && found >= INC_KEPT;
      const bool inc_all_open = !n->output_only && found >= INC_ALL;
      if (!inc_kept_open && !inc_all_open && found < INC_ANY)
         continue;
      uint32_t distance = user_distance(n);
      if (n->input_fetch && distance != ~0u)
         distance /= 2;
      if (inc_kept_open) {
         inc_kept.offer(i, ready, distance);
         found = std::min<unsigned>(found, INC_KEPT);
      }
      if (inc_all_open) {
         inc_all.offer(i, ready, distance);
         found = std::min<unsigned>(found, INC_ALL);
      }
      if (found >= INC_ANY) {
         inc_any.offer(i, ready, distance);
         found = INC_ANY;
      }
   }
   for (struct qsc_instr *p : {dec_kept.best, inc_kept.best, dec_all.best, inc_all.best, inc_any.best})
      if (p)
         return p;
   return NULL;
}

wait_terms current_terms(const struct ctx *c)
{
   const bool ss = c->ss_wait != 0, sy = c->sy_wait && c->sy_producers_left;
   return wait_terms{ss || sy, c->ss_count - c->oldest_ss >= 8, c->sy_count - c->oldest_sy >= 8,
                     ss ? c->oldest_ss : ~0u, sy ? c->oldest_sy : ~0u};
}

bool is_deferred(const struct ctx *c, struct node *n, const wait_terms &t)
{
   if (t.ask && !n->waits_known)
      summarize_waits(c, n->instr, n);
   return n->ss_bound > t.ss_oldest || n->sy_bound > t.sy_oldest || (t.sy_full && n->sy_producer) ||
          (t.ss_full && n->ss_producer);
}

uint64_t dec_key(int pressure, int ready, uint32_t critical_path)
{
   return ((uint64_t)(2 * pressure + ready + 1) << 32) | critical_path;
}

uint64_t inc_key(struct node *n, int ready)
{
   uint32_t distance = user_distance(n);
   if (n->input_fetch && distance != ~0u)
      distance /= 2;
   return ((uint64_t)(ready + 1) << 32) | (uint32_t)~distance;
}

/* The best head by a key, the first in head order among equals. */
struct seq_best {
   struct node *best = NULL;
   uint64_t key = 0;
   void offer(struct node *n, uint64_t k)
   {
      if (k > key || (k == key && n->seq < best->seq)) {
         best = n;
         key = k;
      }
   }
};

/* function objects, not functions: the heap algorithms inline a type's
 * call but call through a function's pointer */
struct heap_less_t {
   bool operator()(const ranked &a, const ranked &b) const { return a.order < b.order; }
};
struct waits_less_t {
   bool operator()(const waiting &a, const waiting &b) const { return a.cycle > b.cycle; }
};
constexpr heap_less_t heap_less;
constexpr waits_less_t waits_less;

struct node *ranked_node(const struct ctx *c, const ranked &e) { return c->nodes + (uint32_t)e.order; }

bool ranked_valid(const struct ctx *c, const ranked &e)
{
   const struct node *n = ranked_node(c, e);
   return n->is_head && n->entry_live && n->entry_key == ranked_key(e) && n->seq == ~(uint32_t)(e.order >> 32);
}

/* A new entry for the plain head n, the old ones no longer valid; a live
 * entry of the same key is kept instead (it has the node's seq too, so the
 * heap orders it as the new one). */
void rank_plain(struct ctx *c, struct node *n)
{
   const int p = pressure(c, n);
   if (p < 0) {
      n->entry_live = false;
      return;
   }
   const int ready = c->cycle >= n->earliest_cycle ? 1 : 0;
   const uint64_t key = dec_key(p, ready, n->critical_path);
   /* a forgotten pressure is mostly counted the same again */
   if (n->entry_live && n->entry_key == key)
      return;
   n->entry_live = true;
   n->entry_key = key;
   c->ranks.heap.push_back(make_ranked(key, n->seq, (uint32_t)(n - c->nodes)));
   std::push_heap(c->ranks.heap.begin(), c->ranks.heap.end(), heap_less);
}

/* Brings the ranks up to the state of the block. */
void update_ranks(struct ctx *c, const wait_terms &t)
{
   struct ranks &r = c->ranks;
   if (!r.terms_valid || !(r.terms == t)) {
      for (struct node *n : r.kept)
         n->kept_at = 0;
      r.kept.clear();
      list_for_each_entry(dag_node, h, &c->dag->heads, link) {
         struct node *n = (struct node *)h;
         if (n->plain && !is_deferred(c, n, t)) {
            r.kept.push_back(n);
            n->kept_at = r.kept.size();
         }
      }
      r.terms = t;
      r.terms_valid = true;
   }
   for (size_t k = 0; k < r.joined.size(); k++) {
      struct node *n = r.joined[k];
      if (!n->is_head || n->seq != r.joined_seq[k])
         continue;
      if (!n->plain) {
         if (!n->odd_at) {
            r.odd.push_back(n);
            n->odd_at = r.odd.size();
         }
         continue;
      }
      if (!n->kept_at && !is_deferred(c, n, t)) {
         r.kept.push_back(n);
         n->kept_at = r.kept.size();
      }
      rank_plain(c, n);
      if (c->cycle < n->earliest_cycle) {
         r.waits.push_back(waiting{n->earliest_cycle, n->seq, n});
         std::push_heap(r.waits.begin(), r.waits.end(), waits_less);
      }
   }
   r.joined.clear();
   r.joined_seq.clear();
   for (struct node *n : r.dirty) {
      n->dirty = false;
      if (n->is_head && n->plain)
         rank_plain(c, n);
   }
   r.dirty.clear();
   while (!r.waits.empty() && r.waits.front().cycle <= c->cycle) {
      const waiting w = r.waits.front();
      std::pop_heap(r.waits.begin(), r.waits.end(), waits_less);
      r.waits.pop_back();
      if (w.n->is_head && w.n->seq == w.seq)
         rank_plain(c, w.n);
   }
}

/* choose_by_walk's pick, from the ranks when one of the first three rules
 * has a candidate: the first two ask only the heads not deferred and
 * those that are not plain, the third the top of the heap too. */
struct qsc_instr *choose_ranked(struct ctx *c)
{
   const wait_terms t = current_terms(c);
   update_ranks(c, t);
   struct ranks &r = c->ranks;
   seq_best dec_kept, inc_kept, dec_all;
   while (!r.heap.empty() && !ranked_valid(c, r.heap.front())) {
      std::pop_heap(r.heap.begin(), r.heap.end(), heap_less);
      r.heap.pop_back();
   }
   struct node *const top = r.heap.empty() ? NULL : ranked_node(c, r.heap.front());
   /* The top of the heap is the best plain head by the pressure rank: when
    * the waits do not defer it, no other kept head beats it, and as the
    * pressure rule then has a candidate, the kept heads need no walk. */
   const bool top_kept = top && top->kept_at;
   if (top_kept) {
      dec_kept.offer(top, ranked_key(r.heap.front()));
   } else {
      for (struct node *n : r.kept) {
         const int ready = c->cycle >= n->earliest_cycle ? 1 : 0;
         if (const int p = pressure(c, n); p >= 0)
            dec_kept.offer(n, dec_key(p, ready, n->critical_path));
         if (!n->output_only)
            inc_kept.offer(n, inc_key(n, ready));
      }
   }
   for (struct node *n : r.odd) {
      const bool deferred = is_deferred(c, n, t);
      if (!check_instr(c, n->instr))
         continue;
      const int ready = c->cycle >= n->earliest_cycle ? 1 : 0;
      if (const int p = pressure(c, n); p >= 0) {
         if (!deferred)
            dec_kept.offer(n, dec_key(p, ready, n->critical_path));
         dec_all.offer(n, dec_key(p, ready, n->critical_path));
      }
      if (!n->output_only && !deferred)
         inc_kept.offer(n, inc_key(n, ready));
   }
   if (dec_kept.best)
      return dec_kept.best->instr;
   if (inc_kept.best)
      return inc_kept.best->instr;
   if (top)
      dec_all.offer(top, ranked_key(r.heap.front()));
   if (dec_all.best)
      return dec_all.best->instr;
   return choose_by_walk(c);
}

/* Counts the heads whose kept pressure differs from a fresh count. */
void check_pressures(struct ctx *c)
{
   foreach_head(c, [&](struct qsc_instr *i) {
      struct node *n = node_of(i);
      if (!n->pressure_valid)
         return;
      const int kept = n->pressure;
      n->pressure_valid = false;
      qsc_sched_pressure_mismatches += pressure(c, n) != kept;
   });
}

struct qsc_instr *choose_instr(struct ctx *c)
{
   if (qsc_sched_check_picks)
      check_pressures(c);
   if (!c->ranks.on)
      return choose_by_walk(c);
   struct qsc_instr *pick = choose_ranked(c);
   /* what the walk leaves behind are the caches the ranks read too, so
    * running it changes no pick */
   if (qsc_sched_check_picks && choose_by_walk(c) != pick)
      qsc_sched_pick_mismatches++;
   return pick;
}

void add_edges(struct ctx *c, struct qsc_instr *i)
{
   struct node *n = node_of(i);
   foreach_producer(i, [&](struct qsc_instr *p, unsigned s) {
      const bool edge = same_block_producer(c, p) && p != i;
      forward_producer(c, n, p, edge);
      if (!edge)
         return;
      if (i->opc == OPC_META_COLLECT)
         node_of(p)->feeds_collect = i;
      if (node_of(p) >= n)
         c->edges_forward = false;
      const struct qsc_delay_traits *tp = &node_of(p)->traits;
      /* A meta instruction at either end delays nothing; the soft delay
       * differs from the hard one only for an ss wait on a source, which an
       * address write never is, and whose hard delay is none: it is the ss
       * latency, without asking the model again. */
      const bool meta = tp->meta || n->traits.meta;
      const unsigned hard = meta ? 0 : qsc_delayslots_kept(c->compiler, p, tp, i, &n->traits, s, false);
      const bool ss = !meta && tp->ss_producer && !tp->writes_addr && s < i->num_srcs &&
                      qsc_needs_ss_kept(p, tp, i, &n->traits);
      const unsigned soft = ss ? qsc_ss_latency(p) : hard;
      /* i's edges are added here together */
      dag_add_edge_max_data_latest(&node_of(p)->dag, &n->dag, hard);
      n->src_latency = std::max(n->src_latency, soft);
   });
}

void mark_kill_path(struct ctx *c, struct qsc_instr *i)
{
   std::vector<struct qsc_instr *> &stack = c->kill_stack;
   stack.push_back(i);
   while (!stack.empty()) {
      struct qsc_instr *x = stack.back();
      stack.pop_back();
      if (node_of(x)->on_kill_path)
         continue;
      node_of(x)->on_kill_path = true;
      foreach_producer(x, [&](struct qsc_instr *p, unsigned) {
         if (same_block_producer(c, p) && !node_of(p)->on_kill_path)
            stack.push_back(p);
      });
   }
}

bool output_only(const struct ctx *c, const struct node *n)
{
   for (unsigned k = 0; k < n->users_count; k++) {
      const struct qsc_instr *u = n->users[k];
      if (u->opc != OPC_META_COLLECT)
         return false;
      unsigned count;
      struct qsc_instr *const *users = users_of(c, u, &count);
      for (unsigned j = 0; j < count; j++)
         if (users[j]->opc != OPC_END && users[j]->opc != OPC_CHMASK)
            return false;
   }
   return true;
}

void max_delay_cb(dag_node *d, void *)
{
   struct node *n = (struct node *)d;
   uint32_t child_max = 0;
   dag_foreach_edge(e, d) {
      if (e->child)
         child_max = std::max(child_max, ((struct node *)e->child)->critical_path);
   }
   n->critical_path = std::max(n->critical_path, n->src_latency + child_max);
}

/* A node for i, in n (cleared here): a block's nodes are allocated at once,
 * and each node is cleared by itself (the whole array at once is cleared by
 * a byte-string store, an instruction per byte). */
struct node *make_node(struct ctx *c, struct qsc_instr *i, struct node *n = NULL)
{
   if (!n)
      n = ralloc(c->mem, struct node);
   memset(n, 0, sizeof(*n));
   n->instr = i;
   i->pass_data = n;
   dag_init_node(c->dag, &n->dag);
   /* a clone's list is its own, grown by add_user */
   n->users = (struct qsc_instr **)users_of(c, i, &n->users_count);
   n->regs = value_size(i);
   qsc_delay_traits_init(&n->traits, c->compiler, i);
   n->fw_class = wait_class(&n->traits, i->num_srcs, i->srcs);
   n->fw_through = is_split_or_collect(i);
   n->ss_producer = n->traits.ss_producer;
   n->sy_producer = n->traits.sy_producer;
   n->writes_a0 = n->traits.writes_addr && qsc_writes_addr0(i);
   n->writes_a1 = n->traits.writes_addr && qsc_writes_addr1(i);
   n->kill = qsc_is_kill(i->opc);
   n->tex_or_mem = qsc_is_tex_or_mem_work(i);
   n->input_fetch = qsc_is_input_fetch(i->opc);
   n->meta_pick = qsc_is_meta(i) && i->opc != OPC_META_COLLECT;
   return n;
}

/* Counts n's unplaced user u and lists n at u when u is scheduled here. */
void note_unplaced_user(struct ctx *c, struct node *n, struct qsc_instr *u)
{
   n->unplaced_users++;
   n->unplaced_xor ^= (uintptr_t)u;
   if (!has_block_node(c, u))
      return;
   struct node *un = node_of(u);
   if (un->listed_by_count == un->listed_by_cap) {
      /* a clone's reader; the list may lie inside the block's array */
      un->listed_by_cap = std::max(4u, un->listed_by_cap * 2);
      struct node **grown = ralloc_array(c->mem, struct node *, un->listed_by_cap);
      if (un->listed_by_count)
         memcpy(grown, un->listed_by, un->listed_by_count * sizeof(*grown));
      un->listed_by = grown;
   }
   un->listed_by[un->listed_by_count++] = n;
}

/* Adds u to the uses of a clone made while scheduling. */
void add_user(struct ctx *c, struct qsc_instr *i, struct qsc_instr *u)
{
   struct node *n = node_of(i);
   if (_zuna_set_search(i->uses, u))
      return;
   _zuna_set_add(i->uses, u);
   n->users = reralloc(c->mem, n->users, struct qsc_instr *, n->users_count + 1);
   n->users[n->users_count++] = u;
   n->distance_valid = false;
   if (!placed(u))
      note_unplaced_user(c, n, u);
   forget_freed(c, n);
}

void schedule(struct ctx *c, struct qsc_instr *i)
{
   struct node *n = node_of(i);
   qsc_list_del(&i->node);
   qsc_list_add_tail(&i->node, &c->block->instr_list);
   i->flags |= QSC_INSTR_MARK;
   c->last_scheduled = i;
   for (unsigned k = 0; k < n->listed_by_count; k++) {
      struct node *p = n->listed_by[k];
      p->unplaced_users--;
      p->unplaced_xor ^= (uintptr_t)i;
      p->distance_valid = false;
      /* only the last unplaced user can come to free p; those placed ask
       * no more */
      if (p->unplaced_users == 1) {
         struct qsc_instr *u = (struct qsc_instr *)p->unplaced_xor;
         if (has_block_node(c, u))
            forget_pressure(c, node_of(u));
      }
   }

   /* most instructions neither write nor read an address register */
   if (n->writes_a0 || n->writes_a1 || i->address) {
      struct qsc_instr **pending[2] = {&c->pending_a0, &c->pending_a1};
      unsigned *left[2] = {&c->a0_uses_left, &c->a1_uses_left};
      for (unsigned a = 0; a < 2; a++) {
         if (a == 0 ? n->writes_a0 : n->writes_a1) {
            *pending[a] = i->opc == OPC_MOV ? i : NULL;
            *left[a] = i->opc == OPC_MOV ? use_count(i) : 0;
         }
         if (i->address && i->address->num == QSC_REGID_A0 + a && *pending[a] && *left[a] && --*left[a] == 0)
            *pending[a] = NULL;
      }
   }

   if (n->kill && c->kills_left)
      c->kills_left--;
   if (n->feeds_collect) {
      foreach_producer(n->feeds_collect, [&](struct qsc_instr *p, unsigned s) {
         if (s < n->feeds_collect->num_srcs && same_block_producer(c, p)) {
            node_of(p)->collect_started = true;
            forget_pressure(c, node_of(p));
         }
      });
   }

   const unsigned cat = qsc_opc_cat(i->opc);
   c->cycle = std::max(c->cycle, n->earliest_cycle) + (cat <= 3 ? i->repeat + 1u : 0u);
   /* i is a head in the main loop; a child whose last parent it is becomes one */
   if (n->meta_pick) {
      const auto at = std::find(c->meta_heads.begin(), c->meta_heads.end(), n);
      if (at != c->meta_heads.end())
         c->meta_heads.erase(at);
   }
   head_left(c, n);
   /* what i tells the nodes it has edges to: a split or collect what it
    * was told, another producer its own numbers (given below) */
   uint32_t tell_ss[3], tell_sy;
   bool tell_inexact = false;
   if (n->fw_through) {
      memcpy(tell_ss, n->fw_ss, sizeof(tell_ss));
      tell_sy = n->fw_sy;
      tell_inexact = n->fw_inexact;
   } else {
      const uint32_t v = n->ss_producer ? c->ss_count + 1 : 0;
      const unsigned exempt = v ? wait_class(&n->traits, i->num_dsts, i->dsts) : 0;
      for (unsigned k = 0; k < 3; k++)
         tell_ss[k] = k && k == exempt ? 0 : v;
      tell_sy = n->sy_producer ? c->sy_count + 1 : 0;
   }
   const bool tell = tell_inexact || (tell_ss[0] | tell_ss[1] | tell_ss[2] | tell_sy);
   /* the walk prunes n as dag_prune_head does: n leaves the heads, each
    * child left without parents joins them in edge order, and the edges
    * are cleared (producers_placed_but_kept reads a placed writer's) */
   list_del(&n->dag.link);
   list_inithead(&n->dag.link);
   dag_foreach_edge(e, &n->dag) {
      if (e->child) {
         struct node *child = (struct node *)e->child;
         if (tell) {
            /* a node that tells what it was told keeps every class, another
             * only its own */
            if (child->fw_through) {
               for (unsigned k = 0; k < 3; k++)
                  child->fw_ss[k] = std::max(child->fw_ss[k], tell_ss[k]);
            } else {
               uint32_t *ss = &child->fw_ss[child->fw_class];
               *ss = std::max(*ss, tell_ss[child->fw_class]);
            }
            child->fw_sy = std::max(child->fw_sy, tell_sy);
            child->fw_inexact |= tell_inexact;
         }
         child->earliest_cycle = std::max(child->earliest_cycle, c->cycle + (uint32_t)e->data);
         if (--child->dag.parent_count == 0) {
            if (child->meta_pick)
               c->meta_heads.push_back(child);
            head_joined(c, child);
            list_addtail(&child->dag.link, &c->dag->heads);
         }
         e->child = NULL;
         e->data = 0;
      }
   }

   unsigned slots = qsc_is_meta(i) ? 0 : 1;
   if (i->opc == OPC_META_COLLECT) {
      slots = 0;
      for (unsigned s = 0; s < i->num_srcs; s++)
         slots += i->srcs[s] && (i->srcs[s]->flags & (QSC_REG_CONST | QSC_REG_IMMED));
   }
   auto lower = [&](uint32_t *w) { *w = *w > slots ? *w - slots : 0; };
   /* whether i waits for an outstanding producer, from its summary when
    * that was taken */
   const bool summed = n->waits_known && n->waits_settled;
   const bool forward = !summed && forward_holds(n);
   auto waits = [&](uint32_t bound, uint32_t forward_bound, uint32_t oldest, auto cond) {
      if (summed)
         return bound > oldest;
      if (!forward)
         return sched_check_src_cond(c, i, cond);
      const bool w = forward_bound > oldest;
      if (qsc_sched_check_picks)
         qsc_sched_pick_mismatches += w != sched_check_src_cond(c, i, cond);
      return w;
   };

   if (n->ss_producer) {
      c->ss_wait = qsc_ss_latency(i);
      n->ss_number = c->ss_count++;
   } else if (!qsc_is_meta(i) && waits(n->ss_bound, n->fw_ss[n->fw_class], c->oldest_ss, is_outstanding_ss)) {
      c->ss_wait = 0;
      c->oldest_ss = c->ss_count;
   } else {
      lower(&c->ss_wait);
   }

   if (n->sy_producer) {
      c->sy_wait = qsc_sy_latency(i, c->ir->type);
      n->sy_number = c->sy_count++;
      if (c->sy_producers_left)
         c->sy_producers_left--;
   } else if (!qsc_is_meta(i) && waits(n->sy_bound, n->fw_sy, c->oldest_sy, is_outstanding_sy)) {
      c->sy_wait = 0;
      c->oldest_sy = c->sy_count;
   } else {
      lower(&c->sy_wait);
   }
}

/* Gives the unplaced readers of the pending address write their own copy
 * of it. Null entries of the reader list (left by dead-code elimination)
 * are skipped. */
void split_addr(struct ctx *c, unsigned a)
{
   struct qsc_instr *&writer = a == 0 ? c->pending_a0 : c->pending_a1;
   struct qsc_instr *const *users = a == 0 ? c->ir->addr0_readers : c->ir->addr1_readers;
   const unsigned count = a == 0 ? c->ir->addr0_readers_count : c->ir->addr1_readers_count;
   struct qsc_instr *copy = NULL;
   for (unsigned k = 0; k < count; k++) {
      struct qsc_instr *u = users[k];
      if (!u || placed(u) || !u->address || u->address->def != writer->dsts[0])
         continue;
      if (!copy) {
         copy = qsc_instr_clone(writer);
         qsc_list_del(&copy->node);
         qsc_list_add_tail(&copy->node, &c->unscheduled);
         copy->flags &= ~QSC_INSTR_MARK;
         copy->uses = _zuna_pointer_set_create(c->mem);
         copy->dsts[0]->instr = copy;
         make_node(c, copy)->clone = true;
         node_of(copy)->fw_inexact = true;
         head_joined(c, node_of(copy));
      }
      u->address->def = copy->dsts[0];
      if (has_block_node(c, u))
         forget_pressure(c, node_of(u));
      add_user(c, copy, u);
      if (node_of(u)) {
         node_of(u)->waits_known = false;
         node_of(u)->fw_inexact = true;
      }
      if (has_block_node(c, u))
         rerank_head(c, node_of(u));
      if (u->block == c->block && node_of(u)) {
         for (unsigned s = 0; s < u->num_srcs; s++)
            if (u->srcs[s] == u->address)
               dag_add_edge_max_data(&node_of(copy)->dag, &node_of(u)->dag,
                                     qsc_delayslots(c->compiler, copy, u, s, false));
         if (node_of(u)->is_head && node_of(u)->dag.parent_count)
            head_left(c, node_of(u));
      }
   }
   writer = NULL;
   c->split_clone = copy;
}

void count_meta_heads(struct ctx *c)
{
   c->meta_heads.clear();
   foreach_head(c, [&](struct qsc_instr *i) {
      if (node_of(i)->meta_pick)
         c->meta_heads.push_back(node_of(i));
   });
}

void sched_block(struct ctx *c, struct qsc_block *block)
{
   c->block = block;
   c->pending_a0 = c->pending_a1 = c->split_clone = c->last_scheduled = NULL;
   c->a0_uses_left = c->a1_uses_left = 0;
   c->sy_wait = c->ss_wait = c->sy_count = c->ss_count = c->oldest_sy = c->oldest_ss = 0;
   c->kills_left = c->sy_producers_left = 0;
   dag_reset(c->dag);

   struct qsc_instr *term = qsc_block_take_terminator(block);
   qsc_list_init(&c->unscheduled);
   /* the instructions placed before any pick, in this order; a kind the
    * block lacks is not looked for */
   const uint32_t first[] = {OPC_META_PHI, OPC_META_TEX_PREFETCH, OPC_PUSH_CONSTS_LOAD_MACRO};
   bool has_first[3] = {};
   unsigned count = 0;
   while (!qsc_list_is_empty(&block->instr_list)) {
      struct qsc_list *l = block->instr_list.next;
      qsc_list_del(l);
      qsc_list_add_tail(l, &c->unscheduled);
      const uint32_t opc = instr_of(l)->opc;
      count++;
      has_first[0] |= opc == first[0] || opc == OPC_META_INPUT;
      has_first[1] |= opc == first[1];
      has_first[2] |= opc == first[2];
   }
   /* an earlier block's instructions keep pointers into the memory, but
    * nothing asks the node of an instruction of another block */
   if (count > c->nodes_cap) {
      c->nodes_cap = std::max(count, 2 * c->nodes_cap);
      c->nodes = ralloc_array(c->mem, struct node, c->nodes_cap);
   }
   /* the nodes lie in the array in the order of the list: the walks below
    * until the first pick go through the array */
   struct node *nodes = c->nodes, *const first_node = nodes, *const end_node = first_node + count;
   qsc_foreach_instr (i, &c->unscheduled)
      make_node(c, i, nodes++);
   /* each node's listers, counted first to share one array; a node's
    * users here bound its edges (one to each reader in the block), which
    * share one array too, so that none grows its own */
   unsigned listers = 0;
   for (struct node *n = first_node; n < end_node; n++) {
      unsigned here = 0;
      for (unsigned k = 0; k < n->users_count; k++)
         if (!placed(n->users[k]) && has_block_node(c, n->users[k])) {
            node_of(n->users[k])->listed_by_cap++;
            here++;
         }
      n->dag.edges.capacity = here * (uint32_t)sizeof(struct dag_edge);
      listers += here;
   }
   if (listers > c->listers_cap) {
      c->listers_cap = std::max(listers, 2 * c->listers_cap);
      c->listers = ralloc_array(c->mem, struct node *, c->listers_cap);
   }
   if (listers > c->edges_cap) {
      c->edges_cap = std::max(listers, 2 * c->edges_cap);
      c->edges = ralloc_array(c->mem, struct dag_edge, c->edges_cap);
   }
   struct node **lister_lists = c->listers;
   struct dag_edge *edge_lists = c->edges;
   for (struct node *n = first_node; n < end_node; n++) {
      n->listed_by = lister_lists;
      lister_lists += n->listed_by_cap;
      n->dag.edges.data = edge_lists;
      edge_lists += n->dag.edges.capacity / sizeof(struct dag_edge);
   }
   /* note_unplaced_user, the lists sized by the count above */
   for (struct node *n = first_node; n < end_node; n++) {
      for (unsigned k = 0; k < n->users_count; k++) {
         struct qsc_instr *u = n->users[k];
         if (placed(u))
            continue;
         n->unplaced_users++;
         n->unplaced_xor ^= (uintptr_t)u;
         if (has_block_node(c, u)) {
            struct node *un = node_of(u);
            un->listed_by[un->listed_by_count++] = n;
         }
      }
   }
   c->edges_forward = true;
   for (struct node *n = first_node; n < end_node; n++) {
      struct qsc_instr *i = n->instr;
      if (i->opc != OPC_META_PHI)
         add_edges(c, i);
      if (n->kill || n->input_fetch)
         mark_kill_path(c, i);
      n->output_only = output_only(c, n);
      c->kills_left += n->kill;
      c->sy_producers_left += n->sy_producer;
   }
   /* a fetch off the kill paths waits only for a kill the block has */
   const bool kills = c->kills_left != 0;
   for (struct node *n = first_node; n < end_node; n++) {
      n->plain = !n->writes_a0 && !n->writes_a1 && !n->kill && !(kills && n->tex_or_mem && !n->on_kill_path);
   }
   /* bottom up: when every edge goes forward, the array backwards visits
    * each node after its children, and a node's critical path depends on
    * its children's alone */
   if (c->edges_forward) {
      for (unsigned k = count; k-- > 0;)
         max_delay_cb(&first_node[k].dag, NULL);
   } else {
      dag_traverse_bottom_up(c->dag, max_delay_cb, NULL);
   }
   struct ranks &r = c->ranks;
   r.joined.clear();
   r.joined_seq.clear();
   r.dirty.clear();
   r.kept.clear();
   r.odd.clear();
   r.heap.clear();
   r.waits.clear();
   r.seq = 0;
   r.terms_valid = false;
   r.on = count >= kRankedBlock;
   list_for_each_entry(dag_node, h, &c->dag->heads, link) head_joined(c, (struct node *)h);

   for (unsigned k = 0; k < 3; k++)
      if (has_first[k])
         qsc_foreach_instr_safe (i, &c->unscheduled)
            if (i->opc == first[k] || (k == 0 && i->opc == OPC_META_INPUT))
               schedule(c, i);

   count_meta_heads(c);
   while (!qsc_list_is_empty(&c->unscheduled)) {
      c->kill_blocked = c->a0_conflict = c->a1_conflict = false;
      struct qsc_instr *pick = NULL;
      for (struct node *m : c->meta_heads)
         if (!pick || m->critical_path > node_of(pick)->critical_path)
            pick = m->instr;
      if (qsc_sched_check_picks) {
         struct qsc_instr *walked = NULL;
         foreach_head(c, [&](struct qsc_instr *i) {
            if (node_of(i)->meta_pick && (!walked || node_of(i)->critical_path > node_of(walked)->critical_path))
               walked = i;
         });
         qsc_sched_pick_mismatches += walked != pick;
      }
      if (!pick)
         pick = choose_instr(c);
      if (pick) {
         schedule(c, pick);
         c->split_clone = NULL;
         continue;
      }
      if (c->a0_conflict && c->pending_a0) {
         split_addr(c, 0);
         count_meta_heads(c);
      } else if (c->a1_conflict && c->pending_a1) {
         split_addr(c, 1);
         count_meta_heads(c);
      } else {
         /* the variant fails; the IR keeps every instruction */
         c->failed = true;
         break;
      }
   }
   while (!qsc_list_is_empty(&c->unscheduled)) {
      struct qsc_list *l = c->unscheduled.next;
      qsc_list_del(l);
      qsc_list_add_tail(l, &block->instr_list);
   }
   if (term)
      qsc_list_add_tail(&term->node, &block->instr_list);
}

} // namespace

int qsc_sched(struct qsc_ir *ir)
{
   struct ctx c = {};
   c.ir = ir;
   c.compiler = ir->compiler;
   c.mem = ralloc_context(NULL);
   find_users(&c);
   c.dag = dag_create(c.mem);

   qsc_foreach_block (block, &ir->blocks) {
      sched_block(&c, block);
      if (c.failed)
         break;
   }
   qsc_foreach_block (block, &ir->blocks)
      qsc_foreach_instr (i, &block->instr_list) {
         i->pass_data = NULL;
         i->uses = NULL;
      }
   ralloc_free(c.mem);
   return c.failed ? -1 : 0;
}
