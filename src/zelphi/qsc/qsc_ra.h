/*
 * Register allocation of the back-end IR: dominance and liveness, merge
 * sets, the live-interval tree, the allocator with its predicate file, and
 * the lowering of the copies it leaves behind.
 *
 * Registers are counted in half-register units: a full component takes two
 * units from an even unit, a half component one. Number = unit / 2 (full) or
 * unit (half), plus 192 for shared values and 248 for predicates.
 */
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelphi/qsc/qsc.h"

struct qsc_shader_variant;

/* ------------------------------------------------------------------------ */
/* Dominance and liveness.                                                  */

void qsc_calc_dominance(struct qsc_ir *ir);
bool qsc_block_dominates(const struct qsc_block *a, const struct qsc_block *b);
struct qsc_block *qsc_dominance_lca(struct qsc_block *a, struct qsc_block *b);

typedef bool (*qsc_reg_filter_cb)(const struct qsc_reg *reg);

struct qsc_liveness {
   uint32_t block_count;
   uint32_t interval_offset;
   QSC_ARRAY(struct qsc_reg *, definitions); /* entry 0 is null */
   uint32_t **live_out;                      /* per block index, one bit per name */
   uint32_t **live_in;
   /* Per block index, a bit per run of QSC_LIVE_RUN_WORDS words of the set
    * (run_words of them each): a clear bit is a run of empty words. A large
    * program's sets are a few names among thousands, which walks of them
    * then step over without reading. */
   uint32_t run_words;
   uint64_t **live_out_runs;
   uint64_t **live_in_runs;
   uint64_t small_runs; /* every block's, when a set is a run or two */
   /* The owners of the live-out and live-in sets' storage, which a later
    * liveness of the same program may take over. */
   void *set_pieces[2];
};

#define QSC_LIVE_RUN_WORDS 8

static inline bool qsc_live_test(const uint32_t *set, uint32_t name)
{
   return (set[name / 32] >> (name % 32)) & 1;
}

/* Calls f(name) for every name of set in increasing order, from 1 up to
 * count, which f must not change: eight words at a time, two to a step
 * within a run that holds any, since most of a block's set is empty (large
 * programs have blocks of a few live values among thousands of names). */
/* The names of words [w0, w1) of a set, two words to a step where eight
 * lie ahead (a set is mostly empty); false once a name reaches count. */
template <typename F> bool qsc_live_foreach_span(const uint32_t *set, uint32_t w0, uint32_t w1, uint32_t count, F &f)
{
   uint32_t w = w0;
   for (; w + 8 <= w1; w += 8) {
      uint64_t run[4];
      memcpy(run, set + w, sizeof(run));
      if (!(run[0] | run[1] | run[2] | run[3]))
         continue;
      for (uint32_t k = 0; k < 4; k++) {
         for (uint64_t bits = run[k]; bits; bits &= bits - 1) {
            const uint32_t name = (w + 2 * k) * 32 + (uint32_t)__builtin_ctzll(bits);
            if (name >= count)
               return false;
            if (name)
               f(name);
         }
      }
   }
   for (; w < w1; w++) {
      for (uint32_t bits = set[w]; bits; bits &= bits - 1) {
         const uint32_t name = w * 32 + (uint32_t)__builtin_ctz(bits);
         if (name >= count)
            return false;
         if (name)
            f(name);
      }
   }
   return true;
}

template <typename F> void qsc_live_foreach(const uint32_t *set, uint32_t count, F f)
{
   qsc_live_foreach_span(set, 0, (count + 31) / 32, count, f);
}

/* qsc_live_foreach over a set whose runs of words that may hold a name are
 * those set in runs, in the same increasing order. */
