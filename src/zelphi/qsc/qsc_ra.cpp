/*
 * The register allocator: one forward pass per block over SSA form, keeping
 * each file's live values in a tree of nested intervals; values that must
 * move leave parallel copies that qsc_lower_copies turns into moves.
 */
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "util/log.h"
#include "util/ralloc.h"
#include "zelphi/common/zp_dev_info.h"
#include "zelphi/qsc/qsc_compiler.h"
#include "zelphi/qsc/qsc_context.h"
#include "zelphi/qsc/qsc_info.h"
#include "zelphi/qsc/qsc_ra.h"
#include "zelphi/qsc/qsc_shader.h"

// The size of a file's maps in units: six 64-bit words, and the length of the chains in
// ra_file::physreg. A file may be smaller than this but not larger, so qsc_ra refuses a full file
// above it before the first block is handled.
#define RA_UNITS 384
// What the searches below return when they find no place. It lies far above the last unit, 383, so
// it cannot be mistaken for a result.
#define RA_NONE 0xffffu

/* ------------------------------------------------------------------------ */
/* The interval tree                                                        */

static uint32_t iv_start(const struct qsc_reg_interval *i) { return i->reg->interval_start; }
// Starts and ends are positions in the numbering of values, not register units. The end is
// exclusive: [4, 8) and [8, 12) are neighbours without overlap. Register units live in ra_interval
// and follow from these positions by distance.
static uint32_t iv_end(const struct qsc_reg_interval *i) { return i->reg->interval_end; }

/* The top-level entries from k on that lie inside the interval become its
 * children. Apart from the insertion, whose usual path adopts none. */
[[gnu::noinline]] static void adopt_top_level(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval, uint32_t k)
{
   qsc_interval_slots &top = ctx->intervals;
   const uint32_t end = iv_end(interval);
   for (; k != QSC_SLOT_NONE; k = top.first_in(k + 1, end)) {
      struct qsc_reg_interval *c = top.slot[k];
      // The delete callback gives the child's units back first, so that the parent's own
      // interval_add, which runs after this loop, can take the whole range. From here on the
      // child's unit is derived from its parent.
      ctx->interval_delete(ctx, c);
      top.erase(k);
      c->parent = interval;
      interval->children[k] = c;
   }
}

/* The insertion below the top-level entry at k, which holds the interval. */
[[gnu::noinline]] static void insert_nested(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval, uint32_t k);

// Puts an interval at its place in the file's tree. It relies on intervals being either disjoint
// or nested. The caller must have set physreg_start and physreg_end before, because a top-level
// arrival runs interval_add, which reads them. Old links to a parent and to children are dropped
// here, so a value that was removed can be inserted again.
void qsc_reg_interval_insert(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval)
{
   interval->parent = NULL;
   interval->children.clear();
   const uint32_t start = iv_start(interval), end = iv_end(interval);
   qsc_interval_slots &top = ctx->intervals;
   /* The entry just before that covers the start, else the first after it. */
   uint32_t k = top.last_near(start);
   // An entry that ends at or before the start does not touch the interval, so the search goes on
   // for one starting inside it. With an entry [0, 4) and a new [4, 8), the first reaches only to
   // 4, and the next candidate must start at 5, 6 or 7.
   if (k == QSC_SLOT_NONE || iv_end(top.slot[k]) <= start)
      k = top.first_in(start + 1, end);
   else if (k >= end)
      k = QSC_SLOT_NONE;
   // Three cases remain. With no overlapping entry, or with one inside the new interval, the
   // interval becomes top-level: a new [0, 8) adopts an existing [4, 6). Otherwise the entry found
   // holds the interval, as [0, 16) holds [4, 8), and the walk continues below it.
   if (k == QSC_SLOT_NONE || (k >= start && iv_end(top.slot[k]) <= end)) {
      if (k != QSC_SLOT_NONE)
         adopt_top_level(ctx, interval, k);
      /* A parent here: a stale entry of the interval itself became its child. */
      if (!interval->parent)
         ctx->interval_add(ctx, interval);
      top.put(start, interval);
      interval->inserted = true;
      return;
   }
   insert_nested(ctx, interval, k);
}

static void insert_nested(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval, uint32_t k)
{
   // Walks down from the top-level entry until no child holds the interval. Inserting [4, 6) under
   // [0, 16), whose child [0, 8) has a child [4, 8), passes through both and ends as a child of
   // [4, 8). No file callback runs, because the units were already taken by the top-level
   // ancestor.
   const uint32_t start = iv_start(interval), end = iv_end(interval);
   interval->parent = ctx->intervals.slot[k];
   qsc_interval_tree *tree = &interval->parent->children;
   size_t at;
   for (;;) {
      auto it = tree->upper_bound(start);
      // upper_bound gives the first child starting after the start; the one before it still
      // matters if it reaches past the start, since it may be the holder to descend into.
      if (it != tree->begin() && iv_end(std::prev(it)->second) > start)
         --it;
      if (it == tree->end() || iv_start(it->second) >= end) {
         at = (size_t)(it - tree->begin());
         break;
      }
      struct qsc_reg_interval *r = it->second;
      if (iv_start(r) >= start && iv_end(r) <= end) {
         // The children inside the new interval change parents in one sweep. They are neighbours
         // in the sorted list, so the sweep ends at the first one starting at or after the end.
         // The child is read before the erase, which invalidates the iterator and returns the
         // next.
         while (it != tree->end() && iv_start(it->second) < end) {
            struct qsc_reg_interval *c = it->second;
            it = tree->erase(it);
            c->parent = interval;
            interval->children[iv_start(c)] = c;
         }
         at = (size_t)(it - tree->begin());
         break;
      }
      interval->parent = r;
      tree = &r->children;
   }
   /* The walk ended where the start goes, but around empty intervals: the
    * search again is needed only when the neighbours say otherwise. */
   std::vector<qsc_interval_tree::value_type> &items = tree->items;
   if (at > items.size() || (at < items.size() && items[at].first <= start) ||
       (at > 0 && items[at - 1].first >= start))
      (*tree)[start] = interval;
   else
      tree->insert(items.begin() + (ptrdiff_t)at, {start, interval});
   interval->inserted = true;
}

/* A removed interval's children go to its parent (or the top level). Apart
 * from the removal, whose usual interval has none. */
[[gnu::noinline]] static void hand_children_up(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval,
                                               struct qsc_reg_interval *parent)
{
   for (auto &kv : interval->children) {
      struct qsc_reg_interval *c = kv.second;
      c->parent = parent;
      if (parent) {
         parent->children[iv_start(c)] = c;
      } else {
         // The removed interval's units were freed as a whole before this, so the callback takes
         // back just the part that the child occupies. It reads the old parent's unit, which must
         // therefore still stand.
         ctx->interval_readd(ctx, interval, c);
         ctx->intervals.put(iv_start(c), c);
      }
   }
   interval->children.clear();
}

// Takes one value out while the pieces nested in it live on. The interval's own entry goes first
// and its children move up afterwards: a child may start at the same position, and both would then
// claim the same key.
void qsc_reg_interval_remove(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval)
{
   struct qsc_reg_interval *parent = interval->parent;
   if (parent) {
      parent->children.erase(iv_start(interval));
   } else {
      ctx->interval_delete(ctx, interval);
      ctx->intervals.erase(iv_start(interval));
   }
   if (!interval->children.empty())
      hand_children_up(ctx, interval, parent);
   interval->inserted = false;
}

// Clears the mark on the whole subtree. The links between parents and children stay as they were;
// the next insertion resets them.
static void mark_removed(struct qsc_reg_interval *i)
{
   i->inserted = false;
   for (auto &kv : i->children)
      mark_removed(kv.second);
}

// Unlike qsc_reg_interval_remove, this drops the nested values too. The interval must be a
// top-level one, since it is taken straight from the file's own slots without a look at its
// parent.
void qsc_reg_interval_remove_all(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *interval)
{
   ctx->interval_delete(ctx, interval);
   ctx->intervals.erase(iv_start(interval));
   mark_removed(interval);
}

/* ------------------------------------------------------------------------ */
/* Files and intervals                                                      */

/* A bit per unit of a file, in words: ranges are set and tested a word at a
 * time (every block starts by freeing the whole file). */
struct ra_bits {
   uint64_t words[RA_UNITS / 64] = {};
   // No range check: the unit must be below RA_UNITS. The range functions below do their own
   // clipping or testing.
   bool operator[](unsigned u) const { return (words[u / 64] >> (u % 64)) & 1; }
   void reset() { memset(words, 0, sizeof(words)); }
};

/* The bits [lo, lo + n) of a word, n at most 64 - lo. */
static uint64_t word_mask(unsigned lo, unsigned n) { return (n >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << n) - 1) << lo; }

struct ra_interval : qsc_reg_interval {
   // The units are authoritative for a top-level value. A nested value's copy goes stale when its
   // ancestor moves, so readers go through ra_interval_get_physreg, and cb_readd refreshes the
   // pair when the value becomes top-level again.
   uint16_t physreg_start, physreg_end;
   // A killed value is read for the last time by the current instruction, so a normal destination
   // may lie over it. A frozen one sits in a register given beforehand, and try_evict_regs gives
   // up rather than move it.
   bool killed, frozen;
   /* Its place among the file's top-level values (qsc_unit_chains). */
   ra_interval *placed_prev = nullptr, *placed_next = nullptr;
   // The start under which the value was listed, which cb_delete compares with the present one.
   uint16_t placed_key = 0;
   bool placed = false;
};

struct ra_file : qsc_reg_ctx {
   // The two maps differ only in killed sources: their units are set in available but clear in
   // available_to_evict. Normal destinations are tested against the first; early clobbers, and
   // places for values that must move, against the second.
   ra_bits available, available_to_evict;
   /* The top-level values by start: every live-in arrives again at each
    * block's entry, in no order of units. */
   qsc_unit_chains<ra_interval, RA_UNITS> physreg;
   // The size limits what may be handed out. The start is where the next gap search begins; it
   // moves past each gap found, so successive values spread over the file instead of crowding its
   // low end.
   unsigned size, start;
};

struct ra_pcopy {
   ra_interval *interval;
   // The unit the value had before its first move for this instruction. The destination is not
   // stored: it is read from the interval when the copy is emitted, so later moves are covered.
   uint16_t src;
};

struct ra_block_state {
   bool visited;
   // Units at the block's end by definition name, recorded where they differ from the register
   // number given at the definition. A name that is absent still sits where it was defined.
   std::unordered_map<uint32_t, uint16_t> renames;
   // Units of the top-level values on entry, kept when a predecessor was not yet handled. That
   // predecessor later copies its values to these places at its own end.
   std::unordered_map<uint32_t, uint16_t> entry_regs;
   bool has_entry_regs;
};

struct ra_ctx {
   struct qsc_shader_variant *v;
   struct qsc_ir *ir;
   struct qsc_compiler *compiler;
   struct qsc_liveness *live;
   void *mem;
   bool merged_regs;
   // Indexed by a definition's name. Trees, chains and pending copies hold pointers into this
   // vector, so it gets its size before the first block and must not grow afterwards.
   std::vector<ra_interval> intervals;
   ra_file full, half, shared;
   // The moves still owed to the current instruction. insert_parallel_copy_instr turns them into
   // one instruction and empties the list.
   std::vector<ra_pcopy> pcopies;
   std::vector<ra_block_state> blocks;
   struct qsc_block *block;
   const char *failure; /* why the values cannot be placed, once known */
};