template <typename F> void qsc_live_foreach_runs(const uint32_t *set, const uint64_t *runs, uint32_t count, F f)
{
   static_assert(QSC_LIVE_RUN_WORDS == 8, "a whole run is one step of the span walk");
   const uint32_t words = (count + 31) / 32;
   const uint32_t nruns = (words + QSC_LIVE_RUN_WORDS - 1) / QSC_LIVE_RUN_WORDS;
   for (uint32_t rw = 0; rw * 64 < nruns; rw++) {
      for (uint64_t rb = runs[rw]; rb; rb &= rb - 1) {
         const uint32_t w0 = (rw * 64 + (uint32_t)__builtin_ctzll(rb)) * QSC_LIVE_RUN_WORDS;
         if (!qsc_live_foreach_span(set, w0, std::min<uint32_t>(w0 + QSC_LIVE_RUN_WORDS, words), count, f))
            return;
      }
   }
}

/* The names live into or out of block bi, in increasing order. */
template <typename F> void qsc_live_in_foreach(const struct qsc_liveness *live, uint32_t bi, F f)
{
   qsc_live_foreach_runs(live->live_in[bi], live->live_in_runs[bi], live->definitions_count, f);
}
template <typename F> void qsc_live_out_foreach(const struct qsc_liveness *live, uint32_t bi, F f)
{
   qsc_live_foreach_runs(live->live_out[bi], live->live_out_runs[bi], live->definitions_count, f);
}

struct qsc_liveness *qsc_calc_liveness_for(void *mem_ctx, struct qsc_ir *ir, qsc_reg_filter_cb src_filter,
                                           qsc_reg_filter_cb dst_filter);
bool qsc_def_live_after(struct qsc_liveness *live, struct qsc_reg *def, struct qsc_instr *instr);

/* The filters are asked about every source and destination by every pass
 * of the allocator: inline. */
static inline bool ra_is_addr_num(unsigned num) { return num >= QSC_REGID_A0 && num < QSC_REGID_A0 + 4; }
inline bool ra_reg_is_dst(const struct qsc_reg *reg)
{
   return (reg->flags & QSC_REG_SSA) && !(reg->flags & QSC_REG_PREDICATE) && !ra_is_addr_num(reg->num) &&
          ((reg->flags & QSC_REG_ARRAY) || reg->wrmask != 0);
}
inline bool ra_reg_is_src(const struct qsc_reg *reg)
{
   return (reg->flags & QSC_REG_SSA) && reg->def && !ra_is_addr_num(reg->def->num) &&
          !(reg->def->flags & QSC_REG_PREDICATE);
}
// A read of a named value: what the pressure counts.
inline bool ra_counted_src(const struct qsc_reg *s) { return s && ra_reg_is_src(s) && s->def->name; }
// Phis, inputs and texture prefetches: the instructions at a block's head.
bool ra_is_leading(const struct qsc_instr *i);
inline bool ra_reg_is_predicate(const struct qsc_reg *reg)
{
   return (reg->flags & QSC_REG_SSA) && (reg->flags & QSC_REG_PREDICATE);
}

/* ------------------------------------------------------------------------ */
/* Merge sets.                                                              */

struct qsc_merge_set {
   uint16_t preferred_reg; /* 0xffff: none */
   uint16_t size;
   uint16_t alignment;
   uint32_t interval_start;
   uint32_t spill_slot;
   unsigned regs_count;
   struct qsc_reg **regs; /* by defining position */
   unsigned regs_capacity; /* of regs, once the set owns a growing array */
   uint32_t checked; /* the merge run that found no two members interfering */
};

/* Units of a register: elements x 2 for full, x 1 for half. */
unsigned qsc_reg_elems(const struct qsc_reg *reg);
unsigned qsc_reg_size(const struct qsc_reg *reg);
static inline unsigned qsc_reg_elem_size(const struct qsc_reg *reg)
{
   return (reg->flags & QSC_REG_HALF) ? 1 : 2;
}