static ra_interval *ra_iv(struct qsc_reg_interval *i) { return static_cast<ra_interval *>(i); }

/* The bits [start, end) of a file when they lie in one word (as a value's
 * units mostly do), else 0: then word by word. start is below end. */
static inline uint64_t one_word_mask(unsigned start, unsigned end)
{
   // The two units share a word when they differ in the low six bits alone. For 60 to 64, 60 ^ 63
   // is 3, so one word does. For 60 to 66, 60 ^ 65 is 125, and the caller takes the slower path.
   if ((start ^ (end - 1)) >= 64)
      return 0;
   // The length is between 1 and 64 here, so the shift is between 0 and 63 and defined. An empty
   // range would shift by 64, which is why callers return early for it.
   return (~UINT64_C(0) >> (64 - (end - start))) << (start % 64);
}

static inline void set_range(ra_bits &b, unsigned start, unsigned end, bool v)
{
   end = std::min(end, (unsigned)RA_UNITS);
   if (start >= end)
      return;
   if (const uint64_t m = one_word_mask(start, end)) {
      if (v)
         b.words[start / 64] |= m;
      else
         b.words[start / 64] &= ~m;
      return;
   }
   // Across a word boundary the range is cut into pieces: units 60 to 70 give four bits of the
   // first word and six of the second.
   while (start < end) {
      const unsigned lo = start % 64, n = std::min(end - start, 64 - lo);
      if (v)
         b.words[start / 64] |= word_mask(lo, n);
      else
         b.words[start / 64] &= ~word_mask(lo, n);
      start += n;
   }
}

/* Both maps of a file's free units, which every value's arrival and
 * departure changes alike. */
static inline void set_file_range(ra_file *f, unsigned start, unsigned end, bool v)
{
   end = std::min(end, (unsigned)RA_UNITS);
   if (start >= end)
      return;
   if (const uint64_t m = one_word_mask(start, end)) {
      uint64_t &a = f->available.words[start / 64], &e = f->available_to_evict.words[start / 64];
      if (v) {
         a |= m;
         e |= m;
      } else {
         a &= ~m;
         e &= ~m;
      }
      return;
   }
   while (start < end) {
      const unsigned lo = start % 64, n = std::min(end - start, 64 - lo);
      const uint64_t m = word_mask(lo, n);
      if (v) {
         f->available.words[start / 64] |= m;
         f->available_to_evict.words[start / 64] |= m;
      } else {
         f->available.words[start / 64] &= ~m;
         f->available_to_evict.words[start / 64] &= ~m;
      }
      start += n;
   }
}

static void cb_add(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *i)
{
   ra_file *f = static_cast<ra_file *>(ctx);
   ra_interval *iv = ra_iv(i);
   // A file's units change hands in these callbacks, which run for top-level values alone. Nested
   // values leave the maps untouched, as their ancestor has claimed the whole range.
   set_file_range(f, iv->physreg_start, iv->physreg_end, false);
   /* Listed once: every arrival follows the value's departure. */
   if (iv->placed)
      f->physreg.remove(iv);
   f->physreg.add(iv, iv->physreg_start);
}

static void cb_delete(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *i)
{
   ra_file *f = static_cast<ra_file *>(ctx);
   ra_interval *iv = ra_iv(i);
   // The interval must still carry its old units here. Whoever moves a value therefore calls this
   // before writing the new start and end; otherwise the wrong units would be freed.
   set_file_range(f, iv->physreg_start, iv->physreg_end, true);
   /* Only where its start still says, as a search by start would find it. */
   if (iv->placed && iv->placed_key == iv->physreg_start)
      f->physreg.remove(iv);
}

static void cb_readd(struct qsc_reg_ctx *ctx, struct qsc_reg_interval *parent, struct qsc_reg_interval *child)
{
   ra_interval *p = ra_iv(parent), *c = ra_iv(child);
   // The child keeps the place it had inside the parent. With the parent starting at position 20
   // in unit 8, a child starting at 22 gets unit 10.
   c->physreg_start = (uint16_t)(p->physreg_start + (iv_start(c) - iv_start(p)));
   c->physreg_end = (uint16_t)(c->physreg_start + (iv_end(c) - iv_start(c)));
   cb_add(ctx, child);
}

static void file_reset(ra_file *f)
{
   // Both maps are cleared in full and then set up to the size alone, so units past the size look
   // occupied and no search can pick them. The file's start is left as it is, which lets the gap
   // search carry on from the previous block.
   f->available.reset();
   f->available_to_evict.reset();
   set_range(f->available, 0, f->size, true);
   set_range(f->available_to_evict, 0, f->size, true);
   f->intervals.clear();
   f->physreg.clear();
   f->interval_add = cb_add;
   f->interval_delete = cb_delete;
   f->interval_readd = cb_readd;
}

// Shared is tested first, so a shared half register goes to the shared file. With merged registers
// ordinary halves live in the full file and compete with full values for the same units.
static ra_file *ra_get_file(ra_ctx *ctx, const struct qsc_reg *reg)
{
   if (reg->flags & QSC_REG_SHARED)
      return &ctx->shared;
   if ((reg->flags & QSC_REG_HALF) && !ctx->merged_regs)
      return &ctx->half;
   return &ctx->full;
}

static unsigned reg_num_of(const struct qsc_reg *r)
{
   return (r->flags & QSC_REG_ARRAY) ? r->array.base : r->num;
}

// Writes a register number in the form the operand needs. A plain array access gets base plus
// offset as its number: base 8 with offset 3 gives 11. A relative one has the base added into its
// offset instead, on top of what the offset held before.
static void set_reg_num(struct qsc_reg *r, unsigned num)
{
   if (r->flags & QSC_REG_ARRAY) {
      r->array.base = (uint16_t)num;
      if (r->flags & QSC_REG_RELATIV)
         r->array.offset = (int16_t)(r->array.offset + num);
      else
         r->num = (uint16_t)(num + r->array.offset);
   } else {
      r->num = (uint16_t)num;
   }
}

// Takes a definition, not a use: sources must be passed through their def.
static ra_interval *interval_of(ra_ctx *ctx, const struct qsc_reg *def) { return &ctx->intervals[def->name]; }

static ra_interval *top_of(ra_interval *iv)
{
   while (iv->parent)
      iv = ra_iv(iv->parent);
   return iv;
}

/* The unit of a live value: inside its top-level ancestor. */
static unsigned ra_interval_get_physreg(ra_interval *iv)
{
   ra_interval *t = top_of(iv);
   return t->physreg_start + (iv_start(iv) - iv_start(t));
}

static unsigned reg_file_size(ra_file *f, const struct qsc_reg *reg)
{
   // Half registers reach only part of a file: at most 192 units of the full file even when it is
   // larger, and 32 of the shared one. Checks against this size come in addition to the maps,
   // which know nothing of the limit.
   if (reg->flags & QSC_REG_HALF)
      return (reg->flags & QSC_REG_SHARED) ? 32 : std::min(f->size, 192u);
   return f->size;
}

// A tied destination counts as early clobber. It gets a place of its own when its source lives on,
// and the copy that fills it runs before the instruction; on top of a killed source it would
// destroy a value the instruction has yet to read.
static bool is_early_clobber(const struct qsc_reg *r) { return (r->flags & QSC_REG_EARLY_CLOBBER) || r->tied; }


/* ------------------------------------------------------------------------ */
/* Moving values and parallel copies                                        */

static bool has_pcopy(ra_ctx *ctx, ra_interval *iv)
{
   for (const ra_pcopy &p : ctx->pcopies)
      if (p.interval == iv)
         return true;
   return false;
}

static void ra_move_interval(ra_ctx *ctx, ra_file *f, ra_interval *iv, unsigned unit)
{
   // A value that moves twice keeps its first source. Going from 8 to 16 and then to 24 yields one
   // copy from 8 to 24, because the copies run together before the instruction and the value was
   // never really in 16.
   if (!has_pcopy(ctx, iv))
      ctx->pcopies.push_back({iv, iv->physreg_start});
   const unsigned len = iv->physreg_end - iv->physreg_start;
   // The order matters: the old units are freed while the interval still names them, then the
   // units change, then the new ones are taken. The interval must be a top-level one, since its
   // entry is erased from the file's own slots.
   f->interval_delete(f, iv);
   f->intervals.erase(iv_start(iv));
   iv->physreg_start = (uint16_t)unit;
   iv->physreg_end = (uint16_t)(unit + len);
   iv->parent = NULL;
   f->interval_add(f, iv);
   f->intervals.put(iv_start(iv), iv);
}

static struct qsc_reg *pcopy_reg(struct qsc_instr *pc, const struct qsc_reg *value, bool dst, unsigned unit)
{
   // The relative flag is left out, so set_reg_num writes a plain base-plus-offset number into the
   // copy's operand. Size and write mask come from the value, so an array or vector is copied as a
   // whole.
   const unsigned keep = QSC_REG_HALF | QSC_REG_SHARED | QSC_REG_ARRAY;
   struct qsc_reg *r = dst ? qsc_dst_create(pc, QSC_REGID_INVALID, value->flags & keep)
                           : qsc_src_create(pc, QSC_REGID_INVALID, value->flags & keep);
   r->wrmask = value->wrmask;
   r->size = value->size;
   if (value->flags & QSC_REG_ARRAY)
      r->array = value->array;
   set_reg_num(r, ra_physreg_to_num(unit, value->flags));
   if (dst)
      r->instr = pc;
   return r;
}

static void insert_parallel_copy_instr(ra_ctx *ctx, struct qsc_instr *before)
{
   if (ctx->pcopies.empty())
      return;
   const unsigned n = (unsigned)ctx->pcopies.size();
   struct qsc_instr *pc = qsc_instr_create_at(qsc_before_instr(before), OPC_META_PARALLEL_COPY, n, n);
   // Destinations are read from the intervals now, so this must run after the last move for the
   // instruction. For a tied destination the interval is the destination's own, whose unit was
   // chosen in between. Sources follow in the same order, pairing each destination with the source
   // at its index.
   for (const ra_pcopy &p : ctx->pcopies)
      pcopy_reg(pc, p.interval->reg, true, p.interval->physreg_start);
   for (const ra_pcopy &p : ctx->pcopies)
      pcopy_reg(pc, p.interval->reg, false, p.src);
   ctx->pcopies.clear();
}

// Adds one move to the end of a block. The moves there must form a single parallel copy, which
// reads its sources before it writes. Were 4 to 8 and 8 to 4 two instructions in a row, the second
// would read what the first had just written.
static void insert_liveout_copy(struct qsc_block *b, unsigned dst_unit, unsigned src_unit, const struct qsc_reg *value)
{
   struct qsc_instr *last = qsc_block_get_last_non_terminator(b);
   struct qsc_instr *old = last && last->opc == OPC_META_PARALLEL_COPY ? last : NULL;
   const unsigned n = (old ? old->num_dsts : 0) + 1;
   struct qsc_instr *pc = qsc_instr_create_at(qsc_before_terminator(b), OPC_META_PARALLEL_COPY, n, n);
   // The counts are fixed at creation, so a copy with room for one more replaces the old one. The
   // operands themselves are handed over, not duplicated, and the destinations are pointed at
   // their new instruction before the old one goes.
   if (old) {
      for (unsigned i = 0; i < old->num_dsts; i++) {
         pc->dsts[pc->num_dsts++] = old->dsts[i];
         old->dsts[i]->instr = pc;
      }
      for (unsigned i = 0; i < old->num_srcs; i++)
         pc->srcs[pc->num_srcs++] = old->srcs[i];
      qsc_instr_remove(old);
   }
   pcopy_reg(pc, value, true, dst_unit);
   pcopy_reg(pc, value, false, src_unit);
}

/* ------------------------------------------------------------------------ */
/* Merge-set preference                                                     */

void ra_update_affinity(unsigned file_size, struct qsc_reg *reg, unsigned unit)
{
   // The first member to get a place decides where the whole set would like to start. A member at
   // offset 2 placed in unit 10 gives 8, and a member at offset 4 will then try 12. A preference
   // that stands is not overwritten.
   struct qsc_merge_set *set = reg->merge_set;
   if (!set || set->preferred_reg != 0xffff)
      return;
   // No preference is recorded if the set would start below unit 0 or run past the file, as for
   // offset 4 in unit 2. The first test also keeps the unsigned subtraction from wrapping.
   if (unit < reg->merge_set_offset || unit - reg->merge_set_offset + set->size > file_size)
      return;
   set->preferred_reg = (uint16_t)(unit - reg->merge_set_offset);
}

void qsc_ra_handle_unavailable_merge_set(struct qsc_reg *reg)
{
   struct qsc_merge_set *set = reg->merge_set;
   if (!set)
      return;
   // Members without a register number are still to be placed. With two or more of them, dropping
   // the preference lets the next placement choose a new start that the others can follow; with
   // fewer there is nobody left to profit.
   unsigned unplaced = 0;
   for (unsigned i = 0; i < set->regs_count; i++)
      unplaced += reg_num_of(set->regs[i]) == QSC_REGID_INVALID;
   if (unplaced >= 2)
      set->preferred_reg = 0xffff;
}

/* ------------------------------------------------------------------------ */
/* Register choice                                                          */

static bool dst_overlap_ok(ra_ctx *ctx, ra_file *f, struct qsc_reg *r, unsigned unit, unsigned size)
{
   // Destinations enter the file only after the sources have been dealt with, so the maps do not
   // show those already chosen for the same instruction. They are compared one by one here. The
   // loop stops at r, because later destinations have no place yet.
   struct qsc_instr *instr = r->instr;
   for (unsigned d = 0; d < instr->num_dsts; d++) {
      struct qsc_reg *o = instr->dsts[d];
      if (o == r)
         break;
      if (!ra_reg_is_dst(o) || ra_get_file(ctx, o) != f)
         continue;
      ra_interval *oi = interval_of(ctx, o);
      if (oi->physreg_start < unit + size && unit < oi->physreg_end)
         return false;
   }
   return true;
}

static bool all_set(const ra_bits &b, unsigned start, unsigned size)
{
   if (!size)
      return true;
   // Tested before the words are read, so that a range past the maps is refused instead of read
   // out of bounds. An empty range counts as free.
   if (start + size > RA_UNITS)
      return false;
   for (unsigned u = start, end = start + size; u < end;) {
      const unsigned lo = u % 64, n = std::min(end - u, 64 - lo);
      const uint64_t m = word_mask(lo, n);
      if ((b.words[u / 64] & m) != m)
         return false;
      u += n;
   }
   return true;
}

static bool get_reg_specified(ra_ctx *ctx, ra_file *f, struct qsc_reg *r, unsigned unit, bool is_source)
{
   const unsigned size = qsc_reg_size(r);
   // With a killed source in units 8 and 9, a normal destination may take 8, while an early
   // clobber or a fixed source finds the same units occupied. The caller has to check the file's
   // size limit for half registers itself.
   const ra_bits &b = (is_early_clobber(r) || is_source) ? f->available_to_evict : f->available;
   if (!all_set(b, unit, size))
      return false;
   return is_source || dst_overlap_ok(ctx, f, r, unit, size);
}

static unsigned try_allocate_src(ra_ctx *ctx, ra_file *f, struct qsc_reg *r)
{
   // Tries to put the result where a source already sits. In practice that succeeds for a source
   // killed by this instruction, since the units of a value that lives on are clear in both maps.
   // The source must be at least as large as the result.
   const unsigned size = qsc_reg_size(r), fs = reg_file_size(f, r);
   struct qsc_instr *instr = r->instr;
   for (unsigned s = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (!ra_counted_src(src) || ra_get_file(ctx, src) != f || qsc_reg_size(src) < size)
         continue;
      ra_interval *iv = interval_of(ctx, src->def);
      if (!iv->inserted)
         continue;
      unsigned c = ra_interval_get_physreg(iv);
      // Full registers start on even units. A source nested at an odd unit, or a half in a merged
      // file, cannot lend its place to one.
      if (!(r->flags & QSC_REG_HALF) && (c & 1))
         continue;
      if (c + size <= fs && get_reg_specified(ctx, f, r, c, false))
         return c;
   }
   return RA_NONE;
}

static unsigned find_best_gap(ra_ctx *ctx, ra_file *f, struct qsc_reg *r, unsigned fs, unsigned size, unsigned align)
{
   if (size > fs)
      return RA_NONE;
   const ra_bits &b = is_early_clobber(r) ? f->available_to_evict : f->available;
   // A circular first-fit search. With a file of 16, size 4, alignment 2 and start 13, the start
   // rounds up to 14, where the value would not fit, so the search begins at 0 and tries 0, 2 and
   // so on up to 12.
   unsigned first = (f->start + align - 1) / align * align;
   if (first + size > fs)
      first = 0;
   unsigned c = first;
   do {
      if (all_set(b, c, size) && dst_overlap_ok(ctx, f, r, c, size)) {
         f->start = (c + size) % fs;
         return c;
      }
      c += align;
      // The starting point is a multiple of the alignment, so the scan meets it again after
      // wrapping to 0 and the loop ends.
      if (c + size > fs)
         c = 0;
   } while (c != first);
   return RA_NONE;
}

// Clears the units from p on for r by moving the values there elsewhere, and reports the cost in
// units copied. A speculative run works on copies of the maps and changes nothing in the file; a
// real one also moves the values and records their copies. False means some value in the way has
// nowhere to go.
static bool try_evict_regs(ra_ctx *ctx, ra_file *f, struct qsc_reg *r, unsigned p, unsigned *out_cost,
                           bool is_source, bool speculative)
{
   const unsigned size = qsc_reg_size(r);
   ra_bits avail = f->available, evict = f->available_to_evict;
   // The wanted range is barred in both copies first, so that a value in the way is not moved to
   // another spot inside the same range.
   set_range(avail, p, p + size, false);
   set_range(evict, p, p + size, false);
   const bool ec = is_early_clobber(r);
   unsigned cost = 0;

   // Collected before anything moves, because a real run relinks the file's chain while it works
   // through them.
   std::vector<ra_interval *> conflicts;
   /* From the last value starting at p or before, if it reaches p, else
    * from the first after. */
   ra_interval *it = f->physreg.last_upto((uint16_t)p);
   if (!it || it->physreg_end <= p)
      it = it ? f->physreg.next(it) : f->physreg.first();
   for (; it && it->physreg_start < p + size; it = f->physreg.next(it))
      if (it->physreg_end > p)
         conflicts.push_back(it);

   for (ra_interval *c : conflicts) {
      // A source dying here may stay where it is under a normal destination: it is read before the
      // result is written. For an early clobber or a fixed source it has to leave like a live
      // value.
      if (c->killed && !ec && !is_source)
         continue;
      if (c->frozen)
         return false;
      const unsigned fc = reg_file_size(f, c->reg), len = c->physreg_end - c->physreg_start;
      const bool full = !(c->reg->flags & QSC_REG_HALF);
      bool moved = false;
      // Takes the first run of free units long enough for the value. Free means free in the
      // eviction map: the copy runs before the instruction, so landing on a killed source would
      // destroy an operand.
      for (unsigned u = 0; u < fc && !moved;) {
         if (!evict[u]) {
            u++;
            continue;
         }
         unsigned end = u;
         while (end < fc && evict[end])
            end++;
         unsigned rs = u;
         if (full && (rs & 1))
            rs++;
         // The moved value may not land on a destination already chosen for this instruction
         // either, since it lives on past the point where that destination is written.
         if (rs + len <= end && (is_source || dst_overlap_ok(ctx, f, r, rs, len))) {
            set_range(evict, rs, rs + len, false);
            set_range(avail, rs, rs + len, false);
            cost += len;
            if (!speculative)
               ra_move_interval(ctx, f, c, rs);
            moved = true;
         }
         u = end;
      }
      if (moved)
         continue;
      if (ec || is_source)
         return false;
      // With no free run left, the value may trade places with a killed source of the same length.
      // The killed one moves into the range wanted for r, where the destination can lie over it,
      // and the live one takes its former units.
      ra_interval *swap = NULL;
      for (ra_interval *k = f->physreg.first(); k; k = f->physreg.next(k)) {
         if (!k->killed || (unsigned)(k->physreg_end - k->physreg_start) != len)
            continue;
         // Both sides of the trade must be legal: each value has to stay within the size limit of
         // its kind in the other's place, and unless both are halves, both places must start on an
         // even unit.
         if (k->physreg_end > fc || c->physreg_end > reg_file_size(f, k->reg))
            continue;
         if (!all_set(avail, k->physreg_start, len) || !dst_overlap_ok(ctx, f, r, k->physreg_start, len))
            continue;
         const bool both_half = (k->reg->flags & QSC_REG_HALF) && (c->reg->flags & QSC_REG_HALF);
         if (!both_half && ((k->physreg_start & 1) || (c->physreg_start & 1)))
            continue;
         swap = k;
         break;
      }
      if (!swap)
         return false;
      // Two values are copied, hence twice the length. The eviction copy needs no change, because
      // a killed source's units are not set there.
      set_range(avail, swap->physreg_start, swap->physreg_end, false);
      cost += 2 * len;
      if (!speculative) {
         if (!has_pcopy(ctx, c))
            ctx->pcopies.push_back({c, c->physreg_start});
         if (!has_pcopy(ctx, swap))
            ctx->pcopies.push_back({swap, swap->physreg_start});
         const unsigned cs = c->physreg_start, ks = swap->physreg_start;
         // Both values leave before either arrives. If one were added first, the deletion of the
         // other would mark the units just taken as free.
         f->interval_delete(f, c);
         f->intervals.erase(iv_start(c));
         f->interval_delete(f, swap);
         f->intervals.erase(iv_start(swap));
         swap->physreg_start = (uint16_t)cs;
         swap->physreg_end = (uint16_t)(cs + len);
         c->physreg_start = (uint16_t)ks;
         c->physreg_end = (uint16_t)(ks + len);
         c->parent = swap->parent = NULL;
         f->interval_add(f, c);
         f->intervals.put(iv_start(c), c);
         f->interval_add(f, swap);
         f->intervals.put(iv_start(swap), swap);
      }
   }
   *out_cost = cost;
   return true;
}