void qsc_create_parallel_copies(struct qsc_ir *ir);
void qsc_index_instrs_for_merge_sets(struct qsc_ir *ir);
void qsc_merge_regs(struct qsc_liveness *live, struct qsc_ir *ir);
void qsc_aggressive_coalesce(struct qsc_liveness *live, struct qsc_instr *instr);
void qsc_force_merge(struct qsc_reg *a, struct qsc_reg *b, int offset);
void qsc_update_merge_sets_index(struct qsc_liveness *live, struct qsc_ir *ir);
/* The allocator's liveness after the shared pass, whose registers leave SSA
 * (flag and definition) as its naming walk reaches them. With index_new
 * the destinations without an interval are indexed from interval_offset on,
 * as qsc_update_merge_sets_index would; else the offset is kept for it.
 * Given reuse, a liveness of the program about to be freed, its sets'
 * storage is emptied and taken over rather than a new piece zeroed. */
struct qsc_liveness *qsc_calc_liveness_unshared(void *mem_ctx, struct qsc_ir *ir, uint32_t interval_offset,
                                                bool index_new, struct qsc_liveness *reuse = nullptr);

/* Register number of a unit and back, by the value's half and shared flags. */
static inline unsigned ra_physreg_to_num(unsigned unit, unsigned flags)
{
   unsigned n = (flags & QSC_REG_HALF) ? unit : unit / 2;
   return (flags & QSC_REG_SHARED) ? n + QSC_REGID_SHARED_FIRST : n;
}

static inline unsigned ra_num_to_physreg(unsigned num, unsigned flags)
{
   if (flags & QSC_REG_SHARED)
      num -= QSC_REGID_SHARED_FIRST;
   return (flags & QSC_REG_HALF) ? num : num * 2;
}

/* ------------------------------------------------------------------------ */
/* The live-interval tree: intervals nest by interval numbers.              */

/* A map kept as a vector sorted by key, equal keys in the order they came:
 * the allocators' sets of live values are small and walked far more often
 * than changed, and a tree costs an allocation and a pointer chase per entry. */
template <typename K, typename V> struct qsc_flat_map_entry {
   K first;
   V second;
};

/* The entries are plain data, so that a shift on insertion or erasure is one
 * memmove rather than a move-assignment per entry (std::pair's is not
 * trivial). */
template <typename K, typename V> struct qsc_flat_map {
   typedef qsc_flat_map_entry<K, V> value_type;
   static_assert(std::is_trivially_copyable<value_type>::value, "entries are shifted by memmove");
   typedef typename std::vector<value_type>::iterator iterator;
   typedef typename std::vector<value_type>::const_iterator const_iterator;
   std::vector<value_type> items;

   iterator begin() { return items.begin(); }
   iterator end() { return items.end(); }
   const_iterator begin() const { return items.begin(); }
   const_iterator end() const { return items.end(); }
   bool empty() const { return items.empty(); }
   size_t size() const { return items.size(); }
   void clear() { items.clear(); }
   /* Values mostly come in increasing order: the end is looked at first. */
   iterator lower_bound(K key)
   {
      if (items.empty() || items.back().first < key)
         return items.end();
      return std::lower_bound(items.begin(), items.end(), key,
                              [](const value_type &e, K k) { return e.first < k; });
   }
   iterator upper_bound(K key)
   {
      if (items.empty() || !(key < items.back().first))
         return items.end();
      return std::upper_bound(items.begin(), items.end(), key,
                              [](K k, const value_type &e) { return k < e.first; });
   }
   /* Values mostly come in increasing order: an entry going last is pushed,
    * not handed to the vector's general insertion. */
   iterator insert(iterator it, value_type v)
   {
      if (it == items.end()) {
         items.push_back(v);
         return items.end() - 1;
      }
      return items.insert(it, v);
   }
   iterator erase(iterator it) { return items.erase(it); }
   /* Unique keys, as std::map. */
   size_t erase(K key)
   {
      iterator it = lower_bound(key);
      if (it == items.end() || it->first != key)
         return 0;
      items.erase(it);
      return 1;
   }
   V &operator[](K key)
   {
      iterator it = lower_bound(key);
      if (it == items.end() || it->first != key)
         it = insert(it, value_type{key, V()});
      return it->second;
   }
   /* Equal keys, as std::multimap: after those already there. */
   iterator insert_last(K key, V value) { return insert(upper_bound(key), value_type{key, value}); }
};