struct ra_removed {
   ra_interval *interval;
   unsigned size;
};

// Such a destination takes over its source's units and needs no room of its own, neither in
// allocate_dst nor when the file is compressed.
static bool tied_to_killed(ra_ctx *ctx, const struct qsc_reg *d)
{
   return d->tied && ra_counted_src(d->tied) && interval_of(ctx, d->tied->def)->killed;
}

// The last resort when neither a gap nor an eviction helps: values are taken out from the file's
// upper end until the rest leaves enough room, then packed again without holes together with the
// destinations. Returns the unit for r. If even this does not fit, ctx->failure is set and a unit
// is still returned.
static unsigned compress_regs_left(ra_ctx *ctx, ra_file *f, struct qsc_reg *r)
{
   const unsigned size = qsc_reg_size(r), fr = reg_file_size(f, r), fs = f->size;
   const bool half_r = r->flags & QSC_REG_HALF;
   // The room is counted by kind, since kinds may or may not overlap. N is for normal
   // destinations, E for early clobbers, RL for live values taken out and RK for killed ones; the
   // names ending in H count the half registers among them, which must also stay below the half
   // limit.
   unsigned N = r->tied ? 0 : size, E = is_early_clobber(r) ? size : 0;
   unsigned NH = half_r ? N : 0, EH = half_r ? E : 0;
   unsigned RL = 0, RK = 0, RLH = 0, RKH = 0;
   struct qsc_instr *instr = r->instr;
   std::vector<struct qsc_reg *> dsts = {r};
   std::vector<bool> taken(instr->num_dsts, false);
   std::vector<ra_removed> removed, inside;
   unsigned start_unit = 0;
   /* A collect's live sources that sit at their own offsets of its merge set
    * can move inside it: they take no room of their own. */
   auto is_inside = [&](const ra_interval *iv) {
      if (instr->opc != OPC_META_COLLECT || r != instr->dsts[0] || !r->merge_set || iv->killed || iv->parent ||
          iv->reg->merge_set != r->merge_set || iv_end(iv) > r->interval_end)
         return false;
      for (unsigned s = 0; s < instr->num_srcs; s++) {
         const struct qsc_reg *src = instr->srcs[s];
         if (ra_counted_src(src) && src->def == iv->reg &&
             iv->reg->merge_set_offset == r->merge_set_offset + s * qsc_reg_elem_size(r))
            return true;
      }
      return false;
   };

   while (ra_interval *iv = f->physreg.last()) {
      unsigned cand = iv->physreg_end;
      for (unsigned d = 0; d < instr->num_dsts; d++) {
         struct qsc_reg *o = instr->dsts[d];
         if (o == r)
            break;
         if (taken[d] || !ra_reg_is_dst(o) || ra_get_file(ctx, o) != f)
            continue;
         ra_interval *oi = interval_of(ctx, o);
         // An earlier destination that begins below the end of the remaining values stays put, and
         // packing starts past it. One lying further up is packed again with the rest, and the
         // taken mark makes its size count once.
         if (oi->physreg_start < cand) {
            cand = std::max<unsigned>(cand, oi->physreg_end);
            continue;
         }
         taken[d] = true;
         if (tied_to_killed(ctx, o))
            continue;
         dsts.push_back(o);
         const unsigned os = qsc_reg_size(o);
         const bool oh = o->flags & QSC_REG_HALF;
         if (is_early_clobber(o)) {
            E += os;
            if (oh)
               EH += os;
         } else {
            N += os;
            if (oh)
               NH += os;
         }
      }
      // Normal destinations may cover killed sources, so only the larger of the two counts. In a
      // file of 16 with live values in [0, 8) and [10, 14), a result of 4 does not fit after 14.
      // With the second value out, 8 + 4 + 4 is 16: the result gets 8 and the value moves to 12.
      if (fs >= cand + E + RL + std::max(N, RK) && (!half_r || fr >= cand + RLH + EH + std::max(NH, RKH))) {
         start_unit = cand;
         break;
      }
      const unsigned len = iv->physreg_end - iv->physreg_start;
      const bool ih = iv->reg->flags & QSC_REG_HALF;
      const bool in = is_inside(iv);
      if (in) {
         /* no room of its own */
      } else if (iv->killed) {
         RK += len;
         if (ih)
            RKH += len;
      } else {
         RL += len;
         if (ih)
            RLH += len;
      }
      // The copy's source is noted before the value leaves, while its old unit is still in place.
      // The value may come back to the same unit.
      if (!has_pcopy(ctx, iv))
         ctx->pcopies.push_back({iv, iv->physreg_start});
      f->interval_delete(f, iv);
      f->intervals.erase(iv_start(iv));
      (in ? inside : removed).push_back({iv, len});
      start_unit = 0;
   }

   // Halves come first because they must stay in the low part of the file. Among halves the live
   // ones lead, among full values the killed ones, so that the killed of both kinds meet in the
   // middle, where the normal destinations can cover them.
   std::sort(removed.begin(), removed.end(), [](const ra_removed &a, const ra_removed &b) {
      const bool ah = a.interval->reg->flags & QSC_REG_HALF, bh = b.interval->reg->flags & QSC_REG_HALF;
      if (ah != bh)
         return ah;
      if (ah)
         return !a.interval->killed && b.interval->killed;
      return a.interval->killed && !b.interval->killed;
   });
   // The same layout for destinations: early clobbers on the outside, normal ones in the middle
   // next to the killed sources.
   std::sort(dsts.begin(), dsts.end(), [](const struct qsc_reg *a, const struct qsc_reg *b) {
      const bool ah = a->flags & QSC_REG_HALF, bh = b->flags & QSC_REG_HALF;
      if (ah != bh)
         return ah;
      if (ah)
         return is_early_clobber(a) && !is_early_clobber(b);
      return !is_early_clobber(a) && is_early_clobber(b);
   });

   // Two cursors run side by side. Live values and early clobbers advance live_cursor; normal
   // destinations have their own, which starts where live_cursor stood at the first of them.
   // Killed sources are placed from live_cursor and thus share units with those destinations.
   unsigned live_cursor = start_unit, dst_cursor = RA_NONE, result = RA_NONE;
   size_t ri = 0, di = 0;
   while (ri < removed.size() || di < dsts.size()) {
      bool take_interval;
      if (ri >= removed.size()) {
         take_interval = false;
      } else if (di >= dsts.size()) {
         take_interval = true;
      } else {
         // Merges the two sorted lists into one order: live halves, early-clobber halves, normal
         // destinations, killed sources, full early clobbers, live full values.
         ra_interval *I = removed[ri].interval;
         struct qsc_reg *X = dsts[di];
         const bool ih = I->reg->flags & QSC_REG_HALF;
         if (ih && !I->killed)
            take_interval = true;
         else if (((X->flags & QSC_REG_HALF) && is_early_clobber(X)) || !is_early_clobber(X))
            take_interval = false;
         else if (I->killed)
            take_interval = true;
         else
            take_interval = false;
      }
      if (take_interval) {
         ra_interval *I = removed[ri].interval;
         const unsigned len = removed[ri++].size;
         unsigned u = live_cursor;
         // A live value must clear both the killed sources and the normal destinations, so it
         // starts at the higher cursor. A killed source ignores the destinations it may lie under.
         if (dst_cursor != RA_NONE && !I->killed)
            u = std::max(u, dst_cursor);
         if (!(I->reg->flags & QSC_REG_HALF))
            u = (u + 1) & ~1u;
         I->physreg_start = (uint16_t)u;
         I->physreg_end = (uint16_t)(u + len);
         I->parent = NULL;
         f->interval_add(f, I);
         f->intervals.put(iv_start(I), I);
         live_cursor = u + len;
      } else {
         struct qsc_reg *X = dsts[di++];
         const unsigned xs = qsc_reg_size(X);
         unsigned u;
         const bool ec = is_early_clobber(X);
         if (!ec) {
            if (dst_cursor == RA_NONE)
               dst_cursor = live_cursor;
            u = dst_cursor;
         } else {
            u = live_cursor;
            if (dst_cursor != RA_NONE)
               u = std::max(u, dst_cursor);
         }
         if (!(X->flags & QSC_REG_HALF))
            u = (u + 1) & ~1u;
         // The caller sets up the interval of r from the returned unit. The other destinations
         // were placed earlier, so their intervals are corrected here.
         if (X == r) {
            result = u;
         } else {
            ra_interval *xi = interval_of(ctx, X);
            xi->physreg_start = (uint16_t)u;
            xi->physreg_end = (uint16_t)(u + xs);
         }
         if (!ec)
            dst_cursor = u + xs;
         else
            live_cursor = u + xs;
      }
   }

   // The estimate above adds up sizes without the rounding to even units, so the final cursors are
   // checked again. The failure is only noted; the block is finished and qsc_ra then refuses the
   // shader.
   if (live_cursor > fs || (dst_cursor != RA_NONE && dst_cursor > fs) || result + size > fr)
      ctx->failure = "the live values do not fit the register file";
   for (ra_removed &in : inside) {
      /* inside the collect, unless a killed source the collect also reads
       * was placed there */
      ra_interval *I = in.interval;
      // The source keeps its distance from the collect's start: with the result in unit 8, a
      // source starting two positions into the collect returns to unit 10.
      const unsigned at = result + (iv_start(I) - r->interval_start);
      for (ra_interval *k = f->physreg.first(); k; k = f->physreg.next(k))
         if (k->physreg_start < at + in.size && at < k->physreg_end)
            ctx->failure = "the live values do not fit the register file";
      I->physreg_start = (uint16_t)at;
      I->physreg_end = (uint16_t)(at + in.size);
      f->interval_add(f, I);
      f->intervals.put(iv_start(I), I);
   }
   for (unsigned d = 0; d < instr->num_dsts; d++) {
      struct qsc_reg *o = instr->dsts[d];
      if (o == r)
         break;
      if (ra_reg_is_dst(o) && tied_to_killed(ctx, o)) {
         // The killed source may have been packed elsewhere above, so the destination tied to it
         // must follow to the new unit.
         ra_interval *src = interval_of(ctx, o->tied->def), *oi = interval_of(ctx, o);
         oi->physreg_start = (uint16_t)ra_interval_get_physreg(src);
         oi->physreg_end = (uint16_t)(oi->physreg_start + qsc_reg_size(o));
      }
   }
   return result;
}

static bool rpt_group_matches(struct qsc_instr *instr)
{
   // True when the merge set consists of exactly the first destinations of the repeat group, in
   // the group's order. A further or missing member, or another order, makes it false.
   struct qsc_instr *first = qsc_instr_first_rpt(instr);
   if (!first->num_dsts || !first->dsts[0]->merge_set)
      return false;
   struct qsc_merge_set *set = first->dsts[0]->merge_set;
   unsigned n = 0;
   for (struct qsc_instr *m = first; m; m = m->rpt_next, n++) {
      if (!m->num_dsts || n >= set->regs_count || set->regs[n] != m->dsts[0])
         return false;
   }
   return n == set->regs_count;
}