/* Values by a 16-bit start, equal starts in the order they came (as
 * qsc_flat_map::insert_last keeps them), in one list in that order: a walk is
 * a pointer chase. A bit per start below UNITS that some value has, and the
 * last value of each such start, find an arrival's place without a search or
 * a shift; departures unlink. Starts from UNITS on share one last group,
 * sorted by a walk back from its end. T holds the links: placed_prev,
 * placed_next, placed_key (its start) and placed. */
template <typename T, unsigned UNITS> struct qsc_unit_chains {
   static constexpr unsigned CHAINS = UNITS + 1, WORDS = (CHAINS + 63) / 64;
   uint64_t bits[WORDS] = {};
   T *front = nullptr, *back = nullptr;
   /* Read only where bits says: not zeroed with the allocator's state. */
   std::unique_ptr<T *[]> tail{new T *[CHAINS]};

   static unsigned chain_of(unsigned key) { return key < UNITS ? key : UNITS; }
   bool has(unsigned c) const { return bits[c / 64] >> (c % 64) & 1; }
   /* The last group at c or before, else CHAINS. */
   unsigned chain_upto(unsigned c) const
   {
      for (unsigned w = c / 64 + 1; w-- > 0;) {
         const uint64_t m = bits[w] & (w == c / 64 ? ~UINT64_C(0) >> (63 - c % 64) : ~UINT64_C(0));
         if (m)
            return w * 64 + 63 - (unsigned)__builtin_clzll(m);
      }
      return CHAINS;
   }
   T *first() const { return front; }
   T *last() const { return back; }
   static T *next(const T *v) { return v->placed_next; }
   /* The last value whose start is not past key. */
   T *last_upto(unsigned key) const
   {
      const unsigned c = chain_upto(chain_of(key));
      T *v = c < CHAINS ? tail[c] : nullptr;
      while (v && v->placed_key > key)
         v = v->placed_prev;
      return v;
   }
   /* After those of the same start; v is in no list. */
   void add(T *v, uint16_t key)
   {
      const unsigned c = chain_of(key);
      uint64_t *w = &bits[c / 64];
      const uint64_t bit = UINT64_C(1) << (c % 64);
      const bool had = *w & bit;
      T *after = nullptr;
      if (had) {
         after = tail[c];
         if (c == UNITS)
            while (after && after->placed_key > key)
               after = after->placed_prev;
      } else {
         /* The last value of the nearest start below. */
         uint64_t m = *w & (bit - 1);
         for (unsigned i = c / 64;;) {
            if (m) {
               after = tail[i * 64 + 63 - (unsigned)__builtin_clzll(m)];
               break;
            }
            if (i-- == 0)
               break;
            m = bits[i];
         }
         *w |= bit;
      }
      v->placed = true;
      v->placed_key = key;
      v->placed_prev = after;
      T *n = after ? after->placed_next : front;
      v->placed_next = n;
      (after ? after->placed_next : front) = v;
      (n ? n->placed_prev : back) = v;
      if (!had || after == tail[c])
         tail[c] = v;
   }
   void remove(T *v)
   {
      const unsigned c = chain_of(v->placed_key);
      T *p = v->placed_prev;
      v->placed = false;
      if (tail[c] == v) {
         if (p && chain_of(p->placed_key) == c)
            tail[c] = p;
         else
            bits[c / 64] &= ~(UINT64_C(1) << (c % 64));
      }
      (p ? p->placed_next : front) = v->placed_next;
      (v->placed_next ? v->placed_next->placed_prev : back) = p;
   }
   void clear()
   {
      for (T *v = front; v; v = v->placed_next)
         v->placed = false;
      memset(bits, 0, sizeof(bits));
      front = back = nullptr;
   }
};

struct qsc_reg_interval;
typedef qsc_flat_map<uint32_t, struct qsc_reg_interval *> qsc_interval_tree;

struct qsc_reg_interval {
   qsc_interval_tree children;
   struct qsc_reg_interval *parent;
   struct qsc_reg *reg;
   bool inserted;
};

#define QSC_SLOT_NONE (~0u)