// Chooses the unit for a destination that is not yet in the file, trying what costs no copies
// first: the place inside a source, the merge set's preferred place, a gap for the whole set, a
// source's units, a gap for the value alone. Then come the cheapest eviction and, last,
// compression. The latter two move other values and leave copies in ctx->pcopies.
static unsigned get_reg(ra_ctx *ctx, ra_file *f, struct qsc_reg *r)
{
   const unsigned size = qsc_reg_size(r), fs = reg_file_size(f, r);
   struct qsc_instr *instr = r->instr;

   if (unsigned sub = qsc_is_subreg_move(instr)) {
      struct qsc_reg *src = instr->srcs[0];
      if (ra_counted_src(src) && ra_get_file(ctx, src) == f && interval_of(ctx, src->def)->inserted) {
         // A move that takes a part of its source can stay in place; for a result of 2 that part
         // begins one unit further on.
         unsigned c = ra_interval_get_physreg(interval_of(ctx, src->def)) + (sub == 2 ? 1 : 0);
         if (c + size <= fs && get_reg_specified(ctx, f, r, c, false))
            return c;
      }
   }

   struct qsc_merge_set *set = r->merge_set;
   if (set && set->preferred_reg != 0xffff) {
      unsigned c = set->preferred_reg + r->merge_set_offset;
      if (c + size <= fs && ((r->flags & QSC_REG_HALF) || !(c & 1)) && get_reg_specified(ctx, f, r, c, false))
         return c;
      // The preferred place is taken. If several members are still waiting, the preference is
      // dropped, and the search for a gap for the whole set below gets its chance.
      qsc_ra_handle_unavailable_merge_set(r);
   }

   if (qsc_instr_is_rpt(instr) && rpt_group_matches(instr)) {
      unsigned c = try_allocate_src(ctx, f, r);
      if (c != RA_NONE)
         return c;
   }

   set = r->merge_set;
   // The gap is sought for the whole set, though only one member is placed now. With a gap at 16
   // and the member at offset 4, the result is 20, and ra_update_affinity then records 16 for the
   // rest.
   if (set && set->preferred_reg == 0xffff && size < set->size) {
      unsigned c = find_best_gap(ctx, f, r, fs, set->size, set->alignment);
      if (c != RA_NONE)
         return c + r->merge_set_offset;
   }

   const unsigned cat = qsc_opc_cat(instr->opc);
   if ((cat >= 1 && cat <= 4) || instr->opc == OPC_GETFIBERID) {
      unsigned c = try_allocate_src(ctx, f, r);
      if (c != RA_NONE)
         return c;
   }

   unsigned c = find_best_gap(ctx, f, r, fs, size, qsc_reg_elem_size(r));
   if (c != RA_NONE)
      return c;

   // Prices each aligned position with a speculative run and then repeats the cheapest for real.
   // On equal cost the lowest position wins, as a later one must be strictly cheaper.
   if (size <= fs) {
      unsigned best = RA_NONE, best_cost = ~0u;
      for (unsigned u = 0; u + size <= fs; u += qsc_reg_elem_size(r)) {
         unsigned cost;
         if (try_evict_regs(ctx, f, r, u, &cost, false, true) && cost < best_cost) {
            best = u;
            best_cost = cost;
         }
      }
      if (best != RA_NONE) {
         unsigned cost;
         try_evict_regs(ctx, f, r, best, &cost, false, false);
         return best;
      }
   }
   return compress_regs_left(ctx, f, r);
}

// Gives a value a place and a clean state, but does not enter it in a file. It must not be called
// on a value still in the tree: the links are simply overwritten and the old units would stay
// taken.
static void init_interval(ra_interval *iv, struct qsc_reg *r, unsigned unit)
{
   iv->reg = r;
   iv->parent = NULL;
   iv->children.clear();
   iv->inserted = iv->killed = iv->frozen = false;
   iv->physreg_start = (uint16_t)unit;
   iv->physreg_end = (uint16_t)(unit + qsc_reg_size(r));
}

static void allocate_dst(ra_ctx *ctx, struct qsc_reg *dst)
{
   ra_file *f = ra_get_file(ctx, dst);
   unsigned unit;
   // With its tied source dying, the destination takes over that register and no copy is needed.
   if (tied_to_killed(ctx, dst))
      unit = ra_interval_get_physreg(interval_of(ctx, dst->tied->def));
   else
      unit = get_reg(ctx, f, dst);
   ra_update_affinity(f->size, dst, unit);
   init_interval(interval_of(ctx, dst), dst, unit);
}

// As allocate_dst, for a unit the caller has already derived from a merge set.
static void place_dst(ra_ctx *ctx, struct qsc_reg *dst, unsigned unit)
{
   ra_update_affinity(ra_get_file(ctx, dst)->size, dst, unit);
   init_interval(interval_of(ctx, dst), dst, unit);
}

static void assign_src(ra_ctx *ctx, struct qsc_reg *src)
{
   if (!ra_counted_src(src))
      return;
   ra_interval *iv = interval_of(ctx, src->def);
   unsigned unit;
   // A tied source reads the destination's register. Either that is the source's own unit, taken
   // over because it dies, or the copy queued by handle_normal_instr fills it just before the
   // instruction.
   if (src->tied)
      unit = interval_of(ctx, src->tied)->physreg_start;
   else
      unit = ra_interval_get_physreg(iv);
   set_reg_num(src, ra_physreg_to_num(unit, src->def->flags));
   // The value leaves after its number has been written, and pieces nested in it that live on
   // become top-level in their places.
   if ((src->flags & QSC_REG_FIRST_KILL) && iv->inserted)
      qsc_reg_interval_remove(ra_get_file(ctx, src->def), iv);
}

static void insert_dst(ra_ctx *ctx, struct qsc_reg *dst)
{
   ra_interval *iv = interval_of(ctx, dst);
   // An unused result still gets a register to write to but does not enter the file, so its units
   // are free again for the next instruction.
   if (!(dst->flags & QSC_REG_UNUSED))
      qsc_reg_interval_insert(ra_get_file(ctx, dst), iv);
   set_reg_num(dst, ra_physreg_to_num(iv->physreg_start, dst->flags));
}

static void assign_srcs(ra_ctx *ctx, struct qsc_instr *instr)
{
   // Backwards, so that a value read by several sources leaves the file at the flagged first one,
   // after the later ones have taken their numbers from it.
   for (unsigned s = instr->num_srcs; s-- > 0;)
      assign_src(ctx, instr->srcs[s]);
}

static void mark_src_killed(ra_ctx *ctx, struct qsc_reg *src)
{
   ra_interval *iv = interval_of(ctx, src->def);
   // A nested value's units belong to the vector around it, and a value with children still holds
   // pieces that may live on. Neither can be offered for reuse, so their units stay taken and they
   // leave only in assign_src.
   if (iv->killed || iv->parent || !iv->children.empty() || !iv->inserted)
      return;
   iv->killed = true;
   // Changes available alone. The instruction still reads the value, so nothing that is copied
   // ahead of it may land there.
   set_range(ra_get_file(ctx, src->def)->available, iv->physreg_start, iv->physreg_end, true);
}

/* ------------------------------------------------------------------------ */
/* Instructions                                                             */

static void handle_normal_instr(ra_ctx *ctx, struct qsc_instr *instr)
{
   // The order of steps is essential. Dying sources are marked so that destinations can reuse
   // them; the destinations are then chosen with the sources still in the file, because the choice
   // may move them; only afterwards do sources get their numbers and leave. The copies come last,
   // when the final units are known.
   for (unsigned s = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (ra_counted_src(src) && (src->flags & QSC_REG_FIRST_KILL))
         mark_src_killed(ctx, src);
   }
   for (unsigned d = 0; d < instr->num_dsts; d++) {
      struct qsc_reg *dst = instr->dsts[d];
      if (!ra_reg_is_dst(dst) || !dst->tied || !ra_counted_src(dst->tied))
         continue;
      ra_interval *tv = interval_of(ctx, dst->tied->def);
      // Queued before the destinations are chosen, since that may move the source. The copy reads
      // the unit the source has now, along with the other moves of the same parallel copy.
      if (!tv->killed)
         ctx->pcopies.push_back({interval_of(ctx, dst), (uint16_t)ra_interval_get_physreg(tv)});
   }
   for (unsigned d = 0; d < instr->num_dsts; d++)
      if (ra_reg_is_dst(instr->dsts[d]))
         allocate_dst(ctx, instr->dsts[d]);
   assign_srcs(ctx, instr);
   for (unsigned d = 0; d < instr->num_dsts; d++)
      if (ra_reg_is_dst(instr->dsts[d]))
         insert_dst(ctx, instr->dsts[d]);
   insert_parallel_copy_instr(ctx, instr);
}

static void handle_chmask(ra_ctx *ctx, struct qsc_instr *instr)
{
   // The sources of this instruction come with their registers already given. Each value not yet
   // in place is moved there, and whatever occupies the place is moved away.
   for (unsigned s = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (!ra_counted_src(src) || !(src->flags & QSC_REG_SSA))
         continue;
      ra_interval *iv = interval_of(ctx, src->def);
      ra_file *f = ra_get_file(ctx, src->def);
      const unsigned cur = ra_interval_get_physreg(iv);
      if (ra_physreg_to_num(cur, src->def->flags) == src->num)
         continue;
      const unsigned u = ra_num_to_physreg(src->num, src->def->flags);
      /* The value moves with its top-level interval; taken out first, so
       * that it is not among the occupants the eviction moves away. */
      ra_interval *t = top_of(iv);
      // The start is worked out for the top-level value. If the source begins two positions inside
      // it and must be in unit 10, the whole value goes to 8.
      const unsigned start = u - (iv_start(iv) - iv_start(t)), len = t->physreg_end - t->physreg_start;
      if (!has_pcopy(ctx, t))
         ctx->pcopies.push_back({t, t->physreg_start});
      f->interval_delete(f, t);
      f->intervals.erase(iv_start(t));
      unsigned cost;
      // The eviction map is used because every source here must really hold its value; none may be
      // covered. Moving occupants away adds their copies to the same parallel copy.
      if (start + len > f->size ||
          (!all_set(f->available_to_evict, start, len) && !try_evict_regs(ctx, f, t->reg, start, &cost, true, false)))
         ctx->failure = "no room to clear a fixed source's register";
      t->physreg_start = (uint16_t)start;
      t->physreg_end = (uint16_t)(start + len);
      f->interval_add(f, t);
      f->intervals.put(iv_start(t), t);
   }
   /* Two fixed sources inside one live vector at other distances than the
    * vector's: the second move took the first away. */
   for (unsigned s = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (ra_counted_src(src) && (src->flags & QSC_REG_SSA) &&
          ra_physreg_to_num(ra_interval_get_physreg(interval_of(ctx, src->def)), src->def->flags) != src->num)
         ctx->failure = "fixed sources disagree with the vector holding them";
   }
   // Dying values leave only after the last source has been moved and checked, so that moving one
   // cannot land another value on a source already in place.
   for (unsigned s = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (ra_counted_src(src) && (src->flags & QSC_REG_FIRST_KILL) && interval_of(ctx, src->def)->inserted)
         qsc_reg_interval_remove(ra_get_file(ctx, src->def), interval_of(ctx, src->def));
   }
   insert_parallel_copy_instr(ctx, instr);
}

static void handle_split(ra_ctx *ctx, struct qsc_instr *instr)
{
   struct qsc_reg *dst = instr->dsts[0], *src = instr->srcs[0];
   if (!(dst->flags & QSC_REG_SSA))
      return;
   if (!dst->merge_set || !ra_counted_src(src) || dst->merge_set != src->def->merge_set) {
      handle_normal_instr(ctx, instr);
      return;
   }
   // Source and destination share a merge set, so the piece stays where it is and no copy is made.
   // With the source at offset 0 in unit 8, a piece at offset 2 is in unit 10. The unit is read
   // before assign_src, which may take the source out.
   const unsigned s = ra_interval_get_physreg(interval_of(ctx, src->def));
   assign_src(ctx, src);
   // If the source lived on, the insertion nests the piece in it; if it died, the piece becomes
   // top-level with just its own units taken.
   place_dst(ctx, dst, s - src->def->merge_set_offset + dst->merge_set_offset);
   insert_dst(ctx, dst);
}

static void handle_collect(ra_ctx *ctx, struct qsc_instr *instr)
{
   struct qsc_reg *dst = instr->dsts[0];
   if (!(dst->flags & QSC_REG_SSA))
      return;
   if (!dst->merge_set || dst->merge_set->regs_count == 1) {
      handle_normal_instr(ctx, instr);
      return;
   }
   ra_file *f = ra_get_file(ctx, dst);
   unsigned unit = RA_NONE;
   std::vector<ra_interval *> tops, covered;
   for (unsigned s = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (!ra_counted_src(src))
         continue;
      // Looks for sources that already sit where the collect could go. tops gets one entry per
      // source still in the file, in source order, which the restoring loop further down relies
      // on.
      ra_interval *iv = interval_of(ctx, src->def);
      if (src->flags & QSC_REG_FIRST_KILL)
         mark_src_killed(ctx, src);
      if (!iv->inserted)
         continue;
      ra_interval *t = top_of(iv);
      tops.push_back(t);
      // A live source overlapping the collect's positions fixes the unit if its top-level value is
      // at least as large: the collect then lies inside that value. Smaller ones are gathered, as
      // the collect may close around them.
      if (iv_start(iv) < dst->interval_end && dst->interval_start < iv_end(iv) && !iv->killed) {
         if (qsc_reg_size(t->reg) >= qsc_reg_size(dst))
            unit = t->physreg_start - t->reg->merge_set_offset + dst->merge_set_offset;
         else if (!t->killed)
            covered.push_back(t);
      }
   }
   /* The collect may cover smaller live members of its set only where each
    * sits at its own offset: they then hold the very pieces it writes. */
   int at = INT32_MIN;
   for (ra_interval *t : covered) {
      // Where the collect would start if this source stayed put. With the collect at position 20,
      // a source at 22 in unit 10 gives 8, and one at 20 in unit 8 agrees. Disagreement leaves
      // INT32_MAX, which no later source can undo.
      const int u = (int)t->physreg_start - ((int)iv_start(t) - (int)dst->interval_start);
      at = at == INT32_MIN || at == u ? u : INT32_MAX;
   }
   if (unit == RA_NONE && !covered.empty() && at >= 0 && at != INT32_MAX &&
       ((dst->flags & QSC_REG_HALF) || !(at & 1)) && (unsigned)at + qsc_reg_size(dst) <= reg_file_size(f, dst)) {
      // Marked as killed for the moment, so that the test treats their units as free for the
      // collect. If the rest of the range is occupied, the marks are taken back and an ordinary
      // search follows.
      for (ra_interval *t : covered) {
         t->killed = true;
         set_range(f->available, t->physreg_start, t->physreg_end, true);
      }
      if (get_reg_specified(ctx, f, dst, (unsigned)at, false)) {
         unit = (unsigned)at;
      } else {
         for (ra_interval *t : covered) {
            t->killed = false;
            set_range(f->available, t->physreg_start, t->physreg_end, false);
         }
      }
   }
   if (unit != RA_NONE)
      place_dst(ctx, dst, unit);
   else
      allocate_dst(ctx, dst);
   for (unsigned s = 0, k = 0; s < instr->num_srcs; s++) {
      struct qsc_reg *src = instr->srcs[s];
      if (!ra_counted_src(src) || !interval_of(ctx, src->def)->inserted)
         continue;
      // Walks the sources with the same conditions as the first loop, so k picks the matching
      // entry. Values that live on lose the temporary mark and get their units back; a source that
      // really dies stays marked until assign_srcs removes it.
      ra_interval *t = tops[k++];
      if (t == interval_of(ctx, src->def) && (src->flags & QSC_REG_KILL))
         continue;
      if (t->killed) {
         t->killed = false;
         set_range(f->available, t->physreg_start, t->physreg_end, false);
      }
   }
   assign_srcs(ctx, instr);
   insert_parallel_copy_instr(ctx, instr);
   // Dying sources have left by now, and live pieces inside the collect are adopted as its
   // children.
   insert_dst(ctx, dst);
}

static void handle_phi(ra_ctx *ctx, struct qsc_reg *dst)
{
   ra_file *f = ra_get_file(ctx, dst);
   unsigned unit = RA_NONE;
   // If a top-level value already covers the phi's position, the phi belongs inside it: position
   // 22 in a value that starts at 20 in unit 8 means unit 10. Otherwise it is placed like any
   // result. It enters the file at once, so the next phi sees it.
   for (ra_interval *t = f->physreg.first(); t; t = f->physreg.next(t)) {
      if (iv_start(t) <= dst->interval_start && dst->interval_start < iv_end(t)) {
         unit = t->physreg_start + (dst->interval_start - iv_start(t));
         break;
      }
   }
   if (unit == RA_NONE)
      unit = get_reg(ctx, f, dst);
   ra_update_affinity(f->size, dst, unit);
   init_interval(interval_of(ctx, dst), dst, unit);
   qsc_reg_interval_insert(f, interval_of(ctx, dst));
}

static void assign_phi(ra_ctx *ctx, struct qsc_instr *phi)
{
   struct qsc_reg *dst = phi->dsts[0];
   if (!(dst->flags & QSC_REG_SSA))
      return;
   ra_interval *iv = interval_of(ctx, dst);
   const unsigned num = ra_physreg_to_num(iv->physreg_start, dst->flags);
   set_reg_num(dst, num);
   for (unsigned s = 0; s < phi->num_srcs; s++) {
      struct qsc_reg *src = phi->srcs[s];
      // The phi's register is forced on its sources and on their definitions. handle_block numbers
      // only the sources of parallel copies, so their destinations at the predecessors' ends learn
      // here where to write.
      if (src && src->def) {
         set_reg_num(src, num);
         set_reg_num(src->def, num);
      }
   }
   if ((dst->flags & QSC_REG_UNUSED) && iv->inserted)
      qsc_reg_interval_remove(ra_get_file(ctx, dst), iv);
}

bool ra_is_leading(const struct qsc_instr *i)
{
   // These instructions stand at the head of a block and get their places together before the rest
   // is walked. The loops over them stop at the first other opcode, so none may follow it.
   return i->opc == OPC_META_PHI || i->opc == OPC_META_INPUT || i->opc == OPC_META_TEX_PREFETCH;
}

/* ------------------------------------------------------------------------ */
/* Blocks                                                                   */

static unsigned value_unit_in(ra_ctx *ctx, struct qsc_block *pred, struct qsc_reg *def)
{
   // The place of a value at the end of a handled block: the recorded unit if it moved, else the
   // one from its definition. It must not be asked of a block not yet visited, whose renames are
   // still empty.
   auto &rn = ctx->blocks[pred->index].renames;
   auto it = rn.find(def->name);
   if (it != rn.end())
      return it->second;
   return ra_num_to_physreg(reg_num_of(def), def->flags);
}