/* The top level of the tree, where most insertions and removals land: a slot
 * per interval start and a bitset of the occupied ones, so that neither needs
 * a search or a shift, and a neighbour is a scan of a few words. Starts are
 * unique; walks go in order of start. */
struct qsc_interval_slots {
   typedef qsc_flat_map_entry<uint32_t, struct qsc_reg_interval *> value_type;
   /* Read only where the bitset says: grown without being cleared. */
   std::unique_ptr<struct qsc_reg_interval *[]> slot;
   uint32_t slots = 0;
   std::vector<uint64_t> bits;
   /* Past the first NEAR words of bits, a bit per word that an entry went
    * into since the last clear: a block's few live values among a large
    * program's starts clear a few words, not every word up to the highest. */
   static constexpr uint32_t NEAR = 64;
   std::vector<uint64_t> dirty;
   uint32_t words = 0;  /* the bits from this word on are all clear */
   uint32_t widest = 0; /* no entry spans more, so none further back covers a start */
   size_t count = 0;

   struct iterator {
      const qsc_interval_slots *m;
      uint32_t at;
      value_type cur;
      value_type &operator*()
      {
         cur = value_type{at, m->slot[at]};
         return cur;
      }
      iterator &operator++()
      {
         at = m->first_in(at + 1, QSC_SLOT_NONE);
         return *this;
      }
      bool operator!=(const iterator &o) const { return at != o.at; }
   };
   iterator begin() const { return iterator{this, first_in(0, QSC_SLOT_NONE), {}}; }
   iterator end() const { return iterator{this, QSC_SLOT_NONE, {}}; }
   bool empty() const { return count == 0; }
   size_t size() const { return count; }
   void clear()
   {
      std::fill(bits.begin(), bits.begin() + std::min(words, NEAR), 0);
      for (uint32_t d = NEAR / 64; d * 64 < words; d++) {
         for (uint64_t m = dirty[d]; m; m &= m - 1)
            bits[d * 64 + (uint32_t)__builtin_ctzll(m)] = 0;
         dirty[d] = 0;
      }
      words = 0;
      widest = 0;
      count = 0;
   }
   bool has(uint32_t key) const { return key >> 6 < words && (bits[key >> 6] >> (key & 63) & 1); }
   /* The first occupied start in [from, limit). */
   uint32_t first_in(uint32_t from, uint32_t limit) const
   {
      if (limit > words * 64u)
         limit = words * 64u;
      if (from >= limit)
         return QSC_SLOT_NONE;
      uint32_t w = from >> 6;
      uint64_t m = bits[w] & (~0ull << (from & 63));
      for (;;) {
         if (m) {
            const uint32_t k = w * 64 + (uint32_t)__builtin_ctzll(m);
            return k < limit ? k : QSC_SLOT_NONE;
         }
         if (++w * 64 >= limit)
            return QSC_SLOT_NONE;
         m = bits[w];
      }
   }
   /* The last occupied start not after key, when some entry that far back
    * could still reach key. */
   uint32_t last_near(uint32_t key) const
   {
      if (widest == 0 || words == 0)
         return QSC_SLOT_NONE;
      const uint32_t lo = key >= widest - 1 ? key - (widest - 1) : 0;
      if (key >= words * 64u)
         key = words * 64u - 1;
      if (lo > key)
         return QSC_SLOT_NONE;
      uint32_t w = key >> 6;
      uint64_t m = bits[w] & (~0ull >> (63 - (key & 63)));
      for (;;) {
         if (m) {
            const uint32_t k = w * 64 + 63 - (uint32_t)__builtin_clzll(m);
            return k >= lo ? k : QSC_SLOT_NONE;
         }
         if (w <= lo >> 6)
            return QSC_SLOT_NONE;
         m = bits[--w];
      }
   }
   size_t erase(uint32_t key)
   {
      if (!has(key))
         return 0;
      bits[key >> 6] &= ~(1ull << (key & 63));
      count--;
      return 1;
   }
   /* Room for a start of key: apart, so that put stays small enough to
    * inline. */
   [[gnu::noinline]] void grow(uint32_t key)
   {
      const uint32_t n = (std::max(key + 1, slots * 2) + 63) & ~63u;
      std::unique_ptr<struct qsc_reg_interval *[]> grown = std::make_unique_for_overwrite<struct qsc_reg_interval *[]>(n);
      if (words)
         memcpy(grown.get(), slot.get(), words * 64u * sizeof(grown[0]));
      slot = std::move(grown);
      slots = n;
      bits.resize(n / 64);
      if (n / 64 > NEAR)
         dirty.resize((n / 64 + 63) / 64);
   }
   /* As the sorted map's operator[]: an entry at the same start is replaced. */
   void put(uint32_t key, struct qsc_reg_interval *v)
   {
      const uint32_t w = key >> 6;
      if (key >= slots)
         grow(key);
      if (w >= words)
         words = w + 1;
      if (!(bits[w] >> (key & 63) & 1)) {
         bits[w] |= 1ull << (key & 63);
         count++;
         if (w >= NEAR)
            dirty[w / 64] |= 1ull << (w % 64);
      }
      slot[key] = v;
      const uint32_t span = v->reg->interval_end - key;
      if (span > widest)
         widest = span;
   }
};