// Handles one block: empty files, registers given beforehand, live-ins from a predecessor, phis
// and other leading results, copies on the edges from handled predecessors, then the instructions
// in order. At the end it records what later blocks need.
static void handle_block(ra_ctx *ctx, struct qsc_block *b)
{
   ctx->block = b;
   ra_file *files[3] = {&ctx->full, &ctx->half, &ctx->shared};
   for (ra_file *f : files)
      file_reset(f);
   struct qsc_block *first = qsc_container_of(ctx->ir->blocks.next, struct qsc_block, node);

   // The main part starts in a later block than the inputs. The gap search is set to begin past
   // the inputs' registers, so new values tend to stay off them; it remains a hint, as the search
   // wraps around.
   if (b == qsc_main_start_block(ctx->ir) && b != first) {
      for (ra_file *f : files)
         f->start = 0;
      qsc_foreach_instr (i, &first->instr_list) {
         if (i->opc != OPC_META_INPUT && i->opc != OPC_META_TEX_PREFETCH)
            break;
         struct qsc_reg *d = i->dsts[0];
         if (!ra_reg_is_dst(d))
            continue;
         ra_file *f = ra_get_file(ctx, d);
         unsigned unit = ra_num_to_physreg(reg_num_of(d), d->flags), end = unit + qsc_reg_size(d);
         struct qsc_merge_set *s = d->merge_set;
         // An input sitting at its set's preferred place pushes the start past the whole set: one
         // in unit 8 of a set of 8 starting there gives 16, which leaves the set's other places
         // open.
         if (s && s->preferred_reg != 0xffff && unit == s->preferred_reg + d->merge_set_offset)
            end = s->preferred_reg + s->size;
         f->start = std::max(f->start, end);
      }
   }

   qsc_foreach_instr (i, &b->instr_list) {
      if (!ra_is_leading(i))
         break;
      if (i->opc != OPC_META_INPUT)
         continue;
      struct qsc_reg *d = i->dsts[0];
      if (!(d->flags & QSC_REG_SSA) || !ra_reg_is_dst(d) || reg_num_of(d) == QSC_REGID_INVALID)
         continue;
      ra_file *f = ra_get_file(ctx, d);
      unsigned unit = ra_num_to_physreg(reg_num_of(d), d->flags);
      ra_update_affinity(f->size, d, unit);
      ra_interval *iv = interval_of(ctx, d);
      init_interval(iv, d, unit);
      qsc_reg_interval_insert(f, iv);
      // Frozen until the walk below reaches the input, so that placing the other leading values
      // cannot move it out of its given register.
      iv->frozen = true;
   }

   /* Live-in values take their places from the first visited predecessor. */
   struct qsc_block *pred = NULL;
   // A predecessor across a back edge has not been handled yet. Without a handled predecessor no
   // live-in is placed.
   for (uint32_t p = 0; p < b->preds_count && !pred; p++)
      if (ctx->blocks[b->preds[p]->index].visited)
         pred = b->preds[p];
   const uint32_t *live_in = ctx->live->live_in[b->index];
   if (pred)
      qsc_live_in_foreach(ctx->live, b->index, [&](unsigned n) {
         struct qsc_reg *def = ctx->live->definitions[n];
         ra_interval *iv = interval_of(ctx, def);
         init_interval(iv, def, value_unit_in(ctx, pred, def));
         qsc_reg_interval_insert(ra_get_file(ctx, def), iv);
      });

   std::vector<struct qsc_instr *> postponed;
   qsc_foreach_instr (i, &b->instr_list) {
      if (!ra_is_leading(i))
         break;
      struct qsc_reg *d = i->num_dsts ? i->dsts[0] : NULL;
      if (!d || !(d->flags & QSC_REG_SSA) || !ra_reg_is_dst(d))
         continue;
      if (i->opc == OPC_META_PHI) {
         // Phis whose set has a preferred place go first; the others could otherwise settle there
         // by chance. The postponed ones are placed when the rest of the head is settled.
         if (d->merge_set && d->merge_set->preferred_reg != 0xffff)
            handle_phi(ctx, d);
         else
            postponed.push_back(i);
      } else if (reg_num_of(d) == QSC_REGID_INVALID) {
         allocate_dst(ctx, d);
         qsc_reg_interval_insert(ra_get_file(ctx, d), interval_of(ctx, d));
      }
   }
   for (struct qsc_instr *phi : postponed)
      if (!interval_of(ctx, phi->dsts[0])->inserted)
         handle_phi(ctx, phi->dsts[0]);
   // Moves made while placing the head need no copy inside this block. The loop that follows
   // compares each live-in's final unit with its place in the predecessors and puts the copies
   // there.
   ctx->pcopies.clear();

   for (ra_file *f : files) {
      for (ra_interval *t = f->physreg.first(); t; t = f->physreg.next(t)) {
         if (!qsc_live_test(live_in, t->reg->name) || ctx->live->definitions[t->reg->name] != t->reg)
            continue;
         for (uint32_t p = 0; p < b->preds_count; p++) {
            struct qsc_block *pred = b->preds[p];
            if (!ctx->blocks[pred->index].visited)
               continue;
            // Even the predecessor the places came from may need a copy, if the value was moved
            // afterwards. Predecessors not yet handled are skipped; the entry places saved below
            // serve them. Copying the top-level value brings its nested pieces along.
            unsigned loc = value_unit_in(ctx, pred, t->reg);
            if (loc != t->physreg_start)
               insert_liveout_copy(pred, t->physreg_start, loc, t->reg);
         }
      }
   }

   ra_block_state &st = ctx->blocks[b->index];
   bool all_visited = true;
   for (uint32_t p = 0; p < b->preds_count; p++)
      all_visited &= ctx->blocks[b->preds[p]->index].visited;
   if (!all_visited) {
      st.has_entry_regs = true;
      // Taken before the walk, which will move and remove values: these are the places at the
      // block's entry, which a jump back must restore.
      for (ra_file *f : files)
         for (ra_interval *t = f->physreg.first(); t; t = f->physreg.next(t))
            st.entry_regs[t->reg->name] = t->physreg_start;
   }

   qsc_foreach_instr_safe (i, &b->instr_list) {
      switch (i->opc) {
      case OPC_CHMASK:
         handle_chmask(ctx, i);
         break;
      case OPC_META_INPUT:
      case OPC_META_TEX_PREFETCH: {
         struct qsc_reg *d = i->num_dsts ? i->dsts[0] : NULL;
         if (!d || !(d->flags & QSC_REG_SSA))
            break;
         if (ra_reg_is_dst(d)) {
            ra_interval *iv = interval_of(ctx, d);
            // A result placed above gets its number now. One that came with a register keeps it
            // and may be moved from here on.
            if (reg_num_of(d) == QSC_REGID_INVALID)
               set_reg_num(d, ra_physreg_to_num(iv->physreg_start, d->flags));
            else
               iv->frozen = false;
            if ((d->flags & QSC_REG_UNUSED) && iv->inserted)
               qsc_reg_interval_remove(ra_get_file(ctx, d), iv);
         }
         assign_srcs(ctx, i);
         break;
      }
      case OPC_META_SPLIT:
         handle_split(ctx, i);
         break;
      case OPC_META_COLLECT:
         handle_collect(ctx, i);
         break;
      case OPC_META_PARALLEL_COPY:
         // The destinations get their numbers from the phis that read them, in assign_phi.
         assign_srcs(ctx, i);
         break;
      case OPC_META_PHI:
         assign_phi(ctx, i);
         break;
      default:
         handle_normal_instr(ctx, i);
         break;
      }
   }

   /* Only a successor already allocated (across a back edge) asks for its
    * entry places. */
   bool succ_visited = false;
   for (struct qsc_block *succ : b->succs)
      succ_visited |= succ && ctx->blocks[succ->index].visited;
   std::vector<ra_interval *> tops;
   for (ra_file *f : files) {
      if (!succ_visited)
         break;
      tops.clear();
      for (ra_interval *t = f->physreg.first(); t; t = f->physreg.next(t))
         tops.push_back(t);
      for (ra_interval *t : tops) {
         for (unsigned sn = 0; sn < 2; sn++) {
            struct qsc_block *succ = b->succs[sn];
            if (!succ || !ctx->blocks[succ->index].visited)
               continue;
            auto &er = ctx->blocks[succ->index].entry_regs;
            auto it = er.find(t->reg->name);
            // A value without an entry there is not needed in the successor and is skipped. The
            // copy goes before this block's terminator.
            if (it != er.end() && it->second != t->physreg_start)
               insert_liveout_copy(b, it->second, t->physreg_start, t->reg);
         }
      }
   }

   qsc_live_out_foreach(ctx->live, b->index, [&](unsigned n) {
      struct qsc_reg *def = ctx->live->definitions[n];
      // Destinations of parallel copies were not entered in this block's files; they belong to the
      // phis.
      if (def->instr->opc == OPC_META_PARALLEL_COPY)
         return;
      ra_interval *iv = interval_of(ctx, def);
      if (!iv->inserted)
         return;
      unsigned unit = ra_interval_get_physreg(iv);
      // Only a difference is stored, because value_unit_in falls back on the definition's own
      // number.
      if (unit != ra_num_to_physreg(reg_num_of(def), def->flags))
         st.renames[n] = (uint16_t)unit;
   });
}

/* ------------------------------------------------------------------------ */
/* Limits, provisional pieces and the pass                                  */

struct qsc_ra_reg_file_limits qsc_ra_get_reg_file_limits(struct qsc_shader_variant *v)
{
   struct qsc_ra_reg_file_limits l = {384, 192, 64, 32};
   const struct qsc_compiler *c = v->compiler;
   const struct zp_dev_info *info = c->device_info;
   // With a barrier the threads of a workgroup must be able to wait for one another, so its waves
   // have to be resident together and share the register storage. That lowers what one wave may
   // use.
   if ((v->stage == ZUNA_SHADER_COMPUTE || v->stage == ZUNA_SHADER_KERNEL) && v->has_barrier && info) {
      unsigned threads;
      if (v->workgroup_size_variable)
         threads = v->stage == ZUNA_SHADER_KERNEL ? info->threadsize_base : 1024;
      else
         threads = (unsigned)v->workgroup_size[0] * v->workgroup_size[1] * v->workgroup_size[2];
      const bool dbl = qsc_should_double_threadsize(v, 0);
      const unsigned wave = info->threadsize_base * (dbl ? 2 : 1);
      const unsigned per = info->wave_granularity * wave;
      // Rounds up to whole groups of waves. For 1024 threads, a thread size of 64 and a
      // granularity of 2, per is 128 and waves is 8; storage for 96 vec4 then leaves 12 per share,
      // or 96 units.
      unsigned waves = per ? (threads + per - 1) / per : 0;
      if (dbl)
         waves *= 2;
      // Divided before multiplying, so the share is rounded down to whole vec4 of eight units.
      unsigned limit = waves ? (c->reg_size_vec4 / waves) * 8 : 0;
      if (limit >= 384 || !c->shared_half_full_regs)
         limit = 384;
      l.full = limit;
   }
   if (v->variant_create_info.usable_wave_size == 2) /* double only */
      l.full = std::min(l.full, (c->reg_size_vec4 * 8) & ~15u);
   return l;
}

// The pressure count uses the tree for nesting alone, without any units, so its callbacks have
// nothing to do.
static void noop_interval(struct qsc_reg_ctx *, struct qsc_reg_interval *) {}
static void noop_readd(struct qsc_reg_ctx *, struct qsc_reg_interval *, struct qsc_reg_interval *) {}

static struct qsc_reg_interval *top_interval(struct qsc_reg_interval *i)
{
   while (i->parent)
      i = i->parent;
   return i;
}

/* The smallest full and half limits that still allow allocation, for
 * "spillall". */
static void calc_min_limit_pressure(ra_ctx *ctx, struct qsc_ra_reg_file_limits *limits)
{
   struct qsc_ir *ir = ctx->ir;
   const bool merged = ctx->merged_regs;
   if (qsc_list_is_empty(&ir->blocks))
      return;
   qsc_reg_ctx scratch;
   scratch.interval_add = scratch.interval_delete = noop_interval;
   scratch.interval_readd = noop_readd;
   // A second set of intervals for this count; those in ctx stay untouched for the real pass.
   std::vector<qsc_reg_interval> ivs(ctx->live->definitions_count);
   for (unsigned n = 1; n < ctx->live->definitions_count; n++)
      ivs[n].reg = ctx->live->definitions[n];
   unsigned f = 0, h = 0;
   // With merged registers halves take room in the full file as well, so they are added to the
   // full figure.
   auto raise = [&](unsigned half, unsigned full) {
      h = std::max(h, half);
      f = std::max(f, full + (merged ? half : 0));
   };

   struct qsc_block *first = qsc_container_of(ir->blocks.next, struct qsc_block, node);
   unsigned fsum = 0, hsum = 0;
   qsc_foreach_instr (i, &first->instr_list) {
      if (i->opc != OPC_META_INPUT && i->opc != OPC_META_TEX_PREFETCH)
         break;
      for (unsigned d = 0; d < i->num_dsts; d++) {
         struct qsc_reg *dst = i->dsts[d];
         if (!ra_reg_is_dst(dst))
            continue;
         const bool half = dst->flags & QSC_REG_HALF;
         (half ? hsum : fsum) += qsc_reg_size(dst);
         // An input with a given register needs the file to reach its end, however few values are
         // live. The sum over the inputs is raised separately afterwards, as they are live
         // together at the start.
         if (reg_num_of(dst) != QSC_REGID_INVALID) {
            const unsigned end = ra_num_to_physreg(reg_num_of(dst), dst->flags) + qsc_reg_size(dst);
            if (half)
               raise(end, 0);
            else
               raise(0, end);
         }
      }
   }
   raise(hsum, fsum);

   qsc_foreach_block (b, &ir->blocks) {
      scratch.intervals.clear();
      qsc_live_in_foreach(ctx->live, b->index, [&](unsigned n) { qsc_reg_interval_insert(&scratch, &ivs[n]); });
      qsc_foreach_instr (i, &b->instr_list) {
         for (unsigned d = 0; d < i->num_dsts; d++)
            if (ra_reg_is_dst(i->dsts[d])) {
               qsc_reg_interval *iv = &ivs[i->dsts[d]->name];
               iv->parent = NULL;
               iv->children.clear();
               iv->inserted = false;
            }
         if (i->opc == OPC_META_PARALLEL_COPY)
            continue;
         if (i->opc == OPC_META_PHI) {
            if (ra_reg_is_dst(i->dsts[0]))
               qsc_reg_interval_insert(&scratch, &ivs[i->dsts[0]->name]);
            continue;
         }
         unsigned ah = 0, af = 0;
         for (unsigned d = 0; d < i->num_dsts; d++) {
            struct qsc_reg *dst = i->dsts[d];
            if (!ra_reg_is_dst(dst))
               continue;
            bool coexist = false;
            if (dst->tied) {
               const bool src_dies = (dst->tied->flags & QSC_REG_FIRST_KILL) && ra_counted_src(dst->tied);
               const qsc_reg_interval *ti = ra_counted_src(dst->tied) ? &ivs[dst->tied->def->name] : NULL;
               // A tied destination can share with its source only if that source dies here and
               // stands alone, with neither parent nor children. In the other cases both exist at
               // once and the destination counts on top of the sources.
               coexist = !src_dies || (ti && (ti->parent || !ti->children.empty())) ||
                         (dst->flags & QSC_REG_EARLY_CLOBBER);
            } else {
               coexist = dst->flags & QSC_REG_EARLY_CLOBBER;
            }
            if (coexist)
               ((dst->flags & QSC_REG_HALF) ? ah : af) += qsc_reg_size(dst);
         }
         for (unsigned s = i->num_srcs; s-- > 0;) {
            struct qsc_reg *src = i->srcs[s];
            if (!ra_counted_src(src))
               continue;
            qsc_reg_interval *iv = &ivs[src->def->name];
            if (!iv->inserted)
               continue;
            qsc_reg_interval *t = top_interval(iv);
            ((t->reg->flags & QSC_REG_HALF) ? ah : af) += qsc_reg_size(t->reg);
            if (src->flags & QSC_REG_FIRST_KILL)
               qsc_reg_interval_remove(&scratch, iv);
         }
         // Sources with coexisting destinations and, further down, the destinations alone are two
         // separate moments. The larger decides, since a normal destination may reuse the units of
         // a dying source.
         raise(ah, af);
         unsigned dh = 0, df = 0;
         for (unsigned d = 0; d < i->num_dsts; d++) {
            struct qsc_reg *dst = i->dsts[d];
            if (!ra_reg_is_dst(dst))
               continue;
            ((dst->flags & QSC_REG_HALF) ? dh : df) += qsc_reg_size(dst);
            if (!(dst->flags & QSC_REG_UNUSED))
               qsc_reg_interval_insert(&scratch, &ivs[dst->name]);
         }
         raise(dh, df);
      }
   }
   limits->full = f + 2;
   limits->half = h;
}

/* Fixed ("chmask") sources are moved into their registers with the whole
 * merge set around them, so the full file must reach past the last one even
 * where the pressure is lower. */
static unsigned fixed_source_end(struct qsc_ir *ir, bool merged)
{
   unsigned end = 0;
   qsc_foreach_block (b, &ir->blocks)
      qsc_foreach_instr (i, &b->instr_list) {
         if (i->opc != OPC_CHMASK)
            continue;
         for (unsigned s = 0; s < i->num_srcs; s++) {
            const struct qsc_reg *src = i->srcs[s];
            if (!ra_counted_src(src) || !(src->flags & QSC_REG_SSA) || (src->def->flags & QSC_REG_SHARED) ||
                ((src->def->flags & QSC_REG_HALF) && !merged))
               continue;
            const unsigned unit = ra_num_to_physreg(src->num, src->def->flags);
            const struct qsc_merge_set *set = src->def->merge_set;
            // The set around the source begins at its unit less its offset: unit 10, offset 2 and
            // a set of 8 give 8 to 16, so 16 is the end. The min keeps the start from going below
            // 0 where the offset exceeds the unit.
            const unsigned e = set ? unit - std::min(unit, (unsigned)src->def->merge_set_offset) + set->size
                                   : unit + qsc_reg_size(src->def);
            end = std::max(end, e);
         }
      }
   return end;
}

static void log_ir(struct qsc_ir *ir, const char *what)
{
   if (!(ir->compiler->debug & QSC_DBG_OPTMSGS))
      return;
   zuna_log(ZUNA_LOG_INFO, "ZUNA", "%s:", what);
   qsc_print(ir);
}

// Runs the whole allocation and returns 0, or -1 if the shader cannot be allocated. Parallel
// copies must exist before liveness, and liveness before merging and pressure; the lowering of
// spills and copies follows when registers are known. Exits after the context is made go through
// out, which frees it.
int qsc_ra(struct qsc_shader_variant *v)
{
   struct qsc_ir *ir = v->backend_ir;
   struct qsc_compiler *c = v->compiler;
   qsc_calc_dominance(ir);
   qsc_ra_predicates(v);
   qsc_create_parallel_copies(ir);

   ra_ctx *ctx = new ra_ctx();
   ctx->v = v;
   ctx->ir = ir;
   ctx->compiler = c;
   ctx->mem = ralloc_context(NULL);
   ctx->merged_regs = c->shared_half_full_regs;
   ctx->live = qsc_calc_liveness_for(ctx->mem, ir, ra_reg_is_src, ra_reg_is_dst);
   log_ir(ir, "AFTER: create_parallel_copies");
   qsc_index_instrs_for_merge_sets(ir);
   qsc_merge_regs(ctx->live, ir);

   bool shared_vectors = false;
   // Names start at 1; entry 0 holds no definition.
   for (unsigned n = 1; n < ctx->live->definitions_count; n++) {
      struct qsc_reg *d = ctx->live->definitions[n];
      if ((d->flags & QSC_REG_SHARED) && qsc_reg_elems(d) > 1)
         shared_vectors = true;
   }

   int result = 0;
   bool spilled = false;
   struct qsc_ra_reg_file_limits limits = qsc_ra_get_reg_file_limits(v);
   struct qsc_ra_pressure pressure = {};
   /* Shared vectors are placed by the shared pass whatever the pressure,
    * which is counted again after it. */
   if (!shared_vectors)
      qsc_calc_pressure(v, ctx->live, &pressure);
   if (c->debug & QSC_DBG_SPILLALL)
      calc_min_limit_pressure(ctx, &limits);
   // The shared pass and the spiller change the program and may replace the liveness, which is why
   // both get a pointer to it and the pressure is counted anew after each.
   if (shared_vectors || pressure.shared + pressure.shared_half > limits.shared ||
       (pressure.shared_half && pressure.shared > limits.shared_half)) {
      if (!qsc_ra_shared(v, &ctx->live)) {
         result = -1;
         goto out;
      }
      qsc_calc_pressure(v, ctx->live, &pressure);
      log_ir(ir, "AFTER: shared register allocation");
   }
   if (pressure.full > limits.full || pressure.half > limits.half) {
      // Spilling is available from generation 5 on. On older ones a shader above the limits fails
      // here.
      if (c->generation < 5 || !qsc_spill(v, &ctx->live, &limits)) {
         result = -1;
         goto out;
      }
      log_ir(ir, "AFTER: qsc_spill");
      qsc_validate(ir);
      qsc_calc_pressure(v, ctx->live, &pressure);
      spilled = true;
      /* Values pinned by one instruction can keep the pressure up; the
       * file must not grow past the limits. */
      if (pressure.full > limits.full || pressure.half > limits.half) {
         qsc_variant_refuse(v, nullptr, "spilling cannot bring the live values within the register file");
         result = -1;
         goto out;
      }
   }

   {
      // Units to whole vec4, rounded up: 50 units give 7. The braces around this part also matter
      // to the language: the gotos to out may not jump past an initialised variable in the same
      // scope.
      const unsigned r = (std::max(pressure.full, fixed_source_end(ir, ctx->merged_regs)) + 7) / 8;
      const bool d = qsc_should_double_threadsize(v, r);
      const unsigned target =
         std::min(qsc_get_reg_independent_max_waves(v, d), qsc_get_reg_dependent_max_waves(c, r, d));
      unsigned t = r;
      // Extends the file as long as the wave count stays at the target and the thread size mode
      // does not change, so registers that cost no parallelism are used before copies are made.
      // The loop ends one past the last good value: if 12 passes and 13 fails, the file has 96
      // units.
      if (r <= 48)
         while (t <= 48 && qsc_should_double_threadsize(v, t) == d && qsc_get_reg_dependent_max_waves(c, t, d) >= target)
            t++;
      const unsigned full = t ? (t - 1) * 8 : 0;
      if (full > RA_UNITS) {
         qsc_variant_refuse(v, nullptr, "a full register file of %u units does not fit the allocator", full);
         result = -1;
         goto out;
      }
      ctx->full.size = full;
      ctx->half.size = 192;
      ctx->shared.size = 64;
      ctx->full.start = ctx->half.start = ctx->shared.start = 0;
   }

   {
      unsigned nblocks = 0;
      // Numbered in list order, which is also the order of the pass; the index addresses
      // ctx->blocks.
      qsc_foreach_block (b, &ir->blocks)
         b->index = nblocks++;
      ctx->blocks.resize(nblocks);
      // Sized from the liveness as it stands now, after the passes above may have added
      // definitions.
      ctx->intervals.resize(ctx->live->definitions_count);
      qsc_foreach_block (b, &ir->blocks) {
         handle_block(ctx, b);
         ctx->blocks[b->index].visited = true;
         // A failure noted deep in a handler surfaces here, after its block is finished, and no
         // further block is tried.
         if (ctx->failure) {
            qsc_variant_refuse(v, nullptr, "%s", ctx->failure);
            result = -1;
            goto out;
         }
      }
   }

   /* One mask per instruction and side, so that each register is written
    * once: this walk touches every register of the program. */
   qsc_foreach_block (b, &ir->blocks) {
      qsc_foreach_instr (i, &b->instr_list) {
         const bool meta = qsc_is_meta(i);
         // Values are plain registers from here on, so the SSA flag goes. The array flag stays on
         // meta instructions and on the array side of the spill and reload macros, as these have
         // yet to be lowered below.
         const uint32_t keep_dst = ~(QSC_REG_SSA | (meta || i->opc == OPC_RELOAD_MACRO ? 0u : (uint32_t)QSC_REG_ARRAY));
         const uint32_t keep_src = ~(QSC_REG_SSA | (meta || i->opc == OPC_SPILL_MACRO ? 0u : (uint32_t)QSC_REG_ARRAY));
         /* The ends are read once: a write of a register's flags could,
          * for the compiler, change the instruction's counts. */
         for (struct qsc_reg **d = i->dsts, **e = d + i->num_dsts; d != e; d++)
            (*d)->flags &= keep_dst;
         for (struct qsc_reg **r = i->srcs, **e = r + i->num_srcs; r != e; r++)
            if (*r)
               (*r)->flags &= keep_src;
      }
   }
   log_ir(ir, "AFTER: register allocation");
   // Spill macros are lowered before the copies, and only if spilling took place; the program is
   // checked again just when that changed something.
   if (spilled && qsc_lower_spill(ir)) {
      log_ir(ir, "AFTER: qsc_lower_spill");
      qsc_validate(ir);
   }
   qsc_lower_copies(v);
   log_ir(ir, "AFTER: qsc_lower_copies");

out:
   // The liveness data was allocated in this memory context, so it must not be used past this
   // point.
   ralloc_free(ctx->mem);
   delete ctx;
   return result;
}