struct qsc_reg_ctx {
   qsc_interval_slots intervals;
   void (*interval_add)(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval);
   void (*interval_delete)(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval);
   void (*interval_readd)(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *parent,
                          struct qsc_reg_interval *child);
};

void qsc_reg_interval_insert(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval);
void qsc_reg_interval_remove(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval);
void qsc_reg_interval_remove_all(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval);

/* Removal of a live interval (alone, or with its children); nothing when it
 * is not live. */
static inline void qsc_reg_interval_kill(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval)
{
   if (interval->inserted)
      qsc_reg_interval_remove(ctx, interval);
}
static inline void qsc_reg_interval_kill_all(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval)
{
   if (interval->inserted)
      qsc_reg_interval_remove_all(ctx, interval);
}
static inline struct qsc_reg_interval *qsc_reg_interval_top(struct qsc_reg_interval *interval)
{
   while (interval->parent)
      interval = interval->parent;
   return interval;
}

/* ------------------------------------------------------------------------ */
/* The allocator.                                                           */

struct qsc_ra_reg_file_limits {
   unsigned full, half, shared, shared_half;
};

struct qsc_ra_reg_file_limits qsc_ra_get_reg_file_limits(struct qsc_shader_variant *v);

struct qsc_ra_pressure {
   unsigned full, half, shared, shared_half;
};

/* Adds (sign 1) or takes away (-1) a live top-level value's units. */
void qsc_ra_pressure_count(struct qsc_ra_pressure *p, const struct qsc_reg *reg, int sign, bool merged);
/* The largest live amount of each file anywhere in the program, in units;
 * pre-coloured inputs count up to their end. */
void qsc_calc_pressure(struct qsc_shader_variant *v, struct qsc_liveness *live, struct qsc_ra_pressure *out);
bool qsc_spill(struct qsc_shader_variant *v, struct qsc_liveness **live,
               const struct qsc_ra_reg_file_limits *limits);
/* Gives every shared value a fixed shared register, moving what does not fit
 * to normal registers; false (logged) when some value cannot be placed. */
bool qsc_ra_shared(struct qsc_shader_variant *v, struct qsc_liveness **live);

/* Merge-set preference: a set without one takes unit - offset when it fits a
 * file of file_size units; a set with two or more unplaced members gives its
 * preference up. */
void ra_update_affinity(unsigned file_size, struct qsc_reg *reg, unsigned unit);
void qsc_ra_handle_unavailable_merge_set(struct qsc_reg *reg);

/* Non-zero fails the variant. */
int qsc_ra(struct qsc_shader_variant *v);

void qsc_ra_predicates(struct qsc_shader_variant *v);

bool qsc_lower_spill(struct qsc_ir *ir);
void qsc_lower_copies(struct qsc_shader_variant *v);
